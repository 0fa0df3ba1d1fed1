// Library, drive and path definitions in real processes: the built program
// in the server role takes DEFINE LIBRARY, DEFINE DRIVE and DEFINE PATH on
// its console, keeps them across a halt and a start (loaded from its
// catalogue, its device configuration file's lines read past, so nothing is
// defined twice), and writes their lines into that file byte for byte; the
// built program as a storage agent reads such lines from its own file and
// defines the library and drive in memory.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/server_role.h"

namespace {

constexpr int kBoundMs = 60000;

bool Type(zoztest::ServerRole& server, const std::string& command, const std::string& expected) {
  return zoztest::TypeAndWait(server, command, expected, kBoundMs);
}

// What the server wrote since `from`.
std::string Since(zoztest::ServerRole& server, size_t from) {
  return zoztest::OutputSince(server, from);
}

// The output of one command: typed, then everything up to `end`.
std::string Answer(zoztest::ServerRole& server, const std::string& command, const std::string& end) {
  size_t from = server.process()->out().size();
  EXPECT_TRUE(server.process()->writeInput(command + "\n") && server.process()->waitForOutput(end, kBoundMs, from))
      << command << "\n"
      << server.output();
  return Since(server, from);
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(LibraryDefineSystem, DefinitionsSurviveARestartAndTheFileHoldsTheirLines) {
  zoztest::TempDir dir;
  const std::string volumes = dir.file("filevols");
  std::filesystem::create_directories(volumes);
  const std::string lines =
      "DEFINE LIBRARY DEFLIB LIBTYPE=FILE SHARED=YES\n"
      "DEFINE DRIVE DEFLIB DRV1 ONLINE=Yes\n"
      "DEFINE DRIVE DEFLIB DRV2 ONLINE=No\n";
  {
    zoztest::ServerRole server(dir.path());
    ASSERT_TRUE(server.Start()) << server.output();
    ASSERT_TRUE(Type(server, "define library deflib libtype=file shared=yes", "BQX8400I")) << server.output();
    ASSERT_TRUE(Type(server, "define drive deflib drv1", "BQX8404I")) << server.output();
    ASSERT_TRUE(Type(server, "define drive deflib drv2 online=no", "BQX8404I")) << server.output();
    ASSERT_TRUE(Type(server,
                     "define path dbsrv1 drv1 srctype=server desttype=drive library=deflib device=file directory=" +
                         volumes,
                     "BQX1720I"))
        << server.output();
    // Refusals change nothing.
    ASSERT_TRUE(Type(server, "define library deflib libtype=file", "BQX8")) << server.output();
    ASSERT_TRUE(Type(server, "define drive nolib drv1", "BQX8")) << server.output();
    EXPECT_EQ(server.Halt(kBoundMs).status, 0) << server.output();
  }
  const std::string written = dir.read("devcnfg.out");
  EXPECT_NE(written.find("\n" + lines), std::string::npos) << written;
  EXPECT_EQ(Count(written, "DEFINE LIBRARY"), 1u) << written;

  // The restart: loaded from the catalogue, the file's lines read past.
  zoztest::ServerRole again(dir.path());
  ASSERT_TRUE(again.Start()) << again.output();
  EXPECT_EQ(again.output().find("BQX8497"), std::string::npos) << again.output();
  EXPECT_EQ(again.output().find("BQX8498"), std::string::npos) << again.output();
  std::string libs = Answer(again, "query library", "DEFLIB");
  std::string drives = Answer(again, "query drive deflib", "DRV2");
  EXPECT_NE(drives.find("DRV1"), std::string::npos) << drives;
  // The path is there: a second definition is refused, its deletion done.
  ASSERT_TRUE(Type(again,
                   "define path dbsrv1 drv1 srctype=server desttype=drive library=deflib device=file directory=" +
                       volumes,
                   "BQX1723E"))
      << again.output();
  ASSERT_TRUE(Type(again, "delete path dbsrv1 drv1 srctype=server desttype=drive library=deflib", "BQX1722I"))
      << again.output();
  ASSERT_TRUE(Type(again, "delete drive deflib drv2", "BQX8412I")) << again.output();
  EXPECT_EQ(again.Halt(kBoundMs).status, 0) << again.output();
  const std::string rewritten = dir.read("devcnfg.out");
  EXPECT_NE(rewritten.find("\nDEFINE LIBRARY DEFLIB LIBTYPE=FILE SHARED=YES\nDEFINE DRIVE DEFLIB DRV1 ONLINE=Yes\n"),
            std::string::npos)
      << rewritten;
  EXPECT_EQ(rewritten.find("DRV2"), std::string::npos) << rewritten;
  EXPECT_EQ(Count(rewritten, "DEFINE DRIVE"), 1u) << rewritten;
}

// The storage agent defines the library and drive lines of its file in
// memory: they are there for its commands, and written back as read.
TEST(LibraryDefineSystem, TheAgentDefinesItsFilesLibraryAndDriveInMemory) {
  zoztest::AgentsDatabaseServer db;
  ASSERT_TRUE(db.Start("AGENT1")) << db.error();
  zoztest::ServerRole agent;
  zoztest::ServerRoleConfig config;
  config.serverName = "DBSRV";
  config.devconfig = db.agentDevconfig() +
                     "DEFINE LIBRARY AGLIB LIBTYPE=FILE\n"
                     "DEFINE DRIVE AGLIB AGDRV1 ONLINE=Yes\n"
                     "DEFINE PATH AGENT1 AGDRV1 SRCTYPE=SERVER DESTTYPE=DRIVE LIBRARY=AGLIB DEVICE=FILE\n";
  config.args = {"-o", agent.dir() + "/kvosta.opt"};
  ASSERT_TRUE(agent.Start(config)) << agent.output() << db.server().output();
  std::string drives = Answer(agent, "query drive", "AGDRV1");
  EXPECT_NE(drives.find("AGLIB"), std::string::npos) << drives;
  // Not the server's: its catalogue has no such library.
  std::string serverLibs = Answer(db.server(), "query library", "BQX");
  EXPECT_EQ(serverLibs.find("AGLIB"), std::string::npos) << serverLibs;
  EXPECT_EQ(agent.Halt(kBoundMs).status, 0) << agent.output();
  std::string written;
  {
    std::ifstream in(agent.dir() + "/devcnfg.out");
    written.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  EXPECT_NE(written.find("DEFINE LIBRARY AGLIB LIBTYPE=FILE\nDEFINE DRIVE AGLIB AGDRV1 ONLINE=Yes\n"),
            std::string::npos)
      << written;
  db.server().Halt(kBoundMs);
}

// A library of another type is defined on the console too: a MANUAL
// library with a drive.
TEST(LibraryDefineSystem, AManualLibraryAndItsDriveOnTheConsole) {
  zoztest::ServerRole server;
  ASSERT_TRUE(server.Start()) << server.output();
  ASSERT_TRUE(Type(server, "define library manlib libtype=manual", "BQX8400I")) << server.output();
  ASSERT_TRUE(Type(server, "define drive manlib mdrive", "BQX8404I")) << server.output();
  ASSERT_TRUE(Type(server, "query library manlib", "MANLIB")) << server.output();
  EXPECT_EQ(server.Halt(kBoundMs).status, 0) << server.output();
}

}  // namespace
