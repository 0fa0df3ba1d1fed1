// Requests sent back to back on one type-18 session against the program in
// the server role on loopback: the database server holds answers while the
// next request can be served without a wait, and writes them before a lock
// that must wait. A lock held by another transaction on another session is
// waited for while the answers before it have reached the agent, and is
// granted once that transaction ends; every answer comes in the order of its
// request and nothing hangs.
#include <string>
#include <vector>

#include "tests/session/dbserver_test_support.h"

namespace {

using namespace dbservertest;

constexpr uint32_t kLockType = 7;
constexpr uint32_t kNameSpace = 1;

class DbServerHeldAnswers : public RealServerFixture {
 protected:
  std::unique_ptr<zoztest::VerbClient> Agent() {
    bool ready = false;
    auto peer = SignOnRaw(5, 1, 8, &ready);
    EXPECT_TRUE(ready) << ServerConsole();
    return ready ? std::move(peer) : nullptr;
  }
  static tmidx Begin(zoztest::VerbClient& peer) {
    tmidx index{};
    if (!peer.Send(Build([](unsigned char* o, int n) { return tb::BuildBeginTxn(o, n); }))) return index;
    auto begun = peer.Receive();
    tb::BeginTxnRespFields answer{};
    if (begun && tb::ReadBeginTxnResp(begun->bytes.data(), static_cast<int>(begun->bytes.size()), &answer) == 0)
      index = answer.index;
    return index;
  }
  static Bytes Lock(tmidx index, const char* key, int mode, int wait) {
    tb::TmLockFields f{};
    f.index = index;
    f.type = kLockType;
    f.nameSpace = kNameSpace;
    f.key = reinterpret_cast<const unsigned char*>(key);
    f.keyLength = static_cast<uint16_t>(std::strlen(key));
    f.mode = static_cast<uint8_t>(mode);
    f.wait = static_cast<uint8_t>(wait);
    return Build([&](unsigned char* o, int n) { return tb::BuildTmLock(f, o, n); });
  }
  static Bytes End(tmidx index) {
    tb::TmEndFields f{};
    f.index = index;
    return Build([&](unsigned char* o, int n) { return tb::BuildTmEnd(f, o, n); });
  }
  static Bytes Ping() { return ShortVerb(0x18, {}); }
  // The next answer, as "ping", "rc N", "end N" or what else came.
  static std::string Next(zoztest::VerbClient& peer) {
    auto v = peer.Receive();
    if (!v) return "nothing";
    const int size = static_cast<int>(v->bytes.size());
    if (v->code() == 0x18u) return "ping";
    int32_t code = -1;
    if (tb::ReadRC(v->bytes.data(), size, &code) == 0) return "rc " + std::to_string(code);
    tb::EndTxnFields ended{};
    if (tb::ReadEndTxn(v->bytes.data(), size, &ended) == 0) return "end " + std::to_string(ended.outcome);
    return "verb " + std::to_string(v->code());
  }
  // The next `count` answers.
  static std::vector<std::string> Take(zoztest::VerbClient& peer, int count) {
    std::vector<std::string> got;
    for (int i = 0; i < count; ++i) {
      got.push_back(Next(peer));
      if (got.back() == "nothing") break;
    }
    return got;
  }
  // A run-length text of answers, for the failure messages.
  static std::string Runs(const std::vector<std::string>& answers) {
    std::string text;
    for (size_t i = 0; i < answers.size();) {
      size_t j = i;
      while (j < answers.size() && answers[j] == answers[i]) ++j;
      text += answers[i] + " x" + std::to_string(j - i) + "; ";
      i = j;
    }
    return text;
  }
  static std::vector<std::string> Expect(std::initializer_list<std::pair<const char*, int>> runs) {
    std::vector<std::string> out;
    for (const auto& r : runs) out.insert(out.end(), static_cast<size_t>(r.second), r.first);
    return out;
  }
};

TEST_F(DbServerHeldAnswers, AnswersBeforeALockThatWaitsArriveAndTheRestFollowItsGrant) {
  auto holder = Agent();
  auto waiter = Agent();
  ASSERT_TRUE(holder && waiter);
  tmidx other = Begin(*holder);
  ASSERT_TRUE(other.word0 != 0 || other.word1 != 0) << ServerConsole();
  ASSERT_TRUE(holder->Send(Lock(other, "HELD", xLock, 1)));
  ASSERT_EQ(Next(*holder), "rc 0");
  tmidx mine = Begin(*waiter);
  ASSERT_TRUE(mine.word0 != 0 || mine.word1 != 0) << ServerConsole();

  // One write: pings, a free lock, pings, the held lock, pings behind it.
  Bytes burst;
  auto add = [&burst](const Bytes& verb, int times) {
    for (int i = 0; i < times; ++i) burst.insert(burst.end(), verb.begin(), verb.end());
  };
  add(Ping(), 150);
  add(Lock(mine, "FREE", xLock, 1), 1);
  add(Ping(), 150);
  add(Lock(mine, "HELD", sLock, 1), 1);
  add(Ping(), 5);
  ASSERT_TRUE(waiter->SendRaw(burst.data(), burst.size()));

  // Everything before the held lock arrives while the other transaction
  // still holds it (the server wrote it before the wait).
  EXPECT_EQ(Runs(Take(*waiter, 301)), Runs(Expect({{"ping", 150}, {"rc 0", 1}, {"ping", 150}}))) << ServerConsole();
  // The holder's transaction ends on its own session: the lock is granted
  // and the answers behind it follow, in order.
  ASSERT_TRUE(holder->Send(End(other)));
  EXPECT_EQ(Next(*holder), "end 1");
  EXPECT_EQ(Runs(Take(*waiter, 6)), Runs(Expect({{"rc 0", 1}, {"ping", 5}}))) << ServerConsole();

  // The session goes on, one request at a time.
  ASSERT_TRUE(waiter->Send(Ping()));
  EXPECT_EQ(Next(*waiter), "ping");
  ASSERT_TRUE(waiter->Send(End(mine)));
  EXPECT_EQ(Next(*waiter), "end 1");
  for (auto* peer : {holder.get(), waiter.get()}) {
    peer->Send(ShortVerb(0x14, {}));
    EXPECT_TRUE(peer->WaitClosed());
  }
}

TEST_F(DbServerHeldAnswers, ALockThatMustNotWaitAnswersBusyAmongHeldAnswers) {
  auto holder = Agent();
  auto asker = Agent();
  ASSERT_TRUE(holder && asker);
  tmidx other = Begin(*holder);
  ASSERT_TRUE(holder->Send(Lock(other, "BUSY", xLock, 1)));
  ASSERT_EQ(Next(*holder), "rc 0");
  tmidx mine = Begin(*asker);

  // A request that must not wait is answered busy at once; a second ask of
  // the same lock that waits is granted when the holder ends.
  Bytes burst;
  for (const Bytes& verb : {Ping(), Lock(mine, "BUSY", sLock, 0), Ping(), Lock(mine, "BUSY", sLock, 1), Ping()})
    burst.insert(burst.end(), verb.begin(), verb.end());
  ASSERT_TRUE(asker->SendRaw(burst.data(), burst.size()));
  EXPECT_EQ(Take(*asker, 3), (std::vector<std::string>{"ping", "rc 1", "ping"})) << ServerConsole();
  ASSERT_TRUE(holder->Send(End(other)));
  EXPECT_EQ(Next(*holder), "end 1");
  EXPECT_EQ(Take(*asker, 2), (std::vector<std::string>{"rc 0", "ping"})) << ServerConsole();
  ASSERT_TRUE(asker->Send(End(mine)));
  EXPECT_EQ(Next(*asker), "end 1");
}

}  // namespace
