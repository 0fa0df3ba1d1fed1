// Stand-in for the SCSI library type's examination of optical and WORM
// volumes in their library until it is built: no volume is found in a
// library, so none is changed.
#include "kernel/notbuilt.h"
#include "kernel/tr.h"
#include "sequential/as.h"

ZOZ_NOT_BUILT int ScsiFixOpticalInfo(OutputStream*, const char* className, asOpticalVolEntry* list) {
  for (asOpticalVolEntry* e = list; e != nullptr; e = e->next) e->inLibrary = e->modified = 0;
  TRACE(TR_ASVOL, "The volumes of class %s were not examined in their library.\n",
        className != nullptr ? className : "");
  return 0;
}
