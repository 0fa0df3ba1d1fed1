// Stand-in for what the administrator commands ask of the central scheduler
// until its administrative-schedule check is built: no administrator is
// reported as owning an active administrative schedule.
#include "kernel/notbuilt.h"
#include "schedule/cs.h"

ZOZ_NOT_BUILT int csCheckForSchedules(tmTxnDesc*, const char*, int* owns) {
  if (owns != nullptr) *owns = 0;
  return 0;
}
