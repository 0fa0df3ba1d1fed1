// Stand-ins until the inventory is built: no object row can be read and no
// stored object is selected.
#include "inventory/im.h"
#include "kernel/notbuilt.h"

ZOZ_NOT_BUILT int imObjectQualifies(void* /*objectSession*/, const char* /*fsName*/, int /*fsNameLength*/,
                                    const char* /*hlName*/, int /*hlNameLength*/, const char* /*llName*/,
                                    int /*llNameLength*/, const char* /*owner*/, int /*ownerLength*/,
                                    int /*objType*/) {
  return 8;
}

ZOZ_NOT_BUILT int imGetObjectSize(SessionDescriptor* /*session*/, HiLo64 /*objectId*/, HiLo64* /*sizeOut*/,
                                  int32_t* /*headerSizeOut*/) {
  return 19;
}
