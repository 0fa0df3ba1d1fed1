// Database extend and reduce by whole space map ranges, and the settling at
// start-up of a resize that a crash interrupted: the restart record carries
// the target (newCapacity) before the volume changes and the result
// (capacity) after. See database/README.md ("Format, extend and reduce").
#include "database/buf.h"
#include "database/db_int.h"
#include "database/lvm.h"
#include "kernel/out.h"
#include "kernel/tr.h"

namespace {

// Writes DBV's record under the restart latch after `change` was applied
// with the latch held: 0, or the volume manager's code.
template <typename F>
int ChangeRestartRecord(DbVars* dbv, F change) {
  pkAcquireMutex(&dbv->mutex);
  AcquireXLatch(&dbv->restartLatch, &dbv->mutex);
  pkReleaseMutex(&dbv->mutex);
  change(&dbv->restart);
  int rc = DbWriteRestartRecord();
  pkAcquireMutex(&dbv->mutex);
  ReleaseXLatch(&dbv->restartLatch);
  pkReleaseMutex(&dbv->mutex);
  return rc;
}

}  // namespace

int DbRecoverFromExtend() {
  DbVars* dbv = DbAnchor();
  int32_t capacity = dbv->restart.capacity;
  int32_t assigned = lvmQueryAssigned(LVM_DB);
  if (assigned != capacity) {
    int rc = 0;
    if (dbInRecovery() != 0) {
      if ((rc = lvmBeginReduce(LVM_DB, capacity / DB_SMP_PAGES)) != 0) {
        OUT_DIAG("Error %d from lvmBeginReduce.~", rc);
        return -1;
      }
      if ((rc = lvmCommitReduce(LVM_DB, capacity / DB_SMP_PAGES)) != 0) {
        OUT_DIAG("Error %d from lvmCommitReduce.~", rc);
        return -1;
      }
    } else if ((rc = lvmAbortExtend(LVM_DB, capacity / DB_SMP_PAGES)) != 0) {
      OUT_DIAG("Received error %d from lvmAbortExtend.~", rc);
      return -1;
    }
  }
  if (ChangeRestartRecord(dbv, [](DbRestartRecord* r) { r->newCapacity = r->capacity; }) != 0) {
    OUT_DIAG("Error writing DB restart record.~");
    return -1;
  }
  return 0;
}

int DbRecoverFromReduce() {
  DbVars* dbv = DbAnchor();
  int32_t target = dbv->restart.newCapacity;
  if (lvmQueryAssigned(LVM_DB) != target) {
    int rc = 0;
    if ((rc = lvmBeginReduce(LVM_DB, target / DB_SMP_PAGES)) != 0) {
      OUT_DIAG("Error %d from lvmBeginReduce.~", rc);
      return -1;
    }
    if ((rc = lvmCommitReduce(LVM_DB, target / DB_SMP_PAGES)) != 0) {
      OUT_DIAG("Error %d from lvmCommitReduce.~", rc);
      return -1;
    }
  }
  if (ChangeRestartRecord(dbv, [](DbRestartRecord* r) { r->capacity = r->newCapacity; }) != 0) {
    OUT_DIAG("Error writing DB restart record.~");
    return -1;
  }
  outMsgf(2250);
  return 0;
}

int DbRecoverResize() {
  DbVars* dbv = DbAnchor();
  if (dbv->restart.newCapacity > dbv->restart.capacity) return DbRecoverFromExtend();
  if (dbv->restart.newCapacity < dbv->restart.capacity) return DbRecoverFromReduce();
  return 0;
}
