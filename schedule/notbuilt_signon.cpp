// Stand-in for the central scheduler's record of abnormal ends until the
// scheduler is built: the storage agent never starts the scheduler, so there
// is nothing to record.
#include "kernel/notbuilt.h"
#include "schedule/cs.h"

ZOZ_NOT_BUILT int csReportAbnormal(const CsAbnormalRecord* /*record*/, int /*commFailure*/) { return 0; }
