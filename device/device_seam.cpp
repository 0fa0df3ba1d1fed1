// The platform device seam: open, close, read, write, ioctl and lseek of
// device files. Production calls go to the system; a test's handler takes
// the calls of the names it registered. A simulated device holds a real
// descriptor (an open of /dev/null moved to 3 or above) for as long as it is
// open, so its number can never be another open's. See device/README.md
// ("Platform device seam").
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string>

#include "device/ps_dev.h"
#include "device/pvr.h"

namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, PsDevHandler> handlers;  // by device name
  std::map<int, PsDevHandler> open;              // by reserved descriptor
};

Registry& Reg() {
  static Registry* r = new Registry;  // lives to the end of the process
  return *r;
}

bool Simulated(int fd, PsDevHandler* out) {
  Registry& r = Reg();
  std::lock_guard<std::mutex> g(r.mutex);
  auto it = r.open.find(fd);
  if (it == r.open.end()) return false;
  *out = it->second;
  return true;
}

// A real descriptor of 3 or above for a simulated device, or -1.
int Reserve() {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  if (fd > 2) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

}  // namespace

int psDevSetHandlerForTest(const char* name, const PsDevHandler* handler) {
  if (name == nullptr || name[0] == '\0') return -1;
  Registry& r = Reg();
  std::lock_guard<std::mutex> g(r.mutex);
  if (handler == nullptr) r.handlers.erase(name);
  else r.handlers[name] = *handler;
  return 0;
}

int psDevOpen(const char* name, int flags) {
  if (name == nullptr) {
    errno = EFAULT;
    return -1;
  }
  PsDevHandler h{};
  bool simulated = false;
  {
    Registry& r = Reg();
    std::lock_guard<std::mutex> g(r.mutex);
    auto it = r.handlers.find(name);
    if (it != r.handlers.end()) {
      h = it->second;
      simulated = true;
    }
  }
  if (!simulated) return ::open(name, flags | O_CLOEXEC);
  int fd = Reserve();
  if (fd < 0) return -1;
  if (h.open != nullptr && h.open(h.context, name, flags, fd) != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  Registry& r = Reg();
  std::lock_guard<std::mutex> g(r.mutex);
  r.open[fd] = h;
  return fd;
}

int psDevClose(int fd) {
  PsDevHandler h{};
  if (!Simulated(fd, &h)) return ::close(fd);
  int rc = h.close != nullptr ? h.close(h.context, fd) : 0;
  int saved = errno;
  {
    Registry& r = Reg();
    std::lock_guard<std::mutex> g(r.mutex);
    r.open.erase(fd);
  }
  ::close(fd);
  errno = saved;
  return rc;
}

ssize_t psDevRead(int fd, void* buffer, size_t count) {
  PsDevHandler h{};
  if (!Simulated(fd, &h)) return ::read(fd, buffer, count);
  if (h.read == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return h.read(h.context, fd, buffer, count);
}

ssize_t psDevWrite(int fd, const void* buffer, size_t count) {
  PsDevHandler h{};
  if (!Simulated(fd, &h)) return ::write(fd, buffer, count);
  if (h.write == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return h.write(h.context, fd, buffer, count);
}

int psDevIoctl(int fd, unsigned long request, void* argument) {
  PsDevHandler h{};
  if (!Simulated(fd, &h)) return ::ioctl(fd, request, argument);
  if (h.ioctl == nullptr) {
    errno = ENOTTY;
    return -1;
  }
  return h.ioctl(h.context, fd, request, argument);
}

off_t psDevLseek(int fd, off_t offset, int whence) {
  PsDevHandler h{};
  if (!Simulated(fd, &h)) return ::lseek(fd, offset, whence);
  if (h.lseek == nullptr) {
    errno = ESPIPE;
    return -1;
  }
  return h.lseek(h.context, fd, offset, whence);
}
