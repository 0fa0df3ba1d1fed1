// Stand-in for the start-up of the inventory until it is built: no anchor is
// created (slot 13 stays empty), so every inventory call finds the component
// not available; the start-up goes on.
#include "inventory/im.h"
#include "kernel/notbuilt.h"

ZOZ_NOT_BUILT int imInit(int, int, int, int, int, int) { return 0; }
