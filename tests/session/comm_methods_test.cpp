// Which methods the platform options start and stop, the session locks and
// the outbound open-routine table.
#include <atomic>
#include <string>
#include <vector>

#include "tests/session/comm_test_support.h"

namespace {

using commtest::CommFixture;
using commtest::LockListed;
using commtest::PollUntil;

// ---------------------------------------------------------------------------
// Starting and stopping the methods
// ---------------------------------------------------------------------------

struct MethodCase {
  // Becomes the test's name suffix through the generator at the end of the suite's table, so it
  // must be unique and made only of letters and digits.
  const char* name;
  // Each entry is an index into platform_->commMethods whose element the test sets to 1.
  std::vector<int> flags;  // the COMMMETHOD flags set (psOptionsDefaults sets DEFAULT)
  bool clearDefault;       // the option named TCPIP or NONE, which clears DEFAULT
  bool tcpStarts;
  bool httpStarts;
};

class MethodSelection : public CommFixture, public testing::WithParamInterface<MethodCase> {};

// Each case goes through a whole cycle: flags set, methods started, both acceptors probed, methods
// stopped. Index 0 is the TCP/IP acceptor and index 1 the HTTP one.
TEST_P(MethodSelection, StartsTheConfiguredAcceptorsAndStopsThem) {
  const MethodCase& c = GetParam();
  if (c.clearDefault) platform_->commMethods[PS_COMM_DEFAULT] = 0;
  for (int flag : c.flags) platform_->commMethods[flag] = 1;

  StartMethods(c.tcpStarts, c.httpStarts);
  EXPECT_EQ(comm::AcceptorRunning(0), c.tcpStarts ? 1 : 0);
  EXPECT_EQ(comm::AcceptorRunning(1), c.httpStarts ? 1 : 0);
  if (c.tcpStarts) {
    // A real connection shows that the port is being listened on, which the running flag alone
    // would not.
    EXPECT_TRUE(commtest::CanConnect(comm::ListenPort(0)));
  }
  if (c.httpStarts) {
    EXPECT_TRUE(commtest::CanConnect(comm::ListenPort(1)));
  }
  // No COMMMETHOD at all means TCP/IP, recorded as such.
  EXPECT_EQ(platform_->commMethods[PS_COMM_DEFAULT], c.tcpStarts || c.clearDefault ? 0 : 1);
  // The expected value is read from the flag after the start and not taken from tcpStarts:
  // NoneWithOthers sets TCPIP itself although no acceptor may run.
  EXPECT_EQ(psCommNetworkSupported(), platform_->commMethods[PS_COMM_TCPIP] != 0 ? 1 : 0);

  // The stop must also succeed in the NONE cases, where no acceptor was started.
  EXPECT_EQ(psCommTerm(), 0);
  EXPECT_EQ(comm::AcceptorRunning(0), 0);
  EXPECT_EQ(comm::AcceptorRunning(1), 0);
}

// DEFAULT brings TCP/IP up beside whatever else is named, so HttpOnly expects both acceptors.
// HTTPS alone starts no HTTP acceptor, and NONE wins over every method set with it.
INSTANTIATE_TEST_SUITE_P(
    Options, MethodSelection,
    testing::Values(MethodCase{"NoCommMethod", {}, false, true, false},
                    MethodCase{"HttpOnly", {PS_COMM_HTTP}, false, true, true},
                    MethodCase{"HttpsOnly", {PS_COMM_HTTPS}, false, true, false},
                    MethodCase{"TcpipOnly", {PS_COMM_TCPIP}, true, true, false},
                    MethodCase{"TcpipAndHttp", {PS_COMM_TCPIP, PS_COMM_HTTP}, true, true, true},
                    MethodCase{"NoneWithOthers", {PS_COMM_NONE, PS_COMM_TCPIP, PS_COMM_HTTP}, true, false, false},
                    MethodCase{"NoneAlone", {PS_COMM_NONE}, true, false, false}),
    [](const testing::TestParamInfo<MethodCase>& info) { return std::string(info.param.name); });

// The acceptor is started directly with tcpInit, and NONE is set only afterwards, so that the
// shutdown meets a running acceptor under an option that tells it to leave the methods alone.
TEST_F(CommFixture, NoneStopsNothingAtShutdown) {
  ASSERT_EQ(tcpInit(), 0);
  // The port reads 0 until the listener has one, and the connection at the end needs the real
  // number.
  ASSERT_TRUE(PollUntil([] { return comm::ListenPort(0) != 0; }));
  platform_->commMethods[PS_COMM_DEFAULT] = 0;
  platform_->commMethods[PS_COMM_TCPIP] = 1;
  platform_->commMethods[PS_COMM_NONE] = 1;

  EXPECT_EQ(psCommTerm(), 0);
  EXPECT_EQ(comm::AcceptorRunning(0), 1);
  EXPECT_TRUE(commtest::CanConnect(comm::ListenPort(0)));
}

TEST_F(CommFixture, AcceptorsRegisterTheTcpOpenRoutine) {
  EXPECT_EQ(smOutBoundIsSupported(COMM_METHOD_TCPIP), 0);
  StartMethods();
  EXPECT_EQ(smOutBoundIsSupported(COMM_METHOD_TCPIP), 1);
  EXPECT_EQ(smOutBoundSessionIsRegistered(COMM_METHOD_TCPIP), 1);
}

// ---------------------------------------------------------------------------
// Session locks
// ---------------------------------------------------------------------------

class SessionLocks : public CommFixture {
 protected:
  // An ASSERT that fails here keeps the test body from running, so the tests below can rely on the
  // lock list being there.
  void SetUp() override {
    CommFixture::SetUp();
    platform_->commMethods[PS_COMM_NONE] = 1;  // the list only, no acceptor
    ASSERT_EQ(psCommInit(), 0);
    ASSERT_NE(comm::SessionLocks(), nullptr);
  }
};

TEST_F(SessionLocks, LockFindsOnlyNumbersThatHaveOne) {
  psCreateSessionLock(0x10005);
  MutexHandle* lock = psLockSession(0x10005);
  ASSERT_NE(lock, nullptr);
  EXPECT_EQ(psLockSession(0x10006), nullptr);
  // The lock has to be released before the destroy: destroying waits for the holder, which here is
  // this same thread.
  psUnlockSession(lock);

  psDestroySessionLock(0x10005);
  EXPECT_EQ(psLockSession(0x10005), nullptr);
  EXPECT_FALSE(LockListed(0x10005));
}

TEST_F(SessionLocks, DestroyOfAnUnknownNumberIsReported) {
  psDestroySessionLock(0x10077);
  // The message prints the number in decimal: 0x10077 is 65536 + 119 = 65655.
  EXPECT_TRUE(ConsoleHas("Session lock for session 65655 was not found for deletion")) << Console();
}

// Had the second create added another entry, the single destroy would leave one behind and the
// number would still be listed.
TEST_F(SessionLocks, ANumberHasAtMostOneLock) {
  psCreateSessionLock(0x10008);
  psCreateSessionLock(0x10008);
  psDestroySessionLock(0x10008);
  EXPECT_FALSE(LockListed(0x10008));
  EXPECT_EQ(psLockSession(0x10008), nullptr);
}

TEST_F(SessionLocks, LocksOfOtherNumbersSurviveADestroy) {
  // New locks go in at the head, so the list reads 3, 2, 1. Removing 2 and then 3 exercises both
  // ways of unlinking, and 1 must stay reachable after each.
  for (int32_t n : {0x10001, 0x10002, 0x10003}) psCreateSessionLock(n);
  psDestroySessionLock(0x10002);  // the middle of the list
  psDestroySessionLock(0x10003);  // its head
  for (int32_t n : {0x10001}) {
    MutexHandle* lock = psLockSession(n);
    ASSERT_NE(lock, nullptr) << n;
    psUnlockSession(lock);
  }
  EXPECT_FALSE(LockListed(0x10002));
  EXPECT_FALSE(LockListed(0x10003));
  // This removes the last entry and leaves the list empty.
  psDestroySessionLock(0x10001);
  EXPECT_FALSE(LockListed(0x10001));
}

std::atomic<int> gDestroyDone{0};

// The session number travels inside the pointer value itself, so no storage has to outlive the
// thread's start. The flag is set only after the destroy has returned.
int DestroyLockThread(void* argument) {
  psDestroySessionLock(static_cast<int32_t>(reinterpret_cast<intptr_t>(argument)));
  gDestroyDone.store(1);
  return 0;
}

TEST_F(SessionLocks, DestroyWaitsForTheHolder) {
  const int32_t number = 0x10009;
  psCreateSessionLock(number);
  MutexHandle* lock = psLockSession(number);
  ASSERT_NE(lock, nullptr);

  gDestroyDone.store(0);
  int thread = -1;
  ASSERT_EQ(pkBeginNamedThread(DestroyLockThread, reinterpret_cast<void*>(static_cast<intptr_t>(number)), nullptr,
                               &thread, "DestroyLockThread"),
            0);
  // Nobody joins the thread; its end is seen through gDestroyDone.
  pkDetachThread(thread);
  // Once the node is out of the list the destroyer can only be waiting for
  // the lock this thread holds.
  ASSERT_TRUE(PollUntil([&] { return !LockListed(number); }));
  EXPECT_EQ(gDestroyDone.load(), 0);

  // The destroyer can now take the lock and dispose of it, so the pointer must not be used after
  // this.
  psUnlockSession(lock);
  EXPECT_TRUE(PollUntil([] { return gDestroyDone.load() == 1; }));
}

// ---------------------------------------------------------------------------
// Outbound open routines
// ---------------------------------------------------------------------------

std::atomic<int> gRoutineCalls{0};
std::string gRoutineAddress;
std::string gRoutinePort;

// Notes its arguments for the test and hands back the counter's address as a recognisable handle;
// nothing is really opened.
int RecordingOpen(const char* address, const char* portText, CommMethodVector* vectorOut) {
  gRoutineCalls.fetch_add(1);
  gRoutineAddress = address;
  gRoutinePort = portText;
  vectorOut->handle = &gRoutineCalls;
  return 0;
}

// Its -1 differs from the table's own answers, 2 for no routine and 3 for a refused registration.
int FailingOpen(const char*, const char*, CommMethodVector*) { return -1; }

TEST_F(CommFixture, OpenRoutineTableHoldsSevenCodes) {
  for (int32_t code = 1; code <= COMM_OPEN_ROUTINES; ++code)
    EXPECT_EQ(smOutBoundRegisterOpenRtn(code, FailingOpen), 0) << code;
  // Refused because every entry is taken, not because of the code's value: the same code is
  // accepted below once an entry is free.
  EXPECT_EQ(smOutBoundRegisterOpenRtn(8, FailingOpen), 3);
  EXPECT_EQ(smOutBoundIsSupported(8), 0);

  // A code that has a routine keeps its entry.
  EXPECT_EQ(smOutBoundRegisterOpenRtn(1, RecordingOpen), 0);
  CommMethodVector vector{};
  gRoutineCalls.store(0);
  EXPECT_EQ(smOutBoundOpenSession(1, "server.example", "1500", &vector), 0);
  EXPECT_EQ(gRoutineCalls.load(), 1);
  EXPECT_EQ(gRoutineAddress, "server.example");
  EXPECT_EQ(gRoutinePort, "1500");
  EXPECT_EQ(vector.handle, &gRoutineCalls);
  // Code 2 still has the failing routine, so replacing the routine of code 1 touched no other
  // entry, and a routine's result comes back unchanged.
  EXPECT_EQ(smOutBoundOpenSession(2, "server.example", "1500", &vector), -1);

  // Clearing frees the entry for another code.
  EXPECT_EQ(smOutBoundClearOpenRtn(1), 0);
  EXPECT_EQ(smOutBoundIsSupported(1), 0);
  EXPECT_EQ(smOutBoundSessionIsRegistered(1), 0);
  EXPECT_EQ(smOutBoundRegisterOpenRtn(8, FailingOpen), 0);
  EXPECT_EQ(smOutBoundIsSupported(8), 1);
}

TEST_F(CommFixture, CodesWithoutRoutineAnswerTwo) {
  CommMethodVector vector{};
  EXPECT_EQ(smOutBoundIsSupported(1), 0);
  EXPECT_EQ(smOutBoundSessionIsRegistered(1), 0);
  EXPECT_EQ(smOutBoundOpenSession(1, "127.0.0.1", "1500", &vector), 2);
  EXPECT_EQ(smOutBoundClearOpenRtn(1), 2);
  // A null routine is no routine.
  EXPECT_EQ(smOutBoundRegisterOpenRtn(4, nullptr), 3);
  EXPECT_EQ(smOutBoundIsSupported(4), 0);
  // The failed open left the caller's vector as it was initialised.
  EXPECT_EQ(vector.handle, nullptr);
}

// An open routine that uses the table itself: it would never return if the
// table's lock were held around the call.
std::atomic<int> gNestedResult{-99};

// Registers and queries code 6 from inside an open, and gives 0 only if both calls succeed.
int NestedOpen(const char*, const char*, CommMethodVector*) {
  return smOutBoundRegisterOpenRtn(6, FailingOpen) == 0 && smOutBoundIsSupported(6) == 1 ? 0 : -1;
}

int OpenThread(void*) {
  CommMethodVector vector{};
  // Stored only once the open has returned, so any value other than -99 means the call came back.
  gNestedResult.store(smOutBoundOpenSession(5, "127.0.0.1", "1500", &vector));
  return 0;
}

// The open runs on a thread of its own so that a deadlock on the table's lock shows as a failed
// poll instead of hanging the test.
TEST_F(CommFixture, OpenRoutineRunsOutsideTheTableLock) {
  ASSERT_EQ(smOutBoundRegisterOpenRtn(5, NestedOpen), 0);
  gNestedResult.store(-99);
  int thread = -1;
  ASSERT_EQ(pkBeginNamedThread(OpenThread, nullptr, nullptr, &thread, "OpenThread"), 0);
  pkDetachThread(thread);
  ASSERT_TRUE(PollUntil([] { return gNestedResult.load() != -99; }));
  EXPECT_EQ(gNestedResult.load(), 0);
}

}  // namespace
