// The database server of the storage agent's system tests: the built program
// started (fork and exec) as `zozuzar -serverrole` on loopback, serving every
// type-18 session with its real serving loop; the agent's fixture that starts
// it, shares it across the cases of a suite and signs on raw-verb agents.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "kernel/res.h"
#include "kernel/tm.h"
#include "server/cc.h"
#include "contract/sm_outbound.h"
#include "contract/verb.h"
#include "table/tb.h"
#include "table/tb_int.h"
#include "tests/session/dbclient_test_support.h"
#include "tests/session/signon_test_support.h"
#include "tests/support/own_identity.h"
#include "tests/support/server_role.h"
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

template <typename F>
inline bool Poll(F done, int limitMs = 20000) {
  int64_t end = pkMonotonicMs() + limitMs;
  while (!done()) {
    if (pkMonotonicMs() > end) return false;
    pkDelayThread(5);
  }
  return true;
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

// The database server of the agent's system tests: the built program started
// as `zozuzar -serverrole` in a directory of its own (its database formatted
// at the first start), knowing itself, this agent (AGENT1) and agent B from
// its device configuration file (passwords in their stored form).
inline zoztest::ServerRoleConfig DbServerConfig(const std::string& extraOptions = "") {
  zoztest::ServerRoleConfig config;
  config.serverName = kDbServer;
  config.extraOptions = "TXNGROUPMAX 300\nMAXSESSIONS 64\nCOMMTIMEOUT 1000000\nIDLETIMEOUT 100000\n" + extraOptions;
  config.devconfig = std::string("SET SERVERNAME ") + kDbServer + "\nSET SERVERPASSWORD " +
                     zoztest::StoredPasswordHex(kDbServer, outboundtest::kPeerServerPassword) +
                     "\nSET SERVERHLADDRESS 127.0.0.1\nDEFINE SERVER " + outboundtest::kThisServer +
                     " HLADDRESS=127.0.0.1 LLADDRESS=1500 SERVERPASSWORD=" +
                     zoztest::StoredPasswordHex(outboundtest::kThisServer, outboundtest::kOwnServerPassword) +
                     "\nDEFINE SERVER " + kAgentB + " HLADDRESS=127.0.0.1 LLADDRESS=1501 SERVERPASSWORD=" +
                     zoztest::StoredPasswordHex(kAgentB, kAgentBPassword) + "\n";
  config.program = ZOZ_PROGRAM_PATH;  // the built program, whatever ZOZ_PROGRAM names
  return config;
}

// The agent (this process) against the real server role. The server is
// shared by the cases of a suite: started by the first case, kept while it
// runs, halted at the end of the suite; a case that kills it has it started
// again by the next one.
class RealServerFixture : public dbclienttest::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    if (HasFatalFailure()) return;
    // The real client and server-to-server exchanges instead of the
    // fixture's scripted ones; every table call goes to the server.
    UseRealExchanges(kDbServer);
    tbSetBackendVector(nullptr);
    tb::SmDbClientTablesInit();
    if (Running()) OutboundFixture::Define(kDbServer, Server().port());
    else StartServer();
  }
  // Further lines of the server's option file.
  virtual std::string ExtraOptions() const { return ""; }

  void TearDown() override {
    smHaltTbSessPool();
    tbSetBackendVector(nullptr);
    ClientFixture::TearDown();
  }

  static void TearDownTestSuite() {
    if (Running()) {
      zoztest::ProcResult r = Server().Halt();
      EXPECT_FALSE(r.timedOut) << Server().output();
      EXPECT_EQ(r.status, 0) << Server().output();
    }
    Shared().reset();
    dir_.reset();
  }

  // The suite's server, in a directory of its own for the suite.
  static std::unique_ptr<zoztest::ServerRole>& Shared() {
    static std::unique_ptr<zoztest::ServerRole> server;
    return server;
  }
  static zoztest::ServerRole& Server() { return *Shared(); }
  static bool Running() {
    return Shared() != nullptr && Server().process() != nullptr && Server().port() != 0 &&
           kill(Server().process()->pid(), 0) == 0 && !Server().process()->waitForOutput("BQX0991", 0);
  }
  // Starts it (again, on the same database, when it ran before) and names
  // it to the agent at its port.
  void StartServer() {
    if (!Shared()) {
      dir_ = std::make_unique<zoztest::TempDir>();
      Shared() = std::make_unique<zoztest::ServerRole>(dir_->path());
    }
    ASSERT_TRUE(Server().Start(DbServerConfig(ExtraOptions()))) << Server().output();
    OutboundFixture::Define(kDbServer, Server().port());
  }
  // Kills it (SIGKILL, bounded wait) and forgets the agent's sessions to it.
  void KillServer() {
    Server().Kill();
    smHaltTbSessPool();
  }
  // Types a command on its console and waits, bounded, for `expected`.
  static bool Type(const std::string& command, const std::string& expected) {
    int before = zoztest::Occurrences(Server().output(), expected);
    if (!Server().process()->writeInput(command + "\n")) return false;
    return Poll([&] {
      Server().process()->waitForOutput(std::string(1, '\x01'), 50);
      return zoztest::Occurrences(Server().output(), expected) > before;
    });
  }

  std::string ServerConsole() { return zoztest::Flat(Server().Console()); }
  int ServerCount(int number) {
    char id[16];
    std::snprintf(id, sizeof id, "BQX%04d", number);
    return zoztest::Occurrences(ServerConsole(), id);
  }
  int port() const { return Server().port(); }
  // A raw verb client signed on as agent B (type 18) at `level`: the
  // session ready for verbs when *ready.
  std::unique_ptr<zoztest::VerbClient> SignOnRaw(uint16_t version, uint16_t release, uint16_t level,
                                                 bool* ready) {
    return SignOnRawAgent(port(), version, release, level, ready);
  }

  // The directory of the suite's server (kept across its restarts).
  static inline std::unique_ptr<zoztest::TempDir> dir_;
};

}  // namespace dbservertest
