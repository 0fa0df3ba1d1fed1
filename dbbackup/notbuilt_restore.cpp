// Stand-ins for the restore to the latest state until the roll-forward is
// built: the list of the current series answers the log mode and the
// series checks, and the roll-forward itself says that it is not available.
#include "dbbackup/ic.h"
#include "database/lvm.h"
#include "kernel/notbuilt.h"
#include "kernel/out.h"
#include "kernel/pk.h"

ZOZ_NOT_BUILT int icGetRollFwdVolList(const char*, uint32_t* firstPage, uint32_t* lastPage, int32_t* series,
                                      icRestVolList** list) {
  *firstPage = *lastPage = 0;
  *series = 0;
  *list = nullptr;
  unsigned char r[80];
  if (lvmReadRestartRecord(7, r, sizeof(r)) != 0) {
    OUT_DIAG("Unable to read IC restart record.~");
    return 6;
  }
  uint32_t mode = static_cast<uint32_t>(r[4]) | static_cast<uint32_t>(r[5]) << 8 |
                  static_cast<uint32_t>(r[6]) << 16 | static_cast<uint32_t>(r[7]) << 24;
  if (mode != 2) {
    outMsgf(4611);
    return 15;
  }
  bool none = true;
  for (int i = 32; i < 40; ++i) none = none && r[i] == 0;
  if (none) {
    outMsgf(4612);
    return 17;
  }
  pkShowMsg(9999, 'D', 0, "%s is not available in this build.\n", "The restore with roll-forward");
  return 6;
}

ZOZ_NOT_BUILT int icRestoreRollForward(int, const char*, uint32_t, uint32_t, int32_t, const icRestVolList*,
                                       const IcEngineSettings*) {
  pkShowMsg(9999, 'D', 0, "%s is not available in this build.\n", "The restore with roll-forward");
  return 6;
}
