// Test support: a client node signed on to a server, for the system tests
// that store and read back a node's objects. The protocol client itself is
// in node_client.h.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/node_client.h"

namespace zoztest {

// A client connected to the server at `port` and signed on with `options`.
// A step that fails is a failure of the calling test, which goes on with
// the client as it is; the failure gives the sign-on's result codes and
// what `output` returns then (the server's output).
inline std::unique_ptr<NodeClient> SignedOnNode(int port, const NodeSignOnOptions& options,
                                                const std::function<std::string()>& output) {
  auto client = std::make_unique<NodeClient>();
  EXPECT_TRUE(client->Connect(port));
  NodeSignOn outcome;
  EXPECT_TRUE(client->SignOn(options, &outcome))
      << "result " << outcome.result << " auth " << outcome.authResult << "\n"
      << output();
  return client;
}

}  // namespace zoztest
