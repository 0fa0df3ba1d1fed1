// Sequential storage in process in the server role: start-up and its
// "AS.VolList" clean-up, the mount-point queue and its agent, acquired
// volumes and their release, volume records, the scratch return and the
// definition and deletion of volumes.
#include <thread>

#include "tests/sequential/as_test_support.h"
#include "storage/ss_records.h"
#include "storage/ss_txn.h"

namespace {

using astest::kPool;
using astest::kTapeClass;
using astest::MountPointsDoubleForTest;

// Drives sequential storage inside the test process, with a double of the device layer that notes
// the mount points asked for, the mounts cancelled and the volumes deleted. Tests put rows,
// descriptors or queued requests in place, call an entry point and then compare table rows, the
// anchor's lists and counts, and the double's notes. Changes to volumes run in a transaction, and
// several have a separate end call that must follow the commit or abort with its outcome. Waiting
// requests run on their own threads, and work of background threads is awaited with WaitFor, often
// on a speeded-up clock.
class SeqStart : public astest::SeqFixture {};

TEST_F(SeqStart, RemovesOnlyThisServersVolListRows) {
  // The rows go in before Start because start-up does the clean-up. Both rows of SRV1 must go,
  // whether their last argument is 0 or 1; the row of OTHER must stay.
  InsertVolList(11, "SRV1", "OWN1", 0);
  InsertVolList(12, "OTHER", "ELSE1", 0);
  InsertVolList(13, "SRV1", "OWN2", 1);
  Start();
  EXPECT_EQ(VolListHolder(11), "");
  EXPECT_EQ(VolListHolder(13), "");
  EXPECT_EQ(VolListHolder(12), "OTHER");
  // Starts at -1 so that a call which answers 0 without setting it fails the check below.
  int elsewhere = -1;
  InTransaction([&](tmTxnDesc* t) { ASSERT_EQ(AsFindVolRemote(t, 12, &elsewhere), 0); });
  EXPECT_EQ(elsewhere, 1);
}

TEST_F(SeqStart, CreatesAMissingVolListInTheServerRole) {
  // With the table gone, start-up has to create it; the insert and read after Start prove that the
  // new table can be used.
  InTransaction([](tmTxnDesc* t) { ASSERT_EQ(tbDestroy(t, kAsVolList), 0); });
  Start();
  InsertVolList(5, "SRV1", "V5", 0);
  EXPECT_EQ(VolListHolder(5), "SRV1");
}

TEST_F(SeqStart, ReturnsEmptyScratchVolumesButNotWorm) {
  InTransaction([](tmTxnDesc* t) {
    // The two volumes get the same status values below and differ in their pool: 21 in kPool is
    // returned at start-up, 22 in pool 3 stays.
    ASSERT_EQ(SsInsertVolume(t, "SCR1", 21, kPool, SS_STRATEGY_SEQ, nullptr), 0);
    ASSERT_EQ(SsInsertVolume(t, "WSCR", 22, 3, SS_STRATEGY_SEQ, nullptr), 0);
  });
  // Rows written before the start (the pool descriptors come with it).
  InTransaction([](tmTxnDesc* t) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, kAsVolStatus, &h), 0);
    for (auto [id, name, pool] : {std::tuple{21, "SCR1", kPool}, std::tuple{22, "WSCR", 3}}) {
      as::StatusRow s;
      // Every column starts as null, so the ones not set below hold a definite value when the row
      // is inserted.
      for (int c = 0; c < ST_COLUMNS; ++c) s.row.SetNull(c);
      s.row.SetInt(ST_VOLID, id);
      s.row.SetText(ST_VOLNAME, name);
      s.row.SetInt(ST_POOLID, pool);
      // No bytes written, nothing occupied, not full, read-write and scratch: together these make
      // the volume one that start-up may return.
      s.row.Set(ST_BYTESWRITTEN, as::Put64(0));
      s.row.Set(ST_PHYSOCC, as::Put64(0));
      s.row.SetShort(ST_FULLSTATE, 0);
      s.row.SetShort(ST_ACCESS, VOL_READWRITE);
      s.row.SetShort(ST_SCRATCH, 1);
      ASSERT_EQ(s.Insert(h), 0);
    }
  });
  Start();
  as::StatusRow s;
  // Read straight after Start with no wait, so the return has to be finished by the time start-up
  // comes back.
  EXPECT_FALSE(Status(21, &s));
  EXPECT_TRUE(Status(22, &s));
  std::lock_guard<std::mutex> g(MountPointsDoubleForTest::Get().mutex);
  // The double notes the name and a figure, which is 1 for this scratch volume and 0 for the
  // private DEF71 further down. WSCR must not appear at all.
  EXPECT_EQ(MountPointsDoubleForTest::Get().deleted, std::vector<std::string>{"SCR1:1"});
}

// ---------------------------------------------------------------------------
// The mount-point queue
// ---------------------------------------------------------------------------

class SeqQueue : public astest::SeqFixture {
 protected:
  void SetUp() override {
    SeqFixture::SetUp();
    if (HasFatalFailure()) return;
    Start();
  }
  // Starts a requester that waits for an output mount point of the tape
  // class; its result and grant order go to the vectors.
  void Requester(ssSession* s, int priority, const char* volName = nullptr, int32_t inClass = -1,
                 int32_t outClass = kTapeClass) {
    // The count is taken before the thread starts and the helper waits until it has grown by one.
    // Requests thus enter the queue in the order of the calls, which the arrival-order tests need.
    // Nothing else may join or leave the queue meanwhile.
    int before = Queued();
    // Captures by value because the thread outlives this call. Of volName only the pointer is
    // copied, so the text behind it must last until Join; the tests pass literals.
    threads_.emplace_back([=, this] {
      int rc = AsWaitMP(s, priority, inClass, "TAPE", volName, outClass, "TAPE", 0, 0);
      std::lock_guard<std::mutex> g(mutex_);
      // Noted after AsWaitMP has returned, so two grants close together could be noted in either
      // order. Tests that check the order therefore release one mount point at a time and wait for
      // Granted to grow.
      order_.push_back(s->SessId);
      results_[s->SessId] = rc;
    });
    ASSERT_TRUE(WaitFor([&] { return Queued() == before + 1; }));
  }
  int Result(ssSession* s) {
    std::lock_guard<std::mutex> g(mutex_);
    // -1 stands for a request that has not ended yet, which keeps it apart from 0 for a granted
    // one.
    return results_.count(s->SessId) != 0 ? results_[s->SessId] : -1;
  }
  size_t Granted() {
    std::lock_guard<std::mutex> g(mutex_);
    return order_.size();
  }
  void Join() {
    // Blocks until each waiter has returned, so a test has to grant or cancel every queued request
    // first. The cleared list lets TearDown call this again without harm.
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  void TearDown() override {
    // SetUp may have ended before Start, in which case there is no anchor and there are no threads
    // to stop.
    if (AsAnchor() != nullptr) as::StopThreads();
    Join();
    // Mount points are given back only after Join, when no requester can gain another one, and
    // before the base fixture takes the sessions down.
    for (ssSession* s : sessions_) {
      if (As(s)->outMP != nullptr) AsReleaseOutputMP(As(s));
      if (As(s)->inMP != nullptr) AsReleaseInputMP(As(s));
    }
    SeqFixture::TearDown();
  }

  std::mutex mutex_;
  std::vector<int32_t> order_;
  std::map<int32_t, int> results_;
  std::vector<std::thread> threads_;
};

TEST_F(SeqQueue, ServesBySmallerPriorityNumberThenArrival) {
  // With a single mount point and a holder that keeps it, every later request has to queue.
  MountPointsDoubleForTest::Get().limit[kTapeClass] = 1;
  ssSession* holder = Session();
  ASSERT_EQ(AsWaitMP(holder, 5, -1, nullptr, nullptr, kTapeClass, "TAPE", 0, 0), 0);
  ssSession* b = Session();
  ssSession* c = Session();
  ssSession* d = Session();
  Requester(b, 5);
  Requester(c, 5);
  Requester(d, 2);
  // Each release passes the only mount point on: holder to d, whose priority 2 beats 5, then d to
  // b, which came before c, then b to c.
  for (ssSession* releasing : {holder, d, b}) {
    size_t before = Granted();
    AsReleaseOutputMP(As(releasing));
    // The next session in the loop can only release what it has been granted, so its grant must be
    // seen first.
    ASSERT_TRUE(WaitFor([&] { return Granted() == before + 1; }));
  }
  Join();
  EXPECT_EQ(order_, (std::vector<int32_t>{d->SessId, b->SessId, c->SessId}));
  for (ssSession* s : {b, c, d}) EXPECT_EQ(Result(s), 0);
}

TEST_F(SeqQueue, SearchMpQueueServesMountedVolumesFirst) {
  options_->searchMpQueue = 1;
  MountPointsDoubleForTest::Get().limit[kTapeClass] = 1;
  MountPointsDoubleForTest::Get().mounted.insert("MOUNTED");
  ssSession* holder = Session();
  ASSERT_EQ(AsWaitMP(holder, 5, kTapeClass, "TAPE", nullptr, -1, nullptr, 0, 0), 0);
  ssSession* older = Session();
  ssSession* forMounted = Session();
  // This request has both the better priority number, 1 against 9, and the earlier arrival. If
  // forMounted is still served first, the mounted volume alone decided it.
  Requester(older, 1, nullptr, kTapeClass, -1);
  Requester(forMounted, 9, "MOUNTED", kTapeClass, -1);
  AsReleaseInputMP(As(holder));
  ASSERT_TRUE(WaitFor([&] { return Granted() == 1; }));
  EXPECT_EQ(order_.front(), forMounted->SessId);
  // Frees the mount point for the older request; without this Join would wait for it forever.
  AsReleaseInputMP(As(forMounted));
  Join();
  EXPECT_EQ(Result(older), 0);
}

TEST_F(SeqQueue, OneClassForInputAndOutputIsAskedInOneCall) {
  MountPointsDoubleForTest::Get().limit[kTapeClass] = 2;
  ssSession* s = Session();
  ASSERT_EQ(AsWaitMP(s, 5, kTapeClass, "TAPE", nullptr, kTapeClass, "TAPE", 0, 0), 0);
  EXPECT_NE(As(s)->inMP, nullptr);
  EXPECT_NE(As(s)->outMP, nullptr);
  std::lock_guard<std::mutex> g(MountPointsDoubleForTest::Get().mutex);
  // A single entry shows that one call covered both mount points. With two calls, two sessions
  // could each get one and then wait for the other's.
  EXPECT_EQ(MountPointsDoubleForTest::Get().calls, std::vector<std::string>{"1:2"});
}

TEST_F(SeqQueue, RefusesARequestOfAHolderAndMapsDeviceCodes) {
  MountPointsDoubleForTest::Get().limit[kTapeClass] = 2;
  ssSession* s = Session();
  ASSERT_EQ(AsWaitMP(s, 5, -1, nullptr, nullptr, kTapeClass, "TAPE", 0, 0), 0);
  // The limit of 2 leaves a mount point free, so the refusal comes from the session already
  // holding one. It is refused outright and not queued.
  EXPECT_EQ(AsWaitMP(s, 5, kTapeClass, "TAPE", nullptr, -1, nullptr, 0, 0), AS_INTERNAL);
  EXPECT_EQ(Queued(), 0);
  ssSession* none = Session();
  // A request that names neither an input nor an output class gets the same code.
  EXPECT_EQ(AsWaitMP(none, 5, -1, nullptr, nullptr, -1, nullptr, 0, 0), AS_INTERNAL);
  struct Case {
    // Device codes and the codes callers see. The last row, 99, stands for a code with no mapping
    // of its own and must come out as AS_INTERNAL.
    int device, expected;
  } const cases[] = {{PVR_MP_NEVER, AS_NO_MP_EVER}, {PVR_MP_NO_MEMORY, AS_NO_MEMORY}, {PVR_MP_INTERNAL, AS_INTERNAL},
                     {60, AS_LIB_UNAVAILABLE}, {99, AS_INTERNAL}};
  for (const Case& c : cases) {
    MountPointsDoubleForTest::Get().acquireResult = c.device;
    EXPECT_EQ(AsWaitMP(none, 5, -1, nullptr, nullptr, kTapeClass, "TAPE", 0, 0), c.expected) << c.device;
    // Waiting and trying once must map a device code alike; since each attempt fails, the session
    // holds nothing and can be used for the next case.
    EXPECT_EQ(AsTryOutputMP(As(none), kTapeClass, 5), c.expected) << c.device;
  }
  MountPointsDoubleForTest::Get().acquireResult = PVR_MP_NO_DRIVE_FREED;
  EXPECT_EQ(AsTryInputMP(As(none), kTapeClass, 5), AS_RETRY_OTHER_DRIVE);
  // None of the failed requests may leave an entry in the queue.
  EXPECT_EQ(Queued(), 0);
}

TEST_F(SeqQueue, CancellationWakesTheWaiterWith34) {
  MountPointsDoubleForTest::Get().limit[kTapeClass] = 1;
  ssSession* holder = Session();
  ASSERT_EQ(AsWaitMP(holder, 5, -1, nullptr, nullptr, kTapeClass, "TAPE", 0, 0), 0);
  ssSession* idle = Session();
  asCancelMPReq(idle);  // nothing queued: nothing happens
  ssSession* waiter = Session();
  Requester(waiter, 5);
  // Requester came back only once the request was queued, so the cancellation is sure to find it.
  asCancelMPReq(waiter);
  Join();
  EXPECT_EQ(Result(waiter), AS_CANCELLED);
  EXPECT_EQ(Queued(), 0);
  // The holder never released, so the waiter can have ended only through the cancellation and must
  // have gained nothing.
  EXPECT_EQ(As(waiter)->outMP, nullptr);
}

// The session's wait events as its event function hears them: "code:kind".
struct MpEventsForTest {
  // Events can arrive on the waiter's thread while the test thread reads the list, so both sides
  // take this mutex.
  std::mutex mutex;
  std::vector<std::string> heard;
  // Static, because a plain function is registered together with a pointer; that pointer brings
  // the object back as self.
  static void Hear(void* self, int code, void* record) {
    auto* e = static_cast<MpEventsForTest*>(self);
    std::lock_guard<std::mutex> g(e->mutex);
    // An event without a record is noted with kind -1, so a missing record shows up as a wrong
    // text and is not read through a null pointer.
    e->heard.push_back(std::to_string(code) + ":" +
                       std::to_string(record != nullptr ? static_cast<ssMpWaitEvent*>(record)->waitKind : -1));
  }
  // Hands out a copy made under the lock, so that the caller can compare it while further events
  // come in.
  std::vector<std::string> Heard() {
    std::lock_guard<std::mutex> g(mutex);
    return heard;
  }
};

TEST_F(SeqQueue, AWaitIsAnnouncedAndEndedByEventsAndTheIncludeListIsAskedAgain) {
  MountPointsDoubleForTest::Get().limit[kTapeClass] = 1;
  ssSession* holder = Session();
  MpEventsForTest holderEvents;
  ssRegisterEventFunc(holder, MpEventsForTest::Hear, 0, &holderEvents);
  ASSERT_EQ(AsWaitMP(holder, 5, -1, nullptr, nullptr, kTapeClass, "TAPE", 0, 0), 0);
  EXPECT_TRUE(holderEvents.Heard().empty()) << "a request granted at once sends no event";
  // The waiter's transaction has an include list; the refresh after the
  // wait finds no bitfile part here, so the list stays as it was.
  ssSession* waiter = Session();
  MpEventsForTest events;
  ssRegisterEventFunc(waiter, MpEventsForTest::Hear, 0, &events);
  tmTxnDesc* txn = nullptr;
  ASSERT_EQ(tmBegin(&txn), 0);
  // The storage part of the transaction is built on the stack and hung on the session by hand. The
  // session's pointer to it must be cleared again before this function ends.
  ssTxnDesc d{};
  d.txn = txn;
  d.session = waiter;
  ssPoolDesc pool{};
  pool.poolId = kPool;
  d.reservation = &pool;
  asTxnDesc* part = AsAllocTxnDesc();
  ASSERT_NE(part, nullptr);
  const int32_t include[2] = {5, 6};
  ASSERT_EQ(as::InstallInclude(part, include, 2), 0);
  d.asTxn = part;
  waiter->curTxnDesc = &d;
  Requester(waiter, 5);
  // Waits for the announcement before the mount point is freed, so the first event is known to
  // belong to the wait and not to its end.
  ASSERT_TRUE(WaitFor([&] { return events.Heard().size() == 1; }));
  AsReleaseOutputMP(As(holder));
  Join();
  EXPECT_EQ(Result(waiter), 0);
  // Code 1 announces the wait and code 2 ends it, both with wait kind 2.
  EXPECT_EQ(events.Heard(), (std::vector<std::string>{"1:2", "2:2"}));
  ASSERT_EQ(part->inclVolCount, 2);
  EXPECT_EQ(part->inclVolList[1], 6);
  // A list whose count names entries it does not have is refused after
  // the wait.
  AsReleaseOutputMP(As(waiter));
  ASSERT_EQ(AsWaitMP(holder, 5, -1, nullptr, nullptr, kTapeClass, "TAPE", 0, 0), 0);
  PK_FREE(part->inclVolList);
  // The count stays at 2 while the list is null; this mismatch is what the second round is about.
  part->inclVolList = nullptr;
  Requester(waiter, 5);
  AsReleaseOutputMP(As(holder));
  Join();
  EXPECT_EQ(Result(waiter), AS_INTERNAL);
  // Detached from the session before the parts go away, and the count is brought into line with
  // the null list before the part is freed.
  waiter->curTxnDesc = nullptr;
  part->inclVolCount = 0;
  AsFreeTxnDesc(part);
  tmAbort(txn);
}

TEST_F(SeqQueue, ARemoteSessionNamesItsPathSourceAndCancelsReachEveryOutputMountPoint) {
  MountPointsDoubleForTest::Get().limit[kTapeClass] = 4;
  ssSession* local = Session();
  ssSession* remote = Session();
  remote->remoteAccess = 1;
  std::snprintf(remote->remoteSrcName, sizeof remote->remoteSrcName, "%s", "MOVER1");
  remote->remoteType = 3;
  // Taken without a transaction: the local session's try names no source, while the remote one
  // names MOVER1:3 from its own fields.
  ASSERT_EQ(AsTryOutputMP(As(local), kTapeClass, 5), 0);
  ASSERT_EQ(AsTryInputMP(As(remote), kTapeClass, 5), 0);
  // A queued request carries the source only for the remote transfers.
  ssTxnDesc d{};
  d.session = remote;
  remote->curTxnDesc = &d;
  // Transfer type 5 passes the source on and type 2 does not. With the two tries above this gives
  // the four entries "", MOVER1:3, MOVER1:3 and "".
  for (int32_t op : {5, 2}) {
    d.transferType = op;
    // AsWaitMP refuses a session that already holds a mount point, so each pass first gives back
    // the one from before.
    AsReleaseInputMP(As(remote));
    ASSERT_EQ(AsWaitMP(remote, 5, kTapeClass, "TAPE", nullptr, -1, nullptr, 0, 0), 0);
  }
  remote->curTxnDesc = nullptr;
  {
    std::lock_guard<std::mutex> g(MountPointsDoubleForTest::Get().mutex);
    EXPECT_EQ(MountPointsDoubleForTest::Get().sources,
              (std::vector<std::string>{"", "MOVER1:3", "MOVER1:3", ""}));
  }
  // Operator mounts: the input and the output mount point, and for a
  // simultaneous-write session the output mount point of each copy
  // destination too.
  asCancelInputMountWait(remote, "ADMIN");
  asCancelInputMountWait(local, "ADMIN");  // none held: nothing
  asCancelOutputMountWait(local, "ADMIN");
  // Kept in the order of the cancel calls, since the double's list is compared entry by entry. The
  // local session's input cancel adds nothing because it holds no input mount point.
  std::vector<const void*> expected{As(remote)->inMP, As(local)->outMP};
  // Stands for the second destination of a simultaneous write: a storage part of its own that
  // belongs to the same session, with no classes set yet.
  auto* copy = new asSession{};
  copy->owner = local;
  copy->inClassId = copy->outClassId = copy->streamClassId = -1;
  ASSERT_EQ(AsTryOutputMP(copy, kTapeClass, 5), 0);
  ssTxnDesc sw{};
  sw.session = local;
  sw.transferType = 1;
  sw.numSinkAttrs = 2;
  local->curTxnDesc = &sw;
  local->swEnabled = 1;
  local->sinkAsSessions[1] = copy;
  // Checks the hand-made set-up first: unless the session counts two destinations, the cancel
  // below would not get to the copy.
  ASSERT_EQ(as::DestCount(local), 2);
  asCancelOutputMountWait(local, "ADMIN");
  // The session's own mount point is cancelled a second time here, followed by the copy's, so it
  // is in the list twice.
  expected.push_back(As(local)->outMP);
  expected.push_back(copy->outMP);
  {
    std::lock_guard<std::mutex> g(MountPointsDoubleForTest::Get().mutex);
    EXPECT_EQ(MountPointsDoubleForTest::Get().cancelled, expected);
  }
  // The copy is unhooked before it is deleted, so that the later end of the session does not meet
  // a dangling pointer.
  local->sinkAsSessions[1] = nullptr;
  local->swEnabled = 0;
  local->curTxnDesc = nullptr;
  AsReleaseOutputMP(copy);
  delete copy;
}

// The media waits of an export or import: the queued mount-point request of
// the session that runs it ends with 34 and the operator mounts of its mount
// points are cancelled; another export's session is left alone.
TEST_F(SeqQueue, AnExportsMediaWaitsAreCancelled) {
  MountPointsDoubleForTest::Get().limit[kTapeClass] = 2;
  // Only the addresses matter: each stands for one running export, and sessions belong to it when
  // their owner points there.
  int exportA = 0, exportB = 0, exportC = 0;
  ssSession* holder = Session();
  holder->owner = &exportC;
  // The holder's input and the other session's output mount point use up the limit of 2, which
  // makes the third session queue.
  ASSERT_EQ(AsTryInputMP(As(holder), kTapeClass, 5), 0);
  ssSession* other = Session();
  other->owner = &exportA;
  ASSERT_EQ(AsTryOutputMP(As(other), kTapeClass, 5), 0);
  ssSession* waiter = Session();
  waiter->owner = &exportB;
  Requester(waiter, 5);
  asCancelXiMediaWaits(&exportA, "ADMIN");
  EXPECT_EQ(Queued(), 1) << "the other export's request stays";
  asCancelXiMediaWaits(&exportB, "ADMIN");
  Join();
  EXPECT_EQ(Result(waiter), AS_CANCELLED);
  asCancelXiMediaWaits(&exportC, "ADMIN");
  int unknown = 0;
  // An owner that no session has must change nothing; the list below would show an extra entry
  // otherwise.
  asCancelXiMediaWaits(&unknown, "ADMIN");
  std::lock_guard<std::mutex> g(MountPointsDoubleForTest::Get().mutex);
  // Export B is missing because its session held no mount point; it only had a queued request to
  // end.
  EXPECT_EQ(MountPointsDoubleForTest::Get().cancelled,
            (std::vector<const void*>{As(other)->outMP, As(holder)->inMP}));
}

TEST_F(SeqQueue, RetryLoop) {
  ssSession* s = Session();
  asVolDesc* d = AllocVolDesc();
  ASSERT_NE(d, nullptr);
  MountPointsDoubleForTest::Get().limit[kTapeClass] = 1;
  ASSERT_EQ(AsTryOutputMP(As(s), kTapeClass, 5), 0);
  // NEVER: no retry at all.
  options_->driveAcquireRetry = -1;
  EXPECT_EQ(AsRetryMP(s, d, 0, 0), AS_VOL_NOT_USABLE);
  // With retries ruled out the session also keeps the mount point it had, unlike the next case,
  // where it has been given up by the end.
  EXPECT_NE(As(s)->outMP, nullptr);
  // FOREVER with a drive that never comes free: 12 tries, 15 seconds apart
  // on the program's clock, then the last try's code.
  options_->driveAcquireRetry = 0;
  // Set high so that the number of tries ends the loop and not this limit.
  options_->mpTimeout = 9999;
  MountPointsDoubleForTest::Get().limit[kTapeClass] = 1;
  int calls = MountPointsDoubleForTest::Get().Calls();
  MountPointsDoubleForTest::Get().acquireResult = PVR_MP_LIMIT_NOW;
  // Twelve tries at 15-second intervals would take about three minutes in real time.
  zoztest::ClockSpeed(2000);
  EXPECT_EQ(AsRetryMP(s, d, 0, 0), AS_NO_MP_NOW);
  EXPECT_EQ(MountPointsDoubleForTest::Get().Calls() - calls, 12);
  EXPECT_EQ(As(s)->outMP, nullptr);
  // The count of running retries must fall back to 0 on the failing way out too.
  EXPECT_EQ(AsAnchor()->mpRetrying, 0);
  FreeVolDesc(d);
}

// ---------------------------------------------------------------------------
// Acquired volumes and their release
// ---------------------------------------------------------------------------

class SeqVolumes : public astest::SeqFixture {
 protected:
  void SetUp() override {
    SeqFixture::SetUp();
    if (HasFatalFailure()) return;
    Start();
  }
  // Runs `op` in a transaction, committed when it answers 0: its answer.
  static int RunTxn(const std::function<int(tmTxnDesc*)>& op) {
    tmTxnDesc* t = nullptr;
    // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_EQ(tmBeginNamed(__FILE__, __LINE__, &t), 0);
    int rc = op(t);
    if (rc == 0) EXPECT_EQ(tmEnd(t), 0);
    else tmAbort(t);
    return rc;
  }
  // Queues a waiter by hand with no thread behind it, so a test can look at its done and result
  // fields after each release. The test owns the request and frees it with FreeVolReq.
  static asVolReq* Wait(asVolDesc* d, ssSession* s) {
    asVolReq* w = AllocVolReq();
    w->session = s;
    MutexHandle* m = as::Mutex();
    pkAcquireMutex(m);
    // On an empty list there is no tail to link from, so the request becomes the head as well. The
    // waiter count has to move with the list, all under the mutex.
    if (d->waitTail != nullptr) d->waitTail->next = w;
    else d->waitHead = w;
    d->waitTail = w;
    ++d->waiters;
    pkReleaseMutex(m);
    return w;
  }
};

TEST_F(SeqVolumes, ReleaseHandsOverToEachWaiterThenDeletesTheRow) {
  ssSession* a = Session();
  ssSession* b = Session();
  ssSession* c = Session();
  asVolDesc* d = Acquire(a, 31, "VOL31");
  EXPECT_EQ(VolListHolder(31), "SRV1");
  asVolReq* wb = Wait(d, b);
  asVolReq* wc = Wait(d, c);
  // The release does not free the descriptor while someone waits. It moves from the first
  // session's list to that of b, the earliest waiter, and the row of this server stays throughout.
  AsReleaseVol(d, 0);
  EXPECT_EQ(wb->done, 1);
  EXPECT_EQ(wb->result, 0);
  EXPECT_EQ(d->session, b);
  EXPECT_EQ(As(b)->vols, d);
  EXPECT_EQ(As(a)->vols, nullptr);
  EXPECT_EQ(VolListHolder(31), "SRV1");
  AsReleaseVol(d, 0);
  EXPECT_EQ(wc->done, 1);
  EXPECT_EQ(d->session, c);
  EXPECT_EQ(VolListHolder(31), "SRV1");
  // Nobody waits any more, so the row and the anchor's entry go too; d must not be used from here
  // on.
  AsReleaseVol(d, 0);  // frees the descriptor
  EXPECT_EQ(VolListHolder(31), "");
  EXPECT_EQ(As(c)->vols, nullptr);
  EXPECT_EQ(AsAnchor()->acquiredVols, nullptr);
  // A handover leaves the request itself in place, which is why its fields could be read above and
  // why it is freed here.
  FreeVolReq(wb);
  FreeVolReq(wc);
}

TEST_F(SeqVolumes, AVolumeIdleOnADriveKeepsItsRowUntilItsDismount) {
  ssSession* a = Session();
  // Tells the double that the volume sits on an idle drive. The release then keeps the row, and
  // only asRemoveVol takes it away.
  MountPointsDoubleForTest::Get().idle.insert("VOL32");
  DefineVolume("VOL32", 32, 0);
  asVolDesc* d = Acquire(a, 32, "VOL32");
  AsReleaseVol(d, 0);
  EXPECT_EQ(VolListHolder(32), "SRV1");
  asRemoveVol("VOL32");
  EXPECT_EQ(VolListHolder(32), "");
}

TEST_F(SeqVolumes, AnEmptiedScratchVolumeMarkedForTheCheckIsReturned) {
  ssSession* a = Session();
  DefineVolume("SCR33", 33, 1);
  asVolDesc* d = Acquire(a, 33, "SCR33", 1);
  // Set before the release, so that the scratch work it starts already runs on the fast clock.
  zoztest::ClockSpeed(500);
  AsReleaseVol(d, 0);
  // The first wait below also accepts a missing row, because the scratch thread may be finished
  // before the test looks for the first time.
  as::StatusRow s;
  // Read-only at once, then returned by the scratch thread.
  ASSERT_TRUE(WaitFor([&] { return !Status(33, &s) || s.Int(ST_ACCESS) == VOL_READONLY; }));
  ASSERT_TRUE(WaitFor([&] { return !Status(33, &s); }));
  // The device layer may hear of the deletion after the row has gone, so this needs a wait of its
  // own.
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> g(MountPointsDoubleForTest::Get().mutex);
    return MountPointsDoubleForTest::Get().deleted.size() == 1;
  }));
  EXPECT_EQ(MountPointsDoubleForTest::Get().deleted[0], "SCR33:1");
  EXPECT_EQ(VolListHolder(33), "");
}

// DELETE VOLUME of a volume that another session holds: refused with 154,
// every row kept, the volume marked; its release then returns the emptied
// scratch volume. A volume of the deleting transaction's own session is
// closed and deleted.
TEST_F(SeqVolumes, ADeletionOfAVolumeAnotherSessionHoldsWaitsForItsRelease) {
  // Passing null brings back the real functions. The three for deletion are copied from them into
  // the saved test vector, so that ssDeleteVolume reaches the real sequential code while the other
  // neighbours stay as the fixture set them.
  SsNeighbourVector v = ss::Neighbours();
  ss::SetNeighboursForTest(nullptr);
  const SsNeighbourVector real = ss::Neighbours();
  v.asCloseVolForDelete = real.asCloseVolForDelete;
  v.asDeleteVol = real.asDeleteVol;
  v.asEndVolume = real.asEndVolume;
  ss::SetNeighboursForTest(&v);
  ssSession* holder = Session();
  DefineVolume("SCR36", 36, 1);
  asVolDesc* d = Acquire(holder, 36, "SCR36");
  // RunTxn aborts on 154, which brings the rows back; the mark read below as flag 1 must outlast
  // that abort.
  EXPECT_EQ(RunTxn([](tmTxnDesc* t) { return ssDeleteVolume(t, "SCR36"); }), 154);
  as::StatusRow s;
  EXPECT_TRUE(Status(36, &s));
  int flag = 0;
  EXPECT_EQ(VolListHolder(36, &flag), "SRV1");
  EXPECT_EQ(flag, 1);
  InTransaction([](tmTxnDesc* t) {
    int32_t id = 0;
    EXPECT_EQ(ssGetVolId(t, "SCR36", &id), 0);
    EXPECT_EQ(id, 36);
  });

  zoztest::ClockSpeed(500);
  // Unlike SCR33 above, this volume was not acquired with the extra argument 1, so its return here
  // comes from the mark that the refused deletion left.
  AsReleaseVol(d, 0);
  ASSERT_TRUE(WaitFor([&] { return !Status(36, &s); }));
  ASSERT_TRUE(WaitFor([] {
    std::lock_guard<std::mutex> g(MountPointsDoubleForTest::Get().mutex);
    return MountPointsDoubleForTest::Get().deleted.size() == 1;
  }));
  EXPECT_EQ(VolListHolder(36), "");

  DefineVolume("VOL37", 37, 0);
  asVolDesc* own = Acquire(holder, 37, "VOL37");
  EXPECT_EQ(RunTxn([&](tmTxnDesc* t) {
              // Makes the deleting transaction belong to the session that holds the volume; this
              // is what turns the refusal into a success.
              SsParticipate(t)->session = holder;
              return ssDeleteVolume(t, "VOL37");
            }),
            0);
  EXPECT_FALSE(Status(37, &s));
  // The status row has gone with the commit, but the descriptor is still the session's to release,
  // and the volume-list row goes with it.
  AsReleaseVol(own, 0);
  EXPECT_EQ(VolListHolder(37), "");
}

TEST_F(SeqVolumes, AVolumeWithDataOrOffsiteIsNotScheduled) {
  ssSession* a = Session();
  DefineVolume("SCR34", 34, 1);
  DefineVolume("SCR35", 35, 1);
  // Volume 34 is kept by 100 occupied bytes and volume 35 by its offsite access; in other respects
  // both were acquired and released like SCR33, which is returned.
  ChangeStatus(34, [](as::StatusRow& s) { s.row.Set(ST_PHYSOCC, as::Put64(100)); });
  ChangeStatus(35, [](as::StatusRow& s) { s.row.SetShort(ST_ACCESS, VOL_OFFSITE); });
  AsReleaseVol(Acquire(a, 34, "SCR34", 1), 0);
  AsReleaseVol(Acquire(a, 35, "SCR35", 1), 0);
  as::StatusRow s;
  ASSERT_TRUE(Status(34, &s));
  EXPECT_EQ(s.Int(ST_ACCESS), VOL_READWRITE);
  ASSERT_TRUE(Status(35, &s));
  EXPECT_EQ(s.Int(ST_ACCESS), VOL_OFFSITE);
  // Looked at right after the releases: nothing may have been put on the list and no scratch work
  // may be active.
  EXPECT_EQ(AsAnchor()->scratchDelList, nullptr);
  EXPECT_EQ(AsAnchor()->scratchDelActive, 0);
}

// ---------------------------------------------------------------------------
// Volume records
// ---------------------------------------------------------------------------

class SeqRecords : public SeqVolumes {};

TEST_F(SeqRecords, AccessChanges) {
  // The code and the row are checked separately, because PRIV answers AS_VOL_DELETED and keeps its
  // row while the scratch volumes with the same code lose theirs. PRIW has its error state cleared
  // on the way back to read-write.
  struct Case {
    const char* name;
    int scratch;
    int32_t poolId;
    int oldAccess, oldError;
    int access;
    int expected;
    bool rowStays;
  } const cases[] = {
      {"PRIV", 0, kPool, VOL_READWRITE, 0, VOL_DESTROYED, AS_VOL_DELETED, true},
      {"SCRA", 1, kPool, VOL_READONLY, 1, VOL_READWRITE, AS_VOL_DELETED, false},
      {"SCRB", 1, kPool, VOL_OFFSITE, 0, VOL_READONLY, AS_VOL_DELETED, false},
      {"PRIW", 0, kPool, VOL_READONLY, 1, VOL_READWRITE, 0, true},
      {"SRVV", 0, 2, VOL_READWRITE, 0, VOL_OFFSITE, AS_OFFSITE_SERVER, true},
  };
  int32_t id = 40;
  for (const Case& c : cases) {
    ++id;
    DefineVolume(c.name, id, c.scratch, c.poolId);
    ChangeStatus(id, [&](as::StatusRow& s) {
      s.row.SetShort(ST_ACCESS, c.oldAccess);
      s.row.SetShort(ST_ERRORSTATE, c.oldError);
    });
    int rc = -1;
    tmTxnDesc* t = nullptr;
    ASSERT_EQ(tmBeginNamed(__FILE__, __LINE__, &t), 0);
    rc = AsUpdateVolAccess(t, id, c.access, nullptr, nullptr, -999);
    EXPECT_EQ(rc, c.expected) << c.name;
    // AS_VOL_DELETED is an outcome and not a failure, so it is committed like 0. The end call
    // follows the commit; a refused change is aborted and gets none.
    if (rc == 0 || rc == AS_VOL_DELETED) {
      EXPECT_EQ(tmEnd(t), 0);
      AsEndUpdateVolAccess(id, c.access, 0);
    } else {
      tmAbort(t);
    }
    as::StatusRow s;
    EXPECT_EQ(Status(id, &s), c.rowStays) << c.name;
    // PRIV and SRVV keep their rows as well, but only an answer of 0 promises the new access
    // value.
    if (c.rowStays && rc == 0) {
      EXPECT_EQ(s.Int(ST_ACCESS), c.access) << c.name;
      EXPECT_EQ(s.Int(ST_ERRORSTATE), 0) << c.name;
    }
  }
}

TEST_F(SeqRecords, AnAcquiredVolumeRefusesAccessChangesAndItsWaitersEnd) {
  ssSession* a = Session();
  ssSession* b = Session();
  DefineVolume("INUSE", 51, 0);
  asVolDesc* d = Acquire(a, 51, "INUSE");
  tmTxnDesc* t = nullptr;
  ASSERT_EQ(tmBeginNamed(__FILE__, __LINE__, &t), 0);
  EXPECT_EQ(AsUpdateVolAccess(t, 51, VOL_READONLY, nullptr, nullptr, -999), AS_VOL_IN_USE);
  tmAbort(t);
  asVolReq* w = Wait(d, b);  // wants output
  // Called without an update before it, to show the end step alone: it marks the descriptor and
  // ends a waiter for output, which could no longer write to a read-only volume.
  AsEndUpdateVolAccess(51, VOL_READONLY, 0);
  EXPECT_EQ(d->preemptAccess, 1);
  EXPECT_EQ(w->done, 1);
  EXPECT_EQ(w->result, AS_NO_VOLUME);
  EXPECT_EQ(d->waiters, 0);
  FreeVolReq(w);
  AsReleaseVol(d, 0);
}

TEST_F(SeqRecords, TheSeventhReadErrorMakesAReadWriteVolumeReadOnly) {
  DefineVolume("RERR", 52, 0);
  // Each call with 1 adds one read error and sets the date of the last read. Errors 1 to 6 leave
  // the volume read-write; the seventh makes it read-only.
  for (int error = 1; error <= 7; ++error) {
    AsSetVolReadDate(52, 1);
    as::StatusRow s;
    ASSERT_TRUE(Status(52, &s));
    EXPECT_EQ(s.Int(ST_READERRORS), error);
    EXPECT_EQ(s.Int(ST_ACCESS), error < 7 ? VOL_READWRITE : VOL_READONLY) << error;
    EXPECT_FALSE(s.row.Null(ST_LASTREAD));
  }
  EXPECT_NE(Console().find("RERR is now read-only because of read errors"), std::string::npos);
}

TEST_F(SeqRecords, WriteErrorMountCountAndFirstMount) {
  DefineVolume("WERR", 53, 0);
  AsSetVolWriteError(53);
  // Starts the volume in move state 9 with a location, so that the mount count and first-mount
  // updates have something to change: state 8 and no location afterwards.
  ChangeStatus(53, [](as::StatusRow& s) { s.row.SetShort(ST_MOVESTATE, 9); s.row.SetText(ST_LOCATION, "SHELF"); });
  EXPECT_EQ(AsUpdateMountCount(53), 0);
  const unsigned char attr[4] = {1, 2, 3, 4};
  // Each figure is found again below: HOME as the append position, 5000 as the estimated capacity
  // and the last 1 as two-sided, which the status query reports as 2 sides.
  EXPECT_EQ(AsUpdateEmptyVol(53, "HOME", 4, attr, 4, 5000, 0, 1), 0);
  as::StatusRow s;
  ASSERT_TRUE(Status(53, &s));
  // The write error made the volume read-only, and the two mount updates after it must not undo
  // that.
  EXPECT_EQ(s.Int(ST_ACCESS), VOL_READONLY);
  EXPECT_EQ(s.Int(ST_ERRORSTATE), 1);
  EXPECT_EQ(s.Int(ST_WRITEERRORS), 1);
  EXPECT_EQ(s.Int(ST_TIMESMOUNTED), 1);
  EXPECT_EQ(s.Int(ST_MOVESTATE), 8);
  EXPECT_TRUE(s.row.Null(ST_LOCATION));
  EXPECT_EQ(s.row.Text(ST_APPENDPOS), "HOME");
  EXPECT_EQ(s.U64(ST_ESTCAP), 5000u);
  EXPECT_EQ(s.Int(ST_TWOSIDED), 1);
  EXPECT_NE(Console().find("WERR is now read-only because of a write error"), std::string::npos);
  AsVolStatus st{};
  InTransaction([&](tmTxnDesc* t) { ASSERT_EQ(AsGetVolStatus(t, 53, &st), 0); });
  EXPECT_EQ(st.status, 0);
  EXPECT_EQ(st.numSides, 2);
  EXPECT_EQ(st.access, VOL_READONLY);
  // Read-only still permits reading, while a volume id with no row answers 0.
  InTransaction([&](tmTxnDesc* t) { EXPECT_EQ(AsIsVolReadAllowed(t, 53), 1); });
  InTransaction([&](tmTxnDesc* t) { EXPECT_EQ(AsIsVolReadAllowed(t, 999), 0); });
}

TEST_F(SeqRecords, StatusQueryFiguresByFullState) {
  DefineVolume("FULL", 54, 0);
  DefineVolume("FILL", 55, 0);
  const uint64_t mb = 1024 * 1024;
  // Full volume: the capacity shown is the 100 MB written, not the estimate of 400. Use is 50 of
  // 100, so 50 percent, and reclaimable is 100 less 25 logical, so 75 percent.
  ChangeStatus(54, [&](as::StatusRow& s) {
    s.row.SetShort(ST_FULLSTATE, 1);
    s.row.Set(ST_BYTESWRITTEN, as::Put64(100 * mb));
    s.row.Set(ST_PHYSOCC, as::Put64(50 * mb));
    s.row.Set(ST_LOGOCC, as::Put64(25 * mb));
    s.row.Set(ST_ESTCAP, as::Put64(400 * mb));
  });
  // Filling volume: the estimate of 200 MB is the capacity, so 50 occupied is 25 percent.
  // Reclaimable is 100 written less 50, over 200, again 25 percent.
  ChangeStatus(55, [&](as::StatusRow& s) {
    s.row.Set(ST_BYTESWRITTEN, as::Put64(100 * mb));
    s.row.Set(ST_PHYSOCC, as::Put64(50 * mb));
    s.row.Set(ST_ESTCAP, as::Put64(200 * mb));
    s.row.SetNull(ST_LOGOCC);  // no logical occupancy: the physical one counts
  });
  AsVolStatus full{}, filling{};
  InTransaction([&](tmTxnDesc* t) {
    ASSERT_EQ(AsGetVolStatus(t, 54, &full), 0);
    ASSERT_EQ(AsGetVolStatus(t, 55, &filling), 0);
  });
  EXPECT_EQ(full.status, 2);
  EXPECT_DOUBLE_EQ(full.estCapMB, 100);
  EXPECT_DOUBLE_EQ(full.pctUtil, 50);
  EXPECT_DOUBLE_EQ(full.pctReclaim, 75);
  EXPECT_EQ(filling.status, 1);
  EXPECT_DOUBLE_EQ(filling.estCapMB, 200);
  EXPECT_DOUBLE_EQ(filling.pctUtil, 25);
  EXPECT_DOUBLE_EQ(filling.pctReclaim, 25);
  // The starting values of -1 prove that all three are set for a pool with no volumes: 0 capacity,
  // 0 use and 100 logical.
  double cap = -1, util = -1, logical = -1;
  EXPECT_EQ(AsGetPoolStatus(3, &cap, &util, &logical), 0);  // no volumes
  EXPECT_EQ(cap, 0);
  EXPECT_EQ(util, 0);
  EXPECT_EQ(logical, 100);
}

// ---------------------------------------------------------------------------
// Return of scratch volumes
// ---------------------------------------------------------------------------

class SeqScratch : public SeqVolumes {};

TEST_F(SeqScratch, AVolumeInUseThroughoutGetsThreeAttemptsThen1343) {
  ssSession* a = Session();
  DefineVolume("BUSY", 61, 1);
  asVolDesc* d = Acquire(a, 61, "BUSY");
  zoztest::ClockSpeed(1000);
  AsScheduleDeleteScratch("BUSY");
  // The attempts run in the background, so the final message is the sign that they are over. The
  // volume stays acquired until then, or one of the attempts would succeed.
  ASSERT_TRUE(WaitFor([&] { return Console().find("Scratch volume BUSY could not") != std::string::npos; }));
  as::StatusRow s;
  EXPECT_TRUE(Status(61, &s));
  AsReleaseVol(d, 0);
}

TEST_F(SeqScratch, ASecondSchedulingOfTheSameNameIsSkipped) {
  DefineVolume("TWICE", 62, 1);
  zoztest::ClockSpeed(500);
  AsScheduleDeleteScratch("TWICE");
  AsScheduleDeleteScratch("TWICE");
  ASSERT_TRUE(WaitFor([&] {
    MutexHandle* m = as::Mutex();
    pkAcquireMutex(m);
    // Read under the mutex because the scratch thread changes it. The wait relies on the
    // scheduling call having raised it before it returned.
    bool idle = AsAnchor()->scratchDelActive == 0;
    pkReleaseMutex(m);
    return idle;
  }));
  as::StatusRow s;
  EXPECT_FALSE(Status(62, &s));
  std::lock_guard<std::mutex> g(MountPointsDoubleForTest::Get().mutex);
  // A single entry: the volume went back once although it was scheduled twice.
  EXPECT_EQ(MountPointsDoubleForTest::Get().deleted, std::vector<std::string>{"TWICE:1"});
}

TEST_F(SeqScratch, AVolumeWithTooManyErrorsStaysInItsPool) {
  options_->scratchVolError = 3;
  DefineVolume("ERRS", 63, 1);
  asVolDesc* d = AllocVolDesc();
  d->volId = 63;
  std::snprintf(d->volName, sizeof d->volName, "ERRS");
  // Three errors reach the limit of 3, so the scheduling below must refuse the volume. That check
  // also removes its entry, and counting starts again from nothing.
  for (int i = 0; i < 3; ++i) asNoteVolError(d, 5);
  AsScheduleDeleteScratch("ERRS");
  EXPECT_EQ(AsAnchor()->scratchDelList, nullptr);
  EXPECT_EQ(AsAnchor()->scratchErrList, nullptr);  // the entry went at the check
  asNoteVolError(d, 5);
  // Looked up by id with no name; one error is below the limit of 3. The check further down goes
  // by name with the id left at 0.
  EXPECT_EQ(asCheckVolError(nullptr, 63), 0);  // one error counted again
  options_->scratchVolError = 0;
  // With the limit at 0 the check answers 0 for this volume whatever has been counted.
  EXPECT_EQ(asCheckVolError("ERRS", 0), 0);
  FreeVolDesc(d);
}

TEST_F(SeqScratch, OrphanSegmentsGoButSegmentsTheBitfileStoreHoldsBlock) {
  DefineVolume("ORPH", 64, 1);
  DefineVolume("HELD", 65, 1);
  // Both volumes get one segment row; only 65 also gets a row in the bitfile store's table, and
  // that row alone makes the difference between refusal and deletion.
  InsertSegment(64, 1, 0);
  InsertSegment(65, 1, 0);
  InTransaction([](tmTxnDesc* t) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, kAfVolSegs, &h), 0);
    ColumnVector row[7] = {tbInt32Column(65), tbInt32Column(1), tbInt32Column(0)};
    ASSERT_EQ(tbInsert(h, row), 0);
  });
  int32_t volId = 0;
  tmTxnDesc* t = nullptr;
  ASSERT_EQ(tmBeginNamed(__FILE__, __LINE__, &t), 0);
  // The refusal is aborted and the next deletion gets a new transaction, so nothing of the failed
  // attempt is carried over.
  EXPECT_EQ(DeleteScratch(t, "HELD", &volId), AS_INTERNAL);
  tmAbort(t);
  ASSERT_EQ(tmBeginNamed(__FILE__, __LINE__, &t), 0);
  EXPECT_EQ(DeleteScratch(t, "ORPH", &volId), 0);
  EXPECT_EQ(volId, 64);
  ASSERT_EQ(tmEnd(t), 0);
  // The end call comes after the commit, with 0 for a committed deletion.
  AsEndDeleteVol(64, 0);
  EXPECT_EQ(Segments(64), 0);
  EXPECT_EQ(Segments(65), 1);
  ASSERT_EQ(tmBeginNamed(__FILE__, __LINE__, &t), 0);
  // The same name must now be unknown, which shows that the volume itself went and not just its
  // segment.
  EXPECT_EQ(DeleteScratch(t, "ORPH", &volId), AS_VOL_NOT_FOUND);
  tmAbort(t);
}

// ---------------------------------------------------------------------------
// Definition and deletion
// ---------------------------------------------------------------------------

class SeqDefine : public SeqVolumes {
 protected:
  // Runs a deletion and ends it with the transaction's outcome.
  int Delete(const char* name, int32_t volId, bool commit) {
    tmTxnDesc* t = nullptr;
    EXPECT_EQ(tmBeginNamed(__FILE__, __LINE__, &t), 0);
    // The answer returned is that of AsDeleteVol and not of the transaction, so a deletion aborted
    // on purpose still gives 0.
    int rc = AsDeleteVol(t, name, volId, kPool);
    if (commit && rc == 0) {
      EXPECT_EQ(tmEnd(t), 0);
      AsEndDeleteVol(volId, 0);
    } else {
      tmAbort(t);
      // Taken when the caller wants an abort and also when the deletion was refused. The end call
      // with 1 is needed in both cases, so that no descriptor of the deletion is left on the
      // anchor's list.
      AsEndDeleteVol(volId, 1);
    }
    return rc;
  }
};

TEST_F(SeqDefine, CommittedAndAbortedDefinitionsAndDeletions) {
  // Counts gives the defined, empty and scratch volumes of the pool, in that order.
  EXPECT_EQ(Counts(), (std::vector<int32_t>{0, 0, 0}));
  // An aborted definition changes nothing.
  tmTxnDesc* t = nullptr;
  ASSERT_EQ(tmBeginNamed(__FILE__, __LINE__, &t), 0);
  ASSERT_EQ(AsDefineVol(t, 71, kPool, "DEF71", VOL_READWRITE, "RACK", nullptr), 0);
  tmAbort(t);
  // The last argument 1 reports the abort, as 0 reports the commit further down; the pool's counts
  // may move only in the second case.
  AsEndDefineVol("DEF71", 71, kPool, nullptr, 1);
  as::StatusRow s;
  EXPECT_FALSE(Status(71, &s));
  EXPECT_EQ(Counts(), (std::vector<int32_t>{0, 0, 0}));
  // A committed one counts a defined and an empty volume.
  ASSERT_EQ(tmBeginNamed(__FILE__, __LINE__, &t), 0);
  ASSERT_EQ(AsDefineVol(t, 71, kPool, "DEF71", VOL_READWRITE, "RACK", nullptr), 0);
  ASSERT_EQ(tmEnd(t), 0);
  AsEndDefineVol("DEF71", 71, kPool, nullptr, 0);
  EXPECT_EQ(Counts(), (std::vector<int32_t>{1, 1, 0}));
  ASSERT_TRUE(Status(71, &s));
  // A new volume starts at sequence number 1 with no side chosen, and keeps the location it was
  // defined with.
  EXPECT_EQ(s.Int(ST_NEXTSEQ), 1);
  EXPECT_EQ(s.Int(ST_SIDESEQ), -1);
  EXPECT_EQ(s.row.Text(ST_LOCATION), "RACK");
  // An aborted deletion keeps the row and the counts.
  EXPECT_EQ(Delete("DEF71", 71, false), 0);
  EXPECT_TRUE(Status(71, &s));
  EXPECT_EQ(Counts(), (std::vector<int32_t>{1, 1, 0}));
  // Nothing may be left on the list of deleted volumes after the abort.
  EXPECT_EQ(AsAnchor()->deletedVols, nullptr);
  // A committed one removes both and tells the device layer nothing to
  // return for a private volume.
  EXPECT_EQ(Delete("DEF71", 71, true), 0);
  EXPECT_FALSE(Status(71, &s));
  EXPECT_EQ(Counts(), (std::vector<int32_t>{0, 0, 0}));
  // A row already gone is accepted and leaves no descriptor; no count goes
  // below 0.
  EXPECT_EQ(Delete("DEF71", 71, true), 0);
  EXPECT_EQ(Counts(), (std::vector<int32_t>{0, 0, 0}));
  std::lock_guard<std::mutex> g(MountPointsDoubleForTest::Get().mutex);
  // One entry for three calls: neither the aborted deletion nor the one that found no row reached
  // the device layer.
  EXPECT_EQ(MountPointsDoubleForTest::Get().deleted, std::vector<std::string>{"DEF71:0"});
}

TEST_F(SeqDefine, AnEmptiedVolumeFoundByTheOccupancyCheckLeavesTheEmptyCountAlone) {
  DefineVolume("USED", 72, 0);
  // Written once, emptied since: not counted as empty.
  ChangeStatus(72, [](as::StatusRow& s) { s.row.Set(ST_BYTESWRITTEN, as::Put64(4096)); });
  MutexHandle* m = as::Mutex();
  pkAcquireMutex(m);
  // Set by hand to match the changed row: 4096 bytes written with nothing occupied means used and
  // emptied, which does not count as empty.
  SsFindPool(kPool)->asExt->emptyVols = 0;
  pkReleaseMutex(m);
  EXPECT_EQ(Delete("USED", 72, false), 0);
  EXPECT_EQ(Counts(), (std::vector<int32_t>{1, 0, 0}));
  EXPECT_EQ(Delete("USED", 72, true), 0);
  // The commit lowers the defined count from 1 to 0 and must leave the empty count at 0, not take
  // one off it.
  EXPECT_EQ(Counts(), (std::vector<int32_t>{0, 0, 0}));
}

TEST_F(SeqDefine, RemainingSegmentsRefuseTheDeletionUnlessLeasedForIt) {
  DefineVolume("SEGS", 73, 0);
  // Only the occupancy is set: the segments are looked for all the same.
  ChangeStatus(73, [](as::StatusRow& s) { s.row.Set(ST_PHYSOCC, as::Put64(10)); });
  InsertSegment(73, 1, 10);
  // With no lease on the volume, remaining segments count as an internal error and the row stays.
  EXPECT_EQ(Delete("SEGS", 73, true), AS_INTERNAL);
  as::StatusRow s;
  EXPECT_TRUE(Status(73, &s));
  ssSession* session = Session();
  int32_t holder = 0;
  // A lease of kind 1 changes the refusal to AS_VOL_HAS_DATA. It is given back before the lease of
  // kind 2 is taken, the one under which the deletion takes the segments along.
  InTransaction([&](tmTxnDesc* t) { ASSERT_EQ(ssLeaseVolId(session, t, 73, 1, 0, &holder), 0); });
  EXPECT_EQ(Delete("SEGS", 73, true), AS_VOL_HAS_DATA);
  ssUnleaseVolId(session, 73);
  InTransaction([&](tmTxnDesc* t) { ASSERT_EQ(ssLeaseVolId(session, t, 73, 2, 0, &holder), 0); });
  EXPECT_EQ(Delete("SEGS", 73, true), 0);
  EXPECT_EQ(Segments(73), 0);
  EXPECT_FALSE(Status(73, &s));
  ssUnleaseVolId(session, 73);
}

TEST_F(SeqDefine, ScratchVolumesOffsiteOrNotInTheLibraryAreRefused) {
  DefineVolume("OFFS", 74, 1);
  DefineVolume("NOTL", 75, 1);
  DefineVolume("PRIO", 76, 0);
  ChangeStatus(74, [](as::StatusRow& s) { s.row.SetShort(ST_ACCESS, VOL_OFFSITE); });
  ChangeStatus(75, [](as::StatusRow& s) { s.row.SetShort(ST_MOVESTATE, 9); });
  // PRIO is offsite like OFFS but private, and it is deleted: being offsite stands in the way of
  // scratch volumes only.
  ChangeStatus(76, [](as::StatusRow& s) { s.row.SetShort(ST_ACCESS, VOL_OFFSITE); });
  EXPECT_EQ(Delete("OFFS", 74, true), AS_VOL_OFFSITE);
  EXPECT_EQ(Delete("NOTL", 75, true), AS_DELETE_REFUSED);
  EXPECT_EQ(Delete("PRIO", 76, true), 0);
}

}  // namespace
