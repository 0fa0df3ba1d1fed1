// The local table backend on a real database: creation and opening, row
// changes and their codes, transactions (abort, savepoint rollback, restart),
// the local-engine calls and their answers outside the server role.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "database/db_int.h"
#include "database/tbtree.h"
#include "table/tb_local_int.h"
#include "tests/table/local_db_fixture.h"

namespace {

using localdb::Int32;
using localdb::Int64;
using localdb::Str;
using localdb::Text;

class TbLocalTest : public localdb::LocalDbFixture {
 protected:
  // A row of the catalogue shape: name, number, big number; text, count.
  struct Row {
    std::string name;
    int32_t number;
    uint32_t big;
    std::string text;
    int32_t count;
  };
  // A row's column vector, which points into the row's own texts (so it
  // is never copied or moved).
  struct RowVector {
    Row row;
    std::vector<ColumnVector> v;
    explicit RowVector(Row r) : row(std::move(r)) {
      v = {Str(row.name.c_str()), Int32(row.number), Int64(0, row.big), Str(row.text.c_str()), Int32(row.count)};
    }
    RowVector(const RowVector&) = delete;
    RowVector& operator=(const RowVector&) = delete;
    ColumnVector* data() { return v.data(); }
    ColumnVector& operator[](size_t i) { return v[i]; }
  };
  static RowVector Vector(Row r) { return RowVector(std::move(r)); }
  static TableHandle* Open(tmTxnDesc* tid, const char* name = "Test.Rows") {
    TableHandle* h = nullptr;
    EXPECT_EQ(tbOpen(tid, name, &h), 0);
    return h;
  }
};

TEST_F(TbLocalTest, CreateOpenAndCountCodes) {
  CreateTable("Test.Rows", 5, 3);
  InTransaction([](tmTxnDesc* tid) {
    EXPECT_EQ(tbCreate(tid, "Test.Rows", 5, 3, 0), TB_EXISTS);
    EXPECT_EQ(tbCreate(tid, "Test.Wide", 51, 1, 0), TB_BAD_COUNTS);
    EXPECT_EQ(tbCreate(tid, "Test.Wide", 50, 1, 0), 0);
    EXPECT_EQ(tbCreate(tid, "Test.Keys", 3, 4, 0), TB_BAD_COUNTS);
    EXPECT_EQ(tbCreate(tid, "Test.Part", 3, 2, 2), TB_BAD_COUNTS);
    EXPECT_EQ(tbCreate(tid, "Test.Zero", 0, 0, 0), TB_BAD_COUNTS);
    std::string name29(29, 'N'), name30(30, 'N');
    EXPECT_EQ(tbCreate(tid, name29.c_str(), 2, 1, 0), 0);
    EXPECT_EQ(tbCreate(tid, name30.c_str(), 2, 1, 0), TB_BAD_NAME);
    TableHandle* h = nullptr;
    EXPECT_EQ(tbOpen(tid, name30.c_str(), &h), TB_BAD_NAME);
    EXPECT_EQ(tbOpenScan(tid, name30.c_str(), &h), TB_BAD_NAME);
    EXPECT_EQ(tbOpen(tid, "No.Such.Table", &h), 11);
    EXPECT_EQ(h, nullptr);
    ASSERT_EQ(tbOpen(tid, name29.c_str(), &h), 0);
    h = Open(tid);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(tbGetAttr(h, nullptr, nullptr, nullptr), 0);
    int cols = 0, keys = 0, parts = -1;
    EXPECT_EQ(tbGetAttr(h, &cols, &keys, &parts), 0);
    EXPECT_EQ(cols, 5);
    EXPECT_EQ(keys, 3);
    EXPECT_EQ(parts, 0);
  });
}

TEST_F(TbLocalTest, RowsInsertFetchUpdateDelete) {
  CreateTable("Test.Rows", 5, 3);
  InTransaction([](tmTxnDesc* tid) {
    TableHandle* h = Open(tid);
    auto row = Vector({"NODE1", 7, 100, "payload", 1});
    EXPECT_EQ(tbInsert(h, row.data()), 0);
    EXPECT_EQ(tbInsert(h, row.data()), TB_DUPLICATE);
    // A null buffer asks only whether the row exists; the vector stays.
    auto probe = Vector({"NODE1", 7, 100, "untouched", 99});
    EXPECT_EQ(tbFetch(h, probe.data(), nullptr, 0), 0);
    EXPECT_EQ(Text(probe[3]), "untouched");
    EXPECT_EQ(probe[4].value, 99u);
    auto missing = Vector({"NODE1", 7, 101, "", 0});
    EXPECT_EQ(tbFetch(h, missing.data(), nullptr, 0), TB_NOT_FOUND);
    char buffer[TB_ROW_BUFFER_SIZE];
    EXPECT_EQ(tbFetch(h, probe.data(), buffer, sizeof(buffer)), 0);
    EXPECT_EQ(Text(probe[3]), "payload");
    EXPECT_EQ(probe[4].value, 1u);
    // A buffer too small for the texts: a code, nothing written past it.
    char small[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(tbFetch(h, probe.data(), small, 3), TB_TOO_LONG);
    EXPECT_EQ(small[3], 'x');
    // Update of one non-key column; a key column is refused.
    auto change = Vector({"NODE1", 7, 100, "", 42});
    EXPECT_EQ(tbUpdate(h, change.data(), 4), 0);
    EXPECT_EQ(tbUpdate(h, change.data(), 1), TB_BAD_COUNTS);
    EXPECT_EQ(tbUpdate(h, missing.data(), 4), TB_NOT_FOUND);
    EXPECT_EQ(tbFetch(h, probe.data(), buffer, sizeof(buffer)), 0);
    EXPECT_EQ(Text(probe[3]), "payload");
    EXPECT_EQ(probe[4].value, 42u);
    // Delete gives the old row back.
    auto gone = Vector({"NODE1", 7, 100, "", 0});
    EXPECT_EQ(tbDelete(h, gone.data(), buffer, sizeof(buffer)), 0);
    EXPECT_EQ(Text(gone[3]), "payload");
    EXPECT_EQ(gone[4].value, 42u);
    EXPECT_EQ(tbDelete(h, gone.data(), buffer, sizeof(buffer)), TB_NOT_FOUND);
    EXPECT_EQ(tbFetch(h, probe.data(), nullptr, 0), TB_NOT_FOUND);
  });
}

// Point look-ups of keys next to the one before, of random keys, of keys
// between rows and outside the table, while rows come and go through the
// same handle and through another (splits, merges, changed leaves), in a
// table with and without a partition column: each answers as the rows
// stand, row for row as a model of them says.
TEST_F(TbLocalTest, PointLookUpsAnswerAsTheRowsStandThroughChanges) {
  for (int partition : {0, 1}) {
    const std::string name = partition ? "Test.Parted" : "Test.Plain";
    CreateTable(name, 5, 3, partition);
    using Key = std::tuple<std::string, int32_t, uint32_t>;
    std::map<Key, std::pair<std::string, int32_t>> model;
    std::mt19937 random(partition + 7);
    auto text = [&](const Key& k) { return std::get<0>(k) + std::string(40 + random() % 60, 'x'); };
    auto change = [&](TableHandle* h, const Key& k, bool insert, const std::string& data, int32_t count) {
      Row r{std::get<0>(k), std::get<1>(k), std::get<2>(k), data, count};
      auto v = Vector(r);
      char buffer[TB_ROW_BUFFER_SIZE];
      return insert ? tbInsert(h, v.data()) : tbDelete(h, v.data(), buffer, sizeof buffer);
    };
    auto randomKey = [&] {
      char n[8];
      std::snprintf(n, sizeof n, "N%02u", static_cast<unsigned>(random() % 20));
      return Key{n, static_cast<int32_t>(random() % 60), static_cast<uint32_t>(random() % 8) * 2};
    };
    for (int txn = 0; txn < 6; ++txn) {
      InTransaction([&](tmTxnDesc* tid) {
        TableHandle* h = Open(tid, name.c_str());
        TableHandle* other = Open(tid, name.c_str());
        ASSERT_NE(h, nullptr);
        ASSERT_NE(other, nullptr);
        if (txn == 0) {
          for (int i = 0; i < 2500; ++i) {
            Key k = randomKey();
            if (model.count(k) != 0) continue;
            std::string d = text(k);
            ASSERT_EQ(change(h, k, true, d, i), 0);
            model[k] = {d, i};
          }
        }
        Key last = model.begin()->first;
        for (int op = 0; op < 3000; ++op) {
          int what = static_cast<int>(random() % 20);
          if (what < 3 && !model.empty()) {  // a row goes
            auto at = model.lower_bound(randomKey());
            if (at == model.end()) continue;
            ASSERT_EQ(change(what == 0 ? h : other, at->first, false, "", 0), 0);
            model.erase(at);
            continue;
          }
          if (what < 6) {  // a row comes
            Key k = randomKey();
            if (model.count(k) != 0) continue;
            std::string d = text(k);
            ASSERT_EQ(change(what == 3 ? h : other, k, true, d, op), 0);
            model[k] = {d, op};
            continue;
          }
          Key k;
          switch (what % 5) {
            case 0:
            case 1: {  // the row after the last one asked for, or the one after that
              auto at = model.upper_bound(last);
              if (at != model.end() && what % 5 == 1) ++at;
              k = at != model.end() ? at->first : randomKey();
              break;
            }
            case 2: k = randomKey(); break;  // present or not
            case 3: {  // between two rows: an odd big number
              k = randomKey();
              std::get<2>(k) += 1;
              break;
            }
            default:  // below or above every row
              k = random() % 2 ? Key{"A", 0, 0} : Key{"Z", 99, 99};
              break;
          }
          last = k;
          auto probe = Vector({std::get<0>(k), std::get<1>(k), std::get<2>(k), "", -1});
          char buffer[TB_ROW_BUFFER_SIZE];
          int rc = tbFetch(h, probe.data(), buffer, sizeof buffer);
          auto want = model.find(k);
          if (want == model.end()) {
            ASSERT_EQ(rc, TB_NOT_FOUND) << name << " " << std::get<0>(k) << "/" << std::get<1>(k) << "/"
                                        << std::get<2>(k);
          } else {
            ASSERT_EQ(rc, 0) << name << " " << std::get<0>(k) << "/" << std::get<1>(k) << "/" << std::get<2>(k);
            ASSERT_EQ(Text(probe[3]), want->second.first);
            ASSERT_EQ(static_cast<int32_t>(probe[4].value), want->second.second);
          }
        }
      });
    }
  }
}

TEST_F(TbLocalTest, BadRowsAreRefused) {
  CreateTable("Test.Rows", 5, 3);
  InTransaction([](tmTxnDesc* tid) {
    TableHandle* h = Open(tid);
    auto row = Vector({"NODE1", 7, 100, "x", 1});
    row[1].type = TB_COL_PLUS_INFINITY;
    EXPECT_EQ(tbInsert(h, row.data()), TB_BAD_COUNTS);
    std::string big(1000, 'b');
    auto longRow = Vector({big, 1, 1, big, 1});
    EXPECT_EQ(tbInsert(h, longRow.data()), TB_TOO_LONG);
    std::string part(999, 'c');
    auto almost = Vector({part, 1, 1, part, 1});
    EXPECT_EQ(tbInsert(h, almost.data()), TB_TOO_LONG);  // over 2,000 bytes encoded
    std::string fits(900, 'd');
    auto ok = Vector({fits, 1, 1, fits, 1});
    EXPECT_EQ(tbInsert(h, ok.data()), 0);
  });
}

TEST_F(TbLocalTest, AbortSavepointAndRestart) {
  CreateTable("Test.Rows", 5, 3);
  // Committed rows, then an aborted transaction's rows.
  InTransaction([](tmTxnDesc* tid) {
    TableHandle* h = Open(tid);
    for (int i = 0; i < 300; ++i) {
      auto row = Vector({"KEEP", i, 1, std::string(40, 'k'), i});
      ASSERT_EQ(tbInsert(h, row.data()), 0);
    }
  });
  tmTxnDesc* tid = nullptr;
  ASSERT_EQ(tmBegin(&tid), 0);
  TableHandle* h = Open(tid);
  for (int i = 0; i < 300; ++i) {
    auto row = Vector({"DROP", i, 1, std::string(40, 'd'), i});
    ASSERT_EQ(tbInsert(h, row.data()), 0);
  }
  auto victim = Vector({"KEEP", 5, 1, "", 0});
  ASSERT_EQ(tbDelete(h, victim.data(), nullptr, 0), 0);
  tmAbort(tid);
  // A savepoint rolled back takes its rows with it.
  InTransaction([](tmTxnDesc* tid) {
    TableHandle* h = Open(tid);
    auto row = Vector({"SAVE", 1, 1, "s", 1});
    ASSERT_EQ(tbInsert(h, row.data()), 0);
    dbBeginSavePoint(tid);
    auto row2 = Vector({"SAVE", 2, 1, "s", 1});
    ASSERT_EQ(tbInsert(h, row2.data()), 0);
    dbRollbackSavePoint(tid);
    EXPECT_EQ(tbFetch(h, row2.data(), nullptr, 0), TB_NOT_FOUND);
    EXPECT_EQ(tbFetch(h, row.data(), nullptr, 0), 0);
  });
  auto check = [this] {
    InTransaction([](tmTxnDesc* tid) {
      TableHandle* h = Open(tid);
      int cols = 0;
      EXPECT_EQ(tbGetAttr(h, &cols, nullptr, nullptr), 0);
      EXPECT_EQ(cols, 5);
      for (int i = 0; i < 300; ++i) {
        auto keep = Vector({"KEEP", i, 1, "", 0});
        EXPECT_EQ(tbFetch(h, keep.data(), nullptr, 0), 0) << i;
        auto drop = Vector({"DROP", i, 1, "", 0});
        EXPECT_EQ(tbFetch(h, drop.data(), nullptr, 0), TB_NOT_FOUND) << i;
      }
      auto save = Vector({"SAVE", 1, 1, "", 0});
      EXPECT_EQ(tbFetch(h, save.data(), nullptr, 0), 0);
    });
  };
  check();
  CrashAndRestart();
  check();
  int rc = -1;
  InTransaction([&](tmTxnDesc* tid) {
    TableHandle* h = Open(tid);
    TbVerifyStats stats{};
    rc = tbVerify(h->local->instance, 0, &stats);
  });
  EXPECT_EQ(rc, 0);
}

// What another transaction sees of a row while an update changes it: at the
// point where the update gives up the table between its look-up and its
// change, another transaction of the same table looks the row up and, when
// it finds none, inserts it, as a repair of a concurrent audit walk does.
// The row must be there at every such point, with its old or its new data;
// were it missing for a moment, the other insert would make the update's own
// a duplicate and the rollback of its half-done change would stop the
// server. In a leaf with room for the new row and in one that must split.
struct UpdateWatch {
  const char* table = "";
  int points = 0;   // the update's points where another transaction looked
  int missing = 0;  // of them, those that found no row
};
UpdateWatch gUpdateWatch;

void LookUpDuringTheUpdate(const char* point) {
  if (std::strcmp(point, "update") != 0) return;
  ++gUpdateWatch.points;
  tmTxnDesc* other = nullptr;
  ASSERT_EQ(tmBegin(&other), 0);
  TableHandle* h = nullptr;
  ASSERT_EQ(tbOpen(other, gUpdateWatch.table, &h), 0);
  std::string text = "other";
  ColumnVector row[5] = {Str("NODE"), Int32(20), Int64(0, 1), Str(text.c_str()), Int32(0)};
  char buffer[TB_ROW_BUFFER_SIZE];
  if (tbFetch(h, row, buffer, sizeof buffer) == TB_NOT_FOUND) {
    ++gUpdateWatch.missing;
    ColumnVector fresh[5] = {Str("NODE"), Int32(20), Int64(0, 1), Str(text.c_str()), Int32(0)};
    EXPECT_EQ(tbInsert(h, fresh), 0);
  }
  EXPECT_EQ(tmEnd(other), 0);
}

TEST_F(TbLocalTest, AnUpdatedRowIsThereForOtherTransactionsAtEveryPointOfTheUpdate) {
  struct Case {
    const char* what;
    const char* table;
    size_t newText;  // the updated text's length
    bool splits;     // whether the new row takes a split of the leaf
  } cases[] = {
      {"a row of the same size", "Test.Same", 60, false},
      {"a row that no longer fits its leaf", "Test.Longer", 1500, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CreateTable(c.table, 5, 3);
    // One leaf with little room left: rows 0 to 39, the updated one among them.
    InTransaction([&](tmTxnDesc* tid) {
      TableHandle* h = Open(tid, c.table);
      for (int i = 0; i < 40; ++i) {
        auto row = Vector({"NODE", i, 1, std::string(60, 'o'), i});
        ASSERT_EQ(tbInsert(h, row.data()), 0);
      }
    });
    auto leaves = [&] {
      TbVerifyStats stats{};
      InTransaction([&](tmTxnDesc* tid) { EXPECT_EQ(tbVerify(Open(tid, c.table)->local->instance, 0, &stats), 0); });
      return stats.leafNodes;
    };
    ASSERT_EQ(leaves(), 1);
    gUpdateWatch = UpdateWatch{};
    gUpdateWatch.table = c.table;
    std::string text(c.newText, 'n');
    InTransaction([&](tmTxnDesc* tid) {
      TableHandle* h = Open(tid, c.table);
      auto change = Vector({"NODE", 20, 1, text, 0});
      DbKillPointHook = LookUpDuringTheUpdate;
      EXPECT_EQ(tbUpdate(h, change.data(), 3), 0);
      DbKillPointHook = nullptr;
    });
    EXPECT_GE(gUpdateWatch.points, 1);
    EXPECT_EQ(gUpdateWatch.missing, 0) << "another transaction found the row missing during its update";
    InTransaction([&](tmTxnDesc* tid) {
      TableHandle* h = Open(tid, c.table);
      auto probe = Vector({"NODE", 20, 1, "", -1});
      char buffer[TB_ROW_BUFFER_SIZE];
      ASSERT_EQ(tbFetch(h, probe.data(), buffer, sizeof buffer), 0);
      EXPECT_EQ(Text(probe[3]), text);
      EXPECT_EQ(probe[4].value, 20u);
    });
    EXPECT_EQ(leaves() > 1, c.splits);
    // The update of a transaction that is rolled back leaves the row as it
    // stood.
    tmTxnDesc* aborted = nullptr;
    ASSERT_EQ(tmBegin(&aborted), 0);
    auto back = Vector({"NODE", 20, 1, "short", 0});
    EXPECT_EQ(tbUpdate(Open(aborted, c.table), back.data(), 3), 0);
    tmAbort(aborted);
    InTransaction([&](tmTxnDesc* tid) {
      auto probe = Vector({"NODE", 20, 1, "", -1});
      char buffer[TB_ROW_BUFFER_SIZE];
      ASSERT_EQ(tbFetch(Open(tid, c.table), probe.data(), buffer, sizeof buffer), 0);
      EXPECT_EQ(Text(probe[3]), text);
    });
    EXPECT_GE(leaves(), 1);  // and the tree is sound
  }
}

TEST_F(TbLocalTest, LocalEngineCallsOutsideTheServerRole) {
  pkSetServerRole(0);
  TableHandle* h = reinterpret_cast<TableHandle*>(1);
  EXPECT_EQ(tbCreateTemp(2, 1, 0, nullptr, &h), TB_NOT_AVAILABLE);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(tbDestroy(nullptr, "Test.Rows"), TB_NOT_AVAILABLE);
  EXPECT_EQ(tbDestroy(nullptr, std::string(30, 'x').c_str()), TB_BAD_NAME);
  EXPECT_EQ(tbInsertDirect(nullptr, nullptr, 0, nullptr, 0), TB_NOT_AVAILABLE);
  EXPECT_EQ(tbDeleteDirect(nullptr, nullptr, 0), TB_NOT_AVAILABLE);
  EXPECT_EQ(tbMakeEmptyTemp(nullptr), TB_NOT_AVAILABLE);
  pkSetServerRole(1);
}

}  // namespace

namespace {

class TbLocalScanBasics : public localdb::LocalDbFixture {};

TEST_F(TbLocalScanBasics, BoundsNextPrevAndChangesDuringTheScan) {
  CreateTable("Test.Scan", 2, 1);
  InTransaction([](tmTxnDesc* tid) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(tid, "Test.Scan", &h), 0);
    for (int i = 0; i < 2000; i += 2) {
      ColumnVector row[2] = {Int32(i), Int32(-i)};
      ASSERT_EQ(tbInsert(h, row), 0);
    }
    ColumnVector low[1] = {Int32(100)}, high[1] = {Int32(200)};
    ASSERT_EQ(tbSearchBounds(h, low, 1, 1, high, 1, 0), 0);
    ColumnVector row[2];
    std::vector<int> seen;
    unsigned char buffer[TB_ROW_BUFFER_SIZE];
    // A second handle inserts and deletes around the scan's place.
    TableHandle* other = nullptr;
    ASSERT_EQ(tbOpen(tid, "Test.Scan", &other), 0);
    while (tbFetchNext(h, row, buffer, sizeof(buffer)) == 0) {
      int v = static_cast<int>(row[0].value);
      seen.push_back(v);
      if (v % 2 != 0) continue;
      ColumnVector ins[2] = {Int32(v + 1), Int32(0)};
      ASSERT_EQ(tbInsert(other, ins), 0);
      ColumnVector del[2] = {Int32(v + 4), Int32(0)};
      tbDelete(other, del, nullptr, 0);
    }
    // The same scan over a sorted set: each even row read adds the odd one
    // after it (read next) and deletes the even one four on (never read).
    std::set<int> model;
    for (int i = 0; i < 2000; i += 2) model.insert(i);
    std::vector<int> expect;
    for (auto it = model.upper_bound(100); it != model.end() && *it <= 200; ++it) {
      expect.push_back(*it);
      if (*it % 2 != 0) continue;
      model.insert(*it + 1);
      model.erase(*it + 4);
    }
    EXPECT_EQ(seen, expect);
    // Open bounds: previous gives the last row first.
    ASSERT_EQ(tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0), 0);
    ASSERT_EQ(tbFetchPrev(h, row, buffer, sizeof(buffer)), 0);
    EXPECT_EQ(static_cast<int>(row[0].value), 1998);
    EXPECT_GE(tbGetScanPage(h), 0);
    EXPECT_EQ(tbCloseScan(tid, h), 0);
  });
}

}  // namespace
