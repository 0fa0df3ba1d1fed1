// The leaf an insert remembers for the next one (TbInsertHint) on a real
// database and log volume: the keys it must not take and the changes that
// must make it go (another handle's split, the leaf emptied, freed and
// taken again), duplicates refused through it, trees built through it equal
// to trees built without it in every key order, and a killed process whose
// committed rows (inserted through it) are all there after the restart and
// whose uncommitted batch left nothing.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "database/tbtree.h"
#include "table/tb.h"
#include "tests/database/db_engine_test_support.h"
#include "tests/database/tb_rows_test_support.h"
#include "tests/support/process.h"

namespace {

using dbengine::DbEngineFixture;
using tbrows::DecodeData;
using tbrows::EncodeData;
using tbrows::EncodeKey;
using tbrows::Key;
using tbrows::Rows;

std::string Value(Key k) { return std::to_string(k.first) + ":" + std::to_string(k.second) + std::string(90, 'v'); }

struct Table {
  std::string name;
  uint32_t root = 0;
  int partCols = 0;
};

// A committed empty tree of its own root page (word format).
Table CreateTable(tmTxnDesc* tid, const std::string& name, int partCols) {
  Table t;
  t.name = name;
  t.partCols = partCols;
  EXPECT_EQ(dbAllocPage(tid, &t.root), 0);
  void* p = bufLatch(t.root, BUF_LATCH_NEW);
  TbInitNode(p, DB_TBROOT_PAGE, name.c_str(), 0, 1, 0);
  TbNodeSetCols(p, partCols + 2, partCols + 1, partCols);
  EXPECT_EQ(dbInitPage(tid, t.root, p), 0);
  bufUnlatch(t.root, 1);
  return t;
}

// An insert as the table layer makes it: the split when the leaf is full,
// then the insert again. `hint` null: no remembered leaf.
int Insert(tmTxnDesc* tid, const Table& t, Key k, TbInsertHint* hint, const std::string& value = "") {
  auto key = EncodeKey(t.partCols, k);
  auto data = EncodeData(value.empty() ? Value(k) : value);
  for (;;) {
    int rc = TbDirectInsert(tid, t.root, TB_MODE_UPDATE, Lsn{0, 0}, key.data(), static_cast<int>(key.size()),
                            data.data(), static_cast<int>(data.size()), t.partCols + 2, nullptr, hint);
    if (rc != TB_TREE_SPLIT) return rc;
    rc = TbSplitTree(tid, nullptr, t.root, key.data(), static_cast<int>(key.size()), static_cast<int>(data.size()),
                     nullptr);
    if (rc != 0) return rc;
  }
}

int Delete(tmTxnDesc* tid, const Table& t, Key k) {
  auto key = EncodeKey(t.partCols, k);
  unsigned char buf[2100];
  int len = 0;
  int rc = TbDirectDelete(tid, t.root, TB_MODE_UPDATE, Lsn{0, 0}, key.data(), static_cast<int>(key.size()), buf,
                          sizeof(buf), &len);
  if (rc == TB_TREE_MERGE) rc = TbMergeTree(tid, t.root, key.data(), static_cast<int>(key.size()));
  return rc;
}

// One leaf as the sibling chain gives it: its page and its keys.
struct Leaf {
  uint32_t page;
  std::vector<Key> keys;
  std::vector<std::string> values;
};

std::vector<Leaf> Leaves(const Table& t) {
  std::vector<Leaf> out;
  tbrows::WalkLeaves(t.root, t.partCols, [&](uint32_t page, const std::vector<std::pair<Key, std::string>>& rows) {
    Leaf l{page, {}, {}};
    for (const auto& [key, value] : rows) {
      l.keys.push_back(key);
      l.values.push_back(value);
    }
    out.push_back(l);
  });
  return out;
}

// The leaf that holds `k`, or 0.
uint32_t LeafOf(const Table& t, Key k) {
  for (const Leaf& l : Leaves(t))
    if (std::find(l.keys.begin(), l.keys.end(), k) != l.keys.end()) return l.page;
  return 0;
}

// The separators of a tree of two levels: the root's entries, in order.
std::vector<int> Separators(const Table& t) {
  std::vector<int> out;
  void* root = bufLatch(t.root, BUF_LATCH_SHARED);
  EXPECT_EQ(TbNodeLevel(root), 1);
  for (int i = 0; i + 1 < TbNodeNumRecs(root); ++i) {
    int kl = 0;
    const unsigned char* k = TbNodeKey(root, i, &kl);
    ColumnVector v{};
    EXPECT_GE(TbDecodeCols(k, kl, 1, nullptr, 0, &v), 0);
    out.push_back(tbIntColumn(v, 0));
  }
  bufUnlatch(t.root, 0);
  return out;
}

class TbInsertHintTest : public DbEngineFixture {
 protected:
  void SetUp() override {
    DbEngineFixture::SetUp();
    StartEngine(9, 41);
    ASSERT_EQ(bufChangeEmptyList(1024 * 4), 0);
  }

  // The tree is sound and holds exactly `expected`, leaf by leaf in order.
  static void Check(const Table& t, const Rows& expected, const std::string& phase) {
    TbVerifyStats stats{};
    int rc = -1;
    std::string text = dbtest::ConsoleDuring([&] { rc = TbVerifyRoot(t.name.c_str(), t.root, nullptr, 0, &stats); });
    ASSERT_EQ(rc, 0) << phase << ": " << text;
    Rows got;
    for (const Leaf& l : Leaves(t))
      for (size_t i = 0; i < l.keys.size(); ++i) got[l.keys[i]] = l.values[i];
    ASSERT_EQ(stats.leafRecords, static_cast<int32_t>(expected.size())) << phase;
    ASSERT_TRUE(got == expected) << phase;
  }
};

// Keys 0, 10, 20, ... in key order give full leaves whose separators are
// their last keys. The leaf L at position 1 then loses its last record (its
// separator stays above its new last key) and its first but one, so that it
// has room, and a hint remembers it through an insert inside it. Each case
// inserts one key through that hint: where it may be taken and where the
// full descent must decide.
TEST_F(TbInsertHintTest, AHintTakesOnlyKeysThatNoOtherLeafCanHold) {
  enum Where { kL, kRight, kLeft };
  struct Case {
    const char* name;
    int leafIndex;  // the leaf the hint remembers
    // The key from L's first and last keys, its separator s and the
    // neighbour's first key r.
    int (*key)(int first, int last, int s, int r);
    bool hinted;    // the insert goes to the remembered leaf without the descent
    int rc;
    Where where;
  };
  const Case cases[] = {
      {"inside the leaf", 1, [](int f, int, int, int) { return f + 25; }, true, TB_TREE_OK, kL},
      {"equal to a record inside", 1, [](int f, int, int, int) { return f + 30; }, true, TB_TREE_DUPLICATE, kL},
      {"equal to the last key", 1, [](int, int l, int, int) { return l; }, true, TB_TREE_DUPLICATE, kL},
      {"past the last key, below the separator", 1, [](int, int l, int, int) { return l + 5; }, true, TB_TREE_OK,
       kL},
      {"equal to the separator", 1, [](int, int, int s, int) { return s; }, false, TB_TREE_OK, kL},
      {"past the separator, below the neighbour's first", 1, [](int, int, int s, int) { return s + 5; }, false,
       TB_TREE_OK, kRight},
      {"equal to the neighbour's first key", 1, [](int, int, int, int r) { return r; }, false, TB_TREE_DUPLICATE,
       kRight},
      {"beyond the neighbour's first key", 1, [](int, int, int, int r) { return r + 15; }, false, TB_TREE_OK, kRight},
      {"equal to the first key", 1, [](int f, int, int, int) { return f; }, false, TB_TREE_DUPLICATE, kL},
      {"below the first key", 1, [](int f, int, int, int) { return f - 5; }, false, TB_TREE_OK, kL},
      {"below the left neighbour's last key", 1, [](int f, int, int, int) { return f - 25; }, false, TB_TREE_OK,
       kLeft},
      {"beyond the last key of the last leaf", -1, [](int, int l, int, int) { return l + 1000; }, true, TB_TREE_OK,
       kL},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tmTxnDesc* tid = Begin();
    Table t = CreateTable(tid, "Hint.Cases" + std::to_string(n++), 0);
    Rows rows;
    for (int k = 0; k < 1600; k += 10) {
      ASSERT_EQ(Insert(tid, t, {0, k}, nullptr), TB_TREE_OK);
      rows[{0, k}] = Value({0, k});
    }
    std::vector<Leaf> leaves = Leaves(t);
    ASSERT_GE(leaves.size(), 4u);
    std::vector<int> seps = Separators(t);
    ASSERT_EQ(seps.size(), leaves.size() - 1);
    size_t at = c.leafIndex >= 0 ? static_cast<size_t>(c.leafIndex) : leaves.size() - 1;
    const Leaf& L = leaves[at];
    ASSERT_GE(L.keys.size(), 5u);
    // Room in L, and (not in the last leaf) its separator above its last key.
    Key gone = L.keys[1];
    ASSERT_EQ(Delete(tid, t, gone), TB_TREE_OK);
    rows.erase(gone);
    if (at + 1 < leaves.size()) {
      ASSERT_EQ(Delete(tid, t, L.keys.back()), TB_TREE_OK);
      rows.erase(L.keys.back());
      ASSERT_EQ(Separators(t), seps) << "a delete moved a separator";
    }
    std::vector<Leaf> now = Leaves(t);
    ASSERT_EQ(now.size(), leaves.size());
    int first = now[at].keys.front().second, last = now[at].keys.back().second;
    int s = at + 1 < leaves.size() ? seps[at] : 0;
    int r = at + 1 < leaves.size() ? now[at + 1].keys.front().second : 0;
    ASSERT_LT(last, s == 0 ? last + 1 : s);
    TbInsertHint hint{};
    TbInsertHintReset(&hint);
    ASSERT_EQ(Insert(tid, t, gone, &hint), TB_TREE_OK);
    rows[gone] = Value(gone);
    ASSERT_EQ(hint.used, 0) << "a new hint knows no leaf";
    ASSERT_EQ(hint.page, static_cast<int32_t>(L.page));

    Key k{0, c.key(first, last, s, r)};
    EXPECT_EQ(Insert(tid, t, k, &hint, "case row"), c.rc);
    EXPECT_EQ(hint.used, c.hinted ? 1 : 0);
    if (c.rc == TB_TREE_OK) rows[k] = "case row";
    // A neighbour is full: the row may have gone to the new half of its
    // split, but never to L.
    if (c.where == kL)
      EXPECT_EQ(LeafOf(t, k), L.page);
    else
      EXPECT_NE(LeafOf(t, k), L.page);
    Check(t, rows, c.name);
    ASSERT_EQ(tmEnd(tid), 0);
  }
}

// A hint whose leaf has changed since goes, and the descent decides: a
// split by another handle between two inserts of this one, a leaf emptied
// by deletes and merged away, its page freed and taken again as a leaf of a
// lower range, and a leaf filled through the hint until it splits.
TEST_F(TbInsertHintTest, AHintWhoseLeafChangedIsDropped) {
  tmTxnDesc* tid = Begin();
  Table t = CreateTable(tid, "Hint.Changed", 0);
  Rows rows;
  auto put = [&](Key k, TbInsertHint* h) {
    ASSERT_EQ(Insert(tid, t, k, h), TB_TREE_OK) << k.second;
    rows[k] = Value(k);
  };
  for (int k = 0; k < 6000; k += 20) put({0, k}, nullptr);
  std::vector<Leaf> leaves = Leaves(t);
  ASSERT_GE(leaves.size(), 6u);

  // Another handle splits the remembered leaf: this handle's next insert,
  // above the leaf's first key, descends.
  TbInsertHint mine{}, other{};
  TbInsertHintReset(&mine);
  TbInsertHintReset(&other);
  int base = leaves[2].keys.front().second;
  put({0, base + 1}, &mine);
  ASSERT_GE(mine.page, 0);
  size_t count = Leaves(t).size();
  for (int i = 2; i < 20; ++i) put({0, base + i}, &other);
  ASSERT_GT(Leaves(t).size(), count) << "the other handle's inserts split no leaf";
  put({0, base + 21}, &mine);
  EXPECT_EQ(mine.used, 0);
  Check(t, rows, "after another handle's split");
  // The leaf the descent found is remembered: within two more inserts in
  // key order the hint is used again.
  put({0, base + 22}, &mine);
  put({0, base + 23}, &mine);
  EXPECT_EQ(mine.used, 1);
  Check(t, rows, "after the next inserts in key order");

  // The remembered leaf emptied by deletes, merged away and its page freed;
  // inserts at the start of the tree split until a new leaf takes the page.
  std::vector<Leaf> before = Leaves(t);
  TbInsertHint stale{};
  TbInsertHintReset(&stale);
  put({0, before[before.size() - 2].keys.front().second + 1}, &stale);
  ASSERT_GE(stale.boundLen, 0) << "the remembered leaf is not the last";
  const uint32_t E = static_cast<uint32_t>(stale.page);
  std::vector<Key> emptied;
  for (const Leaf& l : Leaves(t))
    if (l.page == E) emptied = l.keys;
  ASSERT_FALSE(emptied.empty());
  for (Key k : emptied) {
    ASSERT_EQ(Delete(tid, t, k), TB_TREE_OK);
    rows.erase(k);
  }
  for (const Leaf& l : Leaves(t)) ASSERT_NE(l.page, E) << "the emptied leaf was not merged away";
  ASSERT_EQ(tmEnd(tid), 0);
  tid = Begin();
  bool reused = false;
  for (int k = 1; k < 400 && !reused; ++k) {
    for (int j = 1; j < 20; j += 4) put({0, -k * 20 - j}, nullptr);
    for (const Leaf& l : Leaves(t)) reused = reused || l.page == E;
  }
  ASSERT_TRUE(reused) << "no split took the freed page again";
  // The page now holds keys far below the old range; a key above its last
  // record and below the old separator must not go there.
  Key late{0, emptied.back().second - 1};
  put(late, &stale);
  EXPECT_EQ(stale.used, 0);
  EXPECT_NE(LeafOf(t, late), E);
  Check(t, rows, "after the freed leaf was taken again");

  // Filled through the hint: the insert that needs the split goes through
  // it, and the tree stays sound.
  TbInsertHint fill{};
  TbInsertHintReset(&fill);
  int hinted = 0;
  int top = 100000;
  for (int k = 0; k < 300; ++k) {
    put({0, top + k}, &fill);
    hinted += fill.used;
  }
  EXPECT_GT(hinted, 270) << "inserts in key order at the end of the tree went through the hint";
  Check(t, rows, "after filling the last leaf through the hint");
  ASSERT_EQ(tmEnd(tid), 0);
}

// Trees built through one hint equal, leaf by leaf and record by record,
// those built by the same inserts without it; in key order most inserts go
// through the hint.
TEST_F(TbInsertHintTest, TreesBuiltThroughTheHintEqualTreesBuiltWithout) {
  struct Order {
    const char* name;
    int partCols;
    int minHinted;  // percent of inserts through the hint at least
  };
  const Order orders[] = {
      {"ascending", 0, 90},      {"descending", 0, 0},        {"random", 0, 0},
      {"ascending runs", 0, 60}, {"ascending runs, partitioned", 1, 60}, {"random, partitioned", 1, 0},
  };
  int n = 0;
  for (const Order& o : orders) {
    SCOPED_TRACE(o.name);
    std::mt19937 rng(1234 + static_cast<uint32_t>(n));
    std::vector<Key> keys;
    std::string name = o.name;
    if (name == "ascending") {
      for (int k = 0; k < 1500; ++k) keys.push_back({0, k});
    } else if (name == "descending") {
      for (int k = 1500; k > 0; --k) keys.push_back({0, k});
    } else if (name.rfind("random", 0) == 0) {
      for (int k = 0; k < 1500; ++k) keys.push_back({o.partCols > 0 ? k % 3 : 0, static_cast<int>(rng() % 100000)});
    } else {
      // Batches of rows in key order that start anywhere: the catalogue's
      // rows of one object after another.
      for (int run = 0; run < 30; ++run) {
        int start = static_cast<int>(rng() % 50000) * 2;
        int part = o.partCols > 0 ? static_cast<int>(rng() % 3) : 0;
        for (int k = 0; k < 50; ++k) keys.push_back({part, start + k});
      }
    }
    tmTxnDesc* tid = Begin();
    Table with = CreateTable(tid, "Hint.With" + std::to_string(n), o.partCols);
    Table without = CreateTable(tid, "Hint.Without" + std::to_string(n), o.partCols);
    ++n;
    TbInsertHint hint{};
    TbInsertHintReset(&hint);
    Rows rows;
    int hinted = 0;
    for (Key k : keys) {
      int a = Insert(tid, with, k, &hint);
      int b = Insert(tid, without, k, nullptr);
      ASSERT_EQ(a, b) << k.first << "," << k.second;
      ASSERT_EQ(a, rows.count(k) ? TB_TREE_DUPLICATE : TB_TREE_OK);
      hinted += hint.used;
      rows[k] = Value(k);
    }
    EXPECT_GE(hinted * 100, o.minHinted * static_cast<int>(keys.size()));
    Check(with, rows, "with the hint");
    Check(without, rows, "without the hint");
    std::vector<Leaf> a = Leaves(with), b = Leaves(without);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i].keys, b[i].keys) << "leaf " << i;
    ASSERT_EQ(tmEnd(tid), 0);
  }
}

// ---------------------------------------------------------------------------
// A process killed with rows inserted through the hint
// ---------------------------------------------------------------------------

constexpr int kBatch = 600;

// Kind 1: the first batch committed (count: its inserts that went through
// the hint); kind 2: the second batch placed and written to the volume,
// uncommitted.
struct Report {
  int32_t kind;
  int32_t count;
};

class TbInsertHintCrashChild : public DbEngineFixture {};

TEST_F(TbInsertHintCrashChild, Run) {
  const char* dir = std::getenv("ZOZ_TB_HINT_CHILD");
  if (dir == nullptr) GTEST_SKIP() << "runs only as the crash test's child";
  int fd = std::atoi(std::getenv("ZOZ_TB_HINT_FD"));
  Table t{"Hint.Crash", static_cast<uint32_t>(std::atoi(std::getenv("ZOZ_TB_HINT_ROOT"))), 0};
  ASSERT_EQ(chdir(dir), 0);
  if (lvmInit(0, 0, 0, 0) != 0) _exit(3);
  pkSetServerRole(1);
  if (tmInit(8, 0) != 0) _exit(3);
  if (dbInit(0, 64, 0, 0, 0, 0, 0, 0, 0) != 0) _exit(3);
  auto send = [&](Report r) {
    if (write(fd, &r, sizeof(r)) != static_cast<ssize_t>(sizeof(r))) _exit(4);
  };
  TbInsertHint hint{};
  TbInsertHintReset(&hint);
  tmTxnDesc* tid = Begin();
  int hinted = 0;
  for (int k = 0; k < kBatch; ++k) {
    if (Insert(tid, t, {0, k * 2}, &hint) != TB_TREE_OK) _exit(5);
    hinted += hint.used;
  }
  if (tmEnd(tid) != 0) _exit(6);
  send(Report{1, hinted});
  // The second batch interleaves with the first and runs past its end; its
  // pages reach the volume before the kill, so the restart must undo them.
  tid = Begin();
  for (int k = 0; k < kBatch * 2; ++k)
    if (Insert(tid, t, {0, k * 2 + 1 + (k >= kBatch ? kBatch * 2 : 0)}, &hint) != TB_TREE_OK) _exit(7);
  dbForceFlush();
  send(Report{2, 0});
  for (;;) pause();
}

TEST_F(TbInsertHintTest, RowsInsertedThroughTheHintSurviveAKillAndAnUncommittedBatchLeavesNone) {
  tmTxnDesc* tid = Begin();
  Table t = CreateTable(tid, "Hint.Crash", 0);
  ASSERT_EQ(tmEnd(tid), 0);
  HaltEngine();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  zoztest::ProcOptions options;
  options.setEnv = {{"ZOZ_TB_HINT_CHILD", dir_.path()},
                    {"ZOZ_TB_HINT_FD", std::to_string(fds[1])},
                    {"ZOZ_TB_HINT_ROOT", std::to_string(t.root)},
                    {"TMPDIR", dir_.path()}};
  options.keepFds = {fds[1]};
  options.outputFile = dir_.file("child.out");
  auto child = zoztest::StartTestChild("TbInsertHintCrashChild.Run", options);
  close(fds[1]);
  std::vector<Report> got;
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 20000) <= 0) break;
    Report r{};
    if (read(fds[0], &r, sizeof(r)) != static_cast<ssize_t>(sizeof(r))) break;
    got.push_back(r);
    if (r.kind == 2) break;
  }
  child->signal(SIGKILL);
  zoztest::ProcResult ended = child->wait(20000);
  close(fds[0]);
  ASSERT_FALSE(ended.timedOut);
  ASSERT_EQ(ended.signal, SIGKILL) << "child exit " << ended.status << ": " << dir_.read("child.out");
  ASSERT_EQ(got.size(), 2u) << dir_.read("child.out");
  EXPECT_GT(got[0].count, kBatch * 9 / 10) << "the first batch did not go through the hint";
  RestartEngine();
  if (HasFailure()) return;
  Rows rows;
  for (int k = 0; k < kBatch; ++k) rows[{0, k * 2}] = Value({0, k * 2});
  Check(t, rows, "after the restart");
  // The restarted tree takes the rows again, through a new hint.
  TbInsertHint hint{};
  TbInsertHintReset(&hint);
  tid = Begin();
  for (int k = 0; k < 50; ++k) {
    ASSERT_EQ(Insert(tid, t, {0, k * 2 + 1}, &hint), TB_TREE_OK);
    rows[{0, k * 2 + 1}] = Value({0, k * 2 + 1});
  }
  ASSERT_EQ(Insert(tid, t, {0, 10}, &hint), TB_TREE_DUPLICATE);
  ASSERT_EQ(tmEnd(tid), 0);
  Check(t, rows, "after inserts once restarted");
}

}  // namespace
