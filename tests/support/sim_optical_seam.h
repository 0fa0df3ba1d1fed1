// Test support: an optical drive with a disk loaded, registered on the
// platform device seam (psDevSetHandlerForTest) under a device name, as the
// optical device driver presents it. The side of the disk is a sector
// image, a real file of sectors x sector size bytes; seeks, reads and
// writes move whole sectors (anything else fails with EINVAL). The driver
// requests: IOCINFO (device letter, sector size, number of sectors),
// ORVA_DDIOC_GET_MEDIUM_INFO (the write-protect byte at 20, the write-once
// flag at 21), ORVA_DDIOC_GET_DEVICE_INFO (the device group at 20),
// ORVA_DDIOC_RETURN_ERR (the failure of the last request: completion code
// at 4, a blank-sector flag at 8 and its address at 12), the readiness
// test, prepare, eject and the append position of a write-once disk (the
// sector after the last one written). On a write-once disk a read that
// reaches a sector never written fails with completion code 401 and the
// blank sector's address, and a sector is written once only (306). A write
// past the last sector fails with ENOSPC and 411. Faults: the next n
// requests of a kind fail with a completion code. Never linked into the
// program.
#pragma once

#include <cstdint>
#include <string>

namespace zoztest {

struct SimOpticalDisk {
  uint16_t sectorSize = 1024;
  uint32_t sectors = 4096;
  char letter = 'd';
  bool worm = false;
  bool writeProtected = false;
  uint32_t group = 8;
};

class SimOpticalDrive {
 public:
  enum Op { kSeek = 0, kRead = 1, kWrite = 2, kIoctl = 3, kReady = 4 };

  // Registers `device` for a drive holding a disk whose side is the image
  // file `image` (created at the disk's size); taken off the seam again by
  // the destructor.
  SimOpticalDrive(const std::string& image, const std::string& device, const SimOpticalDisk& disk = {});
  ~SimOpticalDrive();
  SimOpticalDrive(const SimOpticalDrive&) = delete;
  SimOpticalDrive& operator=(const SimOpticalDrive&) = delete;

  const std::string& device() const { return device_; }
  // The next `count` requests of `op` fail with `compcode` (EIO).
  void FailNext(Op op, int count, int compcode);
  // Raw bytes of the image, and raw writes that count as written sectors.
  std::string ReadRaw(uint64_t offset, size_t length) const;
  void WriteRaw(uint64_t offset, const std::string& bytes);
  // A volume header in the image: signature, name, side, start position.
  void PutHeader(const std::string& name, int side, uint32_t start, const std::string& signature = "$ORVA$00");
  int Requests(Op op) const;
  bool Ejected() const;

  struct State;

 private:
  std::string device_;
  State* state_;
};

}  // namespace zoztest
