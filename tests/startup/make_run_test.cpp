// `make run` (tools/make_run.sh): the scratch directory prepared on first
// use, the server role started and awaited, the agent on the console until
// HALT ends both; the second run uses what the first prepared. An
// administrator registered on the database server's console as the README
// tells signs on to the agent's port with the protocol client and halts it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>

#include "contract/adm.h"
#include "contract/sm.h"
#include "tests/session/admin_test_support.h"
#include "tests/session/signon_test_support.h"
#include "tests/support/node_client.h"
#include "tests/support/process.h"
#include "tests/support/verb_client.h"

namespace {

using zoztest::Flat;

int Mode(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// The warning, error and severe messages of a console's text.
std::string WarningsAndErrors(const std::string& text) {
  static const std::regex message("BQX[0-9]{4}[WES]");
  std::string found;
  std::string flat = Flat(text);
  for (std::sregex_iterator i(flat.begin(), flat.end(), message), end; i != end; ++i) {
    size_t stop = flat.find("BQX", static_cast<size_t>(i->position()) + 3);
    found += flat.substr(static_cast<size_t>(i->position()), stop == std::string::npos ? std::string::npos
                                                                                          : stop - i->position()) +
             "\n";
  }
  return found;
}

// Two different TCP ports that the option files take, free now.
bool DrawPorts(int* serverPort, int* agentPort) {
  *serverPort = zoztest::FreeTcpPortIn(20000, 32767);
  *agentPort = zoztest::FreeTcpPortIn(20000, 32767);
  for (int i = 0; i < 10 && *agentPort == *serverPort; ++i) *agentPort = zoztest::FreeTcpPortIn(20000, 32767);
  return *serverPort > 0 && *agentPort > 0 && *serverPort != *agentPort;
}

// `make run` on the directory `run`, the agent's console on the test's pipe.
std::unique_ptr<zoztest::Process> StartMakeRun(const std::string& dir, const std::string& run, int serverPort,
                                               int agentPort, const std::map<std::string, std::string>& env = {}) {
  zoztest::ProcOptions po;
  po.setEnv = env;
  po.dir = dir;
  po.program = "/bin/sh";
  po.keepInput = true;
  po.timeoutMs = 120000;
  po.setEnv["ZOZ_RUN_SERVER_PORT"] = std::to_string(serverPort);
  po.setEnv["ZOZ_RUN_AGENT_PORT"] = std::to_string(agentPort);
  // The web administration's port too, so that tests running side by side
  // never meet on the default one.
  int httpPort = zoztest::FreeTcpPortIn(20000, 32767);
  for (int i = 0; i < 10 && (httpPort == serverPort || httpPort == agentPort); ++i)
    httpPort = zoztest::FreeTcpPortIn(20000, 32767);
  po.setEnv["ZOZ_RUN_HTTP_PORT"] = std::to_string(httpPort);
  return std::make_unique<zoztest::Process>(
      std::vector<std::string>{std::string(ZOZ_SOURCE_DIR) + "/tools/make_run.sh", zoztest::ProgramPath(), run}, po);
}

TEST(MakeRun, PreparesOnceStartsTheDatabaseServerFirstAndHaltEndsBoth) {
  zoztest::TempDir dir;
  std::string run = dir.file("run");
  int serverPort = 0, agentPort = 0;
  ASSERT_TRUE(DrawPorts(&serverPort, &agentPort));
  for (int round = 0; round < 2; ++round) {
    std::unique_ptr<zoztest::Process> started = StartMakeRun(dir.path(), run, serverPort, agentPort);
    zoztest::Process& p = *started;
    // The agent completes its start-up against its database server.
    ASSERT_TRUE(p.waitForOutput("BQX0916I", 90000)) << p.out() << p.err() << dir.read("run/server/console.log");
    EXPECT_NE(Flat(p.out()).find("BQX0993I"), std::string::npos);
    EXPECT_NE(dir.read("run/server/console.log").find("BQX0993I"), std::string::npos);
    EXPECT_EQ(p.out().find("BQX3602E"), std::string::npos) << p.out();
    EXPECT_EQ(Flat(p.out()).find("prepared") != std::string::npos, round == 0);
    // The database server's volumes are made once, with room for real use.
    EXPECT_EQ(Flat(p.out()).find("a 65 MB recovery log and a 513 MB database") != std::string::npos, round == 0)
        << p.out();
    // HELP finds its help file: the menu, not message 2300.
    size_t before = p.out().size();
    ASSERT_TRUE(p.writeInput("help\n"));
    EXPECT_TRUE(p.waitForOutput("Using the HELP command", 30000, before)) << p.out().substr(before);
    EXPECT_EQ(p.out().find("BQX2300E"), std::string::npos);
    // The agent's list of its own commands names the queries it answers.
    before = p.out().size();
    ASSERT_TRUE(p.writeInput("help 2\n"));
    EXPECT_TRUE(p.waitForOutput("BQX2037E.", 30000, before)) << p.out().substr(before);
    std::string listed = Flat(p.out().substr(before));
    EXPECT_NE(listed.find("QUERY NODE"), std::string::npos) << listed;
    EXPECT_NE(listed.find("QUERY ADMIN"), std::string::npos) << listed;
    const size_t helpFrom = before, helpTo = p.out().size();
    // The server role answers HELP from its own help file, and starts with
    // its own banner.
    {
      zoztest::ProcOptions po;
      po.program = "/bin/sh";
      po.timeoutMs = 20000;
      po.setEnv["PIPE"] = run + "/server/console.in";
      zoztest::RunProgram({"-c", "echo 'help query node' > \"$PIPE\""}, po);
      bool answered = false;
      for (int i = 0; i < 300 && !answered; ++i) {
        answered = dir.read("run/server/console.log").find("Query Node [node_name] [DOmain=domain_list]") != std::string::npos;
        if (!answered) p.waitForOutput(std::string(1, '\x01'), 100);
      }
      EXPECT_TRUE(answered) << dir.read("run/server/console.log");
      std::string serverLog = Flat(dir.read("run/server/console.log"));
      EXPECT_NE(serverLog.find("BQX8004I This program is the server"), std::string::npos) << serverLog;
      EXPECT_EQ(serverLog.find("BQX8000I"), std::string::npos) << serverLog;
    }
    // The server's option file names its volume history file: a database
    // backup records its volume there (no 4502W).
    if (round == 0) {
      const std::string volumes = dir.file("backups");
      std::filesystem::create_directories(volumes);
      zoztest::ProcOptions po;
      po.program = "/bin/sh";
      po.timeoutMs = 20000;
      po.setEnv["PIPE"] = run + "/server/console.in";
      po.setEnv["VOLS"] = volumes;
      zoztest::RunProgram({"-c", "printf 'define devclass runbk devtype=file directory=%s\\nbackup db devclass=runbk "
                                 "type=full\\n' \"$VOLS\" > \"$PIPE\""},
                          po);
      bool recorded = false;
      for (int i = 0; i < 600 && !recorded; ++i) {
        recorded = dir.read("run/server/volhist.out").find("BACKUPFULL") != std::string::npos;
        if (!recorded) p.waitForOutput(std::string(1, '\x01'), 100);
      }
      EXPECT_TRUE(recorded) << dir.read("run/server/console.log");
      EXPECT_EQ(Flat(dir.read("run/server/console.log")).find("BQX4502W"), std::string::npos);
    }
    ASSERT_TRUE(p.writeInput("halt\n"));
    zoztest::ProcResult r = p.wait(60000);
    EXPECT_FALSE(r.timedOut) << r.out;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(Flat(r.out).find("BQX0991I"), std::string::npos);
    std::string serverLog = dir.read("run/server/console.log");
    EXPECT_NE(Flat(serverLog).find("BQX0991I Server shutdown complete."), std::string::npos) << serverLog;
    EXPECT_NE(Flat(r.out).find("BQX0991I Storage agent shutdown complete."), std::string::npos) << r.out;
    // A clean HALT: no warning or error on either console (the help text
    // names messages of its own).
    std::string console = r.out;
    if (helpTo <= console.size()) console.erase(helpFrom, helpTo - helpFrom);
    EXPECT_EQ(WarningsAndErrors(console), "") << console;
    EXPECT_EQ(WarningsAndErrors(serverLog), "") << serverLog;
    EXPECT_EQ(Flat(r.out).find("BQX9999D"), std::string::npos) << r.out;
    // Each run appends its lines after its start line: the first run's
    // lines are still there in the second.
    EXPECT_EQ(zoztest::Occurrences(serverLog, "make run: database server started"), round + 1) << serverLog;
    EXPECT_EQ(zoztest::Occurrences(serverLog, "BQX0993I"), round + 1) << serverLog;
    EXPECT_EQ(zoztest::Occurrences(serverLog, "BQX0991I"), round + 1) << serverLog;
  }
  // The option file is written once: the SERVERNAME line that
  // SETSTORAGESERVER added stays, after the options, and names the database
  // server itself (the agent's names its database server).
  std::string serverOptions = dir.read("run/server/kvosta.opt");
  EXPECT_NE(serverOptions.find("TCPPORT " + std::to_string(serverPort)), std::string::npos) << serverOptions;
  EXPECT_GT(serverOptions.find("SERVERNAME SERVER1"), serverOptions.find("DEVCONFIG")) << serverOptions;
  EXPECT_NE(serverOptions.find("VOLUMEHISTORY volhist.out"), std::string::npos) << serverOptions;
  EXPECT_EQ(serverOptions.find("SERVERNAME SERVER1"), serverOptions.rfind("SERVERNAME")) << serverOptions;
  std::string agentOptions = dir.read("run/agent/kvosta.opt");
  EXPECT_NE(agentOptions.find("SERVERNAME SERVER1"), std::string::npos) << agentOptions;
  // The passwords: generated, readable by the owner only, never in the clear
  // in the option or device configuration files.
  std::string serverPw = dir.read("run/server.pw"), agentPw = dir.read("run/agent.pw");
  EXPECT_EQ(serverPw.size(), 24u);
  EXPECT_NE(serverPw, agentPw);
  EXPECT_EQ(Mode(dir.file("run/server.pw")), 0600);
  EXPECT_EQ(Mode(dir.file("run/agent.pw")), 0600);
  for (const char* file : {"run/server/kvosta.opt", "run/server/devcnfg.out", "run/agent/kvosta.opt",
                           "run/agent/devcnfg.out", "run/ports"}) {
    std::string text = dir.read(file);
    EXPECT_FALSE(text.empty()) << file;
    EXPECT_EQ(text.find(serverPw), std::string::npos) << file;
    EXPECT_EQ(text.find(agentPw), std::string::npos) << file;
  }
  EXPECT_NE(dir.read("run/agent/devcnfg.out").find("DEFINE SERVER SERVER1"), std::string::npos);
  EXPECT_NE(dir.read("run/server/devcnfg.out").find("DEFINE SERVER AGENT1"), std::string::npos);
}

// Ports that TCPPORT would refuse, or that another program holds, are
// refused before anything is prepared or started.
TEST(MakeRun, PortsOutsideTheAcceptedRangeOrTakenAreRefusedAtOnce) {
  int held = 0;
  int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  for (int i = 0; i < 20 && held == 0; ++i) {
    int candidate = zoztest::FreeTcpPortIn(20000, 32767);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(candidate));
    if (bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(holder, 1) == 0)
      held = candidate;
  }
  ASSERT_NE(held, 0);
  int free1 = 0, free2 = 0;
  ASSERT_TRUE(DrawPorts(&free1, &free2));
  struct Case {
    std::string server, agent, said;
  };
  const std::string one = std::to_string(free1), two = std::to_string(free2);
  const std::vector<Case> cases = {
      {"1023", two, "ZOZ_RUN_SERVER_PORT=1023 is outside the ports TCPPORT accepts (1024 to 32767)"},
      {one, "32768", "ZOZ_RUN_AGENT_PORT=32768 is outside the ports TCPPORT accepts (1024 to 32767)"},
      {one, "152000", "ZOZ_RUN_AGENT_PORT=152000 is outside"},
      {"15x0", two, "ZOZ_RUN_SERVER_PORT=15x0 is not a port number"},
      {one, "", "ZOZ_RUN_AGENT_PORT= is not a port number"},
      {one, one, "name the same port"},
      {std::to_string(held), two, "port " + std::to_string(held) + " (the database server's) is taken"},
      {one, std::to_string(held), "port " + std::to_string(held) + " (the agent's) is taken"},
  };
  zoztest::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server + " " + c.agent);
    zoztest::ProcOptions po;
    po.dir = dir.path();
    po.program = "/bin/sh";
    po.timeoutMs = 20000;
    po.setEnv["ZOZ_RUN_SERVER_PORT"] = c.server;
    po.setEnv["ZOZ_RUN_AGENT_PORT"] = c.agent;
    zoztest::ProcResult r = zoztest::RunProgram(
        {std::string(ZOZ_SOURCE_DIR) + "/tools/make_run.sh", zoztest::ProgramPath(), dir.file("run")}, po);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    // Nothing was started, and no prepared directory is left to reuse.
    EXPECT_EQ(r.out.find("BQX"), std::string::npos) << r.out;
    EXPECT_NE(access(dir.file("run/ports").c_str(), F_OK), 0);
    EXPECT_NE(access(dir.file("run/server/zozuzar.lock").c_str(), F_OK), 0);
  }
  close(holder);
}

// A `make run` started in a scratch directory on ports drawn free: the
// agent on the test's console pipe, the database server's console behind
// run/server/console.in.
class RunningMakeRun {
 public:
  // HALT at the agent's console ends both; past the bound the two programs
  // (their ids from their lock files) and the script are killed.
  ~RunningMakeRun() { Stop(); }
  void Stop() {
    if (process_ == nullptr) return;
    process_->writeInput("halt\n");
    zoztest::ProcResult r = process_->wait(60000);
    if (r.timedOut || r.status < 0) {
      for (const char* side : {"/agent/zozuzar.lock", "/server/zozuzar.lock"}) {
        std::string text = Read(run_ + side);
        size_t at = text.find("process ID ");
        int pid = at == std::string::npos ? 0 : std::atoi(text.c_str() + at + 11);
        if (pid > 1) kill(pid, SIGKILL);
      }
    }
    process_.reset();
  }
  // Prepares and starts it; a port another process took before the bind is
  // drawn again in a fresh directory. False when it did not come up.
  bool Start(const zoztest::TempDir& dir, const std::map<std::string, std::string>& env = {}) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      run_ = dir.file("run" + std::to_string(attempt));
      if (!DrawPorts(&serverPort_, &agentPort_)) continue;
      process_ = StartMakeRun(dir.path(), run_, serverPort_, agentPort_, env);
      // The agent listens (8200) once its start-up is complete (916).
      for (int i = 0; i < 900; ++i) {
        std::string out = zoztest::Flat(process_->out());
        if (out.find("BQX0916I") != std::string::npos && out.find("BQX8200I") != std::string::npos) return true;
        if (Taken()) break;
        process_->waitForOutput(std::string(1, '\x01'), 100);
      }
      if (!Taken()) return false;
      Stop();
    }
    return false;
  }
  // Whether a port was taken before the script or a program could have it.
  bool Taken() {
    return zoztest::Flat(process_->out()).find("BQX8202") != std::string::npos ||
           ServerConsole().find("BQX8202") != std::string::npos ||
           process_->err().find("is taken by another program") != std::string::npos;
  }
  zoztest::Process& process() { return *process_; }
  int agentPort() const { return agentPort_; }
  int serverPort() const { return serverPort_; }
  const std::string& run() const { return run_; }
  std::string ServerConsole() const { return Read(run_ + "/server/console.log"); }
  // A line for the database server's console, as a user types it from a
  // second terminal (README): echo 'line' > run/server/console.in.
  bool TypeOnServer(const std::string& line) {
    zoztest::ProcOptions po;
    po.program = "/bin/sh";
    po.timeoutMs = 20000;
    po.setEnv["LINE"] = line;
    po.setEnv["PIPE"] = run_ + "/server/console.in";
    zoztest::ProcResult r = zoztest::RunProgram({"-c", "echo \"$LINE\" > \"$PIPE\""}, po);
    return r.status == 0;
  }
  // Waits, bounded, for one more `text` in the server's console log.
  bool ServerAnswers(const std::string& line, const std::string& text) {
    int before = zoztest::Occurrences(ServerConsole(), text);
    if (!TypeOnServer(line)) return false;
    for (int i = 0; i < 300; ++i) {  // at most 30 seconds
      if (zoztest::Occurrences(ServerConsole(), text) > before) return true;
      process_->waitForOutput(std::string(1, '\x01'), 100);
    }
    return false;
  }

 private:
  static std::string Read(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return "";
    std::string text;
    char chunk[4096];
    size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
    std::fclose(f);
    return text;
  }
  std::string run_;
  int serverPort_ = 0, agentPort_ = 0;
  std::unique_ptr<zoztest::Process> process_;
};

// Identify, SignOn as an administrative session and the password exchange:
// the AuthResult's result byte, or -1.
int SignOnAdmin(zoztest::VerbClient& client, int port, const char* name, const std::string& password) {
  if (!client.Connect(port)) return -1;
  if (!client.Send(zoztest::IdentifyVerb())) return -1;
  std::optional<zoztest::Verb> identified = client.Receive();
  if (!identified || identified->code() != 0x1Eu) return -1;
  zoztest::SignOnFields fields;
  fields.sessType = SM_SESS_ADMIN;
  fields.clientKind = SM_CLIENT_ADMIN;
  fields.level = 103;
  fields.name = name;
  if (!client.Send(zoztest::SignOnVerb(fields))) return -1;
  std::optional<zoztest::Verb> answer = client.Receive();
  if (!answer || answer->code() != 0x1Cu || answer->bytes.size() <= 15 || answer->bytes[8] != 0) return -1;
  if (answer->bytes[15] == 0) return -1;  // the agent verifies passwords
  if (!signontest::ClientProve(client, password, zoztest::Pattern(8, 5))) return -1;
  std::optional<zoztest::Verb> result = client.Receive();
  if (!result || result->code() != VERB_AuthResult || result->bytes.size() < 12) return -1;
  return result->bytes[11];
}

TEST(MakeRun, AnOperatorRegisteredOnTheServerSignsOnToTheAgentIsRefusedSetAndHaltsIt) {
  zoztest::TempDir dir;
  RunningMakeRun run;
  ASSERT_TRUE(run.Start(dir)) << run.process().out() << run.ServerConsole();
  // The README's steps on the database server's console.
  ASSERT_TRUE(run.ServerAnswers("register admin a1 secret", "BQX2068I")) << run.ServerConsole();
  ASSERT_TRUE(run.ServerAnswers("grant authority a1 classes=operator", "BQX2082I")) << run.ServerConsole();

  // A wrong password is refused; the stored form signs on.
  {
    zoztest::VerbClient wrong;
    EXPECT_EQ(SignOnAdmin(wrong, run.agentPort(), "A1", "WRONG"), SM_AUTHRESULT_FAILURE) << run.process().out();
  }
  zoztest::VerbClient client;
  ASSERT_EQ(SignOnAdmin(client, run.agentPort(), "A1", "SECRET"), SM_AUTHRESULT_SUCCESS)
      << run.process().out() << run.ServerConsole();

  ASSERT_TRUE(client.Send(admintest::AdmCmdVerb("set invalidpwlimit 5")));
  admintest::CommandOutput set = admintest::Collect(client);
  ASSERT_TRUE(set.ended) << run.process().out();
  EXPECT_EQ(set.rc, RC_NOAUTH) << set.Text();
  EXPECT_NE(set.Text().find("BQX2035E"), std::string::npos) << set.Text();

  // HALT by the operator ends the agent, and make run then the server.
  ASSERT_TRUE(client.Send(admintest::AdmCmdVerb("halt")));
  zoztest::ProcResult r = run.process().wait(60000);
  EXPECT_FALSE(r.timedOut) << r.out;
  EXPECT_EQ(r.signal, 0) << r.out;
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(zoztest::Flat(r.out).find("BQX0991I"), std::string::npos) << r.out;
  EXPECT_NE(zoztest::Flat(run.ServerConsole()).find("BQX0991I"), std::string::npos) << run.ServerConsole();
  EXPECT_TRUE(client.WaitClosed(20000));
}

// The README's administrative client (tests/support's zozadmin) against
// both ports of `make run`: one command from its command line, commands
// from its standard input, the password from a file of mode 0600.
TEST(MakeRun, TheAdministrativeClientRunsCommandsAndSelectOnBothPorts) {
  zoztest::TempDir dir;
  RunningMakeRun run;
  ASSERT_TRUE(run.Start(dir)) << run.process().out() << run.ServerConsole();
  ASSERT_TRUE(run.ServerAnswers("register admin joe joesecret", "BQX2068I")) << run.ServerConsole();
  ASSERT_TRUE(run.ServerAnswers("grant authority joe classes=system", "BQX2076I")) << run.ServerConsole();
  std::string passwordFile = dir.file("joe.pw");
  {
    std::FILE* f = std::fopen(passwordFile.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("JOESECRET\n", f);
    std::fclose(f);
    ASSERT_EQ(chmod(passwordFile.c_str(), 0600), 0);
  }
  auto admin = [&](int port, const std::vector<std::string>& words, const std::string& input) {
    zoztest::ProcOptions po;
    po.program = std::string(ZOZ_BINARY_DIR) + "/tests/support/zozadmin";
    po.input = input;
    po.timeoutMs = 60000;
    std::vector<std::string> args = {"-port=" + std::to_string(port), "-id=joe", "-passwordfile=" + passwordFile};
    args.insert(args.end(), words.begin(), words.end());
    return zoztest::RunProgram(args, po);
  };
  // SELECT on the database server: the administrator's own row.
  zoztest::ProcResult select = admin(run.serverPort(), {"select admin_name from admins"}, "");
  EXPECT_EQ(select.status, 0) << select.out << select.err;
  EXPECT_NE(select.out.find("JOE"), std::string::npos) << select.out << select.err;
  // The database server's central scheduler runs.
  zoztest::ProcResult status = admin(run.serverPort(), {"select scheduler from status"}, "");
  EXPECT_EQ(status.status, 0) << status.out << status.err;
  EXPECT_NE(Flat(status.out).find("SCHEDULER: Active"), std::string::npos) << status.out << status.err;
  // A one-letter correlation name that is also an enumerated value (D).
  zoztest::ProcResult correlated = admin(run.serverPort(), {"select d.admin_name from admins d"}, "");
  EXPECT_EQ(correlated.status, 0) << correlated.out << correlated.err;
  EXPECT_NE(correlated.out.find("JOE"), std::string::npos) << correlated.out << correlated.err;
  // The database server's QUERY STATUS names the server itself.
  zoztest::ProcResult serverStatus = admin(run.serverPort(), {"query status"}, "");
  EXPECT_EQ(serverStatus.status, 0) << serverStatus.out << serverStatus.err;
  EXPECT_NE(Flat(serverStatus.out).find("Database Server Name: SERVER1"), std::string::npos) << serverStatus.out;
  EXPECT_EQ(serverStatus.out.find("AGENT1"), std::string::npos) << serverStatus.out;
  // The client signs off: each of its four sessions so far ended normally
  // in the activity log (405), none as a severed connection (568). The log's
  // writer commits one record at a time and, on a loaded machine, can be
  // seconds behind the console (the start-up and the set-up commands leave
  // it a few hundred records): the rows are waited for, and between two
  // looks the test opens no session, which would only give it more to write.
  std::string ends;
  for (int tries = 0; tries < 600; ++tries) {
    ends = admin(run.serverPort(), {"select msgno from actlog where msgno=405 or msgno=568"}, "").out;
    if (zoztest::Occurrences(ends, "MSGNO: 405") >= 4) break;
    run.process().waitForOutput(std::string(1, '\x01'), 200);
  }
  EXPECT_GE(zoztest::Occurrences(ends, "MSGNO: 405"), 4)
      << ends << "\n--- the database server's console\n" << run.ServerConsole() << "\n--- its activity log\n"
      << admin(run.serverPort(), {"select date_time, msgno, message from actlog"}, "").out;
  EXPECT_EQ(ends.find("MSGNO: 568"), std::string::npos) << ends;
  // Commands from standard input on the agent; the agent's answers as its
  // output records give them.
  zoztest::ProcResult agent = admin(run.agentPort(), {}, "query status\nselect * from status\n");
  EXPECT_NE(agent.out.find("AGENT1"), std::string::npos) << agent.out << agent.err;
  EXPECT_NE(agent.out.find("BQX3604E"), std::string::npos) << agent.out;
  EXPECT_EQ(agent.out.find('~'), std::string::npos) << agent.out;
  // A wrong password is refused with the failure status.
  {
    std::FILE* f = std::fopen(passwordFile.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("WRONG\n", f);
    std::fclose(f);
  }
  zoztest::ProcResult refused = admin(run.agentPort(), {"query status"}, "");
  EXPECT_EQ(refused.status, 255) << refused.out << refused.err;
}

// The first start sets up FILE storage for the agent and registers NODE1
// with a password kept in run/node.pw (0600). The README's backup client
// (tests/support's zozclient) backs files up through the agent, lists them
// and restores them byte for byte; the password is nowhere else in the
// clear.
TEST(MakeRun, FilesBackedUpThroughTheAgentComeBackByteForByte) {
  zoztest::TempDir dir;
  RunningMakeRun run;
  ASSERT_TRUE(run.Start(dir)) << run.process().out() << run.ServerConsole();
  const std::string passwordFile = run.run() + "/node.pw";
  EXPECT_EQ(Mode(passwordFile), 0600);
  std::string password = dir.read(passwordFile.substr(dir.path().size() + 1));
  while (!password.empty() && password.back() == '\n') password.pop_back();
  ASSERT_EQ(password.size(), 24u) << password;
  EXPECT_NE(Flat(run.process().out()).find("FILE storage"), std::string::npos) << run.process().out();

  // Files around a frame's size and across several FILE volume writes.
  std::map<std::string, zoztest::Bytes> files = {
      {"empty.dat", {}}, {"small.txt", zoztest::ToBytes("a line of text\n")},
      {"frame.bin", zoztest::Pattern(32764 + 3, 7)}, {"large.bin", zoztest::Pattern((3u << 20) + 11, 9)}};
  std::vector<std::string> names;
  const std::string source = dir.file("source");
  ASSERT_EQ(mkdir(source.c_str(), 0700), 0);
  for (const auto& [name, bytes] : files) {
    std::FILE* f = std::fopen((source + "/" + name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    if (!bytes.empty()) {
      ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    }
    std::fclose(f);
    names.push_back(source + "/" + name);
  }
  auto client = [&](const std::vector<std::string>& words) {
    zoztest::ProcOptions po;
    po.program = std::string(ZOZ_BINARY_DIR) + "/tests/support/zozclient";
    po.timeoutMs = 120000;
    std::vector<std::string> args = {"-port=" + std::to_string(run.agentPort()), "-node=node1",
                                     "-passwordfile=" + passwordFile};
    args.insert(args.end(), words.begin(), words.end());
    return zoztest::RunProgram(args, po);
  };
  std::vector<std::string> backup = {"backup"};
  backup.insert(backup.end(), names.begin(), names.end());
  zoztest::ProcResult stored = client(backup);
  ASSERT_EQ(stored.status, 0) << stored.out << stored.err << run.process().out() << run.ServerConsole();

  zoztest::ProcResult listed = client({"list"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  for (const auto& [name, bytes] : files) EXPECT_NE(listed.out.find(name + "\n"), std::string::npos) << listed.out;

  const std::string target = dir.file("restored");
  ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
  zoztest::ProcResult restored = client({"restore", target});
  ASSERT_EQ(restored.status, 0) << restored.out << restored.err << run.process().out();
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    // Under its whole path.
    std::string back = dir.read("restored" + source + "/" + name);
    EXPECT_EQ(back.size(), bytes.size());
    EXPECT_TRUE(back == std::string(bytes.begin(), bytes.end()));
  }

  // The volumes are files of run/file; the password is in no log.
  size_t volumes = 0;
  for (const auto& e : std::filesystem::directory_iterator(run.run() + "/file")) volumes += e.is_regular_file();
  EXPECT_GE(volumes, 1u);
  for (const std::string& text : {run.ServerConsole(), run.process().out(), run.process().err(), stored.out,
                                  stored.err, dir.read(run.run().substr(dir.path().size() + 1) +
                                                       "/server/devcnfg.out")})
    EXPECT_EQ(text.find(password), std::string::npos);
}

// A first hour's figures: zozclient backs up more files than one
// transaction takes, through the agent; the database server's QUERY
// STGPOOL and QUERY NODE F=D then give true figures, the agent's SHOW
// SESSIONS names its own session to its database server, and a no-query
// restore that starts at the agent is refused with its message.
TEST(MakeRun, AHundredFilesGoInTransactionsAndTheQueriesGiveTrueFigures) {
  zoztest::TempDir dir;
  RunningMakeRun run;
  ASSERT_TRUE(run.Start(dir)) << run.process().out() << run.ServerConsole();
  ASSERT_TRUE(run.ServerAnswers("register admin joe joesecret", "BQX2068I")) << run.ServerConsole();
  ASSERT_TRUE(run.ServerAnswers("grant authority joe classes=system", "BQX2076I")) << run.ServerConsole();
  const std::string adminPw = dir.file("joe.pw");
  {
    std::FILE* f = std::fopen(adminPw.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("JOESECRET\n", f);
    std::fclose(f);
    ASSERT_EQ(chmod(adminPw.c_str(), 0600), 0);
  }
  auto admin = [&](int port, const std::string& command) {
    zoztest::ProcOptions po;
    po.program = std::string(ZOZ_BINARY_DIR) + "/tests/support/zozadmin";
    po.timeoutMs = 60000;
    return zoztest::RunProgram({"-port=" + std::to_string(port), "-id=joe", "-passwordfile=" + adminPw, command}, po);
  };
  const std::string nodePw = run.run() + "/node.pw";

  // 100 files of 20 KiB and one of 2 MiB, each beginning with the byte that
  // would mark compressed data; more than the 40 files a transaction takes.
  const std::string source = dir.file("source");
  ASSERT_EQ(mkdir(source.c_str(), 0700), 0);
  std::vector<std::string> args = {"-port=" + std::to_string(run.agentPort()), "-node=node1",
                                   "-passwordfile=" + nodePw, "backup"};
  uint64_t total = 0;
  for (int i = 0; i <= 100; ++i) {
    zoztest::Bytes bytes = zoztest::Pattern(i == 100 ? (2u << 20) : 20480u, static_cast<uint8_t>(i));
    bytes[0] = 1;
    total += bytes.size();
    std::string name = source + "/f" + std::to_string(i) + ".bin";
    std::FILE* f = std::fopen(name.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
    args.push_back(name);
  }
  zoztest::ProcOptions po;
  po.program = std::string(ZOZ_BINARY_DIR) + "/tests/support/zozclient";
  po.timeoutMs = 120000;
  zoztest::ProcResult stored = zoztest::RunProgram(args, po);
  ASSERT_EQ(stored.status, 0) << stored.out << stored.err << run.process().out();
  EXPECT_NE(stored.out.find("101 files backed up"), std::string::npos) << stored.out;
  // The backup's session received about the bytes stored, in the MB that
  // its figure names.
  // The session's figures are written as it ends, after the client left.
  const std::string received = "Bytes Received Last Session: ";
  zoztest::ProcResult node;
  size_t at = std::string::npos;
  double receivedMb = 0;
  for (int i = 0; i < 100 && receivedMb == 0; ++i) {
    if (i > 0) run.process().waitForOutput(std::string(1, '\x01'), 100);
    node = admin(run.serverPort(), "query node node1 f=d");
    at = node.out.find(received);
    if (at != std::string::npos) receivedMb = std::atof(node.out.c_str() + at + received.size());
  }
  EXPECT_EQ(node.status, 0) << node.out << node.err;
  ASSERT_NE(at, std::string::npos) << node.out;
  EXPECT_NE(node.out.find(" M", at), std::string::npos) << node.out;
  EXPECT_GT(receivedMb, total / 1048576.0 * 0.95) << node.out;
  EXPECT_LT(receivedMb, total / 1048576.0 * 1.2) << node.out;
  const std::string target = dir.file("restored");
  ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
  zoztest::ProcResult restored = zoztest::RunProgram(
      {"-port=" + std::to_string(run.agentPort()), "-node=node1", "-passwordfile=" + nodePw, "restore", target}, po);
  ASSERT_EQ(restored.status, 0) << restored.out << restored.err;
  EXPECT_EQ(dir.read("restored" + source + "/f7.bin"), dir.read("source/f7.bin"));
  EXPECT_EQ(dir.read("restored" + source + "/f100.bin"), dir.read("source/f100.bin"));

  // The FILE pool's capacity counts the volumes it may use (MAXSCRATCH 100
  // of 64 MB).
  zoztest::ProcResult pool = admin(run.serverPort(), "query stgpool filepool");
  EXPECT_EQ(pool.status, 0) << pool.out << pool.err;
  EXPECT_NE(pool.out.find(": 6400.0"), std::string::npos) << pool.out;
  // The agent's session to its database server is a server session.
  zoztest::ProcResult sessions = admin(run.agentPort(), "show sessions");
  EXPECT_NE(sessions.out.find("Type=Server,   Id=AGENT1"), std::string::npos) << sessions.out;
  EXPECT_NE(sessions.out.find("Platform=Linux/i386"), std::string::npos) << sessions.out;

  // A no-query restore sent to the agent: no restore of the database server
  // to join, refused with reason 37 and a message on the agent's console.
  std::string password = dir.read(nodePw.substr(dir.path().size() + 1));
  while (!password.empty() && password.back() == '\n') password.pop_back();
  zoztest::NodeClient client;
  ASSERT_TRUE(client.Connect(run.agentPort()));
  zoztest::NodeSignOnOptions o;
  o.password = password;
  // A client of zozclient's level (3 and 14: the node is kept as a
  // Unicode-capable client left it) that receives a restore's object
  // information (15).
  o.caps = {3, 14, 15};
  ASSERT_TRUE(client.SignOn(o));
  const std::string hex =
      "004553a50000000500000001010000000000000000000000000100020001000501010640000000000000000000000007ea0c1d15"
      "1537000000004e4f444531000118000118";
  zoztest::Bytes verb;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) verb.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  ASSERT_TRUE(client.peer().Send(verb));
  // The agent answers EndNoQueryRestore, and its console says why.
  std::optional<zoztest::Verb> answer;
  for (int i = 0; i < 10; ++i) {
    answer = client.peer().Receive(30000);
    if (!answer || answer->code() == 0x55) break;
  }
  std::string said;
  bool told = false;
  for (int i = 0; i < 200 && !told; ++i) {
    run.process().waitForOutput(std::string(1, '\x01'), 100);
    said = zoztest::Flat(run.process().out());
    told = said.find("BQX8232E") != std::string::npos;
  }
  EXPECT_TRUE(told) << said;
  ASSERT_TRUE(answer.has_value()) << said;
  EXPECT_EQ(answer->code(), 0x55u);
}

// A freshly prepared directory, as the first `make run` leaves it: AUDIT
// DB on the database server's console finds nothing to report and audits
// every component, and its SQL catalogue gives each table's remark its
// text.
TEST(MakeRun, AFreshDirectoryAuditsCleanAndTheCatalogueHasItsRemarks) {
  zoztest::TempDir dir;
  RunningMakeRun run;
  ASSERT_TRUE(run.Start(dir)) << run.process().out() << run.ServerConsole();
  const size_t from = run.ServerConsole().size();
  ASSERT_TRUE(run.ServerAnswers("audit db", "database records examined")) << run.ServerConsole();
  const std::string audit = Flat(run.ServerConsole().substr(from));
  EXPECT_EQ(WarningsAndErrors(audit), "") << audit;
  EXPECT_TRUE(std::regex_search(audit, std::regex("completed, [0-9]+ database records examined\\."))) << audit;
  EXPECT_EQ(audit.find("not audited"), std::string::npos) << audit;

  ASSERT_TRUE(run.ServerAnswers("register admin cat catsecret", "BQX2068I")) << run.ServerConsole();
  ASSERT_TRUE(run.ServerAnswers("grant authority cat classes=system", "BQX2076I")) << run.ServerConsole();
  const std::string passwordFile = dir.file("cat.pw");
  dir.write("cat.pw", "CATSECRET\n");
  ASSERT_EQ(chmod(passwordFile.c_str(), 0600), 0);
  zoztest::ProcOptions po;
  po.program = std::string(ZOZ_BINARY_DIR) + "/tests/support/zozadmin";
  po.timeoutMs = 60000;
  zoztest::ProcResult tables = zoztest::RunProgram({"-port=" + std::to_string(run.serverPort()), "-id=cat",
                                                    "-passwordfile=" + passwordFile, "select * from syscat.tables"},
                                                   po);
  EXPECT_EQ(tables.status, 0) << tables.out << tables.err;
  EXPECT_NE(tables.out.find("ADMINS"), std::string::npos) << tables.out << tables.err;
  EXPECT_EQ(tables.out.find("not available"), std::string::npos) << tables.out;
}

// A database server that ends while the agent runs: make run says so at
// once, ends with a failure status and leaves no lock file behind it.
TEST(MakeRun, ADatabaseServerThatEndsIsReportedAndMakeRunFails) {
  zoztest::TempDir dir;
  RunningMakeRun run;
  ASSERT_TRUE(run.Start(dir)) << run.process().out() << run.ServerConsole();
  std::string lock = dir.read(run.run().substr(dir.path().size() + 1) + "/server/zozuzar.lock");
  size_t at = lock.find("process ID ");
  ASSERT_NE(at, std::string::npos) << lock;
  int pid = std::atoi(lock.c_str() + at + 11);
  ASSERT_GT(pid, 1);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  zoztest::Process& p = run.process();
  bool told = false;
  for (int i = 0; i < 300 && !told; ++i) {  // at most 30 seconds
    told = p.err().find("the database server ended") != std::string::npos;
    if (!told) p.waitForOutput(std::string(1, '\x01'), 100);
  }
  EXPECT_TRUE(told) << p.err();
  ASSERT_TRUE(p.writeInput("halt\n"));
  zoztest::ProcResult r = p.wait(60000);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(access((run.run() + "/server/zozuzar.lock").c_str(), F_OK), 0);
}

// A database server whose database fills: its warnings (362) reach the
// agent's console, where the user of `make run` is, before the database
// refuses work. The volume sizes come from ZOZ_RUN_DB_MB and ZOZ_RUN_LOG_MB:
// a 5 MB database that server scripts of 140 KB each fill.
TEST(MakeRun, TheDatabaseServersFillWarningsReachTheAgentsConsole) {
  zoztest::TempDir dir;
  RunningMakeRun run;
  ASSERT_TRUE(run.Start(dir, {{"ZOZ_RUN_DB_MB", "5"}, {"ZOZ_RUN_LOG_MB", "17"}}))
      << run.process().out() << run.ServerConsole();
  zoztest::Process& p = run.process();
  EXPECT_NE(Flat(p.out()).find("a 17 MB recovery log and a 5 MB database"), std::string::npos) << p.out();
  std::string lines;
  for (int i = 0; i < 100; ++i) lines += "select node_name from nodes where node_name='" + std::to_string(i) + "' " +
                                          std::string(1350, 'x') + "\n";
  dir.write("fill.txt", lines);
  bool full = false;
  for (int i = 0; i < 40 && !full; ++i) {
    ASSERT_TRUE(run.TypeOnServer("define script fill" + std::to_string(i) + " file=" + dir.file("fill.txt")));
    bool answered = false;
    for (int waited = 0; waited < 600 && !answered; ++waited) {
      std::string console = run.ServerConsole();
      full = console.find("BQX2028E") != std::string::npos;
      answered = full || zoztest::Occurrences(console, "BQX1454I") > i;
      if (!answered) p.waitForOutput(std::string(1, '\x01'), 100);
    }
    ASSERT_TRUE(answered) << run.ServerConsole();
  }
  ASSERT_TRUE(full) << "the database never filled: " << run.ServerConsole();
  EXPECT_TRUE(p.waitForOutput("make run: database server: BQX0362W The database is", 30000)) << p.out();
}

}  // namespace
