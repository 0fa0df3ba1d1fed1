// Volume acquisition over the real device layer with volumes of the test
// device type in a temporary directory: scratch definition at the first
// mount, the open codes, the output choice, waits behind a holder, the
// transfer set-ups with the node's mount count, orphan-segment repair and
// the volume services.
#include <future>
#include <thread>

#include "device/pvr_int.h"
#include "node/nd.h"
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
using astest::kWormClass;

constexpr int32_t kSrvPool = 2;
constexpr int32_t kWormPool = 3;

int LibraryTypeDoubleForTest(const char*, int*) { return 1; }

class Acquisition : public astest::SeqFixture {
 protected:
  void SetUp() override {
    SeqFixture::SetUp();
    if (HasFatalFailure()) return;
    pvrtest::LayerUp();
    pvr::LibraryVector lib{};
    lib.libraryType = LibraryTypeDoubleForTest;
    savedLibrary_ = pvr::SetLibraryVectorForTest(&lib);
    device_ = std::make_unique<testdev::TestDeviceType>(dir_.path());
    ASSERT_NE(pvrtest::DefineTest(kTapeClass, "TAPE", "LIB1", 4), nullptr);
    ASSERT_NE(pvrtest::DefineTest(kServerClass, "SRVCLASS", "LIB1", 4), nullptr);
    ASSERT_NE(pvrtest::DefineTest(kWormClass, "WORM", "LIB1", 1), nullptr);
    ASSERT_EQ(pvr::StartIdleThread(), 0);
    AsDeviceVector dev = astest::MountPointsDoubleForTest::Vector();
    dev.acquireMountPoint = pvrAcquireMountPoint;
    dev.releaseMountPoint = pvrReleaseMountPoint;
    dev.testVolumeMounted = pvrTestVolumeMounted;
    dev.getLowestPriorityMp = pvrGetLowestPriorityMp;
    dev.deleteVolume = astest::MountPointsDoubleForTest::Delete;
    as::SetDeviceForTest(&dev);
    Start();
    SetPool(kPool, 10, 0);
  }
  void TearDown() override {
    for (ssSession* s : sessions_)
      if (s->asSession != nullptr) AsForceRelease(s, As(s), 0, 1, 0);
    pvrtest::DeviceLayerDown(&savedLibrary_);
    device_.reset();
    SeqFixture::TearDown();
  }

  static void SetPool(int32_t poolId, int32_t maxScratch, int32_t reuseDelay) {
    MutexHandle* m = as::Mutex();
    pkAcquireMutex(m);
    ssPoolDesc* p = SsFindPool(poolId);
    ASSERT_NE(p, nullptr);
    p->maxScratch = maxScratch;
    p->reuseDelay = reuseDelay;
    pkReleaseMutex(m);
  }
  static int32_t Reserved(int32_t poolId = kPool) {
    MutexHandle* m = as::Mutex();
    pkAcquireMutex(m);
    ssPoolDesc* p = SsFindPool(poolId);
    int32_t n = p != nullptr && p->asExt != nullptr ? p->asExt->reservedScratchVols : -1;
    pkReleaseMutex(m);
    return n;
  }
  // Bytes written (and physical occupancy) of a volume, with its
  // assignment row kept in step; `fullState` too.
  static void SetWritten(int32_t volId, uint64_t bytes, int fullState = 0) {
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* hs = nullptr;
      TableHandle* ha = nullptr;
      ASSERT_EQ(tbOpen(t, kAsVolStatus, &hs), 0);
      ASSERT_EQ(tbOpen(t, kAsVolAssign, &ha), 0);
      as::StatusRow s;
      ASSERT_EQ(s.Read(hs, volId, true), 0);
      ASSERT_EQ(as::DeleteAssignment(ha, s), 0);
      s.row.Set(ST_BYTESWRITTEN, as::Put64(bytes));
      s.row.Set(ST_PHYSOCC, as::Put64(bytes));
      s.row.Set(ST_LOGOCC, as::Put64(bytes));
      s.row.SetShort(ST_FULLSTATE, fullState);
      ASSERT_EQ(s.Insert(hs), 0);
      ASSERT_EQ(as::InsertAssignment(ha, s), 0);
    });
  }
  // A session with an output mount point of the class.
  ssSession* Writer(int32_t classId = kTapeClass) {
    ssSession* s = Session();
    EXPECT_EQ(AsTryOutputMP(As(s), classId, 1), 0);
    return s;
  }
  // Closes (dismounting) and releases an acquired volume of the session.
  static void Done(ssSession* s, asVolDesc* v) {
    if (v == nullptr) return;
    v->reuse = 1;
    AsCloseVol(v);
    if (As(s)->outVol == v) As(s)->outVol = nullptr;
    if (As(s)->inVol == v) As(s)->inVol = nullptr;
    AsReleaseVol(v, 0);
  }
  // Waits until the idle thread has dismounted every idle volume.
  static bool NoIdleVolume() {
    return WaitFor([] {
      {
        pvr::VarsLock lock;
        for (pvrClassDesc* c = pvrVars()->classList; c != nullptr; c = c->next) c->mountRetention = 0;
        pvrVars()->anyIdleMps = 1;
        pkBroadcastCondition(&pvrVars()->idleCond);
      }
      int cursor = 0, length = 0, side = 0;
      char name[PVR_MAX_VOLNAME + 1];
      return pvrGetIdle(kTapeClass, &cursor, 1, 0, name, &length, &side) == 10;
    });
  }
  static int Waiters(int32_t volId) {
    MutexHandle* m = as::Mutex();
    pkAcquireMutex(m);
    asVolDesc* d = AsFindVol(volId);
    int n = d != nullptr ? d->waiters : -1;
    pkReleaseMutex(m);
    return n;
  }

  zoztest::TempDir dir_;
  std::unique_ptr<testdev::TestDeviceType> device_;
  pvr::LibraryVector savedLibrary_{};
};

// The library offers SCR0001 and SCR0002, names of pool volumes already:
// both are rejected and SCR0003 becomes a volume of the pool at its first
// mount, with message 1340 and the pool's counts moved from reserved to
// defined, empty and scratch.
TEST_F(Acquisition, ScratchVolumeDefinedAtFirstMountAfterRejections) {
  DefineVolume("SCR0001", 11, 0, kSrvPool);
  DefineVolume("SCR0002", 12, 0, kSrvPool);
  const std::vector<int32_t> before = Counts();
  ssSession* s = Writer();
  asVolDesc* v = nullptr;
  ASSERT_EQ(AsAcquireEmptyVol(s, kPool, 0, &v), 0);
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v->volName, "SCR0003");
  EXPECT_EQ(device_->Rejected(), (std::vector<std::string>{"SCR0001", "SCR0002"}));
  EXPECT_NE(Console().find("Scratch volume SCR0003 is now defined in storage pool TAPEPOOL"), std::string::npos);
  const std::vector<int32_t> after = Counts();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0], before[0] + 1);
  EXPECT_EQ(after[1], before[1] + 1);
  EXPECT_EQ(after[2], before[2] + 1);
  EXPECT_EQ(Reserved(), 0);
  as::StatusRow row;
  ASSERT_TRUE(Status(v->volId, &row));
  EXPECT_EQ(row.Int(ST_SCRATCH), 1);
  EXPECT_EQ(row.Int(ST_TIMESMOUNTED), 1);
  EXPECT_EQ(VolListHolder(v->volId), "SRV1");
  Done(s, v);
}

// The device layer's open codes as sequential storage reports them; a
// failed open never leaves the descriptor open, and only a volume the
// device reports unusable (or a SERVER volume whose mount failed) is made
// UNAVAILABLE.
TEST_F(Acquisition, OpenCodesMappedAndVolumesMadeUnavailable) {
  struct Case {
    int pvrCode;
    int32_t classId;
    int expected;
    bool unavailable;
  } cases[] = {
      {2, kTapeClass, AS_CANCELLED, false},        {3, kTapeClass, AS_VOL_UNUSABLE, true},
      {4, kTapeClass, AS_MOUNT_FAILED, false},     {4, kServerClass, AS_MOUNT_FAILED, true},
      {20, kTapeClass, AS_NO_MEMORY, false},       {21, kTapeClass, AS_INTERNAL, false},
      {50, kTapeClass, AS_RETRY_OTHER_DRIVE, false}, {60, kTapeClass, AS_LIB_UNAVAILABLE, false},
      {77, kTapeClass, AS_INTERNAL, false},
  };
  int32_t volId = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pvrCode);
    ++volId;
    std::string name = "V" + std::to_string(volId);
    DefineVolume(name.c_str(), volId, 0, c.classId == kServerClass ? kSrvPool : kPool);
    SetWritten(volId, 100);
    ssSession* s = Writer(c.classId);
    asVolDesc* d = Acquire(s, volId, name.c_str());
    d->classId = c.classId;
    d->isEmpty = 0;
    device_->InjectFault(AGENT_OPEN, 0, c.pvrCode, false);
    EXPECT_EQ(AsOpenVol(d, As(s)->outMP, 0, 0), c.expected);
    EXPECT_EQ(d->open, 0);
    EXPECT_EQ(d->mpHandle, nullptr);
    as::StatusRow row;
    ASSERT_TRUE(Status(volId, &row));
    EXPECT_EQ(row.Int(ST_ACCESS) == VOL_UNAVAILABLE, c.unavailable);
    AsReleaseVol(d, 0);
    AsReleaseOutputMP(As(s));
  }
  // The unavailable volumes were announced.
  EXPECT_NE(Console().find("Volume V42 is now unavailable"), std::string::npos);
}

// A bitfile volume closed while another session waits for it stays
// mounted whatever its reuse flag said.
TEST_F(Acquisition, CloseKeepsVolumeWithWaitersMounted) {
  DefineVolume("KEEP", 51, 0);
  SetWritten(51, 100);
  ssSession* s = Writer();
  asVolDesc* d = Acquire(s, 51, "KEEP");
  d->isEmpty = 0;
  ASSERT_EQ(AsOpenVol(d, As(s)->outMP, 0, 0), 0);
  d->reuse = 1;
  d->waiters = 1;
  AsCloseVol(d);
  EXPECT_EQ(d->reuse, 0);
  EXPECT_EQ(d->open, 0);
  d->waiters = 0;
  AsCloseVol(d);  // not open: nothing happens
  AsReleaseVol(d, 0);
}

// The output choice: empty, emptiest and any-writable order, exclusion
// lists, volumes held by another server, and an empty-looking volume that
// still has segment rows (skipped; its repair is started).
TEST_F(Acquisition, OutputChoice) {
  DefineVolume("A", 21, 0);
  DefineVolume("B", 22, 0);
  DefineVolume("C", 23, 0);
  SetWritten(22, 100);
  SetWritten(23, 500);
  static int32_t excludeC[] = {23};
  struct Case {
    const char* what;
    int mode;  // 0 empty, 1 emptiest, 2 any writable
    std::function<void(ssSession*)> before;
    const char* expected;
  } cases[] = {
      {"empty", 0, nullptr, "A"},
      {"emptiest", 1, nullptr, "A"},
      {"any writable", 2, nullptr, "C"},
      {"any writable, C excluded", 2,
       [](ssSession* s) {
         s->excludeVols = excludeC;
         s->excludeVolCount = 1;
       },
       "B"},
      {"any writable, C held by another server", 2,
       [](ssSession*) { InsertVolList(23, "OTHER", "C", 0); }, "B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ssSession* s = Writer();
    if (c.before) c.before(s);
    asVolDesc* v = nullptr;
    int rc = c.mode == 0   ? AsAcquireEmptyVol(s, kPool, 0, &v)
             : c.mode == 1 ? AsAcquireEmptiestVol(s, kPool, 0, &v)
                           : AsAcquireAnyWritableVol(s, kPool, 1, 0, &v);
    ASSERT_EQ(rc, 0);
    EXPECT_STREQ(v->volName, c.expected);
    s->excludeVols = nullptr;
    s->excludeVolCount = 0;
    Done(s, v);
    AsReleaseOutputMP(As(s));
    // The volume goes off its drive before the next choice (an idle
    // mounted volume would be chosen first).
    ASSERT_TRUE(NoIdleVolume());
  }
  // With segment rows left, A is not empty after all: the empty choice
  // passes it over (B holds data, so the choice ends) and, with no scratch
  // allowed, finds nothing; the repair of A runs on its own thread.
  SetPool(kPool, 0, 0);
  InsertSegment(21, 1, 10);
  ssSession* s = Writer();
  asVolDesc* v = nullptr;
  EXPECT_EQ(AsAcquireEmptyVol(s, kPool, 0, &v), AS_NO_VOLUME);
  EXPECT_EQ(v, nullptr);
  EXPECT_TRUE(WaitFor([&] { return Console().find("orphan segments of volume A") != std::string::npos; }));
}

// With MAXSCRATCH 0 and no writable volume every acquirer finds nothing
// and no reservation is left behind.
TEST_F(Acquisition, NoScratchAllowedGivesNoVolume) {
  SetPool(kPool, 0, 0);
  ssSession* s = Writer();
  asVolDesc* v = nullptr;
  EXPECT_EQ(AsAcquireEmptyVol(s, kPool, 0, &v), AS_NO_VOLUME);
  EXPECT_EQ(AsAcquireEmptiestVol(s, kPool, 0, &v), AS_NO_VOLUME);
  EXPECT_EQ(AsAcquireAnyWritableVol(s, kPool, 1, 0, &v), AS_NO_VOLUME);
  EXPECT_EQ(v, nullptr);
  EXPECT_EQ(Reserved(), 0);
  // A session without an output mount point is refused.
  ssSession* bare = Session();
  EXPECT_EQ(AsAcquireEmptyVol(bare, kPool, 0, &v), AS_INTERNAL);
}

// Every writable volume is held by another session and no scratch volume
// may be taken: a session that holds nothing waits for the held volume
// with the fewest waiters and gets it at its release; one that already
// holds a volume gets 40 at once.
TEST_F(Acquisition, WaitsForHeldVolumeOnlyWhenHoldingNone) {
  DefineVolume("H1", 61, 0);
  DefineVolume("H2", 62, 0);
  SetWritten(61, 100);
  SetWritten(62, 200);
  SetPool(kPool, 0, 0);
  ssSession* holder = Session();
  asVolDesc* h1 = Acquire(holder, 61, "H1");
  asVolDesc* h2 = Acquire(holder, 62, "H2");
  h2->waiters = 5;  // counted waiters make H2 the worse choice

  ssSession* busy = Writer();
  Acquire(busy, 63, "OWN");
  asVolDesc* v = nullptr;
  EXPECT_EQ(AsAcquireAnyWritableVol(busy, kPool, 1, 0, &v), AS_NO_VOLUME);

  ssSession* waiter = Writer();
  auto result = std::async(std::launch::async, [&] {
    asVolDesc* got = nullptr;
    int rc = AsAcquireAnyWritableVol(waiter, kPool, 1, 0, &got);
    return std::make_pair(rc, got);
  });
  ASSERT_TRUE(WaitFor([&] { return Waiters(61) == 1; }));
  EXPECT_EQ(As(waiter)->outMP, nullptr);  // given back while waiting
  AsReleaseVol(h1, 0);
  ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto [rc, got] = result.get();
  ASSERT_EQ(rc, 0);
  EXPECT_STREQ(got->volName, "H1");
  EXPECT_EQ(got->session, waiter);
  Done(waiter, got);
  h2->waiters = 0;
  AsReleaseVol(h2, 0);
}

// A restore asking for a volume another session writes queues behind it
// and gets it when that session releases it.
TEST_F(Acquisition, RestoreQueuedBehindWriterUntilRelease) {
  DefineVolume("R1", 71, 0);
  SetWritten(71, 300);
  ssSession* writer = Session();
  asVolDesc* held = Acquire(writer, 71, "R1");
  ssSession* reader = Session();
  auto result = std::async(std::launch::async, [&] {
    asVolDesc* got = nullptr;
    int rc = AsAcquireInputVol(reader, 71, 1, 1, &got);
    return std::make_pair(rc, got);
  });
  ASSERT_TRUE(WaitFor([&] { return Waiters(71) == 1; }));
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  AsReleaseVol(held, 0);
  ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto [rc, got] = result.get();
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(got->mode, 0);
  EXPECT_EQ(got->open, 1);
  EXPECT_NE(As(reader)->inMP, nullptr);
  Done(reader, got);
}

// A holder whose mount point serves a use of lower priority than a
// retrieve is asked to stop (message 1441); the retrieve is served at the
// release.
TEST_F(Acquisition, LowerPriorityHolderPreempted) {
  DefineVolume("PRE", 72, 0);
  SetWritten(72, 300);
  ssSession* holder = Session();
  asVolDesc* held = Acquire(holder, 72, "PRE");
  pvrMountDesc* mp = nullptr;
  ASSERT_EQ(pvrAcquireMountPoint(kTapeClass, 1, 7, &mp, nullptr), 0);
  As(holder)->outMP = mp;
  As(holder)->outClassId = kTapeClass;
  ssSession* reader = Session();
  auto result = std::async(std::launch::async, [&] {
    asVolDesc* got = nullptr;
    int rc = AsAcquireInputVol(reader, 72, 1, 1, &got);
    return std::make_pair(rc, got);
  });
  ASSERT_TRUE(WaitFor([&] { return Console().find("Volume PRE is taken from process") != std::string::npos; }));
  AsReleaseVol(held, 0);
  ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto [rc, got] = result.get();
  ASSERT_EQ(rc, 0);
  Done(reader, got);
  AsReleaseOutputMP(As(holder));
}

// A two-sided volume whose side A ends with segment 7 is read on side 1
// for a segment starting at 8 and on side 0 for one starting at 7.
TEST_F(Acquisition, InputSideOfTwoSidedVolume) {
  DefineVolume("TWO", 73, 0);
  SetWritten(73, 300);
  ChangeStatus(73, [](as::StatusRow& s) {
    s.row.SetShort(ST_TWOSIDED, 1);
    s.row.SetInt(ST_SIDESEQ, 7);
  });
  for (auto [seqKey, side] : {std::pair{8, 1}, std::pair{7, 0}}) {
    SCOPED_TRACE(seqKey);
    ssSession* reader = Session();
    asVolDesc* got = nullptr;
    ASSERT_EQ(AsAcquireInputVol(reader, 73, seqKey, 1, &got), 0);
    ASSERT_NE(As(reader)->inMP, nullptr);
    EXPECT_EQ(As(reader)->inMP->side, side);
    Done(reader, got);
    AsReleaseInputMP(As(reader));
    ASSERT_TRUE(NoIdleVolume());
  }
}

// Stream volumes: an unknown stream type gives 267 and acquires nothing; a
// named volume is acquired and opened; a pool volume's name is refused
// (154); a scratch cartridge gets the name the library mounted.
TEST_F(Acquisition, StreamVolumes) {
  ssSession* s = Session();
  pvrMountDesc* mp = nullptr;
  ASSERT_EQ(pvrAcquireMountPoint(kTapeClass, 1, MPUSE_IMPORTEXPORT, &mp, nullptr), 0);
  asVolDesc* v = nullptr;
  EXPECT_EQ(AsAcquireSdVol(s, kTapeClass, "TAPE", "EXP1", 1, 1, mp, 8, &v), AS_INTERNAL);
  EXPECT_EQ(v, nullptr);
  EXPECT_EQ(As(s)->vols, nullptr);
  DefineVolume("POOLVOL", 131, 0);
  EXPECT_EQ(AsAcquireSdVol(s, kTapeClass, "TAPE", "POOLVOL", 1, 1, mp, 0, &v), AS_VOL_IN_USE);
  EXPECT_EQ(v, nullptr);
  ASSERT_EQ(AsAcquireSdVol(s, kTapeClass, "TAPE", "EXP1", 1, 1, mp, 0, &v), 0);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->use, MPUSE_IMPORTEXPORT);
  EXPECT_EQ(v->open, 1);
  EXPECT_EQ(VolListHolder(v->volId), "SRV1");
  Done(s, v);
  ASSERT_EQ(AsAcquireSdVol(s, kTapeClass, "TAPE", nullptr, 2, 1, mp, 0, &v), 0);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(std::string(v->volName).rfind("SCR", 0), 0u);
  EXPECT_EQ(VolListHolder(v->volId), "SRV1");
  Done(s, v);
  pvrReleaseMountPoint(kTapeClass, mp);
}

// The cancellations: a session's waits on two volumes both end with 34;
// AsCancelVolRead wakes only the readers of the given segment.
TEST_F(Acquisition, CancelledWaits) {
  DefineVolume("W1", 81, 0);
  DefineVolume("W2", 82, 0);
  ssSession* holder = Session();
  asVolDesc* w1 = Acquire(holder, 81, "W1");
  asVolDesc* w2 = Acquire(holder, 82, "W2");
  ssSession* a = Session();
  ssSession* b = Session();
  ssSession* c = Session();
  auto read = [&](ssSession* s, int32_t volId, int32_t seq) {
    return std::async(std::launch::async, [=] {
      asVolDesc* got = nullptr;
      return AsAcquireInputVol(s, volId, seq, 1, &got);
    });
  };
  auto r1 = read(a, 81, 1);
  ASSERT_TRUE(WaitFor([&] { return Waiters(81) == 1; }));
  auto r2 = read(b, 82, 7);
  auto r3 = read(c, 82, 8);
  ASSERT_TRUE(WaitFor([&] { return Waiters(82) == 2; }));
  AsCancelVolRead(82, 8, 20);
  ASSERT_EQ(r3.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(r3.get(), 20);
  EXPECT_EQ(Waiters(82), 1);
  asCancelVolWait(a);
  asCancelVolWait(b);
  ASSERT_EQ(r1.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  ASSERT_EQ(r2.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(r1.get(), AS_CANCELLED);
  EXPECT_EQ(r2.get(), AS_CANCELLED);
  AsReleaseVol(w1, 0);
  AsReleaseVol(w2, 0);
}

// --- Transfer set-up ---------------------------------------------------------

class Setup : public Acquisition {
 protected:
  void SetUp() override {
    Acquisition::SetUp();
    if (HasFatalFailure()) return;
    savedSm_ = pkGetAnchor(ANCHOR_SESSION);
    pkSetAnchor(ANCHOR_SESSION, nullptr);
    ASSERT_EQ(smInit(25, 0, 0), 0);
    node_ = BeginSession();
    ASSERT_NE(node_, nullptr);
    std::strcpy(node_->nodeName, "NODEA");
    ndSetMediaMountHookForTest([](SessionDescriptor*, const char*, const char*, int32_t prompt, int32_t* reply) {
      lastPrompt_ = prompt;
      *reply = answer_;
      return 0;
    });
    DefineVolume("IN1", 91, 0, kWormPool);
    SetWritten(91, 100);
  }
  void TearDown() override {
    ndSetMediaMountHookForTest(nullptr);
    for (ssSession* s : sessions_)
      if (s->asSession != nullptr) AsForceRelease(s, As(s), 0, 1, 0);
    if (node_ != nullptr) EndSession(node_);
    EXPECT_EQ(sm::ResetForTest(), 0);
    pkSetAnchor(ANCHOR_SESSION, savedSm_);
    Acquisition::TearDown();
  }
  int Mounts() { return smGetMountCount("NODEA", 0); }
  // A transfer of a counted session.
  ssTxnDesc Txn(ssSession* s, int waitMode) {
    ssTxnDesc d{};
    d.session = s;
    d.mpPriority = 1;
    d.mountWaitMode = waitMode;
    d.srcPoolId = d.sinkPoolId = -1;
    d.srcStrategy = d.sinkStrategy = -1;
    s->mountCount = node_;
    EXPECT_EQ(tmBegin(&d.txn), 0);
    return d;
  }
  static void Sink(ssTxnDesc* d, int32_t poolId) {
    d->sinkPoolId = poolId;
    d->sinkStrategy = SS_STRATEGY_SEQ;
  }
  void Source(ssTxnDesc* d) {
    d->srcPoolId = kWormPool;
    d->srcStrategy = SS_STRATEGY_SEQ;
    d->srcPoolValue = kWormClass;
    seg_ = SegmentDesc{};
    seg_.volId = 91;
    d->srcSegs = &seg_;
    d->srcNumSegs = 1;
  }
  static void Free(ssTxnDesc* d) {
    AsFreeTxnDesc(static_cast<asTxnDesc*>(d->asTxn));
    d->asTxn = nullptr;
    if (d->txn != nullptr) tmAbort(d->txn);
    d->txn = nullptr;
  }

  static inline int answer_ = 0;
  static inline int lastPrompt_ = -1;
  void* savedSm_ = nullptr;
  SessionDescriptor* node_ = nullptr;
  SegmentDesc seg_{};
};

// A store by wait mode: 2 never mounts (26); 1 tries once (26 when the
// class is busy); 0 queues. The node's mount count follows the mount
// points held.
TEST_F(Setup, StoreByWaitMode) {
  ssSession* other = Writer(kWormClass);  // the WORM class's one drive
  struct Case {
    int waitMode;
    int32_t poolId;
    int expected;
    int mounts;  // the node's count after the set-up
  } cases[] = {
      {2, kPool, 26, 0},
      {1, kWormPool, 26, 0},
      {1, kPool, 0, 1},
      {0, kPool, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.waitMode) + "/" + std::to_string(c.poolId));
    ssSession* s = Session();
    ssTxnDesc d = Txn(s, c.waitMode);
    Sink(&d, c.poolId);
    EXPECT_EQ(AsSetupStore(&d), c.expected);
    EXPECT_EQ(Mounts(), c.mounts);
    EXPECT_EQ(As(s)->outMP != nullptr, c.expected == 0);
    AsForceRelease(s, As(s), 0, 1, 0);
    EXPECT_EQ(Mounts(), 0);
    Free(&d);
  }
  // An open output segment refuses every set-up.
  ssSession* s = Session();
  ssTxnDesc d = Txn(s, 0);
  Sink(&d, kPool);
  d.asTxn = AsAllocTxnDesc();
  static_cast<asTxnDesc*>(d.asTxn)->allocSegOpen = 1;
  EXPECT_EQ(AsSetupStore(&d), AS_INTERNAL);
  EXPECT_EQ(AsSetupRtrv(&d), AS_INTERNAL);
  EXPECT_EQ(Mounts(), 0);
  Free(&d);
  AsReleaseOutputMP(As(other));
}

// A retrieve in no-wait mode whose input class is busy asks the client to
// mount: answer 1 cancels (34), 2 refuses (26), 0 waits in the queue for
// the volume and gets the mount point when it is freed. Without
// permission it is 26 at once; a try that can never succeed returns its
// code with the count taken back.
TEST_F(Setup, RetrieveMediaMountAnswers) {
  ssSession* other = Writer(kWormClass);
  struct Case {
    int allowed;
    int answer;
    int expected;
    int state;  // media-mount state after the set-up
  } cases[] = {
      {0, 0, 26, 0},
      {1, 1, AS_CANCELLED, 0},
      {1, 2, 26, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.allowed) + "/" + std::to_string(c.answer));
    ssSession* s = Session();
    ssTxnDesc d = Txn(s, 1);
    Source(&d);
    d.mediaMountAllowed = c.allowed;
    answer_ = c.answer;
    EXPECT_EQ(AsSetupRtrv(&d), c.expected);
    EXPECT_EQ(s->mediaMountState, c.state);
    EXPECT_EQ(Mounts(), 0);
    EXPECT_EQ(As(s)->inMP, nullptr);
    Free(&d);
  }
  // Answer 0: the set-up waits for the drive the other session holds.
  ssSession* s = Session();
  ssTxnDesc d = Txn(s, 1);
  Source(&d);
  d.mediaMountAllowed = 1;
  answer_ = 0;
  auto result = std::async(std::launch::async, [&] { return AsSetupRtrv(&d); });
  ASSERT_TRUE(WaitFor([] { return Queued() == 1; }));
  EXPECT_EQ(lastPrompt_, 1);
  AsReleaseOutputMP(As(other));
  ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(result.get(), 0);
  EXPECT_NE(As(s)->inMP, nullptr);
  EXPECT_EQ(s->mediaMountState, 1);
  EXPECT_EQ(s->mediaMountVolId, 91);
  EXPECT_EQ(Mounts(), 1);
  AsForceRelease(s, As(s), 0, 1, 0);
  EXPECT_EQ(Mounts(), 0);
  Free(&d);

  // A class whose drives can never be had: 24 returned, nothing counted.
  SetPool(kWormPool, 0, 0);
  {
    pvr::VarsLock lock;
    for (pvrClassDesc* c = pvrVars()->classList; c != nullptr; c = c->next)
      if (c->classId == kWormClass) c->mountLimit = 0;
  }
  ssSession* never = Session();
  ssTxnDesc n = Txn(never, 1);
  Source(&n);
  n.mediaMountAllowed = 1;
  EXPECT_EQ(AsSetupRtrv(&n), AS_NO_MP_EVER);
  EXPECT_EQ(Mounts(), 0);
  Free(&n);
}

// A copy between two sequential classes with no mount point queues one
// request for both; a copy holding only its output mount point whose input
// try can never succeed returns that code.
TEST_F(Setup, CopyBetweenSequentialPools) {
  ssSession* s = Session();
  // The session's end frees an extension of its own allocation.
  delete As(s);
  s->asSession = AsAllocSession(s);
  ssTxnDesc d = Txn(s, 0);
  Source(&d);
  Sink(&d, kPool);
  ASSERT_EQ(AsSetupCopy(&d), 0);
  EXPECT_NE(As(s)->inMP, nullptr);
  EXPECT_NE(As(s)->outMP, nullptr);
  EXPECT_EQ(Mounts(), 2);
  AsReleaseInputMP(As(s));
  EXPECT_EQ(Mounts(), 1);
  {
    pvr::VarsLock lock;
    for (pvrClassDesc* c = pvrVars()->classList; c != nullptr; c = c->next)
      if (c->classId == kWormClass) c->mountLimit = 0;
  }
  EXPECT_EQ(AsSetupCopy(&d), AS_NO_MP_EVER);
  EXPECT_EQ(As(s)->inMP, nullptr);
  EXPECT_EQ(Mounts(), 1);
  AsEndSession(s);
  EXPECT_EQ(s->asSession, nullptr);
  EXPECT_EQ(Mounts(), 0);
  Free(&d);
}

// --- Orphan-segment repair -----------------------------------------------------

// 300 orphan rows are deleted and the status row reset; a segment still
// referenced by a bitfile stops the repair (199, 159) and changes nothing.
TEST_F(Acquisition, OrphanSegmentRepair) {
  DefineVolume("ORPH", 101, 0);
  SetWritten(101, 5000);
  for (int i = 1; i <= 300; ++i) InsertSegment(101, i, 10);
  int rc = -1;
  InTransaction([&](tmTxnDesc* t) { rc = AsRepairOrphanSegments(nullptr, t, "ORPH", 101); });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(Segments(101), 0);
  as::StatusRow row;
  ASSERT_TRUE(Status(101, &row));
  EXPECT_EQ(row.U64(ST_BYTESWRITTEN), 0u);
  EXPECT_EQ(row.Int(ST_NEXTSEQ), 1);
  EXPECT_EQ(row.Int(ST_FULLSTATE), 0);

  DefineVolume("REF", 102, 0);
  SetWritten(102, 20);
  InsertSegment(102, 1, 10);
  InsertSegment(102, 2, 10);
  InTransaction([&](tmTxnDesc* t) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, kAfVolSegs, &h), 0);
    ColumnVector seg[7] = {tbInt32Column(102), tbInt32Column(2), tbInt32Column(0), tbInt32Column(0),
                           tbInt32Column(0), as::Put64(1), tbInt32Column(0)};
    ASSERT_EQ(tbInsert(h, seg), 0);
  });
  InTransaction([&](tmTxnDesc* t) { rc = AsRepairOrphanSegments(nullptr, t, "REF", 102); });
  EXPECT_EQ(rc, 159);
  EXPECT_EQ(Segments(102), 2);
  ASSERT_TRUE(Status(102, &row));
  EXPECT_EQ(row.U64(ST_BYTESWRITTEN), 20u);
  EXPECT_NE(Console().find("Repair of the orphan segments of volume REF is not possible"), std::string::npos);
}

// --- Volume services -------------------------------------------------------------

TEST_F(Acquisition, ForcedAccessChangesAndAccessTest) {
  DefineVolume("U1", 111, 0);
  EXPECT_EQ(asMakeVolUnavailable(111), 0);
  as::StatusRow row;
  ASSERT_TRUE(Status(111, &row));
  EXPECT_EQ(row.Int(ST_ACCESS), VOL_UNAVAILABLE);
  EXPECT_NE(Console().find("Volume U1 is now unavailable"), std::string::npos);
  EXPECT_EQ(asMakeVolUnavailable(999), 0);  // no such volume
  // READONLY only from READWRITE.
  EXPECT_EQ(asMakeVolReadOnly("U1"), 0);
  ASSERT_TRUE(Status(111, &row));
  EXPECT_EQ(row.Int(ST_ACCESS), VOL_UNAVAILABLE);
  DefineVolume("R1", 112, 0);
  EXPECT_EQ(asMakeVolReadOnly("R1"), 0);
  ASSERT_TRUE(Status(112, &row));
  EXPECT_EQ(row.Int(ST_ACCESS), VOL_READONLY);
  InTransaction([&](tmTxnDesc* t) {
    EXPECT_EQ(asTestVolAccessible(t, 111), AS_VOL_UNAVAILABLE);
    EXPECT_EQ(asTestVolAccessible(t, 112), 0);
    EXPECT_EQ(asTestVolAccessible(t, 999), AS_VOL_UNAVAILABLE);
  });
}

// Expected use: a volume idle on a drive in read-only mode is dismounted
// before a read/write use (message 8324); one that may only be read stays,
// and a volume without a status row is passed over. The mount state follows
// the drive.
TEST_F(Acquisition, ExpectedUseDismountsAVolumeIdleInTheWrongMode) {
  DefineVolume("E1", 141, 0);
  SetWritten(141, 300);
  DefineVolume("E2", 142, 0);
  SetWritten(142, 300, 1);
  // Both are mounted for reading only; E1 may be written again afterwards.
  for (int32_t volId : {141, 142}) ChangeStatus(volId, [](as::StatusRow& s) { s.row.SetShort(ST_ACCESS, VOL_READONLY); });
  for (int32_t volId : {141, 142}) {
    ssSession* reader = Session();
    asVolDesc* got = nullptr;
    ASSERT_EQ(AsAcquireInputVol(reader, volId, 1, 1, &got), 0);
    got->reuse = 0;
    AsCloseVol(got);
    if (As(reader)->inVol == got) As(reader)->inVol = nullptr;
    AsReleaseVol(got, 0);
    AsReleaseInputMP(As(reader));
  }
  ChangeStatus(141, [](as::StatusRow& s) { s.row.SetShort(ST_ACCESS, VOL_READWRITE); });
  InTransaction([](tmTxnDesc* t) {
    int32_t access = -1, mounted = -1, automatic = -1;
    EXPECT_EQ(asGetVolInfo(t, kPool, 141, &access, &mounted, &automatic), 0);
    EXPECT_EQ(access, VOL_READWRITE);
    EXPECT_EQ(mounted, 1) << "idle on its drive";
    EXPECT_EQ(asGetVolInfo(t, kPool, 999, &access, &mounted, &automatic), 145);
    const int32_t vols[3] = {141, 142, 999};
    asExpectedUse(t, vols, 3);
  });
  EXPECT_NE(Console().find("volume E1 is mounted"), std::string::npos) << Console();
  EXPECT_EQ(Console().find("volume E2 is mounted"), std::string::npos);
}

// The attribute read of a library client, and logical occupancy changed up
// (at once, or refused beyond the physical occupancy) and down (recorded
// for the prepare).
TEST_F(Acquisition, AttributesAndLogicalOccupancyForOtherComponents) {
  DefineVolume("L1", 151, 0);
  SetWritten(151, 700);
  ChangeStatus(151, [](as::StatusRow& s) {
    s.row.SetText(ST_VOLATTR, "ATTRS");
    s.row.Set(ST_LOGOCC, as::Put64(100));
  });
  unsigned char attr[AS_VOLATTR_SIZE] = {};
  int length = -1;
  HiLo64 written{};
  ASSERT_EQ(asGetVolAttribs(151, attr, &length, &written), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(attr), static_cast<size_t>(length)), "ATTRS");
  EXPECT_EQ(written.lo, 700u);
  EXPECT_EQ(written.hi, 0u);
  EXPECT_EQ(asGetVolAttribs(999, attr, &length, &written), 157);
  auto logical = [](tmTxnDesc* t) {
    TableHandle* h = nullptr;
    EXPECT_EQ(tbOpen(t, kAsVolStatus, &h), 0);
    as::StatusRow row;
    EXPECT_EQ(row.Read(h, 151, false), 0);
    return row.U64(ST_LOGOCC);
  };
  tmTxnDesc* t = nullptr;
  ASSERT_EQ(tmBegin(&t), 0);
  EXPECT_EQ(asIncrementVolLogOcc(t, 151, 10, 0, kPool), 267) << "no storage-service part";
  ssTxnDesc* d = SsParticipate(t);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(asIncrementVolLogOcc(t, 151, 10, 0, kPool), 267) << "no sequential part";
  d->asTxn = AsAllocTxnDesc();
  ASSERT_EQ(asIncrementVolLogOcc(t, 151, 500, 0, kPool), 0);
  EXPECT_EQ(logical(t), 600u);
  tmAbort(t);
  ASSERT_EQ(tmBegin(&t), 0);
  d = SsParticipate(t);
  ASSERT_NE(d, nullptr);
  d->asTxn = AsAllocTxnDesc();
  EXPECT_EQ(asIncrementVolLogOcc(t, 151, 601, 0, kPool), 267) << "beyond the physical occupancy";
  tmAbort(t);
  InTransaction([&](tmTxnDesc* t2) { EXPECT_EQ(logical(t2), 100u) << "the caller's abort leaves the row"; });
  ASSERT_EQ(tmBegin(&t), 0);
  d = SsParticipate(t);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(asDecrementVolLogOcc(t, 151, 40, 0), 0);
  auto* part = static_cast<asTxnDesc*>(d->asTxn);
  ASSERT_NE(part, nullptr) << "the sequential part is made for the decrement";
  ASSERT_NE(part->deallocList, nullptr);
  EXPECT_EQ(part->deallocList->volId, 151);
  EXPECT_EQ(part->deallocList->logicalDecr.lo, 40u);
  EXPECT_EQ(part->deallocList->activeDecr.lo, 0u);
  tmAbort(t);
}

// PENDING volumes are released when their reuse delay in days has passed:
// with 0 at the next check, with 3 on the third day after the pending
// date, not before; one that still holds data becomes FILLING and lowers
// the pool's empty count.
TEST_F(Acquisition, PendingVolumesReleasedOnTheirDay) {
  zoztest::ClockAtMs(1'800'000'000'000LL, 1.0);
  PackedDate today{};
  LocalDate(&today);
  auto pending = [&](int32_t volId, int daysAgo, uint64_t physical) {
    SetWritten(volId, 700, -1);
    ChangeStatus(volId, [&](as::StatusRow& s) {
      unsigned char bytes[PACKED_DATE_LENGTH];
      DateToBytes(DecrDate(today, daysAgo), bytes);
      s.row.SetText(ST_PENDINGDATE, std::string(reinterpret_cast<char*>(bytes), sizeof bytes));
      s.row.Set(ST_PHYSOCC, as::Put64(physical));
    });
  };
  DefineVolume("P0", 121, 0, kSrvPool);
  pending(121, 0, 0);
  DefineVolume("P2", 122, 0);
  pending(122, 2, 0);
  DefineVolume("P3", 123, 0);
  pending(123, 3, 0);
  DefineVolume("PD", 124, 0);
  pending(124, 3, 50);
  SetPool(kSrvPool, 0, 0);
  SetPool(kPool, 0, 3);
  SetPool(kWormPool, 0, 0);
  const int32_t emptyBefore = Counts()[1];
  ASSERT_EQ(asCheckPendingVols(), 0);
  as::StatusRow row;
  struct Expect {
    int32_t volId;
    int fullState;
    uint64_t written;
  } expects[] = {{121, 0, 0}, {122, -1, 700}, {123, 0, 0}, {124, 0, 700}};
  for (const Expect& e : expects) {
    SCOPED_TRACE(e.volId);
    ASSERT_TRUE(Status(e.volId, &row));
    EXPECT_EQ(row.Int(ST_FULLSTATE), e.fullState);
    EXPECT_EQ(row.U64(ST_BYTESWRITTEN), e.written);
    EXPECT_EQ(row.Int(ST_ACCESS), VOL_READWRITE);  // private volumes stay writable
  }
  EXPECT_EQ(Counts()[1], emptyBefore > 0 ? emptyBefore - 1 : 0);
  // A day later the volume pending for two days is released too.
  zoztest::ClockAtMs(1'800'000'000'000LL + 86'400'000LL, 1.0);
  ASSERT_EQ(asCheckPendingVols(), 0);
  ASSERT_TRUE(Status(122, &row));
  EXPECT_EQ(row.Int(ST_FULLSTATE), 0);
}

// SHOW VOLINUSE's removal by name releases an entry that nothing uses any
// more and leaves one that a session or a mount still holds.
TEST_F(Acquisition, RemovalByNameReleasesOnlyAnEntryNothingUses) {
  DefineVolume("HELD", 131, 0);
  DefineVolume("LEFT", 132, 0);
  ssSession* holder = Session();
  asVolDesc* held = Acquire(holder, 131, "HELD");
  asVolDesc* left = Acquire(nullptr, 132, "LEFT");
  auto find = [](const char* name) {
    pkAcquireMutex(as::Mutex());
    asVolDesc* d = AsFindVolByName(name);
    pkReleaseMutex(as::Mutex());
    return d;
  };
  AsReleaseVolByName("HELD");
  EXPECT_EQ(find("HELD"), held);
  left->mpHandle = reinterpret_cast<pvrMountDesc*>(left);  // mounted: still used
  AsReleaseVolByName("LEFT");
  EXPECT_EQ(find("LEFT"), left);
  left->mpHandle = nullptr;
  AsReleaseVolByName("LEFT");
  EXPECT_EQ(find("LEFT"), nullptr);
  AsReleaseVolByName("NONE");  // no entry of that name: nothing happens
  AsReleaseVolByName("");
  AsReleaseVol(held, 0);
  EXPECT_EQ(find("HELD"), nullptr);
}

}  // namespace
