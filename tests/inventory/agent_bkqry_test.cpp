// The backup queries in the storage agent: this process is the agent, its
// database server is this test program in the server role on loopback.
// The rows are seeded through the agent's table calls (they go to the
// server) and the queries give the responses the server role gives.
#include "policy/pm_int.h"
#include "tests/inventory/agent_fixture.h"
#include "tests/inventory/backup_seed.h"

namespace {

class AgentBackupQueries : public agentinv::AgentFixture {
 protected:
  const char* ChildTest() const override { return "InventoryDbServerChild.DISABLED_Serve"; }
  void SetUp() override {
    AgentFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(imInit(0, 1, 0, 0, 0, 0), 0) << Console();
    pmTerm();
    ASSERT_EQ(pm::CreateAnchor(-1), 0);
    bkseed::SeedNodes();
  }
  void TearDown() override {
    pmTerm();
    AgentFixture::TearDown();
  }
};

TEST_F(AgentBackupQueries, GiveTheResponsesOfTheServerRole) {
  bkseed::CheckPasses();
  if (HasFailure()) return;
  bkseed::CheckPointInTime();
  if (HasFailure()) return;
  bkseed::CheckResume(3);
  if (HasFailure()) return;
  bkseed::CheckAccess(4);
  if (HasFailure()) return;
  // A file space under deletion in this agent answers as empty.
  bkseed::Request r{0, 99, "*"};
  r.fs = 2;
  ASSERT_FALSE(bkseed::RunQuery(r).empty());
  auto* pair = static_cast<imFsPair*>(PK_ALLOC(sizeof(imFsPair)));
  *pair = imFsPair{5, 2, nullptr};
  im::Anchor()->fsDeletionList = pair;
  EXPECT_TRUE(bkseed::RunQuery(r).empty());
}

}  // namespace
