// The base and delta of an object to restore.
#include "inventory/im_backup.h"
#include "inventory/im_int.h"
#include "kernel/tr.h"

int imResolveDeltaBasePair(tmTxnDesc* transaction, uint64_t objId, uint64_t* baseId, uint64_t* deltaId) {
  const auto hi = [](uint64_t v) { return static_cast<unsigned>(v >> 32); };
  const auto lo = [](uint64_t v) { return static_cast<unsigned>(v); };
  TRACE(TR_BACK, "Resolving objid %u:%u\n", hi(objId), lo(objId));
  *baseId = objId;
  *deltaId = 0;
  im::BackupRow row;
  int rc = im::LoadBackupRow(transaction, objId, &row);
  if (rc != 0) {
    TRACE(TR_BACK, "Unable to retrieve backup row for inputObjId=%u:%u, rc=%d\n", hi(objId), lo(objId), rc);
    return rc;
  }
  // An image delta, or a file of a delta group with its base set.
  const int objType = tbIntColumn(row.col[3], 0);
  const uint64_t groupId = im::GetInt64(row.col[17]);
  if (objType == 12 || (objType == 2 && tbIntColumn(row.col[16], 0) == 1 && groupId != 0)) {
    *baseId = groupId;
    *deltaId = objId;
    TRACE(TR_BACK, "Object is a delta, base object is=%u:%u\n", hi(groupId), lo(groupId));
  }
  return 0;
}
