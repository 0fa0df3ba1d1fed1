// Helpers of the benchmarks that run the database side: the kernel and the
// output service of this build started once per process (console to
// /dev/null), and a fresh directory under TMPDIR (default /tmp).
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "database/bd.h"
#include "database/db.h"
#include "database/log.h"
#include "database/lvm.h"
#include "database/lvm_int.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/proc.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"

namespace benchsupport {

// The kernel's shared memory, monitor pools and threads, with the caller's
// signal mask kept.
inline void StartThreads() {
  sigset_t before;
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  PkShmInit();
  if (pkGetAnchor(ANCHOR_MONITOR_POOLS) == nullptr) PkMonInit();
  PkThreadInit(nullptr);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// The output service with this build's messages, its console to /dev/null.
inline void StartOutput() {
  if (std::getenv("ZOZUZAR_DIR") == nullptr) setenv("ZOZUZAR_DIR", ZOZ_BENCH_BINARY_DIR, 1);
  outInit("AMENG", 3000);
  static FILE* sink = std::fopen("/dev/null", "w");
  outChangeStdOut(sink, "/dev/null");
}

// The kernel services every start-up brings up before the components: the
// threads, the output service, the process list (long runs such as an
// archive conversion register in it) and the block disk driver, once per process.
inline bool StartKernel() {
  static bool up = [] {
    StartThreads();
    StartOutput();
    return procInit() == 0 && bdInit() == 0;
  }();
  return up;
}

// Runs `body` in a transaction of its own: true when it succeeded and the
// transaction committed; a failed body's transaction is aborted.
inline bool InTxn(const std::function<bool(tmTxnDesc*)>& body) {
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) return false;
  if (!body(t)) {
    tmAbort(t);
    return false;
  }
  return tmEnd(t) == 0;
}

// The program's pass and its anchor's, both timed in each iteration of
// `state`, taking turns at going first, so that other work on the machine
// weighs on both alike: their seconds added up in `programSeconds` and
// `anchorSeconds`, the iteration's time the sum of the two. `untimed`, when
// given, runs before each pass outside its time (to drop a cache, say).
inline void TakeTurns(benchmark::State& state, const std::function<void()>& program,
                      const std::function<void()>& anchor, double* programSeconds, double* anchorSeconds,
                      const std::function<void()>& untimed = {}) {
  auto timed = [&untimed](const std::function<void()>& pass) {
    if (untimed) untimed();
    auto start = std::chrono::steady_clock::now();
    pass();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  int turn = 0;
  for (auto _ : state) {
    double p = 0, a = 0;
    if (turn++ % 2 == 0) {
      p = timed(program);
      a = timed(anchor);
    } else {
      a = timed(anchor);
      p = timed(program);
    }
    *programSeconds += p;
    *anchorSeconds += a;
    state.SetIterationTime(p + a);
  }
}

// A new directory named after `prefix`, made the working directory: its
// path, or "" when it could not be made.
inline std::string EnterTempDir(const char* prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + prefix + ".XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr || chdir(name.data()) != 0) return "";
  return name.data();
}

// EnterTempDir's directory, removed with what it holds when the process
// exits.
inline std::string EnterScratchDir(const char* prefix) {
  static std::vector<std::string>* made = [] {
    static std::vector<std::string> list;
    std::atexit([] {
      for (const std::string& dir : list) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
      }
    });
    return &list;
  }();
  std::string dir = EnterTempDir(prefix);
  if (!dir.empty()) made->push_back(dir);
  return dir;
}

// The volumes of an engine in `dir`: a log (log1.dsm) of `logMb` and a
// database (db1.dsm) of `dbMb` formatted and installed, and the log
// formatted; true when every step succeeded.
inline bool InstallVolumes(const std::string& dir, int logMb, int dbMb) {
  std::string log = dir + "/log1.dsm", db = dir + "/db1.dsm";
  if (psFormatFile(log.c_str(), std::to_string(logMb).c_str(), PS_UNIT_MB, PS_KIND_LOG) != 0) return false;
  if (psFormatFile(db.c_str(), std::to_string(dbMb).c_str(), PS_UNIT_MB, PS_KIND_DB) != 0) return false;
  lvm::diskServer = {LvmStartDiskServer, LvmKillDiskServer};
  slist logs = AddString(log.c_str(), nullptr);
  slist dbs = AddString(db.c_str(), nullptr);
  int rc = lvmInstall(logs, dbs);
  PK_FREE(logs);
  PK_FREE(dbs);
  if (rc != 0 || logFormat(nullptr) != 0) return false;
  return true;
}

// A LOG volume of `logMb` and a database volume of `dbMb` megabytes formatted
// in `dir` and installed, the log mounted, and the engine started in the
// server role on a freshly formatted database with a pool of `frames`:
// true when every step succeeded.
inline bool StartEngine(const std::string& dir, int logMb, int dbMb, int frames, int logPoolPages = 64) {
  if (!InstallVolumes(dir, logMb, dbMb)) return false;
  if (logInit(logPoolPages, 128, 0, 1) != 0) return false;
  pkSetServerRole(1);
  if (tmInit(8, 0) != 0 || dbFormat() != 0) return false;
  return dbInit(0, static_cast<uint32_t>(frames), 0, 0, 0, 0, 0, 0, 0) == 0;
}

// A socket connected to `port` on the loopback: -1 when it could not be.
inline int ConnectLoopback(unsigned port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// A listener on the loopback at a port the system picks (*port, in host
// order): -1 when none could be made.
inline int LoopbackListener(uint16_t* port) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    if (listener >= 0) ::close(listener);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return listener;
}

// A connected pair of loopback TCP sockets: false when one could not be made.
inline bool LoopbackPair(int* sender, int* receiver) {
  uint16_t port = 0;
  const int listener = LoopbackListener(&port);
  if (listener < 0) return false;
  *sender = ConnectLoopback(port);
  *receiver = *sender >= 0 ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  ::close(listener);
  return *sender >= 0 && *receiver >= 0;
}

// Sends `total` bytes from `source` (a file descriptor, or -1 for a pattern)
// over a loopback pair into `sink` (a file ended by fdatasync, or -1 to drop
// them): the bytes that arrived, -1 when the pair or the fdatasync failed.
inline int64_t OverLoopback(int source, int sink, int64_t total) {
  int sender = -1, receiver = -1;
  if (!benchsupport::LoopbackPair(&sender, &receiver)) return -1;
  int64_t arrived = 0;
  std::thread reader([&] {
    std::vector<char> buffer(1 << 20);
    for (;;) {
      size_t filled = 0;
      while (filled < buffer.size()) {
        ssize_t got = ::read(receiver, buffer.data() + filled, buffer.size() - filled);
        if (got <= 0) break;
        filled += static_cast<size_t>(got);
      }
      if (filled == 0) break;
      if (sink >= 0 && ::write(sink, buffer.data(), filled) != static_cast<ssize_t>(filled)) break;
      arrived += static_cast<int64_t>(filled);
    }
    if (sink >= 0 && ::fdatasync(sink) != 0) arrived = -1;
  });
  std::vector<char> chunk(1 << 20);
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 31 + 7);
  for (int64_t sent = 0; sent < total;) {
    ssize_t n = static_cast<ssize_t>(chunk.size());
    if (source >= 0 && (n = ::read(source, chunk.data(), chunk.size())) <= 0) break;
    ssize_t put = 0;
    while (put < n) {
      ssize_t w = ::write(sender, chunk.data() + put, static_cast<size_t>(n - put));
      if (w <= 0) break;
      put += w;
    }
    sent += put;
    if (put < n) break;
  }
  ::shutdown(sender, SHUT_WR);
  reader.join();
  ::close(sender);
  ::close(receiver);
  return arrived;
}

// The floor of a copy from one server to another, measured beside the
// program in the same turns: `total` bytes read from the files `sources`
// one after another (1 MiB a read, their page cache as it is; a pattern
// when there are none), sent over a loopback socket and on through
// `relays` more, a relay thread between each two that reads 1 MiB at a
// time from one and writes it to the next, to a receiver that writes them
// into `sinkPath`, 1 MiB a write, with an fdatasync after every
// `syncEvery` bytes and at the end. The file is removed after. True when
// every byte arrived and every sync held.
inline bool StreamFloor(const std::vector<std::string>& sources, int relays, int64_t total, int64_t syncEvery,
                        const std::string& sinkPath) {
  int out = ::open(sinkPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::vector<int> in(static_cast<size_t>(relays) + 1, -1), from(static_cast<size_t>(relays) + 1, -1);
  bool paired = out >= 0;
  for (size_t i = 0; paired && i < in.size(); ++i) paired = LoopbackPair(&in[i], &from[i]);
  auto closeAll = [&] {
    if (out >= 0) ::close(out);
    for (size_t i = 0; i < in.size(); ++i) {
      if (in[i] >= 0) ::close(in[i]);
      if (from[i] >= 0) ::close(from[i]);
    }
  };
  if (!paired) {
    closeAll();
    ::unlink(sinkPath.c_str());
    return false;
  }
  auto writeAll = [](int fd, const char* data, size_t n) {
    size_t put = 0;
    while (put < n) {
      ssize_t w = ::write(fd, data + put, n - put);
      if (w <= 0) return false;
      put += static_cast<size_t>(w);
    }
    return true;
  };
  std::vector<std::thread> relayThreads;
  for (size_t j = 0; j + 1 < in.size(); ++j)
    relayThreads.emplace_back([&, j] {
      std::vector<char> buffer(1 << 20);
      for (;;) {
        ssize_t got = ::read(from[j], buffer.data(), buffer.size());
        if (got <= 0 || !writeAll(in[j + 1], buffer.data(), static_cast<size_t>(got))) break;
      }
      ::shutdown(in[j + 1], SHUT_WR);
    });
  int64_t stored = 0;
  bool synced = true;
  std::thread receiver([&] {
    std::vector<char> buffer(1 << 20);
    int64_t unsynced = 0;
    for (;;) {
      size_t filled = 0;
      while (filled < buffer.size()) {
        ssize_t got = ::read(from.back(), buffer.data() + filled, buffer.size() - filled);
        if (got <= 0) break;
        filled += static_cast<size_t>(got);
      }
      if (filled == 0) break;
      if (::write(out, buffer.data(), filled) != static_cast<ssize_t>(filled)) break;
      stored += static_cast<int64_t>(filled);
      unsynced += static_cast<int64_t>(filled);
      if (unsynced >= syncEvery) {
        synced = ::fdatasync(out) == 0 && synced;
        unsynced = 0;
      }
    }
    if (unsynced > 0) synced = ::fdatasync(out) == 0 && synced;
  });
  std::vector<char> chunk(1 << 20);
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 31 + 7);
  int64_t sent = 0;
  for (size_t f = 0; sent < total && (sources.empty() || f < sources.size()); ++f) {
    int source = sources.empty() ? -1 : ::open(sources[f].c_str(), O_RDONLY | O_CLOEXEC);
    if (!sources.empty() && source < 0) break;
    while (sent < total) {
      size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(chunk.size()), total - sent));
      if (source >= 0) {
        ssize_t got = ::read(source, chunk.data(), n);
        if (got <= 0) break;
        n = static_cast<size_t>(got);
      }
      if (!writeAll(in[0], chunk.data(), n)) break;
      sent += static_cast<int64_t>(n);
    }
    if (source >= 0) ::close(source);
  }
  ::shutdown(in[0], SHUT_WR);
  for (std::thread& t : relayThreads) t.join();
  receiver.join();
  closeAll();
  ::unlink(sinkPath.c_str());
  return sent == total && stored == total && synced;
}

}  // namespace benchsupport
