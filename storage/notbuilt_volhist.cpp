// Stand-ins for the volume history (the database backup component) that
// the storage catalogue asks: the volume history records nothing in this
// build, so no entry names a device class and no volume name is in use
// there.
#include "kernel/notbuilt.h"
#include "kernel/tr.h"
#include "storage/ss_int.h"

ZOZ_NOT_BUILT int icOpenQueryVolHist(tmTxnDesc*, void** query) {
  if (query != nullptr) *query = nullptr;
  return 0;
}
ZOZ_NOT_BUILT int icGetNextVolHist(void*, IcVolHistEntry*) { return 1; }
ZOZ_NOT_BUILT void icCloseQueryVolHist(void*) {}
ZOZ_NOT_BUILT int icIsVolumeUsed(tmTxnDesc*, const char*, int* used) {
  if (used != nullptr) *used = 0;
  return 0;
}
// Storage-pool volumes are not recorded: each call traces what it was
// asked and answers 0.
ZOZ_NOT_BUILT int icAddNewStgVol(tmTxnDesc*, const char* volName, const char* className, PackedDate) {
  TRACE(TR_ASVOL, "Volume history not built: STGNEW of %s (%s) not recorded.\n", volName, className);
  return 0;
}
ZOZ_NOT_BUILT int icAddDeletedStgVol(tmTxnDesc*, const char* volName, const char* className, PackedDate) {
  TRACE(TR_ASVOL, "Volume history not built: STGDELETE of %s (%s) not recorded.\n", volName, className);
  return 0;
}
ZOZ_NOT_BUILT int icAddReusedStgVol(tmTxnDesc*, const char* volName, const char* className, PackedDate) {
  TRACE(TR_ASVOL, "Volume history not built: STGREUSE of %s (%s) not recorded.\n", volName, className);
  return 0;
}
