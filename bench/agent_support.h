// The storage agent of the benchmarks: this process signed on, as the agent,
// to the program started in the server role as its database server, over
// loopback TCP. Every table call of this process then goes to that server.
// The server's directory is a scratch one, or the one ZOZ_BENCH_SERVER_DIR
// names, which is kept (with its database) for the next run. A database that
// must hold more than the first start's volumes is formatted before the
// first start on volumes of the sizes asked, with the program's FORMAT mode.
// The agent and the local engine cannot share a process: whichever starts
// first claims it (ClaimRole), and the other's benchmarks are skipped.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/bench_support.h"
#include "contract/adm.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "server/cc.h"
#include "contract/comm.h"
#include "contract/sm.h"
#include "contract/sm_desc.h"
#include "session/sm_int.h"
#include "contract/sm_outbound.h"
#include "contract/sm_srvdef.h"
#include "table/tb.h"
#include "table/tb_int.h"
#include "tests/support/own_identity.h"
#include "tests/support/process.h"
#include "tests/support/server_role.h"

namespace benchagent {

// The server's name: the one FORMAT gives a new database, so that a server
// formatted by the mode and one formatted at its first start agree.
constexpr const char* kServer = "SERVER1";
constexpr const char* kAgent = "BENCHSTA";

enum Role { kNone, kLocal, kAgentRole };

// Claims this process for `role`: false when the other role has it.
inline bool ClaimRole(Role role) {
  static Role claimed = kNone;
  if (claimed == kNone) claimed = role;
  return claimed == role;
}

struct Agent {
  bool tried = false;
  bool up = false;
  bool keptDatabase = false;  // the server's directory held a database already
  std::string error;
  std::string serverDir;
  std::unique_ptr<zoztest::TempDir> ownDir;
  std::unique_ptr<zoztest::ServerRole> server;
  std::unique_ptr<zoztest::OwnIdentity> own;
};

inline Agent& Get() {
  static Agent a;
  return a;
}

// Passwords drawn for this run.
inline std::string Password(char tag) {
  char text[24];
  std::snprintf(text, sizeof text, "BP%c%08lX", tag, static_cast<unsigned long>(pkMonotonicMs() & 0xFFFFFFFF));
  return text;
}

inline bool Fail(const std::string& what) {
  Get().error = what;
  return false;
}

// The passwords of a run: drawn for it, or, on a kept database, those it
// was given when it was made (the server holds them in its catalogue),
// kept beside it in a file only the owner reads.
inline bool KeptPasswords(const std::string& dir, bool kept, std::string* serverPw, std::string* agentPw) {
  std::string path = dir + "/bench-passwords";
  if (kept) {
    if (std::FILE* in = std::fopen(path.c_str(), "r")) {
      char s[32] = {}, a[32] = {};
      bool ok = std::fscanf(in, "%31s %31s", s, a) == 2;
      std::fclose(in);
      if (!ok) return false;
      *serverPw = s;
      *agentPw = a;
      return true;
    }
  }
  *serverPw = Password('S');
  *agentPw = Password('A');
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  std::string text = *serverPw + " " + *agentPw + "\n";
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return close(fd) == 0 && ok;
}

inline bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// A database of `logMb` and `dbMb` formatted in `dir` by the FORMAT mode.
inline bool FormatServerDatabase(const std::string& dir, int logMb, int dbMb) {
  std::string log = dir + "/log.dsm", db = dir + "/db.dsm";
  if (psFormatFile(log.c_str(), std::to_string(logMb).c_str(), PS_UNIT_MB, PS_KIND_LOG) != 0)
    return Fail("the log volume could not be formatted");
  if (psFormatFile(db.c_str(), std::to_string(dbMb).c_str(), PS_UNIT_MB, PS_KIND_DB) != 0)
    return Fail("the database volume could not be formatted");
  for (const char* name : {"kvoameng.txt", "kvoen_us.txt"}) {
    std::error_code ec;
    std::filesystem::copy_file(std::string(ZOZ_BENCH_BINARY_DIR) + "/" + name, dir + "/" + name,
                               std::filesystem::copy_options::skip_existing, ec);
  }
  zoztest::ProcOptions po;
  po.dir = dir;
  po.setEnv["ZOZUZAR_DIR"] = dir;
  po.timeoutMs = 600000;
  zoztest::ProcResult r = zoztest::RunProgram({"format", "1", "log.dsm", "1", "db.dsm"}, po);
  if (r.status != 0) return Fail("FORMAT: " + r.out + r.err);
  return true;
}

// The agent's console, shown when a step fails.
inline std::string AgentConsole() {
  std::string text;
  if (std::FILE* in = std::fopen("agent-console.txt", "r")) {
    char chunk[4096];
    size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, in)) > 0) text.append(chunk, n);
    std::fclose(in);
  }
  return text;
}

// The server role started (on a database of at least `logMb` and `dbMb`
// when it formats one, with `extraOptions` in its option file) and this
// process the agent signed on to it.
inline bool StartAgent(int logMb, int dbMb, const std::string& extraOptions = "") {
  Agent& g = Get();
  if (!benchsupport::StartKernel()) return Fail("no kernel");
  const char* keep = std::getenv("ZOZ_BENCH_SERVER_DIR");
  if (keep != nullptr && *keep != '\0') {
    std::error_code ec;
    std::filesystem::create_directories(keep, ec);
    g.serverDir = std::filesystem::absolute(keep).string();
  } else {
    g.ownDir = std::make_unique<zoztest::TempDir>();
    g.serverDir = g.ownDir->path();
  }
  g.keptDatabase = Exists(g.serverDir + "/zozuzar.dsk");
  if (!g.keptDatabase && (logMb > 17 || dbMb > 17) && !FormatServerDatabase(g.serverDir, logMb, dbMb)) return false;

  std::string serverPw, agentPw, error;
  if (!KeptPasswords(g.serverDir, g.keptDatabase, &serverPw, &agentPw)) return Fail("the kept passwords");
  std::string serverLines = zoztest::StorageServerLines(kServer, serverPw, kAgent, agentPw, 1500, &error);
  if (serverLines.empty()) return Fail("SETSTORAGESERVER: " + error);
  g.server = std::make_unique<zoztest::ServerRole>(g.serverDir);
  zoztest::ServerRoleConfig config;
  config.serverName = kServer;
  config.devconfig = serverLines;
  config.extraOptions = "COMMTIMEOUT 1000000\nIDLETIMEOUT 100000\n" + extraOptions;
  config.startTimeoutMs = 600000;
  if (!g.server->Start(config)) return Fail("the server role did not start: " + g.server->output());

  auto* options = static_cast<ServerOptions*>(std::calloc(1, sizeof(ServerOptions)));
  static std::string opt = benchsupport::EnterTempDir("zozbench-agent");
  if (opt.empty()) return Fail("no directory");
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(opt, ec);
  });
  static std::FILE* console = std::fopen("agent-console.txt", "w+");
  if (console != nullptr) {
    setvbuf(console, nullptr, _IONBF, 0);
    outChangeStdOut(console, "agent-console.txt");
  }
  std::FILE* f = std::fopen("agent.opt", "w");
  if (f == nullptr) return Fail("no option file");
  std::fprintf(f, "SERVERNAME %s\n", kServer);
  std::fclose(f);
  ReadOptions((opt + "/agent.opt").c_str(), options);
  pkSetAnchor(ANCHOR_SERVER_OPTIONS, options);
  pkSetAnchor(ANCHOR_SESSION, nullptr);
  if (smInit(64, 0, 0) != 0) return Fail("smInit");
  if (smOutBoundRegisterOpenRtn(COMM_METHOD_TCPIP, tcpOpen) != 0) return Fail("open routine");
  pkSetServerRole(0);
  smSetTmClientVector(nullptr);
  if (tmInit(16, 0) != 0) return Fail("tmInit");
  g.own = std::make_unique<zoztest::OwnIdentity>(kAgent, agentPw);
  if (!g.own->ok()) return Fail("own identity");
  admServerListResetForTest();
  smSetServExchangeVector(nullptr);
  ccInitServExchanges();
  tb::SmDbClientInit();
  smGetAnchor()->tbPoolMax = 25;
  std::string line = std::string("DEFINE SERVER ") + kServer + " HLADDRESS=127.0.0.1 LLADDRESS=" +
                     std::to_string(g.server->port()) + " SERVERPASSWORD=" + serverPw;
  admCmdDesc command{};
  command.commandText = line.c_str();
  command.commandLength = static_cast<int32_t>(line.size());
  int context = 0, rc = -1;
  if (admProcessServer(&command, nullptr, &context, &rc) != 0) return Fail("DEFINE SERVER");
  tbSetBackendVector(nullptr);
  tb::SmDbClientTablesInit();
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) {
    std::string shown = g.server->Console(500);
    return Fail("no transaction; the agent's console: " + AgentConsole() +
                "; the server's console ends: " + shown.substr(shown.size() > 600 ? shown.size() - 600 : 0));
  }
  tmEnd(t);
  return true;
}

// Once per process: true when the agent runs (else `state` is skipped with
// the reason).
template <class State>
bool AgentUp(State& state, int logMb = 17, int dbMb = 17) {
  Agent& g = Get();
  if (!ClaimRole(kAgentRole)) {
    state.SkipWithError("the local engine runs in this process: run the agent's benchmarks apart");
    return false;
  }
  if (!g.tried) {
    g.tried = true;
    g.up = StartAgent(logMb, dbMb);
  }
  if (!g.up) state.SkipWithError(g.error.c_str());
  return g.up;
}

// A mark in the server's directory that a kept database holds a fill.
inline bool HasMark(const std::string& name) { return Exists(Get().serverDir + "/" + name); }
inline void SetMark(const std::string& name) {
  if (std::FILE* f = std::fopen((Get().serverDir + "/" + name).c_str(), "w")) std::fclose(f);
}

}  // namespace benchagent
