// Stand-in until the volume history lists the volumes of a backup set: a
// test's function when one is installed, else "not available".
#include <atomic>

#include "dbbackup/ic.h"
#include "kernel/notbuilt.h"
#include "kernel/pk.h"

namespace {
std::atomic<IcGetObjectSetVolsFunc> getFunc{nullptr};
}

IcGetObjectSetVolsFunc icSetGetObjectSetVolsFunc(IcGetObjectSetVolsFunc function) { return getFunc.exchange(function); }

ZOZ_NOT_BUILT int icGetObjectSetVols(tmTxnDesc* transaction, PackedDate setDate, uint32_t objIdHigh, uint32_t objIdLow,
                                     slist* volumeList, char* deviceClass) {
  if (volumeList != nullptr) *volumeList = nullptr;
  if (IcGetObjectSetVolsFunc f = getFunc.load())
    return f(transaction, setDate, objIdHigh, objIdLow, volumeList, deviceClass);
  pkShowMsg(9999, 'D', 0, "The volume history is not available in this build.\n");
  return 6;
}
