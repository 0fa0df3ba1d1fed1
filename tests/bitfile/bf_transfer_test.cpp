// The inaccessible-volume list of a storage-pool process and the transfer
// of disk bitfiles with the deletion of their moved sequential copies, in
// the server role on a local catalogue. The disk store's transfer and the
// deletion of a moved copy belong to the storage-pool processes, which are
// played by a double; aliases come from the real aggregate tables.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bitfile/bf.h"
#include "bitfile/bf_int.h"
#include "bitfile/df_int.h"
#include "kernel/tm.h"
#include "storage/ss_int.h"
#include "tests/bitfile/bf_test_support.h"
#include "tests/bitfile/bf_command_fixture.h"
#include "tests/database/db_test_support.h"
#include "tests/support/command_fixture.h"

namespace {

using namespace bftest;

// The storage-pool processes' side of a transfer: what the disk store
// hands back and what each deletion of a moved copy answers. A deletion
// that succeeds writes an attribute row in the batch, so that a committed
// batch leaves it and an aborted one does not.
struct ProcessesDoubleForTest {
  int transferRc = 0;
  bool batch = false;
  std::vector<uint64_t> moved;
  int32_t files = 0;
  uint64_t bytes = 0;
  std::map<uint64_t, int> deleteRc;  // 0 when not listed
  std::vector<uint64_t> offered;
  std::vector<uint64_t> deleted;
  uint64_t rowBase = 9000;  // the attribute row of a deletion: rowBase + bitfile id
};
ProcessesDoubleForTest* gProc = nullptr;

int TransferDouble(tmTxnDesc*, void*, int32_t srvId, uint64_t bitfileId, int32_t, int32_t, int32_t, int32_t* files,
                   uint64_t* bytes, tmTxnDesc** batch, dfBitfile** head, dfBitfile** tail, int32_t* count,
                   uint64_t* pending) {
  gProc->offered.push_back(bitfileId);
  *files = gProc->files;
  *bytes = gProc->bytes;
  *batch = nullptr;
  if (gProc->batch && tmBegin(batch) != 0) return 87;
  for (uint64_t id : gProc->moved) {
    auto* b = static_cast<dfBitfile*>(PK_ALLOC(sizeof(dfBitfile)));
    std::memset(b, 0, sizeof *b);
    b->srvId = srvId;
    b->bitfileId = id;
    if (*tail != nullptr) (*tail)->next = b;
    else *head = b;
    *tail = b;
    ++*count;
    *pending += 100;
  }
  return gProc->transferRc;
}

int DeleteDouble(tmTxnDesc* batch, int32_t, int32_t, uint64_t bitfileId) {
  auto it = gProc->deleteRc.find(bitfileId);
  int rc = it != gProc->deleteRc.end() ? it->second : 0;
  if (rc == 0) {
    gProc->deleted.push_back(bitfileId);
    return SeedAggrAttrs(batch, gProc->rowBase + bitfileId, 1, 1, 1);
  }
  return rc;
}

class BfTransfer : public BitfileCommandFixture {
 protected:
  void UseNeighbours() override {
    BfNeighbourVector v = NeighboursDoubleForTest();
    v.dfTransferBitFile = TransferDouble;
    v.afDeleteMovedBitfile = DeleteDouble;
    bf::SetNeighboursForTest(&v);
    gProc = &proc_;
  }
  void TearDown() override {
    BitfileCommandFixture::TearDown();
    gProc = nullptr;
  }
  static bool HasAttrRow(uint64_t aggrId) {
    bool found = false;
    InTransaction([&](tmTxnDesc* t) {
      uint64_t size = 0, logSize = 0;
      int32_t files = 0;
      found = BfGetAggrAttributes(t, 0, aggrId, 0, &size, &logSize, &files) == 0;
    });
    return found;
  }
  ProcessesDoubleForTest proc_;
};

TEST_F(BfTransfer, AVolumeFoundInaccessibleTwiceIsListedOnceAndNamedEachTime) {
  bfVolList list{};
  ASSERT_EQ(bfVolListInit(&list), 0);
  SegmentDesc segs[2] = {};
  segs[0].volId = 3;
  segs[1].volId = 7;
  EXPECT_EQ(BfSegmentsOnInaccessVols(segs, 2, &list), 0) << "an empty list holds no volume";
  std::string console = dbtest::ConsoleDuring([&] {
    InTransaction([&](tmTxnDesc* t) {
      EXPECT_EQ(BfAddInaccessVol(t, 7, &list, 1278), 0);
      EXPECT_EQ(BfAddInaccessVol(t, 7, &list, 1278), 0);
    });
  });
  EXPECT_EQ(list.count, 1);
  size_t first = console.find("VOL7");
  ASSERT_NE(first, std::string::npos) << console;
  EXPECT_NE(console.find("VOL7", first + 4), std::string::npos) << "the message is issued for every report";
  EXPECT_EQ(BfSegmentsOnInaccessVols(segs, 2, &list), 15);
  EXPECT_EQ(BfSegmentsOnInaccessVols(segs, 1, &list), 0);
  EXPECT_EQ(BfSegmentsOnInaccessVols(nullptr, 0, &list), 0);
  bfDestroyVolList(&list);
}

TEST_F(BfTransfer, ABitfileIsOfferedUnderItsFirstAliasAndItsBatchDeletesTheMovedCopies) {
  // Aggregate 100 was reconstructed into 200: both hold file 10.
  InTransaction([](tmTxnDesc* t) {
    ASSERT_EQ(SeedMember(t, 10, 100, 0, 40), 0);
    ASSERT_EQ(SeedMember(t, 10, 200, 0, 40), 0);
  });
  struct Case {
    const char* name;
    uint64_t bitfile;
    int transferRc;
    bool batch;
    std::map<uint64_t, int> deleteRc;
    int expected;
    uint64_t offered;
    std::vector<uint64_t> deleted;
    bool committed;
    int32_t files;
  };
  const Case cases[] = {
      {"a bitfile without aliases goes as it is", 55, 0, false, {}, 0, 55, {}, false, 2},
      {"a bitfile with aliases goes as the first of them", 200, 0, false, {}, 0, 100, {}, false, 2},
      {"the end of a batch is offered as 0", 0, 0, false, {}, 0, 0, {}, false, 2},
      {"nothing to transfer", 55, 1, false, {}, 1, 55, {}, false, 2},
      {"a batch deletes its moved copies and commits", 0, 0, true, {}, 0, 0, {100}, true, 2},
      {"a copy gone under its own id is deleted through an alias", 0, 0, true, {{100, 1}}, 0, 0, {200}, true, 2},
      {"a copy found under no id aborts the batch with nothing reported", 0, 0, true, {{100, 1}, {200, 1}}, 0, 0, {},
       false, 0},
      {"another deletion failure aborts and is answered", 0, 0, true, {{100, 82}}, 82, 0, {}, false, 2},
      {"a failed transfer aborts its batch", 0, 13, true, {}, 13, 0, {}, false, 2},
  };
  uint64_t rowBase = 9000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proc_ = ProcessesDoubleForTest{};
    proc_.rowBase = rowBase += 1000;
    proc_.transferRc = c.transferRc;
    proc_.batch = c.batch;
    proc_.deleteRc = c.deleteRc;
    proc_.files = 2;
    proc_.bytes = (uint64_t{1} << 32) | 5;
    if (c.batch) proc_.moved = {100};
    dfBitfile *head = nullptr, *tail = nullptr;
    int32_t count = 0, files = -1;
    uint64_t bytes = 0, pending = 0;
    int rc = -1;
    dbtest::ConsoleDuring([&] {
      InTransaction([&](tmTxnDesc* t) {
        rc = BfTransferBitFile(t, nullptr, 0, c.bitfile, 4, -2, 0, &files, &bytes, &head, &tail, &count, &pending);
      });
    });
    EXPECT_EQ(rc, c.expected);
    EXPECT_EQ(proc_.offered, std::vector<uint64_t>{c.offered});
    EXPECT_EQ(proc_.deleted, c.deleted);
    EXPECT_EQ(files, c.files);
    EXPECT_EQ(bytes, c.files != 0 ? proc_.bytes : 0u);
    EXPECT_EQ(HasAttrRow(rowBase + (c.deleted.empty() ? 100 : c.deleted[0])), c.committed);
    if (c.batch) {
      EXPECT_EQ(head, nullptr) << "the moved descriptors are freed";
      EXPECT_EQ(tail, nullptr);
      EXPECT_EQ(count, 0);
      EXPECT_EQ(pending, 0u);
    }
  }
}

}  // namespace
