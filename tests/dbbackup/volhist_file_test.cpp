// The volume history files: entry lines written and read back for every
// type (blanks and quotes in names, a 4,096-character FILE volume name, the
// comment lines of commands and locations), lines of older files without
// quotes and the reader's bad lines; a file written from the table and read
// through the option list; the recovery of the last backup ids passing over
// a file with a bad line; and a writer killed with SIGKILL during its
// rewrites, which leaves the old file or the new one, never a cut one.
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "dbbackup/ic.h"
#include "kernel/date.h"
#include "kernel/opt.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "table/tb.h"
#include "tests/support/process.h"
#include "tests/table/local_db_fixture.h"

namespace {

constexpr int32_t kBase = 1780000000;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

icvhFileQueryDesc AllDates(int requestCode = 0) {
  icvhFileQueryDesc q{};
  q.start = DATE_NONE;
  q.end = DATE_LATEST;
  q.requestCode = requestCode;
  q.volumeName = q.volumeBuf;
  q.devClass = q.devClassBuf;
  return q;
}

int Parse(icvhFileQueryDesc* q, const std::string& line) {
  std::string copy = line;
  return IcvhParseLine(q, copy.data());
}

TEST(VolHistFile, EveryTypeRoundTripsThroughItsLines) {
  const std::string longName = "/vols/" + std::string(4090, 'f');
  struct Case {
    int stored;
    std::string volume;
    const char* command;
    const char* location;
    int comments;  // comment lines before the entry
  };
  const std::vector<Case> cases = {
      {0, "DUMP01", nullptr, nullptr, 0},
      {1, "STG NEW", nullptr, "ignored for pool entries", 0},
      {2, "POOLVOL", nullptr, nullptr, 0},
      {3, "POOLVOL", nullptr, nullptr, 0},
      {4, "FULL1", nullptr, "VAULT A", 1},
      {5, "INCR1", nullptr, nullptr, 0},
      {6, "EXP 1", "export node * filedata=all", nullptr, 1},
      {7, "SNAP\"1", nullptr, nullptr, 0},
      {8, "\"quoted name\"", nullptr, "SRV2", 1},
      {9, longName, nullptr, nullptr, 0},
      {10, "SET1", nullptr, nullptr, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    IcvhFileRow row{kBase + c.stored, c.stored, 3, 2, 1, c.volume.c_str(), "fileclass", c.command, c.location};
    std::vector<std::string> lines = Lines(IcvhFormatRow(row));
    ASSERT_EQ(lines.size(), static_cast<size_t>(c.comments + 1));
    icvhFileQueryDesc q = AllDates();
    for (int i = 0; i < c.comments; ++i) {
      EXPECT_EQ(lines[static_cast<size_t>(i)].substr(0, 2), "* ");
      EXPECT_EQ(Parse(&q, lines[static_cast<size_t>(i)]), 1);
    }
    ASSERT_EQ(Parse(&q, lines.back()), 0) << lines.back();
    EXPECT_EQ(q.type, IcvhRequestType(c.stored));
    EXPECT_EQ(q.volumeName, c.volume);
    EXPECT_STREQ(q.devClass, "FILECLASS");
    EXPECT_EQ(q.series, c.stored == 10 ? 0 : 3);
    EXPECT_EQ(q.operation, c.stored == 10 ? 0 : 2);
    EXPECT_EQ(q.volumeSeq, 1);
    EXPECT_EQ(q.stream, 1);
    EXPECT_EQ(CmpDate(q.date, ConvertFromTimeT(kBase + c.stored)), 0);
    // Names without a blank are written as they are.
    if (c.volume.find(' ') == std::string::npos && c.volume[0] != '"') {
      EXPECT_EQ(lines.back().substr(lines.back().size() - c.volume.size()), c.volume);
    }
    IcvhCloseFileQuery(&q);
  }
  // The fixed layout: 21 characters of date and time, a blank, the
  // keyword in 14, the numbers in 6 each, the class in 30.
  IcvhFileRow row{kBase, 4, 12, 0, 1, "V1", "C", nullptr, nullptr};
  std::string line = Lines(IcvhFormatRow(row)).back();
  EXPECT_EQ(line.size(), 21u + 1 + 15 + 7 * 3 + 31 + 2);
  EXPECT_EQ(line.substr(22, 15), "BACKUPFULL     ");
  EXPECT_EQ(line.substr(37, 21), "    12      0      1 ");
  // A command is kept to 1,500 characters.
  std::string cmd(2000, 'c');
  IcvhFileRow exportRow{kBase, 6, 0, 0, 1, "E", "C", cmd.c_str(), nullptr};
  EXPECT_EQ(Lines(IcvhFormatRow(exportRow))[0].size(), 2u + 1500);
}

TEST(VolHistFile, OlderLinesAndBadLines) {
  struct Case {
    const char* line;
    int filter;
    int rc;
  };
  const Case cases[] = {
      {" 2021/04/05 06:07:08  BACKUPFULL          4      0      1 TAPECLASS                      VOL004", 0, 0},
      {"2021/04/05 06:07:08 backupincr 4 1 1 tapeclass vol005", 0, 0},  // lower case accepted
      {"2021/04/05X 06:07:08 DBDUMP 0 0 1 C VOLX", 0, 0},               // eleven characters pass
      {"2021/04/05 06:07:08 BACKUPFUL 4 0 1 C V", 0, 25},
      {"2021/4/05 06:07:08 DBDUMP 0 0 1 C V", 0, 25},
      {"2021/04/05 6:07:08 DBDUMP 0 0 1 C V", 0, 25},
      {"2021/04/05 06:07:08 DBDUMP 0 x 1 C V", 0, 25},
      {"2021/04/05 06:07:08 DBDUMP 0 0 1 C", 0, 25},
      {"2021/04/05 06:07:08 DBDUMP 0 0 1 C \"unclosed", 0, 25},
      {"   ", 0, 1},
      {"* a comment", 0, 1},
      {"2021/04/05 06:07:08 DBDUMP 0 0 1 C V", 7, 1},   // another type
      {"2021/04/05 06:07:08 RPFILE 0 0 1 C V", 16, 0},  // DBRPF takes plan files
      {"2021/04/05 06:07:08 DBDUMP 0 0 1 C V", 14, 6},
      {"2021/04/05 06:07:08 DBDUMP 0 0 1 C V", 17, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    icvhFileQueryDesc q = AllDates(c.filter);
    EXPECT_EQ(Parse(&q, c.line), c.rc);
    IcvhCloseFileQuery(&q);
  }
  icvhFileQueryDesc q = AllDates();
  ASSERT_EQ(Parse(&q, "2021/04/05 06:07:08 BACKUPINCR 4 1 1 tapeclass vol005"), 0);
  EXPECT_STREQ(q.volumeName, "vol005");
  EXPECT_STREQ(q.devClass, "TAPECLASS");
  EXPECT_EQ(q.date.year, 121);
  // Outside the dates: skipped.
  q.start = PackedDate{122, 1, 1, 0, 0, 0};
  EXPECT_EQ(Parse(&q, "2021/04/05 06:07:08 DBDUMP 0 0 1 C V"), 1);
  IcvhCloseFileQuery(&q);
}

class VolHistFiles : public localdb::LocalDbFixture {
 protected:
  void SetUp() override {
    localdb::LocalDbFixture::SetUp();
    if (HasFatalFailure()) return;
    saved_ = pkGetAnchor(ANCHOR_SERVER_OPTIONS);
    options_ = ServerOptions{};
    pkSetAnchor(ANCHOR_SERVER_OPTIONS, &options_);
    InTransaction([](tmTxnDesc* t) { ASSERT_EQ(icInstall(t), 0); });
  }
  void TearDown() override {
    if (options_.volHistory != nullptr) PK_FREE(options_.volHistory);
    pkSetAnchor(ANCHOR_SERVER_OPTIONS, saved_);
    localdb::LocalDbFixture::TearDown();
  }
  void Files(const std::vector<std::string>& names) {
    for (const std::string& n : names) options_.volHistory = AddString(n.c_str(), options_.volHistory);
  }
  static int Write(const std::string& file, const char* mode = "w") {
    int rc = -1;
    InTransaction([&](tmTxnDesc* t) {
      HiLo64 bytes{};
      rc = icWriteVolumeHistory(t, file.c_str(), mode, &bytes);
    });
    return rc;
  }
  zoztest::TempDir dir_;
  ServerOptions options_{};
  void* saved_ = nullptr;
};

TEST_F(VolHistFiles, TheTableIsWrittenAndReadBackThroughTheOptionList) {
  const std::string file = dir_.file("volhist.out");
  ASSERT_EQ(Write(file), 0);
  std::vector<std::string> lines = Lines(dir_.read("volhist.out"));
  ASSERT_EQ(lines.size(), 8u);  // the title block alone
  EXPECT_EQ(lines[0], std::string(105, '*'));
  EXPECT_EQ(lines[7], std::string(105, '*'));
  EXPECT_EQ(Write(file, "x"), 6);
  EXPECT_EQ(Write(dir_.file("no/such/dir/file")), 20);

  InTransaction([](tmTxnDesc* t) {
    ASSERT_EQ(icAddExportVolume(t, "EXP 1", "C", 1, "export server", ConvertFromTimeT(kBase)), 0);
    ASSERT_EQ(icAddExportVolume(t, "EXP2", "C", 2, nullptr, ConvertFromTimeT(kBase)), 0);
    ASSERT_EQ(icAddNewStgVol(t, "POOL1", "C", ConvertFromTimeT(kBase + 1)), 0);
  });
  ASSERT_EQ(Write(file), 0);
  EXPECT_EQ(Lines(dir_.read("volhist.out")).size(), 8u + 1 + 3);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Appended once more: the same entries twice.
  ASSERT_EQ(Write(file, "a"), 0);

  Files({dir_.file("missing.out"), file});
  icvhFileQueryDesc q = AllDates();
  ASSERT_EQ(IcvhOpenFileQuery(&q), 0);  // the missing file is passed over
  EXPECT_EQ(q.nextFile, 2);
  std::vector<std::string> names;
  int rc;
  while ((rc = IcvhGetNextVolume(&q)) == 0) names.push_back(q.volumeName);
  EXPECT_EQ(rc, 23);
  IcvhCloseFileQuery(&q);
  EXPECT_EQ(names, (std::vector<std::string>{"EXP 1", "EXP2", "POOL1", "EXP 1", "EXP2", "POOL1"}));
  EXPECT_EQ(IcvhOpenFileQuery(&q), 24);  // no file left
}

TEST_F(VolHistFiles, TheLastBackupIdsComeFromTheFirstFileReadToItsEnd) {
  const std::string bad = dir_.file("bad.out"), good = dir_.file("good.out");
  dir_.write("bad.out",
             "2021/04/05 06:07:08 BACKUPFULL 9 0 1 C V1\n"
             "2021/04/05 06:07:08 BACKUPINCR 9 4 1 C V2\n"
             "garbage line\n");
  dir_.write("good.out",
             "* comment\n"
             "2021/04/05 06:07:08 BACKUPFULL 3 0 1 C V1\n"
             "2021/04/06 06:07:08 BACKUPINCR 3 2 1 C V2\n"
             "2021/04/06 06:07:08 BACKUPINCR 2 7 1 C V3\n"
             "2021/04/06 06:07:08 DBSNAPSHOT 5 0 1 C V4\n"
             "2021/04/07 06:07:08 DBSNAPSHOT 4 0 1 C V5\n");
  Files({dir_.file("missing.out"), bad, good});
  HiLo64 backup{}, snapshot{};
  ASSERT_EQ(IcRecoverLastBackupIds(&backup, &snapshot), 0);
  EXPECT_EQ(backup.hi, 3u);
  EXPECT_EQ(backup.lo, 2u);
  EXPECT_EQ(snapshot.hi, 5u);
  EXPECT_EQ(snapshot.lo, 0u);
}

// The writer in a child of its own, rewriting the file over and over with
// one more row each time, is killed with SIGKILL; the file is whole.
TEST_F(VolHistFiles, DISABLED_RewriterChild) {
  const char* file = std::getenv("ZOZTEST_VOLHIST_FILE");
  if (file == nullptr) GTEST_SKIP();
  for (int round = 1;; ++round) {
    InTransaction([&](tmTxnDesc* t) {
      for (int i = 0; i < 50; ++i)
        ASSERT_EQ(icAddNewStgVol(t, ("VOL" + std::to_string(round * 100 + i)).c_str(), "C",
                                 ConvertFromTimeT(kBase + round)),
                  0);
    });
    ASSERT_EQ(Write(file), 0);
    std::printf("REWRITE %d\n", round);
    std::fflush(stdout);
  }
}

TEST(VolHistFileCrash, AKilledRewriteLeavesTheOldFileOrTheNewOne) {
  zoztest::TempDir dir;
  const std::string file = dir.file("volhist.out");
  for (int kill = 0; kill < 3; ++kill) {
    SCOPED_TRACE(kill);
    zoztest::ProcOptions options;
    options.dir = dir.path();
    options.setEnv["ZOZTEST_VOLHIST_FILE"] = file;
    // The killed child's fixture folders (its database volumes among them)
    // go with this test's.
    options.setEnv["TMPDIR"] = dir.path();
    options.setEnv["GTEST_ALSO_RUN_DISABLED_TESTS"] = "1";
    options.timeoutMs = 60000;
    auto child =
        zoztest::StartTestChild("VolHistFiles.DISABLED_RewriterChild", options);
    const std::string mark = "REWRITE " + std::to_string(3 + 2 * kill);
    ASSERT_TRUE(child->waitForOutput(mark, 60000)) << child->out() << child->err();
    child->signal(SIGKILL);
    zoztest::ProcResult r = child->wait(30000);
    EXPECT_EQ(r.signal, SIGKILL);
    std::string text = dir.read("volhist.out");
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    std::vector<std::string> lines = Lines(text);
    ASSERT_GE(lines.size(), 8u);
    EXPECT_EQ(lines[7], std::string(105, '*'));
    // Whole rounds of 50 entries, each line readable.
    const size_t entries = lines.size() - 8;
    EXPECT_EQ(entries % 50, 0u) << entries;
    EXPECT_GE(entries, 50u);
    icvhFileQueryDesc q = AllDates();
    for (size_t i = 8; i < lines.size(); ++i) EXPECT_EQ(Parse(&q, lines[i]), 0) << lines[i];
    IcvhCloseFileQuery(&q);
  }
}

}  // namespace
