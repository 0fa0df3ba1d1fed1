// Helpers of the inventory query benchmarks (backup and archive queries):
// the inventory in this process in the server role, the same inventory of
// the storage agent on the server role's database (bench/agent_support.h),
// a node of the benchmarks, and the reports.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/agent_support.h"
#include "bench/bench_support.h"
#include "database/db.h"
#include "inventory/im.h"
#include "inventory/im_int.h"
#include "inventory/im_xi.h"
#include "policy/pm.h"
#include "table/tb.h"
#ifdef ZOZ_BENCH_WITH_SQLITE
#include <sqlite3.h>
#endif

namespace benchinv {

// The names of object `i` of the query benchmarks: a directory of each
// thousand objects and a file of its number.
inline std::string ObjectHl(int i) {
  char text[32];
  std::snprintf(text, sizeof text, "/dir%04d/", i / 1000);
  return text;
}
inline std::string ObjectLl(int i) {
  char text[32];
  std::snprintf(text, sizeof text, "f%07d", i);
  return text;
}

// The engine started in `dir` on a fresh database with the inventory and
// policy installed and started, and a "Nodes" table of node rows.
inline bool StartLocalInventory(const std::string& dir, int logMb, int dbMb, int frames) {
  if (!benchsupport::StartEngine(dir, logMb, dbMb, frames)) return false;
  if (DbObjInit(8) != 0 || DbMountObjects() != 0) return false;
  tb::TbInstallLocalBackend();
  tmTxnDesc* t = nullptr;
  PackedDate date{125, 1, 1, 0, 0, 0};
  if (tmBegin(&t) != 0 || imInstall(t, date) != 0 || pmInstall(t, date, 0) != 0 ||
      tbCreate(t, "Nodes", 48, 1, 0) != 0 || tmEnd(t) != 0)
    return false;
  return pmInit(-1) == 0 && imInit(0, 0, 0, 0, 0, 0) == 0;
}

// The node row `name` (`id`, domain STANDARD) with its inventory counters
// and the file spaces named (ids 1, 2, ... in order).
inline bool AddNode(const char* name, int32_t id, const std::vector<std::string>& fileSpaces) {
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) return false;
  TableHandle* nodes = nullptr;
  if (tbOpen(t, "Nodes", &nodes) != 0) return false;
  ColumnVector node[48]{};
  im::Text(node[0], name);
  im::Int32(node[1], id);
  im::Int16(node[28], 1);
  if (tbInsert(nodes, node) != 0 || imAddNodeId(t, id) != 0 || pmAddNodeId(t, id, "STANDARD") != 0) return false;
  for (const std::string& fs : fileSpaces)
    if (imAddFs(t, id, fs.c_str(), static_cast<int32_t>(fs.size()), "EXT3", 4, nullptr, 0, '/', 0, 0, 0, 0, 0) != 0)
      return false;
  return tmEnd(t) == 0;
}

// A local benchmark's start: claims the process for the local engine and
// runs `start` (once, by the caller's own guard): false after skipping.
inline bool LocalUp(benchmark::State& state, const std::function<bool()>& start) {
  if (!benchagent::ClaimRole(benchagent::kLocal)) {
    state.SkipWithError("the agent runs in this process: run the local benchmarks apart");
    return false;
  }
  if (!start()) {
    state.SkipWithError("the inventory could not be set up");
    return false;
  }
  return true;
}

// The agent's inventory, once: its anchors started and, unless the kept
// server database bears `mark`, the node added and the rows written
// through the agent. "" or what failed.
inline std::string PrepareAgentInventory(const std::string& mark, const std::function<bool()>& addNode,
                                         const std::function<bool()>& fill) {
  if (pmInit(-1) != 0 || imInit(0, 1, 0, 0, 0, 0) != 0) return "the agent's inventory did not start";
  if (benchagent::HasMark(mark)) return "";
  if (!addNode()) return "the node could not be added (a kept database of another size?)";
  if (!fill()) return "the rows could not be written: " + benchagent::AgentConsole();
  benchagent::SetMark(mark);
  return "";
}

// The rows a query returned, against those it must return.
inline void Report(benchmark::State& state, int rows, int expected, const char* sizeName, int size) {
  if (rows != expected) state.SkipWithError(("rows " + std::to_string(rows) + " != " + std::to_string(expected)).c_str());
  state.counters["rows"] = rows;
  state.counters[sizeName] = size;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * rows);
}

// A query's benchmark: `up` (which skips when it fails), then `query` on
// every iteration; the rows of the last one against `expected`.
template <class Query>
void MeasureQuery(benchmark::State& state, bool (*up)(benchmark::State&), Query query, int expected,
                  const char* sizeName, const int* size) {
  if (!up(state)) return;
  int rows = 0;
  for (auto _ : state) rows = query();
  Report(state, rows, expected, sizeName, *size);
}

// A query through the agent and, in the same turns (taking turns at going
// first), its floor: as many bare exchanges with the same database server
// as the query's thread waited (its voluntary context switches: each
// receive that found no answer there yet, and any lock it slept on). A bare
// exchange is a Ping on a pool session, the verb the server answers with
// nothing done: the same two processes on their own processors, without
// the query's work or bytes. The iteration's time is the query's alone.
// Counters: `waits` (a query), `exchange_us` (one Ping), `floor_ms`,
// `at_floor` (floor over query, median of the iterations: 1 when the query
// costs no more than its waits), and `verb_floor_ms`: `verbWaits` bare
// exchanges, the waits that the verbs themselves need one after the other
// (each needs the answer of the one before), which no program of these
// verbs saves.
// `stream_ms`, `stream_bytes`: the bytes the query received from its
// database server (every pool session's count), streamed bare between this
// process and one of its own on loopback in answers of the largest
// read-ahead answer, two asked for ahead (BareStreamSeconds,
// bench/stream_floor_bench.cpp), right after the query; `stream_floor_ms`
// adds `verb_floor_ms` to it: the exchanges the verbs need and the bytes
// they carry, which no program of these verbs goes below.
// With `alone`, each iteration also reads the rows that the query scans
// through the same table calls, with none of the query's work on them (its
// return: the rows read), right after the query: `alone_ms`, `alone_rows`
// and `over_alone` (query over alone, median of the iterations: what the
// query's own work adds to the reading of its rows).
// `bytes` streamed bare to this process from a process of its own: the
// seconds, or -1 (bench/stream_floor_bench.cpp).
double BareStreamSeconds(int64_t bytes);

// Bytes received on every pool session of the agent so far.
inline uint64_t PoolBytesReceived() {
  SmAnchor* smv = smGetAnchor();
  uint64_t received = 0;
  pkAcquireMutex(&smv->tbPoolMutex);
  pkAcquireMutex(&smv->mutex);
  for (SessionDescriptor* s = smv->tbSessFirst; s != nullptr; s = s->nextTbSess)
    received += (static_cast<uint64_t>(s->bytesReceived.hi) << 32) | s->bytesReceived.lo;
  pkReleaseMutex(&smv->mutex);
  pkReleaseMutex(&smv->tbPoolMutex);
  return received;
}

template <class Query>
void MeasureAgentQuery(benchmark::State& state, bool (*up)(benchmark::State&), Query query, int expected,
                       const char* sizeName, const int* size, int verbWaits, int (*alone)() = nullptr) {
  if (!up(state)) return;
  uint64_t received = 0;  // by the last query
  auto measured = [&query, &received](int* rows, long* waits) {
    rusage before{}, after{};
    uint64_t bytesBefore = PoolBytesReceived();
    getrusage(RUSAGE_THREAD, &before);
    auto start = std::chrono::steady_clock::now();
    *rows = query();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    getrusage(RUSAGE_THREAD, &after);
    received = PoolBytesReceived() - bytesBefore;
    *waits = after.ru_nvcsw - before.ru_nvcsw;
    return seconds;
  };
  auto floor = [](long waits, bool* ok) {
    long n = waits < 1 ? 1 : waits;
    SessionDescriptor* s = SmTbAcquireSession();
    if (s == nullptr || s->servSess == nullptr) {
      *ok = false;
      return 0.0;
    }
    auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < n; ++i)
      if (sm::DoPing(s->servSess) != 0) *ok = false;
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (*ok)
      SmTbReleaseSession(s);
    else
      SmTbAbortSession(s);
    return seconds;
  };
  // The waits of the first floor: those of a query before the timed ones.
  int rows = 0;
  long last = 0;
  measured(&rows, &last);
  std::vector<double> queryMs, floorMs, exchangeUs, atFloor, waits, aloneMs, overAlone, streamMs, streamBytes;
  bool streamed = true;
  int aloneRows = 0;
  bool ok = true;
  int turn = 0;
  for (auto _ : state) {
    double q = 0, f = 0;
    long current = 0, used = 0;
    if (turn++ % 2 == 0) {
      q = measured(&rows, &current);
      used = current;
      f = floor(used, &ok);
    } else {
      // The floor first, with the waits of the query before.
      used = last;
      f = floor(used, &ok);
      q = measured(&rows, &current);
    }
    state.SetIterationTime(q);
    queryMs.push_back(1000 * q);
    // A query that never waited still gets one Ping, for the exchange's
    // time; its floor is then none.
    const double exchange = f / static_cast<double>(used < 1 ? 1 : used);
    const double floorSeconds = exchange * static_cast<double>(used);
    floorMs.push_back(1000 * floorSeconds);
    exchangeUs.push_back(1e6 * exchange);
    atFloor.push_back(q > 0 ? floorSeconds / q : 0);
    waits.push_back(static_cast<double>(current));
    last = current;
    double stream = BareStreamSeconds(static_cast<int64_t>(received));
    if (stream < 0) streamed = false;
    streamMs.push_back(1000 * stream);
    streamBytes.push_back(static_cast<double>(received));
    if (alone != nullptr) {
      auto start = std::chrono::steady_clock::now();
      aloneRows = alone();
      double a = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      aloneMs.push_back(1000 * a);
      overAlone.push_back(a > 0 ? q / a : 0);
    }
  }
  if (!ok) {
    state.SkipWithError("a Ping to the database server failed");
    return;
  }
  auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.counters["query_ms"] = median(queryMs);
  state.counters["waits"] = median(waits);
  state.counters["exchange_us"] = median(exchangeUs);
  state.counters["floor_ms"] = median(floorMs);
  state.counters["at_floor"] = median(atFloor);
  state.counters["verb_waits"] = verbWaits;
  state.counters["verb_floor_ms"] = verbWaits * median(exchangeUs) / 1000;
  if (!streamed) {
    state.SkipWithError("the bare stream of the query's bytes failed");
    return;
  }
  state.counters["stream_ms"] = median(streamMs);
  state.counters["stream_bytes"] = median(streamBytes);
  state.counters["stream_floor_ms"] = median(streamMs) + verbWaits * median(exchangeUs) / 1000;
  if (alone != nullptr) {
    if (aloneRows < rows) {
      state.SkipWithError(("the rows read alone " + std::to_string(aloneRows) + " < " + std::to_string(rows)).c_str());
      return;
    }
    state.counters["alone_ms"] = median(aloneMs);
    state.counters["alone_rows"] = aloneRows;
    state.counters["over_alone"] = median(overAlone);
  }
  Report(state, rows, expected, sizeName, *size);
}

// A query of the engine and the same query of the reference in the same
// iteration, taking turns at going first, so that other work on the machine
// weighs on both alike: `ratio` is the reference's time over the engine's
// (above 1, the engine is faster). Both must return `expected` rows.
inline void MeasurePaired(benchmark::State& state, int expected, const std::function<int()>& engine,
                          const std::function<int()>& reference, const char* sizeName, int size) {
  double engineSeconds = 0, referenceSeconds = 0;
  int engineRows = 0, referenceRows = 0;
  benchsupport::TakeTurns(
      state, [&] { engineRows = engine(); }, [&] { referenceRows = reference(); }, &engineSeconds,
      &referenceSeconds);
  if (engineRows != expected || referenceRows != expected) state.SkipWithError("a query returned the wrong rows");
  state.counters[sizeName] = size;
  state.counters["engine_ms"] = 1000 * engineSeconds / static_cast<double>(state.iterations());
  state.counters["sqlite_ms"] = 1000 * referenceSeconds / static_cast<double>(state.iterations());
  state.counters["ratio"] = engineSeconds > 0 ? referenceSeconds / engineSeconds : 0;
}

#ifdef ZOZ_BENCH_WITH_SQLITE
// The rows of a query of the reference. Each statement is prepared once, on
// its first call, and reset after every later one, as a program would keep
// it, so that the reference is not charged a parse per query.
inline int SqlCount(sqlite3* db, const char* sql) {
  static std::map<std::pair<sqlite3*, std::string>, sqlite3_stmt*> prepared;
  sqlite3_stmt*& s = prepared[{db, sql}];
  if (s == nullptr && sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
    s = nullptr;
    return -1;
  }
  int rows = 0;
  while (sqlite3_step(s) == SQLITE_ROW) {
    benchmark::DoNotOptimize(sqlite3_column_int64(s, 0));
    ++rows;
  }
  sqlite3_reset(s);
  return rows;
}

// The reference database in `path` for the benchmark's rows.
inline bool OpenReference(const std::string& path, sqlite3** db) {
  if (sqlite3_open(path.c_str(), db) != SQLITE_OK) return false;
  sqlite3_exec(*db, "PRAGMA cache_size=-65536", nullptr, nullptr, nullptr);
  sqlite3_exec(*db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
  return true;
}
#endif

}  // namespace benchinv
