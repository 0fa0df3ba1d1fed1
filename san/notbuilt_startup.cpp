// Stand-in for the start-up of the SAN paths until they are built: no anchor
// is created (slot 30 stays empty), so path lookups find the component not
// available; the start-up goes on.
#include "kernel/notbuilt.h"
#include "san/na.h"

ZOZ_NOT_BUILT int naInit(int) { return 0; }
