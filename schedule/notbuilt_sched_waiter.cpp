// Stand-in for the scheduler's end of a scheduled operation until the
// central scheduler is built: the scheduler is not started, so nobody waits
// and there is nothing to do.
#include <cstdint>

#include "kernel/notbuilt.h"
#include "schedule/cs.h"

ZOZ_NOT_BUILT int csChkSchedWaiter(int32_t nodeId, const char* domainName, const char* scheduleName,
                                   const PackedDate* start, int status) {
  (void)nodeId;
  (void)domainName;
  (void)scheduleName;
  (void)start;
  (void)status;
  return 0;
}
