// Ending a group of retrieves asks nothing of the bitfile layer.
#include "bitfile/bf_int.h"

void bfEndRetrieveGroup(void*) {}
