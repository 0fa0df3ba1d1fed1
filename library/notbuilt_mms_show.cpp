// Stand-in for the SHOW objects of media management until they are built:
// no object is known.
#include "kernel/notbuilt.h"
#include "library/mm.h"

ZOZ_NOT_BUILT int MmsShow(admCmdDesc*, int* rc) {
  if (rc != nullptr) *rc = 0;
  return 1;
}
