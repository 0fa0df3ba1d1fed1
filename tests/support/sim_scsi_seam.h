// Test support: the simulated drives and changers of a SimScsiTarget on the
// platform device seam (psDevSetHandlerForTest). A registered device name
// opens as a device record of the SCSI driver bound to the target; ioctl
// hands the request code and record to dd_ioctl; read and write issue READ
// and WRITE on the same record and answer with the bytes moved, 0 at a
// filemark, -1 with ENOSPC when a write ends at the end of the medium
// unwritten (and, once, for the write after the one that met the early
// warning: nothing of it is written), else -1 with EIO (ORVA_DDIOC_RETURN_ERR then reports the
// failure). Never linked into the program.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "san/dd.h"
#include "tests/support/sim_scsi_target.h"

namespace zoztest {

// The environment of a test program started as the program: the target's
// directory and the names to register ("name=device" pairs, comma
// separated; an optional ":initiator" after the device).
constexpr const char* kSimScsiDirEnv = "ZOZ_SIM_SCSI_DIR";
constexpr const char* kSimScsiDevicesEnv = "ZOZ_SIM_SCSI_DEVICES";

class SimScsiSeam {
 public:
  // The seam over a target that the caller keeps alive.
  explicit SimScsiSeam(SimScsiTarget* target);
  // The seam over a target of its own on `directory`.
  explicit SimScsiSeam(const std::string& directory);
  ~SimScsiSeam();  // unregisters its names; open records are freed
  SimScsiSeam(const SimScsiSeam&) = delete;
  SimScsiSeam& operator=(const SimScsiSeam&) = delete;

  // Registers `name` for the target's drive or changer `device`, opened as
  // the initiator `initiator`; false for an empty name.
  bool Register(const std::string& name, const std::string& device, const std::string& initiator = "I0");
  // The seam of the environment's directory and names, or null when the
  // directory is not set.
  static std::unique_ptr<SimScsiSeam> FromEnvironment();

  SimScsiTarget* target() const { return target_; }
  // The device record behind an open descriptor, or null (tests only).
  dev_info* Record(int fd);

  struct Name;  // one registered name

 private:
  static int Open(void* context, const char* name, int flags, int fd);
  static int Close(void* context, int fd);
  static ssize_t Read(void* context, int fd, void* buffer, size_t count);
  static ssize_t Write(void* context, int fd, const void* buffer, size_t count);
  static int Ioctl(void* context, int fd, unsigned long request, void* argument);

  std::unique_ptr<SimScsiTarget> owned_;
  SimScsiTarget* target_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Name>> names_;
  std::map<int, std::unique_ptr<dev_info>> open_;
  // Per descriptor: 1 the last write met the early warning, 2 the write
  // after it was refused (until the close).
  std::map<int, int> warnings_;
};

}  // namespace zoztest
