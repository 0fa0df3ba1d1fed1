// Stand-in for the start-up of bitfile services until they are built: no
// anchor is created (slot 9 stays empty); the start-up goes on.
#include "bitfile/bf.h"
#include "kernel/notbuilt.h"

ZOZ_NOT_BUILT int bfInit() { return 0; }
