// The resource waiter: waiters that outlast their time-out are aborted at the
// first check after it (a session is cancelled with the list unlocked, any
// other waiter's callback decides whether it stays), removal by session,
// condition and TSN, the restart of a lock's queue, and SHOW RESQUEUE. The
// program's clock is held still and moved on by the test, never waited for.
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/res.h"
#include "kernel/res_int.h"
#include "kernel/tm.h"
#include "contract/sm_desc.h"
#include "tests/kernel/out_test_support.h"
#include "tests/kernel/source_messages.h"

namespace {

// Drives the resource waiter through its public calls, with the session manager, the database
// server and the clock replaced by fakes, and checks return codes, call counters and the text of
// SHOW RESQUEUE. The fixture builds a fresh list and installs the fakes before each test, then
// puts the earlier vectors back. A typical test registers waiters, moves the clock on in
// milliseconds, and runs the status check by hand, since moving the clock aborts nothing by
// itself. The counters are statics shared by the tests, so set-up has to clear them.
constexpr int64_t kMinute = 60 * 1000;

// The session manager as far as the resource waiter sees it: the cancel of a
// session removes the session's waiter, as the real cancel does.
struct FakeSessionManager {
  static std::atomic<int> cancels;
  static std::atomic<SessionDescriptor*> last;
  static std::atomic<int32_t> sessionOfDescriptor;  // the number whose waiter the cancel removes; -2 none
  static std::atomic<int> removeResult;
  // Runs inside the waiter's status check and calls back into the same list, so it depends on the
  // list being unlocked at that moment. The result of that inner removal is kept in removeResult,
  // where -1 means no removal was tried. With sessionOfDescriptor at -2 the cancel is only counted
  // and the waiter stays listed.
  static int Cancel(SessionDescriptor* session) {
    ++cancels;
    last = session;
    if (sessionOfDescriptor.load() != -2) removeResult = admResRemoveSess(sessionOfDescriptor.load());
    return 0;
  }
};
std::atomic<int> FakeSessionManager::cancels{0};
std::atomic<SessionDescriptor*> FakeSessionManager::last{nullptr};
std::atomic<int32_t> FakeSessionManager::sessionOfDescriptor{-2};
std::atomic<int> FakeSessionManager::removeResult{-1};

// A database server that begins and ends every transaction.
int BeginTxn(tmidx* index) {
  static std::atomic<uint32_t> next{1};
  index->word0 = 0;
  index->word1 = next++;
  return 0;
}
int EndTxn(uint32_t, uint32_t, int) { return 0; }

// Abort callbacks of condition waiters.
std::atomic<int> abortCalls{0};
// What CountingAbort returns to the waiter: 0 leaves the aborted waiter on the list, 1 has it
// removed.
std::atomic<int> abortAnswer{0};
int CountingAbort(admResourceObject*) {
  ++abortCalls;
  return abortAnswer.load();
}
// Calls the resource waiter again: allowed only when the list is unlocked.
std::atomic<int> reentrantResult{-1};
int ReentrantAbort(admResourceObject*) {
  ++abortCalls;
  // No test registers session 4242, so RES_NOT_FOUND is the expected result. It shows that the
  // call got through to the list and came back, while the initial -1 would mean the callback never
  // ran.
  reentrantResult = admResRemoveSess(4242);
  return 0;
}

class ResourceWaiterTest : public ::testing::Test {
 protected:
  // Message 538 has to be available to the output service, because Count538 looks for its text on
  // the console.
  ResourceWaiterTest() : service_(srcmsg::WithSourceMessages({132, 538})) {}

  void SetUp() override {
    ASSERT_TRUE(service_.ok()) << service_.compilerOutput();
    options_ = service_.options();
    // In minutes. This is the default that applies when a registrant gives no positive time-out of
    // its own.
    options_->resourceTimeout = 60;
    // Dropping first makes admResInit start from an empty list, whatever ran before in this
    // process.
    res::DropListForTest();
    ASSERT_EQ(admResInit(), 0);
    FakeSessionManager::cancels = 0;
    FakeSessionManager::last = nullptr;
    FakeSessionManager::sessionOfDescriptor = -2;
    FakeSessionManager::removeResult = -1;
    abortCalls = 0;
    abortAnswer = 0;
    const AdmResSessionVector sessions{FakeSessionManager::Cancel};
    // The setter hands back the vector that was in place, which TearDown needs in order to restore
    // it.
    sessionsBefore_ = admResSetSessionVector(&sessions);
    SmTmClientVector server{};
    server.tmBegin = BeginTxn;
    server.tmEnd = EndTxn;
    serverBefore_ = smSetTmClientVector(&server);
    ASSERT_EQ(tmInit(10, 0), 0);
    pkSetClockForTest(1e-9, 0);  // held still; the test moves it on
  }
  void TearDown() override {
    pkSetClockForTest(1, 0);
    // Aborted while the fake server vector is still installed, so that ending a transaction does
    // not reach the restored one.
    for (tmTxnDesc* t : transactions_) tmAbort(t);
    res::DropListForTest();
    admResSetSessionVector(&sessionsBefore_);
    smSetTmClientVector(&serverBefore_);
  }

  // Steps add up: an advance of 59 minutes 59 seconds followed by one of 1000 ms puts the clock at
  // 60 minutes.
  void Advance(int64_t ms) { pkSetClockForTest(1e-9, ms); }
  int Count538() {
    std::string console = service_.console();
    int n = 0;
    for (size_t at = console.find("BQX0538W"); at != std::string::npos; at = console.find("BQX0538W", at + 1)) ++n;
    return n;
  }
  // Joins the drained records into one string, so a test can search across record borders. Lines
  // of the listing end in "~" here, which is why the expected texts carry that character.
  std::string Show() {
    OutputStream* stream = outtest::Open(0, 1);
    admResShow(stream);
    std::string text;
    for (const outtest::Record& r : outtest::Drain(stream)) text += r.text;
    outCloseStream(stream);
    return text;
  }
  // Remembers the transaction for TearDown, so tests need not end it themselves.
  tmTxnDesc* Begin() {
    tmTxnDesc* t = nullptr;
    EXPECT_EQ(tmBegin(&t), 0);
    transactions_.push_back(t);
    return t;
  }

  outtest::OutputService service_;
  ServerOptions* options_ = nullptr;
  AdmResSessionVector sessionsBefore_{};
  SmTmClientVector serverBefore_{};
  std::vector<tmTxnDesc*> transactions_;
  int cond_[8] = {};  // addresses standing for what is waited on
  int mutex_ = 0;
};

TEST_F(ResourceWaiterTest, SessionIsCancelledAtTheFirstCheckAfterItsTimeout) {
  // Only an address to compare and print. There is no session behind it, so nothing may read
  // through it.
  auto* session = reinterpret_cast<SessionDescriptor*>(&cond_[7]);
  FakeSessionManager::sessionOfDescriptor = 7;
  ASSERT_EQ(admResAddSess(7, &cond_[0], &mutex_, session), 0);

  Advance(59 * kMinute + 59 * 1000);
  EXPECT_EQ(admResCheckStatus(), 0);
  EXPECT_EQ(FakeSessionManager::cancels.load(), 0) << "59 minutes 59 seconds is within the time-out";
  EXPECT_EQ(Count538(), 0);
  // The wait is shown in whole minutes, rounded down: 59 minutes 59 seconds appears as 59.
  EXPECT_NE(Show().find("status=resWaiting waitTime=59 minutes"), std::string::npos) << Show();

  // Now exactly 3,600,000 ms have passed. The abort is due when the wait equals the time-out, not
  // only when it exceeds it.
  Advance(1000);
  EXPECT_EQ(admResCheckStatus(), 0);
  EXPECT_EQ(FakeSessionManager::cancels.load(), 1);
  EXPECT_EQ(FakeSessionManager::last.load(), session);
  EXPECT_EQ(FakeSessionManager::removeResult.load(), 0) << "the cancel removed the waiter with the list unlocked";
  EXPECT_EQ(Count538(), 1);
  EXPECT_NE(Show().find("There are current no waiters."), std::string::npos);

  Advance(10 * kMinute);
  EXPECT_EQ(admResCheckStatus(), 0);
  EXPECT_EQ(Count538(), 1) << "message 538 is issued once";
}

TEST_F(ResourceWaiterTest, AnAbortedSessionThatStaysListedIsNotAbortedAgain) {
  auto* session = reinterpret_cast<SessionDescriptor*>(&cond_[6]);
  ASSERT_EQ(admResAddSess(3, &cond_[0], &mutex_, session), 0);  // the cancel leaves the waiter
  // A null descriptor does not exempt a session from the cancel: both waiters are counted below.
  ASSERT_EQ(admResAddSess(4, &cond_[1], &mutex_, nullptr), 0);
  Advance(61 * kMinute);
  EXPECT_EQ(admResCheckStatus(), 0);
  // Both waiters are still listed when the walk restarts, so their aborted status is what keeps it
  // from cancelling the same one again and again.
  EXPECT_EQ(FakeSessionManager::cancels.load(), 2) << "the walk starts again after each cancel and finds both";
  EXPECT_EQ(Count538(), 2);
  std::string shown = Show();
  size_t first = shown.find("status=resAborted");
  EXPECT_NE(first, std::string::npos) << shown;
  EXPECT_NE(shown.find("status=resAborted", first + 1), std::string::npos) << shown;

  Advance(kMinute);
  EXPECT_EQ(admResCheckStatus(), 0);
  EXPECT_EQ(FakeSessionManager::cancels.load(), 2);
  EXPECT_EQ(Count538(), 2);
  EXPECT_EQ(admResRemoveSess(3), 0);
  EXPECT_EQ(admResRemoveSess(4), 0);
  EXPECT_EQ(admResRemoveSess(4), RES_NOT_FOUND);
}

TEST_F(ResourceWaiterTest, ConditionWaiterCallbackDecidesWhetherItStays) {
  ASSERT_EQ(admResAddServer(resWaitCondition, &cond_[0], &mutex_, nullptr, 0, CountingAbort), 0);
  Advance(60 * kMinute);
  abortAnswer = 0;
  EXPECT_EQ(admResCheckStatus(), 0);
  EXPECT_EQ(abortCalls.load(), 1);
  EXPECT_EQ(FakeSessionManager::cancels.load(), 0) << "a local waiter has no session to cancel";
  EXPECT_NE(Show().find("status=resAborted"), std::string::npos);
  Advance(5 * kMinute);
  EXPECT_EQ(admResCheckStatus(), 0);
  EXPECT_EQ(abortCalls.load(), 1) << "an aborted waiter is not aborted again";
  EXPECT_EQ(admResRemove(nullptr, &cond_[0]), 0);
  EXPECT_EQ(admResRemove(nullptr, &cond_[0]), RES_NOT_FOUND);

  // Registered when the clock already stands at 65 minutes. Its wait counts from here, so a
  // further 60 minutes are needed.
  ASSERT_EQ(admResAddServer(resWaitCondition, &cond_[1], &mutex_, nullptr, 0, CountingAbort), 0);
  Advance(60 * kMinute);
  abortAnswer = 1;
  EXPECT_EQ(admResCheckStatus(), 0);
  EXPECT_EQ(abortCalls.load(), 2);
  EXPECT_NE(Show().find("There are current no waiters."), std::string::npos) << "the callback asked for removal";
  // One message for each of the two aborts, whether or not the waiter stayed listed.
  EXPECT_EQ(Count538(), 2);
}

TEST_F(ResourceWaiterTest, RegistrantsTimeoutReplacesTheDefaultOnlyWhenPositive) {
  struct Case {
    int given;
    int used;
  };
  const Case cases[] = {{0, 60}, {-5, 60}, {5, 5}};
  for (const Case& c : cases) {
    // The callback answers 0, so the aborted waiter of the previous case would otherwise still be
    // listed and confuse the search in Show.
    res::DropListForTest();
    ASSERT_EQ(admResInit(), 0);
    abortCalls = 0;
    ASSERT_EQ(admResAddServer(resWaitCondition, &cond_[2], &mutex_, nullptr, c.given, CountingAbort), 0);
    EXPECT_NE(Show().find("timeout value=" + std::to_string(c.used) + " minutes"), std::string::npos)
        << "given " << c.given << ": " << Show();
    // One minute short of the limit, then exactly on it. For a given value of 5 the checks fall at
    // 4 and 5 minutes, for 0 and -5 at 59 and 60. The clock is not set back between cases, as only
    // the time since registration counts.
    Advance((c.used - 1) * kMinute);
    admResCheckStatus();
    EXPECT_EQ(abortCalls.load(), 0) << "given " << c.given;
    Advance(kMinute);
    admResCheckStatus();
    EXPECT_EQ(abortCalls.load(), 1) << "given " << c.given;
  }
}

TEST_F(ResourceWaiterTest, RemovingNothingChangesNothing) {
  ASSERT_EQ(admResAddServer(resWaitCondition, &cond_[0], &mutex_, nullptr, 0, nullptr), 0);
  // With neither a transaction nor a condition to look for, the answer is RES_NO_LIST even though
  // the list exists. RES_NOT_FOUND is kept for a real search without a match.
  EXPECT_EQ(admResRemove(nullptr, nullptr), RES_NO_LIST);
  EXPECT_NE(Show().find("This is a local waiter."), std::string::npos) << "the waiter is still there";
  EXPECT_EQ(admResRemove(nullptr, &cond_[1]), RES_NOT_FOUND);
  EXPECT_EQ(admResRemoveSess(99), RES_NOT_FOUND);
  EXPECT_EQ(admResRemoveByTsn(0, 0, 12345), RES_NOT_FOUND);
  EXPECT_EQ(admResAbortByTsn(0, 0, 12345), RES_NOT_FOUND);
}

TEST_F(ResourceWaiterTest, ALockThatMovesOnRestartsTheTimeoutOfItsQueue) {
  tmTxnDesc* holder = Begin();
  tmTxnDesc* queued = Begin();
  tmTxnDesc* elsewhere = Begin();
  // The first two wait for the same lock, VOL1 with type 48051 in name space 1. The third differs
  // only in the name and serves as the control.
  ASSERT_EQ(admResUpdate(holder, nullptr, nullptr, CountingAbort, 48051, 1, "VOL1", 4), 0);
  ASSERT_EQ(admResUpdate(queued, nullptr, nullptr, CountingAbort, 48051, 1, "VOL1", 4), 0);
  ASSERT_EQ(admResUpdate(elsewhere, nullptr, nullptr, CountingAbort, 48051, 1, "VOL2", 4), 0);
  Tsn q = tmGetTsn(queued);
  std::string shown = Show();
  EXPECT_NE(shown.find("resourceName=(VOL1) lengthLen=4"), std::string::npos) << shown;
  EXPECT_NE(shown.find("type=48051 and nameSpace=1"), std::string::npos) << shown;

  Advance(50 * kMinute);
  // Removing the holder at 50 minutes restarts the wait of the others on VOL1. At 65 minutes the
  // queued one has therefore waited 15 and stays, while the one on VOL2 has waited the full 65 and
  // is aborted.
  EXPECT_EQ(admResRemove(holder, nullptr), 0);
  Advance(15 * kMinute);
  EXPECT_EQ(admResCheckStatus(), 0);
  EXPECT_EQ(abortCalls.load(), 1) << "only the waiter for another lock has waited 65 minutes";
  shown = Show();
  EXPECT_NE(shown.find("status=resWaiting waitTime=15 minutes"), std::string::npos) << shown;
  EXPECT_EQ(admResRemoveByTsn(q.node, q.high, q.low), 0);
  EXPECT_EQ(abortCalls.load(), 1) << "a removal by TSN does not abort";
  Tsn e = tmGetTsn(elsewhere);
  // Still found after its abort, because the callback answered 0 and left it listed.
  EXPECT_EQ(admResRemoveByTsn(e.node, e.high, e.low), 0);
}

TEST_F(ResourceWaiterTest, AbortByTsnCallsBackWithTheListUnlocked) {
  tmTxnDesc* t = Begin();
  ASSERT_EQ(admResUpdate(t, nullptr, nullptr, ReentrantAbort, 0, 0, nullptr, 0), 0);
  Tsn tsn = tmGetTsn(t);
  EXPECT_EQ(admResAbortByTsn(tsn.node, tsn.high, tsn.low), 0);
  EXPECT_EQ(abortCalls.load(), 1);
  EXPECT_EQ(reentrantResult.load(), RES_NOT_FOUND);
  // A second abort of the same transaction finds nothing to do, although the callback answered 0.
  EXPECT_EQ(admResAbortByTsn(tsn.node, tsn.high, tsn.low), RES_NOT_FOUND);

  tmTxnDesc* agent = Begin();
  ASSERT_EQ(admResAddStaSess(resWaitLock, agent, 55), 0);
  std::string shown = Show();
  EXPECT_NE(shown.find("Storage Agent Session Num is 55"), std::string::npos) << shown;
  EXPECT_NE(shown.find("waiter Type=resWaitLock"), std::string::npos) << shown;
  Tsn a = tmGetTsn(agent);
  // A null transaction is accepted and yields a low part of zero.
  EXPECT_EQ(admResGetTxnSeqNo(nullptr).low, 0u);
  EXPECT_EQ(admResAbortByTsn(a.node, a.high, a.low), 0);
  EXPECT_EQ(FakeSessionManager::cancels.load(), 0) << "a lock waiter has no session of this server to cancel";
}

TEST_F(ResourceWaiterTest, ShowResqueueListsTheWaiters) {
  std::string empty = Show();
  EXPECT_EQ(empty, "RESOURCETimeout is 60 minutes.~Resource list is unlocked.~There are current no waiters.~");

  auto* session = reinterpret_cast<SessionDescriptor*>(&cond_[5]);
  ASSERT_EQ(admResAddSess(12, &cond_[0], &mutex_, session), 0);
  ASSERT_EQ(admResAddSess(13, &cond_[1], &mutex_, nullptr), 0);
  ASSERT_EQ(admResAddServer(resWaitCondition, &cond_[2], &mutex_, nullptr, 0, nullptr), 0);
  std::string shown = Show();
  EXPECT_NE(shown.find("Local Session Num is 12 session desciptor=" +
                       std::to_string(reinterpret_cast<uintptr_t>(session)) + ".~"),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find("Local Session Num is 13 session descriptor is null.~"), std::string::npos) << shown;
  EXPECT_NE(shown.find("This is a local waiter.~"), std::string::npos) << shown;
  EXPECT_NE(shown.find("waiter Type=resWaitSession timeout value=60 minutes~"), std::string::npos) << shown;
  EXPECT_NE(shown.find("waiter Type=resWaitCondition"), std::string::npos) << shown;
  EXPECT_NE(shown.find("resourceName=(*NULL*) lengthLen=0"), std::string::npos) << shown;
  EXPECT_NE(shown.find("waiter thead id is " + std::to_string(pkGetThreadId())), std::string::npos) << shown;
  // Newest first, each framed by a rule of 58 "=".
  EXPECT_LT(shown.find("This is a local waiter."), shown.find("Local Session Num is 13")) << shown;
  EXPECT_LT(shown.find("Local Session Num is 13"), shown.find("Local Session Num is 12")) << shown;
  // The closing "~" ties each match to the end of a rule, so stepping on by one character cannot
  // count the same rule twice. Three waiters give four rules: neighbours share the one between
  // them.
  const std::string rule = std::string(58, '=') + "~";
  size_t rules = 0;
  for (size_t at = shown.find(rule); at != std::string::npos; at = shown.find(rule, at + 1)) ++rules;
  EXPECT_EQ(rules, 4u) << shown;

  OutputStream* stream = outtest::Open(0, 1);
  admResTest(stream);
  std::vector<outtest::Record> records = outtest::Drain(stream);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].text, "This command can only be run on a debug server~");
  outCloseStream(stream);
}

TEST_F(ResourceWaiterTest, WithoutTheListEveryOperationAnswers14) {
  // TearDown drops the list once more, so the drop has to work when there is none.
  res::DropListForTest();
  tmTxnDesc* t = Begin();
  EXPECT_EQ(admResAddSess(1, &cond_[0], &mutex_, nullptr), RES_NO_LIST);
  EXPECT_EQ(admResRemoveSess(1), RES_NO_LIST);
  EXPECT_EQ(admResAddServer(resWaitCondition, &cond_[0], &mutex_, nullptr, 0, nullptr), RES_NO_LIST);
  EXPECT_EQ(admResRemove(t, &cond_[0]), RES_NO_LIST);
  EXPECT_EQ(admResUpdate(t, &cond_[0], &mutex_, nullptr, 1, 1, "X", 1), RES_NO_LIST);
  EXPECT_EQ(admResRemoveByTsn(0, 0, 1), RES_NO_LIST);
  EXPECT_EQ(admResAbortByTsn(0, 0, 1), RES_NO_LIST);
  EXPECT_EQ(admResCheckStatus(), RES_NO_LIST);
  EXPECT_EQ(admResAddStaSess(resWaitLock, t, 9), 0) << "a storage agent's lock waits unguarded";
  // This text ends in a newline, not in the "~" that closes the lines of the normal listing.
  EXPECT_EQ(Show(), "Resource Waiter is not initalized.\n");
}

}  // namespace
