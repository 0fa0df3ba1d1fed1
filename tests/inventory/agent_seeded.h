// An agent fixture whose database server holds the seeded nodes ALPHA (5,
// with four file spaces) and BRAVO (6), with the agent's inventory and
// policy anchors started.
#pragma once

#include <cstring>

#include "kernel/tm.h"
#include "policy/pm_int.h"
#include "tests/inventory/agent_fixture.h"
#include "tests/inventory/backup_seed.h"
#include "tests/road/counting_relay.h"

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

// A fixture of `Base` whose agent reaches its database server, from its
// next session on, through a relay that counts the round trips.
template <class Base>
class Relayed : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    if (Base::HasFatalFailure()) return;
    ASSERT_TRUE(relay_.Start(this->server_->port()));
    smHaltTbSessPool();
    OutboundFixture::Define(kDbServer, relay_.port());
    this->UseRealClient(kDbServer);
  }
  void TearDown() override {
    Base::TearDown();
    relay_.Stop();
  }

  roadtest::CountingRelay relay_;
};

// Whether any transaction holds the lock in a mode a request of `mode`
// conflicts with (asked in a transaction of its own without waiting).
inline bool HeldElsewhere(uint32_t type, const char* key, int mode = xLock) {
  tmTxnDesc* probe = nullptr;
  if (tmBegin(&probe) != 0) return false;
  int rc = tmLock(probe, type, 0, key, static_cast<uint16_t>(key != nullptr ? std::strlen(key) : 0), mode, 0);
  tmAbort(probe);
  return rc == TM_LOCK_BUSY;
}

}  // namespace agentinv
