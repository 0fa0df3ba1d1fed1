// Check-in into a SCSI library on the simulated changer: the slot search by
// barcode and by label (cleaners, a range, an empty slot, a volume already
// in the inventory, a storage-pool volume offered as scratch), the bulk
// check-in through the entry/exit port, the check-in of one volume through
// the port with and without the label check (a wrong cartridge first), and
// SWAP in a full library, with an operator who answers every request.
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "kernel/proc.h"
#include "library/mm_int.h"
#include "storage/ss_int.h"
#include "tests/database/db_test_support.h"
#include "tests/library/scsi_row_support.h"

namespace scsitest {
namespace {

using dbtest::ConsoleDuring;

// The cases fill this struct by position, so the order of the fields matters and a new one belongs
// at the end. For example {1, 0, 2, 0, 1} is a search for cleaners by barcode without the label
// check, and {} is a search for scratch volumes by barcode; fields left out keep the defaults
// given here.
struct Request {
  int search = 1;   // 1 YES or BULK
  int bulk = 0;
  int status = 0;   // 0 scratch, 1 private, 2 cleaner
  int checkLabel = 0;
  int barcode = 1;
  int swap = 0;
  const char* volume = "";
  VolRange* range = nullptr;
};

// Fixture for check-in. A test puts cartridges and rows in place, runs Checkin, and then compares
// three views of the outcome: the inventory rows, the slot use codes and where the simulated
// changer has each cartridge. Reset and ExpectDrivesFree bracket the cases, so that one leaves
// nothing behind for the next.
class ScsiCheckin : public ScsiLibType {
 protected:
  void SetUp() override {
    ScsiLibType::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so without this check
    // the setup would go on with a library that is not there.
    if (HasFatalFailure()) return;
    ASSERT_EQ(procInit(), 0);
    std::lock_guard<std::mutex> g(TheLabels().mutex);
    // Replaces the whole label table. A cartridge without an entry, such as C3, counts as having
    // no readable label.
    TheLabels().labels = {{"C1", "VOL001"}, {"C2", "VOL002"}};
  }

  // Runs one check-in and returns its code. The number of volumes checked in is copied out for
  // callers that pass a count, after the call has ended and while the request still exists.
  int Checkin(const Request& q, std::string* console, int* count = nullptr) {
    MmsCheckinReq r{};
    r.library = lib;
    r.search = q.search;
    r.bulk = q.bulk;
    r.status = q.status;
    r.checkLabel = q.checkLabel;
    r.barcode = q.barcode;
    r.swap = q.swap;
    // Cleanings are given for cleaners alone; the slot search expects 10 in a cleaner's row and 0
    // in the others.
    r.cleanings = q.status == 2 ? 10 : 0;
    r.mountWait = 60;
    r.range = q.range;
    std::snprintf(r.volume, sizeof r.volume, "%s", q.volume);
    pkCreateMutex(&r.mutex);
    int rc = -1;
    *console = ConsoleDuring([&] { rc = ScsiCheckinVolume(&r); });
    if (count != nullptr) *count = r.checkedIn;
    pkDestroyMutex(&r.mutex);
    return rc;
  }
  // Every row goes; every slot is taken again from the changer.
  void Reset(const std::vector<std::string>& volumes) {
    // The result is dropped because most names in the list usually have no row at that point.
    for (const std::string& v : volumes) (void)MmsDeleteInvEntry("LIB1", v.c_str());
    ScsiLibConfig* c = config();
    pkAcquireMutex(&c->mutex);
    // Slot 1009 is marked full as well, although it is empty. A check-in that needs a free slot
    // therefore has to learn this from the changer and cannot rely on the codes.
    for (int i = 0; i < c->slotCount; ++i) c->slotInfo[i].useCode = USE_FULL;
    pkReleaseMutex(&c->mutex);
  }
  // Makes the volume known to the storage pools without adding a library row. Reset does not
  // remove this entry, so it remains for the later cases of the same test; place such a case where
  // that does no harm.
  void SeedPoolVolume(const char* volume) {
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, kSsVolumeNames, &h), 0);
      ColumnVector row[6] = {};
      row[0] = tbStringColumn(volume);
      row[1] = tbInt32Column(41);
      row[2] = tbInt32Column(1);
      row[3] = tbInt32Column(SS_STRATEGY_SEQ);
      ASSERT_EQ(tbInsert(h, row), 0);
    });
  }
  // Looks for what a check-in could leave behind: a cartridge in a drive, a home noted in the
  // drive's record, a reserved drive, a borrowed drive or an activity count that was not taken
  // back.
  void ExpectDrivesFree() {
    for (MmsDriveDesc* d : drives) {
      EXPECT_EQ(target->ElementVolume("lib", d->element), "") << d->name;
      EXPECT_EQ(static_cast<ScsiDriveState*>(d->libTypeData)->loadedHome, SCSI_NO_HOME) << d->name;
      EXPECT_NE(d->state, MMS_DRIVE_RESERVED) << d->name;
    }
    EXPECT_EQ(lib->borrowedDrives, 0);
    for (int a = 0; a < SCSI_ACTIVITIES; ++a) EXPECT_EQ(config()->activityCount[a], 0) << a;
  }
  // The cartridge is created but lies nowhere yet; PutInElement places it. A tag of blanks stands
  // for a cartridge without a barcode.
  void AddCartridge(const char* name, const char* tag) {
    zoztest::SimCartridge c;
    c.volumeTag = tag;
    ASSERT_TRUE(target->CreateCartridge(name, c));
  }
};

// Must name each volume a case can check in. Reset deletes by this list and the slot search counts
// its rows over it, so a name left out would survive into later cases and upset the counts.
const std::vector<std::string> kAll = {"VOL000", "VOL001", "VOL002", "VOL003", "VOL004", "VOL005",
                                       "LONGTAG", "LBL006", "LBL008", "PORT01", "PORTL1", "NEWVOL"};

TEST_F(ScsiCheckin, SlotSearchByBarcodeAndByLabel) {
  {
    std::lock_guard<std::mutex> g(TheLabels().mutex);
    // C6 and C8 get labels because their slots have no barcode. C0, C3 and others have none, which
    // is what makes the searches by label incomplete with 175.
    TheLabels().labels = {{"C1", "VOL001"}, {"C2", "VOL002"}, {"C6", "LBL006"}, {"C8", "LBL008"}};
  }
  VolRange range{};
  // Prefix, length 6 and the numbers 1 to 3 cover VOL001 to VOL003. VOL000 and VOL004 lie just
  // outside, so both ends of the range are tested.
  std::snprintf(range.prefix, sizeof range.prefix, "VOL");
  range.nameLength = 6;
  range.low = 1;
  range.high = 3;
  struct Case {
    const char* what;
    Request q;
    std::function<void()> before;
    int rc;
    std::vector<const char*> in;       // rows afterwards
    std::vector<const char*> out;      // no row afterwards
    std::vector<const char*> messages;
    int rowStatus;
  };
  // The slots are searched in order, which the case with VOL002 already checked in makes visible:
  // VOL000 and VOL001 get rows, the search stops at slot 1002, and VOL003 and VOL005 are never
  // reached.
  const std::vector<Case> cases = {
      {"barcodes, scratch; the slots without one are read by label",
       {},
       nullptr,
       0,
       {"VOL000", "VOL005", "LONGTAG", "LBL006", "LBL008"},
       {},
       {"BQX8430I", "BQX8788W"},
       0},
      {"barcodes in a range; no barcode is passed over",
       {1, 0, 1, 0, 1, 0, "", &range},
       nullptr,
       0,
       {"VOL001", "VOL003"},
       {"VOL000", "VOL004", "LBL006"},
       {"BQX8813W"},
       1},
      {"labels; an unreadable one makes the check-in incomplete",
       {1, 0, 1, 1, 0},
       nullptr,
       175,
       {"VOL001", "VOL002", "LBL006", "LBL008"},
       {"VOL000", "VOL003"},
       {"BQX8357E", "BQX8430I"},
       1},
      {"cleaners by barcode only",
       {1, 0, 2, 0, 1},
       nullptr,
       0,
       {"VOL000", "VOL005", "LONGTAG"},
       {"LBL006", "LBL008"},
       {"BQX8902W"},
       2},
      {"a slot found empty is passed over in silence",
       {1, 0, 1, 1, 0},
       [this] { changer->FailMoveFrom(1001, 1, CC_SOURCE_EMPTY); },
       175,
       {"VOL002", "LBL006"},
       {"VOL001"},
       {},
       1},
      {"a volume already checked in ends the search",
       {},
       [this] { AddVolume("VOL002", 1, 1002); },
       175,
       {"VOL000", "VOL001", "VOL002"},
       {"VOL003", "VOL005"},
       {"BQX8432E", "BQX8358W"},
       0},
      {"a storage-pool volume is not taken as scratch",
       {},
       [this] { SeedPoolVolume("VOL003"); },
       0,
       {"VOL002", "VOL004"},
       {"VOL003"},
       {"BQX8443"},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Reset and Clear must run ahead of the case's own step. That step may add a row or set a
    // failing move, and they would wipe out either one.
    Reset(kAll);
    changer->Clear();
    if (c.before) c.before();
    std::string console;
    int count = -1;
    EXPECT_EQ(Checkin(c.q, &console, &count), c.rc) << console;
    for (const char* m : c.messages) EXPECT_TRUE(Has(console, m)) << m << "\n" << console;
    int rows = 0;
    for (const char* v : c.in) {
      const VolumeRow row = ReadVolume(v);
      EXPECT_TRUE(row.found) << v << "\n" << console;
      // The case with a volume already checked in is left out here, because its VOL002 row was
      // added by the test as private and does not carry the status this case asks for.
      if (row.found && std::string(c.what).find("already") == std::string::npos) {
        EXPECT_EQ(row.status, c.rowStatus) << v;
        EXPECT_EQ(row.elementBytes, 12u) << v;
        EXPECT_EQ(row.element.mediaKind, MEDIA_NOT_OPTICAL) << v;
        EXPECT_EQ(row.use.cleaningsLeft, c.rowStatus == 2 ? 10 : 0) << v;
        EXPECT_EQ(UseOfSlot(row.element.homeElement), c.rowStatus == 2 ? USE_CLEANER : USE_ALLOCATED) << v;
      }
    }
    // Counting over the full list and not over c.in also catches rows that no case expects. With
    // VOL002 there before, three rows exist afterwards, VOL000 to VOL002, and the check-in must
    // report two.
    for (const std::string& v : kAll) rows += ReadVolume(v.c_str()).found ? 1 : 0;
    for (const char* v : c.out) EXPECT_FALSE(ReadVolume(v).found) << v << "\n" << console;
    // Every row but one put there before is counted.
    EXPECT_EQ(count, rows - (std::string(c.what).find("already") != std::string::npos ? 1 : 0));
    // Every cartridge is home again.
    for (int i = 0; i < 9; ++i)
      EXPECT_EQ(target->ElementVolume("lib", static_cast<uint16_t>(kFirstSlot + i)), "C" + std::to_string(i));
    ExpectDrivesFree();
  }
  // The labels found: VOL002 and LBL006 home in their own slots.
  EXPECT_EQ(ReadVolume("LBL006").element.homeElement, 1006);
}

// Each case starts with its cartridge already in the port and slot 1009 as the free slot. Either
// the cartridge ends up in 1009 with a row, or it is in the port again and the slot is still
// empty.
TEST_F(ScsiCheckin, BulkThroughThePort) {
  AddCartridge("P1", "PORT01");
  AddCartridge("P2", "      ");
  {
    std::lock_guard<std::mutex> g(TheLabels().mutex);
    // P2 has a blank tag, so its label is the one way to learn the name PORTL1.
    TheLabels().labels["P2"] = "PORTL1";
  }
  struct Case {
    const char* what;
    Request q;
    const char* inPort;
    std::function<void()> before;
    int rc;
    const char* row;         // the volume checked in, or null
    const char* portAfter;   // the port's cartridge afterwards
    std::vector<const char*> messages;
  };
  // PORT01 stays a storage-pool volume after the second case. The later cases that offer P1 ask
  // for private or cleaner volumes, so the refusal as scratch does not come up again.
  const std::vector<Case> cases = {
      {"by barcode", {1, 1, 0, 0, 1}, "P1", nullptr, 0, "PORT01", "", {"BQX8430I"}},
      {"a storage-pool volume as scratch stays in the port",
       {1, 1, 0, 0, 1},
       "P1",
       [this] { SeedPoolVolume("PORT01"); },
       0,
       nullptr,
       "P1",
       {"BQX8443", "BQX8841W"}},
      {"by label", {1, 1, 1, 1, 0}, "P2", nullptr, 0, "PORTL1", "", {"BQX8430I"}},
      {"no barcode: the label is read", {1, 1, 1, 0, 1}, "P2", nullptr, 0, "PORTL1", "", {"BQX8430I"}},
      {"cleaners without barcode reading take nothing", {1, 1, 2, 1, 0}, "P1", nullptr, 0, nullptr, "P1", {}},
      {"an empty port", {1, 1, 1, 1, 0}, "", nullptr, 0, nullptr, "", {"BQX9756W"}},
      {"a volume already checked in goes back to the port",
       {1, 1, 1, 0, 1},
       "P1",
       [this] { AddVolume("PORT01", 1, 1003); },
       175,
       nullptr,
       "P1",
       {"BQX8432E", "BQX8841W"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reset(kAll);
    ASSERT_TRUE(target->PutInElement("lib", kPort, c.inPort));
    if (c.before) c.before();
    // The operator has nothing to do but answer, since the port was filled before the request.
    OperatorForTest op([](int, int) {});
    std::string console;
    int count = -1;
    EXPECT_EQ(Checkin(c.q, &console, &count), c.rc) << console;
    // Exactly one request of type 12 is expected whatever the outcome, also for an empty port.
    EXPECT_EQ(op.Types(), std::vector<int>{12}) << console;
    for (const char* m : c.messages) EXPECT_TRUE(Has(console, m)) << m << "\n" << console;
    EXPECT_EQ(target->ElementVolume("lib", kPort), c.portAfter) << console;
    if (c.row != nullptr) {
      const VolumeRow row = ReadVolume(c.row);
      ASSERT_TRUE(row.found) << console;
      // C0 to C8 occupy slots 1000 to 1008, so 1009 is the one place the changer can put the new
      // cartridge.
      EXPECT_EQ(row.element.homeElement, 1009);
      EXPECT_EQ(target->ElementVolume("lib", 1009), c.inPort);
      EXPECT_EQ(count, 1);
      // The slot keeps the volume; the operator takes it out again.
      EXPECT_EQ(UseOfSlot(1009), USE_ALLOCATED);
      ASSERT_TRUE(target->PutInElement("lib", 1009, ""));
    } else {
      EXPECT_EQ(count, 0);
      EXPECT_EQ(target->ElementVolume("lib", 1009), "");
      EXPECT_EQ(UseOfSlot(1009), USE_EMPTY);
    }
    ExpectDrivesFree();
  }
}

TEST_F(ScsiCheckin, OneVolumeThroughThePort) {
  AddCartridge("N1", "NEWVOL");
  AddCartridge("W1", "WRONG1");
  {
    std::lock_guard<std::mutex> g(TheLabels().mutex);
    TheLabels().labels["N1"] = "NEWVOL";
    TheLabels().labels["W1"] = "WRONG1";
  }
  struct Case {
    const char* what;
    int checkLabel;
    std::vector<const char*> inserted;  // the operator's cartridge per request
    std::function<void()> before;
    int rc;
    bool row;
    std::vector<int> requests;
    std::vector<const char*> messages;
  };
  const std::vector<Case> cases = {
      {"without the label check", 0, {"N1"}, nullptr, 0, true, {10}, {"BQX8427I"}},
      {"with the label check", 1, {"N1"}, nullptr, 0, true, {10}, {"BQX8335I", "BQX8328I", "BQX8427I"}},
      {"a wrong cartridge first", 1, {"W1", "N1"}, nullptr, 0, true, {10, 10}, {"BQX8354E", "BQX8427I"}},
      {"already checked in", 0, {"N1"}, [this] { AddVolume("NEWVOL", 1, 1004); }, 175, true, {10},
       {"BQX8432E", "BQX8841W"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reset(kAll);
    ASSERT_TRUE(target->PutInElement("lib", kPort, ""));
    if (c.before) c.before();
    OperatorForTest op([&](int, int index) {
      // The index of the request picks the cartridge, and the last one repeats if more requests
      // come. With W1 and N1, request 0 gets W1 and request 1 or any later one gets N1.
      const char* cartridge = c.inserted[std::min<size_t>(static_cast<size_t>(index), c.inserted.size() - 1)];
      // The port is emptied first, so that a wrong cartridge from the request before is gone when
      // the next one goes in.
      ASSERT_TRUE(target->PutInElement("lib", kPort, ""));
      ASSERT_TRUE(target->PutInElement("lib", kPort, cartridge));
    });
    Request q;
    // The defaults describe a search, so it has to be turned off to check in a single named
    // volume.
    q.search = 0;
    q.status = 1;
    q.checkLabel = c.checkLabel;
    q.barcode = 0;
    q.volume = "NEWVOL";
    std::string console;
    int count = -1;
    EXPECT_EQ(Checkin(q, &console, &count), c.rc) << console;
    // The wrong cartridge costs a second request of the same type, which gives 10 twice; the right
    // one is accepted at the first.
    EXPECT_EQ(op.Types(), c.requests) << console;
    for (const char* m : c.messages) EXPECT_TRUE(Has(console, m)) << m << "\n" << console;
    // The row is also there in the refused case, where the test itself added it. The count and the
    // place of the cartridge tell the two apart.
    EXPECT_EQ(ReadVolume("NEWVOL").found, c.row);
    if (c.rc == 0) {
      EXPECT_EQ(count, 1);
      EXPECT_EQ(ReadVolume("NEWVOL").element.homeElement, 1009);
      EXPECT_EQ(target->ElementVolume("lib", 1009), "N1");
      EXPECT_EQ(target->ElementVolume("lib", kPort), "");
      EXPECT_EQ(UseOfSlot(1009), USE_ALLOCATED);
      ASSERT_TRUE(target->PutInElement("lib", 1009, ""));
    } else {
      EXPECT_EQ(count, 0);
      EXPECT_EQ(target->ElementVolume("lib", kPort), "N1");
      EXPECT_EQ(UseOfSlot(1009), USE_EMPTY);
      ASSERT_TRUE(target->PutInElement("lib", kPort, ""));
    }
    ExpectDrivesFree();
  }
}

// The swap has to remove a volume to make room. VOL003 is scratch and VOL001 private, so VOL003
// leaves and its slot 1003 becomes the home of NEWVOL.
TEST_F(ScsiCheckin, SwapChecksOutFirstInAFullLibrary) {
  InTransaction([&](tmTxnDesc* t) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, "MMS.Libraries", &h), 0);
    ColumnVector row[MMS_LIB_COLUMNS] = {};
    row[0] = tbStringColumn("LIB1");
    row[1] = tbInt32Column(MMS_LIBTYPE_SCSI);
    ASSERT_EQ(tbInsert(h, row), 0);
  });
  AddCartridge("N1", "NEWVOL");
  AddCartridge("F9", "FULL09");
  // Fills the last empty slot, without which the check-in would simply use 1009 and no swap would
  // be needed.
  ASSERT_TRUE(target->PutInElement("lib", 1009, "F9"));
  // The scratch volume goes first.
  AddVolume("VOL001", 1, 1001);
  AddVolume("VOL003", 0, 1003);
  // An empty list deletes no rows and just marks the slots full. It has to come before the two
  // ReleaseSlot calls, which then give the slots of the two volumes their allocated code.
  Reset({});
  ReleaseSlot(lib, 1001, USE_ALLOCATED);
  ReleaseSlot(lib, 1003, USE_ALLOCATED);
  OperatorForTest op([&](int type, int) {
    // The checked-out cartridge leaves the port; the new one comes in.
    ASSERT_TRUE(target->PutInElement("lib", kPort, ""));
    // Type 7 asks for the old cartridge to be taken out, so the port is left empty; type 10 asks
    // for the new one.
    if (type == 10) {
      ASSERT_TRUE(target->PutInElement("lib", kPort, "N1"));
    }
  });
  Request q;
  q.search = 0;
  q.status = 1;
  q.barcode = 0;
  q.swap = 1;
  q.volume = "NEWVOL";
  std::string console;
  int count = -1;
  EXPECT_EQ(Checkin(q, &console, &count), 0) << console;
  // The order of the two requests is the point: the old volume must be out before the new one is
  // asked for, as both pass through the same port.
  EXPECT_EQ(op.Types(), (std::vector<int>{7, 10})) << console;
  EXPECT_TRUE(Has(console, "BQX8314E")) << console;
  EXPECT_TRUE(Has(console, "BQX8316I")) << console;
  EXPECT_EQ(count, 1);
  EXPECT_FALSE(ReadVolume("VOL003").found);
  EXPECT_TRUE(ReadVolume("VOL001").found);
  ASSERT_TRUE(ReadVolume("NEWVOL").found);
  EXPECT_EQ(ReadVolume("NEWVOL").element.homeElement, 1003);
  EXPECT_EQ(target->ElementVolume("lib", 1003), "N1");
  ExpectDrivesFree();
}

TEST_F(ScsiCheckin, OperatorRequests) {
  AddCartridge("N1", "NEWVOL");
  // A cancelled bulk request ends the check-in; nothing moves.
  ASSERT_TRUE(target->PutInElement("lib", kPort, "N1"));
  std::string console;
  int count = -1;
  {
    // The last argument makes this operator cancel requests instead of replying. The block ends
    // this operator before the next one is set up.
    OperatorForTest op([](int, int) {}, {}, true);
    Request q;
    q.bulk = 1;
    // A cancelled request is no error: the code is 0, and the message and the count of 0 show that
    // nothing was checked in.
    EXPECT_EQ(Checkin(q, &console, &count), 0) << console;
    EXPECT_EQ(op.Types(), std::vector<int>{12});
  }
  EXPECT_TRUE(Has(console, "BQX8342I")) << console;
  EXPECT_EQ(count, 0);
  EXPECT_EQ(target->ElementVolume("lib", kPort), "N1");
  EXPECT_FALSE(ReadVolume("NEWVOL").found);
  ASSERT_TRUE(target->PutInElement("lib", kPort, ""));

  // Without ports the operator puts the cartridge into the slot.
  ScsiLibConfig* c = config();
  // The port count is kept and put back later, so the library is without ports for this one
  // check-in.
  const int ports = c->portCount;
  c->portCount = 0;
  {
    OperatorForTest op([&](int, int) { ASSERT_TRUE(target->PutInElement("lib", 1009, "N1")); });
    Request q;
    q.search = 0;
    q.status = 1;
    q.barcode = 0;
    q.volume = "NEWVOL";
    EXPECT_EQ(Checkin(q, &console, &count), 0) << console;
    EXPECT_EQ(op.Types(), std::vector<int>{2});
  }
  c->portCount = ports;
  EXPECT_TRUE(Has(console, "BQX8306I")) << console;
  EXPECT_TRUE(Has(console, "BQX8427I")) << console;
  EXPECT_EQ(count, 1);
  EXPECT_EQ(ReadVolume("NEWVOL").element.homeElement, 1009);
  EXPECT_EQ(UseOfSlot(1009), USE_ALLOCATED);
  ExpectDrivesFree();

  // A label prompt: an empty reply is refused and the prompt waits on.
  MmsLabelReq label{};
  label.library = lib;
  pkCreateMutex(&label.mutex);
  // Starts with a text of its own, so the label found later must have been written by the prompt.
  char text[MMS_VOLNAME_SIZE] = "x";
  {
    OperatorForTest op([](int, int) {}, {"", "LBL123"});
    console = ConsoleDuring([&] { EXPECT_EQ(PromptForLabel(text, &label, 1005), 0); });
    // Both replies belong to type 11; the empty one did not end the prompt, or the second would
    // never have been used.
    EXPECT_EQ(op.Types(), (std::vector<int>{11, 11}));
  }
  EXPECT_TRUE(Has(console, "BQX8809I")) << console;
  EXPECT_TRUE(Has(console, "BQX2022E")) << console;
  EXPECT_STREQ(text, "LBL123");
  EXPECT_EQ(label.cancel, 0);
  // Cancelled: no label, and the label request is cancelled.
  {
    // The text still holds LBL123 from the prompt before, which lets the next checks show that a
    // cancelled prompt clears it. The return code is 0 here too, so a caller has to look at the
    // text or at the cancel flag.
    OperatorForTest op([](int, int) {}, {}, true);
    console = ConsoleDuring([&] { EXPECT_EQ(PromptForLabel(text, &label, 1005), 0); });
  }
  EXPECT_STREQ(text, "");
  EXPECT_EQ(label.cancel, 1);
  pkDestroyMutex(&label.mutex);
  // Requests that ended by a reply and by a cancel must both have left the queue.
  EXPECT_EQ(MmsGetGlobals()->opReqHead, nullptr);
}

TEST_F(ScsiCheckin, MediaKindsAndALibraryWithoutPorts) {
  int kind = 0;
  EXPECT_EQ(ObtainMediaType(drives[0], &kind), 0);
  EXPECT_EQ(kind, MEDIA_NOT_OPTICAL);

  // No port: SEARCH=BULK cannot be used.
  ScsiLibConfig* c = config();
  const int ports = c->portCount;
  c->portCount = 0;
  std::string console;
  Request q;
  q.bulk = 1;
  // No operator is set up here, so the refusal has to come before anyone is asked for a cartridge.
  EXPECT_EQ(Checkin(q, &console), 175);
  EXPECT_TRUE(Has(console, "BQX8826E")) << console;
  c->portCount = ports;

  // Two inserts of the same volume through CheckInVolume.
  CheckInArgs a{};
  a.kind = 3;
  a.volume = "VOL777";
  a.homeElement = 1009;
  a.mediaKind = MEDIA_WORM;
  a.library = "LIB1";
  a.owner = "";
  a.status = 1;
  // The index of -1 names no slot of the library's table; the home is given by its element address
  // alone.
  a.slotIndex = -1;
  // The value returned is not an error code: 1 means the row was added, and the second call with
  // the same volume gives 0.
  console = ConsoleDuring([&] { EXPECT_EQ(CheckInVolume(&a), 1); });
  EXPECT_TRUE(Has(console, "BQX8427I")) << console;
  console = ConsoleDuring([&] { EXPECT_EQ(CheckInVolume(&a), 0); });
  EXPECT_TRUE(Has(console, "LABEL LIBVOLUME")) << console;
  EXPECT_FALSE(Has(console, "BQX8358W")) << console;
  // The row from the first insert is still there with its media kind after the refused second one.
  EXPECT_EQ(ReadVolume("VOL777").element.mediaKind, MEDIA_WORM);
}

}  // namespace
}  // namespace scsitest
