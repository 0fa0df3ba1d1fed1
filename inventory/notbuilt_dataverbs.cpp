// Stand-in until object sessions are built: no stored object is selected.
#include "inventory/im.h"
#include "kernel/notbuilt.h"

ZOZ_NOT_BUILT int imObjectQualifies(void* /*objectSession*/, const char* /*fsName*/, int /*fsNameLength*/,
                                    const char* /*hlName*/, int /*hlNameLength*/, const char* /*llName*/,
                                    int /*llNameLength*/, const char* /*owner*/, int /*ownerLength*/,
                                    int /*objType*/) {
  return 8;
}
