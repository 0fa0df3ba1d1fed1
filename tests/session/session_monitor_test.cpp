// The session monitor (idle, communication-wait and throughput time-outs,
// driven by the program's clock and woken through the session manager's
// condition), the cancel entries (by number, ALL, by descriptor, kill,
// CANCEL SESSION parsing), pre-emption and the once-only connection abort.
#include <signal.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "contract/adm.h"
#include "kernel/date.h"
#include "kernel/opt.h"
#include "kernel/pk.h"
#include "kernel/pk_int.h"
#include "session/session_monitor_int.h"
#include "contract/sm.h"
#include "contract/sm_desc.h"
#include "session/sm_int.h"
#include "tests/command/authority_rows.h"
#include "tests/session/comm_test_support.h"
#include "tests/table/local_db_fixture.h"

namespace {

using commtest::EnsureKernel;

// A connection that only counts its aborts.
struct FakeConnection {
  // Atomic because the monitor thread may raise it through FakeAbort while the test thread reads
  // it without the session mutex.
  std::atomic<int> aborts{0};
};
void FakeAbort(void* handle) { static_cast<FakeConnection*>(handle)->aborts++; }

// The options anchor points at this object while a test runs, so a test changes a time-out or
// threshold by assigning here. SetUp zeroes it each time.
ServerOptions gOptions{};

// The fixture takes its base as a parameter so that the same session set-up runs either on a plain
// test or on top of a database with authority rows. The base is set up first and torn down last.
template <class Base>
class SessionMonitorOn : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    if (this->HasFatalFailure()) return;
    EnsureKernel();
    savedOptions_ = pkGetAnchor(ANCHOR_SERVER_OPTIONS);
    savedSession_ = pkGetAnchor(ANCHOR_SESSION);
    // Zeroing leaves both throughput thresholds at 0, which turns that check off unless a test
    // sets them.
    std::memset(&gOptions, 0, sizeof(gOptions));
    // COMMTIMEOUT is in seconds and IDLETIMEOUT in minutes: a receive wait times out after 60,000
    // ms, an idle wait after 15 * 60,000 = 900,000 ms.
    gOptions.commTimeout = 60;
    gOptions.idleTimeout = 15;
    pkSetAnchor(ANCHOR_SERVER_OPTIONS, &gOptions);
    // Cleared before smInit so that the anchor read back below comes from this smInit and not from
    // an earlier user of the process.
    pkSetAnchor(ANCHOR_SESSION, nullptr);
    ASSERT_EQ(smInit(25, 0, 0), 0);
    smv_ = smGetAnchor();
    ASSERT_NE(smv_, nullptr);
    // smInit starts the monitor; wait until it runs so that TearDown can stop it.
    StartMonitor();
  }

  void TearDown() override {
    // The monitor has to stop first. It scans the sessions and may call Abort with a connection as
    // handle, and both are released in the lines below.
    EXPECT_EQ(sm::StopMonitorForTest(), 0);
    for (SessionDescriptor* s : live_) EndSession(s);
    live_.clear();
    // Deleted only after EndSession, since the descriptors hold these objects as comm.handle until
    // then.
    for (FakeConnection* c : conns_) delete c;
    conns_.clear();
    EXPECT_EQ(sm::ResetForTest(), 0);
    // The anchors go back only after the reset, which still has to find the session anchor of this
    // test.
    pkSetAnchor(ANCHOR_SESSION, savedSession_);
    pkSetAnchor(ANCHOR_SERVER_OPTIONS, savedOptions_);
    pkSetClockForTest(1, 0);
    Base::TearDown();
  }

  // A live session of `type` and client kind `kind` on a counting connection.
  SessionDescriptor* Begin(uint8_t type, uint8_t kind, int32_t state = SESS_STATE_RUNNING) {
    SessionDescriptor* s = BeginSession();
    EXPECT_NE(s, nullptr);
    if (s == nullptr) return nullptr;
    // live_ and conns_ grow together, one entry each per session. Conn relies on equal positions,
    // so nothing may be added to one of them alone.
    live_.push_back(s);
    auto* c = new FakeConnection;
    conns_.push_back(c);
    // The monitor is already running, so state, wait start and connection are set under one hold
    // of the mutex. Otherwise a scan could see a waiting state together with a wait start that
    // does not belong to it.
    pkAcquireMutex(&smv_->mutex);
    s->sessType = type;
    s->clientKind = kind;
    s->state = state;
    // The wait begins now on the program's clock, so a test makes a wait long either by moving
    // that clock or by setting this field back.
    s->waitStart = pkMonotonicMs();
    std::strcpy(s->nodeName, "NODE1");
    std::strcpy(s->platform, "LINUX");
    std::strcpy(s->commMethod, "TCP/IP");
    s->comm.handle = c;
    s->comm.Abort = FakeAbort;
    pkReleaseMutex(&smv_->mutex);
    return s;
  }

  // Finds the connection by the descriptor's position in live_ and not through comm.handle,
  // because the handle is null once the connection was aborted. Gives null for a descriptor that
  // Begin did not hand out.
  FakeConnection* Conn(const SessionDescriptor* s) {
    for (size_t i = 0; i < live_.size(); ++i)
      if (live_[i] == s) return conns_[i];
    return nullptr;
  }

  // Reads the reason under the mutex since the monitor thread may be setting it. The caller must
  // not hold the mutex already.
  int Reason(const SessionDescriptor* s) {
    pkAcquireMutex(&smv_->mutex);
    int r = s->termReason;
    pkReleaseMutex(&smv_->mutex);
    return r;
  }

  void StartMonitor() {
    // Only waits for the thread that smInit started. The loop is bounded, so a monitor that never
    // comes up fails the assertion below instead of hanging the test.
    for (int i = 0; i < 2000 && !sm::MonitorRunningForTest(); ++i) pkDelayThread(1);
    ASSERT_EQ(sm::MonitorRunningForTest(), 1);
  }

  // Broadcasts on the condition the monitor sleeps on, so it scans now instead of at the end of
  // its period, which is 15 seconds with the options of SetUp.
  void Wake() {
    pkAcquireMutex(&smv_->mutex);
    pkBroadcastCondition(&smv_->newSessCond);
    pkReleaseMutex(&smv_->mutex);
  }

  // Wakes the monitor until `s` has a termination reason (bounded).
  bool WaitForReason(const SessionDescriptor* s) {
    // The wake is repeated in each round because a broadcast is lost when the monitor is not
    // waiting at that moment. The reason is read before the first wake, so a session already ended
    // returns at once.
    for (int i = 0; i < 2000; ++i) {
      if (Reason(s) != SESS_TERM_NONE) return true;
      Wake();
      pkDelayThread(2);
    }
    return false;
  }

  SmAnchor* smv_ = nullptr;
  void* savedOptions_ = nullptr;
  void* savedSession_ = nullptr;
  // The sessions TearDown still has to end. A test that ends sessions itself must clear this list,
  // or they would be ended twice.
  std::vector<SessionDescriptor*> live_;
  std::vector<FakeConnection*> conns_;
};
using SessionMonitorTest = SessionMonitorOn<::testing::Test>;

// The authority tables of a database: OPER1 holds operator authority,
// ADMIN1 is registered without any.
class OperatorRows : public localdb::LocalDbFixture {
 protected:
  // The administrators are registered only once the base has its database open, and not at all
  // when that failed.
  void SetUp() override {
    localdb::LocalDbFixture::SetUp();
    if (HasFatalFailure()) return;
    authrows::Register("OPER1", 3, authrows::kOperator);
    authrows::Register("ADMIN1", 4, authrows::kNone);
  }
};
using SessionMonitorDbTest = SessionMonitorOn<OperatorRows>;

TEST(SessionMonitorPeriod, FollowsTheSmallerTimeOut) {
  // The communication time-out is in seconds, the idle one in minutes, and the smaller sets the
  // period. The pairs sit around the steps: 10 s gives 2000 ms but 11 s gives 5000, 300 s gives
  // 30000 but 301 s gives 60000. With 3600 s and 1 minute the idle limit of 60 s decides, giving
  // 15000.
  struct Case {
    int32_t comm, idle;
    int64_t period;
  } cases[] = {
      {60, 15, 15000}, {10, 15, 2000}, {11, 15, 5000},  {30, 15, 5000},   {61, 15, 30000},
      {300, 15, 30000}, {301, 15, 60000}, {3600, 1, 15000}, {3600, 60, 60000},
  };
  for (const Case& c : cases)
    EXPECT_EQ(sm::MonitorPeriodMs(c.comm, c.idle), c.period) << c.comm << "/" << c.idle;
}

// Each case: a session, the wait it is in, and how far the clock moves on.
TEST_F(SessionMonitorTest, TimeOutsEndWaitingSessionsWithTheirReason) {
  struct Case {
    const char* name;
    uint8_t type, kind;
    int32_t state;
    int64_t advanceMs;
    int reason;
  } cases[] = {
      {"idle node past IDLETIMEOUT", SM_SESS_NODE, SM_CLIENT_NODE, SESS_STATE_IDLE_WAIT, 15 * 60000 + 1000,
       SESS_TERM_IDLE_TIMEOUT},
      {"idle node short of IDLETIMEOUT", SM_SESS_NODE, SM_CLIENT_NODE, SESS_STATE_IDLE_WAIT, 14 * 60000,
       SESS_TERM_NONE},
      {"receive wait past COMMTIMEOUT", SM_SESS_NODE, SM_CLIENT_NODE, SESS_STATE_RECV_WAIT, 61000,
       SESS_TERM_COMM_TIMEOUT},
      {"send wait past COMMTIMEOUT", SM_SESS_EVENT_SERVER, SM_CLIENT_SERVER, SESS_STATE_SEND_WAIT, 61000,
       SESS_TERM_COMM_TIMEOUT},
      {"administrative client never", SM_SESS_ADMIN, SM_CLIENT_ADMIN, SESS_STATE_IDLE_WAIT, 16 * 60000,
       SESS_TERM_NONE},
      {"import never", SM_SESS_IMPORT, SM_CLIENT_SERVER, SESS_STATE_RECV_WAIT, 16 * 60000, SESS_TERM_NONE},
      {"running session not waiting", SM_SESS_NODE, SM_CLIENT_NODE, SESS_STATE_RUNNING, 16 * 60000,
       SESS_TERM_NONE},
  };
  // Sessions of earlier cases stay in the table until TearDown. They do not disturb later ones:
  // the tested session is put back to running and the marker already has its reason.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionDescriptor* s = Begin(c.type, c.kind, c.state);
    // The marker times out in every case; once it has, the scan has passed s.
    SessionDescriptor* marker = Begin(SM_SESS_NODE, SM_CLIENT_NODE, SESS_STATE_RECV_WAIT);
    ASSERT_NE(s, nullptr);
    ASSERT_NE(marker, nullptr);
    // At least 61 seconds, so that the marker's receive wait passes the 60-second COMMTIMEOUT
    // whatever a case asks for. Without that the wait below would run out.
    pkSetClockForTest(1, c.advanceMs < 61000 ? 61000 : c.advanceMs);
    ASSERT_TRUE(WaitForReason(marker));
    EXPECT_EQ(Reason(s), c.reason);
    // A timed-out session has its connection aborted exactly once, although WaitForReason may wake
    // the monitor several times.
    EXPECT_EQ(Conn(s)->aborts.load(), c.reason == SESS_TERM_NONE ? 0 : 1);
    EXPECT_EQ(Conn(marker)->aborts.load(), 1);
    pkAcquireMutex(&smv_->mutex);
    // An ended session has lost its handle, so a later termination finds nothing to abort. A
    // session left alone still holds its own connection.
    EXPECT_EQ(s->comm.handle, c.reason == SESS_TERM_NONE ? static_cast<void*>(Conn(s)) : nullptr);
    // Out of the way of the next case.
    s->state = SESS_STATE_RUNNING;
    pkReleaseMutex(&smv_->mutex);
  }
}

TEST_F(SessionMonitorTest, NoMonitoringWhenCommTimeOutIsZero) {
  // The monitor from SetUp is stopped before the option changes, so the direct call below is the
  // only one running. TearDown stops it again, and that second stop must also return 0.
  EXPECT_EQ(sm::StopMonitorForTest(), 0);
  gOptions.commTimeout = 0;
  // Called on the test's own thread: if it went into its loop, the test would not come back.
  EXPECT_EQ(SmMonitorThread(nullptr), 0);  // returns at once
  EXPECT_EQ(sm::MonitorRunningForTest(), 0);
}

// Throughput: E = seconds since the first data less the media-wait time;
// judged once E reaches THROUGHPUTTIMETHRESHOLD minutes.
TEST_F(SessionMonitorTest, ThroughputThresholdIsJudgedWithoutMediaWaits) {
  // The first case leaves 200 - 100 = 100 seconds, and 10 * 1024 * 100 bytes over them is exactly
  // 10 KB per second, which still ends the session. At 11 KB it stays. The third case also has 100
  // seconds, short of the 3 minutes (180 seconds) needed, so even 0 bytes are not judged.
  struct Case {
    const char* name;
    int32_t dataThreshold, timeThreshold;
    int32_t sinceFirstData;  // seconds; 0: no data yet
    uint32_t mediaWaitMs;
    uint64_t bytes;
    int reason;
  } cases[] = {
      {"at the threshold", 10, 1, 200, 100000, 10ull * 1024 * 100, SESS_TERM_THROUGHPUT},
      {"above once media waits are left out", 10, 1, 200, 100000, 11ull * 1024 * 100, SESS_TERM_NONE},
      {"not long enough once media waits are left out", 10, 3, 200, 100000, 0, SESS_TERM_NONE},
      {"time threshold 0 turns it off", 10, 0, 200, 0, 0, SESS_TERM_NONE},
      {"no data yet", 10, 1, 0, 0, 0, SESS_TERM_NONE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gOptions.throughputDataThreshold = c.dataThreshold;
    gOptions.throughputTimeThreshold = c.timeThreshold;
    // The session is in an idle wait, but far from the 15 minutes of IDLETIMEOUT, so only the
    // throughput check can end it here.
    SessionDescriptor* s = Begin(SM_SESS_NODE, SM_CLIENT_NODE, SESS_STATE_IDLE_WAIT);
    ASSERT_NE(s, nullptr);
    pkAcquireMutex(&smv_->mutex);
    if (c.sinceFirstData > 0) {
      // The start of the data is kept as a date and not as a clock reading, so it is moved back
      // with date arithmetic. With no data yet the field stays as BeginSession left it.
      LocalDate(&s->throughputStart);
      s->throughputStart = DecrSecs(s->throughputStart, c.sinceFirstData);
    }
    s->mediaWaitMs = c.mediaWaitMs;
    // The byte count is kept in two 32-bit halves. The largest count here, 1,126,400, fits into
    // the low one.
    s->bytesReceived.lo = static_cast<uint32_t>(c.bytes);
    s->bytesReceived.hi = static_cast<uint32_t>(c.bytes >> 32);
    pkReleaseMutex(&smv_->mutex);
    SessionDescriptor* marker = Begin(SM_SESS_EVENT_SERVER, SM_CLIENT_SERVER, SESS_STATE_RECV_WAIT);
    ASSERT_NE(marker, nullptr);
    pkAcquireMutex(&smv_->mutex);
    // The marker's wait is moved back by 61 seconds instead of moving the clock on, so the elapsed
    // time set up for the tested session stays what the case says.
    marker->waitStart = pkMonotonicMs() - 61000;
    pkReleaseMutex(&smv_->mutex);
    ASSERT_TRUE(WaitForReason(marker));
    EXPECT_EQ(Reason(s), c.reason);
    pkAcquireMutex(&smv_->mutex);
    // Taken out of its wait so that the thresholds of the next case are not applied to this
    // session as well.
    s->state = SESS_STATE_RUNNING;
    pkReleaseMutex(&smv_->mutex);
  }
}

TEST_F(SessionMonitorTest, CancelByNumberAndAll) {
  SessionDescriptor* node1 = Begin(SM_SESS_NODE, SM_CLIENT_NODE);
  SessionDescriptor* node2 = Begin(SM_SESS_NODE_SCHED, SM_CLIENT_NODE);
  SessionDescriptor* server = Begin(SM_SESS_EVENT_SERVER, SM_CLIENT_SERVER);
  SessionDescriptor* admin = Begin(SM_SESS_ADMIN, SM_CLIENT_ADMIN);
  ASSERT_NE(admin, nullptr);

  // A single number also reaches a server session, which ALL below passes over.
  EXPECT_EQ(smCancelSessionNum(nullptr, static_cast<int32_t>(server->sessNum)), 0);
  EXPECT_EQ(Reason(server), SESS_TERM_CANCELLED);
  EXPECT_EQ(Reason(node1), SESS_TERM_NONE);
  // An administrative client matches but is not cancelled.
  EXPECT_EQ(smCancelSessionNum(nullptr, static_cast<int32_t>(admin->sessNum)), 0);
  EXPECT_EQ(Reason(admin), SESS_TERM_NONE);
  EXPECT_EQ(Conn(admin)->aborts.load(), 0);
  // 4 means that no session matched. The administrative client above matched, so its call gave 0
  // although nothing was cancelled.
  EXPECT_EQ(smCancelSessionNum(nullptr, 99999), 4);

  // ALL: every client-node session, nothing else.
  EXPECT_EQ(smCancelSessionNum(nullptr, 0), 0);
  // Number 0 stands for ALL. Both session types are taken, as both belong to a node client.
  EXPECT_EQ(Reason(node1), SESS_TERM_CANCELLED);
  EXPECT_EQ(Reason(node2), SESS_TERM_CANCELLED);
  EXPECT_EQ(Reason(admin), SESS_TERM_NONE);
  // Cancelling again aborts no connection a second time.
  EXPECT_EQ(smCancelSessionNum(nullptr, 0), 0);
  EXPECT_EQ(Conn(node1)->aborts.load(), 1);
  EXPECT_EQ(Conn(node2)->aborts.load(), 1);
  EXPECT_EQ(Conn(server)->aborts.load(), 1);
}

TEST_F(SessionMonitorTest, FirstTerminationReasonStays) {
  SessionDescriptor* s = Begin(SM_SESS_NODE, SM_CLIENT_NODE);
  pkAcquireMutex(&smv_->mutex);
  // Sets a reason as a failed connection would leave it. The cancel below still returns 0, since
  // the session is found, but must not replace the reason.
  s->termReason = SESS_TERM_COMM_FAILURE;
  pkReleaseMutex(&smv_->mutex);
  EXPECT_EQ(smCancelSessionNum(nullptr, static_cast<int32_t>(s->sessNum)), 0);
  EXPECT_EQ(Reason(s), SESS_TERM_COMM_FAILURE);
}

TEST_F(SessionMonitorDbTest, CancelSessionCommand) {
  struct Case {
    const char* name;
    // ALL may be shortened to two letters and written in lower case, as "al" shows, while "A" is a
    // syntax error. Zero is refused here, although smCancelSessionNum takes 0 as ALL.
    std::vector<const char*> tokens;
    const char* keywordValue;  // value of the last token, or null
    int authority;             // 1: issued by OPER1, 0: by ADMIN1
    bool withNode;
    int rc;
  } cases[] = {
      {"too few tokens", {"CANCEL", "SESSION"}, nullptr, 1, true, RC_SYNTAX},
      {"too many tokens", {"CANCEL", "SESSION", "1", "X"}, nullptr, 1, true, RC_SYNTAX},
      {"zero", {"CANCEL", "SESSION", "0"}, nullptr, 1, true, RC_SYNTAX},
      {"negative", {"CANCEL", "SESSION", "-1"}, nullptr, 1, true, RC_SYNTAX},
      {"not a number", {"CANCEL", "SESSION", "12X"}, nullptr, 1, true, RC_SYNTAX},
      {"too large", {"CANCEL", "SESSION", "99999999999"}, nullptr, 1, true, RC_SYNTAX},
      {"one letter is no abbreviation of ALL", {"CANCEL", "SESSION", "A"}, nullptr, 1, true, RC_SYNTAX},
      {"keyword parameter", {"CANCEL", "SESSION", "ALL"}, "YES", 1, true, RC_SYNTAX},
      {"no operator authority", {"CANCEL", "SESSION", "ALL"}, nullptr, 0, true, RC_NOAUTH},
      {"ALL without node sessions", {"CANCEL", "SESSION", "ALL"}, nullptr, 1, false, RC_NOTFOUND},
      {"no such number", {"CANCEL", "SESSION", "99999"}, nullptr, 1, true, RC_NOTFOUND},
      {"al cancels the node sessions", {"CANCEL", "SESSION", "al"}, nullptr, 1, true, RC_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A live node session is present even in the refused cases, so that a command that cancelled
    // in spite of its error code would be noticed.
    SessionDescriptor* node = c.withNode ? Begin(SM_SESS_NODE, SM_CLIENT_NODE) : nullptr;
    admCmdDesc command{};
    std::strcpy(command.adminName, c.authority ? "OPER1" : "ADMIN1");
    // The tokens point into these strings, so the strings are writable copies that live through
    // the call, and the vector must not change once the pointers are taken.
    std::vector<std::string> texts(c.tokens.begin(), c.tokens.end());
    std::string value = c.keywordValue != nullptr ? c.keywordValue : "";
    for (size_t i = 0; i < texts.size(); ++i) command.tokens[i] = texts[i].data();
    // The value goes to the index of the last token, which turns ALL into a keyword parameter,
    // ALL=YES, and so into a syntax error.
    if (c.keywordValue != nullptr) command.values[texts.size() - 1] = value.data();
    EXPECT_EQ(smCancelSession(&command), c.rc);
    if (node != nullptr) {
      EXPECT_EQ(Reason(node), c.rc == RC_OK ? SESS_TERM_CANCELLED : SESS_TERM_NONE);
    }
    // Each case starts from no live client-node session.
    for (SessionDescriptor* s : live_) EndSession(s);
    // conns_ is not cleared here, so positions in the two lists no longer match and Conn must not
    // be used in this test. TearDown deletes the connections.
    live_.clear();
  }
}

TEST_F(SessionMonitorTest, KillSessionNumber) {
  SessionDescriptor* server = Begin(SM_SESS_EVENT_SERVER, SM_CLIENT_SERVER);
  SessionDescriptor* admin = Begin(SM_SESS_ADMIN, SM_CLIENT_ADMIN);
  EXPECT_EQ(smKillSessionNumber(static_cast<int32_t>(server->sessNum), nullptr, 1), 0);
  EXPECT_EQ(Reason(server), SESS_TERM_CANCELLED);
  // 20 tells that the session was already ended, and its connection is not aborted again. An
  // administrative client gives 21 below, the same answer as a number that is not in the table.
  EXPECT_EQ(smKillSessionNumber(static_cast<int32_t>(server->sessNum), nullptr, 0), 20);
  EXPECT_EQ(Conn(server)->aborts.load(), 1);
  EXPECT_EQ(smKillSessionNumber(static_cast<int32_t>(admin->sessNum), nullptr, 0), 21);
  EXPECT_EQ(Reason(admin), SESS_TERM_NONE);
  EXPECT_EQ(smKillSessionNumber(99999, nullptr, 0), 21);
}

TEST_F(SessionMonitorTest, PreemptByBitfileSession) {
  // Only the addresses matter: each stands for one bitfile session that a session descriptor can
  // be found by.
  int bitfileA = 0, bitfileB = 0, bitfileC = 0;
  SessionDescriptor* holder = Begin(SM_SESS_NODE, SM_CLIENT_NODE);
  SessionDescriptor* ending = Begin(SM_SESS_NODE, SM_CLIENT_NODE, SESS_STATE_ENDING);
  SessionDescriptor* cancelled = Begin(SM_SESS_NODE, SM_CLIENT_NODE);
  pkAcquireMutex(&smv_->mutex);
  holder->bfSession = &bitfileA;
  ending->bfSession = &bitfileB;
  cancelled->bfSession = &bitfileC;
  cancelled->termReason = SESS_TERM_CANCELLED;
  pkReleaseMutex(&smv_->mutex);

  // A null bitfile session is answered with 11, just like one that no session holds.
  EXPECT_EQ(smPreemptSession(nullptr, "MOVE DATA"), 11);
  int other = 0;
  EXPECT_EQ(smPreemptSession(&other, nullptr), 11);
  EXPECT_EQ(smPreemptSession(&bitfileA, "MOVE DATA"), 0);
  EXPECT_EQ(Reason(holder), SESS_TERM_PREEMPTED);
  EXPECT_EQ(Conn(holder)->aborts.load(), 1);
  // Found but not pre-empted again, nor when ending or cancelled already.
  EXPECT_EQ(smPreemptSession(&bitfileA, nullptr), 0);
  EXPECT_EQ(Conn(holder)->aborts.load(), 1);
  EXPECT_EQ(smPreemptSession(&bitfileB, nullptr), 0);
  // The call returned 0 because the holder was found, yet a session in its ending state gets no
  // reason and no abort.
  EXPECT_EQ(Reason(ending), SESS_TERM_NONE);
  EXPECT_EQ(Conn(ending)->aborts.load(), 0);
  EXPECT_EQ(smPreemptSession(&bitfileC, nullptr), 0);
  EXPECT_EQ(Reason(cancelled), SESS_TERM_CANCELLED);
  EXPECT_EQ(Conn(cancelled)->aborts.load(), 0);
}

std::atomic<int> gHookCalls{0};
// Leaves the descriptor untouched, so a reason that is still unset after the call shows that the
// session table was not used.
int CountingHook(SessionDescriptor*) {
  gHookCalls++;
  return 0;
}

TEST_F(SessionMonitorTest, CancelByDescriptor) {
  SessionDescriptor* s = Begin(SM_SESS_NODE, SM_CLIENT_NODE, SESS_STATE_IDLE_WAIT);
  EXPECT_EQ(smCancelSessionPtr(s), 0);
  EXPECT_EQ(Reason(s), SESS_TERM_CANCELLED);
  EXPECT_EQ(Conn(s)->aborts.load(), 1);
  // A descriptor that is no longer in the table is left alone.
  SessionDescriptor stale{};
  // The stale descriptor carries a working connection, so a wrong abort through it would raise the
  // count from 1 to 2.
  stale.comm.handle = Conn(s);
  stale.comm.Abort = FakeAbort;
  EXPECT_EQ(smCancelSessionPtr(&stale), 0);
  EXPECT_EQ(stale.termReason, SESS_TERM_NONE);
  EXPECT_EQ(Conn(s)->aborts.load(), 1);
  // While a hook stands for the session table, the call goes to it.
  gHookCalls = 0;
  SmCancelSessionPtrHook before = smSetCancelSessionPtrHook(CountingHook);
  SessionDescriptor* t = Begin(SM_SESS_NODE, SM_CLIENT_NODE);
  EXPECT_EQ(smCancelSessionPtr(t), 0);
  EXPECT_EQ(gHookCalls.load(), 1);
  EXPECT_EQ(Reason(t), SESS_TERM_NONE);
  // The earlier hook is put back, since the counting one would otherwise take the cancel calls of
  // later tests.
  smSetCancelSessionPtrHook(before);
}

TEST_F(SessionMonitorTest, CancelRestoreOnlyWhenARestoreRuns) {
  SessionDescriptor* plain = Begin(SM_SESS_NODE, SM_CLIENT_NODE);
  SessionDescriptor* restoring = Begin(SM_SESS_NODE, SM_CLIENT_NODE);
  pkAcquireMutex(&smv_->mutex);
  restoring->restoreActive = 1;
  pkReleaseMutex(&smv_->mutex);
  // A session without a running restore is answered with 4, the code smCancelSessionNum gives when
  // nothing matches, and it goes on.
  EXPECT_EQ(smCancelRestoreSess(nullptr, static_cast<int32_t>(plain->sessNum)), 4);
  EXPECT_EQ(Reason(plain), SESS_TERM_NONE);
  EXPECT_EQ(smCancelRestoreSess(nullptr, static_cast<int32_t>(restoring->sessNum)), 0);
  EXPECT_EQ(Reason(restoring), SESS_TERM_CANCELLED);
}

}  // namespace
