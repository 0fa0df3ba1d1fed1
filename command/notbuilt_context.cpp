// Stand-in for the context-thread lists of context reports until the command
// processor builds them (its start then fills the kernel's context vector,
// pkSetContextVector, whose empty slot answers as this does). Context reporting is off in this build, so no list
// exists to append to: every append is refused as for an absent list.
#include "command/adm.h"
#include "kernel/notbuilt.h"

ZOZ_NOT_BUILT int admAddContextThread(int32_t, const char*, int32_t, const int32_t*, contextThread**, const char*,
                                      int32_t, const PackedDate*, int) {
  return -1;
}
