// Database restore in the real program: the server role backs its database
// up to FILE volumes between steps of definitions, is halted, and the
// stand-alone RESTORE mode restores the database of one backup, of a full
// backup and its incremental, and to a date from the volume history file;
// the restarted server then holds exactly the definitions of that backup.
// The sequence checks refuse an incremental that does not follow, and a
// restore that did not end keeps the server from starting until it is run
// again.
#include <signal.h>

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

bool Backup(zoztest::ServerRole& server, const std::string& type) {
  size_t from = server.process()->out().size();
  return server.process()->writeInput("backup db devclass=dbbclass type=" + type + "\n") &&
         server.process()->waitForOutput(type == "full" ? "BQX4550I" : "BQX4551I", kBoundMs, from) &&
         server.process()->waitForOutput("BQX0986I", kBoundMs, from);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The volumes of the database backups in the history file, in order.
std::vector<std::string> BackupVolumes(const std::string& path, size_t count) {
  std::vector<std::string> volumes;
  for (int i = 0; i < 600; ++i) {
    volumes.clear();
    std::istringstream lines(ReadFile(path));
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream words(line);
      std::string date, time, type, series, op, seq, cls, volume;
      if (!(words >> date >> time >> type >> series >> op >> seq >> cls >> volume)) continue;
      if (type == "BACKUPFULL" || type == "BACKUPINCR") volumes.push_back(volume);
    }
    if (volumes.size() >= count) break;
    usleep(50000);
  }
  return volumes;
}

class DbRestoreSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    volumes_ = dir_.file("dbbvols");
    std::filesystem::create_directories(volumes_);
    history_ = dir_.file("volhist.out");
    config_.extraOptions = "VOLUMEHISTORY " + history_ + "\n";
  }

  // RESTORE DB with `args`; the device configuration of the backups is put
  // back first (a start of the server role writes its own).
  zoztest::ProcResult Restore(const std::vector<std::string>& args) {
    std::ofstream(dir_.file("devcnfg.out")) << devconfig_;
    zoztest::ProcOptions options;
    options.dir = dir_.path();
    options.setEnv["ZOZUZAR_DIR"] = dir_.path();
    options.unsetEnv.push_back("ZOZUZAR_CONFIG");
    options.timeoutMs = 120000;
    std::vector<std::string> all = {"-serverrole", "restore", "db"};
    all.insert(all.end(), args.begin(), args.end());
    return zoztest::RunProgram(all, options);
  }

  // Starts the server on the restored database and checks which of the
  // domains D1 to D3 it holds.
  void ExpectDomains(int present) {
    zoztest::ServerRole server(dir_.path());
    zoztest::ServerRoleConfig config = config_;
    config.devconfig = devconfig_;
    ASSERT_TRUE(server.Start(config)) << server.output();
    for (int i = 1; i <= 3; ++i) {
      const std::string name = "rsd" + std::to_string(i);
      if (i <= present)
        EXPECT_TRUE(Type(server, "query domain " + name, "RSD" + std::to_string(i))) << server.output();
      else
        EXPECT_TRUE(Type(server, "query domain " + name, "BQX2034E")) << server.output();
    }
    EXPECT_EQ(server.Halt(kBoundMs).status, 0) << server.output();
  }

  zoztest::TempDir dir_;
  std::string volumes_, history_, devconfig_;
  zoztest::ServerRoleConfig config_;
};

TEST_F(DbRestoreSystem, RestoresExactlyTheDatabaseOfTheBackup) {
  {
    zoztest::ServerRole server(dir_.path());
    ASSERT_TRUE(server.Start(config_)) << server.output();
    ASSERT_TRUE(Type(server, "define devclass dbbclass devtype=file directory=" + volumes_, "BQX2203I"))
        << server.output();
    ASSERT_TRUE(Type(server, "define domain rsd1", "BQX1500I")) << server.output();
    ASSERT_TRUE(Backup(server, "full")) << server.output();
    ASSERT_TRUE(Type(server, "define domain rsd2", "BQX1500I")) << server.output();
    ASSERT_TRUE(Backup(server, "incremental")) << server.output();
    ASSERT_TRUE(Type(server, "define domain rsd3", "BQX1500I")) << server.output();
    ASSERT_EQ(server.Halt(kBoundMs).status, 0) << server.output();
  }
  devconfig_ = ReadFile(dir_.file("devcnfg.out"));
  ASSERT_NE(devconfig_.find("DBBCLASS"), std::string::npos) << devconfig_;
  std::vector<std::string> volumes = BackupVolumes(history_, 2);
  ASSERT_EQ(volumes.size(), 2u) << ReadFile(history_);
  const std::string& full = volumes[0];
  const std::string& incremental = volumes[1];

  // The keyword checks refuse before anything is read.
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  } refused[] = {
      {{"totime=10:00"}, "BQX2355E"},
      {{"commit=yes"}, "BQX2355E"},
      {{"todate=today", "devclass=dbbclass"}, "BQX2356E"},
      {{"dbvol=" + dir_.file("db.dsm"), "source=dbsnapshot"}, "BQX2356E"},
      {{"xyz"}, "BQX2023E"},
      {{"devclass=disk"}, "BQX2360E"},
      // To the latest state: the log is in NORMAL mode; a log volume is no
      // database volume.
      {{}, "BQX4611E"},
      {{"dbvol=" + dir_.file("log.dsm")}, "BQX4610E"},
  };
  for (const Case& c : refused) {
    zoztest::ProcResult r = Restore(c.args);
    ASSERT_FALSE(r.timedOut);
    EXPECT_NE(r.out.find(c.expected), std::string::npos) << c.expected << "\n" << r.out << r.err;
  }
  zoztest::ProcResult reset = Restore({"resetdbaccess"});
  EXPECT_EQ(reset.status, 0) << reset.out << reset.err;

  // PREVIEW lists the volumes to a date and changes nothing.
  zoztest::ProcResult preview = Restore({"todate=today", "preview=yes"});
  EXPECT_EQ(preview.status, 0) << preview.out << preview.err;
  EXPECT_NE(preview.out.find("BQX4620I"), std::string::npos) << preview.out;
  EXPECT_TRUE(zoztest::ConsoleHas(preview.out, full)) << preview.out;
  EXPECT_TRUE(zoztest::ConsoleHas(preview.out, incremental)) << preview.out;
  ExpectDomains(3);

  // The full backup alone.
  zoztest::ProcResult one = Restore({"devclass=dbbclass", "volumenames=" + full, "commit=yes"});
  ASSERT_EQ(one.status, 0) << one.out << one.err;
  EXPECT_NE(one.out.find("BQX4631I"), std::string::npos) << one.out;
  ExpectDomains(1);

  // An incremental that does not follow the backup restored before is
  // refused, and the restore that did not end keeps the server down.
  zoztest::ProcResult out = Restore({"devclass=dbbclass", "volumenames=" + incremental, "commit=yes"});
  EXPECT_NE(out.status, 0);
  EXPECT_NE(out.out.find("BQX4650E"), std::string::npos) << out.out << out.err;
  {
    zoztest::ServerRole server(dir_.path());
    zoztest::ServerRoleConfig config = config_;
    config.devconfig = devconfig_;
    config.startTimeoutMs = 20000;
    EXPECT_FALSE(server.Start(config)) << server.output();
    server.Kill(kBoundMs);
  }

  // The full backup without commit, then its incremental with it.
  zoztest::ProcResult first = Restore({"devclass=dbbclass", "volumenames=" + full, "commit=no"});
  EXPECT_NE(first.out.find("BQX4633I"), std::string::npos) << first.out << first.err;
  zoztest::ProcResult second = Restore({"devclass=dbbclass", "volumenames=" + incremental, "commit=yes"});
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  ExpectDomains(2);

  // To a date from the volume history file: the full backup and its
  // incremental. The history file lost, the volumes named still serve.
  zoztest::ProcResult toDate = Restore({"todate=today"});
  ASSERT_EQ(toDate.status, 0) << toDate.out << toDate.err;
  EXPECT_NE(toDate.out.find("BQX4635I"), std::string::npos) << toDate.out;
  ExpectDomains(2);

  // Killed while it writes the pages, and after the pages while the new log
  // is formatted and the point in time established: the server does not
  // start; the same restore run again completes.
  for (const char* stage : {"BQX4638I", "BQX4641I"}) {
    std::ofstream(dir_.file("devcnfg.out")) << devconfig_;
    zoztest::ProcOptions options;
    options.dir = dir_.path();
    options.setEnv["ZOZUZAR_DIR"] = dir_.path();
    options.unsetEnv.push_back("ZOZUZAR_CONFIG");
    zoztest::Process restore({"-serverrole", "restore", "db", "todate=today"}, options);
    restore.waitForOutput(stage, kBoundMs);
    restore.signal(SIGKILL);
    zoztest::ProcResult killed = restore.wait(kBoundMs);
    ASSERT_FALSE(killed.timedOut) << stage;
    if (killed.signal != SIGKILL) continue;  // it ended first
    zoztest::ServerRole server(dir_.path());
    zoztest::ServerRoleConfig config = config_;
    config.devconfig = devconfig_;
    config.startTimeoutMs = 20000;
    EXPECT_FALSE(server.Start(config)) << stage << "\n" << server.output();
    server.Kill(kBoundMs);
    zoztest::ProcResult again = Restore({"todate=today"});
    ASSERT_EQ(again.status, 0) << stage << "\n" << again.out << again.err;
  }
  ExpectDomains(2);
  std::filesystem::remove(history_);
  std::ofstream(dir_.file("vols.txt")) << full << "\n";
  zoztest::ProcResult listed = Restore({"devclass=dbbclass", "volumenames=file:" + dir_.file("vols.txt"), "commit=yes"});
  ASSERT_EQ(listed.status, 0) << listed.out << listed.err;
  ExpectDomains(1);
}

}  // namespace
