// The Kltape driver's requests over a simulated SCSI target (see
// sim_kltape_seam.h).
#include "tests/support/sim_kltape_seam.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "device/ps_dev.h"
#include "device/pvr.h"
#include "device/pvr_kltape.h"
#include "tests/support/sim_driver_seam.h"

namespace zoztest {

// Gives a tape device name its answers by turning reads, writes and ioctls into SCSI commands to
// the simulated target. The constructor registers this state as the handler's context; ReadBlock,
// WriteBlock and Ioctl then work on it under its mutex, the same one the test's setters and
// getters take. A failing request leaves its sense data here, and the next request-sense ioctl
// reads it back before another request clears it. Settings such as the log queue or the display
// flag change only what Ioctl puts into its answers.
struct SimKltapeDrive::State : simdrv::DriveKeeper {
  SimScsiTarget* target;
  std::string drive;
  SimInitiator* initiator;
  mutable std::mutex mutex;
  // 0 means no override, so a reported length of 0 cannot be forced.
  uint32_t senseOverride = 0;
  int failSense = 0;
  bool display = true;
  bool vcrDegraded = false;
  std::deque<std::pair<uint8_t, std::string>> log;
  bool repeatLog = false;
  // Updated at each pop from `log`; until the first pop, repeating it yields a page without a
  // message.
  std::pair<uint8_t, std::string> lastLog{0, ""};
  // Keyed by ioctl code; ReadBlock and WriteBlock count under 0 and 1.
  std::map<unsigned long, int> requests;
  std::string volumeId;
  std::vector<std::vector<uint8_t>> displays;
  std::vector<std::vector<uint8_t>> parameters;
  // The last record the target accepted, all zeros before the first one.
  uint8_t parms[kltape::kParmsSize] = {};

  // A read that met a tape mark or the end of data: the sense is kept, to
  // say which.
  bool AtMark(const simdrv::Result& r) {
    // False leaves the result to ReadBlock's own tests: 0x80 (mark) and 0x08 (blank) in sense byte
    // 2 give true, while 0x20 alone, a block of another length, gives false.
    if ((r.key() & 0x80) == 0 && (r.key() & 0x0F) != 0x08) return false;
    std::memcpy(sense, r.sense, sizeof sense);
    // Either test passing needs more than 2 sense bytes, and simdrv::Command caps the length at
    // 32, so the cast cannot wrap.
    senseLength = static_cast<uint32_t>(r.senseLength);
    return true;
  }
};

namespace {

using State = SimKltapeDrive::State;

using simdrv::Be32;
using simdrv::Fail;
using simdrv::Result;

Result Command(State* s, std::vector<uint8_t> cdb, int flag, uint8_t* data, int length) {
  return simdrv::Command(s->initiator, std::move(cdb), flag, data, length);
}

State* StateOf(void* context) { return static_cast<State*>(context); }

// The record holds the operation in bytes 0 to 3 and the count in bytes 4 to 7, in host order;
// memcpy avoids relying on the record's alignment. Ioctl calls this with the mutex held and the
// old sense cleared, so a sense kept by Move belongs to this motion.
int Top(State* s, const uint8_t* record) {
  int32_t op = 0;
  uint32_t count = 0;
  std::memcpy(&op, record, 4);
  std::memcpy(&count, record + 4, 4);
  using simdrv::Motion;
  switch (op) {
    case kltape::KW_REWIND: return s->Move(s->initiator, Motion::kRewind, count);
    case kltape::KW_UNLOAD: return s->Move(s->initiator, Motion::kUnload, count);
    case kltape::KW_WEOF: return s->Move(s->initiator, Motion::kWriteMarks, count);
    case kltape::KW_FSF: return s->Move(s->initiator, Motion::kForwardMarks, count);
    case kltape::KW_RSF: return s->Move(s->initiator, Motion::kBackwardMarks, count);
    // Succeeds without a command, so the tape stays where it is.
    case kltape::KW_LOSTVCR: return 0;
    default: return Fail(EINVAL);
  }
}

int Ioctl(void* context, int, unsigned long request, void* argument) {
  auto* s = StateOf(context);
  std::lock_guard<std::mutex> g(s->mutex);
  // Counted before any check, so failed, injected and unknown requests count too.
  ++s->requests[request];
  // Must come before Clear() below, which would wipe the very sense being asked for. It also comes
  // before Injected(), so failures for this request are set with FailRequestSense.
  if (request == kltape::REQUEST_SENSE) {
    auto* rec = static_cast<uint8_t*>(argument);
    if (rec == nullptr) return Fail(EFAULT);
    if (s->failSense > 0) {
      --s->failSense;
      return Fail(EIO);
    }
    uint8_t bytes[32] = {};
    uint32_t length = 32;
    // The caller's first byte selects the kind of sense, so it is read before the record is
    // zeroed. The drive state is asked of the target now; the other kind is the sense kept from
    // the last request.
    if (rec[0] == kltape::kSenseDriveState) {
      Result r = Command(s, {0x03, 0, 0, 0, 32, 0}, 1, bytes, 32);
      // Does not go through Failed(), so the kept sense stays as it was.
      if (r.status != 0) return Fail(EIO);
      if (s->vcrDegraded) bytes[18] |= 0x10;
      // std::stoi throws on empty text, hence the "0" when the target gives no position.
      bytes[25] = static_cast<uint8_t>(std::stoi(s->target->DriveValue(s->drive, "position").empty()
                                                     ? std::string("0")
                                                     : s->target->DriveValue(s->drive, "position")));
    } else {
      std::memcpy(bytes, s->sense, sizeof bytes);
      // With no sense kept the length stays 32, over zero bytes.
      if (s->senseLength > 0) length = s->senseLength;
    }
    // Changes only the reported length; all 32 bytes are still copied.
    if (s->senseOverride != 0) length = s->senseOverride;
    std::memset(rec, 0, kltape::kSenseRecordSize);
    std::memcpy(rec + kltape::kSenseBytes, bytes, sizeof bytes);
    std::memcpy(rec + kltape::kSenseLength, &length, 4);
    return 0;
  }
  s->Clear();
  // After Clear(), so the injected sense survives for the next request sense; no command reaches
  // the target.
  if (s->Injected(request) != 0) return -1;
  Result r;
  switch (request) {
    case pvr::KWIOCTOP:
      if (argument == nullptr) return Fail(EFAULT);
      return Top(s, static_cast<const uint8_t*>(argument));
    case kltape::QUERY_PARMS: {
      auto* rec = static_cast<uint8_t*>(argument);
      uint32_t block = 0;
      r = simdrv::ModeBlockSize(s->initiator, &block);
      if (r.status != 0) return s->Failed(r);
      std::memcpy(rec, s->parms, kltape::kParmsSize);
      // Laid over the saved record last, so the caller sees the target's current block size rather
      // than the one saved by SET_PARMS.
      std::memcpy(rec + kltape::kParmsBlockSize, &block, 4);
      return 0;
    }
    case kltape::SET_PARMS: {
      auto* rec = static_cast<const uint8_t*>(argument);
      uint32_t block = 0;
      std::memcpy(&block, rec + kltape::kParmsBlockSize, 4);
      r = simdrv::SetBlockSize(s->initiator, block);
      // Returning here keeps a refused record out of `parms`, the captures and the volume id.
      if (r.status != 0) return s->Failed(r);
      std::memcpy(s->parms, rec, kltape::kParmsSize);
      s->parameters.emplace_back(rec, rec + kltape::kParmsSize);
      // A record whose volume id starts with a zero byte leaves the earlier id in place; otherwise
      // up to 33 bytes are taken, ending at the first zero.
      if (rec[kltape::kParmsVolId] != 0)
        s->volumeId.assign(reinterpret_cast<const char*>(rec + kltape::kParmsVolId),
                           strnlen(reinterpret_cast<const char*>(rec + kltape::kParmsVolId), 33));
      return 0;
    }
    case kltape::LOAD_DISPLAY: {
      std::vector<uint8_t> copy;
      r = simdrv::LoadDisplay(s->initiator, argument, kltape::kDisplaySize, &copy);
      if (r.status != 0) return s->Failed(r);
      s->displays.push_back(copy);
      return 0;
    }
    case kltape::READ_BLKID: {
      uint32_t block = 0;
      r = simdrv::ReadBlockPosition(s->initiator, &block);
      if (r.status != 0) return s->Failed(r);
      // The block number sits at byte 4 in host order, where LOCATE reads it, so a record filled
      // here can be passed back to LOCATE. Bytes 0 to 3 are left alone.
      std::memcpy(static_cast<uint8_t*>(argument) + 4, &block, 4);
      return 0;
    }
    case kltape::LOCATE: {
      uint32_t block = 0;
      std::memcpy(&block, static_cast<const uint8_t*>(argument) + 4, 4);
      r = simdrv::Locate(s->initiator, block);
      if (r.status != 0) return s->Failed(r);
      return 0;
    }
    case kltape::KWIOCQRYINQUIRY: {
      auto* rec = static_cast<uint8_t*>(argument);
      uint8_t d[56];
      r = simdrv::Inquiry(s->initiator, d);
      if (r.status != 0) return s->Failed(r);
      std::memset(rec, 0, kltape::kInquirySize);
      std::memcpy(rec, d, sizeof d);
      // Set after the copy, so the test's choice wins over the target's inquiry byte.
      rec[kltape::kInquiryDisplay] = s->display ? 1 : 0;
      return 0;
    }
    case kltape::FLUSH:
      r = simdrv::WriteMarks(s->initiator, 0);
      if (r.status != 0) return s->Failed(r);
      return 0;
    case kltape::DEVICE_NUMBER: {
      int32_t number = 0x4B4C0001;
      std::memcpy(argument, &number, 4);
      return 0;
    }
    case kltape::LOG_SENSE: {
      auto* rec = static_cast<uint8_t*>(argument);
      uint8_t d[8] = {};
      // Sent for its status only: a target failure fails the request before a queued message is
      // used up, and the page below is built from the queue, not from `d`.
      r = Command(s, {0x4D, 0, static_cast<uint8_t>(0x40 | rec[0]), 0, 0, 0, 0, 0, sizeof d, 0}, 1, d, sizeof d);
      if (r.status != 0) return s->Failed(r);
      std::pair<uint8_t, std::string> message{0, ""};
      if (!s->log.empty()) {
        message = s->log.front();
        s->log.pop_front();
        s->lastLog = message;
      } else if (s->repeatLog) {
        message = s->lastLog;
      }
      // Saved because the memset wipes the caller's page number, which the answer repeats.
      const uint8_t page = rec[0];
      std::memset(rec, 0, kltape::kLogSenseSize);
      rec[0] = page;
      const uint16_t length = 64;
      std::memcpy(rec + kltape::kLogPageLength, &length, 2);
      uint8_t* p = rec + kltape::kLogPage;
      p[0] = page;
      p[kltape::kPageKind] = message.first;
      // A shorter code leaves both code bytes zero, while the kind is still reported.
      if (message.second.size() >= 2) {
        p[kltape::kPageCode] = static_cast<uint8_t>(message.second[0]);
        p[kltape::kPageCode + 1] = static_cast<uint8_t>(message.second[1]);
      }
      return 0;
    }
    case kltape::REPORT_DENSITY: {
      auto* rec = static_cast<uint8_t*>(argument);
      uint8_t d[56] = {};
      // rec[0] is an input here and becomes 1 in the answer, so it must be read before the memset.
      r = Command(s, {0x44, static_cast<uint8_t>(rec[0] != 0 ? 0x02 : 0), 0, 0, 0, 0, 0, 0, sizeof d, 0}, 1, d,
                  sizeof d);
      if (r.status != 0) return s->Failed(r);
      std::memset(rec, 0, kltape::kDensitySize);
      rec[0] = 1;
      rec[kltape::kDensityCode] = d[4];
      // The first descriptor follows a 4-byte header and has its capacity at offset 12,
      // big-endian: bytes 00 00 4E 20 at d[16] give 20000, stored in host order.
      const uint32_t megabytes = Be32(d + 4 + 12);
      std::memcpy(rec + kltape::kDensityCapacity, &megabytes, 4);
      return 0;
    }
    default: return Fail(ENOTTY);
  }
}

}  // namespace

SimKltapeDrive::SimKltapeDrive(SimScsiTarget* target, std::string drive, std::string device)
    : device_(std::move(device)), state_(new State) {
  // Fills in target, drive and initiator before it registers the handler, so no request sees them
  // unset. The state keeps plain pointers, so the target must outlive the requests.
  simdrv::AttachDrive(state_, target, std::move(drive), "KLTAPE", device_, simdrv::ReadBlock<State>,
                      simdrv::WriteBlock<State>, Ioctl);
}

SimKltapeDrive::~SimKltapeDrive() {
  // Unregistered before the delete, so that the seam no longer holds the state as a context when
  // it is freed.
  psDevSetHandlerForTest(device_.c_str(), nullptr);
  delete state_;
}

void SimKltapeDrive::SetSenseLength(uint32_t length) {
  std::lock_guard<std::mutex> g(state_->mutex);
  state_->senseOverride = length;
}
void SimKltapeDrive::FailRequestSense(int count) {
  std::lock_guard<std::mutex> g(state_->mutex);
  state_->failSense = count;
}
void SimKltapeDrive::SetDisplay(bool present) {
  std::lock_guard<std::mutex> g(state_->mutex);
  state_->display = present;
}
void SimKltapeDrive::SetVcrDegraded(bool degraded) {
  std::lock_guard<std::mutex> g(state_->mutex);
  state_->vcrDegraded = degraded;
}
// Each queued message answers one LOG_SENSE, oldest first.
void SimKltapeDrive::QueueLogMessage(uint8_t kind, const std::string& code) {
  std::lock_guard<std::mutex> g(state_->mutex);
  state_->log.emplace_back(kind, code);
}
void SimKltapeDrive::SetRepeatLastLogMessage(bool repeat) {
  std::lock_guard<std::mutex> g(state_->mutex);
  state_->repeatLog = repeat;
}
// Replaces what was left of an earlier failure for the same request; a count of 0 cancels it.
void SimKltapeDrive::FailRequest(unsigned long request, int count, int error, uint8_t key, uint8_t asc,
                                 uint8_t ascq) {
  std::lock_guard<std::mutex> g(state_->mutex);
  state_->failures[request] = simdrv::Failure{count, error, key, asc, ascq};
}
int SimKltapeDrive::Requests(unsigned long request) const {
  std::lock_guard<std::mutex> g(state_->mutex);
  // find() rather than operator[], so that asking does not add an entry.
  auto it = state_->requests.find(request);
  return it == state_->requests.end() ? 0 : it->second;
}
std::string SimKltapeDrive::VolumeId() const {
  std::lock_guard<std::mutex> g(state_->mutex);
  return state_->volumeId;
}
// Returns a copy made under the lock, which later requests do not change.
std::vector<std::vector<uint8_t>> SimKltapeDrive::Displays() const {
  std::lock_guard<std::mutex> g(state_->mutex);
  return state_->displays;
}
std::vector<std::vector<uint8_t>> SimKltapeDrive::Parameters() const {
  std::lock_guard<std::mutex> g(state_->mutex);
  return state_->parameters;
}

}  // namespace zoztest
