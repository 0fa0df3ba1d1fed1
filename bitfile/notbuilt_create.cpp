// Stand-in for the remote operations, which are not in this build (none
// runs).
#include "bitfile/bf_int.h"
#include "kernel/notbuilt.h"
#include "kernel/out.h"

ZOZ_NOT_BUILT int bfTestEndSessRemote(void*) { return 0; }

// Ending a group of retrieves asks nothing of the bitfile layer.
void bfEndRetrieveGroup(void*) {}
