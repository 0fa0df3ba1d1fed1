// Requests of the storage agent that travel with a lock: a transaction's
// commit behind its last lock (tbLockAndEnd), and the thread's next begin
// behind its locks with an open (tbBeginBehindNextLocks). The database
// server is the program in the server role over loopback, reached through
// a relay that counts the round trips and their verbs.
#include <cstring>
#include <string>
#include <vector>

#include "kernel/tm.h"
#include "table/tb.h"
#include "tests/road/counting_relay.h"
#include "tests/session/dbserver_test_support.h"
#include "tests/table/local_db_fixture.h"

namespace {

using namespace dbservertest;

constexpr const char* kTable = "Triggers";  // 15 columns, 1 key column
constexpr uint32_t kLockType = 78;

using Trips = std::vector<std::vector<uint32_t>>;

class AgentLockRiders : public RealServerFixture {
 protected:
  void SetUp() override {
    RealServerFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(relay_.Start(Server().port()));
    smHaltTbSessPool();
    OutboundFixture::Define(kDbServer, relay_.port());
  }
  void TearDown() override {
    smHaltTbSessPool();
    if (Running()) OutboundFixture::Define(kDbServer, Server().port());
    RealServerFixture::TearDown();
    relay_.Stop();
  }
  // The trips from `first` on, once the agent is quiet.
  Trips Since(long first) {
    relay_.WaitQuiet(100);
    return relay_.TripVerbs(first);
  }
  static std::string Names(const Trips& trips) {
    std::string out;
    for (const auto& trip : trips) {
      out += "[";
      for (uint32_t code : trip) out += std::to_string(code) + " ";
      out += "]";
    }
    return out;
  }
  // Whether another transaction takes `key` exclusively at once.
  static bool Free(const char* key) {
    tmTxnDesc* other = nullptr;
    if (tmBegin(&other) != 0) return false;
    bool free = tmLock(other, kLockType, 0, key, static_cast<uint16_t>(std::strlen(key)), xLock, 0) == TM_LOCK_GRANTED;
    tmAbort(other);
    return free;
  }
  roadtest::CountingRelay relay_;
};

// The lock's answer is the lock's own, granted or refused; the commit went
// with it, and the transaction's own end sends nothing more. Where a change
// is queued the lock goes alone and the end flushes and commits as before.
TEST_F(AgentLockRiders, ALockWithTheCommitBehindItAnswersAsTheLockAndTheCommitAlone) {
  struct Case {
    const char* what;
    bool held;    // another transaction holds the lock exclusively
    bool queued;  // a change of the transaction waits in the queue
  };
  int row = 9900;
  for (const Case& c : {Case{"granted", false, false}, Case{"refused", true, false}, Case{"queued", false, true}}) {
    SCOPED_TRACE(c.what);
    const std::string key = std::string("END.") + c.what;
    tmTxnDesc* holder = nullptr;
    if (c.held) {
      ASSERT_EQ(tmBegin(&holder), 0);
      ASSERT_EQ(tmLock(holder, kLockType, 0, key.data(), static_cast<uint16_t>(key.size()), xLock, 1), TM_LOCK_GRANTED);
    }
    tmTxnDesc* t = nullptr;
    ASSERT_EQ(tmBegin(&t), 0);
    ++row;
    if (c.queued) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, kTable, &h), 0);
      std::vector<ColumnVector> r(15);
      r[0] = localdb::Int32(row);
      r[1] = localdb::Str("queued");
      ASSERT_EQ(tbInsert(h, r.data()), 0);
    }
    relay_.WaitQuiet(100);
    const long first = relay_.Trips();
    const TmLockAsk ask = {kLockType, 0, key.data(), static_cast<uint16_t>(key.size()), sLock};
    int ended = -1;
    const int locked = tbLockAndEnd(t, &ask, c.held ? 0 : 1, &ended);
    EXPECT_EQ(locked == TM_LOCK_GRANTED, !c.held) << locked;
    EXPECT_EQ(ended, c.queued ? 0 : 1);
    const long afterLock = relay_.Trips();
    if (locked == TM_LOCK_GRANTED) {
      EXPECT_EQ(tmEnd(t), 0) << Console();
    } else {
      tmAbort(t);
    }
    const Trips trips = Since(first);
    if (c.queued) {
      ASSERT_GE(trips.size(), 2u) << Names(trips);
      EXPECT_EQ(trips.front(), (std::vector<uint32_t>{VERB_TmLock})) << Names(trips);
      EXPECT_EQ(trips.back().back(), static_cast<uint32_t>(VERB_TmEnd)) << Names(trips);
    } else {
      EXPECT_EQ(trips, (Trips{{VERB_TmLock, VERB_TmEnd}})) << Names(trips);
      EXPECT_EQ(relay_.Trips(), afterLock) << "the end sent something";
    }
    if (holder != nullptr) {
      EXPECT_EQ(tmEnd(holder), 0);
    }
    EXPECT_TRUE(Free(key.c_str())) << "the lock outlived its transaction";
    if (c.queued) {
      // The change was committed with the transaction.
      ASSERT_EQ(tmBegin(&t), 0);
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, kTable, &h), 0);
      std::vector<ColumnVector> r(15);
      r[0] = localdb::Int32(row);
      char buffer[TB_ROW_BUFFER_SIZE];
      EXPECT_EQ(tbFetch(h, r.data(), buffer, sizeof buffer), 0);
      tmAbort(t);
    }
  }
}

// A begin asked behind the next locks with an open rides in their round
// trip and is taken by the thread's next begin, which sends nothing; one
// not taken is ended when the offer is withdrawn, and a begin that comes
// first withdraws the offer.
TEST_F(AgentLockRiders, ABeginBehindTheLocksIsTakenByTheNextBeginOrEndedUnused) {
  const TmLockAsk asks[2] = {{kLockType, 0, "BEGIN.A", 7, sLock}, {kLockType, 0, "BEGIN.B", 7, sLock}};
  enum Next { kBegin, kWithdraw, kBeginFirst };
  for (Next next : {kBegin, kWithdraw, kBeginFirst}) {
    SCOPED_TRACE(next);
    tmTxnDesc* t = nullptr;
    ASSERT_EQ(tmBegin(&t), 0);
    relay_.WaitQuiet(100);
    const long first = relay_.Trips();
    tmTxnDesc* early = nullptr;
    tbBeginBehindNextLocks(1);
    if (next == kBeginFirst) {
      ASSERT_EQ(tmBegin(&early), 0);
    }
    int refused = -1, opened = -1;
    TableHandle* h = nullptr;
    ASSERT_EQ(tbLockAndOpen(t, asks, 2, 1, &refused, kTable, &h, &opened), TM_LOCK_GRANTED);
    ASSERT_EQ(opened, 0);
    const Trips locks = Since(first);
    const long afterLocks = relay_.Trips();
    if (next == kBeginFirst) {
      EXPECT_EQ(locks, (Trips{{VERB_BeginTxn}, {VERB_TmLock, VERB_TmLock, VERB_TbOp}})) << Names(locks);
      EXPECT_EQ(tmEnd(early), 0);
    } else {
      EXPECT_EQ(locks, (Trips{{VERB_TmLock, VERB_TmLock, VERB_TbOp, VERB_BeginTxn}})) << Names(locks);
    }
    if (next == kBegin) {
      tmTxnDesc* second = nullptr;
      ASSERT_EQ(tmBegin(&second), 0);
      EXPECT_EQ(Since(afterLocks), Trips{}) << "the begin was sent again";
      // The transaction so begun is the server's: it reads and commits.
      TableHandle* other = nullptr;
      EXPECT_EQ(tbOpen(second, kTable, &other), 0) << Console();
      EXPECT_EQ(tmEnd(second), 0) << Console();
    }
    tbBeginBehindNextLocks(0);
    EXPECT_EQ(tmEnd(t), 0);
    const Trips after = Since(afterLocks);
    if (next == kWithdraw) {
      // The unused begin ended, then this transaction.
      EXPECT_EQ(after, (Trips{{VERB_TmEnd}, {VERB_TmEnd}})) << Names(after);
    }
    // A begin after all this asks for itself.
    const long beforeBegin = relay_.Trips();
    ASSERT_EQ(tmBegin(&t), 0);
    EXPECT_EQ(Since(beforeBegin), (Trips{{VERB_BeginTxn}}));
    tmAbort(t);
    EXPECT_TRUE(Free("BEGIN.A"));
  }
}

}  // namespace
