// Stand-in for the key-ring row of a new server, until the administrator
// records are built: the install creates no row, says so and answers 0, so
// that a database format completes (kernel/notbuilt.h).
#include "command/adm.h"
#include "kernel/notbuilt.h"

ZOZ_NOT_BUILT int admInitKeyRing(tmTxnDesc*) { return pkInstallNotBuilt("The server key ring"); }
