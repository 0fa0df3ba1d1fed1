// The storage administration commands through the command processor, on a
// formatted scratch database with the storage services started over it: the
// device class commands, BACKUP DEVCONFIG and VARY, the storage pool
// commands and their rules, QUERY STGPOOL, the volume commands and the
// format process, and the two SQL views. Disk and sequential storage and
// the device layer's class descriptors are the in-process double of
// tests/storage/ss_test_support.h; the format thread is the real one.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "command/adm.h"
#include "command/adm_sql.h"
#include "database/bd.h"
#include "database/dbvec.h"
#include "kernel/opt.h"
#include "kernel/proc.h"
#include "kernel/tm.h"
#include "stgadmin/stgadm.h"
#include "storage/ss.h"
#include "storage/ss_int.h"
#include "tests/kernel/out_test_support.h"
#include "tests/storage/ss_test_support.h"
#include "tests/support/command_fixture.h"

namespace {

using namespace sstest;

// The predefined DISK class as the install writes it: neither deletable nor
// updatable.
int SeedDiskClass(tmTxnDesc* t) {
  TableHandle* h = nullptr;
  int rc = tbOpen(t, kSsClasses, &h);
  if (rc != 0) return rc;
  // Value-initialised, so the 38 columns not set below reach the insert as zeroed descriptors
  // instead of stack garbage.
  ColumnVector row[44]{};
  row[0] = tbStringColumn("DISK");
  row[1] = tbInt32Column(0);
  row[2] = tbInt16Column(SS_STRATEGY_DISK);
  row[3] = tbInt32Column(0);
  row[36] = tbInt16Column(0);
  row[37] = tbInt16Column(0);
  // A failed insert is handed back like a failed open; the caller asserts 0 inside its
  // transaction.
  return tbInsert(h, row);
}

// Runs the real command processor over storage services whose neighbours are replaced by the test
// double. SetUp seeds the classes DISK and FILE1 and makes a scratch directory; the tests then
// type commands with Run, Succeed or RunCases and name files with Path.
class StgAdminCommands : public zoztest::CommandFixture {
 protected:
  // The order matters: storage is terminated first, then the double goes in and the device classes
  // are seeded, and ssInit comes last so that it starts over both.
  void SetUp() override {
    SetUpCommands(false);
    // A fatal assertion in a called helper returns from that helper alone. Without this check the
    // set-up would go on over a database that never came up.
    if (HasFatalFailure()) return;
    AddUnprivilegedAdmin();
    ss::Term();
    InstallNeighboursDouble();
    // The predefined random-access class, and a sequential FILE class.
    InTransaction([](tmTxnDesc* t) {
      ASSERT_EQ(SeedDiskClass(t), 0);
      ASSERT_EQ(SeedClass(t, "FILE1", 1, SS_STRATEGY_SEQ, {{0, DevTypeValue(DEVTYPE_FILE)}}), 0);
    });
    ASSERT_EQ(ssInit(0), 0);
    // Routes the defining of database, log and pool volumes to the storage administration
    // functions. The vector that was in force is kept in saved_, and TearDown puts it back for the
    // tests that follow in this process.
    DbVolumeAdminVector admin{AdmDoDefineDbVolume, AdmDoDefineLogVolume, AdmDoDefineVolume};
    saved_ = dbSetVolumeAdminVector(&admin);
    // Process id and test name together keep test programs that run side by side out of each
    // other's files. A leftover directory of the same name, from an earlier process with the same
    // id, is emptied before use.
    dir_ = std::filesystem::temp_directory_path() /
           ("stgadmin-" + std::to_string(getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  // Undoes SetUp: storage ends while the double is still installed, the commands stop next, and
  // the database fixture goes last because the steps before it may still need the database.
  void TearDown() override {
    dbSetVolumeAdminVector(&saved_);
    ss::Term();
    ss::SetNeighboursForTest(nullptr);
    StopCommands();
    // The overload with an error code does not throw, so a file that cannot be removed does not
    // keep the database fixture's TearDown below from running.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    AdmDbFixture::TearDown();
  }
  // Runs the lines in order; each must succeed.
  void Succeed(const std::vector<std::string>& lines) {
    // The assertion leaves this helper at the first line that fails, so later lines that build on
    // it are not run. The calling test itself goes on unless it checks for the failure.
    for (const std::string& line : lines) {
      schedtest::Outcome out = Run(line);
      ASSERT_EQ(out.rc, RC_OK) << line << "\n" << out.text;
    }
  }
  // Builds the name alone; a test that needs the file or directory to exist creates it itself.
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  DbVolumeAdminVector saved_{};
  std::filesystem::path dir_;
};

TEST_F(StgAdminCommands, DeviceClassCommandsRefuseBeforeTheyChangeAnything) {
  // The pool ties FILE1 to a user. The RC_ISREFERENCED case for DELETE DEVCLASS below depends on
  // it.
  Succeed({"define stgpool seqpool file1 maxscratch=5"});
  // A case gives the command, the return code, a text expected in the reply and, where present,
  // the administrator who types it. Deleting FILE1 appears twice: the console gets RC_ISREFERENCED
  // and JOE gets RC_NOAUTH, so authority is decided before the reference to the class is reported.
  RunCases({
      {"update devclass disk mountlimit=2", 18, "BQX2353E"},
      {"update devclass file1", RC_SYNTAX, "BQX2031E"},
      {"update devclass nosuch mountlimit=2", RC_NOTFOUND, "BQX2351E"},
      {"update devclass file1 extra mountlimit=2", RC_SYNTAX, "BQX2023E"},
      {"update devclass", RC_SYNTAX, "BQX2022E"},
      {"delete devclass file1", RC_ISREFERENCED, "BQX2354E"},
      {"delete devclass disk", 18, "BQX2352E"},
      {"delete devclass nosuch", RC_NOTFOUND, "BQX2351E"},
      {"delete devclass a b", RC_SYNTAX, "BQX2023E"},
      {"define devclass a b devtype=file", RC_SYNTAX, "BQX2023E"},
      {"define devclass bad/name devtype=file", RC_SYNTAX, "BQX2343E"},
      {"define devclass file1 devtype=file", RC_EXISTS, "BQX2350E"},
      {"delete devclass file1", RC_NOAUTH, "BQX2035E", "JOE"},
      {"vary online vol1 wait=yes", RC_SYNTAX, "BQX2043E"},
      {"vary online", RC_SYNTAX, "BQX2022E"},
      {"vary offline vol1 wait=maybe", RC_SYNTAX, "BQX2020E"},
      {"vary online vol1 colour=red", RC_SYNTAX, "BQX2020E"},
      {"vary online vol1", RC_NOAUTH, "BQX2035E", "JOE"},
      {"backup devconfig extra", RC_SYNTAX, "BQX2023E"},
      {"backup devconfig colour=red", RC_SYNTAX, "BQX2020E"},
  });
  // DEFINE DEVCLASS stores the class and sets the refresh flag.
  std::filesystem::create_directories(Path("d"));
  schedtest::Outcome out = Run("define devclass file2 devtype=file directory=" + Path("d"));
  EXPECT_EQ(out.rc, RC_OK) << out.text;
  EXPECT_NE(out.text.find("BQX2203I"), std::string::npos) << out.text;
  // No pool uses FILE2, so its deletion goes through where that of FILE1 was refused.
  out = Run("delete devclass file2");
  EXPECT_EQ(out.rc, RC_OK) << out.text;
  EXPECT_NE(out.text.find("BQX2204I"), std::string::npos) << out.text;
}

TEST_F(StgAdminCommands, PoolRulesGiveTheirMessages) {
  // COPY1 must exist beforehand: the cases below name it as a copy pool, try it as a reclaim pool
  // and try to delete it while SEQ refers to it.
  Succeed({"define stgpool copy1 file1 pooltype=copy maxscratch=10"});
  std::string names;
  // Gives CP1,CP2 and so on up to CP11. None of these pools exists, yet the expected reply is
  // BQX4730E and not the BQX4731E of a single unknown name: the length of the list is judged
  // before its names are looked up.
  for (int i = 1; i <= 11; ++i) names += (i > 1 ? "," : "") + std::string("CP") + std::to_string(i);
  // The cases build on one another, so their order must be kept. P is defined, linked, renamed to
  // P2 and deleted; SEQ is defined with COPY1 as its copy pool and stays. HIGHMIG=60 alone is
  // refused because the low threshold defaults to 70, while 70 and 70 pass: the two may be equal,
  // but the high one may not lie below the low one.
  RunCases({
      {"define stgpool p disk pooltype=copy maxscratch=10", RC_SYNTAX, "BQX2357E"},
      {"define stgpool p file1 pooltype=copy", RC_SYNTAX, "BQX2022E"},
      {"define stgpool p file1 pooltype=copy nextstgpool=x maxscratch=1", RC_SYNTAX, "NEXTSTGPOOL"},
      {"define stgpool p disk reclaim=50", RC_SYNTAX, "BQX2344E"},
      {"define stgpool p file1 cache=yes maxscratch=5", RC_SYNTAX, "CACHE"},
      {"define stgpool p disk highmig=60", 18, "BQX2386E"},
      {"define stgpool p disk nextstgpool=\"\"", RC_SYNTAX, "BQX2341E"},
      {"define stgpool p disk reclaimstgpool=copy1", RC_SYNTAX, "BQX2344E"},
      {"define stgpool p file1 maxscratch=1 dataformat=netappdump", RC_NOTFOUND, "NAS-NDMP"},
      {"define stgpool p file1 maxscratch=1 maxsize=1000000t", RC_SYNTAX, "BQX2020E"},
      {"define stgpool p file1 maxscratch=1 copystgpools=" + names, RC_NOMEMORY, "BQX4730E"},
      {"define stgpool p file1 maxscratch=1 copystgpools=" + std::string(31, 'A'), RC_SYNTAX, "BQX2340E"},
      {"define stgpool p file1 maxscratch=1 copystgpools=nosuch", RC_NOTFOUND, "BQX4731E"},
      {"define stgpool p file1 maxscratch=1 colour=red", RC_SYNTAX, "BQX2020E"},
      {"define stgpool p file1 maxscratch=x", RC_SYNTAX, "BQX2020E"},
      {"define stgpool p nosuch", RC_NOTFOUND, "BQX2351E"},
      {"define stgpool p", RC_SYNTAX, "BQX2022E"},
      {"define stgpool p disk extra", RC_SYNTAX, "BQX2023E"},
      {"define stgpool p disk", RC_NOAUTH, "BQX2035E", "JOE"},
      {"define stgpool p disk highmig=70 lowmig=70", RC_OK, "BQX2200I"},
      {"define stgpool p disk", RC_EXISTS, "BQX2381E"},
      {"define stgpool seq file1 maxscratch=5 nextstgpool=p", RC_SYNTAX, "BQX2399E"},
      {"define stgpool seq file1 maxscratch=5 copystgpools=copy1 maxsize=5k", RC_OK, "BQX2200I"},
      {"update stgpool seq", RC_SYNTAX, "BQX2031E"},
      {"update stgpool seq pooltype=copy", RC_SYNTAX, "BQX2020E"},
      {"update stgpool nosuch highmig=50", RC_NOTFOUND, "BQX2380E"},
      {"update stgpool seq reclaimstgpool=p", RC_SYNTAX, "BQX2399E"},
      {"update stgpool p nextstgpool=seq", RC_OK, "BQX2202I"},
      {"update stgpool p nextstgpool=\"\"", RC_OK, "BQX2202I"},
      {"delete stgpool copy1", RC_ISREFERENCED, "BQX4738E"},
      {"rename stgpool poola poolb poolc", RC_SYNTAX, "Extra parameter - poolc"},
      {"rename stgpool p seq", RC_EXISTS, "BQX2381E"},
      {"rename stgpool nosuch other", RC_NOTFOUND, "BQX2380E"},
      {"rename stgpool p p2", RC_OK, "BQX2213I"},
      {"delete stgpool nosuch", RC_NOTFOUND, "BQX2380E"},
      {"delete stgpool p2", RC_NOAUTH, "BQX2035E", "JOE"},
      {"delete stgpool p2", RC_OK, "BQX2201I"},
  });
  // DEFINE's next pool that is another's next pool cannot go.
  Succeed({"define stgpool top disk nextstgpool=seq"});
  // The return code is the one COPY1 gave above, but the message differs: there the tie was a list
  // of copy pools, here it is a next pool.
  RunCases({{"delete stgpool seq", RC_ISREFERENCED, "BQX2385E"}});
}

// Zero bytes stands for no limit: NOL and NOLIMIT yield it, and the texts 0 and 0K are refused.
// The upper bound holds with or without a unit, as 1000000T and 1099511627776000000 are the same
// number of bytes. The 20-digit text would still fit 64 bits, so it is refused for its size and
// not for an overflow.
TEST(StgAdminMaxSize, ParsesSizesUpTo999999TerabytesWithoutOverflow) {
  struct Case {
    const char* text;
    int valid;
    uint64_t bytes;
  } cases[] = {
      {"NOL", 1, 0},
      {"NOLIMIT", 1, 0},
      {"NO", 0, 0},
      {"", 0, 0},
      {"0", 0, 0},
      {"0K", 0, 0},
      {"5K", 1, 5120},
      {"5k", 1, 5120},
      {"300", 1, 300},
      {"2M", 1, 2ull << 20},
      {"3G", 1, 3ull << 30},
      {"999999T", 1, 999999ull << 40},
      {"1000000T", 0, 0},
      {"1099511627776000000", 0, 0},  // just over 999999 T in bytes
      {"9999999999999999999T", 0, 0},  // the product does not fit 64 bits
      {"9999999999999999999", 0, 0},
      {"12345678901234567890", 0, 0},  // 20 digits
      {"K", 0, 0},
      {"1K5", 0, 0},
      {"-5", 0, 0},
  };
  for (const Case& c : cases) {
    // Both halves start as 7 so that a half left unwritten shows up. For 5K the high half must
    // become 0 and the low half 5120.
    HiLo64 size{7, 7};
    EXPECT_EQ(IsValidMaxSize(c.text, &size), c.valid) << c.text;
    if (c.valid) {
      // Joins the halves into one number. For 999999T the high half is 999999 times 256, that is
      // 255999744, and the low half is 0. For refused texts the content of size is not checked.
      EXPECT_EQ((static_cast<uint64_t>(size.hi) << 32) | size.lo, c.bytes) << c.text;
    }
  }
}

// The value is divided by 1024 as long as nothing is lost, four times at most. One and a half
// gigabytes become 1536 after two divisions and stop there, since 1536 is not a multiple of 1024.
// Five times 2 to the 50th stops at 5120 after four, although 5120 could be divided once more.
TEST(StgAdminMaxSize, DisplayScalesByTheLargestUnitThatKeepsTheValueExact) {
  struct Case {
    uint64_t bytes;
    uint64_t value;
    int divisions;
  } cases[] = {
      {300, 300, 0},
      {300ull * 1024, 300, 1},
      {256, 256, 0},
      {1ull << 30, 1, 3},
      {(3ull << 30) / 2, 1536, 2},
      {999999ull << 40, 999999, 4},
      {5ull << 50, 5120, 4},
  };
  for (const Case& c : cases) {
    uint64_t value = 0;
    // Starts at a count that cannot occur, so a result of 0 divisions has to be written by the
    // function to pass.
    int divisions = -1;
    // The low half comes first in the initialiser. For 5 times 2 to the 50th it is 0 and the high
    // half is 1310720.
    AdmMaxSizeDisplay(HiLo64{static_cast<uint32_t>(c.bytes), static_cast<uint32_t>(c.bytes >> 32)}, &value,
                      &divisions);
    EXPECT_EQ(value, c.value) << c.bytes;
    EXPECT_EQ(divisions, c.divisions) << c.bytes;
  }
}

// A DELETE STGPOOL inside an open transaction that is rolled back leaves the
// pool whole: its catalogue rows, its authority rows and its descriptors.
TEST_F(StgAdminCommands, RolledBackDeleteLeavesThePoolWhole) {
  Succeed({"define stgpool keep disk description=\"stays here\""});
  // DELETE and ROLLBACK go through the same descriptor, which is not cleared between them, so the
  // rollback reaches the transaction that the deletion left open.
  command_ = admCmdDesc{};
  schedtest::Outcome out = schedtest::RunCommand(&command_, "delete stgpool keep", "SERVER_CONSOLE", 0, 0);
  ASSERT_EQ(out.rc, RC_OK) << out.text;
  out = schedtest::RunCommand(&command_, "rollback", "SERVER_CONSOLE", 0, 0);
  ASSERT_EQ(out.rc, RC_OK) << out.text;
  // The description can only come from the pool's stored definition, so finding it shows that the
  // row came back unchanged.
  out = Run("query stgpool keep format=detailed");
  EXPECT_EQ(out.rc, RC_OK) << out.text;
  EXPECT_NE(out.text.find("stays here"), std::string::npos) << out.text;
  // Looks past the command output at the storage layer's own descriptor, which has to survive the
  // rollback as well. The name is in upper case because the commands store it that way.
  ASSERT_NE(SsFindPoolByName("KEEP"), nullptr);
  // Committed, it is gone.
  Succeed({"delete stgpool keep"});
  // After the commit the catalogue and the descriptors must agree again: the query finds no row
  // and the lookup gives null.
  EXPECT_EQ(Run("query stgpool keep").rc, RC_NOTFOUND);
  EXPECT_EQ(SsFindPoolByName("KEEP"), nullptr);
}

TEST_F(StgAdminCommands, QueryStgPoolShowsTheFormats) {
  // With no pool defined yet, the query ends with RC_NOTFOUND instead of an empty table.
  EXPECT_EQ(Run("query stgpool").rc, RC_NOTFOUND);
  // COPYPOOL comes before FILEPOOL, which lists it as a copy pool. DISKPOOL gets its next pool by
  // an UPDATE at the end, once FILEPOOL exists.
  Succeed({"define stgpool diskpool disk maxsize=1536m description=\"first disk\"",
           "define stgpool copypool file1 pooltype=copy maxscratch=20",
           "define stgpool filepool file1 maxscratch=100 collocate=filespace copystgpools=copypool",
           "update stgpool diskpool nextstgpool=filepool"});
  schedtest::Outcome out = Run("query stgpool");
  ASSERT_EQ(out.rc, RC_OK) << out.text;
  // The whole text is compared, blanks included. The rows come in order of name, not of
  // definition: DISKPOOL was defined first but stands second. The copy pool's row ends after the
  // utilisation, as migration does not apply to it.
  EXPECT_EQ(out.text,
            "Storage         Device          Estimated       Pct       Pct     High     Low     Next\n"
            "Pool Name       Class Name       Capacity      Util      Migr      Mig     Mig     Storage\n"
            "                                     (MB)                          Pct     Pct     Pool\n"
            "-----------     ----------     ----------     -----     -----     ----     ---     -----------\n"
            "COPYPOOL        FILE1                 0.0       0.0\n"
            "DISKPOOL        DISK                  0.0       0.0       0.0       90      70     FILEPOOL\n"
            "FILEPOOL        FILE1                 0.0       0.0       0.0       90      70\n")
      << out.text;
  out = Run("query stgpool pooltype=copy format=detailed");
  ASSERT_EQ(out.rc, RC_OK) << out.text;
  EXPECT_NE(out.text.find("COPYPOOL"), std::string::npos) << out.text;
  EXPECT_EQ(out.text.find("DISKPOOL"), std::string::npos) << out.text;
  out = Run("query stgpool diskpool format=detailed");
  // The limit stays at 1536 M because one and a half gigabytes is not a whole number of G.
  EXPECT_NE(out.text.find("1536 M"), std::string::npos) << out.text;
  EXPECT_NE(out.text.find("first disk"), std::string::npos) << out.text;
  out = Run("query stgpool filepool format=gui");
  // The query selects FILEPOOL alone, so COPYPOOL can appear here only as an entry in its list of
  // copy pools.
  EXPECT_NE(out.text.find("COPYPOOL"), std::string::npos) << out.text;
  EXPECT_NE(out.text.find("Filespace"), std::string::npos) << out.text;
  RunCases({
      {"query stgpool x format=macro", RC_SYNTAX, "Macro format not yet supported."},
      {"query stgpool " + std::string(31, 'P'), RC_SYNTAX, "BQX2340E"},
      {"query stgpool a b", RC_SYNTAX, "BQX2023E"},
      {"query stgpool pooltype=any format=odd", RC_SYNTAX, "BQX2020E"},
      {"query stgpool nosuch*", RC_NOTFOUND, "BQX2034E"},
  });
}

TEST_F(StgAdminCommands, VolumesAreDefinedUpdatedAndQueried) {
  Succeed({"define stgpool diskpool disk", "define stgpool seqpool file1 maxscratch=5"});
  const std::string disk1 = Path("disk1.dsm");
  {
    // DEFINE VOLUME names this file without FORMATSIZE, so it is made beforehand. The inner block
    // closes the stream, and the byte is written out before the command runs.
    std::ofstream f(disk1);
    f << "x";
  }
  // The refusals of DEFINE come first, then one volume is defined in each pool, and the updates
  // and queries after that work on those two. OFFSITE access and a location do not fit a disk
  // volume: the command still ends with RC_OK but warns with BQX2212W. A bad entry in a list
  // brings back the whole list in upper case, as in READONLY,LOST.
  RunCases({
      {"define volume diskpool", RC_SYNTAX, "BQX2022E"},
      {"define volume diskpool a b", RC_SYNTAX, "BQX2023E"},
      {"define volume bad/pool v1", RC_SYNTAX, "BQX2340E"},
      {"define volume seqpool " + Path("s1") + " formatsize=1", RC_SYNTAX, "BQX2359E"},
      {"define volume diskpool " + Path("x") + " formatsize=1 wait=yes", RC_SYNTAX, "BQX2043E"},
      {"define volume diskpool " + Path("x") + " formatsize=1x", RC_SYNTAX, "BQX2020E"},
      {"define volume diskpool " + Path("x") + " access=odd", RC_SYNTAX, "BQX2020E"},
      {"define volume diskpool " + disk1, RC_NOAUTH, "BQX2035E", "JOE"},
      {"define volume nosuch " + disk1, RC_NOTFOUND, "BQX2380E"},
      {"define volume diskpool " + disk1, RC_OK, "BQX2206I"},
      {"define volume seqpool " + Path("s1") + " access=readonly location=shelf", RC_OK, "BQX2206I"},
      {"update volume " + Path("s1"), RC_SYNTAX, "BQX2031E"},
      {"update volume * wherestgpool=seqpool preview=yes", RC_SYNTAX, "BQX2031E"},
      {"update volume * ormstate=courier access=readonly", RC_SYNTAX, "BQX6694E"},
      {"update volume * ormstate=odd", RC_SYNTAX, "BQX6643E"},
      {"update volume nosuch access=readonly", RC_NOTFOUND, "BQX2401E"},
      {"update volume * access=offsite wherestgpool=diskpool", RC_OK, "BQX2212W"},
      {"update volume * location=x wherestgpool=diskpool", RC_OK, "BQX2212W"},
      {"update volume * access=readwrite preview=yes", RC_OK, "BQX2207I"},
      {"update volume * access=readonly wherestatus=online", RC_OK, "BQX2207I"},
      {"update volume * access=readonly whereaccess=readonly,lost", RC_SYNTAX, "Invalid parameter - READONLY,LOST."},
      {"update volume * access=readonly wherestatus=lost", RC_SYNTAX, "Invalid parameter - LOST."},
      {"query volume nosuch*", RC_NOTFOUND, "BQX2034E"},
      {"query volume * access=unavailable", RC_NOTFOUND, "BQX2034E"},
      {"query volume * format=macro", RC_SYNTAX, "Macro format not yet supported."},
      {"query volume * colour=red", RC_SYNTAX, "BQX2020E"},
      {"query volume * status=full,lost", RC_SYNTAX, "Invalid parameter - FULL,LOST."},
      {"query volume * access=lost", RC_SYNTAX, "Invalid parameter - LOST."},
  });
  schedtest::Outcome out = Run("query volume * stgpool=diskpool format=gui");
  ASSERT_EQ(out.rc, RC_OK) << out.text;
  // The GUI columns, and a disk volume's empty sequential columns.
  EXPECT_NE(out.text.find("Access Code"), std::string::npos) << out.text;
  // The blanks belong to the expected text: they are the columns that stay empty for a disk
  // volume.
  EXPECT_NE(out.text.find("On-Line         0         Read/Write           0    "), std::string::npos) << out.text;
  out = Run("query volume");
  ASSERT_EQ(out.rc, RC_OK) << out.text;
  // The standard format leaves out the code columns, and without a pool filter the sequential
  // volume is listed too.
  EXPECT_EQ(out.text.find("Access Code"), std::string::npos) << out.text;
  EXPECT_NE(out.text.find("SEQPOOL"), std::string::npos) << out.text;
}

// Small disk volumes formatted in the background one after the other: each
// command returns at once with 2491 and the volumes are defined when their
// processes end.
TEST_F(StgAdminCommands, BackgroundFormatsDefineTheirVolumes) {
  Succeed({"define stgpool diskpool disk"});
  for (int i = 1; i <= 3; ++i) {
    // The return code tells that the format process was started, not that the volume exists; the
    // polling below waits for that.
    schedtest::Outcome out = Run("define volume diskpool " + Path("bg" + std::to_string(i)) + " formatsize=1");
    ASSERT_EQ(out.rc, RC_OK) << out.text;
    EXPECT_NE(out.text.find("BQX2491I"), std::string::npos) << out.text;
  }
  ASSERT_TRUE(outtest::PollUntil(
      [&] {
        // Until the first format ends the query may find no volume at all, so its return code is
        // part of the condition and not an assertion.
        schedtest::Outcome q = Run("query volume * stgpool=diskpool");
        return q.rc == RC_OK && q.text.find("bg1") != std::string::npos && q.text.find("bg2") != std::string::npos &&
               q.text.find("bg3") != std::string::npos;
      },
      60000));
  // A volume can be listed shortly before its process has ended. Waiting for the processes too
  // keeps TearDown from stopping storage and removing the directory under a running format thread.
  EXPECT_TRUE(outtest::PollUntil([] { return procTypeIsActive("DEFINE VOLUME") == 0; }, 60000));
}

// A cancel before the format thread writes stops it: no volume, the process
// ended as failed, the foreground command RC_NOTAVAILABLE.
TEST_F(StgAdminCommands, CancelledFormatLeavesNoVolume) {
  Succeed({"define stgpool diskpool disk"});
  // The request is built by hand so that the cancel surely comes before the formatting; through
  // the command the two would race. The test owns the memory and releases it after the last query
  // on it.
  auto* request = static_cast<FormatVolumeRequest*>(PK_ALLOC(sizeof(FormatVolumeRequest)));
  ASSERT_NE(request, nullptr);
  // Fields not set below stay zero, and the text fields are terminated from the start.
  std::memset(static_cast<void*>(request), 0, sizeof *request);
  request->state = PS_FMT_CREATED;
  request->fileType = PS_FILE_POOLVOL;
  std::snprintf(request->commandName, sizeof request->commandName, "DEFINE VOLUME");
  std::snprintf(request->adminName, sizeof request->adminName, "SERVER_CONSOLE");
  std::snprintf(request->poolName, sizeof request->poolName, "DISKPOOL");
  std::snprintf(request->formatSize, sizeof request->formatSize, "4");
  std::snprintf(request->volumeName, sizeof request->volumeName, "%s", Path("cancelled").c_str());
  // Cancelling marks the request and returns. The request still exists afterwards: the status
  // shows the cancel as pending, and AdmCreateVolume acts on it when it runs.
  AdmCancelFormatVolume(0, request, "SERVER_CONSOLE");
  char status[OUT_MAX_MESSAGE + 1] = {};
  AdmQueryFormatVolume(0, request, status);
  EXPECT_NE(std::string(status).find("Cancel pending."), std::string::npos) << status;
  EXPECT_EQ(AdmCreateVolume(request), RC_NOTAVAILABLE);
  // Both results start at other values, so the zeros expected below must have been written by the
  // call.
  int32_t items = 5;
  HiLo64 bytes{1, 1};
  AdmQueryFormatVolumeCount(0, request, &items, &bytes);
  EXPECT_EQ(items, 0);
  EXPECT_EQ(bytes.lo, 0u);
  PK_FREE(request);
  // The pool exists but holds no volume. The file is checked as well, since a cancelled format
  // must leave nothing on disk.
  EXPECT_EQ(Run("query volume *").rc, RC_NOTFOUND);
  EXPECT_FALSE(std::filesystem::exists(Path("cancelled")));
}

TEST_F(StgAdminCommands, SelectReadsBothViews) {
  ASSERT_EQ(AdmInitSQL(), 0);
  // The three pools differ where the views do: a copy pool without migration values, a pool with
  // the NONBLOCK format, and a limit of 5k that must come out as 5120 bytes.
  Succeed({"define stgpool copypool file1 pooltype=copy maxscratch=20",
           "define stgpool nbpool file1 maxscratch=3 dataformat=nonblock",
           "define stgpool diskpool disk maxsize=5k"});
  const std::string disk1 = Path("d1");
  {
    std::ofstream f(disk1);
    f << "x";
  }
  Succeed({"define volume diskpool " + disk1});
  command_ = admCmdDesc{};
  command_.sqlSession = admCreateSQLSession(1);
  ASSERT_NE(command_.sqlSession, nullptr);
  // Clears the descriptor before each statement but carries the SQL session over. A plain reset
  // would lose the pointer, and with it the session that is destroyed at the end.
  auto select = [&](const std::string& text) {
    void* session = command_.sqlSession;
    command_ = admCmdDesc{};
    command_.sqlSession = session;
    return schedtest::RunCommand(&command_, text, "SERVER_CONSOLE", 1, 0);
  };
  schedtest::Outcome out =
      select("select stgpool_name, pooltype, highmig, maxsize, dataformat, pct_migr from stgpools order by 1");
  EXPECT_EQ(out.rc, RC_OK) << out.text;
  EXPECT_NE(out.text.find("NONblock"), std::string::npos) << out.text;
  EXPECT_NE(out.text.find("5120"), std::string::npos) << out.text;
  // In the view a value that does not apply is NULL, not zero. COPYPOOL is the one pool that meets
  // all the conditions, so the count is 1.
  out = select("select count(*) from stgpools where pooltype = 'COPY' and highmig is null and maxsize is null"
               " and pct_migr is null and migprocess is null");
  EXPECT_NE(out.text.find("1"), std::string::npos) << out.text;
  out = select("select volume_name, stgpool_name, status, access, scratch from volumes");
  EXPECT_EQ(out.rc, RC_OK) << out.text;
  EXPECT_NE(out.text.find("ONLINE"), std::string::npos) << out.text;
  EXPECT_NE(out.text.find("DISKPOOL"), std::string::npos) << out.text;
  // The session belongs to the test. The pointer is cleared after the destruction so that nothing
  // later reaches the freed session through command_.
  admDestroySQLSession(command_.sqlSession);
  command_.sqlSession = nullptr;
}

}  // namespace

namespace {

// A database copy larger than its volume: the confirming client is asked
// first and nothing is defined; without confirmation the copy is defined
// and the excess reported. The shared checks of the commands come first.
TEST_F(StgAdminCommands, DatabaseCopyLargerThanItsVolumeAsksFirst) {
  const std::string volume = Path("db2.dsm"), copy = Path("db2copy.dsm");
  // The sizes are chosen for the question below: a copy of 12 MB for a volume of 8 MB leaves 4 MB
  // unused.
  ASSERT_EQ(psFormatFile(volume.c_str(), "8", PS_UNIT_MB, PS_KIND_DB), 0);
  ASSERT_EQ(psFormatFile(copy.c_str(), "12", PS_UNIT_MB, PS_KIND_DB), 0);
  // The DEFINE DBVOLUME with the unknown keyword COLOUR ends with RC_OK and is the case that
  // defines the volume. The steps after it rely on that: DEFINE LOGVOLUME finds the file taken,
  // and DEFINE DBCOPY needs the volume to exist.
  RunCases({
      {"define dbvolume " + volume, RC_NOAUTH, "BQX2035E", "JOE"},
      {"define dbvolume", RC_SYNTAX, "BQX2022E"},
      {"define dbvolume " + volume + " formatsize=12x", RC_SYNTAX, "Invalid parameter - 12x"},
      {"define dbvolume " + volume + " colour=red", RC_OK, "BQX2240I"},
      {"define logvolume " + volume, RC_EXISTS, "BQX2430E"},
      {"extend db 0", RC_SYNTAX, "Invalid parameter - 0"},
      {"extend db 1a", RC_SYNTAX, "Invalid parameter - 1a"},
      {"extend log 4 wait", RC_SYNTAX, "BQX2020E"},  // a keyword without its value
      {"extend log 4 wait=yes", RC_SYNTAX, "BQX2043E"},
      {"extend log 4 format=x", RC_SYNTAX, "Invalid parameter - FORMAT"},
      {"query db format=macro", RC_SYNTAX, "BQX2020E"},
      {"query db a", RC_SYNTAX, "BQX2023E"},
      {"reset bufpool", RC_NOAUTH, "BQX2035E", "JOE"},
      {"delete dbvolume " + copy, RC_NOTFOUND, "BQX2431E"},
  });
  // The last argument marks the client as one that confirms. The command then returns 1 with its
  // question and waits for a second call instead of acting.
  schedtest::Outcome out = Run("define dbcopy " + volume + " " + copy, "SERVER_CONSOLE", 1);
  EXPECT_EQ(out.rc, 1) << out.text;
  EXPECT_NE(out.text.find("4 MB of it would stay unused. Do you wish to proceed?"), std::string::npos) << out.text;
  // The volume's own entry would name the copy if it had been defined, so its absence shows that
  // asking changed nothing.
  out = Run("query dbvolume " + volume + " format=gui");
  EXPECT_EQ(out.text.find(copy), std::string::npos) << out.text;
  // The same command from a client that does not confirm goes ahead, and the excess becomes the
  // warning BQX2252W.
  out = Run("define dbcopy " + volume + " " + copy);
  EXPECT_EQ(out.rc, RC_OK) << out.text;
  EXPECT_NE(out.text.find("BQX2252W"), std::string::npos) << out.text;
  // The copy is brought up to date in the background after the command has returned, so its state
  // is polled for up to a minute.
  EXPECT_TRUE(outtest::PollUntil(
      [&] {
        schedtest::Outcome q = Run("query dbvolume " + copy);
        return q.rc == RC_OK && q.text.find("Sync'd") != std::string::npos;
      },
      60000));
  // Once the copy is defined, the same command is refused with RC_EXISTS; the question about the
  // size no longer comes up.
  RunCases({{"define dbcopy " + volume + " " + copy, RC_EXISTS, "BQX2430E"},
            {"query dbvolume " + Path("nomatch*"), RC_NOTFOUND, "BQX2034E"}});
}

}  // namespace
