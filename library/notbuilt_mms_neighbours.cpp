// Stand-ins for the parts of media management the start-up calls that are
// not built yet: a path cannot be defined yet (the drive-mapping conversion
// then stops and keeps its rows for the next start). See library/README.md.
#include "kernel/notbuilt.h"
#include "kernel/out.h"
#include "library/mm_int.h"

ZOZ_NOT_BUILT int MmsDefineConvertedPath(tmTxnDesc*, const char* deviceName, const char* sourceName,
                                         const char*, const char* driveName, const char*, const char*, int32_t) {
  OUT_DIAG("Path definitions are not available in this build; the path from %s to drive %s (%s) is left "
           "for the next start.~",
           sourceName != nullptr ? sourceName : "", driveName != nullptr ? driveName : "",
           deviceName != nullptr ? deviceName : "");
  return 21;
}
