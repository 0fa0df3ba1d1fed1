// The list of a no-query restore in the server role: a request for a file
// space of 1,000 active backup versions inside a large inventory, listed
// from the start to its end row (one row per volume and per object outside
// the sequential store, commits every TXNGROUPMAX rows and after each new
// volume row). ZOZ_RESTLIST_BENCH_OBJECTS (default and least 10000) sets the
// backup versions stored; compare the time per listed object at 10,000 and
// at 1,000,000:
//   ZOZ_RESTLIST_BENCH_OBJECTS=1000000 build/bench/zoz_bench --benchmark_filter=RestList
// The 1,000 objects of file space 1 lie on 20 volumes, every tenth in a
// random-access pool, placed with the stores' rows and looked up in the
// stores started as the server starts them (tests/inventory/storage_seed.h);
// the rest of the versions are in file space 2.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "bench/bench_support.h"
#include "bitfile/bf.h"
#include "database/db.h"
#include "inventory/im.h"
#include "inventory/im_int.h"
#include "inventory/im_restore_int.h"
#include "inventory/im_xi.h"
#include "kernel/opt.h"
#include "policy/pm.h"
#include "table/tb.h"
#include "tests/inventory/storage_seed.h"

namespace {

constexpr int kFrames = 8192;
constexpr int kListed = 1000;
constexpr uint32_t kFirstListed = 1;

struct State {
  std::string dir;
  int objects = 0;
  ServerOptions options{};
} g;

// Objects 1 to 1,000 (file space 1): every tenth on disk, the others on
// volume 100 + i / 50 at position i.
bool Place() {
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) return false;
  for (int32_t v = 100; v < 100 + kListed / 50; ++v)
    if (storeseed::Volume(t, v) != 0) return false;
  for (int i = 0; i < kListed; ++i) {
    uint64_t id = kFirstListed + static_cast<uint64_t>(i);
    int rc = i % 10 == 9 ? storeseed::Disk(t, id) : volseed::Place(t, id, 100 + i / 50, i, 5, 1);
    if (rc != 0) return false;
  }
  if (tmEnd(t) != 0) return false;
  for (int32_t v = 100; v < 100 + kListed / 50; ++v) storeseed::EndVolume(v);
  return true;
}

bool Fill() {
  uint32_t id = 1;
  for (int at = 0; at < g.objects; at += 1000) {
    tmTxnDesc* t = nullptr;
    TableHandle* bk = nullptr;
    if (tmBegin(&t) != 0 || tbOpen(t, "Backup.Objects", &bk) != 0) return false;
    for (int k = at; k < at + 1000 && k < g.objects; ++k, ++id) {
      int32_t fs = id < kFirstListed + kListed ? 1 : 2;
      char hl[32], ll[32];
      std::snprintf(hl, sizeof hl, "/dir%04d/", k / 1000);
      std::snprintf(ll, sizeof ll, "f%07d", k);
      ColumnVector b[19]{};
      unsigned char ins[6];
      im::Int32(b[0], 5);
      im::Int32(b[1], fs);
      im::Int8(b[2], 1);
      im::Int8(b[3], 2);
      im::Text(b[4], hl);
      im::Text(b[5], ll);
      im::Int32(b[6], 1);
      im::Int64(b[7], id);
      im::Date(b[8], ins, PackedDate{125, 1, 1, 12, 0, 0});
      im::Text(b[11], "owner");
      im::Int32(b[12], 15);
      if (tbInsert(bk, b) != 0) return false;
    }
    if (tmEnd(t) != 0) return false;
  }
  return true;
}

bool Up() {
  static bool done = [] {
    if (!benchsupport::StartKernel()) return false;
    const char* n = std::getenv("ZOZ_RESTLIST_BENCH_OBJECTS");
    g.objects = n != nullptr ? std::atoi(n) : 10000;
    if (g.objects < 10000) g.objects = 10000;
    g.dir = benchsupport::EnterTempDir("zozrestlistbench");
    if (g.dir.empty()) return false;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(g.dir, ec);
    });
    int logMb = 64 + 4 * (g.objects / 1000 * 600 / 1000 / 4 + 1);
    int dbMb = 32 + 4 * (g.objects / 1000 * 250 / 1000 / 4 + 1);
    if (!benchsupport::StartEngine(g.dir, logMb, dbMb, kFrames)) return false;
    if (DbObjInit(8) != 0 || DbMountObjects() != 0) return false;
    tb::TbInstallLocalBackend();
    ReadOptions("/nonexistent/options.opt", &g.options);
    pkSetAnchor(ANCHOR_SERVER_OPTIONS, &g.options);
    tmTxnDesc* t = nullptr;
    PackedDate date{125, 1, 1, 0, 0, 0};
    if (tmBegin(&t) != 0 || imInstall(t, date) != 0 || pmInstall(t, date, 0) != 0 || storeseed::Install(t) != 0 ||
        tbCreate(t, "Nodes", 48, 1, 0) != 0 || tmEnd(t) != 0)
      return false;
    if (storeseed::Start() != 0) return false;
    if (pmInit(-1) != 0 || imInit(0, 0, 0, 0, 1440, 0) != 0) return false;
    if (tmBegin(&t) != 0) return false;
    TableHandle* nodes = nullptr;
    if (tbOpen(t, "Nodes", &nodes) != 0) return false;
    ColumnVector node[48]{};
    im::Text(node[0], "ALPHA");
    im::Int32(node[1], 5);
    im::Int16(node[28], 1);
    if (tbInsert(nodes, node) != 0 || imAddNodeId(t, 5) != 0 || pmAddNodeId(t, 5, "STANDARD") != 0) return false;
    for (const char* fs : {"/listed", "/large"})
      if (imAddFs(t, 5, fs, static_cast<int32_t>(std::strlen(fs)), "EXT3", 4, nullptr, 0, '/', 0, 0, 0, 0, 0) != 0)
        return false;
    if (tmEnd(t) != 0) return false;
    return Fill() && Place();
  }();
  return done;
}

// Lists file space 1 once: the rows of the list (end row included), or -1.
// The list is deleted afterwards (not timed).
int ListOnce(benchmark::State& state) {
  static const char any[] = {24};
  RestoreCtl* b = imInitRestoreObjects(nullptr, nullptr, 0, 0, 0, 0, 0, 0, 0, 0, nullptr, 0, 5, "", nullptr, 7,
                                       g.options.txnGroupMax, 0, 0, 0, nullptr, nullptr);
  if (b == nullptr || imSetRestoreKeyNames(b, "ALPHA", 5, "/listed", 7, "", 0, any, 1, any, 1) != 0) return -1;
  int thread = 0;
  int rc = imBeginRestoreList(b, &thread);
  if (rc == 0 && thread != 0) pkJoinThread(static_cast<int>(thread));
  int rows = rc == 0 && b->sourceRc == 0 ? b->nextSeqNum : -1;  // seqNums 1..n-1 and the end row
  state.PauseTiming();
  PackedDate ts = b->restoreTs;
  imTerminateRestoreObjects(b, 1);
  im::DelRestoreObjects(5, 1, "", 0, any, 1, any, 1, 5, "", 0, ts);
  state.ResumeTiming();
  return rows;
}

void BM_RestListFileSpace(benchmark::State& state) {
  if (!Up()) {
    state.SkipWithError("the inventory could not be set up");
    return;
  }
  int rows = 0;
  for (auto _ : state) rows = ListOnce(state);
  // 20 volume rows, 100 rows outside the sequential store, the end row.
  if (rows != 121) state.SkipWithError(("list rows " + std::to_string(rows) + " != 121").c_str());
  state.counters["rows"] = rows;
  state.counters["objects"] = g.objects;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kListed);
}

BENCHMARK(BM_RestListFileSpace)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
