// System test of a server signing on to the running program as another
// server: the program's device configuration is written by its own
// SETSTORAGESERVER mode, the program is started in NORMAL mode on a
// pseudo-terminal (its database server the program in the server role),
// where its device configuration reader takes its name, password and the
// definition of this test's server from that file, and
// this test process, holding the program's definition in its server list,
// opens an event-server session to it with the project's outbound session
// code. Both sides prove their server passwords (DES exchange in both
// directions); a wrong password on either side is refused, the program stays
// up, and HALT ends it with exit status 0.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/date.h"
#include "contract/sm_outbound.h"
#include "contract/sm_srvdef.h"
#include "contract/verb.h"
#include "startup/server_start_int.h"
#include "tests/session/outbound_test_support.h"
#include "tests/support/own_identity.h"
#include "tests/support/server_role.h"
#include "tests/support/terminal_program.h"
#include "tests/support/verb_client.h"

int kvoservMain(int argc, char** argv);
[[noreturn]] void kvoservExit(int code);

namespace {

using namespace outboundtest;

// The program's name and its own server password; the test's server is
// kThisServer with the server password kOwnServerPassword (the fixture's).
constexpr const char* kAgentName = "STAGENT";
constexpr const char* kAgentServerPassword = "STAGENTPW";

using zoztest::SelfPath;
using zoztest::TerminalProgram;

// ---------------------------------------------------------------------------
// The child: this test program started again as the program. Run only by the
// tests below.
// ---------------------------------------------------------------------------

TEST(ServerSignOnChild, DISABLED_Program) {
  if (std::getenv("ZOZTEST_SIGNON_CHILD") == nullptr) GTEST_SKIP();
  // The event vectors of a server session belong to a component not built:
  // they stand in here. The program's name, password, the definition of
  // its database server and that of this test's server come from its
  // device configuration file.
  AdmIdentityVector identity{};
  identity.buildServerVectors = [](const char*, unsigned char*) { return 0; };
  admSetIdentityVector(&identity);
  std::string program = SelfPath();
  char* argv[] = {program.data(), nullptr};
  kvoservExit(kvoservMain(1, argv));
}

// ---------------------------------------------------------------------------
// The program on a pseudo-terminal
// ---------------------------------------------------------------------------


class ServerSignOnSystem : public OutboundFixture {
 protected:
  void SetUp() override {
    OutboundFixture::SetUp();
    if (HasFatalFailure()) return;

    for (const char* name : {"kvoameng.txt", "kvoen_us.txt"}) {
      std::error_code ec;
      std::filesystem::copy_file(std::string(ZOZ_BINARY_DIR) + "/" + name, program_dir_.file(name), ec);
    }

    // The program's device configuration, written by its SETSTORAGESERVER
    // mode: its own name and password and the definition of this test's
    // server with the server password that this test must prove.
    std::string error;
    std::string lines = zoztest::StorageServerLines(kAgentName, kAgentServerPassword, kThisServer,
                                                    kOwnServerPassword, 1500, &error);
    ASSERT_EQ(lines, std::string("SET STANAME ") + kAgentName + "\nSET STAPASSWORD " +
                         StoredHex(kAgentName, kAgentServerPassword) +
                         "\nSET STAHLADDRESS 127.0.0.1\nDEFINE SERVER " + kThisServer +
                         " HLADDRESS=127.0.0.1 LLADDRESS=1500 SERVERPA=" +
                         StoredHex(kThisServer, kOwnServerPassword) + "\n")
        << error;
    // Its database server, the program in the server role, defined by the
    // same mode's lines after the program's own.
    ASSERT_TRUE(db_.Start(kAgentName, kAgentServerPassword)) << db_.error();
    std::string dbLines = db_.agentDevconfig();
    size_t define = dbLines.find("DEFINE SERVER ");
    ASSERT_NE(define, std::string::npos) << dbLines;
    program_dir_.write("devcnfg.out", lines + dbLines.substr(define));

    port_ = zoztest::StartOnFreeTcpPort(20000, 32767, [this](int port) {
      program_dir_.write("kvosta.opt", "COMMMETHOD TCPIP\nTCPPORT " + std::to_string(port) +
                                           "\nSERVERNAME DBSRV\nDEVCONFIG devcnfg.out\n");
      program_ = std::make_unique<TerminalProgram>(
          program_dir_.path(),
          std::vector<std::string>{"ZOZUZAR_DIR=" + program_dir_.path(), "ZOZTEST_SIGNON_CHILD=1"},
          "ServerSignOnChild.DISABLED_Program");
      if (!program_->started() || !program_->WaitFor("BQX820")) return zoztest::PortStart::kFailed;
      zoztest::PortStart outcome = zoztest::TcpListenOutcome(program_->screen());
      if (outcome == zoztest::PortStart::kTaken) program_.reset();
      return outcome;
    });
    ASSERT_NE(port_, 0) << (program_ ? program_->screen() : std::string("no program"));
    ASSERT_TRUE(program_->WaitFor("BQX0993I")) << program_->screen();
    ASSERT_TRUE(program_->WaitFor(std::string("VEK:") + kAgentName + ">")) << program_->screen();
  }

  // The stored form of a password, as the device configuration holds it:
  // the marker byte and the enciphered password in lower-case hexadecimal.
  static std::string StoredHex(const std::string& name, const std::string& password) {
    return zoztest::StoredPasswordHex(name, password);
  }

  // The program's definition in this test's server list, with the server
  // password the program must prove.
  void DefineProgram(const std::string& serverPassword) {
    std::string line = std::string("DEFINE SERVER ") + kAgentName + " HLADDRESS=127.0.0.1 LLADDRESS=" +
                       std::to_string(port_) + " PASSWORD=" + kNodePassword + " SERVERPASSWORD=" + serverPassword;
    admCmdDesc command{};
    command.commandText = line.c_str();
    command.commandLength = static_cast<int32_t>(line.size());
    int context = 0;
    int rc = -1;
    ASSERT_EQ(admProcessServer(&command, nullptr, &context, &rc), 0) << Console();
  }

  // Signs on to the program as an event server: the result, the descriptor
  // closed again.
  int SignOn() {
    SmServSess* d = nullptr;
    int rc = smServOpenOutbound(&d, kAgentName, "", "", SM_OPEN_EVENT_SERVER, nullptr, "AMENG", nullptr, nullptr);
    if (rc == 0 && d != nullptr) {
      EXPECT_NE(d->keyValid, 0);
    }
    Close(d);
    return rc;
  }

  // HALT: message 991, exit status 0, the lock file gone.
  void Halt() {
    ASSERT_TRUE(program_->running()) << program_->screen();
    EXPECT_TRUE(program_->Type("halt")) << program_->screen();
    EXPECT_EQ(program_->Wait(), 0) << program_->screen();
    EXPECT_NE(zoztest::Flat(program_->screen()).find("BQX0991I"), std::string::npos) << program_->screen();
    EXPECT_FALSE(program_dir_.exists("zozuzar.lock"));
  }

  int Started() { return zoztest::Occurrences(zoztest::Flat(program_->screen()), "BQX0408I"); }

  zoztest::AgentsDatabaseServer db_;
  zoztest::TempDir program_dir_;
  int port_ = 0;
  std::unique_ptr<TerminalProgram> program_;
};

TEST_F(ServerSignOnSystem, ServerSignsOnWithMutualAuthentication) {
  DefineProgram(kAgentServerPassword);
  ASSERT_EQ(SignOn(), 0) << Console() << "\n" << program_->screen();
  // The program names the session a server session of the test's server.
  ASSERT_TRUE(program_->WaitFor("BQX0408I")) << program_->screen();
  std::string shown = zoztest::Flat(program_->screen());
  std::string start = shown.substr(shown.find("BQX0408I"));
  EXPECT_NE(start.find(std::string("started for server ") + kThisServer), std::string::npos) << start;
  // Neither password is shown on either side.
  for (const char* secret : {kAgentServerPassword, kOwnServerPassword}) {
    EXPECT_EQ(shown.find(secret), std::string::npos) << secret;
    EXPECT_EQ(Console().find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(shown.find("BQX0451E"), std::string::npos) << shown;  // the program's proof was accepted
  // A second session signs on as well: the first left nothing behind.
  ASSERT_EQ(SignOn(), 0) << Console() << "\n" << program_->screen();
  EXPECT_TRUE(program_->WaitFor("BQX0408I", 2)) << program_->screen();
  Halt();
}

TEST_F(ServerSignOnSystem, AWrongPasswordOnEitherSideIsRefused) {
  // This server proves a password other than the one the program holds: the
  // program's answer does not echo this server's challenge, so this side
  // refuses and ends the connection before it proves anything.
  DefineProgram(kAgentServerPassword);
  ASSERT_EQ(zoztest::RunIdentityLine("SET SERVERPASSWORD WRONGPW"), 0);
  EXPECT_NE(SignOn(), 0);
  std::string here = Console();
  EXPECT_NE(here.find("BQX0454E"), std::string::npos) << here;
  EXPECT_TRUE(program_->WaitFor("BQX0479W")) << program_->screen();
  EXPECT_EQ(here.find("WRONGPW"), std::string::npos) << here;

  // The program proves its own password, which differs from what this
  // server holds for it: this side answers the failure, and the program
  // reports the refused password.
  admServerListResetForTest();
  ASSERT_EQ(zoztest::RunIdentityLine(std::string("SET SERVERPASSWORD ") + kOwnServerPassword), 0);
  DefineProgram("OTHERPW");
  EXPECT_NE(SignOn(), 0);
  here = Console();
  EXPECT_NE(here.find("BQX0454E"), std::string::npos) << here;
  EXPECT_TRUE(program_->WaitFor("BQX0451E", 1, 10000)) << program_->screen();

  // The program is still up and takes a right sign-on.
  admServerListResetForTest();
  DefineProgram(kAgentServerPassword);
  int before = Started();
  ASSERT_EQ(SignOn(), 0) << Console() << "\n" << program_->screen();
  EXPECT_TRUE(program_->WaitFor("BQX0408I", before + 1)) << program_->screen();
  Halt();
}

}  // namespace
