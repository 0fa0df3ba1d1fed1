// A sequential data stream on 4MM cartridges of the simulated tape drive
// (the operating system's tape interface over the simulated SCSI target):
// cartridges of small capacity, labelled beforehand, loaded one at a time
// by a library-type row of the test as an operator would; an output stream
// that meets the early warning of its cartridge goes on on the next one,
// and the volumes it names read back in one input stream.
#include <algorithm>
#include <memory>
#include <mutex>

#include "device/ps_dev.h"
#include "device/pvr_tape.h"
#include "library/mm.h"
#include "tests/device/tape_support.h"
#include "tests/library/mms_test_support.h"
#include "tests/storage/ss_stream_fixture.h"

namespace {

using sdtest::Bytes;
using sdtest::Pattern;

constexpr uint32_t kBlock = 32768;       // the 4MM type's logical block
constexpr uint32_t kFormats = 0x4 | 0x10;  // what the drive reads and writes
constexpr const char* kLibrary = "TAPELIB";

// The drive and its cartridges, shared with the library-type row.
struct Shelf {
  std::mutex mutex;
  tapetest::SimTape* tape = nullptr;
  MmsDriveDesc* drive = nullptr;
  std::vector<std::string> scratch;  // labelled, never written
  std::vector<std::string> mounts;
};
Shelf* gShelf = nullptr;

// Puts cartridge `volume` into the drive and takes the insertion's unit
// attention.
void Load(const std::string& volume) {
  gShelf->tape->target().Insert("D1", volume);
  int fd = psDevOpen(gShelf->tape->device().c_str(), 2);
  if (fd < 0) return;
  mtop rewind{MTREW, 1};
  for (int i = 0; i < 3 && psDevIoctl(fd, MTIOCTOP, &rewind) != 0; ++i) {
  }
  psDevClose(fd);
}

// A mount loads the named cartridge, or for a scratch mount the next
// labelled one, opens the drive and checks the label.
MmsLibCallVector ShelfLibraryDoubleForTest() {
  MmsLibCallVector row{};
  row.MountVolume = [](char* volumeName, const char*, MmsMountReq* req, pvrMountDesc* mp) -> int {
    std::lock_guard<std::mutex> g(gShelf->mutex);
    std::string volume = volumeName;
    if (req->scratch != 0) {
      if (gShelf->scratch.empty()) return 4;
      volume = gShelf->scratch.front();
      gShelf->scratch.erase(gShelf->scratch.begin());
    }
    gShelf->mounts.push_back(volume);
    Load(volume);
    if (PvrOpenDrive(gShelf->drive, 2, 0) != 0) return 30;
    mp->drive = gShelf->drive;
    char label[33] = "";
    if (PvrReadLabel(gShelf->drive, mp, label, nullptr) != 0 || volume != label) {
      PvrCloseDrive(gShelf->drive);
      mp->drive = nullptr;
      return 30;
    }
    std::snprintf(volumeName, MMS_VOLNAME_SIZE, "%s", label);
    return 0;
  };
  row.DismountVolume = [](MmsDriveDesc* drive, const char*, pvrMountDesc* mp) -> int {
    PvrCloseDrive(drive);
    if (mp != nullptr) mp->drive = nullptr;
    return 0;
  };
  row.DeleteVolume = [](const char*, const char*) -> int { return 0; };
  row.RejectVolume = [](const char*, const char*) -> int { return 0; };
  return row;
}

int ManualLibraryDoubleForTest(const char*, int* libType) {
  *libType = MMS_LIBTYPE_MANUAL;
  return 0;
}
int OneDriveDoubleForTest(const char*, int, int* usable, int* polled, const PvrRemoteSource*) {
  *usable = 1;
  *polled = 0;
  return 0;
}
void NoDriveListDoubleForTest(const char*) {}
int CountsDoubleForTest(const pvrMountDesc*, const char*, int) { return 1; }
int AvailableDoubleForTest(const char*, int, int* count, const PvrRemoteSource*) {
  *count = 1;
  return 0;
}
int NotInHistoryDoubleForTest(const char*, int* yes) {
  *yes = 0;
  return 0;
}
int StatusDoubleForTest(int, pvrMountDesc*) { return 0; }

class SsStreamTape : public sdtest::SsStream {
 protected:
  void DefineClass() override {
    zoztest::SimCartridge cartridge;
    // Room for the labels and three blocks before the warning.
    cartridge.earlyWarning = 400 + 3 * kBlock;
    cartridge.capacity = 400 + 8 * static_cast<uint64_t>(kBlock);
    tape_ = std::make_unique<tapetest::SimTape>(tapeDir_.path(), "stream", cartridge);
    for (const char* name : {"TAPE01", "TAPE02", "TAPE03", "TAPE04"})
      ASSERT_TRUE(tape_->target().CreateCartridge(name, cartridge));
    tape_->Describe(&drive_, DEVTYPE_4MM);
    drive_.readFormats = drive_.writeFormats = kFormats;
    shelf_.tape = tape_.get();
    shelf_.drive = &drive_;
    gShelf = &shelf_;
    MmsLibCallVector row = ShelfLibraryDoubleForTest();
    savedRow_ = MmsSetLibRowForTest(MMS_LIBTYPE_MANUAL, &row);
    MmsLibDesc* lib = MmsFindLibDesc(kLibrary, 0);
    if (lib == nullptr) lib = mmstest::AddLibraryForTest(kLibrary, MMS_LIBTYPE_MANUAL);
    lib->online = 1;
    drive_.library = lib;
    // The cartridges labelled as LABEL LIBVOLUME would.
    for (const char* name : {"TAPE01", "TAPE02", "TAPE03", "TAPE04"}) {
      SCOPED_TRACE(name);
      Load(name);
      ASSERT_EQ(PvrOpenDrive(&drive_, 2, 0), 0);
      ASSERT_EQ(PvrGtsWriteLabel(&drive_, 0, kBlock, kFormats & (0u - kFormats), name), 0);
      PvrCloseDrive(&drive_);
      shelf_.scratch.push_back(name);
    }
    pvr::LibraryVector doubles{};
    doubles.libraryType = ManualLibraryDoubleForTest;
    doubles.checkDrives = OneDriveDoubleForTest;
    doubles.releaseDriveList = NoDriveListDoubleForTest;
    doubles.mountPointCounts = CountsDoubleForTest;
    doubles.availableDrives = AvailableDoubleForTest;
    doubles.stgVolumeExists = sdtest::StgVolumeDoubleForTest;
    doubles.volumeHistoryExists = NotInHistoryDoubleForTest;
    doubles.volumeId = sdtest::VolumeIdDoubleForTest;
    doubles.changeMpStatus = StatusDoubleForTest;
    savedLibrary_ = pvr::SetLibraryVectorForTest(&doubles);
    ASSERT_EQ(pvr::StartIdleThread(), 0);
    pvrtest::Items items;
    items.Int(PVR_ATTR_NONE, 0).Int(PVR_ATTR_DEVTYPE, DEVTYPE_4MM).Text(PVR_ATTR_LIBRARY, kLibrary);
    items.Int(PVR_ATTR_MOUNTLIMIT, 1);
    pvrClassDesc* cls = pvrtest::Define(sdtest::kTapeClass, "TAPE", items);
    ASSERT_NE(cls, nullptr);
    pvr::VarsLock lock;
    cls->mountRetention = 0;
  }
  void TearDown() override {
    sdtest::SsStream::TearDown();
    PvrCloseDrive(&drive_);
    MmsSetLibRowForTest(MMS_LIBTYPE_MANUAL, &savedRow_);
    gShelf = nullptr;
    tape_.reset();
  }

  zoztest::TempDir tapeDir_;
  std::unique_ptr<tapetest::SimTape> tape_;
  MmsDriveDesc drive_{};
  Shelf shelf_;
  MmsLibCallVector savedRow_{};
};

// A backup-set stream of 300,000 bytes on cartridges whose early warning
// comes after three blocks: it fills the first cartridge, goes on on
// scratch cartridges, names them in order, and reads back whole in one
// input stream.
TEST_F(SsStreamTape, AStreamFillsACartridgeAndGoesOnOnTheNext) {
  const Bytes data = Pattern(300000, 9);
  std::vector<std::string> used;
  ASSERT_EQ(Write({}, 1, 7, data, "", &used), (std::vector<int>{0, 0, 0})) << Console();
  ASSERT_GE(used.size(), 2u) << Console();
  EXPECT_EQ(used[0], "TAPE01");
  EXPECT_EQ(used[1], "TAPE02");
  // Each cartridge holds its label and header group, data blocks, and its
  // trailer group after the data.
  size_t dataBytes = 0;
  for (const std::string& v : used) {
    SCOPED_TRACE(v);
    std::vector<std::string> records = tape_->target().Records(v);
    ASSERT_GE(records.size(), 5u);
    EXPECT_EQ(records[0], tapetest::Ebcdic(tapetest::Label({{0, "VOL1"}, {4, v}})));
    std::vector<std::string> labels;
    size_t blocks = 0;
    for (const std::string& r : records) {
      if (r.size() == static_cast<size_t>(kLabelSize)) labels.push_back(tapetest::Ascii(r).substr(0, 4));
      else if (r != "FM") {
        ++blocks;
        dataBytes += r.size();
      }
    }
    // The last cartridge's trailer is written when the drive lets it go.
    labels.resize(v == used.back() ? 3 : labels.size());
    const std::vector<std::string> group = {"VOL1", "HDR1", "HDR2", "EOF1", "EOF2"};
    EXPECT_EQ(labels, std::vector<std::string>(group.begin(), group.begin() + static_cast<long>(labels.size())));
    EXPECT_GE(labels.size(), 3u);
    EXPECT_GE(blocks, 1u);
  }
  EXPECT_GE(dataBytes, data.size());
  // The first cartridge ended at its early warning, full after three
  // blocks at least; the stream went on on the next and closed the last.
  std::vector<std::string> first = tape_->target().Records(used[0]);
  EXPECT_GE(std::count_if(first.begin(), first.end(), [](const std::string& r) { return r.size() > 80; }), 3);
  EXPECT_NE(Console().find("End-of-volume reached for 4MM volume " + used[0]), std::string::npos) << Console();
  EXPECT_NE(Console().find("Output volume " + used[0] + " is full"), std::string::npos) << Console();
  EXPECT_NE(Console().find("Output volume " + used[1] + " opened (sequence number 2)"), std::string::npos);
  EXPECT_NE(Console().find("Output volume " + used.back() + " closed"), std::string::npos) << Console();
  Bytes back;
  ASSERT_EQ(Read(used, 7, data.size(), &back), 0) << Console();
  EXPECT_TRUE(back == data);
}

}  // namespace
