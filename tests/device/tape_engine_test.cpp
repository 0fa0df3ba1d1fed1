// The generic tape volume engine through the rows of 8MM, 4MM, DLT and
// ECARTRIDGE, on a simulated drive of the operating system's tape
// interface, with volumes mounted by a library-type row of the test: a
// labelled volume written across several blocks, its positions, the
// append position, the trailer at dismount, the volume read back byte for
// byte; a volume with 16-byte headers; early warning once and twice.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/device/tape_support.h"
#include "kernel/opt.h"
#include "tests/device/volfile_support.h"

namespace {

using tapetest::Ascii;
using tapetest::Ebcdic;
using tapetest::Label;

struct TypeCase {
  int devType;
  const char* name;
  uint32_t formats;  // what the drive reads and writes
  uint32_t block;    // the type's default logical block size
};

// The library of the test: a mount opens the drive and reads the label
// through the device type's ReadLabel service.
struct LibraryLog {
  MmsDriveDesc* drive = nullptr;
  std::vector<std::string> calls;
};
// The library callbacks are lambdas without captures, so they reach the drive and the call log of
// the running test through this pointer. SetUp sets it before the first mount, and TearDown clears
// it after the last dismount.
LibraryLog* gLib = nullptr;

MmsLibCallVector TapeLibraryDoubleForTest() {
  MmsLibCallVector row{};
  row.MountVolume = [](char* volumeName, const char*, MmsMountReq* req, pvrMountDesc* mp) -> int {
    gLib->calls.push_back(std::string("mount ") + volumeName);
    if (PvrOpenDrive(gLib->drive, 2, 0) != 0) return 30;
    mp->drive = gLib->drive;
    char label[33] = "";
    int rc = PvrReadLabel(gLib->drive, mp, label, nullptr);
    // A mount by name must find that name on the tape, while a scratch mount takes whatever label
    // is there. On failure the drive is closed and taken out of the mount point again, so no
    // half-made mount is left behind; a label that reads well but differs has rc 0 and is reported
    // as 30.
    if (rc != 0 || (req->scratch == 0 && std::strcmp(label, volumeName) != 0)) {
      PvrCloseDrive(gLib->drive);
      mp->drive = nullptr;
      return rc != 0 ? rc : 30;
    }
    // For a scratch mount the caller learns which volume it got through its own name buffer.
    if (req->scratch != 0) std::strcpy(volumeName, label);
    return 0;
  };
  row.DismountVolume = [](MmsDriveDesc* drive, const char* volumeName, pvrMountDesc*) -> int {
    gLib->calls.push_back(std::string("dismount ") + volumeName);
    PvrCloseDrive(drive);
    return 0;
  };
  return row;
}

class TapeEngine : public volfile::Fixture, public ::testing::WithParamInterface<TypeCase> {
 protected:
  TapeEngine() : volfile::Fixture(GetParam().devType) {}
  void SetUp() override {
    volfile::Fixture::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so the failure has to be
    // looked for here before building on it.
    if (HasFatalFailure()) return;
    tape_ = std::make_unique<tapetest::SimTape>(dir_.path() + "/sim", std::string("eng") + GetParam().name,
                                                Cartridge());
    tape_->Describe(&drive_, GetParam().devType);
    drive_.readFormats = drive_.writeFormats = GetParam().formats;
    lib_.drive = &drive_;
    gLib = &lib_;
    MmsLibCallVector row = TapeLibraryDoubleForTest();
    MmsSetLibRowForTest(MMS_LIBTYPE_MANUAL, &row);
    drive_.library = AddLibrary("TAPELIB", MMS_LIBTYPE_MANUAL);
    std::strcpy(cls_.library, "TAPELIB");
    std::strcpy(cls_.prefix, "ORVA");
    pvr::SetByteOrderForTest([] { return 1; });
  }
  // The order matters: the dismount calls back into the library row, which writes to gLib and
  // closes the drive, so the simulated tape and gLib must still exist at that point.
  void TearDown() override {
    if (mp_.volume != nullptr) io_->Dismount(&mp_);
    PvrCloseDrive(&drive_);
    tape_.reset();
    gLib = nullptr;
    volfile::Fixture::TearDown();
  }
  // SetUp calls this hook, not the constructor, so a derived fixture can override it to supply a
  // different cartridge.
  virtual zoztest::SimCartridge Cartridge() { return {}; }

  // Opens and closes the drive by itself, because the later mount of the volume opens it again.
  void LabelTape(const char* name) {
    ASSERT_EQ(PvrOpenDrive(&drive_, 2, 0), 0);
    uint32_t format = 0;
    ASSERT_EQ(PvrLowestDensityFormat(&drive_, 1, GetParam().devType, &format), 0);
    ASSERT_EQ(PvrGtsWriteLabel(&drive_, 0, GetParam().block, format, name), 0);
    PvrCloseDrive(&drive_);
  }
  // Opens the volume for bit-file use. With empty set to 1 the engine fills attr and attrLen for a
  // new volume; with 0 it is given the attributes kept from an earlier open. The 7 passed here is
  // the number seen later in the HDR1 name, V0000007. Callers that don't need the capacity leave
  // cap null and a local takes it.
  int OpenVolume(const char* name, int empty, char* attr, int* attrLen, HiLo64* cap = nullptr) {
    int two = -1;
    HiLo64 local{};
    mp_.mountMode = 1;  // as the volume interface records it
    mp_.mpUse = MPUSE_BITFILE;
    return io_->Open(&mp_, name, static_cast<int>(std::strlen(name)), 0, 1, MPUSE_BITFILE, empty, 0, &two,
                     cap != nullptr ? cap : &local, attr, attrLen, "POOL", 7, 0);
  }
  // 7 * i alone would repeat every 256 bytes; adding i / 251 shifts the later repeats. Byte 0 is
  // 0, while byte 256 is (1792 + 1) & 0xFF = 1, so data read back from a wrong offset is unlikely
  // to match.
  std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return s;
  }
  // Picks the data blocks out of the tape's records: file marks appear as "FM" and labels have
  // exactly kLabelSize bytes, and both are dropped. A data block of exactly that size would be
  // dropped too, so tests must not write one.
  std::vector<std::string> Data() {
    std::vector<std::string> out;
    for (const std::string& r : tape_->Records())
      if (r.size() > static_cast<size_t>(kLabelSize) || (r != "FM" && r.size() != static_cast<size_t>(kLabelSize)))
        out.push_back(r);
    return out;
  }

  zoztest::TempDir dir_;
  std::unique_ptr<tapetest::SimTape> tape_;
  MmsDriveDesc drive_{};
  LibraryLog lib_;
};

TEST_P(TapeEngine, AVolumeIsWrittenPositionedAndReadBack) {
  const TypeCase& t = GetParam();
  LabelTape("TAPE01");
  char attr[PVR_VOLATTR_SIZE] = {};
  int attrLen = 0;
  HiLo64 cap{};
  ASSERT_EQ(OpenVolume("TAPE01", 1, attr, &attrLen, &cap), 0);
  ASSERT_EQ(attrLen, PVR_VOLATTR_SIZE);
  // The attributes are four-byte fields: the format at 4, the logical block size at 8 and the
  // block header format at 24. A new volume gets header format 2; the test of 16-byte headers
  // stores 1 there.
  EXPECT_EQ(GetFour(attr), 5u);
  const uint32_t format = GetFour(attr + 4);
  EXPECT_NE(format & t.formats, 0u);
  EXPECT_EQ(GetFour(attr + 8), t.block);
  EXPECT_EQ(GetFour(attr + 24), 2u);

  char home[PVR_POSITION_SIZE];
  int homeLen = 0;
  ASSERT_EQ(io_->GetHomePos(&mp_, home, &homeLen), 0);
  ASSERT_EQ(homeLen, 48);
  EXPECT_EQ(GetFour(home), 5u);
  // A position names a block at 8 and an offset in it at 12. The home position is block 0 at
  // offset 48, just behind the block header, so it points at data and not at the header.
  EXPECT_EQ(GetFour(home + 8), 0u);
  EXPECT_EQ(GetFour(home + 12), 48u);
  HiLo64 skip{0, 0};
  ASSERT_EQ(io_->Pos(&mp_, home, homeLen, &skip), 0);
  char append[PVR_POSITION_SIZE];
  int appendLen = 0;
  // Starts at 1 so that the check for 0 proves the engine wrote the field.
  HiLo64 wasted{1, 1};
  ASSERT_EQ(io_->SeekAppendPos(&mp_, append, &appendLen, &wasted), 0);
  EXPECT_EQ(appendLen, 48);
  EXPECT_EQ(GetFour(append + 8), 0u);
  EXPECT_EQ(wasted.lo, 0u);

  // Each block gives 48 bytes to its header. With 32768-byte blocks that leaves 32720, so the
  // pattern of 3 * 32720 + 1000 = 99160 bytes fills three blocks and puts 1000 bytes in a fourth.
  const uint32_t perBlock = t.block - 48;
  const std::string data = Pattern(perBlock * 3 + 1000);
  int written = 0;
  ASSERT_EQ(io_->Write(&mp_, data.data(), static_cast<int>(data.size()), &written), 0);
  EXPECT_EQ(written, static_cast<int>(data.size()));
  // The fourth block is only partly filled; after the flush the position has moved on to block 4,
  // so later data would start a new block and not fill up this one.
  ASSERT_EQ(io_->Flush(&mp_), 0);
  char pos[PVR_POSITION_SIZE];
  int posLen = 0;
  ASSERT_EQ(io_->GetPos(&mp_, pos, &posLen), 0);
  EXPECT_EQ(GetFour(pos + 8), 4u);  // the next block, at its data
  EXPECT_EQ(GetFour(pos + 12), 48u);
  ASSERT_EQ(io_->PrepareClose(&mp_), 0);
  ASSERT_EQ(io_->Dismount(&mp_), 0);
  EXPECT_EQ(mp_.volume, nullptr);

  // On tape: the header group, four data blocks, the trailer group.
  std::vector<std::string> records = tape_->Records();
  // Three header labels and a file mark, four data blocks and a file mark, then EOF1, EOF2 and a
  // last file mark: 4 + 5 + 3 = 12.
  ASSERT_EQ(records.size(), 12u);
  EXPECT_EQ(records[0], Ebcdic(Label({{0, "VOL1"}, {4, "TAPE01"}})));
  EXPECT_EQ(Ascii(records[1]).substr(0, 4), "HDR1");
  EXPECT_EQ(Ascii(records[1]).substr(4, 17), "ORVA.BFS.V0000007");
  EXPECT_EQ(records[3], "FM");
  for (int i = 4; i < 7; ++i) EXPECT_EQ(records[i].size(), t.block);
  // The last block is written short, 48 header bytes plus 1000 of data, and not padded to the
  // block size.
  EXPECT_EQ(records[7].size(), 1048u);
  EXPECT_EQ(PvrGetLong(records[7].data() + 12), 3u);    // block number
  EXPECT_EQ(PvrGetLong(records[7].data() + 16), 1000u);  // data bytes
  EXPECT_EQ(records[8], "FM");
  std::string eof1 = Ascii(records[9]);
  EXPECT_EQ(eof1.substr(0, 4), "EOF1");
  // EOF1 carries the count of data blocks in five digits at offset 54, and repeats the data set
  // name of HDR1 at offset 4.
  EXPECT_EQ(eof1.substr(54, 5), "00004");
  EXPECT_EQ(eof1.substr(4, 17), Ascii(records[1]).substr(4, 17));
  EXPECT_EQ(Ascii(records[10]).substr(0, 4), "EOF2");
  EXPECT_EQ(records[11], "FM");
  EXPECT_TRUE(Issued(8336));  // the label verified at dismount

  // Read back from the start, and from a position inside the data.
  ASSERT_EQ(OpenVolume("TAPE01", 0, attr, &attrLen), 0);
  skip = HiLo64{0, 0};
  ASSERT_EQ(io_->Pos(&mp_, append, appendLen, &skip), 0);
  // Asks for 10 bytes more than were written: reaching the end of the data is no error, the read
  // returns 0 and got tells the true length.
  std::string in(data.size() + 10, '\0');
  int got = 0;
  ASSERT_EQ(io_->Read(&mp_, in.data(), static_cast<int>(in.size()), &got), 0);
  EXPECT_EQ(got, static_cast<int>(data.size()));
  EXPECT_TRUE(in.substr(0, data.size()) == data);
  // The skip counts data bytes and leaves headers out. perBlock + 10 passes all the data of block
  // 0 and lands on data byte 10 of block 1, which is why the same number indexes the pattern
  // below.
  skip = HiLo64{perBlock + 10, 0};
  ASSERT_EQ(io_->Pos(&mp_, append, appendLen, &skip), 0);
  ASSERT_EQ(io_->Read(&mp_, in.data(), 100, &got), 0);
  EXPECT_TRUE(in.substr(0, 100) == data.substr(perBlock + 10, 100));
  ASSERT_EQ(io_->Dismount(&mp_), 0);
  EXPECT_EQ(tape_->Records(), records);  // reading writes nothing
}

TEST_P(TapeEngine, AppendingToAWrittenVolume) {
  const TypeCase& t = GetParam();
  LabelTape("TAPE02");
  char attr[PVR_VOLATTR_SIZE] = {};
  int attrLen = 0;
  ASSERT_EQ(OpenVolume("TAPE02", 1, attr, &attrLen), 0);
  char home[PVR_POSITION_SIZE];
  int homeLen = 0;
  ASSERT_EQ(io_->GetHomePos(&mp_, home, &homeLen), 0);
  HiLo64 skip{0, 0};
  ASSERT_EQ(io_->Pos(&mp_, home, homeLen, &skip), 0);
  // Exactly one full block of data, so the position saved after the flush is the start of block 1.
  const std::string first = Pattern(t.block - 48);
  int written = 0;
  ASSERT_EQ(io_->Write(&mp_, first.data(), static_cast<int>(first.size()), &written), 0);
  ASSERT_EQ(io_->Flush(&mp_), 0);
  char end[PVR_POSITION_SIZE];
  int endLen = 0;
  ASSERT_EQ(io_->GetPos(&mp_, end, &endLen), 0);
  ASSERT_EQ(io_->Dismount(&mp_), 0);

  // A new mount: the append position is found from the end of data kept
  // by the catalogue (the position after the last write).
  ASSERT_EQ(OpenVolume("TAPE02", 0, attr, &attrLen), 0);
  skip = HiLo64{0, 0};
  // The append position is sought from here, so the engine must first be moved to the saved end.
  // Nothing lies between the two, hence block 1 and no wasted bytes.
  ASSERT_EQ(io_->Pos(&mp_, end, endLen, &skip), 0);
  char append[PVR_POSITION_SIZE];
  int appendLen = 0;
  HiLo64 wasted{};
  ASSERT_EQ(io_->SeekAppendPos(&mp_, append, &appendLen, &wasted), 0);
  EXPECT_EQ(GetFour(append + 8), 1u);
  EXPECT_EQ(wasted.lo, 0u);
  const std::string second = Pattern(500);
  ASSERT_EQ(io_->Write(&mp_, second.data(), static_cast<int>(second.size()), &written), 0);
  ASSERT_EQ(io_->Flush(&mp_), 0);
  // With the end of data known, the engine moves there and counts the
  // blocks passed as wasted (the other types append where they stand).
  if (t.devType == DEVTYPE_8MM) {
    // The saved end is block 1, but the second write has since filled it, so the append position
    // becomes block 2. The one block passed is counted at the full block size, although its record
    // holds just 548 bytes.
    skip = HiLo64{0, 0};
    ASSERT_EQ(io_->Pos(&mp_, end, endLen, &skip), 0);
    ASSERT_EQ(io_->SeekAppendPos(&mp_, append, &appendLen, &wasted), 0);
    EXPECT_EQ(GetFour(append + 8), 2u);
    EXPECT_EQ(wasted.lo, t.block);
  }
  ASSERT_EQ(io_->Dismount(&mp_), 0);
  const std::vector<std::string> data = Data();
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[1].size(), 548u);
  // Record 7 follows three labels, a file mark, two data blocks and another file mark. The count
  // of 2 shows that the trailer covers the blocks of both mounts.
  EXPECT_EQ(Ascii(tape_->Records()[7]).substr(0, 4), "EOF1");
  EXPECT_EQ(Ascii(tape_->Records()[7]).substr(54, 5), "00002");
}

TEST_P(TapeEngine, EarlyWarningOnceEndsTheVolumeAndTwiceFailsTheWrite) {
  const TypeCase& t = GetParam();
  // Room for the labels and two blocks before the warning, four in all.
  struct Case {
    const char* what;
    uint64_t early;
    uint64_t capacity;
    int rc;
  };
  // With 32768-byte blocks the warning comes at 65936 bytes in both cases. The first cartridge
  // goes on to 164240, so the engine can end the volume in good order and the write returns 0; the
  // second stops at 98704, one block after the warning, and the write fails with 30.
  const Case cases[] = {
      {"once", 400 + 2 * t.block, 400 + 5 * static_cast<uint64_t>(t.block), 0},
      {"twice", 400 + 2 * t.block, 400 + 3 * static_cast<uint64_t>(t.block), 30},
  };
  for (const Case& c : cases) {
    zoztest::TempDir dir;
    zoztest::SimCartridge cart;
    cart.earlyWarning = c.early;
    cart.capacity = c.capacity;
    tapetest::SimTape tape(dir.path() + "/sim", std::string("ew") + t.name, cart);
    tape.Describe(&drive_, t.devType);
    drive_.readFormats = drive_.writeFormats = t.formats;
    drive_.library = lib_.drive->library;
    ASSERT_EQ(PvrOpenDrive(&drive_, 2, 0), 0);
    // A number ANDed with its negative keeps its lowest set bit: 0x500 gives 0x100. The label is
    // thus written in one format, the lowest that the type's mask holds.
    ASSERT_EQ(PvrGtsWriteLabel(&drive_, 0, t.block, t.formats & (0u - t.formats), "TAPE03"), 0);
    PvrCloseDrive(&drive_);
    char attr[PVR_VOLATTR_SIZE] = {};
    int attrLen = 0;
    ASSERT_EQ(OpenVolume("TAPE03", 1, attr, &attrLen), 0) << c.what;
    char home[PVR_POSITION_SIZE];
    int homeLen = 0;
    ASSERT_EQ(io_->GetHomePos(&mp_, home, &homeLen), 0);
    HiLo64 skip{0, 0};
    ASSERT_EQ(io_->Pos(&mp_, home, homeLen, &skip), 0);
    // Six blocks of data are more than either cartridge takes, so both writes must come back
    // short.
    const std::string data = Pattern((t.block - 48) * 6);
    int written = 0;
    // Remembers how long the console text is, so that messages of earlier cases are not counted
    // for this write.
    const size_t before = Console().size();
    EXPECT_EQ(io_->Write(&mp_, data.data(), static_cast<int>(data.size()), &written), c.rc) << c.what;
    EXPECT_LT(written, static_cast<int>(data.size())) << c.what;
    if (c.rc == 0) {
      EXPECT_TRUE(opttest::Issued(Console().substr(before), 8341)) << c.what;
      EXPECT_EQ(mp_.dismount, 1) << c.what;
    }
    // The tape of this case is a local object, so the volume has to leave the drive before the
    // loop body ends. The dismount flag raised by the early warning is cleared by hand, or it
    // would carry over into the next case.
    io_->Dismount(&mp_);
    mp_.dismount = 0;
  }
}

// A volume written elsewhere with 16-byte block headers: the stored format
// 1 of a storage-pool volume, or a format settled by the first block read
// for a database backup; its positions are 12 bytes.
TEST_P(TapeEngine, AVolumeWith16ByteHeadersHas12BytePositions) {
  const TypeCase& t = GetParam();
  LabelTape("OLDVOL");
  std::vector<std::string> records = tape_->Records();
  ASSERT_EQ(records.size(), 4u);
  for (uint32_t block = 0; block < 2; ++block) {
    // Builds a block by hand: 0x8285 at 0, the version 1 at 2, the block number at 4 and the count
    // of data bytes at 8, then data from 16 on. Block 0 is filled with 'a' and block 1 with 'b',
    // so one byte read tells which block it came from.
    std::string b(t.block, '\0');
    PvrSetShort(b.data(), 0x8285);
    PvrSetShort(b.data() + 2, 1);
    PvrSetLong(b.data() + 4, block);
    PvrSetLong(b.data() + 8, t.block - 16);
    for (uint32_t i = 16; i < t.block; ++i) b[i] = static_cast<char>('a' + block);
    records.push_back(b);
  }
  records.push_back("FM");
  tape_->WriteRaw(records);
  for (int use : {MPUSE_BITFILE, MPUSE_DBBACKUP}) {
    char attr[PVR_VOLATTR_SIZE] = {};
    // Attributes as an existing volume would bring them, since the engine is opened with empty 0.
    // The 1 at offset 24 is the stored header format.
    SetFour(attr, 5);
    SetFour(attr + 4, 0x400);
    SetFour(attr + 8, t.block);
    SetFour(attr + 24, 1);
    int attrLen = PVR_VOLATTR_SIZE, two = 0;
    HiLo64 cap{};
    mp_.mountMode = 1;
    mp_.mpUse = use;
    ASSERT_EQ(io_->Open(&mp_, "OLDVOL", 6, 0, 1, use, 0, 0, &two, &cap, attr, &attrLen, "POOL", 7, 0), 0) << use;
    // For bit files the stored format counts at once. For a database backup the format stays 3
    // until a block has been read, so the home position still has 48 bytes there and 12 for bit
    // files.
    EXPECT_EQ(PvrGtsVol(&mp_)->hdrFormat, use == MPUSE_BITFILE ? 1 : 3);
    char home[PVR_POSITION_SIZE];
    int homeLen = 0;
    ASSERT_EQ(io_->GetHomePos(&mp_, home, &homeLen), 0);
    EXPECT_EQ(homeLen, use == MPUSE_BITFILE ? 12 : 48);
    // A 16-byte header leaves t.block - 16 data bytes in a block, so this skip passes all of block
    // 0 and five bytes of block 1.
    HiLo64 skip{t.block - 16 + 5, 0};  // into the second block
    ASSERT_EQ(io_->Pos(&mp_, home, homeLen, &skip), 0) << use;
    std::string in(10, '\0');
    int got = 0;
    if (use == MPUSE_DBBACKUP) {
      // The first read settles the format; read from the start of the data.
      skip = HiLo64{0, 0};
      ASSERT_EQ(io_->Pos(&mp_, home, homeLen, &skip), 0);
      ASSERT_EQ(io_->Read(&mp_, in.data(), 10, &got), 0);
      EXPECT_EQ(in, std::string(10, 'a'));
      EXPECT_EQ(PvrGtsVol(&mp_)->hdrFormat, 1);
    } else {
      ASSERT_EQ(io_->Read(&mp_, in.data(), 10, &got), 0);
      EXPECT_EQ(in, std::string(10, 'b'));
    }
    char pos[PVR_POSITION_SIZE];
    int posLen = 0;
    ASSERT_EQ(io_->GetPos(&mp_, pos, &posLen), 0);
    EXPECT_EQ(posLen, 12) << use;
    // The 12-byte position holds a two-byte version at 0, the block at 4 and the offset at 8,
    // unlike the 48-byte kind, where the block is at 8.
    uint16_t version = 0;
    uint32_t block = 0, offset = 0;
    std::memcpy(&version, pos, 2);
    std::memcpy(&block, pos + 4, 4);
    std::memcpy(&offset, pos + 8, 4);
    EXPECT_EQ(version, 1);
    EXPECT_EQ(block, use == MPUSE_BITFILE ? 1u : 0u);
    // Offsets count from the start of the block, header included. Bit files began at 16 + 5 and
    // read 10 bytes, giving 31; the backup began at 16 and read 10, giving 26.
    EXPECT_EQ(offset, use == MPUSE_BITFILE ? 16u + 15u : 26u);
    // A 48-byte position is refused on this volume now.
    skip = HiLo64{0, 0};
    char wrong[PVR_POSITION_SIZE] = {};
    SetFour(wrong, 5);
    EXPECT_EQ(io_->Pos(&mp_, wrong, 48, &skip), 30);
    ASSERT_EQ(io_->Dismount(&mp_), 0);
  }
}

// EOTBLOCK ends a volume after that block; a class named ...NOFLUSH never
// flushes the drive; the volume's fields through GetVolInfo.
TEST_P(TapeEngine, EotBlockOptionAndNoFlushClasses) {
  const TypeCase& t = GetParam();
  LabelTape("TAPE04");
  PlatformOptions* options = psPlatformOptions();
  ASSERT_NE(options, nullptr);
  // The options are shared by the whole process, so the old value is kept and put back right after
  // the write.
  const int32_t saved = options->eotBlock;
  options->eotBlock = 2;
  std::strcpy(className_, "TAPENOFLUSH");
  char attr[PVR_VOLATTR_SIZE] = {};
  int attrLen = 0;
  ASSERT_EQ(OpenVolume("TAPE04", 1, attr, &attrLen), 0);
  char home[PVR_POSITION_SIZE];
  int homeLen = 0;
  ASSERT_EQ(io_->GetHomePos(&mp_, home, &homeLen), 0);
  HiLo64 skip{0, 0};
  ASSERT_EQ(io_->Pos(&mp_, home, homeLen, &skip), 0);
  const std::string data = Pattern((t.block - 48) * 4);
  int written = 0;
  const size_t before = Console().size();
  EXPECT_EQ(io_->Write(&mp_, data.data(), static_cast<int>(data.size()), &written), 0);
  options->eotBlock = saved;
  // Four blocks were offered and the limit is 2, so the data of two blocks is taken: 65440 bytes
  // when blocks have 32768. The write still returns 0; the short count and message 8341 tell the
  // caller that the volume has ended.
  EXPECT_EQ(written, static_cast<int>((t.block - 48) * 2));
  EXPECT_TRUE(opttest::Issued(Console().substr(before), 8341));
  // Counts the file-mark requests before the flush; the same count afterwards shows that the flush
  // succeeded without reaching the drive.
  const int marks = tape_->mtio().Requests(MTWEOF);
  EXPECT_EQ(io_->Flush(&mp_), 0);
  EXPECT_EQ(tape_->mtio().Requests(MTWEOF), marks);  // no flush of the drive
  int32_t value = -1;
  // The first argument selects the field, and it also decides what the last one must point to: a
  // number for 5 and 39, a buffer of kLabelSize bytes for 12. An unknown selector such as 99, or a
  // null volume, gives 30.
  ASSERT_EQ(PvrGtsGetVolInfo(5, PvrGtsVol(&mp_), &value), 0);
  EXPECT_EQ(value, 1);  // eovReached
  ASSERT_EQ(PvrGtsGetVolInfo(39, PvrGtsVol(&mp_), &value), 0);
  EXPECT_EQ(value, 2);  // nextBlock
  char label[kLabelSize];
  ASSERT_EQ(PvrGtsGetVolInfo(12, PvrGtsVol(&mp_), label), 0);
  EXPECT_EQ(std::string(label, 10), "VOL1TAPE04");
  EXPECT_EQ(PvrGtsGetVolInfo(20, PvrGtsVol(&mp_), &value), 0);
  EXPECT_EQ(PvrGtsGetVolInfo(99, PvrGtsVol(&mp_), &value), 30);
  EXPECT_EQ(PvrGtsGetVolInfo(5, nullptr, &value), 30);
  EXPECT_EQ(io_->ForceEOD(&mp_), 0);
  ASSERT_EQ(io_->Dismount(&mp_), 0);
  EXPECT_EQ(Data().size(), 2u);
}

// Each type gets two format bits, so that choosing the lowest density is a real choice, and the
// block size expected when the volume is labelled and opened.
const TypeCase kTypes[] = {
    {DEVTYPE_8MM, "8MM", 0x100 | 0x400, 32768},
    {DEVTYPE_4MM, "4MM", 0x4 | 0x10, 32768},
    {DEVTYPE_DLT, "DLT", 0x1000000 | 0x4000000, 262144},
    {DEVTYPE_ECARTRIDGE, "ECART", 0x1000 | 0x2000, 262144},
};
// The names become part of the test names, where GoogleTest accepts letters, digits and
// underscores, and they must differ from each other.
INSTANTIATE_TEST_SUITE_P(Types, TapeEngine, ::testing::ValuesIn(kTypes),
                         [](const ::testing::TestParamInfo<TypeCase>& info) { return std::string(info.param.name); });

}  // namespace
