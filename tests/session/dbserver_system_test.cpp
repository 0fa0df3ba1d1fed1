// A storage agent and its database server over loopback. The database server
// is this test program started again as the program in the server role (its
// own database formatted on its first start, the administration start-up on
// its rows, the transaction and lock managers with the deadlock detector, the
// session manager and the TCP/IP method), serving every type-18 session
// with the real serving loop. This process is the storage agent: its transaction
// manager reaches the server through the database-server client, whose pool
// signs on with the real outbound sign-on (level 5.1.8.3, both DES proofs,
// ServerVerify and the key resynchronisation on first contact). A raw-verb
// client signs on as a second agent for the malformed and level cases.
#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kernel/date.h"
#include "kernel/opt.h"
#include "kernel/res.h"
#include "kernel/tm.h"
#include "server/cc.h"
#include "contract/sm_desc.h"
#include "contract/sm_outbound.h"
#include "verb/vb.h"
#include "table/tb.h"
#include "table/tb_int.h"
#include "tests/session/dbclient_test_support.h"
#include "tests/session/dbserver_test_support.h"
#include "tests/session/signon_test_support.h"
#include "tests/support/own_identity.h"
#include "tests/support/server_role.h"
#include "tests/support/terminal_program.h"
#include "tests/support/verb_client.h"
#include "tests/support/server_role_child.h"

int kvoservMain(int argc, char** argv);
[[noreturn]] void kvoservExit(int code);

namespace {

using namespace outboundtest;
using signontest::Cat;
using signontest::Decipher;
using signontest::Encipher;
using signontest::Random8;
using signontest::Slice;

using dbservertest::kAgentB;
using dbservertest::kAgentBPassword;
using dbservertest::kDbServer;

using dbservertest::Poll;

// ---------------------------------------------------------------------------
// The database server: this program started again as the program in the
// server role, with its own database, option and device configuration files.
// ---------------------------------------------------------------------------

TEST(DbServerChild, DISABLED_Serve) {
  if (std::getenv("ZOZTEST_DBSERVER") == nullptr) GTEST_SKIP();
  // The clock runs fast (the deadlock detector's five minutes take three
  // seconds); the option file keeps every session from timing out meanwhile.
  // A child asked to run ahead keeps the real pace, 120 seconds early.
  if (std::getenv("ZOZTEST_CLOCK_AHEAD") != nullptr) pkSetClockForTest(1, 120000);
  else pkSetClockForTest(100, 0);
  // Ends as the program's own main does.
  zoztest::RunServerRole();
}

// ---------------------------------------------------------------------------
// The storage agent
// ---------------------------------------------------------------------------

class DbServerSystem : public dbclienttest::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    if (HasFatalFailure()) return;
    // The real client and server-to-server exchanges instead of the
    // fixture's scripted ones.
    UseRealExchanges(kDbServer);

    // The server knows itself and both agents from its device configuration
    // file (passwords in their stored form); it runs as this test program
    // started again, whose clock runs fast.
    zoztest::ServerRoleConfig config = dbservertest::DbServerConfig();
    config.program = zoztest::SelfPath();
    config.args = {"--gtest_filter=DbServerChild.DISABLED_Serve", "--gtest_also_run_disabled_tests"};
    config.setEnv["ZOZTEST_DBSERVER"] = "1";
    if (clockAhead_) config.setEnv["ZOZTEST_CLOCK_AHEAD"] = "1";
    config.setEnv["ZOZ_PROGRAM"] = zoztest::SelfPath();
    setenv("ZOZ_PROGRAM", zoztest::SelfPath().c_str(), 1);
    ASSERT_TRUE(server_.Start(config)) << server_.output();
    port_ = server_.port();
    OutboundFixture::Define(kDbServer, port_);
  }

  void TearDown() override {
    smHaltTbSessPool();
    if (server_.process() != nullptr && !killed_) {
      // Bounded, with room for a heavily loaded machine.
      zoztest::ProcResult r = server_.Halt(90000);
      EXPECT_FALSE(r.timedOut) << server_.output();
      EXPECT_EQ(r.status, 0) << server_.output();
    }
    ClientFixture::TearDown();
  }

  std::string ServerConsole() { return zoztest::Flat(server_.Console()); }
  int ServerCount(int number) {
    char id[16];
    std::snprintf(id, sizeof id, "BQX%04d", number);
    return zoztest::Occurrences(ServerConsole(), id);
  }

  // A raw verb client signed on as agent B (type 18) at `level`: its
  // SignOnResp result, and the session ready for verbs when 0.
  std::unique_ptr<zoztest::VerbClient> SignOnRaw(uint16_t version, uint16_t release, uint16_t level,
                                                 bool* ready) {
    return dbservertest::SignOnRawAgent(port_, version, release, level, ready);
  }

  zoztest::ServerRole server_;
  int port_ = 0;
  bool clockAhead_ = false;
  bool killed_ = false;
};

// The database server's clock runs 120 seconds ahead of the agent's.
class DbServerClockAhead : public DbServerSystem {
 protected:
  void SetUp() override {
    clockAhead_ = true;
    DbServerSystem::SetUp();
  }
};

TEST_F(DbServerClockAhead, AdjustmentsFollowTheServersClockAndAFailedPassKeepsThem) {
  ServerOptions* options = optServerOptions();
  ASSERT_NE(options, nullptr);
  SetTimeAdjust(OPT_NO_TIME_ADJUST, OPT_NO_TIME_ADJUST);
  auto near120 = [](int32_t v) { return v >= 119 && v <= 121; };
  for (int pass = 0; pass < 2; ++pass) {
    smAdjustTime();
    EXPECT_TRUE(near120(options->localTimeAdjust)) << options->localTimeAdjust;
    EXPECT_TRUE(near120(options->gmtAdjust)) << options->gmtAdjust;
  }
  EXPECT_EQ(Console().find("BQX3602"), std::string::npos);
  const int32_t local = options->localTimeAdjust, gmt = options->gmtAdjust;

  // The server gone: one 3602 and the adjustments in force stay.
  smHaltTbSessPool();
  server_.Kill();
  killed_ = true;
  smAdjustTime();
  EXPECT_EQ(zoztest::Occurrences(Console(), "BQX3602"), 1);
  EXPECT_EQ(options->localTimeAdjust, local);
  EXPECT_EQ(options->gmtAdjust, gmt);
  SetTimeAdjust(OPT_NO_TIME_ADJUST, OPT_NO_TIME_ADJUST);
}

TEST_F(DbServerSystem, TransactionsBeginCommitAbortAndTheAgentsLockConflicts) {
  // Begin and commit, begin and abort: the server makes each end.
  tmTxnDesc* t = nullptr;
  ASSERT_EQ(tmBegin(&t), 0) << Console() << ServerConsole();
  EXPECT_EQ(tmEnd(t), 0) << Console();
  ASSERT_EQ(tmBegin(&t), 0);
  tmAbort(t);
  // The first contact resynchronised the key; the pool holds the one session.
  EXPECT_EQ(PoolCount(), 1);

  // TmEnd of an index the server no longer knows: outcome 2, reason 1.
  tmidx index{};
  ASSERT_EQ(smTmBegin(&index), 0);
  EXPECT_EQ(smTmEnd(index.word0, index.word1, 0), 0);
  EXPECT_EQ(smTmEnd(index.word0, index.word1, 0), 1);
  EXPECT_EQ(smTmEnd(index.word0, index.word1, 1), 0);  // an abort asked is never a failure

  // Two agent transactions in a lock conflict.
  tmidx a{}, b{};
  ASSERT_EQ(smTmBegin(&a), 0);
  ASSERT_EQ(smTmBegin(&b), 0);
  const char key1[] = "KEY1";
  EXPECT_EQ(smTmLock(a.word0, a.word1, 7, 1, key1, 4, xLock, 1), TM_LOCK_GRANTED);
  EXPECT_EQ(smTmLock(b.word0, b.word1, 7, 1, key1, 4, sLock, 0), TM_LOCK_BUSY);
  std::atomic<int> waited{-1};
  std::atomic<bool> asking{false};
  std::thread waiter([&] {
    asking = true;
    waited = smTmLock(b.word0, b.word1, 7, 1, key1, 4, sLock, 1);
  });
  ASSERT_TRUE(Poll([&] { return asking.load(); }, 60000));
  EXPECT_EQ(waited.load(), -1);  // still waiting
  EXPECT_EQ(smTmEnd(a.word0, a.word1, 0), 0);
  waiter.join();
  EXPECT_EQ(waited.load(), TM_LOCK_GRANTED);
  EXPECT_EQ(smTmEnd(b.word0, b.word1, 0), 0);

  // A deadlock between two agent transactions: the detector breaks it and
  // the victim's lock answers 2.
  ASSERT_EQ(smTmBegin(&a), 0);
  ASSERT_EQ(smTmBegin(&b), 0);
  const char key2[] = "KEY2";
  ASSERT_EQ(smTmLock(a.word0, a.word1, 7, 1, key1, 4, xLock, 1), TM_LOCK_GRANTED);
  ASSERT_EQ(smTmLock(b.word0, b.word1, 7, 1, key2, 4, xLock, 1), TM_LOCK_GRANTED);
  std::atomic<int> ra{-1}, rb{-1};
  // Whichever asks first, each then waits for the other's lock.
  std::thread ta([&] { ra = smTmLock(a.word0, a.word1, 7, 1, key2, 4, xLock, 1); });
  std::thread tb2([&] { rb = smTmLock(b.word0, b.word1, 7, 1, key1, 4, xLock, 1); });
  // One of the two waits ends as the victim; the other gets its lock once
  // the victim is aborted.
  ASSERT_TRUE(Poll([&] { return ra.load() == TM_LOCK_DEADLOCK || rb.load() == TM_LOCK_DEADLOCK; }, 60000))
      << ServerConsole();
  bool aVictim = ra.load() == TM_LOCK_DEADLOCK;
  tmidx victim = aVictim ? a : b, survivor = aVictim ? b : a;
  EXPECT_EQ(smTmEnd(victim.word0, victim.word1, 1), 0);
  ta.join();
  tb2.join();
  EXPECT_EQ(aVictim ? rb.load() : ra.load(), TM_LOCK_GRANTED);
  EXPECT_EQ(smTmEnd(survivor.word0, survivor.word1, 0), 0);
  EXPECT_GE(ServerCount(390), 1) << ServerConsole();
}

TEST_F(DbServerSystem, OptionsIdsAndStartUpRequests) {
  OptionValue value{};
  ASSERT_EQ(smQueryServerOption("TXNGROUPMAX", &value), 0) << Console();
  EXPECT_EQ(value.kind, OPT_KIND_INTEGER);
  EXPECT_EQ(value.value, 300);
  EXPECT_EQ(smQueryServerOption("NOSUCHOPTION", &value), 802);
  EXPECT_EQ(smQueryServerOption("", &value), 2);

  // Object ids come from the server's inventory, volume ids from its
  // storage services (the first of a new catalogue is 2).
  tmidx index{};
  ASSERT_EQ(smTmBegin(&index), 0);
  HiLo64 ids[32];
  uint32_t received = 99;
  int32_t code = -1;
  EXPECT_EQ(smIdVerbReq(0, 32, nullptr, ids, &received, &code), 0);
  EXPECT_EQ(received, 32u);
  EXPECT_EQ(code, 0);
  received = 99;
  EXPECT_EQ(smIdVerbReq(1, 32, nullptr, ids, &received, &code), 0);
  EXPECT_EQ(received, 32u);
  EXPECT_EQ(code, 0);
  for (uint32_t i = 0; i < 32 && received == 32u; ++i) EXPECT_EQ(ids[i].lo, 2 + i);
  EXPECT_EQ(smTmEnd(index.word0, index.word1, 1), 0);

  // A domain load that the server's policy cache cannot answer, and the
  // storage-pool query of a pool services cannot give.
  EXPECT_NE(smLoadDomain(index.word0, index.word1, nullptr, 3), 0);
  int32_t f[7];
  uint16_t access = 0, format = 0;
  EXPECT_NE(smGetStgPoolInfo(nullptr, 5, &f[0], &f[1], &f[2], &f[3], &f[4], &f[5], &f[6], &access, &format), 0);

  // The time alignment against the server's clock (four samples); the load
  // above reported its refusal with 3602.
  EXPECT_NE(Console().find("BQX3602"), std::string::npos);
  smAdjustTime();
  EXPECT_EQ(Console().find("BQX3602"), std::string::npos);
}

TEST_F(DbServerSystem, PoolLimitsAndTheIdlePing) {
  SmAnchor* smv = smGetAnchor();
  // Limit 0: every released session is closed.
  smv->tbPoolMax = 0;
  tmidx index{};
  ASSERT_EQ(smTmBegin(&index), 0) << Console();
  EXPECT_EQ(PoolCount(), 0);
  smv->tbPoolMax = 25;
  // 26 sessions in use at once: the release of the 26th closes it.
  std::vector<SessionDescriptor*> held;
  for (int i = 0; i < 26; ++i) {
    SessionDescriptor* s = SmTbAcquireSession();
    ASSERT_NE(s, nullptr);
    held.push_back(s);
  }
  EXPECT_EQ(PoolCount(), 26);
  for (SessionDescriptor* s : held) SmTbReleaseSession(s);
  EXPECT_EQ(PoolCount(), 25);
  // Idle 598 seconds: reused without a ping (the idle time counts in whole
  // seconds; the two seconds leave room for a loaded machine between the
  // setting and the acquire); 600 seconds: pinged first.
  SessionDescriptor* s = SmTbAcquireSession();
  ASSERT_NE(s, nullptr);
  SmTbReleaseSession(s);
  auto sent = [](SessionDescriptor* d) {
    pkAcquireMutex(&smGetAnchor()->mutex);
    uint32_t n = d->bytesSent.lo;
    pkReleaseMutex(&smGetAnchor()->mutex);
    return n;
  };
  s->tbReleasedMs = pkMonotonicMs() - 598000;
  uint32_t before = sent(s);
  SessionDescriptor* again = SmTbAcquireSession();
  ASSERT_EQ(again, s);
  EXPECT_EQ(sent(s), before);
  SmTbReleaseSession(s);
  s->tbReleasedMs = pkMonotonicMs() - 600000;
  again = SmTbAcquireSession();
  ASSERT_EQ(again, s);
  EXPECT_EQ(sent(s), before + 4);  // the Ping
  SmTbReleaseSession(s);
  EXPECT_EQ(smTmEnd(index.word0, index.word1, 1), 0);
}

TEST_F(DbServerSystem, RawVerbsLevelsAndTheCancelOfAnAgentsOldSessions) {
  // Levels 5.1.6 and 5.1.9 get 4723 and no verb is read.
  for (uint16_t level : {6, 9}) {
    bool ready = false;
    auto peer = SignOnRaw(5, 1, level, &ready);
    ASSERT_TRUE(ready) << level << ServerConsole();
    EXPECT_TRUE(peer->WaitClosed());
  }
  EXPECT_EQ(ServerCount(4723), 2) << ServerConsole();

  // SignOff first ends the session; an unknown verb ends it with the
  // protocol diagnostic.
  {
    bool ready = false;
    auto peer = SignOnRaw(5, 1, 8, &ready);
    ASSERT_TRUE(ready);
    peer->Send(ShortVerb(0x14, {}));
    EXPECT_TRUE(peer->WaitClosed());
  }
  {
    bool ready = false;
    auto peer = SignOnRaw(5, 1, 8, &ready);
    ASSERT_TRUE(ready);
    peer->Send(ShortVerb(0xB7, Bytes(14, 0)));  // TimeQryResp: not served here
    EXPECT_TRUE(peer->WaitClosed());
    EXPECT_NE(ServerConsole().find("unknown verbType=183"), std::string::npos) << ServerConsole();
  }

  // A bad lock mode answers RC 4 and the session goes on.
  bool ready = false;
  auto b = SignOnRaw(5, 1, 8, &ready);
  ASSERT_TRUE(ready);
  ASSERT_TRUE(b->Send(Build([](unsigned char* o, int n) { return tb::BuildBeginTxn(o, n); })));
  auto begun = b->Receive();
  ASSERT_TRUE(begun);
  tb::BeginTxnRespFields bt{};
  ASSERT_EQ(tb::ReadBeginTxnResp(begun->bytes.data(), static_cast<int>(begun->bytes.size()), &bt), 0);
  for (uint8_t mode : {0, 7, 200}) {
    tb::TmLockFields lf{};
    lf.index = bt.index;
    lf.type = 7;
    lf.nameSpace = 1;
    lf.key = reinterpret_cast<const unsigned char*>("KEYB");
    lf.keyLength = 4;
    lf.mode = mode;
    ASSERT_TRUE(b->Send(Build([&](unsigned char* o, int n) { return tb::BuildTmLock(lf, o, n); })));
    auto rc = b->Receive();
    ASSERT_TRUE(rc);
    int32_t code = -1;
    ASSERT_EQ(tb::ReadRC(rc->bytes.data(), static_cast<int>(rc->bytes.size()), &code), 0);
    EXPECT_EQ(code, 4) << int(mode);
  }

  // The storage agent (AGENT1) has a transaction and a session; B names A
  // in CancelOldSessions: nothing changes.
  tmidx a{};
  ASSERT_EQ(smTmBegin(&a), 0);
  tb::CancelOldSessionsFields cf{};
  PackedDate later{};
  LocalDate(&later);
  later = IncrDate(later, 1);
  SmConvertToNetDate(later, cf.startTime);
  cf.name = reinterpret_cast<const unsigned char*>(kThisServer);
  cf.nameLength = static_cast<uint16_t>(std::strlen(kThisServer));
  ASSERT_TRUE(b->Send(Build([&](unsigned char* o, int n) { return tb::BuildCancelOldSessions(cf, o, n); })));
  ASSERT_TRUE(b->Send(ShortVerb(0x18, {})));  // Ping: the cancel was handled before it
  ASSERT_TRUE(b->Receive());
  EXPECT_NE(ServerConsole().find("DoCancelOldSess: storage agent AGENT1 named"), std::string::npos)
      << ServerConsole();
  EXPECT_EQ(smTmEnd(a.word0, a.word1, 0), 0) << "A's transaction must survive B's request";

  // A's own restart announcement cancels A's older sessions and
  // transactions; B's session and A's current one stay.
  tmidx old{};
  ASSERT_EQ(smTmBegin(&old), 0);
  SessionDescriptor* olderA = SmTbAcquireSession();  // the pool's session: began before the announcement
  ASSERT_NE(olderA, nullptr);
  auto* options = static_cast<ServerOptions*>(pkGetAnchor(ANCHOR_SERVER_OPTIONS));
  DateToBytes(later, options->startTime);
  // A fresh session carries the announcement.
  SessionDescriptor* current = SmTbAcquireSession();
  ASSERT_NE(current, nullptr);
  SmTbReleaseSession(current);
  ASSERT_EQ(smCancelOldSess(), 0) << Console();
  // The older session of A is cancelled by the server.
  unsigned char ping[4] = {0, 4, 0x18, 0xA5};
  bool oldGone = Poll([&] {
    return SmSendVerb(olderA, ping) != 0 || SmRecvVerb(olderA) == nullptr;
  }, 20000);
  EXPECT_TRUE(oldGone);
  SmTbAbortSession(olderA);
  EXPECT_EQ(smTmEnd(old.word0, old.word1, 0), 1) << "A's old transaction was aborted and forgotten";
  // B's session still answers.
  ASSERT_TRUE(b->Send(ShortVerb(0x18, {})));
  auto pong = b->Receive();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->code(), 0x18u);
  // And A's current session still serves.
  tmTxnDesc* t = nullptr;
  ASSERT_EQ(tmBegin(&t), 0);
  EXPECT_EQ(tmEnd(t), 0);
}

// With accounting on, the key resynchronisation that an agent asks for at
// its sign-on writes the session's accounting line on the database server
// before the session's work begins: the agent's name, a normal end, the
// database-server session type.
TEST_F(DbServerSystem, TheKeyResynchronisationWritesAnAccountingLine) {
  const std::string log = server_.dir() + "/kvoaccnt.log";
  auto lines = [&] {
    std::ifstream in(log);
    std::vector<std::vector<std::string>> out;
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> fields;
      std::stringstream split(line);
      for (std::string f; std::getline(split, f, ',');) fields.push_back(f);
      if (fields.size() > 24 && fields[5] == kAgentB) out.push_back(fields);
    }
    return out;
  };
  size_t from = server_.process()->out().size();
  ASSERT_TRUE(server_.process()->writeInput("set accounting on\n"));
  ASSERT_TRUE(server_.process()->waitForOutput("BQX2091I", 30000, from)) << ServerConsole();
  EXPECT_TRUE(lines().empty());

  bool ready = false;
  auto agent = SignOnRaw(5, 1, 8, &ready);
  ASSERT_TRUE(ready) << ServerConsole();
  // The Ping's answer comes from the session loop, after the
  // resynchronisation's end; the session is still open.
  ASSERT_TRUE(agent->Send(ShortVerb(0x18, {})));
  ASSERT_TRUE(agent->Receive());
  auto written = lines();
  ASSERT_EQ(written.size(), 1u) << ServerConsole();
  EXPECT_EQ(written[0][10], "1") << "a normal end";
  EXPECT_EQ(written[0][24], std::to_string(SM_SESS_DB_SERVER));
}

}  // namespace

namespace {

// The agent goes on as soon as it has read an answer, so the next request of
// a transaction, its end among them, may reach the server on another of its
// sessions before the thread that served the last one has given its use of
// the transaction back. A verb whose transaction is gone by then (here:
// ended on the other session before the verb came) is answered, and its
// session serves on.
TEST_F(DbServerSystem, AVerbWhoseTransactionEndedOnAnotherSessionLeavesItsSessionServing) {
  bool ready = false;
  auto serving = SignOnRaw(5, 1, 8, &ready);
  ASSERT_TRUE(ready);
  auto ending = SignOnRaw(5, 1, 8, &ready);
  ASSERT_TRUE(ready);
  const unsigned char* key = reinterpret_cast<const unsigned char*>("KEYE");
  for (bool lock : {true, false}) {
    SCOPED_TRACE(lock ? "TmLock" : "TmUnLock");
    ASSERT_TRUE(serving->Send(Build([](unsigned char* o, int n) { return tb::BuildBeginTxn(o, n); })));
    auto begun = serving->Receive();
    ASSERT_TRUE(begun);
    tb::BeginTxnRespFields bt{};
    ASSERT_EQ(tb::ReadBeginTxnResp(begun->bytes.data(), static_cast<int>(begun->bytes.size()), &bt), 0);
    tb::TmEndFields ef{};
    ef.index = bt.index;
    ASSERT_TRUE(ending->Send(Build([&](unsigned char* o, int n) { return tb::BuildTmEnd(ef, o, n); })));
    auto ended = ending->Receive();
    ASSERT_TRUE(ended);
    tb::EndTxnFields answer{};
    ASSERT_EQ(tb::ReadEndTxn(ended->bytes.data(), static_cast<int>(ended->bytes.size()), &answer), 0);
    EXPECT_EQ(answer.outcome, 1);
    if (lock) {
      tb::TmLockFields lf{};
      lf.index = bt.index;
      lf.type = 7;
      lf.nameSpace = 1;
      lf.key = key;
      lf.keyLength = 4;
      lf.mode = 1;
      ASSERT_TRUE(serving->Send(Build([&](unsigned char* o, int n) { return tb::BuildTmLock(lf, o, n); })));
      auto rc = serving->Receive();
      ASSERT_TRUE(rc);
      int32_t code = -1;
      ASSERT_EQ(tb::ReadRC(rc->bytes.data(), static_cast<int>(rc->bytes.size()), &code), 0);
      EXPECT_EQ(code, 4);
    } else {
      tb::TmUnLockFields uf{};
      uf.index = bt.index;
      uf.type = 7;
      uf.nameSpace = 1;
      uf.key = key;
      uf.keyLength = 4;
      ASSERT_TRUE(serving->Send(Build([&](unsigned char* o, int n) { return tb::BuildTmUnLock(uf, o, n); })));
      ASSERT_TRUE(serving->Receive());
    }
    ASSERT_TRUE(serving->Send(ShortVerb(0x18, {})));
    auto pong = serving->Receive();
    ASSERT_TRUE(pong) << ServerConsole();
    EXPECT_EQ(pong->code(), 0x18u);
  }
  EXPECT_EQ(ServerConsole().find("Error handling reset"), std::string::npos) << ServerConsole();
}

}  // namespace
