// Range deletes of the local backend (tbDeleteRange) on a real database:
// ranges within a leaf, across many leaves and at the table's ends, an empty
// range, a bound on the count, with and without a partition column, and the
// same ranges through a backend without the slot (row by row); a range
// delete rolled back (the transaction and a savepoint), and a restart after
// a committed one. After each, the rows left are exactly those outside the
// range, with their contents, and the tree is sound.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "database/tbtree.h"
#include "table/tb_local_int.h"
#include "tests/table/local_db_fixture.h"

namespace {

using localdb::Int32;
using localdb::Str;
using localdb::Text;

constexpr int kGroups = 4;
constexpr int kPerGroup = 400;
constexpr const char* kTable = "Test.Range";

using Key = std::pair<int32_t, int32_t>;

std::string Content(int32_t group, int32_t number) {
  char text[80];
  std::snprintf(text, sizeof text, "row %d/%d %s", group, number, std::string(48, static_cast<char>('a' + number % 26)).c_str());
  return text;
}

// One range: the bounds' leading key columns (group, number), how many of
// each bound count, the row limit.
struct Range {
  const char* what;
  int32_t low[2];
  int lowCount;
  int32_t high[2];
  int highCount;
  int32_t maxRows;
};

bool Inside(const Range& r, Key k, int32_t* taken) {
  auto cmp = [](Key k, const int32_t* b, int n) {
    if (n >= 1 && k.first != b[0]) return k.first < b[0] ? -1 : 1;
    if (n >= 2 && k.second != b[1]) return k.second < b[1] ? -1 : 1;
    return 0;
  };
  if (cmp(k, r.low, r.lowCount) < 0 || cmp(k, r.high, r.highCount) > 0) return false;
  if (r.maxRows > 0 && *taken >= r.maxRows) return false;
  ++*taken;
  return true;
}

class TbLocalRangeTest : public localdb::LocalDbFixture {
 protected:
  // Group and number are the key (the group a partition column when
  // `partitioned`), then the text and a count.
  void Seed(bool partitioned) {
    CreateTable(kTable, 4, 2, partitioned ? 1 : 0);
    ASSERT_TRUE(InTransaction([&](tmTxnDesc* tid) {
      TableHandle* h = Open(tid);
      for (int32_t g = 0; g < kGroups; ++g) {
        for (int32_t n = 0; n < kPerGroup; ++n) {
          std::string text = Content(g, n);
          ColumnVector row[4] = {Int32(g), Int32(n), Str(text.c_str()), Int32(g * 10000 + n)};
          ASSERT_EQ(tbInsert(h, row), 0);
        }
      }
    }));
  }

  static TableHandle* Open(tmTxnDesc* tid) {
    TableHandle* h = nullptr;
    EXPECT_EQ(tbOpen(tid, kTable, &h), 0);
    return h;
  }

  static int Delete(tmTxnDesc* tid, const Range& r, int32_t* deleted) {
    TableHandle* h = Open(tid);
    ColumnVector low[2] = {Int32(r.low[0]), Int32(r.low[1])};
    ColumnVector high[2] = {Int32(r.high[0]), Int32(r.high[1])};
    return tbDeleteRange(h, low, r.lowCount, high, r.highCount, r.maxRows, deleted);
  }

  // Every row of the table in key order as transaction `tid` sees it, each
  // checked against its content; the tree's verification result in
  // *verified.
  static std::vector<Key> RowsIn(tmTxnDesc* tid, int* verified) {
    std::vector<Key> rows;
    TableHandle* h = Open(tid);
    EXPECT_EQ(tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0), 0);
    ColumnVector row[TB_MAX_COLUMNS];
    unsigned char buffer[TB_ROW_BUFFER_SIZE];
    while (tbFetchNext(h, row, buffer, sizeof buffer) == 0) {
      int32_t g = tbIntColumn(row[0], 0), n = tbIntColumn(row[1], 0);
      EXPECT_EQ(Text(row[2]), Content(g, n));
      EXPECT_EQ(tbIntColumn(row[3], 0), g * 10000 + n);
      rows.emplace_back(g, n);
    }
    TbVerifyStats stats{};
    *verified = tbVerify(h->local->instance, 0, &stats);
    return rows;
  }
  static std::vector<Key> Rows(int* verified) {
    std::vector<Key> rows;
    InTransaction([&](tmTxnDesc* tid) { rows = RowsIn(tid, verified); });
    return rows;
  }

  // The rows expected after `r` (all of them when `r` is null).
  static std::vector<Key> Expected(const Range* r, int32_t* inside) {
    std::vector<Key> rows;
    int32_t taken = 0;
    for (int32_t g = 0; g < kGroups; ++g)
      for (int32_t n = 0; n < kPerGroup; ++n)
        if (r == nullptr || !Inside(*r, Key(g, n), &taken)) rows.emplace_back(g, n);
    if (inside != nullptr) *inside = taken;
    return rows;
  }
};

const Range kRanges[] = {
    {"one group across leaves", {1, 0}, 1, {1, 0}, 1, 0},
    {"from inside one group to inside the next", {1, 100}, 2, {2, 50}, 2, 0},
    {"within one leaf", {2, 10}, 2, {2, 14}, 2, 0},
    {"one row", {3, 7}, 2, {3, 7}, 2, 0},
    {"the table's start, low side open", {0, 0}, 0, {0, 9}, 2, 0},
    {"the table's end, high side open", {3, 590}, 2, {0, 0}, 0, 0},
    {"the whole table", {0, 0}, 0, {0, 0}, 0, 0},
    {"empty: between two rows' keys", {1, 1000}, 2, {1, 2000}, 2, 0},
    {"empty: low above high", {2, 0}, 1, {1, 0}, 1, 0},
    {"empty: past the last row", {9, 0}, 1, {0, 0}, 0, 0},
    {"bounded to 250 of a group", {2, 0}, 1, {2, 0}, 1, 250},
};

// Each range is deleted in a transaction that checks the rows left and is
// then rolled back, which must bring every row back for the next range.
TEST_F(TbLocalRangeTest, RangesLeaveExactlyTheRowsOutside) {
  const TbBackendVector local = tbSetBackendVector(nullptr);
  tbSetBackendVector(&local);
  TbBackendVector rows = local;
  rows.deleteRange = nullptr;
  for (bool partitioned : {false, true}) {
    Seed(partitioned);
    ASSERT_FALSE(HasFatalFailure());
    for (bool bySlot : {true, false}) {
      // Without the slot: the table calls' own walk, row by row.
      tbSetBackendVector(bySlot ? &local : &rows);
      for (const Range& r : kRanges) {
        SCOPED_TRACE(std::string(r.what) + (partitioned ? ", partitioned" : "") + (bySlot ? "" : ", row by row"));
        int32_t inside = 0;
        std::vector<Key> expected = Expected(&r, &inside);
        tmTxnDesc* tid = nullptr;
        ASSERT_EQ(tmBegin(&tid), 0);
        int32_t deleted = -1;
        EXPECT_EQ(Delete(tid, r, &deleted), 0);
        EXPECT_EQ(deleted, inside);
        int verified = -1;
        EXPECT_EQ(RowsIn(tid, &verified), expected);
        EXPECT_EQ(verified, 0);
        tmAbort(tid);
      }
    }
    tbSetBackendVector(&local);
    int verified = -1;
    EXPECT_EQ(Rows(&verified), Expected(nullptr, nullptr));
    EXPECT_EQ(verified, 0);
    // The whole table by one range, after which it can be destroyed.
    const Range all{"all", {0, 0}, 0, {0, 0}, 0, 0};
    ASSERT_TRUE(InTransaction([&](tmTxnDesc* tid) {
      int32_t deleted = -1;
      EXPECT_EQ(Delete(tid, all, &deleted), 0);
      EXPECT_EQ(deleted, kGroups * kPerGroup);
      EXPECT_EQ(tbDestroy(tid, kTable), 0);
    }));
  }
}

TEST_F(TbLocalRangeTest, RolledBackRangeRestoresEveryRow) {
  Seed(true);
  ASSERT_FALSE(HasFatalFailure());
  const Range groups{"two groups", {1, 0}, 1, {2, 0}, 1, 0};
  tmTxnDesc* tid = nullptr;
  ASSERT_EQ(tmBegin(&tid), 0);
  int32_t deleted = 0;
  EXPECT_EQ(Delete(tid, groups, &deleted), 0);
  EXPECT_EQ(deleted, 2 * kPerGroup);
  tmAbort(tid);
  int verified = -1;
  EXPECT_EQ(Rows(&verified), Expected(nullptr, nullptr));
  EXPECT_EQ(verified, 0);
  // Inside a savepoint: its rollback brings the range back, the delete
  // before it stands.
  const Range one{"one row", {0, 5}, 2, {0, 5}, 2, 0};
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* tid) {
    ASSERT_EQ(Delete(tid, one, &deleted), 0);
    dbBeginSavePoint(tid);
    ASSERT_EQ(Delete(tid, groups, &deleted), 0);
    EXPECT_EQ(deleted, 2 * kPerGroup);
    dbRollbackSavePoint(tid);
  }));
  EXPECT_EQ(Rows(&verified), Expected(&one, nullptr));
  EXPECT_EQ(verified, 0);
}

TEST_F(TbLocalRangeTest, CommittedRangeStandsAfterARestart) {
  Seed(true);
  ASSERT_FALSE(HasFatalFailure());
  const Range r{"across groups", {0, 300}, 2, {2, 299}, 2, 0};
  int32_t deleted = 0;
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* tid) { ASSERT_EQ(Delete(tid, r, &deleted), 0); }));
  EXPECT_EQ(deleted, 2 * kPerGroup);
  CrashAndRestart();
  ASSERT_FALSE(HasFatalFailure());
  int verified = -1;
  EXPECT_EQ(Rows(&verified), Expected(&r, nullptr));
  EXPECT_EQ(verified, 0);
}

TEST_F(TbLocalRangeTest, BoundsThatAreNoKeyPrefixAreRefused) {
  Seed(false);
  ASSERT_FALSE(HasFatalFailure());
  InTransaction([&](tmTxnDesc* tid) {
    TableHandle* h = Open(tid);
    ColumnVector three[3] = {Int32(1), Int32(1), Int32(1)};
    int32_t deleted = -1;
    EXPECT_EQ(tbDeleteRange(h, three, 3, nullptr, 0, 0, &deleted), TB_BAD_COUNTS);
    EXPECT_EQ(tbDeleteRange(h, three, 1, three, 1, -1, &deleted), TB_BAD_COUNTS);
    EXPECT_EQ(tbDeleteRange(h, nullptr, 1, nullptr, 0, 0, &deleted), TB_BAD_COUNTS);
  });
  int verified = -1;
  EXPECT_EQ(Rows(&verified).size(), static_cast<size_t>(kGroups * kPerGroup));
}

}  // namespace
