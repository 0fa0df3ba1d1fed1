// A database restored into another directory never harms the server it was
// restored from. The original serves a node's files from FILE volumes; its
// database is backed up while it runs and restored, as the README gives
// it, into a fresh directory whose server is started beside the running
// original on other ports and on the same FILE directory. The copy holds
// expiration, migration, reclamation and the deletion of volumes, takes a
// node's backup on volumes of its own, and every file of the original then
// restores byte for byte. A copy made with the volume files themselves
// (cp -a, its volume list pointed at the copies) neither restores into
// nor starts on the original's volumes.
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

namespace {

constexpr int kBoundMs = 60000;

// The console identifiers of the messages the test waits for.
constexpr const char* kHeld = "BQX717dW";         // 29053: the start after a restore holds
constexpr const char* kRefused = "BQX717eW";      // 29054: a held command
constexpr const char* kAllowed = "BQX717fI";      // 29055: RESETDBACCESS allowed the work
constexpr const char* kKept = "BQX7182W";         // 29058: a volume's file kept
constexpr const char* kForeign = "BQX7183E";      // 29059: another server's volume

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Type(zoztest::ServerRole& server, const std::string& command, const std::string& expected) {
  return zoztest::TypeAndWait(server, command, expected, kBoundMs);
}

bool BackupDb(zoztest::ServerRole& server) {
  size_t from = server.process()->out().size();
  return server.process()->writeInput("backup db devclass=dbbclass type=full\n") &&
         server.process()->waitForOutput("BQX4550I", kBoundMs, from) &&
         server.process()->waitForOutput("BQX0986I", kBoundMs, from);
}

// Runs the program's server role in `dir` with `args`.
zoztest::ProcResult RunMode(const std::string& dir, const std::vector<std::string>& args) {
  zoztest::ProcOptions options;
  options.dir = dir;
  options.setEnv["ZOZUZAR_DIR"] = dir;
  options.unsetEnv.push_back("ZOZUZAR_CONFIG");
  options.timeoutMs = 120000;
  std::vector<std::string> all = {"-serverrole"};
  all.insert(all.end(), args.begin(), args.end());
  return zoztest::RunProgram(all, options);
}

// A node's files on one server: NODE1 stores them and reads them back.
class NodeFiles {
 public:
  void Store(zoztest::ServerRole& server, const std::string& prefix, int count, size_t size) {
    zoztest::NodeClient node;
    ASSERT_NO_FATAL_FAILURE(SignOn(node, server));
    if (fs_ < 0) fs_ = zoztest::AddHomeFileSpace(node);
    ASSERT_GT(fs_, 0) << server.output();
    zoztest::BackupPolicy policy = zoztest::QueryBackupPolicy(node, "NODE1");
    ASSERT_TRUE(policy.found) << server.output();
    ASSERT_TRUE(node.BeginTxn());
    for (int i = 0; i < count; ++i) {
      const std::string ll = "/" + prefix + std::to_string(i);
      zoztest::BackInsFields f;
      f.fsId = static_cast<uint32_t>(fs_);
      f.mcId = policy.mcId;
      f.cgId = policy.cgId;
      f.hl = "/dir";
      f.ll = ll;
      f.owner = "owner";
      f.objInfo = zoztest::ToBytes("attrs");
      files_[ll] = zoztest::Pattern(size, static_cast<uint8_t>(files_.size() * 13 + 5));
      ASSERT_TRUE(node.BackIns(f, files_[ll], false, false)) << ll << server.output();
    }
    auto end = node.EndTxn(1);
    ASSERT_TRUE(end.has_value() && end->vote == 1) << server.Console(2000);
    node.SignOff();
  }

  // Every file stored reads back as it was stored.
  void ExpectReadBack(zoztest::ServerRole& server) {
    zoztest::NodeClient node;
    ASSERT_NO_FATAL_FAILURE(SignOn(node, server));
    std::map<std::string, uint64_t> ids = zoztest::ActiveVersions(node, "NODE1", static_cast<uint32_t>(fs_), "/dir");
    ASSERT_EQ(ids.size(), files_.size()) << server.output();
    zoztest::EndTxnAnswer end;
    std::map<uint64_t, zoztest::RetrievedObject> got = zoztest::RetrieveWhole(node, ids, &end);
    for (const auto& [ll, id] : ids) {
      ASSERT_EQ(got.count(id), 1u) << ll << server.output();
      EXPECT_TRUE(got[id].data == files_[ll]) << ll;
    }
    node.SignOff();
  }

  // The copy's files are those of the backup (`before`) and its own.
  NodeFiles Copy() const { return *this; }

 private:
  static void SignOn(zoztest::NodeClient& node, zoztest::ServerRole& server) {
    ASSERT_TRUE(node.Connect(server.port()));
    zoztest::NodeSignOnOptions o;
    o.name = "NODE1";
    o.password = "NODEPW";
    zoztest::NodeSignOn outcome;
    ASSERT_TRUE(node.SignOn(o, &outcome)) << server.output();
  }

  std::map<std::string, zoztest::Bytes> files_;
  int64_t fs_ = -1;
};

class RestoredCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(shared_.file("dbbvols"));
    std::filesystem::create_directories(shared_.file("nodevols"));
    config_.extraOptions = "VOLUMEHISTORY volhist.out\nCOMMTIMEOUT 600\nIDLETIMEOUT 600\n";
  }

  // The original's definitions: FILE volumes of 1 MB in the shared
  // directory, the node, an administrator for SELECT.
  void Define(zoztest::ServerRole& server) {
    ASSERT_TRUE(Type(server, "define devclass dbbclass devtype=file directory=" + shared_.file("dbbvols"), "BQX2203I"))
        << server.output();
    ASSERT_TRUE(Type(server,
                     "define devclass nodefile devtype=file maxcapacity=1M directory=" + shared_.file("nodevols"),
                     "BQX2203I"))
        << server.output();
    ASSERT_TRUE(Type(server, "define stgpool nodepool nodefile maxscratch=50", "BQX2200I")) << server.output();
    ASSERT_TRUE(Type(server, "update copygroup standard standard standard standard type=backup destination=nodepool",
                     "BQX1532I"))
        << server.output();
    ASSERT_TRUE(Type(server, "activate policyset standard standard", "BQX1519I")) << server.output();
    ASSERT_TRUE(Type(server, "register node node1 nodepw", "BQX2060I")) << server.output();
    ASSERT_TRUE(Type(server, "register admin sqladmin sqlpw", "BQX2068I")) << server.output();
    ASSERT_TRUE(Type(server, "grant authority sqladmin classes=system", "BQX2076I")) << server.output();
  }

  // The volumes of NODEPOOL in `server`'s catalogue, in name order.
  static std::vector<std::string> PoolVolumes(zoztest::ServerRole& server) {
    std::istringstream lines(admintest::AskValues(
        server.port(), "SQLADMIN", "SQLPW", "select volume_name from volumes where stgpool_name='NODEPOOL' order by 1"));
    std::vector<std::string> names;
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) names.push_back(line);
    return names;
  }

  zoztest::TempDir shared_, original_, copy_;
  zoztest::ServerRoleConfig config_;
};

// The README's restore into a fresh directory, the copy started beside
// the running original on the same FILE directory.
TEST_F(RestoredCopy, ACopyBesideTheRunningOriginalLeavesEveryFileOfTheOriginal) {
  zoztest::ServerRole original(original_.path());
  ASSERT_TRUE(original.Start(config_)) << original.output();
  ASSERT_NO_FATAL_FAILURE(Define(original));
  NodeFiles files;
  // Before the backup: more than a volume, the last one filling.
  ASSERT_NO_FATAL_FAILURE(files.Store(original, "a", 6, 300000));
  ASSERT_TRUE(BackupDb(original)) << original.output();
  NodeFiles copyFiles = files.Copy();
  // After it: the original fills the volume further and takes more.
  ASSERT_NO_FATAL_FAILURE(files.Store(original, "b", 6, 300000));

  // The copy: the files the README names, its own volumes, the restore.
  for (const char* name : {"kvoameng.txt", "kvoen_us.txt", "kvosta.opt", "devcnfg.out", "volhist.out"})
    std::filesystem::copy_file(original_.file(name), copy_.file(name));
  for (const char* name : {"log1.dsm", "db1.dsm"}) {
    copy_.write(name, "");
    std::filesystem::resize_file(copy_.file(name), static_cast<uintmax_t>(17) << 20);
  }
  zoztest::ProcResult format = RunMode(copy_.path(), {"format", "1", "log1.dsm", "1", "db1.dsm"});
  ASSERT_EQ(format.status, 0) << format.out << format.err;
  zoztest::ProcResult restore = RunMode(copy_.path(), {"restore", "db", "todate=today"});
  ASSERT_EQ(restore.status, 0) << restore.out << restore.err;

  zoztest::ServerRoleConfig copyConfig = config_;
  copyConfig.devconfig = copy_.read("devcnfg.out");
  {
    zoztest::ServerRole copy(copy_.path());
    ASSERT_TRUE(copy.Start(copyConfig)) << copy.output();
    EXPECT_NE(zoztest::Flat(copy.output()).find(kHeld), std::string::npos) << copy.output();
    const std::vector<std::string> volumes = PoolVolumes(copy);
    ASSERT_GE(volumes.size(), 2u) << copy.output();

    // Held: the work that would move or delete the original's volumes.
    EXPECT_TRUE(Type(copy, "expire inventory", kRefused)) << copy.output();
    EXPECT_TRUE(Type(copy, "move data " + volumes[0], kRefused)) << copy.output();
    // The catalogue's own row goes; the file stays.
    size_t from = copy.process()->out().size();
    EXPECT_TRUE(Type(copy, "delete volume " + volumes[0] + " discarddata=yes", kKept)) << copy.output();
    EXPECT_TRUE(copy.process()->waitForOutput("BQX0986I", kBoundMs, from)) << copy.output();
    EXPECT_TRUE(std::filesystem::exists(volumes[0])) << volumes[0];

    // The copy takes a backup: not at the end its catalogue knows of the
    // volume the original filled since, but on a volume of its own.
    ASSERT_NO_FATAL_FAILURE(copyFiles.Store(copy, "c", 4, 200000));
    EXPECT_EQ(copy.Halt(kBoundMs).status, 0) << copy.output();
  }

  // Every file of the original, byte for byte.
  ASSERT_NO_FATAL_FAILURE(files.ExpectReadBack(original));
  EXPECT_EQ(original.Halt(kBoundMs).status, 0) << original.output();

  // RESTORE DB RESETDBACCESS allows the held work from the next start.
  zoztest::ProcResult reset = RunMode(copy_.path(), {"restore", "db", "resetdbaccess"});
  EXPECT_EQ(reset.status, 0) << reset.out << reset.err;
  EXPECT_NE(zoztest::Flat(reset.out + reset.err).find(kAllowed), std::string::npos) << reset.out << reset.err;
  zoztest::ServerRole copy(copy_.path());
  ASSERT_TRUE(copy.Start(copyConfig)) << copy.output();
  EXPECT_EQ(zoztest::Flat(copy.output()).find(kHeld), std::string::npos) << copy.output();
  EXPECT_EQ(copy.Halt(kBoundMs).status, 0) << copy.output();
}

// A copy of the whole directory, volumes included, whose volume list names
// its own copies of the volumes: RESTORE DB and a start there leave the
// original's volumes and volume list as they were.
TEST_F(RestoredCopy, ADirectoryCopiedWithItsVolumesNeverWritesTheOriginals) {
  // The original's volumes under absolute names, as a new user's are.
  {
    zoztest::ServerRole first(original_.path());
    ASSERT_TRUE(first.Start(config_)) << first.output();
    EXPECT_EQ(first.Halt(kBoundMs).status, 0) << first.output();
  }
  for (const char* name : {"zozuzar.dsk", "log.dsm", "db.dsm"}) std::filesystem::remove(original_.file(name));
  for (const char* name : {"log1.dsm", "db1.dsm"}) {
    original_.write(name, "");
    std::filesystem::resize_file(original_.file(name), static_cast<uintmax_t>(17) << 20);
  }
  zoztest::ProcResult format =
      RunMode(original_.path(), {"format", "1", original_.file("log1.dsm"), "1", original_.file("db1.dsm")});
  ASSERT_EQ(format.status, 0) << format.out << format.err;
  {
    zoztest::ServerRole server(original_.path());
    ASSERT_TRUE(server.Start(config_)) << server.output();
    ASSERT_TRUE(Type(server, "define devclass dbbclass devtype=file directory=" + shared_.file("dbbvols"), "BQX2203I"))
        << server.output();
    ASSERT_TRUE(BackupDb(server)) << server.output();
    EXPECT_EQ(server.Halt(kBoundMs).status, 0) << server.output();
  }
  std::string backupVolume;
  for (const auto& entry : std::filesystem::directory_iterator(shared_.file("dbbvols")))
    backupVolume = entry.path().string();
  ASSERT_FALSE(backupVolume.empty());

  // cp -a of the directory; its list then names its own volumes.
  std::filesystem::remove_all(copy_.path());
  std::filesystem::copy(original_.path(), copy_.path(), std::filesystem::copy_options::recursive);
  const std::string list = original_.read("zozuzar.dsk");
  ASSERT_NE(list.find(original_.file("db1.dsm")), std::string::npos) << list;
  std::string ownList;
  {
    std::istringstream lines(list);
    for (std::string line; std::getline(lines, line);) {
      if (line.find(original_.path() + "/") == 0) line = copy_.path() + line.substr(original_.path().size());
      ownList += line + "\n";
    }
  }
  copy_.write("zozuzar.dsk", ownList);

  const std::map<std::string, std::string> before = {
      {"log1.dsm", ReadFile(original_.file("log1.dsm"))},
      {"db1.dsm", ReadFile(original_.file("db1.dsm"))},
      {"zozuzar.dsk", list},
  };
  auto expectOriginalUnchanged = [&](const std::string& after) {
    for (const auto& [name, bytes] : before)
      EXPECT_TRUE(ReadFile(original_.file(name)) == bytes) << name << " changed after " << after;
    EXPECT_EQ(copy_.read("zozuzar.dsk").find(original_.path() + "/"), std::string::npos)
        << after << "\n" << copy_.read("zozuzar.dsk");
  };

  zoztest::ProcResult restore = RunMode(
      copy_.path(), {"restore", "db", "devclass=dbbclass", "volumenames=" + backupVolume, "commit=yes"});
  ASSERT_FALSE(restore.timedOut);
  EXPECT_NE(restore.status, 0) << restore.out << restore.err;
  EXPECT_NE(zoztest::Flat(restore.out + restore.err).find(kForeign), std::string::npos) << restore.out << restore.err;
  expectOriginalUnchanged("RESTORE DB");

  zoztest::ServerRole copy(copy_.path());
  zoztest::ServerRoleConfig copyConfig = config_;
  copyConfig.startTimeoutMs = 20000;
  EXPECT_FALSE(copy.Start(copyConfig)) << copy.output();
  copy.Kill(kBoundMs);
  EXPECT_NE(zoztest::Flat(copy.output()).find(kForeign), std::string::npos) << copy.output();
  expectOriginalUnchanged("a start");
}

}  // namespace
