// Removing a node from the inventory: refused while the node still owns
// backup sets or file spaces; otherwise its access rules and its counter row
// go. See inventory/README.md, "Node ids".
#include "inventory/im.h"
#include "inventory/im_int.h"
#include "kernel/out.h"
#include "kernel/tm.h"
#include "table/tb.h"

using namespace im;

namespace {

// Opens `table` into `*h`: 0, or 19 after message 101.
int Open(tmTxnDesc* txn, const char* table, TableHandle** h) {
  int rc = tbOpen(txn, table, h);
  if (rc == TB_OK) return 0;
  outMsgf(101, __FILE__, __LINE__, rc, table);
  return IM_INTERNAL;
}

// Whether a row with the key prefix `prefix` (`count` columns) exists:
// 0 and `*found`, or 19.
int AnyRow(TableHandle* h, ColumnVector* prefix, int count, const char* table, bool* found) {
  *found = false;
  ColumnVector row[TB_MAX_COLUMNS] = {};
  for (int i = 0; i < count; ++i) row[i] = prefix[i];
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  int rc = tbAbbrev(h, row, count, buffer, sizeof buffer);
  if (rc == TB_OK) {
    *found = true;
    return 0;
  }
  if (rc == TB_NOT_FOUND) return 0;
  outMsgf(106, __FILE__, __LINE__, rc, table);
  return IM_INTERNAL;
}

}  // namespace

int imDeleteNodeId(tmTxnDesc* txn, int32_t nodeId) {
  if (ImLockInventory(txn, ixLock) != 0 || ImLockNodeId(txn, nodeId, xLock) != 0) return IM_LOCK_REFUSED;
  TableHandle* archives = nullptr;
  TableHandle* spaces = nullptr;
  TableHandle* rules = nullptr;
  TableHandle* counters = nullptr;
  int rc = Open(txn, kArchiveObjects, &archives);
  if (rc == 0) rc = Open(txn, kFilespaces, &spaces);
  if (rc == 0) rc = Open(txn, kAuthRules, &rules);
  if (rc == 0) rc = Open(txn, kNodeIdAssignment, &counters);
  if (rc != 0) return rc;

  // Backup sets are kept as archive rows under file space 0x3FFFFFFF, type 6.
  ColumnVector key[3];
  Int32(key[0], nodeId);
  Int32(key[1], 0x3FFFFFFF);
  key[2] = tbInt8Column(6);
  bool found = false;
  if ((rc = AnyRow(archives, key, 3, kArchiveObjects, &found)) != 0) return rc;
  if (found) return 26;
  if ((rc = AnyRow(spaces, key, 1, kFilespaces, &found)) != 0) return rc;
  if (found) return 5;

  // The rules are found and deleted one at a time, so no scan is open while
  // rows go.
  for (;;) {
    ColumnVector row[TB_MAX_COLUMNS] = {};
    Int32(row[0], nodeId);
    unsigned char buffer[TB_ROW_BUFFER_SIZE];
    rc = tbAbbrev(rules, row, 1, buffer, sizeof buffer);
    if (rc == TB_NOT_FOUND) break;
    if (rc != TB_OK) {
      outMsgf(106, __FILE__, __LINE__, rc, kAuthRules);
      return IM_INTERNAL;
    }
    unsigned char old[TB_ROW_BUFFER_SIZE];
    rc = tbDelete(rules, row, old, sizeof old);
    if (rc == TB_LOG_FULL) return 15;
    if (rc != TB_OK) {
      outMsgf(104, __FILE__, __LINE__, rc, kAuthRules);
      return IM_INTERNAL;
    }
  }

  ColumnVector row[4] = {};
  Int32(row[0], nodeId);
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  rc = tbDelete(counters, row, buffer, sizeof buffer);
  if (rc == TB_OK) return 0;
  if (rc == TB_NOT_FOUND) return 4;
  if (rc == TB_LOG_FULL) return 15;
  outMsgf(104, __FILE__, __LINE__, rc, kNodeIdAssignment);
  return IM_INTERNAL;
}
