// Helpers of the sign-on tests: a session whose connection is one end of a
// loopback socket pair (the other end is the project's verb client) and the
// console in a file; the client's side of the DES challenge exchange is the
// client node's (tests/support/node_client.h).
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kernel/des.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "contract/sm.h"
#include "contract/sm_desc.h"
#include "contract/verb.h"
#include "tests/session/comm_test_support.h"
#include "tests/support/node_client.h"
#include "tests/support/process.h"
#include "tests/support/verb_client.h"
#include "tests/support/kernel_services.h"
#include "tests/support/socket_io.h"

namespace signontest {

using zoztest::Bytes;
using zoztest::ShortVerb;
using zoztest::VerbClient;

using commtest::EnsureKernel;

// The session manager's record of these tests: its mutex, and the
// affinity and accounting mutexes that a node session's end takes.
inline SmAnchor* TestAnchor() {
  static SmAnchor anchor = [] {
    SmAnchor a{};
    pkCreateMutex(&a.mutex);
    pkCreateMutex(&a.affinityMutex);
    pkCreateMutex(&a.acctMutex);
    return a;
  }();
  return &anchor;
}

inline int ConnSend(void* handle, const void* bytes, int32_t length) {
  int fd = *static_cast<int*>(handle);
  return zoztest::SendAll(fd, bytes, length);
}
inline int ConnRecv(void* handle, void* buffer, int32_t length) {
  int fd = *static_cast<int*>(handle);
  return zoztest::RecvAll(fd, buffer, length);
}
inline int ConnFlush(void*) { return 0; }
inline void ConnAbort(void* handle) { shutdown(*static_cast<int*>(handle), SHUT_RDWR); }
inline const char* ConnMethod(void*) { return "Tcp/Ip"; }

// A node session (number `number`) on the socket `*fd`, with staging and
// push buffers of 512 bytes; freed with FreeSocketSession.
inline SessionDescriptor* NewSocketSession(int* fd, uint32_t number) {
  return commtest::NewSessionDescriptor(
      SM_SESS_NODE, number, 512,
      CommMethodVector{fd, nullptr, ConnSend, ConnRecv, ConnFlush, ConnAbort, ConnMethod, nullptr, nullptr, nullptr,
                       nullptr, nullptr, nullptr, nullptr, nullptr, nullptr});
}
inline void FreeSocketSession(SessionDescriptor* s) {
  if (s == nullptr) return;
  PK_FREE(s->verbBufPtr);
  PK_FREE(s->pushBufPtr);
  if (s->eventVectors != nullptr) PK_FREE(s->eventVectors);
  std::free(s);
}

// The client's side of the password exchange lives in the project's client
// node (tests/support/node_client.h); the sign-on tests use it from here.
using zoztest::AuthData;
using zoztest::Cat;
using zoztest::Cipher;
using zoztest::ClientProve;
using zoztest::Decipher;
using zoztest::Encipher;
using zoztest::ExPart;
using zoztest::PasswordKey;
using zoztest::Random8;
using zoztest::SignOnAuth;
using zoztest::SignOnAuthEx;
using zoztest::Slice;

// A session on a socket pair; the test plays the client on `peer_`. `Base`
// is the fixture it runs on (a database with node rows, for example), set
// up first and torn down last.
template <class Base>
class SignOnTestOn : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    if (this->HasFatalFailure()) return;
    EnsureKernel();
    ASSERT_NO_FATAL_FAILURE(zoztest::StartMessagesAndConsole(&savedDir_, dir_.file("console.txt"), &console_));
    savedAnchor_ = pkGetAnchor(ANCHOR_SESSION);
    pkSetAnchor(ANCHOR_SESSION, TestAnchor());

    int peerFd = -1;
    ASSERT_TRUE(zoztest::SocketPair(&fd_, &peerFd));
    peer_ = std::make_unique<VerbClient>(peerFd);
    s_ = NewSocketSession(&fd_, 7);
    s_->authRequired = 1;
    std::snprintf(s_->nodeName, sizeof(s_->nodeName), "%s", "NODE1");
    std::snprintf(s_->platform, sizeof(s_->platform), "%s", "Linux86");
  }

  void TearDown() override {
    FreeSocketSession(s_);
    peer_.reset();
    if (fd_ >= 0) close(fd_);
    pkSetAnchor(ANCHOR_SESSION, savedAnchor_);
    outChangeStdOut(nullptr, nullptr);
    if (console_ != nullptr) std::fclose(console_);
    if (savedDir_) setenv("ZOZUZAR_DIR", savedDir_->c_str(), 1);
    else unsetenv("ZOZUZAR_DIR");
    Base::TearDown();
  }

  void SetCap(int bit) { smSetCapability(s_->clientCaps, bit); }
  int Reason() {
    pkAcquireMutex(&TestAnchor()->mutex);
    int r = s_->termReason;
    pkReleaseMutex(&TestAnchor()->mutex);
    return r;
  }
  std::string Console() {
    std::fflush(console_);
    return dir_.read("console.txt");
  }
  bool Issued(int number) {
    char id[16];
    std::snprintf(id, sizeof id, "BQX%04d", number);
    return zoztest::ConsoleHas(Console(), id);
  }

  zoztest::TempDir dir_;
  FILE* console_ = nullptr;
  std::optional<std::string> savedDir_;
  void* savedAnchor_ = nullptr;
  int fd_ = -1;
  std::unique_ptr<VerbClient> peer_;
  SessionDescriptor* s_ = nullptr;
};
using SignOnTest = SignOnTestOn<testing::Test>;

}  // namespace signontest
