// Stand-ins for the import group map, the export direction of the
// server-to-server verbs and the readers of file-space, access-rule and
// object records, until they are built: the map cannot be opened, each
// export step answers with result 2 (failed), and a record of file data
// ends the import as an internal error.
#include "exportimport/ex.h"
#include "exportimport/ex_int.h"
#include "kernel/notbuilt.h"
#include "kernel/out.h"

ZOZ_NOT_BUILT int imOpenImport(void** map) {
  if (map != nullptr) *map = nullptr;
  return 1;
}
ZOZ_NOT_BUILT int imGetImportGroupInfo(void*, uint64_t, uint64_t, uint32_t, int, int*, uint64_t*) { return 1; }

namespace {
int FileDataNotBuilt(XiParms* r) {
  OUT_DIAG("%s: file data records cannot be imported by this server.~", r->processName);
  return XI_IMPORT_INVALID;
}
}  // namespace

ZOZ_NOT_BUILT int XiProcessFileSpaceDefRec(void*, XiParms* r, unsigned char*, XiImportInfoRec*) {
  return FileDataNotBuilt(r);
}
ZOZ_NOT_BUILT int XiProcessAuthorizationRec(void*, XiParms* r, unsigned char*, XiImportInfoRec*) {
  return FileDataNotBuilt(r);
}
ZOZ_NOT_BUILT int XiProcessArchiveDataRec(void*, XiParms* r, unsigned char*, XiImportInfoRec*) {
  return FileDataNotBuilt(r);
}
ZOZ_NOT_BUILT int XiProcessBackupDataRec(void*, XiParms* r, unsigned char*, XiImportInfoRec*) {
  return FileDataNotBuilt(r);
}
ZOZ_NOT_BUILT int XiProcessSpaceManageDataRec(void*, XiParms* r, unsigned char*, XiImportInfoRec*) {
  return FileDataNotBuilt(r);
}
