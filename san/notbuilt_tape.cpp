// Stand-in for the tape requests' fill of the MODE SELECT data from a
// SET_MODE record until the tape requests are built: the request is refused
// as invalid, so no MODE SELECT with a tape mode reaches a drive.
#include "kernel/notbuilt.h"
#include "san/dd.h"

ZOZ_NOT_BUILT int rio_ds_mt_set_mode(dev_info* device, DdSetModeRecord*) {
  device->lastIoStatus.status = DD_EINVAL;
  device->lastIoStatus.compcode = DD_CC_INVALID;
  return DD_EINVAL;
}
