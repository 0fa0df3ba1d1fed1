// The platform device seam: every device call of the program goes through
// it, and a test can register a simulated device by name.
#pragma once

#include <sys/types.h>

#include <cstddef>

// The one place where the program's device calls go out. Production fills
// it with the system calls; a test registers a handler for a device name,
// and every call on a descriptor opened under that name goes to the handler.
// The calls answer as the system calls do: -1 with errno set on failure.
int psDevOpen(const char* name, int flags);
int psDevClose(int fd);
ssize_t psDevRead(int fd, void* buffer, size_t count);
ssize_t psDevWrite(int fd, const void* buffer, size_t count);
int psDevIoctl(int fd, unsigned long request, void* argument);
off_t psDevLseek(int fd, off_t offset, int whence);

// A simulated device. Each entry answers as its system call would (-1 with
// errno set); `fd` is the real descriptor number the seam reserved for the
// open (never 0 to 2, never one that another open holds).
struct PsDevHandler {
  void* context;
  int (*open)(void* context, const char* name, int flags, int fd);  // 0, or -1 with errno
  int (*close)(void* context, int fd);
  ssize_t (*read)(void* context, int fd, void* buffer, size_t count);
  ssize_t (*write)(void* context, int fd, const void* buffer, size_t count);
  int (*ioctl)(void* context, int fd, unsigned long request, void* argument);
  off_t (*lseek)(void* context, int fd, off_t offset, int whence);
};
// Registers (null: removes) the handler for a device name: 0, or -1 for a
// null or empty name.
int psDevSetHandlerForTest(const char* name, const PsDevHandler* handler);
