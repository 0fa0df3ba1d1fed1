// A database volume lost and replaced by a file of zeros of its size: the
// server role in ROLLFORWARD mode has a full backup and went on after it;
// RESTORE DB to the latest state onto the replacement volume gives the
// volume its volume manager's area again, restores and rolls forward, and
// answers 4637 only because the database it made starts: the restarted
// server holds the rows of the backup and those after it.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/server_role.h"

namespace {

constexpr int kBoundMs = 60000;

bool Type(zoztest::ServerRole& server, const std::string& command, const std::string& expected) {
  return zoztest::TypeAndWait(server, command, expected, kBoundMs);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(DbRestoreReplacement, ARollForwardOntoAZeroFilledVolumeMakesADatabaseThatStarts) {
  zoztest::TempDir dir;
  std::filesystem::create_directories(dir.file("dbbvols"));
  zoztest::ServerRoleConfig config;
  config.extraOptions = "VOLUMEHISTORY volhist.out\n";
  {
    zoztest::ServerRole server(dir.path());
    ASSERT_TRUE(server.Start(config)) << server.output();
    ASSERT_TRUE(Type(server, "define devclass dbbclass devtype=file directory=" + dir.file("dbbvols"), "BQX2203I"))
        << server.output();
    ASSERT_TRUE(Type(server, "set logmode rollforward", "BQX2294I")) << server.output();
    ASSERT_TRUE(Type(server, "define domain repl1", "BQX1500I")) << server.output();
    size_t from = server.process()->out().size();
    ASSERT_TRUE(server.process()->writeInput("backup db devclass=dbbclass type=full\n"));
    ASSERT_TRUE(server.process()->waitForOutput("BQX4550I", kBoundMs, from)) << server.output();
    ASSERT_TRUE(server.process()->waitForOutput("BQX0986I", kBoundMs, from)) << server.output();
    ASSERT_TRUE(Type(server, "define domain repl2", "BQX1500I")) << server.output();
    ASSERT_EQ(server.Halt(kBoundMs).status, 0) << server.output();
  }
  config.devconfig = ReadFile(dir.file("devcnfg.out"));

  // The replacement: a file of zeros of the lost volume's size.
  const std::string db = dir.file("db.dsm");
  const std::uintmax_t size = std::filesystem::file_size(db);
  std::filesystem::remove(db);
  {
    std::ofstream out(db, std::ios::binary);
    std::vector<char> zeros(1 << 20, 0);
    for (std::uintmax_t at = 0; at < size; at += zeros.size())
      out.write(zeros.data(), static_cast<std::streamsize>(std::min<std::uintmax_t>(zeros.size(), size - at)));
  }
  std::filesystem::permissions(db, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  std::ofstream(dir.file("devcnfg.out")) << config.devconfig;
  zoztest::ProcOptions options;
  options.dir = dir.path();
  options.setEnv["ZOZUZAR_DIR"] = dir.path();
  options.unsetEnv.push_back("ZOZUZAR_CONFIG");
  options.timeoutMs = 120000;
  zoztest::ProcResult restored = zoztest::RunProgram({"-serverrole", "restore", "db"}, options);
  ASSERT_EQ(restored.status, 0) << restored.out << restored.err;
  EXPECT_NE(zoztest::Flat(restored.out).find("BQX4637I"), std::string::npos) << restored.out;

  zoztest::ServerRole server(dir.path());
  ASSERT_TRUE(server.Start(config)) << server.output();
  EXPECT_TRUE(Type(server, "query domain repl1", "REPL1")) << server.output();
  EXPECT_TRUE(Type(server, "query domain repl2", "REPL2")) << server.output();
  EXPECT_EQ(server.Halt(kBoundMs).status, 0) << server.output();
}

}  // namespace
