// Drives behind a data mover, with the test storage plug-in installed in the
// plug-in record and the data mover's definition in a real server-role
// catalogue: session starts and their codes, the attribute record with the
// password wiped after the start and no trace showing the password, the
// tape operations with the plug-in code table, device validation and the
// device number of a drive.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "device/pvr.h"
#include "kernel/tr.h"
#include "kernel/tr_int.h"
#include "library/mm.h"
#include "san/na.h"
#include "san/na_int.h"
#include "tests/command/adm_db_fixture.h"
#include "san/dd.h"
#include "tests/support/fake_storage_plugin.h"
#include "tests/support/process.h"
#include "tests/support/sim_scsi_target.h"

namespace {

using fakespi::FakeStoragePlugin;
using localdb::Int32;

// Clear text of the password. SeedMover stores it sealed, the plug-in must receive it exactly like
// this, and the trace and console checks search for it.
constexpr const char* kPassword = "Secret-Pw-42";

// What the session start left in the data mover's attribute record.
struct RecordSeen {
  bool seen = false;
  bool allZero = false;
};
// One record shared by the tests. Observe is installed as a plain function without a context
// argument, so it needs a place it can reach by itself; SetUp and the start-code loop reset it.
RecordSeen& Seen() {
  static RecordSeen s;
  return s;
}
// Scans the whole record, so one leftover byte is enough to make allZero false. The flag seen is
// kept apart because allZero false could also mean that the observer was not called.
void Observe(const void* record, size_t size) {
  Seen().seen = true;
  const auto* p = static_cast<const unsigned char*>(record);
  bool zero = true;
  for (size_t i = 0; i < size; ++i) zero = zero && p[i] == 0;
  Seen().allZero = zero;
}

// Fixture with one NAS data mover, NAS1, in the catalogue. The plug-in is not installed by SetUp:
// each test that needs it creates it, which leaves the first test able to start without one.
class DataMover : public admtest::AdmDbFixture {
 protected:
  void SetUp() override {
    admtest::AdmDbFixture::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so without this check
    // the set-up would go on with no usable database.
    if (HasFatalFailure()) return;
    PackedDate now{};
    LocalDate(&now);
    // The install has to come before SeedMover, which opens the data mover table and inserts into
    // it.
    InTransaction([&](tmTxnDesc* t) { ASSERT_EQ(naInstall(t, now), 0); });
    SeedMover("NAS1", NA_DM_NAS);
    Seen() = RecordSeen{};
    pvr::SetSessionRecordObserverForTest(Observe);
  }
  void TearDown() override {
    // The order matters: the observer goes first so that nothing is recorded during cleanup, then
    // the session ends while the plug-in that serves it is still installed, and the database goes
    // last.
    pvr::SetSessionRecordObserverForTest(nullptr);
    if (drive_.remoteSession != nullptr) {
      PvrRemoteTermSession(drive_.remoteSession);
      // The free call returns null, so assigning its result also clears the drive's pointer.
      drive_.remoteSession = pvrRemoteFreeDesc(drive_.remoteSession);
    }
    plugin_.reset();
    admtest::AdmDbFixture::TearDown();
  }

  // Inserts one data mover row in its own transaction. Columns not assigned below keep the
  // value-initialised state of the array.
  static void SeedMover(const char* name, int type) {
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, NA_TBL_MOVER, &h), 0);
      ColumnVector row[NA_MOVER_COLUMNS] = {};
      row[0] = tbStringColumn(name);
      row[1] = Int32(type);
      row[2] = tbStringColumn("nas1.example.test");
      row[3] = Int32(10000);
      row[4] = tbStringColumn("ndmpuser");
      // The row keeps the password in its stored (enciphered) form.
      char stored[65];
      std::snprintf(stored, sizeof stored, "%s", kPassword);
      // Sealing works in place: the buffer goes in with the clear password and comes out with the
      // stored form, so its full size is passed rather than the text length.
      ASSERT_EQ(naSealMoverPassword(name, stored, sizeof stored), 0);
      // Guards the later password tests: if sealing left the text as it was, they could pass
      // without any deciphering having taken place.
      ASSERT_STRNE(stored, kPassword);
      row[5] = tbStringColumn(stored);
      row[8] = Int32(1);
      row[9] = Int32(1);
      ASSERT_EQ(tbInsert(h, row), 0);
    });
  }

  // A started session on a descriptor of NAS1, held by the test's drive.
  void StartDriveSession() {
    // The plug-in must exist before the start, because a start without it ends with 21. The
    // ASSERTs here leave just this helper, so callers test HasFatalFailure before they go on.
    plugin_ = std::make_unique<FakeStoragePlugin>(SPI_TYPE_NAS);
    plugin_->SetDrive("/dev/nrst0");
    void* d = pvrRemoteInitDesc(nullptr, "NAS1", NA_DM_NAS);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(PvrRemoteStartSession(d), 0);
    std::snprintf(drive_.name, sizeof drive_.name, "%s", "NASDRIVE");
    std::snprintf(drive_.device, sizeof drive_.device, "%s", "/dev/nrst0");
    // From here the drive holds the descriptor and TearDown ends and frees it. It is set after the
    // start succeeded, so a drive in these tests does not point at a session that never started.
    drive_.remoteSession = d;
    drive_.remoteDrive = 1;
  }

  std::unique_ptr<FakeStoragePlugin> plugin_;
  MmsDriveDesc drive_{};
};

// Covers starts that fail before any session exists. The definition in the catalogue is valid
// here, so 21 and message 8845 come from the absent plug-in.
TEST_F(DataMover, WithoutThePluginEverySessionStartFails) {
  void* d = pvrRemoteInitDesc(nullptr, "NAS1", NA_DM_NAS);
  ASSERT_NE(d, nullptr);
  std::string text = dbtest::ConsoleDuring([&] { EXPECT_EQ(PvrRemoteStartSession(d), 21); });
  EXPECT_NE(text.find("8845"), std::string::npos) << text;
  EXPECT_NE(text.find("NAS-NDMP"), std::string::npos) << text;
  // The wipe must also happen on the failure path: the observer saw the record, and it was already
  // all zero.
  EXPECT_TRUE(Seen().seen);
  EXPECT_TRUE(Seen().allZero);
  EXPECT_EQ(pvrRemoteFreeDesc(d), nullptr);
  EXPECT_EQ(pvrRemoteFreeDesc(nullptr), nullptr);

  // Descriptors that cannot start.
  EXPECT_EQ(PvrRemoteStartSession(nullptr), 21);
  void* unnamed = pvrRemoteInitDesc(nullptr, "", NA_DM_NAS);
  EXPECT_EQ(PvrRemoteStartSession(unnamed), 21);
  pvrRemoteFreeDesc(unnamed);
}

TEST_F(DataMover, SessionStartCodesAndTheTypeCheck) {
  plugin_ = std::make_unique<FakeStoragePlugin>(SPI_TYPE_NAS);
  // Each row pairs the plug-in's return code with the expected result and message. For example 22
  // gives 74 with message 4728, while 7 also gives 74 but has no message to check.
  const struct {
    int spiRc;
    int rc;
    const char* message;
  } cases[] = {{0, 0, nullptr}, {22, 74, "4728"}, {24, 74, "4729"}, {7, 74, nullptr}};
  for (const auto& c : cases) {
    // The first argument picks the plug-in operation, here the session start, and the second is
    // the code it will return. The row with 0 arms nothing, so that start succeeds.
    if (c.spiRc != 0) plugin_->FailNext(1, c.spiRc);
    void* d = pvrRemoteInitDesc(nullptr, "NAS1", NA_DM_NAS);
    ASSERT_NE(d, nullptr);
    // Without this reset a record seen in an earlier round would satisfy the check for this one.
    Seen() = RecordSeen{};
    std::string text = dbtest::ConsoleDuring([&] { EXPECT_EQ(PvrRemoteStartSession(d), c.rc) << c.spiRc; });
    if (c.message != nullptr) {
      EXPECT_NE(text.find(c.message), std::string::npos) << text;
    }
    EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
    EXPECT_TRUE(Seen().seen && Seen().allZero) << c.spiRc;
    EXPECT_EQ(plugin_->OpenSessions(), c.rc == 0 ? 1 : 0);
    // Ending must give 0 in all four rounds, including the three whose start failed, so a caller
    // can end a descriptor without knowing how its start went.
    EXPECT_EQ(PvrRemoteTermSession(d), 0);
    EXPECT_EQ(plugin_->OpenSessions(), 0);
    pvrRemoteFreeDesc(d);
  }
  // The data mover's definition reached the plug-in.
  EXPECT_EQ(plugin_->LastConnection().port, 10000);
  EXPECT_STREQ(plugin_->LastConnection().hlAddress, "nas1.example.test");
  // The row holds the sealed form, so equality with the clear text shows that the password was
  // deciphered on its way to the plug-in.
  EXPECT_EQ(plugin_->LastPassword(), kPassword);

  // A data mover of another type, and one that is not defined.
  void* scsi = pvrRemoteInitDesc(nullptr, "NAS1", NA_DM_SCSI);
  // The name exists but the descriptor asks for another type, which gives 21. An undefined name,
  // as with NAS9 below, gives 70 instead, so the two causes can be told apart.
  std::string text = dbtest::ConsoleDuring([&] { EXPECT_EQ(PvrRemoteStartSession(scsi), 21); });
  EXPECT_NE(text.find("Data mover type mismatch: expected type 3 found type 1"), std::string::npos) << text;
  pvrRemoteFreeDesc(scsi);
  void* unknown = pvrRemoteInitDesc(nullptr, "NAS9", NA_DM_NAS);
  EXPECT_EQ(PvrRemoteStartSession(unknown), 70);
  pvrRemoteFreeDesc(unknown);
}

TEST_F(DataMover, NoTraceShowsThePassword) {
  plugin_ = std::make_unique<FakeStoragePlugin>(SPI_TYPE_NAS);
  ASSERT_EQ(TrInitMem(), 0);
  tr::ResetForTest(true);
  char path[] = "/tmp/pvr_datamover_trace_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  FILE* trace = fdopen(fd, "w+");
  ASSERT_NE(trace, nullptr);
  // The trace is directed to the temporary file before it begins, so the text of the whole session
  // start lands where the test can read it.
  tr::SetConsoleForTest(trace);
  ASSERT_EQ(TrEnable(nullptr, "PVRREMOTE"), 0);
  ASSERT_EQ(TrBegin(nullptr, nullptr, 0, 0), 0);
  void* d = pvrRemoteInitDesc(nullptr, "NAS1", NA_DM_NAS);
  EXPECT_EQ(PvrRemoteStartSession(d), 0);
  PvrRemoteTermSession(d);
  pvrRemoteFreeDesc(d);
  // The trace is ended and detached before the stream is read back; the flush and rewind then let
  // the same stream, opened for update, change from writing to reading.
  TrEnd(nullptr);
  tr::ResetForTest(true);
  tr::SetConsoleForTest(nullptr);
  std::fflush(trace);
  std::rewind(trace);
  std::string text;
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, trace)) > 0) text.append(buffer, n);
  std::fclose(trace);
  std::remove(path);
  EXPECT_NE(text.find("NDMP session established."), std::string::npos) << text;
  // The host and user names must be present: they show that the connection data was traced, which
  // gives the missing password its meaning.
  EXPECT_NE(text.find("nas1.example.test"), std::string::npos) << text;
  EXPECT_NE(text.find("ndmpuser"), std::string::npos) << text;
  EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
}

TEST_F(DataMover, TapeOperationsAndThePluginCodes) {
  StartDriveSession();
  ASSERT_FALSE(HasFatalFailure());
  // A label, a tape mark and a data block, so that after the rewind there is one mark for the
  // forward space by 1 to pass.
  plugin_->LoadTape({"VOL1LABEL", FakeStoragePlugin::kMark, "DATA"});
  int spiCode = -1;
  EXPECT_EQ(PvrRemoteOpenDrive(&drive_, 1, &spiCode), 0);
  EXPECT_EQ(spiCode, 0);
  EXPECT_TRUE(plugin_->DriveOpen());
  EXPECT_EQ(plugin_->LastOpenMode(), 1);
  char label[80] = {};
  int got = 0;
  EXPECT_EQ(PvrRemoteTapeReadLabel(&drive_, label, sizeof label, &got), 0);
  EXPECT_EQ(std::string(label, static_cast<size_t>(got)), "VOL1LABEL");
  EXPECT_EQ(PvrRemoteTapeREW(&drive_), 0);
  EXPECT_EQ(PvrRemoteTapeFSF(&drive_, 1), 0);
  // This call answers a question instead of returning an error code: 1 means ready, and a failing
  // plug-in gives 0.
  EXPECT_EQ(PvrRemoteTapeTestReady(&drive_), 1);

  // The plug-in's codes as device-layer codes.
  const struct {
    int spiRc, rc;
  } codes[] = {{1, 4}, {9, 4}, {8, 2}, {12, 76}, {16, 7}, {17, 8}, {99, 1}};
  // The same table must hold for reading and for rewinding, so the mapping does not depend on the
  // operation. A code such as 99 becomes the general 1. The failure is armed anew before each
  // call.
  for (const auto& c : codes) {
    plugin_->FailNext(15, c.spiRc);
    EXPECT_EQ(PvrRemoteTapeReadLabel(&drive_, label, sizeof label, &got), c.rc) << c.spiRc;
    plugin_->FailNext(9, c.spiRc);
    EXPECT_EQ(PvrRemoteTapeREW(&drive_), c.rc) << c.spiRc;
  }
  plugin_->FailNext(9, 9);
  EXPECT_EQ(PvrRemoteTapeTestReady(&drive_), 0);
  plugin_->FailNext(8, 12);
  // A failed open reports on two levels: the return value is the device-layer code 76 and spiCode
  // keeps the plug-in's own 12.
  EXPECT_EQ(PvrRemoteOpenDrive(&drive_, 0, &spiCode), 76);
  EXPECT_EQ(spiCode, 12);

  int written = 0;
  EXPECT_EQ(PvrRemoteTapeWriteLabel(&drive_, "HDR1", 4, &written), 0);
  EXPECT_EQ(written, 4);
  EXPECT_EQ(PvrRemoteTapeWEOF(&drive_), 0);
  EXPECT_EQ(PvrRemoteCloseDrive(&drive_), 0);
  EXPECT_FALSE(plugin_->DriveOpen());

  // Without a descriptor or without a session: 21.
  MmsDriveDesc local{};
  EXPECT_EQ(PvrRemoteTapeREW(&local), 21);
  EXPECT_EQ(PvrRemoteOpenDrive(&local, 0, &spiCode), 21);
  PvrRemoteTermSession(drive_.remoteSession);
  // The descriptor is still attached but its session has ended, which is refused like a missing
  // descriptor. TearDown will end the same descriptor again before freeing it.
  EXPECT_EQ(PvrRemoteTapeREW(&drive_), 21);
}

TEST_F(DataMover, DeviceValidationAndDeviceNumbers) {
  StartDriveSession();
  ASSERT_FALSE(HasFatalFailure());
  plugin_->AddDevice("/dev/nrst0", false);
  plugin_->AddDevice("/dev/changer0", true);
  plugin_->RenameDevice("/dev/old0", "/dev/nrst1");
  char corrected[65] = "";
  void* d = drive_.remoteSession;
  EXPECT_EQ(PvrRemoteValidateDevice(d, "/dev/nrst0", NA_DEST_DRIVE, corrected), 0);
  EXPECT_EQ(PvrRemoteValidateDevice(d, "/dev/changer0", NA_DEST_LIBRARY, nullptr), 0);
  // A renamed device gives 75, not 0, and the current name comes back in the last argument. That
  // argument may be null, as the changer call above shows.
  EXPECT_EQ(PvrRemoteValidateDevice(d, "/dev/old0", NA_DEST_DRIVE, corrected), 75);
  EXPECT_STREQ(corrected, "/dev/nrst1");
  EXPECT_EQ(PvrRemoteValidateDevice(d, "/dev/none", NA_DEST_DRIVE, corrected), 76);
  plugin_->FailNext(28, 5);
  // A plug-in failure gives 21 even for a device that exists, so it cannot be mistaken for 76, the
  // answer for an unknown device.
  EXPECT_EQ(PvrRemoteValidateDevice(d, "/dev/nrst0", NA_DEST_DRIVE, corrected), 21);
  EXPECT_EQ(PvrRemoteValidateDevice(nullptr, "/dev/nrst0", NA_DEST_DRIVE, corrected), 21);

  plugin_->SetTapeInfo("/dev/nrst0", 7);
  int number = -1, found = -1;
  EXPECT_EQ(PvrRemoteGetDevNo(&drive_, &number, &found), 0);
  EXPECT_EQ(number, 7);
  EXPECT_EQ(found, 1);
  plugin_->FailNext(30, 1);
  std::string text = dbtest::ConsoleDuring([&] { EXPECT_EQ(PvrRemoteGetDevNo(&drive_, &number, &found), 30); });
  // After the success above found was 1, so 0 here proves that the failing call resets it.
  EXPECT_EQ(found, 0);
  EXPECT_NE(text.find("Cannot get device number for the drive NASDRIVE"), std::string::npos) << text;
  MmsDriveDesc local{};
  EXPECT_EQ(PvrRemoteGetDevNo(&local, &number, &found), 21);

  unsigned char record[108];
  // A non-zero fill makes the clearing visible; the checks then look at both ends of the 108
  // bytes.
  std::memset(record, 0xAB, sizeof record);
  EXPECT_EQ(psInitSrvFree(record), 0);
  EXPECT_EQ(record[0], 0);
  EXPECT_EQ(record[107], 0);
  EXPECT_EQ(psFindDatamoverAddr("NAS1", nullptr), 33);
}

// A library's changer behind the data mover: opened through the plug-in's
// SCSI slots, its requests executed on the simulated changer, closed; each
// failing step of the open gives 30 and closes what it opened.
TEST_F(DataMover, TheChangerOfALibraryBehindTheDataMover) {
  zoztest::TempDir dir;
  zoztest::SimScsiTarget target(dir.file("target"));
  zoztest::SimChangerLayout layout;
  layout.drives = {"d0"};
  layout.slots = 2;
  ASSERT_TRUE(target.AddDrive("d0", "Ultrium 2", "DRV0000001"));
  ASSERT_TRUE(target.AddChanger("lib", "Scalar 24", layout));
  ASSERT_TRUE(target.CreateCartridge("V0"));
  ASSERT_TRUE(target.PutInElement("lib", 1000, "V0"));
  VekRemoteResetForTest();
  StartDriveSession();
  ASSERT_FALSE(HasFatalFailure());
  plugin_->AttachScsiTarget(&target);
  plugin_->AddScsiDevice("mc0", "lib", 3, 0);

  auto lib = std::make_unique<MmsLibDesc>();
  std::snprintf(lib->name, sizeof lib->name, "%s", "NASLIB");
  // The session is borrowed: the library descriptor points at it, but TearDown ends and frees it
  // through drive_.
  lib->remoteSession = drive_.remoteSession;  // the drive's session serves the library too
  MmsAutoDesc changer{};
  std::snprintf(changer.dev, sizeof changer.dev, "%s", "mc0");
  changer.library = lib.get();
  changer.handle = -1;
  changer.sourceType = NA_SOURCE_DATAMOVER;

  // Failing steps: the SCSI open, the SCSI state (closed again), an unknown
  // device.
  struct Case {
    int slot, rc;
  };
  for (const Case& c : {Case{23, 5}, Case{21, 5}}) {
    // Closes are compared with a count taken before each case. A failure at slot 23 adds none
    // because nothing was open yet, whereas one at slot 21 adds one for the device already opened.
    const int closes = plugin_->Calls(24);
    plugin_->FailNext(c.slot, c.rc);
    int handle = 0;
    EXPECT_EQ(PvrOpenAutoDevice(&changer, 1, 0, &handle), 30) << c.slot;
    // The variable starts at 0, which would pass for a valid handle, so a failed open must
    // overwrite it with -1.
    EXPECT_EQ(handle, -1);
    EXPECT_EQ(plugin_->Calls(24), closes + (c.slot == 23 ? 0 : 1)) << c.slot;
  }
  std::snprintf(changer.dev, sizeof changer.dev, "%s", "unknown");
  int handle = 0;
  EXPECT_EQ(PvrOpenAutoDevice(&changer, 1, 0, &handle), 30);
  std::snprintf(changer.dev, sizeof changer.dev, "%s", "mc0");

  ASSERT_EQ(PvrOpenAutoDevice(&changer, 1, 0, &handle), 0);
  ASSERT_GE(handle, 0);
  changer.handle = handle;
  // The move takes the cartridge from element 1000, where it was put above, to element 500, the
  // drive. Once it has run the slot is empty, so sending the same record again fails.
  DdMoveRecord move{-1, 0, 1000, 500, 0, 0};
  ASSERT_EQ(PvrLibAutoIoctl(&changer, ORVA_LBIOC_MOVE_MEDIUM, &move, sizeof move), 0);
  EXPECT_EQ(target.DriveValue("d0", "cartridge"), "V0");
  // A move the changer refuses (the slot is empty now).
  EXPECT_EQ(PvrLibAutoIoctl(&changer, ORVA_LBIOC_MOVE_MEDIUM, &move, sizeof move), 30);
  const int closes = plugin_->Calls(24);
  PvrCloseAutoDevice(&changer);
  EXPECT_EQ(changer.handle, -1);
  EXPECT_EQ(plugin_->Calls(24), closes + 1);
  // Closed: a request is refused.
  EXPECT_EQ(PvrRemoteAutoIoctl(&changer, ORVA_LBIOC_MOVE_MEDIUM, &move, sizeof move), 21);
  changer.handle = 99;
  // A handle that is not negative but was not given by the open yields 30, while the closed handle
  // -1 yields 21.
  EXPECT_EQ(PvrRemoteAutoIoctl(&changer, ORVA_LBIOC_MOVE_MEDIUM, &move, sizeof move), 30);
  // Without a session.
  lib->remoteSession = nullptr;
  // Just the library's pointer was cleared; drive_ still has the session, so TearDown can end it.
  EXPECT_EQ(PvrRemoteOpenAuto(&changer, 1, 0, &handle), 21);
  EXPECT_EQ(PvrRemoteAutoIoctl(&changer, ORVA_LBIOC_MOVE_MEDIUM, &move, sizeof move), 21);
}

}  // namespace
