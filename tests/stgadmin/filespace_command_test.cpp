// The file space commands and RESET BACKUPOPTIMIZATION through the command
// processor on a formatted scratch database: the inventory's file spaces of
// nodes written into "Nodes" (one of them a server's), the keyword rules and
// refusals, the confirmation pass, RENAME with its name types, QUERY
// FILESPACE in both formats, and the backup-optimisation marks that a reset
// removes. Storage pools and volumes are the storage services' over the
// in-process double of tests/storage/ss_test_support.h.
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bitfile/af_int.h"
#include "bitfile/bf.h"
#include "bitfile/bf_int.h"
#include "command/adm.h"
#include "inventory/im.h"
#include "inventory/im_int.h"
#include "inventory/im_xi.h"
#include "kernel/ps.h"
#include "kernel/tm.h"
#include "stgadmin/stgadm.h"
#include "storage/ss.h"
#include "storage/ss_int.h"
#include "tests/bitfile/bf_test_support.h"
#include "tests/storage/ss_test_support.h"
#include "tests/support/command_fixture.h"

namespace {

// Built from a pointer and a length, so a zero byte inside the tag would not cut it short. Stored
// Unicode names end with these bytes; the tests append kTag to the expected name, while commands
// are typed and answers shown without it.
const std::string kTag(reinterpret_cast<const char*>(UnicodeTag), UNICODE_TAG_LENGTH);

// Each test starts with node N1 (id 11) owning /home, /data and the tagged /uni, and node SRV (id
// 12) owning /srv. The names and the ids kept in the members are what the expected texts below are
// written against, so a change to this seed changes those texts too.
class FilespaceCommands : public zoztest::CommandFixture {
 protected:
  void SetUp() override {
    SetUpCommands(false);
    // An ASSERT that fails inside SetUpCommands leaves that function alone, so SetUp has to look
    // for the failure itself before it uses the database.
    if (HasFatalFailure()) return;
    AddUnprivilegedAdmin();
    // The inventory is installed in its own transaction before imInit starts it, and the nodes and
    // file spaces follow, since they are added through inventory calls.
    ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) { ASSERT_EQ(imInstall(t, PackedDate{126, 12, 1, 10, 0, 0}), 0); }));
    ASSERT_EQ(imInit(0, 0, 0, 0, 0, 0), 0);
    AddNode("N1", 11, 1, "Linux");
    // SRV is the server's node, which DELETE FILESPACE refuses without TYPE=SERVER. Its empty
    // platform leaves that column unset, and QUERY FILESPACE then shows Unknown.
    AddNode("SRV", 12, 4, "");
    home_ = AddFs(11, "/home");
    data_ = AddFs(11, "/data");
    // The one name with the tag and a code page of its own. It is what the NAMETYPE=UNICODE and
    // CODETYPE cases select, and the one row answering Yes under "Is Filespace Unicode?".
    uni_ = AddFs(11, "/uni" + kTag, 0x7000);
    AddFs(12, "/srv");
  }
  void TearDown() override {
    // The inventory is ended before the command services it was started on, in the reverse order
    // of SetUp.
    imTerm();
    StopCommands();
    // This override replaces the inherited TearDown, so the database fixture's part has to be
    // called by name.
    AdmDbFixture::TearDown();
  }
  // Writes the node straight into the table instead of registering it by a command, then makes its
  // id known to the inventory, without which file spaces could not be relied on to attach to it.
  // Columns not named here keep their value-initialised state.
  static void AddNode(const char* name, int32_t id, int type, const char* platform) {
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, "Nodes", &h), 0);
      ColumnVector row[ADM_NODE_COLUMNS]{};
      row[0] = tbStringColumn(name);
      row[1] = tbInt32Column(id);
      row[28] = tbInt16Column(static_cast<int16_t>(type));
      row[3] = tbStringColumn("STANDARD");
      if (platform[0] != '\0') row[2] = tbStringColumn(platform);
      ASSERT_EQ(tbInsert(h, row), 0);
      int rc = imAddNodeId(t, id);
      ASSERT_TRUE(rc == 0 || rc == 3) << rc;
    });
  }
  // Adds one file space and returns the id the inventory gave it, read back by name in the same
  // transaction. The length is passed explicitly so that tag bytes count as part of the name. A
  // failed ASSERT leaves just the lambda, and the caller then gets 0.
  static int32_t AddFs(int32_t node, const std::string& name, uint16_t codePage = 0) {
    int32_t id = 0;
    InTransaction([&](tmTxnDesc* t) {
      // The sizes are in bytes: 200 << 20 is 200 MB of capacity and 50 << 20 is 50 MB in use,
      // which QUERY FILESPACE must show as 200.0 and 50 / 200 = 25.0 percent.
      ASSERT_EQ(imAddFs(t, node, name.data(), static_cast<int32_t>(name.size()), "EXT3", 4, nullptr, 0, '/', codePage,
                        200ull << 20, 50ull << 20, 0, 0),
                0);
      ASSERT_EQ(imGetFsId(t, node, name.data(), static_cast<int32_t>(name.size()), &id), 0);
    });
    return id;
  }
  // The stored names of one node, tag included, for comparing the state before and after a
  // command. A set makes the comparison independent of the order in which the query returns them.
  // Each name is taken by its length, not up to a terminator.
  static std::set<std::string> Names(int32_t node) {
    std::set<std::string> names;
    InTransaction([&](tmTxnDesc* t) {
      void* q = nullptr;
      ASSERT_EQ(imOpenFsQuery(t, node, nullptr, 0, &q), 0);
      ImFsInfo info{};
      while (imGetNextFs(q, &info) == 0) names.insert(std::string(info.name, static_cast<size_t>(info.nameLength)));
      // Closed inside the transaction it was opened in.
      imCloseFsQuery(q);
    });
    return names;
  }

  // Ids count from 1 within each node, so in the order of SetUp these are 1, 2 and 3, and /srv on
  // the other node is 1 again.
  int32_t home_ = 0, data_ = 0, uni_ = 0;
};

// Each row gives a command, its return code and a piece of the expected message; a fourth entry
// runs it as that administrator, here JOE, who lacks the authority. NAMETYPE goes with a specific
// name and CODETYPE with a pattern, so each is refused where the other belongs. A name that
// matches nothing is RC_NOTFOUND, but an id that matches nothing, such as 99, is a parameter in
// error.
TEST_F(FilespaceCommands, RefusalsAndKeywordRules) {
  const std::string id = std::to_string(data_);
  // Several rows sit just past a limit or break one rule: DELPCT 0 and 101, a node name of 65
  // characters, a file space name of 1 + 1024 = 1025. Among hexadecimal values, 414 has an odd
  // number of digits and 4G a character that is no digit; the object ids fail by a G at the end of
  // 56 characters and by being 59 long. The query by the id of /data is the row that must succeed,
  // showing that NAMETYPE=FSID does read the name as a number.
  RunCases({
      {"delete filespace n1", RC_SYNTAX, "BQX2022E"},
      {"delete filespace n1 /home extra", RC_SYNTAX, "BQX2023E DELETE FILESPACE: Extra parameter - extra"},
      {"delete filespace n1 * nametype=unicode", RC_SYNTAX, "Invalid parameter - NAMETYPE"},
      {"delete filespace n1 /home codetype=unicode", RC_SYNTAX, "Invalid parameter - CODETYPE"},
      {"delete filespace n1 /home data=images type=archive", RC_SYNTAX, "BQX0829E"},
      {"delete filespace n1 /home delpct=0", RC_SYNTAX, "Invalid parameter - 0"},
      {"delete filespace n1 /home delpct=101", RC_SYNTAX, "Invalid parameter - 101"},
      {"delete filespace n1 /home type=an", RC_SYNTAX, "Invalid parameter - AN"},
      {"delete filespace n1 /home wait", RC_SYNTAX, "Extra parameter - wait"},
      {"delete filespace n1 /home wait=yes", RC_SYNTAX, "BQX2043E"},
      {"delete filespace n1 /home colour=red", RC_SYNTAX, "Invalid parameter - COLOUR"},
      {"delete filespace n1 1x nametype=fsid", RC_SYNTAX, "Invalid parameter - 1x"},
      {"delete filespace n1 99 nametype=fsid", RC_SYNTAX, "Invalid parameter - 99"},
      {"delete filespace n1 /nosuch", RC_NOTFOUND, "BQX0852E DELETE FILESPACE: No matching file space found for node N1"},
      {"delete filespace nosuch /home", RC_NOTFOUND, "BQX2146E"},
      {"delete filespace " + std::string(65, 'n') + " /home", RC_SYNTAX, "BQX2143E"},
      {"delete filespace n1 /" + std::string(1024, 'a'), RC_SYNTAX, "BQX2153E"},
      // A server's node needs TYPE=SERVER (the refusal is the server's message).
      {"delete filespace srv /srv", RC_SYNTAX, nullptr},
      {"delete filespace n1 /home", RC_NOAUTH, "BQX2035E", "JOE"},
      {"rename filespace n1 /home", RC_SYNTAX, "BQX2022E"},
      {"rename filespace n1 /home /a /b", RC_SYNTAX, "Extra parameter - /b"},
      {"rename filespace n1 /home /a nametype=server newnametype=server x=y", RC_SYNTAX, "BQX2023E"},
      {"rename filespace n1 /nosuch /a", RC_NOTFOUND, "BQX0852E"},
      {"rename filespace n1 /home /data", RC_EXISTS, "BQX0823E"},
      {"rename filespace n1 /home 414 newnametype=hexadecimal", RC_SYNTAX, "Invalid parameter - 414"},
      {"rename filespace n1 /home 4G newnametype=hexadecimal", RC_SYNTAX, "Invalid parameter - 4G"},
      {"rename filespace n1 /uni /plain nametype=unicode newnametype=server", ADM_RC_UNICODE_RENAME, "BQX1717E"},
      {"rename filespace n1 /home /a", RC_NOAUTH, "BQX2035E", "JOE"},
      {"query filespace a b c", RC_SYNTAX, "BQX2023E"},
      {"query filespace n1 /home codetype=unicode", RC_SYNTAX, "Invalid parameter - CODETYPE"},
      {"query filespace n1 nametype=fsid", RC_SYNTAX, "Invalid parameter - NAMETYPE"},
      {"query filespace n1 * format=odd", RC_SYNTAX, "Invalid parameter - ODD"},
      {"query filespace nosuch", RC_NOTFOUND, "BQX2034E"},
      {"query filespace n1 " + id + " nametype=fsid", RC_OK, "/data"},
      {"query occupancy n1 type=an", RC_SYNTAX, "Invalid parameter - AN"},
      {"query occupancy n1 nametype=fsid", RC_SYNTAX, "Invalid parameter - NAMETYPE"},
      {"query occupancy n1 /home codetype=both", RC_SYNTAX, "Invalid parameter - CODETYPE"},
      {"query volumeusage n1", RC_SYNTAX, "BQX2022E"},
      {"query volumeusage n1 extobjid=" + std::string(55, 'A') + "G", RC_SYNTAX, "Invalid external object ID"},
      {"query volumeusage n1 extobjid=" + std::string(58, 'A') + "1", RC_SYNTAX, "Invalid external object ID"},
      {"query volumeusage n1 colour=red", RC_SYNTAX, "Invalid parameter - COLOUR"},
  });
  // The refused deletions and renames must have left the three names of N1 as they were.
  EXPECT_EQ(Names(11), (std::set<std::string>{"/home", "/data", "/uni" + kTag}));
}

// The last argument of Run, 1, asks for the confirmation pass: the command is checked and its
// target resolved, but it answers RC_PROMPTED with the question instead of acting.
TEST_F(FilespaceCommands, ConfirmationPassPromptsAndStartsNothing) {
  struct Case {
    std::string command, display;
  } cases[] = {
      {"delete filespace n1 /home", "/home (fsId=" + std::to_string(home_) + ")"},
      {"delete filespace n1 " + std::to_string(data_) + " nametype=fsid", "/data (fsId=" + std::to_string(data_) + ")"},
      {"delete filespace n1 /*", "file space /* of node N1"},
      {"delete filespace n1 * codetype=unicode", "file space * (fsId=" + std::to_string(uni_) + ") of node N1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    schedtest::Outcome out = Run(c.command, "SERVER_CONSOLE", 1);
    EXPECT_EQ(out.rc, RC_PROMPTED) << out.text;
    EXPECT_NE(out.text.find("Do you wish to delete file space"), std::string::npos) << out.text;
    EXPECT_NE(out.text.find(c.display), std::string::npos) << out.text;
    // The prompt must come without this message, as no deletion is under way yet.
    EXPECT_EQ(out.text.find("BQX0800I"), std::string::npos) << out.text;
  }
  schedtest::Outcome rename = Run("rename filespace n1 /home /other", "SERVER_CONSOLE", 1);
  EXPECT_EQ(rename.rc, RC_PROMPTED) << rename.text;
  // Neither the four deletions nor the rename to /other may have touched the inventory.
  EXPECT_EQ(Names(11), (std::set<std::string>{"/home", "/data", "/uni" + kTag}));
}

TEST_F(FilespaceCommands, RenameByEachNameType) {
  // The rows run in order on the same database. The third finds the tagged name from a plain /uni
  // because of NAMETYPE=UNICODE, and takes its new name as pairs of hexadecimal digits: 41 42 43
  // are the bytes of "ABC".
  RunCases({
      {"rename filespace n1 /home /home2", RC_OK, "BQX0822I RENAME FILESPACE: File space /home (fsId="},
      {"rename filespace n1 " + std::to_string(data_) + " /data2 nametype=fsid", RC_OK, "renamed to /data2"},
      {"rename filespace n1 /uni 414243 nametype=unicode newnametype=hexadecimal", RC_OK, "BQX0822I"},
  });
  // The renamed Unicode name still carries its tag, although neither the old nor the new name was
  // typed with one.
  EXPECT_EQ(Names(11), (std::set<std::string>{"/home2", "/data2", "ABC" + kTag}));
  // The Unicode name by its id keeps its kind without NEWNAMETYPE.
  RunCases({{"rename filespace n1 " + std::to_string(uni_) + " /u nametype=fsid", RC_OK, "BQX0822I"}});
  // The id read in SetUp still finds the file space after its first rename, since a rename changes
  // the name and not the id.
  EXPECT_EQ(Names(11), (std::set<std::string>{"/home2", "/data2", "/u" + kTag}));
}

// Both answers are compared whole, column widths and trailing newline included, so any change to a
// heading or a width shows up here.
TEST_F(FilespaceCommands, QueryFilespaceInBothFormats) {
  schedtest::Outcome out = Run("query filespace");
  ASSERT_EQ(out.rc, RC_OK) << out.text;
  // /home stands before /data, so the rows of a node follow the id and not the name. The tag is
  // left out of the name shown for /uni.
  EXPECT_EQ(out.text,
            "Node Name           Filespace       FSID     Platform     Filespace        Is         Capacity       Pct\n"
            "                    Name                                  Type          Filespace         (MB)      Util\n"
            "                                                                        Unicode?\n"
            "---------------     -----------     ----     --------     ---------     ---------     --------     -----\n"
            "N1                  /home              1     Linux        EXT3             No            200.0      25.0\n"
            "N1                  /data              2     Linux        EXT3             No            200.0      25.0\n"
            "N1                  /uni               3     Linux        EXT3             Yes           200.0      25.0\n"
            "SRV                 /srv               1     Unknown      EXT3             No            200.0      25.0\n")
      << out.text;
  // Only the Unicode name, shown in the local code page and in hexadecimal.
  out = Run("query filespace n1 * codetype=unicode format=detailed");
  ASSERT_EQ(out.rc, RC_OK) << out.text;
  // The hexadecimal column gives the name's bytes, 2F 75 6E 69 for "/uni", again without the tag.
  // The date and day columns are blank because the fixture records no backup.
  EXPECT_EQ(out.text,
            "Node Name           Filespace       Hexadecimal        FSID        Platform     Filespace        Is         "
            "Capacity       Pct        Last           Days        Last             Days     Last Image       Days\n"
            "                    Name            Filespace                                   Type          Filespace         "
            "(MB)      Util       Backup         Since       Backup           Since       Backup        Since\n"
            "                                    Name                                                      Unicode?          "
            "                     Start           Last     Completion          Last                      Last\n"
            "                                                                                                                  "
            "                 Date/Time       Backup     Date/Time         Backup                     Image\n"
            "                                                                                                                  "
            "                                Started                    Completed                    Backup\n"
            "---------------     -----------     -----------     ----------     --------     ---------     ---------     "
            "--------     -----     ----------     -------     ----------     ---------     ----------     ------\n"
            "N1                  /uni            2F756E69            3          Linux        EXT3             Yes           "
            "200.0      25.0\n")
      << out.text;
  // With patterns for both node and file space, the filter must drop /uni of N1 yet keep /srv of
  // the other node.
  out = Run("query filespace * * codetype=nonunicode");
  ASSERT_EQ(out.rc, RC_OK) << out.text;
  EXPECT_EQ(out.text.find("/uni"), std::string::npos) << out.text;
  EXPECT_NE(out.text.find("/srv"), std::string::npos) << out.text;
}

TEST(ReturnCodeRows, ACodeWithoutARowIsAnError) {
  // Codes without a row of their own are tried inside the range of known codes (20), below it (-1)
  // and far above it (1000), besides the Unicode rename code. Each must give an empty name and the
  // severity ERROR.
  const struct {
    int code;
    const char* name;
    const char* severity;
  } cases[] = {{0, "RC_OK", "OK"},          {11, "RC_NOTFOUND", "WARNING"}, {27, "RC_INVALIDUSE", "ERROR"},
               {ADM_RC_UNICODE_RENAME, "", "ERROR"}, {20, "", "ERROR"},  {-1, "", "ERROR"},
               {1000, "", "ERROR"}};
  for (const auto& c : cases) {
    const AdmReturnCodeRow* row = admReturnCodeRow(c.code);
    // The lookup answers with a row even for an unknown code, so callers may read the name and
    // severity without a test for null.
    ASSERT_NE(row, nullptr) << c.code;
    EXPECT_STREQ(row->name, c.name) << c.code;
    EXPECT_STREQ(row->severity, c.severity) << c.code;
  }
}

// RESET BACKUPOPTIMIZATION removes the marks of the volume, for one copy
// pool or for all, and refuses volumes and pools it does not apply to.
class ResetBackupOptimization : public zoztest::CommandFixture {
 protected:
  // Prepares the storage services over the test double, the two device classes the pools below are
  // defined on, and an empty scratch directory for the volumes.
  void SetUp() override {
    SetUpCommands(false);
    if (HasFatalFailure()) return;
    AddUnprivilegedAdmin();
    // The storage services are ended first so that ssInit below starts them afresh, with the
    // double in place and the device classes and bitfile tables already committed.
    ss::Term();
    sstest::InstallNeighboursDouble();
    InTransaction([](tmTxnDesc* t) {
      ASSERT_EQ(sstest::SeedClass(t, "DISK", 0, SS_STRATEGY_DISK, {}), 0);
      ASSERT_EQ(sstest::SeedClass(t, "FILE1", 1, SS_STRATEGY_SEQ, {{0, sstest::DevTypeValue(DEVTYPE_FILE)}}), 0);
      ASSERT_EQ(bfInstall(t, bftest::InstallDate()), 0);
    });
    ASSERT_EQ(ssInit(0), 0);
    // The process id keeps test programs running at the same time out of each other's directory;
    // the remove_all clears what an earlier run with the same id may have left.
    dir_ = std::filesystem::temp_directory_path() / ("resetopt-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // The services end while the double is still installed, and the volume files are removed after
    // that.
    ss::Term();
    ss::SetNeighboursForTest(nullptr);
    StopCommands();
    std::error_code ignored;
    // The form with an error code does not throw, so a directory that cannot be removed does not
    // stop the rest of the teardown.
    std::filesystem::remove_all(dir_, ignored);
    AdmDbFixture::TearDown();
  }
  using Mark = std::pair<int32_t, int32_t>;
  // The marks in the table as pairs of volume id and copy pool id, which are its first two
  // columns. The other columns do not take part in the comparisons.
  static std::set<Mark> Marks() {
    std::set<Mark> marks;
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, kAfBackupOptim, &h), 0);
      // Without bounds the scan covers the whole table.
      ASSERT_EQ(tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0), 0);
      ColumnVector c[4]{};
      unsigned char buffer[TB_ROW_BUFFER_SIZE];
      while (tbFetchNext(h, c, buffer, sizeof buffer) == 0) marks.insert({tbIntColumn(c[0], 0), tbIntColumn(c[1], 0)});
      tbCloseScan(t, h);
    });
    return marks;
  }
  // The name is first resolved to its full form, and the id is looked up by that form. A failed
  // step gives 0.
  static int32_t Id(const std::string& volume) {
    int32_t id = 0;
    InTransaction([&](tmTxnDesc* t) {
      char full[SS_QUERY_VOL_NAME_SIZE] = {};
      ASSERT_EQ(ssResolveVolName(t, volume.c_str(), full), 0);
      ASSERT_EQ(ssGetVolId(t, full, &id), 0);
    });
    return id;
  }
  // Takes the pool name in upper case, as it is stored: the test defines copy1 and looks up COPY1.
  static int32_t PoolId(const char* pool) {
    int32_t id = 0;
    InTransaction([&](tmTxnDesc* t) { ASSERT_EQ(ssGetPoolInfo(t, pool, &id, nullptr, nullptr), 0); });
    return id;
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  std::filesystem::path dir_;
};

// Two volumes each marked for two copy pools give four marks, enough to tell a reset that takes
// one pool's mark from one that takes the whole volume's, and to show that the other volume keeps
// its own.
TEST_F(ResetBackupOptimization, TheMarksOfOneVolumeAndCopyPoolGo) {
  // Besides the sequential pool and its copy pools, a disk pool is defined to provide a volume the
  // command must refuse.
  for (const char* line : {"define stgpool seqpool file1 maxscratch=5", "define stgpool copy1 file1 pooltype=copy maxscratch=5",
                           "define stgpool copy2 file1 pooltype=copy maxscratch=5", "define stgpool diskpool disk"}) {
    schedtest::Outcome out = Run(line);
    ASSERT_EQ(out.rc, RC_OK) << line << out.text;
  }
  const std::string a = Path("a"), b = Path("b"), c = Path("c"), d = Path("d.dsm");
  // The disk volume's file exists before its DEFINE; the temporary stream closes at the end of the
  // statement, so the byte is written by then. The other three volumes are defined on paths where
  // no file has been made.
  std::ofstream(d) << "x";
  for (const std::string& line : {"define volume seqpool " + a, "define volume seqpool " + b,
                                  "define volume copy1 " + c, "define volume diskpool " + d}) {
    schedtest::Outcome out = Run(line);
    ASSERT_EQ(out.rc, RC_OK) << line << out.text;
  }
  const int32_t va = Id(a), vb = Id(b), c1 = PoolId("COPY1"), c2 = PoolId("COPY2");
  // Copy pools have negative ids. The 0 that PoolId gives after a failed lookup is caught here as
  // well.
  ASSERT_LT(c1, 0);
  InTransaction([&](tmTxnDesc* t) {
    // The lock is taken in the same transaction and before the first mark is set.
    ASSERT_EQ(LockBackupOptimization(t, xLock), 0);
    for (Mark m : {Mark{va, c1}, Mark{va, c2}, Mark{vb, c1}, Mark{vb, c2}})
      ASSERT_EQ(SetBackupOptimization(t, m.first, m.second, 7, 3), 0);
  });
  // Volume c belongs to a copy pool and d to a disk pool, so neither may be reset, and seqpool is
  // no copy pool. The rows about STGPOOL, extra words and authority name volume a, which does have
  // marks to lose.
  RunCases({
      {"reset backupoptimization", RC_SYNTAX, "BQX2022E"},
      {"reset backupoptimization " + a + " x", RC_SYNTAX, "BQX2023E"},
      {"reset backupoptimization nosuch", RC_NOTFOUND, "BQX2401E"},
      {"reset backupoptimization " + c, RC_SYNTAX, "BQX2112E"},
      {"reset backupoptimization " + d, RC_SYNTAX, "BQX2345E"},
      {"reset backupoptimization " + a + " stgpool=seqpool", RC_SYNTAX, "BQX2388E"},
      {"reset backupoptimization " + a + " stgpool=nosuch", RC_NOTFOUND, "BQX2380E"},
      {"reset backupoptimization " + a + " stgpool=" + std::string(31, 'P'), RC_SYNTAX, "BQX2340E"},
      {"reset backupoptimization " + a + " colour=red", RC_SYNTAX, "BQX2020E"},
      {"reset backupoptimization " + a, RC_NOAUTH, "BQX2035E", "JOE"},
  });
  // All four marks survive the refusals.
  EXPECT_EQ(Marks().size(), 4u);
  RunCases({{"reset backupoptimization " + a + " stgpool=copy1", RC_OK, nullptr}});
  // Of the two marks of volume a, the one for COPY1 is gone and the one for COPY2 stays.
  EXPECT_EQ(Marks(), (std::set<Mark>{{va, c2}, {vb, c1}, {vb, c2}}));
  // The shortened command name is accepted too. Without STGPOOL the reset takes the volume's marks
  // for both copy pools, which leaves the one mark of volume a.
  RunCases({{"reset backupopt " + b, RC_OK, nullptr}});
  EXPECT_EQ(Marks(), (std::set<Mark>{{va, c2}}));
}

}  // namespace
