// Retrieves through the database server and the no-query-restore wait: the
// storage agent (this process) against the program started in the server
// role on a database of its own, over loopback. The bitfile session, the
// client retrieve and the no-query restores of the server are not available
// yet, so the server cannot serve a retrieve and knows no running restore.
#include <cstdlib>
#include <cstring>
#include <string>

#include "table/smbf.h"
#include "tests/session/dbserver_test_support.h"

namespace {

using namespace dbservertest;

class RetrieveSystem : public RealServerFixture {
 protected:
  // A NQRWaitCondition as a raw agent sends it.
  static Bytes WaitVerb(uint16_t type, PackedDate when, const std::string& agent, int length = 117) {
    tb::NqrWaitFields f;
    f.conditionType = type;
    f.sessNum = 1;
    f.timestamp = when;
    f.name = reinterpret_cast<const unsigned char*>(agent.data());
    f.nameLength = static_cast<uint16_t>(agent.size());
    Bytes verb(tb::NQR_WAIT_LENGTH);
    tb::BuildNqrWait(f, verb.data(), static_cast<int>(verb.size()));
    if (length != tb::NQR_WAIT_LENGTH) {
      verb.resize(static_cast<size_t>(length));
      zoztest::PutFour(verb, 8, static_cast<uint32_t>(length));
    }
    return verb;
  }
};

constexpr PackedDate kNoRestore{126, 12, 27, 4, 30, 0};

TEST_F(RetrieveSystem, ARetrieveTheServerCannotServeEndsWith14AndItsSessionIsNotPooled) {
  // Two objects whose lookups all fail: both go through the server.
  SessionDescriptor client{};
  unsigned char clientVerb[16] = {0, 16, 72, 0xA5, 3, 4};
  unsigned char verb[64] = {};
  for (uint32_t id = 1; id <= 2; ++id) {
    ASSERT_EQ(smCheckRemoteBitfile(&client, nullptr, id, 0), 1);
    ASSERT_EQ(smAddRedirectfile(&client, 0, id, HiLo64{}, HiLo64{}, clientVerb, verb, sizeof verb), 0);
  }
  ASSERT_EQ(GetTwo(verb), 26u);

  // The server has no bitfile session to give: it ends the session without
  // an answer, and nothing reaches the client.
  EXPECT_EQ(smObjRtrv(&client, verb), tb::RTRV_SERVER_FAILURE) << Console();
  EXPECT_EQ(zoztest::Occurrences(Console(), "BQX3602"), 1) << Console();
  EXPECT_EQ(PoolCount(), 0);

  // The next request opens a fresh session, served as ever.
  tmTxnDesc* t = nullptr;
  ASSERT_EQ(tmBegin(&t), 0) << Console() << ServerConsole();
  EXPECT_EQ(tmEnd(t), 0);
  EXPECT_EQ(PoolCount(), 1);
}

TEST_F(RetrieveSystem, TheWaitAnswers5ForABadTypeAnd8ForNoRestoreWhichTheAgentTakesAsDone) {
  EXPECT_EQ(smNQRWaitCondition(3, kNoRestore), tb::NQR_BAD_TYPE) << Console() << ServerConsole();
  EXPECT_EQ(smNQRWaitCondition(1, kNoRestore), 0) << Console() << ServerConsole();
  EXPECT_EQ(smNQRWaitCondition(2, kNoRestore), 0);
  // Answered waits leave the session in the pool.
  EXPECT_EQ(PoolCount(), 1);

  // Raw agents: one naming another agent, one of a wrong length, and the
  // code 8 of a sound request, each answered with NQRWaitConditionResp.
  bool ready = false;
  auto peer = SignOnRaw(5, 1, 8, &ready);
  ASSERT_TRUE(ready) << ServerConsole();
  struct Case {
    Bytes verb;
    int32_t code;
  };
  const Case cases[] = {
      {WaitVerb(1, kNoRestore, kThisServer), tb::NQR_BAD_TYPE},
      {WaitVerb(1, kNoRestore, kAgentB, 116), tb::NQR_BAD_TYPE},
      {WaitVerb(1, kNoRestore, kAgentB), tb::NQR_NO_RESTORE},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(peer->Send(c.verb));
    auto answer = peer->Receive();
    ASSERT_TRUE(answer.has_value()) << ServerConsole();
    ASSERT_EQ(answer->code(), 0x7400u);
    ASSERT_EQ(answer->bytes.size(), 33u);
    EXPECT_EQ(static_cast<int32_t>(zoztest::FourAt(answer->bytes, 13)), c.code);
  }
  EXPECT_NE(ServerConsole().find("of another storage agent"), std::string::npos) << ServerConsole();
}

}  // namespace
