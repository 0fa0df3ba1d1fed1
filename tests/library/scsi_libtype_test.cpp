// The SCSI library type's row on the simulated changer: private and scratch
// mounts through a device class's mount point, dismounts with their retry
// and release rules, the attribute validation, the two halves of drive and
// library definitions, the check-in dispatch and the library-inventory
// lines of the device configuration file.
#include <cstdio>
#include <cstdlib>

#include "library/mm_int.h"
#include "library/mms_cmd.h"
#include "table/tb.h"
#include "tests/command/command_output.h"
#include "tests/database/db_test_support.h"
#include "tests/library/scsi_row_support.h"

namespace scsitest {
namespace {

using dbtest::ConsoleDuring;

// Slot 28 is included, so 29 slots are filled and those from 29 up have to be empty.
TEST_F(ScsiLibType, TheRowFillsSlotsZeroToTwentyEight) {
  const MmsLibCallVector* row = MmsLibRow(MMS_LIBTYPE_SCSI);
  for (int slot = 0; slot < MMS_LIB_SLOTS; ++slot) EXPECT_EQ(MmsLibSlotFilled(row, slot), slot <= 28) << slot;
}

TEST_F(ScsiLibType, MountsRefusedBeforeAnyDriveIsTaken) {
  std::string console;
  // A private volume the library does not hold: 8313 and 3.
  EXPECT_EQ(Mount("NOSUCH", 0, 1, &console), 3);
  EXPECT_NE(console.find("BQX8313E"), std::string::npos) << console;
  // A read-only scratch mount: 4, unless for a library client.
  EXPECT_EQ(Mount("", 1, 0, &console), 4);
  // Both refusals have to leave the drives free and the count of mounts under way at zero; a count
  // left behind would make the library look busy.
  for (MmsDriveDesc* d : drives) EXPECT_EQ(d->state, MMS_DRIVE_EMPTY);
  EXPECT_EQ(Config(lib)->activityCount[ACT_MOUNT], 0);
  // The same read-only scratch request is now made for a library client. VOL001 is added with
  // status 0, the scratch state, so it is the one volume to choose, and its name comes back in
  // `name`.
  mp_->forClient = 1;
  AddVolume("VOL001", 0, 1001);
  char name[MMS_VOLNAME_SIZE];
  EXPECT_EQ(Mount("", 1, 0, &console, name), 0) << console;
  EXPECT_STREQ(name, "VOL001");
}

// Follows one volume through a whole cycle. VOL001 is the second barcode in the changer, so the
// target knows it as cartridge C1 with home 1001.
TEST_F(ScsiLibType, PrivateMountThenDismountHome) {
  AddVolume("VOL001", 1, 1001);
  std::string console;
  ASSERT_EQ(Mount("VOL001", 0, 1, &console), 0) << console;
  EXPECT_NE(console.find("BQX8337I"), std::string::npos) << console;
  MmsDriveDesc* drive = mp_->drive;
  ASSERT_NE(drive, nullptr);
  EXPECT_EQ(target->ElementVolume("lib", drive->element), "C1");
  EXPECT_EQ(Config(lib)->mountCount, 1);
  // The two counters differ: activityCount holds mounts in progress and is back at 0 once the
  // mount returns, while mountCount stays 1 until the dismount.
  EXPECT_EQ(Config(lib)->activityCount[ACT_MOUNT], 0);
  MmsLockMutex();
  lib->referenceCount += 1;  // as the mount's caller holds it
  MmsUnlockMutex();
  int rc = -1;
  console = ConsoleDuring([&] { rc = ScsiDismountVolume(drive, "VOL001", mp_.get()); });
  EXPECT_EQ(rc, 0);
  EXPECT_NE(console.find("BQX8468I"), std::string::npos) << console;
  // The cartridge itself has to be home, not only the program's records; the checks below cover
  // those: counters, drive state, inventory row and reservation.
  EXPECT_EQ(target->ElementVolume("lib", 1001), "C1");
  EXPECT_EQ(Config(lib)->mountCount, 0);
  EXPECT_EQ(lib->referenceCount, 0);
  EXPECT_EQ(mp_->drive, nullptr);
  EXPECT_EQ(static_cast<ScsiDriveState*>(drive->libTypeData)->loadedHome, SCSI_NO_HOME);
  EXPECT_EQ(ReadVolume("VOL001").element.inDrive, 0);
  EXPECT_EQ(MmsVolumeIsReserved("LIB1", "VOL001"), 0);
}

// Each case sets the number of earlier failures and lets one more happen. With 3 before, the count
// becomes 4 and the volume is kept for a retry; with 4 it becomes 5 and the mount point gives it
// up. Code 314 gives it up at the first failure.
TEST_F(ScsiLibType, AFailedDismountIsLeftForRetryUntilTheFifthOrAtOnceOn314) {
  struct Case {
    const char* name;
    int32_t compcode;
    int failuresBefore;
    bool released;
  } cases[] = {
      {"first failure, other code", 412, 0, false},
      {"fourth failure", 412, 3, false},
      {"fifth failure", 412, 4, true},
      {"314 at once", 314, 0, true},
  };
  // One row serves all four cases, so each case has to end with the cartridge in slot 1001, the
  // volume unreserved and the drive empty.
  AddVolume("VOL001", 1, 1001);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::string console;
    ASSERT_EQ(Mount("VOL001", 0, 1, &console), 0) << console;
    MmsDriveDesc* drive = mp_->drive;
    ASSERT_NE(drive, nullptr);
    MmsLockMutex();
    // The dismount gives this reference back when it succeeds or gives up, not when it leaves the
    // volume for a retry. Both branches therefore end at 0.
    lib->referenceCount += 1;
    MmsUnlockMutex();
    mp_->dismountRetries = k.failuresBefore;
    // The fault is tied to moves out of this drive and lasts for one request, so the mount that
    // came before is not touched.
    changer->FailMoveFrom(drive->element, 1, k.compcode);
    int rc = -1;
    console = ConsoleDuring([&] { rc = ScsiDismountVolume(drive, "VOL001", mp_.get()); });
    EXPECT_EQ(rc, 30);
    EXPECT_NE(console.find("BQX8469E"), std::string::npos) << console;
    if (k.released) {
      EXPECT_EQ(drive->state, MMS_DRIVE_UNKNOWN);
      EXPECT_EQ(mp_->drive, nullptr);
      EXPECT_EQ(MmsVolumeIsReserved("LIB1", "VOL001"), 0);
      EXPECT_EQ(Config(lib)->mountCount, 0);
      // After code 314 this holds although no failure came before: the counter is raised to the
      // limit and not just by one.
      EXPECT_GE(mp_->dismountRetries, 5);
      // Put things back for the next case: the cartridge home.
      changer->Clear();
      // The failed move left the cartridge in the drive while the program had let go of it. The
      // state is set to loaded for the move home, and the use and drive state are then cleared by
      // hand, as no dismount will do it.
      drive->state = MMS_DRIVE_LOADED;
      int cc = 0;
      ASSERT_EQ(MoveVolume(lib, drive->element, 1001, 0, &cc, 0, drive, nullptr), 0);
      ASSERT_EQ(EndVolumeUse(lib, "VOL001", 0), 0);
      ClearDriveState(drive);
      drive->state = MMS_DRIVE_EMPTY;
    } else {
      // Left as it was for the caller's retry, which then succeeds.
      EXPECT_EQ(mp_->drive, drive);
      EXPECT_EQ(mp_->dismountRetries, k.failuresBefore + 1);
      EXPECT_EQ(MmsVolumeIsReserved("LIB1", "VOL001"), 1);
      changer->Clear();
      // The reservation and the drive were kept, so the same call with the same arguments can
      // finish the work.
      EXPECT_EQ(ScsiDismountVolume(drive, "VOL001", mp_.get()), 0);
      EXPECT_EQ(target->ElementVolume("lib", 1001), "C1");
    }
    EXPECT_EQ(lib->referenceCount, 0);
    mp_->dismountRetries = 0;
  }
}

TEST_F(ScsiLibType, DriveAttributesAndElements) {
  struct Case {
    const char* name;
    uint32_t present;
    uint16_t element;
    int devType;
    int driveCount;  // drive elements of the changer seen
    int built;
    int rc;
    int offending;
    uint16_t elementOut;
  } cases[] = {
      {"element of the changer", MMS_DA_ELEMENT, kDrive1, DEVTYPE_LTO, 2, 1, 0, 0, kDrive1},
      {"element not in the changer", MMS_DA_ELEMENT, 999, DEVTYPE_LTO, 2, 1, 165, MMS_DA_ELEMENT, 999},
      {"no element, one drive element", 0, 0, DEVTYPE_LTO, 1, 1, 0, 0, kDrive0},
      {"no element, two drive elements", 0, 0, DEVTYPE_LTO, 2, 1, 164, MMS_DA_ELEMENT, 0},
      {"not built yet", MMS_DA_ELEMENT, kDrive1, DEVTYPE_LTO, 2, 0, 147, 0, kDrive1},
      {"unknown attribute", MMS_DA_ACSID, 0, DEVTYPE_LTO, 2, 1, 166, MMS_DA_ACSID, 0},
      {"device type no SCSI library takes", MMS_DA_ELEMENT, kDrive0, 77, 2, 1, 182, 0, kDrive0},
  };
  // The cases change driveCount and libInfoBuild in the live configuration; both are put back
  // before the checks that follow the loop.
  const int realCount = config()->driveCount;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Without an element attribute the count decides. With one drive element the choice is clear
    // and kDrive0 is filled in; with two it is ambiguous, so 164 comes back and names
    // MMS_DA_ELEMENT as the missing attribute.
    config()->driveCount = k.driveCount;
    lib->libInfoBuild = k.built;
    MmsDriveAttrs in{};
    in.present = k.present;
    in.element = k.element;
    in.devType = k.devType;
    MmsDriveAttrs out{};
    int offending = 0;
    std::string console;
    int rc = -1;
    console = ConsoleDuring([&] { rc = ScsiValidateDriveAttribs(lib, nullptr, &in, &out, &offending); });
    EXPECT_EQ(rc, k.rc);
    EXPECT_EQ(offending, k.offending);
    // The output attributes are compared only after a success.
    if (rc == 0) {
      EXPECT_EQ(out.element, k.elementOut);
    }
    if (rc == 147) {
      EXPECT_NE(console.find("BQX8870E"), std::string::npos);
    }
  }
  config()->driveCount = realCount;
  lib->libInfoBuild = 1;
  // An element another drive of the library has: 152.
  MmsDriveDesc other{};
  std::snprintf(other.name, sizeof other.name, "DRIVE9");
  other.library = lib;
  other.mode = 1;
  other.element = kDrive0;
  EXPECT_EQ(ScsiBeginDefineDrive(nullptr, &other), 152);
  // Element 777 is not in the changer, yet it is accepted: this half looks only for a clash with
  // another drive, while presence in the changer is checked by the attribute validation above.
  other.element = 777;
  ASSERT_EQ(ScsiBeginDefineDrive(nullptr, &other), 0);
  ASSERT_NE(other.libTypeData, nullptr);
  EXPECT_EQ(static_cast<ScsiDriveState*>(other.libTypeData)->loadedHome, SCSI_NO_HOME);
  ScsiEndDefineDrive(&other, 0);  // aborted: the extension goes
  EXPECT_EQ(other.libTypeData, nullptr);
  // Library attributes: one control device, a known set of attributes.
  struct LibCase {
    uint32_t present;
    int devices;
    int rc;
    int offending;
  } libCases[] = {{MMS_LA_LIBTYPE | MMS_LA_DEVICES | MMS_LA_SHARED, 1, 0, 0},
                  {MMS_LA_DEVICES, 2, 161, MMS_LA_DEVICES},
                  {MMS_LA_LIBTYPE | MMS_LA_MEDIATYPE, 1, 162, MMS_LA_MEDIATYPE}};
  // The offending attribute tells which rule was broken. MMS_LA_DEVICES is an allowed attribute,
  // but two devices give 161; MMS_LA_MEDIATYPE is not accepted at all and gives 162.
  for (const LibCase& k : libCases) {
    MmsLibAttribs in{};
    in.present = k.present;
    in.deviceCount = k.devices;
    in.libType = MMS_LIBTYPE_SCSI;
    in.shared = 1;
    MmsLibAttribs out{};
    int offending = 0;
    EXPECT_EQ(ScsiValidateLibAttribs(nullptr, &in, &out, &offending), k.rc);
    EXPECT_EQ(offending, k.offending);
    if (k.rc == 0) {
      EXPECT_EQ(out.shared, 1);
    }
  }
}

TEST_F(ScsiLibType, CheckinDispatchRefusesOpticalWithoutLabelChecking) {
  MmsCheckinReq request{};
  request.library = lib;
  // Cancelled: the worker the dispatch reaches returns at once.
  request.cancel = 1;
  pkCreateMutex(&request.mutex);
  // The dispatch takes the request's device type from the library's drives, so changing the first
  // drive is enough to steer it.
  drives[0]->devType = DEVTYPE_OPTICAL;
  std::string console = ConsoleDuring([&] { EXPECT_EQ(ScsiCheckinVolume(&request), 175); });
  EXPECT_NE(console.find("BQX8756E"), std::string::npos) << console;
  // The same request with label checking on passes the optical check, and the device type is
  // filled in.
  request.checkLabel = 1;
  (void)ScsiCheckinVolume(&request);
  EXPECT_EQ(request.devType, DEVTYPE_OPTICAL);
  // A drive of unknown type: any type (998).
  drives[0]->devType = 0xFFFF;
  (void)ScsiCheckinVolume(&request);
  EXPECT_EQ(request.devType, 998);
  // The refusal and both cancelled runs each have to hand back the activity they counted.
  EXPECT_EQ(Config(lib)->activityCount[ACT_MANUAL_CHECKIN], 0);
  pkDestroyMutex(&request.mutex);
  MmsLabelReq label{};
  label.library = lib;
  label.cancel = 1;
  pkCreateMutex(&label.mutex);
  (void)ScsiLabelVolume(&label);
  EXPECT_EQ(label.devType, 998);
  pkDestroyMutex(&label.mutex);
  // A check-out: cancelled before it began, 0; a volume without a home, 176.
  MmsCheckoutReq checkout{};
  checkout.library = lib;
  std::snprintf(checkout.volume, sizeof checkout.volume, "NOSUCH");
  pkCreateMutex(&checkout.mutex);
  checkout.cancel = 1;
  EXPECT_EQ(ScsiCheckoutVolume(&checkout), 0);
  // With the cancel flag cleared the check-out gets as far as looking for the volume's home.
  // NOSUCH has no inventory row, so it ends with 176 before anything is moved.
  checkout.cancel = 0;
  EXPECT_EQ(ScsiCheckoutVolume(&checkout), 176);
  pkDestroyMutex(&checkout.mutex);
  EXPECT_EQ(Config(lib)->activityCount[ACT_CHECKOUT], 0);
}

TEST_F(ScsiLibType, InventoryLinesAreWrittenAndReadBack) {
  AddVolume("VOL001", 1, 1001);
  // An element column of 8 bytes, shorter than the usual 12. Such a row still has to be written,
  // with its home 1002 and the last field 100.
  AddVolume("OLD002", 0, 1002, 0, 0, 0, 0, 8);
  AddVolume("WORM03", 0, 1003, 0, 0, MEDIA_WORM);
  char* text = nullptr;
  size_t size = 0;
  uint64_t bytes = 0;
  InTransaction([&](tmTxnDesc* t) {
    // open_memstream sets `text` and `size` reliably only after a flush or close, so they are read
    // after fclose. The buffer belongs to the caller and is released with free.
    FILE* f = open_memstream(&text, &size);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ScsiWriteLibInventory(MMS_LIBTYPE_SCSI, "LIB1", t, f, &bytes), 0);
    std::fclose(f);
  });
  const std::string written(text, size);
  std::free(text);
  // The rows come out in volume name order, not in the order they were added. The last field
  // carries the media kind: the 103 of WORM03 is read back below as MEDIA_WORM.
  EXPECT_EQ(written,
            "/* LIBRARYINVENTORY SCSI LIB1 OLD002 1002 100*/\n"
            "/* LIBRARYINVENTORY SCSI LIB1 VOL001 1001 101*/\n"
            "/* LIBRARYINVENTORY SCSI LIB1 WORM03 1003 103*/\n");
  // The byte count includes the newline of each line.
  EXPECT_EQ(bytes, written.size());
  // Entries from earlier reads are dropped, so the lookup below can find only what these lines
  // brought in.
  ClearDevconfigInv();
  size_t at = 0;
  while (at < written.size()) {
    // The reader gets each line without its newline. Every written line ends with one, so find
    // succeeds for each pass of the loop.
    size_t end = written.find('\n', at);
    EXPECT_EQ(ScsiReadLibInventory(written.substr(at, end - at).c_str(), MMS_LIBTYPE_SCSI), 0);
    at = end + 1;
  }
  MmsLockMutex();
  // The entry is a pointer into shared state, so it is looked up and read under the same lock.
  const DevconfigInvEntry* e = FindDevconfigInv("LIB1", "WORM03");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->home, 1003);
  EXPECT_EQ(e->mediaKind, MEDIA_WORM);
  EXPECT_EQ(e->libType, MMS_LIBTYPE_SCSI);
  MmsUnlockMutex();
  // Lines that do not give four fields, or a name too long for its field.
  const std::string longName(40, 'L');
  // Four lines refused with 132: one lacks the last field, one has only the library, one carries
  // another library type word, and one has a library name of 40 characters.
  for (const std::string& line :
       {std::string("/* LIBRARYINVENTORY SCSI LIB1 VOL001 1001*/"), std::string("/* LIBRARYINVENTORY SCSI LIB1*/"),
        std::string("/* LIBRARYINVENTORY 661X LIB1 VOL001 1001 101*/"),
        "/* LIBRARYINVENTORY SCSI " + longName + " VOL001 1001 101*/"}) {
    EXPECT_EQ(ScsiReadLibInventory(line.c_str(), MMS_LIBTYPE_SCSI), 132) << line;
  }
  // Deleting the library deletes its inventory rows.
  InTransaction([&](tmTxnDesc* t) { EXPECT_EQ(ScsiBeginDeleteLib(t, lib), 0); });
  EXPECT_FALSE(ReadVolume("VOL001").found);
  EXPECT_FALSE(ReadVolume("WORM03").found);
}

TEST_F(ScsiLibType, AnUpdatedControlDeviceMustBeTheSameChangerModel) {
  // Describes the control device by its path name, with handle -1 as it is not open yet.
  MmsAutoDesc a{};
  std::snprintf(a.dev, sizeof a.dev, "/sim/lib0");
  a.handle = -1;
  a.library = lib;
  MmsLibUpdate update{};
  update.library = lib;
  update.autoHead = &a;
  EXPECT_EQ(ScsiBeginUpdateLib(nullptr, &update), 0);
  // Overwrites 16 bytes from offset 20 of the inquiry answer. The text is 13 characters padded
  // with three blanks to fill them, and no terminating zero is copied.
  changer->Rewrite(ORVA_DDIOC_INQUIRY,
                   [](void* reply) { std::memcpy(static_cast<char*>(reply) + 20, "ANOTHER MODEL   ", 16); });
  EXPECT_EQ(ScsiBeginUpdateLib(nullptr, &update), 185);
  lib->online = 0;  // an off-line library takes any model
  EXPECT_EQ(ScsiBeginUpdateLib(nullptr, &update), 0);
  // Removes the rewritten model, so the next result comes from the failing inquiry alone.
  changer->Clear();
  // Up to four inquiries in a row fail, so repeating the request a few times does not help. The
  // library is still off line here: that waives the comparison of models, not the need for a
  // device that answers.
  changer->Fail(ORVA_DDIOC_INQUIRY, 4, 412);
  EXPECT_EQ(ScsiBeginUpdateLib(nullptr, &update), 153);
  update.autoHead = nullptr;
  // An update without any control device ends with the same 153 as one whose device does not
  // answer.
  EXPECT_EQ(ScsiBeginUpdateLib(nullptr, &update), 153);
}

TEST_F(ScsiLibType, ADriveThatCannotBeBorrowedIsCleanedAtItsNextDismount) {
  // An off-line drive cannot be borrowed for cleaning. The request itself fails, but the drive is
  // marked so that the cleaning is not forgotten.
  drives[0]->online = 0;
  MmsCleanReq request{};
  request.library = lib;
  std::snprintf(request.drive, sizeof request.drive, "DRIVE0");
  request.element = kDrive0;
  pkCreateMutex(&request.mutex);
  int rc = 0;
  std::string console = ConsoleDuring([&] { rc = ScsiCleanDrive(&request); });
  pkDestroyMutex(&request.mutex);
  EXPECT_NE(rc, 0);
  EXPECT_EQ(drives[0]->needsClean, 1);
  EXPECT_NE(console.find("BQX8913W"), std::string::npos) << console;
  // The failed attempt must not leave a dismount counted as in progress.
  EXPECT_EQ(Config(lib)->activityCount[ACT_DISMOUNT], 0);
}

TEST_F(ScsiLibType, FixWormLabelsListsTheOpticalVolumesAndReadsBothSides) {
  InTransaction([&](tmTxnDesc* t) {
    TableHandle* h = nullptr;
    // MakeLibrary builds only the descriptor in memory, so the library's row in the table is added
    // here.
    ASSERT_EQ(tbOpen(t, "MMS.Libraries", &h), 0);
    MmsLibAttribs attribs{};
    attribs.libType = MMS_LIBTYPE_SCSI;
    ASSERT_EQ(InsertLibRow(h, "LIB1", &attribs, "ADMIN"), 0);
  });
  // Runs the command on a fresh output stream and returns its text. The stream is flushed before
  // it is read and closed after; console messages are caught and not looked at.
  auto run = [&] {
    OutputStream* out = outtest::Open(0, 1);
    std::string text;
    std::string console = ConsoleDuring([&] { ScsiFixWormLabel(out, "LIB1"); });
    outFlush(out, 0, 0);
    text = cmdtest::ReadOutput(out);
    outCloseStream(out);
    return text;
  };
  // Two rows to be skipped for different reasons: the first has an element column of only 8 bytes,
  // the second is of the default kind, which is not optical. With nothing else in the library, the
  // run has no volume to check.
  AddVolume("OLD001", 0, 1003, 0, 0, 0, 0, 8);
  AddVolume("TAPE02", 0, 1004);
  std::string text = run();
  EXPECT_NE(text.find("Skipping volume OLD001 -- wrong inv desc"), std::string::npos) << text;
  EXPECT_NE(text.find("Skipping volume TAPE02 -- tape cartridge"), std::string::npos) << text;
  EXPECT_NE(text.find("No volumes to check."), std::string::npos) << text;
  // A WORM volume whose label reads on both sides is left as it is and
  // goes home.
  AddVolume("VOL001", 1, 1001, 0, 0, MEDIA_WORM);
  // The second run meets all three rows, but only VOL001 is WORM, so it is the one that gets
  // mounted and read.
  text = run();
  EXPECT_NE(text.find("Signature VOL001 matches expected volume name VOL001 on both sides"), std::string::npos) << text;
  // After the check the cartridge has to be back in its slot, its reservation released and the
  // activity count at zero.
  EXPECT_EQ(target->ElementVolume("lib", 1001), "C1") << text;
  EXPECT_EQ(MmsVolumeIsReserved("LIB1", "VOL001"), 0);
  EXPECT_EQ(Config(lib)->activityCount[ACT_AUTO_CHECKIN], 0);
}

TEST_F(ScsiLibType, DefinitionHalvesMakeAndFreeTheExtensions) {
  // A library defined without a control device yet: only the record.
  MmsLibAttribs attribs{};
  attribs.libType = MMS_LIBTYPE_SCSI;
  MmsLibDesc* other = nullptr;
  // The fourth argument is 0 where MakeLibrary passes 1. The descriptor is never put into the
  // library list, so the test destroys it itself at the end.
  ASSERT_EQ(MmsCreateLibDesc("LIB2", 4, &attribs, 0, &other), 0);
  EXPECT_EQ(ScsiBeginDefineLib(nullptr, other), 0);
  EXPECT_NE(other->libraryExtension, nullptr);
  EXPECT_EQ(other->basicCfgBuilt, 1);
  // Without a control device there is no changer to ask, so the basic record counts as built while
  // the library's element information does not.
  EXPECT_EQ(other->libInfoBuild, 0);
  ScsiEndDefineLib(other, 0);  // aborted
  EXPECT_EQ(other->libraryExtension, nullptr);
  // Defining again after the abort has to work and make a new extension, which the committed
  // delete then frees.
  EXPECT_EQ(ScsiBeginDefineLib(nullptr, other), 0);
  ScsiEndDeleteLib(other, 1);  // a committed delete
  EXPECT_EQ(other->libraryExtension, nullptr);
  DestroyLibDesc(other);
  // A drive delete that is undone gives an on-line library's drive a new
  // extension; a committed one frees it.
  MmsDriveDesc* drive = drives[1];
  ASSERT_NE(drive->libTypeData, nullptr);
  ScsiEndDeleteDrive(drive, 1);
  EXPECT_EQ(drive->libTypeData, nullptr);
  // The second argument says whether the delete was committed. With 0 the drive stays defined and
  // needs an extension again; the new one starts with no home, as after a first definition.
  ScsiEndDeleteDrive(drive, 0);
  ASSERT_NE(drive->libTypeData, nullptr);
  EXPECT_EQ(static_cast<ScsiDriveState*>(drive->libTypeData)->loadedHome, SCSI_NO_HOME);
}

TEST_F(ScsiLibType, SideAccessNeedsATwoSidedMedium) {
  MmsDriveDesc* drive = drives[0];
  auto* s = static_cast<ScsiDriveState*>(drive->libTypeData);
  s->isTwoSided = 0;
  // A medium with one side is refused with 30 before any move.
  EXPECT_EQ(ScsiAccessSide(drive, "VOL001", 1, 0, 0, nullptr), 30);
  s->isTwoSided = 1;
  // The side asked for is the side already in place, so the call succeeds without turning the
  // cartridge.
  s->whichSide = 1;
  EXPECT_EQ(ScsiAccessSide(drive, "VOL001", 1, 0, 0, nullptr), 0);  // already facing the head
  EXPECT_EQ(Config(lib)->activityCount[ACT_MOUNT], 0);
}

}  // namespace
}  // namespace scsitest
