// Aggregates reconstructed without their deleted files, in the server role
// on a local catalogue: aggregates stored through bfCreate into a FILE pool,
// some members destroyed, the live regions written as a new aggregate by
// BfReconstruct (the storage services' three-thread transfer over
// sequential storage's FILE volumes),
// and every live member read back through bfRtrv from the new aggregate.
// The transfer's own refusals are driven through ssReconstruct.
#include "tests/bitfile/bf_server_fixture.h"
#include "storage/ss_records.h"
#include "storage/ss_xfer.h"

namespace {

using namespace bfserver;
using BfReconstructTest = BfServerFixture;

// ---------------------------------------------------------------------------
// Reconstruction through the bitfile layer
// ---------------------------------------------------------------------------

TEST_F(BfReconstructTest, LiveMembersBecomeANewAggregateReadBackMemberByMember) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
    std::vector<size_t> deleted;  // member indexes destroyed before
    int32_t regions;
  };
  // Frames are 16 KB or more, so members cross frames and a deleted small
  // member leaves two regions inside one frame.
  const Case cases[] = {
      {"contiguous from the start", {20000, 9000, 40000, 7000}, {3}, 1},
      {"a gap after each live member", {12000, 500, 30000, 800, 16000}, {1, 3}, 3},
      {"the whole aggregate", {5000, 70000, 3000}, {}, 1},
      {"leading members deleted", {4000, 4000, 50000, 100}, {0, 1}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint64_t> ids = StoreAggregate(c.sizes);
    const uint64_t aggrId = ids[0];
    auto deleted = [&](size_t i) { return std::find(c.deleted.begin(), c.deleted.end(), i) != c.deleted.end(); };
    std::vector<uint64_t> gone;
    for (size_t i : c.deleted) gone.push_back(ids[i]);
    if (!gone.empty()) Destroy(gone);
    Outcome o = Reconstruct(aggrId, kTarget, static_cast<int32_t>(c.sizes.size()));
    ASSERT_EQ(o.rc, 0);
    EXPECT_EQ(o.regions, c.regions);
    // The new aggregate: a new id, its members packed in order.
    uint64_t live = 0, liveBytes = 0, newId = 0;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      if (deleted(i)) continue;
      std::vector<uint64_t> holders = AggregatesOf(ids[i]);
      ASSERT_EQ(holders.size(), 2u);
      newId = holders[0] == aggrId ? holders[1] : holders[0];
      ++live;
      liveBytes += c.sizes[i];
    }
    EXPECT_GT(newId, ids.back());
    uint64_t size = 0, logSize = 0;
    int32_t files = 0;
    ASSERT_TRUE(Attributes(newId, &size, &logSize, &files));
    EXPECT_EQ(size, liveBytes);
    EXPECT_EQ(logSize, liveBytes);
    EXPECT_EQ(files, static_cast<int32_t>(live));
    EXPECT_GT(o.newSize, liveBytes);
    Copy copy = CopyOf(newId, kTarget);
    EXPECT_EQ(copy.found, 1);
    EXPECT_EQ(copy.size, o.newSize);
    // Every live member comes back from the new aggregate.
    DamageOld(aggrId);
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      if (deleted(i)) continue;
      Bytes back;
      ASSERT_EQ(Read(ids[i], &back), 0) << "member " << i;
      EXPECT_TRUE(back == data_[ids[i]]) << "member " << i << ": " << back.size() << " bytes";
    }
  }
}

TEST_F(BfReconstructTest, RegionsAcrossVolumesWithAHeaderSplitBetweenSegments) {
  // Volumes of three 32 KB frames and ten bytes: the fourth frame's header
  // of the aggregate begins on one volume and ends on the next, and the new
  // aggregate spans volumes too.
  ASSERT_NO_FATAL_FAILURE(sdtest::SetFileCapacity(1, 3 * 32768 + 10));
  std::vector<uint64_t> ids = StoreAggregate({40000, 500, 60000, 30000});
  Copy src = CopyOf(ids[0], kFilePool);
  ASSERT_EQ(src.format, 6);
  ASSERT_GE(src.segs.size(), 2u);
  ASSERT_EQ(src.segs[0].size.lo, 3u * 32768 + 10);
  Destroy({ids[1]});
  Outcome o = Reconstruct(ids[0], kTarget, 4);
  ASSERT_EQ(o.rc, 0);
  EXPECT_EQ(o.regions, 2);
  std::vector<uint64_t> holders = AggregatesOf(ids[0]);
  ASSERT_EQ(holders.size(), 2u);
  const uint64_t newId = holders[0] == ids[0] ? holders[1] : holders[0];
  EXPECT_GE(CopyOf(newId, kTarget).segs.size(), 2u);
  DamageOld(ids[0]);
  for (size_t i : {0u, 2u, 3u}) {
    Bytes back;
    ASSERT_EQ(Read(ids[i], &back), 0) << "member " << i;
    EXPECT_TRUE(back == data_[ids[i]]) << "member " << i;
  }
}

TEST_F(BfReconstructTest, AReconstructionOfTheSameAggregateElsewhereReusesTheFirstOnesId) {
  std::vector<uint64_t> ids = StoreAggregate({15000, 600, 22000});
  Destroy({ids[1]});
  Outcome first = Reconstruct(ids[0], kTarget, 3);
  ASSERT_EQ(first.rc, 0);
  std::vector<uint64_t> holders = AggregatesOf(ids[0]);
  ASSERT_EQ(holders.size(), 2u);
  const uint64_t newId = holders[0] == ids[0] ? holders[1] : holders[0];
  const int attrsBefore = Rows(kBfAggrAttributes);
  // Again from the old aggregate into a third pool: the copy takes the id
  // of the first reconstruction, whose rows already describe it.
  Outcome second = Reconstruct(ids[0], kThird, 3);
  ASSERT_EQ(second.rc, 0);
  EXPECT_EQ(Rows(kBfAggrAttributes), attrsBefore);
  EXPECT_EQ(AggregatesOf(ids[0]).size(), 2u);
  Copy copy = CopyOf(newId, kThird);
  ASSERT_EQ(copy.found, 1);
  EXPECT_EQ(copy.size, second.newSize);
  // Read from the third pool alone: both other copies damaged.
  DamageOld(ids[0]);
  InTransaction([&](tmTxnDesc* t) { ASSERT_EQ(bfSetBitfileDamaged(t, 0, newId, kTarget, 30), 0); });
  for (uint64_t id : {ids[0], ids[2]}) {
    Bytes back;
    ASSERT_EQ(Read(id, &back), 0);
    EXPECT_TRUE(back == data_[id]);
  }
}

TEST_F(BfReconstructTest, RefusalsWriteNoAggregateRows) {
  std::vector<uint64_t> ids = StoreAggregate({9000, 9000, 9000, 9000});
  const uint64_t plain = StoreAggregate({20000}, 0)[0];
  // TARGET writes to its first volume only, where `other` lies.
  SetAccess(VolumeIds(kTarget)[1], VOL_READONLY);
  SetAccess(VolumeIds(kTarget)[2], VOL_READONLY);
  std::vector<uint64_t> other = StoreAggregate({7000, 7000}, 1, "TARGET");
  const int attrs = Rows(kBfAggrAttributes);
  const int copies = Rows(kAfBitfiles);
  // No member rows: nothing to reconstruct.
  {
    Copy src = CopyOf(plain, kFilePool);
    ASSERT_EQ(src.found, 1);
    InTransaction([&](tmTxnDesc* t) {
      bfTxnDesc* d = BfParticipate(t, S());
      uint64_t size = 0;
      int32_t regions = 0;
      EXPECT_EQ(BfReconstruct(d, kTarget, 0, plain, 9, 1, src.size, 1, src.date, kFilePool, src.segs.data(),
                              static_cast<int32_t>(src.segs.size()), src.format, 5, 0, &size, &regions),
                1);
    });
  }
  // A disk target pool, and an aggregate holding more files than the count
  // given: 87 before any data moves.
  const int writesBefore = faults_->writes;
  EXPECT_EQ(Reconstruct(ids[0], kDiskPool, 4).rc, 87);
  EXPECT_EQ(Reconstruct(ids[0], kTarget, 2).rc, 87);
  EXPECT_EQ(faults_->writes, writesBefore);
  // A source volume already written in the transaction (by an earlier
  // reconstruction into the same pool, onto the volume `other` lies on):
  // the transfer's 159 before any thread runs, which the
  // sequential store gives as 54.
  Copy src = CopyOf(ids[0], kFilePool);
  Copy src2 = CopyOf(other[0], kTarget);
  tmTxnDesc* t = nullptr;
  ASSERT_EQ(tmBegin(&t), 0);
  bfTxnDesc* d = BfParticipate(t, S());
  uint64_t size = 0;
  int32_t regions = 0;
  ASSERT_EQ(BfReconstruct(d, kTarget, 0, ids[0], 9, 1, src.size, 4, src.date, kFilePool, src.segs.data(),
                          static_cast<int32_t>(src.segs.size()), src.format, 5, 0, &size, &regions),
            0);
  const int readsBefore = faults_->reads;
  EXPECT_EQ(BfReconstruct(d, kTarget, 0, other[0], 9, 1, src2.size, 2, src2.date, kTarget, src2.segs.data(),
                          static_cast<int32_t>(src2.segs.size()), src2.format, 5, 0, &size, &regions),
            54);
  EXPECT_EQ(faults_->reads, readsBefore);
  tmAbort(t);
  EXPECT_EQ(Rows(kBfAggrAttributes), attrs);
  EXPECT_EQ(Rows(kAfBitfiles), copies);
}

TEST_F(BfReconstructTest, MembersDeletedBeforeTheCommitAreLeftOut) {
  std::vector<uint64_t> a = StoreAggregate({10000, 10000, 10000});
  std::vector<uint64_t> b = StoreAggregate({8000, 8000});
  // One member goes between the reconstruction and the commit: the new
  // aggregate keeps its bytes as dead space.
  Outcome o = Reconstruct(a[0], kTarget, 3, [&](tmTxnDesc* t) { ASSERT_EQ(bfDestroy(t, a[1], 0), 0); });
  ASSERT_EQ(o.rc, 0);
  std::vector<uint64_t> holders = AggregatesOf(a[0]);
  ASSERT_EQ(holders.size(), 2u);
  const uint64_t newId = holders[0] == a[0] ? holders[1] : holders[0];
  EXPECT_TRUE(AggregatesOf(a[1]).empty());
  uint64_t size = 0, logSize = 0;
  int32_t files = 0;
  ASSERT_TRUE(Attributes(newId, &size, &logSize, &files));
  EXPECT_EQ(size, 30000u);
  EXPECT_EQ(logSize, 20000u);
  EXPECT_EQ(files, 2);
  // Every member goes: no rows for a new aggregate at all.
  const int attrs = Rows(kBfAggrAttributes);
  const int members = Rows(kBfSuper);
  o = Reconstruct(b[0], kTarget, 2, [&](tmTxnDesc* t) {
    ASSERT_EQ(bfDestroy(t, b[0], 0), 0);
    ASSERT_EQ(bfDestroy(t, b[1], 0), 0);
  });
  ASSERT_EQ(o.rc, 0);
  EXPECT_TRUE(AggregatesOf(b[0]).empty());
  EXPECT_TRUE(AggregatesOf(b[1]).empty());
  EXPECT_EQ(Rows(kBfSuper), members - 2);
  EXPECT_LT(Rows(kBfAggrAttributes), attrs);
}

// ---------------------------------------------------------------------------
// The transfer's own refusals
// ---------------------------------------------------------------------------

TEST_F(BfReconstructTest, TheTransferRefusesBadSourcesAndLeavesBothThreadsIdle) {
  const uint64_t aggrId = StoreAggregate({30000, 30000})[0];
  Copy src = CopyOf(aggrId, kFilePool);
  ASSERT_EQ(src.found, 1);
  ssSession* s = S()->ssSess;
  // One transfer into the target pool in a transaction of its own.
  auto run = [&](int32_t format, uint64_t offset, uint64_t length) {
    tmTxnDesc* t = nullptr;
    EXPECT_EQ(tmBegin(&t), 0);
    int32_t strategy = 0;
    EXPECT_EQ(ssOpenPoolById(t, kTarget, &strategy), 0);
    EXPECT_EQ(ssAlloc(s, t, kTarget, 1, H(0), nullptr, 0), 0);
    HiLo64 off = H(offset), len = H(length);
    SegmentDesc one{};
    SegmentDesc* list = nullptr;
    int32_t count = 0;
    HiLo64 stored{}, occupied{};
    int32_t code = 0;
    int rc = ssReconstruct(s, t, 0, H(aggrId), 5, kFilePool, format, &off, &len, 1, src.segs.data(),
                           static_cast<int32_t>(src.segs.size()), H(777777), kTarget, &list, &count, &one, &stored,
                           &occupied, &code);
    if (list != nullptr) PK_FREE(list);
    tmAbort(t);
    return rc;
  };
  const int writesBefore = faults_->writes;
  // A data format of no known frame size passes the buffer set-up and is
  // refused by the source thread.
  EXPECT_EQ(run(1, 0, 100), 267);
  // A region past the data.
  EXPECT_EQ(run(src.format, 50000, 20000), 37);
  EXPECT_EQ(run(src.format, 60000, 1), 36);
  EXPECT_EQ(faults_->writes, writesBefore) << "nothing was written";
  // Both threads came back idle: the session reconstructs again.
  EXPECT_EQ(run(src.format, 100, 40000), 0);
  EXPECT_EQ(s->aux1.started, 1);
  EXPECT_EQ(s->aux2.started, 1);
  EXPECT_EQ(s->aux1.idle, 1);
  EXPECT_EQ(s->aux2.idle, 1);
  // A frame whose sequence number skips one: 35.
  std::vector<unsigned char> vol = Volume(src.segs[0].volId);
  const int32_t frame = src.format == 4 ? 4096 : src.format == 5 ? 16384 : src.format == 6 ? 32768 : 65536;
  const size_t second = static_cast<size_t>(FileOffset(src.segs[0])) + static_cast<size_t>(frame);
  ASSERT_GT(vol.size(), second + 32);
  std::vector<unsigned char> saved = vol;
  uint32_t seq = 0;
  std::memcpy(&seq, &vol[second + 8], 4);
  seq += 1;
  std::memcpy(&vol[second + 8], &seq, 4);
  WriteVolume(src.segs[0].volId, vol);
  EXPECT_EQ(run(src.format, 0, 40000), 35);
  WriteVolume(src.segs[0].volId, saved);
  EXPECT_EQ(run(src.format, 0, 40000), 0);
}

TEST_F(BfReconstructTest, AnUnavailableSourcePoolIsNamedOnceASession) {
  std::vector<uint64_t> ids = StoreAggregate({5000, 5000});
  Destroy({ids[1]});
  SsFindPool(kFilePool)->access = 2;
  std::string console = dbtest::ConsoleDuring([&] {
    EXPECT_EQ(Reconstruct(ids[0], kTarget, 2).rc, 15);
    EXPECT_EQ(Reconstruct(ids[0], kTarget, 2).rc, 15);
  });
  size_t first = console.find("1430");
  ASSERT_NE(first, std::string::npos) << console;
  EXPECT_EQ(console.find("1430", first + 1), std::string::npos) << console;
  SsFindPool(kFilePool)->access = 0;
}

}  // namespace
