// The central scheduler at scale: 10,000 nodes (real rows, names looked up
// by id), 1,000 daily schedules of ten nodes each, so 10,000 pending rows.
// The generation of the whole pending table; one schedule manager pass with
// 100 and with 1,000 ended windows (each pass runs once on a freshly
// generated table, the program's clock moved so that exactly that many
// windows have ended); a pass with nothing due beside a plain scan of the
// whole pending table. Run alone (another benchmark of the engine in the
// same process would start a second engine):
//   build/bench/zoz_bench --benchmark_filter=Schedule
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"
#include "database/db.h"
#include "identity/ident.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "schedule/cs.h"
#include "schedule/cs_int.h"
#include "schedule/cs_sched_int.h"
#include "table/tb.h"

namespace {

constexpr int kNodes = 10000;
constexpr int kSchedules = 1000;
constexpr int kNodesPerSchedule = kNodes / kSchedules;
constexpr int kFrames = 16384;

struct Setup {
  std::string dir;
  PackedDate first{};  // the first schedule's window start
  bool ok = false;
};
Setup g;

using benchsupport::InTxn;

std::string NodeName(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "NODE%05d", i);
  return name;
}

bool Ready() {
  static bool done = [] {
    if (!benchsupport::StartKernel()) return false;
    g.dir = benchsupport::EnterTempDir("zozschedbench");
    if (g.dir.empty()) return false;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(g.dir, ec);
    });
    if (!benchsupport::StartEngine(g.dir, 97, 65, kFrames)) return false;
    if (DbObjInit(8) != 0 || DbMountObjects() != 0) return false;
    tb::TbInstallLocalBackend();
    if (!InTxn([](tmTxnDesc* t) { return csInstall(t, 0) == 0 && tbCreate(t, "Nodes", ADM_NODE_COLUMNS, 1, 0) == 0; }))
      return false;
    if (csInit(40, 0) != 0) return false;
    // The node rows: name and id.
    for (int base = 0; base < kNodes; base += 500)
      if (!InTxn([&](tmTxnDesc* t) {
            TableHandle* h = nullptr;
            if (tbOpen(t, "Nodes", &h) != 0) return false;
            for (int i = base; i < base + 500; ++i) {
              std::string name = NodeName(i);
              ColumnVector row[ADM_NODE_COLUMNS] = {};
              cs::SetText(row[0], name.c_str());
              cs::SetInt(row[1], TB_COL_INT32, 100 + i);
              cs::SetText(row[3], "STANDARD");
              cs::SetInt(row[28], TB_COL_INT16, 0);
              if (tbInsert(h, row) != 0) return false;
            }
            return true;
          }))
        return false;
    // Daily schedules one minute apart, each a one-minute window, starting
    // an hour from now; ten nodes each.
    PackedDate now;
    LocalDate(&now);
    g.first = IncrMins(now, 60);
    g.first.sec = 0;
    for (int base = 0; base < kSchedules; base += 50)
      if (!InTxn([&](tmTxnDesc* t) {
            TableHandle *schedules = nullptr, *associations = nullptr;
            if (tbOpen(t, "Schedules", &schedules) != 0 || tbOpen(t, "Schedule.Assocation", &associations) != 0)
              return false;
            for (int i = base; i < base + 50; ++i) {
              char name[16];
              std::snprintf(name, sizeof name, "S%04d", i);
              unsigned char start[PACKED_DATE_LENGTH], expiration[PACKED_DATE_LENGTH], changed[PACKED_DATE_LENGTH];
              ColumnVector row[cs::kScheduleColumns] = {};
              cs::SetText(row[0], "STANDARD");
              cs::SetText(row[1], name);
              cs::SetInt(row[3], TB_COL_INT16, 5);
              cs::SetDate(row[4], start, IncrMins(g.first, i));
              cs::SetInt(row[5], TB_COL_INT32, csDayAny);
              cs::SetDate(row[6], expiration, DATE_LATEST);
              cs::SetInt(row[7], TB_COL_INT32, 1);
              cs::SetInt(row[8], TB_COL_INT32, csTimeMinutes);
              cs::SetInt(row[9], TB_COL_INT32, 1);
              cs::SetInt(row[10], TB_COL_INT32, csTimeDays);
              cs::SetInt(row[11], TB_COL_INT32, 0);
              cs::SetDate(row[14], changed, now);
              cs::SetText(row[15], "BENCH");
              if (tbInsert(schedules, row) != 0) return false;
              for (int n = 0; n < kNodesPerSchedule; ++n) {
                ColumnVector a[cs::kAssociationColumns] = {};
                cs::SetText(a[0], "STANDARD");
                cs::SetText(a[1], name);
                cs::SetInt(a[2], TB_COL_INT32, 100 + i * kNodesPerSchedule + n);
                cs::SetDate(a[3], changed, now);
                cs::SetText(a[4], "BENCH");
                if (tbInsert(associations, a) != 0) return false;
              }
            }
            return true;
          }))
        return false;
    // The node names' cache filled once, as the first look-up of a running
    // server does.
    if (!InTxn([](tmTxnDesc* t) {
          char name[ADM_NODE_NAME_MAX + 1];
          return admNodeNameForId(t, 100, name) == 0;
        }))
      return false;
    return CsGeneratePendingTable(nullptr) == 0;
  }();
  return done;
}

// The clock moved so that the first `schedules` schedules' windows have
// ended (each ends one minute after it starts), or back to real time.
void ClockAfter(int schedules) {
  PackedDate now;
  pkSetClockForTest(1.0, 0);
  LocalDate(&now);
  if (schedules < 0) return;
  PackedDate at = IncrSecs(IncrMins(g.first, schedules), 30);
  pkSetClockForTest(1.0, SecondsBetween(at, now) * 1000);
}

int EventRows() {
  int rows = 0;
  InTxn([&](tmTxnDesc* t) {
    TableHandle* h = nullptr;
    if (tbOpen(t, "Schedule.Event", &h) != 0 || tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0) != 0) return false;
    ColumnVector row[13] = {};
    char buffer[TB_ROW_BUFFER_SIZE];
    while (tbFetchNext(h, row, buffer, sizeof buffer) == 0) ++rows;
    return true;
  });
  return rows;
}

void BM_ScheduleGeneration(benchmark::State& state) {
  if (!Ready()) {
    state.SkipWithError("setup failed");
    return;
  }
  ClockAfter(-1);
  for (auto _ : state)
    if (CsGeneratePendingTable(nullptr) != 0) state.SkipWithError("generation failed");
  state.counters["pending_rows"] = kNodes;
}

void BM_ScheduleManagerPass(benchmark::State& state) {
  if (!Ready()) {
    state.SkipWithError("setup failed");
    return;
  }
  int due = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    ClockAfter(-1);
    CsGeneratePendingTable(nullptr);
    ClockAfter(due / kNodesPerSchedule);
    state.ResumeTiming();
    PackedDate next = DATE_LATEST;
    if (cs::ManagerPass(&next) != 0) state.SkipWithError("pass failed");
  }
  ClockAfter(-1);
  state.counters["due_rows"] = due;
  state.counters["event_rows"] = EventRows();
  state.counters["per_due_row"] =
      benchmark::Counter(static_cast<double>(due),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ScheduleManagerPassNothingDue(benchmark::State& state) {
  if (!Ready()) {
    state.SkipWithError("setup failed");
    return;
  }
  ClockAfter(-1);
  for (auto _ : state) {
    PackedDate next = DATE_LATEST;
    if (cs::ManagerPass(&next) != 0) state.SkipWithError("pass failed");
  }
}

void BM_SchedulePendingFullScan(benchmark::State& state) {
  if (!Ready()) {
    state.SkipWithError("setup failed");
    return;
  }
  for (auto _ : state) {
    int rows = 0;
    InTxn([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      if (tbOpen(t, "Schedule.Pending", &h) != 0 || tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0) != 0) return false;
      for (;;) {
        ColumnVector row[cs::kPendingColumns] = {};
        char buffer[TB_ROW_BUFFER_SIZE];
        if (tbFetchNext(h, row, buffer, sizeof buffer) != 0) break;
        ++rows;
      }
      return true;
    });
    benchmark::DoNotOptimize(rows);
  }
}

}  // namespace

BENCHMARK(BM_ScheduleGeneration)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ScheduleManagerPass)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ScheduleManagerPassNothingDue)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SchedulePendingFullScan)->Unit(benchmark::kMillisecond);
