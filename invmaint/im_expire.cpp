// Inventory expiration: EXPIRE INVENTORY and CANCEL EXPIRATION, the
// periodic expiration thread, the scan of "Expiring.Objects" in key order
// with the policy of consecutive rows cached, and the deletion thread that
// deletes the expired objects in batches of 16, each batch one transaction
// that also moves the restart position.
#include <strings.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "contract/adm.h"
#include "database/db.h"
#include "identity/ident.h"
#include "inventory/im.h"
#include "inventory/im_delete.h"
#include "inventory/im_archive.h"
#include "inventory/im_backup.h"
#include "inventory/im_bkqry.h"
#include "inventory/im_restore.h"
#include "invmaint/im_maint.h"
#include "invmaint/im_exp_int.h"
#include "kernel/date.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/proc.h"
#include "kernel/ps.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "policy/pm.h"
#include "contract/sm_outbound.h"
#include "contract/admstart.h"

using namespace im;

namespace {

// The size of one hand-over from the scan to the deletion thread and the length of each of the
// record's two item arrays. It also serves as the margin in the deletion thread's test for a full
// gathering, so changing it changes when a gathering commits.
constexpr int kBatchSize = 16;  // IM_DELETE_BATCH_SIZE
// The hand-overs the deletion thread gathers into one transaction: each
// commit forces the recovery log once, and the forced writes are most of a
// run's time even at 256 objects a commit (the scan waits on them).
constexpr int kHandOversPerCommit = 64;
// 16 objects times 64 hand-overs give room for 1024 items. The deletion thread commits as soon as
// fewer than 16 places are left, so the next hand-over fits in the gathering without a check at
// the copy.
constexpr int kCommitItems = kBatchSize * kHandOversPerCommit;
// A full gathering commits without waiting for the force of its commit
// record (a crash that loses it makes the next run delete the same objects
// again from the restart position of the same transaction), except the
// first of a run and every kForcedEvery-th after it, which bound what a
// crash leaves to redo.
constexpr int kForcedEvery = 64;
// The retention value for "never expires". It is a number of days only in form: the code tests for
// it before it adds days to a date, and in the smaller-of-two choice for backups it loses to an
// ordinary limit.
constexpr int16_t kNoLimit = 10000;
// Stands for a retention that was not obtained. The record starts with it in both cached values,
// and an archive row keeps it as its second value, which the archive judgement does not read.
constexpr int16_t kUnknown = 9999;
constexpr int kTries = 7;
constexpr int kWaitSeconds = 60;
constexpr const char* kRestartKey = "IMGA_EXPRESTART_KEY";
constexpr int kRestartLength = 36;
constexpr int kAttributeCols = 6;
constexpr int kExpCols = 8;
constexpr int32_t kDefaultMc = 1, kGraceMc = 2;
constexpr const char* kCommand = "EXPIRE INVENTORY";
constexpr const char* kUnknownName = "(?Unknown?)";

// One expired object on its way from the scan to the deletion thread. The key fields repeat the
// row's key in "Expiring.Objects", so the row can be deleted and the restart position written
// without reading it again; locked, indexed and handled are filled in by the deletion thread while
// it takes its locks.
struct ExpItem {
  uint64_t objId;
  int16_t copyType;
  int32_t nodeId;
  int32_t fsId;
  int32_t cgId;
  int32_t mcId;
  PackedDate base;
  uint8_t locked;
  uint8_t indexed;
  uint8_t handled;
  // The scan read this item's row right after the previous item's (no row
  // passed over between them).
  uint8_t adjacent;
};

// One (class, domain) that DEFAULT or GRACE_PERIOD stood in for, with the
// rows judged by the substitute: backup by DEFAULT, backup by GRACE_PERIOD,
// archive by DEFAULT, archive by GRACE_PERIOD.
struct MissingMC {
  char mcName[PM_NAME_SIZE];
  char domainName[PM_NAME_SIZE];
  // Indexed by (0 for backup, 2 otherwise) plus (substitute kind - 1). An archive row judged by
  // GRACE_PERIOD has kind 2 and goes to slot 2 + 1 = 3.
  int32_t counts[4];
  MissingMC* next;
};

// A file space whose objects are not judged by local policy. The scan only notes it here, once for
// each node and file space, and its data is expired after the scan by the deletion dates kept with
// the objects.
struct VvFs {
  int32_t nodeId;
  int32_t fsId;
  int32_t graceDays;
  VvFs* next;
};

// The state of one run, shared by the scan, the deletion thread and the process callbacks. The
// mutex guards the counters, the end flags and the hand-over fields; the policy cache and the two
// lists belong to the scanning thread and are used without it. ImDoExpiration releases the record
// once it was called, and the code that made it does so when the run's thread could not be
// started.
struct ExpRec {
  MutexHandle mutex;
  int cancel, durationEnded, done, waiting, quiet, skipDbbk, byCommand, issued937;
  int32_t process;
  int hasProcess;
  char admin[65];
  OutputStream* out;
  int32_t examined, backDel, archDel, dbbkDel, rpfDel, errors;
  // The policy of the current row.
  int cacheValid;
  uint32_t domain;
  int32_t cNode, cFs;
  int cCopy;
  int32_t cCg, cMc;
  MissingMC* cSub;
  int cSubKind;  // 1 DEFAULT, 2 GRACE_PERIOD
  int16_t ret1, ret2;
  MissingMC* missing;
  VvFs* vv;
  int delThread;
  int delStarted;
  // Two arrays used in turn: the scan fills the one at fill while the other is at del, and the
  // deletion thread exchanges the two pointers under the mutex when it takes a hand-over.
  ExpItem items[2][kBatchSize];
  ExpItem* fill;
  ExpItem* del;
  int fillCount;
  // Set by the scan when the fill array is ready and cleared by the deletion thread when it has
  // taken it. While it is set the scan adds no items, which is what lets the two arrays be
  // exchanged.
  int handOver;
  // 0 when the last queued item asks for its batch to be deleted at once. The deletion thread then
  // commits its gathering after this hand-over instead of waiting for more.
  int batchAllowed;
  ConditionHandle ready;
  ConditionHandle taken;
  int withDuration;
  time_t start;
  int32_t duration;
  int skipDirs;
  int32_t beginNode, endNode;
  PackedDate startDate;
  // Figures of the closing trace.
  uint32_t queued, batches, stallSeconds, delStall;
};

// The periodic thread's state.
struct Periodic {
  MutexHandle mutex;
  ConditionHandle wake;
  int created;
  int running;
  int stop;
  int thread;
};
// The one Periodic of the program, made on first use. The initialiser of the second static runs
// once even when several threads arrive together, so the mutex and the condition exist before a
// caller can take them.
Periodic& Per() {
  static Periodic p;
  static const bool made = [] {
    pkCreateMutex(&p.mutex);
    pkCreateCondition(&p.wake);
    p.created = 1;
    return true;
  }();
  (void)made;
  return p;
}

// ---------------------------------------------------------------------------
// The record
// ---------------------------------------------------------------------------

ExpRec* AllocExpRec() {
  // The memory is zeroed first, so the counters, flags, lists and pointers start empty, and only
  // the fields that need another value are set afterwards. On a failed allocation message 132 is
  // issued and the caller gets null.
  auto* r = static_cast<ExpRec*>(PK_ALLOC(sizeof(ExpRec)));
  if (r == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "Expiration Record", static_cast<int>(sizeof(ExpRec)));
    return nullptr;
  }
  std::memset(static_cast<void*>(r), 0, sizeof *r);
  pkCreateMutex(&r->mutex);
  pkCreateCondition(&r->ready);
  pkCreateCondition(&r->taken);
  r->fill = r->items[0];
  r->del = r->items[1];
  r->ret1 = r->ret2 = kUnknown;
  r->start = pkNow();
  LocalDate(&r->startDate);
  return r;
}

// Each node's successor is read before the node is freed. Both list heads are null afterwards, so
// calling this again, or after the scan has already emptied the lists, does nothing.
void FreeLists(ExpRec* r) {
  while (r->missing != nullptr) {
    MissingMC* n = r->missing->next;
    PK_FREE(r->missing);
    r->missing = n;
  }
  while (r->vv != nullptr) {
    VvFs* n = r->vv->next;
    PK_FREE(r->vv);
    r->vv = n;
  }
}

// Releases the record; a deletion thread still alive is told that the run
// is done and waited for first.
void DestroyExpRec(ExpRec* r) {
  if (r == nullptr) return;
  // The join must come before the mutex and the conditions are destroyed, because the deletion
  // thread uses them until it returns. Finish clears delStarted after its own join, so a run that
  // went the normal way does not join a second time here.
  if (r->delStarted) {
    pkAcquireMutex(&r->mutex);
    r->done = 1;
    pkBroadcastCondition(&r->ready);
    pkReleaseMutex(&r->mutex);
    pkJoinThread(r->delThread);
    r->delStarted = 0;
  }
  if (r->cacheValid) pmCloseDomain(r->domain);
  FreeLists(r);
  pkDestroyCondition(&r->ready);
  pkDestroyCondition(&r->taken);
  pkDestroyMutex(&r->mutex);
  PK_FREE(r);
}

// Reads the flag under the mutex. The caller must not hold r->mutex already; code that does reads
// r->cancel directly.
int Cancelled(ExpRec* r) {
  pkAcquireMutex(&r->mutex);
  int c = r->cancel;
  pkReleaseMutex(&r->mutex);
  return c;
}

void AddError(ExpRec* r, int n = 1) {
  pkAcquireMutex(&r->mutex);
  r->errors += n;
  pkReleaseMutex(&r->mutex);
}

void SetWaiting(ExpRec* r, int waiting) {
  pkAcquireMutex(&r->mutex);
  r->waiting = waiting;
  pkReleaseMutex(&r->mutex);
}

// A transaction, waiting out a busy transaction manager: 0, or 14 after
// message 2026.
int StartTransaction(ExpRec* r, tmTxnDesc** t) {
  // At most 7 attempts with 60 seconds between them, thus up to six waits or six minutes. A cancel
  // ends the attempts after the next failure, and it is not noticed during a wait. The waiting
  // flag makes the process status show the wait and is cleared on both ways out.
  for (int i = 0; i < kTries; ++i) {
    if (tmBeginNamed(__FILE__, __LINE__, t) == 0) {
      SetWaiting(r, 0);
      return 0;
    }
    if (i + 1 == kTries || Cancelled(r)) break;
    outMsgf(834, kWaitSeconds);
    SetWaiting(r, 1);
    pkDelayThread(kWaitSeconds * 1000);
  }
  SetWaiting(r, 0);
  outMsgf(2026, kCommand);
  return IM_NO_MEMORY;
}

// Begins the run's process, waiting out a full process table: 0, or 5
// after message 866.
int BeginProcess(ExpRec* r);

// ---------------------------------------------------------------------------
// Rows of "Expiring.Objects"
// ---------------------------------------------------------------------------

struct ExpRow {
  int32_t nodeId, fsId;
  int16_t copyType;
  int32_t cgId, mcId;
  bool hasDate;
  PackedDate base;
  uint64_t objId;
  int superseded;  // the eighth column: 1 a version that is not its object's last
};

// Turns the eight columns into plain values. A date column that is not a string, is too short or
// has no bytes leaves hasDate false, and ExpirationQualifies then neither expires the row nor
// moves the scan on. A null eighth column counts as 0, which makes a backup row look up whether it
// is the last version.
ExpRow ReadRow(const ColumnVector* c) {
  ExpRow e{};
  e.nodeId = tbIntColumn(c[0], 0);
  e.fsId = tbIntColumn(c[1], 0);
  e.copyType = static_cast<int16_t>(tbIntColumn(c[2], 0));
  e.cgId = tbIntColumn(c[3], 0);
  e.mcId = tbIntColumn(c[4], 0);
  e.hasDate = c[5].type == TB_COL_STRING && c[5].value >= PACKED_DATE_LENGTH && c[5].pointer != nullptr;
  if (e.hasDate) e.base = DateFromBytes(static_cast<const unsigned char*>(c[5].pointer));
  e.objId = GetInt64(c[6]);
  e.superseded = IsNull(c[7]) ? 0 : tbIntColumn(c[7], 0);
  return e;
}

unsigned Hi(uint64_t id) { return static_cast<unsigned>(id >> 32); }
unsigned Lo(uint64_t id) { return static_cast<unsigned>(id); }

// The seven key columns of a position (the date bytes in `dateBytes`).
void KeyColumns(ColumnVector* key, unsigned char* dateBytes, int32_t node, int32_t fs, int16_t copyType, int32_t cg,
                int32_t mc, PackedDate base, uint64_t objId) {
  // The order of the columns is the key order of the table, which the scan's bounds, the range
  // delete and the single deletes rely on. The date column is built from dateBytes, so the
  // caller's array must live until the key has been used.
  Int32(key[0], node);
  Int32(key[1], fs);
  Int16(key[2], copyType);
  Int32(key[3], cg);
  Int32(key[4], mc);
  Date(key[5], dateBytes, base);
  Int64(key[6], objId);
}

// Writes the lowest byte first whatever the byte order of the machine, so a saved restart position
// reads back the same. The value 0x0102 written with n = 2 becomes the bytes 02 01.
void PutLE(unsigned char* p, uint32_t v, int n) {
  for (int i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
uint32_t GetLE(const unsigned char* p, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
  return v;
}

// The 36 bytes are node at 0, file space at 4, copy type at 8 in two bytes, copy group at 12,
// class at 16, date from 20 and object at 28, low half first. Object 0x100000002 gives 02 00 00 00
// at 28 and 01 00 00 00 at 32. Bytes 10 and 11 stay zero from the memset. DecodePosition must keep
// the same offsets.
void EncodePosition(const ExpItem& it, unsigned char* out) {
  std::memset(out, 0, kRestartLength);
  PutLE(out + 0, static_cast<uint32_t>(it.nodeId), 4);
  PutLE(out + 4, static_cast<uint32_t>(it.fsId), 4);
  PutLE(out + 8, static_cast<uint16_t>(it.copyType), 2);
  PutLE(out + 12, static_cast<uint32_t>(it.cgId), 4);
  PutLE(out + 16, static_cast<uint32_t>(it.mcId), 4);
  DateToBytes(it.base, out + 20);
  PutLE(out + 28, Lo(it.objId), 4);
  PutLE(out + 32, Hi(it.objId), 4);
}

ExpItem DecodePosition(const unsigned char* in) {
  ExpItem it{};
  it.nodeId = static_cast<int32_t>(GetLE(in + 0, 4));
  it.fsId = static_cast<int32_t>(GetLE(in + 4, 4));
  it.copyType = static_cast<int16_t>(GetLE(in + 8, 2));
  it.cgId = static_cast<int32_t>(GetLE(in + 12, 4));
  it.mcId = static_cast<int32_t>(GetLE(in + 16, 4));
  it.base = DateFromBytes(in + 20);
  it.objId = (static_cast<uint64_t>(GetLE(in + 32, 4)) << 32) | GetLE(in + 28, 4);
  return it;
}

// Replaces the restart row in `t` (a null position empties its column):
// 0, or 19 (15, 16) after a table message.
int WriteRestart(tmTxnDesc* t, const unsigned char* position) {
  TableHandle* h = nullptr;
  int rc = tbOpen(t, kAttributes, &h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kAttributes);
    return IM_INTERNAL;
  }
  ColumnVector row[kAttributeCols] = {};
  Text(row[0], kRestartKey);
  unsigned char scratch[TB_ROW_BUFFER_SIZE];
  // The old row is removed before the new one goes in, and a missing row is fine, as on the first
  // run. Delete and insert are both in the caller's transaction, so an abort leaves the old
  // position in place.
  rc = tbDelete(h, row, scratch, sizeof scratch);
  if (rc != 0 && rc != TB_NOT_FOUND) return MapChange(__FILE__, __LINE__, 104, rc, kAttributes);
  // The columns are emptied and the key is set again, so the inserted row holds the key and, when
  // there is a position, its bytes in column 4. ReadRestart takes a row without those bytes as a
  // request for a full run.
  for (ColumnVector& c : row) Null(c);
  Text(row[0], kRestartKey);
  if (position != nullptr) row[4] = tbBytesColumn(position, kRestartLength);
  rc = tbInsert(h, row);
  if (rc != 0) return MapChange(__FILE__, __LINE__, 102, rc, kAttributes);
  return 0;
}

// ---------------------------------------------------------------------------
// Names and position reports
// ---------------------------------------------------------------------------

// Each output may be null; the first failure puts "(?Unknown?)" in the name
// that failed and answers 19 after its message.
int ResolveNames(tmTxnDesc* t, int32_t node, int32_t fs, int32_t mc, char* domain, char* nodeName, char* fsName,
                 char* mcName) {
  // The names are looked up in the order domain, node, file space, class, and the first failure
  // returns. Outputs after the failed one keep what the caller put there, so callers pass arrays
  // that start empty.
  if (domain != nullptr && pmDomainNameForNode(t, node, domain) != 0) {
    std::snprintf(domain, PM_NAME_SIZE, "%s", kUnknownName);
    outMsgf(869, node);
    return IM_INTERNAL;
  }
  if (nodeName != nullptr && admNodeNameForId(t, node, nodeName) != 0) {
    std::snprintf(nodeName, 65, "%s", kUnknownName);
    outMsgf(870, node);
    return IM_INTERNAL;
  }
  if (fsName != nullptr) {
    char raw[IM_FS_NAME_MAX + 1] = {};
    if (imGetFsName(t, node, fs, raw) != 0) {
      std::snprintf(fsName, IM_FS_NAME_MAX + 1, "%s", kUnknownName);
      outMsgf(871, node, fs);
      return IM_INTERNAL;
    }
    size_t n = std::strlen(raw);
    // Cuts a trailing Unicode tag from the file space name so that the messages show the bare
    // name.
    if (n >= UNICODE_TAG_LENGTH && psHasUnicodeTag(raw, static_cast<int>(n))) raw[n - UNICODE_TAG_LENGTH] = '\0';
    std::snprintf(fsName, IM_FS_NAME_MAX + 1, "%s", raw);
  }
  if (mcName != nullptr && pmGetMcName(t, mc, mcName) != 0) {
    std::snprintf(mcName, PM_NAME_SIZE, "%s", kUnknownName);
    outMsgf(868, mc);
    return IM_INTERNAL;
  }
  return 0;
}

void ReportPos(const ExpRow& e) {
  // Uses a transaction of its own for the name lookups and aborts it at the end, as nothing was
  // changed. A failure here costs the report only; the scan goes on.
  tmTxnDesc* t = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &t) != 0) {
    OUT_DIAG("Error reporting current position.~");
    return;
  }
  char domain[PM_NAME_SIZE] = {}, node[65] = {}, fs[IM_FS_NAME_MAX + 1] = {}, mc[PM_NAME_SIZE] = {};
  if (e.copyType == 5) {
    int rc = ResolveNames(t, e.nodeId, e.fsId, e.mcId, nullptr, node, nullptr, nullptr);
    if (rc != 0) TRACE(TR_IMEXP, "Error %d resolving names for (%d)(%d)(%d).\n", rc, e.nodeId, e.fsId, e.mcId);
    else outMsgf(4399, node);
  } else {
    int rc = ResolveNames(t, e.nodeId, e.fsId, e.mcId, domain, node, fs, mc);
    if (rc != 0) TRACE(TR_IMEXP, "Error %d resolving names for (%d)(%d)(%d).\n", rc, e.nodeId, e.fsId, e.mcId);
    else outMsgf(4391, node, fs, e.fsId, domain, mc, e.copyType == 1 ? "BACKUP" : "ARCHIVE");
  }
  tmAbort(t);
}

// ---------------------------------------------------------------------------
// Policy
// ---------------------------------------------------------------------------

void ResetCache(ExpRec* r) {
  // The cache owns one open of the domain, so dropping the cache is also what closes it. Clearing
  // cSub matters too: otherwise later rows would be counted for a substitute that no longer
  // applies.
  if (r->cacheValid) pmCloseDomain(r->domain);
  r->cacheValid = 0;
  r->cSub = nullptr;
  r->cSubKind = 0;
}

// The retention request of one class: 0, 6 no copy group of the kind, 20
// another group than the row's.
int AskRetention(uint32_t domain, int copyType, int32_t mc, int32_t cg, int16_t* first, int16_t* second) {
  // Only backup has two retention values. For archive the second output is left as the caller set
  // it, which is why callers start it at 9999.
  if (copyType == 1) return pmGetBackupRetention(domain, mc, cg, first, second);
  return pmGetArchiveRetention(domain, mc, cg, first);
}

int RecordSubstitute(ExpRec* r, const char* mcName, const char* domainName, MissingMC** entry) {
  // An entry is reused when class and domain names both match, so one line is reported for each
  // pair. The address given back stays valid until the list is freed, and the cache keeps it in
  // cSub to count later rows without a search.
  for (MissingMC* m = r->missing; m != nullptr; m = m->next) {
    if (std::strcmp(m->mcName, mcName) == 0 && std::strcmp(m->domainName, domainName) == 0) {
      *entry = m;
      return 0;
    }
  }
  auto* m = static_cast<MissingMC*>(PK_ALLOC(sizeof(MissingMC)));
  if (m == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "Missing MC Record", static_cast<int>(sizeof(MissingMC)));
    return IM_NO_MEMORY;
  }
  std::memset(m, 0, sizeof *m);
  std::snprintf(m->mcName, sizeof m->mcName, "%s", mcName);
  std::snprintf(m->domainName, sizeof m->domainName, "%s", domainName);
  m->next = r->missing;
  r->missing = m;
  *entry = m;
  return 0;
}

void CountSubstitute(ExpRec* r, const ExpRow& e) {
  if (r->cSub == nullptr || r->cSubKind == 0) return;
  // For example, a backup row judged by DEFAULT has kind 1 and adds to slot 0 + 0 = 0, and an
  // archive row judged by DEFAULT adds to slot 2.
  int slot = (e.copyType == 1 ? 0 : 2) + (r->cSubKind - 1);
  ++r->cSub->counts[slot];
}

// The two retention values of the row's class: 0, or a failure (the row
// then counts an error).
int GetPolicyRetention(tmTxnDesc* t, ExpRec* r, const ExpRow& e, int16_t* first, int16_t* second) {
  // Rows of type 5 carry their retention in their own archive row, so no policy is asked. Setting
  // cCopy to 5 makes the next backup or archive row miss the cache.
  if (e.copyType == 5) {
    *first = *second = kNoLimit;
    r->cCopy = 5;
    return 0;
  }
  // Consecutive rows mostly share node, copy type, copy group and class, as the scan runs in key
  // order. Only the file space may differ on a hit; it is stored so that the scan's next
  // comparison is against this row.
  if (r->cacheValid && r->cNode == e.nodeId && r->cCopy == e.copyType && r->cCg == e.cgId && r->cMc == e.mcId) {
    r->cFs = e.fsId;
    *first = r->ret1;
    *second = r->ret2;
    CountSubstitute(r, e);
    return 0;
  }
  uint32_t domain = 0;
  if (pmOpenDomain(e.nodeId, &domain) != 0) {
    ResetCache(r);
    char node[65] = {};
    if (admNodeNameForId(t, e.nodeId, node) != 0) std::snprintf(node, sizeof node, "%d", e.nodeId);
    outMsgf(867, node);
    return IM_INTERNAL;
  }
  // The domain had to be opened to learn that it is the cached one. This second open is closed
  // again here, while the cache keeps its own.
  if (r->cacheValid && r->domain == domain && r->cCopy == e.copyType && r->cCg == e.cgId && r->cMc == e.mcId) {
    // The same class of another node of the same domain.
    r->cNode = e.nodeId;
    r->cFs = e.fsId;
    pmCloseDomain(domain);
    *first = r->ret1;
    *second = r->ret2;
    CountSubstitute(r, e);
    return 0;
  }
  ResetCache(r);
  int16_t v1 = kUnknown, v2 = kUnknown;
  // Only the copy types 1 and 2 have a copy group to ask. Another type gives message 873, and the
  // domain opened above is closed because nothing caches it.
  if (e.copyType != 1 && e.copyType != 2) {
    outMsgf(873, static_cast<int>(e.copyType));
    pmCloseDomain(domain);
    return IM_INTERNAL;
  }
  bool backup = e.copyType == 1;
  int rc = AskRetention(domain, e.copyType, e.mcId, e.cgId, &v1, &v2);
  int subKind = 0;
  char dn[PM_NAME_SIZE] = {}, nn[65] = {}, fn[IM_FS_NAME_MAX + 1] = {}, mn[PM_NAME_SIZE] = {};
  if (rc == 6) {
    // A class that is gone cannot be named; its rows are still judged by
    // the stand-ins (the name that failed reads "(?Unknown?)").
    ResolveNames(t, e.nodeId, e.fsId, e.mcId, dn, nn, fn, mn);
    if (!r->quiet) outMsgf(backup ? 830 : 832, mn, dn, nn, fn);
    // The DEFAULT class is asked with its own copy group of the kind.
    int32_t defaultCg = 0;
    // Copy group ids differ between classes, so the row's own id cannot be used for DEFAULT. When
    // DEFAULT has no copy group of the kind, rc becomes 6 and the retention falls to GRACE_PERIOD.
    rc = pmGetCgIdByDomainId(domain, kDefaultMc, e.copyType, &defaultCg);
    if (rc == 0) rc = AskRetention(domain, e.copyType, kDefaultMc, defaultCg, &v1, &v2);
    else rc = 6;
    if (rc == 0) {
      subKind = 1;
    } else if (rc == 20) {
      char defaultName[PM_NAME_SIZE] = {};
      if (pmGetMcName(t, kDefaultMc, defaultName) != 0) outMsgf(868, kDefaultMc);
      else outMsgf(backup ? 886 : 887, defaultName, dn, nn, fn, defaultCg);
      pmCloseDomain(domain);
      return backup ? IM_INTERNAL : 2;
    } else {
      if (!r->quiet) outMsgf(backup ? 831 : 833, mn, dn);
      v1 = v2 = kUnknown;
      rc = AskRetention(domain, e.copyType, kGraceMc, e.cgId, &v1, &v2);
      if (rc != 0) {
        outMsgf(872, dn);
        pmCloseDomain(domain);
        return 2;
      }
      if (!backup) v2 = kUnknown;
      subKind = 2;
    }
  } else if (rc == 20) {
    if (ResolveNames(t, e.nodeId, e.fsId, e.mcId, dn, nn, fn, mn) == 0)
      outMsgf(backup ? 886 : 887, mn, dn, nn, fn, e.cgId);
    pmCloseDomain(domain);
    return IM_INTERNAL;
  } else if (rc != 0) {
    pmCloseDomain(domain);
    return IM_INTERNAL;
  }
  if (!backup && subKind != 2) v2 = kUnknown;
  // The domain stays open while it is cached.
  r->domain = domain;
  r->cacheValid = 1;
  r->cNode = e.nodeId;
  r->cFs = e.fsId;
  r->cCopy = e.copyType;
  r->cCg = e.cgId;
  r->cMc = e.mcId;
  r->ret1 = v1;
  r->ret2 = v2;
  if (subKind != 0) {
    // The entry is made after the cache is filled because cSub is part of the cache. Without
    // memory for it the cache is dropped again, which also closes the domain, so the next row
    // starts afresh.
    if (RecordSubstitute(r, mn, dn, &r->cSub) != 0) {
      ResetCache(r);
      return IM_NO_MEMORY;
    }
    r->cSubKind = subKind;
    CountSubstitute(r, e);
  }
  *first = v1;
  *second = v2;
  return 0;
}

// Whether `base` plus `days` lies before `now`.
bool Past(PackedDate base, int days, PackedDate now) { return CmpDate(IncrDate(base, days), now) < 0; }

// Two answers come back: whether this row has expired, and whether the scan may leave out the
// remaining rows of its class. The second rests on the key order: within one node, file space,
// copy type, copy group and class the rows follow by base date, so the later ones are no older.
void ExpirationQualifies(tmTxnDesc* t, const ExpRow& e, int16_t first, int16_t second, PackedDate now, int* expired,
                         int* reposition) {
  *expired = 0;
  *reposition = 0;
  if (!e.hasDate) return;
  // A base date with year 0 means the object is due at once, whatever its retention, even when
  // that is unlimited.
  if (e.base.year == 0) {
    *expired = 1;
    return;
  }
  switch (e.copyType) {
    case 2:
      // Archive rows of a class share one retention, so the first row that is not yet due settles
      // the rest. With 30 days, a row 20 days old is kept, and those after it are at most 20 days
      // old.
      if (first == kNoLimit) *reposition = 1;
      else if (Past(e.base, first, now)) *expired = 1;
      else *reposition = 1;
      return;
    case 1: {
      int16_t smaller = first < second ? first : second;
      // Later rows can be left out only when even the shorter of the two retentions has not run
      // out. With 30 and 60 days, a row 40 days old does not move the scan: a version that is not
      // the last expires by the 30 days, while the last one stays by the 60 and the scan reads on.
      if ((first == kNoLimit && second == kNoLimit) || CmpDate(e.base, DecrDate(now, smaller)) >= 0) *reposition = 1;
      int last = 0;
      // A row already marked as not its object's last version saves the lookup. Other rows ask the
      // backup table, since the last version is kept by the second value and the others by the
      // first.
      if (e.superseded != 1) {
        if (ImIsLastBackupVersion(t, e.objId, &last) != 0) {
          OUT_DIAG("Backup Entry for object %d.%d could not be found in Expiration Processing.~", Hi(e.objId),
                   Lo(e.objId));
          *reposition = 1;
          return;
        }
      }
      int16_t retention = last ? second : first;
      if (retention == kNoLimit) return;
      if (Past(e.base, retention, now)) *expired = 1;
      return;
    }
    case 5: {
      ColumnVector row[kArchiveCols] = {};
      unsigned char buffer[TB_ROW_BUFFER_SIZE];
      if (ImGetArchiveRow(t, e.objId, row, buffer, sizeof buffer, nullptr) != 0) {
        outMsgf(4196, "EXPIRATION", Hi(e.objId), Lo(e.objId));
        return;
      }
      // The retention is read from the object's own archive row, so it can differ from one object
      // to the next. That is why this case leaves reposition at 0 even when the object stays: the
      // next row may well be due.
      int32_t retention = tbIntColumn(row[13], kNoLimit);
      if (retention == kNoLimit) return;
      if (Past(e.base, retention, now)) *expired = 1;
      return;
    }
    default:
      OUT_DIAG("Object %d.%d has an Invalid copy type in Expiration Processing.~", Hi(e.objId), Lo(e.objId));
      *reposition = 1;
  }
}

// Whether a backup version must stay for its group: 1 it stays; 0 it may
// expire (*batchMayGoOn 0 when its batch is to be handed over at once).
int HasDependent(tmTxnDesc* t, const ExpRow& e, int* batchMayGoOn) {
  *batchMayGoOn = 1;
  if (e.copyType != 1) return 0;
  imTxnDesc* d = ImParticipate(t);
  if (d == nullptr) return 1;
  // The open table is kept in the transaction's inventory descriptor and used again for later rows
  // of the same transaction. After a failed open the handle is set back to null so that the next
  // call tries again.
  if (d->groupsHandle == nullptr) {
    int rc = tbOpen(t, kBackupGroups, &d->groupsHandle);
    if (rc != 0) {
      d->groupsHandle = nullptr;
      outMsgf(101, __FILE__, __LINE__, rc, kBackupGroups);
      return IM_INTERNAL;
    }
  }
  TRACE(TR_IMEXP, "Checking dependents for object %u.%u.\n", Hi(e.objId), Lo(e.objId));
  ColumnVector key[3] = {};
  Int32(key[0], e.nodeId);
  Int32(key[1], e.fsId);
  Int64(key[2], e.objId);
  // Lower and upper bound are the same three columns, both included, so the fetches below return
  // just the group rows of this node, file space and object.
  if (tbSearchBounds(d->groupsHandle, key, 3, 0, key, 3, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kBackupGroups);
    return 1;
  }
  ColumnVector row[4];
  unsigned char buffer[128];
  uint64_t member = 0;
  while (tbFetchNext(d->groupsHandle, row, buffer, sizeof buffer) == 0) {
    uint64_t id = GetInt64(row[3]);
    // The object can be listed in its own group, so the first row with another id is taken as the
    // member. If there is none, nothing depends on the object and it may expire.
    if (id != e.objId) {
      member = id;
      break;
    }
  }
  if (member == 0) return 0;
  ColumnVector bk[kBackupCols] = {};
  unsigned char bkBuffer[TB_ROW_BUFFER_SIZE];
  int rc = ImGetBackupRow(t, member, bk, bkBuffer, sizeof bkBuffer, nullptr, nullptr);
  if (rc != 0) {
    TRACE(TR_IMEXP, "Error %d getting backup row for group determination for %u.%u.\n", rc, Hi(e.objId),
          Lo(e.objId));
    return 1;
  }
  // The type in the member's backup row decides. Null or 0 does not hold the object, 1 and 3 make
  // it stay, 2 lets it go but asks for an immediate hand-over, and an unknown value keeps it.
  if (IsNull(bk[16])) return 0;
  int type = tbIntColumn(bk[16], 0);
  if (type == 0) return 0;
  if (type == 1 || type == 3) {
    TRACE(TR_IMEXP, "ObjId %u.%u is a base and cannot be expired.\n", Hi(e.objId), Lo(e.objId));
    return 1;
  }
  if (type == 2) {
    *batchMayGoOn = 0;
    return 0;
  }
  TRACE(TR_IMEXP, "ObjId %u.%u is a leader of an unknown group type (%d) and will not be expired.\n", Hi(e.objId),
        Lo(e.objId), type);
  return 1;
}

// The scan's new lower bound after every row of the row's node, file space,
// copy type, copy group and class: 0, or 19 after message 105.
int ResetExpirationSearch(ExpRec* r, TableHandle* h, const ExpRow& e) {
  TRACE(TR_IMEXP,
        "Repositioning Expiring.Objects Search bounds to exclude nodeId(%d) fsId(%d) copyType(%d) cgId(%d) "
        "mcId(%d).\n",
        e.nodeId, e.fsId, e.copyType, e.cgId, e.mcId);
  // Only the first five of the seven key columns are given, and the bound excludes them. After (3,
  // 1, 1, 7, 9) the next row read is the first with a greater value in those five columns,
  // whatever its date and object.
  ColumnVector low[5] = {}, high[1] = {};
  Int32(low[0], e.nodeId);
  Int32(low[1], e.fsId);
  Int16(low[2], e.copyType);
  Int32(low[3], e.cgId);
  Int32(low[4], e.mcId);
  int highCount = 0;
  // The call sets both bounds anew, so the last node of a partial expiration has to be given
  // again; without it the scan would run past that node.
  if (r->endNode != 0) {
    TRACE(TR_IMEXP, "ResetExpirationSearch. endNodeId=%d\n", r->endNode);
    Int32(high[0], r->endNode);
    highCount = 1;
  }
  if (tbSearchBounds(h, low, 5, 1, highCount ? high : nullptr, highCount, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kExpiringObjects);
    return IM_INTERNAL;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The deletion thread
// ---------------------------------------------------------------------------

int UpdateStats(void* record, int copyType, int examined, int deleted);

// Atomic because a test sets it from its own thread while the deletion thread may be reading it.
std::atomic<imx::ExpBatchCall> gExpBatchCall{nullptr};

// Hands the fill array over and waits until the deletion thread took it
// (or the run was cancelled, or `orDuration` and the duration ended).
void HandOver(ExpRec* r, bool orDuration) {
  pkAcquireMutex(&r->mutex);
  // From here until the deletion thread clears handOver the scan does not touch the fill array. On
  // return without a cancel or an ended duration, fill points to the other array and fillCount is
  // 0.
  r->handOver = 1;
  TRACE(TR_IMEXP, "Signalling for delete from ExpirationProcess with batchSize %d and delBatchAllowed %s.\n",
        r->fillCount, r->batchAllowed ? "True" : "False");
  pkSignalCondition(&r->ready);
  int64_t began = pkMonotonicMs();
  while (r->handOver && !r->cancel && !(orDuration && r->durationEnded)) pkWaitCondition(&r->taken, &r->mutex);
  // The wait is counted in whole seconds for each call, so one of 900 ms adds nothing to the trace
  // figure.
  r->stallSeconds += static_cast<uint32_t>((pkMonotonicMs() - began) / 1000);
  pkReleaseMutex(&r->mutex);
  TRACE(TR_IMEXP, "Returned from wait for hasBatch in ExpirationProcess.\n");
}

// A type other than 1, 2 and 5 answers 1, which the caller adds to its failures, so the batch is
// aborted instead of committed with an object it cannot count.
int CountDeletion(int copyType, uint64_t objId, int* back, int* arch) {
  if (copyType == 1) ++*back;
  else if (copyType == 2 || copyType == 5) ++*arch;
  else {
    OUT_DIAG("Error determining copytype %d for object %u %u.~", copyType, Hi(objId), Lo(objId));
    return 1;
  }
  return 0;
}

// The expiration rows of items[from..to], which the scan read one after
// the other: one range delete from the first key to the last, bounded to one
// row more than the items, inside a savepoint; a range that holds another
// row (one came in between since the scan) is rolled back and the rows go
// by their keys. A single item, and every item in the storage agent (no
// local savepoints), goes by its key. 0, or a failure (the batch is then
// aborted).
int DeleteExpiringRows(tmTxnDesc* t, const ExpItem* items, int from, int to) {
  TableHandle* h = nullptr;
  int rc = tbOpen(t, kExpiringObjects, &h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kExpiringObjects);
    return 1;
  }
  unsigned char lowDate[PACKED_DATE_LENGTH], highDate[PACKED_DATE_LENGTH];
  if (to > from && pkIsServerRole() != 0) {
    const ExpItem &a = items[from], &b = items[to];
    ColumnVector low[kExpCols]{}, high[kExpCols]{};
    KeyColumns(low, lowDate, a.nodeId, a.fsId, a.copyType, a.cgId, a.mcId, a.base, a.objId);
    KeyColumns(high, highDate, b.nodeId, b.fsId, b.copyType, b.cgId, b.mcId, b.base, b.objId);
    const int32_t n = to - from + 1;
    int32_t deleted = 0;
    dbBeginSavePoint(t);
    // Asking for one row more than expected shows whether the range holds a stranger. For items 3
    // to 7, n is 5 and the limit 6: a count of 6 means another row lies between them, and 4 means
    // one is missing. Either way the savepoint is rolled back.
    rc = tbDeleteRange(h, low, 7, high, 7, n + 1, &deleted);
    if (rc == 0 && deleted == n) {
      dbCommitSavePoint(t);
      return 0;
    }
    dbRollbackSavePoint(t);
    if (rc != 0 && rc != TB_NOT_FOUND) {
      outMsgf(104, __FILE__, __LINE__, rc, kExpiringObjects);
      return 1;
    }
    TRACE(TR_IMEXP, "Expiration rows of %d objects were %d rows - deleted one by one.\n", static_cast<int>(n),
          static_cast<int>(deleted));
  }
  for (int i = from; i <= to; ++i) {
    const ExpItem& it = items[i];
    ColumnVector key[kExpCols]{};
    KeyColumns(key, lowDate, it.nodeId, it.fsId, it.copyType, it.cgId, it.mcId, it.base, it.objId);
    unsigned char scratch[TB_ROW_BUFFER_SIZE];
    // By key, a row that is not there is a failure as well. It makes the caller abort the batch,
    // and the objects are then tried again one by one.
    rc = tbDelete(h, key, scratch, sizeof scratch);
    if (rc != 0) {
      outMsgf(104, __FILE__, __LINE__, rc, kExpiringObjects);
      return 1;
    }
  }
  return 0;
}

// The deletion of one batch in one transaction: its failures (0 when the
// batch committed or was empty). `unforced`: the commit need not wait for
// the force of its record (the database still waits when the batch freed
// disk-storage blocks).
int DeleteOneBatch(ExpRec* r, ExpItem* items, int count, bool unforced = false) {
  if (imx::ExpBatchCall call = gExpBatchCall.load(); call != nullptr) call(count);
  tmTxnDesc* t = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &t) != 0) {
    OUT_DIAG("Expiration skipping deletion batch for %d files - error beginning transaction.~", count);
    AddError(r, count);
    return 0;
  }
  imNoMarkFsDeletes(t);
  // The locks are held to the transaction's end: an item of the same file
  // space and kind as the one locked before it (the scan gives them in key
  // order) shares that item's lock and its answer.
  const ExpItem* same = nullptr;
  // Backup items share with backup items, and the types 2 and 5 count as one kind because
  // LockFilespace takes the archive lock for both. A refused lock is shared too, so it is not
  // asked for again for the items that follow.
  auto sameLock = [&](const ExpItem& it) {
    return same != nullptr && same->nodeId == it.nodeId && same->fsId == it.fsId &&
           (same->copyType == 1) == (it.copyType == 1);
  };
  // Archive items of nodes indexed by description are locked first.
  for (int i = 0; i < count; ++i) {
    ExpItem& it = items[i];
    it.locked = it.handled = it.indexed = 0;
    if (it.objId == 0 || (it.copyType != 2 && it.copyType != 5)) continue;
    if (sameLock(it)) {
      it.locked = same->locked;
      it.indexed = same->indexed;
      it.handled = 1;
      continue;
    }
    int converted = 0;
    // When the node's index state cannot be read, the item is marked handled with locked still 0.
    // The second pass then leaves it alone, and the deletion loop passes over it.
    if (ImIsArchConverted(t, it.nodeId, 1, nullptr, &converted) != 0) {
      it.handled = 1;
      continue;
    }
    it.indexed = static_cast<uint8_t>(converted);
    if (converted) {
      int indexed = 0;
      it.locked = imx::LockFilespace(t, it.nodeId, it.fsId, it.copyType, &indexed) == 0 ? 1 : 0;
      it.handled = 1;
      same = &it;
    }
  }
  // The second pass starts again from the first item and takes the locks the first one left: those
  // of backup items and of archive items whose node is not indexed by description.
  same = nullptr;
  for (int i = 0; i < count; ++i) {
    ExpItem& it = items[i];
    if (it.objId == 0 || it.handled) continue;
    if (sameLock(it)) {
      it.locked = same->locked;
      it.indexed = same->indexed;
      continue;
    }
    int indexed = 0;
    it.locked = imx::LockFilespace(t, it.nodeId, it.fsId, it.copyType, &indexed) == 0 ? 1 : 0;
    it.indexed = static_cast<uint8_t>(indexed);
    same = &it;
  }
  int failures = 0, back = 0, arch = 0;
  // The last item dealt with, in scan order. It becomes the restart position when the transaction
  // commits.
  const ExpItem* position = nullptr;
  bool gone = false;
  // The items whose expiration rows are left for one delete of their run:
  // from runFrom to runTo, each read by the scan right after the one before.
  int runFrom = -1, runTo = -1;
  // Deletes the expiration rows saved up so far, if there are any, and forgets the run. A failure
  // is added to the count, which ends the loop and keeps the batch from committing.
  auto flushRun = [&] {
    if (runFrom >= 0 && DeleteExpiringRows(t, items, runFrom, runTo) != 0) ++failures;
    runFrom = runTo = -1;
  };
  // The loop stops at the first failure, since the whole transaction will be aborted. A cancel
  // stops it too, but then the items already done are committed with a position that covers just
  // them.
  for (int i = 0; i < count && failures == 0 && !Cancelled(r); ++i) {
    ExpItem& it = items[i];
    if (!it.locked) continue;
    TRACE(TR_IMEXP, "Processing delArray item %d for %u %u.\n", i, Hi(it.objId), Lo(it.objId));
    int64_t began = pkMonotonicMs();
    int committed = 0, expiringLeft = 0;
    // An item that does not follow the run's last one in the scan closes
    // the run first.
    if (runFrom >= 0 && (runTo != i - 1 || !it.adjacent)) flushRun();
    int rc = it.copyType == 1
                 ? ImDeleteInactiveVersion(&t, it.objId, it.nodeId, it.fsId, r->skipDirs, UpdateStats, r, 1, &committed,
                                           &expiringLeft)
                 : ImDeleteObjectFast(&t, it.objId, r->skipDirs, it.indexed ? 1 : 0, UpdateStats, r, 1, &committed);
    // Only the backup call can leave the expiration row to this function. For other items
    // expiringLeft stays 0, and a run that is open is closed at once.
    if (rc == 0 && expiringLeft) {
      if (runFrom < 0) runFrom = i;
      runTo = i;
    } else if (runFrom >= 0) {
      flushRun();
    }
    int64_t seconds = (pkMonotonicMs() - began) / 1000;
    if (seconds > 300)
      TRACE(TR_IMEXP, "Object (%d %d %u.%u) deletion took %d seconds.\n", it.nodeId, it.fsId, Hi(it.objId),
            Lo(it.objId), static_cast<int>(seconds));
    // An object that is already gone is finished work: the position moves past it, but it is not
    // counted as deleted. A kept object moves the position as well.
    if (rc == 0 || rc == IM_NOT_FOUND) {
      position = &it;
      if (rc == 0) failures += CountDeletion(it.copyType, it.objId, &back, &arch);
    } else if (rc == IM_KEPT) {
      position = &it;
    } else {
      TRACE(TR_IMEXP, "Failure (rc=%d) deleting object %u %u - will attempt to recover.\n", rc, Hi(it.objId),
            Lo(it.objId));
      ++failures;
      if (rc == 37) gone = true;
    }
  }
  // After code 37 the transaction is neither ended nor aborted here. The failure count is still
  // returned, so the caller goes on to the single deletions.
  if (gone) return failures;
  if (failures == 0) flushRun();
  if (failures == 0 && position != nullptr) {
    unsigned char bytes[kRestartLength];
    EncodePosition(*position, bytes);
    // The position goes into the same transaction as the deletions, so both become permanent or
    // neither does. If it cannot be written, the deletions are undone and the batch counts as
    // failed.
    if (WriteRestart(t, bytes) != 0) {
      tmAbort(t);
      return 1;
    }
    char tid[TM_TSN_TEXT_SIZE] = {};
    tmPrtTid(t, tid);
    if (unforced) dbCommitUnforced(t);
    int rc = tmEnd(t);
    if (rc != 0) {
      if (rc == TM_ABORTED) OUT_DIAG("Expiration Delete Transaction %s was aborted - Processing will continue.~", tid);
      else outMsgf(107, __FILE__, __LINE__, tid);
      // At least 1 even when nothing was counted, because a result of 0 would tell the caller that
      // the batch had committed and needs no second attempt.
      return back + arch > 0 ? back + arch : 1;
    }
    // The batch's counts are added only after its commit, so an aborted batch leaves no trace in
    // these figures.
    pkAcquireMutex(&r->mutex);
    r->backDel += back;
    r->archDel += arch;
    pkReleaseMutex(&r->mutex);
    TRACE(TR_IMEXP, "backDel=%d, archDel=%d.\n", back, arch);
    return 0;
  }
  if (failures == 0) TRACE(TR_IMEXP, "Aborting txn - reportPos.nodeID %d?\n", 0);
  tmAbort(t);
  return failures;
}

// A failed batch again, one object per transaction.
void RecoverBatch(ExpRec* r, ExpItem* items, int count) {
  // One object that cannot be deleted would otherwise hold back the whole batch. Here it costs
  // only its own transaction. The restart position is not written on this path; it moves again
  // with the next batch that commits.
  for (int i = 0; i < count; ++i) {
    ExpItem& it = items[i];
    if (it.objId == 0) continue;
    pkAcquireMutex(&r->mutex);
    // An ended duration stops this loop as a cancel does. The objects not reached keep their
    // expiration rows, since their batch was aborted.
    bool stop = r->cancel || r->durationEnded;
    pkReleaseMutex(&r->mutex);
    if (stop) return;
    tmTxnDesc* t = nullptr;
    if (tmBeginNamed(__FILE__, __LINE__, &t) != 0) {
      AddError(r);
      continue;
    }
    int indexed = 0;
    if (imx::LockFilespace(t, it.nodeId, it.fsId, it.copyType, &indexed) != 0) {
      tmAbort(t);
      continue;
    }
    int deleted = 0;
    int rc = imDeleteObject(&t, it.objId, 1, 1, &deleted, 1, nullptr);
    // Someone else may have deleted the object meanwhile. That is no error: the transaction ends
    // normally, and deleted = 0 keeps the object out of the counts.
    if (rc == IM_NOT_FOUND) rc = 0, deleted = 0;
    if (rc != 0) {
      AddError(r);
      if (!r->quiet) {
        char node[65] = {}, fs[IM_FS_NAME_MAX + 1] = {}, name[IM_OBJ_NAME_SIZE] = {};
        int copy = 0;
        if (imResolveObject(t, it.objId, &copy, node, fs, name, nullptr, 1, nullptr) == 0) outMsgf(848, node, fs, name);
        else TRACE(TR_IMEXP, "Object %d.%d could not be deleted - expiration will continue.\n", Hi(it.objId), Lo(it.objId));
      }
      tmAbort(t);
      if (rc == IM_NO_NEW_TXN) return;
      continue;
    }
    char tid[TM_TSN_TEXT_SIZE] = {};
    tmPrtTid(t, tid);
    if (tmEnd(t) != 0) {
      outMsgf(107, __FILE__, __LINE__, tid);
      AddError(r);
      continue;
    }
    if (deleted == 0) continue;
    pkAcquireMutex(&r->mutex);
    if (it.copyType == 1) ++r->backDel;
    else if (it.copyType == 2) ++r->archDel;
    else if (it.copyType != 5) OUT_DIAG("Unknown copytype for object.~");
    pkReleaseMutex(&r->mutex);
  }
}

// Deletes the gathered items in one transaction, a failed transaction's
// items again one by one; the gathering is empty afterwards.
void DeleteGathered(ExpRec* r, ExpItem* gathered, int* count, bool unforced = false) {
  if (*count == 0) return;
  int failures = DeleteOneBatch(r, gathered, *count, unforced);
  if (failures != 0) RecoverBatch(r, gathered, *count);
  *count = 0;
}

// Waits for hand-overs, copies each into its gathering and commits the gathering when it is full,
// when a batch may not wait or when the run ends. It works beside the scan, which waits only until
// its array has been taken. A cancel makes it leave without deleting what it has gathered.
int DeleteFilesThread(void* argument) {
  auto* r = static_cast<ExpRec*>(argument);
  const char* why = "done";
  uint32_t batches = 0;
  // Hand-overs are gathered and deleted kHandOversPerCommit at a time (a
  // hand-over whose batch may not wait, and the run's end, delete what is
  // gathered at once). Nothing gathered is deleted before its commit, and
  // the restart position moves only with a commit, so a run cut short
  // examines the gathered objects again.
  auto* gathered = static_cast<ExpItem*>(PK_ALLOC(sizeof(ExpItem) * kCommitItems));
  int gatheredCount = 0;
  int fullCommits = 0;
  for (;;) {
    pkAcquireMutex(&r->mutex);
    int64_t began = pkMonotonicMs();
    while (!r->handOver && !r->cancel && !r->done && !r->durationEnded) pkWaitCondition(&r->ready, &r->mutex);
    r->delStall += static_cast<uint32_t>((pkMonotonicMs() - began) / 1000);
    bool end = false;
    // The order of the tests matters. A cancel wins over everything, while an ended duration or a
    // finished scan ends the thread only once no hand-over is pending, so the last batch is still
    // taken.
    if (r->cancel) {
      why = "cancel", end = true;
    } else if (r->durationEnded && !r->handOver) {
      why = "duration end", end = true;
    } else if (!r->handOver && r->done) {
      why = "done", end = true;
    }
    if (end) {
      TrPrintf(__FILE__, __LINE__, "DeleteFilesThread exiting on %s.\n", why);
      // Clearing the flag and waking the scan lets HandOver return even though its batch was not
      // taken; otherwise the scan could wait for a thread that has gone.
      r->handOver = 0;
      const bool cancelled = r->cancel != 0;
      pkBroadcastCondition(&r->taken);
      pkReleaseMutex(&r->mutex);
      // A cancel undoes what was gathered and not yet committed; the end
      // of the scan (its duration's included) deletes it.
      if (!cancelled && gathered != nullptr) DeleteGathered(r, gathered, &gatheredCount);
      break;
    }
    ExpItem* batch = r->fill;
    int count = r->fillCount;
    const bool mayWait = r->batchAllowed != 0;
    // The scan gets the array that is free, and the one just filled stays at del. All of this
    // happens under the mutex, and handOver is cleared last, so the scan cannot see a half-made
    // exchange.
    r->fill = r->del;
    r->del = batch;
    r->fillCount = 0;
    r->handOver = 0;
    TRACE(TR_IMEXP, "DeleteFilesThread signaling batch received with count %d fillBatch %x, delBatch %x.\n", count,
          static_cast<unsigned>(reinterpret_cast<uintptr_t>(r->fill)),
          static_cast<unsigned>(reinterpret_cast<uintptr_t>(r->del)));
    // The hand-over is copied before the scan may fill its buffer again.
    bool copied = false;
    if (gathered != nullptr && count > 0) {
      std::memcpy(static_cast<void*>(gathered + gatheredCount), batch, sizeof(ExpItem) * static_cast<size_t>(count));
      gatheredCount += count;
      copied = true;
    }
    pkBroadcastCondition(&r->taken);
    bool cancelled = r->cancel != 0;
    pkReleaseMutex(&r->mutex);
    if (cancelled) {
      TrPrintf(__FILE__, __LINE__, "DeleteFilesThread exiting on %s.\n", "cancel");
      break;
    }
    ++batches;
    if (count == 0) continue;
    if (!copied) {
      // Without room for a gathering each hand-over is its own transaction.
      int failures = DeleteOneBatch(r, r->del, count);
      // Without the gathering the items are still in the record's own array. The scan cannot fill
      // that array meanwhile, because its next hand-over is taken only after this thread comes
      // back to the top of the loop.
      if (failures != 0) RecoverBatch(r, r->del, count);
      continue;
    }
    if (!mayWait) {
      DeleteGathered(r, gathered, &gatheredCount);
    } else if (gatheredCount + kBatchSize > kCommitItems) {
      // The third argument is false for full commits 0, 64, 128 and so on, which wait for the log,
      // and true for those between. Only full gatherings are counted; the other calls use the
      // default and wait.
      DeleteGathered(r, gathered, &gatheredCount, fullCommits % kForcedEvery != 0);
      ++fullCommits;
    }
  }
  if (gathered != nullptr) PK_FREE(gathered);
  TRACE(TR_IMEXP,
        "EXPIRATION DELETION THREAD EXITING - batches processed %d, total deleted count %u, total stall time %u.\n",
        static_cast<int>(batches), static_cast<unsigned>(r->backDel + r->archDel), r->delStall);
  return 0;
}

// Given to the deletion calls as their progress callback, with the record as an untyped pointer.
// It adds what was done and answers IM_STATS_ENDED once the run is cancelled or its duration is
// over, which tells the deletion to end early. issued937 keeps the message to one for each run.
int UpdateStats(void* record, int copyType, int examined, int deleted) {
  auto* r = static_cast<ExpRec*>(record);
  if (r == nullptr) return 0;
  pkAcquireMutex(&r->mutex);
  int rc = 0;
  if (copyType == 1) r->backDel += deleted;
  else if (copyType == 2) r->archDel += deleted;
  else {
    pkReleaseMutex(&r->mutex);
    OUT_DIAG("Error updating expiration statistics for copytype %d.~", copyType);
    return IM_INTERNAL;
  }
  r->examined += examined;
  if (r->cancel || r->durationEnded) {
    if (!r->issued937 && !r->quiet) outMsgf(937, static_cast<int>(r->process));
    r->issued937 = 1;
    rc = IM_STATS_ENDED;
  }
  pkReleaseMutex(&r->mutex);
  return rc;
}

// ---------------------------------------------------------------------------
// Virtual-volume data stored here by another server
// ---------------------------------------------------------------------------

int Commit(tmTxnDesc* t) {
  // The transaction's text id is taken before tmEnd, because the descriptor must not be used after
  // it and the messages need the id. On a failure the caller likewise has to forget its pointer.
  char tid[TM_TSN_TEXT_SIZE] = {};
  tmPrtTid(t, tid);
  int rc = tmEnd(t);
  if (rc == 0) return 0;
  if (rc == TM_ABORTED) {
    outMsgf(2183, tid);
    return IM_TXN_ABORTED;
  }
  outMsgf(107, __FILE__, __LINE__, tid);
  return IM_INTERNAL;
}

// Works with two transactions: one keeps the search over the file space's archive objects open,
// the other deletes and is committed every 17 objects. With a single transaction, the first commit
// would also end the search.
int ExpireVVData(ExpRec* r, const VvFs& v) {
  tmTxnDesc *read = nullptr, *del = nullptr;
  if (StartTransaction(r, &read) != 0) return IM_NO_MEMORY;
  if (StartTransaction(r, &del) != 0) {
    tmAbort(read);
    return IM_NO_MEMORY;
  }
  auto lock = [&]() {
    // The file space lock belongs to the deleting transaction and ends with it, so it has to be
    // taken again after each intermediate commit.
    if (ImLockFileSpace(del, v.nodeId, v.fsId, xLock) != 0) {
      outMsgf(2026, kCommand);
      return false;
    }
    return true;
  };
  if (!lock()) {
    tmAbort(read);
    tmAbort(del);
    return IM_INTERNAL;
  }
  TableHandle* h = nullptr;
  int rc = tbOpen(read, kArchiveObjects, &h);
  ColumnVector bound[2] = {};
  Int32(bound[0], v.nodeId);
  Int32(bound[1], v.fsId);
  if (rc != 0 || tbSearchBounds(h, bound, 2, 0, bound, 2, 0) != 0) {
    outMsgf(rc != 0 ? 101 : 105, __FILE__, __LINE__, rc, kArchiveObjects);
    tmAbort(read);
    tmAbort(del);
    return IM_INTERNAL;
  }
  PackedDate now{};
  LocalDate(&now);
  int result = 0, rows = 0, pending = 0, errors = 0;
  ColumnVector row[kArchiveCols];
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  while (result == 0 && tbFetchNext(h, row, buffer, sizeof buffer) == 0) {
    if (++rows % 9 == 0 && Cancelled(r)) break;
    uint64_t objId = GetInt64(row[6]);
    const ColumnVector& info = row[8];
    if (info.type != TB_COL_STRING || info.pointer == nullptr) continue;
    unsigned char date1[7] = {}, date2[7] = {};
    if (sm::ParseObjInfo(static_cast<const unsigned char*>(info.pointer), static_cast<int>(info.value), nullptr,
                         nullptr, nullptr, nullptr, 0, date1, date2, nullptr, nullptr) != 0) {
      OUT_DIAG("Error parsing object information for %d %d and object %u %u.~", v.nodeId, v.fsId, Hi(objId),
               Lo(objId));
      result = IM_INTERNAL;
      break;
    }
    // The deletion date that the other server set: year (2 bytes, high
    // first), month, day, hour, minute, second; none while the year is 0.
    int year = (date2[0] << 8) | date2[1];
    if (year == 0) continue;
    // The packed year counts from 1900. The bytes 07 E8 give 2024, stored as 124. A year below
    // 1900 is stored as 0 and refused by the next test together with impossible months and days.
    PackedDate date{static_cast<uint8_t>(year >= 1900 ? year - 1900 : 0), date2[2], date2[3], date2[4], date2[5],
                    date2[6]};
    if (year < 1900 || date.mon < 1 || date.mon > 12 || date.day < 1 || date.day > 31) {
      ++errors;
      if (errors <= 63) OUT_DIAG("Error comparing deletion date for object %u %u.~", Hi(objId), Lo(objId));
      continue;
    }
    // A deletion date that is not in the past cannot be right for an object already deleted by the
    // other server. It counts as an error and the object stays. For this and the other object
    // errors, messages stop after the 63rd while counting goes on.
    if (CmpDate(date, now) >= 0) {
      ++errors;
      if (errors <= 63) OUT_DIAG("Error comparing deletion date for object %u %u.~", Hi(objId), Lo(objId));
      continue;
    }
    // The object is kept for the grace days after its deletion date. With 5 grace days, one
    // deleted 3 days ago stays and one deleted 5 days ago goes.
    if (SubDate(now, date) < v.graceDays) continue;
    int count = 0;
    rc = imDeleteObject(&del, objId, 1, 1, &count, 1, nullptr);
    if (rc == 0) {
      TRACE(TR_IMEXP, "Expiration deleted object %d.%d.\n", Hi(objId), Lo(objId));
      ++pending;
    } else {
      ++errors;
      if (errors < 64) {
        if (rc == IM_NOT_FOUND) outMsgf(875, Hi(objId), Lo(objId));
        else OUT_DIAG("Object %d.%d could not be deleted - expiration will continue.~", Hi(objId), Lo(objId));
      }
    }
    // The objects are added to the run's figures only after their commit, and pending starts again
    // at 0. The pointer del is set to null on the failures here, so the end of the function does
    // not touch a transaction that is over.
    if (pending == 17) {
      if ((result = Commit(del)) != 0) {
        del = nullptr;
        break;
      }
      pkAcquireMutex(&r->mutex);
      r->archDel += pending;
      pkReleaseMutex(&r->mutex);
      pending = 0;
      if (StartTransaction(r, &del) != 0) {
        del = nullptr;
        result = IM_NO_MEMORY;
        break;
      }
      if (!lock()) result = IM_INTERNAL;
    }
  }
  AddError(r, errors);
  tmAbort(read);
  if (del != nullptr) {
    // A cancel leaves the loop with result 0, so the deletions made since the last commit are
    // kept. After a failure they are undone.
    if (result == 0) {
      if ((result = Commit(del)) == 0) {
        pkAcquireMutex(&r->mutex);
        r->archDel += pending;
        pkReleaseMutex(&r->mutex);
      }
    } else {
      tmAbort(del);
    }
  }
  return result == 0 ? 0 : IM_INTERNAL;
}

// Deletes nothing on this platform: it traces that and answers 0, so the two counters for these
// objects stay 0 in the run's messages.
int ExpireDBbkSeriesAndRPFs(ExpRec*) {
  TRACE(TR_IMEXP,
        "Expiration of database backup series and recovery plan files is denied - RVX support is not available for "
        "server platform.\n");
  return 0;
}

// ---------------------------------------------------------------------------
// The scan
// ---------------------------------------------------------------------------

// Reads the restart position into the lower bound: 1 with a position, 0
// without one.
int ReadRestart(TableHandle* attributes, ExpItem* position) {
  ColumnVector row[kAttributeCols] = {};
  Text(row[0], kRestartKey);
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  int rc = tbFetch(attributes, row, buffer, sizeof buffer);
  if (rc == TB_NOT_FOUND) {
    TRACE(TR_IMEXP, "No restart record available - doing full expiration.\n");
    return 0;
  }
  // A position that cannot be read, has the wrong type or is shorter than 36 bytes is not an
  // error. The run then starts from the first row, which costs time but passes over nothing.
  if (rc != 0 || row[4].type != TB_COL_STRING || row[4].value < static_cast<uint32_t>(kRestartLength) ||
      row[4].pointer == nullptr) {
    TRACE(TR_IMEXP, "Doing full expiration.\n");
    return 0;
  }
  *position = DecodePosition(static_cast<const unsigned char*>(row[4].pointer));
  if (position->nodeId == 0) {
    TRACE(TR_IMEXP, "Doing full expiration.\n");
    return 0;
  }
  return 1;
}

int AddVvFs(ExpRec* r, int32_t node, int32_t fs, int32_t grace) {
  // The scan can meet the same file space again, for instance when another copy type follows. The
  // search keeps it from being listed, and later expired, twice.
  for (VvFs* v = r->vv; v != nullptr; v = v->next)
    if (v->nodeId == node && v->fsId == fs) return 0;
  auto* v = static_cast<VvFs*>(PK_ALLOC(sizeof(VvFs)));
  if (v == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "Virtual Volume Expiration Extension", static_cast<int>(sizeof(VvFs)));
    return 5;
  }
  *v = VvFs{node, fs, grace, r->vv};
  r->vv = v;
  TRACE(TR_IMEXP, "Virtual volume expiration entry added for (%d %d).~", node, fs);
  return 0;
}

// One expiration scan: its transactions, the two tables, where the reports
// stand and how the scan ended.
struct ExpScan {
  ExpRec* r;
  tmTxnDesc* scan = nullptr;
  // Separate from scan so that it can be ended and begun again when the class changes, while the
  // search over the expiring objects stays open in the other one.
  tmTxnDesc* policy = nullptr;
  TableHandle* h = nullptr;
  TableHandle* attributes = nullptr;
  int scanFailed = 0;
  int result = 0;
  bool cancelled = false;
  PackedDate now{};
  int32_t reportNode = -1, reportFs = -1;
  uint32_t rows = 0;
  bool lastAppended = false;  // the row read before this one was handed on

  // Notes the failure without ending anything. The transactions, the deletion thread and the
  // closing message are still dealt with by End and Finish, so a caller returns and lets them run.
  void Fail(int code) {
    scanFailed = 1;
    result = code;
  }
  bool Open();
  void SetBounds();
  bool CheckFileSpace(const ExpRow& e, bool fsChanged, bool* skip, bool* reposition);
  bool QueueIfExpired(const ExpRow& e, bool* reposition, bool* appended);
  bool ExamineRow(const ExpRow& e);
  void ScanRows();
  void End();
  void Finish();
};

// The scan's transaction and tables, the search bounds and the policy
// transaction; false when the scan cannot begin (the message issued).
bool ExpScan::Open() {
  // False is returned for this failure only. Later ones are noted with Fail and the function
  // answers true, because the run must then still go through End and Finish.
  if (StartTransaction(r, &scan) != 0) {
    outMsgf(860, static_cast<int>(r->process), 0, 0, 0, 0, 0, r->errors);
    return false;
  }
  imExpireRestore();
  int rc = tbOpen(scan, kExpiringObjects, &h);
  if (rc == 0) rc = tbOpen(scan, kAttributes, &attributes);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, h == nullptr ? kExpiringObjects : kAttributes);
    tmAbort(scan);
    scan = nullptr;
    Fail(IM_INTERNAL);
  }
  if (!scanFailed) SetBounds();
  if (!scanFailed) {
    ResetCache(r);
    if (StartTransaction(r, &policy) != 0) Fail(IM_NO_MEMORY);
  }
  LocalDate(&now);
  return true;
}

// The nodes of a partial expiration, or the restart position of the last
// run that did not end.
void ExpScan::SetBounds() {
  ColumnVector low[7] = {}, high[1] = {};
  // Declared at this level because the date column of the lower bound is built from it, and the
  // bound is used at the end of the function.
  unsigned char dateBytes[PACKED_DATE_LENGTH];
  int lowCount = 0, lowFlag = 0, highCount = 0;
  // With a node range both ends are included and a saved position is not read. Without one, the
  // search begins just after the saved key, with all seven columns given and the bound excluded,
  // since the object at that position was already dealt with.
  if (r->beginNode != 0) {
    TRACE(TR_IMEXP, "Doing partial expiration: beginNodeId=%d, endNodeId=%d.\n", r->beginNode, r->endNode);
    Int32(low[0], r->beginNode);
    Int32(high[0], r->endNode);
    lowCount = highCount = 1;
  } else {
    ExpItem p{};
    if (ReadRestart(attributes, &p)) {
      TRACE(TR_IMEXP, "Expiration restarting from [%d %d %d %d %d (%d %d %d %d %d %d)(%u %u)].\n", p.nodeId, p.fsId,
            p.copyType, p.cgId, p.mcId, p.base.year, p.base.mon, p.base.day, p.base.hour, p.base.min, p.base.sec,
            Hi(p.objId), Lo(p.objId));
      if (!r->quiet) {
        ExpRow e{};
        e.nodeId = p.nodeId;
        e.fsId = p.fsId;
        e.copyType = p.copyType;
        e.mcId = p.mcId;
        ReportPos(e);
      }
      KeyColumns(low, dateBytes, p.nodeId, p.fsId, p.copyType, p.cgId, p.mcId, p.base, p.objId);
      lowCount = 7;
      lowFlag = 1;
    }
  }
  if (tbSearchBounds(h, lowCount ? low : nullptr, lowCount, lowFlag, highCount ? high : nullptr, highCount, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kExpiringObjects);
    Fail(IM_INTERNAL);
  }
}

// A file space the scan enters: one being deleted is passed over, and one
// whose node uses another server's policy goes to the virtual-volume list.
// False when the scan must stop.
bool ExpScan::CheckFileSpace(const ExpRow& e, bool fsChanged, bool* skip, bool* reposition) {
  if (!fsChanged || e.fsId == IM_BACKUPSET_FS_ID) return true;
  int local = 1;
  int32_t grace = 0;
  int rc = ImIsLocalPolicyUsed(policy, e.nodeId, e.fsId, &local, &grace);
  if (rc != 0) {
    // One more attempt after half a second covers a passing failure. If it fails again, an error
    // is counted and the row is skipped without moving the scan, so the next row of the file space
    // asks anew.
    pkDelayThread(500);
    rc = ImIsLocalPolicyUsed(policy, e.nodeId, e.fsId, &local, &grace);
  }
  if (rc != 0) {
    TRACE(TR_IMEXP, "Error %u determining if expiration is allowed for node %d filespace %d.\n",
          static_cast<unsigned>(rc), e.nodeId, e.fsId);
    AddError(r);
    *skip = true;
  } else if (!local) {
    if (AddVvFs(r, e.nodeId, e.fsId, grace) != 0) {
      Fail(5);
      return false;
    }
    *skip = *reposition = true;
  }
  return true;
}

// The row's retention by its policy, and the row queued for the deletion
// thread when it has expired. False when the scan must stop.
bool ExpScan::QueueIfExpired(const ExpRow& e, bool* reposition, bool* appended) {
  int16_t first = kUnknown, second = kUnknown;
  // A row without a policy answer counts as an error and stays where it is. The scan goes on with
  // the next row, so one broken class does not end the run.
  if (GetPolicyRetention(policy, r, e, &first, &second) != 0) {
    AddError(r);
    return true;
  }
  int expired = 0, repos = 0;
  ExpirationQualifies(policy, e, first, second, now, &expired, &repos);
  *reposition = repos != 0;
  int mayGoOn = 1;
  // Asked only for rows that have expired, because the check reads the group table and perhaps a
  // backup row. A result other than 0, failures included, keeps the object.
  if (expired && HasDependent(policy, e, &mayGoOn) != 0) expired = 0;
  if (!expired) return true;
  pkAcquireMutex(&r->mutex);
  // Holds because a full array is handed over in the same call that filled it, and the scan ends
  // if the hand-over was cut short by a cancel.
  PK_ASSERT(r->fillCount < kBatchSize, "EXPBATCH001");
  ExpItem& it = r->fill[r->fillCount++];
  it = ExpItem{e.objId, e.copyType, e.nodeId, e.fsId, e.cgId, e.mcId, e.base, 0, 0, 0,
               static_cast<uint8_t>(lastAppended ? 1 : 0)};
  bool full = r->fillCount == kBatchSize;
  r->batchAllowed = mayGoOn;
  ++r->queued;
  pkReleaseMutex(&r->mutex);
  *appended = true;
  // Besides a full array, an item that may not wait sends the batch off at once, so a hand-over
  // can hold from 1 to 16 items.
  if (full || !mayGoOn) {
    HandOver(r, false);
    if (Cancelled(r)) {
      cancelled = true;
      return false;
    }
  }
  return true;
}

// One row of the expiring objects: false when the scan must stop.
bool ExpScan::ExamineRow(const ExpRow& e) {
  TRACE(TR_IMEXP, "Expiration Examining the folowing entry: \n   (%d)(%d)(%d)(%d)(%d)(%d/%d/%d %d:%d)(%d.%d)\n",
        e.nodeId, e.fsId, e.copyType, e.cgId, e.mcId, e.base.mon, e.base.day, e.base.year + 1900, e.base.hour,
        e.base.min, Hi(e.objId), Lo(e.objId));
  bool reposition = false, appended = false, skip = false;
  // A dropped cache counts as a change of file space, as there is then no previous row to compare
  // with. The file space checks are made again in that case.
  bool fsChanged = !r->cacheValid || r->cNode != e.nodeId || r->cFs != e.fsId;
  if (fsChanged && imCheckFSDeletion(e.nodeId, e.fsId)) {
    skip = reposition = true;
  }
  // The position is reported once when the scan enters a file space. The last one reported is kept
  // apart from the cache, so a dropped cache does not repeat the message.
  if (!skip && (e.nodeId != reportNode || e.fsId != reportFs)) {
    reportNode = e.nodeId;
    reportFs = e.fsId;
    if (!r->quiet) ReportPos(e);
  }
  if (!skip && !CheckFileSpace(e, fsChanged, &skip, &reposition)) return false;
  // The policy transaction is replaced before a class is looked up afresh, so it does not stay
  // open for the whole scan. The test matches the first cache test of GetPolicyRetention; the file
  // space is left out because the retention does not depend on it.
  if (!skip && (!r->cacheValid || r->cNode != e.nodeId || r->cCopy != e.copyType || r->cCg != e.cgId ||
                r->cMc != e.mcId)) {
    tmAbort(policy);
    policy = nullptr;
    if (StartTransaction(r, &policy) != 0) {
      Fail(IM_NO_MEMORY);
      return false;
    }
  }
  if (!skip && !QueueIfExpired(e, &reposition, &appended)) return false;
  // Rows that were skipped or kept set this to false, so the next queued item is not marked
  // adjacent and the deletion thread will not span the row between them with a range delete.
  lastAppended = appended;
  // After a queued row the scan stays in the class, as the following rows may have expired too. It
  // jumps only from a row that was not queued.
  if (reposition && !appended && ResetExpirationSearch(r, h, e) != 0) {
    Fail(IM_INTERNAL);
    return false;
  }
  if (rows % 8 == 0 && Cancelled(r)) {
    cancelled = true;
    return false;
  }
  return true;
}

// Every row of the expiring objects in key order, until the end, a
// failure, the run's duration or a cancel.
void ExpScan::ScanRows() {
  while (!scanFailed) {
    ColumnVector c[kExpCols];
    unsigned char buffer[TB_ROW_BUFFER_SIZE];
    int rc = tbFetchNext(h, c, buffer, sizeof buffer);
    if (rc == TB_NOT_FOUND) break;
    if (rc != 0) {
      outMsgf(106, __FILE__, __LINE__, rc, kExpiringObjects);
      Fail(IM_INTERNAL);
      break;
    }
    ExpRow e = ReadRow(c);
    ++rows;
    pkAcquireMutex(&r->mutex);
    ++r->examined;
    pkReleaseMutex(&r->mutex);
    // The duration is in minutes and is tested on every 128th row: with 10, the run ends at the
    // first such row more than 600 seconds after the record was made. Short scans can therefore
    // end without the test being made.
    if (r->withDuration && rows % 128 == 0 && pkNow() - r->start > static_cast<time_t>(r->duration) * 60) {
      pkAcquireMutex(&r->mutex);
      r->done = 1;
      // Set together with done and announced, so a waiting deletion thread wakes and commits what
      // it has gathered. Items still in the fill array are not handed over; the restart position
      // has not passed them, so a later run finds them again.
      r->durationEnded = 1;
      pkBroadcastCondition(&r->ready);
      pkReleaseMutex(&r->mutex);
      outMsgf(837, r->duration);
      break;
    }
    if (!ExamineRow(e)) break;
  }
  if (Cancelled(r)) cancelled = true;
}

// After the scan: the stand-ins for missing classes reported, the scan's
// transactions ended, then the database backup series and the virtual
// volumes' data expired.
void ExpScan::End() {
  for (MissingMC* m = r->missing; m != nullptr; m = m->next) {
    if (m->counts[0] || m->counts[1] || m->counts[2] || m->counts[3])
      outMsgf(835, m->mcName, m->domainName, m->counts[0], m->counts[1], m->counts[2], m->counts[3]);
  }
  while (r->missing != nullptr) {
    MissingMC* n = r->missing->next;
    PK_FREE(r->missing);
    r->missing = n;
  }
  // cSub points into the list that was just freed, and the cache is still valid at this point, so
  // the pointer is cleared before anything can count through it.
  r->cSub = nullptr;
  if (scan != nullptr) {
    int rc = 0;
    // The scan's transaction is committed only after a scan that neither failed nor was cancelled.
    // The policy transaction only served lookups and is aborted in either case.
    if (scanFailed || cancelled) {
      tmAbort(scan);
    } else if ((rc = Commit(scan)) != 0) {
      Fail(rc);
    }
  }
  if (policy != nullptr) tmAbort(policy);
  ResetCache(r);
}

// The last partial batch, the end of the deletion thread, the run's message,
// its restart position and its summary.
void ExpScan::Finish() {
  pkAcquireMutex(&r->mutex);
  // After a cancel or an ended duration the rest of the array is left alone: its objects keep
  // their rows and come up again in a later run.
  bool partial = r->fillCount > 0 && !r->cancel && !r->durationEnded;
  pkReleaseMutex(&r->mutex);
  if (partial) HandOver(r, true);
  pkAcquireMutex(&r->mutex);
  r->done = 1;
  pkBroadcastCondition(&r->ready);
  pkReleaseMutex(&r->mutex);
  if (r->delStarted) {
    // The thread deletes its remaining gathering before it returns, so the totals are complete
    // only after this join. The message and the summary below depend on that order.
    pkJoinThread(r->delThread);
    r->delStarted = 0;
  }
  if (Cancelled(r)) cancelled = true;
  // Most batches committed without waiting for the log: what the message
  // reports deleted is on the log before it is reported.
  dbForceCommitted();
  // A failure outranks a cancel, and a cancel outranks the normal end. Only the normal end, 812,
  // goes on to the restart position; after the other two the saved position stays for the next
  // run.
  int number = scanFailed ? 860 : cancelled ? 813 : 812;
  outTextf(r->out, number, static_cast<int>(r->process), r->examined, r->backDel, r->archDel, r->dbbkDel, r->rpfDel,
           r->errors);
  if (number == 812) {
    // A run stopped by its duration has not seen all rows, so the position of its last commit is
    // kept and the next full run continues there. A scan that reached the end empties it, and the
    // next run begins at the first row.
    if (r->durationEnded) {
      TRACE(TR_IMEXP, "Skipping reset of restartPos due to duration exceeded.\n");
    } else {
      tmTxnDesc* t = nullptr;
      if (tmBeginNamed(__FILE__, __LINE__, &t) != 0) {
        TRACE(TR_IMEXP, "Failure resetting expiration restart position.\n");
      } else if (WriteRestart(t, nullptr) != 0) {
        tmAbort(t);
      } else if (Commit(t) == 0) {
        TRACE(TR_IMEXP, "Expiration restart position reset.\n");
      }
    }
  }
  ActivitySummary s{};
  s.startTime = r->startDate;
  LocalDate(&s.endTime);
  s.number = r->process;
  s.activity = "EXPIRATION";
  s.entity = r->admin[0] != '\0' ? r->admin : nullptr;
  s.examined = HiLo64{static_cast<uint32_t>(r->examined), 0};
  s.affected = HiLo64{static_cast<uint32_t>(r->backDel + r->archDel + r->dbbkDel + r->rpfDel), 0};
  s.failed = HiLo64{static_cast<uint32_t>(r->errors), 0};
  // Successful means the normal end without a single error. A run that went through but could not
  // delete one object is logged as not successful.
  s.successful = (number == 812 && r->errors == 0) ? 1 : 0;
  admLogSummary(s);
  TRACE(TR_IMEXP, "EXPIRATION QUEUE THREAD TERMINATING - total batch count %u, total time stalled %u.\n", r->queued,
        r->stallSeconds);
}

int ExpirationProcess(ExpRec* r) {
  // Open, ScanRows, End and Finish must run in this order. The virtual-volume work stands between
  // End and Finish so that its deletions and errors are still part of the closing message; it is
  // left out after a failure, a cancel or an ended duration.
  ExpScan x{r};
  if (!x.Open()) return IM_NO_MEMORY;
  x.ScanRows();
  x.End();
  int dbbk = 0;
  if (!r->skipDbbk) dbbk = ExpireDBbkSeriesAndRPFs(r);
  if (dbbk != 0) x.scanFailed = 1;
  if (!x.scanFailed && !x.cancelled && !r->durationEnded) {
    for (VvFs* v = r->vv; v != nullptr && !Cancelled(r); v = v->next) {
      if (ExpireVVData(r, *v) != 0) {
        OUT_DIAG("Error expiring virtual volume data for %d %d.~", v->nodeId, v->fsId);
        AddError(r);
        break;
      }
    }
  }
  while (r->vv != nullptr) {
    VvFs* n = r->vv->next;
    PK_FREE(r->vv);
    r->vv = n;
  }
  x.Finish();
  if (x.scanFailed) return x.result != 0 ? x.result : IM_INTERNAL;
  return dbbk;
}

// One run: 0, or its failure. The record is released here.
int ImDoExpiration(void* argument) {
  // Takes over the record and releases it on every way out, so the caller must not use it after
  // this call. The deletion thread is started before the checks; if they refuse the run,
  // DestroyExpRec tells the thread to stop and joins it.
  auto* r = static_cast<ExpRec*>(argument);
  if (pkBeginNamedThread(DeleteFilesThread, r, nullptr, &r->delThread, "DeleteFilesThread") != 0) {
    OUT_DIAG("Failure starting deletion thread.~");
    if (r->hasProcess) procEndProcess(r->process, 0);
    DestroyExpRec(r);
    return IM_INTERNAL;
  }
  r->delStarted = 1;
  int valid = 0;
  int checked = admCheckServerDate(&valid);
  int result;
  // The command's earlier test is only a quick refusal, and two runs could both pass it. This
  // test-and-set decides which one runs.
  if (checked == 0 && valid && imx::MarkRunning(r)) {
    time_t began = pkNow();
    result = ExpirationProcess(r);
    TRACE(TR_IMEXP, "EXPIRATION TOTAL processing time %u.\n", static_cast<unsigned>(pkNow() - began));
    // Must come before the record is released. A cancel from outside reaches the record through
    // the anchor while it holds the anchor's mutex, and after this call it no longer finds it
    // there.
    imx::ClearRunning();
    if (r->hasProcess) procEndProcess(r->process, result == 0 && r->errors == 0 ? 1 : 0);
  } else {
    if (r->hasProcess) procEndProcess(r->process, 0);
    if (checked == 0 && !valid) outMsgf(110);
    else outMsgf(4298);
    result = IM_INTERNAL;
  }
  DestroyExpRec(r);
  return result;
}

int ImQueryExpiration(int32_t, void* record, char* status) {
  auto* r = static_cast<ExpRec*>(record);
  status[0] = '\0';
  char text[OUT_MAX_MESSAGE + 1];
  pkAcquireMutex(&r->mutex);
  auto append = [&](int length) {
    // A part that would not fit into the status buffer with its ending zero is left out whole, so
    // the text is never cut in the middle of a message.
    if (std::strlen(status) + static_cast<size_t>(length) < PROC_STATUS_SIZE - 1) std::strcat(status, text);
  };
  if (r->cancel) {
    append(outFmtMsgf(text, 819));
  } else if (r->done) {
    append(outFmtMsgf(text, 938));
  } else {
    append(outFmtMsgf(text, 817, r->examined, r->backDel, r->archDel, r->dbbkDel, r->rpfDel, r->errors));
    if (r->waiting) append(outFmtMsgf(text, 818));
  }
  pkReleaseMutex(&r->mutex);
  return 0;
}

int ImCancelExpiration(int32_t, void* record, const char*) {
  auto* r = static_cast<ExpRec*>(record);
  pkAcquireMutex(&r->mutex);
  // Only sets the flag and wakes both sides; it does not wait for the run to end. The scan and the
  // deletion thread see the flag at their next test and finish by themselves.
  r->cancel = 1;
  pkBroadcastCondition(&r->ready);
  pkBroadcastCondition(&r->taken);
  pkReleaseMutex(&r->mutex);
  return 0;
}

int ImQueryExpirationCounts(int32_t, void* record, int32_t* count, HiLo64* bytes) {
  auto* r = static_cast<ExpRec*>(record);
  pkAcquireMutex(&r->mutex);
  *count = r->backDel + r->archDel + r->dbbkDel + r->rpfDel;
  pkReleaseMutex(&r->mutex);
  if (bytes != nullptr) *bytes = HiLo64{};
  return 0;
}

int BeginProcess(ExpRec* r) {
  char name[OUT_MAX_MESSAGE + 1] = {};
  outFmtMsgf(name, 23608);
  for (int i = 0; i < kTries; ++i) {
    // Up to 7 attempts with 60 seconds between them, as for transactions, but a cancel is not
    // looked at: until the process is registered nobody could send one to it.
    if (procBeginProcess(name, r, ImQueryExpiration, ImCancelExpiration, ImQueryExpirationCounts, &r->process, name,
                         r->out) == 0) {
      r->hasProcess = 1;
      SetWaiting(r, 0);
      return 0;
    }
    if (i + 1 == kTries) break;
    outMsgf(834, kWaitSeconds);
    SetWaiting(r, 1);
    pkDelayThread(kWaitSeconds * 1000);
  }
  SetWaiting(r, 0);
  outMsgf(866, kTries);
  return 5;
}

// ---------------------------------------------------------------------------
// Commands
// ---------------------------------------------------------------------------

bool KeywordIs(const char* given, const char* word, size_t minimum) {
  // Accepts an abbreviation in either case from the minimum length up to the whole word. For
  // DURATION with 2, "du" and "Durat" match, while "D" and "DURATIONS" do not.
  size_t n = std::strlen(given);
  return n >= minimum && n <= std::strlen(word) && strncasecmp(given, word, n) == 0;
}

// -1 when the administrator has system authority, else the command's code.
int SystemAuthority(admCmdDesc* cmd) {
  // -1 is used for "go on" because the command codes are not negative here; callers return at once
  // when the answer is 0 or more.
  int rc = admAuthSystem(cmd);
  if (rc == 0) return -1;
  if (rc == ADM_AUTH_REFUSED) {
    outMsgf(2035, cmd->commandName, cmd->adminName);
    return RC_NOAUTH;
  }
  outMsgf(2032, cmd->commandName);
  return RC_ERROR;
}

// A YES or NO value: 1, 0, or -1 after message 2020.
int YesNo(admCmdDesc* cmd, const char* value) {
  if (value != nullptr && *value != '\0') {
    if (KeywordIs(value, "YES", 1)) return 1;
    if (KeywordIs(value, "NO", 1)) return 0;
  }
  outMsgf(2020, cmd->commandName, value != nullptr ? value : "");
  return -1;
}

// A decimal number above 0 of at most `digits` digits: the number, or -1.
int32_t Positive(const char* value, size_t digits) {
  if (value == nullptr || *value == '\0' || std::strlen(value) > digits) return -1;
  int64_t n = 0;
  for (const char* p = value; *p != '\0'; ++p) {
    if (!std::isdigit(static_cast<unsigned char>(*p))) return -1;
    n = n * 10 + (*p - '0');
    // The sum is kept in 64 bits and tested after each digit, so ten digits cannot overflow it:
    // 2147483647 is accepted and 2147483648 gives -1. Zero is refused at the end, which leaves 0
    // free to mean "not given" for the callers.
    if (n > 0x7FFFFFFF) return -1;
  }
  return n > 0 ? static_cast<int32_t>(n) : -1;
}

int ExpRunning() {
  InventoryAnchor* a = Anchor();
  if (a == nullptr) return 0;
  pkAcquireMutex(&a->imMutex);
  int running = a->expRunning != 0;
  pkReleaseMutex(&a->imMutex);
  return running;
}

}  // namespace

namespace imx {

int LockFilespace(tmTxnDesc* t, int32_t nodeId, int32_t fsId, int copyType, int* indexed) {
  *indexed = 0;
  // A file space under deletion is refused before any lock is asked for, so the caller does not
  // wait behind that deletion.
  if (imCheckFSDeletion(nodeId, fsId)) return IM_FS_NOT_DEFINED;
  int64_t began = pkMonotonicMs();
  int rc;
  if (copyType == 1) {
    rc = ImLockFileSpace(t, nodeId, fsId, xLock) == 0 ? 0 : IM_LOCK_REFUSED;
  } else if (copyType == 2 || copyType == 5) {
    int converted = 0;
    rc = ImIsArchConverted(t, nodeId, 1, nullptr, &converted);
    if (rc == 0) {
      *indexed = converted;
      // The index state has to be known first, because it decides how much the archive lock
      // covers. It is also handed back through indexed, and the deletion uses it for the object
      // itself.
      rc = ImLockArchive(t, nodeId, fsId, converted, xLock) == 0 ? 0 : IM_LOCK_REFUSED;
    }
  } else {
    return IM_INTERNAL;
  }
  int64_t seconds = (pkMonotonicMs() - began) / 1000;
  if (seconds > 300) TRACE(TR_IMEXP, "Lock filespace (%d %d) took %d seconds.\n", nodeId, fsId, static_cast<int>(seconds));
  return rc;
}

int MarkRunning(void* record) {
  InventoryAnchor* a = Anchor();
  if (a == nullptr) return 0;
  pkAcquireMutex(&a->imMutex);
  int set = 0;
  // Test and set happen under one hold of the mutex, so of two callers arriving together only one
  // gets 1. The record is stored at the same time, so a cancel that sees the flag also sees whose
  // run it is.
  if (a->expRunning == 0) {
    a->expRunning = 1;
    a->expControl = record;
    set = 1;
  }
  pkReleaseMutex(&a->imMutex);
  return set;
}

void ClearRunning() {
  InventoryAnchor* a = Anchor();
  if (a == nullptr) return;
  pkAcquireMutex(&a->imMutex);
  a->expRunning = 0;
  a->expControl = nullptr;
  pkReleaseMutex(&a->imMutex);
}

// Exchange puts the new call in and returns the old one in a single step, so a test can restore
// what was there before.
ExpBatchCall SetExpBatchCallForTest(ExpBatchCall call) { return gExpBatchCall.exchange(call); }

}  // namespace imx

int imBeginExpInventory(admCmdDesc* cmd) {
  const char* name = cmd->commandName;
  int rc = SystemAuthority(cmd);
  if (rc >= 0) return rc;
  if (optRestoreHold()) {
    outMsgf(29054, name);
    return RC_ERROR;
  }
  if (cmd->positionalCount > 2) {
    outMsgf(2023, name, cmd->tokens[2]);
    return RC_SYNTAX;
  }
  // -1 means that QUIET was not given. It is replaced further down by the server's own setting,
  // while an explicit NO stays 0.
  int quiet = -1, wait = 0, skipDirs = 0;
  int32_t duration = 0, beginNode = 0, endNode = 0;
  bool hasBegin = false, hasEnd = false;
  for (int i = cmd->firstKeyword; i < cmd->tokenCount; ++i) {
    const char* key = cmd->tokens[i];
    const char* value = cmd->values[i];
    char upper[64] = {};
    if (value != nullptr) {
      // Values are compared in upper case in a copy of at most 63 characters. The text as typed
      // stays in value for the messages.
      std::snprintf(upper, sizeof upper, "%s", value);
      for (char* p = upper; *p != '\0'; ++p) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    }
    const char* v = value != nullptr ? upper : nullptr;
    if (KeywordIs(key, "QUIET", 1)) {
      if ((quiet = YesNo(cmd, v)) < 0) return RC_SYNTAX;
    } else if (KeywordIs(key, "FOREGROUND", 2) || KeywordIs(key, "WAIT", 1)) {
      if ((wait = YesNo(cmd, v)) < 0) return RC_SYNTAX;
    } else if (KeywordIs(key, "DURATION", 2)) {
      if (v == nullptr || *v == '\0') {
        outMsgf(2004, key);
        return RC_SYNTAX;
      }
      if ((duration = Positive(v, 6)) < 0) {
        outMsgf(2020, name, value);
        return RC_SYNTAX;
      }
    } else if (KeywordIs(key, "SKIPDIRS", 2)) {
      if ((skipDirs = YesNo(cmd, v)) < 0) return RC_SYNTAX;
      if (skipDirs) TRACE(TR_IMEXP, "Setting skipDirs to TRUE.\n");
    } else if (KeywordIs(key, "BEGINNODEID", 6)) {
      if ((beginNode = Positive(v, 10)) < 0) {
        outMsgf(2020, name, value != nullptr ? value : key);
        return RC_SYNTAX;
      }
      hasBegin = true;
    } else if (KeywordIs(key, "ENDNODEID", 4)) {
      if ((endNode = Positive(v, 10)) < 0) {
        outMsgf(2020, name, value != nullptr ? value : key);
        return RC_SYNTAX;
      }
      hasEnd = true;
    } else {
      outMsgf(2020, name, key);
      return RC_SYNTAX;
    }
  }
  // A partial expiration needs both ends of its node range. Equal ends are allowed and cover a
  // single node.
  if (hasBegin != hasEnd) {
    outMsgf(111, name);
    return RC_SYNTAX;
  }
  if (hasBegin && endNode < beginNode) {
    outMsgf(112, name, beginNode, endNode);
    return RC_SYNTAX;
  }
  // Waiting is refused for the server console, which would be held up for the whole run.
  if (wait && std::strcmp(cmd->adminName, "SERVER_CONSOLE") == 0) {
    outMsgf(2043, name);
    return RC_SYNTAX;
  }
  if (ExpRunning()) {
    outMsgf(4298);
    return RC_ERROR;
  }
  ExpRec* r = AllocExpRec();
  if (r == nullptr) return RC_NOMEMORY;
  r->byCommand = 1;
  InventoryAnchor* a = Anchor();
  if (quiet < 0) {
    quiet = 0;
    if (a != nullptr) {
      pkAcquireMutex(&a->imMutex);
      quiet = a->expQuiet;
      pkReleaseMutex(&a->imMutex);
    }
  }
  r->quiet = quiet;
  if (cmd->adminName[0] != '\0') std::snprintf(r->admin, sizeof r->admin, "%s", cmd->adminName);
  else std::snprintf(r->admin, sizeof r->admin, "0");
  // Only a waiting command gives the run its output stream, because the command's stream is sure
  // to exist only as long as the command does. A run in the background gets null.
  r->out = wait ? cmd->outputStream : nullptr;
  r->withDuration = duration > 0;
  r->duration = duration;
  r->skipDirs = skipDirs;
  r->beginNode = beginNode;
  r->endNode = endNode;
  if (BeginProcess(r) != 0) {
    DestroyExpRec(r);
    return RC_NOMEMORY;
  }
  outTextf(r->out, 811, static_cast<int>(r->process));
  int thread = 0;
  // Once the thread has started, the record belongs to it and may already be released, so nothing
  // below uses r. Only when the start fails are the process and the record ended here.
  if (pkBeginNamedThread(ImDoExpiration, r, nullptr, &thread, "ImDoExpiration") != 0) {
    outMsgf(865);
    procEndProcess(r->process, 0);
    DestroyExpRec(r);
    return RC_NOTHREAD;
  }
  if (wait) {
    if (pkJoinThread(thread) != 0) TRACE(TR_IMEXP, "Error during foreground expiration processing.\n");
  } else {
    pkDetachThread(thread);
  }
  return RC_OK;
}

int imCancelUnknownExp(admCmdDesc* cmd) {
  int rc = SystemAuthority(cmd);
  if (rc >= 0) return rc;
  if (cmd->positionalCount > 2) {
    outMsgf(2023, cmd->commandName, cmd->tokens[2]);
    return RC_SYNTAX;
  }
  InventoryAnchor* a = Anchor();
  if (a == nullptr) {
    outMsgf(4388);
    return RC_NOTFOUND;
  }
  // Held until the cancel has been passed on. The run needs this mutex to clear its entry before
  // it releases the record, so the record cannot go away in between. The record's own mutex is
  // taken inside this one; code holding the record's mutex must not ask for the anchor's.
  pkAcquireMutex(&a->imMutex);
  int running = a->expRunning != 0;
  auto* r = static_cast<ExpRec*>(a->expControl);
  int32_t process = 0;
  int result;
  if (!running) {
    outMsgf(4388);
    result = RC_NOTFOUND;
  } else if (r != nullptr) {
    process = r->process;
    ImCancelExpiration(process, r, cmd->adminName);
    outMsgf(4389, static_cast<int>(process));
    result = RC_OK;
  } else {
    outMsgf(4390);
    result = RC_ERROR;
  }
  pkReleaseMutex(&a->imMutex);
  return result;
}

// ---------------------------------------------------------------------------
// The periodic thread
// ---------------------------------------------------------------------------

namespace {

// Runs an expiration at once, then waits for the interval and repeats. With an interval of 0 it
// does a single run and ends. The stop request is looked at before each run and after each wait.
int ImExpirationThread(void*) {
  Periodic& p = Per();
  InventoryAnchor* a = Anchor();
  if (a != nullptr) {
    pkAcquireMutex(&a->imMutex);
    a->expSkipDbbk = 0;
    pkReleaseMutex(&a->imMutex);
  }
  for (;;) {
    pkAcquireMutex(&p.mutex);
    bool stop = p.stop != 0;
    pkReleaseMutex(&p.mutex);
    if (stop || (a = Anchor()) == nullptr) break;
    ExpRec* r = AllocExpRec();
    int32_t hours = 0;
    if (r != nullptr) {
      pkAcquireMutex(&a->imMutex);
      r->quiet = a->expQuiet;
      r->skipDbbk = static_cast<int>(a->expSkipDbbk);
      pkReleaseMutex(&a->imMutex);
      // If no process could be begun, the message was already issued and the run goes ahead
      // without one; hasProcess stays 0 and the process calls are left out.
      if (BeginProcess(r) == 0) outMsgf(811, static_cast<int>(r->process));
      ImDoExpiration(r);
      pkAcquireMutex(&a->imMutex);
      // The setting holds for one run: it was copied into the record before the run and is cleared
      // after it.
      a->expSkipDbbk = 0;
      pkReleaseMutex(&a->imMutex);
    }
    pkAcquireMutex(&a->imMutex);
    hours = a->expInterval;
    pkReleaseMutex(&a->imMutex);
    pkAcquireMutex(&p.mutex);
    // The hours become milliseconds, 24 giving 86400000, computed in 64 bits. A stop broadcast
    // ends the wait early, and testing stop under the same mutex makes sure that a request made
    // just before the wait is not missed.
    if (hours > 0 && !p.stop) pkTimedWaitCondition(&p.wake, &p.mutex, static_cast<int64_t>(hours) * 3600000);
    stop = p.stop != 0;
    pkReleaseMutex(&p.mutex);
    if (stop) break;
    // The interval is read again because it may have been changed during the wait; when it is now
    // 0 the thread ends instead of running once more.
    pkAcquireMutex(&a->imMutex);
    hours = a->expInterval;
    pkReleaseMutex(&a->imMutex);
    if (hours <= 0) break;
  }
  pkAcquireMutex(&p.mutex);
  // The thread is detached, so this flag and the broadcast are what a stopping caller waits for in
  // place of a join.
  p.running = 0;
  pkBroadcastCondition(&p.wake);
  pkReleaseMutex(&p.mutex);
  return 0;
}

}  // namespace

int imStartExpirationThread() {
  // Held since a stand-alone restore (message 29053).
  if (optRestoreHold()) return 0;
  Periodic& p = Per();
  pkAcquireMutex(&p.mutex);
  if (p.running) {
    pkReleaseMutex(&p.mutex);
    return 0;
  }
  p.stop = 0;
  int thread = 0;
  // Started with the mutex held. The new thread needs the same mutex before it can look at stop or
  // clear running, so it cannot finish before running has been set to 1 below.
  if (pkBeginNamedThread(ImExpirationThread, nullptr, nullptr, &thread, "ImExpirationThread") != 0) {
    pkReleaseMutex(&p.mutex);
    OUT_DIAG("Could Not Start the Inventory Expiration Thread.~");
    return -1;
  }
  p.running = 1;
  p.thread = thread;
  pkDetachThread(thread);
  pkReleaseMutex(&p.mutex);
  return 0;
}

void imStopExpiration() { imStopExpirationWithin(0); }

// Asks the thread to stop, cancels a run in progress and waits for the thread to end. A waitMs of
// 0 or less waits without limit; otherwise the answer is 1 when the thread is still there at the
// deadline. The cancel reaches a run started by command as well.
int imStopExpirationWithin(int waitMs) {
  Periodic& p = Per();
  pkAcquireMutex(&p.mutex);
  bool running = p.running != 0;
  int thread = p.thread;
  // Set only when a thread is running. It is taken back after the thread has ended, so that a
  // later start is not stopped by an old request.
  p.stop = running ? 1 : 0;
  pkBroadcastCondition(&p.wake);
  pkReleaseMutex(&p.mutex);
  // A run in progress is cancelled so that the thread sees the stop soon.
  InventoryAnchor* a = Anchor();
  if (a != nullptr) {
    // The record is used only while this mutex is held, for the same reason as in
    // imCancelUnknownExp: the run cannot release it before it has cleared its entry here.
    pkAcquireMutex(&a->imMutex);
    if (a->expRunning && a->expControl != nullptr) {
      auto* r = static_cast<ExpRec*>(a->expControl);
      ImCancelExpiration(r->process, r, nullptr);
    }
    pkReleaseMutex(&a->imMutex);
  }
  int left = 0;
  if (running) {
    const int64_t deadline = pkMonotonicMs() + waitMs;
    pkAcquireMutex(&p.mutex);
    while (p.running) {
      if (waitMs <= 0) {
        pkWaitCondition(&p.wake, &p.mutex);
        continue;
      }
      if (pkMonotonicMs() >= deadline) break;
      // Waits in steps of at most 100 ms, so the deadline is noticed soon after it passes even if
      // no broadcast comes. The condition is also used for the interval, so running is tested
      // again after each wake.
      pkTimedWaitCondition(&p.wake, &p.mutex, 100);
    }
    // A thread still running keeps its stop request.
    left = p.running != 0 ? 1 : 0;
    if (left == 0) p.stop = 0;
    pkReleaseMutex(&p.mutex);
  }
  if (left != 0)
    OUT_DIAG("The inventory expiration thread did not end within %d seconds of the halt.~", waitMs / 1000);
  (void)thread;
  return left;
}

int imExpirationThreadRunning() {
  Periodic& p = Per();
  pkAcquireMutex(&p.mutex);
  int running = p.running;
  pkReleaseMutex(&p.mutex);
  return running;
}
