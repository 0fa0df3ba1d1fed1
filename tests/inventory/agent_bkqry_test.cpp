// The backup queries in the storage agent: this process is the agent, its
// database server is this test program in the server role on loopback.
// The rows are seeded through the agent's table calls (they go to the
// server) and the queries give the responses the server role gives.
#include "tests/inventory/agent_seeded.h"
#include "tests/inventory/backup_seed.h"

namespace {

class AgentBackupQueries : public agentinv::SeededAgentFixture {};

TEST_F(AgentBackupQueries, GiveTheResponsesOfTheServerRole) {
  bkseed::CheckPasses();
  if (HasFailure()) return;
  bkseed::CheckPointInTime();
  if (HasFailure()) return;
  bkseed::CheckResume(3);
  if (HasFailure()) return;
  bkseed::CheckAccess(4);
  if (HasFailure()) return;
  bkseed::CheckQueryAnswers(7);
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
