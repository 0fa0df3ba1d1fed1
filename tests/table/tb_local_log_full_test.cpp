// Work through the table layer that fills a small recovery log with the
// default transaction delay bands: a stream of transactions that writes many
// times the log goes on as the log frees, and a transaction larger than the
// log's free space is refused with the log-full code and rolls back, instead
// of either waiting in the delay's top band. See database/README.md
// ("Database log records").
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "database/log.h"
#include "kernel/pk.h"
#include "tests/table/local_db_fixture.h"

namespace {

using localdb::Int32;
using localdb::Str;

// Rows of 100 bytes: many log records a megabyte, so a delay on each record
// would keep the work in the delay's bands for many minutes.
constexpr int kRowBytes = 100;
// Generous for a loaded machine: the work takes a few seconds there.
constexpr int kBoundSeconds = 240;

class TbLocalLogFullTest : public localdb::LocalDbFixture {
 protected:
  void SetUp() override {
    dbengine::DbEngineFixture::SetUp();
    StartLocalDb(17, 9);  // a log of 9 MB, the delay bands of TXNDELAY's default
  }

  // Runs `work` on a thread of its own: true when it ended within the bound.
  // Past the bound the program's clock runs a thousand times faster, so
  // the delays left end soon and the thread can be joined.
  static bool EndsWithinBound(const std::function<void()>& work) {
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    std::thread worker([&] {
      work();
      done.set_value();
    });
    bool ended = finished.wait_for(std::chrono::seconds(kBoundSeconds)) == std::future_status::ready;
    if (!ended) pkSetClockForTest(1000, 0);
    worker.join();
    return ended;
  }

  // The highest utilisation the log has seen, in percent of its usable pages.
  static int MaxUtilisation() {
    int32_t usable = 0, inUse = 0, maxUsed = 0, reducible = 0, pool = 0;
    double poolUtil = 0, poolWait = 0, consumed = 0;
    uint32_t reset = 0;
    logQueryUsage(&usable, &inUse, &maxUsed, &reducible, &pool, &poolUtil, &poolWait, &consumed, &reset);
    return usable > 0 ? static_cast<int>(static_cast<int64_t>(maxUsed) * 100 / usable) : 0;
  }

  // Inserts rows `from` .. `to` - 1 into "Test.Fill": 0, or the first
  // failing insert's code.
  static int Insert(tmTxnDesc* tid, int from, int to) {
    TableHandle* h = nullptr;
    if (tbOpen(tid, "Test.Fill", &h) != 0) return -1;
    std::string text(kRowBytes, 'f');
    for (int key = from; key < to; ++key) {
      std::snprintf(text.data(), 11, "%010d", key);
      ColumnVector row[2] = {Int32(key), Str(text.c_str())};
      int rc = tbInsert(h, row);
      if (rc != 0) return rc;
    }
    return 0;
  }

  static int Delete(tmTxnDesc* tid, int from, int to) {
    TableHandle* h = nullptr;
    if (tbOpen(tid, "Test.Fill", &h) != 0) return -1;
    char buffer[TB_ROW_BUFFER_SIZE];
    for (int key = from; key < to; ++key) {
      ColumnVector row[2] = {Int32(key), Str("")};
      int rc = tbDelete(h, row, buffer, sizeof buffer);
      if (rc != 0) return rc;
    }
    return 0;
  }

  static int Rows() {
    int rows = -1;
    InTransaction([&](tmTxnDesc* tid) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(tid, "Test.Fill", &h), 0);
      ColumnVector low[1] = {Int32(0)};
      ColumnVector high[1] = {Int32(0x7fffffff)};
      ASSERT_EQ(tbSearchBounds(h, low, 1, 0, high, 1, 0), 0);
      ColumnVector row[2];
      char buffer[TB_ROW_BUFFER_SIZE];
      rows = 0;
      while (tbFetchNext(h, row, buffer, sizeof buffer) == 0) ++rows;
    });
    return rows;
  }
};

// Transactions that each fill about a third of the log, rows inserted and
// then deleted again, together many times the log: each ends, and the log
// is freed behind them, though their records drive it into the delay bands.
TEST_F(TbLocalLogFullTest, TransactionsThatTogetherWriteManyLogsAllEnd) {
  CreateTable("Test.Fill", 2, 1);
  constexpr int kRows = 10000;
  constexpr int kRounds = 8;
  int failed = 0, at = -1;
  ASSERT_TRUE(EndsWithinBound([&] {
    for (int round = 0; round < kRounds && failed == 0; ++round) {
      tmTxnDesc* tid = nullptr;
      if (tmBeginNamed(__FILE__, __LINE__, &tid) != 0) {
        failed = -2, at = round;
        break;
      }
      int rc = round % 2 == 0 ? Insert(tid, 0, kRows) : Delete(tid, 0, kRows);
      if (rc != 0) {
        tmAbort(tid);
        failed = rc, at = round;
        break;
      }
      if ((rc = tmEnd(tid)) != 0) failed = rc, at = round;
    }
  })) << "the transactions were still running after " << kBoundSeconds << " s";
  EXPECT_EQ(failed, 0) << "round " << at;
  EXPECT_GE(MaxUtilisation(), 80);  // the delay's low band
  EXPECT_EQ(Rows(), 0);
}

// One transaction that inserts until the log has no room left: the insert
// that finds no room answers the log-full code, the transaction rolls back,
// nothing of it stays, and the next transaction finds its room.
TEST_F(TbLocalLogFullTest, ATransactionLargerThanTheLogIsRefusedAndRollsBack) {
  CreateTable("Test.Fill", 2, 1);
  int rc = 0;
  ASSERT_TRUE(EndsWithinBound([&] {
    tmTxnDesc* tid = nullptr;
    if (tmBeginNamed(__FILE__, __LINE__, &tid) != 0) return;
    rc = Insert(tid, 0, 1000000);
    tmAbort(tid);
  })) << "the transaction was still running after " << kBoundSeconds << " s";
  EXPECT_EQ(rc, TB_LOG_FULL);
  EXPECT_GE(MaxUtilisation(), 80);  // the delay's low band
  EXPECT_EQ(Rows(), 0);
  EXPECT_TRUE(InTransaction([](tmTxnDesc* tid) { EXPECT_EQ(Insert(tid, 0, 2000), 0); }));
  EXPECT_EQ(Rows(), 2000);
}

}  // namespace
