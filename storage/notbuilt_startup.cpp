// Stand-in for the start-up of storage services until they are built: no
// anchor is created (slot 12 stays empty); the start-up goes on.
#include "kernel/notbuilt.h"
#include "storage/ss.h"

ZOZ_NOT_BUILT int ssInit(int) { return 0; }
