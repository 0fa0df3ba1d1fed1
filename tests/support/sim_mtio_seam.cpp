// The operating system's tape interface over a simulated SCSI target (see
// sim_mtio_seam.h).
#include "tests/support/sim_mtio_seam.h"

#include <sys/mtio.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "device/ps_dev.h"
#include "device/pvr.h"
#include "tests/support/sim_driver_seam.h"

namespace zoztest {

// Answers the system's tape calls on a device name with SCSI commands to the simulated target, and
// turns failed commands into error numbers. The constructor registers Read, Write and Ioctl with
// this state as their context, and Ioctl hands motions to Top and status queries to Get. Each
// handler holds the mutex while it works, so the helpers below do not lock. No sense data outlives
// a call: what lasts between calls is the early-warning state, the mark flag and the counts.
struct SimMtioDrive::State {
  SimScsiTarget* target;
  std::string drive;
  SimInitiator* initiator;
  std::mutex mutex;
  bool warned = false;         // early warning met: the next write fails
  // Spent by the next write, and also dropped by an open or a rewind. The shared OpenDrive
  // template sets it by this name.
  bool pendingFailure = false;
  bool atMark = false;         // the last read met a tape mark
  // Keyed by mt_op; reads use -1 and writes -2, because 0 and 1 are operation codes themselves.
  std::map<int, int> requests;
};

namespace {

struct Result {
  int status = 0;
  uint8_t sense[64] = {};
  int senseLength = 0;
  // The whole of sense byte 2: flags 0x80 (mark), 0x40 (end of medium) and 0x20 (incorrect length)
  // above the four-bit sense key. Callers mask out the part they need.
  uint8_t key() const { return senseLength > 2 ? sense[2] : 0; }
};

Result Command(SimMtioDrive::State* s, std::vector<uint8_t> cdb, int flag, uint8_t* data, int length) {
  DdExecRequest request{};
  request.flag = flag;
  request.cdb = cdb.data();
  request.cdbLength = static_cast<int32_t>(cdb.size());
  request.timeout = 60;
  request.scsi_data_length = length;
  request.scsi_data_address = data;
  DdExecReply reply{};
  Result r;
  reply.senseAddress = r.sense;
  if (SimScsiTarget::Execute(s->initiator, &request, &reply) != 0) {
    // -1 marks a command that was not carried out, as against a SCSI status. senseLength stays 0,
    // so key() is 0 and no flag test in the callers matches.
    r.status = -1;
    return r;
  }
  r.status = reply.scsiStatus;
  r.senseLength = reply.senseLength;
  return r;
}

// Byte 1 is the command's option and the count takes three bytes, high byte first: 0x012345
// becomes 01 23 45. Higher bits are lost, so Read and Write cap their counts before calling.
std::vector<uint8_t> Six(uint8_t op, uint8_t byte1, uint32_t count) {
  return {op, byte1, static_cast<uint8_t>(count >> 16), static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count),
          0};
}

// The error number of a failed command.
int ErrorOf(const Result& r) {
  if (r.status == -1) return EIO;
  const uint8_t key = r.key() & 0x0F;
  const uint8_t asc = r.senseLength > 12 ? r.sense[12] : 0;
  // Tested ahead of the end-of-medium flag below, so an empty drive answers ENOMEDIUM whatever its
  // flags.
  if (key == 0x02 && asc == 0x3A) return ENOMEDIUM;
  if (key == 0x07) return EACCES;
  if (key == 0x0D || (r.key() & 0x40) != 0) return ENOSPC;
  return EIO;
}

int Fail(int error) {
  errno = error;
  return -1;
}

SimMtioDrive::State* StateOf(void* context) { return static_cast<SimMtioDrive::State*>(context); }

ssize_t Read(void* context, int, void* buffer, size_t count) {
  auto* s = StateOf(context);
  std::lock_guard<std::mutex> g(s->mutex);
  ++s->requests[-1];
  uint32_t n = count > 0xFFFFFF ? 0xFFFFFF : static_cast<uint32_t>(count);
  Result r = Command(s, Six(0x08, 0, n), 1, static_cast<uint8_t*>(buffer), static_cast<int>(n));
  if (r.status == 0) {
    s->atMark = false;
    return static_cast<ssize_t>(n);
  }
  const uint8_t key = r.key();
  // Sense bytes 3 to 6 hold the bytes asked for minus the block's length, as a signed number.
  const uint32_t residue = (static_cast<uint32_t>(r.sense[3]) << 24) | (r.sense[4] << 16) | (r.sense[5] << 8) |
                           r.sense[6];
  if ((key & 0x80) != 0) {  // a tape mark: 0 bytes
    s->atMark = true;
    return 0;
  }
  if ((key & 0x20) != 0 && (key & 0x0F) == 0) {  // a shorter block
    // Negative means the block is longer than the buffer: asking 80 for a block of 100 gives -20.
    if (static_cast<int32_t>(residue) < 0) return Fail(ENOMEM);
    s->atMark = false;
    // Asking 32768 for a block of 80 leaves a residue of 32688, so 80 is returned.
    return static_cast<ssize_t>(n - residue);
  }
  if ((key & 0x0F) == 0x08) return 0;  // blank: end of data
  return Fail(ErrorOf(r));
}

ssize_t Write(void* context, int, const void* data, size_t count) {
  auto* s = StateOf(context);
  std::lock_guard<std::mutex> g(s->mutex);
  ++s->requests[-2];
  // The failure owed from the early warning; it returns before any command, so this data is not
  // written.
  if (s->pendingFailure) {
    s->pendingFailure = false;
    return Fail(ENOSPC);
  }
  uint32_t n = count > 0xFFFFFF ? 0xFFFFFF : static_cast<uint32_t>(count);
  // Command takes a pointer to non-const bytes, and the caller's data is const.
  std::vector<uint8_t> copy(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + n);
  Result r = Command(s, Six(0x0A, 0, n), 2, copy.data(), static_cast<int>(n));
  if (r.status == 0) return static_cast<ssize_t>(n);
  if ((r.key() & 0x0F) == 0 && (r.key() & 0x40) != 0) {
    // Written at early warning: the next write fails, once.
    if (!s->warned) s->pendingFailure = true;
    // Stays set until a rewind, which limits the failure to one: the first write at the early
    // warning returns n, the next gets ENOSPC, and later ones return n again while the target
    // still only warns.
    s->warned = true;
    return static_cast<ssize_t>(n);
  }
  return Fail(ErrorOf(r));
}

int Top(SimMtioDrive::State* s, const mtop& op) {
  ++s->requests[op.mt_op];
  // A negative mt_count is treated as 0.
  const uint32_t count = op.mt_count > 0 ? static_cast<uint32_t>(op.mt_count) : 0;
  Result r;
  switch (op.mt_op) {
    case MTREW:
      r = Command(s, {0x01, 0, 0, 0, 0, 0}, 0, nullptr, 0);
      // Done before the status is looked at, so even a failed rewind resets the early warning.
      s->pendingFailure = false;
      s->warned = false;
      break;
    case MTOFFL: r = Command(s, {0x1B, 0, 0, 0, 0, 0}, 0, nullptr, 0); break;
    case MTWEOF:
      // Succeeds without sending a command.
      if (count == 0) return 0;
      r = Command(s, Six(0x10, 0, count), 0, nullptr, 0);
      // Marks met by the early warning are on the tape, so this is success; unlike a data write,
      // it leaves no failure for the next write.
      if (r.status != 0 && (r.key() & 0x0F) == 0 && (r.key() & 0x40) != 0) return 0;
      break;
    case MTFSF: r = Command(s, Six(0x11, 1, count), 0, nullptr, 0); break;
    case MTBSF: {
      // Backward over the marks, then stand before the last one passed.
      const uint32_t back = static_cast<uint32_t>(-static_cast<int32_t>(count)) & 0xFFFFFF;
      // SPACE takes a signed 24-bit count, and negative means backward: 2 becomes 0xFFFFFE. Byte 1
      // is 1 for marks here and 0 for blocks in the record motions below.
      r = Command(s, Six(0x11, 1, back), 0, nullptr, 0);
      break;
    }
    case MTFSR: r = Command(s, Six(0x11, 0, count), 0, nullptr, 0); break;
    case MTBSR: {
      const uint32_t back = static_cast<uint32_t>(-static_cast<int32_t>(count)) & 0xFFFFFF;
      r = Command(s, Six(0x11, 0, back), 0, nullptr, 0);
      break;
    }
    default: return Fail(EINVAL);
  }
  if (r.status == 0) return 0;
  return Fail(ErrorOf(r));
}

int Get(SimMtioDrive::State* s, mtget* status) {
  std::memset(status, 0, sizeof *status);
  status->mt_type = MT_ISSCSI2;
  const std::string cartridge = s->target->DriveValue(s->drive, "cartridge");
  if (cartridge.empty()) {
    // The GMT_ macros mask their argument with one status bit, so ~0 yields the bit itself.
    status->mt_gstat = GMT_DR_OPEN(~0);
    return 0;
  }
  // Empty text would make std::stol throw, so it counts as 0.
  const long position = std::stol(s->target->DriveValue(s->drive, "position").empty()
                                      ? std::string("0")
                                      : s->target->DriveValue(s->drive, "position"));
  const std::vector<std::string> records = s->target->Records(cartridge);
  long file = 0, block = 0;
  // Position counts records and marks alike from the start of the tape. With two blocks, a mark
  // and a block, position 3 gives file 1 block 0, and position 4 gives file 1 block 1.
  for (long i = 0; i < position && i < static_cast<long>(records.size()); ++i) {
    if (records[static_cast<size_t>(i)] == "FM") {
      ++file;
      block = 0;
    } else {
      ++block;
    }
  }
  status->mt_fileno = file;
  status->mt_blkno = block;
  status->mt_gstat = GMT_ONLINE(~0);
  if (position == 0) status->mt_gstat |= GMT_BOT(~0);
  // A cartridge without records reports both beginning of tape and end of data.
  if (position >= static_cast<long>(records.size())) status->mt_gstat |= GMT_EOD(~0);
  return 0;
}

int Ioctl(void* context, int, unsigned long request, void* argument) {
  auto* s = StateOf(context);
  std::lock_guard<std::mutex> g(s->mutex);
  // Checked first because both requests dereference the argument. Only Top counts, so status
  // queries and unknown requests do not show in Requests().
  if (argument == nullptr) return Fail(EFAULT);
  if (request == MTIOCTOP) return Top(s, *static_cast<mtop*>(argument));
  if (request == MTIOCGET) return Get(s, static_cast<mtget*>(argument));
  return Fail(ENOTTY);
}

}  // namespace

SimMtioDrive::SimMtioDrive(SimScsiTarget* target, std::string drive, std::string device)
    : device_(std::move(device)), state_(new State) {
  simdrv::AttachDrive(state_, target, std::move(drive), "MTIO", device_, Read, Write, Ioctl);
}

SimMtioDrive::~SimMtioDrive() {
  // Must precede the delete, since the registered handler points at this state.
  psDevSetHandlerForTest(device_.c_str(), nullptr);
  delete state_;
}

// Takes an mt_op code, or -1 for reads and -2 for writes; one not seen yet gives 0.
int SimMtioDrive::Requests(int op) const {
  std::lock_guard<std::mutex> g(state_->mutex);
  auto it = state_->requests.find(op);
  return it == state_->requests.end() ? 0 : it->second;
}

}  // namespace zoztest
