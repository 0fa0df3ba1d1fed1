// A restore of many real files as the client sees it, paired with their
// backup, in real processes on loopback: the built program in the server
// role (database server and library manager, a shared FILE class of eight
// drives, since the server's own restores keep their volumes mounted a
// while, whose volumes hold 256 MiB, in a scratch directory under TMPDIR,
// on a database of 2 GiB and a log of 256 MiB formatted before its start),
// the built program as the storage agent, and the README's client
// (build/tests/support/zozclient) run as a user runs it, one process a
// backup or restore.
//
// - ClientRestorePaired/SET/VERSIONS: SET 0 is 20,000 files of 4 KiB
//   written in a scratch directory (ZOZ_CLIENT_RESTORE_FILES changes the
//   count; with ZOZ_CLIENT_RESTORE_SINGLES set, each file is backed up by a
//   run of its own, in a transaction of its own); SET 1 is the regular
//   files under /usr/share/doc as they are (about 5,000 of mixed sizes), or,
//   where that holds fewer than 1,000
//   files, 5,000 generated files of 1 KiB to 256 KiB. In each of three
//   iterations a node of its own backs the set up through the agent
//   VERSIONS times (`zozclient backup`, the last one timed: backup_ms), then
//   the set is restored (`zozclient restore`: its version query and its
//   retrieves, the client's whole run) through the agent and straight from
//   the server role on the same node's versions, in turns (which goes first
//   alternates), each into an empty directory removed afterwards.
//   agent_ms and server_ms (worst / median / best), `ratio` (agent restore
//   time over backup time: restore_ratio_worst/_median/_best) and
//   `agent_server` (agent restore time over server restore time:
//   agent_server_worst/_median/_best), `load` (the one-minute load at the
//   end).
//   The floor of the agent's restore, in the same turns: `exchanges`, the
//   round trips the agent made with its database server during its
//   restore, counted as the waits of the server's session threads (their
//   voluntary context switches from /proc, read every millisecond: each
//   request that found its thread waiting for it, plus any wait of those
//   threads for a lock or the log; the agent's spin on its receives makes
//   its own count, `agent_waits`, the lower); then as many bare exchanges
//   with the same server right after (a Ping on a node session of this
//   process, which the server answers with nothing done): `exchange_us`
//   (one of them), `floor_s` (the server's restore time plus `exchanges`
//   times `exchange_us`) and `agent_at_floor` (agent restore time over
//   floor_s: 1 when the agent costs no more than the server's restore and
//   the waits it cannot save). The waits undercount the round trips: a
//   request that comes while the server's session thread still spins on
//   its socket after its last answer costs no wait. `segments` counts them
//   as they go: the data segments the server received on all its
//   connections during the agent's restore (ss's data_segs_in; each
//   request the agent flushes is one, a large one more), `segments_file`
//   a file, and `seg_floor_s` (server restore + `segments` x
//   `exchange_us`) with `agent_at_seg_floor` the floor they give.
//   The file system's own part, in the same turns: `write_floor_ms`, the
//   set's files created and written as the client's restore writes them
//   (under the same whole paths in an empty directory, each directory made
//   once, each file opened with O_CREAT | O_TRUNC, written a MiB at a time,
//   closed), `read_floor_ms`, the set read as the backup reads it (open,
//   fstat, reads of a MiB, close), and `write_floor_goal`, write_floor_ms
//   over 1.5 times the backup: the part of the goal's time the writing of
//   the files alone takes.
//   ZOZ_CLIENT_RESTORE_WAITS set shows every
//   thread's waits of both programs on the error stream.
//
//   build-rel/bench/zoz_bench --benchmark_filter='^ClientRestorePaired/'
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"
#include "bench/server_support.h"
#include "tests/support/node_client.h"
#include "tests/support/process.h"
#include "tests/support/server_role.h"
#include "tests/support/socket_io.h"

namespace {

constexpr int kBoundMs = 1800000;
// The server's name: the one FORMAT gives a new database.
constexpr const char* kServer = "SERVER1";

// Types a command and waits for its answer, within the bound.
bool Type(zoztest::ServerRole& server, const std::string& command, const std::string& expected) {
  return benchserver::Type(server, command, expected, kBoundMs);
}

std::string Client() { return std::string(ZOZ_BENCH_BINARY_DIR) + "/tests/support/zozclient"; }

// The files of the sets: paths, absolute.
std::vector<std::string> SmallFiles(const std::string& dir, size_t count) {
  std::vector<std::string> files;
  std::vector<char> bytes(4096);
  for (size_t i = 0; i < count; ++i) {
    const std::string sub = dir + "/d" + std::to_string(i / 1000);
    if (i % 1000 == 0) std::filesystem::create_directories(sub);
    char name[32];
    std::snprintf(name, sizeof name, "/f%05zu", i);
    uint32_t x = static_cast<uint32_t>(i) * 2654435761u + 7;
    for (char& c : bytes) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    std::ofstream(sub + name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    files.push_back(sub + name);
  }
  return files;
}

std::vector<std::string> RealFiles(const std::string& scratch) {
  std::vector<std::string> files;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator("/usr/share/doc", ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    // Regular files that can be read, not through a link.
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(it->path().c_str(), R_OK) == 0)
      files.push_back(it->path().string());
  }
  if (files.size() >= 1000) return files;
  files.clear();
  uint32_t x = 99;
  std::vector<char> bytes(256 * 1024);
  for (size_t i = 0; i < 5000; ++i) {
    const std::string sub = scratch + "/m" + std::to_string(i / 500);
    if (i % 500 == 0) std::filesystem::create_directories(sub);
    x = x * 1103515245u + 12345u;
    const size_t size = 1024 + (x >> 8) % (255 * 1024);
    for (size_t k = 0; k < size; ++k) bytes[k] = static_cast<char>((k * 31 + i) & 0xFF);
    const std::string path = sub + "/g" + std::to_string(i);
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
    files.push_back(path);
  }
  return files;
}

// The voluntary context switches of the threads of process `pid` (each
// time a thread gave up its processor to wait: a receive that found no
// answer yet, a lock slept on, a read from the disk), by thread id, with
// each thread's name.
struct ThreadSwitches {
  std::string name;
  long switches = 0;
};
std::map<int, ThreadSwitches> ReadSwitches(int pid) {
  std::map<int, ThreadSwitches> threads;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(tasks.c_str());
  if (d == nullptr) return threads;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream status(tasks + "/" + e->d_name + "/status");
    ThreadSwitches t;
    bool seen = false;
    for (std::string line; std::getline(status, line);) {
      if (line.compare(0, 5, "Name:") == 0) t.name = line.substr(line.find_first_not_of(" \t", 5));
      if (line.compare(0, 24, "voluntary_ctxt_switches:") == 0) {
        t.switches = std::atol(line.c_str() + 24);
        seen = true;
      }
    }
    if (seen) threads[std::atoi(e->d_name)] = t;
  }
  ::closedir(d);
  return threads;
}

// The waits of the threads of process `pid` while a run goes on: the
// threads' switches read when it starts, then every millisecond or so (a
// thread that starts and ends during the run, such as a client's session
// thread, is counted up to its last reading), until Stop.
class SwitchCount {
 public:
  explicit SwitchCount(int pid) : pid_(pid) {
    for (const auto& [tid, t] : ReadSwitches(pid)) threads_[tid] = {t.name, t.switches, t.switches};
    sampler_ = std::thread([this] {
      std::unique_lock<std::mutex> lock(mutex_);
      while (!stop_) {
        lock.unlock();
        Take();
        lock.lock();
        wake_.wait_for(lock, std::chrono::milliseconds(1), [this] { return stop_; });
      }
    });
  }
  ~SwitchCount() { Stop(); }
  SwitchCount(const SwitchCount&) = delete;
  SwitchCount& operator=(const SwitchCount&) = delete;
  // The waits since the start, by thread name.
  std::map<std::string, long> Stop() {
    if (sampler_.joinable()) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
      }
      wake_.notify_one();
      sampler_.join();
      Take();
    }
    std::map<std::string, long> byName = ended_;
    for (const auto& [tid, t] : threads_) byName[t.name] += t.last - t.first;
    return byName;
  }

 private:
  struct Seen {
    std::string name;
    long first = 0, last = 0;
  };
  void Take() {
    for (const auto& [tid, t] : ReadSwitches(pid_)) {
      auto at = threads_.find(tid);
      if (at == threads_.end()) {
        threads_[tid] = {t.name, 0, t.switches};
        continue;
      }
      Seen& kept = at->second;
      if (t.name != kept.name || t.switches < kept.last) {
        // The id of an ended thread, taken by a new one.
        ended_[kept.name] += kept.last - kept.first;
        kept = {t.name, 0, t.switches};
      } else {
        kept.last = t.switches;
      }
    }
  }
  int pid_;
  std::map<int, Seen> threads_;
  std::map<std::string, long> ended_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;  // under mutex_
  std::thread sampler_;
};

struct ClientRoad {
  bool up = false;
  std::string error;
  std::unique_ptr<zoztest::TempDir> dir;
  std::string volumes;
  zoztest::AgentsDatabaseServer db;
  zoztest::ServerRole agent;
  std::vector<std::string> sets[2];
  int nodes = 0;

  bool Fail(const std::string& what) {
    error = what;
    return false;
  }
  bool Start() {
    dir = std::make_unique<zoztest::TempDir>();
    volumes = dir->file("volumes");
    std::filesystem::create_directories(volumes);
    // The catalogue of every iteration's versions (about 250,000 objects)
    // needs more than the first start's 17 MB: larger volumes (sparse
    // files) formatted by the FORMAT mode before the first start.
    const std::string sdir = db.server().dir();
    std::error_code ec;
    for (const auto& [name, mb] : {std::pair<const char*, uintmax_t>{"log.dsm", 256}, {"db.dsm", 2048}}) {
      std::ofstream(sdir + "/" + name).close();
      std::filesystem::resize_file(sdir + "/" + name, mb << 20, ec);
      if (ec) return Fail(std::string("the volume ") + name + " could not be made");
    }
    for (const char* name : {"kvoameng.txt", "kvoen_us.txt"})
      std::filesystem::copy_file(std::string(ZOZ_BENCH_BINARY_DIR) + "/" + name, sdir + "/" + name,
                                 std::filesystem::copy_options::skip_existing, ec);
    zoztest::ProcOptions format;
    format.dir = sdir;
    format.setEnv["ZOZUZAR_DIR"] = sdir;
    format.timeoutMs = kBoundMs;
    zoztest::ProcResult formatted = zoztest::RunProgram({"format", "1", "log.dsm", "1", "db.dsm"}, format);
    if (formatted.status != 0) return Fail("FORMAT: " + formatted.out + formatted.err);
    zoztest::ServerRoleConfig config;
    config.serverName = kServer;
    config.extraOptions = "COMMTIMEOUT 3600\nIDLETIMEOUT 600\nTXNGROUPMAX 512\n";
    config.startTimeoutMs = kBoundMs;
    if (!db.StartWith(config, "AGENT1")) return Fail(db.error());
    const std::string agentUp =
        benchserver::SetUpAgentFilePool(db, agent, kServer, "crfile", "crpool", volumes, 8, "256M", 500, false);
    if (!agentUp.empty()) return Fail(agentUp);
    size_t small = 20000;
    if (const char* n = std::getenv("ZOZ_CLIENT_RESTORE_FILES"); n != nullptr && std::atol(n) > 0)
      small = static_cast<size_t>(std::atol(n));
    if (!Type(db.server(), "register node crping crpingpw", "BQX2060I")) return Fail("the node CRPING");
    sets[0] = SmallFiles(dir->file("small"), small);
    sets[1] = RealFiles(dir->file("mixed"));
    up = true;
    return true;
  }
  // A new node with its password file: its name, or empty.
  std::string NewNode() {
    const std::string name = "CR" + std::to_string(++nodes);
    if (!Type(db.server(), "register node " + name + " crpw" + std::to_string(nodes), "BQX2060I")) return "";
    const std::string file = dir->file(name + ".pw");
    std::ofstream(file) << "CRPW" << nodes << "\n";
    ::chmod(file.c_str(), 0600);
    return name;
  }
  // One run of zozclient at `port`: its time in ms, or -1 (with *why).
  double Run(int port, const std::string& node, const std::vector<std::string>& rest, size_t lines,
             std::string* why) {
    zoztest::ProcOptions po;
    po.program = Client();
    po.dir = dir->path();
    po.timeoutMs = kBoundMs;
    std::vector<std::string> args = {"-port=" + std::to_string(port), "-node=" + node,
                                     "-passwordfile=" + dir->file(node + ".pw")};
    args.insert(args.end(), rest.begin(), rest.end());
    auto start = std::chrono::steady_clock::now();
    zoztest::ProcResult r = zoztest::RunProgram(args, po);
    // Both consoles are read between runs (without waiting): many short
    // runs write more lines than a pipe holds, and a program blocked on a
    // console write answers nobody.
    agent.Console(0);
    db.server().Console(0);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const size_t got = static_cast<size_t>(std::count(r.out.begin(), r.out.end(), '\n'));
    if (r.status != 0 || got < lines) {
      *why = rest[0] + ": status " + std::to_string(r.status) + ", " + std::to_string(got) + " lines; " +
             r.err.substr(0, 400);
      return -1;
    }
    return ms;
  }
  double Restore(int port, const std::string& node, size_t files, std::string* why) {
    const std::string into = dir->file("back-" + node);
    std::filesystem::create_directories(into);
    double ms = Run(port, node, {"restore", into}, files, why);
    std::error_code ec;
    std::filesystem::remove_all(into, ec);
    return ms;
  }
  // The file system's part, in the same turns: the set's files created and
  // written as the client's restore writes them (into an empty directory
  // removed afterwards, under the same whole paths, each directory made
  // once; each file opened with O_CREAT | O_TRUNC | O_NOFOLLOW, its bytes
  // written a MiB at a time, closed), and read as the backup reads them
  // (opened, fstat, read a MiB at a time, closed). Their times in ms, -1
  // when a file could not be written or read.
  double WriteFloor(const std::vector<std::string>& files) {
    std::vector<uint64_t> sizes;
    for (const std::string& f : files) {
      struct stat st {};
      if (::stat(f.c_str(), &st) != 0) return -1;
      sizes.push_back(static_cast<uint64_t>(st.st_size));
    }
    const std::string into = dir->file("floor");
    std::filesystem::create_directories(into);
    std::vector<char> bytes(1 << 20, 'z');
    std::set<std::string> made;
    bool ok = true;
    auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < files.size() && ok; ++i) {
      std::string place = into;
      for (size_t at = 1, slash; (slash = files[i].find('/', at)) != std::string::npos; at = slash + 1) {
        place += files[i].substr(at - 1, slash - at + 1);
        if (made.insert(place).second && ::mkdir(place.c_str(), 0700) != 0 && errno != EEXIST) ok = false;
      }
      const std::string path = into + files[i];
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0) {
        ok = false;
        break;
      }
      for (uint64_t left = sizes[i]; left > 0 && ok;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, bytes.size()));
        ok = ::write(fd, bytes.data(), n) == static_cast<ssize_t>(n);
        left -= n;
      }
      if (::close(fd) != 0) ok = false;
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::error_code ec;
    std::filesystem::remove_all(into, ec);
    return ok ? ms : -1;
  }
  static double ReadFloor(const std::vector<std::string>& files) {
    std::vector<char> bytes(1 << 20);
    auto start = std::chrono::steady_clock::now();
    for (const std::string& f : files) {
      const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st {};
      if (fd < 0) return -1;
      bool ok = ::fstat(fd, &st) == 0;
      for (ssize_t n = 1; ok && n > 0;) {
        n = ::read(fd, bytes.data(), bytes.size());
        ok = n >= 0;
      }
      ::close(fd);
      if (!ok) return -1;
    }
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  // `count` bare exchanges with the database server, one after the other:
  // a Ping on a node session of this process, which the server answers
  // with nothing done. Their time in seconds, or -1.
  double Exchanges(long count) {
    zoztest::NodeClient pinger;
    zoztest::NodeSignOnOptions o;
    o.name = "CRPING";
    o.password = "CRPINGPW";
    if (!pinger.Connect(db.server().port()) || !pinger.SignOn(o)) return -1;
    // One first, so that the timed ones find the session's thread started.
    if (!pinger.Ping()) return -1;
    auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < count; ++i)
      if (!pinger.Ping()) return -1;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    pinger.SignOff();
    return seconds;
  }
};

ClientRoad* TheRoad(benchmark::State& state) {
  static ClientRoad* road = nullptr;
  if (road == nullptr) {
    road = new ClientRoad;
    road->Start();
    std::atexit([] {
      delete road;
      road = nullptr;
    });
  }
  if (!road->up) {
    state.SkipWithError(road->error.c_str());
    return nullptr;
  }
  return road;
}

void ClientRestorePaired(benchmark::State& state) {
  ClientRoad* road = TheRoad(state);
  if (road == nullptr) return;
  const std::vector<std::string>& files = road->sets[state.range(0) != 0 ? 1 : 0];
  const int versions = static_cast<int>(state.range(1));
  std::vector<double> backupMs, agentMs, serverMs, ratios, agentServer;
  std::vector<double> exchanges, agentSessionWaits, exchangeTimes, floors, atFloor;
  std::vector<double> segments, segmentsFile, segFloors, atSegFloor;
  std::vector<double> writeFloors, readFloors, floorShares;
  int iteration = 0;
  static std::string error;
  for (auto _ : state) {
    std::string why;
    const std::string node = road->NewNode();
    if (node.empty()) {
      state.SkipWithError("the node could not be registered");
      return;
    }
    std::vector<std::string> backup = {"backup"};
    backup.insert(backup.end(), files.begin(), files.end());
    double backed = 0;
    // ZOZ_CLIENT_RESTORE_SINGLES: each file backed up by a run of its own,
    // in a transaction of its own (backup_ms is then the time of all runs).
    static const bool singles = std::getenv("ZOZ_CLIENT_RESTORE_SINGLES") != nullptr;
    for (int v = 0; v < versions && backed >= 0; ++v) {
      if (!singles) {
        backed = road->Run(road->agent.port(), node, backup, 1, &why);
        continue;
      }
      backed = 0;
      for (size_t f = 0; f < files.size() && backed >= 0; ++f) {
        const double one = road->Run(road->agent.port(), node, {"backup", files[f]}, 1, &why);
        backed = one < 0 ? -1 : backed + one;
      }
    }
    if (backed < 0) {
      const std::string console = road->agent.Console(200);
      error = "the backup failed: " + why + "; the agent's console ends: " +
              console.substr(console.size() > 1500 ? console.size() - 1500 : 0);
      state.SkipWithError(error.c_str());
      return;
    }
    double agent = 0, server = 0;
    long waits = 0, agentWaits = 0, segs = -1;
    // The agent's restore with the waits, during it, of the database
    // server's session threads (each request of the agent that found its
    // thread waiting for it: a round trip; and any wait of theirs for a
    // lock or the log) and of the agent's.
    auto agentRestore = [&] {
      SwitchCount agentCount(road->agent.process()->pid());
      SwitchCount dbCount(road->db.server().process()->pid());
      const long segsBefore = zoztest::SegmentsIn(road->db.server().port());
      agent = road->Restore(road->agent.port(), node, files.size(), &why);
      const long segsAfter = zoztest::SegmentsIn(road->db.server().port());
      if (segsBefore >= 0 && segsAfter >= segsBefore) segs = segsAfter - segsBefore;
      const std::map<std::string, long> agentThreads = agentCount.Stop(), dbThreads = dbCount.Stop();
      auto sessions = [](const std::map<std::string, long>& threads) {
        auto at = threads.find("SessionThread");
        return at == threads.end() ? 0L : at->second;
      };
      waits = sessions(dbThreads);
      agentWaits = sessions(agentThreads);
      static const bool shown = std::getenv("ZOZ_CLIENT_RESTORE_WAITS") != nullptr;
      if (shown) {
        for (const auto& [name, n] : agentThreads) std::fprintf(stderr, "agent  %-16s %ld\n", name.c_str(), n);
        for (const auto& [name, n] : dbThreads) std::fprintf(stderr, "server %-16s %ld\n", name.c_str(), n);
      }
    };
    if (iteration++ % 2 == 0) {
      agentRestore();
      if (agent >= 0) server = road->Restore(road->db.server().port(), node, files.size(), &why);
    } else {
      server = road->Restore(road->db.server().port(), node, files.size(), &why);
      if (server >= 0) agentRestore();
    }
    if (agent < 0 || server < 0) {
      error = "a restore failed: " + why;
      state.SkipWithError(error.c_str());
      return;
    }
    const double written = road->WriteFloor(files), read = ClientRoad::ReadFloor(files);
    if (written < 0 || read < 0) {
      state.SkipWithError("the file system's floor could not write or read the set");
      return;
    }
    writeFloors.push_back(written);
    readFloors.push_back(read);
    floorShares.push_back(written / (1.5 * backed));
    // As many bare exchanges right after (one at least, for its time).
    const long pings = waits < 1 ? 1 : waits;
    const double pinged = road->Exchanges(pings);
    if (pinged < 0) {
      state.SkipWithError("a Ping to the database server failed");
      return;
    }
    const double exchangeUs = 1e6 * pinged / static_cast<double>(pings);
    const double floorS = server / 1000 + exchangeUs / 1e6 * static_cast<double>(waits);
    exchanges.push_back(static_cast<double>(waits));
    agentSessionWaits.push_back(static_cast<double>(agentWaits));
    exchangeTimes.push_back(exchangeUs);
    floors.push_back(floorS);
    atFloor.push_back(agent / 1000 / floorS);
    if (segs >= 0) {
      const double segFloorS = server / 1000 + exchangeUs / 1e6 * static_cast<double>(segs);
      segments.push_back(static_cast<double>(segs));
      segmentsFile.push_back(static_cast<double>(segs) / static_cast<double>(files.size()));
      segFloors.push_back(segFloorS);
      atSegFloor.push_back(agent / 1000 / segFloorS);
    }
    state.SetIterationTime(agent / 1000);
    backupMs.push_back(backed);
    agentMs.push_back(agent);
    serverMs.push_back(server);
    ratios.push_back(agent / backed);
    agentServer.push_back(agent / server);
  }
  benchserver::Spread(backupMs, state, "backup_ms");
  benchserver::Spread(agentMs, state, "agent_ms");
  benchserver::Spread(serverMs, state, "server_ms");
  benchserver::Spread(ratios, state, "restore_ratio");
  benchserver::Spread(agentServer, state, "agent_server");
  benchserver::Spread(exchanges, state, "exchanges");
  benchserver::Spread(agentSessionWaits, state, "agent_waits");
  benchserver::Spread(exchangeTimes, state, "exchange_us");
  benchserver::Spread(floors, state, "floor_s");
  benchserver::Spread(atFloor, state, "agent_at_floor");
  if (!segments.empty()) {
    benchserver::Spread(segments, state, "segments");
    benchserver::Spread(segmentsFile, state, "segments_file");
    benchserver::Spread(segFloors, state, "seg_floor_s");
    benchserver::Spread(atSegFloor, state, "agent_at_seg_floor");
  }
  benchserver::Spread(writeFloors, state, "write_floor_ms");
  benchserver::Spread(readFloors, state, "read_floor_ms");
  benchserver::Spread(floorShares, state, "write_floor_goal");
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) state.counters["load"] = load[0];
  state.counters["files"] = static_cast<double>(files.size());
  state.SetItemsProcessed(static_cast<int64_t>(agentMs.size() * files.size()));
}
BENCHMARK(ClientRestorePaired)
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 3})
    ->Args({1, 3})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
