// Stand-ins for the volume manager's disk server threads until they are
// built: no disk server can open a volume, so a volume copy is not available
// (31) and there is nothing to stop.
#include "database/lvm.h"
#include "kernel/notbuilt.h"
#include "kernel/pk.h"

ZOZ_NOT_BUILT int LvmStartDiskServer(LvmDiskDesc*) {
  pkShowMsg(9999, 'D', 0, "The volume manager's disk server is not available in this build.\n");
  return LVM_VOLUME_NOT_AVAILABLE;
}

ZOZ_NOT_BUILT int LvmKillDiskServer(LvmDiskDesc*) { return LVM_OK; }
