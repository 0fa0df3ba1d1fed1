// The EXTERNAL library type against the tests' external library manager,
// started for real: each request's exact line and the replies it takes (a
// table), replies cut across writes or without a line end, names that would
// change a line refused before anything is written, the result codes as the
// callers take them, and mounts and dismounts through the row with the
// drive the manager reports, a batch with its ejects, queries and releases.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "device/ps_ext.h"
#include "library/ext_lib.h"
#include "tests/library/lib_cartridge_support.h"
#include "tests/library/mms_test_support.h"
#include "tests/support/ext_manager.h"
#include "tests/support/process.h"

namespace {


std::string& ManagerPathForTest() {
  static std::string path;
  return path;
}

class ExtLib : public mmstest::MmsFixture {
 protected:
  void SetUp() override {
    mmstest::MmsFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NE(InitPart1(), nullptr);
    MmsSetLibRowForTest(MMS_LIBTYPE_EXTERNAL, MmsExtLibRow());  // the fixture's tear-down empties the rows
    ManagerPathForTest() = dir_.file("extmgr");
    std::filesystem::copy_file(zoztest::ExtManagerProgramPath(), ManagerPathForTest());
    ASSERT_EQ(chmod(ManagerPathForTest().c_str(), 0755), 0);
    setenv("ZOZ_EXTMGR_SCRIPT", dir_.file("script").c_str(), 1);
    setenv("ZOZ_EXTMGR_LOG", dir_.file("log").c_str(), 1);
    mm::MmsNeighbourVector v = mmstest::NeighboursDoubleForTest();
    v.getDevice = [](tmTxnDesc*, const char*, const char* dest, const char*, int, int destType, char* device,
                     size_t size, int) -> int {
      if (destType != NA_DEST_LIBRARY || std::string(dest) != "EXT1") return 6;
      std::snprintf(device, size, "%s", ManagerPathForTest().c_str());
      return 0;
    };
    v.getModel = [](PvrModelQuery* q) -> int {
      q->devType = libtest::kCartridgeRow;
      q->model = 0;
      q->readFormats = 0x1;
      q->writeFormats = 0x1;
      return 0;
    };
    mm::SetNeighboursForTest(&v);
    row_ = libtest::CartridgeRowForTest();
    saved_ = PvrSetGenRowForTest(libtest::kCartridgeRow, &row_);
    lib_ = AddLibrary("EXT1", MMS_LIBTYPE_EXTERNAL);
    cls_ = std::make_unique<pvrClassDesc>();
    std::memset(cls_.get(), 0, sizeof(pvrClassDesc));
    std::snprintf(cls_->library, sizeof cls_->library, "%s", "EXT1");
    cls_->devType = DEVTYPE_LTO;
    cls_->mountWait = 60;
    mp_ = mmstest::NewMountDesc(cls_.get());
    char user[256] = "";
    psExtGetUserid(user, sizeof user);
    user_ = user;
  }
  void TearDown() override {
    files_.reset();
    PvrSetGenRowForTest(libtest::kCartridgeRow, saved_);
    unsetenv("ZOZ_EXTMGR_SCRIPT");
    unsetenv("ZOZ_EXTMGR_LOG");
    mmstest::MmsFixture::TearDown();
  }
  void Script(const std::string& text) {
    dir_.write("script", text);
    std::filesystem::remove(dir_.file("script.pos"));
    std::filesystem::remove(dir_.file("log"));
  }
  std::string Log() { return dir_.exists("log") ? dir_.read("log") : ""; }
  // One exchange on a process of its own.
  int OnProcess(const std::function<int(int, int)>& exchange) {
    int ready = 0, readFd = -1, writeFd = -1, pid = -1;
    EXPECT_EQ(psExtLibProcessInitialize(ManagerPathForTest().c_str(), &ready, &readFd, &writeFd, &pid), 0);
    if (ready != 1) return -1;
    int rc = exchange(readFd, writeFd);
    psExtCloseFD(writeFd);
    psExtCloseFD(readFd);
    psExtTerminate(pid);
    return rc;
  }
  int DriveCount() {
    MmsLockMutex();
    int n = 0;
    for (MmsDriveDesc* d = lib_->driveHead; d != nullptr; d = d->next) ++n;
    MmsUnlockMutex();
    return n;
  }

  zoztest::TempDir dir_;
  // The console text written while `body` runs, its white space runs as
  // one blank.
  std::string During(const std::function<void()>& body) {
    const size_t before = Console().size();
    body();
    return zoztest::Flat(Console().substr(before));
  }

  MmsLibDesc* lib_ = nullptr;
  std::unique_ptr<pvrClassDesc> cls_;
  std::unique_ptr<pvrMountDesc> mp_;
  PvrCallVectorGen row_{};
  const PvrCallVectorGen* saved_ = nullptr;
  std::unique_ptr<libtest::DeviceFilesForTest> files_;
  std::string user_;
};

TEST_F(ExtLib, RequestLinesAndReplies) {
  char volume[MMS_VOLNAME_SIZE];
  char device[68];
  int answered = 0;
  int flag = 7;
  struct Case {
    const char* name;
    std::string reply;  // the script line
    std::function<int(int, int)> request;
    int rc;
    std::string line;   // the request line the manager read ("" none)
  };
  const Case cases[] = {
      {"initialize", "INITIALIZE EXT1 COMPLETE, RESULT=SUCCESS",
       [](int r, int w) { return ExtSendInitialize(r, w, "EXT1"); }, 0, "INITIALIZE EXT1"},
      {"initialize failed", "INITIALIZE EXT1 COMPLETE, RESULT=LIBRARY_ERROR",
       [](int r, int w) { return ExtSendInitialize(r, w, "EXT1"); }, 6759, "INITIALIZE EXT1"},
      {"begin batch", "BEGIN BATCH COMPLETE, RESULT=SUCCESS", [](int r, int w) { return ExtSendBeginBatch(r, w); },
       0, "BEGIN BATCH"},
      {"end batch", "END BATCH COMPLETE, RESULT=TIMED_OUT", [](int r, int w) { return ExtSendEndBatch(r, w); }, 6763,
       "END BATCH"},
      {"dismount", "DISMOUNT EXT1 VOL1 COMPLETE, RESULT=SUCCESS",
       [](int r, int w) { return ExtSendDismount(r, w, "EXT1", "VOL1"); }, 0, "DISMOUNT EXT1 VOL1"},
      {"dismount of another volume", "DISMOUNT EXT1 VOL2 COMPLETE, RESULT=SUCCESS",
       [](int r, int w) { return ExtSendDismount(r, w, "EXT1", "VOL1"); }, 990, "DISMOUNT EXT1 VOL1"},
      {"eject", "EJECT EXT1 VOL1 COMPLETE, RESULT=SUCCESS",
       [](int r, int w) { return ExtSendEject(r, w, "EXT1", "VOL1", "Vault 2, shelf 4"); }, 0,
       "EJECT EXT1 VOL1 'Vault 2, shelf 4'"},
      {"release", "RELEASE EXT1 VOL1 COMPLETE, RESULT=VOLUME_UNKNOWN",
       [](int r, int w) { return ExtSendRelease(r, w, "EXT1", "VOL1"); }, 6760, "RELEASE EXT1 VOL1"},
      {"result text not known", "RELEASE EXT1 VOL1 COMPLETE, RESULT=success",
       [](int r, int w) { return ExtSendRelease(r, w, "EXT1", "VOL1"); }, 990, "RELEASE EXT1 VOL1"},
      {"query in library", "QUERY EXT1 VOL1 COMPLETE, STATUS=IN_LIBRARY, RESULT=SUCCESS",
       [&](int r, int w) {
         flag = 7;
         int rc = ExtSendQuery(r, w, "EXT1", "VOL1", &flag);
         return rc == 0 && flag == 1 ? 0 : 1000 + rc;
       },
       0, "QUERY EXT1 VOL1"},
      {"query not in library", "QUERY EXT1 VOL1 COMPLETE, STATUS=NOT_IN_LIBRARY, RESULT=SUCCESS",
       [&](int r, int w) {
         flag = 7;
         int rc = ExtSendQuery(r, w, "EXT1", "VOL1", &flag);
         return rc == 0 && flag == 0 ? 0 : 1000 + rc;
       },
       0, "QUERY EXT1 VOL1"},
      {"query undefined", "QUERY EXT1 VOL1 COMPLETE, STATUS=UNDEFINED, RESULT=NOT_READY",
       [&](int r, int w) {
         flag = 7;
         int rc = ExtSendQuery(r, w, "EXT1", "VOL1", &flag);
         return flag == 7 ? rc : 1000 + rc;
       },
       6764, "QUERY EXT1 VOL1"},
      {"query with another status word", "QUERY EXT1 VOL1 COMPLETE, STATUS=ON_SHELF, RESULT=SUCCESS",
       [&](int r, int w) { return ExtSendQuery(r, w, "EXT1", "VOL1", &flag); }, 990, "QUERY EXT1 VOL1"},
      {"private mount with its location", "MOUNT EXT1 VOL1 COMPLETE ON /dev/rmt1, RESULT=SUCCESS",
       [&](int r, int w) {
         int rc = ExtSendMount(r, w, "EXT1", "VOL1", 1, "LTO_ULTRIUM2,LTO_ULTRIUM", 60, "oper", 1, "Vault 2", volume,
                               sizeof volume, device, sizeof device, &answered);
         return rc == 0 && answered == 1 && std::string(volume) == "VOL1" && std::string(device) == "/dev/rmt1"
                    ? 0
                    : 1000 + rc;
       },
       0, "MOUNT EXT1 VOL1 READWRITE LTO_ULTRIUM2,LTO_ULTRIUM 60 oper 1 'Vault 2'"},
      {"scratch mount takes the name given", "MOUNT EXT1 A00007 COMPLETE ON /dev/rmt2, RESULT=SUCCESS",
       [&](int r, int w) {
         int rc = ExtSendMount(r, w, "EXT1", "SCRTCH", 1, "", 5, "oper", 2, nullptr, volume, sizeof volume, device,
                               sizeof device, &answered);
         return rc == 0 && std::string(volume) == "A00007" && std::string(device) == "/dev/rmt2" ? 0 : 1000 + rc;
       },
       0, "MOUNT EXT1 SCRTCH READWRITE  5 oper 2"},
      {"private mount answered with another volume", "MOUNT EXT1 VOL9 COMPLETE ON /dev/rmt1, RESULT=SUCCESS",
       [&](int r, int w) {
         int rc = ExtSendMount(r, w, "EXT1", "VOL1", 0, "DLT1", 60, "oper", 1, nullptr, volume, sizeof volume,
                               device, sizeof device, &answered);
         return answered == 0 ? rc : 1000 + rc;
       },
       990, "MOUNT EXT1 VOL1 READONLY DLT1 60 oper 1"},
      {"mount unavailable", "MOUNT EXT1 VOL1 COMPLETE ON /dev/rmt1, RESULT=VOLUME_UNAVAILABLE",
       [&](int r, int w) {
         return ExtSendMount(r, w, "EXT1", "VOL1", 1, "", 60, "oper", 1, nullptr, volume, sizeof volume, device,
                             sizeof device, &answered);
       },
       3, "MOUNT EXT1 VOL1 READWRITE  60 oper 1"},
      {"mount of a device with a control character", "MOUNT EXT1 VOL1 COMPLETE ON /dev/r\x01mt1, RESULT=SUCCESS",
       [&](int r, int w) {
         int rc = ExtSendMount(r, w, "EXT1", "VOL1", 1, "", 60, "oper", 1, nullptr, volume, sizeof volume, device,
                               sizeof device, &answered);
         return answered == 1 && device[0] == '\0' ? rc : 1000 + rc;
       },
       990, "MOUNT EXT1 VOL1 READWRITE  60 oper 1"},
      {"reply cut across two writes", "@split 12 INITIALIZE EXT1 COMPLETE, RESULT=SUCCESS",
       [](int r, int w) { return ExtSendInitialize(r, w, "EXT1"); }, 0, "INITIALIZE EXT1"},
      {"reply without a line end", "@nonl DISMOUNT EXT1 VOL1 COMPLETE, RESULT=SUCCESS   ",
       [](int r, int w) { return ExtSendDismount(r, w, "EXT1", "VOL1"); }, 0, "DISMOUNT EXT1 VOL1"},
      {"no reply", "@quit", [](int r, int w) { return ExtSendDismount(r, w, "EXT1", "VOL1"); }, 987,
       "DISMOUNT EXT1 VOL1"},
      {"volume with a line end", "DISMOUNT EXT1 VOL1 COMPLETE, RESULT=SUCCESS",
       [](int r, int w) { return ExtSendDismount(r, w, "EXT1", "VOL1\nRELEASE EXT1 VOL2"); }, 132, ""},
      {"volume with a quote", "EJECT EXT1 VOL1 COMPLETE, RESULT=SUCCESS",
       [](int r, int w) { return ExtSendEject(r, w, "EXT1", "VO'L1", "x"); }, 132, ""},
      {"location with a quote", "EJECT EXT1 VOL1 COMPLETE, RESULT=SUCCESS",
       [](int r, int w) { return ExtSendEject(r, w, "EXT1", "VOL1", "a' b"); }, 132, ""},
      {"location with a line end", "EJECT EXT1 VOL1 COMPLETE, RESULT=SUCCESS",
       [](int r, int w) { return ExtSendEject(r, w, "EXT1", "VOL1", "a\r"); }, 132, ""},
      {"library with a blank", "RELEASE EXT1 VOL1 COMPLETE, RESULT=SUCCESS",
       [](int r, int w) { return ExtSendRelease(r, w, "EXT 1", "VOL1"); }, 132, ""},
      {"volume with a control character", "MOUNT EXT1 VOL1 COMPLETE ON /dev/rmt1, RESULT=SUCCESS",
       [&](int r, int w) {
         return ExtSendMount(r, w, "EXT1", "VOL\x7f", 1, "", 60, "oper", 1, nullptr, volume, sizeof volume, device,
                             sizeof device, &answered);
       },
       132, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script(c.reply + "\n");
    EXPECT_EQ(OnProcess(c.request), c.rc);
    EXPECT_EQ(Log(), c.line.empty() ? "" : c.line + "\n");
  }
}

TEST_F(ExtLib, AReplyTooLongIsCutAndTheNextReplyIsTheNextLine) {
  Script("DISMOUNT EXT1 VOL1 COMPLETE, RESULT=" + std::string(1500, 'X') + "\n" +
         "DISMOUNT EXT1 VOL1 COMPLETE, RESULT=SUCCESS\n");
  EXPECT_EQ(OnProcess([](int r, int w) {
              int first = ExtSendDismount(r, w, "EXT1", "VOL1");
              int second = ExtSendDismount(r, w, "EXT1", "VOL1");
              return first * 1000 + second;
            }),
            990 * 1000);
}

TEST_F(ExtLib, CodesAsTheCallersTakeThem) {
  struct Case {
    int result, operation, rc;
    const char* name;
  };
  const Case cases[] = {
      {0, EXT_OP_MOUNT, 0, nullptr},
      {6758, EXT_OP_MOUNT, 4, "DRIVE_ERROR"},        {6759, EXT_OP_EJECT, 155, "LIBRARY_ERROR"},
      {6757, EXT_OP_DISMOUNT, 21, "INTERNAL_ERROR"}, {986, EXT_OP_QUERY, 132, "**Undefined**"},
      {990, EXT_OP_QUERY, 132, "**Undefined**"},     {3, EXT_OP_MOUNT, 3, "VOLUME_UNAVAILABLE"},
      {6760, EXT_OP_QUERY, 187, "VOLUME_UNKNOWN"},   {6764, EXT_OP_DISMOUNT, 3, "NOT_READY"},
      {6762, EXT_OP_MOUNT, 2, "CANCELLED"},          {6763, EXT_OP_EJECT, 156, "TIMED_OUT"},
      {132, EXT_OP_MOUNT, 21, "**Undefined**"},      {132, EXT_OP_EJECT, 132, "**Undefined**"},
      {6760, EXT_OP_RELEASE, 6760, "VOLUME_UNKNOWN"},
  };
  for (const Case& c : cases) {
    int rc = -1;
    std::string console = During([&] { rc = HandleExtRetcodes(c.result, c.operation); });
    EXPECT_EQ(rc, c.rc) << c.result << "/" << c.operation;
    if (c.name == nullptr) {
      EXPECT_EQ(console.find("8769"), std::string::npos);
    } else {
      const char* ops[] = {"EJECT", "DISMOUNT", "MOUNT", "QUERY", "RELEASE"};
      EXPECT_NE(console.find(std::string(ops[c.operation]) + " request with " + c.name), std::string::npos) << console;
    }
  }
  EXPECT_EQ(ExtHandleTextResults("VOLUME_UNAVAILABLE"), 3);
  EXPECT_EQ(ExtHandleTextResults("SUCCESS "), 990);
  char text[] = "RESULT=SUCCESS \t \r";
  eatWhiteTail(text);
  EXPECT_STREQ(text, "RESULT=SUCCESS");
  // A device type without a row, and a format no entry supports: nothing
  // to name.
  char list[256] = "x";
  GeneratePriorityDeviceTypes(libtest::kCartridgeRow, 0, 1, list, sizeof list);
  EXPECT_STREQ(list, "");
  GeneratePriorityDeviceTypes(DEVTYPE_LTO, 0x80000000u, 0, list, sizeof list);
  EXPECT_STREQ(list, "");
}

TEST_F(ExtLib, PrivateMountAndDismountThroughTheRow) {
  files_ = std::make_unique<libtest::DeviceFilesForTest>(std::vector<std::string>{"/sim/ext0"});
  libtest::Insert("/sim/ext0", libtest::Cartridge{"VOL1", "", false});
  // The mount's process answers INITIALIZE, MOUNT and at the dismount
  // DISMOUNT; the release after it runs on a process of its own.
  Script("INITIALIZE EXT1 COMPLETE, RESULT=SUCCESS\n"
         "MOUNT EXT1 VOL1 COMPLETE ON /sim/ext0, RESULT=SUCCESS\n"
         "DISMOUNT EXT1 VOL1 COMPLETE, RESULT=SUCCESS\n"
         "INITIALIZE EXT1 COMPLETE, RESULT=SUCCESS\n"
         "RELEASE EXT1 VOL1 COMPLETE, RESULT=SUCCESS\n");
  const MmsLibCallVector* row = MmsLibRow(MMS_LIBTYPE_EXTERNAL);
  char volume[MMS_VOLNAME_SIZE] = "VOL1";
  MmsMountReq request{};
  request.mode = 1;
  std::string console;
  int rc = -1;
  console = During([&] { rc = row->MountVolume(volume, "POOL", &request, mp_.get()); });
  ASSERT_EQ(rc, 0) << console;
  ASSERT_NE(mp_->drive, nullptr);
  EXPECT_STREQ(mp_->drive->device, "/sim/ext0");
  EXPECT_EQ(mp_->drive->devType, libtest::kCartridgeRow);
  EXPECT_EQ(mp_->drive->state, MMS_DRIVE_LOADED);
  EXPECT_EQ(DriveCount(), 1);
  EXPECT_EQ(lib_->online, 1);
  EXPECT_NE(console.find("mounted in drive"), std::string::npos) << console;
  EXPECT_EQ(ExtFindDriveDesc(lib_, "VOL1"), mp_->drive);
  // A volume in use can be neither ejected nor its library deleted.
  EXPECT_EQ(ExtEjectVolume("EXT1", "VOL1", nullptr, reinterpret_cast<void*>(1)), 180);
  EXPECT_EQ(row->BeginDeleteLib(nullptr, lib_), 148);
  const std::string mountLog =
      "INITIALIZE EXT1\nMOUNT EXT1 VOL1 READWRITE LTO_ULTRIUM2,LTO_ULTRIUM 60 " + user_ + " 1\n";
  EXPECT_EQ(Log(), mountLog);
  // Deleted while mounted: released at the dismount, not before.
  ASSERT_EQ(row->DeleteVolume("EXT1", "VOL1"), 0);
  EXPECT_EQ(Log(), mountLog);
  lib_->referenceCount = 1;  // the mount's, as MmsMountVolume leaves it
  console = During([&] { rc = row->DismountVolume(mp_->drive, "VOL1", mp_.get()); });
  EXPECT_EQ(rc, 0) << console;
  EXPECT_EQ(Log(), mountLog + "DISMOUNT EXT1 VOL1\nINITIALIZE EXT1\nRELEASE EXT1 VOL1\n");
  EXPECT_EQ(mp_->drive, nullptr);
  EXPECT_EQ(DriveCount(), 0);
  EXPECT_EQ(lib_->referenceCount, 0);
  EXPECT_EQ(libtest::WithDrive("/sim/ext0", [](libtest::DriveDoubleForTest& d) { return d.unloads; }), 1);
  EXPECT_NE(console.find("dismounted from drive"), std::string::npos) << console;
  EXPECT_EQ(row->BeginDeleteLib(nullptr, lib_), 0);
}

TEST_F(ExtLib, FailedMountsTellTheManagerAndLeaveNoDrive) {
  files_ = std::make_unique<libtest::DeviceFilesForTest>(std::vector<std::string>{"/sim/ext0"});
  const MmsLibCallVector* row = MmsLibRow(MMS_LIBTYPE_EXTERNAL);
  MmsMountReq request{};
  request.mode = 1;
  char volume[MMS_VOLNAME_SIZE];
  // A read-only scratch mount: refused before any process.
  {
    Script("INITIALIZE EXT1 COMPLETE, RESULT=SUCCESS\n");
    MmsMountReq ro{};
    ro.scratch = 1;
    std::snprintf(volume, sizeof volume, "%s", "");
    EXPECT_EQ(row->MountVolume(volume, "POOL", &ro, mp_.get()), 4);
    EXPECT_EQ(Log(), "");
  }
  // VOLUME_UNAVAILABLE: 8769 and 8313, 3; no DISMOUNT (the manager mounted
  // nothing).
  {
    Script("INITIALIZE EXT1 COMPLETE, RESULT=SUCCESS\n"
           "MOUNT EXT1 VOL1 COMPLETE ON /sim/ext0, RESULT=VOLUME_UNAVAILABLE\n");
    std::snprintf(volume, sizeof volume, "%s", "VOL1");
    int rc = -1;
    std::string console = During([&] { rc = row->MountVolume(volume, "POOL", &request, mp_.get()); });
    EXPECT_EQ(rc, 3);
    EXPECT_NE(console.find("MOUNT request with VOLUME_UNAVAILABLE"), std::string::npos) << "[" << console << "]";
    EXPECT_NE(console.find("Volume VOL1 is not available in library EXT1"), std::string::npos) << console;
    EXPECT_EQ(Log().find("DISMOUNT"), std::string::npos);
  }
  // A scratch mount whose cartridge holds another label: unloaded, the
  // manager told to dismount, the scratch volume released.
  {
    libtest::Insert("/sim/ext0", libtest::Cartridge{"OTHER", "", false});
    Script("INITIALIZE EXT1 COMPLETE, RESULT=SUCCESS\n"
           "MOUNT EXT1 A00007 COMPLETE ON /sim/ext0, RESULT=SUCCESS\n"
           "DISMOUNT EXT1 A00007 COMPLETE, RESULT=SUCCESS\n"
           "INITIALIZE EXT1 COMPLETE, RESULT=SUCCESS\n"
           "RELEASE EXT1 A00007 COMPLETE, RESULT=SUCCESS\n");
    MmsMountReq scratch{};
    scratch.mode = 1;
    scratch.scratch = 1;
    std::snprintf(volume, sizeof volume, "%s", "");
    int rc = -1;
    std::string console = During([&] { rc = row->MountVolume(volume, "POOL", &scratch, mp_.get()); });
    EXPECT_EQ(rc, 3);
    EXPECT_NE(console.find("Volume OTHER was mounted in place of volume A00007"), std::string::npos) << console;
    const std::string log = Log();
    EXPECT_NE(log.find("MOUNT EXT1 SCRTCH READWRITE"), std::string::npos) << log;
    EXPECT_NE(log.find("DISMOUNT EXT1 A00007\nINITIALIZE EXT1\nRELEASE EXT1 A00007\n"), std::string::npos) << log;
    EXPECT_EQ(mp_->drive, nullptr);
    EXPECT_EQ(DriveCount(), 0);
    EXPECT_EQ(libtest::WithDrive("/sim/ext0", [](libtest::DriveDoubleForTest& d) { return d.unloads; }), 1);
  }
  // A manager that cannot start: 21, nothing left.
  {
    ManagerPathForTest() = "relative/extmgr";
    std::snprintf(volume, sizeof volume, "%s", "VOL1");
    EXPECT_EQ(row->MountVolume(volume, "POOL", &request, mp_.get()), 21);
    EXPECT_EQ(DriveCount(), 0);
  }
}

TEST_F(ExtLib, BatchOfEjectsQueriesAndReleases) {
  const MmsLibCallVector* row = MmsLibRow(MMS_LIBTYPE_EXTERNAL);
  Script("INITIALIZE EXT1 COMPLETE, RESULT=SUCCESS\n"
         "BEGIN BATCH COMPLETE, RESULT=SUCCESS\n"
         "EJECT EXT1 VOL1 COMPLETE, RESULT=SUCCESS\n"
         "QUERY EXT1 VOL2 COMPLETE, STATUS=NOT_IN_LIBRARY, RESULT=SUCCESS\n"
         "QUERY EXT1 VOL3 COMPLETE, STATUS=GONE, RESULT=SUCCESS\n"
         "RELEASE EXT1 VOL4 COMPLETE, RESULT=CANCELLED\n"
         "END BATCH COMPLETE, RESULT=SUCCESS\n");
  void* batch = nullptr;
  ASSERT_EQ(row->BatchStart("EXT1", &batch), 0);
  ASSERT_NE(batch, nullptr);
  EXPECT_EQ(lib_->referenceCount, 1);
  char location[] = "Vault 2";
  EXPECT_EQ(row->EjectVolume("EXT1", "VOL1", location, batch), 0);
  char bad[] = "Vault\n2";
  EXPECT_EQ(row->EjectVolume("EXT1", "VOL1", bad, batch), 132);  // nothing written
  int in = 7;
  EXPECT_EQ(row->QueryVolume("EXT1", "VOL2", batch, &in), 0);
  EXPECT_EQ(in, 0);
  EXPECT_EQ(row->QueryVolume("EXT1", "VOL3", batch, &in), 132);  // 990 for the status word
  EXPECT_EQ(row->ReleaseVolume("EXT1", "VOL4", batch, nullptr), 6762);
  EXPECT_EQ(row->QueryVolume("NOLIB", "VOL2", batch, &in), 145);
  EXPECT_EQ(row->BatchEnd("EXT1", batch), 0);
  EXPECT_EQ(lib_->referenceCount, 0);
  EXPECT_EQ(Log(),
            "INITIALIZE EXT1\nBEGIN BATCH\nEJECT EXT1 VOL1 'Vault 2'\nQUERY EXT1 VOL2\nQUERY EXT1 VOL3\n"
            "RELEASE EXT1 VOL4\nEND BATCH\n");
  EXPECT_EQ(row->BatchStart("NOLIB", &batch), 145);
  // A batch whose BEGIN BATCH fails ends its process and gives back the
  // library.
  Script("INITIALIZE EXT1 COMPLETE, RESULT=SUCCESS\nBEGIN BATCH COMPLETE, RESULT=LIBRARY_ERROR\n");
  EXPECT_EQ(row->BatchStart("EXT1", &batch), 6759);
  EXPECT_EQ(batch, nullptr);
  EXPECT_EQ(lib_->referenceCount, 0);
}

TEST_F(ExtLib, InitializeDefinitionAndAttributes) {
  const MmsLibCallVector* row = MmsLibRow(MMS_LIBTYPE_EXTERNAL);
  Script("INITIALIZE EXT1 COMPLETE, RESULT=SUCCESS\n");
  lib_->online = 0;
  MmsLockMutex();
  EXPECT_EQ(row->Initialize(lib_), 0);
  MmsUnlockMutex();
  EXPECT_EQ(lib_->online, 1);
  EXPECT_STREQ(lib_->externalManager, ManagerPathForTest().c_str());
  Script("@silent\n");
  lib_->online = 0;
  MmsLockMutex();
  EXPECT_EQ(row->Initialize(lib_), 0);
  MmsUnlockMutex();
  EXPECT_EQ(lib_->online, 0);
  EXPECT_EQ(lib_->referenceCount, 0);

  MmsLibAttribs requested{}, merged{};
  int bad = 0;
  requested.present = MMS_LA_LIBTYPE | MMS_LA_OBEYMOUNTRET;
  requested.libType = MMS_LIBTYPE_EXTERNAL;
  requested.obeyMountRetention = 1;
  EXPECT_EQ(row->ValidateLibAttribs(nullptr, &requested, &merged, &bad), 0);
  EXPECT_EQ(merged.lanFree, 1);
  EXPECT_EQ(merged.obeyMountRetention, 1);
  requested.present = MMS_LA_LANFREE;
  requested.lanFree = 0;
  EXPECT_EQ(row->ValidateLibAttribs(nullptr, &requested, &merged, &bad), 161);
  EXPECT_EQ(bad, static_cast<int>(MMS_LA_LANFREE));
  requested.present = MMS_LA_SHARED;
  EXPECT_EQ(row->ValidateLibAttribs(nullptr, &requested, &merged, &bad), 162);
  EXPECT_EQ(bad, static_cast<int>(MMS_LA_SHARED));
  EXPECT_EQ(row->ValidateDriveAttribs(lib_, nullptr, nullptr, nullptr, &bad), 150);
  lib_->online = 0;
  EXPECT_EQ(row->BeginDefineLib(nullptr, lib_), 0);
  EXPECT_EQ(lib_->online, 1);
}

}  // namespace
