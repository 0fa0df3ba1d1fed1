// Migration of a DISK pool into its FILE next pool in the server role, in
// real processes on loopback: the built program in the server role with a
// DISK pool of one 1,200 MiB volume (formatted before anything is timed)
// whose next pool is a FILE pool (volumes of 2 GiB), both in a scratch
// directory under TMPDIR; 1 GiB of node data backed up into the disk pool
// by this process as the client node (objects of 4 MiB, 16 a transaction)
// while HIGHMIG is 100.
//
// - DiskMigrationToFile: UPDATE STGPOOL ... HIGHMIG=1 LOWMIG=0, which sets
//   the migration off, until its end message (all 1 GiB moved).
// - DiskMigrationPlainFileCopy: the same number of bytes read from the disk
//   volume's file and written to a new file of the same directory, 1 MiB a
//   write, one fdatasync.
//
// The ratio of the two rates is the migration's efficiency over a plain
// copy of the same bytes. Alone:
//   build/bench/zoz_bench --benchmark_filter=DiskMigration
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/server_support.h"
#include "tests/support/node_client.h"
#include "tests/support/process.h"
#include "tests/support/server_role.h"

namespace {

using zoztest::Bytes;

constexpr int kBoundMs = 1800000;
constexpr size_t kObjectSize = 4u << 20;
constexpr int kObjects = 256;  // 1 GiB
constexpr int kPerTxn = 16;

using benchserver::Type;

struct Pools : benchserver::VolumeServer {
  std::string diskVolume;

  bool Start() {
    Prepare();
    diskVolume = dir->file("disk1.dsm");
    const std::string setup[][2] = {
        {"define devclass seqfile devtype=file mountlimit=8 maxcapacity=2G directory=" + volumes, "BQX2203I"},
        {"define stgpool filepool seqfile maxscratch=200", "BQX2200I"},
        {"define stgpool diskpool disk nextstgpool=filepool highmig=100 lowmig=0", "BQX2200I"},
        {"define volume diskpool " + diskVolume + " formatsize=1200", "BQX2206I"},
        {"update copygroup standard standard standard standard type=backup destination=diskpool", "BQX1532I"},
        {"activate policyset standard standard", "BQX1519I"},
        {"register node node1 nodepw", "BQX2060I"},
    };
    const std::string failed = benchserver::StartAndSetUp(*server, "COMMTIMEOUT 3600\nIDLETIMEOUT 600\n", setup);
    if (!failed.empty()) return Fail(failed);
    if (!server->process()->waitForOutput("BQX1305I", kBoundMs)) return Fail("the disk volume did not come online");
    zoztest::NodeClient node;
    zoztest::NodeSignOn outcome;
    if (!node.Connect(server->port()) || !node.SignOn(benchserver::Node1(), &outcome))
      return Fail("the node could not sign on");
    if (!node.BeginTxn() || !node.Send(zoztest::FSAddVerb({}))) return Fail("FSAdd");
    std::optional<zoztest::EndTxnAnswer> added = node.EndTxn(1, false, kBoundMs);
    if (!added || added->vote != 1) return Fail("FSAdd was not committed");
    int64_t fs = -1;
    zoztest::EndTxnAnswer end;
    for (const zoztest::Verb& v : node.Query(zoztest::FSQryVerb("", "/home"), &end, kBoundMs))
      if (zoztest::TextAt(v, 4, v.code() == 181 ? 76 : 53) == "/home") fs = zoztest::FourAt(v.bytes, 8);
    const std::string unstored =
        benchserver::StoreAndSignOff(node, fs, "/big", kObjectSize, kObjects, kPerTxn, kBoundMs);
    if (!unstored.empty()) return Fail(unstored);
    up = true;
    return true;
  }
};

Pools* TheServer(benchmark::State& state) { return benchserver::StartedOnce<Pools>(state); }

const int64_t kBytes = static_cast<int64_t>(kObjectSize) * kObjects;

// One run: the data stays migrated, so a second iteration would move
// nothing.
void DiskMigrationToFile(benchmark::State& state) {
  Pools* p = TheServer(state);
  if (p == nullptr) return;
  for (auto _ : state) {
    size_t from = p->server->process()->out().size();
    if (!Type(*p->server, "update stgpool diskpool highmig=1 lowmig=0", "BQX2202I") ||
        !p->server->process()->waitForOutput("BQX1107I", kBoundMs, from)) {
      state.SkipWithError("the migration did not end");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytes);
}

void DiskMigrationPlainFileCopy(benchmark::State& state) {
  Pools* p = TheServer(state);
  if (p == nullptr) return;
  std::vector<char> buffer(1 << 20);
  int64_t copied = 0;
  for (auto _ : state) {
    const int64_t got = benchserver::PlainCopy(p->diskVolume, p->volumes + "/plain.out", buffer, kBytes);
    if (got < 0) {
      state.SkipWithError("cannot open the files");
      return;
    }
    copied += got;
  }
  state.SetBytesProcessed(copied);
}

}  // namespace

BENCHMARK(DiskMigrationToFile)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(DiskMigrationPlainFileCopy)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
