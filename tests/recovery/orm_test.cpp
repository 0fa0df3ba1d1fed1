// The offsite movement's services in this process: templates expanded and
// written (cut lines, line breaks, limits, a full device), where command
// files may lie, the lock that refuses a second writer at once, the states
// of copy-pool volumes, the series-expiry rule of database backups and the
// transition table.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "device/pvr.h"
#include "kernel/date.h"
#include "library/mm.h"
#include "recovery/orm_int.h"
#include "recovery/rvx.h"
#include "recovery/rvx_int.h"
#include "storage/ss.h"
#include "tests/support/command_fixture.h"
#include "tests/recovery/rvx_command_fixture.h"
#include "tests/support/process.h"

namespace {

// A file that cannot be opened also reads as an empty string, so an empty result does not show
// that a file is absent; the tests use lstat where that matters.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(OrmCommand, TemplatesExpandTokenByToken) {
  PvrDevLibDesc lib{};
  std::snprintf(lib.prefix, sizeof lib.prefix, "%s", "BKP");
  const std::string longVol(30, 'V');
  // The loop stops at 252 characters, 63 tokens of four, so the template itself stays within 255.
  // Expanded with the 30-character volume name it would need 1890 characters, and the 1500 limit
  // is what refuses it.
  std::string many;
  while (many.size() + 4 <= 255) many += "&VOL";
  struct Case {
    const char* name;
    std::string templ;
    const char* volume;
    int rc;
    std::string expected;
    int lineBreak;
  } cases[] = {
      {"data-set name, never &VOL then DSN", "x &VOLDSN &voldsn", "VOL1", 0, "x BKP.BFS BKP.BFS", 0},
      {"each token in both spellings", "&VOL &vol &LOC &loc", "VOL1", 0, "VOL1 VOL1 VAULT VAULT", 0},
      {"mixed case is plain text", "&Vol &voL &Loc & &", "VOL1", 0, "&Vol &voL &Loc & &", 0},
      {"line break kept and flagged", "a&NLb&nlc", "VOL1", 0, "a&NLb&nlc", 1},
      {"over 1500 characters", many, longVol.c_str(), ORM_CMD_TOO_LONG, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Room for the 1500 characters a command may have, plus the terminator.
    char out[1501] = "";
    // Starts at a value that is neither 0 nor 1, so a call that leaves the flag unset fails the
    // comparison.
    int lineBreak = -1;
    // The longer token has to win: &VOLDSN becomes the prefix BKP joined to .BFS, while matching
    // &VOL first would give VOL1DSN. After a failure the output buffer is not looked at.
    EXPECT_EQ(BuildCmd(out, c.templ.c_str(), c.volume, "VAULT", &lib, ".BFS", &lineBreak), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(out, c.expected);
      EXPECT_EQ(lineBreak, c.lineBreak);
    }
  }
}

TEST(OrmCommand, WrittenLinesAreCutAtTheLimit) {
  zoztest::TempDir dir;
  // Both are longer than the 255-character line but meet different rules. Without a line break in
  // the template, 600 characters are continued: 254 plus a "+" twice, then the remaining 92. With
  // &NL in the template, a piece of 300 is refused instead of cut.
  const std::string v600(600, 'A'), v300(300, 'B');
  struct Case {
    const char* name;
    const char* templ;
    std::string volume;
    int rc;
    std::string file;
  } cases[] = {
      {"one line", "label &VOL", "V1", 0, "label V1\n"},
      {"600 characters in three lines", "&VOL", v600,
       0, std::string(254, 'A') + "+\n" + std::string(254, 'A') + "+\n" + std::string(92, 'A') + "\n"},
      {"a line break gives two lines", "checkout &VOL&NLcheckin &vol", "V1", 0, "checkout V1\ncheckin V1\n"},
      {"a first piece too long writes nothing", "&VOL&NLx", v300, ORM_LINE_TOO_LONG, ""},
      {"a later piece too long keeps the earlier", "x&NL&VOL", v300, ORM_LINE_TOO_LONG, "x\n"},
      {"a control character is not written", "label &VOL", "V1\nhalt", ORM_CONTROL_CHAR, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh name per case, because the open below does not truncate and text left by an earlier
    // case would show up in the comparison.
    const std::string path = dir.file("cmds" + std::to_string(n++));
    CommandFileDescriptor info;
    ormInitCmdInfo(&info, 255, 0);
    info.fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(info.fd, 0);
    EXPECT_EQ(ormWriteCmd(c.templ, c.volume.c_str(), "", &info, nullptr, ".BFS", nullptr), c.rc);
    // The flag follows what reached the file, not the return code: "x&NL&VOL" fails on its second
    // piece, yet the flag is 1 because "x" is already written.
    EXPECT_EQ(info.writtenToFile, c.file.empty() ? 0 : 1);
    close(info.fd);
    EXPECT_EQ(ReadFile(path), c.file);
  }
  // A device that takes nothing: a short write.
  CommandFileDescriptor full;
  ormInitCmdInfo(&full, 255, 0);
  // The open succeeds and the write fails with no space left, so the error has to come from
  // ormWriteCmd checking its write.
  full.fd = open("/dev/full", O_WRONLY);
  ASSERT_GE(full.fd, 0);
  EXPECT_EQ(ormWriteCmd("label &VOL", "V1", "", &full, nullptr, ".BFS", nullptr), ORM_WRITE_FAILED);
  close(full.fd);
}

// The fixture: a formatted database in this process with the settings, a
// server directory and a plan directory of their own, and one outside.
class OrmFiles : public rvxtest::RecoveryCommandsFixture {
 protected:
  // A fatal assertion in the base SetUp returns from that function alone, hence the check for a
  // failure before going on. The server directory gets a real subdirectory and a link named "away"
  // that leads outside, which the path cases rely on.
  void SetUp() override {
    RecoveryCommandsFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(InstallRecovery());
    server_ = root_.file("server");
    plans_ = root_.file("plans");
    outside_ = root_.file("outside");
    for (const std::string& d : {server_, plans_, outside_}) ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((server_ + "/sub").c_str(), 0700), 0);
    ASSERT_EQ(symlink(outside_.c_str(), (server_ + "/away").c_str()), 0);
    setenv("ZOZUZAR_DIR", server_.c_str(), 1);
    // The plan directory is known to the server through this stored prefix. Its last part, "rpf",
    // begins file names and is not a directory, so names directly under plans_ are the accepted
    // ones.
    ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
      ASSERT_EQ(rvxSetRVXplanPrefix(t, (plans_ + "/rpf").c_str()), 0);
    }));
  }
  void TearDown() override {
    // The environment belongs to the whole process, so a later test would otherwise inherit a
    // directory that is gone.
    unsetenv("ZOZUZAR_DIR");
    StopCommands();
    rvx::DropVarsForTest();
    CommandFixture::TearDown();
  }
  zoztest::TempDir root_;
  std::string server_, plans_, outside_;
};

// A name is judged by where it leads, not by its text: ".." is accepted while the result stays
// inside, and "away/escape.cmds" is refused although it begins in the server directory. A missing
// parent directory is refused too, not created.
TEST_F(OrmFiles, CommandFilesLieUnderTheServerOrThePlanDirectory) {
  struct Case {
    std::string name;
    std::string resolved;  // "" refused
  } cases[] = {
      {"exec.cmds", server_ + "/exec.cmds"},
      {server_ + "/sub/../sub/a.cmds", server_ + "/sub/a.cmds"},
      {plans_ + "/moves.cmds", plans_ + "/moves.cmds"},
      {"../outside/escape.cmds", ""},
      {"sub/../../outside/escape.cmds", ""},
      {"away/escape.cmds", ""},
      {outside_ + "/escape.cmds", ""},
      {"nosuchdir/x.cmds", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char resolved[ORM_CMDFILE_NAME_SIZE] = "";
    EXPECT_EQ(ormChkCmdFileName(c.name.c_str(), resolved, "QUERY RVXEDIA", nullptr),
              c.resolved.empty() ? ORM_NAME_REFUSED : 0);
    if (!c.resolved.empty()) {
      EXPECT_EQ(resolved, c.resolved);
    }
    // A refused name is refused before anything is opened.
    CommandFileDescriptor info;
    ormInitCmdInfo(&info, 255, 0);
    // The name is given as the command's own, with no setting. The open must reach the same
    // verdict as the check above.
    const int rc = ormOpenCmdFile(nullptr, c.name.c_str(), &info, "exec.cmds", "QUERY RVXEDIA");
    EXPECT_EQ(rc, c.resolved.empty() ? ORM_NAME_REFUSED : 0);
    // Runs after a refused open as well; after a successful one it lets go of the file before the
    // next case.
    ormCloseCmdFile(&info);
  }
  EXPECT_EQ(ReadFile(outside_ + "/escape.cmds"), "");
  struct stat st {};
  // Proves that nothing was created outside, which the empty read above cannot show. lstat would
  // also notice a dangling link.
  EXPECT_NE(lstat((outside_ + "/escape.cmds").c_str(), &st), 0);
  // The first case of the loop created this file by opening it.
  ASSERT_EQ(stat((server_ + "/exec.cmds").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A link in the server directory is never followed; the setting names
  // the file when the command names none.
  ASSERT_EQ(symlink((outside_ + "/target").c_str(), (server_ + "/link.cmds").c_str()), 0);
  CommandFileDescriptor info;
  ormInitCmdInfo(&info, 255, 0);
  // The link's target does not exist, so an open that followed the link would create it; the lstat
  // on the next line shows that it did not.
  EXPECT_EQ(ormOpenCmdFile("link.cmds", nullptr, &info, "exec.cmds", "MOVE RVXEDIA"), ORM_NAME_REFUSED);
  EXPECT_NE(lstat((outside_ + "/target").c_str(), &st), 0);
  EXPECT_EQ(ormOpenCmdFile("set.cmds", nullptr, &info, "exec.cmds", "MOVE RVXEDIA"), 0);
  EXPECT_STREQ(info.fileName, (server_ + "/set.cmds").c_str());
  ormCloseCmdFile(&info);
}

// Both writers live in one process, where POSIX record locks do not conflict with each other, so
// the refusal needs a lock that tells two opens of the same process apart.
TEST_F(OrmFiles, ASecondWriterOfTheFileIsRefusedAtOnce) {
  CommandFileDescriptor first, second;
  ormInitCmdInfo(&first, 255, 0);
  // Initialised with 1 where the first writer has 0; the final read expects the second writer's
  // line after the first one's, so its open must not truncate.
  ormInitCmdInfo(&second, 255, 1);
  ASSERT_EQ(ormOpenCmdFile(nullptr, nullptr, &first, "exec.cmds", "MOVE RVXEDIA"), 0);
  EXPECT_STREQ(first.fileName, (server_ + "/exec.cmds").c_str());
  EXPECT_EQ(ormWriteCmd("one &VOL", "V1", "", &first, nullptr, ".BFS", nullptr), 0);
  // The same file under another spelling is the same name.
  EXPECT_EQ(ormOpenCmdFile(nullptr, (server_ + "/sub/../exec.cmds").c_str(), &second, "exec.cmds", "QUERY RVXEDIA"),
            ORM_FILE_LOCKED);
  // A refused open leaves no descriptor behind, so the structure can be used again for the retry
  // below.
  EXPECT_EQ(second.fd, -1);
  // Closing gives up the lock; without it the next open would be refused like the one before.
  ormCloseCmdFile(&first);
  ASSERT_EQ(ormOpenCmdFile(nullptr, "exec.cmds", &second, "exec.cmds", "QUERY RVXEDIA"), 0);
  EXPECT_EQ(ormWriteCmd("two &VOL", "V2", "", &second, nullptr, ".BFS", nullptr), 0);
  ormCloseCmdFile(&second);
  EXPECT_EQ(ReadFile(server_ + "/exec.cmds"), "one V1\ntwo V2\n");
}

TEST_F(OrmFiles, CommandsCheckTheirKeywordsAndAuthorityFirst) {
  // Creates JOE, under whom the RC_NOAUTH rows run. Those rows are complete commands, so authority
  // is what stops them. FORMAT=CMD without a CMD gets BQX2022E, the same answer as a missing
  // operand.
  AddUnprivilegedAdmin();
  RunCases({
      {"MOVE RVXEDIA", RC_SYNTAX, "BQX2022E"},
      {"MOVE RVXEDIA *", RC_SYNTAX, "BQX2022E"},
      {"MOVE RVXEDIA * WHERESTATE=MOUNTABLE", RC_NOAUTH, "BQX2035E", "JOE"},
      {"MOVE RVXEDIA * WHERESTATE=ALL", RC_SYNTAX, "BQX2020E"},
      {"MOVE RVXEDIA * WHERESTATE=MOUNTABLE TOSTATE=VAULTRETRIEVE", RC_SYNTAX, "BQX2020E"},
      {"MOVE RVXEDIA * WHERESTATE=MOUNTABLE TOSTATE=MOUNTABLE", RC_SYNTAX, "BQX2020E"},
      {"MOVE RVXEDIA * WHERESTATE=MOUNTABLE WAIT=YES", RC_SYNTAX, "BQX2043E"},
      {"MOVE RVXEDIA * WHERESTATE=MOUNTABLE FORMAT=DETAILED", RC_SYNTAX, "BQX2020E"},
      {"MOVE RVXEDIA * WHERESTATE=MOUNTABLE BEGINDATE=13/45/2020", RC_SYNTAX, "BQX2020E"},
      {"MOVE RVXEDIA * WHERESTATE=MOUNTABLE REMOVE=MAYBE", RC_SYNTAX, "BQX2020E"},
      {"QUERY RVXEDIA * TOSTATE=VAULT", RC_SYNTAX, "BQX2020E"},
      {"QUERY RVXEDIA * FORMAT=CMD", RC_SYNTAX, "BQX2022E"},
      {"QUERY RVXEDIA * SOURCE=TAPES", RC_SYNTAX, "BQX2020E"},
      {"QUERY RVXEDIA * FORMAT=CMD CMD=\"x &VOL\" CMDFILENAME=a.cmds", RC_NOAUTH, "BQX2035E", "JOE"},
      {"QUERY RVXEDIA A B", RC_SYNTAX, "BQX2023E"},
      {"SET RVXCMDFILENAME ../escape.cmds", RC_SYNTAX, "BQX9583E"},
  });
}

TEST(OrmState, CopyPoolVolumeStates) {
  // A month apart, so the comparison below tells which of the two dates was returned.
  const PackedDate written{120, 3, 1, 10, 0, 0}, changed{120, 4, 1, 11, 0, 0};
  struct Case {
    const char* name;
    // As the rows use them, status is 0 empty, 1 filling, 2 full, 3 pending; access is 0 writable,
    // 1 readable, 2 unavailable, 3 offsite, 4 destroyed. A stored value of 0 means no state
    // recorded.
    int status, access, stored, devType;
    // 0 means the volume has no state to show, and its date is then not compared. The stored state
    // does not decide alone: a pending, writable volume stored as not mountable is shown as
    // mountable.
    int state;
    // True expects the date of the state change, false the date of the last write, which goes with
    // the mountable state here.
    bool changedDate;
  } cases[] = {
      {"empty in the vault comes back", 0, 3, ORM_VAULT, DEVTYPE_LTO, ORM_VAULTRETRIEVE, true},
      {"empty with the courier", 0, 3, ORM_COURIER, DEVTYPE_LTO, ORM_COURIER, true},
      {"empty on the way back", 0, 3, ORM_COURIERRETRIEVE, DEVTYPE_LTO, ORM_COURIERRETRIEVE, true},
      {"empty and on site", 0, 0, 0, DEVTYPE_LTO, 0, false},
      {"empty out of the library", 0, 2, ORM_NOTMOUNTABLE, DEVTYPE_LTO, ORM_NOTMOUNTABLE, true},
      {"full in the vault", 2, 3, ORM_VAULT, DEVTYPE_LTO, ORM_VAULT, true},
      {"full offsite without a state", 2, 3, 0, DEVTYPE_LTO, ORM_VAULT, true},
      {"full with the courier", 2, 3, ORM_COURIER, DEVTYPE_LTO, ORM_COURIER, true},
      {"filling and readable", 1, 1, 0, DEVTYPE_LTO, ORM_MOUNTABLE, false},
      {"pending and writable", 3, 0, ORM_NOTMOUNTABLE, DEVTYPE_LTO, ORM_MOUNTABLE, false},
      {"full out of the library", 2, 2, ORM_NOTMOUNTABLE, DEVTYPE_LTO, ORM_NOTMOUNTABLE, true},
      {"full unavailable without a state", 2, 2, 0, DEVTYPE_LTO, 0, false},
      {"full on another server", 2, 0, 0, DEVTYPE_SERVER, ORM_REMOTE, true},
      {"destroyed", 2, 4, 0, DEVTYPE_LTO, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VolumeQuery q{};
    std::snprintf(q.volName, sizeof q.volName, "%s", "VOL1");
    q.status = c.status;
    q.access = c.access;
    q.moveState = c.stored;
    q.lastWriteDate = written;
    q.moveDate = changed;
    PvrDevLibDesc lib{};
    lib.devType = c.devType;
    int state = -1;
    PackedDate date{};
    ASSERT_EQ(ormGetCurCpVolState(nullptr, &q, &lib, nullptr, &state, &date), 0);
    EXPECT_EQ(state, c.state);
    if (c.state != 0) {
      EXPECT_EQ(CmpDate(date, c.changedDate ? changed : written), 0);
    }
  }
}

// Expiry is decided for a whole series, from its newest volume. Series 7 and 5 are both older than
// 30 days, but the newest volume of 7 is already on its way back, so its vault volume follows,
// while that of 5 is still on site, so its vault volume stays.
TEST(OrmState, TheNewestBackupSeriesStaysInTheVault) {
  const PackedDate today{126, 12, 30, 12, 0, 0};
  struct Entry {
    int series;
    int stored;
    int daysOld;
    int state;  // for a stored VAULT: the state shown
  } entries[] = {
      // Newest first, as the volume history is read.
      {9, ORM_VAULT, 400, ORM_VAULT},           // the newest series, however old
      {9, ORM_VAULT, 400, ORM_VAULT},
      {8, ORM_VAULT, 100, ORM_VAULTRETRIEVE},   // past the expiry days
      {8, ORM_VAULT, 100, ORM_VAULTRETRIEVE},
      {7, ORM_COURIERRETRIEVE, 90, 0},
      {7, ORM_VAULT, 90, ORM_VAULTRETRIEVE},
      {6, ORM_VAULT, 20, ORM_VAULT},            // not yet expired
      {5, ORM_MOUNTABLE, 200, 0},               // its newest volume is on site
      {5, ORM_VAULT, 200, ORM_VAULT},
  };
  // One object serves all the rows, since it carries what was learned from a series' first row to
  // its later ones. It starts with -9999, which matches no series below, so the first row opens a
  // new one.
  OrmSeriesExpiry series{-9999, DATE_NONE, 1, 0};
  int i = 0;
  for (const Entry& e : entries) {
    SCOPED_TRACE(i++);
    icvhQueryDesc q{};
    q.series = e.series;
    q.ormState = static_cast<int16_t>(e.stored);
    q.date = DecrDate(today, e.daysOld);
    // Has to see the rows that are not in the vault too: the mountable row of series 5 is what
    // keeps the next row in the vault at 200 days.
    ChkDbBackupExpElig(&q, &series);
    if (e.stored != ORM_VAULT) continue;
    int state = 0;
    // With 30 expiry days, series 8 at 100 days is to be retrieved and series 6 at 20 days stays.
    ProcDbBvolInVAULT(&q, today, 30, &series, &state);
    EXPECT_EQ(state, e.state);
  }
}

TEST(OrmState, TransitionTable) {
  OrmDescriptor d{};
  d.notMountName = "NM";
  d.courierName = "CAR";
  d.vaultName = "SAFE";
  OrmMoveParms parms{};
  // The descriptor points at parms, so the destination filled in near the end of the test takes
  // effect without setting it again.
  d.parms = &parms;
  struct Case {
    // A "to" of 0 asks for the next step, such as courier to vault. Naming a state may skip steps
    // in the same direction, as from mountable straight to the vault, but not turn round. A target
    // of 0 means no move: the vault ends the way out, and a remote volume does not move.
    int current, to, target;
    const char* location;
  } cases[] = {
      {ORM_MOUNTABLE, 0, ORM_NOTMOUNTABLE, "NM"},
      {ORM_MOUNTABLE, ORM_COURIER, ORM_COURIER, "CAR"},
      {ORM_MOUNTABLE, ORM_VAULT, ORM_VAULT, "SAFE"},
      {ORM_MOUNTABLE, ORM_ONSITERETRIEVE, 0, ""},
      {ORM_NOTMOUNTABLE, 0, ORM_COURIER, "CAR"},
      {ORM_NOTMOUNTABLE, ORM_NOTMOUNTABLE, 0, ""},
      {ORM_COURIER, 0, ORM_VAULT, "SAFE"},
      {ORM_COURIER, ORM_COURIERRETRIEVE, 0, ""},
      {ORM_VAULT, 0, 0, ""},
      {ORM_VAULT, ORM_COURIERRETRIEVE, 0, ""},
      {ORM_VAULTRETRIEVE, 0, ORM_COURIERRETRIEVE, "CAR"},
      {ORM_VAULTRETRIEVE, ORM_ONSITERETRIEVE, ORM_ONSITERETRIEVE, ""},
      {ORM_VAULTRETRIEVE, ORM_VAULT, 0, ""},
      {ORM_COURIERRETRIEVE, 0, ORM_ONSITERETRIEVE, ""},
      {ORM_COURIERRETRIEVE, ORM_COURIERRETRIEVE, 0, ""},
      {ORM_REMOTE, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(ormStateName(c.current)) + " to " + ormStateName(c.to));
    // A marker that differs from the empty location expected for the on-site state, so the
    // function must really clear the string.
    std::string location = "unchanged";
    EXPECT_EQ(DetermineToStateToLoc(&d, c.current, c.to, &location), c.target);
    if (c.target != 0) {
      EXPECT_EQ(location, c.location);
    }
  }
  // A location given with the command replaces the configured name "NM"; the state reached is the
  // same as without it.
  std::snprintf(parms.toLocation, sizeof parms.toLocation, "%s", "DOCK 4");
  std::string location;
  EXPECT_EQ(DetermineToStateToLoc(&d, ORM_MOUNTABLE, 0, &location), ORM_NOTMOUNTABLE);
  EXPECT_EQ(location, "DOCK 4");
}

}  // namespace
