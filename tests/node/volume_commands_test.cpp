// DELETE VOLUME and AUDIT VOLUME on the program in the server role: a node
// backs up into a FILE pool of small volumes that BACKUP STGPOOL copies into
// a copy pool. A volume that holds data is kept without DISCARDDATA; with
// DISCARDDATA=YES a copy-pool volume loses only its copies (the next backup
// of the pool makes them again) and a primary volume the files stored on it,
// while every other file still reads back byte for byte. The audit of a
// volume whose file was overwritten on disk reports the damaged files, marks
// them only with FIX=YES, and finds a sound volume clean. An empty volume
// that a node's session holds is refused as in use and deleted at its
// release.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "contract/adm.h"
#include "contract/sm.h"
#include "kernel/out.h"
#include "tests/session/admin_test_support.h"
#include "tests/support/node_client.h"
#include "tests/support/process.h"
#include "tests/support/server_role.h"
#include "tests/support/server_role_child.h"
#include "tests/support/terminal_program.h"

namespace {

// The file by which the child says that it kills itself at its message.
constexpr const char* kArmedFile = "kill-at-message-armed";

// The message at which the child kills itself, and the routing of the
// messages it wraps.
int gKillAt = 0;
OutReceiverVector gRouting{};

int EnabledReceiversOrKill(int number, unsigned char* receivers) {
  // Asked while the message is being issued, before it is written anywhere.
  if (number == gKillAt) kill(getpid(), SIGKILL);
  if (gRouting.getEnabledReceivers != nullptr) return gRouting.getEnabledReceivers(number, receivers);
  receivers[0] = 0xE0;  // CONSOLE, ADMIN and ACTLOG, as before event logging starts
  receivers[1] = 0;
  return 0;
}

// The program in the server role, killing itself with SIGKILL the moment
// it issues the message ZOZTEST_KILL_AT_MESSAGE names; once its start is
// complete and the kill is armed, it makes the file kArmedFile.
TEST(VolumeCommandsChild, DISABLED_ServeKilledAtAMessage) {
  const char* at = std::getenv("ZOZTEST_KILL_AT_MESSAGE");
  if (at == nullptr) GTEST_SKIP();
  gKillAt = std::atoi(at);
  std::thread([] {
    // Polled, bounded: the start has no event a thread of the test can wait
    // on. Event logging fills the routing when it starts, which on a busy
    // machine can come after the start is complete and would put the
    // wrapper aside: the wrapper is put in again whenever another routing
    // took its place, and the kill is armed only once the routing it wraps
    // is event logging's.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    bool armed = false;
    while (std::chrono::steady_clock::now() < bound) {
      OutReceiverVector killing = gRouting;
      killing.getEnabledReceivers = EnabledReceiversOrKill;
      OutReceiverVector before = outSetReceiverVector(&killing);
      if (before.getEnabledReceivers != EnabledReceiversOrKill) {
        gRouting = before;
        killing = before;
        killing.getEnabledReceivers = EnabledReceiversOrKill;
        outSetReceiverVector(&killing);
      }
      if (!armed && smInitializationIsComplete() != 0 && gRouting.getEnabledReceivers == admElGetEnabledReceivers) {
        std::ofstream(kArmedFile) << "armed\n";
        armed = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }).detach();
  zoztest::RunServerRole();
}

class VolumeCommands : public ::testing::Test {
 protected:
  zoztest::TempDir dir_;
  std::unique_ptr<zoztest::ServerRole> server_;
  std::map<std::string, zoztest::Bytes> files_;  // low-level name to data
  int64_t fs_ = -1;

  void SetUp() override {
    server_ = std::make_unique<zoztest::ServerRole>(dir_.path());
    zoztest::ServerRoleConfig config;
    config.extraOptions = "COMMTIMEOUT 600\nIDLETIMEOUT 600\n";
    ASSERT_TRUE(server_->Start(config)) << server_->output();
    std::string volumes = dir_.file("vols");
    std::filesystem::create_directory(volumes);
    ASSERT_TRUE(Type("register admin sqladmin sqlpw", "BQX2068I"));
    ASSERT_TRUE(Type("grant authority sqladmin classes=system", "BQX2076I"));
    ASSERT_TRUE(Type("define devclass fileclass devtype=file directory=" + volumes + " maxcapacity=1M mountlimit=8",
                     "BQX2203I"));
    ASSERT_TRUE(Type("define stgpool filepool fileclass maxscratch=40", "BQX2200I"));
    ASSERT_TRUE(Type("define stgpool copypool fileclass pooltype=copy maxscratch=40", "BQX2200I"));
    ASSERT_TRUE(Type("update copygroup standard standard standard standard type=backup destination=filepool",
                     "BQX1532I"));
    ASSERT_TRUE(Type("activate policyset standard standard", "BQX1519I"));
    ASSERT_TRUE(Type("register node NODE1 nodepw", "BQX2060I"));
  }
  void TearDown() override {
    if (server_ != nullptr && server_->process() != nullptr) {
      EXPECT_EQ(server_->Halt().status, 0) << Output();
    }
  }
  std::string Output() const { return server_ != nullptr ? server_->output() : std::string(); }
  bool Type(const std::string& command, const std::string& expected, int timeoutMs = 120000) {
    return zoztest::TypeAndWait(*server_, command, expected, timeoutMs);
  }
  std::vector<std::string> Values(const std::string& select) {
    std::vector<std::string> out;
    std::istringstream in(admintest::AskValues(server_->port(), "SQLADMIN", "SQLPW", select));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(line);
    return out;
  }
  std::vector<std::string> Volumes(const std::string& pool) {
    return Values("select volume_name from volumes where stgpool_name='" + pool + "' order by volume_name");
  }

  bool SignOn(zoztest::NodeClient* node) {
    zoztest::NodeSignOnOptions o;
    o.name = "NODE1";
    o.password = "NODEPW";
    zoztest::NodeSignOn outcome;
    return node->Connect(server_->port()) && node->SignOn(o, &outcome);
  }
  // NODE1 backs up each of `names` (`size` bytes) in a transaction of its own.
  void BackUp(const std::vector<std::string>& names, size_t size) {
    zoztest::NodeClient node;
    ASSERT_TRUE(SignOn(&node)) << Output();
    if (fs_ < 0) fs_ = zoztest::AddHomeFileSpace(node);
    ASSERT_GT(fs_, 0) << Output();
    zoztest::BackupPolicy policy = zoztest::QueryBackupPolicy(node, "NODE1");
    ASSERT_TRUE(policy.found) << Output();
    for (const std::string& ll : names) {
      ASSERT_TRUE(node.BeginTxn());
      zoztest::BackInsFields f;
      f.fsId = static_cast<uint32_t>(fs_);
      f.mcId = policy.mcId;
      f.cgId = policy.cgId;
      f.hl = "/dir";
      f.ll = ll;
      f.owner = "owner";
      f.objInfo = zoztest::ToBytes("attrs");
      files_[ll] = zoztest::Pattern(size, static_cast<uint8_t>(files_.size() + 1));
      ASSERT_TRUE(node.BackIns(f, files_[ll], false, false)) << ll << Output();
      auto end = node.EndTxn(1);
      ASSERT_TRUE(end.has_value() && end->vote == 1) << ll << Output();
    }
    node.SignOff();
    // The server closes the connection once the session has ended and let
    // its volumes go: a command right after would find them in use.
    EXPECT_TRUE(node.WaitClosed(60000)) << Output();
  }
  // The node's active files; each reads back as it was stored.
  std::vector<std::string> ReadBack() {
    std::vector<std::string> names;
    zoztest::NodeClient node;
    EXPECT_TRUE(SignOn(&node)) << Output();
    std::map<std::string, uint64_t> ids = zoztest::ActiveVersions(node, "NODE1", static_cast<uint32_t>(fs_), "/dir");
    zoztest::EndTxnAnswer end;
    std::map<uint64_t, zoztest::RetrievedObject> got = zoztest::RetrieveWhole(node, ids, &end);
    for (const auto& [ll, id] : ids) {
      names.push_back(ll);
      EXPECT_EQ(got.count(id), 1u) << ll;
      if (got.count(id) == 1) {
        EXPECT_TRUE(got[id].data == files_[ll]) << ll << ": " << got[id].data.size() << " bytes";
      }
    }
    node.SignOff();
    return names;
  }
  // The low-level names of the files with data on `volume`.
  std::vector<std::string> FilesOn(const std::string& volume) {
    std::vector<std::string> out;
    for (const std::string& line : Values("select file_name from contents where volume_name='" + volume + "'"))
      for (const auto& [ll, data] : files_)
        if (line.find(ll) != std::string::npos) out.push_back(ll);
    return out;
  }
};

TEST_F(VolumeCommands, DataIsKeptUnlessDiscardedAndThenOnlyThatVolumesFilesGo) {
  BackUp({"f1", "f2", "f3", "f4", "f5", "f6"}, 300 * 1024);
  std::vector<std::string> primary = Volumes("FILEPOOL");
  ASSERT_GE(primary.size(), 2u) << Output();
  ASSERT_TRUE(Type("backup stgpool filepool copypool wait=yes", "BQX1214I")) << Output();
  std::vector<std::string> copies = Volumes("COPYPOOL");
  ASSERT_GE(copies.size(), 1u) << Output();

  // Refusals change nothing.
  struct Refusal {
    std::string command;
    const char* message;
  } refusals[] = {
      {"delete volume " + primary[0], "BQX2406E"},
      {"delete volume " + primary[0] + " discarddata=maybe", "BQX2020E"},
      {"delete volume " + primary[0] + " wait=yes", "BQX2020E"},
      {"delete volume", "BQX2022E"},
      {"delete volume " + primary[0] + " extra", "BQX2023E"},
      {"delete volume /no/such/volume", "BQX2401E"},
  };
  for (const Refusal& r : refusals) EXPECT_TRUE(Type(r.command, r.message)) << r.command << "\n" << Output();
  EXPECT_EQ(Volumes("FILEPOOL"), primary);
  EXPECT_EQ(ReadBack().size(), files_.size());

  // A copy-pool volume with its copies: the files stay, and the next backup
  // of the pool copies again what that volume held.
  ASSERT_TRUE(Type("delete volume " + copies[0] + " discarddata=yes", "BQX2465I")) << Output();
  EXPECT_TRUE(zoztest::ConsoleHas(Output(), "BQX2208I Volume " + copies[0] + " deleted from storage pool COPYPOOL."))
      << Output();
  for (const std::string& v : Volumes("COPYPOOL")) EXPECT_NE(v, copies[0]);
  EXPECT_EQ(ReadBack().size(), files_.size());
  size_t from = server_->process()->out().size();
  ASSERT_TRUE(Type("backup stgpool filepool copypool wait=yes", "BQX1214I")) << Output();
  std::string again = server_->process()->out().substr(from);
  EXPECT_EQ(again.find("ended: 0 files"), std::string::npos) << again;

  // A primary volume: its files go from the inventory, the others stay whole.
  std::vector<std::string> lost = FilesOn(primary[0]);
  ASSERT_FALSE(lost.empty()) << Values("select * from contents").size() << " rows in CONTENTS";
  ASSERT_TRUE(Type("delete volume " + primary[0] + " discarddata=yes", "BQX2465I")) << Output();
  EXPECT_TRUE(zoztest::ConsoleHas(Output(), "BQX2208I Volume " + primary[0] + " deleted from storage pool FILEPOOL."))
      << Output();
  for (const std::string& v : Volumes("FILEPOOL")) EXPECT_NE(v, primary[0]);
  std::vector<std::string> left = ReadBack();
  EXPECT_EQ(left.size(), files_.size() - lost.size()) << Output();
  for (const std::string& ll : lost)
    for (const std::string& l : left) EXPECT_NE(l, ll);
}

TEST_F(VolumeCommands, AuditVolumeReportsDamageAndMarksItOnlyWithFix) {
  BackUp({"f1", "f2", "f3", "f4", "f5", "f6"}, 300 * 1024);
  std::vector<std::string> primary = Volumes("FILEPOOL");
  ASSERT_GE(primary.size(), 2u) << Output();
  auto Audit = [&](const std::string& arguments) {
    size_t from = server_->process()->out().size();
    EXPECT_TRUE(Type("audit volume " + arguments, "orphans.")) << Output();
    return zoztest::Flat(server_->process()->out().substr(from));
  };
  auto Damaged = [&](const std::string& volume) {
    return admintest::Ask(server_->port(), "SQLADMIN", "SQLPW", "query content " + volume + " damaged=yes");
  };
  std::string clean = Audit(primary[1]);
  EXPECT_NE(clean.find("0 damaged or unreadable, 0 not in the inventory; 0 copies marked damaged, 0 bitfiles deleted"),
            std::string::npos)
      << clean;
  EXPECT_EQ(clean.find("BQX2515W"), std::string::npos) << clean;

  // The data past the volume's first 200 KiB overwritten on disk.
  {
    // The volume's file, under its name or the file system's spelling of it.
    std::string path = primary[0];
    std::FILE* f = std::fopen(path.c_str(), "r+b");
    if (f == nullptr) {
      for (size_t i = path.rfind('/') + 1; i < path.size(); ++i)
        path[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(path[i])));
      f = std::fopen(path.c_str(), "r+b");
    }
    ASSERT_NE(f, nullptr) << primary[0];
    ASSERT_EQ(std::fseek(f, 0, SEEK_END), 0);
    long size = std::ftell(f);
    ASSERT_GT(size, 400 * 1024L);
    ASSERT_EQ(std::fseek(f, 200 * 1024L, SEEK_SET), 0);
    std::vector<char> junk(static_cast<size_t>(size - 200 * 1024L), 'Z');
    ASSERT_EQ(std::fwrite(junk.data(), 1, junk.size(), f), junk.size());
    std::fclose(f);
  }
  std::string report = Audit(primary[0]);
  EXPECT_NE(report.find("BQX2515W"), std::string::npos) << report;
  EXPECT_EQ(report.find("BQX2516W"), std::string::npos) << report;
  EXPECT_NE(Damaged(primary[0]).find("BQX2034"), std::string::npos) << Damaged(primary[0]);

  std::string fixed = Audit(primary[0] + " fix=yes");
  EXPECT_NE(fixed.find("BQX2516W"), std::string::npos) << fixed;
  EXPECT_EQ(Damaged(primary[0]).find("BQX2034"), std::string::npos) << Damaged(primary[0]);
  // The other volume's files are untouched.
  EXPECT_NE(Damaged(primary[1]).find("BQX2034"), std::string::npos) << Damaged(primary[1]);

  // MOVE DATA leaves the marked files where they are and names each.
  {
    size_t from = server_->process()->out().size();
    ASSERT_TRUE(Type("move data " + primary[0], "BQX1141")) << Output();
    std::string moved = zoztest::Flat(server_->process()->out().substr(from));
    EXPECT_NE(moved.find("BQX1161W Damaged file on volume " + primary[0] + " not moved: node NODE1"),
              std::string::npos)
        << moved;
    EXPECT_EQ(Damaged(primary[0]).find("BQX2034"), std::string::npos) << "the damaged files stay";
  }

  // A volume whose segments are still referenced keeps them.
  EXPECT_TRUE(Type("repair volseg " + primary[1], "BQX0199W")) << Output();
  EXPECT_NE(Damaged(primary[1]).find("BQX2034"), std::string::npos);

  const std::pair<std::string, const char*> refusals[] = {
      {"audit volume", "BQX2022E"},
      {"audit volume /no/such/volume", "BQX2401E"},
      {"audit volume " + primary[1] + " fix=maybe", "BQX2020E"},
      {"audit volume " + primary[1] + " wait=yes", "BQX2020E"},
  };
  for (const auto& [command, message] : refusals) EXPECT_TRUE(Type(command, message)) << command;

  // A volume whose file is gone cannot be read: the audit ends as a failure
  // (and its process unsuccessfully), marking nothing, with or without FIX.
  {
    std::error_code ec;
    std::string path = primary[1];
    if (!std::filesystem::remove(path, ec)) {
      for (size_t i = path.rfind('/') + 1; i < path.size(); ++i)
        path[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(path[i])));
      ASSERT_TRUE(std::filesystem::remove(path, ec)) << primary[1];
    }
  }
  for (const std::string fix : {"", " fix=yes"}) {
    size_t from = server_->process()->out().size();
    ASSERT_TRUE(Type("audit volume " + primary[1] + fix, "could not be read.")) << Output();
    ASSERT_TRUE(server_->process()->waitForOutput("AUDIT VOLUME", 120000, from)) << Output();
    ASSERT_TRUE(server_->process()->waitForOutput("unsuccessfully", 120000, from)) << Output();
    std::string said = zoztest::Flat(server_->process()->out().substr(from));
    EXPECT_NE(said.find("BQX71c0E Audit of volume " + primary[1] + " failed:"), std::string::npos) << said;
    EXPECT_EQ(said.find("BQX2517I"), std::string::npos) << said;
    EXPECT_EQ(said.find("ended successfully"), std::string::npos) << said;
    EXPECT_EQ(said.find("BQX2516W"), std::string::npos) << said;
  }
  EXPECT_NE(Damaged(primary[1]).find("BQX2034"), std::string::npos) << Damaged(primary[1]);
}

// Four files of 1 MiB backed up in one transaction make one aggregate on a
// volume of a CRC pool; 64 bytes changed in the middle of the second file
// damage one frame, which lies inside that file alone. The audit names that
// file only (the files behind the damaged frame read whole by their own
// ranges), the other three restore whole before and after the audit, and
// FIX=YES says that it marked the copy damaged and deleted nothing. QUERY
// CONTENT DAMAGED=YES lists every file of the copy while the mark is the
// failed restore's, which names no file checked, and only the damaged file
// once the audit marked it, also after that file's restore failed again.
TEST_F(VolumeCommands, AnAuditOfADamagedFrameNamesOnlyTheFilesOfThatFrame) {
  std::string volumes = dir_.file("bigvols");
  std::filesystem::create_directory(volumes);
  ASSERT_TRUE(Type("define devclass bigclass devtype=file directory=" + volumes + " maxcapacity=20M mountlimit=4",
                   "BQX2203I"));
  ASSERT_TRUE(Type("define stgpool crcpool bigclass maxscratch=10 crcdata=yes", "BQX2200I")) << Output();
  ASSERT_TRUE(Type("update copygroup standard standard standard standard type=backup destination=crcpool",
                   "BQX1532I"));
  ASSERT_TRUE(Type("activate policyset standard standard", "BQX1519I"));
  const std::vector<std::string> names = {"a1", "a2", "a3", "a4"};
  {
    zoztest::NodeClient node;
    ASSERT_TRUE(SignOn(&node)) << Output();
    fs_ = zoztest::AddHomeFileSpace(node);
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
      files_[ll] = zoztest::Pattern(1 << 20, static_cast<uint8_t>(files_.size() + 11));
      ASSERT_TRUE(node.BackIns(f, files_[ll], false, false)) << ll << Output();
    }
    auto end = node.EndTxn(1);
    ASSERT_TRUE(end.has_value() && end->vote == 1) << Output();
    node.SignOff();
    EXPECT_TRUE(node.WaitClosed(60000)) << Output();
  }
  std::vector<std::string> target = Volumes("CRCPOOL");
  ASSERT_EQ(target.size(), 1u) << Output();
  // Each file restored by itself: the statuses by low-level name, and
  // whether its bytes came back whole.
  std::map<std::string, uint64_t> ids;
  auto Restored = [&]() {
    std::map<std::string, bool> whole;
    zoztest::NodeClient node;
    EXPECT_TRUE(SignOn(&node)) << Output();
    ids = zoztest::ActiveVersions(node, "NODE1", static_cast<uint32_t>(fs_), "/dir");
    for (const auto& [ll, id] : ids) {
      zoztest::EndTxnAnswer end;
      std::map<uint64_t, zoztest::RetrievedObject> got = zoztest::RetrieveWhole(node, {{ll, id}}, &end);
      whole[ll] = got.count(id) == 1 && got[id].status == 0 && got[id].data == files_[ll];
      EXPECT_FALSE(got.count(id) == 1 && got[id].status == 0 && got[id].data != files_[ll]) << ll << ": wrong bytes";
    }
    node.SignOff();
    EXPECT_TRUE(node.WaitClosed(60000)) << Output();
    return whole;
  };
  const std::map<std::string, bool> all = {{"a1", true}, {"a2", true}, {"a3", true}, {"a4", true}};
  EXPECT_EQ(Restored(), all);
  ASSERT_EQ(ids.size(), names.size());

  // 64 bytes in the middle of the second file's data, found on the volume.
  {
    std::string path = target[0];
    std::FILE* f = std::fopen(path.c_str(), "r+b");
    if (f == nullptr) {
      for (size_t i = path.rfind('/') + 1; i < path.size(); ++i)
        path[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(path[i])));
      f = std::fopen(path.c_str(), "r+b");
    }
    ASSERT_NE(f, nullptr) << target[0];
    std::vector<unsigned char> bytes;
    unsigned char buffer[65536];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) bytes.insert(bytes.end(), buffer, buffer + n);
    const zoztest::Bytes& second = files_["a2"];
    const auto needle = second.begin() + (512 << 10);
    auto at = std::search(bytes.begin(), bytes.end(), needle, needle + 32);
    ASSERT_NE(at, bytes.end()) << "the second file's bytes are not on the volume";
    const long offset = static_cast<long>(at - bytes.begin());
    for (int i = 0; i < 64; ++i) bytes[static_cast<size_t>(offset + i)] ^= 0xA5;
    ASSERT_EQ(std::fseek(f, offset, SEEK_SET), 0);
    ASSERT_EQ(std::fwrite(bytes.data() + offset, 1, 64, f), 64u);
    std::fclose(f);
  }
  auto Audit = [&](const std::string& arguments) {
    size_t from = server_->process()->out().size();
    EXPECT_TRUE(Type("audit volume " + arguments, "orphans.")) << Output();
    return zoztest::Flat(server_->process()->out().substr(from));
  };
  auto Count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  auto IdText = [](uint64_t id) {
    return std::to_string(static_cast<uint32_t>(id >> 32)) + "." + std::to_string(static_cast<uint32_t>(id));
  };
  std::string report = Audit(target[0]);
  EXPECT_EQ(Count(report, "BQX2515W"), 1u) << report;
  EXPECT_NE(report.find("logical file " + IdText(ids["a2"]) + " of bitfile"), std::string::npos) << report;
  EXPECT_NE(report.find("4 files examined, 1 damaged or unreadable, 0 not in the inventory; 0 copies marked damaged"),
            std::string::npos)
      << report;
  const std::map<std::string, bool> good = {{"a1", true}, {"a2", false}, {"a3", true}, {"a4", true}};
  EXPECT_EQ(Restored(), good);
  // The files QUERY CONTENT lists, by low-level name.
  auto Listed = [&](const std::string& arguments) {
    std::vector<std::string> listed;
    for (const std::string& line : Values("query content " + arguments))
      for (const std::string& ll : names)
        if (line.find("dir") != std::string::npos && line.size() > ll.size() &&
            line.compare(line.size() - ll.size(), ll.size(), ll) == 0)
          listed.push_back(ll);
    return listed;
  };
  EXPECT_EQ(Listed(target[0]), names);
  EXPECT_EQ(Listed(target[0] + " damaged=yes"), names);

  std::string fixed = Audit(target[0] + " fix=yes");
  EXPECT_EQ(Count(fixed, "BQX2515W"), 1u) << fixed;
  EXPECT_EQ(Count(fixed, "BQX2516W"), 1u) << fixed;
  EXPECT_NE(fixed.find("1 damaged or unreadable, 0 not in the inventory; 1 copies marked damaged, 0 bitfiles deleted"),
            std::string::npos)
      << fixed;
  EXPECT_EQ(Listed(target[0] + " damaged=yes"), std::vector<std::string>{"a2"});
  EXPECT_EQ(Restored(), good);
  EXPECT_EQ(Listed(target[0] + " damaged=yes"), std::vector<std::string>{"a2"});
  EXPECT_EQ(Listed(target[0]), names);
}

// An empty scratch volume that a node's backup still holds open: DELETE
// VOLUME refuses it as in use and keeps its rows; once the node's aborted
// transaction and its session have let it go, the server deletes it itself.
TEST_F(VolumeCommands, AnEmptyVolumeHeldByANodeIsDeletedWhenReleased) {
  zoztest::NodeClient node;
  ASSERT_TRUE(SignOn(&node)) << Output();
  fs_ = zoztest::AddHomeFileSpace(node);
  ASSERT_GT(fs_, 0) << Output();
  zoztest::BackupPolicy policy = zoztest::QueryBackupPolicy(node, "NODE1");
  ASSERT_TRUE(policy.found) << Output();
  ASSERT_TRUE(node.BeginTxn());
  zoztest::BackInsFields f;
  f.fsId = static_cast<uint32_t>(fs_);
  f.mcId = policy.mcId;
  f.cgId = policy.cgId;
  f.hl = "/dir";
  f.ll = "held";
  f.owner = "owner";
  f.objInfo = zoztest::ToBytes("attrs");
  ASSERT_TRUE(node.BackIns(f, zoztest::Pattern(200 * 1024, 3), false, false)) << Output();
  // The scratch volume the backup writes to, held by the node's session.
  std::vector<std::string> held;
  for (int i = 0; i < 600 && held.empty(); ++i) {
    held = Volumes("FILEPOOL");
    if (held.empty()) server_->process()->waitForOutput(std::string(1, '\x01'), 50);
  }
  ASSERT_EQ(held.size(), 1u) << Output();
  const std::string volume = held[0];
  ASSERT_TRUE(Type("delete volume " + volume, "BQX2405E")) << Output();
  EXPECT_TRUE(zoztest::ConsoleHas(Output(), "Volume " + volume + " is in use.")) << Output();
  EXPECT_EQ(Volumes("FILEPOOL"), held) << "the volume's rows are kept";

  // Nothing of the backup stays; the release finds the volume empty.
  std::optional<zoztest::EndTxnAnswer> end = node.EndTxn(2);
  ASSERT_TRUE(end.has_value()) << Output();
  EXPECT_EQ(end->vote, 2);
  node.SignOff();
  EXPECT_TRUE(node.WaitClosed());
  bool gone = false;
  for (int i = 0; i < 1200 && !gone; ++i) {
    gone = Volumes("FILEPOOL").empty();
    if (!gone) server_->process()->waitForOutput(std::string(1, '\x01'), 50);
  }
  EXPECT_TRUE(gone) << Output();
  EXPECT_TRUE(server_->process()->waitForOutput("BQX1341I", 30000)) << Output();
  // A message's number is out before the rest of its text.
  const std::string deleted = "Scratch volume " + volume + " was deleted";
  for (int i = 0; i < 200 && !zoztest::ConsoleHas(Output(), deleted); ++i)
    server_->process()->waitForOutput(std::string(1, '\x01'), 50);
  EXPECT_TRUE(zoztest::ConsoleHas(Output(), deleted)) << Output();
}

// Data stored in a pool without CRCs and migrated into a pool with
// CRCDATA=YES gets its CRC where it is written: 8 KiB changed on the target
// volume make the restore fail with the CRC message (never the wrong bytes
// with success), and the audit of that volume reports the damage.
TEST_F(VolumeCommands, DataMigratedIntoACrcPoolIsCheckedOnEveryRead) {
  ASSERT_TRUE(Type("define stgpool crcpool fileclass maxscratch=40 crcdata=yes", "BQX2200I")) << Output();
  ASSERT_TRUE(Type("define stgpool diskpool disk nextstgpool=crcpool highmig=100 lowmig=0", "BQX2200I")) << Output();
  ASSERT_TRUE(zoztest::DefineDiskVolume(*server_, "define volume diskpool " + dir_.file("disk1.dsm") + " formatsize=8",
                                        120000, 120000))
      << Output();
  ASSERT_TRUE(Type("update copygroup standard standard standard standard type=backup destination=diskpool",
                   "BQX1532I"));
  ASSERT_TRUE(Type("activate policyset standard standard", "BQX1519I"));
  BackUp({"big"}, 600 * 1024);
  ASSERT_TRUE(Type("update stgpool diskpool highmig=0 lowmig=0", "BQX2202I")) << Output();
  ASSERT_TRUE(server_->process()->waitForOutput("BQX1107I", 180000)) << Output();
  std::vector<std::string> target = Volumes("CRCPOOL");
  ASSERT_EQ(target.size(), 1u) << Output();
  EXPECT_EQ(ReadBack().size(), 1u);

  // 8 KiB in the middle of the object's data flipped on disk.
  {
    std::string path = target[0];
    std::FILE* f = std::fopen(path.c_str(), "r+b");
    if (f == nullptr) {
      for (size_t i = path.rfind('/') + 1; i < path.size(); ++i)
        path[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(path[i])));
      f = std::fopen(path.c_str(), "r+b");
    }
    ASSERT_NE(f, nullptr) << target[0];
    ASSERT_EQ(std::fseek(f, 0, SEEK_END), 0);
    long size = std::ftell(f);
    ASSERT_GT(size, 500 * 1024L);
    std::vector<unsigned char> bytes(8192);
    ASSERT_EQ(std::fseek(f, 300 * 1024L, SEEK_SET), 0);
    ASSERT_EQ(std::fread(bytes.data(), 1, bytes.size(), f), bytes.size());
    for (unsigned char& b : bytes) b ^= 0x5A;
    ASSERT_EQ(std::fseek(f, 300 * 1024L, SEEK_SET), 0);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
  }
  size_t from = server_->process()->out().size();
  {
    zoztest::NodeClient node;
    ASSERT_TRUE(SignOn(&node)) << Output();
    std::map<std::string, uint64_t> ids = zoztest::ActiveVersions(node, "NODE1", static_cast<uint32_t>(fs_), "/dir");
    ASSERT_EQ(ids.size(), 1u);
    zoztest::EndTxnAnswer end;
    std::map<uint64_t, zoztest::RetrievedObject> got = zoztest::RetrieveWhole(node, ids, &end);
    const uint64_t id = ids.begin()->second;
    const bool whole = got.count(id) == 1 && got[id].status == 0 && got[id].data == files_["big"];
    EXPECT_FALSE(whole);
    EXPECT_FALSE(got.count(id) == 1 && got[id].status == 0 && got[id].data != files_["big"])
        << "wrong bytes restored with success";
    node.SignOff();
    EXPECT_TRUE(node.WaitClosed(60000)) << Output();
  }
  EXPECT_TRUE(server_->process()->waitForOutput("BQX1447E", 60000, from)) << Output();
  from = server_->process()->out().size();
  ASSERT_TRUE(Type("audit volume " + target[0], "BQX")) << Output();
  ASSERT_TRUE(server_->process()->waitForOutput("AUDIT VOLUME", 120000, from)) << Output();
  std::string said = zoztest::Flat(server_->process()->out().substr(from));
  for (int i = 0; i < 1200 && said.find("BQX2517I") == std::string::npos && said.find("BQX71c0E") == std::string::npos;
       ++i) {
    server_->process()->waitForOutput(std::string(1, '\x01'), 100);
    said = zoztest::Flat(server_->process()->out().substr(from));
  }
  EXPECT_NE(said.find("BQX2515W"), std::string::npos) << said;
  EXPECT_EQ(said.find("0 damaged or unreadable"), std::string::npos) << said;
}

// A deletion reported complete is complete for good: more backup files than
// one batch of the deletion, deleted with TYPE=BACKUP from a file space that
// an archive access rule keeps, and sampled (DELPCT=99), so that the run
// writes no mark of the file space and no last write of the file space's
// own rows commits after its last batch of objects: the log is forced
// after that batch only because the deletion is reported. The server is
// killed the moment it issues the message that reports the deletion
// complete (the server is this test program, which kills itself there,
// before anything after the message can write the log); after the restart
// only the files the sample passed over (about 1 in 100) are there.
TEST_F(VolumeCommands, ADeletionReportedCompleteStaysCompleteAfterAKill) {
  ASSERT_TRUE(Type("register node NODE2 node2pw", "BQX2060I"));
  {
    zoztest::NodeClient node;
    ASSERT_TRUE(SignOn(&node)) << Output();
    fs_ = zoztest::AddHomeFileSpace(node);
    ASSERT_GT(fs_, 0) << Output();
    zoztest::BackupPolicy policy = zoztest::QueryBackupPolicy(node, "NODE1");
    ASSERT_TRUE(policy.found) << Output();
    zoztest::BackInsFields f;
    f.fsId = static_cast<uint32_t>(fs_);
    f.mcId = policy.mcId;
    f.cgId = policy.cgId;
    f.hl = "/dir";
    f.owner = "owner";
    f.objInfo = zoztest::ToBytes("attrs");
    for (int first = 0; first < 600; first += 40) {  // TXNGROUPMAX's default
      ASSERT_TRUE(node.BeginTxn());
      for (int i = first; i < first + 40; ++i) {
        f.ll = "/f" + std::to_string(i);
        ASSERT_TRUE(node.BackIns(f, {}, false, false)) << Output();
      }
      auto end = node.EndTxn(1);
      ASSERT_TRUE(end.has_value() && end->vote == 1) << Output();
    }
    ASSERT_TRUE(node.BeginTxn());
    ASSERT_TRUE(node.Send(zoztest::AuthDefVerb(10, "NODE2", "\x18", static_cast<uint32_t>(fs_), "/\x18", "\x18")));
    auto granted = node.EndTxn(1);
    ASSERT_TRUE(granted.has_value() && granted->vote == 1) << Output();
    node.SignOff();
    EXPECT_TRUE(node.WaitClosed(60000)) << Output();
  }
  ASSERT_EQ(Values("select count(*) from backups where node_name='NODE1'"), std::vector<std::string>{"600"});

  // The server again, as this test program killing itself at 806.
  ASSERT_EQ(server_->Halt().status, 0) << Output();
  std::remove(dir_.file(kArmedFile).c_str());
  server_ = std::make_unique<zoztest::ServerRole>(dir_.path());
  {
    zoztest::ServerRoleConfig config;
    config.extraOptions = "COMMTIMEOUT 600\nIDLETIMEOUT 600\n";
    config.program = zoztest::SelfPath();
    config.args = {"--gtest_filter=VolumeCommandsChild.DISABLED_ServeKilledAtAMessage",
                   "--gtest_also_run_disabled_tests"};
    config.setEnv["ZOZTEST_KILL_AT_MESSAGE"] = "806";
    ASSERT_TRUE(server_->Start(config)) << Output();
  }
  bool armed = false;
  for (int waited = 0; waited < 120000 && !armed; waited += 20) {
    armed = std::filesystem::exists(dir_.file(kArmedFile));
    if (!armed) server_->process()->waitForOutput(std::string(1, '\x01'), 20);
  }
  ASSERT_TRUE(armed) << Output();
  ASSERT_TRUE(server_->process()->writeInput("delete filespace node1 * type=backup delpct=99\n")) << Output();
  zoztest::ProcResult killed = server_->process()->wait(180000);
  ASSERT_EQ(killed.signal, SIGKILL) << zoztest::Describe(killed) << Output();
  // The message never came out: the kill came first.
  EXPECT_EQ(Output().find("BQX0806I"), std::string::npos) << Output();
  server_ = std::make_unique<zoztest::ServerRole>(dir_.path());
  zoztest::ServerRoleConfig config;
  config.extraOptions = "COMMTIMEOUT 600\nIDLETIMEOUT 600\n";
  ASSERT_TRUE(server_->Start(config)) << Output();
  // The last batch, about 80 files, back after the restart would leave
  // more than 60 files; the sample passes over 6 of the 600 on average
  // (60 or more: a chance below one in 10^20).
  std::vector<std::string> left = Values("select count(*) from backups where node_name='NODE1'");
  ASSERT_EQ(left.size(), 1u) << Output();
  EXPECT_LT(std::atoi(left[0].c_str()), 60) << left[0];
  // The rule keeps the file space.
  EXPECT_EQ(Values("select count(*) from filespaces where node_name='NODE1'"), std::vector<std::string>{"1"});
}

}  // namespace
