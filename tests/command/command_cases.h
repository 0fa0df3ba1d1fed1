// Test support: a table of command lines with the return code and the
// message each must give, run one after the other through a runner of the
// test's own (schedtest::RunCommand on the test's descriptor).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/schedule/command_runner.h"

namespace cmdtest {

struct Case {
  std::string command;
  int rc;
  const char* message;  // looked for in the output (null: nothing)
  const char* admin = "SERVER_CONSOLE";
};

inline void RunCases(const std::vector<Case>& cases,
                     const std::function<schedtest::Outcome(const std::string&, const char*)>& run) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " as " + c.admin);
    schedtest::Outcome out = run(c.command, c.admin);
    EXPECT_EQ(out.rc, c.rc) << out.text;
    if (c.message != nullptr) {
      EXPECT_NE(out.text.find(c.message), std::string::npos) << out.text;
    }
  }
}

}  // namespace cmdtest
