// Stand-ins for the library-sharing client until library sharing is built:
// no session to a library manager can be opened (the storage agent's load
// then skips every SHARED library), and so no path count is ever asked.
#include "kernel/notbuilt.h"
#include "library/mm.h"

ZOZ_NOT_BUILT int smLibraryServOpen(SmServSess** session, const char*) {
  if (session != nullptr) *session = nullptr;
  return 8;
}
ZOZ_NOT_BUILT int smQueryLibraryPath(SmServSess*, const char*, int32_t* count, const char*) {
  if (count != nullptr) *count = 0;
  return 8;
}
