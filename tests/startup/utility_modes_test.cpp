// The stand-alone utility modes: the install record byte for byte; FORMAT and
// LOADFORMAT, EXTEND, RESTORE, DUMPDB, UNLOADDB, LOADDB, AUDITDB, DISPLAY and
// RUNFILE against recorders in the modes' table of calls (each engine call
// answers as the test scripts it, and the volume manager's restart records
// live in memory); the command descriptors of the command texts; the RUNFILE
// line reader; the diagnosis and the default pools; and RUNFILE through the
// console's command runner to the command processor, and as the program.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "contract/adm.h"
#include "database/lvm.h"
#include "kernel/date.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "contract/sm_console.h"
#include "contract/admstart.h"
#include "startup/utility_modes_int.h"
#include "tests/kernel/thread_test_util.h"
#include "tests/startup/startup_console_fixture.h"
#include "tests/support/process.h"
#include "tests/support/kernel_services.h"

namespace {

using zoztest::Flat;
using zoztest::Occurrences;

// ---------------------------------------------------------------------------
// Recorders of the modes' calls
// ---------------------------------------------------------------------------

std::mutex gMutex;
// Each entry is the call's name, then its arguments after a blank, as in "lvmInit 2 2 2 0" or
// "lvmAddVol 1|/vol/dbvol". Modes may add entries from threads of their own, so reads and writes
// go under gMutex.
std::vector<std::string> gCalls;
// A name with no entry, or with an empty list, answers 0, so a test scripts just the calls it
// wants to fail. With {-1, -1, -1, 0} the first three calls fail and every later one succeeds;
// with {4} all of them give 4.
std::map<std::string, std::vector<int>> gResults;  // call name -> results in turn; the last one repeats
// Kept as encoded bytes, so a mode's own encoding and decoding are exercised. Empty means that
// nothing was written yet, which the reading recorder reports as an error.
std::optional<std::array<unsigned char, adm::INSTALL_RECORD_LENGTH>> gRecord;  // restart record 5
std::vector<std::string> gCommands;      // texts given to the command runner
// Set by the shutdown recorder and polled by the waitShutdown recorder. The two can run in
// different threads, as in EXTEND, where the extension thread asks for the stop while the mode
// waits.
std::atomic<int> gShutdownRequested{0};
std::atomic<int> gDelays{0};
// These out values are handed over whatever result was scripted for the call. SetUp puts them back
// to 0, so a test sets them after SetUp and before it calls the mode.
int32_t gExtendCount = 0;                // what dbExtend gives in its out value
int32_t gPending = 0;                    // what dlLoad gives in its out value
int32_t gPointInTime = 0, gFollowUp = 0; // what AdmRestoreDb gives
// The kind of restore last passed to AdmRestoreDb; -1 means the call was not reached since SetUp.
int gRestoreKind = -1;
char gFakeTxn;                           // the address the recorders hand out as a transaction
char gFakeParm;

// Logs the call, then answers it from the script under the name, which is the text before the
// first blank; a call without arguments is all name. The front result is removed while more than
// one is left, so the last stays for good. It takes gMutex, which is not recursive, so a caller
// that already holds the mutex must release it first.
int Record(const std::string& call) {
  std::lock_guard<std::mutex> guard(gMutex);
  gCalls.push_back(call);
  std::string name = call.substr(0, call.find(' '));
  auto it = gResults.find(name);
  if (it == gResults.end() || it->second.empty()) return 0;
  int rc = it->second.front();
  if (it->second.size() > 1) it->second.erase(it->second.begin());
  return rc;
}

// Hands out a copy taken under the lock, so a test can compare it while a mode's thread may still
// be adding calls.
std::vector<std::string> Calls() {
  std::lock_guard<std::mutex> guard(gMutex);
  return gCalls;
}

// The calls whose names are among `names`, in order.
std::vector<std::string> CallsOf(std::initializer_list<const char*> names) {
  // Names are compared whole: asking for "psCommInit" does not pick up "psCommInitOutbound". The
  // result keeps the order of the calls, not that of the names asked for, which is what lets the
  // tests check sequences.
  std::vector<std::string> out;
  for (const std::string& call : Calls()) {
    std::string name = call.substr(0, call.find(' '));
    for (const char* n : names)
      if (name == n) out.push_back(call);
  }
  return out;
}

// Counts from SetUp or from the last time a test emptied gCalls. A test that runs a mode twice
// sees the sum of both runs.
int CountOf(const char* name) { return static_cast<int>(CallsOf({name}).size()); }

// Replaces whatever was left of an earlier script for this name and leaves the recorded calls
// alone. Since a last result repeats, a test that made a call fail must script 0 for it before it
// expects success again.
void Answer(const std::string& name, std::vector<int> results) {
  std::lock_guard<std::mutex> guard(gMutex);
  gResults[name] = std::move(results);
}

// Puts a blank before every number, the first included, so the text can be joined straight to the
// name: "tmInit" with {57, 1} becomes "tmInit 57 1". That first blank is also what ends the name
// for Record.
std::string J(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += " " + std::to_string(v);
  return out;
}

// A std::string must not be built from a null pointer, so a null argument is logged as the text
// "(null)" and stays distinguishable from an empty one.
std::string S(const char* text) { return text != nullptr ? text : "(null)"; }

// The list is read as an array of pointers ended by a null one. {"v1", "v2"} gives "v1,v2"; a null
// list and a list without names both give an empty text, as in "dlDump UNLOADDB|TAPE||1|*|1".
std::string ListText(slist list) {
  std::string out;
  for (int i = 0; list != nullptr && list[i] != nullptr; ++i) out += (i ? "," : "") + std::string(list[i]);
  return out;
}

// Without a stored record the test is marked as failed, but a zeroed record is returned so that
// the caller can run on. It takes gMutex, so it must not be called while that lock is held.
adm::InstallRecord StoredRecord() {
  std::lock_guard<std::mutex> guard(gMutex);
  EXPECT_TRUE(gRecord.has_value());
  return gRecord ? adm::DecodeInstallRecord(gRecord->data()) : adm::InstallRecord{};
}

// Puts a record in place directly, past the table of calls, so nothing is logged and a scripted
// write failure does not affect it. With installed false the first magic word is there and the
// second is 0, the form of an installation that was begun and not completed.
void StoreRecord(uint16_t state, bool installed = true, uint32_t flags = 0) {
  adm::InstallRecord r{};
  r.magic = adm::INSTALL_MAGIC;
  r.complete = installed ? adm::INSTALL_MAGIC : 0;
  r.version = 1;
  r.installed = PackedDate{126, 12, 1, 10, 0, 0};
  r.flags = flags;
  r.dbAccess = state;
  std::array<unsigned char, adm::INSTALL_RECORD_LENGTH> bytes{};
  adm::EncodeInstallRecord(r, bytes.data());
  std::lock_guard<std::mutex> guard(gMutex);
  gRecord = bytes;
}

// Fills the table with lambdas that capture nothing; what they share lives in the globals above.
// Most log their arguments and return what Answer scripted. The exceptions matter when a test is
// changed, since some ignore the script or are not logged at all.
adm::UtilityCalls RecordingCalls() {
  adm::UtilityCalls u{};
  u.startServer = [](int type, int upgrade) { return Record("startServer" + J({type, upgrade})); };
  u.admInit = [](int mode, PackedDate date) { return Record("admInit" + J({mode, date.year})); };
  u.procInit = [] { return Record("procInit"); };
  u.tmInit = [](int a, int b) { return Record("tmInit" + J({a, b})); };
  u.tmFormat = [] { return Record("tmFormat"); };
  // The address of gFakeTxn serves as an identity and is not read as a transaction. It is given
  // out on result 0 alone; on a scripted failure the caller gets a null pointer.
  u.tmBeginNamed = [](const char*, int, tmTxnDesc** t) {
    int rc = Record("tmBeginNamed");
    *t = rc == 0 ? reinterpret_cast<tmTxnDesc*>(&gFakeTxn) : nullptr;
    return rc;
  };
  // A fixed identifier which the tests then look for in messages, such as "Transaction 0.1.42 was
  // aborted". The call is not logged, so it does not show up in the expected sequences.
  u.tmPrtTid = [](tmTxnDesc*, char* buffer) {
    std::strcpy(buffer, "0.1.42");
    return buffer;
  };
  // A transaction other than the one handed out is logged as "tmEnd foreign", which no longer
  // equals the "tmEnd" that the sequence tests expect.
  u.tmEnd = [](tmTxnDesc* t) {
    return Record(std::string("tmEnd") + (t == reinterpret_cast<tmTxnDesc*>(&gFakeTxn) ? "" : " foreign"));
  };
  u.tmAbort = [](tmTxnDesc*) { Record("tmAbort"); };
  u.waitShutdown = [] {
    Record("waitShutdown");
    // The wait has an end of 20000 milliseconds, so a mode whose stop is never asked for makes its
    // test fail on the later checks instead of hanging the run.
    int64_t end = pkMonotonicMs() + 20000;
    while (gShutdownRequested.load() == 0 && pkMonotonicMs() < end) pkDelayThread(1);
    return 0;
  };
  // The flag is raised after the call was logged, and the answer is 0 whatever is scripted.
  // Without the flag the waitShutdown recorder would sit out its whole time limit.
  u.shutdown = [](int code) {
    Record("shutdown" + J({code}));
    gShutdownRequested.store(1);
    return 0;
  };
  // The time asked for is logged but not slept: a mode's "delay 3000" costs one short pause here.
  // The counter lets the test of the reporting thread tell how many slices went by.
  u.delay = [](int ms) {
    gDelays.fetch_add(1);
    Record("delay" + J({ms}));
    pkDelayThread(1);
  };
  // Opens a real file and logs nothing, so the RUNFILE tests write their command files into the
  // test's directory.
  u.openRunFile = [](const char* name, const char* mode) { return std::fopen(name, mode); };
  // The text is kept twice: alone in gCommands, and with the implied-commit number in gCalls as
  // "runCommand query status|1". The inner block ends the lock before Record takes the same mutex;
  // without it the call would lock itself out. Scripts address this entry as "runCommand".
  u.smExecuteStandAloneCommand = [](const char* text, int implied) {
    {
      std::lock_guard<std::mutex> guard(gMutex);
      gCommands.push_back(text);
    }
    return Record("runCommand " + std::string(text) + "|" + std::to_string(implied));
  };
  u.admSetCommandRecording = [](int on) { Record("admSetCommandRecording" + J({on})); };
  u.naInit = [](int a) { return Record("naInit" + J({a})); };
  u.pvrInit = [](int a) { return Record("pvrInit" + J({a})); };
  u.ssInit = [](int a) { return Record("ssInit" + J({a})); };
  u.smInit = [](int a, int b, int c) { return Record("smInit" + J({a, b, c})); };
  u.psCommInitOutbound = [] { return Record("psCommInitOutbound"); };
  u.pvrResolveVolName = [](int32_t classId, const char* name, char* full) {
    // A name that begins with "bad" does not resolve; the others become /vol/<name>.
    Record("pvrResolveVolName " + std::to_string(classId) + "|" + name);
    // Here 1 means resolved and 0 means not, and the script plays no part: the name alone decides.
    // "log1" becomes "/vol/log1", while "badlog" returns 0 and leaves the caller's buffer as it
    // was.
    if (std::strncmp(name, "bad", 3) == 0) return 0;
    std::snprintf(full, PVR_FULL_NAME_SIZE, "/vol/%s", name);
    return 1;
  };
  u.pvrStandaloneHalt = [] { Record("pvrStandaloneHalt"); };
  u.pvrTestNasDevType = [](const char* c) { return Record("pvrTestNasDevType " + S(c)); };
  // The class id 17 is set even when the scripted result is a failure. It comes back in later
  // calls, as in "pvrResolveVolName 17|v1" and "dlSetDumpDevClass TAPE 17", which shows that the
  // mode passes on the id it looked up.
  u.ssGetClassId = [](tmTxnDesc*, const char* c, int32_t* id, int) {
    *id = 17;
    return Record("ssGetClassId " + S(c));
  };
  u.ssDefinePool = [](tmTxnDesc*, const char* admin, const char* pool, const char* c, int, PoolAttribs*) {
    return Record("ssDefinePool " + S(pool) + "|" + S(admin) + "|" + S(c));
  };
  u.lvmInit = [](int a, int b, int c, int d) { return Record("lvmInit" + J({a, b, c, d})); };
  u.lvmInstall = [](slist logs, slist dbs) { return Record("lvmInstall " + ListText(logs) + "|" + ListText(dbs)); };
  u.lvmAddVol = [](int lv, const char* name) { return Record("lvmAddVol " + std::to_string(lv) + "|" + name); };
  u.lvmDelVol = [](const char* name, int32_t*) { return Record("lvmDelVol " + S(name)); };
  u.lvmHalt = [] { return Record("lvmHalt"); };
  // A scripted failure wins; otherwise a missing record answers 1. The slot number is logged but
  // does not select anything, as there is one record. The length must not exceed
  // INSTALL_RECORD_LENGTH, since that many bytes are copied out of the array.
  u.lvmReadRestartRecord = [](int slot, void* buffer, int length) {
    int rc = Record("lvmReadRestartRecord" + J({slot, length}));
    std::lock_guard<std::mutex> guard(gMutex);
    if (rc != 0 || !gRecord) return rc != 0 ? rc : 1;
    std::memcpy(buffer, gRecord->data(), static_cast<size_t>(length));
    return 0;
  };
  // A scripted failure returns before the copy, so the old record stands, as after a write that
  // did not happen. A shorter write would be filled up with zeros; a longer one than
  // INSTALL_RECORD_LENGTH would overrun the array.
  u.lvmWriteRestartRecord = [](int slot, const void* buffer, int length) {
    int rc = Record("lvmWriteRestartRecord" + J({slot, length}));
    if (rc != 0) return rc;
    std::lock_guard<std::mutex> guard(gMutex);
    std::array<unsigned char, adm::INSTALL_RECORD_LENGTH> bytes{};
    std::memcpy(bytes.data(), buffer, static_cast<size_t>(length));
    gRecord = bytes;
    return 0;
  };
  u.logInit = [](int a, int b, int c, int d) { return Record("logInit" + J({a, b, c, d})); };
  u.logFormat = [](void*) { return Record("logFormat"); };
  u.logExtend = [](int, int mb, int32_t*, void*) { return Record("logExtend" + J({mb})); };
  u.dbInit = [](int a, int b, int c, int d, int e, int f, int g, int h, int i) {
    return Record("dbInit" + J({a, b, c, d, e, f, g, h, i}));
  };
  u.dbFormat = [] { return Record("dbFormat"); };
  // The count is set before the result is chosen. With result 0 it decides which message the
  // extension gives: 0 for one completed at once, 7 for one that runs as process 7.
  u.dbExtend = [](int mb, int32_t* count) {
    *count = gExtendCount;
    return Record("dbExtend" + J({mb}));
  };
  u.dbForceFlush = [] { Record("dbForceFlush"); };
  u.dbForceWaitCkpt = [] { Record("dbForceWaitCkpt"); };
  u.dbQuiesceUpdateTxns = [] { return Record("dbQuiesceUpdateTxns"); };
  u.dbIndicateDumpActive = [] { return Record("dbIndicateDumpActive"); };
  u.dbIndicateDumpComplete = [] { Record("dbIndicateDumpComplete"); };
  // Answers 1 without logging, so a mode that asks whether the database is up leaves no trace in
  // the expected sequences.
  u.dbIsStarted = [] { return 1; };
  u.dlDump = [](const char* name, int, const char* c, slist v, int scratch, const char* table, int byKey) {
    return Record("dlDump " + S(name) + "|" + S(c) + "|" + ListText(v) + "|" + std::to_string(scratch) + "|" +
                  S(table) + "|" + std::to_string(byKey));
  };
  // The pending value reaches the mode on failures too. After a successful whole load it decides
  // the state: 0 leads to DB_ACCESS_LOADED, 1 to DB_ACCESS_USABLE.
  u.dlLoad = [](const char* name, int, const char* c, slist v, const char* table, int32_t* pending) {
    *pending = gPending;
    return Record("dlLoad " + S(name) + "|" + S(c) + "|" + ListText(v) + "|" + S(table));
  };
  // Like the transaction, the dump record is just an address to pass around. On a scripted failure
  // it is null, and then the mode has nothing to free.
  u.dlCreateDumpParm = [](DlDumpParm** p) {
    int rc = Record("dlCreateDumpParm");
    *p = rc == 0 ? reinterpret_cast<DlDumpParm*>(&gFakeParm) : nullptr;
    return rc;
  };
  u.dlDestroyDumpParm = [](DlDumpParm*) { Record("dlDestroyDumpParm"); };
  u.dlSetDumpCommandName = [](DlDumpParm*, const char* n, const char* i) {
    Record("dlSetDumpCommandName " + S(n) + "|" + S(i));
  };
  u.dlSetDumpProcessId = [](DlDumpParm*, int32_t p) { Record("dlSetDumpProcessId" + J({p})); };
  u.dlSetDumpConsistency = [](DlDumpParm*, int c) { Record("dlSetDumpConsistency" + J({c})); };
  u.dlSetDumpVolumeList = [](DlDumpParm*, slist v, int scratch) {
    // The names are copied into the log before the list is freed. The list that arrives here is
    // the mode's own, with resolved names, so the test still frees the one it passed in.
    Record("dlSetDumpVolumeList " + ListText(v) + "|" + std::to_string(scratch));
    if (v != nullptr) PK_FREE(v);  // taken over, as the record does
  };
  u.dlSetDumpDevClass = [](DlDumpParm*, const char* c, int32_t id) { Record("dlSetDumpDevClass " + S(c) + J({id})); };
  u.dlUnloadThread = [](void*) { return Record("dlUnloadThread"); };
  u.icDatabaseLoaded = [] { return Record("icDatabaseLoaded"); };
  // A scripted or default 0 comes out as 1, the mode in which an audit runs without a question.
  // Tests script 2 for the roll-forward mode.
  u.icGetLogMode = [] {
    int rc = Record("icGetLogMode");
    return rc != 0 ? rc : 1;
  };
  u.icSetLogMode = [](int mode) { return Record("icSetLogMode" + J({mode})); };
  u.ssInstall = [](tmTxnDesc*, PackedDate, int lf) { return Record("ssInstall" + J({lf})); };
  u.bfInstall = [](tmTxnDesc*, PackedDate) { return Record("bfInstall"); };
  u.admInstall = [](tmTxnDesc*, PackedDate, int lf) { return Record("admInstall" + J({lf})); };
  u.pmInstall = [](tmTxnDesc*, PackedDate, int lf) { return Record("pmInstall" + J({lf})); };
  u.imInstall = [](tmTxnDesc*, PackedDate) { return Record("imInstall"); };
  u.csInstall = [](tmTxnDesc*, int lf) { return Record("csInstall" + J({lf})); };
  u.pvrInstall = [](tmTxnDesc*, PackedDate) { return Record("pvrInstall"); };
  u.naInstall = [](tmTxnDesc*, PackedDate) { return Record("naInstall"); };
  u.idInstall = [](tmTxnDesc*) { return Record("idInstall"); };
  u.ccInstall = [](tmTxnDesc*) { return Record("ccInstall"); };
  u.rvxInstall = [](tmTxnDesc*, int lf) { return Record("rvxInstall" + J({lf})); };
  u.icInstall = [](tmTxnDesc*) { return Record("icInstall"); };
  u.pmAudit = [](const char* n, int, AuditControl*) { return Record("pmAudit " + S(n)); };
  u.admAudit = [](const char* n, int, AuditControl*) { return Record("admAudit " + S(n)); };
  u.csAudit = [](const char* n, int, AuditControl*) { return Record("csAudit " + S(n)); };
  u.ccAudit = [](const char* n, int, AuditControl*) { return Record("ccAudit " + S(n)); };
  // Unlike the other audits this one also logs the state it is given, so a test can see that a
  // start-up result of 20 is passed on: "imAudit AUDITDB 20".
  u.imAudit = [](const char* n, int, AuditControl*, int state) { return Record("imAudit " + S(n) + J({state})); };
  u.ssAudit = [](const char* n, int, AuditControl*) { return Record("ssAudit " + S(n)); };
  u.rvxAudit = [](const char* n, int, AuditControl*) { return Record("rvxAudit " + S(n)); };
  u.pvrAudit = [](const char* n, AuditControl*) { return Record("pvrAudit " + S(n)); };
  u.naAudit = [](const char* n, int, AuditControl*) { return Record("naAudit " + S(n)); };
  u.imAuditArchConverted = [](int, const char* n, void*, AuditControl*) {
    return Record("imAuditArchConverted " + S(n));
  };
  // Both out values and the kind are filled in before the result is chosen, so a case can pair any
  // result with any of them. The second word of the command text is logged: " RESTORE DB" gives
  // "AdmRestoreDb DB".
  u.AdmRestoreDb = [](admCmdDesc* c, int kind, const AdmRecoveryAttribs*, int32_t* pit, int32_t* follow) {
    gRestoreKind = kind;
    *pit = gPointInTime;
    *follow = gFollowUp;
    return Record("AdmRestoreDb " + std::string(c != nullptr && c->tokens[1] != nullptr ? c->tokens[1] : ""));
  };
  u.lvmMapLsn = [](const char* lsn) { return Record("lvmMapLsn " + S(lsn)); };
  u.dbMapCkpts = [] { return Record("dbMapCkpts"); };
  u.lvmOfflineReadPage = [](int lv, uint32_t page, void*, int display) {
    return Record("lvmOfflineReadPage" + J({lv, static_cast<int>(page), display}));
  };
  u.dbReadActlog = [](int pages) { return Record("dbReadActlog" + J({pages})); };
  return u;
}

// Standard output or standard error of this process into a file while the
// capture lives.
class Capture {
 public:
  // Text still buffered in the stream is flushed first, or it would land in the file instead of
  // where it was meant to go. The old target is kept as a duplicate descriptor, and the file's own
  // descriptor can be closed because fd refers to the file after dup2. Meant for descriptors 1 and
  // 2: any value other than 1 flushes stderr.
  Capture(int fd, const std::string& path) : fd_(fd), path_(path) {
    std::fflush(fd == 1 ? stdout : stderr);
    saved_ = dup(fd);
    int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, fd);
    close(out);
  }
  // Puts the descriptor back even when a test leaves the block early; after an explicit Stop it no
  // longer touches the descriptor.
  ~Capture() { Stop(); }
  // Ends the capture and returns what the file holds, or an empty text if the file cannot be
  // opened. A second call skips the first part and just reads the file again.
  std::string Stop() {
    if (saved_ >= 0) {
      // The flush has to come before the descriptor is put back: text left in the stream's buffer
      // would otherwise go to the restored target and be missing from the capture.
      std::fflush(fd_ == 1 ? stdout : stderr);
      dup2(saved_, fd_);
      close(saved_);
      saved_ = -1;
    }
    FILE* f = std::fopen(path_.c_str(), "r");
    std::string text;
    if (f != nullptr) {
      char buffer[4096];
      size_t n;
      while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0) text.append(buffer, n);
      std::fclose(f);
    }
    return text;
  }

 private:
  int fd_;
  std::string path_;
  // The duplicate of the original descriptor while the capture is active; -1 once it was put back,
  // which is how Stop knows not to restore twice.
  int saved_ = -1;
};

// ---------------------------------------------------------------------------
// Fixture: the kernel, the output service on the program's repository with
// its console in a file, a server options record of the test's own, and the
// recorders in the modes' table.
// ---------------------------------------------------------------------------

class UtilityModes : public starttest::ConsoleOptionsFixture {
 protected:
  void SetUp() override {
    ConsoleOptionsFixture::SetUp();
    // A failed ASSERT in the base class ends just that function. Without this check the lines
    // below would write through options_, which may still be null.
    if (HasFatalFailure()) return;
    // The modes turn the pool sizes into pages of 4 kilobytes: 32769 / 4 is a little over 8192 and
    // gives 8193, and the log pool's 512 gives 128. These are the numbers in "dbInit 0 8193 15360
    // ..." and "logInit 128 50 0 1". The checkpoint interval of 15 becomes 15 * 1024 = 15360.
    options_->bufPoolSize = 32769;  // kilobytes: 8193 pages, rounded up
    options_->logPoolSize = 512;
    options_->ckptInterval = 15;
    // This value and the next are set to something other than 0 so that the tests can see the
    // consistent unload and RUNFILE turn them to 0.
    options_->expInterval = 24;
    options_->migrReclAllowed = 1;
    // Read and write are given different values, and the database and log pairs are mirror images,
    // so that a swapped or untranslated mode shows. GetLvmVolumeModes is expected to turn 0 into 1
    // and 1 into 0.
    options_->dbMirrorRead = 0;      // NORMAL
    options_->dbMirrorWrite = 1;     // PARALLEL
    options_->logMirrorRead = 1;     // VERIFY
    options_->logMirrorWrite = 0;    // SEQUENTIAL
    std::strcpy(options_->language, "AMENG");
    InstallOptions();

    {
      // The recorders' state is global and outlives a test case, so what an earlier case logged,
      // scripted or stored has to go before the next one starts.
      std::lock_guard<std::mutex> guard(gMutex);
      gCalls.clear();
      gResults.clear();
      gRecord.reset();
      gCommands.clear();
    }
    gShutdownRequested.store(0);
    gDelays.store(0);
    gExtendCount = 0;
    gPending = 0;
    gPointInTime = gFollowUp = 0;
    gRestoreKind = -1;
    // The table is shared by the whole process. From here on the modes reach the recorders; a test
    // that wants a real call puts back that one entry, as the command processor test does.
    adm::Utility() = RecordingCalls();
  }

  // Extension threads must be gone before anything is put back: they call through the table and
  // use the options record, which the base class frees. The base TearDown comes last for the same
  // reason.
  void TearDown() override {
    EXPECT_TRUE(zoztest::PollUntil([] { return adm::ExtendThreadsRunning() == 0; }));
    adm::Utility() = adm::DefaultUtilityCalls();
    ConsoleOptionsFixture::TearDown();
  }

  // AddString returns the list to go on with, so its result replaces the pointer at each step. No
  // names gives a null list. The caller frees the result with one PK_FREE.
  static slist List(std::initializer_list<const char*> names) {
    slist list = nullptr;
    for (const char* n : names) list = AddString(n, list);
    return list;
  }
};

// ---------------------------------------------------------------------------
// Install record and settings
// ---------------------------------------------------------------------------

TEST(InstallRecord, EncodesEveryFieldLittleEndianAt36Bytes) {
  adm::InstallRecord r{};
  r.magic = adm::INSTALL_MAGIC;
  r.complete = adm::INSTALL_MAGIC;
  r.version = 1;
  r.installed = PackedDate{126, 12, 21, 20, 30, 5};
  r.flags = adm::INSTALL_FLAG_FORMAT_LOAD_NEEDED | adm::INSTALL_FLAG_LOADED_1;
  r.dbAccess = adm::DB_ACCESS_LOAD_EXPECTED;
  unsigned char bytes[adm::INSTALL_RECORD_LENGTH];
  // Filling the buffer with a value other than 0 exposes any byte the encoder leaves untouched,
  // the zero bytes at the end of the record included.
  std::memset(bytes, 0xEE, sizeof(bytes));
  adm::EncodeInstallRecord(r, bytes);
  // Version 1 shows as the pair 1, 0 and the date as its six parts in the order of the initialiser
  // above. The tail after the access state has to be written as zeros.
  const unsigned char expected[adm::INSTALL_RECORD_LENGTH] = {
      0x52, 0x54, 0x53, 0x4D, 0x52, 0x54, 0x53, 0x4D, 1, 0, 126, 12, 21, 20, 30, 5, 5, 0, 0, 0, 4, 0,
      0,    0,    0,    0,    0,    0,    0,    0,    0, 0, 0,   0,  0,  0};
  EXPECT_EQ(std::memcmp(bytes, expected, sizeof(bytes)), 0);
  adm::InstallRecord back = adm::DecodeInstallRecord(bytes);
  EXPECT_EQ(back.magic, r.magic);
  EXPECT_EQ(back.complete, r.complete);
  EXPECT_EQ(back.version, 1);
  EXPECT_EQ(CmpDate(back.installed, r.installed), 0);
  EXPECT_EQ(back.flags, r.flags);
  EXPECT_EQ(back.dbAccess, r.dbAccess);
}

TEST(InstallRecord, CountsAsInstalledOnlyWithBothMagicWords) {
  // Either word alone is not enough, which is what tells a completed installation from one that
  // stopped half-way. The last case holds the magic's bytes in reverse order, so a word read the
  // wrong way round does not count.
  struct Case {
    uint32_t magic, complete;
    bool installed;
  } cases[] = {{adm::INSTALL_MAGIC, adm::INSTALL_MAGIC, true},
               {adm::INSTALL_MAGIC, 0, false},
               {0, adm::INSTALL_MAGIC, false},
               {0x5254534D, 0x5254534D, false}};
  for (const Case& c : cases) {
    adm::InstallRecord r{};
    r.magic = c.magic;
    r.complete = c.complete;
    EXPECT_EQ(adm::IsInstalled(r), c.installed) << std::hex << c.magic << " " << c.complete;
  }
}

TEST_F(UtilityModes, RecoveryAttributesAndMirrorModesComeFromTheOptions) {
  int32_t limit, pool, ckpt, logPool, twice;
  GetRecoveryAttribs(&limit, &pool, &ckpt, &logPool, &twice);
  // The limit is the 25 sessions of the fixture plus 32, that is 57; the same number appears in
  // "tmInit 57 1" when FORMAT runs.
  EXPECT_EQ(limit, 25 + 32);
  EXPECT_EQ(pool, 8193);
  EXPECT_EQ(ckpt, 15 * 1024);
  EXPECT_EQ(logPool, 128);
  EXPECT_EQ(twice, 50);
  int32_t dbRead, dbWrite, logRead, logWrite;
  GetLvmVolumeModes(&dbRead, &dbWrite, &logRead, &logWrite);
  // The options hold 0, 1, 1, 0 in this order and the modes come out as 1, 0, 0, 1: each option is
  // turned into its opposite.
  EXPECT_EQ(dbRead, 1);
  EXPECT_EQ(dbWrite, 0);
  EXPECT_EQ(logRead, 0);
  EXPECT_EQ(logWrite, 1);
}

TEST_F(UtilityModes, FormatLoadNeededFlagIsAddedToTheStoredRecord) {
  // The record starts with another flag set, so the check shows that the new flag is added to the
  // old ones and that the access state is left alone.
  StoreRecord(adm::DB_ACCESS_USABLE, true, adm::INSTALL_FLAG_LOADED_1);
  EXPECT_EQ(admSetFormatLoadNeeded(), 0);
  EXPECT_EQ(StoredRecord().flags, adm::INSTALL_FLAG_LOADED_1 | adm::INSTALL_FLAG_FORMAT_LOAD_NEEDED);
  EXPECT_EQ(StoredRecord().dbAccess, adm::DB_ACCESS_USABLE);

  Answer("lvmReadRestartRecord", {1});
  EXPECT_EQ(admSetFormatLoadNeeded(), -1);
  EXPECT_NE(Console().find("Error reading master restart record."), std::string::npos);
  // The read has to be scripted back to 0, because the 1 from before would repeat and the write
  // failure would not be reached.
  Answer("lvmReadRestartRecord", {0});
  Answer("lvmWriteRestartRecord", {3});
  EXPECT_EQ(admSetFormatLoadNeeded(), -1);
  EXPECT_NE(Console().find("Error writing master restart record."), std::string::npos);
}

// ---------------------------------------------------------------------------
// FORMAT and LOADFORMAT
// ---------------------------------------------------------------------------

struct InstallCase {
  const char* name;
  // Passed through to the mode and, from there, to five of the install steps, which log it:
  // ssInstall, admInstall, pmInstall, csInstall and rvxInstall.
  int loadFormat;
  // What the stored record must say at the end: a plain FORMAT leaves the database formatted, a
  // LOADFORMAT leaves it waiting for a whole load.
  uint16_t finalState;
  const char* message;
};

class InstallModes : public UtilityModes, public testing::WithParamInterface<InstallCase> {};

// Compares the complete log of calls, so a step that is added, dropped or moved in the mode has to
// be changed here too.
TEST_P(InstallModes, FormatsInstallsInOneTransactionAndCompletesTheRecord) {
  const InstallCase& c = GetParam();
  slist logs = List({"log1", "log2"});
  slist dbs = List({"db1"});
  EXPECT_EQ(admInstallServer(logs, 2, dbs, 1, 99, c.loadFormat), 0);
  // The mode leaves the two lists to its caller, which frees them after the call.
  PK_FREE(logs);
  PK_FREE(dbs);

  const std::string lf = " " + std::to_string(c.loadFormat);
  // All names are resolved before the first volume is touched. The record is written twice: before
  // the log is formatted, when it does not yet count as installed, and after tmEnd, when it does.
  // A run that stops between the two is thereby recognisable. All install steps lie between one
  // tmBeginNamed and one tmEnd.
  std::vector<std::string> expected = {
      "pvrResolveVolName 0|log1", "pvrResolveVolName 0|log2", "pvrResolveVolName 0|db1",
      "lvmInstall /vol/log1,/vol/log2|/vol/db1", "lvmWriteRestartRecord 5 36", "logFormat", "tmFormat",
      "logInit 128 50 0 1", "tmInit 57 1", "dbFormat", "dbInit 0 8193 15360 0 1 0 0 0 0", "tmBeginNamed",
      "ssInstall" + lf, "bfInstall", "admInstall" + lf, "pmInstall" + lf, "imInstall", "csInstall" + lf,
      "pvrInstall", "naInstall", "idInstall", "ccInstall", "rvxInstall" + lf, "icInstall", "tmEnd",
      "lvmWriteRestartRecord 5 36"};
  EXPECT_EQ(Calls(), expected);
  adm::InstallRecord r = StoredRecord();
  EXPECT_TRUE(adm::IsInstalled(r));
  EXPECT_EQ(r.version, 1);
  EXPECT_EQ(r.flags, 0u);
  EXPECT_EQ(r.dbAccess, c.finalState);
  EXPECT_NE(r.installed.year, 0);
  EXPECT_NE(Console().find(c.message), std::string::npos) << Console();
}

INSTANTIATE_TEST_SUITE_P(Modes, InstallModes,
                         testing::Values(InstallCase{"Format", 0, adm::DB_ACCESS_FORMATTED, "BQX0992I"},
                                         InstallCase{"LoadFormat", 1, adm::DB_ACCESS_LOAD_EXPECTED, "BQX1004I"}),
                         [](const testing::TestParamInfo<InstallCase>& info) { return std::string(info.param.name); });

TEST_F(UtilityModes, FormatWithAnUnresolvableLogVolumeWritesNothing) {
  // The first name resolves and the second does not, so the test shows that a good name ahead of a
  // bad one does not start the installation.
  slist logs = List({"log1", "badlog"});
  slist dbs = List({"db1"});
  EXPECT_EQ(admInstallServer(logs, 2, dbs, 1, 0, 0), -1);
  PK_FREE(logs);
  PK_FREE(dbs);
  EXPECT_NE(Console().find("Invalid recovery log volume name for install - badlog."), std::string::npos);
  EXPECT_EQ(CountOf("lvmInstall"), 0);
  EXPECT_EQ(CountOf("lvmWriteRestartRecord"), 0);
}

TEST_F(UtilityModes, FormatNeedsVolumesOfBothKinds) {
  slist one = List({"v1"});
  // A null list with count 0 stands for no volumes at all. The three refusals differ: no log
  // volume, no database volume, and a database volume whose name does not resolve.
  EXPECT_EQ(admInstallServer(nullptr, 0, one, 1, 0, 0), -1);
  EXPECT_NE(Console().find("At least one recovery log volume name must be specified for install."), std::string::npos);
  EXPECT_EQ(admInstallServer(one, 1, nullptr, 0, 0, 0), -1);
  EXPECT_NE(Console().find("At least one database volume name must be specified for install."), std::string::npos);
  slist bad = List({"baddb"});
  EXPECT_EQ(admInstallServer(one, 1, bad, 1, 0, 0), -1);
  EXPECT_NE(Console().find("Invalid database volume name for install - baddb."), std::string::npos);
  PK_FREE(one);
  PK_FREE(bad);
  EXPECT_EQ(CountOf("lvmInstall"), 0);
}

struct InstallFailureCase {
  const char* name;
  const char* call;
  // What the named call answers; result is what the mode makes of it. The two differ on purpose:
  // dbFormat answers -1 and the mode returns 1, pmInstall answers 7 and the mode returns -1.
  int rc;
  int result;
  const char* said;    // on the console
  bool aborted;        // the installation transaction was aborted
};

class InstallFailures : public UtilityModes, public testing::WithParamInterface<InstallFailureCase> {};

TEST_P(InstallFailures, EndTheInstallationWithoutCompletingTheRecord) {
  const InstallFailureCase& c = GetParam();
  Answer(c.call, {c.rc});
  slist logs = List({"log1"});
  slist dbs = List({"db1"});
  EXPECT_EQ(admInstallServer(logs, 1, dbs, 1, 0, 0), c.result);
  PK_FREE(logs);
  PK_FREE(dbs);
  EXPECT_TRUE(zoztest::ConsoleHas(Console(), c.said)) << Console();
  EXPECT_EQ(CountOf("tmAbort"), c.aborted ? 1 : 0);
  {
    // A failure of lvmInstall comes before the first write, so there is no record and StoredRecord
    // would mark the test as failed. The block also ends the lock, which StoredRecord takes
    // itself.
    std::lock_guard<std::mutex> guard(gMutex);
    if (!gRecord) return;
  }
  EXPECT_FALSE(adm::IsInstalled(StoredRecord()));
}

// Failures up to the beginning of the transaction have nothing to abort. A failing install step is
// followed by tmAbort. When tmEnd itself fails the mode does not call tmAbort: result 2 is
// reported as an aborted transaction, other results as an error in committing.
INSTANTIATE_TEST_SUITE_P(
    Steps, InstallFailures,
    testing::Values(InstallFailureCase{"VolumesNotInstalled", "lvmInstall", 10, -1, "Error 10 from lvmInstall.", false},
                    InstallFailureCase{"LogNotFormatted", "logFormat", 1, -1, "Error 1 from logFormat.", false},
                    InstallFailureCase{"TmNotFormatted", "tmFormat", -1, -1, "Error -1 from tmFormat.", false},
                    InstallFailureCase{"DatabaseNotFormatted", "dbFormat", -1, 1, "Error -1 from dbFormat.", false},
                    InstallFailureCase{"RegistryNotStarted", "dbInit", 2, 1, "Error 2 from dbInit.", false},
                    InstallFailureCase{"NoTransaction", "tmBeginNamed", 3, -1,
                                       "Error beginning installation transaction.", false},
                    InstallFailureCase{"PolicyTablesFail", "pmInstall", 7, -1, "Error 7 from pmInstall.", true},
                    InstallFailureCase{"CommitAborted", "tmEnd", 2, -1, "BQX2183W Transaction 0.1.42 was aborted.",
                                       false},
                    InstallFailureCase{"CommitError", "tmEnd", 4, -1, "Error committing installation transaction.",
                                       false}),
    [](const testing::TestParamInfo<InstallFailureCase>& info) { return std::string(info.param.name); });

TEST_F(UtilityModes, AFailedInstallStepStopsTheLaterOnes) {
  Answer("pmInstall", {7});
  slist logs = List({"log1"});
  slist dbs = List({"db1"});
  admInstallServer(logs, 1, dbs, 1, 0, 0);
  PK_FREE(logs);
  PK_FREE(dbs);
  // The steps after pmInstall must not run, imInstall as the next one and icInstall as the last,
  // and the transaction must not be committed.
  EXPECT_EQ(CountOf("imInstall"), 0);
  EXPECT_EQ(CountOf("icInstall"), 0);
  EXPECT_EQ(CountOf("tmEnd"), 0);
  // The second run gets past pmInstall, scripted back to 0, and fails at the commit. The message
  // then names the transaction by the text that the tmPrtTid recorder supplies.
  Answer("tmEnd", {4});
  Answer("pmInstall", {0});
  logs = List({"log1"});
  dbs = List({"db1"});
  admInstallServer(logs, 1, dbs, 1, 0, 0);
  PK_FREE(logs);
  PK_FREE(dbs);
  EXPECT_NE(Console().find("Internal error ending transaction 0.1.42"), std::string::npos);
}

// ---------------------------------------------------------------------------
// LOADDB
// ---------------------------------------------------------------------------

struct LoadCase {
  const char* name;
  uint16_t state;         // before
  // The table to load; "*" asks for the whole database and any other name for that one table.
  const char* table;
  int loadRc;
  int32_t pending;
  int result;
  uint16_t finalState;
  uint32_t finalFlags;
  // False where the state refuses the load. Then dlLoad must not be called, and the message
  // BQX0982E is expected in place of the start and end messages.
  bool loadRuns;
};

class LoadModes : public UtilityModes, public testing::WithParamInterface<LoadCase> {};

// Runs one load from a given state and checks the result, the calls and the record. The volume
// manager must be halted exactly once on every path, refused loads included.
TEST_P(LoadModes, LoadsWhenTheStateAllowsAndRecordsTheOutcome) {
  const LoadCase& c = GetParam();
  StoreRecord(c.state);
  gPending = c.pending;
  Answer("dlLoad", {c.loadRc});
  slist volumes = List({"vol1"});
  EXPECT_EQ(admLoadServer("TAPECLASS", volumes, c.table), c.result) << Console();
  PK_FREE(volumes);
  EXPECT_EQ(CountOf("dlLoad"), c.loadRuns ? 1 : 0);
  if (c.loadRuns) {
    // The log shows the names of the volumes as given: a load does not turn "vol1" into
    // "/vol/vol1" before dlLoad gets it.
    EXPECT_EQ(CallsOf({"dlLoad"})[0], std::string("dlLoad LOADDB|TAPECLASS|vol1|") + c.table);
    EXPECT_NE(Console().find("BQX2106I"), std::string::npos);
    EXPECT_NE(Console().find("BQX2107I"), std::string::npos);
    EXPECT_EQ(CountOf("dbForceFlush"), 1);
    EXPECT_EQ(CountOf("pvrStandaloneHalt"), 1);
  } else {
    EXPECT_NE(Console().find("BQX0982E"), std::string::npos);
  }
  EXPECT_EQ(CountOf("lvmHalt"), 1);
  adm::InstallRecord r = StoredRecord();
  EXPECT_EQ(r.dbAccess, c.finalState);
  EXPECT_EQ(r.flags, c.finalFlags);
}

// A whole load needs the state that LOADFORMAT leaves; after a plain FORMAT it is refused with -1
// and the state stays. One table may be loaded in either state and ends as usable with no flags
// set. Of the failures, -13 puts the earlier state back, while 8 leaves the database marked as in
// progress.
INSTANTIATE_TEST_SUITE_P(
    States, LoadModes,
    testing::Values(
        // A whole load holds, as a restore does, the work that deletes volumes.
        LoadCase{"WholeAfterLoadFormat", adm::DB_ACCESS_LOAD_EXPECTED, "*", 0, 0, 0, adm::DB_ACCESS_LOADED,
                 3 | adm::INSTALL_FLAG_RESTORE_HOLD, true},
        LoadCase{"WholeWithPendingWork", adm::DB_ACCESS_LOAD_EXPECTED, "*", 0, 1, 0, adm::DB_ACCESS_USABLE,
                 3 | adm::INSTALL_FLAG_RESTORE_HOLD, true},
        LoadCase{"WholeAfterFormatRefused", adm::DB_ACCESS_FORMATTED, "*", 0, 0, -1, adm::DB_ACCESS_FORMATTED, 0,
                 false},
        LoadCase{"OneTableAfterFormat", adm::DB_ACCESS_FORMATTED, "Nodes", 0, 0, 0, adm::DB_ACCESS_USABLE, 0, true},
        LoadCase{"OneTableAfterLoadFormat", adm::DB_ACCESS_LOAD_EXPECTED, "Nodes", 0, 0, 0, adm::DB_ACCESS_USABLE, 0,
                 true},
        // Nothing was changed: the state before stands, and the failure is the result.
        LoadCase{"EndedBeforeChanging", adm::DB_ACCESS_LOAD_EXPECTED, "*", -13, 0, -13, adm::DB_ACCESS_LOAD_EXPECTED,
                 0, true},
        // A load that failed half-way leaves the state "under way" and is never success.
        LoadCase{"FailedHalfWay", adm::DB_ACCESS_LOAD_EXPECTED, "*", 8, 0, 8, adm::DB_ACCESS_IN_PROGRESS, 0, true}),
    [](const testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });

TEST_F(UtilityModes, LoadFormatThenLoadOfTheWholeDatabaseRuns) {
  slist logs = List({"log1"});
  slist dbs = List({"db1"});
  // The last argument 1 makes this a LOADFORMAT, after which the whole load is accepted. The
  // second installation passes 0, a plain FORMAT, and the same load is then refused with -1. Both
  // installations use the same lists, since the mode does not free them.
  ASSERT_EQ(admInstallServer(logs, 1, dbs, 1, 0, 1), 0);
  EXPECT_EQ(admLoadServer("TAPECLASS", nullptr, "*"), 0);
  EXPECT_EQ(StoredRecord().dbAccess, adm::DB_ACCESS_LOADED);
  ASSERT_EQ(admInstallServer(logs, 1, dbs, 1, 0, 0), 0);
  EXPECT_EQ(admLoadServer("TAPECLASS", nullptr, "*"), -1);
  EXPECT_NE(Console().find("BQX0982E"), std::string::npos);
  PK_FREE(logs);
  PK_FREE(dbs);
}

// A whole load into a database that a format, restore or load left
// unfinished formats it again first (as LOADFORMAT, on the same volumes),
// with a checkpoint after the new tables, before the start that loads; a
// load of one table leaves the database as it is.
TEST_F(UtilityModes, AWholeLoadFormatsAgainWhatAnUnfinishedRunLeft) {
  // Two traces of an unfinished run are tried: a completed record whose state is in progress, and
  // a record whose second magic word was never written. Both must lead to the same sequence.
  for (bool installed : {true, false}) {
    StoreRecord(installed ? adm::DB_ACCESS_IN_PROGRESS : adm::DB_ACCESS_LOAD_EXPECTED, installed);
    EXPECT_EQ(admLoadServer("C", nullptr, "*"), 0) << Console();
    // The first lvmInit and lvmHalt enclose the look at the record. The volume manager then starts
    // again with other arguments for the formatting, and dbForceWaitCkpt follows the commit before
    // startServer brings up the server for the load. The last lvmHalt ends the mode.
    EXPECT_EQ(CallsOf({"lvmInit", "lvmHalt", "logFormat", "dbFormat", "tmEnd", "dbForceWaitCkpt", "startServer",
                       "dlLoad"}),
              (std::vector<std::string>{"lvmInit 0 0 0 0", "lvmHalt", "lvmInit 2 2 2 0", "logFormat", "dbFormat",
                                        "tmEnd", "dbForceWaitCkpt", "startServer 4 0", "dlLoad LOADDB|C||*",
                                        "lvmHalt"}))
        << installed;
    EXPECT_NE(Console().find("BQX71b3W"), std::string::npos) << Console();
    EXPECT_NE(Console().find("BQX1004I"), std::string::npos) << Console();
    EXPECT_EQ(StoredRecord().dbAccess, adm::DB_ACCESS_LOADED);
    // Emptied so that the next pass compares its own calls alone. The lock lasts to the end of the
    // loop body, so a line added after it must not call a helper that takes gMutex.
    std::lock_guard<std::mutex> guard(gMutex);
    gCalls.clear();
  }
  // The same unfinished state as above, but with a single table: no formatting takes place, and
  // the load ends in the usable state.
  StoreRecord(adm::DB_ACCESS_IN_PROGRESS);
  EXPECT_EQ(admLoadServer("C", nullptr, "Nodes"), 0);
  EXPECT_EQ(CountOf("dbFormat"), 0);
  EXPECT_EQ(StoredRecord().dbAccess, adm::DB_ACCESS_USABLE);
}

TEST_F(UtilityModes, LoadQuiescesUpToTenTimesAndReturnsTheLastQuiesce) {
  StoreRecord(adm::DB_ACCESS_LOAD_EXPECTED);
  // Three refusals and then a success: four calls, with the message BQX2108I after each of the
  // three that failed.
  Answer("dbQuiesceUpdateTxns", {-1, -1, -1, 0});
  EXPECT_EQ(admLoadServer("C", nullptr, "*"), 0);
  EXPECT_EQ(CountOf("dbQuiesceUpdateTxns"), 4);
  EXPECT_EQ(Occurrences(Console(), "BQX2108I"), 3);

  // The first load changed the state, so the record is set again. With -1 repeating, the mode
  // gives up after ten tries and returns that -1. The message comes between tries and not after
  // the last, hence nine. Both counts include the first load's.
  StoreRecord(adm::DB_ACCESS_LOAD_EXPECTED);
  Answer("dbQuiesceUpdateTxns", {-1});
  EXPECT_EQ(admLoadServer("C", nullptr, "*"), -1);
  EXPECT_EQ(CountOf("dbQuiesceUpdateTxns"), 4 + 10);
  EXPECT_EQ(Occurrences(Console(), "BQX2108I"), 3 + 9);
}

TEST_F(UtilityModes, LoadWhoseBackupStateCannotBeResetFails) {
  StoreRecord(adm::DB_ACCESS_LOAD_EXPECTED);
  // The load itself succeeded, yet its state must stay in progress, because the step after it
  // failed; the step's own result 5 is what the mode returns.
  Answer("icDatabaseLoaded", {5});
  EXPECT_EQ(admLoadServer("C", nullptr, "*"), 5);
  EXPECT_NE(Console().find("Error resetting backup state indicators - load failed."), std::string::npos);
  EXPECT_EQ(StoredRecord().dbAccess, adm::DB_ACCESS_IN_PROGRESS);
}

TEST_F(UtilityModes, LoadStartFailuresEndTheMode) {
  Answer("startServer", {-1});
  EXPECT_EQ(admLoadServer("C", nullptr, "*"), -1);
  // A start that answers 20 is good enough for a load, which goes on and returns 0. The audit
  // differs: it hands the 20 on as its own result.
  Answer("startServer", {20});  // the inventory is not usable: still started
  StoreRecord(adm::DB_ACCESS_LOAD_EXPECTED);
  EXPECT_EQ(admLoadServer("C", nullptr, "*"), 0);
  EXPECT_EQ(CallsOf({"startServer"})[0], "startServer 4 0");
}

// ---------------------------------------------------------------------------
// DUMPDB and UNLOADDB
// ---------------------------------------------------------------------------

TEST_F(UtilityModes, DumpStartsLvmOnlyAndDumpsByPage) {
  slist volumes = List({"v1", "v2"});
  // The result of dlDump is returned as it is. The last field of the logged call is 0, a dump by
  // page, where UNLOADDB passes 1 for by key.
  Answer("dlDump", {6});
  EXPECT_EQ(admDumpServer("TAPE", volumes, 0, "Backup.Objects"), 6);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"startServer 2 0", "admInit 1 0",
                                               "dlDump DUMPDB|TAPE|v1,v2|0|Backup.Objects|0"}));
  Answer("startServer", {-1});
  EXPECT_EQ(admDumpServer("TAPE", volumes, 0, "*"), -1);
  PK_FREE(volumes);
}

TEST_F(UtilityModes, UnloadWithoutConsistencyUnloadsByKey) {
  // The null list appears as the empty field and the scratch argument as the 1 after it. Without
  // consistency the unload is a direct dlDump, and the scheduler option keeps its value.
  EXPECT_EQ(admUnloadServer("TAPE", nullptr, 1, "*", 0), 0);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"admInit 1 0", "startServer 2 0", "dlDump UNLOADDB|TAPE||1|*|1"}));
  EXPECT_EQ(options_->disableScheds, 0);
}

TEST_F(UtilityModes, ConsistentUnloadRunsTheUnloadThreadWithItsParameters) {
  slist volumes = List({"v1", "v2"});
  EXPECT_EQ(admUnloadServer("TAPE", volumes, 0, "*", 1), 0);
  PK_FREE(volumes);
  // The transaction exists for looking up the device class and is ended with tmAbort, as nothing
  // was changed. The volume names are resolved with the id found there. The dump mark is set
  // before the record is created and cleared after the unload thread is through.
  EXPECT_EQ(Calls(),
            (std::vector<std::string>{"admInit 1 0", "startServer 3 0", "naInit 0", "pvrInit 0", "ssInit 0",
                                      "smInit 0 0 1", "dbIndicateDumpActive", "dlCreateDumpParm", "tmBeginNamed",
                                      "ssGetClassId TAPE", "tmAbort", "pvrTestNasDevType TAPE",
                                      "pvrResolveVolName 17|v1", "pvrResolveVolName 17|v2",
                                      "dlSetDumpCommandName UNLOADDB|ADMINISTRATOR", "dlSetDumpConsistency 1",
                                      "dlSetDumpVolumeList /vol/v1,/vol/v2|0", "dlSetDumpDevClass TAPE 17",
                                      "dlSetDumpProcessId 0", "dlUnloadThread", "dbIndicateDumpComplete"}));
  // Migration, expiration and schedules are all switched off for the run. The fixture had set the
  // first two to other values, so the 0 must come from the mode.
  EXPECT_EQ(options_->migrReclAllowed, 0);
  EXPECT_EQ(options_->expInterval, 0);
  EXPECT_EQ(options_->disableScheds, 1);
}

struct UnloadFailureCase {
  const char* name;
  const char* call;
  // The answer of the named call, as against result, which is the mode's return value:
  // tmBeginNamed answers 3 and the mode returns 5.
  int rc;
  const char* volume;
  int result;
  const char* said;
  bool parmFreed;  // the record was freed by the mode (no thread took it)
};

class UnloadFailures : public UtilityModes, public testing::WithParamInterface<UnloadFailureCase> {};

// Every way out after the dump mark was set clears it again.
TEST_P(UnloadFailures, ClearTheDumpMarkOnTheWayOut) {
  // The mark must be set once and cleared once whichever step fails; a mark left behind would make
  // later dumps look as if another were still running.
  const UnloadFailureCase& c = GetParam();
  Answer(c.call, {c.rc});
  slist volumes = List({c.volume});
  EXPECT_EQ(admUnloadServer("TAPE", volumes, 0, "*", 1), c.result);
  PK_FREE(volumes);
  EXPECT_TRUE(zoztest::ConsoleHas(Console(), c.said)) << Console();
  EXPECT_EQ(CountOf("dbIndicateDumpActive"), 1);
  EXPECT_EQ(CountOf("dbIndicateDumpComplete"), 1);
  EXPECT_EQ(CountOf("dlDestroyDumpParm"), c.parmFreed ? 1 : 0);
}

// The record is freed by the mode when the failure comes between its creation and the unload
// thread. With dlCreateDumpParm failing there is none, and once dlUnloadThread was called it is no
// longer the mode's to free. InvalidVolume scripts a harmless 0, since its failure comes from the
// name "badvol".
INSTANTIATE_TEST_SUITE_P(
    Exits, UnloadFailures,
    testing::Values(
        UnloadFailureCase{"NoParameters", "dlCreateDumpParm", -3, "v1", 4, "Cannot create Dump Parm.", false},
        UnloadFailureCase{"NoTransaction", "tmBeginNamed", 3, "v1", 5, "BQX2026E UNLOADDB:", true},
        UnloadFailureCase{"ClassNotDefined", "ssGetClassId", 101, "v1", 3,
                          "BQX2351E UNLOADDB: Device class TAPE is not defined.", true},
        UnloadFailureCase{"ClassLookupFails", "ssGetClassId", 9, "v1", 4, "BQX2032E UNLOADDB:", true},
        UnloadFailureCase{"NasClass", "pvrTestNasDevType", 1, "v1", 3, "BQX2537E UNLOADDB: Device class TAPE", true},
        UnloadFailureCase{"InvalidVolume", "dlSetDumpProcessId", 0, "badvol", 1,
                          "BQX0599E UNLOADDB: Volume name badvol is not valid for device class TAPE.", true},
        UnloadFailureCase{"UnloadFails", "dlUnloadThread", 12, "v1", 4, "", false}),
    [](const testing::TestParamInfo<UnloadFailureCase>& info) { return std::string(info.param.name); });

TEST_F(UtilityModes, ConsistentUnloadWhileAnotherDumpRunsReturns3) {
  // With -1 the mark could not be set because another dump holds it. The mode must leave before it
  // creates a record.
  Answer("dbIndicateDumpActive", {-1});
  EXPECT_EQ(admUnloadServer("TAPE", nullptr, 1, "*", 1), 3);
  EXPECT_NE(Console().find("BQX2433E UNLOADDB:"), std::string::npos);
  // The mark is another's: it stays.
  EXPECT_EQ(CountOf("dbIndicateDumpComplete"), 0);
  EXPECT_EQ(CountOf("dlCreateDumpParm"), 0);
}

// ---------------------------------------------------------------------------
// AUDITDB
// ---------------------------------------------------------------------------

struct AreaCase {
  int area;
  // The names of the audits expected for the area, in the order of their calls and without the
  // arguments.
  std::vector<std::string> audits;
};

class AuditAreas : public UtilityModes, public testing::WithParamInterface<AreaCase> {};

// Filters the log for all ten audit calls, so an audit that does not belong to the area would show
// up as well as a missing one.
TEST_P(AuditAreas, RunTheAuditsOfTheAreaInOrder) {
  const AreaCase& c = GetParam();
  StoreRecord(adm::DB_ACCESS_USABLE);
  EXPECT_EQ(admAuditServer(0, 0, c.area, 0, nullptr), 0);
  std::vector<std::string> audits;
  for (const std::string& call : CallsOf({"pmAudit", "admAudit", "csAudit", "ccAudit", "imAudit", "ssAudit",
                                          "rvxAudit", "pvrAudit", "naAudit", "imAuditArchConverted"}))
    audits.push_back(call.substr(0, call.find(' ')));
  EXPECT_EQ(audits, c.audits);
  std::string said = Console();
  EXPECT_NE(said.find("BQX4140I AUDITDB:"), std::string::npos);
  EXPECT_NE(said.find("BQX4141I AUDITDB:"), std::string::npos);
  EXPECT_EQ(CountOf("lvmHalt"), 1);
}

// The order counts, as the log is compared as a sequence. Area 0 runs these nine;
// imAuditArchConverted is not among them and runs for area 7 alone.
const std::vector<std::string> kAllAudits = {"pmAudit", "admAudit", "csAudit", "ccAudit", "imAudit",
                                             "ssAudit", "rvxAudit", "pvrAudit", "naAudit"};
const std::vector<std::string> kStorageAudits = {"ssAudit", "pvrAudit", "naAudit"};

// Areas 3, 4 and 5 lead to the same three audits. A number without an area of its own, here 9, is
// treated like 0 and runs them all.
INSTANTIATE_TEST_SUITE_P(Areas, AuditAreas,
                         testing::Values(AreaCase{0, kAllAudits},
                                         AreaCase{1, {"pmAudit", "admAudit", "csAudit", "ccAudit"}},
                                         AreaCase{2, {"imAudit"}}, AreaCase{3, kStorageAudits},
                                         AreaCase{4, kStorageAudits}, AreaCase{5, kStorageAudits},
                                         AreaCase{6, {"rvxAudit"}}, AreaCase{7, {"imAuditArchConverted"}},
                                         AreaCase{9, kAllAudits}));

TEST_F(UtilityModes, AuditStopsAtTheFirstFailingAudit) {
  StoreRecord(adm::DB_ACCESS_USABLE);
  // The audit's own result 4 is not passed on; the mode returns -1. The audits before it have run,
  // the next one must not, and the volume manager is still halted.
  Answer("ccAudit", {4});
  EXPECT_EQ(admAuditServer(0, 0, 0, 0, nullptr), -1);
  EXPECT_EQ(CountOf("imAudit"), 0);
  EXPECT_NE(Console().find("BQX4142E AUDITDB:"), std::string::npos);
  EXPECT_EQ(Console().find("BQX4141I"), std::string::npos);
  EXPECT_EQ(CountOf("lvmHalt"), 1);
}

struct LogModeCase {
  const char* name;
  // What the caller says about a log in roll-forward mode: 0 gives no answer, 1 switches to
  // normal, 2 keeps the mode. Other values are refused.
  int logModeArgument;
  int setRc;
  int result;
  const char* said;
  bool auditsRun;
};

class AuditLogModes : public UtilityModes, public testing::WithParamInterface<LogModeCase> {};

TEST_P(AuditLogModes, RollForwardModeNeedsAnAnswer) {
  const LogModeCase& c = GetParam();
  StoreRecord(adm::DB_ACCESS_USABLE);
  // The 2 makes the mode see a log in roll-forward mode. The start answers 20 so that the result
  // shows whether the switch's return value has replaced it. Area 2 is used, so imAudit alone
  // tells whether audits ran.
  Answer("icGetLogMode", {2});
  Answer("icSetLogMode", {c.setRc});
  Answer("startServer", {20});
  EXPECT_EQ(admAuditServer(0, 0, 2, c.logModeArgument, nullptr), c.result);
  EXPECT_TRUE(zoztest::ConsoleHas(Console(), c.said)) << Console();
  EXPECT_EQ(CountOf("imAudit") > 0, c.auditsRun);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, AuditLogModes,
    testing::Values(LogModeCase{"NotGiven", 0, 0, -1, "BQX2309E", false},
                    // The switch's 0 replaces the start-up's 20.
                    LogModeCase{"SwitchedToNormal", 1, 0, 0, "BQX2294I The recovery log mode is set to NORMAL.", true},
                    LogModeCase{"SwitchBusy", 1, 11, -1, "BQX2433E AUDITDB:", false},
                    LogModeCase{"SwitchFails", 1, 6, -1, "Unexpected Rc=6 setting log mode.", false},
                    // Kept as it is: the start-up's 20 is the result.
                    LogModeCase{"KeptRollForward", 2, 0, 20, "BQX4141I", true},
                    LogModeCase{"UnknownValue", 5, 0, -1, "Unnexpected log mode value (5) in admAuditServer.", false}),
    [](const testing::TestParamInfo<LogModeCase>& info) { return std::string(info.param.name); });

TEST_F(UtilityModes, AuditPassesAnUnusableInventoryOn) {
  StoreRecord(adm::DB_ACCESS_USABLE);
  Answer("startServer", {20});
  EXPECT_EQ(admAuditServer(0, 0, 2, 0, nullptr), 20);
  // The start's 20 does not stop the audit: imAudit receives it as its state, and the mode returns
  // it at the end. A start that answers -1 ends the mode with -1.
  EXPECT_EQ(CallsOf({"imAudit"}), (std::vector<std::string>{"imAudit AUDITDB 20"}));
  Answer("startServer", {-1});
  EXPECT_EQ(admAuditServer(0, 0, 2, 0, nullptr), -1);
}

TEST_F(UtilityModes, AuditWithFixOnALoadedDatabaseMarksItUsable) {
  StoreRecord(adm::DB_ACCESS_LOADED);
  // The first argument tells the audit to repair. With 0 the loaded state stays as it is; with 1
  // and no failing audit the database becomes usable. If that last write of the record fails, the
  // whole audit returns -1.
  EXPECT_EQ(admAuditServer(0, 0, 0, 0, nullptr), 0);
  EXPECT_EQ(StoredRecord().dbAccess, adm::DB_ACCESS_LOADED);
  EXPECT_EQ(admAuditServer(1, 0, 0, 0, nullptr), 0);
  EXPECT_EQ(StoredRecord().dbAccess, adm::DB_ACCESS_USABLE);
  StoreRecord(adm::DB_ACCESS_LOADED);
  Answer("lvmWriteRestartRecord", {1});
  EXPECT_EQ(admAuditServer(1, 0, 0, 0, nullptr), -1);
}

TEST_F(UtilityModes, AuditOutputGoesToTheFileGiven) {
  StoreRecord(adm::DB_ACCESS_USABLE);
  std::string file = dir_.file("audit.out");
  int result = 0;
  std::string stdoutText;
  {
    // Standard output is captured because the mode switches the console there once its output file
    // is finished; the last message is expected in both places.
    Capture out(1, dir_.file("stdout.txt"));
    result = admAuditServer(0, 0, 2, 0, file.c_str());
    stdoutText = Flat(out.Stop());
  }
  // The mode has left the console on standard output, so it is led back to the test's file;
  // otherwise Console would not see what follows.
  outChangeStdOut(console_, dir_.file("console.txt").c_str());
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(zoztest::ConsoleHas(Console(), "BQX2470I Messages are written to the file " + file));
  std::string inFile = Flat(dir_.read("audit.out"));
  EXPECT_NE(inFile.find("BQX4140I"), std::string::npos);
  EXPECT_NE(inFile.find("BQX4141I"), std::string::npos);
  // Console output is back on standard output for the last message.
  EXPECT_NE(stdoutText.find("BQX4141I"), std::string::npos);

  // A file that cannot be opened is reported with BQX2471E, but the audit runs all the same and
  // returns 0.
  EXPECT_EQ(admAuditServer(0, 0, 2, 0, (dir_.path() + "/no/such/dir/x").c_str()), 0);
  EXPECT_NE(Console().find("BQX2471E"), std::string::npos);
}

TEST_F(UtilityModes, ReportingThreadCountsEveryThirtySecondsUntilStopped) {
  // The thread works on this record by its address, so it has to be joined before the record goes
  // out of scope.
  AuditControl control{};
  control.recordsProcessed.store(1234);
  int number = -1;
  ASSERT_EQ(pkBeginNamedThread(admAuditReportingThread, &control, nullptr, &number, "admAuditReportingThread"), 0);
  ASSERT_TRUE(zoztest::PollUntil([&] { return Console().find("BQX4306I") != std::string::npos; }));
  // Thirty one-second slices pass before the first report.
  EXPECT_GE(gDelays.load(), 30);
  EXPECT_NE(Console().find("processed 1234 records"), std::string::npos);
  // Asks the thread to end; the join then waits for it and checks that it returned 0. The number
  // of delays is read after the join, when this thread can add no more.
  control.stop.store(1);
  EXPECT_EQ(pkJoinThread(number), 0u);
  const int delays = gDelays.load();

  // A record already marked done ends the thread before its first sleep.
  AuditControl done{};
  // Here done is set in place of stop, before the thread begins. The count of delays must stay the
  // same, which shows that the record is looked at before the first slice.
  done.done.store(1);
  ASSERT_EQ(pkBeginNamedThread(admAuditReportingThread, &done, nullptr, &number, "admAuditReportingThread"), 0);
  EXPECT_EQ(pkJoinThread(number), 0u);
  EXPECT_EQ(gDelays.load(), delays);
}

// ---------------------------------------------------------------------------
// EXTEND
// ---------------------------------------------------------------------------

struct ExtendCase {
  const char* name;
  bool log;
  int rc;
  // For the database: 0 when the extension was completed within the call, otherwise the number of
  // the process that carries it on.
  int32_t count;
  const char* said;
  bool removed;  // the added volume is removed again
};

class ExtendResults : public UtilityModes, public testing::WithParamInterface<ExtendCase> {};

TEST_P(ExtendResults, ReportTheExtensionAndStopTheServer) {
  const ExtendCase& c = GetParam();
  // One test serves both kinds of extension: log selects the call that is scripted, the thread
  // function that runs and the volume kind expected in lvmAddVol, 2 for a log volume and 1 for a
  // database volume.
  Answer(c.log ? "logExtend" : "dbExtend", {c.rc});
  gExtendCount = c.count;
  // The request comes from PK_ALLOC and is handed over to the thread function; the test does not
  // free it or use it again.
  auto* request = static_cast<adm::ExtendRequest*>(PK_ALLOC(sizeof(adm::ExtendRequest)));
  request->increment = 16;
  std::strcpy(request->volumeName, "newvol");
  // The thread function is called directly in this thread, so all its calls are logged by the time
  // it returns. It returns 0 even when the extension failed; the failure shows in the message and
  // in the removal of the volume.
  EXPECT_EQ(c.log ? adm::AdmExtendLogThread(request) : adm::AdmExtendDbThread(request), 0);
  EXPECT_TRUE(zoztest::ConsoleHas(Console(), c.said)) << Console();
  EXPECT_EQ(CallsOf({"lvmAddVol"}), (std::vector<std::string>{std::string("lvmAddVol ") +
                                                               (c.log ? "2" : "1") + "|/vol/newvol"}));
  EXPECT_EQ(CountOf(c.log ? "logExtend" : "dbExtend"), 1);
  EXPECT_EQ(CallsOf({"lvmDelVol"}).size(), c.removed ? 1u : 0u);
  // The thread ends the mode: the volume manager halts and the stop is asked for.
  std::vector<std::string> calls = Calls();
  ASSERT_GE(calls.size(), 2u);
  // The order matters: the volume manager is halted before the stop is asked for, because the
  // mode's waiting thread goes on as soon as shutdown was called.
  EXPECT_EQ(calls[calls.size() - 2], "lvmHalt");
  EXPECT_EQ(calls.back(), "shutdown 0");
}

// A volume that was added but could not be used is removed again in every failing case, also for
// results without a message of their own. The two calls number the same trouble differently: no
// memory is 3 for dbExtend and 20 for logExtend.
INSTANTIATE_TEST_SUITE_P(
    Results, ExtendResults,
    testing::Values(ExtendCase{"DbExtendedAtOnce", false, 0, 0, "BQX2248I EXTEND DB:", false},
                    ExtendCase{"DbExtensionProcess", false, 0, 7,
                               "BQX2249I EXTEND DB: The database extension runs as process 7.", false},
                    ExtendCase{"DbNoMemory", false, 3, 0, "BQX2026E EXTEND DB:", true},
                    ExtendCase{"DbNoThread", false, 4, 0, "BQX2025E EXTEND DB:", true},
                    ExtendCase{"DbBusy", false, 30, 0, "BQX2433E EXTEND DB:", true},
                    ExtendCase{"DbNoSpace", false, 31, 0, "BQX2436E EXTEND DB:", true},
                    ExtendCase{"DbOutputError", false, 33, 0, "BQX2437E EXTEND DB:", true},
                    ExtendCase{"DbOther", false, 99, 0, "Received error 99 from dbExtend.", true},
                    ExtendCase{"LogNoSpace", true, 10, 0, "BQX2447E EXTEND LOG:", true},
                    ExtendCase{"LogBusy", true, 12, 0, "BQX2444E EXTEND LOG:", true},
                    ExtendCase{"LogNoMemory", true, 20, 0, "BQX2026E EXTEND LOG:", true},
                    ExtendCase{"LogNoThread", true, 21, 0, "BQX2025E EXTEND LOG:", true},
                    ExtendCase{"LogOutputError", true, 22, 0, "BQX2448E EXTEND LOG:", true},
                    ExtendCase{"LogOther", true, 23, 0, "Received error 23 from logExtend.", true}),
    [](const testing::TestParamInfo<ExtendCase>& info) { return std::string(info.param.name); });

TEST_F(UtilityModes, ExtendLogWithAnUnresolvableVolumeStopsTheServer) {
  StoreRecord(adm::DB_ACCESS_USABLE);
  // The mode itself returns 0: it started and waited, and the bad name is found in the extension
  // thread. Polling until no such thread runs makes the log complete before it is checked.
  EXPECT_EQ(admEmergencyExtend(1, "badvol", 8), 0);
  ASSERT_TRUE(zoztest::PollUntil([] { return adm::ExtendThreadsRunning() == 0; }));
  std::string said = Console();
  EXPECT_NE(said.find("BQX2345E DEFINE LOGVOLUME: Invalid volume name - badvol."), std::string::npos) << said;
  EXPECT_NE(said.find("BQX0991I Storage agent shutdown complete."), std::string::npos) << said;
  EXPECT_EQ(CountOf("lvmAddVol"), 0);
  EXPECT_EQ(CountOf("logExtend"), 0);
  // For a log extension the recovery log is started with the usual 128 pages. The thread still
  // asks for the stop after the bad name, or the mode would go on waiting.
  EXPECT_EQ(CallsOf({"procInit", "lvmInit", "lvmReadRestartRecord", "logInit", "waitShutdown", "shutdown"}),
            (std::vector<std::string>{"procInit", "lvmInit 0 0 0 0", "lvmReadRestartRecord 5 36",
                                      "logInit 128 50 0 1", "waitShutdown", "shutdown 0"}));
}

TEST_F(UtilityModes, ExtendDbStartsTheDatabaseAndExtendsByTheIncrement) {
  StoreRecord(adm::DB_ACCESS_USABLE);
  EXPECT_EQ(admEmergencyExtend(0, "dbvol", 12), 0);
  ASSERT_TRUE(zoztest::PollUntil([] { return adm::ExtendThreadsRunning() == 0; }));
  // The database start differs from that of FORMAT in its first number, 1 in place of 0. The
  // increment of 12 reaches dbExtend unchanged.
  EXPECT_EQ(CallsOf({"dbInit", "lvmAddVol", "dbExtend"}),
            (std::vector<std::string>{"dbInit 1 8193 15360 0 1 0 0 0 0", "lvmAddVol 1|/vol/dbvol", "dbExtend 12"}));
}

struct ExtendStartCase {
  const char* name;
  int logFlag;
  // The call to script, or an empty text where the stored record alone causes the failure.
  const char* call;
  int rc;
  bool installed;
  const char* said;
};

class ExtendStartFailures : public UtilityModes, public testing::WithParamInterface<ExtendStartCase> {};

// All these failures come before the thread is started, so the mode must return -1 at once,
// without waiting for a stop and without adding a volume.
TEST_P(ExtendStartFailures, EndTheModeWithoutAThread) {
  const ExtendStartCase& c = GetParam();
  StoreRecord(adm::DB_ACCESS_USABLE, c.installed);
  if (c.call[0] != '\0') Answer(c.call, {c.rc});
  EXPECT_EQ(admEmergencyExtend(c.logFlag, "vol", 8), -1);
  EXPECT_TRUE(zoztest::ConsoleHas(Console(), c.said)) << Console();
  EXPECT_EQ(CountOf("waitShutdown"), 0);
  EXPECT_EQ(CountOf("lvmAddVol"), 0);
}

// The level of the database is reported with different numbers by the two starts: lvmInit answers
// 70 for up-level and 71 for down-level, dbInit 7 and 6. The messages are the same pair.
INSTANTIATE_TEST_SUITE_P(
    Steps, ExtendStartFailures,
    testing::Values(ExtendStartCase{"UpLevel", 1, "lvmInit", 70, true, "BQX0996E"},
                    ExtendStartCase{"DownLevel", 1, "lvmInit", 71, true, "BQX0995E"},
                    ExtendStartCase{"VolumeManagerFails", 1, "lvmInit", 11, true, "Error 11 from lvmInit."},
                    ExtendStartCase{"NotInstalled", 1, "", 0, false, "BQX0994E"},
                    ExtendStartCase{"DatabaseDownLevel", 0, "dbInit", 6, true, "BQX0995E"},
                    ExtendStartCase{"DatabaseUpLevel", 0, "dbInit", 7, true, "BQX0996E"},
                    ExtendStartCase{"LogFails", 1, "logInit", 4, true, "Error 4 from logInit."}),
    [](const testing::TestParamInfo<ExtendStartCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// RESTORE
// ---------------------------------------------------------------------------

struct RestoreCase {
  const char* name;
  uint16_t before;
  int rc;
  int32_t pointInTime;
  int32_t followUp;
  // The kind that the mode must pass to the restore, chosen by the state before it: 2 for a
  // formatted database, 1 for a usable one and 0 after an interrupted run.
  int kind;
  int result;
  uint16_t after;
};

class RestoreOutcomes : public UtilityModes, public testing::WithParamInterface<RestoreCase> {};

// The restore's result together with its two out values decides both what the mode returns and
// which state is stored. The volume manager and then the device layer are halted on all of these
// paths.
TEST_P(RestoreOutcomes, SetTheAccessStateByTheRestoresResult) {
  const RestoreCase& c = GetParam();
  StoreRecord(c.before);
  Answer("AdmRestoreDb", {c.rc});
  gPointInTime = c.pointInTime;
  gFollowUp = c.followUp;
  EXPECT_EQ(admRestoreDatabase(" RESTORE DB todate=today"), c.result);
  EXPECT_EQ(gRestoreKind, c.kind);
  EXPECT_EQ(StoredRecord().dbAccess, c.after);
  EXPECT_EQ(CallsOf({"lvmHalt", "pvrStandaloneHalt"}), (std::vector<std::string>{"lvmHalt", "pvrStandaloneHalt"}));
}

// Result 0 ends as usable, or as incomplete when there is follow-up work. With 3 the state becomes
// incomplete, but stays in progress if it was so before. 13 is returned as 0 although the state
// stays in progress. 14 counts as 0 when the point in time was reached and is returned as 14
// otherwise. A result not known to the mode, such as 42, becomes 4.
INSTANTIATE_TEST_SUITE_P(
    Results, RestoreOutcomes,
    testing::Values(RestoreCase{"IntoAFormattedDatabase", adm::DB_ACCESS_FORMATTED, 0, 0, 0, 2, 0,
                                adm::DB_ACCESS_USABLE},
                    RestoreCase{"RestoredWithFollowUp", adm::DB_ACCESS_USABLE, 0, 0, 1, 1, 0,
                                adm::DB_ACCESS_RESTORE_INCOMPLETE},
                    RestoreCase{"AfterAnInterruptedOne", adm::DB_ACCESS_IN_PROGRESS, 0, 0, 0, 0, 0,
                                adm::DB_ACCESS_USABLE},
                    RestoreCase{"ThreeUpdates", adm::DB_ACCESS_USABLE, 3, 0, 0, 1, 3,
                                adm::DB_ACCESS_RESTORE_INCOMPLETE},
                    RestoreCase{"ThreeAfterInterrupted", adm::DB_ACCESS_IN_PROGRESS, 3, 0, 0, 0, 3,
                                adm::DB_ACCESS_IN_PROGRESS},
                    RestoreCase{"ElevenUpdates", adm::DB_ACCESS_USABLE, 11, 0, 0, 1, 11,
                                adm::DB_ACCESS_RESTORE_INCOMPLETE},
                    RestoreCase{"FourLeavesUnderWay", adm::DB_ACCESS_USABLE, 4, 0, 0, 1, 4, adm::DB_ACCESS_IN_PROGRESS},
                    RestoreCase{"NineteenLeavesUnderWay", adm::DB_ACCESS_USABLE, 19, 0, 0, 1, 19,
                                adm::DB_ACCESS_IN_PROGRESS},
                    RestoreCase{"ThirteenIsSuccess", adm::DB_ACCESS_USABLE, 13, 0, 0, 1, 0, adm::DB_ACCESS_IN_PROGRESS},
                    RestoreCase{"FourteenAtPointInTime", adm::DB_ACCESS_USABLE, 14, 1, 0, 1, 0,
                                adm::DB_ACCESS_RESTORE_INCOMPLETE},
                    RestoreCase{"FourteenShort", adm::DB_ACCESS_USABLE, 14, 0, 0, 1, 14,
                                adm::DB_ACCESS_RESTORE_INCOMPLETE},
                    RestoreCase{"UnknownResult", adm::DB_ACCESS_USABLE, 42, 0, 0, 1, 4, adm::DB_ACCESS_IN_PROGRESS}),
    [](const testing::TestParamInfo<RestoreCase>& info) { return std::string(info.param.name); });

TEST_F(UtilityModes, RestoreStartsTheStandAloneComponentsInOrder) {
  StoreRecord(adm::DB_ACCESS_USABLE);
  EXPECT_EQ(admRestoreDatabase(" RESTORE DB"), 0);
  // The list asks for psCommInit too, so that a call of it would break the comparison; just the
  // outbound start is expected. The volume manager comes last, directly before the restore.
  EXPECT_EQ(CallsOf({"admInit", "naInit", "pvrInit", "ssInit", "smInit", "psCommInit", "psCommInitOutbound", "lvmInit",
                     "AdmRestoreDb"}),
            (std::vector<std::string>{"admInit 1 0", "naInit 1", "pvrInit 1", "ssInit 1", "smInit 0 0 1",
                                      "psCommInitOutbound", "lvmInit 2 2 2 0", "AdmRestoreDb DB"}));
  Answer("AdmRestoreDb", {42});
  EXPECT_EQ(admRestoreDatabase(" RESTORE DB"), 4);
  EXPECT_NE(Console().find("Rc=42"), std::string::npos);
}

struct RestoreStartCase {
  const char* name;
  const char* text;
  const char* call;
  int rc;
  bool installed;
  // An error in the command text gives 1; a component that does not start, or a database that is
  // not installed, gives -1.
  int result;
  const char* said;
};

class RestoreStartFailures : public UtilityModes, public testing::WithParamInterface<RestoreStartCase> {};

// None of these cases may reach the restore, and the state must be as before, so a command with a
// typing error does not mark a working database as under way.
TEST_P(RestoreStartFailures, EndTheModeBeforeTheRestore) {
  const RestoreStartCase& c = GetParam();
  StoreRecord(adm::DB_ACCESS_USABLE, c.installed);
  if (c.call[0] != '\0') Answer(c.call, {c.rc});
  EXPECT_EQ(admRestoreDatabase(c.text), c.result);
  EXPECT_TRUE(zoztest::ConsoleHas(Console(), c.said)) << Console();
  EXPECT_EQ(CountOf("AdmRestoreDb"), 0);
  EXPECT_EQ(StoredRecord().dbAccess, adm::DB_ACCESS_USABLE);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, RestoreStartFailures,
    testing::Values(RestoreStartCase{"MissingQuote", " RESTORE DB 'x", "", 0, true, 1, "BQX2002E"},
                    RestoreStartCase{"MissingValue", " RESTORE DB todate=", "", 0, true, 1,
                                     "BQX2004E Missing value for keyword parameter - TODATE."},
                    RestoreStartCase{"LoneEquals", " RESTORE DB = x", "", 0, true, 1, "BQX2005E"},
                    RestoreStartCase{"LeadingEquals", " RESTORE DB =x", "", 0, true, 1,
                                     "BQX2003E Illegal use of keyword parameter character (=) - =x."},
                    RestoreStartCase{"SanFails", " RESTORE DB", "naInit", 1, true, -1, "initializing the server"},
                    RestoreStartCase{"UpLevel", " RESTORE DB", "lvmInit", 70, true, -1, "BQX0996E"},
                    RestoreStartCase{"DownLevel", " RESTORE DB", "lvmInit", 71, true, -1, "BQX0995E"},
                    RestoreStartCase{"NotInstalled", " RESTORE DB", "", 0, false, -1, "BQX0994E"}),
    [](const testing::TestParamInfo<RestoreStartCase>& info) { return std::string(info.param.name); });

TEST_F(UtilityModes, CommandDescriptorCountsThePositionalWords) {
  adm::ModeCommand* command = nullptr;
  // The text gives six tokens: c=d counts as one, at index 4, and its value "d" is kept at the
  // same index in values. The descriptor made here belongs to the caller, who gives it back with
  // FreeCmdDesc.
  ASSERT_EQ(adm::CreateCmdDesc(" RESTORE DB a b c=d e", "RESTORE DB", &command), 0);
  EXPECT_EQ(command->positionalCount, 4);
  EXPECT_EQ(command->tokenCount, 6);
  EXPECT_STREQ(command->descriptor->adminName, "SERVER_CONSOLE");
  EXPECT_STREQ(command->descriptor->language, "AMENG");
  EXPECT_EQ(command->descriptor->outputStream, nullptr);
  EXPECT_STREQ(command->commandName, "RESTORE DB");
  EXPECT_STREQ(command->descriptor->values[4], "d");
  adm::FreeCmdDesc(command);
}

// ---------------------------------------------------------------------------
// DISPLAY
// ---------------------------------------------------------------------------

struct DisplayCase {
  const char* name;
  const char* text;
  int result;
  const char* runs;       // the command handed to the runner, or ""
  const char* startCall;  // the start that ran first, or ""
  const char* error;      // on standard error, or ""
};

class DisplayModes : public UtilityModes, public testing::WithParamInterface<DisplayCase> {};

TEST_P(DisplayModes, RunTheQueryOfTheVolumesNamed) {
  const DisplayCase& c = GetParam();
  Answer("runCommand", {0});
  int result;
  std::string error;
  {
    // Errors of this mode go to standard error and not to the console, so that is what is
    // captured. Stop returns the text and restores the stream before the checks can print
    // anything.
    Capture err(2, dir_.file("stderr.txt"));
    result = admDisplayVol(c.text);
    error = err.Stop();
  }
  EXPECT_EQ(result, c.result);
  std::vector<std::string> expected;
  if (c.runs[0] != '\0') expected.push_back(c.runs);
  {
    std::lock_guard<std::mutex> guard(gMutex);
    EXPECT_EQ(gCommands, expected);
  }
  if (c.startCall[0] != '\0') {
    // The first call of all tells which start was chosen: "startServer 2 0" for the volume
    // queries, "admInit 1 0" for the backup volumes.
    EXPECT_EQ(Calls()[0], c.startCall);
  }
  if (c.error[0] != '\0') {
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
  if (c.runs[0] != '\0') {
    EXPECT_EQ(CountOf("lvmHalt"), 1);
  }
}

// The word may be shortened and written in either case: "dbv" is enough for the database volumes,
// while "LOG" is too short for the log volumes. Those two become QUERY commands with
// FORMAT=DETAIL; the DBBACKUP form goes to the runner exactly as it was typed.
INSTANTIATE_TEST_SUITE_P(
    Words, DisplayModes,
    testing::Values(
        DisplayCase{"DbVolumes", " DISPLAY dbv", 0, "QUERY DBVOLUME FORMAT=DETAIL", "startServer 2 0", ""},
        DisplayCase{"LogVolumes", " DISPLAY LOGVOLUMES", 0, "QUERY LOGVOLUME FORMAT=DETAIL", "startServer 2 0", ""},
        DisplayCase{"DbBackupVolumes", " DISPLAY DBBACKUP devclass=tape", 0, " DISPLAY DBBACKUP devclass=tape",
                    "admInit 1 0", ""},
        DisplayCase{"TooShortForLogVolumes", " DISPLAY LOG", 1, "", "", "DISPLAY: Invalid parameter specified: LOG"},
        DisplayCase{"Unknown", " DISPLAY stgpools", 1, "", "", "DISPLAY: Invalid parameter specified: stgpools"},
        DisplayCase{"Missing", " DISPLAY", 1, "", "", "DISPLAY: missing parameters."},
        DisplayCase{"TooMany", " DISPLAY DBV more", 1, "", "", "DISPLAY: too many parameters specified."},
        DisplayCase{"BadText", " DISPLAY DBV 'x", 1, "", "", ""}),
    [](const testing::TestParamInfo<DisplayCase>& info) { return std::string(info.param.name); });

TEST_F(UtilityModes, DisplayReturnsTheCommandsResultOrOneWhenTheStartFails) {
  // The runner's -1 is the mode's result. When the start fails the result is 1 and the runner is
  // not called, so its count stays at the one call from before.
  Answer("runCommand", {-1});
  EXPECT_EQ(admDisplayVol(" DISPLAY DBV"), -1);
  Answer("startServer", {-1});
  EXPECT_EQ(admDisplayVol(" DISPLAY DBV"), 1);
  EXPECT_EQ(CountOf("runCommand"), 1);
}

// ---------------------------------------------------------------------------
// RUNFILE
// ---------------------------------------------------------------------------

struct LineCase {
  const char* name;
  std::vector<const char*> lines;
  // The commands complete after the last line, in order. A line that is blank, inside a comment or
  // continued adds nothing by itself.
  std::vector<std::string> commands;
  bool pending;  // a continued command is left over at the end
};

class RunFileLines : public testing::TestWithParam<LineCase> {};

// One reader is fed all lines of a case in turn, since an open comment or a continued command is
// carried in it from line to line. FeedRunFileLine returns true when a command is complete.
TEST_P(RunFileLines, BuildTheCommandsOfTheFile) {
  const LineCase& c = GetParam();
  adm::RunFileReader reader;
  std::vector<std::string> commands;
  std::string command;
  for (const char* line : c.lines)
    if (adm::FeedRunFileLine(&reader, line, &command)) commands.push_back(command);
  EXPECT_EQ(commands, c.commands);
  EXPECT_EQ(reader.continued, c.pending);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunFileLines,
    testing::Values(
        LineCase{"Continuation", {"define stgpool -\n", "mypool disk\n"}, {"define stgpool mypool disk"}, false},
        LineCase{"ContinuationWithoutBlank", {"define stgpool-\r\n", "  mypool disk  \r\n"},
                 {"define stgpoolmypool disk"}, false},
        LineCase{"BlankAndEmptyLinesSkipped", {"\n", "   \t \n", "query status\n"}, {"query status"}, false},
        LineCase{"CommentOnOneLine", {"query /* the status */ status\n"}, {"query  status"}, false},
        LineCase{"CommentOverThreeLines", {"/* first\n", "second line of the comment\n", "last */\n", "halt\n"},
                 {"halt"}, false},
        LineCase{"TextAfterAMultiLineComment", {"q /* open\n", "close */ status\n"}, {"q", "status"}, false},
        LineCase{"SecondCommentStays", {"a /* x */ b /* y */ c\n"}, {"a  b /* y */ c"}, false},
        LineCase{"QuotedBetweenApostrophes", {"define script x '/* not a comment */'\n"},
                 {"define script x '/* not a comment */'"}, false},
        LineCase{"QuotedBetweenDoubleQuotes", {"echo \"/*x*/\"\n"}, {"echo \"/*x*/\""}, false},
        LineCase{"QuoteOnOneSideOnly", {"echo '/*x*/ y'\n"}, {"echo ' y'"}, false},
        LineCase{"CommentedContinuation", {"define stgpool - /* pool */\n", "mypool\n"}, {"define stgpool mypool"},
                 false},
        LineCase{"LastLineContinued", {"query -\n", "status -\n"}, {}, true}),
    [](const testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

TEST_F(UtilityModes, RunFileRunsEachCommandWithImpliedCommit) {
  dir_.write("cmds.txt", "/* set up */\nquery status\ndefine stgpool -\nmypool disk\n\nquery pool\n");
  EXPECT_EQ(admRunFile(dir_.file("cmds.txt").c_str(), 1), 0);
  {
    std::lock_guard<std::mutex> guard(gMutex);
    EXPECT_EQ(gCommands, (std::vector<std::string>{"query status", "define stgpool mypool disk", "query pool"}));
  }
  // The 1 after each command is the implied commit. It does not come from the mode's second
  // argument: the test with the real runner passes 0 there and still sees a commit of 1. Command
  // recording is switched off before the first command.
  EXPECT_EQ(CallsOf({"startServer", "delay", "admSetCommandRecording", "runCommand", "lvmHalt"}),
            (std::vector<std::string>{"startServer 7 1", "delay 3000", "admSetCommandRecording 0",
                                      "runCommand query status|1", "runCommand define stgpool mypool disk|1",
                                      "runCommand query pool|1", "lvmHalt"}));
  EXPECT_EQ(options_->expInterval, 0);
  EXPECT_EQ(options_->migrReclAllowed, 0);

  // A file without any command is not an error; the mode returns 0.
  dir_.write("empty.txt", "");
  EXPECT_EQ(admRunFile(dir_.file("empty.txt").c_str(), 0), 0);
}

TEST_F(UtilityModes, RunFileStopsAtAFailingCommand) {
  dir_.write("cmds.txt", "one\ntwo\nthree\n");
  // "one" succeeds, "two" fails, and "three" must not be run. The message about the failing
  // command is written to standard output, hence the capture.
  Answer("runCommand", {0, -1});
  std::string out;
  int result;
  {
    Capture capture(1, dir_.file("stdout.txt"));
    result = admRunFile(dir_.file("cmds.txt").c_str(), 0);
    out = capture.Stop();
  }
  EXPECT_EQ(result, -1);
  EXPECT_NE(out.find("Command two fails!! See above messages\n"), std::string::npos) << out;
  // The lock is taken after the mode has returned, because the recorders need the same mutex while
  // it runs.
  std::lock_guard<std::mutex> guard(gMutex);
  EXPECT_EQ(gCommands, (std::vector<std::string>{"one", "two"}));
}

TEST_F(UtilityModes, RunFileNeverDropsALastContinuedCommandSilently) {
  // The complete first command runs; the second still waits for more when the file ends. It is not
  // run, but reported with the text gathered so far, whose closing blank stood before the
  // continuation mark, and the mode returns -1.
  dir_.write("cmds.txt", "query status\ndelete volume vol1 -\n");
  EXPECT_EQ(admRunFile(dir_.file("cmds.txt").c_str(), 0), -1);
  EXPECT_NE(Console().find("ends with a continuation line; the command \"delete volume vol1 \" is not complete"),
            std::string::npos)
      << Console();
  std::lock_guard<std::mutex> guard(gMutex);
  EXPECT_EQ(gCommands, (std::vector<std::string>{"query status"}));
}

TEST_F(UtilityModes, RunFileFailuresBeforeTheFirstCommand) {
  // The file is opened before the server is started, so a wrong name costs no start. That failure
  // gives -1, whereas a start that fails afterwards gives 1.
  EXPECT_EQ(admRunFile(dir_.file("missing.txt").c_str(), 0), -1);
  EXPECT_TRUE(zoztest::ConsoleHas(Console(), "Cannot open File " + dir_.file("missing.txt")));
  EXPECT_EQ(CountOf("startServer"), 0);

  dir_.write("cmds.txt", "query status\n");
  Answer("startServer", {-1});
  EXPECT_EQ(admRunFile(dir_.file("cmds.txt").c_str(), 0), 1);
  EXPECT_EQ(CountOf("runCommand"), 0);
}

// RUNFILE through the console's real command runner: each command reaches
// the command processor as the console administrator, with implied commit.
std::mutex gArrivedMutex;
// Filled by the hook below and read by the test, both under gArrivedMutex.
std::vector<std::string> gArrived;

// Stands in for the command processor. The text is taken by its stated length, not up to a
// terminator. It answers RC_OK, so the mode goes on to the next command of the file.
int CommandArrived(admCmdDesc* command, int selector, int impliedCommit, int, int) {
  std::lock_guard<std::mutex> guard(gArrivedMutex);
  gArrived.push_back(std::string(command->commandText, static_cast<size_t>(command->commandLength)) + "|" +
                     command->adminName + "|" + std::to_string(selector) + "|" + std::to_string(impliedCommit));
  return RC_OK;
}

TEST_F(UtilityModes, RunFileCommandsArriveAtTheCommandProcessor) {
  adm::UtilityCalls defaults = adm::DefaultUtilityCalls();
  // One entry of the table gets its real function back while the others stay recorders, so
  // commands take the real path without a real server start. TearDown replaces the whole table
  // afterwards.
  adm::Utility().smExecuteStandAloneCommand = defaults.smExecuteStandAloneCommand;
  AdmCommandHook before = admSetCommandHook(CommandArrived);
  {
    std::lock_guard<std::mutex> guard(gArrivedMutex);
    gArrived.clear();
  }
  dir_.write("cmds.txt", "query status\nquery -\n  session\n");
  EXPECT_EQ(admRunFile(dir_.file("cmds.txt").c_str(), 0), 0);
  // The hook belongs to the process, so the earlier one is put back before the checks, and later
  // tests do not reach this recorder.
  admSetCommandHook(before);
  std::lock_guard<std::mutex> guard(gArrivedMutex);
  EXPECT_EQ(gArrived,
            (std::vector<std::string>{"query status|SERVER_CONSOLE|2|1", "query session|SERVER_CONSOLE|2|1"}));
}

// ---------------------------------------------------------------------------
// Diagnosis and default storage pools
// ---------------------------------------------------------------------------

struct DiagnoseCase {
  int action;
  // The complete log entry expected, arguments included; the part before the blank is also the
  // name under which the result is scripted.
  const char* call;
  int result;
};

class Diagnoses : public UtilityModes, public testing::WithParamInterface<DiagnoseCase> {};

TEST_P(Diagnoses, RunOneActionAfterAUtilityStart) {
  const DiagnoseCase& c = GetParam();
  // The request is handed over to the mode with the call; the test neither frees nor reads it
  // afterwards. It fills all fields for every action, so the logged arguments show which ones the
  // action uses: action 2 takes "2 77 1", action 3 the 9.
  auto* request = static_cast<AdmDiagnoseRequest*>(PK_ALLOC(sizeof(AdmDiagnoseRequest)));
  *request = AdmDiagnoseRequest{c.action, "1.2", 2, 77, 1, 9};
  Answer(std::string(c.call).substr(0, std::string(c.call).find(' ')), {c.result});
  EXPECT_EQ(admDiagnoseDB(request), c.result);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"startServer 3 0", c.call}));
}

INSTANTIATE_TEST_SUITE_P(Actions, Diagnoses,
                         testing::Values(DiagnoseCase{0, "lvmMapLsn 1.2", 0}, DiagnoseCase{1, "dbMapCkpts", 4},
                                         DiagnoseCase{2, "lvmOfflineReadPage 2 77 1", 0},
                                         DiagnoseCase{3, "dbReadActlog 9", 4}));

TEST_F(UtilityModes, DiagnosisRefusesAnUnknownActionAndAFailedStart) {
  // Three ways to get 4: an action past the last one known, a server that does not start, and no
  // request at all. A new request is allocated for the second try, as the first was handed over.
  auto* request = static_cast<AdmDiagnoseRequest*>(PK_ALLOC(sizeof(AdmDiagnoseRequest)));
  *request = AdmDiagnoseRequest{4, nullptr, 0, 0, 0, 0};
  EXPECT_EQ(admDiagnoseDB(request), 4);
  EXPECT_NE(Console().find("Invalid action encountered 4."), std::string::npos);
  Answer("startServer", {-1});
  request = static_cast<AdmDiagnoseRequest*>(PK_ALLOC(sizeof(AdmDiagnoseRequest)));
  *request = AdmDiagnoseRequest{1, nullptr, 0, 0, 0, 0};
  EXPECT_EQ(admDiagnoseDB(request), 4);
  EXPECT_NE(Console().find("Failure initializing server for diagnostics."), std::string::npos);
  EXPECT_EQ(CountOf("dbMapCkpts"), 0);
  EXPECT_EQ(admDiagnoseDB(nullptr), 4);
}

TEST_F(UtilityModes, DefaultPoolsAreDefinedInOneTransaction) {
  EXPECT_EQ(CreateDefaultStgPools(), 0);
  // Both pools are defined within one begin and end, each with the console's administrator name
  // and the device class DISK.
  EXPECT_EQ(CallsOf({"tmBeginNamed", "ssDefinePool", "tmEnd"}),
            (std::vector<std::string>{"tmBeginNamed", "ssDefinePool BACKUPPOOL|SERVER_CONSOLE|DISK",
                                      "ssDefinePool ARCHIVEPOOL|SERVER_CONSOLE|DISK", "tmEnd"}));
  std::string said = Console();
  EXPECT_NE(said.find("BQX2200I Storage pool BACKUPPOOL defined (device class DISK)."), std::string::npos);
  EXPECT_NE(said.find("BQX2200I Storage pool ARCHIVEPOOL defined"), std::string::npos);

  EXPECT_EQ(CreateDefaultSpaceMgPool(), 0);
  EXPECT_NE(Console().find("BQX2200I Storage pool SPACEMGPOOL defined"), std::string::npos);
}

TEST_F(UtilityModes, DefaultPoolsThatExistStayAndOtherFailuresAbort) {
  // The 320 for the first pool means that it exists already. It is passed over without a message
  // and the second is still defined, so one pool is announced.
  Answer("ssDefinePool", {320, 0});
  EXPECT_EQ(CreateDefaultStgPools(), 0);
  EXPECT_EQ(Occurrences(Console(), "BQX2200I"), 1);
  EXPECT_NE(Console().find("ARCHIVEPOOL defined"), std::string::npos);

  // The first definition succeeds and the second fails with 9, so the transaction is aborted. The
  // count of BQX2200I stays at the 1 from before: the first pool is not announced, because its
  // definition was undone as well.
  Answer("ssDefinePool", {0, 9});
  EXPECT_EQ(CreateDefaultStgPools(), -1);
  EXPECT_NE(Console().find("Error 9 defining default storage pool ARCHIVEPOOL"), std::string::npos);
  EXPECT_EQ(CountOf("tmAbort"), 1);
  EXPECT_EQ(Occurrences(Console(), "BQX2200I"), 1);
}

// ---------------------------------------------------------------------------
// The program
// ---------------------------------------------------------------------------

TEST(UtilityModeProgram, RunFileOfAFileThatCannotBeOpenedEndsWithMinusOne) {
  zoztest::TempDir dir;
  zoztest::ProcOptions options;
  options.dir = dir.path();
  // The program is a process of its own, so it has to be told through its environment where its
  // files are; the recorders do not reach it.
  options.setEnv["ZOZUZAR_DIR"] = ZOZ_BINARY_DIR;
  zoztest::ProcResult r = zoztest::RunProgram({"runfile", dir.file("none.txt")}, options);
  // The mode's -1 becomes 255, as a process passes on just the low eight bits of its exit status.
  EXPECT_EQ(r.status, 255) << r.out << r.err;
  EXPECT_NE(Flat(r.out + r.err).find("Cannot open File " + dir.file("none.txt")), std::string::npos) << r.out << r.err;
  // No lock file may be left in the directory of a run that could not even open its command file.
  EXPECT_FALSE(dir.exists("zozuzar.lock"));
}

}  // namespace
