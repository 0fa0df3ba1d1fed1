// Test support: an adapter library's 24-entry function table (in the order
// of hbaNames) over adapters, ports and the SCSI devices each port maps, for
// SAN discovery. The test places `table()` into the SAN anchor; nothing in
// the program fills it. One instance lives at a time (the entries are plain
// functions). Never linked into the program.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "san/ps_hba.h"

namespace zoztest {

struct FakeHbaDevice {
  HbaWwn nodeWwn{};
  HbaWwn portWwn{};
  uint32_t osLun = 0, bus = 0, target = 0, fcId = 0;
  uint8_t deviceType = 0;  // standard INQUIRY byte 0
  std::string vendor, product;
  std::string serial;          // the VPD 80h text
  int serialLength = -1;       // the page's length byte (-1: the text's length)
  bool failInquiry = false;    // standard INQUIRY fails
  bool failSerial = false;     // VPD 80h fails
};

struct FakeHbaPort {
  std::string osDeviceName = "/dev/fcs000";
  std::vector<FakeHbaDevice> devices;
  int reportedPorts = -1;       // NumberofDiscoveredPorts (-1: the devices' count)
  bool moreDataUnchanged = false;  // the mapping answers 7 without a new count
  bool failAttributes = false;
};

struct FakeHbaAdapter {
  std::string name = "fcs0";
  std::vector<FakeHbaPort> ports;
  bool failOpen = false;
};

class FakeHbaLibrary {
 public:
  FakeHbaLibrary();
  ~FakeHbaLibrary();
  FakeHbaLibrary(const FakeHbaLibrary&) = delete;
  FakeHbaLibrary& operator=(const FakeHbaLibrary&) = delete;

  std::vector<FakeHbaAdapter> adapters;
  void* const* table() const { return table_; }

  // The rooms the target mappings were asked with, in order.
  std::vector<uint32_t> MappingRooms();
  int OpenAdapters() const { return open_.load(); }
  // While held, the library's load waits (at most a minute) in the caller's
  // discovery; Loading() tells that a discovery is waiting there.
  void HoldLoad(bool hold) { hold_ = hold; }
  bool Loading() const { return loading_.load(); }

  static FakeHbaLibrary* current;
  std::mutex mutex;
  std::vector<uint32_t> rooms;
  std::atomic<int> open_{0};
  std::atomic<bool> hold_{false};
  std::atomic<bool> loading_{false};

 private:
  void* table_[HBA_FUNCTION_COUNT] = {};
};

HbaWwn Wwn(uint64_t value);

}  // namespace zoztest
