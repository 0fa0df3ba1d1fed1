// Test support: checks on a server-role process (server_role.h) that fail
// the calling test, for fixtures that take their server down.
#pragma once

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/server_role.h"

namespace zoztest {

// Halts `server` (HALT on its console) when it is there and runs; a halt
// that does not end with status 0 fails the calling test, with what
// `output` returns then (what the server wrote).
inline void ExpectCleanHalt(ServerRole* server, const std::function<std::string()>& output) {
  if (server != nullptr && server->process() != nullptr) {
    ProcResult r = server->Halt();
    EXPECT_EQ(r.status, 0) << output();
  }
}

}  // namespace zoztest
