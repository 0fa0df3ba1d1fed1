// Database format over the whole database volume, extend and reduce by
// whole space map ranges, and the settling at start-up of a resize that a
// crash interrupted: the restart record carries the target (newCapacity)
// before the volume changes and the result (capacity) after. See
// database/README.md ("Format, extend and reduce").
#include <cstdlib>
#include <cstring>

#include "database/bd.h"
#include "database/buf.h"
#include "database/db_int.h"
#include "database/lvm.h"
#include "database/lvm_io.h"
#include "database/icbits.h"
#include "kernel/out.h"
#include "kernel/tr.h"

void (*DbResizeStepHook)(const char* step) = nullptr;
void (*DbKillPointHook)(const char* point) = nullptr;

namespace {

void Step(const char* step) {
  if (DbResizeStepHook != nullptr) DbResizeStepHook(step);
}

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

// Megabytes to whole space map ranges, (m + 3) / 4: -1 for a negative
// count or one whose pages would not fit 32 bits with `capacity`.
int32_t RangesOf(int megabytes, int32_t capacity) {
  if (megabytes < 0) return -1;
  int64_t ranges = (static_cast<int64_t>(megabytes) + 3) / 4;
  if (static_cast<int64_t>(capacity) + ranges * DB_SMP_PAGES > INT32_MAX) return -1;
  return static_cast<int32_t>(ranges);
}

// The server cannot go on after a failed record write or volume commit of
// a resize: the next start settles what the record shows.
[[noreturn]] void EndServer(const char* code) {
  pkAbort(code);
  std::abort();
}

// Refusal of an extend or reduce after dbSetOpInProgress: the flag cleared
// and the mutex released.
int Refuse(DbVars* dbv, int rc) {
  dbResetOpInProgress();
  pkReleaseMutex(&dbv->mutex);
  return rc;
}

void ClearOp(DbVars* dbv) {
  pkAcquireMutex(&dbv->mutex);
  dbResetOpInProgress();
  pkReleaseMutex(&dbv->mutex);
}

}  // namespace

// ---------------------------------------------------------------------------
// Format
// ---------------------------------------------------------------------------

int dbFormatRestartRecord(int32_t capacity, Lsn ckptLsn) {
  DbRestartRecord r{};
  uint32_t now = static_cast<uint32_t>(pkNow());
  r.recVersId = DB_RESTART_VERSION;
  r.recLen = DB_RESTART_RECORD_LENGTH;
  r.installId = now;
  r.dbVersId = DB_VERSION_ID;
  r.fmtCapacity = capacity;
  r.capacity = capacity;
  r.newCapacity = capacity;
  r.fmtDate = now;
  r.resizeDate = now;
  r.ckptLsn = ckptLsn;
  unsigned char bytes[DB_RESTART_RECORD_LENGTH];
  DbEncodeRestartRecord(r, bytes);
  if (lvmWriteRestartRecord(DB_RESTART_SLOT, bytes, DB_RESTART_RECORD_LENGTH) != 0) {
    OUT_DIAG("Error writing database restart record.~");
    return -1;
  }
  return 0;
}

int dbFormat() {
  int32_t capacity = lvmQueryAssigned(LVM_DB);
  if (capacity < DB_SMP_PAGES || capacity % DB_SMP_PAGES != 0) {
    OUT_DIAG("Database capacity (%d pages) is not a multiple of the SMP capacity (%d pages).~", capacity,
             DB_SMP_PAGES);
    return -1;
  }
  void* page = pkAllocPage();
  if (page == nullptr) {
    OUT_DIAG("Insufficient memory to format database.~");
    return -1;
  }
  for (int32_t n = 0; n < capacity / DB_SMP_PAGES; ++n) {
    if (DbFormatSpaceMapPage(n, page) != 0) {
      pkFreePage(page);
      return -1;
    }
  }
  if (icFormatHeaderPage(page) != 0) {
    pkFreePage(page);
    return -1;
  }
  std::memset(page, 0, DB_PAGE_SIZE);
  if (tbMakeDirectoryRoot(page) != 0 || lvmWrite(LVM_DB, 2, page, 0) != 0) {
    pkFreePage(page);
    OUT_DIAG("Error formatting database object directory root.~");
    return -1;
  }
  pkFreePage(page);
  // The pages are on stable storage before the record makes them the
  // database.
  if (lvmSyncVolume(LVM_DB) != 0) {
    OUT_DIAG("Error formatting database object directory root.~");
    return -1;
  }
  Lsn lsn{0, 0};
  if (dbFormatRecoveryLsn(&lsn) != 0) {
    OUT_DIAG("Error writing database restart record.~");
    return -1;
  }
  logForce(lsn);
  if (dbFormatRestartRecord(capacity, lsn) != 0) return -1;
  return icFormatRestartRecord();
}

// ---------------------------------------------------------------------------
// Extend and reduce
// ---------------------------------------------------------------------------

// The opening of an extend and a reduce: the engine is up, no other long
// operation runs and no resize is pending. 0 with the database mutex held and
// the operation marked as running; else the answer.
static int BeginResize(int32_t* processNumber, DbVars** anchor) {
  if (processNumber != nullptr) *processNumber = 0;
  DbVars* dbv = DbAnchor();
  *anchor = dbv;
  if (dbv == nullptr || dbv->allocReady == 0) {
    OUT_DIAG("The database is not started.~");
    return 5;
  }
  pkAcquireMutex(&dbv->mutex);
  if (dbSetOpInProgress() != 0) {
    pkReleaseMutex(&dbv->mutex);
    return 30;
  }
  if (dbv->restart.newCapacity != dbv->restart.capacity) {
    OUT_DIAG("Capacity mismatch in DB restart record.~");
    return Refuse(dbv, 5);
  }
  return 0;
}

int dbExtend(int megabytes, int32_t* processNumber) {
  DbVars* dbv = nullptr;
  if (int rc = BeginResize(processNumber, &dbv); rc != 0) return rc;
  int32_t ranges = RangesOf(megabytes, dbv->restart.capacity);
  if (ranges < 0) {
    OUT_DIAG("Invalid database extension of %d MB.~", megabytes);
    return Refuse(dbv, 5);
  }
  int32_t assigned = lvmQueryAssigned(LVM_DB), available = lvmQueryAvailable(LVM_DB);
  if (assigned != dbv->restart.capacity) {
    OUT_DIAG("Database size mismatch; LVM size = %d, expected size = %d.~", assigned, dbv->restart.capacity);
    return Refuse(dbv, 5);
  }
  if (assigned / DB_SMP_PAGES + ranges > available / DB_SMP_PAGES) return Refuse(dbv, 31);
  AcquireXLatch(&dbv->restartLatch, &dbv->mutex);
  pkReleaseMutex(&dbv->mutex);
  dbv->restart.newCapacity = assigned + ranges * DB_SMP_PAGES;
  if (DbWriteRestartRecord() != 0) {
    OUT_DIAG("Extend: error writing DB restart record.~");
    EndServer("DBEXT061");
  }
  pkAcquireMutex(&dbv->mutex);
  ReleaseXLatch(&dbv->restartLatch);
  pkReleaseMutex(&dbv->mutex);
  Step("extend-target");

  int rc = lvmBeginExtend(LVM_DB, assigned / DB_SMP_PAGES + ranges);
  if (rc != 0) {
    DbRecoverFromExtend();
    ClearOp(dbv);
    if (rc >= 41 && rc <= 46) return 30;
    OUT_DIAG("Received error %d from lvmResize.~", rc);
    return 5;
  }
  Step("extend-volume");
  void* page = pkAllocPage();
  if (page == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "SMP Format Page Buffer", DB_PAGE_SIZE);
    DbRecoverFromExtend();
    ClearOp(dbv);
    return 3;
  }
  for (int32_t i = 0; i < ranges; ++i) {
    if (DbFormatSpaceMapPage(dbv->smpCount + i, page) != 0) {
      pkFreePage(page);
      DbRecoverFromExtend();
      ClearOp(dbv);
      return 33;
    }
  }
  pkFreePage(page);
  // The new space map pages are on stable storage before the record counts
  // them in the database.
  if (lvmSyncVolume(LVM_DB) != 0) {
    DbRecoverFromExtend();
    ClearOp(dbv);
    return 33;
  }
  Step("extend-maps");
  if ((rc = lvmCommitExtend(LVM_DB)) != 0) {
    OUT_DIAG("Received error %d from lvmCommitExtend.~", rc);
    EndServer("DBEXT063");
  }
  Step("extend-commit");
  if (ChangeRestartRecord(dbv, [](DbRestartRecord* r) { r->capacity = r->newCapacity; }) != 0) {
    OUT_DIAG("Extend: error writing DB restart record.~");
    EndServer("DBEXT062");
  }
  DbAllocExtend(ranges);
  ClearOp(dbv);
  return 0;
}

int dbReduce(int megabytes, int32_t* processNumber) {
  DbVars* dbv = nullptr;
  if (int rc = BeginResize(processNumber, &dbv); rc != 0) return rc;
  int32_t ranges = RangesOf(megabytes, 0);
  if (ranges < 0) {
    OUT_DIAG("Invalid database reduction of %d MB.~", megabytes);
    return Refuse(dbv, 5);
  }
  int32_t assigned = lvmQueryAssigned(LVM_DB);
  if (assigned != dbv->restart.capacity) {
    OUT_DIAG("Database size mismatch; LVM size = %d, expected size = %d.~", assigned, dbv->restart.capacity);
    return Refuse(dbv, 5);
  }
  // The allocation state takes the mutex itself; opInProgress keeps every
  // other resize out meanwhile.
  pkReleaseMutex(&dbv->mutex);
  if (DbAllocReduce(ranges) != 0) {
    ClearOp(dbv);
    return 32;
  }
  pkAcquireMutex(&dbv->mutex);
  int rc = lvmBeginReduce(LVM_DB, assigned / DB_SMP_PAGES - ranges);
  if (rc != 0) {
    pkReleaseMutex(&dbv->mutex);
    DbAllocExtend(ranges);
    ClearOp(dbv);
    if (rc >= 41 && rc <= 46) return 30;
    OUT_DIAG("Received error %d from lvmResize.~", rc);
    return 5;
  }
  AcquireXLatch(&dbv->restartLatch, &dbv->mutex);
  pkReleaseMutex(&dbv->mutex);
  dbv->restart.newCapacity = assigned - ranges * DB_SMP_PAGES;
  if (DbWriteRestartRecord() != 0) {
    OUT_DIAG("Reduce: error writing DB restart record.~");
    EndServer("DBRDU023");
  }
  pkAcquireMutex(&dbv->mutex);
  ReleaseXLatch(&dbv->restartLatch);
  pkReleaseMutex(&dbv->mutex);
  Step("reduce-target");
  bufTruncate(static_cast<uint32_t>(dbv->restart.newCapacity));
  if ((rc = lvmCommitReduce(LVM_DB, assigned / DB_SMP_PAGES - ranges)) != 0) {
    OUT_DIAG("Received error %d from lvmCommitReduce.~", rc);
    EndServer("DBRDU024");
  }
  Step("reduce-commit");
  if (ChangeRestartRecord(dbv, [](DbRestartRecord* r) { r->capacity = r->newCapacity; }) != 0) {
    OUT_DIAG("Reduce: error writing DB restart record.~");
    EndServer("DBRDU025");
  }
  ClearOp(dbv);
  return 0;
}

// ---------------------------------------------------------------------------
// Start-up recovery of a resize
// ---------------------------------------------------------------------------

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
