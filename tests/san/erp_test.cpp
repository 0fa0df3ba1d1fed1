// Error recovery: the sense tables, the action tables and the recovery
// steps, on the simulated drive and, for the matcher and the changer
// actions, on their own.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/san/dd_fixture.h"

namespace zoztest {
namespace {

SimFault Check(int opcode, uint8_t keyBits, uint8_t asc, uint8_t ascq, int count = 1) {
  SimFault f;
  f.opcode = opcode;
  f.count = count;
  f.kind = SimFaultKind::kCheck;
  f.keyBits = keyBits;
  f.asc = asc;
  f.ascq = ascq;
  return f;
}

int Count(const std::vector<SimCdb>& cdbs, uint8_t opcode, size_t from = 0) {
  int n = 0;
  for (size_t i = from; i < cdbs.size(); ++i) n += cdbs[i].cdb[0] == opcode;
  return n;
}

TEST_F(DriveFixture, AReadMeetingAFilemarkEndsWithFilemarkCompletion) {
  OpenDrive();
  ASSERT_EQ(Write("first record"), 0);
  DdCountArg one{1};
  ASSERT_EQ(Command(DD_WRITE_FILEMARK, &one), 0);
  ASSERT_EQ(Write("after the mark"), 0);
  ASSERT_EQ(Command(DD_REWIND), 0);
  EXPECT_EQ(target->Records("VOL001"), (std::vector<std::string>{"first record", "FM", "after the mark"}));

  std::string buffer(100, '\0');
  DdRwArg rd{100, reinterpret_cast<uint8_t*>(buffer.data()), 0, 0};
  // A record shorter than asked for, in variable mode: the length mismatch
  // is reported with the residual count, and the data arrive.
  EXPECT_EQ(Command(DD_READ, &rd), 0);
  EXPECT_EQ(io().compcode, DD_CC_WRONG_LENGTH);
  EXPECT_EQ(io().info_valid, 1);
  EXPECT_EQ(io().info_bytes, 88u);
  EXPECT_EQ(buffer.substr(0, 12), "first record");
  // Then the filemark: nothing is transferred, return code 0, status 0, 409.
  size_t before = Cdbs().size();
  EXPECT_EQ(Command(DD_READ, &rd), 0);
  EXPECT_EQ(io().status, 0);
  EXPECT_EQ(io().compcode, DD_CC_FILEMARK);
  EXPECT_TRUE(device->eventFlags & DD_EVENT_FILEMARK);
  EXPECT_EQ(Cdbs().size() - before, 1u);  // no repositioning
  EXPECT_EQ(target->DriveValue("d0", "position"), "2");
}

TEST_F(DriveFixture, AFixedBlockReadThatCrossesAFilemarkSpacesBackOverIt) {
  OpenDrive();
  device->blockSize = 16;
  ASSERT_EQ(Command(DD_MODE_SENSE), 0);
  ASSERT_EQ(Command(DD_MODE_SELECT), 0);
  std::string two(32, 'b');
  DdRwArg wr{32, reinterpret_cast<uint8_t*>(two.data()), 0, 2};
  ASSERT_EQ(Command(DD_WRITE, &wr), 0);
  DdCountArg one{1};
  ASSERT_EQ(Command(DD_WRITE_FILEMARK, &one), 0);
  ASSERT_EQ(Command(DD_REWIND), 0);
  std::string buffer(64, '\0');
  DdRwArg rd{64, reinterpret_cast<uint8_t*>(buffer.data()), 0, 4};
  size_t before = Cdbs().size();
  EXPECT_EQ(Command(DD_READ, &rd), 0);
  EXPECT_EQ(io().compcode, DD_CC_FILEMARK);
  std::vector<SimCdb> cdbs = Cdbs();
  ASSERT_EQ(cdbs.size() - before, 2u);
  // The residual (2 blocks) differs from the length the READ asked for (4):
  // the drive is put back before the filemark.
  EXPECT_EQ(HexOf(cdbs.back().cdb), "1101FFFFFF00");
  EXPECT_EQ(target->DriveValue("d0", "position"), "2");
  EXPECT_EQ(buffer.substr(0, 32), two);
  EXPECT_EQ(io().info_bytes, 2u * 16u);  // residual blocks times the block size
}

TEST_F(DriveFixture, TapeActionTwelveWaitsUntilTheDriveIsReadyAndRetries) {
  OpenDrive();
  ASSERT_TRUE(target->Inject("d0", Check(0x0A, 0x02, 0x04, 0x01)));
  ASSERT_TRUE(target->Inject("d0", Check(0x00, 0x02, 0x04, 0x01, 5)));
  size_t before = Cdbs().size();
  ClockSpeed(4000);
  int64_t start = pkMonotonicMs();
  EXPECT_EQ(Write("data once ready"), 0);
  EXPECT_EQ(io().compcode, DD_CC_RECOVERED);
  EXPECT_EQ(io().status, 0);
  std::vector<SimCdb> cdbs = Cdbs();
  EXPECT_EQ(Count(cdbs, 0x00, before), 6);  // five not ready, then ready
  EXPECT_EQ(Count(cdbs, 0x0A, before), 2);  // the write and its retry
  EXPECT_GE(pkMonotonicMs() - start, 50 * 1000);  // ten seconds between tries
  EXPECT_EQ(target->Records("VOL001"), std::vector<std::string>{"data once ready"});
  EXPECT_EQ(device->iorbFree, 3);
  EXPECT_EQ(device->flags & DD_FLAG_ERP_MODE, 0);
}

TEST_F(DriveFixture, SenseAsTheDriveGivesItEndsAsItsActionSays) {
  SimCartridge small;
  small.capacity = 100;
  small.earlyWarning = 40;
  OpenDrive("Ultrium 2", small);
  // Past the early warning: the block is written, end of medium is noted.
  ASSERT_EQ(Write(std::string(30, 'a')), 0);
  EXPECT_EQ(Write(std::string(30, 'b')), 0);
  EXPECT_EQ(io().compcode, DD_CC_END_OF_MEDIUM);
  EXPECT_EQ(io().status, 0);
  EXPECT_TRUE(device->eventFlags & DD_EVENT_EOV);
  EXPECT_EQ(target->Records("VOL001").size(), 2u);
  // At the physical end the block is not written.
  EXPECT_EQ(Write(std::string(60, 'c')), DD_EIO);
  EXPECT_EQ(io().compcode, 400);
  EXPECT_EQ(target->Records("VOL001").size(), 2u);
  // End of data on a read.
  std::string buffer(64, '\0');
  DdRwArg rd{64, reinterpret_cast<uint8_t*>(buffer.data()), 0, 0};
  EXPECT_EQ(Command(DD_READ, &rd), DD_EIO);
  EXPECT_EQ(io().compcode, DD_CC_BLANK);
  // A failed drive: a hardware error, logged and not recovered.
  SimFault failed;
  failed.kind = SimFaultKind::kFailedDrive;
  failed.count = 2;
  ASSERT_TRUE(target->Inject("d0", failed));
  EXPECT_EQ(Command(DD_REWIND), DD_EIO);
  EXPECT_EQ(io().compcode, 305);
  EXPECT_EQ(io().sense[12], 0x44);
  EXPECT_EQ(io().num_sense, 32);
}

TEST_F(DriveFixture, NoCartridgeWriteProtectionAndUnitAttention) {
  ASSERT_TRUE(target->AddDrive("d0", "Ultrium 2"));
  SimCartridge locked;
  locked.writeProtected = true;
  ASSERT_TRUE(target->CreateCartridge("RO0001", locked));
  ASSERT_EQ(SimOpenDevice(device.get(), target.get(), "d0"), 0);
  EXPECT_EQ(Command(DD_TEST_UNIT_READY), DD_EBUSY);
  EXPECT_EQ(io().compcode, DD_CC_NOT_READY);
  ASSERT_TRUE(target->Insert("d0", "RO0001"));
  // The load's unit attention: mode data are sensed and selected again, and
  // the command still fails for the application to repeat it.
  size_t before = Cdbs().size();
  EXPECT_EQ(Command(DD_TEST_UNIT_READY), DD_EIO);
  EXPECT_EQ(io().compcode, 210);
  std::vector<SimCdb> cdbs = Cdbs();
  EXPECT_EQ(Count(cdbs, 0x1A, before), 1);
  EXPECT_EQ(Count(cdbs, 0x15, before), 1);
  EXPECT_EQ(Command(DD_TEST_UNIT_READY), 0);
  EXPECT_EQ(Write("refused"), 3);
  EXPECT_EQ(io().compcode, 407);
  EXPECT_TRUE(target->Records("RO0001").empty());
  // A reset: unit attention 29/00, with the drive reset and re-reserved.
  ASSERT_TRUE(target->Reset("d0"));
  before = Cdbs().size();
  EXPECT_EQ(Command(DD_TEST_UNIT_READY), DD_EIO);
  EXPECT_EQ(io().compcode, 210);
  EXPECT_EQ(Count(Cdbs(), 0x16, before), 1);
  EXPECT_TRUE(device->flags & DD_FLAG_RESERVED);
}

TEST_F(DriveFixture, TheLoaderStackLoadsTheNextCartridge) {
  ASSERT_TRUE(target->AddDrive("d0", "Ultrium 2"));
  ASSERT_TRUE(target->CreateCartridge("A00001"));
  ASSERT_TRUE(target->CreateCartridge("A00002"));
  ASSERT_TRUE(target->SetLoaderStack("d0", {"A00001", "A00002"}));
  ASSERT_EQ(SimOpenDevice(device.get(), target.get(), "d0"), 0);
  DdByteArg load{1}, unload{0};
  ASSERT_EQ(Command(DD_LOAD, &load), 0);
  EXPECT_EQ(target->DriveValue("d0", "cartridge"), "A00001");
  ASSERT_EQ(Command(DD_LOAD, &unload), 0);
  ASSERT_EQ(Command(DD_LOAD, &load), 0);
  EXPECT_EQ(target->DriveValue("d0", "cartridge"), "A00002");
  // Prevented medium removal refuses the unload.
  DdByteArg prevent{1};
  ASSERT_EQ(Command(DD_PREVENT_ALLOW, &prevent), 0);
  EXPECT_NE(Command(DD_LOAD, &unload), 0);
  EXPECT_EQ(target->DriveValue("d0", "cartridge"), "A00002");
}

TEST_F(DriveFixture, TwoRecordsOfOneDriveSeeOneMedium) {
  OpenDrive();
  ASSERT_EQ(Write("from the first"), 0);
  auto second = std::make_unique<dev_info>();
  ASSERT_EQ(SimOpenDevice(second.get(), target.get(), "d0", "I1"), 0);
  second->arg = nullptr;
  ASSERT_EQ(dd_scsi_cmd(second.get(), DD_REWIND, 2), 0);
  std::string buffer(14, '\0');
  DdRwArg rd{14, reinterpret_cast<uint8_t*>(buffer.data()), 0, 0};
  second->arg = &rd;
  EXPECT_EQ(dd_scsi_cmd(second.get(), DD_READ, 2), 0);
  EXPECT_EQ(buffer, "from the first");
  // Locate and read position, with a locate that lands elsewhere.
  DdBlockIdArg block{1};
  ASSERT_EQ(Command(DD_LOCATE, &block), 0);
  ASSERT_EQ(Command(DD_READ_POSITION), 0);
  EXPECT_EQ(device->readPosition[7], 1);
  SimFault astray;
  astray.kind = SimFaultKind::kLocateElsewhere;
  astray.value = 1;
  block.blockId = 0;
  ASSERT_TRUE(target->Inject("d0", astray));
  ASSERT_EQ(Command(DD_LOCATE, &block), 0);
  EXPECT_EQ(target->DriveValue("d0", "position"), "1");
}

// A helper that answers from a script, for the recovery steps alone.
struct HelperDoubleForTest {
  static std::vector<int> requests;
  static int failRetries;
  static int Call(dev_info*, int request, void*) {
    requests.push_back(request);
    if (request == HLP_RETRY_LAST_COMMAND) return failRetries-- > 0 ? -1 : 0;
    return 0;
  }
};
std::vector<int> HelperDoubleForTest::requests;
int HelperDoubleForTest::failRetries = 0;

TEST(Erp, ChangerActionTenWaitsThenRetriesThreeTimes) {
  auto device = std::make_unique<dev_info>();
  dd_clear_device(device.get());
  int dummy = 0;
  device->arg = &dummy;
  HelperDoubleForTest::requests.clear();
  HelperDoubleForTest::failRetries = 3;
  DdErpStatus st{};
  EXPECT_EQ(erpact(10, 8, 0xA5, device.get(), &HelperDoubleForTest::Call, &st), 1);
  EXPECT_EQ(st.compcode, 304);
  EXPECT_EQ(st.status, 2);
  // A 2-second delay, three retries without delay, then the error log.
  EXPECT_EQ(HelperDoubleForTest::requests,
            (std::vector<int>{HLP_DELAY, HLP_RETRY_LAST_COMMAND, HLP_RETRY_LAST_COMMAND, HLP_RETRY_LAST_COMMAND,
                              HLP_LOG_ERROR}));
  HelperDoubleForTest::requests.clear();
  HelperDoubleForTest::failRetries = 1;
  EXPECT_EQ(erpact(10, 8, 0xA5, device.get(), &HelperDoubleForTest::Call, &st), 0);
  EXPECT_EQ(st.compcode, DD_CC_RECOVERED);
  // Alternatives: "12 2 1 7" recovers when the retry after the delay works.
  HelperDoubleForTest::requests.clear();
  HelperDoubleForTest::failRetries = 0;
  EXPECT_EQ(erpact(29, 8, 0xA5, device.get(), &HelperDoubleForTest::Call, &st), 0);
  EXPECT_EQ(HelperDoubleForTest::requests, (std::vector<int>{HLP_DELAY, HLP_RETRY_LAST_COMMAND, HLP_LOG_ERROR}));
  // Unusable rows.
  EXPECT_EQ(erpact(2, 8, 0, device.get(), &HelperDoubleForTest::Call, &st), 3);
  EXPECT_EQ(erpact(37, 1, 0, device.get(), &HelperDoubleForTest::Call, &st), 3);
  EXPECT_EQ(erpact(33, 4, 0, device.get(), &HelperDoubleForTest::Call, &st), 3);
  EXPECT_EQ(erpact(1, 3, 0, device.get(), &HelperDoubleForTest::Call, &st), 3);
}

TEST(Erp, MainGuardsAndFallBacks) {
  auto device = std::make_unique<dev_info>();
  dd_clear_device(device.get());
  uint8_t inquiry[56] = {};
  uint8_t sense[255] = {};
  inquiry[0] = 1;
  HelperDoubleForTest::requests.clear();
  DdErpStatus st{};
  // A sense nothing knows falls to the catch-all action.
  sense[2] = 0x0E;
  sense[12] = 0x77;
  EXPECT_EQ(erp_main(sense, inquiry, 0x00, device.get(), &HelperDoubleForTest::Call, &st), 1);
  EXPECT_EQ(st.compcode, -1);
  // A sense key alone falls to the key rows: key 3 gives action 10 (306).
  st = {};
  sense[2] = 0x03;
  EXPECT_EQ(erp_main(sense, inquiry, 0x00, device.get(), &HelperDoubleForTest::Call, &st), 1);
  EXPECT_EQ(st.compcode, 306);
  // Running already on this record.
  st.compcode = DD_CC_ERP_RUNNING;
  EXPECT_EQ(erp_main(sense, inquiry, 0x00, device.get(), &HelperDoubleForTest::Call, &st), 6);
  EXPECT_EQ(st.compcode, DD_CC_UNKNOWN_DEVICE);
  st = {};
  inquiry[0] = 3;
  EXPECT_EQ(erp_main(sense, inquiry, 0x00, device.get(), &HelperDoubleForTest::Call, &st), 4);
  EXPECT_EQ(st.compcode, DD_CC_UNKNOWN_DEVICE);
  EXPECT_EQ(erp_main(nullptr, inquiry, 0x00, device.get(), &HelperDoubleForTest::Call, &st), 5);
  // A recovered changer error keeps no information bytes.
  st = {};
  inquiry[0] = 8;
  sense[0] = 0xF0;
  sense[6] = 9;
  sense[2] = 0x06;
  sense[12] = 0x28;
  sense[13] = 0x00;
  EXPECT_EQ(erp_main(sense, inquiry, 0xB8, device.get(), &HelperDoubleForTest::Call, &st), 0);
  EXPECT_EQ(st.compcode, DD_CC_RECOVERED);
  EXPECT_EQ(st.info_valid, 0);
  EXPECT_EQ(st.info_bytes, 0u);
  // Optical drives end in the optical catch-all.
  st = {};
  inquiry[0] = 7;
  EXPECT_EQ(erp_main(sense, inquiry, 0x28, device.get(), &HelperDoubleForTest::Call, &st), 1);
  EXPECT_EQ(st.compcode, -1);
}

TEST(Erp, FinderTermsAndBadRows) {
  uint8_t sense[255] = {};
  sense[2] = 0x82;
  sense[12] = 0x04;
  // Rows of 11 bytes: a bad term, an operation-code term, a mask, the end.
  const uint8_t rows[][11] = {
      {9, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0},         // bad term code 7
      {8, 4, 0x28, 5, 0, 0, 0, 0, 0, 0, 0},      // READ(10) only
      {6, 1, 12, 4, 3, 2, 0x80, 1, 13, 1, 5},    // ASCQ 1 does not hold
      {5, 2, 2, 2, 3, 2, 0x80, 1, 12, 4, 0},     // no end term inside the row
      {4, 2, 2, 2, 3, 2, 0x80, 5, 0, 0, 0},
      {0, 15, 0, 0, 0, 0, 0, 0, 0, 0, 0},
  };
  EXPECT_EQ(erpfind(sense, &rows[0][0], 11, 0x28), 8);
  EXPECT_EQ(erpfind(sense, &rows[0][0], 11, 0x08), 4);
  sense[2] = 0x05;
  EXPECT_EQ(erpfind(sense, &rows[0][0], 11, 0x08), 255);
}

TEST(Erp, ActionTablesRowsAreTheirOwnActions) {
  struct {
    int type;
    std::vector<int> invalid;
  } tables[] = {{4, {30, 31, 32, 33, 34, 35, 36}}, {1, {34, 35, 36}}, {8, {2, 21}}};
  for (const auto& t : tables) {
    const int32_t(*rows)[ERP_ACTION_WORDS] =
        t.type == 1 ? erp_action_table_tape : t.type == 8 ? erp_action_table_auto : erp_action_table_disk;
    for (int a = 0; a < ERP_ACTION_ROWS; ++a) {
      bool invalid = std::find(t.invalid.begin(), t.invalid.end(), a) != t.invalid.end();
      EXPECT_EQ(rows[a][0] == a, !invalid) << t.type << " " << a;
      if (invalid) continue;
      for (int i = 0; i < 6; ++i) {
        int code = erp_get_subaction(t.type, a, i);
        EXPECT_TRUE(code >= 0 && code <= 13) << t.type << " " << a;
      }
    }
  }
  EXPECT_EQ(erp_get_subaction(1, 12, 0), 4);
  EXPECT_EQ(erp_get_subaction(1, 12, 1), 9);
  EXPECT_EQ(erp_action_table_tape[12][2], (90 << 16) | 10);
  EXPECT_EQ(erp_get_subaction(1, 12, 6), 0);
  EXPECT_EQ(erp_get_subaction(3, 12, 0), 0);
  // The default tables end in their catch-all rows.
  DdErpTable tape = erp_select_table(58, 1), changer = erp_select_table(81, 8);
  EXPECT_EQ(tape.rowCount, 126);
  EXPECT_EQ(changer.rowCount, 80);
  EXPECT_EQ(tape.rows[(tape.rowCount - 2) * 8], 33);
  EXPECT_EQ(changer.rows[(changer.rowCount - 2) * 8], 36);
}

// The trace's additional-sense names: 137 pairs in ascending order, each
// text within 50 characters, with the drive's own additions.
TEST(Erp, AdditionalSenseNamesAreOrderedAndBounded) {
  ASSERT_EQ(orva_asc_count, 137);
  for (int i = 0; i < orva_asc_count; ++i) {
    EXPECT_LE(std::strlen(orva_asc_table[i].text), 50u) << i;
    if (i > 0) {
      int before = (orva_asc_table[i - 1].asc << 8) | orva_asc_table[i - 1].ascq;
      EXPECT_LT(before, (orva_asc_table[i].asc << 8) | orva_asc_table[i].ascq) << i;
    }
  }
  auto name = [](int asc, int ascq) -> std::string {
    for (int i = 0; i < orva_asc_count; ++i)
      if (orva_asc_table[i].asc == asc && orva_asc_table[i].ascq == ascq) return orva_asc_table[i].text;
    return "";
  };
  EXPECT_EQ(name(0x00, 0x17), "Drive needs cleaning");
  EXPECT_EQ(name(0x04, 0x85), "not ready, door is open");
}

}  // namespace
}  // namespace zoztest
