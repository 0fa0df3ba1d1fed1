// A dump and load of a database whose node stored its files through a
// storage agent: the server role (database server and library manager of a
// shared FILE class) and the built program as the agent, the test as the
// node. The node backs files up through the agent; the server is halted,
// DUMPDB writes the database to a FILE class, the database volumes are
// formatted afresh with LOADFORMAT and LOADDB loads the dump. The server
// started on the loaded database, with the agent again, gives the node its
// files back through the agent byte for byte, and the stand-alone audit of
// the loaded database keeps the agent's paths.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/node_client.h"
#include "tests/support/process.h"
#include "tests/support/server_role.h"
#include "tests/support/signed_on_node.h"

namespace {

using zoztest::Bytes;
using zoztest::EndTxnAnswer;
using zoztest::NodeClient;

constexpr int kBoundMs = 120000;

bool Type(zoztest::ServerRole& server, const std::string& command, const std::string& expected) {
  return zoztest::TypeAndWait(server, command, expected, kBoundMs);
}

zoztest::ProcOptions Options(const std::string& dir) {
  zoztest::ProcOptions options;
  options.dir = dir;
  options.setEnv["ZOZUZAR_DIR"] = dir;
  options.unsetEnv.push_back("ZOZUZAR_CONFIG");
  options.timeoutMs = kBoundMs;
  return options;
}

Bytes Content(size_t size, uint32_t seed) {
  Bytes b(size);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b[i] = static_cast<uint8_t>(x);
  }
  return b;
}

std::unique_ptr<NodeClient> Node(int port) {
  zoztest::NodeSignOnOptions o;
  o.name = "NODE1";
  o.password = "NODEPW";
  return zoztest::SignedOnNode(port, o, [] { return std::string(); });
}

TEST(DumpLoadThroughAgent, TheNodesFilesComeBackThroughTheAgentAfterALoad) {
  zoztest::TempDir dir;
  const std::string volumes = dir.file("filevols"), dumps = dir.file("dumpvols");
  std::filesystem::create_directories(volumes);
  std::filesystem::create_directories(dumps);
  zoztest::AgentsDatabaseServer db;
  ASSERT_TRUE(db.Start("AGENT1", "", "DBSRV", "COMMTIMEOUT 600\nIDLETIMEOUT 600\n")) << db.error();
  zoztest::ServerRole& server = db.server();
  ASSERT_TRUE(Type(server,
                   "define devclass roadfile devtype=file shared=yes mountlimit=2 maxcapacity=16M directory=" + volumes,
                   "BQX2203I"))
      << server.output();
  ASSERT_TRUE(Type(server, "define stgpool roadpool roadfile maxscratch=40", "BQX2200I")) << server.output();
  ASSERT_TRUE(Type(server, "update copygroup standard standard standard standard type=backup destination=roadpool",
                   "BQX1532I"))
      << server.output();
  ASSERT_TRUE(Type(server, "activate policyset standard standard", "BQX1519I")) << server.output();
  for (const char* drive : {"ROADFILE1", "ROADFILE2"})
    ASSERT_TRUE(Type(server,
                     std::string("define path agent1 ") + drive +
                         " srctype=server desttype=drive library=roadfile device=file directory=" + volumes,
                     "BQX1720I"))
        << server.output();
  ASSERT_TRUE(Type(server, "define devclass dumpcls devtype=file maxcapacity=64M directory=" + dumps, "BQX2203I"))
      << server.output();
  ASSERT_TRUE(Type(server, "register node node1 nodepw", "BQX2060I")) << server.output();

  zoztest::ServerRole agent;
  zoztest::ServerRoleConfig agentConfig = db.AgentConfig(agent.dir());
  agentConfig.extraOptions = "COMMTIMEOUT 600\nIDLETIMEOUT 600\n";
  ASSERT_TRUE(agent.Start(agentConfig)) << agent.output() << server.output();

  // The node's files, through the agent onto the shared FILE volumes.
  std::map<std::string, Bytes> sent;
  int64_t fs = -1;
  {
    auto node = Node(agent.port());
    fs = zoztest::AddHomeFileSpace(*node);
    ASSERT_GT(fs, 0) << agent.output();
    zoztest::BackupPolicy policy = zoztest::QueryBackupPolicy(*node, "NODE1");
    ASSERT_TRUE(policy.found) << agent.output();
    ASSERT_TRUE(node->BeginTxn());
    uint32_t seed = 1;
    for (const auto& [ll, size] : std::map<std::string, size_t>{{"/one", 1}, {"/k70", 70000}, {"/m3", 3u << 20}}) {
      zoztest::BackInsFields f;
      f.fsId = static_cast<uint32_t>(fs);
      f.mcId = policy.mcId;
      f.cgId = policy.cgId;
      f.hl = "/loaded";
      f.ll = ll;
      f.owner = "owner";
      sent[ll] = Content(size, seed++);
      ASSERT_TRUE(node->BackIns(f, sent[ll], true, true)) << agent.output();
    }
    std::optional<EndTxnAnswer> stored = node->EndTxn(1, false, kBoundMs);
    ASSERT_TRUE(stored.has_value() && stored->vote == 1) << agent.output() << server.output();
    node->SignOff();
  }
  ASSERT_EQ(agent.Halt(kBoundMs).status, 0) << agent.output();
  ASSERT_EQ(server.Halt(kBoundMs).status, 0) << server.output();

  // Dump, a fresh database in the server's own volumes, and the load.
  const std::string home = server.dir();
  zoztest::ProcResult r = zoztest::RunProgram({"dumpdb", "devclass=DUMPCLS"}, Options(home));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::vector<std::string> written;
  for (const auto& e : std::filesystem::directory_iterator(dumps)) written.push_back(e.path().string());
  ASSERT_EQ(written.size(), 1u);
  std::string devconfig;
  {
    std::ifstream in(home + "/devcnfg.out", std::ios::binary);
    devconfig.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::vector<std::string> dbFiles;
  for (const auto& e : std::filesystem::directory_iterator(home))
    if (e.path().extension() == ".dsm") dbFiles.push_back(e.path().filename().string());
  ASSERT_EQ(dbFiles.size(), 2u);
  for (const std::string& name : dbFiles) {
    std::filesystem::remove(home + "/" + name);
    std::ofstream(home + "/" + name).close();
    std::filesystem::resize_file(home + "/" + name, static_cast<uintmax_t>(17) << 20);
  }
  const std::string log = dbFiles[0].rfind("log", 0) == 0 ? dbFiles[0] : dbFiles[1];
  const std::string data = log == dbFiles[0] ? dbFiles[1] : dbFiles[0];
  r = zoztest::RunProgram({"loadformat", "1", log, "1", data}, Options(home));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::ofstream(home + "/devcnfg.out") << devconfig;
  r = zoztest::RunProgram({"loaddb", "devclass=DUMPCLS", "volumenames=" + written[0]}, Options(home));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_NE(r.out.find("BQX4004I"), std::string::npos) << r.out;

  // The audit of the loaded database finds the agent's definition and its
  // paths sound: a fix deletes nothing.
  r = zoztest::RunProgram({"auditdb", "fix=yes"}, Options(home));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("BQX4446I"), std::string::npos) << r.out;
  for (const char* never : {"BQX4453W", "BQX4454W", "BQX4455W", "BQX4456W"})
    EXPECT_EQ(r.out.find(never), std::string::npos) << never << "\n" << r.out;

  // The loaded server and the agent again: the files come back whole.
  ASSERT_TRUE(db.Restart()) << db.error();
  {
    size_t from = server.process()->out().size();
    ASSERT_TRUE(server.process()->writeInput("show path agent1\n")) << server.output();
    ASSERT_TRUE(server.process()->waitForOutput("ROADFILE2", kBoundMs, from)) << server.output();
    EXPECT_TRUE(server.process()->waitForOutput("ROADFILE1", kBoundMs, from)) << server.output();
  }
  ASSERT_TRUE(agent.Start(agentConfig)) << agent.output() << server.output();
  auto node = Node(agent.port());
  std::map<std::string, uint64_t> ids = zoztest::ActiveVersions(*node, "NODE1", static_cast<uint32_t>(fs), "/loaded");
  ASSERT_EQ(ids.size(), sent.size()) << agent.output();
  EndTxnAnswer end;
  std::map<uint64_t, zoztest::RetrievedObject> got = zoztest::RetrieveWhole(*node, ids, &end, kBoundMs);
  EXPECT_EQ(end.vote, 1) << agent.output();
  for (const auto& [ll, id] : ids) {
    SCOPED_TRACE(ll);
    ASSERT_TRUE(got.count(id)) << agent.output();
    EXPECT_EQ(got[id].status, 0);
    EXPECT_TRUE(got[id].data == sent[ll]) << got[id].data.size() << " bytes back";
  }
  node->SignOff();
  EXPECT_EQ(agent.Halt(kBoundMs).status, 0) << agent.output();
  EXPECT_EQ(server.Halt(kBoundMs).status, 0) << server.output();
}

}  // namespace
