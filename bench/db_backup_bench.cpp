// A full database backup in the server role beside a plain copy of the
// database's volume files, in real processes on loopback: the built program
// in the server role with a database volume of ZOZ_BENCH_DBBACKUP_MB
// megabytes (default 1,100) added to its own and the database extended over
// it, then filled by this process as a client node (one-byte objects with
// long names, 256 a transaction) until the database's used pages reach
// ZOZ_BENCH_DBBACKUP_FILL_MB megabytes (default 1,024); the fill is not
// timed.
//
// - DbBackupFullToFile: BACKUP DB TYPE=FULL to a FILE device class in the
//   same scratch directory, until the process's end message; the bytes are
//   the pages the backup reports copied, times 4096. The backup volumes are
//   deleted between iterations.
// - DbBackupPlainCopy: every database volume file read and written to a new
//   file of the same directory, 1 MiB a write, each new file synced with
//   fdatasync; the bytes are the files' sizes.
//
// The ratio of the two rates is the backup's efficiency over a plain copy
// of the database files. The fill runs at some hundred pages a second
// through the node protocol, so a database of 1 GiB takes a long set-up;
// smaller sizes, for one:
//   ZOZ_BENCH_DBBACKUP_MB=160 ZOZ_BENCH_DBBACKUP_FILL_MB=128 build/bench/zoz_bench --benchmark_filter=DbBackup
// Alone, at the full size:
//   build/bench/zoz_bench --benchmark_filter=DbBackup
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "tests/support/node_client.h"
#include "tests/support/process.h"
#include "tests/support/server_role.h"

namespace {

using zoztest::Bytes;

constexpr int kBoundMs = 1800000;
constexpr int kPerTxn = 256;

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

bool Type(zoztest::ServerRole& server, const std::string& command, const std::string& expected,
          int bound = 600000) {
  size_t from = server.process()->out().size();
  return server.process()->writeInput(command + "\n") && server.process()->waitForOutput(expected, bound, from);
}

// The first number after `label` in `text`, or -1.
int64_t NumberAfter(const std::string& text, const std::string& label) {
  size_t at = text.find(label);
  if (at == std::string::npos) return -1;
  at += label.size();
  while (at < text.size() && (text[at] < '0' || text[at] > '9')) ++at;
  if (at >= text.size()) return -1;
  // Figures may carry thousands separators.
  int64_t n = 0;
  for (; at < text.size(); ++at) {
    if (text[at] >= '0' && text[at] <= '9')
      n = n * 10 + (text[at] - '0');
    else if (text[at] != ',' || at + 1 >= text.size() || text[at + 1] < '0' || text[at + 1] > '9')
      break;
  }
  return n;
}

struct Database {
  bool up = false;
  std::string error;
  std::unique_ptr<zoztest::TempDir> dir;
  std::string backups;
  std::unique_ptr<zoztest::ServerRole> server;
  int64_t usedPages = 0;

  int64_t UsedPages() {
    size_t from = server->process()->out().size();
    if (!Type(*server, "query db format=detailed", "Used Pages", 60000)) return -1;
    // The figure follows on its line.
    server->process()->waitForOutput("\n", 10000, server->process()->out().find("Used Pages", from));
    return NumberAfter(server->process()->out().substr(from), "Used Pages");
  }

  bool Start() {
    const int volumeMb = EnvInt("ZOZ_BENCH_DBBACKUP_MB", 1100);
    const int64_t fillPages = static_cast<int64_t>(EnvInt("ZOZ_BENCH_DBBACKUP_FILL_MB", 1024)) * 256;
    dir = std::make_unique<zoztest::TempDir>();
    backups = dir->file("backups");
    std::filesystem::create_directories(backups);
    server = std::make_unique<zoztest::ServerRole>(dir->path());
    zoztest::ServerRoleConfig config;
    config.extraOptions = "COMMTIMEOUT 3600\nIDLETIMEOUT 600\nTXNGROUPMAX 256\n";
    if (!server->Start(config)) return Fail("the server did not start: " + server->output());
    size_t from = server->process()->out().size();
    if (!Type(*server, "define dbvolume " + dir->file("db2.dsm") + " formatsize=" + std::to_string(volumeMb),
              "BQX2491I") ||
        !server->process()->waitForOutput("BQX2240I", kBoundMs, from))
      return Fail("the database volume was not added");
    from = server->process()->out().size();
    if (!Type(*server, "define logvolume " + dir->file("log2.dsm") + " formatsize=132", "BQX2491I") ||
        !server->process()->waitForOutput("BQX2260I", kBoundMs, from))
      return Fail("the log volume was not added");
    const std::string setup[][2] = {
        {"extend db " + std::to_string((volumeMb - 4) / 4 * 4), "BQX224"},
        {"extend log 128", "BQX226"},
        {"define devclass benchfile devtype=file maxcapacity=4G directory=" + backups, "BQX2203I"},
        {"define stgpool datapool disk", "BQX2200I"},
        // Room for the objects' bytes: a few hundred bytes each at least.
        {"define volume datapool " + dir->file("data1.dsm") + " formatsize=" + std::to_string(fillPages / 256 + 64),
         "BQX2206I"},
        {"update copygroup standard standard standard standard type=backup destination=datapool", "BQX1532I"},
        {"activate policyset standard standard", "BQX1519I"},
        {"register node node1 nodepw", "BQX2060I"},
    };
    for (const auto& line : setup)
      if (!Type(*server, line[0], line[1], 120000))
        return Fail("the server did not answer: " + line[0] + "\n" + server->output());

    if (!server->process()->waitForOutput("BQX1305I", kBoundMs)) return Fail("the disk volume did not come online");
    zoztest::NodeClient node;
    zoztest::NodeSignOnOptions o;
    o.name = "NODE1";
    o.password = "NODEPW";
    zoztest::NodeSignOn outcome;
    if (!node.Connect(server->port()) || !node.SignOn(o, &outcome)) return Fail("the node could not sign on");
    const int64_t fs = zoztest::AddHomeFileSpace(node, kBoundMs);
    zoztest::BackupPolicy policy = zoztest::QueryBackupPolicy(node, "NODE1", kBoundMs);
    if (fs < 0 || !policy.found) return Fail("no file space or no backup copy group");
    const std::string pad(100, 'p');
    const Bytes one = {0x5a};
    int64_t objects = 0;
    while ((usedPages = UsedPages()) >= 0 && usedPages < fillPages) {
      std::fprintf(stderr, "db backup bench: %lld of %lld pages used, %lld objects\n",
                   static_cast<long long>(usedPages), static_cast<long long>(fillPages),
                   static_cast<long long>(objects));
      for (int round = 0; round < 20; ++round) {
        if (!node.BeginTxn()) return Fail("BeginTxn");
        for (int i = 0; i < kPerTxn; ++i, ++objects) {
          zoztest::BackInsFields f;
          f.fsId = static_cast<uint32_t>(fs);
          f.mcId = policy.mcId;
          f.cgId = policy.cgId;
          f.hl = "/fill/" + pad + "/" + std::to_string(objects / 1000);
          f.ll = "/" + pad + std::to_string(objects);
          f.owner = "owner";
          f.objInfo = zoztest::ToBytes(pad);
          if (!node.BackIns(f, one, true, false)) return Fail("a backup could not be sent");
        }
        std::optional<zoztest::EndTxnAnswer> committed = node.EndTxn(1, false, kBoundMs);
        if (!committed || committed->vote != 1)
          return Fail("a transaction was not committed (reason " +
                      std::to_string(committed ? static_cast<int>(committed->reason) : -1) + ")");
      }
    }
    node.SignOff();
    node.WaitClosed();
    if (usedPages < 0) return Fail("the database's used pages could not be read");
    up = true;
    return true;
  }
  bool Fail(const std::string& what) {
    // With the end of what the server wrote.
    const std::string out = server ? server->output() : std::string();
    error = what + "\n" + out.substr(out.size() > 1500 ? out.size() - 1500 : 0);
    return false;
  }
};

Database* TheDatabase(benchmark::State& state) {
  static Database* db = [] {
    auto* d = new Database;  // lives until the process ends, with its program
    d->Start();
    std::atexit([] {
      if (db != nullptr && db->server) db->server->Kill();
    });
    return d;
  }();
  if (!db->up) {
    state.SkipWithError(db->error.c_str());
    return nullptr;
  }
  return db;
}

void DbBackupFullToFile(benchmark::State& state) {
  Database* d = TheDatabase(state);
  if (d == nullptr) return;
  int64_t bytes = 0;
  for (auto _ : state) {
    size_t from = d->server->process()->out().size();
    if (!d->server->process()->writeInput("backup db devclass=benchfile type=full\n") ||
        !d->server->process()->waitForOutput("BQX4550I", kBoundMs, from) ||
        !d->server->process()->waitForOutput("BQX0986I", kBoundMs, from)) {
      state.SkipWithError("the backup did not end");
      return;
    }
    const std::string text = d->server->process()->out().substr(from);
    bytes += NumberAfter(text.substr(text.find("BQX4550I")), "completed:") * 4096;
    state.PauseTiming();
    for (const auto& e : std::filesystem::directory_iterator(d->backups)) std::filesystem::remove(e.path());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(bytes);
  state.counters["used_pages"] = static_cast<double>(d->usedPages);
}

void DbBackupPlainCopy(benchmark::State& state) {
  Database* d = TheDatabase(state);
  if (d == nullptr) return;
  std::vector<std::string> files;
  // The database's volume files: the program's own and the one added.
  for (const auto& e : std::filesystem::directory_iterator(d->dir->path())) {
    const std::string name = e.path().filename().string();
    if (name.rfind("db", 0) == 0 && e.path().extension() == ".dsm") files.push_back(e.path().string());
  }
  std::vector<char> buffer(1 << 20);
  int64_t copied = 0;
  for (auto _ : state) {
    for (const std::string& from : files) {
      const std::string to = d->backups + "/plain.out";
      int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
      int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (in < 0 || out < 0) {
        if (in >= 0) ::close(in);
        if (out >= 0) ::close(out);
        state.SkipWithError("cannot open the files");
        return;
      }
      for (;;) {
        ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got <= 0) break;
        if (::write(out, buffer.data(), static_cast<size_t>(got)) != got) break;
        copied += got;
      }
      ::fdatasync(out);
      ::close(in);
      ::close(out);
      std::remove(to.c_str());
    }
  }
  state.SetBytesProcessed(copied);
}

}  // namespace

BENCHMARK(DbBackupFullToFile)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(DbBackupPlainCopy)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
