// Object ids: the id cache that the database server refills in the storage
// agent, the server role's own id source, node counter rows and the object
// look-ups by id.
#include <cstring>

#include "inventory/im_int.h"
#include "inventory/im_xi.h"
#include "kernel/out.h"
#include "kernel/tm.h"
#include "kernel/tr.h"

using namespace im;

namespace {

// Ids that one reservation of the server role's source takes.
constexpr uint64_t kServerIdBlock = 4096;

// One refill exchange in a transaction of its own.
int NetAcquireObjId(InventoryAnchor* a, uint32_t* count, int32_t* serverCode) {
  tmTxnDesc* txn = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &txn) != 0) {
    OUT_DIAG("Error beginning IM Acquire Object ID transaction.\n");
    return IM_INTERNAL;
  }
  HiLo64 ids[IM_ID_CACHE_SIZE];
  *count = 0;
  // The end travels with the request: tmEnd finds it answered.
  int rc = smIdVerbReqAndEnd(0, IM_ID_CACHE_SIZE, txn, ids, count, serverCode);
  if (tmEnd(txn) != 0) {
    OUT_DIAG("Error Ending IM Acquire Object ID transaction.\n");
    return IM_INTERNAL;
  }
  if (rc != 0) return 31;
  if (*count > IM_ID_CACHE_SIZE) *count = IM_ID_CACHE_SIZE;
  // Kept so that the first id received is the last entry: handed out from
  // the top down, they leave in the order received.
  for (uint32_t i = 0; i < *count; ++i)
    a->idCache[*count - 1 - i] = (static_cast<uint64_t>(ids[i].hi) << 32) | ids[i].lo;
  return 0;
}

// Reserves the next block of ids by raising column 1 of "IMGAKEY" in a
// committed transaction of its own: the first id of the block and the new
// mark, or an inventory code.
int ReserveBlock(uint64_t* first, uint64_t* mark) {
  tmTxnDesc* txn = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &txn) != 0) return IM_INTERNAL;
  auto fail = [&](int rc) {
    tmAbort(txn);
    return rc;
  };
  if (ImLockGlobalAttr(txn, xLock) != 0) return fail(IM_LOCK_REFUSED);
  TableHandle* h = nullptr;
  int rc = tbOpen(txn, kAttributes, &h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kAttributes);
    return fail(IM_INTERNAL);
  }
  ColumnVector row[6]{};
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  Text(row[0], kGaKey);
  rc = tbFetch(h, row, buffer, sizeof(buffer));
  if (rc != 0) {
    outMsgf(106, __FILE__, __LINE__, rc, kAttributes);
    return fail(IM_INTERNAL);
  }
  uint64_t hwm = IsNull(row[1]) ? 1 : GetInt64(row[1]);
  if (hwm == 0) hwm = 1;
  if (hwm > UINT64_MAX - kServerIdBlock) return fail(IM_INTERNAL);
  Text(row[0], kGaKey);
  Int64(row[1], hwm + kServerIdBlock);
  rc = tbUpdate(h, row, 1);
  if (rc != 0) return fail(MapChange(__FILE__, __LINE__, 103, rc, kAttributes));
  rc = tmEnd(txn);
  if (rc == TM_ABORTED) return IM_TXN_ABORTED;
  if (rc != 0) return IM_INTERNAL;
  *first = hwm;
  *mark = hwm + kServerIdBlock;
  return 0;
}

}  // namespace

namespace im {

int LocalAssignObjId(uint64_t* objId) {
  InventoryAnchor* a = Anchor();
  if (a == nullptr) return IM_INTERNAL;
  pkAcquireMutex(&a->imMutex);
  AcquireXLatch(&a->idLatch, &a->imMutex);
  int rc = 0;
  if (a->lastObjId + 1 < a->hwmObjId) {
    *objId = ++a->lastObjId;
  } else {
    pkReleaseMutex(&a->imMutex);
    uint64_t first = 0, mark = 0;
    rc = ReserveBlock(&first, &mark);
    pkAcquireMutex(&a->imMutex);
    if (rc == 0) {
      a->lastObjId = first;
      a->hwmObjId = mark;
      *objId = first;
    }
  }
  ReleaseXLatch(&a->idLatch);
  pkReleaseMutex(&a->imMutex);
  return rc;
}

}  // namespace im

int NetAssignObjId(uint64_t* objId, int32_t* serverCode) {
  *serverCode = 0;
  *objId = 0;
  InventoryAnchor* a = Anchor();
  if (a == nullptr) return IM_INTERNAL;
  pkAcquireMutex(&a->imMutex);
  AcquireXLatch(&a->idLatch, &a->imMutex);
  if (a->idCount > 0) {
    *objId = a->idCache[--a->idCount];
    ReleaseXLatch(&a->idLatch);
    pkReleaseMutex(&a->imMutex);
    return 0;
  }
  pkReleaseMutex(&a->imMutex);
  uint32_t count = 0;
  int rc = NetAcquireObjId(a, &count, serverCode);
  pkAcquireMutex(&a->imMutex);
  if (rc != 0) {
    ReleaseXLatch(&a->idLatch);
    pkReleaseMutex(&a->imMutex);
    OUT_DIAG("Return from NetAcquireObjId is nonzero.\n");
    OUT_DIAG("Return Code: %d\n", rc);
    return rc;
  }
  if (count == 0) {
    ReleaseXLatch(&a->idLatch);
    pkReleaseMutex(&a->imMutex);
    OUT_DIAG("No new Object Ids returned from DB Server.\n");
    return 0;
  }
  a->idCount = count;
  *objId = a->idCache[--a->idCount];
  ReleaseXLatch(&a->idLatch);
  pkReleaseMutex(&a->imMutex);
  return 0;
}

int imAssignObjId(uint64_t* objId) {
  if (objId == nullptr) return IM_INTERNAL;
  *objId = 0;
  if (pkIsServerRole()) return LocalAssignObjId(objId);
  int32_t serverCode = 0;
  int rc = NetAssignObjId(objId, &serverCode);
  if (rc != 0) {
    OUT_DIAG("Error sending Verb Request for Object Id assignment.\n");
    return 1;
  }
  // A refill that stored no id never answers 0.
  if (*objId == 0) return serverCode != 0 ? serverCode : 1;
  return 0;
}

int imAddNodeId(tmTxnDesc* txn, int32_t nodeId) {
  if (ImLockInventory(txn, ixLock) != 0 || ImLockNodeId(txn, nodeId, xLock) != 0) return IM_LOCK_REFUSED;
  TableHandle* h = nullptr;
  int rc = tbOpen(txn, kNodeIdAssignment, &h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kNodeIdAssignment);
    return IM_INTERNAL;
  }
  ColumnVector row[4];
  Int32(row[0], nodeId);
  Int32(row[1], 1);
  Int32(row[2], 1);
  Int32(row[3], 1);
  rc = tbInsert(h, row);
  if (rc == 0) return 0;
  if (rc == TB_DUPLICATE) return 3;
  return MapChange(__FILE__, __LINE__, 102, rc, kNodeIdAssignment);
}

int ImGetNodeAndFsId(imTxnDesc* d, uint64_t objId, int32_t* nodeId, int32_t* fsId) {
  if (*nodeId != 0 && *fsId != 0) return 0;
  if (objId == 0) {
    OUT_DIAG("Both the filespace and object id are not specified\n");
    return IM_INTERNAL;
  }
  if (d->objIdsHandle == nullptr) {
    int rc = tbOpen(d->transaction, kObjectIds, &d->objIdsHandle);
    if (rc != 0) {
      d->objIdsHandle = nullptr;
      outMsgf(101, __FILE__, __LINE__, rc, kObjectIds);
      return IM_INTERNAL;
    }
  }
  ColumnVector row[12]{};
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  Int64(row[0], objId);
  if (tbFetch(d->objIdsHandle, row, buffer, sizeof(buffer)) != 0) {
    OUT_DIAG("Object %u.%u not found\n", static_cast<unsigned>(objId >> 32), static_cast<unsigned>(objId));
    return IM_NOT_FOUND;
  }
  *nodeId = tbIntColumn(row[2], 0);
  *fsId = tbIntColumn(row[3], 0);
  if (imCheckFSDeletion(*nodeId, *fsId)) {
    TRACE(TR_IMLOCK, "Filespace %d for node %d is being deleted.\n", *fsId, *nodeId);
    return IM_FS_NOT_DEFINED;
  }
  return 0;
}
