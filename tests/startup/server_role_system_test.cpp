// The built program in the server role, started in a temporary directory
// with its own option and device configuration files: the first start
// formats its database, later starts open it, HALT and SIGTERM end it with
// 991, a start after SIGKILL recovers; a volume that is missing or in the
// way stops the start with its message and nothing formatted over.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>

#include "tests/support/process.h"
#include "tests/support/server_role.h"

namespace {

using zoztest::Flat;
using zoztest::ServerRole;

bool Has(const std::string& output, const char* id) { return Flat(output).find(id) != std::string::npos; }

int64_t FileSize(const std::string& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  return ec ? -1 : static_cast<int64_t>(size);
}

TEST(ServerRoleProgram, FirstStartFormatsLaterStartsOpenAndRecover) {
  zoztest::TempDir dir;
  {
    ServerRole server(dir.path());
    ASSERT_TRUE(server.Start()) << server.output();
    EXPECT_TRUE(Has(server.output(), "BQX0992I")) << server.output();
    EXPECT_EQ(FileSize(dir.file("log.dsm")), 17 * 1024 * 1024);
    EXPECT_EQ(FileSize(dir.file("db.dsm")), 17 * 1024 * 1024);
    EXPECT_TRUE(dir.exists("zozuzar.dsk"));
    zoztest::ProcResult r = server.Halt();
    EXPECT_FALSE(r.timedOut) << server.output();
    EXPECT_EQ(r.status, 0) << server.output();
    EXPECT_TRUE(Has(server.output(), "BQX0991I")) << server.output();
    EXPECT_FALSE(dir.exists("zozuzar.lock"));
  }
  {
    // Opened, not formatted again; a stop signal ends it the same way.
    ServerRole server(dir.path());
    ASSERT_TRUE(server.Start()) << server.output();
    EXPECT_FALSE(Has(server.output(), "BQX0992I")) << server.output();
    EXPECT_TRUE(Has(server.output(), "BQX0352I")) << server.output();
    zoztest::ProcResult r = server.Terminate();
    EXPECT_FALSE(r.timedOut) << server.output();
    EXPECT_TRUE(Has(server.output(), "BQX0991I")) << server.output();
  }
  {
    ServerRole server(dir.path());
    ASSERT_TRUE(server.Start()) << server.output();
    zoztest::ProcResult r = server.Kill();
    EXPECT_EQ(r.signal, SIGKILL);
  }
  {
    // After the kill (its lock file left behind) the next start recovers.
    ServerRole server(dir.path());
    ASSERT_TRUE(server.Start()) << server.output();
    EXPECT_TRUE(Has(server.output(), "BQX0352I")) << server.output();
    zoztest::ProcResult r = server.Halt();
    EXPECT_EQ(r.status, 0) << server.output();
  }
}

TEST(ServerRoleProgram, FormatAndExtendDbOfTheProgramMakeADatabaseItServes) {
  zoztest::TempDir dir;
  for (const char* name : {"kvoameng.txt", "kvoen_us.txt"})
    std::filesystem::copy_file(std::string(ZOZ_BINARY_DIR) + "/" + name, dir.file(name));
  dir.write("kvosta.opt", "COMMMETHOD NONE\n");
  for (auto [name, mb] : {std::pair{"log1.dsm", 9}, std::pair{"db1.dsm", 9}, std::pair{"db2.dsm", 5}}) {
    dir.write(name, "");
    std::filesystem::resize_file(dir.file(name), static_cast<uintmax_t>(mb) << 20);
  }
  zoztest::ProcOptions options;
  options.dir = dir.path();
  options.setEnv["ZOZUZAR_DIR"] = dir.path();
  options.unsetEnv.push_back("ZOZUZAR_CONFIG");
  options.timeoutMs = 60000;
  zoztest::ProcResult r = zoztest::RunProgram({"format", "1", "log1.dsm", "1", "db1.dsm"}, options);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "BQX0992I")) << r.out;
  r = zoztest::RunProgram({"extend", "db", "db2.dsm", "4"}, options);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "BQX2248I")) << r.out;

  // The server role opens what the modes made (the FORMAT's own volumes).
  ServerRole server(dir.path());
  ASSERT_TRUE(server.Start()) << server.output();
  EXPECT_FALSE(dir.exists("db.dsm"));
  EXPECT_EQ(server.Halt().status, 0) << server.output();
}

TEST(ServerRoleProgram, AFileInTheWayIsNeverFormattedOver) {
  zoztest::TempDir dir;
  dir.write("db.dsm", "precious");
  ServerRole server(dir.path());
  zoztest::ServerRoleConfig config;
  config.startTimeoutMs = 20000;
  EXPECT_FALSE(server.Start(config));
  zoztest::ProcResult r = server.Kill();
  EXPECT_FALSE(Has(server.output(), "BQX0993I")) << server.output();
  EXPECT_TRUE(Has(server.output(), "db.dsm")) << server.output();
  EXPECT_EQ(dir.read("db.dsm"), "precious");
  EXPECT_FALSE(dir.exists("zozuzar.dsk"));
  EXPECT_FALSE(dir.exists("log.dsm"));
}

TEST(ServerRoleProgram, AMissingVolumeStopsTheStart) {
  zoztest::TempDir dir;
  // A volume list that names a volume no longer there.
  dir.write("zozuzar.dsk", dir.file("log.dsm") + "\n" + dir.file("db.dsm") + "\n");
  ServerRole server(dir.path());
  zoztest::ServerRoleConfig config;
  config.startTimeoutMs = 20000;
  EXPECT_FALSE(server.Start(config));
  server.Kill();
  EXPECT_FALSE(Has(server.output(), "BQX0993I")) << server.output();
  EXPECT_FALSE(dir.exists("db.dsm"));
  EXPECT_FALSE(dir.exists("log.dsm"));
}

}  // namespace

#include "startup/kvoserv_int.h"

namespace {

// Two SETOPTs typed on the console of a running server, the option file's
// last line without its newline: the restarted program reads the file they
// leave without 0902E and runs with both values.
TEST(ServerRoleProgram, TheOptionFileOfTwoSetoptsIsReadByTheNextStart) {
  zoztest::TempDir dir;
  auto type = [](ServerRole& server, const std::string& command, const char* expected) {
    return zoztest::TypeAndWait(server, command, expected, 30000);
  };
  int port = 0;
  {
    ServerRole server(dir.path());
    zoztest::ServerRoleConfig config;
    config.extraOptions = "IDLETIMEOUT 15";
    ASSERT_TRUE(server.Start(config)) << server.output();
    port = server.port();
    ASSERT_TRUE(type(server, "setopt txngroupmax 300", "BQX4702I")) << server.output();
    ASSERT_TRUE(type(server, "setopt movebatchsize 40", "BQX4700I")) << server.output();
    EXPECT_EQ(server.Halt().status, 0) << server.output();
  }
  std::string written = dir.read("kvosta.opt");
  EXPECT_NE(written.find("IDLETIMEOUT 15\nTXNGROUPMAX 300\nMOVEBATCHSIZE 40\n"), std::string::npos) << written;
  // The next start reads that very file (a start through the fixture would
  // write a fresh one), on the port it names.
  std::filesystem::copy_file(dir.file("kvosta.opt"), dir.file("kept.opt"));
  ServerRole server(dir.path());
  zoztest::ServerRoleConfig config;
  config.args = {"-serverrole", "-o", dir.file("kept.opt")};
  config.port = port;
  ASSERT_TRUE(server.Start(config)) << server.output();
  EXPECT_FALSE(Has(server.output(), "BQX0902E")) << server.output();
  ASSERT_TRUE(type(server, "query option", "MoveBatchSize")) << server.output();
  std::string shown = server.Console(300);
  for (const char* setting : {"TxnGroupMax\\s+300\\b", "MoveBatchSize\\s+40\\b", "IdleTimeOut\\s+15\\b"})
    EXPECT_TRUE(std::regex_search(shown, std::regex(setting))) << setting << "\n" << shown;
  EXPECT_EQ(server.Halt().status, 0) << server.output();
}

TEST(RoleWord, OnlyAFirstRoleWordIsTakenAndTheRestMovesDown) {
  std::string w0 = "zozuzar", w1 = "-serverrole", w2 = "-o", w3 = "x.opt", w4 = "normal";
  char* argv[] = {w0.data(), w1.data(), w2.data(), w3.data(), w4.data(), nullptr};
  int argc = 5;
  EXPECT_EQ(kvoserv::TakeRoleWord(&argc, argv), 1);
  ASSERT_EQ(argc, 4);
  EXPECT_STREQ(argv[1], "-o");
  EXPECT_STREQ(argv[3], "normal");
  EXPECT_EQ(argv[4], nullptr);
  // Anywhere else it is no role word (and the agent's command line stays).
  char* later[] = {w0.data(), w4.data(), w1.data(), nullptr};
  argc = 3;
  EXPECT_EQ(kvoserv::TakeRoleWord(&argc, later), 0);
  EXPECT_EQ(argc, 3);
  char* alone[] = {w0.data(), nullptr};
  argc = 1;
  EXPECT_EQ(kvoserv::TakeRoleWord(&argc, alone), 0);
}

}  // namespace

namespace {

// The server role in `dir` with an option file of its own (no TCP/IP) that
// names `devconfig` as its device configuration file.
std::unique_ptr<zoztest::Process> StartWithDevconfig(zoztest::TempDir& dir, const std::string& devconfig) {
  for (const char* name : {"kvoameng.txt", "kvoen_us.txt"})
    std::filesystem::copy_file(std::string(ZOZ_BINARY_DIR) + "/" + name, dir.file(name),
                               std::filesystem::copy_options::skip_existing);
  dir.write("kvosta.opt", "COMMMETHOD NONE\nSERVERNAME NEWSRV\nDEVCONFIG " + devconfig + "\n");
  zoztest::ProcOptions options;
  options.dir = dir.path();
  options.setEnv["ZOZUZAR_DIR"] = dir.path();
  options.unsetEnv.push_back("ZOZUZAR_CONFIG");
  options.keepInput = true;
  options.timeoutMs = 60000;
  return std::make_unique<zoztest::Process>(std::vector<std::string>{"-serverrole"}, options);
}

}  // namespace

TEST(ServerRoleProgram, ANewServerStartsBeforeItsDeviceConfigurationFileExists) {
  zoztest::TempDir dir;
  auto server = StartWithDevconfig(dir, "devcnfg.out");
  ASSERT_TRUE(server->waitForOutput("BQX0993I", 60000)) << server->out();
  EXPECT_TRUE(Has(server->out(), "BQX71d6W Device configuration file devcnfg.out does not exist yet")) << server->out();
  EXPECT_FALSE(Has(server->out(), "BQX1437E")) << server->out();
  // The first change that rewrites the files writes it.
  std::filesystem::create_directory(dir.file("fvols"));
  size_t from = server->out().size();
  server->writeInput("define devclass fclass devtype=file directory=" + dir.file("fvols") + "\n");
  ASSERT_TRUE(server->waitForOutput("BQX2203I", 60000, from)) << server->out();
  for (int i = 0; i < 600 && dir.read("devcnfg.out").find("FCLASS") == std::string::npos; ++i)
    server->waitForOutput(std::string(1, '\x01'), 50);
  EXPECT_NE(dir.read("devcnfg.out").find("FCLASS"), std::string::npos);
  server->writeInput("halt\n");
  zoztest::ProcResult r = server->wait(60000);
  EXPECT_EQ(r.status, 0) << r.out;
}

TEST(ServerRoleProgram, AStartThatCannotGoOnEndsWithItsReasonAndTheEndMessage) {
  // A device configuration "file" that is a directory cannot be used.
  zoztest::TempDir dir;
  std::filesystem::create_directory(dir.file("devcnfg.out"));
  auto server = StartWithDevconfig(dir, "devcnfg.out");
  zoztest::ProcResult r = server->wait(60000);
  EXPECT_FALSE(r.timedOut);
  EXPECT_NE(r.status, 0) << r.out;
  const std::string out = Flat(r.out);
  EXPECT_TRUE(Has(out, "BQX1437E")) << r.out;
  const size_t reason = out.find("BQX1437E");
  const size_t cannot = out.find("BQX71d5E");
  const size_t end = out.find("BQX0991I");
  ASSERT_NE(cannot, std::string::npos) << r.out;
  ASSERT_NE(end, std::string::npos) << r.out;
  EXPECT_LT(reason, cannot);
  EXPECT_LT(cannot, end);
  EXPECT_FALSE(Has(out, "BQX0993I")) << r.out;
}

// The console wraps a message at blanks only: a path longer than the line
// stands whole where it begins, so that it can be copied as printed,
// whatever the length of the temporary folder. The banner of the role.
TEST(ServerRoleProgram, AConsoleLineNeverBreaksAPathItNames) {
  zoztest::TempDir dir;
  std::string folder = dir.file("a-folder-whose-name-is-long-enough-to-pass-the-width-of-any-console-line");
  std::filesystem::create_directory(folder);
  const std::string path = folder + "/devconfig-copy-98844349.out";
  ASSERT_GT(path.size(), 100u);
  ServerRole server(dir.path());
  ASSERT_TRUE(server.Start()) << server.output();
  size_t from = server.output().size();
  ASSERT_TRUE(server.process()->writeInput("backup devconfig filenames=" + path + "\n"));
  ASSERT_TRUE(server.process()->waitForOutput("BQX2393I", 60000, from)) << server.output();
  // The path and the line end after it may come in separate reads: wait
  // for both.
  EXPECT_TRUE(server.process()->waitForOutput(path + ".\n", 60000, from)) << server.output().substr(from);
  const std::string shown = server.output().substr(from);
  EXPECT_NE(shown.find("command: BACKUP DEVCONFIG filenames=" + path + "\n"), std::string::npos) << shown;
  // The start-up banner of the server role names its own features, not the
  // storage agent's.
  EXPECT_TRUE(Has(server.output(), "BQX8004I")) << server.output();
  EXPECT_FALSE(Has(server.output(), "BQX8000I")) << server.output();
  EXPECT_NE(server.output().find("* Database server of storage agents"), std::string::npos) << server.output();
  EXPECT_EQ(server.output().find("* Storage agent moving client data"), std::string::npos) << server.output();
  EXPECT_EQ(server.Halt().status, 0) << server.output();
}
