// The thread package in the test process: numbers, names, parents, join and
// detach, the descriptor cache, the tracking records and SHOW THREADS, the
// delay, the relatives of a thread, the function symbol table and what every
// thread start clears.
#include <cxxabi.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "kernel/pk.h"
#include "kernel/pk_thread_int.h"
#include "tests/kernel/thread_test_util.h"
#include "tests/support/process.h"

namespace {

using zoztest::PollUntil;

// The bound of every wait of a test thread on the test and of the test on a
// thread: past it the test fails with a message instead of hanging.
constexpr int kWaitBoundMs = 20000;

// Waits, on the program's clock, until `flag` is at least `value`. Past the
// bound the test fails, naming `what`, and the wait ends (so the thread
// that waits ends too): false.
bool AwaitFlag(const std::atomic<int>& flag, int value, const char* what) {
  // Reaching a value above the one asked for also counts, so a flag used as a step counter cannot
  // be missed between two polls. ADD_FAILURE records the failure without leaving the function, so
  // the caller gets false and can end its thread in the normal way.
  if (PollUntil([&] { return flag.load() >= value; }, kWaitBoundMs)) return true;
  ADD_FAILURE() << "a test thread waited " << kWaitBoundMs << " ms in vain for " << what;
  return false;
}

// The refusal value of pkJoinThread: all 32 bits set. A thread whose own result is -1, such as
// GatedThread after a wait in vain, joins with the same value, so the tests compare results with
// other numbers.
constexpr uint32_t kNotJoined = static_cast<uint32_t>(-1);

// Joins thread `number` once it has finished; past the bound the test fails
// and the thread is left unjoined (kNotJoined), so the suite goes on.
uint32_t JoinWithin(int number) {
  // The table is polled instead of joining at once because pkJoinThread blocks until the thread
  // ends, with no bound of its own. Each poll takes a fresh snapshot, and the join is made only
  // when the entry is finished or gone.
  bool finished = PollUntil(
      [&] {
        pk::ThreadTableInfo info;
        pk::SnapshotThreads(&info);
        for (const pk::ThreadInfo& t : info.threads)
          if (t.number == number) return t.finished == 1;
        return true;  // no longer in the table: the join answers at once
      },
      kWaitBoundMs);
  if (!finished) {
    ADD_FAILURE() << "thread " << number << " did not end within " << kWaitBoundMs << " ms";
    return kNotJoined;
  }
  return pkJoinThread(number);
}

// A thread that waits until its gate opens and then returns `result`.
struct Gate {
  // May be set before the thread starts; the thread then passes its gate without waiting.
  std::atomic<int> open{0};
  std::atomic<int> started{0};
  // Not atomic, so it is set before the thread is started. The thread holds only a pointer to the
  // gate, so the gate has to outlive the thread.
  int result = 0;
};

// The flag decides between two results: the gate's own when it opened, -1 when the wait ran out,
// so a timeout also shows up in the value that a join returns.
int GatedThread(void* argument) {
  auto* gate = static_cast<Gate*>(argument);
  gate->started.store(1);
  if (!AwaitFlag(gate->open, 1, "its gate to open")) return -1;
  return gate->result;
}

pk::ThreadTableInfo Snapshot() {
  pk::ThreadTableInfo info;
  pk::SnapshotThreads(&info);
  return info;
}

// The pointer leads into the vector of the snapshot passed in. Keep that snapshot in a variable
// while the pointer is used; a temporary one lasts only to the end of the full expression. Null
// means the number had no entry when the snapshot was taken.
const pk::ThreadInfo* Find(const pk::ThreadTableInfo& info, int number) {
  for (const pk::ThreadInfo& t : info.threads)
    if (t.number == number) return &t;
  return nullptr;
}

// Gives -1 and a test failure if the start is refused. On success the number belongs to the
// caller, who has to join or detach it and keep the gate alive until the thread has ended.
int Start(Gate* gate, const char* name = "GatedThread") {
  int number = -1;
  EXPECT_EQ(pkBeginNamedThread(GatedThread, gate, nullptr, &number, name), 0);
  return number;
}

// The set-up runs once for the whole suite, and the thread table belongs to the process. Tests
// therefore share it: a thread left behind by one is still counted in the snapshots of the next,
// which is why counts are compared with an earlier reading.
class ThreadPackage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zoztest::EnsureThreadPackage(); }
};

// ---------------------------------------------------------------------------
// Numbers, names and parents
// ---------------------------------------------------------------------------

struct NameCase {
  std::string given;
  std::string kept;
};

int NameRecorder(void* argument) {
  // The thread looks up its own number and then the name under that number, so the name is the one
  // the package stored and not the string given to the start call. A null name is made visible as
  // text instead of being copied into the string.
  auto* out = static_cast<std::string*>(argument);
  const char* name = pkGetThreadName(pkGetThreadId());
  *out = name != nullptr ? name : "<null>";
  return 0;
}

TEST_F(ThreadPackage, NamesAreCutAtThirtyTwoCharacters) {
  // Thirty-two characters are the longest name kept whole. The last name has 40 characters and
  // loses its final 8, which leaves it ending in "Onl". An empty name stays empty and does not
  // become null.
  const NameCase cases[] = {
      {"SmSessionThread", "SmSessionThread"},
      {"", ""},
      {std::string(32, 'a'), std::string(32, 'a')},
      {"AdmContextThreadsCaptureChildOnly1234567", "AdmContextThreadsCaptureChildOnl"},
  };
  for (const NameCase& c : cases) {
    // Written by the thread and read only after the join, which orders the two accesses without a
    // lock.
    std::string seen;
    int number = -1;
    ASSERT_EQ(pkBeginNamedThread(NameRecorder, &seen, nullptr, &number, c.given.c_str()), 0);
    EXPECT_EQ(JoinWithin(number), 0u);
    EXPECT_EQ(seen, c.kept) << "given \"" << c.given << "\"";
  }
}

TEST_F(ThreadPackage, TheMasterIsThreadZeroNamedMain) {
  EXPECT_EQ(pkGetThreadId(), 0);
  EXPECT_STREQ(pkGetThreadName(0), "main");
}

int ForeignThreadId(void* argument) {
  // Not called through the package: the caller has no number.
  *static_cast<int*>(argument) = pkGetThreadId();
  return 0;
}

TEST_F(ThreadPackage, AThreadOutsideThePackageHasNoNumber) {
  int seen = 0;
  pthread_t thread;
  // Started with pthread_create directly, so the package has given this thread no number and the
  // lookup has to answer -1. The start value 0 would be the master's number, so an untouched
  // variable cannot pass for the right answer.
  ASSERT_EQ(pthread_create(
                &thread, nullptr,
                [](void* a) -> void* {
                  ForeignThreadId(a);
                  return nullptr;
                },
                &seen),
            0);
  pthread_join(thread, nullptr);
  EXPECT_EQ(seen, -1);
}

TEST_F(ThreadPackage, AFreedNumberIsTheNextOneGiven) {
  Gate a, b, c;
  int na = Start(&a), nb = Start(&b), nc = Start(&c);
  // The order matters for the reuse below. With the numbers 1, 2 and 3, joining 2 while 1 and 3
  // still run leaves a gap, and the next start has to fill it with 2 instead of going on to 4.
  ASSERT_LT(na, nb);
  ASSERT_LT(nb, nc);
  b.open = 1;
  EXPECT_EQ(JoinWithin(nb), 0u);
  Gate d;
  EXPECT_EQ(Start(&d), nb);
  a.open = c.open = d.open = 1;
  JoinWithin(na);
  JoinWithin(nc);
  // This number now belongs to the thread of the fourth gate; the thread that had it first was
  // joined above.
  JoinWithin(nb);
}

TEST_F(ThreadPackage, ANullEntryIsRefused) {
  // A marker value: a refused start must leave the caller's number variable as it was.
  int number = 12345;
  EXPECT_EQ(pkBeginNamedThread(nullptr, nullptr, nullptr, &number, "Nothing"), -1);
  EXPECT_EQ(number, 12345);
}

struct ParentTest {
  Gate childGate;
  // Stays -1 until the parent has started its child. The test waits for a value above 0, since 0
  // is the master's number.
  std::atomic<int> child{-1};
  std::atomic<int> release{0};
};

int ParentThread(void* argument) {
  auto* p = static_cast<ParentTest*>(argument);
  int number = -1;
  pkBeginNamedThread(GatedThread, &p->childGate, nullptr, &number, "ChildThread");
  // Stored only after the start call has returned, so a test that sees the number can look it up
  // in the table.
  p->child.store(number);
  AwaitFlag(p->release, 1, "the parent's release");
  return 0;  // ends without joining: the child loses its parent
}

TEST_F(ThreadPackage, AChildKeepsItsParentUntilTheParentEnds) {
  ParentTest p;
  int parent = -1;
  ASSERT_EQ(pkBeginNamedThread(ParentThread, &p, nullptr, &parent, "ParentThread"), 0);
  ASSERT_TRUE(PollUntil([&] { return p.child.load() > 0; }));
  int child = p.child.load();
  {
    // Both threads are held by their flags here, so neither entry can vanish between the snapshot
    // and the checks. The test runs on the master, hence parent 0 for the first thread.
    auto info = Snapshot();
    ASSERT_NE(Find(info, parent), nullptr);
    ASSERT_NE(Find(info, child), nullptr);
    EXPECT_EQ(Find(info, parent)->parent, 0);
    EXPECT_EQ(Find(info, child)->parent, parent);
  }
  p.release = 1;
  EXPECT_EQ(JoinWithin(parent), 0u);
  auto info = Snapshot();
  ASSERT_NE(Find(info, child), nullptr);
  // The child is still behind its gate, so its entry outlives the parent's. Its parent number
  // falls back to 0, which would otherwise name an entry that is free to be given to an unrelated
  // thread.
  EXPECT_EQ(Find(info, child)->parent, 0);
  p.childGate.open = 1;
  JoinWithin(child);
}

// ---------------------------------------------------------------------------
// Join and detach
// ---------------------------------------------------------------------------

int ExitDeep(int result) {
  // Ends the calling thread from inside a nested call; control does not come back, so there is
  // nothing to return. The value given here becomes the join result.
  pkExitThread(result);
}

int ExitingThread(void* argument) {
  ExitDeep(*static_cast<int*>(argument));
  return 99;  // not reached
}

TEST_F(ThreadPackage, JoinGivesTheResult) {
  Gate gate;
  gate.result = 42;
  gate.open = 1;
  // The gate is already open at the start, so the result is the only thing the thread has to
  // deliver.
  EXPECT_EQ(JoinWithin(Start(&gate)), 42u);

  int value = -7;
  int number = -1;
  ASSERT_EQ(pkBeginNamedThread(ExitingThread, &value, nullptr, &number, "ExitingThread"), 0);
  // Join results are unsigned 32-bit values, so -7 arrives as 4294967289. A 99 here would mean
  // that the exit call had returned into the thread's function.
  EXPECT_EQ(JoinWithin(number), static_cast<uint32_t>(-7));
}

TEST_F(ThreadPackage, AFinishedThreadIsAZombieUntilJoined) {
  Gate gate;
  gate.result = 5;
  gate.open = 1;
  // Taken before the start and used as a base, since threads of other tests may already be
  // counted.
  int before = Snapshot().zombieThreads;
  int number = Start(&gate);
  // Finished but not joined is the state wanted here: the entry is still present, with its
  // finished mark set, and holds the result for a later join.
  ASSERT_TRUE(PollUntil([&] {
    auto info = Snapshot();
    const pk::ThreadInfo* t = Find(info, number);
    return t != nullptr && t->finished == 1;
  }));
  EXPECT_EQ(Snapshot().zombieThreads, before + 1);
  EXPECT_EQ(JoinWithin(number), 5u);
  auto info = Snapshot();
  EXPECT_EQ(info.zombieThreads, before);
  EXPECT_EQ(Find(info, number), nullptr);
}

TEST_F(ThreadPackage, IneligibleNumbersAreNotJoined) {
  Gate gate;
  int running = Start(&gate);
  int size = Snapshot().tableSize;
  // An entry of the table without a descriptor.
  int unused = -1;
  auto info = Snapshot();
  // Starts at 1 because 0 is the master. The first number without an entry in the snapshot is a
  // free place inside the table, a different case from a number outside it.
  for (int n = 1; n < size && unused < 0; ++n)
    if (Find(info, n) == nullptr) unused = n;
  ASSERT_GT(unused, 0);
  const struct {
    const char* what;
    int number;
  } cases[] = {
      {"the master", 0}, {"a negative number", -3}, {"the table size", size}, {"beyond the table", size + 100},
      {"a free entry", unused},
  };
  // Valid numbers run from 0 to size - 1, so the table size itself is the first one too high. Each
  // call has to answer at once; the only thread started here is still waiting at its gate.
  for (const auto& c : cases) EXPECT_EQ(pkJoinThread(c.number), kNotJoined) << c.what;
  // The running thread was not touched.
  auto after = Snapshot();
  ASSERT_NE(Find(after, running), nullptr);
  EXPECT_EQ(Find(after, running)->joining, 0);
  gate.open = 1;
  EXPECT_EQ(JoinWithin(running), 0u);
}

// Passes the join result on as its own: 17 from the target becomes 17 from the joiner, and a
// refusal would become -1.
int JoinerThread(void* argument) { return static_cast<int>(pkJoinThread(*static_cast<int*>(argument))); }

TEST_F(ThreadPackage, AThreadBeingJoinedCannotBeJoinedOrDetachedAgain) {
  Gate gate;
  gate.result = 17;
  int target = Start(&gate);
  int joiner = -1;
  ASSERT_EQ(pkBeginNamedThread(JoinerThread, &target, nullptr, &joiner, "JoinerThread"), 0);
  // The joining mark shows that the first join has claimed the target. Without this wait the
  // test's own join could come first and block, because the gate is still closed.
  ASSERT_TRUE(PollUntil([&] {
    auto info = Snapshot();
    const pk::ThreadInfo* t = Find(info, target);
    return t != nullptr && t->joining == 1;
  }));
  EXPECT_EQ(pkJoinThread(target), kNotJoined);
  // This call has no result to check, so its refusal is read from the table: the detached mark has
  // to stay 0.
  pkDetachThread(target);
  {
    auto info = Snapshot();
    ASSERT_NE(Find(info, target), nullptr);
    EXPECT_EQ(Find(info, target)->detached, 0);
  }
  gate.open = 1;
  // The first joiner still gets the result.
  EXPECT_EQ(JoinWithin(joiner), 17u);
}

TEST_F(ThreadPackage, ADetachedThreadCannotBeJoinedAndFreesItsNumberWhenItEnds) {
  Gate gate;
  int number = Start(&gate);
  pkDetachThread(number);
  EXPECT_EQ(pkJoinThread(number), kNotJoined);
  gate.open = 1;
  // Nobody joins this thread, so the entry has to go away by itself when the function returns.
  // That takes place at a moment the test cannot know, hence the polling.
  ASSERT_TRUE(PollUntil([&] {
    auto info = Snapshot();
    return Find(info, number) == nullptr;
  }));
}

TEST_F(ThreadPackage, DetachingAFinishedThreadFreesItsNumberAtOnce) {
  Gate gate;
  gate.open = 1;
  int number = Start(&gate);
  ASSERT_TRUE(PollUntil([&] {
    auto info = Snapshot();
    const pk::ThreadInfo* t = Find(info, number);
    return t != nullptr && t->finished == 1;
  }));
  // Read once the thread is known to be finished, so this count includes it, and detaching must
  // lower the count by exactly one.
  int zombies = Snapshot().zombieThreads;
  pkDetachThread(number);
  auto info = Snapshot();
  EXPECT_EQ(Find(info, number), nullptr);
  EXPECT_EQ(info.zombieThreads, zombies - 1);
  Gate next;
  next.open = 1;
  // The number can be given again straight after the detach, with no wait in between; the polling
  // of the test above is needed only when the thread still runs.
  EXPECT_EQ(Start(&next), number);
  JoinWithin(number);
}

TEST_F(ThreadPackage, AtMostEightDescriptorsAreKeptForReuse) {
  Gate gates[10];
  int numbers[10];
  for (int i = 0; i < 10; ++i) {
    gates[i].open = 1;
    numbers[i] = Start(&gates[i]);
  }
  // A finished thread keeps its entry until it is joined, so ten descriptors are in use when this
  // loop starts, even if some threads ended early. The joins give back ten, of which eight are
  // kept.
  for (int n : numbers) JoinWithin(n);
  EXPECT_EQ(Snapshot().cachedDescriptors, 8);
}

// ---------------------------------------------------------------------------
// Tracking records and SHOW THREADS
// ---------------------------------------------------------------------------

MutexHandle Fake(uintptr_t n) { return reinterpret_cast<MutexHandle>(0x7100 + n * 16); }

// Keeps only handles from 0x7100 up to, but not including, 0x7500, the range of the first 64
// made-up ones. Real mutexes that the thread may hold at the moment of the snapshot are thereby
// left out of the counts.
std::vector<MutexHandle> HeldFakes(int number) {
  std::vector<MutexHandle> held;
  auto info = Snapshot();
  const pk::ThreadInfo* t = Find(info, number);
  if (t == nullptr) return held;
  for (const auto& h : t->holding) {
    uintptr_t v = reinterpret_cast<uintptr_t>(h.mutex);
    if (v >= 0x7100 && v < 0x7100 + 64 * 16) held.push_back(h.mutex);
  }
  return held;
}

// A thread that runs tracking calls step by step on command, so that the
// test reads its records between the steps (the test's own thread would
// change its records by taking the table mutex to read them).
struct TrackingSteps {
  // One more than the sixteen that a thread's record can hold, so that the last one meets a full
  // record.
  MutexHandle m[17];
  ConditionHandle condition = reinterpret_cast<ConditionHandle>(0x9900);
  void* caller = reinterpret_cast<void*>(0x1234);
  // The test raises this to the number of the step it wants, and the thread answers by setting the
  // other counter to the same number. Between the two the thread does no tracking calls, so its
  // records stand still while they are read.
  std::atomic<int> asked{0};
  std::atomic<int> done{0};
};

int TrackingThread(void* argument) {
  auto* t = static_cast<TrackingSteps*>(argument);
  for (int step = 1; step <= 5; ++step) {
    if (!AwaitFlag(t->asked, step, "the next tracking step")) return -1;
    switch (step) {
      case 1:
        PkTrackMutexWait(&t->m[0], t->caller);
        break;
      case 2:
        // The first of these acquires the mutex announced in step 1, which has to clear the
        // acquiring mark. The seventeenth finds the record full and is left out.
        for (int i = 0; i < 17; ++i) PkTrackMutexAcquired(&t->m[i], t->caller);
        break;
      case 3:
        PkTrackCondWait(&t->condition, &t->m[3], t->caller);
        break;
      case 4:
        // Only the condition is passed, so the mutex to be put back among those held has to come
        // from the record made by the wait in step 3.
        PkTrackCondReady(&t->condition);
        break;
      case 5:
        // Index 16 comes first although it was not recorded: releasing an unknown mutex must not
        // disturb the sixteen others.
        for (int i = 16; i >= 0; --i) PkTrackMutexRelease(&t->m[i]);
        break;
    }
    t->done = step;
  }
  return 0;
}

TEST_F(ThreadPackage, TrackingRecordsFollowTheMutexesOfTheCaller) {
  TrackingSteps t;
  for (int i = 0; i < 17; ++i) t.m[i] = Fake(static_cast<uintptr_t>(i));
  int number = -1;
  ASSERT_EQ(pkBeginNamedThread(TrackingThread, &t, nullptr, &number, "TrackingThread"), 0);
  // Returns false if the thread does not report the step in time. Steps have to be asked for in
  // order, one at a time, because the thread runs each number once.
  auto step = [&](int n) {
    t.asked = n;
    return PollUntil([&] { return t.done.load() == n; });
  };

  ASSERT_TRUE(step(1));
  {
    auto info = Snapshot();
    ASSERT_TRUE(Find(info, number)->acquiring);
    EXPECT_EQ(Find(info, number)->acquiringRecord.mutex, t.m[0]);
    EXPECT_EQ(Find(info, number)->acquiringRecord.caller, t.caller);
  }
  // Sixteen are recorded; a seventeenth is not.
  ASSERT_TRUE(step(2));
  EXPECT_FALSE(Find(Snapshot(), number)->acquiring);
  std::vector<MutexHandle> held = HeldFakes(number);
  ASSERT_EQ(held.size(), 16u);
  // Held mutexes are listed in the order they were acquired, so the ends are the first and the
  // sixteenth.
  EXPECT_EQ(held.front(), t.m[0]);
  EXPECT_EQ(held.back(), t.m[15]);

  // A condition wait gives its mutex up and names it with the condition.
  ASSERT_TRUE(step(3));
  {
    auto info = Snapshot();
    const pk::ThreadInfo* w = Find(info, number);
    ASSERT_TRUE(w->awaiting);
    EXPECT_EQ(w->awaitMutex, t.m[3]);
    EXPECT_EQ(w->awaitCondition, t.condition);
    EXPECT_EQ(w->awaitCaller, t.caller);
    held = HeldFakes(number);
    EXPECT_EQ(held.size(), 15u);
    EXPECT_EQ(std::find(held.begin(), held.end(), t.m[3]), held.end());
  }
  // Woken, it holds the mutex again.
  ASSERT_TRUE(step(4));
  EXPECT_FALSE(Find(Snapshot(), number)->awaiting);
  held = HeldFakes(number);
  // Only the number and the presence of the mutex are checked here, not its place in the list
  // after it is taken back.
  EXPECT_EQ(held.size(), 16u);
  EXPECT_NE(std::find(held.begin(), held.end(), t.m[3]), held.end());

  ASSERT_TRUE(step(5));
  EXPECT_TRUE(HeldFakes(number).empty());
  EXPECT_EQ(JoinWithin(number), 0u);
}

struct MutexTest {
  MutexHandle mutex = nullptr;
  ConditionHandle condition = nullptr;
  // Set to 1 by a thread once it holds the mutex. The test resets it before it uses the object for
  // a second thread.
  std::atomic<int> stage{0};
  std::atomic<int> release{0};
};

int HoldMutexThread(void* argument) {
  auto* t = static_cast<MutexTest*>(argument);
  pkAcquireMutex(&t->mutex);
  // Set after the acquire, so that when the test starts the waiting thread the mutex is surely
  // taken and that thread has to block.
  t->stage = 1;
  AwaitFlag(t->release, 1, "the holder's release");
  pkReleaseMutex(&t->mutex);
  return 0;
}

int WaitMutexThread(void* argument) {
  auto* t = static_cast<MutexTest*>(argument);
  pkAcquireMutex(&t->mutex);
  pkReleaseMutex(&t->mutex);
  return 0;
}

int AwaitConditionThread(void* argument) {
  auto* t = static_cast<MutexTest*>(argument);
  pkAcquireMutex(&t->mutex);
  t->stage = 1;
  // One end time for the whole loop. After 5000 ms have gone by, the next wait gets the 15000 ms
  // that remain, so repeated wake-ups cannot stretch the total.
  int64_t end = pkMonotonicMs() + kWaitBoundMs;
  // The flag is tested again after every return of the wait, because a condition wait may also end
  // on its time limit or without a signal.
  while (t->release.load() == 0) {
    int64_t left = end - pkMonotonicMs();
    if (left <= 0) {
      ADD_FAILURE() << "the condition was not signalled within " << kWaitBoundMs << " ms";
      break;
    }
    pkTimedWaitCondition(&t->condition, &t->mutex, left);
  }
  pkReleaseMutex(&t->mutex);
  return 0;
}

std::string ShowThreadsText() {
  pk::ThreadTableInfo info;
  pk::SnapshotThreads(&info);
  std::string text;
  for (const std::string& line : pk::FormatShowThreads(info)) text += line + "\n";
  return text;
}

// Upper-case digits without a leading 0x, as the report prints addresses: 0xAB10 gives "AB10".
std::string Hex(const void* p) {
  char buffer[32];
  std::snprintf(buffer, sizeof(buffer), "%lX", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)));
  return buffer;
}

TEST_F(ThreadPackage, ShowThreadsNamesWhatEachThreadHoldsAndWaitsFor) {
  MutexTest t;
  pkCreateMutex(&t.mutex);
  pkCreateCondition(&t.condition);
  int holder = -1;
  int waiter = -1;
  ASSERT_EQ(pkBeginNamedThread(HoldMutexThread, &t, nullptr, &holder, "HoldMutexThread"), 0);
  ASSERT_TRUE(PollUntil([&] { return t.stage.load() == 1; }));
  ASSERT_EQ(pkBeginNamedThread(WaitMutexThread, &t, nullptr, &waiter, "WaitMutexThread"), 0);
  // The stage flag cannot help here, as the waiter blocks before it could report anything. The
  // acquiring mark in the table shows that it has reached the mutex.
  ASSERT_TRUE(PollUntil([&] {
    auto info = Snapshot();
    const pk::ThreadInfo* w = Find(info, waiter);
    return w != nullptr && w->acquiring;
  }));
  std::string text = ShowThreadsText();
  // The caller recorded by the mutex operations is named by the symbol table.
  EXPECT_NE(text.find("Thread " + std::to_string(holder) + ": HoldMutexThread\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  Holding mutex " + Hex(t.mutex) + ", acquired at "), std::string::npos) << text;
  // The symbol's own text ends in "(void*)", so the second closing parenthesis belongs to the
  // report line around it. The search starts at the function's name and leaves out the namespace
  // printed before it.
  EXPECT_NE(text.find("HoldMutexThread(void*))"), std::string::npos) << text;
  EXPECT_NE(text.find("  Acquiring mutex " + Hex(t.mutex) + " at "), std::string::npos) << text;
  EXPECT_NE(text.find("WaitMutexThread(void*))"), std::string::npos) << text;
  t.release = 1;
  JoinWithin(holder);
  JoinWithin(waiter);

  // Both threads have been joined, so nothing else reads these flags while they are set back for
  // the second half.
  t.stage = 0;
  t.release = 0;
  int awaiter = -1;
  ASSERT_EQ(pkBeginNamedThread(AwaitConditionThread, &t, nullptr, &awaiter, "AwaitConditionThread"), 0);
  // The stage flag would be too early a sign: it is set before the wait begins. The awaiting mark
  // appears only once the thread has entered the condition wait.
  ASSERT_TRUE(PollUntil([&] {
    auto info = Snapshot();
    const pk::ThreadInfo* w = Find(info, awaiter);
    return w != nullptr && w->awaiting;
  }));
  text = ShowThreadsText();
  EXPECT_NE(text.find("  Awaiting cond " + Hex(t.condition) + " (using mutex " + Hex(t.mutex) + ") at "),
            std::string::npos)
      << text;
  // The flag is changed and the condition signalled while the mutex is held. The waiting thread
  // tests the flag under the same mutex, so the signal cannot fall between its test and its wait.
  pkAcquireMutex(&t.mutex);
  t.release = 1;
  pkSignalCondition(&t.condition);
  pkReleaseMutex(&t.mutex);
  JoinWithin(awaiter);
  pkDestroyCondition(&t.condition);
  pkDestroyMutex(&t.mutex);
}

TEST_F(ThreadPackage, ShowThreadsOpensAndEndsWithTheSummary) {
  Gate gate;
  int number = Start(&gate, "SummaryThread");
  pk::ThreadTableInfo info;
  // The text and the expected numbers come from the same snapshot, so threads that start or end
  // meanwhile cannot make them differ.
  pk::SnapshotThreads(&info);
  std::vector<std::string> lines = pk::FormatShowThreads(info);
  std::vector<std::string> summary = {
      "Server PID:         " + std::to_string(getpid()),
      "",
      "Thread table size:  " + std::to_string(info.tableSize),
      "Active threads:     " + std::to_string(info.activeThreads),
      "Zombie threads:     " + std::to_string(info.zombieThreads),
      "Cached descriptors: " + std::to_string(info.cachedDescriptors),
      "",
  };
  // The summary has seven lines and is expected at both ends, so at least fourteen are needed for
  // the ranges below to lie inside the vector without overlapping.
  ASSERT_GE(lines.size(), 2 * summary.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 7), summary);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 7, lines.end()), summary);
  EXPECT_EQ(lines[7], "Thread 0: main");
  bool found = false;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i] != "Thread " + std::to_string(number) + ": SummaryThread") continue;
    found = true;
    // Searching backwards from position 0 only matches at the start of the line. The tid differs
    // from run to run, so just its label is checked.
    EXPECT_EQ(lines[i + 1].rfind("  tid=", 0), 0u);
    EXPECT_NE(lines[i + 1].find(", parent=0, detached=0, zombie=0, joining=0, result=0, session=0"),
              std::string::npos)
        << lines[i + 1];
  }
  EXPECT_TRUE(found);
  // At least the master and the thread started above.
  EXPECT_GE(info.activeThreads, 2);
  gate.open = 1;
  JoinWithin(number);
}

int SessionThread(void* argument) {
  // The result is 0 when the call gives back the pointer passed to it. Only the marker's address
  // matters, not its value.
  return pkThreadSession(argument) == argument ? 0 : 1;
}

TEST_F(ThreadPackage, TheSessionOfAThreadIsRecorded) {
  int marker = 0;
  int number = -1;
  ASSERT_EQ(pkBeginNamedThread(SessionThread, &marker, nullptr, &number, "SessionThread"), 0);
  EXPECT_EQ(JoinWithin(number), 0u);
}

// ---------------------------------------------------------------------------
// Delay
// ---------------------------------------------------------------------------

struct DelayScript {
  int64_t advanceMs = 0;         // the clock moves on this much during the first wait
  std::vector<int64_t> waits;    // real milliseconds asked for
};
// The replacement wait receives nothing but a number of milliseconds, so it finds its script here.
// It has to be set before the delay is called.
DelayScript* gScript = nullptr;

int ScriptedWait(int64_t realMs) {
  gScript->waits.push_back(realMs);
  if (gScript->waits.size() == 1) {
    // Interrupted, after the clock has moved on.
    pkSetClockForTest(1e-9, gScript->advanceMs);
    // Set last, so that moving the clock cannot overwrite it. Together with -1 it looks like a
    // sleep cut short by a signal; later calls return 0, a wait that ran to its end.
    errno = EINTR;
    return -1;
  }
  return 0;
}

TEST_F(ThreadPackage, AnInterruptedDelayWaitsWhatWholeSecondsLeave) {
  // The delay asked for is 1500 ms. After an interruption 1000 ms on, 500 ms remain; 2000 ms on,
  // the time is already past and no second wait follows; with no second gone, the whole 1500 ms
  // are asked for again.
  const struct {
    int64_t advanceMs;
    std::vector<int64_t> waits;
  } cases[] = {
      {0, {1500, 1500}},    // no whole second has passed: the full time again
      {1000, {1500, 500}},  // one second has passed: the rest
      {2000, {1500}},       // the time is over
  };
  for (const auto& c : cases) {
    DelayScript script;
    script.advanceMs = c.advanceMs;
    gScript = &script;
    // The clock all but stands still, so that whole seconds pass only as the
    // script moves it; waits are then asked for in real milliseconds.
    pkSetClockForTest(1e-9, 0);
    // Converted while the slowed clock is in force, because the real length of a wait depends on
    // the rate. After the clock is set back the same call would be working with another rate.
    std::vector<int64_t> expected;
    for (int64_t ms : c.waits) expected.push_back(pkRealWaitMs(ms));
    pk::SetDelayWaitForTest(ScriptedWait);
    pkDelayThread(1500);
    // The real wait and the normal clock are put back before the check, so a failed comparison
    // does not leave them changed for later tests.
    pk::SetDelayWaitForTest(nullptr);
    pkSetClockForTest(1, 0);
    EXPECT_EQ(script.waits, expected) << "advance " << c.advanceMs;
  }
  gScript = nullptr;
}

TEST_F(ThreadPackage, ADelayWaitsOnTheProgramClock) {
  // Ten seconds of the program's clock at a thousand times the real speed.
  pkSetClockForTest(1000, 0);
  // Ten thousand program milliseconds at this rate take about ten real ones. Both readings are
  // made before the rate is set back, since their difference means nothing across two scales.
  int64_t before = pkMonotonicMs();
  pkDelayThread(10000);
  int64_t after = pkMonotonicMs();
  pkSetClockForTest(1, 0);
  EXPECT_GE(after - before, 10000);
}

// ---------------------------------------------------------------------------
// Relatives for context reports
// ---------------------------------------------------------------------------

struct Family {
  std::atomic<int> release{0};
  std::atomic<int> t2{-1}, t3{-1}, t4{-1};
};
// The family's threads are started with a null argument and reach their shared data through this
// pointer. It therefore has to be set before the first start and stay set until the last of them
// has ended.
Family* gFamily = nullptr;

int WaitRelease() {
  AwaitFlag(gFamily->release, 1, "the family's release");
  return 0;
}

int GrandchildThread(void*) { return WaitRelease(); }

int MiddleThread(void*) {
  int n = -1;
  pkBeginNamedThread(GrandchildThread, nullptr, nullptr, &n, "GrandchildThread");
  gFamily->t4 = n;
  WaitRelease();
  // The wait for the release is bounded in each of these threads, so this plain join ends too.
  // Joining before returning also keeps the parent link in place until the child is done.
  pkJoinThread(n);
  return 0;
}

int TopThread(void*) {
  int a = -1, b = -1;
  pkBeginNamedThread(MiddleThread, nullptr, nullptr, &a, "MiddleThread");
  // Runs the same function as the grandchild but is a direct child, so the tree has two threads in
  // its first generation and one in its second.
  pkBeginNamedThread(GrandchildThread, nullptr, nullptr, &b, "SecondChildThread");
  gFamily->t2 = a;
  gFamily->t3 = b;
  WaitRelease();
  pkJoinThread(a);
  pkJoinThread(b);
  return 0;
}

// Turns each relative into {number, depth, related}, so that whole lists can be compared, order
// included, and printed by the test framework on a mismatch.
std::vector<std::vector<int>> Rows(const std::vector<pk::Relative>& relatives) {
  std::vector<std::vector<int>> rows;
  for (const pk::Relative& r : relatives) rows.push_back({r.number, r.depth, r.related});
  return rows;
}

TEST_F(ThreadPackage, RelativesAreFoundGenerationByGeneration) {
  Family family;
  gFamily = &family;
  int t1 = -1;
  ASSERT_EQ(pkBeginNamedThread(TopThread, nullptr, nullptr, &t1, "TopThread"), 0);
  ASSERT_TRUE(PollUntil([&] { return family.t2 > 0 && family.t3 > 0 && family.t4 > 0; }));
  int t2 = family.t2, t3 = family.t3, t4 = family.t4;

  std::vector<pk::Relative> up, down;
  pk::CollectRelatives(t1, &up, &down);
  EXPECT_TRUE(up.empty());  // its parent is the master, which is not listed
  // Nearest generation first. With the numbers 1 to 4 the rows are {2, 1, 1}, {3, 1, 1} and {4, 2,
  // 2}: going down, the third value is the parent of the thread in the row.
  std::vector<std::vector<int>> expectedDown = {{t2, 1, t1}, {t3, 1, t1}, {t4, 2, t2}};
  // Within one generation the lower number comes first, so the first two rows change places if the
  // second child received the lower number.
  if (t3 < t2) expectedDown = {{t3, 1, t1}, {t2, 1, t1}, {t4, 2, t2}};
  EXPECT_EQ(Rows(down), expectedDown);

  // The vectors still hold the rows of the first call, so this also shows that old contents are
  // dropped. Going up, the third value is the child through which the ancestor was reached: {2, 1,
  // 4}, then {1, 2, 2}.
  pk::CollectRelatives(t4, &up, &down);
  EXPECT_TRUE(down.empty());
  EXPECT_EQ(Rows(up), (std::vector<std::vector<int>>{{t2, 1, t4}, {t1, 2, t2}}));
  ASSERT_EQ(up.size(), 2u);
  EXPECT_EQ(up[0].name, "MiddleThread");
  EXPECT_EQ(up[1].name, "TopThread");

  // The public call names the thread in its entry.
  contextThread entry{};
  entry.threadId = t2;
  contextThread* ancestors = nullptr;
  contextThread* descendants = nullptr;
  EXPECT_EQ(pkGetContextThreads(&entry, &ancestors, &descendants, 1), 0);
  ASSERT_NE(entry.threadName, nullptr);
  EXPECT_STREQ(entry.threadName, "MiddleThread");
  // The name in the entry was allocated for the caller, who gives it back with PK_FREE.
  PK_FREE(entry.threadName);
  contextThread unknown{};
  unknown.threadId = Snapshot().tableSize + 5;
  EXPECT_EQ(pkGetContextThreads(&unknown, &ancestors, &descendants, 0), -1);

  // One flag releases all four threads. Joining the top one is enough, because it joins its two
  // children first and the middle one joins the grandchild; only then may the family go out of
  // scope.
  family.release = 1;
  JoinWithin(t1);
  gFamily = nullptr;
}

// ---------------------------------------------------------------------------
// Function symbol table
// ---------------------------------------------------------------------------

}  // namespace

namespace symprobe {
// Kept out of line so that the function has a body and an address of its own, and outside the
// unnamed namespace so that its readable name is exactly the one expected below.
__attribute__((noinline)) int ProbeFunction(int x) { return x * 3 + 1; }
}  // namespace symprobe

namespace {

TEST_F(ThreadPackage, FunctionNamesComeFromTheExecutable) {
  void* address = reinterpret_cast<void*>(&symprobe::ProbeFunction);
  EXPECT_STREQ(PkGetFuncName(address), "symprobe::ProbeFunction(int)");
  // An address inside a function, not just its first byte, must lead to the name, as recorded
  // callers are return addresses in the middle of code.
  EXPECT_STREQ(PkGetFuncName(static_cast<char*>(address) + 1), "symprobe::ProbeFunction(int)");
  EXPECT_STREQ(PkGetFuncName(nullptr), "*UNKNOWN*");
  int onTheStack = 0;
  EXPECT_STREQ(PkGetFuncName(&onTheStack), "*UNKNOWN*");
  EXPECT_EQ(PkWhoCalledMe(nullptr), nullptr);
}

// A small ELF64 file: the file header, then the section contents, then the
// section headers (null, .shstrtab, .symtab, .strtab and any extra).
struct ElfSection {
  std::string name;
  std::string data;
  uint32_t nameOffset = 0;  // filled by the builder unless overridden
  bool overrideName = false;
};

// Writes the lowest byte first: 0x2000 in two bytes becomes 00 20. The string must already reach
// to at + bytes, since nothing is appended.
void Put(std::string* s, size_t at, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) (*s)[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// One 24-byte ELF64 symbol: name offset at 0, binding and type in byte 4, section index at 6,
// address at 8, size at 16. Type 2, a function, gives 0x12 in byte 4; type 1, an object, gives
// 0x11.
std::string Symbol(uint32_t name, unsigned type, uint64_t value, uint64_t size) {
  std::string s(24, '\0');
  Put(&s, 0, name, 4);
  s[4] = static_cast<char>(0x10 | type);  // global binding
  Put(&s, 6, 1, 2);
  Put(&s, 8, value, 8);
  Put(&s, 16, size, 8);
  return s;
}

struct ElfImage {
  std::vector<ElfSection> sections;  // without the null section
  // Counted as in the file, where the null section is 0. It is thus one more than the position in
  // the vector above.
  int namesIndex = 1;                // index of the section-name table
  bool truncateHeaders = false;
  std::string Build() const {
    std::string names(1, '\0');
    // The table begins with a zero byte, so offset 0 is the empty name. For the good image
    // ".shstrtab" then lies at 1, ".symtab" at 11 and ".strtab" at 19, 27 bytes in all.
    std::vector<uint32_t> nameOffsets;
    for (const ElfSection& s : sections) {
      nameOffsets.push_back(s.overrideName ? s.nameOffset : static_cast<uint32_t>(names.size()));
      names += s.name + '\0';
    }
    std::string file(64, '\0');
    file[0] = 0x7F;
    file[1] = 'E';
    file[2] = 'L';
    file[3] = 'F';
    file[4] = 2;  // 64-bit
    file[5] = 1;  // little-endian
    file[6] = 1;
    Put(&file, 16, 2, 2);  // executable
    Put(&file, 18, 62, 2);
    std::vector<uint64_t> offsets;
    for (const ElfSection& s : sections) {
      // Contents follow the 64-byte header without padding. In the good image the names start at
      // 64, the symbols at 91 and the strings at 235, which puts the section headers at 263.
      offsets.push_back(file.size());
      file += s.name == ".shstrtab" ? names : s.data;
    }
    uint64_t table = file.size();
    std::string headers(64 * (sections.size() + 1), '\0');
    for (size_t i = 0; i < sections.size(); ++i) {
      // Entry 0 is left all zero as the null section, so the first real section is written at byte
      // 64 of the headers.
      size_t at = 64 * (i + 1);
      Put(&headers, at, nameOffsets[i], 4);
      uint64_t size = sections[i].name == ".shstrtab" ? names.size() : sections[i].data.size();
      Put(&headers, at + 24, offsets[i], 8);
      Put(&headers, at + 32, size, 8);
    }
    // With four headers of 64 bytes, the cut keeps 128 of 256, while the file header written below
    // still announces four.
    file += truncateHeaders ? headers.substr(0, headers.size() / 2) : headers;
    // Filled in last, because the place of the section headers is known only after the contents
    // have been laid out.
    Put(&file, 40, table, 8);
    Put(&file, 58, 64, 2);
    Put(&file, 60, sections.size() + 1, 2);
    Put(&file, 62, namesIndex, 2);
    return file;
  }
};

// .strtab: "\0_ZN3foo3barEv\0plain\0object\0"
const std::string kStrings = std::string("\0_ZN3foo3barEv\0plain\0object\0", 28);

ElfImage GoodImage() {
  // The names refer to offsets 1, 15 and 21 of the 28-byte string table; 500 lies outside it. The
  // function at 0x2000 stands before the one at 0x1000, so the reader has to sort, and only these
  // two of the six symbols are to survive.
  std::string symbols = Symbol(0, 0, 0, 0) +              // the null symbol
                        Symbol(1, 2, 0x2000, 0x40) +       // foo::bar()
                        Symbol(15, 2, 0x1000, 0x10) +      // plain
                        Symbol(21, 1, 0x3000, 0x10) +      // an object, not a function
                        Symbol(15, 2, 0x4000, 0) +         // a function without a size
                        Symbol(500, 2, 0x5000, 0x10);      // a name beyond the string table
  ElfImage image;
  // The tests below damage a copy through these positions: 1 is the symbol table and 2 its
  // strings.
  image.sections = {{".shstrtab", ""}, {".symtab", symbols}, {".strtab", kStrings}};
  return image;
}

TEST_F(ThreadPackage, TheSymbolReaderKeepsSizedFunctionsSorted) {
  zoztest::TempDir dir;
  dir.write("good.elf", GoodImage().Build());
  pk::SymbolTable table;
  // The second argument is added to each address in the file: 0x1000 becomes 0x101000.
  ASSERT_EQ(pk::ReadSymbolTable(dir.file("good.elf").c_str(), 0x100000, &table), pk::SYMBOLS_OK);
  ASSERT_EQ(table.count, 2u);
  EXPECT_EQ(table.entries[0].start, 0x101000u);
  EXPECT_STREQ(table.entries[0].name, "plain");
  EXPECT_STREQ(table.entries[1].name, "foo::bar()");
  // A function covers its start up to, but not including, start plus size. With size 0x10 at
  // 0x101000, the address 0x10100F still belongs to it and 0x101010 does not. The last two
  // addresses are those of the object and of the symbol with the bad name.
  const struct {
    uintptr_t address;
    const char* name;
  } lookups[] = {
      {0x101000, "plain"}, {0x10100F, "plain"}, {0x101010, nullptr}, {0x102000, "foo::bar()"},
      {0x10203F, "foo::bar()"}, {0x102040, nullptr}, {0x100FFF, nullptr}, {0x103000, nullptr}, {0x105000, nullptr},
  };
  for (const auto& l : lookups) {
    const char* name = pk::LookupSymbol(table, reinterpret_cast<const void*>(l.address));
    if (l.name == nullptr)
      EXPECT_EQ(name, nullptr) << std::hex << l.address;
    else
      EXPECT_STREQ(name, l.name) << std::hex << l.address;
  }
  pk::FreeSymbolTable(&table);
  EXPECT_EQ(table.count, 0u);
}

TEST_F(ThreadPackage, AnUnreadableSymbolTableLeavesTheTableEmpty) {
  zoztest::TempDir dir;
  // Each image is a fresh good one with a single thing changed, so the code returned can be put
  // down to that change alone.
  ElfImage noSymtab = GoodImage();
  noSymtab.sections[1].name = ".dynsym";
  ElfImage noStrtab = GoodImage();
  noStrtab.sections[2].name = ".dynstr";
  ElfImage nameOutside = GoodImage();
  nameOutside.sections[1].overrideName = true;
  nameOutside.sections[1].nameOffset = 4000;  // beyond the section names
  ElfImage badNamesIndex = GoodImage();
  // The file has four section headers, numbered 0 to 3, so no section 9 exists.
  badNamesIndex.namesIndex = 9;
  ElfImage cutHeaders = GoodImage();
  cutHeaders.truncateHeaders = true;
  std::string elf32 = GoodImage().Build();
  // Byte 4 of an ELF file is its class, and 1 means 32-bit. The rest stays a proper 64-bit image,
  // so this byte alone must cause the refusal.
  elf32[4] = 1;

  // The short file's literal is written in two pieces because a hexadecimal escape takes in every
  // hex digit that follows, and the E of ELF is one.
  const struct {
    const char* what;
    std::string content;
    int expected;
  } cases[] = {
      {"not an ELF file", "#!/bin/sh\necho this is a script of some length\n", pk::SYMBOLS_BAD_HEADER},
      {"a short file", "\x7f" "ELF", pk::SYMBOLS_BAD_HEADER},
      {"a 32-bit file", elf32, pk::SYMBOLS_BAD_HEADER},
      {"section headers cut short", cutHeaders.Build(), pk::SYMBOLS_NO_SECTIONS},
      {"no section-name table", badNamesIndex.Build(), pk::SYMBOLS_NO_SECTION_NAMES},
      {"no .symtab", noSymtab.Build(), pk::SYMBOLS_NO_SYMTAB},
      {"a name offset beyond the section names", nameOutside.Build(), pk::SYMBOLS_NO_SYMTAB},
      {"no .strtab", noStrtab.Build(), pk::SYMBOLS_NO_STRTAB},
  };
  for (const auto& c : cases) {
    dir.write("case.elf", c.content);
    pk::SymbolTable table;
    EXPECT_EQ(pk::ReadSymbolTable(dir.file("case.elf").c_str(), 0, &table), c.expected) << c.what;
    EXPECT_EQ(table.count, 0u) << c.what;
    EXPECT_EQ(table.entries, nullptr) << c.what;
  }
  pk::SymbolTable table;
  EXPECT_EQ(pk::ReadSymbolTable(dir.file("missing.elf").c_str(), 0, &table), pk::SYMBOLS_NO_FILE);
}

// ---------------------------------------------------------------------------
// What a thread's start clears
// ---------------------------------------------------------------------------

// The thread-local objects of the program at `path` with their sizes, by
// name with every parenthesised part taken out ("Fetch(int)::buffer" is
// "Fetch::buffer", "(anonymous namespace)::gRing" is "::gRing").
std::map<std::string, uint64_t> ThreadLocals(const std::string& path) {
  std::map<std::string, uint64_t> found;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    ADD_FAILURE() << "cannot open " << path;
    return found;
  }
  std::string image;
  char chunk[1 << 16];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) image.append(chunk, n);
  std::fclose(file);
  // The length is tested first, so the magic bytes and the header fields are read only when a
  // whole header is there.
  if (image.size() < sizeof(Elf64_Ehdr) || std::memcmp(image.data(), ELFMAG, SELFMAG) != 0) {
    ADD_FAILURE() << path << " is not an ELF file";
    return found;
  }
  const auto* header = reinterpret_cast<const Elf64_Ehdr*>(image.data());
  if (header->e_shoff + header->e_shnum * sizeof(Elf64_Shdr) > image.size()) {
    ADD_FAILURE() << path << " has no whole section table";
    return found;
  }
  const auto* sections = reinterpret_cast<const Elf64_Shdr*>(image.data() + header->e_shoff);
  bool symbolTable = false;
  for (int i = 0; i < header->e_shnum; ++i) {
    if (sections[i].sh_type != SHT_SYMTAB) continue;
    symbolTable = true;
    // The link field of a symbol table's section header holds the index of the string table with
    // its names.
    const char* names = image.data() + sections[sections[i].sh_link].sh_offset;
    const auto* symbols = reinterpret_cast<const Elf64_Sym*>(image.data() + sections[i].sh_offset);
    for (size_t k = 0; k < sections[i].sh_size / sizeof(Elf64_Sym); ++k) {
      if (ELF64_ST_TYPE(symbols[k].st_info) != STT_TLS) continue;
      int status = 0;
      // Gives null and a status other than 0 for a name that is not a mangled one; the raw name is
      // then used. The returned text is allocated with malloc, hence the free, which accepts null
      // as well.
      char* readable = abi::__cxa_demangle(names + symbols[k].st_name, nullptr, nullptr, &status);
      std::string name = status == 0 ? readable : names + symbols[k].st_name;
      std::free(readable);
      std::string plain;
      int depth = 0;
      // The depth goes up before the copy test and down after it, so both parentheses are dropped
      // with what they enclose. Nesting works too: "f(void (*)(int))::b" becomes "f::b".
      for (char c : name) {
        if (c == '(') ++depth;
        if (depth == 0) plain += c;
        if (c == ')') --depth;
      }
      found[plain] = symbols[k].st_size;
    }
  }
  if (!symbolTable) ADD_FAILURE() << path << " has no symbol table";
  return found;
}

// Every thread's start clears the whole of the program's thread-local block
// on the new thread's fresh stack pages, whatever the thread runs: each 4 KB
// of it is a page fault of every thread start. A work buffer that a call
// uses and leaves is the call's own (on its stack), not thread-local. The
// objects listed are those still kept thread-local.
TEST_F(ThreadPackage, TheServerProgramKeepsNoLargeWorkBufferPerThread) {
  // The look-ahead's locks are state the agent's table calls keep from one
  // call to the next, not a work buffer.
  const std::vector<std::string> kept = {"::gLockedAhead"};
  // Reads the server program's own file, not the memory of the test process, so the sizes are
  // those every thread of that program gets.
  std::map<std::string, uint64_t> found = ThreadLocals(zoztest::ProgramPath());
  // The thread package's own number of the caller is one of them.
  EXPECT_EQ(found.count("::tSelfNumber"), 1u);
  std::string list;
  // An object of exactly 4096 bytes already counts. All offenders are gathered into one list, so a
  // single failure names each of them with its size.
  for (const auto& [name, size] : found)
    if (size >= 4096 && std::find(kept.begin(), kept.end(), name) == kept.end())
      list += "\n  " + name + " (" + std::to_string(size) + " bytes)";
  EXPECT_TRUE(list.empty()) << "thread-local objects of 4 KB or more in " << zoztest::ProgramPath() << ":"
                                  << list;
}

}  // namespace
