// The device layer's locks, for the files of the layer and for its
// administration above the library manager (devadmin/), which reads the
// classes and mount points under them. The lock order is the layer's
// (device/README.md, "Start and halt").
#pragma once

#include "device/pvr.h"

namespace pvr {

// The PVRV mutex for a scope.
class VarsLock {
 public:
  VarsLock();
  ~VarsLock();
  VarsLock(const VarsLock&) = delete;
  VarsLock& operator=(const VarsLock&) = delete;
};

// Latch of one class under the PVRV mutex.
void LatchShared(pvrClassDesc* cls);
void LatchExclusive(pvrClassDesc* cls);
void Unlatch(pvrClassDesc* cls);

// Finds a class by name; caller holds the PVRV mutex.
pvrClassDesc* FindDevClassByName(const char* name);

}  // namespace pvr
