// Stand-in for the activity log's writer until it is built.
#include "command/adm.h"
#include "kernel/notbuilt.h"

ZOZ_NOT_BUILT int AdmActivityLogInit() { return -1; }
