// The SCSI library's element model on the simulated changer: the
// configuration from the changer's answers, the slot and port refreshes,
// the barcode rules, the request retries by completion code, the report of
// a failed request with its sense data, and the drive helpers.
#include "tests/library/scsi_lib_support.h"

#include "device/ps_dev.h"
#include "tests/database/db_test_support.h"
#include "tests/support/test_clock.h"

namespace scsitest {
namespace {

using dbtest::ConsoleDuring;

TEST_F(ScsiLibFixture, BuildConfigReadsElementsAndRefreshesSlotsKeepingServerStates) {
  ASSERT_EQ(BuildConfig(lib), 0);
  ScsiLibConfig* c = config();
  EXPECT_EQ(c->driveCount, 2);
  EXPECT_EQ(c->slotCount, 10);
  EXPECT_EQ(c->portCount, 1);
  EXPECT_EQ(c->transportCount, 1);
  EXPECT_EQ(c->drives[0].elem, kDrive0);
  EXPECT_EQ(c->drives[1].elem, kDrive1);
  EXPECT_EQ(c->ports[0].elem, kPort);
  EXPECT_EQ(c->ports[0].useCode, USE_UNKNOWN);
  ASSERT_NE(c->libInfo, nullptr);
  EXPECT_EQ(std::string(c->libInfo->product).substr(0, 9), "Scalar 24");
  EXPECT_EQ(UseOfSlot(1000), USE_FULL);
  EXPECT_EQ(UseOfSlot(1009), USE_EMPTY);
  EXPECT_EQ(BarcodeOfSlot(1000), "-");  // barcodes are read by the refresh only
  // The build leaves the flag to its callers; a second build keeps the tables.
  EXPECT_EQ(lib->libInfoBuild, 0);

  // A barcode of 33 characters (more than the simulated changer's tags hold).
  changer->Rewrite(ORVA_LBIOC_LIBRARY_INVENTORY_WIDE, [](void* record) {
    auto* r = static_cast<DdInventoryRecordWide*>(record);
    if (r->slots != 10) return;
    DdSlotEntry& e = static_cast<DdSlotEntry*>(r->slotEntries)[7];
    std::memset(e.tag, ' ', sizeof e.tag);
    std::memset(e.tag, 'A', 33);
    e.tagLength = 36;
  });
  // The server's own states survive a refresh, even over an empty slot.
  c->slotInfo[9].useCode = USE_ALLOCATED;
  c->slotInfo[8].useCode = USE_CLEANER;
  std::string console = ConsoleDuring([&] { ASSERT_EQ(RefreshSlotInfo(lib), 0); });
  EXPECT_EQ(UseOfSlot(1009), USE_ALLOCATED);
  EXPECT_EQ(UseOfSlot(1008), USE_CLEANER);
  EXPECT_EQ(BarcodeOfSlot(1000), "VOL000");
  EXPECT_EQ(BarcodeOfSlot(1005), "VOL005");
  EXPECT_EQ(BarcodeOfSlot(1006), "-");  // blank
  EXPECT_EQ(BarcodeOfSlot(1007), "-");  // 33 characters
  EXPECT_EQ(c->barcodePresent, 1);
  EXPECT_NE(console.find("BQX8821W"), std::string::npos) << console;

  // The port: from Unknown to what the changer reports.
  EXPECT_EQ(RefreshEEInfo(lib), 0);
  EXPECT_EQ(c->ports[0].useCode, USE_EMPTY);
  EXPECT_EQ(c->ports[0].accessible, 1);

  DestroyConfig(lib);
  EXPECT_EQ(c->slotInfo, nullptr);
  EXPECT_EQ(c->libInfo, nullptr);
  EXPECT_EQ(lib->libInfoBuild, 0);
}

// The changer's element counts and inventory as the configuration meets
// them: the library stays without configuration when they cannot be used.
TEST_F(ScsiLibFixture, ConfigurationRefusesUnusableChangerAnswers) {
  struct Case {
    const char* name;
    int drives, slots, transports, ports;  // -1: as the changer answers
    int rc;
    const char* message;
  } cases[] = {
      {"no drive", 0, -1, -1, -1, 153, "BQX8823E"},
      {"no slot", -1, 0, -1, -1, 153, "BQX8823E"},
      {"beyond the element space", -1, 70000, -1, -1, 153, "outside the element space"},
      {"negative count", -1, -1, -1, -5, 153, "outside the element space"},
      {"no transport", -1, -1, 0, -1, 0, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    changer->Clear();
    DestroyConfig(lib);
    changer->Rewrite(ORVA_LBIOC_RETURN_ELEMENT_COUNT, [k](void* record) {
      auto* r = static_cast<DdElementCountRecord*>(record);
      if (k.drives >= 0) r->drives = k.drives;
      if (k.slots != -1) r->slots = k.slots;
      if (k.transports >= 0) r->transports = k.transports;
      if (k.ports != -1) r->ieports = k.ports;
    });
    int rc = -1;
    std::string console = ConsoleDuring([&] { rc = BuildConfig(lib); });
    EXPECT_EQ(rc, k.rc);
    if (k.message != nullptr) {
      EXPECT_NE(console.find(k.message), std::string::npos) << console;
    }
    if (rc != 0) {
      EXPECT_EQ(config()->slotInfo, nullptr);
      EXPECT_EQ(config()->libInfo, nullptr);
      // Nothing was asked of the changer's inventory.
      EXPECT_EQ(changer->Count(ORVA_LBIOC_LIBRARY_INVENTORY_WIDE), 0);
      continue;
    }
    if (k.transports == 0) {
      EXPECT_EQ(config()->transports, nullptr);
      EXPECT_EQ(GetChangerElement(config()), 0);
      int full = -1;
      EXPECT_EQ(TestSlotFull(lib, 1000, &full), 0);
      EXPECT_EQ(full, 1);
    }
  }
}

TEST_F(ScsiLibFixture, RefreshStopsAtAnAddressMismatchAndMarksExceptions) {
  ASSERT_EQ(BuildConfig(lib), 0);
  ASSERT_TRUE(target->SetElementException("lib", 1003, 0x83, 0x02));
  ASSERT_EQ(RefreshSlotInfo(lib), 0);
  EXPECT_EQ(UseOfSlot(1003), USE_UNAVAILABLE);
  EXPECT_EQ(BarcodeOfSlot(1003), "-");

  // A changer reconfigured behind the server: the slot table no longer fits.
  changer->Rewrite(ORVA_LBIOC_LIBRARY_INVENTORY_WIDE, [](void* record) {
    auto* r = static_cast<DdInventoryRecordWide*>(record);
    if (r->slots > 2) static_cast<DdSlotEntry*>(r->slotEntries)[2].address = 4242;
  });
  std::string console;
  console = ConsoleDuring([&] { EXPECT_EQ(RefreshSlotInfo(lib), 153); });
  EXPECT_NE(console.find("Element address mismatch; slotInfo.elem = 1002, slotInv.addr = 4242"), std::string::npos)
      << console;

  // A barcode whose length the changer claims past the record is read
  // within the record's 36 bytes.
  changer->Rewrite(ORVA_LBIOC_LIBRARY_INVENTORY_WIDE, [](void* record) {
    auto* r = static_cast<DdInventoryRecordWide*>(record);
    if (r->slots > 0) static_cast<DdSlotEntry*>(r->slotEntries)[0].tagLength = 1 << 30;
  });
  EXPECT_EQ(RefreshSlotInfo(lib), 0);
  EXPECT_EQ(BarcodeOfSlot(1000), "VOL000");
}

TEST_F(ScsiLibFixture, CopyValidBarcodeRules) {
  struct Case {
    std::string text;
    int length;
    int result;
    const char* copied;
  } cases[] = {
      {"VOL001", 6, 1, "VOL001"},
      {"  VOL001  ", 10, 1, "VOL001"},
      {"vol001", 6, 1, "vol001"},
      {std::string(32, 'B') + " ", 33, 1, nullptr},
      {std::string(33, 'B'), 33, 0, ""},
      {"VOL 001", 7, 0, ""},
      {"      ", 6, 0, ""},
      {std::string("\0VOL", 4), 4, 0, ""},
      {"VOL~1", 5, 0, ""},
      {"#}", 2, 1, "#}"},
      {"VOL001", 0, 0, ""},
      {"VOL001", -3, 0, ""},
  };
  for (const Case& k : cases) {
    char out[SCSI_BARCODE_SIZE];
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(CopyValidBarcode(k.text.data(), k.length, 1000, out, sizeof out), k.result) << k.text;
    EXPECT_EQ(std::string(out), k.copied != nullptr ? std::string(k.copied) : std::string(32, 'B')) << k.text;
  }
  // A destination too small for the capped length.
  char small[6];
  EXPECT_EQ(CopyValidBarcode("VOL001", 6, 1000, small, sizeof small), 0);
  EXPECT_STREQ(small, "");
}

// The retries of a failed request by its completion code, on the test clock.
TEST_F(ScsiLibFixture, ExecuteAutoOpRetriesByCompletionCode) {
  ASSERT_EQ(BuildConfig(lib), 0);
  zoztest::ClockSpeed(100000);
  struct Case {
    int32_t compcode;
    int failures;
    int wait;
    int rc;
    int issued;           // audit requests issued
    const char* message;  // in the console, or null
  } cases[] = {
      {203, 3, 1, 0, 4, "BQX8446W"},
      {203, 1, 0, 153, 1, nullptr},
      {203, 5761, 1, 153, 5761, nullptr},
      {210, 20, 1, 0, 21, nullptr},
      {300, 21, 1, 153, 21, nullptr},
      {309, 2, 0, 0, 3, nullptr},
      {307, 5, 1, 0, 6, nullptr},
      {307, 6, 1, 153, 6, nullptr},
      {320, 1, 1, 230, 1, nullptr},
      {201, 1, 1, 153, 1, nullptr},
      {412, 1, 1, 153, 1, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.compcode);
    changer->Clear();
    changer->Fail(ORVA_LBIOC_LIBRARY_AUDIT, k.failures, k.compcode);
    MmsAutoDesc* a = nullptr;
    ASSERT_EQ(MmsAcquireAuto(lib, 1, OpenAutoDevice, &a), 0);
    DdAuditRecord audit{0, 0};
    unsigned char error[SCSI_ERROR_RECORD];
    int present = -1;
    int rc = -1;
    std::string console = ConsoleDuring([&] {
      rc = ExecuteAutoOp(a, ORVA_LBIOC_LIBRARY_AUDIT, &audit, sizeof audit, k.wait, error, &present);
    });
    MmsReleaseAuto(a, CloseAutoDevice);
    EXPECT_EQ(rc, k.rc);
    EXPECT_EQ(present, rc == 0 ? 0 : 1);
    EXPECT_EQ(changer->Count(ORVA_LBIOC_LIBRARY_AUDIT), k.issued);
    if (k.message != nullptr) {
      EXPECT_NE(console.find(k.message), std::string::npos);
      // The intervention message comes once, before the first retry.
      EXPECT_EQ(console.find(k.message), console.rfind(k.message));
    }
    if (k.compcode == 307) {
      // Each retry retracts the first port first.
      EXPECT_EQ(changer->Count(ORVA_LBIOC_EXTEND_RETRACT_IO_PT), 5);
    }
  }
}

TEST_F(ScsiLibFixture, AuditWithPortBarcodesFallsBackToSlotBarcodes) {
  ASSERT_EQ(BuildConfig(lib), 0);
  for (int32_t refused : {201, 207}) {
    changer->Clear();
    changer->Fail(ORVA_LBIOC_LIBRARY_AUDIT, 1, refused);
    EXPECT_EQ(AuditSlots(lib, 3, 0), 0);
    EXPECT_EQ(changer->Count(ORVA_LBIOC_LIBRARY_AUDIT), 2);
  }
  // A refresh-time 230 asked to stay quiet is not reported; then the ports
  // are refreshed and the audit asked again.
  changer->Clear();
  changer->Fail(ORVA_LBIOC_LIBRARY_AUDIT, 1, 320);
  std::string console = ConsoleDuring([&] { EXPECT_EQ(ValidateEEInfo(lib, 1), 0); });
  EXPECT_EQ(console.find("BQX8300E"), std::string::npos) << console;
  EXPECT_EQ(changer->Count(ORVA_LBIOC_LIBRARY_AUDIT), 2);
  EXPECT_EQ(config()->ports[0].useCode, USE_EMPTY);
}

TEST_F(ScsiLibFixture, ShowDiagMessageCapsTheSenseAndChoosesTheMessage) {
  ASSERT_EQ(BuildConfig(lib), 0);
  MmsAutoDesc* a = nullptr;
  ASSERT_EQ(MmsAcquireAuto(lib, 1, OpenAutoDevice, &a), 0);
  struct Case {
    int32_t senseLength;
    uint8_t key;
    const char* message;
    const char* text;
  } cases[] = {
      {18, 0x04, "BQX8943E", "sense key 4, ASC 68, ASCQ 1"},
      {18, 0x63, "BQX8943E", "sense key 99"},
      {18, 0x05, "BQX8300E", "sense key 5"},
      {0, 0x04, "BQX8300E", "sense key 255, ASC 255, ASCQ 255, sense data **NONE**"},
      {10, 0x02, "BQX8300E", "sense key 2, ASC 255"},
      {1 << 30, 0x02, "BQX8300E", "sense key 2"},
      {-7, 0x03, "BQX8300E", "**NONE**"},
  };
  for (const Case& k : cases) {
    unsigned char error[SCSI_ERROR_RECORD] = {};
    int32_t cc = 300;
    std::memcpy(error + 4, &cc, 4);
    std::memcpy(error + 16, &k.senseLength, 4);
    for (size_t i = 20; i < sizeof error; ++i) error[i] = 0xAB;
    error[20 + 2] = k.key;
    error[20 + 12] = 0x44;
    error[20 + 13] = 0x01;
    std::string console = ConsoleDuring([&] { ShowDiagMessage(a, ORVA_LBIOC_MOVE_MEDIUM, error); });
    EXPECT_NE(console.find(k.message), std::string::npos) << console;
    EXPECT_NE(console.find(k.text), std::string::npos) << console;
  }
  // A changer's recovery that did not succeed (completion code 304, as a
  // unit that stays not ready ends) says so; write protection is 407's.
  {
    unsigned char error[SCSI_ERROR_RECORD] = {};
    int32_t cc = 304, senseLength = 18;
    std::memcpy(error + 4, &cc, 4);
    std::memcpy(error + 16, &senseLength, 4);
    error[20 + 2] = 0x02;
    error[20 + 12] = 0x04;
    std::string console = ConsoleDuring([&] { ShowDiagMessage(a, ORVA_LBIOC_MOVE_MEDIUM, error); });
    EXPECT_NE(console.find("error recovery did not succeed"), std::string::npos) << console;
    EXPECT_EQ(console.find("write-protected"), std::string::npos) << console;
  }
  std::string console = ConsoleDuring([&] { ShowDiagMessage(a, ORVA_LBIOC_MOVE_MEDIUM, nullptr); });
  EXPECT_NE(console.find("BQX8310E"), std::string::npos);
  MmsReleaseAuto(a, CloseAutoDevice);
  EXPECT_STREQ(LibIoctlString(ORVA_LBIOC_LIBRARY_INVENTORY_WIDE), "LIBRARY_INVENTORY");
  EXPECT_STREQ(LibIoctlString(ORVA_DDIOC_RESERVE_CONTROL), "RESERVE_CONTROL");
  EXPECT_STREQ(LibIoctlString(0x12345678u), "UNKNOWN");
}

TEST_F(ScsiLibFixture, OpenAutoDeviceTriesFourTimesThenMarksTheChangerOffline) {
  zoztest::ClockSpeed(20000);
  MmsAutoDesc probe{};
  std::snprintf(probe.dev, sizeof probe.dev, "/sim/lib0");
  probe.library = lib;
  probe.handle = -1;
  probe.online = 1;
  probe.sourceType = NA_SOURCE_SERVER;
  changer->FailOpens(4);
  std::string console = ConsoleDuring([&] { EXPECT_EQ(OpenAutoDevice(&probe), 153); });
  EXPECT_EQ(probe.online, 0);
  EXPECT_NE(console.find("BQX8840E"), std::string::npos);
  const std::vector<int64_t> times = changer->OpenTimesMs();
  ASSERT_EQ(times.size(), 4u);
  for (size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 4900);
  // Offline already: silent; a later success puts it back on line.
  changer->FailOpens(4);
  console = ConsoleDuring([&] { EXPECT_EQ(OpenAutoDevice(&probe), 153); });
  EXPECT_EQ(console.find("BQX8840E"), std::string::npos);
  EXPECT_EQ(OpenAutoDevice(&probe), 0);
  EXPECT_EQ(probe.online, 1);
  CloseAutoDevice(&probe);
  EXPECT_EQ(probe.handle, -1);
}

// The drive helpers.
TEST_F(ScsiLibFixture, DriveFullAndOpenWithWait) {
  zoztest::ClockSpeed(20000);
  ASSERT_EQ(BuildConfig(lib), 0);
  int empty = -1;
  ASSERT_EQ(TestDriveFull(lib, drives[0], &empty), 0);
  EXPECT_EQ(empty, 1);
  int completion = 0;
  ASSERT_EQ(MoveVolume(lib, 1000, kDrive0, 0, &completion, 0, nullptr, nullptr), 0);
  ASSERT_EQ(TestDriveFull(lib, drives[0], &empty), 0);
  EXPECT_EQ(empty, 0);
  // An exception on the drive element reads as empty.
  ASSERT_TRUE(target->SetElementException("lib", kDrive0, 0x55, 0x01));
  ASSERT_EQ(TestDriveFull(lib, drives[0], &empty), 0);
  EXPECT_EQ(empty, 1);
  // A drive outside the table leaves the flag as it was.
  MmsDriveDesc stranger{};
  stranger.element = 777;
  empty = 42;
  EXPECT_EQ(TestDriveFull(lib, &stranger, &empty), 0);
  EXPECT_EQ(empty, 42);
  // The refresh fails: the flag stays.
  changer->Fail(ORVA_LBIOC_LIBRARY_INVENTORY_WIDE, 1, 412);
  EXPECT_EQ(TestDriveFull(lib, drives[0], &empty), 153);
  EXPECT_EQ(empty, 42);

  // Opening: a drive whose device answers at once (the ready wait is the
  // device type's; this one is always ready).
  std::snprintf(drives[0]->device, sizeof drives[0]->device, "/sim/drv0");
  drives[0]->devType = DEVTYPE_FILE;
  drives[0]->fd = -1;
  EXPECT_EQ(OpenDriveWithWait(drives[0], 0, nullptr), 0);
  EXPECT_GE(drives[0]->fd, 3);
  PvrCloseDrive(drives[0]);

  // A device that is never there: 360 seconds of retries every 5, then
  // 8779; "no such device" (60) takes the drive off line.
  std::snprintf(drives[1]->device, sizeof drives[1]->device, "/sim/none");
  psDevSetHandlerForTest("/sim/none", nullptr);
  std::string console;
  const int64_t start = zoztest::ClockMs();
  console = ConsoleDuring([&] { EXPECT_EQ(OpenDriveWithWait(drives[1], 1, nullptr), 154); });
  EXPECT_GE(zoztest::ClockMs() - start, 360000);
  EXPECT_NE(console.find("BQX8779E"), std::string::npos);
  EXPECT_EQ(drives[1]->fd, -1);
  EXPECT_EQ(drives[1]->online, 1);

  PsDevHandler missing{};
  missing.open = [](void*, const char*, int, int) -> int {
    errno = ENXIO;
    return -1;
  };
  psDevSetHandlerForTest("/sim/none", &missing);
  console = ConsoleDuring([&] { EXPECT_EQ(OpenDriveWithWait(drives[1], 1, nullptr), 60); });
  EXPECT_NE(console.find("BQX8792W"), std::string::npos);
  EXPECT_EQ(drives[1]->online, 0);

  // Write protected (188): at once, no retries.
  PsDevHandler denied{};
  denied.open = [](void*, const char*, int, int) -> int {
    errno = EACCES;
    return -1;
  };
  psDevSetHandlerForTest("/sim/none", &denied);
  const int64_t before = zoztest::ClockMs();
  EXPECT_EQ(OpenDriveWithWait(drives[1], 1, nullptr), 188);
  EXPECT_LT(zoztest::ClockMs() - before, 5000);
  psDevSetHandlerForTest("/sim/none", nullptr);
}

}  // namespace
}  // namespace scsitest
