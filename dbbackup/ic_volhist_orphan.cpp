// The removal of the volume-history entries of a backup set whose inventory
// object is gone (DELETE VOLHISTORY TYPE=BACKUPSET): the set is found from
// the BACKUPSET entry of the volume given; its entries go, and its volumes
// are released, only when nothing of the set is left in the inventory.
#include <cstring>
#include <string>

#include "contract/adm.h"
#include "dbbackup/ic.h"
#include "dbbackup/ic_int.h"
#include "kernel/out.h"
#include "kernel/tm.h"

int icDelOrphanObjectSetVol(admCmdDesc* command, PackedDate toDate, const char* volume, int force) {
  (void)force;
  if (volume == nullptr || volume[0] == '\0') return 26;
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) return 6;
  icvhQueryDesc q{};
  q.start = DATE_NONE;
  q.end = toDate;
  q.requestCode = ICVH_BACKUPSET;
  int rc = icOpenQueryVolHist(t, 0, &q, 1);
  if (rc != 0) {
    tmAbort(t);
    return rc;
  }
  bool found = false;
  PackedDate date{};
  uint32_t idHigh = 0, idLow = 0;
  while ((rc = icGetNextHistoryVolume(&q)) == 0) {
    if (q.volumeName != nullptr && std::strcmp(q.volumeName, volume) == 0) {
      found = true;
      date = q.date;
      idHigh = static_cast<uint32_t>(q.series);
      idLow = static_cast<uint32_t>(q.operation);
      break;
    }
  }
  icCloseQueryVolHist(&q);
  if (!found) {
    tmAbort(t);
    return rc == 26 || rc == 0 ? 26 : rc;
  }
  const uint64_t objId = (static_cast<uint64_t>(idHigh) << 32) | idLow;
  int exists = 0;
  if (IcCatalogueExistsObject(t, objId, nullptr, &exists) != 0) {
    tmAbort(t);
    return 6;
  }
  if (exists != 0) {
    // The set is still whole: DELETE BACKUPSET removes it with its entries.
    outTextf(command->outputStream, 4507, command->commandName, volume);
    tmAbort(t);
    return 35;
  }
  char devClass[32] = "";
  int32_t count = 0;
  rc = icDelObjectSetVols(t, date, idLow, idHigh, devClass, &count);
  if (rc != 0 && rc != 26) {
    tmAbort(t);
    return rc;
  }
  if (tmEnd(t) != 0) return 6;
  icRefreshHistoryFiles();
  return -count;
}
