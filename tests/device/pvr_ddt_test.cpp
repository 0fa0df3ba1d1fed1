// DDTRACE START, END and GET against a simulated drive and medium changer on
// the device seam: the driver's flags switched through the trace request,
// its entries copied into the server's trace in order, the device always
// given back, and the refusals (trace off, no path, no such library or
// drive, a 661X library without a drive). The library layer's path look-ups
// are answered by LibraryPathsDoubleForTest; the program's own path test
// reads the SAN component's in-memory list.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devadmin/devadmin.h"
#include "device/pvr.h"
#include "kernel/tr.h"
#include "library/mm.h"
#include "library/mm_int.h"
#include "library/mms_cmd.h"
#include "san/dd.h"
#include "san/na.h"
#include "san/na_int.h"
#include "contract/admstart.h"
#include "tests/library/mms_test_support.h"
#include "tests/support/path_rows_support.h"
#include "tests/support/sim_scsi_seam.h"

namespace {

// Shared state behind the look-up doubles. The mutex guards both the map and the counter, and the
// tests take it as well when they read or change them.
struct LibraryPathsDoubleForTest {
  std::mutex mutex;
  std::map<std::string, std::string> sources;  // destination -> source
  // Counts calls of testPath and getDevice, which lets a test show that a refusal came before any
  // borrowing.
  int calls = 0;
};
LibraryPathsDoubleForTest& Paths() {
  static LibraryPathsDoubleForTest p;
  return p;
}

// Starts from the general neighbours double and replaces the four path functions. The lambdas
// capture nothing, so they reach their data through Paths().
mm::MmsNeighbourVector WithPaths() {
  mm::MmsNeighbourVector v = mmstest::NeighboursDoubleForTest();
  v.testPath = [](tmTxnDesc*, const char* dest, char* source, const char*, int* sourceType, int*, int, int* online) {
    std::lock_guard<std::mutex> g(Paths().mutex);
    Paths().calls += 1;
    auto it = Paths().sources.find(dest);
    // A destination without an entry has no path and gives 6. Library() enters its names here even
    // when it adds no in-memory path, so a 6 can also come from the program's own path test.
    if (it == Paths().sources.end()) return 6;
    // Filled in just when the caller left the name empty; a source the caller has chosen stays as
    // it is.
    if (source[0] == '\0') std::snprintf(source, 65, "%s", it->second.c_str());
    *sourceType = NA_SOURCE_SERVER;
    if (online != nullptr) *online = 1;
    return 0;
  };
  v.getDevice = [](tmTxnDesc*, const char*, const char* dest, const char*, int, int, char* device, size_t size,
                   int) {
    std::lock_guard<std::mutex> g(Paths().mutex);
    Paths().calls += 1;
    // Builds the name from the destination, so DRV1 becomes /sim/DRV1, the name SetUp registers
    // with the seam. The two must stay in step or the open finds no device.
    std::snprintf(device, size, "/sim/%s", dest);
    return 0;
  };
  v.resetInUse = [](const char*, const char*, const char*, int, int, const char*) { return 0; };
  v.setPathInUse = [](const char*, const char*, const char*, int, int, const char*) { return 0; };
  return v;
}

// Fixture that joins three parts: library descriptors built by hand, a simulated drive and changer
// behind the device seam, and private admin and SAN anchors that TearDown puts back.
class Ddtrace : public mmstest::MmsFixture {
 protected:
  void SetUp() override {
    mmstest::MmsFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NE(InitPart1(), nullptr);
    {
      std::lock_guard<std::mutex> g(Paths().mutex);
      // The double is static and outlives a test, so paths and counts from an earlier one have to
      // go.
      Paths().sources.clear();
      Paths().calls = 0;
    }
    mm::MmsNeighbourVector v = WithPaths();
    mm::SetNeighboursForTest(&v);
    savedAdmin_ = pkGetAnchor(ANCHOR_ADMIN);
    admin_ = std::make_unique<admVars>();
    pkCreateMutex(&admin_->mutex);
    // This name has to equal the source name in AddServerPath, since the path test looks for a
    // path from this server.
    std::snprintf(admin_->serverName, sizeof admin_->serverName, "%s", "SRV1");
    pkSetAnchor(ANCHOR_ADMIN, admin_.get());
    savedSan_ = pkGetAnchor(ANCHOR_SAN);
    // The anchor is emptied first so that naInit sets up fresh variables; TearDown can then free
    // them without touching the saved ones.
    pkSetAnchor(ANCHOR_SAN, nullptr);
    ASSERT_EQ(naInit(1), 0);

    // The driver's trace flags and entries are global to the process, so they are reset here and
    // again in TearDown.
    dd_trace_restart_for_test();
    target_ = std::make_unique<zoztest::SimScsiTarget>(dir_.file("target"));
    zoztest::SimChangerLayout layout;
    layout.drives = {"d0"};
    ASSERT_TRUE(target_->AddDrive("d0", "Ultrium 2", "DRV0000001"));
    ASSERT_TRUE(target_->AddChanger("lib", "Scalar 24", layout));
    seam_ = std::make_unique<zoztest::SimScsiSeam>(target_.get());
    ASSERT_TRUE(seam_->Register("/sim/DRV1", "d0"));
    ASSERT_TRUE(seam_->Register("/sim/LIB1", "lib"));

    ASSERT_EQ(TrInitMem(), TR_RC_OK);
    ASSERT_EQ(TrInitThrd(), TR_RC_OK);
  }
  void TearDown() override {
    // A test that stops at an ASSERT can leave the trace running, and it must end before the next
    // test begins its own.
    if (TrIsActive() != 0) TrEnd(nullptr);
    mmstest::DestroyLibraries(libs_);
    // The variables are found through the SAN anchor, so their lists and then the block itself are
    // freed before the saved anchor is restored.
    if (naVars* v = NaGetVars()) {
      pathtest::ClearLists(v);
      PK_FREE(v);
    }
    pkSetAnchor(ANCHOR_SAN, savedSan_);
    pkSetAnchor(ANCHOR_ADMIN, savedAdmin_);
    // The seam was built on a raw pointer to the target, so it goes first while the target still
    // exists.
    seam_.reset();
    dd_trace_restart_for_test();
    mmstest::MmsFixture::TearDown();
  }

  // A library with an autochanger on /sim/<name> and the given drives on
  // /sim/<drive>, each with this server's path when `pathed`.
  MmsLibDesc* Library(const char* name, int libType, const std::vector<std::string>& drives, bool pathed = true) {
    MmsLibAttribs a{};
    a.libType = libType;
    a.present = MMS_LA_LIBTYPE;
    MmsLibDesc* lib = nullptr;
    EXPECT_EQ(MmsCreateLibDesc(name, static_cast<int>(std::strlen(name)), &a, 1, &lib), 0);
    if (lib == nullptr) return nullptr;
    lib->online = 1;
    MmsAutoDesc* changer = nullptr;
    EXPECT_EQ(CreateAutoDesc((std::string("/sim/") + name).c_str(), nullptr, &changer), 0);
    if (changer != nullptr) {
      changer->library = lib;
      // Head and tail name the same descriptor because the library has a single changer.
      lib->autoHead = lib->autoTail = changer;
    }
    // Held while the library and its drives enter the shared lists, so nobody working under this
    // mutex sees a library half filled.
    MmsLockMutex();
    MmsInsertIntoLibList(lib);
    for (const std::string& drive : drives) {
      MmsDriveAttrs attrs{};
      attrs.devType = 8;
      attrs.online = 1;
      MmsDriveDesc* d = nullptr;
      EXPECT_EQ(MmsCreateDriveDesc(name, static_cast<int>(std::strlen(name)), drive.c_str(),
                                   static_cast<int>(drive.size()), &attrs, &d, 1),
                0);
      if (d == nullptr) continue;
      d->state = MMS_DRIVE_EMPTY;
      MmsInsertIntoDriveList(lib, d);
      lib->noDrives = 0;
      std::lock_guard<std::mutex> g(Paths().mutex);
      // Recorded whether or not the drive is pathed; pathed decides just the in-memory entry. With
      // pathed false the double would answer yes, so a refusal must come from the in-memory list.
      Paths().sources[drive] = mm::OwnSourceName();
      if (pathed) AddServerPath(name, drive.c_str());
    }
    MmsUnlockMutex();
    {
      std::lock_guard<std::mutex> g(Paths().mutex);
      Paths().sources[name] = mm::OwnSourceName();
    }
    // Kept so that TearDown can destroy it; callers must not free the pointer they get.
    libs_.push_back(lib);
    return lib;
  }
  static void AddServerPath(const char* library, const char* drive) {
    auto* p = static_cast<narTargetInfo*>(PK_ALLOC(sizeof(narTargetInfo)));
    std::memset(p, 0, sizeof *p);
    std::snprintf(p->attr.sourceName, sizeof p->attr.sourceName, "SRV1");
    // The destination joins both names, for example LIB1:DRV1, because a drive's path is looked up
    // under its library.
    std::snprintf(p->attr.destName, sizeof p->attr.destName, "%s:%s", library, drive);
    p->attr.sourceType = NA_SOURCE_SERVER;
    p->attr.destType = NA_DEST_DRIVE;
    p->attr.online = 1;
    naVars* v = NaGetVars();
    // Pushed at the head of the list, which then owns the block until TearDown clears it. The
    // memset above leaves the attributes not set here at zero.
    p->next = v->paths;
    v->paths = p;
  }
  // The pointer is used after the mutex is released, which holds because the libraries stay in
  // place until TearDown. It is null when the drive is not found.
  MmsDriveDesc* Drive(const char* library, const char* drive) {
    MmsLockMutex();
    MmsDriveDesc* d = MmsFindDriveDesc(library, drive);
    MmsUnlockMutex();
    return d;
  }

  std::string StartTrace() {
    std::string file = dir_.file("server.trace");
    EXPECT_EQ(TrBegin(nullptr, file.c_str(), 0, 0), TR_RC_OK);
    return file;
  }
  // The server's trace up to its end.
  std::string EndTrace(const std::string& file) {
    TrEnd(nullptr);
    // The read takes a name relative to the test directory, so the path is cut after its last
    // slash. The trace is ended first so that the file is complete.
    return dir_.read(file.substr(file.find_last_of('/') + 1));
  }
  static std::vector<size_t> Positions(const std::string& text, const std::vector<std::string>& lines) {
    std::vector<size_t> at;
    for (const std::string& l : lines) at.push_back(text.find(l));
    return at;
  }

  std::unique_ptr<zoztest::SimScsiTarget> target_;
  std::unique_ptr<zoztest::SimScsiSeam> seam_;
  std::vector<MmsLibDesc*> libs_;
  std::unique_ptr<admVars> admin_;
  void* savedAdmin_ = nullptr;
  void* savedSan_ = nullptr;
};

TEST_F(Ddtrace, StartGetEndOnADriveCopiesTheEntriesInOrderUpToALengthBelowFive) {
  MmsLibDesc* lib = Library("LIB1", MMS_LIBTYPE_SCSI, {"DRV1"});
  ASSERT_NE(lib, nullptr);
  MmsDriveDesc* drive = Drive("LIB1", "DRV1");

  // The first argument is the operation: 1 starts the driver's trace, 2 ends it and 3 copies its
  // entries into the server's trace.
  ASSERT_EQ(pvrDdt(1, "LIB1", "DRV1"), 0);
  EXPECT_NE(dd_trace_flags & DD_TRACE_RECORD, 0u);
  // START opened the drive to send its request, so these three checks show it closed again, empty
  // again and no longer counted as borrowed.
  EXPECT_EQ(drive->fd, -1);
  EXPECT_EQ(drive->state, MMS_DRIVE_EMPTY);
  EXPECT_EQ(lib->borrowedDrives, 0);

  dd_trace("first entry of the driver");
  dd_trace("second entry of the driver");
  dd_trace("");  // an entry of length 04 ends the listing
  dd_trace("after the short entry");
  // Taken after START and the entries, since GET must put back exactly this state, with recording
  // still on.
  const uint32_t before = dd_trace_flags;

  std::string file = StartTrace();
  ASSERT_EQ(pvrDdt(3, "LIB1", "DRV1"), 0);
  std::string trace = EndTrace(file);
  std::vector<size_t> at = Positions(trace, {"Device driver trace for DRV1", "first entry of the driver",
                                             "second entry of the driver", "device driver trace complete"});
  // Presence is checked before order: a missing last line would have position npos, the largest
  // value, and would pass the order check.
  for (size_t i = 0; i < at.size(); ++i) ASSERT_NE(at[i], std::string::npos) << i << trace;
  for (size_t i = 1; i < at.size(); ++i) EXPECT_LT(at[i - 1], at[i]) << trace;
  EXPECT_EQ(trace.find("after the short entry"), std::string::npos) << trace;
  // The flags are back as they were and the trace emptied.
  EXPECT_EQ(dd_trace_flags, before);
  EXPECT_EQ(drive->fd, -1);
  EXPECT_EQ(lib->borrowedDrives, 0);

  ASSERT_EQ(pvrDdt(2, "LIB1", "DRV1"), 0);
  EXPECT_EQ(dd_trace_flags & DD_TRACE_RECORD, 0u);
  // Only the server trace's own start and end were reported.
  EXPECT_EQ(opttest::MessageNumbers(Console()), (std::vector<int>{921, 922})) << Console();
}

TEST_F(Ddtrace, GetWithoutDataOrWithoutTheServersTraceChangesNothing) {
  ASSERT_NE(Library("LIB1", MMS_LIBTYPE_SCSI, {"DRV1"}), nullptr);
  const uint32_t flags = dd_trace_flags;

  // The server's trace is off: 923 and no request reaches the driver.
  ASSERT_EQ(pvrDdt(3, "LIB1", "DRV1"), 0);
  EXPECT_TRUE(opttest::Issued(Console(), 923)) << Console();
  EXPECT_EQ(dd_trace_flags, flags);

  // The driver holds no data: 0 and its flags left alone.
  std::string file = StartTrace();
  // Same call as above, now with the server's trace on, so the empty driver trace is what stops it
  // before the closing line.
  ASSERT_EQ(pvrDdt(3, "LIB1", "DRV1"), 0);
  std::string trace = EndTrace(file);
  EXPECT_EQ(dd_trace_flags, flags);
  EXPECT_EQ(trace.find("device driver trace complete"), std::string::npos) << trace;
}

TEST_F(Ddtrace, TheLibrarysChangerIsTracedAndGivenBack) {
  // Built without drives: a null drive name makes the library's own changer the traced device.
  MmsLibDesc* lib = Library("LIB1", MMS_LIBTYPE_SCSI, {});
  ASSERT_NE(lib, nullptr);
  ASSERT_EQ(pvrDdt(1, "LIB1", nullptr), 0);
  EXPECT_NE(dd_trace_flags & DD_TRACE_RECORD, 0u);
  // The changer is marked busy and opened for the request, so both marks must be back for the next
  // user of the library.
  EXPECT_EQ(lib->autoHead->busy, 0);
  EXPECT_EQ(lib->autoHead->handle, -1);
  dd_trace("changer entry");
  std::string file = StartTrace();
  ASSERT_EQ(pvrDdt(3, "LIB1", nullptr), 0);
  std::string trace = EndTrace(file);
  EXPECT_NE(trace.find("Device driver trace for LIB1"), std::string::npos) << trace;
  EXPECT_NE(trace.find("changer entry"), std::string::npos) << trace;
  ASSERT_EQ(pvrDdt(2, "LIB1", nullptr), 0);
  EXPECT_EQ(dd_trace_flags & DD_TRACE_RECORD, 0u);
  EXPECT_EQ(lib->autoHead->busy, 0);
}

TEST_F(Ddtrace, RefusalsGiveTheirMessageAndCodeAndBorrowNothing) {
  MmsLibDesc* scsi = Library("LIB1", MMS_LIBTYPE_SCSI, {"DRV1"}, false);
  ASSERT_NE(scsi, nullptr);
  ASSERT_NE(Library("LIB6", MMS_LIBTYPE_661X, {}), nullptr);
  struct Case {
    int operation;
    const char* library;
    const char* drive;
    int rc;
    int message;
  } const cases[] = {
      {1, "NOLIB", nullptr, 145, 8366},  // not defined
      {1, "LIB1", "NODRIVE", 132, 8366},
      {1, "LIB6", nullptr, 145, 8366},  // a 661X library has no SCSI changer
      {1, "LIB1", "DRV1", 6, 1727},     // no path from this server
      {9, "LIB1", nullptr, 132, 8366},  // no such operation
  };
  for (const Case& c : cases) {
    // The console text grows over the cases, so the count before the call is the index of the
    // first new message: with three issued earlier, issued[3] is checked.
    const size_t before = opttest::MessageNumbers(Console()).size();
    int calls = 0;
    {
      // The lock ends with this block because pvrDdt may call the double, which takes the same
      // mutex, and std::mutex cannot be locked twice by one thread.
      std::lock_guard<std::mutex> g(Paths().mutex);
      calls = Paths().calls;
    }
    EXPECT_EQ(pvrDdt(c.operation, c.library, c.drive), c.rc) << c.library << " " << c.operation;
    std::vector<int> issued = opttest::MessageNumbers(Console());
    ASSERT_GT(issued.size(), before) << c.library;
    EXPECT_EQ(issued[before], c.message) << c.library;
    // For the missing path the counter must not have moved, so the refusal came from the in-memory
    // list before the library layer was asked for the drive.
    if (c.rc == 6) {
      std::lock_guard<std::mutex> g(Paths().mutex);
      EXPECT_EQ(Paths().calls, calls);  // no borrowing was tried
    }
  }
  // Checked after all five refusals together, so a drive or changer left borrowed by one of them
  // shows here.
  EXPECT_EQ(scsi->borrowedDrives, 0);
  EXPECT_EQ(Drive("LIB1", "DRV1")->state, MMS_DRIVE_EMPTY);
  EXPECT_EQ(scsi->autoHead->busy, 0);
  EXPECT_EQ(dd_trace_flags & DD_TRACE_RECORD, 0u);
}

}  // namespace
