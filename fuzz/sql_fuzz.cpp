// Fuzz target of the SQL engine: each input is the text of one statement,
// taken through create, the error report, open, up to 1,000 fetches reading
// every column, close and destroy, over a catalogue of tables held in
// memory (the engine's tests' own). A watchdog cancels a statement that
// runs longer than 100 ms on the program's clock, as a caller's time check
// does.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "fuzz/fuzz_support.h"
#include "sql/sql_int.h"
#include "tests/sql/memory_table.h"
#include "tests/sql/temp_table_host.h"

namespace {

constexpr int64_t kTimeLimitMs = 100;
constexpr int kMaxFetches = 1000;

SqlDatabase* gDatabase = nullptr;
sqltest::MemoryTable gNodes, gEvents, gEmpty;

std::mutex gMutex;
SqlQuery* gRunning = nullptr;  // the query the watchdog may cancel
int64_t gStarted = 0;

void Watchdog() {
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(gMutex);
      if (gRunning != nullptr && pkMonotonicMs() - gStarted > kTimeLimitMs) sqlQuery_Cancel(gRunning);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(pkRealWaitMs(5)));
  }
}

void Declare(sqltest::MemoryTable& table, const char* name, int unique) {
  if (table.Declare(gDatabase, "ORVA", name, unique) != 0) std::abort();
}

bool InitOnce() {
  if (!FuzzInitKernel()) return false;
  gDatabase = sqlDatabase_Create("ORVA", GcDate{2024, 1, 1}, GcTime{}, nullptr, 0);
  if (gDatabase == nullptr) return false;
  sqltest::TempHost::Declare(gDatabase);
  gNodes.columns = {{"NODE_NAME", SQL_TYPE_VARCHAR, 64, 0, 0, 0}, {"PLATFORM", SQL_TYPE_VARCHAR, 16, 0, 1, 0},
                    {"SESSIONS", SQL_TYPE_INTEGER, 0, 0, 1, 0}, {"BYTES", SQL_TYPE_DECIMAL, 20, 2, 1, 0},
                    {"REG_TIME", SQL_TYPE_TIMESTAMP, 0, 0, 1, 0}};
  gNodes.index = {{0, 0}};
  gNodes.rows = {{"ALPHA", "LINUX", "3", "1024.50", "2024-01-01 10:00:00"},
                 {"BETA", "\x01", "0", "\x01", "2024-02-29 23:59:59"},
                 {"GAMMA", "WIN", "12", "99999999.99", "\x01"}};
  Declare(gNodes, "NODES", 1);
  gEvents.columns = {{"NODE_NAME", SQL_TYPE_VARCHAR, 64, 0, 0, 0}, {"SEQ", SQL_TYPE_INTEGER, 0, 0, 0, 0},
                     {"MSG", SQL_TYPE_VARCHAR, 200, 0, 1, 0}, {"WHEN_DAY", SQL_TYPE_DATE, 0, 0, 1, 0}};
  gEvents.index = {{0, 0}, {1, 0}};
  for (int i = 0; i < 40; ++i)
    gEvents.rows.push_back({i % 3 == 0 ? "ALPHA" : i % 3 == 1 ? "BETA" : "GAMMA", std::to_string(i),
                            i % 5 == 0 ? "\x01" : "event " + std::to_string(i * 7), "2024-03-0" + std::to_string(1 + i % 9)});
  // Rows in index order, as a table hands them out.
  std::sort(gEvents.rows.begin(), gEvents.rows.end(), [](const auto& a, const auto& b) {
    return a[0] != b[0] ? a[0] < b[0] : std::stoi(a[1]) < std::stoi(b[1]);
  });
  Declare(gEvents, "EVENTS", 1);
  gEmpty.columns = {{"X", SQL_TYPE_INTEGER, 0, 0, 1, 0}};
  Declare(gEmpty, "EMPTY", 0);
  std::thread(Watchdog).detach();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = InitOnce();
  if (!ready) std::abort();
  const char* text = reinterpret_cast<const char*>(data);
  int length = static_cast<int>(size > 70000 ? 70000 : size);
  // The reports of one input go to a stream of its own, dropped at the end.
  OutputStream* stream = nullptr;
  if (outOpenStream("AMENG", 0, &stream, 0) != 0) std::abort();
  SqlStatusArea status{};
  SqlQuery* query = sqlQuery_Create(gDatabase, "ORVA", text, length, 0, &status, 0);
  sqlQuery_ReportError(stream, text, length, &status);
  if (query == nullptr) {
    outCloseStream(stream);
    return 0;
  }
  {
    std::lock_guard<std::mutex> guard(gMutex);
    gRunning = query;
    gStarted = pkMonotonicMs();
  }
  if (sqlQuery_Open(query, nullptr, GcDate{2024, 3, 1}, GcTime{12, 0, 0, 0}, 60, "ADMIN") == 0) {
    char buffer[SQL_VARCHAR_MAX + 1];
    for (int n = 0; n < kMaxFetches && sqlQuery_Fetch(query) == 0; ++n)
      for (int c = 0; c < sqlQuery_GetDegree(query); ++c) {
        SqlValue* value = sqlQuery_GetColumnValue(query, c);
        if (value != nullptr && !value->nullFlag) value->vector->ToChar(value, buffer, sizeof buffer);
        (void)sqlQuery_GetColumnName(query, c);
      }
  }
  sqlQuery_ReportError(stream, text, length, &status);
  sqlQuery_Close(query);
  {
    std::lock_guard<std::mutex> guard(gMutex);
    gRunning = nullptr;
  }
  sqlQuery_Destroy(query);
  outCloseStream(stream);
  return 0;
}
