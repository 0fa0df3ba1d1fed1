// Libraries and drives over a real server-role catalogue: the row
// converters, the start-up loads with their conversions of old rows (and a
// conversion whose re-insert fails), the SQL tables, QUERY LIBRARY and
// QUERY DRIVE, the device configuration lines byte for byte, the
// autochanger hand-out and the audit of the three tables.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "contract/adm.h"
#include "command/adm_sql.h"
#include "devadmin/devadmin.h"
#include "device/pvr.h"
#include "kernel/out.h"
#include "kernel/wildcard.h"
#include "library/mm.h"
#include "library/mm_int.h"
#include "library/mm_sql.h"
#include "contract/admstart.h"
#include "tests/command/adm_db_fixture.h"
#include "tests/command/command_output.h"
#include "tests/library/file_class_support.h"
#include "tests/kernel/out_test_support.h"
#include "tests/support/test_clock.h"
#include "tests/library/mms_lib_fixture.h"

namespace {

using localdb::Int32;
using localdb::Str;
// A text column of a string that lives at least as long as the call it is
// an argument of.
ColumnVector Str(const std::string& text) { return localdb::Str(text.c_str()); }

// What the library layer asked of the path layer and the device probe.
struct PathLog {
  // Each entry is the five arguments of one defineServerPath call joined by colons, the
  // administrator first, with a dash for a null library. Defining a path for library OLDLIB gives
  // SERVER_CONSOLE:3:OLDLIB:-:/dev/lb0.
  std::vector<std::string> defined;  // "type:dest:library:devices"
  int defineResult = 0;
  // A value other than 0 makes the device probe return it at once and leave the query unfilled, as
  // for a drive that cannot be identified.
  int modelResult = 0;
  int pathResult = 0;  // of testPath
};
// The doubles are lambdas without captures, stored as plain function pointers, so they can reach
// the log only through something static. The log therefore outlives a test, and SetUp has to reset
// it.
PathLog& Paths() {
  static PathLog log;
  return log;
}

// The path layer and the device probe are not built: in-process doubles.
mm::MmsNeighbourVector PathLayerDoubleForTest() {
  // Starting from the default neighbours keeps every slot that is not replaced below at its
  // default.
  mm::MmsNeighbourVector v = mm::DefaultNeighbours();
  v.lockUniverse = [](tmTxnDesc*, int) { return 0; };
  v.defineServerPath = [](tmTxnDesc*, const char* admin, int type, const char* dest, const char* lib,
                          const char* devices) {
    Paths().defined.push_back(std::string(admin) + ":" + std::to_string(type) + ":" + dest + ":" +
                              (lib != nullptr ? lib : "-") + ":" + devices);
    // The call is logged before the result is returned, so a define that is told to fail still
    // leaves its entry.
    return Paths().defineResult;
  };
  v.getModel = [](PvrModelQuery* q) {
    if (Paths().modelResult != 0) return Paths().modelResult;
    q->devType = DEVTYPE_LTO;
    q->model = 0;
    // The conversion of an old drive row stores this value: OldRowsAreConvertedOnceAtStartUp
    // expects 0x3 in column 14 of the row and in the descriptor's readFormats. A change here has
    // to be made there too.
    q->readFormats = 0x3;
    q->writeFormats = 0x1;
    return 0;
  };
  v.testPath = [](tmTxnDesc*, const char*, char* source, const char*, int* sourceType, int*, int, int* online) {
    // Only an empty source is filled in, so a source named by the caller stays. The bound of 65
    // means that a caller passing an empty source must own a buffer of at least that size.
    if (source != nullptr && source[0] == '\0') std::snprintf(source, 65, "%s", "SRV1");
    if (sourceType != nullptr) *sourceType = NA_SOURCE_SERVER;
    if (online != nullptr) *online = 1;
    return Paths().pathResult;
  };
  v.getDevice = [](tmTxnDesc*, const char*, const char*, const char*, int, int, char* device, size_t size, int) {
    // Every library gets the same two control devices. The autochanger test depends on there being
    // exactly two and on their order.
    std::snprintf(device, size, "%s", "/dev/changer0,/dev/changer1");
    return 0;
  };
  v.resetInUse = [](const char*, const char*, const char*, int, int, const char*) { return 0; };
  return v;
}

// The caller provides the bytes. Both seeding methods keep them in a local array declared beside
// the row, so they are still there when tbInsert reads the row.
ColumnVector Date(unsigned char* bytes, PackedDate d) {
  DateToBytes(d, bytes);
  return admtest::Bytes(bytes, PACKED_DATE_LENGTH);
}
// The year counts from 1900, so 124 stands for 2024.
constexpr PackedDate kWhen{124, 3, 9, 14, 5, 6};  // 2024-03-09 14:05:06

// Runs each test on a database with the media manager set up and the path layer replaced by
// doubles. A test seeds rows by column index, runs a loader through Load, which supplies the
// transaction and the mutex, and then looks at the rows, the descriptors or the captured output.
// Rows seeded after a load have no descriptors until the next load, and one test uses just that.
class MmsCatalog : public mmstest::LibraryDbFixture {
 protected:
  void SetUp() override {
    SetUpMediaManager();
    // A fatal assertion leaves only the function it stands in, so SetUp has to look for the
    // failure itself before it goes on.
    if (HasFatalFailure()) return;
    Paths() = PathLog{};
    mm::MmsNeighbourVector v = PathLayerDoubleForTest();
    mm::SetNeighboursForTest(&v);
  }
  void TearDown() override {
    // The libraries go first, while the doubles are still installed and the database fixture is
    // still up. Only then are the neighbours put back and the base torn down.
    mmstest::DestroyLibrariesWhenRunning();
    mm::SetNeighboursForTest(nullptr);
    admtest::AdmDbFixture::TearDown();
  }

  // A library row: the type and the columns given (index, value).
  static void SeedLib(const std::string& name, int type, std::vector<std::pair<int, ColumnVector>> extra = {}) {
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, "MMS.Libraries", &h), 0);
      // Columns that are not assigned stay null. The tests use this for rows in which an optional
      // value is missing.
      ColumnVector row[MMS_LIB_COLUMNS] = {};
      unsigned char date[6];
      row[0] = Str(name);
      row[1] = Int32(type);
      row[5] = Date(date, kWhen);
      row[6] = Str("ADMIN1");
      // The extra columns are applied last, so they can replace a default as well as add a value.
      // Passing index 5 or 6 would override the date or the administrator.
      for (auto& e : extra) row[e.first] = e.second;
      ASSERT_EQ(tbInsert(h, row), 0);
    });
  }
  static void SeedDrive(const std::string& lib, const std::string& drive, int devType,
                        std::vector<std::pair<int, ColumnVector>> extra = {}) {
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, "MMS.Drives", &h), 0);
      ColumnVector row[MMS_DRIVE_COLUMNS] = {};
      unsigned char date[6];
      row[0] = Str(lib);
      row[1] = Str(drive);
      row[3] = Int32(devType);
      row[4] = Int32(0);
      row[6] = Date(date, kWhen);
      row[7] = Str("ADMIN1");
      // Drives are seeded online. A test passes column 8 as 0 for an offline drive, or as an empty
      // ColumnVector to make the column null.
      row[8] = Int32(1);
      row[14] = tbInt64Column(0, 0);
      row[15] = tbInt64Column(0, 0);
      // Applied after the defaults, so an extra column can also turn one of them back to null, as
      // the tests do with column 8.
      for (auto& e : extra) row[e.first] = e.second;
      ASSERT_EQ(tbInsert(h, row), 0);
    });
  }
  // A column of a row (key of `keys` columns): its copy, or empty when none.
  static bool Column(const char* table, std::vector<ColumnVector> key, int columns, int index, ColumnVector* out,
                     std::string* text = nullptr) {
    bool found = false;
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, table, &h), 0);
      std::vector<ColumnVector> row(static_cast<size_t>(columns));
      // The key values go into the leading columns, in key order: the library name for
      // MMS.Libraries, library and drive name for MMS.Drives. The fetch then fills in the rest of
      // the row.
      for (size_t i = 0; i < key.size(); ++i) row[i] = key[i];
      char buffer[TB_ROW_BUFFER_SIZE];
      found = tbFetch(h, row.data(), buffer, sizeof buffer) == 0;
      if (found) {
        *out = row[static_cast<size_t>(index)];
        // For a string column, value holds the length. The text is copied here because the row
        // buffer ends with this lambda; after the call a caller may use the type or an integer
        // value of the column, but should take a string from text.
        if (text != nullptr && out->type == TB_COL_STRING)
          *text = std::string(static_cast<const char*>(out->pointer), out->value);
      }
    });
    return found;
  }
  // Runs a loader as start-up would, with the library mutex held inside an open transaction. The
  // mutex is released before the transaction ends. The -1 remains if the transaction body never
  // runs, so that cannot pass for success.
  static int Load(const std::function<int(tmTxnDesc*)>& load) {
    int rc = -1;
    InTransaction([&](tmTxnDesc* t) {
      MmsLockMutex();
      rc = load(t);
      MmsUnlockMutex();
    });
    return rc;
  }
  static std::string Lines(int (*writer)(tmTxnDesc*, FILE*, uint64_t*), uint64_t* count, int* rc) {
    FILE* f = std::tmpfile();
    InTransaction([&](tmTxnDesc* t) { *rc = writer(t, f, count); });
    std::string text;
    // The stream was just written to, and C requires a repositioning call before reading from it.
    // This one also goes back to the first byte, so the whole output is compared.
    std::rewind(f);
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    std::fclose(f);
    return text;
  }
  static cmdtest::Outcome Sql(const std::string& select) { return cmdtest::RunCommand(select); }
};

// ---------------------------------------------------------------------------
// Names, types and converters
// ---------------------------------------------------------------------------

TEST_F(MmsCatalog, NamesTypesAndAttributeRecords) {
  // The two long names mark the limit: 26 letters and 4 digits make 30 characters and are valid,
  // one more digit makes 31 and is not. The others show that lower case, a blank, a slash and an
  // empty name are refused. Libraries and drives follow the same rules.
  const struct {
    const char* name;
    int valid;
  } names[] = {{"LIB_1.A-B+C&D", 1}, {"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123", 1}, {"ABCDEFGHIJKLMNOPQRSTUVWXYZ01234", 0},
               {"Lib1", 0},         {"LIB 1", 0},                       {"LIB/1", 0},
               {"", 0}};
  for (const auto& c : names) {
    EXPECT_EQ(MmsIsValidLibName(c.name), c.valid) << c.name;
    EXPECT_EQ(MmsIsValidDriveName(c.name), c.valid) << c.name;
  }
  // The position in this array is the type number, so MANUAL stands at both 0 and 5. Type 100
  // gives the same keyword, as it is read as type 5.
  const char* keywords[] = {"MANUAL", "SCSI", "661X", "EXTERNAL", "ACSLS", "MANUAL", "RSM", "FILE", "SHARED"};
  for (int t = 0; t < 9; ++t) EXPECT_STREQ(MmsLibTypeString(t), keywords[t]);
  EXPECT_STREQ(MmsLibTypeString(100), "MANUAL");
  EXPECT_EQ(ReturnLibTypeValue(5), 28391);
  EXPECT_EQ(ReturnLibTypeValue(8), 29314);

  // A row of an earlier level: type 100 reads as 5; the shared flag only
  // for 1; the old category and the device list.
  ColumnVector row[MMS_LIB_COLUMNS] = {};
  row[0] = Str("OLD");
  row[1] = Int32(100);
  // The empty item between the two commas is skipped and not counted: the result is two devices,
  // with /dev/b at index 1.
  row[2] = Str("/dev/a,,/dev/b");
  row[3] = Int32(300);
  row[11] = admtest::Int8(2);
  row[20] = Int32(65535);
  MmsLibAttribs a{};
  GetLibAttribs(&a, row);
  EXPECT_EQ(a.libType, 5);
  EXPECT_EQ(a.deviceCount, 2);
  EXPECT_STREQ(a.devices[1], "/dev/b");
  EXPECT_TRUE(a.present & MMS_LA_OLDCATEGORY);
  EXPECT_EQ(a.scratchCategory, 65535);
  EXPECT_EQ(a.shared, 0);

  // Drive rows: a null online column reads online; an element wins over an
  // ACS id; a cleaning frequency of 50 GB at exactly 50 GB is due.
  MmsLockMutex();
  MmsLibDesc* lib = nullptr;
  MmsLibAttribs la{};
  la.present = MMS_LA_LIBTYPE;
  la.libType = MMS_LIBTYPE_SCSI;
  ASSERT_EQ(MmsCreateLibDesc("LIB1", 4, &la, 0, &lib), 0);
  // The drives below name their library by its name only, so the descriptor has to be in the list
  // before the first of them is created.
  MmsInsertIntoLibList(lib);
  struct DriveCase {
    const char* what;
    std::vector<std::pair<int, ColumnVector>> columns;
    int online, needsClean;
    uint16_t element;
    bool acsRetrieved;
  } cases[] = {
      {"null online", {}, 1, 0, 0xFFFF, false},
      {"offline", {{8, Int32(0)}}, 0, 0, 0xFFFF, false},
      {"element and acs", {{5, admtest::Int16(12)}, {9, Str("1,2,3,4")}}, 1, 0, 12, false},
      {"acs", {{9, Str("1,2,3,4")}}, 1, 0, 0xFFFF, true},
      {"acs with 65535", {{9, Str("1,65535,3,4")}}, 1, 0, 0xFFFF, false},
      {"due", {{10, Int32(50)}, {11, Int32(52428800)}}, 1, 1, 0xFFFF, false},
      {"not yet due", {{10, Int32(50)}, {11, Int32(52428799)}}, 1, 0, 0xFFFF, false},
      {"asneeded", {{10, Int32(0)}, {11, Int32(999999999)}}, 1, 0, 0xFFFF, false},
  };
  for (auto& c : cases) {
    ColumnVector d[MMS_DRIVE_COLUMNS] = {};
    d[0] = Str("LIB1");
    d[1] = Str("DRV1");
    d[3] = Int32(DEVTYPE_LTO);
    for (auto& e : c.columns) d[e.first] = e.second;
    MmsDriveAttrs attrs{};
    // Each case goes all the way round: the row becomes attributes, the attributes a descriptor,
    // and RetrieveAttribs turns the descriptor back into attributes. That last step shows whether
    // the ACS id was kept, as with an element present, or with 65535 among its four parts, it is
    // not.
    GetDriveAttribs(&attrs, d);
    MmsDriveDesc* drive = nullptr;
    ASSERT_EQ(MmsCreateDriveDesc("LIB1", 4, "DRV1", 4, &attrs, &drive, 0), 0) << c.what;
    EXPECT_EQ(drive->online, c.online) << c.what;
    EXPECT_EQ(drive->needsClean, c.needsClean) << c.what;
    EXPECT_EQ(drive->element, c.element) << c.what;
    MmsDriveAttrs back{};
    mm::drive::RetrieveAttribs(drive, &back);
    EXPECT_EQ((back.present & MMS_DA_ACSID) != 0, c.acsRetrieved) << c.what;
    // Every case uses the same library and drive name, so the descriptor has to go before the next
    // one is created.
    MmsDestroyDriveDesc(drive);
  }
  // A library being deleted takes no drive.
  lib->changeState = MMS_LIB_BEING_DELETED;
  MmsDriveDesc* none = nullptr;
  EXPECT_EQ(MmsCreateDriveDesc("LIB1", 4, "DRV1", 4, nullptr, &none, 0), 132);
  // With the second argument 1 the lookup passes over a library that is being deleted; with 0 it
  // finds the library in any state.
  EXPECT_EQ(MmsFindLibDesc("LIB1", 1), nullptr);
  EXPECT_EQ(MmsFindLibDesc("LIB1", 0), lib);
  lib->changeState = MMS_LIB_STABLE;  // no deletion runs: the halt may free it
  MmsUnlockMutex();
}

TEST_F(MmsCatalog, InventoryLinesGoToTheirLibraryType) {
  // The handler below is a plain function pointer and cannot capture, so what it saw goes into a
  // static. It is cleared first because a static keeps its value if the test is run again in the
  // same process.
  static std::string seen;
  seen.clear();
  MmsLibCallVector scsi{};
  scsi.ReadLibInventory = [](const char* line, int type) {
    seen = std::string(line) + "/" + std::to_string(type);
    return std::string(line) == "bad" ? 44 : 0;
  };
  // The row of the SCSI type is process-wide. The previous one is kept and put back below, so that
  // later tests do not call this handler.
  MmsLibCallVector before = MmsSetLibRowForTest(MMS_LIBTYPE_SCSI, &scsi);
  std::string text = dbtest::ConsoleDuring([&] {
    // The keyword is matched without regard to case and may be shortened: MAN is taken as MANUAL,
    // while SC is too short for SCSI. The handler receives the type number, here 1, and its return
    // code is passed back to the caller.
    EXPECT_EQ(MmsReadLibInventory("line1", "scsi"), 0);
    EXPECT_EQ(seen, "line1/1");
    EXPECT_EQ(MmsReadLibInventory("bad", "SCSI"), 44);
    EXPECT_EQ(MmsReadLibInventory("x", "MAN"), 0) << "a type without the slot writes nothing";
    EXPECT_EQ(MmsReadLibInventory("x", "RSM"), 3) << "not accepted on this platform";
    EXPECT_EQ(MmsReadLibInventory("x", "SC"), 3) << "shorter than the minimum";
  });
  MmsSetLibRowForTest(MMS_LIBTYPE_SCSI, &before);
  EXPECT_NE(text.find("Unsupported library RSM for local platform."), std::string::npos) << text;
  EXPECT_NE(text.find("rc=44"), std::string::npos) << text;
}

// ---------------------------------------------------------------------------
// Start-up loads in the server role
// ---------------------------------------------------------------------------

TEST_F(MmsCatalog, OldRowsAreConvertedOnceAtStartUp) {
  SeedLib("OLDLIB", MMS_LIBTYPE_SCSI, {{2, Str("/dev/lb0")}, {3, Int32(300)}});
  SeedLib("LEGACY", 100);
  SeedDrive("OLDLIB", "DRV1", DEVTYPE_LTO, {{2, Str("/dev/rmt0")}});
  SeedDrive("OLDLIB", "DRV2", DEVTYPE_LTO, {{8, Int32(0)}});  // offline: not converted
  std::string text = dbtest::ConsoleDuring([&] {
    // Libraries are loaded before drives, since a drive's descriptor is created under its library.
    // The expected path definitions come in the same order: type 3 for the library, then type 1
    // for the drive with its library named.
    EXPECT_EQ(Load(MmsLoadLibs), 0);
    EXPECT_EQ(Load(MmsLoadDrives), 0);
  });
  EXPECT_EQ(Paths().defined, (std::vector<std::string>{"SERVER_CONSOLE:3:OLDLIB:-:/dev/lb0",
                                                        "SERVER_CONSOLE:1:DRV1:OLDLIB:/dev/rmt0"}))
      << text;
  ColumnVector c{};
  ASSERT_TRUE(Column("MMS.Libraries", {Str("OLDLIB")}, MMS_LIB_COLUMNS, 2, &c));
  EXPECT_EQ(c.type, TB_COL_NULL) << "the device list became a path";
  ASSERT_TRUE(Column("MMS.Libraries", {Str("OLDLIB")}, MMS_LIB_COLUMNS, 20, &c));
  // The old row held 300 in column 3 and nothing in column 20. The conversion puts 300 + 1 = 301
  // into column 20, and the descriptor checked below has the same number.
  EXPECT_EQ(tbIntColumn(c, 0), 301) << "old category plus 1 for a drive that is not CARTRIDGE";
  ASSERT_TRUE(Column("MMS.Drives", {Str("OLDLIB"), Str("DRV1")}, MMS_DRIVE_COLUMNS, 2, &c));
  EXPECT_EQ(c.type, TB_COL_NULL);
  ASSERT_TRUE(Column("MMS.Drives", {Str("OLDLIB"), Str("DRV1")}, MMS_DRIVE_COLUMNS, 14, &c));
  EXPECT_EQ(c.value, 0x3u);
  MmsLockMutex();
  MmsLibDesc* legacy = MmsFindLibDesc("LEGACY", 0);
  ASSERT_NE(legacy, nullptr);
  EXPECT_EQ(legacy->libType, MMS_LIBTYPE_LEGACY);
  EXPECT_EQ(legacy->mode, 0);
  MmsLibDesc* old = MmsFindLibDesc("OLDLIB", 0);
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(old->scratchCategory, 301);
  EXPECT_EQ(old->noDrives, 0);
  MmsDriveDesc* d1 = MmsFindDriveDesc("OLDLIB", "DRV1");
  ASSERT_NE(d1, nullptr);
  EXPECT_EQ(d1->readFormats, 0x3u);
  ASSERT_NE(MmsFindDriveDesc("OLDLIB", "DRV2"), nullptr);
  EXPECT_EQ(MmsFindDriveDesc("OLDLIB", "DRV2")->online, 0);
  // Dropping all descriptors while keeping the rows stands for a restart. The loads that follow
  // read the converted rows, whose device columns are now null, so no path is defined a second
  // time.
  MmsDestroyLibs();
  MmsUnlockMutex();
  // A second start finds nothing to convert.
  Paths().defined.clear();
  EXPECT_EQ(Load(MmsLoadLibs), 0);
  EXPECT_EQ(Load(MmsLoadDrives), 0);
  EXPECT_TRUE(Paths().defined.empty());
}

TEST_F(MmsCatalog, ADriveThatCannotBeIdentifiedStaysOffline) {
  SeedLib("LIB1", MMS_LIBTYPE_SCSI);
  SeedDrive("LIB1", "DRV1", DEVTYPE_LTO, {{2, Str("/dev/rmt9")}});
  // The probe now fails for any drive. Both loads still return 0: one unknown drive does not stop
  // the start-up. Its descriptor is created, but offline and with an offline date.
  Paths().modelResult = 30;
  std::string text = dbtest::ConsoleDuring([&] {
    EXPECT_EQ(Load(MmsLoadLibs), 0);
    EXPECT_EQ(Load(MmsLoadDrives), 0);
  });
  EXPECT_NE(text.find("BQX8968E"), std::string::npos) << text;
  EXPECT_NE(text.find("BQX8796W"), std::string::npos) << text;
  MmsLockMutex();
  MmsDriveDesc* d = MmsFindDriveDesc("LIB1", "DRV1");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->online, 0);
  EXPECT_NE(d->offlineDate.year, 0);
  MmsUnlockMutex();
}

// The re-insert of a converted row fails: the load ends with the code, the
// start-up transaction aborts, and the old row is there at the next start.
TEST_F(MmsCatalog, AFailedReinsertLeavesTheOldRow) {
  // The row is seeded before the failing back end is installed, as its own insert would otherwise
  // fail as well.
  SeedLib("OLDLIB", MMS_LIBTYPE_SCSI, {{2, Str("/dev/lb0")}});
  // Static, so that the vector whose address is given to tbSetBackendVector at the end is still
  // valid after the test has returned.
  static TbBackendVector local;
  local = tbSetBackendVector(nullptr);
  TbBackendVector failing = local;
  // Only the insert fails; reading and deleting still work. The load therefore gets as far as
  // putting the converted row back, and the error appears at that point.
  failing.insert = [](TableHandle*, ColumnVector*) { return static_cast<int>(TB_DB_FULL); };
  tbSetBackendVector(&failing);
  int rc = 0;
  std::string text = dbtest::ConsoleDuring([&] {
    MmsLockMutex();
    // Called with the mutex held but without a transaction from the test, because the start-up
    // transaction and its abort are what is being tested.
    rc = LoadConfiguration();
    MmsUnlockMutex();
  });
  // The working back end returns before anything else touches the database. If the failing one
  // stayed, every later insert in this process would report a full database.
  tbSetBackendVector(&local);
  EXPECT_EQ(rc, MMS_RC_DB_FULL) << text;
  EXPECT_NE(text.find("BQX0102E"), std::string::npos) << text;
  ColumnVector c{};
  std::string devices;
  ASSERT_TRUE(Column("MMS.Libraries", {Str("OLDLIB")}, MMS_LIB_COLUMNS, 2, &c, &devices));
  EXPECT_EQ(devices, "/dev/lb0");
}

// ---------------------------------------------------------------------------
// Device configuration lines, queries and SQL
// ---------------------------------------------------------------------------

TEST_F(MmsCatalog, DeviceConfigurationLinesAreByteExact) {
  // The rows are seeded out of order and the lines come out sorted by library name. The expected
  // text also shows which types print SHARED: SCSI and 661X write YES or NO, FILE writes it only
  // when it is YES, and the other types leave it out.
  SeedLib("MAN1", MMS_LIBTYPE_MANUAL);
  SeedLib("SCSI1", MMS_LIBTYPE_SCSI, {{11, admtest::Int8(1)}, {16, Str("500507630F000001")}, {17, Str("SN7")}});
  SeedLib("SCSI2", MMS_LIBTYPE_SCSI, {{18, admtest::Int8(2)}});
  SeedLib("X661", MMS_LIBTYPE_661X, {{4, Int32(300)}, {20, Int32(65535)}});
  SeedLib("SHR1", MMS_LIBTYPE_SHARED, {{12, Str("LIBMGR")}, {13, Str("LIBMGR2")}});
  SeedLib("EXT1", MMS_LIBTYPE_EXTERNAL, {{8, Str("/opt/mgr")}, {15, admtest::Int8(1)}});
  SeedLib("OLD5", 100);
  SeedLib("FILE1", MMS_LIBTYPE_FILE, {{11, admtest::Int8(1)}});
  SeedLib("FILE2", MMS_LIBTYPE_FILE);
  uint64_t count = 0;
  int rc = -1;
  std::string libs = Lines(MmsWriteLibs, &count, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(libs,
            "DEFINE LIBRARY EXT1 LIBTYPE=EXTERNAL EXTERNALMANAGER=\"/opt/mgr\" LANFREE=NO OBEYMOUNTRETENTION=YES\n"
            "DEFINE LIBRARY FILE1 LIBTYPE=FILE SHARED=YES\n"
            "DEFINE LIBRARY FILE2 LIBTYPE=FILE\n"
            "DEFINE LIBRARY MAN1 LIBTYPE=MANUAL\n"
            "DEFINE LIBRARY OLD5 LIBTYPE=MANUAL\n"
            "DEFINE LIBRARY SCSI1 LIBTYPE=SCSI WWN=500507630F000001 SERIAL=SN7 SHARED=YES\n"
            "DEFINE LIBRARY SCSI2 LIBTYPE=SCSI SHARED=NO AUTOLABEL=OVERWRITE\n"
            "DEFINE LIBRARY SHR1 LIBTYPE=SHARED PRIMARYLIBMANAGER=LIBMGR SECONDARYLIBMANAGER=LIBMGR2\n"
            "DEFINE LIBRARY X661 LIBTYPE=661X PRIVATECATEGORY=300 SCRATCHCATEGORY=65535 SHARED=NO\n");
  // The writer adds the bytes it wrote to the count, which started at 0, so it must equal the
  // length of the text. A null count is accepted too, as the later call shows.
  EXPECT_EQ(count, libs.size());

  // D1 has both an element and an ACS id and only the element is written, the same preference as
  // in the descriptors. D3 shows that a null online column is written as Yes and that 0 is a valid
  // first part of an ACS id.
  SeedDrive("SCSI1", "D1", DEVTYPE_LTO, {{5, admtest::Int16(257)}, {9, Str("1,2,3,4")}, {17, Str("WWN1")}});
  SeedDrive("SCSI1", "D2", DEVTYPE_LTO, {{8, Int32(0)}, {18, Str("S2")}});
  SeedDrive("SCSI1", "D3", DEVTYPE_LTO, {{8, ColumnVector{}}, {9, Str("0,1,2,3")}});
  count = 0;
  std::string drives = Lines(MmsWriteDrives, &count, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(drives,
            "DEFINE DRIVE SCSI1 D1 ELEMENT=257 ONLINE=Yes WWN=WWN1\n"
            "DEFINE DRIVE SCSI1 D2 ONLINE=No SERIAL=S2\n"
            "DEFINE DRIVE SCSI1 D3 ACSDRVID=0,1,2,3 ONLINE=Yes\n");
  EXPECT_EQ(count, drives.size());

  // A line the device configuration reader could not take is not written.
  SeedLib("EXT2", MMS_LIBTYPE_EXTERNAL, {{8, Str(std::string(1490, 'p'))}});
  std::string text = dbtest::ConsoleDuring([&] { libs = Lines(MmsWriteLibs, nullptr, &rc); });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(libs.find("EXT2"), std::string::npos);
  EXPECT_NE(text.find("EXT2"), std::string::npos) << text;
  // A write that fails.
  FILE* readOnly = std::fopen("/dev/null", "r");
  InTransaction([&](tmTxnDesc* t) { rc = MmsWriteDrives(t, readOnly, nullptr); });
  std::fclose(readOnly);
  EXPECT_EQ(rc, MMS_RC_WRITE_FAILED);
}

TEST_F(MmsCatalog, QueriesShowLibrariesAndDrives) {
  SeedLib("SCSI1", MMS_LIBTYPE_SCSI, {{11, admtest::Int8(1)}, {20, Int32(65535)}});
  SeedLib("OLD5", 100);
  SeedDrive("SCSI1", "D1", DEVTYPE_LTO, {{5, admtest::Int16(257)}, {10, Int32(0)}});
  SeedDrive("SCSI1", "D2", 0xFFFF, {{12, Str("CLIENT9")}});
  EXPECT_EQ(Load(MmsLoadLibs), 0);
  EXPECT_EQ(Load(MmsLoadDrives), 0);
  // Runs one query into a fresh stream and returns its text. The stream is flushed before it is
  // read, so that buffered output is included, and closed only after the text has been copied.
  auto run = [&](const std::function<int(tmTxnDesc*, OutputStream*)>& query, int* rc) {
    OutputStream* s = outtest::Open(0, 1);
    InTransaction([&](tmTxnDesc* t) { *rc = query(t, s); });
    outFlush(s, 0, 0);
    std::string text = cmdtest::ReadOutput(s);
    outCloseStream(s);
    return text;
  };
  int rc = -1;
  std::string lib = run([](tmTxnDesc* t, OutputStream* s) { return MmsQueryLib(t, s, 1, nullptr); }, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_NE(lib.find("Library Name"), std::string::npos) << lib;
  EXPECT_NE(lib.find("65,535"), std::string::npos) << lib;
  EXPECT_NE(lib.find("OLD5"), std::string::npos) << lib;
  char pattern[] = "NONE*";
  // The pattern is encoded in place, so it has to be a writable array and not a literal. The
  // length counts the characters without the terminating null: 5 for NONE*.
  EncodePattern(pattern, 5);
  run([&](tmTxnDesc* t, OutputStream* s) { return MmsQueryLib(t, s, 1, pattern); }, &rc);
  EXPECT_EQ(rc, MMS_RC_NO_MATCH);
  std::string drv = run([](tmTxnDesc* t, OutputStream* s) { return MmsQueryDrive(t, s, 2, nullptr, nullptr); }, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_NE(drv.find("LTO"), std::string::npos) << drv;
  EXPECT_NE(drv.find("UNKNOWN"), std::string::npos) << drv;
  EXPECT_NE(drv.find("ASNEEDED"), std::string::npos) << drv;
  EXPECT_NE(drv.find("257"), std::string::npos) << drv;
  run([&](tmTxnDesc* t, OutputStream* s) { return MmsQueryDrive(t, s, 1, pattern, nullptr); }, &rc);
  EXPECT_EQ(rc, MMS_RC_NO_MATCH);

  // The row-based form: the rows' last-update columns, the world-wide name
  // and serial number in the detailed format.
  SeedDrive("SCSI1", "D3", DEVTYPE_LTO, {{17, Str("500507630F000003")}, {18, Str("SN3")}});
  std::string rows =
      run([](tmTxnDesc* t, OutputStream* s) { return MmsQueryDriveDb(t, s, 2, nullptr, nullptr); }, &rc);
  EXPECT_EQ(rc, 0) << rows;
  for (const char* part : {"D1", "D2", "D3", "257", "ASNEEDED", "CLIENT9", "ADMIN1", "500507630F0", "SN3", "WWN",
                           "Serial Number"})
    EXPECT_NE(rows.find(part), std::string::npos) << part << "\n" << rows;
  // D3 has a row but no descriptor: not on line, state unknown.
  std::string standard =
      run([](tmTxnDesc* t, OutputStream* s) { return MmsQueryDriveDb(t, s, 1, nullptr, nullptr); }, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(standard.find("Serial"), std::string::npos) << standard;
  EXPECT_EQ(standard.find("ADMIN1"), std::string::npos) << standard;
  run([&](tmTxnDesc* t, OutputStream* s) { return MmsQueryDriveDb(t, s, 1, pattern, nullptr); }, &rc);
  EXPECT_EQ(rc, MMS_RC_NO_MATCH);
}

TEST_F(MmsCatalog, SqlTablesShowTheRows) {
  SeedLib("SCSI1", MMS_LIBTYPE_SCSI, {{11, admtest::Int8(1)}, {20, Int32(65535)}, {18, admtest::Int8(1)}});
  SeedLib("MAN1", 100);
  SeedDrive("SCSI1", "D1", DEVTYPE_LTO, {{5, admtest::Int16(257)}, {10, Int32(-1)}});
  SeedDrive("MAN1", "D9", DEVTYPE_LTO, {{8, ColumnVector{}}, {12, Str("CLIENT9")}});
  // The home element is read from the first two bytes, low byte first: 0 + 7 * 256 = 1792, the
  // number in the last select below.
  unsigned char data[12] = {0, 7};
  InTransaction([&](tmTxnDesc* t) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, "MMS.Lib.Inventory", &h), 0);
    ColumnVector row[MMS_INV_COLUMNS] = {};
    row[0] = Str("SCSI1");
    row[1] = Str("VOL001");
    row[2] = Int32(1);
    row[3] = Int32(2);
    row[4] = admtest::Bytes(data, sizeof data);
    ASSERT_EQ(tbInsert(h, row), 0);
  });
  EXPECT_EQ(Load(MmsLoadLibs), 0);
  EXPECT_EQ(Load(MmsLoadDrives), 0);
  MmsLockMutex();
  // The state is set in the descriptor alone and no row is changed, so the LOADED in the select on
  // drives has to come from memory. The other columns checked there follow the seeded rows.
  MmsFindDriveDesc("SCSI1", "D1")->state = MMS_DRIVE_LOADED;
  MmsUnlockMutex();
  ASSERT_EQ(AdmInitSQL(), 0);
  cmdtest::Outcome o = Sql("select library_name, library_type, scratch_category, shared, autolabel from libraries");
  EXPECT_EQ(o.rc, RC_OK) << o.text;
  // A column without a value leaves no mark in this text, so MAN1 shows only its name, type and
  // shared flag. The rows come in key order, which is why D9 of MAN1 stands before D1 of SCSI1
  // further down.
  EXPECT_EQ(cmdtest::SelectRows(o.text), "MAN1 MANUAL NO;SCSI1 SCSI 65535 YES Yes") << o.text;
  o = Sql("select drive_name, device_type, online, element, drive_state, allocated_to, clean_freq from drives");
  EXPECT_EQ(o.rc, RC_OK) << o.text;
  EXPECT_EQ(cmdtest::SelectRows(o.text), "D9 LTO YES UNKNOWN;D1 LTO YES 257 LOADED NONE") << o.text;
  o = Sql("select library_name, volume_name, status, last_use, home_element from libvolumes");
  EXPECT_EQ(o.rc, RC_OK) << o.text;
  EXPECT_EQ(cmdtest::SelectRows(o.text), "SCSI1 VOL001 Private DbBackup 1792") << o.text;
  o = Sql("select count(*) from syscat.columns where tabname='LIBRARIES'");
  EXPECT_EQ(cmdtest::SelectRows(o.text), "13") << o.text;
}

TEST_F(MmsCatalog, LibraryVolumesShowTheOwnerOnlyOfPrivateVolumesOfSharedLibraries) {
  SeedLib("SHR1", MMS_LIBTYPE_SCSI, {{11, admtest::Int8(1)}});
  SeedLib("LOC1", MMS_LIBTYPE_SCSI);
  InTransaction([&](tmTxnDesc* t) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, "MMS.Lib.Inventory", &h), 0);
    const struct {
      const char* lib;
      const char* vol;
      int status;
      // One row for each case: L1 has an owner but its library is not shared, so none is shown; P1
      // is private in a shared library and shows its owner; P2 has no owner and shows this
      // server's name; S1 is scratch, so its owner is not shown.
      const char* owner;
    } rows[] = {{"LOC1", "L1", 1, "OTHER"}, {"SHR1", "P1", 1, "CLIENT7"}, {"SHR1", "P2", 1, nullptr},
                {"SHR1", "S1", 0, "CLIENT7"}};
    for (const auto& r : rows) {
      ColumnVector row[MMS_INV_COLUMNS] = {};
      row[0] = Str(r.lib);
      row[1] = Str(r.vol);
      row[2] = Int32(r.status);
      if (r.owner != nullptr) row[8] = Str(r.owner);
      ASSERT_EQ(tbInsert(h, row), 0);
    }
  });
  EXPECT_EQ(Load(MmsLoadLibs), 0);
  ASSERT_EQ(AdmInitSQL(), 0);
  char own[65] = "";
  // The server may have no name in this test. The expected text therefore adds the blank and the
  // name after P2 only when there is one.
  admGetServerName(own);
  cmdtest::Outcome o = Sql("select volume_name, status, owner from libvolumes");
  EXPECT_EQ(o.rc, RC_OK) << o.text;
  EXPECT_EQ(cmdtest::SelectRows(o.text),
            std::string("L1 Private;P1 Private CLIENT7;P2 Private") + (own[0] != '\0' ? " " : "") + own +
                ";S1 Scratch")
      << o.text;
  OutputStream* s = outtest::Open(0, 1);
  int rc = -1;
  char pattern[] = "SHR*";
  EncodePattern(pattern, 4);
  InTransaction([&](tmTxnDesc* t) { rc = MmsQueryLibVolume(t, s, 1, pattern, nullptr); });
  outFlush(s, 0, 0);
  std::string text = cmdtest::ReadOutput(s);
  outCloseStream(s);
  EXPECT_EQ(rc, 0);
  EXPECT_NE(text.find("CLIENT7"), std::string::npos) << text;
  EXPECT_EQ(text.find("L1"), std::string::npos) << text;
}

// A FILE library's volumes are the full paths of their files: a volume name
// given to QUERY LIBVOLUME for it, and to the name resolution, is the file
// under the library's device class's directory.
TEST_F(MmsCatalog, AFileLibrarysVolumeNameIsResolvedToItsPath) {
  // The device layer may already have been started by an earlier test in the same process, so it
  // is initialized only when its variables are not there yet.
  if (pvrVars() == nullptr) {
    ASSERT_EQ(pvrInitPart1(0), 0);
  }
  // Ties library FLIB to the directory /srv/stg through a FILE device class. It is a named object
  // so that it lasts to the end of the test; a temporary would be gone before the first lookup.
  mmstest::FileClassForTest cls("FILECLASS", "FLIB", "/srv/stg");
  SeedLib("FLIB", MMS_LIBTYPE_FILE, {{11, admtest::Int8(1)}});
  SeedLib("SCSI1", MMS_LIBTYPE_SCSI);
  InTransaction([&](tmTxnDesc* t) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, "MMS.Lib.Inventory", &h), 0);
    for (const char* v : {"/srv/stg/00000001.BFS", "/srv/stg/00000002.BFS"}) {
      ColumnVector row[MMS_INV_COLUMNS] = {};
      row[0] = Str("FLIB");
      row[1] = Str(v);
      row[2] = Int32(1);
      ASSERT_EQ(tbInsert(h, row), 0);
    }
  });
  struct Case {
    const char* library;
    const char* volume;
    const char* resolved;  // null: not resolved
  };
  // A bare name is put under the class directory, and a full path has its dot-dot parts resolved:
  // sub/.. drops out. An empty name, a library of another type and an unknown library all give
  // null.
  const Case cases[] = {{"FLIB", "00000001.BFS", "/srv/stg/00000001.BFS"},
                        {"FLIB", "/srv/stg/sub/../00000002.BFS", "/srv/stg/00000002.BFS"},
                        {"FLIB", "", nullptr},
                        {"SCSI1", "00000001.BFS", nullptr},
                        {"NOLIB", "00000001.BFS", nullptr}};
  for (const Case& c : cases) {
    char out[MMS_VOLNAME_SIZE] = "unchanged";
    char* got = nullptr;
    InTransaction([&](tmTxnDesc* t) { got = MmsResolveFileName(t, c.library, c.volume, out); });
    if (c.resolved == nullptr) {
      EXPECT_EQ(got, nullptr) << c.library << " " << c.volume;
    } else {
      ASSERT_EQ(got, out) << c.volume;
      EXPECT_STREQ(out, c.resolved);
    }
  }
  auto query = [&](const char* library, const char* volume, int* rc) {
    OutputStream* s = outtest::Open(0, 1);
    InTransaction([&](tmTxnDesc* t) { *rc = MmsQueryLibVolume(t, s, 1, library, volume); });
    outFlush(s, 0, 0);
    std::string text = cmdtest::ReadOutput(s);
    outCloseStream(s);
    return text;
  };
  int rc = -1;
  std::string text = query("FLIB", "00000002.BFS", &rc);
  EXPECT_EQ(rc, 0) << text;
  // (The column wraps the path.)
  EXPECT_NE(text.find("0000002.B"), std::string::npos) << text;
  EXPECT_EQ(text.find("0000001.B"), std::string::npos) << text;
  char pattern[] = "*1.BFS";
  // A pattern is compared with the stored full path, so the leading star has to cover the
  // directory: *1.BFS matches /srv/stg/00000001.BFS. The length 6 leaves out the terminating null.
  EncodePattern(pattern, 6);
  text = query("FLIB", pattern, &rc);
  EXPECT_EQ(rc, 0) << text;
  EXPECT_NE(text.find("0000001.B"), std::string::npos) << text;
  EXPECT_EQ(text.find("0000002.B"), std::string::npos) << text;
  // The name resolves to a path under the class directory, but no volume row has that path, so the
  // result is no match.
  query("FLIB", "00000003.BFS", &rc);
  EXPECT_EQ(rc, MMS_RC_NO_MATCH);
}

// At halt the descriptors are destroyed once no thread uses them: the
// destruction waits for a library's reference to be given back; a library
// still in use when the wait ends is kept, not freed under its user.
TEST_F(MmsCatalog, TheHaltWaitsForTheLibrariesUsersAndKeepsOneStillInUse) {
  auto make = [](const char* name) {
    MmsLibAttribs a{};
    a.libType = MMS_LIBTYPE_MANUAL;
    a.present = MMS_LA_LIBTYPE;
    MmsLibDesc* lib = nullptr;
    // The check is an EXPECT because a fatal assertion cannot be used in a function that returns a
    // value. The callers test the returned pointer instead.
    EXPECT_EQ(MmsCreateLibDesc(name, static_cast<int>(std::strlen(name)), &a, 1, &lib), 0);
    MmsLockMutex();
    MmsInsertIntoLibList(lib);
    MmsUnlockMutex();
    return lib;
  };
  MmsLibDesc* used = make("USED");
  ASSERT_NE(used, nullptr);
  ASSERT_NE(make("IDLE"), nullptr);
  MmsLockMutex();
  // The count is set by hand to stand for a thread that is using the library; the destruction
  // looks only at the count.
  used->referenceCount = 1;
  MmsUnlockMutex();
  std::atomic<bool> released{false}, releasedAtEnd{false};
  // Either thread may get the mutex first. If this one does, MmsDestroyLibs has to give the mutex
  // up while it waits, or the release below could not happen. If the other does, the reference is
  // already back. In both orders released is true at the end, unless the destruction did not wait.
  std::thread halt([&] {
    MmsLockMutex();
    MmsDestroyLibs();
    releasedAtEnd = released.load();
    MmsUnlockMutex();
  });
  // The user gives its reference back while the halt waits.
  MmsLockMutex();
  released = true;
  used->referenceCount = 0;
  // The count is changed under the mutex and the broadcast follows, so the waiting halt wakes up
  // and sees the new value.
  pkBroadcastCondition(&used->updateDone);
  MmsUnlockMutex();
  halt.join();
  EXPECT_TRUE(releasedAtEnd.load()) << "a descriptor was destroyed while its library was in use";
  EXPECT_EQ(MmsGetGlobals()->libHead, nullptr);

  // A reference never given back: the wait ends (the clock sped up) and the
  // library is kept.
  used = make("STUCK");
  ASSERT_NE(make("IDLE"), nullptr);
  MmsLockMutex();
  used->referenceCount = 1;
  MmsUnlockMutex();
  // The wait at halt ends by the clock, and at 200 times the speed the test need not sit through
  // it. The clock is set back right after the capture, so that later waits are not shortened.
  zoztest::ClockSpeed(200.0);
  std::string text = dbtest::ConsoleDuring([&] {
    MmsLockMutex();
    MmsDestroyLibs();
    MmsUnlockMutex();
  });
  pkSetClockForTest(1, 0);
  EXPECT_NE(text.find("Library STUCK is still in use at halt"), std::string::npos) << text;
  MmsLockMutex();
  EXPECT_EQ(MmsGetGlobals()->libHead, used);
  EXPECT_EQ(used->next, nullptr);
  // Giving the reference back lets the destruction in TearDown free this library without waiting
  // for it again.
  used->referenceCount = 0;
  MmsUnlockMutex();
}

// ---------------------------------------------------------------------------
// Autochangers
// ---------------------------------------------------------------------------

TEST_F(MmsCatalog, AutochangersAlternateAndABusyOneWithoutWaitIs132) {
  MmsLockMutex();
  MmsLibDesc* lib = nullptr;
  MmsLibAttribs a{};
  a.present = MMS_LA_LIBTYPE;
  a.libType = MMS_LIBTYPE_SCSI;
  ASSERT_EQ(MmsCreateLibDesc("LIB1", 4, &a, 0, &lib), 0);
  MmsInsertIntoLibList(lib);
  MmsUnlockMutex();
  // The two functions stand for opening and closing the device: a handle of 5 marks it open and -1
  // closed. No real device is touched.
  auto open = [](MmsAutoDesc* x) {
    x->handle = 5;
    return 0;
  };
  auto close = [](MmsAutoDesc* x) { x->handle = -1; };
  // The list is built from the library's path: two control devices.
  MmsAutoDesc* first = nullptr;
  ASSERT_EQ(MmsAcquireAuto(lib, 0, open, &first), 0);
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first->dev, "/dev/changer0");
  MmsReleaseAuto(first, close);
  std::vector<std::string> order;
  // The first request above was given changer0, so the turn is now with changer1, and four
  // requests run 1, 0, 1, 0. Each one is released before the next, so the change comes from the
  // rotation and not from a busy device.
  for (int i = 0; i < 4; ++i) {
    MmsAutoDesc* x = nullptr;
    ASSERT_EQ(MmsAcquireAuto(lib, 0, open, &x), 0);
    order.push_back(x->dev);
    MmsReleaseAuto(x, close);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"/dev/changer1", "/dev/changer0", "/dev/changer1", "/dev/changer0"}));
  // Both busy: without the wait flag 132 at once; with it the request
  // returns when a holder releases.
  MmsAutoDesc* x = nullptr;
  MmsAutoDesc* y = nullptr;
  ASSERT_EQ(MmsAcquireAuto(lib, 0, open, &x), 0);
  ASSERT_EQ(MmsAcquireAuto(lib, 0, open, &y), 0);
  MmsAutoDesc* z = nullptr;
  EXPECT_EQ(MmsAcquireAuto(lib, 0, open, &z), 132);
  std::atomic<int> waited{-1};
  std::thread waiter([&] {
    MmsAutoDesc* w = nullptr;
    // This call may run before or after the release of x below, and returns 0 either way. Only x
    // is given back before the join, while y stays held, so one free autochanger is enough to end
    // the wait.
    waited = MmsAcquireAuto(lib, 1, open, &w);
    if (w != nullptr) MmsReleaseAuto(w, close);
  });
  MmsReleaseAuto(x, close);
  waiter.join();
  EXPECT_EQ(waited.load(), 0);
  MmsReleaseAuto(y, close);
  // Each successful request takes a reference on the library and each release gives it back. A
  // count left over would make the halt wait.
  EXPECT_EQ(lib->referenceCount, 0);
}

TEST_F(MmsCatalog, WaitersForAnUpdateContinueWhenItFails) {
  MmsLockMutex();
  MmsLibDesc* lib = nullptr;
  MmsLibAttribs a{};
  a.present = MMS_LA_LIBTYPE;
  a.libType = MMS_LIBTYPE_SCSI;
  ASSERT_EQ(MmsCreateLibDesc("LIB1", 4, &a, 0, &lib), 0);
  MmsInsertIntoLibList(lib);
  MmsBeginLibUpdate(lib);
  // Two updates run at once on purpose, so that ending the first does not make the library stable.
  // The waiters must stay until the second has ended.
  MmsBeginLibUpdate(lib);
  MmsUnlockMutex();
  std::atomic<int> done{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i)
    waiters.emplace_back([&] {
      MmsAutoDesc* x = nullptr;
      // The request waits for the update, not for a busy device: nobody holds an autochanger yet.
      // Without open and close functions only the descriptor is handed out.
      if (MmsAcquireAuto(lib, 1, nullptr, &x) == 0) {
        MmsReleaseAuto(x, nullptr);
        done.fetch_add(1);
      }
    });
  MmsLockMutex();
  MmsEndLibUpdate(lib, 1);  // one update abandoned: waiters look again, one update still runs
  MmsUnlockMutex();
  MmsLockMutex();
  EXPECT_EQ(done.load(), 0);
  MmsEndLibUpdate(lib, 1);  // the other fails too
  MmsUnlockMutex();
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(done.load(), 2);
  // The state returns to stable when the last update ends, even though both were abandoned.
  EXPECT_EQ(lib->changeState, MMS_LIB_STABLE);
}

// ---------------------------------------------------------------------------
// The audit of the three tables
// ---------------------------------------------------------------------------

TEST_F(MmsCatalog, AuditReportsAndRepairs) {
  SeedLib("LIB1", MMS_LIBTYPE_SCSI);
  // Type 9 is just above the known types 0 to 8, while 100 in the next row is accepted. The repair
  // sets the bad type to 0, which is MANUAL.
  SeedLib("BADTYPE", 9);
  SeedLib("LEGACY", 100);
  SeedDrive("GONE", "D1", 26, {{4, Int32(5)}});
  SeedDrive("GONE", "D2", 0xFFFF);
  SeedDrive("LIB1", "D3", 0xFFFF);
  InTransaction([&](tmTxnDesc* t) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, "MMS.Lib.Inventory", &h), 0);
    for (const char* lib : {"GONE", "LIB1"}) {
      ColumnVector row[MMS_INV_COLUMNS] = {};
      row[0] = Str(lib);
      row[1] = Str("VOL1");
      row[2] = Int32(0);
      ASSERT_EQ(tbInsert(h, row), 0);
    }
  });
  // With fix 0 the audit only reports and leaves the tables as they are; with 1 it also repairs.
  // The console text is returned, since the findings appear there and the return code is 0 in both
  // cases.
  auto audit = [](int fix, int* rc) {
    AuditControl control{};
    control.fix = fix;
    return dbtest::ConsoleDuring([&] { *rc = pvrAudit("AUDITDB", &control); });
  };
  auto rows = [](const char* table, int columns) {
    int n = 0;
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, table, &h), 0);
      // Null bounds on both sides select the whole table, so the loop counts every row.
      ASSERT_EQ(tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0), 0);
      std::vector<ColumnVector> row(static_cast<size_t>(columns));
      char buffer[TB_ROW_BUFFER_SIZE];
      while (tbFetchNext(h, row.data(), buffer, sizeof buffer) == 0) ++n;
    });
    return n;
  };
  int rc = -1;
  std::string report = audit(0, &rc);
  EXPECT_EQ(rc, 0) << report;
  for (const char* id : {"BQX4210I", "BQX4211W", "BQX4213W", "BQX4214W", "BQX4215W", "BQX4219W"})
    EXPECT_NE(report.find(id), std::string::npos) << id << report;
  EXPECT_EQ(report.find("LEGACY"), std::string::npos) << "type 100 is the legacy type" << report;
  EXPECT_EQ(rows("MMS.Drives", MMS_DRIVE_COLUMNS), 3);
  std::string fixed = audit(1, &rc);
  EXPECT_EQ(rc, 0) << fixed;
  for (const char* id : {"BQX4212W", "BQX4216W", "BQX4220W"}) EXPECT_NE(fixed.find(id), std::string::npos) << id << fixed;
  // The drive scan ends after its first deletion: one row of GONE is left.
  EXPECT_EQ(rows("MMS.Drives", MMS_DRIVE_COLUMNS), 2);
  EXPECT_EQ(rows("MMS.Lib.Inventory", MMS_INV_COLUMNS), 1);
  ColumnVector c{};
  ASSERT_TRUE(Column("MMS.Libraries", {Str("BADTYPE")}, MMS_LIB_COLUMNS, 1, &c));
  EXPECT_EQ(tbIntColumn(c, -1), 0);
  std::string again = audit(1, &rc);
  EXPECT_EQ(rows("MMS.Drives", MMS_DRIVE_COLUMNS), 1);
  // The repair reported by this message was completed in the first pass, so it must not come up
  // again, although the drives still needed a second one.
  EXPECT_EQ(again.find("BQX4220W"), std::string::npos) << again;
}

}  // namespace
