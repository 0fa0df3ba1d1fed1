// Simultaneous write: the buffer queue's ring and waits, and objects stored
// at once into a primary pool and two copy storage pools of FILE volumes
// through the sink threads, over the test's local database in the server
// role, with sequential storage and the device layer real. Every
// destination reads back byte for byte.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "device/pvr_int.h"
#include "kernel/pk_monitor_int.h"
#include "kernel/tm.h"
#include "tests/device/device_test_support.h"
#include "tests/kernel/out_test_support.h"
#include "tests/sequential/as_test_support.h"
#include "tests/storage/ss_stream_fixture.h"
#include "storage/ss_records.h"
#include "storage/ss_xfer.h"

namespace {

using astest::kPool;
using astest::kTapeClass;
using Bytes = std::vector<unsigned char>;
using Source = sdtest::PieceSource<7000, 5>;
using sdtest::Same;
using sdtest::Sink;

constexpr uint64_t kCapacity = 64 * 1024;
constexpr int32_t kServer = 7;
constexpr int32_t kCopy1 = -1, kCopy2 = -2;

HiLo64 H(uint64_t v) { return HiLo64{static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)}; }
uint64_t U(HiLo64 v) { return (static_cast<uint64_t>(v.hi) << 32) | v.lo; }

// ---------------------------------------------------------------------------
// The buffer queue on a session record of its own
// ---------------------------------------------------------------------------

struct QueueSession {
  ssSession* s;
  QueueSession() {
    outtest::InitKernel();
    s = static_cast<ssSession*>(PK_ALLOC(sizeof(ssSession)));
    std::memset(s, 0, sizeof *s);
    pkCreateMutex(&s->mutex);
    pkCreateCondition(&s->bufQSlotFreeCond);
    pkCreateCondition(&s->bufQBufAvailCond);
  }
  ~QueueSession() {
    SsFreeBufferQueue(s);
    pkDestroyCondition(&s->bufQSlotFreeCond);
    pkDestroyCondition(&s->bufQBufAvailCond);
    pkDestroyMutex(&s->mutex);
    PK_FREE(s);
  }
  std::vector<int> Ids() const {
    std::vector<int> ids;
    for (ssBuffDesc* b = s->bufQList; b != nullptr; b = b->next) ids.push_back(b->slotId);
    return ids;
  }
};

TEST(SsBufferQueue, RingSizesFollowTheSinks) {
  struct Case {
    int first, second;
    std::vector<int> ids;
  };
  // One sink still gets two slots; fewer sinks free slots from the head
  // and renumber the rest; more append.
  for (const Case& c : {Case{1, 1, {1, 2}}, Case{4, 2, {1, 2}}, Case{4, 1, {1, 2}}, Case{2, 5, {1, 2, 3, 4, 5}},
                        Case{3, 3, {1, 2, 3}}, Case{20, 11, std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}}}) {
    SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.second));
    QueueSession q;
    ASSERT_EQ(SsCreateBufferQueue(q.s, c.first), 0);
    EXPECT_EQ(q.s->bufQNumSlots, std::max(2, std::min(c.first, 11)));
    ASSERT_EQ(SsUpdateBufferQueue(q.s, c.second), 0);
    EXPECT_EQ(q.Ids(), c.ids);
    EXPECT_EQ(q.s->bufQNumSlots, static_cast<int>(c.ids.size()));
    EXPECT_EQ(q.s->BufQFront, 1);
    EXPECT_EQ(q.s->BufQRear, 1);
  }
}

TEST(SsBufferQueue, TheUpdateKeepsTheLastBuffersAndFreesTheFirst) {
  QueueSession q;
  ASSERT_EQ(SsCreateBufferQueue(q.s, 4), 0);
  ASSERT_EQ(SsSWSetBufConfig(q.s, SS_XFER_STORE, H(1000), 0), 0);
  SsAttachQueueBuffers(q.s);
  std::vector<unsigned char*> before;
  for (ssBuffDesc* b = q.s->bufQList; b != nullptr; b = b->next) before.push_back(b->buffer);
  ASSERT_EQ(before.size(), 4u);
  ASSERT_EQ(SsUpdateBufferQueue(q.s, 2), 0);
  std::vector<unsigned char*> after;
  for (ssBuffDesc* b = q.s->bufQList; b != nullptr; b = b->next) after.push_back(b->buffer);
  EXPECT_EQ(after, (std::vector<unsigned char*>{before[2], before[3]}));
  EXPECT_EQ(q.s->bufQSlots[0], before[2]);
  EXPECT_EQ(q.s->bufQSlots[1], before[3]);
  // Growing gives the new slots buffers of their own.
  ASSERT_EQ(SsUpdateBufferQueue(q.s, 3), 0);
  ASSERT_EQ(q.Ids(), (std::vector<int>{1, 2, 3}));
  EXPECT_NE(q.s->bufQList->next->next->buffer, nullptr);
}

// The condition waits of the one thread that marks itself, counted as they
// begin: a test knows the thread is waiting again after its wake-up.
thread_local bool tCounted = false;
std::atomic<int> gCountedWaits{0};
int CountedWait(pthread_cond_t* condition, pthread_mutex_t* mutex) {
  if (tCounted) ++gCountedWaits;
  return pthread_cond_wait(condition, mutex);
}

TEST(SsBufferQueue, TheSourceWaitsForAFreeSlotAndTheSinkForADeposit) {
  QueueSession q;
  ssSession* s = q.s;
  ASSERT_EQ(SsCreateBufferQueue(s, 2), 0);
  pkAcquireMutex(&s->mutex);
  for (int i = 0; i < 2; ++i) {
    ssBuffDesc* b = SsGetBuffForDepositOp(s);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->slotId, i + 1);
    ++s->SourceBufCounter;
    SsSignalDepositDone(s);
  }
  pkReleaseMutex(&s->mutex);
  // Every slot is used: a third deposit waits until a slot is released.
  std::atomic<int> got{0};
  std::atomic<bool> locked{false};
  std::thread source([&] {
    pkAcquireMutex(&s->mutex);
    locked = true;
    ssBuffDesc* b = SsGetBuffForDepositOp(s);
    got = b != nullptr ? b->slotId : -1;
    pkReleaseMutex(&s->mutex);
  });
  // Once it holds the mutex, the mutex comes back only through its wait.
  ASSERT_TRUE(outtest::PollUntil([&] { return locked.load(); }));
  pkAcquireMutex(&s->mutex);
  EXPECT_EQ(got.load(), 0);
  SsSignalFetchDone(s);
  pkReleaseMutex(&s->mutex);
  source.join();
  EXPECT_EQ(got.load(), 1);
  EXPECT_EQ(s->BufQFront, 2);

  // A sink that has taken every deposited buffer waits for the next deposit
  // or a wake-up.
  std::atomic<int> fetched{0};
  locked = false;
  pk::MonitorCalls counting = pk::RealMonitorCalls();
  counting.condWait = CountedWait;
  pk::SetMonitorCallsForTest(&counting);
  gCountedWaits = 0;
  std::thread sink([&] {
    tCounted = true;
    pkAcquireMutex(&s->mutex);
    locked = true;
    ssBuffDesc* b = SsGetBuffForFetchOp(s, 1, 2);
    fetched = b != nullptr ? b->slotId : -1;
    pkReleaseMutex(&s->mutex);
  });
  ASSERT_TRUE(outtest::PollUntil([&] { return locked.load(); }));
  pkAcquireMutex(&s->mutex);
  EXPECT_EQ(fetched.load(), 0);
  EXPECT_GE(gCountedWaits.load(), 1);
  SsSignalBuffAvailable(s);  // nothing new: it keeps waiting
  pkReleaseMutex(&s->mutex);
  // Woken, the sink looks again and waits a second time, taking nothing.
  EXPECT_TRUE(outtest::PollUntil([&] { return gCountedWaits.load() >= 2; }));
  pkAcquireMutex(&s->mutex);
  EXPECT_EQ(fetched.load(), 0);
  ++s->SourceBufCounter;
  SsSignalDepositDone(s);
  pkReleaseMutex(&s->mutex);
  sink.join();
  pk::SetMonitorCallsForTest(nullptr);
  EXPECT_EQ(fetched.load(), 1);
}

// ---------------------------------------------------------------------------
// Stores into three pools on FILE volumes
// ---------------------------------------------------------------------------

Bytes Pattern(size_t n, unsigned seed) {
  Bytes b(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : b) {
    x = x * 1103515245u + 12345u;
    c = static_cast<unsigned char>(x >> 16);
  }
  return b;
}

// What a destination received.
struct Dest {
  int32_t poolId;
  int rc;
  std::vector<SegmentDesc> segs;
  uint64_t size;
};

class SsSWStoreTest : public astest::SeqFixture {
 protected:
  void SetUp() override {
    astest::SeqFixture::SetUp();
    if (HasFatalFailure()) return;
    InTransaction([](tmTxnDesc* t) {
      ASSERT_EQ(sstest::SeedPool(t, sstest::Pool("COPYONE", kCopy1, SS_STRATEGY_SEQ, kTapeClass)), 0);
      ASSERT_EQ(sstest::SeedPool(t, sstest::Pool("COPYTWO", kCopy2, SS_STRATEGY_SEQ, kTapeClass)), 0);
    });
    sdtest::UseRealSequentialTransfers();
    as::SetDeviceForTest(nullptr);
    sdtest::NoLibrariesUp(&savedLibrary_);
    if (HasFatalFailure()) return;
    ASSERT_NE(sdtest::DefineFileClass(kTapeClass, "TAPE", dir_.path(), kCapacity, 6), nullptr);
    Start();
    {
      MutexHandle* m = as::Mutex();
      pkAcquireMutex(m);
      for (int32_t id : {kPool, kCopy1, kCopy2}) {
        ssPoolDesc* p = SsFindPool(id);
        ASSERT_NE(p, nullptr) << id;
        p->crcData = id == kCopy2 ? 1 : 0;
        p->dataFormat = 0;
        p->access = 0;
      }
      pkReleaseMutex(m);
    }
    for (int32_t id : {11, 12}) DefineVolume(VolName(id).c_str(), id, 0, kPool);
    for (int32_t id : {21, 22}) DefineVolume(VolName(id).c_str(), id, 0, kCopy1);
    // The second copy pool's second volume only where a test defines it.
    DefineVolume(VolName(31).c_str(), 31, 0, kCopy2);
    ASSERT_EQ(ssBeginSession(1, nullptr, &s_), 0);
  }
  void TearDown() override {
    if (s_ != nullptr) ssEndSession(s_);
    pvrtest::DeviceLayerDown(&savedLibrary_);
    astest::SeqFixture::TearDown();
  }

  std::string VolName(int32_t id) const { return dir_.path() + "/V" + std::to_string(id) + ".BFS"; }

  // The destination list of the primary and both copy pools.
  static ssSWStoreInfo* List(const std::vector<int32_t>& copies = {kCopy1, kCopy2}) {
    ssSWStoreInfo* list = ssSWCreateStoreInfoList(kPool, "TAPEPOOL", SS_STRATEGY_SEQ);
    // Inserted after the head in reverse so the copies stand in order.
    for (auto it = copies.rbegin(); it != copies.rend(); ++it)
      EXPECT_EQ(ssSWAddCpStoreInfo(list, *it, *it == kCopy1 ? "COPYONE" : "COPYTWO"), 0);
    return list;
  }

  // Opens the pools and reserves the space of one object in every
  // destination of the list.
  void Prepare(tmTxnDesc* t, ssSWStoreInfo* list, uint64_t size) {
    ASSERT_EQ(ssSWInit(s_, t, list), 0) << Console();
    for (ssSWStoreInfo* e = list; e != nullptr; e = e->next) {
      int32_t strategy = 0;
      ASSERT_EQ(ssOpenPoolById(t, e->poolId, &strategy), 0);
      ASSERT_EQ(ssSWAlloc(s_, t, e->poolId, 0, H(size), nullptr, 0), 0) << e->poolId << Console();
    }
  }

  // A transaction begun and every destination listed and prepared in it
  // for an object of `size` bytes.
  void BeginStore(tmTxnDesc** t, ssSWStoreInfo** list, uint64_t size) {
    ASSERT_EQ(tmBegin(t), 0);
    *list = List();
    Prepare(*t, *list, size);
  }

  // One whole object through ssSWStore; the destinations' results.
  int StoreWhole(tmTxnDesc* t, ssSWStoreInfo* list, const Bytes& data, uint64_t id, std::vector<Dest>* out,
                 int32_t* format, Source* src = nullptr) {
    std::vector<SegmentDesc> inlines(11);
    int k = 0;
    for (ssSWStoreInfo* e = list; e != nullptr; e = e->next) e->inlineSlot = &inlines[k++];
    Source own{&data};
    if (src == nullptr) src = &own;
    HiLo64 bytes{};
    int rc = ssSWStore(s_, t, kServer, H(id), list, 5, 0, H(data.size()), Source::Call, src, SS_STORE_WHOLE, &bytes,
                       format);
    if (rc == 0) {
      EXPECT_EQ(U(bytes), data.size());
    }
    Collect(list, out);
    return rc;
  }
  static void Collect(ssSWStoreInfo* list, std::vector<Dest>* out) {
    out->clear();
    for (ssSWStoreInfo* e = list; e != nullptr; e = e->next) {
      Dest d{e->poolId, e->storeRc, {}, U(e->storedSize)};
      for (int i = 0; i < e->numSegs && e->segs != nullptr; ++i) d.segs.push_back(e->segs[i]);
      if (e->numSegs > 1 && e->segs != nullptr) PK_FREE(e->segs);
      e->segs = nullptr;
      e->numSegs = 0;
      out->push_back(d);
    }
  }

  int Rtrv(const Dest& d, uint64_t id, int32_t format, Sink* sink) {
    tmTxnDesc* t = nullptr;
    EXPECT_EQ(tmBegin(&t), 0);
    int rc = ssRtrv(s_, t, kServer, H(id), H(0), H(0), d.poolId, d.segs.data(), static_cast<int32_t>(d.segs.size()),
                    format, 5, 0, 0, 0, H(d.size), Sink::Call, sink);
    if (rc == 0) EXPECT_EQ(tmEnd(t), 0);
    else tmAbort(t);
    return rc;
  }

  zoztest::TempDir dir_;
  pvr::LibraryVector savedLibrary_{};
  ssSession* s_ = nullptr;
};

TEST_F(SsSWStoreTest, EveryDestinationReadsBackAndTheSecondStoreReusesTheSinks) {
  // A volume that fills moves a segment that holds no data yet whole: a
  // third volume per pool leaves room for that.
  DefineVolume(VolName(32).c_str(), 32, 0, kCopy2);
  for (int32_t id : {13, 23, 33}) DefineVolume(VolName(id).c_str(), id, 0, id == 13 ? kPool : id == 23 ? kCopy1 : kCopy2);
  const Bytes first = Pattern(20000, 1), second = Pattern(100 * 1024, 2);
  tmTxnDesc* t = nullptr;
  ssSWStoreInfo* list = nullptr;
  ASSERT_NO_FATAL_FAILURE(BeginStore(&t, &list, first.size()));
  std::vector<Dest> a;
  int32_t format = 0;
  ASSERT_EQ(StoreWhole(t, list, first, 0x101, &a, &format), 0) << Console();
  EXPECT_EQ(format, 6);  // 32 KB buffers
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(s_->numSinksStarted, 3);
  int threads[3];
  for (int i = 0; i < 3; ++i) threads[i] = static_cast<ssThreaCtlDesc*>(s_->sinkDescs[i])->threadNumber;

  // The second object fills each destination's first volume and goes on
  // on its second one; the same sink threads write it.
  Prepare(t, list, second.size());
  std::vector<Dest> b;
  ASSERT_EQ(StoreWhole(t, list, second, 0x202, &b, &format), 0)
      << Console();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(static_cast<ssThreaCtlDesc*>(s_->sinkDescs[i])->threadNumber, threads[i]);
  ASSERT_EQ(tmEnd(t), 0) << Console();
  ssSWDestroyStoreInfoList(list);

  const std::vector<int32_t> pools = {kPool, kCopy1, kCopy2};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(pools[i]);
    EXPECT_EQ(a[i].poolId, pools[i]);
    EXPECT_EQ(a[i].rc, 0);
    ASSERT_EQ(a[i].segs.size(), 1u);
    ASSERT_GE(b[i].segs.size(), 2u);
    EXPECT_NE(b[i].segs[0].volId, b[i].segs[1].volId);
    uint64_t total = 0;
    for (const SegmentDesc& g : b[i].segs) total += U(g.size);
    EXPECT_EQ(total, b[i].size);
    Sink one, two;
    ASSERT_EQ(Rtrv(a[i], 0x101, format, &one), 0) << Console();
    EXPECT_TRUE(Same(one.got, first));
    ASSERT_EQ(Rtrv(b[i], 0x202, format, &two), 0) << Console();
    EXPECT_TRUE(Same(two.got, second));
  }
}

TEST_F(SsSWStoreTest, ACopyPoolThatCannotGoOnFailsTheStoreWithItsOwnCode) {
  // The second copy pool has one volume only: the object does not fit.
  const Bytes data = Pattern(100 * 1024, 3);
  tmTxnDesc* t = nullptr;
  ssSWStoreInfo* list = nullptr;
  ASSERT_NO_FATAL_FAILURE(BeginStore(&t, &list, data.size()));
  std::vector<Dest> out;
  int32_t format = 0;
  EXPECT_EQ(StoreWhole(t, list, data, 0x303, &out, &format), 28) << Console();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].rc, 0);
  EXPECT_EQ(out[1].rc, 0);
  EXPECT_NE(out[2].rc, 0);
  // The sinks are idle again and the transaction refuses further work.
  EXPECT_EQ(SsSWAreSinkThsIdle(s_), 1);
  tmAbort(t);
  ssSWDestroyStoreInfoList(list);
  EXPECT_EQ(Segments(11) + Segments(12) + Segments(21) + Segments(22) + Segments(31), 0);
}

TEST_F(SsSWStoreTest, FailuresLeaveTheSinksIdleAndReusable) {
  const Bytes data = Pattern(50000, 4);
  struct Case {
    const char* what;
    size_t size;
    int failAt;  // the call of the source that fails, from 1; 0 none
    int want;
  };
  for (const Case& c : {Case{"an empty object", 0, 0, 21}, Case{"a failing data source", 50000, 3, 27}}) {
    SCOPED_TRACE(c.what);
    const Bytes object(data.begin(), data.begin() + static_cast<long>(c.size));
    tmTxnDesc* t = nullptr;
    ssSWStoreInfo* list = nullptr;
    ASSERT_NO_FATAL_FAILURE(BeginStore(&t, &list, 1000));
    Source src{&object};
    src.failAt = c.failAt;
    std::vector<Dest> out;
    int32_t format = 0;
    EXPECT_EQ(StoreWhole(t, list, object, 0x404, &out, &format, &src), c.want);
    EXPECT_EQ(SsSWAreSinkThsIdle(s_), 1);
    EXPECT_EQ(s_->sourceRc == 0 || s_->sourceRc == c.want || s_->sourceRc == 5, true);
    tmAbort(t);
    ssSWDestroyStoreInfoList(list);
  }
  // The session stores again afterwards.
  tmTxnDesc* t = nullptr;
  ssSWStoreInfo* list = nullptr;
  ASSERT_NO_FATAL_FAILURE(BeginStore(&t, &list, data.size()));
  std::vector<Dest> out;
  int32_t format = 0;
  ASSERT_EQ(StoreWhole(t, list, data, 0x505, &out, &format), 0) << Console();
  ASSERT_EQ(tmEnd(t), 0);
  ssSWDestroyStoreInfoList(list);
  Sink sink;
  ASSERT_EQ(Rtrv(out[2], 0x505, format, &sink), 0);
  EXPECT_TRUE(Same(sink.got, data));
}

TEST_F(SsSWStoreTest, AnAggregateInPortionsAndACopyPoolDroppedBetweenStores) {
  const Bytes m1 = Pattern(9000, 5), m2 = Pattern(12000, 6);
  tmTxnDesc* t = nullptr;
  ssSWStoreInfo* list = nullptr;
  ASSERT_NO_FATAL_FAILURE(BeginStore(&t, &list, m1.size() + m2.size()));
  std::vector<SegmentDesc> inlines(3);
  int k = 0;
  for (ssSWStoreInfo* e = list; e != nullptr; e = e->next) e->inlineSlot = &inlines[k++];
  HiLo64 bytes{};
  int32_t format = 0;
  Source s1{&m1}, s2{&m2};
  ASSERT_EQ(ssSWStore(s_, t, kServer, H(0x606), list, 5, 0, H(21000), Source::Call, &s1, SS_STORE_FIRST, &bytes,
                      &format), 0) << Console();
  EXPECT_EQ(U(bytes), m1.size());
  ASSERT_EQ(ssSWStore(s_, t, kServer, H(0x606), list, 5, 0, H(21000), Source::Call, &s2, SS_STORE_NEXT, &bytes,
                      &format), 0);
  EXPECT_EQ(U(bytes), m2.size());
  ASSERT_EQ(ssSWStore(s_, t, kServer, H(0x606), list, 5, 0, H(0), nullptr, nullptr, SS_STORE_CLOSE, &bytes, &format),
            0) << Console();
  std::vector<Dest> out;
  Collect(list, &out);
  ASSERT_EQ(tmEnd(t), 0) << Console();
  ssSWDestroyStoreInfoList(list);
  Bytes both = m1;
  both.insert(both.end(), m2.begin(), m2.end());
  for (const Dest& d : out) {
    SCOPED_TRACE(d.poolId);
    Sink sink;
    ASSERT_EQ(Rtrv(d, 0x606, format, &sink), 0) << Console();
    EXPECT_TRUE(Same(sink.got, both));
  }

  // The next transaction leaves the first copy pool out: its descriptor is
  // removed, the other copy pool moves down a slot and the threads start
  // again.
  ASSERT_EQ(tmBegin(&t), 0);
  list = List({kCopy2});
  Prepare(t, list, m1.size());
  EXPECT_EQ(s_->numSinkDescs, 2);
  EXPECT_EQ(static_cast<ssThreaCtlDesc*>(s_->sinkDescs[1])->poolId, kCopy2);
  std::vector<Dest> again;
  ASSERT_EQ(StoreWhole(t, list, m1, 0x707, &again, &format), 0) << Console();
  ASSERT_EQ(tmEnd(t), 0);
  ssSWDestroyStoreInfoList(list);
  ASSERT_EQ(again.size(), 2u);
  Sink sink;
  ASSERT_EQ(Rtrv(again[1], 0x707, format, &sink), 0);
  EXPECT_TRUE(Same(sink.got, m1));
}

TEST_F(SsSWStoreTest, EndingTheSessionInTheMiddleOfAnAggregateEndsTheSinks) {
  const Bytes m1 = Pattern(5000, 7);
  tmTxnDesc* t = nullptr;
  ssSWStoreInfo* list = nullptr;
  ASSERT_NO_FATAL_FAILURE(BeginStore(&t, &list, m1.size()));
  std::vector<SegmentDesc> inlines(3);
  int k = 0;
  for (ssSWStoreInfo* e = list; e != nullptr; e = e->next) e->inlineSlot = &inlines[k++];
  HiLo64 bytes{};
  int32_t format = 0;
  Source s1{&m1};
  ASSERT_EQ(ssSWStore(s_, t, kServer, H(0x808), list, 5, 0, H(5000), Source::Call, &s1, SS_STORE_FIRST, &bytes,
                      &format), 0) << Console();
  // The sinks are inside their transfer, waiting for the next buffer.
  EXPECT_EQ(SsSWAreSinkThsIdle(s_), 0);
  tmAbort(t);
  SsSWTerminateSinkThs(s_);
  EXPECT_EQ(s_->numSinksStarted, 0);
  EXPECT_EQ(s_->sourceRc, 0);  // the request to end leaves no result behind
  ssEndSession(s_);
  s_ = nullptr;
  ssSWDestroyStoreInfoList(list);
  EXPECT_EQ(Segments(11) + Segments(12) + Segments(21) + Segments(22) + Segments(31), 0);
}

}  // namespace
