// The control point of a 661X library: opened by name, closed, and given one
// library request at a time, through the local tape-library manager daemon's
// client. The 661X library type serialises the use of one control point.
#include <cerrno>

#include "device/ps_ext.h"
#include "kernel/tr.h"
#include "san/hmzatl.h"

int FlagOpenVtrk(FlagLibExtension* extension) {
  if (extension == nullptr) return FLAG_RC_CONTROL_POINT;
  TRACE(TR_MMSFLAG, "Opening VTRK %s.\n", extension->vtrkName);
  int fd = open_hmzatl(extension->vtrkName);
  if (fd < 0) {
    TRACE(TR_MMSFLAG, "Open failed for VTRK %s; errno=%d.\n", extension->vtrkName, errno);
    extension->vtrkFd = -1;
    return FLAG_RC_CONTROL_POINT;
  }
  extension->vtrkFd = fd;
  TRACE(TR_MMSFLAG, "Opened VTRK %s; fd=%d.\n", extension->vtrkName, fd);
  return 0;
}

void FlagCloseVtrk(FlagLibExtension* extension) {
  if (extension == nullptr) return;
  TRACE(TR_MMSFLAG, "Closing VTRK %s.\n", extension->vtrkName);
  if (close_hmzatl(extension->vtrkFd) != 0)
    TRACE(TR_MMSFLAG, "Close failed for VTRK %s; errno=%d.\n", extension->vtrkName, errno);
  extension->vtrkFd = -1;
}

int FlagIoctl(FlagLibExtension* extension, uint32_t function, void* argument) {
  if (extension == nullptr) return FLAG_RC_CONTROL_POINT;
  TRACE(TR_MMSFLAG, "Trying ioctl on VTRK %s; func=%.8X.\n", extension->vtrkName, function);
  return ioctl_hmzatl(extension->vtrkFd, function, argument) == 0 ? 0 : FLAG_RC_CONTROL_POINT;
}
