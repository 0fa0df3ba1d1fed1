// Check-out from a SCSI library on the simulated changer: the three removal
// modes (slot, port, bulk) with a matching, a different and an unreadable
// label, FORCE, the fall back to the slot when the port is full, the port
// check that refuses before anything moves, and the operator's request
// that only REPLY ends.
#include <atomic>
#include <chrono>
#include <thread>

#include "library/mm_int.h"
#include "tests/database/db_test_support.h"
#include "tests/library/scsi_row_support.h"

namespace scsitest {
namespace {

using dbtest::ConsoleDuring;

// Fixture for check-out. A test adds a row for a cartridge, runs Checkout with one mix of removal
// options, and compares the row, the slot's use code and the cartridge's place. The label table in
// SetUp decides which label checks can succeed.
class ScsiCheckout : public ScsiLibType {
 protected:
  void SetUp() override {
    ScsiLibType::SetUp();
    if (HasFatalFailure()) return;
    std::lock_guard<std::mutex> g(TheLabels().mutex);
    // C3 and C5 have no entry. C3 therefore serves as the unreadable label, while C5 is used in
    // cases without a label check.
    TheLabels().labels = {{"C1", "VOL001"}, {"C2", "VOL002"}, {"C4", "VOL004"}};
  }
  // The port check is off unless a caller asks for it, and status 1 is the same for all calls. The
  // mutex is made and destroyed around the call, so the request must not be used after it.
  int Checkout(const char* volume, int checkLabel, int remove, int bulk, int force, std::string* console,
               int portCheck = 0) {
    MmsCheckoutReq r{};
    r.library = lib;
    r.status = 1;
    r.checkLabel = checkLabel;
    r.remove = remove;
    r.removeBulk = bulk;
    r.force = force;
    r.portCheck = portCheck;
    std::snprintf(r.volume, sizeof r.volume, "%s", volume);
    pkCreateMutex(&r.mutex);
    int rc = -1;
    *console = ConsoleDuring([&] { rc = ScsiCheckoutVolume(&r); });
    pkDestroyMutex(&r.mutex);
    return rc;
  }
  // A label check takes the cartridge through a drive, so the drive, its record and its
  // reservation all have to be clear again afterwards.
  void ExpectDrivesEmpty() {
    for (MmsDriveDesc* d : drives) {
      EXPECT_EQ(target->ElementVolume("lib", d->element), "") << d->name;
      EXPECT_EQ(static_cast<ScsiDriveState*>(d->libTypeData)->loadedHome, SCSI_NO_HOME) << d->name;
      EXPECT_NE(d->state, MMS_DRIVE_RESERVED) << d->name;
    }
  }
};

TEST_F(ScsiCheckout, RemovalModesWithMatchingDifferentAndUnreadableLabels) {
  struct Case {
    const char* what;
    const char* volume;     // inventory row's volume
    uint16_t home;
    const char* cartridge;  // the cartridge in the home slot
    int checkLabel, remove, bulk, force;
    int rc;
    const char* where;      // the cartridge's element afterwards: "home", "port"
    bool rowGone;
    int slotUse;
    std::vector<const char*> messages;
  };
  // Force helps against an unreadable label but not against a different one. VOL009 on C1, whose
  // label says VOL001, ends with 176 with and without force, while VOL003 on C3 goes from 176 to
  // 0.
  const std::vector<Case> cases = {
      {"slot, label checked", "VOL001", 1001, "C1", 1, 0, 0, 0, 0, "home", true, USE_FULL, {"BQX8336I", "BQX8829I"}},
      {"slot, no label check", "VOL002", 1002, "C2", 0, 0, 0, 0, 0, "home", true, USE_FULL, {"BQX8829I"}},
      {"different label", "VOL009", 1001, "C1", 1, 1, 1, 0, 176, "home", false, USE_FULL, {"BQX8356E"}},
      {"different label, forced", "VOL009", 1001, "C1", 1, 1, 1, 1, 176, "home", false, USE_FULL, {"BQX8356E"}},
      {"unreadable label", "VOL003", 1003, "C3", 1, 1, 1, 0, 176, "home", false, USE_FULL, {"BQX8355E"}},
      {"unreadable label, forced, bulk", "VOL003", 1003, "C3", 1, 1, 1, 1, 0, "port", true, USE_EMPTY,
       {"BQX8355E", "BQX8829I"}},
      {"bulk, label checked", "VOL004", 1004, "C4", 1, 1, 1, 0, 0, "port", true, USE_EMPTY, {"BQX8829I"}},
      {"bulk, no label check", "VOL005", 1005, "C5", 0, 1, 1, 0, 0, "port", true, USE_EMPTY, {"BQX8829I"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The port is emptied between cases, as the operator would.
    ASSERT_TRUE(target->PutInElement("lib", kPort, ""));
    // Relies on the case before having put its cartridge back; if it did not, the test stops here
    // instead of failing later in a confusing way.
    ASSERT_EQ(target->ElementVolume("lib", c.home), c.cartridge);
    AddVolume(c.volume, 1, c.home);
    // Gives the slot a known code at the start. A removal in place leaves it full, since the
    // cartridge still lies there without a row, and a move to the port turns it to empty.
    ReleaseSlot(lib, c.home, USE_FULL);
    std::string console;
    EXPECT_EQ(Checkout(c.volume, c.checkLabel, c.remove, c.bulk, c.force, &console), c.rc) << console;
    for (const char* m : c.messages) EXPECT_TRUE(Has(console, m)) << m << "\n" << console;
    const uint16_t at = std::string(c.where) == "home" ? c.home : kPort;
    EXPECT_EQ(target->ElementVolume("lib", at), c.cartridge) << console;
    if (std::string(c.where) == "port") {
      EXPECT_EQ(target->ElementVolume("lib", c.home), "");
    }
    EXPECT_EQ(ReadVolume(c.volume).found, !c.rowGone);
    if (c.rowGone) {
      EXPECT_EQ(UseOfSlot(c.home), c.slotUse);
    } else {
      // A label check may have had the volume in a drive, so a refused check-out must leave the
      // row saying that it is not in one.
      EXPECT_EQ(ReadVolume(c.volume).element.inDrive, 0);
      // The row is deleted so that the forced case can add the same volume again.
      EXPECT_EQ(MmsDeleteInvEntry("LIB1", c.volume), 0);
    }
    ExpectDrivesEmpty();
    if (std::string(c.where) == "port") {
      // The operator takes it out and puts it back home for the next cases.
      ASSERT_TRUE(target->PutInElement("lib", kPort, ""));
      ASSERT_TRUE(target->PutInElement("lib", c.home, c.cartridge));
    }
  }
}

// The two calls differ only in the port check. With it the full port refuses the check-out at
// once; without it the check-out succeeds and the cartridge stays in its slot.
TEST_F(ScsiCheckout, AFullPortFallsBackToTheSlotAndThePortCheckRefusesFirst) {
  zoztest::SimCartridge other;
  other.volumeTag = "OTHER1";
  ASSERT_TRUE(target->CreateCartridge("X", other));
  ASSERT_TRUE(target->PutInElement("lib", kPort, "X"));
  AddVolume("VOL004", 1, 1004);
  std::string console;
  // MOVE MEDIA's check: 240 before anything moves.
  const int moves = changer->Count(ORVA_LBIOC_MOVE_MEDIUM);
  EXPECT_EQ(Checkout("VOL004", 1, 1, 1, 0, &console, 1), 240) << console;
  // An unchanged count means that the cartridge was not even taken to a drive for its label,
  // although the label check was asked for.
  EXPECT_EQ(changer->Count(ORVA_LBIOC_MOVE_MEDIUM), moves);
  EXPECT_TRUE(ReadVolume("VOL004").found);
  // Without it: the label is read, the port is full, the cartridge goes home.
  EXPECT_EQ(Checkout("VOL004", 1, 1, 1, 0, &console), 0) << console;
  EXPECT_TRUE(Has(console, "BQX8827W")) << console;
  EXPECT_TRUE(Has(console, "BQX8829I")) << console;
  EXPECT_NE(console.find("element 1004"), std::string::npos) << console;
  EXPECT_EQ(target->ElementVolume("lib", 1004), "C4");
  EXPECT_EQ(target->ElementVolume("lib", kPort), "X");
  // The row goes although the cartridge never left the library, which is why the message has to
  // name element 1004 as the place to find it.
  EXPECT_FALSE(ReadVolume("VOL004").found);
  ExpectDrivesEmpty();
}

TEST_F(ScsiCheckout, AFailedMoveIntoTheDriveLeavesTheVolumeCheckedIn) {
  AddVolume("VOL001", 1, 1001);
  // The first move of a label check is from slot to drive, so a single failure there stops the
  // check-out before the label is read.
  changer->FailMoveFrom(1001, 1, CC_INVALID);
  std::string console;
  EXPECT_EQ(Checkout("VOL001", 1, 1, 1, 0, &console), SCSI_RC_DEVICE_ERROR) << console;
  EXPECT_TRUE(Has(console, "BQX8942")) << console;
  EXPECT_EQ(target->ElementVolume("lib", 1001), "C1");
  ASSERT_TRUE(ReadVolume("VOL001").found);
  // A move that failed must not leave the row claiming that the volume is in a drive.
  EXPECT_EQ(ReadVolume("VOL001").element.inDrive, 0);
  EXPECT_EQ(Config(lib)->activityCount[ACT_CHECKOUT], 0);
}

// Checkout waits for the reply, so a second thread has to play the operator. Removal through the
// port without bulk is what brings up the request.
TEST_F(ScsiCheckout, TheOperatorRequestEndsOnlyWithReply) {
  AddVolume("VOL005", 1, 1005);
  MmsGlobals* g = MmsGetGlobals();
  ASSERT_NE(g, nullptr);
  std::atomic<int> replied{0};
  std::thread operatorThread([&] {
    // After 120 seconds the thread gives up, so the join below returns even if no request ever
    // appears; replied then stays 0 and the check on it fails.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (replied == 0 && std::chrono::steady_clock::now() < limit) {
      int number = 0;
      // The queue is shared with the thread that runs the check-out. The number is copied under
      // the mutex, and the mutex is released before the request is cancelled or answered; 0 means
      // that there is no request yet.
      pkAcquireMutex(&g->mutex);
      if (g->opReqHead != nullptr) number = g->opReqHead->reqNum;
      pkReleaseMutex(&g->mutex);
      if (number == 0) {
        std::this_thread::yield();
        continue;
      }
      // CANCEL REQUEST cannot end it; REPLY does.
      EXPECT_NE(OpReqCancel(number, 0, "ADMIN", "CANCEL REQUEST", 1, nullptr), 0);
      EXPECT_EQ(OpReqReply(number, nullptr, "REPLY", nullptr), 0);
      replied = 1;
    }
  });
  std::string console;
  const int rc = Checkout("VOL005", 0, 1, 0, 0, &console);
  operatorThread.join();
  EXPECT_EQ(replied.load(), 1);
  EXPECT_EQ(rc, 0) << console;
  EXPECT_TRUE(Has(console, "BQX8322I")) << console;
  EXPECT_FALSE(Has(console, "BQX8829I")) << console;
  EXPECT_EQ(target->ElementVolume("lib", kPort), "C5");
  EXPECT_FALSE(ReadVolume("VOL005").found);
  // The answered request must be gone from the queue by the time the check-out returns.
  EXPECT_EQ(g->opReqHead, nullptr);
}

}  // namespace
}  // namespace scsitest
