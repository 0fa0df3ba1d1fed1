// Stand-ins for what the paths and the device layer's drive and path
// services ask of media management and of the data-mover sessions until
// those are built. The look-ups answer from what media management already
// keeps (the drive rows and descriptors, the path layer); the changes of a
// library's or drive's device are not available (21); a library's control
// device behind a data mover cannot be opened (21).
#include <cstring>

#include "device/pvr.h"
#include "kernel/notbuilt.h"
#include "kernel/pk.h"
#include "library/mm.h"
#include "san/na.h"
#include "table/tb.h"


ZOZ_NOT_BUILT int MmsTestDrive(tmTxnDesc* t, const char* library, const char* drive, int* exists) {
  if (exists == nullptr) return MMS_RC_INTERNAL;
  *exists = 0;
  TableHandle* h = nullptr;
  if (tbOpen(t, "MMS.Drives", &h) != 0) return MMS_RC_INTERNAL;
  ColumnVector row[MMS_DRIVE_COLUMNS] = {};
  row[0] = tbStringColumn(library);
  row[1] = tbStringColumn(drive);
  int rc = tbFetch(h, row, nullptr, 0);
  if (rc == 0) *exists = 1;
  return rc == 0 || rc == TB_NOT_FOUND ? 0 : MMS_RC_INTERNAL;
}
ZOZ_NOT_BUILT int MmsUpdateLib(admCmdDesc*, tmTxnDesc*, void*, const char*, const char* const*, int,
                               const PvrRemoteSource*, int) {
  return 21;
}
ZOZ_NOT_BUILT int MmsUpdateDrive(admCmdDesc*, tmTxnDesc*, void*, const char*, const char*, const char*, int) {
  return 21;
}

ZOZ_NOT_BUILT int FlagGetRemoteDevNo(void*, MmsDriveDesc*, const char*) { return 21; }
ZOZ_NOT_BUILT int PvrRemoteOpenAuto(MmsAutoDesc*, int, int, int*) { return 21; }
ZOZ_NOT_BUILT void PvrRemoteCloseAuto(MmsAutoDesc*) {}
ZOZ_NOT_BUILT int PvrRemoteAutoIoctl(MmsAutoDesc*, unsigned long, void*, int) { return 21; }
