// Test support: a relay on a free loopback port in front of a real server
// that falls silent. Each connection it accepts is joined to the server's
// port; the caller's verbs go through one by one until the first verb of the
// trigger code, which is held back, and from then on nothing passes in
// either direction while both connections stay open: the server signed on
// and then says nothing, as a hung or stopped one does. Trigger 0: silent
// from the first byte (the server is never reached). With kStopReading the
// trigger verb goes on to the server, whose bytes still come back, and the
// relay never reads from the caller again: a server that answered and then
// takes nothing more, so that the caller's sends stop once the buffers are
// full.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "tests/support/verb_client.h"

namespace zoztest {

class SilentRelay {
 public:
  enum Mode { kHoldBack, kStopReading };
  SilentRelay(int targetPort, uint32_t triggerCode, Mode mode = kHoldBack)
      : target_(targetPort), trigger_(triggerCode), mode_(mode) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
      close(listener_);
      listener_ = -1;
      return;
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~SilentRelay() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    {
      std::lock_guard<std::mutex> guard(mutex_);
      for (int fd : fds_) shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : threads_) t.join();
    for (int fd : fds_) close(fd);
    if (listener_ >= 0) close(listener_);
  }
  SilentRelay(const SilentRelay&) = delete;
  SilentRelay& operator=(const SilentRelay&) = delete;

  int port() const { return port_; }
  // Connections that fell silent so far.
  int silenced() const { return silenced_.load(); }
  // Waits until `count` connections fell silent.
  bool WaitSilenced(int count, int timeoutMs) const {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (silenced_.load() < count) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  // Connections whose caller closed its end.
  int closedByCaller() const { return closed_.load(); }

 private:
  void AcceptLoop() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int caller = accept(listener_, nullptr, nullptr);
      if (caller < 0) continue;
      int server = -1;
      if (trigger_ != 0) {
        server = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(target_));
        if (connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
          close(server);
          server = -1;
        }
      }
      auto silent = std::make_shared<std::atomic<bool>>(trigger_ == 0 || server < 0);
      if (silent->load()) silenced_++;
      std::lock_guard<std::mutex> guard(mutex_);
      fds_.push_back(caller);
      if (server >= 0) fds_.push_back(server);
      threads_.emplace_back([this, caller, server, silent] { CallerToServer(caller, server, silent); });
      if (server >= 0) threads_.emplace_back([this, caller, server, silent] { ServerToCaller(server, caller, silent); });
    }
  }
  // The caller's verbs, up to the trigger; then whatever comes is dropped.
  void CallerToServer(int caller, int server, std::shared_ptr<std::atomic<bool>> silent) {
    VerbClient in(dup(caller));
    while (!stop_) {
      if (silent->load()) {
        unsigned char drop[4096];
        pollfd p{caller, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        if (recv(caller, drop, sizeof drop, 0) <= 0) break;
        continue;
      }
      std::optional<Verb> v = in.Receive(1000);
      if (!v) {
        if (!in.connected()) break;
        // The bound of an idle read, or the end of the connection.
        pollfd p{caller, POLLIN, 0};
        if (poll(&p, 1, 0) > 0) {
          char byte;
          if (recv(caller, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) break;
        }
        continue;
      }
      if (v->code() == trigger_ && mode_ == kStopReading) {
        send(server, v->bytes.data(), v->bytes.size(), MSG_NOSIGNAL);
        silenced_++;
        while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        break;
      }
      if (v->code() == trigger_) {
        silent->store(true);
        silenced_++;
        continue;
      }
      if (send(server, v->bytes.data(), v->bytes.size(), MSG_NOSIGNAL) < 0) break;
    }
    closed_++;
  }
  // The server's bytes while the connection speaks.
  void ServerToCaller(int server, int caller, std::shared_ptr<std::atomic<bool>> silent) {
    unsigned char buffer[16384];
    while (!stop_) {
      pollfd p{server, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      ssize_t n = recv(server, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      if (silent->load()) continue;
      if (send(caller, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) < 0) break;
    }
  }

  int target_;
  uint32_t trigger_;
  Mode mode_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> silenced_{0};
  std::atomic<int> closed_{0};
  std::mutex mutex_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace zoztest
