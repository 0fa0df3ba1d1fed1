// The library-type vector and its dispatchers: the rows of the types not
// built yet are empty, each dispatcher's answer for an empty slot, the
// transaction a library records between its Begin and End halves, and the
// row chosen for validation.
#include <algorithm>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "library/mm.h"

namespace {

// Checks the dispatchers by swapping substitute call rows in with MmsSetLibRowForTest and calling
// the MmsLts functions, which choose a row by library type. A test fills just the slots it cares
// about, so an answer shows whether a slot was called or the dispatcher replied by itself. The
// substitute slots are lambdas without captures, so they report through their return value,
// through the static list behind Calls(), or by reading a static local. That list outlives a test
// and must be cleared before it is compared. TearDown passes null for each type, so that no
// substitute row stays in force for the next test.
class MmsLibVector : public testing::Test {
 protected:
  void TearDown() override {
    for (int t = 0; t < MMS_LIB_TYPES; ++t) MmsSetLibRowForTest(t, nullptr);
  }
};

std::vector<std::string>& Calls() {
  static std::vector<std::string> calls;
  return calls;
}

TEST_F(MmsLibVector, RowsOfTypesNotBuiltAreEmptyAndOutOfRangeHasNone) {
  // The MANUAL (0), SCSI (1), 661X (2), EXTERNAL (3), FILE (7) and SHARED (8) rows
  // hold their types' slots, the ACSLS, legacy and RSM rows only the
  // initialisation; the others are empty.
  std::vector<int> scsiSlots;
  // SCSI fills slots 0 to 28 without a gap, so its slots from 29 on must be empty.
  for (int slot = 0; slot <= 28; ++slot) scsiSlots.push_back(slot);
  const std::vector<int> fileSlots = {0, 1, 2, 3, 4, 6, 7, 8, 9, 12, 13};
  const std::vector<int> sharedSlots = {0, 1, 2, 4, 6, 7, 8, 9, 14, 15, 33};
  const std::vector<int> manualSlots = {0, 1, 2, 3, 4, 6, 7, 8, 22};
  const std::vector<int> externalSlots = {0, 1, 2, 4, 6, 7, 8, 10, 12, 30, 31, 32, 33, 34};
  const std::vector<int> initOnly = {0};
  std::vector<int> flagSlots;
  // The 661X row runs one slot further than SCSI but has three holes: 30 numbers less slots 3, 26
  // and 27 leave 27 filled slots.
  for (int slot = 0; slot <= 29; ++slot)
    if (slot != 3 && slot != 26 && slot != 27) flagSlots.push_back(slot);
  for (int t = 0; t < MMS_LIB_TYPES; ++t) {
    ASSERT_NE(MmsLibRow(t), nullptr);
    // A type that matches no branch gets null, and a null list makes the check below expect an
    // empty row.
    const std::vector<int>* filled = t == MMS_LIBTYPE_FILE       ? &fileSlots
                                     : t == MMS_LIBTYPE_SHARED   ? &sharedSlots
                                     : t == MMS_LIBTYPE_SCSI     ? &scsiSlots
                                     : t == MMS_LIBTYPE_MANUAL   ? &manualSlots
                                     : t == MMS_LIBTYPE_EXTERNAL ? &externalSlots
                                     : t == MMS_LIBTYPE_661X     ? &flagSlots
                                     : t == MMS_LIBTYPE_ACSLS || t == MMS_LIBTYPE_LEGACY || t == MMS_LIBTYPE_RSM
                                         ? &initOnly
                                         : nullptr;
    // Each slot is compared both ways, so a slot filled without being listed fails just as a
    // listed slot left empty does.
    for (int slot = 0; slot < MMS_LIB_SLOTS; ++slot) {
      bool expected = filled != nullptr && std::find(filled->begin(), filled->end(), slot) != filled->end();
      EXPECT_EQ(MmsLibSlotFilled(MmsLibRow(t), slot), expected) << t << "/" << slot;
    }
  }
  // A type outside the table has no row at all. That differs from a type with an empty row, for
  // which the loop above requires a non-null pointer.
  EXPECT_EQ(MmsLibRow(-1), nullptr);
  EXPECT_EQ(MmsLibRow(9), nullptr);
  EXPECT_EQ(MmsLibRow(100), nullptr);
  // The slot walk sees a filled slot where it is.
  MmsLibCallVector row{};
  // With a single slot filled, the walk must answer yes for 28 and no for its neighbours, which
  // catches a slot numbering that is off by one.
  row.SetLibDevice = [](MmsDriveDesc*, int32_t*) { return 0; };
  MmsSetLibRowForTest(MMS_LIBTYPE_SCSI, &row);
  for (int slot = 0; slot < MMS_LIB_SLOTS; ++slot) EXPECT_EQ(MmsLibSlotFilled(MmsLibRow(1), slot), slot == 28);
}

// An empty slot gives one of three answers: 0 where there is simply nothing to do (Initialize and
// the Begin halves), 21 for validation, and 150 for volume operations, audit and inventory
// transfer.
TEST_F(MmsLibVector, EmptySlotAnswers) {
  // A library type whose row has no slots.
  MmsSetLibRowForTest(MMS_LIBTYPE_661X, nullptr);
  // Each request below leads to this one descriptor, directly or through its drive, and the
  // descriptor's libType names the emptied row.
  MmsLibDesc lib{};
  lib.libType = MMS_LIBTYPE_661X;
  MmsDriveDesc drive{};
  drive.library = &lib;
  MmsLibUpdate libUpdate{};
  libUpdate.library = &lib;
  MmsDriveUpdate driveUpdate{};
  driveUpdate.drive = &drive;
  MmsCheckinReq checkin{};
  checkin.library = &lib;
  MmsCheckoutReq checkout{};
  checkout.library = &lib;
  MmsLabelReq label{};
  label.library = &lib;
  MmsAuditReq audit{};
  audit.library = &lib;
  MmsLibAttribs attribs{};
  attribs.libType = MMS_LIBTYPE_661X;
  int offending = 0;
  EXPECT_EQ(MmsLtsInitialize(&lib), 0);
  EXPECT_EQ(MmsLtsValidateLibAttribs(nullptr, &attribs, nullptr, &offending), 21);
  EXPECT_EQ(MmsLtsValidateDriveAttribs(&lib, nullptr, nullptr, nullptr, &offending), 21);
  EXPECT_EQ(MmsLtsBeginDefineLib(nullptr, &lib), 0);
  EXPECT_EQ(MmsLtsBeginUpdateLib(nullptr, &libUpdate), 0);
  EXPECT_EQ(MmsLtsBeginDeleteLib(nullptr, &lib), 0);
  EXPECT_EQ(MmsLtsBeginDefineDrive(nullptr, &drive), 0);
  EXPECT_EQ(MmsLtsBeginUpdateDrive(nullptr, &driveUpdate), 0);
  EXPECT_EQ(MmsLtsBeginDeleteDrive(nullptr, &drive), 0);
  // The End halves return nothing, so the check is that each comes back without calling through an
  // empty slot.
  MmsLtsEndDefineLib(&lib, 1);
  MmsLtsEndUpdateLib(&libUpdate, 1);
  MmsLtsEndDeleteLib(&lib, 0);
  MmsLtsEndDefineDrive(&drive, 1);
  MmsLtsEndUpdateDrive(&driveUpdate, 1);
  MmsLtsEndDeleteDrive(&drive, 1);
  MmsLtsEndUpdateLibVol(&lib, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(MmsLtsCheckinVolume(&checkin), 150);
  EXPECT_EQ(MmsLtsCheckoutVolume(&checkout), 150);
  EXPECT_EQ(MmsLtsLabelVolume(&label), 150);
  EXPECT_EQ(MmsLtsAudit(&audit), 150);
  EXPECT_EQ(MmsLtsBeginUpdateLibVol(&lib, nullptr, nullptr), 0);
  EXPECT_EQ(MmsLtsWriteLibInventory(MMS_LIBTYPE_661X, "LIB", nullptr, nullptr, nullptr), 150);
  EXPECT_EQ(MmsLtsReadLibInventory("line", MMS_LIBTYPE_661X), 150);
  // Seeding with 7 tells a written value from an untouched one: all three entries must be set, to
  // 1, 1 and 0.
  int32_t result[3] = {7, 7, 7};
  EXPECT_EQ(MmsLtsSetLibDevice(MMS_LIBTYPE_661X, &drive, result), 0);
  EXPECT_EQ(result[0], 1);
  EXPECT_EQ(result[1], 1);
  EXPECT_EQ(result[2], 0);
}

TEST_F(MmsLibVector, LegacyInventoryCodeTouchesNoSlot) {
  MmsLibCallVector row{};
  row.WriteLibInventory = [](int, const char*, void*, void*, void*) {
    Calls().push_back("write");
    return 0;
  };
  // Every row gets a working write slot, so the 150 for the legacy line code cannot come from an
  // empty one.
  for (int t = 0; t < MMS_LIB_TYPES; ++t) MmsSetLibRowForTest(t, &row);
  Calls().clear();
  EXPECT_EQ(MmsLtsWriteLibInventory(MMS_LIBTYPE_LEGACY_LINE, "OLD", nullptr, nullptr, nullptr), 150);
  EXPECT_EQ(MmsLtsWriteLibInventory(MMS_LIBTYPE_SCSI, "NEW", nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(Calls(), std::vector<std::string>({"write"}));
}

TEST_F(MmsLibVector, TransactionContextFromBeginToEnd) {
  // Static, so that the lambdas can read it without a capture; changing it sets what the next
  // Begin returns. The -99 shows up if a slot runs before the dispatcher has recorded the
  // transaction.
  static int sBeginResult;
  MmsLibCallVector row{};
  row.BeginDefineLib = [](tmTxnDesc*, MmsLibDesc* l) { return l->txnContext != nullptr ? sBeginResult : -99; };
  row.BeginUpdateLib = [](tmTxnDesc*, MmsLibUpdate* u) { return u->library->txnContext != nullptr ? sBeginResult : -99; };
  row.BeginDeleteLib = [](tmTxnDesc*, MmsLibDesc* l) { return l->txnContext != nullptr ? sBeginResult : -99; };
  row.EndDefineLib = [](MmsLibDesc* l, int) { Calls().push_back(l->txnContext == nullptr ? "end clear" : "end set"); };
  MmsSetLibRowForTest(MMS_LIBTYPE_SCSI, &row);
  MmsLibDesc lib{};
  lib.libType = MMS_LIBTYPE_SCSI;
  MmsLibUpdate update{};
  update.library = &lib;
  // Only stored and compared, never followed: the substitute slots ignore their transaction
  // argument.
  auto* txn = reinterpret_cast<tmTxnDesc*>(0x1000);

  sBeginResult = 0;
  EXPECT_EQ(MmsLtsBeginDefineLib(txn, &lib), 0);
  EXPECT_EQ(lib.txnContext, txn);
  // The End slot must find the context already cleared, so the dispatcher clears it before the
  // call and not after.
  Calls().clear();
  MmsLtsEndDefineLib(&lib, 1);
  EXPECT_EQ(lib.txnContext, nullptr);
  EXPECT_EQ(Calls(), std::vector<std::string>({"end clear"}));

  // When a Begin slot fails, here with 132, the dispatcher passes the code on and takes the
  // context back itself.
  sBeginResult = 132;
  EXPECT_EQ(MmsLtsBeginDefineLib(txn, &lib), 132);
  EXPECT_EQ(lib.txnContext, nullptr);
  EXPECT_EQ(MmsLtsBeginUpdateLib(txn, &update), 132);
  EXPECT_EQ(lib.txnContext, nullptr);
  EXPECT_EQ(MmsLtsBeginDeleteLib(txn, &lib), 132);
  EXPECT_EQ(lib.txnContext, nullptr);

  sBeginResult = 0;
  EXPECT_EQ(MmsLtsBeginDeleteLib(txn, &lib), 0);
  EXPECT_EQ(lib.txnContext, txn);
  MmsLtsEndDeleteLib(&lib, 0);  // an empty End slot still clears it
  EXPECT_EQ(lib.txnContext, nullptr);
}

TEST_F(MmsLibVector, ValidationRowFollowsTheOldTypeExceptLegacyToAcsls) {
  // Each row returns a number of its own, so the result names the row that was used: 4 for ACSLS,
  // 5 for legacy, 1 for SCSI.
  MmsLibCallVector acsls{};
  acsls.ValidateLibAttribs = [](MmsLibAttribs*, MmsLibAttribs*, void*, int*) { return 4; };
  MmsLibCallVector legacy{};
  legacy.ValidateLibAttribs = [](MmsLibAttribs*, MmsLibAttribs*, void*, int*) { return 5; };
  MmsLibCallVector scsi{};
  scsi.ValidateLibAttribs = [](MmsLibAttribs*, MmsLibAttribs*, void*, int*) { return 1; };
  MmsSetLibRowForTest(MMS_LIBTYPE_ACSLS, &acsls);
  MmsSetLibRowForTest(MMS_LIBTYPE_LEGACY, &legacy);
  MmsSetLibRowForTest(MMS_LIBTYPE_SCSI, &scsi);
  MmsLibAttribs oldLegacy{}, newAcsls{}, newScsi{};
  oldLegacy.libType = MMS_LIBTYPE_LEGACY;
  newAcsls.libType = MMS_LIBTYPE_ACSLS;
  newScsi.libType = MMS_LIBTYPE_SCSI;
  int offending = 0;
  // Legacy to ACSLS goes to the new type's row (4), legacy to SCSI stays with the old type's row
  // (5), and with no old attributes the new type decides (1).
  EXPECT_EQ(MmsLtsValidateLibAttribs(&oldLegacy, &newAcsls, nullptr, &offending), 4);
  EXPECT_EQ(MmsLtsValidateLibAttribs(&oldLegacy, &newScsi, nullptr, &offending), 5);
  EXPECT_EQ(MmsLtsValidateLibAttribs(nullptr, &newScsi, nullptr, &offending), 1);
  // The ACSLS row of this system has no validation: 21.
  MmsSetLibRowForTest(MMS_LIBTYPE_ACSLS, nullptr);
  // The answer is 21 and not 5: an empty ACSLS slot does not fall back to the legacy row.
  EXPECT_EQ(MmsLtsValidateLibAttribs(&oldLegacy, &newAcsls, nullptr, &offending), 21);
}

}  // namespace
