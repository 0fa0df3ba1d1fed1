// SAN discovery over an adapter library of the tests (FakeHbaLibrary) placed
// in the SAN anchor: adapters, ports and target mappings (one that grows
// while it is read), identification by INQUIRY and VPD 80h, a discovery
// that finds another running, QUERY SAN and the SQL table SAN over the
// list, the data movers checked against what the SAN shows, and the agent's
// case of no adapter library at all.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/pk_int.h"
#include "san/na.h"
#include "san/na_int.h"
#include "sql/sql.h"
#include "sql/sql_int.h"
#include "tests/command/command_output.h"
#include "tests/kernel/opt_test_support.h"
#include "tests/support/fake_hba_library.h"
#include "tests/support/test_clock.h"

namespace {

using zoztest::FakeHbaDevice;
using zoztest::Wwn;

// Builds one simulated device whose address fields all follow from `wwn` and `lun`, so expected
// values can be worked out by hand. The node name is the port name minus one, and the target is 4
// plus the LUN: port ...0002 with LUN 1 gives node ...0001, bus 1, target 5, fcId 0x10001.
FakeHbaDevice Device(uint64_t wwn, uint32_t lun, uint8_t type, const char* vendor, const char* product,
                     const char* serial) {
  FakeHbaDevice d;
  d.nodeWwn = Wwn(wwn - 1);
  d.portWwn = Wwn(wwn);
  d.osLun = lun;
  d.bus = 1;
  d.target = 4 + lun;
  d.fcId = 0x10000 + lun;
  d.deviceType = type;
  d.vendor = vendor;
  d.product = product;
  d.serial = serial;
  return d;
}

// Flattens the linked list for indexed checks. The pointers are borrowed from the list, so they
// must not be used after naReleaseSanDesc; a null list gives an empty vector.
std::vector<const naSanInfo*> Items(const naSanInfo* list) {
  std::vector<const naSanInfo*> v;
  for (; list != nullptr; list = list->next) v.push_back(list);
  return v;
}

// Gives each test its own SAN anchor block and an adapter library without adapters. Tests add
// adapters first and then call Install; a test that skips Install runs with the function table as
// naInit left it.
class SanDiscovery : public opttest::OptionFixture {
 protected:
  void SetUp() override {
    opttest::OptionFixture::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be checked
    // here before the kernel services are used.
    if (HasFatalFailure()) return;
    PkThreadInit(nullptr);
    savedSan_ = pkGetAnchor(ANCHOR_SAN);
    // The anchor is emptied before naInit, so that the block used by the test is not one left by
    // earlier code in the process.
    pkSetAnchor(ANCHOR_SAN, nullptr);
    ASSERT_EQ(naInit(1), 0);
  }
  void TearDown() override {
    zoztest::ClockSpeed(1.0);
    pkSetClockForTest(1, 0);
    // There is no block when SetUp stopped early. Otherwise the movers go first, because the head
    // of their list lives in the block freed after them.
    if (naVars* v = NaGetVars()) {
      while (narEngineAdr* m = v->movers) {
        // The head moves on before the free, so the loop never reads a mover already released.
        v->movers = m->next;
        PK_FREE(m);
      }
      PK_FREE(v);
    }
    pkSetAnchor(ANCHOR_SAN, savedSan_);
    opttest::OptionFixture::TearDown();
  }
  // The library's table in the anchor, as a loaded adapter library's.
  void Install() { std::memcpy(NaGetVars()->hbaFunctions, hba_.table(), sizeof NaGetVars()->hbaFunctions); }

  // One adapter with one port mapping these devices.
  void OnePort(const std::vector<FakeHbaDevice>& devices, int reported = -1) {
    zoztest::FakeHbaAdapter a;
    a.ports.resize(1);
    // The digits ending this name are expected back as the SCSI port: "/dev/fcs012" must show as
    // 12 in the list, in QUERY SAN and in the SQL table.
    a.ports[0].osDeviceName = "/dev/fcs012";
    a.ports[0].devices = devices;
    // A count below the real number of devices makes the mapping appear to grow while it is read;
    // with the default of -1 no smaller count is set.
    a.ports[0].reportedPorts = reported;
    // The adapter is copied in, so a later change must go through hba_.adapters. Each call adds a
    // further adapter.
    hba_.adapters.push_back(a);
  }

  // Runs naQuerySAN into a stream of its own and returns the text. The return code must be 0 even
  // when nothing is listed, so callers tell an empty answer by the text and by `shown`.
  std::string Query(int filter, int format, int* shown) {
    OutputStream* s = outtest::Open(0, 1);
    *shown = 0;
    EXPECT_EQ(naQuerySAN(s, filter, format, shown), 0);
    outFlush(s, 0, 0);
    std::string text = cmdtest::ReadOutput(s);
    outCloseStream(s);
    return text;
  }

  // Puts a mover at the front of the anchor's list, which owns it until TearDown. It starts online
  // with a zero address, so a test can see both an address being filled in and a mover going
  // offline.
  narEngineAdr* Mover(const char* name, const char* serial, const char* wwn) {
    auto* m = static_cast<narEngineAdr*>(PK_ALLOC(sizeof(narEngineAdr)));
    std::memset(m, 0, sizeof *m);
    std::snprintf(m->attr.name, sizeof m->attr.name, "%s", name);
    std::snprintf(m->attr.serial, sizeof m->attr.serial, "%s", serial);
    std::snprintf(m->attr.wwn, sizeof m->attr.wwn, "%s", wwn);
    m->attr.type = NA_DM_SCSI;
    m->attr.online = 1;
    m->next = NaGetVars()->movers;
    NaGetVars()->movers = m;
    return m;
  }

  // As a member it outlives the anchor block that holds a copy of its table: TearDown frees the
  // block before the members are destroyed.
  zoztest::FakeHbaLibrary hba_;
  void* savedSan_ = nullptr;
};

TEST_F(SanDiscovery, AMappingThatGrowsIsReadAgainAndEachDeviceIdentified) {
  // Blanks around a name or serial are there to be trimmed: "  DSK0001  " must come back as
  // "DSK0001".
  std::vector<FakeHbaDevice> devices = {
      Device(0x500507630F000001ull, 0, 0, "ZOZDSK  ", "  Disk Array", "  DSK0001  "),
      Device(0x500507630F000002ull, 1, 1, "ZOZTAPE", "Ultrium 2", "DRV0000001"),
      Device(0x500507630F000003ull, 2, 8, "ZOZLIB", "Changer 24", "LIB0000001"),
      Device(0x500507630F000004ull, 3, 12, "ZOZCTL", "Controller", "CTL1"),
      Device(0x500507630F000005ull, 4, 1, "ZOZTAPE", "Ultrium 2", ""),
      Device(0x500507630F000006ull, 5, 1, "ZOZTAPE", "Ultrium 2", ""),
  };
  // Losing only the serial number keeps the device's type, while a failed INQUIRY leaves the
  // device in the list with type 31 and an empty vendor.
  devices[4].failSerial = true;
  devices[5].failInquiry = true;
  // A page length byte beyond the page: at most 64 characters are taken.
  devices[3].serial = std::string(200, 'S');
  devices[3].serialLength = 250;
  // Six devices but a first count of 4: the mapping is read with room for 4, found too small, and
  // read again with room for 6.
  OnePort(devices, 4);
  Install();

  naSanInfo* list = nullptr;
  ASSERT_EQ(naDiscoverDevices(NaGetVars()->hbaFunctions, &list), 0);
  EXPECT_EQ(hba_.MappingRooms(), (std::vector<uint32_t>{4, 6}));
  // Every adapter opened by the discovery must be closed again, here and also after the failures
  // of the next test.
  EXPECT_EQ(hba_.OpenAdapters(), 0);
  std::vector<const naSanInfo*> found = Items(list);
  ASSERT_EQ(found.size(), 6u);
  EXPECT_EQ(found[0]->deviceType, 0);
  EXPECT_STREQ(found[0]->vendor, "ZOZDSK");
  EXPECT_STREQ(found[0]->product, "Disk Array");
  EXPECT_STREQ(found[0]->serial, "DSK0001");
  EXPECT_STREQ(found[0]->portWwn, "500507630F000001");
  EXPECT_STREQ(found[0]->nodeWwn, "500507630F000000");
  EXPECT_EQ(found[1]->scsiPort, 12);
  EXPECT_EQ(found[1]->scsiBus, 1);
  EXPECT_EQ(found[1]->scsiTarget, 5);
  EXPECT_EQ(found[1]->lun, 1);
  EXPECT_EQ(found[1]->fcId, 0x10001);
  EXPECT_EQ(found[1]->fromMapping, 1);
  EXPECT_EQ(found[1]->isDataMover, 0);
  EXPECT_EQ(std::string(found[3]->serial), std::string(64, 'S'));
  EXPECT_STREQ(found[4]->serial, "");
  EXPECT_EQ(found[4]->deviceType, 1);
  EXPECT_EQ(found[5]->deviceType, 31);  // not identified
  EXPECT_STREQ(found[5]->vendor, "");
  naReleaseSanDesc(&list);
  EXPECT_EQ(list, nullptr);

  // A list that is not empty is refused.
  naSanInfo* stale = nullptr;
  ASSERT_EQ(naDiscoverDevices(NaGetVars()->hbaFunctions, &stale), 0);
  EXPECT_EQ(naDiscoverDevices(NaGetVars()->hbaFunctions, &stale), 35);
  naReleaseSanDesc(&stale);
}

TEST_F(SanDiscovery, FailingAdaptersAndMappingsGive35AndTheOthersAreStillRead) {
  OnePort({Device(0x5000000000000011ull, 0, 1, "ZOZTAPE", "Ultrium 2", "A1")});
  zoztest::FakeHbaAdapter refused;
  refused.name = "fcs1";
  refused.failOpen = true;
  hba_.adapters.push_back(refused);
  zoztest::FakeHbaAdapter stuck;
  stuck.name = "fcs2";
  stuck.ports.resize(1);
  stuck.ports[0].devices = {Device(0x5000000000000021ull, 0, 1, "ZOZTAPE", "Ultrium 2", "B1")};
  // Reading again would give the same answer each time, so the discovery has to give up on this
  // port instead of looping; its device B1 never reaches the list.
  stuck.ports[0].moreDataUnchanged = true;  // 7 without a new count
  hba_.adapters.push_back(stuck);
  zoztest::FakeHbaAdapter broken;
  broken.name = "fcs3";
  broken.ports.resize(1);
  broken.ports[0].failAttributes = true;
  hba_.adapters.push_back(broken);
  Install();

  naSanInfo* list = nullptr;
  // The code reports the failures, yet the list still holds what the working adapter gave, so a
  // caller must release it on a nonzero code too.
  EXPECT_EQ(naDiscoverDevices(NaGetVars()->hbaFunctions, &list), 35);
  std::vector<const naSanInfo*> found = Items(list);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_STREQ(found[0]->serial, "A1");
  EXPECT_EQ(hba_.OpenAdapters(), 0);
  // This also sets `list` back to null, which the next call relies on: GetSANList must leave it
  // null on failure, unlike naDiscoverDevices with its partial list.
  naReleaseSanDesc(&list);

  // The list users report the failure and keep nothing.
  EXPECT_EQ(GetSANList(&list), 35);
  EXPECT_EQ(list, nullptr);
}

TEST_F(SanDiscovery, ASecondDiscoveryWhileOneRunsGives38AfterThirtyTries) {
  OnePort({Device(0x5000000000000031ull, 0, 1, "ZOZTAPE", "Ultrium 2", "C1")});
  Install();
  // Keeps the first discovery inside the loading of the library, so that the second one is certain
  // to find it running.
  hba_.HoldLoad(true);
  std::atomic<int> first{-1};
  naSanInfo* firstList = nullptr;
  std::thread running([&] { first = naDiscoverDevices(NaGetVars()->hbaFunctions, &firstList); });
  // Waits up to 3000 times 5 ms, about 15 seconds, for the thread to get there; the clock still
  // runs at normal speed.
  for (int i = 0; i < 3000 && !hba_.Loading(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(hba_.Loading());

  zoztest::ClockSpeed(500.0);
  const int64_t start = zoztest::ClockMs();
  naSanInfo* list = nullptr;
  EXPECT_EQ(GetSANList(&list), 38);
  const int64_t waited = zoztest::ClockMs() - start;
  zoztest::ClockSpeed(1.0);
  // Thirty tries have 29 waits between them, and at 500 ms each that is 14500 ms on the test
  // clock, which is why the clock was sped up.
  EXPECT_GE(waited, 29 * 500);
  EXPECT_EQ(list, nullptr);
  EXPECT_TRUE(opttest::Issued(Console(), 1745)) << Console();

  // The hold must end before the join, or the thread would never finish. `firstList` belongs to
  // the thread until then and is read only after the join.
  hba_.HoldLoad(false);
  running.join();
  EXPECT_EQ(first.load(), 0);
  EXPECT_EQ(Items(firstList).size(), 1u);
  naReleaseSanDesc(&firstList);
  // The discovery is free again.
  EXPECT_EQ(GetSANList(&list), 0);
  EXPECT_EQ(Items(list).size(), 1u);
  naReleaseSanDesc(&list);
}

TEST_F(SanDiscovery, WithoutAnAdapterLibraryNothingIsSeen) {
  naSanInfo* list = nullptr;
  EXPECT_EQ(GetSANList(&list), 0);
  EXPECT_EQ(list, nullptr);
  int shown = 1;
  // Without devices not even the headings are written.
  EXPECT_EQ(Query(0, 2, &shown), "");
  EXPECT_EQ(shown, 0);
  NaMoverAttr mover{};
  std::snprintf(mover.serial, sizeof mover.serial, "DM1");
  int32_t port = 0, bus = 0, target = 0, lun = 0;
  // A mover that cannot be found gives 33, although the empty list itself was no error.
  EXPECT_EQ(NaFindDMScsiAddr(&mover, &port, &bus, &target, &lun, nullptr), 33);
  void* cursor = nullptr;
  ASSERT_EQ(naSAN_Open(nullptr, nullptr, &cursor), 0);
  ASSERT_EQ(naSAN_Reset(cursor, nullptr, nullptr, 0, 0), 0);
  SqlValue* row[NA_SAN_COLUMNS] = {};
  EXPECT_EQ(naSAN_Fetch(cursor, nullptr, row), SQL_NO_MORE_ROWS);
  naSAN_Close(cursor, nullptr);
  // A null cursor is reported as a table failure, so it cannot be mistaken for the normal end of
  // the rows.
  EXPECT_EQ(naSAN_Fetch(nullptr, nullptr, row), SQL_TABLE_FAILURE);
}

TEST_F(SanDiscovery, QuerySanAndTheSqlTableShowTheDevices) {
  OnePort({Device(0x500507630F000001ull, 0, 0, "ZOZDSK", "Disk Array", "DSK0001"),
           Device(0x500507630F000002ull, 1, 1, "ZOZTAPE", "Ultrium 2", "DRV0000001"),
           Device(0x500507630F000004ull, 3, 12, "ZOZCTL", "Controller", "CTL1")});
  Install();
  int shown = 0;
  // CONTROLLER is longer than the eight characters of its column and is broken into "CONTROL-" and
  // " LER" on a second line.
  EXPECT_EQ(Query(0, 1, &shown),
            "Device       Vendor       Product          Serial           Device\n"
            "Type                                       Number\n"
            "--------     --------     ------------     ------------     --------------\n"
            "DISK         ZOZDSK       Disk Array       DSK0001\n"
            "DRIVE        ZOZTAPE      Ultrium 2        DRV0000001\n"
            "CONTROL-     ZOZCTL       Controller       CTL1\n"
            " LER\n");
  // Three devices were listed and `shown` is 1: it tells whether there was output, not how many
  // rows.
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(Query(0, 2, &shown),
            "Device       Vendor       Product          Serial           Device              Data     Node WWN      "
            "       Port WWN              LUN     SCSI     SCSI     SCSI\n"
            "Type                                       Number                              Mover                  "
            "                                      Port     Bus      Target\n"
            "--------     --------     ------------     ------------     --------------     -----     -------------"
            "---     ----------------     ----     ----     ----     ------\n"
            "DISK         ZOZDSK       Disk Array       DSK0001                                No     500507630F0000"
            "00     500507630F000001        0     12       1        4\n"
            "DRIVE        ZOZTAPE      Ultrium 2        DRV0000001                             No     500507630F0000"
            "01     500507630F000002        1     12       1        5\n"
            "CONTROL-     ZOZCTL       Controller       CTL1                                   No     500507630F0000"
            "03     500507630F000004        3     12       1        7\n"
            " LER\n");
  // The first argument filters by kind of device: 0 lists them all, 2 only drives and 3 only
  // changers.
  EXPECT_EQ(Query(2, 1, &shown),
            "Device       Vendor       Product          Serial           Device\n"
            "Type                                       Number\n"
            "--------     --------     ------------     ------------     --------------\n"
            "DRIVE        ZOZTAPE      Ultrium 2        DRV0000001\n");
  EXPECT_EQ(Query(3, 1, &shown), "");  // no changer
  EXPECT_EQ(shown, 0);
  EXPECT_EQ(Query(0, 7, &shown), "");  // no such format
  EXPECT_EQ(shown, 0);

  SqlStatusArea status{};
  SqlQuery* query = sql::NewQuery(nullptr, "ORVA", 0, &status, 0);
  ASSERT_NE(query, nullptr);
  SqlValue* row[NA_SAN_COLUMNS] = {};
  for (int i = 0; i < NA_SAN_COLUMNS; ++i) {
    const SqlColumnDesc& c = naSAN_ColumnVect[i];
    // The cell stays null, which tells the fetch that this column is not wanted.
    if (c.typeCode == SQL_TYPE_ENUMERATED) continue;  // not asked for
    row[i] = sqlValue_Create(query, c.typeCode, c.length, c.scale);
    ASSERT_NE(row[i], nullptr) << c.name;
  }
  void* cursor = nullptr;
  ASSERT_EQ(naSAN_Open(nullptr, nullptr, &cursor), 0);
  ASSERT_EQ(naSAN_Reset(cursor, nullptr, nullptr, 0, 0), 0);
  std::vector<std::string> rows;
  while (naSAN_Fetch(cursor, nullptr, row) == 0) {
    std::string line;
    // Columns 4 and 5 are left out. A cell skipped above is null and would be dereferenced here,
    // so this list may name only columns that were given a value.
    for (int i : {0, 1, 2, 3, 6, 7, 8, 9, 10, 11}) {
      char text[80] = "";
      row[i]->vector->ToChar(row[i], text, sizeof text);
      std::string t = text;
      while (!t.empty() && t.back() == ' ') t.pop_back();
      line += (line.empty() ? "" : "|") + t;
    }
    rows.push_back(line);
  }
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "DISK|ZOZDSK|Disk Array|DSK0001|500507630F000000|500507630F000001|0|12|1|4",
                      "DRIVE|ZOZTAPE|Ultrium 2|DRV0000001|500507630F000001|500507630F000002|1|12|1|5",
                      "CONTROLLER|ZOZCTL|Controller|CTL1|500507630F000003|500507630F000004|3|12|1|7"}));
  // The loop ends on any nonzero code, so this shows that it stopped at the end of the rows and
  // that a further fetch repeats the answer.
  EXPECT_EQ(naSAN_Fetch(cursor, nullptr, row), SQL_NO_MORE_ROWS);
  naSAN_Close(cursor, nullptr);
  sql::FreeQuery(query);
}

TEST_F(SanDiscovery, DataMoversTakeWhatTheSanShowsOrGoOffline) {
  narEngineAdr* bySerial = Mover("DM1", "DMSER1", "1111111111111111");
  // With no serial number, this mover can be matched only by its port name.
  narEngineAdr* byWwn = Mover("DM2", "", "500507630F0000AA");
  narEngineAdr* missing = Mover("DM3", "DMSER3", "3333333333333333");
  naSanInfo a{};
  std::snprintf(a.serial, sizeof a.serial, "DMSER1");
  std::snprintf(a.portWwn, sizeof a.portWwn, "500507630F000001");
  std::snprintf(a.nodeWwn, sizeof a.nodeWwn, "500507630F000000");
  a.isDataMover = 1;
  a.scsiPort = 2;
  a.scsiBus = 1;
  a.scsiTarget = 9;
  a.lun = 3;
  naSanInfo b{};
  std::snprintf(b.portWwn, sizeof b.portWwn, "500507630F0000AA");
  b.isDataMover = 1;
  b.scsiTarget = 4;
  // Both entries live on the stack, so this list must not be passed to naReleaseSanDesc.
  a.next = &b;

  // Nonzero means that something changed: DM1 took a new port name and address, and DM3 went
  // offline. The same call at the end returns 0 because the movers then agree with the list.
  EXPECT_NE(CheckDataMovers(&a), 0);
  EXPECT_EQ(a.matched, 1);
  EXPECT_EQ(b.matched, 1);
  EXPECT_STREQ(bySerial->attr.wwn, "500507630F000001");  // found by serial under another name
  EXPECT_EQ(bySerial->port, 2);
  EXPECT_EQ(bySerial->target, 9);
  EXPECT_EQ(bySerial->lun[0], 3);
  EXPECT_STREQ(byWwn->attr.wwn, "500507630F0000AA");
  EXPECT_EQ(byWwn->target, 4);
  EXPECT_EQ(missing->attr.online, 0);
  EXPECT_EQ(bySerial->attr.online, 1);
  EXPECT_TRUE(opttest::Issued(Console(), 1747)) << Console();
  // Nothing left to change.
  EXPECT_EQ(CheckDataMovers(&a), 0);
}

TEST_F(SanDiscovery, AGatewaysLunsAreScannedAndInsertedAfterIt) {
  FakeHbaDevice gateway = Device(0x5000000000000041ull, 0, 12, "ZOZGW", "Gateway 2", "GW1");
  FakeHbaDevice tape = Device(0x5000000000000041ull, 1, 1, "ZOZTAPE", "Ultrium 2", "T1");
  // Type 0x1F stands for no device at that LUN. The mapping still lists it, so five entries are
  // found at first, but the LUN scan must leave it out.
  FakeHbaDevice absent = Device(0x5000000000000041ull, 2, 0x1F, "ZOZ", "None", "");
  FakeHbaDevice other = Device(0x5000000000000051ull, 0, 12, "ZOZCTL", "Router", "R1");
  FakeHbaDevice behind = Device(0x5000000000000051ull, 1, 0, "ZOZDSK", "Disk", "D1");
  OnePort({gateway, tape, absent, other, behind}, 2);
  hba_.adapters[0].ports[0].devices = {gateway, tape, absent, other, behind};
  Install();
  naSanInfo* list = nullptr;
  ASSERT_EQ(naDiscoverDevices(NaGetVars()->hbaFunctions, &list), 0);
  ASSERT_EQ(Items(list).size(), 5u);
  // Scanned as the adapter would be: a gateway by its product (32 LUNs), the
  // other by its REPORT LUNS answer (2 LUNs).
  naSanInfo* first = list;
  // The relinking leaves two lists: `list` holds the gateway and the router, and `rest` holds T1,
  // the absent LUN and D1. The scans then have to find T1 and D1 again by themselves.
  naSanInfo* rest = first->next;  // the mapped LUNs, set aside
  naSanInfo* router = rest->next->next;
  rest->next->next = router->next;
  first->next = router;
  router->next = nullptr;
  ASSERT_EQ(FindDevices(hba_.table(), 1, first), 0);
  ASSERT_EQ(FindDevices(hba_.table(), 1, router), 0);
  std::vector<const naSanInfo*> found = Items(list);
  // Gateway, T1, router, D1: each scan inserts its finds directly after the device scanned, with
  // `parent` pointing back to it.
  ASSERT_EQ(found.size(), 4u);
  EXPECT_STREQ(found[0]->product, "Gateway 2");
  EXPECT_EQ(found[1]->parent, first);
  EXPECT_EQ(found[1]->lun, 1);
  EXPECT_STREQ(found[1]->serial, "T1");
  EXPECT_STREQ(found[1]->portWwn, first->portWwn);
  EXPECT_STREQ(found[2]->product, "Router");
  EXPECT_EQ(found[3]->parent, router);
  EXPECT_STREQ(found[3]->serial, "D1");
  naReleaseSanDesc(&list);
  // These entries were unlinked from `list`, so releasing that list does not reach them.
  naReleaseSanDesc(&rest);
}

TEST(SanHelpers, WorldWideNamesPrintAndCompare) {
  const uint8_t wwn[8] = {0x50, 0x05, 0x07, 0x63, 0x0f, 0x00, 0x00, 0x01};
  // Sixteen hexadecimal digits and the terminating null.
  char text[17];
  ConvertWWNtoString(wwn, text);
  EXPECT_STREQ(text, "500507630F000001");
  // The name as two numbers, high half first: 0x50050763 and 0x0F000001 together read
  // 500507630F000001. CompareWWN gives 1 for equal names, the reverse of strcmp, and ignores the
  // case of the digits.
  const uint32_t words[2] = {0x50050763u, 0x0F000001u};
  EXPECT_EQ(CompareWWN(words, "500507630F000001"), 1);
  EXPECT_EQ(CompareWWN(words, "500507630f000001"), 1);
  EXPECT_EQ(CompareWWN(words, "500507630F000002"), 0);
}

}  // namespace
