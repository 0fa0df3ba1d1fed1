// Stand-in for what node registration and removal ask of the SAN layer
// until data movers are built: no node has a data mover.
#include "kernel/notbuilt.h"
#include "san/na.h"

ZOZ_NOT_BUILT int naObtainDmName(const char* nodeName, int purpose, char* name) {
  (void)nodeName;
  (void)purpose;
  if (name != nullptr) name[0] = '\0';
  return 10;
}
