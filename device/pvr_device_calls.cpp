// The platform device seam's table: the system calls, or a test's functions.
// See device/pvr_device_calls.h and device/README.md ("Platform device
// access").
#include "device/pvr_device_calls.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

int SysOpen(const char* path, int flags) { return ::open(path, flags | O_LARGEFILE); }
int SysClose(int fd) { return ::close(fd); }
ssize_t SysRead(int fd, void* buffer, size_t count) { return ::read(fd, buffer, count); }
ssize_t SysWrite(int fd, const void* data, size_t count) { return ::write(fd, data, count); }
int SysIoctl(int fd, unsigned long request, void* record) { return ::ioctl(fd, request, record); }
off_t SysLseek(int fd, off_t offset, int whence) { return ::lseek(fd, offset, whence); }

constexpr PvrDeviceCalls kSystem = {SysOpen, SysClose, SysRead, SysWrite, SysIoctl, SysLseek};

PvrDeviceCalls gCalls = kSystem;

}  // namespace

const PvrDeviceCalls& pvrDeviceCalls() { return gCalls; }

PvrDeviceCalls pvrSetDeviceCallsForTest(const PvrDeviceCalls* calls) {
  PvrDeviceCalls before = gCalls;
  gCalls = kSystem;
  if (calls != nullptr) {
    if (calls->open != nullptr) gCalls.open = calls->open;
    if (calls->close != nullptr) gCalls.close = calls->close;
    if (calls->read != nullptr) gCalls.read = calls->read;
    if (calls->write != nullptr) gCalls.write = calls->write;
    if (calls->ioctl != nullptr) gCalls.ioctl = calls->ioctl;
    if (calls->lseek != nullptr) gCalls.lseek = calls->lseek;
  }
  return before;
}
