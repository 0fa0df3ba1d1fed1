// Stand-ins for what the paths and the device layer's drive and path
// services ask of media management and of the data-mover sessions until
// those are built. The look-ups answer from what media management already
// keeps (the path layer).
#include <cstring>

#include "device/pvr.h"
#include "kernel/notbuilt.h"
#include "kernel/pk.h"
#include "library/mm.h"
#include "san/na.h"
#include "table/tb.h"

// The server-free copy engine is not built: no device is a data mover.
ZOZ_NOT_BUILT int sfQueryEngine(int, int, int, int, int* engine, uint32_t*) {
  if (engine != nullptr) *engine = 0;
  return 0;
}
