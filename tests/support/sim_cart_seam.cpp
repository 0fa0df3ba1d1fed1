// The cartridge driver's requests over a simulated SCSI target (see
// sim_cart_seam.h).
#include "tests/support/sim_cart_seam.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "device/ps_dev.h"
#include "device/pvr.h"
#include "device/pvr_cart.h"
#include "tests/support/sim_driver_seam.h"

namespace zoztest {

// What one simulated drive keeps, reached by the request handler through its context pointer. The
// mutex guards it: Ioctl and the public methods that use these fields take it, while Id and TapeOp
// rely on a caller that already holds it.
struct SimCartDrive::State : simdrv::DriveKeeper {
  SimScsiTarget* target;
  std::string drive;
  SimInitiator* initiator;
  mutable std::mutex mutex;
  uint32_t perSegment = 1000, segmentsPerWrap = 64, firstSegment = 1;
  uint32_t formatBits = 0x400000;
  uint32_t density = 0;
  char letter = 'm';
  int32_t number = 0x0C000101;
  uint32_t senseOverride = 0;
  std::map<unsigned long, int> requests;
  std::vector<std::vector<uint8_t>> displays;
  std::vector<std::vector<uint8_t>> modes;
  std::vector<int> ops;
  uint8_t mode[cart::kModeSize] = {};

  // A read that met a tape mark.
  bool AtMark(const simdrv::Result& r) const { return (r.key() & 0x80) != 0; }

  // With the default geometry, index 2500 gives n = 1 + 2 = 3, so wrap 0 and segment 3; index
  // 64500 gives n = 65, past the 64 of a wrap, so wrap 1 and segment 129 - 65 = 64. The wrap goes
  // to bit 31, the segment to bits 30 to 24 and the format to bits 23 and 22. A perSegment of 0
  // counts as 1, which avoids a division by zero.
  uint32_t Id(uint32_t index) const {
    const uint32_t n = firstSegment + index / (perSegment != 0 ? perSegment : 1);
    uint32_t wr = 0, seg = n;
    if (n > segmentsPerWrap) {
      wr = 1;
      seg = 2 * segmentsPerWrap + 1 > n ? 2 * segmentsPerWrap + 1 - n : 1;
    }
    return (wr << 31) | ((seg & 0x7F) << 24) | (formatBits & 0xC00000) | (index & cart::kBlockMask);
  }
};

namespace {

using State = SimCartDrive::State;

using simdrv::Fail;
using simdrv::Result;

State* StateOf(void* context) { return static_cast<State*>(context); }

// The record holds a 16-bit code at byte 0 and a 32-bit count at byte 4, both in this machine's
// order. The code is logged before it is looked at, so TapeOps also shows codes refused with
// EINVAL.
int TapeOp(State* s, const uint8_t* record) {
  uint16_t op = 0;
  uint32_t count = 0;
  std::memcpy(&op, record, 2);
  std::memcpy(&count, record + 4, 4);
  s->ops.push_back(op);
  using simdrv::Motion;
  switch (op) {
    case cart::OP_REWIND: return s->Move(s->initiator, Motion::kRewind, count);
    case cart::OP_UNLOAD: return s->Move(s->initiator, Motion::kUnload, count);
    case cart::OP_LOAD: return s->Move(s->initiator, Motion::kLoad, count);
    case cart::OP_WEOF: return s->Move(s->initiator, Motion::kWriteMarks, count);
    case cart::OP_FSF: return s->Move(s->initiator, Motion::kForwardMarks, count);
    case cart::OP_RSF: return s->Move(s->initiator, Motion::kBackwardMarks, count);
    default: return Fail(EINVAL);
  }
}

int Ioctl(void* context, int, unsigned long request, void* argument) {
  auto* s = StateOf(context);
  std::lock_guard<std::mutex> g(s->mutex);
  ++s->requests[request];
  // Handled ahead of the Clear below, so that the sense kept from the last failed command is still
  // there to be reported.
  if (request == cart::REQUEST_SENSE) {
    auto* rec = static_cast<uint8_t*>(argument);
    if (rec == nullptr) return Fail(EFAULT);
    if (s->Injected(request) != 0) return -1;
    uint8_t bytes[32] = {};
    // The loader bit is set in this copy, not in the kept sense, so it follows the state of the
    // drive at each request.
    std::memcpy(bytes, s->sense, sizeof bytes);
    uint32_t length = s->senseLength > 0 ? s->senseLength : 32;
    if (s->target->DriveValue(s->drive, "cartridge").empty() && !s->target->DriveValue(s->drive, "loader").empty())
      bytes[3] |= 0x04;
    // Changes the reported length alone; the same 32 bytes of sense are copied whatever it says.
    if (s->senseOverride != 0) length = s->senseOverride;
    std::memset(rec, 0, cart::kSenseRecordSize);
    std::memcpy(rec, bytes, sizeof bytes);
    std::memcpy(rec + cart::kSenseLength, &length, 4);
    return 0;
  }
  s->Clear();
  if (s->Injected(request) != 0) return -1;
  Result r;
  switch (request) {
    case cart::TAPE_OP:
      if (argument == nullptr) return Fail(EFAULT);
      return TapeOp(s, static_cast<const uint8_t*>(argument));
    case cart::QUERY_MODE: {
      uint32_t block = 0;
      r = simdrv::ModeBlockSize(s->initiator, &block);
      if (r.status != 0) return s->Failed(r);
      auto* rec = static_cast<uint8_t*>(argument);
      // Starts from the last accepted mode record, or zeros before the first, then puts the
      // target's current block size and the density of SetDensityCode over it. A density sent with
      // SET_MODE is therefore not read back.
      std::memcpy(rec, s->mode, cart::kModeSize);
      std::memcpy(rec + cart::kModeBlockSize, &block, 4);
      std::memcpy(rec + cart::kModeDensity, &s->density, 4);
      return 0;
    }
    case cart::SET_MODE: {
      auto* rec = static_cast<const uint8_t*>(argument);
      uint32_t block = 0;
      std::memcpy(&block, rec + cart::kModeBlockSize, 4);
      // The target must accept the block size first: after a refusal the stored mode and the Modes
      // log stay as they were.
      r = simdrv::SetBlockSize(s->initiator, block);
      if (r.status != 0) return s->Failed(r);
      std::memcpy(s->mode, rec, cart::kModeSize);
      s->modes.emplace_back(rec, rec + cart::kModeSize);
      return 0;
    }
    case cart::LOAD_DISPLAY: {
      std::vector<uint8_t> copy;
      r = simdrv::LoadDisplay(s->initiator, argument, cart::kDisplaySize, &copy);
      if (r.status != 0) return s->Failed(r);
      s->displays.push_back(copy);
      return 0;
    }
    case cart::READ_BLKID: {
      uint32_t block = 0;
      r = simdrv::ReadBlockPosition(s->initiator, &block);
      if (r.status != 0) return s->Failed(r);
      const uint32_t id = s->Id(block);
      std::memcpy(argument, &id, 4);
      return 0;
    }
    case cart::LOCATE: {
      uint32_t id = 0;
      std::memcpy(&id, argument, 4);
      // The id is not compared with what Id gives for that block, so its wrap and segment are not
      // checked here.
      const uint32_t block = cart::BlockOf(id);
      r = simdrv::Locate(s->initiator, block);
      if (r.status != 0) return s->Failed(r);
      return 0;
    }
    case cart::INQUIRY: {
      auto* rec = static_cast<uint8_t*>(argument);
      uint8_t d[56];
      r = simdrv::Inquiry(s->initiator, d);
      if (r.status != 0) return s->Failed(r);
      std::memset(rec, 0, cart::kInquirySize);
      std::memcpy(rec, d, sizeof d);
      return 0;
    }
    case cart::FLUSH:
      // Zero marks: nothing is added to the tape, and in SCSI such a command makes the drive write
      // out its buffered data.
      r = simdrv::WriteMarks(s->initiator, 0);
      if (r.status != 0) return s->Failed(r);
      return 0;
    case cart::IOCINFO: {
      auto* rec = static_cast<uint8_t*>(argument);
      std::memset(rec, 0, cart::kIocInfoSize);
      rec[0] = static_cast<uint8_t>(s->letter);
      return 0;
    }
    case cart::DEVICE_NUMBER: std::memcpy(argument, &s->number, 4); return 0;
    case cart::DEVICE_PROBE: std::memset(argument, 0, cart::kProbeSize); return 0;
    default: return Fail(ENOTTY);
  }
}

}  // namespace

SimCartDrive::SimCartDrive(SimScsiTarget* target, std::string drive, std::string device)
    : device_(std::move(device)), state_(new State) {
  // Reads and writes go to the shared block handlers, the driver's other requests to Ioctl.
  simdrv::AttachDrive(state_, target, std::move(drive), "CART", device_, simdrv::ReadBlock<State>,
                      simdrv::WriteBlock<State>, Ioctl);
}

SimCartDrive::~SimCartDrive() {
  // The handler goes before the state is deleted, or a later request to the device name would
  // reach freed memory.
  psDevSetHandlerForTest(device_.c_str(), nullptr);
  delete state_;
}

// Applies to ids made from now on. BlockId and READ_BLKID both use Id, so the ids a test expects
// follow the same geometry as those the driver gets.
void SimCartDrive::SetGeometry(uint32_t perSegment, uint32_t segmentsPerWrap, uint32_t firstSegment) {
  std::lock_guard<std::mutex> g(state_->mutex);
  state_->perSegment = perSegment;
  state_->segmentsPerWrap = segmentsPerWrap;
  state_->firstSegment = firstSegment;
}
void SimCartDrive::SetFormatBits(uint32_t bits) {
  std::lock_guard<std::mutex> g(state_->mutex);
  state_->formatBits = bits;
}
void SimCartDrive::SetDensityCode(uint32_t code) {
  std::lock_guard<std::mutex> g(state_->mutex);
  state_->density = code;
}
void SimCartDrive::SetDeviceLetter(char letter) {
  std::lock_guard<std::mutex> g(state_->mutex);
  state_->letter = letter;
}
void SimCartDrive::SetDeviceNumber(int32_t number) {
  std::lock_guard<std::mutex> g(state_->mutex);
  state_->number = number;
}
void SimCartDrive::SetSenseLength(uint32_t length) {
  std::lock_guard<std::mutex> g(state_->mutex);
  state_->senseOverride = length;
}
void SimCartDrive::FailRequest(unsigned long request, int count, int error, uint8_t key, uint8_t asc, uint8_t ascq) {
  std::lock_guard<std::mutex> g(state_->mutex);
  // Replaces a failure set earlier for the same request, including what was left of its count;
  // other requests keep theirs.
  state_->failures[request] = simdrv::Failure{count, error, key, asc, ascq};
}
uint32_t SimCartDrive::BlockId(uint32_t index) const {
  std::lock_guard<std::mutex> g(state_->mutex);
  return state_->Id(index);
}
// Counts requests as they arrive in Ioctl, including those that then fail; 0 for a code never
// asked.
int SimCartDrive::Requests(unsigned long request) const {
  std::lock_guard<std::mutex> g(state_->mutex);
  auto it = state_->requests.find(request);
  return it == state_->requests.end() ? 0 : it->second;
}
std::vector<std::vector<uint8_t>> SimCartDrive::Displays() const {
  std::lock_guard<std::mutex> g(state_->mutex);
  // Returned as a copy made under the lock, so the caller can go through it while the driver adds
  // more. Displays the target refused are not in it.
  return state_->displays;
}
std::vector<std::vector<uint8_t>> SimCartDrive::Modes() const {
  std::lock_guard<std::mutex> g(state_->mutex);
  return state_->modes;
}
std::vector<int> SimCartDrive::TapeOps() const {
  std::lock_guard<std::mutex> g(state_->mutex);
  return state_->ops;
}

}  // namespace zoztest
