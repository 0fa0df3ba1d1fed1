// Stand-ins for the virtual-volume sessions to another server until they
// are built (session/sm.h): no session can be opened, so a SERVER volume
// cannot be opened (its OPEN answers 4) and nothing else is ever asked of
// a session; deleting a volume finds nothing to delete.
#include "kernel/notbuilt.h"
#include "session/sm.h"

ZOZ_NOT_BUILT SmServSess* smServOpenVolume(const char*, const char*, int, uint32_t, uint32_t, int32_t, const char*,
                                           const char*, const char*, int, int) {
  return nullptr;
}
ZOZ_NOT_BUILT int smServReopen(SmServSess*, int, uint32_t, uint32_t, const char*, const char*) { return 2; }
ZOZ_NOT_BUILT void smServGetPos(SmServSess*, HiLo64* object, HiLo64* offset) {
  if (object != nullptr) *object = HiLo64{1, 0};
  if (offset != nullptr) *offset = HiLo64{0, 0};
}
ZOZ_NOT_BUILT int smServSetPos(SmServSess*, HiLo64, HiLo64, HiLo64*) { return 2; }
ZOZ_NOT_BUILT int smServRead(SmServSess*, void*, int, int* bytesRead) {
  if (bytesRead != nullptr) *bytesRead = 0;
  return 2;
}
ZOZ_NOT_BUILT int smServWrite(SmServSess*, const void*, int, int* bytesTaken) {
  if (bytesTaken != nullptr) *bytesTaken = 0;
  return 2;
}
ZOZ_NOT_BUILT int smServFlush(SmServSess*) { return 2; }
ZOZ_NOT_BUILT void smServVolumeObjects(SmServSess*, HiLo64* count) {
  if (count != nullptr) *count = HiLo64{0, 0};
}
ZOZ_NOT_BUILT int smServDeleteVolume(const char*, const char*, const char*, int, int) { return 0; }
ZOZ_NOT_BUILT int smServCancelRetry(SmServSess*) { return 0; }
