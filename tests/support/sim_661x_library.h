// Test support: a 661X library manager behind the fake daemon. It keeps
// volumes in categories, drives by their device numbers, answers the six
// library operations as the library manager does (request fields in this
// machine's order, reply data big-endian), completes mounts, demounts and
// ejections through the completion query, and fails chosen requests with
// sense data. Every request is kept as the library type sent it. Never
// linked into the program.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/fake_hmz_daemon.h"

namespace zoztest {

class Sim661xLibrary {
 public:
  // Function codes of the library operations.
  static constexpr uint32_t kQuery = 0x045C6D37, kMount = 0x004C6D31, kDemount = 0x004C6D32,
                            kSetDevCat = 0x00406D39, kSetVolCat = 0x00506D34, kCompletion = 0x00586D38;

  explicit Sim661xLibrary(FakeHmzDaemon* daemon);
  ~Sim661xLibrary();

  struct Volume {
    uint16_t category = 0;
    uint8_t attribute = 0x00;  // device-attribute byte (bits 5-4: 00 CARTRIDGE, 01 6720, 10 6742)
    uint8_t flag = 0;          // 0 normal, 0x40 marked
  };
  struct Drive {
    std::string volume;        // "" empty
    uint8_t status = 0x40;     // bit 0x40: available to this server
    uint16_t category = 0;     // device category set by the server
  };
  // One request as received.
  struct Request {
    uint32_t function;
    std::vector<uint8_t> record;
  };
  // A request of `function` fails `count` times with the sense bytes and the
  // completion code (nonzero).
  struct Fault {
    uint32_t function;
    int count;
    std::vector<uint8_t> sense;
    int32_t completionCode = 1;
    uint32_t queryType = 0;    // for kQuery: only this query type (0 any)
  };

  void AddVolume(const std::string& name, uint16_t category, uint8_t attribute = 0, uint8_t flag = 0);
  void RemoveVolume(const std::string& name);
  void AddDrive(int32_t deviceNumber, const std::string& volume = "", uint8_t status = 0x40);
  void Fail(const Fault& fault);
  void ClearFaults();
  void LibraryState(uint16_t state);
  // Completion queries of the next asynchronous request say "in progress"
  // this many times first; `progressState` is what they report (3 in
  // progress, anything else an unknown state).
  void Progress(int times, uint8_t progressState = 3);
  // The awaited operation's completion code of the next asynchronous requests.
  void CompletionResult(int8_t result);

  // Called (outside the simulator's lock) when a cartridge goes into or
  // leaves a drive.
  std::function<void(int32_t device, const std::string& volume)> onMount;
  std::function<void(int32_t device)> onDemount;

  std::vector<Request> Requests();
  std::vector<uint32_t> Functions();
  int Count(uint32_t function);
  void ClearRequests();
  bool Has(const std::string& name);
  uint16_t CategoryOf(const std::string& name);  // 0 when absent
  std::string InDrive(int32_t device);
  uint16_t DeviceCategory(int32_t device);
  std::vector<std::string> InCategory(uint16_t category);

 private:
  int32_t Answer(uint8_t type, std::vector<uint8_t>& record);

  FakeHmzDaemon* daemon_;
  std::mutex mutex_;
  std::vector<std::string> order_;                 // volumes in the order they were added
  std::map<std::string, Volume> volumes_;
  std::map<int32_t, Drive> drives_;
  std::map<uint16_t, size_t> cursor_;              // next volume offered of a category
  std::vector<Fault> faults_;
  std::vector<Request> requests_;
  std::map<int32_t, int> pendingProgress_;         // request id -> in-progress answers left
  std::map<int32_t, int8_t> results_;
  int progressTimes_ = 0;
  uint8_t progressState_ = 3;
  int8_t result_ = 0;
  int32_t nextRequest_ = 0x100;
  uint16_t state_ = 0;
};

}  // namespace zoztest
