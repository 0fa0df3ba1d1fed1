// Test support: a node's files stored on a server and read back, for the
// system tests that check that what a node stored survives what the test
// does to the server. The protocol client is in node_client.h.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/node_client.h"

namespace zoztest {

// Connects `node` to the server at `port` and signs it on as `name` with
// `password`. A step that fails is a fatal failure (the caller wraps the
// call in ASSERT_NO_FATAL_FAILURE); a refused sign-on names what `output`
// returns then (the server's output).
inline void ConnectAndSignOn(NodeClient& node, int port, const std::string& name, const std::string& password,
                             const std::function<std::string()>& output) {
  ASSERT_TRUE(node.Connect(port));
  NodeSignOnOptions o;
  o.name = name;
  o.password = password;
  NodeSignOn outcome;
  ASSERT_TRUE(node.SignOn(o, &outcome)) << output();
}

// The active versions of `nodeName`'s objects under `hl` in its file space
// `fsId`, retrieved whole over `node`: there are as many as `files` holds
// (low-level name to data), and each one's data is its entry's.
inline void ExpectFilesReadBack(NodeClient& node, const std::string& nodeName, uint32_t fsId, const std::string& hl,
                                std::map<std::string, Bytes>& files, const std::function<std::string()>& output) {
  std::map<std::string, uint64_t> ids = ActiveVersions(node, nodeName, fsId, hl);
  ASSERT_EQ(ids.size(), files.size()) << output();
  EndTxnAnswer end;
  std::map<uint64_t, RetrievedObject> got = RetrieveWhole(node, ids, &end);
  for (const auto& [ll, id] : ids) {
    ASSERT_EQ(got.count(id), 1u) << ll << output();
    EXPECT_TRUE(got[id].data == files[ll]) << ll;
  }
}

}  // namespace zoztest
