// Stand-ins for the calls of the stand-alone utility modes into bitfile
// services until that component is built: each call says on standard error
// that it is not available and fails.
// The install creates none of the component's tables, says so and answers
// 0, so that a database format completes (kernel/notbuilt.h).
#include "bitfile/bf.h"
#include "kernel/notbuilt.h"

ZOZ_NOT_BUILT int bfInstall(tmTxnDesc*, PackedDate) { return pkInstallNotBuilt("Bitfile services"); }
