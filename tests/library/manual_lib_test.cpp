// The MANUAL library type with an operator: mounts that wait for the
// operator's cartridge and REPLY (the right one, a wrong one first, the
// wrong side of a two-sided one), CANCEL REQUEST, scratch mounts from a
// drive's cartridge loader and without one, the dismount, and labelling one
// cartridge (both sides of a two-sided one, a labelled one refused).
// The mount runs on a thread of its own; the test plays the operator.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "tests/library/lib_cartridge_support.h"
#include "tests/library/mms_test_support.h"
#include "tests/support/process.h"
#include "tests/support/test_clock.h"

namespace {

using libtest::Cartridge;

// The neighbour callbacks in SetUp capture nothing, so they reach this map from drive name to
// device file through a function, not through the fixture. SetUp assigns it afresh for each test.
std::map<std::string, std::string>& DevicesForTest() {
  static std::map<std::string, std::string> devices;
  return devices;
}

// Polls `done` for up to a minute of real time.
bool Eventually(const std::function<bool()>& done) {
  // The loop yields and does not sleep, so `done` runs very often and on the calling thread: it
  // has to be cheap and to take whatever locks it needs itself.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::yield();
  }
  // One last look after the limit, for a condition that came true between the last poll and the
  // end.
  return done();
}

// Runs the MANUAL library row against drive doubles. Mount starts the call on a second thread
// while the test thread answers the operator request through Answer; the results are then read
// from the console text, the drive doubles and mp_. The tests call the row directly, so they set
// the reference count and clear mp_->drive themselves.
class ManualLib : public mmstest::MmsFixture {
 public:
  void SetUp() override {
    mmstest::MmsFixture::SetUp();
    // A failed ASSERT in the base SetUp returns from that function only; without this check the
    // set-up would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    ASSERT_NE(InitPart1(), nullptr);
    MmsSetLibRowForTest(MMS_LIBTYPE_MANUAL, MmsManualLibRow());  // the fixture's tear-down empties the rows
    // OPT2 has a device here but no drive in MAN1; the labelling test defines a library of its own
    // for it.
    DevicesForTest() = {{"TAPE1", "/sim/man0"}, {"OPT1", "/sim/man1"}, {"OPT2", "/sim/man2"}};
    mm::MmsNeighbourVector v = mmstest::NeighboursDoubleForTest();
    // Knows just the destinations in the map and answers 6 for others. An empty source name is
    // filled with this server's own, for which the caller's buffer must hold 65 bytes.
    v.testPath = [](tmTxnDesc*, const char* dest, char* source, const char*, int* sourceType, int*, int,
                    int* online) -> int {
      if (DevicesForTest().count(dest) == 0) return 6;
      if (source != nullptr && source[0] == '\0') std::snprintf(source, 65, "%s", mm::OwnSourceName().c_str());
      if (sourceType != nullptr) *sourceType = NA_SOURCE_SERVER;
      if (online != nullptr) *online = 1;
      return 0;
    };
    // The name handed out is also the key of the drive double: TAPE1 gives /sim/man0, and a
    // cartridge inserted into /sim/man0 is then the one the row finds in TAPE1.
    v.getDevice = [](tmTxnDesc*, const char*, const char* dest, const char*, int, int, char* device, size_t size,
                     int) -> int {
      auto it = DevicesForTest().find(dest);
      if (it == DevicesForTest().end()) return 6;
      std::snprintf(device, size, "%s", it->second.c_str());
      return 0;
    };
    v.resetInUse = [](const char*, const char*, const char*, int, int, const char*) -> int { return 0; };
    v.setPathInUse = [](const char*, const char*, const char*, int, int, const char*) -> int { return 0; };
    mm::SetNeighboursForTest(&v);
    ASSERT_EQ(MmsInitPart2(1), 0);  // the operator-request agents
    zoztest::ClockSpeed(50);
    // The device vectors are given the address of row_, which is a member so that it lives until
    // TearDown puts the former rows back.
    row_ = libtest::CartridgeRowForTest();
    saved_ = PvrSetGenRowForTest(libtest::kCartridgeRow, &row_);
    // The optical type gets the same row, so tape and optical drives both run on the doubles and
    // differ by their device type alone.
    savedOptical_ = PvrSetGenRowForTest(DEVTYPE_OPTICAL, &row_);
    files_ = std::make_unique<libtest::DeviceFilesForTest>(
        std::vector<std::string>{"/sim/man0", "/sim/man1", "/sim/man2"});
    // One drive of each type, so the device type of the class decides which drive a mount takes:
    // kCartridgeRow leads to TAPE1, DEVTYPE_OPTICAL to OPT1.
    lib_ = Library("MAN1", {{"TAPE1", libtest::kCartridgeRow}, {"OPT1", DEVTYPE_OPTICAL}});
    cls_ = mmstest::NewClassDesc();
    std::snprintf(cls_->library, sizeof cls_->library, "%s", "MAN1");
    cls_->devType = libtest::kCartridgeRow;
    cls_->mountWait = 60;
    mp_ = mmstest::NewLocalMountDesc(cls_.get());
  }
  // Undoes SetUp from the drives outward: they are closed while their device handlers and rows are
  // still in place, then the handlers go, then the rows, then the base fixture.
  void TearDown() override {
    zoztest::ClockSpeed(1.0);
    for (MmsLibDesc* lib : libs_) {
      MmsLockMutex();
      // Takes the head anew each time, since the descriptor is destroyed in the loop and cannot
      // lead to the next one.
      while (MmsDriveDesc* d = lib->driveHead) {
        MmsRemoveFromDriveList(lib, d);
        // Drives start with descriptor -1, so one that is not open is not closed.
        if (d->fd >= 0) PvrCloseDrive(d);
        MmsDestroyDriveDesc(d);
      }
      RemoveFromLibList(lib);
      MmsUnlockMutex();
      DestroyLibDesc(lib);
    }
    // The destructor also empties the shared world of drives and descriptors, so cartridges,
    // counts and loaders do not reach the next test.
    files_.reset();
    PvrSetGenRowForTest(libtest::kCartridgeRow, saved_);
    PvrSetGenRowForTest(DEVTYPE_OPTICAL, savedOptical_);
    // Null when SetUp stopped before it made the class.
    if (cls_ != nullptr) DestroyLatch(&cls_->latch);
    mmstest::MmsFixture::TearDown();
  }

  // Builds an online MANUAL library with the given pairs of drive name and device type. It is
  // noted in libs_, so a test may define further libraries and leave their removal to TearDown.
  // Gives null, with nothing listed, when no descriptor could be made.
  MmsLibDesc* Library(const char* name, const std::vector<std::pair<const char*, int>>& drives) {
    MmsLibDesc* lib = mmstest::NewOnlineLibrary(name, MMS_LIBTYPE_MANUAL);
    if (lib == nullptr) return nullptr;
    // Held from the insertion into the list to the last drive, so that a thread taking this mutex
    // does not meet a library with part of its drives.
    MmsLockMutex();
    MmsInsertIntoLibList(lib);
    EXPECT_EQ(MmsLibRow(MMS_LIBTYPE_MANUAL)->Initialize(lib), 0);
    for (const auto& [drive, devType] : drives) {
      MmsDriveAttrs attrs{};
      attrs.devType = devType;
      // All format bits are set for reading and writing, so the drives do not differ in formats.
      attrs.readFormats = attrs.writeFormats = 0xFFFFFFFFu;
      attrs.online = 1;
      // No drive is open yet.
      mmstest::AddEmptyDrive(lib, name, drive, attrs, [](MmsDriveDesc* d) { d->fd = -1; });
    }
    MmsUnlockMutex();
    libs_.push_back(lib);
    return lib;
  }

  // The outstanding request's number (0 none), and its turn-over flag.
  int RequestNumber(int* turnOver = nullptr) {
    MmsLockMutex();
    OpRequest* r = MmsGetGlobals()->opReqHead;
    // Looks at the head of the list only, and a completed request counts as none. The tests
    // therefore keep to one outstanding request at a time.
    int n = r != nullptr && r->complete == 0 ? r->reqNum : 0;
    if (turnOver != nullptr) *turnOver = r != nullptr ? r->turnOver : 0;
    MmsUnlockMutex();
    return n;
  }
  int WaitForRequest() {
    int n = 0;
    // The predicate stores the number as it polls, so the value returned is the one that ended the
    // wait. After a timeout the failure is recorded and 0 is returned.
    EXPECT_TRUE(Eventually([&] { return (n = RequestNumber()) != 0; }));
    return n;
  }
  int Unloads(const char* device) {
    // Counts the ejects done on an open descriptor; the row's eject returns 30 without counting
    // when the descriptor is negative.
    return libtest::WithDrive(device, [](libtest::DriveDoubleForTest& d) { return d.unloads; });
  }
  // The operator puts the cartridge in and replies.
  void Answer(const char* device, const Cartridge& c, int side = 0) {
    // The request comes first and the cartridge second, so the number to reply to is known before
    // the polling agent can find the cartridge and end the request.
    int n = WaitForRequest();
    libtest::Insert(device, c, side);
    // The polling agent may wake the request first: the mount then finds the
    // cartridge and ends the request, and the reply finds none (11).
    int rc = OpReqReply(n, nullptr, "REPLY", nullptr);
    if (rc != 0) {
      // A refused reply passes only when its request is really gone. A new request with another
      // number is allowed, as after a wrong cartridge.
      EXPECT_EQ(rc, 11);
      EXPECT_NE(RequestNumber(), n);
    }
  }

  // A mount on a thread; `operatorPart` plays the operator meanwhile.
  int Mount(char* volume, int scratch, int side, const std::function<void()>& operatorPart, std::string* console,
            int mode = 1) {
    // `volume` goes both ways: it holds the name asked for, or "" for scratch, and receives the
    // label mounted. The volume, the result and the console text are settled once this returns,
    // because the thread has been joined.
    MmsMountReq request{};
    request.mode = mode;
    request.scratch = scratch;
    request.side = side;
    int rc = -1;
    *console = During([&] {
      // The call blocks until the operator has acted, hence the thread. Its lambda holds
      // references to locals of this method, so the join has to come before the return.
      std::thread t([&] { rc = MmsLibRow(MMS_LIBTYPE_MANUAL)->MountVolume(volume, "POOL", &request, mp_.get()); });
      operatorPart();
      t.join();
    });
    return rc;
  }

  // The console text written while `body` runs, its white space runs as
  // one blank.
  std::string During(const std::function<void()>& body) {
    // Remembers how long the console text is now, so that text from earlier mounts cannot satisfy
    // a search. With white space flattened, a message broken over several lines is still found as
    // one phrase.
    const size_t before = Console().size();
    body();
    return zoztest::Flat(Console().substr(before));
  }

  MmsLibDesc* lib_ = nullptr;
  // The libraries made by Library(), lib_ among them; TearDown destroys them from here.
  std::vector<MmsLibDesc*> libs_;
  std::unique_ptr<pvrClassDesc> cls_;
  std::unique_ptr<pvrMountDesc> mp_;
  PvrCallVectorGen row_{};
  // The rows that were in place before the test, put back by TearDown.
  const PvrCallVectorGen* saved_ = nullptr;
  const PvrCallVectorGen* savedOptical_ = nullptr;
  std::unique_ptr<libtest::DeviceFilesForTest> files_;
};

// The cases run in turn on one library and share its drives, so each must leave its drive empty
// and its unload count at 0 for the next.
TEST_F(ManualLib, MountsAnsweredByTheOperator) {
  struct Case {
    const char* name;
    int classType;
    const char* device;
    const char* volume;  // asked for ("" scratch)
    int side;
    std::function<void(ManualLib*)> operatorPart;
    int rc;
    const char* mounted;            // label handed back
    std::vector<std::string> said;  // texts on the console
    // Unloads expected when the mount ends, before the dismount adds one more: a wrong cartridge
    // gives 1 here and 2 after the dismount.
    int unloads;
  };
  const Case cases[] = {
      {"private mount answered by REPLY", libtest::kCartridgeRow, "/sim/man0", "VOL1", 0,
       [](ManualLib* t) { t->Answer("/sim/man0", Cartridge{"VOL1", "", false}); }, 0, "VOL1",
       {"verifying the label of", "VOL1 mounted in drive TAPE1"}, 0},
      {"a wrong cartridge, then the right one", libtest::kCartridgeRow, "/sim/man0", "VOL1", 0,
       [](ManualLib* t) {
         t->Answer("/sim/man0", Cartridge{"OTHER", "", false});
         // Insert overwrites what is in the drive. Without this wait the right cartridge could
         // replace OTHER before its label was read, and the message and the unload would not come.
         EXPECT_TRUE(Eventually([&] { return t->Unloads("/sim/man0") == 1; }));
         t->Answer("/sim/man0", Cartridge{"VOL1", "", false});
       },
       0, "VOL1", {"volume OTHER was put into drive TAPE1", "VOL1 mounted in drive TAPE1"}, 1},
      {"an unreadable label, then the right one", libtest::kCartridgeRow, "/sim/man0", "VOL1", 0,
       [](ManualLib* t) {
         // The label would match, but the unreadable flag makes the label read fail with 30, so
         // the mount has to reject the cartridge without seeing VOL1.
         t->Answer("/sim/man0", Cartridge{"VOL1", "", true});
         EXPECT_TRUE(Eventually([&] { return t->Unloads("/sim/man0") == 1; }));
         t->Answer("/sim/man0", Cartridge{"VOL1", "", false});
       },
       0, "VOL1", {"BQX8353E Request", "cannot be read"}, 1},
      {"side B answered with side A", DEVTYPE_OPTICAL, "/sim/man1", "OPT9", 1,
       [](ManualLib* t) {
         // Both sides carry the label OPT9, so the name matches either way; only the side told by
         // the drive, 0 where 1 was asked for, makes this answer wrong.
         t->Answer("/sim/man1", Cartridge{"OPT9", "OPT9", false}, 0);
         EXPECT_TRUE(Eventually([&] { return t->Unloads("/sim/man1") == 1; }));
         t->Answer("/sim/man1", Cartridge{"OPT9", "OPT9", false}, 1);
       },
       0, "OPT9", {"(A) of volume OPT9 in drive OPT1", "OPT9 mounted in drive OPT1"}, 1},
      {"a scratch mount without a loader takes any labelled cartridge", libtest::kCartridgeRow, "/sim/man0", "", 0,
       [](ManualLib* t) { t->Answer("/sim/man0", Cartridge{"SCR5", "", false}); }, 0, "SCR5",
       {"SCR5 mounted in drive TAPE1"}, 0},
      {"CANCEL REQUEST", libtest::kCartridgeRow, "/sim/man0", "VOL1", 0,
       [](ManualLib* t) {
         // No cartridge goes in. The mount ends with 2, leaves no drive in mp_ and unloads
         // nothing.
         int n = t->WaitForRequest();
         EXPECT_EQ(OpReqCancel(n, 0, "ADMIN", "CANCEL REQUEST", 0, nullptr), 0);
       },
       2, "", {"cancelled by ADMIN"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cls_->devType = c.classType;
    char volume[MMS_VOLNAME_SIZE];
    std::snprintf(volume, sizeof volume, "%s", c.volume);
    std::string console;
    // An empty volume name in the table turns the mount into a scratch mount.
    int rc = Mount(volume, c.volume[0] == '\0', c.side, [&] { c.operatorPart(this); }, &console);
    EXPECT_EQ(rc, c.rc) << console;
    for (const std::string& text : c.said) EXPECT_NE(console.find(text), std::string::npos) << text << "\n" << console;
    EXPECT_EQ(Unloads(c.device), c.unloads);
    EXPECT_EQ(RequestNumber(), 0);  // the request is gone
    if (rc == 0) {
      EXPECT_STREQ(volume, c.mounted);
      ASSERT_NE(mp_->drive, nullptr);
      EXPECT_EQ(mp_->drive->state, MMS_DRIVE_LOADED);
      EXPECT_STREQ(mp_->drive->device, c.device);
      lib_->referenceCount = 1;  // the mount's, as MmsMountVolume leaves it
      console = During([&] {
        EXPECT_EQ(MmsLibRow(MMS_LIBTYPE_MANUAL)->DismountVolume(mp_->drive, volume, mp_.get()), 0);
      });
      EXPECT_NE(console.find("dismounted from drive"), std::string::npos) << console;
      EXPECT_EQ(Unloads(c.device), c.unloads + 1);
      EXPECT_EQ(lib_->referenceCount, 0);
      // A mount that fails is expected to leave this null, so the drive of an earlier case must
      // not linger here.
      mp_->drive = nullptr;
    } else {
      EXPECT_EQ(mp_->drive, nullptr);
    }
    libtest::WithDrive(c.device, [](libtest::DriveDoubleForTest& d) {
      d.loaded = false;
      d.unloads = 0;
      return 0;
    });
  }
}

TEST_F(ManualLib, ScratchMountsFromTheLoader) {
  libtest::WithDrive("/sim/man0", [](libtest::DriveDoubleForTest& d) {
    d.hasLoader = true;
    // BAD is on top and comes first; its label cannot be read, so it is unloaded and SCR1 is fed
    // next. That makes one unload and a mount of SCR1.
    d.loader = {Cartridge{"BAD", "", true}, Cartridge{"SCR1", "", false}};
    return 0;
  });
  char volume[MMS_VOLNAME_SIZE] = "";
  std::string console;
  // The operator does nothing here, so the mount can succeed only through the loader.
  EXPECT_EQ(Mount(volume, 1, 0, [] {}, &console), 0);
  EXPECT_STREQ(volume, "SCR1");
  EXPECT_EQ(Unloads("/sim/man0"), 1);  // the cartridge without a readable label
  EXPECT_NE(console.find("SCR1 mounted in drive TAPE1"), std::string::npos) << console;
  EXPECT_EQ(console.find("Mount "), std::string::npos) << console;  // no operator request
  ASSERT_NE(mp_->drive, nullptr);
  lib_->referenceCount = 1;
  // Also needed for the next mount: the loader double feeds nothing while a cartridge is in the
  // drive.
  EXPECT_EQ(MmsLibRow(MMS_LIBTYPE_MANUAL)->DismountVolume(mp_->drive, volume, mp_.get()), 0);
  mp_->drive = nullptr;
  // The loader is empty now: the operator is asked.
  std::snprintf(volume, sizeof volume, "%s", "");
  // hasLoader is still set, but the stack is used up and the feed returns 30, so the mount has to
  // fall back on a request.
  EXPECT_EQ(Mount(volume, 1, 0, [this] { Answer("/sim/man0", Cartridge{"SCR2", "", false}); }, &console), 0);
  EXPECT_STREQ(volume, "SCR2");
  EXPECT_NE(console.find("Mount "), std::string::npos) << console;
  lib_->referenceCount = 1;
  EXPECT_EQ(MmsLibRow(MMS_LIBTYPE_MANUAL)->DismountVolume(mp_->drive, volume, mp_.get()), 0);
  mp_->drive = nullptr;
  // An OPTICAL class never uses the loader.
  libtest::WithDrive("/sim/man1", [](libtest::DriveDoubleForTest& d) {
    d.hasLoader = true;
    d.loader = {Cartridge{"OPTS", "OPTS", false}};
    return 0;
  });
  cls_->devType = DEVTYPE_OPTICAL;
  std::snprintf(volume, sizeof volume, "%s", "");
  EXPECT_EQ(Mount(volume, 1, 0, [this] { Answer("/sim/man1", Cartridge{"OPTX", "OPTX", false}); }, &console), 0);
  EXPECT_STREQ(volume, "OPTX");
  // OPTS is still in the stack, which shows that the loader was not used.
  EXPECT_EQ(libtest::WithDrive("/sim/man1", [](libtest::DriveDoubleForTest& d) { return d.loader.size(); }), 1u);
}

TEST_F(ManualLib, LabellingOneCartridge) {
  // A library whose only drive is OPT2, so the label request has no other drive to take.
  MmsLibDesc* optical = Library("MAN2", {{"OPT2", DEVTYPE_OPTICAL}});
  ASSERT_NE(optical, nullptr);
  // The steps below rest on this: with a one-sided drive no turn would be asked for and the
  // operator's wait would run out.
  ASSERT_EQ(PvrIsTwoSidedOptical(optical->driveHead), 1);
  // The same arrangement as Mount for a label request: the call on a thread, the operator on this
  // one, the console text cut to that span.
  auto label = [&](MmsLibDesc* lib, const char* volume, int overwrite, const std::function<void()>& operatorPart,
                   std::string* console) {
    MmsLabelReq request{};
    request.library = lib;
    request.mountWait = 60;
    request.overwrite = overwrite;
    std::snprintf(request.volume, sizeof request.volume, "%s", volume);
    int rc = -1;
    *console = During([&] {
      std::thread t([&] { rc = MmsLibRow(MMS_LIBTYPE_MANUAL)->LabelVolume(&request); });
      operatorPart();
      t.join();
    });
    return rc;
  };
  std::string console;
  // Both sides of a two-sided cartridge: side A, the turn, side B.
  EXPECT_EQ(label(optical, "OPT001", 0,
                  [&] {
                    Answer("/sim/man2", Cartridge{"", "", false}, 0);
                    int turn = 0;
                    // Waits for both signs, the turn-over flag and side A's unload, so that the
                    // second answer meets the request for side B and an empty drive.
                    EXPECT_TRUE(Eventually([&] {
                      RequestNumber(&turn);
                      return turn == 1 && Unloads("/sim/man2") == 1;
                    }));
                    // Side A's new label is in the drive's copy of the cartridge. That copy is
                    // what gets turned; a fresh blank one would lose the label.
                    Cartridge c = libtest::WithDrive("/sim/man2", [](libtest::DriveDoubleForTest& d) {
                      return d.cartridge;
                    });
                    Answer("/sim/man2", c, 1);
                  },
                  &console),
            0)
      << console;
  // Each entry is label, flag and side: side A is written with flag 0, then side B with flag 1.
  EXPECT_EQ(libtest::WithDrive("/sim/man2", [](libtest::DriveDoubleForTest& d) { return d.written; }),
            (std::vector<std::string>{"OPT001/0/A", "OPT001/1/B"}));
  EXPECT_NE(console.find("volume OPT001 in drive OPT2"), std::string::npos) << console;
  EXPECT_EQ(RequestNumber(), 0);
  // A labelled cartridge with OVERWRITE=NO: 8807 and 194, nothing written.
  EXPECT_EQ(label(lib_, "NEW1", 0, [&] { Answer("/sim/man0", Cartridge{"OLD1", "", false}); }, &console), 194);
  EXPECT_NE(console.find("it is labelled OLD1 already"), std::string::npos) << console;
  // Holds because this test has written nothing on this drive before; the list is not cleared
  // between label requests.
  EXPECT_TRUE(libtest::WithDrive("/sim/man0", [](libtest::DriveDoubleForTest& d) { return d.written.empty(); }));
  // Cancelled by the operator.
  MmsLabelReq cancelled{};
  EXPECT_EQ(label(lib_, "NEW2", 0,
                  [&] { EXPECT_EQ(OpReqCancel(WaitForRequest(), 0, "ADMIN", "CANCEL REQUEST", 0, nullptr), 0); },
                  &console),
            2);
  (void)cancelled;
}

TEST_F(ManualLib, TurningACartridgeReadOnlyScratchAndNoDriveToLabelWith) {
  const MmsLibCallVector* row = MmsLibRow(MMS_LIBTYPE_MANUAL);
  cls_->devType = DEVTYPE_OPTICAL;
  char volume[MMS_VOLNAME_SIZE] = "OPT5";
  std::string console;
  ASSERT_EQ(Mount(volume, 0, 0, [this] { Answer("/sim/man1", Cartridge{"OPT5", "OPT5", false}, 0); }, &console), 0);
  MmsDriveDesc* drive = mp_->drive;
  ASSERT_NE(drive, nullptr);
  // The other side: the cartridge comes out and the operator turns it.
  int rc = -1;
  console = During([&] {
    // Like a mount, the change of side waits for the operator and so runs on a thread.
    std::thread t([&] { rc = row->AccessSide(drive, "OPT5", 1, 1, 60, mp_.get()); });
    Answer("/sim/man1", Cartridge{"OPT5", "OPT5", false}, 1);
    t.join();
  });
  EXPECT_EQ(rc, 0) << console;
  EXPECT_NE(console.find("Mount side B of"), std::string::npos) << console;
  // This one unload is the change of side; the dismount comes later.
  EXPECT_EQ(Unloads("/sim/man1"), 1);
  lib_->referenceCount = 1;
  row->DismountVolume(drive, "OPT5", mp_.get());
  mp_->drive = nullptr;
  // A read-only scratch mount never takes a cartridge from the loader.
  cls_->devType = libtest::kCartridgeRow;
  libtest::WithDrive("/sim/man0", [](libtest::DriveDoubleForTest& d) {
    d.hasLoader = true;
    d.loader = {Cartridge{"SCR7", "", false}};
    return 0;
  });
  std::snprintf(volume, sizeof volume, "%s", "");
  // The last argument is mode 0, where the other mounts use 1. With mode 1 the same set-up would
  // feed SCR7 from the loader.
  EXPECT_EQ(Mount(volume, 1, 0, [this] { Answer("/sim/man0", Cartridge{"SCR8", "", false}); }, &console, 0), 0);
  EXPECT_STREQ(volume, "SCR8");
  EXPECT_EQ(libtest::WithDrive("/sim/man0", [](libtest::DriveDoubleForTest& d) { return d.loader.size(); }), 1u);
  // No drive to label with: 8447 and 194.
  MmsLibDesc* empty = Library("MAN3", {});
  MmsLabelReq request{};
  request.library = empty;
  request.mountWait = 60;
  std::snprintf(request.volume, sizeof request.volume, "%s", "NEW3");
  // Called on the test's own thread with nobody to answer, so it has to return without raising a
  // request and waiting for a reply.
  console = During([&] { rc = row->LabelVolume(&request); });
  EXPECT_EQ(rc, 194);
  EXPECT_NE(console.find("BQX8447E"), std::string::npos) << console;
}

TEST_F(ManualLib, AttributesAndDefinition) {
  const MmsLibCallVector* row = MmsLibRow(MMS_LIBTYPE_MANUAL);
  MmsLibAttribs requested{}, merged{};
  int bad = 0;
  requested.present = MMS_LA_LIBTYPE;
  EXPECT_EQ(row->ValidateLibAttribs(nullptr, &requested, &merged, &bad), 0);
  // The library type alone has just been accepted; adding the shared attribute gives 162, and
  // `bad` names the bit at fault.
  requested.present = MMS_LA_LIBTYPE | MMS_LA_SHARED;
  EXPECT_EQ(row->ValidateLibAttribs(nullptr, &requested, &merged, &bad), 162);
  EXPECT_EQ(bad, static_cast<int>(MMS_LA_SHARED));
  MmsDriveAttrs drive{}, mergedDrive{};
  drive.present = MMS_DA_DEVICE | MMS_DA_ONLINE | MMS_DA_CLEANFREQ | MMS_DA_WWN | MMS_DA_SERIAL;
  drive.devType = 9;
  drive.cleanFreq = 7;
  std::snprintf(drive.device, sizeof drive.device, "%s", "/dev/rmt3");
  EXPECT_EQ(row->ValidateDriveAttribs(lib_, nullptr, &drive, &mergedDrive, &bad), 0);
  EXPECT_EQ(mergedDrive.devType, 9);
  EXPECT_EQ(mergedDrive.cleanFreq, 7);
  EXPECT_STREQ(mergedDrive.device, "/dev/rmt3");
  // Tried one at a time beside ONLINE, which was accepted above, so `bad` can point only to the
  // refused bit.
  for (uint32_t refused : {MMS_DA_ELEMENT, MMS_DA_ACSID}) {
    drive.present = MMS_DA_ONLINE | refused;
    EXPECT_EQ(row->ValidateDriveAttribs(lib_, nullptr, &drive, &mergedDrive, &bad), 166);
    EXPECT_EQ(bad, static_cast<int>(refused));
  }
  // Zero-initialized, so the flag checked below can only come from BeginDefineLib. It is not put
  // on the library list and TearDown need not remove it.
  MmsLibDesc fresh{};
  EXPECT_EQ(row->BeginDefineLib(nullptr, &fresh), 0);
  EXPECT_EQ(fresh.initialized, 1);
  std::string console = During([&] { EXPECT_EQ(row->DeleteVolume("MAN1", "VOL7"), 0); });
  EXPECT_NE(console.find("Volume VOL7 was deleted from library MAN1"), std::string::npos) << console;
}

}  // namespace
