// The SAN paths, data movers and disks in the server role on a formatted
// scratch database: paths defined, updated and deleted in committed and
// aborted transactions, the look-ups against rows the test writes, the
// in-use marks, offline marking, world-wide-name changes, the lists loaded
// from the tables, the choice of a data mover and the checks of a client's
// disks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel/opt.h"
#include "san/na.h"
#include "san/na_int.h"
#include "contract/admstart.h"
#include "tests/support/path_rows_support.h"
#include "tests/san/na_test_support.h"
#include "tests/database/db_test_support.h"
#include "tests/kernel/opt_test_support.h"
#include "tests/support/test_clock.h"
#include "tests/table/local_db_fixture.h"

namespace {

using localdb::Int32;
using localdb::Str;

ColumnVector Int16(int v) { return tbInt16Column(v); }

// Works below the command layer: the tests call the SAN functions themselves. Mover(), Disk() and
// Path() write rows only, so what they add is missing from the lists in memory until naLoadLists()
// runs, while naDefinePath() fills both at commit.
class NaPaths : public localdb::LocalDbFixture {
 protected:
  void SetUp() override {
    LocalDbFixture::SetUp();
    if (HasFatalFailure()) return;
    // Look-ups compare a source with this server's name, so the name has to be in place before the
    // SAN variables are started. The tests use it as SRV1.
    natest::InstallServerName(&admin_, &savedAdmin_);
    ASSERT_NO_FATAL_FAILURE(pathtest::Start(&savedSan_));
  }
  void TearDown() override {
    // The hand-out test sets the clock and makes this call at its end as well, but a failed ASSERT
    // there returns before reaching it.
    pkSetClockForTest(1, 0);
    // The lists are released while the anchor still leads to them; the saved anchors go back
    // afterwards.
    FreeVars();
    pkSetAnchor(ANCHOR_SAN, savedSan_);
    pkSetAnchor(ANCHOR_ADMIN, savedAdmin_);
    LocalDbFixture::TearDown();
  }
  static void FreeVars() { natest::FreeSanVars(); }

  // Rows written by the test.
  static void Mover(const char* name, int type, int online, const char* wwn = "", int handle = 0,
                    int copyThreads = 2) {
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, "NA.DataMover", &h), 0);
      ColumnVector row[14] = {};
      row[0] = Str(name);
      row[1] = Int32(type);
      row[2] = Str(wwn);
      // The serial number and the copy-thread count belong to SCSI movers only; for a NAS mover
      // both columns stay null. The comma keeps both assignments under the one condition.
      if (type == NA_DM_SCSI) row[6] = Str("SER1"), row[7] = Int32(copyThreads);
      row[8] = Int32(0);
      row[9] = Int16(online);
      row[10] = Int32(handle);
      ASSERT_EQ(tbInsert(h, row), 0);
    });
  }
  // The disk name comes before the node name here, the reverse of the "node:disk" form in which a
  // path names its destination.
  static void Disk(const char* disk, const char* node, const char* wwn, const char* serial, int online,
                   int handle = 0) {
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, "NA.Disk", &h), 0);
      ColumnVector row[9] = {};
      row[0] = Str(disk);
      row[1] = Str(node);
      row[2] = Str(wwn);
      row[3] = Str(serial);
      row[4] = Int32(handle);
      row[5] = Int16(online);
      ASSERT_EQ(tbInsert(h, row), 0);
    });
  }
  // An empty string for library, device, external manager or LUN stands for a null column and not
  // for an empty text, as Path() leaves such a column out. The types are plain numbers: source 2
  // is a server and 3 a data mover, destination 1 a drive, 2 a disk and 3 a library.
  struct PathRow {
    std::string source;
    int sourceType;
    std::string dest;
    int destType;
    int handle;
    std::string library, device, extMgr, lun;
    int online;
  };
  static void Path(const PathRow& p) {
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, "NA.Path", &h), 0);
      ColumnVector row[16] = {};
      row[0] = Str(p.source.c_str());
      row[1] = Int16(p.sourceType);
      row[2] = Str(p.dest.c_str());
      row[3] = Int16(p.destType);
      row[4] = Int32(p.handle);
      if (!p.library.empty()) row[5] = Str(p.library.c_str());
      if (!p.device.empty()) row[6] = Str(p.device.c_str());
      if (!p.extMgr.empty()) row[7] = Str(p.extMgr.c_str());
      if (!p.lun.empty()) row[8] = Str(p.lun.c_str());
      row[11] = Int16(p.online);
      row[14] = Int16(0);
      ASSERT_EQ(tbInsert(h, row), 0);
    });
  }
  // The listed paths as "source>dest".
  static std::vector<std::string> Listed() {
    // The names are copied while the mutex is held, so the result stays valid when the list
    // changes. The order is that of the list, with the path added last in front.
    std::vector<std::string> out;
    naVars* v = NaGetVars();
    pkAcquireMutex(&v->mutex);
    for (narTargetInfo* p = v->paths; p != nullptr; p = p->next)
      out.push_back(std::string(p->attr.sourceName) + ">" + p->attr.destName);
    pkReleaseMutex(&v->mutex);
    return out;
  }
  static narTargetInfo* ListedPath(const char* source, const char* dest, int sourceType, int destType) {
    // The return code is dropped, so the pointer must start as null to mean "not listed". The
    // result is the list entry itself: a test that keeps it sees later changes through it, but
    // must not use it once the path is deleted or the variables are freed.
    narTargetInfo* p = nullptr;
    NaFindPathNoDb(source, dest, sourceType, destType, &p);
    return p;
  }
  // The NA.Path rows as "source>dest online".
  static std::vector<std::string> Rows() {
    std::vector<std::string> out;
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, "NA.Path", &h), 0);
      // A search without bounds runs over the whole table in key order, so the expected texts are
      // sorted by source and destination and do not follow the order of definition.
      ASSERT_EQ(tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0), 0);
      char buffer[TB_ROW_BUFFER_SIZE];
      ColumnVector row[16] = {};
      while (tbFetchNext(h, row, buffer, sizeof buffer) == 0)
        out.push_back(localdb::Text(row[0]) + ">" + localdb::Text(row[2]) + " " +
                      std::to_string(tbIntColumn(row[11], -1)));
    });
    return out;
  }
  static NaPathAttr ServerDrive(const char* library, const char* device) {
    NaPathAttr a{};
    a.sourceType = NA_SOURCE_SERVER;
    a.destType = NA_DEST_DRIVE;
    std::snprintf(a.libraryOrNode, sizeof a.libraryOrNode, "%s", library);
    std::snprintf(a.device, sizeof a.device, "%s", device);
    a.online = 1;
    // Marks the path as the system's own, so its device is not pushed to the library layer.
    // ServerPathsOfADrive sets this to 0 to take the other way.
    a.internal = 1;
    a.mask = NA_PATH_LIBRARY | NA_PATH_DEVICE | NA_PATH_ONLINE;
    return a;
  }

  // A path from this server to a library with these attributes besides
  // ONLINE.
  static NaPathAttr ServerLibrary(uint32_t mask) {
    NaPathAttr a{};
    a.sourceType = NA_SOURCE_SERVER;
    a.destType = NA_DEST_LIBRARY;
    a.online = 1;
    a.internal = 1;
    a.mask = mask | NA_PATH_ONLINE;
    return a;
  }

  // Owns the administration variables that carry the server name for the time of one test, so it
  // must live until TearDown() has put the saved anchor back.
  std::unique_ptr<admVars> admin_;
  void* savedAdmin_ = nullptr;
  void* savedSan_ = nullptr;
};

TEST(NaNames, SplitAndParseLun) {
  struct {
    const char* dest;
    const char* library;
    const char* name;
  } const splits[] = {{"LIB1:DRV1", "LIB1", "DRV1"}, {"LIB1", "", "LIB1"}, {"N1:Disk_A:x", "N1", "Disk_A:x"}};
  for (const auto& c : splits) {
    char library[65], name[131];
    NaSplitDriveDestName(c.dest, library, name);
    EXPECT_STREQ(library, c.library) << c.dest;
    EXPECT_STREQ(name, c.name) << c.dest;
  }
  struct {
    const char* text;
    std::vector<int32_t> values;
  } const luns[] = {{"3,1", {3, 1, 0, 0}}, {"1,2,3,4,5", {1, 2, 3, 4}}, {"", {0, 0, 0, 0}}, {"7", {7, 0, 0, 0}}};
  for (const auto& c : luns) {
    // The array starts with nines to show that NaParseLun() writes all four places: "7" gives
    // 7,0,0,0 and an empty text four zeros. A fifth number is dropped.
    int32_t v[4] = {9, 9, 9, 9};
    NaParseLun(c.text, v);
    EXPECT_EQ(std::vector<int32_t>(v, v + 4), c.values) << c.text;
  }
  char full[131];
  // Drive and library names are folded to upper case, while node and disk names are kept as given.
  // A look-up for a disk therefore has to use the exact case, as the refusal of "disk_a" in a
  // later test shows.
  NaFixDestName("drv1", "LIB1", NA_DEST_DRIVE, full);
  EXPECT_STREQ(full, "LIB1:DRV1");
  NaFixDestName("Disk_A", "node1", NA_DEST_DISK, full);
  EXPECT_STREQ(full, "node1:Disk_A");
  NaFixDestName("lib2", nullptr, NA_DEST_LIBRARY, full);
  EXPECT_STREQ(full, "LIB2");
}

// Two paths in one transaction are listed after the commit and neither
// after an abort; the server's own paths are kept under "$$LOCALSERVER$$";
// a second definition of the same path is refused with 7.
TEST_F(NaPaths, DefinitionsAppearAtCommitOnly) {
  tmTxnDesc* t = nullptr;
  ASSERT_EQ(tmBegin(&t), 0);
  NaPathAttr a = ServerDrive("LIB1", "/dev/rmt0");
  EXPECT_EQ(naDefinePath(nullptr, t, "ADMIN", "SRV1", "drv1", &a), 0);
  NaPathAttr b = ServerDrive("LIB1", "/dev/rmt1");
  // The server is named in lower case here; the definition takes it as this server all the same.
  EXPECT_EQ(naDefinePath(nullptr, t, "ADMIN", "srv1", "drv2", &b), 0);
  // The definition is only a pending action of the transaction until the commit, so the list is
  // still empty although both calls returned 0.
  EXPECT_TRUE(Listed().empty());
  tmAbort(t);
  EXPECT_TRUE(Listed().empty());
  EXPECT_TRUE(Rows().empty());

  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t2) {
    EXPECT_EQ(naDefinePath(nullptr, t2, "ADMIN", "SRV1", "drv1", &a), 0);
    EXPECT_EQ(naDefinePath(nullptr, t2, "ADMIN", "SRV1", "drv2", &b), 0);
  }));
  // The deferred definitions are carried out in the order they were made, and each new path is put
  // at the head: DRV2 stands before DRV1 in the list, while the rows come in key order.
  EXPECT_EQ(Listed(), (std::vector<std::string>{"$$LOCALSERVER$$>LIB1:DRV2", "$$LOCALSERVER$$>LIB1:DRV1"}));
  EXPECT_EQ(Rows(), (std::vector<std::string>{"$$LOCALSERVER$$>LIB1:DRV1 1", "$$LOCALSERVER$$>LIB1:DRV2 1"}));
  InTransaction([&](tmTxnDesc* t3) {
    EXPECT_EQ(naDefinePath(nullptr, t3, "ADMIN", "SRV1", "drv1", &a), NA_RC_PATH_EXISTS);
  });

  // A read-only transaction leaves no record behind.
  InTransaction([&](tmTxnDesc* t4) {
    char device[65];
    // Drive and library are passed apart and in any case; the function builds the stored form
    // "LIB1:DRV1" from them.
    EXPECT_EQ(naGetDevice(t4, NA_LOCAL_SERVER, "drv1", "LIB1", NA_SOURCE_SERVER, NA_DEST_DRIVE, device,
                          sizeof device, 0),
              0);
    EXPECT_STREQ(device, "/dev/rmt0");
  });
}

// Checks made before any row is written.
TEST_F(NaPaths, RefusedDefinitionsWriteNoRow) {
  Mover("SCSIDM", NA_DM_SCSI, 1, "1000000000000001");
  // The disk is stored without a world-wide name, which the LUN case below depends on.
  Disk("Disk_A", "node1", "", "S1", 1);
  struct Case {
    const char* what;
    const char* source;
    int sourceType;
    const char* dest;
    int destType;
    const char* library;
    uint32_t mask;
    const char* device;
    const char* directory;
    const char* extMgr;
    int expected;
  } const cases[] = {
      {"SCSI mover with a device", "SCSIDM", 3, "Disk_A", 2, "node1", NA_PATH_NODE | NA_PATH_DEVICE, "/dev/sdb", "",
       "", NA_RC_SCSI_DEVICE},
      {"unknown disk", "SCSIDM", 3, "Disk_B", 2, "node1", NA_PATH_NODE, "", "", "", NA_RC_NO_DEST},
      {"unknown source server", "OTHER", 2, "Disk_A", 2, "node1", NA_PATH_NODE, "", "", "", NA_RC_NO_SOURCE},
      {"unknown source mover", "NODM", 3, "Disk_A", 2, "node1", NA_PATH_NODE, "", "", "", NA_RC_NO_DEST},
      {"LUN without a recorded world-wide name", "SCSIDM", 3, "Disk_A", 2, "node1", NA_PATH_NODE | NA_PATH_LUN, "",
       "", "", NA_RC_NO_WWN},
      {"device with a double quote", "SRV1", 2, "Disk_A", 2, "node1", NA_PATH_DEVICE, "/dev/x\"y", "", "", 2},
      {"directory with a new line", "SRV1", 2, "Disk_A", 2, "node1", NA_PATH_DIRECTORY, "", "/d\nDEFINE", "", 2},
      {"relative external manager", "SRV1", 2, "LIB1", 3, "", NA_PATH_EXTMGR, "", "", "bin/mgr", 2},
  };
  for (const Case& c : cases) {
    NaPathAttr a{};
    a.sourceType = c.sourceType;
    a.destType = c.destType;
    std::snprintf(a.libraryOrNode, sizeof a.libraryOrNode, "%s", c.library);
    std::snprintf(a.device, sizeof a.device, "%s", c.device);
    std::snprintf(a.directory, sizeof a.directory, "%s", c.directory);
    std::snprintf(a.externalManager, sizeof a.externalManager, "%s", c.extMgr);
    // The LUN text is set for each case, but it counts only where the mask holds NA_PATH_LUN. In
    // the same way the device, directory and external manager are judged by their mask bits.
    std::snprintf(a.lun, sizeof a.lun, "%s", "1");
    a.online = 1;
    a.internal = 1;
    a.mask = c.mask | NA_PATH_ONLINE;
    // Each case has a transaction of its own, so what one refused definition leaves pending cannot
    // influence the next.
    tmTxnDesc* t = nullptr;
    ASSERT_EQ(tmBegin(&t), 0);
    EXPECT_EQ(naDefinePath(nullptr, t, "ADMIN", c.source, c.dest, &a), c.expected) << c.what;
    tmAbort(t);
  }
  EXPECT_TRUE(Rows().empty());
  EXPECT_TRUE(Listed().empty());
}

// A LUN path to a library is defined: no world-wide name is recorded for
// libraries, so its scope keeps 0.
TEST_F(NaPaths, LunPathToALibraryKeepsAZeroTarget) {
  NaPathAttr a = ServerLibrary(NA_PATH_LUN);
  std::snprintf(a.lun, sizeof a.lun, "%s", "2,1");
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) { EXPECT_EQ(naDefinePath(nullptr, t, "A", "SRV1", "lib1", &a), 0); }));
  narTargetInfo* p = ListedPath(NA_LOCAL_SERVER, "LIB1", NA_SOURCE_SERVER, NA_DEST_LIBRARY);
  ASSERT_NE(p, nullptr);
  // The text "2,1" fills the first two LUN places of a format-1 scope. A disk without a world-wide
  // name is refused for such a path, whereas a library is accepted and the target words stay 0.
  EXPECT_EQ(p->scope->format, 1);
  EXPECT_EQ(p->scope->scopeClass, 8);
  EXPECT_EQ(p->scope->lun[0], 2);
  EXPECT_EQ(p->scope->lun[1], 1);
  EXPECT_EQ(p->scope->targetWwn[0], 0u);
}

// Look-ups against rows: an empty source is filled with the agent's path,
// not the SCSI mover's; onlineOnly skips an offline row; the device, else
// the external manager, else 27; a text too long for its field is refused.
TEST_F(NaPaths, LookUpsReadTheRows) {
  Mover("SCSIDM", NA_DM_SCSI, 1, "1000000000000001");
  Path({"SCSIDM", 3, "LIB1:DRV1", 1, 1, "LIB1", "", "", "", 1});
  Path({"STA1", 2, "LIB1:DRV1", 1, 2, "LIB1", "/dev/sta1", "", "", 1});
  Path({"STA1", 2, "LIB1:DRV2", 1, 3, "LIB1", "/dev/sta2", "", "", 0});
  Path({"STA1", 2, "LIBX", 3, 4, "", "", "/opt/mgr", "", 1});
  Path({"STA1", 2, "LIBY", 3, 5, "", "", "", "", 1});
  // A device of 70 characters does not fit the 65-byte field of the caller. The look-up must
  // refuse it with 2 and not hand out a shortened name.
  Path({"STA1", 2, "LIBZ", 3, 6, "", std::string(70, 'd'), "", "", 1});

  struct Case {
    const char* source;
    int sourceType;
    const char* dest;
    int onlineOnly;
    int rc;
    const char* foundSource;
    int foundType;
  } const cases[] = {
      {"", 0, "drv1", 0, 0, "STA1", 2},      {"STA1", 2, "drv2", 1, 6, "STA1", 2},
      {"STA1", 2, "drv2", 0, 0, "STA1", 2},  {"SCSIDM", 3, "drv1", 1, 0, "SCSIDM", 3},
      {"STA9", 2, "drv1", 0, 6, "STA9", 2},
  };
  for (const Case& c : cases) {
    char source[65];
    // Source and source type are both input and output, so the constant text is copied into a
    // writable buffer of the full name length. With an empty source, "STA1" and type 2 are written
    // back; a given source comes back as it was.
    std::snprintf(source, sizeof source, "%s", c.source);
    int sourceType = c.sourceType, destType = NA_DEST_DRIVE, online = -1;
    // The return code 6 stands for a missing path and also for an offline one when only online
    // paths are wanted: STA1 to DRV2 gives 6 with onlineOnly set and 0 without it.
    EXPECT_EQ(naTestPath(nullptr, c.dest, source, "LIB1", &sourceType, &destType, c.onlineOnly, &online), c.rc)
        << c.source << " " << c.dest;
    EXPECT_STREQ(source, c.foundSource) << c.dest;
    EXPECT_EQ(sourceType, c.foundType) << c.dest;
  }
  struct Device {
    const char* dest;
    int destType;
    const char* library;
    int rc;
    const char* device;
  } const devices[] = {{"drv1", 1, "LIB1", 0, "/dev/sta1"}, {"libx", 3, "", 0, "/opt/mgr"},
                       {"liby", 3, "", NA_RC_NO_DEVICE, ""}, {"libz", 3, "", 2, ""},
                       {"drv1", 1, "", 2, ""},            {"drv9", 1, "LIB1", NA_RC_NO_PATH, ""}};
  for (const Device& d : devices) {
    // The junk shows that a refused look-up clears the buffer, so a caller that overlooks the
    // return code does not go on with an old device name.
    char device[65] = "junk";
    // A drive needs its library, so "drv1" with an empty library gives 2, while a library as
    // destination takes an empty one. LIBX has no device and answers with its external manager;
    // LIBY has neither and gives NA_RC_NO_DEVICE.
    EXPECT_EQ(naGetDevice(nullptr, "STA1", d.dest, d.library, NA_SOURCE_SERVER, d.destType, device, sizeof device, 1),
              d.rc)
        << d.dest;
    EXPECT_STREQ(device, d.device) << d.dest;
  }
  int found = 0;
  // The return code is 0 whether or not there is a path; the answer is in found, which the second
  // call has to set back to 0.
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) { EXPECT_EQ(naTestAnyDrivePath(t, "STA1", "LIB1", &found), 0); }));
  EXPECT_EQ(found, 1);
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) { EXPECT_EQ(naTestAnyDrivePath(t, "STA9", "LIB1", &found), 0); }));
  EXPECT_EQ(found, 0);
}

// The in-use marks, an update refused while in use unless forced, offline
// marking, and a deletion at commit.
TEST_F(NaPaths, InUseMarksUpdatesOfflineAndDeletion) {
  NaPathAttr a = ServerDrive("LIB1", "/dev/rmt0");
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) { EXPECT_EQ(naDefinePath(nullptr, t, "A", "SRV1", "drv1", &a), 0); }));
  const char* own = NA_LOCAL_SERVER;
  // Offline marking is meant for a path that is in use; an idle one gives 2 and keeps its state.
  // After the mark is set, the same request succeeds further down.
  EXPECT_EQ(naMarkPathOffline(nullptr, own, "drv1", 2, 1, "LIB1"), 2);  // not in use: untouched
  EXPECT_EQ(naSetPathInUse(own, "drv1", "LIB1", 2, 1, nullptr), 0);
  EXPECT_EQ(naSetPathInUse(own, "drv1", "LIB1", 2, 1, nullptr), NA_RC_IN_USE);
  EXPECT_EQ(naSetPathInUse(own, "drv1", "", 2, 1, nullptr), 2);
  EXPECT_EQ(naSetPathInUse(own, "drv9", "LIB1", 2, 1, nullptr), NA_RC_NO_PATH);
  // Taking the mark off a path that is not listed gives 0, so cleaning up after a path has gone is
  // no error, whereas setting the mark on it gives NA_RC_NO_PATH.
  EXPECT_EQ(naResetInUse(own, "drv9", "LIB1", 2, 1, nullptr), 0);
  EXPECT_EQ(naIsPathInUse(own, "drv1", "LIB1", 2, 1, nullptr), 1);

  NaPathAttr u = ServerDrive("LIB1", "/dev/rmt5");
  // Only the device is to change, so the mask is cut down to it and the other attributes filled by
  // ServerDrive() are ignored.
  u.mask = NA_PATH_DEVICE;
  InTransaction([&](tmTxnDesc* t) { EXPECT_EQ(naUpdatePath(nullptr, t, "A", "SRV1", "drv1", &u), NA_RC_IN_USE); });
  tmTxnDesc* t = nullptr;
  ASSERT_EQ(tmBegin(&t), 0);
  EXPECT_EQ(naDeletePath(t, "SRV1", "drv1", &u), NA_RC_IN_USE);
  tmAbort(t);

  // No transaction is passed and none is open here; row and list entry both show 0 straight after
  // the call.
  EXPECT_EQ(naMarkPathOffline(nullptr, "SRV1", "drv1", 2, 1, "LIB1"), 0);
  EXPECT_EQ(Rows(), (std::vector<std::string>{"$$LOCALSERVER$$>LIB1:DRV1 0"}));
  EXPECT_EQ(ListedPath(own, "LIB1:DRV1", 2, 1)->attr.online, 0);

  // The path still has its in-use mark, so only the force flag lets the update through. The new
  // device must then show in the list, in the row and in a scope of format 4, the form for a path
  // given by device.
  u.force = 1;
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t2) { EXPECT_EQ(naUpdatePath(nullptr, t2, "A", "SRV1", "drv1", &u), 0); }));
  EXPECT_STREQ(ListedPath(own, "LIB1:DRV1", 2, 1)->attr.device, "/dev/rmt5");
  EXPECT_EQ(ListedPath(own, "LIB1:DRV1", 2, 1)->scope->format, 4);
  char device[65];
  EXPECT_EQ(naGetDevice(nullptr, own, "drv1", "LIB1", 2, 1, device, sizeof device, 0), 0);
  EXPECT_STREQ(device, "/dev/rmt5");

  EXPECT_EQ(naResetInUse(own, "drv1", "LIB1", 2, 1, nullptr), 0);
  ASSERT_EQ(tmBegin(&t), 0);
  EXPECT_EQ(naDeletePath(t, "SRV1", "drv1", &u), 0);
  // The deletion is pending, so the path stays listed until the commit. The abort then leaves both
  // list and row; the removal is carried out only by the committed transaction below.
  EXPECT_EQ(Listed().size(), 1u);
  tmAbort(t);
  EXPECT_EQ(Listed().size(), 1u);
  EXPECT_EQ(Rows().size(), 1u);
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t3) { EXPECT_EQ(naDeleteServerPath(t3, "drv1", "LIB1", 1, 0), 0); }));
  EXPECT_TRUE(Listed().empty());
  EXPECT_TRUE(Rows().empty());
}

// A path defined from this server is kept under "$$LOCALSERVER$$" and every
// look-up finds it by that text and by this server's name in any case; a
// storage agent's name is looked up as given, also in the agent's role.
TEST_F(NaPaths, ThisServersPathsAreFoundByItsName) {
  NaPathAttr a = ServerDrive("LIB1", "/dev/rmt0");
  NaPathAttr l = ServerLibrary(NA_PATH_DEVICE);
  std::snprintf(l.device, sizeof l.device, "%s", "/dev/lb0");
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
    EXPECT_EQ(naDefinePath(nullptr, t, "A", "SRV1", "drv1", &a), 0);
    EXPECT_EQ(naDefinePath(nullptr, t, "A", "$$LOCALSERVER$$", "lib1", &l), 0);
  }));
  // This path is a row only. The look-ups that read the table find it, but the in-use calls work
  // on the list and do not, which is why the cases carry two flags.
  Path({"STA1", 2, "LIB1:DRV2", 1, 9, "LIB1", "/dev/sta2", "", "", 1});
  ASSERT_EQ(Rows(), (std::vector<std::string>{"$$LOCALSERVER$$>LIB1 1", "$$LOCALSERVER$$>LIB1:DRV1 1",
                                              "STA1>LIB1:DRV2 1"}));

  // "SRV1X" shows that the whole name is compared and not just its beginning, and "OTHER" that an
  // unknown name is not taken for this server.
  struct Case {
    const char* source;
    const char* drive;  // what the look-ups ask for
    bool found;         // in the rows
    bool listed;        // in the path list (a row the test wrote is not)
  } const cases[] = {{"SRV1", "drv1", true, true},      {"srv1", "drv1", true, true},
                     {NA_LOCAL_SERVER, "drv1", true, true}, {"STA1", "drv2", true, false},
                     {"SRV1", "drv2", false, false},     {"OTHER", "drv1", false, false},
                     {"SRV1X", "drv1", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " " + c.drive);
    char source[65];
    std::snprintf(source, sizeof source, "%s", c.source);
    int sourceType = NA_SOURCE_SERVER, destType = NA_DEST_DRIVE;
    EXPECT_EQ(naTestPath(nullptr, c.drive, source, "LIB1", &sourceType, &destType, 1, nullptr),
              c.found ? 0 : NA_RC_NO_PATH);
    // The source is returned as the caller wrote it; the stored form "$$LOCALSERVER$$" does not
    // leak out through the parameter.
    EXPECT_STREQ(source, c.source);
    char device[65];
    EXPECT_EQ(naGetDevice(nullptr, c.source, c.drive, "LIB1", NA_SOURCE_SERVER, NA_DEST_DRIVE, device,
                          sizeof device, 0),
              c.found ? 0 : NA_RC_NO_PATH);
    NaPathAttr got{};
    EXPECT_EQ(naObtainPathAttr(nullptr, c.source, c.drive, "LIB1", NA_SOURCE_SERVER, NA_DEST_DRIVE, &got),
              c.found ? 0 : NA_RC_NO_PATH);
    char full[131];
    // NaGetPathAttr() takes the destination in its stored form, so the test builds "LIB1:DRV1"
    // first; the other look-ups take drive and library apart.
    NaFixDestName(c.drive, "LIB1", NA_DEST_DRIVE, full);
    InTransaction([&](tmTxnDesc* t) {
      NaPathAttr row{};
      EXPECT_EQ(NaGetPathAttr(t, c.source, full, NA_SOURCE_SERVER, NA_DEST_DRIVE, &row),
                c.found ? 0 : NA_RC_NO_PATH);
    });
    // Mark, question and removal all use the name of the case. The last check asks under the
    // stored name, so a mark set under "srv1" but not taken off the same entry would be noticed,
    // and each case starts with an idle path.
    EXPECT_EQ(naSetPathInUse(c.source, c.drive, "LIB1", NA_SOURCE_SERVER, NA_DEST_DRIVE, nullptr),
              c.listed ? 0 : NA_RC_NO_PATH);
    EXPECT_EQ(naIsPathInUse(c.source, c.drive, "LIB1", NA_SOURCE_SERVER, NA_DEST_DRIVE, nullptr), c.listed ? 1 : 0);
    EXPECT_EQ(naResetInUse(c.source, c.drive, "LIB1", NA_SOURCE_SERVER, NA_DEST_DRIVE, nullptr), 0);
    EXPECT_EQ(naIsPathInUse(NA_LOCAL_SERVER, "drv1", "LIB1", NA_SOURCE_SERVER, NA_DEST_DRIVE, nullptr), 0);
  }
  // The library's path by this server's name.
  char device[65];
  EXPECT_EQ(naGetDevice(nullptr, "Srv1", "lib1", "", NA_SOURCE_SERVER, NA_DEST_LIBRARY, device, sizeof device, 0),
            0);
  EXPECT_STREQ(device, "/dev/lb0");
  // The queries by this server's name.
  int found = 0;
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) { EXPECT_EQ(naTestAnyDrivePath(t, "SRV1", "LIB1", &found), 0); }));
  EXPECT_EQ(found, 1);
  std::vector<std::string> drives;
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
    // The query is opened for this server's name and returns one entry per call until the code is
    // no longer 0. It must be closed before the transaction ends, and it gives the library and the
    // drive as separate fields.
    naPathQuery* q = nullptr;
    ASSERT_EQ(naOpenQueryPath(t, "SRV1", NA_SOURCE_SERVER, NA_DEST_DRIVE, &q), 0);
    naPathEntry e{};
    while (naGetNextPath(q, &e) == 0) drives.push_back(std::string(e.libraryName) + ":" + e.driveName);
    naCloseQueryPath(q);
  }));
  EXPECT_EQ(drives, std::vector<std::string>{"LIB1:DRV1"});

  // The name form: this server's name only for a server source, and only
  // in the server role (a storage agent's paths are kept under its name).
  struct Form {
    int role;
    const char* name;
    int sourceType;
    const char* stored;
  } const forms[] = {{1, "sRv1", NA_SOURCE_SERVER, NA_LOCAL_SERVER},
                     {1, "SRV1", NA_SOURCE_DATAMOVER, "SRV1"},
                     {1, "", NA_SOURCE_SERVER, ""},
                     {0, "SRV1", NA_SOURCE_SERVER, "SRV1"},
                     {0, NA_LOCAL_SERVER, NA_SOURCE_SERVER, NA_LOCAL_SERVER}};
  for (const Form& f : forms) {
    pkSetServerRole(f.role);
    char stored[65];
    NaFixSourceName(f.name, f.sourceType, stored);
    EXPECT_STREQ(stored, f.stored) << f.role << " " << f.name << " " << f.sourceType;
  }
  // The role is process-wide and this fixture's TearDown() does not touch it, so the test has to
  // leave the server role behind for those that follow.
  pkSetServerRole(1);
}

// A new world-wide name of a disk reaches the format-1 scopes only.
TEST_F(NaPaths, WorldWideNameChangeReachesOnlyLunScopes) {
  Mover("SCSIDM", NA_DM_SCSI, 1, "1000000000000001");
  Mover("NAS1", NA_DM_NAS, 1);
  Disk("Disk_A", "node1", "50050763000000AA", "S1", 1);
  NaPathAttr lun{};
  lun.sourceType = NA_SOURCE_DATAMOVER;
  lun.destType = NA_DEST_DISK;
  std::snprintf(lun.libraryOrNode, sizeof lun.libraryOrNode, "%s", "node1");
  std::snprintf(lun.lun, sizeof lun.lun, "%s", "4");
  lun.online = 1;
  lun.mask = NA_PATH_NODE | NA_PATH_LUN | NA_PATH_ONLINE;
  // The copy still holds the LUN text "4", but its mask names the device and not the LUN. The path
  // therefore gets a scope of format 4, which has no target to update.
  NaPathAttr unc = lun;
  unc.mask = NA_PATH_NODE | NA_PATH_DEVICE | NA_PATH_ONLINE;
  std::snprintf(unc.device, sizeof unc.device, "%s", "/dev/sdb");
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
    EXPECT_EQ(naDefinePath(nullptr, t, "A", "SCSIDM", "Disk_A", &lun), 0);
    EXPECT_EQ(naDefinePath(nullptr, t, "A", "NAS1", "Disk_A", &unc), 0);
  }));
  narTargetInfo* l = ListedPath("SCSIDM", "node1:Disk_A", 3, 2);
  narTargetInfo* u = ListedPath("NAS1", "node1:Disk_A", 3, 2);
  ASSERT_NE(l, nullptr);
  ASSERT_NE(u, nullptr);
  // The stored name 50050763000000AA is split after eight digits, which gives 0x50050763 and 0xAA.
  EXPECT_EQ(l->scope->targetWwn[0], 0x50050763u);
  EXPECT_EQ(l->scope->targetWwn[1], 0xAAu);
  // The call takes no transaction and changes the list entries at once. The two pointers fetched
  // before it are still valid, as the entries are changed in place.
  EXPECT_EQ(naUpdatePathWwn("Disk_A", "node1", "1122334455667788", NA_DEST_DISK), 0);
  EXPECT_EQ(l->scope->targetWwn[0], 0x11223344u);
  EXPECT_EQ(l->scope->targetWwn[1], 0x55667788u);
  EXPECT_EQ(u->scope->format, 4);
  EXPECT_EQ(u->scope->targetWwn[0], 0u);
  EXPECT_STREQ(u->scope->unc, "/dev/sdb");
}

// The lists loaded from the tables: the next handle follows the highest
// loaded one; the choice of a server-free mover; a client's disks.
TEST_F(NaPaths, LoadedListsServeMoversAndDisks) {
  Mover("DM1", NA_DM_SCSI, 1, "1000000000000001", 1);
  Mover("DM2", NA_DM_SCSI, 1, "1000000000000002", 2);
  Disk("Disk_A", "node1", "50050763000000AA", "SERIALA", 1, 3);
  Disk("Disk_B", "node1", "50050763000000BB", "SERIALB", 0, 4);
  Path({"DM1", 3, "node1:Disk_A", 2, 5, "node1", "", "", "2", 1});
  Path({"DM1", 3, "LIB1:DRV1", 1, 6, "LIB1", "", "", "", 1});
  Path({"DM2", 3, "node1:Disk_A", 2, 7, "node1", "", "", "2", 1});
  Path({"DM2", 3, "LIB1:DRV1", 1, 8, "LIB1", "", "", "", 0});
  // The variables from SetUp() do not know the rows written above, so they are dropped, started
  // afresh and filled from the tables. The pointers and handles of the old lists must not be used
  // after this.
  FreeVars();
  ASSERT_EQ(naInit(0), 0);
  std::string text;
  ASSERT_EQ(naLoadLists(), 0);
  // Movers, disks and paths draw their handles from one sequence. The rows use 1 to 8, so the next
  // one is 9; a lower value would give out a handle twice.
  EXPECT_EQ(NaGetVars()->nextHandle, 9u);

  char mover[65] = "";
  const char* disks[] = {"Disk_A", nullptr};
  // DM2 is looked at first and passed over with message 1746, and the search goes on to DM1. A
  // refused candidate is thus reported even though the call succeeds.
  text = dbtest::ConsoleDuring([&] { EXPECT_EQ(naObtainDmName("node1", 3, disks, "LIB1", "DRV1", mover), 0); });
  // The list holds the loaded rows newest first: DM2's drive path is off
  // line, DM1 is chosen.
  EXPECT_STREQ(mover, "DM1");
  EXPECT_EQ(opttest::MessageNumbers(text), std::vector<int>({1746}));

  NaClientDiskInfo info[1] = {{1024, 0}};
  const char* serials[] = {"seriala"};
  const int32_t luns[] = {2};
  // The serial number is matched without regard to case, and the LUN must equal the 2 stored with
  // the path. The handle written back is that of the path from DM2 to the disk, 7, and not that of
  // the disk, 4 or 3.
  EXPECT_EQ(naGetDiskHandle(nullptr, "DM2", "node1", disks, 1, info, serials, luns), 0);
  EXPECT_EQ(info[0].handle, 7u);
  int32_t blockLength = 0;
  // The block length of 1024 that the caller passed with the disk is kept under the path's handle,
  // so it can be asked for later by that handle alone.
  EXPECT_EQ(naGetDiskBS(7, &blockLength), 0);
  EXPECT_EQ(blockLength, 1024);
  const int32_t wrongLun[] = {3};
  text = dbtest::ConsoleDuring(
      [&] { EXPECT_EQ(naGetDiskHandle(nullptr, "DM2", "node1", disks, 1, info, serials, wrongLun), 31); });
  EXPECT_EQ(opttest::MessageNumbers(text), std::vector<int>({1740}));

  const char* two[] = {"Disk_C", "Disk_B"};
  // A result of 0 means that not every disk can be used. The check does not stop at the first one:
  // Disk_C is missing and gives 1754, then Disk_B is offline and gives 1742.
  text = dbtest::ConsoleDuring([&] { EXPECT_EQ(naDisksExist("node1", two, 2, 1), 0); });
  EXPECT_EQ(opttest::MessageNumbers(text), std::vector<int>({1754, 1742}));
  EXPECT_EQ(naDisksExist("node1", disks, 1, 1), 1);

  uint32_t handle = 0;
  // The first argument is the handle of the mover: mover 1 and DRV1 lead to path 6. The path of
  // mover 2 to the same drive is offline and is refused with a message.
  EXPECT_EQ(naGetPathHandle(1, "drv1", "LIB1", NA_DEST_DRIVE, &handle), 0);
  EXPECT_EQ(handle, 6u);
  text = dbtest::ConsoleDuring(
      [&] { EXPECT_EQ(naGetPathHandle(2, "drv1", "LIB1", NA_DEST_DRIVE, &handle), NA_RC_PATH_OFFLINE); });
  EXPECT_EQ(opttest::MessageNumbers(text), std::vector<int>({1746}));
  char name[65] = "";
  EXPECT_EQ(naGetDMNameViaHandle(2, name), 0);
  EXPECT_STREQ(name, "DM2");
  EXPECT_EQ(naGetDMNameViaHandle(99, name), NA_RC_NO_MOVER);

  int online = -1;
  EXPECT_EQ(naTestDatamover(nullptr, "DM1", &online), 0);
  EXPECT_EQ(online, 1);
  // An unknown mover gives 1 and also sets the online flag to 0, so the 1 left by the call before
  // does not stay.
  EXPECT_EQ(naTestDatamover(nullptr, "NODM", &online), 1);
  EXPECT_EQ(online, 0);
  EXPECT_EQ(naObtainDmName("NODM", 1, mover), NA_RC_NO_MOVER);
}

// The server paths of a drive: the device of a path that is not the
// system's own is pushed to the library layer (which cannot take it yet:
// 34); a server path is kept while a data mover reaches the drive or when
// an administrator defined it; all server paths of a FILE drive go, each
// with message 1721.
TEST_F(NaPaths, ServerPathsOfADrive) {
  // The drive check reads a table of the library layer, so the test creates it with 25 columns,
  // the first two being the key. DRV3 is its only drive.
  CreateTable("MMS.Drives", 25, 2);
  InTransaction([](tmTxnDesc* t) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, "MMS.Drives", &h), 0);
    ColumnVector row[25] = {};
    row[0] = Str("LIB1");
    row[1] = Str("DRV3");
    ASSERT_EQ(tbInsert(h, row), 0);
  });
  NaPathAttr a = ServerDrive("LIB1", "/dev/rmt3");
  // With this flag off, the drive has to exist in MMS.Drives: DRV9 fails there with NA_RC_NO_DEST.
  // DRV3 passes that check and fails at the next step, the handing over of the device.
  a.internal = 0;
  tmTxnDesc* t = nullptr;
  ASSERT_EQ(tmBegin(&t), 0);
  EXPECT_EQ(naDefinePath(nullptr, t, "A", "SRV1", "drv9", &a), NA_RC_NO_DEST);
  EXPECT_EQ(naDefinePath(nullptr, t, "A", "SRV1", "drv3", &a), NA_RC_DEVICE_UPDATE);
  tmAbort(t);
  EXPECT_TRUE(Rows().empty());

  // A server path to a drive cannot be stored without a library, since the destination is kept as
  // "library:drive".
  EXPECT_EQ(naDefineServerPath(nullptr, "A", NA_DEST_DRIVE, "drv1", "", "/dev/rmt1"), 2);
  ASSERT_TRUE(InTransaction([](tmTxnDesc* t2) {
    EXPECT_EQ(naDefineServerPath(t2, "A", NA_DEST_DRIVE, "drv1", "lib1", "/dev/rmt1"), 0);
    EXPECT_EQ(naDefineServerPath(t2, "A", NA_DEST_DRIVE, "drv2", "lib1", "/dev/rmt2"), 0);
  }));
  Path({"NAS1", 3, "LIB1:DRV1", 1, 50, "LIB1", "", "", "", 1});
  Path({"$$LOCALSERVER$$", 2, "LIB1:DRV4", 1, 51, "LIB1", "/dev/rmt4", "", "", 1});
  InTransaction([](tmTxnDesc* t3) {
    // DRV1 is kept because NAS1 still reaches it, DRV4 because its row does not come from the
    // system itself. DRV8 has no server path, and deleting nothing gives 0.
    EXPECT_EQ(naDeleteServerPath(t3, "drv1", "LIB1", NA_DEST_DRIVE, 0), NA_RC_PATH_EXISTS);
    EXPECT_EQ(naDeleteServerPath(t3, "drv4", "LIB1", NA_DEST_DRIVE, 0), NA_RC_PATH_EXISTS);
    EXPECT_EQ(naDeleteServerPath(t3, "drv8", "LIB1", NA_DEST_DRIVE, 0), 0);
  });
  // The last argument of 1 overrides the refusal met above, so the server's path to DRV1 goes
  // although the path of NAS1 stays.
  ASSERT_TRUE(InTransaction([](tmTxnDesc* t4) { EXPECT_EQ(naDeleteServerPath(t4, "drv1", "LIB1", 1, 1), 0); }));
  // This call is given no transaction, and its deletion shows in both list and rows right after
  // it. Only DRV2 has a path left to delete, hence one message.
  std::string text = dbtest::ConsoleDuring([] { EXPECT_EQ(naDeleteAllDrivePaths("drv2", "LIB1"), 0); });
  EXPECT_EQ(opttest::MessageNumbers(text), std::vector<int>({1721}));
  EXPECT_TRUE(Listed().empty());
  EXPECT_EQ(Rows(), (std::vector<std::string>{"$$LOCALSERVER$$>LIB1:DRV4 1", "NAS1>LIB1:DRV1 1"}));
}

// The choice of a server-free mover skips one at its copy-session bound
// (1766), and says so when none is left (1767); a client's disks are
// refused without a path (1758) or with another serial number (1741).
TEST_F(NaPaths, MoverChoiceAndDiskRefusals) {
  // The copy-thread count of 0 puts the mover at its bound before any session has started, so the
  // choice has to pass it over.
  Mover("DM1", NA_DM_SCSI, 1, "1000000000000001", 1, 0);
  Disk("Disk_A", "node1", "50050763000000AA", "SERIALA", 1, 2);
  Path({"DM1", 3, "node1:Disk_A", 2, 3, "node1", "", "", "2", 1});
  Path({"DM1", 3, "LIB1:DRV1", 1, 4, "LIB1", "", "", "", 1});
  FreeVars();
  ASSERT_EQ(naInit(0), 0);
  ASSERT_EQ(naLoadLists(), 0);
  // The preset "x" shows that the name is cleared when no mover is found, and a caller cannot
  // mistake an old name for the choice.
  char mover[65] = "x";
  const char* disks[] = {"Disk_A"};
  std::string text =
      dbtest::ConsoleDuring([&] { EXPECT_EQ(naObtainDmName("node1", 3, disks, "LIB1", "DRV1", mover), 10); });
  EXPECT_EQ(opttest::MessageNumbers(text), std::vector<int>({1766, 1767}));
  EXPECT_STREQ(mover, "");

  struct Case {
    const char* disk;
    const char* serial;
    int32_t lun;
    int rc;
    std::vector<int> messages;
  } const cases[] = {{"Disk_A", "SERIALA", 2, 0, {}},
                     {"Disk_A", "OTHER", 2, 31, {1741}},
                     {"disk_a", "SERIALA", 2, 31, {1758}}};
  for (const Case& c : cases) {
    NaClientDiskInfo info[1] = {{512, 0}};
    const char* names[] = {c.disk};
    const char* serials[] = {c.serial};
    const int32_t luns[] = {c.lun};
    text = dbtest::ConsoleDuring(
        [&] { EXPECT_EQ(naGetDiskHandle(nullptr, "DM1", "node1", names, 1, info, serials, luns), c.rc) << c.serial; });
    EXPECT_EQ(opttest::MessageNumbers(text), c.messages) << c.disk << " " << c.serial;
  }
}

// The configuration is handed out only when it changed since the caller's
// date: a committed path definition stamps a new one.
TEST_F(NaPaths, ConfigurationHandOutFollowsCommits) {
  // The clock must be set before the variables are started again, because the date of the
  // configuration is taken while they are set up.
  zoztest::ClockAt(zoztest::kOrdinaryMorning);
  FreeVars();
  ASSERT_EQ(naInit(0), 0);
  narEngineAdr* movers = nullptr;
  narTargetInfo* paths = nullptr;
  // Without a date of its own the caller gets the configuration in any case, even with an empty
  // path list. A returned date must be followed by naReleaseConfig(), and the date is copied out
  // before that.
  const PackedDate* date = naTestConfig(&movers, &paths, nullptr);
  ASSERT_NE(date, nullptr);
  const PackedDate first = *date;
  EXPECT_EQ(paths, nullptr);
  naReleaseConfig();
  // The caller's date equals the current one, so the answer is null; nothing was handed out and no
  // release follows.
  EXPECT_EQ(naTestConfig(&movers, &paths, &first), nullptr);

  PackedDate later = zoztest::kOrdinaryMorning;
  later.min = 5;
  // The clock is moved on so that the stamp of the commit differs from the first date; with a
  // clock standing still the change could not be told by the date.
  zoztest::ClockAt(later);
  NaPathAttr a = ServerDrive("LIB1", "/dev/rmt0");
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) { EXPECT_EQ(naDefinePath(nullptr, t, "A", "SRV1", "drv1", &a), 0); }));
  date = naTestConfig(&movers, &paths, &first);
  ASSERT_NE(date, nullptr);
  EXPECT_NE(std::memcmp(date, &first, sizeof first), 0);
  ASSERT_NE(paths, nullptr);
  EXPECT_STREQ(paths->attr.destName, "LIB1:DRV1");
  naReleaseConfig();
  pkSetClockForTest(1, 0);
}

// Deferred actions: a second data-mover definition in one transaction is
// refused, any number of path definitions are chained.
TEST_F(NaPaths, DeferredActionsOfOneTransaction) {
  tmTxnDesc* t = nullptr;
  ASSERT_EQ(tmBegin(&t), 0);
  // The action is kept in a record of the transaction, which NaParticipate() creates; before that
  // call there is nowhere to store it.
  EXPECT_EQ(NaSaveAction(t, NA_ACT_DEFINE_MOVER, nullptr), 2);  // no record yet
  ASSERT_NE(NaParticipate(t), nullptr);
  EXPECT_EQ(NaSaveAction(t, NA_ACT_DELETE_MOVER, const_cast<char*>("DM1")), 0);
  // The refusal covers a second mover action and also a path action after a mover action: a
  // transaction holds a single mover change or a chain of paths. The abort then drops the saved
  // action, and no mover DM1 needs to exist.
  EXPECT_EQ(NaSaveAction(t, NA_ACT_DELETE_MOVER, const_cast<char*>("DM2")), 2);
  EXPECT_EQ(NaSaveAction(t, NA_ACT_DEFINE_PATH, nullptr), 2);  // another action
  tmAbort(t);
}

}  // namespace
