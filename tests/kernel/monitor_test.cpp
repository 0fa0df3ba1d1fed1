// Kernel mutexes and conditions: the pools and their growth, mutual
// exclusion, signal, broadcast and timed waits, the thread package's records,
// and the fatal synchronisation errors, which stop the process and so run in
// a forked child.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kernel/pk.h"
#include "kernel/pk_monitor_int.h"
#include "kernel/pk_thread_int.h"
#include "tests/kernel/monitor_test_support.h"

namespace {

using montest::ChildResult;
using montest::PollUntil;
using montest::RunInChild;
using montest::Thread;

// The struct is zeroed first, and a failed read marks the test as failed but lets it go on. EXPECT
// is needed because ASSERT cannot be used in a function that returns a value. Each call reads the
// counts afresh, so callers can compare before and after.
pk::MonitorFigures Figures() {
  pk::MonitorFigures figures{};
  EXPECT_TRUE(pk::GetMonitorFigures(&figures));
  return figures;
}

// ---------------------------------------------------------------------------
// Fault hooks: the call named by the test fails for one object (or for all
// objects when no target is set); everything else goes to the system.
// ---------------------------------------------------------------------------

void* gTarget = nullptr;   // the system object whose call fails
// Counts down in LimitedAlloc, so it has an effect only while that hook is installed as the
// `alloc` call.
int gAllocAllowed = -1;    // allocations that still succeed; -1 no limit
size_t gAllocMax = 0;      // larger allocations fail; 0 no limit

// Compares plain addresses, so one target variable serves mutexes and conditions alike. With no
// target set, the pool's own mutex is hit as well.
bool Hit(const void* object) { return gTarget == nullptr || gTarget == object; }

// The pthread calls report errors through their return value, not errno, so each hook returns the
// code directly and leaves the object untouched.
int FailMutexInit(pthread_mutex_t* m, const pthread_mutexattr_t* a) {
  return Hit(m) ? EAGAIN : pthread_mutex_init(m, a);
}
int FailMutexLock(pthread_mutex_t* m) { return Hit(m) ? EINVAL : pthread_mutex_lock(m); }
int FailMutexTryLock(pthread_mutex_t* m) { return Hit(m) ? EINVAL : pthread_mutex_trylock(m); }
int FailMutexUnlock(pthread_mutex_t* m) { return Hit(m) ? EPERM : pthread_mutex_unlock(m); }
int FailMutexDestroy(pthread_mutex_t* m) { return Hit(m) ? EBUSY : pthread_mutex_destroy(m); }
int FailCondInit(pthread_cond_t* c, const pthread_condattr_t* a) { return Hit(c) ? EAGAIN : pthread_cond_init(c, a); }
int FailCondWait(pthread_cond_t* c, pthread_mutex_t* m) { return Hit(c) ? EINVAL : pthread_cond_wait(c, m); }
int FailCondSignal(pthread_cond_t* c) { return Hit(c) ? EINVAL : pthread_cond_signal(c); }
int FailCondBroadcast(pthread_cond_t* c) { return Hit(c) ? EINVAL : pthread_cond_broadcast(c); }
int FailCondDestroy(pthread_cond_t* c) { return Hit(c) ? EBUSY : pthread_cond_destroy(c); }
// The size test comes first, so a refused large request does not use up the count. With
// gAllocAllowed at 2 and no size limit, two calls succeed (2, 1, 0) and the third returns null; at
// -1 both count tests are passed over.
void* LimitedAlloc(size_t size) {
  if (gAllocMax != 0 && size > gAllocMax) return nullptr;
  if (gAllocAllowed == 0) return nullptr;
  if (gAllocAllowed > 0) --gAllocAllowed;
  return pk::RealMonitorCalls().alloc(size);
}

// Installs `change` applied to the real table.
void UseCalls(const std::function<void(pk::MonitorCalls&)>& change) {
  // Starting from the real table means `change` sets only the calls that are to fail, and the rest
  // keep working.
  pk::MonitorCalls calls = pk::RealMonitorCalls();
  change(calls);
  pk::SetMonitorCallsForTest(&calls);
}

// Gives the address to put in gTarget, so that one mutex fails while others, such as the pool's,
// still work. The handle is dereferenced and must come from a successful creation.
pthread_mutex_t* SystemMutex(MutexHandle handle) { return &handle->mutex; }
pthread_cond_t* SystemCondition(ConditionHandle handle) { return &handle->condition; }

// Takes every free object of the pool, so that the next creation extends it.
void DrainMutexes(std::vector<MutexHandle>* taken) {
  // The count is read again on every pass, because each creation takes an object off the list.
  // Handles are appended to what the vector already holds, and the caller has to destroy them;
  // with an empty free list nothing is added.
  while (Figures().freeMutexes > 0) {
    MutexHandle m;
    pkCreateMutex(&m);
    taken->push_back(m);
  }
}

void DrainConditions(std::vector<ConditionHandle>* taken) {
  while (Figures().freeConditions > 0) {
    ConditionHandle c;
    pkCreateCondition(&c);
    taken->push_back(c);
  }
}

// The hooks, their settings and the clock are process-wide, so TearDown puts all of them back, and
// it runs even after a failed ASSERT. Settings made inside a forked child stay in that child.
class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override { montest::InitKernel(); }
  void TearDown() override {
    pk::SetMonitorCallsForTest(nullptr);
    gTarget = nullptr;
    gAllocAllowed = -1;
    gAllocMax = 0;
    pkSetClockForTest(1, 0);
  }
};

// ---------------------------------------------------------------------------
// Pools
// ---------------------------------------------------------------------------

// A new pool record holds 300 mutexes and 5,000 conditions; objects made
// before it stay usable.
TEST_F(MonitorTest, NewPoolStartsWithItsFirstObjects) {
  MutexHandle earlier;
  pkCreateMutex(&earlier);
  // Installs a new record, so the exact counts below do not depend on what earlier tests took or
  // destroyed.
  ASSERT_EQ(PkMonInit(), 0);
  pk::MonitorFigures f = Figures();
  EXPECT_EQ(f.mutexObjects, pk::INITIAL_MUTEXES);
  EXPECT_EQ(f.freeMutexes, pk::INITIAL_MUTEXES);
  EXPECT_EQ(f.conditionObjects, pk::INITIAL_CONDITIONS);
  EXPECT_EQ(f.freeConditions, pk::INITIAL_CONDITIONS);
  EXPECT_NE(pkGetAnchor(ANCHOR_MONITOR_POOLS), nullptr);

  pkAcquireMutex(&earlier);
  pkReleaseMutex(&earlier);
  // The object was made under the former record but joins the free list of the current one, which
  // then counts 300 + 1 = 301.
  pkDestroyMutex(&earlier);
  EXPECT_EQ(Figures().freeMutexes, pk::INITIAL_MUTEXES + 1);
}

// The 301st mutex adds 100 objects, the 5,001st condition 1,000; destroyed
// objects go back to their free list and are handed out again.
TEST_F(MonitorTest, EmptyFreeListGrowsByItsIncrement) {
  ASSERT_EQ(PkMonInit(), 0);
  std::vector<MutexHandle> mutexes;
  // The 300th creation takes the last free object without growing the pool; growth waits for a
  // request that finds the list empty.
  for (int i = 0; i < pk::INITIAL_MUTEXES; ++i) {
    mutexes.emplace_back();
    pkCreateMutex(&mutexes.back());
  }
  EXPECT_EQ(Figures().freeMutexes, 0);
  EXPECT_EQ(Figures().mutexObjects, pk::INITIAL_MUTEXES);
  mutexes.emplace_back();
  pkCreateMutex(&mutexes.back());
  // One block of 100 brings the total to 400, and since the new mutex comes out of that block, 99
  // stay free.
  EXPECT_EQ(Figures().mutexObjects, pk::INITIAL_MUTEXES + pk::EXTEND_MUTEXES);
  EXPECT_EQ(Figures().freeMutexes, pk::EXTEND_MUTEXES - 1);

  std::vector<ConditionHandle> conditions;
  DrainConditions(&conditions);
  // The size shows that draining took exactly the first 5,000. The next creation then makes 6,000
  // objects with 999 free.
  EXPECT_EQ(conditions.size(), static_cast<size_t>(pk::INITIAL_CONDITIONS));
  conditions.emplace_back();
  pkCreateCondition(&conditions.back());
  EXPECT_EQ(Figures().conditionObjects, pk::INITIAL_CONDITIONS + pk::EXTEND_CONDITIONS);
  EXPECT_EQ(Figures().freeConditions, pk::EXTEND_CONDITIONS - 1);

  // Copied before the destroy, so the comparison does not depend on what the call leaves in the
  // handle.
  MutexHandle reused = mutexes.back();
  pkDestroyMutex(&mutexes.back());
  mutexes.pop_back();
  MutexHandle again;
  pkCreateMutex(&again);
  // The other 99 free objects were available too, so equality shows that the object destroyed last
  // is handed out first.
  EXPECT_EQ(again, reused);
  // Together with the pop above, this keeps just live handles in the vector, so the loop below
  // destroys each object once.
  mutexes.push_back(again);

  for (MutexHandle& m : mutexes) pkDestroyMutex(&m);
  for (ConditionHandle& c : conditions) pkDestroyCondition(&c);
  pk::MonitorFigures f = Figures();
  // With everything handed back, the free count must equal the total, 400 mutexes and 6,000
  // conditions, so no object was lost on the way.
  EXPECT_EQ(f.freeMutexes, f.mutexObjects);
  EXPECT_EQ(f.freeConditions, f.conditionObjects);
}

// When a block of 100 objects cannot be had the count is halved until one
// can: 100, 50, 25, 12.
TEST_F(MonitorTest, ExtensionHalvesTheBlockWhenMemoryIsShort) {
  ASSERT_EQ(PkMonInit(), 0);
  std::vector<MutexHandle> mutexes;
  // Empties the free list so that the creation below has to allocate.
  DrainMutexes(&mutexes);
  int before = Figures().mutexObjects;
  // LimitedAlloc refuses only sizes above the limit, so blocks of 100, 50 and 25 fail and one of
  // exactly 12 objects passes.
  gAllocMax = 12 * sizeof(PkMutexObject);
  UseCalls([](pk::MonitorCalls& c) { c.alloc = LimitedAlloc; });
  MutexHandle m;
  pkCreateMutex(&m);
  EXPECT_EQ(Figures().mutexObjects, before + 12);
  // Of the 12 added objects one went to the caller, which leaves 11.
  EXPECT_EQ(Figures().freeMutexes, 11);
  pkAcquireMutex(&m);
  pkReleaseMutex(&m);
  pkDestroyMutex(&m);
  for (MutexHandle& x : mutexes) pkDestroyMutex(&x);
}

// PkMonInit reports what it could not set up, returns -1 and leaves the pools
// in use as they were.
TEST_F(MonitorTest, InitFailuresAreReportedAndKeepThePoolsInUse) {
  // The allocation counts follow the order in which PkMonInit asks for memory: with 0 the first
  // request fails, with 1 the mutex descriptors, with 2 the condition descriptors. The mutex case
  // allows all allocations and fails the initialisation instead.
  struct Case {
    int allocations;  // allocations that succeed; -1 all
    bool failMutexInit;
    const char* text;
  } cases[] = {
      {0, false, "Insufficient memory to initialize monitor functions."},
      {-1, true, "Monitor mutex creation failed."},
      {1, false, "Insufficient resources for mutex descriptors."},
      {2, false, "Insufficient resources for condition descriptors."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Run in a child so that the messages can be captured and each case starts from the same
    // parent state.
    ChildResult r = RunInChild([&c] {
      void* before = pkGetAnchor(ANCHOR_MONITOR_POOLS);
      gAllocAllowed = c.allocations;
      UseCalls([&c](pk::MonitorCalls& calls) {
        calls.alloc = LimitedAlloc;
        // gTarget is still null here, so every mutex initialisation fails, whichever object
        // PkMonInit starts with.
        if (c.failMutexInit) calls.mutexInit = FailMutexInit;
      });
      int rc = PkMonInit();
      // The real calls must be back before the mutex below is created, or the check of the old
      // pools could fail through the hooks themselves.
      pk::SetMonitorCallsForTest(nullptr);
      // Different return values tell the failures apart in the child's status: 1 for a wrong
      // result, 2 for a replaced pool record.
      if (rc != -1) return 1;
      if (pkGetAnchor(ANCHOR_MONITOR_POOLS) != before) return 2;
      MutexHandle m;
      pkCreateMutex(&m);
      pkAcquireMutex(&m);
      pkReleaseMutex(&m);
      pkDestroyMutex(&m);
      return 0;
    });
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find(std::string("BQX9999D ") + c.text), std::string::npos) << r.output;
    EXPECT_NE(r.errorFile.find(std::string("BQX9999D ") + c.text), std::string::npos) << r.errorFile;
  }
}

// ---------------------------------------------------------------------------
// Mutexes and conditions at work
// ---------------------------------------------------------------------------

TEST_F(MonitorTest, MutexKeepsOutOtherThreads) {
  MutexHandle m;
  pkCreateMutex(&m);
  // Deliberately a plain long, not an atomic: the total is right only if the mutex orders every
  // access.
  long counter = 0;
  {
    // The inner block ends the Thread objects before the counter is read below.
    std::vector<std::unique_ptr<Thread>> threads;
    for (int t = 0; t < 4; ++t) {
      threads.push_back(std::make_unique<Thread>([&] {
        for (int i = 0; i < 5000; ++i) {
          pkAcquireMutex(&m);
          // Splitting the increment around a yield invites another thread in. Without exclusion
          // two threads could both read 7 and both write 8, losing one step of the 20,000.
          long seen = counter;
          pkYieldThread();
          counter = seen + 1;
          pkReleaseMutex(&m);
        }
      }));
      ASSERT_TRUE(threads.back()->started());
    }
  }
  EXPECT_EQ(counter, 4 * 5000);
  pkDestroyMutex(&m);
}

TEST_F(MonitorTest, TryMutexIsBusyWhileAnotherThreadHoldsIt) {
  MutexHandle m;
  pkCreateMutex(&m);
  // These flags are read without the mutex, so they have to be atomic.
  std::atomic<int> holding{0};
  std::atomic<int> done{0};
  Thread holder([&] {
    pkAcquireMutex(&m);
    holding = 1;
    // Keeps the mutex held until the main thread has made its attempt. The result is ignored, so
    // the holder also releases and ends if the poll times out.
    PollUntil([&] { return done.load() != 0; });
    pkReleaseMutex(&m);
  });
  // Without this wait the main thread could try the mutex before the holder has it, and get it.
  ASSERT_TRUE(PollUntil([&] { return holding.load() != 0; }));
  EXPECT_EQ(pkTryMutex(&m), 0);
  done = 1;
  // Joining first guarantees the release has happened, so the next attempt must return 1.
  holder.Join();
  EXPECT_EQ(pkTryMutex(&m), 1);
  // Held by this thread now: another thread finds it busy.
  int other = -1;
  {
    Thread t([&] { other = pkTryMutex(&m); });
  }
  EXPECT_EQ(other, 0);
  pkReleaseMutex(&m);
  pkDestroyMutex(&m);
}

// Waiters that wait for a flag under the mutex: a signal lets one go on, a
// broadcast all of them.
TEST_F(MonitorTest, SignalWakesOneWaiterAndBroadcastWakesAll) {
  MutexHandle m;
  ConditionHandle c;
  pkCreateMutex(&m);
  pkCreateCondition(&c);
  int tickets = 0;   // a signalled waiter takes one
  // Raised under the mutex, which a waiter gives up only by entering its wait. Whoever holds the
  // mutex and reads 3 therefore knows that all three are waiting.
  int waiting = 0;
  int woken = 0;
  bool all = false;
  auto waiter = [&] {
    pkAcquireMutex(&m);
    waiting += 1;
    while (tickets == 0 && !all) pkWaitCondition(&c, &m);
    // After a broadcast no ticket is taken; otherwise the count would fall from 0 to -1.
    if (!all) tickets -= 1;
    waiting -= 1;
    woken += 1;
    pkReleaseMutex(&m);
  };
  // Evaluates a condition under the mutex and releases it before returning, so the waiters can
  // move on between two polls.
  auto locked = [&](const std::function<bool()>& f) {
    pkAcquireMutex(&m);
    bool r = f();
    pkReleaseMutex(&m);
    return r;
  };
  {
    std::unique_ptr<Thread> a, b, d;
    // Declared after the thread pointers, so it runs before they are destroyed, also when an
    // ASSERT leaves the block early. Setting `all` first lets every waiter finish; without it,
    // ending the threads would hang on a waiter still blocked.
    montest::Finally cleanup([&] {
      pkAcquireMutex(&m);
      all = true;
      pkBroadcastCondition(&c);
      pkReleaseMutex(&m);
      a.reset();
      b.reset();
      d.reset();
    });
    a = std::make_unique<Thread>(waiter);
    b = std::make_unique<Thread>(waiter);
    d = std::make_unique<Thread>(waiter);
    ASSERT_TRUE(PollUntil([&] { return locked([&] { return waiting == 3; }); }));
    pkAcquireMutex(&m);
    // The one waiter that goes on takes the ticket: tickets 1 to 0, waiting 3 to 2, woken 0 to 1.
    // Any other waiter that wakes finds no ticket and waits again.
    tickets = 1;
    pkSignalCondition(&c);
    pkReleaseMutex(&m);
    ASSERT_TRUE(PollUntil([&] { return locked([&] { return woken == 1; }); }));
    EXPECT_TRUE(locked([&] { return waiting == 2; }));
    pkAcquireMutex(&m);
    all = true;
    pkBroadcastCondition(&c);
    pkReleaseMutex(&m);
    EXPECT_TRUE(PollUntil([&] { return locked([&] { return woken == 3; }); }));
  }
  // Reached after the block has ended the threads, so no waiter is left on the condition.
  pkDestroyCondition(&c);
  pkDestroyMutex(&m);
}

// A timed wait ends after the time on the program's clock, which a test runs
// fast: ten program minutes pass in a fraction of a second.
TEST_F(MonitorTest, TimedWaitRunsOutOnTheProgramClock) {
  MutexHandle m;
  ConditionHandle c;
  pkCreateMutex(&m);
  pkCreateCondition(&c);
  // At 100,000 times normal speed the 600,000 ms wait below lasts about 6 ms of real time.
  pkSetClockForTest(100000, 0);
  // Measured in real time, since the program's clock would itself show ten minutes gone by.
  int64_t start = montest::RealMs();
  pkAcquireMutex(&m);
  int rc = pkTimedWaitCondition(&c, &m, 10 * 60 * 1000);
  // The caller holds the mutex again.
  EXPECT_EQ(pkTryMutex(&m), 0);
  pkReleaseMutex(&m);
  pkSetClockForTest(1, 0);
  // Nothing signals the condition, so the wait has to report 1 for time run out; a signalled wait
  // returns 0.
  EXPECT_EQ(rc, 1);
  EXPECT_LT(montest::RealMs() - start, 60 * 1000);
  pkDestroyCondition(&c);
  pkDestroyMutex(&m);
}

TEST_F(MonitorTest, TimedWaitEndsWhenSignalled) {
  MutexHandle m;
  ConditionHandle c;
  pkCreateMutex(&m);
  pkCreateCondition(&c);
  // Both flags are plain bools, guarded by the mutex.
  bool ready = false;
  bool go = false;
  int rc = -1;
  std::unique_ptr<Thread> waiter;
  // Also covers a failed ASSERT. The waiter is released and ended before the condition and mutex
  // it uses are destroyed; if the thread was never made, the reset does nothing.
  montest::Finally cleanup([&] {
    pkAcquireMutex(&m);
    go = true;
    pkSignalCondition(&c);
    pkReleaseMutex(&m);
    waiter.reset();
    pkDestroyCondition(&c);
    pkDestroyMutex(&m);
  });
  waiter = std::make_unique<Thread>([&] {
    pkAcquireMutex(&m);
    ready = true;
    while (!go) rc = pkTimedWaitCondition(&c, &m, 60 * 60 * 1000);
    pkReleaseMutex(&m);
  });
  // Once this thread holds the mutex and sees `ready`, the waiter is in its wait.
  ASSERT_TRUE(PollUntil([&] {
    pkAcquireMutex(&m);
    bool r = ready;
    if (r) {
      // Set in the same hold of the mutex in which `ready` was seen, so the signal cannot fall
      // between the waiter's test of `go` and its wait.
      go = true;
      pkSignalCondition(&c);
    }
    pkReleaseMutex(&m);
    return r;
  }));
  // rc is written by the waiter, so it may be read only after the join. With an hour allowed, 0
  // means the signal ended the wait.
  waiter->Join();
  EXPECT_EQ(rc, 0);
}

// The thread package learns which mutexes a thread holds and what it waits on.
TEST_F(MonitorTest, HeldAndAwaitedObjectsReachTheThreadRecords) {
  MutexHandle m;
  ConditionHandle c;
  pkCreateMutex(&m);
  pkCreateCondition(&c);
  // Takes a new snapshot on each call and copies the record out, because the snapshot ends with
  // the call. If no thread has the number, it returns false and leaves `out` alone.
  auto find = [](int number, pk::ThreadInfo* out) {
    pk::ThreadTableInfo info;
    pk::SnapshotThreads(&info);
    for (const pk::ThreadInfo& t : info.threads)
      if (t.number == number) {
        *out = t;
        return true;
      }
    return false;
  };
  auto holds = [](const pk::ThreadInfo& t, MutexHandle mutex) {
    for (const auto& h : t.holding)
      if (h.mutex == mutex) return true;
    return false;
  };
  pk::ThreadInfo self;
  pkAcquireMutex(&m);
  ASSERT_TRUE(find(pkGetThreadId(), &self));
  EXPECT_TRUE(holds(self, m));
  pkReleaseMutex(&m);
  ASSERT_TRUE(find(pkGetThreadId(), &self));
  EXPECT_FALSE(holds(self, m));

  // Stays -1 until the waiter has stored its own number, and is atomic because the poll reads it
  // without the mutex.
  std::atomic<int> number{-1};
  bool go = false;
  std::unique_ptr<Thread> waiter;
  montest::Finally cleanup([&] {
    pkAcquireMutex(&m);
    go = true;
    pkSignalCondition(&c);
    pkReleaseMutex(&m);
    waiter.reset();
    pkDestroyCondition(&c);
    pkDestroyMutex(&m);
  });
  waiter = std::make_unique<Thread>([&] {
    pkAcquireMutex(&m);
    number = pkGetThreadId();
    while (!go) pkWaitCondition(&c, &m);
    pkReleaseMutex(&m);
  });
  pk::ThreadInfo other;
  // The tests run in this order so that no lookup is made before the number is known; `other` then
  // keeps the record that showed the wait.
  ASSERT_TRUE(PollUntil([&] { return number.load() > 0 && find(number.load(), &other) && other.awaiting; }));
  EXPECT_EQ(other.awaitMutex, m);
  EXPECT_EQ(other.awaitCondition, c);
  // Waiting gives the mutex up, so the record must drop it although the waiter acquired it and
  // will get it back.
  EXPECT_FALSE(holds(other, m));
  pkAcquireMutex(&m);
  go = true;
  pkSignalCondition(&c);
  pkReleaseMutex(&m);
  waiter->Join();

  // Read while a thread goes in and out of its waits, a record never shows
  // it holding the mutex it awaits.
  std::atomic<bool> stop{false};
  std::atomic<int> cycler{-1};
  // A wait of 0 ms runs out at once, so the thread enters and leaves its wait as fast as it can
  // and gives the reader many chances to catch a half-changed record.
  Thread cycling([&] {
    cycler = pkGetThreadId();
    pkAcquireMutex(&m);
    while (!stop.load()) pkTimedWaitCondition(&c, &m, 0);
    pkReleaseMutex(&m);
  });
  ASSERT_TRUE(PollUntil([&] { return cycler.load() > 0; }));
  int torn = 0, waits = 0;
  const int64_t until = montest::RealMs() + 300;
  while (montest::RealMs() < until) {
    pk::ThreadInfo t;
    // Outside a wait the thread may rightly hold the mutex, so only records marked as awaiting are
    // judged.
    if (!find(cycler.load(), &t) || !t.awaiting) continue;
    ++waits;
    if (holds(t, m)) ++torn;
  }
  stop = true;
  cycling.Join();
  EXPECT_EQ(torn, 0) << "of " << waits << " records read in a wait";
}

// ---------------------------------------------------------------------------
// Fatal synchronisation errors
// ---------------------------------------------------------------------------

// The child ends through the abort path, with the text and the thread on
// standard error and in the error file.
void ExpectSyncError(const ChildResult& r, const std::string& text) {
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.signal, SIGABRT) << "status " << r.status << "\n" << r.output;
  // Stops just before the thread's number, which varies from run to run.
  std::string line = "BQX9999D " + text + "; thread ";
  EXPECT_NE(r.output.find(line), std::string::npos) << r.output;
  EXPECT_NE(r.errorFile.find(line), std::string::npos) << r.errorFile;
  EXPECT_NE(r.output.find("BQX7824S"), std::string::npos) << r.output;
}

// `body` runs in the child and is expected not to return. If it does, the child ends with status 0
// and the check for SIGABRT fails.
struct SyncErrorCase {
  const char* name;
  const char* text;
  std::function<void()> body;
};

TEST_F(MonitorTest, MisuseStopsTheServer) {
  std::vector<SyncErrorCase> cases = {
      {"mutex destroyed twice", "Destroying invalid mutex",
       [] {
         MutexHandle m;
         pkCreateMutex(&m);
         pkDestroyMutex(&m);
         pkDestroyMutex(&m);
       }},
      // The destroyed object is then the only one of its free list, with a
      // null link: its state still shows it is free.
      {"last free mutex destroyed twice", "Destroying invalid mutex",
       [] {
         std::vector<MutexHandle> taken;
         DrainMutexes(&taken);
         pkDestroyMutex(&taken.back());
         // Leaves with a status of its own instead of an abort, so a setup that did not produce
         // the single free object is not taken for the expected error.
         if (Figures().freeMutexes != 1) _exit(90);
         pkDestroyMutex(&taken.back());
       }},
      {"last free condition destroyed twice", "Destroying invalid condition",
       [] {
         std::vector<ConditionHandle> taken;
         DrainConditions(&taken);
         pkDestroyCondition(&taken.back());
         if (Figures().freeConditions != 1) _exit(90);
         pkDestroyCondition(&taken.back());
       }},
      {"destroyed mutex acquired", "Mutex acquisition failed",
       [] {
         MutexHandle m;
         pkCreateMutex(&m);
         pkDestroyMutex(&m);
         pkAcquireMutex(&m);
       }},
      {"null mutex handle", "Mutex acquisition failed",
       [] {
         MutexHandle m = nullptr;
         pkAcquireMutex(&m);
       }},
      {"mutex locked again by its holder", "Mutex acquisition failed",
       [] {
         MutexHandle m;
         pkCreateMutex(&m);
         pkAcquireMutex(&m);
         // The second acquire must be reported as an error, not block the thread on itself.
         pkAcquireMutex(&m);
       }},
      {"mutex released without being held", "Mutex release failed",
       [] {
         MutexHandle m;
         pkCreateMutex(&m);
         pkReleaseMutex(&m);
       }},
      {"destroyed condition signalled", "Invalid condition object",
       [] {
         ConditionHandle c;
         pkCreateCondition(&c);
         pkDestroyCondition(&c);
         pkSignalCondition(&c);
       }},
      {"destroyed condition waited on", "Invalid condition object",
       [] {
         MutexHandle m;
         ConditionHandle c;
         pkCreateMutex(&m);
         pkCreateCondition(&c);
         pkDestroyCondition(&c);
         // The mutex is held properly, so the destroyed condition is the one thing wrong with the
         // wait.
         pkAcquireMutex(&m);
         pkWaitCondition(&c, &m);
       }},
      {"condition wait without the mutex", "Mutex not held on condition wait",
       [] {
         MutexHandle m;
         ConditionHandle c;
         pkCreateMutex(&m);
         pkCreateCondition(&c);
         pkWaitCondition(&c, &m);
       }},
      {"condition wait with a mutex another thread holds", "Mutex not held on condition wait",
       [] {
         MutexHandle m;
         ConditionHandle c;
         pkCreateMutex(&m);
         pkCreateCondition(&c);
         std::atomic<int> holding{0};
         Thread holder([&] {
           pkAcquireMutex(&m);
           holding = 1;
           // The predicate is always false, so the mutex stays held for up to 60 seconds, while
           // the child is expected to abort as soon as the main thread waits.
           PollUntil([] { return false; }, 60000);
         });
         // Without this the mutex might not be held by anyone yet, which is the case above. Status
         // 91 marks a holder that did not start.
         if (!PollUntil([&] { return holding.load() != 0; })) _exit(91);
         pkWaitCondition(&c, &m);
       }},
  };
  for (const SyncErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    ChildResult r = RunInChild([&c] {
      c.body();
      return 0;
    });
    ExpectSyncError(r, c.text);
  }
}

// A system call that fails is a fatal synchronisation error naming the
// operation.
TEST_F(MonitorTest, FailedSystemCallsStopTheServer) {
  std::vector<SyncErrorCase> cases = {
      {"mutex init", "Mutex init failure",
       [] {
         // No target is set, because the address of the mutex is not known before it is created;
         // every initialisation fails.
         UseCalls([](pk::MonitorCalls& c) { c.mutexInit = FailMutexInit; });
         MutexHandle m;
         pkCreateMutex(&m);
       }},
      {"mutex lock", "Mutex acquisition failed",
       [] {
         MutexHandle m;
         pkCreateMutex(&m);
         // Set after the creation, so the failure hits this mutex alone and the pool's own mutex
         // still locks.
         gTarget = SystemMutex(m);
         UseCalls([](pk::MonitorCalls& c) { c.mutexLock = FailMutexLock; });
         pkAcquireMutex(&m);
       }},
      {"mutex trylock", "Mutex acquisition failed",
       [] {
         MutexHandle m;
         pkCreateMutex(&m);
         gTarget = SystemMutex(m);
         // The hook returns EINVAL, not EBUSY: a busy mutex is an ordinary result of 0, any such
         // other error is fatal.
         UseCalls([](pk::MonitorCalls& c) { c.mutexTryLock = FailMutexTryLock; });
         pkTryMutex(&m);
       }},
      {"mutex unlock", "Mutex release failed",
       [] {
         MutexHandle m;
         pkCreateMutex(&m);
         // Must be held first. Releasing a mutex that is not held ends with the same text, so the
         // case would pass without reaching the failing system call.
         pkAcquireMutex(&m);
         gTarget = SystemMutex(m);
         UseCalls([](pk::MonitorCalls& c) { c.mutexUnlock = FailMutexUnlock; });
         pkReleaseMutex(&m);
       }},
      {"mutex destroy", "Mutex destruction failed",
       [] {
         MutexHandle m;
         pkCreateMutex(&m);
         gTarget = SystemMutex(m);
         UseCalls([](pk::MonitorCalls& c) { c.mutexDestroy = FailMutexDestroy; });
         pkDestroyMutex(&m);
       }},
      {"pool mutex unlock", "Monitor mutex release failed",
       [] {
         // Aims at the mutex inside the current pool record, which the creation below locks and
         // unlocks while it takes an object.
         gTarget = &static_cast<pk::MonitorVars*>(pkGetAnchor(ANCHOR_MONITOR_POOLS))->poolMutex;
         UseCalls([](pk::MonitorCalls& c) { c.mutexUnlock = FailMutexUnlock; });
         MutexHandle m;
         pkCreateMutex(&m);
       }},
      {"no memory for mutexes", "No mutex objects available",
       [] {
         std::vector<MutexHandle> taken;
         DrainMutexes(&taken);
         // With the free list empty and no allocation allowed, halving the block cannot help
         // either, since every size is refused.
         gAllocAllowed = 0;
         UseCalls([](pk::MonitorCalls& c) { c.alloc = LimitedAlloc; });
         MutexHandle m;
         pkCreateMutex(&m);
       }},
      {"condition init", "Condition variable init failure",
       [] {
         UseCalls([](pk::MonitorCalls& c) { c.condInit = FailCondInit; });
         ConditionHandle c;
         pkCreateCondition(&c);
       }},
      {"condition wait", "Condition wait failed",
       [] {
         MutexHandle m;
         ConditionHandle c;
         pkCreateMutex(&m);
         pkCreateCondition(&c);
         gTarget = SystemCondition(c);
         UseCalls([](pk::MonitorCalls& calls) { calls.condWait = FailCondWait; });
         // Holding the mutex gets the wait past its ownership check, which would otherwise stop
         // the process with a different text.
         pkAcquireMutex(&m);
         pkWaitCondition(&c, &m);
       }},
      {"condition signal", "Condition signal failed",
       [] {
         ConditionHandle c;
         pkCreateCondition(&c);
         gTarget = SystemCondition(c);
         UseCalls([](pk::MonitorCalls& calls) { calls.condSignal = FailCondSignal; });
         pkSignalCondition(&c);
       }},
      {"condition broadcast", "Condition broadcast failed",
       [] {
         ConditionHandle c;
         pkCreateCondition(&c);
         gTarget = SystemCondition(c);
         UseCalls([](pk::MonitorCalls& calls) { calls.condBroadcast = FailCondBroadcast; });
         // No thread is waiting, so this also needs the system call to be made when there is
         // nobody to wake.
         pkBroadcastCondition(&c);
       }},
      {"condition destroy", "Condition destruction failed",
       [] {
         ConditionHandle c;
         pkCreateCondition(&c);
         gTarget = SystemCondition(c);
         UseCalls([](pk::MonitorCalls& calls) { calls.condDestroy = FailCondDestroy; });
         pkDestroyCondition(&c);
       }},
      {"no memory for conditions", "No condition variables available",
       [] {
         std::vector<ConditionHandle> taken;
         DrainConditions(&taken);
         gAllocAllowed = 0;
         UseCalls([](pk::MonitorCalls& c) { c.alloc = LimitedAlloc; });
         ConditionHandle c;
         pkCreateCondition(&c);
       }},
  };
  for (const SyncErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    ChildResult r = RunInChild([&c] {
      c.body();
      // Reached only if the body survived its failing call; the missing SIGABRT then fails the
      // case.
      return 0;
    });
    ExpectSyncError(r, c.text);
  }
}

// SHOW MUTEX and SHOW CONDVAR print nothing on this platform; they accept
// any stream.
TEST_F(MonitorTest, ShowMutexAndConditionPrintNothing) {
  // The child captures the output, so the test can require that nothing was printed and that the
  // null streams did not end the process.
  ChildResult r = RunInChild([] {
    PkShowMutex(nullptr);
    PkShowCondition(nullptr);
    return 0;
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "");
}

}  // namespace
