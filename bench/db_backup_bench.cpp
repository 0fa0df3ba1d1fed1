// A full database backup in the server role beside a plain copy of the
// database's volume files: the built program in the server role with a
// database volume of ZOZ_BENCH_DBBACKUP_MB megabytes (default 1,100) added to
// its own and the database extended over it. The program is then halted and
// this process opens the same database with the engine and fills a table of
// its own (rows of about 1,800 bytes, 4,000 a transaction) until the used
// pages reach ZOZ_BENCH_DBBACKUP_FILL_MB megabytes (default 1,024); the
// program is started again on it. The fill is not timed; a whole run at the
// default size takes three to six minutes (about 4 GB of log and page writes).
// A fill that fails skips the benchmark with its cause: the step (begin,
// open, the insert of which row, commit), the result code by name
// (TB_LOG_FULL, TM_ABORTED, ...) and the log's use at that moment (pages in
// use, head and truncation Lsns, the oldest dirty page).
// --benchmark_repetitions=3 backs up the same database three times.
//
// DbBackupPaired takes turns, in each iteration, at
// - the backup: BACKUP DB TYPE=FULL to a FILE device class in the same
//   scratch directory, until the process's end message; the bytes are the
//   pages the backup reports copied, times 4096;
// - the anchor: every database volume file read and written to a new file
//   of the same directory, 1 MiB a write, each new file synced with
//   fdatasync; the bytes are the files' sizes.
// The backup volumes and the copies are removed, untimed, before each pass.
// `ratio` is the backup's rate over the copy's.
//
//   build-rel/bench/zoz_bench --benchmark_filter=DbBackup
//   ZOZ_BENCH_DBBACKUP_MB=160 ZOZ_BENCH_DBBACKUP_FILL_MB=128 build-rel/bench/zoz_bench --benchmark_filter=DbBackup
//
// It opens the engine in this process, so it runs in a process of its own
// in a run of more than its group (bench/README.md).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"
#include "database/buf.h"
#include "database/db.h"
#include "database/log.h"
#include "database/lvm.h"
#include "kernel/tm.h"
#include "table/tb.h"
#include "tests/support/process.h"
#include "tests/support/server_role.h"

namespace {

constexpr int kBoundMs = 1800000;
constexpr int kRowsPerTxn = 4000;
constexpr size_t kRowBytes = 1800;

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

// The name of a table call's result.
const char* TbResultName(int rc) {
  switch (rc) {
    case TB_DUPLICATE: return "TB_DUPLICATE";
    case TB_NOT_FOUND: return "TB_NOT_FOUND";
    case TB_NO_MEMORY: return "TB_NO_MEMORY";
    case TB_DB_FULL: return "TB_DB_FULL";
    case TB_LOG_FULL: return "TB_LOG_FULL";
    case TB_TOO_LONG: return "TB_TOO_LONG";
    case TB_DAMAGED: return "TB_DAMAGED";
    default: return "a result of the engine";
  }
}

// What a failed fill transaction met: the step, its result code and the
// log's and the database's use at that moment.
std::string FillFailure(const std::string& step, int rc, const char* rcName, int32_t usedPages) {
  int32_t usable = 0, inUse = 0, maxUsed = 0, reducible = 0, poolPages = 0;
  double poolUtil = 0, poolWait = 0, consumedMb = 0;
  uint32_t consumedReset = 0;
  logQueryUsage(&usable, &inUse, &maxUsed, &reducible, &poolPages, &poolUtil, &poolWait, &consumedMb, &consumedReset);
  char lsns[192], dirty[64];
  logTrLsn(lsns);
  logPrtLsn(bufMinDirtyLsn(), dirty);
  char text[640];
  std::snprintf(text, sizeof text,
                "a fill transaction failed: its %s returned %d (%s); log pages in use %d of %d (%s, oldest dirty "
                "page %s), database pages used %d",
                step.c_str(), rc, rcName, inUse, usable, lsns, dirty, usedPages);
  return text;
}

// The engine of this process on the halted program's database in `dir`: a
// table of its own filled until `fillPages` pages are used, then the clean
// halt. The used pages, or -1 with `error` set.
int64_t FillInProcess(const std::string& dir, int64_t fillPages, std::string* error) {
  if (!benchsupport::StartKernel()) return *error = "the kernel did not start", -1;
  const std::filesystem::path back = std::filesystem::current_path();
  // The volume manager reads its volume list in the working directory.
  std::filesystem::current_path(dir);
  pkSetServerRole(1);
  int64_t used = -1;
  if (lvmInit(0, 0, 0, 0) != 0 || tmInit(8, 0) != 0 || dbInit(0, 8192, 0, 0, 0, 0, 0, 0, 0) != 0) {
    *error = "the engine did not start on the program's database";
  } else {
    tb::TbInstallLocalBackend();
    tmTxnDesc* tid = nullptr;
    if (tmBegin(&tid) != 0 || tbCreate(tid, "Bench.Fill", 2, 1, 0) != 0 || tmEnd(tid) != 0) {
      *error = "the fill table was not created";
    } else {
      std::string text(kRowBytes, 'f');
      int32_t pages = 0, maxUsed = 0, reducible = 0;
      uint32_t frames = 0, latches = 0;
      double hit = 0, wait = 0;
      uint32_t key = 0;
      for (;;) {
        dbQueryUsage(&pages, &maxUsed, &reducible, &frames, &latches, &hit, &wait);
        if (pages >= fillPages) {
          used = pages;
          break;
        }
        TableHandle* h = nullptr;
        const int beginRc = tmBegin(&tid);
        const int openRc = beginRc == 0 ? tbOpen(tid, "Bench.Fill", &h) : -1;
        if (beginRc != 0 || openRc != 0) {
          if (beginRc == 0) tmAbort(tid);
          *error = beginRc != 0 ? FillFailure("begin", beginRc, "TM_NO_TXN", pages)
                                : FillFailure("open of the fill table", openRc, TbResultName(openRc), pages);
          break;
        }
        int insertRc = 0, failedRow = -1;
        for (int i = 0; i < kRowsPerTxn && insertRc == 0; ++i, ++key) {
          // Different bytes in every row, so no page is like another.
          std::snprintf(text.data(), 11, "%010u", key);
          ColumnVector row[2] = {tbInt32Column(static_cast<int32_t>(key)), tbBytesColumn(text.data(), text.size())};
          insertRc = tbInsert(h, row);
          if (insertRc != 0) failedRow = i;
        }
        if (insertRc != 0) {
          tmAbort(tid);
          *error = FillFailure("insert of row " + std::to_string(failedRow) + " of the transaction", insertRc,
                               TbResultName(insertRc), pages);
          break;
        }
        const int endRc = tmEnd(tid);
        if (endRc != 0) {
          *error = FillFailure("commit", endRc, endRc == TM_ABORTED ? "TM_ABORTED" : "TM_ERROR", pages);
          break;
        }
      }
    }
    dbHalt();
  }
  std::filesystem::current_path(back);
  return used;
}

struct Database {
  bool up = false;
  std::string error;
  std::unique_ptr<zoztest::TempDir> dir;
  std::string backups;
  std::unique_ptr<zoztest::ServerRole> server;
  zoztest::ServerRoleConfig config;
  int64_t usedPages = 0;
  std::vector<std::string> files;

  bool Start() {
    const int volumeMb = EnvInt("ZOZ_BENCH_DBBACKUP_MB", 1100);
    const int64_t fillPages = static_cast<int64_t>(EnvInt("ZOZ_BENCH_DBBACKUP_FILL_MB", 1024)) * 256;
    dir = std::make_unique<zoztest::TempDir>();
    backups = dir->file("backups");
    std::filesystem::create_directories(backups);
    server = std::make_unique<zoztest::ServerRole>(dir->path());
    config.extraOptions = "COMMTIMEOUT 3600\nIDLETIMEOUT 600\n";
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
    };
    for (const auto& line : setup)
      if (!Type(*server, line[0], line[1], 120000))
        return Fail("the server did not answer: " + line[0] + "\n" + server->output());
    if (server->Halt(kBoundMs).status != 0) return Fail("the server did not halt");
    usedPages = FillInProcess(dir->path(), fillPages, &error);
    if (usedPages < 0) return false;
    if (!server->Start(config)) return Fail("the server did not start again: " + server->output());
    // The console takes its first line some time after the start: a query
    // answered first keeps that out of the first backup's time.
    if (!Type(*server, "query db", "(bytes)", 120000)) return Fail("the server did not answer a query");
    // The database's volume files: the program's own and the one added.
    for (const auto& e : std::filesystem::directory_iterator(dir->path())) {
      const std::string name = e.path().filename().string();
      if (name.rfind("db", 0) == 0 && e.path().extension() == ".dsm") files.push_back(e.path().string());
    }
    up = true;
    return true;
  }
  bool Fail(const std::string& what) {
    // With the end of what the server wrote.
    const std::string out = server ? server->output() : std::string();
    error = what + "\n" + out.substr(out.size() > 1500 ? out.size() - 1500 : 0);
    return false;
  }

  // One full backup: the pages it copied, or -1.
  int64_t Backup() {
    size_t from = server->process()->out().size();
    if (!server->process()->writeInput("backup db devclass=benchfile type=full\n") ||
        !server->process()->waitForOutput("BQX4550I", kBoundMs, from) ||
        !server->process()->waitForOutput("BQX0986I", kBoundMs, from))
      return -1;
    const std::string text = server->process()->out().substr(from);
    return NumberAfter(text.substr(text.find("BQX4550I")), "completed:");
  }

  // Every database volume file copied and synced: the bytes, or -1.
  int64_t PlainCopy() {
    std::vector<char> buffer(1 << 20);
    int64_t copied = 0;
    for (const std::string& from : files) {
      const std::string to = backups + "/plain.out";
      int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
      int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      bool ok = in >= 0 && out >= 0;
      for (; ok;) {
        ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got <= 0) {
          ok = got == 0;
          break;
        }
        ok = ::write(out, buffer.data(), static_cast<size_t>(got)) == got;
        copied += got;
      }
      ok = ok && ::fdatasync(out) == 0;
      if (in >= 0) ::close(in);
      if (out >= 0) ::close(out);
      if (!ok) return -1;
    }
    return copied;
  }

  void Clear() {
    for (const auto& e : std::filesystem::directory_iterator(backups)) std::filesystem::remove(e.path());
  }
};

Database* TheDatabase(benchmark::State& state) {
  static Database* db = [] {
    auto* d = new Database;  // lives until the process ends, with its program
    d->Start();
    // The program is killed and the scratch directory (a database of a
    // gigabyte and more) removed when this process ends.
    std::atexit([] {
      if (db == nullptr) return;
      if (db->server) db->server->Kill();
      db->server.reset();
      db->dir.reset();
    });
    return d;
  }();
  if (!db->up) {
    state.SkipWithError(db->error.c_str());
    return nullptr;
  }
  return db;
}

void DbBackupPaired(benchmark::State& state) {
  Database* d = TheDatabase(state);
  if (d == nullptr) return;
  int64_t pages = 0, copied = 0;
  bool failed = false;
  double backupSeconds = 0, copySeconds = 0;
  benchsupport::TakeTurns(
      state,
      [&] {
        int64_t n = d->Backup();
        if (n < 0) failed = true;
        pages += n;
      },
      [&] {
        int64_t n = d->PlainCopy();
        if (n < 0) failed = true;
        copied += n;
      },
      &backupSeconds, &copySeconds, [d] { d->Clear(); });
  if (failed) {
    state.SkipWithError("a backup or a copy failed");
    return;
  }
  const double backupRate = static_cast<double>(pages) * 4096 / backupSeconds;
  const double copyRate = static_cast<double>(copied) / copySeconds;
  state.counters["backup_MBps"] = backupRate / 1e6;
  state.counters["copy_MBps"] = copyRate / 1e6;
  state.counters["ratio"] = backupRate / copyRate;
  state.counters["backup_s"] = backupSeconds / static_cast<double>(state.iterations());
  state.counters["copy_s"] = copySeconds / static_cast<double>(state.iterations());
  state.counters["used_pages"] = static_cast<double>(d->usedPages);
}

}  // namespace

BENCHMARK(DbBackupPaired)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();
