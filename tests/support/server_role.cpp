/*
 * Drives the program as a child process: Start writes the files the server reads, launches it and
 * watches its output text for message numbers that say how far it came. The free functions type a
 * console line and look for the answer in the output that follows. AgentsDatabaseServer builds on
 * both. It has the program itself write the two matching device configurations, the server's
 * before the start and the agent's after it, since the agent's must name a port known only once
 * the server listens.
 */
#include "tests/support/server_role.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/support/terminal_program.h"
#include "tests/support/verb_client.h"

namespace zoztest {

namespace {

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

}  // namespace

ServerRole::ServerRole() : own_(std::make_unique<TempDir>()), dir_(own_->path()) {}

ServerRole::ServerRole(const std::string& dir) : dir_(dir) {}

ServerRole::~ServerRole() {
  if (process_) Kill();
}

// Runs again for each port tried, because the port is part of the option file. Both configuration
// files are overwritten each time, so a change a server made to devcnfg.out survives only if the
// caller passes it back in config.devconfig, as Restart does.
void ServerRole::Prepare(const ServerRoleConfig& config, int port) {
  for (const char* name : {"kvoameng.txt", "kvoen_us.txt"}) {
    std::error_code ec;
    // With an error code given, a failed copy does not throw. The start then goes on and shows its
    // result in the server's output.
    std::filesystem::copy_file(std::string(ZOZ_BINARY_DIR) + "/" + name, dir_ + "/" + name,
                               std::filesystem::copy_options::skip_existing, ec);
  }
  WriteFile(dir_ + "/kvosta.opt", "COMMMETHOD TCPIP\nTCPPORT " + std::to_string(port) + "\nSERVERNAME " +
                                      config.serverName + "\nDEVCONFIG devcnfg.out\n" + config.extraOptions);
  std::string devconfig = config.devconfig;
  if (devconfig.empty())
    devconfig = "SET SERVERNAME " + config.serverName + "\nSET SERVERHLADDRESS 127.0.0.1\n";
  WriteFile(dir_ + "/devcnfg.out", devconfig);
}

bool ServerRole::Start(const ServerRoleConfig& config) {
  // The old process must end first, or two servers would run on the same database directory.
  if (process_) Kill();
  ProcOptions options;
  options.dir = dir_;
  options.setEnv = config.setEnv;
  // Set after the caller's environment is copied, so that an entry of the same name in
  // config.setEnv cannot point the server at another directory.
  options.setEnv["ZOZUZAR_DIR"] = dir_;
  options.unsetEnv.push_back("ZOZUZAR_CONFIG");
  options.keepInput = true;
  options.program = config.program;
  options.timeoutMs = config.startTimeoutMs;
  options.ownProcessGroup = config.ownProcessGroup;
  // One attempt on one port. Only kTaken leads to another attempt on a given port; kFailed ends
  // the retry loop at once.
  auto start = [&](int port) {
    Prepare(config, port);
    process_ = std::make_unique<Process>(
        config.args.empty() ? std::vector<std::string>{"-serverrole"} : config.args, options);
    // The listener reports only once the database and the components are up.
    if (!process_->waitForOutput("BQX820", config.startTimeoutMs)) return PortStart::kFailed;
    PortStart outcome = TcpListenOutcome(process_->out() + process_->err());
    if (outcome == PortStart::kTaken) Kill();
    return outcome;
  };
  if (config.port != 0) {
    // A start again on the port it had: while another test's probe or
    // server holds it for a moment, wait (bounded) until the port binds
    // again and start once more, a bounded number of times.
    PortStart outcome = start(config.port);
    // At most 21 starts in all. Before each repeat the port is probed up to 500 times, 20 ms
    // apart, which makes about 10 seconds of sleep; the start is then tried even if the port never
    // came free.
    for (int again = 0; outcome == PortStart::kTaken && again < 20; ++again) {
      for (int waited = 0; waited < 10000 && FreeTcpPortIn(config.port, config.port) == 0; waited += 20)
        ::usleep(20 * 1000);
      outcome = start(config.port);
    }
    port_ = outcome == PortStart::kListening ? config.port : 0;
  } else
    port_ = StartOnFreeTcpPort(20000, 32767, start);
  // process_ stays set after a failure, so output() can still tell the test what the server wrote.
  if (port_ == 0 || !process_ || !process_->waitForOutput("BQX0993I", config.startTimeoutMs)) {
    port_ = 0;
    return false;
  }
  return true;
}

std::string ServerRole::output() const { return process_ ? process_->out() + process_->err() : std::string(); }

std::string ServerRole::Console(int waitMs) {
  // A text it never writes: the wait reads everything that comes meanwhile.
  if (process_) process_->waitForOutput(std::string(1, '\x01'), waitMs);
  return output();
}

bool TypeAndWait(ServerRole& server, const std::string& command, const std::string& expected, int timeoutMs,
                 size_t* from) {
  // Measured before typing, so that the same message from an earlier command cannot satisfy the
  // wait: with 500 bytes already written, the search begins at 500.
  const size_t start = server.process()->out().size();
  if (from != nullptr) *from = start;
  return server.process()->writeInput(command + "\n") && server.process()->waitForOutput(expected, timeoutMs, start);
}

bool DefineDiskVolume(ServerRole& server, const std::string& command, int typeMs, int onlineMs) {
  size_t from = 0;
  // Both waits search from the same place. The volume can come online before the first wait
  // returns, and searching only what follows 2206 could miss it.
  return TypeAndWait(server, command, "BQX2206I", typeMs, &from) &&
         server.process()->waitForOutput("BQX1305I", onlineMs, from);
}

// Counts answers instead of remembering an offset: output() puts standard error after standard
// output, so new text can appear in the middle of the joined string. If the answer stood there
// twice before, a third one is the success.
bool TypeAndCount(ServerRole& server, const std::string& line, const std::string& answer, int tenths) {
  const int before = Occurrences(Flat(server.output()), answer);
  if (!server.process()->writeInput(line + "\n")) return false;
  for (int i = 0; i < tenths; ++i) {
    if (Occurrences(Flat(server.output()), answer) > before) return true;
    // Reads what arrives, 100 ms at a time (a text no output holds).
    server.process()->waitForOutput(std::string(1, '\x01'), 100);
  }
  return false;
}

std::string OutputSince(ServerRole& server, size_t from) {
  const std::string& out = server.process()->out();
  // The test on the size matters because substr throws when the position is past the end.
  return from < out.size() ? out.substr(from) : std::string();
}

ProcResult ServerRole::Halt(int timeoutMs) {
  // Without a process the result is a default ProcResult. After an end process_ is kept, so
  // output() still works until the next start replaces it.
  if (!process_) return ProcResult{};
  process_->writeInput("halt\n");
  ProcResult r = process_->wait(timeoutMs);
  return r;
}

ProcResult ServerRole::Terminate(int timeoutMs) {
  if (!process_) return ProcResult{};
  process_->signal(SIGTERM);
  return process_->wait(timeoutMs);
}

ProcResult ServerRole::Kill(int timeoutMs) {
  if (!process_) return ProcResult{};
  process_->signal(SIGKILL);
  ProcResult r = process_->wait(timeoutMs);
  return r;
}

std::string StorageServerLines(const std::string& myName, const std::string& myPassword,
                               const std::string& serverName, const std::string& serverPassword, int serverPort,
                               std::string* error) {
  TempDir dir;
  for (const char* name : {"kvoameng.txt", "kvoen_us.txt"}) {
    std::error_code ec;
    std::filesystem::copy_file(std::string(ZOZ_BINARY_DIR) + "/" + name, dir.file(name), ec);
  }
  dir.write("setup.opt", "COMMMETHOD TCPIP\nDEVCONFIG devcnfg.out\n");
  ProcOptions setup;
  setup.program = ZOZ_PROGRAM_PATH;  // the built program, whatever ZOZ_PROGRAM names
  setup.dir = dir.path();
  setup.setEnv["ZOZUZAR_DIR"] = dir.path();
  // Named explicitly because the options are in setup.opt here; the server role's starts unset
  // this variable and use kvosta.opt.
  setup.setEnv["ZOZUZAR_CONFIG"] = dir.file("setup.opt");
  ProcResult written = RunProgram({"setstorageserver", "myname=" + myName, "mypassword=" + myPassword,
                                   "myhladdress=127.0.0.1", "servername=" + serverName,
                                   "serverpassword=" + serverPassword, "hladdress=127.0.0.1",
                                   "lladdress=" + std::to_string(serverPort)},
                                  setup);
  // Success needs both the exit status 0 and the file, since the file's text is the result.
  if (written.status != 0 || !dir.exists("devcnfg.out")) {
    if (error != nullptr) *error = written.out + written.err;
    return "";
  }
  return dir.read("devcnfg.out");
}

namespace {

// A password of 12 characters for one start.
std::string DrawPassword(char tag) {
  static unsigned counter = 0;
  char text[16];
  // The length is 2 + 1 + 4 + 5 = 12: tag S, process id 6699 (hex 1A2B) and first draw give
  // PWS1A2B00001. The mask holds the process id to four digits, and the counter makes draws within
  // one process differ.
  std::snprintf(text, sizeof text, "PW%c%04X%05u", tag, static_cast<unsigned>(getpid()) & 0xFFFF, ++counter);
  return text;
}

}  // namespace

bool AgentsDatabaseServer::Start(const std::string& agentName, const std::string& givenAgentPassword,
                                 const std::string& serverName, const std::string& extraOptions) {
  ServerRoleConfig config;
  config.serverName = serverName;
  config.extraOptions = extraOptions;
  config.program = ZOZ_PROGRAM_PATH;
  return StartWith(config, agentName, givenAgentPassword);
}

bool AgentsDatabaseServer::StartWith(const ServerRoleConfig& base, const std::string& agentName,
                                     const std::string& givenAgentPassword) {
  const std::string& serverName = base.serverName;
  std::string serverPassword = DrawPassword('S');
  std::string agentPassword = givenAgentPassword.empty() ? DrawPassword('A') : givenAgentPassword;
  // The server's view of the pair: its own name and password first, then the agent's. The call
  // after the start swaps the two, so each side holds the password the other expects.
  std::string serverLines = StorageServerLines(serverName, serverPassword, agentName, agentPassword, 1500, &error_);
  if (serverLines.empty()) return false;
  ServerRoleConfig config = base;
  config.devconfig = serverLines;
  if (config.program.empty()) config.program = ZOZ_PROGRAM_PATH;
  if (!server_.Start(config)) {
    error_ = "the server role did not start: " + server_.output();
    return false;
  }
  config_ = config;
  // Pins the port that was drawn. Restart must come back on it, because the agent's configuration
  // already names it; a port of 0 here tells Restart that no start succeeded.
  config_.port = server_.port();
  agentDevconfig_ =
      StorageServerLines(agentName, agentPassword, serverName, serverPassword, server_.port(), &error_);
  return !agentDevconfig_.empty();
}

bool AgentsDatabaseServer::Restart() {
  if (config_.port == 0) return false;
  // Its device configuration file as it left it (a sign-on may have
  // renewed a validation key there).
  std::ifstream f(server_.dir() + "/devcnfg.out", std::ios::binary);
  std::string devconfig((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Has to be read before Start, whose Prepare writes the file anew. A missing or empty file
  // leaves the text of the last start in use.
  if (!devconfig.empty()) config_.devconfig = devconfig;
  if (!server_.Start(config_)) {
    error_ = "the server role did not start again: " + server_.output();
    return false;
  }
  return true;
}

ServerRoleConfig AgentsDatabaseServer::AgentConfig(const std::string& agentDir, const std::string& dbServerName) const {
  ServerRoleConfig config;
  config.serverName = dbServerName;
  config.devconfig = agentDevconfig_;
  // Arguments given here replace the default role word. The ServerRole started with this should
  // have agentDir as its directory, since Prepare writes kvosta.opt into its own directory.
  config.args = {"-o", agentDir + "/kvosta.opt"};
  return config;
}

void RunThisProgram(ServerRoleConfig* config, const std::string& childTest, const std::string& envName) {
  config->program = SelfPath();
  // These replace the role word. Without the second flag GoogleTest would skip a disabled test
  // even when the filter names it.
  config->args = {"--gtest_filter=" + childTest, "--gtest_also_run_disabled_tests"};
  config->setEnv[envName] = "1";
  config->setEnv["ZOZ_PROGRAM"] = SelfPath();
}

ProcResult RunServerRoleUtility(const std::string& dir, const std::vector<std::string>& args, int timeoutMs) {
  ProcOptions options;
  // Unlike Start, nothing is prepared here: the directory must already hold its option and
  // configuration files.
  options.dir = dir;
  options.setEnv["ZOZUZAR_DIR"] = dir;
  options.unsetEnv.push_back("ZOZUZAR_CONFIG");
  options.timeoutMs = timeoutMs;
  std::vector<std::string> all = {"-serverrole"};
  all.insert(all.end(), args.begin(), args.end());
  return RunProgram(all, options);
}

}  // namespace zoztest
