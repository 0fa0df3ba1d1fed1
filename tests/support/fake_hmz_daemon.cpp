/*
 * Plays the daemon's end of the socket on one thread, with one request to a connection: Serve
 * accepts, Handle reads the 44-byte header, answers and the connection is closed. Connections are
 * served one after another, so a slow client holds up the next. The script and the list of seen
 * requests are shared with the test's thread under mutex_, which is not held during socket reads
 * and writes.
 */
#include "tests/support/fake_hmz_daemon.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace zoztest {
namespace {

// The daemon's own view of the request types: record length and the offset
// of the return-code field (-1 none).
struct Type {
  uint8_t type;
  int length;
  int returnCodeAt;
};
constexpr Type kTypes[] = {{0x0C, 64, 20},   {0x07, 68, 20},     {0x0F, 72, 28},     {0x01, 76, 28},
                           {0x02, 76, 28},   {0x03, 80, 28},     {0x0A, 80, 28},     {0x21, 88, 16},
                           {0x34, 106, -1},  {0x0D, 596, 24},    {0x0E, 596, 24},    {0x18, 1116, 40},
                           {0x22, 4132, 20}, {0x36, 0x8C00, -1}, {0x35, 0xB400, -1}};

// The limit holds for each wait, not for a whole record: every piece that arrives starts it anew.
constexpr int kWaitMs = 10000;

// False on a timeout, an error or an early end of the stream; the bytes read so far stay in the
// buffer.
bool ReadAll(int fd, void* buffer, size_t length) {
  auto* p = static_cast<uint8_t*>(buffer);
  while (length > 0) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, kWaitMs) <= 0) return false;
    ssize_t n = read(fd, p, length);
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}
bool WriteAll(int fd, const void* data, size_t length) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (length > 0) {
    // Without MSG_NOSIGNAL a client that has hung up would end the test process by SIGPIPE; this
    // way the send just fails.
    ssize_t n = send(fd, p, length, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}
int32_t Word(const uint8_t* p) {
  // Copied because the field may be unaligned; the value is in the host's byte order.
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

FakeHmzDaemon::FakeHmzDaemon(const std::string& socketPath) : path_(socketPath) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path that fills sun_path would leave no room for its terminator. As with the other failures
  // here, listener_ stays -1, no thread starts and ok() is false.
  if (path_.size() >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, path_.data(), path_.size());
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  if (s < 0) return;
  // A socket file left by an earlier run would make bind fail.
  unlink(path_.c_str());
  if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(s, 16) != 0) {
    close(s);
    return;
  }
  // Set before the thread starts, because Serve polls it without a lock.
  listener_ = s;
  thread_ = std::thread([this] { Serve(); });
}

FakeHmzDaemon::~FakeHmzDaemon() {
  // The thread must be joined before the listener is closed, as it still polls it. An idle thread
  // sees the flag within about 50 ms; one that waits for a client's bytes may take up to kWaitMs.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) {
    close(listener_);
    unlink(path_.c_str());
  }
}

std::vector<FakeHmzDaemon::Seen> FakeHmzDaemon::Requests() {
  std::lock_guard<std::mutex> g(mutex_);
  return seen_;
}
void FakeHmzDaemon::Descriptor(const std::string& name, int32_t descriptor) {
  std::lock_guard<std::mutex> g(mutex_);
  descriptors_[name] = descriptor;
}
void FakeHmzDaemon::Status(int32_t status) {
  std::lock_guard<std::mutex> g(mutex_);
  status_ = status;
}
void FakeHmzDaemon::ReturnCode(int32_t returnCode) {
  std::lock_guard<std::mutex> g(mutex_);
  returnCode_ = returnCode;
}
void FakeHmzDaemon::CloseAfterHeader(bool on) {
  std::lock_guard<std::mutex> g(mutex_);
  closeAfterHeader_ = on;
}

void FakeHmzDaemon::SetResponder(Responder responder) {
  std::lock_guard<std::mutex> g(mutex_);
  responder_ = std::move(responder);
}

void FakeHmzDaemon::Serve() {
  while (!stop_) {
    pollfd pfd{listener_, POLLIN, 0};
    if (poll(&pfd, 1, 50) <= 0) continue;
    int c = accept(listener_, nullptr, nullptr);
    if (c < 0) continue;
    Handle(c);
    close(c);
  }
}

void FakeHmzDaemon::Handle(int c) {
  uint8_t header[44];
  if (!ReadAll(c, header, sizeof header)) return;
  Seen seen;
  seen.type = header[0];
  // The name may fill its 35 bytes without a terminator, so the length is bounded.
  seen.name.assign(reinterpret_cast<const char*>(header + 1), strnlen(reinterpret_cast<const char*>(header + 1), 35));
  seen.word = Word(header + 36);
  seen.pid = Word(header + 40);
  int32_t status, returnCode, descriptor = -1;
  bool early;
  {
    std::lock_guard<std::mutex> g(mutex_);
    status = status_;
    returnCode = returnCode_;
    early = closeAfterHeader_;
    // An open of type 0x32 is scripted per partition: name "/dev/a" with word 2 is looked up as
    // "/dev/a/qvr2". A name not scripted keeps descriptor -1.
    std::string key = seen.name + (seen.type == 0x32 ? "/qvr" + std::to_string(seen.word) : "");
    auto it = descriptors_.find(key);
    if (it != descriptors_.end()) descriptor = it->second;
  }
  // Stores `seen` as it stands at the call, so a request that ends early is listed with an empty
  // record.
  auto record = [&] {
    std::lock_guard<std::mutex> g(mutex_);
    seen_.push_back(seen);
  };
  if (early) {
    record();
    return;
  }
  // Each request is recorded before its last answer leaves, so a client
  // that got its answer finds the request recorded.
  if (seen.type == 0x20 || seen.type == 0x32) {
    record();
    WriteAll(c, &descriptor, 4);
    return;
  }
  const Type* type = nullptr;
  for (const Type& t : kTypes)
    if (t.type == seen.type) type = &t;
  // With any of these the exchange ends at the status; no record is read, even if the client sends
  // one.
  if (seen.type == 0x26 || type == nullptr || status != 0) {
    record();
    WriteAll(c, &status, 4);
    return;
  }
  // The status leaves before the record is read, since a client may wait for it before sending the
  // record.
  if (!WriteAll(c, &status, 4)) {
    record();
    return;
  }
  seen.record.resize(static_cast<size_t>(type->length));
  // After a short read the recorded bytes keep their full length, with zeros where nothing
  // arrived.
  if (!ReadAll(c, seen.record.data(), seen.record.size())) {
    record();
    return;
  }
  // A copy, so that the request stays recorded as received while the responder changes the answer.
  std::vector<uint8_t> answer = seen.record;
  Responder responder;
  {
    std::lock_guard<std::mutex> g(mutex_);
    // Copied out so that it runs without mutex_ and may itself call the daemon's methods.
    responder = responder_;
  }
  // The responder's value replaces the scripted code. It must leave the record long enough for the
  // return-code field written next.
  if (responder) returnCode = responder(seen.type, answer);
  if (type->returnCodeAt >= 0) std::memcpy(answer.data() + type->returnCodeAt, &returnCode, 4);
  record();
  WriteAll(c, answer.data(), answer.size());
}

}  // namespace zoztest
