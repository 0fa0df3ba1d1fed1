// Stand-ins for the calls of the stand-alone utility modes into web
// administration until that component is built: each call says on standard
// error that it is not available and fails.
// The install creates none of the component's tables, says so and answers
// 0, so that a database format completes (kernel/notbuilt.h).
#include "web/id.h"
#include "kernel/notbuilt.h"

ZOZ_NOT_BUILT int idInstall(tmTxnDesc*) { return pkInstallNotBuilt("Web administration"); }
