// Test support: a half-inch cartridge drive as the cartridge driver presents
// it (device/pvr_cart.h), registered on the platform device seam
// (psDevSetHandlerForTest) under a device name. The medium is a cartridge of
// a simulated SCSI target (tests/support/sim_scsi_target.h), so cartridge
// files, capacity, the loader stack, resets and faults injected there hold
// here too. Block ids carry the wrap bit and the segment number of a
// serpentine geometry: the block at index b lies in running segment
// n = first + b / perSegment; n up to the segments of a wrap is wrap 0,
// segment n; beyond, wrap 1 counts the segments back down (never below 1).
// The 88-byte mode record carries the block size at 0 and the cartridge's
// density code at 24. Request sense reports bit 2 of byte 3 when no
// cartridge is in the drive and its loader holds one. A failed request
// answers -1 (ENOSPC at the end of the medium, else EIO) and keeps the
// command's sense data for the next request sense; a read at a tape mark
// answers 0 bytes, one at the end of data fails with a blank check. Never
// linked into the program.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/sim_scsi_target.h"

namespace zoztest {

class SimCartDrive {
 public:
  SimCartDrive(SimScsiTarget* target, std::string drive, std::string device);
  ~SimCartDrive();
  SimCartDrive(const SimCartDrive&) = delete;
  SimCartDrive& operator=(const SimCartDrive&) = delete;

  const std::string& device() const { return device_; }

  void SetGeometry(uint32_t perSegment, uint32_t segmentsPerWrap, uint32_t firstSegment);
  // The format bits (bits 23 and 22) of the block ids the drive reports.
  void SetFormatBits(uint32_t bits);
  // The density code of the loaded cartridge in the mode record.
  void SetDensityCode(uint32_t code);
  // The device letter of IOCINFO ('m' a tape drive).
  void SetDeviceLetter(char letter);
  void SetDeviceNumber(int32_t number);
  // Request-sense answers report this length (0: the sense data's own).
  void SetSenseLength(uint32_t length);
  // The next `count` requests of `request` (a driver code, or 0 for read
  // and 1 for write) fail with `error` and keep this sense (key at 2, ASC
  // at 12, ASCQ at 13); error 0 fails without an error number.
  void FailRequest(unsigned long request, int count, int error, uint8_t key, uint8_t asc, uint8_t ascq);

  // The block id of a block index in the geometry.
  uint32_t BlockId(uint32_t index) const;
  int Requests(unsigned long request) const;
  std::vector<std::vector<uint8_t>> Displays() const;
  std::vector<std::vector<uint8_t>> Modes() const;
  // Tape operations asked (the 16-bit codes), in order.
  std::vector<int> TapeOps() const;

  struct State;

 private:
  std::string device_;
  State* state_;
};

}  // namespace zoztest
