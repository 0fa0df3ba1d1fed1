// The CARTRIDGE volume engine on a simulated cartridge drive, volumes
// mounted by the library row of the tests: block ids with wrap, segment and
// format bits; capacity estimates by format and media type; names of at
// most six characters and the default names; a volume with 16-byte headers
// written, positioned with a displacement and skipped forward across a
// block; the drive's end-of-volume report once and twice; the end of the
// volume by segment; a unit attention with and without unflushed blocks;
// the labels and the trailer on the medium; the append and waste checks.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tests/device/cart_support.h"

namespace {

using carttest::k6152;
using carttest::k6152XF;
using carttest::k6153B;
using carttest::k6153C;

// Size of a whole tape block, header included. A 16-byte header leaves 32744 data bytes and a
// 48-byte header leaves 32712, so the tests subtract the header before they count full blocks.
constexpr uint32_t kBlock = 32760;

// i * 7 alone repeats every 256 bytes. The slow term i / 251 shifts each repetition, so bytes 0
// and 256 are 0 and 1. Data read from a wrong offset or block therefore do not match by accident.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return s;
}

// Holds the attributes and the home position that one helper fills and later steps of the same
// test use again. NewVolume and HeaderOneVolume both leave the volume positioned at home, so a
// test can write at once.
class CartEngine : public carttest::Fixture {
 protected:
  // A new volume opened for writing and labelled at its home position.
  void NewVolume(const std::string& name, int use = MPUSE_BITFILE) {
    // Some tests call this in a loop, so the length goes back to 0 before each open. OPEN then
    // fills attr_ with the attributes of the new volume.
    attrLen_ = 0;
    ASSERT_EQ(OpenVolume(name, use, 1, attr_, &attrLen_), 0);
    ASSERT_EQ(io_->GetHomePos(&mp_, home_, &homeLen_), 0);
    HiLo64 none{0, 0};
    ASSERT_EQ(io_->Pos(&mp_, home_, homeLen_, &none), 0);
  }
  // A labelled volume opened as a storage-pool volume with 16-byte headers.
  void HeaderOneVolume(const std::string& name) {
    // The label has to be on the medium before the open below, which takes the volume as an
    // existing one. The drive is closed in between because OpenVolume uses the same drive_.
    ASSERT_EQ(OpenDrive(), 0);
    ASSERT_EQ(CartWriteLabel(&drive_, name.c_str(), 0), 0);
    PvrCloseDrive(&drive_);
    std::memset(attr_, 0, sizeof attr_);
    // Version 5 at offset 0, then the format at 4, the block size at 8 and the header format at
    // 24. The 1 at offset 24 selects the 16-byte headers; a new volume gets 2 there.
    SetFour(attr_, 5);
    SetFour(attr_ + 4, k6153B);
    SetFour(attr_ + 8, kBlock);
    SetFour(attr_ + 24, 1);
    attrLen_ = PVR_VOLATTR_SIZE;
    ASSERT_EQ(OpenVolume(name, MPUSE_BITFILE, 0, attr_, &attrLen_), 0);
    ASSERT_EQ(io_->GetHomePos(&mp_, home_, &homeLen_), 0);
    // Positions are 8 bytes long with 16-byte headers and PVR_POSITION_SIZE bytes long with
    // 48-byte headers, so this length confirms that the header format was taken from the
    // attributes.
    ASSERT_EQ(homeLen_, 8);
    HiLo64 none{0, 0};
    ASSERT_EQ(io_->Pos(&mp_, home_, homeLen_, &none), 0);
  }
  // Fails unless the whole string is taken. It is no use where the end of the volume is expected,
  // because a WRITE then returns 0 with a smaller count; those tests call Write themselves.
  void WriteAll(const std::string& data) {
    int taken = 0;
    ASSERT_EQ(io_->Write(&mp_, data.data(), static_cast<int>(data.size()), &taken), 0);
    ASSERT_EQ(taken, static_cast<int>(data.size()));
  }
  // The offset counts from the start of the block, header included, so the first data byte is at
  // 16 or 48. The skip is a 64-bit count of data bytes, handed over as low and high halves. Wrap 0
  // and segment 1 are fixed; the format bits come from the open volume, which must exist.
  int PosTo(uint32_t block, uint32_t offset, uint64_t skip = 0) {
    char p[PVR_POSITION_SIZE];
    int l = 0;
    CartVolDesc* v = CartVol(&mp_);
    CartBuildPos(v->hdrFormat, CartBuildBlockID(0, 1, v->fmt, block), offset, p, &l);
    HiLo64 d{static_cast<uint32_t>(skip), static_cast<uint32_t>(skip >> 32)};
    return io_->Pos(&mp_, p, l, &d);
  }
  // Returns block number and offset. The wrap, segment and format bits are dropped, so a test can
  // compare with plain block numbers.
  std::vector<uint32_t> Current() {
    char p[PVR_POSITION_SIZE];
    int l = 0;
    EXPECT_EQ(io_->GetPos(&mp_, p, &l), 0);
    uint32_t id = 0, offset = 0;
    EXPECT_TRUE(CartDecodePos(CartVol(&mp_)->hdrFormat, p, l, &id, &offset));
    return {cart::BlockOf(id), offset};
  }
  // The result is cut to the bytes really moved, so a short read shows up as a shorter string and
  // not as trailing zeros.
  std::string ReadBytes(int n) {
    std::string out(static_cast<size_t>(n), '\0');
    int got = 0;
    EXPECT_EQ(io_->Read(&mp_, out.data(), n, &got), 0);
    out.resize(static_cast<size_t>(got));
    return out;
  }
  void Dismount() {
    // At 5 attempts the engine lets go of the volume even if the library refuses, so the volume
    // descriptor is gone after this call. The return code must still be 0 here.
    mp_.dismountRetries = 5;
    ASSERT_EQ(io_->Dismount(&mp_), 0);
    ASSERT_EQ(mp_.volume, nullptr);
  }

  char attr_[PVR_VOLATTR_SIZE] = {};
  int attrLen_ = 0;
  char home_[PVR_POSITION_SIZE] = {};
  int homeLen_ = 0;
};

// The wrap is bit 31, the segment bits 24 to 30, the format bits 22 and 23, and the block the low
// 22 bits. Wrap 1, segment 5, 6153B and block 0x3FFFFF give 0x80000000 + 0x05000000 + 0x00400000 +
// 0x3FFFFF = 0x857FFFFF. 6153B and 6153C share their format bits, so an id alone does not tell
// them apart.
TEST_F(CartEngine, BlockIdsCarryWrapSegmentAndFormatBits) {
  struct Case {
    uint32_t wr, seg, format, block, id;
  } cases[] = {
      {0, 1, k6153B, 4, 0x01400004u},  {0, 1, k6152XF, 4, 0x01800004u}, {0, 1, k6152, 4, 0x01000004u},
      {0, 1, k6153C, 4, 0x01400004u},  {1, 5, k6153B, 0x3FFFFF, 0x857FFFFFu}, {1, 127, k6152, 10, 0xFF00000Au},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CartBuildBlockID(c.wr, c.seg, c.format, c.block), c.id) << std::hex << c.format;
    // The start values 9 occur in no case, so an output left unset is noticed. The segment comes
    // back twice, as the return value and through the pointer.
    uint32_t wr = 9, seg = 9, block = 0;
    EXPECT_EQ(CartExtractBlockID(c.id, &wr, &seg, &block), c.seg);
    EXPECT_EQ(wr, c.wr);
    EXPECT_EQ(block, c.block);
  }
}

// The same format can give two capacities: 6153B with density 0x190 gives 720 MiB (754974720
// bytes), with 0x180 only 360 MiB.
TEST_F(CartEngine, CapacityByFormatAndMediaType) {
  struct Case {
    uint32_t format, density;
    uint64_t bytes;
  } cases[] = {
      {k6153B, 0x190, 754974720ull}, {k6153B, 0x180, 360ull << 20}, {k6152, 0, 180ull << 20},
      {k6152XF, 0x1D0, 360ull << 20}, {k6153C, 0x1B0, 720ull << 20},
  };
  for (const Case& c : cases) {
    cls_.format = static_cast<int32_t>(c.format);
    sim_->SetDensityCode(c.density);
    HiLo64 cap{};
    int len = 0;
    ASSERT_EQ(OpenVolume("VOL001", MPUSE_BITFILE, 1, attr_, &len, 1, 7, &cap), 0) << std::hex << c.format;
    EXPECT_EQ(volfile::U64(cap), c.bytes) << std::hex << c.format;
    // Each case needs a fresh open, so the volume is freed and the drive closed without a
    // dismount, and the mount point's drive pointer is cleared.
    CartFreeVolume(&mp_);
    PvrCloseDrive(&drive_);
    mp_.drive = nullptr;
  }
  // The class's estimated capacity comes first.
  cls_.estCapacity = volfile::Cap(5ull << 30);
  // The class and the drive still carry the last case, which alone would give 720 MiB. The 5 GiB
  // result therefore can only come from the class.
  HiLo64 cap{};
  int len = 0;
  ASSERT_EQ(OpenVolume("VOL001", MPUSE_BITFILE, 1, attr_, &len, 1, 7, &cap), 0);
  EXPECT_EQ(volfile::U64(cap), 5ull << 30);
}

// OPEN refuses the name with 21 before the library is asked, so no cartridge is moved and no
// volume is attached. The label writer makes its own check and answers 30 with a message.
// CartResolveVolName returns 1 for an accepted name, which it puts in upper case, and 0 for a
// refused one.
TEST_F(CartEngine, NamesOfSevenCharactersAreRefused) {
  int len = 0;
  EXPECT_EQ(OpenVolume("VOL0001", MPUSE_BITFILE, 1, attr_, &len), 21);
  EXPECT_TRUE(lib_.calls.empty());
  EXPECT_EQ(mp_.volume, nullptr);
  ASSERT_EQ(OpenDrive(), 0);
  const size_t mark = Mark();
  EXPECT_EQ(CartWriteLabel(&drive_, "VOL0001", 0), 30);
  EXPECT_TRUE(IssuedSince(mark, 8817));
  char out[16] = "";
  EXPECT_EQ(CartResolveVolName(&cls_, "vol0001", out, sizeof out), 0);
  EXPECT_EQ(CartResolveVolName(&cls_, "vol001", out, sizeof out), 1);
  EXPECT_STREQ(out, "VOL001");
  EXPECT_EQ(CartMatchVolName(&cls_, "VOL001", "vol*"), 1);
}

// The volume id becomes part of the default name for database backup, export and object set
// volumes. A storage-pool volume asks for SCRTCH whatever its id is.
TEST_F(CartEngine, ScratchNamesByUse) {
  struct Case {
    int use, mode, volId;
    const char* mounted;
  } cases[] = {{MPUSE_DBBACKUP, 1, 17, "mount DBBK.17"}, {MPUSE_BITFILE, 1, 17, "mount SCRTCH"},
               {MPUSE_IMPORTEXPORT, 0, 3, "mount IMP.3"}, {MPUSE_OBJECTSET, 1, 4, "mount OST.4"}};
  for (const Case& c : cases) {
    // Without this, calls[0] would still be the mount of the first case.
    lib_.calls.clear();
    int len = 0;
    ASSERT_EQ(OpenVolume("", c.use, 1, attr_, &len, c.mode, c.volId), 0);
    ASSERT_FALSE(lib_.calls.empty());
    EXPECT_EQ(lib_.calls[0], c.mounted);
    CartFreeVolume(&mp_);
    PvrCloseDrive(&drive_);
    mp_.drive = nullptr;
  }
}

TEST_F(CartEngine, HeaderOneVolumeSkipsAcrossBlocks) {
  HeaderOneVolume("VOL001");
  const uint32_t per = kBlock - kCartHdrSize;  // 32744 data bytes per block
  // Nine full blocks, so the data end exactly at the end of block 12.
  const std::string data = Pattern(per * 9);
  WriteAll(data);
  ASSERT_EQ(io_->Flush(&mp_), 0);
  // Blocks 4 to 12 on the medium behind the label group, each with a
  // 16-byte header naming its block id.
  const auto records = Records();
  // Three labels and a tape mark are records 0 to 3, so the index of a record is also its block
  // number.
  ASSERT_EQ(records.size(), 13u);
  EXPECT_EQ(PvrGetLong(records[4].data()), kCartHdrMagic);
  EXPECT_EQ(PvrGetLong(records[4].data() + 4), 0x01400004u);
  EXPECT_EQ(PvrGetShort(records[4].data() + 8), per);
  EXPECT_EQ(static_cast<uint8_t>(records[4][10]), 1);

  // Skips count data bytes and not headers. From block 10, offset 16, the 40000 bytes use up the
  // 32744 of that block; the remaining 7256 lie in block 11 at offset 16 + 7256 = 7272.
  struct Case {
    const char* what;
    uint64_t skip;
    bool skipForward;
    uint32_t block, offset;
  } cases[] = {
      {"POS with 40000 bytes to skip", 40000, false, 11, 7272},
      {"SKIPFORWARD of 40000 bytes", 40000, true, 11, 7272},
      {"POS within the block", 100, false, 10, 116},
      {"POS to a block's last byte", per - 1, false, 10, kBlock - 1},
      {"POS to the next block's first byte", per, false, 11, 16},
  };
  for (const Case& c : cases) {
    if (c.skipForward) {
      // SKIPFORWARD counts from the current position, so the volume is first put where the POS
      // cases start.
      ASSERT_EQ(PosTo(10, 16), 0) << c.what;
      ASSERT_EQ(io_->SkipForward(&mp_, static_cast<uint32_t>(c.skip), 0), 0) << c.what;
    } else {
      ASSERT_EQ(PosTo(10, 16, c.skip), 0) << c.what;
    }
    // Turns block and offset back into an index into data: block 11, offset 7272 is 7 * 32744 +
    // 7256 = 236464.
    const size_t at = static_cast<size_t>(c.block - 4) * per + (c.offset - 16);
    EXPECT_EQ(ReadBytes(10), data.substr(at, 10)) << c.what;
    const size_t after = at + 10;
    // The ten bytes read may cross a block. From the last byte of block 10, one byte comes from
    // that block and nine from the next, which leaves block 11, offset 16 + 9 = 25.
    EXPECT_EQ(Current(), (std::vector<uint32_t>{static_cast<uint32_t>(4 + after / per),
                                                static_cast<uint32_t>(16 + after % per)}))
        << c.what;
  }
  // Past the end of the data: refused.
  EXPECT_EQ(PosTo(12, 16, 2 * static_cast<uint64_t>(per)), 30);
  // A 48-byte position on a volume of 16-byte headers: refused.
  char p[PVR_POSITION_SIZE];
  int l = 0;
  CartBuildPos(2, CartBuildBlockID(0, 1, k6153B, 5), 48, p, &l);
  HiLo64 none{0, 0};
  EXPECT_EQ(io_->Pos(&mp_, p, l, &none), 30);
  // The append position's waste check of an 8-byte position at offset 16.
  HiLo64 wasted{1, 1};
  // Both halves start at 1, so a zero result has to be written by the call. The long position
  // built above is refused with 21, as the waste check takes the length that belongs to the
  // volume's header format.
  EXPECT_EQ(io_->QueryWaste(&mp_, home_, homeLen_, &wasted), 0);
  EXPECT_EQ(volfile::U64(wasted), 0u);
  EXPECT_EQ(io_->QueryWaste(&mp_, p, l, &wasted), 21);
}

TEST_F(CartEngine, NewVolumeWritesLabelsDataAndTrailer) {
  NewVolume("VOL001");
  EXPECT_EQ(homeLen_, PVR_POSITION_SIZE);
  // Two full blocks of 32712 data bytes and a third with 1000, which become blocks 4, 5 and 6. The
  // next free block is then 7.
  const std::string data = Pattern((kBlock - 48) * 2 + 1000);
  WriteAll(data);
  ASSERT_EQ(io_->Flush(&mp_), 0);
  EXPECT_EQ(Current(), (std::vector<uint32_t>{7, 48}));
  char attr[PVR_VOLATTR_SIZE];
  std::memcpy(attr, attr_, sizeof attr);
  Dismount();
  const auto r = Records();
  // Four records of the label group, three data blocks, a tape mark, EOF1, EOF2 and a closing tape
  // mark.
  ASSERT_EQ(r.size(), 11u);
  EXPECT_EQ(tapetest::Ascii(r[0]).substr(0, 10), "VOL1VOL001");
  EXPECT_EQ(tapetest::Ascii(r[1]).substr(0, 4), "HDR1");
  EXPECT_EQ(tapetest::Ascii(r[2]).substr(0, 10), "HDR2U32760");
  EXPECT_EQ(r[3], "FM");
  EXPECT_EQ(PvrGetLong(r[4].data()), kComHdrMagic);
  EXPECT_EQ(PvrGetLong(r[4].data() + 12), 0x01400004u);
  EXPECT_EQ(PvrGetShort(r[4].data() + 20), 1);
  EXPECT_EQ(r[6].size(), 48u + 1000u);
  EXPECT_EQ(r[7], "FM");
  EXPECT_EQ(tapetest::Ascii(r[8]).substr(0, 4), "EOF1");
  // The trailer carries 7, the number of the block after the data, and not the count of three data
  // blocks.
  EXPECT_EQ(tapetest::Ascii(r[8]).substr(54, 5), "00007");
  EXPECT_EQ(tapetest::Ascii(r[9]).substr(0, 4), "EOF2");
  EXPECT_EQ(r[10], "FM");
  // The attributes written at OPEN: version 5, format, block size, header 2.
  EXPECT_EQ(GetFour(attr), 5u);
  EXPECT_EQ(GetFour(attr + 4), k6153B);
  EXPECT_EQ(GetFour(attr + 8), kBlock);
  EXPECT_EQ(GetFour(attr + 24), 2u);

  // Read back as a storage-pool volume with those attributes.
  int len = PVR_VOLATTR_SIZE;
  ASSERT_EQ(OpenVolume("VOL001", MPUSE_BITFILE, 0, attr, &len), 0);
  ASSERT_EQ(io_->GetHomePos(&mp_, home_, &homeLen_), 0);
  HiLo64 none{0, 0};
  ASSERT_EQ(io_->Pos(&mp_, home_, homeLen_, &none), 0);
  // Asks for 100 bytes more than were written. The read must still return 0 and stop at the end of
  // the data, without taking trailer bytes for data.
  EXPECT_EQ(ReadBytes(static_cast<int>(data.size()) + 100), data);
}

// One failed write is repeated and ends the WRITE early with success: 32712 of 98136 bytes are
// taken, and the caller has to write the rest on another volume. A second failure in a row makes
// the WRITE fail with 30.
TEST_F(CartEngine, DriveEndOfVolumeOnceAndTwice) {
  struct Case {
    int failures;
    int rc;
  } cases[] = {{1, 0}, {2, 30}};
  for (const Case& c : cases) {
    NewVolume("VOL001");
    // The first block (with the labels before it) goes on as usual.
    WriteAll(Pattern(kBlock - 48));
    const size_t mark = Mark();
    sim_->FailRequest(1, c.failures, ENOSPC, 0x0D, 0, 2);
    const std::string data = Pattern((kBlock - 48) * 3);
    int taken = 0;
    EXPECT_EQ(io_->Write(&mp_, data.data(), static_cast<int>(data.size()), &taken), c.rc) << c.failures;
    if (c.rc == 0) {
      // The block is written again and the WRITE ends after it.
      EXPECT_EQ(taken, static_cast<int>(kBlock - 48));
      EXPECT_TRUE(IssuedSince(mark, 8341));
      EXPECT_EQ(mp_.dismount, 1);
      // Four label records, the first block and the repeated block; the rest of the data never
      // reached the medium.
      EXPECT_EQ(Records().size(), 6u);
    } else {
      EXPECT_FALSE(IssuedSince(mark, 8341));
    }
    CartFreeVolume(&mp_);
    PvrCloseDrive(&drive_);
    mp_.drive = nullptr;
    mp_.dismount = 0;
  }
}

// The table gives the simulated drive a running segment number. With 10 segments per wrap the
// second wrap counts back down, so 16 is segment 21 - 16 = 5 of wrap 1 and 15 is segment 6.
// Segment 5 on wrap 0 is no end, since the tape still turns round there.
TEST_F(CartEngine, EndOfVolumeBySegment) {
  struct Case {
    const char* what;
    uint32_t format, segmentsPerWrap, firstSegment;
    bool eov;
  } cases[] = {
      {"6152 at segment 64", k6152, 127, 64, true},
      {"6152 at segment 63", k6152, 127, 63, false},
      {"6152XF at segment 64", k6152XF, 127, 64, true},
      {"6153B on wrap 1 at segment 5", k6153B, 10, 16, true},
      {"6153B on wrap 1 at segment 6", k6153B, 10, 15, false},
      {"6153B on wrap 0 at segment 5", k6153B, 10, 5, false},
  };
  for (const Case& c : cases) {
    cls_.format = static_cast<int32_t>(c.format);
    sim_->SetGeometry(1000, c.segmentsPerWrap, c.firstSegment);
    // With wrap, segment and block all 0 only the format bits remain, for 6153B 0x00400000. The
    // simulated drive then reports ids that fit the format of the class.
    sim_->SetFormatBits(CartBuildBlockID(0, 0, c.format, 0));
    NewVolume("VOL001");
    const size_t mark = Mark();
    const std::string data = Pattern((kBlock - 48) * 2);
    int taken = 0;
    EXPECT_EQ(io_->Write(&mp_, data.data(), static_cast<int>(data.size()), &taken), 0) << c.what;
    EXPECT_EQ(CartVol(&mp_)->eovReached != 0, c.eov) << c.what;
    EXPECT_EQ(IssuedSince(mark, 8341), c.eov) << c.what;
    // The WRITE stops after the block that met the end, so 32712 of 65424 bytes are taken.
    EXPECT_EQ(taken, static_cast<int>(c.eov ? kBlock - 48 : data.size())) << c.what;
    CartFreeVolume(&mp_);
    PvrCloseDrive(&drive_);
    mp_.drive = nullptr;
    mp_.dismount = 0;
  }
}

// After a reset, blocks written since the last flush cannot be counted on, so the flush fails.
// With nothing outstanding it succeeds. Both ways the position is recovered: block 4 was written,
// so block 5 is next.
TEST_F(CartEngine, UnitAttentionWithUnflushedBlocksFails) {
  struct Case {
    const char* what;
    bool flushedBefore;
    int rc;
  } cases[] = {{"unflushed block", false, 30}, {"everything flushed", true, 0}};
  for (const Case& c : cases) {
    NewVolume("VOL001");
    WriteAll(Pattern(kBlock - 48));
    if (c.flushedBefore) {
      ASSERT_EQ(io_->Flush(&mp_), 0) << c.what;
    }
    ASSERT_TRUE(target_->Reset("D1"));
    const size_t mark = Mark();
    EXPECT_EQ(io_->Flush(&mp_), c.rc) << c.what;
    // The label was checked and the tape put back at the next block.
    EXPECT_TRUE(IssuedSince(mark, 8336)) << c.what;
    EXPECT_EQ(CartVol(&mp_)->positionLost, 0) << c.what;
    EXPECT_EQ(CartVol(&mp_)->nextBlock, 5) << c.what;
    CartFreeVolume(&mp_);
    PvrCloseDrive(&drive_);
    mp_.drive = nullptr;
    mp_.dismount = 0;
  }
}

TEST_F(CartEngine, AMediumErrorLosesThePosition) {
  NewVolume("VOL001");
  // 100 bytes do not fill a block and stay in the buffer until the flush, which therefore meets
  // the injected error.
  WriteAll(Pattern(100));
  sim_->FailRequest(1, 1, EIO, 0x03, 0x11, 0);
  const size_t mark = Mark();
  EXPECT_EQ(io_->Flush(&mp_), 30);
  EXPECT_TRUE(IssuedSince(mark, 8359));
  EXPECT_EQ(CartVol(&mp_)->positionLost, 1);
  EXPECT_EQ(mp_.dismount, 1);
  char p[PVR_POSITION_SIZE];
  int l = 0;
  EXPECT_EQ(io_->GetPos(&mp_, p, &l), 30);
  // A move to a known block clears it.
  EXPECT_EQ(PosTo(4, 48), 0);
  EXPECT_EQ(CartVol(&mp_)->positionLost, 0);
}

// Sets the descriptor's fields directly to reach states that are hard to produce by I/O. A refused
// call must leave the buffer as it was; an accepted one adds the three blocks, 8 + 3 = 11, and
// drops the buffered block, which no longer matches the position.
TEST_F(CartEngine, SetPosNeedsAKnownBlock) {
  NewVolume("VOL001");
  CartVolDesc* v = CartVol(&mp_);
  v->lastOp = CART_READ;
  v->nextBlock = kCartUnknown;
  v->bufBlock = 7;
  v->bufBytes = 100;
  EXPECT_EQ(io_->SetPos(&mp_, 1, 3, 0), 21);
  EXPECT_EQ(v->bufBlock, 7);
  EXPECT_EQ(v->bufBytes, 100u);
  v->nextBlock = 8;
  EXPECT_EQ(io_->SetPos(&mp_, 1, 3, 0), 0);
  EXPECT_EQ(v->nextBlock, 11);
  EXPECT_EQ(v->bufBlock, kCartUnknown);
  v->lastOp = CART_NONE;
  EXPECT_EQ(io_->SetPos(&mp_, 1, 3, 0), 21);
}

TEST_F(CartEngine, SeekAppendPositionAfterPos) {
  NewVolume("VOL001");
  char p[PVR_POSITION_SIZE];
  int l = 0;
  HiLo64 wasted{1, 1};
  // Valid straight after a POS, which NewVolume ends with. Once data have been written the same
  // call is refused with 21.
  ASSERT_EQ(io_->SeekAppendPos(&mp_, p, &l, &wasted), 0);
  EXPECT_EQ(l, PVR_POSITION_SIZE);
  EXPECT_EQ(GetFour(p + 8), 0x01400004u);
  EXPECT_EQ(GetFour(p + 12), 48u);
  EXPECT_EQ(volfile::U64(wasted), 0u);
  WriteAll(Pattern(10));
  EXPECT_EQ(io_->SeekAppendPos(&mp_, p, &l, &wasted), 21);
}

// The old layout has a two-byte version and is 20 bytes long, so it has no field at offset 24. The
// conversion in place enlarges it and sets header format 1 there. The buffer must have room for
// PVR_VOLATTR_SIZE bytes; a length of 12 is refused.
TEST_F(CartEngine, OldAttributesConvertToVersionFive) {
  unsigned char attr[PVR_VOLATTR_SIZE] = {};
  const uint16_t version = 3;
  const uint32_t format = k6153B, block = 32760;
  std::memcpy(attr, &version, 2);
  std::memcpy(attr + 4, &format, 4);
  std::memcpy(attr + 8, &block, 4);
  int len = 20;
  ASSERT_EQ(CartConvVolAttr(DEVTYPE_CARTRIDGE, attr, &len), 0);
  EXPECT_EQ(len, PVR_VOLATTR_SIZE);
  EXPECT_EQ(GetFour(attr), 5u);
  EXPECT_EQ(GetFour(attr + 4), k6153B);
  EXPECT_EQ(GetFour(attr + 8), 32760u);
  EXPECT_EQ(GetFour(attr + 24), 1u);
  len = 12;
  EXPECT_EQ(CartConvVolAttr(DEVTYPE_CARTRIDGE, attr, &len), 21);
}

}  // namespace

namespace {

// Writes label groups block by block through the drive operations and not through CartWriteLabel,
// so that incomplete and wrong groups can be put on the medium.
class CartLabels : public CartEngine {
 protected:
  // Raw label blocks (ASCII, written in EBCDIC) and marks from the start.
  void Raw(const std::vector<std::string>& blocks) {
    ASSERT_EQ(OpenDrive(), 0);
    // Starts at the beginning of the tape, so each group replaces the one of the case before.
    ASSERT_EQ(CartOpREW(&drive_), 0);
    ASSERT_EQ(CartOpSetMode(&drive_, k6153B, 0), 0);
    for (const std::string& b : blocks) {
      uint32_t done = 0;
      if (b == "FM") {
        ASSERT_EQ(CartOpWEOF(&drive_, 1), 0);
      } else {
        const std::string e = tapetest::Ebcdic(b);
        ASSERT_EQ(CartOpWrite(&drive_, e.data(), static_cast<uint32_t>(e.size()), &done), 0);
      }
    }
    PvrCloseDrive(&drive_);
  }
};

TEST_F(CartLabels, ReadLabelTakesVolOneAndOptionalHeaders) {
  const std::string vol1 = tapetest::Label({{0, "VOL1VOL007"}});
  const std::string hdr1 = tapetest::Label({{0, "HDR1"}});
  const std::string hdr2 = tapetest::Label({{0, "HDR2U32760"}});
  struct Case {
    const char* what;
    std::vector<std::string> blocks;
    int rc;
    const char* name;
  } cases[] = {
      {"the whole group", {vol1, hdr1, hdr2, "FM"}, 0, "VOL007"},
      {"VOL1 alone", {vol1, "FM"}, 0, "VOL007"},
      {"VOL1 and HDR1", {vol1, hdr1, "FM"}, 0, "VOL007"},
      {"no VOL1 signature", {hdr1, "FM"}, 20, ""},
      {"HDR1 where HDR2 belongs", {vol1, hdr1, hdr1, "FM"}, 20, ""},
      {"a short block where the tape mark belongs", {vol1, hdr1, hdr2, std::string(10, 'x')}, 20, ""},
      {"a long block where the tape mark belongs", {vol1, hdr1, hdr2, std::string(200, 'x')}, 30, ""},
      {"a blank cartridge", {}, 20, ""},
  };
  for (const Case& c : cases) {
    Raw(c.blocks);
    // A blank cartridge: the file of the loaded cartridge made anew.
    if (c.blocks.empty()) {
      ASSERT_TRUE(target_->CreateCartridge("CART1"));
    }
    ASSERT_EQ(OpenDrive(), 0);
    char name[16] = "?";
    // The side must be set to 0 even when the label is refused; -1 would show that it was left
    // alone. The name counts only after a return code of 0.
    int side = -1;
    EXPECT_EQ(CartReadLabel(&drive_, nullptr, name, &side), c.rc) << c.what;
    EXPECT_EQ(side, 0) << c.what;
    if (c.rc == 0) {
      EXPECT_STREQ(name, c.name) << c.what;
    }
    PvrCloseDrive(&drive_);
  }
}

// One first attempt and four restarts make five. Four attentions leave the fifth attempt to
// succeed; five use up all of them, and the write ends with 30 and a message.
TEST_F(CartLabels, LabelWriteRestartsAfterUnitAttentionsAtMostFourTimesMore) {
  struct Case {
    int attentions;
    int rc;
  } cases[] = {{4, 0}, {5, 30}};
  for (const Case& c : cases) {
    ASSERT_EQ(OpenDrive(), 0);
    const size_t mark = Mark();
    sim_->FailRequest(cart::TAPE_OP, c.attentions, EIO, 0x06, 0x29, 0);
    EXPECT_EQ(CartWriteLabel(&drive_, "VOL002", 0), c.rc) << c.attentions;
    EXPECT_EQ(IssuedSince(mark, 8838), c.rc != 0) << c.attentions;
    PvrCloseDrive(&drive_);
  }
  char name[16] = "";
  ASSERT_EQ(OpenDrive(), 0);
  EXPECT_EQ(CartReadLabel(&drive_, nullptr, name, nullptr), 0);
  EXPECT_STREQ(name, "VOL002");
}

// The failed flush marks the position as lost, and from then on both WRITE and READ are refused,
// even though reading itself needs no write permission.
TEST_F(CartEngine, WriteProtectedCartridgeStopsTheVolume) {
  NewVolume("VOL001");
  WriteAll(Pattern(100));
  sim_->FailRequest(1, 1, EIO, 0x07, 0x27, 0);
  const size_t mark = Mark();
  EXPECT_EQ(io_->Flush(&mp_), 30);
  EXPECT_TRUE(IssuedSince(mark, 8463));
  EXPECT_EQ(CartVol(&mp_)->positionLost, 1);
  int n = 0;
  EXPECT_EQ(io_->Write(&mp_, "x", 1, &n), 30);
  char buffer[8];
  EXPECT_EQ(io_->Read(&mp_, buffer, 8, &n), 30);
}

TEST_F(CartEngine, DismountChecksTheLabelAndLogsKilobytes) {
  NewVolume("VOL001");
  WriteAll(Pattern((kBlock - 48) * 3));
  ASSERT_EQ(io_->Flush(&mp_), 0);
  // Kilobytes are added per block with the fraction dropped: 32760 / 1024 is 31, so three blocks
  // give 93.
  EXPECT_EQ(CartVol(&mp_)->kbytes, 3 * (kBlock / 1024));
  EXPECT_EQ(io_->PrepareClose(&mp_), 0);
  EXPECT_EQ(CartVol(&mp_)->kbytes, 0u);
  // The mount point expects another volume than the one labelled.
  std::strcpy(mp_.volName, "VOL002");
  mp_.volNameLen = 6;
  const size_t mark = Mark();
  Dismount();
  EXPECT_TRUE(IssuedSince(mark, 8336));
  EXPECT_TRUE(IssuedSince(mark, 8339));
  ASSERT_FALSE(lib_.calls.empty());
  EXPECT_EQ(lib_.calls.back(), "dismount VOL002");
}

TEST_F(CartEngine, AFailedDismountKeepsTheVolumeForFiveAttempts) {
  NewVolume("VOL001");
  lib_.dismountRc = 30;
  // Below five attempts the volume stays attached so that the dismount can be tried again. At five
  // the engine gives it up, though the caller still gets 30.
  mp_.dismountRetries = 2;
  EXPECT_EQ(io_->Dismount(&mp_), 30);
  EXPECT_NE(mp_.volume, nullptr);
  mp_.dismountRetries = 5;
  EXPECT_EQ(io_->Dismount(&mp_), 30);
  EXPECT_EQ(mp_.volume, nullptr);
  EXPECT_EQ(mp_.drive, nullptr);
  PvrCloseDrive(&drive_);
}

// Reopening clears what was known of the old contents. The next block is unknown, so a POS has to
// come before any data, and the labels are marked to be written again. The header format goes back
// to 2.
TEST_F(CartEngine, ReopenForALibraryClientForgetsTheEnd) {
  NewVolume("VOL001");
  WriteAll(Pattern(kBlock - 48));
  CartVolDesc* v = CartVol(&mp_);
  v->eovReached = 1;
  mp_.forClient = 1;
  int two = -1, len = 0;
  HiLo64 cap{};
  char attr[PVR_VOLATTR_SIZE] = {};
  ASSERT_EQ(io_->Reopen(&mp_, 1, MPUSE_BITFILE, 1, 0, &two, &cap, attr, &len), 0);
  EXPECT_EQ(two, 0);
  EXPECT_EQ(v->eovReached, 0);
  EXPECT_EQ(v->trailerNeeded, 0);
  EXPECT_EQ(v->eotBlock, kCartUnknown);
  EXPECT_EQ(v->nextBlock, kCartUnknown);
  EXPECT_EQ(v->labelsPending, 1);
  EXPECT_EQ(len, PVR_VOLATTR_SIZE);
  EXPECT_EQ(GetFour(attr + 24), 2u);
  EXPECT_EQ(volfile::U64(cap), 360ull << 20);
  mp_.forClient = 0;
}

// The handler returns 30 in every case here, so only the descriptor shows whether the position was
// accepted. A length of 8 leaves it untouched; the full length sets the next block to 9 and the
// last operation to WRITE. An operation of CART_POS is refused.
TEST_F(CartEngine, ErrorHandlerSlotTakesThePositionOfTheDataMover) {
  NewVolume("VOL001");
  char p[PVR_POSITION_SIZE];
  int l = 0;
  CartBuildPos(2, CartBuildBlockID(0, 1, k6153B, 9), 48, p, &l);
  int rc = 8, op = CART_WRITE, bad = 8;
  EXPECT_EQ(gen_->ErrorHandler(&mp_, &rc, &op, p, &bad), 30);
  EXPECT_EQ(CartVol(&mp_)->lastOp, CART_POS);
  const size_t mark = Mark();
  EXPECT_EQ(gen_->ErrorHandler(&mp_, &rc, &op, p, &l), 30);
  EXPECT_TRUE(IssuedSince(mark, 8463));
  EXPECT_EQ(CartVol(&mp_)->nextBlock, 9);
  EXPECT_EQ(CartVol(&mp_)->lastOp, CART_WRITE);
  int other = CART_POS;
  EXPECT_EQ(gen_->ErrorHandler(&mp_, &rc, &other, p, &l), 30);
}

}  // namespace

namespace {

TEST_F(CartEngine, TheFirstBlockReadSettlesTheHeaderFormat) {
  struct Case {
    const char* what;
    bool headerOne;
    int found;
  } cases[] = {{"common headers", false, 2}, {"cartridge headers", true, 1}};
  for (const Case& c : cases) {
    // 37760 bytes need a second block with either header size, so the format found in the first
    // block has to hold for the next one too.
    const std::string data = Pattern(kBlock + 5000);
    if (c.headerOne) {
      HeaderOneVolume("VOL001");
    } else {
      NewVolume("VOL001");
    }
    WriteAll(data);
    ASSERT_EQ(io_->Flush(&mp_), 0);
    Dismount();
    // Opened for a database backup read: the format is not known yet.
    int len = 0;
    char attr[PVR_VOLATTR_SIZE] = {};
    ASSERT_EQ(OpenVolume("VOL001", MPUSE_DBBACKUP, 0, attr, &len, 0), 0) << c.what;
    // 3 stands for a format not yet settled. The home position has the long form in both cases,
    // and reading from it must return the whole data whichever header the blocks turn out to have.
    EXPECT_EQ(CartVol(&mp_)->hdrFormat, 3) << c.what;
    ASSERT_EQ(io_->GetHomePos(&mp_, home_, &homeLen_), 0);
    EXPECT_EQ(homeLen_, PVR_POSITION_SIZE);
    HiLo64 none{0, 0};
    ASSERT_EQ(io_->Pos(&mp_, home_, homeLen_, &none), 0) << c.what;
    const std::string back = ReadBytes(static_cast<int>(data.size()));
    EXPECT_EQ(back.size(), data.size()) << c.what;
    EXPECT_TRUE(back == data) << c.what;
    EXPECT_EQ(CartVol(&mp_)->hdrFormat, c.found) << c.what;
    Dismount();
  }
}

}  // namespace
