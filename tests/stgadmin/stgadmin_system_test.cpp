// The storage administration commands in real processes on loopback: the
// built program in the server role takes, on its console, the definitions
// of a FILE device class, its pool and a volume, keeps them across a halt
// and a start, and names the class in its device configuration file; the
// built program as a storage agent, against that server as its database
// server, lists, updates and refuses to delete the class on the server's
// catalogue and answers VARY without holding anything.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/server_role.h"

namespace {

constexpr int kBoundMs = 60000;

bool Type(zoztest::ServerRole& server, const std::string& command, const std::string& expected) {
  return zoztest::TypeAndWait(server, command, expected, kBoundMs);
}

// What the server wrote since `from` (its standard output).
std::string Since(zoztest::ServerRole& server, size_t from) {
  return zoztest::OutputSince(server, from);
}

TEST(StgAdminSystem, TheServerRoleKeepsTheFileClassPoolAndVolumeItWasGiven) {
  zoztest::TempDir dir;
  const std::string volumes = dir.file("filevols");
  std::filesystem::create_directories(volumes);
  {
    zoztest::ServerRole server(dir.path());
    ASSERT_TRUE(server.Start()) << server.output();
    ASSERT_TRUE(Type(server,
                     "define devclass fileclass devtype=file shared=yes mountlimit=2 directory=" + volumes,
                     "BQX2203I"))
        << server.output();
    // A shared FILE class gets its FILE library and one drive per mount.
    EXPECT_NE(server.output().find("BQX8400I Library FILECLASS is defined"), std::string::npos) << server.output();
    EXPECT_NE(server.output().find("BQX8404I Drive FILECLASS2 in library FILECLASS is defined"), std::string::npos)
        << server.output();
    ASSERT_TRUE(Type(server, "define stgpool filepool fileclass maxscratch=10", "BQX2200I")) << server.output();
    ASSERT_TRUE(Type(server, "update stgpool filepool description=road highmig=80", "BQX2202I")) << server.output();
    ASSERT_TRUE(Type(server, "define volume filepool " + volumes + "/vol1.bfs", "BQX2206I")) << server.output();
    ASSERT_TRUE(Type(server, "query devclass", "FILECLASS")) << server.output();
    ASSERT_TRUE(Type(server, "query stgpool", "FILEPOOL")) << server.output();
    // Every file named is written, the one in a missing directory refused.
    size_t from = server.process()->out().size();
    ASSERT_TRUE(Type(server, "backup devconfig filenames=" + dir.file("nodir/a.cfg") + "," + dir.file("b.cfg"),
                     "BQX2393I"))
        << server.output();
    EXPECT_NE(Since(server, from).find("BQX2391E"), std::string::npos) << Since(server, from);
    EXPECT_NE(dir.read("b.cfg").find("FILECLASS"), std::string::npos) << dir.read("b.cfg");
    EXPECT_EQ(server.Halt(kBoundMs).status, 0) << server.output();
  }
  const std::string written = dir.read("devcnfg.out");
  EXPECT_NE(written.find("FILECLASS"), std::string::npos) << written;
  // The library and its drives, from their rows.
  EXPECT_NE(written.find("\nDEFINE LIBRARY FILECLASS LIBTYPE=FILE SHARED=YES\n"), std::string::npos) << written;
  EXPECT_NE(written.find("\nDEFINE DRIVE FILECLASS FILECLASS1 ONLINE=Yes\n"), std::string::npos) << written;
  EXPECT_NE(written.find("\nDEFINE DRIVE FILECLASS FILECLASS2 ONLINE=Yes\n"), std::string::npos) << written;
  zoztest::ServerRole again(dir.path());
  ASSERT_TRUE(again.Start()) << again.output();
  // The restart loads them from the catalogue and reads the file's lines
  // past: a larger MOUNTLIMIT adds the third drive only.
  EXPECT_TRUE(Type(again, "update devclass fileclass mountlimit=3", "BQX2205I")) << again.output();
  EXPECT_NE(again.output().find("BQX8404I Drive FILECLASS3 in library FILECLASS is defined"), std::string::npos)
      << again.output();
  EXPECT_EQ(again.output().find("Drive FILECLASS1 in library"), std::string::npos) << again.output();
  EXPECT_TRUE(Type(again, "query stgpool filepool format=detailed", "road")) << again.output();
  EXPECT_TRUE(Type(again, "query volume", "vol1.bfs")) << again.output();
  EXPECT_TRUE(Type(again, "query devclass fileclass", "FILECLASS")) << again.output();
  EXPECT_EQ(again.Halt(kBoundMs).status, 0) << again.output();
}

class StgAdminAgentSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.Start("AGENT1")) << db_.error();
    zoztest::ServerRole& server = db_.server();
    ASSERT_TRUE(Type(server, "define devclass fileclass devtype=file directory=" + server.dir(), "BQX2203I"))
        << server.output();
    ASSERT_TRUE(Type(server, "define stgpool filepool fileclass maxscratch=10", "BQX2200I")) << server.output();
    zoztest::ServerRoleConfig config = db_.AgentConfig(agent_.dir());
    ASSERT_TRUE(agent_.Start(config)) << agent_.output() << server.output();
  }
  void TearDown() override {
    if (agent_.process() != nullptr) {
      EXPECT_EQ(agent_.Halt(kBoundMs).status, 0) << agent_.output();
    }
    if (db_.server().process() != nullptr) db_.server().Halt(kBoundMs);
  }

  zoztest::AgentsDatabaseServer db_;
  zoztest::ServerRole agent_;
};

TEST_F(StgAdminAgentSystem, TheAgentWorksOnTheServersClassesAndLeavesTheRestToTheServer) {
  ASSERT_TRUE(Type(agent_, "query devclass", "FILECLASS")) << agent_.output();
  ASSERT_TRUE(Type(agent_, "update devclass fileclass mountlimit=2", "BQX2205I")) << agent_.output();
  // The server's catalogue holds the change.
  ASSERT_TRUE(Type(db_.server(), "query devclass fileclass format=detailed", "FILECLASS")) << db_.server().output();
  ASSERT_TRUE(Type(agent_, "delete devclass fileclass", "BQX2354E")) << agent_.output();
  // The agent's storage services find no disk volume of that name on the
  // server's catalogue; the command holds nothing afterwards.
  ASSERT_TRUE(Type(agent_, "vary online somevolume", "BQX2422E")) << agent_.output();
  ASSERT_TRUE(Type(agent_, "vary offline somevolume wait=yes", "BQX2043E")) << agent_.output();
  // A disk volume of the server's: the agent's disk storage does not run,
  // so VARY fails (2032) and holds nothing either.
  ASSERT_TRUE(Type(db_.server(), "define stgpool diskpool disk", "BQX2200I")) << db_.server().output();
  const std::string disk = db_.server().dir() + "/vary1.dsm";
  ASSERT_TRUE(Type(db_.server(), "define volume diskpool " + disk + " formatsize=8", "BQX2206I"))
      << db_.server().output();
  ASSERT_TRUE(Type(agent_, "vary online " + disk, "BQX2032E")) << agent_.output();
  // Nothing is left held: the next commands run, here and on the server.
  ASSERT_TRUE(Type(agent_, "query devclass fileclass", "FILECLASS")) << agent_.output();
  ASSERT_TRUE(Type(db_.server(), "update stgpool filepool maxscratch=12", "BQX2202I")) << db_.server().output();
  // The commands that are the server's answer 3604 here.
  ASSERT_TRUE(Type(agent_, "define devclass other devtype=file", "BQX3604")) << agent_.output();
  ASSERT_TRUE(Type(agent_, "define stgpool other fileclass maxscratch=1", "BQX3604")) << agent_.output();
  ASSERT_TRUE(Type(agent_, "query stgpool", "BQX3604")) << agent_.output();
  ASSERT_TRUE(Type(agent_, "backup devconfig", "BQX3604")) << agent_.output();
  // The agent rewrote its own device configuration after the update.
  std::string written;
  {
    std::ifstream in(agent_.dir() + "/devcnfg.out");
    written.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  EXPECT_NE(written.find("FILECLASS"), std::string::npos) << written;
}

}  // namespace
