// Helpers of the communication-method tests: the kernel services brought up
// once, the output service with its console in a file, a fresh platform
// option record whose acceptors listen on free loopback ports, the session
// handler that a test installs for the session threads, loopback client
// sockets and bounded waits.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/pk_int.h"
#include "contract/comm.h"
#include "session/comm_int.h"
#include "contract/sm_desc.h"
#include "tests/support/process.h"
#include "tests/support/kernel_services.h"

namespace commtest {

// The anchor, the pools and the thread package once per process; the test's
// main thread keeps the signal mask it had.
using zoztest::EnsureKernel;

using zoztest::PollUntil;

// Live tracked blocks allocated by the TCP/IP method (records and buffers).
inline int LiveTcpBlocks() {
  static pk::AllocGroup groups[pk::PK_ALLOC_TABLE_ENTRIES];
  bool ranOut = false;
  int n = pk::CollectAllocGroups(groups, pk::PK_ALLOC_TABLE_ENTRIES, &ranOut);
  int count = 0;
  for (int i = 0; i < n; ++i) {
    std::string file = groups[i].file != nullptr ? groups[i].file : "";
    if (file.size() >= 17 && file.compare(file.size() - 17, 17, "session/tcpip.cpp") == 0) count += groups[i].count;
  }
  return count;
}

// Whether the session-lock list holds a node for the number (looked at under
// the list's mutex, without taking the node's lock).
inline bool LockListed(int32_t sessionNumber) {
  SessionLockList* list = comm::SessionLocks();
  if (list == nullptr) return false;
  bool found = false;
  pkAcquireMutex(&list->mutex);
  for (SessionLockNode* node = list->head; node != nullptr; node = node->next)
    if (node->sessionNumber == sessionNumber) found = true;
  pkReleaseMutex(&list->mutex);
  return found;
}

// ---------------------------------------------------------------------------
// Session handler of the tests
// ---------------------------------------------------------------------------

// What a test's handler does with one accepted connection; its result is the
// session's result.
using Handler = std::function<int(const CommMethodVector& vector)>;

inline std::mutex& HandlerMutex() {
  static std::mutex m;
  return m;
}
inline Handler& CurrentHandler() {
  static Handler h;
  return h;
}

inline int TestSessionEntry(void* handle, CommBeginRtn begin, CommSendRtn send, CommRecvRtn recv,
                            CommFlushRtn flush, CommAbortRtn abort, CommQryMethodRtn qryMethod,
                            CommQueryAddressRtn queryAddress, CommAuthenticateRtn authenticate) {
  CommMethodVector vector{handle, begin, send, recv, flush, abort, qryMethod, queryAddress, authenticate, nullptr,
                          nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  tcpCompleteVector(&vector);
  Handler handler;
  {
    std::lock_guard<std::mutex> guard(HandlerMutex());
    handler = CurrentHandler();
  }
  return handler ? handler(vector) : 3;
}

inline void SetHandler(Handler handler) {
  {
    std::lock_guard<std::mutex> guard(HandlerMutex());
    CurrentHandler() = std::move(handler);
  }
  comm::SetSessionEntry(TestSessionEntry);
}

// ---------------------------------------------------------------------------
// Loopback sockets of the test side
// ---------------------------------------------------------------------------

inline sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A client connected to the loopback port, or -1.
inline int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a = Loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Whether a client can connect to the loopback port (the connection is
// closed again at once).
inline bool CanConnect(int port) {
  int fd = Connect(port);
  if (fd < 0) return false;
  close(fd);
  return true;
}

inline int LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t length = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  return ntohs(a.sin_port);
}

// A listening socket on a free loopback port.
inline int Listen(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, 4) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  *port = LocalPort(fd);
  return fd;
}

// A loopback port on which nothing listens (bound and released at once).
inline int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(0);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  int port = LocalPort(fd);
  close(fd);
  return port;
}

// Accepts one connection within the bound, or -1.
inline int AcceptWithin(int listener, int limitMs = 20000) {
  pollfd p{listener, POLLIN, 0};
  if (poll(&p, 1, limitMs) != 1) return -1;
  return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

inline bool SendAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads exactly `length` bytes within the bound; nullopt on end, error or
// time-out.
inline std::optional<std::string> ReadExactly(int fd, size_t length, int limitMs = 20000) {
  std::string out;
  int64_t end = pkMonotonicMs() + limitMs;
  while (out.size() < length) {
    int64_t left = end - pkMonotonicMs();
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) != 1) return std::nullopt;
    char buffer[65536];
    size_t want = length - out.size() < sizeof(buffer) ? length - out.size() : sizeof(buffer);
    ssize_t n = recv(fd, buffer, want, 0);
    if (n <= 0) return std::nullopt;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

// Reads until the peer ends the connection, within the bound: everything
// read, or nullopt when the end did not come.
inline std::optional<std::string> ReadToEnd(int fd, int limitMs = 20000) {
  std::string out;
  int64_t end = pkMonotonicMs() + limitMs;
  for (;;) {
    int64_t left = end - pkMonotonicMs();
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) != 1) return std::nullopt;
    char buffer[65536];
    ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n == 0) return out;
    if (n < 0) return errno == ECONNRESET ? std::optional<std::string>(out) : std::nullopt;
    out.append(buffer, static_cast<size_t>(n));
  }
}

// A session descriptor of type `type` and number `number` as a node's
// session starts (no object data pending, no CRC), with staging and push
// buffers of `bufferSize` bytes each and the communication method `comm`.
inline SessionDescriptor* NewSessionDescriptor(uint8_t type, uint32_t number, uint32_t bufferSize,
                                               const CommMethodVector& comm) {
  auto* s = static_cast<SessionDescriptor*>(std::calloc(1, sizeof(SessionDescriptor)));
  std::memcpy(s->eyeCatcher, "SESSDESC", 8);
  s->sessType = type;
  s->sessNum = number;
  s->dataPending = -1;
  s->crcMode = SM_CRC_NO;
  s->clientKind = SM_CLIENT_NODE;
  s->verbBufPtr = static_cast<unsigned char*>(PK_ALLOC(bufferSize));
  s->verbBufSize = bufferSize;
  s->pushBufPtr = static_cast<unsigned char*>(PK_ALLOC(bufferSize));
  s->pushBufSize = bufferSize;
  s->comm = comm;
  return s;
}

// As NewSessionDescriptor makes it with buffers of 512 bytes, the running
// session of the node NODE1 on Linux86.
inline SessionDescriptor* NewRunningNode1Session(uint8_t type, uint32_t number, const CommMethodVector& comm) {
  SessionDescriptor* s = NewSessionDescriptor(type, number, 512, comm);
  s->state = SESS_STATE_RUNNING;
  std::snprintf(s->nodeName, sizeof(s->nodeName), "%s", "NODE1");
  std::snprintf(s->platform, sizeof(s->platform), "%s", "Linux86");
  return s;
}

// Frees what NewSessionDescriptor made (nothing when `s` is null).
inline void FreeSessionDescriptor(SessionDescriptor* s) {
  if (s == nullptr) return;
  PK_FREE(s->verbBufPtr);
  PK_FREE(s->pushBufPtr);
  std::free(s);
}

// ---------------------------------------------------------------------------
// Fixture
// ---------------------------------------------------------------------------

class CommFixture : public testing::Test {
 protected:
  void SetUp() override {
    EnsureKernel();
    ASSERT_NO_FATAL_FAILURE(zoztest::StartMessagesAndConsole(&savedDir_, dir_.file("console.txt"), &console_));

    savedPlatform_ = pkGetAnchor(ANCHOR_PLATFORM_OPTIONS);
    platform_ = static_cast<PlatformOptions*>(std::calloc(1, sizeof(PlatformOptions)));
    pkSetAnchor(ANCHOR_PLATFORM_OPTIONS, platform_);
    psOptionsDefaults();
    PsActivateConsoleOutput();
    // Free loopback ports: the system chooses them.
    platform_->tcpPort = 0;
    platform_->httpPort = 0;
    comm::SetListenAddress(htonl(INADDR_LOOPBACK), true);
    comm::ResetOpenRoutines();
  }

  void TearDown() override {
    tcpHalt();
    httpHalt();
    // The session threads read the options: they end before those are freed.
    EXPECT_TRUE(PollUntil([] { return comm::LiveTcpSessions() == 0; }))
        << comm::LiveTcpSessions() << " session threads still run";
    comm::SetSessionEntry(nullptr);
    {
      std::lock_guard<std::mutex> guard(HandlerMutex());
      CurrentHandler() = nullptr;
    }
    comm::ResetOpenRoutines();
    outChangeStdOut(nullptr, nullptr);
    if (console_ != nullptr) std::fclose(console_);
    pkSetAnchor(ANCHOR_PLATFORM_OPTIONS, savedPlatform_);
    std::free(platform_);
    if (savedDir_) setenv("ZOZUZAR_DIR", savedDir_->c_str(), 1);
    else unsetenv("ZOZUZAR_DIR");
  }

  // Starts the methods of the record and waits until the expected acceptors
  // listen; the TCP port, or 0.
  int StartMethods(bool expectTcp = true, bool expectHttp = false) {
    EXPECT_EQ(psCommInit(), 0);
    if (expectTcp) {
      EXPECT_TRUE(PollUntil([] { return comm::ListenPort(0) != 0; }));
    }
    if (expectHttp) {
      EXPECT_TRUE(PollUntil([] { return comm::ListenPort(1) != 0; }));
    }
    return comm::ListenPort(0);
  }

  std::string Console() {
    std::fflush(console_);
    return dir_.read("console.txt");
  }

  // Console lines are cut at the console width: the text is looked for with
  // the line breaks read as blanks.
  bool ConsoleHas(const std::string& text) {
    std::string flat = Console();
    for (char& ch : flat)
      if (ch == '\n') ch = ' ';
    return flat.find(text) != std::string::npos;
  }
  // For messages that other threads issue.
  bool ConsoleGets(const std::string& text) { return PollUntil([&] { return ConsoleHas(text); }); }

  zoztest::TempDir dir_;
  FILE* console_ = nullptr;
  PlatformOptions* platform_ = nullptr;
  void* savedPlatform_ = nullptr;
  std::optional<std::string> savedDir_;
};

}  // namespace commtest
