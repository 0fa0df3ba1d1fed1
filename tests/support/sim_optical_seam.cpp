// A simulated optical drive with a sector image (see sim_optical_seam.h).
#include "tests/support/sim_optical_seam.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "device/ps_dev.h"
#include "device/pvr.h"
#include "san/dd.h"

namespace zoztest {

// The handlers below receive this record as their context and the public methods reach it through
// state_; those that use it lock mutex first, so a test can script faults while another thread
// does I/O. Lseek and Open set offset; Read and Write start there and move it on. The bytes live
// in file, while written, one flag per sector, decides what a write-once disk still allows. A
// failure leaves its code in lastCompcode for a later ORVA_DDIOC_RETURN_ERR.
struct SimOpticalDrive::State {
  SimOpticalDisk disk;
  int file = -1;
  mutable std::mutex mutex;
  uint64_t offset = 0;
  std::vector<bool> written;
  std::map<int, std::pair<int, int>> faults;  // op -> (count, compcode)
  std::map<int, int> requests;
  int32_t lastCompcode = 0;
  int32_t blankFlag = 0;
  int32_t blankAddress = 0;
  bool ejected = false;
};

namespace {

using State = SimOpticalDrive::State;

State* StateOf(void* context) { return static_cast<State*>(context); }

int Fail(State* s, int error, int compcode) {
  s->lastCompcode = compcode;
  errno = error;
  return -1;
}

// A scripted fault of the request kind: true with the failure set.
bool Fault(State* s, int op) {
  // Counted ahead of the fault check, so Requests includes the requests that were made to fail.
  ++s->requests[op];
  s->blankFlag = 0;
  auto it = s->faults.find(op);
  // A used-up entry stays in the map with count 0 and no longer fires: after FailNext(kRead, 2, c)
  // two reads fail and the third goes through.
  if (it == s->faults.end() || it->second.first <= 0) return false;
  --it->second.first;
  Fail(s, EIO, it->second.second);
  return true;
}

uint64_t Size(const State* s) { return static_cast<uint64_t>(s->disk.sectorSize) * s->disk.sectors; }

off_t Lseek(void* context, int, off_t offset, int whence) {
  State* s = StateOf(context);
  std::lock_guard<std::mutex> g(s->mutex);
  if (Fault(s, SimOpticalDrive::kSeek)) return -1;
  // The end of the disk is a valid target: with 4096 sectors of 1024 bytes, 4194304 is accepted.
  if (whence != SEEK_SET || offset < 0 || static_cast<uint64_t>(offset) > Size(s) ||
      offset % s->disk.sectorSize != 0)
    return Fail(s, EINVAL, 300);
  s->offset = static_cast<uint64_t>(offset);
  return offset;
}

ssize_t Read(void* context, int, void* buffer, size_t count) {
  State* s = StateOf(context);
  std::lock_guard<std::mutex> g(s->mutex);
  if (Fault(s, SimOpticalDrive::kRead)) return -1;
  const uint32_t ss = s->disk.sectorSize;
  if (s->ejected) return Fail(s, EIO, 412);
  if (count % ss != 0 || s->offset + count > Size(s)) return Fail(s, EINVAL, 300);
  const uint64_t first = s->offset / ss;
  // The whole range is checked before a byte is read, so a read that reaches a blank sector moves
  // nothing and leaves offset alone. A read of sectors 5 to 8 with only 5 and 6 written reports 7.
  for (uint64_t i = first; s->disk.worm && i < first + count / ss; ++i)
    if (!s->written[i]) {
      s->blankFlag = 1;
      s->blankAddress = static_cast<int32_t>(i);
      return Fail(s, EIO, 401);
    }
  const ssize_t n = pread(s->file, buffer, count, static_cast<off_t>(s->offset));
  if (n != static_cast<ssize_t>(count)) return Fail(s, EIO, 403);
  s->offset += count;
  return n;
}

ssize_t Write(void* context, int, const void* data, size_t count) {
  State* s = StateOf(context);
  std::lock_guard<std::mutex> g(s->mutex);
  if (Fault(s, SimOpticalDrive::kWrite)) return -1;
  const uint32_t ss = s->disk.sectorSize;
  if (s->ejected) return Fail(s, EIO, 412);
  if (s->disk.writeProtected) return Fail(s, EACCES, 407);
  if (count % ss != 0) return Fail(s, EINVAL, 300);
  if (s->offset + count > Size(s)) return Fail(s, ENOSPC, 411);
  const uint64_t first = s->offset / ss;
  // One sector already written refuses the whole write, before the image is touched.
  for (uint64_t i = first; s->disk.worm && i < first + count / ss; ++i)
    if (s->written[i]) return Fail(s, EIO, 306);
  const ssize_t n = pwrite(s->file, data, count, static_cast<off_t>(s->offset));
  if (n != static_cast<ssize_t>(count)) return Fail(s, EIO, 403);
  // The flags are kept for a rewritable disk too; there only the append position looks at them.
  for (uint64_t i = first; i < first + count / ss; ++i) s->written[i] = true;
  s->offset += count;
  return n;
}

int Ioctl(void* context, int, unsigned long request, void* argument) {
  State* s = StateOf(context);
  std::lock_guard<std::mutex> g(s->mutex);
  if (argument == nullptr) return Fail(s, EFAULT, 300);
  // Answered before Fault is called: fetching the error is not counted, uses up no scripted fault
  // and leaves the blank-sector flag of the failed request in place.
  if (request == ORVA_DDIOC_RETURN_ERR) {
    auto* raw = static_cast<uint8_t*>(argument);
    std::memset(raw, 0, DdRecordSize(ORVA_DDIOC_RETURN_ERR));
    std::memcpy(raw + 4, &s->lastCompcode, 4);
    std::memcpy(raw + 8, &s->blankFlag, 4);
    std::memcpy(raw + 12, &s->blankAddress, 4);
    return 0;
  }
  const bool ready = request == ORVA_OPIOC_TEST_UNIT_READY;
  if (Fault(s, ready ? SimOpticalDrive::kReady : SimOpticalDrive::kIoctl)) return -1;
  switch (request) {
    case IOCINFO: {
      DdIocInfoRecord r{};
      r.devtype = static_cast<uint8_t>(s->disk.letter);
      r.word4 = s->disk.sectorSize;
      r.word8 = static_cast<int32_t>(s->disk.sectors);
      r.word12 = 65536;
      std::memcpy(argument, &r, sizeof r);
      return 0;
    }
    case ORVA_DDIOC_GET_MEDIUM_INFO: {
      uint8_t raw[sizeof(DdMediumInfoRecord)] = {};
      raw[20] = s->disk.writeProtected ? 1 : 0;
      raw[21] = s->disk.worm ? 1 : 0;
      std::memcpy(argument, raw, sizeof raw);
      return 0;
    }
    case ORVA_DDIOC_GET_DEVICE_INFO: {
      DdDeviceInfoRecord r{};
      r.group = s->disk.group;
      std::memcpy(argument, &r, sizeof r);
      return 0;
    }
    case ORVA_OPIOC_TEST_UNIT_READY: return s->ejected ? Fail(s, EIO, 412) : 0;
    case ORVA_OPIOC_PREPARE_DRIVE: return 0;
    case ORVA_OPIOC_EJECT: s->ejected = true; return 0;
    case ORVA_OPIOC_SEEK_APPEND_POS: {
      auto* raw = static_cast<uint8_t*>(argument);
      int32_t append = 0;
      std::memcpy(&append, raw + 4, 4);
      // Starts from the caller's position and steps past each written sector at or beyond it. With
      // sectors 0 to 9 written, a position of 0 becomes 10, and 20 stays 20.
      for (uint32_t i = 0; i < s->disk.sectors; ++i)
        if (s->written[i] && static_cast<int32_t>(i) >= append) append = static_cast<int32_t>(i) + 1;
      std::memcpy(raw + 8, &append, 4);
      return 0;
    }
    default: return Fail(s, ENOTTY, 300);
  }
}

int Open(void* context, const char*, int, int) {
  State* s = StateOf(context);
  std::lock_guard<std::mutex> g(s->mutex);
  // An open resets the position only; written flags, faults, counters and the ejected state carry
  // over from one open to the next.
  s->offset = 0;
  return 0;
}

int Close(void*, int) { return 0; }

}  // namespace

SimOpticalDrive::SimOpticalDrive(const std::string& image, const std::string& device, const SimOpticalDisk& disk)
    : device_(device), state_(new State) {
  state_->disk = disk;
  state_->written.assign(disk.sectors, false);
  state_->file = ::open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // Grows the empty file to the full side, so that an unwritten sector of a rewritable disk reads
  // as zero bytes; a short count would fail the read.
  if (state_->file >= 0 && ftruncate(state_->file, static_cast<off_t>(Size(state_))) != 0) {
    ::close(state_->file);
    state_->file = -1;
  }
  PsDevHandler h{};
  h.context = state_;
  h.open = Open;
  h.close = Close;
  h.read = Read;
  h.write = Write;
  h.ioctl = Ioctl;
  h.lseek = Lseek;
  psDevSetHandlerForTest(device_.c_str(), &h);
}

SimOpticalDrive::~SimOpticalDrive() {
  // Off the seam first, so that no new request finds the handler once state_ is freed.
  psDevSetHandlerForTest(device_.c_str(), nullptr);
  if (state_->file >= 0) ::close(state_->file);
  delete state_;
}

void SimOpticalDrive::FailNext(Op op, int count, int compcode) {
  std::lock_guard<std::mutex> g(state_->mutex);
  state_->faults[op] = {count, compcode};
}

std::string SimOpticalDrive::ReadRaw(uint64_t offset, size_t length) const {
  std::lock_guard<std::mutex> g(state_->mutex);
  std::string out(length, '\0');
  const ssize_t n = pread(state_->file, out.data(), length, static_cast<off_t>(offset));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

void SimOpticalDrive::WriteRaw(uint64_t offset, const std::string& bytes) {
  std::lock_guard<std::mutex> g(state_->mutex);
  if (pwrite(state_->file, bytes.data(), bytes.size(), static_cast<off_t>(offset)) !=
      static_cast<ssize_t>(bytes.size()))
    return;
  const uint32_t ss = state_->disk.sectorSize;
  // The end is rounded up, so a sector touched in part counts as written: 4096 bytes at offset 512
  // mark sectors 0 to 4 of 1024 bytes.
  for (uint64_t i = offset / ss; i < (offset + bytes.size() + ss - 1) / ss && i < state_->disk.sectors; ++i)
    state_->written[i] = true;
}

void SimOpticalDrive::PutHeader(const std::string& name, int side, uint32_t start, const std::string& signature) {
  std::string h(4096, '\0');
  // Text longer than its field is cut, and a shorter one is followed by zero bytes. The start
  // position goes in high byte first.
  h.replace(0, signature.size() < 8 ? signature.size() : 8, signature.substr(0, 8));
  h.replace(8, 3, "1.0");
  h.replace(16, name.size() < 32 ? name.size() : 32, name.substr(0, 32));
  h[80] = static_cast<char>(side);
  h[81] = static_cast<char>(start >> 24);
  h[82] = static_cast<char>(start >> 16);
  h[83] = static_cast<char>(start >> 8);
  h[84] = static_cast<char>(start);
  WriteRaw(0, h);
}

int SimOpticalDrive::Requests(Op op) const {
  std::lock_guard<std::mutex> g(state_->mutex);
  auto it = state_->requests.find(op);
  return it == state_->requests.end() ? 0 : it->second;
}

bool SimOpticalDrive::Ejected() const {
  std::lock_guard<std::mutex> g(state_->mutex);
  return state_->ejected;
}

}  // namespace zoztest
