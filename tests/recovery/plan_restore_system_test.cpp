// The recovery plan brings this installation back: a server role with a
// FILE pool holds a node's file and a full database backup; PREPARE writes
// its plan; the server's directory is emptied of its database, option file,
// volume history and device configuration; the plan is split into its
// stanza files (recovery/README.md, "Running the recovery plan") and its
// disaster-mode script is run as it stands. The server role comes up on the
// restored database and the node restores its file byte for byte.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/node_client.h"
#include "tests/support/process.h"
#include "tests/support/server_role.h"

namespace {

constexpr int kBoundMs = 120000;

bool Type(zoztest::ServerRole& server, const std::string& command, const std::string& expected) {
  return zoztest::TypeAndWait(server, command, expected, kBoundMs);
}

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

zoztest::ProcResult Admin(const std::string& passwordFile, int port, const std::string& command) {
  zoztest::ProcOptions po;
  po.program = std::string(ZOZ_BINARY_DIR) + "/tests/support/zozadmin";
  po.timeoutMs = kBoundMs;
  return zoztest::RunProgram({"-port=" + std::to_string(port), "-id=joe", "-passwordfile=" + passwordFile, command},
                             po);
}

// Signs `node` on as NODE1 on `port`: true when it is signed on.
bool SignOn(zoztest::NodeClient& node, int port) {
  if (!node.Connect(port)) return false;
  zoztest::NodeSignOnOptions o;
  o.name = "NODE1";
  o.password = "NODE1PW";
  return node.SignOn(o);
}

// The process id that the program's lock file names, or 0.
pid_t ProgramPid(const std::string& lockText) {
  const std::string mark = "process ID ";
  size_t at = lockText.find(mark);
  return at == std::string::npos ? 0 : static_cast<pid_t>(std::atol(lockText.c_str() + at + mark.size()));
}

TEST(PlanRestoreSystem, ThePlansDisasterScriptBringsTheServerBackOnItsRestoredDatabase) {
  zoztest::TempDir top;
  const std::string dir = top.file("server");
  const std::string vols = top.file("fvols");
  const std::string plans = top.file("plans");
  for (const std::string& d : {dir, vols, plans}) ASSERT_EQ(mkdir(d.c_str(), 0700), 0) << d;
  const std::string joePw = top.file("joe.pw");
  std::ofstream(joePw) << "JOESECRET\n";
  chmod(joePw.c_str(), 0600);

  zoztest::ServerRole server(dir);
  zoztest::ServerRoleConfig config;
  config.serverName = "PLANSRV";
  config.extraOptions = "VOLUMEHISTORY volhist.out\n";
  ASSERT_TRUE(server.Start(config)) << server.output();
  const int port = server.port();
  const std::pair<std::string, const char*> setup[] = {
      {"register admin joe joesecret", "BQX2068I"},
      {"grant authority joe classes=system", "BQX2076I"},
      {"define devclass fclass devtype=file directory=" + vols + " maxcapacity=4M mountlimit=4", "BQX2203I"},
      {"define stgpool fpool fclass maxscratch=20", "BQX2200I"},
      {"update copygroup standard standard standard standard type=backup destination=fpool", "BQX1532I"},
      {"activate policyset standard standard", "BQX1519I"},
      {"register node node1 node1pw", "BQX2060I"},
  };
  for (const auto& [command, answer] : setup) ASSERT_TRUE(Type(server, command, answer)) << command << server.output();

  // The node's file, then the database backup and the plan.
  const zoztest::Bytes data = zoztest::Pattern(90000, 3);
  {
    zoztest::NodeClient node;
    ASSERT_TRUE(SignOn(node, port)) << server.output();
    ASSERT_TRUE(node.BeginTxn());
    zoztest::FSAddFields fs;
    fs.name = "/fs";
    ASSERT_TRUE(node.Send(zoztest::FSAddVerb(fs)));
    auto added = node.EndTxn(1, false, kBoundMs);
    ASSERT_TRUE(added && added->vote == 1) << server.output();
    zoztest::EndTxnAnswer end;
    std::vector<zoztest::Verb> spaces = node.Query(zoztest::FSQryVerb("NODE1", "/fs"), &end);
    ASSERT_EQ(spaces.size(), 1u) << server.output();
    zoztest::BackupPolicy policy = zoztest::QueryBackupPolicy(node, "NODE1");
    ASSERT_TRUE(policy.found) << server.output();
    ASSERT_TRUE(node.BeginTxn());
    zoztest::BackInsFields f;
    f.fsId = zoztest::FourAt(spaces[0].bytes, 8);
    f.mcId = policy.mcId;
    f.cgId = policy.cgId;
    f.hl = "/d";
    f.ll = "/file";
    f.owner = "owner";
    f.objInfo = zoztest::ToBytes("attrs");
    ASSERT_TRUE(node.BackIns(f, data, true, false)) << server.output();
    auto stored = node.EndTxn(1, false, kBoundMs);
    ASSERT_TRUE(stored && stored->vote == 1) << server.output();
    node.SignOff();
  }
  ASSERT_TRUE(Type(server, "backup db devclass=fclass type=full", "BQX4550I")) << server.output();
  zoztest::ProcResult prepared = Admin(joePw, port, "prepare planprefix=" + plans + "/ wait=yes");
  ASSERT_NE(prepared.out.find("BQX6900I"), std::string::npos) << prepared.out << server.output();
  ASSERT_EQ(server.Halt().status, 0) << server.output();

  // The server's directory keeps only the message repositories.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name != "kvoameng.txt" && name != "kvoen_us.txt") std::filesystem::remove_all(entry.path());
  }

  // The plan's stanzas as files, with the command recovery/README.md gives.
  std::string planFile;
  for (const auto& entry : std::filesystem::directory_iterator(plans)) planFile = entry.path().string();
  ASSERT_FALSE(planFile.empty());
  zoztest::ProcOptions awk;
  awk.program = "/bin/sh";
  awk.timeoutMs = kBoundMs;
  zoztest::ProcResult split = zoztest::RunProgram(
      {"-c",
       "awk -v prefix=\"$1\" '/^begin /{f=prefix $2; s=($3==\"script\"); getline; next} "
       "/^end /{if(f!=\"\"){close(f); if(s) system(\"chmod 700 \\\"\" f \"\\\"\")}; f=\"\"; next} "
       "f!=\"\"{print > f}' \"$2\"",
       "split", plans + "/", planFile},
      awk);
  ASSERT_EQ(split.status, 0) << split.out << split.err;
  const std::string script = plans + "/RECOVERY.SCRIPT.DISASTER.RECOVERY.MODE";
  ASSERT_TRUE(std::filesystem::exists(script)) << Read(planFile);

  // The disaster-mode script as it stands: its server's output goes with
  // the script's into one file. Enter is pressed once the server answers.
  zoztest::ProcOptions po;
  po.program = script;
  po.dir = top.path();
  po.keepInput = true;
  po.timeoutMs = 300000;
  po.outputFile = top.file("recovery.out");
  po.unsetEnv = {"ZOZUZAR_CONFIG", "ZOZUZAR_DIR"};
  zoztest::Process recovery({"JOE", joePw, std::to_string(port)}, po);
  // The server answers once it has started; between tries the test waits
  // for the restore and the start to change the server's directory.
  bool up = false;
  int changes = inotify_init1(IN_CLOEXEC);
  if (changes >= 0) inotify_add_watch(changes, dir.c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO);
  const auto upBy = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!(up = Admin(joePw, port, "query status").status == 0) && std::chrono::steady_clock::now() < upBy) {
    pollfd ready{changes, POLLIN, 0};
    if (poll(&ready, 1, 250) == 1) {
      char events[4096];
      (void)!read(changes, events, sizeof events);
    }
  }
  if (changes >= 0) close(changes);
  recovery.writeInput("\n");
  zoztest::ProcResult ran = recovery.wait(300000);
  EXPECT_FALSE(ran.timedOut) << Read(po.outputFile);
  EXPECT_EQ(ran.status, 0) << Read(po.outputFile);

  // The server came up on the restored database, without a console (its
  // lock file names it).
  const pid_t pid = ProgramPid(Read(dir + "/zozuzar.lock"));
  ASSERT_GT(pid, 0) << Read(po.outputFile);
  // The script's server is this test's to end, whatever happens below.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (pid > 0 && kill(pid, 0) == 0) kill(pid, SIGKILL);
    }
  } reaper{pid};
  ASSERT_TRUE(up) << Read(po.outputFile);
  for (const char* file : {"kvosta.opt", "volhist.out", "devcnfg.out"})
    EXPECT_TRUE(std::filesystem::exists(dir + "/" + file)) << file;

  // The plan takes every primary volume for destroyed (a disaster); this
  // one survived, as the administrator finds, and is made usable again.
  zoztest::ProcResult reused = Admin(joePw, port, "update volume * access=readwrite wherestgpool=fpool");
  EXPECT_EQ(reused.status, 0) << reused.out;
  EXPECT_NE(Read(plans + "/PRIMARY.VOLUMES.DESTROYED.log").find(vols), std::string::npos)
      << Read(plans + "/PRIMARY.VOLUMES.DESTROYED.log");

  // The node restores its file from the FILE volume, byte for byte.
  {
    zoztest::NodeClient node;
    ASSERT_TRUE(SignOn(node, port)) << Read(po.outputFile);
    zoztest::EndTxnAnswer end;
    std::vector<zoztest::Verb> spaces = node.Query(zoztest::FSQryVerb("NODE1", "/fs"), &end);
    ASSERT_EQ(spaces.size(), 1u) << Read(po.outputFile);
    std::map<std::string, uint64_t> ids =
        zoztest::ActiveVersions(node, "NODE1", zoztest::FourAt(spaces[0].bytes, 8), "/d");
    ASSERT_EQ(ids.size(), 1u) << Read(po.outputFile);
    std::map<uint64_t, zoztest::RetrievedObject> back = zoztest::RetrieveWhole(node, ids, &end, kBoundMs);
    ASSERT_EQ(back.size(), 1u) << Read(po.outputFile);
    EXPECT_EQ(back.begin()->second.status, 0);
    EXPECT_TRUE(back.begin()->second.data == data) << back.begin()->second.data.size() << " bytes back";
    node.SignOff();
  }

  // The restored server halts; past the bound it is killed.
  Admin(joePw, port, "halt");
  // The server is not this test's child: its end is waited for on a
  // descriptor of the process.
  bool gone = kill(pid, 0) != 0;
  int ends = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (!gone && ends >= 0) {
    pollfd ended{ends, POLLIN, 0};
    gone = poll(&ended, 1, 60000) == 1;
  }
  if (ends >= 0) close(ends);
  gone = gone || kill(pid, 0) != 0;
  EXPECT_TRUE(gone) << Read(po.outputFile);
}

}  // namespace
