// The session manager: numbering across the skipped numbers, the packed
// table and its growth, MAXSESSIONS counting of node clients, the end of a
// session (packing, counters, memory, affinity count-down), dead connections
// and the first termination reason, capability bits, and outbound sessions
// over a registered open routine of the test's own.
#include <signal.h>

#include <atomic>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/pk.h"
#include "kernel/pk_int.h"
#include "kernel/ps.h"
#include "kernel/res.h"
#include "kernel/tm.h"
#include "session/comm_int.h"
#include "session/session_monitor_int.h"
#include "contract/sm.h"
#include "contract/sm_desc.h"
#include "session/sm_int.h"
#include "tests/session/comm_test_support.h"

namespace {

using commtest::EnsureKernel;

// Gives each test a session manager of its own: the anchor found in the kernel is set aside,
// smInit builds another, and TearDown puts the old one back. Sessions made through Begin are
// tracked in live_, so a test may leave them running; those made by BeginSession or smOpenSession
// directly must be ended by the test itself.
class SessionManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(25); }

  // Separate from SetUp so that a derived fixture can choose another MAXSESSIONS. The slot is
  // emptied before smInit, and smv_ is read back afterwards, so the tests look at the anchor the
  // manager really uses.
  void Start(int maxSessions) {
    EnsureKernel();
    saved_ = pkGetAnchor(ANCHOR_SESSION);
    pkSetAnchor(ANCHOR_SESSION, nullptr);
    ASSERT_EQ(smInit(maxSessions, 0, 0), 0);
    smv_ = smGetAnchor();
    ASSERT_NE(smv_, nullptr);
  }

  void TearDown() override {
    // Calls EndSession and not End, because End erases from live_ and would invalidate the
    // iterator of this loop. The sessions have to end while their anchor is still installed, so
    // this comes before the reset and the restore.
    for (SessionDescriptor* s : live_) EndSession(s);
    live_.clear();
    comm::ResetOpenRoutines();
    EXPECT_EQ(sm::ResetForTest(), 0);
    pkSetAnchor(ANCHOR_SESSION, saved_);
  }

  SessionDescriptor* Begin() {
    SessionDescriptor* s = BeginSession();
    EXPECT_NE(s, nullptr);
    if (s != nullptr) live_.push_back(s);
    return s;
  }

  // Takes the session out of live_ before ending it; otherwise TearDown would end the same
  // descriptor a second time. After this call the pointer must not be used.
  void End(SessionDescriptor* s) {
    for (auto it = live_.begin(); it != live_.end(); ++it) {
      if (*it == s) {
        live_.erase(it);
        break;
      }
    }
    EndSession(s);
  }

  // Checks that the table lists exactly `expected`, in order, each at its slot.
  void ExpectTable(const std::vector<SessionDescriptor*>& expected) {
    // A failed ASSERT leaves only this helper, not the calling test. Here it keeps the loop below
    // from reading past the end of either list.
    ASSERT_EQ(smv_->sessCount, static_cast<int>(expected.size()));
    std::vector<sm::ListedSession> listed = sm::ListSessions();
    ASSERT_EQ(listed.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(smv_->sessTable[i], expected[i]) << "slot " << i;
      EXPECT_EQ(expected[i]->index, static_cast<int>(i));
      EXPECT_EQ(listed[i].sessNum, expected[i]->sessNum);
      EXPECT_EQ(listed[i].index, static_cast<int>(i));
    }
    // The slots past the count have to be null again, which shows that an end clears the slot it
    // vacates as well as moving the later entries.
    for (int i = smv_->sessCount; i < smv_->sessTableSize; ++i) EXPECT_EQ(smv_->sessTable[i], nullptr);
  }

  void* saved_ = nullptr;
  SmAnchor* smv_ = nullptr;
  std::vector<SessionDescriptor*> live_;
};

// ---------------------------------------------------------------------------
// Numbers
// ---------------------------------------------------------------------------

TEST_F(SessionManagerTest, NumbersSkipThoseWhoseLow16BitsAreZero) {
  struct Case {
    uint32_t last;
    uint32_t expected;
  } cases[] = {
      {0, 1},
      {65534, 65535},
      {65535, 65537},        // 65,536 is skipped
      {131071, 131073},      // 131,072 too
      {0xFFFEFFFFu, 0xFFFF0001u},
      {0xFFFFFFFFu, 1},      // the wrap lands on 0, which is skipped as well
  };
  for (const Case& c : cases) {
    sm::SetLastSessNumForTest(c.last);
    SessionDescriptor* s = Begin();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->sessNum, c.expected) << "after " << c.last;
    EXPECT_EQ(smv_->lastSessNum, c.expected);
    End(s);
  }
}

TEST_F(SessionManagerTest, NumbersAreNotReusedAfterAnEnd) {
  sm::SetLastSessNumForTest(65533);
  SessionDescriptor* a = Begin();
  SessionDescriptor* b = Begin();
  // The number is copied out first, because End frees the descriptor that a points to.
  uint32_t first = a->sessNum;
  End(a);
  SessionDescriptor* c = Begin();
  EXPECT_EQ(first, 65534u);
  EXPECT_EQ(b->sessNum, 65535u);
  // The numbers run 65534, 65535, then 65537: ending the first session does not bring 65534 back,
  // and 65536 is skipped.
  EXPECT_EQ(c->sessNum, 65537u);
}

// ---------------------------------------------------------------------------
// A new descriptor
// ---------------------------------------------------------------------------

TEST_F(SessionManagerTest, NewDescriptorStartsAsTheTransportExpects) {
  SessionDescriptor* s = Begin();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(std::memcmp(s->eyeCatcher, "SESSDESC", 8), 0);
  EXPECT_EQ(s->state, SESS_STATE_STARTING);
  EXPECT_EQ(s->termReason, SESS_TERM_NONE);
  // Zeroed memory would not be enough for a new descriptor: this field and affinityState start at
  // -1, since 0 is a meaningful value at least for affinityState, where it marks a cluster member
  // not yet counted.
  EXPECT_EQ(s->dataPending, -1);
  EXPECT_EQ(s->crcMode, SM_CRC_UNSET);
  EXPECT_EQ(s->affinityState, -1);
  ASSERT_NE(s->verbBufPtr, nullptr);
  ASSERT_NE(s->pushBufPtr, nullptr);
  EXPECT_EQ(s->verbBufSize, 512u);
  EXPECT_EQ(s->pushBufSize, 512u);
  EXPECT_NE(s->startDate.year, 0);
  // The session belongs to the thread that began it, here the test's own.
  EXPECT_EQ(s->threadId, pkGetThreadId());
}

// ---------------------------------------------------------------------------
// The packed table
// ---------------------------------------------------------------------------

TEST_F(SessionManagerTest, TableGrowsByHalfAndKeepsDescriptorsInPlace) {
  std::vector<SessionDescriptor*> made;
  struct Step {
    int sessions;
    int capacity;
  } steps[] = {{16, 16}, {17, 24}, {24, 24}, {25, 36}, {37, 54}};
  for (const Step& step : steps) {
    while (static_cast<int>(made.size()) < step.sessions) made.push_back(Begin());
    EXPECT_EQ(smv_->sessTableSize, step.capacity) << step.sessions << " sessions";
    ExpectTable(made);
  }
  // It never shrinks.
  while (!made.empty()) {
    // Ending from the back never moves another entry, so this loop looks at the capacity alone;
    // packing has a test of its own.
    End(made.back());
    made.pop_back();
  }
  EXPECT_EQ(smv_->sessTableSize, 54);
  ExpectTable({});
}

TEST_F(SessionManagerTest, EndingASessionMovesTheLaterOnesUp) {
  SessionDescriptor* a = Begin();
  SessionDescriptor* b = Begin();
  SessionDescriptor* c = Begin();
  SessionDescriptor* d = Begin();
  // b, c and d move from slots 1, 2, 3 to 0, 1, 2, and the index held in each descriptor has to
  // follow. Ending c then takes d from 2 to 1, and e gets the free slot 2.
  End(a);
  ExpectTable({b, c, d});
  End(c);
  ExpectTable({b, d});
  SessionDescriptor* e = Begin();
  ExpectTable({b, d, e});
  End(e);
  ExpectTable({b, d});
}

TEST_F(SessionManagerTest, EndFreesEverythingTheSessionHolds) {
  // The monitor thread is stopped and joined first, so that nothing but the
  // session allocates or frees while the blocks are counted.
  EXPECT_EQ(sm::StopMonitorForTest(), 0);
  int before = pk::CountLiveBlocks();
  // Begin is bypassed so that live_ does not hold the session and the EndSession below is its only
  // end.
  SessionDescriptor* s = BeginSession();
  ASSERT_NE(s, nullptr);
  s->eventVectors = static_cast<unsigned char*>(PK_ALLOC(3756));
  s->eventVectorsSize = 3756;
  // One media-wait entry with its names inline, one with an allocated name.
  for (int i = 0; i < 2; ++i) {
    auto* entry = static_cast<SmMediaWaitInfo*>(PK_ALLOC(sizeof(SmMediaWaitInfo)));
    std::memset(entry, 0, sizeof(*entry));
    entry->inputClass = entry->inputClassBuf;
    entry->outputClass = entry->outputClassBuf;
    // The end of a session has to tell the two cases apart: a name pointer that leads into the
    // entry's own buffer goes away with the entry, while the 600-byte name is a block of its own.
    // Missing that one would leave the count one block too high.
    entry->inputVolume = i == 0 ? entry->inputVolumeBuf : static_cast<char*>(PK_ALLOC(600));
    entry->outputVolume = entry->outputVolumeBuf;
    entry->next = s->mediaWaitList;
    s->mediaWaitList = entry;
  }
  EXPECT_GT(pk::CountLiveBlocks(), before);
  EndSession(s);
  EXPECT_EQ(pk::CountLiveBlocks(), before);
  EXPECT_EQ(smv_->sessCount, 0);
}

// ---------------------------------------------------------------------------
// MAXSESSIONS
// ---------------------------------------------------------------------------

TEST_F(SessionManagerTest, InitFillsTheKernelsSessionCancels) {
  // The lock manager cancels a hung waiter's session by its number, the
  // resource waiter a timed-out one by its descriptor.
  const TmSessionVector lock = tmSetSessionVector(nullptr);
  // Passing null hands back the vector in place, which is the only way here to see what smInit
  // installed. Both vectors are put back at the end of the test, because later code would
  // otherwise find no cancel routine.
  const AdmResSessionVector waiter = admResSetSessionVector(nullptr);
  ASSERT_NE(lock.cancelSessionNumber, nullptr);
  EXPECT_EQ(lock.cancelSessionNumber(99999), 4);  // no such session
  EXPECT_EQ(waiter.cancelSession, &smCancelSessionPtr);
  tmSetSessionVector(&lock);
  admResSetSessionVector(&waiter);
}

// The same fixture with a limit of two, small enough to be passed with three node clients.
class MaxSessionsTest : public SessionManagerTest {
 protected:
  void SetUp() override { Start(2); }
};

// The cases run in order on sessions that all stay open, so each countAfter builds on the one
// before. Only SM_CLIENT_NODE raises the count, and the second such client is still within the
// limit of 2.
TEST_F(MaxSessionsTest, OnlyNodeClientsCountAndTheLimitIncludesTheNewOne) {
  struct Case {
    uint8_t kind;
    int over;
    int countAfter;
  } cases[] = {
      {SM_CLIENT_NODE, 0, 1},
      {SM_CLIENT_ADMIN, 0, 1},
      {SM_CLIENT_NODE, 0, 2},
      {SM_CLIENT_SERVER, 0, 2},
      {SM_CLIENT_SERVER_AS_NODE, 0, 2},
      {SM_CLIENT_NODE, 1, 3},  // the third node client is over MAXSESSIONS 2
  };
  std::vector<SessionDescriptor*> sessions;
  for (const Case& c : cases) {
    SessionDescriptor* s = Begin();
    sessions.push_back(s);
    // A client over the limit is still counted and its kind still recorded; the return value 1 is
    // the only sign of refusal. The caller therefore has to end the session to bring the count
    // down again.
    EXPECT_EQ(smRecordClientKind(s, c.kind), c.over) << "kind " << int(c.kind);
    EXPECT_EQ(s->clientKind, c.kind);
    EXPECT_EQ(smv_->clientSessCount, c.countAfter);
  }
  // The refused sign-on ends its session, which counts it down again; a new
  // node client then fits.
  End(sessions.back());
  EXPECT_EQ(smv_->clientSessCount, 2);
  End(sessions[1]);  // an administrator: no change
  EXPECT_EQ(smv_->clientSessCount, 2);
  End(sessions[0]);
  EXPECT_EQ(smv_->clientSessCount, 1);
  SessionDescriptor* again = Begin();
  EXPECT_EQ(smRecordClientKind(again, SM_CLIENT_NODE), 0);
  // One node client was left, so this one makes two, exactly the limit, and is accepted.
  EXPECT_EQ(smv_->clientSessCount, 2);
  // Recording the same session twice counts it once.
  EXPECT_EQ(smRecordClientKind(again, SM_CLIENT_NODE), 0);
  EXPECT_EQ(smv_->clientSessCount, 2);
}

TEST_F(MaxSessionsTest, ASessionNeverCountedDoesNotLowerTheCount) {
  SessionDescriptor* counted = Begin();
  ASSERT_EQ(smRecordClientKind(counted, SM_CLIENT_NODE), 0);
  // An outbound session of kind 2 is not counted at sign-on.
  SessionDescriptor* outbound = Begin();
  // The kind is set directly, without smRecordClientKind, so the count never rose for this
  // session. Its end therefore cannot go by clientKind alone; if it did, the count would drop from
  // 1 to 0 here.
  outbound->clientKind = SM_CLIENT_NODE;
  End(outbound);
  EXPECT_EQ(smv_->clientSessCount, 1);
}

// ---------------------------------------------------------------------------
// Termination reasons
// ---------------------------------------------------------------------------

TEST_F(SessionManagerTest, KillSetsCommunicationFailureOnlyAsTheFirstReason) {
  SessionDescriptor* fresh = Begin();
  SessionDescriptor* cancelled = Begin();
  SessionDescriptor* other = Begin();
  cancelled->termReason = SESS_TERM_CANCELLED;
  // Sessions are named by number, not by pointer, so a kill for a session that is already gone
  // finds nothing and leaves the others alone.
  smKillSession(static_cast<int32_t>(fresh->sessNum));
  smKillSession(static_cast<int32_t>(cancelled->sessNum));
  smKillSession(0x7FFFFFF0);  // no such session
  EXPECT_EQ(fresh->termReason, SESS_TERM_COMM_FAILURE);
  EXPECT_EQ(cancelled->termReason, SESS_TERM_CANCELLED);
  EXPECT_EQ(other->termReason, SESS_TERM_NONE);
  // A later kill leaves the first reason too.
  fresh->termReason = SESS_TERM_IDLE_TIMEOUT;
  smKillSession(static_cast<int32_t>(fresh->sessNum));
  EXPECT_EQ(fresh->termReason, SESS_TERM_IDLE_TIMEOUT);
}

// ---------------------------------------------------------------------------
// Affinity count-down at the end of a session
// ---------------------------------------------------------------------------

TEST_F(SessionManagerTest, EndCountsDownTheClusterOfAnUncountedMember) {
  // The cluster lives on the test's stack and is linked into the anchor by hand. It must be
  // unlinked before the test returns, since TearDown still works on that anchor afterwards.
  SmAffinityCluster cluster{};
  std::memcpy(cluster.eyeCatcher, "AFFNDESC", 8);
  cluster.affinityId = 77;
  cluster.remaining = 3;
  pkCreateCondition(&cluster.condition);
  smv_->affinityList = &cluster;

  struct Case {
    uint16_t affinityId;
    int32_t state;
    bool master;
    int32_t remainingAfter;
  } cases[] = {
      {77, 0, false, 2},   // member not yet counted
      {77, -1, false, 2},  // not in a cluster
      {77, 0, true, 2},    // the master itself
      {78, 0, false, 2},   // another cluster
      {77, 0, false, 1},
  };
  for (const Case& c : cases) {
    SessionDescriptor* s = Begin();
    s->affinityId = c.affinityId;
    s->affinityState = c.state;
    s->affinityMasterBackup = c.master ? 1 : 0;
    End(s);
    EXPECT_EQ(cluster.remaining, c.remainingAfter);
  }
  // Without its own id the low 16 bits of the number name the cluster.
  sm::SetLastSessNumForTest(0x30000 + 76);
  SessionDescriptor* s = Begin();
  s->affinityState = 0;
  End(s);
  EXPECT_EQ(cluster.remaining, 0);

  smv_->affinityList = nullptr;
  pkDestroyCondition(&cluster.condition);
}

// ---------------------------------------------------------------------------
// Capabilities
// ---------------------------------------------------------------------------

TEST(SessionCapabilities, BitNIsInByteNOver8UnderTheMask) {
  struct Case {
    int bit;
    int byte;
    unsigned char mask;
  } cases[] = {{0, 0, 0x80}, {7, 0, 0x01}, {8, 1, 0x80}, {18, 2, 0x20}, {126, 15, 0x02}, {127, 15, 0x01}};
  for (const Case& c : cases) {
    unsigned char caps[16] = {};
    smSetCapability(caps, c.bit);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(caps[i], i == c.byte ? c.mask : 0) << "bit " << c.bit;
    EXPECT_EQ(smHasCapability(caps, c.bit), 1);
  }
  unsigned char caps[16] = {};
  // Numbers outside 0 to 127 are ignored when setting and answer 0 when asked, as does a null
  // array, so callers need no range check.
  smSetCapability(caps, -1);
  smSetCapability(caps, 128);
  for (unsigned char b : caps) EXPECT_EQ(b, 0);
  EXPECT_EQ(smHasCapability(caps, 128), 0);
  EXPECT_EQ(smHasCapability(nullptr, 0), 0);
}

TEST_F(SessionManagerTest, ServerCapabilitiesAreTheTableBits) {
  std::vector<int> expected(CapabilityTable, CapabilityTable + SM_CAPABILITY_TABLE_SIZE);
  if (PS_UNICODE_SUPPORTED) expected.push_back(4);
  // Goes through the whole range and not just the table, so that a bit set without being listed
  // fails too.
  for (int bit = 0; bit < 128; ++bit) {
    bool want = false;
    for (int e : expected) want = want || e == bit;
    if (bit == 127) continue;  // follows the _RBS_ option of the process
    EXPECT_EQ(smHasCapability(smv_->serverCaps, bit), want ? 1 : 0) << "bit " << bit;
  }
  // No storage plug-in in the agent: bits 22 and 27 stay clear.
  SetServerPluginBits(smv_);
  EXPECT_EQ(smHasCapability(smv_->serverCaps, 22), 0);
  EXPECT_EQ(smHasCapability(smv_->serverCaps, 27), 0);
}

// Being initialized and being ready are separate states: the first holds as soon as smInit
// returns, while serverReady stays 0 until smSetServerReady is called.
TEST_F(SessionManagerTest, InitializationIsVisible) {
  EXPECT_EQ(smInitializationIsComplete(), 1);
  EXPECT_EQ(smWaitForInitialization(), 0);
  EXPECT_EQ(smv_->sessTableSize, 16);
  EXPECT_EQ(smv_->maxSessions, 25);
  EXPECT_EQ(smv_->serverReady, 0);
  smSetServerReady();
  EXPECT_EQ(smv_->serverReady, 1);
}

// ---------------------------------------------------------------------------
// Outbound sessions
// ---------------------------------------------------------------------------

struct FakeConnection {
  std::atomic<int> begins{0};
  std::atomic<int32_t> begunNumber{0};
  std::atomic<int> flushes{0};
  std::atomic<int> aborts{0};
  std::atomic<int> order{0};  // 1 when Flush came before Abort
};
FakeConnection gConnection;
std::atomic<bool> gOpenFails{false};

int FakeBegin(void*, int32_t number) {
  gConnection.begins++;
  gConnection.begunNumber = number;
  return 0;
}
int FakeFlush(void*) {
  gConnection.flushes++;
  return 0;
}
void FakeAbort(void*) {
  // Looks at the counter before raising it, so only the first abort can set the flag, and only if
  // a flush came earlier. An abort that comes first leaves order at 0 for good.
  if (gConnection.flushes > 0 && gConnection.aborts == 0) gConnection.order = 1;
  gConnection.aborts++;
}
const char* FakeQryMethod(void*) { return "Tcp/Ip"; }
void FakeQueryAddress(void*, char* address, char* port) {
  std::strcpy(address, "127.0.0.1");
  std::strcpy(port, "1500");
}
// On failure the vector is left untouched. On success the initializer is positional, so the
// entries have to stay in the order of the fields of CommMethodVector.
int FakeOpen(const char*, const char*, CommMethodVector* out) {
  if (gOpenFails) return -1;
  static int handle;
  *out = CommMethodVector{&handle, FakeBegin, nullptr, nullptr, FakeFlush, FakeAbort, FakeQryMethod,
                          FakeQueryAddress, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return 0;
}

constexpr int32_t kTestMethod = 6;

class OutboundSessionTest : public SessionManagerTest {
 protected:
  void SetUp() override {
    SessionManagerTest::SetUp();
    // The globals outlive a test, so leftovers from an earlier one are cleared here. begunNumber
    // needs no reset, as each begin overwrites it. The base TearDown removes the registered
    // routine.
    gConnection.begins = 0;
    gConnection.flushes = 0;
    gConnection.aborts = 0;
    gConnection.order = 0;
    gOpenFails = false;
    ASSERT_EQ(smOutBoundRegisterOpenRtn(kTestMethod, FakeOpen), 0);
  }
};

TEST_F(OutboundSessionTest, TypesThatAreNotOpenedGiveNoSession) {
  // 5 needs the central scheduler, which never starts in the agent.
  for (uint8_t type : {0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 15, 19, 255}) {
    EXPECT_EQ(smOpenSession(type, 1, "SERVER1", kTestMethod, "127.0.0.1", "1500"), nullptr) << int(type);
  }
  EXPECT_EQ(smv_->sessCount, 0);
  // The type is rejected before a descriptor is begun: no session number is used up and the
  // transport is never reached.
  EXPECT_EQ(smv_->lastSessNum, 0u);
  EXPECT_EQ(gConnection.begins, 0);
}

TEST_F(OutboundSessionTest, OpenFillsTheSessionAndCloseFlushesAbortsAndEnds) {
  struct Case {
    uint8_t type;
    uint8_t kind;
  } cases[] = {{7, SM_CLIENT_ADMIN},  {11, SM_CLIENT_SERVER_AS_NODE}, {12, SM_CLIENT_SERVER},
               {13, SM_CLIENT_SERVER}, {14, SM_CLIENT_SERVER},        {16, SM_CLIENT_SERVER},
               {17, SM_CLIENT_ADMIN},  {18, SM_CLIENT_SERVER}};
  for (const Case& c : cases) {
    // Cleared for each type, so the counts of 1 below belong to this open and close alone.
    gConnection.begins = 0;
    gConnection.flushes = 0;
    gConnection.aborts = 0;
    gConnection.order = 0;
    SessionDescriptor* s = smOpenSession(c.type, 42, "SERVER1", kTestMethod, "127.0.0.1", "1500");
    ASSERT_NE(s, nullptr) << int(c.type);
    EXPECT_EQ(s->sessType, c.type);
    EXPECT_EQ(s->clientKind, c.kind);
    EXPECT_EQ(s->nodeId, 42);
    EXPECT_STREQ(s->nodeName, "SERVER1");
    EXPECT_STREQ(s->owner, "");
    EXPECT_STREQ(s->commMethod, "Tcp/Ip");
    EXPECT_EQ(gConnection.begins, 1);
    // The transport is told the session's number at its begin, so the descriptor has to be
    // numbered before the connection starts.
    EXPECT_EQ(gConnection.begunNumber, static_cast<int32_t>(s->sessNum));
    EXPECT_EQ(smv_->sessCount, 1);
    // Ends the session as well as the connection, so s is invalid from here on; the checks below
    // read only the fake's counters and the anchor.
    smCloseSession(s);
    EXPECT_EQ(gConnection.flushes, 1);
    EXPECT_EQ(gConnection.aborts, 1);
    EXPECT_EQ(gConnection.order, 1);
    EXPECT_EQ(smv_->sessCount, 0);
  }
}

TEST_F(OutboundSessionTest, FailedOpenAndUnknownMethodGiveNoSession) {
  gOpenFails = true;
  EXPECT_EQ(smOpenSession(18, 1, "DBSERVER", kTestMethod, "127.0.0.1", "1500"), nullptr);
  gOpenFails = false;
  // The fake accepts any arguments once gOpenFails is off, so the refusal of a null address, name
  // or port comes from the code above it.
  EXPECT_EQ(smOpenSession(18, 1, "DBSERVER", kTestMethod, nullptr, "1500"), nullptr);
  EXPECT_EQ(smOpenSession(18, 1, nullptr, kTestMethod, "127.0.0.1", nullptr), nullptr);
  EXPECT_EQ(smv_->sessCount, 0);
}

TEST(SessionAddress, EmptyWithoutQueryAddressElseTheConnectionsOwn) {
  // The buffers start with old text, so a call that left them alone would be noticed. Without a
  // QueryAddress routine, or without a vector at all, the address has to come back empty and not
  // stale.
  char address[COMM_ADDRESS_SIZE] = "stale";
  char port[COMM_PORT_SIZE] = "stale";
  CommMethodVector none{};
  smQuerySessionAddress(&none, address, port);
  EXPECT_STREQ(address, "");
  EXPECT_STREQ(port, "");
  CommMethodVector fake{};
  fake.QueryAddress = FakeQueryAddress;
  smQuerySessionAddress(&fake, address, port);
  EXPECT_STREQ(address, "127.0.0.1");
  EXPECT_STREQ(port, "1500");
  smQuerySessionAddress(nullptr, address, port);
  EXPECT_STREQ(address, "");
}

}  // namespace
