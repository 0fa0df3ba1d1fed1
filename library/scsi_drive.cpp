// The drive helpers of the SCSI library type: opening a drive and waiting
// until it answers, preventing the reservation of a drive, and asking the
// changer whether its drives hold cartridges.
#include <cstring>

#include "device/pvr.h"
#include "device/pvr_platform.h"
#include "kernel/date.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tr.h"
#include "library/mm_int.h"
#include "library/scsi_int.h"
#include "san/dd.h"

namespace mm::scsi {

namespace {

constexpr int kOpenWaitSeconds = 360;
constexpr int kOpenRetryMs = 5000;

const char* LibraryName(const MmsDriveDesc* d) { return d != nullptr && d->library != nullptr ? d->library->name : ""; }

}  // namespace

// Retries the open every five seconds until it succeeds, fails for good or the time is up. An
// opened drive that does not become ready is closed again and not retried here.
int OpenDriveWithWait(MmsDriveDesc* drive, int mode, pvrMountDesc* mountPoint) {
  TRACE(TR_MMSSCSI, "Opening drive %s in library %s.  Waiting up to %d seconds for drive to respond.\n", drive->name,
        LibraryName(drive), kOpenWaitSeconds);
  PkTime start{};
  pkGetTime(&start);
  int rc = 0;
  for (;;) {
    int descriptor = -1;
    rc = PvrOpenTapeDrive(drive, mode, 0, &descriptor);
    if (rc == 0) {
      // The descriptor is stored before the readiness wait, which receives only the drive and the
      // mount point.
      drive->fd = descriptor;
      if (ScsiWaitUntilReady(drive, mountPoint) == 0) return 0;
      PvrCloseDrive(drive);
      return SCSI_RC_NOT_READY;
    }
    // These results are returned unchanged without waiting or a message.
    if (rc == SCSI_RC_WRITE_PROTECTED || rc == 76) {
      drive->fd = -1;
      return rc;
    }
    PkTime now{};
    pkGetTime(&now);
    // The difference is compared in milliseconds, 360000 in all. The check follows the attempt, so
    // the drive is tried at least once.
    if (pkSubTime(&now, &start) > kOpenWaitSeconds * 1000) break;
    pkDelayThread(kOpenRetryMs);
  }
  if (drive->remoteSession != nullptr) outMountMsgf(8844, MmsGetDriveString(drive), rc);
  else outMountMsgf(8779, drive->device, rc);
  drive->fd = -1;
  // Only this last result takes the drive offline and records the date; other failures leave it
  // online.
  if (rc == SCSI_RC_DRIVE_FAILED) {
    outMountMsgf(8792, MmsGetDriveString(drive));
    drive->online = 0;
    LocalDate(&drive->offlineDate);
    return SCSI_RC_DRIVE_FAILED;
  }
  return SCSI_RC_NOT_READY;
}

// Works on a descriptor of its own and leaves the one in the drive untouched. It is a best effort:
// a failed open is only traced, and the result of the request is ignored.
void PreventReserveDrive(MmsDriveDesc* drive) {
  int descriptor = -1;
  int rc = PvrOpenTapeDrive(drive, 0, 1, &descriptor);
  if (rc != 0) {
    TRACE(TR_MMSSCSI, "Open failed for drive %s, errno = %d.\n", drive->name, descriptor);
    return;
  }
  DdReserveControlRecord control{0, 1};
  (void)PvrTapeIoctl(descriptor, ORVA_DDIOC_RESERVE_CONTROL, &control, sizeof control);
  PvrCloseDevice(descriptor);
}

// On success the caller owns both outputs: it must free the records and release the autochanger,
// which is still held. On failure both are already released and the outputs are unchanged.
int ReadDriveRecords(MmsLibDesc* lib, int count, MmsAutoDesc** autochanger, unsigned char** records) {
  MmsAutoDesc* a = nullptr;
  int rc = MmsAcquireAuto(lib, 1, OpenAutoDevice, &a);
  if (rc != 0) return rc;
  auto* got = static_cast<unsigned char*>(PK_ALLOC(static_cast<size_t>(count) * SCSI_DRIVE_RECORD));
  if (got == nullptr) {
    MmsReleaseAuto(a, CloseAutoDevice);
    return MMS_RC_NO_MEMORY;
  }
  std::memset(got, 0, static_cast<size_t>(count) * SCSI_DRIVE_RECORD);
  DdInventoryRecordWide r{};
  r.drives = count;
  r.driveEntries = got;
  unsigned char error[SCSI_ERROR_RECORD];
  int present = 0;
  rc = ExecuteAutoOp(a, ORVA_LBIOC_LIBRARY_INVENTORY_WIDE, &r, static_cast<int>(sizeof r), 1, error, &present);
  if (rc != 0) {
    ShowDiagMessage(a, ORVA_LBIOC_LIBRARY_INVENTORY, present ? error : nullptr);
    PK_FREE(got);
    MmsReleaseAuto(a, CloseAutoDevice);
    return rc;
  }
  *autochanger = a;
  *records = got;
  return 0;
}

int RefreshDriveInfo(MmsLibDesc* library) {
  ScsiLibConfig* c = Config(library);
  if (c == nullptr || c->drives == nullptr) return MMS_RC_INTERNAL;
  const int count = c->driveCount;
  MmsAutoDesc* a = nullptr;
  unsigned char* records = nullptr;
  int rc = ReadDriveRecords(library, count, &a, &records);
  if (rc != 0) return rc;
  for (int i = 0; i < count; ++i) {
    const unsigned char* rec = records + i * SCSI_DRIVE_RECORD;
    uint32_t state;
    std::memcpy(&state, rec + 4, sizeof state);
    // State 2 is unknown, 1 full and 0 empty. The unknown bits win: 0x80000000 with byte 9 set
    // gives 2, not 1.
    c->drives[i].state = (state & 0x80000001u) ? 2 : rec[9] != 0 ? 1 : 0;
  }
  PK_FREE(records);
  MmsReleaseAuto(a, CloseAutoDevice);
  return 0;
}

// The drive table is refreshed first, so the answer comes from the changer and not from an earlier
// reading. The drive is found by its element address, not by its place in the library's list.
int TestDriveFull(MmsLibDesc* library, MmsDriveDesc* drive, int* empty) {
  int rc = RefreshDriveInfo(library);
  if (rc != 0) return rc;
  ScsiLibConfig* c = Config(library);
  for (int i = 0; i < c->driveCount; ++i) {
    if (c->drives[i].elem != drive->element) continue;
    *empty = c->drives[i].state == 1 ? 0 : 1;
    TRACE(TR_MMSSCSI, "Library %s drive %s is %s.\n", library->name, drive->name, *empty ? "Empty" : "Not Empty");
    break;
  }
  return 0;
}

}  // namespace mm::scsi
