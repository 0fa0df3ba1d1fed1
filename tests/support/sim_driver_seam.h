// Test support: what the simulated tape drivers on the platform device seam
// (tests/support/sim_kltape_seam.h, tests/support/sim_cart_seam.h,
// tests/support/sim_mtio_seam.h) share: one SCSI command to the simulated
// target, the 6-byte CDB, the commands of the requests every drive type
// makes (read, tape motions, block size, display, position, locate,
// inquiry), a failure with an error number, the sense data
// kept for the next request sense, the failures injected by request, the
// block write with its early warning, and the special file's open, close
// and handler on the seam. Never linked into the program.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "device/ps_dev.h"
#include "device/pvr.h"
#include "tests/support/sim_scsi_target.h"

namespace zoztest::simdrv {

struct Result {
  int status = 0;
  uint8_t sense[32] = {};
  int senseLength = 0;
  uint8_t key() const { return senseLength > 2 ? sense[2] : 0; }
};

inline Result Command(SimInitiator* initiator, std::vector<uint8_t> cdb, int flag, uint8_t* data, int length) {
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
  if (SimScsiTarget::Execute(initiator, &request, &reply) != 0) {
    r.status = -1;
    return r;
  }
  r.status = reply.scsiStatus;
  r.senseLength = reply.senseLength > 32 ? 32 : reply.senseLength;
  return r;
}

inline std::vector<uint8_t> Six(uint8_t op, uint8_t byte1, uint32_t count) {
  return {op, byte1, static_cast<uint8_t>(count >> 16), static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count),
          0};
}

inline int Fail(int error) {
  errno = error;
  return -1;
}

inline uint32_t Be32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) | (p[2] << 8) | p[3];
}

// Writes that meet the early warning: the write is done and the next one
// fails once with ENOSPC, until a rewind.
inline bool EarlyWarning(const Result& r) {
  return (r.key() & 0x0F) == 0 && (r.key() & 0x40) != 0 && !(r.sense[12] == 0 && r.sense[13] == 2);
}

// The commands the simulated drivers send for their requests, the same for
// every drive type: each answers the command's result.
// READ of one block of at most 0xFFFFFF bytes (*length: the bytes asked for).
inline Result ReadCommand(SimInitiator* initiator, void* buffer, size_t count, uint32_t* length) {
  *length = count > 0xFFFFFF ? 0xFFFFFF : static_cast<uint32_t>(count);
  return Command(initiator, Six(0x08, 0, *length), 1, static_cast<uint8_t*>(buffer), static_cast<int>(*length));
}

// MODE SENSE: the block size of the mode's block descriptor.
inline Result ModeBlockSize(SimInitiator* initiator, uint32_t* block) {
  uint8_t d[64] = {};
  Result r = Command(initiator, {0x1A, 0, 0, 0, sizeof d, 0}, 1, d, sizeof d);
  if (r.status == 0) *block = (static_cast<uint32_t>(d[9]) << 16) | (d[10] << 8) | d[11];
  return r;
}

// MODE SELECT of the block size.
inline Result SetBlockSize(SimInitiator* initiator, uint32_t block) {
  uint8_t d[12] = {0, 0, 0, 8};
  d[9] = static_cast<uint8_t>(block >> 16);
  d[10] = static_cast<uint8_t>(block >> 8);
  d[11] = static_cast<uint8_t>(block);
  return Command(initiator, {0x15, 0x10, 0, 0, sizeof d, 0}, 2, d, sizeof d);
}

// The message of `size` bytes at `message` to the drive's display (*sent:
// the bytes sent).
inline Result LoadDisplay(SimInitiator* initiator, const void* message, size_t size, std::vector<uint8_t>* sent) {
  sent->assign(static_cast<const uint8_t*>(message), static_cast<const uint8_t*>(message) + size);
  return Command(initiator, {0x06, 0, 0, 0, static_cast<uint8_t>(sent->size()), 0}, 2, sent->data(),
                 static_cast<int>(sent->size()));
}

// READ POSITION: the block at the head.
inline Result ReadBlockPosition(SimInitiator* initiator, uint32_t* block) {
  uint8_t d[20] = {};
  Result r = Command(initiator, {0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 1, d, sizeof d);
  if (r.status == 0) *block = Be32(d + 4);
  return r;
}

// LOCATE to a block.
inline Result Locate(SimInitiator* initiator, uint32_t block) {
  return Command(initiator,
                 {0x2B, 0, 0, static_cast<uint8_t>(block >> 24), static_cast<uint8_t>(block >> 16),
                  static_cast<uint8_t>(block >> 8), static_cast<uint8_t>(block), 0, 0, 0},
                 0, nullptr, 0);
}

// INQUIRY of 56 bytes.
inline Result Inquiry(SimInitiator* initiator, uint8_t (&d)[56]) {
  std::memset(d, 0, sizeof d);
  return Command(initiator, {0x12, 0, 0, 0, sizeof d, 0}, 1, d, sizeof d);
}

// WRITE FILEMARKS of `count` marks; none writes out what the drive buffers.
inline Result WriteMarks(SimInitiator* initiator, uint32_t count) {
  return Command(initiator, Six(0x10, 0, count), 0, nullptr, 0);
}

// The tape motions of the drivers' tape-operation requests.
enum class Motion { kRewind, kUnload, kLoad, kWriteMarks, kForwardMarks, kBackwardMarks };

struct Failure {
  int count;
  int error;
  uint8_t key, asc, ascq;
};

// What a simulated driver keeps of its drive: the sense data of the last
// failed request, the failures still to be injected (by request code; 1
// for a write) and the early warning met by a write.
struct DriveKeeper {
  uint8_t sense[32] = {};
  uint32_t senseLength = 0;
  std::map<unsigned long, Failure> failures;
  bool warned = false;
  bool pendingFailure = false;

  // A new request forgets the sense of the one before.
  void Clear() {
    std::memset(sense, 0, sizeof sense);
    senseLength = 0;
  }
  // A failed command: its sense kept; -1 with ENOSPC at the end of the
  // medium, else EIO.
  int Failed(const Result& r) {
    std::memset(sense, 0, sizeof sense);
    std::memcpy(sense, r.sense, sizeof sense);
    senseLength = r.senseLength > 0 ? static_cast<uint32_t>(r.senseLength) : 0;
    if (r.status == -1) return Fail(EIO);
    const uint8_t key = r.key();
    const uint8_t asc = r.senseLength > 12 ? r.sense[12] : 0, ascq = r.senseLength > 13 ? r.sense[13] : 0;
    if ((key & 0x0F) == 0x0D || ((key & 0x40) != 0 && asc == 0 && ascq == 2)) return Fail(ENOSPC);
    return Fail(EIO);
  }
  // An injected failure of this request: -1 with its sense kept, or 0.
  int Injected(unsigned long request) {
    auto it = failures.find(request);
    if (it == failures.end() || it->second.count <= 0) return 0;
    --it->second.count;
    std::memset(sense, 0, sizeof sense);
    sense[0] = 0x70;
    sense[2] = it->second.key;
    sense[7] = 24;
    sense[12] = it->second.asc;
    sense[13] = it->second.ascq;
    senseLength = sizeof sense;
    return Fail(it->second.error);
  }
  // One tape motion over `count` marks: 0, or -1 with the error; a rewind
  // forgets the early warning, and marks written at the early warning are
  // done.
  int Move(SimInitiator* initiator, Motion motion, uint32_t count) {
    Result r;
    switch (motion) {
      case Motion::kRewind:
        r = Command(initiator, {0x01, 0, 0, 0, 0, 0}, 0, nullptr, 0);
        pendingFailure = false;
        warned = false;
        break;
      case Motion::kUnload: r = Command(initiator, {0x1B, 0, 0, 0, 0, 0}, 0, nullptr, 0); break;
      case Motion::kLoad: r = Command(initiator, {0x1B, 0, 0, 0, 1, 0}, 0, nullptr, 0); break;
      case Motion::kWriteMarks:
        r = WriteMarks(initiator, count);
        if (r.status != 0 && EarlyWarning(r)) return 0;
        break;
      case Motion::kForwardMarks: r = Command(initiator, Six(0x11, 1, count), 0, nullptr, 0); break;
      case Motion::kBackwardMarks:
        r = Command(initiator, Six(0x11, 1, static_cast<uint32_t>(-static_cast<int32_t>(count)) & 0xFFFFFF), 0,
                    nullptr, 0);
        break;
    }
    if (r.status == 0) return 0;
    return Failed(r);
  }
  // One block written: its bytes, or -1 with the error (ENOSPC once after a
  // write met the early warning).
  ssize_t Write(SimInitiator* initiator, const void* data, size_t count) {
    Clear();
    if (Injected(1) != 0) return -1;
    if (pendingFailure) {
      pendingFailure = false;
      return Fail(ENOSPC);
    }
    uint32_t n = count > 0xFFFFFF ? 0xFFFFFF : static_cast<uint32_t>(count);
    std::vector<uint8_t> copy(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + n);
    Result r = Command(initiator, Six(0x0A, 0, n), 2, copy.data(), static_cast<int>(n));
    if (r.status == 0) return static_cast<ssize_t>(n);
    if (EarlyWarning(r)) {
      // Written at early warning: the next write fails, once.
      if (!warned) pendingFailure = true;
      warned = true;
      return static_cast<ssize_t>(n);
    }
    return Failed(r);
  }
};

// The special file of a drive whose `State` (a DriveKeeper with its mutex,
// initiator and request counts) is the handler's context: an open forgets
// the early warning's pending failure, a close does nothing, and a write is
// request 1, one block.
template <class State>
int OpenDrive(void* context, const char*, int, int) {
  auto* s = static_cast<State*>(context);
  std::lock_guard<std::mutex> g(s->mutex);
  s->pendingFailure = false;
  return 0;
}

inline int CloseDrive(void*, int) { return 0; }

template <class State>
ssize_t WriteBlock(void* context, int, const void* data, size_t count) {
  auto* s = static_cast<State*>(context);
  std::lock_guard<std::mutex> g(s->mutex);
  ++s->requests[1];
  return s->Write(s->initiator, data, count);
}

// A read is request 0, one block: its bytes, none at a mark (`s->AtMark`
// says which sense is one, and may keep it), the bytes of a shorter block,
// or -1 with the error (a longer block fails as incorrect length).
template <class State>
ssize_t ReadBlock(void* context, int, void* buffer, size_t count) {
  auto* s = static_cast<State*>(context);
  std::lock_guard<std::mutex> g(s->mutex);
  ++s->requests[0];
  s->Clear();
  if (s->Injected(0) != 0) return -1;
  uint32_t n = 0;
  Result r = ReadCommand(s->initiator, buffer, count, &n);
  if (r.status == 0) return static_cast<ssize_t>(n);
  if (s->AtMark(r)) return 0;
  const uint8_t key = r.key();
  const int32_t residue = static_cast<int32_t>(Be32(r.sense + 3));
  if ((key & 0x20) != 0 && (key & 0x0F) == 0) {
    if (residue < 0) return s->Failed(r);
    return static_cast<ssize_t>(n - static_cast<uint32_t>(residue));
  }
  return s->Failed(r);
}

// `s` as drive `drive` of the target (its initiator named `kind`), answering
// the requests to `device` on the seam with `read`, `write` and `ioctl`.
template <class State>
void AttachDrive(State* s, SimScsiTarget* target, std::string drive, const char* kind, const std::string& device,
                 ssize_t (*read)(void*, int, void*, size_t), ssize_t (*write)(void*, int, const void*, size_t),
                 int (*ioctl)(void*, int, unsigned long, void*)) {
  s->target = target;
  s->drive = std::move(drive);
  s->initiator = target->Initiator(s->drive, kind);
  PsDevHandler h{};
  h.context = s;
  h.open = OpenDrive<State>;
  h.close = CloseDrive;
  h.read = read;
  h.write = write;
  h.ioctl = ioctl;
  psDevSetHandlerForTest(device.c_str(), &h);
}

}  // namespace zoztest::simdrv
