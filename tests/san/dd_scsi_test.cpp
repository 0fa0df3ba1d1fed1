// Command execution and status analysis of the device-driver code against
// the simulated drive: BUSY, RESERVATION CONFLICT, CONDITION MET, CHECK
// CONDITION with and without sense, executor and data-mover failures,
// iorbs and read-status buffers.
#include "tests/san/dd_fixture.h"

namespace zoztest {
namespace {

// Runs device-driver commands against a simulated drive and checks how each outcome is reported. A
// typical test opens the drive, injects a fault for one opcode, issues the matching command, then
// compares the return code, the status and completion code in io(), and the CDBs that reached the
// drive. The fault must be injected after the drive is open and before the command it is meant to
// hit. Later tests call the driver's buffer, log-identifier and lock functions directly on a bare
// cleared record, without a drive.
TEST_F(DriveFixture, BusySixtyTimesEndsWithRetryStatusAfterTenMinutes) {
  OpenDrive();
  SimFault busy;
  busy.opcode = 0x00;
  // More busy answers than the driver will take, so the 60 commands counted below show the
  // driver's own limit and not the fault running out.
  busy.count = 100;
  busy.kind = SimFaultKind::kBusy;
  ASSERT_TRUE(target->Inject("d0", busy));
  size_t before = Cdbs().size();
  ClockSpeed(4000);
  int64_t start = pkMonotonicMs();
  EXPECT_EQ(Command(DD_TEST_UNIT_READY), DD_EBUSY);
  int64_t elapsed = pkMonotonicMs() - start;
  EXPECT_EQ(io().status, DD_EBUSY);
  EXPECT_EQ(io().compcode, DD_CC_RETRY);
  // 60 answers at 5 seconds are 300, and the 59 retries between them add 295, which gives the 595
  // seconds required below.
  EXPECT_EQ(Cdbs().size() - before, 60u);
  // 5 seconds in the analysis of each answer and 5 before each retry.
  EXPECT_GE(elapsed, 595 * 1000);
  EXPECT_EQ(device->iorbFree, 3);
}

TEST_F(DriveFixture, BusyTwiceThenTheCommandSucceeds) {
  OpenDrive();
  SimFault busy;
  busy.opcode = 0x01;
  busy.count = 2;
  ASSERT_TRUE(target->Inject("d0", busy));
  ClockSpeed(4000);
  EXPECT_EQ(Command(DD_REWIND), 0);
  EXPECT_EQ(io().compcode, 0);
  int rewinds = 0;
  // The whole CDB history is counted here, with no mark taken before the command, so the total of
  // 3 (two busy answers and the success) also needs an open that sends no rewind.
  for (const SimCdb& c : Cdbs()) rewinds += c.cdb[0] == 0x01;
  EXPECT_EQ(rewinds, 3);
}

TEST_F(DriveFixture, CheckConditionWithoutSenseGetsASyntheticSense) {
  OpenDrive();
  SimFault check;
  check.opcode = 0x00;
  check.kind = SimFaultKind::kCheck;
  check.keyBits = 0x03;
  check.asc = 0x11;
  // The drive holds sense 3/11 but does not deliver it with the status. The bytes checked below
  // differ from these values, which shows that the driver made them up itself.
  check.autosense = false;
  ASSERT_TRUE(target->Inject("d0", check));
  EXPECT_EQ(Command(DD_TEST_UNIT_READY), DD_EIO);
  EXPECT_EQ(io().status, DD_EIO);
  EXPECT_EQ(io().compcode, DD_CC_NO_SENSE);
  EXPECT_EQ(io().num_sense, 18);
  EXPECT_EQ(io().sense[2], 0xDF);
  EXPECT_EQ(io().sense[12], 0x02);
  EXPECT_EQ(io().sense[13], 0x02);
  EXPECT_EQ(io().sense[17], 0x00);  // the iorb's CDB copy stays zero on this path
}

TEST_F(DriveFixture, ReservationConflictIsNotRetried) {
  OpenDrive();
  SimFault conflict;
  conflict.opcode = 0x00;
  conflict.kind = SimFaultKind::kReservationConflict;
  ASSERT_TRUE(target->Inject("d0", conflict));
  size_t before = Cdbs().size();
  EXPECT_EQ(Command(DD_TEST_UNIT_READY), DD_ERESERVED);
  EXPECT_EQ(io().status, DD_ERESERVED);
  EXPECT_EQ(io().compcode, DD_CC_RESERVATION_CONFLICT);
  // One CDB in total: unlike BUSY, this status ends the command at the first answer.
  EXPECT_EQ(Cdbs().size() - before, 1u);
}

TEST_F(DriveFixture, AReservationHeldByAnotherInitiatorConflicts) {
  OpenDrive();
  DdReserveArg whole{};
  dd_set_reserve_arg(device.get(), &whole);
  ASSERT_EQ(Command(DD_RESERVE, &whole), 0);
  EXPECT_EQ(target->DriveValue("d0", "holder"), "I0");
  // A second record of the same drive under another initiator name. The fixture's Command() works
  // on the fixture's own record, so this one goes through dd_scsi_cmd directly.
  auto other = std::make_unique<dev_info>();
  ASSERT_EQ(SimOpenDevice(other.get(), target.get(), "d0", "I1"), 0);  // INQUIRY passes a reservation
  other->arg = nullptr;
  EXPECT_EQ(dd_scsi_cmd(other.get(), DD_TEST_UNIT_READY, 2), DD_ERESERVED);
  ASSERT_EQ(Command(DD_RELEASE), 0);
  // The same command passes once the holder has released, so the refusal above came from the
  // reservation alone.
  EXPECT_EQ(dd_scsi_cmd(other.get(), DD_TEST_UNIT_READY, 2), 0);
}

TEST_F(DriveFixture, ExecutorAndDataMoverFailures) {
  OpenDrive();
  SimFault fault;
  fault.opcode = 0x00;
  fault.kind = SimFaultKind::kExecutorFailure;
  ASSERT_TRUE(target->Inject("d0", fault));
  dd_initialize_io_status(device.get());  // as every request does first
  EXPECT_EQ(Command(DD_TEST_UNIT_READY), DD_EEXECUTOR);
  // An executor failure shows only in the return code: status and completion code keep the zeros
  // set before the command. A caller that looks at io() alone would take this for success.
  EXPECT_EQ(io().status, 0);
  EXPECT_EQ(io().compcode, 0);
  fault.kind = SimFaultKind::kMoverError;
  fault.value = 99;
  ASSERT_TRUE(target->Inject("d0", fault));
  EXPECT_EQ(Command(DD_TEST_UNIT_READY), DD_EIO);
  // Both failure paths must hand their iorb back; a lost one would lower the count from 3.
  EXPECT_EQ(device->iorbFree, 3);
  // A device whose data mover has no executor fails the same way.
  device->executor = nullptr;
  EXPECT_EQ(Command(DD_TEST_UNIT_READY), DD_EEXECUTOR);
}

TEST_F(DriveFixture, NoFreeIorbReachesNoExecutor) {
  OpenDrive();
  DdIorb* taken[3] = {};
  // The loop variable is a reference because the call stores the iorb through its address; with a
  // copy, taken[] would stay null and nothing could be given back. Three calls use up the device's
  // whole pool.
  for (DdIorb*& t : taken) ASSERT_EQ(rio_ps_get_iorb(device.get(), &t), 0);
  size_t before = Cdbs().size();
  EXPECT_EQ(Command(DD_TEST_UNIT_READY), DD_ENOMEM);
  EXPECT_EQ(io().status, DD_ENOMEM);
  EXPECT_EQ(io().compcode, DD_CC_INVALID);
  EXPECT_EQ(Cdbs().size(), before);
  for (DdIorb*& t : taken) rio_ps_free_iorb(device.get(), &t);
  EXPECT_EQ(device->iorbFree, 3);
  EXPECT_EQ(device->iorbInUse, 0);
  // Freeing also clears the caller's pointer.
  EXPECT_EQ(taken[0], nullptr);
}

TEST_F(DriveFixture, ConditionMetReadsTheSenseByRequestSense) {
  ASSERT_TRUE(target->AddDrive("d0", "LD 6100", "OPT1", 1, 7));
  ASSERT_EQ(SimOpenDevice(device.get(), target.get(), "d0"), 0);
  ASSERT_EQ(device->model, 198);
  SimFault met;
  met.opcode = 0x20;
  met.kind = SimFaultKind::kConditionMet;
  met.keyBits = 0x08;
  met.information = 0x1234;
  met.informationValid = true;
  ASSERT_TRUE(target->Inject("d0", met));
  DdScanArg scan{{0, 0, 0}, 100};
  device->capacityData[3] = 0xFF;
  // A search that finds its block still returns DD_EIO. The hit is told by the completion code,
  // with the block address taken from the sense information bytes into scan.word[1].
  EXPECT_EQ(Command(DD_SEARCH_BLANK, &scan), DD_EIO);
  EXPECT_EQ(io().compcode, DD_CC_BLANK);
  EXPECT_EQ(io().info_bytes, 0x1234u);
  EXPECT_EQ(scan.word[1], 0x1234u);
  // The sense came by a REQUEST SENSE, not from autosense.
  std::vector<SimCdb> cdbs = Cdbs();
  ASSERT_GE(cdbs.size(), 2u);
  EXPECT_EQ(cdbs.back().cdb[0], 0x03);
  EXPECT_EQ(device->autosenseMode, 1);
}

TEST(DdReadStatus, BufferHoldsItsMarkerAfterASpareByte) {
  auto device = std::make_unique<dev_info>();
  dd_clear_device(device.get());
  read_status rs{};
  // The buffer holds the data, one spare byte and the marker: 4094 + 2 fills 4096 exactly, with
  // the marker in the last byte, 4095.
  rs.length = 4094;
  ASSERT_EQ(rio_ps_alloc_read_status(device.get(), &rs), 0);
  EXPECT_EQ(rs.allocated, 4096);
  EXPECT_EQ(rs.data[4095], DD_READ_STATUS_MARKER);
  rio_ps_free_read_status(device.get(), &rs);
  EXPECT_EQ(rs.data, nullptr);
  // One byte more needs 4097, so the allocation grows to 8192. The marker then sits at length + 1,
  // index 4096, which is the byte overwritten below.
  rs.length = 4095;
  ASSERT_EQ(rio_ps_alloc_read_status(device.get(), &rs), 0);
  EXPECT_EQ(rs.allocated, 8192);
  rs.data[4096] = 0;  // overrun: traced, and the buffer is freed all the same
  rio_ps_free_read_status(device.get(), &rs);
  EXPECT_EQ(rs.data, nullptr);
}

TEST(DdLog, IdentifiersByCompletionCode) {
  struct {
    int compcode, id;
  } cases[] = {{201, 1}, {207, 2}, {319, 2}, {403, 3}, {300, 4}, {408, 6}, {211, 5}, {0, 5}};
  // The identifier does not follow the hundreds of the code: 201 and 207 differ, while 207 and 319
  // share 2. The streamed code names the failing case.
  for (auto c : cases) EXPECT_EQ(dd_log_identifier(c.compcode), c.id) << c.compcode;
}

TEST(DdPlatform, DeviceOperationsRefuseAMissingRecord) {
  EXPECT_EQ(rio_ps_lock_ndelay(nullptr), 1);
  EXPECT_EQ(rio_ps_ioctl_platform(nullptr, 0, nullptr), 1);
  auto device = std::make_unique<dev_info>();
  dd_clear_device(device.get());
  EXPECT_EQ(rio_ps_lock_ndelay(device.get()), 0);
  // The lock is not recursive: a second try fails even for the thread that holds it.
  EXPECT_NE(rio_ps_lock_ndelay(device.get()), 0);
  EXPECT_EQ(rio_ps_unlock(device.get()), 0);
  // This would block if the unlock before it had not freed the lock.
  EXPECT_EQ(rio_ps_lock_wait(device.get()), 0);
  EXPECT_EQ(rio_ps_unlock(device.get()), 0);
  EXPECT_EQ(rio_ds_op_ioctl(device.get(), 0x80044F01u, nullptr), 1);
  EXPECT_EQ(rio_ps_device_reset(device.get()), 0);
}

}  // namespace
}  // namespace zoztest

namespace zoztest {
namespace {

TEST_F(DriveFixture, IdentityPagesOfTheDrive) {
  ASSERT_TRUE(target->AddDrive("d0", "Ultrium 2", "SER-0042", 0x500104F000ABCDEFull));
  ASSERT_EQ(SimOpenDevice(device.get(), target.get(), "d0"), 0);
  EXPECT_EQ(device->model, 58);
  EXPECT_EQ(device->tableIndex, dd_set_index(58));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(device->inquiry) + 16, 9), "Ultrium 2");
  DdInquiryArg serial{0x80, 56, device->vpdSerial};
  ASSERT_EQ(Command(DD_INQUIRY, &serial), 0);
  EXPECT_EQ(device->vpdSerial[3], 8);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(device->vpdSerial) + 4, 8), "SER-0042");
  DdInquiryArg ident{0x83, 56, device->vpdIdent};
  ASSERT_EQ(Command(DD_INQUIRY, &ident), 0);
  // The designator starts at byte 4 of the page. The masks keep the low four bits, since the upper
  // halves of these two bytes carry other fields.
  EXPECT_EQ(device->vpdIdent[4] & 0x0F, 1);  // binary
  EXPECT_EQ(device->vpdIdent[5] & 0x0F, 3);  // NAA
  EXPECT_EQ(device->vpdIdent[7], 8);
  EXPECT_EQ(HexOf(std::vector<uint8_t>(device->vpdIdent + 8, device->vpdIdent + 16)), "500104F000ABCDEF");
  // The log page and the INQUIRY CDB of a VPD page.
  std::vector<uint8_t> log(1024);
  DdLogSenseArg page{0x40, 0x2E, 1024, log.data()};
  ASSERT_EQ(Command(DD_LOG_SENSE, &page), 0);
  EXPECT_EQ(log[0], 0x2E);
  std::vector<SimCdb> cdbs = Cdbs();
  ASSERT_GE(cdbs.size(), 3u);
  // The last two CDBs are the 0x83 INQUIRY, with 0x38 for 56 bytes, and the LOG SENSE, where 0x40
  // and page 0x2E combine to 0x6E and 1024 appears as 0400.
  EXPECT_EQ(HexOf(cdbs[cdbs.size() - 2].cdb), "120183003800");
  EXPECT_EQ(HexOf(cdbs.back().cdb), "4D006E00000000040000");
}

}  // namespace
}  // namespace zoztest
