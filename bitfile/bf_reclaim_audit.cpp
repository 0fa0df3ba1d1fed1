// The reclamation audit (AUDIT RECLAIM): the command, the complete and the
// abbreviated audit threads with their restart points, the global audit
// state kept in the "BFGAKEY" row of BF.Attributes and mirrored in the
// anchor, and the test whether a logical file's primary copy is recorded
// damaged. The analysis of one bitfile is bitfile/bf_reclaim_analysis.cpp.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "bitfile/af_int.h"
#include "bitfile/bf.h"
#include "bitfile/bf_int.h"
#include "bitfile/bf_reclaim_int.h"
#include "bitfile/df.h"
#include "bitfile/df_int.h"
#include "contract/adm.h"
#include "contract/adm_calls.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/proc.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "table/tb.h"

using af::Get64;
using af::Hi;
using af::I64;
using af::Lo;

namespace bf {

namespace {

// The lookup key in column 0 of the global audit row. KeyColumn passes the length as sizeof minus
// 1, so the terminating NUL is not part of the key: 8 bytes of array give 7 bytes of key.
constexpr char kGaKey[] = "BFGAKEY";
// Columns 0 to 8: the key, the seven values that Decode reads, and a last column that RewriteGa
// only carries over.
constexpr int kGaColumns = 9;
// Counted in bitfiles checked by the running audit, not in bitfile ids.
constexpr uint32_t kRestartEvery = 1000;

// The "BFGAKEY" row as its fields; an empty column reads as 0 or no date.
struct GaRow {
  // Loaded as stored; bfLoadAuditState accepts only the value 1 as set and turns anything else
  // into 0.
  uint8_t safe = 0;
  // bfSetBFV fills this only while it is 0, so the first recorded value stays. GetRestartInfo
  // hands it to the audit as highestAggrId.
  uint64_t highest = 0;
  // The complete and the abbreviated audit each keep their own restart id, so running one does not
  // move the position of the other. 0 means start from the beginning.
  uint64_t completeRestart = 0;
  // The start of the last audit that stored one, shared by both modes. Meaningful only while
  // hasDate is set.
  PackedDate date{};
  bool hasDate = false;
  uint8_t needed = 0;
  uint8_t extended = 0;
  uint64_t abbrRestart = 0;
};

// The column points straight at the static key, so the row may be used for as long as the caller
// likes. The const_cast is there only because the column's pointer member is not const.
void KeyColumn(ColumnVector* row) {
  row[0].type = TB_COL_STRING;
  row[0].value = sizeof kGaKey - 1;
  row[0].pointer = const_cast<char*>(kGaKey);
}

// BF.Attributes opened in `t` with the "BFGAKEY" key in `row`: 0, or the
// open's code after message 101.
int OpenGaRow(tmTxnDesc* t, TableHandle** h, ColumnVector* row) {
  int rc = tbOpen(t, kBfAttributes, h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kBfAttributes);
    return rc;
  }
  KeyColumn(row);
  return 0;
}

// Works on the columns that a fetch or a delete has filled, so the buffer behind them must still
// be alive. The indexes here must stay in step with those that RewriteGa writes.
void Decode(const ColumnVector* row, GaRow* ga) {
  ga->safe = static_cast<uint8_t>(tbIntColumn(row[1], 0));
  ga->highest = Get64(row[2]);
  ga->completeRestart = Get64(row[3]);
  // A date counts only as a string of exactly 6 bytes, one each for year, month, day, hour, minute
  // and second. Any other type or length leaves hasDate false and the date zeroed.
  ga->hasDate = row[4].type == TB_COL_STRING && row[4].pointer != nullptr && row[4].value == 6;
  if (ga->hasDate) {
    const auto* b = static_cast<const uint8_t*>(row[4].pointer);
    ga->date = PackedDate{b[0], b[1], b[2], b[3], b[4], b[5]};
    // A stored year byte of 0 also means no date, the same rule bfSetBFV applies when it is given
    // a start date.
    ga->hasDate = ga->date.year != 0;
  }
  ga->needed = static_cast<uint8_t>(tbIntColumn(row[5], 0));
  ga->extended = static_cast<uint8_t>(tbIntColumn(row[6], 0));
  ga->abbrRestart = Get64(row[7]);
}

// Reads the row in `t` (*found 0 when it is missing): 0, or the table's
// code after its message.
int ReadGa(tmTxnDesc* t, GaRow* ga, int* found) {
  *found = 0;
  *ga = GaRow{};
  TableHandle* h = nullptr;
  ColumnVector row[kGaColumns]{};
  int rc = OpenGaRow(t, &h, row);
  if (rc != 0) return rc;
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  rc = tbFetch(h, row, buffer, sizeof buffer);
  // A missing row is not an error: the caller gets 0 with *found still 0 and every field of *ga at
  // its default.
  if (rc == TB_NOT_FOUND) return 0;
  if (rc != 0) {
    OUT_DIAG("Error %d fetch from table %s.\n", rc, kBfAttributes);
    return rc;
  }
  Decode(row, ga);
  *found = 1;
  return 0;
}

// Deletes the row (receiving its columns) and inserts it again with the
// changes `edit` makes, in `t`: 0, or the table's code after its message.
template <typename Edit>
int RewriteGa(tmTxnDesc* t, Edit edit) {
  // The transaction stays the caller's: on a nonzero return the caller has to abort it, otherwise
  // a delete without its insert could be committed.
  TableHandle* h = nullptr;
  ColumnVector row[kGaColumns]{};
  int rc = OpenGaRow(t, &h, row);
  if (rc != 0) return rc;
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  GaRow ga;
  // The delete returns the old columns, so reading and removing are one step. The buffer has to
  // live until the insert below, because column 8 is handed on from this row.
  rc = tbDelete(h, row, buffer, sizeof buffer);
  if (rc == 0) {
    // When the row was not found this is skipped and the edit starts from a default GaRow, so the
    // first rewrite creates the row.
    Decode(row, &ga);
  } else if (rc != TB_NOT_FOUND) {
    if (rc == TB_LOG_FULL) outMsgf(130);
    else outMsgf(104, __FILE__, __LINE__, rc, kBfAttributes);
    return rc;
  }
  // The edit runs after the delete and before the insert, and sees the stored values. Fields it
  // does not touch are written back unchanged.
  edit(&ga);
  unsigned char date[6] = {ga.date.year, ga.date.mon, ga.date.day, ga.date.hour, ga.date.min, ga.date.sec};
  ColumnVector out[kGaColumns]{};
  KeyColumn(out);
  out[1] = tbInt8Column(ga.safe);
  out[2] = I64(ga.highest);
  out[3] = I64(ga.completeRestart);
  // Without a date the column stays zero-initialized, which Decode reads back as no date.
  if (ga.hasDate) out[4] = tbBytesColumn(date, sizeof date);
  out[5] = tbInt8Column(ga.needed);
  out[6] = tbInt8Column(ga.extended);
  out[7] = I64(ga.abbrRestart);
  out[8] = row[8];  // kept as it was
  rc = tbInsert(h, out);
  if (rc != 0) {
    outMsgf(102, __FILE__, __LINE__, rc, kBfAttributes);
    return rc;
  }
  return 0;
}

// Reports real changes only. The raw values are compared, so a step from 1 to 2 prints the yes
// text again, while 1 to 1 prints nothing.
void SayFlag(uint8_t before, uint8_t after, const char* yes, const char* no) {
  if (before == after) return;
  outPrintf(nullptr, "%s", after != 0 ? yes : no);
}

// The query and cancel callbacks of the audit process.
int bfQueryAuditReclaimCb(int32_t number, void* data, char* status) {
  return bfQueryAuditReclaim(number, data, status);
}
int bfCancelAuditReclaimCb(int32_t number, void* data, const char*) { return bfCancelAuditReclaim(number, data); }

// The order is tied to kWord in EndAuditProc, which is indexed by these values.
enum Outcome { kFailed, kCancelled, kCompleted };

// The end of an audit: its summary, the restart point and start date
// stored unless it failed, the active flag cleared, the process ended, the
// control freed. The thread's entry returns right after.
void EndAuditProc(AudRclmCtl* ctl, Outcome outcome) {
  static const char* const kWord[] = {"failed", "cancelled", "completed"};
  // The counters and the restart data are read under the control's mutex, because the query and
  // cancel callbacks may use the control at the same moment. They are copied to locals so that the
  // mutex is not held during the table work below.
  pkAcquireMutex(&ctl->mutex);
  if (ctl->lastOnly)
    OUT_DIAG("Audit reclaim process %d %s.  %u physical files checked, %u DEFINITE logical files detected.~",
             ctl->processNumber, kWord[outcome], ctl->checked, ctl->definite);
  else
    OUT_DIAG("Audit reclaim process %d %s.  %u physical files checked, %u DEFINITE logical files detected, %u "
             "POSSIBLE logical files identified.~",
             ctl->processNumber, kWord[outcome], ctl->checked, ctl->definite, ctl->possible);
  const uint64_t restart = ctl->restartId;
  const PackedDate start = ctl->startDate;
  const int mode = ctl->mode;
  pkReleaseMutex(&ctl->mutex);
  // A cancelled audit stores its position like a completed one. After a failure the row keeps the
  // last position StoreRestart wrote, so the next audit resumes from there.
  if (outcome != kFailed) {
    tmTxnDesc* t = nullptr;
    if (tmBegin(&t) != 0) {
      OUT_DIAG("Error beginning transaction for updating BFV globals table.~");
    } else {
      // This uses a transaction of its own, because the audit's own one is aborted when the
      // control is destroyed. Only the restart id of the current mode is replaced.
      int rc = RewriteGa(t, [&](GaRow* ga) {
        if (mode != 0) ga->abbrRestart = restart;
        else ga->completeRestart = restart;
        ga->date = start;
        ga->hasDate = true;
      });
      // RewriteGa has already printed its message, so the failure only needs the abort. The audit
      // still ends normally in that case.
      if (rc != 0) tmAbort(t);
      else if (tmEnd(t) != 0) OUT_DIAG("Error commiting transaction for updating BFV globals table.~");
    }
  }
  bfVars* v = BfAnchor();
  if (v != nullptr) {
    pkAcquireMutex(&v->mutex);
    // From here on a new AUDIT RECLAIM command can pass the running test.
    v->auditReclaimActive = 0;
    pkReleaseMutex(&v->mutex);
  }
  // The process's callbacks receive the control as their data, so the process is ended before the
  // control is freed.
  procEndProcess(ctl->processNumber, outcome == kCompleted ? 1 : 0);
  DestroyAudRclmCtl(ctl);
}

// The restart information of the audit, read in a transaction of its own.
int GetRestartInfo(AudRclmCtl* ctl) {
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) {
    OUT_DIAG("Error beginning transaction to retrieve audit reclaim restart information.~");
    return BF_INTERNAL;
  }
  GaRow ga;
  int found = 0;
  int rc = ReadGa(t, &ga, &found);
  // Stays at all ones when the table has no row for server id 0, so that an empty table does not
  // look like one whose lowest id is 0.
  uint64_t lowest = RA_ALL_ONES;
  TableHandle* h = nullptr;
  if (rc == 0 && (rc = tbOpen(t, kBfAggrAttributes, &h)) != 0) outMsgf(101, __FILE__, __LINE__, rc, kBfAggrAttributes);
  if (rc == 0) {
    // The same one-column key as lower and upper bound selects the rows of server id 0, and only
    // the first of them is fetched for its bitfile id.
    ColumnVector low[1] = {tbInt32Column(0)};
    if ((rc = tbSearchBounds(h, low, 1, 0, low, 1, 0)) != 0)
      OUT_DIAG("Error %d setting search bounds from table %s.\n", rc, kBfAggrAttributes);
  }
  if (rc == 0) {
    ColumnVector row[5]{};
    rc = tbFetchNext(h, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
    if (rc == 0) lowest = Get64(row[1]);
    else if (rc == TB_NOT_FOUND) rc = 0;
    else OUT_DIAG("Error %d fetch from table %s.\n", rc, kBfAggrAttributes);
  }
  // One exit for every failure above: each step runs only while rc is 0 and prints its own
  // message, so here the transaction just has to be aborted.
  if (rc != 0) {
    tmAbort(t);
    return BF_INTERNAL;
  }
  if (tmEnd(t) != 0) {
    OUT_DIAG("Error commiting transaction to retrieve audit reclaim restart information.~");
    return BF_INTERNAL;
  }
  PackedDate now{};
  LocalDate(&now);
  bfVars* v = BfAnchor();
  pkAcquireMutex(&ctl->mutex);
  ctl->highestAggrId = ga.highest;
  ctl->restartId = ctl->mode != 0 ? ga.abbrRestart : ga.completeRestart;
  // Without a stored date the current time stands in, so lastStart holds a usable date for the
  // restart message.
  ctl->lastStart = ga.hasDate ? ga.date : now;
  ctl->lowestAggrId = lowest;
  pkReleaseMutex(&ctl->mutex);
  if (v != nullptr) {
    pkAcquireMutex(&v->mutex);
    // The flag is copied under the anchor's mutex after the control's mutex was released, so the
    // two are not held together here.
    const uint8_t safe = v->reconstructionSafe;
    pkReleaseMutex(&v->mutex);
    ctl->reconSafe = safe;
  }
  return 0;
}

// The first bitfile id of a store's bitfile table above `after` (server
// id 0): 0 and *next, 1 when there is none, or a table failure code.
int NextIdAfter(TableHandle* h, const char* table, uint64_t after, int32_t* srvId, uint64_t* next) {
  // The flag 1 after the lower bound excludes `after` itself, while the upper bound names just
  // server id 0. With ids 5 and 9 and `after` 5 the first row fetched is 9.
  ColumnVector low[2] = {tbInt32Column(0), I64(after)};
  ColumnVector high[1] = {tbInt32Column(0)};
  if (tbSearchBounds(h, low, 2, 1, high, 1, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, table);
    return BF_INTERNAL;
  }
  ColumnVector row[11]{};
  int rc = tbFetchNext(h, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
  if (rc == TB_NOT_FOUND) return 1;
  if (rc != 0) {
    outMsgf(105, __FILE__, __LINE__, table);
    return rc;
  }
  *srvId = tbIntColumn(row[0], 0);
  *next = Get64(row[1]);
  return 0;
}

// The next physical bitfile of either store after the current one: 0 with
// the id in *current, 1 when both stores are done, or a failure code.
int GetNextPhyBfId(AudRclmCtl* ctl, int32_t* srvId, uint64_t* current, uint64_t* nextSeq, uint64_t* nextDisk,
                   int* seqDone, int* diskDone) {
  int32_t seqSrv = 0, diskSrv = 0;
  // The two stores are merged in ascending id order. Each keeps a looked-ahead id, fetched anew
  // only once the current id has reached it. Sequential ids 5 and 9 with disk id 7, starting at 0:
  // both are fetched and 5 is returned, then 9 is fetched and 7 returned, then the disk side runs
  // out and 9 is returned, then the result is 1.
  if (!*seqDone && *current >= *nextSeq) {
    int rc = NextIdAfter(ctl->tables[RA_AF_BITFILES], kAfBitfiles, *current, &seqSrv, nextSeq);
    if (rc == 1) *seqDone = 1;
    else if (rc != 0) return rc;
  }
  if (!*diskDone && *current >= *nextDisk) {
    int rc = NextIdAfter(ctl->tables[RA_DF_BITFILES], kDfBitfiles, *current, &diskSrv, nextDisk);
    if (rc == 1) *diskDone = 1;
    else if (rc != 0) return rc;
  }
  if (*seqDone && *diskDone) return 1;
  // An id found in both stores is returned once, as the comparison takes the sequential one on a
  // tie and the next call moves both past it. The server id is 0 even if nothing was fetched in
  // this call, since the search covers server id 0 only.
  if (*diskDone || (!*seqDone && *nextSeq <= *nextDisk)) {
    *current = *nextSeq;
    *srvId = seqSrv;
  } else {
    *current = *nextDisk;
    *srvId = diskSrv;
  }
  return 0;
}

// The start shared by both threads: 0, or 1 when the audit must end as
// failed.
int StartAudit(AudRclmCtl* ctl) {
  // This comes first because the force option below must override the restart id read from the
  // row.
  if (GetRestartInfo(ctl) != 0) return 1;
  pkAcquireMutex(&ctl->mutex);
  // Forced reanalysis starts at id 0 again, and removingPrior lets the query callback report the
  // removal while it runs.
  if (ctl->force) {
    ctl->removingPrior = 1;
    ctl->restartId = 0;
  }
  const uint64_t restart = ctl->restartId;
  const PackedDate last = ctl->lastStart;
  const int mode = ctl->mode;
  const int32_t number = ctl->processNumber;
  pkReleaseMutex(&ctl->mutex);
  if (restart == 0) {
    outPrintf(nullptr, mode != 0 ? "Abbreviated audit reclaim starting as background process %d.~"
                                 : "Complete audit reclaim starting as background process %d.~",
              number);
  } else {
    char text[160] = "";
    BfShowDate(nullptr, last, text);
    outPrintf(nullptr,
              mode != 0 ? "Audit reclaim last started on %s is restarting as background process %d in abbreviated mode.~"
                        : "Audit reclaim last started on %s is restarting as background process %d in complete mode.~",
              text, number);
  }
  PackedDate now{};
  LocalDate(&now);
  pkAcquireMutex(&ctl->mutex);
  ctl->startDate = now;
  pkReleaseMutex(&ctl->mutex);
  // Called without the mutex, so status queries and a cancel can come in during this step. The
  // cancel flag is passed by address so that a cancel set meanwhile can be seen.
  int rc = bf::Catalogue().imPrepareReclaimTables(ctl->force, &ctl->cancel);
  pkAcquireMutex(&ctl->mutex);
  ctl->removingPrior = 0;
  pkReleaseMutex(&ctl->mutex);
  if (rc != 0) return 1;
  // The transaction has to exist before the tables, which are opened in it. On failure nothing is
  // undone here, since EndAuditProc destroys the control and with it the transaction.
  if (BeginAuditTransaction(ctl) != 0) return 1;
  return OpenAnalysisTables(ctl) != 0 ? 1 : 0;
}

// Stores the restart id every kRestartEvery items: 0, or 1 on failure.
int StoreRestart(AudRclmCtl* ctl, uint32_t count, uint64_t id) {
  // Writes at counts 1000, 2000 and so on; for 999 or 1001 it returns at once. The count starts at
  // 0 in each audit, also in a restarted one.
  if (count % kRestartEvery != 0) return 0;
  // bfSetBFV commits in a transaction of its own, so the stored position survives when the audit's
  // transaction is aborted at the end.
  return ctl->mode != 0 ? (bfSetBFV(nullptr, nullptr, nullptr, &id, nullptr, nullptr, nullptr) != 0 ? 1 : 0)
                        : (bfSetBFV(nullptr, nullptr, &id, nullptr, nullptr, nullptr, nullptr) != 0 ? 1 : 0);
}

}  // namespace

// Returns null after a message when memory or the requested transaction cannot be had. The caller
// owns the result and gives it to DestroyAudRclmCtl, or to an audit thread, which then frees it
// itself.
AudRclmCtl* AllocAudRclmCtl(int withTransaction) {
  void* memory = PK_ALLOC(sizeof(AudRclmCtl));
  if (memory == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "AudRclmCtl", static_cast<int>(sizeof(AudRclmCtl)));
    return nullptr;
  }
  // Placement new gives every member its initial value in the raw memory; DestroyAudRclmCtl
  // therefore calls the destructor itself before freeing it.
  auto* ctl = new (memory) AudRclmCtl{};
  pkCreateMutex(&ctl->mutex);
  // The default when the command has no LASTONLY keyword.
  ctl->lastOnly = 1;
  ctl->lowestAggrId = RA_ALL_ONES;
  if (withTransaction && BeginAuditTransaction(ctl) != 0) {
    pkDestroyMutex(&ctl->mutex);
    PK_FREE(memory);
    return nullptr;
  }
  return ctl;
}

int BeginAuditTransaction(AudRclmCtl* ctl) {
  // A second call keeps the transaction already open, so it can be called whether or not the
  // control was allocated with one.
  if (ctl->transaction != nullptr) return 0;
  if (tmBegin(&ctl->transaction) != 0) {
    // Reset to null so that DestroyAudRclmCtl does not abort a transaction that never began.
    ctl->transaction = nullptr;
    OUT_DIAG("Error beginning BF transaction.~");
    return BF_INTERNAL;
  }
  return 0;
}

// Accepts null. The transaction is aborted rather than ended, so whatever is to outlast the audit
// must have been committed before.
void DestroyAudRclmCtl(AudRclmCtl* ctl) {
  if (ctl == nullptr) return;
  if (ctl->transaction != nullptr) tmAbort(ctl->transaction);
  pkDestroyMutex(&ctl->mutex);
  ctl->~AudRclmCtl();
  PK_FREE(ctl);
}

int OpenAnalysisTables(AudRclmCtl* ctl) {
  // The order must match the RA_ table indexes, since other code picks handles by them, for
  // example RA_AF_BITFILES in GetNextPhyBfId.
  static const char* const kNames[RA_TABLES] = {kBfAggrAttributes, kBfSuper,    kBfAggregated, kAfBitfiles,
                                                kDfBitfiles,       kAfSegments, kDfSegments};
  for (int i = 0; i < RA_TABLES; ++i) {
    int rc = tbOpen(ctl->transaction, kNames[i], &ctl->tables[i]);
    if (rc != 0) {
      outMsgf(101, __FILE__, __LINE__, rc, kNames[i]);
      return rc;
    }
  }
  return 0;
}

}  // namespace bf

using namespace bf;

int bfQueryAuditReclaim(int32_t, void* data, char* status) {
  auto* ctl = static_cast<AudRclmCtl*>(data);
  pkAcquireMutex(&ctl->mutex);
  // The order sets the priority: a pending cancel hides the other states, and the removal of old
  // entries hides the counters, which have not started moving by then.
  if (ctl->cancel)
    std::snprintf(status, PROC_STATUS_SIZE, "Cancel in progress");
  else if (ctl->removingPrior)
    std::snprintf(status, PROC_STATUS_SIZE, "Removing prior reclaim analysis entries from the database.~");
  else if (ctl->lastOnly)
    std::snprintf(status, PROC_STATUS_SIZE,
                  "Audit reclaim in progress.  %u physical files checked, %u DEFINITE logical files detected.",
                  ctl->checked, ctl->definite);
  else
    std::snprintf(status, PROC_STATUS_SIZE,
                  "Audit reclaim in progress.  %u physical files checked, %u DEFINITE logical files detected, %u "
                  "POSSIBLE logical files identified.~",
                  ctl->checked, ctl->definite, ctl->possible);
  pkReleaseMutex(&ctl->mutex);
  return 0;
}

int bfCancelAuditReclaim(int32_t, void* data) {
  auto* ctl = static_cast<AudRclmCtl*>(data);
  pkAcquireMutex(&ctl->mutex);
  // Only a request: CountChecked notices it before the next bitfile, so the one in work is
  // finished first.
  ctl->cancel = 1;
  pkReleaseMutex(&ctl->mutex);
  return 0;
}

// Gives a snapshot under the mutex, which may be outdated on return. A command that wants to start
// an audit has to test and set the flag under one lock, as bfAuditReclaim does.
int bfIsAuditActive() {
  bfVars* v = BfAnchor();
  if (v == nullptr) return 0;
  pkAcquireMutex(&v->mutex);
  const int active = v->auditReclaimActive != 0 ? 1 : 0;
  pkReleaseMutex(&v->mutex);
  return active;
}

// Tells from the stored start date whether an audit has run. *flag is 0 on failure too, so the
// return code must be looked at first.
int bfHasAuditRun(int* flag) {
  *flag = 0;
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) {
    OUT_DIAG("Error beginning transaction for checking audit date.~");
    return BF_INTERNAL;
  }
  GaRow ga;
  int found = 0;
  if (ReadGa(t, &ga, &found) != 0) {
    tmAbort(t);
    return BF_INTERNAL;
  }
  if (tmEnd(t) != 0) {
    OUT_DIAG("Error commiting transaction for updating BFV global variables.~");
    return BF_INTERNAL;
  }
  *flag = found && ga.hasDate ? 1 : 0;
  return 0;
}

// A null argument leaves that field alone. The row is rewritten and committed first and the
// anchor's copies follow, so a failed write leaves the flags in memory as they were. Without an
// anchor it does nothing and returns 0.
int bfSetBFV(const uint8_t* safe, const uint64_t* highest, const uint64_t* completeRestart,
             const uint64_t* abbrRestart, const PackedDate* startDate, const uint8_t* needed,
             const uint8_t* extended) {
  bfVars* v = BfAnchor();
  if (v == nullptr) return 0;
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) {
    OUT_DIAG("Error beginning transaction for updating BFV global variables.~");
    return BF_INTERNAL;
  }
  GaRow before;
  int rc = RewriteGa(t, [&](GaRow* ga) {
    before = *ga;
    pkAcquireMutex(&v->mutex);
    if (safe != nullptr) ga->safe = *safe;
    // Only the first value is taken: with 0 stored, 500 is written; a later call with 800 leaves
    // 500 in place.
    if (highest != nullptr && ga->highest == 0) ga->highest = *highest;
    if (completeRestart != nullptr) ga->completeRestart = *completeRestart;
    if (abbrRestart != nullptr) ga->abbrRestart = *abbrRestart;
    if (startDate != nullptr) {
      ga->date = *startDate;
      // A start date with year 0 removes the stored date, after which bfHasAuditRun reports that
      // no audit has run.
      ga->hasDate = startDate->year != 0;
    }
    if (needed != nullptr) ga->needed = *needed;
    if (extended != nullptr) ga->extended = *extended;
    pkReleaseMutex(&v->mutex);
  });
  if (rc != 0) {
    tmAbort(t);
    return BF_INTERNAL;
  }
  if (tmEnd(t) != 0) {
    OUT_DIAG("Error commiting transaction for updating BFV global variables.~");
    return BF_INTERNAL;
  }
  pkAcquireMutex(&v->mutex);
  // The old flags are taken under the same lock that sets the new ones, so the messages, printed
  // after the release, describe exactly the change made here.
  const uint8_t oldSafe = v->reconstructionSafe, oldNeeded = v->auditReclaimNeeded, oldExt = v->extendedAuditNeeded;
  if (safe != nullptr) v->reconstructionSafe = *safe;
  if (needed != nullptr) v->auditReclaimNeeded = *needed;
  if (extended != nullptr) v->extendedAuditNeeded = *extended;
  pkReleaseMutex(&v->mutex);
  if (safe != nullptr)
    SayFlag(oldSafe, *safe, "Reconstruct safe flag set to SAFE.~", "Reconstruct safe flag set to UNSAFE.~");
  if (needed != nullptr) SayFlag(oldNeeded, *needed, "Audit needed flag set to YES.~", "Audit needed flag set to NO.~");
  if (extended != nullptr)
    SayFlag(oldExt, *extended, "Extended audit needed flag set to YES.~", "Extended audit needed flag set to NO.~");
  (void)before;
  return 0;
}

// Reads the three flags from the row into the caller's variables, which are left untouched on
// failure.
int bfLoadAuditState(uint8_t* safe, uint8_t* needed, uint8_t* extended) {
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) return BF_INTERNAL;
  TableHandle* h = nullptr;
  int rc = tbOpen(t, kBfAttributes, &h);
  if (rc == 0) {
    ColumnVector row[kGaColumns]{};
    KeyColumn(row);
    unsigned char buffer[TB_ROW_BUFFER_SIZE];
    rc = tbFetch(h, row, buffer, sizeof buffer);
    if (rc == 0) {
      GaRow ga;
      Decode(row, &ga);
      *safe = ga.safe == 1 ? 1 : 0;
      *needed = ga.needed;
      *extended = ga.extended;
    } else if (rc == TB_NOT_FOUND) {
      // No row: no reconstruction was ever recorded as unsafe.
      *safe = 1;
      *needed = 0;
      *extended = 0;
      rc = 0;
    }
  }
  // Nothing was changed, so the transaction is simply aborted on every path.
  tmAbort(t);
  return rc == 0 ? 0 : BF_INTERNAL;
}

// Returns 0 with *damaged filled in, 1 when no primary copy was found, or BF_INTERNAL. The
// transaction is the caller's and is left open in every case.
int bfIsLogicalFileDamaged(tmTxnDesc* t, uint64_t logBfId, int* damaged) {
  *damaged = 0;
  TableHandle *aggregated = nullptr, *seq = nullptr, *disk = nullptr;
  int rc = tbOpen(t, kBfAggregated, &aggregated);
  if (rc == 0 && (rc = tbOpen(t, kAfBitfiles, &seq)) != 0) outMsgf(101, __FILE__, __LINE__, rc, kAfBitfiles);
  if (rc == 0 && (rc = tbOpen(t, kDfBitfiles, &disk)) != 0) outMsgf(101, __FILE__, __LINE__, rc, kDfBitfiles);
  if (rc != 0) {
    // The first open prints no message of its own, unlike the two after it, so a handle that is
    // still null shows which open failed.
    if (aggregated == nullptr) outMsgf(101, __FILE__, __LINE__, rc, kBfAggregated);
    return BF_INTERNAL;
  }
  // Using the same two-column key as both bounds selects exactly the rows of this logical id,
  // possibly several.
  ColumnVector key[2] = {tbInt32Column(0), I64(logBfId)};
  if (tbSearchBounds(aggregated, key, 2, 0, key, 2, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kBfAggregated);
    return BF_INTERNAL;
  }
  std::vector<uint64_t> candidates;
  for (;;) {
    ColumnVector row[5]{};
    rc = tbFetchNext(aggregated, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
    if (rc == TB_NOT_FOUND) break;
    if (rc != 0) {
      outMsgf(105, __FILE__, __LINE__, kBfAggregated);
      return BF_INTERNAL;
    }
    candidates.push_back(Get64(row[2]));
  }
  // Without an aggregation row the file is not part of an aggregate, so its own id is looked up as
  // the physical bitfile.
  if (candidates.empty()) candidates.push_back(logBfId);
  // The first candidate with a usable copy decides the answer, and later ones are not looked at.
  // For each id the sequential store is asked before the disk store.
  for (uint64_t id : candidates) {
    ColumnVector k[2] = {tbInt32Column(0), I64(id)};
    if (tbSearchBounds(seq, k, 2, 0, k, 2, 0) != 0) {
      outMsgf(105, __FILE__, __LINE__, kAfBitfiles);
      return BF_INTERNAL;
    }
    ColumnVector row[11]{};
    rc = tbFetchNext(seq, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
    if (rc == 0) {
      if (AfIsBitfileDamaged(t, 0, id, tbIntColumn(row[2], 0), damaged) != 0) return BF_INTERNAL;
      return 0;
    }
    if (rc != TB_NOT_FOUND) {
      outMsgf(105, __FILE__, __LINE__, kAfBitfiles);
      return BF_INTERNAL;
    }
    if (tbSearchBounds(disk, k, 2, 0, k, 2, 0) != 0) {
      outMsgf(105, __FILE__, __LINE__, kDfBitfiles);
      return BF_INTERNAL;
    }
    for (;;) {
      ColumnVector d[11]{};
      rc = tbFetchNext(disk, d, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
      if (rc == TB_NOT_FOUND) break;
      if (rc != 0) {
        outMsgf(105, __FILE__, __LINE__, kDfBitfiles);
        return BF_INTERNAL;
      }
      // A cached disk copy is not the primary, so the scan goes on to the next row of the same id.
      // If only cached rows exist, the next candidate is tried.
      if (tbIntColumn(d[5], 0) == DF_KIND_CACHED) continue;
      if (DfIsBitfileDamaged(t, 0, id, tbIntColumn(d[2], 0), damaged) != 0) return BF_INTERNAL;
      return 0;
    }
  }
  return 1;
}

// ---------------------------------------------------------------------------
// The threads
// ---------------------------------------------------------------------------

namespace {

// One more bitfile checked, `id` the audit's restart point, under the
// audit's mutex: false when the audit is cancelled (nothing counted then).
bool CountChecked(AudRclmCtl* ctl, uint64_t id, uint32_t* checked) {
  // Cancel and restart id share one lock. A cancelled audit therefore keeps the id of the last
  // bitfile counted, whose work was finished before this call, and EndAuditProc stores that one.
  pkAcquireMutex(&ctl->mutex);
  if (ctl->cancel) {
    pkReleaseMutex(&ctl->mutex);
    return false;
  }
  *checked = ++ctl->checked;
  ctl->restartId = id;
  pkReleaseMutex(&ctl->mutex);
  return true;
}

}  // namespace

// Walks the physical bitfiles of both stores. Once the thread has the control, every way out goes
// through EndAuditProc exactly once, and the control must not be touched after it. The return
// value is 0 in any case; the outcome is told by the message and the process's end.
int bfAuditReclaimThread(void* argument) {
  auto* ctl = static_cast<AudRclmCtl*>(argument);
  if (StartAudit(ctl) != 0) {
    EndAuditProc(ctl, kFailed);
    return 0;
  }
  int32_t srvId = 0;
  // Setting both looked-ahead ids equal to the current one makes the first GetNextPhyBfId call
  // fetch from each store. The search excludes the restart id, so a restarted audit goes on with
  // the bitfile after it.
  uint64_t current = ctl->restartId, nextSeq = current, nextDisk = current;
  int seqDone = 0, diskDone = 0;
  for (;;) {
    int rc = GetNextPhyBfId(ctl, &srvId, &current, &nextSeq, &nextDisk, &seqDone, &diskDone);
    if (rc == 1) break;
    if (rc != 0) {
      EndAuditProc(ctl, kFailed);
      return 0;
    }
    uint32_t checked = 0;
    if (!CountChecked(ctl, current, &checked)) {
      EndAuditProc(ctl, kCancelled);
      return 0;
    }
    int32_t frame = 0;
    int result = 0, kind = 0;
    uint64_t phys = 0;
    bool failed = AnalyzeBitfile(ctl, srvId, current, &frame, &result, &kind, &phys) != 0;
    if (!failed) failed = StoreRestart(ctl, checked, current) != 0;
    // A merely possible suspect is dropped when only definite ones were asked for, before any time
    // goes into examining its copies.
    if (!failed && result != RA_NOTHING && !(result == RA_POSSIBLE && ctl->lastOnly)) {
      int good = 0;
      // The examination may change the result, which is why it is tested again before anything is
      // recorded.
      if (ctl->examineCopies) failed = ExamineCopies(ctl, srvId, current, kind, &result, &good) != 0;
      if (!failed && result != RA_NOTHING) {
        // The kind set by the analysis decides how the suspects are recorded. Without an
        // examination `good` stays 0.
        failed = (kind == RA_KIND_RECON ? InsertReconSuspects(ctl, srvId, current, phys, frame, good)
                                        : InsertSegmentSuspects(ctl, srvId, current, good)) != 0;
      }
    }
    if (failed) {
      EndAuditProc(ctl, kFailed);
      return 0;
    }
  }
  EndAuditProc(ctl, kCompleted);
  return 0;
}

// Walks the aggregate attribute rows instead of the stores' bitfile tables, and records its
// suspects by segment. The control is handled as in the complete thread: EndAuditProc frees it on
// every way out.
int bfAuditReclaimAbbrThread(void* argument) {
  auto* ctl = static_cast<AudRclmCtl*>(argument);
  if (StartAudit(ctl) != 0) {
    EndAuditProc(ctl, kFailed);
    return 0;
  }
  // A scan handle of its own: the analysis reads the same table by key.
  TableHandle* scan = nullptr;
  int rc = tbOpen(ctl->transaction, kBfAggrAttributes, &scan);
  // The lower bound includes the restart id, so here the bitfile at the restart point is analysed
  // once more, unlike in the complete audit. There is no upper bound, so the scan runs to the end
  // of the table.
  ColumnVector low[2] = {tbInt32Column(0), I64(ctl->restartId)};
  if (rc != 0 || tbSearchBounds(scan, low, 2, 0, nullptr, 0, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kBfAggrAttributes);
    EndAuditProc(ctl, kFailed);
    return 0;
  }
  for (;;) {
    ColumnVector row[5]{};
    rc = tbFetchNext(scan, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
    if (rc == TB_NOT_FOUND) break;
    if (rc != 0) {
      outMsgf(105, __FILE__, __LINE__, kBfAggrAttributes);
      EndAuditProc(ctl, kFailed);
      return 0;
    }
    const int32_t srvId = tbIntColumn(row[0], 0);
    const uint64_t id = Get64(row[1]), phys = Get64(row[2]);
    uint32_t checked = 0;
    if (!CountChecked(ctl, id, &checked)) {
      EndAuditProc(ctl, kCancelled);
      return 0;
    }
    int result = 0;
    bool failed = AnalyzeForEmptyBitfile(ctl, srvId, id, phys, &result) != 0;
    if (!failed) failed = StoreRestart(ctl, checked, id) != 0;
    // There is no lastOnly test here: bfAuditReclaim refuses this mode together with LASTONLY=NO.
    if (!failed && result != RA_NOTHING) {
      int good = 0;
      if (ctl->examineCopies) failed = ExamineCopies(ctl, srvId, id, RA_KIND_SEGMENTS, &result, &good) != 0;
      if (!failed && result != RA_NOTHING) failed = InsertSegmentSuspects(ctl, srvId, id, good) != 0;
    }
    if (failed) {
      EndAuditProc(ctl, kFailed);
      return 0;
    }
  }
  EndAuditProc(ctl, kCompleted);
  return 0;
}

// ---------------------------------------------------------------------------
// AUDIT RECLAIM
// ---------------------------------------------------------------------------

namespace {

// Longer text is cut to size minus 1 characters and always terminated; null gives an empty string.
// The cast to unsigned char is needed because toupper is undefined for negative values.
void UpperCopy(const char* text, char* out, size_t size) {
  size_t i = 0;
  for (; text != nullptr && text[i] != '\0' && i + 1 < size; ++i)
    out[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
  out[i] = '\0';
}

// Prints the offending word and returns the code, so a parse step can report and leave in one
// statement.
int Bad(admCmdDesc* command, const char* word) {
  outTextf(command->outputStream, 2020, command->commandName, word != nullptr ? word : "");
  return RC_SYNTAX;
}

// Parses the keywords into the control: RC_OK or RC_SYNTAX.
int ParseAuditKeywords(admCmdDesc* command, AudRclmCtl* ctl) {
  for (int i = command->firstKeyword; i < command->tokenCount; ++i) {
    char key[64], value[64];
    UpperCopy(command->tokens[i], key, sizeof key);
    // Every keyword needs a value, so a bare keyword is rejected and its own name is reported.
    if (command->values[i] == nullptr || command->values[i][0] == '\0') return Bad(command, command->tokens[i]);
    UpperCopy(command->values[i], value, sizeof value);
    // Keywords are applied in the order given, so a repeated one overrides the earlier. RESET sets
    // force as well as reset, and a later YES or NO changes force but leaves reset on.
    if (Abbrev(key, "FORCEREANALYSIS", 5)) {
      if (Abbrev(value, "YES", 1)) ctl->force = 1;
      else if (Abbrev(value, "NO", 1)) ctl->force = 0;
      else if (Abbrev(value, "RESET", 5)) ctl->force = ctl->reset = 1;
      else return Bad(command, command->values[i]);
    } else if (Abbrev(key, "LASTONLY", 4)) {
      if (Abbrev(value, "YES", 1)) ctl->lastOnly = 1, ctl->examineLast = 0;
      else if (Abbrev(value, "NO", 1)) ctl->lastOnly = 0, ctl->examineLast = 0;
      else if (Abbrev(value, "EXAMINELAST", 11)) ctl->lastOnly = 0, ctl->examineLast = 1;
      else return Bad(command, command->values[i]);
    } else if (Abbrev(key, "EXAMINECOPIES", 4)) {
      if (Abbrev(value, "YES", 1)) ctl->examineCopies = 1;
      else if (Abbrev(value, "NO", 1)) ctl->examineCopies = 0;
      else return Bad(command, command->values[i]);
    } else if (Abbrev(key, "MODE", 4)) {
      if (Abbrev(value, "COMPLETE", 4)) ctl->mode = 0;
      else if (Abbrev(value, "ABBREV", 4)) ctl->mode = 1;
      else return Bad(command, command->values[i]);
    } else {
      return Bad(command, command->tokens[i]);
    }
  }
  return RC_OK;
}

// For callers that hold the active flag. The anchor is not tested, since bfAuditReclaim has
// already found it non-null by then.
void ReleaseActive() {
  bfVars* v = BfAnchor();
  pkAcquireMutex(&v->mutex);
  v->auditReclaimActive = 0;
  pkReleaseMutex(&v->mutex);
}

}  // namespace

// Tells a refusal, RC_NOAUTH with the administrator's name, from a failure of the check itself,
// RC_ERROR.
int bfSystemAuthority(admCmdDesc* command) {
  int rc = admup::admAuthSystem(command);
  if (rc == 0) return RC_OK;
  if (rc == ADM_AUTH_REFUSED) {
    outTextf(command->outputStream, 2035, command->commandName, command->adminName);
    return RC_NOAUTH;
  }
  outTextf(command->outputStream, 2032, command->commandName);
  return RC_ERROR;
}

// Ownership of the control passes to the thread once it has started. Until then each refusal has
// to free it, and after the active flag is taken has to give that back too.
int bfAuditReclaim(admCmdDesc* command) {
  OutputStream* out = command->outputStream;
  int rc = bfSystemAuthority(command);
  if (rc != RC_OK) return rc;
  if (command->positionalCount > 2) {
    outTextf(out, 2023, command->commandName, command->tokens[2]);
    return RC_SYNTAX;
  }
  bfVars* v = BfAnchor();
  // Allocated without a transaction: the thread begins it in StartAudit, after the restart data
  // has been read and the old entries prepared.
  AudRclmCtl* ctl = v != nullptr ? AllocAudRclmCtl(0) : nullptr;
  if (ctl == nullptr) {
    outTextf(out, 2026, command->commandName);
    return RC_NOMEMORY;
  }
  if ((rc = ParseAuditKeywords(command, ctl)) != RC_OK) {
    DestroyAudRclmCtl(ctl);
    return rc;
  }
  // The running flag is tested and taken in one step, so that two
  // commands never both pass; every refusal below gives it back.
  pkAcquireMutex(&v->mutex);
  const bool running = v->auditReclaimActive != 0;
  if (!running) v->auditReclaimActive = 1;
  pkReleaseMutex(&v->mutex);
  // The flag belongs to the other audit here, so only the new control is freed and the flag is
  // left set.
  if (running) {
    outPrintf(out, "Audit reclaim already started.~");
    DestroyAudRclmCtl(ctl);
    return RC_INUSE;
  }
  // From here on each refusal needs the same two steps, clearing the flag and freeing the control.
  // Null as text means the message was already written.
  auto refuse = [&](const char* text, int code) {
    if (text != nullptr) outPrintf(out, "%s", text);
    ReleaseActive();
    DestroyAudRclmCtl(ctl);
    return code;
  };
  // RESET has to come before the tests below, because it raises the flags they look at. In
  // complete mode both flags are raised and both restart ids zeroed; in abbreviated mode only the
  // extended flag and the abbreviated restart id change, so a pending complete audit still blocks
  // it.
  if (ctl->reset) {
    const uint8_t zero = 0, one = 1;
    const uint64_t none = 0;
    rc = ctl->mode == 0 ? bfSetBFV(&zero, nullptr, &none, &none, nullptr, &one, &one)
                        : bfSetBFV(nullptr, nullptr, nullptr, &none, nullptr, nullptr, &one);
    if (rc != 0) {
      outTextf(out, 2032, command->commandName);
      return refuse(nullptr, RC_ERROR);
    }
  }
  pkAcquireMutex(&v->mutex);
  const uint8_t needed = v->auditReclaimNeeded, extended = v->extendedAuditNeeded;
  pkReleaseMutex(&v->mutex);
  // The flags decide the permitted mode. Needed 1 allows only the complete audit, whatever the
  // extended flag says; needed 0 with extended 1 allows only the abbreviated one; with both 0
  // neither runs.
  if (ctl->mode == 0 && needed == 0)
    return refuse(extended != 0 ? "Complete audit reclaim is not required, run the abbreviated audit reclaim.~"
                                : "Audit reclaim is not required.~",
                  RC_ERROR);
  if (ctl->mode == 1 && needed != 0) return refuse("Complete audit reclaim is required.~", RC_ERROR);
  if (ctl->mode == 1 && extended == 0) return refuse("Abbreviated audit reclaim is not required.~", RC_ERROR);
  // Refuses plain LASTONLY=NO with copy examination; LASTONLY=EXAMINELAST passes, because it sets
  // examineLast although lastOnly is 0.
  if (ctl->examineCopies && !ctl->lastOnly && !ctl->examineLast)
    return refuse("Examinecopies=yes and lastonly=no not allowed.~", RC_ERROR);
  if (ctl->mode == 1 && !ctl->lastOnly && !ctl->examineLast && !ctl->examineCopies)
    return refuse("Mode=abbrev and lastonly=no not allowed.~", RC_ERROR);
  int32_t number = 0;
  if (procBeginProcess(command->commandName, ctl, bfQueryAuditReclaimCb, bfCancelAuditReclaimCb, nullptr, &number,
                       command->commandName, out) != 0) {
    outTextf(out, 2026, command->commandName);
    return refuse(nullptr, RC_NOMEMORY);
  }
  // Set before the thread starts, because the thread prints this number and ends the process by
  // it.
  ctl->processNumber = number;
  int thread = 0;
  const bool abbreviated = ctl->mode != 0;
  if (pkBeginNamedThread(abbreviated ? bfAuditReclaimAbbrThread : bfAuditReclaimThread, ctl, nullptr, &thread,
                         abbreviated ? "bfAuditReclaimAbbrThread" : "bfAuditReclaimThread") != 0) {
    outTextf(out, 2025, command->commandName);
    // The process was already registered with this control, so it is ended before the control is
    // freed.
    procEndProcess(number, 0);
    return refuse(nullptr, RC_ERROR);
  }
  // Uses the local number, not the control: the thread may already have finished and freed it.
  outPrintf(out, "%s: Audit reclaim started as process %d.~", command->commandName, number);
  // Nobody waits for the thread, as it cleans up after itself.
  pkDetachThread(thread);
  return RC_OK;
}
