// The frame of the bitfile layer's table audits (bitfile/bf_audit_int.h).
#include <optional>

#include "bitfile/af_int.h"
#include "bitfile/bf_audit_int.h"
#include "kernel/out.h"
#include "kernel/tm.h"

namespace bfaudit {

namespace {

// The most rows one read asks for. The stop flags are tested after each row, not each batch, so
// this number does not delay a stop.
constexpr int kBatch = 64;

// A walk over batches from `read`, which fills the rows after the key of
// its argument (null: from the start).
int WalkBatches(Pass& p, const std::function<int(Row*, std::vector<Row>*)>& read,
                const std::function<int(Row&)>& check, int interval) {
  // A transaction the caller has already begun is taken over. Every way out of the walk ends it,
  // by commit or by abort.
  if (p.update == nullptr && Begin(p) != 0) return kFailed;
  std::optional<Row> after;
  for (;;) {
    std::vector<Row> batch;
    int rc = read(after ? &*after : nullptr, &batch);
    if (rc != 0) {
      Abort(p);
      return rc;
    }
    if (batch.empty()) break;
    for (Row& row : batch) {
      Examined(p);
      // An interval commit leaves no transaction open. The next one is begun only when another row
      // is there to be judged, so a commit after the last row is not followed by an empty
      // transaction.
      if (p.update == nullptr && Begin(p) != 0) return kFailed;
      // The check may change the row it is given. The batch keeps the row as read, because the
      // last one's key says where the next read starts.
      Row copy = row;
      p.uncounted = false;
      rc = check(copy);
      if (rc != 0) {
        Abort(p);
        return rc;
      }
      // With an interval of 3 and rows that count, do not count, count and count, p.rows goes 1,
      // 1, 2, 3 and the commit follows the fourth row.
      if (interval > 0 && !p.uncounted && ++p.rows >= interval) {
        if ((rc = Commit(p)) != 0) return rc;
      }
      // Only the work since the last commit is rolled back. The answer is 0, so the caller must
      // test the flags itself to tell a stopped walk from a finished one.
      if (Cancelled(p)) {
        Abort(p);
        return 0;
      }
    }
    after = batch.back();
  }
  return Commit(p);
}

}  // namespace

std::atomic<int>& StopFlag() {
  static std::atomic<int> stop{0};
  return stop;
}

Pass MakePass(const char* name, AuditControl* control) {
  // Without a control record the pass only reports, counts nothing as examined and heeds only the
  // shared stop flag.
  if (control == nullptr) return Pass{name, nullptr, false, false};
  return Pass{name, control, control->fix != 0, control->online != 0};
}

bool Stopped(const Pass&) { return StopFlag().load() != 0; }
bool Cancelled(const Pass& p) {
  return (p.online && p.control != nullptr && p.control->stop.load() != 0) || Stopped(p);
}
void Examined(const Pass& p) {
  if (p.examine && p.control != nullptr) p.control->recordsProcessed.fetch_add(1);
}

int Begin(Pass& p) {
  if (tmBeginNamed(__FILE__, __LINE__, &p.update) != 0) {
    // Cleared so that a later Abort does not touch a transaction that never began.
    p.update = nullptr;
    OUT_DIAG("%s: Error beginning audit transaction.~", p.name);
    return kFailed;
  }
  return 0;
}

void Abort(Pass& p) {
  if (p.update != nullptr) tmAbort(p.update);
  p.update = nullptr;
  p.rows = 0;
}

int Commit(Pass& p) {
  tmTxnDesc* t = p.update;
  // Forgotten before tmEnd, whatever that answers, so a caller's Abort after a failed commit finds
  // nothing to end a second time.
  p.update = nullptr;
  p.rows = 0;
  if (t == nullptr) return 0;
  char tid[64];
  // The id is put into text while the transaction still exists, since both messages below need it
  // after tmEnd.
  tmPrtTid(t, tid);
  int rc = tmEnd(t);
  if (rc == 0) return 0;
  if (rc == TM_ABORTED) {
    outMsgf(2184, tid, p.name);
    return kAborted;
  }
  outMsgf(107, __FILE__, __LINE__, tid);
  return kFailed;
}

TableHandle* Open(Pass& p, const char* table) {
  TableHandle* h = nullptr;
  int rc = tbOpen(p.update, table, &h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, table);
    return nullptr;
  }
  return h;
}

// The caller passes its own __LINE__, so the message names the refused call and not this function.
int Refused(const Pass& p, int rc, int number, const char* table, int line) {
  if (rc == TB_DB_FULL) {
    outMsgf(2028, p.name);
    return kDbFull;
  }
  if (rc == TB_LOG_FULL) {
    outMsgf(2027, p.name);
    return kLogFull;
  }
  outMsgf(number, __FILE__, line, rc, table);
  return kFailed;
}

int Fetch(Pass& p, const char* table, Row* row) {
  TableHandle* h = Open(p, table);
  if (h == nullptr) return kFailed;
  // The fetch works on a separate set of columns that starts with the row's own. The caller's row
  // is replaced only on success and keeps its old values when the answer is 2 or 87.
  std::vector<ColumnVector> cols(row->cols.size());
  ColumnVector* key = row->Cols();
  for (size_t i = 0; i < cols.size(); ++i) cols[i] = key[i];
  int rc = tbFetch(h, cols.data(), af::RowBuffer(), TB_ROW_BUFFER_SIZE);
  if (rc == TB_NOT_FOUND) return rc;
  if (rc != 0) {
    outMsgf(106, __FILE__, __LINE__, rc, table);
    return kFailed;
  }
  row->Take(cols.data());
  return 0;
}

int Insert(Pass& p, const char* table, Row row) {
  TableHandle* h = Open(p, table);
  if (h == nullptr) return kFailed;
  int rc = tbInsert(h, row.Cols());
  return rc == 0 ? 0 : Refused(p, rc, 102, table, __LINE__);
}

int Delete(Pass& p, const char* table, Row row) {
  TableHandle* h = Open(p, table);
  if (h == nullptr) return kFailed;
  int rc = tbDelete(h, row.Cols(), af::RowBuffer(), TB_ROW_BUFFER_SIZE);
  return rc == 0 || rc == TB_NOT_FOUND ? 0 : Refused(p, rc, 104, table, __LINE__);
}

int Walk(Pass& p, const char* table, const std::function<int(Row&)>& check, int interval) {
  return WalkBatches(
      p,
      [&](Row* after, std::vector<Row>* out) {
        // The read does not use p.update, which can be null here after an interval commit.
        return tb::ReadRowsAfter(table, after, kBatch, out) == 0 ? 0 : kFailed;
      },
      check, interval);
}

int WalkTemp(Pass& p, TableHandle* temp, int columns, const std::function<int(Row&)>& check, int interval) {
  // The rows are copied out first: the walk's repairs do not touch the
  // temporary table, and its handle is read from the start once.
  std::vector<Row> all;
  if (tbSearchBounds(temp, nullptr, 0, 0, nullptr, 0, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, "temporary table");
    return kFailed;
  }
  std::vector<ColumnVector> cols(static_cast<size_t>(columns));
  for (;;) {
    // Each fetch starts from empty columns, so nothing of the row before is carried into the next.
    for (ColumnVector& c : cols) c = ColumnVector{};
    int rc = tbFetchNext(temp, cols.data(), af::RowBuffer(), TB_ROW_BUFFER_SIZE);
    if (rc == TB_NOT_FOUND) break;
    if (rc != 0) {
      outMsgf(106, __FILE__, __LINE__, rc, "temporary table");
      return kFailed;
    }
    all.emplace_back(columns);
    all.back().Take(cols.data());
  }
  // WalkBatches reads until it gets an empty batch. The first call hands over all the rows as one
  // batch, whatever their number, and the second hands over none, which ends the walk.
  bool done = false;
  return WalkBatches(
      p,
      [&](Row*, std::vector<Row>* out) {
        out->clear();
        if (!done) *out = all;
        done = true;
        return 0;
      },
      check, interval);
}

}  // namespace bfaudit
