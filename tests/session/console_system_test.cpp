// System test of the server console: the program started in NORMAL mode on
// a pseudo-terminal (its database server the program in the server role;
// for the server that gives no transaction, the scripted peer of the tests),
// a protocol client connected over TCP/IP, QUERY
// SESSION typed on the console, and HALT, which ends the program with
// message 991 and exit status 0. Commands whose rows live on the database
// server (ACCEPT DATE, the event rules typed on the server's own console)
// run against it, and with it killed and started again.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "contract/admstart.h"
#include "startup/server_start_int.h"
#include "kernel/date.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "contract/sm.h"
#include "contract/verb.h"
#include "tests/session/signon_test_support.h"
#include "tests/support/own_identity.h"
#include "tests/support/process.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/server_role.h"
#include "tests/support/terminal_program.h"
#include "tests/support/verb_client.h"

int kvoservMain(int argc, char** argv);
[[noreturn]] void kvoservExit(int code);

namespace {

using zoztest::Bytes;


using zoztest::SelfPath;
using zoztest::ServerRole;
using zoztest::TerminalProgram;

constexpr const char* kAdminName = "SYSADMIN";
constexpr const char* kAdminPassword = "SECRETPW";

// ---------------------------------------------------------------------------
// The child: this test program started again as the program, its database
// server the program in the server role (or, for the server that gives no
// transaction, the scripted peer). Run only by the tests below.
// ---------------------------------------------------------------------------

TEST(ConsoleSystemChild, DISABLED_Program) {
  if (std::getenv("ZOZTEST_CONSOLE_CHILD") == nullptr) GTEST_SKIP();
  if (const char* port = std::getenv("ZOZTEST_PEER_PORT")) {
    // A scripted database server that gives no transaction index after the
    // one of the start-up (media management's load of what the agent
    // reaches, without which the start stops): it holds no rows, so the
    // start-up steps that read them stand in.
    SmDbStartupVector v = zoztest::PeerDbStartupVector(std::atoi(port));
    smSetDbStartupVector(&v);
    adm::Steps().admInitPart2 = [] {
      admGetVars()->authentication = 1;
      return 0;
    };
    adm::Steps().pmInit = [](int) { return 0; };
    adm::Steps().ssInit = [](int) { return 0; };
    adm::Steps().bfInit = [] { return 0; };
    SmTmClientVector server{};
    server.tmBegin = [](tmidx* index) {
      static std::atomic<int> begun{0};
      if (begun.fetch_add(1) > 0) return 7;
      index->word0 = 11;
      index->word1 = 0;
      return 0;
    };
    server.tmEnd = [](uint32_t, uint32_t, int) { return 0; };
    smSetTmClientVector(&server);
  }
  std::string program = SelfPath();
  char* argv[] = {program.data(), nullptr};
  // Ends as the program's own main does: a thread ended by the take-down
  // may still hold a stream's lock, which exit and fflush would wait for.
  kvoservExit(kvoservMain(1, argv));
}

// ---------------------------------------------------------------------------
// The program on a pseudo-terminal
// ---------------------------------------------------------------------------


// The scratch directory with the message repositories and the option file.
struct ProgramDir {
  zoztest::TempDir dir;
  int port = 0;
  ProgramDir() {
    for (const char* name : {"kvoameng.txt", "kvoen_us.txt", "kvoserv.hlp"}) {
      std::error_code ec;
      std::filesystem::copy_file(std::string(ZOZ_BINARY_DIR) + "/" + name, dir.file(name), ec);
    }
  }
  // The option file with TCPPORT `tcpPort`, and the agent's device
  // configuration file `devconfig`.
  void Options(int tcpPort, const std::string& devconfig) {
    dir.write("kvosta.opt",
              "COMMMETHOD TCPIP\nTCPPORT " + std::to_string(tcpPort) + "\nSERVERNAME DBSRV\nDEVCONFIG devcnfg.out\n");
    dir.write("devcnfg.out", devconfig);
  }
};

class ConsoleSystem : public ::testing::Test {
 protected:
  // The agent against the program in the server role.
  void SetUp() override {
    ASSERT_TRUE(db_.Start("AGENT1")) << db_.error();
    devconfig_ = db_.agentDevconfig();
    Start([this](int port) { return StartProgram(port); });
  }
  // The agent against the scripted peer, started with `extra` in its
  // environment.
  void StartOnScriptedPeer(const std::vector<std::string>& extra) {
    peer_ = std::make_unique<zoztest::ScriptedPeer>();
    ASSERT_TRUE(peer_->listening());
    peer_->SetOption("TXNGROUPMAX", 64);
    extra_ = extra;
    extra_.push_back("ZOZTEST_PEER_PORT=" + std::to_string(peer_->port()));
    devconfig_ = zoztest::AgentDevconfigText("AGENT1");
    Start([this](int port) { return StartProgram(port); });
  }

  // Starts the program on a port that StartOnFreeTcpPort draws (through
  // `start`) and waits for its prompt.
  void Start(const std::function<zoztest::PortStart(int)>& start) {
    p_.port = zoztest::StartOnFreeTcpPort(20000, 32767, start);
    ASSERT_NE(p_.port, 0) << (program_ ? program_->screen() : std::string("no program"));
    ASSERT_TRUE(program_->WaitFor("BQX0993I")) << program_->screen();
    ASSERT_TRUE(program_->WaitFor("VEK:AGENT1>")) << program_->screen();
  }

  // Starts the program with TCPPORT `port`: whether it listens there; a
  // program that found the port taken is stopped.
  zoztest::PortStart StartProgram(int port) {
    p_.Options(port, devconfig_);
    std::vector<std::string> env{"ZOZUZAR_DIR=" + p_.dir.path(), "ZOZTEST_CONSOLE_CHILD=1"};
    env.insert(env.end(), extra_.begin(), extra_.end());
    program_ = std::make_unique<TerminalProgram>(p_.dir.path(), env, "ConsoleSystemChild.DISABLED_Program");
    if (!program_->started() || !program_->WaitFor("BQX820")) return zoztest::PortStart::kFailed;
    zoztest::PortStart outcome = zoztest::TcpListenOutcome(program_->screen());
    if (outcome == zoztest::PortStart::kTaken) {
      takenScreen_ = program_->screen();
      program_.reset();
    }
    return outcome;
  }

  // Runs a console command and waits for the prompt that follows it.
  void Run(const std::string& command) {
    int prompts = zoztest::Occurrences(zoztest::Flat(program_->screen()), "VEK:AGENT1>");
    EXPECT_TRUE(program_->Type(command)) << program_->screen();
    EXPECT_TRUE(program_->WaitFor("VEK:AGENT1>", prompts + 1)) << program_->screen();
  }

  // HALT: message 991, no prompt after the command, exit status 0, the lock
  // file gone.
  void Halt() {
    size_t before = program_->screen().size();
    EXPECT_TRUE(program_->Type("halt")) << program_->screen();
    EXPECT_EQ(program_->Wait(), 0) << program_->screen();
    EXPECT_NE(zoztest::Flat(program_->screen()).find("BQX0991I"), std::string::npos) << program_->screen();
    EXPECT_EQ(program_->screen().find("VEK:AGENT1>", before), std::string::npos) << program_->screen();
    EXPECT_FALSE(p_.dir.exists("zozuzar.lock"));
  }

  zoztest::AgentsDatabaseServer db_;
  std::unique_ptr<zoztest::ScriptedPeer> peer_;
  std::string devconfig_;
  ProgramDir p_;
  std::string takenScreen_;  // what a program that found its port taken showed
  std::vector<std::string> extra_;  // environment entries the program is started with
  std::unique_ptr<TerminalProgram> program_;
};

TEST_F(ConsoleSystem, QuerySessionRunsOnTheConsoleAndHaltEndsTheProgram) {
  size_t before = program_->screen().size();
  Run("query session");
  std::string shown = program_->screen().substr(before);
  EXPECT_EQ(shown.find("BQX3604E"), std::string::npos) << shown;  // the command is known
  Run("query nothing");
  EXPECT_NE(zoztest::Flat(program_->screen()).find("BQX2000E"), std::string::npos) << program_->screen();
  Halt();
}

TEST_F(ConsoleSystem, StatusOptionsAndHelpAnswerOnTheConsole) {
  size_t before = program_->screen().size();
  Run("q status");
  Run("q option txn*");
  Run("help");
  Run("help q status");
  std::string shown = zoztest::Flat(program_->screen().substr(before));
  EXPECT_NE(shown.find("Server Name"), std::string::npos) << shown;
  EXPECT_NE(shown.find("AGENT1"), std::string::npos) << shown;
  EXPECT_NE(shown.find("TxnGroupMax"), std::string::npos) << shown;
  EXPECT_NE(shown.find("1 - Using the HELP command"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Query STatus [Format=Gui]"), std::string::npos) << shown;
  Halt();
}

// ACCEPT DATE typed at the agent writes the date row in the database
// server's own database; event rules enabled on the database server's
// console are what the agent's QUERY EVENTRULES and QUERY ENABLED read.
TEST_F(ConsoleSystem, DateAndEventRulesLiveOnTheDatabaseServer) {
  size_t before = program_->screen().size();
  Run("accept date");
  std::string shown = program_->screen().substr(before);
  // The row's insert travels with the command's commit: a failed commit
  // would say so (2183, 2030).
  EXPECT_TRUE(zoztest::ConsoleHas(shown, "BQX0894I")) << shown;
  for (const char* failure : {"BQX2183W", "BQX2030E", "BQX0101E", "BQX0102E"})
    EXPECT_FALSE(zoztest::ConsoleHas(shown, failure)) << shown;

  // Rules typed on the database server's console: one for its own vectors
  // and one for a node it registered.
  ServerRole& server = db_.server();
  // A message of one command comes twice on the console, the second time
  // possibly after the next command was typed: each command is waited for
  // up to its own end, the prompt after its echo (its commit is before
  // that), and its message looked for in between.
  auto serverTypes = [&](const std::string& command, const char* expected) {
    size_t from = 0;
    if (!zoztest::TypeAndWait(server, command, "BQX2017I", 30000, &from)) return false;
    const size_t echo = server.process()->out().find("BQX2017I", from);
    if (!server.process()->waitForOutput("VEK:", 30000, echo)) return false;
    const size_t prompt = server.process()->out().find("VEK:", echo);
    return server.process()->out().substr(echo, prompt - echo).find(expected) != std::string::npos;
  };
  ASSERT_TRUE(serverTypes("register node cnode1 cnode1pw", "BQX2060I")) << server.output();
  ASSERT_TRUE(serverTypes("enable events file bqx1234", "BQX1844I")) << server.output();
  ASSERT_TRUE(serverTypes("enable events file all nodenames=cnode1", "BQX1844I")) << server.output();

  before = program_->screen().size();
  Run("query eventrules");
  Run("query eventrules nodename=cnode1");
  Run("query enabled file nodename=cnode1");
  Run("query enabled file");
  Run("query enabled console servername=nosuch");
  shown = program_->screen().substr(before);
  EXPECT_FALSE(zoztest::ConsoleHas(shown, "BQX3604E")) << shown;
  // The stored rules are the database server's.
  EXPECT_TRUE(zoztest::ConsoleHas(shown, "ENABLE EVENTS FILE BQX1234")) << shown << server.output();
  EXPECT_TRUE(zoztest::ConsoleHas(shown, "ENABLE EVENTS FILE ALL NODENAMES=CNODE1")) << shown << server.output();
  EXPECT_TRUE(zoztest::ConsoleHas(shown, "Client Event Rules")) << shown;
  // A node's vectors; the agent's own vectors are its own (the server's
  // local rule does not change them).
  EXPECT_TRUE(zoztest::ConsoleHas(shown, "BQX1839I")) << shown;
  // A server that is not defined on the database server.
  EXPECT_TRUE(zoztest::ConsoleHas(shown, "BQX1663E QUERY ENABLED: Server NOSUCH is not defined.")) << shown;
  Halt();
}

// The database server killed under a running agent: each command is
// refused with a numbered message and the agent stays up. Once the server
// is back on its port (its database recovered) the next commands run: the
// server keeps its definition of the agent, with the validation key the
// agent's first sign-on stored, in its catalogue, so the agent's pool signs
// on again with the key it holds. HALT ends the agent.
TEST_F(ConsoleSystem, CommandsWithTheDatabaseServerKilledAreRefusedUntilItIsBack) {
  Run("q status");
  ASSERT_EQ(db_.server().Kill().signal, SIGKILL);
  size_t before = program_->screen().size();
  Run("q status");
  Run("accept date");
  Run("query eventrules");
  std::string shown = program_->screen().substr(before);
  for (const char* refused : {"BQX2038E QUERY STATUS", "BQX2038E ACCEPT DATE", "BQX2038E QUERY EVENTRULES"})
    EXPECT_TRUE(zoztest::ConsoleHas(shown, refused)) << shown;
  EXPECT_TRUE(zoztest::ConsoleHas(shown, "BQX0454E")) << shown;  // the sign-on to it failed

  ASSERT_TRUE(db_.Restart()) << db_.error();
  before = program_->screen().size();
  Run("accept date");
  Run("q status");
  shown = program_->screen().substr(before);
  EXPECT_TRUE(zoztest::ConsoleHas(shown, "BQX0894I")) << shown << db_.server().output();
  EXPECT_TRUE(zoztest::ConsoleHas(shown, "Server Name")) << shown;
  for (const char* refused : {"BQX2038E", "BQX0454E"}) EXPECT_FALSE(zoztest::ConsoleHas(shown, refused)) << shown;
  Halt();
}

// A misbehaving database server (the scripted peer) gives no transaction
// index once the agent has started: every command is refused with 2038,
// HALT still ends the agent.
class ConsoleSystemWithoutTxn : public ConsoleSystem {
 protected:
  void SetUp() override { StartOnScriptedPeer({}); }
};

TEST_F(ConsoleSystemWithoutTxn, CommandsAreRefusedAndHaltEndsTheAgent) {
  size_t before = program_->screen().size();
  Run("q status");
  std::string shown = zoztest::Flat(program_->screen().substr(before));
  EXPECT_NE(shown.find("BQX2038E QUERY STATUS"), std::string::npos) << shown;
  Halt();
}

// Another process takes the drawn port before the program binds it: the
// program says so (message 8202) and the start is made again on another.
TEST_F(ConsoleSystem, APortTakenBeforeTheBindIsDrawnAgain) {
  Halt();
  int taken = zoztest::FreeTcpPortIn(20000, 32767);
  ASSERT_NE(taken, 0);
  int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(taken));
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  int attempts = 0;
  Start([&](int port) { return StartProgram(++attempts == 1 ? taken : port); });
  close(holder);
  EXPECT_EQ(attempts, 2);
  EXPECT_NE(p_.port, taken);
  EXPECT_TRUE(zoztest::ConsoleHas(takenScreen_, "BQX8202E")) << takenScreen_;
  zoztest::VerbClient client;
  EXPECT_TRUE(client.Connect(p_.port));
  Halt();
}

TEST_F(ConsoleSystem, QuerySessionListsASignedOnAdministrativeSession) {
  // The administrator is registered on the database server, whose rows the
  // agent's sign-on reads.
  ServerRole& server = db_.server();
  size_t from = server.process()->out().size();
  ASSERT_TRUE(server.process()->writeInput(std::string("register admin ") + kAdminName + " " + kAdminPassword + "\n"));
  ASSERT_TRUE(server.process()->waitForOutput("BQX2068I", 30000, from)) << server.output();
  zoztest::VerbClient client;
  ASSERT_TRUE(client.Connect(p_.port));
  ASSERT_TRUE(client.Send(zoztest::IdentifyVerb()));
  std::optional<zoztest::Verb> identified = client.Receive();
  std::optional<zoztest::Verb> signedOn;
  if (identified && identified->code() == 0x1Eu) {
    zoztest::SignOnFields fields;
    fields.sessType = SM_SESS_ADMIN;
    fields.clientKind = SM_CLIENT_ADMIN;
    fields.level = 103;
    fields.name = kAdminName;
    if (client.Send(zoztest::SignOnVerb(fields))) signedOn = client.Receive();
  }
  bool accepted = signedOn && signedOn->code() == 0x1Cu && signedOn->bytes.size() > 15 && signedOn->bytes[8] == 0;
  if (accepted && signedOn->bytes[15] != 0) {
    // The password exchange, then the verb that tells its result.
    accepted = signontest::ClientProve(client, kAdminPassword, zoztest::Pattern(8, 5)) &&
               client.Receive().has_value();
  }
  if (!accepted) {
    Halt();
    FAIL() << "the administrator's sign-on did not complete, so QUERY SESSION cannot list a signed-on session. "
              "Answer: "
           << (signedOn ? "verb " + std::to_string(signedOn->code()) + " result " +
                              std::to_string(signedOn->bytes.size() > 8 ? signedOn->bytes[8] : -1)
                        : std::string(identified ? "no SignOnResp" : "no Identify answer"));
  }
  // The session is listed on the console while it waits for its next verb.
  size_t before = program_->screen().size();
  Run("query session");
  std::string shown = zoztest::Flat(program_->screen().substr(before));
  // In the table, after its headings (the start message names it too).
  size_t heading = shown.find("Client Name");
  ASSERT_NE(heading, std::string::npos) << shown;
  EXPECT_NE(shown.find(kAdminName, heading), std::string::npos) << shown;

  // The administrator runs the same command over the session: the output
  // comes back in AdmCmdResp verbs up to the end record.
  std::string text = "query session";
  Bytes body(6, 0);
  body[3] = static_cast<uint8_t>(text.size());
  body[4] = 1;  // implied commit
  for (char c : text) body.push_back(static_cast<uint8_t>(c));
  ASSERT_TRUE(client.Send(zoztest::ShortVerb(0xF0, body)));
  Bytes relayed;
  bool ended = false;
  while (!ended) {
    std::optional<zoztest::Verb> v = client.Receive();
    ASSERT_TRUE(v.has_value());
    ASSERT_EQ(v->code(), 0xF1u);
    Bytes part = v->body();
    relayed.insert(relayed.end(), part.begin(), part.end());
    ended = relayed.size() >= 7 && relayed[relayed.size() - 7] == 255;
  }
  std::string output(relayed.begin(), relayed.end());
  EXPECT_NE(output.find(kAdminName), std::string::npos);
  EXPECT_EQ(relayed[relayed.size() - 6] * 256 + relayed[relayed.size() - 5], 0);  // RC_OK
  ASSERT_TRUE(client.Send(zoztest::ShortVerb(0x14)));  // SignOff
  EXPECT_TRUE(client.WaitClosed());
  Halt();
}

}  // namespace
