// The check-in, check-out, label and audit processes over a real
// server-role catalogue: the rules each command checks against the library
// type before a process starts (as tables), the descriptors the library
// type's slots receive, the start and end messages, the query and cancel
// callbacks, the reservations and the library references. The library
// types' workers are in-process doubles in the slots of the vector.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/out.h"
#include "kernel/proc.h"
#include "kernel/tm.h"
#include "library/mm.h"
#include "library/mm_int.h"
#include "library/mms_cmd.h"
#include "storage/ss_int.h"
#include "table/tb.h"
#include "tests/command/adm_db_fixture.h"
#include "tests/command/command_output.h"
#include "tests/database/db_test_support.h"
#include "tests/kernel/opt_test_support.h"
#include "tests/kernel/out_test_support.h"
#include "tests/library/mms_command_support.h"
#include "tests/support/process.h"
#include "tests/library/mms_lib_fixture.h"

namespace {

using localdb::Int32;

// What the library type's slots were handed, and how they answer.
struct LibraryTypeDoubleForTest {
  // Guards the fields below, which the slots write on process threads. The tests read them without
  // it, but only once Settled has shown that the processes are done.
  std::mutex mutex;
  std::condition_variable changed;
  // What a slot returns. It decides the end message of the process and not the return code of the
  // command, which has answered by then.
  int answer = 0;
  int count = 0;         // check-in count / labels written
  bool holdForOperator = false;  // raise an operator request and wait for its end
  bool opRequestEnded = false;
  // One entry for each slot entered, so an empty list proves that a command was refused before its
  // process did any work.
  std::vector<std::string> calls;
  // Plain copies of the descriptors the processes passed in. The pointers inside still belong to
  // the process, so whatever lies behind them, such as the length of a range, is noted separately
  // while the slot runs.
  MmsCheckinReq checkin{};
  MmsCheckoutReq checkout{};
  MmsLabelReq label{};
  int auditCheckLabel = -1;
  bool rangeWasCopied = false;
  // -1 means that the slot was given no range, which differs from a range with an empty list.
  int rangeCount = -1;
  // SetUp does not reset this one; a test that depends on it sets it to -1 before the command.
  int checkoutRangeCount = -1;
  int reservedDuring = -1;  // whether the named volume was reserved while the slot ran
};
// One object serves the whole run, because the slots are plain function pointers and can carry no
// state of their own. What one test leaves in it is seen by the next unless SetUp resets it.
LibraryTypeDoubleForTest& Type() {
  static LibraryTypeDoubleForTest t;
  return t;
}
// The address of the range a test passes in, for comparison in the check-in slot. The test sets it
// before the process starts and clears it before the range goes out of scope.
const VolRange* gGivenRange = nullptr;

// Takes and releases the mutex by itself. The slots call it before they lock, since a std::mutex
// must not be locked twice by one thread.
void Called(const char* what) {
  std::lock_guard<std::mutex> g(Type().mutex);
  Type().calls.push_back(what);
}

// Raises an operator request for the process and waits until it ends.
void WaitForOperator(void* waiter, MmsLibDesc* lib) {
  // The waiter is the process's own descriptor, the same pointer that the cancel callback of the
  // process receives, so the callback has what it needs to find this request.
  OpRequest* request = nullptr;
  MmsLockMutex();
  ASSERT_EQ(OpReqStart(11, 8, 0, "", 0, 1, 60, 0, nullptr, lib, waiter, &request), 0);
  while (request->cancelled == 0) pkWaitCondition(&request->wakeCondition, &MmsGetGlobals()->mutex);
  OpReqStop(request);
  MmsUnlockMutex();
  // Locked only after the global mutex has been given up, so the two are not held together here.
  std::lock_guard<std::mutex> g(Type().mutex);
  Type().opRequestEnded = true;
}

// Records the request, waits for an operator if the test asks for it, then reports the test's
// count and answer as a real check-in worker would.
int CheckinDoubleForTest(MmsCheckinReq* r) {
  Called("checkin");
  {
    // The inner block ends the lock before WaitForOperator, which takes the same mutex when it
    // finishes; a lock held across that call would block the thread on itself.
    std::lock_guard<std::mutex> g(Type().mutex);
    Type().checkin = *r;
    // True only when a range arrived and it is another object than the test's.
    Type().rangeWasCopied = r->range != nullptr && r->range != gGivenRange;
    Type().rangeCount = r->range != nullptr ? r->range->listCount : -1;
    // A search names no volume, so there is nothing to look up. For a named one the reservation
    // has to be read here, as it is gone again once the process has ended.
    Type().reservedDuring = r->search == 0 ? MmsVolumeIsReserved(r->library->name, r->volume) : -1;
  }
  if (Type().holdForOperator) WaitForOperator(r, r->library);
  // The count sits in the descriptor that the query callback may read at the same time from
  // another thread, so it is changed under the descriptor's own mutex.
  pkAcquireMutex(&r->mutex);
  r->checkedIn = Type().count;
  pkReleaseMutex(&r->mutex);
  return Type().answer;
}
// Never waits for an operator, so one lock can cover the whole body.
int CheckoutDoubleForTest(MmsCheckoutReq* r) {
  Called("checkout");
  std::lock_guard<std::mutex> g(Type().mutex);
  Type().checkout = *r;
  Type().checkoutRangeCount = r->range != nullptr ? r->range->listCount : -1;
  // A checkout by list arrives with an empty volume name, and the field stays at -1 for it.
  Type().reservedDuring = r->volume[0] != '\0' ? MmsIsReservedCheckInOut(r->library->name, r->volume) : -1;
  return Type().answer;
}
int LabelDoubleForTest(MmsLabelReq* r) {
  Called("label");
  {
    std::lock_guard<std::mutex> g(Type().mutex);
    Type().label = *r;
  }
  if (Type().holdForOperator) WaitForOperator(r, r->library);
  pkAcquireMutex(&r->mutex);
  r->labelled = Type().count;
  // One more than the labelled count, so that the two numbers of the end message cannot be mixed
  // up unnoticed: a count of 2 must show as 2 labelled and 3 processed.
  r->handled = Type().count + 1;
  pkReleaseMutex(&r->mutex);
  return Type().answer;
}
int AuditDoubleForTest(MmsAuditReq* r) {
  Called("audit");
  std::lock_guard<std::mutex> g(Type().mutex);
  Type().auditCheckLabel = r->checkLabel;
  return Type().answer;
}

class MmsProcesses : public admtest::AdmDbFixture {
 protected:
  // The order matters: the process layer comes first, then the catalogue tables, the
  // media-management block and the slots, and last the libraries, whose rows need the tables and
  // whose descriptors go into the global list.
  void SetUp() override {
    admtest::AdmDbFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(procInit(), 0);
    InTransaction([](tmTxnDesc* t) { ASSERT_EQ(MmsInstall(t), 0); });
    ASSERT_EQ(MmsInitPart1(1), 0);
    mm::MmsNeighbourVector v = mm::DefaultNeighbours();
    // Answers 0 and locks nothing, so the commands run here without that lock.
    v.lockUniverse = [](tmTxnDesc*, int) { return 0; };
    mm::SetNeighboursForTest(&v);
    {
      // The fields are reset one by one because the object holds a mutex and a condition variable
      // and so cannot be assigned a fresh value.
      std::lock_guard<std::mutex> g(Type().mutex);
      Type().answer = 0;
      Type().count = 0;
      Type().holdForOperator = false;
      Type().opRequestEnded = false;
      Type().calls.clear();
      Type().auditCheckLabel = -1;
      Type().rangeWasCopied = false;
      Type().rangeCount = -1;
      Type().reservedDuring = -1;
    }
    // The four slots set below are the only ones filled; the rest stay null, so a test in this
    // fixture must not lead a process into another slot.
    MmsLibCallVector row{};
    row.CheckinVolume = CheckinDoubleForTest;
    row.CheckoutVolume = CheckoutDoubleForTest;
    row.LabelVolume = LabelDoubleForTest;
    row.Audit = AuditDoubleForTest;
    for (int type : {MMS_LIBTYPE_MANUAL, MMS_LIBTYPE_SCSI, MMS_LIBTYPE_661X, MMS_LIBTYPE_ACSLS})
      MmsSetLibRowForTest(type, &row);
    AddLibrary("LSCSI", MMS_LIBTYPE_SCSI, true);
    AddLibrary("L661", MMS_LIBTYPE_661X, true);
    AddLibrary("LACS", MMS_LIBTYPE_ACSLS, true);
    AddLibrary("LMAN", MMS_LIBTYPE_MANUAL, true);
    // The one library without a drive row, for the rules that refuse a library without drives.
    AddLibrary("LBARE", MMS_LIBTYPE_SCSI, false);
  }
  void TearDown() override {
    // Goes over every type number and not just the four that were set, then the libraries are
    // destroyed while the base fixture is still up.
    for (int t = 0; t < MMS_LIB_TYPES; ++t) MmsSetLibRowForTest(t, nullptr);
    mmstest::DestroyLibrariesWhenRunning();
    mm::SetNeighboursForTest(nullptr);
    admtest::AdmDbFixture::TearDown();
  }

  // A library row and descriptor, with a drive row when `drive`.
  void AddLibrary(const char* name, int libType, bool drive) {
    // The library is made twice, as catalogue rows and as a descriptor in memory, because the
    // commands under test look at both.
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, "MMS.Libraries", &h), 0);
      ColumnVector row[MMS_LIB_COLUMNS] = {};
      row[0] = tbStringColumn(name);
      row[1] = Int32(libType);
      ASSERT_EQ(tbInsert(h, row), 0);
      // Leaves only the lambda: the library row stands, and the descriptor is still created below.
      if (!drive) return;
      ASSERT_EQ(tbOpen(t, "MMS.Drives", &h), 0);
      ColumnVector d[MMS_DRIVE_COLUMNS] = {};
      d[0] = tbStringColumn(name);
      d[1] = tbStringColumn("DRV1");
      d[3] = Int32(8);
      ASSERT_EQ(tbInsert(h, d), 0);
    });
    MmsLibAttribs attribs{};
    attribs.libType = libType;
    MmsLibDesc* lib = nullptr;
    ASSERT_EQ(MmsCreateLibDesc(name, static_cast<int>(std::strlen(name)), &attribs, 0, &lib), 0);
    // Type and online state are set before the descriptor enters the list, where other threads can
    // find it from then on.
    lib->libType = libType;
    lib->online = 1;
    MmsLockMutex();
    MmsInsertIntoLibList(lib);
    MmsUnlockMutex();
  }
  // The pointer is used after the mutex is given up, which holds because the libraries stay in
  // place until TearDown.
  static MmsLibDesc* Lib(const char* name) {
    MmsLockMutex();
    MmsLibDesc* lib = MmsFindLibDesc(name, 0);
    MmsUnlockMutex();
    return lib;
  }
  // Makes a name count as a storage pool volume, which a scratch check-in refuses with 181 and a
  // label with 211.
  static void SeedPoolVolume(const char* volume) {
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, kSsVolumeNames, &h), 0);
      ColumnVector row[6] = {};
      row[0] = tbStringColumn(volume);
      row[1] = Int32(33);
      row[2] = Int32(1);
      row[3] = Int32(SS_STRATEGY_SEQ);
      ASSERT_EQ(tbInsert(h, row), 0);
    });
  }

 public:
  // Until every reference on the libraries is given back (the process
  // threads give theirs back last), within 30 seconds.
  static bool Settled() {
    // 3000 rounds of 10 milliseconds make up the 30 seconds. A command that started nothing passes
    // on the first round, and one that was refused but kept a reference fails here.
    for (int i = 0; i < 3000; ++i) {
      int references = 0;
      MmsLockMutex();
      for (MmsLibDesc* lib = MmsGetGlobals()->libHead; lib != nullptr; lib = lib->next)
        references += lib->referenceCount;
      MmsUnlockMutex();
      if (references == 0) return true;
      // Sleeps without the mutex, as the process threads need it to give their references back.
      pkDelayThread(10);
    }
    return false;
  }
  // Runs `start` in a committed (or, failing, aborted) transaction and
  // waits for the process it started; the console text of both.
  static std::string Run(const std::function<int(tmTxnDesc*)>& start, int* rc) {
    // The wait lies inside the captured stretch, so the end message that the process thread writes
    // after the command has returned is part of the text.
    return dbtest::ConsoleDuring([&] {
      tmTxnDesc* t = nullptr;
      ASSERT_EQ(tmBeginNamed(__FILE__, __LINE__, &t), TM_OK);
      *rc = start(t);
      // The transaction is over before the wait begins, so nothing it holds can keep the process
      // from finishing.
      if (*rc == 0) tmEnd(t);
      else tmAbort(t);
      EXPECT_TRUE(Settled());
    });
  }
  static bool Has(const std::string& text, const char* id) { return text.find(id) != std::string::npos; }
};

// ---------------------------------------------------------------------------
// The rules before a process starts
// ---------------------------------------------------------------------------

TEST_F(MmsProcesses, CheckinRulesRefuseBeforeAnyProcessStarts) {
  ASSERT_EQ(MmsCreateInvEntry("LSCSI", "HERE01", 1, nullptr, 0, nullptr, 0, ""), 0);
  SeedPoolVolume("POOL01");
  // The last argument is the kind of use: 0 is a check-in and 4 a mount. The same clash is
  // answered with 198 for the first and 180 for the second.
  ASSERT_EQ(MmsReserveLibVolume("LSCSI", "BUSYCI", 0), 0);
  ASSERT_EQ(MmsReserveLibVolume("LSCSI", "BUSYMT", 4), 0);
  VolRange list{};
  list.list = AddString("VOL001", nullptr);
  list.listCount = 1;
  // The search flag picks the function that is called; the volume is used only by the named form
  // and is empty in the search rows.
  struct Case {
    const char* what;
    bool search;
    const char* library;
    const char* volume;
    int status, checkLabel, barcode, bulk;
    const char* owner;
    const VolRange* range;
    int rc;
  };
  // Each row is built to run into one rule. HERE01 with status 1 is refused as already in the
  // inventory (178), while POOL01 with status 0 is refused as a pool volume (181) although the
  // inventory has no row for it.
  const Case cases[] = {
      {"manual library", false, "LMAN", "VOL1", 1, 1, 0, 0, "", nullptr, MMS_RC_NOT_SUPPORTED},
      {"cleaner in a 661X library", false, "L661", "CLN1", 2, 0, 0, 0, "", nullptr, MMS_RC_NOT_SUPPORTED},
      {"barcode in a 661X library", true, "L661", "", 0, 0, 1, 0, "", nullptr, MMS_RC_NOT_SUPPORTED},
      {"search without label checking", true, "LSCSI", "", 0, 0, 0, 0, "", nullptr, 3},
      {"search with an owner", true, "LSCSI", "", 1, 1, 0, 0, "SRV2", nullptr, MMS_RC_NOT_SUPPORTED},
      {"list without barcodes", true, "LSCSI", "", 0, 1, 0, 0, "", &list, MMS_RC_NOT_SUPPORTED},
      {"bulk without label checking", true, "LSCSI", "", 0, 0, 0, 1, "", nullptr, MMS_RC_NOT_SUPPORTED},
      {"library without drives", false, "LBARE", "VOL1", 0, 1, 0, 0, "", nullptr, 174},
      {"no such library", false, "NOLIB", "VOL1", 0, 1, 0, 0, "", nullptr, MMS_RC_NO_LIBRARY},
      {"scratch of a pool volume", false, "LSCSI", "POOL01", 0, 1, 0, 0, "", nullptr, 181},
      {"already in the inventory", false, "LSCSI", "HERE01", 1, 1, 0, 0, "", nullptr, 178},
      {"unknown owner", false, "LSCSI", "VOL2", 1, 1, 0, 0, "NOSUCHSRV", nullptr, 231},
      {"held by a check-in", false, "LSCSI", "BUSYCI", 0, 1, 0, 0, "", nullptr, 198},
      {"held by a mount", false, "LSCSI", "BUSYMT", 0, 1, 0, 0, "", nullptr, 180},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int rc = -1;
    int libType = -2;
    // Starts at -1 so that the 0 expected below must have been written by the refused command.
    int32_t number = -1;
    const std::string said = Run(
        [&](tmTxnDesc* t) {
          if (c.search)
            return MmsAutoCheckinVolume(t, "Checkin LibVolume", c.library, c.status, 998, 60, 0, c.checkLabel,
                                        c.barcode, c.bulk, &libType, &number, c.range, c.owner);
          return MmsManualCheckinVolume(t, "Checkin LibVolume", c.library, c.volume, c.status, 998, 60, 10, 0,
                                        c.checkLabel, c.owner, &libType, &number);
        },
        &rc);
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(number, 0);
    // Compares two truth values, so it asks for the message in the row that answers 3 and also for
    // its absence in all the others.
    EXPECT_EQ(Has(said, "BQX8773E"), c.rc == 3) << said;
    EXPECT_FALSE(Has(said, "BQX8422I")) << said;
  }
  EXPECT_TRUE(Type().calls.empty());
  // Only the two reservations made above are held.
  EXPECT_EQ(MmsVolumeIsReserved("LSCSI", "VOL1"), 0);
  EXPECT_EQ(MmsVolumeIsReserved("LSCSI", "VOL2"), 0);
  // These two were reserved by the test and not by a command, so the test has to give them back.
  MmsReleaseLibVolume("LSCSI", "BUSYCI");
  MmsReleaseLibVolume("LSCSI", "BUSYMT");
  // One call frees the array together with its names.
  PK_FREE(list.list);
}

TEST_F(MmsProcesses, CheckoutLabelAndAuditRulesRefuseBeforeAnyProcessStarts) {
  ASSERT_EQ(MmsCreateInvEntry("LSCSI", "HERE01", 1, nullptr, 0, nullptr, 0, ""), 0);
  SeedPoolVolume("POOL01");
  VolRange list{};
  list.list = AddString("VOL001", nullptr);
  list.listCount = 1;
  struct Case {
    const char* what;
    // The commands take different arguments, so each row wraps its own call and hands back the
    // library type and the process number in a common form.
    std::function<int(tmTxnDesc*, int*, int32_t*)> call;
    int rc;
  };
  // The lambdas capture by reference, so the list above must live until the loop has run them all.
  const std::vector<Case> cases = {
      {"checkout of a list in a SCSI library",
       [&](tmTxnDesc* t, int* type, int32_t* n) {
         // Checkout and audit report the process number through an int, label through an int32_t;
         // the local bridges the two.
         int p = 0;
         int rc = MmsCheckoutVolume(t, "CHECKOUT LIBVOLUME", "LSCSI", nullptr, 0, 1, 1, 0, type, &p, &list, nullptr);
         *n = p;
         return rc;
       },
       MMS_RC_NOT_SUPPORTED},
      {"checkout of a volume not in the inventory",
       [&](tmTxnDesc* t, int* type, int32_t* n) {
         int p = 0;
         int rc = MmsCheckoutVolume(t, "CHECKOUT LIBVOLUME", "LSCSI", "GONE01", 0, 1, 1, 0, type, &p, nullptr, nullptr);
         *n = p;
         return rc;
       },
       179},
      {"checkout in a manual library",
       [&](tmTxnDesc* t, int* type, int32_t* n) {
         int p = 0;
         // HERE01 is in the inventory of LSCSI and not of LMAN, yet the answer is not 179: the
         // library type is checked before the volume.
         int rc = MmsCheckoutVolume(t, "CHECKOUT LIBVOLUME", "LMAN", "HERE01", 0, 1, 1, 0, type, &p, nullptr, nullptr);
         *n = p;
         return rc;
       },
       MMS_RC_NOT_SUPPORTED},
      {"label with check-in in a manual library",
       [&](tmTxnDesc* t, int* type, int32_t* n) {
         // The ninth argument asks for the check-in. In the rows below the eighth asks for a
         // search and the tenth for bulk.
         return MmsLabelVolume(t, "LABEL LIBVOLUME", "LMAN", "VOL1", 0, 0, 0, 0, 1, 0, 0, 998, type, n, nullptr);
       },
       158},
      {"label source in a 661X library",
       [&](tmTxnDesc* t, int* type, int32_t* n) {
         return MmsLabelVolume(t, "LABEL LIBVOLUME", "L661", nullptr, 0, 1, 1, 1, 0, 0, 0, 998, type, n, nullptr);
       },
       158},
      {"search without label source",
       [&](tmTxnDesc* t, int* type, int32_t* n) {
         return MmsLabelVolume(t, "LABEL LIBVOLUME", "LSCSI", nullptr, 0, 0, 0, 1, 0, 0, 0, 998, type, n, nullptr);
       },
       210},
      {"bulk outside a SCSI library",
       [&](tmTxnDesc* t, int* type, int32_t* n) {
         // The same library and volume as in the check-in row, but bulk is refused with the
         // general code and not with 158.
         return MmsLabelVolume(t, "LABEL LIBVOLUME", "LMAN", "VOL1", 0, 0, 0, 0, 0, 1, 0, 998, type, n, nullptr);
       },
       MMS_RC_NOT_SUPPORTED},
      {"label in a library without drives",
       [&](tmTxnDesc* t, int* type, int32_t* n) {
         return MmsLabelVolume(t, "LABEL LIBVOLUME", "LBARE", "VOL1", 0, 0, 0, 0, 0, 0, 0, 998, type, n, nullptr);
       },
       174},
      {"label of a pool volume",
       [&](tmTxnDesc* t, int* type, int32_t* n) {
         return MmsLabelVolume(t, "LABEL LIBVOLUME", "LSCSI", "POOL01", 0, 0, 0, 0, 0, 0, 0, 998, type, n, nullptr);
       },
       211},
      {"label with check-in of a volume in the inventory",
       [&](tmTxnDesc* t, int* type, int32_t* n) {
         return MmsLabelVolume(t, "LABEL LIBVOLUME", "LSCSI", "HERE01", 0, 0, 0, 0, 1, 0, 0, 998, type, n, nullptr);
       },
       178},
      {"audit of a manual library",
       [&](tmTxnDesc* t, int* type, int32_t* n) {
         int p = 0;
         int rc = MmsAuditLib(t, "AUDIT LIBRARY", "LMAN", type, &p, MMS_AUDIT_CHECKLABEL_YES);
         *n = p;
         return rc;
       },
       MMS_RC_NOT_SUPPORTED},
      {"audit of no library",
       [&](tmTxnDesc* t, int* type, int32_t* n) {
         int p = 0;
         int rc = MmsAuditLib(t, "AUDIT LIBRARY", "NOLIB", type, &p, MMS_AUDIT_CHECKLABEL_YES);
         *n = p;
         return rc;
       },
       MMS_RC_NO_LIBRARY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int rc = -1, libType = -2;
    int32_t number = -1;
    Run([&](tmTxnDesc* t) { return c.call(t, &libType, &number); }, &rc);
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(number, 0);
    // A refused command must leave no reservation behind, whichever rule stopped it. The two names
    // are those most rows use.
    EXPECT_EQ(MmsVolumeIsReserved("LSCSI", "HERE01"), 0);
    EXPECT_EQ(MmsVolumeIsReserved("LMAN", "VOL1"), 0);
  }
  EXPECT_TRUE(Type().calls.empty());
  PK_FREE(list.list);
}

// ---------------------------------------------------------------------------
// Processes that run
// ---------------------------------------------------------------------------

TEST_F(MmsProcesses, ACheckinSearchRunsWithItsOwnCopyOfTheListAndCountsWhatCameIn) {
  VolRange list{};
  // AddString appends and returns the list to use from then on, so this reads VOL001, VOL002, and
  // freeing the outer result is enough.
  list.list = AddString("VOL002", AddString("VOL001", nullptr));
  list.listCount = 2;
  gGivenRange = &list;
  // The slot will report three volumes although the list names two; the end message must follow
  // the slot's count and not the list.
  Type().count = 3;
  int rc = -1, libType = -1;
  int32_t number = 0;
  std::string said = Run(
      [&](tmTxnDesc* t) {
        // A mount wait of 25 is passed, but the bulk argument is 0, so the descriptor must arrive
        // with 0. Label checking is off, which a search allows here because barcodes are on.
        return MmsAutoCheckinVolume(t, "Checkin LibVolume", "LSCSI", 0, 998, 25, 0, 0, 1, 0, &libType, &number,
                                    &list, "");
      },
      &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_GT(number, 0);
  EXPECT_EQ(libType, MMS_LIBTYPE_SCSI);
  // The command name was passed in mixed case and appears in capitals in the message.
  EXPECT_TRUE(Has(said, "BQX8422I CHECKIN LIBVOLUME for library LSCSI started as process")) << said;
  EXPECT_TRUE(Has(said, "BQX8431I")) << said;
  EXPECT_TRUE(Has(said, "3 volumes were checked in")) << said;
  EXPECT_EQ(Type().checkin.search, 1);
  EXPECT_EQ(Type().checkin.mountWait, 0);  // no operator waits without BULK
  EXPECT_EQ(Type().checkin.barcode, 1);
  EXPECT_EQ(Type().checkin.devType, 998);
  // The process goes on after the command has returned, when the caller may free its range, so it
  // must work on a copy.
  EXPECT_TRUE(Type().rangeWasCopied);
  EXPECT_EQ(Type().rangeCount, 2);
  EXPECT_EQ(procIsActive(number), 0);
  gGivenRange = nullptr;
  PK_FREE(list.list);

  // One named volume whose check-in fails: reserved while it runs, released after.
  Type().answer = 176;
  said = Run(
      [&](tmTxnDesc* t) {
        return MmsManualCheckinVolume(t, "CHECKIN LIBVOLUME", "LSCSI", "NEW01", 2, 998, 5, 40, 0, 0, "", &libType,
                                      &number);
      },
      &rc);
  // The start itself succeeded, so the command answers 0; the 176 from the slot shows only in the
  // process's end message.
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(Type().reservedDuring, 1);
  EXPECT_EQ(Type().checkin.status, 2);
  EXPECT_EQ(Type().checkin.cleanings, 40);
  EXPECT_EQ(Type().checkin.mountWait, 5);
  EXPECT_STREQ(Type().checkin.volume, "NEW01");
  EXPECT_TRUE(Has(said, "BQX8426E")) << said;
  EXPECT_EQ(MmsVolumeIsReserved("LSCSI", "NEW01"), 0);
}

TEST_F(MmsProcesses, CheckoutOfANamedVolumeReservesItAndReportsTheEnd) {
  // Without this row the checkout would be refused with 179 before a process starts.
  ASSERT_EQ(MmsCreateInvEntry("LSCSI", "OUT01", 1, nullptr, 0, nullptr, 0, ""), 0);
  int rc = -1, libType = -1, number = 0;
  std::string said = Run(
      [&](tmTxnDesc* t) {
        return MmsCheckoutVolume(t, "CHECKOUT LIBVOLUME", "LSCSI", "OUT01", 1, 1, 0, 0, &libType, &number, nullptr,
                                 nullptr);
      },
      &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_TRUE(Has(said, "BQX8434I")) << said;
  EXPECT_TRUE(Has(said, "BQX8438I Volume OUT01 is checked out of library LSCSI.")) << said;
  EXPECT_EQ(Type().reservedDuring, 1);
  EXPECT_EQ(Type().checkout.status, 1);
  EXPECT_EQ(Type().checkout.force, 1);
  EXPECT_EQ(Type().checkout.remove, 0);
  EXPECT_EQ(MmsVolumeIsReserved("LSCSI", "OUT01"), 0);

  // A list in a library that takes lists: no volume is reserved, and the
  // CAP's components are kept whole.
  VolRange list{};
  list.list = AddString("OUT01", nullptr);
  list.listCount = 1;
  const MmsCapId cap{1, 12, 3};
  // A row of its own for LACS, since the one made above belongs to LSCSI.
  ASSERT_EQ(MmsCreateInvEntry("LACS", "OUT01", 1, nullptr, 0, nullptr, 0, ""), 0);
  said = Run(
      [&](tmTxnDesc* t) {
        return MmsCheckoutVolume(t, "CHECKOUT LIBVOLUME", "LACS", nullptr, 0, 1, 1, 1, &libType, &number, &list,
                                 &cap);
      },
      &rc);
  ASSERT_EQ(rc, 0);
  // The slot found the volume name empty, so there was no single volume to reserve; the names are
  // in the list.
  EXPECT_EQ(Type().reservedDuring, -1);
  EXPECT_EQ(Type().checkout.capGiven, 1);
  // The first component goes into the high byte and the second into the low one: 1 and 12 give 256
  // + 12 = 268.
  EXPECT_EQ(Type().checkout.capLsm, 1 << 8 | 12);
  EXPECT_EQ(Type().checkout.removeBulk, 1);
  EXPECT_FALSE(Has(said, "BQX8434I")) << said;
  PK_FREE(list.list);
}

TEST_F(MmsProcesses, CancellingALabelProcessEndsItsOperatorRequest) {
  Type().holdForOperator = true;
  Type().count = 2;
  int rc = -1, libType = -1;
  int32_t number = 0;
  // Does not go through Run, which would wait for the process to end before this test could cancel
  // it.
  std::string said = dbtest::ConsoleDuring([&] {
    tmTxnDesc* t = nullptr;
    ASSERT_EQ(tmBeginNamed(__FILE__, __LINE__, &t), TM_OK);
    rc = MmsLabelVolume(t, "Label LibVolume", "LSCSI", nullptr, 1, 1, 0, 1, 1, 0, 1, 998, &libType, &number, nullptr);
    tmEnd(t);
    ASSERT_EQ(rc, 0);
    // The request stands while the process waits.
    bool raised = false;
    // Polls for up to 30 seconds. The cancel has to arrive while the slot sits in its operator
    // wait, and a started process is no proof that it has got that far.
    for (int i = 0; i < 3000 && !raised; ++i) {
      MmsLockMutex();
      raised = MmsGetGlobals()->opReqHead != nullptr;
      MmsUnlockMutex();
      if (!raised) pkDelayThread(10);
    }
    ASSERT_TRUE(raised);
    std::vector<char> status(PROC_STATUS_SIZE);
    EXPECT_EQ(procCancelProcess(number, "ADMIN1"), 0);
    // The slot leaves its loop only when the operator request is marked cancelled, so the
    // references can reach 0 only if cancelling the process also ended that request.
    EXPECT_TRUE(Settled());
  });
  EXPECT_TRUE(Has(said, "BQX8799I LABEL LIBVOLUME for library LSCSI started as process")) << said;
  EXPECT_TRUE(Has(said, "was cancelled: 2 volumes labelled, 3 volumes processed")) << said;
  EXPECT_TRUE(Type().opRequestEnded);
  // The call passes no mount wait; the 60 is filled in by the command.
  EXPECT_EQ(Type().label.mountWait, 60);
  EXPECT_EQ(Type().label.checkinGiven, 1);
  EXPECT_EQ(Type().label.checkinStatus, 1);
  EXPECT_EQ(Type().label.overwrite, 1);
  MmsLockMutex();
  EXPECT_EQ(MmsGetGlobals()->opReqHead, nullptr);
  MmsUnlockMutex();
}

TEST_F(MmsProcesses, AuditEndsByTheLibraryTypesAnswer) {
  struct Case {
    int answer;
    int checkLabel;
    const char* message;
  };
  // The start succeeds in each row and only the end differs: an answer of 0 ends with 8461, 208
  // with 8447 and any failure like 183 with 8460.
  const Case cases[] = {{0, MMS_AUDIT_CHECKLABEL_YES, "BQX8461I"},
                        {208, MMS_AUDIT_CHECKLABEL_BARCODE, "BQX8447E"},
                        {183, MMS_AUDIT_CHECKLABEL_YES, "BQX8460E"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    Type().answer = c.answer;
    int rc = -1, libType = -1, number = 0;
    std::string said = Run(
        [&](tmTxnDesc* t) { return MmsAuditLib(t, "Audit Library", "LSCSI", &libType, &number, c.checkLabel); },
        &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_TRUE(Has(said, "BQX8457I AUDIT LIBRARY for library LSCSI started as process")) << said;
    EXPECT_TRUE(Has(said, c.message)) << said;
    // An audit by barcode reaches the slot with label checking 0, and a full one with 1.
    EXPECT_EQ(Type().auditCheckLabel, c.checkLabel == MMS_AUDIT_CHECKLABEL_BARCODE ? 0 : 1);
  }
}

// ---------------------------------------------------------------------------
// The query and cancel callbacks
// ---------------------------------------------------------------------------

TEST_F(MmsProcesses, QueriesTellWhatEachProcessDoesAndThatItIsBeingCancelled) {
  // No process runs in this test. The callbacks are called directly on descriptors built on the
  // stack, so each mutex that a process start would have made is created and destroyed by hand.
  MmsLibDesc* lib = Lib("LSCSI");
  ASSERT_NE(lib, nullptr);
  // Builds the expected text from the message number and its inserts, so the test checks the
  // choice of message and the order of its inserts and does not depend on the wording.
  auto expect = [](int number, auto... inserts) {
    char text[OUT_MAX_MESSAGE + 1];
    outFmtMsgf(text, number, inserts...);
    return std::string(text);
  };
  std::vector<char> status(PROC_STATUS_SIZE);
  // The buffer is shared by all queries, so the text is copied out into a string before the next
  // one overwrites it.
  auto query = [&](procQueryFunc q, void* r) {
    EXPECT_EQ(q(1, r, status.data()), 0);
    return std::string(status.data());
  };

  MmsCheckinReq in{};
  in.library = lib;
  std::strcpy(in.volume, "VOL1");
  pkCreateMutex(&in.mutex);
  EXPECT_EQ(query(QueryCheckinProc, &in), expect(8424, "VOL1", "LSCSI"));
  in.search = 1;
  EXPECT_EQ(query(QueryCheckinProc, &in), expect(8425, "LSCSI"));
  // The cancel leaves its mark in the descriptor. Switching the search flag afterwards therefore
  // shows both cancel texts, 8748 for a search and 8747 for a named volume.
  EXPECT_EQ(CancelCheckinProc(1, &in, "ADMIN1"), 0);
  EXPECT_EQ(query(QueryCheckinProc, &in), expect(8748, "LSCSI"));
  in.search = 0;
  EXPECT_EQ(query(QueryCheckinProc, &in), expect(8747, "VOL1", "LSCSI"));
  pkDestroyMutex(&in.mutex);

  MmsCheckoutReq out{};
  out.library = lib;
  std::strcpy(out.volume, "VOL1");
  pkCreateMutex(&out.mutex);
  EXPECT_EQ(query(QueryCheckoutProc, &out), expect(8436, "VOL1", "LSCSI"));
  EXPECT_EQ(CancelCheckoutProc(1, &out, "ADMIN1"), 0);
  // Checkout and audit share one cancel message and differ in the command name they insert.
  EXPECT_EQ(query(QueryCheckoutProc, &out), expect(9793, "CHECKOUT LIBVOLUME", "LSCSI"));
  pkDestroyMutex(&out.mutex);

  MmsLabelReq label{};
  label.library = lib;
  // Differs from the process number 1 that the callbacks are called with, so the 7 in the last
  // label text can only come from the descriptor.
  label.process = 7;
  label.labelled = 4;
  label.handled = 5;
  std::strcpy(label.volume, "VOL1");
  pkCreateMutex(&label.mutex);
  EXPECT_EQ(query(QueryLabelProc, &label), expect(8804, "VOL1", "LSCSI"));
  // With the search flag set the text carries the running count of labels, here 4, in place of a
  // volume name.
  label.search = 1;
  EXPECT_EQ(query(QueryLabelProc, &label), expect(8805, "LSCSI", 4));
  EXPECT_EQ(CancelLabelProc(1, &label, "ADMIN1"), 0);
  EXPECT_EQ(query(QueryLabelProc, &label), expect(8803, 7, "LSCSI", 4, 5));
  pkDestroyMutex(&label.mutex);

  MmsAuditReq audit{};
  audit.library = lib;
  pkCreateMutex(&audit.mutex);
  EXPECT_EQ(query(QueryAuditProc, &audit), expect(8459, "LSCSI"));
  EXPECT_EQ(CancelAuditProc(1, &audit, "ADMIN1"), 0);
  EXPECT_EQ(audit.cancel, 1);
  EXPECT_EQ(query(QueryAuditProc, &audit), expect(9793, "AUDIT LIBRARY", "LSCSI"));
  pkDestroyMutex(&audit.mutex);
}

// Needs no fixture, as it works on memory alone. A copy takes over the limits and the prefix, gets
// a list of its own, and starts at position 0 even though the source stands at 7.
TEST(MmsVolRangeCopy, ACopyHoldsItsOwnListFromTheStart) {
  VolRange range{};
  std::strcpy(range.prefix, "A");
  range.nameLength = 3;
  range.high = 99;
  range.position = 7;
  range.list = AddString("B", AddString("A", nullptr));
  range.listCount = 2;
  VolRange* copy = MmsCopyVolRange(&range);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy->list, range.list);
  EXPECT_EQ(copy->position, 0);
  EXPECT_EQ(copy->high, 99);
  EXPECT_STREQ(copy->prefix, "A");
  ASSERT_NE(copy->list, nullptr);
  EXPECT_STREQ(copy->list[1], "B");
  EXPECT_EQ(copy->list[2], nullptr);
  MmsFreeVolRange(copy);
  // Freeing the copy does not free the source's list, so both calls are needed.
  PK_FREE(range.list);
  EXPECT_EQ(MmsCopyVolRange(nullptr), nullptr);
}

// ---------------------------------------------------------------------------
// The library-volume commands
// ---------------------------------------------------------------------------

using mmstest::Call;
using mmstest::Outcome;

struct CommandCase {
  AdmCommandHandler handler;
  std::string line;
  int rc;
  std::vector<int> messages;  // the message numbers of the output, in order
};

// Anything not listed falls through to the update command, so a further handler needs a line of
// its own here.
const char* NameOf(AdmCommandHandler h) {
  if (h == mmsCmdCheckin) return "CHECKIN LIBVOLUME";
  if (h == mmsCmdCheckout) return "CHECKOUT LIBVOLUME";
  if (h == mmsCmdLabel) return "LABEL LIBVOLUME";
  if (h == mmsCmdQLibVol) return "QUERY LIBVOLUME";
  return "UPDATE LIBVOLUME";
}

// Runs each line to the end of whatever process it starts, so that no reservation or reference
// reaches the next line. Only the command's own output is compared, and the console text is thrown
// away.
void RunCommandCases(const std::vector<CommandCase>& cases) {
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.line);
    Outcome out;
    dbtest::ConsoleDuring([&] {
      out = Call(c.handler, c.line, NameOf(c.handler));
      EXPECT_TRUE(MmsProcesses::Settled());
    });
    EXPECT_EQ(out.rc, c.rc) << out.text;
    // A list holding just -1 marks a case whose output is not compared. An empty list is
    // different: it demands that no numbered message appears.
    if (c.messages != std::vector<int>{-1}) {
      EXPECT_EQ(opttest::MessageNumbers(out.text), c.messages) << out.text;
    }
  }
}

// Adds nothing to the fixture; it gives the command tests a suite name of their own.
class LibVolCommands : public MmsProcesses {};

TEST_F(LibVolCommands, CheckinKeywordsAndRulesInTheirOrder) {
  // A line may break more than one rule, and the expected number then shows which is reported
  // first. The cleaner that is accepted stands last on purpose: the checks after the table read
  // the descriptor of the latest check-in process.
  RunCommandCases({
      {mmsCmdCheckin, "CHECKIN LIBVOLUME LSCSI CLN001 STATUS=CLEANER CHECKLABEL=YES CLEANINGS=50", RC_SYNTAX, {8901}},
      {mmsCmdCheckin, "CHECKIN LIBVOLUME LSCSI STATUS=CLEANER CLEANINGS=50", RC_SYNTAX, {2022}},
      {mmsCmdCheckin, "CHECKIN LIBVOLUME LSCSI CLN001 STATUS=CLEANER", RC_SYNTAX, {8903}},
      {mmsCmdCheckin, "CHECKIN LIBVOLUME LSCSI CLN001 STATUS=CLEANER CLEANINGS=0", RC_SYNTAX, {8366}},
      {mmsCmdCheckin, "CHECKIN LIBVOLUME LSCSI VOL1 STATUS=PRIVATE CLEANINGS=5", RC_SYNTAX, {2020}},
      {mmsCmdCheckin, "CHECKIN LIBVOLUME LSCSI VOL1 SEARCH=YES", RC_SYNTAX, {2020}},
      {mmsCmdCheckin, "CHECKIN LIBVOLUME LSCSI SEARCH=YES", RC_SYNTAX, {8428}},
      {mmsCmdCheckin, "CHECKIN LIBVOLUME LSCSI SEARCH=YES STATUS=SCRATCH CHECKLABEL=NO", RC_SYNTAX, {}},
      {mmsCmdCheckin, "CHECKIN LIBVOLUME LSCSI VOL1 STATUS=SCRATCH CHECKLABEL=BARCODE", RC_SYNTAX, {2020}},
      {mmsCmdCheckin, "CHECKIN LIBVOLUME LSCSI SEARCH=YES STATUS=SCRATCH SWAP=YES", RC_SYNTAX, {2020}},
      {mmsCmdCheckin, "CHECKIN LIBVOLUME LSCSI VOL1 STATUS=SCRATCH OWNER=SRV2", RC_SYNTAX, {2020}},
      {mmsCmdCheckin, "CHECKIN LIBVOLUME LSCSI VOL1 STATUS=PRIVATE OWNER", RC_SYNTAX, {2004}},
      {mmsCmdCheckin, "CHECKIN LIBVOLUME LSCSI VOL1 STATUS=LOST", RC_SYNTAX, {8366}},
      {mmsCmdCheckin, "CHECKIN LIBVOLUME LSCSI VOL1 STATUS=PRIVATE MOUNTWAIT=10000", RC_SYNTAX, {8366}},
      {mmsCmdCheckin, "CHECKIN LIBVOLUME LSCSI VOL1 STATUS=PRIVATE COLOUR=RED", RC_SYNTAX, {2020}},
      {mmsCmdCheckin, "CHECKIN LIBVOLUME LSCSI VOL1 STATUS=PRIVATE VOLRANGE=A00,A99", RC_SYNTAX, {2020}},
      {mmsCmdCheckin, "CHECKIN LIBVOLUME LSCSI STATUS=SCRATCH VOLRANGE=A00,A99", RC_SYNTAX, {2022}},
      {mmsCmdCheckin, "CHECKIN LIBVOLUME LSCSI SEARCH=YES STATUS=SCRATCH VOLRANGE=A00,A99 VOLLIST=A01", RC_SYNTAX,
       {2020}},
      {mmsCmdCheckin, "CHECKIN LIBVOLUME LSCSI SEARCH=YES STATUS=SCRATCH VOLRANGE=A1,A22", RC_SYNTAX, {8825}},
      {mmsCmdCheckin, "CHECKIN LIBVOLUME LSCSI SEARCH=BULK STATUS=SCRATCH CHECKLABEL=BARCODE VOLRANGE=A00,A99", RC_OK,
       {}},
      {mmsCmdCheckin, "CHECKIN LIBVOLUME LMAN VOL1 STATUS=PRIVATE", RC_SYNTAX, {8403}},
      {mmsCmdCheckin, "CHECKIN LIBVOLUME LBARE VOL1 STATUS=PRIVATE", RC_ERROR, {8429}},
      {mmsCmdCheckin, "CHECKIN LIBVOLUME LSCSI CLN001 STATUS=CLEANER CLEANINGS=50", RC_OK, {}},
  });
  // The cleaner was handed on with label checking off.
  EXPECT_EQ(Type().checkin.status, 2);
  EXPECT_EQ(Type().checkin.checkLabel, 0);
  EXPECT_EQ(Type().checkin.cleanings, 50);
  EXPECT_STREQ(Type().checkin.volume, "CLN001");
}

TEST_F(LibVolCommands, CheckoutLabelQueryAndUpdateKeywords) {
  ASSERT_EQ(MmsCreateInvEntry("LACS", "OUT01", 1, nullptr, 0, nullptr, 0, ""), 0);
  ASSERT_EQ(MmsCreateInvEntry("LSCSI", "UPD01", 1, nullptr, 0, nullptr, 0, ""), 0);
  // The refused CAP values have too few parts, a part that is no number, or a part of 256. The
  // next line gives 1,12,3 and starts the only checkout of this table, so its descriptor is the
  // one examined at the end.
  RunCommandCases({
      {mmsCmdCheckout, "CHECKOUT LIBVOLUME LSCSI", RC_SYNTAX, {2022}},
      {mmsCmdCheckout, "CHECKOUT LIBVOLUME LSCSI VOL1 FORCE=YES CHECKLABEL=NO", RC_SYNTAX, {2024}},
      {mmsCmdCheckout, "CHECKOUT LIBVOLUME LACS OUT01 CAP=1,2", RC_SYNTAX, {8366}},
      {mmsCmdCheckout, "CHECKOUT LIBVOLUME LACS OUT01 CAP=1,X,3", RC_SYNTAX, {8366}},
      {mmsCmdCheckout, "CHECKOUT LIBVOLUME LACS OUT01 CAP=256,1,3", RC_SYNTAX, {8366}},
      {mmsCmdCheckout, "CHECKOUT LIBVOLUME LACS OUT01 CAP=1,256,3", RC_SYNTAX, {8366}},
      {mmsCmdCheckout, "CHECKOUT LIBVOLUME LACS OUT01 CAP=1,12,3 REMOVE=BULK", RC_OK, {}},
      {mmsCmdCheckout, "CHECKOUT LIBVOLUME LSCSI VOLLIST=OUT01,OUT02", RC_SYNTAX, {8403}},
      {mmsCmdLabel, "LABEL LIBVOLUME LSCSI VOL#1", RC_SYNTAX, {8822}},
      {mmsCmdLabel, "LABEL LIBVOLUME LSCSI", RC_SYNTAX, {2022}},
      {mmsCmdLabel, "LABEL LIBVOLUME LSCSI VOL1 LABELSOURCE=BARCODE", RC_SYNTAX, {8812}},
      {mmsCmdLabel, "LABEL LIBVOLUME LSCSI VOL1 SEARCH=YES", RC_SYNTAX, {2020}},
      {mmsCmdLabel, "LABEL LIBVOLUME LSCSI VOLRANGE=A00,A09", RC_SYNTAX, {2022}},
      {mmsCmdLabel, "LABEL LIBVOLUME LSCSI SEARCH=YES CHECKIN=CLEANER", RC_SYNTAX, {8366}},
      {mmsCmdLabel, "LABEL LIBVOLUME LSCSI SEARCH=YES CHECKIN=SCRATCH", RC_SYNTAX, {8811}},
      {mmsCmdLabel, "LABEL LIBVOLUME LSCSI SEARCH=YES LABELSOURCE=BARCODE CHECKIN=SCRATCH", RC_OK, {}},
      {mmsCmdQLibVol, "QUERY LIBVOLUME NOLIB", RC_NOTFOUND, {2034}},
      {mmsCmdQLibVol, "QUERY LIBVOLUME * * FORMAT=WIDE", RC_SYNTAX, {8366}},
      {mmsCmdUpdateLibVol, "UPDATE LIBVOLUME LSCSI UPD01", RC_SYNTAX, {8428}},
      {mmsCmdUpdateLibVol, "UPDATE LIBVOLUME LSCSI UPD01 STATUS=CLEANER", RC_SYNTAX, {8903}},
      {mmsCmdUpdateLibVol, "UPDATE LIBVOLUME LSCSI UPD01 STATUS=SCRATCH OWNER=SRV2", RC_SYNTAX, {2020}},
      {mmsCmdUpdateLibVol, "UPDATE LIBVOLUME LSCSI UPD01 STATUS=PRIVATE OWNER", RC_SYNTAX, {2004}},
      {mmsCmdUpdateLibVol, "UPDATE LIBVOLUME LSCSI UPD01 STATUS=SCRATCH", RC_OK, {8445}},
  });
  // Each of the two parts has one byte here, which is why 255 is the limit: a second part of 256
  // would spill into the byte of the first.
  EXPECT_EQ(Type().checkout.capLsm, 1 << 8 | 12);
  EXPECT_EQ(Type().checkout.capNumber, 3);
  EXPECT_EQ(Type().checkout.removeBulk, 1);
  // REMOVE=BULK sets both flags, the plain one as well as the bulk one.
  EXPECT_EQ(Type().checkout.remove, 1);
  EXPECT_EQ(Type().label.barcode, 1);
}

TEST_F(LibVolCommands, BothFileFormsOfAVolumeListReadTheFile) {
  ASSERT_EQ(MmsCreateInvEntry("LACS", "OUT01", 1, nullptr, 0, nullptr, 0, ""), 0);
  zoztest::TempDir dir;
  // The comment and the blank line do not count, and out01 occurs twice, so four name lines leave
  // three volumes. Only OUT01 has an inventory row, yet the checkout of the list starts.
  dir.write("vols", "* three volumes\nout01\nOUT02\n\nout01\nOUT03\n");
  for (const char* form : {"FILE:", "file:", ":"}) {
    SCOPED_TRACE(form);
    // Reset in every round, or the 3 from the form before would satisfy the check even if this one
    // started nothing.
    Type().checkoutRangeCount = -1;
    const std::string line = std::string("CHECKOUT LIBVOLUME LACS VOLLIST=") + form + dir.file("vols");
    RunCommandCases({{mmsCmdCheckout, line, RC_OK, {}}});
    EXPECT_EQ(Type().checkoutRangeCount, 3);
  }
  // The path is a directory, which is refused with 2475.
  RunCommandCases({{mmsCmdCheckout, "CHECKOUT LIBVOLUME LACS VOLLIST=FILE:" + dir.path(), RC_SYNTAX, {2475}},
                   {mmsCmdQLibVol, "QUERY LIBVOLUME LACS", RC_OK, {-1}}});
}

TEST_F(LibVolCommands, ARangeIsTwoNamesThatDifferInOneNumber) {
  // A good range comes apart into a common prefix, a number that runs from low to high, and a
  // common suffix; the name length covers all three, so A10B,A20B has length 4.
  struct Case {
    const char* text;
    int rc;
    const char* prefix;
    const char* suffix;
    int low, high, nameLength;
    int message;
  };
  // Digits that are equal in both names but stand before another letter belong to the prefix:
  // AB1C5,AB1C9 gives AB1C with 5 to 9. A run of digits is not split, so A10,A19 gives 10 to 19
  // after A. Two equal names without digits are a range of one. Refused are two differing numbers,
  // a falling range, unequal lengths and differing letters; the last row has a number of ten
  // nines, more than a 32-bit integer holds.
  const Case cases[] = {
      {"A00,A99", 0, "A", "", 0, 99, 3, 0},
      {"A10B,A20B", 0, "A", "B", 10, 20, 4, 0},
      {"AB1C5,AB1C9", 0, "AB1C", "", 5, 9, 5, 0},
      {"A10,A19", 0, "A", "", 10, 19, 3, 0},
      {"SAME,SAME", 0, "SAME", "", 0, 0, 4, 0},
      {"A1B0,A2B9", RC_SYNTAX, "", "", 0, 0, 0, 8825},
      {"A99,A00", RC_SYNTAX, "", "", 0, 0, 0, 8825},
      {"A1,A22", RC_SYNTAX, "", "", 0, 0, 0, 8825},
      {"AB1,AC1", RC_SYNTAX, "", "", 0, 0, 0, 8825},
      {"A#1,A#2", RC_SYNTAX, "", "", 0, 0, 0, 8822},
      {"A0000000000,A9999999999", RC_SYNTAX, "", "", 0, 0, 0, 8825},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The parser is called without the command layer; the descriptor gets just the output stream
    // for messages and the command name.
    admCmdDesc command{};
    command.outputStream = outtest::Open(0, 1);
    std::snprintf(command.commandName, sizeof command.commandName, "CHECKIN LIBVOLUME");
    VolRange range{};
    EXPECT_EQ(ParseVolRange(&command, c.text, &range), c.rc);
    outFlush(command.outputStream, 0, c.rc);
    const std::string text = cmdtest::ReadOutput(command.outputStream);
    outCloseStream(command.outputStream);
    EXPECT_EQ(opttest::MessageNumbers(text), c.message != 0 ? std::vector<int>{c.message} : std::vector<int>{})
        << text;
    // After a refusal the contents of the range are not looked at.
    if (c.rc != 0) continue;
    EXPECT_STREQ(range.prefix, c.prefix);
    EXPECT_STREQ(range.suffix, c.suffix);
    EXPECT_EQ(range.low, c.low);
    EXPECT_EQ(range.high, c.high);
    EXPECT_EQ(range.nameLength, c.nameLength);
  }
}

TEST_F(LibVolCommands, AFileListTakesEachNameOnceAndOnlyFromARegularFile) {
  zoztest::TempDir dir;
  const std::string file = dir.file("vols");
  {
    FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // Covers blanks around a name, an empty line, and vol001 a second time, all folded to capitals
    // in the result.
    std::fputs("* volumes of the test\n  vol001  \n\nVOL002\nvol001\n", f);
    // Far too long for a volume name: the line is reported with 2345 and skipped, and the reading
    // goes on.
    std::fputs((std::string(5000, 'L') + "\n").c_str(), f);
    // A comment directly after the long line shows that reading resumes at a line start, and the
    // last name has no newline but still counts.
    std::fputs("*VOL9\nvol003", f);
    std::fclose(f);
  }
  // The link leads to the good file, so its refusal below is due to the link itself and not to the
  // contents.
  ASSERT_EQ(symlink(file.c_str(), dir.file("link").c_str()), 0);
  struct Case {
    std::string name;
    int rc;
    std::vector<int> messages;
    std::vector<std::string> names;
  };
  // The first row answers 0 in spite of its message, as one bad line does not spoil the list. The
  // other three are not regular files or do not exist, and they share one message.
  const std::vector<Case> cases = {
      {file, 0, {2345}, {"VOL001", "VOL002", "VOL003"}},
      {dir.path(), 1, {2475}, {}},
      {dir.file("link"), 1, {2475}, {}},
      {dir.file("missing"), 1, {2475}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    admCmdDesc command{};
    command.outputStream = outtest::Open(0, 1);
    std::snprintf(command.commandName, sizeof command.commandName, "CHECKOUT LIBVOLUME");
    slist list = nullptr;
    int32_t count = 0;
    EXPECT_EQ(GetFileList(c.name.c_str(), &list, &count, &command), c.rc);
    outFlush(command.outputStream, 0, 0);
    const std::string text = cmdtest::ReadOutput(command.outputStream);
    outCloseStream(command.outputStream);
    EXPECT_EQ(opttest::MessageNumbers(text), c.messages) << text;
    // A refused line is shown by its first 64 characters only.
    EXPECT_EQ(text.find(std::string(65, 'L')), std::string::npos);
    std::vector<std::string> names;
    // The list ends with a null entry, and after a refusal there may be no list at all.
    for (int i = 0; list != nullptr && list[i] != nullptr; ++i) names.push_back(list[i]);
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(count, static_cast<int32_t>(c.names.size()));
    // The caller owns the list that GetFileList hands back.
    if (list != nullptr) PK_FREE(list);
  }
}

}  // namespace
