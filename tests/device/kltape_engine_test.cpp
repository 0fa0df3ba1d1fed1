// The native tape volume engine on a simulated Kltape drive, volumes
// mounted by the library row of the tests: open's checks and default names,
// a new volume labelled at its home position, written, positioned with a
// displacement, read back and given its trailer; end of volume by the drive
// and by EOTBLOCK; headers naming another block; the block size lowered by
// the first block; reading forward under the locate threshold; dismount
// attempts.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/opt.h"
#include "tests/device/kltape_support.h"

namespace {

constexpr uint32_t kBlock = 262144;
// The data a full block carries after its 48-byte header: 262144 - 48 = 262096 bytes.
constexpr uint32_t kPayload = kBlock - 48;

// Drives the engine through the slots of io_ on one mount point, mp_. The helpers that use ASSERT
// return only from themselves on failure, while PosTo hands back the result code so that a test
// can expect an error.
class KltapeEngine : public kltest::Fixture {
 protected:
  KltapeEngine() : kltest::Fixture(DEVTYPE_6720, DEVTYPE_6720, "06720H", 0x3F00000) {}
  void SetUp() override {
    kltest::Fixture::SetUp();
    if (HasFatalFailure()) return;
    cls_.format = 0x2000000;
  }
  // A new volume opened for writing and labelled at its home position.
  void NewVolume(const std::string& name, int use = MPUSE_BITFILE) {
    // A length of 0 passes no attributes in; the open of a new volume fills in attr_ and sets the
    // length.
    attrLen_ = 0;
    ASSERT_EQ(OpenVolume(name, use, 1, attr_, &attrLen_), 0);
    ASSERT_EQ(io_->GetHomePos(&mp_, home_, &homeLen_), 0);
    HiLo64 none{0, 0};
    // Positioning at home with no displacement is what puts the labels on the tape, so writing can
    // follow at once.
    ASSERT_EQ(io_->Pos(&mp_, home_, homeLen_, &none), 0);
  }
  void WriteAll(const std::string& data) {
    int taken = 0;
    // Expects all the data to be taken. Tests that reach the end of the volume call Write
    // themselves, since it then returns 0 with a smaller count.
    ASSERT_EQ(io_->Write(&mp_, data.data(), static_cast<int>(data.size()), &taken), 0);
    ASSERT_EQ(taken, static_cast<int>(data.size()));
  }
  std::vector<uint32_t> Pos(const char* p, int length) {
    uint32_t block = 0, offset = 0;
    // Decoding needs the header format of the mounted volume, so this works only between open and
    // dismount.
    EXPECT_TRUE(NtpDecodeTapePos(p, length, NtpVol(&mp_)->hdrFormat, &block, &offset));
    return {block, offset};
  }
  std::vector<uint32_t> Current() {
    char p[PVR_POSITION_SIZE];
    int l = 0;
    EXPECT_EQ(io_->GetPos(&mp_, p, &l), 0);
    return Pos(p, l);
  }
  int PosTo(uint32_t block, uint32_t offset, uint64_t displacement = 0) {
    char p[PVR_POSITION_SIZE];
    int l = 0;
    NtpBuildTapePos(p, &l, block, offset, NtpVol(&mp_)->hdrFormat);
    // The low 32 bits go first and the high 32 bits second.
    HiLo64 d{static_cast<uint32_t>(displacement), static_cast<uint32_t>(displacement >> 32)};
    return io_->Pos(&mp_, p, l, &d);
  }
  void Dismount() {
    // At 5 the engine lets go of the volume even if the dismount fails, so the mount point is free
    // for another open.
    mp_.dismountRetries = 5;
    ASSERT_EQ(io_->Dismount(&mp_), 0);
    ASSERT_EQ(mp_.volume, nullptr);
  }
  // Labels written as a labelling command does, then raw blocks.
  void RawVolume(const std::string& name, const std::vector<std::string>& blocks) {
    ASSERT_EQ(OpenDrive(), 0);
    ASSERT_EQ(NtpWriteLabel(&drive_, name.c_str(), 0), 0);
    for (const std::string& b : blocks) {
      uint32_t done = 0;
      // The string FM asks for a tape mark and is not written as data; Records shows tape marks by
      // the same name.
      if (b == "FM") ASSERT_EQ(NtpOpWEOF(&drive_, 1), 0);
      else ASSERT_EQ(NtpOpWrite(&drive_, b.data(), static_cast<uint32_t>(b.size()), &done), 0);
    }
    PvrCloseDrive(&drive_);
  }
  std::string ComBlock(uint32_t block, const std::string& data) {
    std::string b(48, '\0');
    // The length in the header counts the data without the 48 header bytes. The block number is
    // the caller's, so a test can write a header that does not match its place on the tape.
    NtpBuildComBlockHdr(reinterpret_cast<uint8_t*>(b.data()), block, static_cast<uint32_t>(data.size()), 4);
    return b + data;
  }

  char attr_[PVR_VOLATTR_SIZE] = {};
  int attrLen_ = 0;
  char home_[PVR_POSITION_SIZE] = {};
  int homeLen_ = 0;
};

// Each case spoils one thing and leaves the rest valid, so the 21 can be put down to it. The empty
// call log at the end shows that the library was never asked to mount.
TEST_F(KltapeEngine, OpenRefusesBadAttributesAndLongNamesBeforeAnyMount) {
  struct Case {
    const char* what;
    std::string name;
    int length;
    uint32_t version;
  } cases[] = {
      {"52-byte attributes", "VOL001", 52, 5},
      {"version 4", "VOL001", PVR_VOLATTR_SIZE, 4},
      {"33-character name", std::string(33, 'V'), PVR_VOLATTR_SIZE, 5},
  };
  for (const Case& c : cases) {
    char attr[PVR_VOLATTR_SIZE] = {};
    SetFour(attr, c.version);
    SetFour(attr + 4, 0x1000000);
    SetFour(attr + 8, kBlock);
    SetFour(attr + 24, 2);
    // A copy, because the open takes the length by pointer.
    int length = c.length;
    EXPECT_EQ(OpenVolume(c.name, MPUSE_BITFILE, 0, attr, &length), 21) << c.what;
    EXPECT_EQ(mp_.volume, nullptr) << c.what;
  }
  EXPECT_TRUE(lib_.calls.empty());
}

TEST_F(KltapeEngine, AnEmptyNameMountsTheUsesName) {
  char attr[PVR_VOLATTR_SIZE] = {};
  int length = 0;
  ASSERT_EQ(OpenVolume("", MPUSE_DUMPLOADDB, 1, attr, &length, 1, 7), 0);
  ASSERT_FALSE(lib_.calls.empty());
  // The use supplies DUMP and the last argument of the open supplies the 7.
  EXPECT_EQ(lib_.calls[0], "mount DUMP.7");
  EXPECT_STREQ(mp_.volName, "DUMP.7");
  EXPECT_EQ(mp_.volNameLen, 6);
  EXPECT_EQ(sim_->VolumeId(), "DUMP.7");
}

TEST_F(KltapeEngine, NewVolumeIsLabelledWrittenPositionedAndReadBack) {
  NewVolume("VOL001");
  EXPECT_EQ(attrLen_, PVR_VOLATTR_SIZE);
  EXPECT_EQ(GetFour(attr_), 5u);
  EXPECT_EQ(GetFour(attr_ + 4), 0x2000000u);
  EXPECT_EQ(GetFour(attr_ + 8), kBlock);
  EXPECT_EQ(GetFour(attr_ + 24), 2u);
  EXPECT_EQ(homeLen_, 48);
  // Three labels and a tape mark take blocks 0 to 3, so data starts in block 4, at offset 48
  // behind the block header.
  EXPECT_EQ(Pos(home_, homeLen_), (std::vector<uint32_t>{4, 48}));
  auto records = Records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(tapetest::Ascii(records[0]).substr(0, 10), "VOL1VOL001");
  EXPECT_EQ(records[3], "FM");

  const std::string data = Pattern(kPayload + 1000);
  WriteAll(data.substr(0, kPayload));
  EXPECT_EQ(Current(), (std::vector<uint32_t>{5, 48}));  // one full block written
  WriteAll(data.substr(kPayload));
  // The last 1000 bytes do not fill a block, so they need the flush to reach the tape as block 5.
  ASSERT_EQ(io_->Flush(&mp_), 0);
  Dismount();
  records = Records();
  // Records 0 to 3 are the labels and their tape mark, 4 and 5 the data, 6 a tape mark, 7 and 8
  // the trailer labels, and 9 the closing tape mark.
  ASSERT_EQ(records.size(), 10u);
  EXPECT_EQ(records[6], "FM");
  const std::string eof1 = tapetest::Ascii(records[7]);
  EXPECT_EQ(eof1.substr(0, 4), "EOF1");
  // The count equals the number of the block after the data, 6, and not the two data blocks
  // written.
  EXPECT_EQ(eof1.substr(54, 5), "00006");
  EXPECT_EQ(tapetest::Ascii(records[8]).substr(0, 4), "EOF2");
  EXPECT_EQ(records[9], "FM");
  EXPECT_EQ(records[5].size(), 48u + 1000u);  // a block holds only its data
  EXPECT_EQ(PvrGetLong(records[4].data()), kComHdrMagic);
  EXPECT_EQ(PvrGetLong(records[4].data() + 12), 4u);
  EXPECT_EQ(PvrGetShort(records[4].data() + 22), 4u);

  // Read back on a new mount: from home, then from a position with a
  // displacement into the second block.
  ASSERT_EQ(OpenVolume("VOL001", MPUSE_BITFILE, 0, attr_, &attrLen_, 0), 0);
  ASSERT_EQ(PosTo(4, 48), 0);
  std::string back(data.size(), '\0');
  int got = 0;
  ASSERT_EQ(io_->Read(&mp_, back.data(), static_cast<int>(back.size()), &got), 0);
  EXPECT_EQ(got, static_cast<int>(data.size()));
  EXPECT_TRUE(back == data);
  // The displacement counts data bytes without headers: it passes all 262096 bytes of block 4 and
  // 4 more in block 5, which leaves 1000 - 4 = 996 to read.
  ASSERT_EQ(PosTo(4, 48, kPayload + 4), 0);
  std::string tail(996, '\0');
  ASSERT_EQ(io_->Read(&mp_, tail.data(), 996, &got), 0);
  EXPECT_EQ(got, 996);
  EXPECT_TRUE(tail == data.substr(kPayload + 4));
}

// A VOL1 label has room for six characters, so a longer name needs a further label. That moves the
// tape mark to block 4 and home to block 5, and the trailer gains a matching label, which makes 11
// records.
TEST_F(KltapeEngine, SevenCharacterNameGetsUhl1AndUtl1) {
  NewVolume("LONGVOL");
  EXPECT_EQ(Pos(home_, homeLen_), (std::vector<uint32_t>{5, 48}));
  WriteAll("some data");
  ASSERT_EQ(io_->Flush(&mp_), 0);
  Dismount();
  const auto records = Records();
  ASSERT_EQ(records.size(), 11u);
  EXPECT_EQ(tapetest::Ascii(records[3]).substr(0, 11), "UHL1LONGVOL");
  EXPECT_EQ(records[4], "FM");
  EXPECT_EQ(tapetest::Ascii(records[9]).substr(0, 4), "UTL1");
}

TEST_F(KltapeEngine, DisplacementAcrossABlockAndPositionsPastTheEnd) {
  NewVolume("VOL002");
  WriteAll(Pattern(kPayload * 10));
  ASSERT_EQ(io_->Flush(&mp_), 0);
  NtpVolDesc* v = NtpVol(&mp_);
  // Ten full blocks from home at 4 fill blocks 4 to 13, so the end is at 14.
  ASSERT_EQ(v->eotBlock, 14);
  ASSERT_EQ(PosTo(10, 48, 262100), 0);
  EXPECT_EQ(v->nextBlock, 11);
  // 262100 is 4 more than the 262096 data bytes of block 10, so the cursor stands in block 11 at
  // 48 + 4 = 52.
  EXPECT_EQ(v->bufCursor, 52);
  const int locates = sim_->Requests(kltape::LOCATE);
  // A position past the end is refused with 30 without sending a locate to the drive, while block
  // 14 itself, where the data ends, is accepted.
  EXPECT_EQ(PosTo(15, 48), 30);
  EXPECT_EQ(sim_->Requests(kltape::LOCATE), locates);
  EXPECT_EQ(PosTo(14, 48), 0);
}

TEST_F(KltapeEngine, EndOfVolumeOnceIsTakenTwiceFails) {
  NewVolume("VOL003");
  const std::string data = Pattern(kPayload * 2);
  WriteAll(data.substr(0, kPayload));  // the home block, after the labels
  // One failure for lack of space: the block in hand is still taken, the second is not, and the
  // mount point is marked for dismount.
  sim_->FailRequest(1, 1, ENOSPC, 0x0D, 0, 0);
  // Marks where the console text stands, so that only messages from the write below are searched.
  const size_t before = Console().size();
  int taken = 0;
  EXPECT_EQ(io_->Write(&mp_, data.data(), static_cast<int>(data.size()), &taken), 0);
  EXPECT_EQ(taken, static_cast<int>(kPayload));
  EXPECT_TRUE(opttest::Issued(Console().substr(before), 8341));
  EXPECT_EQ(mp_.dismount, 1);

  mp_.dismountRetries = 5;
  io_->Dismount(&mp_);
  // The second half starts over on an empty cartridge, so the end met above has no effect on it.
  target_->CreateCartridge("CART1", {});
  kltest::ClearAttention("/dev/kl-d1");
  NewVolume("VOL003");
  WriteAll(data.substr(0, kPayload));
  // Now the failure comes twice, and the write returns 30 instead of a short count.
  sim_->FailRequest(1, 2, ENOSPC, 0x0D, 0, 0);
  EXPECT_EQ(io_->Write(&mp_, data.data(), static_cast<int>(data.size()), &taken), 30);
}

TEST_F(KltapeEngine, EotBlockOptionEndsTheVolumeAfterTheBlockBeforeIt) {
  platform_->eotBlock = 7;
  NewVolume("VOL004");
  const size_t before = Console().size();
  int taken = 0;
  const std::string data = Pattern(kPayload * 4);
  EXPECT_EQ(io_->Write(&mp_, data.data(), static_cast<int>(data.size()), &taken), 0);
  platform_->eotBlock = 0;
  // Home is block 4 and block 7 is the limit, so three of the four blocks offered are taken and
  // the write still returns 0.
  EXPECT_EQ(taken, static_cast<int>(kPayload * 3));  // blocks 4, 5 and 6
  EXPECT_TRUE(opttest::Issued(Console().substr(before), 8341));
  EXPECT_EQ(NtpVol(&mp_)->eovReached, 1);
}

TEST_F(KltapeEngine, AHeaderNamingAnotherBlockFailsNamingBoth) {
  // The labels take blocks 0 to 3, so the second raw block lies at 5 while its header says 3.
  RawVolume("VOL005", {ComBlock(4, "first"), ComBlock(3, "wrong")});
  char attr[PVR_VOLATTR_SIZE] = {};
  int length = 0;
  ASSERT_EQ(OpenVolume("VOL005", MPUSE_DBBACKUP, 0, attr, &length, 0), 0);
  ASSERT_EQ(PosTo(4, 48), 0);
  char buffer[16];
  int got = 0;
  // Five bytes use up block 4, so the next read has to fetch block 5 and meets the wrong header.
  ASSERT_EQ(io_->Read(&mp_, buffer, 5, &got), 0);
  EXPECT_EQ(std::string(buffer, 5), "first");
  const size_t before = Console().size();
  EXPECT_EQ(io_->Read(&mp_, buffer, 5, &got), 30);
  EXPECT_NE(Console().substr(before).find("Hdr blk=3 <expected 5>"), std::string::npos);
}

TEST_F(KltapeEngine, TheFirstBlockReadLowersTheBlockSize) {
  // Each block is 32760 bytes with its header. The two patterns differ, so blocks returned in the
  // wrong order would show.
  const std::string a = Pattern(32760 - 48, 1), b = Pattern(32760 - 48, 2);
  RawVolume("VOL006", {ComBlock(4, a), ComBlock(5, b), "FM"});
  char attr[PVR_VOLATTR_SIZE] = {};
  int length = 0;
  ASSERT_EQ(OpenVolume("VOL006", MPUSE_DBBACKUP, 0, attr, &length, 0), 0);
  // With no attributes passed in, the open assumes 262144; only the first block read shows the
  // real size.
  EXPECT_EQ(NtpVol(&mp_)->blocksize, kBlock);
  ASSERT_EQ(PosTo(4, 48), 0);
  std::string back(a.size() + b.size(), '\0');
  int got = 0;
  ASSERT_EQ(io_->Read(&mp_, back.data(), static_cast<int>(back.size()), &got), 0);
  EXPECT_EQ(got, static_cast<int>(back.size()));
  EXPECT_TRUE(back == a + b);
  EXPECT_EQ(NtpVol(&mp_)->blocksize, 32760u);
}

TEST_F(KltapeEngine, ShortMovesReadForwardAndLargeThresholdsDoNotWrap) {
  NewVolume("VOL007");
  WriteAll(Pattern(kPayload * 4));
  ASSERT_EQ(io_->Flush(&mp_), 0);
  ServerOptions* o = optServerOptions();
  ASSERT_NE(o, nullptr);
  // The options belong to the whole server, so the old threshold is put back at the end.
  const int32_t saved = o->locate6720Threshold;
  o->locate6720Threshold = 7168;  // the default: 28 blocks of 256 KB
  ASSERT_EQ(PosTo(4, 48), 0);
  // Counted after the move back to block 4, so only the forward moves below are measured.
  int locates = sim_->Requests(kltape::LOCATE);
  ASSERT_EQ(PosTo(6, 48), 0);  // 2 blocks ahead, under 28 blocks: read
  EXPECT_EQ(sim_->Requests(kltape::LOCATE), locates);
  // The threshold is in KB: 4194304 KB is 2 to the power 32 bytes, which 32-bit arithmetic would
  // turn into 0, and a threshold of 0 makes even a one-block move a locate, as the last step
  // shows.
  o->locate6720Threshold = 4194304;  // 4 GB: 16,384 blocks, not 0
  ASSERT_EQ(PosTo(7, 48), 0);
  EXPECT_EQ(sim_->Requests(kltape::LOCATE), locates);
  o->locate6720Threshold = 0;
  ASSERT_EQ(PosTo(8, 48), 0);
  EXPECT_EQ(sim_->Requests(kltape::LOCATE), locates + 1);
  o->locate6720Threshold = saved;
}

TEST_F(KltapeEngine, AFailedDismountKeepsTheVolumeForFiveAttempts) {
  NewVolume("VOL008");
  lib_.dismountRc = 30;
  for (int attempt = 0; attempt < 5; ++attempt) {
    mp_.dismountRetries = attempt;
    EXPECT_EQ(io_->Dismount(&mp_), 30);
    EXPECT_NE(mp_.volume, nullptr);
  }
  mp_.dismountRetries = 5;
  // The last attempt reports the same 30 but clears both the volume and the drive.
  EXPECT_EQ(io_->Dismount(&mp_), 30);
  EXPECT_EQ(mp_.volume, nullptr);
  EXPECT_EQ(mp_.drive, nullptr);
  lib_.dismountRc = 0;
}

TEST_F(KltapeEngine, StateChecksOfTheSlots) {
  NewVolume("VOL009");
  WriteAll("abc");
  char buffer[8];
  int got = 0;
  // Three bytes are still waiting in the buffer; until they are flushed, both a read and a search
  // for the append position are refused with 21.
  EXPECT_EQ(io_->Read(&mp_, buffer, 3, &got), 21);  // after a write
  char p[PVR_POSITION_SIZE];
  int l = 0;
  HiLo64 wasted{};
  EXPECT_EQ(io_->SeekAppendPos(&mp_, p, &l, &wasted), 21);
  ASSERT_EQ(io_->Flush(&mp_), 0);
  ASSERT_EQ(PosTo(5, 48), 0);
  ASSERT_EQ(io_->SeekAppendPos(&mp_, p, &l, &wasted), 0);
  EXPECT_EQ(Pos(p, l), (std::vector<uint32_t>{5, 48}));
  EXPECT_EQ(io_->QueryWaste(&mp_, p, l, &wasted), 0);
  // A position must have its full length of 48; one of 12 bytes is refused.
  EXPECT_EQ(io_->QueryWaste(&mp_, p, 12, &wasted), 21);
  // The flush wrote one short block at 4, so the end is at 5.
  EXPECT_EQ(NtpVol(&mp_)->eotBlock, 5);
}

}  // namespace
