// Tests of the transaction manager: sequence numbers and their texts, the
// descriptor pool, participants and the vote collection, commit, abort and
// read-only ends against a scripted database server (storage agent) and
// without one (server role), batch work, the log and restart records, and
// the SHOW output.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/log.h"
#include "database/lvm.h"
#include "kernel/tm.h"
#include "kernel/tm_int.h"
#include "kernel/tr.h"
#include "tests/kernel/monitor_test_support.h"
#include "tests/kernel/tm_test_support.h"

namespace {

using tmtest::Manager;

// Role values for the Manager. With kAgent a transaction is begun, flushed and ended through the
// scripted database server; with kServer numbers come from the manager's own lastTsn and the
// scripted server hears nothing.
constexpr int kAgent = 0;
constexpr int kServer = 1;

// ---------------------------------------------------------------------------
// Texts and wire forms
// ---------------------------------------------------------------------------

TEST(TmTextTest, TsnTextLeavesOutAZeroHighPart) {
  // Only a zero high part is dropped; a zero low part is still printed, as in "3:0". The last case
  // gives the longest text, three numbers of 10 digits and two separators, so TM_TSN_TEXT_SIZE
  // must hold 32 characters plus the terminating zero.
  struct Case {
    uint32_t node, high, low;
    const char* text;
  } cases[] = {
      {0, 0, 17, "0:17"},
      {0, 1, 17, "0:1.17"},
      {3, 0, 0, "3:0"},
      {4294967295u, 4294967295u, 4294967295u, "4294967295:4294967295.4294967295"},
  };
  for (const auto& c : cases) {
    char buffer[TM_TSN_TEXT_SIZE];
    EXPECT_STREQ(tmPrtTsn(c.node, c.high, c.low, buffer), c.text);
  }
}

TEST(TmTextTest, ParticipantNames) {
  // The index is the participant id. Ids 7 and 9 are inside the range but have no name, so they
  // print the same "Unknown" as -1 and 11, which lie outside it.
  const char* names[] = {"DB", "IM", "BF", "SS", "ADM", "CS", "MMS", "Unknown", "RVX", "Unknown", "NA"};
  for (int id = 0; id < 11; ++id) EXPECT_STREQ(tmParticipantId(id), names[id]) << id;
  EXPECT_STREQ(tmParticipantId(-1), "Unknown");
  EXPECT_STREQ(tmParticipantId(11), "Unknown");
}

TEST(TmWireTest, WireFormIsTwelveBigEndianBytesAndFindsTheTransaction) {
  Manager m(kServer);
  ASSERT_TRUE(m.ok());
  // Begin takes lastTsn plus one, so a low part of 0x0A0B0C0C becomes 0x0A0B0C0D, the last four
  // bytes expected on the wire.
  m.tmv()->lastTsn = Tsn{0, 0x01020304, 0x0A0B0C0C};
  tmTxnDesc* t = m.Begin();
  unsigned char wire[12];
  ASSERT_EQ(tmNormalizeTxnId(t, wire, 12), 0);
  // Three 32-bit values, highest byte first: node 0, then high 0x01020304, then low 0x0A0B0C0D.
  // The bytes are spelled out so that the check does not depend on the byte order of the machine.
  const unsigned char expected[12] = {0, 0, 0, 0, 1, 2, 3, 4, 0x0A, 0x0B, 0x0C, 0x0D};
  EXPECT_EQ(std::memcmp(wire, expected, 12), 0);

  tmTxnDesc* found = nullptr;
  EXPECT_EQ(tmDeNormalizeTxnId(wire, 12, &found), 0);
  EXPECT_EQ(found, t);

  // A well-formed id that belongs to no running transaction gives the same code as a wrong length.
  // The out pointer still held t from the lookup above, so the null shows that a failed lookup
  // clears it.
  unsigned char unknown[12] = {0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 9};
  EXPECT_EQ(tmDeNormalizeTxnId(unknown, 12, &found), TM_BAD_LENGTH);
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(tmEnd(t), 0);
}

TEST(TmWireTest, WrongLengthWritesNothing) {
  Manager m(kServer);
  ASSERT_TRUE(m.ok());
  tmTxnDesc* t = m.Begin();
  // Twelve is the one accepted length; its two neighbours, zero and a negative value must all be
  // refused.
  for (int length : {0, 11, 13, -1}) {
    unsigned char wire[16];
    // The buffer is larger than any wire form and filled with a pattern, so a partial write or one
    // past twelve bytes would show up.
    std::memset(wire, 0xEE, sizeof(wire));
    EXPECT_EQ(tmNormalizeTxnId(t, wire, length), TM_BAD_LENGTH) << length;
    for (unsigned char b : wire) EXPECT_EQ(b, 0xEE);
    // Starts as a valid pointer, so the null below proves that the call cleared it.
    tmTxnDesc* found = t;
    EXPECT_EQ(tmDeNormalizeTxnId(wire, length, &found), TM_BAD_LENGTH);
    EXPECT_EQ(found, nullptr);
  }
  EXPECT_EQ(tmEnd(t), 0);
}

// ---------------------------------------------------------------------------
// Sequence numbers and the descriptor pool
// ---------------------------------------------------------------------------

TEST(TmTsnTest, HighWaterMarkMovesAheadWhenReached) {
  // last and hwm are put into the manager before Begin; newTsn and newHwm are what must be there
  // afterwards. In the second case the new number 4294967001 equals the mark, and adding 1024
  // passes 2^32: the low part wraps to 729 and the high part goes from 0 to 1. In the third case
  // only the number carries, since 3.0 is still below the mark 9.0.
  struct Case {
    Tsn last, hwm;
    Tsn newTsn, newHwm;
  } cases[] = {
      // Reaching the mark moves it 1024 ahead.
      {{0, 0, 1023}, {0, 0, 1024}, {0, 0, 1024}, {0, 0, 2048}},
      // A mark near the end of the low part carries into the high part.
      {{0, 0, 4294967000u}, {0, 0, 4294967001u}, {0, 0, 4294967001u}, {0, 1, 4294967001u + 1024u}},
      // The low part of the TSN itself wraps into its high part.
      {{0, 2, 4294967295u}, {0, 9, 0}, {0, 3, 0}, {0, 9, 0}},
      // Below the mark nothing moves.
      {{0, 0, 5}, {0, 0, 1024}, {0, 0, 6}, {0, 0, 1024}},
  };
  for (const auto& c : cases) {
    // Each case gets its own manager, because lastTsn and hwmTsn are state of the manager that
    // every Begin changes.
    Manager m(kServer);
    ASSERT_TRUE(m.ok());
    m.tmv()->lastTsn = c.last;
    m.tmv()->hwmTsn = c.hwm;
    tmTxnDesc* t = m.Begin();
    Tsn got = tmGetTsn(t);
    EXPECT_EQ(got.high, c.newTsn.high);
    EXPECT_EQ(got.low, c.newTsn.low);
    EXPECT_EQ(m.tmv()->hwmTsn.high, c.newHwm.high);
    EXPECT_EQ(m.tmv()->hwmTsn.low, c.newHwm.low);
    EXPECT_EQ(tmEnd(t), 0);
  }
}

TEST(TmPoolTest, FreeDescriptorsAreKeptUpToTheCapAndStillPrintable) {
  Manager m(kServer, /*maxFree=*/1);
  ASSERT_TRUE(m.ok());
  tmTxnDesc* a = m.Begin();
  tmTxnDesc* b = m.Begin();
  tmTxnDesc* c = m.Begin();
  // txnDescCount covers descriptors in use and those on the free ring, while txnCount covers
  // running transactions. That is why the two agree here and differ once the three have ended.
  EXPECT_EQ(m.tmv()->txnDescCount, 3);
  EXPECT_EQ(m.tmv()->txnCount, 3);
  char before[TM_TSN_TEXT_SIZE];
  tmPrtTid(c, before);
  EXPECT_EQ(tmEnd(a), 0);
  EXPECT_EQ(tmEnd(b), 0);
  EXPECT_EQ(tmEnd(c), 0);
  EXPECT_EQ(m.tmv()->txnCount, 0);
  EXPECT_EQ(m.tmv()->txnDescCount, 1);  // one kept on the free ring

  // The kept descriptor is reused by the next transaction.
  tmTxnDesc* d = m.Begin();
  // The descriptor ended last is the one that was kept. The count staying at 1 shows that Begin
  // took it from the ring and did not allocate another.
  EXPECT_EQ(d, c);
  EXPECT_EQ(m.tmv()->txnDescCount, 1);
  EXPECT_EQ(tmEnd(d), 0);

  // Starts non-empty, so the empty result shows that tmPrtTid wrote a terminator and did not just
  // return early. A zeroed descriptor that the manager did not make is treated like a null one.
  char text[TM_TSN_TEXT_SIZE] = "x";
  tmTxnDesc bogus{};
  EXPECT_STREQ(tmPrtTid(&bogus, text), "");
  EXPECT_STREQ(tmPrtTid(nullptr, text), "");
}

TEST(TmPoolTest, NoManagerMeansNoTransaction) {
  zoztest::EnsureThreadPackage();
  // This test depends on no Manager being alive, so it checks that first; the calls below must
  // cope with a null manager block.
  ASSERT_EQ(txnmgr::Tmv(), nullptr);
  // A junk value that is never dereferenced; it makes visible that a failed begin sets the out
  // pointer to null.
  tmTxnDesc* t = reinterpret_cast<tmTxnDesc*>(1);
  EXPECT_EQ(tmBeginNamed(__FILE__, __LINE__, &t), TM_NO_TXN);
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(tmGetTransId(0, 0, 1), nullptr);
  EXPECT_EQ(tmReportContext(nullptr), -1);
}

// ---------------------------------------------------------------------------
// Participants and votes
// ---------------------------------------------------------------------------

// Each participant of a case: its vote (or no prepare callback), and what it
// heard.
struct Voter {
  int id;
  int vote;                   // the prepare callback's answer; -1: no prepare callback
  std::vector<int>* asked;    // ids in the order they were asked
  std::vector<std::pair<int, int>>* told;  // (id, outcome) in the order told
};

// Notes that this participant was asked, then gives the scripted vote. In the cases below 0 votes
// commit, 1 abort and 2 read-only.
int Prepare(tmTxnDesc*, void* data, int) {
  auto* v = static_cast<Voter*>(data);
  v->asked->push_back(v->id);
  return v->vote;
}

// Notes the outcome the manager passes on: 0 for commit, 1 for abort.
int End(tmTxnDesc*, void* data, int outcome) {
  auto* v = static_cast<Voter*>(data);
  v->told->push_back({v->id, outcome});
  return 0;
}

// One scripted vote collection: who registers with which vote, and what must follow. The
// participants are listed in the order they register, which need not be the order in which they
// are asked or told.
struct VoteCase {
  const char* name;
  std::vector<std::pair<int, int>> participants;  // (id, vote or -1)
  std::vector<int> asked;
  std::vector<std::pair<int, int>> told;
  int result;
  const char* remoteEnd;  // the database server's end call
};

class TmVoteTest : public ::testing::TestWithParam<VoteCase> {};

// Registers the participants of the case, ends the transaction and compares the order of asking,
// the order of telling, the return code and the last call made to the database server.
TEST_P(TmVoteTest, VotesDecideTheOutcomeAndWhoHearsIt) {
  const VoteCase& c = GetParam();
  Manager m(kAgent);
  ASSERT_TRUE(m.ok());
  tmTxnDesc* t = m.Begin();
  ASSERT_NE(t, nullptr);
  std::vector<int> asked;
  std::vector<std::pair<int, int>> told;
  std::vector<Voter> voters;
  // tmParticipate is given the address of each element. Without the reserve, a later push_back
  // could move the vector and leave earlier participants with dangling data pointers.
  voters.reserve(c.participants.size());
  for (auto [id, vote] : c.participants) {
    voters.push_back({id, vote, &asked, &told});
    // A vote of -1 registers no prepare callback, which the manager counts as a read-only vote;
    // the end callback is still registered, so a wrong call to it would be seen in told.
    ASSERT_EQ(tmParticipate(id, t, &voters.back(), vote < 0 ? nullptr : Prepare, End), 0);
  }
  EXPECT_EQ(tmEnd(t), c.result);
  EXPECT_EQ(asked, c.asked);
  EXPECT_EQ(told, c.told);
  auto calls = m.server().Calls();
  ASSERT_FALSE(calls.empty());
  // The last call is compared because a flush may come before it; the end call carries the
  // decision.
  EXPECT_EQ(calls.back(), c.remoteEnd);
  EXPECT_EQ(m.tmv()->txnCount, 0);
}

// Asking runs through the ids upwards but leaves id 0 to the end, so 0 and 2 are asked as 2, 0;
// telling runs upwards from 0. In ReadOnlyVoterNotToldOfAbort, 1 votes read-only and drops out, 5
// votes abort and stops the asking, and 0, though never asked, still hears the abort: told is
// (0,1), (5,1). When all are read-only the remote transaction is still ended, as a commit.
INSTANTIATE_TEST_SUITE_P(
    Cases, TmVoteTest,
    ::testing::Values(
        VoteCase{"NoParticipants", {}, {}, {}, 0, "end 100 200 commit"},
        VoteCase{"DatabaseAskedLast", {{0, 0}, {2, 0}}, {2, 0}, {{0, 0}, {2, 0}}, 0, "end 100 200 commit"},
        VoteCase{"AbortStopsTheAskingAndTheUnaskedHearAbort",
                 {{0, 0}, {2, 1}},
                 {2},
                 {{0, 1}, {2, 1}},
                 2,
                 "end 100 200 abort"},
        VoteCase{"ReadOnlyVotersHearNothing", {{1, 2}, {3, 0}}, {1, 3}, {{3, 0}}, 0, "end 100 200 commit"},
        VoteCase{"AllReadOnly", {{1, 2}, {0, 2}}, {1, 0}, {}, 0, "end 100 200 commit"},
        VoteCase{"WithoutPrepareCallbackReadOnly", {{4, -1}, {0, 0}}, {0}, {{0, 0}}, 0, "end 100 200 commit"},
        VoteCase{"ReadOnlyVoterNotToldOfAbort",
                 {{1, 2}, {5, 1}, {0, 0}},
                 {1, 5},
                 {{0, 1}, {5, 1}},
                 2,
                 "end 100 200 abort"},
        VoteCase{"UnknownVoteCountsAsAbort", {{6, 7}, {0, 0}}, {6}, {{0, 1}, {6, 1}}, 2, "end 100 200 abort"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TmParticipantTest, SecondRegistrationAndBadIdsAreRefused) {
  Manager m(kServer);
  ASSERT_TRUE(m.ok());
  tmTxnDesc* t = m.Begin();
  int data = 0;
  EXPECT_EQ(tmParticipate(2, t, &data, nullptr, nullptr), 0);
  // The refused second registration passes a null anchor; the checks below show that the first
  // anchor and the participant count stay as they were.
  EXPECT_EQ(tmParticipate(2, t, nullptr, nullptr, nullptr), TM_ERROR);
  EXPECT_EQ(t->numParts, 1);
  EXPECT_EQ(tmGetAnchor(2, t), &data);
  EXPECT_EQ(tmGetAnchor(3, t), nullptr);
  // Valid ids are 0 to 10, so 11 is the first one past the end.
  for (int id : {-1, 11, 100}) {
    EXPECT_EQ(tmParticipate(id, t, nullptr, nullptr, nullptr), TM_ERROR) << id;
    EXPECT_EQ(tmGetAnchor(id, t), nullptr);
  }
  // Fills every remaining slot, including 7 and 9, which have no name. Id 2 is skipped since it is
  // already registered, so ten new ones make eleven.
  for (int id = 0; id < 11; ++id) {
    if (id != 2) {
      EXPECT_EQ(tmParticipate(id, t, nullptr, nullptr, nullptr), 0) << id;
    }
  }
  EXPECT_EQ(t->numParts, 11);
  EXPECT_EQ(tmEnd(t), 0);
}

// ---------------------------------------------------------------------------
// The database server's part (storage agent)
// ---------------------------------------------------------------------------

TEST(TmAgentTest, BeginTakesTheServersIndexAndFailsWithoutIt) {
  Manager m(kAgent);
  ASSERT_TRUE(m.ok());
  // The scripted answer to the next begin; the descriptor must carry exactly this index, as later
  // calls to the server name the transaction by it.
  m.server().nextIndex = tmidx{7, 9};
  tmTxnDesc* t = m.Begin();
  tmidx idx = tmGetTmidx(t);
  EXPECT_EQ(idx.word0, 7u);
  EXPECT_EQ(idx.word1, 9u);
  EXPECT_EQ(tmEnd(t), 0);

  // A begin refused by the server must leave nothing behind: a null out pointer and no transaction
  // counted as running.
  m.server().beginRc = 7;
  tmTxnDesc* none = nullptr;
  EXPECT_EQ(tmBeginNamed(__FILE__, __LINE__, &none), TM_NO_TXN);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(m.tmv()->txnCount, 0);
}

TEST(TmAgentTest, WithoutADatabaseServerNoTransactionBegins) {
  Manager m(kAgent);
  ASSERT_TRUE(m.ok());
  smSetTmClientVector(nullptr);  // the client's slots empty: no server reachable
  tmTxnDesc* t = nullptr;
  EXPECT_EQ(tmBeginNamed(__FILE__, __LINE__, &t), TM_NO_TXN);
  EXPECT_EQ(t, nullptr);
}

TEST(TmAgentTest, FailedFlushAbortsTheTransaction) {
  Manager m(kAgent);
  ASSERT_TRUE(m.ok());
  tmTxnDesc* t = m.Begin();
  std::vector<int> asked;
  std::vector<std::pair<int, int>> told;
  Voter v{1, 0, &asked, &told};
  ASSERT_EQ(tmParticipate(1, t, &v, Prepare, End), 0);
  // The flush comes after the votes and before the decision. The participant votes commit, yet the
  // failed flush turns the end into an abort, so it hears outcome 1 and the server gets begin,
  // flush and an abort end.
  m.server().flushRc = 7;
  EXPECT_EQ(tmEnd(t), TM_ABORTED);
  EXPECT_EQ(told, (std::vector<std::pair<int, int>>{{1, 1}}));
  auto calls = m.server().Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1], "flush 100 200");
  EXPECT_EQ(calls[2], "end 100 200 abort");
}

// A commit that the database server does not make is never reported as a
// commit: the caller gets 4 and the participants undo their work.
TEST(TmAgentTest, RefusedCommitEndsWithErrorAndAbortCallbacks) {
  Manager m(kAgent);
  ASSERT_TRUE(m.ok());
  tmTxnDesc* t = m.Begin();
  std::vector<int> asked;
  std::vector<std::pair<int, int>> told;
  Voter v{3, 0, &asked, &told};
  ASSERT_EQ(tmParticipate(3, t, &v, Prepare, End), 0);
  m.server().endRc = 11;
  // The text is taken before tmEnd, because the descriptor must not be used once the transaction
  // has ended.
  std::string tsn = tmtest::TsnText(t);
  EXPECT_EQ(tmEnd(t), TM_ERROR);
  // The participant voted commit but hears 1. This works only because the end callbacks run after
  // the server has answered the commit.
  EXPECT_EQ(told, (std::vector<std::pair<int, int>>{{3, 1}}));
  EXPECT_NE(m.console().find("Tsn=" + tsn + " remote cannot be closed."), std::string::npos) << m.console();
}

// With nothing to commit locally, a failed remote end must still reach the caller, and the
// transaction must still leave the table.
TEST(TmAgentTest, FailedRemoteEndOfReadOnlyOrAbortIsAnError) {
  for (int vote : {tmVoteReadOnly, tmVoteAbort}) {
    Manager m(kAgent);
    ASSERT_TRUE(m.ok());
    tmTxnDesc* t = m.Begin();
    std::vector<int> asked;
    std::vector<std::pair<int, int>> told;
    Voter v{1, vote, &asked, &told};
    ASSERT_EQ(tmParticipate(1, t, &v, Prepare, End), 0);
    // Both answers are scripted to fail since the two votes end the remote transaction
    // differently: read-only as a commit, abort as an abort.
    m.server().endRc = 7;
    m.server().endAbortRc = 7;
    EXPECT_EQ(tmEnd(t), TM_ERROR) << vote;
    EXPECT_EQ(m.tmv()->txnCount, 0);
  }
}

TEST(TmAgentTest, AbortEndsTheRemoteTransactionBeforeTheCallbacks) {
  Manager m(kAgent);
  ASSERT_TRUE(m.ok());
  tmTxnDesc* t = m.Begin();
  // Lets the end callback copy the server's call list at the moment it runs, so the order of
  // remote end and callback can be checked afterwards.
  struct Order {
    tmtest::ScriptedDbServer* server;
    std::vector<std::string> seen;
  } order{&m.server(), {}};
  // Captures nothing, so that it converts to the plain function pointer tmParticipate takes; the
  // state comes in through data.
  auto end = [](tmTxnDesc*, void* data, int outcome) {
    auto* o = static_cast<Order*>(data);
    o->seen = o->server->Calls();
    o->seen.push_back("told " + std::to_string(outcome));
    return 0;
  };
  // No prepare callback is given. In tmEnd that would count as read-only and the participant would
  // hear nothing, but tmAbort collects no votes and tells it the abort.
  ASSERT_EQ(tmParticipate(0, t, &order, nullptr, end), 0);
  tmAbort(t);
  EXPECT_EQ(order.seen, (std::vector<std::string>{"begin", "end 100 200 abort", "told 1"}));
  EXPECT_EQ(m.tmv()->txnCount, 0);
}

TEST(TmServerRoleTest, NoDatabaseServerIsAsked) {
  Manager m(kServer);
  ASSERT_TRUE(m.ok());
  tmTxnDesc* t = m.Begin();
  std::vector<int> asked;
  std::vector<std::pair<int, int>> told;
  Voter v{0, 0, &asked, &told};
  ASSERT_EQ(tmParticipate(0, t, &v, Prepare, End), 0);
  EXPECT_EQ(tmEnd(t), 0);
  EXPECT_EQ(told, (std::vector<std::pair<int, int>>{{0, 0}}));
  tmTxnDesc* u = m.Begin();
  tmAbort(u);
  // Covers both ways of ending above: neither the commit of t nor the abort of u may reach the
  // scripted server, and neither may the two begins.
  EXPECT_TRUE(m.server().Calls().empty());
}

// ---------------------------------------------------------------------------
// End processing in flight, batch work
// ---------------------------------------------------------------------------

TEST(TmEndTest, EndingATransactionTwiceIsRefusedWhileTheFirstEndRuns) {
  Manager m(kServer);
  ASSERT_TRUE(m.ok());
  tmTxnDesc* t = m.Begin();
  // Both fields start at -1, a value the callback does not leave in them, so a callback that was
  // never run fails the checks.
  struct Probe {
    int secondEnd = -1;
    int participants = -1;
  } probe;
  // The prepare callback runs with the manager's mutex released, in the
  // middle of the first end.
  auto prepare = [](tmTxnDesc* txn, void* data, int) {
    auto* p = static_cast<Probe*>(data);
    // Enters tmEnd again from inside the first one. It must return an error at once and not wait
    // for the first end, which cannot go on until this callback returns.
    p->secondEnd = tmEnd(txn);
    tmAbort(txn);  // does nothing
    // Read after the ignored abort, to show that the descriptor is still intact and has its
    // participant.
    p->participants = txn->numParts;
    return static_cast<int>(tmVoteCommit);
  };
  ASSERT_EQ(tmParticipate(1, t, &probe, prepare, nullptr), 0);
  EXPECT_EQ(tmEnd(t), 0);
  EXPECT_EQ(probe.secondEnd, TM_ERROR);
  EXPECT_EQ(probe.participants, 1);
  EXPECT_EQ(m.tmv()->txnCount, 0);
}

TEST(TmEndTest, EndWaitsForBatchWork) {
  Manager m(kAgent);
  ASSERT_TRUE(m.ok());
  tmTxnDesc* t = m.Begin();
  // Two pieces of batch work are outstanding, so that one decrease can be shown not to be enough.
  tmIncreaseProcessCount(t);
  tmIncreaseProcessCount(t);
  // Shared with the second thread. rc is atomic because that thread stores it while the test polls
  // it; -1 means that tmEnd has not returned yet.
  struct Ender {
    tmTxnDesc* t;
    std::atomic<int> rc{-1};
  } ender{t};
  int number = -1;
  ASSERT_EQ(pkBeginNamedThread(
                [](void* a) {
                  auto* e = static_cast<Ender*>(a);
                  e->rc.store(tmEnd(e->t));
                  return 0;
                },
                &ender, nullptr, &number, "TmTestEnder"),
            0);
  // Waits until the other thread is inside tmEnd. Without this, both decreases could run first and
  // tmEnd would find nothing to wait for.
  ASSERT_TRUE(outtest::PollUntil([&] { return m.Read([&](TMV*) { return t->endInFlight; }) != 0; }));
  // The count goes from 2 to 1: the end must still be waiting, with no end call sent to the
  // server.
  tmDecreaseProcessCount(t);
  EXPECT_EQ(m.server().Count("end"), 0);
  EXPECT_EQ(ender.rc.load(), -1);
  // The count reaches 0, which lets the waiting end go on to its normal commit.
  tmDecreaseProcessCount(t);
  ASSERT_TRUE(outtest::PollUntil([&] { return ender.rc.load() != -1; }));
  // The thread uses ender, which lives on this stack frame, so it must be finished before the test
  // returns.
  pkJoinThread(number);
  EXPECT_EQ(ender.rc.load(), 0);
  EXPECT_EQ(m.server().Count("end"), 1);
}

TEST(TmEndTest, BatchCountNeverGoesBelowZero) {
  Manager m(kServer);
  ASSERT_TRUE(m.ok());
  tmTxnDesc* t = m.Begin();
  // A decrease without a matching increase leaves the count at 0, so the end below has no batch
  // work to wait for.
  tmDecreaseProcessCount(t);
  EXPECT_EQ(t->processBatchCount, 0);
  EXPECT_EQ(tmEnd(t), 0);  // does not wait
}

TEST(TmEndTest, NullOrForeignTransactionIsAnErrorNotACrash) {
  Manager m(kServer);
  ASSERT_TRUE(m.ok());
  // A zeroed descriptor that no manager handed out; it must be refused just like a null pointer.
  tmTxnDesc foreign{};
  EXPECT_EQ(tmEnd(nullptr), TM_ERROR);
  EXPECT_EQ(tmEnd(&foreign), TM_ERROR);
  // tmAbort reports nothing here, so the check is simply that the call returns.
  tmAbort(nullptr);
  EXPECT_EQ(tmParticipate(0, nullptr, nullptr, nullptr, nullptr), TM_ERROR);
  tmTxnDesc* out = nullptr;
  EXPECT_EQ(tmBeginNamed(__FILE__, __LINE__, nullptr), TM_NO_TXN);
  EXPECT_EQ(tmResurrect(0, 0, 1, nullptr), TM_NO_TXN);
  (void)out;
}

// ---------------------------------------------------------------------------
// Server role: log records, restart record, resurrection, distributed end
// ---------------------------------------------------------------------------

struct LogCapture {
  std::vector<std::vector<unsigned char>> records;
  std::vector<int> owners;
  // The low parts of the log positions that were forced, in order; a record that was merely
  // spooled adds nothing here.
  std::vector<uint32_t> forced;
  std::vector<unsigned char> restart;
  int restartSlot = -1;
  int writeRc = 0;
  int restartRc = 0;
};
// The log calls are lambdas without captures and get no context argument, so they find the capture
// of the running test through this global.
LogCapture* gCapture = nullptr;

class TmLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gCapture = &capture_;
    txnmgr::LogCalls calls{
        [](int owner, const void* bytes, int length, Lsn* lsn) {
          if (gCapture->writeRc != 0) return gCapture->writeRc;
          auto* b = static_cast<const unsigned char*>(bytes);
          // The bytes are copied, since the caller's buffer need not outlive the call. The n-th
          // record gets position 4096 * n, so the first one is at 4096 and no two share a
          // position.
          gCapture->records.emplace_back(b, b + length);
          gCapture->owners.push_back(owner);
          *lsn = Lsn{static_cast<uint32_t>(4096 * gCapture->records.size()), 0};
          return 0;
        },
        [](Lsn lsn) { gCapture->forced.push_back(lsn.lo); },
        [](int slot, const void* buffer, int length) {
          if (gCapture->restartRc != 0) return gCapture->restartRc;
          gCapture->restartSlot = slot;
          auto* b = static_cast<const unsigned char*>(buffer);
          gCapture->restart.assign(b, b + length);
          return 0;
        },
    };
    saved_ = txnmgr::SetLogCalls(&calls);
  }
  void TearDown() override {
    // The previous calls go back before gCapture is cleared, so no recording lambda can run with a
    // null capture. The Manager is local to the test body and is already gone by then.
    txnmgr::SetLogCalls(&saved_);
    gCapture = nullptr;
  }
  LogCapture capture_;
  txnmgr::LogCalls saved_{};
};

TEST_F(TmLogTest, RestartRecordHoldsVersionLengthAndMark) {
  Manager m(kServer);
  ASSERT_TRUE(m.ok());
  m.tmv()->hwmTsn = Tsn{0, 0x01020304, 0x00000400};
  ASSERT_EQ(tmFormat(), 0);
  EXPECT_EQ(capture_.restartSlot, LVM_RESTART_TM);
  ASSERT_EQ(capture_.restart.size(), 48u);
  // Unlike the wire form, this record has the low byte first. The high part 0x01020304 starts at
  // byte 8 as 4, 3, 2, 1; the low part 0x400 starts at byte 12 as 0, 4, which is why only byte 13
  // is set.
  std::vector<unsigned char> expected(48, 0);
  expected[0] = 1;   // versId
  expected[2] = 48;  // recLen
  expected[8] = 4, expected[9] = 3, expected[10] = 2, expected[11] = 1;  // high
  expected[13] = 4;                                                      // low 0x400
  EXPECT_EQ(capture_.restart, expected);

  // A failed write must come back as -1 and leave a message on the console.
  capture_.restartRc = 3;
  EXPECT_EQ(tmFormat(), -1);
  EXPECT_NE(m.console().find("Error writing tm restart record."), std::string::npos);
}

TEST_F(TmLogTest, CommitRecordIsForcedEndRecordSpooled) {
  Manager m(kServer);
  ASSERT_TRUE(m.ok());
  // Begin makes the low part 0x11, which is 17 in decimal and appears as "0:2.17" in the printed
  // record below.
  m.tmv()->lastTsn = Tsn{0, 2, 0x10};
  tmTxnDesc* t = m.Begin();
  // Ids 0 and 10 are the first and last participant slots, so the check covers both ends of the
  // record.
  ASSERT_EQ(tmParticipate(0, t, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(tmParticipate(10, t, nullptr, nullptr, nullptr), 0);
  m.Read([&](TMV* tmv) { return txnmgr::TmForceCommitRecord(tmv, t); });
  ASSERT_EQ(capture_.records.size(), 1u);
  EXPECT_EQ(capture_.owners[0], 1);
  EXPECT_EQ(capture_.forced, (std::vector<uint32_t>{4096}));

  // 108 bytes are a 20-byte head plus 11 slots of 8 bytes. The slot of participant n starts at 20
  // + 8 * n, so participant 10 is at 100. Absent participants leave their slots zero.
  std::vector<unsigned char> expected(108, 0);
  expected[4] = 2;      // high
  expected[8] = 0x11;   // low
  expected[16] = 2;     // Commit
  expected[18] = 2;     // numSubs
  expected[20] = 1;     // participant 0 present, node 0
  expected[20 + 80] = 1;  // participant 10 present
  EXPECT_EQ(capture_.records[0], expected);

  m.Read([&](TMV* tmv) { return txnmgr::TmSpoolEndRecord(tmv, t); });
  ASSERT_EQ(capture_.records.size(), 2u);
  // Byte 16 holds the record type: 2 for Commit, 3 for End.
  EXPECT_EQ(capture_.records[1][16], 3);
  EXPECT_EQ(capture_.forced.size(), 1u);  // the End record is not forced

  std::string shown = m.Show([&](OutputStream* s) {
    Tsn tsn = tmShowLogRecord(s, capture_.records[0].data(), 0);
    EXPECT_EQ(tsn.high, 2u);
    EXPECT_EQ(tsn.low, 0x11u);
  });
  EXPECT_EQ(shown, "Tsn=0:2.17, type=Commit, superior=0, numSubs=2\n  DB: nodeId=0\n  NA: nodeId=0\n");
  // The same record with 1 as the last argument prints nothing.
  EXPECT_EQ(m.Show([&](OutputStream* s) { tmShowLogRecord(s, capture_.records[0].data(), 1); }), "");

  capture_.writeRc = 1;  // no log: the failure is reported
  // When the write fails there is no position to force, so the count of forced records stays at 1.
  EXPECT_EQ(m.Read([&](TMV* tmv) { return txnmgr::TmForceCommitRecord(tmv, t); }), -1);
  EXPECT_EQ(capture_.forced.size(), 1u);
  EXPECT_EQ(tmEnd(t), 0);
}

TEST_F(TmLogTest, CommitBackgroundSpoolsEndAndRunsCommitCallbacks) {
  Manager m(kServer);
  ASSERT_TRUE(m.ok());
  tmTxnDesc* t = m.Begin();
  std::vector<int> asked;
  std::vector<std::pair<int, int>> told;
  Voter v{2, 0, &asked, &told};
  ASSERT_EQ(tmParticipate(2, t, &v, Prepare, End), 0);
  // The background end starts from votes that are already stored, and no vote collection has run
  // in this test, so the vote is set by hand.
  t->participant[2].vote = tmVoteCommit;  // as the vote collection left it
  unsigned char saved = 0;
  // The duration is sampled while this trace switch is on. Trace is shared by the whole process
  // and may be null, so the old value is saved and put back.
  if (Trace != nullptr) {
    saved = Trace[TR_INSTR];
    Trace[TR_INSTR] = 1;
  }
  EXPECT_EQ(TmCommitBackground(t), 0);
  if (Trace != nullptr) Trace[TR_INSTR] = saved;
  EXPECT_EQ(told, (std::vector<std::pair<int, int>>{{2, 0}}));
  ASSERT_EQ(capture_.records.size(), 1u);
  EXPECT_EQ(capture_.records[0][16], 3);
  EXPECT_EQ(m.tmv()->txnCount, 0);
  if (Trace != nullptr) {
    // The sample goes into the distributed durations.
    EXPECT_EQ(m.tmv()->distributedDuration.count, 1);
  }
}

TEST(TmResurrectTest, ResurrectedTransactionKeepsItsNumberAndNewOnesComeAfter) {
  Manager m(kServer);
  ASSERT_TRUE(m.ok());
  tmTxnDesc* r = nullptr;
  // On a fresh manager, resurrecting number 50 also moves the last used number up to 50. The next
  // Begin therefore gets 51 and cannot collide with a resurrected transaction.
  ASSERT_EQ(tmResurrect(0, 0, 50, &r), 0);
  EXPECT_EQ(r->resurrected, 1);
  EXPECT_EQ(tmGetTransId(0, 0, 50), r);
  tmTxnDesc* t = m.Begin();
  EXPECT_EQ(tmGetTsn(t).low, 51u);
  EXPECT_EQ(tmEnd(t), 0);
  EXPECT_EQ(tmEnd(r), 0);
}

// Each misuse ends the whole process, so it runs in a child process and is judged by the child's
// exit status and output.
TEST(TmFatalTest, MisuseStopsTheServerWithItsIdentifier) {
  struct Case {
    const char* identifier;
    std::function<void()> misuse;
  } cases[] = {
      {"TMTXN8933",
       [] {
         tmTxnDesc* a = nullptr;
         tmTxnDesc* b = nullptr;
         tmResurrect(0, 0, 9, &a);
         // The number 9 is already taken by a, and two transactions must not share a number.
         tmResurrect(0, 0, 9, &b);
       }},
      {"TMTXN5922",
       [] {
         tmTxnDesc* a = nullptr;
         tmResurrect(0, 0, 9, &a);
         // A resurrected transaction does not accept a new participant through this call.
         tmParticipate(1, a, nullptr, nullptr, nullptr);
       }},
      {"TMREC001",
       [] {
         unsigned char record[108] = {};
         // Record types 1 to 3 are known, so 4 is the first one that stops the server.
         record[16] = 4;
         tmAnalysis(record);
       }},
  };
  for (const auto& c : cases) {
    auto result = montest::RunInChild([&] {
      Manager m(kServer);
      c.misuse();
      // Reached only if the misuse was tolerated; the zero status then fails the check below.
      return 0;
    });
    EXPECT_NE(result.status, 0) << c.identifier;
    EXPECT_NE(result.output.find(c.identifier), std::string::npos) << c.identifier << "\n" << result.output;
  }
}

TEST(TmAnalysisTest, KnownRecordTypesPass) {
  // There is no result to compare: a type that was not accepted would stop the process, as type 4
  // does in the test above.
  for (int type = 1; type <= 3; ++type) {
    unsigned char record[108] = {};
    record[16] = static_cast<unsigned char>(type);
    tmAnalysis(record);
  }
  tmCheckpoint();
}

// ---------------------------------------------------------------------------
// Virtual-volume marking
// ---------------------------------------------------------------------------

TEST(TmVVolTest, MarkingByTransactionAndByVolumeName) {
  Manager m(kServer);
  ASSERT_TRUE(m.ok());
  tmTxnDesc* a = m.Begin();
  tmTxnDesc* b = m.Begin();
  std::string longName(5000, 'V');
  tmRegisterVVolTxn(a, 1, longName.c_str(), 12);
  EXPECT_EQ(a->vvolFlag, 1);
  EXPECT_EQ(a->vvolKind, 1);
  EXPECT_EQ(a->sessionNumber, 12);
  ASSERT_NE(a->volumeName, nullptr);
  EXPECT_EQ(std::strlen(a->volumeName), 4096u);  // at most 4096 characters kept

  // Without a transaction: the holder of a lock whose transaction has that
  // volume name registered is marked again.
  tmRegisterVVolTxn(b, 0, "VOL.B", 0);
  // The search by name goes through lock holders, so b must hold a lock before it can be found.
  ASSERT_EQ(tmtest::Lock(b, 48051, "", ixLock), 0);
  tmRegisterVVolTxn(nullptr, 1, "VOL.B", 33);
  EXPECT_EQ(b->vvolKind, 1);
  EXPECT_EQ(b->sessionNumber, 33);
  tmRegisterVVolTxn(nullptr, 1, "NO.SUCH.VOLUME", 44);  // nothing happens
  tmRegisterVVolTxn(nullptr, 1, nullptr, 44);
  // The unknown name and the null name changed neither transaction; a also kept its session when b
  // was found by name.
  EXPECT_EQ(a->sessionNumber, 12);
  EXPECT_EQ(b->sessionNumber, 33);
  EXPECT_EQ(tmEnd(a), 0);
  EXPECT_EQ(tmEnd(b), 0);
}

// ---------------------------------------------------------------------------
// SHOW output and the context report
// ---------------------------------------------------------------------------

TEST(TmShowTest, TransactionTableShowsEachTransaction) {
  Manager m(kAgent);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m.Show(tmShowTxnTable), "\nTransaction hash table contents (slots=256):\n  *** no transactions found ***\n");

  // The two words differ so that their order in the output can be checked: the table prints word1
  // before word0, hence "tmidx 6 5" below.
  m.server().nextIndex = tmidx{5, 6};
  tmTxnDesc* t = nullptr;
  // Called directly with a fixed file name and line, so that the Creator text is known.
  ASSERT_EQ(tmBeginNamed("creator.cpp", 77, &t), 0);
  ASSERT_EQ(tmParticipate(4, t, nullptr, nullptr, nullptr), 0);
  std::string text = m.Show(tmShowTxnTable);
  Tsn tsn = tmGetTsn(t);
  // With 256 slots the slot is the lowest 8 bits of the low part; a number of 258, for instance,
  // would be in slot 2.
  EXPECT_NE(text.find("slot -> " + std::to_string(tsn.low & 255) + ":\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Tsn=" + tmtest::TsnText(t) + ", Resurrected=False, InFlight=True, Distributed=False, Addr "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(", Creator=creator.cpp(77)\n"), std::string::npos) << text;
  // No vote has been collected yet, so the summary is still ReadOnly, the value that any other
  // vote replaces.
  EXPECT_NE(text.find("  Participants=1, summaryVote=ReadOnly\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  EndInFlight False, endThreadId "), std::string::npos) << text;
  EXPECT_NE(text.find(", tmidx 6 5, processBatchCount 0.\n"), std::string::npos) << text;
  EXPECT_NE(text.find("    Participant ADM: voteReceived=False, ackReceived=False\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  Locks held by Tsn=" + tmtest::TsnText(t) + " :\n"), std::string::npos) << text;

  int thread = tmGetThreadId(t);
  EXPECT_EQ(m.Show([&](OutputStream* s) { tmShowThreadTxns(s, thread); }), "    Tsn=" + tmtest::TsnText(t) + "\n");
  // A thread id that owns no transaction in this test gets the explicit "none found" line, not
  // empty output.
  EXPECT_EQ(m.Show([&](OutputStream* s) { tmShowThreadTxns(s, thread + 1000); }),
            "    *** no transactions found ***\n");
  EXPECT_EQ(tmEnd(t), 0);
}

TEST(TmShowTest, StatisticsWithoutSamples) {
  Manager m(kAgent);
  ASSERT_TRUE(m.ok());
  std::string text = m.Show(tmShowTxnStats);
  // rfind with start position 0 can match only at the very beginning, so this checks how the text
  // starts.
  EXPECT_EQ(text.rfind("\nTransaction manager statistics:\n\nLocal transaction duration (ms):\n", 0), 0u) << text;
  EXPECT_NE(text.find("Distributed transaction duration (ms):\n"), std::string::npos) << text;
}

TEST(TmShowTest, ContextReportListsTheThreadsTransactions) {
  Manager m(kAgent);
  ASSERT_TRUE(m.ok());
  tmTxnDesc* t = m.Begin();
  // The first word is the thread whose transactions are reported.
  int32_t context[2] = {tmGetThreadId(t), 0};
  EXPECT_EQ(tmReportContext(context), 0);
  std::string console = m.console();
  std::string thread = std::to_string(context[0]);
  EXPECT_NE(console.find("(" + thread + ") Generating TM Context Report: (struct=tmTxnDesc) (slots=256)"),
            std::string::npos)
      << console;
  EXPECT_NE(console.find("(" + thread + ") Tsn=" + tmtest::TsnText(t) + ", Resurrected=False"), std::string::npos)
      << console;

  // Another thread id: the report still succeeds with 0 and says that nothing was found.
  context[0] += 1000;
  EXPECT_EQ(tmReportContext(context), 0);
  EXPECT_NE(m.console().find("(" + std::to_string(context[0]) + ")  *** no transactions found ***"),
            std::string::npos);
  EXPECT_EQ(tmEnd(t), 0);
}

}  // namespace
