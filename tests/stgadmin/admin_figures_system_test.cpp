// What an administrator reads, on the built program in the server role with
// known contents: a FILE pool of 4 usable volumes of 4 MB, a node's file
// backed up three times (the copy group keeps two versions, so the oldest
// is marked for expiration) and another file of 406,000 bytes, and the
// storage agent AGENT1 defined by the program's SETSTORAGESERVER lines. The
// figures, names and codes of QUERY STGPOOL, QUERY OCCUPANCY, QUERY VOLUME,
// SELECT, BACKUP STGPOOL and an over-long command are read over the
// administrative client (tests/support/zozadmin), whose sessions end in the
// activity log as signed off.
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/admin_client.h"
#include "tests/support/process.h"
#include "tests/support/server_role.h"

namespace {

constexpr int kBoundMs = 180000;

// The values of the "heading: value" lines whose heading is `heading`, in
// output order.
std::vector<std::string> Values(const std::string& out, const std::string& heading) {
  std::vector<std::string> values;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    size_t first = line.find_first_not_of(' ');
    if (first >= colon || line.substr(first, colon - first) != heading) continue;
    values.push_back(line.substr(colon + 2));
  }
  return values;
}
std::string Value(const std::string& out, const std::string& heading) {
  std::vector<std::string> v = Values(out, heading);
  return v.empty() ? "<none>" : v.front();
}

class AdminFigures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared_ = new Shared;
    Shared& s = *shared_;
    ASSERT_TRUE(s.db.Start("AGENT1")) << s.db.error();
    zoztest::ServerRole& server = s.db.server();
    s.volumes = server.dir() + "/vols";
    std::filesystem::create_directories(s.volumes);
    for (const auto& [command, answer] : std::vector<std::pair<std::string, std::string>>{
             {"register admin joe joesecret", "BQX2068I"},
             {"grant authority joe classes=system", "BQX2076I"},
             {"define devclass fileclass devtype=file directory=" + s.volumes + " maxcapacity=4M mountlimit=4",
              "BQX2203I"},
             {"define stgpool filepool fileclass maxscratch=4", "BQX2200I"},
             {"define stgpool copypool fileclass pooltype=copy maxscratch=4", "BQX2200I"},
             {"update copygroup standard standard standard standard type=backup destination=filepool",
              "BQX1532I"},
             {"activate policyset standard standard", "BQX1519I"},
             {"register node node1 nodepw", "BQX2060I"}})
      ASSERT_TRUE(Type(command, answer)) << command << "\n" << server.output();
    s.files = server.dir() + "/files";
    std::filesystem::create_directories(s.files);
    {
      std::ofstream(s.files + "/node.pw") << "NODEPW\n";
      std::filesystem::permissions(s.files + "/node.pw", std::filesystem::perms::owner_read |
                                                             std::filesystem::perms::owner_write);
    }
    // Three versions of version.txt, then the 406,000 bytes of sized.bin.
    for (int v = 1; v <= 3; ++v) {
      std::ofstream(s.files + "/version.txt") << "version " << v << "\n";
      ASSERT_NO_FATAL_FAILURE(BackUp(s.files + "/version.txt")) << "version " << v;
    }
    std::ofstream(s.files + "/sized.bin") << std::string(406000, 'z');
    ASSERT_NO_FATAL_FAILURE(BackUp(s.files + "/sized.bin"));
  }
  // One backup by the client, and the end of its session on the server.
  // The client leaves at its sign-off, and the server gives the session's
  // FILE mount point back only as it ends the session, which it then
  // reports (0403). NODE1 may hold one mount point (MAXNUMMP 1), and the
  // node's other sessions count against it: the next backup, begun while
  // this session still ends, would wait for that mount point.
  static void BackUp(const std::string& file) {
    zoztest::ServerRole& server = shared_->db.server();
    const size_t from = server.process()->out().size();
    zoztest::ProcResult r = Client({"backup", file});
    ASSERT_EQ(r.status, 0) << r.out << r.err << server.output();
    ASSERT_TRUE(server.process()->waitForOutput("BQX0403I Session ", kBoundMs, from)) << server.output();
  }
  static void TearDownTestSuite() {
    if (shared_ != nullptr && shared_->db.server().process() != nullptr) shared_->db.server().Halt(kBoundMs);
    delete shared_;
    shared_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(shared_, nullptr);
    ASSERT_NE(shared_->db.server().process(), nullptr);
  }

  static bool Type(const std::string& command, const std::string& expected) {
    zoztest::ServerRole& server = shared_->db.server();
    return zoztest::TypeAndWait(server, command, expected, kBoundMs);
  }
  static zoztest::ProcResult Client(const std::vector<std::string>& words) {
    zoztest::ProcOptions po;
    po.program = std::string(ZOZ_BINARY_DIR) + "/tests/support/zozclient";
    po.timeoutMs = kBoundMs;
    std::vector<std::string> args = {"-port=" + std::to_string(shared_->db.server().port()), "-node=node1",
                                     "-passwordfile=" + shared_->files + "/node.pw"};
    args.insert(args.end(), words.begin(), words.end());
    return zoztest::RunProgram(args, po);
  }
  // One command (or the lines of `input`) over the administrative client.
  static zoztest::ProcResult Admin(const std::string& command, const std::string& input = "") {
    return zoztest::RunJoeAdmin(shared_->db.server().port(), shared_->files, input, kBoundMs, command);
  }
  static double Number(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

  struct Shared {
    zoztest::AgentsDatabaseServer db;
    std::string volumes, files;
  };
  static Shared* shared_;
};

AdminFigures::Shared* AdminFigures::shared_ = nullptr;

// The pool's figures are those its volumes hold: its estimated capacity is
// the 4 usable volumes at the 4 MB of the one volume that holds data (not
// full), and the share utilised is what that volume holds of it. F=D shows
// the pool's Migration Processes as STGPOOLS shows MIGPROCESS.
TEST_F(AdminFigures, TheStoragePoolShowsWhatItsVolumesHold) {
  zoztest::ProcResult pool = Admin("query stgpool filepool format=detailed");
  ASSERT_EQ(pool.status, 0) << pool.out << pool.err;
  zoztest::ProcResult volumes =
      Admin("select est_capacity_mb, pct_utilized from volumes where stgpool_name='FILEPOOL'");
  ASSERT_EQ(volumes.status, 0) << volumes.out;
  std::vector<std::string> caps = Values(volumes.out, "EST_CAPACITY_MB"), pcts = Values(volumes.out, "PCT_UTILIZED");
  ASSERT_EQ(caps.size(), 1u) << volumes.out;
  ASSERT_EQ(pcts.size(), 1u) << volumes.out;
  EXPECT_EQ(Value(pool.out, "Estimated Capacity (MB)"), "16.0") << pool.out;
  const double used = Number(caps[0]) * Number(pcts[0]) / 100.0;
  const double shown = Number(Value(pool.out, "Pct Util"));
  EXPECT_GT(shown, 0.0) << pool.out;
  EXPECT_NEAR(shown, used * 100.0 / 16.0, 0.1) << pool.out << volumes.out;
  EXPECT_EQ(Value(pool.out, "Migration Processes"), "1") << pool.out;

  zoztest::ProcResult view =
      Admin("select est_capacity_mb, pct_utilized, migprocess from stgpools where stgpool_name='FILEPOOL'");
  ASSERT_EQ(view.status, 0) << view.out;
  EXPECT_EQ(Value(view.out, "MIGPROCESS"), "1") << view.out;
  EXPECT_NEAR(Number(Value(view.out, "PCT_UTILIZED")), shown, 0.05) << view.out;
  EXPECT_NEAR(Number(Value(view.out, "EST_CAPACITY_MB")), 16.0, 0.05) << view.out;
}

// QUERY OCCUPANCY and the OCCUPANCY view: the type column is "Type", and
// the same rows give the same megabytes; sized.bin's 406,000 bytes are
// 0.387 MB, shown as 0.39 by both.
TEST_F(AdminFigures, OccupancyHasOneHeadingAndOneRounding) {
  zoztest::ProcResult query = Admin("query occupancy node1");
  ASSERT_EQ(query.status, 0) << query.out;
  EXPECT_EQ(Value(query.out, "Type"), "Bkup") << query.out;
  EXPECT_EQ(query.out.find("Default Mgmt Class Name"), std::string::npos) << query.out;
  zoztest::ProcResult view = Admin("select type, physical_mb, logical_mb from occupancy where node_name='NODE1'");
  ASSERT_EQ(view.status, 0) << view.out;
  EXPECT_EQ(Value(view.out, "TYPE"), "Bkup") << view.out;
  EXPECT_EQ(Value(query.out, "Physical Space Occupied (MB)"), Value(view.out, "PHYSICAL_MB")) << query.out << view.out;
  EXPECT_EQ(Value(query.out, "Logical Space Occupied (MB)"), Value(view.out, "LOGICAL_MB")) << query.out << view.out;
  const double logical = Number(Value(view.out, "LOGICAL_MB"));
  EXPECT_GE(logical, 0.39) << view.out;  // sized.bin alone rounds to 0.39
}

// QUERY VOLUME names each FILE volume as its file is named on the disk, and
// QUERY CONTENT reads it by that name.
TEST_F(AdminFigures, AFileVolumeIsNamedAsItsFile) {
  zoztest::ProcResult q = Admin("query volume stgpool=filepool");
  ASSERT_EQ(q.status, 0) << q.out;
  std::vector<std::string> names = Values(q.out, "Volume Name");
  ASSERT_FALSE(names.empty()) << q.out;
  std::set<std::string> onDisk;
  for (const auto& entry : std::filesystem::directory_iterator(shared_->volumes))
    onDisk.insert(entry.path().string());
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(onDisk.count(name), 1u) << q.out;
    zoztest::ProcResult content = Admin("query content " + name);
    EXPECT_EQ(content.status, 0) << content.out;
  }
}

// Every inactive version carries the date it was deactivated: the insert
// date of the next newer version, also for the oldest, which the version
// limit marked for expiration.
TEST_F(AdminFigures, EveryInactiveVersionHasItsDeactivationDate) {
  zoztest::ProcResult r =
      Admin("select object_id, state, backup_date, deactivate_date from backups where ll_name='/version.txt' "
            "order by object_id");
  ASSERT_EQ(r.status, 0) << r.out;
  std::vector<std::string> states = Values(r.out, "STATE"), backed = Values(r.out, "BACKUP_DATE"),
                           deactivated = Values(r.out, "DEACTIVATE_DATE");
  ASSERT_EQ(states.size(), 3u) << r.out;
  ASSERT_EQ(deactivated.size(), 3u) << r.out;
  EXPECT_EQ(states[0], "INACTIVE_VERSION") << r.out;
  EXPECT_EQ(states[1], "INACTIVE_VERSION") << r.out;
  EXPECT_EQ(states[2], "ACTIVE_VERSION") << r.out;
  EXPECT_EQ(deactivated[0], backed[1]) << r.out;
  EXPECT_EQ(deactivated[1], backed[2]) << r.out;
  EXPECT_EQ(deactivated[2], "") << r.out;
}

// BACKUP STGPOOL names every volume it reads with 1228 (the pool has one).
TEST_F(AdminFigures, StoragePoolBackupNamesEveryVolumeItReads) {
  zoztest::ProcResult q = Admin("query volume stgpool=filepool");
  std::vector<std::string> names = Values(q.out, "Volume Name");
  ASSERT_FALSE(names.empty()) << q.out;
  zoztest::ProcResult r = Admin("backup stgpool filepool copypool wait=yes");
  EXPECT_EQ(r.status, 0) << r.out;
  for (const std::string& name : names)
    EXPECT_NE(r.out.find("BQX1228I Volume " + name + " is needed"), std::string::npos) << name << "\n" << r.out;
}

// The agent's SERVERS row, written from the SETSTORAGESERVER lines of the
// device configuration, carries COMPRESSION and LOCKED.
TEST_F(AdminFigures, TheAgentsServerRowHasItsCompressionAndLockState) {
  zoztest::ProcResult r = Admin("select compression, locked from servers where server_name='AGENT1'");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Value(r.out, "COMPRESSION"), "NO") << r.out;
  EXPECT_EQ(Value(r.out, "LOCKED"), "NO") << r.out;
}

// A command of 10,000 characters gets a numbered answer and code 3; the
// session goes on and runs the next command.
TEST_F(AdminFigures, AnOverLongCommandIsAnsweredAndTheSessionGoesOn) {
  const std::string longCommand = "query node " + std::string(10000 - 11, 'A');
  zoztest::ProcResult r = Admin("", longCommand + "\nquery status\n");
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  // Message 29221, identified as the program identifies numbers from 20000
  // on (the number in hexadecimal).
  EXPECT_NE(r.out.find("BQX7225E The command is 10000 characters long; a command may be at most 1500 characters."),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Server Name"), std::string::npos) << r.out;
  EXPECT_EQ(shared_->db.server().output().find("BQX0443E"), std::string::npos) << shared_->db.server().output();
}

// The administrative client signs off: its sessions end with 405 in the
// activity log, none with 568 (connection severed).
TEST_F(AdminFigures, TheAdministrativeClientsSessionsEndSignedOff) {
  for (int i = 0; i < 2; ++i) ASSERT_EQ(Admin("query status").status, 0);
  std::string ends;
  for (int tries = 0; tries < 30; ++tries) {
    ends = Admin("select msgno, message from actlog where msgno=405 or msgno=568").out;
    if (zoztest::Occurrences(ends, "MSGNO: 405") >= 2) break;
  }
  EXPECT_GE(zoztest::Occurrences(ends, "MSGNO: 405"), 2) << ends;
  EXPECT_NE(ends.find("for administrator JOE"), std::string::npos) << ends;
  EXPECT_EQ(ends.find("MSGNO: 568"), std::string::npos) << ends;
}

}  // namespace
