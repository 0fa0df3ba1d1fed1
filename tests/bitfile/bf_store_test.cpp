// Client objects stored through bfCreate into a FILE pool below a disk pool
// and read back through bfRtrv, in the server role on a local catalogue:
// the chain walk, aggregates and their rows, the sequential store's rows at
// prepare, abort, damaged data under CRC (the object named by the
// inventory), the retrieve cache, the retrieve
// information and order, and the include volume lists. Sequential storage
// itself writes the FILE volumes through the real device layer, and answers
// the bitfile layer's volume calls (access, logical occupancy) itself.
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bitfile/bf_aux.h"
#include "bitfile/df_int.h"
#include "tests/bitfile/bf_server_fixture.h"
#include "tests/command/command_output.h"
#include "tests/inventory/backup_seed.h"
#include "storage/ss_records.h"
#include "bitfile/af_query_int.h"

namespace {

using bfserver::kDiskPool;
using bfserver::kFilePool;
using bfserver::Source;
using bfserver::Sink;
using Bytes = std::vector<unsigned char>;

constexpr int32_t kSmallPool = bfserver::kThird;
constexpr int kD = 16384 - 32;  // data bytes of a 16 KB frame

Bytes Pattern(size_t n, unsigned seed) { return bfstore::Pattern(n, seed, 7); }

class BfStore : public bfserver::BfServerFixture {
 protected:
  // DISKPOOL and SMALLPOOL both go on to FILEPOOL.
  void SeedPools(tmTxnDesc* t) override {
    using namespace sstest;
    ASSERT_NO_FATAL_FAILURE(SeedFileClassAndPool(t));
    ASSERT_EQ(SeedPool(t, Pool("TARGET", bfserver::kTarget, SS_STRATEGY_SEQ, 1)), 0);
    ASSERT_EQ(SeedPool(t, Pool("DISKPOOL", kDiskPool, SS_STRATEGY_DISK, 0, kFilePool)), 0);
    ASSERT_EQ(SeedPool(t, Pool("SMALLPOOL", kSmallPool, SS_STRATEGY_SEQ, 1, kFilePool)), 0);
    ASSERT_EQ(SetMarks(t, 2, 6, 400, -1), 0);
  }
  void SetUp() override {
    bfserver::BfServerFixture::SetUp();
    if (HasFatalFailure()) return;
    UseRealVolumeAnswers();
  }


  int Read(uint64_t id, Bytes* out, uint64_t offset = 0, uint64_t length = 0) {
    Sink sink;
    int rc = bfRtrv(session_, id, offset, length, 0, 0, 0, Sink::Call, &sink);
    *out = sink.got;
    return rc;
  }

  // A volume's logical occupancy in sequential storage's status row.
  static uint64_t LogicalOccupancy(int32_t volId) {
    uint64_t n = 0;
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, kAsVolStatus, &h), 0);
      as::StatusRow s;
      ASSERT_EQ(s.Read(h, volId, false), 0);
      if (!s.row.Null(ST_LOGOCC)) n = s.U64(ST_LOGOCC);
    });
    return n;
  }
  // The logical occupancy of every volume of the pools.
  static uint64_t LogicalOccupancy() {
    uint64_t n = 0;
    for (int32_t pool : {kFilePool, bfserver::kTarget, kSmallPool})
      for (int32_t id : VolumeIds(pool)) n += LogicalOccupancy(id);
    return n;
  }
};

// ---------------------------------------------------------------------------
// Stores and reads
// ---------------------------------------------------------------------------

TEST_F(BfStore, ObjectsOfEverySizeComeBackByteForByteThroughTheDiskPoolPassedOver) {
  struct Case {
    size_t size;
    int32_t aggregate;
  };
  const Case cases[] = {{1, 0},      {kD - 1, 0}, {kD, 0},          {kD + 1, 1},
                        {3 * kD + 5, 1}, {200000, 0}, {1u << 20, 1}};
  uint64_t id = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::vector<Obj> objs{{++id, Pattern(c.size, static_cast<unsigned>(id)), c.aggregate}};
    ASSERT_EQ(StoreTxn(objs), 0);
    Bytes back;
    ASSERT_EQ(Read(id, &back), 0);
    EXPECT_EQ(back, objs[0].data);
  }
  EXPECT_EQ(Rows(kAfBitfiles), 7);
  EXPECT_EQ(Rows(kAfSegments), 7);
  EXPECT_EQ(Rows(kAfVolPartial), 0);
  // Objects alone in their aggregate stay plain bitfiles.
  EXPECT_EQ(Rows(kBfAggregated), 0);
  EXPECT_EQ(Rows(kBfAggrAttributes), 0);
  int32_t objects = 0, bitfiles = 0;
  uint64_t bytes = 0;
  ASSERT_EQ(bfGetBitfileStats(session_, &objects, &bitfiles, &bytes), 0);
  EXPECT_EQ(objects, 7);
  EXPECT_EQ(bitfiles, 7);
  uint64_t total = 0;
  for (const Case& c : cases) total += c.size;
  EXPECT_EQ(bytes, total);
  // Every stored byte counts in the volume's logical occupancy.
  EXPECT_GT(LogicalOccupancy(), total);
}

// One transaction of many small objects in aggregates, some of them alone
// in theirs (a cluster of their own, so the aggregate closes with one member
// and its member entry goes): every member after such a closing is a row at
// commit, and every object reads back.
TEST_F(BfStore, MembersAddedAfterALoneAggregateClosedAreAllRowsAtCommit) {
  struct Case {
    const char* name;
    std::vector<int32_t> clusters;  // the cluster of each object, in order
    int aggregated;                 // members of aggregates of two or more
    int aggregates;
  };
  const Case cases[] = {
      {"alone first", {1, 2, 2, 2}, 3, 1},
      {"alone between", {1, 1, 2, 3, 3, 3}, 5, 2},
      {"alone twice in a row, then many", {1, 2, 3, 3, 3, 3, 3, 3, 3, 3}, 8, 1},
      {"alone last", {1, 1, 1, 2}, 3, 1},
  };
  uint64_t id = 9000;
  int aggregated = 0, aggregates = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Obj> objs;
    for (int32_t cluster : c.clusters) {
      ++id;
      objs.push_back({id, Pattern(900 + 37 * (id % 11), static_cast<unsigned>(id)), 1, cluster});
    }
    ASSERT_EQ(StoreTxn(objs), 0);
    aggregated += c.aggregated;
    aggregates += c.aggregates;
    EXPECT_EQ(Rows(kBfAggregated), aggregated);
    EXPECT_EQ(Rows(kBfSuper), aggregated);
    EXPECT_EQ(Rows(kBfAggrAttributes), aggregates);
    for (const Obj& o : objs) {
      Bytes back;
      ASSERT_EQ(Read(o.id, &back), 0) << o.id;
      EXPECT_EQ(back, o.data) << o.id;
    }
  }
}

TEST_F(BfStore, AggregateMembersAreRowsAtCommitAndReadInOrderFromTheCachedAggregate) {
  std::vector<Obj> objs;
  for (uint64_t i = 0; i < 5; ++i) objs.push_back({2000 + i, Pattern(kD / 2 + 1000 * i, 50 + i), 1});
  ASSERT_EQ(StoreTxn(objs), 0);
  EXPECT_EQ(Rows(kBfAggregated), 5);
  EXPECT_EQ(Rows(kBfSuper), 5);
  EXPECT_EQ(Rows(kBfAggrAttributes), 1);
  EXPECT_EQ(Rows(kAfBitfiles), 1);
  InTransaction([&](tmTxnDesc* t) {
    uint64_t phys = 0, logical = 0;
    int32_t files = 0;
    ASSERT_EQ(BfGetAggrAttributes(t, 0, 2000, 0, &phys, &logical, &files), 0);
    uint64_t sum = 0;
    for (auto& o : objs) sum += o.data.size();
    EXPECT_EQ(phys, sum);
    EXPECT_EQ(logical, sum);
    EXPECT_EQ(files, 5);
  });
  const size_t setups = faults_->PosSkips().size();
  for (auto& o : objs) {
    Bytes back;
    ASSERT_EQ(Read(o.id, &back), 0) << o.id;
    EXPECT_EQ(back, o.data) << o.id;
    EXPECT_EQ(S()->cacheValid, 1);
    EXPECT_EQ(S()->cacheBitfileId, 2000u);
  }
  // The members, read in order, read on from the session's held place:
  // the volume is positioned once, for the first.
  EXPECT_EQ(faults_->PosSkips().size() - setups, 1u);
  // Ranges of a member: the Part's limits on a file of its length.
  const Bytes& third = objs[2].data;
  uint64_t n = third.size();
  struct Range {
    uint64_t offset, length;
    int rc;
  };
  const Range ranges[] = {{0, 0, 0}, {10, n - 10, 0}, {10, n - 9, 26}, {n, 0, 25}, {n - 1, 1, 0}, {0, n + 1, 26}};
  for (const Range& r : ranges) {
    Bytes back;
    EXPECT_EQ(Read(2002, &back, r.offset, r.length), r.rc) << r.offset << "+" << r.length;
    if (r.rc == 0) {
      uint64_t len = r.length != 0 ? r.length : n - r.offset;
      EXPECT_EQ(back, Bytes(third.begin() + static_cast<long>(r.offset),
                            third.begin() + static_cast<long>(r.offset + len)));
    }
  }
}

TEST_F(BfStore, AnAbortedStoreLeavesNoRowsAndTheNextStoreIsReadable) {
  std::vector<Obj> objs{{3001, Pattern(5000, 1), 1}, {3002, Pattern(7000, 2), 1}, {3003, Pattern(kD * 2, 3), 0}};
  EXPECT_EQ(StoreTxn(objs, "FILEPOOL", false), 0);
  for (const char* table : {kAfBitfiles, kAfSegments, kAfVolSegments, kAfClusters, kAfVolClusters, kBfAggregated,
                            kBfSuper, kBfAggrAttributes})
    EXPECT_EQ(Rows(table), 0) << table;
  Bytes back;
  EXPECT_EQ(Read(3001, &back), 1);
  std::vector<Obj> again{{3004, Pattern(9000, 4), 1}, {3005, Pattern(100, 5), 1}};
  ASSERT_EQ(StoreTxn(again, "FILEPOOL"), 0);
  ASSERT_EQ(Read(3005, &back), 0);
  EXPECT_EQ(back, again[1].data);
  EXPECT_EQ(Rows(kAfClusters), 1);
}

TEST_F(BfStore, TheChainAnswersNoSpaceOrTooLargeByWhatItsPoolsSaid) {
  struct Case {
    const char* pool;
    uint64_t smallMax, fileMax;
    int rc;
  };
  // SMALLPOOL -> FILEPOOL; DISKPOOL -> FILEPOOL (a disk pool counts as no space).
  const Case cases[] = {
      {"SMALLPOOL", 10, 10, 3}, {"DISKPOOL", 0, 10, 2}, {"SMALLPOOL", 10, 0, 0}, {"NOSUCHPOOL", 0, 0, 40}};
  uint64_t id = 4000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pool);
    SsFindPool(kSmallPool)->maxSize = HiLo64{static_cast<uint32_t>(c.smallMax), 0};
    SsFindPool(kFilePool)->maxSize = HiLo64{static_cast<uint32_t>(c.fileMax), 0};
    std::vector<Obj> objs{{++id, Pattern(1000, 9), 0}};
    EXPECT_EQ(StoreTxn(objs, c.pool), c.rc);
  }
  // The object too large for SMALLPOOL went on to FILEPOOL.
  InTransaction([](tmTxnDesc* t) {
    afBitfile* b = nullptr;
    EXPECT_EQ(AfGetBitfileAttr(t, kSmallPool, 0, 4003, &b), 1);
    ASSERT_EQ(AfGetBitfileAttr(t, kFilePool, 0, 4003, &b), 0);
    EXPECT_EQ(b->numFiles, 1);
    EXPECT_EQ(b->aggregate, 0);
    AfFreeBitfile(b);
  });
  EXPECT_EQ(Rows(kAfBitfiles), 1);
}

TEST_F(BfStore, AnAggregateTakesObjectsUpToItsLimitAndAnotherPoolNameIsRefused) {
  const uint64_t limit = 52428800;
  // The first object's own bytes are the aggregate's size; the next ones'
  // estimates decide whether they still fit.
  std::vector<Obj> fits{{5001, Pattern(3000, 1), 1}, {5002, Pattern(100, 2), 1, 1, limit - 3000}};
  ASSERT_EQ(StoreTxn(fits), 0);
  EXPECT_EQ(Rows(kBfAggrAttributes), 1);
  std::vector<Obj> over{{5011, Pattern(3000, 1), 1}, {5012, Pattern(100, 2), 1, 1, limit - 2999}};
  ASSERT_EQ(StoreTxn(over), 0);
  EXPECT_EQ(Rows(kBfAggrAttributes), 1);  // two plain bitfiles, no aggregate
  std::vector<Obj> keys{{5021, Pattern(300, 1), 1, 1}, {5022, Pattern(100, 2), 1, 2}};
  ASSERT_EQ(StoreTxn(keys), 0);
  EXPECT_EQ(Rows(kBfAggrAttributes), 1);
  std::vector<Obj> never{{5031, Pattern(300, 1), 1, 1, limit}};
  ASSERT_EQ(StoreTxn(never), 0);
  EXPECT_EQ(Rows(kAfBitfiles), 6);
  for (uint64_t id : {5001, 5002, 5011, 5012, 5021, 5022, 5031}) {
    Bytes back;
    EXPECT_EQ(Read(id, &back), 0) << id;
  }
  // A second pool name in one transaction.
  tmTxnDesc* t = nullptr;
  ASSERT_EQ(tmBegin(&t), 0);
  Bytes data = Pattern(10, 1);
  Source a{&data}, b{&data};
  EXPECT_EQ(bfCreate(session_, t, 5041, 11, 10, 9, 1, "FILEPOOL", 0, Source::Call, &a, 0), 0);
  EXPECT_EQ(bfCreate(session_, t, 5042, 11, 10, 9, 1, "SMALLPOOL", 0, Source::Call, &b, 0), 87);
  EXPECT_EQ(tmEnd(t), 0);
  Bytes back;
  EXPECT_EQ(Read(5041, &back), 0);
  EXPECT_EQ(back, data);
}

TEST_F(BfStore, EndOfObjectExpectsTheNextAggregateSize) {
  const uint64_t mb = 1024 * 1024;
  const uint64_t sizes[] = {10 * mb, 30 * mb, 12 * mb};
  const uint64_t expected[] = {10 * mb, 2 * mb, 12 * mb};
  for (int i = 0; i < 3; ++i) {
    tmTxnDesc* t = nullptr;
    ASSERT_EQ(tmBegin(&t), 0);
    bfTxnDesc* d = BfParticipate(t, S());
    ASSERT_NE(d, nullptr);
    d->aggrFiles = 2;
    d->aggrSize = sizes[i];
    d->aggrStrategy = BF_STRATEGY_SEQUENTIAL;
    uint64_t size = 0;
    EXPECT_EQ(bfEndObject(session_, &size), 0);
    EXPECT_EQ(size, expected[i]);
    EXPECT_EQ(d->aggrFiles, 0);
    tmAbort(t);
    EXPECT_EQ(S()->txnDesc, nullptr);
  }
  uint64_t size = 1;
  EXPECT_EQ(bfEndObject(nullptr, &size), 87);
  EXPECT_EQ(bfEndObject(session_, &size), 0);
  EXPECT_EQ(size, 0u);
}

// ---------------------------------------------------------------------------
// Damage, order and placement
// ---------------------------------------------------------------------------

TEST_F(BfStore, AFlippedByteUnderCrcGivesElevenAndMarksTheCopyDamaged) {
  // The inventory (the fixture's) names the object in message 1165.
  PackedDate date{126, 1, 1, 10, 0, 0};
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) { ASSERT_EQ(pmInstall(t, date, 0), 0); }));
  CreateTable("Nodes", 48, 1);
  ASSERT_EQ(pmInit(-1), 0);
  struct Stop {
    ~Stop() { pmTerm(); }
  } stop;
  bkseed::SeedNodes();
  bkseed::Version v{6001, 5, 1, 1, 1, "/dir", "/damaged", bkseed::Day(1, 1), {}};
  bkseed::Seed({v});
  SsFindPool(kFilePool)->crcData = 1;
  std::vector<Obj> objs{{6001, Pattern(3 * kD, 6), 0}};
  ASSERT_EQ(StoreTxn(objs, "FILEPOOL"), 0);
  afBitfile* b = nullptr;
  InTransaction([&](tmTxnDesc* t) { ASSERT_EQ(AfGetBitfileAttr(t, kFilePool, 0, 6001, &b), 0); });
  ASSERT_NE(b, nullptr);
  const SegmentDesc* segs = AfCatSegs(b);
  Bytes volume = Volume(segs[0].volId);
  size_t at = static_cast<size_t>(FileOffset(segs[0])) + 32 + kD + 32 + 100;  // inside the second frame's data
  ASSERT_LT(at, volume.size());
  volume[at] ^= 0x40;
  WriteVolume(segs[0].volId, volume);
  AfFreeBitfile(b);
  Bytes back;
  std::string console = dbtest::ConsoleDuring([&] { EXPECT_EQ(Read(6001, &back), 11); });
  EXPECT_EQ(S()->cacheValid, 0);
  EXPECT_NE(console.find("1165"), std::string::npos) << console;
  EXPECT_NE(console.find("/damaged"), std::string::npos) << console;
  EXPECT_EQ(Rows(kAfDamaged), 1);
}

// The damaged files an audit records of an aggregate copy live with the
// copy's mark: a mark that names no file makes every file suspect again,
// and clearing the mark or destroying the aggregate leaves no record.
TEST_F(BfStore, TheDamagedFilesOfACopyGoWithItsMark) {
  std::vector<Obj> objs{{7101, Pattern(4000, 1), 1}, {7102, Pattern(5000, 2), 1}, {7103, Pattern(3000, 3), 1}};
  ASSERT_EQ(StoreTxn(objs, "FILEPOOL"), 0);
  const uint64_t aggregate = 7101;
  ASSERT_EQ(CopyOf(aggregate, kFilePool).found, 1);
  auto Recorded = [&] {
    std::vector<uint64_t> out;
    InTransaction([&](tmTxnDesc* t) {
      uint64_t* ids = nullptr;
      int32_t n = 0;
      ASSERT_EQ(bfGetDamagedFiles(t, 0, aggregate, kFilePool, BF_STRATEGY_SEQUENTIAL, &ids, &n), 0);
      out.assign(ids, ids + n);
      if (ids != nullptr) PK_FREE(ids);
    });
    return out;
  };
  auto Audited = [&](std::vector<uint64_t> files) {
    InTransaction([&](tmTxnDesc* t) {
      ASSERT_EQ(bfSetFilesDamaged(t, 0, aggregate, kFilePool, BF_STRATEGY_SEQUENTIAL, files.data(),
                                  static_cast<int32_t>(files.size())),
                0);
    });
  };
  auto Mark = [&](bool damaged) {
    InTransaction([&](tmTxnDesc* t) {
      ASSERT_EQ(damaged ? bfSetBitfileDamaged(t, 0, aggregate, kFilePool, BF_STRATEGY_SEQUENTIAL)
                        : bfSetBitfileUnDamaged(t, 0, aggregate, kFilePool, BF_STRATEGY_SEQUENTIAL),
                0);
    });
  };
  Audited({7102, 7103});
  EXPECT_EQ(Rows(kAfDamaged), 1);
  EXPECT_EQ(Recorded(), (std::vector<uint64_t>{7102, 7103}));
  // A later audit's findings take the place of the earlier ones.
  Audited({7102});
  EXPECT_EQ(Recorded(), std::vector<uint64_t>{7102});
  Mark(true);
  EXPECT_EQ(Rows(kAfDamagedFiles), 0);
  Audited({7102});
  Mark(false);
  EXPECT_EQ(Rows(kAfDamaged), 0);
  EXPECT_EQ(Rows(kAfDamagedFiles), 0);
  Audited({7101, 7103});
  EXPECT_EQ(Rows(kAfDamagedFiles), 2);
  Destroy({7101, 7102, 7103});
  EXPECT_EQ(CopyOf(aggregate, kFilePool).found, 0);
  EXPECT_EQ(Rows(kAfDamaged), 0);
  EXPECT_EQ(Rows(kAfDamagedFiles), 0);
}

TEST_F(BfStore, RetrieveInformationAndOrderPlaceStoredObjects) {
  std::vector<Obj> objs{{7001, Pattern(4000, 1), 1}, {7002, Pattern(5000, 2), 1}, {7003, Pattern(10, 3), 0}};
  objs[2].ck2 = 2;  // a cluster of its own: a plain bitfile after the aggregate
  ASSERT_EQ(StoreTxn(objs, "FILEPOOL"), 0);
  // The volume sequential storage wrote the aggregate and the plain bitfile on.
  const Copy stored = CopyOf(7001, kFilePool);
  ASSERT_EQ(stored.segs.size(), 1u);
  const int32_t written = stored.segs[0].volId;
  ASSERT_EQ(CopyOf(7003, kFilePool).segs.at(0).volId, written);
  InTransaction([&](tmTxnDesc* t) {
    uint8_t order[BF_RTRV_ORDER_SIZE] = {};
    ASSERT_EQ(bfGetRtrvOrder(t, 7001, 0, order), 0);
    int32_t volume = bfOrderVolume(order);
    uint64_t position = bfOrderPosition(order);
    EXPECT_EQ(volume, written);
    EXPECT_EQ(bfOrderTag(order), BF_ORDER_CACHE_TAG);
    EXPECT_EQ(bfOrderAggregate(order), 7001u);
    EXPECT_EQ(bfOrderOffset(order), 0u);
    // The second member: same aggregate, only the offset moves.
    ASSERT_EQ(bfGetRtrvOrder(t, 7002, 30, order), 0);
    EXPECT_EQ(bfOrderVolume(order), volume);
    EXPECT_EQ(bfOrderPosition(order), position);
    EXPECT_EQ(bfOrderOffset(order), 4000u);
    ASSERT_EQ(bfGetRtrvOrder(t, 7003, 0, order), 0);
    EXPECT_EQ(bfOrderTag(order), 0u);
    EXPECT_EQ(bfOrderVolume(order), written);
    // An object without a copy: 1 and the preset order.
    ASSERT_EQ(bfGetRtrvOrder(t, 7999, 0, order), 1);
    EXPECT_EQ(bfOrderVolume(order), 2147483647);
    EXPECT_EQ(bfOrderPosition(order), ~uint64_t{0});
    EXPECT_EQ(bfOrderOffset(order), ~uint64_t{0});

    uint64_t aggId = 0, length = 0;
    int onDisk = 7;
    ASSERT_EQ(bfGetRtrvInfo(t, 0, 7002, 0, &aggId, &length, order, &onDisk), 0);
    EXPECT_EQ(aggId, 7001u);
    EXPECT_EQ(length, 5000u);
    EXPECT_EQ(onDisk, 0);
    EXPECT_EQ(bfOrderVolume(order), written);
    ASSERT_EQ(bfGetRtrvInfo(t, 0, 7001, 0, &aggId, &length, order, &onDisk), 0);
    EXPECT_EQ(length, 4000u);
    EXPECT_EQ(bfOrderOffset(order), 0u);
    aggId = 0;
    ASSERT_EQ(bfGetRtrvInfo(t, 0, 7003, 0, &aggId, &length, order, &onDisk), 0);
    EXPECT_EQ(aggId, 0u);
    EXPECT_EQ(length, 10u + 2 * 32);  // the stored size: data and two frame headers
    ASSERT_EQ(bfGetRtrvInfo(t, 0, 7999, 0, &aggId, &length, order, &onDisk), 0);
    EXPECT_EQ(length, 0u);

    // The locked look-up of a member, expecting its aggregate, another one
    // or none: the same answer each way.
    for (uint64_t expect : {uint64_t{7001}, uint64_t{7999}, uint64_t{0}}) {
      SCOPED_TRACE(expect);
      SubBitfileInfo* members = nullptr;
      int32_t found = 0;
      ASSERT_EQ(BfGetSubBitfileInfoExpecting(t, 0, 7002, sLock, expect, &members, &found), 0);
      ASSERT_EQ(found, 1);
      EXPECT_EQ(members[0].id, 7001u);
      EXPECT_EQ(members[0].offset, 4000u);
      EXPECT_EQ(members[0].length, 5000u);
      PK_FREE(members);
    }

    uint64_t last = 0;
    int flag = 0;
    ASSERT_EQ(bfIsAuxFile(t, 7002, &last, &flag), 0);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(last, 7001u);
    flag = 0;
    ASSERT_EQ(bfIsAuxFile(t, 7999, &last, &flag), 0);
    EXPECT_EQ(flag, 0);

    // Many objects at once answer as each alone: a member of the aggregate
    // keeps its aggregate's flag after an object outside it (no copy) came
    // between, within one call and from the memo of the call before.
    struct Case {
      std::vector<uint64_t> ids;
      std::vector<int> flags;
    };
    const Case cases[] = {
        {{7001, 7002, 7003}, {1, 1, 1}},
        {{7002, 7999, 7002, 7999}, {1, 0, 1, 0}},
        {{7999, 7002}, {0, 1}},
    };
    BfAuxMemo memo;
    for (const Case& c : cases) {
      std::vector<int> flags(c.ids.size(), -1);
      ASSERT_EQ(bfIsAuxFiles(t, c.ids.data(), static_cast<int>(c.ids.size()), &memo, flags.data()), 0);
      EXPECT_EQ(flags, c.flags);
      EXPECT_EQ(memo.aggregate, 7001u);
      EXPECT_EQ(memo.flag, 1);
    }

    // The orders of many objects at once are the records of the objects
    // asked one by one with one record, cleared before an object when it
    // holds no aggregate's place and after an object without a copy: from
    // the record of the call before, a member placed by its aggregate, an
    // aggregate after a plain bitfile and after an object without a copy.
    struct Record {
      uint8_t bytes[BF_RTRV_ORDER_SIZE];
    };
    auto oneByOne = [&](const std::vector<uint64_t>& ids, uint8_t* record, std::vector<int>* codes) {
      std::vector<Record> out(ids.size());
      for (size_t i = 0; i < ids.size(); ++i) {
        if (bfOrderTag(record) != BF_ORDER_CACHE_TAG) std::memset(record, 0, BF_RTRV_ORDER_SIZE);
        int rc = bfGetRtrvOrder(t, ids[i], 0, record);
        if (rc != 0) std::memset(record, 0, BF_RTRV_ORDER_SIZE);
        codes->push_back(rc);
        std::memcpy(out[i].bytes, record, BF_RTRV_ORDER_SIZE);
      }
      return out;
    };
    const std::vector<uint64_t> orderCases[] = {
        {7001, 7002, 7003, 7002},
        {7002, 7999, 7002, 7001},
        {7003, 7001, 7999},
        {7002},
    };
    uint8_t alone[BF_RTRV_ORDER_SIZE] = {}, together[BF_RTRV_ORDER_SIZE] = {};
    for (const std::vector<uint64_t>& ids : orderCases) {
      SCOPED_TRACE(::testing::PrintToString(ids));
      std::vector<int> expectedCodes;
      std::vector<Record> expected = oneByOne(ids, alone, &expectedCodes);
      std::vector<Record> got(ids.size());
      std::vector<int> codes(ids.size(), -1);
      int failed = 7;
      ASSERT_EQ(bfGetRtrvOrders(t, ids.data(), static_cast<int>(ids.size()), together, got[0].bytes, codes.data(),
                                &failed),
                0);
      EXPECT_EQ(failed, -1);
      EXPECT_EQ(codes, expectedCodes);
      for (size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(std::memcmp(got[i].bytes, expected[i].bytes, BF_RTRV_ORDER_SIZE), 0) << "object " << ids[i];
        if (ids[i] != 7999) {
          EXPECT_EQ(bfOrderVolume(got[i].bytes), written) << "object " << ids[i];
        }
      }
      EXPECT_EQ(std::memcmp(together, alone, BF_RTRV_ORDER_SIZE), 0);
    }
  });
  int32_t first = 0;
  EXPECT_EQ(bfGetRtrvOrder(nullptr, 0, 7003, &first), 0);
  EXPECT_EQ(first, written);

  // One retrieve's look-ups, object after object, in one transaction of
  // their own: the second member takes the first's volume from the record;
  // an object without a copy clears the record and ends the transaction.
  uint8_t kept[BF_RTRV_ORDER_SIZE] = {};
  tmTxnDesc* own = nullptr;
  first = 0;
  ASSERT_EQ(bfGetRtrvOrderKept(nullptr, 0, 7001, kept, &own, &first), 0);
  EXPECT_EQ(first, written);
  ASSERT_NE(own, nullptr);
  tmTxnDesc* begun = own;
  first = 0;
  ASSERT_EQ(bfGetRtrvOrderKept(nullptr, 0, 7002, kept, &own, &first), 0);
  EXPECT_EQ(own, begun);
  EXPECT_EQ(first, written);
  EXPECT_EQ(bfOrderOffset(kept), 4000u);
  EXPECT_EQ(bfGetRtrvOrderKept(nullptr, 0, 7999, kept, &own, &first), 1);
  EXPECT_EQ(own, nullptr);
  EXPECT_EQ(bfOrderTag(kept), 0u);
  EXPECT_EQ(bfOrderVolume(kept), 0);
  ASSERT_EQ(bfGetRtrvOrderKept(nullptr, 0, 7003, kept, &own, &first), 0);
  EXPECT_EQ(first, written);
  ASSERT_NE(own, nullptr);
  bfEndRtrvOrderTxn(&own);
  EXPECT_EQ(own, nullptr);
  bfEndRtrvOrderTxn(&own);

  // The aggregate lies in the sequential store, below a disk pool whose
  // store runs beside it: its place, once looked up, is named by the record
  // and serves its next member with no look-up of its own. The place is
  // marked between the two: the member comes back with the mark and its
  // own offset.
  ASSERT_EQ(DfInit(), 0);
  struct DiskStoreDown {
    ~DiskStoreDown() { DfTerm(); }
  } down;
  std::memset(kept, 0, sizeof kept);
  ASSERT_EQ(bfGetRtrvOrderKept(nullptr, 0, 7001, kept, &own, &first), 0);
  EXPECT_EQ(first, written);
  EXPECT_EQ(bfOrderTag(kept), BF_ORDER_CACHE_TAG);
  const int32_t marked = written + 1000;
  bfSetOrderPlace(kept, marked, bfOrderPosition(kept), bfOrderOffset(kept));
  ASSERT_EQ(bfGetRtrvOrderKept(nullptr, 0, 7002, kept, &own, &first), 0);
  EXPECT_EQ(first, marked);
  EXPECT_EQ(bfOrderOffset(kept), 4000u);
  bfEndRtrvOrderTxn(&own);
}

// A backup query that leaves the rows' restore orders to its caller, who
// asks for them a window at a time, gives every row the order the query
// gives it when it looks each up as the row is read: members of an
// aggregate around an object without a copy and a plain bitfile, the
// record carried from one call to the next.
TEST_F(BfStore, RestoreOrdersAskedLaterAreThoseOfTheRowByRowQuery) {
  PackedDate date{126, 1, 1, 10, 0, 0};
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) { ASSERT_EQ(pmInstall(t, date, 0), 0); }));
  CreateTable("Nodes", 48, 1);
  ASSERT_EQ(pmInit(-1), 0);
  struct Stop {
    ~Stop() { pmTerm(); }
  } stop;
  bkseed::SeedNodes();
  bkseed::Seed({{7001, 5, 1, 1, 1, "/dir", "/a", bkseed::Day(1, 1), {}},
                {7002, 5, 1, 1, 1, "/dir", "/b", bkseed::Day(1, 1), {}},
                {7004, 5, 1, 1, 1, "/dir", "/c", bkseed::Day(1, 1), {}},
                {7999, 5, 1, 1, 1, "/dir", "/d", bkseed::Day(1, 1), {}},
                {7003, 5, 1, 1, 1, "/dir", "/e", bkseed::Day(1, 1), {}},
                {7005, 5, 1, 1, 1, "/dir", "/f", bkseed::Day(1, 1), {}}});
  std::vector<Obj> objs{{7001, Pattern(4000, 1), 1}, {7002, Pattern(5000, 2), 1}, {7004, Pattern(700, 4), 1},
                        {7003, Pattern(10, 3), 0}, {7005, Pattern(300, 5), 0}};
  objs[3].ck2 = 2;
  objs[4].ck2 = 3;
  ASSERT_EQ(StoreTxn(objs, "FILEPOOL"), 0);
  const std::string hl = bkseed::Enc("*"), ll = bkseed::Enc("*");
  auto run = [&](bool later, std::vector<uint64_t>* ids, std::vector<RestoreOrder>* orders) {
    bkseed::InTxn([&](tmTxnDesc* t) {
      auto q = std::make_unique<BackupQuery>();
      bkseed::Fill(q.get(), bkseed::Request{}, hl, ll);
      q->orderLater = later ? 1 : 0;
      ASSERT_EQ(imOpenBackupQuery(t, q.get()), 0);
      while (imGetNextBackup(q.get()) == 0) {
        EXPECT_EQ(q->response.orderPending, later ? 1 : 0);
        ids->push_back(q->response.objId);
        orders->push_back(q->response.rtrvOrder);
      }
      if (later) {
        // Two windows: the record of the first serves the second.
        const int n = static_cast<int>(ids->size());
        int failed = 7;
        ASSERT_EQ(imGetRestoreOrders(q.get(), ids->data(), 2, orders->data(), &failed), 0);
        EXPECT_EQ(failed, -1);
        ASSERT_EQ(imGetRestoreOrders(q.get(), ids->data() + 2, n - 2, orders->data() + 2, &failed), 0);
        EXPECT_EQ(failed, -1);
      }
      EXPECT_EQ(imCloseBackupQuery(q.get()), 0);
    });
  };
  // Without and with the disk store running beside the sequential store
  // (the server role's own, which the agent does not run).
  struct DiskStoreDown {
    bool up = false;
    ~DiskStoreDown() {
      if (up) DfTerm();
    }
  } down;
  for (const bool disk : {false, true}) {
    SCOPED_TRACE(disk ? "with the disk store" : "without the disk store");
    if (disk) {
      ASSERT_EQ(DfInit(), 0);
      down.up = true;
    }
    std::vector<uint64_t> ids, laterIds;
    std::vector<RestoreOrder> orders, laterOrders;
    run(false, &ids, &orders);
    run(true, &laterIds, &laterOrders);
    ASSERT_EQ(ids, (std::vector<uint64_t>{7001, 7002, 7004, 7999, 7003, 7005}));
    ASSERT_EQ(laterIds, ids);
    const int32_t written = CopyOf(7001, kFilePool).segs.at(0).volId;
    for (size_t i = 0; i < ids.size(); ++i) {
      SCOPED_TRACE(ids[i]);
      EXPECT_EQ(std::memcmp(laterOrders[i].bytes, orders[i].bytes, sizeof orders[i].bytes), 0);
      EXPECT_EQ(bfOrderVolume(orders[i].bytes), ids[i] == 7999 ? 0 : written);
    }
    // The members of the aggregate at their offsets in it; the plain
    // bitfiles at positions of their own.
    EXPECT_EQ(bfOrderOffset(orders[0].bytes), 0u);
    EXPECT_EQ(bfOrderOffset(orders[1].bytes), 4000u);
    EXPECT_EQ(bfOrderOffset(orders[2].bytes), 9000u);
    EXPECT_EQ(bfOrderPosition(orders[2].bytes), bfOrderPosition(orders[0].bytes));
    EXPECT_NE(bfOrderPosition(orders[4].bytes), bfOrderPosition(orders[0].bytes));
    EXPECT_NE(bfOrderPosition(orders[5].bytes), bfOrderPosition(orders[4].bytes));
  }
}

TEST(BfRestoreOrder, TheSortKeyKeepsTheLowSixteenBitsOfEachPart) {
  struct Case {
    int32_t volume;
    uint64_t position;
    uint64_t objId;
    uint32_t word1, word2;
  };
  const Case cases[] = {
      {0x00012345, 0x00000007ABCD1234ull, 0x0000000900005678ull, 0x2345ABCDu, 0x12345678u},
      {0x00022345, 0x00000001ABCD1234ull, 0x0000000100015678ull, 0x2345ABCDu, 0x12345678u},
      {1, 2, 3, 0x00010000u, 0x00020003u},
  };
  for (const Case& c : cases) {
    uint8_t order[BF_RTRV_ORDER_SIZE];
    bfSetOrder(order, c.volume, c.position, 0, 0);
    uint32_t w1 = 0, w2 = 0;
    bfCompressRestoreOrder(order, c.objId, &w1, &w2);
    EXPECT_EQ(w1, c.word1);
    EXPECT_EQ(w2, c.word2);
  }
  uint8_t order[BF_RTRV_ORDER_SIZE];
  bfSetOrder(order, 5, 6, 7, 8);
  EXPECT_EQ(bfOrderTag(order), BF_ORDER_CACHE_TAG);
  EXPECT_EQ(bfOrderAggregate(order), 8u);
  bfSetOrderPlace(order, 9, 10, 11);
  EXPECT_EQ(bfOrderVolume(order), 9);
  EXPECT_EQ(bfOrderPosition(order), 10u);
  EXPECT_EQ(bfOrderOffset(order), 11u);
  EXPECT_EQ(bfOrderAggregate(order), 8u);
}

// ---------------------------------------------------------------------------
// The sequential store's parts
// ---------------------------------------------------------------------------

TEST_F(BfStore, AggregatePartsMustMatchTheOpenCopyAndOpenOnlyOnce) {
  tmTxnDesc* t = nullptr;
  ASSERT_EQ(tmBegin(&t), 0);
  bfTxnDesc* d = BfParticipate(t, S());
  ASSERT_NE(d, nullptr);
  int32_t st = 0;
  ASSERT_EQ(ssOpenPoolById(t, kFilePool, &st), 0);
  Bytes data = Pattern(500, 1);
  struct Raw {
    const Bytes* data;
    size_t pos = 0;
    static int Call(void* c, unsigned char* buffer, int32_t room, int32_t* got) {
      auto* r = static_cast<Raw*>(c);
      size_t n = std::min<size_t>(static_cast<size_t>(room), r->data->size() - r->pos);
      std::memcpy(buffer, r->data->data() + r->pos, n);
      r->pos += n;
      *got = static_cast<int32_t>(n);
      return 0;
    }
  } raw{&data};
  uint64_t stored = 0;
  ASSERT_EQ(AfCreate(d, kFilePool, 0, 8001, 9, 1, 1000, 0, Raw::Call, &raw, 1, &stored), 0);
  EXPECT_EQ(stored, 500u);
  // Opening again, and a portion of another pool, are refused; the copy stays open.
  std::string console = dbtest::ConsoleDuring([&] {
    EXPECT_EQ(AfCreate(d, kFilePool, 0, 8002, 9, 1, 1000, 0, Raw::Call, &raw, 1, &stored), 87);
    EXPECT_EQ(AfCreate(d, kSmallPool, 0, 8001, 9, 1, 0, 0, Raw::Call, &raw, 2, &stored), 87);
  });
  EXPECT_NE(console.find("Conflicting state information for open aggregate."), std::string::npos);
  ASSERT_NE(d->afTxn->openCopy, nullptr);
  raw.pos = 0;
  ASSERT_EQ(AfCreate(d, kFilePool, 0, 8001, 9, 1, 0, 0, Raw::Call, &raw, 2, &stored), 0);
  ASSERT_EQ(AfCreate(d, kFilePool, 0, 8001, 9, 1, 0, 0, nullptr, nullptr, 3, &stored), 0);
  EXPECT_EQ(d->afTxn->openCopy, nullptr);
  ASSERT_NE(d->afTxn->newCopies, nullptr);
  EXPECT_EQ(d->afTxn->newCopies->next, nullptr);
  EXPECT_EQ(d->afTxn->newCopies->size, 1000u + 2 * 32);  // one frame and its trailer
  EXPECT_EQ(d->afTxn->newCopies->numWrSegs, 1);
  EXPECT_EQ(d->afTxn->newCopies->wrSegs, nullptr);
  ASSERT_NE(d->afTxn->clusters, nullptr);
  EXPECT_EQ(d->afTxn->clusters->next, nullptr);
  EXPECT_EQ(tmEnd(t), 0);
  EXPECT_EQ(Rows(kAfBitfiles), 1);
  EXPECT_EQ(Rows(kAfClusters), 1);
}

TEST_F(BfStore, ThePrepareScalesAnAggregateCopysLogicalBytesAndRefusesARatioAboveOne) {
  struct Case {
    uint64_t phys, logical, size;
    int vote;
    uint64_t volLog;
  };
  const Case cases[] = {{1000, 600, 1000, tmVoteCommit, 600}, {1000, 1200, 1000, tmVoteAbort, 0}};
  // The copy here is made up (no volume holds its bytes, which sequential
  // storage would refuse to count): the amounts the prepare hands on are
  // recorded instead.
  static std::map<int32_t, uint64_t> logOcc;
  logOcc.clear();
  BfNeighbourVector v = bf::Neighbours();
  v.asIncrementVolLogOcc = [](tmTxnDesc*, int32_t volId, HiLo64 amount, int32_t) {
    logOcc[volId] += (static_cast<uint64_t>(amount.hi) << 32) | amount.lo;
    return 0;
  };
  bf::SetNeighboursForTest(&v);
  uint64_t id = 9000;
  for (const Case& c : cases) {
    ++id;
    logOcc.clear();
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, kBfAggrAttributes, &h), 0);
      ColumnVector row[5] = {tbInt32Column(0), af::I64(id), af::I64(c.phys), af::I64(c.logical), tbInt32Column(4)};
      ASSERT_EQ(tbInsert(h, row), 0);
    });
    tmTxnDesc* t = nullptr;
    ASSERT_EQ(tmBegin(&t), 0);
    bfTxnDesc* d = BfParticipate(t, S());
    afTxnDesc* x = AfGetTxnExtension(d);
    afBitfile* b = AfAllocBitfile();
    b->bitfileId = id;
    b->poolId = kFilePool;
    b->size = c.size;
    b->sizeIsLogical = 0;
    b->numWrSegs = 2;
    b->wrSegs = static_cast<SegmentDesc*>(PK_ALLOC(2 * sizeof(SegmentDesc)));
    b->wrSegs[0] = SegmentDesc{301, 1, 0, HiLo64{500, 0}};
    b->wrSegs[1] = SegmentDesc{302, 1, 0, HiLo64{500, 0}};
    x->newCopies = b;
    std::string console;
    int rc = 0;
    console = dbtest::ConsoleDuring([&] { rc = tmEnd(t); });
    EXPECT_EQ(rc, c.vote == tmVoteCommit ? 0 : 2) << console;
    if (c.vote == tmVoteCommit) {
      EXPECT_EQ(logOcc[301], 300u);
      EXPECT_EQ(logOcc[302], 300u);
    } else {
      EXPECT_NE(console.find("Invalid logSizeRatio"), std::string::npos);
    }
  }
  EXPECT_EQ(Rows(kAfBitfiles), 1);
  EXPECT_EQ(Rows(kAfVolPartial), 2);
}

TEST_F(BfStore, CollocatedPoolsListTheClustersLastVolumes) {
  afPoolDesc* p = nullptr;
  ASSERT_EQ(AfGetPool(kFilePool, &p), 0);
  InTransaction([](tmTxnDesc* t) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, kAfClusters, &h), 0);
    for (auto [ck2, vol] : {std::pair{2, 7}, std::pair{3, 9}}) {
      ColumnVector row[8] = {tbInt32Column(kFilePool), tbInt32Column(0), tbInt32Column(9), tbInt32Column(ck2),
                             tbInt32Column(1),         af::I64(10),      tbInt32Column(vol), af::I64(10)};
      ASSERT_EQ(tbInsert(h, row), 0);
    }
    ASSERT_EQ(tbOpen(t, kAfVolClusters, &h), 0);
    for (auto [ck2, vol] : {std::pair{2, 7}, std::pair{3, 9}, std::pair{1, 11}}) {
      ColumnVector row[6] = {tbInt32Column(vol), tbInt32Column(0), tbInt32Column(9), tbInt32Column(ck2),
                             tbInt32Column(kFilePool), af::I64(10)};
      ASSERT_EQ(tbInsert(h, row), 0);
    }
  });
  struct Case {
    int32_t collocate;
    std::vector<int32_t> include, extended, alternate;
  };
  const Case cases[] = {{0, {}, {}, {}}, {1, {7, 9}, {7, 9, 11}, {}}, {2, {}, {11}, {7, 9}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.collocate);
    p->collocate = c.collocate;
    tmTxnDesc* t = nullptr;
    ASSERT_EQ(tmBegin(&t), 0);
    bfTxnDesc* d = BfParticipate(t, S());
    int32_t st = 0;
    ASSERT_EQ(ssOpenPoolById(t, kFilePool, &st), 0);
    Bytes data = Pattern(10, 1);
    Source src{&data};
    int created = -1;
    std::string console = dbtest::ConsoleDuring([&] { created = AfCreate(d, kFilePool, 0, 9500, 9, 1, 100, 0,
                       [](void* ctx, unsigned char* buf, int32_t room, int32_t* got) {
                         uint32_t g = 0;
                         int rc = Source::Call(ctx, buf, static_cast<uint32_t>(room), &g);
                         *got = static_cast<int32_t>(g);
                         return rc;
                       },
                       &src, 1, nullptr); });
    ASSERT_EQ(created, 0) << console;
    int32_t *ids = nullptr, *alt = nullptr, n = 0, an = 0;
    ASSERT_EQ(AfRefreshIncludeList(d, &ids, &n, nullptr), 0);
    EXPECT_EQ(std::vector<int32_t>(ids, ids + n), c.include);
    if (ids != nullptr) PK_FREE(ids);
    ASSERT_EQ(AfExtendIncludeList(d, &ids, &n, &alt, &an, nullptr), 0);
    EXPECT_EQ(std::vector<int32_t>(ids, ids + n), c.extended);
    EXPECT_EQ(std::vector<int32_t>(alt, alt + an), c.alternate);
    if (ids != nullptr) PK_FREE(ids);
    if (alt != nullptr) PK_FREE(alt);
    // Sequential storage asks through the transaction and the pool: the
    // same lists for the primary copy.
    ASSERT_EQ(bfRefreshIncludeList(t, &ids, &n, kFilePool), 0);
    EXPECT_EQ(std::vector<int32_t>(ids, ids + n), c.include);
    if (ids != nullptr) PK_FREE(ids);
    ASSERT_EQ(bfExtendIncludeList(t, &ids, &n, &alt, &an, kFilePool), 0);
    EXPECT_EQ(std::vector<int32_t>(ids, ids + n), c.extended);
    EXPECT_EQ(std::vector<int32_t>(alt, alt + an), c.alternate);
    if (ids != nullptr) PK_FREE(ids);
    if (alt != nullptr) PK_FREE(alt);
    tmAbort(t);
  }
  tmTxnDesc* t = nullptr;
  ASSERT_EQ(tmBegin(&t), 0);
  int32_t* ids = nullptr;
  int32_t* alt = nullptr;
  int32_t n = 0, an = 0;
  std::string console =
      dbtest::ConsoleDuring([&] { EXPECT_EQ(bfRefreshIncludeList(t, &ids, &n, kFilePool), 87); });
  EXPECT_NE(console.find("No bitfile transaction descriptor"), std::string::npos) << console;
  bfTxnDesc* d = BfParticipate(t, S());
  EXPECT_EQ(AfRefreshIncludeList(d, &ids, &n, nullptr), 87);
  // A copy pool written by simultaneous write in the transaction has lists
  // of its own copy (here none is open), and while one is written the
  // extension takes and gives back the flag that serialises extensions.
  auto* m = static_cast<bfMultiDestDesc*>(PK_ALLOC(sizeof(bfMultiDestDesc)));
  ASSERT_NE(m, nullptr);
  std::memset(m, 0, sizeof *m);
  m->poolId = -3;
  m->afTxn = AfAllocTxnDesc();
  d->cpStoreList = m;
  EXPECT_EQ(bfRefreshIncludeList(t, &ids, &n, -3), 87);
  EXPECT_EQ(bfExtendIncludeList(t, &ids, &n, &alt, &an, -3), 87);
  EXPECT_EQ(BfAnchor()->extensionInProgress, 0);
  EXPECT_EQ(ids, nullptr);
  EXPECT_EQ(n, 0);
  tmAbort(t);
}

}  // namespace

namespace {

TEST_F(BfStore, CopiesAndClonesOfAStoredCopyAreNewCopiesWithTheirOwnRows) {
  std::vector<Obj> objs{{9101, Pattern(2 * kD + 77, 11), 0}};
  ASSERT_EQ(StoreTxn(objs, "FILEPOOL"), 0);
  tmTxnDesc* t = nullptr;
  ASSERT_EQ(tmBegin(&t), 0);
  bfTxnDesc* d = BfParticipate(t, S());
  afBitfile* src = nullptr;
  ASSERT_EQ(AfGetBitfileAttr(t, kFilePool, 0, 9101, &src), 0);
  int32_t st = 0;
  ASSERT_EQ(ssOpenPoolById(t, kSmallPool, &st), 0);
  int32_t badVol = -1;
  ASSERT_EQ(AfCopy(d, kSmallPool, 0, 9101, src->ck1, src->ck2, src->size, src->insertDate, kFilePool, AfCatSegs(src),
                   src->numCatSegs, src->dataFormat, 8, 0, &badVol),
            0);
  ASSERT_EQ(tmEnd(t), 0);
  // The clone in a transaction of its own: its source volume is not one the
  // copy wrote.
  ASSERT_EQ(tmBegin(&t), 0);
  d = BfParticipate(t, S());
  ASSERT_EQ(ssOpenPoolById(t, kFilePool, &st), 0);
  int cloned = -1;
  std::string console = dbtest::ConsoleDuring([&] {
    cloned = AfClone(d, 0, 9101, kFilePool, AF_STRATEGY, AfCatSegs(src), src->numCatSegs, src->size,
                     src->dataFormat, src->ck1, src->ck2, kFilePool, 0, 9102, 0);
  });
  ASSERT_EQ(cloned, 0) << console;
  AfFreeBitfile(src);
  ASSERT_EQ(tmEnd(t), 0);
  EXPECT_EQ(Rows(kAfBitfiles), 3);
  InTransaction([](tmTxnDesc* tt) {
    afBitfile* copy = nullptr;
    ASSERT_EQ(AfGetBitfileAttr(tt, kSmallPool, 0, 9101, &copy), 0);
    afBitfile* orig = nullptr;
    ASSERT_EQ(AfGetBitfileAttr(tt, kFilePool, 0, 9101, &orig), 0);
    EXPECT_EQ(copy->size, orig->size);
    EXPECT_EQ(copy->dataFormat, orig->dataFormat);
    EXPECT_EQ(std::memcmp(&copy->insertDate, &orig->insertDate, sizeof(PackedDate)), 0);
    AfFreeBitfile(copy);
    AfFreeBitfile(orig);
  });
  for (uint64_t id : {9101, 9102}) {
    Bytes back;
    ASSERT_EQ(Read(id, &back), 0) << id;
    EXPECT_EQ(back, objs[0].data) << id;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Queries of the sequential store
// ---------------------------------------------------------------------------

TEST_F(BfStore, VolumeContentsReportEachRunOfABitfileOnceInVolumeOrder) {
  // A spans three volumes (its middle volume holds only A), B follows on
  // A's last volume, C comes after B.
  // Volumes of two 32 KB blocks.
  ASSERT_NO_FATAL_FAILURE(sdtest::SetFileCapacity(1, 2 * 32768 + 10));
  std::vector<Obj> objs{{8001, Pattern(150000, 1), 0}, {8002, Pattern(500, 2), 0}, {8003, Pattern(400, 3), 0}};
  objs[1].ck2 = 2;
  objs[2].ck2 = 3;
  ASSERT_EQ(StoreTxn(objs, "FILEPOOL"), 0);
  // The volumes A spans, in the order sequential storage wrote them.
  const Copy a = CopyOf(8001, kFilePool);
  ASSERT_EQ(a.segs.size(), 3u);
  const int32_t first = a.segs[0].volId, middle = a.segs[1].volId, third = a.segs[2].volId;
  auto list = [&](int32_t volId, int direction, int32_t resetTo = -1) {
    std::vector<std::pair<uint64_t, int32_t>> got;  // bitfile, segment number
    InTransaction([&](tmTxnDesc* t) {
      bfContentsQuery q{};
      q.volId = volId;
      q.strategy = BF_STRATEGY_SEQUENTIAL;
      q.direction = direction;
      q.damagedCheck = 1;
      ASSERT_EQ(bfOpenQueryContents(t, &q), 0);
      if (resetTo >= 0) {
        ASSERT_EQ(bfResetNextContents(&q, resetTo), 0);
      }
      int rc;
      while ((rc = bfGetNextContents(&q)) == 0) {
        got.push_back({q.bitfileId, q.segment});
        EXPECT_EQ(q.damaged, 0);
      }
      EXPECT_EQ(rc, BF_CONTENTS_END);
      bfCloseQueryContents(&q);
    });
    return got;
  };
  using Run = std::vector<std::pair<uint64_t, int32_t>>;
  EXPECT_EQ(list(first, 0), (Run{{8001, 0}}));
  EXPECT_EQ(list(middle, 0), (Run{{8001, 1}}));
  Run last = list(third, 0);
  ASSERT_EQ(last.size(), 3u);
  EXPECT_EQ(last[0], (std::pair<uint64_t, int32_t>{8001, 2}));
  EXPECT_EQ(last[1].first, 8002u);
  EXPECT_EQ(last[2].first, 8003u);
  EXPECT_EQ(list(third, 1), (Run{last[2], last[1], last[0]}));
  // A reset resumes with the first segment at or after the place.
  int32_t placeOfC = 0;
  InTransaction([&](tmTxnDesc* t) {
    bfContentsQuery q{};
    q.volId = third;
    q.strategy = BF_STRATEGY_SEQUENTIAL;
    ASSERT_EQ(bfOpenQueryContents(t, &q), 0);
    while (bfGetNextContents(&q) == 0) placeOfC = q.position;
  });
  EXPECT_EQ(list(third, 0, placeOfC), (Run{last[2]}));
  // Another strategy code is refused.
  InTransaction([&](tmTxnDesc* t) {
    bfContentsQuery q{};
    q.strategy = 20;
    EXPECT_EQ(bfOpenQueryContents(t, &q), BF_CONTENTS_FAILED);
  });
}

TEST_F(BfStore, OccupancyListsThePoolsWhereTheClusterHasFilesAndStartsAgainAfterTheEnd) {
  std::vector<Obj> objs{{8101, Pattern(3000, 1), 0}, {8102, Pattern(1000, 2), 0}};
  ASSERT_EQ(StoreTxn(objs, "FILEPOOL"), 0);
  const Copy stored = CopyOf(8101, kFilePool);
  ASSERT_EQ(stored.segs.size(), 1u);
  const int32_t volume = stored.segs[0].volId;
  InTransaction([&](tmTxnDesc* t) {
    bfOccupancyQuery q{};
    q.ck1 = 9;
    q.ck2 = 1;
    ASSERT_EQ(bfOpenQueryOccupancy(t, &q), 0);
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      ASSERT_EQ(bfGetNextOccupancy(&q), 0);
      EXPECT_STREQ(q.poolName, "FILEPOOL");
      EXPECT_EQ(q.files, 2);
      EXPECT_GT(q.physicalMB, 0.0);
      EXPECT_EQ(bfGetNextOccupancy(&q), 80);
    }
    bfCloseQueryOccupancy(&q);
    // A cluster without files: the end at once.
    bfOccupancyQuery none{};
    none.ck1 = 9;
    none.ck2 = 77;
    ASSERT_EQ(bfOpenQueryOccupancy(t, &none), 0);
    EXPECT_EQ(bfGetNextOccupancy(&none), 80);
    bfCloseQueryOccupancy(&none);
  });
  // The export query finds both; the volume usage of a node without
  // space-managed data is empty.
  InTransaction([&](tmTxnDesc* t) {
    bfExportQuery e{};
    e.txn = t;
    ASSERT_EQ(bfOpenQueryExportBitfiles(&e), 0);
    std::vector<uint64_t> ids;
    while (bfGetNextExportBitfile(&e) == 0) ids.push_back(e.bitfileId);
    bfCloseQueryExportBitfiles(&e);
    EXPECT_EQ(ids, (std::vector<uint64_t>{8101, 8102}));
    bfVolUsageQuery u{};
    u.nodeId = 9;
    u.bitfileId = 8101;
    ASSERT_EQ(bfOpenQueryVolumeUsage(t, &u), 0);
    EXPECT_EQ(bfGetNextVolumeUsage(&u), 80);
    bfCloseQueryVolumeUsage(&u);
    int has = 0;
    ASSERT_EQ(bfVolHasNodeData(t, volume, 9, 1, &has), 0);
    EXPECT_EQ(has, 1);
    ASSERT_EQ(bfVolHasNodeData(t, volume, 9, 5, &has), 0);
    EXPECT_EQ(has, 0);
  });
}

TEST_F(BfStore, LogicalAttributesPoolStatusAndTransferStatistics) {
  std::vector<Obj> objs{{8201, Pattern(2000, 1), 0}};
  ASSERT_EQ(StoreTxn(objs, "FILEPOOL"), 0);
  InTransaction([&](tmTxnDesc* t) {
    uint64_t size = 0;
    int32_t format = 0;
    uint32_t damaged = 7;
    int found = 0;
    ASSERT_EQ(bfGetLogicalAttr(t, 8201, 0, 0, &size, &format, &damaged, &found), 0);
    EXPECT_EQ(found, 1);
    EXPECT_GT(size, 2000u);
    EXPECT_EQ(damaged, 0u);
    ASSERT_EQ(AfSetBitfileDamaged(t, 0, 8201, kFilePool), 0);
    ASSERT_EQ(bfGetLogicalAttr(t, 8201, 0, 0, &size, &format, &damaged, &found), 0);
    EXPECT_EQ(damaged, 1u);
    ASSERT_EQ(bfGetLogicalAttr(t, 8299, 0, 0, &size, &format, &damaged, &found), 0);
    EXPECT_EQ(found, 0);
    EXPECT_EQ(size, 0u);
  });
  // Used volumes against usable ones, as a table.
  struct Case {
    int32_t used, usable;
    double percent;
  } cases[] = {{0, 0, 0.0}, {3, 0, 0.0}, {1, 4, 25.0}, {5, 4, 100.0}};
  afPoolDesc* d = nullptr;
  ASSERT_EQ(AfGetPool(kFilePool, &d), 0);
  for (const Case& c : cases) {
    d->volsInUse = c.used;
    d->usableVols = c.usable;
    double percent = -1, mb = -1;
    int32_t migrating = -1, reclaiming = -1;
    uint32_t seconds = 9;
    char name[65] = "x";
    AfQryPoolStatus(kFilePool, &percent, &migrating, &mb, &seconds, &reclaiming, name);
    EXPECT_DOUBLE_EQ(percent, c.percent) << c.used << " of " << c.usable;
    EXPECT_EQ(migrating, 0);
    EXPECT_EQ(reclaiming, 0);
    EXPECT_STREQ(name, "");
  }
  OutputStream* out = outtest::Open(0, 1);
  EXPECT_EQ(AfShowTransferStats(out, kFilePool), 0);
  outFlush(out, 0, 0);
  std::string text = cmdtest::ReadOutput(out);
  outCloseStream(out);
  EXPECT_NE(text.find("No migration information available for pool FILEPOOL."), std::string::npos) << text;
  EXPECT_NE(text.find("No storage pool backup information available for FILEPOOL."), std::string::npos) << text;
  EXPECT_NE(text.find("No reclamation information available for pool FILEPOOL."), std::string::npos) << text;
}

// ---------------------------------------------------------------------------
// Destruction
// ---------------------------------------------------------------------------

TEST_F(BfStore, DestroyingAPlainBitfileReleasesEverySegmentAndItsClusterShare) {
  // Volumes of two 32 KB blocks: 8301 spans two, 8302 follows it.
  ASSERT_NO_FATAL_FAILURE(sdtest::SetFileCapacity(1, 2 * 32768 + 10));
  std::vector<Obj> objs{{8301, Pattern(100000, 1), 0}, {8302, Pattern(500, 2), 0}};
  ASSERT_EQ(StoreTxn(objs, "FILEPOOL"), 0);
  ASSERT_EQ(Rows(kAfSegments), 3);
  ASSERT_EQ(Rows(kAfVolPartial), 2);
  int32_t files = 0;
  double before = 0, logical = 0, after = 0;
  InTransaction([&](tmTxnDesc* t) { ASSERT_EQ(AfQryOccupancy(t, kFilePool, 0, 9, 1, &files, &before, &logical), 0); });
  EXPECT_EQ(files, 2);
  // An aborted destruction changes nothing.
  {
    tmTxnDesc* t = nullptr;
    ASSERT_EQ(tmBegin(&t), 0);
    ASSERT_EQ(bfDestroy(t, 8301, 0), 0);
    tmAbort(t);
  }
  EXPECT_EQ(Rows(kAfSegments), 3);
  InTransaction([&](tmTxnDesc* t) { ASSERT_EQ(bfDestroy(t, 8301, 0), 0); });
  EXPECT_EQ(Rows(kAfSegments), 1);
  EXPECT_EQ(Rows(kAfVolSegments), 1);
  EXPECT_EQ(Rows(kAfVolPartial), 0);
  EXPECT_EQ(Rows(kAfBitfiles), 1);
  InTransaction([&](tmTxnDesc* t) { ASSERT_EQ(AfQryOccupancy(t, kFilePool, 0, 9, 1, &files, &after, &logical), 0); });
  EXPECT_EQ(files, 1);
  EXPECT_LT(after, before);
  Bytes back;
  EXPECT_EQ(Read(8301, &back), 1);
  ASSERT_EQ(Read(8302, &back), 0);
  EXPECT_TRUE(back == objs[1].data);
  // Again, and a bitfile no store holds: 1.
  InTransaction([&](tmTxnDesc* t) {
    EXPECT_EQ(bfDestroy(t, 8301, 0), 1);
    EXPECT_EQ(bfDestroy(t, 8399, 0), 1);
  });
}

TEST_F(BfStore, DestroyedMembersShrinkTheirAggregateOnceAndTheLastDestroysIt) {
  std::vector<Obj> objs{{8401, Pattern(1000, 1), 1}, {8402, Pattern(2000, 2), 1}, {8403, Pattern(3000, 3), 1}};
  ASSERT_EQ(StoreTxn(objs, "FILEPOOL"), 0);
  auto attributes = [&](uint64_t* logical, int32_t* files) {
    int rc = -1;
    InTransaction([&](tmTxnDesc* t) {
      uint64_t phys = 0;
      rc = BfGetAggrAttributes(t, 0, 8401, 0, &phys, logical, files);
    });
    return rc;
  };
  uint64_t logical = 0;
  int32_t files = 0;
  ASSERT_EQ(attributes(&logical, &files), 0);
  EXPECT_EQ(logical, 6000u);
  EXPECT_EQ(files, 3);
  // Two members in one transaction: one update with both.
  InTransaction([&](tmTxnDesc* t) {
    ASSERT_EQ(bfDestroy(t, 8402, 0), 0);
    ASSERT_EQ(bfDestroy(t, 8403, 0), 0);
  });
  ASSERT_EQ(attributes(&logical, &files), 0);
  EXPECT_EQ(logical, 1000u);
  EXPECT_EQ(files, 1);
  EXPECT_EQ(Rows(kBfAggregated), 1);
  Bytes back;
  ASSERT_EQ(Read(8401, &back), 0);
  EXPECT_TRUE(back == objs[0].data);
  // The last member: the aggregate goes from the store, with its rows.
  InTransaction([&](tmTxnDesc* t) { ASSERT_EQ(bfDestroy(t, 8401, 0), 0); });
  EXPECT_EQ(attributes(&logical, &files), 1);
  EXPECT_EQ(Rows(kBfAggregated), 0);
  EXPECT_EQ(Rows(kBfSuper), 0);
  EXPECT_EQ(Rows(kAfBitfiles), 0);
  EXPECT_EQ(Rows(kAfSegments), 0);
  EXPECT_EQ(Read(8401, &back), 1);
}

// ---------------------------------------------------------------------------
// Copies and clones through the bitfile layer
// ---------------------------------------------------------------------------

TEST_F(BfStore, ClonesAndCopiesWalkThePoolChainAndRefuseWhatTheyMustNot) {
  std::vector<Obj> objs{{8501, Pattern(3 * kD + 5, 21), 0}};
  ASSERT_EQ(StoreTxn(objs, "FILEPOOL"), 0);
  auto H = [](uint64_t v) { return HiLo64{static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)}; };
  // A clone into the pool by name, and its refusals.
  struct Case {
    const char* what;
    uint64_t source, target;
    const char* pool;
    int rc;
  } cases[] = {
      {"a clone in its pool", 8501, 8502, "FILEPOOL", 0},
      {"an undefined pool", 8501, 8503, "NOPOOL", 40},
      {"a source no store holds", 8599, 8504, "FILEPOOL", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tmTxnDesc* t = nullptr;
    ASSERT_EQ(tmBegin(&t), 0);
    EXPECT_EQ(bfClone(session_, t, H(c.source), H(c.target), 9, 1, c.pool, 0), c.rc);
    ASSERT_EQ(tmEnd(t), 0);
  }
  Bytes back;
  ASSERT_EQ(Read(8502, &back), 0);
  EXPECT_TRUE(back == objs[0].data);
  EXPECT_EQ(Read(8503, &back), 1);

  // A copy into its own pool fails the transaction's bitfile part.
  tmTxnDesc* t = nullptr;
  ASSERT_EQ(tmBegin(&t), 0);
  bfTxnDesc* d = BfParticipate(t, S());
  int32_t bad = 0;
  EXPECT_EQ(BfCopy(d, kFilePool, 0, H(8501), 9, 1, H(3 * kD + 5), PackedDate{}, kFilePool, nullptr, 0, 0, 0, 0, &bad),
            BF_INTERNAL);
  EXPECT_EQ(d->failed, 1);
  EXPECT_EQ(bfClone(session_, t, H(8501), H(8605), 9, 1, "FILEPOOL", 0), BF_INTERNAL);
  tmAbort(t);
}

// A clone in a transaction whose aggregate is still open closes the
// aggregate first: its members and the clone all come back after commit.
TEST_F(BfStore, ACloneClosesTheTransactionsOpenAggregateFirst) {
  std::vector<Obj> source{{8701, Pattern(2 * kD + 9, 31), 0}};
  ASSERT_EQ(StoreTxn(source, "FILEPOOL"), 0);
  const int aggregatesBefore = Rows(kBfSuper);
  auto H = [](uint64_t v) { return HiLo64{static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)}; };
  std::vector<Obj> members{{8702, Pattern(700, 32), 1}, {8703, Pattern(kD + 3, 33), 1}};
  tmTxnDesc* t = nullptr;
  ASSERT_EQ(tmBegin(&t), 0);
  for (Obj& o : members) {
    Source src{&o.data};
    ASSERT_EQ(bfCreate(session_, t, o.id, o.data.size() + 1, o.data.size(), 9, 1, "FILEPOOL", 0, Source::Call, &src,
                       1),
              0);
  }
  ASSERT_EQ(BfParticipate(t, S())->aggrFiles, 2);
  // Into another pool: within its own pool a clone may not read a volume
  // the transaction writes (159).
  int cloned = -1;
  std::string said = dbtest::ConsoleDuring([&] { cloned = bfClone(session_, t, H(8701), H(8704), 9, 1, "SMALLPOOL", 0); });
  EXPECT_EQ(cloned, 0) << said;
  EXPECT_EQ(BfParticipate(t, S())->aggrFiles, 0);
  uint64_t expected = 0;
  ASSERT_EQ(bfEndObject(session_, &expected), 0);
  ASSERT_EQ(tmEnd(t), 0);
  EXPECT_EQ(Rows(kBfSuper), aggregatesBefore + 2);  // a row a member
  Bytes back;
  ASSERT_EQ(Read(8704, &back), 0);
  EXPECT_TRUE(back == source[0].data);
  for (const Obj& o : members) {
    ASSERT_EQ(Read(o.id, &back), 0) << o.id;
    EXPECT_TRUE(back == o.data) << o.id;
  }
}

// A copy's attributes from its rows: every segment of a copy of many (more
// than one call's worth of them) in its order, the aggregate's sizes when
// it has that row; a segment row missing anywhere, a copy claiming no
// segments and a copy without its row answered with their codes.
TEST_F(BfStore, ACopysAttributesGiveEverySegmentAndTheAggregateOrTheCodeOfWhatIsMissing) {
  struct Case {
    const char* name;
    int32_t claimed;  // segments the copy's row names
    int32_t stored;   // segment rows 0..stored-1 put, but `missing`
    int32_t missing;  // -1: none
    bool aggregate;
    bool bitfileRow;
    int rc;
  };
  const Case cases[] = {
      {"one segment", 1, 1, -1, false, true, 0},
      {"many segments, an aggregate", 70, 70, -1, true, true, 0},
      {"one call's worth and one", 33, 33, -1, true, true, 0},
      {"a middle segment missing", 70, 70, 40, true, true, 11},
      {"the last segment missing", 3, 2, -1, false, true, 11},
      {"no segments claimed", 0, 0, -1, false, true, BF_INTERNAL},
      {"no row of the copy", 1, 1, -1, true, false, BF_NOT_FOUND},
  };
  auto put = [](tmTxnDesc* t, const char* table, std::vector<ColumnVector> row) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, table, &h), 0) << table;
    row.resize(16);
    ASSERT_EQ(tbInsert(h, row.data()), 0) << table;
  };
  uint64_t id = 71000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    InTransaction([&](tmTxnDesc* t) {
      unsigned char date[6] = {126, 1, 2, 3, 4, 5};
      if (c.bitfileRow)
        put(t, kAfBitfiles, {tbInt32Column(0), af::I64(id), tbInt32Column(kFilePool), tbInt32Column(1), tbInt32Column(1),
                             tbInt16Column(0), af::I64(1000 * static_cast<uint64_t>(c.stored)), tbInt32Column(c.claimed),
                             tbBytesColumn(date, 6)});
      for (int32_t s = 0; s < c.stored; ++s)
        if (s != c.missing)
          put(t, kAfSegments, {tbInt32Column(kFilePool), tbInt32Column(0), af::I64(id), tbInt32Column(s),
                               tbInt32Column(100 + s), tbInt32Column(2 * s), tbInt32Column(3 * s),
                               af::I64((uint64_t{1} << 32) + static_cast<uint64_t>(s))});
      if (c.aggregate)
        put(t, kBfAggrAttributes, {tbInt32Column(0), af::I64(id), af::I64(uint64_t{5} << 32), af::I64(4242), tbInt32Column(7)});
    });
    InTransaction([&](tmTxnDesc* t) {
      afBitfile* b = nullptr;
      ASSERT_EQ(AfGetBitfileAttr(t, kFilePool, 0, id, &b), c.rc);
      if (c.rc != 0) {
        EXPECT_EQ(b, nullptr);
        return;
      }
      ASSERT_NE(b, nullptr);
      ASSERT_EQ(b->numCatSegs, c.claimed);
      const SegmentDesc* segs = AfCatSegs(b);
      for (int32_t s = 0; s < c.claimed; ++s) {
        SCOPED_TRACE(s);
        EXPECT_EQ(segs[s].volId, 100 + s);
        EXPECT_EQ(segs[s].start, 2 * s);
        EXPECT_EQ(segs[s].offset, 3 * s);
        EXPECT_EQ(segs[s].size.hi, 1u);
        EXPECT_EQ(segs[s].size.lo, static_cast<uint32_t>(s));
      }
      EXPECT_EQ(b->aggregate, c.aggregate ? 1 : 0);
      if (c.aggregate) {
        EXPECT_EQ(b->aggrPhysSize, uint64_t{5} << 32);
        EXPECT_EQ(b->aggrLogSize, 4242u);
        EXPECT_EQ(b->numFiles, 7);
      }
      AfFreeBitfile(b);
    });
  }
}
