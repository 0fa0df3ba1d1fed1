// Simulated drives and changers on the platform device seam: a changer with
// two drives and ten tagged slots driven by device-driver requests through
// psDevOpen, psDevIoctl, psDevRead and psDevWrite, from this process and
// from two child processes over the same medium; a busy drive, a
// reservation conflict and a write past early warning.
#include <fcntl.h>

#include <cerrno>
#include <cstdlib>

#include <sys/mtio.h>

#include "device/ps_dev.h"
#include "device/pvr.h"
#include "device/pvr_tape.h"
#include "tests/san/dd_fixture.h"
#include "tests/support/sim_mtio_seam.h"
#include "tests/support/sim_scsi_seam.h"

namespace zoztest {
namespace {

// Both helpers read big-endian bytes, most significant first. Be32 takes the top byte itself and
// leaves the other three to Be24, so {0, 0, 0, 2} gives 2.
uint32_t Be24(const uint8_t* p) { return (static_cast<uint32_t>(p[0]) << 16) | (p[1] << 8) | p[2]; }
uint32_t Be32(const uint8_t* p) { return (static_cast<uint32_t>(p[0]) << 24) | Be24(p + 1); }

// Element addresses of the first slot and the first drive; the others follow on. Slot 3 is 1003
// and holds VOL003, and drive d1 is 501.
constexpr uint16_t kSlot = 1000;
constexpr uint16_t kDrive = 500;

// Returns void because the ASSERT macros need it. A failed one ends this helper and not the test
// that called it.
void BuildLibrary(SimScsiTarget* target) {
  SimChangerLayout layout;
  layout.drives = {"d0", "d1"};
  ASSERT_TRUE(target->AddDrive("d0", "Ultrium 2", "DRV0000001"));
  ASSERT_TRUE(target->AddDrive("d1", "Ultrium 2", "DRV0000002"));
  ASSERT_TRUE(target->AddChanger("lib", "Scalar 24", layout));
  for (int i = 0; i < 10; ++i) {
    SimCartridge c;
    // One digit keeps each tag at six characters, VOL000 to VOL009, which is the length the
    // inventory check compares.
    c.volumeTag = "VOL00" + std::to_string(i);
    ASSERT_TRUE(target->CreateCartridge(c.volumeTag, c));
    ASSERT_TRUE(target->PutInElement("lib", static_cast<uint16_t>(kSlot + i), c.volumeTag));
  }
}

// Requests through the seam.
int Op(int fd, int16_t operation, int32_t count = 0) {
  DdTapeOpRecord op{operation, {}, count};
  return psDevIoctl(fd, KWIOCTOP, &op);
}

int Move(int fd, uint16_t source, uint16_t destination) {
  DdMoveRecord move{-1, 0, source, destination, 0, 0};
  return psDevIoctl(fd, ORVA_LBIOC_MOVE_MEDIUM, &move);
}

// EXPECT and not ASSERT, since ASSERT cannot be used in a function that returns a value. On
// failure the caller gets the record as the request left it, zeroed at the start.
last_io_status LastError(int fd) {
  last_io_status error{};
  EXPECT_EQ(psDevIoctl(fd, ORVA_DDIOC_RETURN_ERR, &error), 0);
  return error;
}

// The array sizes must match the counts 2 and 10 that Inventory passes, because the request fills
// these arrays through bare pointers.
struct Slots {
  DdDriveEntry drives[2];
  DdSlotEntry slots[10];
};

bool Inventory(int fd, Slots* s) {
  DdInventoryRecordWide r{-1, 2, 10, 0, 0, s->drives, s->slots, nullptr, nullptr};
  return psDevIoctl(fd, ORVA_LBIOC_LIBRARY_INVENTORY_WIDE, &r) == 0 && r.compcode == 0;
}

// The drive's first command meets the unit attention of the load.
bool Ready(int fd) {
  // A drive that still fails on the third try is reported as not ready, so the caller's ASSERT
  // stops the test instead of looping.
  for (int i = 0; i < 3; ++i)
    if (Op(fd, 30) == 0) return true;
  return false;
}

std::string ReadRecord(int fd, ssize_t* n) {
  std::string buffer(65536, '\0');
  *n = psDevRead(fd, buffer.data(), buffer.size());
  // A filemark (0) and an error (-1) both come back as an empty string, so a caller that must tell
  // them apart looks at *n.
  buffer.resize(*n > 0 ? static_cast<size_t>(*n) : 0);
  return buffer;
}

class SeamFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dd_trace_restart_for_test();
    target = std::make_unique<SimScsiTarget>(dir.file("target"));
    BuildLibrary(target.get());
    seam = std::make_unique<SimScsiSeam>(target.get());
    ASSERT_TRUE(seam->Register("/sim/lib0", "lib"));
    ASSERT_TRUE(seam->Register("/sim/drv0", "d0"));
    ASSERT_TRUE(seam->Register("/sim/drv1", "d1"));
  }
  void TearDown() override {
    // Descriptors are closed while the seam that serves them still exists; the seam goes next,
    // ahead of the target it points to.
    for (int fd : fds) psDevClose(fd);
    seam.reset();
    // Repeated here because a test that stops at a failed ASSERT after ClockSpeed does not reach
    // its own reset, and the fast clock would carry over into later tests.
    pkSetClockForTest(1, 0);
  }
  int Open(const char* name, int flags = O_RDWR) {
    int fd = psDevOpen(name, flags);
    // Successful opens are kept for TearDown to close. A negative result goes back to the caller
    // unrecorded.
    if (fd >= 0) fds.push_back(fd);
    return fd;
  }
  TempDir dir;
  std::unique_ptr<SimScsiTarget> target;
  std::unique_ptr<SimScsiSeam> seam;
  std::vector<int> fds;
};

TEST_F(SeamFixture, MoveWriteRewindReadLocateUnloadAndMoveBack) {
  const int lib = Open("/sim/lib0");
  ASSERT_GE(lib, 3);
  Slots inventory;
  ASSERT_TRUE(Inventory(lib, &inventory));
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(inventory.slots[i].full, 1);
    // The tag is compared by its first six characters, so the check does not depend on a
    // terminator or on what pads the field.
    EXPECT_EQ(std::string(inventory.slots[i].tag, 6), "VOL00" + std::to_string(i));
  }
  EXPECT_EQ(inventory.drives[0].full, 0);
  ASSERT_EQ(Move(lib, kSlot + 3, kDrive), 0);

  const int drive = Open("/sim/drv0");
  ASSERT_GE(drive, 3);
  ASSERT_TRUE(Ready(drive));
  DdIocInfoRecord info{};
  ASSERT_EQ(psDevIoctl(drive, IOCINFO, &info), 0);
  EXPECT_EQ(info.devtype, 'm');
  std::vector<std::string> blocks;
  for (int i = 0; i < 3; ++i) {
    // Sizes are 1000, 1777 and 2554 bytes, and the pattern is shifted by 7 for each block (block 1
    // starts 7, 38), so a read of the wrong block or a wrong length shows up.
    std::string b(1000 + 777 * i, '\0');
    for (size_t k = 0; k < b.size(); ++k) b[k] = static_cast<char>((k * 31 + static_cast<size_t>(i) * 7) & 0xFF);
    blocks.push_back(b);
  }
  // The medium ends up as block 0, mark, block 1, block 2, mark. Block ids count the marks too, so
  // these five have the ids 0 to 4.
  ASSERT_EQ(psDevWrite(drive, blocks[0].data(), blocks[0].size()), static_cast<ssize_t>(blocks[0].size()));
  ASSERT_EQ(Op(drive, 10, 1), 0);
  ASSERT_EQ(psDevWrite(drive, blocks[1].data(), blocks[1].size()), static_cast<ssize_t>(blocks[1].size()));
  ASSERT_EQ(psDevWrite(drive, blocks[2].data(), blocks[2].size()), static_cast<ssize_t>(blocks[2].size()));
  ASSERT_EQ(Op(drive, 10, 1), 0);
  ASSERT_EQ(Op(drive, 6), 0);  // rewind

  ssize_t n = 0;
  EXPECT_EQ(ReadRecord(drive, &n), blocks[0]);
  DdBlockIdRecord where{-1, {}, {}};
  ASSERT_EQ(psDevIoctl(drive, ORVA_MTIOC_READ_BLKID, &where), 0);
  // One record has been read, so the position is id 1, the first filemark.
  EXPECT_EQ(Be32(where.blockId), 1u);
  ReadRecord(drive, &n);
  EXPECT_EQ(n, 0);  // the filemark
  EXPECT_EQ(ReadRecord(drive, &n), blocks[1]);
  EXPECT_EQ(ReadRecord(drive, &n), blocks[2]);
  ReadRecord(drive, &n);
  EXPECT_EQ(n, 0);
  // Back to the second block by its id.
  DdBlockIdRecord locate{-1, {0, 0, 0, 2}, {}};
  // Id 2 is blocks[1], as the mark before it took id 1. The id is given in big-endian bytes.
  ASSERT_EQ(psDevIoctl(drive, ORVA_MTIOC_LOCATE_BLKID, &locate), 0);
  EXPECT_EQ(ReadRecord(drive, &n), blocks[1]);

  // Unload, then the changer takes the cartridge back.
  ASSERT_EQ(Op(drive, 5), 0);
  ASSERT_EQ(Move(lib, kDrive, kSlot + 3), 0);
  ASSERT_TRUE(Inventory(lib, &inventory));
  EXPECT_EQ(inventory.drives[0].full, 0);
  EXPECT_EQ(inventory.slots[3].full, 1);
  // Read from the target by volume tag, past the driver, so it shows what really reached the
  // medium: three blocks and two marks.
  std::vector<std::string> records = target->Records("VOL003");
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0], blocks[0]);
  EXPECT_EQ(records[1], "FM");
}

// The child half: one role of the two-process test, on the directory and
// names of its environment.
TEST(SimSeamChild, Role) {
  const char* role = std::getenv("ZOZ_SIM_ROLE");
  if (role == nullptr) GTEST_SKIP() << "runs only as a child of SeamProcesses.TwoProgramsShareTheChanger";
  std::unique_ptr<SimScsiSeam> seam = SimScsiSeam::FromEnvironment();
  ASSERT_NE(seam, nullptr);
  const int lib = psDevOpen("/sim/lib0", O_RDWR);
  ASSERT_GE(lib, 3);
  const int drive = psDevOpen("/sim/drv1", O_RDWR);
  ASSERT_GE(drive, 3);
  Slots inventory;
  ASSERT_TRUE(Inventory(lib, &inventory));
  if (std::string(role) == "writer") {
    ASSERT_EQ(inventory.slots[5].full, 1);
    ASSERT_EQ(Move(lib, kSlot + 5, kDrive + 1), 0);
    ASSERT_TRUE(Ready(drive));
    for (int i = 0; i < 20; ++i) {
      std::string record = "child record " + std::to_string(i);
      ASSERT_EQ(psDevWrite(drive, record.data(), record.size()), static_cast<ssize_t>(record.size()));
    }
    // This mark is what ends the reader's loop, which runs until a read returns 0.
    ASSERT_EQ(Op(drive, 10, 1), 0);
    ASSERT_EQ(Op(drive, 5), 0);
    ASSERT_EQ(Move(lib, kDrive + 1, kSlot + 5), 0);
  } else {
    // The reader relies on the writer having put the cartridge back: slot 5 full and the drive
    // empty.
    ASSERT_EQ(inventory.slots[5].full, 1);
    ASSERT_EQ(inventory.drives[1].full, 0);
    ASSERT_EQ(Move(lib, kSlot + 5, kDrive + 1), 0);
    ASSERT_TRUE(Ready(drive));
    for (int i = 0;; ++i) {
      ssize_t n = 0;
      std::string record = ReadRecord(drive, &n);
      ASSERT_GE(n, 0);
      if (n == 0) break;
      std::printf("READ %s\n", record.c_str());
    }
    ASSERT_EQ(Op(drive, 5), 0);
    ASSERT_EQ(Move(lib, kDrive + 1, kSlot + 5), 0);
  }
  psDevClose(drive);
  psDevClose(lib);
  // A failed ASSERT returns before this line, so DONE tells the parent that the whole role ran.
  std::printf("DONE %s\n", role);
  std::fflush(stdout);
}

TEST(SeamProcesses, TwoProgramsShareTheChanger) {
  TempDir dir;
  SimScsiTarget target(dir.file("target"));
  BuildLibrary(&target);
  auto run = [&](const char* role) {
    ProcOptions options;
    options.dir = dir.path();
    options.setEnv[kSimScsiDirEnv] = target.directory();
    // For the writer this gives /sim/lib0=lib:writer,/sim/drv1=d1:writer, so each child comes to
    // the devices under its own role name.
    options.setEnv[kSimScsiDevicesEnv] = std::string("/sim/lib0=lib:") + role + ",/sim/drv1=d1:" + role;
    options.setEnv["ZOZ_SIM_ROLE"] = role;
    options.timeoutMs = 120000;
    std::unique_ptr<Process> child = StartTestChild("SimSeamChild.Role", options);
    ProcResult result = child->wait(120000);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    // The exit status alone is not enough: a child that skipped its role would also end with 0.
    EXPECT_NE(result.out.find(std::string("DONE ") + role), std::string::npos) << result.out << result.err;
    return result.out;
  };
  // run waits for its child to end, so the two processes follow one another and share just what is
  // stored in the target's directory.
  run("writer");
  const std::string out = run("reader");
  // The newline in the search keeps "child record 1" from being found inside "child record 10".
  for (int i = 0; i < 20; ++i) EXPECT_NE(out.find("READ child record " + std::to_string(i) + "\n"), std::string::npos);
  EXPECT_EQ(target.ElementVolume("lib", kSlot + 5), "VOL005");
  // Twenty records and the closing filemark.
  EXPECT_EQ(target.Records("VOL005").size(), 21u);
}

TEST_F(SeamFixture, BusyConflictAndEarlyWarning) {
  const int lib = Open("/sim/lib0");
  ASSERT_GE(lib, 3);
  SimCartridge small;
  // With blocks of 2500, the first write that succeeds stays below the warning at 3000, the second
  // reaches 5000 and passes it, and a third would need 7500 of 6000. The writes that fail in
  // between add nothing.
  small.capacity = 6000;
  small.earlyWarning = 3000;
  small.volumeTag = "SMALL1";
  ASSERT_TRUE(target->CreateCartridge("SMALL1", small));
  ASSERT_TRUE(target->Insert("d1", "SMALL1"));
  const int drive = Open("/sim/drv1");
  ASSERT_GE(drive, 3);
  ASSERT_TRUE(Ready(drive));
  const std::string block(2500, 'x');

  // Busy twice: the write is retried and goes through.
  SimFault busy;
  busy.opcode = 0x0A;
  busy.count = 2;
  busy.kind = SimFaultKind::kBusy;
  ASSERT_TRUE(target->Inject("d1", busy));
  ClockSpeed(4000);
  EXPECT_EQ(psDevWrite(drive, block.data(), block.size()), static_cast<ssize_t>(block.size()));
  // Busy for good: the write fails and RETURN_ERR says why.
  busy.count = 60;  // every attempt of one write
  // The count has to cover all the retries of a single write; with fewer, a late attempt would get
  // through as in the case before.
  ASSERT_TRUE(target->Inject("d1", busy));
  errno = 0;
  EXPECT_EQ(psDevWrite(drive, block.data(), block.size()), -1);
  EXPECT_EQ(errno, EIO);
  // EIO is also the result of a reservation conflict, so the cause has to be read from the status
  // and completion code.
  last_io_status error = LastError(drive);
  EXPECT_EQ(error.status, DD_EBUSY);
  EXPECT_EQ(error.compcode, DD_CC_RETRY);
  pkSetClockForTest(1, 0);

  // Another initiator reserves the drive.
  auto other = std::make_unique<dev_info>();
  ASSERT_EQ(SimOpenDevice(other.get(), target.get(), "d1", "OTHER"), 0);
  DdReserveArg reserve{};
  dd_set_reserve_arg(other.get(), &reserve);
  // The command finds its argument through this pointer, so reserve must outlive both the reserve
  // and the release.
  other->arg = &reserve;
  ASSERT_EQ(dd_scsi_cmd(other.get(), DD_RESERVE, 2), 0);
  EXPECT_EQ(psDevWrite(drive, block.data(), block.size()), -1);
  EXPECT_EQ(errno, EIO);
  error = LastError(drive);
  EXPECT_EQ(error.status, DD_ERESERVED);
  EXPECT_EQ(error.compcode, DD_CC_RESERVATION_CONFLICT);
  // Without the release the writes below would go on meeting the conflict and not get to early
  // warning.
  ASSERT_EQ(dd_scsi_cmd(other.get(), DD_RELEASE, 2), 0);

  // Past early warning the write is done and reported; past the end of the
  // medium it is not done.
  EXPECT_EQ(psDevWrite(drive, block.data(), block.size()), static_cast<ssize_t>(block.size()));
  error = LastError(drive);
  // The write returned its full length, so the warning can be seen only in this record: status 0
  // with an end-of-medium code.
  EXPECT_EQ(error.status, 0);
  EXPECT_EQ(error.compcode, DD_CC_END_OF_MEDIUM);
  EXPECT_EQ(psDevWrite(drive, block.data(), block.size()), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(target->Records("SMALL1").size(), 2u);
  // An unknown request and a drive request on the changer.
  EXPECT_EQ(psDevIoctl(drive, 0xC0046499u, &error), -1);
  EXPECT_EQ(errno, EINVAL);
  DdDeviceInfoRecord dinfo{};
  EXPECT_EQ(psDevIoctl(lib, ORVA_DDIOC_GET_DEVICE_INFO, &dinfo), -1);
}

TEST_F(SeamFixture, TheSystemsTapeRequestsUseTheSameMedium) {
  ASSERT_TRUE(target->CreateCartridge("SHARED"));
  ASSERT_TRUE(target->Insert("d1", "SHARED"));
  SimMtioDrive mtio(target.get(), "d1", "/sim/mt1");
  // Written through the driver's requests.
  int drive = Open("/sim/drv1");
  ASSERT_GE(drive, 3);
  ASSERT_TRUE(Ready(drive));
  for (const std::string record : {"alpha", "beta"})
    ASSERT_EQ(psDevWrite(drive, record.data(), record.size()), static_cast<ssize_t>(record.size()));
  ASSERT_EQ(Op(drive, pvr::KW_WEOF, 1), 0);
  ASSERT_EQ(Op(drive, pvr::KW_REWIND, 1), 0);

  // Read and extended through the system's tape requests.
  const int mt = psDevOpen("/sim/mt1", O_RDWR);
  ASSERT_GE(mt, 3);
  ssize_t n = 0;
  EXPECT_EQ(ReadRecord(mt, &n), "alpha");
  EXPECT_EQ(ReadRecord(mt, &n), "beta");
  EXPECT_EQ(ReadRecord(mt, &n), "");
  EXPECT_EQ(n, 0);  // the tape mark
  const std::string gamma = "gamma";
  EXPECT_EQ(psDevWrite(mt, gamma.data(), gamma.size()), static_cast<ssize_t>(gamma.size()));
  mtget status{};
  ASSERT_EQ(psDevIoctl(mt, MTIOCGET, &status), 0);
  // Reading the mark moved the tape into file 1, counted from 0, and gamma is the one block
  // written there, so the next block number is 1.
  EXPECT_EQ(status.mt_fileno, 1);
  EXPECT_EQ(status.mt_blkno, 1);
  mtop rewind{MTREW, 1};
  // The position belongs to the drive, not the descriptor: this rewind is what lets the forward
  // space below, on the other descriptor, start from the beginning and stop just after the mark.
  ASSERT_EQ(psDevIoctl(mt, MTIOCTOP, &rewind), 0);
  // Closed here and not through the fixture's list, because mtio is a local and is gone before
  // TearDown runs.
  psDevClose(mt);

  // And read back through the driver's requests again.
  ASSERT_EQ(Op(drive, pvr::KW_FSF, 1), 0);
  EXPECT_EQ(ReadRecord(drive, &n), "gamma");
  EXPECT_EQ(target->Records("SHARED"), (std::vector<std::string>{"alpha", "beta", "FM", "gamma"}));
}

TEST(SeamNames, ModelsWithoutATableRowDoNotOpen) {
  TempDir dir;
  SimScsiTarget target(dir.file("target"));
  ASSERT_TRUE(target.AddDrive("t39", "5525ES"));
  SimScsiSeam seam(&target);
  // Registering takes a model the driver has no row for; the refusal comes at open. An empty
  // device name is refused here already.
  ASSERT_TRUE(seam.Register("/sim/t39", "t39"));
  EXPECT_FALSE(seam.Register("", "t39"));
  errno = 0;
  EXPECT_EQ(psDevOpen("/sim/t39", O_RDWR), -1);
  EXPECT_EQ(errno, ENXIO);
}

}  // namespace
}  // namespace zoztest
