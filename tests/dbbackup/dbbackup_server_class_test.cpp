// Database backup to volumes on another server: source SRCS backs its
// database up to a SERVER device class naming target TGTT, which keeps each
// backup volume as archive objects of node SRCS. The volume history names
// the target as each volume's location; the stand-alone restore of the
// halted source reads a full backup back from the target, and the source
// then holds exactly the definitions of that backup.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/session/admin_test_support.h"
#include "tests/support/process.h"
#include "tests/support/server_group.h"
#include "tests/support/archive_target.h"

namespace {

using zoztest::ServerGroup;

constexpr int kS = 0, kT = 1;
constexpr int kBoundMs = 120000;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Entry {
  std::string type;
  int series = 0;
  int operation = 0;
  std::string devClass;
  std::string volume;
};

// The database backup entries of a volume history file, oldest first.
std::vector<Entry> BackupEntries(const std::string& text) {
  std::vector<Entry> entries;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '*') continue;
    std::istringstream words(line);
    std::string date, time, sequence;
    Entry e;
    if (!(words >> date >> time >> e.type >> e.series >> e.operation >> sequence >> e.devClass >> e.volume)) continue;
    if (e.type == "BACKUPFULL" || e.type == "BACKUPINCR" || e.type == "DBSNAPSHOT") entries.push_back(e);
  }
  return entries;
}

// Polls (bounded) until the history file holds `count` backup entries.
std::vector<Entry> WaitForEntries(const std::string& path, size_t count) {
  std::vector<Entry> entries;
  for (int i = 0; i < 600; ++i) {
    entries = BackupEntries(ReadFile(path));
    if (entries.size() >= count) break;
    usleep(50000);
  }
  return entries;
}

// Runs one backup of `type` on the source to the SERVER class: true when it
// completed and its process ended.
bool Backup(ServerGroup& group, const std::string& type) {
  size_t from = group.server(kS).process()->out().size();
  const std::string done = type == "incremental" ? "BQX4551I" : "BQX4550I";
  auto* p = group.server(kS).process();
  return p->writeInput("backup db devclass=vvclass type=" + type + "\n") && p->waitForOutput(done, kBoundMs, from) &&
         p->waitForOutput("BQX0986I", kBoundMs, from);
}

TEST(DbBackupServerClass, BackupsGoToTheTargetServerAndRestoreFromThere) {
  zoztest::TempDir dir;
  zoztest::ServerRoleConfig base;
  base.extraOptions = "VOLUMEHISTORY volhist.out\n";
  ServerGroup group({"SRCS", "TGTT"}, base);
  group.AddToDefinition(kS, kT, "PASSWORD=VVNODEPW");
  ASSERT_TRUE(group.Start()) << group.error();
  ASSERT_TRUE(group.Type(kT, "register node SRCS vvnodepw type=server", "BQX2060I")) << group.server(kT).output();
  ASSERT_NO_FATAL_FAILURE(zoztest::SetUpArchiveTarget(group, kT, dir.file("tvols")));
  ASSERT_TRUE(group.Type(kS, "define devclass vvclass devtype=server servername=TGTT maxcapacity=8M mountlimit=1",
                         "BQX2203I"))
      << group.server(kS).output();

  // A full backup, a definition, an incremental backup and a snapshot.
  ASSERT_TRUE(group.Type(kS, "define domain vvdom1", "BQX1500I")) << group.server(kS).output();
  ASSERT_TRUE(Backup(group, "full")) << group.server(kS).output();
  ASSERT_TRUE(group.Type(kS, "define domain vvdom2", "BQX1500I")) << group.server(kS).output();
  ASSERT_TRUE(Backup(group, "incremental")) << group.server(kS).output();
  ASSERT_TRUE(Backup(group, "dbsnapshot")) << group.server(kS).output();

  const std::string history = group.server(kS).dir() + "/volhist.out";
  std::vector<Entry> entries = WaitForEntries(history, 3);
  ASSERT_EQ(entries.size(), 3u) << ReadFile(history);
  const char* types[] = {"BACKUPFULL", "BACKUPINCR", "DBSNAPSHOT"};
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].type, types[i]);
    EXPECT_EQ(entries[i].devClass, "VVCLASS");
    EXPECT_NE(ReadFile(history).find("* Location for volume " + entries[i].volume + " is: 'TGTT'"), std::string::npos)
        << ReadFile(history);
  }
  EXPECT_EQ(entries[0].series, entries[1].series);
  EXPECT_EQ(entries[1].operation, entries[0].operation + 1);

  // Each volume is an object of node SRCS on the target.
  std::string objects = admintest::Ask(group.port(kT), "SQLADMIN", "SQLPW",
                                       "select filespace_name, hl_name from archives where node_name='SRCS'");
  for (const Entry& e : entries) {
    std::string tail = e.volume.substr(e.volume.rfind('.') + 1);
    EXPECT_NE(objects.find(tail), std::string::npos) << e.volume << "\n" << objects;
  }
  EXPECT_NE(objects.find("ORVA.SERVER"), std::string::npos) << objects;

  // The halted source restores the full backup from the target.
  ASSERT_EQ(group.Halt(kS).status, 0) << group.server(kS).output();
  zoztest::ProcResult restored = zoztest::RunServerRoleUtility(
      group.server(kS).dir(), {"restore", "db", "devclass=vvclass", "volumenames=" + entries[0].volume, "commit=yes"},
      kBoundMs);
  ASSERT_EQ(restored.status, 0) << restored.out << restored.err;
  EXPECT_NE(restored.out.find("BQX4631I"), std::string::npos) << restored.out;
  ASSERT_TRUE(group.Restart(kS)) << group.error();
  EXPECT_TRUE(group.Type(kS, "query domain vvdom1", "VVDOM1")) << group.server(kS).output();
  EXPECT_TRUE(group.Type(kS, "query domain vvdom2", "BQX2034E")) << group.server(kS).output();
}

}  // namespace
