// The conversion of the old group-member table killed part way: a child
// process (a fork and exec of this test program) starts the server role's
// database on the test's volumes and the inventory, whose start converts
// "Group.Members" batch by batch; once the first batch is committed the
// test kills it with SIGKILL. The next start resumes and converts the rest:
// every group ends up converted exactly once, groups waiting for deletion
// as their marker alone.
#include <cstdlib>
#include <set>
#include <tuple>

#include "inventory/im.h"
#include "inventory/im_int.h"
#include "tests/inventory/backup_seed.h"
#include "tests/inventory/kill_child.h"

namespace {

using localdb::Int32;
using localdb::Int64;

using Row = std::tuple<int32_t, int32_t, uint64_t, uint64_t>;  // node, fs, group, member

constexpr int kGroups = 1200;
constexpr const char* kConverted = "rows of Group.Members converted";

class ConvertKill : public imkill::KillFixture {
 protected:
  static void Add(TableHandle* h, std::initializer_list<ColumnVector> columns) {
    ColumnVector row[12]{};
    int i = 0;
    for (const ColumnVector& c : columns) row[i++] = c;
    ASSERT_EQ(tbInsert(h, row), 0);
  }
  static void AddOwner(TableHandle* ids, uint64_t objId, int32_t node, int32_t fs) {
    ColumnVector copyType{};
    im::Int16(copyType, 1);
    Add(ids, {Int64(0, static_cast<uint32_t>(objId)), copyType, Int32(node), Int32(fs)});
  }
  static int Count(const char* table) {
    int n = 0;
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, table, &h), 0);
      ASSERT_EQ(tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0), 0);
      ColumnVector row[4];
      unsigned char buffer[128];
      while (tbFetchNext(h, row, buffer, sizeof buffer) == 0) ++n;
    });
    return n;
  }
  static std::set<Row> Groups() { return bkseed::GroupRows(); }
};

TEST_F(ConvertKill, AStartKilledMidConversionIsResumedByTheNext) {
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) { ASSERT_EQ(imInstall(t, PackedDate{126, 12, 1, 10, 0, 0}), 0); }));
  CreateTable("Group.Members", 2, 2);
  // Groups of two members whose leader has a row; every third group's
  // leader has none and a (leader, 0) row: that group waits for deletion
  // and becomes one marker with the node and file space of its first
  // member. Groups of two and three rows put the batch ends at every
  // place of a group.
  std::set<Row> expected;
  int rows = 0;
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
    TableHandle *members = nullptr, *ids = nullptr;
    ASSERT_EQ(tbOpen(t, "Group.Members", &members), 0);
    ASSERT_EQ(tbOpen(t, "Object.Ids", &ids), 0);
    for (int g = 0; g < kGroups; ++g) {
      uint64_t leader = 100000 + static_cast<uint64_t>(g) * 10;
      int32_t node = 5 + g % 3, fs = 1 + g % 4;
      bool waiting = g % 3 == 2;
      if (waiting) {
        Add(members, {Int64(0, static_cast<uint32_t>(leader)), Int64(0, 0)});
        ++rows;
        expected.insert({0, 0, (static_cast<uint64_t>(node) << 32) | static_cast<uint32_t>(fs), leader});
      } else {
        AddOwner(ids, leader, node, fs);
      }
      for (uint64_t m = leader + 1; m <= leader + 2; ++m) {
        AddOwner(ids, m, node, fs);
        Add(members, {Int64(0, static_cast<uint32_t>(leader)), Int64(0, static_cast<uint32_t>(m))});
        ++rows;
        if (!waiting) expected.insert({node, fs, leader, m});
      }
    }
  }));
  ASSERT_GT(rows, 10 * 256) << "enough batches that the kill lands mid-way";

  KillChildAt("ConvertKillChild.Run", "ZOZ_IM_CONVERT_CHILD", kConverted);
  ASSERT_FALSE(HasFailure());
  int left = Count("Group.Members");
  std::set<Row> partial = Groups();
  EXPECT_GT(left, 0) << "the kill came after the end of the conversion";
  EXPECT_LT(left, rows);
  EXPECT_FALSE(partial.empty());
  for (const Row& r : partial) EXPECT_EQ(expected.count(r), 1u) << "a committed batch holds only right rows";

  ASSERT_EQ(imInit(0, 0, 0, 0, 0, 0), 0);
  imTerm();
  InTransaction([&](tmTxnDesc* t) {
    TableHandle* h = nullptr;
    EXPECT_NE(tbOpen(t, "Group.Members", &h), 0) << "the old table is destroyed at the end";
  });
  EXPECT_EQ(Groups(), expected);
}

// The killed start: the engine on the parent's volumes (restart recovery),
// a trace of the conversion's batches on standard output, the inventory's
// start. It is killed before it gets to its end.
class ConvertKillChild : public imkill::KilledChild {};

TEST_F(ConvertKillChild, Run) {
  const char* dir = std::getenv("ZOZ_IM_CONVERT_CHILD");
  if (dir == nullptr) GTEST_SKIP() << "runs only as the conversion test's child";
  StartEngine(dir, "GROUP");
  int rc = imInit(0, 0, 0, 0, 0, 0);
  _exit(rc == 0 ? 0 : 5);
}

}  // namespace
