// The disk store's transfer of disk copies for offsite moves, in the
// server role on a local catalogue and a real disk volume: bitfiles stored
// in a disk pool are deferred on the caller's list and copied at the batch
// limit or on request, in one transaction the caller finishes. The copy
// into the target pool is recorded by a double of the copy call (the
// target pool's store is not part of this test); the disk side is real.
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "bitfile/bf.h"
#include "bitfile/bf_int.h"
#include "bitfile/df_int.h"
#include "kernel/opt.h"
#include "kernel/tm.h"
#include "storage/ds.h"
#include "storage/ds_int.h"
#include "storage/ss.h"
#include "storage/ss_int.h"
#include "tests/bitfile/bf_store_fixture.h"
#include "tests/database/db_test_support.h"
#include "tests/kernel/out_test_support.h"
#include "tests/storage/ss_test_support.h"
#include "tests/support/test_clock.h"
#include "tests/table/local_db_fixture.h"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr int32_t kFilePool = 2, kDiskPool = 4, kAltPool = 5, kCopyPool = -3;
constexpr int32_t kVol = 500;

std::vector<uint64_t>* gCopied = nullptr;
std::vector<int32_t>* gCopiedFrom = nullptr;
int32_t gUnreadablePool = 0;  // the copies of this pool answer 15 (media not readable)

int RecordCopy(bfTxnDesc*, int32_t target, int32_t, HiLo64 id, int32_t, int32_t, HiLo64, PackedDate, int32_t source,
               const SegmentDesc*, int32_t, int32_t, int32_t, int, int32_t*) {
  if (target != kCopyPool) return 87;
  if (source == gUnreadablePool) return 15;
  gCopied->push_back((static_cast<uint64_t>(id.hi) << 32) | id.lo);
  if (gCopiedFrom != nullptr) gCopiedFrom->push_back(source);
  return 0;
}

class DfTransfer : public bfstore::StoreFixture {
 protected:
  void SetUp() override {
    localdb::LocalDbFixture::SetUp();
    if (HasFatalFailure()) return;
    zoztest::ClockAt(zoztest::kOrdinaryMorning);
    wasServer_ = pkIsServerRole();
    pkSetServerRole(1);
    ds::Term();
    ss::Term();
    sstest::InstallNeighboursDouble();
    UseRealDiskStorage();
    ASSERT_NO_FATAL_FAILURE(StartStorage(
        [](tmTxnDesc* t) {
          using namespace sstest;
          ASSERT_EQ(SeedClass(t, "FILECLASS", 1, SS_STRATEGY_SEQ, {{PVR_ATTR_DEVTYPE, DevTypeValue(DEVTYPE_FILE)}}), 0);
          ASSERT_EQ(SeedPool(t, Pool("FILEPOOL", kFilePool, SS_STRATEGY_SEQ, 1)), 0);
          ASSERT_EQ(SeedPool(t, Pool("DISKPOOL", kDiskPool, SS_STRATEGY_DISK, 0, kFilePool)), 0);
          ASSERT_EQ(SeedPool(t, Pool("ALTPOOL", kAltPool, SS_STRATEGY_DISK, 0, kFilePool)), 0);
        },
        {kFilePool, kDiskPool, kAltPool}));
    ASSERT_EQ(DsInit(), 0);
    ASSERT_EQ(DsCreatePool(SsFindPool(kDiskPool)), 0);
    ASSERT_NO_FATAL_FAILURE(StartBitfile());
    ASSERT_EQ(DfInit(), 0);
    InstallBlankOptions();
    options_->moveBatchSize = 3;
    options_->moveSizeThresh = 1;
    std::string path = dir_.file("disk500");
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 8 << 20), 0);
    ::close(fd);
    InTransaction([&](tmTxnDesc* t) { ASSERT_EQ(DsDefineVol(t, kVol, kDiskPool, path.c_str(), 0, "ADMIN"), 0); });
    OutputStream* out = outtest::Open(0, 1);
    InTransaction([&](tmTxnDesc* t) { ASSERT_EQ(DsVaryOnDisk(t, kVol, out), 0); });
    outCloseStream(out);
    dfPoolDesc* d = nullptr;
    DfNotifyPool(kDiskPool);
    ASSERT_EQ(DfGetPool(kDiskPool, &d), 0);
    ASSERT_EQ(bfBeginSession(4, &session_), 0);
    BfNeighbourVector v = bf::Neighbours();
    v.bfCopy = RecordCopy;
    bf::SetNeighboursForTest(&v);
    gCopied = &copied_;
    gCopiedFrom = &copiedFrom_;
  }
  void TearDown() override {
    FreeList();
    gCopied = nullptr;
    gCopiedFrom = nullptr;
    gUnreadablePool = 0;
    if (session_ != nullptr) bfEndSession(session_);
    bfTerm();
    bf::SetNeighboursForTest(nullptr);
    ds::Term();
    ss::Term();
    ss::SetNeighboursForTest(nullptr);
    RestoreOptions();
    pkSetClockForTest(1, 0);
    pkSetServerRole(wasServer_);
    localdb::LocalDbFixture::TearDown();
  }

  // Bitfile `id` of `size` bytes stored in the disk pool.
  void Store(uint64_t id, size_t size) {
    Bytes data = bfstore::Pattern(size, static_cast<unsigned>(id), 11);
    tmTxnDesc* t = nullptr;
    ASSERT_EQ(tmBegin(&t), 0);
    bfstore::ChunkSource<50000> src{&data};
    ASSERT_EQ(bfCreate(session_, t, id, data.size() + 1, data.size(), 9, 1, "DISKPOOL", 0,
                       bfstore::ChunkSource<50000>::Call, &src, 0),
              0);
    uint64_t expected = 0;
    ASSERT_EQ(bfEndObject(session_, &expected), 0);
    ASSERT_EQ(tmEnd(t), 0);
  }

  // Offers `id` (0: a flush) in a read transaction of its own; the flush's
  // transaction, when one is handed out, is ended as `commit` says.
  int Offer(uint64_t id, bool* batch = nullptr, int32_t* files = nullptr) {
    tmTxnDesc* t = nullptr;
    EXPECT_EQ(tmBegin(&t), 0);
    int32_t f = 0;
    uint64_t bytes = 0;
    tmTxnDesc* b = nullptr;
    int rc = DfTransferBitFile(t, session_, 0, id, kCopyPool, kCopyPool, 0, &f, &bytes, &b, &head_, &tail_, &count_,
                               &pending_);
    tmAbort(t);
    if (batch != nullptr) *batch = b != nullptr;
    if (files != nullptr) *files = f;
    if (b != nullptr) tmAbort(b);
    return rc;
  }

  // A second disk copy of bitfile `id` (`size` bytes) in the pool
  // ALTPOOL: its bitfile and segment rows (the copy call is a double, so
  // its data are never read).
  static void SeedAlternate(tmTxnDesc* t, uint64_t id, uint64_t size) {
    auto id64 = [](uint64_t v) {
      ColumnVector c{};
      c.type = TB_COL_INT64;
      c.high = static_cast<uint32_t>(v >> 32);
      c.value = static_cast<uint32_t>(v);
      return c;
    };
    unsigned char date[6] = {126, 1, 2, 3, 4, 5};
    ColumnVector bitfile[11] = {tbInt32Column(0), id64(id),        tbInt32Column(kAltPool), tbInt32Column(1),
                                tbInt32Column(1), tbInt16Column(DF_KIND_PRIMARY), tbInt16Column(9), id64(size),
                                id64(size),       tbInt32Column(1), tbBytesColumn(date, 6)};
    ColumnVector segment[8] = {tbInt32Column(kAltPool), tbInt32Column(0), id64(id), tbInt32Column(0),
                               tbInt32Column(kVol),     tbInt32Column(static_cast<int32_t>(100000 + id)),
                               tbInt32Column(0),        id64(size)};
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, kDfBitfiles, &h), 0);
    ASSERT_EQ(tbInsert(h, bitfile), 0);
    ASSERT_EQ(tbOpen(t, kDfSegments, &h), 0);
    ASSERT_EQ(tbInsert(h, segment), 0);
  }

  std::vector<uint64_t> Listed() const {
    std::vector<uint64_t> ids;
    for (const dfBitfile* d = head_; d != nullptr; d = d->next) ids.push_back(d->bitfileId);
    return ids;
  }
  void FreeList() {
    while (head_ != nullptr) {
      dfBitfile* next = head_->next;
      DfFreeBitfile(head_);
      head_ = next;
    }
    tail_ = nullptr;
    count_ = 0;
    pending_ = 0;
  }

  int wasServer_ = 0;
  void* session_ = nullptr;
  std::vector<uint64_t> copied_;
  std::vector<int32_t> copiedFrom_;
  dfBitfile* head_ = nullptr;
  dfBitfile* tail_ = nullptr;
  int32_t count_ = 0;
  uint64_t pending_ = 0;
};

// Bitfiles are deferred (the first whatever its size, one offered twice
// once) until the list holds MOVEBATCHSIZE of them; that offer copies the
// list in one transaction handed to the caller, and the list then holds
// the bitfiles copied.
TEST_F(DfTransfer, BitfilesAreDeferredUntilTheBatchIsFullAndCopiedTogether) {
  Store(11, 2 << 20);  // alone above MOVESIZETHRESH
  Store(12, 5000);
  Store(13, 7000);
  bool batch = true;
  int32_t files = -1;
  EXPECT_EQ(Offer(11, &batch, &files), 0);
  EXPECT_FALSE(batch) << "the first bitfile is deferred whatever its size";
  // The list's bytes are now above the threshold: the next one flushes.
  EXPECT_EQ(Offer(11, &batch), 0);
  EXPECT_FALSE(batch) << "a bitfile already listed is not added again";
  EXPECT_EQ(Listed(), (std::vector<uint64_t>{11}));
  EXPECT_EQ(Offer(12, &batch, &files), 0);
  EXPECT_TRUE(batch);
  EXPECT_EQ(files, 2);
  EXPECT_EQ(copied_, (std::vector<uint64_t>{11, 12}));
  EXPECT_EQ(Listed(), (std::vector<uint64_t>{11, 12}));
  EXPECT_EQ(count_, 2);
  FreeList();
  copied_.clear();

  // Under the byte threshold the count limit decides.
  Store(14, 3000);
  for (uint64_t id : {12, 13}) {
    EXPECT_EQ(Offer(id, &batch), 0);
    EXPECT_FALSE(batch);
  }
  EXPECT_EQ(Offer(14, &batch, &files), 0);
  EXPECT_TRUE(batch);
  EXPECT_EQ(copied_, (std::vector<uint64_t>{12, 13, 14}));
}

// A flush asked for with an empty list hands out its transaction and
// answers 0; a bitfile with no disk copy, or only damaged ones, answers 1;
// a bitfile whose segment another transaction holds is left out of the
// flush and off the list, so that its offsite copy stays.
TEST_F(DfTransfer, FlushesNoCopiesAndLockedSegments) {
  Store(21, 4000);
  Store(22, 4000);
  Store(23, 4000);
  bool batch = false;
  EXPECT_EQ(Offer(0, &batch), 0);
  EXPECT_TRUE(batch);
  EXPECT_TRUE(copied_.empty());

  EXPECT_EQ(Offer(99, &batch), 1) << "no disk copy";
  InTransaction([](tmTxnDesc* t) { ASSERT_EQ(DfSetBitfileDamaged(t, 0, 23, kDiskPool), 0); });
  EXPECT_EQ(Offer(23, &batch), 1) << "a damaged disk copy is never used";
  EXPECT_TRUE(Listed().empty());

  EXPECT_EQ(Offer(21), 0);
  EXPECT_EQ(Offer(22), 0);
  // Another transaction holds bitfile 21's segment.
  tmTxnDesc* holder = nullptr;
  ASSERT_EQ(tmBegin(&holder), 0);
  dfBitfile* b = nullptr;
  ASSERT_EQ(DfGetBitfileAttr(holder, kDiskPool, 0, 21, &b), 0);
  const SegmentDesc* s = df::Segs(b);
  ASSERT_EQ(ssLockSeg(holder, s[0].volId, s[0].start, s[0].offset), 0);
  DfFreeBitfile(b);
  int32_t files = -1;
  EXPECT_EQ(Offer(0, &batch, &files), 0);
  tmAbort(holder);
  EXPECT_TRUE(batch);
  EXPECT_EQ(files, 1);
  EXPECT_EQ(copied_, (std::vector<uint64_t>{22}));
  EXPECT_EQ(Listed(), (std::vector<uint64_t>{22})) << "only the copied bitfile loses its offsite copy";

  // A flush that a full list starts and that copies nothing answers 1.
  FreeList();
  copied_.clear();
  ASSERT_EQ(tmBegin(&holder), 0);
  for (uint64_t id : {21, 22}) {
    ASSERT_EQ(DfGetBitfileAttr(holder, kDiskPool, 0, id, &b), 0);
    s = df::Segs(b);
    ASSERT_EQ(ssLockSeg(holder, s[0].volId, s[0].start, s[0].offset), 0);
    DfFreeBitfile(b);
  }
  EXPECT_EQ(Offer(21), 0);
  EXPECT_EQ(Offer(22), 0);
  options_->moveBatchSize = 2;
  Store(24, 100);
  ASSERT_EQ(DfGetBitfileAttr(holder, kDiskPool, 0, 24, &b), 0);
  s = df::Segs(b);
  ASSERT_EQ(ssLockSeg(holder, s[0].volId, s[0].start, s[0].offset), 0);
  DfFreeBitfile(b);
  EXPECT_EQ(Offer(24, &batch), 1);
  EXPECT_TRUE(batch);
  EXPECT_TRUE(copied_.empty());
  EXPECT_TRUE(Listed().empty());
  tmAbort(holder);
}

// A disk copy whose media cannot be read (its copy answers 15) gives way
// to another disk pool's undamaged copy of the bitfile, which is copied in
// its place and stays on the list; with only a damaged other copy, or
// none, the bitfile is not copied and leaves the list (its offsite copy
// stays).
TEST_F(DfTransfer, UnreadableMediaTakeAnotherDiskPoolsUndamagedCopy) {
  const struct {
    const char* name;
    bool alternate;  // ALTPOOL holds a copy
    bool damaged;    // that copy is marked damaged
    bool copied;
  } cases[] = {{"another pool's copy", true, false, true},
               {"a damaged other copy", true, true, false},
               {"no other copy", false, false, false}};
  uint64_t id = 31;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store(id, 4000);
    if (c.alternate) {
      InTransaction([&](tmTxnDesc* t) {
        SeedAlternate(t, id, 4000);
        if (c.damaged) {
          ASSERT_EQ(DfSetBitfileDamaged(t, 0, id, kAltPool), 0);
        }
      });
    }
    ASSERT_EQ(Offer(id), 0);
    ASSERT_EQ(Listed(), (std::vector<uint64_t>{id}));
    ASSERT_EQ(head_->poolId, kDiskPool) << "the first pool's copy is listed";
    gUnreadablePool = kDiskPool;
    bool batch = false;
    int32_t files = -1;
    EXPECT_EQ(Offer(0, &batch, &files), 0);
    gUnreadablePool = 0;
    EXPECT_TRUE(batch);
    EXPECT_EQ(files, c.copied ? 1 : 0);
    EXPECT_EQ(copied_, c.copied ? std::vector<uint64_t>{id} : std::vector<uint64_t>{});
    EXPECT_EQ(copiedFrom_, c.copied ? std::vector<int32_t>{kAltPool} : std::vector<int32_t>{});
    EXPECT_EQ(Listed(), c.copied ? std::vector<uint64_t>{id} : std::vector<uint64_t>{});
    if (c.copied && head_ != nullptr) {
      EXPECT_EQ(head_->poolId, kAltPool) << "the list holds the copy that was copied";
    }
    FreeList();
    copied_.clear();
    copiedFrom_.clear();
    ++id;
  }
}

}  // namespace
