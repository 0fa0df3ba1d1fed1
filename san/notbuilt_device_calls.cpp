// Stand-ins for what the paths and the device layer's drive and path
// services ask of media management and of the data-mover sessions until
// those are built. The look-ups answer from what media management already
// keeps (the drive descriptors, the path layer); no data-mover session can
// be started (21).
#include <cstring>

#include "device/pvr.h"
#include "kernel/notbuilt.h"
#include "kernel/pk.h"
#include "library/mm.h"
#include "san/na.h"
#include "table/tb.h"

namespace {

int FromDrive(const char* library, const char* drive, char* out, bool wwn) {
  if (out == nullptr || library == nullptr || drive == nullptr) return MMS_RC_NO_DRIVE;
  out[0] = '\0';
  if (pkGetAnchor(ANCHOR_MEDIA) == nullptr) return MMS_RC_NO_DRIVE;
  MmsLockMutex();
  MmsDriveDesc* d = MmsFindDriveDesc(library, drive);
  if (d != nullptr) {
    const char* text = wwn ? d->wwn : d->serial;
    size_t n = strnlen(text, 64);
    std::memcpy(out, text, n);
    out[n] = '\0';
  }
  MmsUnlockMutex();
  return d != nullptr ? 0 : MMS_RC_NO_DRIVE;
}

}  // namespace

ZOZ_NOT_BUILT int MmsGetDriveSerial(tmTxnDesc*, const char* library, const char* drive, char* out) {
  return FromDrive(library, drive, out, false);
}
ZOZ_NOT_BUILT int MmsGetDriveWWN(tmTxnDesc*, const char* library, const char* drive, char* out) {
  return FromDrive(library, drive, out, true);
}
ZOZ_NOT_BUILT int MmsTestAnyDriveMap(tmTxnDesc* t, const char* agent, const char* library, int* found) {
  return naTestAnyDrivePath(t, agent, library, found);
}
ZOZ_NOT_BUILT int PvrTranslateResult(admCmdDesc*, int rc, const char*, const char*, int) { return rc; }

ZOZ_NOT_BUILT int PvrRemoteStartSession(void*) { return 21; }
ZOZ_NOT_BUILT void PvrRemoteEndSession(void*) {}
ZOZ_NOT_BUILT int PvrRemoteValidateDevice(void*, const char*, char*) { return 21; }
ZOZ_NOT_BUILT int FlagGetRemoteDevNo(void*, MmsDriveDesc*, const char*) { return 21; }
ZOZ_NOT_BUILT int PvrRemoteOpenAuto(MmsAutoDesc*, int, int, int*) { return 21; }
ZOZ_NOT_BUILT void PvrRemoteCloseAuto(MmsAutoDesc*) {}
ZOZ_NOT_BUILT int PvrRemoteAutoIoctl(MmsAutoDesc*, unsigned long, void*, int) { return 21; }
