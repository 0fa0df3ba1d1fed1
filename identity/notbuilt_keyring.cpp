// Stand-in for the key-ring row of a new server, until the administrator
// records are built: the row cannot be made (any other failure).
#include "command/adm.h"
#include "kernel/notbuilt.h"

ZOZ_NOT_BUILT int admInitKeyRing(tmTxnDesc*) { return 14; }
