// The storage agent's sending pass of a no-query restore over loopback: the
// program in the server role as the database server, this process as the
// agent, a list of 1,000 volume rows (one object each, every row with a
// LAN-free path) and its end row. Each iteration reads the whole list, looks
// every object's backup row up on the server, hands it to the session and
// checkpoints the 1,000 rows at its commit. The objects belong to file space
// 1 of a node whose file space 2 holds the rest of the inventory;
// ZOZ_RESTSINK_BENCH_OBJECTS (default and least 10000) sets the backup
// versions stored. Compare the time per row at 10,000 and at 1,000,000:
//   ZOZ_RESTSINK_BENCH_OBJECTS=1000000 build/bench/zoz_bench --benchmark_filter=RestSink
// The server's database is formatted large enough for the versions asked;
// with ZOZ_BENCH_SERVER_DIR it is kept, and a later run of the same size
// finds the versions stored and does not write them again (use one
// directory per size). Each list is deleted after its pass, untimed.
// The agent cannot share a process with the local engine of the other
// benchmarks: run it apart.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/agent_support.h"
#include "identity/ident.h"
#include "inventory/im.h"
#include "inventory/im_int.h"
#include "inventory/im_restore.h"
#include "inventory/im_restsink.h"
#include "inventory/im_xi.h"
#include "node/nd.h"
#include "policy/pm.h"
#include "policy/pm_int.h"
#include "contract/sm_desc.h"
#include "table/tb.h"
#include "tests/inventory/volume_seed.h"

namespace {

constexpr int32_t kNode = 5;
constexpr int kRows = 1000;
// Versions written a transaction while the inventory is seeded.
constexpr int kSeedTxn = 5000;

// The server's volumes for `objects` versions: an object's id and backup
// rows take about 150 bytes of database (17 MB held 118,000), with room
// for the lists and the log of the seeding transactions.
int LogMb(int objects) { return 64 + 4 * (objects / 1000 * 400 / 1000 / 4 + 1); }
int DbMb(int objects) { return 32 + 4 * (objects / 1000 * 250 / 1000 / 4 + 1); }

struct State {
  bool tried = false;
  bool up = false;
  std::string error;
  int objects = 0;
  double seedSeconds = 0;  // 0 when a kept database held the versions
  PackedDate ts{126, 12, 1, 0, 0, 0};
  SessionDescriptor session{};
  RestoreCtl* block = nullptr;
} g;
std::atomic<int> gSent{0};

int Count(SessionDescriptor*, objectDescriptor*, int) {
  ++gSent;
  return 0;
}

bool Fail(const std::string& what) {
  g.error = what;
  return false;
}

using benchsupport::InTxn;

// Node 5 with file spaces 1 and 2; objects 1 to 1,000 in file space 1, the
// others in 2, each with its id row.
bool Seed() {
  std::string mark = "restsink-" + std::to_string(g.objects);
  if (benchagent::HasMark(mark)) return true;
  if (benchagent::HasMark("restsink-node"))
    return Fail(
        "the kept database holds an unfinished fill or one of another size: give each size its own "
        "ZOZ_BENCH_SERVER_DIR");
  int64_t start = pkMonotonicMs();
  if (!InTxn([](tmTxnDesc* t) {
        TableHandle* h = nullptr;
        if (tbOpen(t, "Nodes", &h) != 0) return false;
        std::vector<ColumnVector> node(ADM_NODE_COLUMNS);
        node[0] = tbStringColumn("ALPHA");
        node[1] = tbInt32Column(kNode);
        node[28] = tbInt16Column(1);
        if (tbInsert(h, node.data()) != 0 || imAddNodeId(t, kNode) != 0 || pmAddNodeId(t, kNode, "STANDARD") != 0)
          return false;
        for (const char* name : {"/fs", "/rest"})
          if (imAddFs(t, kNode, name, static_cast<int32_t>(std::strlen(name)), "EXT3", 4, nullptr, 0, '/', 0, 0, 0,
                      0, 0) != 0)
            return false;
        return true;
      }))
    return Fail("the node");
  benchagent::SetMark("restsink-node");
  unsigned char ins[6];
  PackedDate date{126, 11, 1, 12, 0, 0};
  for (int at = 1; at <= g.objects; at += kSeedTxn) {
    int failed = 0;
    bool ok = InTxn([&](tmTxnDesc* t) {
      TableHandle *ids = nullptr, *bk = nullptr;
      if (tbOpen(t, "Object.Ids", &ids) != 0 || tbOpen(t, "Backup.Objects", &bk) != 0) return false;
      for (int id = at; id < at + kSeedTxn && id <= g.objects; ++id) {
        int32_t fs = id <= kRows ? 1 : 2;
        char ll[16];
        std::snprintf(ll, sizeof ll, "f%d", id);
        ColumnVector row[19]{};
        row[0] = tbInt64Column(0, static_cast<uint32_t>(id));
        im::Int16(row[1], 1);
        row[2] = tbInt32Column(kNode);
        row[3] = tbInt32Column(fs);
        im::Int8(row[4], 2);
        row[5] = tbStringColumn("/d/");
        row[6] = tbStringColumn(ll);
        row[7] = tbInt32Column(1);
        im::Int64(row[8], 4096);
        if ((failed = tbInsert(ids, row)) != 0) return false;
        ColumnVector b[19]{};
        b[0] = tbInt32Column(kNode);
        b[1] = tbInt32Column(fs);
        im::Int8(b[2], 1);
        im::Int8(b[3], 2);
        b[4] = tbStringColumn("/d/");
        b[5] = tbStringColumn(ll);
        b[6] = tbInt32Column(1);
        b[7] = tbInt64Column(0, static_cast<uint32_t>(id));
        im::Date(b[8], ins, date);
        b[11] = tbStringColumn("ann");
        b[12] = tbInt32Column(15);
        if ((failed = tbInsert(bk, b)) != 0) return false;
      }
      return true;
    });
    if (!ok) return Fail("the backup versions from " + std::to_string(at) + ": " + std::to_string(failed));
  }
  g.seedSeconds = static_cast<double>(pkMonotonicMs() - start) / 1000.0;
  benchagent::SetMark(mark);
  return true;
}

// Volume v holds object v (1 to 1,000), alone, at position 1: its rows in
// the sequential store, written once into a kept database.
bool PlaceOnVolumes() {
  if (benchagent::HasMark("restsink-volumes")) return true;
  bool ok = InTxn([](tmTxnDesc* t) {
    for (int32_t v = 1; v <= kRows; ++v)
      if (volseed::Place(t, static_cast<uint64_t>(v), v, 1, kNode, 1) != 0) return false;
    return true;
  });
  if (!ok) return Fail("the objects' places on the volumes");
  benchagent::SetMark("restsink-volumes");
  return true;
}

// A list of 1,000 volume rows and the end row under a new timestamp.
bool NewList() {
  g.ts = IncrSecs(g.ts, 1);
  return InTxn([](tmTxnDesc* t) {
    TableHandle* h = nullptr;
    if (tbOpen(t, "Restore.Objects", &h) != 0) return false;
    for (int32_t seq = 1; seq <= kRows + 1; ++seq) {
      ColumnVector row[RO_COLUMNS]{};
      unsigned char ts[6];
      im::Date(row[RO_RESTORE_TS], ts, g.ts);
      bool end = seq > kRows;
      row[RO_SEQ_NUM] = tbInt32Column(end ? IM_REST_END_SEQ : seq);
      row[RO_VOL_ID] = tbInt32Column(end ? 0 : seq);
      row[RO_VOL_OFFSET] = tbInt32Column(0);
      im::Int8(row[RO_PROCESSED], 0);
      im::Int8(row[RO_LANFREE_PATH], end ? 0 : 1);
      if (tbInsert(h, row) != 0) return false;
    }
    return true;
  });
}

// Deletes the list of `ts` (its 1,000 volume rows and the end row).
bool DropList(PackedDate ts) {
  return InTxn([ts](tmTxnDesc* t) {
    TableHandle* h = nullptr;
    if (tbOpen(t, "Restore.Objects", &h) != 0) return false;
    for (int32_t seq = 1; seq <= kRows + 1; ++seq) {
      bool end = seq > kRows;
      ColumnVector key[RO_COLUMNS]{};
      unsigned char date[6];
      im::Date(key[RO_RESTORE_TS], date, ts);
      key[RO_SEQ_NUM] = tbInt32Column(end ? IM_REST_END_SEQ : seq);
      key[RO_VOL_ID] = tbInt32Column(end ? 0 : seq);
      int rc = tbDelete(h, key, nullptr, 0);
      if (rc != 0 && rc != TB_NOT_FOUND) return false;
    }
    return true;
  });
}

bool Up() {
  const char* size = std::getenv("ZOZ_RESTSINK_BENCH_OBJECTS");
  g.objects = size != nullptr ? std::atoi(size) : 10000;
  if (g.objects < 10000) g.objects = 10000;
  if (!benchagent::ClaimRole(benchagent::kAgentRole))
    return Fail("the local engine runs in this process: run the agent's benchmarks apart");
  if (!benchagent::StartAgent(LogMb(g.objects), DbMb(g.objects), "TXNGROUPMAX 256\n"))
    return Fail(benchagent::Get().error);
  if (imInit(0, 1, 0, 0, 0, 0) != 0) return Fail("imInit");
  pmTerm();
  if (pm::CreateAnchor(-1) != 0) return Fail("the policy anchor");
  if (!Seed() || !PlaceOnVolumes()) return false;
  ndSetNoQueryRestoreSendHook(Count);
  std::string ll(1, '\x18');
  g.block = imInitRestoreObjects(nullptr, &g.session, 0, 0, 0, 0, 0, 0, 0, 0, nullptr, 0, kNode, "ann", nullptr, 1,
                                 256, 0, 0, 0, nullptr, nullptr);
  if (g.block == nullptr || imSetRestoreKeyNames(g.block, "ALPHA", 5, "/fs", 3, "ann", 3, "/d/", 3, ll.data(), 1) != 0)
    return Fail("the sink's block");
  g.block->nodeId = kNode;
  g.block->fsId = 1;
  g.session.restoreCtl = g.block;
  return true;
}

void BM_RestSinkPass(benchmark::State& state) {
  if (!g.tried) {
    g.tried = true;
    g.up = Up();
  }
  if (!g.up) {
    state.SkipWithError(g.error.c_str());
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    // A list left by an earlier run of a kept database under the same
    // timestamp goes first.
    if (!DropList(IncrSecs(g.ts, 1)) || !NewList()) {
      state.SkipWithError("the list could not be written");
      return;
    }
    g.block->restoreTs = g.ts;
    gSent = 0;
    state.ResumeTiming();
    int rc = im::RestoreObjects(g.block);
    if (rc != 0 || gSent.load() != 2 * kRows) {
      state.SkipWithError(("the pass answered " + std::to_string(rc) + " after " + std::to_string(gSent.load()) +
                           " sends")
                              .c_str());
      return;
    }
    state.PauseTiming();
    if (!DropList(g.ts)) {
      state.SkipWithError("the list could not be deleted");
      return;
    }
    state.ResumeTiming();
  }
  state.counters["objects"] = g.objects;
  state.counters["seed_s"] = g.seedSeconds;
  // Seconds per list row (shown with its unit prefix).
  state.counters["per_row"] = benchmark::Counter(static_cast<double>(state.iterations()) * kRows,
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RestSinkPass)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
