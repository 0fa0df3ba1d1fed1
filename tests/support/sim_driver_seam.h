// Test support: what the simulated tape drivers on the platform device seam
// (tests/support/sim_kltape_seam.h, tests/support/sim_cart_seam.h,
// tests/support/sim_mtio_seam.h) share: one SCSI command to the simulated
// target, the 6-byte CDB, a failure with an error number, the sense data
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
