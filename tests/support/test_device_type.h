// A device type of the tests, never part of the program: volumes are files
// in a directory the test names (they outlive a killed process), with a
// capacity and its end of volume, two sides, an append position and wasted
// space, a mount delay, injectable failures and requests that a test can
// hold, scratch volumes named SCR0001 and on, deletions and rejections
// recorded, and the attribute rules of device classes. Installed into an unused
// row of both operation vectors and of the Device Support Table (a copy of
// media management's table with the test entries) while an instance lives
// (one at a time). An instance starts the device layer's first phase, and
// with it media management's, when they have not started yet.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct MmsDriveDesc;

namespace testdev {

constexpr int kRow = 24;               // the device type code of the test type
constexpr const char* kName = "TESTDEV";
constexpr int kEndOfVolume = 32;       // a write that met the capacity
constexpr uint32_t kFormat1 = 0x1;     // "TD1"
constexpr uint32_t kFormat2 = 0x2;     // "TD2", named 0x40 by older definitions

class TestDeviceType {
 public:
  explicit TestDeviceType(const std::string& directory);
  ~TestDeviceType();
  TestDeviceType(const TestDeviceType&) = delete;
  TestDeviceType& operator=(const TestDeviceType&) = delete;

  void SetCapacity(uint64_t bytes);
  // What a write that meets the capacity answers with the bytes it took:
  // kEndOfVolume unless told otherwise (0, as optical sides answer).
  void SetEndOfVolumeResult(int rc);
  void SetTwoSided(bool twoSided);
  void SetMountDelayMs(int ms);
  // Whether the type fills the SKIPFORWARD slot (it does unless told not
  // to; a type without it is skipped over by reading).
  void SetSkipForwardSlot(bool filled);
  // Volumes given to the DeleteVolume and RejectVolume services, in turn.
  std::vector<std::string> Deleted() const;
  std::vector<std::string> Rejected() const;
  // Operation `op` (a slot of the volume vector) fails with `rc` once it has
  // been called `afterCalls` times: once, or from then on.
  void InjectFault(int op, int afterCalls, int rc, bool persistent);
  int FaultsInjected() const;
  // Requests of `op` wait, once they have started, until Release (each wait
  // is bounded at 30 seconds).
  void Hold(int op);
  void Release();
  int Started(int op) const;       // calls of `op` that have started
  int MostAtOnce(int op) const;    // largest number of calls of `op` running together
  // The attribute services of the test type are also put into row `row`
  // (another device type) with a Device Support Table entry when the table
  // has none for it (a type of the table keeps its own entry); taken out
  // again with this instance.
  void ServeAttributesFor(int row, const char* name);
  // The file of a volume's side (1 side A, 2 side B).
  std::string VolumePath(const std::string& volume, int side) const;

 private:
  std::vector<int> rows_;
};

}  // namespace testdev
