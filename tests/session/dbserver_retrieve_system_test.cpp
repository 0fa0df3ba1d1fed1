// Retrieves through the database server and the no-query-restore wait: the
// storage agent (this process) against the program started in the server
// role on a database of its own, over loopback. No store holds object data
// yet, so the server answers a retrieve without data and knows no running
// restore.
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "contract/sm_desc.h"
#include "table/smbf.h"
#include "tests/session/dbserver_test_support.h"
#include "tests/session/signon_test_support.h"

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

TEST_F(RetrieveSystem, EachRedirectedObjectGetsTheServersBeginAndEndAndTheSessionIsPooled) {
  // Objects whose lookups fail go through the server one verb each; the
  // server holds no data for them, so each comes back as its BeginObjData
  // and an EndObjData with status 1, relayed to the client, and the relay
  // gives that status (the agent's own EndObjData must not say success).
  int fd = -1, peerFd = -1;
  ASSERT_TRUE(zoztest::SocketPair(&fd, &peerFd));
  zoztest::VerbClient peer(peerFd);
  SessionDescriptor* client = signontest::NewSocketSession(&fd, 3);
  unsigned char clientVerb[16] = {0, 16, 72, 0xA5, 3, 4};
  for (uint32_t id = 1; id <= 2; ++id) {
    SCOPED_TRACE(id);
    unsigned char verb[64] = {};
    ASSERT_EQ(smCheckRemoteBitfile(client, nullptr, id, 0), 1);
    ASSERT_EQ(smAddRedirectfile(client, 0, id, HiLo64{}, HiLo64{}, clientVerb, verb, sizeof verb), 0);
    ASSERT_EQ(GetTwo(verb), 18u);
    EXPECT_EQ(smObjRtrv(client, verb), 1) << Console() << ServerConsole();
    auto begin = peer.Receive(20000);
    ASSERT_TRUE(begin.has_value());
    EXPECT_EQ(begin->code(), 80u);
    EXPECT_EQ(zoztest::FourAt(begin->bytes, 8), id);
    auto end = peer.Receive(20000);
    ASSERT_TRUE(end.has_value());
    ASSERT_EQ(end->code(), 81u);
    ASSERT_EQ(end->bytes.size(), 13u);
    EXPECT_EQ(zoztest::FourAt(end->bytes, 8), id);
    EXPECT_EQ(end->bytes[12], 1);
  }
  // Each retrieve stream was read to its end: the session stays pooled.
  EXPECT_EQ(PoolCount(), 1);
  signontest::FreeSocketSession(client);
  close(fd);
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
