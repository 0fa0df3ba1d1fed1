// Small objects into a sequential pool in the server role, in real
// processes on loopback: the built program in the server role with a FILE
// pool (volumes of 2 GiB in a scratch directory under TMPDIR) as the node's
// backup destination, and this process as the client node signed on to it.
//
// - SeqPoolSmallObjects/1, /16 and /256: 4 KiB objects backed up in
//   aggregated transactions (BeginTxnEnhanced with an aggregate size) of 1,
//   16 and 256 objects; objects committed a second.
// - SeqPoolFileAppend/1, /16, /256: the same bytes appended to a file in
//   the volumes' directory with one fdatasync a transaction.
// - SeqPoolSqliteRows/1, /16, /256: SQLite with synchronous=FULL inserting
//   a catalogue row per object (names, ids, attributes) and a segment row
//   per transaction, committed in transactions of those sizes.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#if ZOZ_BENCH_WITH_SQLITE
#include <sqlite3.h>
#endif

#include "bench/server_support.h"
#include "tests/support/node_client.h"
#include "tests/support/process.h"
#include "tests/support/server_role.h"

namespace {

using zoztest::Bytes;

constexpr int kBoundMs = 900000;
constexpr int kObjectSize = 4096;
// Objects per run: a multiple of every transaction size (fewer for
// transactions of one object, each a commit of its own).
int Objects(int perTxn) { return perTxn == 1 ? 512 : 4096; }

using benchserver::Type;

// The server and a signed-on client node, started once.
struct SeqPool : benchserver::VolumeServer {
  std::unique_ptr<zoztest::NodeClient> node;
  int64_t fs = -1;
  zoztest::BackupPolicy policy;
  uint32_t next = 0;

  bool Start() {
    Prepare();
    const std::string setup[][2] = {
        {"define devclass seqfile devtype=file mountlimit=2 maxcapacity=2G directory=" + volumes, "BQX2203I"},
        {"define stgpool seqpool seqfile maxscratch=200", "BQX2200I"},
        {"update copygroup standard standard standard standard type=backup destination=seqpool", "BQX1532I"},
        {"activate policyset standard standard", "BQX1519I"},
        {"register node node1 nodepw", "BQX2060I"},
    };
    const std::string failed =
        benchserver::StartAndSetUp(*server, "COMMTIMEOUT 3600\nIDLETIMEOUT 600\nTXNGROUPMAX 512\n", setup);
    if (!failed.empty()) return Fail(failed);
    node = std::make_unique<zoztest::NodeClient>();
    zoztest::NodeSignOn outcome;
    if (!node->Connect(server->port())) return Fail("the node could not connect");
    // As a client does: its verbs go out at once, not behind the ACK of
    // the previous one.
    int on = 1;
    setsockopt(node->peer().fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (!node->SignOn(benchserver::Node1(), &outcome)) return Fail("the node could not sign on");
    fs = zoztest::AddHomeFileSpace(*node, kBoundMs);
    policy = zoztest::QueryBackupPolicy(*node, "NODE1", kBoundMs);
    if (fs < 0 || !policy.found) return Fail("no file space or no backup copy group");
    up = true;
    return true;
  }
  zoztest::BackInsFields Fields() { return benchserver::BackupFields(fs, policy, "/small", "/o" + std::to_string(next++)); }
};

SeqPool* TheServer(benchmark::State& state) { return benchserver::StartedOnce<SeqPool>(state); }

void SeqPoolSmallObjects(benchmark::State& state) {
  SeqPool* pool = TheServer(state);
  if (pool == nullptr) return;
  const int perTxn = static_cast<int>(state.range(0));
  const int kObjects = Objects(perTxn);
  const Bytes data = zoztest::Pattern(kObjectSize, 5);
  for (auto _ : state) {
    for (int done = 0; done < kObjects; done += perTxn) {
      if (!pool->node->BeginTxnEnhanced(static_cast<uint64_t>(perTxn) * kObjectSize + (1u << 20))) {
        state.SkipWithError("BeginTxnEnhanced failed");
        return;
      }
      for (int i = 0; i < perTxn; ++i)
        if (!pool->node->BackIns(pool->Fields(), data, true, false)) {
          state.SkipWithError("a backup could not be sent");
          return;
        }
      std::optional<zoztest::EndTxnAnswer> end = pool->node->EndTxn(1, false, kBoundMs);
      if (!end || end->vote != 1) {
        static std::string why;
        why = "a transaction was not committed (reason " + std::to_string(end ? end->reason : -1) + ")";
        state.SkipWithError(why.c_str());
        return;
      }
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kObjects);
}

void SeqPoolFileAppend(benchmark::State& state) {
  SeqPool* pool = TheServer(state);
  if (pool == nullptr) return;
  const int perTxn = static_cast<int>(state.range(0));
  const int kObjects = Objects(perTxn);
  const Bytes data = zoztest::Pattern(kObjectSize, 5);
  const std::string path = pool->volumes + "/append.out";
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
      state.SkipWithError("cannot create the file");
      return;
    }
    for (int done = 0; done < kObjects; done += perTxn) {
      for (int i = 0; i < perTxn; ++i)
        if (::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
          ::close(fd);
          state.SkipWithError("write failed");
          return;
        }
      ::fdatasync(fd);
    }
    ::close(fd);
  }
  std::remove(path.c_str());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kObjects);
}

#if ZOZ_BENCH_WITH_SQLITE
void SeqPoolSqliteRows(benchmark::State& state) {
  SeqPool* pool = TheServer(state);
  if (pool == nullptr) return;
  const int perTxn = static_cast<int>(state.range(0));
  const int kObjects = Objects(perTxn);
  // In the volumes' directory: the same file system as the server's files.
  const std::string path = pool->volumes + "/rows.db";
  std::remove(path.c_str());
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    state.SkipWithError("sqlite3_open failed");
    return;
  }
  sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
  sqlite3_exec(db,
               "CREATE TABLE backups (node INTEGER, fs INTEGER, hl TEXT, ll TEXT, owner TEXT, objid INTEGER, "
               "mc INTEGER, cg INTEGER, attrs BLOB, PRIMARY KEY (node, fs, hl, ll, owner));"
               "CREATE TABLE members (objid INTEGER PRIMARY KEY, aggr INTEGER, offset INTEGER, length INTEGER);"
               "CREATE TABLE segments (aggr INTEGER PRIMARY KEY, vol INTEGER, start INTEGER, size INTEGER)",
               nullptr, nullptr, nullptr);
  sqlite3_stmt *backup = nullptr, *member = nullptr, *segment = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO backups VALUES (1, 1, '/small', ?, 'owner', ?, 1, 1, ?)", -1, &backup, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO members VALUES (?, ?, ?, 4096)", -1, &member, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO segments VALUES (?, 1, ?, ?)", -1, &segment, nullptr);
  const Bytes attrs = zoztest::ToBytes("bench");
  int64_t id = 0, aggr = 0;
  for (auto _ : state) {
    for (int done = 0; done < kObjects; done += perTxn, ++aggr) {
      sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
      for (int i = 0; i < perTxn; ++i, ++id) {
        std::string ll = "/o" + std::to_string(id);
        sqlite3_bind_text(backup, 1, ll.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(backup, 2, id);
        sqlite3_bind_blob(backup, 3, attrs.data(), static_cast<int>(attrs.size()), SQLITE_TRANSIENT);
        sqlite3_step(backup);
        sqlite3_reset(backup);
        sqlite3_bind_int64(member, 1, id);
        sqlite3_bind_int64(member, 2, aggr);
        sqlite3_bind_int64(member, 3, static_cast<int64_t>(i) * kObjectSize);
        sqlite3_step(member);
        sqlite3_reset(member);
      }
      sqlite3_bind_int64(segment, 1, aggr);
      sqlite3_bind_int64(segment, 2, aggr);
      sqlite3_bind_int64(segment, 3, static_cast<int64_t>(perTxn) * kObjectSize);
      sqlite3_step(segment);
      sqlite3_reset(segment);
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
  }
  sqlite3_finalize(backup);
  sqlite3_finalize(member);
  sqlite3_finalize(segment);
  sqlite3_close(db);
  std::remove(path.c_str());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kObjects);
}
BENCHMARK(SeqPoolSqliteRows)->Arg(1)->Arg(16)->Arg(256)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

BENCHMARK(SeqPoolSmallObjects)->Arg(1)->Arg(16)->Arg(256)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SeqPoolFileAppend)->Arg(1)->Arg(16)->Arg(256)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
