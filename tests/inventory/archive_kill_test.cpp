// An archive conversion killed part way: a child process (a fork and exec
// of this test program) starts the server role's database on the test's
// volumes and converts node 5; after its first committed group of changes
// the test kills it with SIGKILL. The node is then not converted, and the
// next run converts it completely with the index matching the copies.
#include <cstdlib>
#include <map>
#include <string>

#include "inventory/im_archive.h"
#include "inventory/im_convert.h"
#include "inventory/im_int.h"
#include "inventory/im_xi.h"
#include "tests/inventory/kill_child.h"

namespace {

constexpr int32_t kNode = 5;
constexpr int kCopies = 3000;
constexpr const char* kCommitted = "Committed 48 changes";

PackedDate Day() { return PackedDate{126, 12, 1, 10, 0, 0}; }

class ArchiveConvertKill : public imkill::KillFixture {
 protected:
  static void Seed() {
    ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
      ASSERT_EQ(imAddNodeId(t, kNode), 0);
      ASSERT_EQ(imAddFs(t, kNode, "/fs", 3, "EXT", 3, nullptr, 0, '/', 0, 0, 0, 0, 0), 0);
    }));
    // The copies in groups of transactions, each under one of 30
    // descriptions, and the node marked converted with no index at all.
    for (int base = 0; base < kCopies; base += 500) {
      ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
        for (int i = base; i < base + 500; ++i) {
          ColumnVector arch[15] = {};
          unsigned char date[PACKED_DATE_LENGTH];
          std::string ll = "/f" + std::to_string(100000 + i), descr = "d" + std::to_string(i % 30);
          im::Int32(arch[0], kNode);
          im::Int32(arch[1], 1);
          im::Int8(arch[2], 2);
          im::Text(arch[3], "/dir");
          im::Text(arch[4], ll.data(), static_cast<int>(ll.size()));
          im::Int32(arch[5], 1);
          im::Int64(arch[6], 1000 + static_cast<uint64_t>(i));
          im::Date(arch[7], date, Day());
          im::Text(arch[9], "owner");
          im::Text(arch[10], descr.data(), static_cast<int>(descr.size()));
          im::Int32(arch[11], 1);
          ASSERT_EQ(InsertTables(t, 0, Day(), nullptr, arch, nullptr, nullptr), 0);
        }
      }));
    }
    ASSERT_TRUE(InTransaction([](tmTxnDesc* t) { ASSERT_EQ(InsertTombstone(&t, kNode), 0); }));
  }
  static bool Converted() {
    int converted = -1;
    InTransaction([&](tmTxnDesc* t) { ASSERT_EQ(ImIsArchConverted(t, kNode, 1, nullptr, &converted), 0); });
    return converted == 1;
  }
  // The index rows per description id, and the description rows' counts
  // by id.
  static void Index(std::map<int32_t, int>* rows, std::map<int32_t, int>* counts, int* descriptions) {
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ColumnVector row[11];
      unsigned char buffer[TB_ROW_BUFFER_SIZE];
      ASSERT_EQ(tbOpen(t, "Arch.Description.Objects", &h), 0);
      ASSERT_EQ(tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0), 0);
      while (tbFetchNext(h, row, buffer, sizeof buffer) == 0)
        if (tbIntColumn(row[0], 0) == kNode) ++(*rows)[tbIntColumn(row[1], 0)];
      ASSERT_EQ(tbOpen(t, "Archive.Descriptions", &h), 0);
      ASSERT_EQ(tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0), 0);
      while (tbFetchNext(h, row, buffer, sizeof buffer) == 0) {
        if (tbIntColumn(row[0], 0) != kNode) continue;
        ++*descriptions;
        (*counts)[tbIntColumn(row[3], 0)] = tbIntColumn(row[4], 0);
      }
    });
  }
};

TEST_F(ArchiveConvertKill, ARunKilledPartWayIsCompletedByTheNext) {
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) { ASSERT_EQ(imInstall(t, Day()), 0); }));
  ASSERT_EQ(imInit(0, 0, 0, 0, 0, 0), 0);
  Seed();
  imTerm();
  ASSERT_FALSE(HasFailure());

  KillChildAt("ArchiveConvertKillChild.Run", "ZOZ_IM_ARCHKILL_CHILD", kCommitted);
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(imInit(0, 0, 0, 0, 0, 0), 0);
  EXPECT_FALSE(Converted()) << "a run cut short leaves the node not converted";
  std::map<int32_t, int> rows, counts;
  int descriptions = 0;
  Index(&rows, &counts, &descriptions);
  int partial = 0;
  for (const auto& [id, n] : rows) partial += n;
  EXPECT_GT(partial, 0) << "a committed group of the killed run stays";
  EXPECT_LT(partial, kCopies) << "the kill came after the end of the run";

  im::ArchRec* r = im::AllocArchRec(nullptr, Day(), "ALPHA", kNode, 0, 0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(im::DoConvert(r), 0);
  im::FreeArchRec(r);
  EXPECT_TRUE(Converted());
  rows.clear();
  counts.clear();
  descriptions = 0;
  Index(&rows, &counts, &descriptions);
  int total = 0;
  for (const auto& [id, n] : rows) total += n;
  EXPECT_EQ(total, kCopies);
  EXPECT_EQ(descriptions, 30);
  EXPECT_EQ(rows, counts) << "each description counts its index rows";
  imTerm();
}

// The killed run: the engine on the parent's volumes (restart recovery),
// the trace of its commits on standard output, the conversion of node 5.
class ArchiveConvertKillChild : public imkill::KilledChild {};

TEST_F(ArchiveConvertKillChild, Run) {
  const char* dir = std::getenv("ZOZ_IM_ARCHKILL_CHILD");
  if (dir == nullptr) GTEST_SKIP() << "runs only as the conversion test's child";
  StartEngine(dir, "ARCHUTIL");
  if (imInit(0, 0, 0, 0, 0, 0) != 0) _exit(5);
  im::ArchRec* r = im::AllocArchRec(nullptr, Day(), "ALPHA", kNode, 0, 0);
  int rc = im::DoConvert(r);
  _exit(rc == 0 ? 0 : 6);
}

}  // namespace
