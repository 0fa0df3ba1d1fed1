// Context reporting is not built yet: it is off.
#include "command/adm.h"
#include "kernel/notbuilt.h"

ZOZ_NOT_BUILT int admIsContextReportingOn() { return 0; }
