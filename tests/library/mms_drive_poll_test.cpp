// Drive availability and the "DrivePollThread" under the test clock: a
// timed poll that gives up after 21 polls (8471, the path set off line), a
// drive that comes back (8839), a deletion that stops the poll, a drive that
// disappears (174); libraries whose drives are never polled; the 661X
// poll-until-available option. Over a real server-role catalogue: the
// kilobyte count against the cleaning frequency (8914), the owner record of
// a shared drive, and the serial number and worldwide name of a drive.
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/pvr.h"
#include "library/mm.h"
#include "library/mm_int.h"
#include "kernel/out.h"
#include "kernel/proc.h"
#include "table/tb.h"
#include "tests/command/adm_db_fixture.h"
#include "tests/library/mms_test_support.h"
#include "tests/support/test_clock.h"
#include "tests/library/mms_lib_fixture.h"

namespace {

// The library type's availability answer: usable once `usableFrom` polls
// were asked (never when negative).
struct LibraryTypeDoubleForTest {
  // Atomic because the poll thread counts its questions here while the test thread reads and
  // resets the number.
  std::atomic<int> asked{0};
  std::atomic<int> usableFrom{-1};
  std::atomic<int> giveUpFlag{1};  // the 661X answer of the fourth word
};
// The answer routine gets no context argument, so its settings live in one static object. Tests in
// the same program share it, which is why SetUp puts all three values back.
LibraryTypeDoubleForTest& Type() {
  static LibraryTypeDoubleForTest t;
  return t;
}

// Numbers the calls from 1 and answers usable once the number reaches `usableFrom`. With 4, calls
// 1 to 3 say unavailable and call 4 and later ones say usable. The return code is 0 in both cases:
// the answer travels in the result words and in the drive's state.
int SetLibDeviceDoubleForTest(MmsDriveDesc* drive, int32_t* result) {
  const int n = Type().asked.fetch_add(1) + 1;
  const int from = Type().usableFrom.load();
  const bool usable = from >= 0 && n >= from;
  result[0] = usable ? 1 : 0;
  result[1] = usable ? 1 : 0;
  result[2] = 0;
  result[3] = Type().giveUpFlag.load();
  drive->state = usable ? MMS_DRIVE_EMPTY : MMS_DRIVE_UNAVAILABLE;
  return 0;
}

// What the path layer was asked to do, keyed "source|destination". Off-line marks keep their order
// and repeats, resets are counted, so a test can tell one call from two.
struct PathMarksDoubleForTest {
  std::mutex mutex;
  std::vector<std::string> offline;
  std::map<std::string, int> resets;
};
PathMarksDoubleForTest& Marks() {
  static PathMarksDoubleForTest m;
  return m;
}

// Starts from the doubles and replaces three entries. The two path entries record instead of
// touching a path and report success, so the poll runs its normal course.
mm::MmsNeighbourVector PollNeighbours() {
  mm::MmsNeighbourVector v = mmstest::NeighboursDoubleForTest();
  // Goes to the real thread start: these tests need a poll thread that runs alongside them.
  v.beginThread = [](PkThreadEntry entry, void* argument, const char* name) {
    return mm::DefaultNeighbours().beginThread(entry, argument, name);
  };
  v.markPathOffline = [](tmTxnDesc*, const char* source, const char* dest, int, int, const char*) {
    // The poll thread can get here while the test thread reads the records, so both sides take
    // this mutex.
    std::lock_guard<std::mutex> g(Marks().mutex);
    Marks().offline.push_back(std::string(source) + "|" + dest);
    return 0;
  };
  v.resetInUse = [](const char* source, const char* dest, const char*, int, int, const char*) {
    std::lock_guard<std::mutex> g(Marks().mutex);
    Marks().resets[std::string(source) + "|" + dest] += 1;
    return 0;
  };
  return v;
}

class DrivePoll : public mmstest::MmsFixture {
 protected:
  void SetUp() override {
    mmstest::MmsFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NE(InitPart1(), nullptr);
    Type().asked = 0;
    Type().usableFrom = -1;
    Type().giveUpFlag = 1;
    {
      std::lock_guard<std::mutex> g(Marks().mutex);
      Marks().offline.clear();
      Marks().resets.clear();
    }
    mm::MmsNeighbourVector v = PollNeighbours();
    mm::SetNeighboursForTest(&v);
    // One row serves both library types that are polled here; its other entries stay null.
    MmsLibCallVector row{};
    row.SetLibDevice = SetLibDeviceDoubleForTest;
    MmsSetLibRowForTest(MMS_LIBTYPE_SCSI, &row);
    MmsSetLibRowForTest(MMS_LIBTYPE_661X, &row);
  }
  void TearDown() override {
    // The polls must end before the libraries are destroyed, as a running poll still works on a
    // drive. The wait also comes before the clock is slowed down: at speed 1.0 a remaining poll
    // would sit through its 30 second pauses in real time.
    EXPECT_TRUE(WaitForPolls());
    zoztest::ClockSpeed(1.0);
    mmstest::DestroyLibraries(libs_);
    mmstest::MmsFixture::TearDown();
  }

  // A library with one online drive "D1" whose path is this server's.
  MmsDriveDesc* LibraryWithDrive(const char* name, int libType) {
    MmsLibAttribs a{};
    a.libType = libType;
    a.present = MMS_LA_LIBTYPE;
    MmsLibDesc* lib = nullptr;
    // EXPECT with a null return, since ASSERT can't be used in a function that returns a value.
    // Callers check the pointer themselves.
    EXPECT_EQ(MmsCreateLibDesc(name, static_cast<int>(std::strlen(name)), &a, 1, &lib), 0);
    if (lib == nullptr) return nullptr;
    lib->online = 1;
    // Noted before the drive is created, so TearDown destroys the library even when the drive
    // can't be made.
    libs_.push_back(lib);
    MmsLockMutex();
    MmsInsertIntoLibList(lib);
    MmsDriveAttrs attrs{};
    attrs.devType = 8;
    attrs.online = 1;
    attrs.present = MMS_DA_DEVICE;
    std::snprintf(attrs.device, sizeof attrs.device, "/dev/rmt1");
    MmsDriveDesc* d = nullptr;
    EXPECT_EQ(MmsCreateDriveDesc(name, static_cast<int>(std::strlen(name)), "D1", 2, &attrs, &d, 1), 0);
    if (d != nullptr) {
      d->state = MMS_DRIVE_EMPTY;
      // The path source is stored under the local name, but the marks a poll makes carry the name
      // from OwnSourceName(), as the first poll test checks.
      std::snprintf(d->pathSrcName, sizeof d->pathSrcName, "%s", MMS_LOCAL_SERVER);
      d->pathSrcType = NA_SOURCE_SERVER;
      MmsInsertIntoDriveList(lib, d);
    }
    MmsUnlockMutex();
    return d;
  }

  // Bounded wait (real time) until every poll thread has ended.
  static bool WaitForPolls() {
    for (int i = 0; i < 6000; ++i) {
      if (mm::RunningDrivePolls() == 0) return true;
      pkDelayThread(10);
    }
    return false;
  }

  // DriveIsAvailable is called with the media manager's mutex held. A return of 0 for a polled
  // library type means that a poll thread may now be running, so the drive's fields have to be
  // read under the mutex from then on. The timed flag is dropped; a test that needs it makes the
  // call itself.
  int Check(MmsDriveDesc* d, int allowNewSession = 1) {
    MmsLockMutex();
    int timed = -1;
    int rc = mm::DriveIsAvailable(d, allowNewSession, &timed);
    MmsUnlockMutex();
    return rc;
  }

  std::vector<MmsLibDesc*> libs_;
};

TEST_F(DrivePoll, ATimedPollGivesUpAfter21PollsAndTakesThePathOffLine) {
  MmsDriveDesc* d = LibraryWithDrive("LIBT", MMS_LIBTYPE_SCSI);
  ASSERT_NE(d, nullptr);
  // 21 polls 30 seconds apart are 630 seconds on the test clock, about 0.3 seconds of real time at
  // this speed. The checks right after Check() need the poll to be still running, so a much higher
  // speed would leave them too little time.
  zoztest::ClockSpeed(2000.0);
  const int64_t start = zoztest::ClockMs();
  // Messages are compared from this offset on, which leaves out what the set-up wrote.
  const size_t before = Console().size();
  EXPECT_EQ(Check(d), 0);
  MmsLockMutex();
  EXPECT_EQ(d->online, 0);
  EXPECT_EQ(d->polled, 1);
  EXPECT_EQ(d->pollTimedWait, 1);
  EXPECT_NE(d->offlineDate.year, 0);
  MmsUnlockMutex();
  ASSERT_TRUE(WaitForPolls());
  EXPECT_GE(zoztest::ClockMs() - start, 21 * 30 * 1000);
  // One question from the check that started the poll, then 21 from the poll itself.
  EXPECT_EQ(Type().asked.load(), 1 + 21);
  MmsLockMutex();
  // Giving up puts the drive itself back on line; it is the path that ends off line.
  EXPECT_EQ(d->online, 1);
  EXPECT_EQ(d->polled, 0);
  MmsUnlockMutex();
  const std::string own = mm::OwnSourceName();
  {
    std::lock_guard<std::mutex> g(Marks().mutex);
    EXPECT_EQ(Marks().offline, (std::vector<std::string>{own + "|D1"}));
    EXPECT_EQ(Marks().resets[own + "|D1"], 1);
  }
  std::vector<int> numbers = opttest::MessageNumbers(Console().substr(before));
  // 8775 and 8848 come with the start of a poll, as the tests that stop one early show. 8471
  // reports the giving up and 8873 the path set off line.
  EXPECT_EQ(numbers, (std::vector<int>{8775, 8848, 8471, 8873}));
}

TEST_F(DrivePoll, ADriveThatBecomesUsableIsSetOnLineAgain) {
  MmsDriveDesc* d = LibraryWithDrive("LIBU", MMS_LIBTYPE_SCSI);
  ASSERT_NE(d, nullptr);
  Type().usableFrom = 4;  // the first check and two polls say no
  zoztest::ClockSpeed(2000.0);
  const size_t before = Console().size();
  EXPECT_EQ(Check(d), 0);
  ASSERT_TRUE(WaitForPolls());
  // Exactly 4: the poll ends at the first usable answer. This count has to be read before the new
  // check below, which may ask again.
  EXPECT_EQ(Type().asked.load(), 4);
  MmsLockMutex();
  EXPECT_EQ(d->online, 1);
  EXPECT_EQ(d->polled, 0);
  // The double keeps saying usable after the fourth question, so a new check succeeds at once. It
  // also shows that the timed flag may be null.
  EXPECT_EQ(mm::DriveIsAvailable(d, 1, nullptr), 1);
  MmsUnlockMutex();
  EXPECT_EQ(opttest::MessageNumbers(Console().substr(before)), (std::vector<int>{8775, 8848, 8839}));
  std::lock_guard<std::mutex> g(Marks().mutex);
  EXPECT_TRUE(Marks().offline.empty());
}

TEST_F(DrivePoll, DeletingAPolledDriveStopsThePollWhichSetsNothingOnLine) {
  MmsDriveDesc* d = LibraryWithDrive("LIBD", MMS_LIBTYPE_SCSI);
  ASSERT_NE(d, nullptr);
  // Slower than in the tests above: a 30 second pause lasts 0.15 seconds of real time, which
  // leaves room to set the stop flag while the poll is under way.
  zoztest::ClockSpeed(200.0);
  const size_t before = Console().size();
  EXPECT_EQ(Check(d), 0);
  // What the deletion does: stop the poll, wait for it, then remove.
  MmsLockMutex();
  d->stopPoll = 1;
  // The condition wait gives up the mutex, which the poll thread needs to see the flag and finish.
  // `polled` is tested again after each wake-up, and the round limit turns a poll that never ends
  // into a failed check instead of a hang.
  int rounds = 0;
  while (d->polled != 0 && rounds++ < 600) pkTimedWaitCondition(&d->pollCondition, &MmsGetGlobals()->mutex, 60000);
  EXPECT_EQ(d->polled, 0);
  // The poll clears the stop request itself when it ends, and leaves the drive off line.
  EXPECT_EQ(d->stopPoll, 0);
  EXPECT_EQ(d->online, 0);
  // Taken before the drive is destroyed. The drive leaves the list first, so that no list entry
  // points to freed memory.
  MmsLibDesc* lib = d->library;
  MmsRemoveFromDriveList(lib, d);
  MmsDestroyDriveDesc(d);
  MmsUnlockMutex();
  ASSERT_TRUE(WaitForPolls());
  std::vector<int> numbers = opttest::MessageNumbers(Console().substr(before));
  EXPECT_EQ(numbers, (std::vector<int>{8775, 8848}));
}

TEST_F(DrivePoll, APollWhoseDriveIsGoneEndsWithoutTouchingIt) {
  MmsDriveDesc* d = LibraryWithDrive("LIBG", MMS_LIBTYPE_SCSI);
  ASSERT_NE(d, nullptr);
  zoztest::ClockSpeed(200.0);
  EXPECT_EQ(Check(d), 0);
  MmsLockMutex();
  // Unlike the deletion above, this neither sets the stop flag nor waits. The poll thread wakes up
  // to find the drive gone and must not use the pointer it started with; a path reset would show
  // that it went on.
  MmsRemoveFromDriveList(d->library, d);
  MmsDestroyDriveDesc(d);
  MmsUnlockMutex();
  ASSERT_TRUE(WaitForPolls());
  std::lock_guard<std::mutex> g(Marks().mutex);
  EXPECT_TRUE(Marks().resets.empty());
}

TEST_F(DrivePoll, DrivesOfManualAndFileLibrariesAreAvailableWhileTheLibraryIsOnLine) {
  for (int type : {MMS_LIBTYPE_MANUAL, MMS_LIBTYPE_FILE}) {
    SCOPED_TRACE(type);
    // Each round needs its own library name, because the libraries of earlier rounds stay in the
    // list until TearDown.
    MmsDriveDesc* d = LibraryWithDrive(type == MMS_LIBTYPE_MANUAL ? "LIBM" : "LIBF", type);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(Check(d), 1);
    d->library->online = 0;
    EXPECT_EQ(Check(d), 0);
    // The refusal comes from the library's flag: no poll is started and the drive keeps its own
    // on-line flag.
    EXPECT_EQ(d->polled, 0);
    EXPECT_EQ(d->online, 1);
  }
  EXPECT_EQ(Type().asked.load(), 0);
  EXPECT_EQ(mm::RunningDrivePolls(), 0);
}

TEST_F(DrivePoll, A661XDriveInUseElsewhereIsPolledUntilAvailableWith6614Shared) {
  // `expectTimed` is 0 for a poll that runs until the drive is available and 1 for one that gives
  // up. The give-up word is 1 in both cases, so the shared option alone makes the difference.
  struct Case {
    int shared;
    int expectTimed;
  };
  zoztest::ClockSpeed(200.0);
  for (const Case& c : {Case{1, 0}, Case{0, 1}}) {
    SCOPED_TRACE(c.shared);
    platform_->shared6614 = c.shared;
    MmsDriveDesc* d = LibraryWithDrive(c.shared != 0 ? "LIBS1" : "LIBS0", MMS_LIBTYPE_661X);
    ASSERT_NE(d, nullptr);
    MmsLockMutex();
    int timed = -1;
    EXPECT_EQ(mm::DriveIsAvailable(d, 1, &timed), 0);
    EXPECT_EQ(timed, c.expectTimed);
    EXPECT_EQ(d->pollTimedWait, c.expectTimed);
    // A poll without a time limit wouldn't end by itself while the drive stays unavailable, and
    // TearDown's wait would run out. Both cases are therefore stopped here.
    d->stopPoll = 1;
    int rounds = 0;
    while (d->polled != 0 && rounds++ < 600) pkTimedWaitCondition(&d->pollCondition, &MmsGetGlobals()->mutex, 60000);
    MmsUnlockMutex();
  }
  platform_->shared6614 = 0;
}

TEST_F(DrivePoll, LoggingWithoutADriveOrWithoutACleaningFrequencyCountsNothing) {
  EXPECT_EQ(MmsLogBytesProcessed(nullptr, 10), MMS_RC_INTERNAL);
  MmsDriveDesc* d = LibraryWithDrive("LIBK", MMS_LIBTYPE_SCSI);
  ASSERT_NE(d, nullptr);
  for (int frequency : {0, -1}) {
    d->cleanFreq = frequency;
    // The amount is in kilobytes, so this is two gigabytes, which would exceed a frequency of 1.
    // With 0 or less not even the counter moves.
    EXPECT_EQ(MmsLogBytesProcessed(d, 2 * 1048576), 0);
    EXPECT_EQ(d->bytesProc, 0);
    EXPECT_EQ(d->needsClean, 0);
  }
}

// ---------------------------------------------------------------------------
// Over a real server-role catalogue
// ---------------------------------------------------------------------------

ColumnVector Date(unsigned char* bytes, PackedDate d) {
  // A column holds a pointer and a length, so the caller supplies the buffer and must keep it
  // until the row is inserted.
  DateToBytes(d, bytes);
  return admtest::Bytes(bytes, PACKED_DATE_LENGTH);
}
constexpr PackedDate kWhen{124, 3, 9, 14, 5, 6};

// Keeps the same drive twice, as a descriptor in memory and as a row of MMS.Drives, both under
// LIBR and R1. The names must match, because the routines tested here change the descriptor and
// find the row by name.
class DriveRows : public mmstest::LibraryDbFixture {
 protected:
  void SetUp() override {
    SetUpMediaManager();
    if (HasFatalFailure()) return;
    mm::MmsNeighbourVector v = mm::DefaultNeighbours();
    // Grants the lock without taking it; the other neighbours are the program's own.
    v.lockUniverse = [](tmTxnDesc*, int) { return 0; };
    mm::SetNeighboursForTest(&v);
    MmsLibAttribs a{};
    a.libType = MMS_LIBTYPE_SCSI;
    a.present = MMS_LA_LIBTYPE;
    ASSERT_EQ(MmsCreateLibDesc("LIBR", 4, &a, 0, &lib_), 0);
    lib_->online = 1;
    lib_->shared = 1;
    MmsLockMutex();
    MmsInsertIntoLibList(lib_);
    MmsDriveAttrs attrs{};
    attrs.devType = 8;
    attrs.online = 1;
    ASSERT_EQ(MmsCreateDriveDesc("LIBR", 4, "R1", 2, &attrs, &drive_, 0), 0);
    MmsInsertIntoDriveList(lib_, drive_);
    MmsUnlockMutex();
    InTransaction([](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, "MMS.Drives", &h), 0);
      // Columns that aren't set stay null. Column 11, the kilobyte count, is one of them, so it
      // reads "-" until something is logged.
      ColumnVector row[MMS_DRIVE_COLUMNS] = {};
      unsigned char date[6];
      row[0] = localdb::Str("LIBR");
      row[1] = localdb::Str("R1");
      row[3] = localdb::Int32(8);
      row[4] = localdb::Int32(0);
      row[6] = Date(date, kWhen);
      row[7] = localdb::Str("ADMIN1");
      row[8] = localdb::Int32(1);
      row[10] = localdb::Int32(1);
      row[12] = localdb::Str("OLDCLIENT");
      row[13] = localdb::Str("VOL001");
      row[14] = tbInt64Column(0, 0);
      row[15] = tbInt64Column(0, 0);
      row[17] = localdb::Str("500507630F0A1B2C");
      row[18] = localdb::Str("SN-4711");
      ASSERT_EQ(tbInsert(h, row), 0);
    });
  }
  void TearDown() override {
    mmstest::DestroyLibrariesWhenRunning();
    // Takes the replaced lock routine out again, so that it doesn't reach later tests.
    mm::SetNeighboursForTest(nullptr);
    admtest::AdmDbFixture::TearDown();
  }

  // Columns 11 (kilobytes), 12 (allocated to) and 13 (owner volume) of the
  // row, "-" for null.
  static std::vector<std::string> RowColumns() {
    std::vector<std::string> out;
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, "MMS.Drives", &h), 0);
      ColumnVector row[MMS_DRIVE_COLUMNS] = {};
      // The first two columns are the key on the way in; the fetch fills in the others.
      row[0] = localdb::Str("LIBR");
      row[1] = localdb::Str("R1");
      char buffer[TB_ROW_BUFFER_SIZE];
      ASSERT_EQ(tbFetch(h, row, buffer, sizeof buffer), 0);
      // The values are copied into strings here because the fetched columns may point into the
      // local buffer. Text columns are built from pointer and length, not read up to a zero byte.
      out.push_back(row[11].type == TB_COL_NULL ? "-" : std::to_string(tbIntColumn(row[11], 0)));
      for (int i : {12, 13})
        out.push_back(row[i].type == TB_COL_NULL
                          ? "-"
                          : std::string(static_cast<const char*>(row[i].pointer), row[i].value));
    });
    return out;
  }

  MmsLibDesc* lib_ = nullptr;
  MmsDriveDesc* drive_ = nullptr;
};

TEST_F(DriveRows, KilobytesReachingTheCleaningFrequencyMarkTheDriveDueForCleaning) {
  drive_->cleanFreq = 1;  // one gigabyte
  // One kilobyte below the limit of 1 x 1048576. The row's count was null before and now holds the
  // same number as the descriptor.
  ASSERT_EQ(MmsLogBytesProcessed(drive_, 1048575), 0);
  EXPECT_EQ(drive_->bytesProc, 1048575);
  EXPECT_EQ(drive_->needsClean, 0);
  EXPECT_EQ(RowColumns()[0], "1048575");
  // 1048575 + 1 = 1048576: reaching the limit is enough, it needn't be passed.
  const std::string said = dbtest::ConsoleDuring([&] { ASSERT_EQ(MmsLogBytesProcessed(drive_, 1), 0); });
  EXPECT_EQ(drive_->bytesProc, 1048576);
  EXPECT_EQ(drive_->needsClean, 1);
  EXPECT_NE(said.find("BQX8914W"), std::string::npos) << said;
  // Resets the descriptor and the row together; a count left in either would make the two
  // disagree.
  MmsClearCleaningReq(drive_);
  EXPECT_EQ(drive_->needsClean, 0);
  EXPECT_EQ(drive_->bytesProc, 0);
  EXPECT_EQ(RowColumns()[0], "0");
  EXPECT_EQ(UpdateBytesProcessed("NODRIVE", "LIBR", 5, nullptr), MMS_RC_INTERNAL);
}

TEST_F(DriveRows, TheOwnerRecordRewritesOrNullsTheAllocationColumns) {
  EXPECT_EQ(RowColumns(), (std::vector<std::string>{"-", "OLDCLIENT", "VOL001"}));
  std::snprintf(drive_->allocatedTo, sizeof drive_->allocatedTo, "CLIENTA");
  std::snprintf(drive_->ownerVolume, sizeof drive_->ownerVolume, "VOL002");
  ASSERT_EQ(MmsRecordSharedDriveOwner(drive_), 0);
  EXPECT_EQ(RowColumns(), (std::vector<std::string>{"-", "CLIENTA", "VOL002"}));
  // An empty client name means that nobody owns the drive. Both columns become null, although the
  // descriptor's owner volume still says VOL002.
  drive_->allocatedTo[0] = '\0';
  ASSERT_EQ(MmsRecordSharedDriveOwner(drive_), 0);
  EXPECT_EQ(RowColumns(), (std::vector<std::string>{"-", "-", "-"}));
}

TEST_F(DriveRows, SerialAndWorldwideNameComeFromTheRow) {
  InTransaction([](tmTxnDesc* t) {
    char text[65] = "x";
    ASSERT_EQ(MmsGetDriveSerial(t, "LIBR", "R1", text), 0);
    EXPECT_STREQ(text, "SN-4711");
    ASSERT_EQ(MmsGetDriveWWN(t, "LIBR", "R1", text), 0);
    EXPECT_STREQ(text, "500507630F0A1B2C");
    EXPECT_NE(MmsGetDriveSerial(t, "LIBR", "NODRIVE", text), 0);
  });
}

}  // namespace

namespace {

TEST_F(DriveRows, TheSharedLibrarysDrivesAreListedFromTheRows) {
  // Comes from PK_ALLOC because smFreeLibDesc releases it at the end, and is cleared so that the
  // drive chain starts out empty.
  auto* description = static_cast<SmLibDesc*>(PK_ALLOC(sizeof(SmLibDesc)));
  ASSERT_NE(description, nullptr);
  std::memset(description, 0, sizeof *description);
  void* d = description;
  ASSERT_EQ(MmsQuerySharedLibDrives("LIBR", &d), 0);
  ASSERT_NE(description->drives, nullptr);
  EXPECT_STREQ(description->drives->name, "R1");
  EXPECT_EQ(description->drives->online, 1);
  EXPECT_EQ(description->drives->element, 0);
  EXPECT_STREQ(description->drives->attr3, "OLDCLIENT");
  EXPECT_EQ(description->drives->next, nullptr);
  // An unknown library isn't an error: the answer is 0 and no drive is added to the list from the
  // first query.
  ASSERT_EQ(MmsQuerySharedLibDrives("NOLIB", &d), 0);
  EXPECT_EQ(description->drives->next, nullptr);
  smFreeLibDesc(description);
}

}  // namespace

namespace {

TEST_F(DriveRows, CleanDriveRunsAsAProcessOfSCSILibrariesOnly) {
  // A successful clean request starts a process, so the process table has to exist first.
  ASSERT_EQ(procInit(), 0);
  for (const auto& [name, type] : {std::pair<const char*, int>{"LIBR", MMS_LIBTYPE_SCSI}, {"LIBM", MMS_LIBTYPE_MANUAL}}) {
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, "MMS.Libraries", &h), 0);
      ColumnVector row[MMS_LIB_COLUMNS] = {};
      unsigned char date[6];
      row[0] = localdb::Str(name);
      row[1] = localdb::Int32(type);
      row[5] = Date(date, kWhen);
      row[6] = localdb::Str("ADMIN1");
      ASSERT_EQ(tbInsert(h, row), 0);
    });
  }
  struct Case {
    const char* library;
    const char* drive;
    int rc;
    int libType;
  };
  // The type comes back even when the request is refused, and is -1 if the library doesn't exist.
  // LIBM has no drive R1 and still gets "not supported", so the library type is tested before the
  // drive.
  const Case cases[] = {{"NOLIB", "R1", MMS_RC_NO_LIBRARY, -1},
                        {"LIBM", "R1", MMS_RC_NOT_SUPPORTED, MMS_LIBTYPE_MANUAL},
                        {"LIBR", "NODRIVE", MMS_RC_NO_DRIVE, MMS_LIBTYPE_SCSI}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.library);
    InTransaction([&](tmTxnDesc* t) {
      // Start values that differ from the expected ones, so that a result the routine doesn't
      // write is noticed.
      int libType = -2;
      int32_t number = -1;
      EXPECT_EQ(MmsCleanDrive(t, "Clean Drive", c.library, &libType, c.drive, &number), c.rc);
      EXPECT_EQ(libType, c.libType);
      EXPECT_EQ(number, 0);
    });
  }
  int32_t number = 0;
  const std::string said = dbtest::ConsoleDuring([&] {
    InTransaction([&](tmTxnDesc* t) {
      int libType = -1;
      EXPECT_EQ(MmsCleanDrive(t, "Clean Drive", "LIBR", &libType, "R1", &number), 0);
    });
  });
  EXPECT_GT(number, 0);
  EXPECT_NE(said.find("BQX8904I"), std::string::npos) << said;
  for (int i = 0; i < 3000 && procIsActive(number) != 0; ++i) pkDelayThread(10);
  EXPECT_EQ(procIsActive(number), 0);
  // The library reference is waited for separately, as it may be given back at another moment than
  // the process ends. It is read under the mutex, and both waits are bounded. TearDown destroys
  // the library, so nothing may refer to it by then.
  for (int i = 0; i < 3000; ++i) {
    MmsLockMutex();
    const int references = lib_->referenceCount;
    MmsUnlockMutex();
    if (references == 0) break;
    pkDelayThread(10);
  }
  EXPECT_EQ(lib_->referenceCount, 0);
}

}  // namespace

namespace {

TEST_F(DrivePoll, TheCleaningProcessShowsItsDriveAndItsCancellation) {
  MmsDriveDesc* d = LibraryWithDrive("LIBQ", MMS_LIBTYPE_SCSI);
  ASSERT_NE(d, nullptr);
  // Built by hand with no process behind it: the status and cancel routines work on the request
  // alone, so it needs a library, a drive name and a live mutex.
  MmsCleanReq request{};
  request.library = d->library;
  std::snprintf(request.drive, sizeof request.drive, "D1");
  pkCreateMutex(&request.mutex);
  std::vector<char> status(PROC_STATUS_SIZE);
  char expected[OUT_MAX_MESSAGE + 1];
  ASSERT_EQ(QueryCleanProc(1, &request, status.data()), 0);
  outFmtMsgf(expected, 8906, "D1", "LIBQ");
  EXPECT_STREQ(status.data(), expected);
  // Compares with the plain name too, since the expected text comes from the same formatter and
  // could lack the drive in the same way.
  EXPECT_NE(std::string(status.data()).find("D1"), std::string::npos);
  // Cancelling just sets the flag in the request; the next status query sees it and changes from
  // message 8906 to 8909.
  ASSERT_EQ(CancelCleanProc(1, &request, "ADMIN"), 0);
  EXPECT_EQ(request.cancel, 1);
  ASSERT_EQ(QueryCleanProc(1, &request, status.data()), 0);
  outFmtMsgf(expected, 8909, "D1", "LIBQ");
  EXPECT_STREQ(status.data(), expected);
  pkDestroyMutex(&request.mutex);
}

}  // namespace
