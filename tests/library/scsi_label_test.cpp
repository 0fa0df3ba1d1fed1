// Labelling in a SCSI library on the simulated changer (the slot search by
// barcode with OVERWRITE=NO and YES, a single cartridge, labels read that
// are no volume names) and the audit's workers on the two drives (each slot
// read once, a drive failure handing its slot to the other worker, a
// cartridge that cannot be put back).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <thread>

#include "device/pvr_tape.h"
#include "library/mm_int.h"
#include "tests/library/scsi_row_support.h"

namespace scsitest {
namespace {


// What the drives read and wrote: by cartridge, with the drive's element.
struct DriveLog {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, int> goodReads;   // cartridge -> successful reads
  std::map<std::string, std::vector<uint16_t>> readers;
  std::set<std::string> overlong;         // cartridges whose label fills the whole buffer
  int failFirstReadOf = -1;               // this drive's first read answers 60
  bool holdOtherUntilFailed = false;      // the other drive waits for that read
  // That read answers only when the other worker read every other cartridge
  // and has no entry left to take (it waits for one or has ended).
  bool holdFailedUntilOtherOutOfWork = false;
  bool holdTimedOut = false;
  MmsAuditReq* audit = nullptr;           // the audit running
  int failed = 0;
  std::string failedCartridge;
  std::vector<std::string> written;       // "cartridge=label"
  std::vector<int> sides;                 // the side of each label written
};
DriveLog& Log() {
  static DriveLog log;
  return log;
}

class ScsiLabel : public ScsiLibType {
 protected:
  void SetUp() override {
    ScsiLibType::SetUp();
    if (HasFatalFailure()) return;
    {
      std::lock_guard<std::mutex> g(Log().mutex);
      Log().goodReads.clear();
      Log().readers.clear();
      Log().overlong.clear();
      Log().failFirstReadOf = -1;
      Log().holdOtherUntilFailed = false;
      Log().holdFailedUntilOtherOutOfWork = false;
      Log().holdTimedOut = false;
      Log().audit = nullptr;
      Log().failed = 0;
      Log().failedCartridge.clear();
      Log().written.clear();
      Log().sides.clear();
    }
    labelRead_ = row_.ReadLabel;
    row_.ReadLabel = [](MmsDriveDesc* drive, pvrMountDesc* mp, char* label, void* side) -> int {
      const std::string cartridge = TheLabels().target->ElementVolume("lib", drive->element);
      {
        std::unique_lock<std::mutex> g(Log().mutex);
        if (Log().failFirstReadOf >= 0 && drive->element == Log().failFirstReadOf && Log().failed == 0) {
          Log().failed = 1;
          Log().failedCartridge = cartridge;
          Log().changed.notify_all();
          if (Log().holdFailedUntilOtherOutOfWork) {
            g.unlock();
            const bool out = Eventually([] { return OtherOutOfWork(); });
            g.lock();
            Log().holdTimedOut = !out;
          }
          return SCSI_RC_DRIVE_FAILED;
        }
        if (Log().holdOtherUntilFailed && Log().failed == 0)
          Log().changed.wait_for(g, std::chrono::seconds(60), [] { return Log().failed != 0; });
        if (Log().overlong.count(cartridge) != 0) {
          std::memset(label, 'A', MMS_VOLNAME_SIZE);
          return 0;
        }
      }
      const int rc = labelRead_(drive, mp, label, side);
      if (rc == 0) {
        std::lock_guard<std::mutex> g(Log().mutex);
        Log().goodReads[cartridge] += 1;
        Log().readers[cartridge].push_back(drive->element);
      }
      return rc;
    };
    row_.WriteLabel = [](MmsDriveDesc* drive, const void* label, int side) -> int {
      const std::string cartridge = TheLabels().target->ElementVolume("lib", drive->element);
      {
        std::lock_guard<std::mutex> g(TheLabels().mutex);
        TheLabels().labels[cartridge] = static_cast<const char*>(label);
      }
      std::lock_guard<std::mutex> g(Log().mutex);
      Log().written.push_back(cartridge + "=" + static_cast<const char*>(label));
      Log().sides.push_back(side);
      return 0;
    };
  }

  int Label(MmsLabelReq* r, const std::function<int(MmsLabelReq*)>& run, std::string* console) {
    r->library = lib;
    r->mountWait = 60;
    pkCreateMutex(&r->mutex);
    int rc = -1;
    *console = ConsoleDuring([&] { rc = run(r); });
    pkDestroyMutex(&r->mutex);
    return rc;
  }
  // C1 and C2 labelled VOL001 and VOL002, the others not; nothing written.
  void FreshLabels() {
    {
      std::lock_guard<std::mutex> g(TheLabels().mutex);
      TheLabels().labels = {{"C1", "VOL001"}, {"C2", "VOL002"}};
    }
    std::lock_guard<std::mutex> g(Log().mutex);
    Log().written.clear();
  }
  std::vector<std::string> Written() {
    std::lock_guard<std::mutex> g(Log().mutex);
    return Log().written;
  }
  void ExpectAllHome() {
    for (int i = 0; i < 9; ++i)
      EXPECT_EQ(target->ElementVolume("lib", static_cast<uint16_t>(kFirstSlot + i)), "C" + std::to_string(i)) << i;
    for (MmsDriveDesc* d : drives) EXPECT_EQ(target->ElementVolume("lib", d->element), "") << d->name;
  }
  int Audit(std::string* console) {
    MmsAuditReq request{};
    request.library = lib;
    request.checkLabel = 1;
    pkCreateMutex(&request.mutex);
    {
      std::lock_guard<std::mutex> g(Log().mutex);
      Log().audit = &request;
    }
    int rc = -1;
    *console = ConsoleDuring([&] { rc = ScsiAudit(&request); });
    {
      std::lock_guard<std::mutex> g(Log().mutex);
      Log().audit = nullptr;
    }
    pkDestroyMutex(&request.mutex);
    return rc;
  }
  // Whether the worker of the other drive read the eight cartridges besides
  // the one of the failed read and is out of entries to take.
  static bool OtherOutOfWork() {
    MmsAuditReq* audit = nullptr;
    {
      std::lock_guard<std::mutex> g(Log().mutex);
      if (Log().goodReads.size() != 8) return false;
      audit = Log().audit;
    }
    AuditExt* ext = audit != nullptr ? AuditExtOf(audit) : nullptr;
    if (ext == nullptr) return false;
    pkAcquireMutex(&ext->mutex);
    const bool out = ext->running == 1 || ext->waiting > 0;
    pkReleaseMutex(&ext->mutex);
    return out;
  }

  static decltype(PvrCallVectorGen::ReadLabel) labelRead_;
};
decltype(PvrCallVectorGen::ReadLabel) ScsiLabel::labelRead_ = nullptr;

TEST_F(ScsiLabel, ASearchByBarcodeWritesOverALabelOnlyWithOverwrite) {
  // C0 to C5 carry barcodes VOL000 to VOL005, C7 LONGTAG; C6 and C8 have
  // none that can be used. C1 and C2 are labelled already.
  struct Case {
    int overwrite;
    int rc;
    std::vector<std::string> written;
    int refusals;  // 8807
  } cases[] = {
      {0, 194, {"C0=VOL000", "C3=VOL003", "C4=VOL004", "C5=VOL005", "C7=LONGTAG"}, 2},
      {1, 0, {"C0=VOL000", "C1=VOL001", "C2=VOL002", "C3=VOL003", "C4=VOL004", "C5=VOL005", "C7=LONGTAG"}, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.overwrite);
    FreshLabels();
    MmsLabelReq r{};
    r.search = 1;
    r.barcode = 1;
    r.overwrite = k.overwrite;
    std::string console;
    EXPECT_EQ(Label(&r, AutoLabelVolume, &console), k.rc) << console;
    EXPECT_EQ(Written(), k.written) << console;
    EXPECT_EQ(r.labelled, static_cast<int>(k.written.size()));
    int refusals = 0;
    for (size_t at = console.find("BQX8807E"); at != std::string::npos; at = console.find("BQX8807E", at + 1))
      ++refusals;
    EXPECT_EQ(refusals, k.refusals) << console;
    if (k.refusals > 0) {
      EXPECT_TRUE(Has(console, "it is labelled VOL001 already")) << console;
    }
    EXPECT_TRUE(Has(console, "BQX8813W")) << console;  // the slots without a usable barcode
    ExpectAllHome();
    EXPECT_EQ(Config(lib)->activityCount[ACT_AUTO_CHECKIN], 0);
    for (MmsDriveDesc* d : drives) EXPECT_EQ(d->state, MMS_DRIVE_EMPTY) << d->name;
    EXPECT_EQ(MmsVolumeIsReserved("LIB1", "VOL000"), 0);
  }
}

// A slot search that labels by barcode or by the operator's replies
// (LABELSOURCE=PROMPT), with CHECKIN: each label written is checked in with
// the status given, in its own slot; a cartridge not written is not.
TEST_F(ScsiLabel, ASearchWithCheckinRecordsEachLabelWritten) {
  std::vector<std::string> replies;
  for (int i = 0; i < 9; ++i) replies.push_back("PRM00" + std::to_string(i));
  struct Case {
    const char* what;
    int barcode;
    int overwrite;
    int status;  // CHECKIN: 0 SCRATCH, 1 PRIVATE
    int rc;
    std::vector<std::string> in;   // checked in
    std::vector<std::string> out;  // not checked in
    int prompts;
  } cases[] = {
      {"by barcode, SCRATCH", 1, 0, 0, 194, {"VOL000", "VOL003", "VOL004", "VOL005", "LONGTAG"}, {"VOL001", "VOL002"}, 0},
      // The slots checked in by the case before are passed over: the
      // operator is asked for the four left (C1, C2, C6, C8).
      {"by prompt, PRIVATE", 0, 1, 1, 0, {"PRM000", "PRM001", "PRM002", "PRM003"}, {"PRM004"}, 4},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    FreshLabels();
    MmsLabelReq r{};
    r.search = 1;
    r.barcode = k.barcode;
    r.labelSourceGiven = 1;
    r.overwrite = k.overwrite;
    r.checkinGiven = 1;
    r.checkinStatus = k.status;
    std::string console;
    int rc = -1;
    std::vector<int> types;
    {
      OperatorForTest op([](int, int) {}, replies);
      rc = Label(&r, AutoLabelVolume, &console);
      types = op.Types();
    }
    EXPECT_EQ(rc, k.rc) << console;
    EXPECT_EQ(static_cast<int>(types.size()), k.prompts) << console;
    for (const std::string& v : k.in) {
      const VolumeRow row = ReadVolume(v.c_str());
      EXPECT_TRUE(row.found) << v << "\n" << console;
      EXPECT_EQ(row.status, k.status) << v;
      EXPECT_EQ(UseOfSlot(row.element.homeElement), USE_ALLOCATED) << v;
    }
    for (const std::string& v : k.out) EXPECT_FALSE(ReadVolume(v.c_str()).found) << v;
    ExpectAllHome();
    for (MmsDriveDesc* d : drives) EXPECT_EQ(d->state, MMS_DRIVE_EMPTY) << d->name;
    EXPECT_EQ(MmsGetGlobals()->opReqHead, nullptr);
  }
}

// The operator's part of a label: without ports, SEARCH=NO asks for the
// cartridge in an empty slot; BULK asks for the port to be filled. With
// CHECKIN the label written is checked in; without, a cartridge put into a
// slot stays there out of the inventory.
TEST_F(ScsiLabel, TheOperatorPutsTheCartridgeIn) {
  zoztest::SimCartridge n;
  n.volumeTag = "OPRTAG";
  ASSERT_TRUE(target->CreateCartridge("N1", n));
  struct Case {
    const char* what;
    bool bulk;
    bool checkin;
    int request;        // the operator request's type
    bool inInventory;
    int slotUse;        // of slot 1009 afterwards
    const char* where;  // the cartridge's element afterwards: "slot", "port"
  } cases[] = {
      {"SEARCH=NO, CHECKIN", false, true, 2, true, USE_ALLOCATED, "slot"},
      {"SEARCH=NO, no CHECKIN", false, false, 2, false, USE_FULL, "slot"},
      {"BULK, CHECKIN", true, true, 12, true, USE_ALLOCATED, "slot"},
      {"BULK, no CHECKIN", true, false, 12, false, USE_EMPTY, "port"},
  };
  int n2 = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string volume = "OPR00" + std::to_string(n2++);
    ScsiLibConfig* c = config();
    const int ports = c->portCount;
    if (!k.bulk) c->portCount = 0;
    MmsLabelReq r{};
    r.search = k.bulk ? 1 : 0;
    r.bulk = k.bulk ? 1 : 0;
    r.barcode = 0;
    r.checkinGiven = k.checkin ? 1 : 0;
    r.checkinStatus = 1;
    r.overwrite = 1;  // the cartridge keeps the label of the case before
    std::snprintf(r.volume, sizeof r.volume, "%s", volume.c_str());
    std::vector<std::string> replies(4, volume);
    std::string console;
    int rc = -1;
    std::vector<int> types;
    {
      OperatorForTest op(
          [&](int type, int) {
            if (type == 2) {
              EXPECT_TRUE(target->PutInElement("lib", 1009, "N1"));
            }
            if (type == 12) {
              EXPECT_TRUE(target->PutInElement("lib", kPort, "N1"));
            }
          },
          replies);
      rc = Label(&r, ScsiLabelVolume, &console);
      types = op.Types();
    }
    c->portCount = ports;
    EXPECT_EQ(rc, 0) << console;
    ASSERT_FALSE(types.empty()) << console;
    EXPECT_EQ(types[0], k.request) << console;
    EXPECT_EQ(Written(), std::vector<std::string>{"N1=" + volume}) << console;
    const VolumeRow row = ReadVolume(volume.c_str());
    EXPECT_EQ(row.found, k.inInventory) << console;
    if (row.found) {
      EXPECT_EQ(row.status, 1);
      EXPECT_EQ(row.element.homeElement, 1009);
    }
    EXPECT_EQ(UseOfSlot(1009), k.slotUse) << console;
    EXPECT_EQ(target->ElementVolume("lib", std::string(k.where) == "slot" ? 1009 : kPort), "N1") << console;
    // The cartridge leaves the library for the next case.
    ASSERT_TRUE(target->PutInElement("lib", 1009, ""));
    ASSERT_TRUE(target->PutInElement("lib", kPort, ""));
    if (row.found) (void)MmsDeleteInvEntry("LIB1", volume.c_str());
    if (UseOfSlot(1009) != USE_EMPTY) ReleaseSlot(lib, 1009, USE_EMPTY);
    {
      std::lock_guard<std::mutex> g(Log().mutex);
      Log().written.clear();
    }
    for (MmsDriveDesc* d : drives) EXPECT_EQ(d->state, MMS_DRIVE_EMPTY) << d->name;
    EXPECT_EQ(MmsGetGlobals()->opReqHead, nullptr);
  }
}

TEST_F(ScsiLabel, LabelsThatCannotBeginMoveNothing) {
  struct Case {
    const char* what;
    bool bulk;
    bool noPorts;
    bool noBarcodes;
    const char* message;
  } cases[] = {
      {"bulk without entry/exit ports", true, true, false, "BQX8826E"},
      {"barcodes in a library that reads none", false, false, true, "BQX8819E"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    changer->Clear();
    if (k.noBarcodes) {
      changer->Rewrite(ORVA_LBIOC_LIBRARY_INVENTORY_WIDE, [](void* record) {
        auto* r = static_cast<DdInventoryRecordWide*>(record);
        auto* slots = static_cast<DdSlotEntry*>(r->slotEntries);
        for (int i = 0; slots != nullptr && i < r->slots; ++i) slots[i].tagValid = 0;
      });
    }
    const int ports = Config(lib)->portCount;
    if (k.noPorts) Config(lib)->portCount = 0;
    MmsLabelReq r{};
    r.barcode = 1;
    r.search = 1;
    r.bulk = k.bulk ? 1 : 0;
    std::string console;
    EXPECT_EQ(Label(&r, ScsiLabelVolume, &console), 194) << console;
    Config(lib)->portCount = ports;
    EXPECT_TRUE(Has(console, k.message)) << console;
    EXPECT_EQ(changer->Count(ORVA_LBIOC_MOVE_MEDIUM), 0);
    EXPECT_TRUE(Written().empty());
    for (int a = 0; a < SCSI_ACTIVITIES; ++a) EXPECT_EQ(Config(lib)->activityCount[a], 0) << a;
    for (MmsDriveDesc* d : drives) EXPECT_EQ(d->state, MMS_DRIVE_EMPTY) << d->name;
  }
}

TEST_F(ScsiLabel, ASingleCartridgeGoesBackToItsSlotWrittenOrNot) {
  struct Case {
    const char* what;
    const char* present;  // the label on C4 ("" none)
    int overwrite;
    bool written;
    const char* message;
  } cases[] = {
      {"unlabelled", "", 0, true, "BQX8810I"},
      {"labelled, OVERWRITE=NO", "OLD004", 0, false, "BQX8807E"},
      {"labelled, OVERWRITE=YES", "OLD004", 1, true, "BQX8810I"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    {
      std::lock_guard<std::mutex> g(TheLabels().mutex);
      TheLabels().labels.erase("C4");
      if (k.present[0] != '\0') TheLabels().labels["C4"] = k.present;
    }
    {
      std::lock_guard<std::mutex> g(Log().mutex);
      Log().written.clear();
    }
    MmsLabelReq r{};
    r.overwrite = k.overwrite;
    std::snprintf(r.volume, sizeof r.volume, "NEW004");
    std::string console;
    EXPECT_EQ(Label(&r, [](MmsLabelReq* q) { return SingleVolumeLabel(q, 0, 0, 1004); }, &console), 0) << console;
    EXPECT_EQ(Written(), k.written ? std::vector<std::string>{"C4=NEW004"} : std::vector<std::string>{});
    EXPECT_TRUE(Has(console, k.message)) << console;
    EXPECT_TRUE(Has(console, "BQX8814I")) << console;
    EXPECT_TRUE(Has(console, "slot 1004")) << console;
    ExpectAllHome();
  }
}

// A two-sided optical medium in a drive of the optical device type whose
// format is two-sided: the label is written on side A, the changer turns
// the medium over in the drive, the same label is written on side B, and
// the medium goes back to its slot turned again.
TEST_F(ScsiLabel, ATwoSidedMediumIsTurnedAndLabelledOnBothSides) {
  const DevSupInfoTable* entry = MmsDevSupFindEntry(DEVTYPE_OPTICAL);
  ASSERT_NE(entry, nullptr);
  uint32_t twoSided = 0;
  for (int i = 0; i < entry->formatCount && twoSided == 0; ++i)
    if (entry->formats[i].twoSidedA != 0 && entry->formats[i].twoSidedB != 0) twoSided = entry->formats[i].code;
  ASSERT_NE(twoSided, 0u);
  const PvrCallVectorGen* savedOptical = PvrSetGenRowForTest(DEVTYPE_OPTICAL, &row_);
  for (MmsDriveDesc* d : drives) {
    d->devType = DEVTYPE_OPTICAL;
    d->pathDevType = DEVTYPE_OPTICAL;
    d->model = pvr::kGenericTapeModel;  // the medium's type without a driver request
    d->readFormats = d->writeFormats = twoSided;
    ASSERT_NE(PvrIsTwoSidedOptical(d), 0);
  }
  {
    std::lock_guard<std::mutex> g(TheLabels().mutex);
    TheLabels().labels.erase("C5");
  }
  // The changer's moves: source, destination and the invert flag.
  auto moves = std::make_shared<std::vector<std::vector<int>>>();
  changer->Rewrite(ORVA_LBIOC_MOVE_MEDIUM, [moves](void* record) {
    const auto* m = static_cast<const DdMoveRecord*>(record);
    moves->push_back({m->source, m->destination, m->invert});
  });
  MmsLabelReq r{};
  std::snprintf(r.volume, sizeof r.volume, "OPT005");
  std::string console;
  const int rc = Label(&r, [](MmsLabelReq* q) { return SingleVolumeLabel(q, 0, 0, 1005); }, &console);
  PvrSetGenRowForTest(DEVTYPE_OPTICAL, savedOptical);
  EXPECT_EQ(rc, 0) << console;
  EXPECT_EQ(Written(), (std::vector<std::string>{"C5=OPT005", "C5=OPT005"})) << console;
  {
    std::lock_guard<std::mutex> g(Log().mutex);
    EXPECT_EQ(Log().sides, (std::vector<int>{0, 1}));
  }
  EXPECT_TRUE(Has(console, "BQX8810I")) << console;
  // Into the drive, turned in it, and back to the slot turned again.
  const int drive = moves->empty() ? -1 : (*moves)[0][1];
  EXPECT_EQ(*moves, (std::vector<std::vector<int>>{{1005, drive, 0}, {drive, drive, 1}, {drive, 1005, 1}}));
  EXPECT_TRUE(drive == kDrive0 || drive == kDrive1) << drive;
  changer->Clear();
  ExpectAllHome();
}

TEST_F(ScsiLabel, ACartridgeFromThePortIsLabelledAndGoesBackToIt) {
  zoztest::SimCartridge c;
  c.volumeTag = "PORT01";
  ASSERT_TRUE(target->CreateCartridge("P1", c));
  struct Case {
    const char* present;
    int overwrite;
    bool written;
  } cases[] = {{"", 0, true}, {"OLD001", 0, false}, {"OLD001", 1, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.present) + " " + std::to_string(k.overwrite));
    ASSERT_TRUE(target->PutInElement("lib", kPort, "P1"));
    {
      std::lock_guard<std::mutex> g(TheLabels().mutex);
      TheLabels().labels.erase("P1");
      if (k.present[0] != '\0') TheLabels().labels["P1"] = k.present;
    }
    {
      std::lock_guard<std::mutex> g(Log().mutex);
      Log().written.clear();
    }
    MmsDriveDesc* drive = drives[0];
    int cc = 0;
    ASSERT_EQ(MoveVolume(lib, kPort, drive->element, 0, &cc, 0, drive, nullptr), 0);
    MmsLabelReq r{};
    r.overwrite = k.overwrite;
    r.bulk = 1;
    std::snprintf(r.volume, sizeof r.volume, "PORT01");
    int written = -1;
    std::string console;
    EXPECT_EQ(Label(&r, [&](MmsLabelReq* q) { return SingleEEVolumeLabel(q, 0, SCSI_NO_HOME, drive, &written); },
                    &console),
              0)
        << console;
    EXPECT_EQ(written, k.written ? 1 : 0);
    EXPECT_EQ(Written(), k.written ? std::vector<std::string>{"P1=PORT01"} : std::vector<std::string>{});
    EXPECT_TRUE(Has(console, "BQX8841W")) << console;
    EXPECT_EQ(target->ElementVolume("lib", kPort), "P1");
    EXPECT_EQ(target->ElementVolume("lib", drive->element), "");
    ASSERT_TRUE(target->PutInElement("lib", kPort, ""));
  }
}

TEST_F(ScsiLabel, ALabelReadThatIsNoVolumeNameIsBounded) {
  struct Case {
    const char* what;
    bool overlong;
    const char* present;
    int overwrite;
    bool written;
    const char* shown;  // how 8807 names it
  } cases[] = {
      {"a control character, OVERWRITE=NO", false, "BAD\x07NAME", 0, false, "labelled BAD?NAME already"},
      {"a blank inside, OVERWRITE=NO", false, "TWO WORDS", 0, false, "labelled TWO?WORDS already"},
      {"no end within the label, OVERWRITE=NO", true, "", 0, false, "AAAAAAAAAAA... already"},
      {"no end within the label, OVERWRITE=YES", true, "", 1, true, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    {
      std::lock_guard<std::mutex> g(TheLabels().mutex);
      TheLabels().labels["C4"] = k.present;
    }
    {
      std::lock_guard<std::mutex> g(Log().mutex);
      Log().written.clear();
      Log().overlong.clear();
      if (k.overlong) Log().overlong.insert("C4");
    }
    MmsLabelReq r{};
    r.overwrite = k.overwrite;
    std::snprintf(r.volume, sizeof r.volume, "NEW004");
    std::string console;
    EXPECT_EQ(Label(&r, [](MmsLabelReq* q) { return SingleVolumeLabel(q, 0, 0, 1004); }, &console), 0) << console;
    EXPECT_EQ(!Written().empty(), k.written) << console;
    if (k.shown != nullptr) {
      EXPECT_TRUE(Has(console, k.shown)) << console;
    }
    EXPECT_FALSE(Has(console, "\x07")) << console;
    ExpectAllHome();
  }
  // The audit stores no such label: the slot matches no inventory row.
  {
    std::lock_guard<std::mutex> g(Log().mutex);
    Log().overlong.clear();
  }
  {
    std::lock_guard<std::mutex> g(TheLabels().mutex);
    TheLabels().labels = {{"C1", "VOL001"}, {"C4", "BAD\x07NAME"}};
  }
  AddVolume("BAD\x07NAME", 1, 1004);
  std::string console;
  EXPECT_EQ(Audit(&console), 0) << console;
  EXPECT_FALSE(ReadVolume("BAD\x07NAME").found);
  EXPECT_TRUE(Has(console, "element 1004")) << console;  // 8912
  EXPECT_EQ(UseOfSlot(1004), USE_FULL);
}

TEST_F(ScsiLabel, TwoWorkersReadEachSlotOnceAndAFailedDriveHandsItsSlotOn) {
  std::map<std::string, std::string> labels;
  for (int i = 0; i < 9; ++i) labels["C" + std::to_string(i)] = "VOL00" + std::to_string(i);
  {
    std::lock_guard<std::mutex> g(TheLabels().mutex);
    TheLabels().labels = labels;
  }
  AddVolume("VOL007", 1, 1007);
  // The failed drive hands its slot back while the other worker still
  // reads, or only once the other worker has no entry left to take.
  struct Case {
    const char* what;
    bool otherOutOfWork;
    const char* misplaced;  // a volume whose home is wrong in the inventory
    uint16_t wrongHome;
    uint16_t home;
  } cases[] = {
      {"the other worker still reading", false, "VOL001", 1005, 1001},
      {"the other worker out of entries", true, "VOL002", 1006, 1002},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    AddVolume(k.misplaced, 1, k.wrongHome);
    {
      std::lock_guard<std::mutex> g(Log().mutex);
      Log().goodReads.clear();
      Log().readers.clear();
      Log().failed = 0;
      Log().failedCartridge.clear();
      Log().failFirstReadOf = kDrive1;
      Log().holdOtherUntilFailed = true;
      Log().holdFailedUntilOtherOutOfWork = k.otherOutOfWork;
    }
    std::string console;
    EXPECT_EQ(Audit(&console), 0) << console;
    {
      std::lock_guard<std::mutex> g(Log().mutex);
      EXPECT_FALSE(Log().holdTimedOut);
      EXPECT_EQ(Log().failed, 1);
      EXPECT_EQ(Log().goodReads.size(), 9u);
      for (const auto& [cartridge, reads] : Log().goodReads) EXPECT_EQ(reads, 1) << cartridge;
      // The cartridge of the failed read was read afterwards in the other drive.
      EXPECT_EQ(Log().readers[Log().failedCartridge], std::vector<uint16_t>{kDrive0}) << Log().failedCartridge;
      int byDrive1 = 0;
      for (const auto& [cartridge, readers] : Log().readers) byDrive1 += readers == std::vector<uint16_t>{kDrive1};
      EXPECT_EQ(byDrive1, 0);
    }
    EXPECT_TRUE(Has(console, "BQX8912E")) << console;
    ExpectAllHome();
    EXPECT_EQ(ReadVolume(k.misplaced).element.homeElement, k.home);
    EXPECT_EQ(ReadVolume("VOL007").element.homeElement, 1007);
    EXPECT_EQ(UseOfSlot(k.home), USE_ALLOCATED);
    EXPECT_EQ(UseOfSlot(1003), USE_FULL);
    for (MmsDriveDesc* d : drives) EXPECT_NE(d->state, MMS_DRIVE_RESERVED) << d->name;
  }
}

TEST_F(ScsiLabel, ACartridgeThatCannotGoBackLeavesItsSlotUnknownAndEndsTheAudit) {
  {
    std::lock_guard<std::mutex> g(TheLabels().mutex);
    for (int i = 0; i < 9; ++i) TheLabels().labels["C" + std::to_string(i)] = "VOL00" + std::to_string(i);
  }
  AddVolume("VOL001", 1, 1001);
  {
    std::lock_guard<std::mutex> g(Log().mutex);
    Log().failFirstReadOf = kDrive1;
    Log().holdOtherUntilFailed = true;
  }
  changer->FailMoveFrom(kDrive1, 100, 412);
  std::string console;
  EXPECT_EQ(Audit(&console), SCSI_RC_DEVICE_ERROR) << console;
  EXPECT_TRUE(Has(console, "BQX8942E")) << console;
  // The cartridge stayed in the failed drive; its slot is Unknown.
  const std::string stuck = target->ElementVolume("lib", kDrive1);
  ASSERT_FALSE(stuck.empty());
  const uint16_t home = static_cast<uint16_t>(kFirstSlot + std::stoi(stuck.substr(1)));
  EXPECT_EQ(UseOfSlot(home), USE_UNKNOWN);
  EXPECT_EQ(Config(lib)->activityCount[ACT_AUDIT], 0);
  changer->Clear();
  int cc = 0;
  ASSERT_EQ(MoveVolume(lib, kDrive1, home, 0, &cc, 0, nullptr, nullptr), 0);
}

}  // namespace
}  // namespace scsitest
