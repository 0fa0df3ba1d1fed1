// Test support: a tape drive as the Kltape driver presents it, registered on
// the platform device seam (psDevSetHandlerForTest) under a device name.
// The medium is a cartridge of a simulated SCSI target
// (tests/support/sim_scsi_target.h), so the cartridge files, capacity,
// early warning and the faults injected there hold here too. Each driver
// request is SCSI commands to the target: KWIOCTOP spaces, rewinds, unloads
// and writes tape marks; the block id is READ POSITION and LOCATE; the
// parameters are MODE SENSE and MODE SELECT; the display is the target's
// display command; the density report is REPORT DENSITY SUPPORT. A failed
// request answers -1 (ENOSPC at the end of the medium, else EIO) and keeps
// the command's sense data for the next request-sense request; a read at a
// tape mark or at the end of data answers 0 bytes, with the sense data
// saying which. Never linked into the program.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/sim_scsi_target.h"

namespace zoztest {

class SimKltapeDrive {
 public:
  SimKltapeDrive(SimScsiTarget* target, std::string drive, std::string device);
  ~SimKltapeDrive();
  SimKltapeDrive(const SimKltapeDrive&) = delete;
  SimKltapeDrive& operator=(const SimKltapeDrive&) = delete;

  const std::string& device() const { return device_; }

  // Request-sense answers report this length (0: the sense data's own).
  void SetSenseLength(uint32_t length);
  // The next `count` request-sense requests fail.
  void FailRequestSense(int count);
  // Inquiry byte 55: whether the drive has a message display.
  void SetDisplay(bool present);
  // The drive's state sense reports a degraded volume control region.
  void SetVcrDegraded(bool degraded);
  // Message-log pages (page 0x31) the drive answers, in order; after them a
  // page without a message, or the last page again and again when
  // `repeatLast`.
  void QueueLogMessage(uint8_t kind, const std::string& code);
  void SetRepeatLastLogMessage(bool repeat);
  // The next `count` requests of `request` (a Kltape code, KWIOCTOP, or 0
  // for read and 1 for write) fail with `error` and keep `sense` (at least
  // 14 bytes: key at 2, ASC at 12, ASCQ at 13) for the next request sense.
  void FailRequest(unsigned long request, int count, int error, uint8_t key, uint8_t asc, uint8_t ascq);

  // Captures: requests answered by code (reads 0, writes 1), the volume id
  // last set, the display records and set-parameters records sent.
  int Requests(unsigned long request) const;
  std::string VolumeId() const;
  std::vector<std::vector<uint8_t>> Displays() const;
  std::vector<std::vector<uint8_t>> Parameters() const;

  struct State;

 private:
  std::string device_;
  State* state_;
};

}  // namespace zoztest
