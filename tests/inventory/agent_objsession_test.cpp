// Object sessions in the storage agent: a session is bound to a backup set
// whose node and rows are read from the database server, this test program
// in the server role on loopback.
#include "tests/inventory/agent_seeded.h"
#include "tests/inventory/objsession_cases.h"

namespace {

class AgentObjectSessionSets : public agentinv::SeededAgentFixture {
  void TearDown() override {
    icSetGetObjectSetVolsFunc(nullptr);
    SeededAgentFixture::TearDown();
  }
};

TEST_F(AgentObjectSessionSets, ASessionIsBoundToASetOfTheDatabaseServer) { objsess::BindToSets(); }

}  // namespace
