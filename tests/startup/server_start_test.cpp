// The server start-up: the steps that each of the nine start types runs, in
// order and with their arguments (through the start-up's table of calls, with
// recorders in place of the components); what each failing step does to the
// start-up; the synchronisation of TXNGROUPMAX; the server monitor on a fast
// clock; the date check against an in-memory "Administrative.Attributes";
// and the program itself, without a database server and with the scripted
// database-server peer, stopped by SIGTERM.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "startup/adm_init_int.h"
#include "contract/admstart.h"
#include "kernel/date.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "startup/server_start_int.h"
#include "kernel/tm.h"
#include "kernel/tm_int.h"
#include "contract/sm.h"
#include "contract/verb.h"
#include "table/tb.h"
#include "tests/kernel/thread_test_util.h"
#include "tests/startup/startup_console_fixture.h"
#include "tests/support/own_identity.h"
#include "tests/support/process.h"
#include "tests/support/server_role.h"
#include "tests/support/verb_client.h"
#include "tests/support/kernel_services.h"

// Drives the start-up through tables of function pointers: a test fills them with functions that
// log a line and hand back a chosen result, then compares the log, the console text and the return
// code. ServerStart installs the recorders and known option values, and DateCheck builds on it
// with an in-memory table and counted transactions. These tables are process-wide, so TearDown
// puts the usual entries back before another test runs. The last group starts the whole program in
// a child process, where exit status, output, lock file and network behaviour are what can be
// observed.
int kvoservMain(int argc, char** argv);
[[noreturn]] void kvoservExit(int code);

namespace {

using zoztest::Bytes;

using zoztest::Flat;
using zoztest::Occurrences;

// ---------------------------------------------------------------------------
// Recorders of the start-up's calls
// ---------------------------------------------------------------------------

std::mutex gCallsMutex;
// One line per call, the name followed by its arguments, in the order the calls came in. Guarded
// by gCallsMutex, as is gResults.
std::vector<std::string> gCalls;
// The key is the bare name without arguments, so a result set for imInit answers both of its calls
// in a start that makes two.
std::map<std::string, int> gResults;  // call name -> result (0 when absent)

// Logs the whole line, then looks up the text before the first blank: "tmInit 57 1" is logged as
// it stands but finds its result under "tmInit". A line without a blank is its own name, because
// substr takes the whole string when find returns npos.
int Record(const std::string& call) {
  std::lock_guard<std::mutex> guard(gCallsMutex);
  gCalls.push_back(call);
  std::string name = call.substr(0, call.find(' '));
  auto it = gResults.find(name);
  return it != gResults.end() ? it->second : 0;
}

// Returns a copy taken under the lock, so a caller can compare it without holding gCallsMutex.
std::vector<std::string> Calls() {
  std::lock_guard<std::mutex> guard(gCallsMutex);
  return gCalls;
}

// Puts a blank before each number, so the result can be appended straight to a call's name: {57,
// 1} gives " 57 1".
std::string Join(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += " " + std::to_string(v);
  return out;
}

// The argument order in these lines is the order that ExpectedCalls writes out, so a change to a
// recorder's text needs the same change there.
adm::StartSteps RecordingSteps() {
  adm::StartSteps s{};
  s.resInit = [] { return Record("resInit"); };
  s.procInit = [] { return Record("procInit"); };
  s.tmInit = [](int a, int b) { return Record("tmInit" + Join({a, b})); };
  s.dbInit = [](int a, int b, int c, int d, int e, int f, int g, int h, int i) {
    return Record("dbInit" + Join({a, b, c, d, e, f, g, h, i}));
  };
  s.smInit = [](int a, int b, int c) { return Record("smInit" + Join({a, b, c})); };
  s.psCommInit = [] { return Record("psCommInit"); };
  s.psCommInitOutbound = [] { return Record("psCommInitOutbound"); };
  // The date is logged as year, month and day after the mode, which makes four numbers in the
  // line.
  s.admInitPart1 = [](int mode, PackedDate date) {
    return Record("admInitPart1" + Join({mode, date.year, date.mon, date.day}));
  };
  s.pvrInitPart1 = [](int a) { return Record("pvrInitPart1" + Join({a})); };
  s.naInit = [](int a) { return Record("naInit" + Join({a})); };
  // The caller's text may hold blanks, as in "Storage Service", so a bar marks where it ends. The
  // result lookup still works, since it cuts at the first blank. The int32_t output is left
  // unwritten.
  s.ssProcessDevconfig = [](const char* caller, const char* deviceClass, int32_t*) {
    return Record(std::string("ssProcessDevconfig ") + caller + "|" + deviceClass);
  };
  // This step returns nothing, so Record's answer is dropped and an entry in gResults has no
  // effect on it.
  s.smAdjustTime = [] { Record("smAdjustTime"); };
  s.smCancelOldSess = [] { return Record("smCancelOldSess"); };
  s.admInitPart2 = [] { return Record("admInitPart2"); };
  s.pvrInitPart2 = [](int a) { return Record("pvrInitPart2" + Join({a})); };
  s.syncOptions = [] { return Record("syncOptions"); };
  s.ssInit = [](int a) { return Record("ssInit" + Join({a})); };
  s.bfInit = [] { return Record("bfInit"); };
  s.pmInit = [](int a) { return Record("pmInit" + Join({a})); };
  s.imInit = [](int a, int b, int c, int d, int e, int f) { return Record("imInit" + Join({a, b, c, d, e, f})); };
  s.ccInit = [] { return Record("ccInit"); };
  s.beginMonitor = [] { return Record("beginMonitor"); };
  s.smReleaseDomain = [](int32_t a, int b) { Record("smReleaseDomain" + Join({a, b})); };
  s.smSetServerReady = [] { Record("smSetServerReady"); };
  // Returns at once instead of blocking, so a start type that waits for shutdown runs through to
  // its end inside the test.
  s.waitShutdown = [] { return Record("waitShutdown"); };
  s.resCheckStatus = [] { return Record("resCheckStatus"); };
  return s;
}

// ---------------------------------------------------------------------------
// Fixture: the kernel, the output service on the program's repository with
// its console in a file, a server options record of the test's own, and the
// recorders in the start-up's table.
// ---------------------------------------------------------------------------

class ServerStart : public starttest::ConsoleOptionsFixture {
 protected:
  void SetUp() override {
    ConsoleOptionsFixture::SetUp();
    // A failed ASSERT in the base SetUp leaves that function only, so without this check the lines
    // below would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    // These values come back as arguments in the log: 77 in the pmInit line, and 24, 1 and 1440 in
    // the imInit lines. ExpectedCalls has them written out, so both places must change together.
    options_->pmCacheLimit = 77;
    options_->expInterval = 24;
    options_->expQuiet = 1;
    options_->restoreInterval = 1440;
    options_->txnGroupMax = 256;
    InstallOptions();

    {
      std::lock_guard<std::mutex> guard(gCallsMutex);
      gCalls.clear();
      gResults.clear();
    }
    // Steps() gives a reference to the table in use, so this assignment replaces all of its
    // entries. Tests that want a real function put it back afterwards, one member at a time.
    adm::Steps() = RecordingSteps();
    // The running and date flags outlive a start, so they are cleared lest an earlier test's start
    // show through.
    adm::ResetFlagsForTest();
  }

  void TearDown() override {
    adm::Steps() = adm::DefaultStartSteps();
    // Tests install a vector that is a local variable of theirs, so it must not stay installed
    // after the test has ended.
    smSetDbStartupVector(nullptr);
    ConsoleOptionsFixture::TearDown();
    // Returns the clock to normal speed after the monitor test, which runs it 1200 times faster.
    pkSetClockForTest(1, 0);
  }

  // The result stays in force for later starts in the same test until it is overwritten or
  // gResults is cleared.
  void Fail(const std::string& call, int result) {
    std::lock_guard<std::mutex> guard(gCallsMutex);
    gResults[call] = result;
  }
};

// ---------------------------------------------------------------------------
// The steps of each start type
// ---------------------------------------------------------------------------

// What a start type runs, by the rows of the start-up's table.
struct TypeRow {
  int type;
  bool console;    // smInit's console-session flag
  // Also true for the two utility starts, but ExpectedCalls then chooses psCommInitOutbound in
  // place of psCommInit.
  bool comm;       // communication methods
  bool middle;     // administration part 1 to policy
  bool inventory0;
  bool inventory1;
  bool ready;      // enterprise configuration and the ready messages
  bool monitor;
  // Also decides whether the shutdown message is expected and whether admServerIsRunning gives 1
  // after the start has returned.
  bool wait;
};

// Some rows differ in one flag or none: NormalStart and NoConsoleStart differ in console alone,
// and so do NoInventoryExpireStart and NoConsoleNoExpireStart. BackgroundStart and RunfileStart
// have the same flags. UtilityStart and LoadStart do too, and are told apart by the last argument
// of dbInit.
const TypeRow kTypes[] = {
    {NormalStart, true, true, true, false, true, true, true, true},
    {BackgroundStart, false, false, true, true, true, true, false, false},
    {LVMOnlyStart, true, true, true, false, true, true, false, true},
    {UtilityStart, true, true, false, true, false, false, false, false},
    {LoadStart, true, true, false, true, false, false, false, false},
    {NoInventoryExpireStart, true, true, true, true, true, true, false, true},
    {NoConsoleStart, false, true, true, false, true, true, true, true},
    {RunfileStart, false, false, true, true, true, true, false, false},
    {NoConsoleNoExpireStart, false, true, true, true, true, true, false, true},
};

// Turns a row into the full log of a successful start. LoadStart with upgrade 0 gives seven lines:
// resInit, procInit, "tmInit 57 0", dbInit with nine zeros, "smInit 25 1 0", psCommInitOutbound
// and "imInit 25 0 24 1 1440 0". The upgrade value appears as the seventh argument of dbInit.
std::vector<std::string> ExpectedCalls(const TypeRow& row, int upgrade) {
  bool utility = row.type == UtilityStart || row.type == LoadStart;
  std::vector<std::string> calls = {
      "resInit",
      "procInit",
      "tmInit 57 " + std::to_string(utility ? 0 : 1),
      "dbInit 0 0 0 0 0 0 " + std::to_string(upgrade) + " 0 " + std::to_string(row.type == UtilityStart ? 1 : 0),
      "smInit 25 " + std::to_string(row.console ? 1 : 0) + " 0",
  };
  // The utility starts open no port: only the outbound part of the methods.
  if (utility) calls.push_back("psCommInitOutbound");
  else if (row.comm) calls.push_back("psCommInit");
  if (row.middle) {
    for (const char* c : {"admInitPart1 0 0 0 0", "pvrInitPart1 1", "naInit 0", "ssProcessDevconfig Storage Service|",
                          "smAdjustTime", "smCancelOldSess", "admInitPart2", "pvrInitPart2 1", "syncOptions",
                          "ssInit 0", "bfInit", "pmInit 77"})
      calls.push_back(c);
  }
  // The second argument tells the two inventory calls apart. A row with both flags set expects the
  // call with 0 before the one with 1.
  if (row.inventory0) calls.push_back("imInit 25 0 24 1 1440 0");
  if (row.inventory1) calls.push_back("imInit 25 1 24 1 1440 0");
  if (row.ready) calls.push_back("ccInit");
  if (row.monitor) calls.push_back("beginMonitor");
  // The ready flag is tested a second time because beginMonitor falls between ccInit and the
  // release of the domain.
  if (row.ready) {
    calls.push_back("smReleaseDomain 0 1");
    calls.push_back("smSetServerReady");
  }
  if (row.wait) calls.push_back("waitShutdown");
  return calls;
}

// Nine types with two upgrade values make 18 starts. Whole lists are compared, so an added step, a
// missing one, a changed order or a changed argument each fails the test.
TEST_F(ServerStart, EachStartTypeRunsItsStepsInOrder) {
  for (const TypeRow& row : kTypes) {
    for (int upgrade : {0, 1}) {
      SCOPED_TRACE("type " + std::to_string(row.type) + " upgrade " + std::to_string(upgrade));
      {
        std::lock_guard<std::mutex> guard(gCallsMutex);
        gCalls.clear();
      }
      // The console text grows over the whole test, so its length before the start is used to cut
      // out what this start has said.
      std::string before = Console();
      EXPECT_EQ(admStartServer(row.type, upgrade), 0);
      EXPECT_EQ(Calls(), ExpectedCalls(row, upgrade));
      std::string said = Console().substr(before.size());
      EXPECT_EQ(Occurrences(said, "BQX0993I"), row.ready ? 1 : 0);
      EXPECT_EQ(Occurrences(said, "BQX0916I"), row.ready ? 1 : 0);
      if (row.ready) {
        EXPECT_LT(said.find("BQX0993I"), said.find("BQX0916I"));
      }
      EXPECT_EQ(Occurrences(said, "BQX0991I Storage agent shutdown complete."), row.wait ? 1 : 0) << said;
      EXPECT_EQ(admServerIsRunning(), row.wait ? 1 : 0);
      // A waiting type leaves admServerIsRunning at 1 after the return, which would spoil the
      // check for the next type that expects 0.
      adm::ResetFlagsForTest();
    }
  }
}

// The clock is read before and after the start, and the stored time must lie between the two
// readings less two minutes. No fixed tolerance is needed, however long the start takes. A start
// at 10:05:00 stores 10:03:00.
TEST_F(ServerStart, TheStartTimeIsTwoMinutesBeforeTheStart) {
  PackedDate before, after;
  LocalDate(&before);
  ASSERT_EQ(admStartServer(RunfileStart, 0), 0);
  LocalDate(&after);
  PackedDate start = DateFromBytes(options_->startTime);
  EXPECT_GE(CmpDate(start, DecrMins(before, 2)), 0);
  EXPECT_LE(CmpDate(start, DecrMins(after, 2)), 0);
}

TEST_F(ServerStart, TheWelcomeNamesTheProduct) {
  ASSERT_EQ(admStartServer(BackgroundStart, 0), 0);
  char fullName[PROD_INFO_SIZE], maker[PROD_INFO_SIZE];
  ASSERT_EQ(prodGetInfo(fullName, 4), 0);
  ASSERT_EQ(prodGetInfo(maker, 2), 0);
  // The expected text is built from prodGetInfo's own answers, so a change to the product strings
  // needs no change here.
  EXPECT_NE(Console().find(Flat(std::string(fullName) + " from " + maker)), std::string::npos) << Console();
}

// What a failing step does to the start-up of type 0.
struct FailureCase {
  const char* call;
  int result;
  int expected;              // admStartServer's result
  const char* lastCall;      // the last step that ran
  const char* said;          // a text on the console, or null
};

// Most failures become -1 whatever the step returned, such as 2 from naInit or 5 from
// pvrInitPart1, while 270 from ssProcessDevconfig comes back unchanged. Failures of resInit,
// syncOptions and beginMonitor do not stop the start: it still reaches waitShutdown and gives 0.
TEST_F(ServerStart, AFailingStepEndsTheStartUpWithItsResult) {
  const std::vector<FailureCase> cases = {
      {"resInit", -1, 0, "waitShutdown", nullptr},
      {"procInit", -1, -1, "procInit", nullptr},
      {"tmInit", -1, -1, "tmInit", nullptr},
      {"dbInit", 6, -1, "dbInit", "BQX0995E"},
      {"dbInit", 7, -1, "dbInit", "BQX0983E"},
      {"dbInit", 66, -1, "dbInit", "BQX0996E"},
      {"dbInit", 3, -1, "dbInit", nullptr},
      {"smInit", -1, -1, "smInit", nullptr},
      {"psCommInit", 1, -1, "psCommInit", nullptr},
      {"admInitPart1", -1, -1, "admInitPart1", nullptr},
      {"pvrInitPart1", 5, -1, "pvrInitPart1", "PvrInitPart1 failed."},
      {"naInit", 2, -1, "naInit", nullptr},
      {"ssProcessDevconfig", 270, 270, "ssProcessDevconfig", nullptr},
      {"smCancelOldSess", 8, -1, "smCancelOldSess", "BQX3602E"},
      {"admInitPart2", -1, -1, "admInitPart2", nullptr},
      {"pvrInitPart2", 4, -1, "pvrInitPart2", nullptr},
      {"syncOptions", -1, 0, "waitShutdown", "Unable to synconize options with the VEK server."},
      {"ssInit", 1, -1, "ssInit", nullptr},
      {"bfInit", 1, -1, "bfInit", nullptr},
      {"pmInit", 1, -1, "pmInit", nullptr},
      {"imInit", 20, -1, "imInit", nullptr},
      {"ccInit", 1, -1, "ccInit", nullptr},
      {"beginMonitor", -1, 0, "waitShutdown", nullptr},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " " + std::to_string(c.result));
    {
      std::lock_guard<std::mutex> guard(gCallsMutex);
      gCalls.clear();
      // Without this the fault of the case before would still be set and could end the start ahead
      // of the step under test.
      gResults.clear();
      gResults[c.call] = c.result;
    }
    std::string before = Console();
    EXPECT_EQ(admStartServer(NormalStart, 0), c.expected);
    std::vector<std::string> calls = Calls();
    // Must be an ASSERT, because back() on an empty vector below is undefined.
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().substr(0, calls.back().find(' ')), c.lastCall);
    std::string said = Console().substr(before.size());
    if (c.said != nullptr) {
      EXPECT_NE(said.find(c.said), std::string::npos) << said;
    }
    // The ready message must appear exactly when the start gives 0, so a start that fails late, as
    // in ccInit, must not have announced itself.
    EXPECT_EQ(said.find("BQX0993I") != std::string::npos, c.expected == 0);
  }
}

// For these types 0 and 20 come back as they are and other answers tried become -1. NormalStart
// differs: the failure table above expects its 20 from imInit to become -1.
TEST_F(ServerStart, UtilityStartsPassTheInventorysAnswerOn) {
  struct Case {
    int inventory;
    int expected;
  };
  for (int type : {UtilityStart, LoadStart}) {
    for (const Case& c : {Case{0, 0}, Case{20, 20}, Case{5, -1}, Case{-1, -1}}) {
      SCOPED_TRACE("type " + std::to_string(type) + " inventory " + std::to_string(c.inventory));
      Fail("imInit", c.inventory);
      EXPECT_EQ(admStartServer(type, 0), c.expected);
    }
  }
}

TEST_F(ServerStart, AStartTypeOutsideTheNineStopsTheServer) {
  // The threadsafe style runs the test program afresh for the dying statement instead of going on
  // from a bare fork, which is unreliable once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The text is matched against what the dying child wrote to stderr, so the name of the failure
  // must be printed there before the process ends.
  EXPECT_DEATH(admStartServer(9, 0), "BADSTARTMODE");
  EXPECT_DEATH(admStartServer(-1, 0), "BADSTARTMODE");
}

// ---------------------------------------------------------------------------
// TXNGROUPMAX from the database server
// ---------------------------------------------------------------------------

struct OptionAnswer {
  int rc;
  int32_t value;
};
// Kept in a global because AnswerOption is installed as a plain function and has no parameter
// through which a test could hand it the answer.
OptionAnswer gOptionAnswer{0, 0};
std::string gOptionAsked;

// Notes the name before it looks at rc, so a failing case still shows which option was asked for.
// On failure the value is left unwritten and rc is returned.
int AnswerOption(const char* name, OptionValue* value) {
  gOptionAsked = name;
  if (gOptionAnswer.rc != 0) return gOptionAnswer.rc;
  value->kind = OPT_KIND_INTEGER;
  value->value = gOptionAnswer.value;
  value->highValue = 0;
  value->text = nullptr;
  return 0;
}

// An answer of 77 or 4 is taken over. A failed query, or a value the option refuses such as 9999,
// gives -1 and must leave the local 256 in place. The console text carries the code of the call
// that failed: the query's own rc, or 801 from setting the option.
TEST_F(ServerStart, TheDatabaseServersTxnGroupMaxReplacesTheLocalValue) {
  struct Case {
    const char* name;
    bool vector;
    OptionAnswer answer;
    int expected;
    int32_t localAfter;
    const char* said;
  };
  const std::vector<Case> cases = {
      {"taken", true, {0, 77}, 0, 77, nullptr},
      {"the lowest allowed", true, {0, 4}, 0, 4, nullptr},
      {"query fails", true, {8, 0}, -1, 256, "Unable to obtain the server's TXNGROUPMAX value; rc=8."},
      {"no such option on the server", true, {802, 0}, -1, 256,
       "Unable to obtain the server's TXNGROUPMAX value; rc=802."},
      {"out of range", true, {0, 9999}, -1, 256, "Unable to set the local verion of the option TXNGROUPMAX; rc=801."},
      {"no database server", false, {0, 0}, -1, 256, "Unable to obtain the server's TXNGROUPMAX value; rc=8."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An accepted answer changes the option, so it is set back here. Otherwise the first failing
    // case would find the 4 of the case before it and not 256.
    options_->txnGroupMax = 256;
    gOptionAnswer = c.answer;
    gOptionAsked.clear();
    SmDbStartupVector v{};
    v.queryServerOption = AnswerOption;
    smSetDbStartupVector(c.vector ? &v : nullptr);
    std::string before = Console();
    EXPECT_EQ(adm::SyncOptionsWithDBServer(), c.expected);
    EXPECT_EQ(options_->txnGroupMax, c.localAfter);
    // Without a vector AnswerOption is not reached and no name is noted. The rc=8 expected in that
    // case comes from the client itself.
    if (c.vector) {
      EXPECT_EQ(gOptionAsked, "TXNGROUPMAX");
    }
    std::string said = Console().substr(before.size());
    if (c.said != nullptr) {
      EXPECT_NE(said.find(c.said), std::string::npos) << said;
    }
  }
}

TEST_F(ServerStart, AFailedOptionSynchronisationStillCompletesTheStartUp) {
  // Puts the real synchronisation in place of its recorder, so the start reaches AnswerOption
  // through the vector installed below.
  adm::Steps().syncOptions = adm::SyncOptionsWithDBServer;
  SmDbStartupVector v{};
  v.queryServerOption = AnswerOption;
  smSetDbStartupVector(&v);

  gOptionAnswer = {0, 64};
  EXPECT_EQ(admStartServer(NormalStart, 0), 0);
  EXPECT_EQ(options_->txnGroupMax, 64);

  gOptionAnswer = {8, 0};
  // The first start left 64 here. Setting 256 again lets the check below show that a failed query
  // changes nothing.
  options_->txnGroupMax = 256;
  EXPECT_EQ(admStartServer(NormalStart, 0), 0);
  EXPECT_EQ(options_->txnGroupMax, 256);
  EXPECT_NE(Console().find("Unable to synconize options with the VEK server."), std::string::npos);
}

// The two real functions put no line in the log, so it ends with the step before them. A later
// admInitPart2 line would show that the start went on after the failed cancel.
TEST_F(ServerStart, WithoutADatabaseServerTheOldSessionCancelFails) {
  // The database-server client's real answers without a database server.
  adm::Steps().smCancelOldSess = smCancelOldSess;
  adm::Steps().smAdjustTime = smAdjustTime;
  smSetDbStartupVector(nullptr);
  EXPECT_EQ(admStartServer(NormalStart, 0), -1);
  std::vector<std::string> calls = Calls();
  EXPECT_EQ(calls.back(), "ssProcessDevconfig Storage Service|");
  // The time alignment and the cancel each report the broken exchange.
  EXPECT_EQ(Occurrences(Console(), "BQX3602E"), 2);
}

// ---------------------------------------------------------------------------
// The server monitor
// ---------------------------------------------------------------------------

std::mutex gMonitorMutex;
// What was called, with the program's own clock in milliseconds. Guarded by gMonitorMutex, since
// the monitor thread writes it.
std::vector<std::pair<std::string, int64_t>> gMonitorCalls;

void MonitorRecord(const char* what) {
  std::lock_guard<std::mutex> guard(gMonitorMutex);
  gMonitorCalls.emplace_back(what, pkMonotonicMs());
}

// Starts the monitor thread directly, without admStartServer, and checks both the alternation of
// its two calls and the spacing of its rounds.
TEST_F(ServerStart, TheMonitorAlignsTheTimeAndChecksWaitersEveryMinute) {
  {
    std::lock_guard<std::mutex> guard(gMonitorMutex);
    gMonitorCalls.clear();
  }
  adm::Steps().smAdjustTime = [] { MonitorRecord("adjust"); };
  adm::Steps().resCheckStatus = [] {
    MonitorRecord("check");
    return 0;
  };
  // The stop request is process-wide, so it is withdrawn before the thread starts and again after
  // the join. A request left set would carry over to the next monitor.
  adm::StopMonitorForTest(false);
  // A minute of the program's clock lasts 50 ms.
  pkSetClockForTest(1200, 0);
  // Read after the clock was sped up, so this time and those in gMonitorCalls are on the same
  // scale.
  int64_t started = pkMonotonicMs();
  // The round counter is not reset here, so the wait below is for three rounds beyond its present
  // value.
  int rounds = adm::MonitorRoundsForTest();
  int number = 0;
  ASSERT_EQ(pkBeginNamedThread(adm::AdmServerMonitorThread, nullptr, nullptr, &number, "AdmServerMonitorThread"), 0);
  // The limit is multiplied by the clock's factor: 20000 * 1200 = 24,000,000 ms on the program's
  // clock pass in 20 seconds of real time.
  EXPECT_TRUE(zoztest::PollUntil([&] { return adm::MonitorRoundsForTest() >= rounds + 3; }, 20000 * 1200));
  adm::StopMonitorForTest(true);
  // The thread must be gone before the test ends, because it calls through the step table that
  // TearDown replaces.
  pkJoinThread(number);
  adm::StopMonitorForTest(false);

  std::lock_guard<std::mutex> guard(gMonitorMutex);
  // Three rounds of two calls make six entries. There may be more, since another round can run
  // before the stop is seen. The ASSERT also guards the read of entry 0 below.
  ASSERT_GE(gMonitorCalls.size(), 6u);
  for (size_t i = 0; i < gMonitorCalls.size(); ++i)
    EXPECT_EQ(gMonitorCalls[i].first, i % 2 == 0 ? "adjust" : "check") << i;
  // The first round after a minute, each next one a minute later.
  EXPECT_GE(gMonitorCalls[0].second - started, 60000);
  // Steps by two to compare one "adjust" with the one before it, entry 2 with entry 0 and so on.
  // The times of the "check" calls are not compared.
  for (size_t i = 2; i < gMonitorCalls.size(); i += 2)
    EXPECT_GE(gMonitorCalls[i].second - gMonitorCalls[i - 2].second, 60000);
}

// ---------------------------------------------------------------------------
// The date check
// ---------------------------------------------------------------------------

// "Administrative.Attributes" in memory: the rows by key, and faults.
struct AttributesTable {
  // The concurrent test calls the table functions from two threads, so they take this lock. It
  // covers a single call only and leaves a gap between a delete and the following insert.
  std::mutex mutex;
  std::map<std::string, std::vector<std::string>> rows;  // key -> 24 columns (empty: null)
  // While non-zero, TableOpen returns this value instead of opening. The two fields below do the
  // same for delete and insert.
  int openFail = 0;
  int deleteFail = 0;
  int insertFail = 0;
  // Counts attempts, failed ones included, so 0 proves that the table was not approached at all.
  int opens = 0;
};
// The table functions are installed as plain functions and find their data through this pointer.
// It is set while a DateCheck test runs and null otherwise.
AttributesTable* gTable = nullptr;
// A made-up address that must not be dereferenced. The functions below ignore the handle and work
// on gTable.
TableHandle* const kHandle = reinterpret_cast<TableHandle*>(0x5A5A);

// For a string column, value is the length in bytes. The copy uses it instead of looking for a
// terminator, since a stored date is raw bytes and may contain zeros. A null or non-string column
// gives an empty string.
std::string Column(const ColumnVector& c) {
  if (c.type != TB_COL_STRING || c.pointer == nullptr) return "";
  return std::string(static_cast<const char*>(c.pointer), c.value);
}

int TableOpen(tmTxnDesc*, const char* name, TableHandle** handle) {
  std::lock_guard<std::mutex> guard(gTable->mutex);
  gTable->opens += 1;
  if (gTable->openFail != 0) return gTable->openFail;
  if (std::string(name) != "Administrative.Attributes") return TB_NOT_FOUND;
  *handle = kHandle;
  return TB_OK;
}

// erase gives 1 or 0, so deleting a missing key answers TB_NOT_FOUND. The date check has to accept
// that answer, because its first run meets an empty table.
int TableDelete(TableHandle*, ColumnVector* row, void*, int) {
  std::lock_guard<std::mutex> guard(gTable->mutex);
  if (gTable->deleteFail != 0) return gTable->deleteFail;
  return gTable->rows.erase(Column(row[0])) == 1 ? TB_OK : TB_NOT_FOUND;
}

int TableInsert(TableHandle*, ColumnVector* row) {
  std::lock_guard<std::mutex> guard(gTable->mutex);
  if (gTable->insertFail != 0) return gTable->insertFail;
  std::string key = Column(row[0]);
  // Refusing a second row with the same key is what forces the caller to delete first, and what
  // exposes two checks that interleave.
  if (gTable->rows.count(key) != 0) return TB_DUPLICATE;
  std::vector<std::string> columns(24);
  // The texts are copied because the pointers in the row belong to the caller. The row must have
  // at least 24 entries.
  for (int i = 0; i < 24; ++i) columns[i] = Column(row[i]);
  gTable->rows[key] = columns;
  return TB_OK;
}

std::atomic<int> gBegins{0};
std::atomic<int> gCommits{0};
std::atomic<int> gAborts{0};
std::atomic<int> gBeginRc{0};

// Counts the attempt and fills in the index even when gBeginRc makes it fail. The second word is
// taken from the running count, so successive transactions get different numbers.
int TmBegin(tmidx* index) {
  gBegins.fetch_add(1);
  index->word0 = 1;
  index->word1 = static_cast<uint32_t>(gBegins.load());
  return gBeginRc.load();
}
// A non-zero abort counts as an abort, zero as a commit. The two counters let a test tell how a
// transaction ended.
int TmEnd(uint32_t, uint32_t, int abort) {
  (abort ? gAborts : gCommits).fetch_add(1);
  return 0;
}

// Runs the real date check and transaction manager over an in-memory table. The start-up recorders
// of the base stay installed, but the tests here call admCheckServerDate directly.
class DateCheck : public ServerStart {
 protected:
  void SetUp() override {
    ServerStart::SetUp();
    // Drops the record an earlier test may have left, so that admInitPart1 builds a new one. That
    // call is the real function, not the recorder in the step table.
    adm::DropVarsForTest();
    ASSERT_EQ(admInitPart1(0, DATE_NONE), 0);
    vars_ = admGetVars();
    ASSERT_NE(vars_, nullptr);
    gTable = &table_;
    TbBackendVector tb{};
    tb.open = TableOpen;
    tb.remove = TableDelete;
    tb.insert = TableInsert;
    // The vector that was installed before is kept, so TearDown can put it back. The transaction
    // client below is handled the same way.
    savedTb_ = tbSetBackendVector(&tb);
    SmTmClientVector tm{};
    tm.tmBegin = TmBegin;
    tm.tmEnd = TmEnd;
    savedTm_ = smSetTmClientVector(&tm);
    gBegins = 0;
    gCommits = 0;
    gAborts = 0;
    gBeginRc = 0;
    ASSERT_EQ(tmInit(10, 1), 0);
  }
  // The transaction manager ends first, while TmBegin and TmEnd are still installed. gTable is
  // cleared after the table functions have been taken out, so none of them can meet the null
  // pointer.
  void TearDown() override {
    txnmgr::TmTerm();
    tbSetBackendVector(&savedTb_);
    smSetTmClientVector(&savedTm_);
    gTable = nullptr;
    adm::DropVarsForTest();
    ServerStart::TearDown();
  }
  PackedDate Now() {
    PackedDate now;
    LocalDate(&now);
    return now;
  }
  std::string StoredDate() {
    std::lock_guard<std::mutex> guard(table_.mutex);
    auto it = table_.rows.find("DATE_CHECK");
    return it != table_.rows.end() ? it->second[3] : "<none>";
  }
  // Gives the six-byte form in which the date is stored. The length is passed explicitly because a
  // byte may be zero.
  static std::string Bytes6(PackedDate d) {
    unsigned char b[6];
    DateToBytes(d, b);
    return std::string(reinterpret_cast<char*>(b), 6);
  }

  AttributesTable table_;
  // Belongs to the administration code and is given up through DropVarsForTest, so it must not be
  // deleted here.
  admVars* vars_ = nullptr;
  TbBackendVector savedTb_{};
  SmTmClientVector savedTm_{};
};

// The clock is not moved. The record's dates are shifted the other way: a last check 30 minutes in
// the future looks like a clock set back by 30 minutes, and one 31 days in the past looks like a
// jump ahead. Without a last check the install date decides, and with neither the date is
// accepted.
TEST_F(DateCheck, TheClockIsJudgedAgainstTheLastCheckAndTheInstallDate) {
  struct Case {
    const char* name;
    // A function and not a fixed date, so that the shift is applied to the time at which the case
    // runs.
    std::function<PackedDate(PackedDate)> lastCheck;  // from now
    std::function<PackedDate(PackedDate)> install;
    bool valid;
  };
  auto none = [](PackedDate) { return DATE_NONE; };
  const std::vector<Case> cases = {
      {"set back by 30 minutes", [](PackedDate n) { return IncrMins(n, 30); }, none, true},
      {"set back by 2 hours", [](PackedDate n) { return IncrHours(n, 2); }, none, false},
      {"29 days ahead", [](PackedDate n) { return DecrDate(n, 29); }, none, true},
      {"31 days ahead", [](PackedDate n) { return DecrDate(n, 31); }, none, false},
      {"last check cannot be compared", [](PackedDate) { return DATE_LATEST; }, none, false},
      {"first check after the install", none, [](PackedDate n) { return DecrDate(n, 1); }, true},
      {"first check on a fresh server without an install date", none, none, true},
      {"first check before the install date", none, [](PackedDate n) { return IncrDate(n, 1); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    adm::ResetFlagsForTest();
    {
      std::lock_guard<std::mutex> guard(table_.mutex);
      table_.rows.clear();
    }
    PackedDate now = Now();
    vars_->lastNotedDate = c.lastCheck(now);
    vars_->installDate = c.install(now);
    int begins = gBegins.load();
    // Neither of the two answers, so a check that leaves the output unwritten fails the comparison
    // below.
    int dateValid = -1;
    // A suspect date is no error of the call: the result is 0 in all these cases and the verdict
    // is found in dateValid.
    EXPECT_EQ(admCheckServerDate(&dateValid), 0);
    EXPECT_EQ(dateValid, c.valid ? 1 : 0);
    EXPECT_EQ(admDateIsValid(), c.valid ? 1 : 0);
    if (c.valid) {
      // The row and the record now hold the check's date.
      std::string stored = StoredDate();
      ASSERT_EQ(stored.size(), 6u);
      EXPECT_EQ(stored, Bytes6(vars_->lastNotedDate));
      // The check reads the clock itself a little after now was taken, so two seconds of
      // difference are allowed.
      EXPECT_LE(SecondsBetween(vars_->lastNotedDate, now), 2);
      EXPECT_EQ(gBegins.load(), begins + 1);
    } else {
      EXPECT_EQ(StoredDate(), "<none>");
      EXPECT_EQ(gBegins.load(), begins);  // a suspect date writes nothing
    }
  }
}

// TableInsert refuses an existing key, so this passes only if the old row is deleted first. The
// single commit shows that both changes were made in one transaction.
TEST_F(DateCheck, AnOldRowIsReplaced) {
  std::vector<std::string> old(24);
  old[0] = "DATE_CHECK";
  old[3] = "xxxxxx";
  table_.rows["DATE_CHECK"] = old;
  vars_->lastNotedDate = DecrMins(Now(), 5);
  int dateValid = 0;
  EXPECT_EQ(admCheckServerDate(&dateValid), 0);
  EXPECT_EQ(dateValid, 1);
  EXPECT_EQ(StoredDate(), Bytes6(vars_->lastNotedDate));
  EXPECT_EQ(gCommits.load(), 1);
}

// The result 14 speaks of the storing, not of the clock, so dateValid is still 1. The date in
// memory must stay as it was, or it would be ahead of the one in the table.
TEST_F(DateCheck, ATableFailureGivesFourteenAndAbortsTheTransaction) {
  struct Case {
    const char* name;
    // A pointer to a member, so a case can name the fault field to set and one loop serves all
    // three.
    int AttributesTable::*fault;
    int rc;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"open", &AttributesTable::openFail, TB_NO_SESSION, "BQX0101E"},
      {"delete", &AttributesTable::deleteFail, TB_COMM_FAILURE, "BQX0102E"},
      {"insert", &AttributesTable::insertFail, TB_DAMAGED, "BQX0102E"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    table_.openFail = table_.deleteFail = table_.insertFail = 0;
    table_.*(c.fault) = c.rc;
    vars_->lastNotedDate = DecrMins(Now(), 5);
    PackedDate lastBefore = vars_->lastNotedDate;
    int aborts = gAborts.load();
    std::string before = Console();
    int dateValid = 0;
    EXPECT_EQ(admCheckServerDate(&dateValid), 14);
    EXPECT_EQ(dateValid, 1);
    EXPECT_EQ(gAborts.load(), aborts + 1);
    EXPECT_EQ(CmpDate(vars_->lastNotedDate, lastBefore), 0);
    std::string said = Console().substr(before.size());
    EXPECT_TRUE(zoztest::ConsoleHas(said, c.message)) << said;
    EXPECT_TRUE(zoztest::ConsoleHas(said, "Administrative.Attributes")) << said;
    // The mutex was released on the way out.
    EXPECT_EQ(pkTryMutex(&vars_->mutex), 1);
    // A successful try leaves this thread holding the mutex, so it must be given back before the
    // next case runs its check.
    pkReleaseMutex(&vars_->mutex);
  }
}

// A full log or database keeps the note from being stored, nothing more:
// the date is valid, nothing is said (a refused write is no clock fault),
// the transaction is aborted and the next check stores the note.
TEST_F(DateCheck, AFullLogOrDatabaseLeavesTheNoteForTheNextCheck) {
  struct Case {
    const char* name;
    int AttributesTable::*fault;
    int rc;
  };
  const std::vector<Case> cases = {
      {"delete, log full", &AttributesTable::deleteFail, TB_LOG_FULL},
      {"insert, log full", &AttributesTable::insertFail, TB_LOG_FULL},
      {"insert, database full", &AttributesTable::insertFail, TB_DB_FULL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    table_.openFail = table_.deleteFail = table_.insertFail = 0;
    table_.*(c.fault) = c.rc;
    vars_->lastNotedDate = DecrMins(Now(), 5);
    PackedDate lastBefore = vars_->lastNotedDate;
    int aborts = gAborts.load();
    std::string before = Console();
    int dateValid = 0;
    // The same operations fail as in the test above, but here the code matters: TB_LOG_FULL and
    // TB_DB_FULL give 0, where TB_DAMAGED from the insert gives 14.
    EXPECT_EQ(admCheckServerDate(&dateValid), 0);
    EXPECT_EQ(dateValid, 1);
    EXPECT_EQ(gAborts.load(), aborts + 1);
    EXPECT_EQ(CmpDate(vars_->lastNotedDate, lastBefore), 0);
    EXPECT_EQ(Console().substr(before.size()).find("BQX"), std::string::npos) << Console().substr(before.size());
    EXPECT_EQ(pkTryMutex(&vars_->mutex), 1);
    pkReleaseMutex(&vars_->mutex);
  }
}

// The 7 from the begin is not passed on but becomes -1. The open count of 0 shows that the check
// gave up before it touched the table.
TEST_F(DateCheck, NoTransactionNoCheck) {
  gBeginRc = 7;
  int dateValid = 0;
  EXPECT_EQ(admCheckServerDate(&dateValid), -1);
  EXPECT_EQ(table_.opens, 0);
}

TEST_F(DateCheck, ConcurrentChecksWriteTheRowOneAtATime) {
  // Without the record's mutex over the delete and the insert, two checks
  // interleave and one insert meets the other's row.
  std::atomic<int> failures{0};
  auto body = [&] {
    for (int i = 0; i < 40; ++i) {
      int dateValid = 0;
      // Results are counted and judged after the joins, so the threads share nothing of the test's
      // own but this atomic.
      if (admCheckServerDate(&dateValid) != 0 || dateValid != 1) failures.fetch_add(1);
    }
  };
  std::thread a(body), b(body);
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  // Two threads with 40 checks each make 80, so each check must have committed its own
  // transaction.
  EXPECT_EQ(gCommits.load(), 80);
}

// ---------------------------------------------------------------------------
// The program
// ---------------------------------------------------------------------------

// A scratch directory for the program with the message repositories, its
// option file naming a free loopback TCP port.
struct ProgramDir {
  zoztest::TempDir dir;
  int port = zoztest::FreeTcpPortIn(20000, 32767);  // TCPPORT allows 1024 to 32767
  ProgramDir() {
    // The error_code form of copy_file is used, so a repository that cannot be copied does not
    // throw out of the constructor.
    for (const char* name : {"kvoameng.txt", "kvoen_us.txt"}) {
      std::error_code ec;
      std::filesystem::copy_file(std::string(ZOZ_BINARY_DIR) + "/" + name, dir.file(name), ec);
    }
    // DEVCONFIG is a bare file name and resolves because Options makes this directory the
    // program's working directory. Tests that need another port write the file again.
    dir.write("kvosta.opt",
              "COMMMETHOD TCPIP\nTCPPORT " + std::to_string(port) + "\nSERVERNAME DBSRV\nDEVCONFIG devcnfg.out\n");
    dir.write("devcnfg.out", zoztest::AgentDevconfigText("AGENT1"));
  }
  zoztest::ProcOptions Options() const {
    zoztest::ProcOptions o;
    o.dir = dir.path();
    o.setEnv["ZOZUZAR_DIR"] = dir.path();
    // Removed so that a setting in the environment of the test run cannot reach the program.
    o.unsetEnv.push_back("ZOZUZAR_CONFIG");
    return o;
  }
};

TEST(ServerStartProgram, WithoutADatabaseServerTheProgramEndsWithMinusOne) {
  ProgramDir p;
  ASSERT_NE(p.port, 0);
  zoztest::ProcResult r = zoztest::RunProgram({}, p.Options());
  ASSERT_FALSE(r.timedOut);
  std::string out = Flat(r.out + r.err);
  // An exit status keeps the low eight bits, so -1 is seen as 255.
  EXPECT_EQ(r.status, 255) << out;
  EXPECT_NE(out.find("BQX3602E"), std::string::npos) << out;
  EXPECT_EQ(out.find("BQX0993I"), std::string::npos) << out;
  EXPECT_EQ(out.find("BQX0901E"), std::string::npos) << out;  // the option file was taken whole
  EXPECT_FALSE(p.dir.exists("zozuzar.lock"));
}

// A port that another program listens on: the start-up says so and ends
// at once, before it reaches for its database server.
TEST(ServerStartProgram, ATakenPortEndsTheStartUpWithItsMessage) {
  ProgramDir p;
  // Close-on-exec keeps the listening socket out of the program started below, so the port is held
  // by this process alone.
  int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Binding to all addresses makes the port taken whichever local address the program tries.
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  int port = 0;
  // The candidate may be taken by another process between the draw and the bind, so up to 20 are
  // tried. port stays 0 until one of them is really being listened on.
  for (int i = 0; i < 20 && port == 0; ++i) {
    int candidate = zoztest::FreeTcpPortIn(20000, 32767);
    address.sin_port = htons(static_cast<uint16_t>(candidate));
    if (bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(holder, 1) == 0)
      port = candidate;
  }
  ASSERT_NE(port, 0);
  p.dir.write("kvosta.opt",
              "COMMMETHOD TCPIP\nTCPPORT " + std::to_string(port) + "\nSERVERNAME DBSRV\nDEVCONFIG devcnfg.out\n");
  zoztest::ProcOptions o = p.Options();
  o.timeoutMs = 30000;
  zoztest::ProcResult r = zoztest::RunProgram({}, o);
  // The socket has to stay open while the program runs. It is closed before the first ASSERT on
  // the result, which could leave the function early.
  close(holder);
  ASSERT_FALSE(r.timedOut) << r.out;
  std::string out = Flat(r.out + r.err);
  EXPECT_NE(r.status, 0) << out;
  EXPECT_NE(out.find("BQX8202E"), std::string::npos) << out;
  EXPECT_NE(out.find("BQX8230E The server cannot accept sessions: TCP/IP port " + std::to_string(port)),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("BQX0993I"), std::string::npos) << out;
  EXPECT_FALSE(p.dir.exists("zozuzar.lock"));
}

// The child side: this test program started again as the program, its
// database server the program in the server role over loopback. Run only by
// the test below.
TEST(ServerStartChild, DISABLED_Program) {
  // The variable is set by the parent test alone, so running the disabled tests by hand does not
  // turn the test program into a server.
  if (std::getenv("ZOZTEST_START_CHILD") == nullptr) GTEST_SKIP();
  // The executable's path, as a program started by its path sees it.
  char program[4096];
  // readlink adds no terminator, so one byte is kept back for it. On failure n is -1 and the next
  // line makes the path an empty string.
  ssize_t n = readlink("/proc/self/exe", program, sizeof(program) - 1);
  program[n > 0 ? n : 0] = '\0';
  char* argv[] = {program, nullptr};
  // Ends as the program's own main does: a thread ended by the take-down
  // may still hold a stream's lock, which exit and fflush would wait for.
  kvoservExit(kvoservMain(1, argv));
}

TEST(ServerStartProgram, StartsAgainstItsDatabaseServerAndStopsOnSigterm) {
  // The database server, the program in the server role.
  zoztest::AgentsDatabaseServer db;
  ASSERT_TRUE(db.Start("AGENT1")) << db.error();
  ProgramDir p;
  // Replaces the file that the constructor wrote with the text for the database server just
  // started.
  p.dir.write("devcnfg.out", db.agentDevconfig());
  zoztest::ProcOptions o = p.Options();
  o.setEnv["ZOZTEST_START_CHILD"] = "1";
  o.timeoutMs = 60000;
  o.program = "/proc/self/exe";  // this test program, started as the program

  // The port is drawn again if another process takes it before the bind.
  std::unique_ptr<zoztest::Process> child;
  // The function is run with a drawn port and reports how the program fared on it. A taken port
  // leads to another draw, and 0 comes back when no start succeeded.
  p.port = zoztest::StartOnFreeTcpPort(20000, 32767, [&](int port) {
    p.dir.write("kvosta.opt",
                "COMMMETHOD TCPIP\nTCPPORT " + std::to_string(port) + "\nSERVERNAME DBSRV\nDEVCONFIG devcnfg.out\n");
    // The filter picks the child test, and the second option is needed because tests named
    // DISABLED_ are otherwise left out.
    child = std::make_unique<zoztest::Process>(
        std::vector<std::string>{"--gtest_filter=ServerStartChild.DISABLED_Program", "--gtest_also_run_disabled_tests"},
        o);
    // The prefix also matches BQX8202E, which a taken port produces, so the wait ends on failure
    // as well as on success.
    if (!child->waitForOutput("BQX820", 60000)) return zoztest::PortStart::kFailed;
    zoztest::PortStart outcome = zoztest::TcpListenOutcome(child->out() + child->err());
    // The program is dropped only when the port was taken and a new one will be started. After
    // other failures it is kept, so the ASSERT below can print its output.
    if (outcome == zoztest::PortStart::kTaken) child.reset();
    return outcome;
  });
  ASSERT_NE(p.port, 0) << (child ? child->out() + child->err() : std::string("no program"));

  ASSERT_TRUE(child->waitForOutput("BQX0993I", 60000)) << child->out() << child->err() << db.server().output();
  // Shows that the lock file is there while the program runs. Without this, its absence at the end
  // would prove nothing.
  EXPECT_TRUE(p.dir.exists("zozuzar.lock"));
  // The agent's start-up reached its database server: no exchange failed,
  // and the server served the agent's sessions.
  EXPECT_EQ(Flat(child->out() + child->err()).find("BQX3602E"), std::string::npos) << child->out();
  std::string served = Flat(db.server().Console(200));
  EXPECT_NE(served.find("AGENT1"), std::string::npos) << served;

  // A client connects on the option file's port and exchanges verbs as far
  // as the built session layer goes: the connection is accepted and then
  // closed by the agent.
  zoztest::VerbClient client;
  ASSERT_TRUE(client.Connect(p.port));
  client.Send(zoztest::ShortVerb(0x1D, zoztest::Pattern(8)));
  client.Send(zoztest::ExtVerb(0x9200, zoztest::Pattern(40)));
  EXPECT_TRUE(client.WaitClosed());

  child->signal(SIGTERM);
  zoztest::ProcResult r = child->wait(60000);
  std::string out = Flat(r.out + r.err);
  // Status 0 means that the signal led to an orderly shutdown and a normal exit, not to death by
  // SIGTERM.
  EXPECT_EQ(r.status, 0) << out;
  EXPECT_NE(out.find("BQX0916I"), std::string::npos) << out;
  EXPECT_NE(out.find("BQX0991I Storage agent shutdown complete."), std::string::npos) << out;
  EXPECT_EQ(out.find("BQX3602E"), std::string::npos) << out;
  EXPECT_FALSE(p.dir.exists("zozuzar.lock"));
  // The database server is halted last, after the agent has ended, so the agent's shutdown does
  // not run into a broken exchange.
  EXPECT_EQ(db.server().Halt().status, 0);
}

}  // namespace
