// The audit of a volume bitfile by bitfile in the server role: objects
// stored through bfCreate into a FILE pool on real volume files, then read
// back by sequential storage for the audit, with read errors of the FILE
// device and damaged frames injected, and each logical file classified.
#include "kernel/pk_int.h"
#include "tests/bitfile/bf_server_fixture.h"
#include "storage/ss_records.h"

namespace {

using namespace bfserver;

class BfAudit : public BfServerFixture {
 protected:
  // The volume audited: the one the object `id` of the FILE pool begins on.
  // The session that wrote it ends first, as a client's does, so that it
  // no longer holds the volume the audit reads.
  void UseVolumeOf(uint64_t id) {
    bfEndSession(session_);
    session_ = nullptr;
    ASSERT_EQ(bfBeginSession(6, &session_), 0);
    Copy c = CopyOf(id, kFilePool);
    ASSERT_EQ(c.found, 1);
    ASSERT_FALSE(c.segs.empty());
    volId_ = c.segs[0].volId;
    volName_ = VolName(volId_);
  }
  // Begins the audit of the volume (whole-bitfile mode unless `perFile`).
  int Begin(int perFile = 0, int reconCheck = 0, int skipData = 0, const char* name = nullptr) {
    if (name == nullptr) name = volName_.c_str();
    int rc = -1;
    InTransaction([&](tmTxnDesc* t) {
      void* session = nullptr;
      char failed[SS_QUERY_VOL_NAME_SIZE] = "";
      rc = bfBeginAuditVol(t, name, 1, 0, perFile, reconCheck, &session, &ctl_, failed, skipData);
    });
    return rc;
  }
  // The inventory's "Object.Ids" rows of the objects (the audit asks the
  // inventory itself whether each still exists).
  static void AddIdRows(const std::vector<uint64_t>& ids) {
    ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, "Object.Ids", &h), 0);
      for (uint64_t id : ids) {
        ColumnVector row[12]{};
        row[0] = localdb::Int64(static_cast<uint32_t>(id >> 32), static_cast<uint32_t>(id));
        ASSERT_EQ(tbInsert(h, row), 0);
      }
    }));
  }
  static void RemoveIdRow(uint64_t id) {
    ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, "Object.Ids", &h), 0);
      ColumnVector key[12]{};
      key[0] = localdb::Int64(static_cast<uint32_t>(id >> 32), static_cast<uint32_t>(id));
      ASSERT_EQ(tbDelete(h, key, nullptr, 0), 0);
    }));
  }
  void TearDown() override {
    if (ctl_ != nullptr) bfEndAuditVol(ctl_);
    ctl_ = nullptr;
    BfServerFixture::TearDown();
  }
  // The states of the last audit's files.
  std::vector<int32_t> States(bfAuditResult* results, int32_t count) {
    std::vector<int32_t> out;
    for (int32_t i = 0; i < count; ++i) out.push_back(results[i].state);
    return out;
  }
  static int32_t FrameOf(int32_t format) {
    switch (format) {
      case 4: return 4096;
      case 5: return 16384;
      case 6: return 32768;
      case 7: return 65536;
      default: return 262144;
    }
  }

  bfAuditVolCtl* ctl_ = nullptr;
  int32_t volId_ = 0;
  std::string volName_;
};

TEST_F(BfAudit, APlainBitfileWithAReadErrorIsAnIoError) {
  const uint64_t id = StoreAggregate({30000}, 0)[0];
  UseVolumeOf(id);
  ASSERT_EQ(Begin(), 0);
  bfAuditResult* results = nullptr;
  int32_t count = 0;
  int fix = 0;
  // A good read first: nothing is marked.
  ASSERT_EQ(bfAuditBitfile(ctl_, 0, id, &results, &count, &fix), 0);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(results[0].state, BF_AUDIT_GOOD);
  // The device's next read fails (an I/O error of the volume).
  faults_->failResult = 31;
  faults_->failReadAt = faults_->reads + 1;
  EXPECT_EQ(bfAuditBitfile(ctl_, 0, id, &results, &count, &fix), 5);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(results[0].id, id);
  EXPECT_EQ(results[0].state, BF_AUDIT_IO_ERR);
  EXPECT_EQ(fix, 0);
}

TEST_F(BfAudit, AnAggregateDamagedInItsThirdFileMarksThatFileOnly) {
  // Four files sized in the 32 KB frames a store of this size is given: the
  // damaged frame lies wholly inside the third file, after the second's end.
  // The fourth file, behind the damage, reads whole by its own range.
  const int32_t frame = 32768;
  const size_t d = static_cast<size_t>(frame - 32);
  std::vector<uint64_t> ids = StoreAggregate({2 * d, 2 * d + 100, 3 * d, 2 * d});
  Copy copy = CopyOf(ids[0], kFilePool);
  ASSERT_EQ(FrameOf(copy.format), frame);
  ASSERT_EQ(copy.segs.size(), 1u);
  // Frame 6 (from 1) holds data bytes 5d to 6d: inside the third file.
  std::vector<unsigned char> vol = Volume(copy.segs[0].volId);
  const size_t at = static_cast<size_t>(FileOffset(copy.segs[0])) + 5 * static_cast<size_t>(frame);
  ASSERT_GT(vol.size(), at + 32);
  uint32_t seq = 0;
  std::memcpy(&seq, &vol[at + 8], 4);
  ASSERT_EQ(seq, 6u);
  seq = 9;
  std::memcpy(&vol[at + 8], &seq, 4);
  WriteVolume(copy.segs[0].volId, vol);
  UseVolumeOf(ids[0]);
  ASSERT_EQ(Begin(), 0);
  bfAuditResult* results = nullptr;
  int32_t count = 0;
  int fix = 0;
  EXPECT_EQ(bfAuditBitfile(ctl_, 0, ids[0], &results, &count, &fix), 11);
  ASSERT_EQ(count, 4);
  EXPECT_EQ(States(results, count),
            (std::vector<int32_t>{BF_AUDIT_GOOD, BF_AUDIT_GOOD, BF_AUDIT_INTEG_ERR, BF_AUDIT_GOOD}));
  for (int32_t i = 0; i < count; ++i) EXPECT_EQ(results[i].id, ids[static_cast<size_t>(i)]);
}

TEST_F(BfAudit, AReconstructedAggregateIsCheckedForItsLastSixteenKilobytes) {
  std::vector<uint64_t> ids = StoreAggregate({2000, 1616, 5000, 11384});
  // The new aggregate goes to a volume of its own in the target pool.
  ASSERT_EQ(Reconstruct(ids[0], kTarget, 4).rc, 0);
  std::vector<uint64_t> holders = AggregatesOf(ids[0]);
  ASSERT_EQ(holders.size(), 2u);
  const uint64_t newId = holders[0] == ids[0] ? holders[1] : holders[0];
  uint64_t size = 0;
  ASSERT_TRUE(Attributes(newId, &size, nullptr, nullptr));
  ASSERT_EQ(size, 20000u);
  const int32_t newVol = CopyOf(newId, kTarget).segs.at(0).volId;
  const std::vector<int32_t> targets = VolumeIds(kTarget);
  ASSERT_NE(std::find(targets.begin(), targets.end(), newVol), targets.end()) << newVol;
  const std::string newVolName = VolName(newVol);
  UseVolumeOf(ids[0]);
  bfAuditResult* results = nullptr;
  int32_t count = 0;
  int fix = 0;
  // Without the check the data are good.
  ASSERT_EQ(Begin(0, 0, 0, newVolName.c_str()), 0);
  EXPECT_EQ(bfAuditBitfile(ctl_, 0, newId, &results, &count, &fix), 0);
  bfEndAuditVol(ctl_);
  ctl_ = nullptr;
  // With it, every file ending after byte 3,616 is marked.
  ASSERT_EQ(Begin(0, 1, 0, newVolName.c_str()), 0);
  EXPECT_EQ(bfAuditBitfile(ctl_, 0, newId, &results, &count, &fix), 11);
  ASSERT_EQ(count, 4);
  EXPECT_EQ(States(results, count), (std::vector<int32_t>{BF_AUDIT_GOOD, BF_AUDIT_GOOD, BF_AUDIT_INTEG_ERR,
                                                           BF_AUDIT_INTEG_ERR}));
  // The original aggregate (its id is its first file's) is not checked.
  bfEndAuditVol(ctl_);
  ctl_ = nullptr;
  ASSERT_EQ(Begin(0, 1), 0);
  EXPECT_EQ(bfAuditBitfile(ctl_, 0, ids[0], &results, &count, &fix), 0);
  EXPECT_EQ(States(results, count), (std::vector<int32_t>(4, BF_AUDIT_GOOD)));
}

TEST_F(BfAudit, PerFileWithSkipDataOnlyAsksTheInventory) {
  std::vector<uint64_t> ids = StoreAggregate({4000, 5000, 6000});
  AddIdRows(ids);
  RemoveIdRow(ids[1]);
  UseVolumeOf(ids[0]);
  ASSERT_EQ(Begin(1, 0, 1), 0);
  const int readsBefore = faults_->reads;
  bfAuditResult* results = nullptr;
  int32_t count = 0;
  int fix = 0;
  EXPECT_EQ(bfAuditBitfile(ctl_, 0, ids[0], &results, &count, &fix), 11);
  ASSERT_EQ(count, 3);
  EXPECT_EQ(States(results, count), (std::vector<int32_t>{BF_AUDIT_GOOD, BF_AUDIT_NO_INV, BF_AUDIT_GOOD}));
  EXPECT_EQ(faults_->reads, readsBefore);
  // Per file with the data read: each file's range alone.
  bfEndAuditVol(ctl_);
  ctl_ = nullptr;
  AddIdRows({ids[1]});
  ASSERT_EQ(Begin(1, 0, 0), 0);
  EXPECT_EQ(bfAuditBitfile(ctl_, 0, ids[0], &results, &count, &fix), 0);
  EXPECT_EQ(States(results, count), (std::vector<int32_t>{BF_AUDIT_GOOD, BF_AUDIT_GOOD, BF_AUDIT_GOOD}));
  EXPECT_GT(faults_->reads, readsBefore);
}

TEST_F(BfAudit, AVolumeLeasedByAnotherHolderIsRefusedByItsTag) {
  UseVolumeOf(StoreAggregate({3000}, 0)[0]);
  EXPECT_EQ(Begin(0, 0, 0, "NOSUCHVOL"), 42);
  ssSession* other = nullptr;
  ASSERT_EQ(ssBeginSession(1, nullptr, &other), 0);
  const struct {
    int32_t tag;
    int expected;
  } cases[] = {{1, 50}, {2, 49}, {3, 51}, {4, 52}, {5, 53}, {9, 87}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    InTransaction([&](tmTxnDesc* t) { ASSERT_EQ(ssLeaseVolId(other, t, volId_, 2, c.tag, nullptr), 0); });
    EXPECT_EQ(Begin(), c.expected);
    EXPECT_EQ(ctl_, nullptr);
    ssUnleaseVolId(other, volId_);
  }
  ssEndSession(other);
  // Free again: the audit begins.
  EXPECT_EQ(Begin(), 0);
  EXPECT_NE(ctl_, nullptr);
}

TEST_F(BfAudit, WithoutTheVerbCheckTheTransactionGivenIsAbortedAndNothingIsKept) {
  UseVolumeOf(StoreAggregate({3000}, 0)[0]);
  const int before = pk::CountLiveBlocks();
  tmTxnDesc* t = nullptr;
  ASSERT_EQ(tmBegin(&t), 0);
  void* session = nullptr;
  char failed[SS_QUERY_VOL_NAME_SIZE] = "";
  // The control is allocated, the verb check's descriptor is not.
  pk::SetAllocFailAfterForTest(1);
  int rc = bfBeginAuditVol(t, volName_.c_str(), 1, 0, 0, 0, &session, &ctl_, failed, 0);
  pk::SetAllocFailAfterForTest(-1);
  EXPECT_EQ(rc, 83);
  EXPECT_EQ(ctl_, nullptr);
  EXPECT_EQ(pk::CountLiveBlocks(), before);
}

}  // namespace
