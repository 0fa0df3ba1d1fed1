// The storage agent of a benchmark: the program started in the server role
// on a database of its own (formatted at its first start in a scratch
// directory) as the database server, and this process as its agent, signed
// on over loopback TCP with every table call going to the server.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/bench_support.h"
#include "command/adm.h"
#include "kernel/opt.h"
#include "server/cc.h"
#include "session/comm.h"
#include "session/sm.h"
#include "session/sm_int.h"
#include "table/tb.h"
#include "table/tb_int.h"
#include "tests/support/own_identity.h"
#include "tests/support/server_role.h"

namespace benchagent {

// Passwords drawn for this run.
inline std::string Password(char tag) {
  char text[24];
  std::snprintf(text, sizeof text, "BP%c%08lX", tag, static_cast<unsigned long>(pkMonotonicMs() & 0xFFFFFFFF));
  return text;
}

inline bool Failed(std::string* error, const std::string& what) {
  *error = what;
  return false;
}

// Starts the server `serverName` (with `extraOptions` in its option file)
// and makes this process its agent `agentName`: true, or false with *error.
inline bool StartAgent(const char* serverName, const char* agentName, std::unique_ptr<zoztest::ServerRole>* server,
                       std::unique_ptr<zoztest::OwnIdentity>* own, std::string* error,
                       const std::string& extraOptions = "") {
  if (!benchsupport::StartKernel()) return Failed(error, "no kernel");
  std::string serverPw = Password('S'), agentPw = Password('A');
  std::string serverLines = zoztest::StorageServerLines(serverName, serverPw, agentName, agentPw, 1500, error);
  if (serverLines.empty()) return Failed(error, "SETSTORAGESERVER: " + *error);
  *server = std::make_unique<zoztest::ServerRole>();
  zoztest::ServerRoleConfig config;
  config.serverName = serverName;
  config.devconfig = serverLines;
  config.extraOptions = extraOptions;
  if (!(*server)->Start(config)) return Failed(error, "the server role did not start: " + (*server)->output());

  auto* options = static_cast<ServerOptions*>(std::calloc(1, sizeof(ServerOptions)));
  static std::string opt = benchsupport::EnterTempDir("zozbench-agent");
  if (opt.empty()) return Failed(error, "no directory");
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(opt, ec);
  });
  // The agent's console, shown when the start fails.
  static std::FILE* console = std::fopen("agent-console.txt", "w+");
  if (console != nullptr) {
    setvbuf(console, nullptr, _IONBF, 0);
    outChangeStdOut(console, "agent-console.txt");
  }
  std::FILE* f = std::fopen("agent.opt", "w");
  if (f == nullptr) return Failed(error, "no option file");
  std::fprintf(f, "SERVERNAME %s\n", serverName);
  std::fclose(f);
  ReadOptions((opt + "/agent.opt").c_str(), options);
  pkSetAnchor(ANCHOR_SERVER_OPTIONS, options);
  pkSetAnchor(ANCHOR_SESSION, nullptr);
  if (smInit(25, 0, 0) != 0) return Failed(error, "smInit");
  if (smOutBoundRegisterOpenRtn(COMM_METHOD_TCPIP, tcpOpen) != 0) return Failed(error, "open routine");
  pkSetServerRole(0);
  smSetTmClientVector(nullptr);
  if (tmInit(5, 0) != 0) return Failed(error, "tmInit");
  *own = std::make_unique<zoztest::OwnIdentity>(agentName, agentPw);
  if (!(*own)->ok()) return Failed(error, "own identity");
  admServerListResetForTest();
  smSetServExchangeVector(nullptr);
  ccInitServExchanges();
  tb::SmDbClientInit();
  smGetAnchor()->tbPoolMax = 25;
  std::string line = std::string("DEFINE SERVER ") + serverName + " HLADDRESS=127.0.0.1 LLADDRESS=" +
                     std::to_string((*server)->port()) + " SERVERPASSWORD=" + serverPw;
  admCmdDesc command{};
  command.commandText = line.c_str();
  command.commandLength = static_cast<int32_t>(line.size());
  int context = 0, rc = -1;
  if (admProcessServer(&command, nullptr, &context, &rc) != 0) return Failed(error, "DEFINE SERVER");
  tbSetBackendVector(nullptr);
  tb::SmDbClientTablesInit();
  return true;
}

}  // namespace benchagent
