// The NAS device type through its rows, on the scripted drive of the test
// storage plug-in installed in the plug-in record, reached through a
// data-mover session started on a real server-role catalogue, with volumes
// mounted by a library-type row of the test: an empty volume labelled
// first (a failing label write dismounts it, 4), the labels as written and
// read back, one tape mark per flushed image and none for a flush without
// writes, positioning to a file by rewind and forward spaces, the position
// after a failed label read, the refused operations and the class
// attributes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "device/nas.h"
#include "device/pvr_int.h"
#include "device/pvr_tape.h"
#include "kernel/ps.h"
#include "library/mm.h"
#include "san/na.h"
#include "san/na_int.h"
#include "tests/command/adm_db_fixture.h"
#include "tests/device/mount_double.h"
#include "tests/library/mms_test_support.h"
#include "tests/support/fake_storage_plugin.h"

namespace {

using fakespi::FakeStoragePlugin;
using localdb::Int32;

using mountdouble::LibraryLog;

// Works on its own copy, since the conversion is done in place.
std::string Ascii(std::string text) {
  ConvertToAscii(reinterpret_cast<unsigned char*>(text.data()), static_cast<int>(text.size()));
  return text;
}
std::string Ebcdic(std::string text) {
  ConvertToEbcdic(reinterpret_cast<unsigned char*>(text.data()), static_cast<int>(text.size()));
  return text;
}
// Makes a label block as it stands on tape: padded with blanks to 80 characters, then converted to
// EBCDIC. The start must not be longer than 80, because the unsigned subtraction would wrap to a
// huge count.
std::string Label(const std::string& start) { return Ebcdic(start + std::string(80 - start.size(), ' ')); }

// Builds the whole path to the drive by hand: catalogue, data mover, plug-in, session, drive,
// library row and class. The tests then go through the rows io_ and gen_ of the device type, and
// look at the simulated tape to see what was done.
class Nas : public admtest::AdmDbFixture {
 protected:
  void SetUp() override {
    admtest::AdmDbFixture::SetUp();
    // A fatal failure in the base SetUp only leaves that function, so it has to be tested for
    // before going on.
    if (HasFatalFailure()) return;
    PackedDate now{};
    LocalDate(&now);
    // The mover table has to exist before SeedMover can open it and insert the mover that the
    // session is started for.
    InTransaction([&](tmTxnDesc* t) { ASSERT_EQ(naInstall(t, now), 0); });
    SeedMover();
    ASSERT_EQ(pvrInitPart1(1), 0);
    // The plug-in is in place before the session starts, as the session and the drive are served
    // through it.
    plugin_ = std::make_unique<FakeStoragePlugin>(SPI_TYPE_NAS);
    plugin_->SetDrive("/dev/nrst0");
    void* d = pvrRemoteInitDesc(nullptr, "NAS1", NA_DM_NAS);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(PvrRemoteStartSession(d), 0);
    // Kept only once the session has started, so TearDown never ends one that did not start.
    session_ = d;
    std::snprintf(drive_.name, sizeof drive_.name, "%s", "NASDRIVE");
    std::snprintf(drive_.device, sizeof drive_.device, "%s", "/dev/nrst0");
    std::snprintf(drive_.displayName, sizeof drive_.displayName, "%s", "NASDRIVE (/dev/nrst0)");
    // The drive is reached through the session, not through a local file descriptor, so it carries
    // the session pointer.
    drive_.remoteSession = d;
    drive_.remoteDrive = 1;
    drive_.devType = drive_.pathDevType = DEVTYPE_NAS;
    drive_.fd = -1;
    drive_.cleanFreq = -1;
    drive_.state = MMS_DRIVE_LOADED;
    // Starts at a value other than 0, so that a test can see the labelling reset it.
    drive_.priorWriteFailed = 2;
    drive_.library = mmstest::AddLibraryForTest("NASLIB", MMS_LIBTYPE_MANUAL);
    lib_.drive = &drive_;
    // The library row writes to this log and takes the drive from it, so both must be set before
    // the first mount.
    mountdouble::Log() = &lib_;
    MmsLibCallVector row = mountdouble::LibraryDoubleForTest();
    MmsSetLibRowForTest(MMS_LIBTYPE_MANUAL, &row);
    std::strcpy(className_, "NASCLASS");
    cls_.name = className_;
    cls_.devType = DEVTYPE_NAS;
    cls_.classId = 9;
    cls_.estCapacity = HiLo64{1u << 30, 0};
    std::strcpy(cls_.library, "NASLIB");
    std::strcpy(cls_.prefix, "ORVA");
    mp_.devClass = &cls_;
    io_ = PvrIORow(DEVTYPE_NAS);
    gen_ = PvrGenRow(DEVTYPE_NAS);
    ASSERT_NE(io_, nullptr);
    ASSERT_NE(gen_, nullptr);
  }
  void TearDown() override {
    // The order matters: the dismount still needs the library row, the log, the session and the
    // plug-in. The session is then ended before its descriptor is freed, and the plug-in goes
    // after both.
    if (mp_.volume != nullptr) io_->Dismount(&mp_);
    PvrCloseDrive(&drive_);
    MmsSetLibRowForTest(MMS_LIBTYPE_MANUAL, nullptr);
    if (session_ != nullptr) {
      PvrRemoteTermSession(session_);
      pvrRemoteFreeDesc(session_);
    }
    plugin_.reset();
    mountdouble::Log() = nullptr;
    admtest::AdmDbFixture::TearDown();
  }

  // Inserts the mover NAS1 that SetUp opens its session to. Columns 6 and 7 are left as empty
  // column vectors.
  static void SeedMover() {
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, NA_TBL_MOVER, &h), 0);
      ColumnVector row[NA_MOVER_COLUMNS] = {};
      row[0] = tbStringColumn("NAS1");
      row[1] = Int32(NA_DM_NAS);
      row[2] = tbStringColumn("nas1.example.test");
      row[3] = Int32(10000);
      row[4] = tbStringColumn("ndmpuser");
      char stored[65] = "Mover-Pw-1";
      // The password is sealed in its own buffer before it goes into the row, so the table never
      // holds the plain text.
      ASSERT_EQ(naSealMoverPassword("NAS1", stored, sizeof stored), 0);
      row[5] = tbStringColumn(stored);
      row[8] = Int32(1);
      row[9] = Int32(1);
      ASSERT_EQ(tbInsert(h, row), 0);
    });
  }

  int OpenVolume(const char* name, int empty, char* attr = nullptr, int* attrLen = nullptr) {
    return mountdouble::OpenForWrite(io_, &mp_, name, empty, attr, attrLen);
  }
  // Counts the tape marks on the whole tape, wherever it is positioned.
  int Marks() const {
    int n = 0;
    for (const std::string& b : plugin_->Tape()) n += b == FakeStoragePlugin::kMark ? 1 : 0;
    return n;
  }
  // Gives the current file number, or the negated return code when the position cannot be told: 30
  // becomes -30. A position is 8 bytes long, with the file number in the last four; the length is
  // expected to be 8 even on a failure.
  int32_t File() {
    char position[PVR_POSITION_SIZE];
    int length = 0;
    const int rc = io_->GetPos(&mp_, position, &length);
    EXPECT_EQ(length, 8);
    return rc == 0 ? static_cast<int32_t>(PvrGetLong(position + 4)) : -rc;
  }
  bool Dismounted() const { return lib_.Dismounted(); }

  std::unique_ptr<FakeStoragePlugin> plugin_;
  void* session_ = nullptr;
  MmsDriveDesc drive_{};
  LibraryLog lib_;
  char className_[31] = {};
  pvrClassDesc cls_{};
  pvrMountDesc mp_{};
  const PvrCallVectorIO* io_ = nullptr;
  const PvrCallVectorGen* gen_ = nullptr;
};

TEST_F(Nas, AnEmptyVolumeIsLabelledFirst) {
  char attr[PVR_VOLATTR_SIZE] = {};
  int attrLen = 0;
  ASSERT_EQ(OpenVolume("NASVOL0001", 1, attr, &attrLen), 0);
  const std::vector<std::string> tape = plugin_->Tape();
  // Four labels and one tape mark, so the first image starts at file 1, behind the mark.
  ASSERT_EQ(tape.size(), 5u);
  // A VOL1 label has room for a six-character volume name only. This one has ten, so VOL1 refers
  // to a UHL1 label, and that label holds the name in full.
  EXPECT_EQ(Ascii(tape[0]).substr(0, 10), "VOL1*UHL1*");
  EXPECT_EQ(Ascii(tape[1]).substr(0, 4), "HDR1");
  EXPECT_EQ(Ascii(tape[2]).substr(0, 4), "HDR2");
  // These five characters are the block length field of HDR2.
  EXPECT_EQ(Ascii(tape[2]).substr(5, 5), "00000");
  EXPECT_EQ(Ascii(tape[3]).substr(0, 14), "UHL1NASVOL0001");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(tape[static_cast<size_t>(i)].size(), 80u);
  EXPECT_EQ(tape[4], FakeStoragePlugin::kMark);
  EXPECT_EQ(drive_.priorWriteFailed, 0);
  // File 1 after open; the attributes of an empty volume.
  EXPECT_EQ(File(), 1);
  EXPECT_EQ(attrLen, PVR_VOLATTR_SIZE);
  EXPECT_EQ(GetFour(attr), 5u);
  EXPECT_EQ(GetFour(attr + 24), 1u);
  // The label reads back with its long name.
  char name[33] = "";
  int flag = -1;
  // Reading the label moves the tape, yet the position is file 1 again afterwards, ready for the
  // first image.
  ASSERT_EQ(gen_->ReadLabel(&drive_, &mp_, name, &flag), 0);
  EXPECT_STREQ(name, "NASVOL0001");
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(File(), 1);
}

TEST_F(Nas, AFailingLabelWriteDismountsTheVolume) {
  plugin_->FailNext(14, 99);
  // The failed open undoes the mount completely: the library row sees a dismount, and the mount
  // point keeps neither volume nor drive. TearDown therefore has nothing left to dismount.
  EXPECT_EQ(OpenVolume("NASVOL0001", 1), 4);
  EXPECT_TRUE(Dismounted());
  EXPECT_EQ(mp_.volume, nullptr);
  EXPECT_EQ(mp_.drive, nullptr);
}

TEST_F(Nas, OneTapeMarkPerFlushedImage) {
  ASSERT_EQ(OpenVolume("NV01", 1), 0);
  const int marks = Marks();
  int taken = 0;
  // A flush without writes writes nothing.
  ASSERT_EQ(io_->Flush(&mp_), 0);
  EXPECT_EQ(Marks(), marks);
  // A null buffer is enough, because the write only accounts for bytes that the data mover puts on
  // tape itself. The writes of 512, 300 and 0 bytes belong to one image and are closed by one
  // mark.
  ASSERT_EQ(io_->Write(&mp_, nullptr, 512, &taken), 0);
  EXPECT_EQ(taken, 512);
  ASSERT_EQ(io_->Write(&mp_, nullptr, 300, &taken), 0);
  ASSERT_EQ(io_->Write(&mp_, nullptr, 0, &taken), 0);
  ASSERT_EQ(io_->Flush(&mp_), 0);
  EXPECT_EQ(Marks(), marks + 1);
  // The mark ends file 1, so the tape now stands at file 2.
  EXPECT_EQ(File(), 2);
  // Nothing was written since the last flush, so no second mark follows; an extra one would make
  // an empty file and shift the numbers of later images.
  ASSERT_EQ(io_->Flush(&mp_), 0);
  EXPECT_EQ(Marks(), marks + 1);
  // A failing tape mark is 30.
  ASSERT_EQ(io_->Write(&mp_, nullptr, 10, &taken), 0);
  plugin_->FailNext(12, 99);
  EXPECT_EQ(io_->Flush(&mp_), 30);
  // The dismount of a volume written checks its label (from the start).
  const int rewinds = plugin_->Calls(9), reads = plugin_->Calls(15);
  ASSERT_EQ(io_->Dismount(&mp_), 0);
  EXPECT_EQ(plugin_->Calls(9), rewinds + 1);
  EXPECT_GE(plugin_->Calls(15), reads + 4);
  EXPECT_TRUE(Dismounted());
  EXPECT_EQ(mp_.volume, nullptr);
  // With no volume left in the mount point, a second dismount is accepted and does nothing
  // harmful.
  EXPECT_EQ(io_->Dismount(&mp_), 0);
}

TEST_F(Nas, PositioningRewindsAndSpacesForward) {
  plugin_->LoadTape({Label("VOL1NV01"), Label("HDR1"), Label("HDR2"), FakeStoragePlugin::kMark, "IMAGE1",
                     FakeStoragePlugin::kMark, "IMAGE2", FakeStoragePlugin::kMark, "IMAGE3",
                     FakeStoragePlugin::kMark});
  ASSERT_EQ(OpenVolume("NV01", 1), 0);
  // The open treated the volume as empty and wrote labels on it, so the tape with the three images
  // is loaded again.
  plugin_->LoadTape({Label("VOL1NV01"), Label("HDR1"), Label("HDR2"), FakeStoragePlugin::kMark, "IMAGE1",
                     FakeStoragePlugin::kMark, "IMAGE2", FakeStoragePlugin::kMark, "IMAGE3",
                     FakeStoragePlugin::kMark});
  char home[PVR_POSITION_SIZE];
  int length = 0;
  ASSERT_EQ(io_->GetHomePos(&mp_, home, &length), 0);
  EXPECT_EQ(length, 8);
  // The file number is stored with the high byte first, so file 1 ends in 01. The length 4 is
  // given because the literal contains zero bytes.
  EXPECT_EQ(std::string(home + 4, 4), std::string("\0\0\0\x01", 4));
  const int rewinds = plugin_->Calls(9), spaces = plugin_->Calls(10);
  char position[8] = {};
  uint32_t one = 1;
  // The first four bytes hold a 1 in the machine's own byte order, while the file number behind
  // them is stored high byte first.
  std::memcpy(position, &one, 4);
  PvrSetLong(position + 4, 3);
  ASSERT_EQ(io_->Pos(&mp_, position, 8, nullptr), 0);
  EXPECT_EQ(plugin_->Calls(9), rewinds + 1);
  // One call spaces over all three marks, at blocks 3, 5 and 7, so the tape stops at block 8.
  EXPECT_EQ(plugin_->Calls(10), spaces + 1);
  EXPECT_EQ(plugin_->Position(), 8u);  // in front of IMAGE3
  EXPECT_EQ(File(), 3);
  // A file beyond the tape's.
  PvrSetLong(position + 4, 9);
  // The tape has only four marks, so spacing to file 9 fails. The position is then unknown, and
  // later requests for it fail too instead of giving the old file.
  EXPECT_EQ(io_->Pos(&mp_, position, 8, nullptr), 30);
  EXPECT_EQ(File(), -30);
}

TEST_F(Nas, NoPositionAfterAFailedLabelRead) {
  ASSERT_EQ(OpenVolume("NV01", 1), 0);
  // The tape now starts with HDR1 where VOL1 is expected, so the label read fails.
  plugin_->LoadTape({Label("HDR1")});
  char name[33] = "";
  int flag = -1;
  EXPECT_EQ(gen_->ReadLabel(&drive_, &mp_, name, &flag), 30);
  char position[PVR_POSITION_SIZE];
  int length = 0;
  EXPECT_EQ(io_->GetPos(&mp_, position, &length), 30);
  // On failure the file number handed back is 0, which is no image file, as images start at file
  // 1.
  EXPECT_EQ(PvrGetLong(position + 4), 0u);
  HiLo64 wasted{};
  // The append position depends on the same lost position and is refused with the same code.
  EXPECT_EQ(io_->SeekAppendPos(&mp_, position, &length, &wasted), 30);
}

TEST_F(Nas, TheDataMoverAloneMovesData) {
  ASSERT_EQ(OpenVolume("NV01", 1), 0);
  char buffer[16];
  int n = 0;
  // The server does not read the images itself; the slot exists but refuses with 21, as do the
  // other operations below.
  EXPECT_EQ(io_->Read(&mp_, buffer, sizeof buffer, &n), 21);
  HiLo64 wasted{};
  EXPECT_EQ(io_->QueryWaste(&mp_, buffer, 8, &wasted), 21);
  EXPECT_EQ(io_->SkipForward(&mp_, 10, 0), 21);
  EXPECT_EQ(io_->PrepareClose(&mp_), 21);
  EXPECT_EQ(NasForceEOD(&mp_), 21);
  // These two slots are empty rather than refusing, so a caller has to test them before a call.
  // That is why NasForceEOD is called by name above.
  EXPECT_EQ(io_->SetPos, nullptr);
  EXPECT_EQ(io_->ForceEOD, nullptr);
}

TEST_F(Nas, TheClassAttributes) {
  // The library name has no terminating zero; its length of 6 travels in the attribute item.
  unsigned char zero[4] = {}, five[4] = {}, capacity[8] = {}, library[6] = {'N', 'A', 'S', 'L', 'I', 'B'};
  const int32_t value = 5;
  std::memcpy(five, &value, 4);
  // An item list, whether it updates an existing class, the expected code, and the attribute
  // reported as the culprit, or -1 for none.
  struct Case {
    std::vector<DevClassAttrib> items;
    bool update;
    int rc, index;
  };
  const DevClassAttrib retention0{PVR_ATTR_MOUNTRETENTION, 4, zero}, retention5{PVR_ATTR_MOUNTRETENTION, 4, five},
      estimate{PVR_ATTR_ESTCAPACITY, 8, capacity}, lib{PVR_ATTR_LIBRARY, 6, library},
      format{PVR_ATTR_FORMAT, 4, zero};
  // A new class needs mount retention, estimated capacity and library; a missing one gives 40 and
  // names it. Mount retention must be 0, so 5 gives 41. A format is not accepted for this type and
  // gives 42. An update may name just the attributes it changes, so the estimate alone passes.
  const Case cases[] = {
      {{retention5, estimate, lib}, false, 41, PVR_ATTR_MOUNTRETENTION},
      {{retention0, lib}, false, 40, PVR_ATTR_ESTCAPACITY},
      {{estimate, lib}, false, 40, PVR_ATTR_MOUNTRETENTION},
      {{retention0, estimate}, false, 40, PVR_ATTR_LIBRARY},
      {{retention0, estimate, lib}, false, 0, -1},
      {{estimate}, true, 0, -1},
      {{format}, true, 42, PVR_ATTR_FORMAT},
  };
  for (const Case& c : cases) {
    // The check takes the items and the count through non-const pointers, so it gets a copy and
    // the table stays untouched.
    std::vector<DevClassAttrib> items = c.items;
    int count = static_cast<int>(items.size());
    int bad = -1;
    // The class pointer tells the two modes apart: null for a new class, the existing class for an
    // update.
    EXPECT_EQ(gen_->ValidateAttribs(DEVTYPE_NAS, c.update ? &cls_ : nullptr, items.data(), &count, &bad), c.rc);
    EXPECT_EQ(bad, c.index);
  }
  DevClassAttrRecord r{};
  std::vector<DevClassAttrib> items = {lib};
  ASSERT_EQ(gen_->ExtractAttribs(items.data(), 1, &r, 1), 0);
  // Only the library was passed in, yet the mask has six bits set (1024 + 256 + 32 + 16 + 8 + 4):
  // the prefix and the retention of 60 below are filled in as defaults.
  EXPECT_EQ(r.attrMask, 1340u);
  EXPECT_STREQ(r.prefix, "ORVA");
  EXPECT_STREQ(r.library, "NASLIB");
  EXPECT_EQ(r.mountRetention, 60);
  // The volume attributes of version 3.
  unsigned char attr[PVR_VOLATTR_SIZE] = {};
  const uint16_t three = 3;
  std::memcpy(attr, &three, 2);
  const uint32_t fmt = 0x40;
  std::memcpy(attr + 4, &fmt, 4);
  int attrLen = 20;
  // The 20 bytes of version 3 grow to the full size of version 5: the format 0x40 is carried over,
  // and the field at offset 24, beyond the old length, is set to 1.
  ASSERT_EQ(gen_->ConvVolAttr(DEVTYPE_NAS, attr, &attrLen), 0);
  EXPECT_EQ(attrLen, PVR_VOLATTR_SIZE);
  EXPECT_EQ(GetFour(attr), 5u);
  EXPECT_EQ(GetFour(attr + 4), 0x40u);
  EXPECT_EQ(GetFour(attr + 24), 1u);
  attrLen = 8;
  // A length of 8 is too short to convert and is refused with 21.
  EXPECT_EQ(gen_->ConvVolAttr(DEVTYPE_NAS, attr, &attrLen), 21);
}

}  // namespace
