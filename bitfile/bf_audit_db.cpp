// The bitfile layer's share of the database audit: the driver bfAuditDB, the
// three passes over the aggregate tables ("BF.Aggregated.Bitfiles",
// "BF.Super.Bitfiles", "BF.Aggregate.Attributes") on a thread of their own,
// then the disk and sequential store audits on two threads side by side.
// Each pass reads its table in batches, each in a scan transaction of its
// own that resumes after the last key read, and repairs in an update
// transaction (bitfile/README.md, "Table audit").
#include <cstdio>
#include <cstring>
#include <functional>
#include <atomic>
#include <optional>
#include <vector>

#include "bitfile/af_int.h"
#include "bitfile/bf.h"
#include "bitfile/bf_audit_int.h"
#include "bitfile/bf_int.h"
#include "bitfile/df.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "contract/admstart.h"
#include "table/tb.h"
#include "table/tb_row.h"

using af::Get64;
using af::Hi;
using af::I64;
using af::Lo;

using namespace bfaudit;

namespace {

constexpr int kBatch = 64;
// Limits how many other aggregates of one file GetAliases collects; aliases beyond this number are
// not compared.
constexpr int kMaxAliases = 39;

// The first batch is read with a null `after`; later ones continue behind the last row of the
// batch before. Any table error becomes kFailed.
int ReadBatch(const Pass&, const char* table, Row* after, std::vector<Row>* out) {
  return tb::ReadRowsAfter(table, after, kBatch, out) == 0 ? 0 : kFailed;
}

// Does nothing when the audit is not online. A repairing audit takes the exclusive lock, a
// reporting one the shared lock. The lock is requested in p.update, so pass 2 calls Begin before
// coming here.
int LockAggregate(Pass& p, int32_t srvId, uint64_t aggrId) {
  if (!p.online) return 0;
  if (BfLockAggregate(p.update, srvId, aggrId, p.fix ? xLock : sLock) != 0) {
    OUT_DIAG("%s: Failure locking aggregate (%d)~", p.name, kLockFailed);
    return kLockFailed;
  }
  return 0;
}

// Fills the first three columns and leaves the rest unset, which with 5 columns makes a lookup
// key. Argument order follows the table: aggregate then file for kBfSuper, file then aggregate for
// kBfAggregated.
Row Key3(int32_t a, uint64_t b, uint64_t c, int columns) {
  Row r(columns);
  r.Set(0, tbInt32Column(a));
  r.Set(1, I64(b));
  r.Set(2, I64(c));
  return r;
}

// ---------------------------------------------------------------------------
// Pass 1: BF.Aggregated.Bitfiles
// ---------------------------------------------------------------------------

// BF.Aggregated.Bitfiles: server id, logical file id, aggregate id (the
// key), offset, length. BF.Super.Bitfiles: server id, aggregate id,
// logical file id. BF.Aggregate.Attributes: server id, aggregate id (the
// key), physical size, logical size, number of files.
int AuditAggrBitfiles(const char* name, AuditControl* control) {
  TRACE(TR_AUDIT, "Auditing Aggregated Bitfile Information.\n");
  Pass p = MakePass(name, control);
  // The key starts with server id and file id, so the rows of one file are adjacent and comparing
  // with the remembered length is enough. These variables live outside the callback so that they
  // carry over from row to row and batch to batch.
  uint64_t lastFile = 0, lastLength = 0;
  bool reported = false;
  return Walk(p, kBfAggregated, [&](Row& row) {
    int32_t srv = row.Int(0);
    uint64_t file = Get64(row.cols[1]), aggr = Get64(row.cols[2]);
    // The row came from an earlier scan, so it is fetched again once the aggregate is locked. A
    // row that has gone in the meantime is no finding.
    int rc = LockAggregate(p, srv, aggr);
    if (rc != 0) return rc;
    rc = Fetch(p, kBfAggregated, &row);
    if (rc == TB_NOT_FOUND) return 0;
    if (rc != 0) return rc;
    uint64_t length = Get64(row.cols[4]);
    Row super = Key3(srv, aggr, file, 3);
    rc = Fetch(p, kBfSuper, &super);
    if (rc != 0 && rc != TB_NOT_FOUND) return rc;
    if (rc == TB_NOT_FOUND) {
      outMsgf(p.fix ? 4229 : 4228, name, Hi(aggr), Lo(aggr));
      TRACE(TR_AUDIT, "%s: Missing super-bitfile entry for superBfId %u.%u (%d), bfId %u.%u.\n", name, Hi(aggr),
            Lo(aggr), srv, Hi(file), Lo(file));
      if (p.fix && (rc = Insert(p, kBfSuper, Key3(srv, aggr, file, 3))) != 0) return rc;
    }
    // The first row of a file sets the length its other rows must match. With lengths 500, 500 and
    // 480 the third row is reported, and `reported` keeps further mismatches of that file quiet.
    // Nothing shows which length is right, so no row is changed.
    if (file != lastFile) {
      lastFile = file;
      lastLength = length;
      reported = false;
    } else if (length != lastLength && !reported) {
      outMsgf(4285, name, Hi(file), Lo(file));
      OUT_DIAG("%s: Inconsistent length values for logical file %u.%u cannot be corrected.~", name, Hi(file),
               Lo(file));
      reported = true;
    }
    return 0;
  }, kBatch);
}

// ---------------------------------------------------------------------------
// Pass 2: BF.Super.Bitfiles, and the attributes of each aggregate
// ---------------------------------------------------------------------------

// 1 when no aggregate of a smaller id holds the logical file.
int IsFirstAlias(Pass& p, uint64_t aggrId, uint64_t fileId) {
  // Bounds the search just below this file and aggregate and steps back one row. If file 7 is in
  // aggregates 10 and 12, the row before 12 is 10 with the same file, so 12 answers 0; the row
  // before 10 belongs to another file or is absent, so 10 answers 1. A table that cannot be opened
  // or searched also answers 1, so the checks tied to the first alias still run.
  TableHandle* h = Open(p, kBfAggregated);
  if (h == nullptr) return 1;
  ColumnVector high[3] = {tbInt32Column(0), I64(fileId), I64(aggrId)};
  if (tbSearchBounds(h, nullptr, 0, 0, high, 3, 1) != 0) {
    outMsgf(105, __FILE__, __LINE__, kBfAggregated);
    return 1;
  }
  ColumnVector row[5];
  int rc = tbFetchPrev(h, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
  return rc == 0 && Get64(row[1]) == fileId ? 0 : 1;
}

// Both bounds are the same two-column prefix, so the scan covers just the rows of this file, in
// order of aggregate id. Any nonzero answer makes the caller give up on the aggregate.
int GetAliases(Pass& p, uint64_t aggrId, uint64_t fileId, std::vector<uint64_t>* aliases) {
  aliases->clear();
  TableHandle* h = Open(p, kBfAggregated);
  if (h == nullptr) return 1;
  ColumnVector bound[2] = {tbInt32Column(0), I64(fileId)};
  if (tbSearchBounds(h, bound, 2, 0, bound, 2, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kBfAggregated);
    return kFailed;
  }
  ColumnVector row[5];
  while (static_cast<int>(aliases->size()) < kMaxAliases &&
         tbFetchNext(h, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE) == 0) {
    // The aggregate under audit is filtered out before it is counted, so the limit applies to the
    // other aggregates only.
    if (Get64(row[2]) != aggrId) aliases->push_back(Get64(row[2]));
  }
  return 0;
}

// Totals for one aggregate, built up as its kBfSuper rows go by and replaced when the next
// aggregate starts.
struct Computed {
  int32_t srv = 0;
  uint64_t aggr = 0;
  uint64_t firstFile = 0;
  bool firstAlias = false;
  // Set when neither the disk store nor the sequential store has the aggregate.
  bool nowhere = false;
  int32_t files = 0;
  uint64_t sum = 0;
  uint64_t highestEnd = 0;
  // The file that reaches highestEnd, kept so that a later overlap can name both files.
  // endReported says that this file has already been named.
  uint64_t endFile = 0, endOffset = 0, endLength = 0;
  bool endReported = false;
};

// Reports the missing row and, when repairing, inserts one built from the computed values. Without
// repair it answers 0, so the audit goes on.
int AttrRowFinding(Pass& p, int32_t srv, uint64_t aggr, uint64_t physical, uint64_t logical, int32_t files) {
  outMsgf(p.fix ? 4229 : 4228, p.name, Hi(aggr), Lo(aggr));
  OUT_DIAG("%s: Missing attribute information for super-bitfile %u.%u (%d).~", p.name, Hi(aggr), Lo(aggr), srv);
  if (!p.fix) return 0;
  Row r(5);
  r.Set(0, tbInt32Column(srv));
  r.Set(1, I64(aggr));
  r.Set(2, I64(physical));
  r.Set(3, I64(logical));
  r.Set(4, tbInt32Column(files));
  return Insert(p, kBfAggrAttributes, r);
}

// Checks the aggregate's own row first, then, for the first alias only, the rows of the other
// aggregates holding its first file. A nonzero answer makes FinishAggregate abort the update
// transaction.
int CheckAggrAttributes(Pass& p, const Computed& c, uint64_t bound) {
  Row attr(5);
  attr.Set(0, tbInt32Column(c.srv));
  attr.Set(1, I64(c.aggr));
  int rc = Fetch(p, kBfAggrAttributes, &attr);
  if (rc != 0 && rc != TB_NOT_FOUND) return rc;
  if (rc == TB_NOT_FOUND) {
    if ((rc = AttrRowFinding(p, c.srv, c.aggr, bound, c.sum, c.files)) != 0) return rc;
  } else {
    uint64_t physical = Get64(attr.cols[2]), logical = Get64(attr.cols[3]);
    int32_t files = attr.Int(4);
    // The bound is a lower limit, so a larger stored physical size is accepted, while logical size
    // and file count must match exactly. Files of 100 bytes at offset 0 and 200 at offset 150 give
    // a highest end of 350 and a sum of 300, so the bound is 350: a stored 4096 passes, a stored
    // 320 is raised to 350.
    if (bound > physical || logical != c.sum || files != c.files) {
      outMsgf(p.fix ? 4229 : 4228, p.name, Hi(c.aggr), Lo(c.aggr));
      TRACE(TR_AUDIT,
            "%s: Invalid attributes for superBfId %u.%u (%d). ASize: %u.%u (%u.%u), LSize: %u.%u (%u.%u), numFiles: "
            "%d (%d).\n",
            p.name, Hi(c.aggr), Lo(c.aggr), c.srv, Hi(physical), Lo(physical), Hi(bound), Lo(bound), Hi(logical),
            Lo(logical), Hi(c.sum), Lo(c.sum), files, c.files);
      if (p.fix) {
        // The repair deletes the old row and inserts a corrected copy. Starting from the stored
        // row keeps its key, and its physical size when that was large enough.
        Row fixed = attr;
        if (bound > physical) fixed.Set(2, I64(bound));
        fixed.Set(3, I64(c.sum));
        fixed.Set(4, tbInt32Column(c.files));
        if ((rc = Delete(p, kBfAggrAttributes, attr)) != 0) return rc;
        if ((rc = Insert(p, kBfAggrAttributes, fixed)) != 0) return rc;
      }
    }
  }
  // Only the aggregate with the lowest id compares the group, so the same set of aliases is not
  // gone through again for each member.
  if (!c.firstAlias) return 0;
  std::vector<uint64_t> aliases;
  if ((rc = GetAliases(p, c.aggr, c.firstFile, &aliases)) != 0) return rc;
  for (uint64_t alias : aliases) {
    Row a(5);
    a.Set(0, tbInt32Column(c.srv));
    a.Set(1, I64(alias));
    rc = Fetch(p, kBfAggrAttributes, &a);
    if (rc == TB_NOT_FOUND) {
      // An alias without a row is given this aggregate's figures, since aliases are expected to
      // hold the same files.
      if ((rc = AttrRowFinding(p, c.srv, alias, bound, c.sum, c.files)) != 0) return rc;
      continue;
    }
    if (rc != 0) return rc;
    // Physical size is not compared between aliases. A mismatch is reported but not changed, even
    // when repairing.
    if (Get64(a.cols[3]) != c.sum || a.Int(4) != c.files) {
      outMsgf(p.fix ? 4227 : 4228, p.name, Hi(alias), Lo(alias));
      OUT_DIAG("%s: Inconsistent attributes. SuperBfId %u.%u (%d) (%u.%u), LogSize %u.%u (%u.%u), NumFiles %d (%d).~",
               p.name, Hi(c.aggr), Lo(c.aggr), c.srv, Hi(alias), Lo(alias), Hi(c.sum), Lo(c.sum),
               Hi(Get64(a.cols[3])), Lo(Get64(a.cols[3])), c.files, a.Int(4));
    }
  }
  return 0;
}

// The end of an aggregate: its attributes checked and its update
// transaction committed.
int FinishAggregate(Pass& p, Computed& c) {
  int rc = 0;
  // An aggregate whose rows were all orphans has no totals to check, but its transaction is still
  // committed because it carries their deletions.
  if (c.files > 0) {
    // The stored physical size holds every file counted: at least the
    // highest end of a file and at least the sum of the lengths.
    uint64_t bound = c.highestEnd > c.sum ? c.highestEnd : c.sum;
    rc = CheckAggrAttributes(p, c, bound);
    if (rc != 0) {
      Abort(p);
      return kFailed;
    }
  }
  return Commit(p);
}

// A failure is logged and returned. Callers use the answer only to decide whether to issue the
// deletion message, and the pass continues.
int DeleteInventoryObject(Pass& p, uint64_t fileId) {
  int count = 0;
  int rc = bf::Catalogue().imDeleteObject(&p.update, fileId, 1, 1, &count, 0, nullptr);
  if (rc != 0) OUT_DIAG("Error (%d) deleting inventory object(%u.%u).~", rc, Hi(fileId), Lo(fileId));
  return rc;
}

// Rows arrive in order of server, aggregate and file, so a change of server or aggregate marks the
// end of a group. Each aggregate has one update transaction, opened at its first row and committed
// by FinishAggregate, and it stays open when the group runs on into the next batch.
int AuditSuperBitfiles(const char* name, AuditControl* control) {
  TRACE(TR_AUDIT, "Auditing Super-Bitfile Information.\n");
  Pass p = MakePass(name, control);
  Computed c;
  bool any = false, overlapReported = false, skipAggregate = false;
  // A copy of the last row read, needed because the batch itself is destroyed at the end of each
  // round.
  std::optional<Row> after;
  for (;;) {
    std::vector<Row> batch;
    int rc = ReadBatch(p, kBfSuper, after ? &*after : nullptr, &batch);
    if (rc != 0) {
      Abort(p);
      return rc;
    }
    if (batch.empty()) break;
    for (Row& row : batch) {
      Examined(p);
      int32_t srv = row.Int(0);
      uint64_t aggr = Get64(row.cols[1]), file = Get64(row.cols[2]);
      if (!any || aggr != c.aggr || srv != c.srv) {
        // The previous aggregate is finished before `c` is reset, since its totals are still
        // needed, and before Begin opens the next update transaction.
        if (any && (rc = FinishAggregate(p, c)) != 0) return rc;
        any = true;
        c = Computed{};
        c.srv = srv;
        c.aggr = aggr;
        c.firstFile = file;
        skipAggregate = false;
        if (Begin(p) != 0) return kFailed;
        c.firstAlias = IsFirstAlias(p, aggr, file) == 1;
        if ((rc = LockAggregate(p, srv, aggr)) != 0) {
          Abort(p);
          return rc;
        }
        rc = DfTestBitfile(p.update, srv, aggr, 0);
        // An answer of 1 means the store does not have the aggregate, so the sequential store is
        // asked only after the disk store. When both answer 1 the aggregate is marked and rc
        // cleared, so the check below ends the pass only on real errors.
        if (rc == 1) {
          rc = AfTestBitfile(p.update, srv, aggr, 0);
          if (rc == 1) {
            c.nowhere = true;
            rc = 0;
          }
        }
        if (rc != 0) {
          OUT_DIAG("%s: Error %d testing aggregate storage.~", name, rc);
          Abort(p);
          return rc;
        }
      }
      if (skipAggregate) continue;
      Row current = Key3(srv, aggr, file, 3);
      rc = Fetch(p, kBfSuper, &current);
      if (rc == TB_NOT_FOUND) continue;  // gone since the batch was read
      if (rc != 0) {
        Abort(p);
        return rc;
      }
      // The file's inventory object goes because no store has its data. The row is still checked
      // against kBfAggregated below and still counts towards the totals.
      if (c.nowhere) {
        if (p.fix) {
          if (DeleteInventoryObject(p, file) == 0) outMsgf(4270, name);
        } else {
          outMsgf(4269, name);
        }
        TRACE(TR_AUDIT, "%s: SuperBfId %u.%u (%d) containing bfId %u.%u not stored in any pool.\n", name, Hi(aggr),
              Lo(aggr), srv, Hi(file), Lo(file));
      }
      Row member = Key3(srv, file, aggr, 5);
      rc = Fetch(p, kBfAggregated, &member);
      if (rc != 0 && rc != TB_NOT_FOUND) {
        Abort(p);
        return rc;
      }
      if (rc == TB_NOT_FOUND) {
        outMsgf(p.fix ? 4270 : 4269, name);
        TRACE(TR_AUDIT, "%s: Orphan super-bitfile entry for superBfId %u.%u (%d), bfId %u.%u.\n", name, Hi(aggr),
              Lo(aggr), srv, Hi(file), Lo(file));
        if (p.fix && (rc = Delete(p, kBfSuper, current)) != 0) {
          Abort(p);
          return rc;
        }
        // An orphan adds nothing to the sum or the file count, so the attributes are later checked
        // against the remaining members only.
        continue;
      }
      // Files shared by several aggregates are looked up in the inventory once, through the first
      // alias. firstAlias was worked out from the aggregate's first file and stands for all of its
      // files. An aggregate found nowhere has already been dealt with above.
      if (c.firstAlias && !c.nowhere) {
        int exists = 1;
        rc = bf::Neighbours().imAuditExistsObject(p.update, file, nullptr, &exists);
        if (rc != 0) {
          Abort(p);
          return rc;
        }
        if (!exists) {
          if (p.fix) {
            if (DeleteInventoryObject(p, file) == 0) outMsgf(4270, name);
          } else {
            outMsgf(4269, name);
          }
          TRACE(TR_AUDIT, "%s: BfId %u.%u in superBfId %u.%u (%d) not found in inventory.\n", name, Hi(file),
                Lo(file), Hi(aggr), Lo(aggr), srv);
        }
      }
      uint64_t offset = Get64(member.cols[3]), length = Get64(member.cols[4]);
      // Files are expected to lie in the aggregate in order of their ids, each starting at or
      // after the highest end so far. With file 5 at offset 0 and length 100, a file 6 at offset
      // 80 is an overlap, and both are named because either may be wrong.
      if (c.files > 0 && offset < c.highestEnd) {
        // This flag is not reset between aggregates, so the message appears once in the pass,
        // while the diagnostics below cover each overlap.
        if (!overlapReported) {
          outMsgf(4227, name, Hi(aggr), Lo(aggr));
          overlapReported = true;
        }
        if (!c.endReported) {
          OUT_DIAG("%s: Offset %u.%u or length %u.%u may be invalid for logical file %u.%u in aggregate %u.%u.\n", name,
                   Hi(c.endOffset), Lo(c.endOffset), Hi(c.endLength), Lo(c.endLength), Hi(c.endFile),
                   Lo(c.endFile), Hi(aggr), Lo(aggr));
          c.endReported = true;
        }
        OUT_DIAG("%s: Offset %u.%u or length %u.%u may be invalid for logical file %u.%u in aggregate %u.%u.\n", name,
                 Hi(offset), Lo(offset), Hi(length), Lo(length), Hi(file), Lo(file), Hi(aggr), Lo(aggr));
        if (offset + length > c.highestEnd) {
          c.highestEnd = offset + length;
          c.endFile = file;
          c.endOffset = offset;
          c.endLength = length;
        }
      } else if (offset + length > c.highestEnd) {
        c.highestEnd = offset + length;
        c.endFile = file;
        c.endOffset = offset;
        c.endLength = length;
        // The new furthest file has not been named yet. The overlap branch leaves the flag set
        // because it has just named the file it may move to.
        c.endReported = false;
      }
      c.sum += length;
      ++c.files;
      // Cancelling drops the repairs of the current aggregate only and answers 0; aggregates
      // finished earlier are already committed.
      if (Cancelled(p)) {
        Abort(p);
        return 0;
      }
    }
    after = batch.back();
  }
  if (!any) return 0;
  // The last aggregate has no following row to trigger its check, so it is finished here.
  return FinishAggregate(p, c);
}

// ---------------------------------------------------------------------------
// Pass 3: BF.Aggregate.Attributes
// ---------------------------------------------------------------------------

int AuditAggrAttributes(const char* name, AuditControl* control) {
  TRACE(TR_AUDIT, "Auditing Aggregate Attributes Information.\n");
  Pass p = MakePass(name, control);
  return Walk(p, kBfAggrAttributes, [&](Row& row) {
    int32_t srv = row.Int(0);
    uint64_t aggr = Get64(row.cols[1]);
    int rc = LockAggregate(p, srv, aggr);
    if (rc != 0) return rc;
    TableHandle* h = Open(p, kBfSuper);
    if (h == nullptr) return kFailed;
    // Only the first two key columns are given, so any member row of the aggregate matches, and
    // one is enough to justify the attributes row.
    ColumnVector key[3] = {tbInt32Column(srv), I64(aggr), {}};
    rc = tbAbbrev(h, key, 2, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
    if (rc == 0) return 0;
    if (rc != TB_NOT_FOUND) {
      outMsgf(106, __FILE__, __LINE__, rc, kBfSuper);
      return kFailed;
    }
    outMsgf(p.fix ? 4270 : 4269, name);
    TRACE(TR_AUDIT, "%s: Orphan aggregate attributes entry for superBfId %u.%u (%d).\n", name, Hi(aggr), Lo(aggr),
          srv);
    return p.fix ? Delete(p, kBfAggrAttributes, row) : 0;
  }, kBatch);
}

// ---------------------------------------------------------------------------
// The driver and its threads
// ---------------------------------------------------------------------------

struct ThreadArg {
  AuditControl* control;
  int* slots;
};

const char* const kName = "AUDITDB";

// A thread's end: a failure or a skip is written into its slot and stops
// the others.
int EndThread(ThreadArg* a, int slot, int rc) {
  // Each thread writes only its own slot, so the slots need no lock; they are read after the
  // joins. A skip stores 0, so it raises the stop flag without counting as a failure.
  a->slots[slot] = rc;
  StopFlag().store(1);
  return rc;
}

int BfAuditAggregatesThread(void* argument) {
  auto* a = static_cast<ThreadArg*>(argument);
  // The order matters when repairing: pass 1 adds missing kBfSuper rows, which pass 2 then counts,
  // and pass 2 removes orphan rows, after which pass 3 can find attributes left without members.
  for (auto pass : {AuditAggrBitfiles, AuditSuperBitfiles, AuditAggrAttributes}) {
    if (a->control->stop.load() != 0 || StopFlag().load() != 0) return EndThread(a, 0, 0);
    int rc = pass(kName, a->control);
    if (rc != 0) return EndThread(a, 0, rc);
  }
  return 0;
}

int BfDfAuditThread(void* argument) {
  auto* a = static_cast<ThreadArg*>(argument);
  if (a->control->stop.load() != 0) return EndThread(a, 1, 0);
  int rc = DfAuditDB(kName, a->control);
  return rc != 0 ? EndThread(a, 1, rc) : 0;
}

int BfAfAuditThread(void* argument) {
  auto* a = static_cast<ThreadArg*>(argument);
  if (a->control->stop.load() != 0) return EndThread(a, 2, 0);
  int rc = AfAuditDB(kName, a->control);
  return rc != 0 ? EndThread(a, 2, rc) : 0;
}

}  // namespace

// Area 4 audits only the disk store and area 5 only the sequential store, both on the caller's
// thread; other values run everything. The name passed in is ignored in favour of kName.
int bfAuditDB(const char* /*auditName*/, AuditControl* control) {
  if (control == nullptr) return -1;
  outMsgf(4264, kName);
  if (control->area == 4) return control->stop.load() == 0 ? DfAuditDB(kName, control) : 0;
  if (control->area == 5) return control->stop.load() == 0 ? AfAuditDB(kName, control) : 0;
  int slots[3] = {0, 0, 0};
  ThreadArg arg{control, slots};
  // Cleared before any thread starts, because a flag left set by an earlier run would make the
  // aggregate thread skip its passes.
  StopFlag().store(0);
  int number = 0;
  if (pkBeginNamedThread(BfAuditAggregatesThread, &arg, nullptr, &number, "BfAuditAggregatesThread") != 0) {
    OUT_DIAG("Failure in starting BF aggregate audit Thread\n");
    return -1;
  }
  // The aggregate passes are waited for before the store audits start, so those do not run while
  // the aggregate tables are being repaired.
  pkJoinThread(number);
  int disk = 0, seq = 0;
  if (pkBeginNamedThread(BfDfAuditThread, &arg, nullptr, &disk, "BfDfAuditThread") != 0) {
    OUT_DIAG("Failure in starting DF audit Thread\n");
    return -1;
  }
  if (pkBeginNamedThread(BfAfAuditThread, &arg, nullptr, &seq, "BfAfAuditThread") != 0) {
    OUT_DIAG("Failure in starting AF audit Thread\n");
    // The disk audit is stopped and waited for: nothing writes into the
    // result slots after the return.
    StopFlag().store(1);
    pkJoinThread(disk);
    return -1;
  }
  pkJoinThread(disk);
  pkJoinThread(seq);
  int result = 0;
  // The last nonzero slot wins: slots of 0, 3 and 7 return 7, so a sequential store result hides a
  // disk one, and either hides that of the aggregate passes.
  for (int s : slots)
    if (s != 0) result = s;
  return result;
}
