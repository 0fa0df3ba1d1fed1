// The platform device seam: the one place where the device layer and media
// management call the system for a device file (open, close, read, write,
// ioctl, lseek). Production fills the table with the system calls; a test
// installs its own functions to play a device the machine lacks or a
// failure. See device/README.md ("Platform device access").
#pragma once

#include <sys/types.h>

#include <cstddef>

struct PvrDeviceCalls {
  int (*open)(const char* path, int flags);
  int (*close)(int fd);
  ssize_t (*read)(int fd, void* buffer, size_t count);
  ssize_t (*write)(int fd, const void* data, size_t count);
  int (*ioctl)(int fd, unsigned long request, void* record);
  off_t (*lseek)(int fd, off_t offset, int whence);
};

// The table in force.
const PvrDeviceCalls& pvrDeviceCalls();
// Installs `calls` (copied; null, or a null slot, puts back the system
// call); returns the table in force before.
PvrDeviceCalls pvrSetDeviceCallsForTest(const PvrDeviceCalls* calls);
