// The database server of the storage agent's system tests: the test program
// started again (fork and exec) in the server role, serving every type-18
// session with the real serving loop on loopback, and the agent's fixture
// that starts it and signs on raw-verb agents.
#pragma once

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "kernel/res.h"
#include "kernel/tm.h"
#include "server/cc.h"
#include "session/verb.h"
#include "table/tb.h"
#include "table/tb_int.h"
#include "tests/session/dbclient_test_support.h"
#include "tests/session/signon_test_support.h"
#include "tests/support/terminal_program.h"
#include "tests/support/verb_client.h"

namespace dbservertest {

using namespace outboundtest;
using signontest::Cat;
using signontest::Encipher;
using signontest::Random8;
using signontest::Slice;

constexpr const char* kDbServer = "DBSRV1";
constexpr const char* kAgentB = "AGENTB";
constexpr const char* kAgentBPassword = "AGENTBPW";

inline bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

template <typename F>
inline bool Poll(F done, int limitMs = 20000) {
  int64_t end = pkMonotonicMs() + limitMs;
  while (!done()) {
    if (pkMonotonicMs() > end) return false;
    pkDelayThread(5);
  }
  return true;
}


inline void Define(const std::string& line) {
  admCmdDesc command{};
  command.commandText = line.c_str();
  command.commandLength = static_cast<int32_t>(line.size());
  int context = 0, rc = -1;
  ASSERT_EQ(admProcessServer(&command, nullptr, &context, &rc), 0);
}

// ---------------------------------------------------------------------------
// The storage agent
// ---------------------------------------------------------------------------

// The database server's side, in the child: serves in `dir` until the file
// "stop" appears there (two minutes at most). `kernel`: the kernel and the
// transaction manager (with the deadlock detector) are started here, else
// the caller started them; `fastClock`: the clock runs 100 times faster;
// `ready` runs once the server listens.
inline void ServeAsDatabaseServer(const std::string& dir, bool kernel, bool fastClock,
                                  const std::function<void()>& ready = nullptr) {
  pkSetServerRole(1);
  if (kernel) signontest::EnsureKernel();
  setenv("ZOZUZAR_DIR", ZOZ_BINARY_DIR, 1);
  ASSERT_EQ(outInit("AMENG", 3000), 0);
  std::string consolePath = dir + "/server-console.txt";
  std::FILE* console = std::fopen(consolePath.c_str(), "w");
  ASSERT_NE(console, nullptr);
  setvbuf(console, nullptr, _IONBF, 0);
  outChangeStdOut(console, consolePath.c_str());

  std::ofstream(dir + "/server.opt") << "SERVERNAME " << kDbServer << "\nTXNGROUPMAX 300\n";
  auto* options = static_cast<ServerOptions*>(std::calloc(1, sizeof(ServerOptions)));
  ReadOptions((dir + "/server.opt").c_str(), options);
  // The clock runs fast (the deadlock detector's five minutes take three
  // seconds): no session may time out meanwhile.
  options->commTimeout = 0;
  options->idleTimeout = 0;
  pkSetAnchor(ANCHOR_SERVER_OPTIONS, options);
  auto* platform = static_cast<PlatformOptions*>(std::calloc(1, sizeof(PlatformOptions)));
  pkSetAnchor(ANCHOR_PLATFORM_OPTIONS, platform);
  psOptionsDefaults();
  PsActivateConsoleOutput();
  platform->tcpPort = 0;
  comm::SetListenAddress(htonl(INADDR_LOOPBACK), true);
  if (fastClock) pkSetClockForTest(100, 0);

  ASSERT_EQ(admResInit(), 0);
  ASSERT_EQ(smInit(64, 0, 0), 0);
  AdmIdentityVector identity{};
  identity.buildServerVectors = [](const char*, unsigned char*) { return 0; };
  admSetIdentityVector(&identity);
  zoztest::OwnIdentity own(kDbServer, kPeerServerPassword);
  ASSERT_TRUE(own.ok());
  if (kernel) {
    ASSERT_EQ(tmInit(10, 1), 0);
  }
  admServerListResetForTest();
  Define(std::string("DEFINE SERVER ") + kThisServer + " HLADDRESS=127.0.0.1 LLADDRESS=1500 SERVERPASSWORD=" +
         kOwnServerPassword);
  Define(std::string("DEFINE SERVER ") + kAgentB + " HLADDRESS=127.0.0.1 LLADDRESS=1501 SERVERPASSWORD=" +
         kAgentBPassword);
  ASSERT_EQ(psCommInit(), 0);
  ASSERT_TRUE(Poll([] { return comm::ListenPort(0) != 0; }));
  if (ready) ready();
  std::printf("DBSERVER PORT %d\n", comm::ListenPort(0));
  std::fflush(stdout);
  // Serves until the test asks it to stop (bounded: two minutes of real time).
  int64_t end = pkMonotonicMs() + pkRealWaitMs(0) + 120000LL * 100;
  while (!Exists(dir + "/stop") && pkMonotonicMs() < end) pkDelayThread(200);
  std::fflush(nullptr);
  // The process ends without its fixture's clean-up: the fixture's own
  // database directory (the working directory, a temporary directory of the
  // test support, not the test's `dir`) goes with it.
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) != nullptr && dir != cwd && std::strstr(cwd, "/zoztest.") != nullptr) {
    std::error_code ec;
    std::filesystem::remove_all(cwd, ec);
  }
  _exit(0);
}

// A raw verb client signed on to the database server at `port` as agent B
// (type 18) at `level`: the session ready for verbs when *ready.
inline std::unique_ptr<zoztest::VerbClient> SignOnRawAgent(int port, uint16_t version, uint16_t release,
                                                           uint16_t level, bool* ready) {
  *ready = false;
  auto peer = std::make_unique<zoztest::VerbClient>();
  if (!peer->Connect(port)) return peer;
  zoztest::SignOnFields f;
  f.sessType = SM_SESS_DB_SERVER;
  f.clientKind = SM_CLIENT_SERVER;
  f.name = kAgentB;
  zoztest::SignOnEFields e;
  e.version = version;
  e.release = release;
  e.level = level;
  if (!peer->Send(zoztest::IdentifyVerb())) return peer;
  auto id = peer->Receive();
  if (!id || id->code() != 0x1E) return peer;
  peer->Send(zoztest::SignOnVerb(f));
  peer->Send(zoztest::SignOnEnhancedVerb(e));
  auto resp = peer->Receive();
  if (!resp || resp->code() != 0x1C || resp->bytes[8] != 0) return peer;
  // ServerVerify: resynchronise (no key on either side yet) or match.
  Bytes body(6, 0);
  zoztest::PutTwo(body, 0, 4);
  peer->Send(ShortVerb(0x2D, body));
  auto verify = peer->Receive();
  if (!verify || verify->code() != 0x2E) return peer;
  if (!signontest::ClientProve(*peer, kAgentBPassword, Random8(40))) return peer;
  auto result = peer->Receive();
  if (!result || result->code() != 0x11 || result->bytes[11] != 1) return peer;
  auto proof = peer->Receive();
  if (!proof || proof->code() != 0x16) return peer;
  uint32_t key[2];
  PasswordKey(kPeerServerPassword, key);
  Bytes data = signontest::AuthData(*proof);
  Cipher(key, DES_DECIPHER, data.data(), 16);
  Bytes sessionKey = Slice(data, 0, 8), ours = Random8(41);
  peer->Send(signontest::SignOnAuth(Encipher(sessionKey, Cat(Slice(data, 8, 8), ours))));
  auto echo = peer->Receive();
  if (!echo || echo->code() != 0x16) return peer;
  Bytes ok = ShortVerb(0x11, Bytes(8, 0));
  ok[11] = 1;
  peer->Send(ok);
  if (verify->bytes[4] == 3) {
    // First contact: the resynchronisation transaction with a new key.
    peer->Send(ShortVerb(0x12, {}));
    Bytes upd(4, 0);
    std::string k = "BKEY0001";
    zoztest::PutTwo(upd, 2, static_cast<uint32_t>(k.size()));
    peer->Send(ShortVerb(0x2F, Cat(upd, zoztest::ToBytes(k))));
    Bytes end(2, 0);
    end[0] = 1;
    peer->Send(ShortVerb(0x13, end));
    auto ended = peer->Receive();
    if (!ended || ended->code() != 0x13 || ended->bytes[4] != 1) return peer;
  }
  *ready = true;
  return peer;
}

class ServerChildFixture : public dbclienttest::ClientFixture {
 protected:
  // Starts the child test `childTest` (its gtest filter) as the database
  // server, with `extraEnv` in its environment.
  void StartServer(const std::string& childTest, const std::map<std::string, std::string>& extraEnv = {}) {
    if (HasFatalFailure()) return;
    // The real client and server-to-server exchanges instead of the
    // fixture's scripted ones.
    UseRealClient(kDbServer);
    smSetServExchangeVector(nullptr);
    ccInitServExchanges();

    zoztest::ProcOptions po;
    po.dir = server_.path();
    po.setEnv["ZOZTEST_DBSERVER_DIR"] = server_.path();
    po.setEnv["ZOZ_PROGRAM"] = zoztest::SelfPath();
    for (const auto& e : extraEnv) po.setEnv[e.first] = e.second;
    po.timeoutMs = 120000;
    setenv("ZOZ_PROGRAM", zoztest::SelfPath().c_str(), 1);
    child_ = std::make_unique<zoztest::Process>(
        std::vector<std::string>{"--gtest_filter=" + childTest, "--gtest_also_run_disabled_tests"},
        po);
    ASSERT_TRUE(child_->waitForOutput("DBSERVER PORT ", 30000)) << child_->out() << child_->err();
    ASSERT_TRUE(child_->waitForOutput("\n", 5000));
    size_t at = child_->out().find("DBSERVER PORT ");
    port_ = std::atoi(child_->out().c_str() + at + 14);
    ASSERT_GT(port_, 0);
    OutboundFixture::Define(kDbServer, port_);
  }

  void SetUp() override { ClientFixture::SetUp(); }

  // Asks the server to stop and waits for it.
  void StopServer() {
    smHaltTbSessPool();
    if (child_) {
      server_.write("stop", "");
      zoztest::ProcResult r = child_->wait(30000);
      EXPECT_FALSE(r.timedOut);
      child_.reset();
    }
  }

  void TearDown() override {
    StopServer();
    tbSetBackendVector(nullptr);
    ClientFixture::TearDown();
  }

  std::string ServerConsole() { return zoztest::Flat(server_.read("server-console.txt")); }
  int ServerCount(int number) {
    char id[16];
    std::snprintf(id, sizeof id, "BQX%04d", number);
    return zoztest::Occurrences(ServerConsole(), id);
  }

  // A raw verb client signed on as agent B (type 18) at `level`: its
  // SignOnResp result, and the session ready for verbs when 0.
  std::unique_ptr<zoztest::VerbClient> SignOnRaw(uint16_t version, uint16_t release, uint16_t level,
                                                 bool* ready) {
    return SignOnRawAgent(port_, version, release, level, ready);
  }

  zoztest::TempDir server_;
  std::unique_ptr<zoztest::Process> child_;
  int port_ = 0;
};


}  // namespace dbservertest
