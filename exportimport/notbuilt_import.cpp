// Stand-ins for the export direction of the server-to-server verbs, until
// they are built: each export step answers with result 2 (failed).
#include "exportimport/ex.h"
#include "exportimport/ex_int.h"
#include "kernel/notbuilt.h"
#include "kernel/out.h"

ZOZ_NOT_BUILT int smPrepExportLists(SessionDescriptor*, tmTxnDesc*, unsigned char*) { return 2; }
ZOZ_NOT_BUILT int SmQryExportDefn(SessionDescriptor*, tmTxnDesc*, unsigned char*) { return 2; }
ZOZ_NOT_BUILT int SmQryExportObjects(tmTxnDesc*, SessionDescriptor*, unsigned char*) { return 2; }
