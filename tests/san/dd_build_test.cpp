// The command table, CDB building, command data and time-outs of the
// device-driver code, on device records bound to the simulated target.
#include "tests/san/dd_fixture.h"

namespace zoztest {
namespace {

TEST(DdCommandTable, RowsAreTheirOwnNumbers) {
  for (int i = 0; i < DD_COMMAND_COUNT; ++i) {
    EXPECT_EQ(dd_cmd_table[i].number, i);
    const int length = dd_cmd_table[i].cdbLength;
    EXPECT_TRUE(length == 6 || length == 10 || length == 12) << i;
    const int direction = dd_cmd_table[i].direction;
    EXPECT_TRUE(direction == 0 || direction == 2 || direction == 4) << i;
  }
  EXPECT_EQ(dd_cmd_table[DD_LOAD_DISPLAY].opcode, 0xC0);
  EXPECT_EQ(dd_cmd_table[DD_EXCHANGE_MEDIUM].opcode, 0xA6);
}

// A device record of a model, not bound to any target: the builder alone.
struct Built {
  int rc;
  uint8_t cdb[16];
};

Built Build(dev_info* d, int model, int command, void* arg) {
  dd_clear_device(d);
  d->model = model;
  d->tableIndex = dd_set_index(model);
  d->arg = arg;
  Built b{};
  b.rc = dd_build_cdb(b.cdb, d, command);
  return b;
}

std::string Hex(const uint8_t* p, int n) { return HexOf(std::vector<uint8_t>(p, p + n)); }

TEST(DdBuildCdb, CasesByCommandAndModel) {
  auto d = std::make_unique<dev_info>();
  DdSpaceArg space{1, 2};
  DdStartStopArg start300{0x300}, start400{0x400};
  DdBlockIdArg block{0x01020304};
  DdCountArg three{3};
  DdByteArg one{1};
  DdMoveArg move{0x01, 0x0010, 0x1000, 0x0100, 1};
  DdReserveArg whole{0, 0, 0, nullptr};
  struct Case {
    const char* what;
    int model;
    int command;
    void* arg;
    int rc;
    const char* cdb;  // the first bytes expected
  } cases[] = {
      {"space filemarks, QIC model 36", 36, DD_SPACE, &space, 0, "110100000280"},
      {"space filemarks, Ultrium", 58, DD_SPACE, &space, 0, "110100000200"},
      {"start 300h becomes start on model 201", 201, DD_START_STOP_UNIT, &start300, 0, "1B0000000100"},
      {"start 300h on model 190", 190, DD_START_STOP_UNIT, &start300, 0, "1B0000000300"},
      {"start 400h is refused", 201, DD_START_STOP_UNIT, &start400, 2, ""},
      {"locate with bits on model 65", 65, DD_LOCATE, &block, 0, "2B0400010203040000"},
      {"read position bits on model 65", 65, DD_READ_POSITION, nullptr, 0, "340100"},
      {"write filemarks", 58, DD_WRITE_FILEMARK, &three, 0, "100000000300"},
      {"write setmarks", 58, DD_WRITE_SETMARK, &three, 0, "100200000300"},
      {"erase is long", 58, DD_ERASE, nullptr, 0, "190100000000"},
      {"load", 58, DD_LOAD, &one, 0, "1B0000000100"},
      {"request sense asks the row's length", 58, DD_REQUEST_SENSE, nullptr, 0, "030000001600"},
      {"mode sense without argument, Ultrium", 58, DD_MODE_SENSE, nullptr, 0, "1A000F001C00"},
      {"mode sense on model 22 keeps byte 2", 22, DD_MODE_SENSE, nullptr, 0, "1A0000000C00"},
      {"mode sense bits on model 28", 28, DD_MODE_SENSE, nullptr, 0, "1A103F000C00"},
      {"mode select, page format", 58, DD_MODE_SELECT, nullptr, 0, "151000001C00"},
      {"mode select on model 22", 22, DD_MODE_SELECT, nullptr, 0, "150000000D00"},
      {"load display of a 17-byte model", 65, DD_LOAD_DISPLAY, &one, 0, "060000001100"},
      {"load display of a 24-byte model", 58, DD_LOAD_DISPLAY, &one, 0, "C00000001800"},
      {"move medium with transport", 79, DD_MOVE_MEDIUM, &move, 0, "A50000101000010000000101"},
      {"move medium without transport", 76, DD_MOVE_MEDIUM, &move, 0, "A50000001000010000000101"},
      {"reserve of the whole unit", 58, DD_RESERVE, &whole, 0, "160000000000"},
      {"reserve on a model that has none", 89, DD_RESERVE, &whole, 3, ""},
      {"read without an argument", 58, DD_READ, nullptr, 1, ""},
      {"read block limits is not built", 58, DD_READ_BLOCK_LIMITS, nullptr, 2, ""},
      {"send diagnostics is not built", 58, DD_SEND_DIAGNOSTICS, nullptr, 2, ""},
  };
  for (const Case& c : cases) {
    Built b = Build(d.get(), c.model, c.command, c.arg);
    EXPECT_EQ(b.rc, c.rc) << c.what;
    if (c.rc != 0) {
      EXPECT_EQ(d->lastIoStatus.status, c.rc) << c.what;
      EXPECT_EQ(d->lastIoStatus.compcode, DD_CC_INVALID) << c.what;
      continue;
    }
    const int n = static_cast<int>(std::strlen(c.cdb)) / 2;
    EXPECT_EQ(Hex(b.cdb, n), c.cdb) << c.what;
  }
}

TEST(DdBuildCdb, LunGoesIntoByteOneUnlessTheDeviceSaysNot) {
  auto d = std::make_unique<dev_info>();
  dd_clear_device(d.get());
  d->model = 58;
  d->tableIndex = dd_set_index(58);
  d->lun = 2;
  uint8_t cdb[16] = {};
  ASSERT_EQ(dd_build_cdb(cdb, d.get(), DD_TEST_UNIT_READY), 0);
  EXPECT_EQ(cdb[1], 0x40);
  d->noLunInCdb = 1;
  std::memset(cdb, 0, sizeof(cdb));
  ASSERT_EQ(dd_build_cdb(cdb, d.get(), DD_TEST_UNIT_READY), 0);
  EXPECT_EQ(cdb[1], 0x00);
}

TEST(DdBuildCdb, ReservationWithExtentsOfModel142) {
  auto d = std::make_unique<dev_info>();
  dd_clear_device(d.get());
  d->model = 142;
  d->tableIndex = dd_set_index(142);
  DdReserveArg r{};
  dd_set_reserve_arg(d.get(), &r);
  EXPECT_EQ(r.extent, 1);
  EXPECT_EQ(r.extentFormat, 1);
  EXPECT_EQ(r.count, 2);
  EXPECT_EQ(Hex(r.extents, 12), "00000004000100000090000B");
  d->arg = &r;
  uint8_t cdb[16] = {};
  ASSERT_EQ(dd_build_cdb(cdb, d.get(), DD_RESERVE), 0);
  EXPECT_EQ(Hex(cdb, 6), "16010000" "0C00");
  std::memcpy(d->cdb_p, cdb, 16);
  int32_t length = 0;
  uint8_t* buffer = nullptr;
  dd_setup_cmd_data(d.get(), &length, &buffer, DD_RESERVE);
  EXPECT_EQ(length, 12);
  EXPECT_EQ(buffer, d->reserveExtents);
  // An extent list in the wrong form for the model's reservation type.
  r.extentFormat = 0;
  EXPECT_EQ(dd_build_cdb(cdb, d.get(), DD_RESERVE), 1);
  // Other models reserve the whole unit.
  d->model = 58;
  dd_set_reserve_arg(d.get(), &r);
  EXPECT_EQ(r.extent, 0);
  EXPECT_EQ(r.extents, nullptr);
}

TEST(DdBuildCdb, MediumScanStopsAtTheLastBlock) {
  auto d = std::make_unique<dev_info>();
  dd_clear_device(d.get());
  d->model = 200;
  d->tableIndex = dd_set_index(200);
  // Last logical block 1000; the scan starts 10 blocks before it.
  d->capacityData[2] = 0x03;
  d->capacityData[3] = 0xE8;
  DdScanArg scan{{0, 0, 0}, 990};
  d->arg = &scan;
  uint8_t cdb[16] = {};
  ASSERT_EQ(dd_build_cdb(cdb, d.get(), DD_MEDIUM_SCAN), 0);
  EXPECT_EQ(Hex(cdb, 10), "3800000003DE00000800");
  EXPECT_EQ(Hex(d->scanParam, 8), "000000040000000B");
  // Far from the end the scan covers 8000h blocks.
  scan.start = 5;
  d->capacityData[1] = 0x10;
  ASSERT_EQ(dd_build_cdb(cdb, d.get(), DD_MEDIUM_SCAN), 0);
  EXPECT_EQ(Hex(d->scanParam + 4, 4), "00008000");
}

TEST(DdBuildCdb, ModelsWithoutARowHaveNoIndex) {
  for (int model : {39, 40, 84, -1, 19, 207}) EXPECT_EQ(dd_set_index(model), -1) << model;
  auto d = std::make_unique<dev_info>();
  dd_clear_device(d.get());
  d->model = 40;
  dd_initialize_device_info(d.get());
  EXPECT_EQ(d->tableIndex, -1);
  EXPECT_EQ(d->magicHead, DD_MAGIC_HEAD);
  EXPECT_STREQ(d->endText, "orvadd end dev_info>>>>>>");
  // Commands that need the row refuse such a device instead of reading past the table.
  uint8_t cdb[16] = {};
  EXPECT_EQ(dd_build_cdb(cdb, d.get(), DD_REQUEST_SENSE), 1);
  EXPECT_EQ(dd_build_cdb(cdb, d.get(), DD_MODE_SELECT), 1);
}

TEST(DdTimeout, ByCommandHeldBetweenTwoMinutesAndEightHours) {
  auto d = std::make_unique<dev_info>();
  dd_clear_device(d.get());
  d->model = 58;
  d->tableIndex = dd_set_index(58);
  ASSERT_GE(d->tableIndex, 0);
  DdDevRow& row = dd_dev_table[d->tableIndex];
  const DdDevRow saved = row;
  d->fileMarkCount = 3;
  EXPECT_EQ(dd_get_cmd_timeout(d.get(), DD_WRITE_FILEMARK), 930);
  EXPECT_EQ(dd_get_cmd_timeout(d.get(), DD_SPACE), 28800);
  EXPECT_EQ(dd_get_cmd_timeout(d.get(), DD_ERASE), 18000);
  EXPECT_EQ(dd_get_cmd_timeout(d.get(), DD_REQUEST_SENSE), 150);
  EXPECT_EQ(dd_get_cmd_timeout(d.get(), DD_MODE_SELECT), 600);
  EXPECT_EQ(dd_get_cmd_timeout(d.get(), DD_INQUIRY), 120);
  row.timeouts[DD_TO_REWIND] = 60;
  row.timeouts[DD_TO_READ_WRITE] = 40000;
  EXPECT_EQ(dd_get_cmd_timeout(d.get(), DD_REWIND), 120);
  EXPECT_EQ(dd_get_cmd_timeout(d.get(), DD_READ), 28800);
  row = saved;
  // A changer row's small values count as two minutes.
  d->model = 109;
  d->tableIndex = dd_set_index(109);
  EXPECT_EQ(dd_get_cmd_timeout(d.get(), DD_RESERVE), 120);
  EXPECT_EQ(dd_get_cmd_timeout(d.get(), DD_READ_ELEMENT_STATUS), 1800);
}

// Commands sent through the executor to the simulated drive: the CDB the
// drive saw, the direction flag and the data.
TEST_F(DriveFixture, CdbsAndDirectionFlagsReachTheDrive) {
  OpenDrive();
  EXPECT_EQ(device->model, 58);
  device->blockSize = 512;
  ASSERT_EQ(Command(DD_MODE_SENSE), 0);
  ASSERT_EQ(Command(DD_MODE_SELECT), 0);
  std::string data(3 * 512, 'x');
  DdRwArg rw{static_cast<int32_t>(data.size()), reinterpret_cast<uint8_t*>(data.data()), 0, 3};
  ASSERT_EQ(Command(DD_WRITE, &rw), 0) << io().compcode;
  ASSERT_EQ(Command(DD_REWIND), 0);
  std::string back(3 * 512, '\0');
  DdRwArg rd{static_cast<int32_t>(back.size()), reinterpret_cast<uint8_t*>(back.data()), 0, 3};
  ASSERT_EQ(Command(DD_READ, &rd), 0) << io().compcode;
  EXPECT_TRUE(back == data);
  DdDisplayRecord display{};
  display.control = 0x20;
  std::memcpy(display.message, "MOUNT VOL001    ", 16);
  ASSERT_EQ(Command(DD_LOAD_DISPLAY, &display), 0);

  std::vector<SimCdb> cdbs = Cdbs();
  ASSERT_GE(cdbs.size(), 8u);
  // INQUIRY, TEST UNIT READY (the unit attention), then the commands above.
  struct Want {
    const char* cdb;
    int flag;
    int length;
  } want[] = {
      {"1A000F001C00", 1, 28}, {"151000001C00", 2, 28}, {"0A0100000300", 2, 1536},
      {"010000000000", 1, 0},  {"080100000300", 1, 1536}, {"C00000001800", 2, 24},
  };
  for (size_t i = 0; i < 6; ++i) {
    const SimCdb& c = cdbs[cdbs.size() - 6 + i];
    EXPECT_EQ(HexOf(c.cdb), want[i].cdb) << i;
    EXPECT_EQ(c.flag, want[i].flag) << want[i].cdb;
    EXPECT_EQ(c.dataLength, want[i].length) << want[i].cdb;
  }
  EXPECT_EQ(target->DriveValue("d0", "display"), "8020000000001000" + HexOf({'M', 'O', 'U', 'N', 'T', ' ', 'V', 'O', 'L',
                                                                             '0', '0', '1', ' ', ' ', ' ', ' '}));
  // MODE SELECT sends the sensed data with the header cleared, buffered mode
  // set and the block length of the device.
  EXPECT_EQ(device->modeSelectData[0], 0);
  EXPECT_EQ(device->modeSelectData[2] & 0x90, 0x10);
  EXPECT_EQ(device->modeSelectData[11], 0x00);
  EXPECT_EQ(device->modeSelectData[10], 0x02);
  EXPECT_EQ(target->DriveValue("d0", "blocksize"), "512");
}

TEST_F(DriveFixture, ReadWithBlockSize512AndThreeBlocks) {
  OpenDrive();
  device->blockSize = 512;
  std::string buffer(1536, '\0');
  DdRwArg rd{1536, reinterpret_cast<uint8_t*>(buffer.data()), 0, 3};
  device->arg = &rd;
  uint8_t cdb[16] = {};
  ASSERT_EQ(dd_build_cdb(cdb, device.get(), DD_READ), 0);
  EXPECT_EQ(HexOf(std::vector<uint8_t>(cdb, cdb + 6)), "080100000300");
  device->arg = nullptr;
}

}  // namespace
}  // namespace zoztest
