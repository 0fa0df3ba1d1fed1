// The administrative client program (tests/support/zozadmin) run by a test
// as the administrator JOE (password JOESECRET, kept in a password file of
// mode 0600 in the test's directory), for what only a signed-on
// administrator can do: SELECT, commands routed to other servers, commands
// the console refuses.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace zoztest {

// zozadmin on `port` as JOE, `input` on its standard input (one command a
// line) and `command`, when given, as its last argument; the password file
// is written in `dir`. Its output and exit status (the last command's return
// code).
inline ProcResult RunJoeAdmin(int port, const std::string& dir, const std::string& input, int timeoutMs,
                              const std::string& command = "") {
  const std::string passwordFile = dir + "/joe.pw";
  if (std::FILE* f = std::fopen(passwordFile.c_str(), "w")) {
    std::fputs("JOESECRET\n", f);
    std::fclose(f);
    chmod(passwordFile.c_str(), 0600);
  }
  ProcOptions po;
  po.program = std::string(ZOZ_BINARY_DIR) + "/tests/support/zozadmin";
  po.timeoutMs = timeoutMs;
  po.input = input;
  std::vector<std::string> args = {"-port=" + std::to_string(port), "-id=joe", "-passwordfile=" + passwordFile};
  if (!command.empty()) args.push_back(command);
  return RunProgram(args, po);
}

}  // namespace zoztest
