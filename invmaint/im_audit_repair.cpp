// The repair transaction that the walks of the inventory audit
// (invmaint/im_audit_walks.cpp) and of the archive description index
// (invmaint/im_audit_archconv.cpp) make their repairs in: its tables opened
// on first use, and the fetch, insert and delete of one row with the
// messages of a refusal. See invmaint/README.md ("Inventory audit").
#include <string>
#include <utility>
#include <vector>

#include "invmaint/im_audit_int.h"
#include "kernel/out.h"
#include "kernel/tm.h"
#include "table/tb.h"
#include "table/tb_row.h"

namespace imaudit {

TableHandle* Open(Repair& w, const char* table) {
  for (auto& [n, h] : w.handles)
    if (n == table) return h;
  TableHandle* h = nullptr;
  int rc = tbOpen(w.repair, table, &h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, table);
    return nullptr;
  }
  w.handles.emplace_back(table, h);
  return h;
}

int Refused(const char* name, int rc, int number, const char* table, const char* file, int line) {
  if (rc == TB_DB_FULL) {
    outMsgf(2028, name);
    return kDbFull;
  }
  if (rc == TB_LOG_FULL) {
    outMsgf(2027, name);
    return kLogFull;
  }
  outMsgf(number, file, line, rc, table);
  return kFailed;
}

int CommitTxn(tmTxnDesc* t, const char* name) {
  char tid[64];
  tmPrtTid(t, tid);
  int rc = tmEnd(t);
  if (rc == 0) return 0;
  if (rc == TM_ABORTED) outMsgf(2184, tid, name);
  else outMsgf(107, __FILE__, __LINE__, tid);
  return kFailed;
}

int FetchRow(Repair& w, const char* table, tb::CopiedRow* row) {
  TableHandle* h = Open(w, table);
  if (h == nullptr) return kFailed;
  std::vector<unsigned char> buffer(TB_ROW_BUFFER_SIZE);
  std::vector<ColumnVector> cols(row->cols.size());
  ColumnVector* key = row->Cols();
  for (size_t i = 0; i < cols.size(); ++i) cols[i] = key[i];
  int rc = tbFetch(h, cols.data(), buffer.data(), static_cast<int>(buffer.size()));
  if (rc == TB_NOT_FOUND) return TB_NOT_FOUND;
  if (rc != 0) {
    outMsgf(106, __FILE__, __LINE__, rc, table);
    return kFailed;
  }
  // The fetch fills the columns after the key; the key's own stay.
  tb::CopiedRow got(static_cast<int>(cols.size()));
  got.Take(cols.data());
  *row = got;
  return 0;
}

int InsertRow(Repair& w, const char* table, tb::CopiedRow* row, int* duplicate) {
  TableHandle* h = Open(w, table);
  if (h == nullptr) return kFailed;
  int rc = tbInsert(h, row->Cols());
  if (rc == TB_DUPLICATE && duplicate != nullptr) {
    *duplicate = 1;
    return 0;
  }
  return rc == 0 ? 0 : Refused(w.name, rc, 102, table, __FILE__, __LINE__);
}

int DeleteRow(Repair& w, const char* table, tb::CopiedRow row) {
  TableHandle* h = Open(w, table);
  if (h == nullptr) return kFailed;
  std::vector<unsigned char> buffer(TB_ROW_BUFFER_SIZE);
  int rc = tbDelete(h, row.Cols(), buffer.data(), static_cast<int>(buffer.size()));
  return rc == 0 || rc == TB_NOT_FOUND ? 0 : Refused(w.name, rc, 104, table, __FILE__, __LINE__);
}

}  // namespace imaudit
