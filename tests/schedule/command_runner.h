// Runs one administrative command line through the command processor and
// collects the texts it wrote, for the scheduler's command tests.
#pragma once
#include <cstdio>
#include <string>

#include "contract/adm.h"
#include "kernel/out.h"
#include "tests/command/command_output.h"
#include "tests/kernel/out_test_support.h"

namespace schedtest {

struct Outcome {
  int rc = -1;
  std::string text;
};

// `command` is the caller's descriptor (kept across commands so that an
// open transaction can span several); its output stream is set for the run.
inline Outcome RunCommand(admCmdDesc* command, const std::string& text, const char* admin, int impliedCommit,
                          int prompt) {
  OutputStream* stream = outtest::Open(0, 1);
  command->outputStream = stream;
  command->commandText = text.c_str();
  command->commandLength = static_cast<int32_t>(text.size());
  std::snprintf(command->adminName, sizeof command->adminName, "%s", admin);
  Outcome out;
  out.rc = admCommand(command, 0, impliedCommit, prompt, 0);
  outFlush(stream, 0, out.rc);
  out.text = cmdtest::ReadOutput(stream);
  outCloseStream(stream);
  command->outputStream = nullptr;
  return out;
}

}  // namespace schedtest
