// Stand-ins for the check-in helpers that the SCSI label workers share with
// the check-in, until the check-in is built: no volume is checked in, no
// operator is asked (150), and a medium's kind is known only for drives that
// are not optical.
#include "device/pvr.h"
#include "kernel/notbuilt.h"
#include "kernel/out.h"
#include "library/scsi_int.h"

namespace mm::scsi {

ZOZ_NOT_BUILT int CheckInVolume(CheckInArgs* args) {
  OUT_DIAG("Volume %s cannot be checked into library %s: check-in is not available.~",
           args != nullptr ? args->volume : "", args != nullptr && args->library != nullptr ? args->library : "");
  return 0;
}
ZOZ_NOT_BUILT int StartEERequest(UserActionArgs*) { return MMS_RC_NOT_SUPPORTED; }
ZOZ_NOT_BUILT int RequestUserAction(UserActionArgs*, int* cancelled) {
  if (cancelled != nullptr) *cancelled = 0;
  return MMS_RC_NOT_SUPPORTED;
}
ZOZ_NOT_BUILT int ObtainMediaType(MmsDriveDesc* drive, int* mediaKind) {
  const int t = drive != nullptr ? drive->devType : 0;
  if (t == DEVTYPE_OPTICAL || t == DEVTYPE_WORM || t == DEVTYPE_WORM12 || t == DEVTYPE_WORM14) return 175;
  if (mediaKind != nullptr) *mediaKind = MEDIA_NOT_OPTICAL;
  return 0;
}
ZOZ_NOT_BUILT int PromptForLabel(char* label, MmsLabelReq*, uint16_t) {
  if (label != nullptr) label[0] = '\0';
  return MMS_RC_NOT_SUPPORTED;
}

}  // namespace mm::scsi
