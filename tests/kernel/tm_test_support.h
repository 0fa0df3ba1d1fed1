// Helpers of the transaction and lock manager tests: the manager brought up
// in a chosen role with the output service on a test repository, a scripted
// database server behind the database-server client's operation vector,
// threads that wait for locks, and a view of the manager's internals.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/pk.h"
#include "kernel/tm.h"
#include "kernel/tm_int.h"
#include "contract/sm.h"
#include "tests/kernel/out_test_support.h"
#include "tests/kernel/thread_test_util.h"

namespace tmtest {

// The database server as the storage agent's client sees it: each answer is
// set by the test, each call is recorded.
struct ScriptedDbServer {
  int beginRc = 0;
  tmidx nextIndex{100, 200};
  int endRc = 0;         // answer to a commit request
  int endAbortRc = 0;    // answer to an abort request
  int flushRc = 0;
  int lockRc = 0;
  std::mutex mutex;
  std::vector<std::string> calls;

  void Record(const std::string& call) {
    std::lock_guard<std::mutex> guard(mutex);
    calls.push_back(call);
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> guard(mutex);
    return calls;
  }
  int Count(const std::string& prefix) {
    std::lock_guard<std::mutex> guard(mutex);
    int n = 0;
    for (const auto& c : calls)
      if (c.rfind(prefix, 0) == 0) ++n;
    return n;
  }
};

inline ScriptedDbServer*& CurrentServer() {
  static ScriptedDbServer* server = nullptr;
  return server;
}

inline int FakeBegin(tmidx* index) {
  ScriptedDbServer* s = CurrentServer();
  s->Record("begin");
  if (s->beginRc == 0) {
    *index = s->nextIndex;
    s->nextIndex.word0 += 1;
  }
  return s->beginRc;
}

inline int FakeEnd(uint32_t word0, uint32_t word1, int abort) {
  ScriptedDbServer* s = CurrentServer();
  s->Record("end " + std::to_string(word0) + " " + std::to_string(word1) + (abort ? " abort" : " commit"));
  return abort ? s->endAbortRc : s->endRc;
}

inline int FakeLock(uint32_t word0, uint32_t word1, uint32_t type, uint32_t nameSpace, const void* key,
                    uint16_t keyLength, int mode, int wait) {
  ScriptedDbServer* s = CurrentServer();
  s->Record("lock " + std::to_string(word0) + " " + std::to_string(word1) + " " + std::to_string(type) + " " +
            std::to_string(nameSpace) + " " + std::string(static_cast<const char*>(key), keyLength) + " " +
            std::to_string(mode) + " " + std::to_string(wait));
  return s->lockRc;
}

inline void FakeUnLock(uint32_t word0, uint32_t word1, uint32_t type, uint32_t nameSpace, const void* key,
                       uint16_t keyLength) {
  CurrentServer()->Record("unlock " + std::to_string(word0) + " " + std::to_string(word1) + " " +
                          std::to_string(type) + " " + std::to_string(nameSpace) + " " +
                          std::string(static_cast<const char*>(key), keyLength));
}

inline int FakeFlush(uint32_t word0, uint32_t word1) {
  ScriptedDbServer* s = CurrentServer();
  s->Record("flush " + std::to_string(word0) + " " + std::to_string(word1));
  return s->flushRc;
}

// The messages the manager issues, in the test repository.
inline std::vector<outtest::TestMessage> Messages() {
  auto messages = outtest::BaseMessages();
  messages.push_back({132, 'E', "%s(%d): no memory for %s (%d bytes).", true});
  messages.push_back({390, 'W', "Deadlock victim %s.", true});
  return messages;
}

// The manager in one role, the output service with its console in a file,
// and the scripted database server installed. Everything is taken down at
// the end, the clock and the role put back.
class Manager {
 public:
  explicit Manager(int serverRole, int maxFree = 5, int lockFlag = 0) : output_(Messages()) {
    zoztest::EnsureThreadPackage();
    pkSetServerRole(serverRole);
    CurrentServer() = &server_;
    SmTmClientVector v{FakeBegin, FakeEnd, FakeLock, FakeUnLock, FakeFlush, nullptr, nullptr};
    saved_ = smSetTmClientVector(&v);
    rc_ = tmInit(maxFree, lockFlag);
  }
  ~Manager() {
    txnmgr::TmTerm();
    smSetTmClientVector(&saved_);
    CurrentServer() = nullptr;
    pkSetServerRole(0);
    pkSetClockForTest(1, 0);
  }
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  bool ok() const { return rc_ == 0 && output_.ok(); }
  ScriptedDbServer& server() { return server_; }
  // The console with its wrapped lines joined again.
  std::string console() { return outtest::Unwrap(output_.console()); }
  TMV* tmv() { return txnmgr::Tmv(); }

  // A field of the manager or a descriptor, read under the manager's mutex.
  template <typename F>
  auto Read(F f) {
    pkAcquireMutex(&tmv()->mutex);
    auto value = f(tmv());
    pkReleaseMutex(&tmv()->mutex);
    return value;
  }

  // What a call writes to a stream of its own, as one text with the output
  // service's line ends ("~" in the test repository) as newlines.
  std::string Show(const std::function<void(OutputStream*)>& call) {
    OutputStream* stream = outtest::Open(0, 1);
    call(stream);
    std::string text;
    for (const auto& r : outtest::Drain(stream)) text += r.text;
    outCloseStream(stream);
    for (char& c : text)
      if (c == '~') c = '\n';
    return text;
  }

  tmTxnDesc* Begin() {
    tmTxnDesc* t = nullptr;
    EXPECT_EQ(tmBeginNamed(__FILE__, __LINE__, &t), 0);
    return t;
  }

 private:
  outtest::OutputService output_;
  ScriptedDbServer server_;
  SmTmClientVector saved_{};
  int rc_ = -1;
};

inline std::string TsnText(tmTxnDesc* t) {
  char buffer[TM_TSN_TEXT_SIZE];
  Tsn tsn = tmGetTsn(t);
  return tmPrtTsn(tsn.node, tsn.high, tsn.low, buffer);
}

// A lock request on a thread of the thread package: it may wait, so the test
// goes on meanwhile. The thread is joined when the request is destroyed.
// Polls are bounded in real time, whatever speed the program's clock has.
class LockRequest {
 public:
  LockRequest(tmTxnDesc* t, uint32_t type, std::string key, int mode, int wait = 1)
      : t_(t), type_(type), key_(std::move(key)), mode_(mode), wait_(wait) {
    started_ = pkBeginNamedThread(Run, this, nullptr, &number_, "TmTestLockRequest") == 0;
  }
  // A request still waiting (a test that failed half-way) is ended with its
  // transaction, so that the thread can be joined.
  ~LockRequest() {
    if (!started_) return;
    if (!done()) tmAbort(t_);
    pkJoinThread(number_);
  }
  LockRequest(const LockRequest&) = delete;
  LockRequest& operator=(const LockRequest&) = delete;

  bool started() const { return started_; }
  bool done() const { return done_.load(); }
  int rc() const { return rc_.load(); }
  // True once the request is queued on its lock.
  bool Waiting(Manager& m) {
    return m.Read([this](TMV*) { return t_->waitingForLock != nullptr; });
  }
  bool WaitDone(int limitMs = 20000) {
    return outtest::PollUntil([this] { return done(); }, limitMs);
  }

 private:
  static int Run(void* argument) {
    auto* self = static_cast<LockRequest*>(argument);
    int rc = tmLock(self->t_, self->type_, 0, self->key_.data(), static_cast<uint16_t>(self->key_.size()),
                    self->mode_, self->wait_);
    self->rc_.store(rc);
    self->done_.store(true);
    return 0;
  }

  tmTxnDesc* t_;
  uint32_t type_;
  std::string key_;
  int mode_;
  int wait_;
  int number_ = -1;
  bool started_ = false;
  std::atomic<bool> done_{false};
  std::atomic<int> rc_{-1};
};

inline int Lock(tmTxnDesc* t, uint32_t type, const std::string& key, int mode, int wait = 0) {
  return tmLock(t, type, 0, key.data(), static_cast<uint16_t>(key.size()), mode, wait);
}

}  // namespace tmtest
