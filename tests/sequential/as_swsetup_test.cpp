// The set-up of a simultaneous-write store over the real device layer with
// classes of the test device type: destinations grouped by class against
// the classes' mount limits, the no-wait and no-mount modes, and the one
// grouped request for every output mount point in wait mode.
#include <future>
#include <thread>

#include "contract/sm.h"
#include "contract/sm_desc.h"
#include "session/sm_int.h"
#include "tests/device/device_test_support.h"
#include "tests/sequential/as_test_support.h"
#include "tests/support/test_device_type.h"
#include "storage/ss_records.h"
#include "storage/ss_txn.h"

namespace {

using astest::kPool;
using astest::kServerClass;
using astest::kTapeClass;

constexpr int32_t kCopy1 = 4, kCopy2 = 5, kCopySrv = 6;

int LibraryTypeDoubleForTest(const char*, int*) { return 1; }

class SwSetup : public astest::SeqFixture {
 protected:
  void SetUp() override {
    SeqFixture::SetUp();
    if (HasFatalFailure()) return;
    InTransaction([](tmTxnDesc* t) {
      ASSERT_EQ(sstest::SeedPool(t, sstest::Pool("COPY1", kCopy1, SS_STRATEGY_SEQ, kTapeClass)), 0);
      ASSERT_EQ(sstest::SeedPool(t, sstest::Pool("COPY2", kCopy2, SS_STRATEGY_SEQ, kTapeClass)), 0);
      ASSERT_EQ(sstest::SeedPool(t, sstest::Pool("COPYSRV", kCopySrv, SS_STRATEGY_SEQ, kServerClass)), 0);
    });
    pvrtest::LayerUp();
    pvr::LibraryVector lib{};
    lib.libraryType = LibraryTypeDoubleForTest;
    savedLibrary_ = pvr::SetLibraryVectorForTest(&lib);
    device_ = std::make_unique<testdev::TestDeviceType>(dir_.path());
    ASSERT_NE(pvrtest::DefineTest(kServerClass, "SRVCLASS", "LIB1", 4), nullptr);
    ASSERT_EQ(pvr::StartIdleThread(), 0);
    AsDeviceVector dev = astest::MountPointsDoubleForTest::Vector();
    dev.acquireMountPoint = pvrAcquireMountPoint;
    dev.releaseMountPoint = pvrReleaseMountPoint;
    dev.testVolumeMounted = pvrTestVolumeMounted;
    dev.getLowestPriorityMp = pvrGetLowestPriorityMp;
    as::SetDeviceForTest(&dev);
    SsNeighbourVector current = ss::Neighbours();
    ss::SetNeighboursForTest(nullptr);
    SsNeighbourVector real = ss::Neighbours();
    current.asPrepareTxn = real.asPrepareTxn;
    current.asEndTxn = real.asEndTxn;
    current.asEndSession = real.asEndSession;
    current.pvrGetMountLimit = real.pvrGetMountLimit;
    ss::SetNeighboursForTest(&current);
  }
  void TearDown() override {
    for (ssSession* s : own_) {
      AsEndSession(s);
      s->swEnabled = 0;
      s->numSinkDescs = 0;
      for (void*& p : s->sinkDescs) p = nullptr;
      ssEndSession(s);
    }
    // Volumes left mounted idle are dismounted before the classes go.
    pvrtest::DeviceLayerDown(&savedLibrary_);
    device_.reset();
    SeqFixture::TearDown();
  }

  // The class of the primary pool and its copies with `limit` mount points.
  void TapeClass(int limit) {
    ASSERT_NE(pvrtest::DefineTest(kTapeClass, "TAPE", "LIB1", limit), nullptr);
    Start();
  }
  ssSession* NewSession() {
    ssSession* s = nullptr;
    EXPECT_EQ(ssBeginSession(1, nullptr, &s), 0);
    if (s != nullptr) own_.push_back(s);
    return s;
  }
  // A simultaneous-write store of the session into the primary pool and
  // `copies`, in a new transaction.
  ssTxnDesc* Store(ssSession* s, tmTxnDesc** txn, const std::vector<int32_t>& copies, int mode) {
    EXPECT_EQ(tmBeginNamed(__FILE__, __LINE__, txn), 0);
    ssTxnDesc* d = SsParticipate(*txn);
    EXPECT_NE(d, nullptr);
    if (d == nullptr) return nullptr;
    d->session = s;
    d->transferType = 1;
    d->sinkPoolId = kPool;
    d->sinkStrategy = SS_STRATEGY_SEQ;
    d->mpPriority = 5;
    d->mountWaitMode = mode;
    const int n = 1 + static_cast<int>(copies.size());
    d->numSinkAttrs = n;
    for (int i = 0; i < n; ++i) {
      d->sinkAttrs[i] = PK_ALLOC(sizeof(SsSegList));
      std::memset(d->sinkAttrs[i], 0, sizeof(SsSegList));
      d->sinkAttrPoolIds[i] = i == 0 ? kPool : copies[static_cast<size_t>(i - 1)];
    }
    s->swEnabled = 1;
    s->numSinkDescs = n;
    for (int i = 0; i < SS_MAX_SINKS; ++i) {
      s->sinkDescs[i] = i < n ? &marker_ : nullptr;
      s->sinkResults[i] = 0;
    }
    s->sinkRc = 0;
    s->curTxnDesc = d;
    return d;
  }
  static void End(ssSession* s, tmTxnDesc* txn) {
    s->curTxnDesc = nullptr;
    tmAbort(txn);
  }
  static asSession* Dest(ssSession* s, int i) {
    return static_cast<asSession*>(i == 0 ? s->asSession : s->sinkAsSessions[i]);
  }
  static int32_t OutClass(ssSession* s, int i) {
    asSession* a = Dest(s, i);
    return a != nullptr && a->outMP != nullptr ? a->outClassId : -1;
  }
  static std::vector<int32_t> Results(ssSession* s, int n) {
    return std::vector<int32_t>(s->sinkResults, s->sinkResults + n);
  }

  zoztest::TempDir dir_;
  std::unique_ptr<testdev::TestDeviceType> device_;
  pvr::LibraryVector savedLibrary_{};
  std::vector<ssSession*> own_;
  int marker_ = 0;
};

TEST_F(SwSetup, AClassBelowItsDestinationsDropsTheLastCopies) {
  TapeClass(2);
  ssSession* s = NewSession();
  tmTxnDesc* txn = nullptr;
  ssTxnDesc* d = Store(s, &txn, {kCopy1, kCopy2}, 0);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(AsSWSetupStore(d), 28);
  EXPECT_EQ(Results(s, 3), (std::vector<int32_t>{0, 0, 23}));
  EXPECT_NE(Console().find("The mount limit of device class TAPE is too small"), std::string::npos) << Console();
  // The set-up stopped there: no mount point was asked for.
  EXPECT_EQ(OutClass(s, 0), -1);
  EXPECT_EQ(OutClass(s, 1), -1);
  End(s, txn);
}

TEST_F(SwSetup, WaitModeGetsEveryMountPointInOneRequestAndKeepsThemForTheNextStore) {
  TapeClass(4);
  ssSession* s = NewSession();
  tmTxnDesc* txn = nullptr;
  ssTxnDesc* d = Store(s, &txn, {kCopy1, kCopySrv}, 0);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(AsSWSetupStore(d), 0);
  EXPECT_EQ(OutClass(s, 0), kTapeClass);
  EXPECT_EQ(OutClass(s, 1), kTapeClass);
  EXPECT_EQ(OutClass(s, 2), kServerClass);
  EXPECT_NE(Dest(s, 0)->outMP, Dest(s, 1)->outMP);
  const pvrMountDesc* held[3] = {Dest(s, 0)->outMP, Dest(s, 1)->outMP, Dest(s, 2)->outMP};
  End(s, txn);
  // The next store to the same destinations holds all it needs: nothing is
  // given up or asked for.
  d = Store(s, &txn, {kCopy1, kCopySrv}, 0);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(AsSWSetupStore(d), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Dest(s, i)->outMP, held[i]) << i;
  EXPECT_EQ(Results(s, 3), (std::vector<int32_t>{0, 0, 0}));
  End(s, txn);
}

TEST_F(SwSetup, WaitModeQueuesUntilTheClassHasMountPointsForAllItsDestinations) {
  TapeClass(2);
  ssSession* other = NewSession();
  other->asSession = AsAllocSession(other);
  ASSERT_EQ(AsTryOutputMP(AsSessionOf(other), kTapeClass, 1), 0);
  ssSession* s = NewSession();
  tmTxnDesc* txn = nullptr;
  ssTxnDesc* d = Store(s, &txn, {kCopy1}, 0);
  ASSERT_NE(d, nullptr);
  auto setup = std::async(std::launch::async, [d] { return AsSWSetupStore(d); });
  ASSERT_TRUE(WaitFor([] { return Queued() == 1; }));
  EXPECT_EQ(OutClass(s, 0), -1);
  // The other session gives its mount point back: both come together.
  AsReleaseOutputMP(AsSessionOf(other));
  ASSERT_EQ(setup.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(setup.get(), 0);
  EXPECT_EQ(OutClass(s, 0), kTapeClass);
  EXPECT_EQ(OutClass(s, 1), kTapeClass);
  EXPECT_EQ(Queued(), 0);
  End(s, txn);
}

TEST_F(SwSetup, NoWaitModesDropCopiesThatCannotMountNow) {
  TapeClass(2);
  struct Case {
    int mode;
    std::vector<int32_t> copies;
    bool busy;  // another session holds a mount point of the class
    int expected;
    std::vector<int32_t> results;
    int32_t primaryClass;
  };
  const Case cases[] = {
      // No new mount: every copy destination is dropped; alone, the primary
      // cannot store.
      {2, {kCopy1, kCopySrv}, false, 28, {0, 23, 23}, -1},
      {2, {}, false, 26, {0}, -1},
      // Try once: the copy of the busy class is dropped with the try's
      // result, the primary keeps its mount point.
      {1, {kCopy1}, true, 28, {0, 23}, kTapeClass},
      {1, {kCopySrv}, true, 0, {0, 0}, kTapeClass},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode * 10 + static_cast<int>(c.copies.size()));
    ssSession* other = nullptr;
    if (c.busy) {
      other = NewSession();
      other->asSession = AsAllocSession(other);
      ASSERT_EQ(AsTryOutputMP(AsSessionOf(other), kTapeClass, 1), 0);
    }
    ssSession* s = NewSession();
    tmTxnDesc* txn = nullptr;
    ssTxnDesc* d = Store(s, &txn, c.copies, c.mode);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(AsSWSetupStore(d), c.expected);
    const int n = 1 + static_cast<int>(c.copies.size());
    EXPECT_EQ(Results(s, n), c.results);
    EXPECT_EQ(OutClass(s, 0), c.primaryClass);
    if (c.mode == 2 && c.copies.empty()) {
      EXPECT_EQ(s->sinkRc, 26);
    }
    End(s, txn);
    AsEndSession(s);
    if (other != nullptr) AsEndSession(other);
  }
}

TEST_F(SwSetup, ACopyHoldingAMountPointOfAnotherClassGivesItUpAndTriesItsOwn) {
  TapeClass(4);
  ssSession* s = NewSession();
  tmTxnDesc* txn = nullptr;
  ssTxnDesc* d = Store(s, &txn, {kCopySrv}, 1);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(AsSWSetupStore(d), 0);
  ASSERT_EQ(OutClass(s, 1), kServerClass);
  End(s, txn);
  // The destination of index 1 now writes to a pool of the primary's class.
  d = Store(s, &txn, {kCopy1}, 1);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(AsSWSetupStore(d), 0);
  EXPECT_EQ(OutClass(s, 0), kTapeClass);
  EXPECT_EQ(OutClass(s, 1), kTapeClass);
  End(s, txn);
}

// The client node's mount count equals the mount points its session's
// destinations hold, after a set-up that succeeds and after one that drops
// a copy.
class SwSetupCounted : public SwSetup {
 protected:
  void SetUp() override {
    SwSetup::SetUp();
    if (HasFatalFailure()) return;
    savedSm_ = pkGetAnchor(ANCHOR_SESSION);
    pkSetAnchor(ANCHOR_SESSION, nullptr);
    ASSERT_EQ(smInit(25, 0, 0), 0);
    node_ = BeginSession();
    ASSERT_NE(node_, nullptr);
    std::strcpy(node_->nodeName, "NODEA");
  }
  void TearDown() override {
    for (ssSession* s : own_) AsEndSession(s);
    if (node_ != nullptr) EndSession(node_);
    EXPECT_EQ(sm::ResetForTest(), 0);
    pkSetAnchor(ANCHOR_SESSION, savedSm_);
    SwSetup::TearDown();
  }
  static int Mounts() { return smGetMountCount("NODEA", 0); }
  static int Held(ssSession* s, int n) {
    int held = 0;
    for (int i = 0; i < n; ++i) held += OutClass(s, i) != -1 ? 1 : 0;
    return held;
  }
  void* savedSm_ = nullptr;
  SessionDescriptor* node_ = nullptr;
};

TEST_F(SwSetupCounted, TheNodesMountCountFollowsTheMountPointsHeld) {
  TapeClass(2);
  ssSession* other = NewSession();
  other->asSession = AsAllocSession(other);
  ssSession* s = NewSession();
  s->mountCount = node_;
  struct Case {
    int mode;
    std::vector<int32_t> copies;
    bool busy;
    int expected;
    int held;
  };
  for (const Case& c : {Case{0, {kCopy1, kCopySrv}, false, 0, 3}, Case{1, {kCopy1}, true, 28, 1},
                        Case{1, {kCopy1, kCopySrv}, false, 0, 3}, Case{0, {kCopy1, kCopy2}, false, 28, 0}}) {
    SCOPED_TRACE(c.mode * 10 + static_cast<int>(c.copies.size()));
    if (c.busy) {
      ASSERT_EQ(AsTryOutputMP(AsSessionOf(other), kTapeClass, 1), 0);
    }
    tmTxnDesc* txn = nullptr;
    ssTxnDesc* d = Store(s, &txn, c.copies, c.mode);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(AsSWSetupStore(d), c.expected);
    const int n = 1 + static_cast<int>(c.copies.size());
    EXPECT_EQ(Held(s, n), c.held);
    EXPECT_EQ(Mounts(), c.held);
    End(s, txn);
    AsEndSession(s);
    EXPECT_EQ(Mounts(), 0);
    if (c.busy) AsReleaseOutputMP(AsSessionOf(other));
  }
}

// One object written to the primary pool and a copy pool in the same
// transaction: each destination allocates, writes and applies its own
// segment on its own volume, the prepare and end record both, and each
// copy reads back byte for byte.
TEST_F(SwSetup, ThePrimaryAndACopyEachWriteTheObjectAndCommitIt) {
  TapeClass(4);
  DefineVolume("P201", 201, 0, kPool);
  DefineVolume("C202", 202, 0, kCopy1);
  ssSession* s = NewSession();
  tmTxnDesc* txn = nullptr;
  ssTxnDesc* d = Store(s, &txn, {kCopy1}, 0);
  ASSERT_NE(d, nullptr);
  // The copy pool's reservation, as the simultaneous-write allocation
  // records it.
  auto* cp = static_cast<ssAllocPool*>(PK_ALLOC(sizeof(ssAllocPool)));
  cp->next = nullptr;
  {
    MutexHandle* m = as::Mutex();
    pkAcquireMutex(m);
    cp->pool = SsFindPool(kCopy1);
    pkReleaseMutex(m);
  }
  d->cpReservations = cp;
  ASSERT_EQ(AsSWSetupStore(d), 0);
  std::string data(5000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + 5);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(AsReserveSpace(d, i, 0, Make64(0), nullptr, 0), 0);
    ASSERT_EQ(AsAllocSeg(d, i), 0) << Console();
    int32_t written = 0;
    ASSERT_EQ(AsWriteSeg(d, i, reinterpret_cast<unsigned char*>(data.data()), static_cast<int32_t>(data.size()),
                         &written),
              0);
    EXPECT_EQ(written, static_cast<int32_t>(data.size()));
    ASSERT_EQ(AsApplySeg(d, i), 0);
  }
  // Each destination has its segment and its byte totals.
  ASSERT_EQ(d->numSegs, 1);
  EXPECT_EQ(d->segs[0].volId, 201);
  EXPECT_EQ(d->total1.lo, data.size());
  auto* copy = static_cast<SsSegList*>(d->sinkAttrs[1]);
  ASSERT_EQ(copy->numSegs, 1);
  EXPECT_EQ(copy->segs[0].volId, 202);
  EXPECT_EQ(copy->total1.lo, data.size());
  AsReleaseSpace(d);
  s->curTxnDesc = nullptr;
  ASSERT_EQ(tmEnd(txn), 0);
  for (int32_t vol : {201, 202}) {
    SCOPED_TRACE(vol);
    EXPECT_EQ(Segments(vol), 1);
    as::StatusRow row;
    ASSERT_TRUE(Status(vol, &row));
    EXPECT_EQ(row.U64(ST_BYTESWRITTEN), data.size());
    EXPECT_EQ(row.Int(ST_NEXTSEQ), 2);
  }
  // Both volumes are given up; each copy is read back.
  AsForceRelease(s, Dest(s, 1), 1, 1, 0);
  AsForceRelease(s, Dest(s, 0), 0, 1, 0);
  ASSERT_EQ(AsTryInputMP(Dest(s, 0), kTapeClass, 5), 0);
  for (int32_t vol : {201, 202}) {
    SCOPED_TRACE(vol);
    ASSERT_EQ(tmBeginNamed(__FILE__, __LINE__, &txn), 0);
    ssTxnDesc* r = SsParticipate(txn);
    ASSERT_NE(r, nullptr);
    r->session = s;
    r->mpPriority = 5;
    ASSERT_EQ(AsOpenSeg(r, vol, 1, 0, Make64(data.size()), nullptr), 0);
    std::string got(data.size() + 10, '\0');
    int32_t size = 0;
    ASSERT_EQ(AsReadSeg(r, reinterpret_cast<unsigned char*>(got.data()), static_cast<int32_t>(got.size()), &size), 0);
    got.resize(static_cast<size_t>(size));
    EXPECT_EQ(got, data);
    AsCloseSeg(r);
    EXPECT_EQ(tmEnd(txn), 0);
  }
}

TEST_F(SwSetup, ASessionWithoutSimultaneousWriteIsRefused) {
  TapeClass(2);
  ssSession* s = NewSession();
  tmTxnDesc* txn = nullptr;
  ssTxnDesc* d = Store(s, &txn, {kCopy1}, 0);
  ASSERT_NE(d, nullptr);
  s->swEnabled = 0;
  EXPECT_EQ(AsSWSetupStore(d), 267);
  EXPECT_EQ(AsSWWaitMP(s, 5), 267);
  EXPECT_EQ(AsSWSetupStore(nullptr), 267);
  End(s, txn);
}

}  // namespace
