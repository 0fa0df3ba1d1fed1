// Test support of the media-management command tests: one command line run
// through its handler on a new command descriptor, in a transaction of its
// own (committed when the handler succeeded), with the output it wrote.
#pragma once

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "contract/adm.h"
#include "kernel/out.h"
#include "kernel/tm.h"
#include "tests/command/command_output.h"
#include "tests/kernel/out_test_support.h"

namespace mmstest {

struct Outcome {
  int rc = -1;
  std::string text;
};

inline Outcome Call(AdmCommandHandler handler, const std::string& line, const char* name,
                    const char* admin = "SERVER_CONSOLE") {
  admCmdDesc c{};
  c.outputStream = outtest::Open(0, 1);
  std::snprintf(c.adminName, sizeof c.adminName, "%s", admin);
  std::snprintf(c.commandName, sizeof c.commandName, "%s", name);
  int32_t count = 0;
  EXPECT_EQ(admParseCommand(line.c_str(), static_cast<int32_t>(line.size()), c.tokenBuffer, c.tokens, c.values,
                            &count, sizeof c.tokenBuffer),
            0)
      << line;
  c.tokenCount = count;
  int positional = 0;
  while (positional < count && c.values[positional] == nullptr) ++positional;
  c.positionalCount = positional;
  c.firstKeyword = positional;
  EXPECT_EQ(tmBeginNamed(__FILE__, __LINE__, &c.transaction), TM_OK);
  c.txnStarted = 1;
  Outcome out;
  out.rc = handler(&c);
  if (out.rc == RC_OK)
    tmEnd(c.transaction);
  else
    tmAbort(c.transaction);
  outFlush(c.outputStream, 0, out.rc);
  out.text = cmdtest::ReadOutput(c.outputStream);
  outCloseStream(c.outputStream);
  return out;
}

}  // namespace mmstest
