// System test of a server signing on to the running program as another
// server: the program's device configuration is written by its own
// SETSTORAGESERVER mode, the program is started in NORMAL mode on a
// pseudo-terminal (its database server the scripted peer of the tests),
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

#include "startup/server_start_int.h"
#include "kernel/date.h"
#include "session/verb.h"
#include "tests/session/outbound_test_support.h"
#include "tests/support/own_identity.h"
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
  const char* port = std::getenv("ZOZTEST_PEER_PORT");
  if (port == nullptr) GTEST_SKIP();
  SmDbStartupVector v = zoztest::PeerDbStartupVector(std::atoi(port));
  smSetDbStartupVector(&v);
  // Event logging, which the second step of the administration start-up
  // starts last, is not built: that step stands in here.
  adm::Steps().admInitPart2 = [] { return 0; };
  // The scripted database server holds no policy tables: policy starts
  // with an empty cache.
  adm::Steps().pmInit = [](int) { return 0; };
  // The event vectors of a server session belong to a component not built:
  // they stand in here. The program's name, password and the definition of
  // this test's server come from its device configuration file.
  AdmIdentityVector identity{};
  identity.buildServerVectors = [](const char*, unsigned char*) { return 0; };
  admSetIdentityVector(&identity);
  SmTmClientVector server{};
  server.tmBegin = [](tmidx*) { return 0; };
  server.tmEnd = [](uint32_t, uint32_t, int) { return 0; };
  smSetTmClientVector(&server);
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
    program_dir_.write("setup.opt", "COMMMETHOD TCPIP\nDEVCONFIG devcnfg.out\n");
    zoztest::ProcOptions setup;
    setup.dir = program_dir_.path();
    setup.setEnv["ZOZUZAR_DIR"] = program_dir_.path();
    setup.setEnv["ZOZUZAR_CONFIG"] = program_dir_.file("setup.opt");
    zoztest::ProcResult written = zoztest::RunProgram(
        {"setstorageserver", std::string("myname=") + kAgentName,
         std::string("mypassword=") + kAgentServerPassword, "myhladdress=127.0.0.1",
         std::string("servername=") + kThisServer, std::string("serverpassword=") + kOwnServerPassword,
         "hladdress=127.0.0.1", "lladdress=1500"},
        setup);
    ASSERT_EQ(written.status, 0) << written.out << written.err;
    ASSERT_EQ(program_dir_.read("devcnfg.out"),
              std::string("SET STANAME ") + kAgentName + "\nSET STAPASSWORD " +
                  StoredHex(kAgentName, kAgentServerPassword) + "\nSET STAHLADDRESS 127.0.0.1\nDEFINE SERVER " +
                  kThisServer + " HLADDRESS=127.0.0.1 LLADDRESS=1500 SERVERPA=" +
                  StoredHex(kThisServer, kOwnServerPassword) + "\n");

    ASSERT_TRUE(db_.listening());
    db_.SetOption("TXNGROUPMAX", 64);
    port_ = zoztest::StartOnFreeTcpPort(20000, 32767, [this](int port) {
      program_dir_.write("kvosta.opt", "COMMMETHOD TCPIP\nTCPPORT " + std::to_string(port) + "\nSERVERNAME " +
                                           kThisServer + "\nDEVCONFIG devcnfg.out\n");
      program_ = std::make_unique<TerminalProgram>(
          program_dir_.path(), std::vector<std::string>{"ZOZUZAR_DIR=" + program_dir_.path(),
                                                        "ZOZTEST_PEER_PORT=" + std::to_string(db_.port())},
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

  zoztest::ScriptedPeer db_;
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
