// The test seam of the backup-set entries: while a test installs a function,
// icAddObjectSetVolume or icGetObjectSetVols calls it instead of the volume
// history table (the inventory's generation and restore-session tests
// record and list volumes of their own); null leaves the table in use.
#include <atomic>

#include "dbbackup/ic_int.h"

namespace {
std::atomic<IcAddObjectSetVolumeFunc> addFunc{nullptr};
std::atomic<IcGetObjectSetVolsFunc> getFunc{nullptr};
}  // namespace

namespace ic {

IcAddObjectSetVolumeFunc AddObjectSetVolumeSeam() { return addFunc.load(); }
IcGetObjectSetVolsFunc GetObjectSetVolsSeam() { return getFunc.load(); }

}  // namespace ic

IcAddObjectSetVolumeFunc icSetAddObjectSetVolumeFunc(IcAddObjectSetVolumeFunc function) {
  return addFunc.exchange(function);
}

IcGetObjectSetVolsFunc icSetGetObjectSetVolsFunc(IcGetObjectSetVolsFunc function) { return getFunc.exchange(function); }
