// Stand-in for the cartridge driver's device-number operation until the
// CARTRIDGE device type is built: the request fails (1), as for a driver
// that does not answer it.
#include "device/ps_ext.h"
#include "kernel/notbuilt.h"

ZOZ_NOT_BUILT int CartOpGetDevNo(int, int32_t* deviceNumber, int32_t* scsi) {
  if (deviceNumber != nullptr) *deviceNumber = 0;
  if (scsi != nullptr) *scsi = 0;
  return 1;
}
