// What a whole-database load leaves for database backup: a full backup is
// required before any incremental one, and the header page holds the last
// backup ids that the volume history files name, so that the next backup
// continues their series.
#include <cstring>

#include "database/buf.h"
#include "database/db.h"
#include "dbbackup/ic.h"
#include "kernel/out.h"
#include "kernel/tm.h"

namespace {

// The header page (page 1) fields this file sets, little-endian.
constexpr uint32_t kHeaderPage = 1;
constexpr int kVersion = 40;
constexpr int kFullBackupRequired = 42;
constexpr int kBackupId = 68;
constexpr int kSnapshotId = 80;

void Put16(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
void Put32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

int icDatabaseLoaded() {
  HiLo64 backupId{};
  HiLo64 snapshotId{};
  int rc = IcRecoverLastBackupIds(&backupId, &snapshotId);
  if (rc != 0) {
    OUT_DIAG("Unable to set backup series id, Rc=%d.~", rc);
    return rc;
  }
  tmTxnDesc* t = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &t) != TM_OK || t == nullptr) {
    OUT_DIAG("Unable to begin a database transaction.~");
    return 1;
  }
  // The load ran with logging off and its pages are flushed by the mode that
  // follows: the header fields change in place with the page marked dirty,
  // as the load's own pages do.
  auto* page = static_cast<unsigned char*>(bufLatch(kHeaderPage, BUF_LATCH_EXCLUSIVE));
  if (page == nullptr) {
    tmAbort(t);
    OUT_DIAG("Unable to set backup series id, Rc=%d.~", -1);
    return 1;
  }
  const bool formatted = page[kVersion] == 2 && page[kVersion + 1] == 0;
  if (formatted) {
    Put16(page + kFullBackupRequired, 1);
    Put32(page + kBackupId, backupId.hi);
    Put32(page + kBackupId + 4, backupId.lo);
    Put32(page + kSnapshotId, snapshotId.hi);
  }
  bufUnlatch(kHeaderPage, formatted ? 1 : 0);
  rc = tmEnd(t);
  if (rc != TM_OK) {
    OUT_DIAG("Unable to set backup series id, Rc=%d.~", rc);
    return rc;
  }
  return 0;
}
