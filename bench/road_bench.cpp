// The storage road end to end, in real processes on loopback: the built
// program in the server role (database server and library manager, a
// shared FILE device class in a scratch directory under TMPDIR), the built
// program as the storage agent, and this process as the client node.
//
// - RoadBackupLarge: one object of ZOZ_BENCH_ROAD_MB megabytes (default
//   256) backed up through the agent onto FILE volumes, against
//   RoadPlainWrite (the same bytes written to a file of the same directory
//   in 256 KiB blocks with fdatasync at the end) and RoadLoopbackCopy (the
//   same bytes through a plain loopback TCP socket).
// - RoadRestoreLarge: that object retrieved through the agent, against
//   RoadPlainRead (a sequential read of the largest volume file, which at
//   the default size holds both copies RoadBackupLarge stored, so twice the
//   restore's bytes: the two compare by rate); the page cache of the
//   volumes is dropped (POSIX_FADV_DONTNEED) before each. The
//   client takes the data into one reused buffer, as both anchors do, and
//   keeps no copy of the object (fresh memory for 256 MiB each run would be
//   measured instead of the road); as a restoring client, it reads its
//   socket ahead in pieces of up to 1 MiB rather than a receive per verb.
// - RoadRestorePaired: the two above and the plain two-process copy of the
//   same volume file (a process of its own reads it in 256 KiB blocks and
//   sends each over loopback TCP to this process, which reads and discards
//   it) in the same iteration, in turns (each side first in every third
//   iteration), the cache dropped before each side, so that the disk's
//   speed of the moment weighs on all alike: restore_MiB/s, read_MiB/s,
//   copy_MiB/s, `ratio` (the restore's rate over the plain read's) and
//   `copy_ratio` (over the copy's). The copy's sender reads and sends in
//   one thread, as a plain program does; the sending half is this program
//   started again (RoadCopyChild). An untimed turn of each side goes first:
//   the first restore after the backup remounts the volume to read it and,
//   right after the backup's writes, is several times slower than a later one
//   (first_restore_ms). The single two stay for their own rates. Like them
//   it needs RoadBackupLarge earlier in the same run:
//   --benchmark_filter='^Road(BackupLarge|RestorePaired)/'.
// - RoadBackupPaired/0 and /1: the large object backed up through the agent
//   and written plainly (as RoadPlainWrite), in turns in each iteration
//   (the backup first in every other one): backup_MiB/s, write_MiB/s and
//   `ratio`, the backup's rate over the plain write's; /0 into the FILE pool
//   with CRCDATA=NO, /1 into a pool of the same class with CRCDATA=YES
//   (management class CRCCLASS), whose frames carry their CRC. An untimed
//   turn of each side goes first. Beside them in each iteration, in turns,
//   the road's floor in memory: the same bytes copied as the road copies
//   them, three copies of each 256 KiB buffer on three threads handing the
//   buffers on (the client's send, the session's receive, the volume's
//   write into a file of the same directory, one fdatasync at the end),
//   once without and once with the frame CRC over each buffer on the
//   receiving thread, as CRCDATA=YES computes it: floor_MiB/s,
//   floor_crc_MiB/s, `floor_crc_ratio` (the floor with the CRC over the
//   floor without it) and `floor_ratio` (this side's floor, with the CRC on
//   /1, over the plain write: the best `ratio` three copies allow).
// - RoadSmallObjects/256 and /512: 4 KiB objects committed per second in
//   one session, in transactions of 256 and 512 objects (512 is the most
//   that TXNGROUPMAX allows in a transaction), against RoadSqliteRows/256,
//   /512 and /4096 (SQLite with synchronous=FULL inserting a catalogue row of
//   the same names per object, committed in transactions of those sizes).
// - RoadSmallObjectsPaired/512 and /4096: a group of that many 4 KiB
//   objects through the agent (4,096 in transactions of TXNGROUPMAX, which
//   is 512 at most) and as many SQLite rows in one transaction, in turns in
//   each iteration: agent_obj/s, sqlite_rows/s and `ratio` (median over the
//   iterations, with ratio_worst and ratio_best).
// - RoadSmallObjectsTape/512: the same 4 KiB objects in transactions of 512
//   (aggregated, one session) through the agent to a simulated tape drive
//   of a shared SCSI library (tests/support/sim_tape_library.h), beside
//   RoadSmallObjects/512 to a FILE volume. The two programs of this road are
//   this benchmark program started again (RoadTapeChild), with the
//   simulated devices on their device seam.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#if ZOZ_BENCH_WITH_SQLITE
#include <sqlite3.h>
#endif

#include "bench/bench_support.h"
#include "kernel/crc.h"
#include "tests/support/node_client.h"
#include "tests/support/process.h"
#include "tests/support/server_role.h"
#include "tests/support/sim_scsi_target.h"
#include "tests/support/sim_tape_library.h"
#include "tests/support/terminal_program.h"

namespace {

using zoztest::Bytes;

constexpr int kBlock = 256 * 1024;
constexpr int kBoundMs = 900000;
// The role of this program when it runs as a program of the tape road.
constexpr const char* kTapeRoleEnv = "ZOZ_BENCH_TAPE_ROLE";
// The port and the file of the sending half of the plain copy.
constexpr const char* kCopySenderEnv = "ZOZ_BENCH_COPY_SENDER";

size_t LargeBytes() {
  const char* mb = std::getenv("ZOZ_BENCH_ROAD_MB");
  long n = mb != nullptr ? std::atol(mb) : 256;
  return static_cast<size_t>(n > 0 ? n : 256) << 20;
}

const Bytes& LargeObject() {
  static Bytes data = zoztest::Pattern(LargeBytes(), 17);
  return data;
}

bool Type(zoztest::ServerRole& server, const std::string& command, const std::string& expected) {
  size_t from = server.process()->out().size();
  return server.process()->writeInput(command + "\n") && server.process()->waitForOutput(expected, 120000, from);
}

// The two programs and a signed-on client node, started once.
struct Road {
  bool up = false;
  std::string error;
  std::unique_ptr<zoztest::TempDir> dir;
  std::string volumes;
  std::unique_ptr<zoztest::SimScsiTarget> target;  // the tape road's devices
  zoztest::AgentsDatabaseServer db;
  zoztest::ServerRole agent;
  std::unique_ptr<zoztest::NodeClient> node;
  int64_t fs = -1;
  zoztest::BackupPolicy policy;
  zoztest::BackupPolicy crcPolicy;  // the class whose pool has CRCDATA=YES (FILE road)
  uint64_t largeId = 0;
  uint32_t next = 0;  // names of the objects stored so far
  int txnGroupMax = 0;  // the most objects the agent takes in a transaction

  // On FILE volumes, or (`tape`) on the simulated tape library.
  bool Start(bool tape) {
    dir = std::make_unique<zoztest::TempDir>();
    volumes = dir->file("volumes");
    std::filesystem::create_directories(volumes);
    zoztest::ServerRoleConfig config;
    config.serverName = "DBSRV";
    // The agent takes TXNGROUPMAX from its database server: the largest
    // transaction the option allows.
    config.extraOptions = "COMMTIMEOUT 3600\nIDLETIMEOUT 600\nTXNGROUPMAX 512\n";
    std::vector<std::pair<std::string, std::string>> setup;
    std::string pool = "roadpool";
    if (tape) {
      // Cartridges that each hold several runs, labelled with their
      // barcodes.
      target = std::make_unique<zoztest::SimScsiTarget>(dir->file("sim"));
      if (!zoztest::BuildSimTapeLibrary(*target, {"BCH000", "BCH001", "BCH002", "BCH003"}, 1ull << 30, true))
        return Fail("the simulated library could not be built");
      config.program = zoztest::SelfPath();
      config.args = {"--benchmark_filter=^RoadTapeChild/"};
      config.setEnv[kTapeRoleEnv] = "server";
      zoztest::SimTapeEnvironment(*target, false, &config);
      setup = zoztest::SimTapeLibraryCommands("dbsrv", "agent1", 4);
      pool = "tapepool";
    } else {
      setup = {
          {"define devclass roadfile devtype=file shared=yes mountlimit=2 maxcapacity=2G directory=" + volumes,
           "BQX2203I"},
          {"define stgpool roadpool roadfile maxscratch=200", "BQX2200I"},
          {"define stgpool crcpool roadfile maxscratch=200 crcdata=yes", "BQX2200I"},
          {"define mgmtclass standard standard crcclass", "BQX1520I"},
          {"define copygroup standard standard crcclass type=backup destination=crcpool", "BQX1530I"},
      };
      for (const char* drive : {"ROADFILE1", "ROADFILE2"})
        setup.push_back({std::string("define path agent1 ") + drive +
                             " srctype=server desttype=drive library=roadfile device=file directory=" + volumes,
                         "BQX1720I"});
    }
    setup.insert(setup.end(), {
                                  {"update copygroup standard standard standard standard type=backup destination=" +
                                       pool,
                                   "BQX1532I"},
                                  {"activate policyset standard standard", "BQX1519I"},
                                  {"register node node1 nodepw", "BQX2060I"},
                              });
    if (tape) setup.push_back({"checkin libvolume lib1 search=yes checklabel=barcode status=scratch", "BQX0985I"});
    if (!db.StartWith(config, "AGENT1")) return Fail(db.error());
    zoztest::ServerRole& server = db.server();
    for (const auto& [command, answer] : setup)
      if (!Type(server, command, answer)) return Fail("the server did not answer: " + command);
    zoztest::ServerRoleConfig a;
    a.serverName = "DBSRV";
    a.devconfig = db.agentDevconfig();
    a.extraOptions = "COMMTIMEOUT 3600\nIDLETIMEOUT 600\n";
    a.args = {"-o", agent.dir() + "/kvosta.opt"};
    if (tape) {
      a.program = zoztest::SelfPath();
      a.args = {"--benchmark_filter=^RoadTapeChild/"};
      a.setEnv[kTapeRoleEnv] = "agent";
      zoztest::SimTapeEnvironment(*target, true, &a);
    }
    if (!agent.Start(a)) return Fail("the agent did not start: " + agent.output());
    node = std::make_unique<zoztest::NodeClient>();
    zoztest::NodeSignOnOptions o;
    o.name = "NODE1";
    o.password = "NODEPW";
    zoztest::NodeSignOn outcome;
    if (!node->Connect(agent.port())) return Fail("the node could not connect");
    // As a client does: its verbs go out at once, not behind the ACK of the
    // previous one (EndTxn after a transaction's objects).
    int on = 1;
    setsockopt(node->peer().fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (!node->SignOn(o, &outcome)) return Fail("the node could not sign on");
    txnGroupMax = outcome.txnGroupMax;
    fs = zoztest::AddHomeFileSpace(*node, kBoundMs);
    policy = zoztest::QueryBackupPolicy(*node, "NODE1", kBoundMs);
    if (fs < 0 || !policy.found) return Fail("no file space or no backup copy group");
    if (!tape) crcPolicy = zoztest::QueryBackupPolicy(*node, "NODE1", kBoundMs, "CRCCLASS");
    up = true;
    return true;
  }
  bool Fail(const std::string& what) {
    error = what;
    return false;
  }
  zoztest::BackInsFields Fields(const std::string& hl, const zoztest::BackupPolicy* p = nullptr) {
    zoztest::BackInsFields f;
    f.fsId = static_cast<uint32_t>(fs);
    f.mcId = (p != nullptr ? *p : policy).mcId;
    f.cgId = (p != nullptr ? *p : policy).cgId;
    f.hl = hl;
    f.ll = "/o" + std::to_string(next++);
    f.owner = "owner";
    f.objInfo = zoztest::ToBytes("bench");
    return f;
  }
  // The page cache of every volume file dropped.
  void DropVolumeCache() {
    for (const auto& e : std::filesystem::directory_iterator(volumes)) {
      int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      ::fdatasync(fd);
      ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
      ::close(fd);
    }
  }
};

// The road on FILE volumes, or (`tape`) on the simulated tape library,
// started at its first use.
Road* TheRoad(benchmark::State& state, bool tape = false) {
  static Road* roads[2] = {nullptr, nullptr};
  Road*& road = roads[tape ? 1 : 0];
  if (road == nullptr) {
    road = new Road;  // lives until the process ends, with its programs
    road->Start(tape);
    // The programs would outlive this process otherwise, and the volumes
    // and the programs' directories would stay behind: the road goes at
    // the end, the programs stopped before their directories are removed.
    static bool registered = false;
    if (!registered) {
      registered = true;
      std::atexit([] {
        for (Road*& r : roads) {
          delete r;
          r = nullptr;
        }
      });
    }
  }
  if (!road->up) {
    state.SkipWithError(road->error.c_str());
    return nullptr;
  }
  return road;
}

void RoadBackupLarge(benchmark::State& state) {
  Road* road = TheRoad(state);
  if (road == nullptr) return;
  const Bytes& data = LargeObject();
  for (auto _ : state) {
    zoztest::BackInsFields f = road->Fields("/large");
    if (!road->node->BeginTxn() || !road->node->BackIns(f, data, true, true)) {
      state.SkipWithError("the backup could not be sent");
      return;
    }
    std::optional<zoztest::EndTxnAnswer> end = road->node->EndTxn(1, false, kBoundMs);
    if (!end || end->vote != 1) {
      state.SkipWithError("the backup was not committed");
      return;
    }
  }
  // The last version stored, for the restore.
  zoztest::EndTxnAnswer end;
  for (const zoztest::Verb& v :
       road->node->Query(zoztest::BackQryVerb("NODE1", static_cast<uint32_t>(road->fs), 1, "/large", "\x18", 1), &end,
                         kBoundMs))
    road->largeId = (static_cast<uint64_t>(zoztest::FourAt(v.bytes, 29)) << 32) | zoztest::FourAt(v.bytes, 33);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

// `data` written to `path` in 256 KiB blocks with fdatasync at the end:
// false when the file could not be created or written.
bool PlainWrite(const std::string& path, const Bytes& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  for (size_t at = 0; at < data.size(); at += kBlock) {
    size_t n = std::min<size_t>(kBlock, data.size() - at);
    if (::write(fd, data.data() + at, n) != static_cast<ssize_t>(n)) {
      ::close(fd);
      return false;
    }
  }
  ::fdatasync(fd);
  ::close(fd);
  return true;
}

void RoadPlainWrite(benchmark::State& state) {
  Road* road = TheRoad(state);
  if (road == nullptr) return;
  const Bytes& data = LargeObject();
  const std::string path = road->volumes + "/plain.out";
  for (auto _ : state) {
    if (!PlainWrite(path, data)) {
      state.SkipWithError("the plain file could not be written");
      return;
    }
  }
  std::remove(path.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

// The large object backed up once through the agent under `policy`'s class,
// in a transaction of its own: false when it was not committed.
bool BackupLarge(Road& road, const zoztest::BackupPolicy& policy) {
  zoztest::BackInsFields f = road.Fields("/paired", &policy);
  if (!road.node->BeginTxn() || !road.node->BackIns(f, LargeObject(), true, true)) return false;
  std::optional<zoztest::EndTxnAnswer> end = road.node->EndTxn(1, false, kBoundMs);
  return end && end->vote == 1;
}

// The road's copies without its protocol: `data` in kBlock buffers through
// three threads, each handing its buffer to the next through a ring of
// four: the first copies the object's bytes into a buffer (the client's
// send), the second copies that into a buffer of its own and, with `crc`,
// computes the CRC over it (the session's receive and its frame CRC), the
// third writes it to `path` (the volume's write), one fdatasync at the
// end. Its time in seconds, or a negative value when the file failed.
double PipelineFloor(const std::string& path, const Bytes& data, bool crc) {
  constexpr int kRing = 4;
  struct Stage {
    std::vector<std::vector<unsigned char>> slots;
    size_t filled = 0, taken = 0;  // buffers handed on, buffers taken
    std::mutex mutex;
    std::condition_variable changed;
    Stage() : slots(kRing, std::vector<unsigned char>(kBlock)) {}
    // The next buffer to fill, once the next stage took the one it held.
    unsigned char* Free() {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return filled - taken < kRing; });
      return slots[filled % kRing].data();
    }
    void Filled() {
      std::lock_guard<std::mutex> lock(mutex);
      ++filled;
      changed.notify_all();
    }
    const unsigned char* Next() {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return filled > taken; });
      return slots[taken % kRing].data();
    }
    void Taken() {
      std::lock_guard<std::mutex> lock(mutex);
      ++taken;
      changed.notify_all();
    }
  };
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  const size_t blocks = (data.size() + kBlock - 1) / kBlock;
  auto length = [&](size_t b) { return std::min<size_t>(kBlock, data.size() - b * kBlock); };
  Stage sent, received;
  uint32_t value = 0;
  bool written = true;
  auto start = std::chrono::steady_clock::now();
  std::thread sender([&] {
    for (size_t b = 0; b < blocks; ++b) {
      std::memcpy(sent.Free(), data.data() + b * kBlock, length(b));
      sent.Filled();
    }
  });
  std::thread receiver([&] {
    for (size_t b = 0; b < blocks; ++b) {
      const unsigned char* from = sent.Next();
      unsigned char* to = received.Free();
      std::memcpy(to, from, length(b));
      sent.Taken();
      if (crc) vek_crc_32(to, static_cast<int>(length(b)), &value);
      received.Filled();
    }
  });
  for (size_t b = 0; b < blocks; ++b) {
    const unsigned char* from = received.Next();
    if (written && ::write(fd, from, length(b)) != static_cast<ssize_t>(length(b))) written = false;
    received.Taken();
  }
  sender.join();
  receiver.join();
  ::fdatasync(fd);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::close(fd);
  std::remove(path.c_str());
  benchmark::DoNotOptimize(value);
  return written ? seconds : -1;
}

// The backup and the plain write in turns; into the pool with CRCDATA=YES
// when the argument is 1. The floors follow them in each iteration (not in
// its time), the two taking turns at going first.
void RoadBackupPaired(benchmark::State& state) {
  Road* road = TheRoad(state);
  if (road == nullptr) return;
  const bool crc = state.range(0) == 1;
  if (crc && !road->crcPolicy.found) {
    state.SkipWithError("no backup copy group for CRCCLASS");
    return;
  }
  const zoztest::BackupPolicy& policy = crc ? road->crcPolicy : road->policy;
  const Bytes& data = LargeObject();
  const std::string path = road->volumes + "/plain.out";
  // The first backup into a pool mounts its first volume: one untimed turn
  // of each side first.
  bool failed = !BackupLarge(*road, policy) || !PlainWrite(path, data);
  double backupSeconds = 0, writeSeconds = 0, floorSeconds = 0, crcFloorSeconds = 0;
  int floorTurn = 0;
  benchsupport::TakeTurns(
      state, [&] { failed |= !BackupLarge(*road, policy); }, [&] { failed |= !PlainWrite(path, data); },
      &backupSeconds, &writeSeconds, [&] {
        // Run before each timed pass, untimed: the floors before the first
        // pass of each iteration.
        if (floorTurn++ % 2 != 0) return;
        const bool crcFirst = (floorTurn / 2) % 2 == 1;
        for (int i = 0; i < 2; ++i) {
          const bool withCrc = (i == 0) == crcFirst;
          const double t = PipelineFloor(path, data, withCrc);
          if (t < 0) failed = true;
          (withCrc ? crcFloorSeconds : floorSeconds) += t;
        }
      });
  std::remove(path.c_str());
  if (failed) {
    state.SkipWithError("a backup or a plain write failed");
    return;
  }
  const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(data.size());
  auto rate = [bytes](double seconds) { return seconds > 0 ? bytes / seconds / (1 << 20) : 0; };
  const double backupRate = rate(backupSeconds);
  const double writeRate = rate(writeSeconds);
  state.counters["backup_MiB/s"] = backupRate;
  state.counters["write_MiB/s"] = writeRate;
  state.counters["ratio"] = writeRate > 0 ? backupRate / writeRate : 0;
  const double floorRate = rate(floorSeconds), crcFloorRate = rate(crcFloorSeconds);
  state.counters["floor_MiB/s"] = floorRate;
  state.counters["floor_crc_MiB/s"] = crcFloorRate;
  state.counters["floor_crc_ratio"] = floorRate > 0 ? crcFloorRate / floorRate : 0;
  state.counters["floor_ratio"] = writeRate > 0 ? (crc ? crcFloorRate : floorRate) / writeRate : 0;
}

void RoadLoopbackCopy(benchmark::State& state) {
  const Bytes& data = LargeObject();
  for (auto _ : state) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      state.SkipWithError("no loopback socket");
      return;
    }
    std::thread reader([listener, total = data.size()] {
      int fd = ::accept(listener, nullptr, nullptr);
      std::vector<char> buffer(kBlock);
      size_t got = 0;
      while (fd >= 0 && got < total) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      if (fd >= 0) ::close(fd);
    });
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      for (size_t at = 0; at < data.size();) {
        ssize_t n = ::write(fd, data.data() + at, std::min<size_t>(kBlock, data.size() - at));
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
    }
    if (fd >= 0) ::close(fd);
    reader.join();
    ::close(listener);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

// The large object retrieved once through the agent: its bytes, or 0 when
// the retrieve failed. As a client that writes what it restores: each data
// verb's bytes are taken into one reused buffer, as the plain read and the
// loopback copy take theirs, and the object is not kept in memory.
size_t RestoreLarge(Road& road) {
  zoztest::EndTxnAnswer end;
  std::vector<zoztest::RetrievedObject> got =
      road.node->RetrieveStreamed(zoztest::ObjRtrvVerb(11, {{road.largeId, 0, 0}}, false), &end, kBoundMs,
                                  [](const uint8_t*, size_t) { return true; });
  return got.size() == 1 && got[0].status == 0 ? got[0].streamed : 0;
}

// The largest volume file (the large object's), or "" when there is none.
std::string LargestVolume(const Road& road) {
  std::string largest;
  uintmax_t size = 0;
  for (const auto& e : std::filesystem::directory_iterator(road.volumes))
    if (e.is_regular_file() && e.file_size() > size) {
      size = e.file_size();
      largest = e.path().string();
    }
  return largest;
}

// `path` read from start to end in blocks of `buffer`'s size: the bytes read.
size_t PlainRead(const std::string& path, std::vector<char>& buffer) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  size_t bytes = 0;
  ssize_t n = 0;
  while (fd >= 0 && (n = ::read(fd, buffer.data(), buffer.size())) > 0) bytes += static_cast<size_t>(n);
  if (fd >= 0) ::close(fd);
  return bytes;
}

// The plain two-process copy of a restore's volume: a process of its own
// (this program started again, as RoadCopyChild) reads the volume file in
// 256 KiB blocks and sends each over a loopback TCP connection to this
// process, which reads it in pieces of up to 1 MiB (as the restoring client
// does) and discards it. One copy a Copy(); the page cache is the caller's.
class PlainCopy {
 public:
  PlainCopy(const std::string& path, const std::string& dir) : bytes_(std::filesystem::file_size(path)) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
      if (listener >= 0) ::close(listener);
      return;
    }
    zoztest::ProcOptions o;
    o.program = zoztest::SelfPath();
    o.outputFile = dir + "/copy_child.out";
    o.setEnv[kCopySenderEnv] = std::to_string(ntohs(a.sin_port)) + " " + path;
    try {
      child_ = std::make_unique<zoztest::Process>(std::vector<std::string>{"--benchmark_filter=^RoadCopyChild/"}, o);
    } catch (const std::exception&) {
      ::close(listener);
      return;
    }
    pollfd ready{listener, POLLIN, 0};
    if (::poll(&ready, 1, 30000) == 1) fd_ = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
  }
  ~PlainCopy() {
    if (fd_ >= 0) ::close(fd_);  // the child ends when the connection does
    if (child_ != nullptr) child_->wait(10000);
  }
  bool ok() const { return fd_ >= 0; }
  // One copy of the whole file: its bytes, or 0 when it failed.
  size_t Copy() {
    const char go = 1;
    if (fd_ < 0 || ::write(fd_, &go, 1) != 1) return 0;
    size_t got = 0;
    while (got < bytes_) {
      ssize_t n = ::read(fd_, buffer_.data(), std::min(buffer_.size(), bytes_ - got));
      if (n <= 0) return 0;
      got += static_cast<size_t>(n);
    }
    return got;
  }

 private:
  size_t bytes_;
  int fd_ = -1;
  std::vector<char> buffer_ = std::vector<char>(1 << 20);
  std::unique_ptr<zoztest::Process> child_;
};

// The sending half of PlainCopy: for each byte the far end sends, the file
// read from start to end in 256 KiB blocks, each block sent as it is read.
// In a run of the benchmarks it does nothing.
void RoadCopyChild(benchmark::State& state) {
  const char* given = std::getenv(kCopySenderEnv);
  unsigned port = 0;
  int at = 0;
  if (given == nullptr || std::sscanf(given, "%u %n", &port, &at) != 1 || given[at] == '\0') {
    state.SkipWithError("runs only as the sending half of the plain copy");
    return;
  }
  const std::string path = given + at;
  for (auto _ : state) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (fd >= 0) ::close(fd);
      state.SkipWithError("the plain copy's receiver cannot be reached");
      return;
    }
    std::vector<char> block(kBlock);
    char go = 0;
    bool sent = true;
    while (sent && ::read(fd, &go, 1) == 1) {
      int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      ssize_t n = 0;
      while (file >= 0 && sent && (n = ::read(file, block.data(), block.size())) > 0)
        for (ssize_t done = 0; sent && done < n;) {
          ssize_t w = ::send(fd, block.data() + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
          sent = w > 0;
          done += w > 0 ? w : 0;
        }
      sent = sent && file >= 0 && n == 0;
      if (file >= 0) ::close(file);
    }
    ::close(fd);
  }
}

// The road for the restore and its anchor: the large object stored and its
// volume file (in `volume`), or null with the skip given.
Road* RestoreRoad(benchmark::State& state, std::string* volume) {
  Road* road = TheRoad(state);
  if (road == nullptr) return nullptr;
  if (road->largeId == 0 || (*volume = LargestVolume(*road)).empty()) {
    state.SkipWithError("run RoadBackupLarge first");
    return nullptr;
  }
  return road;
}

void RoadRestoreLarge(benchmark::State& state) {
  std::string volume;
  Road* road = RestoreRoad(state, &volume);
  if (road == nullptr) return;
  size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    road->DropVolumeCache();
    state.ResumeTiming();
    if ((bytes = RestoreLarge(*road)) == 0) {
      state.SkipWithError("the retrieve failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void RoadPlainRead(benchmark::State& state) {
  std::string volume;
  Road* road = RestoreRoad(state, &volume);
  if (road == nullptr) return;
  std::vector<char> buffer(kBlock);
  size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    road->DropVolumeCache();
    state.ResumeTiming();
    bytes = PlainRead(volume, buffer);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// The restore and its two anchors, the plain read and the plain two-process
// copy, in each iteration, in turns (each side first in every third
// iteration), the volumes' cache dropped before each side outside its time:
// the three rates, `ratio` the restore's rate over the plain read's and
// `copy_ratio` over the copy's.
void RoadRestorePaired(benchmark::State& state) {
  std::string volume;
  Road* road = RestoreRoad(state, &volume);
  if (road == nullptr) return;
  PlainCopy copy(volume, road->dir->path());
  if (!copy.ok()) {
    state.SkipWithError("the plain copy's sender did not connect");
    return;
  }
  std::vector<char> buffer(kBlock);
  // The first restore after the backup has the volume dismounted from its
  // writing and mounted again to read, right after the backup's writes:
  // one untimed turn of each side first (its restore's time in
  // first_restore_ms), so that the turns compare the transfers.
  road->DropVolumeCache();
  auto first = std::chrono::steady_clock::now();
  bool failed = RestoreLarge(*road) == 0;
  const double firstSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
  road->DropVolumeCache();
  PlainRead(volume, buffer);
  road->DropVolumeCache();
  failed |= copy.Copy() == 0;
  double seconds[3] = {0, 0, 0};
  size_t bytes[3] = {0, 0, 0};
  std::function<size_t()> sides[3] = {
      [&] { return RestoreLarge(*road); },
      [&] { return PlainRead(volume, buffer); },
      [&] { return copy.Copy(); },
  };
  int turn = 0;
  for (auto _ : state) {
    double iteration = 0;
    for (int k = 0; k < 3; ++k) {
      const int side = (turn + k) % 3;
      road->DropVolumeCache();
      auto start = std::chrono::steady_clock::now();
      size_t n = sides[side]();
      const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      failed |= n == 0;
      bytes[side] += n;
      seconds[side] += took;
      iteration += took;
    }
    ++turn;
    state.SetIterationTime(iteration);
  }
  if (failed) {
    state.SkipWithError("the retrieve or the plain copy failed");
    return;
  }
  double rates[3];
  for (int side = 0; side < 3; ++side)
    rates[side] = seconds[side] > 0 ? static_cast<double>(bytes[side]) / seconds[side] / (1 << 20) : 0;
  state.counters["restore_MiB/s"] = rates[0];
  state.counters["read_MiB/s"] = rates[1];
  state.counters["copy_MiB/s"] = rates[2];
  state.counters["ratio"] = rates[1] > 0 ? rates[0] / rates[1] : 0;
  state.counters["copy_ratio"] = rates[2] > 0 ? rates[0] / rates[2] : 0;
  state.counters["first_restore_ms"] = 1000 * firstSeconds;
}

// Objects per run: a multiple of every transaction size.
constexpr int kSmallObjects = 8192;

void SmallObjects(benchmark::State& state, bool tape) {
  Road* road = TheRoad(state, tape);
  if (road == nullptr) return;
  const int perTxn = static_cast<int>(state.range(0));
  const Bytes data = zoztest::Pattern(4096, 5);
  // Where a transaction's time goes: sending its objects, and waiting for
  // the answer to EndTxn (the commit).
  double sendSeconds = 0, commitSeconds = 0;
  for (auto _ : state) {
    for (int done = 0; done < kSmallObjects; done += perTxn) {
      auto start = std::chrono::steady_clock::now();
      if (!road->node->BeginTxn()) {
        state.SkipWithError("BeginTxn failed");
        return;
      }
      for (int i = 0; i < perTxn; ++i)
        if (!road->node->BackIns(road->Fields("/small"), data, true, false)) {
          state.SkipWithError("a backup could not be sent");
          return;
        }
      auto sent = std::chrono::steady_clock::now();
      std::optional<zoztest::EndTxnAnswer> end = road->node->EndTxn(1, false, kBoundMs);
      auto answered = std::chrono::steady_clock::now();
      sendSeconds += std::chrono::duration<double>(sent - start).count();
      commitSeconds += std::chrono::duration<double>(answered - sent).count();
      if (!end || end->vote != 1) {
        static std::string why;
        why = "a transaction was not committed (reason " + std::to_string(end ? end->reason : -1) + ")";
        state.SkipWithError(why.c_str());
        return;
      }
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kSmallObjects);
  const double transactions = static_cast<double>(state.iterations()) * (kSmallObjects / perTxn);
  state.counters["send_ms"] = 1000 * sendSeconds / transactions;
  state.counters["commit_ms"] = 1000 * commitSeconds / transactions;
}

void RoadSmallObjects(benchmark::State& state) { SmallObjects(state, false); }
void RoadSmallObjectsTape(benchmark::State& state) { SmallObjects(state, true); }

// The child half of the tape road: this program as the server or the agent
// (it does not return); in a run of the benchmarks it does nothing.
void RoadTapeChild(benchmark::State& state) {
  const char* role = std::getenv(kTapeRoleEnv);
  if (role == nullptr) {
    state.SkipWithError("runs only as a program of the tape road");
    return;
  }
  zoztest::RunWithSimDevices(std::string(role) == "agent");
}

#if ZOZ_BENCH_WITH_SQLITE
// SQLite with synchronous=FULL inserting a catalogue row of the same names
// per object, in a database file of its own.
class SqliteRows {
 public:
  SqliteRows() {
    if (sqlite3_open(dir_.file("rows.db").c_str(), &db_) != SQLITE_OK) return;
    sqlite3_exec(db_, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
    sqlite3_exec(db_,
                 "CREATE TABLE backups (node INTEGER, fs INTEGER, hl TEXT, ll TEXT, owner TEXT, objid INTEGER, "
                 "mc INTEGER, cg INTEGER, attrs BLOB, PRIMARY KEY (node, fs, hl, ll, owner))",
                 nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db_, "INSERT INTO backups VALUES (1, 1, '/small', ?, 'owner', ?, 1, 1, ?)", -1, &insert_,
                       nullptr);
  }
  ~SqliteRows() {
    sqlite3_finalize(insert_);
    sqlite3_close(db_);
  }
  SqliteRows(const SqliteRows&) = delete;
  SqliteRows& operator=(const SqliteRows&) = delete;
  bool ok() const { return insert_ != nullptr; }
  // `rows` rows inserted and committed in one transaction: false when a
  // step failed.
  bool Commit(int rows) {
    bool ok = sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
    for (int i = 0; ok && i < rows; ++i, ++id_) {
      std::string ll = "/o" + std::to_string(id_);
      sqlite3_bind_text(insert_, 1, ll.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(insert_, 2, id_);
      sqlite3_bind_blob(insert_, 3, attrs_.data(), static_cast<int>(attrs_.size()), SQLITE_TRANSIENT);
      ok = sqlite3_step(insert_) == SQLITE_DONE;
      sqlite3_reset(insert_);
    }
    return sqlite3_exec(db_, ok ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK && ok;
  }

 private:
  zoztest::TempDir dir_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  const Bytes attrs_ = zoztest::ToBytes("bench");
  int64_t id_ = 0;
};

void RoadSqliteRows(benchmark::State& state) {
  const int perTxn = static_cast<int>(state.range(0));
  SqliteRows rows;
  if (!rows.ok()) {
    state.SkipWithError("the SQLite database could not be opened");
    return;
  }
  for (auto _ : state) {
    for (int done = 0; done < kSmallObjects; done += perTxn) {
      if (!rows.Commit(perTxn)) {
        state.SkipWithError("the SQLite rows were not committed");
        return;
      }
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kSmallObjects);
}
BENCHMARK(RoadSqliteRows)->Arg(256)->Arg(512)->Arg(4096)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A client's group of objects committed through the agent: in transactions
// of at most the agent's TXNGROUPMAX objects each, as a client splits a
// larger group. Seconds spent waiting for the EndTxn answers are added to
// *commitSeconds; false with *why when a transaction failed.
bool CommitGroup(Road& road, int objects, const Bytes& data, double* commitSeconds, std::string* why) {
  const int perTxn = road.txnGroupMax > 0 ? std::min(objects, road.txnGroupMax) : objects;
  for (int done = 0; done < objects; done += perTxn) {
    const int n = std::min(perTxn, objects - done);
    if (!road.node->BeginTxn()) {
      *why = "BeginTxn failed";
      return false;
    }
    for (int i = 0; i < n; ++i)
      if (!road.node->BackIns(road.Fields("/small"), data, true, false)) {
        *why = "a backup could not be sent";
        return false;
      }
    auto sent = std::chrono::steady_clock::now();
    std::optional<zoztest::EndTxnAnswer> end = road.node->EndTxn(1, false, kBoundMs);
    *commitSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    if (!end || end->vote != 1) {
      *why = "a transaction was not committed (reason " + std::to_string(end ? end->reason : -1) + ")";
      return false;
    }
  }
  return true;
}

// The floor of a group's commits through the agent, with no catalogue and no
// network: for each of the agent's transactions, its objects' bytes written
// to a file beside the volumes and synced (the volume's sync at the commit),
// then one 4 KiB page written to another file and synced (the database
// server's forced log write at the commit), one after the other as a commit
// does them.
bool SyncFloor(const Road& road, int group, int perTxn, const Bytes& data) {
  const std::string volume = road.volumes + "/floor.vol", log = road.dir->file("floor.log");
  int v = open(volume.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  int l = open(log.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  bool ok = v >= 0 && l >= 0;
  const Bytes page(4096, 0x5a);
  off_t volumeAt = 0, logAt = 0;
  for (int done = 0; ok && done < group; done += perTxn) {
    for (int i = 0; ok && i < std::min(perTxn, group - done); ++i) {
      ok = pwrite(v, data.data(), data.size(), volumeAt) == static_cast<ssize_t>(data.size());
      volumeAt += static_cast<off_t>(data.size());
    }
    ok = ok && fdatasync(v) == 0 && pwrite(l, page.data(), page.size(), logAt) == 4096 && fdatasync(l) == 0;
    logAt += 4096;
  }
  if (v >= 0) close(v);
  if (l >= 0) close(l);
  std::remove(volume.c_str());
  std::remove(log.c_str());
  return ok;
}

// RoadSmallObjectsPaired/512 and /4096: groups of that many 4 KiB objects
// committed through the agent (a group of 4,096 in transactions of
// TXNGROUPMAX, 512 at most) and as many SQLite rows committed in one
// transaction, in turns (the agent first in every other iteration), so the
// disk of the moment weighs on both alike. `ratio` is the median over the
// iterations of the agent's objects per second over SQLite's rows per
// second; `ratio_worst`, `ratio_best` the least and the greatest. Where the
// agent splits the group, SQLite also commits the same number of rows in
// transactions of the agent's size, in the same turns: `ratio_same_txns`
// (median; `_worst`, `_best`) is the agent's rate over that one. The commits'
// floor (SyncFloor) is a side of its own in the same turns: `floor_ms` (a
// group, median) and `ratio_at_floor` (median: SQLite's time in the agent's
// transactions over the floor's, the ratio the agent would reach if its
// group cost no more than its syncs).
void RoadSmallObjectsPaired(benchmark::State& state) {
  Road* road = TheRoad(state);
  if (road == nullptr) return;
  SqliteRows rows;
  if (!rows.ok()) {
    state.SkipWithError("the SQLite database could not be opened");
    return;
  }
  const int group = static_cast<int>(state.range(0));
  const Bytes data = zoztest::Pattern(4096, 5);
  const int perTxn = road->txnGroupMax > 0 ? std::min(group, road->txnGroupMax) : group;
  // SQLite in the agent's transactions as a side of its own only where the
  // agent splits the group; otherwise it is the one-transaction side.
  // Sides: 0 the agent, 1 SQLite in one transaction, 2 SQLite in the
  // agent's transactions (where those differ), 3 the floor.
  const bool split = perTxn < group;
  const int order[4] = {0, 1, split ? 2 : 3, 3};
  const int sides = split ? 4 : 3;
  std::vector<double> ratios, sameTxnRatios, floorRatios, floorSeconds;
  double agentSeconds = 0, sqliteSeconds = 0, sameTxnSeconds = 0, commitSeconds = 0;
  int64_t turn = 0;
  for (auto _ : state) {
    double seconds[4] = {0, 0, 0, 0};
    for (int step = 0; step < sides; ++step) {
      // The agent first in even turns, last in odd ones.
      const int side = order[turn % 2 == 0 ? step : sides - 1 - step];
      auto start = std::chrono::steady_clock::now();
      std::string why;
      bool ok = true;
      if (side == 0) {
        ok = CommitGroup(*road, group, data, &commitSeconds, &why);
      } else if (side == 1) {
        ok = rows.Commit(group);
      } else if (side == 2) {
        for (int done = 0; ok && done < group; done += perTxn) ok = rows.Commit(std::min(perTxn, group - done));
      } else {
        ok = SyncFloor(*road, group, perTxn, data);
      }
      seconds[side] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (!ok) {
        static std::string error;
        error = side == 0   ? why
                : side == 3 ? "the floor's files were not written and synced"
                            : "the SQLite rows were not committed";
        state.SkipWithError(error.c_str());
        return;
      }
    }
    if (!split) seconds[2] = seconds[1];
    if (seconds[3] > 0) {
      floorRatios.push_back(seconds[2] / seconds[3]);
      floorSeconds.push_back(seconds[3]);
    }
    ++turn;
    state.SetIterationTime(seconds[0]);
    agentSeconds += seconds[0];
    sqliteSeconds += seconds[1];
    sameTxnSeconds += seconds[2];
    if (seconds[0] > 0) {
      ratios.push_back(seconds[1] / seconds[0]);
      sameTxnRatios.push_back(seconds[2] / seconds[0]);
    }
  }
  std::sort(ratios.begin(), ratios.end());
  std::sort(sameTxnRatios.begin(), sameTxnRatios.end());
  const double transactions =
      static_cast<double>(state.iterations()) * static_cast<double>((group + perTxn - 1) / perTxn);
  const double objects = static_cast<double>(state.iterations()) * group;
  state.SetItemsProcessed(static_cast<int64_t>(objects));
  state.counters["agent_obj/s"] = agentSeconds > 0 ? objects / agentSeconds : 0;
  state.counters["sqlite_rows/s"] = sqliteSeconds > 0 ? objects / sqliteSeconds : 0;
  state.counters["sqlite_same_txns_rows/s"] = sameTxnSeconds > 0 ? objects / sameTxnSeconds : 0;
  state.counters["commit_ms"] = transactions > 0 ? 1000 * commitSeconds / transactions : 0;
  state.counters["txn_per_group"] = static_cast<double>((group + perTxn - 1) / perTxn);
  if (!ratios.empty()) {
    state.counters["ratio"] = ratios[ratios.size() / 2];
    state.counters["ratio_worst"] = ratios.front();
    state.counters["ratio_best"] = ratios.back();
    state.counters["ratio_same_txns"] = sameTxnRatios[sameTxnRatios.size() / 2];
    state.counters["ratio_same_txns_worst"] = sameTxnRatios.front();
    state.counters["ratio_same_txns_best"] = sameTxnRatios.back();
  }
  if (!floorRatios.empty()) {
    std::sort(floorRatios.begin(), floorRatios.end());
    std::sort(floorSeconds.begin(), floorSeconds.end());
    state.counters["ratio_at_floor"] = floorRatios[floorRatios.size() / 2];
    state.counters["floor_ms"] = 1000 * floorSeconds[floorSeconds.size() / 2];
  }
}
BENCHMARK(RoadSmallObjectsPaired)->Arg(512)->Iterations(12)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(RoadSmallObjectsPaired)->Arg(4096)->Iterations(4)->UseManualTime()->Unit(benchmark::kMillisecond);
#endif

BENCHMARK(RoadBackupLarge)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RoadPlainWrite)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RoadLoopbackCopy)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RoadRestoreLarge)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RoadPlainRead)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RoadRestorePaired)->Iterations(6)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(RoadBackupPaired)->Arg(0)->Arg(1)->Iterations(4)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(RoadSmallObjects)->Arg(256)->Arg(512)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RoadSmallObjectsTape)->Arg(512)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RoadTapeChild)->Iterations(1);
BENCHMARK(RoadCopyChild)->Iterations(1);

}  // namespace
