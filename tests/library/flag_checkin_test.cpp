// The 661X library type's category inventory, check-in, labelling,
// check-out and audit on the simulated library manager.
#include <atomic>

#include "library/mm_int.h"
#include "tests/library/flag_lib_support.h"

namespace flagtest {
namespace {

using dbtest::ConsoleDuring;

// Drives the 661X library's operations through the call vector in row, and twice through
// BuildCatInv and PerformAudit directly, with a simulated library manager on the other side. A
// test usually puts volumes into simulator categories and rows into the inventory, fills a request
// and runs it. It then compares the two sides: RowStatus for the inventory, CategoryOf or Has for
// the library, with the return code and console messages beside them. Where a cartridge is
// mounted, the table behind Cartridges() decides what the drive reads. Check-ins that wait for an
// operator run on a second thread, while the test's own thread answers the request.
class FlagCheckin : public FlagLibFixture {
 protected:
  void SetUp() override {
    FlagLibFixture::SetUp();
    // A failed ASSERT in the base SetUp only returns from the function it stands in, so without
    // this test the next line could use a lib that was never created.
    if (HasFatalFailure()) return;
    lib->online = 1;
    row = MmsFlagLibRow();
  }
  static bool Has(const std::string& console, const char* id) { return console.find(id) != std::string::npos; }
  const MmsLibCallVector* row = nullptr;
};

TEST_F(FlagCheckin, CategoryInventoryInChunks) {
  // Each category also holds one marked entry, which fills a place of its
  // chunk: 99 volumes and it fill one chunk exactly.
  struct Case {
    int volumes;
    // Works out as (volumes + 1) / 100 + 1, the 1 being the marked entry: 250 volumes make 251
    // entries and 3 queries. With 99 volumes the single chunk is exactly full, and a second query
    // is needed to learn that nothing follows.
    int queries;
  } cases[] = {{0, 1}, {100, 2}, {250, 3}, {98, 1}, {99, 2}};
  // Each case takes a category of its own, 1001 to 1005, because the ordinary volumes of earlier
  // cases are not removed from the simulator.
  uint16_t category = 1000;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.volumes);
    ++category;
    for (int i = 0; i < k.volumes; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "C%05d", (i + category * 10) % 100000);
      sim->AddVolume(name, category, 0x20);
    }
    // A marked entry is read only when asked for.
    sim->AddVolume("MARKED", category, 0x20, 0x40);
    // Forgets the requests made so far, so that the queries counted below belong to this case's
    // BuildCatInv alone.
    sim->ClearRequests();
    FlagInvList list{};
    ASSERT_EQ(BuildCatInv(lib, category, 0, &list), 0);
    int n = 0;
    bool ordered = true;
    std::string before;
    for (FlagInvItem* x = list.head; x != nullptr; x = x->next, ++n) {
      EXPECT_EQ(x->category, category);
      EXPECT_EQ(x->devType, FLAG_DEVTYPE_6742);
      // The comparison is strict, so a volume delivered twice, for instance at the border of two
      // chunks, fails as well as one out of order.
      if (!before.empty() && before >= x->volume) ordered = false;
      before = x->volume;
    }
    EXPECT_TRUE(ordered);
    EXPECT_EQ(n, k.volumes);
    DestroyInvList(&list);
    auto queries = RecordsOf(Sim661xLibrary::kQuery);
    ASSERT_EQ(static_cast<int>(queries.size()), k.queries + 0);
    for (int q = 0; q < k.queries; ++q) {
      int32_t sequence = -1;
      // The sequence number is four bytes at offset 12 of the query record. It counts entries, not
      // chunks: the three queries for 250 volumes carry 0, 100 and 200.
      std::memcpy(&sequence, queries[q].data() + 12, 4);
      EXPECT_EQ(sequence, q * 100);
    }
    // Frees the name, which the next case uses again in another category and the last check uses
    // in category 2000.
    sim->RemoveVolume("MARKED");
  }
  sim->AddVolume("MARKED", 2000, 0, 0x40);
  FlagInvList list{};
  // The third argument is now 1, which asks for marked entries too; the loop above passed 0 and
  // had to get the ordinary volumes alone.
  ASSERT_EQ(BuildCatInv(lib, 2000, 1, &list), 0);
  ASSERT_NE(list.head, nullptr);
  EXPECT_STREQ(list.head->volume, "MARKED");
  DestroyInvList(&list);
}

TEST_F(FlagCheckin, AutomaticLabelWithCheckinDecidesPerVolume) {
  for (const char* v : {"LAB001", "LAB002", "LAB003"}) sim->AddVolume(v, FLAG_CAT_INSERT);
  {
    // The second cartridge never becomes ready: it cannot be labelled.
    std::lock_guard<std::mutex> g(Cartridges().mutex);
    // The simulator's mount callback takes the same mutex, so the lock is confined to this block
    // and is gone before the labelling mounts anything.
    Cartridges().neverReady.insert("LAB002");
    // A string stored here is handed to the drive as it stands; a volume without an entry would
    // carry its own name as its label.
    Cartridges().label["LAB001"] = "";
    Cartridges().label["LAB003"] = "";
  }
  MmsLabelReq request{};
  request.library = lib;
  request.search = 1;
  request.checkinGiven = 1;
  request.checkinStatus = 1;
  request.overwrite = 1;
  request.devType = FLAG_DEVTYPE_UNKNOWN;
  pkCreateMutex(&request.mutex);
  int rc = -1;
  std::string console = ConsoleDuring([&] { rc = row->LabelVolume(&request); });
  // One cartridge that cannot be labelled turns the whole request's result into 194, yet the other
  // two are still labelled and checked in.
  EXPECT_EQ(rc, 194) << console;
  EXPECT_EQ(request.labelled, 2);
  EXPECT_EQ(request.handled, 2);
  EXPECT_EQ(RowStatus("LAB001"), 1);
  EXPECT_EQ(RowStatus("LAB002"), -1);
  EXPECT_EQ(RowStatus("LAB003"), 1);
  EXPECT_EQ(sim->CategoryOf("LAB001"), kPrivate);
  EXPECT_FALSE(sim->Has("LAB002"));  // sent to the eject category
  EXPECT_EQ(sim->CategoryOf("LAB003"), kPrivate);
  EXPECT_TRUE(Has(console, "BQX8427I")) << console;
  // Reservations must be gone for the failed volume too, not only for the two that were checked
  // in.
  for (const char* v : {"LAB001", "LAB002", "LAB003"}) EXPECT_EQ(MmsVolumeIsReserved("LIB3", v), 0) << v;
  pkDestroyMutex(&request.mutex);
}

TEST_F(FlagCheckin, AutomaticCheckinOfTheInsertCategory) {
  sim->AddVolume("INS001", FLAG_CAT_INSERT, 0x20);
  sim->AddVolume("INS002", FLAG_CAT_INSERT, 0x10);  // another device type
  sim->AddVolume("INS003", FLAG_CAT_INSERT, 0x20);
  AddRow("INS003", 0);  // known already
  MmsCheckinReq request{};
  request.library = lib;
  request.search = 1;
  request.status = 0;
  request.devType = FLAG_DEVTYPE_6742;
  pkCreateMutex(&request.mutex);
  int rc = -1;
  std::string console = ConsoleDuring([&] { rc = row->CheckinVolume(&request); });
  // Passing over a volume is not an error: INS002 differs from the requested device type and
  // INS003 has a row, so 1 of the 3 is checked in and the result stays 0.
  EXPECT_EQ(rc, 0) << console;
  EXPECT_EQ(request.checkedIn, 1);
  EXPECT_EQ(RowStatus("INS001"), 0);
  EXPECT_EQ(sim->CategoryOf("INS001"), kScratch);
  EXPECT_EQ(RowStatus("INS002"), -1);
  EXPECT_EQ(sim->CategoryOf("INS002"), FLAG_CAT_INSERT);
  EXPECT_TRUE(Has(console, "BQX8430I")) << console;
  pkDestroyMutex(&request.mutex);
}

TEST_F(FlagCheckin, ManualCheckinOfAVolumeInTheLibrary) {
  sim->AddVolume("MAN001", FLAG_CAT_INSERT, 0x30);  // device type not told
  MmsCheckinReq request{};
  request.library = lib;
  request.status = 1;
  request.devType = FLAG_DEVTYPE_UNKNOWN;
  request.mountWait = 1;
  std::snprintf(request.volume, sizeof request.volume, "%s", "MAN001");
  pkCreateMutex(&request.mutex);
  // The volume is already in the insert category, so the call can finish on this thread without an
  // operator's answer.
  EXPECT_EQ(row->CheckinVolume(&request), 0);
  EXPECT_EQ(request.checkedIn, 1);
  EXPECT_EQ(RowStatus("MAN001"), 1);
  EXPECT_EQ(sim->CategoryOf("MAN001"), kPrivate);
  // A volume of a foreign category is refused.
  sim->AddVolume("MAN002", 700);
  std::snprintf(request.volume, sizeof request.volume, "%s", "MAN002");
  std::string console;
  int rc = -1;
  console = ConsoleDuring([&] { rc = row->CheckinVolume(&request); });
  // Category 700 is neither the library's scratch category (301) nor its private one (300), so the
  // volume is not taken over.
  EXPECT_EQ(rc, 175);
  EXPECT_TRUE(Has(console, "BQX8846E")) << console;
  pkDestroyMutex(&request.mutex);
}

TEST_F(FlagCheckin, CheckoutByRemoveMode) {
  struct Case {
    int remove, bulk;
    bool stays;
    // Completion requests expected: one when the volume leaves the library, none when it merely
    // goes back to the insert category.
    int completions;
  } cases[] = {{0, 0, true, 0}, {1, 0, false, 1}, {0, 1, false, 1}};
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(n);
    const std::string v = "OUT00" + std::to_string(n++);
    sim->AddVolume(v, kPrivate);
    AddRow(v.c_str(), 1);
    sim->ClearRequests();
    MmsCheckoutReq request{};
    request.library = lib;
    request.remove = k.remove;
    request.removeBulk = k.bulk;
    std::snprintf(request.volume, sizeof request.volume, "%s", v.c_str());
    EXPECT_EQ(row->CheckoutVolume(&request), 0);
    EXPECT_EQ(RowStatus(v.c_str()), -1);
    EXPECT_EQ(sim->Has(v), k.stays);
    if (k.stays) {
      EXPECT_EQ(sim->CategoryOf(v), FLAG_CAT_INSERT);
    }
    EXPECT_EQ(sim->Count(Sim661xLibrary::kCompletion), k.completions);
    auto changes = RecordsOf(Sim661xLibrary::kSetVolCat);
    // A checkout makes exactly one category change, whose target is the two bytes at offset 16 of
    // the record.
    ASSERT_EQ(changes.size(), 1u);
    uint16_t target = 0;
    std::memcpy(&target, changes[0].data() + 16, 2);
    EXPECT_EQ(target, k.bulk ? FLAG_CAT_BULK : k.remove ? FLAG_CAT_EJECT : FLAG_CAT_INSERT);
  }
  // A volume the library does not hold: 176, and its row is removed all the same.
  AddRow("GONE01", 1);
  MmsCheckoutReq request{};
  request.library = lib;
  std::snprintf(request.volume, sizeof request.volume, "%s", "GONE01");
  std::string console = ConsoleDuring([&] { EXPECT_EQ(row->CheckoutVolume(&request), 176); });
  EXPECT_TRUE(Has(console, "BQX8310E")) << console;
}

TEST_F(FlagCheckin, AuditReconcilesTheInventoryWithTheCategories) {
  // The value is also part of the volume names, which keeps the second round's volumes apart from
  // those the first round leaves behind.
  for (int reserved : {0, 1}) {
    SCOPED_TRACE(reserved);
    // This changes the fixture's own platform record, which TearDown takes away again, so the
    // setting does not reach other tests.
    psPlatformOptions()->allow661xReservedCat = reserved;
    const std::string p = std::to_string(reserved);
    sim->AddVolume("KEEP0" + p, kPrivate);
    AddRow(("KEEP0" + p).c_str(), 1);
    AddRow(("GONE0" + p).c_str(), 1);  // the library no longer holds it
    sim->AddVolume("SCRP0" + p, kPrivate);
    AddRow(("SCRP0" + p).c_str(), 0);  // a scratch volume in the private category
    sim->AddVolume("INSR0" + p, FLAG_CAT_INSERT);
    AddRow(("INSR0" + p).c_str(), 1);  // an inventory volume in the insert category
    sim->AddVolume("UNKN0" + p, kScratch);  // unknown to the inventory
    MmsAuditReq request{};
    request.library = lib;
    pkCreateMutex(&request.mutex);
    int rc = -1;
    std::string console = ConsoleDuring([&] { rc = row->Audit(&request); });
    EXPECT_EQ(rc, 0) << console;
    EXPECT_EQ(RowStatus(("KEEP0" + p).c_str()), 1);
    EXPECT_EQ(RowStatus(("GONE0" + p).c_str()), -1);
    EXPECT_TRUE(Has(console, "BQX8455W")) << console;
    // For a known volume the inventory row decides: status 0 moves it from 300 to 301. A volume
    // without a row goes the other way, from scratch to private.
    EXPECT_EQ(sim->CategoryOf("SCRP0" + p), kScratch);
    EXPECT_EQ(sim->CategoryOf("UNKN0" + p), kPrivate);
    EXPECT_TRUE(Has(console, "BQX8774W")) << console;
    if (reserved == 0) {
      EXPECT_EQ(RowStatus(("INSR0" + p).c_str()), 1);
      EXPECT_EQ(sim->CategoryOf("INSR0" + p), kPrivate);
    } else {
      // The insert category is not read: the volume counts as absent.
      EXPECT_EQ(RowStatus(("INSR0" + p).c_str()), -1);
      EXPECT_EQ(sim->CategoryOf("INSR0" + p), FLAG_CAT_INSERT);
    }
    pkDestroyMutex(&request.mutex);
  }
}

TEST_F(FlagCheckin, AuditCommitsItsDeletionsInGroups) {
  // The simulator holds none of DEL100 to DEL122, so every row has to go. A deletion lost between
  // two commits would show as a row still present.
  for (int i = 0; i < 23; ++i) AddRow(("DEL" + std::to_string(100 + i)).c_str(), 1);
  int rc = -1;
  std::string console = ConsoleDuring([&] { rc = PerformAudit(lib); });
  EXPECT_EQ(rc, 0);
  for (int i = 0; i < 23; ++i) EXPECT_EQ(RowStatus(("DEL" + std::to_string(100 + i)).c_str()), -1) << i;
}


// The number of the outstanding operator request, 0 while there is none.
int RequestNumber() {
  MmsLockMutex();
  const OpRequest* r = MmsGetGlobals()->opReqHead;
  // The number is copied while the mutex is held, as the check-in's thread may end the request
  // once it is released.
  const int n = r != nullptr ? r->reqNum : 0;
  MmsUnlockMutex();
  return n;
}

TEST_F(FlagCheckin, ManualCheckinWaitsForTheOperator) {
  MmsCheckinReq request{};
  request.library = lib;
  request.status = 0;
  request.devType = FLAG_DEVTYPE_UNKNOWN;
  request.mountWait = 5;
  std::snprintf(request.volume, sizeof request.volume, "%s", "OPR001");
  pkCreateMutex(&request.mutex);
  // The operator puts the cartridge in: the check-in goes on when the
  // request is nudged.
  std::atomic<int> rc{-1};
  // The check-in blocks until its operator request is settled, so it needs a thread of its own.
  std::thread worker([&] { rc = row->CheckinVolume(&request); });
  ASSERT_TRUE(Eventually([] { return RequestNumber() != 0; }));
  // The cartridge may arrive only after the request is outstanding; were it there earlier, the
  // check-in would find it and ask nobody.
  sim->AddVolume("OPR001", FLAG_CAT_INSERT, 0x30);
  MmsLockMutex();
  OpRequest* r = MmsGetGlobals()->opReqHead;
  // The flag is set before the signal and under the same mutex, so the waiting thread cannot miss
  // it. The request is not touched after the unlock, since the check-in may then finish with it.
  r->wakeUp = 1;
  pkSignalCondition(&r->wakeCondition);
  MmsUnlockMutex();
  worker.join();
  EXPECT_EQ(rc.load(), 0);
  EXPECT_EQ(request.checkedIn, 1);
  EXPECT_EQ(RowStatus("OPR001"), 0);
  EXPECT_EQ(sim->CategoryOf("OPR001"), kScratch);
  EXPECT_EQ(RequestNumber(), 0);
  // The request is cancelled: the cancel flag takes its state and nothing
  // is checked in.
  std::snprintf(request.volume, sizeof request.volume, "%s", "OPR002");
  // The request structure is used a second time, so the first pass's count of 1 is cleared before
  // the check for 0 below.
  request.checkedIn = 0;
  std::thread second([&] { rc = row->CheckinVolume(&request); });
  ASSERT_TRUE(Eventually([] { return RequestNumber() != 0; }));
  std::string console = ConsoleDuring(
      [] { EXPECT_EQ(OpReqCancel(RequestNumber(), 0, "ADMIN", "CANCEL REQUEST", 0, nullptr), 0); });
  second.join();
  // A cancelled check-in is no error; cancel and checkedIn tell what happened.
  EXPECT_EQ(rc.load(), 0);
  EXPECT_EQ(request.cancel, 2);
  EXPECT_EQ(request.checkedIn, 0);
  EXPECT_EQ(RowStatus("OPR002"), -1);
  pkDestroyMutex(&request.mutex);
}

// CHECKLABEL=YES: each cartridge is mounted and its label read before it
// is checked in; a wrong or unreadable label ejects it from the library,
// the manual check-in asking the operator again.
TEST_F(FlagCheckin, CheckLabelReadsEachCartridgeFirst) {
  struct Case {
    const char* volume;
    const char* label;  // "" the volume's name
    bool unreadable;
    bool checkedIn;
    const char* manualMessage;
    const char* autoMessage;
  } cases[] = {
      {"CHK1", "", false, true, "BQX8328I", nullptr},
      {"CHK2", "OTH2", false, false, "BQX8354E", "BQX8454E"},
      {"CHK3", "", true, false, "BQX8353E", "BQX8472E"},
  };
  // The library's device type is its drives' (the tests' cartridge type);
  // the cartridges' attribute bytes tell none.
  MmsLockMutex();
  Config(lib)->devType = libtest::kCartridgeRow;
  MmsUnlockMutex();
  // The suffix A or M gives each pass its own cartridges: CHK2A carries the label OTH2A, CHK2M the
  // label OTH2M.
  for (bool search : {true, false}) {
    SCOPED_TRACE(search ? "automatic" : "manual");
    for (const Case& k : cases) {
      const std::string v = std::string(k.volume) + (search ? "A" : "M");
      sim->AddVolume(v, FLAG_CAT_INSERT, 0x30);
      std::lock_guard<std::mutex> g(Cartridges().mutex);
      if (k.label[0] != '\0') Cartridges().label[v] = std::string(k.label) + (search ? "A" : "M");
      if (k.unreadable) Cartridges().unreadable.insert(v);
    }
    std::string console;
    // A manual check-in whose cartridge was ejected asks the operator again:
    // the request is cancelled.
    auto checkin = [&](const char* volume, bool operatorCancels) {
      MmsCheckinReq request{};
      request.library = lib;
      request.search = search ? 1 : 0;
      request.status = 1;
      request.checkLabel = 1;
      request.devType = FLAG_DEVTYPE_UNKNOWN;
      request.mountWait = 1;
      if (volume != nullptr) std::snprintf(request.volume, sizeof request.volume, "%s", volume);
      pkCreateMutex(&request.mutex);
      int rc = -1;
      // Output is gathered over all calls of a pass, because the messages are looked for only
      // after the last one.
      console += ConsoleDuring([&] {
        // The worker lets this thread cancel the operator request meanwhile; rc is read only after
        // the join.
        std::thread worker([&] { rc = row->CheckinVolume(&request); });
        if (operatorCancels) {
          EXPECT_TRUE(Eventually([] { return RequestNumber() != 0; }));
          EXPECT_EQ(OpReqCancel(RequestNumber(), 0, "ADMIN", "CANCEL REQUEST", 0, nullptr), 0);
        }
        worker.join();
      });
      pkDestroyMutex(&request.mutex);
      EXPECT_EQ(rc, 0) << console;
      return request.checkedIn;
    };
    if (search) {
      // One request goes through all three cartridges, and only CHK1A passes the label check.
      EXPECT_EQ(checkin(nullptr, false), 1);
    } else {
      for (const Case& k : cases) {
        const std::string v = std::string(k.volume) + "M";
        // CHK1M raises no request, so waiting for one to cancel would fail; CHK2M and CHK3M each
        // raise one after their ejection.
        EXPECT_EQ(checkin(v.c_str(), !k.checkedIn), k.checkedIn ? 1 : 0) << v;
      }
    }
    for (const Case& k : cases) {
      const std::string v = std::string(k.volume) + (search ? "A" : "M");
      EXPECT_EQ(RowStatus(v.c_str()), k.checkedIn ? 1 : -1) << v;
      EXPECT_EQ(sim->CategoryOf(v), k.checkedIn ? kPrivate : 0) << v;  // 0: ejected, out of the library
      const char* message = search ? k.autoMessage : k.manualMessage;
      if (message != nullptr) {
        EXPECT_TRUE(Has(console, message)) << message << "\n" << console;
      }
    }
    // Reading a label mounts the cartridge, so both drives must be empty again, after a rejected
    // label too.
    EXPECT_EQ(sim->InDrive(kDev0), "");
    EXPECT_EQ(sim->InDrive(kDev1), "");
  }
}

TEST_F(FlagCheckin, ManualLabel) {
  struct Case {
    const char* name;
    int checkin;
    bool labelled;     // the cartridge has a label already
    int overwrite;
    bool row;          // checked in afterwards
    bool ejected;
    const char* message;
  } cases[] = {
      {"no check-in", 0, false, 0, false, true, "BQX8810I"},
      {"check-in", 1, false, 0, true, false, "BQX8427I"},
      {"labelled, OVERWRITE=NO", 1, true, 0, false, true, "BQX8807E"},
      {"labelled, OVERWRITE=YES", 1, true, 1, true, false, "BQX8810I"},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string v = "MLB00" + std::to_string(n++);
    sim->AddVolume(v, FLAG_CAT_INSERT, 0x30);
    {
      std::lock_guard<std::mutex> g(Cartridges().mutex);
      // The entry is set in both cases, as a volume missing from the table would appear labelled
      // with its own name.
      Cartridges().label[v] = k.labelled ? "OLDLBL" : "";
    }
    MmsLabelReq request{};
    request.library = lib;
    request.checkinGiven = k.checkin;
    request.checkinStatus = 1;
    request.overwrite = k.overwrite;
    request.mountWait = 60;
    request.devType = FLAG_DEVTYPE_UNKNOWN;
    std::snprintf(request.volume, sizeof request.volume, "%s", v.c_str());
    pkCreateMutex(&request.mutex);
    int rc = -1;
    std::string console = ConsoleDuring([&] { rc = row->LabelVolume(&request); });
    // The result is 0 even for MLB002, whose existing label is not overwritten; the message and
    // the ejection show the refusal.
    EXPECT_EQ(rc, 0) << console;
    EXPECT_TRUE(Has(console, k.message)) << console;
    EXPECT_EQ(RowStatus(v.c_str()), k.row ? 1 : -1);
    // A cartridge that is not checked in does not stay: MLB000 is ejected although nothing went
    // wrong with its label.
    EXPECT_EQ(sim->Has(v), !k.ejected);
    if (k.row) {
      EXPECT_EQ(sim->CategoryOf(v), kPrivate);
    }
    pkDestroyMutex(&request.mutex);
  }
}

}  // namespace
}  // namespace flagtest
