// A server that signs on and then falls silent does not hold what waits on
// it: server roles SRVA and SRVC, SRVA reaching SRVC through a relay that
// passes the sign-on and then holds everything back. A routed command and a
// PING end within SRVA's communication time-out with a numbered message;
// CANCEL SESSION of the routed command's session ends its wait at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <sstream>
#include <string>

#include "tests/support/admin_client.h"
#include "tests/support/process.h"
#include "tests/support/server_role.h"
#include "tests/support/silent_relay.h"

namespace {

constexpr int kBoundMs = 120000;
constexpr uint32_t kAdmCmdCode = 0xF0;

bool Type(zoztest::ServerRole& server, const std::string& command, const std::string& expected) {
  return zoztest::TypeAndWait(server, command, expected, kBoundMs);
}

bool StartAlone(zoztest::ServerRole& server, const std::string& name, const std::string& password) {
  zoztest::ServerRoleConfig config;
  config.serverName = name;
  std::string error;
  config.devconfig = zoztest::StorageServerLines(name, password, "NOSUCHSRV", "NOSUCHPW1", 1, &error);
  if (config.devconfig.empty()) {
    ADD_FAILURE() << error;
    return false;
  }
  return server.Start(config);
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class SilentPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(StartAlone(target_, "SRVC", "SRVCPASS1")) << target_.output();
    ASSERT_TRUE(StartAlone(source_, "SRVA", "SRVAPASS1")) << source_.output();
    for (zoztest::ServerRole* s : {&source_, &target_}) {
      ASSERT_TRUE(Type(*s, "register admin joe joesecret", "BQX2068I")) << s->output();
      ASSERT_TRUE(Type(*s, "grant authority joe classes=system", "BQX2076I")) << s->output();
    }
  }

  // SRVC in SRVA's list at `port` (the relay's).
  void DefineTarget(int port) {
    zoztest::ProcResult r = Admin("define server srvc serverpassword=SRVCPASS1 hla=127.0.0.1 lla=" +
                                  std::to_string(port));
    ASSERT_EQ(r.status, 0) << r.out;
  }

  zoztest::ProcResult Admin(const std::string& command, int timeoutMs = kBoundMs) {
    return zoztest::RunJoeAdmin(source_.port(), source_.dir(), command + "\n", timeoutMs);
  }

  // The number of SRVA's session to SRVC from QUERY SESSION on its console:
  // the newest one listed, opened after the administrator's own (0 when
  // none is listed).
  int OutboundSessionNumber() {
    size_t from = source_.process()->out().size();
    if (!Type(source_, "query session", "Client Name")) return 0;
    source_.process()->waitForOutput("\x01", 1000, from);
    std::istringstream lines(source_.process()->out().substr(from));
    std::string line;
    int newest = 0;
    while (std::getline(lines, line)) {
      std::istringstream words(line);
      std::string first, method;
      words >> first >> method;
      if (method != "Tcp/Ip" || first.empty() || first.find_first_not_of("0123456789,") != std::string::npos)
        continue;
      first.erase(std::remove(first.begin(), first.end(), ','), first.end());
      newest = std::max(newest, std::atoi(first.c_str()));
    }
    return newest;
  }

  zoztest::ServerRole source_;
  zoztest::ServerRole target_;
};

// Each wait on the silent server ends within the communication time-out
// (3 s here), far sooner than the test's own bound, with its message.
TEST_F(SilentPeer, EachWaitEndsWithinTheCommunicationTimeOut) {
  ASSERT_TRUE(Type(source_, "setopt commtimeout 3", "BQX")) << source_.output();
  struct Case {
    const char* what;
    uint32_t trigger;          // the verb held back (0: silent from the start)
    const char* command;
    const char* adminSees;     // in the administrator's output
    const char* consoleSees;   // on SRVA's console
  };
  const Case cases[] = {
      {"routed command", kAdmCmdCode, "srvc: query status", "1696", "BQX71d7E"},
      {"ping", 0, "ping server srvc", "1705", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zoztest::SilentRelay relay(target_.port(), c.trigger);
    ASSERT_GT(relay.port(), 0);
    Admin("delete server srvc");
    DefineTarget(relay.port());
    if (HasFatalFailure()) return;
    size_t from = source_.output().size();
    auto started = std::chrono::steady_clock::now();
    zoztest::ProcResult r = Admin(c.command, 90000);
    double seconds = SecondsSince(started);
    EXPECT_GE(relay.silenced(), 1) << r.out;
    EXPECT_NE(r.out.find(c.adminSees), std::string::npos) << r.out;
    // Well within the bound of a loaded machine; without one the command
    // waits until the test's own bound kills the client.
    EXPECT_LT(seconds, 60) << r.out << source_.output().substr(from);
    if (c.consoleSees[0] != '\0') {
      EXPECT_TRUE(source_.process()->waitForOutput(c.consoleSees, 20000, from)) << source_.output().substr(from);
    }
  }
  // SRVA still routes to SRVC once it speaks.
  Admin("delete server srvc");
  DefineTarget(target_.port());
  zoztest::ProcResult r = Admin("srvc: query status");
  EXPECT_NE(r.out.find("1694"), std::string::npos) << r.out << source_.output();
}

// CANCEL SESSION of SRVA's session to the silent server ends the routed
// command's wait at once, long before the communication time-out.
TEST_F(SilentPeer, CancelSessionEndsARoutedCommandsWait) {
  ASSERT_TRUE(Type(source_, "setopt commtimeout 600", "BQX")) << source_.output();
  zoztest::SilentRelay relay(target_.port(), kAdmCmdCode);
  ASSERT_GT(relay.port(), 0);
  DefineTarget(relay.port());
  if (HasFatalFailure()) return;
  auto routed = std::async(std::launch::async, [this] { return Admin("srvc: query status", 90000); });
  ASSERT_TRUE(relay.WaitSilenced(1, kBoundMs));
  int number = OutboundSessionNumber();
  ASSERT_GT(number, 0) << source_.output();
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(Type(source_, "cancel session " + std::to_string(number), "BQX0490I")) << source_.output();
  zoztest::ProcResult r = routed.get();
  EXPECT_LT(SecondsSince(started), 30) << r.out;
  EXPECT_NE(r.out.find("1696"), std::string::npos) << r.out;
}

}  // namespace
