// Data movers and SAN disks in the server role on a formatted scratch
// database, through the console commands and directly: definitions,
// updates and deletions committed and aborted, the stored password, the
// queries, the SQL tables, the device configuration lines, the SHOW output
// and the audit of the SAN tables.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "command/adm_sql.h"
#include "kernel/pk.h"
#include "san/na.h"
#include "san/na_int.h"
#include "san/na_mover_int.h"
#include "sql/sql.h"
#include "contract/admstart.h"
#include "tests/database/db_test_support.h"
#include "tests/identity/node_seed.h"
#include "tests/sql/sql_test_support.h"
#include "tests/support/command_fixture.h"
#include "tests/support/path_rows_support.h"
#include "tests/san/na_test_support.h"

namespace {

using localdb::Int32;
using localdb::Str;

// The tests put this text into a definition and then search replies, rows, queries and golden
// lines for it, so it must stay a text that no message or column would contain for another reason.
constexpr const char* kPassword = "Filer-Pw-7";

// The SAN of a copy engine that allows four concurrent copies: every SCSI
// mover is found at port 1, target 5.
int SanWithEngineDoubleForTest(narEngineAdr* m) {
  // The values are written into the mover entry itself, which is why
  // ScsiMoverCopyThreadsAgainstTheEngine can read port 1 back from the list after a definition.
  m->port = 1;
  m->target = 5;
  // The capabilities are optional for the caller, hence the null check. The 4 in words[6] is the
  // bound the copy-thread tests work against: copythreads=-1 becomes 4, a definition with 4 is
  // accepted and one with 5 is refused.
  if (m->capabilities != nullptr) m->capabilities->words[6] = 4;
  return 0;
}

// Runs console commands against a scratch database with two seeded nodes, NAS1 and CLIENT1. The
// server role, the SAN anchor and the mover address hook are process-wide, so their former values
// are kept in the members below and put back after each test.
class NaMovers : public zoztest::CommandFixture {
 protected:
  void SetUp() override {
    SetUpCommands(false);
    // A fatal assertion inside SetUpCommands() returns only from that function, so the flag has to
    // be checked here before anything is built on a database that did not start.
    if (HasFatalFailure()) return;
    savedRole_ = pkIsServerRole();
    pkSetServerRole(1);
    ASSERT_NO_FATAL_FAILURE(pathtest::Start(&savedSan_));
    PackedDate now{};
    LocalDate(&now);
    nodeseed::NodeSeed filer = nodeseed::Client("NAS1", 11, now);
    // The node type must be set before the node is seeded. CLIENT1 keeps the type the helper gives
    // it, and the refusal test needs that: a data mover definition for a node that is not of the
    // NAS type is refused.
    filer.type = ADM_NODETYPE_NAS;
    nodeseed::SeedNode(filer, now);
    nodeseed::SeedNode(nodeseed::Client("CLIENT1", 12, now), now);
    // The setter hands back the hook it replaces, and TearDown() reinstalls that one. Without the
    // replacement a SCSI definition would not see the engine values the tests count on.
    savedResolve_ = na::SetMoverAddressForTest(SanWithEngineDoubleForTest);
  }
  // The order matters: the SAN variables are released before the anchor is overwritten with the
  // saved value, because afterwards the pointer to this test's variables would be gone. The role
  // goes back last, just before the database is taken down.
  void TearDown() override {
    na::SetMoverAddressForTest(savedResolve_);
    StopCommands();
    natest::FreeSanVars();
    pkSetAnchor(ANCHOR_SAN, savedSan_);
    pkSetServerRole(savedRole_);
    AdmDbFixture::TearDown();
  }

  // Looks only at the list in memory, while MoverColumn() reads the stored row; the tests use both
  // to show that list and table agree. The result points at the list entry and is null when the
  // name is not listed. Names are given in upper case, as the commands store them.
  static narEngineAdr* Listed(const char* name) {
    narEngineAdr* m = nullptr;
    return FindDataMoverNoDb(name, &m) == 0 ? m : nullptr;
  }
  // The node name is in upper case but the disk name keeps the case it was defined with, so
  // "disk1" must be asked for as "disk1".
  static naDiskDesc* ListedDisk(const char* node, const char* disk) {
    naDiskDesc* d = nullptr;
    return FindDiskNoDb(node, disk, &d) == 0 ? d : nullptr;
  }
  // The stored row of a mover: column `column` as text.
  static std::string MoverColumn(const char* name, int column) {
    // An empty result can mean a missing row, a null column or an empty string. To test whether a
    // row exists, ask for column 0, the name: it gives "NAS1" for a stored mover and "" for an
    // absent one.
    std::string text;
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, NA_TBL_MOVER, &h), 0);
      ColumnVector row[NA_MOVER_COLUMNS] = {};
      // Only the key column is filled before the fetch; tbFetch() completes the other columns. The
      // text is copied out while the buffer is still in scope.
      row[0] = Str(name);
      char buffer[TB_ROW_BUFFER_SIZE];
      if (tbFetch(h, row, buffer, sizeof buffer) != 0) return;
      const ColumnVector& c = row[column];
      // A string column carries its length in value, so the text is taken by length and not up to
      // a terminating zero. Integer columns are turned into decimal text, so a copy-thread count
      // of 4 compares as "4".
      if (c.type == TB_COL_STRING) text.assign(static_cast<const char*>(c.pointer), c.value);
      else if (c.type != TB_COL_NULL) text = std::to_string(tbIntColumn(c, 0));
    });
    return text;
  }
  // Writes the row straight into the table, so the path never enters the list in memory. Library,
  // device and the other columns not set here stay null, which the SQL and configuration line
  // tests see as NULL or as a left-out keyword.
  static void PathRow(const char* source, int sourceType, const char* dest, int destType, int handle) {
    std::vector<ColumnVector> row(NA_PATH_COLUMNS);
    row[0] = Str(source);
    row[1] = tbInt16Column(sourceType);
    row[2] = Str(dest);
    row[3] = tbInt16Column(destType);
    row[4] = Int32(handle);
    row[11] = tbInt16Column(1);
    row[12] = Str("ADMIN");
    Insert("NA.Path", row);
  }
  // Serves for updates and deletions as well as definitions. The check is an EXPECT, so a refused
  // command is reported with its text and the test goes on; the reply is returned for callers that
  // look for a message number.
  std::string Define(const std::string& text) {
    schedtest::Outcome out = Run(text);
    EXPECT_EQ(out.rc, RC_OK) << text << "\n" << out.text;
    return out.text;
  }
  void DefineNas() {
    Define(std::string("define datamover nas1 type=nas hladdress=filer.test lladdress=10000 userid=root password=") +
           kPassword + " dataformat=netappdump");
  }

  void* savedSan_ = nullptr;
  int savedRole_ = 0;
  na::MoverAddressFunc savedResolve_ = nullptr;
};

TEST_F(NaMovers, NasMoverKeepsItsPasswordEncipheredAndAppearsAtCommit) {
  std::string text = Define(std::string("define datamover nas1 type=nas hladdress=filer.test lladdress=10000 "
                                        "userid=root password=") +
                            kPassword);
  EXPECT_NE(text.find("BQX1724I"), std::string::npos) << text;
  EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
  // Column 5 holds the stored form of the password. It must be present, differ from the clear text
  // and be at most 64 characters long, and the reveal function must turn it back into the clear
  // text given the mover's name.
  const std::string stored = MoverColumn("NAS1", 5);
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(stored.find(kPassword), std::string::npos);
  EXPECT_LE(stored.size(), 64u);
  char clear[NA_DM_PASSWORD_MAX + 1];
  ASSERT_EQ(naRevealMoverPassword("NAS1", stored.c_str(), clear, sizeof clear), 0);
  EXPECT_STREQ(clear, kPassword);
  // A stored text that is not hexadecimal is refused with a return code and not revealed as some
  // other password.
  EXPECT_EQ(naRevealMoverPassword("NAS1", "not hexadecimal", clear, sizeof clear), NA_RC_FAILED);
  narEngineAdr* m = Listed("NAS1");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->attr.type, NA_DM_NAS);
  EXPECT_EQ(m->attr.dataFormat, NA_DM_FORMAT_NAS_DUMP);
  EXPECT_STRNE(m->attr.password, kPassword);

  schedtest::Outcome query = Run("query datamover nas*");
  EXPECT_EQ(query.rc, RC_OK) << query.text;
  EXPECT_NE(query.text.find("filer.test"), std::string::npos) << query.text;
  EXPECT_EQ(query.text.find(kPassword), std::string::npos) << query.text;
  // Neither the clear text nor the stored form may show in a query, so a reply that merely printed
  // column 5 as it stands would fail here too.
  EXPECT_EQ(query.text.find(stored), std::string::npos) << query.text;
  schedtest::Outcome show = Run("show datamover nas1");
  EXPECT_NE(show.text.find("Data Mover(NAS1): Type=1"), std::string::npos) << show.text;
  EXPECT_EQ(show.text.find(kPassword), std::string::npos) << show.text;
  // A type filter that matches no mover gives RC_NOTFOUND and not an empty successful reply,
  // although NAS1 is defined at this point.
  EXPECT_EQ(Run("query datamover type=scsi").rc, RC_NOTFOUND);
}

TEST_F(NaMovers, RefusalsOfTheDataMoverCommands) {
  DefineNas();
  const std::string nas = " type=nas hladdress=h lladdress=1 userid=u password=p";
  // Each case is a command, its return code and a message number in the reply. NAS2 is not a
  // seeded node, yet its lines give RC_SYNTAX and not the RC_NOTFOUND that "nobody" gets with
  // complete keywords: the keywords are checked before the node is looked up.
  RunCases({
      {"define datamover nas1" + nas, RC_EXISTS, "BQX1728E"},
      {"define datamover client1" + nas, RC_SYNTAX, "BQX1728E"},   // 28: not a NAS node
      {"define datamover nobody" + nas, RC_NOTFOUND, "BQX1728E"},  // 23
      {"define datamover nas2 type=nas hladdress=h lladdress=1 userid=u", RC_SYNTAX, "BQX2022E"},
      {"define datamover nas2" + nas + " wwn=0011223344556677", RC_SYNTAX, "BQX2022E"},
      {"define datamover nas2 type=nas hladdress=h lladdress=99999 userid=u password=p", RC_SYNTAX, "BQX2020E"},
      {"define datamover nas2 type=nas hladdress=h lladdress=1 userid=u password=" + std::string(32, 'p'),
       RC_SYNTAX, "BQX1734E"},
      {"update datamover nas1 wwn=0011223344556677", RC_SYNTAX, "BQX1733E"},
      {"update datamover nas1 copythreads=2", RC_SYNTAX, "BQX1733E"},
      {"update datamover nas1 type=scsi", RC_SYNTAX, "BQX2020E"},
      {"update datamover nobody online=no", RC_NOTFOUND, "BQX1728E"},
      {"delete datamover nobody", RC_NOTFOUND, "BQX1728E"},
      {"query datamover nobody", RC_NOTFOUND, "BQX2034E"},
  });
  // The same rule holds below the command layer. The mask alone says which attributes an update
  // carries, so the WWN bit is enough for the refusal although the field is empty, and the callee
  // writes the offending keyword into the structure.
  NaMoverAttr a{};
  a.mask = NA_DM_MASK_WWN;
  InTransaction([&](tmTxnDesc* t) { EXPECT_EQ(naUpdateDataMover(t, "ADMIN", "NAS1", &a), NA_RC_BAD_KEYWORD); });
  EXPECT_STREQ(a.badKeyword, "WWN");
}

TEST_F(NaMovers, ScsiMoverCopyThreadsAgainstTheEngine) {
  Define("define datamover dm1 type=scsi wwn=0011223344556677 serial=sn1");
  EXPECT_EQ(MoverColumn("DM1", 7), "4");  // -1: the engine's maximum
  ASSERT_NE(Listed("DM1"), nullptr);
  EXPECT_EQ(Listed("DM1")->attr.copyThreads, 4);
  EXPECT_EQ(Listed("DM1")->port, 1);
  Define("define datamover dm2 type=scsi wwn=0011223344556678 serial=sn2 copythreads=4");
  // Serial numbers are compared in upper case: SN1 clashes with the sn1 given for DM1. A count of
  // 4 is accepted in a definition but refused in the update of DM1, which already has 4; the
  // update to 3 further down goes through.
  RunCases({
      {"define datamover dm3 type=scsi wwn=0011223344556679 serial=sn3 copythreads=5", RC_SYNTAX, "BQX1728E"},
      {"define datamover dm3 type=scsi wwn=0011223344556679 serial=SN1", RC_EXISTS, "BQX1728E"},
      {"update datamover dm1 copythreads=4", RC_SYNTAX, "BQX1728E"},
      {"update datamover dm1 userid=x", RC_SYNTAX, "BQX1733E"},
      {"update datamover dm1 serial=sn2", RC_EXISTS, "BQX1728E"},
  });
  NaMoverAttr a{};
  a.mask = NA_DM_MASK_USERID;
  InTransaction([&](tmTxnDesc* t) { EXPECT_EQ(naUpdateDataMover(t, "ADMIN", "DM1", &a), NA_RC_BAD_KEYWORD); });
  EXPECT_STREQ(a.badKeyword, "USERID");
  // Two attributes change in one update. The count is then read from the list and from the row,
  // since a change that reached only one of them would be lost or would reappear after a reload.
  Define("update datamover dm1 copythreads=3 online=no");
  EXPECT_EQ(Listed("DM1")->attr.copyThreads, 3);
  EXPECT_EQ(Listed("DM1")->attr.online, 0);
  EXPECT_EQ(MoverColumn("DM1", 7), "3");
  schedtest::Outcome q = Run("query datamover type=scsi");
  EXPECT_NE(q.text.find("DM1"), std::string::npos);
  EXPECT_NE(q.text.find("DM2"), std::string::npos);
}

TEST_F(NaMovers, AbortedChangesLeaveListAndRowsAlone) {
  DefineNas();
  NaMoverAttr a{};
  a.type = NA_DM_SCSI;
  // The direct calls take their attributes through the mask, as the commands do. The copy-thread
  // count of -1 asks for the engine's maximum, as a definition without that keyword does.
  a.mask = NA_DM_MASK_TYPE | NA_DM_MASK_WWN | NA_DM_MASK_SERIAL;
  std::snprintf(a.wwn, sizeof a.wwn, "%s", "0011223344556677");
  std::snprintf(a.serial, sizeof a.serial, "%s", "SNX");
  a.copyThreads = -1;
  a.dataFormat = NA_DM_FORMAT_NONBLOCK;
  tmTxnDesc* t = nullptr;
  // The transaction is begun by hand because the test has to abort it and look at the list and the
  // rows afterwards.
  ASSERT_EQ(tmBeginNamed(__FILE__, __LINE__, &t), 0);
  EXPECT_EQ(naDefineDataMover(t, "ADMIN", "DMX", &a), 0);
  NaMoverAttr second = a;
  // DMY gets a serial number of its own, so a clash with the serial of DMX cannot be what refuses
  // it.
  std::snprintf(second.serial, sizeof second.serial, "%s", "SNY");
  EXPECT_EQ(naDefineDataMover(t, "ADMIN", "DMY", &second), NA_RC_FAILED);  // one per transaction
  tmAbort(t);
  EXPECT_EQ(Listed("DMX"), nullptr);
  EXPECT_EQ(MoverColumn("DMX", 0), "");

  ASSERT_EQ(tmBeginNamed(__FILE__, __LINE__, &t), 0);
  // The deletion itself succeeds, but the abort must undo the row's removal and the pending change
  // to the list; both are checked.
  EXPECT_EQ(naDeleteDataMover(t, "NAS1"), 0);
  tmAbort(t);
  EXPECT_NE(Listed("NAS1"), nullptr);
  EXPECT_EQ(MoverColumn("NAS1", 0), "NAS1");

  NaDiskAttr d{};
  std::snprintf(d.serial, sizeof d.serial, "%s", "DS1");
  ASSERT_EQ(tmBeginNamed(__FILE__, __LINE__, &t), 0);
  EXPECT_EQ(naDefineDisk(t, "ADMIN", "disk1", "CLIENT1", &d), 0);
  tmAbort(t);
  EXPECT_EQ(ListedDisk("CLIENT1", "disk1"), nullptr);
}

TEST_F(NaMovers, DisksAndTheirPaths) {
  Define("define disk client1 disk1 wwn=00aa00bb00cc00dd serial=ds1");
  ASSERT_NE(ListedDisk("CLIENT1", "disk1"), nullptr);
  EXPECT_STREQ(ListedDisk("CLIENT1", "disk1")->attr.serial, "DS1");
  Define("define datamover dm1 type=scsi wwn=0011223344556677 serial=sn1");
  // The path exists only as a row, so the RC_INUSE answers below show that the deletions look into
  // the path table and do not rely on the list in memory.
  PathRow("DM1", NA_SOURCE_DATAMOVER, "CLIENT1:disk1", NA_DEST_DISK, 900);
  RunCases({
      {"define disk client1 disk1 serial=ds2", RC_EXISTS, "BQX1732E"},
      {"define disk client1 disk2", RC_SYNTAX, "BQX2022E"},
      {"delete disk client1 disk1", RC_INUSE, "BQX1732E"},      // 7: a path leads to it
      {"delete datamover dm1", RC_INUSE, "BQX1728E"},         // 7: a path starts at it
      {"update disk client1 nodisk online=no", RC_NOTFOUND, "BQX1732E"},
      {"update disk client1 disk1 wwn=xyz", RC_SYNTAX, "BQX2020E"},
  });
  // An update leaves attributes it does not name alone: WWN and online state change while the
  // serial stays DS1.
  Define("update disk client1 disk1 wwn=1111222233334444 online=no");
  EXPECT_STREQ(ListedDisk("CLIENT1", "disk1")->attr.wwn, "1111222233334444");
  EXPECT_EQ(ListedDisk("CLIENT1", "disk1")->attr.online, 0);
  EXPECT_STREQ(ListedDisk("CLIENT1", "disk1")->attr.serial, "DS1");
  schedtest::Outcome q = Run("query disk client1 disk*");
  EXPECT_NE(q.text.find("1111222233334444"), std::string::npos) << q.text;
  EXPECT_NE(Run("show disk disk1").text.find("Data Disk(CLIENT1 disk1)"), std::string::npos);
  InTransaction([](tmTxnDesc* t) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, NA_TBL_PATH, &h), 0);
    ColumnVector row[NA_PATH_COLUMNS] = {};
    // The row is deleted by its first five columns, both names with their types and the handle.
    // They must equal the values PathRow() wrote, 900 included. Once it is gone, the disk and the
    // mover can be deleted.
    row[0] = Str("DM1");
    row[1] = tbInt16Column(NA_SOURCE_DATAMOVER);
    row[2] = Str("CLIENT1:disk1");
    row[3] = tbInt16Column(NA_DEST_DISK);
    row[4] = Int32(900);
    ASSERT_EQ(tbDelete(h, row, nullptr, 0), 0);
  });
  Define("delete disk client1 disk1");
  EXPECT_EQ(ListedDisk("CLIENT1", "disk1"), nullptr);
  Define("delete datamover dm1");
  EXPECT_EQ(Listed("DM1"), nullptr);
  EXPECT_EQ(Run("query disk").rc, RC_NOTFOUND);
}

// A disk's new WWN goes to the WWN/LUN scopes of the paths to it at commit.
TEST_F(NaMovers, ADisksNewWwnReachesItsPathsAtCommit) {
  Define("define disk client1 disk1 wwn=00aa00bb00cc00dd serial=ds1");
  // The path is built by hand with a zeroed scope of format 1, the WWN/LUN form. Once linked into
  // the list it belongs to the list, and the test does not free it.
  narTargetInfo* p = static_cast<narTargetInfo*>(PK_ALLOC(sizeof(narTargetInfo)));
  std::memset(p, 0, sizeof *p);
  p->scope = static_cast<narScopeIdentifier*>(PK_ALLOC(sizeof(narScopeIdentifier)));
  std::memset(p->scope, 0, sizeof *p->scope);
  p->scope->format = 1;
  p->handle = 950;
  std::snprintf(p->attr.sourceName, sizeof p->attr.sourceName, "%s", "DM1");
  // The destination must have the "node:disk" form, because the update of disk1 of CLIENT1 has to
  // find its paths by that text.
  std::snprintf(p->attr.destName, sizeof p->attr.destName, "%s", "CLIENT1:disk1");
  std::snprintf(p->attr.libraryOrNode, sizeof p->attr.libraryOrNode, "%s", "CLIENT1");
  p->attr.sourceType = NA_SOURCE_DATAMOVER;
  p->attr.destType = NA_DEST_DISK;
  naVars* v = NaGetVars();
  // The list is shared, so the entry is linked in at the head only while the mutex is held.
  pkAcquireMutex(&v->mutex);
  p->next = v->paths;
  v->paths = p;
  pkReleaseMutex(&v->mutex);
  NaDiskAttr a{};
  a.mask = NA_DISK_MASK_WWN;
  std::snprintf(a.wwn, sizeof a.wwn, "%s", "1122334455667788");
  tmTxnDesc* t = nullptr;
  ASSERT_EQ(tmBeginNamed(__FILE__, __LINE__, &t), 0);
  ASSERT_EQ(naUpdateDisk(t, "ADMIN", "disk1", "CLIENT1", &a), 0);
  tmAbort(t);
  EXPECT_EQ(p->scope->targetWwn[0], 0u);
  ASSERT_EQ(tmBeginNamed(__FILE__, __LINE__, &t), 0);
  ASSERT_EQ(naUpdateDisk(t, "ADMIN", "disk1", "CLIENT1", &a), 0);
  ASSERT_EQ(tmEnd(t), 0);
  // The 16 hexadecimal digits are split into two 32-bit words: 1122334455667788 gives 0x11223344
  // and 0x55667788. After the abort above, the first word was still 0.
  EXPECT_EQ(p->scope->targetWwn[0], 0x11223344u);
  EXPECT_EQ(p->scope->targetWwn[1], 0x55667788u);
  EXPECT_STREQ(ListedDisk("CLIENT1", "disk1")->attr.wwn, "1122334455667788");
}

// The SQL tables over the rows: no column shows the password.
TEST_F(NaMovers, SqlTablesDataMoversPathsAndDisks) {
  DefineNas();
  Define("define disk client1 disk1 wwn=00aa00bb00cc00dd serial=ds1");
  PathRow("$$LOCALSERVER$$", NA_SOURCE_SERVER, "LIB1:DRV1", NA_DEST_DRIVE, 901);
  ASSERT_EQ(AdmInitSQL(), 0);
  SqlDatabase* db = admSQLGetDbPointer();
  ASSERT_NE(db, nullptr);
  const std::string stored = MoverColumn("NAS1", 5);
  // Runs one statement and flattens the result into a text: columns are joined by "/", rows by
  // ";", and a null value is written as NULL. A failed ASSERT leaves only the inner function, so
  // the caller then compares whatever was collected.
  auto select = [&](const std::string& text) {
    std::string out;
    InTransaction([&](tmTxnDesc* t) {
      SqlStatusArea status{};
      SqlQuery* q = sqlQuery_Create(db, "ORVA", text.data(), static_cast<int>(text.size()), 0, &status, 0);
      ASSERT_NE(q, nullptr) << text << " " << status.code;
      ASSERT_EQ(sqlQuery_Open(q, t, GcDate{2026, 1, 1}, GcTime{}, 0, "ADMIN"), 0) << text;
      while (sqlQuery_Fetch(q) == 0) {
        if (!out.empty()) out += ";";
        for (int c = 0; c < sqlQuery_GetDegree(q); ++c) {
          SqlValue* v = sqlQuery_GetColumnValue(q, c);
          out += (c ? "/" : "") + (v->nullFlag ? std::string("NULL") : sqltest::Text(v));
        }
      }
      sqlQuery_Close(q);
      sqlQuery_Destroy(q);
    });
    return out;
  };
  EXPECT_EQ(select("SELECT MOVER_NAME, TYPE, HL_ADDRESS, LL_ADDRESS, USER_NAME, WWN, COPYTHREADS, DATA_FORMAT, "
                   "ONLINE FROM DATAMOVERS"),
            "NAS1/NAS/filer.test/10000/root/NULL/NULL/NetApp Dump/YES");
  // The star also covers columns the first statement did not name, so a column that showed the
  // password or its stored form would be found here.
  const std::string all = select("SELECT * FROM DATAMOVERS");
  EXPECT_EQ(all.find(kPassword), std::string::npos);
  EXPECT_EQ(all.find(stored), std::string::npos);
  // The stored destination "LIB1:DRV1" comes out as two columns, DRV1 and LIB1. The node column is
  // NULL because the destination is a drive and not a disk.
  EXPECT_EQ(select("SELECT SOURCE_NAME, SOURCE_TYPE, DESTINATION_NAME, DESTINATION_TYPE, LIBRARY_NAME, NODE_NAME, "
                   "DEVICE, ONLINE FROM PATHS"),
            "$$LOCALSERVER$$/SERVER/DRV1/DRIVE/LIB1/NULL/NULL/YES");
  EXPECT_EQ(select("SELECT NODE_NAME, DISK_NAME, WWN, SERIAL, ONLINE FROM DISKS"),
            "CLIENT1/disk1/00AA00BB00CC00DD/DS1/YES");
  EXPECT_EQ(select("SELECT COUNT(*) FROM SAN"), "0");
}

// The device configuration lines of rows, as golden text.
TEST_F(NaMovers, DeviceConfigurationLines) {
  struct Case {
    const char* source;
    int destType;
    const char* dest;
    const char* library;
    const char* device;
    const char* manager;
    const char* directory;
    int online;
    const char* line;  // "" for no line
  };
  // A source of "$$LOCALSERVER$$" is written as this server's name, other sources as they stand.
  // No line is written for an offline path, for a data mover as destination, or when a double
  // quote or new line in a value would end the quoted text or the line early.
  const Case cases[] = {
      {"$$LOCALSERVER$$", NA_DEST_DRIVE, "LIB1:DRV1", "LIB1", "/dev/rmt0", nullptr, nullptr, 1,
       "DEFINE PATH SRV1 DRV1 SRCTYPE=SERVER DESTTYPE=DRIVE LIBRARY=LIB1 DEVICE=/dev/rmt0 ONLINE=YES\n"},
      {"AGENT1", NA_DEST_LIBRARY, "LIB2", nullptr, nullptr, "/opt/mgr/run", nullptr, 1,
       "DEFINE PATH AGENT1 LIB2 SRCTYPE=SERVER DESTTYPE=LIBRARY EXTERNALMANAGER=\"/opt/mgr/run\" ONLINE=YES\n"},
      {"AGENT1", NA_DEST_DRIVE, "FLIB:FDRV1", "FLIB", "FILE", nullptr, "/data/a b", 1,
       "DEFINE PATH AGENT1 FDRV1 SRCTYPE=SERVER DESTTYPE=DRIVE LIBRARY=FLIB DIRECTORY=\"/data/a b\" DEVICE=FILE "
       "ONLINE=YES\n"},
      {"AGENT1", NA_DEST_DRIVE, "LIB1:DRV2", "LIB1", "/dev/rmt1", nullptr, nullptr, 0, ""},
      {"AGENT1", NA_DEST_DATAMOVER, "DM1", nullptr, nullptr, nullptr, nullptr, 1, ""},
      {"AGENT1", NA_DEST_DRIVE, "LIB1:DRV3", "LIB1", "FILE", nullptr, "/x\" DEVICE=/etc", 1, ""},
      {"AGENT1", NA_DEST_LIBRARY, "LIB3", nullptr, nullptr, "/bin/a\nDEFINE", nullptr, 1, ""},
  };
  std::snprintf(admGetVars()->serverName, sizeof admGetVars()->serverName, "%s", "SRV1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dest);
    ColumnVector row[NA_PATH_COLUMNS] = {};
    row[0] = Str(c.source);
    row[1] = tbInt16Column(NA_SOURCE_SERVER);
    row[2] = Str(c.dest);
    row[3] = tbInt16Column(c.destType);
    if (c.library != nullptr) row[5] = Str(c.library);
    if (c.device != nullptr) row[6] = Str(c.device);
    if (c.manager != nullptr) row[7] = Str(c.manager);
    if (c.directory != nullptr) row[10] = Str(c.directory);
    row[11] = tbInt16Column(c.online);
    char* buffer = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&buffer, &size);
    ASSERT_NE(f, nullptr);
    // Starting at 7 and not 0 shows that the length of the line is added to the count and does not
    // replace it. Without a line the count stays 7.
    uint64_t count = 7;
    EXPECT_EQ(WritePathLine(row, f, &count), 0);
    // The stream must be closed before buffer and size are read, since open_memstream() brings
    // them up to date only on a flush or close. The buffer is then the test's to free.
    std::fclose(f);
    EXPECT_EQ(std::string(buffer, size), c.line);
    EXPECT_EQ(count, 7 + std::strlen(c.line));
    std::free(buffer);
  }
  // From the rows: only SERVER sources give lines, "$$LOCALSERVER$$" as this
  // server's name.
  PathRow("$$LOCALSERVER$$", NA_SOURCE_SERVER, "LIB9:DRV9", NA_DEST_DRIVE, 700);
  // This source is a data mover, so the row must give no line. The expected text has no LIBRARY or
  // DEVICE either, because PathRow() leaves those columns null and the drive name comes from the
  // destination.
  PathRow("NAS9", NA_SOURCE_DATAMOVER, "LIB9:DRV9", NA_DEST_DRIVE, 701);
  {
    char* text = nullptr;
    size_t length = 0;
    FILE* out = open_memstream(&text, &length);
    uint64_t written = 0;
    InTransaction([&](tmTxnDesc* t) { EXPECT_EQ(naWritePath(t, out, &written), 0); });
    std::fclose(out);
    EXPECT_EQ(std::string(text, length), "DEFINE PATH SRV1 DRV9 SRCTYPE=SERVER DESTTYPE=DRIVE ONLINE=YES\n");
    EXPECT_EQ(written, length);
    std::free(text);
  }
  // A mover's line never holds its password.
  DefineNas();
  Define("define datamover dm1 type=scsi wwn=0011223344556677 serial=sn1 online=no");
  char* buffer = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&buffer, &size);
  uint64_t count = 0;
  InTransaction([&](tmTxnDesc* t) { EXPECT_EQ(naWriteDataMover(t, f, &count), 0); });
  std::fclose(f);
  const std::string lines(buffer, size);
  std::free(buffer);
  EXPECT_EQ(lines,
            "DEFINE DATAMOVER DM1 TYPE=SCSI WWN=0011223344556677 SERIAL=SN1 COPYTHREADS=4 DATAFORMAT=NATIVE_NBH "
            "ONLINE=NO\n"
            "DEFINE DATAMOVER NAS1 TYPE=NAS HLADDR=filer.test LLADDR=10000 USER=root DATAFORMAT=NETAPPDUMP "
            "ONLINE=YES\n");
  EXPECT_EQ(count, lines.size());
  // A short write gives 13.
  FILE* full = std::fopen("/dev/full", "w");
  // The device may not exist on the platform, and then the check is left out. Buffering is off so
  // that the write fails inside naWriteDataMover() and not later, when the stream is closed.
  if (full != nullptr) {
    std::setvbuf(full, nullptr, _IONBF, 0);
    InTransaction([&](tmTxnDesc* t) { EXPECT_EQ(naWriteDataMover(t, full, &count), 13); });
    std::fclose(full);
  }
}

TEST_F(NaMovers, ShowFormsWithoutDefinitions) {
  // Missing operands of SHOW PATHQ are reported one at a time, from left to right, and the return
  // code stays RC_OK; only the text tells the forms apart.
  RunCases({
      {"show datamover", RC_OK, "No data mover have been defined."},
      {"show path", RC_OK, "No paths have been defined."},
      {"show disk", RC_OK, "No disks have been defined."},
      {"show san", RC_OK, "No SAN devices found"},
      {"show pathq", RC_OK, "Source name needed"},
      {"show pathq agent1", RC_OK, "Destination name needed"},
      {"show pathq agent1 drv1", RC_OK, "Library Server name needed"},
      {"show pathq agent1 drv1 srvx", RC_OK, "Failure opening library manager session for DRV1"},
  });
}

// The audit on rows seeded with faults: without FIX it reports and changes
// nothing; with FIX it deletes, and a second run finds nothing.
TEST_F(NaMovers, AuditReportsAndDeletesInvalidRows) {
  DefineNas();
  Define("define disk client1 disk1 wwn=00aa00bb00cc00dd serial=ds1");
  // The seeded faults are a mover of an unknown type, a NAS mover without its addresses, a disk
  // without WWN and serial number, and three paths with a missing end. The first path is valid and
  // must not be counted.
  std::vector<ColumnVector> bad(NA_MOVER_COLUMNS);
  bad[0] = Str("ODD");
  bad[1] = Int32(7);
  Insert("NA.DataMover", bad);
  std::vector<ColumnVector> noAddress(NA_MOVER_COLUMNS);
  noAddress[0] = Str("NAS2");
  noAddress[1] = Int32(NA_DM_NAS);
  noAddress[8] = Int32(NA_DM_FORMAT_NAS_DUMP);
  noAddress[10] = Int32(5);
  Insert("NA.DataMover", noAddress);
  std::vector<ColumnVector> disk(NA_DISK_COLUMNS);
  disk[0] = Str("disk9");
  disk[1] = Str("CLIENT1");
  disk[4] = Int32(6);
  Insert("NA.Disk", disk);
  PathRow("NAS1", NA_SOURCE_DATAMOVER, "CLIENT1:disk1", NA_DEST_DISK, 800);    // valid
  PathRow("GONE", NA_SOURCE_DATAMOVER, "CLIENT1:disk1", NA_DEST_DISK, 801);    // 4453
  PathRow("NAS1", NA_SOURCE_DATAMOVER, "CLIENT1:nodisk", NA_DEST_DISK, 802);   // 4455
  PathRow("NOSERVER", NA_SOURCE_SERVER, "CLIENT1:disk1", NA_DEST_DISK, 803);  // 4453

  auto audit = [](int fix) {
    AuditControl control{};
    control.one = 1;
    control.fix = fix;
    int rc = -1;
    std::string text = dbtest::ConsoleDuring([&] { rc = naAudit("AUDITDB", 0, &control); });
    EXPECT_EQ(rc, 0) << text;
    return text;
  };
  // The search goes on one character after each hit, so repeated messages are counted one by one.
  auto count = [](const std::string& text, const char* id) {
    int n = 0;
    for (size_t at = text.find(id); at != std::string::npos; at = text.find(id, at + 1)) ++n;
    return n;
  };
  // Each kind of fault has a pair of numbers: the report gives the first, the run with FIX the one
  // above it, as 4453 and 4454. Both occur twice, for the missing mover GONE and the unknown
  // server NOSERVER.
  std::string report = audit(0);
  EXPECT_EQ(count(report, "BQX4446I"), 1) << report;
  EXPECT_EQ(count(report, "BQX4447W"), 1) << report;
  EXPECT_EQ(count(report, "BQX4449W"), 1) << report;
  EXPECT_EQ(count(report, "BQX4451W"), 1) << report;
  EXPECT_EQ(count(report, "BQX4453W"), 2) << report;
  EXPECT_EQ(count(report, "BQX4455W"), 1) << report;
  EXPECT_EQ(MoverColumn("ODD", 0), "ODD");
  std::string fixed = audit(1);
  EXPECT_EQ(count(fixed, "BQX4448W"), 1) << fixed;
  EXPECT_EQ(count(fixed, "BQX4450W"), 1) << fixed;
  EXPECT_EQ(count(fixed, "BQX4452W"), 1) << fixed;
  EXPECT_EQ(count(fixed, "BQX4454W"), 2) << fixed;
  EXPECT_EQ(count(fixed, "BQX4456W"), 1) << fixed;
  EXPECT_EQ(MoverColumn("ODD", 0), "");
  EXPECT_EQ(MoverColumn("NAS1", 0), "NAS1");
  std::string again = audit(1);
  for (const char* id : {"BQX4448W", "BQX4450W", "BQX4452W", "BQX4454W", "BQX4456W"})
    EXPECT_EQ(count(again, id), 0) << again;
  AuditControl cancelled{};
  // The stop flag is set before the audit starts; a cancelled audit still ends with 0.
  cancelled.stop.store(1);
  EXPECT_EQ(naAudit("AUDITDB", 0, &cancelled), 0);
}

}  // namespace
