// Test support: a session of the program whose connection sends on one end
// of a loopback socket pair, with the project's own verb client reading the
// other end, for the tests of the senders of definition verbs. Only sending
// is used; the session manager's record is one of the test's own.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/pk.h"
#include "contract/sm_desc.h"
#include "tests/support/verb_client.h"
#include "tests/support/socket_io.h"

namespace sendtest {

inline SmAnchor* TestAnchor() {
  static SmAnchor anchor = [] {
    SmAnchor a{};
    pkCreateMutex(&a.mutex);
    return a;
  }();
  return &anchor;
}

inline int ConnSend(void* handle, const void* bytes, int32_t length) {
  int fd = *static_cast<int*>(handle);
  return zoztest::SendAll(fd, bytes, length);
}
inline int ConnRecv(void*, void*, int32_t) { return -1; }
inline int ConnFlush(void*) { return 0; }
inline void ConnAbort(void* handle) { shutdown(*static_cast<int*>(handle), SHUT_RDWR); }
inline const char* ConnMethod(void*) { return "Tcp/Ip"; }

class SendingSession {
 public:
  SendingSession() {
    saved_ = pkGetAnchor(ANCHOR_SESSION);
    pkSetAnchor(ANCHOR_SESSION, TestAnchor());
    int peerFd = -1;
    ok_ = zoztest::SocketPair(&fd_, &peerFd);
    if (!ok_) return;
    peer_ = std::make_unique<zoztest::VerbClient>(peerFd);
    s_ = static_cast<SessionDescriptor*>(std::calloc(1, sizeof(SessionDescriptor)));
    std::memcpy(s_->eyeCatcher, "SESSDESC", 8);
    s_->sessType = 4;
    s_->sessNum = 0x10001;
    s_->state = SESS_STATE_RUNNING;
    s_->dataPending = -1;
    s_->crcMode = SM_CRC_NO;
    s_->verbBufPtr = static_cast<unsigned char*>(PK_ALLOC(4096));
    s_->verbBufSize = 4096;
    s_->pushBufPtr = static_cast<unsigned char*>(PK_ALLOC(4096));
    s_->pushBufSize = 4096;
    s_->comm = CommMethodVector{&fd_, nullptr, ConnSend, ConnRecv, ConnFlush, ConnAbort, ConnMethod, nullptr,
                                nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  }
  ~SendingSession() {
    if (s_ != nullptr) {
      PK_FREE(s_->verbBufPtr);
      PK_FREE(s_->pushBufPtr);
      std::free(s_);
    }
    peer_.reset();
    if (fd_ >= 0) close(fd_);
    pkSetAnchor(ANCHOR_SESSION, saved_);
  }
  SendingSession(const SendingSession&) = delete;
  SendingSession& operator=(const SendingSession&) = delete;

  bool ok() const { return ok_; }
  SessionDescriptor* session() { return s_; }
  // The verbs that arrived: `expected` of them within the bound, then any
  // more that come within a short wait.
  std::vector<zoztest::Verb> Received(size_t expected) {
    std::vector<zoztest::Verb> verbs;
    for (;;) {
      std::optional<zoztest::Verb> v = peer_->Receive(verbs.size() < expected ? 20000 : 200);
      if (!v) return verbs;
      verbs.push_back(*v);
    }
  }

 private:
  void* saved_ = nullptr;
  bool ok_ = false;
  int fd_ = -1;
  std::unique_ptr<zoztest::VerbClient> peer_;
  SessionDescriptor* s_ = nullptr;
};

}  // namespace sendtest
