// Session utilities: the first termination reason, mount points counted per
// node, the media-wait list and the accumulated media time, SHOW SESSIONS and
// SHOW NUMSESSIONS text, the context report, the name text and the session
// transaction thread's end.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "database/dbvec.h"
#include "kernel/pk.h"
#include "kernel/pk_int.h"
#include "contract/sm.h"
#include "contract/sm_desc.h"
#include "session/sm_int.h"
#include "contract/verb.h"
#include "tests/kernel/out_test_support.h"

namespace {

// Upper bound in milliseconds for the polls that wait on another thread. The media time test also
// uses it as slack: a wait of 4000 ms may be measured as anything below 24000 ms on a slow
// machine.
constexpr int kBoundMs = 20000;

std::vector<outtest::TestMessage> UtilMessages() {
  auto messages = outtest::BaseMessages();
  messages.push_back({132, 'E', "P132<%s|%d|%s|%d>", true});
  return messages;
}

// File-level state, because the Abort callback is a plain function pointer that receives only the
// connection handle. SetUp clears both values, and the table test clears the counter again for
// each case.
int g_aborts = 0;
void* g_abortedHandle = nullptr;
void CountAbort(void* handle) {
  g_aborts++;
  g_abortedHandle = handle;
}

class SessionUtilsTest : public ::testing::Test {
 protected:
  // The message service is built in the constructor, but its result is checked in SetUp, since
  // gtest's ASSERT macros need a function returning void.
  SessionUtilsTest() : service_(UtilMessages()) {}

  void SetUp() override {
    ASSERT_TRUE(service_.ok()) << service_.compilerOutput();
    // The session anchor is process-wide. It is saved and cleared so that smInit starts without a
    // session manager, and TearDown puts the saved value back for whatever runs next.
    saved_ = pkGetAnchor(ANCHOR_SESSION);
    pkSetAnchor(ANCHOR_SESSION, nullptr);
    ASSERT_EQ(smInit(25, 0, 0), 0);
    smv_ = smGetAnchor();
    ASSERT_NE(smv_, nullptr);
    g_aborts = 0;
    g_abortedHandle = nullptr;
  }

  void TearDown() override {
    // Sessions end before the session manager is reset, because the reset checks for tracked
    // memory that is still held. A session left open here would show up as a failed reset.
    for (SessionDescriptor* s : live_) EndSession(s);
    live_.clear();
    EXPECT_EQ(sm::ResetForTest(), 0);
    pkSetAnchor(ANCHOR_SESSION, saved_);
    // Undoes the clock changes of tests that shift the time or speed it up, so they can't leak
    // into the next test.
    pkSetClockForTest(1, 0);
  }

  // Starts a session and registers it in live_, so TearDown ends it. The names are copied without
  // a length check and must fit the descriptor's fields. A failed start is recorded with EXPECT
  // and gives null, because ASSERT can't be used in a function that returns a value.
  SessionDescriptor* Begin(const char* name = "NODEA", const char* platform = "Linux86") {
    SessionDescriptor* s = BeginSession();
    EXPECT_NE(s, nullptr);
    if (s == nullptr) return nullptr;
    live_.push_back(s);
    std::strcpy(s->nodeName, name);
    std::strcpy(s->platform, platform);
    return s;
  }

  // Text records written to `stream`, joined.
  static std::string StreamText(OutputStream* stream) {
    // Draining consumes the records, so each call returns only what was written since the previous
    // one. Tests rely on this when they check one stream several times.
    std::string text;
    for (const outtest::Record& r : outtest::Drain(stream))
      if (r.type == OUT_REC_TEXT) text += r.text;
    // "~" is the line break of the stream's texts.
    for (char& c : text)
      if (c == '~') c = '\n';
    return text;
  }

  std::string ShowSessions() {
    OutputStream* stream = outtest::Open(0, 0);
    smShowSessions(stream);
    std::string text = StreamText(stream);
    outCloseStream(stream);
    return text;
  }

  // The console text squeezed (no blanks, line breaks or hyphens), so that
  // the console's wrapping does not matter.
  bool ConsoleHas(const std::string& text) {
    // Both sides are squeezed, so a search text may keep its normal spacing and punctuation: "type
    // - 11." is looked up as "type11.".
    return Squeeze(service_.console()).find(Squeeze(text)) != std::string::npos;
  }
  static std::string Squeeze(const std::string& text) {
    std::string out;
    for (char c : text)
      if (c != ' ' && c != '\n' && c != '-') out += c;
    return out;
  }

  outtest::OutputService service_;
  void* saved_ = nullptr;
  SmAnchor* smv_ = nullptr;
  // Sessions that TearDown still has to end. A test that ends one itself must also take it out of
  // here, or it would be ended twice.
  std::vector<SessionDescriptor*> live_;
};

// ---------------------------------------------------------------------------
// Termination reasons
// ---------------------------------------------------------------------------

TEST_F(SessionUtilsTest, TheFirstReasonStaysAndTheConnectionIsAbortedOnce) {
  // `before` is the reason already recorded, `reason` the one passed in, `expected` the one that
  // must remain, and `aborts` how often the connection's callback runs.
  struct Case {
    int before;
    int reason;
    int expected;
    int aborts;
  };
  const Case cases[] = {
      {SESS_TERM_NONE, SESS_TERM_CANCELLED, SESS_TERM_CANCELLED, 1},
      {SESS_TERM_COMM_FAILURE, SESS_TERM_CANCELLED, SESS_TERM_COMM_FAILURE, 0},
      {SESS_TERM_NONE, SESS_TERM_PROTOCOL_ERROR, SESS_TERM_PROTOCOL_ERROR, 1},
      {SESS_TERM_IDLE_TIMEOUT, SESS_TERM_PREEMPTED, SESS_TERM_IDLE_TIMEOUT, 0},
  };
  int handle = 0;
  for (const Case& c : cases) {
    // A bare descriptor on the stack is enough here. It never went through BeginSession, so it is
    // not in live_ and must not be ended. The address of `handle` serves only as an identity to
    // compare.
    SessionDescriptor s{};
    s.termReason = c.before;
    s.comm.handle = &handle;
    s.comm.Abort = CountAbort;
    g_aborts = 0;
    EXPECT_EQ(SmAbortSession(&s, c.reason), 0);
    EXPECT_EQ(s.termReason, c.expected) << c.before << "->" << c.reason;
    // The callback runs only for the call that records the first reason. With
    // SESS_TERM_COMM_FAILURE already set, the count stays 0 although a handle is present.
    EXPECT_EQ(g_aborts, c.aborts) << c.before << "->" << c.reason;
    // A second abort never reaches the connection again.
    EXPECT_EQ(SmAbortSession(&s, SESS_TERM_THROUGHPUT), 0);
    EXPECT_EQ(s.termReason, c.expected);
    EXPECT_EQ(g_aborts, c.aborts);
    if (c.aborts == 1) {
      EXPECT_EQ(g_abortedHandle, &handle);
      // The handle is cleared along with the abort, so the descriptor no longer refers to the
      // connection.
      EXPECT_EQ(s.comm.handle, nullptr);
    }
  }
  // A scheduler session without a connection only records its reason.
  SessionDescriptor sched{};
  // Handle and callback are both null in this zeroed descriptor, so the call must return 0 without
  // using either.
  sched.sessType = SM_SESS_NODE_SCHED;
  EXPECT_EQ(SmAbortSession(&sched, SESS_TERM_COMM_TIMEOUT), 0);
  EXPECT_EQ(sched.termReason, SESS_TERM_COMM_TIMEOUT);
}

TEST_F(SessionUtilsTest, TransactionFlagMaxSessionsAndAccountingMutex) {
  SessionDescriptor* s = Begin();
  SmSetSessionTxn(s);
  EXPECT_EQ(s->inTxn, 1);
  SmClearSessionTxn(s);
  EXPECT_EQ(s->inTxn, 0);
  int32_t value = 7;
  EXPECT_EQ(smSetMaxSessions(&value), 0);
  EXPECT_EQ(smv_->maxSessions, 7);
  // Neither call returns a result to check; the pair passes if it comes back without blocking.
  smLockAccounting();
  smUnlockAccounting();
}

// ---------------------------------------------------------------------------
// Mount points per node
// ---------------------------------------------------------------------------

TEST_F(SessionUtilsTest, MountPointsAreCountedForTheNodesOtherSessions) {
  SessionDescriptor* a1 = Begin("A");
  SessionDescriptor* a2 = Begin("A");
  SessionDescriptor* b = Begin("B");
  // From here on a1 holds two mount points, a2 one and b one.
  smIncrementMountCount(a1);
  smIncrementMountCount(a1);
  smIncrementMountCount(a2);
  smIncrementMountCount(b);
  // The session number names the session to leave out: A holds 3 in total, and without a1's 2
  // there is 1 left.
  EXPECT_EQ(smGetMountCount("A", a1->sessNum), 1);
  EXPECT_EQ(smGetMountCount("A", a2->sessNum), 2);
  EXPECT_EQ(smGetMountCount("A", a2->sessNum + 100), 3);  // a third session of A
  EXPECT_EQ(smGetMountCount("B", a1->sessNum), 1);
  EXPECT_EQ(smGetMountCount("a", 0), 0);  // names compare exactly
  EXPECT_EQ(smGetMountCount(nullptr, 0), 0);

  // The last mount point removes the session's entry; the next one starts a
  // new entry at 1.
  smDecrementMountCount(a2);
  EXPECT_EQ(smGetMountCount("A", a1->sessNum), 0);
  smDecrementMountCount(a2);  // nothing held: nothing changes
  // Session number 0 matches none of these sessions, so nothing is left out and the result is the
  // node's total, here a1's 2.
  EXPECT_EQ(smGetMountCount("A", 0), 2);
  smIncrementMountCount(a2);
  EXPECT_EQ(smGetMountCount("A", a1->sessNum), 1);
  smDecrementMountCount(a1);
  smDecrementMountCount(a1);
  smDecrementMountCount(a2);
  smDecrementMountCount(b);
  EXPECT_EQ(smGetMountCount("A", 0), 0);
  EXPECT_EQ(smGetMountCount("B", 0), 0);
  // Entries must be unlinked when their count reaches zero, not kept with a zero, so every bucket
  // ends up empty.
  for (int i = 0; i < SM_MOUNT_HASH_BUCKETS; i++) EXPECT_EQ(smv_->mountCountHash[i], nullptr) << i;
}

// A store of node A over its limit waits only for A's sessions that have
// left their verb loop: a live holder is counted at once; an ending one is
// waited for until it gives its mount point back or its session ends (which
// drops what it still held), and past the bound it counts again.
TEST_F(SessionUtilsTest, AStoreWaitsForTheMountPointsOfTheNodesEndingSessionsOnly) {
  // How the ending holder loses its mount point while the store waits: not at all, by an explicit
  // decrement, or through EndSession.
  enum class GivesBack { Never, Release, EndSession };
  struct Case {
    const char* name;
    bool ending;
    GivesBack how;
    // The 600000 ms bound is far longer than the test should take, so a result that arrives early
    // shows that the wait ended for its proper reason and not by timing out. Only the last case,
    // with 50 ms, is meant to reach its bound.
    int64_t boundMs;
    int expected;
  } cases[] = {
      {"a live holder counts at once", false, GivesBack::Never, 600000, 1},
      {"an ending holder's release is waited for", true, GivesBack::Release, 600000, 0},
      {"an ending holder's session end is waited for", true, GivesBack::EndSession, 600000, 0},
      {"an ending holder that keeps it counts past the bound", true, GivesBack::Never, 50, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionDescriptor* holder = Begin("A");
    SessionDescriptor* store = Begin("A");
    SessionDescriptor* other = Begin("B");
    // Each case starts with one mount point held on A and one on B; the store itself holds none.
    smIncrementMountCount(holder);
    smIncrementMountCount(other);
    smMarkMountsEnding(other);  // another node's ending session is not waited for
    if (c.ending) smMarkMountsEnding(holder);
    std::thread giver;
    if (c.how != GivesBack::Never)
      giver = std::thread([&] {
        // Gives back a little later, most likely while the store waits.
        pkAcquireMutex(&smv_->mutex);
        // Used as a delay that gives up the mutex meanwhile, so the store can enter its own wait.
        // It may also return early. The expected count holds in either order, since a mount point
        // given back before the store looks is simply not counted.
        pkTimedWaitCondition(&smv_->mountCountCond, &smv_->mutex, 200);
        pkReleaseMutex(&smv_->mutex);
        if (c.how == GivesBack::Release) {
          smDecrementMountCount(holder);
        } else {
          EndSession(holder);
          // The session is already ended, so it must leave live_ before the cleanup loop below.
          // Changing live_ from this thread is fine because the main thread doesn't touch it until
          // after the join.
          live_.erase(std::find(live_.begin(), live_.end(), holder));
        }
      });
    const auto start = std::chrono::steady_clock::now();
    const int held = smWaitForEndingMounts("A", store->sessNum, c.boundMs);
    const auto waited = std::chrono::steady_clock::now() - start;
    // The thread works on this iteration's variables and on live_ by reference, so it must finish
    // before either is used again or goes out of scope.
    if (giver.joinable()) giver.join();
    EXPECT_EQ(held, c.expected);
    if (!c.ending) {
      // Only a loose limit: it separates an immediate answer from one that sat out the 600 second
      // bound, without depending on the machine's speed.
      EXPECT_LT(waited, std::chrono::seconds(60));
    }
    if (c.ending && c.how == GivesBack::Never) {
      // Slightly below the 50 ms bound, which leaves room for timer rounding while still proving
      // that the call did wait.
      EXPECT_GE(waited, std::chrono::milliseconds(40));
    }
    // Ends this case's sessions now, so that the next case doesn't find old holders on node A.
    for (SessionDescriptor* s : live_) EndSession(s);
    live_.clear();
    // The ends dropped every count left.
    for (int i = 0; i < SM_MOUNT_HASH_BUCKETS; i++) EXPECT_EQ(smv_->mountCountHash[i], nullptr) << i;
  }
}

TEST_F(SessionUtilsTest, ManyNodesShareBucketsWithoutMixingTheirCounts) {
  // More nodes than buckets: every bucket's ring holds several names.
  std::vector<SessionDescriptor*> sessions;
  for (int i = 0; i < 300; i++) {
    std::string name = "N" + std::to_string(i);
    SessionDescriptor* s = Begin(name.c_str());
    // Node i gets i % 3 + 1 mount points, so neighbours differ: N3 has 1, N4 has 2 and N5 has 3. A
    // count booked under the wrong name would therefore show.
    for (int k = 0; k <= i % 3; k++) smIncrementMountCount(s);
    sessions.push_back(s);
  }
  for (int i = 0; i < 300; i++) {
    std::string name = "N" + std::to_string(i);
    EXPECT_EQ(smGetMountCount(name.c_str(), 0), i % 3 + 1) << name;
    // Leaving out the node's only session must give 0; anything else would have come from another
    // name in the same bucket.
    EXPECT_EQ(smGetMountCount(name.c_str(), sessions[i]->sessNum), 0) << name;
  }
  // Releases every second node, so entries are unlinked from among others that stay. Afterwards N4
  // must read 0 while N5 still reads 3.
  for (int i = 0; i < 300; i += 2)
    for (int k = 0; k <= i % 3; k++) smDecrementMountCount(sessions[i]);
  for (int i = 0; i < 300; i++) {
    std::string name = "N" + std::to_string(i);
    EXPECT_EQ(smGetMountCount(name.c_str(), 0), i % 2 == 0 ? 0 : i % 3 + 1) << name;
  }
  // The remaining nodes give back their mount points too, which takes the last entries out of the
  // buckets.
  for (int i = 1; i < 300; i += 2)
    for (int k = 0; k <= i % 3; k++) smDecrementMountCount(sessions[i]);
}

TEST_F(SessionUtilsTest, ADescriptorWithoutItsEyeCatcherChangesNoCount) {
  SessionDescriptor fake{};
  // With a node name set, a count that was wrongly accepted would be visible under "A" in the
  // check below.
  std::strcpy(fake.nodeName, "A");
  smIncrementMountCount(&fake);
  smIncrementMountCount(nullptr);
  EXPECT_EQ(smGetMountCount("A", 0), 0);
  EXPECT_TRUE(ConsoleHas("Invalid sm session descriptor detected at address")) << service_.console();
}

// ---------------------------------------------------------------------------
// Media events
// ---------------------------------------------------------------------------

SmVolumeEventRecord Volume(int32_t pool, const std::string& name = "") {
  SmVolumeEventRecord r{};
  // The pool number is what ties a later event to its entry; the names are carried along for
  // display. The pool name is derived from the number, so pool 3 becomes "POOL3".
  r.poolId = pool;
  std::snprintf(r.poolName, sizeof(r.poolName), "POOL%d", pool);
  std::snprintf(r.volumeName, sizeof(r.volumeName), "%s", name.c_str());
  return r;
}

// Side 1 stands for input and 2 for output. The diagnostics test also uses 3, which collides with
// a pending input wait.
SmMountPointEventRecord MountPoint(int32_t pool, int32_t side) {
  SmMountPointEventRecord r{};
  r.side = side;
  r.poolId = pool;
  std::snprintf(r.poolName, sizeof(r.poolName), "POOL%d", pool);
  std::strcpy(r.inputClass, "TAPEIN");
  std::strcpy(r.outputClass, "TAPEOUT");
  return r;
}

// (state, pool) of each entry in list order.
std::vector<std::pair<int, int>> Entries(const SessionDescriptor* s) {
  std::vector<std::pair<int, int>> out;
  // Follows the list's own links, so a comparison checks the order as well as the content.
  for (const SmMediaWaitInfo* e = s->mediaWaitList; e != nullptr; e = e->next) out.emplace_back(e->state, e->poolId);
  return out;
}

TEST_F(SessionUtilsTest, AWaitAndItsEndAddTheWaitToTheMediaTime) {
  SessionDescriptor* s = Begin();
  SmVolumeEventRecord in = Volume(3, "VOL001");
  SmMediaEvent(s, SM_MEDIA_EVT_IN_MOUNT_WAIT, &in);
  EXPECT_EQ(s->mediaState, SM_MEDIA_WAIT_INPUT_MOUNT);
  EXPECT_EQ(s->mediaWaitInput, 1);
  EXPECT_EQ(s->mediaWaitOutput, 0);
  ASSERT_NE(s->mediaWaitList, nullptr);
  EXPECT_STREQ(s->mediaWaitList->inputVolume, "VOL001");
  EXPECT_STREQ(s->mediaWaitList->poolName, "POOL3");

  // Moves the clock four seconds ahead at normal speed, so the test needs no real sleep.
  pkSetClockForTest(1, 4000);  // the wait lasts four seconds
  SmMediaEvent(s, SM_MEDIA_EVT_IN_MOUNT_WAIT_END, &in);
  EXPECT_EQ(s->mediaState, SM_MEDIA_NONE);
  EXPECT_EQ(s->mediaWaitInput, 0);
  EXPECT_EQ(s->mediaWaitList, nullptr);
  EXPECT_GE(s->mediaWaitMs, 4000u);
  // The time that really passes between the two events is added to the four seconds, hence a range
  // and not an exact value.
  EXPECT_LT(s->mediaWaitMs, 4000u + static_cast<uint32_t>(kBoundMs));

  // An end for a pool without an entry changes nothing.
  uint32_t before = s->mediaWaitMs;
  SmVolumeEventRecord other = Volume(9);
  SmMediaEvent(s, SM_MEDIA_EVT_IN_MOUNT_WAIT_END, &other);
  SmMediaEvent(s, SM_MEDIA_EVT_IN_MOUNT_WAIT_END, nullptr);
  EXPECT_EQ(s->mediaWaitMs, before);
  EXPECT_EQ(s->mediaState, SM_MEDIA_NONE);
}

TEST_F(SessionUtilsTest, TheListStaysOrderedByStateThenPoolAndTheSessionKeepsItsFirstState) {
  SessionDescriptor* s = Begin();
  SmMountPointEventRecord mp5 = MountPoint(5, 2);
  SmVolumeEventRecord in7 = Volume(7, "IN7");
  SmVolumeEventRecord out2 = Volume(2, "OUT2");
  SmMediaEvent(s, SM_MEDIA_EVT_MP_WAIT, &mp5);           // state 1, pool 5
  SmMediaEvent(s, SM_MEDIA_EVT_IN_ACCESS_WAIT, &in7);    // state 4, pool 7
  SmMediaEvent(s, SM_MEDIA_EVT_OUT_MOUNT_WAIT, &out2);   // state 3, pool 2
  EXPECT_EQ(Entries(s), (std::vector<std::pair<int, int>>{{1, 5}, {3, 2}, {4, 7}}));
  // The session keeps the state of its first event, although entries in states 3 and 4 were added
  // later.
  EXPECT_EQ(s->mediaState, SM_MEDIA_WAIT_MOUNT_POINT);
  // The value is 1 although two waits on the output side are open, for pool 5's mount point and
  // pool 2's volume, so it doesn't add them up.
  EXPECT_EQ(s->mediaWaitOutput, 1);
  EXPECT_STREQ(s->mediaWaitList->inputClass, "TAPEIN");
  EXPECT_STREQ(s->mediaWaitList->outputClass, "TAPEOUT");

  // Pool 5's output volume becomes current: its entry moves behind every
  // entry in a lower state.
  SmVolumeEventRecord cur5 = Volume(5, "WR5");
  SmMediaEvent(s, SM_MEDIA_EVT_OUT_CURRENT, &cur5);
  EXPECT_EQ(Entries(s), (std::vector<std::pair<int, int>>{{3, 2}, {4, 7}, {7, 5}}));
  // The session's state isn't recomputed from the list: it still says mount point wait although no
  // entry is in state 1 any more.
  EXPECT_EQ(s->mediaState, SM_MEDIA_WAIT_MOUNT_POINT);
  EXPECT_EQ(s->mediaWaitOutput, 1);  // pool 2 still waits for output

  // Releasing and ending the rest empties the list and the state.
  SmMediaEvent(s, SM_MEDIA_EVT_OUT_MOUNT_WAIT_END, &out2);
  SmMediaEvent(s, SM_MEDIA_EVT_IN_ACCESS_WAIT_END, &in7);
  // Both waits are over, but pool 5's current volume keeps an entry in the list, and the session's
  // state is cleared only when the list becomes empty.
  EXPECT_EQ(s->mediaState, SM_MEDIA_WAIT_MOUNT_POINT);
  SmVolumeEventRecord rel5 = Volume(5);
  SmMediaEvent(s, SM_MEDIA_EVT_OUT_RELEASED, &rel5);
  EXPECT_EQ(s->mediaWaitList, nullptr);
  EXPECT_EQ(s->mediaState, SM_MEDIA_NONE);
  EXPECT_EQ(s->mediaWaitInput + s->mediaWaitOutput, 0);
}

TEST_F(SessionUtilsTest, ACurrentVolumeWithoutWaitsSetsTheReadingState) {
  SessionDescriptor* s = Begin();
  SmVolumeEventRecord in = Volume(0, "RD1");
  SmMediaEvent(s, SM_MEDIA_EVT_IN_CURRENT, &in);
  // Without an earlier wait there is no first state to keep, so the current volume sets the
  // session's state directly.
  EXPECT_EQ(s->mediaState, SM_MEDIA_READING);
  EXPECT_EQ(Entries(s), (std::vector<std::pair<int, int>>{{6, 0}}));
  SmMediaEvent(s, SM_MEDIA_EVT_IN_RELEASED, nullptr);  // no record: pool 0
  EXPECT_EQ(s->mediaWaitList, nullptr);
  EXPECT_EQ(s->mediaState, SM_MEDIA_NONE);
}

TEST_F(SessionUtilsTest, ContradictingEventsGiveDiagnosticsAndChangeNothing) {
  // A first event, then a contradicting one for the same pool, and the diagnostic it must produce.
  // The side values matter only for mount point events; the volume events ignore them.
  struct Case {
    int first;
    int side;
    int repeat;
    int repeatSide;
    const char* text;
  };
  const Case cases[] = {
      {SM_MEDIA_EVT_MP_WAIT, 1, SM_MEDIA_EVT_MP_WAIT, 3, "while already waiting for input mp."},
      {SM_MEDIA_EVT_MP_WAIT, 2, SM_MEDIA_EVT_MP_WAIT, 2, "while already waiting for output mp."},
      {SM_MEDIA_EVT_IN_MOUNT_WAIT, 0, SM_MEDIA_EVT_IN_MOUNT_WAIT, 0, "media INPUT mount wait while"},
      {SM_MEDIA_EVT_OUT_MOUNT_WAIT, 0, SM_MEDIA_EVT_OUT_MOUNT_WAIT, 0, "media OUTPUT mount wait while"},
      {SM_MEDIA_EVT_IN_ACCESS_WAIT, 0, SM_MEDIA_EVT_IN_ACCESS_WAIT, 0, "media INVOL mount wait while"},
      {SM_MEDIA_EVT_OUT_ACCESS_WAIT, 0, SM_MEDIA_EVT_OUT_ACCESS_WAIT, 0, "media OUTVOL mount wait while"},
      {SM_MEDIA_EVT_MP_WAIT, 1, SM_MEDIA_EVT_MP_WAIT_END, 2, "an OUTPUT media mount wait END"},
      {SM_MEDIA_EVT_MP_WAIT, 2, SM_MEDIA_EVT_MP_WAIT_END, 1, "an INPUT media mount wait END"},
  };
  for (const Case& c : cases) {
    SessionDescriptor* s = Begin();
    SmMountPointEventRecord mp = MountPoint(4, c.side);
    SmVolumeEventRecord vol = Volume(4, "V1");
    // The event is passed as an untyped pointer, so the record type must match the event code. A
    // mismatch would be read with the wrong layout.
    void* first = c.first == SM_MEDIA_EVT_MP_WAIT ? static_cast<void*>(&mp) : static_cast<void*>(&vol);
    SmMediaEvent(s, c.first, first);
    auto before = Entries(s);
    int state = s->mediaState;
    // Changed only after the first event, because both mount point events use the same record.
    mp.side = c.repeatSide;
    // Picks the record by code order: this relies on the two mount point events having the lowest
    // codes of those in the table.
    void* second = c.repeat <= SM_MEDIA_EVT_MP_WAIT_END ? static_cast<void*>(&mp) : static_cast<void*>(&vol);
    SmMediaEvent(s, c.repeat, second);
    EXPECT_EQ(Entries(s), before) << c.text;
    EXPECT_EQ(s->mediaState, state) << c.text;
    EXPECT_TRUE(ConsoleHas(c.text)) << c.text << service_.console();
  }
  SessionDescriptor* s = Begin();
  // Code 11 is not a known event. It must be reported by number and leave the list empty.
  SmMediaEvent(s, 11, nullptr);
  EXPECT_TRUE(ConsoleHas("Unexpected Session Media event type - 11.")) << service_.console();
  EXPECT_EQ(s->mediaWaitList, nullptr);
}

TEST_F(SessionUtilsTest, LongNamesGetCopiesThatAreFreedWithTheEntry) {
  SessionDescriptor* s = Begin();
  // Longer than the entry's inline buffer, which forces a separate copy, yet short enough for the
  // event record, as the full comparison below needs all 600 characters.
  std::string longName(600, 'V');
  SmVolumeEventRecord out = Volume(1, longName);
  SmMediaEvent(s, SM_MEDIA_EVT_OUT_ACCESS_WAIT, &out);
  ASSERT_NE(s->mediaWaitList, nullptr);
  EXPECT_EQ(std::string(s->mediaWaitList->outputVolume), longName);
  EXPECT_NE(s->mediaWaitList->outputVolume, s->mediaWaitList->outputVolumeBuf);
  // The volume becomes current under a short name: back to the inline buffer.
  SmVolumeEventRecord cur = Volume(1, "SHORT");
  SmMediaEvent(s, SM_MEDIA_EVT_OUT_CURRENT, &cur);
  // Compares the pointers, not the text: the name must point into the entry itself again, so the
  // separate copy is no longer in use.
  EXPECT_EQ(s->mediaWaitList->outputVolume, s->mediaWaitList->outputVolumeBuf);
  EXPECT_STREQ(s->mediaWaitList->outputVolume, "SHORT");
  SmMediaEvent(s, SM_MEDIA_EVT_OUT_ACCESS_WAIT, &out);  // a new wait on the same pool keeps its place
  // The name goes from the inline buffer to a separate copy once more, this time on an existing
  // entry, and is left in place for EndSession to free.
  EXPECT_EQ(std::string(s->mediaWaitList->outputVolume), longName);
  // EndSession frees what is left (the tracked memory check of the session
  // manager's reset would find a leak).
}

// ---------------------------------------------------------------------------
// SHOW SESSIONS, SHOW NUMSESSIONS, the context report, the name text
// ---------------------------------------------------------------------------

TEST_F(SessionUtilsTest, ShowSessionsPrintsNineLinesPerSessionAndNothingWithoutSessions) {
  // With no sessions the listing is completely empty, without even a heading, while the session
  // count below still prints its line with 0.
  EXPECT_EQ(ShowSessions(), "");
  OutputStream* stream = outtest::Open(0, 0);
  smShowNumSessions(stream);
  EXPECT_EQ(StreamText(stream), "Number of client sessions: 0\n");

  SessionDescriptor* admin = Begin("ADMIN1", "WebAdmin");
  admin->clientKind = SM_CLIENT_ADMIN;
  admin->sessType = SM_SESS_ADMIN;
  admin->lastVerb = VERB_BeginTxn;
  admin->lastVerbDirection = SM_VERB_RECEIVED;
  SessionDescriptor* node = Begin("NODE2", "Linux86");
  node->clientKind = SM_CLIENT_NODE;
  node->sessType = SM_SESS_NODE;
  node->nodeId = 42;
  std::strcpy(node->owner, "ROOT");
  node->termReason = SESS_TERM_CANCELLED;
  node->recvWait.count = 3;
  node->recvWait.mean = 1.25;
  node->backupInsCount = 5;
  // The low half comes first in the initializer, while the output prints high, a dot, then low:
  // {7, 1} appears as 1.7 and {100, 0} as 0.100. The dot separates the halves and is no decimal
  // point.
  node->backupInsBytes = HiLo64{7, 1};
  node->archiveRetrCount = 2;
  node->archiveRetrBytes = HiLo64{100, 0};
  node->lastVerb = VERB_EndTxn;
  node->lastVerbDirection = SM_VERB_SENT;

  // Sessions appear in the order they were started, with Index counting from 0. The text also pins
  // the numeric values of the session types (9 and 4) and of SESS_TERM_CANCELLED (4).
  std::string expected =
      "Session " + std::to_string(admin->sessNum) +
      ":    Type=Admin,   Id=ADMIN1\n"
      "   Platform=WebAdmin, NodeId=0, Owner=\n"
      "   SessType=9, Index=0, TermReason=0\n"
      "   RecvWaitTime=0.000  (samples=0)\n"
      "   Backup  Objects ( bytes )  Inserted: 0 ( 0.0 )\n"
      "   Backup  Objects ( bytes )  Restored: 0 ( 0.0 )\n"
      "   Archive Objects ( bytes )  Inserted: 0 ( 0.0 )\n"
      "   Archive Objects ( bytes ) Retrieved: 0 ( 0.0 )\n"
      "   Last Verb ( BeginTxn ), Last Verb State ( Recv ) \n\n"
      "Session " +
      std::to_string(node->sessNum) +
      ":    Type=Node,   Id=NODE2\n"
      "   Platform=Linux86, NodeId=42, Owner=ROOT\n"
      "   SessType=4, Index=1, TermReason=4\n"
      "   RecvWaitTime=1.250  (samples=3)\n"
      "   Backup  Objects ( bytes )  Inserted: 5 ( 1.7 )\n"
      "   Backup  Objects ( bytes )  Restored: 0 ( 0.0 )\n"
      "   Archive Objects ( bytes )  Inserted: 0 ( 0.0 )\n"
      "   Archive Objects ( bytes ) Retrieved: 2 ( 0.100 )\n"
      "   Last Verb ( EndTxn ), Last Verb State ( Sent ) \n\n";
  EXPECT_EQ(ShowSessions(), expected);
  smShowNumSessions(stream);
  EXPECT_EQ(StreamText(stream), "Number of client sessions: 2\n");
  outCloseStream(stream);
}

TEST_F(SessionUtilsTest, TheContextReportCountsTheSessionsOfItsThread) {
  SessionDescriptor* mine = Begin("MINE");
  SessionDescriptor* other = Begin("OTHER");
  SessionDescriptor* mine2 = Begin("MINE2");
  // Thread ids are set by hand, so the selection can be checked without starting threads. Two of
  // the three sessions share id 17, with a foreign one between them.
  mine->threadId = 17;
  other->threadId = 18;
  mine2->threadId = 17;
  OutputStream* stream = outtest::Open(0, 0);

  // The first field is the thread to look for; the other two start at 0 and are filled in by the
  // call.
  SmContextReport report{17, 0, 0};
  EXPECT_EQ(smReportContext(&report, stream, 0, 1), 0);
  EXPECT_EQ(report.sessionsFound, 2);
  // With several matches the last one found is kept, here mine2.
  EXPECT_EQ(report.lastSessNum, mine2->sessNum);
  std::string text = StreamText(stream);
  EXPECT_NE(text.find("(17) Generating SM Context Report: "), std::string::npos) << text;
  EXPECT_NE(text.find("(17) Session " + std::to_string(mine->sessNum) + ":    Type=Node,   Id=MINE"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("(17)    Last Verb"), std::string::npos) << text;
  EXPECT_EQ(text.find("OTHER"), std::string::npos) << text;

  // A third argument of 1 suppresses the text, but the counts in the report are still filled in.
  SmContextReport quiet{18, 0, 0};
  EXPECT_EQ(smReportContext(&quiet, stream, 1, 0), 0);
  EXPECT_EQ(quiet.sessionsFound, 1);
  EXPECT_EQ(quiet.lastSessNum, other->sessNum);
  EXPECT_EQ(StreamText(stream), "");

  SmContextReport none{99, 0, 0};
  // Finding no session is not an error: the call returns 0 and says so in the text.
  EXPECT_EQ(smReportContext(&none, stream, 0, 0), 0);
  EXPECT_EQ(none.sessionsFound, 0);
  EXPECT_NE(StreamText(stream).find("(99)  *** no sessions found ***"), std::string::npos);
  outCloseStream(stream);
}

TEST_F(SessionUtilsTest, TheContextReportGivesUpAfterFiveTriesForABusyMutex) {
  Begin();
  OutputStream* stream = outtest::Open(0, 0);
  // At 50 times the speed, the 2500 ms of waiting take about 50 ms of real time.
  pkSetClockForTest(50, 0);  // the five waits of 500 ms pass quickly
  int holding = 0;
  int release = 0;
  // The mutex has to be held by a different thread for the report's attempts to fail.
  outtest::Thread holder([&] {
    pkAcquireMutex(&smv_->mutex);
    __atomic_store_n(&holding, 1, __ATOMIC_SEQ_CST);
    while (__atomic_load_n(&release, __ATOMIC_SEQ_CST) == 0) pkDelayThread(1);
    pkReleaseMutex(&smv_->mutex);
  });
  // The report may start only once the mutex is really held; otherwise it could get it at the
  // first attempt and succeed.
  ASSERT_TRUE(outtest::PollUntil([&] { return __atomic_load_n(&holding, __ATOMIC_SEQ_CST) == 1; }, kBoundMs));
  SmContextReport report{3, 0, 0};
  EXPECT_EQ(smReportContext(&report, stream, 0, 0), -1);
  // Lets the holder go before the results are checked, so that the join can return.
  __atomic_store_n(&release, 1, __ATOMIC_SEQ_CST);
  holder.join();
  std::string text = StreamText(stream);
  EXPECT_NE(text.find("(3) Failed attempt #5 to get SMV->mutex"), std::string::npos) << text;
  EXPECT_EQ(text.find("#6"), std::string::npos) << text;
  // Giving up comes before the heading, so the output holds only the failed attempts.
  EXPECT_EQ(text.find("Generating"), std::string::npos) << text;
  outCloseStream(stream);

  pkSetAnchor(ANCHOR_SESSION, nullptr);
  EXPECT_EQ(smReportContext(&report, nullptr, 1, 1), -1);
  // TearDown ends the session and resets the manager, so the anchor has to be in place again by
  // then.
  pkSetAnchor(ANCHOR_SESSION, smv_);
}

TEST_F(SessionUtilsTest, TheNameTextIsCutToTheRoomGiven) {
  SessionDescriptor* s = Begin("NODEX", "AIX");
  char out[64];
  // The last argument is the number of characters allowed, not the buffer size. The terminator
  // comes on top, hence sizeof(out) - 1.
  smNodeInfoForSessId(s->sessNum, out, sizeof(out) - 1);
  EXPECT_STREQ(out, "NODEX (AIX)");
  // Seven characters are "NODEX", the blank and the opening bracket; the terminator goes into the
  // eighth byte.
  smNodeInfoForSessId(s->sessNum, out, 7);
  EXPECT_STREQ(out, "NODEX (");
  std::strcpy(out, "junk");
  // No session has this number. The "junk" written before shows that the output is emptied and not
  // merely left alone.
  smNodeInfoForSessId(s->sessNum + 1, out, 10);
  EXPECT_STREQ(out, "");
  std::strcpy(out, "junk");
  // Even with room for no characters, the terminator is written to the first byte.
  smNodeInfoForSessId(s->sessNum, out, 0);
  EXPECT_STREQ(out, "");
}

// ---------------------------------------------------------------------------
// The session transaction thread
// ---------------------------------------------------------------------------

TEST_F(SessionUtilsTest, TheTransactionThreadEndsWithItsSessionAndSaysSo) {
  SessionDescriptor* s = Begin();
  int number = -1;
  ASSERT_EQ(pkBeginNamedThread(SmSessTxnThread, s, nullptr, &number, "SmSessTxnThread"), 0);
  s->txnCondFlags[2] = 1;  // the session waits for "done"
  // State and signal change together under auxMutex, so the thread can't check the state, miss the
  // signal and then wait for it.
  pkAcquireMutex(&smv_->auxMutex);
  s->state = SESS_STATE_ENDING;
  pkSignalCondition(&s->txnConds[0]);
  pkReleaseMutex(&smv_->auxMutex);
  bool ended = outtest::PollUntil(
      [&] {
        pkAcquireMutex(&smv_->auxMutex);
        // Flag 3 is the thread's answer to flag 2. It is read under the mutex because the thread
        // may still be running.
        bool done = s->txnCondFlags[3] == 1;
        pkReleaseMutex(&smv_->auxMutex);
        return done;
      },
      kBoundMs);
  EXPECT_TRUE(ended);
  // After the join nobody else changes the descriptor, so the checks below can read it without the
  // mutex.
  pkJoinThread(number);
  // The request flag is taken back when the answer is given.
  EXPECT_EQ(s->txnCondFlags[2], 0);
  EXPECT_EQ(s->deferredTxn, nullptr);
}

}  // namespace
