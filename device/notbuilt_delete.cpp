// Stand-in until the device layer deletes volumes: a test's function when
// one is installed, else "not available".
#include <atomic>

#include "device/pvr.h"
#include "kernel/notbuilt.h"
#include "kernel/pk.h"

namespace {
std::atomic<PvrDeleteFunc> deleteFunc{nullptr};
}

PvrDeleteFunc pvrSetDeleteFunc(PvrDeleteFunc function) { return deleteFunc.exchange(function); }

ZOZ_NOT_BUILT int pvrDelete(int32_t classId, const char* volumeName, int32_t nameLength, int final) {
  if (PvrDeleteFunc f = deleteFunc.load()) return f(classId, volumeName, nameLength, final);
  if (final == 0) return 0;
  pkShowMsg(9999, 'D', 0, "The sequential device layer is not available in this build.\n");
  return 21;
}
