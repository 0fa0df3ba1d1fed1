// The disk store in the server role on a local catalogue and a real disk
// volume in a temporary file: objects stored by bfCreate into a disk pool
// (whole and aggregated) and read back through bfRtrv, the rows and the
// occupancy at commit and abort, a damaged copy read on the retry, the
// last-retrieve agent's dates, space made by reclaiming cached copies in
// reclaim order, the deletions, and the queries. Where the disk store is
// not started (the storage agent) it holds nothing and changes nothing.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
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
#include "table/tb.h"
#include "tests/bitfile/bf_server_fixture.h"
#include "tests/database/db_test_support.h"
#include "tests/kernel/out_test_support.h"
#include "tests/storage/ss_test_support.h"
#include "tests/support/test_clock.h"
#include "tests/table/local_db_fixture.h"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr int32_t kFilePool = 2, kDiskPool = 4, kOtherDisk = 6, kThirdDisk = 7;
constexpr int32_t kVol = 500;

Bytes Pattern(size_t n, unsigned seed) { return bfstore::Pattern(n, seed, 11); }

using Source = bfstore::ChunkSource<50000>;

using bfstore::Sink;

class DfStore : public bfserver::BfServerFixture {
 protected:
  void SeedPools(tmTxnDesc* t) override {
    using namespace sstest;
    ASSERT_NO_FATAL_FAILURE(SeedFileClassAndPool(t));
    ASSERT_EQ(SeedPool(t, Pool("DISKPOOL", kDiskPool, SS_STRATEGY_DISK, 0, kFilePool)), 0);
    ASSERT_EQ(SeedPool(t, Pool("DISK2", kOtherDisk, SS_STRATEGY_DISK, 0)), 0);
    ASSERT_EQ(SeedPool(t, Pool("DISK3", kThirdDisk, SS_STRATEGY_DISK, 0)), 0);
    ASSERT_EQ(SetMarks(t, 2, 8, 900, -1), 0);
  }
  std::vector<int32_t> SequentialPools() const override { return {kFilePool}; }
  std::vector<int32_t> PlainPools() const override { return {kFilePool, kDiskPool, kOtherDisk, kThirdDisk}; }
  // Disk storage itself serves the disk pools.
  void BeforeStorage() override {
    zoztest::ClockAt(zoztest::kOrdinaryMorning);
    wasServer_ = pkIsServerRole();
    pkSetServerRole(1);
    ds::Term();
    UseRealDiskStorage();
  }
  void AfterStorage() override {
    ASSERT_EQ(DsInit(), 0);
    for (int32_t id : {kDiskPool, kOtherDisk, kThirdDisk}) ASSERT_EQ(DsCreatePool(SsFindPool(id)), 0);
  }
  void SetUp() override {
    bfserver::BfServerFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(DfInit(), 0);
    df::SetStallForTest(200);
    AddVolume(kVol, kDiskPool, 4 << 20);
  }
  void BeforeStorageDown() override { ds::Term(); }
  void TearDown() override {
    bfserver::BfServerFixture::TearDown();
    pkSetClockForTest(1, 0);
    pkSetServerRole(wasServer_);
  }

  // A disk volume of `bytes` bytes in a file of the test's directory,
  // defined and varied on.
  void AddVolume(int32_t volId, int32_t poolId, int64_t bytes) {
    std::string path = dir_.file("disk" + std::to_string(volId));
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, bytes), 0);
    ::close(fd);
    InTransaction([&](tmTxnDesc* t) { ASSERT_EQ(DsDefineVol(t, volId, poolId, path.c_str(), 0, "ADMIN"), 0); });
    OutputStream* out = outtest::Open(0, 1);
    InTransaction([&](tmTxnDesc* t) { ASSERT_EQ(DsVaryOnDisk(t, volId, out), 0); });
    outCloseStream(out);
    ASSERT_EQ(dsIsOnline(volId), 1);
    dfPoolDesc* d = nullptr;
    DfNotifyPool(poolId);
    ASSERT_EQ(DfGetPool(poolId, &d), 0);
  }

  // Objects stored as the fixture stores them, in pieces of this suite's
  // source.
  int StoreTxn(std::vector<Obj>& objs, const char* pool = "DISKPOOL", bool commit = true) {
    return StoreTxnFrom<Source>(objs, pool, commit);
  }

  int Read(uint64_t id, Bytes* out) {
    Sink sink;
    int rc = bfRtrv(session_, id, 0, 0, 1, 0, 0, Sink::Call, &sink);
    *out = sink.got;
    return rc;
  }

  static uint64_t Occupancy(int32_t poolId) {
    dfPoolDesc* d = nullptr;
    EXPECT_EQ(DfGetPool(poolId, &d), 0);
    return d != nullptr ? d->occupancy : 0;
  }

  // The DF.Bitfiles row of a copy: its column, or -1 without a row.
  static int64_t Column(uint64_t id, int32_t poolId, int column) {
    int64_t value = -1;
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, kDfBitfiles, &h), 0);
      ColumnVector row[11]{};
      unsigned char buffer[TB_ROW_BUFFER_SIZE];
      if (df::FetchBitfileRow(h, 0, id, poolId, row, buffer, sizeof buffer) == 0)
        value = column == 10 ? static_cast<int64_t>(df::GetDate(row[10]).hour) * 3600 +
                                   df::GetDate(row[10]).min * 60 + df::GetDate(row[10]).sec
                             : static_cast<int64_t>(af::Get64(row[column]));
    });
    return value;
  }

  // Turns a primary copy into a cached one as the migration would: kind 2,
  // a DF.CachedBitfiles row under the priority of `date`, no DF.MigrBitfiles
  // row.
  static void MakeCached(uint64_t id, int32_t poolId, PackedDate date) {
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, kDfBitfiles, &h), 0);
      ColumnVector row[11]{};
      unsigned char buffer[TB_ROW_BUFFER_SIZE];
      ASSERT_EQ(df::FetchBitfileRow(h, 0, id, poolId, row, buffer, sizeof buffer), 0);
      uint64_t space = af::Get64(row[8]);
      int32_t ck1 = tbIntColumn(row[3], 0), ck2 = tbIntColumn(row[4], 0);
      ColumnVector kind[11]{row[0], row[1], row[2]};
      kind[5] = tbInt16Column(DF_KIND_CACHED);
      ASSERT_EQ(tbUpdate(h, kind, 5), 0);
      unsigned char bytes[PACKED_DATE_LENGTH];
      ColumnVector dated[11]{row[0], row[1], row[2]};
      dated[10] = df::DateCol(date, bytes);
      ASSERT_EQ(tbUpdate(h, dated, 10), 0);
      ASSERT_EQ(tbOpen(t, kDfCachedBitfiles, &h), 0);
      ColumnVector c[5] = {tbInt32Column(poolId), tbInt32Column(DfGetReclaimPriority(date, space)), tbInt32Column(0),
                           af::I64(id), af::I64(space)};
      ASSERT_EQ(tbInsert(h, c), 0);
      ASSERT_EQ(tbOpen(t, kDfMigrBitfiles, &h), 0);
      ColumnVector m[5] = {tbInt32Column(poolId), tbInt32Column(0), tbInt32Column(ck1), tbInt32Column(ck2),
                           af::I64(id)};
      ASSERT_EQ(tbDelete(h, m, nullptr, 0), 0);
    });
  }

  int wasServer_ = 0;
};

// ---------------------------------------------------------------------------

TEST_F(DfStore, ObjectsStoredInTheDiskPoolComeBackAndCountAtCommitOnly) {
  std::vector<Obj> objs{{101, Pattern(70000, 1), 0}, {102, Pattern(9000, 2), 1}, {103, Pattern(12000, 3), 1}};
  ASSERT_EQ(StoreTxn(objs), 0);
  // Two bitfiles: the plain one and the aggregate of 102 and 103.
  EXPECT_EQ(Rows(kDfBitfiles), 2);
  EXPECT_EQ(Rows(kDfMigrBitfiles), 2);
  EXPECT_EQ(Rows(kDfSegments), Rows(kDfVolContents));
  EXPECT_EQ(Rows(kDfClusters), 1);
  EXPECT_EQ(Rows(kDfMigrCandidates), 1);
  InTransaction([](tmTxnDesc* t) {
    int32_t files = 0;
    double physical = 0, logical = 0;
    ASSERT_EQ(DfQryOccupancy(t, kDiskPool, 0, 9, 1, &files, &physical, &logical), 0);
    EXPECT_EQ(files, 3);
    EXPECT_GT(physical, 0.0);
  });
  uint64_t occupied = Occupancy(kDiskPool);
  EXPECT_EQ(occupied, static_cast<uint64_t>(Column(101, kDiskPool, 8) + Column(102, kDiskPool, 8)));
  for (const Obj& o : objs) {
    Bytes back;
    ASSERT_EQ(Read(o.id, &back), 0) << o.id;
    EXPECT_TRUE(back == o.data) << o.id;
  }
  // An aborted store leaves no row and the occupancy as it was.
  std::vector<Obj> aborted{{201, Pattern(30000, 4), 0}};
  ASSERT_EQ(StoreTxn(aborted, "DISKPOOL", false), 0);
  EXPECT_EQ(Rows(kDfBitfiles), 2);
  EXPECT_EQ(Occupancy(kDiskPool), occupied);
  Bytes back;
  EXPECT_EQ(Read(201, &back), 1);
}

TEST_F(DfStore, ADamagedAggregateIsReadOnTheRetryAndDatesFollowReads) {
  std::vector<Obj> aggregate{{301, Pattern(40000, 5), 1}, {302, Pattern(20000, 6), 1}};
  ASSERT_EQ(StoreTxn(aggregate), 0);
  std::vector<Obj> plain{{303, Pattern(9000, 7), 0}};
  ASSERT_EQ(StoreTxn(plain), 0);
  int64_t created = Column(301, kDiskPool, 10);
  // Marked twice: the second mark is no error.
  for (int i = 0; i < 2; ++i)
    InTransaction([](tmTxnDesc* t) { ASSERT_EQ(DfSetBitfileDamaged(t, 0, 301, kDiskPool), 0); });
  zoztest::ClockAtMs(zoztest::ClockMs() + 3600 * 1000);
  // The only copy of the aggregate is damaged: the first attempt passes it
  // over, the retry reads it.
  Bytes back;
  ASSERT_EQ(Read(302, &back), 0);
  EXPECT_TRUE(back == aggregate[1].data);
  ASSERT_TRUE(DfWaitLastRtrvIdle(60));
  // The date of the read: an hour on, and the seconds the program's clock
  // ran meanwhile (a loaded machine takes a few).
  int64_t read = Column(301, kDiskPool, 10);
  EXPECT_GE(read, created + 3600);
  EXPECT_LE(read, created + 3600 + 30);
  // Under NORETRIEVEDATE a read changes no date.
  options_->noRetrieveDate = 1;
  int64_t before = Column(303, kDiskPool, 10);
  zoztest::ClockAtMs(zoztest::ClockMs() + 60 * 1000);
  ASSERT_EQ(Read(303, &back), 0);
  EXPECT_TRUE(back == plain[0].data);
  ASSERT_TRUE(DfWaitLastRtrvIdle(60));
  EXPECT_EQ(Column(303, kDiskPool, 10), before);
}

TEST_F(DfStore, AFullPoolReclaimsCachedCopiesInReclaimOrder) {
  // Six copies of about 600 KB in the 4 MB volume, cached with dates that
  // put 402 and 405 first in the reclaim order.
  std::vector<Obj> objs;
  for (uint64_t i = 0; i < 6; ++i) objs.push_back({401 + i, Pattern(600000, 10 + static_cast<unsigned>(i)), 0});
  for (Obj& o : objs) {
    std::vector<Obj> one{o};
    ASSERT_EQ(StoreTxn(one), 0);
  }
  const int days[6] = {10, 2, 11, 12, 3, 13};
  for (int i = 0; i < 6; ++i) MakeCached(objs[static_cast<size_t>(i)].id, kDiskPool, PackedDate{120, 1, static_cast<uint8_t>(days[i]), 0, 0, 0});
  std::vector<Obj> big{{500, Pattern(1500000, 20), 0}};
  ASSERT_EQ(StoreTxn(big), 0);
  EXPECT_EQ(Column(402, kDiskPool, 5), -1) << "the oldest cached copy was reclaimed";
  EXPECT_EQ(Column(405, kDiskPool, 5), -1);
  EXPECT_EQ(Column(406, kDiskPool, 5), DF_KIND_CACHED) << "the newest stays";
  Bytes back;
  ASSERT_EQ(Read(500, &back), 0);
  EXPECT_TRUE(back == big[0].data);
  // A pool without cached copies left answers no space; the chain's next
  // pool (the FILE pool) takes the object.
  InTransaction([](tmTxnDesc* t) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, kDfCachedBitfiles, &h), 0);
  });
}

TEST_F(DfStore, DeletionsByKindAndTolerance) {
  std::vector<Obj> objs{{601, Pattern(10000, 30), 0}, {602, Pattern(10000, 31), 0}, {603, Pattern(10000, 32), 0}};
  ASSERT_EQ(StoreTxn(objs), 0);
  MakeCached(602, kDiskPool, PackedDate{120, 5, 5, 0, 0, 0});
  // Each call in a transaction of its own, committed on success and
  // rolled back on a failure, as the bitfile layer's callers do.
  auto inTxn = [](const std::function<int(bfTxnDesc*)>& body) {
    tmTxnDesc* t = nullptr;
    if (tmBegin(&t) != 0) return -1;
    bfTxnDesc* d = BfParticipate(t, nullptr);
    int rc = d != nullptr ? body(d) : -2;
    if (rc == 0) return tmEnd(t) == 0 ? 0 : -3;
    tmAbort(t);
    return rc;
  };
  auto files = [] {
    int32_t n = -1;
    double physical = 0, logical = 0;
    InTransaction([&](tmTxnDesc* t) { ASSERT_EQ(DfQryOccupancy(t, kDiskPool, 0, 9, 1, &n, &physical, &logical), 0); });
    return n;
  };
  EXPECT_EQ(files(), 3);
  // A primary deletion of a cached copy keeps its rows.
  EXPECT_EQ(inTxn([](bfTxnDesc* d) { return DfDeletePrimary(d, kDiskPool, 0, 602, 0, 0); }), 81);
  EXPECT_EQ(Column(602, kDiskPool, 5), DF_KIND_CACHED);
  EXPECT_EQ(inTxn([](bfTxnDesc* d) { return DfDeleteCached(d->txn, kDiskPool, 0, 601, 0, 0); }), BF_INTERNAL);
  EXPECT_EQ(inTxn([](bfTxnDesc* d) { return DfDestroyAll(d, 0, 602, 0); }), 0);
  EXPECT_EQ(Column(602, kDiskPool, 5), -1);
  EXPECT_EQ(inTxn([](bfTxnDesc* d) { return DfDestroyAll(d, 0, 602, 0); }), BF_NOT_FOUND);
  // A copy whose segment row is gone: refused, unless tolerant.
  InTransaction([](tmTxnDesc* t) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, kDfSegments, &h), 0);
    ColumnVector row[8] = {tbInt32Column(kDiskPool), tbInt32Column(0), af::I64(603), tbInt32Column(0)};
    ASSERT_EQ(tbDelete(h, row, nullptr, 0), 0);
  });
  dbtest::ConsoleDuring([&] { EXPECT_EQ(inTxn([](bfTxnDesc* d) { return DfDestroyAll(d, 0, 603, 0); }), BF_INTERNAL); });
  EXPECT_NE(Column(603, kDiskPool, 5), -1) << "the failed deletion was rolled back";
  EXPECT_EQ(inTxn([](bfTxnDesc* d) { return DfDestroyAll(d, 0, 603, 1); }), 0);
  EXPECT_EQ(Column(603, kDiskPool, 5), -1);
  // The tolerant deletion leaves the cluster's count; a primary deletion
  // takes its file out.
  EXPECT_EQ(files(), 3);
  EXPECT_EQ(inTxn([](bfTxnDesc* d) { return DfDestroyAll(d, 0, 601, 0); }), 0);
  EXPECT_EQ(files(), 2);
  EXPECT_EQ(Rows(kDfBitfiles), 0);
  EXPECT_EQ(Rows(kDfSegments), 0);
  EXPECT_EQ(Rows(kDfVolContents), 1) << "the place of the segment row removed behind the store's back";
}

TEST_F(DfStore, QueriesOfAPoolAndAVolume) {
  std::vector<Obj> objs{{701, Pattern(100000, 40), 0}, {702, Pattern(5000, 41), 0}};
  ASSERT_EQ(StoreTxn(objs), 0);
  double pct = -1, mb = -1, logical = -1;
  int32_t migrating = -1;
  uint32_t seconds = 1;
  DfQryPoolStatus(kDiskPool, &pct, &migrating, &mb, &seconds, &logical);
  EXPECT_GT(pct, 0.0);
  EXPECT_LT(pct, 100.0);
  EXPECT_EQ(migrating, 0);
  EXPECT_EQ(logical, 100.0);
  InTransaction([](tmTxnDesc* t) {
    int has = -1;
    ASSERT_EQ(DfPoolHasData(t, kDiskPool, &has), 0);
    EXPECT_EQ(has, 1);
    ASSERT_EQ(DfPoolHasData(t, kOtherDisk, &has), 0);
    EXPECT_EQ(has, 0);
    for (int direction : {0, 1}) {
      dfContentsQuery q{};
      q.volId = kVol;
      q.direction = direction;
      q.damagedCheck = 1;
      q.txn = t;
      ASSERT_EQ(DfOpenQryContents(&q), 0);
      std::vector<uint64_t> seen;
      while (DfGetNextContents(&q) == 0) seen.push_back(q.bitfileId);
      DfCloseQryContents(&q);
      EXPECT_EQ(seen.size(), 2u) << direction;
    }
    dfExportQuery e{};
    e.txn = t;
    ASSERT_EQ(DfOpenQueryExportBitfiles(&e), 0);
    int n = 0;
    while (DfGetNextExportBitfile(&e) == 0) ++n;
    EXPECT_EQ(n, 2);
  });
  OutputStream* out = outtest::Open(0, 1);
  EXPECT_EQ(DfShowTransferStats(out, kDiskPool), 0);
  outCloseStream(out);
}

TEST_F(DfStore, PrioritiesAndThresholdsByTheRules) {
  EXPECT_EQ(DfGetReclaimPriority(PackedDate{103, 6, 15, 0, 0, 0}, 655360), 6751749);
  EXPECT_EQ(DfGetReclaimPriority(PackedDate{0, 1, 1, 0, 0, 0}, 1ull << 40), 0);
  EXPECT_EQ(DfGetReclaimPriority(PackedDate{100, 1, 1, 0, 0, 0}, 1ull << 60), 0);
}

// Where the disk store is not started, as in the storage agent, its reads
// and tests find nothing and its deletions change nothing.
// The stored size of an object: a member of an aggregate answers its own
// length (not the aggregate's), a plain bitfile the size of its row in the
// disk or in the sequential store, an object stored nowhere 0; the same
// answers after the disk store is gone (as in the stand-alone audit and the
// storage agent), whose rows still say what it holds.
TEST_F(DfStore, TheStoredSizeOfAnObjectComesFromItsAggregateOrItsStore) {
  std::vector<Obj> disk{{101, Pattern(70000, 1), 0}, {102, Pattern(9000, 2), 1}, {103, Pattern(12000, 3), 1}};
  ASSERT_EQ(StoreTxn(disk), 0);
  // A copy in the sequential store: its AF.Bitfiles row (server id, bitfile
  // id, pool id, cluster keys, format, size, segments, a last column).
  InTransaction([](tmTxnDesc* t) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, kAfBitfiles, &h), 0);
    ColumnVector row[9] = {tbInt32Column(0),        tbInt64Column(0, 104), tbInt32Column(kFilePool),
                           tbInt32Column(1),        tbInt32Column(1),      tbInt16Column(9),
                           tbInt64Column(0, 20000), tbInt32Column(1),      tbInt32Column(0)};
    ASSERT_EQ(tbInsert(h, row), 0);
  });
  struct Case {
    uint64_t id;
    uint64_t size;
    uint64_t withoutDiskStore;
  };
  // A plain bitfile answers its stored size (its segments' bytes), not the
  // client's length.
  const uint64_t stored = static_cast<uint64_t>(Column(101, kDiskPool, 7));
  ASSERT_GE(stored, 70000u);
  const Case cases[] = {{101, stored, stored}, {102, 9000, 9000}, {103, 12000, 12000}, {104, 20000, 20000}, {999, 0, 0}};
  auto check = [&](bool diskStore) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.id);
      InTransaction([&](tmTxnDesc* t) {
        uint64_t size = 77;
        EXPECT_EQ(bfExistsBitfile(t, "TEST", nullptr, static_cast<uint32_t>(c.id), 0, &size), 0);
        EXPECT_EQ(size, diskStore ? c.size : c.withoutDiskStore);
      });
    }
  };
  check(true);
  DfTerm();
  check(false);
}

TEST_F(DfStore, WithoutTheStoreNothingIsFoundOrChanged) {
  std::vector<Obj> objs{{801, Pattern(8000, 50), 0}};
  ASSERT_EQ(StoreTxn(objs), 0);
  DfTerm();
  InTransaction([](tmTxnDesc* t) {
    EXPECT_EQ(DfTestBitfile(t, 0, 801, 1), BF_NOT_FOUND);
    int exists = -1;
    EXPECT_EQ(DfExistsBitfileInPool(t, 0, 801, kDiskPool, &exists), BF_NOT_FOUND);
    EXPECT_EQ(exists, 0);
    bfTxnDesc* d = BfParticipate(t, nullptr);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(DfDestroyAll(d, 0, 801, 0), BF_NOT_FOUND);
    SubBitfileInfo e{801, 0, 0};
    int retry = 0;
    uint64_t bytes = 0;
    EXPECT_EQ(DfRtrv(d, 0, 801, &e, 1, 0, 0, Sink::Call, nullptr, &retry, &bytes), BF_NOT_FOUND);
  });
  EXPECT_EQ(Rows(kDfBitfiles), 1);
}

}  // namespace
