/*
 * Builds and parses the verbs of the start-up exchanges and runs a loopback TCP server that
 * answers verbs from a table keyed by verb code. One thread accepts connections and starts a
 * serving thread for each; that thread receives a verb, records it, looks up its answer and sends
 * the replies in order. One mutex guards the answers, the options and the record, so a test can
 * change the script or read the record while connections are running.
 */
#include "tests/support/scripted_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>

namespace zoztest {

namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The name field of a verb: the pair at `pair` (offset from `dataStart`,
// length) gives its place.
std::string NameField(const Verb& v, size_t pair, size_t dataStart) {
  // The pair takes four bytes, offset then length. A verb too short for it gives an empty name, as
  // does a name that would run past the verb's end.
  if (v.bytes.size() < pair + 4) return "";
  size_t offset = TwoAt(v.bytes, pair);
  size_t length = TwoAt(v.bytes, pair + 2);
  if (dataStart + offset + length > v.bytes.size()) return "";
  return std::string(v.bytes.begin() + static_cast<long>(dataStart + offset),
                     v.bytes.begin() + static_cast<long>(dataStart + offset + length));
}

// Fills seven bytes from `at`, so `b` must reach at least to `at` + 6.
void PutDate(Bytes& b, size_t at, const std::tm& t) {
  PutTwo(b, at, static_cast<uint32_t>(t.tm_year));  // years since 1900, as the packed date holds it
  // tm_mon counts from 0, so January is stored as 1.
  b[at + 2] = static_cast<uint8_t>(t.tm_mon + 1);
  b[at + 3] = static_cast<uint8_t>(t.tm_mday);
  b[at + 4] = static_cast<uint8_t>(t.tm_hour);
  b[at + 5] = static_cast<uint8_t>(t.tm_min);
  b[at + 6] = static_cast<uint8_t>(t.tm_sec);
}

// Two seven-byte dates fill the 14-byte body: local time in bytes 4 to 10, GMT in bytes 11 to 17.
Bytes TimeQryResp() {
  Bytes v = ShortVerb(static_cast<uint8_t>(kTimeQryRespCode), Bytes(14, 0));
  std::time_t now = std::time(nullptr);
  std::tm local{}, gmt{};
  localtime_r(&now, &local);
  gmtime_r(&now, &gmt);
  PutDate(v, 4, local);
  PutDate(v, 11, gmt);
  return v;
}

}  // namespace

Bytes QueryServerOptionVerb(const std::string& name) {
  // For the name "ABC" the body is 25 bytes and the verb 37: the name takes bytes 33 to 35, and
  // byte 36 stays zero.
  Bytes body(34 - 12 + name.size(), 0);
  // Offsets below are those of the whole verb; the body starts at 12.
  Bytes v = ExtVerb(kQueryServerOptionCode, body);
  // The offset counts from byte 33, where the name area starts, so 0 points at the name itself.
  PutTwo(v, 13, 0);
  PutTwo(v, 15, static_cast<uint32_t>(name.size()));
  for (size_t i = 0; i < name.size(); ++i) v[33 + i] = static_cast<uint8_t>(name[i]);
  return v;
}

std::string QueriedOptionName(const Verb& query) { return NameField(query, 13, 33); }

Bytes QueryServerOptionRespVerb(const std::string& name, uint32_t rc, int32_t value) {
  // One byte more than the name needs, so that a zero byte follows it.
  Bytes v = ExtVerb(kQueryServerOptionRespCode, Bytes(56 - 12 + name.size() + 1, 0));
  PutFour(v, 13, rc);
  PutTwo(v, 17, 2);  // integer
  PutTwo(v, 19, 0);
  PutTwo(v, 21, static_cast<uint32_t>(name.size()));
  PutTwo(v, 23, static_cast<uint32_t>(name.size()));
  PutTwo(v, 25, 0);
  PutFour(v, 27, 0);
  // The value is stored twice; ParseQueryServerOptionResp reads the copy at 35.
  PutFour(v, 31, static_cast<uint32_t>(value));
  PutFour(v, 35, static_cast<uint32_t>(value));
  for (size_t i = 0; i < name.size(); ++i) v[56 + i] = static_cast<uint8_t>(name[i]);
  return v;
}

// An answer under 56 bytes gives the defaults. Its rc is then 0, as for a found option, but its
// kind is 0 instead of 2.
OptionAnswer ParseQueryServerOptionResp(const Verb& answer) {
  OptionAnswer a;
  if (answer.bytes.size() < 56) return a;
  a.rc = FourAt(answer.bytes, 13);
  a.kind = TwoAt(answer.bytes, 17);
  a.integer = static_cast<int32_t>(FourAt(answer.bytes, 35));
  a.name = NameField(answer, 19, 56);
  return a;
}

// `netDate` must point at seven readable bytes.
Bytes CancelOldSessionsVerb(const uint8_t* netDate, const std::string& serverName) {
  // The verb is 37 bytes plus the name. The name starts at 36, which leaves the last byte zero.
  Bytes v = ExtVerb(kCancelOldSessionsCode, Bytes(37 - 12 + serverName.size(), 0));
  v[12] = 1;
  for (int i = 0; i < 7; ++i) v[13 + i] = netDate[i];
  PutTwo(v, 20, 0);
  PutTwo(v, 22, static_cast<uint32_t>(serverName.size()));
  for (size_t i = 0; i < serverName.size(); ++i) v[36 + i] = static_cast<uint8_t>(serverName[i]);
  return v;
}

// Laid out like the verb above with a longer fixed part: the name starts at 49 and a zero byte
// ends the verb.
Bytes PmUnLoadDomainVerb(uint32_t domainId, uint8_t scope, const std::string& serverName) {
  Bytes v = ExtVerb(kPmUnLoadDomainCode, Bytes(50 - 12 + serverName.size(), 0));
  PutFour(v, 21, domainId);
  v[25] = scope;
  PutTwo(v, 26, 0);
  PutTwo(v, 28, static_cast<uint32_t>(serverName.size()));
  for (size_t i = 0; i < serverName.size(); ++i) v[49 + i] = static_cast<uint8_t>(serverName[i]);
  return v;
}

ScriptedPeer::ScriptedPeer() {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(a);
  // The port in `a` is still 0, so bind picks a free one and getsockname reads it back.
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      listen(listener_, 8) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    if (listener_ >= 0) close(listener_);
    // With -1 here listening() is false, and no thread has been started for the destructor to
    // join.
    listener_ = -1;
    return;
  }
  port_ = ntohs(a.sin_port);
  answers_[kPingCode] = [](const Verb& v) { return std::vector<Bytes>{v.bytes}; };
  answers_[kTimeQryCode] = [](const Verb&) { return std::vector<Bytes>{TimeQryResp()}; };
  // This answer locks the mutex itself, so it must be called without the mutex held, as AnswerTo
  // does.
  answers_[kQueryServerOptionCode] = [this](const Verb& v) {
    std::string name = QueriedOptionName(v);
    std::pair<uint32_t, int32_t> option{802, 0};
    {
      std::lock_guard<std::mutex> guard(mutex_);
      auto it = options_.find(name);
      if (it != options_.end()) option = it->second;
    }
    return std::vector<Bytes>{QueryServerOptionRespVerb(name, option.first, option.second)};
  };
  // Started last, so that the default answers are in place before another thread can look them up.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

ScriptedPeer::~ScriptedPeer() {
  stop_.store(true);
  // The acceptor ends first; after that no connection or serving thread can be added to the lists
  // walked below.
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard<std::mutex> guard(mutex_);
    for (int fd : clients_) shutdown(fd, SHUT_RDWR);
  }
  // Joined without the mutex, because a serving thread may still need it in AnswerTo to finish.
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  for (int fd : clients_) close(fd);
  if (listener_ >= 0) close(listener_);
}

void ScriptedPeer::SetOption(const std::string& name, int32_t value, uint32_t rc) {
  std::lock_guard<std::mutex> guard(mutex_);
  // The pair holds rc first, the reverse of the parameter order.
  options_[name] = {rc, value};
}

// The answer runs on the serving threads, possibly on several at once, so data it shares needs its
// own guard. An empty function means no reply.
void ScriptedPeer::SetAnswer(uint32_t code, Answer answer) {
  std::lock_guard<std::mutex> guard(mutex_);
  answers_[code] = std::move(answer);
}

std::vector<Verb> ScriptedPeer::Received() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return received_;
}

int ScriptedPeer::Count(uint32_t code) const {
  std::lock_guard<std::mutex> guard(mutex_);
  int n = 0;
  for (const Verb& v : received_) n += v.code() == code ? 1 : 0;
  return n;
}

// Counts verbs since construction, not since the call: one that arrived earlier satisfies the wait
// at once.
bool ScriptedPeer::WaitFor(uint32_t code, int count, int timeoutMs) const {
  int64_t end = NowMs() + timeoutMs;
  while (Count(code) < count) {
    if (NowMs() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void ScriptedPeer::AcceptLoop() {
  while (!stop_.load()) {
    pollfd p{listener_, POLLIN, 0};
    // The 50 ms bound lets the loop notice `stop_` soon even when nobody connects.
    if (poll(&p, 1, 50) != 1) continue;
    int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    SetNoDelay(fd);
    connections_.fetch_add(1);
    std::lock_guard<std::mutex> guard(mutex_);
    clients_.push_back(fd);
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

std::vector<Bytes> ScriptedPeer::AnswerTo(const Verb& verb) {
  Answer answer;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Recorded before the answer is sent, so a test that has the reply already finds the verb in
    // Received().
    received_.push_back(verb);
    auto it = answers_.find(verb.code());
    if (it != answers_.end()) answer = it->second;
  }
  // Runs on a copy after the mutex is released, since an answer may lock it. A code without an
  // answer gets no reply and the connection stays open.
  return answer ? answer(verb) : std::vector<Bytes>{};
}

void ScriptedPeer::Serve(int fd) {
  // The socket stays the peer's: it is closed at destruction, after this
  // thread has ended, so a number is never reused under a running thread.
  // The destructor shuts the socket down, which ends a receive at once.
  VerbClient connection(dup(fd));
  constexpr int kIdleBoundMs = 10 * 60 * 1000;
  while (!stop_.load()) {
    std::optional<Verb> verb = connection.Receive(kIdleBoundMs);
    // A closed connection, a shutdown or ten minutes without a verb ends this thread.
    if (!verb) return;
    for (const Bytes& reply : AnswerTo(*verb))
      if (!connection.Send(reply)) return;
  }
}

}  // namespace zoztest
