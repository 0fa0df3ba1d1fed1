// Stand-ins for the start-up of storage services until they are built. No
// device configuration file is read (nothing in it could take effect without
// the components its lines define) and no anchor is created (slot 12 stays
// empty); the start-up goes on.
#include "kernel/notbuilt.h"
#include "storage/ss.h"

ZOZ_NOT_BUILT int ssProcessDevconfig(const char*, const char*, int32_t* classId) {
  if (classId != nullptr) *classId = 0;
  return 0;
}

ZOZ_NOT_BUILT int ssInit(int) { return 0; }
