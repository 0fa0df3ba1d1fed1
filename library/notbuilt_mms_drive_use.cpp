// Stand-in for the mount count of library volumes, until it is built: the
// inventory has no row to count in.
#include "kernel/notbuilt.h"
#include "library/mm.h"

ZOZ_NOT_BUILT int MmsIncrMountCount(const char*, const char*) { return 179; }
