// An agent fixture whose database server holds the seeded nodes ALPHA (5,
// with four file spaces) and BRAVO (6), with the agent's inventory and
// policy anchors started.
#pragma once

#include "policy/pm_int.h"
#include "tests/inventory/agent_fixture.h"
#include "tests/inventory/backup_seed.h"

namespace agentinv {

class SeededAgentFixture : public AgentFixture {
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

}  // namespace agentinv
