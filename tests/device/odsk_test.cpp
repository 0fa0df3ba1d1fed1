// The optical volume module through the OPTICAL and WORM rows, on a
// simulated optical drive with a sector image, with volumes mounted by a
// library-type row of the test: the header as written and read, a bad
// signature, the home position on 1024- and 2048-byte sectors, positions
// up to the end-of-volume sector, a write refused after a position inside
// a sector, data written and read back across buffers, the end of side A
// and side B, a side larger than every capacity entry, the append position
// of a write-once disk, a recovered read error, and the capacity table.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "device/odsk.h"
#include "kernel/pk.h"
#include "tests/device/mount_double.h"
#include "tests/device/volfile_support.h"
#include "tests/support/process.h"
#include "tests/support/sim_optical_seam.h"

namespace {

using zoztest::SimOpticalDisk;
using zoztest::SimOpticalDrive;

using mountdouble::LibraryLog;

uint32_t Sector(const char* position) {
  uint32_t v = 0;
  std::memcpy(&v, position + 4, 4);
  return v;
}
uint32_t Offset(const char* position) {
  uint32_t v = 0;
  std::memcpy(&v, position + 8, 4);
  return v;
}
std::string Position(uint32_t sector, uint32_t offset) {
  std::string p(12, '\0');
  const uint16_t one = 1;
  std::memcpy(p.data(), &one, 2);
  std::memcpy(p.data() + 4, &sector, 4);
  std::memcpy(p.data() + 8, &offset, 4);
  return p;
}

class Optical : public volfile::Fixture {
 protected:
  explicit Optical(int devType = DEVTYPE_OPTICAL) : volfile::Fixture(devType) {}
  void SetUp() override {
    volfile::Fixture::SetUp();
    if (HasFatalFailure()) return;
    lib_.drive = &drive_;
    mountdouble::Log() = &lib_;
    MmsLibCallVector row = mountdouble::LibraryDoubleForTest();
    MmsSetLibRowForTest(MMS_LIBTYPE_MANUAL, &row);
    std::strcpy(cls_.library, "OPTLIB");
    std::strcpy(cls_.prefix, "ORVA");
    pvr::SetByteOrderForTest([] { return 1; });
  }
  void TearDown() override {
    if (mp_.volume != nullptr) io_->Dismount(&mp_);
    PvrCloseDrive(&drive_);
    sim_.reset();
    mountdouble::Log() = nullptr;
    volfile::Fixture::TearDown();
  }

  // A drive with a disk of the given form.
  void Load(const SimOpticalDisk& disk) {
    sim_ = std::make_unique<SimOpticalDrive>(dir_.path() + "/side.img", "/dev/rop-test", disk);
    std::memset(&drive_, 0, sizeof drive_);
    std::snprintf(drive_.name, sizeof drive_.name, "OPT1");
    std::snprintf(drive_.device, sizeof drive_.device, "/dev/rop-test");
    std::snprintf(drive_.displayName, sizeof drive_.displayName, "OPT1 (/dev/rop-test)");
    drive_.devType = drive_.pathDevType = devType_;
    drive_.readFormats = drive_.writeFormats = 0xFFFF;
    drive_.fd = -1;
    drive_.online = 1;
    drive_.state = MMS_DRIVE_LOADED;
    drive_.library = AddLibrary("OPTLIB", MMS_LIBTYPE_MANUAL);
  }
  int OpenVolume(const char* name, int empty, char* attr = nullptr, int* attrLen = nullptr) {
    return mountdouble::OpenForWrite(io_, &mp_, name, empty, attr, attrLen);
  }
  int Pos(uint32_t sector, uint32_t offset) {
    const std::string p = Position(sector, offset);
    return io_->Pos(&mp_, p.data(), 12, nullptr);
  }
  std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 13 + i / 97) & 0xFF);
    return s;
  }
  bool Dismounted() const { return lib_.Dismounted(); }

  zoztest::TempDir dir_;
  std::unique_ptr<SimOpticalDrive> sim_;
  MmsDriveDesc drive_{};
  LibraryLog lib_;
};

TEST_F(Optical, TheHeaderIsWrittenAndReadBack) {
  Load({2048, 4096});
  ASSERT_EQ(PvrOpenDrive(&drive_, 2, 0), 0);
  ASSERT_EQ(gen_->WriteLabel(&drive_, "OPTVOL01", 1), 0);
  const std::string h = sim_->ReadRaw(0, 4096);
  EXPECT_EQ(h.substr(0, 8), "$ORVA$00");
  EXPECT_EQ(h.substr(8, 8), std::string("1.0\0\0\0\0\0", 8));
  EXPECT_EQ(h.substr(16, 32), std::string("OPTVOL01") + std::string(24, '\0'));
  EXPECT_EQ(h[80], 1);
  EXPECT_EQ(h.substr(81, 4), std::string("\x00\x00\x30\x00", 4));
  EXPECT_EQ(h.find_first_not_of('\0', 85), std::string::npos);
  char name[33] = "";
  int side = -1;
  ASSERT_EQ(gen_->ReadLabel(&drive_, nullptr, name, &side), 0);
  EXPECT_STREQ(name, "OPTVOL01");
  EXPECT_EQ(side, 1);
  // Names of 1 to 32 characters only.
  EXPECT_EQ(gen_->WriteLabel(&drive_, "", 0), 30);
  EXPECT_EQ(gen_->WriteLabel(&drive_, std::string(33, 'A').c_str(), 0), 30);
  EXPECT_TRUE(Issued(8817));
}

TEST_F(Optical, ABadSignatureIsNotALabelAndOpenFails) {
  Load({1024, 4096});
  sim_->PutHeader("OPTVOL01", 0, 12288, "$NOTME$0");
  ASSERT_EQ(PvrOpenDrive(&drive_, 2, 0), 0);
  char name[33] = "";
  int side = -1;
  EXPECT_EQ(gen_->ReadLabel(&drive_, nullptr, name, &side), 51);
  PvrCloseDrive(&drive_);
  EXPECT_EQ(OpenVolume("OPTVOL01", 1), 3);
  EXPECT_TRUE(Dismounted());
  EXPECT_EQ(mp_.volume, nullptr);
}

TEST_F(Optical, TheHomePositionIsTheStartSector) {
  const struct {
    uint16_t sectorSize;
    uint32_t sector;
  } cases[] = {{1024, 12}, {2048, 6}};
  for (const auto& c : cases) {
    Load({c.sectorSize, 4096});
    sim_->PutHeader("OPTVOL01", 0, 12288);
    char attr[PVR_VOLATTR_SIZE] = {};
    int attrLen = 0;
    ASSERT_EQ(OpenVolume("OPTVOL01", 1, attr, &attrLen), 0) << c.sectorSize;
    char home[PVR_POSITION_SIZE];
    int length = 0;
    ASSERT_EQ(io_->GetHomePos(&mp_, home, &length), 0);
    EXPECT_EQ(length, 12);
    EXPECT_EQ(Sector(home), c.sector) << c.sectorSize;
    EXPECT_EQ(Offset(home), 0u);
    ASSERT_EQ(io_->GetPos(&mp_, home, &length), 0);
    EXPECT_EQ(Sector(home), c.sector);
    // The attributes of an empty volume: version 5, format, buffer, 1 at word 6.
    EXPECT_EQ(attrLen, PVR_VOLATTR_SIZE);
    EXPECT_EQ(GetFour(attr), 5u);
    EXPECT_NE(GetFour(attr + 4), 0u);
    EXPECT_EQ(GetFour(attr + 8), 32768u);
    EXPECT_EQ(GetFour(attr + 24), 1u);
    ASSERT_EQ(io_->Dismount(&mp_), 0);
    sim_.reset();
  }
}

TEST_F(Optical, PositionsUpToTheEndSector) {
  Load({1024, 4096});
  sim_->PutHeader("OPTVOL01", 0, 12288);
  ASSERT_EQ(OpenVolume("OPTVOL01", 1), 0);
  EXPECT_EQ(Pos(4095, 0), 0);
  EXPECT_EQ(Pos(4095, 1), 30);
  EXPECT_EQ(Pos(4096, 0), 30);
  EXPECT_EQ(Pos(100, 1024), 30);
  EXPECT_EQ(io_->Pos(&mp_, Position(20, 0).data(), 8, nullptr), 30);
  // A write must start on a sector boundary.
  ASSERT_EQ(Pos(20, 100), 0);
  int written = -1;
  EXPECT_EQ(Write("data", &written), 21);
  EXPECT_EQ(written, 0);
}

TEST_F(Optical, DataAreWrittenAndReadBackAcrossBuffers) {
  Load({2048, 4096});
  sim_->PutHeader("OPTVOL01", 0, 12288);
  ASSERT_EQ(OpenVolume("OPTVOL01", 1), 0);
  ASSERT_EQ(Pos(6, 0), 0);
  const std::string data = Pattern(70000);
  int written = 0;
  ASSERT_EQ(Write(data.substr(0, 50000), &written), 0);
  EXPECT_EQ(written, 50000);
  ASSERT_EQ(Write(data.substr(50000), &written), 0);
  EXPECT_EQ(written, 20000);
  char pos[PVR_POSITION_SIZE];
  int length = 0;
  ASSERT_EQ(io_->GetPos(&mp_, pos, &length), 0);
  EXPECT_EQ(Sector(pos), 6u + 70000 / 2048);
  EXPECT_EQ(Offset(pos), 70000u % 2048);
  ASSERT_EQ(io_->Flush(&mp_), 0);
  EXPECT_EQ(sim_->ReadRaw(6 * 2048, 70000), data);
  // Back to the middle and read on.
  ASSERT_EQ(Pos(6 + 40000 / 2048, 40000 % 2048), 0);
  std::string back(30000, '\0');
  int got = 0;
  ASSERT_EQ(io_->Read(&mp_, back.data(), 30000, &got), 0);
  EXPECT_EQ(got, 30000);
  EXPECT_EQ(back, data.substr(40000));
  // A write after reading is refused.
  EXPECT_EQ(Write("x", &written), 21);
}

TEST_F(Optical, TheEndOfEachSideIsReported) {
  const struct {
    int side;
    int message;
  } cases[] = {{0, 8462}, {1, 8341}};
  for (const auto& c : cases) {
    Load({1024, 20});
    sim_->PutHeader("OPTVOL01", c.side, 12288);
    ASSERT_EQ(OpenVolume("OPTVOL01", 1), 0);
    ASSERT_EQ(Pos(12, 0), 0);
    int written = 0;
    ASSERT_EQ(Write(Pattern(10000), &written), 0);
    // Sectors 12 to 18: the end-of-volume sector 19 is not written.
    EXPECT_EQ(written, 7 * 1024);
    EXPECT_TRUE(Issued(c.message)) << c.side;
    EXPECT_EQ(sim_->ReadRaw(12 * 1024, 7 * 1024), Pattern(7 * 1024));
    ASSERT_EQ(io_->Dismount(&mp_), 0);
    sim_.reset();
  }
}

TEST_F(Optical, ASideLargerThanEveryCapacityEntryIsRefused) {
  // 4550 MiB is the largest OPTICAL entry; one sector more matches none.
  Load({2048, 4550u * 512u + 1u});
  sim_->PutHeader("OPTVOL01", 0, 12288);
  EXPECT_EQ(OpenVolume("OPTVOL01", 1), 4);
  EXPECT_TRUE(Dismounted());
  EXPECT_EQ(mp_.volume, nullptr);
}

TEST_F(Optical, TheCapacityTableGivesFormatAndEstimate) {
  const struct {
    int devType;
    uint32_t sectors;  // of 1024 bytes
    uint32_t format;
  } cases[] = {{DEVTYPE_OPTICAL, 300u * 1024u, 0x1},
               {DEVTYPE_OPTICAL, 321u * 1024u, 0x4},
               {DEVTYPE_WORM, 300u * 1024u, 0x2},
               {DEVTYPE_WORM12, 2800u * 1024u, 0x100},
               {DEVTYPE_OPTICAL, 4551u * 1024u, 0}};
  for (const auto& c : cases) {
    ODskInfo info{};
    info.sectorSize = 1024;
    info.sectors = c.sectors;
    uint32_t format = 99;
    uint64_t estimate = 99;
    ASSERT_EQ(ODskDefaultCapacity(c.devType, &info, &format, &estimate), 0);
    EXPECT_EQ(format, c.format) << c.devType << " " << c.sectors;
    const uint64_t side = 1024ull * c.sectors;
    const uint64_t factor = c.format == 0 ? 0 : c.devType == DEVTYPE_WORM12 ? 1 : 2;
    EXPECT_EQ(estimate, side * factor) << c.devType << " " << c.sectors;
  }
}

TEST_F(Optical, SetPosActions) {
  Load({1024, 4096});
  sim_->PutHeader("OPTVOL01", 0, 12288);
  ASSERT_EQ(OpenVolume("OPTVOL01", 1), 0);
  EXPECT_EQ(io_->SetPos(&mp_, 0, 5, 0), 21);  // nothing done yet
  ASSERT_EQ(Pos(12, 0), 0);
  ASSERT_EQ(io_->SetPos(&mp_, 0, 5, 0), 0);  // blocks written remotely
  char pos[PVR_POSITION_SIZE];
  int length = 0;
  ASSERT_EQ(io_->GetPos(&mp_, pos, &length), 0);
  EXPECT_EQ(Sector(pos), 17u);
  // An unknown action leaves the position unknown.
  EXPECT_EQ(io_->SetPos(&mp_, 9, 1, 0), 0);
  EXPECT_EQ(io_->GetPos(&mp_, pos, &length), 30);
}

TEST_F(Optical, ARecoverableReadErrorIsRetriedAfterReverifying) {
  Load({1024, 4096});
  sim_->PutHeader("OPTVOL01", 0, 12288);
  sim_->WriteRaw(12 * 1024, Pattern(4096));
  ASSERT_EQ(OpenVolume("OPTVOL01", 1), 0);
  ASSERT_EQ(Pos(12, 0), 0);
  sim_->FailNext(SimOpticalDrive::kRead, 1, 210);
  std::string back(4096, '\0');
  int got = 0;
  ASSERT_EQ(io_->Read(&mp_, back.data(), 4096, &got), 0);
  EXPECT_EQ(back, Pattern(4096));
  EXPECT_TRUE(Issued(8336));
  // A fatal error makes the volume unusable until it is positioned again.
  ASSERT_EQ(Pos(12, 0), 0);
  sim_->FailNext(SimOpticalDrive::kRead, 1, 306);
  EXPECT_EQ(io_->Read(&mp_, back.data(), 4096, &got), 31);
  EXPECT_EQ(io_->Read(&mp_, back.data(), 4096, &got), 30);
  EXPECT_EQ(mp_.dismount, 1);
  ASSERT_EQ(Pos(12, 0), 0);
  EXPECT_EQ(io_->Read(&mp_, back.data(), 4096, &got), 0);
}

TEST_F(Optical, StoragePoolDataNeedTheirAttributes) {
  Load({1024, 4096});
  sim_->PutHeader("OPTVOL01", 1, 12288);
  char attr[PVR_VOLATTR_SIZE] = {};
  int attrLen = 20;
  SetFour(attr, 3);
  EXPECT_EQ(OpenVolume("OPTVOL01", 0, attr, &attrLen), 21);
  EXPECT_TRUE(lib_.calls.empty());
  // Version-5 attributes naming a buffer of 8 KB.
  odsk::WriteAttributes(attr, &attrLen, 0x1, 8192);
  ASSERT_EQ(OpenVolume("OPTVOL01", 0, attr, &attrLen), 0);
  uint32_t size = 0;
  ASSERT_EQ(ODskGetVolInfo(28, &mp_, &size), 0);
  EXPECT_EQ(size, 8192u);
  // The side in use takes a buffer of 32 KB: the smaller one is enlarged.
  ASSERT_EQ(io_->AccessSide(&mp_, 1), 0);
  ASSERT_EQ(ODskGetVolInfo(28, &mp_, &size), 0);
  EXPECT_EQ(size, 32768u);
  ASSERT_EQ(Pos(12, 0), 0);
  const std::string data = Pattern(40000);
  int written = 0;
  ASSERT_EQ(Write(data, &written), 0);
  ASSERT_EQ(io_->Flush(&mp_), 0);
  EXPECT_EQ(sim_->ReadRaw(12 * 1024, 40000), data);
  // The other side is not the side the disk shows.
  EXPECT_EQ(io_->AccessSide(&mp_, 0), 30);
  EXPECT_EQ(io_->Write(&mp_, "x", 1, &written), 30);
}

// An OPTICAL class takes rewritable media and a WORM class write-once ones;
// a medium of the other kind is marked for dismount.
TEST_F(Optical, ARewritableMediumSuitsTheClass) {
  EXPECT_EQ(pvrCheckVolMediaType(nullptr), 0);
  pvrMountDesc empty{};
  EXPECT_EQ(pvrCheckVolMediaType(&empty), 0);
  Load({1024, 4096});
  sim_->PutHeader("OPTVOL01", 0, 12288);
  ASSERT_EQ(OpenVolume("OPTVOL01", 1), 0);
  EXPECT_EQ(pvrCheckVolMediaType(&mp_), 0);
  EXPECT_EQ(mp_.dismount, 0);
}

TEST_F(Optical, AWriteOnceMediumDoesNotSuitTheClass) {
  Load({1024, 4096, 'd', true});
  sim_->PutHeader("OPTVOL02", 0, 12288);
  ASSERT_EQ(OpenVolume("OPTVOL02", 1), 0);
  EXPECT_EQ(pvrCheckVolMediaType(&mp_), 1);
  EXPECT_EQ(mp_.dismount, 1);
}

class Worm : public Optical {
 protected:
  Worm() : Optical(DEVTYPE_WORM) {}
};

TEST_F(Worm, ARewritableMediumDoesNotSuitTheClass) {
  Load({1024, 4096});
  sim_->PutHeader("WORM0002", 0, 12288);
  ASSERT_EQ(OpenVolume("WORM0002", 1), 0);
  EXPECT_EQ(pvrCheckVolMediaType(&mp_), 1);
  EXPECT_EQ(mp_.dismount, 1);
}

TEST_F(Worm, TheAppendPositionFollowsTheWrittenSectors) {
  Load({1024, 4096, 'd', true});
  sim_->PutHeader("WORM0001", 0, 12288);
  ASSERT_EQ(OpenVolume("WORM0001", 1), 0);
  EXPECT_EQ(pvrCheckVolMediaType(&mp_), 0);
  ASSERT_EQ(Pos(12, 0), 0);
  int written = 0;
  ASSERT_EQ(Write(Pattern(3000), &written), 0);
  ASSERT_EQ(io_->Flush(&mp_), 0);
  char pos[PVR_POSITION_SIZE];
  int length = 0;
  HiLo64 wasted{1, 1};
  ASSERT_EQ(io_->SeekAppendPos(&mp_, pos, &length, &wasted), 0);
  EXPECT_EQ(length, 12);
  EXPECT_EQ(Sector(pos), 15u);
  EXPECT_EQ(volfile::U64(wasted), 0u);
  // A read that reaches the sectors never written stops at the first blank one.
  ASSERT_EQ(Pos(12, 0), 0);
  std::string back(8192, '\0');
  int got = 0;
  EXPECT_EQ(io_->Read(&mp_, back.data(), 8192, &got), 3);
  EXPECT_EQ(got, 3072);
  EXPECT_EQ(back.substr(0, 3000), Pattern(3000));
}

}  // namespace
