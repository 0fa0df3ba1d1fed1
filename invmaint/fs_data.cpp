// Whether a file space still holds backup versions, archive copies or
// space-managed files: the first row of the node's file space in the table.
#include "inventory/im.h"
#include "invmaint/im_maint.h"
#include "kernel/out.h"
#include "kernel/tm.h"

namespace {

// Tells whether a file space has at least one row in a given object table; the three public
// functions differ only in the table they pass. The flag is cleared first and set only when a row
// is found under the key prefix of node and file space. A file space under deletion is refused
// before any lock is asked for.
int HasRows(tmTxnDesc* txn, const char* table, int32_t nodeId, int32_t fsId, int* flag) {
  *flag = 0;
  if (imCheckFSDeletion(nodeId, fsId)) return IM_FS_NOT_DEFINED;
  if (ImLockFileSpace(txn, nodeId, fsId, sLock) != 0) return IM_LOCK_REFUSED;
  TableHandle* h = nullptr;
  int rc = tbOpen(txn, table, &h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, table);
    ImUnlockFileSpace(txn, nodeId, fsId);
    return IM_INTERNAL;
  }
  ColumnVector key[TB_MAX_COLUMNS]{};
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  key[0] = tbInt32Column(nodeId);
  key[1] = tbInt32Column(fsId);
  rc = tbAbbrev(h, key, 2, buffer, sizeof buffer);
  // Released before the result is examined, so one call serves the found, empty and failed cases.
  ImUnlockFileSpace(txn, nodeId, fsId);
  if (rc == 0) {
    *flag = 1;
    return 0;
  }
  // No row is a successful answer: 0 is returned and the flag stays 0.
  if (rc == TB_NOT_FOUND) return 0;
  outMsgf(106, __FILE__, __LINE__, rc, table);
  return IM_INTERNAL;
}

}  // namespace

int imFsHasBackupData(tmTxnDesc* txn, int32_t nodeId, int32_t fsId, int* flag) {
  return HasRows(txn, im::kBackupObjects, nodeId, fsId, flag);
}

int imFsHasArchiveData(tmTxnDesc* txn, int32_t nodeId, int32_t fsId, int* flag) {
  return HasRows(txn, im::kArchiveObjects, nodeId, fsId, flag);
}

int imFsHasSpaceMgData(tmTxnDesc* txn, int32_t nodeId, int32_t fsId, int* flag) {
  return HasRows(txn, im::kSpaceManObjects, nodeId, fsId, flag);
}
