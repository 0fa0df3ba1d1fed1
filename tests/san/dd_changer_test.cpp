// The medium-changer requests and the element status inventory on the
// simulated changer, the parsing of element status data from the device,
// the remote device table and the sense interpretation.
#include "san/spi.h"
#include "tests/san/dd_fixture.h"
#include "tests/support/fake_storage_plugin.h"

namespace zoztest {
namespace {

// A changer of model 81 (resolution case 81: drive descriptors of 120 bytes,
// serial at 76) with two drives and ten tagged slots.
class ChangerFixture : public DriveFixture {
 protected:
  void SetUp() override {
    DriveFixture::SetUp();
    VekRemoteResetForTest();
  }
  void MakeChanger(SimChangerLayout layout = SimChangerLayout()) {
    if (layout.drives.empty()) layout.drives = {"d0", "d1"};
    ASSERT_TRUE(target->AddDrive("d0", "Ultrium 2", "DRV0000001"));
    ASSERT_TRUE(target->AddDrive("d1", "Ultrium 2", "DRV0000002"));
    ASSERT_TRUE(target->AddChanger("lib", "Scalar 24", layout));
    for (int i = 0; i < layout.slots; ++i) {
      SimCartridge c;
      c.volumeTag = i == layout.slots - 1 ? "CLN001" : "TAG00" + std::to_string(i);
      const std::string volume = "V" + std::to_string(i);
      ASSERT_TRUE(target->CreateCartridge(volume, c));
      ASSERT_TRUE(target->PutInElement("lib", static_cast<uint16_t>(layout.firstSlot + i), volume));
    }
  }
  void OpenChanger() {
    ASSERT_EQ(SimOpenDevice(device.get(), target.get(), "lib"), 0);
    ASSERT_EQ(device->model, 81);
    ASSERT_EQ(ds_lb_open(device.get()), 0);
  }
  int Ioctl(uint32_t code, void* record) { return dd_ioctl(code, record, 0, device.get(), 0); }
  std::vector<SimCdb> LibCdbs() const { return target->Cdbs("lib"); }

  struct InventoryArrays {
    DdDriveEntry drives[2];
    DdSlotEntry slots[12];
    DdSlotEntry transport[1];
    DdInventoryRecordWide record;
  };
  int Inventory(InventoryArrays* inv, int drives = 2, int slots = 12, int transports = 1) {
    std::memset(inv, 0xEE, sizeof(*inv));
    inv->record = DdInventoryRecordWide{-1, drives, slots, 0, transports, inv->drives, inv->slots, nullptr,
                                        inv->transport};
    return Ioctl(ORVA_LBIOC_LIBRARY_INVENTORY_WIDE, &inv->record);
  }
};

TEST_F(ChangerFixture, OpenCountsAndInventory) {
  MakeChanger();
  OpenChanger();
  EXPECT_EQ(device->lb.valid, 1);
  EXPECT_EQ(device->lb.driveCount, 2);
  EXPECT_EQ(device->lb.slotCount, 10);
  EXPECT_EQ(device->lb.transportCount, 1);
  EXPECT_EQ(device->lb.ieCount, 0);
  DdElementCountRecord counts{};
  ASSERT_EQ(Ioctl(ORVA_LBIOC_RETURN_ELEMENT_COUNT, &counts), 0);
  EXPECT_EQ(counts.compcode, 0);
  EXPECT_EQ(counts.slots, 10);
  EXPECT_EQ(counts.drives, 2);
  ASSERT_TRUE(target->SetElementException("lib", 1003, 0x83, 0x02));  // in the model's map: 4
  ASSERT_TRUE(target->SetElementException("lib", 1004, 0x55, 0x01));  // not in it
  InventoryArrays inv;
  ASSERT_EQ(Inventory(&inv), 0);
  EXPECT_EQ(inv.record.compcode, 0);
  EXPECT_EQ(device->lb.inventoryDone, 1);
  // Read Element Status of all types with volume tags and the case's bits.
  const std::string cdb = HexOf(LibCdbs().back().cdb);
  EXPECT_EQ(cdb.substr(0, 4), "B810");
  EXPECT_EQ(cdb.substr(12, 2), "01");
  EXPECT_EQ(inv.slots[0].address, 1000);
  EXPECT_EQ(inv.slots[0].full, 1);
  EXPECT_EQ(inv.slots[0].tagValid, 1);
  EXPECT_EQ(inv.slots[0].tagLength, 36);
  EXPECT_EQ(std::string(inv.slots[0].tag, 6), "TAG000");
  EXPECT_EQ(inv.slots[0].state, 0u);
  EXPECT_EQ(inv.slots[3].state, 4u);
  EXPECT_EQ(inv.slots[4].state, DD_ELEMENT_EXCEPT);
  EXPECT_EQ(inv.slots[9].state, DD_ELEMENT_CLEANING);
  // Entries asked for but not reported are zeros.
  DdSlotEntry zero{};
  EXPECT_EQ(std::memcmp(&inv.slots[10], &zero, sizeof(zero)), 0);
  EXPECT_EQ(std::memcmp(&inv.slots[11], &zero, sizeof(zero)), 0);
  EXPECT_EQ(inv.drives[0].address, 500);
  EXPECT_EQ(inv.drives[1].address, 501);
  EXPECT_EQ(inv.drives[1].idValid, 1);
  EXPECT_EQ(inv.drives[1].scsiId, 1);
  EXPECT_EQ(inv.drives[0].full, 0);
  EXPECT_EQ(inv.transport[0].address, 0);
  // Only slots asked for: only the storage elements are read.
  ASSERT_EQ(Inventory(&inv, 0, 10, 0), 0);
  EXPECT_EQ(HexOf(LibCdbs().back().cdb).substr(0, 4), "B812");
  // The 32-bit form cannot carry the array pointers.
  uint8_t narrow[36] = {};
  int32_t ten = 10;
  std::memcpy(narrow + 8, &ten, 4);
  uint32_t pointer = 0x1000;
  std::memcpy(narrow + 24, &pointer, 4);
  EXPECT_EQ(Ioctl(ORVA_LBIOC_LIBRARY_INVENTORY, narrow), DD_EINVAL);
  int32_t compcode;
  std::memcpy(&compcode, narrow, 4);
  EXPECT_EQ(compcode, DD_CC_INVALID);
  std::memcpy(narrow + 24, &(pointer = 0), 4);
  EXPECT_EQ(Ioctl(ORVA_LBIOC_LIBRARY_INVENTORY, narrow), DD_EINVAL) << HexOf(std::vector<uint8_t>(narrow, narrow + 36));  // a count without an array
  // Drives with their serial numbers.
  DdXDriveEntry xdrives[3];
  DdXDriveRecordWide x{-1, 0, 0, 3, xdrives, {}};
  ASSERT_EQ(Ioctl(ORVA_LBIOC_XDRIVE_INVENTORY_WIDE, &x), 0);
  EXPECT_EQ(x.compcode, 0);
  EXPECT_EQ(xdrives[0].serialValid, 1);
  EXPECT_EQ(std::string(xdrives[0].serial), "DRV0000001");
  EXPECT_EQ(std::string(xdrives[1].serial), "DRV0000002");
  EXPECT_EQ(xdrives[2].drive.address, 0);
  DdLibraryInfoRecord info{};
  ASSERT_EQ(Ioctl(ORVA_LBIOC_LIBRARY_INFO, &info), 0);
  EXPECT_EQ(info.slotToSlot, 1);
}

TEST_F(ChangerFixture, MovesAndTheirRefusals) {
  MakeChanger();
  OpenChanger();
  DdMoveRecord move{-1, 0, 1000, 500, 0, 0};
  ASSERT_EQ(Ioctl(ORVA_LBIOC_MOVE_MEDIUM, &move), 0);
  EXPECT_EQ(move.compcode, 0);
  EXPECT_EQ(target->DriveValue("d0", "cartridge"), "V0");
  EXPECT_EQ(target->ElementVolume("lib", 500), "V0");
  // The drive holds it: it must be unloaded before it can leave.
  move = {-1, 0, 500, 1000, 0, 0};
  EXPECT_NE(Ioctl(ORVA_LBIOC_MOVE_MEDIUM, &move), 0);
  // An empty source and a full destination.
  move = {-1, 0, 1000, 501, 0, 0};
  EXPECT_NE(Ioctl(ORVA_LBIOC_MOVE_MEDIUM, &move), 0);
  EXPECT_NE(move.compcode, 0);
  EXPECT_EQ(device->lastIoStatus.sense[12], 0x3B);
  EXPECT_EQ(device->lastIoStatus.sense[13], 0x0E);
  move = {-1, 0, 1001, 1002, 0, 0};
  EXPECT_NE(Ioctl(ORVA_LBIOC_MOVE_MEDIUM, &move), 0);
  EXPECT_EQ(device->lastIoStatus.sense[13], 0x0D);
  move = {-1, 0, 1001, 1000, 0, 2};  // invert above 1
  const size_t before = LibCdbs().size();
  EXPECT_EQ(Ioctl(ORVA_LBIOC_MOVE_MEDIUM, &move), DD_EINVAL);
  EXPECT_EQ(move.compcode, DD_CC_INVALID);
  EXPECT_EQ(LibCdbs().size(), before);
  // Exchange, position and audits.
  DdExchangeRecord exchange{-1, 0, 1001, 1002, 1001, 0};
  ASSERT_EQ(Ioctl(ORVA_LBIOC_EXCHANGE_MEDIUM, &exchange), 0);
  EXPECT_EQ(target->ElementVolume("lib", 1001), "V2");
  EXPECT_EQ(target->ElementVolume("lib", 1002), "V1");
  exchange.invert = 4;
  EXPECT_EQ(Ioctl(ORVA_LBIOC_EXCHANGE_MEDIUM, &exchange), DD_EINVAL);
  DdPositionRecord position{-1, 0, 1005, 0, {}};
  ASSERT_EQ(Ioctl(ORVA_LBIOC_POSITION, &position), 0);
  DdAuditRecord audit{-1, 0};
  ASSERT_EQ(Ioctl(ORVA_LBIOC_LIBRARY_AUDIT, &audit), 0);
  EXPECT_EQ(HexOf(LibCdbs().back().cdb).substr(0, 2), "07");
  audit.option = 2;  // no import/export ports
  EXPECT_EQ(Ioctl(ORVA_LBIOC_LIBRARY_AUDIT, &audit), DD_EINVAL);
  audit.option = 5;
  EXPECT_EQ(Ioctl(ORVA_LBIOC_LIBRARY_AUDIT, &audit), DD_EINVAL);
  // The import/export port of a changer without a method: nothing is sent.
  const size_t now = LibCdbs().size();
  DdExtendRetractRecord port{-1, 0, 10, 0};
  ASSERT_EQ(Ioctl(ORVA_LBIOC_EXTEND_RETRACT_IO_PT, &port), 0);
  EXPECT_EQ(port.compcode, 0);
  EXPECT_EQ(LibCdbs().size(), now);
}

TEST_F(ChangerFixture, RangeInventoryIsCappedAndKeepsTheCount) {
  MakeChanger();
  OpenChanger();
  DdSlotEntry slots[50] = {};
  DdRangeRecordWide range{-1, 2, 1000, 50, slots, {}};
  ASSERT_EQ(Ioctl(ORVA_LBIOC_LIBRARY_INVENTORY_RANGE_WIDE, &range), 0);
  EXPECT_EQ(range.count, 50);
  std::vector<SimCdb> cdbs = LibCdbs();
  ASSERT_GE(cdbs.size(), 2u);
  EXPECT_EQ(HexOf(cdbs[cdbs.size() - 2].cdb), "E70103E80000000A0000");
  EXPECT_EQ(HexOf(cdbs.back().cdb).substr(0, 12), "B81203E8000A");
  EXPECT_EQ(slots[9].address, 1009);
  EXPECT_EQ(slots[10].address, 0);
  range.elementType = 5;
  EXPECT_EQ(Ioctl(ORVA_LBIOC_LIBRARY_INVENTORY_RANGE_WIDE, &range), DD_EINVAL);
}

TEST_F(ChangerFixture, CountsComeFromElementStatusWhenModeSenseFails) {
  MakeChanger();
  SimFault fault;
  fault.opcode = 0x1A;
  fault.kind = SimFaultKind::kCheck;
  fault.keyBits = 0x05;
  fault.asc = 0x24;
  ASSERT_TRUE(target->Inject("lib", fault));
  OpenChanger();
  EXPECT_EQ(device->lb.slotCount, 10);
  EXPECT_EQ(device->lb.driveCount, 2);
  EXPECT_EQ(HexOf(LibCdbs().back().cdb).substr(0, 2), "B8");
}

TEST_F(ChangerFixture, MoreSlotsThanTheModelHasIsBadData) {
  SimChangerLayout layout;
  layout.slots = 97;  // model 81 has 96
  MakeChanger(layout);
  ASSERT_EQ(SimOpenDevice(device.get(), target.get(), "lib"), 0);
  device->lb.valid = 1;
  device->lb.slotCount = 97;
  device->lb.driveCount = 2;
  device->lb.transportCount = 1;
  InventoryArrays inv;
  EXPECT_EQ(Inventory(&inv), DD_EINVAL);
  EXPECT_EQ(inv.record.compcode, DD_CC_BAD_DATA);
}

TEST_F(ChangerFixture, RapidChangerMoves) {
  SimChangerLayout layout;
  layout.rapid = true;
  layout.drives = {"d0"};
  ASSERT_TRUE(target->AddDrive("d0", "Ultrium 2"));
  ASSERT_TRUE(target->AddChanger("lib", "Scalar 24", layout));
  for (int i = 1; i <= 6; ++i) {
    ASSERT_TRUE(target->CreateCartridge("R" + std::to_string(i)));
    ASSERT_TRUE(target->PutInElement("lib", static_cast<uint16_t>(i), "R" + std::to_string(i)));
  }
  ASSERT_EQ(SimOpenDevice(device.get(), target.get(), "lib"), 0);
  device->flags3 |= DD_FLAG3_RAPID_CHANGER;
  DdDevRow& row = dd_dev_table[device->tableIndex];
  const DdDevRow saved = row;
  row.modeSenseLength = 12;  // the media status page
  ASSERT_EQ(ds_lb_open(device.get()), 0);
  EXPECT_EQ(row.modeSelectLength, 8);
  DdMoveRecord move{-1, 0, 5, 0, 0, 0};
  ASSERT_EQ(Ioctl(ORVA_LBIOC_MOVE_MEDIUM, &move), 0);
  EXPECT_EQ(target->DriveValue("d0", "cartridge"), "R5");
  move = {-1, 0, 0, 3, 0, 0};  // the drive holds slot 5's cartridge
  EXPECT_EQ(Ioctl(ORVA_LBIOC_MOVE_MEDIUM, &move), DD_EINVAL);
  EXPECT_EQ(move.compcode, DD_CC_INVALID);
  move = {-1, 0, 1, 2, 0, 0};  // slot to slot
  EXPECT_EQ(Ioctl(ORVA_LBIOC_MOVE_MEDIUM, &move), DD_EINVAL);
  // The synthetic inventory.
  InventoryArrays inv;
  ASSERT_EQ(Inventory(&inv, 1, 6, 0), 0);
  EXPECT_EQ(inv.drives[0].full, 1);
  EXPECT_EQ(inv.slots[4].full, 0);
  EXPECT_EQ(inv.slots[3].full, 1);
  // Unload back into slot 5, then the drive is empty.
  ASSERT_TRUE(target->Insert("d0", ""));
  move = {-1, 0, 0, 5, 0, 0};
  ASSERT_EQ(Ioctl(ORVA_LBIOC_MOVE_MEDIUM, &move), 0);
  EXPECT_EQ(target->ElementVolume("lib", 5), "R5");
  EXPECT_EQ(Ioctl(ORVA_LBIOC_MOVE_MEDIUM, &move), DD_EINVAL);
  EXPECT_EQ(move.compcode, DD_SOURCE_EMPTY);
  row = saved;
}

// Element status data from the device, given directly.
class ElementData : public ::testing::Test {
 protected:
  void SetUp() override {
    dd_clear_device(&device);
    device.model = 81;
    device.tableIndex = dd_set_index(81);
    ds_lb_find_res_case(&device);
  }
  // A report of one page of `n` descriptors of `length` bytes.
  std::vector<uint8_t> Report(uint8_t type, int length, int n, bool tags = true) {
    std::vector<uint8_t> d(8 + 8 + static_cast<size_t>(length * n), 0);
    const int bytes = 8 + length * n;
    d[5] = static_cast<uint8_t>(bytes >> 16);
    d[6] = static_cast<uint8_t>(bytes >> 8);
    d[7] = static_cast<uint8_t>(bytes);
    d[8] = type;
    d[9] = tags ? 0x80 : 0;
    d[10] = static_cast<uint8_t>(length >> 8);
    d[11] = static_cast<uint8_t>(length);
    const int pageBytes = length * n;
    d[13] = static_cast<uint8_t>(pageBytes >> 16);
    d[14] = static_cast<uint8_t>(pageBytes >> 8);
    d[15] = static_cast<uint8_t>(pageBytes);
    for (int i = 0; i < n; ++i) {
      uint8_t* e = d.data() + 16 + i * length;
      e[1] = static_cast<uint8_t>(i + 1);
      e[2] = 0x09;
      std::memcpy(e + 12, "ABC123  ", 8);
    }
    return d;
  }
  int Parse(const std::vector<uint8_t>& data, DdSlotEntry* slots, int n) {
    DdInventoryRecordWide r{-1, 0, n, 0, 0, nullptr, slots, nullptr, nullptr};
    return ds_lb_return_user_inventory_info(ORVA_LBIOC_LIBRARY_INVENTORY_WIDE, &device, data.data(),
                                            static_cast<int32_t>(data.size()), &r);
  }
  dev_info device;
};

TEST_F(ElementData, BadReportsAreRefusedWith321) {
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
  };
  std::vector<uint8_t> zeroCount = Report(2, 60, 2);
  zeroCount[5] = zeroCount[6] = zeroCount[7] = 0;
  std::vector<uint8_t> zeroLength = Report(2, 60, 2);
  zeroLength[10] = zeroLength[11] = 0;
  std::vector<uint8_t> pastEnd = Report(2, 60, 2);
  pastEnd.resize(pastEnd.size() - 30);
  std::vector<uint8_t> longer = Report(2, 64, 2);  // case 81 expects at most 60
  std::vector<uint8_t> badType = Report(7, 60, 1);
  std::vector<uint8_t> tooMany = Report(2, 60, 97);
  const Case cases[] = {{"byte count 0", zeroCount},  {"descriptor length 0", zeroLength},
                        {"page past the data", pastEnd}, {"descriptor longer than expected", longer},
                        {"element type 7", badType},  {"more slots than the model", tooMany},
                        {"no header", {0, 0, 0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DdSlotEntry slots[2];
    std::memset(slots, 0x5A, sizeof(slots));
    device.lastIoStatus = last_io_status{};
    EXPECT_EQ(Parse(c.data, slots, 2), DD_EINVAL);
    EXPECT_EQ(device.lastIoStatus.compcode, DD_CC_BAD_DATA);
  }
}

TEST_F(ElementData, TagsSerialsAndCounts) {
  // A tag beginning with a blank is not returned.
  std::vector<uint8_t> data = Report(2, 60, 2);
  data[16 + 60 + 12] = ' ';
  DdSlotEntry slots[3];
  ASSERT_EQ(Parse(data, slots, 3), 0);
  EXPECT_EQ(slots[0].tagValid, 1);
  EXPECT_EQ(slots[1].tagValid, 0);
  EXPECT_EQ(std::string(slots[1].tag, 36), std::string(36, ' '));
  EXPECT_EQ(slots[2].address, 0);
  // Fewer entries than reported: never past the caller's count.
  DdSlotEntry one[2];
  std::memset(one, 0x77, sizeof(one));
  ASSERT_EQ(Parse(Report(2, 60, 2), one, 1), 0);
  EXPECT_EQ(one[0].address, 1);
  EXPECT_EQ(one[1].address, 0x7777);
  // Import/export ports: the rest of the caller's entries are zeros even
  // when some are reported.
  std::vector<uint8_t> ie = Report(3, 60, 1);
  DdIeEntry ports[3];
  std::memset(ports, 0x66, sizeof(ports));
  DdInventoryRecordWide r{-1, 0, 0, 3, 0, nullptr, nullptr, ports, nullptr};
  ASSERT_EQ(ds_lb_return_user_inventory_info(ORVA_LBIOC_LIBRARY_INVENTORY_WIDE, &device, ie.data(),
                                             static_cast<int32_t>(ie.size()), &r),
            0);
  EXPECT_EQ(ports[0].address, 1);
  EXPECT_EQ(device.lb.first_ee_address, 1);
  DdIeEntry zero{};
  EXPECT_EQ(std::memcmp(&ports[1], &zero, sizeof(zero)), 0);
  EXPECT_EQ(std::memcmp(&ports[2], &zero, sizeof(zero)), 0);
  // The element count of a report.
  DdElementCountRecord counts;
  std::memset(&counts, 0x11, sizeof(counts));
  ASSERT_EQ(ds_lb_return_user_inventory_info(ORVA_LBIOC_RETURN_ELEMENT_COUNT, &device, data.data(),
                                             static_cast<int32_t>(data.size()), &counts),
            0);
  EXPECT_EQ(counts.slots, 2);
  EXPECT_EQ(counts.drives, 0);
  // A model whose case has no serial offset: "NONE" for every drive.
  device.model = 87;
  device.tableIndex = dd_set_index(87);
  ds_lb_find_res_case(&device);
  std::vector<uint8_t> drives = Report(4, 84, 2);
  DdXDriveEntry x[2];
  ASSERT_EQ(ds_lb_set_Xdrive_inventory_info(drives.data() + 16, 84, 2, true, 2, x, &device), 0);
  EXPECT_EQ(std::string(x[0].serial), "NONE");
  EXPECT_EQ(x[0].serialValid, 0);
  EXPECT_EQ(std::string(x[1].serial), "NONE");
}

TEST(DdElementTables, ResolutionCasesAndStateMaps) {
  EXPECT_EQ(lb_res_unique_count, 51);
  dev_info device;
  dd_clear_device(&device);
  device.model = 1234;
  ds_lb_find_res_case(&device);
  EXPECT_EQ(device.lb.current_res_case.model, 1234);  // the last row serves every other model
  EXPECT_EQ(device.lb.current_res_case.driveLength, 60);
  EXPECT_EQ(device.lb.res_case_set, 1);
  int entries = 0;
  const DdAsMapEntry* map = ds_lb_find_as_map("lb_hp_dlt_as_map", &entries);
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(entries, 17);
  EXPECT_EQ(map[16].state, 0x400000u);
  // Every map a device-table row names exists.
  for (int i = 0; i < DD_DEV_TABLE_ROWS; ++i)
    if (dd_dev_table[i].asMap != nullptr) {
      SCOPED_TRACE(dd_dev_table[i].asMap);
      EXPECT_NE(ds_lb_find_as_map(dd_dev_table[i].asMap, &entries), nullptr);
    }
}

TEST_F(ChangerFixture, RemoteOpenCloseAndRequests) {
  MakeChanger();
  SimInitiator* initiator = target->Initiator("lib", "MOVER");
  int handle = -1;
  VekRemoteOpenRecord open{initiator, 8, 2, 0, "LIB0", &handle, &SimScsiTarget::Execute};
  // A request and a trace before any open.
  DdElementCountRecord counts{};
  EXPECT_EQ(VekRemoteIoctl(initiator, 5, ORVA_LBIOC_RETURN_ELEMENT_COUNT, &counts, &SimScsiTarget::Execute), 1);
  uint8_t trace[60] = {};
  EXPECT_EQ(VekRemoteIoctl(nullptr, 5, ORVA_DDIOC_TRACE, trace, nullptr), 0);
  ASSERT_EQ(VekRemoteOpen(open), 0);
  EXPECT_EQ(handle, 0);
  int again = -1;
  open.handle = &again;
  EXPECT_EQ(VekRemoteOpen(open), 4);
  EXPECT_EQ(again, 0);
  ASSERT_EQ(VekRemoteIoctl(initiator, handle, ORVA_LBIOC_RETURN_ELEMENT_COUNT, &counts, &SimScsiTarget::Execute), 0);
  EXPECT_EQ(counts.slots, 10);
  // A device type of 2 sends nothing; a model without a device-table row
  // is refused.
  const size_t before = LibCdbs().size();
  VekRemoteOpenRecord optical = open;
  optical.deviceType = 2;
  EXPECT_EQ(VekRemoteOpen(optical), 1);
  EXPECT_EQ(LibCdbs().size(), before);
  ASSERT_TRUE(target->AddDrive("t39", "5525ES"));
  VekRemoteOpenRecord noRow{target->Initiator("t39"), 1, 0, 0, "T39", &again, &SimScsiTarget::Execute};
  EXPECT_EQ(VekRemoteOpen(noRow), 1);
  // Up to 128 devices, then 1; a closed slot is the next one taken.
  for (int i = 1; i < VEK_REMOTE_SLOTS; ++i) {
    VekRemoteOpenRecord more = open;
    std::snprintf(more.identifier, sizeof(more.identifier), "LIB%d", i);
    more.handle = &again;
    ASSERT_EQ(VekRemoteOpen(more), 0) << i;
    ASSERT_EQ(again, i);
  }
  VekRemoteOpenRecord last = open;
  std::snprintf(last.identifier, sizeof(last.identifier), "LIB-EXTRA");
  EXPECT_EQ(VekRemoteOpen(last), 1);
  EXPECT_EQ(VekRemoteClose(200), 1);
  EXPECT_EQ(VekRemoteClose(7), 0);
  EXPECT_EQ(VekRemoteClose(7), 0);  // already free
  last.handle = &again;
  ASSERT_EQ(VekRemoteOpen(last), 0);
  EXPECT_EQ(again, 7);
}

TEST_F(ChangerFixture, AChangerBehindADataMoverOpensThroughThePlugIn) {
  MakeChanger();
  fakespi::FakeStoragePlugin plugin(SPI_TYPE_NAS);
  plugin.AttachScsiTarget(target.get());
  plugin.AddScsiDevice("mc0", "lib", 3, 0);
  SpiFuncs* f = spiGetFuncs(SPI_TYPE_NAS);
  ASSERT_NE(f, nullptr);
  ASSERT_NE(f->spiRemoteIoctl, nullptr);
  void* session = nullptr;
  SpiConnection c{"127.0.0.1", "ndmp", "x", 10000};
  ASSERT_EQ(f->spiSessInit(spiGetHandle(SPI_TYPE_NAS), &session, 0, &c), 0);
  EXPECT_EQ(f->spiScsiOpen(session, "unknown"), fakespi::kUnknownDevice);
  ASSERT_EQ(f->spiScsiOpen(session, "mc0"), 0);
  int id = -1, lun = -1;
  ASSERT_EQ(f->spiGetScsiState(session, &id, &lun), 0);
  EXPECT_EQ(id, 3);
  int handle = -1;
  VekRemoteOpenRecord open{session, 8, static_cast<uint8_t>(id), static_cast<uint8_t>(lun), "mc0", &handle,
                           f->spiRemoteIoctl};
  ASSERT_EQ(VekRemoteOpen(open), 0);
  DdMoveRecord move{-1, 0, 1000, 501, 0, 0};
  ASSERT_EQ(VekRemoteIoctl(session, handle, ORVA_LBIOC_MOVE_MEDIUM, &move, f->spiRemoteIoctl), 0);
  EXPECT_EQ(target->DriveValue("d1", "cartridge"), "V0");
  EXPECT_GE(plugin.Calls(22), 2);
  EXPECT_EQ(VekRemoteClose(handle), 0);
  EXPECT_EQ(f->spiScsiClose(session), 0);
  EXPECT_EQ(f->spiSessTerm(session), 0);
}

struct SenseCase {
  const char* name;
  const char* product;
  uint8_t type;
  std::vector<uint8_t> sense;
  int result;
  int condition;
};

TEST(DdSense, InterpretSenseData) {
  auto fixed = [](uint8_t byte2, uint8_t asc, uint8_t ascq) {
    std::vector<uint8_t> s(32, 0);
    s[0] = 0x70;
    s[2] = byte2;
    s[12] = asc;
    s[13] = ascq;
    return s;
  };
  const SenseCase cases[] = {
      {"nothing to decode", "Ultrium 2", 1, fixed(0, 0, 0), 2, 200},
      {"filemark on the default tape table", "SDX-700C", 1, fixed(0x80, 0x00, 0x01), 0, 409},
      {"unknown product", "NOSUCHDEVICE", 1, fixed(0x03, 0x11, 0x00), 0, 0},
      {"device type 5", "Ultrium 2", 5, fixed(0x03, 0x11, 0x00), 1, -1},
      {"no sense bytes", "Ultrium 2", 1, {}, 1, -1},
  };
  for (const SenseCase& c : cases) {
    SCOPED_TRACE(c.name);
    VekDecodeSense request{c.product, c.type, c.sense.data(), static_cast<int32_t>(c.sense.size()), -1};
    EXPECT_EQ(InterpretSenseData(&request), c.result);
    EXPECT_EQ(request.condition, c.condition);
  }
  EXPECT_EQ(InterpretSenseData(nullptr), 1);
}

}  // namespace
}  // namespace zoztest
