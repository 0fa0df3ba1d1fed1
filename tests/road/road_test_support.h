// Helpers of the storage agent's LAN-free tests: the objects' contents, the
// default ids the database server's helper seeds for a node, NODE1 signed
// on through a port, a range of an object read back, and the agent and its
// database server halted after a case.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/node_client.h"
#include "tests/support/server_role.h"

namespace roadtest {

// `size` bytes of an xorshift sequence from `seed` (its state started at
// seed * 2654435761 + `start`); the first byte is never 1.
inline zoztest::Bytes Content(size_t size, uint32_t seed, uint32_t start) {
  zoztest::Bytes b(size);
  uint32_t x = seed * 2654435761u + start;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b[i] = static_cast<uint8_t>(x);
  }
  if (size > 0 && b[0] == 1) b[0] = 0;
  return b;
}

// The management-class and copy-group ids of `node`'s default class, asked
// of the helper of the database server `server` ("seed-ids", answered in
// "ids-seeded"): false when none came or the copy group is missing.
inline bool SeedIds(zoztest::ServerRole& server, const std::string& node, int* mcId, int* cgId) {
  std::string dir = server.dir();
  std::remove((dir + "/ids-seeded").c_str());
  std::ofstream(dir + "/seed-ids") << node << "\n";
  for (int i = 0; i < 2400; ++i) {
    std::ifstream in(dir + "/ids-seeded");
    if (in >> *mcId >> *cgId) return *cgId >= 0;
    server.process()->waitForOutput(std::string(1, '\x01'), 50);
  }
  return false;
}

// NODE1 connected through `port` and signed on with the capabilities
// `caps`; a failure is reported with the sign-on's results and `output`.
inline std::unique_ptr<zoztest::NodeClient> SignOnNode1(int port, std::vector<int> caps,
                                                        const std::function<std::string()>& output) {
  auto client = std::make_unique<zoztest::NodeClient>();
  EXPECT_TRUE(client->Connect(port));
  zoztest::NodeSignOnOptions o;
  o.name = "NODE1";
  o.password = "NODEPW";
  o.caps = std::move(caps);
  zoztest::NodeSignOn outcome;
  EXPECT_TRUE(client->SignOn(o, &outcome)) << "result " << outcome.result << " auth " << outcome.authResult << "\n"
                                           << output();
  return client;
}

// Bytes `offset` to `offset` + `length` of object `id` retrieved through
// `node` within `boundMs` (the answer in *end): one object, whole, exactly
// that range of `whole`; a failure is reported with `output`.
inline void ExpectRangeBack(zoztest::NodeClient& node, uint64_t id, const zoztest::Bytes& whole, size_t offset,
                            size_t length, zoztest::EndTxnAnswer* end, const std::function<std::string()>& output,
                            int boundMs) {
  std::vector<zoztest::RetrievedObject> got =
      node.Retrieve(zoztest::ObjRtrvVerb(11, {{id, offset, length}}, true), end, boundMs);
  ASSERT_EQ(got.size(), 1u) << output();
  EXPECT_EQ(got[0].status, 0) << output();
  EXPECT_TRUE(got[0].data == zoztest::Bytes(whole.begin() + static_cast<long>(offset),
                                            whole.begin() + static_cast<long>(offset + length)))
      << got[0].data.size() << " bytes back";
}

// The agent halted (it must end cleanly), then its database server.
inline void HaltAgentAndServer(zoztest::ServerRole& agent, zoztest::AgentsDatabaseServer& db, int boundMs) {
  if (agent.process() != nullptr) {
    EXPECT_EQ(agent.Halt(boundMs).status, 0) << agent.output();
  }
  if (db.server().process() != nullptr) db.server().Halt(boundMs);
}

}  // namespace roadtest
