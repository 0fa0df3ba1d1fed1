// The storage agent's side of the inventory tests: this process is the
// agent, its database server is this test program started again in the
// server role on loopback (a fork and exec, bounded by the support's waits).
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "inventory/im.h"
#include "server/cc.h"
#include "contract/sm_outbound.h"
#include "table/tb.h"
#include "tests/session/dbclient_test_support.h"
#include "tests/support/own_identity.h"
#include "tests/support/server_role.h"
#include "tests/support/terminal_program.h"
#include "tests/support/server_role_child.h"

int kvoservMain(int argc, char** argv);
[[noreturn]] void kvoservExit(int code);

namespace agentinv {

using namespace outboundtest;

constexpr const char* kDbServer = "DBSRV1";

// The server-role child of every agent fixture of the inventory tests.
inline void ServeAsDatabaseServer() {
  zoztest::RunServerRole();
}

class AgentFixture : public dbclienttest::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    if (HasFatalFailure()) return;
    // Every table call goes to the database server (the fixture's own
    // answers for server definitions are not needed here).
    tbSetBackendVector(nullptr);
    UseRealExchanges(kDbServer);
    config_.serverName = kDbServer;
    config_.extraOptions = "COMMTIMEOUT 1000000\nIDLETIMEOUT 100000\n" + ExtraOptions();
    config_.devconfig = std::string("SET SERVERNAME ") + kDbServer + "\nSET SERVERPASSWORD " +
                        zoztest::StoredPasswordHex(kDbServer, kPeerServerPassword) +
                        "\nSET SERVERHLADDRESS 127.0.0.1\nDEFINE SERVER " + kThisServer +
                        " HLADDRESS=127.0.0.1 LLADDRESS=1500 SERVERPASSWORD=" +
                        zoztest::StoredPasswordHex(kThisServer, kOwnServerPassword) + "\n";
    config_.program = zoztest::SelfPath();
    config_.args = {std::string("--gtest_filter=") + ChildTest(), "--gtest_also_run_disabled_tests"};
    config_.setEnv["ZOZTEST_DBSERVER"] = "1";
    config_.setEnv["ZOZ_PROGRAM"] = zoztest::SelfPath();
    setenv("ZOZ_PROGRAM", zoztest::SelfPath().c_str(), 1);
    server_ = std::make_unique<zoztest::ServerRole>(dir_.path());
    ASSERT_TRUE(server_->Start(config_)) << server_->output();
    OutboundFixture::Define(kDbServer, server_->port());
  }
  void TearDown() override {
    imTerm();
    smHaltTbSessPool();
    if (server_ != nullptr && server_->process() != nullptr) server_->Halt();
    ClientFixture::TearDown();
  }

  // The test of this program that serves as the database server.
  virtual const char* ChildTest() const = 0;
  // Further lines of the database server's option file.
  virtual std::string ExtraOptions() const { return ""; }
  void Restart() {
    server_->Kill();
    smHaltTbSessPool();
    server_ = std::make_unique<zoztest::ServerRole>(dir_.path());
    ASSERT_TRUE(server_->Start(config_)) << server_->output();
    OutboundFixture::Define(kDbServer, server_->port());
    UseRealClient(kDbServer);
  }

  zoztest::TempDir dir_;
  zoztest::ServerRoleConfig config_;
  std::unique_ptr<zoztest::ServerRole> server_;
};

}  // namespace agentinv
