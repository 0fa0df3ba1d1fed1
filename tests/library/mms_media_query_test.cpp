// The device-class-and-library record of the media moves, the tests of
// device and library types, and the list of EXTERNAL batches of a command.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/library/mms_test_support.h"

namespace {

// The fixture puts its own call row in place of the EXTERNAL library type's, and that row's
// BatchEnd appends "library:batch" to the static list returned here. One test runs a table of
// device types through the predicates. The other builds a list of batches, looks names up in it,
// then ends it and compares what BatchEnd recorded.
std::vector<std::string>& Ended() {
  static std::vector<std::string> ended;
  return ended;
}

class MmsMediaQuery : public mmstest::MmsFixture {
 protected:
  void SetUp() override {
    mmstest::MmsFixture::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be checked
    // before going on.
    if (HasFatalFailure()) return;
    InitPart1();
    // The list outlives a test; entries left by an earlier one would spoil the comparison.
    Ended().clear();
    MmsLibCallVector row{};
    row.BatchEnd = [](const char* library, void* batch) {
      // The batch is read as text, so tests must pass a NUL-terminated string.
      Ended().push_back(std::string(library) + ":" + static_cast<const char*>(batch));
      return 0;
    };
    MmsSetLibRowForTest(MMS_LIBTYPE_EXTERNAL, &row);
  }
  void TearDown() override {
    MmsHalt();
    mmstest::MmsFixture::TearDown();
  }
};

TEST_F(MmsMediaQuery, DeviceTypesThatMovesTake) {
  PvrDevLibDesc* d = pvrInitDevLibDescriptor();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->classId, 0);
  EXPECT_EQ(d->libName[0], '\0');
  struct Case {
    int devType;
    int twoSided;
    int allowServer;
    int movable;
  };
  // Two sides bar a REMOVABLEFILE but not an LTO, and SERVER follows allowServer: 0 gives 0, 1
  // gives 1.
  for (Case c : std::vector<Case>{{DEVTYPE_REMOVABLEFILE, 1, 1, 0},
                                  {DEVTYPE_REMOVABLEFILE, 0, 0, 1},
                                  {DEVTYPE_SERVER, 0, 0, 0},
                                  {DEVTYPE_SERVER, 0, 1, 1},
                                  {DEVTYPE_LTO, 1, 0, 1}}) {
    d->devType = c.devType;
    d->twoSided = c.twoSided;
    EXPECT_EQ(pvrDevTypeSupportedByRvx(d, c.allowServer), c.movable) << c.devType << " " << c.allowServer;
  }
  PK_FREE(d);
  for (int t : {1, static_cast<int>(DEVTYPE_FILE), static_cast<int>(DEVTYPE_SERVER)}) EXPECT_EQ(pvrDevTypeSupportLibrary(t), 0) << t;
  for (int t : {static_cast<int>(DEVTYPE_REMOVABLEFILE), static_cast<int>(DEVTYPE_LTO)}) EXPECT_EQ(pvrDevTypeSupportLibrary(t), 1) << t;
  EXPECT_EQ(pvrIsACSLSLibType(MMS_LIBTYPE_ACSLS), 1);
  EXPECT_EQ(pvrIsACSLSLibType(MMS_LIBTYPE_SCSI), 0);
  char text[64] = "";
  EXPECT_EQ(pvrDeviceTypeString(DEVTYPE_REMOVABLEFILE, text), 0);
  EXPECT_STREQ(text, "TWOSIDED REMOVABLEFILE");
  // Emptied so that the first answer cannot pass for the second.
  text[0] = '\0';
  pvrDeviceTypeString(DEVTYPE_FILE, text);
  EXPECT_STREQ(text, "FILE");
  PvrDevLibDesc none{};
  EXPECT_EQ(pvrGetDevClassAttrs("NOSUCHCLASS", &none), 21);
}

TEST_F(MmsMediaQuery, EachExternalBatchIsOpenedOnceAndEndedOnce) {
  PvrExtLibEntry* head = nullptr;
  char batchA[] = "BATCH-A";
  char empty[] = "UNUSED";
  ASSERT_EQ(pvrAddEntryToExtLibList("EXTLIB", batchA, MMS_LIBTYPE_EXTERNAL, &head), 0);
  ASSERT_EQ(pvrAddEntryToExtLibList("", empty, MMS_LIBTYPE_EXTERNAL, &head), 0);
  PvrExtLibEntry* found = nullptr;
  EXPECT_EQ(pvrIsExtBatchStartedForThisLib(head, "EXTLIB", &found), 1);
  ASSERT_NE(found, nullptr);
  // Compares addresses, not text: the entry keeps the caller's pointer.
  EXPECT_EQ(found->batch, batchA);
  // EXTLIB is a prefix of EXTLIB2, so a prefix match would fail here; the miss must also reset
  // found to null.
  EXPECT_EQ(pvrIsExtBatchStartedForThisLib(head, "EXTLIB2", &found), 0);
  EXPECT_EQ(found, nullptr);
  ASSERT_NE(head->next, nullptr);
  EXPECT_EQ(head->next->next, nullptr);
  pvrEndExtBatchLib(head);
  // The entry without a name is freed without a BatchEnd call.
  EXPECT_EQ(Ended(), std::vector<std::string>{"EXTLIB:BATCH-A"});
}

}  // namespace
