// The copy engine's answer to device discovery. This system has no
// server-free copy engine, so no discovered SCSI device is a data mover:
// the engine flag is 0 and the question itself succeeds.
#include <cstdint>

#include "san/na_int.h"

int sfQueryEngine(int, int, int, int, int* engine, uint32_t*) {
  if (engine != nullptr) *engine = 0;
  return 0;
}
