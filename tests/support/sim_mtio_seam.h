// Test support: a tape drive as the operating system's tape driver presents
// it, registered on the platform device seam (psDevSetHandlerForTest) under
// a device name. Reads and writes move one block each; MTIOCTOP spaces,
// rewinds, unloads and writes tape marks; MTIOCGET reports the position
// and the drive status. The medium is a cartridge of a simulated SCSI
// target (tests/support/sim_scsi_target.h): every operation is a SCSI
// command to it, so the cartridge files, its capacity and early warning,
// and the faults injected there hold here too. As the driver does: a read
// at a tape mark answers 0 bytes; at early warning a write completes and
// the next one fails with ENOSPC, once (until a rewind), and past the
// capacity every write fails with ENOSPC; no medium is ENOMEDIUM, a write-protected
// medium EACCES, any other check condition EIO. Never linked into the
// program.
#pragma once

#include <string>

#include "tests/support/sim_scsi_target.h"

namespace zoztest {

class SimMtioDrive {
 public:
  // Registers `device` (for example "/dev/nst0") for drive `drive` of the
  // target; taken off the seam again by the destructor.
  SimMtioDrive(SimScsiTarget* target, std::string drive, std::string device);
  ~SimMtioDrive();
  SimMtioDrive(const SimMtioDrive&) = delete;
  SimMtioDrive& operator=(const SimMtioDrive&) = delete;

  const std::string& device() const { return device_; }
  // Requests answered so far (MTIOCTOP operations by their mt_op, reads and
  // writes as -1 and -2).
  int Requests(int op) const;

  struct State;

 private:
  std::string device_;
  State* state_;
};

}  // namespace zoztest
