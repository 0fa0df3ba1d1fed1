// Stand-ins for the parts of the device layer that this build does not hold
// yet: the idle-dismount thread and the volume's end on a released mount
// point (idle mounts and dismounts), and the remote drives of data
// movers. They answer as a layer that has no idle volume and no data mover.
#include "device/pvr_int.h"
#include "kernel/notbuilt.h"

// No idle volume is kept, so the thread has nothing to watch and ends.
ZOZ_NOT_BUILT int PvrIdleThread(void*) { return 0; }

namespace pvr {
// The volume is given up at once: its agent ends (no request runs on it,
// the caller holds the locks that every request needs first) and the mount
// point is Reserved again.
ZOZ_NOT_BUILT void RecycleVolume(pvrMountDesc* mp, int reuse) {
  if (mp == nullptr) return;
  if (mp->agent != nullptr) {
    PvrDestroyAgent(mp->agent);
    mp->agent = nullptr;
  }
  mp->volume = nullptr;
  mp->reuse = reuse;
  PvrChangeMpStatus(mp, MP_RESERVED);
}
}  // namespace pvr

// No drive is reached through a data-mover session.
ZOZ_NOT_BUILT int PvrRemoteOpenDrive(MmsDriveDesc*, int, int*) { return 21; }
ZOZ_NOT_BUILT int PvrRemoteCloseDrive(MmsDriveDesc*) { return 21; }
ZOZ_NOT_BUILT void* pvrRemoteInitDesc(void*, const char*, int) { return nullptr; }
ZOZ_NOT_BUILT void* pvrRemoteFreeDesc(void*) { return nullptr; }
// No volume is kept mounted idle for shared use.
ZOZ_NOT_BUILT int pvrIsSharedVolInUse(int32_t, const char*) { return 0; }
