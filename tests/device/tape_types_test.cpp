// The 8MM, 4MM, DLT and ECARTRIDGE device types: estimated capacities from
// the Device Support Table, the attribute rules of their device classes,
// the recognition of their drives, the checks of OPEN's volume attributes,
// the simpler append and waste queries, the DLT label format, and the
// ECARTRIDGE display, loader and older volume attributes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "device/ps_dev.h"
#include "tests/device/device_test_support.h"
#include "tests/device/tape_support.h"
#include "tests/device/volfile_support.h"

namespace {

// Checks the tape device types by calling their rows directly, mostly with tables of cases that
// pair an input with the expected return code and results. The fixture supplies a 4MM class, mount
// point and rows; tests of other types fetch their row with PvrGenRow and pass their own drive
// descriptor. Tests that need a drive either register a handler under an invented device name or
// use the simulated tape. Volumes, drives and handlers are locals of a test, so a test takes them
// out of the mount point and the handler registration before it ends.
constexpr uint64_t kMB = 1ull << 20;

// The base class is set up for 4MM, so cls_, mp_, io_ and gen_ belong to that type. A test that
// uses io_ or gen_ without further ado is therefore a 4MM test.
class TapeTypes : public volfile::Fixture {
 protected:
  TapeTypes() : volfile::Fixture(DEVTYPE_4MM) {}
  // The console with its line breaks as blanks.
  std::string Flat() {
    // A message wrapped over two console lines would not match a search for its whole text, hence
    // the replacement.
    std::string console = Console();
    std::replace(console.begin(), console.end(), '\n', ' ');
    return console;
  }
};

// Expected values are in units of kMB, whose 64-bit type keeps the product from overflowing: 24000
// MB no longer fits in 32 bits. A format that is foreign to the device type gives 0 and not an
// error.
TEST_F(TapeTypes, DefaultCapacitiesFromTheTable) {
  struct Case {
    int devType;
    uint32_t format;
    int32_t media;
    uint64_t megabytes;
  };
  const Case cases[] = {
      {DEVTYPE_8MM, 0x100000, 300, 1800},  // AIT on media 300: 600 x 3
      {DEVTYPE_8MM, 0x200000, 300, 1200},  // AITC: no pair, ratio 2
      {DEVTYPE_8MM, 0x800, 999, 4600},     // 8500C on an unknown medium: the default x 2
      {DEVTYPE_8MM, 0x4000, 999, 4600},    // M2C
      {DEVTYPE_8MM, 0x100, 999, 2300},
      {DEVTYPE_8MM, 0x2000, 369, 5000},    // M2 on 369: 2500 x 2
      {DEVTYPE_4MM, 0x20, 0, 24000},       // DDS3C
      {DEVTYPE_4MM, 0x10, 0, 12000},
      {DEVTYPE_4MM, 0x1000, 0, 0},         // not a 4MM format
      {DEVTYPE_DLT, 0x10000, 0, 160000},   // SDLT320
      {DEVTYPE_DLT, 0x2000000, 0, 20000},  // DLT10C
      {DEVTYPE_ECARTRIDGE, 0x200, 0, 400000},   // 9940BC
      {DEVTYPE_ECARTRIDGE, 0x20000, 0, 30000},  // M8100C
      {DEVTYPE_ECARTRIDGE, 0x4000000, 0, 2880}, // 36TC
  };
  for (const Case& c : cases)
    EXPECT_EQ(PvrTapeDefaultCapacity(c.devType, c.format, c.media), c.megabytes * kMB)
        << c.devType << " " << std::hex << c.format;
  // The same DDS3C capacity written out in bytes, 24000 x 1048576, so that one expectation does
  // not depend on kMB.
  EXPECT_EQ(PvrTapeDefaultCapacity(DEVTYPE_4MM, 0x20, 0), 25165824000ull);
}

// Validation and extraction are separate steps. The table covers the first, with the code and the
// index of the offending attribute; the part after the loop covers the second and the defaults it
// fills in.
TEST_F(TapeTypes, DeviceClassAttributes) {
  struct Case {
    const char* what;
    int devType;
    bool update;
    std::vector<std::pair<int, int32_t>> ints;
    bool library;
    int rc;
    // Index reported for the refused attribute; -1 means that the call left the caller's value
    // alone.
    int badIndex;
  };
  const Case cases[] = {
      {"define with a library", DEVTYPE_8MM, false, {{PVR_ATTR_FORMAT, 0x400}}, true, 0, -1},
      {"define without a library", DEVTYPE_DLT, false, {{PVR_ATTR_MOUNTLIMIT, 2}}, false, 40, PVR_ATTR_LIBRARY},
      {"update without a library", DEVTYPE_DLT, true, {{PVR_ATTR_MOUNTLIMIT, 2}}, false, 0, -1},
      {"MAXCAPACITY", DEVTYPE_4MM, false, {{PVR_ATTR_MAXCAPACITY, 1}}, true, 42, PVR_ATTR_MAXCAPACITY},
      {"DIRECTORY", DEVTYPE_ECARTRIDGE, false, {{PVR_ATTR_DIRECTORY, 1}}, true, 42, PVR_ATTR_DIRECTORY},
      {"DRIVELETTER", DEVTYPE_8MM, false, {{PVR_ATTR_DRIVELETTER, 1}}, true, 42, PVR_ATTR_DRIVELETTER},
      {"another type's format", DEVTYPE_4MM, false, {{PVR_ATTR_FORMAT, 0x400}}, true, 41, PVR_ATTR_FORMAT},
      {"FORMAT=DRIVE", DEVTYPE_ECARTRIDGE, false, {{PVR_ATTR_FORMAT, 0}}, true, 0, -1},
  };
  for (const Case& c : cases) {
    pvrtest::Items items;
    items.Int(PVR_ATTR_NONE, 0).Int(PVR_ATTR_DEVTYPE, c.devType);
    for (const auto& [index, value] : c.ints) items.Int(index, value);
    if (c.library) items.Text(PVR_ATTR_LIBRARY, "LIB1");
    int bad = -1;
    const PvrCallVectorGen* gen = PvrGenRow(c.devType);
    ASSERT_NE(gen, nullptr);
    // The class pointer is what tells an update from a define: with a class the missing library is
    // accepted, with nullptr it is refused with 40 and the library's index.
    EXPECT_EQ(gen->ValidateAttribs(c.devType, c.update ? &cls_ : nullptr, items.data(), items.countAddress(), &bad),
              c.rc)
        << c.what;
    EXPECT_EQ(bad, c.badIndex) << c.what;
  }
  DevClassAttrRecord r{};
  pvrtest::Items items;
  // TWOSIDED is no attribute of this row. Extraction still returns 0 and reports the index on the
  // console, so refusing such an item is left to validation.
  items.Int(PVR_ATTR_MOUNTWAIT, 5).Text(PVR_ATTR_PREFIX, "PFX").Int(PVR_ATTR_TWOSIDED, 1);
  ASSERT_EQ(gen_->ExtractAttribs(items.data(), items.count(), &r, 1), 0);
  EXPECT_EQ(r.mountWait, 5);
  // Mount limit and retention were not among the items; these are the defaults that extraction
  // supplies.
  EXPECT_EQ(r.mountLimit, PVR_MOUNTLIMIT_DRIVES);
  EXPECT_EQ(r.mountRetention, 60);
  EXPECT_STREQ(r.prefix, "PFX");
  EXPECT_EQ(r.attrMask, 0x53Cu);
  EXPECT_NE(Flat().find("Unknown attribute index - 12"), std::string::npos);
}

// Both the letter and the group must fit: DLT refuses group 14, and 8MM refuses its own group 1
// under the letter 'j'. A mismatch answers 30.
TEST_F(TapeTypes, DrivesAreRecognisedByTheirDeviceGroup) {
  struct Case {
    int devType;
    char letter;
    uint32_t group;
    int rc;
  };
  const Case cases[] = {{DEVTYPE_8MM, 'm', 1, 0},  {DEVTYPE_4MM, 'm', 2, 0},        {DEVTYPE_DLT, 'm', 4, 0},
                        {DEVTYPE_ECARTRIDGE, 'm', 14, 0}, {DEVTYPE_DLT, 'm', 14, 30}, {DEVTYPE_8MM, 'j', 1, 30}};
  for (const Case& c : cases) {
    PvrModelRecord probe{};
    probe.iocInfo[0] = static_cast<unsigned char>(c.letter);
    // The probe is a raw byte area: the group lies at offset 20, the read formats at 8 and the
    // write formats at 12, all in the machine's byte order.
    std::memcpy(probe.deviceInfo + 20, &c.group, 4);
    const uint32_t rf = 0x3, wf = 0x1;
    std::memcpy(probe.deviceInfo + 8, &rf, 4);
    std::memcpy(probe.deviceInfo + 12, &wf, 4);
    // A value that recognition must overwrite; the 0 expected below would prove nothing if the
    // field had started at 0.
    probe.model = 99;
    EXPECT_EQ(PvrGenRow(c.devType)->GetModel(&probe), c.rc) << c.devType << " " << c.group;
    if (c.rc == 0) {
      EXPECT_EQ(probe.readFormats, rf);
      EXPECT_EQ(probe.writeFormats, wf);
      EXPECT_EQ(probe.model, 0);
    }
  }
}

TEST_F(TapeTypes, OpenChecksTheStoredAttributesOfStoragePoolVolumes) {
  // 20-byte attributes of a storage-pool volume are refused before any
  // mount; the library is never asked.
  char attr[PVR_VOLATTR_SIZE] = {};
  // Version 5 with the wrong length is tried first, then the full length with version 4, so each
  // of the two checks fails on its own.
  SetFour(attr, 5);
  int length = 20;
  EXPECT_EQ(Open("VOL1", 1, MPUSE_BITFILE, 0, nullptr, 1, attr, &length), 21);
  length = PVR_VOLATTR_SIZE;
  SetFour(attr, 4);
  EXPECT_EQ(Open("VOL1", 1, MPUSE_BITFILE_NBH, 0, nullptr, 1, attr, &length), 21);
  EXPECT_NE(Flat().find("Bad volume attributes: ver=4, len=56."), std::string::npos);
}

TEST_F(TapeTypes, TheSimplerAppendAndWasteQueriesOf4MM) {
  GtsVolDesc v{};
  // The volume stands at the start of block 5 with its end not yet known. The append query is
  // expected to settle the end as block 5.
  v.hdrFormat = 1;
  v.lastOp = GTS_POS;
  v.nextBlock = 5;
  v.bufOffset = 0;
  v.eotBlock = pvr::kUnknownBlock;
  mp_.volume = &v;
  mp_.mpUse = MPUSE_BITFILE;
  pvr::SetByteOrderForTest([] { return 1; });
  char pos[PVR_POSITION_SIZE];
  int len = 0;
  // Starts non-zero so that the zero expected later shows that the query stored it.
  HiLo64 wasted{9, 9};
  EXPECT_EQ(io_->SeekAppendPos(&mp_, pos, &len, &wasted), 21);  // offset 0 of a block with headers
  mp_.mpUse = MPUSE_BITFILE_NBH;
  ASSERT_EQ(io_->SeekAppendPos(&mp_, pos, &len, &wasted), 0);
  EXPECT_EQ(len, 12);
  EXPECT_EQ(wasted.lo, 0u);
  EXPECT_EQ(v.eotBlock, 5);
  uint32_t block = 0;
  // The 12-byte position holds the version at offset 0, the block at 4 and the offset within the
  // block at 8.
  std::memcpy(&block, pos + 4, 4);
  EXPECT_EQ(block, 5u);

  mp_.mpUse = MPUSE_BITFILE;
  char twelve[12] = {};
  uint16_t version = 1;
  // Block 3 lies before the end at block 5, so the query is accepted and reports no waste.
  uint32_t at = 3, offset = 16;
  std::memcpy(twelve, &version, 2);
  std::memcpy(twelve + 4, &at, 4);
  std::memcpy(twelve + 8, &offset, 4);
  EXPECT_EQ(io_->QueryWaste(&mp_, twelve, 12, &wasted), 0);
  EXPECT_EQ(wasted.lo, 0u);
  EXPECT_EQ(io_->QueryWaste(&mp_, pos, 48, &wasted), 21);
  std::string console = Console();
  std::replace(console.begin(), console.end(), '\n', ' ');
  EXPECT_NE(console.find("Position value 48 not expected size (12)."), std::string::npos);
  // Block 6 lies beyond the end at block 5, so the same position is now refused.
  at = 6;
  std::memcpy(twelve + 4, &at, 4);
  EXPECT_EQ(io_->QueryWaste(&mp_, twelve, 12, &wasted), 21);
  // v ends with this test while mp_ lives on into TearDown.
  mp_.volume = nullptr;
}

// Accepted attributes are rewritten in place as version 5 with the full length. Versions 1 and 2
// are 8 bytes long and carry no block size, so 262144 is filled in; version 3 needs 20 bytes and
// keeps its own, here 32768.
TEST_F(TapeTypes, EcartridgeOlderVolumeAttributes) {
  struct Case {
    uint16_t version;
    int length;
    uint32_t format;
    uint32_t block;
    int rc;
    uint32_t format5;
    uint32_t block5;
  };
  const Case cases[] = {
      {1, 8, 0x30, 0, 0, 0x80000000, 262144},   // an old code: 18T
      {2, 8, 0x1000, 0, 0, 0x1000, 262144},
      {3, 20, 0x2000, 32768, 0, 0x2000, 32768},
      {3, 8, 0x2000, 0, 21, 0, 0},
      {4, 20, 0x2000, 0, 21, 0, 0},
  };
  const PvrCallVectorGen* gen = PvrGenRow(DEVTYPE_ECARTRIDGE);
  for (const Case& c : cases) {
    unsigned char attr[PVR_VOLATTR_SIZE] = {};
    std::memcpy(attr, &c.version, 2);
    std::memcpy(attr + 4, &c.format, 4);
    std::memcpy(attr + 8, &c.block, 4);
    int length = c.length;
    EXPECT_EQ(gen->ConvVolAttr(DEVTYPE_ECARTRIDGE, attr, &length), c.rc) << c.version;
    // A refused conversion promises nothing about the buffer, so the last two columns of those
    // rows are not looked at.
    if (c.rc != 0) continue;
    EXPECT_EQ(length, PVR_VOLATTR_SIZE);
    EXPECT_EQ(GetFour(attr), 5u);
    EXPECT_EQ(GetFour(attr + 4), c.format5);
    EXPECT_EQ(GetFour(attr + 8), c.block5);
    EXPECT_EQ(GetFour(attr + 24), 1u);
  }
}

// A device that records the display and loader requests.
std::vector<std::vector<uint8_t>>* gSeen = nullptr;
// Global like gSeen, because the handler's functions are lambdas without captures and cannot reach
// a test's locals.
int gOpens = 0;

TEST_F(TapeTypes, EcartridgeDisplayAndLoader) {
  std::vector<std::vector<uint8_t>> seen;
  gSeen = &seen;
  gOpens = 0;
  PsDevHandler h{};
  h.open = [](void*, const char*, int, int) { return ++gOpens, 0; };
  h.close = [](void*, int) { return 0; };
  h.ioctl = [](void*, int, unsigned long request, void* argument) -> int {
    auto* p = static_cast<uint8_t*>(argument);
    // Copies the whole 17-byte request, one control byte and 16 characters of text, since the
    // buffer belongs to the caller.
    if (request == pvr::ORVA_MTIOC_DISPLAY) gSeen->emplace_back(p, p + 17);
    if (request == pvr::ORVA_DDIOC_INQUIRY) {
      std::memset(p, 0, 92);
      p[60] = 1;
    }
    if (request == pvr::ORVA_MTIOC_LOAD) std::memset(p, 0, 4);
    return 0;
  };
  psDevSetHandlerForTest("/dev/ecart", &h);
  MmsDriveDesc d{};
  std::strcpy(d.device, "/dev/ecart");
  d.devType = DEVTYPE_ECARTRIDGE;
  ASSERT_EQ(PvrOpenDrive(&d, 2, 0), 0);
  const PvrCallVectorGen* gen = PvrGenRow(DEVTYPE_ECARTRIDGE);
  ASSERT_EQ(gen->DisplayMessage(&d, "VOL1", 1), 0);
  ASSERT_EQ(gen->DisplayMessage(&d, "VOL1", 2), 0);
  PvrCloseDrive(&d);
  ASSERT_EQ(seen.size(), 2u);
  // The text is two halves of eight characters, with the volume name centred in the second.
  EXPECT_EQ(std::string(seen[0].begin(), seen[0].end()), std::string("\x50* ORVA *  VOL1  ", 17));
  EXPECT_EQ(std::string(seen[1].begin(), seen[1].end()), std::string("\x20") + std::string(16, ' '));

  // The loader only for drives of the 9940 family.
  gOpens = 0;
  d.readFormats = d.writeFormats = 0x1000;  // 9840
  // The refusal comes before the device is touched, as the count of opens stays 0. For the
  // accepted drive the call opens the device itself and leaves it closed again, with fd at -1.
  EXPECT_EQ(gen->AutoLoadScratch(&d), 30);
  EXPECT_EQ(gOpens, 0);
  d.readFormats = d.writeFormats = 0x4000;  // 9940
  EXPECT_EQ(gen->AutoLoadScratch(&d), 0);
  EXPECT_EQ(gOpens, 1);
  EXPECT_EQ(d.fd, -1);
  psDevSetHandlerForTest("/dev/ecart", nullptr);
}

TEST_F(TapeTypes, ADltCartridgeWithoutALabelFormatCannotBeLabelled) {
  zoztest::TempDir dir;
  tapetest::SimTape tape(dir.path() + "/sim", "dlt");
  MmsDriveDesc d{};
  tape.Describe(&d, DEVTYPE_DLT);
  d.readFormats = d.writeFormats = 0x1000000;
  ASSERT_EQ(PvrOpenDrive(&d, 2, 0), 0);
  // The operating system's driver reports media type 100: no pair.
  EXPECT_EQ(PvrGenRow(DEVTYPE_DLT)->WriteLabel(&d, "VOL1", 0), 21);
  // The refusal must come before anything reaches the tape: one message, and no records on the
  // cartridge.
  EXPECT_EQ(Messages(), std::vector<int>({9751}));
  EXPECT_TRUE(tape.Records().empty());
  // 8MM labels with the drive's lowest format and 32768.
  d.devType = DEVTYPE_8MM;
  // The drive stays open and just the descriptor changes, so the same cartridge that DLT could not
  // label now takes 8MM labels.
  d.readFormats = d.writeFormats = 0x400 | 0x1000;
  ASSERT_EQ(PvrGenRow(DEVTYPE_8MM)->WriteLabel(&d, "VOL1", 0), 0);
  ASSERT_EQ(tape.Records().size(), 4u);
  // Labels are on tape in EBCDIC; the block length is the five digits from offset 5 of the third
  // record.
  EXPECT_EQ(tapetest::Ascii(tape.Records()[2]).substr(5, 5), "32768");
  PvrCloseDrive(&d);
}

// After a data mover's transfer: the block id checked against the blocks
// written, the position moved, the end of tape, a failed write, an unknown
// action.
uint32_t gBlockId = 0;

TEST_F(TapeTypes, PositionsAfterADataMoversTransfer) {
  PsDevHandler h{};
  h.open = [](void*, const char*, int, int) { return 0; };
  h.close = [](void*, int) { return 0; };
  h.ioctl = [](void*, int, unsigned long request, void* argument) -> int {
    // Places the simulated drive's current block id at offset 4 of the reply, where the position
    // check picks it up.
    if (request == pvr::ORVA_MTIOC_READ_BLKID) PvrSetLong(static_cast<uint8_t*>(argument) + 4, gBlockId);
    return 0;
  };
  psDevSetHandlerForTest("/dev/mover-tape", &h);
  MmsDriveDesc d{};
  std::strcpy(d.device, "/dev/mover-tape");
  d.devType = DEVTYPE_4MM;
  ASSERT_EQ(PvrOpenDrive(&d, 2, 0), 0);
  GtsVolDesc v{};
  // A block id is the block number plus this base. Three blocks written from block 3 lead to block
  // 6, so the drive must report 6 + 4 = 10; 11 is refused and the position stays at 3.
  v.firstBlockId = 4;
  v.hdrFormat = 2;
  v.logBlockSize = 32768;
  mp_.volume = &v;
  mp_.drive = &d;
  std::strcpy(className_, "TAPENOFLUSH");
  struct Case {
    const char* what;
    int lastOp;
    int action;
    uint32_t blocks;
    uint32_t blockId;
    int rc;
    int32_t next;
    int32_t eot;
    int eov;
  };
  const Case cases[] = {
      {"blocks written", GTS_POS, 0, 3, 10, 0, 6, 6, 0},
      {"a wrong block id", GTS_WRITE, 0, 3, 11, 21, 3, 3, 0},
      {"blocks read", GTS_POS, 1, 2, 0, 0, 5, 3, 0},
      {"end of tape while writing", GTS_WRITE, 2, 1, 8, 0, 4, 4, 1},
      {"end of tape while reading", GTS_READ, 3, 1, 0, 0, 4, 3, 1},
      {"the write failed", GTS_WRITE, 4, 1, 0, 0, pvr::kUnknownBlock, pvr::kUnknownBlock, 0},
      {"an unknown action", GTS_WRITE, 9, 1, 0, 0, pvr::kUnknownBlock, pvr::kUnknownBlock, 0},
      {"after no positioning", GTS_NONE, 0, 1, 0, 21, 3, 3, 0},
  };
  for (const Case& c : cases) {
    // The volume is shared by the cases, so the fields that SetPos changes are set back before
    // each one.
    v.lastOp = c.lastOp;
    v.nextBlock = 3;
    v.eotBlock = 3;
    v.eovReached = 0;
    gBlockId = c.blockId;
    mp_.dismount = 0;
    EXPECT_EQ(io_->SetPos(&mp_, c.action, c.blocks, 0), c.rc) << c.what;
    EXPECT_EQ(v.nextBlock, c.next) << c.what;
    EXPECT_EQ(v.eotBlock, c.eot) << c.what;
    EXPECT_EQ(v.eovReached, c.eov) << c.what;
    if (c.eov != 0) {
      EXPECT_EQ(mp_.dismount, 1) << c.what;
    }
  }
  std::vector<int> numbers = opttest::MessageNumbers(Console());
  numbers.erase(std::remove(numbers.begin(), numbers.end(), 9999), numbers.end());  // the diagnostics
  // The eight cases together issue this message twice and no other apart from the diagnostics.
  EXPECT_EQ(numbers, std::vector<int>({8341, 8341}));
  mp_.volume = nullptr;
  mp_.drive = nullptr;
  PvrCloseDrive(&d);
  psDevSetHandlerForTest("/dev/mover-tape", nullptr);
}

}  // namespace
