// Stand-in until the client node session is built: no client retrieve can
// be served.
#include "kernel/notbuilt.h"
#include "node/sf.h"

ZOZ_NOT_BUILT int SmDoObjRtrv(SessionDescriptor*, tmTxnDesc*, unsigned char*) { return 2; }
