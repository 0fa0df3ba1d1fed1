// System test of a server signing on to the running program as another
// server: the program's device configuration is written by its own
// SETSTORAGESERVER mode, the program is started in NORMAL mode on a
// pseudo-terminal (its database server the scripted peer of the tests), and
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

#include "kernel/server_start_int.h"
#include "kernel/date.h"
#include "session/verb.h"
#include "tests/session/outbound_test_support.h"
#include "tests/support/verb_client.h"

int kvoservMain(int argc, char** argv);
[[noreturn]] void kvoservExit(int code);

namespace {

using namespace outboundtest;

constexpr int kBoundMs = 60000;
// The program's name and its own server password; the test's server is
// kThisServer with the server password kOwnServerPassword (the fixture's).
constexpr const char* kAgentName = "STAGENT";
constexpr const char* kAgentServerPassword = "STAGENTPW";

std::string SelfPath() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  self[n > 0 ? n : 0] = '\0';
  return self;
}

// ---------------------------------------------------------------------------
// The child: this test program started again as the program. Run only by the
// tests below.
// ---------------------------------------------------------------------------

int gPeerPort = 0;

std::optional<zoztest::Verb> Exchange(const Bytes& request, bool answered) {
  zoztest::VerbClient client;
  if (!client.Connect(gPeerPort) || !client.Send(request)) return std::nullopt;
  if (!answered) return zoztest::Verb{request};
  return client.Receive();
}

std::string ChildName() {
  ServerOptions* o = optServerOptions();
  return o != nullptr ? o->serverName : "";
}

int ChildCancelOldSess() {
  ServerOptions* o = optServerOptions();
  unsigned char date[NET_DATE_LENGTH];
  if (o == nullptr || SmConvertToNetDate(DateFromBytes(o->startTime), date) != 0) return 2;
  return Exchange(zoztest::CancelOldSessionsVerb(date, ChildName()), false) ? 0 : 8;
}

int ChildQueryServerOption(const char* name, OptionValue* value) {
  std::optional<zoztest::Verb> answer = Exchange(zoztest::QueryServerOptionVerb(name), true);
  if (!answer || answer->code() != zoztest::kQueryServerOptionRespCode) return 8;
  zoztest::OptionAnswer a = zoztest::ParseQueryServerOptionResp(*answer);
  if (a.rc != 0) return static_cast<int>(a.rc);
  if (a.kind != OPT_KIND_INTEGER || a.name != name) return 8;
  value->kind = OPT_KIND_INTEGER;
  value->value = a.integer;
  return 0;
}

void ChildReleaseDomain(int32_t domainId, int scope) {
  Exchange(zoztest::PmUnLoadDomainVerb(static_cast<uint32_t>(domainId), static_cast<uint8_t>(scope), ChildName()),
           false);
}

void ChildAdjustTime() {
  std::optional<zoztest::Verb> answer = Exchange(zoztest::ShortVerb(zoztest::kTimeQryCode), true);
  if (!answer || answer->code() != zoztest::kTimeQryRespCode) outMsgf(3602);
}

// The DEFINE SERVER lines of the DEVCONFIG files, processed as the device
// configuration reader of the storage service does (that reader is not
// built; its start-up step stands in here).
int ChildProcessDevconfig(const char*, const char*, int32_t*) {
  ServerOptions* o = optServerOptions();
  if (o == nullptr || o->devConfig == nullptr) return 0;
  for (int i = 0; o->devConfig[i] != nullptr; ++i) {
    std::ifstream in(o->devConfig[i]);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("DEFINE SERVER ", 0) != 0) continue;
      admCmdDesc command{};
      command.commandText = line.c_str();
      command.commandLength = static_cast<int32_t>(line.size());
      int context = 0;
      int rc = -1;
      if (admProcessServer(&command, nullptr, &context, &rc) != 0) return 14;
    }
  }
  return 0;
}

TEST(ServerSignOnChild, DISABLED_Program) {
  const char* port = std::getenv("ZOZTEST_PEER_PORT");
  if (port == nullptr) GTEST_SKIP();
  gPeerPort = std::atoi(port);
  SmDbStartupVector v{ChildCancelOldSess, ChildQueryServerOption, ChildReleaseDomain, ChildAdjustTime};
  smSetDbStartupVector(&v);
  // Event logging, which the second step of the administration start-up
  // starts last, is not built: that step stands in here.
  adm::Steps().admInitPart2 = [] { return 0; };
  adm::Steps().ssProcessDevconfig = ChildProcessDevconfig;
  // This server's own server password and the event vectors of a server
  // session belong to components not built: they stand in here.
  AdmIdentityVector identity{};
  identity.srvpasswordSet = [] { return 1; };
  identity.getSrvpassword = [](char* buffer) {
    std::strcpy(buffer, kAgentServerPassword);
    return 0;
  };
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

class TerminalProgram {
 public:
  TerminalProgram(const std::string& dir, const std::vector<std::string>& env) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    std::string slaveName = ptsname(master_);
    struct winsize size = {};
    size.ws_row = 50;
    size.ws_col = 200;
    ioctl(master_, TIOCSWINSZ, &size);

    std::string self = SelfPath();
    std::vector<std::string> args = {self, "--gtest_filter=ServerSignOnChild.DISABLED_Program",
                                     "--gtest_also_run_disabled_tests"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      bool replaced = entry.rfind("ZOZUZAR_CONFIG=", 0) == 0;
      for (const std::string& mine : env)
        if (entry.compare(0, mine.find('=') + 1, mine, 0, mine.find('=') + 1) == 0) replaced = true;
      if (!replaced) environment.push_back(entry);
    }
    environment.insert(environment.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test
      setsid();
      int slave = open(slaveName.c_str(), O_RDWR);
      if (slave < 0) _exit(127);
      ioctl(slave, TIOCSCTTY, 0);
      dup2(slave, 0);
      dup2(slave, 1);
      dup2(slave, 2);
      if (slave > 2) close(slave);
      close(master_);
      if (chdir(dir.c_str()) != 0) _exit(127);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
  }
  ~TerminalProgram() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  bool started() const { return pid_ > 0; }

  bool WaitFor(const std::string& text, int times = 1, int boundMs = kBoundMs) {
    int64_t end = pkMonotonicMs() + boundMs;
    while (zoztest::Occurrences(zoztest::Flat(screen_), zoztest::Flat(text)) < times) {
      int64_t left = end - pkMonotonicMs();
      if (left <= 0 || !Pump(static_cast<int>(left))) return false;
    }
    return true;
  }
  bool Type(const std::string& line) {
    std::string echoed;
    for (char key : line) {
      if (write(master_, &key, 1) != 1) return false;
      echoed += key;
      if (!WaitForTail(echoed)) return false;
    }
    return write(master_, "\r", 1) == 1;
  }
  int Wait(int boundMs = kBoundMs) {
    int64_t end = pkMonotonicMs() + boundMs;
    while (pkMonotonicMs() < end) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        while (Pump(50)) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      Pump(50);
    }
    return -1;
  }
  bool running() {
    if (exited_) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) exited_ = true;
    return !exited_;
  }
  const std::string& screen() const { return screen_; }

 private:
  bool WaitForTail(const std::string& text, int boundMs = 10000) {
    int64_t end = pkMonotonicMs() + boundMs;
    while (screen_.size() < text.size() || screen_.compare(screen_.size() - text.size(), text.size(), text) != 0) {
      int64_t left = end - pkMonotonicMs();
      if (left <= 0 || !Pump(static_cast<int>(left))) return false;
    }
    return true;
  }
  bool Pump(int ms) {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return false;
    char buffer[4096];
    ssize_t n = read(master_, buffer, sizeof(buffer));
    if (n <= 0) return false;
    screen_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  int master_ = -1;
  pid_t pid_ = -1;
  bool exited_ = false;
  std::string screen_;
};

// The test's own server password as the outbound code reads it (changed by
// the test that proves a wrong one).
std::string& TestServerPassword() {
  static std::string password = kOwnServerPassword;
  return password;
}

class ServerSignOnSystem : public OutboundFixture {
 protected:
  void SetUp() override {
    OutboundFixture::SetUp();
    if (HasFatalFailure()) return;
    TestServerPassword() = kOwnServerPassword;
    AdmIdentityVector identity{};
    identity.srvpasswordSet = [] { return 1; };
    identity.getSrvpassword = [](char* buffer) {
      std::strcpy(buffer, TestServerPassword().c_str());
      return 0;
    };
    admSetIdentityVector(&identity);

    for (const char* name : {"kvoameng.txt", "kvoen_us.txt"}) {
      std::error_code ec;
      std::filesystem::copy_file(std::string(ZOZ_BINARY_DIR) + "/" + name, program_dir_.file(name), ec);
    }
    port_ = zoztest::FreeTcpPortIn(20000, 32767);
    ASSERT_NE(port_, 0);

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

    program_dir_.write("kvosta.opt", "COMMMETHOD TCPIP\nTCPPORT " + std::to_string(port_) + "\nSERVERNAME " +
                                         kAgentName + "\nDEVCONFIG devcnfg.out\n");
    ASSERT_TRUE(db_.listening());
    db_.SetOption("TXNGROUPMAX", 64);
    program_ = std::make_unique<TerminalProgram>(
        program_dir_.path(), std::vector<std::string>{"ZOZUZAR_DIR=" + program_dir_.path(),
                                                      "ZOZTEST_PEER_PORT=" + std::to_string(db_.port())});
    ASSERT_TRUE(program_->started());
    ASSERT_TRUE(program_->WaitFor("BQX0993I")) << program_->screen();
    ASSERT_TRUE(program_->WaitFor(std::string("VEK:") + kAgentName + ">")) << program_->screen();
  }

  // The stored form of a password, as the device configuration holds it:
  // the marker byte and the enciphered password in lower-case hexadecimal.
  static std::string StoredHex(const std::string& name, const std::string& password) {
    uint32_t key = 0;
    AdmServerGetEncryptionKey(name.c_str(), &key);
    std::vector<unsigned char> bytes(password.size() + 1);
    bytes[0] = 0x18;
    EXPECT_EQ(AdmEncryptPassword(key, reinterpret_cast<const unsigned char*>(password.data()),
                                 static_cast<int>(password.size()), 0, bytes.data() + 1),
              0);
    std::string hex(2 * bytes.size() + 1, '\0');
    ConvertToHex(bytes.data(), static_cast<int>(bytes.size()), hex.data());
    hex.resize(2 * bytes.size());
    return hex;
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
  TestServerPassword() = "WRONGPW";
  EXPECT_NE(SignOn(), 0);
  std::string here = Console();
  EXPECT_NE(here.find("BQX0454E"), std::string::npos) << here;
  EXPECT_TRUE(program_->WaitFor("BQX0479W")) << program_->screen();
  EXPECT_EQ(here.find("WRONGPW"), std::string::npos) << here;

  // The program proves its own password, which differs from what this
  // server holds for it: this side answers the failure, and the program
  // reports the refused password.
  admServerListResetForTest();
  TestServerPassword() = kOwnServerPassword;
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
