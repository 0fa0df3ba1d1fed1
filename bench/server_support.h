// Helpers of the benchmarks that start the built program in the server role
// and play its client node over loopback (tests/support/server_role.h and
// node_client.h): console commands that wait for their answer, the set-up of
// a fresh server, node NODE1's sign-on and its backups, and the one server a
// process starts for a group of benchmarks. See README.md.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "tests/support/node_client.h"
#include "tests/support/process.h"
#include "tests/support/server_role.h"

namespace benchserver {

// Types `command` on the server's console: true when `expected` follows it
// within `bound` milliseconds.
inline bool Type(zoztest::ServerRole& server, const std::string& command, const std::string& expected,
                 int bound = 120000) {
  size_t from = server.process()->out().size();
  return server.process()->writeInput(command + "\n") && server.process()->waitForOutput(expected, bound, from);
}

// Whether process `pid` has ended (gone, or a zombie not yet reaped).
inline bool Ended(int pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return true;
  char text[512] = "";
  const size_t got = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  text[got] = 0;
  const char* close = std::strrchr(text, ')');
  return close == nullptr || close[1] == 0 || close[2] == 'Z' || close[2] == 'X';
}

// Types `command` and waits up to `bound` milliseconds for its end: empty
// once `success` follows it; else the first line after it that begins with
// one of `failures` (the end messages of a failed run), at once when it
// appears, or what else ended the wait (the bound, the program gone).
inline std::string TypeUntilEnd(zoztest::ServerRole& server, const std::string& command, const std::string& success,
                                const std::vector<std::string>& failures, int bound) {
  zoztest::Process* process = server.process();
  const size_t from = process->out().size();
  if (!process->writeInput(command + "\n")) return "the server took no input: " + command;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound);
  size_t looked = from;  // output before this holds no line that ends the wait
  for (;;) {
    const bool succeeded = process->waitForOutput(success, 200, from);
    const std::string& out = process->out();
    // Whole lines only, so that a failure's number is not taken from a line
    // cut in the middle.
    const size_t last = out.rfind('\n');
    const size_t upTo = last == std::string::npos || last < looked ? looked : last + 1;
    for (size_t at = looked; at < upTo;) {
      const size_t eol = out.find('\n', at);
      const std::string line = out.substr(at, eol - at);
      for (const std::string& f : failures)
        if (line.find(f) != std::string::npos) return command + ": " + line;
      at = eol + 1;
    }
    looked = upTo;
    if (succeeded) return "";
    if (Ended(process->pid())) return command + ": the server ended";
    if (std::chrono::steady_clock::now() >= end)
      return command + ": no end within " + std::to_string(bound / 1000) + " s";
  }
}

// Starts `server` with `extraOptions` in its option file and types each
// set-up command, waiting for its answer: empty, or what went wrong.
template <size_t N>
std::string StartAndSetUp(zoztest::ServerRole& server, const std::string& extraOptions,
                          const std::string (&setup)[N][2]) {
  zoztest::ServerRoleConfig config;
  config.extraOptions = extraOptions;
  if (!server.Start(config)) return "the server did not start: " + server.output();
  for (const auto& line : setup)
    if (!Type(server, line[0], line[1])) return "the server did not answer: " + line[0];
  return "";
}

// Sets up the database server `db` for its agent AGENT1: a shared FILE
// device class `deviceClass` in `volumes` with `drives` drives (the agent's
// path to each) and volumes of `capacity`, a pool `pool` of it (up to
// `maxScratch` scratch volumes) as the standard backup destination, and,
// with `node1`, node NODE1; then starts `agent` for it. Empty, or what went
// wrong.
inline std::string SetUpAgentFilePool(zoztest::AgentsDatabaseServer& db, zoztest::ServerRole& agent,
                                      const std::string& serverName, const std::string& deviceClass,
                                      const std::string& pool, const std::string& volumes, int drives,
                                      const std::string& capacity, int maxScratch, bool node1) {
  std::vector<std::pair<std::string, std::string>> setup = {
      {"define devclass " + deviceClass + " devtype=file shared=yes mountlimit=" + std::to_string(drives) +
           " maxcapacity=" + capacity + " directory=" + volumes,
       "BQX2203I"},
      {"define stgpool " + pool + " " + deviceClass + " maxscratch=" + std::to_string(maxScratch), "BQX2200I"},
      {"update copygroup standard standard standard standard type=backup destination=" + pool, "BQX1532I"},
      {"activate policyset standard standard", "BQX1519I"},
  };
  if (node1) setup.push_back({"register node node1 nodepw", "BQX2060I"});
  std::string upper = deviceClass;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (int i = 1; i <= drives; ++i)
    setup.push_back({"define path agent1 " + upper + std::to_string(i) + " srctype=server desttype=drive library=" +
                         deviceClass + " device=file directory=" + volumes,
                     "BQX1720I"});
  for (const auto& [command, answer] : setup)
    if (!Type(db.server(), command, answer, 600000)) return "the server did not answer: " + command;
  zoztest::ServerRoleConfig a;
  a.serverName = serverName;
  a.devconfig = db.agentDevconfig();
  a.extraOptions = "COMMTIMEOUT 3600\nIDLETIMEOUT 600\n";
  a.args = {"-o", agent.dir() + "/kvosta.opt"};
  if (!agent.Start(a)) return "the agent did not start: " + agent.output();
  return "";
}

// The worst, median and best of `v` as the counters `name`_worst,
// `name`_median (or `medianName`) and `name`_best: the highest is the
// worst, or the lowest with `lowestWorst` (a ratio of speeds).
inline void Spread(const std::vector<double>& v, benchmark::State& state, const std::string& name,
                   bool lowestWorst = false, const char* medianName = nullptr) {
  if (v.empty()) return;
  std::vector<double> s = v;
  std::sort(s.begin(), s.end());
  state.counters[name + "_worst"] = lowestWorst ? s.front() : s.back();
  state.counters[medianName != nullptr ? std::string(medianName) : name + "_median"] = s[s.size() / 2];
  state.counters[name + "_best"] = lowestWorst ? s.back() : s.front();
}

// The sign-on of node NODE1, registered with password nodepw.
inline zoztest::NodeSignOnOptions Node1() {
  zoztest::NodeSignOnOptions o;
  o.name = "NODE1";
  o.password = "NODEPW";
  return o;
}

// A backup of `hl` `ll` in file space `fs`, bound to the policy's class and
// copy group, owned by "owner", with the object information "bench".
inline zoztest::BackInsFields BackupFields(int64_t fs, const zoztest::BackupPolicy& policy, const std::string& hl,
                                           const std::string& ll) {
  zoztest::BackInsFields f;
  f.fsId = static_cast<uint32_t>(fs);
  f.mcId = policy.mcId;
  f.cgId = policy.cgId;
  f.hl = hl;
  f.ll = ll;
  f.owner = "owner";
  f.objInfo = zoztest::ToBytes("bench");
  return f;
}

// Backs up `objects` copies of `data` under `hl` as /o0, /o1, ..., `perTxn`
// a transaction, each committed within `boundMs`: empty, or the step that
// failed.
inline std::string BackUpObjects(zoztest::NodeClient& node, int64_t fs, const zoztest::BackupPolicy& policy,
                                 const std::string& hl, const zoztest::Bytes& data, int objects, int perTxn,
                                 int boundMs) {
  for (int done = 0; done < objects; done += perTxn) {
    if (!node.BeginTxn()) return "BeginTxn";
    for (int i = 0; i < perTxn; ++i)
      if (!node.BackIns(BackupFields(fs, policy, hl, "/o" + std::to_string(done + i)), data, true, true))
        return "a backup could not be sent";
    std::optional<zoztest::EndTxnAnswer> committed = node.EndTxn(1, false, boundMs);
    if (!committed || committed->vote != 1) return "a transaction was not committed";
  }
  return "";
}

// NODE1's store of a benchmark's data: `objects` objects of `objectSize`
// bytes (pattern 9) backed up under `hl` into file space `fs` (-1: none was
// found), then the session signed off and closed. Empty, or what went wrong.
inline std::string StoreAndSignOff(zoztest::NodeClient& node, int64_t fs, const std::string& hl, size_t objectSize,
                                   int objects, int perTxn, int boundMs) {
  zoztest::BackupPolicy policy = zoztest::QueryBackupPolicy(node, "NODE1", boundMs);
  if (fs < 0 || !policy.found) return "no file space or no backup copy group";
  const zoztest::Bytes data = zoztest::Pattern(objectSize, 9);
  std::string unsent = BackUpObjects(node, fs, policy, hl, data, objects, perTxn, boundMs);
  if (!unsent.empty()) return unsent;
  node.SignOff();
  node.WaitClosed();
  return "";
}

// NODE1 signed on to `server`, its /home file space added and its store
// made as StoreAndSignOff makes it. Empty, or what went wrong.
inline std::string SignOnAndStore(zoztest::ServerRole& server, const std::string& hl, size_t objectSize, int objects,
                                  int perTxn, int boundMs) {
  zoztest::NodeClient node;
  zoztest::NodeSignOn outcome;
  if (!node.Connect(server.port()) || !node.SignOn(Node1(), &outcome)) return "the node could not sign on";
  const int64_t fs = zoztest::AddHomeFileSpace(node, boundMs);
  return StoreAndSignOff(node, fs, hl, objectSize, objects, perTxn, boundMs);
}

// What a set-up started once keeps of its start: whether it is up, and
// what went wrong when not.
struct Started {
  bool up = false;
  std::string error;

  bool Fail(const std::string& what) {
    error = what;
    return false;
  }
};

// A server-role program with a folder of FILE volumes, both in a scratch
// directory that goes when the process ends.
struct VolumeServer : Started {
  std::unique_ptr<zoztest::TempDir> dir;
  std::string volumes;
  std::unique_ptr<zoztest::ServerRole> server;

  // The scratch directory, its "volumes" folder and the program, not yet
  // started.
  void Prepare() {
    dir = std::make_unique<zoztest::TempDir>();
    volumes = dir->file("volumes");
    std::filesystem::create_directories(volumes);
    server = std::make_unique<zoztest::ServerRole>();
  }
  // The program stopped and the scratch directory removed with its volumes.
  void Stop() {
    if (server) server->Kill();
    server.reset();
    dir.reset();
  }
};

// The one `T` of this process, started by its Start() at the first call and
// stopped by its Stop() when the process ends (its programs would outlive
// the process otherwise); null, with the benchmark skipped for T's error,
// when it is not up.
template <class T>
T* StartedOnce(benchmark::State& state) {
  static T* held = [] {
    auto* p = new T;  // lives until the process ends, with its programs
    p->Start();
    std::atexit([] {
      if (held != nullptr) held->Stop();
    });
    return p;
  }();
  if (!held->up) {
    state.SkipWithError(held->error.c_str());
    return nullptr;
  }
  return held;
}

// The plain side of a copy: `from` copied into a new file `to`, a read and a
// write of the buffer's size at a time, up to `limit` bytes, ended by one
// fdatasync; `to` is removed afterwards. The bytes copied, or -1 when either
// file would not open.
inline int64_t PlainCopy(const std::string& from, const std::string& to, std::vector<char>& buffer, int64_t limit) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (in < 0 || out < 0) {
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    return -1;
  }
  int64_t copied = 0;
  for (int64_t left = limit; left > 0;) {
    ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got <= 0) break;
    if (::write(out, buffer.data(), static_cast<size_t>(got)) != got) break;
    copied += got;
    left -= got;
  }
  ::fdatasync(out);
  ::close(in);
  ::close(out);
  std::remove(to.c_str());
  return copied;
}

}  // namespace benchserver
