// A node signs on to the storage agent against its row in the database
// server: the program started in the server role on a database of its own
// (INVALIDPWLIMIT 3 set on its console), NODE1's row stored there through
// the agent's remote table calls, and this process as the agent, whose node
// services read and rewrite the row through those calls while the test plays
// the client on a socket pair. The agent takes its attributes from the
// server's row at its start-up step.
#include <unistd.h>

#include <thread>

#include "identity/node_rec_int.h"
#include "contract/sm_desc.h"
#include "startup/adm_init_int.h"
#include "contract/admstart.h"
#include "tests/identity/node_seed.h"
#include "tests/session/dbserver_test_support.h"
#include "tests/session/signon_test_support.h"

namespace {

using namespace dbservertest;

constexpr int kNodeId = 42;
constexpr int kLastAccessDaysAgo = 40;

class AgentNodeSignOn : public RealServerFixture {
 protected:
  void SetUp() override {
    RealServerFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(Type("set invalidpwlimit 3", "BQX2175I")) << Server().output();
    // NODE1, whose last access lies 40 days back, on the server's table.
    PackedDate now;
    LocalDate(&now);
    nodeseed::NodeSeed node = nodeseed::Client("NODE1", kNodeId, now);
    node.password = "NODEPW";
    node.accessDaysAgo = kLastAccessDaysAgo;
    nodeseed::SeedNode(node, now);
    ASSERT_FALSE(HasFatalFailure()) << Console() << ServerConsole();
    // The agent's start-up step that loads the attributes from the server.
    ASSERT_EQ(admInitPart1(0, now), 0);
    ASSERT_EQ(admInitPart2(), 0) << Console() << ServerConsole();
    ASSERT_EQ(admGetVars()->invalidPwLimit, 3);
  }
  void TearDown() override {
    RealServerFixture::TearDown();
    adm::DropVarsForTest();
  }

  struct Outcome {
    int signOn = -1;  // SignOnResp result
    int auth = -1;    // AuthResult result, -1 when none came
  };
  // One node session on a socket pair: the agent's handler on a thread,
  // the client proving `password` (none when the sign-on is refused).
  Outcome SignOn(const std::string& password) {
    int fd = -1, peerFd = -1;
    Outcome out;
    EXPECT_TRUE(zoztest::SocketPair(&fd, &peerFd));
    if (fd < 0) return out;
    zoztest::VerbClient peer(peerFd);
    SessionDescriptor* s = signontest::NewSocketSession(&fd, 7);
    s->authRequired = 1;
    std::snprintf(s->nodeName, sizeof(s->nodeName), "%s", "NODE1");
    std::snprintf(s->platform, sizeof(s->platform), "%s", "Linux86");
    SignOnExtInfo ext{};
    std::thread agent([&] { DoNodeGeneral(s, &ext); });
    auto resp = peer.Receive(30000);
    if (resp && resp->code() == VERB_SignOnResp) out.signOn = resp->bytes[8];
    if (out.signOn == SIGNON_ACCEPTED && signontest::ClientProve(peer, password, signontest::Random8(5))) {
      auto result = peer.Receive(30000);
      if (result && result->code() == VERB_AuthResult && result->length() == 12) out.auth = result->bytes[11];
    }
    // The client goes: a session that reached its loop ends.
    shutdown(peerFd, SHUT_RDWR);
    agent.join();
    signontest::FreeSocketSession(s);
    close(fd);
    return out;
  }

  static PackedDate LastAccess() {
    std::vector<ColumnVector> row;
    std::vector<unsigned char> buffer;
    if (!nodeseed::FetchNodeRow("NODE1", &row, &buffer)) return DATE_NONE;
    return adm::DateOfColumn(row[adm::NC_LASTACCESS]);
  }
};

TEST_F(AgentNodeSignOn, TheServersRowIsRewrittenCountedAndLockedAtTheLimit) {
  PackedDate today;
  LocalDate(&today);
  PackedDate seeded = LastAccess();
  ASSERT_NE(seeded.year, DATE_NONE.year) << Console() << ServerConsole();
  EXPECT_LT(CmpDate(seeded, DecrDate(today, kLastAccessDaysAgo - 1)), 0);

  // The good password: accepted, the row's last access is today's.
  Outcome good = SignOn("NODEPW");
  EXPECT_EQ(good.signOn, SIGNON_ACCEPTED) << Console() << ServerConsole();
  EXPECT_EQ(good.auth, SM_AUTHRESULT_SUCCESS) << Console();
  PackedDate after = LastAccess();
  EXPECT_EQ(after.year, today.year);
  EXPECT_EQ(after.mon, today.mon);
  EXPECT_EQ(after.day, today.day);
  EXPECT_EQ(nodeseed::NodeIntColumn("NODE1", adm::NC_INVALID_COUNT), 0);

  // Wrong passwords are counted on the server's row; the third locks it.
  for (int count = 1; count <= 3; ++count) {
    SCOPED_TRACE(count);
    Outcome wrong = SignOn("GUESS");
    EXPECT_EQ(wrong.signOn, SIGNON_ACCEPTED);
    EXPECT_EQ(wrong.auth, SM_AUTHRESULT_FAILURE);
    EXPECT_EQ(nodeseed::NodeIntColumn("NODE1", adm::NC_INVALID_COUNT), count);
    EXPECT_EQ(nodeseed::NodeIntColumn("NODE1", adm::NC_LOCKED), count == 3 ? 1 : 0);
  }
  std::string console = Console();
  EXPECT_TRUE(zoztest::ConsoleHas(console, "BQX2177")) << console;
  EXPECT_TRUE(zoztest::ConsoleHas(console, "BQX2178")) << console;

  // The next sign-on sees the lock, even with the good password.
  Outcome locked = SignOn("NODEPW");
  EXPECT_EQ(locked.signOn, SIGNON_LOCKED);
  EXPECT_EQ(locked.auth, -1);
  console = Console();
  EXPECT_TRUE(zoztest::ConsoleHas(console, "BQX0430")) << console;
}

}  // namespace
