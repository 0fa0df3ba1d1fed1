// Stand-in until bitfile services are built: no session waits for media.
#include "bitfile/bf.h"
#include "kernel/notbuilt.h"

ZOZ_NOT_BUILT int bfCancelMediaWaits(void* /*bfSession*/, const char* /*adminName*/) { return 1; }
