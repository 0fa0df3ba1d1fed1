// Stand-in until the volume history records backup-set volumes: a test's
// function when one is installed, else "not available".
#include <atomic>

#include "dbbackup/ic.h"
#include "kernel/notbuilt.h"
#include "kernel/pk.h"

namespace {
std::atomic<IcAddObjectSetVolumeFunc> addFunc{nullptr};
}

IcAddObjectSetVolumeFunc icSetAddObjectSetVolumeFunc(IcAddObjectSetVolumeFunc function) {
  return addFunc.exchange(function);
}

ZOZ_NOT_BUILT int icAddObjectSetVolume(tmTxnDesc* transaction, const char* volumeName, const char* deviceClass,
                                       uint32_t objIdLow, uint32_t objIdHigh, int32_t sequence,
                                       const char* commandText, PackedDate setDate) {
  if (IcAddObjectSetVolumeFunc f = addFunc.load())
    return f(transaction, volumeName, deviceClass, objIdLow, objIdHigh, sequence, commandText, setDate);
  pkShowMsg(9999, 'D', 0, "The volume history is not available in this build.\n");
  return 6;
}
