// The recovery plan brings this installation back as it is written: a
// server role with a FILE pool and an offsite copy pool holds a client's
// files (backed up by zozclient) and a full database backup; PREPARE writes
// its plan. The disaster takes the server's whole directory and the primary
// volumes. The plan's own commands (in its description) save its stanzas
// as files, and its scripts run as they stand, with an environment that
// names neither the server's directory nor the administrative client: the
// disaster-mode script rebuilds the directory, restores the database and
// starts the server; the normal-mode script restores the primary pool from
// the copy pool. The client then restores its files byte for byte. Before
// that, a script that lacks a stanza file or its administrative client
// stops before it changes anything; and a normal-mode run whose destroyed
// volumes no copy can restore fails instead of ending well.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/node_client.h"
#include "tests/support/process.h"
#include "tests/support/server_role.h"

namespace {

constexpr int kBoundMs = 120000;
const std::string kSupport = std::string(ZOZ_BINARY_DIR) + "/tests/support/";

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

zoztest::ProcResult Admin(const std::string& passwordFile, int port, const std::string& command) {
  zoztest::ProcOptions po;
  po.program = kSupport + "zozadmin";
  po.timeoutMs = kBoundMs;
  return zoztest::RunProgram({"-port=" + std::to_string(port), "-id=joe", "-passwordfile=" + passwordFile, command},
                             po);
}

zoztest::ProcResult Client(const std::string& passwordFile, int port, const std::vector<std::string>& args,
                           const std::string& dir) {
  zoztest::ProcOptions po;
  po.program = kSupport + "zozclient";
  po.dir = dir;
  po.timeoutMs = kBoundMs;
  std::vector<std::string> all = {"-port=" + std::to_string(port), "-node=node1", "-passwordfile=" + passwordFile};
  all.insert(all.end(), args.begin(), args.end());
  return zoztest::RunProgram(all, po);
}

// A recovery script run as a recovery site runs it: its three arguments,
// an environment that names no server directory, option file or client, a
// search path without this build, no input; its output (and that of the
// server it starts) in `output`.
zoztest::ProcResult RunScript(const std::string& script, const std::vector<std::string>& args,
                              const std::string& output, const std::map<std::string, std::string>& env = {}) {
  zoztest::ProcOptions po;
  po.program = script;
  po.timeoutMs = kBoundMs;
  po.outputFile = output;
  po.unsetEnv = {"ZOZUZAR_CONFIG", "ZOZUZAR_DIR", "ZOZADMIN"};
  po.setEnv = env;
  po.setEnv["PATH"] = "/usr/bin:/bin";
  return zoztest::RunProgram(args, po);
}

// The plan file that PREPARE wrote in `plans`.
std::string PlanIn(const std::string& plans) {
  std::string plan;
  for (const auto& entry : std::filesystem::directory_iterator(plans))
    if (entry.path().filename().string().size() == 15) plan = entry.path().string();
  return plan;
}

// Saves the plan's stanzas as files with the commands that the plan's
// description gives (from its "awk" line to the empty line after them).
zoztest::ProcResult SaveStanzas(const std::string& plan) {
  const std::string text = Read(plan);
  const size_t from = text.find("\nawk ");
  const size_t to = text.find("\n\n", from + 1);
  zoztest::ProcOptions po;
  po.program = "/bin/sh";
  po.timeoutMs = kBoundMs;
  if (from == std::string::npos || to == std::string::npos) return zoztest::RunProgram({"-c", "exit 99"}, po);
  return zoztest::RunProgram({"-c", text.substr(from + 1, to - from)}, po);
}

// The process id that the program's lock file names, or 0.
pid_t ProgramPid(const std::string& lockText) {
  const std::string mark = "process ID ";
  size_t at = lockText.find(mark);
  return at == std::string::npos ? 0 : static_cast<pid_t>(std::atol(lockText.c_str() + at + mark.size()));
}

// The server of a script is not this test's child: it is halted, and its
// end waited for on a descriptor of the process; past the bound, or when
// the test ends early, it is killed.
struct ScriptServer {
  pid_t pid = 0;
  ~ScriptServer() {
    if (pid > 0 && kill(pid, 0) == 0) kill(pid, SIGKILL);
  }
  bool HaltedBy(const std::string& passwordFile, int port) {
    Admin(passwordFile, port, "halt");
    bool gone = kill(pid, 0) != 0;
    int ends = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (!gone && ends >= 0) {
      pollfd ended{ends, POLLIN, 0};
      gone = poll(&ended, 1, 60000) == 1;
    }
    if (ends >= 0) close(ends);
    return gone || kill(pid, 0) != 0;
  }
};

class PlanRestoreSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string& d : {dir_, vols_, vault_, plans_, data_})
      ASSERT_EQ(mkdir(d.c_str(), 0700), 0) << d;
    for (const auto& [file, text] : {std::pair{joePw_, "JOESECRET\n"}, std::pair{nodePw_, "NODE1PW\n"}}) {
      std::ofstream(file) << text;
      chmod(file.c_str(), 0600);
    }
  }
  // A server with a FILE pool (one private volume, scratch volumes besides)
  // whose copy pool `copy` (none when empty) backs it up.
  void StartServer(bool copy) {
    zoztest::ServerRoleConfig config;
    config.serverName = "PLANSRV";
    config.extraOptions = "VOLUMEHISTORY volhist.out\n";
    ASSERT_TRUE(server_.Start(config)) << server_.output();
    port_ = server_.port();
    ASSERT_TRUE(zoztest::TypeAndWait(server_, "register admin joe joesecret", "BQX2068I", kBoundMs));
    ASSERT_TRUE(zoztest::TypeAndWait(server_, "grant authority joe classes=system", "BQX2076I", kBoundMs));
    std::vector<std::string> setup = {
        "define devclass fclass devtype=file directory=" + vols_ + " maxcapacity=4M mountlimit=4",
        "define devclass vclass devtype=file directory=" + vault_ + " maxcapacity=4M mountlimit=4",
        "define stgpool fpool fclass maxscratch=20",
        "define volume fpool " + vols_ + "/private1",
        "update copygroup standard standard standard standard type=backup destination=fpool",
        "activate policyset standard standard",
        "register node node1 node1pw",
    };
    if (copy) setup.push_back("define stgpool vpool vclass pooltype=copy maxscratch=20");
    for (const std::string& command : setup) {
      zoztest::ProcResult r = Admin(joePw_, port_, command);
      ASSERT_EQ(r.status, 0) << command << "\n" << r.out << r.err;
    }
  }
  // The client's files: one of several frames, a small one, one line.
  void BackUpFiles() {
    const std::pair<const char*, size_t> files[] = {{"big.bin", 300000}, {"small.bin", 5000}, {"line.txt", 6}};
    std::vector<std::string> names = {"backup"};
    for (const auto& [name, size] : files) {
      zoztest::Bytes bytes = zoztest::Pattern(size, static_cast<uint8_t>(size % 251));
      std::ofstream(data_ + "/" + name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                                 static_cast<std::streamsize>(bytes.size()));
      names.push_back(name);
    }
    zoztest::ProcResult r = Client(nodePw_, port_, names, data_);
    ASSERT_EQ(r.status, 0) << r.out << r.err << server_.output();
  }
  // PREPARE's plan, its stanzas saved as files: the plan's name.
  std::string Prepare() {
    zoztest::ProcResult r = Admin(joePw_, port_, "prepare planprefix=" + plans_ + "/ wait=yes");
    EXPECT_NE(r.out.find("BQX6900I"), std::string::npos) << r.out << r.err;
    const std::string plan = PlanIn(plans_);
    EXPECT_FALSE(plan.empty());
    zoztest::ProcResult saved = SaveStanzas(plan);
    EXPECT_EQ(saved.status, 0) << saved.out << saved.err << Read(plan);
    return plan;
  }
  std::vector<std::string> Args() const { return {"JOE", joePw_, std::to_string(port_)}; }

  zoztest::TempDir top_;
  const std::string dir_ = top_.file("server"), vols_ = top_.file("fvols"), vault_ = top_.file("vault");
  const std::string plans_ = top_.file("plans"), data_ = top_.file("data");
  const std::string joePw_ = top_.file("joe.pw"), nodePw_ = top_.file("node.pw");
  const std::string disaster_ = plans_ + "/RECOVERY.SCRIPT.DISASTER.RECOVERY.MODE";
  const std::string normal_ = plans_ + "/RECOVERY.SCRIPT.NORMAL.MODE";
  zoztest::ServerRole server_{dir_};
  int port_ = 0;
};

TEST_F(PlanRestoreSystem, ThePlansOwnStepsRecoverAFreshDirectoryAndTheClientRestoresItsFiles) {
  ASSERT_NO_FATAL_FAILURE(StartServer(true));
  ASSERT_NO_FATAL_FAILURE(BackUpFiles());
  const std::pair<std::string, const char*> before[] = {
      {"backup stgpool fpool vpool wait=yes", "BQX1214I"},
      {"update volume * access=offsite wherestgpool=vpool", "BQX2207I"},
      {"backup db devclass=vclass type=full wait=yes", "BQX4550I"},
  };
  for (const auto& [command, answer] : before) {
    zoztest::ProcResult r = Admin(joePw_, port_, command);
    ASSERT_NE(r.out.find(answer), std::string::npos) << command << "\n" << r.out << r.err;
  }
  const std::string plan = Prepare();
  ASSERT_EQ(server_.Halt().status, 0) << server_.output();

  // The disaster: the server's directory and the primary volumes are gone.
  std::filesystem::remove_all(dir_);
  for (const auto& entry : std::filesystem::directory_iterator(vols_)) std::filesystem::remove(entry.path());

  // Without a stanza file, or without its administrative client, the
  // script stops at once with its message; the directory stays gone.
  const std::string output = top_.file("recovery.out");
  std::filesystem::remove(plans_ + "/LOG.VOLUMES");
  zoztest::ProcResult ran = RunScript(disaster_, Args(), output);
  EXPECT_NE(ran.status, 0) << Read(output);
  EXPECT_NE(Read(output).find("BQX9565E The stanza file " + plans_ + "/LOG.VOLUMES is missing"), std::string::npos)
      << Read(output);
  EXPECT_FALSE(std::filesystem::exists(dir_));
  ASSERT_EQ(SaveStanzas(plan).status, 0);
  ran = RunScript(disaster_, Args(), output, {{"ZOZADMIN", top_.file("nowhere")}});
  EXPECT_NE(ran.status, 0) << Read(output);
  EXPECT_NE(Read(output).find("BQX9566E The administrative client " + top_.file("nowhere")), std::string::npos)
      << Read(output);
  EXPECT_FALSE(std::filesystem::exists(dir_));

  // The disaster-mode script as it stands.
  ran = RunScript(disaster_, Args(), output);
  ScriptServer server{ProgramPid(Read(dir_ + "/zozuzar.lock"))};
  ASSERT_EQ(ran.status, 0) << Read(output);
  EXPECT_NE(Read(output).find("BQX9572I"), std::string::npos) << Read(output);
  ASSERT_GT(server.pid, 0) << Read(output);
  for (const char* file : {"kvosta.opt", "volhist.out", "devcnfg.out", "kvoameng.txt"})
    EXPECT_TRUE(std::filesystem::exists(dir_ + "/" + file)) << file;

  // The normal-mode script restores the destroyed primary volume from the
  // copy pool onto its replacement.
  const std::string restoreOutput = top_.file("restore.out");
  ran = RunScript(normal_, Args(), restoreOutput);
  const std::string restoreLog = Read(plans_ + "/STGPOOLS.RESTORE.log");
  ASSERT_EQ(ran.status, 0) << Read(restoreOutput) << restoreLog;
  EXPECT_NE(restoreLog.find("BQX1238I Restore of primary storage pool FPOOL ended: 3 files"), std::string::npos)
      << restoreLog;
  EXPECT_TRUE(std::filesystem::exists(vols_ + "/private1@"));

  // The client's files come back byte for byte.
  const std::string back = top_.file("back");
  ASSERT_EQ(mkdir(back.c_str(), 0700), 0);
  zoztest::ProcResult restored = Client(nodePw_, port_, {"restore", back}, top_.path());
  EXPECT_EQ(restored.status, 0) << restored.out << restored.err << Read(output);
  for (const char* name : {"big.bin", "small.bin", "line.txt"}) {
    const std::string original = Read(data_ + "/" + name);
    EXPECT_FALSE(original.empty());
    EXPECT_TRUE(Read(back + data_ + "/" + name) == original) << name;
  }
  EXPECT_TRUE(server.HaltedBy(joePw_, port_)) << Read(output);
}

TEST_F(PlanRestoreSystem, TheNormalModeScriptFailsWhenNoCopyRestoresTheDestroyedVolumes) {
  // No copy pool: the plan's restore of the pool has nothing to read from.
  ASSERT_NO_FATAL_FAILURE(StartServer(false));
  ASSERT_NO_FATAL_FAILURE(BackUpFiles());
  Prepare();
  zoztest::ProcResult r = Admin(joePw_, port_, "update volume * access=destroyed wherestgpool=fpool");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string output = top_.file("restore.out");
  zoztest::ProcResult ran = RunScript(normal_, Args(), output);
  EXPECT_NE(ran.status, 0) << Read(output);
  EXPECT_NE(Read(output).find("BQX9571E"), std::string::npos) << Read(output);
  EXPECT_EQ(Read(output).find("BQX9572I"), std::string::npos) << Read(output);
  EXPECT_EQ(server_.Halt().status, 0) << server_.output();
}

}  // namespace
