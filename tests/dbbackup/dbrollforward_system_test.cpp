// Database restore to the latest state in the real program: the server
// role, its recovery log in ROLLFORWARD mode, takes a full and an
// incremental backup between steps of node backups and definitions and
// goes on after the last backup; its database volume is then wiped. The
// stand-alone RESTORE mode restores the backups the log names and rolls
// the database forward through the log: the restarted server holds every
// committed row, those after the last backup too, and gives the node's
// files back byte for byte. A restore killed while it writes pages, while
// it applies the backup's records and while it rolls forward keeps the
// server from starting; run again, it completes.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/session/admin_test_support.h"
#include "tests/support/node_client.h"
#include "tests/support/process.h"
#include "tests/support/server_role.h"
#include "tests/support/node_files.h"

namespace {

constexpr int kBoundMs = 60000;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The catalogue rows the test compares, one SELECT per table.
const char* const kSelects[] = {
    "select domain_name from domains order by domain_name",
    "select node_name, domain_name from nodes order by node_name",
    "select admin_name from admins order by admin_name",
    "select stgpool_name from stgpools order by stgpool_name",
    "select node_name, hl_name, ll_name, state from backups order by ll_name",
};

class DbRollForwardSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.file("dbbvols"));
    std::filesystem::create_directories(dir_.file("nodevols"));
    config_.extraOptions = "VOLUMEHISTORY " + dir_.file("volhist.out") + "\nCOMMTIMEOUT 600\nIDLETIMEOUT 600\n";
  }

  bool Type(const std::string& command, const std::string& expected) {
    return zoztest::TypeAndWait(*server_, command, expected, kBoundMs);
  }
  bool Backup(const std::string& type) {
    size_t from = server_->process()->out().size();
    return server_->process()->writeInput("backup db devclass=dbbclass type=" + type + "\n") &&
           server_->process()->waitForOutput(type == "incremental" ? "BQX4551I" : "BQX4550I", kBoundMs, from) &&
           server_->process()->waitForOutput("BQX0986I", kBoundMs, from);
  }
  bool StartServer() {
    server_ = std::make_unique<zoztest::ServerRole>(dir_.path());
    zoztest::ServerRoleConfig config = config_;
    config.devconfig = devconfig_;
    return server_->Start(config);
  }
  std::string Output() const { return server_ != nullptr ? server_->output() : std::string(); }

  // NODE1 connected and signed on.
  void SignOn(zoztest::NodeClient& node) {
    ASSERT_TRUE(node.Connect(server_->port()));
    zoztest::NodeSignOnOptions o;
    o.name = "NODE1";
    o.password = "NODEPW";
    zoztest::NodeSignOn outcome;
    ASSERT_TRUE(node.SignOn(o, &outcome)) << Output();
  }

  // NODE1 backs up `names` under /dir, each of its own bytes.
  void Store(const std::vector<std::string>& names, size_t size) {
    zoztest::NodeClient node;
    ASSERT_NO_FATAL_FAILURE(SignOn(node));
    if (fs_ < 0) fs_ = zoztest::AddHomeFileSpace(node);
    ASSERT_GT(fs_, 0) << Output();
    zoztest::BackupPolicy policy = zoztest::QueryBackupPolicy(node, "NODE1");
    ASSERT_TRUE(policy.found) << Output();
    ASSERT_TRUE(node.BeginTxn());
    for (const std::string& ll : names) {
      zoztest::BackInsFields f;
      f.fsId = static_cast<uint32_t>(fs_);
      f.mcId = policy.mcId;
      f.cgId = policy.cgId;
      f.hl = "/dir";
      f.ll = ll;
      f.owner = "owner";
      f.objInfo = zoztest::ToBytes("attrs");
      files_[ll] = zoztest::Pattern(size, static_cast<uint8_t>(files_.size() + 7));
      ASSERT_TRUE(node.BackIns(f, files_[ll], false, false)) << ll << Output();
    }
    auto end = node.EndTxn(1);
    ASSERT_TRUE(end.has_value() && end->vote == 1) << Output();
    node.SignOff();
  }

  // Every file stored reads back as it was stored.
  void ReadBack() {
    zoztest::NodeClient node;
    ASSERT_NO_FATAL_FAILURE(SignOn(node));
    std::map<std::string, uint64_t> ids = zoztest::ActiveVersions(node, "NODE1", static_cast<uint32_t>(fs_), "/dir");
    ASSERT_EQ(ids.size(), files_.size()) << Output();
    zoztest::EndTxnAnswer end;
    std::map<uint64_t, zoztest::RetrievedObject> got = zoztest::RetrieveWhole(node, ids, &end);
    for (const auto& [ll, id] : ids) {
      ASSERT_EQ(got.count(id), 1u) << ll << Output();
      EXPECT_TRUE(got[id].data == files_[ll]) << ll;
    }
    node.SignOff();
  }

  std::map<std::string, std::string> Rows() {
    std::map<std::string, std::string> rows;
    for (const char* select : kSelects)
      rows[select] = admintest::AskValues(server_->port(), "SQLADMIN", "SQLPW", select);
    return rows;
  }

  // Every database page after the volume manager's own area becomes zeros.
  void WipeDatabase() {
    const std::string db = dir_.file("db.dsm");
    const std::uintmax_t size = std::filesystem::file_size(db);
    const std::uintmax_t fixed = 256u * 4096u;
    ASSERT_GT(size, fixed);
    std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(fixed));
    std::vector<char> zeros(1 << 20, 0);
    for (std::uintmax_t at = fixed; at < size; at += zeros.size())
      f.write(zeros.data(), static_cast<std::streamsize>(std::min<std::uintmax_t>(zeros.size(), size - at)));
    ASSERT_TRUE(f.good());
  }

  zoztest::ProcOptions RestoreOptions() {
    std::ofstream(dir_.file("devcnfg.out")) << devconfig_;
    zoztest::ProcOptions options;
    options.dir = dir_.path();
    options.setEnv["ZOZUZAR_DIR"] = dir_.path();
    options.unsetEnv.push_back("ZOZUZAR_CONFIG");
    options.timeoutMs = 120000;
    return options;
  }
  zoztest::ProcResult Restore(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-serverrole", "restore", "db"};
    all.insert(all.end(), args.begin(), args.end());
    return zoztest::RunProgram(all, RestoreOptions());
  }

  zoztest::TempDir dir_;
  zoztest::ServerRoleConfig config_;
  std::string devconfig_;
  std::unique_ptr<zoztest::ServerRole> server_;
  std::map<std::string, zoztest::Bytes> files_;
  int64_t fs_ = -1;
};

TEST_F(DbRollForwardSystem, RestoresEveryCommittedRowAndRunsAgainAfterAKill) {
  ASSERT_TRUE(StartServer()) << Output();
  ASSERT_TRUE(Type("define devclass dbbclass devtype=file directory=" + dir_.file("dbbvols"), "BQX2203I")) << Output();
  ASSERT_TRUE(Type("define devclass nodefile devtype=file maxcapacity=64M directory=" + dir_.file("nodevols"),
                   "BQX2203I"))
      << Output();
  ASSERT_TRUE(Type("define stgpool nodepool nodefile maxscratch=20", "BQX2200I")) << Output();
  ASSERT_TRUE(Type("update copygroup standard standard standard standard type=backup destination=nodepool",
                   "BQX1532I"))
      << Output();
  ASSERT_TRUE(Type("activate policyset standard standard", "BQX1519I")) << Output();
  ASSERT_TRUE(Type("register node node1 nodepw", "BQX2060I")) << Output();
  ASSERT_TRUE(Type("register admin sqladmin sqlpw", "BQX2068I")) << Output();
  ASSERT_TRUE(Type("grant authority sqladmin classes=system", "BQX2076I")) << Output();
  ASSERT_TRUE(Type("set logmode rollforward", "BQX2294I")) << Output();

  // Step 1, the full backup; step 2, the incremental; step 3 after both.
  ASSERT_TRUE(Type("define domain rfd1", "BQX1500I")) << Output();
  Store({"/a1", "/a2"}, 40000);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Backup("full")) << Output();
  ASSERT_TRUE(Type("define domain rfd2", "BQX1500I")) << Output();
  Store({"/b1"}, 70000);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Backup("incremental")) << Output();
  ASSERT_TRUE(Type("define domain rfd3", "BQX1500I")) << Output();
  ASSERT_TRUE(Type("register node node2 nodepw2", "BQX2060I")) << Output();
  Store({"/c1", "/c2"}, 30000);
  if (HasFatalFailure()) return;
  const std::map<std::string, std::string> latest = Rows();
  ASSERT_NE(latest.at(kSelects[0]).find("RFD3"), std::string::npos) << latest.at(kSelects[0]);
  ASSERT_NE(latest.at(kSelects[4]).find("/c2"), std::string::npos) << latest.at(kSelects[4]);
  // A snapshot (no part of the series) writes every page and takes a
  // checkpoint after the last step: restart recovery alone would then find
  // nothing to redo on the restored pages.
  ASSERT_TRUE(Backup("dbsnapshot")) << Output();
  ASSERT_EQ(server_->Halt(kBoundMs).status, 0) << Output();
  devconfig_ = ReadFile(dir_.file("devcnfg.out"));
  // The roll-forward takes its volumes from the recovery log, not from the
  // volume history file.
  std::filesystem::remove(dir_.file("volhist.out"));
  WipeDatabase();
  if (HasFatalFailure()) return;

  // PREVIEW lists the two backups of the series and changes nothing.
  zoztest::ProcResult preview = Restore({"preview=yes"});
  EXPECT_EQ(preview.status, 0) << preview.out << preview.err;
  EXPECT_EQ(zoztest::Occurrences(preview.out, "BQX4620I"), 2) << preview.out;
  EXPECT_EQ(preview.out.find("BQX4636I"), std::string::npos) << preview.out;

  // Killed at each stage: the server does not start on what is left; the
  // restore run again starts from the same volumes and the same log.
  for (const char* stage : {"BQX4638I", "BQX4641I", "BQX0354I"}) {
    std::vector<std::string> args = {"-serverrole", "restore", "db"};
    zoztest::Process restore(args, RestoreOptions());
    restore.waitForOutput(stage, kBoundMs);
    restore.signal(SIGKILL);
    zoztest::ProcResult killed = restore.wait(kBoundMs);
    ASSERT_FALSE(killed.timedOut) << stage;
    if (killed.signal != SIGKILL) continue;  // it ended first: nothing to check at this stage
    zoztest::ServerRole refused(dir_.path());
    zoztest::ServerRoleConfig config = config_;
    config.devconfig = devconfig_;
    config.startTimeoutMs = 20000;
    EXPECT_FALSE(refused.Start(config)) << stage << "\n" << refused.output();
    EXPECT_NE(refused.output().find("BQX0980"), std::string::npos) << stage << "\n" << refused.output();
    refused.Kill(kBoundMs);
  }

  zoztest::ProcResult restored = Restore({});
  ASSERT_EQ(restored.status, 0) << restored.out << restored.err;
  EXPECT_NE(restored.out.find("BQX4636I"), std::string::npos) << restored.out;
  EXPECT_NE(restored.out.find("BQX4637I"), std::string::npos) << restored.out;

  ASSERT_TRUE(StartServer()) << Output();
  const std::map<std::string, std::string> after = Rows();
  for (const char* select : kSelects) EXPECT_EQ(after.at(select), latest.at(select)) << select;
  ReadBack();
  // The series goes on: the next incremental backup is taken.
  EXPECT_TRUE(Backup("incremental")) << Output();
  // The backup state in the SHOW output: the series of three backups in
  // the log, the header page's id, the restart record's log mode.
  struct Show {
    const char* command;
    std::vector<std::string> texts;
  } shows[] = {
      {"show icctl", {"Backup not running."}},
      {"show ichdr", {"objName=$Image_Copy_Header_Page$", "backupId=1.2,", "fullBackupReq=0"}},
      {"show icvars", {"Image Copy Restart Record:", "LogMode=RollForward", "backupRunning=False"}},
      {"show dbbackupvols all",
       {"SeriesId=1.2, IcCount=3, VolCount=3", "Image Copy Operation 2", "ClassName=DBBCLASS", ".dbb (0,"}},
  };
  for (const Show& show : shows) {
    std::string text = admintest::Ask(server_->port(), "SQLADMIN", "SQLPW", show.command);
    text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
    for (const std::string& t : show.texts)
      EXPECT_NE(text.find(t), std::string::npos) << show.command << ": " << t << "\n" << text;
  }
  EXPECT_EQ(server_->Halt(kBoundMs).status, 0) << Output();
}

}  // namespace
