// Stand-in for the library-sharing session's question to a library manager
// server whether it knows a path from a source to a drive, until that
// request of the sessions is built: no session can be opened.
#include "kernel/notbuilt.h"
#include "san/na.h"

ZOZ_NOT_BUILT int naAskManagerForPath(const char*, const char*, const char*, int* found) {
  if (found != nullptr) *found = 0;
  return 1;
}
