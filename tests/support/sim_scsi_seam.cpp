// The simulated SCSI devices on the platform device seam (see
// sim_scsi_seam.h).
#include "tests/support/sim_scsi_seam.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "device/ps_dev.h"
#include "device/pvr.h"

namespace zoztest {

// The context behind one registered name. The device seam holds its address, so names_ keeps each
// one in a unique_ptr, which does not move when the vector grows. Open uses device and initiator
// to build a dev_info and files it in open_ under the descriptor; the other calls need only seam,
// through which Record finds that dev_info again. mutex_ guards the maps and not the commands, for
// which Read and Write take the record's own lock.
struct SimScsiSeam::Name {
  SimScsiSeam* seam;
  std::string name;
  std::string device;
  std::string initiator;
};

namespace {

constexpr int32_t kVolumeOverflow = 400;

int ErrnoOf(int rc) {
  switch (rc) {
    case DD_EINVAL: return EINVAL;
    case 4:
    case DD_EBUSY: return EBUSY;
    case DD_ENOTOPEN: return ENXIO;
    case DD_ENOMEM: return ENOMEM;
    case DD_ERESERVED: return EACCES;
    default: return EIO;
  }
}

// Clears the outcome of the last request, as each request does.
void ClearStatus(dev_info* device) {
  // Read and Write judge a command by these fields, so nothing of the command before may be left
  // in them when it starts.
  device->lastIoStatus.status = 0;
  device->lastIoStatus.compcode = 0;
  device->lastIoStatus.info_valid = 0;
  device->lastIoStatus.info_bytes = 0;
  std::memset(device->lastIoStatus.sense, 0, sizeof(device->lastIoStatus.sense));
}

}  // namespace

SimScsiSeam::SimScsiSeam(SimScsiTarget* target) : target_(target) {}

SimScsiSeam::SimScsiSeam(const std::string& directory)
    : owned_(std::make_unique<SimScsiTarget>(directory)), target_(owned_.get()) {}

SimScsiSeam::~SimScsiSeam() {
  // The handlers point into names_, so they come off the seam before the members are destroyed.
  for (const auto& n : names_) psDevSetHandlerForTest(n->name.c_str(), nullptr);
}

bool SimScsiSeam::Register(const std::string& name, const std::string& device, const std::string& initiator) {
  if (name.empty()) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  names_.push_back(std::make_unique<Name>(Name{this, name, device, initiator}));
  PsDevHandler handler{};
  handler.context = names_.back().get();
  handler.open = &SimScsiSeam::Open;
  handler.close = &SimScsiSeam::Close;
  handler.read = &SimScsiSeam::Read;
  handler.write = &SimScsiSeam::Write;
  handler.ioctl = &SimScsiSeam::Ioctl;
  return psDevSetHandlerForTest(name.c_str(), &handler) == 0;
}

// With "t0=d1:I1,c0=chg" the name t0 opens drive d1 as initiator I1, and c0 opens chg as I0. A
// pair without an equals sign is skipped, and so is one with an empty name, which Register
// refuses.
std::unique_ptr<SimScsiSeam> SimScsiSeam::FromEnvironment() {
  const char* directory = std::getenv(kSimScsiDirEnv);
  if (directory == nullptr || directory[0] == '\0') return nullptr;
  auto seam = std::make_unique<SimScsiSeam>(std::string(directory));
  const char* list = std::getenv(kSimScsiDevicesEnv);
  std::string names = list ? list : "";
  size_t at = 0;
  while (at < names.size()) {
    size_t comma = names.find(',', at);
    std::string pair = names.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    at = comma == std::string::npos ? names.size() : comma + 1;
    size_t equals = pair.find('=');
    if (equals == std::string::npos) continue;
    std::string device = pair.substr(equals + 1), initiator = "I0";
    size_t colon = device.find(':');
    if (colon != std::string::npos) {
      initiator = device.substr(colon + 1);
      device.resize(colon);
    }
    seam->Register(pair.substr(0, equals), device, initiator);
  }
  return seam;
}

// The pointer is used after the mutex is released and dies with the Close of its descriptor, so a
// descriptor must not be closed while a command runs on it.
dev_info* SimScsiSeam::Record(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = open_.find(fd);
  return it == open_.end() ? nullptr : it->second.get();
}

int SimScsiSeam::Open(void* context, const char*, int flags, int fd) {
  auto* n = static_cast<Name*>(context);
  SimScsiSeam* seam = n->seam;
  auto device = std::make_unique<dev_info>();
  int rc;
  {
    // SimOpenDevice adds an initiator to the target's list, which has no lock of its own.
    std::lock_guard<std::mutex> lock(seam->mutex_);
    rc = SimOpenDevice(device.get(), seam->target_, n->device, n->initiator);
  }
  if (rc != 0) {
    errno = EIO;
    return -1;
  }
  dd_initialize_device_info(device.get());
  if (device->model < 0 || device->tableIndex < 0) {
    errno = ENXIO;
    return -1;
  }
  device->eotMode = 1;
  device->flags3 |= (flags & O_ACCMODE) == O_RDONLY ? DD_FLAG3_READ_ONLY : DD_FLAG3_WRITE;
  // The low five bits of INQUIRY byte 0 are the device type, and 8 is a medium changer.
  if ((device->inquiry[0] & 0x1F) == 8 && ds_lb_open(device.get()) != 0) {
    errno = EIO;
    return -1;
  }
  std::lock_guard<std::mutex> lock(seam->mutex_);
  // Filed only after each step has succeeded; a failed open frees the record and leaves no entry.
  seam->open_[fd] = std::move(device);
  return 0;
}

int SimScsiSeam::Close(void* context, int fd) {
  SimScsiSeam* seam = static_cast<Name*>(context)->seam;
  std::lock_guard<std::mutex> lock(seam->mutex_);
  seam->open_.erase(fd);
  // Descriptor numbers are used again, and a 2 left here would keep the next open from getting its
  // one ENOSPC.
  seam->warnings_.erase(fd);
  return 0;
}

ssize_t SimScsiSeam::Read(void* context, int fd, void* buffer, size_t count) {
  dev_info* device = static_cast<Name*>(context)->seam->Record(fd);
  if (device == nullptr) {
    errno = EBADF;
    return -1;
  }
  if (rio_ps_lock_ndelay(device) != 0) {
    errno = EBUSY;
    return -1;
  }
  ClearStatus(device);
  // The last field is the block count in fixed-block mode, 64 for 32768 bytes in blocks of 512,
  // and 0 when the block size is variable.
  DdRwArg rw{static_cast<int32_t>(count), static_cast<uint8_t*>(buffer), 0,
             device->blockSize > 0 ? static_cast<int32_t>(count / static_cast<size_t>(device->blockSize)) : 0};
  device->arg = &rw;
  int rc = dd_scsi_cmd(device, DD_READ, 2);
  device->arg = nullptr;
  const last_io_status& s = device->lastIoStatus;
  ssize_t moved;
  // A record longer than the request has a negative residue, which is larger than count when
  // compared unsigned, so it is not subtracted and the full count is reported.
  const bool residue = s.info_valid && s.info_bytes <= count;
  // Tested ahead of rc, so that a filemark gives a count whatever the command returned.
  if (s.compcode == DD_CC_FILEMARK) {
    moved = residue ? static_cast<ssize_t>(count - s.info_bytes) : 0;
  } else if (rc != 0) {
    moved = -1;
  } else if (s.compcode == DD_CC_WRONG_LENGTH && residue) {
    moved = static_cast<ssize_t>(count - s.info_bytes);
  } else {
    moved = static_cast<ssize_t>(count);
  }
  rio_ps_unlock(device);
  // Set after the unlock, which might change errno itself.
  if (moved < 0) errno = EIO;
  return moved;
}

ssize_t SimScsiSeam::Write(void* context, int fd, const void* buffer, size_t count) {
  dev_info* device = static_cast<Name*>(context)->seam->Record(fd);
  if (device == nullptr) {
    errno = EBADF;
    return -1;
  }
  if (rio_ps_lock_ndelay(device) != 0) {
    errno = EBUSY;
    return -1;
  }
  // The write after the one that met the early warning is refused once,
  // with nothing written, as the platform's tape driver does.
  SimScsiSeam* seam = static_cast<Name*>(context)->seam;
  {
    std::lock_guard<std::mutex> lock(seam->mutex_);
    // A descriptor not seen before starts at 0. The early warning makes it 1, the refusal here
    // makes it 2, and from 2 it does not go back, so one open meets one refusal.
    int& warning = seam->warnings_[fd];
    if (warning == 1) {
      warning = 2;
      rio_ps_unlock(device);
      errno = ENOSPC;
      return -1;
    }
  }
  ClearStatus(device);
  DdRwArg rw{static_cast<int32_t>(count), static_cast<uint8_t*>(const_cast<void*>(buffer)), 0,
             device->blockSize > 0 ? static_cast<int32_t>(count / static_cast<size_t>(device->blockSize)) : 0};
  device->arg = &rw;
  int rc = dd_scsi_cmd(device, DD_WRITE, 2);
  device->arg = nullptr;
  if (rc == 0) device->lastWriteMark = 1;
  // Copied while the lock is held, as another request may overwrite the status after it.
  const int32_t compcode = device->lastIoStatus.compcode;
  rio_ps_unlock(device);
  // The data is on the tape in this case, so this write reports its full count and the next one is
  // refused.
  if (rc == 0 && compcode == DD_CC_END_OF_MEDIUM) {
    std::lock_guard<std::mutex> lock(seam->mutex_);
    int& warning = seam->warnings_[fd];
    if (warning == 0) warning = 1;
  }
  if (rc == 0) return static_cast<ssize_t>(count);
  // The end of the medium: completion code 411, or 400 for the volume
  // overflow a drive reports when nothing more fits.
  errno = compcode == DD_CC_END_OF_MEDIUM || compcode == kVolumeOverflow ? ENOSPC : EIO;
  return -1;
}

int SimScsiSeam::Ioctl(void* context, int fd, unsigned long request, void* argument) {
  dev_info* device = static_cast<Name*>(context)->seam->Record(fd);
  if (device == nullptr) {
    errno = EBADF;
    return -1;
  }
  int rc = dd_ioctl(static_cast<uint32_t>(request), argument, 0, device, 0);
  if (rc == 0) return 0;
  errno = ErrnoOf(rc);
  return -1;
}

}  // namespace zoztest
