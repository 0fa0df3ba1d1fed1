// Stand-ins for the database dump, unload and load and the log mode change
// until they are built. Nothing can be dumped or loaded: the calls say so on
// standard error and fail; a load that is not available changes nothing
// (-13).
#include "dbbackup/dl.h"
#include "dbbackup/ic.h"
#include "kernel/notbuilt.h"
#include "kernel/pk.h"

namespace {

int NotAvailable(const char* what, int result) {
  pkShowMsg(9999, 'D', 0, "%s is not available in this build.\n", what);
  return result;
}

}  // namespace

ZOZ_NOT_BUILT int dlDump(const char*, int, const char*, slist, int, const char*, int) {
  return NotAvailable("The database dump", -1);
}
ZOZ_NOT_BUILT int dlLoad(const char*, int, const char*, slist, const char*, int32_t* pending) {
  if (pending != nullptr) *pending = 0;
  return NotAvailable("The database load", -13);
}
ZOZ_NOT_BUILT int dlCreateDumpParm(DlDumpParm** parm) {
  if (parm != nullptr) *parm = nullptr;
  return NotAvailable("The database unload", -3);
}
ZOZ_NOT_BUILT void dlDestroyDumpParm(DlDumpParm*) {}
ZOZ_NOT_BUILT void dlSetDumpCommandName(DlDumpParm*, const char*, const char*) {}
ZOZ_NOT_BUILT void dlSetDumpProcessId(DlDumpParm*, int32_t) {}
ZOZ_NOT_BUILT void dlSetDumpConsistency(DlDumpParm*, int) {}
ZOZ_NOT_BUILT void dlSetDumpVolumeList(DlDumpParm*, slist volumes, int) {
  if (volumes != nullptr) PK_FREE(volumes);  // the record would have taken the list over
}
ZOZ_NOT_BUILT void dlSetDumpDevClass(DlDumpParm*, const char*, int32_t) {}
ZOZ_NOT_BUILT int dlUnloadThread(void*) { return NotAvailable("The database unload", -1); }

ZOZ_NOT_BUILT int icDatabaseLoaded() { return NotAvailable("Database backup", 1); }
