// The reclamation-analysis table "Reclamation.Analysis": its creation and
// the suspects the reclamation audit inserts, the read-only SQL table
// RECLAIM_ANALYSIS over it, and the repairs DELETE RECLAIM (a background
// process), REMOVE RECLAIM and CLEANUP RECLAIM (a background process that
// drops the table and declares reconstruction safe again).
#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "bitfile/bf.h"
#include "contract/adm.h"
#include "identity/ident.h"
#include "inventory/im.h"
#include "inventory/im_delete.h"
#include "invmaint/im_maint.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/proc.h"
#include "kernel/ps.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/wildcard.h"
#include "sql/sql.h"
#include "table/tb.h"

using namespace im;

namespace {

// Every open, create, scan and drop in this code names the table through this constant, and it is
// also the table name that the diagnostics print.
constexpr const char* kAnalysis = "Reclamation.Analysis";
constexpr int kCols = 11;
// The first 8 of the 11 columns form the key, the same columns 0 to 7 that KeyOf fills. Column 8
// holds the audit state and lies outside the key; columns 9 and 10 are not read here and are
// stored as KeyOf zeroed them. A change to the key must be made here, in KeyOf and in Decode
// together.
constexpr int kKeys = 8;
constexpr int kIdsCols = 12;
constexpr int kBackupRowCols = 19;
// Bounds the work one update transaction of DeleteAnalysisRecords holds. With 100 rows it commits
// after rows 33, 66 and 99, and the last row goes with the commit after the loop.
constexpr int kCommitEvery = 33;
constexpr int TB_NO_TABLE_CODE = 11;  // tbOpen, tbDestroy: no such table

// The inventory's codes used here.
constexpr int kOk = 0, kNotFound = 8, kNoMemory = 14, kLogFull = 15, kDbFull = 16, kInternal = 19;

const char* const kRunning =
    "This command cannot be executed while audit reclaim is running.  Please try again after audit reclaim "
    "processing has completed.~";
const char* const kNoTable = "Command cannot be performed, Audit Reclaim is not required or not completed.~";

uint32_t Hi(uint64_t v) { return static_cast<uint32_t>(v >> 32); }
uint32_t Lo(uint64_t v) { return static_cast<uint32_t>(v); }

// For a string column `value` is the byte length, so the text is copied by length and needs no
// terminator. A null pointer or another column type gives an empty string.
std::string Text(const ColumnVector& c) {
  if (c.type != TB_COL_STRING || c.pointer == nullptr) return {};
  return std::string(static_cast<const char*>(c.pointer), c.value);
}

// One row of the analysis table, its texts held with it.
struct Suspect {
  int category = 0;
  std::string node, fs, hl, ll;
  int copyType = 0;
  int objType = 0;
  uint64_t objId = 0;
  int state = 0;
};

// Copies everything out of the fetched row, since the row's texts may point into a fetch buffer
// that lives only for one pass of the caller's loop. The column numbers must match KeyOf; column
// 8, the audit state, is read here but not set there.
void Decode(const ColumnVector* row, Suspect* s) {
  s->category = tbIntColumn(row[0], 0);
  s->node = Text(row[1]);
  s->fs = Text(row[2]);
  s->copyType = tbIntColumn(row[3], 0);
  s->hl = Text(row[4]);
  s->ll = Text(row[5]);
  s->objType = tbIntColumn(row[6], 0);
  s->objId = GetInt64(row[7]);
  s->state = tbIntColumn(row[8], 0);
}

// The key of a suspect's row (its texts pointing into `s`).
void KeyOf(const Suspect& s, ColumnVector* row) {
  // Zeroes all 11 columns, not just the key, because imInsertReclaimSuspect uses the result as a
  // whole row and sets only column 8 afterwards. The text columns borrow the strings of `s`, so
  // `s` must stay alive and unchanged until the table call has returned.
  std::memset(row, 0, sizeof(ColumnVector) * kCols);
  row[0] = tbInt16Column(s.category);
  row[1] = tbBytesColumn(s.node.data(), s.node.size());
  row[2] = tbBytesColumn(s.fs.data(), s.fs.size());
  row[3] = tbInt16Column(s.copyType);
  row[4] = tbBytesColumn(s.hl.data(), s.hl.size());
  row[5] = tbBytesColumn(s.ll.data(), s.ll.size());
  row[6] = tbInt8Column(s.objType);
  Int64(row[7], s.objId);
}

// Turns a failed table write into an inventory code after reporting it. Full database and full log
// keep codes of their own (16 and 15) so that a caller can tell them from other failures, which
// all become 19 under `tableMessage` with the caller's file and line.
int MapWrite(int rc, int tableMessage, const char* file, int line) {
  if (rc == TB_DB_FULL) {
    outMsgf(131);
    return kDbFull;
  }
  if (rc == TB_LOG_FULL) {
    outMsgf(130);
    return kLogFull;
  }
  outMsgf(tableMessage, file, line, rc, kAnalysis);
  return kInternal;
}

// The object's id row: 0, 8 when it is gone, 19.
int FetchIds(tmTxnDesc* t, TableHandle* ids, uint64_t objId, ColumnVector* row, unsigned char* buffer) {
  // The same array carries the key in and the row out: only column 0, the object id, is set before
  // the fetch. On success the texts of the row may lie in `buffer`, so the caller has to keep both
  // together.
  std::memset(row, 0, sizeof(ColumnVector) * kIdsCols);
  Int64(row[0], objId);
  int rc = tbFetch(ids, row, buffer, TB_ROW_BUFFER_SIZE);
  (void)t;
  if (rc == TB_NOT_FOUND) return kNotFound;
  if (rc != 0) {
    outMsgf(106, __FILE__, __LINE__, rc, "Object.Ids");
    return kInternal;
  }
  return 0;
}

// Deletes every row of the table, committing every kCommitEvery deletions;
// a set `*cancel` stops it (0). 8 without the table, 15, 16, 19.
int DeleteAnalysisRecords(int* cancel, MutexHandle* mutex) {
  // Without a flag the deletion cannot be cancelled. The mutex is optional too: a background
  // process passes the one its cancel callback takes, while imPrepareReclaimTables passes none and
  // its flag is read without a lock.
  auto cancelled = [&] {
    if (cancel == nullptr) return false;
    if (mutex != nullptr) pkAcquireMutex(mutex);
    const bool c = *cancel != 0;
    if (mutex != nullptr) pkReleaseMutex(mutex);
    return c;
  };
  // Two transactions run side by side. The scan keeps its place in one that stays open to the end,
  // while the deletions go through the other, which is committed and begun again many times. With
  // a single transaction each batch commit would end the scan as well.
  tmTxnDesc *scanTxn = nullptr, *update = nullptr;
  if (tmBegin(&scanTxn) != 0) {
    OUT_DIAG("Error beginning IM transaction.\n");
    return kInternal;
  }
  if (tmBegin(&update) != 0) {
    tmAbort(scanTxn);
    OUT_DIAG("Error beginning IM transaction.\n");
    return kInternal;
  }
  // The way out for failures and for a cancel. `update` must be null whenever that transaction has
  // already ended, or it would be aborted after its end; this is why it is cleared right after
  // each tmEnd, before the code is looked at.
  auto fail = [&](int code) {
    tmAbort(scanTxn);
    if (update != nullptr) tmAbort(update);
    return code;
  };
  TableHandle *scan = nullptr, *target = nullptr;
  int rc = tbOpen(scanTxn, kAnalysis, &scan);
  if (rc == TB_NO_TABLE_CODE) return fail(kNotFound);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kAnalysis);
    return fail(kInternal);
  }
  if ((rc = tbOpen(update, kAnalysis, &target)) != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kAnalysis);
    return fail(kInternal);
  }
  // Null bounds with zero columns at both ends select the whole table.
  if (tbSearchBounds(scan, nullptr, 0, 0, nullptr, 0, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kAnalysis);
    return fail(kInternal);
  }
  int pending = 0;
  for (;;) {
    ColumnVector row[kCols]{};
    unsigned char buffer[TB_ROW_BUFFER_SIZE];
    rc = tbFetchNext(scan, row, buffer, sizeof buffer);
    if (rc == TB_NOT_FOUND) break;
    if (rc != 0) {
      outMsgf(105, __FILE__, __LINE__, kAnalysis);
      return fail(kInternal);
    }
    Suspect s;
    Decode(row, &s);
    ColumnVector key[kCols];
    KeyOf(s, key);
    rc = tbDelete(target, key, nullptr, 0);
    // A row that has gone since the scan read it is no error, as its absence is what is wanted.
    if (rc != 0 && rc != TB_NOT_FOUND) {
      if (rc == TB_DB_FULL) {
        outMsgf(131);
        return fail(kDbFull);
      }
      if (rc == TB_LOG_FULL) {
        outMsgf(130);
        return fail(kLogFull);
      }
      outMsgf(104, __FILE__, __LINE__, rc, kAnalysis);
      return fail(kInternal);
    }
    // The table handle belongs to the transaction it was opened in, so after each batch commit the
    // table has to be opened again in the new transaction before the next tbDelete.
    if (++pending == kCommitEvery) {
      pending = 0;
      rc = tmEnd(update);
      update = nullptr;
      if (rc != 0) {
        OUT_DIAG("Error comitting IM transaction.~");
        return fail(kInternal);
      }
      if (tmBegin(&update) != 0) {
        update = nullptr;
        OUT_DIAG("Error beginning IM transaction.\n");
        return fail(kInternal);
      }
      if ((rc = tbOpen(update, kAnalysis, &target)) != 0) {
        outMsgf(101, __FILE__, __LINE__, rc, kAnalysis);
        return fail(kInternal);
      }
    }
    // A cancel gives up only the open batch. If it is seen after 40 rows, the first 33 stay
    // deleted and the other 7 are rolled back. The result is 0, as for a full run, so a caller
    // that has to tell the two apart must look at its own flag.
    if (cancelled()) return fail(0);
  }
  if (cancelled()) return fail(0);
  rc = tmEnd(update);
  update = nullptr;
  if (rc != 0) {
    OUT_DIAG("Error comitting IM transaction.\n");
    return fail(kInternal);
  }
  // Returns directly and not through `fail`, because both transactions have been ended by now and
  // must not be aborted.
  if (tmEnd(scanTxn) != 0) {
    OUT_DIAG("Error comitting IM transaction.\n");
    return kInternal;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The control of DELETE RECLAIM and CLEANUP RECLAIM
// ---------------------------------------------------------------------------

constexpr int kCatAll = 33, kCatDefinite = 34, kCatPossible = 35;
constexpr int kStateAll = 55, kStateIdentified = 56, kStateDamaged = 57;
enum FileType { kAll, kArchive, kBackup, kBackupActive, kAllActive, kInactive, kSpaceManaged };

// The control passes from the command to its thread. Operands and process number are written
// before the thread starts and only read afterwards, so they need no lock; `cancel` and `deleted`
// change while callbacks may run and are guarded by `mutex`. The initial values are the defaults
// of DELETE RECLAIM: without keywords it takes DEFINITE suspects in state IDENTIFIED, with file
// type ALL.
struct DelRclmCtl {
  MutexHandle mutex;
  int32_t processNumber = 0;
  std::vector<std::string> nodes;      // encoded patterns
  std::vector<std::string> spaces;     // encoded patterns; empty: every file space
  int fileType = kAll;
  int category = kCatDefinite;
  int state = kStateIdentified;
  int cancel = 0;
  uint32_t deleted = 0;
  // Set by CLEANUP RECLAIM alone and consulted only while the command is being checked; the thread
  // does not read it.
  int force = 0;
};

DelRclmCtl* AllocDelRclmCtl() {
  void* memory = PK_ALLOC(sizeof(DelRclmCtl));
  if (memory == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "DelRclmCtl", static_cast<int>(sizeof(DelRclmCtl)));
    return nullptr;
  }
  // The allocator returns raw memory, and the vectors in the control need their constructors, so
  // the object is built in place. DestroyDelRclmCtl mirrors this: it runs the destructor by hand
  // and then returns the memory with PK_FREE. A plain delete would not match the allocation.
  auto* c = new (memory) DelRclmCtl();
  pkCreateMutex(&c->mutex);
  return c;
}

void DestroyDelRclmCtl(DelRclmCtl* c) {
  if (c == nullptr) return;
  pkDestroyMutex(&c->mutex);
  c->~DelRclmCtl();
  PK_FREE(c);
}

int Authority(admCmdDesc* command) { return bfSystemAuthority(command); }

// Reports the offending word with message 2020 and yields RC_SYNTAX, so a parser can return the
// call itself. A null word is printed as an empty one.
int Bad(admCmdDesc* command, const char* word) {
  outTextf(command->outputStream, 2020, command->commandName, word != nullptr ? word : "");
  return RC_SYNTAX;
}

// Null becomes an empty string. REMOVE and CLEANUP RECLAIM rely on this: a keyword without a value
// is caught by their `value.empty()` test.
std::string Upper(const char* text) {
  std::string s = text != nullptr ? text : "";
  for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

// A comma-separated list, blanks stripped, each item an encoded pattern.
std::vector<std::string> Patterns(const std::string& list) {
  std::vector<std::string> out;
  size_t from = 0;
  // The bound is inclusive so that a trailing comma is handled: for "A," the second pass starts at
  // 2, the length of the list, takes an empty item and ends. Empty items are dropped, so "N1,,N2"
  // gives two patterns and an empty list gives none.
  while (from <= list.size()) {
    size_t comma = list.find(',', from);
    std::string item = list.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    std::string stripped;
    for (char ch : item)
      if (ch != ' ') stripped += ch;
    if (!stripped.empty()) {
      EncodePattern(stripped.data(), static_cast<int>(stripped.size()));
      out.push_back(stripped);
    }
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  return out;
}

// An empty pattern list matches nothing. A caller for whom an empty list means no restriction must
// test for that first, as the deletion thread does for file spaces.
bool MatchesAny(const std::string& name, const std::vector<std::string>& patterns) {
  for (const std::string& p : patterns)
    if (Match(name.data(), static_cast<int>(name.size()), p.data(), static_cast<int>(p.size()))) return true;
  return false;
}

// Any failure, including one to begin the transaction, counts as no table. The transaction served
// only for the open and is aborted.
bool TableExists() {
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) return false;
  TableHandle* h = nullptr;
  const bool exists = tbOpen(t, kAnalysis, &h) == 0;
  tmAbort(t);
  return exists;
}

int QueryDelete(int32_t, void* data, char* status) {
  auto* c = static_cast<DelRclmCtl*>(data);
  pkAcquireMutex(&c->mutex);
  // Once a cancel is requested the status no longer shows the count, until the thread notices the
  // flag and ends the process.
  if (c->cancel) std::snprintf(status, PROC_STATUS_SIZE, "Cancel in progress.~");
  else std::snprintf(status, PROC_STATUS_SIZE, "%u files deleted.~", c->deleted);
  pkReleaseMutex(&c->mutex);
  return 0;
}
// Only raises the flag and does not wait. The deletion thread looks at it before each entry and
// the cleanup after each deleted row, so the work in hand is finished first. DELETE and CLEANUP
// RECLAIM share this callback.
int CancelOne(int32_t, void* data, const char*) {
  auto* c = static_cast<DelRclmCtl*>(data);
  pkAcquireMutex(&c->mutex);
  c->cancel = 1;
  pkReleaseMutex(&c->mutex);
  return 0;
}
int QueryCleanup(int32_t, void* data, char* status) {
  auto* c = static_cast<DelRclmCtl*>(data);
  pkAcquireMutex(&c->mutex);
  std::snprintf(status, PROC_STATUS_SIZE, "%s",
                c->cancel ? "Cancel in progress" : "Removing reclaim analysis entries from the database.~");
  pkReleaseMutex(&c->mutex);
  return 0;
}

bool IsCancelled(DelRclmCtl* c) {
  pkAcquireMutex(&c->mutex);
  const bool v = c->cancel != 0;
  pkReleaseMutex(&c->mutex);
  return v;
}

enum Outcome { kFailed, kCancelled, kCompleted };

// Ends the process and then frees the control, in that order, because the query and cancel
// callbacks receive the control for as long as the process is registered. The caller must not
// touch `c` afterwards.
void EndDeleteProc(DelRclmCtl* c, Outcome outcome) {
  pkAcquireMutex(&c->mutex);
  const uint32_t deleted = c->deleted;
  pkReleaseMutex(&c->mutex);
  if (outcome == kCompleted)
    OUT_DIAG("Delete reclaim process %d completed.  %u files deleted.~", c->processNumber, deleted);
  else if (outcome == kCancelled)
    OUT_DIAG("Delete reclaim process %d cancelled~.", c->processNumber);
  else
    OUT_DIAG("Delete reclaim process %d failed.~", c->processNumber);
  procEndProcess(c->processNumber, outcome == kCompleted ? 1 : 0);
  DestroyDelRclmCtl(c);
}

// Follows the same order as EndDeleteProc: the process goes first, then the control its callbacks
// use.
void EndCleanupProc(DelRclmCtl* c, Outcome outcome) {
  if (outcome == kCompleted) OUT_DIAG("Cleanup reclaim process %d completed.~", c->processNumber);
  else if (outcome == kCancelled) OUT_DIAG("Cleanup reclaim process %d cancelled.~", c->processNumber);
  else OUT_DIAG("Cleanup reclaim process %d failed.~", c->processNumber);
  procEndProcess(c->processNumber, outcome == kCompleted ? 1 : 0);
  DestroyDelRclmCtl(c);
}

// Whether the row's object passes the control's file type (the object's
// backup row read in `t` for the active and inactive tests).
bool TypePasses(tmTxnDesc* t, const DelRclmCtl* c, const Suspect& s) {
  // Gives 0 when the backup row cannot be read, which is neither active (1) nor inactive (2), so
  // such an entry passes none of the tests that depend on the state. The lambda runs only after
  // the copy type proved to be 1, which spares the read for other entries.
  auto backupState = [&]() {
    ColumnVector row[kBackupRowCols]{};
    unsigned char buffer[TB_ROW_BUFFER_SIZE];
    if (ImGetBackupRow(t, s.objId, row, buffer, sizeof buffer, nullptr, nullptr) != 0) return 0;
    return tbIntColumn(row[2], 0);
  };
  switch (c->fileType) {
    // ALL covers copy types 1 and 2, backup and archive. Space-managed entries, copy type 4, are
    // selected only by a file type of their own.
    case kAll: return s.copyType == 1 || s.copyType == 2;
    case kArchive: return s.copyType == 2;
    case kBackup: return s.copyType == 1;
    case kSpaceManaged: return s.copyType == 4;
    case kBackupActive: return s.copyType == 1 && backupState() == 1;
    case kAllActive: return s.copyType == 2 || (s.copyType == 1 && backupState() == 1);
    case kInactive: return s.copyType == 1 && backupState() == 2;
    default: OUT_DIAG("Invalid filetype indicator found in delete reclaim control block~"); return false;
  }
}

// The one positional operand at `operand`: RC_OK, or RC_SYNTAX after
// message 2022 (none) or 2023 (one more).
int OneOperand(admCmdDesc* command, int operand) {
  // The positional count includes the words of the command itself. With `operand` 2 the count must
  // be exactly 3: 2 means that the operand is missing, and 4 that tokens[3] is one too many.
  if (command->positionalCount <= operand) {
    outTextf(command->outputStream, 2022, command->commandName);
    return RC_SYNTAX;
  }
  if (command->positionalCount > operand + 1) {
    outTextf(command->outputStream, 2023, command->commandName, command->tokens[operand + 1]);
    return RC_SYNTAX;
  }
  return RC_OK;
}

// A control for DELETE or CLEANUP RECLAIM: null after message 2026.
DelRclmCtl* NewControl(admCmdDesc* command) {
  DelRclmCtl* c = AllocDelRclmCtl();
  if (c == nullptr) outTextf(command->outputStream, 2026, command->commandName);
  return c;
}

// A command that ends before its process starts: its control is freed.
int Dropped(DelRclmCtl* c, int code) {
  DestroyDelRclmCtl(c);
  return code;
}

// Starts the process and the thread of a DELETE or CLEANUP RECLAIM whose
// operands passed, unless an audit runs; `started` is the line that names
// the process. The control is freed when either could not start.
int StartReclaim(admCmdDesc* command, DelRclmCtl* c, procQueryFunc query, PkThreadEntry entry,
                 const char* entryName, const char* started) {
  // From here on this function disposes of the control: it is either freed on a failure or handed
  // to the thread. `started` is used as a format and must take the command name and then the
  // process number.
  OutputStream* out = command->outputStream;
  if (bfIsAuditActive()) {
    outPrintf(out, "%s", kRunning);
    return Dropped(c, RC_ERROR);
  }
  int32_t number = 0;
  if (procBeginProcess(command->commandName, c, query, CancelOne, nullptr, &number, command->commandName, out) !=
      0) {
    outTextf(out, 2026, command->commandName);
    return Dropped(c, RC_NOMEMORY);
  }
  // Has to be stored before the thread begins, since the thread reads it without a lock for its
  // first message.
  c->processNumber = number;
  int thread = 0;
  if (pkBeginNamedThread(entry, c, nullptr, &thread, entryName) != 0) {
    outTextf(out, 2025, command->commandName);
    // The process was already registered, so it is ended as failed before Dropped frees the
    // control that its callbacks point to.
    procEndProcess(number, 0);
    return Dropped(c, RC_ERROR);
  }
  // The thread owns the control by now and may already have freed it, so the message uses the
  // local `number` and nothing here reads `c` again.
  outPrintf(out, started, command->commandName, number);
  pkDetachThread(thread);
  return RC_OK;
}

}  // namespace

// ---------------------------------------------------------------------------
// The table and its suspects
// ---------------------------------------------------------------------------

int imPrepareReclaimTables(int deleteOld, int* cancel) {
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) {
    OUT_DIAG("Error beginning IM transaction.~");
    return kInternal;
  }
  TableHandle* h = nullptr;
  int rc = tbOpen(t, kAnalysis, &h);
  bool created = false;
  if (rc == TB_NO_TABLE_CODE) {
    if ((rc = tbCreate(t, kAnalysis, kCols, kKeys, 0)) != 0) {
      outMsgf(100, __FILE__, __LINE__, rc, kAnalysis);
      tmAbort(t);
      return kInternal;
    }
    created = true;
  } else if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kAnalysis);
    tmAbort(t);
    return kInternal;
  }
  // The creation is committed before any rows are deleted, because DeleteAnalysisRecords opens the
  // table in transactions of its own. A table created just now has no rows, so `deleteOld` matters
  // only for one that was there before.
  if (tmEnd(t) != 0) {
    OUT_DIAG("Error comitting IM transaction.\n");
    return kInternal;
  }
  if (!created && deleteOld) {
    rc = DeleteAnalysisRecords(cancel, nullptr);
    if (rc == kNoMemory) return kNoMemory;
    if (rc != 0) {
      OUT_DIAG("Missing table %s~", kAnalysis);
      return kInternal;
    }
  }
  return 0;
}

int imInsertReclaimSuspect(uint32_t objIdLow, uint32_t objIdHigh, int category, int auditState) {
  // Joins the two halves into one id: high 1 and low 5 give 4294967301, the object written as 1.5
  // in the commands.
  const uint64_t objId = (static_cast<uint64_t>(objIdHigh) << 32) | objIdLow;
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) {
    OUT_DIAG("Error beginning IM transaction.\n");
    return kInternal;
  }
  TableHandle *ids = nullptr, *table = nullptr;
  int rc = tbOpen(t, "Object.Ids", &ids);
  // The chain tells which open failed. If the first succeeds and the second fails, the message
  // names the analysis table; if the first fails, the condition stops at `rc == 0` and the other
  // branch names "Object.Ids". When both succeed, neither branch reports.
  if (rc == 0 && (rc = tbOpen(t, kAnalysis, &table)) != 0) outMsgf(101, __FILE__, __LINE__, rc, kAnalysis);
  else if (rc != 0) outMsgf(101, __FILE__, __LINE__, rc, "Object.Ids");
  if (rc != 0) {
    tmAbort(t);
    return kInternal;
  }
  ColumnVector idRow[kIdsCols];
  unsigned char idBuffer[TB_ROW_BUFFER_SIZE];
  if ((rc = FetchIds(t, ids, objId, idRow, idBuffer)) != 0) {
    tmAbort(t);
    return rc;
  }
  // The id row supplies the rest of the suspect: column 1 is the copy type, 2 the node, 3 the file
  // space, 4 the object type, 5 and 6 the two parts of the name.
  const int32_t nodeId = tbIntColumn(idRow[2], 0), fsId = tbIntColumn(idRow[3], 0);
  char node[65] = "";
  char fs[IM_FS_NAME_MAX + UNICODE_TAG_LENGTH + 1] = "";
  // A name that cannot be found does not stop the insertion. The row then holds a readable
  // substitute such as "<Unresolved (12)>", and DELETE RECLAIM later matches its patterns against
  // that text.
  if (admNodeNameForId(t, nodeId, node) != 0 || node[0] == '\0')
    std::snprintf(node, sizeof node, "<Unresolved (%d)>", nodeId);
  if (imGetFsName(t, nodeId, fsId, fs) != 0 || fs[0] == '\0')
    std::snprintf(fs, sizeof fs, "<Unresolved (%d)>", fsId);
  Suspect s;
  s.category = category;
  s.node = node;
  s.fs = fs;
  s.copyType = tbIntColumn(idRow[1], 0);
  s.hl = Text(idRow[5]);
  s.ll = Text(idRow[6]);
  s.objType = tbIntColumn(idRow[4], 0);
  s.objId = objId;
  ColumnVector row[kCols];
  KeyOf(s, row);
  row[8] = tbInt16Column(auditState);
  rc = tbInsert(table, row);
  // The audit state is not part of the key, so reporting the same suspect again with another state
  // counts as a duplicate and is accepted without an update. The category is part of the key, so
  // one object can have a row under each category.
  if (rc != 0 && rc != TB_DUPLICATE) {
    tmAbort(t);
    return MapWrite(rc, 102, __FILE__, __LINE__);
  }
  if (tmEnd(t) != 0) {
    OUT_DIAG("Error comitting IM transaction.~");
    return kInternal;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The SQL table RECLAIM_ANALYSIS
// ---------------------------------------------------------------------------

const SqlColumnDesc imRECLANALYSIS_ColumnVect[IM_RECLANALYSIS_DEGREE] = {
    {"CATEGORY", SQL_TYPE_VARCHAR, 10, 0, 0, 25119},
    {"NODE_NAME", SQL_TYPE_VARCHAR, 64, 0, 0, 23290},
    {"FILESPACE_NAME", SQL_TYPE_VARCHAR, 1024, 0, 0, 23131},
    {"ENTRYTYPE", SQL_TYPE_VARCHAR, 40, 0, 1, 25120},
    {"HL_NAME", SQL_TYPE_VARCHAR, 1024, 0, 0, 25068},
    {"LL_NAME", SQL_TYPE_VARCHAR, 512, 0, 0, 25069},
    {"OBJTYPE", SQL_TYPE_ENUMERATED, 0, 0, 0, 25067},  // the enumeration OBJECT_TYPE (index 0)
    {"ID", SQL_TYPE_VARCHAR, 100, 0, 0, 25121},
    {"AUDIT_STATE", SQL_TYPE_VARCHAR, 40, 0, 0, 25122},
};
const SqlIndexDesc imRECLANALYSIS_IndexVect[3] = {{0, 0}, {1, 0}, {2, 0}};

namespace {

// Lives from Open to Close. The transaction is the caller's and is only borrowed.
struct RaCursor {
  tmTxnDesc* t = nullptr;
  TableHandle* scan = nullptr;  // null: the table does not exist
};

// A null slot is skipped. Text longer than the column is cut to `width` bytes: a name of 600 bytes
// in the 512-byte LL_NAME keeps its first 512.
void SetText(SqlValue* v, const std::string& text, size_t width) {
  if (v == nullptr) return;
  v->vector->FromChar(v, text.data(), static_cast<int>(text.size() < width ? text.size() : width));
}

// Maps the stored object type to its position in the enumeration that OBJTYPE shows. The positions
// are not contiguous (5 gives 2, but 13 gives 6), and every type not listed shares position 10.
int ObjectTypeOrdinal(int code) {
  switch (code) {
    case 1: return 0;
    case 2: return 1;
    case 5: return 2;
    case 13: return 6;
    case 14: return 7;
    case 15: return 8;
    case 16: return 9;
    default: return 10;
  }
}

}  // namespace

int imRECLANALYSIS_Open(void*, void* context, void** cursor) {
  *cursor = nullptr;
  auto* t = static_cast<tmTxnDesc*>(context);
  if (t == nullptr) return SQL_TABLE_FAILURE;
  auto* c = new (std::nothrow) RaCursor();
  if (c == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "raFetchHandle", 8);
    return SQL_TABLE_FAILURE;
  }
  c->t = t;
  int rc = tbOpenScan(t, kAnalysis, &c->scan);
  // A missing table is treated as an empty one. With `scan` null, Reset succeeds and Fetch reports
  // no more rows, so a query works even when no reclamation audit has created the table.
  if (rc == TB_NO_TABLE_CODE) {
    c->scan = nullptr;
  } else if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kAnalysis);
    delete c;
    return SQL_TABLE_FAILURE;
  }
  *cursor = c;
  return 0;
}

// Ignores the start key and always positions at the whole table, so rows come back without regard
// to the key that was passed.
int imRECLANALYSIS_Reset(void* cursor, void*, SqlValue**, int, int) {
  auto* c = static_cast<RaCursor*>(cursor);
  if (c == nullptr) return SQL_TABLE_FAILURE;
  if (c->scan == nullptr) return 0;
  if (tbSearchBounds(c->scan, nullptr, 0, 0, nullptr, 0, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kAnalysis);
    return SQL_TABLE_FAILURE;
  }
  return 0;
}

int imRECLANALYSIS_Fetch(void* cursor, void*, SqlValue** out) {
  auto* c = static_cast<RaCursor*>(cursor);
  if (c == nullptr) return SQL_TABLE_FAILURE;
  if (c->scan == nullptr) return SQL_NO_MORE_ROWS;
  TableHandle* ids = nullptr;
  int rc = tbOpen(c->t, "Object.Ids", &ids);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, "Object.Ids");
    return SQL_TABLE_FAILURE;
  }
  // Loops only to pass over entries whose object no longer has an id row; the first entry that
  // still has one fills `out` and ends the call. Such stale entries stay in the table, as this
  // code only reads.
  for (;;) {
    ColumnVector row[kCols]{};
    unsigned char buffer[TB_ROW_BUFFER_SIZE];
    rc = tbFetchNext(c->scan, row, buffer, sizeof buffer);
    if (rc == TB_NOT_FOUND) return SQL_NO_MORE_ROWS;
    if (rc != 0) {
      outMsgf(106, __FILE__, __LINE__, rc, kAnalysis);
      return SQL_TABLE_FAILURE;
    }
    Suspect s;
    Decode(row, &s);
    ColumnVector idRow[kIdsCols];
    unsigned char idBuffer[TB_ROW_BUFFER_SIZE];
    rc = FetchIds(c->t, ids, s.objId, idRow, idBuffer);
    if (rc == kNotFound) continue;  // deleted meanwhile
    if (rc != 0) return SQL_TABLE_FAILURE;
    SetText(out[0], s.category == 0 ? "DEFINITE" : "POSSIBLE", 10);
    SetText(out[1], s.node, 64);
    SetText(out[2], s.fs, 1024);
    if (out[3] != nullptr) {
      if (s.copyType == 1) {
        ColumnVector b[kBackupRowCols]{};
        unsigned char bb[TB_ROW_BUFFER_SIZE];
        // An unreadable backup row marks only this one value and does not fail the query.
        if (ImGetBackupRow(c->t, s.objId, b, bb, sizeof bb, nullptr, nullptr) != 0) SetText(out[3], "*ERROR*", 40);
        else SetText(out[3], tbIntColumn(b[2], 0) == 1 ? "Backup(Active)" : "Backup(Inactive)", 40);
      } else if (s.copyType == 2) {
        SetText(out[3], "Archive", 40);
      } else if (s.copyType == 4) {
        SetText(out[3], "Space Managed", 40);
      } else {
        out[3]->vector->SetNull(out[3]);
      }
    }
    SetText(out[4], s.hl, 1024);
    SetText(out[5], s.ll, 512);
    if (out[6] != nullptr) out[6]->vector->SetEnum(out[6], ObjectTypeOrdinal(s.objType));
    char id[32];
    std::snprintf(id, sizeof id, "%d.%d", static_cast<int>(Hi(s.objId)), static_cast<int>(Lo(s.objId)));
    SetText(out[7], id, 100);
    SetText(out[8], s.state == 0 ? "Identified" : s.state == 1 ? "Marked Damaged" : "Unknown", 40);
    return 0;
  }
}

// Closes the scan if there was one and frees the cursor. The transaction stays open, since it came
// from the caller.
void imRECLANALYSIS_Close(void* cursor, void*) {
  auto* c = static_cast<RaCursor*>(cursor);
  if (c == nullptr) return;
  if (c->scan != nullptr) tbCloseScan(c->t, c->scan);
  delete c;
}

// ---------------------------------------------------------------------------
// DELETE RECLAIM
// ---------------------------------------------------------------------------

int imDeleteReclaimThread(void* argument) {
  auto* c = static_cast<DelRclmCtl*>(argument);
  outPrintf(nullptr, "Delete reclaim starting as background process %d.~", c->processNumber);
  tmTxnDesc* scanTxn = nullptr;
  if (tmBegin(&scanTxn) != 0) {
    OUT_DIAG("Error beginning IM transaction.~");
    EndDeleteProc(c, kFailed);
    return 0;
  }
  TableHandle *scan = nullptr, *ids = nullptr;
  int rc = tbOpen(scanTxn, kAnalysis, &scan);
  if (rc == 0 && (rc = tbOpen(scanTxn, "Object.Ids", &ids)) != 0) outMsgf(101, __FILE__, __LINE__, rc, "Object.Ids");
  else if (rc != 0) outMsgf(101, __FILE__, __LINE__, rc, kAnalysis);
  if (rc == 0 && tbSearchBounds(scan, nullptr, 0, 0, nullptr, 0, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kAnalysis);
    rc = kInternal;
  }
  if (rc != 0) {
    tmAbort(scanTxn);
    EndDeleteProc(c, kFailed);
    return 0;
  }
  // Aborting is right even after a complete run: the scan transaction only reads, and each
  // deletion has been committed in a transaction of its own.
  auto end = [&](Outcome o) {
    tmAbort(scanTxn);
    EndDeleteProc(c, o);
    return 0;
  };
  for (;;) {
    // Checked before each fetch, so entries that the filters pass over do not delay a cancel.
    if (IsCancelled(c)) return end(kCancelled);
    ColumnVector row[kCols]{};
    unsigned char buffer[TB_ROW_BUFFER_SIZE];
    rc = tbFetchNext(scan, row, buffer, sizeof buffer);
    if (rc == TB_NOT_FOUND) return end(kCompleted);
    if (rc != 0) {
      outMsgf(106, __FILE__, __LINE__, rc, kAnalysis);
      return end(kFailed);
    }
    Suspect s;
    Decode(row, &s);
    if (c->category == kCatDefinite && s.category != 0) continue;
    if (c->category == kCatPossible && s.category != 1) continue;
    if (c->category != kCatAll && c->category != kCatDefinite && c->category != kCatPossible) {
      OUT_DIAG("Invalid Category (%d)~", c->category);
      continue;
    }
    if (c->state == kStateIdentified && s.state != 0) continue;
    if (c->state == kStateDamaged && s.state != 1) continue;
    if (c->state != kStateAll && c->state != kStateIdentified && c->state != kStateDamaged) {
      OUT_DIAG("Invalid State (%d)~", c->state);
      continue;
    }
    if (!MatchesAny(s.node, c->nodes)) continue;
    if (!c->spaces.empty() && !MatchesAny(s.fs, c->spaces)) continue;
    if (!TypePasses(scanTxn, c, s)) continue;

    // Each selected entry gets its own transaction. A failure or cancel therefore leaves the
    // entries handled before it removed, and running the command again carries on with what
    // remains.
    tmTxnDesc* t = nullptr;
    if (tmBegin(&t) != 0) {
      OUT_DIAG("Error beginning IM transaction.~");
      return end(kFailed);
    }
    TableHandle* tIds = nullptr;
    ColumnVector idRow[kIdsCols];
    unsigned char idBuffer[TB_ROW_BUFFER_SIZE];
    rc = tbOpen(t, "Object.Ids", &tIds);
    // FetchIds gives 0, 8 or 19 here. With 8 the object has already gone; its deletion is skipped,
    // but the entry is still taken out below.
    int exists = rc == 0 ? FetchIds(t, tIds, s.objId, idRow, idBuffer) : kInternal;
    if (exists == kInternal) {
      tmAbort(t);
      return end(kFailed);
    }
    bool deleted = false;
    if (exists == 0) {
      bool keep = false;
      // The entry tells only what the audit saw. When MARKEDDAMAGED entries are selected, the
      // object is checked again now, and one no longer damaged is kept while its entry is removed.
      // For the other states no such check is made.
      if (c->state == kStateDamaged) {
        int damaged = 0;
        rc = bfIsLogicalFileDamaged(t, s.objId, &damaged);
        if (rc != 0 && rc != 1) {
          OUT_DIAG("Error checking damaged state of bitfile.~");
          tmAbort(t);
          return end(kFailed);
        }
        keep = damaged == 0;
      }
      if (!keep) {
        int count = 0, committed = 0;
        // Takes the address of the transaction, so `t` may name another one afterwards. This is
        // why the analysis table is opened only after this call and not kept open across it.
        rc = imDeleteObject(&t, s.objId, 0, 0, &count, 0, &committed);
        if (rc != 0 && rc != kNotFound) {
          if (rc == kNoMemory) outMsgf(2026, "DELETE RECLAIM");
          else if (rc == kLogFull) outMsgf(2027, "DELETE RECLAIM");
          else if (rc == IM_LOCK_REFUSED) outMsgf(2033, "DELETE RECLAIM");
          else OUT_DIAG("Error %d deleting object.~", rc);
          tmAbort(t);
          return end(kFailed);
        }
        // Stays false when the object vanished between the check and the deletion (code 8), so the
        // count covers only objects this process removed.
        deleted = rc == 0;
      }
    }
    TableHandle* target = nullptr;
    if ((rc = tbOpen(t, kAnalysis, &target)) != 0) {
      outMsgf(101, __FILE__, __LINE__, rc, kAnalysis);
      tmAbort(t);
      return end(kFailed);
    }
    ColumnVector key[kCols];
    KeyOf(s, key);
    rc = tbDelete(target, key, nullptr, 0);
    if (rc != 0) {
      if (rc == TB_LOG_FULL) OUT_DIAG("Insufficient Recovey log space during reclmation delete.~");
      else outMsgf(104, __FILE__, __LINE__, rc, kAnalysis);
      tmAbort(t);
      return end(kFailed);
    }
    // tmEnd ends the transaction whether or not it succeeds, so the failure path leaves `t` alone
    // and aborts only the scan.
    rc = tmEnd(t);
    if (rc != 0) {
      if (rc == TM_ABORTED) outMsgf(2183, "DELETE RECLAIM");
      else outMsgf(107, __FILE__, __LINE__, rc);
      return end(kFailed);
    }
    // Only an object that went counts as deleted; a kept one loses its entry.
    if (deleted) {
      pkAcquireMutex(&c->mutex);
      ++c->deleted;
      pkReleaseMutex(&c->mutex);
    }
  }
}

int imDeleteReclaim(admCmdDesc* command) {
  OutputStream* out = command->outputStream;
  int rc = Authority(command);
  if (rc != RC_OK) return rc;
  const int operand = 2;
  if ((rc = OneOperand(command, operand)) != RC_OK) return rc;
  // The control is made before the keywords are read because their values are stored straight into
  // it. Every later exit must therefore go through Dropped or StartReclaim, or the control would
  // leak.
  DelRclmCtl* c = NewControl(command);
  if (c == nullptr) return RC_NOMEMORY;
  if (!TableExists()) {
    outPrintf(out, "%s", kNoTable);
    return Dropped(c, RC_NOTFOUND);
  }
  struct Choice {
    const char* word;
    int minimum;
    int value;
  };
  static const Choice kTypes[] = {{"ALL", 2, kAll},           {"ARCHIVE", 2, kArchive},
                                  {"BACKUP", 1, kBackup},     {"BACKUPACTIVE", 7, kBackupActive},
                                  {"ALLACTIVE", 4, kAllActive}, {"INACTIVE", 2, kInactive},
                                  {"SPACEMANAGED", 2, kSpaceManaged}};
  static const Choice kCategories[] = {{"ALL", 2, kCatAll}, {"DEFINITE", 8, kCatDefinite}, {"POSSIBLE", 4, kCatPossible}};
  static const Choice kStates[] = {{"ALL", 2, kStateAll}, {"IDENTIFIED", 5, kStateIdentified},
                                   {"MARKEDDAMAGED", 6, kStateDamaged}};
  // Writes through `into` only on a match, so a keyword that is not given leaves the control's
  // default in place. The first pass wants the whole word and the second accepts abbreviations,
  // each with its own minimum: 7 for BACKUPACTIVE means BACKUPA is the shortest form that selects
  // it.
  auto pick = [&](const std::string& value, const Choice* list, size_t n, int* into) {
    // BACKUPACTIVE is tried before BACKUP matches its prefix as well.
    for (size_t i = 0; i < n; ++i)
      if (std::strcmp(list[i].word, value.c_str()) == 0) return *into = list[i].value, true;
    for (size_t i = 0; i < n; ++i)
      if (Abbrev(value.c_str(), list[i].word, list[i].minimum)) return *into = list[i].value, true;
    return false;
  };
  std::string spaces;
  for (int i = command->firstKeyword; i < command->tokenCount; ++i) {
    const std::string key = Upper(command->tokens[i]);
    const char* raw = command->values[i];
    if (raw == nullptr || raw[0] == '\0') return Dropped(c, Bad(command, command->tokens[i]));
    const std::string value = Upper(raw);
    bool ok = true;
    // File-space names keep the case they were typed in, whereas node names and the keyword
    // choices are raised to upper case.
    if (Abbrev(key.c_str(), "FILESPACE", 5)) spaces = raw;
    else if (Abbrev(key.c_str(), "FILETYPE", 5)) ok = pick(value, kTypes, 7, &c->fileType);
    else if (Abbrev(key.c_str(), "CATEGORY", 3)) ok = pick(value, kCategories, 3, &c->category);
    else if (Abbrev(key.c_str(), "STATE", 2)) ok = pick(value, kStates, 3, &c->state);
    else return Dropped(c, Bad(command, command->tokens[i]));
    if (!ok) return Dropped(c, Bad(command, raw));
  }
  c->nodes = Patterns(Upper(command->tokens[operand]));
  c->spaces = Patterns(spaces);
  return StartReclaim(command, c, QueryDelete, imDeleteReclaimThread, "imDeleteReclaimThread",
                      "%s: Delete reclaim started as process %d.~");
}

// ---------------------------------------------------------------------------
// REMOVE RECLAIM
// ---------------------------------------------------------------------------

int imRemoveReclaim(admCmdDesc* command) {
  OutputStream* out = command->outputStream;
  // Authority first, so that an administrator without it learns nothing.
  int rc = Authority(command);
  if (rc != RC_OK) return rc;
  if (bfIsAuditActive()) {
    outPrintf(out, "%s", kRunning);
    return RC_ERROR;
  }
  const int operand = 2;
  if ((rc = OneOperand(command, operand)) != RC_OK) return rc;
  unsigned hi = 0, lo = 0;
  char tail = 0;
  // The extra character catches trailing text. "1.5" converts two items and is accepted, "1.5x"
  // converts three, and "1" only one; both of those are refused.
  if (std::sscanf(command->tokens[operand], "%u.%u%c", &hi, &lo, &tail) != 2) return Bad(command, command->tokens[operand]);
  const uint64_t objId = (static_cast<uint64_t>(hi) << 32) | lo;
  int delObject = 0;
  for (int i = command->firstKeyword; i < command->tokenCount; ++i) {
    const std::string key = Upper(command->tokens[i]), value = Upper(command->values[i]);
    if (!Abbrev(key.c_str(), "DELOBJECT", 4) || value.empty()) return Bad(command, command->tokens[i]);
    if (Abbrev(value.c_str(), "YES", 1)) delObject = 1;
    else if (Abbrev(value.c_str(), "NO", 1)) delObject = 0;
    else return Bad(command, command->values[i]);
  }
  // Works in the command's own transaction and neither commits nor aborts it here, unlike the
  // background commands.
  tmTxnDesc* t = command->transaction;
  TableHandle* table = nullptr;
  rc = tbOpen(t, kAnalysis, &table);
  if (rc == TB_NO_TABLE_CODE) {
    outPrintf(out, "%s", kNoTable);
    return RC_NOTFOUND;
  }
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kAnalysis);
    return RC_ERROR;
  }
  if (tbSearchBounds(table, nullptr, 0, 0, nullptr, 0, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kAnalysis);
    return RC_ERROR;
  }
  Suspect s;
  bool found = false;
  // The object id is the last of the 8 key columns, so the id alone cannot serve as a lookup key
  // and the rows are read in turn. Comparing column 7 before Decode avoids copying the texts of
  // rows that do not match.
  for (;;) {
    ColumnVector row[kCols]{};
    unsigned char buffer[TB_ROW_BUFFER_SIZE];
    rc = tbFetchNext(table, row, buffer, sizeof buffer);
    if (rc == TB_NOT_FOUND) break;
    if (rc != 0) {
      outMsgf(106, __FILE__, __LINE__, rc, kAnalysis);
      return RC_ERROR;
    }
    if (GetInt64(row[7]) != objId) continue;
    Decode(row, &s);
    found = true;
    break;
  }
  if (!found) {
    outPrintf(out, "Object %u.%u is not in RECLAIM_ANALYSIS table.~", hi, lo);
    // An id without an entry is answered with a message and RC_OK, not as an error; DELOBJECT=YES
    // has no effect then, as the object is not touched.
    return RC_OK;
  }
  if (delObject) {
    int count = 0, committed = 0;
    rc = imDeleteObject(&command->transaction, objId, 0, 0, &count, 0, &committed);
    // The deletion was given the address of the transaction and may have replaced it, so `t` is
    // read again and the table opened anew below. The handle from the scan must not be used after
    // this point.
    t = command->transaction;
    if (rc == kLogFull) {
      outMsgf(130);
      outTextf(out, 2027, command->commandName);
      return RC_NOLOG;
    }
    if (rc == kDbFull) {
      outMsgf(131);
      outTextf(out, 2028, command->commandName);
      return RC_NODB;
    }
    // An object that is already gone (8) is no obstacle: its entry is still removed.
    if (rc != 0 && rc != kNotFound) {
      OUT_DIAG("Return code %d from imDeleteObject()~", rc);
      outTextf(out, 2032, command->commandName);
      return RC_ERROR;
    }
    if ((rc = tbOpen(t, kAnalysis, &table)) != 0) {
      outMsgf(101, __FILE__, __LINE__, rc, kAnalysis);
      return RC_ERROR;
    }
  }
  ColumnVector key[kCols];
  KeyOf(s, key);
  rc = tbDelete(table, key, nullptr, 0);
  if (rc == 0) {
    outPrintf(out, "Object %u.%u deleted.~", hi, lo);
    return RC_OK;
  }
  if (rc == TB_DB_FULL) {
    outMsgf(131);
    return RC_NODB;
  }
  if (rc == TB_LOG_FULL) {
    // The entry stays: the recovery log is full, which the code says.
    outMsgf(130);
    outTextf(out, 2027, command->commandName);
    return RC_NOLOG;
  }
  outMsgf(104, __FILE__, __LINE__, rc, kAnalysis);
  return RC_ERROR;
}

// ---------------------------------------------------------------------------
// CLEANUP RECLAIM
// ---------------------------------------------------------------------------

int imCleanupReclaimThread(void* argument) {
  auto* c = static_cast<DelRclmCtl*>(argument);
  outPrintf(nullptr, "Cleanup reclaim starting as background process %d.~", c->processNumber);
  const uint8_t one = 1, zero = 0;
  // Comes before the rows are touched, so when this call fails the table is left just as it was.
  if (bfSetBFV(&one, nullptr, nullptr, nullptr, nullptr, &zero, &zero) != 0) {
    OUT_DIAG("Error setting BFVARS to show reconstruct safe.~");
    EndCleanupProc(c, kFailed);
    return 0;
  }
  // Passes the address of the shared flag together with its mutex, so that a cancel arriving
  // during the deletion is seen after the next row and not only at the end.
  int rc = DeleteAnalysisRecords(&c->cancel, &c->mutex);
  // A missing table is accepted here and again after tbDestroy, so the command can be repeated
  // after a run that had already dropped the table.
  if (rc != 0 && rc != kNotFound) {
    OUT_DIAG("Error cleaning up reclaim analysis records.~");
    EndCleanupProc(c, kFailed);
    return 0;
  }
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) {
    OUT_DIAG("Error beginning IM transaction.~");
    EndCleanupProc(c, kFailed);
    return 0;
  }
  rc = tbDestroy(t, kAnalysis);
  if (rc != 0 && rc != TB_NO_TABLE_CODE) {
    OUT_DIAG("Error %d occured destroying object %s.~", rc, kAnalysis);
    tmAbort(t);
    EndCleanupProc(c, kFailed);
    return 0;
  }
  if (tmEnd(t) != 0) {
    OUT_DIAG("Failure in transaction commit.~");
    EndCleanupProc(c, kFailed);
    return 0;
  }
  EndCleanupProc(c, IsCancelled(c) ? kCancelled : kCompleted);
  return 0;
}

int imCleanupReclaim(admCmdDesc* command) {
  OutputStream* out = command->outputStream;
  int rc = Authority(command);
  if (rc != RC_OK) return rc;
  // The two command words are the only positional tokens allowed, so a third is reported as
  // superfluous.
  if (command->positionalCount > 2) {
    outTextf(out, 2023, command->commandName, command->tokens[2]);
    return RC_SYNTAX;
  }
  DelRclmCtl* c = NewControl(command);
  if (c == nullptr) return RC_NOMEMORY;
  for (int i = command->firstKeyword; i < command->tokenCount; ++i) {
    const std::string key = Upper(command->tokens[i]), value = Upper(command->values[i]);
    if (!Abbrev(key.c_str(), "FORCE", 5) || value.empty()) return Dropped(c, Bad(command, command->tokens[i]));
    if (Abbrev(value.c_str(), "YES", 1)) c->force = 1;
    else if (Abbrev(value.c_str(), "NO", 1)) c->force = 0;
    else return Dropped(c, Bad(command, command->values[i]));
  }
  int ran = 0;
  // Without a finished audit the cleanup is refused unless FORCE=YES was given, and then a notice
  // is printed first. If the question itself cannot be answered, the command ends, and FORCE does
  // not override that.
  if (bfHasAuditRun(&ran) != 0) return Dropped(c, RC_ERROR);
  if (!ran) {
    if (!c->force) {
      outPrintf(out, "This command cannot be executed until the audit reclaim has been run.~");
      return Dropped(c, RC_ERROR);
    }
    outPrintf(out, "Forcing cleanup reclaim, audit reclaim has NOT been run.~");
  }
  return StartReclaim(command, c, QueryCleanup, imCleanupReclaimThread, "imCleanupReclaimThread",
                      "%s: Cleanup reclaim started as process %d.~");
}
