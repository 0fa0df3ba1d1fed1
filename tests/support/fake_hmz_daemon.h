// Test support: a library manager daemon of the 661X protocol on a UNIX
// stream socket in a test's directory. It answers opens (20h, 32h) with the
// descriptor scripted for the name (-1 for others), closes (26h) with the
// scripted status, and library requests with the status and then, when the
// status is 0, the record read back with the scripted return code in its
// return-code field. It can close a connection right after the header.
// Never linked into the program.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zoztest {

class FakeHmzDaemon {
 public:
  explicit FakeHmzDaemon(const std::string& socketPath);  // listening when ok()
  ~FakeHmzDaemon();
  FakeHmzDaemon(const FakeHmzDaemon&) = delete;
  FakeHmzDaemon& operator=(const FakeHmzDaemon&) = delete;

  bool ok() const { return listener_ >= 0; }

  // One request as the daemon received it.
  struct Seen {
    uint8_t type = 0;
    std::string name;      // bytes 1-35 up to the terminator
    int32_t word = 0;      // bytes 36-39: partition or descriptor
    int32_t pid = 0;       // bytes 40-43
    std::vector<uint8_t> record;
  };
  std::vector<Seen> Requests();

  // The script.
  void Descriptor(const std::string& name, int32_t descriptor);
  void Status(int32_t status);           // answer of closes and requests
  void ReturnCode(int32_t returnCode);   // written into a request's record
  void CloseAfterHeader(bool on);
  // A library manager behind the daemon: it sees each library request's
  // type and record, fills the record's reply and returns the code for the
  // record's return-code field. Null: the record goes back unchanged with
  // the scripted return code.
  using Responder = std::function<int32_t(uint8_t type, std::vector<uint8_t>& record)>;
  void SetResponder(Responder responder);

 private:
  void Serve();
  void Handle(int connection);

  std::string path_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, int32_t> descriptors_;
  int32_t status_ = 0;
  int32_t returnCode_ = 0;
  bool closeAfterHeader_ = false;
  Responder responder_;
  std::vector<Seen> seen_;
};

}  // namespace zoztest
