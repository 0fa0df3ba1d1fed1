// Test support: a small scripted database-server peer. It listens on a free
// loopback port, reads verbs with the project's own verb client and answers
// each by a script: by default the exchanges of the agent's start-up (the
// option query, the time query and Ping are answered; the cancel of old
// sessions and the release of policy domains have no answer). A test can
// replace any answer and reads back every verb the peer received.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/verb_client.h"

namespace zoztest {

// Codes and layouts of the start-up exchanges with the database server.
constexpr uint32_t kPingCode = 0x18;
constexpr uint32_t kTimeQryCode = 0xB6;
constexpr uint32_t kTimeQryRespCode = 0xB7;
constexpr uint32_t kQueryServerOptionCode = 0x7A00;
constexpr uint32_t kQueryServerOptionRespCode = 0x7B00;
constexpr uint32_t kPmUnLoadDomainCode = 0x8300;
constexpr uint32_t kCancelOldSessionsCode = 0x9400;

// QueryServerOption for `name`: 34 bytes and the name; the name starts at 33
// and its zero byte is the last byte.
Bytes QueryServerOptionVerb(const std::string& name);
// The name that a QueryServerOption asks for.
std::string QueriedOptionName(const Verb& query);
// QueryServerOptionResp of an integer option (rc 0), or of a failure code.
Bytes QueryServerOptionRespVerb(const std::string& name, uint32_t rc, int32_t value);
// The code, kind and integer of a QueryServerOptionResp.
struct OptionAnswer {
  uint32_t rc = 0;
  uint32_t kind = 0;
  int32_t integer = 0;
  std::string name;
};
OptionAnswer ParseQueryServerOptionResp(const Verb& answer);
// CancelOldSessions with the start time (7-byte network date) and the name.
Bytes CancelOldSessionsVerb(const uint8_t* netDate, const std::string& serverName);
// PmUnLoadDomain for a domain and a scope, with the agent's name.
Bytes PmUnLoadDomainVerb(uint32_t domainId, uint8_t scope, const std::string& serverName);

class ScriptedPeer {
 public:
  // The verbs sent back for a verb received (none: no answer).
  using Answer = std::function<std::vector<Bytes>(const Verb& received)>;

  ScriptedPeer();
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  bool listening() const { return listener_ >= 0; }
  int port() const { return port_; }

  // The answer of the option query for `name`: an integer option, or `rc`
  // (802: the server has no such option). Unknown names answer 802.
  void SetOption(const std::string& name, int32_t value, uint32_t rc = 0);
  // Replaces the answer to a code.
  void SetAnswer(uint32_t code, Answer answer);

  std::vector<Verb> Received() const;
  int Count(uint32_t code) const;
  // Waits until `count` verbs of the code have arrived.
  bool WaitFor(uint32_t code, int count = 1, int timeoutMs = 20000) const;
  int connections() const { return connections_.load(); }

 private:
  void AcceptLoop();
  void Serve(int fd);
  std::vector<Bytes> AnswerTo(const Verb& verb);

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::map<uint32_t, Answer> answers_;
  std::map<std::string, std::pair<uint32_t, int32_t>> options_;
  std::vector<Verb> received_;
  std::vector<int> clients_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace zoztest
