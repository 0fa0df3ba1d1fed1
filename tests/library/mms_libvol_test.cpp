// Library volumes over a real server-role catalogue: volume ranges and
// lists, the inventory rows and their operations, the mount count, the swap
// choice and the ageing of swap priorities, reservations, UPDATE LIBVOLUME
// in its two halves, the owner test, and the wait for a volume that an
// operator must check in.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "library/mm.h"
#include "library/mm_int.h"
#include "storage/ss_int.h"
#include "tests/command/adm_db_fixture.h"
#include "tests/library/mms_lib_fixture.h"

namespace {

using localdb::Int32;

// ---------------------------------------------------------------------------
// Ranges and lists
// ---------------------------------------------------------------------------

std::unique_ptr<VolRange> Range(const char* prefix, const char* suffix, int length, int low, int high) {
  auto r = std::make_unique<VolRange>();
  // Zeroing leaves list null and listCount 0, so the result is a range of numbered names until a
  // test attaches a list.
  std::memset(r.get(), 0, sizeof *r);
  std::snprintf(r->prefix, sizeof r->prefix, "%s", prefix);
  std::snprintf(r->suffix, sizeof r->suffix, "%s", suffix);
  // The length covers the whole name, prefix and suffix included. Prefix T, suffix L4 and length 6
  // leave three digits, so 8 becomes T008L4.
  r->nameLength = length;
  r->low = low;
  r->high = high;
  return r;
}

// Collects the names of a range by starting from null and feeding each name back in until null
// returns. The bound of 1000 names ends the loop even if the walk itself would not.
std::vector<std::string> All(const VolRange* range) {
  std::vector<std::string> names;
  char buffer[MMS_VOLNAME_SIZE];
  // The current name may lie in the very buffer that the call fills with the next one, so a copy
  // is passed; the temporary string lives until the call has returned.
  for (const char* n = MmsGetNextVolumeInRange(nullptr, range, buffer); n != nullptr && names.size() < 1000;
       n = MmsGetNextVolumeInRange(std::string(n).c_str(), range, buffer))
    names.push_back(n);
  return names;
}

TEST(MmsVolRange, MembershipAndNextNameOfRangesAndLists) {
  auto a = Range("A", "", 4, 1, 100);
  const struct {
    const char* name;
    // A0500 is one character too long although its prefix fits, A101 and A000 lie just outside 1
    // to 100, and A0X1 has a letter among its digits.
    int in;
  } members[] = {{"A050", 1}, {"A001", 1}, {"A100", 1}, {"A0500", 0}, {"B050", 0}, {"A101", 0}, {"A000", 0},
                 {"A0X1", 0}};
  for (const auto& m : members) EXPECT_EQ(MmsIsValidVolumeRange(m.name, a.get()), m.in) << m.name;
  // A null range accepts any name when membership is asked, but has no first name to give, as the
  // check after the steps shows.
  EXPECT_EQ(MmsIsValidVolumeRange("ANY", nullptr), 1);

  char buffer[MMS_VOLNAME_SIZE];
  const struct {
    const char* current;
    // A current name that is the last one, has another prefix or has the wrong length yields null;
    // the walk does not start again from the beginning.
    const char* next;
  } steps[] = {{nullptr, "A001"}, {"A001", "A002"}, {"A099", "A100"}, {"A100", nullptr}, {"B001", nullptr},
               {"A0500", nullptr}};
  for (const auto& s : steps) {
    const char* n = MmsGetNextVolumeInRange(s.current, a.get(), buffer);
    if (s.next == nullptr) {
      EXPECT_EQ(n, nullptr) << (s.current != nullptr ? s.current : "(first)");
    } else {
      EXPECT_STREQ(n, s.next) << (s.current != nullptr ? s.current : "(first)");
    }
  }
  EXPECT_EQ(All(a.get()).size(), 100u);
  EXPECT_EQ(MmsGetNextVolumeInRange(nullptr, nullptr, buffer), nullptr);

  // Numbers wider than any integer type are padded all the same.
  auto wide = Range("W", "", 41, 9, 10);
  // Length 41 less the one-letter prefix leaves 40 digits: 39 zeros and a 9, then 38 zeros and 10.
  EXPECT_EQ(All(wide.get()), (std::vector<std::string>{"W" + std::string(39, '0') + "9",
                                                        "W" + std::string(38, '0') + "10"}));

  // A suffix, and a range of one name without digits.
  auto suffixed = Range("T", "L4", 6, 8, 11);
  // The step from 9 to 10 takes one padding zero away and keeps the width at three digits.
  EXPECT_EQ(All(suffixed.get()), (std::vector<std::string>{"T008L4", "T009L4", "T010L4", "T011L4"}));
  EXPECT_EQ(MmsIsValidVolumeRange("T010L3", suffixed.get()), 0);
  // The prefix fills the whole length, so no digits are left and the walk ends after its single
  // name.
  auto single = Range("TAPEX", "", 5, 0, 0);
  EXPECT_EQ(All(single.get()), (std::vector<std::string>{"TAPEX"}));
  EXPECT_EQ(MmsIsValidVolumeRange("TAPEX", single.get()), 1);
  EXPECT_EQ(MmsIsValidVolumeRange("TAPEY", single.get()), 0);

  // A list in order, none after its last or after a name not in it.
  auto list = Range("", "", 0, 0, 0);
  slist names = nullptr;
  // AddString returns the list to go on with, so the result must be kept. The names are out of
  // alphabetical order on purpose: the walk must follow the list and not sort it.
  for (const char* n : {"VOL3", "VOL1", "VOL2"}) names = AddString(n, names);
  list->list = names;
  list->listCount = 3;
  EXPECT_EQ(All(list.get()), (std::vector<std::string>{"VOL3", "VOL1", "VOL2"}));
  EXPECT_EQ(MmsGetNextVolumeInRange("VOL9", list.get(), buffer), nullptr);
  EXPECT_EQ(MmsIsValidVolumeRange("VOL1", list.get()), 1);
  EXPECT_EQ(MmsIsValidVolumeRange("VOL4", list.get()), 0);
  // The range only points at the names; the test owns them and frees them after the last call that
  // reads the list.
  PK_FREE(names);
}

// ---------------------------------------------------------------------------
// The catalogue
// ---------------------------------------------------------------------------

class MmsLibVol : public mmstest::LibraryDbFixture {
 protected:
  void SetUp() override {
    SetUpMediaManager();
    // A fatal failure inside the helper returns from the helper only, so SetUp has to ask before
    // it goes on.
    if (HasFatalFailure()) return;
    std::snprintf(Vars()->serverName, sizeof Vars()->serverName, "%s", "SERVER1");
  }
  void TearDown() override {
    // The libraries are taken down first, before the base class's TearDown runs.
    mmstest::DestroyLibrariesWhenRunning();
    admtest::AdmDbFixture::TearDown();
  }

  // The inventory row's columns, or false when there is none.
  struct Row {
    // A value of -1 means that the column was not read or held no integer.
    int status = -1, use = -1, mounts = -1, swap = -1;
    bool hasOwner = false;
    std::string owner;
    std::vector<unsigned char> data2;
  };
  // Reads one row by library and volume in a transaction of its own. A missing row leaves *out as
  // it was. When a Row is used again, owner and data2 keep their earlier contents if the new row
  // lacks them, so hasOwner must be looked at before owner.
  static bool GetRow(const char* library, const char* volume, Row* out) {
    bool found = false;
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, "MMS.Lib.Inventory", &h), 0);
      ColumnVector row[MMS_INV_COLUMNS] = {};
      row[0] = tbStringColumn(library);
      row[1] = tbStringColumn(volume);
      char buffer[TB_ROW_BUFFER_SIZE];
      // Any code other than 0 counts as no row.
      found = tbFetch(h, row, buffer, sizeof buffer) == 0;
      if (!found) return;
      out->status = tbIntColumn(row[2], -1);
      out->use = tbIntColumn(row[3], -1);
      out->mounts = tbIntColumn(row[5], -1);
      out->swap = tbIntColumn(row[6], -1);
      out->hasOwner = row[8].type == TB_COL_STRING;
      // The text is copied with its stored length while the fetch buffer, a local of this lambda,
      // still exists.
      if (out->hasOwner) out->owner.assign(static_cast<const char*>(row[8].pointer), row[8].value);
      if (row[7].type == TB_COL_STRING && row[7].pointer != nullptr) {
        const auto* p = static_cast<const unsigned char*>(row[7].pointer);
        out->data2.assign(p, p + row[7].value);
      }
    });
    return found;
  }
  // The first two columns are the key and the 6 names the one column to write, so the empty
  // columns of this row do not wipe the stored ones.
  static void SetSwap(const char* library, const char* volume, int swap) {
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, "MMS.Lib.Inventory", &h), 0);
      ColumnVector row[MMS_INV_COLUMNS] = {};
      row[0] = tbStringColumn(library);
      row[1] = tbStringColumn(volume);
      row[6] = Int32(swap);
      ASSERT_EQ(tbUpdate(h, row, 6), 0);
    });
  }
  // A storage-pool volume of that name, as the storage catalogue finds it.
  static void SeedPoolVolume(const char* volume, int32_t id) {
    // Only the name row is written, with no pool behind it; that is enough for the checks that ask
    // by name.
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, kSsVolumeNames, &h), 0);
      ColumnVector row[6] = {};
      row[0] = tbStringColumn(volume);
      row[1] = Int32(id);
      row[2] = Int32(1);
      row[3] = Int32(SS_STRATEGY_SEQ);
      ASSERT_EQ(tbInsert(h, row), 0);
    });
  }
  static int Reservations() {
    int n = 0;
    MmsLockMutex();
    // Stands in for the start of a reservation entry. The entries must begin with their prev and
    // next pointers, in that order, for this walk to work.
    struct Link {
      Link* prev;
      Link* next;
    };
    for (auto* r = static_cast<Link*>(MmsGetGlobals()->activeVolList.head); r != nullptr; r = r->next) ++n;
    MmsUnlockMutex();
    return n;
  }
};

TEST_F(MmsLibVol, InventoryRowsCreatedUpdatedCountedAndDeleted) {
  const int32_t data2[2] = {7, 40};
  ASSERT_EQ(MmsCreateInvEntry("LIB1", "VOL001", 1, "\x05\x00", 2, data2, sizeof data2, "CLIENT1"), 0);
  // The duplicate is refused with 178 and must not touch the row: status 1 and CLIENT1 are still
  // there below, although this call passed status 0 and no owner.
  EXPECT_EQ(MmsCreateInvEntry("LIB1", "VOL001", 0, nullptr, 0, nullptr, 0, nullptr), 178);
  Row r;
  ASSERT_TRUE(GetRow("LIB1", "VOL001", &r));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.use, 0);
  EXPECT_EQ(r.mounts, 0);
  EXPECT_EQ(r.swap, 0);
  EXPECT_EQ(r.owner, "CLIENT1");

  // Two mounts: mounts 2, swap priority 20.
  EXPECT_EQ(MmsIncrMountCount("LIB1", "VOL001"), 0);
  EXPECT_EQ(MmsIncrMountCount("LIB1", "VOL001"), 0);
  ASSERT_TRUE(GetRow("LIB1", "VOL001", &r));
  EXPECT_EQ(r.mounts, 2);
  EXPECT_EQ(r.swap, 20);
  EXPECT_EQ(r.owner, "CLIENT1");
  // A mount of a volume without a row changes nothing.
  EXPECT_EQ(MmsIncrMountCount("LIB1", "VOL404"), 179);
  EXPECT_FALSE(GetRow("LIB1", "VOL404", &r));

  // The test in a caller's transaction.
  InTransaction([](tmTxnDesc* t) {
    int exists = -1, status = -1, use = -1;
    // The return code says only that the look-up worked, and is 0 for a missing volume too; the
    // answer is in exists. Status and use may be passed as null.
    EXPECT_EQ(MmsTestLibVolume(t, "LIB1", "VOL001", &exists, &status, &use), 0);
    EXPECT_EQ(exists, 1);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(MmsTestLibVolume(t, "LIB1", "VOL404", &exists, nullptr, nullptr), 0);
    EXPECT_EQ(exists, 0);
  });

  // Scratch drops the owner; the counts stay.
  EXPECT_EQ(MmsUpdateInvEntry("LIB1", "VOL001", 0, 2, nullptr, 0, 0), 0);
  ASSERT_TRUE(GetRow("LIB1", "VOL001", &r));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.use, 2);
  EXPECT_EQ(r.mounts, 2);
  EXPECT_FALSE(r.hasOwner);
  EXPECT_EQ(r.data2.size(), sizeof data2);

  // A missing row has a different code here than for a mount: 132 from update and delete, 179 from
  // the mount count.
  EXPECT_EQ(MmsUpdateInvEntry("LIB1", "VOL404", 1, 0, nullptr, 0, 1), 132);
  EXPECT_EQ(MmsDeleteInvEntry("LIB1", "VOL001"), 0);
  EXPECT_FALSE(GetRow("LIB1", "VOL001", &r));
  std::string text = dbtest::ConsoleDuring([] { EXPECT_EQ(MmsDeleteInvEntry("LIB1", "VOL001"), 132); });
  EXPECT_NE(text.find("MMS.Lib.Inventory"), std::string::npos) << text;
}

TEST_F(MmsLibVol, SwapChoiceAndAgeing) {
  // Private volumes with priorities 30, 10, 10 and a cleaner: the first 10.
  for (const char* v : {"A1", "A2", "A3"}) ASSERT_EQ(MmsCreateInvEntry("LIB1", v, 1, nullptr, 0, nullptr, 0, ""), 0);
  // A0 sorts first and has the lowest priority, 0, so it would win if cleaners (status 2) were not
  // left out.
  ASSERT_EQ(MmsCreateInvEntry("LIB1", "A0", 2, nullptr, 0, nullptr, 0, ""), 0);
  SetSwap("LIB1", "A1", 30);
  SetSwap("LIB1", "A2", 10);
  SetSwap("LIB1", "A3", 10);
  ASSERT_EQ(MmsCreateInvEntry("LIB2", "Z9", 0, nullptr, 0, nullptr, 0, ""), 0);  // another library's scratch
  char name[MMS_VOLNAME_SIZE];
  ASSERT_EQ(MmsFindSwapVolume("LIB1", name), 0);
  // A2 and A3 tie at 10, and the earlier key wins.
  EXPECT_STREQ(name, "A2");
  // A scratch volume anywhere: the first scratch in key order.
  ASSERT_EQ(MmsCreateInvEntry("LIB1", "A5", 0, nullptr, 0, nullptr, 0, ""), 0);
  ASSERT_EQ(MmsCreateInvEntry("LIB1", "A4", 0, nullptr, 0, nullptr, 0, ""), 0);
  ASSERT_EQ(MmsFindSwapVolume("LIB1", name), 0);
  EXPECT_STREQ(name, "A4");
  // Only cleaners, or nothing: no name.
  ASSERT_EQ(MmsCreateInvEntry("LIB3", "C1", 2, nullptr, 0, nullptr, 0, ""), 0);
  // Finding nothing is not an error: the call returns 0 with an empty name, so a caller must look
  // at the name.
  ASSERT_EQ(MmsFindSwapVolume("LIB3", name), 0);
  EXPECT_STREQ(name, "");
  ASSERT_EQ(MmsFindSwapVolume("NOLIB", name), 0);
  EXPECT_STREQ(name, "");

  // Ageing: p x 8 / 10, rounded towards zero, in the one library only.
  const struct {
    const char* volume;
    int before, after;
  } ages[] = {{"A1", 9, 7}, {"A2", 1, 0}, {"A3", 30, 24}, {"A4", 0, 0}};
  for (const auto& a : ages) SetSwap("LIB1", a.volume, a.before);
  // Z9 starts at 9 like A1, so it would show 7 if the ageing reached beyond LIB1.
  SetSwap("LIB2", "Z9", 9);
  ASSERT_EQ(AgeSwapPriorities("LIB1"), 0);
  for (const auto& a : ages) {
    Row r;
    ASSERT_TRUE(GetRow("LIB1", a.volume, &r));
    EXPECT_EQ(r.swap, a.after) << a.volume;
  }
  Row other;
  ASSERT_TRUE(GetRow("LIB2", "Z9", &other));
  EXPECT_EQ(other.swap, 9);
}

TEST_F(MmsLibVol, ReservationsByActivity) {
  const struct {
    int held;
    int asked;
    int rc;
  } cases[] = {{0, 4, 198}, {1, 2, 198}, {4, 0, 180}, {2, 3, 180}, {5, 4, 180}};
  for (const auto& c : cases) {
    ASSERT_EQ(MmsReserveLibVolume("LIB1", "VOL1", c.held), 0);
    EXPECT_EQ(MmsReserveLibVolume("LIB1", "VOL1", c.asked), c.rc) << c.held << " " << c.asked;
    EXPECT_EQ(MmsVolumeIsReserved("LIB1", "VOL1"), 1);
    EXPECT_EQ(MmsIsReservedCheckInOut("LIB1", "VOL1"), c.held <= 1 ? 1 : 0);
    MmsReleaseLibVolume("LIB1", "VOL1");
    EXPECT_EQ(MmsVolumeIsReserved("LIB1", "VOL1"), 0);
  }
  // Exact names: another library or volume is free.
  ASSERT_EQ(MmsReserveLibVolume("LIB1", "VOL1", 4), 0);
  EXPECT_EQ(MmsReserveLibVolume("LIB2", "VOL1", 4), 0);
  // VOL10 begins with VOL1, so a comparison by prefix would refuse it.
  EXPECT_EQ(MmsReserveLibVolume("LIB1", "VOL10", 4), 0);
  EXPECT_EQ(Reservations(), 3);
  // Releasing what is not reserved changes nothing and says so.
  std::string text = dbtest::ConsoleDuring([] { MmsReleaseLibVolume("LIB1", "VOL2"); });
  EXPECT_NE(text.find("Entry not found in activity list; lib=LIB1, vol=VOL2"), std::string::npos) << text;
  EXPECT_EQ(Reservations(), 3);

  // The reporting form: 8442 for another activity, 8833 for a check-in.
  text = dbtest::ConsoleDuring([] { EXPECT_EQ(MmsReservedVolume("VOL1", "LIB1", 0), 0); });
  EXPECT_NE(text.find("8442"), std::string::npos) << text;
  // On success the call makes the reservation itself, under activity 0. That is why the next call
  // reports 8833, and why VOL5 is among the volumes released below.
  ASSERT_EQ(MmsReservedVolume("VOL5", "LIB1", 0), 1);
  text = dbtest::ConsoleDuring([] { EXPECT_EQ(MmsReservedVolume("VOL5", "LIB1", 4), 0); });
  EXPECT_NE(text.find("8833"), std::string::npos) << text;
  for (const char* v : {"VOL1", "VOL10", "VOL5"}) MmsReleaseLibVolume("LIB1", v);
  MmsReleaseLibVolume("LIB2", "VOL1");
  EXPECT_EQ(Reservations(), 0);
}

TEST_F(MmsLibVol, UpdateLibVolumeRulesAndBothHalves) {
  MmsLibDesc* lib = AddLibrary("LIB1", MMS_LIBTYPE_MANUAL);
  ASSERT_NE(lib, nullptr);
  const int32_t data2[2] = {0, 5};
  ASSERT_EQ(MmsCreateInvEntry("LIB1", "VOL1", 1, nullptr, 0, data2, sizeof data2, "CLIENT1"), 0);
  ASSERT_EQ(MmsCreateInvEntry("LIB1", "POOLVOL", 1, nullptr, 0, nullptr, 0, ""), 0);
  ASSERT_EQ(MmsCreateInvEntry("LIB1", "CLEAN1", 2, nullptr, 0, nullptr, 0, ""), 0);
  SeedPoolVolume("POOLVOL", 17);

  const struct {
    const char* library;
    const char* volume;
    int status;
    const char* owner;
    int rc;
  } refused[] = {
      {"LIB1", "POOLVOL", 0, "", 181},     // a storage pool uses it
      {"LIB1", "VOL1", 0, "CLIENT1", 150},  // scratch with an owner
      {"LIB1", "VOL1", 2, "", 150},         // cleaner outside a SCSI library
      {"LIB1", "CLEAN1", 1, "", 150},       // a cleaner stays one
      {"LIB1", "VOL404", 1, "", 179},
      {"NOLIB", "VOL1", 1, "", 145},
      {"LIB1", "VOL1", 1, "NOSUCHSERVER", 231},
  };
  for (const auto& c : refused) {
    int rc = -1, type = -2;
    // Each case runs in its own transaction, so nothing an earlier refusal did can affect the next
    // one.
    InTransaction([&](tmTxnDesc* t) { rc = MmsUpdateLibVolume(t, c.library, c.volume, c.status, 0, c.owner, &type); });
    EXPECT_EQ(rc, c.rc) << c.volume << " " << c.status << " " << c.owner;
  }
  // Whichever rule refused the update, no reservation may be left behind.
  EXPECT_EQ(Reservations(), 0);

  // Private, owned by this server: the owner column goes, the reservation
  // and the library reference hold until the transaction ends.
  char own[65] = "";
  admGetServerName(own);
  int rc = -1;
  // The first half reserves the volume and takes a reference on the library; the second half gives
  // both back when the transaction ends. The counts are therefore 1 inside the lambda and 0 after
  // it.
  InTransaction([&](tmTxnDesc* t) {
    rc = MmsUpdateLibVolume(t, "LIB1", "VOL1", 1, 9, own, nullptr);
    EXPECT_EQ(Reservations(), 1);
    EXPECT_EQ(lib->referenceCount, 1);
    // The code is 180 and not 198, so the update does not hold the volume as a check-in or
    // check-out would.
    EXPECT_EQ(MmsReserveLibVolume("LIB1", "VOL1", 4), 180);
  });
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(Reservations(), 0);
  EXPECT_EQ(lib->referenceCount, 0);
  Row r;
  ASSERT_TRUE(GetRow("LIB1", "VOL1", &r));
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(r.hasOwner);
  ASSERT_EQ(r.data2.size(), 8u);
  int32_t left = 0;
  // The second integer of data2 starts at byte 4. It was created as 5 and now holds the 9 passed
  // to the update.
  std::memcpy(&left, r.data2.data() + 4, 4);
  EXPECT_EQ(left, 9);

  // To scratch in a transaction that aborts: the row is as it was and the
  // End half still gives back the reservation and the reference.
  {
    // The transaction is begun by hand here so that it can be aborted.
    tmTxnDesc* t = nullptr;
    ASSERT_EQ(tmBegin(&t), 0);
    EXPECT_EQ(MmsUpdateLibVolume(t, "LIB1", "VOL1", 0, 0, nullptr, nullptr), 0);
    EXPECT_EQ(Reservations(), 1);
    tmAbort(t);
  }
  EXPECT_EQ(Reservations(), 0);
  EXPECT_EQ(lib->referenceCount, 0);
  ASSERT_TRUE(GetRow("LIB1", "VOL1", &r));
  EXPECT_EQ(r.status, 1);

  // A volume reserved by a check-in cannot change.
  ASSERT_EQ(MmsReserveLibVolume("LIB1", "VOL1", 0), 0);
  InTransaction([&](tmTxnDesc* t) { rc = MmsUpdateLibVolume(t, "LIB1", "VOL1", 0, 0, nullptr, nullptr); });
  // The reservation under activity 0 belongs to the test, so the update is refused with 198 and
  // the test releases the volume itself.
  EXPECT_EQ(rc, 198);
  MmsReleaseLibVolume("LIB1", "VOL1");
}

TEST_F(MmsLibVol, OwnerNamesAndUseElsewhere) {
  // An empty or null owner means no owner and is accepted; a name that is not known gives 231.
  EXPECT_EQ(validateOwner(""), 0);
  EXPECT_EQ(validateOwner(nullptr), 0);
  EXPECT_EQ(validateOwner("NOSUCHSERVER"), 231);

  SeedPoolVolume("POOLVOL", 21);
  int yes = -1;
  // The return code reports the look-up and yes carries the answer, so both are checked each time.
  EXPECT_EQ(MmsStgVolumeExists("POOLVOL", &yes), 0);
  EXPECT_EQ(yes, 1);
  EXPECT_EQ(MmsStgVolumeExists("OTHER", &yes), 0);
  EXPECT_EQ(yes, 0);
  EXPECT_EQ(MmsVolumeHistoryExists("OTHER", &yes), 0);
  EXPECT_EQ(yes, 0);
  std::string text = dbtest::ConsoleDuring([] {
    // A result of 1 tells the caller to pass over the volume. The pool volume is skipped for both
    // activities, and the two calls together must produce both messages.
    EXPECT_EQ(MmsSkipVolume("POOLVOL", "LIB1", 0), 1);
    EXPECT_EQ(MmsSkipVolume("POOLVOL", "LIB1", 3), 1);
    EXPECT_EQ(MmsSkipVolume("OTHER", "LIB1", 0), 0);
  });
  EXPECT_NE(text.find("8443"), std::string::npos) << text;
  EXPECT_NE(text.find("8816"), std::string::npos) << text;

  ASSERT_EQ(MmsCreateInvEntry("LIB1", "VOL1", 1, nullptr, 0, nullptr, 0, ""), 0);
  text = dbtest::ConsoleDuring([] {
    EXPECT_EQ(MmsLibVolumeExists("VOL1", "LIB1", "CHECKIN LIBVOLUME"), 1);
    EXPECT_EQ(MmsLibVolumeExists("VOL2", "LIB1", "CHECKIN LIBVOLUME"), 0);
  });
  EXPECT_NE(text.find("8432"), std::string::npos) << text;
}

// The request that the wait raised for `volume`, within a bound.
OpRequest* WaitForRequest(const char* volume) {
  // Polls the list because the request is raised by another thread. The mutex is given up on each
  // pass, so that the waiter can get in to add its request.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    MmsLockMutex();
    for (OpRequest* r = MmsGetGlobals()->opReqHead; r != nullptr; r = r->next) {
      if (std::strcmp(r->volume, volume) == 0 && r->type == 9) {
        MmsUnlockMutex();
        // The request belongs to the waiting call and the mutex is no longer held, so a caller
        // must take the mutex again before using the pointer.
        return r;
      }
    }
    MmsUnlockMutex();
    std::this_thread::yield();
  }
  return nullptr;
}

TEST_F(MmsLibVol, EnsureVolPresentWaitsForTheCheckIn) {
  MmsLibDesc* lib = AddLibrary("LIB1", MMS_LIBTYPE_MANUAL);
  ASSERT_NE(lib, nullptr);
  ASSERT_EQ(MmsCreateInvEntry("LIB1", "HERE", 1, nullptr, 0, nullptr, 0, ""), 0);
  EXPECT_EQ(MmsEnsureVolPresent("LIB1", "HERE", 8, 0, nullptr), 0);
  // With a wait of 0 a missing volume gives 179 and no request is left waiting. An unknown library
  // gives 145 even when a wait is allowed.
  EXPECT_EQ(MmsEnsureVolPresent("LIB1", "AWAY", 8, 0, nullptr), 179);
  EXPECT_EQ(MmsEnsureVolPresent("NOLIB", "AWAY", 8, 5, nullptr), 145);

  // The row comes while the request waits: the check-in wakes it, 0.
  int rc = -1;
  // The thread writes rc, so the test reads it only after the join.
  std::thread waiter([&] { rc = MmsEnsureVolPresent("LIB1", "NEW1", 8, 60, nullptr); });
  OpRequest* r = WaitForRequest("NEW1");
  ASSERT_NE(r, nullptr);
  // The row is created before the wake-up, so that the woken call finds the volume when it looks.
  EXPECT_EQ(MmsCreateInvEntry("LIB1", "NEW1", 0, nullptr, 0, nullptr, 0, ""), 0);
  MmsLockMutex();
  for (OpRequest* q = MmsGetGlobals()->opReqHead; q != nullptr; q = q->next) {
    // The waiter may already have finished and taken its request away. Comparing pointers along
    // the list does not follow r, which is used only if it is still linked.
    if (q == r) {  // still outstanding: wake it as a check-in would
      r->wakeUp = 1;
      pkSignalCondition(&r->wakeCondition);
    }
  }
  MmsUnlockMutex();
  waiter.join();
  EXPECT_EQ(rc, 0);

  // A cancelled request ends the wait with 179.
  rc = -1;
  std::thread cancelled([&] { rc = MmsEnsureVolPresent("LIB1", "NEW2", 8, 60, nullptr); });
  r = WaitForRequest("NEW2");
  ASSERT_NE(r, nullptr);
  MmsLockMutex();
  // The number is copied under the mutex, and the cancel then goes by number, so r is not needed
  // once the mutex is released.
  const int number = r->reqNum;
  MmsUnlockMutex();
  EXPECT_EQ(OpReqCancel(number, 0, "ADMIN", "CANCEL REQUEST", 0, nullptr), 0);
  cancelled.join();
  EXPECT_EQ(rc, 179);
  // Both ways of ending the wait, by check-in and by cancel, must give back the library reference
  // and take the request off the list.
  EXPECT_EQ(lib->referenceCount, 0);
  MmsLockMutex();
  EXPECT_EQ(MmsGetGlobals()->opReqHead, nullptr);
  MmsUnlockMutex();
}

}  // namespace
