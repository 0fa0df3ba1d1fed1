// Stand-ins for the import group map and the server-to-server export steps,
// until export and import are built: the map cannot be opened and each
// export step answers with result 2 (failed).
#include "exportimport/ex.h"
#include "kernel/notbuilt.h"

ZOZ_NOT_BUILT int imOpenImport(void** map) {
  if (map != nullptr) *map = nullptr;
  return 1;
}
ZOZ_NOT_BUILT int imGetImportGroupInfo(void*, uint64_t, uint64_t, uint32_t, int, int*, uint64_t*) { return 1; }
ZOZ_NOT_BUILT int SmPrepExport(SessionDescriptor*, tmTxnDesc*, unsigned char*) { return 2; }
ZOZ_NOT_BUILT int SmQryExportDefn(SessionDescriptor*, tmTxnDesc*, unsigned char*) { return 2; }
ZOZ_NOT_BUILT int SmQryExportObjects(tmTxnDesc*, SessionDescriptor*, unsigned char*) { return 2; }
