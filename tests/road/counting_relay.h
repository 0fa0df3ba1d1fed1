// A counting relay for the road tests: see CountingRelay.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "contract/verb.h"
#include "tests/support/verb_client.h"

namespace roadtest {

// The longest WaitQuiet waits.
constexpr int kRelayBoundMs = 120000;

// A TCP relay on loopback in the test process that counts the verbs of the
// side that connects to it (an agent on its way to its database server, a
// client on its way to a node port) by code, and their round trips.
class CountingRelay {
 public:
  ~CountingRelay() { Stop(); }
  bool Start(int serverPort) {
    serverPort_ = serverPort;
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_, 16) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
      return false;
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
    return true;
  }
  int port() const { return port_; }
  // The verbs of `code` counted so far, and all of them.
  long Count(uint32_t code) {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = counts_.find(code);
    return it == counts_.end() ? 0 : it->second;
  }
  long Total() {
    std::lock_guard<std::mutex> g(mutex_);
    long total = trips_;
    for (const auto& [code, n] : counts_) total += n;
    return total;
  }
  // From now on, the answer to the `nth` commit (TmEnd) whose round trip
  // carries more than begins (a commit of an object's read with the next
  // objects' rows or locks behind it) says that the server aborted the
  // transaction (EndTxn outcome 2, reason 0): a commit failing there. 0
  // fails none.
  void FailLoadedCommit(long nth) {
    std::lock_guard<std::mutex> g(mutex_);
    failAt_ = nth;
    lockCommits_ = 0;
    flaggedTrip_ = SIZE_MAX;
  }
  // The answer to the next commit (TmEnd) sent from now on, whatever goes
  // with it, says that the server aborted the transaction (as
  // FailLoadedCommit says it).
  void FailNextCommit() {
    std::lock_guard<std::mutex> g(mutex_);
    failNext_ = true;
  }
  // The round trips: each run of the connecting side's sends on a
  // connection after the server's answers (or at its start) is one.
  long Trips() {
    std::lock_guard<std::mutex> g(mutex_);
    return trips_;
  }
  // The round trips from `first` on (Trips() before them) whose requests
  // are a commit alone, or a commit with the next transaction's begin:
  // the commits that took no other request behind them.
  long BareCommits(long first) {
    return TripsWhere(first, [](const std::vector<uint32_t>& v, const std::vector<unsigned char>&) {
      return !v.empty() && v[0] == VERB_TmEnd && (v.size() == 1 || (v.size() == 2 && v[1] == VERB_BeginTxn));
    });
  }
  // The round trips from `first` on whose requests are releases of locks
  // alone: releases that took no request behind which they could go.
  long BareUnlocks(long first) {
    return TripsWhere(first, [](const std::vector<uint32_t>& v, const std::vector<unsigned char>&) {
      bool only = !v.empty();
      for (uint32_t code : v) only = only && code == VERB_TmUnLock;
      return only;
    });
  }
  // The round trips from `first` on whose requests are table operations
  // `operation` alone (TbOp's 2 open, 4 close of a scan).
  long BareTableOps(long first, unsigned char operation) {
    return TripsWhere(first, [operation](const std::vector<uint32_t>&, const std::vector<unsigned char>& ops) {
      bool only = !ops.empty();
      for (unsigned char op : ops) only = only && op == operation;
      return only;
    });
  }
  // The table operations `operation` (TbOp's 9: an abbreviated fetch) sent
  // in the round trips from `first` on.
  long TableOps(long first, unsigned char operation) {
    std::lock_guard<std::mutex> g(mutex_);
    long n = 0;
    for (size_t t = static_cast<size_t>(first < 0 ? 0 : first); t < tripOps_.size(); ++t)
      for (unsigned char op : tripOps_[t]) n += op == operation ? 1 : 0;
    return n;
  }
  // The table operations (TbOp's operation byte) of each round trip from
  // `first` on, in the order sent.
  std::vector<std::vector<unsigned char>> TripTableOps(long first) {
    std::lock_guard<std::mutex> g(mutex_);
    if (first < 0 || static_cast<size_t>(first) >= tripOps_.size()) return {};
    return {tripOps_.begin() + first, tripOps_.end()};
  }
  // The codes of the verbs of each round trip from `first` on (Trips()
  // before them), in the order sent.
  std::vector<std::vector<uint32_t>> TripVerbs(long first) {
    std::lock_guard<std::mutex> g(mutex_);
    if (first < 0 || static_cast<size_t>(first) >= tripVerbs_.size()) return {};
    return {tripVerbs_.begin() + first, tripVerbs_.end()};
  }
  // Waits, at most `boundMs`, until `pred` holds of the codes of the round
  // trips from `first` on (as TripVerbs gives them), woken by each verb
  // counted: whether it held.
  template <class Pred>
  bool WaitForTrips(long first, int boundMs, Pred pred) {
    std::unique_lock<std::mutex> g(mutex_);
    auto holds = [&] {
      if (first < 0 || static_cast<size_t>(first) > tripVerbs_.size()) return false;
      const std::vector<std::vector<uint32_t>> trips(tripVerbs_.begin() + first, tripVerbs_.end());
      return pred(trips);
    };
    return counted_.wait_for(g, std::chrono::milliseconds(boundMs), holds);
  }
  // Waits until no verb came for `quietMs` (bounded): the sender's work
  // after an answer (the end of a query's transaction) is counted before.
  void WaitQuiet(int quietMs = 300) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRelayBoundMs);
    long last = Total();
    auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      long now = Total();
      if (now != last) {
        last = now;
        since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - since >= std::chrono::milliseconds(quietMs)) {
        return;
      }
    }
  }
  void Stop() {
    stopping_ = true;
    if (listen_ >= 0) shutdown(listen_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    if (listen_ >= 0) close(listen_);
    listen_ = -1;
    {
      std::lock_guard<std::mutex> g(mutex_);
      for (int fd : fds_) shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : pumps_) t.join();
    pumps_.clear();
    for (int fd : fds_) close(fd);
    fds_.clear();
  }

 private:
  // The round trips from `first` on for which `pred(verbs, operations)`
  // holds.
  template <class Pred>
  long TripsWhere(long first, Pred pred) {
    std::lock_guard<std::mutex> g(mutex_);
    long n = 0;
    for (size_t t = static_cast<size_t>(first); t < tripVerbs_.size(); ++t)
      if (pred(tripVerbs_[t], tripOps_[t])) ++n;
    return n;
  }
  void Accept() {
    while (!stopping_) {
      pollfd p{listen_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      int in = accept(listen_, nullptr, nullptr);
      if (in < 0) continue;
      int out = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(serverPort_));
      if (out < 0 || connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(in);
        if (out >= 0) close(out);
        continue;
      }
      std::lock_guard<std::mutex> g(mutex_);
      fds_.push_back(in);
      fds_.push_back(out);
      auto answered = std::make_shared<std::atomic<bool>>(true);
      auto failing = std::make_shared<bool>(false);
      pumps_.emplace_back([this, in, out, answered, failing] { Pump(in, out, true, answered.get(), failing.get()); });
      pumps_.emplace_back([this, in, out, answered, failing] { Pump(out, in, false, answered.get(), failing.get()); });
    }
  }
  // The length of the verb at `v` (`left` bytes there): 0 when not all of
  // its header is there, else its length (under 4: no verb).
  static uint32_t VerbLength(const unsigned char* v, size_t left) {
    if (left < 4) return 0;
    const bool extended = v[2] == zoztest::kExtendedMark;
    if (extended && left < 12) return 0;
    const uint32_t length = extended ? (uint32_t{v[8]} << 24 | uint32_t{v[9]} << 16 | uint32_t{v[10]} << 8 | v[11])
                                     : (uint32_t{v[0]} << 8 | v[1]);
    return length < 4 ? 1 : length;
  }
  // The answers of the server on a connection whose commit is to fail
  // (`*failing`, under mutex_): the first EndTxn after it was set says
  // aborted. The answers pass on in whole verbs while one is to fail;
  // false when the connection ended.
  bool PassAnswers(int to, std::vector<unsigned char>& held, bool* failing) {
    size_t at = 0;
    for (;;) {
      const uint32_t length = VerbLength(held.data() + at, held.size() - at);
      if (length == 0 || held.size() - at < length) break;
      unsigned char* v = held.data() + at;
      std::lock_guard<std::mutex> g(mutex_);
      if (*failing && length >= 6 && v[2] == VERB_EndTxn && v[4] == 1) {
        v[4] = 2;
        v[5] = 0;
        *failing = false;
      }
      at += length;
      if (length < 4) {
        at = held.size();  // not a verb: the rest passes as it is
        break;
      }
    }
    for (size_t w = 0; w < at;) {
      ssize_t n = send(to, held.data() + w, at - w, MSG_NOSIGNAL);
      if (n <= 0) return false;
      w += static_cast<size_t>(n);
    }
    held.erase(held.begin(), held.begin() + static_cast<long>(at));
    return true;
  }
  // Copies `from` to `to`; the connecting side is cut into verbs and counted.
  void Pump(int from, int to, bool count, std::atomic<bool>* answered, bool* failing) {
    const bool sender = count;
    std::vector<unsigned char> pending;
    std::vector<unsigned char> answers;
    // The round trip the connecting side's verbs being read belong to.
    size_t trip = SIZE_MAX;
    unsigned char chunk[65536];
    for (;;) {
      ssize_t n = read(from, chunk, sizeof chunk);
      if (n <= 0) break;
      if (!sender) {
        answered->store(true);
        bool held;
        {
          std::lock_guard<std::mutex> g(mutex_);
          held = *failing || !answers.empty();
        }
        if (held) {
          answers.insert(answers.end(), chunk, chunk + n);
          if (!PassAnswers(to, answers, failing)) break;
          continue;
        }
      } else if (answered->exchange(false)) {
        std::lock_guard<std::mutex> g(mutex_);
        ++trips_;
        trip = tripVerbs_.size();
        tripVerbs_.emplace_back();
        tripOps_.emplace_back();
      }
      // With a commit to fail, a request is counted before it goes on, so
      // that its answer is known for the one to fail when it comes.
      bool countFirst;
      {
        std::lock_guard<std::mutex> g(mutex_);
        countFirst = failAt_ > 0 || failNext_;
      }
      auto forward = [&] {
        for (ssize_t at = 0; at < n;) {
          // A side that closed first ends the pump, not the program.
          ssize_t w = send(to, chunk + at, static_cast<size_t>(n - at), MSG_NOSIGNAL);
          if (w <= 0) return false;
          at += w;
        }
        return true;
      };
      if (!countFirst && !forward()) break;
      if (!count) {
        if (countFirst && !forward()) break;
        continue;
      }
      pending.insert(pending.end(), chunk, chunk + n);
      size_t at = 0;
      while (pending.size() - at >= 4) {
        const unsigned char* v = pending.data() + at;
        bool extended = v[2] == zoztest::kExtendedMark;
        if (extended && pending.size() - at < 12) break;
        uint32_t length = extended ? (uint32_t{v[8]} << 24 | uint32_t{v[9]} << 16 | uint32_t{v[10]} << 8 | v[11])
                                   : (uint32_t{v[0]} << 8 | v[1]);
        uint32_t code = extended ? (uint32_t{v[4]} << 24 | uint32_t{v[5]} << 16 | uint32_t{v[6]} << 8 | v[7]) : v[2];
        if (length < 4) {  // not a verb: nothing more is counted here
          count = false;
          break;
        }
        if (pending.size() - at < length) break;
        {
          std::lock_guard<std::mutex> g(mutex_);
          ++counts_[code];
          if (failNext_ && code == VERB_TmEnd) {
            failNext_ = false;
            *failing = true;
          }
          if (trip < tripVerbs_.size()) {
            tripVerbs_[trip].push_back(code);
            tripOps_[trip].push_back(code == VERB_TbOp && length > 25 ? v[25] : 0);
            if (failAt_ > 0 && code != VERB_TmEnd && code != VERB_BeginTxn && tripVerbs_[trip][0] == VERB_TmEnd &&
                flaggedTrip_ != trip) {
              flaggedTrip_ = trip;
              if (++lockCommits_ == failAt_) *failing = true;
            }
          }
        }
        counted_.notify_all();
        at += length;
      }
      pending.erase(pending.begin(), pending.begin() + static_cast<long>(at));
      if (countFirst && !forward()) break;
    }
    shutdown(to, SHUT_RDWR);
  }

  int serverPort_ = 0;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  // Notified after each verb counted.
  std::condition_variable counted_;
  std::vector<std::thread> pumps_;
  std::vector<int> fds_;
  std::map<uint32_t, long> counts_;
  long trips_ = 0;
  // The codes of the connecting side's verbs of each round trip, in order,
  // and for each its TbOp operation (0 for other verbs).
  std::vector<std::vector<uint32_t>> tripVerbs_;
  std::vector<std::vector<unsigned char>> tripOps_;
  // The commit to fail (FailLoadedCommit): its place among the commits
  // carrying more than begins (0 none), those seen, the last trip counted.
  long failAt_ = 0;
  long lockCommits_ = 0;
  bool failNext_ = false;  // FailNextCommit
  size_t flaggedTrip_ = SIZE_MAX;
};

}  // namespace roadtest
