// Latches and exclusive latches with real threads (shared holders, writer
// preference, the conditional modes, exclusion under load), the assertions on
// the latch count, the latch monitor behind SHOW LATCH (its records, its
// report and the report on a stream) and the trace of latch requests.
#include <gtest/gtest.h>

#include "tests/support/process.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kernel/opt.h"
#include "kernel/pk.h"
#include "kernel/pk_monitor_int.h"
#include "kernel/tr.h"
#include "tests/kernel/monitor_test_support.h"
#include "tests/kernel/out_test_support.h"

namespace {

using montest::ChildResult;
using montest::PollUntil;
using montest::RunInChild;
using montest::Thread;

// One mutex guards the latch. It is created before the latch and destroyed after it, and the
// helpers hold it around each latch call.
class LatchTest : public ::testing::Test {
 public:
  void SetUp() override {
    montest::InitKernel();
    pkCreateMutex(&mutex);
    CreateLatch(&latch);
  }
  void TearDown() override {
    DestroyLatch(&latch);
    pkDestroyMutex(&mutex);
  }

  // Reads the latch under its mutex.
  template <typename F>
  auto Locked(F f) {
    // The result is stored before the mutex is released, so it belongs to one consistent state of
    // the latch. The callback has to return a value, because a void result can't be stored.
    pkAcquireMutex(&mutex);
    auto value = f();
    pkReleaseMutex(&mutex);
    return value;
  }
  int Acquire(int mode, const char* who = "test") {
    // Gives 1 when the latch was granted and 0 when a conditional request was refused. The mutex
    // goes along because a waiting request has to let go of it; otherwise no other thread could
    // release the latch.
    return Locked([&] { return AcquireLatchSpecific(&latch, mode, &mutex, who); });
  }
  void Release(const char* who = "test") {
    Locked([&] {
      // The 0 returned below merely satisfies Locked, which needs a value.
      ReleaseLatchSpecific(&latch, who);
      return 0;
    });
  }

  MutexHandle mutex = nullptr;
  Latch latch{};
};

// A thread that requests the latch, holds it until told to let go, and
// releases it.
class Holder {
 public:
  // The latch and mutex pointers are copied into the thread, so both objects have to outlive the
  // Holder.
  Holder(Latch* latch, MutexHandle* mutex, int mode, const char* who) {
    thread_ = std::make_unique<Thread>([=, this] {
      pkAcquireMutex(mutex);
      // Stored before the request, so the number can be read while the thread still waits for the
      // latch.
      number_ = pkGetThreadId();
      int granted = AcquireLatchSpecific(latch, mode, mutex, who);
      pkReleaseMutex(mutex);
      // Set after the mutex is released. A test may therefore see the new latchCount a moment
      // before this flag and has to poll for it.
      acquired_ = granted;
      // The result is ignored: however the poll ends, the thread goes on to release the latch.
      PollUntil([this] { return letGo_.load() != 0; }, 60000);
      pkAcquireMutex(mutex);
      // A refused conditional request holds nothing, and releasing a free latch would stop the
      // process with LATCH002.
      if (granted) ReleaseLatchSpecific(latch, who);
      pkReleaseMutex(mutex);
      released_ = 1;
    });
  }
  // Blocks until the thread is done. A thread still waiting for the latch doesn't look at letGo_,
  // so the holders in its way must let go before its Holder is destroyed.
  ~Holder() {
    letGo_ = 1;
    thread_->Join();
  }
  // Stays true after the release: it tells that the latch was granted at some time, not that it is
  // held now.
  bool acquired() const { return acquired_.load() != 0; }
  bool released() const { return released_.load() != 0; }
  int number() const { return number_.load(); }
  void LetGo() { letGo_ = 1; }

 private:
  std::atomic<int> acquired_{0};
  std::atomic<int> letGo_{0};
  std::atomic<int> released_{0};
  std::atomic<int> number_{-1};
  std::unique_ptr<Thread> thread_;
};

// ---------------------------------------------------------------------------
// Latch
// ---------------------------------------------------------------------------

TEST_F(LatchTest, SharedHoldersHoldTogetherAndKeepExclusiveOut) {
  std::unique_ptr<Holder> a, b, writer;
  // The readers go first, since the writer's thread can't finish before both have released the
  // latch.
  montest::Finally cleanup([&] {
    a.reset();
    b.reset();
    writer.reset();
  });
  a = std::make_unique<Holder>(&latch, &mutex, LATCH_SHARED, "a");
  b = std::make_unique<Holder>(&latch, &mutex, LATCH_SHARED, "b");
  ASSERT_TRUE(PollUntil([&] { return a->acquired() && b->acquired(); }));
  EXPECT_EQ(Locked([&] { return latch.latchCount; }), 2);
  // Beside two shared holders an exclusive request is refused, while the shared one succeeds and
  // makes this thread the third holder. Its release brings the count back to 2.
  EXPECT_EQ(Acquire(LATCH_EXCLUSIVE_NOWAIT), 0);
  EXPECT_EQ(Acquire(LATCH_SHARED_NOWAIT), 1);
  EXPECT_EQ(Locked([&] { return latch.latchCount; }), 3);
  Release();
  writer = std::make_unique<Holder>(&latch, &mutex, LATCH_EXCLUSIVE, "w");
  // The writer has to be counted as waiting before a reader lets go; otherwise its absence below
  // could just mean that it hadn't asked yet.
  ASSERT_TRUE(PollUntil([&] { return Locked([&] { return latch.exclusiveWaiters; }) == 1u; }));
  a->LetGo();
  ASSERT_TRUE(PollUntil([&] { return a->released(); }));
  // One shared holder is left, so the count is 1 and the writer must go on waiting.
  EXPECT_FALSE(writer->acquired());
  b->LetGo();
  ASSERT_TRUE(PollUntil([&] { return writer->acquired(); }));
  // -1 stands for one exclusive holder; positive counts are shared holders.
  EXPECT_EQ(Locked([&] { return latch.latchCount; }), -1);
  EXPECT_EQ(Locked([&] { return latch.exclusiveWaiters; }), 0u);
  writer->LetGo();
  ASSERT_TRUE(PollUntil([&] { return writer->released(); }));
  EXPECT_EQ(Locked([&] { return latch.latchCount; }), 0);
}

// With one shared holder and an exclusive waiter, new shared requests wait
// (or, conditional, are refused); the release signals the exclusive waiter,
// and its release wakes every shared waiter.
TEST_F(LatchTest, WaitingWriterGoesBeforeNewReaders) {
  ASSERT_EQ(Acquire(LATCH_SHARED), 1);
  // Tells the cleanup whether this thread still has its shared hold, so that it isn't released
  // twice.
  bool holding = true;
  std::unique_ptr<Holder> writer, reader1, reader2;
  // On an early end the hold of this thread goes first, so that the waiting
  // threads can finish.
  montest::Finally cleanup([&] {
    if (holding) Release();
    reader2.reset();
    reader1.reset();
    writer.reset();
  });
  writer = std::make_unique<Holder>(&latch, &mutex, LATCH_EXCLUSIVE, "writer");
  ASSERT_TRUE(PollUntil([&] { return Locked([&] { return latch.exclusiveWaiters; }) == 1u; }));
  reader1 = std::make_unique<Holder>(&latch, &mutex, LATCH_SHARED, "reader1");
  reader2 = std::make_unique<Holder>(&latch, &mutex, LATCH_SHARED, "reader2");
  // Both readers must be queued before the release, or a late reader would prove nothing about who
  // goes first.
  ASSERT_TRUE(PollUntil([&] { return Locked([&] { return latch.sharedWaiters; }) == 2u; }));

  EXPECT_EQ(Acquire(LATCH_SHARED_NOWAIT), 0);
  EXPECT_EQ(Acquire(LATCH_EXCLUSIVE_NOWAIT), 0);
  // The two refused requests left the count at this thread's own hold.
  EXPECT_EQ(Locked([&] { return latch.latchCount; }), 1);

  Release();
  holding = false;
  ASSERT_TRUE(PollUntil([&] { return writer->acquired(); }));
  EXPECT_EQ(Locked([&] { return latch.latchCount; }), -1);
  EXPECT_FALSE(reader1->acquired());
  EXPECT_FALSE(reader2->acquired());
  // The grant to the writer leaves the readers queued; its release then takes the count from -1 to
  // 2, one for each of them.
  EXPECT_EQ(Locked([&] { return latch.sharedWaiters; }), 2u);

  writer->LetGo();
  ASSERT_TRUE(PollUntil([&] { return reader1->acquired() && reader2->acquired(); }));
  EXPECT_EQ(Locked([&] { return latch.latchCount; }), 2);
  EXPECT_EQ(Locked([&] { return latch.sharedWaiters; }), 0u);
}

// Conditional requests are granted only at once; a refused one changes
// nothing (no count, no waiter).
TEST_F(LatchTest, ConditionalModesAreGrantedOnlyAtOnce) {
  struct Case {
    const char* name;
    int32_t count;             // the latch as the request finds it
    uint32_t exclusiveWaiters;
    int mode;
    int granted;
    int32_t countAfter;
  } cases[] = {
      {"shared on a free latch", 0, 0, LATCH_SHARED_NOWAIT, 1, 1},
      {"exclusive on a free latch", 0, 0, LATCH_EXCLUSIVE_NOWAIT, 1, -1},
      {"shared beside shared holders", 2, 0, LATCH_SHARED_NOWAIT, 1, 3},
      {"exclusive beside a shared holder", 1, 0, LATCH_EXCLUSIVE_NOWAIT, 0, 1},
      {"shared beside an exclusive holder", -1, 0, LATCH_SHARED_NOWAIT, 0, -1},
      {"exclusive beside an exclusive holder", -1, 0, LATCH_EXCLUSIVE_NOWAIT, 0, -1},
      {"shared while an exclusive request waits", 1, 1, LATCH_SHARED_NOWAIT, 0, 1},
      // Between a release and the wake-up of the exclusive waiter the latch is
      // free while the waiter is still counted.
      {"exclusive on a free latch while an exclusive request waits", 0, 1, LATCH_EXCLUSIVE_NOWAIT, 0, 0},
      {"shared on a free latch while an exclusive request waits", 0, 1, LATCH_SHARED_NOWAIT, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The state is set by hand without the mutex, which works because no other thread uses the
    // latch in this test. Each case starts from its own values, whatever the one before left
    // behind.
    latch.latchCount = c.count;
    latch.exclusiveWaiters = c.exclusiveWaiters;
    latch.sharedWaiters = 0;
    EXPECT_EQ(Acquire(c.mode), c.granted);
    // For a refused request countAfter equals the starting count.
    EXPECT_EQ(latch.latchCount, c.countAfter);
    EXPECT_EQ(latch.exclusiveWaiters, c.exclusiveWaiters);
    EXPECT_EQ(latch.sharedWaiters, 0u);
  }
  // The counts stand for no real holder or waiter, so the latch is put back to free before the
  // fixture destroys it.
  latch.latchCount = 0;
  latch.exclusiveWaiters = 0;
}

// Readers and writers that hold the latch with the mutex released: a writer
// is always alone, readers share.
TEST_F(LatchTest, WritersAreAloneUnderLoad) {
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<int> violations{0};
  std::atomic<int> maxReaders{0};
  // A plain variable on purpose: the exclusive latch is all that orders access to it, so an
  // overlap of two writers can show as a lost update.
  long written = 0;
  constexpr int kRounds = 1500;
  auto work = [&](bool writer) {
    for (int i = 0; i < kRounds; ++i) {
      pkAcquireMutex(&mutex);
      AcquireLatchSpecific(&latch, writer ? LATCH_EXCLUSIVE : LATCH_SHARED, &mutex, "unknown");
      pkReleaseMutex(&mutex);
      if (writer) {
        // fetch_add returns the old value, so anything but 0 means that another writer was already
        // inside.
        if (writers.fetch_add(1) != 0 || readers.load() != 0) violations++;
        long seen = written;
        // Yielding between the read and the store widens the window in which a second writer would
        // spoil the sum.
        pkYieldThread();
        written = seen + 1;
        writers.fetch_sub(1);
      } else {
        int now = readers.fetch_add(1) + 1;
        if (writers.load() != 0) violations++;
        int best = maxReaders.load();
        // Raises the maximum without a lock. A failed exchange reloads best, so the loop ends once
        // the value is stored or another thread has stored one at least as high.
        while (now > best && !maxReaders.compare_exchange_weak(best, now)) {
        }
        pkYieldThread();
        readers.fetch_sub(1);
      }
      pkAcquireMutex(&mutex);
      ReleaseLatchSpecific(&latch, "unknown");
      pkReleaseMutex(&mutex);
    }
  };
  {
    std::vector<std::unique_ptr<Thread>> threads;
    // Threads 0, 2 and 4 write and 1, 3 and 5 read. The totals are checked after the block has
    // destroyed the Thread objects, when no worker should still be running.
    for (int t = 0; t < 6; ++t) threads.push_back(std::make_unique<Thread>([&work, t] { work(t % 2 == 0); }));
  }
  EXPECT_EQ(violations.load(), 0);
  // Three writers with 1500 rounds each make 4500; a smaller number means that an update was lost.
  EXPECT_EQ(written, 3L * kRounds);
  EXPECT_EQ(latch.latchCount, 0);
  EXPECT_EQ(latch.exclusiveWaiters, 0u);
  // Under this load no waiter may stay counted after its grant, because a leftover exclusive
  // waiter would keep new readers out.
  EXPECT_EQ(latch.sharedWaiters, 0u);
}

// A count that is not -1, 0 or a holder count fails its assertion and stops
// the server.
TEST_F(LatchTest, CountViolationsStopTheServer) {
  struct Case {
    const char* name;
    const char* identifier;
    std::function<void(LatchTest*)> body;
  } cases[] = {
      {"release of a free latch", "LATCH002", [](LatchTest* t) { t->Release(); }},
      {"acquire with a corrupt count", "LATCH001",
       [](LatchTest* t) {
         // One below the lowest valid count, so the acquire has to notice the damage before it
         // decides on the request.
         t->latch.latchCount = -2;
         t->Acquire(LATCH_SHARED);
       }},
      {"acquire in a mode that does not exist", "LATCH003", [](LatchTest* t) { t->Acquire(7); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The failing assertion ends the process, so each body runs in a child. Returning 0 is reached
    // only when the assertion did not fire, and the signal check then fails. The corrupt count
    // stays in the child's memory too.
    ChildResult r = RunInChild([&] {
      c.body(this);
      return 0;
    });
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.signal, SIGABRT) << "status " << r.status << "\n" << r.output;
    EXPECT_NE(r.output.find(std::string("Internal error ") + c.identifier + " detected."), std::string::npos)
        << r.output;
  }
}

// ---------------------------------------------------------------------------
// XLatch
// ---------------------------------------------------------------------------

TEST_F(LatchTest, XLatchPassesFromHolderToWaiter) {
  XLatch x;
  CreateXLatch(&x);
  // A new XLatch is free. Unlike a Latch it has no modes and takes no requestor name.
  EXPECT_EQ(x.held, 0u);
  pkAcquireMutex(&mutex);
  AcquireXLatch(&x, &mutex);
  pkReleaseMutex(&mutex);
  std::atomic<int> got{0};
  bool holding = true;
  {
    std::unique_ptr<Thread> waiterThread;
    // Runs on the normal path as well. The mutex has to be released before the thread is reset,
    // because the waiter needs it to wake up and finish. The thread must be gone before x, which
    // its lambda holds by reference, is destroyed.
    montest::Finally cleanup([&] {
      pkAcquireMutex(&mutex);
      if (holding) ReleaseXLatch(&x);
      // A waiter that missed its wake-up must still finish.
      pkBroadcastCondition(&x.condition);
      pkReleaseMutex(&mutex);
      waiterThread.reset();
    });
    waiterThread = std::make_unique<Thread>([&] {
      pkAcquireMutex(&mutex);
      AcquireXLatch(&x, &mutex);
      got = 1;
      // Lets go of the mutex while the XLatch stays held: the mutex protects the latch's fields,
      // the latch protects the work between acquire and release.
      pkReleaseMutex(&mutex);
      pkAcquireMutex(&mutex);
      ReleaseXLatch(&x);
      pkReleaseMutex(&mutex);
    });
    // Being counted as a waiter proves that the request was made, so got still at 0 means that it
    // was held back.
    ASSERT_TRUE(PollUntil([&] { return Locked([&] { return x.waiters; }) == 1u; }));
    EXPECT_EQ(got.load(), 0);
    pkAcquireMutex(&mutex);
    ReleaseXLatch(&x);
    holding = false;
    pkReleaseMutex(&mutex);
    ASSERT_TRUE(PollUntil([&] { return got.load() != 0; }));
    EXPECT_EQ(Locked([&] { return x.waiters; }), 0u);
  }
  // Read without the mutex, since the block above has ended the waiter's thread.
  EXPECT_EQ(x.held, 0u);
  DestroyXLatch(&x);
}

TEST_F(LatchTest, XLatchKeepsHoldersApartUnderLoad) {
  XLatch x;
  CreateXLatch(&x);
  std::atomic<int> inside{0};
  std::atomic<int> violations{0};
  long count = 0;
  {
    std::vector<std::unique_ptr<Thread>> threads;
    for (int t = 0; t < 4; ++t)
      threads.push_back(std::make_unique<Thread>([&] {
        for (int i = 0; i < 2000; ++i) {
          pkAcquireMutex(&mutex);
          AcquireXLatch(&x, &mutex);
          pkReleaseMutex(&mutex);
          // A nonzero old value means that two threads were between acquire and release together.
          if (inside.fetch_add(1) != 0) violations++;
          // The same read, yield and store as for the writers above: a broken exclusion would
          // leave count below 4 x 2000 = 8000.
          long seen = count;
          pkYieldThread();
          count = seen + 1;
          inside.fetch_sub(1);
          pkAcquireMutex(&mutex);
          ReleaseXLatch(&x);
          pkReleaseMutex(&mutex);
        }
      }));
  }
  EXPECT_EQ(violations.load(), 0);
  EXPECT_EQ(count, 4L * 2000);
  EXPECT_EQ(x.waiters, 0u);
  EXPECT_EQ(x.held, 0u);
  DestroyXLatch(&x);
}

// ---------------------------------------------------------------------------
// Latch monitor
// ---------------------------------------------------------------------------

class LatchMonitorTest : public LatchTest {
 protected:
  // The option has to be on before the base class creates the latch, because a latch created while
  // the monitor is off gets no entry.
  void SetUp() override {
    montest::InitKernel();
    montest::Options()->latchMonitor = 1;
    LatchTest::SetUp();
  }
  // The reverse order: the latch is destroyed while the monitor is still on, so that its entry
  // goes with it and does not turn up in a later test's count.
  void TearDown() override {
    LatchTest::TearDown();
    montest::Options()->latchMonitor = 0;
  }

  // May be null, so the helpers below treat a missing anchor as an empty monitor.
  static pk::LatchVars* Vars() { return static_cast<pk::LatchVars*>(pkGetAnchor(ANCHOR_LATCH_MONITOR)); }

  struct History {
    std::string requestor;
    int action;
    int thread;
  };
  struct Snapshot {
    bool found = false;
    int state = -1;
    int holdCount = -1;
    std::vector<History> history;  // newest first
    // Used for its address in the expected report. The monitor's mutex is no longer held when a
    // test gets the snapshot, so the fields should not be read through it.
    pk::LatchMonitorEntry* entry = nullptr;
  };
  static Snapshot Entry(const Latch* l) {
    Snapshot s;
    pk::LatchVars* vars = Vars();
    if (vars == nullptr) return s;
    // The monitor has a mutex of its own, apart from the one that guards the latch. The history is
    // copied while it is held, so the snapshot doesn't change under the test.
    pkAcquireMutex(&vars->mutex);
    for (pk::LatchMonitorEntry* e = vars->monList; e != nullptr; e = e->next) {
      if (e->latch != l) continue;
      s.found = true;
      s.state = e->state;
      s.holdCount = e->holdCount;
      s.entry = e;
      for (pk::LatchHistoryEntry* h = e->newest; h != nullptr; h = h->next)
        s.history.push_back({h->requestor, h->action, h->thread});
      // The stored counter and the linked history must agree at each look.
      EXPECT_EQ(static_cast<size_t>(e->historyCount), s.history.size());
    }
    pkReleaseMutex(&vars->mutex);
    return s;
  }
  static int Count() {
    pk::LatchVars* vars = Vars();
    if (vars == nullptr) return 0;
    pkAcquireMutex(&vars->mutex);
    int n = vars->count;
    pkReleaseMutex(&vars->mutex);
    return n;
  }
};

// Each action leaves its history entry, newest first and at most five; the
// state follows the holds.
TEST_F(LatchMonitorTest, RecordsStateAndTheLastFiveActions) {
  Snapshot s = Entry(&latch);
  ASSERT_TRUE(s.found);
  EXPECT_EQ(s.state, pk::LATCH_STATE_NOT_HELD);
  EXPECT_EQ(s.holdCount, 0);
  EXPECT_TRUE(s.history.empty());

  Acquire(LATCH_SHARED, "alpha");
  Acquire(LATCH_SHARED, "beta");
  s = Entry(&latch);
  EXPECT_EQ(s.state, pk::LATCH_STATE_HELD);
  EXPECT_EQ(s.holdCount, 2);
  // One of two holds is gone, so the latch stays HELD with a count of 1; the state changes with
  // the last release.
  Release("alpha");
  s = Entry(&latch);
  EXPECT_EQ(s.state, pk::LATCH_STATE_HELD);
  EXPECT_EQ(s.holdCount, 1);
  Release("beta");
  EXPECT_EQ(Entry(&latch).state, pk::LATCH_STATE_NOT_HELD);
  // An exclusive request is counted as waiting before it is granted.
  Acquire(LATCH_EXCLUSIVE, "a-very-long-requestor-name");

  s = Entry(&latch);
  EXPECT_EQ(s.state, pk::LATCH_STATE_HELD);
  EXPECT_EQ(s.holdCount, 1);
  // Six actions have taken place by now: two acquires, two releases, the wait and the exclusive
  // acquire. Five are kept, so alpha's acquire has dropped out. The long name is cut to 15
  // characters.
  std::vector<std::pair<std::string, int>> expected = {
      {"a-very-long-req", pk::LATCH_ACTION_ACQUIRED},
      {"a-very-long-req", pk::LATCH_ACTION_WAITING},
      {"beta", pk::LATCH_ACTION_RELEASED},
      {"alpha", pk::LATCH_ACTION_RELEASED},
      {"beta", pk::LATCH_ACTION_ACQUIRED},
  };
  // Stops here on a different size, since the loop indexes the history by the expected length.
  ASSERT_EQ(s.history.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(s.history[i].requestor, expected[i].first) << i;
    EXPECT_EQ(s.history[i].action, expected[i].second) << i;
    EXPECT_EQ(s.history[i].thread, pkGetThreadId()) << i;
  }
  // Leaves the latch free for TearDown.
  Release("done");
}

TEST_F(LatchMonitorTest, DestroyedLatchLeavesTheMonitor) {
  // Counts are compared with this starting value because the fixture's own latch is already in the
  // monitor.
  int before = Count();
  Latch other;
  CreateLatch(&other);
  EXPECT_EQ(Count(), before + 1);
  EXPECT_TRUE(Entry(&other).found);
  pkAcquireMutex(&mutex);
  AcquireLatchSpecific(&other, LATCH_EXCLUSIVE, &mutex, "x");
  ReleaseLatchSpecific(&other, "x");
  pkReleaseMutex(&mutex);
  DestroyLatch(&other);
  EXPECT_EQ(Count(), before);
  // The lookup compares addresses and doesn't read the destroyed latch.
  EXPECT_FALSE(Entry(&other).found);
  EXPECT_TRUE(Entry(&latch).found);
}

// A latch created while the monitor was off has no entry: its actions are
// skipped, and latching works as ever.
TEST_F(LatchMonitorTest, LatchCreatedWhileOffIsNotFollowed) {
  montest::Options()->latchMonitor = 0;
  Latch quiet;
  CreateLatch(&quiet);
  // Switched back on before the latch is used, so that the skipped actions are due to the missing
  // entry and not to the option.
  montest::Options()->latchMonitor = 1;
  int before = Count();
  pkAcquireMutex(&mutex);
  EXPECT_EQ(AcquireLatchSpecific(&quiet, LATCH_SHARED, &mutex, "q"), 1);
  ReleaseLatchSpecific(&quiet, "q");
  pkReleaseMutex(&mutex);
  EXPECT_FALSE(Entry(&quiet).found);
  DestroyLatch(&quiet);
  // Destroying a latch without an entry must not lower the count either.
  EXPECT_EQ(Count(), before);
}

// An action the monitor does not know is kept in the history and changes no
// state.
TEST_F(LatchMonitorTest, UnknownActionIsKeptWithoutChangingTheState) {
  // Calls the monitor directly, without a request on the latch, to pass an action code outside the
  // known ones.
  MonitorLatch(&latch, 9, "odd");
  Snapshot s = Entry(&latch);
  ASSERT_EQ(s.history.size(), 1u);
  EXPECT_EQ(s.history[0].action, 9);
  EXPECT_EQ(s.state, pk::LATCH_STATE_NOT_HELD);
}

// SHOW LATCH lists the held and the waiting latches with their history; a
// latch that is not held is counted but not listed.
TEST_F(LatchMonitorTest, ReportShowsHeldAndWaitingLatches) {
  // The report covers every monitored latch, so the exact text below holds only if the fixture's
  // latch is the sole one at the start.
  ASSERT_EQ(Count(), 1) << "the monitor follows latches of another test";
  Latch held;
  CreateLatch(&held);
  pkAcquireMutex(&mutex);
  AcquireLatchSpecific(&held, LATCH_SHARED, &mutex, "reader");
  pkReleaseMutex(&mutex);

  // This shared hold makes the writer wait. The latch then counts as waiting in the report
  // although it still has a holder, which is why the totals read Held 1 and Wait 1.
  ASSERT_EQ(Acquire(LATCH_SHARED, "holder"), 1);
  bool holding = true;
  std::unique_ptr<Holder> writerThread;
  // The shared hold goes before the writer is reset, because the writer's thread can't finish
  // until it has had the latch.
  montest::Finally cleanup([&] {
    if (holding) Release("holder");
    writerThread.reset();
    pkAcquireMutex(&mutex);
    ReleaseLatchSpecific(&held, "reader");
    pkReleaseMutex(&mutex);
    DestroyLatch(&held);
  });
  writerThread = std::make_unique<Holder>(&latch, &mutex, LATCH_EXCLUSIVE, "writer");
  Holder& writer = *writerThread;
  // Before the writer is counted, the latch would still appear as held and the report would
  // differ.
  ASSERT_TRUE(PollUntil([&] { return Locked([&] { return latch.exclusiveWaiters; }) == 1u; }));

  std::vector<pk::LatchReportLine> lines;
  ASSERT_TRUE(pk::FormatLatchReport(&lines));
  // Formats an address as the report does: plain hexadecimal without a prefix.
  auto hex = [](const void* p) {
    char b[32];
    std::snprintf(b, sizeof(b), "%lx", reinterpret_cast<unsigned long>(p));
    return std::string(b);
  };
  char threadText[16];
  // The writer's thread number is known only at run time; this thread appears as 0.
  pkPrtThreadId(writer.number(), threadText);
  // Two monitor entries and three history entries: reader's acquire, holder's acquire and writer's
  // wait.
  long memory = 2 * static_cast<long>(sizeof(pk::LatchMonitorEntry)) + 3 * static_cast<long>(sizeof(pk::LatchHistoryEntry));
  // The latch created last is listed first. The lines marked true are the diagnostic ones, and
  // they carry the address of the monitor entry, not of the latch.
  std::vector<pk::LatchReportLine> expected = {
      {false, "******  Latch Monitor Information:"},
      {false, "           Latches Monitored:  2."},
      {false, "          Held Latch entry 0, address " + hex(&held) + " with holdCount 1 and history 1"},
      {true, "Processing 1 history entries for " + hex(Entry(&held).entry) + "."},
      {false, "                 ++ Requestor reader, Action ACQ, Thread 0."},
      {false, "         Wait Latch entry 1, address " + hex(&latch) + " and history 2"},
      {true, "Processing 2 history entries for " + hex(Entry(&latch).entry) + "."},
      {false, std::string("                 ++ Requestor writer, Action WAIT, Thread ") + threadText + "."},
      {false, "                 ++ Requestor holder, Action ACQ, Thread 0."},
      {false, "           Latches Held:  1 Wait:  1  MemoryConsumed:  " + std::to_string(memory) +
                  "  MonCount 2  HistoryCount 3."},
      {false, "******  END: Latch Monitor Information ******"},
  };
  ASSERT_EQ(lines.size(), expected.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].text, expected[i].text) << i;
    EXPECT_EQ(lines[i].diagnostic, expected[i].diagnostic) << i;
  }

  Release("holder");
  holding = false;
  // With the last shared hold gone the writer is granted the latch, and the state moves from
  // waiting back to held.
  ASSERT_TRUE(PollUntil([&] { return writer.acquired(); }));
  EXPECT_EQ(Entry(&latch).state, pk::LATCH_STATE_HELD);
}

TEST_F(LatchMonitorTest, ReportIsNotAvailableWhileTheMonitorIsOff) {
  montest::Options()->latchMonitor = 0;
  std::vector<pk::LatchReportLine> lines;
  EXPECT_FALSE(pk::FormatLatchReport(&lines));
  EXPECT_TRUE(lines.empty());
  // Switched on again so that TearDown destroys the latch under the same setting as it was
  // created.
  montest::Options()->latchMonitor = 1;
}

}  // namespace

// ---------------------------------------------------------------------------
// SHOW LATCH through the output service
// ---------------------------------------------------------------------------

namespace {

std::string StreamText(OutputStream* stream) {
  std::string text;
  // The bar after each text record makes the record borders visible to the searches below.
  for (const outtest::Record& r : outtest::Drain(stream))
    if (r.type == OUT_REC_TEXT) text += r.text + "|";
  return text;
}

TEST(ShowLatch, WritesTheReportToTheStreamOrSaysItIsNotAvailable) {
  outtest::OutputService service;
  ASSERT_TRUE(service.ok()) << service.compilerOutput();
  OutputStream* stream = outtest::Open(0, 1);
  ASSERT_NE(stream, nullptr);

  service.options()->latchMonitor = 0;
  ShowLatch(stream);
  // With the monitor off the stream gets no text; the message goes to the console.
  EXPECT_EQ(StreamText(stream), "");
  EXPECT_TRUE(zoztest::ConsoleHas(service.console(), "NOT available.")) << service.console();

  // Has to come before CreateLatch, or the latch would be missing from the report.
  service.options()->latchMonitor = 1;
  MutexHandle mutex;
  pkCreateMutex(&mutex);
  Latch latch;
  CreateLatch(&latch);
  pkAcquireMutex(&mutex);
  AcquireLatchSpecific(&latch, LATCH_EXCLUSIVE, &mutex, "shower");
  pkReleaseMutex(&mutex);
  ShowLatch(stream);
  std::string text = StreamText(stream);
  // One text record per line, each with its line end.
  EXPECT_EQ(text.rfind("******  Latch Monitor Information:~|", 0), 0u) << text;
  // The bar in front and the line end with a bar behind show that the history line fills a record
  // of its own.
  EXPECT_NE(text.find("|                 ++ Requestor shower, Action ACQ, Thread 0.~|"), std::string::npos) << text;
  EXPECT_NE(text.find("|******  END: Latch Monitor Information ******~|"), std::string::npos) << text;

  pkAcquireMutex(&mutex);
  ReleaseLatchSpecific(&latch, "shower");
  pkReleaseMutex(&mutex);
  DestroyLatch(&latch);
  pkDestroyMutex(&mutex);
  service.options()->latchMonitor = 0;
  outCloseStream(stream);
}

}  // namespace

// ---------------------------------------------------------------------------
// Trace of latch requests (class INSTR)
// ---------------------------------------------------------------------------

namespace {

TEST(LatchTrace, EveryRequestorIsTracedButUnknown) {
  montest::InitKernel();
  // Memory and thread set-up come first, then the class is enabled and the trace begun, all before
  // the first latch call. A failure at any step ends the test, as the later checks need the trace
  // file.
  ASSERT_EQ(TrInitMem(), TR_RC_OK);
  ASSERT_EQ(TrInitThrd(), TR_RC_OK);
  zoztest::TempDir dir;
  ASSERT_EQ(TrEnable(nullptr, "INSTR"), TR_RC_OK);
  ASSERT_EQ(TrBegin(nullptr, dir.file("trace.out").c_str(), 0, 0), TR_RC_OK);

  MutexHandle mutex;
  pkCreateMutex(&mutex);
  Latch latch;
  CreateLatch(&latch);
  pkAcquireMutex(&mutex);
  AcquireLatchSpecific(&latch, LATCH_EXCLUSIVE, &mutex, "tracer");
  ReleaseLatchSpecific(&latch, "tracer");
  AcquireLatchSpecific(&latch, LATCH_SHARED, &mutex, "unknown");
  ReleaseLatchSpecific(&latch, "unknown");
  // A name that merely begins with "unknown" is left out of the trace as well, so the match is on
  // more than the exact word.
  AcquireLatchSpecific(&latch, LATCH_SHARED, &mutex, "unknown caller");
  ReleaseLatchSpecific(&latch, "unknown caller");
  pkReleaseMutex(&mutex);
  // The trace is ended before the file is read back.
  TrEnd(nullptr);
  TrDisable(nullptr, "INSTR");

  char latchText[32], mutexText[32];
  std::snprintf(latchText, sizeof latchText, "%lx", reinterpret_cast<unsigned long>(&latch));
  // The trace shows the handle's value for the mutex, while the latch appears by its address.
  std::snprintf(mutexText, sizeof mutexText, "%lx", reinterpret_cast<unsigned long>(mutex));
  std::string trace = dir.read("trace.out");
  // LATCH_EXCLUSIVE appears as mode 1. The release line shows the count after the release: the
  // exclusive hold of -1 has gone back to 0.
  for (const std::string& line : {
           std::string("LATCH Acquire ATTEMPTED for latch ") + latchText + ", mode 1, using mutex " + mutexText +
               " by requestor tracer(0).",
           std::string("LATCH Acquire SUCCESSFUL for latch ") + latchText + ", mode 1, using mutex " + mutexText +
               " by requestor tracer(0).",
           std::string("LATCH Release for latch ") + latchText + " with count 0 by requestor tracer(0).",
       })
    EXPECT_NE(trace.find(line), std::string::npos) << line << "\n" << trace;
  // Covers both untraced names, since each would follow the word "requestor" with "unknown".
  EXPECT_EQ(trace.find("requestor unknown"), std::string::npos) << trace;

  DestroyLatch(&latch);
  pkDestroyMutex(&mutex);
}

}  // namespace
