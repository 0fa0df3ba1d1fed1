// The local backend's other calls on a real database: destruction, the
// direct record calls, extension, temporary tables, the pattern search,
// trees that split and merge under scans that delete, and two threads that
// work on one transaction.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "database/db.h"
#include "database/tbtree.h"
#include "kernel/ps.h"
#include "kernel/strutil.h"
#include "table/tb_local_int.h"
#include "tests/table/local_db_fixture.h"

namespace {

using localdb::Int32;
using localdb::Str;
using localdb::Text;

// Each test builds its own tables through the fixture's CreateTable or tbCreateTemp, then drives
// the table calls and compares their return codes and the rows they give back. The permanent
// tables are worked on inside InTransaction blocks, and a block opens its handle afresh from its
// own transaction. What one block committed is the starting state of the next, so the blocks of a
// test depend on their order, and two tests put a CrashAndRestart between writing and checking.
// Open, Verify and Encode are the shared steps: get a handle, check the tree, and build the raw
// bytes for the direct calls.
class TbLocalCallsTest : public localdb::LocalDbFixture {
 protected:
  // Records a failed open but carries on, because a fatal assertion cannot be used in a function
  // that returns a value. The caller then gets whatever tbOpen left in `h`, which starts as null.
  static TableHandle* Open(tmTxnDesc* tid, const char* name) {
    TableHandle* h = nullptr;
    EXPECT_EQ(tbOpen(tid, name, &h), 0) << name;
    return h;
  }
  static int Verify(TableHandle* h) {
    TbVerifyStats stats{};
    return tbVerify(h->local->instance, 0, &stats);
  }
  // The buffer starts 100 bytes larger than TB_MAX_KEY_AND_DATA and is cut to the encoded length.
  // A result of zero or less from the encoder becomes an empty vector, so a failed encoding shows
  // up as length 0 and not as an error.
  static std::vector<unsigned char> Encode(std::vector<ColumnVector> v) {
    std::vector<unsigned char> out(TB_MAX_KEY_AND_DATA + 100);
    int n = TbEncodeCols(v.data(), static_cast<int>(v.size()), out.data(), static_cast<int>(out.size()));
    out.resize(static_cast<size_t>(n > 0 ? n : 0));
    return out;
  }
};

TEST_F(TbLocalCallsTest, DestroyTable) {
  CreateTable("Test.Gone", 2, 1);
  InTransaction([](tmTxnDesc* tid) {
    TableHandle* h = Open(tid, "Test.Gone");
    ColumnVector row[2] = {Int32(1), Int32(2)};
    ASSERT_EQ(tbInsert(h, row), 0);
  });
  InTransaction([](tmTxnDesc* tid) {
    // The row committed above is still there, so the table counts as not empty. The 11 for an
    // unknown name is the same code tbOpen gives further down once the table is gone.
    EXPECT_EQ(tbDestroy(tid, "Test.Gone"), TB_NOT_EMPTY);
    EXPECT_EQ(tbDestroy(tid, "Test.None"), 11);
    EXPECT_EQ(tbDestroy(tid, std::string(30, 'g').c_str()), TB_BAD_NAME);
    // The table still holds its row here, so TB_NOT_AVAILABLE instead of TB_NOT_EMPTY shows that
    // the nested top action is tested for before emptiness.
    dbBeginNestedTopAction(tid);
    EXPECT_EQ(tbDestroy(tid, "Test.Gone"), TB_NOT_AVAILABLE);
    dbEndNestedTopAction(tid);
  });
  InTransaction([](tmTxnDesc* tid) {
    TableHandle* h = Open(tid, "Test.Gone");
    // The stored second column is 2, not 0: the delete finds its row by the key column alone.
    ColumnVector row[2] = {Int32(1), Int32(0)};
    ASSERT_EQ(tbDelete(h, row, nullptr, 0), 0);
  });
  // An aborted destruction leaves the table; a committed one frees its name.
  tmTxnDesc* tid = nullptr;
  // Begun by hand because this transaction has to end in tmAbort.
  ASSERT_EQ(tmBegin(&tid), 0);
  ASSERT_EQ(dbParticipate(tid), 0);
  ASSERT_EQ(tbDestroy(tid, "Test.Gone"), 0);
  tmAbort(tid);
  InTransaction([](tmTxnDesc* tid) {
    TableHandle* h = Open(tid, "Test.Gone");
    EXPECT_NE(h, nullptr);
  });
  InTransaction([](tmTxnDesc* tid) { EXPECT_EQ(tbDestroy(tid, "Test.Gone"), 0); });
  InTransaction([](tmTxnDesc* tid) {
    TableHandle* h = nullptr;
    EXPECT_EQ(tbOpen(tid, "Test.Gone", &h), 11);
    // The new table has 3 columns and 2 keys where the old one had 2 and 1, so the attributes read
    // after the crash tell which of the two the name leads to.
    EXPECT_EQ(tbCreate(tid, "Test.Gone", 3, 2, 0), 0);
  });
  CrashAndRestart();
  InTransaction([](tmTxnDesc* tid) {
    TableHandle* h = Open(tid, "Test.Gone");
    int cols = 0, keys = 0;
    EXPECT_EQ(tbGetAttr(h, &cols, &keys, nullptr), 0);
    EXPECT_EQ(cols, 3);
    EXPECT_EQ(keys, 2);
  });
}

TEST_F(TbLocalCallsTest, DirectRecords) {
  CreateTable("Test.Direct", 3, 1);
  InTransaction([this](tmTxnDesc* tid) {
    TableHandle* h = Open(tid, "Test.Direct");
    auto key = Encode({Str("KEY")});
    auto data = Encode({Int32(5), Str("data")});
    // A negative length for either the key or the data gives 100.
    EXPECT_EQ(tbInsertDirect(h, key.data(), -1, data.data(), 3), 100);
    EXPECT_EQ(tbInsertDirect(h, key.data(), 3, data.data(), -1), 100);
    // 1500 + 501 = 2001 bytes are too long. Both buffers are far shorter than the lengths claimed,
    // so the call must refuse on the lengths before it reads the bytes.
    EXPECT_EQ(tbInsertDirect(h, key.data(), 1500, data.data(), 501), TB_TOO_LONG);
    // Two encoded values for a table with one key column.
    auto twoKeys = Encode({Str("A"), Str("B")});
    EXPECT_EQ(tbInsertDirect(h, twoKeys.data(), static_cast<int>(twoKeys.size()), data.data(),
                             static_cast<int>(data.size())),
              TB_BAD_COUNTS);
    // A key that is just the plus-infinity marker is refused with the same code as a wrong number
    // of columns.
    auto plus = std::vector<unsigned char>{TB_COL_PLUS_INFINITY};
    EXPECT_EQ(tbInsertDirect(h, plus.data(), 1, data.data(), static_cast<int>(data.size())), TB_BAD_COUNTS);
    ASSERT_EQ(tbInsertDirect(h, key.data(), static_cast<int>(key.size()), data.data(), static_cast<int>(data.size())),
              0);
    EXPECT_EQ(tbInsertDirect(h, key.data(), static_cast<int>(key.size()), data.data(), static_cast<int>(data.size())),
              TB_DUPLICATE);
    // The row reads back through the column calls.
    ColumnVector row[3] = {Str("KEY"), {}, {}};
    char buffer[TB_ROW_BUFFER_SIZE];
    ASSERT_EQ(tbFetch(h, row, buffer, sizeof(buffer)), 0);
    EXPECT_EQ(row[1].value, 5u);
    EXPECT_EQ(Text(row[2]), "data");
    // Both direct calls are refused inside a nested top action. The delete after its end still
    // finds the row, which shows that the refused calls changed nothing.
    dbBeginNestedTopAction(tid);
    EXPECT_EQ(tbInsertDirect(h, key.data(), static_cast<int>(key.size()), data.data(), static_cast<int>(data.size())),
              TB_NOT_AVAILABLE);
    EXPECT_EQ(tbDeleteDirect(h, key.data(), static_cast<int>(key.size())), TB_NOT_AVAILABLE);
    dbEndNestedTopAction(tid);
    EXPECT_EQ(tbDeleteDirect(h, key.data(), static_cast<int>(key.size())), 0);
    EXPECT_EQ(tbDeleteDirect(h, key.data(), static_cast<int>(key.size())), TB_NOT_FOUND);
    EXPECT_EQ(tbFetch(h, row, nullptr, 0), TB_NOT_FOUND);
  });
}

TEST_F(TbLocalCallsTest, ExtendAddsNullColumns) {
  CreateTable("Test.Extend", 2, 1);
  InTransaction([](tmTxnDesc* tid) {
    TableHandle* h = Open(tid, "Test.Extend");
    ColumnVector row[2] = {Int32(1), Str("old")};
    ASSERT_EQ(tbInsert(h, row), 0);
    EXPECT_EQ(tbExtend(h, 2), 0);
    // 4 + 47 would make 51 columns. The attribute check that follows also shows that the refused
    // call left the count at 4.
    EXPECT_EQ(tbExtend(h, 47), TB_BAD_COUNTS);
    int cols = 0;
    EXPECT_EQ(tbGetAttr(h, &cols, nullptr, nullptr), 0);
    EXPECT_EQ(cols, 4);
    // The handle was opened when the table had two columns, and it takes four-column rows as soon
    // as the extension is done.
    ColumnVector wide[4] = {Int32(2), Str("new"), Int32(3), Str("more")};
    ASSERT_EQ(tbInsert(h, wide), 0);
  });
  CrashAndRestart();
  InTransaction([](tmTxnDesc* tid) {
    TableHandle* h = Open(tid, "Test.Extend");
    int cols = 0;
    EXPECT_EQ(tbGetAttr(h, &cols, nullptr, nullptr), 0);
    EXPECT_EQ(cols, 4);
    char buffer[TB_ROW_BUFFER_SIZE];
    // The later columns start as 9 and not as null, so the null types checked below must have been
    // set by the fetch.
    ColumnVector row[4] = {Int32(1), Int32(9), Int32(9), Int32(9)};
    ASSERT_EQ(tbFetch(h, row, buffer, sizeof(buffer)), 0);
    EXPECT_EQ(Text(row[1]), "old");
    EXPECT_EQ(row[2].type, TB_COL_NULL);
    EXPECT_EQ(row[3].type, TB_COL_NULL);
    ColumnVector wide[4] = {Int32(2), {}, {}, {}};
    ASSERT_EQ(tbFetch(h, wide, buffer, sizeof(buffer)), 0);
    EXPECT_EQ(Text(wide[3]), "more");
  });
}

TEST_F(TbLocalCallsTest, TemporaryTables) {
  TableHandle* h = nullptr;
  // Temporary tables take no transaction. The two refusals are for 101 columns and for more keys
  // than columns; 100 columns are accepted just below.
  EXPECT_EQ(tbCreateTemp(101, 1, 0, nullptr, &h), TB_BAD_COUNTS);
  EXPECT_EQ(tbCreateTemp(2, 3, 0, nullptr, &h), TB_BAD_COUNTS);
  ASSERT_EQ(tbCreateTemp(100, 1, 0, nullptr, &h), 0);
  EXPECT_EQ(tbDestroyTemp(h), 0);
  // One entry for the single key column; 1 makes it descending.
  int order[1] = {1};
  ASSERT_EQ(tbCreateTemp(2, 1, 0, order, &h), 0);
  // The second round reuses the same handle, so emptying a table that was frozen must leave it
  // ready for inserts again.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 3000; ++i) {
      ColumnVector row[2] = {Int32(i), Str("temporary row payload of some length")};
      ASSERT_EQ(tbInsert(h, row), 0);
    }
    // The refused duplicate must not be counted: the count below stays 3000.
    ColumnVector dup[2] = {Int32(7), Str("x")};
    EXPECT_EQ(tbInsert(h, dup), TB_DUPLICATE);
    tbFreezeTemp(h);
    int32_t count = 0;
    ASSERT_EQ(tbGetTempAttr(h, nullptr, &count), 0);
    EXPECT_EQ(count, 3000);
    // Descending: the scan begins with the highest key.
    ASSERT_EQ(tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0), 0);
    ColumnVector row[2];
    char buffer[TB_ROW_BUFFER_SIZE];
    // `expect` catches a gap, a repeat or a wrong order at the row where it happens; `seen`
    // catches a scan that ends too early.
    int expect = 2999, seen = 0;
    while (tbFetchNext(h, row, buffer, sizeof(buffer)) == 0) {
      ASSERT_EQ(static_cast<int>(row[0].value), expect);
      expect -= 1;
      seen += 1;
    }
    EXPECT_EQ(seen, 3000);
    // The key is encoded without mention of the descending order, and the direct delete still
    // finds its row. It also works after the freeze and lowers the count by one.
    auto key = Encode({Int32(10)});
    EXPECT_EQ(tbDeleteDirect(h, key.data(), static_cast<int>(key.size())), 0);
    EXPECT_EQ(tbDeleteDirect(h, key.data(), static_cast<int>(key.size())), TB_NOT_FOUND);
    ASSERT_EQ(tbGetTempAttr(h, nullptr, &count), 0);
    EXPECT_EQ(count, 2999);
    EXPECT_EQ(tbMakeEmptyTemp(h), 0);
    ASSERT_EQ(tbGetTempAttr(h, nullptr, &count), 0);
    EXPECT_EQ(count, 0);
  }
  EXPECT_EQ(tbDestroyTemp(h), 0);
}

TEST_F(TbLocalCallsTest, PatternSearch) {
  CreateTable("Test.Names", 2, 1);
  // A Unicode name is stored as its plain text followed by the tag. tuMatchStrCol leaves such
  // names out, and tuMatchUniStrCol returns only them, matching the pattern against the text
  // before the tag but listing the name with it.
  std::string tag(reinterpret_cast<const char*>(UnicodeTag), UNICODE_TAG_LENGTH);
  std::string uniAlpha = "ALPHA" + tag, uniBeta = "BETA" + tag;
  InTransaction([&](tmTxnDesc* tid) {
    TableHandle* h = Open(tid, "Test.Names");
    for (std::string name : {"ALPHA", "ALBERT", "BETA", "BOTA", "GAMMA", "AL"}) {
      ColumnVector row[2] = {Str(name.c_str()), Int32(1)};
      ASSERT_EQ(tbInsert(h, row), 0);
    }
    for (const std::string& name : {uniAlpha, uniBeta}) {
      ColumnVector row[2] = {Str(name.c_str()), Int32(1)};
      ASSERT_EQ(tbInsert(h, row), 0);
    }
  });
  // Copies the strings before the one PK_FREE that releases the list. The list ends at a null
  // pointer, and a null list gives an empty vector.
  auto listed = [](slist list) {
    std::vector<std::string> out;
    for (int i = 0; list != nullptr && list[i] != nullptr; ++i) out.push_back(list[i]);
    PK_FREE(list);
    return out;
  };
  InTransaction([&](tmTxnDesc* tid) {
    slist list = nullptr;
    // Commas separate patterns. "AL*" also takes "AL" itself, since the star may stand for
    // nothing, while "?" stands for one character. The names were inserted unsorted and come back
    // in key order.
    ASSERT_EQ(tuMatchStrCol(tid, "AL*, B?TA", "Test.Names", 0, &list), 0);
    EXPECT_EQ(listed(list), (std::vector<std::string>{"AL", "ALBERT", "ALPHA", "BETA", "BOTA"}));
    // No match is still a success, with a null list. A null pattern or an unknown table gives
    // TB_NOT_FOUND instead.
    ASSERT_EQ(tuMatchStrCol(tid, "ZED", "Test.Names", 0, &list), 0);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(tuMatchStrCol(tid, nullptr, "Test.Names", 0, &list), TB_NOT_FOUND);
    EXPECT_EQ(tuMatchStrCol(tid, "*", "No.Table", 0, &list), TB_NOT_FOUND);
    ASSERT_EQ(tuMatchUniStrCol(tid, "*", "Test.Names", 0, &list), 0);
    EXPECT_EQ(listed(list), (std::vector<std::string>{uniAlpha, uniBeta}));
    ASSERT_EQ(tuMatchUniStrCol(tid, "BETA", "Test.Names", 0, &list), 0);
    EXPECT_EQ(listed(list), (std::vector<std::string>{uniBeta}));
  });
}

TEST_F(TbLocalCallsTest, PatternSearchOverAHundredThousandNames) {
  // Every name matches "N*"; "*7" takes the tenth that ends in 7. The lists
  // come in the table's key order, each name once.
  constexpr int kNames = 100000;
  CreateTable("Test.Many", 2, 1);
  // Padding to six digits makes text order equal number order, which the comparison by position
  // below relies on.
  auto name = [](int i) {
    char text[16];
    std::snprintf(text, sizeof text, "N%06d", i);
    return std::string(text);
  };
  for (int at = 0; at < kNames; at += 10000)
    InTransaction([&](tmTxnDesc* tid) {
      TableHandle* h = Open(tid, "Test.Many");
      for (int i = at; i < at + 10000; ++i) {
        std::string text = name(i);
        ColumnVector row[2] = {Str(text.c_str()), Int32(i)};
        ASSERT_EQ(tbInsert(h, row), 0);
      }
    });
  InTransaction([&](tmTxnDesc* tid) {
    // Each case gives the pattern, the distance between matching numbers and the first of them:
    // "*7" matches 7, 17, 27 and so on, and "ZZ" adds nothing.
    for (auto [pattern, step, first] : {std::tuple{"N*", 1, 0}, std::tuple{"*7,ZZ", 10, 7}}) {
      slist list = nullptr;
      ASSERT_EQ(tuMatchStrCol(tid, pattern, "Test.Many", 0, &list), 0) << pattern;
      ASSERT_NE(list, nullptr);
      int count = 0;
      // Stops at the first name that is out of place, so a wrong list shows as a short count and a
      // non-null entry at that position.
      for (; list[count] != nullptr; ++count)
        if (std::string(list[count]) != name(first + count * step)) break;
      // Rounds up: for "*7" it is (100000 - 7 + 9) / 10 = 10000.
      EXPECT_EQ(count, (kNames - first + step - 1) / step) << pattern;
      EXPECT_EQ(list[count], nullptr) << pattern << ": " << list[count];
      PK_FREE(list);
    }
  });
}

TEST_F(TbLocalCallsTest, PatternSearchOfALaterColumnPassesOverNullsAndOtherColumns) {
  // The searched column is the table's third: the second holds long texts
  // that also match, rows without a name leave it null, and the rows before
  // an extend have no such column at all. Many calls of the scan each.
  CreateTable("Test.Later", 2, 1);
  // The text begins with N, so a search that looked at the second column would list it.
  std::string note(1200, 'N');
  InTransaction([&](tmTxnDesc* tid) {
    TableHandle* h = Open(tid, "Test.Later");
    for (int i = 0; i < 50; ++i) {
      ColumnVector row[2] = {Int32(i), Str(note.c_str())};
      ASSERT_EQ(tbInsert(h, row), 0);
    }
    ASSERT_EQ(tbExtend(h, 1), 0);
  });
  std::vector<std::string> expected;
  InTransaction([&](tmTxnDesc* tid) {
    TableHandle* h = Open(tid, "Test.Later");
    // Of these 350 rows the 50 whose number divides by 7 get a null name, which leaves 300
    // expected. They are expected in the order of the integer key, so N99 comes before N100,
    // unlike in text order.
    for (int i = 50; i < 400; ++i) {
      std::string name = "N" + std::to_string(i);
      ColumnVector row[3] = {Int32(i), Str(note.c_str()), i % 7 == 0 ? ColumnVector{} : Str(name.c_str())};
      ASSERT_EQ(tbInsert(h, row), 0);
      if (i % 7 != 0) expected.push_back(name);
    }
  });
  InTransaction([&](tmTxnDesc* tid) {
    slist list = nullptr;
    ASSERT_EQ(tuMatchStrCol(tid, "N*", "Test.Later", 2, &list), 0);
    std::vector<std::string> listed;
    for (int i = 0; list != nullptr && list[i] != nullptr; ++i) listed.push_back(list[i]);
    PK_FREE(list);
    EXPECT_EQ(listed, expected);
    // Columns are counted from 0, so 3 is past the last of the three.
    EXPECT_EQ(tuMatchStrCol(tid, "N*", "Test.Later", 3, &list), TB_NOT_FOUND);
  });
}

TEST_F(TbLocalCallsTest, SplitsAndMergesUnderDeletingScans) {
  CreateTable("Test.Big", 3, 2);
  const int rows = 6000;
  std::string payload(180, 'z');
  InTransaction([&](tmTxnDesc* tid) {
    TableHandle* h = Open(tid, "Test.Big");
    // Out of order, so splits happen all over the tree.
    for (int i = 0; i < rows; ++i) {
      // 7919 and 6000 share no factor, so `k` takes each value from 0 to 5999 once (0, 1919, 3838,
      // ...) and no insert meets a duplicate.
      int k = (i * 7919) % rows;
      ColumnVector row[3] = {Int32(k % 13), Int32(k), Str(payload.c_str())};
      ASSERT_EQ(tbInsert(h, row), 0);
    }
    EXPECT_EQ(Verify(h), 0);
  });
  InTransaction([&](tmTxnDesc* tid) {
    TableHandle* scan = Open(tid, "Test.Big");
    TableHandle* other = Open(tid, "Test.Big");
    // A scan that deletes the row it read (through another handle) and the
    // row two ahead of it: every row is read once or deleted unread.
    ASSERT_EQ(tbSearchBounds(scan, nullptr, 0, 0, nullptr, 0, 0), 0);
    ColumnVector row[3];
    char buffer[TB_ROW_BUFFER_SIZE];
    int read = 0, deleted = 0;
    int lastGroup = -1, lastNumber = -1;
    while (tbFetchNext(scan, row, buffer, sizeof(buffer)) == 0) {
      int g = static_cast<int>(row[0].value), n = static_cast<int>(row[1].value);
      // Keys must strictly rise by group, then number; a row read twice or a step back after a
      // merge fails here.
      ASSERT_TRUE(g > lastGroup || (g == lastGroup && n > lastNumber)) << g << " " << n;
      lastGroup = g;
      lastNumber = n;
      read += 1;
      ColumnVector key[3] = {Int32(g), Int32(n), {}};
      ASSERT_EQ(tbDelete(other, key, nullptr, 0), 0);
      deleted += 1;
      // Numbers within a group are 13 apart, so n + 26 is two rows on. In group 5, reading 5
      // deletes 5 and 31, reading 18 deletes 18 and 44, and the next row read is 57. Near the end
      // of a group there is no such row; that delete fails and is not counted.
      ColumnVector ahead[3] = {Int32(g), Int32(n + 26), {}};
      if (tbDelete(other, ahead, nullptr, 0) == 0) deleted += 1;
    }
    EXPECT_EQ(deleted, rows);
    EXPECT_LT(read, rows);
    EXPECT_EQ(Verify(scan), 0);
    // A fresh search on the emptied tree must find nothing in either direction.
    ASSERT_EQ(tbSearchBounds(scan, nullptr, 0, 0, nullptr, 0, 0), 0);
    EXPECT_EQ(tbFetchNext(scan, row, buffer, sizeof(buffer)), TB_NOT_FOUND);
    EXPECT_EQ(tbFetchPrev(scan, row, buffer, sizeof(buffer)), TB_NOT_FOUND);
  });
  // The emptied tree can be destroyed (its pages freed).
  InTransaction([](tmTxnDesc* tid) { EXPECT_EQ(tbDestroy(tid, "Test.Big"), 0); });
}

// One thread's inserts and updates into the shared transaction.
struct SharedWork {
  // The work of one thread. Its own thread alone writes `failures`, and the test reads it after
  // the join, so it needs no lock.
  tmTxnDesc* tid;
  // Second key column: the two threads' keys never collide but lie side by side, (0,1), (0,2),
  // (1,1), so both work in the same parts of the tree.
  int thread;
  const std::string* payload;
  int failures;
  static int Run(void* argument) {
    auto* w = static_cast<SharedWork*>(argument);
    // Each thread opens its own handle on the shared transaction.
    TableHandle* h = nullptr;
    if (tbOpen(w->tid, "Test.Shared", &h) != 0) {
      w->failures += 1;
      return 0;
    }
    for (int i = 0; i < 1500; ++i) {
      ColumnVector row[3] = {Int32(i), Int32(w->thread), Str(w->payload->c_str())};
      if (tbInsert(h, row) != 0) w->failures += 1;
      if (i % 3 == 0) {
        // The empty third entry, with column index 2 passed to tbUpdate, sets the payload to null.
        // This is done for each third row, right after its insert.
        ColumnVector key[3] = {Int32(i), Int32(w->thread), {}};
        if (tbUpdate(h, key, 2) != 0) w->failures += 1;
      }
    }
    return 0;
  }
};

TEST_F(TbLocalCallsTest, TwoThreadsOnOneTransaction) {
  CreateTable("Test.Shared", 3, 2);
  std::string payload(120, 's');
  InTransaction([&](tmTxnDesc* tid) {
    // Two threads of the program (each with its own thread number, as the
    // engine's savepoints and nested top actions tell threads apart).
    SharedWork a{tid, 1, &payload, 0}, b{tid, 2, &payload, 0};
    int na = 0, nb = 0;
    ASSERT_EQ(pkBeginNamedThread(SharedWork::Run, &a, nullptr, &na, "SharedWorkA"), 0);
    ASSERT_EQ(pkBeginNamedThread(SharedWork::Run, &b, nullptr, &nb, "SharedWorkB"), 0);
    // Both joins must come before the block ends: the work records and the threads' transaction
    // last no longer than that.
    pkJoinThread(na);
    pkJoinThread(nb);
    EXPECT_EQ(a.failures, 0);
    EXPECT_EQ(b.failures, 0);
  });
  InTransaction([&](tmTxnDesc* tid) {
    TableHandle* h = Open(tid, "Test.Shared");
    ASSERT_EQ(tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0), 0);
    ColumnVector row[3];
    char buffer[TB_ROW_BUFFER_SIZE];
    int count = 0;
    while (tbFetchNext(h, row, buffer, sizeof(buffer)) == 0) {
      int i = static_cast<int>(row[0].value);
      // Rows whose number divides by 3 must show the null from the update, and the others their
      // string.
      EXPECT_EQ(row[2].type, i % 3 == 0 ? TB_COL_NULL : TB_COL_STRING) << i;
      count += 1;
    }
    // Two threads with 1500 rows each.
    EXPECT_EQ(count, 3000);
    EXPECT_EQ(Verify(h), 0);
  });
}

}  // namespace
