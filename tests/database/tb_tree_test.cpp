// The B-tree tables on a real database and log volume: node layouts, search,
// insert with split and partitioning, delete with merge, savepoint
// rollbacks and aborts of transactions that changed trees, temporary tables,
// the log record bodies, verification and the object directory.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "database/tbtree.h"
#include "table/tb.h"
#include "tests/database/db_engine_test_support.h"
#include "tests/database/tb_rows_test_support.h"
#include "database/lvm_io.h"

namespace {

using dbengine::DbEngineFixture;
using tbrows::DecodeData;
using tbrows::EncodeData;
using tbrows::EncodeKey;
using tbrows::Key;
using tbrows::Rows;

// One table as the table layer drives it.
struct Table {
  std::string name;
  uint32_t root = 0;
  int partCols = 0;
  bool temp = false;
  DbTempBlock* blocks = nullptr;
  dbObjDesc* desc = nullptr;
};

class TbTreeTest : public DbEngineFixture {
 protected:
  void SetUp() override {
    DbEngineFixture::SetUp();
    StartEngine(9, 41);
    // 1024 frames: with the fixture's 64 a writer that waits for the latch of
    // a page the splitting thread holds while that thread waits for a frame
    // stops both (a fault of the pool's writer, reported to its owner).
    ASSERT_EQ(bufChangeEmptyList(1024 * 4), 0);
    // Page 2: the empty root of the object directory, as the format leaves it.
    void* dir = bufLatch(DB_OBJ_DIRECTORY_ROOT, BUF_LATCH_NEW);
    DbFormatObjectDirectory(dir);
    bufUnlatch(DB_OBJ_DIRECTORY_ROOT, 1);
    ASSERT_EQ(DbObjInit(8), 0);
  }
  void TearDown() override {
    DbObjTerm();
    DbEngineFixture::TearDown();
  }

  // A table with a root leaf of its own page, created and committed.
  Table Create(const std::string& name, int partCols, int word = 1) {
    Table t;
    t.name = name;
    t.partCols = partCols;
    tmTxnDesc* tid = Begin();
    EXPECT_EQ(dbAllocPage(tid, &t.root), 0);
    void* p = bufLatch(t.root, BUF_LATCH_NEW);
    TbInitNode(p, DB_TBROOT_PAGE, name.c_str(), 0, word, 0);
    TbNodeSetCols(p, partCols + 2, partCols + 1, partCols);
    EXPECT_EQ(dbInitPage(tid, t.root, p), 0);
    bufUnlatch(t.root, 1);
    EXPECT_EQ(dbCreateObject(tid, name.c_str(), DB_OBJ_TABLE, static_cast<int32_t>(t.root), &t.desc), 0);
    EXPECT_EQ(tmEnd(tid), 0);
    return t;
  }

  Table CreateTemp(int partCols) {
    Table t;
    t.temp = true;
    t.partCols = partCols;
    EXPECT_EQ(dbCreateTempObject(DB_OBJ_TABLE, &t.desc), 0);
    uint32_t number = 7;
    dbSetTempObjName(t.desc, &number);
    t.name = t.desc->name;
    uint32_t first = 0;
    EXPECT_EQ(dbAllocTemp(1, &first, &t.blocks), 0);
    t.root = t.blocks->firstPage + static_cast<uint32_t>(t.blocks->size - t.blocks->remaining);
    t.blocks->remaining -= 1;
    void* p = bufLatch(t.root, BUF_LATCH_TEMP_NEW);
    TbInitNode(p, DB_TBROOT_PAGE, t.name.c_str(), 0, 1, 1);
    TbNodeSetCols(p, partCols + 2, partCols + 1, partCols);
    bufUnlatch(t.root, 1);
    return t;
  }

  // What the table layer does; public for the threads of the tests.
 public:
  static void Latch(Table& t, bool exclusive) {
    DbOpenInstance inst{};
    inst.objP = t.desc;
    if (exclusive) {
      dbObjXLatch(&inst);
    } else {
      dbObjSLatch(&inst);
    }
  }
  static void Unlatch(Table& t) { DbObjDescUnlatch(t.desc); }

  static int Insert(tmTxnDesc* tid, Table& t, Key k, const std::string& value) {
    auto key = EncodeKey(t.partCols, k);
    auto data = EncodeData(value);
    for (;;) {
      Latch(t, false);
      int rc = TbDirectInsert(tid, t.root, t.temp ? TB_MODE_TEMP : TB_MODE_UPDATE, Lsn{0, 0}, key.data(),
                              static_cast<int>(key.size()), data.data(), static_cast<int>(data.size()),
                              t.partCols + 2, nullptr);
      Unlatch(t);
      if (rc != TB_TREE_SPLIT) return rc;
      Latch(t, true);
      rc = TbSplitTree(tid, t.temp ? &t.blocks : nullptr, t.root, key.data(), static_cast<int>(key.size()),
                       static_cast<int>(data.size()), nullptr);
      Unlatch(t);
      if (rc != 0) return rc;
    }
  }

  static int Delete(tmTxnDesc* tid, Table& t, Key k, std::string* value = nullptr) {
    auto key = EncodeKey(t.partCols, k);
    unsigned char buf[2100];
    int len = 0;
    Latch(t, false);
    int rc = TbDirectDelete(tid, t.root, t.temp ? TB_MODE_TEMP : TB_MODE_UPDATE, Lsn{0, 0}, key.data(),
                            static_cast<int>(key.size()), buf, sizeof(buf), &len);
    Unlatch(t);
    if (rc == 0 && value != nullptr) *value = DecodeData(buf, len);
    if (rc == TB_TREE_MERGE) {
      if (value != nullptr) *value = DecodeData(buf, len);
      if (t.temp) return 0;  // temporary tables are never merged
      Latch(t, true);
      rc = TbMergeTree(tid, t.root, key.data(), static_cast<int>(key.size()));
      Unlatch(t);
    }
    return rc;
  }

  // Every row of the tree, read leaf by leaf along the sibling links.
  static Rows Scan(const Table& t) {
    Rows rows;
    tbrows::WalkLeaves(t.root, t.partCols, [&](uint32_t, const std::vector<std::pair<Key, std::string>>& leaf) {
      for (const auto& [key, value] : leaf) rows[key] = value;
    });
    return rows;
  }

  static void Check(const Table& t, const Rows& expected, const char* phase) {
    TbVerifyStats stats{};
    std::string text;
    int rc = -1;
    text = dbtest::ConsoleDuring([&] { rc = TbVerifyRoot(t.name.c_str(), t.root, nullptr, 0, &stats); });
    ASSERT_EQ(rc, 0) << phase << ": " << text;
    ASSERT_EQ(stats.leafRecords, static_cast<int32_t>(expected.size())) << phase;
    Rows got = Scan(t);
    ASSERT_EQ(got.size(), expected.size()) << phase;
    ASSERT_TRUE(got == expected) << phase;
  }

  static std::string Value(std::mt19937& rng, Key k) {
    int len = static_cast<int>(rng() % 60) + (rng() % 50 == 0 ? 600 : 1);
    std::string s = std::to_string(k.first) + ":" + std::to_string(k.second) + ":";
    while (static_cast<int>(s.size()) < len) s.push_back(static_cast<char>('a' + rng() % 26));
    return s;
  }

  // A mixed workload of `ops` operations in transactions of up to 50 with
  // savepoint rollbacks and aborts; the model follows what must survive,
  // with its own undo list of the open transaction.
  struct Change {
    Key key;
    bool had;
    std::string old;
  };
  static void Undo(Rows& rows, std::vector<Change>& changes, size_t mark) {
    while (changes.size() > mark) {
      Change& c = changes.back();
      if (c.had)
        rows[c.key] = c.old;
      else
        rows.erase(c.key);
      changes.pop_back();
    }
  }

  void Workload(Table& t, int ops, int pattern, uint32_t seed) {
    std::mt19937 rng(seed);
    Rows rows = Scan(t);
    int next = 0, down = 1000000;
    int done = 0;
    while (done < ops) {
      tmTxnDesc* tid = t.temp ? nullptr : Begin();
      std::vector<Change> changes;
      size_t mark = 0;
      bool inSavepoint = false;
      int n = 1 + static_cast<int>(rng() % 50);
      for (int i = 0; i < n && done < ops; ++i, ++done) {
        if (!t.temp && !inSavepoint && rng() % 10 == 0) {
          dbBeginSavePoint(tid);
          mark = changes.size();
          inSavepoint = true;
        }
        bool insert = rows.empty() || rng() % 100 < (done < ops / 2 ? 75 : 35);
        int part = t.partCols > 0 ? static_cast<int>(rng() % 5) : 0;
        if (insert) {
          Key k{part, 0};
          if (pattern == 0) {
            k.second = static_cast<int>(rng() % 200000);
          } else if (pattern == 1) {
            k.second = next++;
          } else {
            k.second = down--;
          }
          std::string v = Value(rng, k);
          int rc = Insert(tid, t, k, v);
          if (rows.count(k)) {
            ASSERT_EQ(rc, TB_TREE_DUPLICATE);
          } else {
            ASSERT_EQ(rc, 0);
            changes.push_back(Change{k, false, std::string()});
            rows[k] = v;
          }
        } else {
          // A row near a random key: the first at or after it, else the last.
          auto it = rows.lower_bound(Key{part, static_cast<int>(rng() % 200000)});
          if (it == rows.end()) it = std::prev(rows.end());
          Key k = it->first;
          std::string v;
          ASSERT_EQ(Delete(tid, t, k, &v), 0);
          ASSERT_EQ(v, it->second);
          changes.push_back(Change{k, true, it->second});
          rows.erase(it);
          if (rng() % 20 == 0) {
            ASSERT_EQ(Delete(tid, t, k), TB_TREE_NOT_FOUND);
          }
        }
        if (inSavepoint && rng() % 8 == 0) {
          if (rng() % 2 == 0) {
            dbRollbackSavePoint(tid);
            Undo(rows, changes, mark);
          } else {
            dbCommitSavePoint(tid);
          }
          inSavepoint = false;
        }
      }
      if (inSavepoint) dbCommitSavePoint(tid);
      if (t.temp) continue;
      if (rng() % 7 == 0) {
        tmAbort(tid);
        Undo(rows, changes, 0);
      } else {
        ASSERT_EQ(tmEnd(tid), 0);
      }
    }
    Check(t, rows, "after the workload");
  }
};

// ---------------------------------------------------------------------------
// Node layout and node operations
// ---------------------------------------------------------------------------

TEST(TbNodeLayout, WordAndByteFormats) {
  std::vector<unsigned char> page(DB_PAGE_SIZE, 0xEE);
  for (int word : {1, 0}) {
    TbInitNode(page.data(), DB_TBLEAF_PAGE, "T.Layout", 0, word, 0);
    TbNodeSetCols(page.data(), 2, 1, 0);
    const unsigned char* p = page.data();
    EXPECT_EQ(p[8], 2);
    EXPECT_EQ(p[9], DB_TBLEAF_PAGE);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 10)), "T.Layout");
    EXPECT_EQ(DbGet32(p + 40), 0xFFFFFFFFu);
    EXPECT_EQ(DbGet32(p + 44), 0xFFFFFFFFu);
    EXPECT_EQ(DbGet32(p + 48), 0xFFFFFFFFu);
    EXPECT_EQ(DbGet16(p + 54), word ? 1004 : 4016);
    EXPECT_EQ(DbGet16(p + 56), word ? 1003 : 4015);
    EXPECT_EQ(p[66], word ? 0x80 : 0x00);
    EXPECT_EQ(p[4084], 0xEE);  // past the data area: untouched
    const unsigned char key[5] = {1, 2, 3, 4, 5};
    const unsigned char data[3] = {9, 8, 7};
    int size = TbInsertInNode(page.data(), 0, key, 5, data, 3);
    if (word) {
      // 2 words of key, 1 of data, 1 of header; the header at word 1003.
      EXPECT_EQ(size, 4);
      EXPECT_EQ(DbGet16(p + 68), 1003);      // recOff
      EXPECT_EQ(DbGet16(p + 70), 5);         // keyLen
      EXPECT_EQ(DbGet16(p + 68 + 4 * 1003), 3);      // dataLen
      EXPECT_EQ(DbGet16(p + 68 + 4 * 1003 + 2), 0);  // dirIndex
      EXPECT_EQ(std::memcmp(p + 68 + 4 * 1000, key, 5), 0);
      EXPECT_EQ(std::memcmp(p + 68 + 4 * 1002, data, 3), 0);
      EXPECT_EQ(DbGet16(p + 54), 1004 - 5);
      EXPECT_EQ(DbGet16(p + 56), 999);
    } else {
      EXPECT_EQ(size, 12);
      EXPECT_EQ(DbGet16(p + 68), 4012);
      EXPECT_EQ(DbGet16(p + 68 + 4012), 3);
      EXPECT_EQ(std::memcmp(p + 68 + 4004, key, 5), 0);
      EXPECT_EQ(std::memcmp(p + 68 + 4009, data, 3), 0);
      EXPECT_EQ(DbGet16(p + 54), 4016 - 16);
      EXPECT_EQ(DbGet16(p + 56), 4003);
    }
  }
}

TEST(TbNodeLayout, DeleteLeavesHolesAndInsertCompacts) {
  for (int word : {1, 0}) {
    std::vector<unsigned char> page(DB_PAGE_SIZE, 0);
    TbInitNode(page.data(), DB_TBLEAF_PAGE, "T.Holes", 0, word, 0);
    TbNodeSetCols(page.data(), 2, 1, 0);
    // Keys of the record form: one 32-bit column each.
    auto key = [](int k) { return EncodeKey(0, Key{0, k}); };
    std::vector<unsigned char> data(97, 0x33);
    int n = 0;
    for (;;) {
      auto k = key(n);
      int need = word ? TbLenW(static_cast<int>(k.size())) + TbLenW(97) + 2 : static_cast<int>(k.size()) + 97 + 8;
      if (need > TbNodeFree(page.data())) break;
      TbInsertInNode(page.data(), n, k.data(), static_cast<int>(k.size()), data.data(), 97);
      ++n;
    }
    ASSERT_GT(n, 30);
    TbDeleteFromNode(page.data(), 0);
    EXPECT_EQ(TbNodeDirOff(page.data()), 1);
    TbDeleteFromNode(page.data(), 0);
    EXPECT_EQ(TbNodeDirOff(page.data()), 2);
    TbDeleteFromNode(page.data(), 5);  // compacts the directory first
    EXPECT_EQ(TbNodeDirOff(page.data()), 0);
    int nextBefore = TbNodeNextSlot(page.data());
    // A larger record fits in free but not in the gap: the node compacts.
    std::vector<unsigned char> big(250, 0x44);
    auto k = key(100000);
    TbInsertInNode(page.data(), TbNodeNumRecs(page.data()), k.data(), static_cast<int>(k.size()), big.data(), 250);
    EXPECT_GT(TbNodeNextSlot(page.data()) + (word ? TbLenW(250) + 3 : 250 + 4 + static_cast<int>(k.size())),
              nextBefore);
    // Every record keeps its key and data.
    std::vector<int> expect;
    for (int i = 2; i < n; ++i)
      if (i != 7) expect.push_back(i);
    ASSERT_EQ(TbNodeNumRecs(page.data()), static_cast<int>(expect.size()) + 1);
    for (size_t i = 0; i < expect.size(); ++i) {
      int kl = 0, dl = 0;
      const unsigned char* kk = TbNodeKey(page.data(), static_cast<int>(i), &kl);
      const unsigned char* dd = TbNodeData(page.data(), static_cast<int>(i), &dl);
      auto want = key(expect[i]);
      ASSERT_EQ(kl, static_cast<int>(want.size()));
      EXPECT_EQ(std::memcmp(kk, want.data(), want.size()), 0);
      ASSERT_EQ(dl, 97);
      EXPECT_EQ(std::memcmp(dd, data.data(), 97), 0);
    }
    int index = -5;
    auto probe = key(7);
    EXPECT_EQ(TbSearchInNode(page.data(), probe.data(), 0, nullptr, &index), 0);
    EXPECT_EQ(index, 5);
    probe = key(8);
    EXPECT_EQ(TbSearchInNode(page.data(), probe.data(), 0, nullptr, &index), 1);
    EXPECT_EQ(index, 5);
  }
}

TEST(TbNodeLayout, PartitionedSearch) {
  std::vector<unsigned char> page(DB_PAGE_SIZE, 0);
  TbInitNode(page.data(), DB_TBLEAF_PAGE, "T.Part", 0, 1, 0);
  TbNodeSetCols(page.data(), 3, 2, 1);
  auto k = EncodeKey(1, Key{5, 10});
  int pl = TbPrefixLen(k.data(), 1);
  TbNodeSetPartKey(page.data(), k.data(), pl);
  EXPECT_EQ(TbNodeFree(page.data()), 1004 - TbLenW(pl));
  int index = 9;
  EXPECT_EQ(TbSearchInNode(page.data(), k.data(), 0, nullptr, &index), 0);
  EXPECT_EQ(index, 0);
  auto lower = EncodeKey(1, Key{4, 99});
  EXPECT_EQ(TbSearchInNode(page.data(), lower.data(), 0, nullptr, &index), 0);
  EXPECT_EQ(index, -1);
  auto higher = EncodeKey(1, Key{6, 1});
  EXPECT_EQ(TbSearchInNode(page.data(), higher.data(), 0, nullptr, &index), 0);
  EXPECT_EQ(index, 0);
  // An empty node without partition key: index 0, not found.
  TbInitNode(page.data(), DB_TBLEAF_PAGE, "T.Part", 0, 1, 0);
  EXPECT_EQ(TbSearchInNode(page.data(), k.data(), 0, nullptr, &index), 0);
  EXPECT_EQ(index, 0);
}

TEST(TbNodeLayoutDeath, DamagedNodeStopsWithoutTouchingOutsideTheFrame) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::vector<unsigned char> page(DB_PAGE_SIZE, 0);
  TbInitNode(page.data(), DB_TBLEAF_PAGE, "T.Bad", 0, 1, 0);
  TbNodeSetCols(page.data(), 2, 1, 0);
  auto k = EncodeKey(0, Key{0, 1});
  TbInsertInNode(page.data(), 0, k.data(), static_cast<int>(k.size()), k.data(), 2);
  DbPut16(page.data() + 68, 30000);  // recOff far outside the data area
  int len = 0;
  EXPECT_DEATH(TbNodeKey(page.data(), 0, &len), "TBUTIL045");
  DbPut16(page.data() + 68, 1003);
  DbPut16(page.data() + 52, 1100);  // numRecs beyond the directory's room
  EXPECT_DEATH(TbNodeKey(page.data(), 0, &len), "TBUTIL045");
}

// The read check of a node page from the volume: a sound node of either
// format passes, each damaged field is named, and nothing aborts.
TEST(TbNodeReadCheck, SoundNodesPassAndEachDamagedFieldIsFound) {
  for (int word : {1, 0}) {
    for (int level : {0, 1}) {
      SCOPED_TRACE("word " + std::to_string(word) + ", level " + std::to_string(level));
      std::vector<unsigned char> sound(DB_PAGE_SIZE, 0);
      TbInitNode(sound.data(), level == 0 ? DB_TBLEAF_PAGE : DB_TBINTERNAL_PAGE, "T.Check", level, word, 0);
      TbNodeSetCols(sound.data(), 2, 1, 0);
      // A leaf holds rows in the record form, a higher node child pages.
      for (int i = 0; i < 5; ++i) {
        auto k = EncodeKey(0, Key{0, i});
        unsigned char child[4] = {static_cast<unsigned char>(10 + i), 0, 0, 0};
        auto row = EncodeData("row " + std::to_string(i));
        if (level == 0)
          TbInsertInNode(sound.data(), i, k.data(), static_cast<int>(k.size()), row.data(), static_cast<int>(row.size()));
        else
          TbInsertInNode(sound.data(), i, k.data(), static_cast<int>(k.size()), child, 4);
      }
      ASSERT_EQ(TbCheckNodePage(sound.data()), nullptr);
      if (level == 0) {
        // The bytes of the rows: a key or a data part that is no column of
        // the record form, a key of another width, keys out of order.
        const char* none = nullptr;
        struct RowDamage {
          const char* what;
          int record;
          bool key;
          std::vector<unsigned char> bytes;
        } rowDamages[] = {
            {"key header", 2, true, {0x7B}},
            {"data header", 3, false, {0xFE}},
            {"key of two columns", 1, true, {0x00}},
            {"keys out of order", 4, true, {0x13, 0x01}},
        };
        for (const RowDamage& d : rowDamages) {
          SCOPED_TRACE(d.what);
          std::vector<unsigned char> page = sound;
          const unsigned char* data = nullptr;
          int keyLen = 0, dataLen = 0;
          const unsigned char* key = TbNodeRecord(page.data(), d.record, &keyLen, &data, &dataLen);
          ASSERT_NE(key, nullptr);
          unsigned char* at = page.data() + ((d.key ? key : data) - page.data());
          std::copy(d.bytes.begin(), d.bytes.end(), at);
          EXPECT_NE(TbCheckNodePage(page.data()), none);
        }
      }
      struct Damage {
        const char* what;
        int offset;
        std::vector<unsigned char> bytes;
      } damages[] = {
          {"object type", 8, {7}},
          {"page type against level", 60, {static_cast<unsigned char>(level == 0 ? 1 : 0)}},
          {"attributes", 66, {0x13}},
          {"column counts", 62, {9}},
          {"continuation", 48, {0, 0, 0, 0}},
          {"sibling", 40, {0, 0, 0, 0x80}},
          {"record count", 52, {0xFF, 0x7F}},
          {"free space", 54, {0xFF, 0x7F}},
          {"directory entry", 68, {0x30, 0x75}},
          {"whole header", 40, std::vector<unsigned char>(64, 0xA5)},
      };
      for (const Damage& d : damages) {
        SCOPED_TRACE(d.what);
        std::vector<unsigned char> page = sound;
        std::copy(d.bytes.begin(), d.bytes.end(), page.begin() + d.offset);
        EXPECT_NE(TbCheckNodePage(page.data()), nullptr);
      }
    }
  }
  // Pages that are not nodes are not its business.
  std::vector<unsigned char> other(DB_PAGE_SIZE, 0x45);
  EXPECT_EQ(TbCheckNodePage(other.data()), nullptr);
}

// ---------------------------------------------------------------------------
// Trees
// ---------------------------------------------------------------------------

TEST_F(TbTreeTest, RandomAscendingDescendingUnpartitioned) {
  Table t = Create("T.Plain", 0);
  Workload(t, 16000, 0, 11);
  Workload(t, 8000, 1, 12);
  Workload(t, 8000, 2, 13);
}

TEST_F(TbTreeTest, RandomAscendingDescendingPartitioned) {
  Table t = Create("T.Parted", 1);
  Workload(t, 16000, 0, 21);
  Workload(t, 8000, 1, 22);
  Workload(t, 8000, 2, 23);
}

TEST_F(TbTreeTest, ByteFormatRootStaysReadable) {
  Table t = Create("T.Bytes", 0, 0);
  Workload(t, 6000, 0, 31);
}

TEST_F(TbTreeTest, TemporaryTablesLogNothing) {
  Table t = CreateTemp(0);
  Lsn before = logHeadLsn();
  Workload(t, 12000, 0, 41);
  Table p = CreateTemp(1);
  Workload(p, 12000, 0, 42);
  EXPECT_EQ(DbCmpLsn(logHeadLsn(), before), 0);
  dbFreeTemp(t.blocks);
  dbFreeTemp(p.blocks);
  dbDestroyTempObject(t.desc);
  dbDestroyTempObject(p.desc);
}

TEST_F(TbTreeTest, RolledBackSplitKeepsTheSplit) {
  Table t = Create("T.Split", 0);
  tmTxnDesc* tid = Begin();
  std::mt19937 rng(5);
  Rows committed;
  for (int i = 0; i < 300; ++i) {
    Key k{0, static_cast<int>(rng() % 100000)};
    std::string v = Value(rng, k);
    if (Insert(tid, t, k, v) == 0) committed[k] = v;
  }
  ASSERT_EQ(tmEnd(tid), 0);
  TbVerifyStats s{};
  ASSERT_EQ(TbVerifyRoot(t.name.c_str(), t.root, nullptr, 0, &s), 0);
  int leaves = s.leafNodes;
  // A transaction inserts until a leaf splits, then aborts: its rows go, the
  // split stays (the undo's deletes leave no leaf under a third full).
  tid = Begin();
  for (int i = 0; i < 200 && s.leafNodes == leaves; ++i) {
    Key k{0, static_cast<int>(rng() % 100000)};
    if (committed.count(k) != 0) continue;
    ASSERT_EQ(Insert(tid, t, k, std::string(30, 'n')), 0);
    ASSERT_EQ(TbVerifyRoot(t.name.c_str(), t.root, nullptr, 0, &s), 0);
  }
  ASSERT_EQ(s.leafNodes, leaves + 1);
  tmAbort(tid);
  ASSERT_EQ(TbVerifyRoot(t.name.c_str(), t.root, nullptr, 0, &s), 0);
  EXPECT_EQ(s.leafNodes, leaves + 1);
  Check(t, committed, "after the abort");
}

TEST_F(TbTreeTest, SplitShapes) {
  // Ascending keys: the append split leaves full left nodes.
  Table t = Create("T.Shape", 0);
  tmTxnDesc* tid = Begin();
  std::string v(100, 'x');
  for (int i = 0; i < 300; ++i) ASSERT_EQ(Insert(tid, t, Key{0, i}, v), 0);
  ASSERT_EQ(tmEnd(tid), 0);
  TbVerifyStats s{};
  ASSERT_EQ(TbVerifyRoot(t.name.c_str(), t.root, nullptr, 0, &s), 0);
  EXPECT_EQ(s.height, 2);
  EXPECT_GT(s.leafFill.mean, 0.8 * static_cast<double>(s.leafNodes - 1) / s.leafNodes);
  // The root's last entry is the +Infinite high key.
  void* root = bufLatch(t.root, BUF_LATCH_SHARED);
  int kl = 0;
  const unsigned char* k = TbNodeKey(root, TbNodeNumRecs(root) - 1, &kl);
  unsigned char inf[1];
  TbMakePlusInfinite(inf, 1);
  EXPECT_EQ(kl, 1);
  EXPECT_EQ(k[0], inf[0]);
  bufUnlatch(t.root, 0);
  // A key of a new partition into a partitioned root leaf.
  Table p = Create("T.Shape2", 1);
  tid = Begin();
  ASSERT_EQ(Insert(tid, p, Key{5, 1}, "a"), 0);
  ASSERT_EQ(Insert(tid, p, Key{3, 1}, "b"), 0);
  ASSERT_EQ(tmEnd(tid), 0);
  root = bufLatch(p.root, BUF_LATCH_SHARED);
  EXPECT_EQ(TbNodeLevel(root), 1);
  EXPECT_EQ(TbNodeNumRecs(root), 2);
  bufUnlatch(p.root, 0);
  Check(p, Rows{{Key{3, 1}, "b"}, {Key{5, 1}, "a"}}, "two partitions");
  // Deleting both: the root collapses and loses its partition key.
  tid = Begin();
  ASSERT_EQ(Delete(tid, p, Key{3, 1}), 0);
  ASSERT_EQ(Delete(tid, p, Key{5, 1}), 0);
  ASSERT_EQ(tmEnd(tid), 0);
  root = bufLatch(p.root, BUF_LATCH_SHARED);
  EXPECT_EQ(TbNodeLevel(root), 0);
  EXPECT_EQ(TbNodePartKeyLen(root), 0);
  bufUnlatch(p.root, 0);
  Check(p, Rows{}, "emptied");
}

// A tree of three levels (non-leaf splits below a root split), then every
// row deleted in random order: non-leaf merges and root collapses bring it
// back to one empty root leaf.
TEST_F(TbTreeTest, DeepTreeGrowsAndShrinks) {
  Table t = Create("T.Deep", 0);
  std::vector<int> keys;
  for (int i = 0; i < 12000; ++i) keys.push_back(i * 7);
  std::mt19937 rng(77);
  std::shuffle(keys.begin(), keys.end(), rng);
  std::string v(250, 'd');
  for (size_t i = 0; i < keys.size(); i += 1000) {
    tmTxnDesc* tid = Begin();
    for (size_t j = i; j < i + 1000; ++j) ASSERT_EQ(Insert(tid, t, Key{0, keys[j]}, v), 0);
    ASSERT_EQ(tmEnd(tid), 0);
  }
  TbVerifyStats s{};
  ASSERT_EQ(TbVerifyRoot(t.name.c_str(), t.root, nullptr, 0, &s), 0);
  EXPECT_EQ(s.height, 3);
  EXPECT_EQ(s.leafRecords, 12000);
  // The parent of a key's leaf: a level-1 node whose entry leads to it.
  auto probe = EncodeKey(0, Key{0, 7 * 5000});
  uint32_t parentPage = 0, leafPage = 0;
  void* parent = nullptr;
  void* leaf = nullptr;
  int childIndex = -1;
  TbGetParent(t.root, probe.data(), static_cast<int>(probe.size()), nullptr, BUF_LATCH_SHARED, 0, &parentPage,
              &parent, &childIndex);
  ASSERT_NE(parent, nullptr);
  EXPECT_EQ(TbNodeLevel(parent), 1);
  ASSERT_GE(childIndex, 0);
  ASSERT_LT(childIndex, TbNodeNumRecs(parent));
  uint32_t child = static_cast<uint32_t>(TbNodeChild(parent, childIndex));
  bufUnlatch(parentPage, 0);
  TbDescendTree(t.root, probe.data(), static_cast<int>(probe.size()), nullptr, BUF_LATCH_SHARED, &leafPage, &leaf);
  bufUnlatch(leafPage, 0);
  EXPECT_EQ(child, leafPage);
  std::shuffle(keys.begin(), keys.end(), rng);
  for (size_t i = 0; i < keys.size(); i += 1000) {
    tmTxnDesc* tid = Begin();
    for (size_t j = i; j < i + 1000; ++j) ASSERT_EQ(Delete(tid, t, Key{0, keys[j]}), 0);
    ASSERT_EQ(tmEnd(tid), 0);
    if (i == 6000) {
      ASSERT_EQ(TbVerifyRoot(t.name.c_str(), t.root, nullptr, 0, &s), 0);
    }
  }
  ASSERT_EQ(TbVerifyRoot(t.name.c_str(), t.root, nullptr, 0, &s), 0);
  EXPECT_EQ(s.height, 1);
  EXPECT_EQ(s.leafNodes, 1);
  EXPECT_EQ(s.leafRecords, 0);
  TbGetParent(t.root, probe.data(), static_cast<int>(probe.size()), nullptr, BUF_LATCH_SHARED, 0, &parentPage,
              &parent, &childIndex);
  EXPECT_EQ(parent, nullptr);  // a root leaf has no parent
  EXPECT_EQ(parentPage, 0u);
}

struct ThreadWork {
  tmTxnDesc* tid;
  Table* table;
  int first;
  int count;
  std::atomic<int>* failures;
};

int InsertThread(void* argument) {
  auto* w = static_cast<ThreadWork*>(argument);
  tmTxnDesc* tid = w->tid;
  bool own = tid == nullptr;
  if (own) {
    if (tmBeginNamed(__FILE__, __LINE__, &tid) != 0 || dbParticipate(tid) != 0) {
      w->failures->fetch_add(1);
      return 0;
    }
  }
  for (int i = 0; i < w->count; ++i) {
    int k = w->first + i;
    if (TbTreeTest::Insert(tid, *w->table, Key{0, k}, std::to_string(k)) != 0) w->failures->fetch_add(1);
  }
  if (own && tmEnd(tid) != 0) w->failures->fetch_add(1);
  return 0;
}


// Two threads of one transaction, then two transactions, insert into one
// table at the same time; every row arrives and the tree stays sound.
TEST_F(TbTreeTest, ThreadsAndTransactionsShareATable) {
  Table t = Create("T.Shared", 0);
  std::atomic<int> failures{0};
  Rows expected;
  for (int round = 0; round < 2; ++round) {
    tmTxnDesc* tid = round == 0 ? Begin() : nullptr;
    ThreadWork a{tid, &t, round * 100000, 1500, &failures};
    ThreadWork b{tid, &t, round * 100000 + 50000, 1500, &failures};
    int ta = 0, tb = 0;
    ASSERT_EQ(pkBeginThread(InsertThread, &a, &ta), 0);
    ASSERT_EQ(pkBeginThread(InsertThread, &b, &tb), 0);
    pkJoinThread(ta);
    pkJoinThread(tb);
    if (tid != nullptr) {
      ASSERT_EQ(tmEnd(tid), 0);
    }
    for (ThreadWork* w : {&a, &b}) {
      for (int i = 0; i < w->count; ++i) expected[Key{0, w->first + i}] = std::to_string(w->first + i);
    }
  }
  EXPECT_EQ(failures.load(), 0);
  Check(t, expected, "after the threads");
}

// ---------------------------------------------------------------------------
// Log records
// ---------------------------------------------------------------------------

TEST_F(TbTreeTest, InternalRecordsInOnePieceReadBackAsVectored) {
  Table t = Create("T.Log", 0);
  tmTxnDesc* tid = Begin();
  void* n = bufLatch(t.root, BUF_LATCH_EXCLUSIVE);
  int count = 0;
  for (int i = 0;; ++i) {
    auto k = EncodeKey(0, Key{0, i * 3});
    if (TbLenW(static_cast<int>(k.size())) + 2 > TbNodeFree(n)) break;
    TbInsertInNode(n, i, k.data(), static_cast<int>(k.size()), nullptr, 0);
    ++count;
  }
  ASSERT_GT(count, 300);
  Lsn big{0, 0}, small{0, 0};
  TbLogInternal(tid, TB_ACTION_INT_INSERT, t.root, n, 0, count, &big);      // one piece
  TbLogInternal(tid, TB_ACTION_INT_INSERT, t.root, n, 0, 250, &small);     // vectored
  auto one = LogRecord(big);
  auto vec = LogRecord(small);
  ASSERT_GE(one.size(), static_cast<size_t>(TB_INTERNAL_FIXED + 4 * count));
  EXPECT_EQ(one[0], DBLOGREC_UPDATE);
  EXPECT_EQ(one[1] & 0xC0, 0xC0);  // the write path adds its new-header flag
  EXPECT_EQ(DbRecAction(one.data()), TB_ACTION_INT_INSERT);
  EXPECT_EQ(DbRecCount(one.data()), static_cast<uint32_t>(count));
  // The vectored record's body is the first 250 records of the same form.
  std::vector<unsigned char> expect(DB_LOGREC_MAX);
  unsigned char* end = DumpRecords(expect.data(), n, 0, 250);
  size_t bodyLen = static_cast<size_t>(end - expect.data());
  ASSERT_EQ(vec.size(), TB_INTERNAL_FIXED + bodyLen);
  EXPECT_EQ(std::memcmp(vec.data() + TB_INTERNAL_FIXED, expect.data(), bodyLen), 0);
  // Redo of the big one into an empty node gives the same records.
  std::vector<unsigned char> copy(DB_PAGE_SIZE, 0);
  TbInitNode(copy.data(), DB_TBROOT_PAGE, "T.Log", 0, 1, 0);
  TbNodeSetCols(copy.data(), 2, 1, 0);
  TbRedoInternal(one.data(), static_cast<int>(one.size()), copy.data());
  ASSERT_EQ(TbNodeNumRecs(copy.data()), count);
  for (int i = 0; i < count; i += 37) {
    int a = 0, b = 0;
    const unsigned char* ka = TbNodeKey(n, i, &a);
    const unsigned char* kb = TbNodeKey(copy.data(), i, &b);
    ASSERT_EQ(a, b);
    EXPECT_EQ(std::memcmp(ka, kb, static_cast<size_t>(a)), 0);
  }
  while (TbNodeNumRecs(n) > 0) TbDeleteFromNode(n, 0);
  bufUnlatch(t.root, 1);
  ASSERT_EQ(tmEnd(tid), 0);
  char text[128];
  EXPECT_STREQ(TbFmtInternal(one.data(), static_cast<int>(one.size()), text),
               ("StartIndex=0, RecordCount=" + std::to_string(count)).c_str());
}

TEST_F(TbTreeTest, ExternalAndStructureRecordBodies) {
  Table t = Create("T.Body", 1);
  tmTxnDesc* tid = Begin();
  Lsn before = logHeadLsn();
  ASSERT_EQ(Insert(tid, t, Key{7, 42}, "hello"), 0);
  // The last record written is the External insert: fields at their offsets.
  Lsn last = Desc(tid)->lastLsn;
  auto r = LogRecord(last);
  ASSERT_GE(r.size(), static_cast<size_t>(TB_EXTERNAL_FIXED));
  EXPECT_EQ(DbRecAction(r.data()), TB_ACTION_EXT_INSERT);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data() + 56)), "T.Body");
  EXPECT_EQ(DbGet16(r.data() + 86), 0);
  EXPECT_EQ(DbGet32(r.data() + 88), t.root);
  auto key = EncodeKey(1, Key{7, 42});
  int pl = TbPrefixLen(key.data(), 1);
  EXPECT_EQ(DbGet16(r.data() + 92), pl);
  EXPECT_EQ(DbGet16(r.data() + 94), static_cast<int>(key.size()) - pl);
  auto data = EncodeData("hello");
  EXPECT_EQ(DbGet16(r.data() + 96), static_cast<int>(data.size()));
  EXPECT_EQ(r[98], 3);
  EXPECT_EQ(r.size(), TB_EXTERNAL_FIXED + key.size() + data.size());
  EXPECT_EQ(std::memcmp(r.data() + 100, key.data(), key.size()), 0);
  char text[128];
  EXPECT_STREQ(TbFmtExternal(r.data(), static_cast<int>(r.size()), text),
               ("ObjName=T.Body, Index=0, RootAddr=" + std::to_string(t.root) + ", PartKeyLen=" +
                std::to_string(pl) + ", NonPartKeyLen=" + std::to_string(key.size() - pl) + ", DataLen=" +
                std::to_string(data.size()))
                   .c_str());
  // Redo of it into an empty leaf with the partition key inserts the key
  // without the logged partition key.
  std::vector<unsigned char> leaf(DB_PAGE_SIZE, 0);
  TbInitNode(leaf.data(), DB_TBLEAF_PAGE, "T.Body", 0, 1, 0);
  TbNodeSetCols(leaf.data(), 2, 2, 1);
  TbNodeSetPartKey(leaf.data(), key.data(), pl);
  TbRedoExternal(r.data(), static_cast<int>(r.size()), leaf.data());
  int kl = 0;
  TbNodeKey(leaf.data(), 0, &kl);
  EXPECT_EQ(kl, static_cast<int>(key.size()) - pl);
  EXPECT_EQ(TbNodeNumCols(leaf.data()), 3);
  // Sibling and level bodies.
  void* n = bufLatch(t.root, BUF_LATCH_EXCLUSIVE);
  Lsn lsn;
  TbCompSibUpdate(tid, TB_ACTION_UPD_LEFTSIB, t.root, n, 77, before, &lsn);
  auto sib = LogRecord(lsn);
  ASSERT_EQ(sib.size(), static_cast<size_t>(TB_SIB_RECORD));
  EXPECT_EQ(sib[0], DBLOGREC_COMPENSATION);
  EXPECT_EQ(sib[1] & 0xC0, 0x80);
  EXPECT_EQ(DbGet32(sib.data() + 56), 77u);
  EXPECT_EQ(DbGet32(sib.data() + 60), 77u);
  TbLogLevelUpdate(tid, t.root, n, 0, 1, &lsn);
  auto lev = LogRecord(lsn);
  ASSERT_EQ(lev.size(), static_cast<size_t>(TB_LEVEL_RECORD));
  EXPECT_EQ(lev[56], 1);
  EXPECT_EQ(lev[57], 0);
  EXPECT_STREQ(TbFmtLevelUpdate(lev.data(), static_cast<int>(lev.size()), text), "BeforeLevel=0, AfterLevel=1");
  bufUnlatch(t.root, 0);
  ASSERT_EQ(tmEnd(tid), 0);
}

TEST_F(TbTreeTest, PhysicalUndoOfStructureRecordsDuringRecovery) {
  Table t = Create("T.Phys", 0);
  tmTxnDesc* tid = Begin();
  void* n = bufLatch(t.root, BUF_LATCH_EXCLUSIVE);
  auto k1 = EncodeKey(0, Key{0, 1}), k2 = EncodeKey(0, Key{0, 2});
  TbInsertInNode(n, 0, k1.data(), static_cast<int>(k1.size()), nullptr, 0);
  TbInsertInNode(n, 1, k2.data(), static_cast<int>(k2.size()), nullptr, 0);
  Lsn ins;
  TbLogInternal(tid, TB_ACTION_INT_INSERT, t.root, n, 0, 2, &ins);
  DbPageSetPageLsn(n, ins);
  Lsn sib;
  TbLogSibUpdate(tid, TB_ACTION_UPD_RIGHTSIB, t.root, n, -1, 99, &sib);
  TbNodeSetRightSib(n, 99);
  bufUnlatch(t.root, 1);
  Dbv()->inRecovery = 1;
  auto rs = LogRecord(sib);
  TbUndoSibUpdate(tid, sib, rs.data(), static_cast<int>(rs.size()));
  auto ri = LogRecord(ins);
  TbUndoInternal(tid, ins, ri.data(), static_cast<int>(ri.size()));
  Dbv()->inRecovery = 0;
  n = bufLatch(t.root, BUF_LATCH_SHARED);
  EXPECT_EQ(TbNodeNumRecs(n), 0);
  EXPECT_EQ(TbNodeRightSib(n), -1);
  bufUnlatch(t.root, 0);
  // The last record is the compensation of the Internal insert.
  auto comp = LogRecord(Desc(tid)->lastLsn);
  EXPECT_EQ(comp[0], DBLOGREC_COMPENSATION);
  EXPECT_EQ(DbRecAction(comp.data()), TB_ACTION_INT_DELETE);
  EXPECT_EQ(DbRecUndoNextLsn(comp.data()).lo, DbRecPrevLsn(ri.data()).lo);
  ASSERT_EQ(tmEnd(tid), 0);
}

TEST(TbRedoDeath, CorruptRecordsStopWithADiagnostic) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::vector<unsigned char> page(DB_PAGE_SIZE, 0);
  TbInitNode(page.data(), DB_TBLEAF_PAGE, "T.Bad", 0, 1, 0);
  TbNodeSetCols(page.data(), 2, 1, 0);
  std::vector<unsigned char> r(TB_EXTERNAL_FIXED + 10, 0);
  DbBuildLogRecHdr(r.data(), DBLOGREC_UPDATE, 0xC0, TB_ACTION_EXT_INSERT, 5, Lsn{0, 0}, Lsn{0, 0}, 1);
  DbPut16(r.data() + 94, 3000);  // key length beyond the record
  EXPECT_DEATH(TbRedoExternal(r.data(), static_cast<int>(r.size()), page.data()), "TBREDO300");
  std::vector<unsigned char> in(TB_INTERNAL_FIXED + 8, 0);
  DbBuildLogRecHdr(in.data(), DBLOGREC_UPDATE, 0xC0, TB_ACTION_INT_INSERT, 5, Lsn{0, 0}, Lsn{0, 0}, 500);
  EXPECT_DEATH(TbRedoInternal(in.data(), static_cast<int>(in.size()), page.data()), "TBREDO300");
}

// ---------------------------------------------------------------------------
// Objects
// ---------------------------------------------------------------------------

TEST_F(TbTreeTest, ObjectVisibilityAndPendingChanges) {
  tmTxnDesc* a = Begin();
  dbObjDesc* d = nullptr;
  ASSERT_EQ(dbCreateObject(a, "Obj.One", DB_OBJ_TABLE, 500, &d), 0);
  tmTxnDesc* b = Begin();
  DbOpenInstance* ib = nullptr;
  EXPECT_EQ(dbOpenObject(b, "Obj.One", 0, &ib), DB_OBJ_NOT_FOUND);
  EXPECT_EQ(dbCreateObject(b, "Obj.One", DB_OBJ_TABLE, 501, &d), DB_OBJ_NAME_IN_USE);
  DbOpenInstance* ia = nullptr;
  DbOpenInstance* again = nullptr;
  ASSERT_EQ(dbOpenObject(a, "Obj.One", 0, &ia), 0);
  EXPECT_EQ(dbOpenObject(a, "Obj.One", 0, &again), DB_OBJ_ALREADY_OPEN);
  EXPECT_EQ(again, ia);
  ASSERT_EQ(tmEnd(a), 0);
  ASSERT_EQ(dbOpenObject(b, "Obj.One", 0, &ib), 0);
  tmTxnDesc* c = Begin();
  EXPECT_EQ(dbDestroyObject(c, "Obj.One", &d), DB_OBJ_IN_USE);
  EXPECT_EQ(dbDestroyObject(c, "$Object_Directory$", &d), DB_OBJ_IN_USE);
  ASSERT_EQ(tmEnd(b), 0);
  // Destroy inside a savepoint that is rolled back: visible again.
  dbBeginSavePoint(c);
  ASSERT_EQ(dbDestroyObject(c, "Obj.One", &d), 0);
  DbOpenInstance* ic = nullptr;
  EXPECT_EQ(dbOpenObject(c, "Obj.One", 0, &ic), DB_OBJ_NOT_FOUND);
  dbRollbackSavePoint(c);
  EXPECT_EQ(dbOpenObject(c, "Obj.One", 0, &ic), 0);
  dbCloseObject(c, ic);
  ASSERT_EQ(tmEnd(c), 0);
  // A 29-character name is accepted.
  tmTxnDesc* e = Begin();
  std::string name29(29, 'N');
  ASSERT_EQ(dbCreateObject(e, name29.c_str(), DB_OBJ_TABLE, 600, &d), 0);
  tmAbort(e);
  EXPECT_EQ(DbFindObject(name29.c_str()), nullptr);
}

// The instances a transaction opened inside a savepoint are closed when the
// savepoint is rolled back, and all of them at the transaction's end,
// whatever stands before them in the transaction's list: an instance that
// another thread of the transaction opened meanwhile (of no savepoint), or
// one of a savepoint that an abort gave up. Each case ends the transaction
// with nothing left open, which the end checks (it stopped the program).
TEST_F(TbTreeTest, InstancesOfASavepointCloseWhateverStandsBeforeThemInTheTransactionsList) {
  tmTxnDesc* setup = Begin();
  dbObjDesc* d = nullptr;
  ASSERT_EQ(dbCreateObject(setup, "Obj.Inner", DB_OBJ_TABLE, 700, &d), 0);
  ASSERT_EQ(dbCreateObject(setup, "Obj.Other", DB_OBJ_TABLE, 701, &d), 0);
  ASSERT_EQ(tmEnd(setup), 0);
  struct Case {
    const char* name;
    bool otherThreadOpens;  // a second thread opens Obj.Other inside the savepoint
    bool rollBack;          // the savepoint is rolled back before the end
    bool abort;             // the transaction ends by an abort, else a commit
  };
  const Case cases[] = {
      {"rolled back behind another thread's instance, then committed", true, true, false},
      {"rolled back behind another thread's instance, then aborted", true, true, true},
      {"still open behind another thread's instance at the abort", true, false, true},
      {"still open at the abort", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tmTxnDesc* tid = Begin();
    ASSERT_EQ(dbParticipate(tid), 0);
    dbBeginSavePoint(tid);
    DbOpenInstance* inner = nullptr;
    ASSERT_EQ(dbOpenObject(tid, "Obj.Inner", 0, &inner), 0);
    if (c.otherThreadOpens) {
      int opened = -1;
      dbtest::TestThread other([&] {
        DbOpenInstance* i = nullptr;
        opened = dbOpenObject(tid, "Obj.Other", 0, &i);
      });
      other.join();
      ASSERT_EQ(opened, 0);
    }
    if (c.rollBack) {
      dbRollbackSavePoint(tid);
      DbOpenInstance* again = nullptr;
      // Closed with its savepoint: a new open makes a new instance.
      EXPECT_EQ(dbOpenObject(tid, "Obj.Inner", 0, &again), DB_OBJ_OK);
    }
    if (c.abort) tmAbort(tid);
    else EXPECT_EQ(tmEnd(tid), 0);
    EXPECT_EQ(dbIsIdle(), 1);
  }
  for (const char* name : {"Obj.Inner", "Obj.Other"}) {
    tmTxnDesc* tid = Begin();
    DbOpenInstance* i = nullptr;
    EXPECT_EQ(dbOpenObject(tid, name, 0, &i), DB_OBJ_OK) << name;
    ASSERT_EQ(tmEnd(tid), 0);
  }
}

// Many objects open at once in one transaction, shared and private, closed
// in any order: a shared open finds the transaction's own instance (and
// only while it is open), and savepoints nested in the transaction close or
// keep exactly their own instances. What a nested top action opened stays
// open for its enclosing savepoint: a savepoint pushed after the action at
// the same depth and rolled back leaves it open.
TEST_F(TbTreeTest, ManyInstancesOpenAtOnceCloseInAnyOrder) {
  constexpr int kObjects = 48;
  std::vector<std::string> names;
  tmTxnDesc* setup = Begin();
  for (int n = 0; n < kObjects; ++n) {
    names.push_back("Obj.Many" + std::to_string(n));
    dbObjDesc* d = nullptr;
    ASSERT_EQ(dbCreateObject(setup, names.back().c_str(), DB_OBJ_TABLE, 800 + n, &d), 0);
  }
  ASSERT_EQ(tmEnd(setup), 0);
  enum Order { kOldestFirst, kNewestFirst, kStride };
  struct Case {
    const char* name;
    Order order;
    bool privateToo;  // a private instance of every object beside the shared one
  };
  const Case cases[] = {
      {"shared, closed oldest first", kOldestFirst, false},
      {"shared, closed newest first", kNewestFirst, false},
      {"shared and private, closed by a stride of 7", kStride, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tmTxnDesc* tid = Begin();
    ASSERT_EQ(dbParticipate(tid), 0);
    std::vector<DbOpenInstance*> shared(kObjects, nullptr), priv(kObjects, nullptr);
    for (int n = 0; n < kObjects; ++n) {
      ASSERT_EQ(dbOpenObject(tid, names[n].c_str(), 0, &shared[n]), DB_OBJ_OK);
      if (c.privateToo) {
        ASSERT_EQ(dbOpenObject(tid, names[n].c_str(), 1, &priv[n]), DB_OBJ_OK);
      }
    }
    for (int n = 0; n < kObjects; ++n) {
      DbOpenInstance* again = nullptr;
      ASSERT_EQ(dbOpenObject(tid, names[n].c_str(), 0, &again), DB_OBJ_ALREADY_OPEN);
      EXPECT_EQ(again, shared[n]);
    }
    std::vector<int> order;
    for (int n = 0; n < kObjects; ++n)
      order.push_back(c.order == kOldestFirst ? n : c.order == kNewestFirst ? kObjects - 1 - n : (n * 7) % kObjects);
    std::vector<bool> closed(kObjects, false);
    for (size_t k = 0; k < order.size(); ++k) {
      const int n = order[k];
      if (c.privateToo) dbCloseObject(tid, priv[n]);
      dbCloseObject(tid, shared[n]);
      closed[n] = true;
      // Every few closes, each object's shared open answers as its state is.
      if (k % 8 != 7) continue;
      for (int m = 0; m < kObjects; ++m) {
        if (closed[m]) continue;
        DbOpenInstance* again = nullptr;
        ASSERT_EQ(dbOpenObject(tid, names[m].c_str(), 0, &again), DB_OBJ_ALREADY_OPEN) << names[m];
        EXPECT_EQ(again, shared[m]);
      }
    }
    DbOpenInstance* fresh = nullptr;
    EXPECT_EQ(dbOpenObject(tid, names[3].c_str(), 0, &fresh), DB_OBJ_OK);
    ASSERT_EQ(tmEnd(tid), 0);
    EXPECT_EQ(dbIsIdle(), 1);
  }

  struct SpCase {
    const char* name;
    bool innerRollBack;  // the inner savepoint is rolled back, else committed
    bool outerRollBack;  // then the outer one
  };
  const SpCase spCases[] = {
      {"inner committed, outer committed", false, false},
      {"inner rolled back, outer committed", true, false},
      {"inner committed, outer rolled back", false, true},
      {"inner rolled back, outer rolled back", true, true},
  };
  for (const SpCase& c : spCases) {
    SCOPED_TRACE(c.name);
    tmTxnDesc* tid = Begin();
    ASSERT_EQ(dbParticipate(tid), 0);
    // 0-15 before any savepoint, 16-31 in the outer, 32-47 in the inner; the
    // outer opens nothing after the inner ends.
    std::vector<DbOpenInstance*> shared(kObjects, nullptr);
    auto open = [&](int from, int to) {
      for (int n = from; n < to; ++n) {
        ASSERT_EQ(dbOpenObject(tid, names[n].c_str(), 0, &shared[n]), DB_OBJ_OK);
      }
    };
    open(0, 16);
    dbBeginSavePoint(tid);
    open(16, 32);
    dbBeginSavePoint(tid);
    open(32, 48);
    // One of each group closed early, out of order.
    for (int n : {40, 5, 20}) {
      dbCloseObject(tid, shared[n]);
      shared[n] = nullptr;
    }
    if (c.innerRollBack) dbRollbackSavePoint(tid);
    else dbCommitSavePoint(tid);
    if (c.outerRollBack) dbRollbackSavePoint(tid);
    else dbCommitSavePoint(tid);
    for (int n = 0; n < kObjects; ++n) {
      const bool gone = shared[n] == nullptr || (n >= 16 && c.outerRollBack) || (n >= 32 && c.innerRollBack);
      DbOpenInstance* again = nullptr;
      const int rc = dbOpenObject(tid, names[n].c_str(), 0, &again);
      if (gone) {
        EXPECT_EQ(rc, DB_OBJ_OK) << names[n];
      } else {
        EXPECT_EQ(rc, DB_OBJ_ALREADY_OPEN) << names[n];
        EXPECT_EQ(again, shared[n]) << names[n];
      }
    }
    ASSERT_EQ(tmEnd(tid), 0);
    EXPECT_EQ(dbIsIdle(), 1);
  }

  // A nested top action's instance outlives a later savepoint of the same
  // depth that is rolled back.
  tmTxnDesc* tid = Begin();
  ASSERT_EQ(dbParticipate(tid), 0);
  dbBeginSavePoint(tid);
  dbBeginNestedTopAction(tid);
  DbOpenInstance* inAction = nullptr;
  ASSERT_EQ(dbOpenObject(tid, names[0].c_str(), 0, &inAction), DB_OBJ_OK);
  dbEndNestedTopAction(tid);
  dbBeginSavePoint(tid);
  DbOpenInstance* inLater = nullptr;
  ASSERT_EQ(dbOpenObject(tid, names[1].c_str(), 0, &inLater), DB_OBJ_OK);
  dbRollbackSavePoint(tid);
  DbOpenInstance* again = nullptr;
  EXPECT_EQ(dbOpenObject(tid, names[0].c_str(), 0, &again), DB_OBJ_ALREADY_OPEN);
  EXPECT_EQ(again, inAction);
  EXPECT_EQ(dbOpenObject(tid, names[1].c_str(), 0, &again), DB_OBJ_OK);
  dbCommitSavePoint(tid);
  ASSERT_EQ(tmEnd(tid), 0);
  EXPECT_EQ(dbIsIdle(), 1);
}

// A transaction changes a table, destroys it and aborts: the undo of its
// rows runs while the destruction is still pending.
TEST_F(TbTreeTest, AbortAfterDestroyUndoesTheRowsFirst) {
  Table t = Create("T.Doomed", 0);
  tmTxnDesc* tid = Begin();
  for (int i = 0; i < 50; ++i) ASSERT_EQ(Insert(tid, t, Key{0, i}, "gone"), 0);
  dbObjDesc* d = nullptr;
  ASSERT_EQ(dbDestroyObject(tid, "T.Doomed", &d), 0);
  tmAbort(tid);
  ASSERT_NE(DbFindObject("T.Doomed"), nullptr);
  Check(t, Rows{}, "after the abort");
}

TEST_F(TbTreeTest, DirectoryRowsOutliveTheDescriptors) {
  tmTxnDesc* tid = Begin();
  for (int i = 0; i < 400; ++i) {
    dbObjDesc* d = nullptr;
    ASSERT_EQ(dbCreateObject(tid, ("Table.Number." + std::to_string(i)).c_str(), DB_OBJ_TABLE, 1000 + i, &d), 0);
  }
  ASSERT_EQ(tmEnd(tid), 0);
  tid = Begin();
  dbObjDesc* gone = nullptr;
  ASSERT_EQ(dbDestroyObject(tid, "Table.Number.7", &gone), 0);
  ASSERT_EQ(tmEnd(tid), 0);
  // A fresh hash loaded from the directory's leaves.
  ASSERT_EQ(DbObjInit(8), 0);
  ASSERT_EQ(DbMountObjects(), 0);
  for (int i = 0; i < 400; ++i) {
    dbObjDesc* d = DbFindObject(("Table.Number." + std::to_string(i)).c_str());
    if (i == 7) {
      EXPECT_EQ(d, nullptr);
    } else {
      ASSERT_NE(d, nullptr) << i;
      EXPECT_EQ(d->homePage, 1000 + i);
      EXPECT_EQ(d->objType, DB_OBJ_TABLE);
    }
  }
  TbVerifyStats s{};
  ASSERT_EQ(TbVerifyRoot("$Object_Directory$", DB_OBJ_DIRECTORY_ROOT, nullptr, 0, &s), 0);
  EXPECT_EQ(s.leafRecords, 399);
  EXPECT_GE(s.height, 2);
  // The engine ends and starts again over the same volumes: the rows are
  // read from the pages on the volume.
  bufFullFlush(logHeadLsn());
  buf::ReleaseForTest();
  DbReleaseForTest();
  ASSERT_EQ(dbInit(0, 64, 0, 0, 0, 0, 0, 0, 0), 0);
  ASSERT_EQ(bufChangeEmptyList(512 * 4), 0);
  ASSERT_EQ(DbObjInit(8), 0);
  ASSERT_EQ(DbMountObjects(), 0);
  dbObjDesc* d = DbFindObject("Table.Number.399");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->homePage, 1399);
  EXPECT_EQ(DbFindObject("Table.Number.7"), nullptr);
}

TEST_F(TbTreeTest, ContextReportListsTheThreadsTransactions) {
  int32_t context[4] = {pkGetThreadId(), 0, 0, 0};
  std::string text = dbtest::ConsoleDuring([&] { EXPECT_EQ(dbReportContext(context), 0); });
  EXPECT_NE(text.find("*** no transactions found ***"), std::string::npos) << text;
  tmTxnDesc* tid = Begin();
  dbObjDesc* d = nullptr;
  ASSERT_EQ(dbCreateObject(tid, "Ctx.Table", DB_OBJ_TABLE, 700, &d), 0);
  DbOpenInstance* i = nullptr;
  ASSERT_EQ(dbOpenObject(tid, "Ctx.Table", 0, &i), 0);
  text = dbtest::ConsoleDuring([&] { EXPECT_EQ(dbReportContext(context), 0); });
  EXPECT_NE(text.find("Generating Database Transaction Table Context"), std::string::npos) << text;
  EXPECT_NE(text.find("name ->Ctx.Table<- (sp=0)"), std::string::npos) << text;
  EXPECT_EQ(text.find("no transactions found"), std::string::npos) << text;
  tmAbort(tid);
}

// ---------------------------------------------------------------------------
// Verification and lookup
// ---------------------------------------------------------------------------

// A leaf damaged on the volume, read again: the verify reports it, the
// display and the record look-up refuse it, and none of them walks its
// entries. A later latch reads it again.
TEST_F(TbTreeTest, VerifyShowAndRecordLookUpRefuseANodeThatFailedItsReadCheck) {
  Table t = Create("T.Damaged", 1);
  tmTxnDesc* tid = Begin();
  for (int i = 0; i < 600; ++i) ASSERT_EQ(Insert(tid, t, Key{i % 3, i}, std::string(40, 'v')), 0);
  ASSERT_EQ(tmEnd(tid), 0);
  unsigned char low[1];
  TbMakeMinusInfinite(low, 1);
  uint32_t page = 0;
  void* leaf = nullptr;
  TbDescendTree(t.root, low, 1, nullptr, BUF_LATCH_SHARED, &page, &leaf);
  ASSERT_NE(leaf, nullptr);
  bufUnlatch(page, 0);
  ASSERT_NE(page, t.root);
  bufFullFlush(logHeadLsn());
  std::vector<unsigned char> bytes(DB_PAGE_SIZE);
  uint16_t checkBit = 0;
  ASSERT_EQ(lvmRead(LVM_DB, page, bytes.data(), &checkBit), 0);
  std::vector<unsigned char> sound = bytes;
  DbPut16(bytes.data() + 52, 0x7FFF);  // a record count past the page
  ASSERT_EQ(lvmWrite(LVM_DB, page, bytes.data(), static_cast<uint16_t>(checkBit ^ 1)), 0);
  bufSetReadCheck(TbCheckNodePage);
  struct CheckOff {
    ~CheckOff() { bufSetReadCheck(nullptr); }
  } checkOff;
  bufDelete(page, 1);

  TbVerifyStats s{};
  std::string said = dbtest::ConsoleDuring([&] { EXPECT_EQ(TbVerifyRoot(t.name.c_str(), t.root, nullptr, 0, &s), 14); });
  EXPECT_NE(said.find("is damaged"), std::string::npos) << said;
  said = dbtest::ConsoleDuring([&] { tbShowNode(nullptr, page, 1, 0); });
  EXPECT_NE(said.find("is damaged"), std::string::npos) << said;
  char name[DB_PAGE_OBJNAME_SIZE];
  ColumnVector v[2] = {};
  char buf[64];
  EXPECT_EQ(tbGetRecordInfo(page, 0, name, v, buf, sizeof(buf)), TB_DAMAGED);

  // Mended on the volume, the page is read again and verifies.
  ASSERT_EQ(lvmWrite(LVM_DB, page, sound.data(), checkBit), 0);
  said = dbtest::ConsoleDuring([&] { EXPECT_EQ(TbVerifyRoot(t.name.c_str(), t.root, nullptr, 0, &s), 0); });
  EXPECT_EQ(tbGetRecordInfo(page, 0, name, v, buf, sizeof(buf)), 0);
}

TEST_F(TbTreeTest, VerifyFindsFaultsAndLookupRefusesShortBuffers) {
  Table t = Create("T.Verify", 1);
  TbVerifyStats s{};
  ASSERT_EQ(TbVerifyRoot(t.name.c_str(), t.root, nullptr, 0, &s), 0);
  EXPECT_EQ(s.height, 1);
  EXPECT_EQ(s.leafNodes, 1);
  EXPECT_EQ(s.emptyLeafNodes, 1);
  tmTxnDesc* tid = Begin();
  for (int i = 0; i < 600; ++i) ASSERT_EQ(Insert(tid, t, Key{i % 3, i}, std::string(40, 'v')), 0);
  ASSERT_EQ(tmEnd(tid), 0);
  ASSERT_EQ(TbVerifyRoot(t.name.c_str(), t.root, nullptr, 0, &s), 0);
  EXPECT_EQ(s.leafRecords, 600);
  // Record lookup of the first leaf.
  unsigned char low[1];
  TbMakeMinusInfinite(low, 1);
  uint32_t page = 0;
  void* leaf = nullptr;
  TbDescendTree(t.root, low, 1, nullptr, BUF_LATCH_SHARED, &page, &leaf);
  int numRecs = TbNodeNumRecs(leaf);
  bufUnlatch(page, 0);
  char name[DB_PAGE_OBJNAME_SIZE];
  ColumnVector v[2] = {};
  char buf[64];
  ASSERT_EQ(tbGetRecordInfo(page, 0, name, v, buf, sizeof(buf)), 0);
  EXPECT_STREQ(name, "T.Verify");
  EXPECT_EQ(tbIntColumn(v[0], -1), 0);
  EXPECT_EQ(tbIntColumn(v[1], -1), 0);
  EXPECT_EQ(tbGetRecordInfo(page, numRecs, name, v, buf, sizeof(buf)), 7);
  EXPECT_EQ(tbGetRecordInfo(t.root, 0, name, v, buf, sizeof(buf)), 9);
  // A text key needs buffer room: the directory's first row.
  tmTxnDesc* other = Begin();
  dbObjDesc* od = nullptr;
  ASSERT_EQ(dbCreateObject(other, "A.Long.Table.Name", DB_OBJ_TABLE, 900, &od), 0);
  ASSERT_EQ(tmEnd(other), 0);
  EXPECT_EQ(tbGetRecordInfo(DB_OBJ_DIRECTORY_ROOT, 0, name, v, buf, 5), TB_RECINFO_SHORT_BUFFER);
  ASSERT_EQ(tbGetRecordInfo(DB_OBJ_DIRECTORY_ROOT, 0, name, v, buf, sizeof(buf)), 0);
  EXPECT_STREQ(name, "$Object_Directory$");
  char rowName[32];
  tbTextColumn(v[0], rowName, sizeof(rowName));
  EXPECT_STREQ(rowName, "A.Long.Table.Name");
  // A leaf whose keys are swapped is out of order.
  void* n = bufLatch(page, BUF_LATCH_EXCLUSIVE);
  unsigned char* p = static_cast<unsigned char*>(n);
  int d0 = 68 + 4 * TbNodeDirOff(n);
  unsigned char save[4];
  std::memcpy(save, p + d0, 4);
  std::memcpy(p + d0, p + d0 + 4, 4);
  std::memcpy(p + d0 + 4, save, 4);
  // The headers' directory indexes follow the swap.
  int h0 = 68 + 4 * DbGet16(p + d0), h1 = 68 + 4 * DbGet16(p + d0 + 4);
  uint16_t x = DbGet16(p + h0 + 2);
  DbPut16(p + h0 + 2, DbGet16(p + h1 + 2));
  DbPut16(p + h1 + 2, x);
  std::string text = dbtest::ConsoleDuring([&] {
    bufUnlatch(page, 0);
    EXPECT_EQ(TbVerifyRoot(t.name.c_str(), t.root, nullptr, 0, &s), 14);
  });
  EXPECT_NE(text.find("is out of order"), std::string::npos) << text;
  n = bufLatch(page, BUF_LATCH_EXCLUSIVE);
  std::memcpy(p + d0 + 4, p + d0, 4);
  std::memcpy(p + d0, save, 4);
  x = DbGet16(p + h0 + 2);
  DbPut16(p + h0 + 2, DbGet16(p + h1 + 2));
  DbPut16(p + h1 + 2, x);
  bufUnlatch(page, 0);
  ASSERT_EQ(TbVerifyRoot(t.name.c_str(), t.root, nullptr, 0, &s), 0);
  // The scan position of an instance: none, then the first leaf's.
  tmTxnDesc* reader = Begin();
  DbOpenInstance* inst = nullptr;
  ASSERT_EQ(dbOpenObject(reader, "T.Verify", 0, &inst), 0);
  int32_t sp = 0, si = 0, sl = 0, sr = 0;
  tbGetScanInfo(inst, &sp, &si, &sl, &sr);
  EXPECT_EQ(sp, -1);
  EXPECT_EQ(sr, -1);
  TbSetScanPos(inst, static_cast<int32_t>(page), 3);
  tbGetScanInfo(inst, &sp, &si, &sl, &sr);
  EXPECT_EQ(sp, static_cast<int32_t>(page));
  EXPECT_EQ(si, 3);
  EXPECT_EQ(sl, -1);  // the first leaf
  EXPECT_NE(sr, -1);
  ASSERT_EQ(tbVerify(inst, 0, &s), 0);
  ASSERT_EQ(tmEnd(reader), 0);
  text = dbtest::ConsoleDuring([&] { tbShowNode(nullptr, t.root, 1, 1); });
  EXPECT_NE(text.find("B-Tree ROOT node: PageAddr=" + std::to_string(t.root)), std::string::npos) << text;
}

}  // namespace

// The object latch under many threads: shared holders never meet an
// exclusive one, exclusive holders are alone, a counter changed only under
// the exclusive latch ends with every change, and every thread ends (the
// waits of both kinds are taken and woken).
TEST_F(TbTreeTest, ObjectLatchExcludesAcrossThreads) {
  tmTxnDesc* tid = Begin();
  dbObjDesc* d = nullptr;
  ASSERT_EQ(dbCreateObject(tid, "Obj.Latch", DB_OBJ_TABLE, 500, &d), 0);
  ASSERT_EQ(tmEnd(tid), 0);
  ASSERT_NE(d, nullptr);
  constexpr int kReaders = 4, kWriters = 2, kRounds = 20000;
  std::atomic<int> shared{0}, exclusive{0}, faults{0};
  long counter = 0;  // changed only under the exclusive latch
  std::vector<std::thread> threads;
  for (int t = 0; t < kReaders + kWriters; ++t) {
    bool writer = t >= kReaders;
    threads.emplace_back([&, writer] {
      DbOpenInstance inst{};
      inst.objP = d;
      for (int r = 0; r < kRounds; ++r) {
        if (writer) {
          dbObjXLatch(&inst);
          if (exclusive.fetch_add(1) != 0 || shared.load() != 0) faults.fetch_add(1);
          ++counter;
          exclusive.fetch_sub(1);
        } else {
          dbObjSLatch(&inst);
          shared.fetch_add(1);
          if (exclusive.load() != 0) faults.fetch_add(1);
          shared.fetch_sub(1);
        }
        dbObjUnlatch(&inst);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_EQ(counter, static_cast<long>(kWriters) * kRounds);
  // Free again: an exclusive latch is had at once and released.
  DbObjDescXLatch(d);
  DbObjDescUnlatch(d);
}
