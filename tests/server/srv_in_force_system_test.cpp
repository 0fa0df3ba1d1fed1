// Server definitions in force when their command answers, between server
// roles started apart: source SRVA learns of target SRVC only by DEFINE
// SERVER at its console, PINGs it and backs its database up onto a SERVER
// class naming it, without a restart; UPDATE SERVER PASSWORD= takes effect
// at the next session; a wrong node password is refused at the target with
// a message there; and a peer that accepts the session and then falls
// silent ends the backup within the communication time-out.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "tests/session/admin_test_support.h"
#include "tests/support/admin_client.h"
#include "tests/support/process.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/server_role.h"

namespace {

constexpr int kBoundMs = 120000;

// Types `command` on the server's console and waits, bounded, for
// `expected` in what it writes afterwards.
bool Type(zoztest::ServerRole& server, const std::string& command, const std::string& expected,
          int timeoutMs = kBoundMs) {
  return zoztest::TypeAndWait(server, command, expected, timeoutMs);
}

// A server role named `name` that knows no other server: the device
// configuration holds its identity (name, server password, address) and a
// definition of a server that never runs.
bool StartAlone(zoztest::ServerRole& server, const std::string& name, const std::string& password,
                const std::string& extraOptions = "") {
  zoztest::ServerRoleConfig config;
  config.serverName = name;
  config.extraOptions = extraOptions;
  std::string error;
  config.devconfig = zoztest::StorageServerLines(name, password, "NOSUCHSRV", "NOSUCHPW1", 1, &error);
  if (config.devconfig.empty()) {
    ADD_FAILURE() << error;
    return false;
  }
  return server.Start(config);
}

// Waits, bounded, until a process started after `from` ended (0985
// successfully, 0986 unsuccessfully): true when it did.
bool WaitForProcessEnd(zoztest::ServerRole& server, size_t from, int timeoutMs = kBoundMs) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < until) {
    const std::string out = zoztest::Flat(server.process()->out().substr(from));
    if (out.find("BQX0985I") != std::string::npos || out.find("BQX0986I") != std::string::npos) return true;
    server.process()->waitForOutput(std::string(1, '\x01'), 100);
  }
  return false;
}

// Waits, bounded, until every session of `node` that `server` started has
// ended (0406 started, 0403 ended): a backup's end at its source comes a
// moment before its session ends at the target, and the node is in use
// till then.
bool WaitForNodeSessionsEnded(zoztest::ServerRole& server, const std::string& node, int timeoutMs = kBoundMs) {
  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
  };
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < until) {
    const std::string out = zoztest::Flat(server.process()->out());
    if (count(out, "started for node " + node + " ") == count(out, "ended for node " + node + " ")) return true;
    server.process()->waitForOutput(std::string(1, '\x01'), 100);
  }
  return false;
}

// A full database backup onto `devClass`: the console's output from the
// command on, once its process ended (or the bound passed).
std::string BackupDb(zoztest::ServerRole& server, const std::string& devClass) {
  size_t from = server.process()->out().size();
  server.process()->writeInput("backup db devclass=" + devClass + " type=full\n");
  WaitForProcessEnd(server, from);
  return server.process()->out().substr(from);
}

class ServersInForce : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(StartAlone(target_, "SRVC", "SRVCPASS1")) << target_.output();
    ASSERT_TRUE(StartAlone(source_, "SRVA", "SRVAPASS1", "VOLUMEHISTORY volhist.out\n")) << source_.output();
    for (zoztest::ServerRole* s : {&source_, &target_}) {
      ASSERT_TRUE(Type(*s, "register admin joe joesecret", "BQX2068I")) << s->output();
      ASSERT_TRUE(Type(*s, "grant authority joe classes=system", "BQX2076I")) << s->output();
    }
    // The target keeps the source's volumes as archive objects of node
    // SRVA in a FILE pool.
    ASSERT_TRUE(Type(target_, "register node SRVA vvnodepw type=server", "BQX2060I")) << target_.output();
    const std::string tvols = dir_.file("tvols");
    std::filesystem::create_directory(tvols);
    ASSERT_TRUE(Type(target_, "define devclass tfile devtype=file directory=" + tvols + " maxcapacity=8M mountlimit=8",
                     "BQX2203I"))
        << target_.output();
    ASSERT_TRUE(Type(target_, "define stgpool tpool tfile maxscratch=50", "BQX2200I")) << target_.output();
    ASSERT_TRUE(Type(target_, "update copygroup standard standard standard standard type=archive destination=tpool",
                     "BQX1537I"))
        << target_.output();
    ASSERT_TRUE(Type(target_, "activate policyset standard standard", "BQX1519I")) << target_.output();
  }

  zoztest::ProcResult Admin(zoztest::ServerRole& s, const std::string& command) {
    return zoztest::RunJoeAdmin(s.port(), s.dir(), command + "\n", kBoundMs);
  }

  zoztest::TempDir dir_;
  zoztest::ServerRole source_;
  zoztest::ServerRole target_;
};

TEST_F(ServersInForce, ADefinitionAndAPasswordChangeAreUsedWithoutARestart) {
  const std::string define = "define server srvc serverpassword=SRVCPASS1 password=vvnodepw hla=127.0.0.1 lla=" +
                             std::to_string(target_.port());
  zoztest::ProcResult r = Admin(source_, define);
  ASSERT_EQ(r.status, 0) << r.out;

  // The new definition is the one PING SERVER and the SERVER class use.
  r = Admin(source_, "ping server srvc");
  EXPECT_EQ(r.status, 0) << r.out << source_.output();
  EXPECT_EQ(r.out.find("BQX4377E"), std::string::npos) << r.out;
  ASSERT_TRUE(Type(source_, "define devclass vvclass devtype=server servername=SRVC maxcapacity=8M mountlimit=1",
                   "BQX2203I"))
      << source_.output();
  std::string out = BackupDb(source_, "vvclass");
  EXPECT_NE(out.find("BQX4550I"), std::string::npos) << out;

  // A new node password on both sides: the next backup signs on with it.
  ASSERT_TRUE(WaitForNodeSessionsEnded(target_, "SRVA")) << target_.output();
  ASSERT_TRUE(Type(target_, "update node SRVA newnodepw", "BQX2063I")) << target_.output();
  r = Admin(source_, "update server srvc password=newnodepw");
  ASSERT_EQ(r.status, 0) << r.out;
  out = BackupDb(source_, "vvclass");
  EXPECT_NE(out.find("BQX4550I"), std::string::npos) << out;
  EXPECT_EQ(out.find("BQX4373E"), std::string::npos) << out;

  // A wrong one is refused at the target, which says so, and nothing of
  // the backup is stored there.
  size_t targetFrom = target_.output().size();
  r = Admin(source_, "update server srvc password=wrongnodepw");
  ASSERT_EQ(r.status, 0) << r.out;
  std::string objects = admintest::Ask(target_.port(), "JOE", "JOESECRET",
                                       "select count(*) from archives where node_name='SRVA'");
  out = BackupDb(source_, "vvclass");
  EXPECT_EQ(out.find("BQX4550I"), std::string::npos) << out;
  // The refusal is logged when the target has counted the failed exchange,
  // which may be after the session's start was shown.
  auto refused = [&] {
    const std::string atTarget = target_.output().substr(targetFrom);
    return atTarget.find("BQX0424W") != std::string::npos || atTarget.find("BQX0424E") != std::string::npos ||
           atTarget.find("BQX71d9W") != std::string::npos;
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMs);
  while (!refused() && std::chrono::steady_clock::now() < until)
    target_.process()->waitForOutput("BQX", 200, target_.output().size());
  EXPECT_TRUE(refused()) << target_.output().substr(targetFrom);
  EXPECT_EQ(admintest::Ask(target_.port(), "JOE", "JOESECRET", "select count(*) from archives where node_name='SRVA'"),
            objects);
}

TEST_F(ServersInForce, ASilentPeerEndsTheBackupWithinTheCommunicationTimeOut) {
  // A peer that accepts every connection and never answers.
  zoztest::ScriptedPeer peer;
  ASSERT_TRUE(peer.listening());
  ASSERT_TRUE(Type(source_, "setopt commtimeout 3", "BQX")) << source_.output();
  zoztest::ProcResult r = Admin(source_, "define server silent serverpassword=SILENTPW1 password=vvnodepw "
                                         "hla=127.0.0.1 lla=" + std::to_string(peer.port()));
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(Type(source_, "define devclass silentcl devtype=server servername=SILENT maxcapacity=8M mountlimit=1",
                   "BQX2203I"))
      << source_.output();

  auto started = std::chrono::steady_clock::now();
  size_t from = source_.output().size();
  source_.process()->writeInput("backup db devclass=silentcl type=full\n");
  ASSERT_TRUE(source_.process()->waitForOutput("BQX71d7E", kBoundMs, from))
      << source_.output().substr(from) << peer.connections() << " connections, " << peer.Received().size()
      << " verbs";
  ASSERT_TRUE(WaitForProcessEnd(source_, from)) << source_.output().substr(from);
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
  EXPECT_GT(peer.connections(), 0);
  // Well within the bound of a loaded machine, and far from the peer's own
  // idle limit of ten minutes.
  EXPECT_LT(seconds, 100) << source_.output().substr(from);
  EXPECT_EQ(source_.output().substr(from).find("BQX4550I"), std::string::npos);

  // The next backup is not held up by the first (2433E).
  from = source_.output().size();
  source_.process()->writeInput("backup db devclass=silentcl type=full\n");
  ASSERT_TRUE(source_.process()->waitForOutput("BQX71d7E", kBoundMs, from)) << source_.output().substr(from);
  EXPECT_EQ(source_.output().substr(from).find("BQX2433E"), std::string::npos) << source_.output().substr(from);
}

}  // namespace
