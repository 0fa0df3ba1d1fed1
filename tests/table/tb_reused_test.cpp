// Handles handed out again within one transaction (tbOpenReused and
// tbRelease) on a real database: a handle given back is the next open's, one
// still held is not, nothing goes from one transaction or thread to another,
// and a handle opened inside a savepoint is never handed out again.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "database/db.h"
#include "table/tb_reused.h"
#include "tests/table/local_db_fixture.h"

namespace {

using localdb::Int32;

class TbReusedTest : public localdb::LocalDbFixture {
 protected:
  void SetUp() override {
    localdb::LocalDbFixture::SetUp();
    CreateTable("Test.ReusedA", 2, 1);
    CreateTable("Test.ReusedB", 2, 1);
    InTransaction([](tmTxnDesc* tid) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(tid, "Test.ReusedA", &h), 0);
      for (int i = 0; i < 3; ++i) {
        ColumnVector row[2] = {Int32(i), Int32(10 * i)};
        ASSERT_EQ(tbInsert(h, row), 0);
      }
    });
  }
  static TableHandle* OpenReused(tmTxnDesc* tid, const char* name) {
    TableHandle* h = nullptr;
    EXPECT_EQ(tbOpenReused(tid, name, &h), 0) << name;
    return h;
  }
  static int32_t Value(TableHandle* h, int32_t key) {
    ColumnVector row[2] = {Int32(key)};
    unsigned char buffer[TB_ROW_BUFFER_SIZE];
    return tbFetch(h, row, buffer, sizeof buffer) == 0 ? tbIntColumn(row[1], 0) : -1;
  }
};

TEST_F(TbReusedTest, GivenBackHandleIsHandedOutAgainInTheSameTransaction) {
  TableHandle* first = nullptr;
  InTransaction([&](tmTxnDesc* tid) {
    first = OpenReused(tid, "Test.ReusedA");
    TableHandle* held = OpenReused(tid, "Test.ReusedA");  // the first is still held
    EXPECT_NE(held, first);
    TableHandle* other = OpenReused(tid, "Test.ReusedB");
    EXPECT_NE(other, first);
    tbRelease(tid, first);
    TableHandle* again = OpenReused(tid, "Test.ReusedA");
    EXPECT_EQ(again, first);
    // A handle that left a scan set reads as a fresh one.
    ColumnVector low[1] = {Int32(0)}, high[1] = {Int32(2)};
    ASSERT_EQ(tbSearchBounds(again, low, 1, 0, high, 1, 0), 0);
    tbRelease(tid, again);
    TableHandle* third = OpenReused(tid, "Test.ReusedA");
    EXPECT_EQ(third, first);
    EXPECT_EQ(Value(third, 2), 20);
    EXPECT_EQ(Value(third, 1), 10);
    // Giving back a handle twice, or one it never handed out, changes nothing.
    tbRelease(tid, third);
    tbRelease(tid, third);
    TableHandle* plain = nullptr;
    ASSERT_EQ(tbOpen(tid, "Test.ReusedB", &plain), 0);
    tbRelease(tid, plain);
    EXPECT_EQ(OpenReused(tid, "Test.ReusedA"), first);
    EXPECT_NE(OpenReused(tid, "Test.ReusedA"), first);
    // Another thread of the transaction opens its own.
    TableHandle* fromThread = nullptr;
    tbRelease(tid, held);
    std::thread([&] { ASSERT_EQ(tbOpenReused(tid, "Test.ReusedA", &fromThread), 0); }).join();
    EXPECT_NE(fromThread, held);
    EXPECT_EQ(OpenReused(tid, "Test.ReusedA"), held);
  });
  // The next transaction opens anew and reads what is committed.
  InTransaction([&](tmTxnDesc* tid) {
    TableHandle* h = OpenReused(tid, "Test.ReusedA");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(Value(h, 0), 0);
    tbRelease(tid, h);
    EXPECT_EQ(OpenReused(tid, "Test.ReusedA"), h);
  });
}

TEST_F(TbReusedTest, HandleOpenedInsideASavepointIsNotKept) {
  InTransaction([](tmTxnDesc* tid) {
    TableHandle* before = nullptr;  // the engine knows the transaction from its first open
    ASSERT_EQ(tbOpen(tid, "Test.ReusedB", &before), 0);
    dbBeginSavePoint(tid);
    TableHandle* inside = OpenReused(tid, "Test.ReusedA");
    EXPECT_EQ(Value(inside, 1), 10);
    tbRelease(tid, inside);
    dbRollbackSavePoint(tid);  // closes the handle
    // A plain open takes the closed handle's memory first, so a kept (closed)
    // handle would be told apart from a new one.
    TableHandle* plain = nullptr;
    ASSERT_EQ(tbOpen(tid, "Test.ReusedA", &plain), 0);
    TableHandle* after = OpenReused(tid, "Test.ReusedA");
    ASSERT_NE(after, nullptr);
    EXPECT_NE(after, inside);
    EXPECT_EQ(Value(after, 1), 10);
  });
}

// The engine taken down and started again in the process, as between
// these tests: the transaction manager counts TSNs from the start and hands
// out its descriptors again, so the same transaction at the same place of
// the new life opens anew instead of taking a handle of the old engine.
TEST_F(TbReusedTest, AnEngineStartedAgainHandsOutNoHandleOfTheOldOne) {
  tmTxnDesc* first = nullptr;
  Tsn firstTsn{};
  auto lookUp = [&](tmTxnDesc* tid) {
    TableHandle* h = OpenReused(tid, "Test.ReusedA");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(Value(h, 1), 10);
    EXPECT_EQ(Value(h, 2), 20);
    tbRelease(tid, h);
  };
  InTransaction([&](tmTxnDesc* tid) {
    first = tid;
    firstTsn = tmGetTsn(tid);
    lookUp(tid);
  });
  TearDown();
  for (const char* volume : {"log1.dsm", "db1.dsm"}) std::remove(dir_.file(volume).c_str());
  SetUp();
  ASSERT_FALSE(HasFatalFailure());
  InTransaction([&](tmTxnDesc* tid) {
    // The case itself: the descriptor and its TSN are the first life's. An
    // allocator that holds freed memory back for a while (the sanitizers'
    // build) gives another descriptor, and the look-up then only shows that
    // the new engine's rows are read.
    Tsn tsn = tmGetTsn(tid);
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_EQ(tid, first);
#endif
    EXPECT_TRUE(tsn.node == firstTsn.node && tsn.high == firstTsn.high && tsn.low == firstTsn.low);
    lookUp(tid);
  });
}

TEST_F(TbReusedTest, BadNamesAnswerAsTbOpen) {
  InTransaction([](tmTxnDesc* tid) {
    TableHandle* h = nullptr;
    EXPECT_EQ(tbOpenReused(tid, "Test.Missing", &h), tbOpen(tid, "Test.Missing", &h));
    EXPECT_EQ(tbOpenReused(tid, "Test.NameLongerThanTwentyNineChars", &h), TB_BAD_NAME);
  });
}

}  // namespace
