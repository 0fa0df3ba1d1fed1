// The library client's requests against the built program in the server
// role as library manager, in real processes on loopback: the manager has a
// shared FILE device class (its FILE library and two drives), a library that
// is not shared, an empty shared FILE library and this test's paths to the
// drives; this test process is the library client AGENT1, a storage agent of
// the manager with its own server identity, which signs on to the manager
// and sends each request with the client functions the SHARED library type
// uses. A second fixture starts two programs as the primary and the
// secondary library manager of one SHARED library that this process, as the
// client, mounts through with its own library layer.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "device/pvr.h"
#include "kernel/pk.h"
#include "library/mm.h"
#include "library/mm_int.h"
#include "server/cc.h"
#include "contract/sm_outbound.h"
#include "contract/sm_srvdef.h"
#include "tests/session/outbound_test_support.h"
#include "san/na.h"
#include "tests/command/command_output.h"
#include "tests/support/server_role.h"
#include "tests/support/silent_relay.h"
#include "tests/library/mms_test_support.h"

namespace {

using namespace outboundtest;

constexpr int kBoundMs = 120000;
constexpr const char* kManager = "DBSRV";

bool Type(zoztest::ServerRole& server, const std::string& command, const std::string& expected) {
  return zoztest::TypeAndWait(server, command, expected, kBoundMs);
}

// The strings of a list from the manager (volume, owner, ...).
std::vector<std::string> Strings(slist list) {
  std::vector<std::string> out;
  for (int i = 0; list != nullptr && list[i] != nullptr; ++i) out.emplace_back(list[i]);
  return out;
}

// Starts `manager` as the server `name` that holds this server's definition
// (its server password the one this process proves), as SETSTORAGESERVER
// writes it, with a shared FILE device class SHAREFILE in `volumes` (its
// FILE library and two drives) and this server's paths to the drives.
// `port` 0: one drawn free.
void StartManager(zoztest::ServerRole& manager, const std::string& name, const std::string& volumes, int port = 0) {
  zoztest::ServerRoleConfig config;
  config.serverName = name;
  config.port = port;
  config.extraOptions = "COMMTIMEOUT 600\nIDLETIMEOUT 600\n";
  if (const char* t = std::getenv("ZOZTEST_SERVER_TRACE"))
    config.extraOptions += std::string("TRACE ENABLE SESSION MMS MMSSHARE PVRSHARE\nTRACE BEGIN ") + t + "\n";
  std::string error;
  config.devconfig =
      zoztest::StorageServerLines(name, kPeerServerPassword, kThisServer, kOwnServerPassword, 1500, &error);
  ASSERT_FALSE(config.devconfig.empty()) << error;
  ASSERT_TRUE(manager.Start(config)) << manager.output();
  if (port != 0) return;  // started again: its definitions are in its database
  ASSERT_TRUE(Type(manager,
                   "define devclass sharefile devtype=file shared=yes mountlimit=2 maxcapacity=4M directory=" +
                       volumes,
                   "BQX2203I"))
      << manager.output();
  for (const char* drive : {"SHAREFILE1", "SHAREFILE2"})
    ASSERT_TRUE(Type(manager,
                     std::string("define path agent1 ") + drive +
                         " srctype=server desttype=drive library=sharefile device=file directory=" + volumes,
                     "BQX1720I"))
        << manager.output();
}

// The server `name` in this server's list, at `port`.
void DefineServer(const std::string& name, int port) {
  std::string line = "DEFINE SERVER " + name + " HLADDRESS=127.0.0.1 LLADDRESS=" + std::to_string(port) +
                     " SERVERPASSWORD=" + kPeerServerPassword;
  admCmdDesc command{};
  command.commandText = line.c_str();
  command.commandLength = static_cast<int32_t>(line.size());
  int context = 0, rc = -1;
  ASSERT_EQ(admProcessServer(&command, nullptr, &context, &rc), 0) << line;
}

// The names of the regular files in `dir`.
std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.is_regular_file()) names.push_back(e.path().filename().string());
  return names;
}

// The name the database server option gives (the owner a client names).
void SetDbServer(const char* name) {
  auto* options = static_cast<ServerOptions*>(pkGetAnchor(ANCHOR_SERVER_OPTIONS));
  std::snprintf(options->serverName, sizeof(options->serverName), "%s", name);
}

// What a mount brought.
struct Mounted {
  int rc = -1;
  std::string volume, drive, device;
};

class LibrarySharingSystem : public OutboundFixture {
 protected:
  void SetUp() override {
    OutboundFixture::SetUp();
    if (HasFatalFailure()) return;
    // Longer than 64 characters whatever the scratch folder (and short enough
    // for the console line of DEFINE PATH), so that the manager's answer must
    // carry more than a device name's length for the directory of a FILE
    // drive's path.
    volumes_ = dir_.file("filevols/" + std::string(40, 'd'));
    std::filesystem::create_directories(volumes_);
    StartManager(manager_, kManager, volumes_);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(Type(manager_, "define stgpool sharepool sharefile maxscratch=20", "BQX2200I")) << manager_.output();
    ASSERT_TRUE(Type(manager_, "define library plainlib libtype=manual", "BQX8400I")) << manager_.output();
    ASSERT_TRUE(Type(manager_, "define library emptylib libtype=file shared=yes", "BQX8400I")) << manager_.output();
    // The manager in this server's list; this server's database server is
    // the manager, as a storage agent's is.
    DefineServer(kManager, ManagerPort());
    if (HasFatalFailure()) return;
    SetDbServer(kManager);
    // The validation-key exchanges of a sign-on are the program's own.
    SmServExchangeVector none{};
    smSetServExchangeVector(&none);
    ccInitServExchanges();
  }
  void TearDown() override {
    if (manager_.process() != nullptr) {
      EXPECT_EQ(manager_.Halt(kBoundMs).status, 0) << manager_.output();
    }
    OutboundFixture::TearDown();
  }

  // The port at which this server reaches the manager.
  virtual int ManagerPort() { return manager_.port(); }

  SmServSess* Open() {
    SmServSess* s = nullptr;
    int rc = smLibraryServOpen(&s, kManager);
    EXPECT_EQ(rc, 0) << Console() << "\n" << manager_.Console(3000);
    return rc == 0 ? s : nullptr;
  }

  // A mount of `volume` (empty: scratch) in the shared FILE class, with the
  // drive list (null: "*NONE*", the manager chooses and brings the device).
  Mounted Mount(SmServSess* s, const std::string& volume, const char* driveList) {
    Mounted m;
    char name[MMS_VOLNAME_SIZE] = {};
    std::snprintf(name, sizeof(name), "%s", volume.c_str());
    char drive[31] = {};
    char device[PVR_FULL_NAME_SIZE] = {};
    m.rc = smMountSharedLibVol(s, "SHAREFILE", name, 0, 0, 1, 0, MPUSE_BITFILE, driveList, 0, 0, 0, drive, 1,
                               DEVTYPE_FILE, device, "SHAREFILE");
    m.volume = name;
    m.drive = drive;
    m.device = device;
    return m;
  }

  // The volumes the manager lists for the shared FILE library: name to owner.
  std::vector<std::string> Volumes(SmServSess* s, const char* library = "SHAREFILE", int* rc = nullptr) {
    slist list = nullptr;
    int code = smQuerySharedLibVols(s, library, "", &list);
    if (rc != nullptr) *rc = code;
    std::vector<std::string> out = Strings(list);
    if (list != nullptr) PK_FREE(list);
    return out;
  }

  std::vector<std::string> VolumeFiles() const { return FilesIn(volumes_); }

  std::string Output() { return "--- this client ---\n" + Console() + "\n--- manager ---\n" + manager_.output(); }

  std::string volumes_;
  zoztest::ServerRole manager_;
};

// Each request and the manager's answer, in one session.
TEST_F(LibrarySharingSystem, EachRequestGetsTheManagersAnswer) {
  SmServSess* s = Open();
  ASSERT_NE(s, nullptr);

  // The shared library, its drives in order; a library not shared and one
  // not defined are refused (4).
  SmLibDesc* lib = nullptr;
  ASSERT_EQ(smQuerySharedLibrary(s, "SHAREFILE", &lib), 0) << Output();
  ASSERT_NE(lib, nullptr);
  EXPECT_STREQ(lib->name, "SHAREFILE");
  std::vector<std::string> drives;
  for (SmDriveDesc* d = lib->drives; d != nullptr; d = d->next) drives.emplace_back(d->name);
  EXPECT_EQ(drives, (std::vector<std::string>{"SHAREFILE1", "SHAREFILE2"}));
  smFreeLibDesc(lib);
  struct Refused {
    const char* library;
    int rc;
  };
  for (const Refused& r : {Refused{"PLAINLIB", 4}, Refused{"NOSUCHLIB", 4}}) {
    SCOPED_TRACE(r.library);
    lib = nullptr;
    EXPECT_EQ(smQuerySharedLibrary(s, r.library, &lib), r.rc) << Output();
    EXPECT_EQ(lib, nullptr);
  }

  // An empty library's volume list is no list.
  int rc = -1;
  EXPECT_TRUE(Volumes(s, "EMPTYLIB", &rc).empty());
  EXPECT_EQ(rc, 0) << Output();

  // A scratch mount with the drive list names the volume it chose and a
  // drive of the list, without a device; its file is there.
  Mounted listed = Mount(s, "", "SHAREFILE1,SHAREFILE2");
  ASSERT_EQ(listed.rc, 0) << Output();
  EXPECT_FALSE(listed.volume.empty());
  EXPECT_TRUE(listed.drive == "SHAREFILE1" || listed.drive == "SHAREFILE2") << listed.drive;
  EXPECT_EQ(listed.device, "");
  ASSERT_EQ(VolumeFiles().size(), 1u) << Output();
  EXPECT_EQ(smDismountSharedLibVol(s, "SHAREFILE", listed.volume.c_str(), listed.drive.c_str(), 1), 0) << Output();

  // "*NONE*": the manager chooses the drive and brings the device, for a
  // FILE drive the directory of this server's path to it.
  Mounted chosen = Mount(s, "", nullptr);
  ASSERT_EQ(chosen.rc, 0) << Output();
  EXPECT_NE(chosen.volume, listed.volume);
  EXPECT_FALSE(chosen.drive.empty());
  EXPECT_EQ(chosen.device, volumes_) << Output();
  EXPECT_EQ(VolumeFiles().size(), 2u) << Output();
  EXPECT_EQ(smDismountSharedLibVol(s, "SHAREFILE", chosen.volume.c_str(), chosen.drive.c_str(), 1), 0) << Output();

  // A release that names an owner other than the volume's (a server that
  // is neither this one nor the manager, or this server for the manager's
  // volume) is refused (4); the volume is kept.
  const std::vector<std::string> files = VolumeFiles();
  for (const char* owner : {"OTHERSRV", kThisServer}) {
    SCOPED_TRACE(owner);
    SetDbServer(owner);
    EXPECT_EQ(smReleaseSharedLibVol(s, "SHAREFILE", chosen.volume.c_str()), 4) << Output();
    EXPECT_EQ(VolumeFiles(), files) << Output();
  }
  SetDbServer(kManager);
  // The session still serves requests.
  EXPECT_TRUE(Volumes(s, "EMPTYLIB", &rc).empty());
  EXPECT_EQ(rc, 0) << Output();
  EXPECT_EQ(smServClose(s), 0);
}

// A FILE volume handed out is listed with the owner that its mount named
// (the client's database server); handed back (DismountVolume, then
// ReleaseLibVol, as a client does after a mount that failed locally) it is
// deleted with its file only when the release names that owner.
// SHOW PATHQ asks the named library manager over a session of its own
// whether it knows a path from the source to a drive of the library named:
// the manager's paths decide, the words are upper-cased, and a server that
// cannot be reached says so rather than giving a verdict.
TEST_F(LibrarySharingSystem, ShowPathqAsksTheLibraryManagerForAPath) {
  struct Case {
    const char *source, *library, *server, *shown;
  };
  const std::string unknown = "NOSUCHSRV";
  const Case cases[] = {
      {"agent1", "sharefile", "dbsrv", "Path found for SHAREFILE AGENT1. on DBSRV"},
      {"OTHERAGENT", "SHAREFILE", kManager, "Path not found."},
      {"AGENT1", "PLAINLIB", kManager, "Path not found."},
      {"AGENT1", "SHAREFILE", unknown.c_str(), "Failure opening library manager session for SHAREFILE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " " + c.library + " " + c.server);
    OutputStream* stream = outtest::Open(0, 1);
    ASSERT_EQ(naShowPathQ(stream, c.source, c.library, c.server), 0);
    outFlush(stream, 0, 0);
    const std::string text = cmdtest::ReadOutput(stream);
    outCloseStream(stream);
    EXPECT_NE(text.find(c.shown), std::string::npos) << text << "\n" << Output();
    if (std::string(c.shown) != "Path found for SHAREFILE AGENT1. on DBSRV") {
      EXPECT_EQ(text.find("Path found"), std::string::npos) << text;
    }
  }
  // The sessions it opened are gone: the manager still serves this client.
  SmServSess* s = Open();
  ASSERT_NE(s, nullptr);
  smServClose(s);
}

TEST_F(LibrarySharingSystem, AFileVolumeHandedBackByItsOwnerGoesWithItsFile) {
  SmServSess* s = Open();
  ASSERT_NE(s, nullptr);
  // One volume for the manager as this server's database server, one for
  // this server as its own.
  std::map<std::string, std::string> owners;
  for (const char* owner : {kManager, kThisServer}) {
    SetDbServer(owner);
    Mounted m = Mount(s, "", nullptr);
    ASSERT_EQ(m.rc, 0) << Output();
    EXPECT_EQ(smDismountSharedLibVol(s, "SHAREFILE", m.volume.c_str(), m.drive.c_str(), 1), 0) << Output();
    owners[m.volume] = owner;
  }
  ASSERT_EQ(owners.size(), 2u);
  ASSERT_EQ(VolumeFiles().size(), 2u) << Output();
  auto listed = [&](const char* volume = "") {
    slist list = nullptr;
    EXPECT_EQ(smQuerySharedLibVols(s, "SHAREFILE", volume, &list), 0) << Output();
    std::vector<std::string> strings = Strings(list);
    if (list != nullptr) PK_FREE(list);
    std::map<std::string, std::string> out;
    for (size_t i = 0; i + 1 < strings.size(); i += 2) out[strings[i]] = strings[i + 1];
    return out;
  };
  EXPECT_EQ(listed(), owners);
  const std::string first = owners.begin()->first;
  EXPECT_EQ(listed(first.c_str()), (std::map<std::string, std::string>{*owners.begin()}));

  // Each release by the other owner is refused (4); nothing goes.
  for (const auto& [volume, owner] : owners) {
    SCOPED_TRACE(volume);
    SetDbServer(owner == kManager ? kThisServer : kManager);
    EXPECT_EQ(smReleaseSharedLibVol(s, "SHAREFILE", volume.c_str()), 4) << Output();
    EXPECT_EQ(VolumeFiles().size(), 2u) << Output();
    EXPECT_EQ(listed(), owners);
  }
  // By its owner: the volume, its file and its row go.
  std::map<std::string, std::string> left = owners;
  for (const auto& [volume, owner] : owners) {
    SCOPED_TRACE(volume);
    SetDbServer(owner.c_str());
    EXPECT_EQ(smReleaseSharedLibVol(s, "SHAREFILE", volume.c_str()), 0) << Output();
    left.erase(volume);
    EXPECT_EQ(listed(), left);
    EXPECT_EQ(VolumeFiles().size(), left.size()) << Output();
  }
  // Released again: no such volume (4).
  EXPECT_EQ(smReleaseSharedLibVol(s, "SHAREFILE", first.c_str()), 4) << Output();

  // A client cannot make a file outside the class's directory, or one that
  // is not there, a volume of the library: refused (4), nothing listed, and
  // a release of it deletes nothing.
  const std::string outside = dir_.file("OUTSIDE.BFS");
  dir_.write("OUTSIDE.BFS", "kept");
  for (const std::string& name : {outside, volumes_ + "/../OUTSIDE.BFS", volumes_ + "/00000099.BFS"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(smAcquireSharedLibVol(s, "SHAREFILE", name.c_str()), 4) << Output();
    EXPECT_EQ(smReleaseSharedLibVol(s, "SHAREFILE", name.c_str()), 4) << Output();
    EXPECT_TRUE(listed().empty());
  }
  EXPECT_TRUE(std::filesystem::exists(outside));
  SetDbServer(kManager);
  EXPECT_EQ(smServClose(s), 0);
}

// A scratch mount the manager cannot complete for the client (its paths to
// the drives name no directory: 8940) leaves no volume behind: no file, no
// record of a hand-out.
TEST_F(LibrarySharingSystem, AScratchMountRefusedForTheClientLeavesNoVolume) {
  for (const char* drive : {"SHAREFILE1", "SHAREFILE2"}) {
    const std::string path = std::string(" agent1 ") + drive + " srctype=server desttype=drive library=sharefile";
    ASSERT_TRUE(Type(manager_, "delete path" + path, "BQX1722I")) << manager_.output();
    ASSERT_TRUE(Type(manager_, "define path" + path + " device=file", "BQX1720I")) << manager_.output();
  }
  SmServSess* s = Open();
  ASSERT_NE(s, nullptr);
  Mounted m = Mount(s, "", nullptr);
  EXPECT_NE(m.rc, 0) << Output();
  EXPECT_TRUE(manager_.process()->waitForOutput("BQX8940E", kBoundMs)) << manager_.output();
  EXPECT_TRUE(VolumeFiles().empty()) << Output();
  EXPECT_TRUE(Volumes(s).empty()) << Output();
  EXPECT_EQ(smServClose(s), 0);
}

// Two sessions mount a scratch volume at the same time: two volumes, two
// files, one on each drive.
TEST_F(LibrarySharingSystem, TwoScratchMountsAtOnceMakeTwoFiles) {
  SmServSess* a = Open();
  SmServSess* b = Open();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  Mounted first, second;
  std::thread one([&] { first = Mount(a, "", nullptr); });
  std::thread two([&] { second = Mount(b, "", nullptr); });
  one.join();
  two.join();
  ASSERT_EQ(first.rc, 0) << Output();
  ASSERT_EQ(second.rc, 0) << Output();
  EXPECT_NE(first.volume, second.volume);
  EXPECT_NE(first.drive, second.drive);
  EXPECT_EQ(VolumeFiles().size(), 2u) << Output();
  for (auto [s, m] : {std::pair{a, &first}, std::pair{b, &second}})
    EXPECT_EQ(smDismountSharedLibVol(s, "SHAREFILE", m->volume.c_str(), m->drive.c_str(), 1), 0) << Output();
  EXPECT_EQ(smServClose(a), 0);
  EXPECT_EQ(smServClose(b), 0);
}

// ---------------------------------------------------------------------------
// A primary and a secondary library manager
// ---------------------------------------------------------------------------

constexpr const char* kPrimary = "MGR1";
constexpr const char* kSecondary = "MGR2";

// A manager that takes the mount request and never answers: this server
// reaches it through a relay that holds the MountVolume verb back after the
// sign-on. The mount fails within the communication time-out (29143, 3174)
// instead of holding the store that waits for it.
class SilentLibraryManager : public LibrarySharingSystem {
 protected:
  int ManagerPort() override {
    relay_ = std::make_unique<zoztest::SilentRelay>(manager_.port(), 0x6700);
    return relay_->port();
  }
  std::unique_ptr<zoztest::SilentRelay> relay_;
};

TEST_F(SilentLibraryManager, AMountNotAnsweredEndsWithinTheCommunicationTimeOut) {
  auto* options = static_cast<ServerOptions*>(pkGetAnchor(ANCHOR_SERVER_OPTIONS));
  const int32_t saved = options->commTimeout;
  options->commTimeout = 3;
  SmServSess* s = Open();
  ASSERT_NE(s, nullptr);
  Console();
  const auto started = std::chrono::steady_clock::now();
  Mounted m = Mount(s, "", nullptr);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  options->commTimeout = saved;
  EXPECT_EQ(m.rc, 8) << Output();
  EXPECT_EQ(relay_->silenced(), 1);
  EXPECT_LT(seconds, 60) << Output();
  const std::string console = Console();
  EXPECT_NE(console.find("BQX71d7E"), std::string::npos) << console;
  EXPECT_NE(console.find("BQX3174"), std::string::npos) << console;
  smServClose(s);
}


// This process is the library client AGENT1 with its own library layer: the
// SHARED library SHAREFILE, whose primary manager is MGR1 and secondary
// MGR2, two programs in the server role that each manage a shared FILE
// class of that name in a directory of their own. The client is its own
// database server (the owner each mount names).
class TwoLibraryManagers : public OutboundFixture {
 protected:
  void SetUp() override {
    OutboundFixture::SetUp();
    if (HasFatalFailure()) return;
    for (int i = 0; i < 2; ++i) {
      volumes_[i] = dir_.file(std::string(i == 0 ? "primaryvols/" : "secondaryvols/") + std::string(40, 'd'));
      std::filesystem::create_directories(volumes_[i]);
      StartManager(managers_[i], kNames[i], volumes_[i]);
      if (HasFatalFailure()) return;
      up_[i] = true;
      ports_[i] = managers_[i].port();
      DefineServer(kNames[i], ReachAt(i));
      if (HasFatalFailure()) return;
    }
    SetDbServer(kThisServer);
    SmServExchangeVector none{};
    smSetServExchangeVector(&none);
    ccInitServExchanges();

    ASSERT_EQ(MmsInitPart1(1), 0);
    MmsSetLibRowForTest(MMS_LIBTYPE_SHARED, MmsSharedLibRow());
    MmsLibAttribs attribs{};
    attribs.libType = MMS_LIBTYPE_SHARED;
    attribs.present = MMS_LA_LIBTYPE | MMS_LA_PRIMARY | MMS_LA_SECONDARY;
    std::snprintf(attribs.primaryLibManager, sizeof(attribs.primaryLibManager), "%s", kPrimary);
    std::snprintf(attribs.secondaryLibManager, sizeof(attribs.secondaryLibManager), "%s", kSecondary);
    ASSERT_EQ(MmsCreateLibDesc("SHAREFILE", 9, &attribs, 1, &lib_), 0);
    MmsLockMutex();
    MmsInsertIntoLibList(lib_);
    MmsUnlockMutex();
    ASSERT_EQ(MmsSharedLibRow()->Initialize(lib_), 0);
    // The client's FILE class of the library and a mount point of it.
    className_ = "SHAREFILE";
    cls_ = std::make_unique<pvrClassDesc>();
    std::memset(cls_.get(), 0, sizeof(pvrClassDesc));
    cls_->name = className_.data();
    cls_->devType = DEVTYPE_FILE;
    std::snprintf(cls_->library, sizeof(cls_->library), "SHAREFILE");
    mp_ = mmstest::NewMountDesc(cls_.get());
    mp_->mpId = 1;
    mp_->libType = -1;
  }
  void TearDown() override {
    if (MmsGetGlobals() != nullptr) {
      MmsLockMutex();
      MmsDestroyLibs();
      MmsUnlockMutex();
      MmsSetLibRowForTest(MMS_LIBTYPE_SHARED, nullptr);
    }
    for (int i = 0; i < 2; ++i) {
      if (up_[i]) {
        EXPECT_EQ(managers_[i].Halt(kBoundMs).status, 0) << managers_[i].output();
      }
    }
    OutboundFixture::TearDown();
  }

  // The port at which this client reaches manager `i`.
  virtual int ReachAt(int i) { return ports_[i]; }

  // A scratch mount through the library: its code; the volume in `volume`.
  int Mount(std::string* volume) {
    MmsMountReq request{};
    request.scratch = 1;
    request.usage = MPUSE_BITFILE;
    request.mode = 1;
    char name[MMS_VOLNAME_SIZE] = {};
    int rc = MmsSharedLibRow()->MountVolume(name, "POOL", &request, mp_.get());
    *volume = name;
    return rc;
  }
  // The mounted volume back to the manager that answers.
  void Dismount(const std::string& volume) {
    ASSERT_NE(mp_->drive, nullptr);
    EXPECT_EQ(MmsSharedLibRow()->DismountVolume(mp_->drive, volume.c_str(), mp_.get()), 0);
    mp_->drive = nullptr;
  }
  // A scratch mount that manager `i` serves (its drive reached through its
  // directory, a new file there), then the dismount: the console since.
  std::string MountAndDismountAt(int i) {
    const size_t files = FilesIn(volumes_[i]).size();
    std::string volume;
    EXPECT_EQ(Mount(&volume), 0) << Output();
    EXPECT_EQ(Initialized(), 1);
    if (mp_->drive == nullptr) {
      ADD_FAILURE() << "no drive";
      return Console();
    }
    EXPECT_STREQ(mp_->drive->mappingDir, volumes_[i].c_str());
    EXPECT_EQ(FilesIn(volumes_[i]).size(), files + 1) << Output();
    Dismount(volume);
    std::string console = Console();
    EXPECT_NE(console.find("BQX8337I"), std::string::npos) << console;
    EXPECT_NE(console.find("BQX8468I"), std::string::npos) << console;
    return console;
  }
  int Initialized() {
    MmsLockMutex();
    int v = lib_->initialized;
    MmsUnlockMutex();
    return v;
  }
  void Halt(int i) {
    up_[i] = false;
    ASSERT_EQ(managers_[i].Halt(kBoundMs).status, 0) << managers_[i].output();
  }
  // What manager `i` holds in the library: its drives (detailed, with the
  // client each is allocated to) and its mounts, up to a query that always
  // ends with 2034; lines joined (its console's messages come between).
  std::string Holdings(int i) {
    zoztest::Process* p = managers_[i].process();
    const size_t from = p->out().size();
    EXPECT_TRUE(p->writeInput("query drive sharefile format=detailed\nquery mount\nquery drive nosuchlib\n") &&
                p->waitForOutput("BQX2034E QUERY DRIVE", kBoundMs, from))
        << managers_[i].output();
    std::string text = p->out().substr(from);
    for (char& c : text)
      if (c == '\n') c = ' ';
    return text;
  }
  std::string Output() {
    return "--- this client ---\n" + Console() + "\n--- primary ---\n" + managers_[0].output() +
           "\n--- secondary ---\n" + managers_[1].output();
  }

  const char* kNames[2] = {kPrimary, kSecondary};
  zoztest::ServerRole managers_[2];
  std::string volumes_[2];
  int ports_[2] = {};
  bool up_[2] = {};
  MmsLibDesc* lib_ = nullptr;
  std::string className_;
  std::unique_ptr<pvrClassDesc> cls_;
  std::unique_ptr<pvrMountDesc> mp_;
};

// With the primary up, mounts go there; with it stopped, to the secondary;
// with both stopped a mount fails at once (9778) and leaves the library
// uninitialised, and the first poll after a manager is back initialises it.
TEST_F(TwoLibraryManagers, MountsUseTheSecondaryWhenThePrimaryIsStopped) {
  std::string console = MountAndDismountAt(0);
  EXPECT_EQ(console.find("BQX9778"), std::string::npos) << console;

  // The primary stopped: the secondary mounts, dismounts and hands back.
  Halt(0);
  if (HasFatalFailure()) return;
  console = MountAndDismountAt(1);
  EXPECT_EQ(console.find("BQX9778"), std::string::npos) << console;
  if (HasFatalFailure()) return;

  // Both stopped: 4 at once after 9778; uninitialised. A poll finds no
  // manager either (8938).
  Halt(1);
  if (HasFatalFailure()) return;
  std::string volume;
  EXPECT_EQ(Mount(&volume), 4) << Output();
  EXPECT_EQ(mp_->drive, nullptr);
  console = Console();
  EXPECT_NE(console.find("BQX9778E"), std::string::npos) << console;
  EXPECT_EQ(Initialized(), 0);
  mm::SharedLibraryPoll(lib_);
  EXPECT_EQ(Initialized(), 0);
  console = Console();
  EXPECT_NE(console.find("BQX8938E"), std::string::npos) << console;

  // The secondary back at its address: the next poll initialises the
  // library with it, and mounts work again.
  StartManager(managers_[1], kSecondary, volumes_[1], ports_[1]);
  if (HasFatalFailure()) return;
  up_[1] = true;
  mm::SharedLibraryPoll(lib_);
  EXPECT_EQ(Initialized(), 1) << Output();
  console = Console();
  EXPECT_NE(console.find("BQX8920I"), std::string::npos) << console;
  MountAndDismountAt(1);
  if (HasFatalFailure()) return;

  // A volume mounted through the secondary stays the secondary's once the
  // primary is back: the polls confirm its drive there, and the dismount
  // frees the drive there at once (not at the secondary's own poll).
  ASSERT_EQ(Mount(&volume), 0) << Output();
  ASSERT_NE(mp_->drive, nullptr);
  EXPECT_STREQ(mp_->drive->mappingDir, volumes_[1].c_str());
  const std::string allocated = std::string("Allocated to: ") + kThisServer;
  std::string held = Holdings(1);
  EXPECT_NE(held.find(allocated), std::string::npos) << held;
  EXPECT_NE(held.find(" is mounted "), std::string::npos) << held;
  StartManager(managers_[0], kPrimary, volumes_[0], ports_[0]);
  if (HasFatalFailure()) return;
  up_[0] = true;
  Console();
  for (int round = 0; round < 2; ++round) mm::SharedLibraryPoll(lib_);
  console = Console();
  EXPECT_EQ(console.find("BQX8926"), std::string::npos) << console;
  EXPECT_EQ(Initialized(), 1) << Output();
  Dismount(volume);
  console = Console();
  EXPECT_NE(console.find("BQX8468I"), std::string::npos) << console;
  held = Holdings(1);
  EXPECT_EQ(held.find(allocated), std::string::npos) << held;
  EXPECT_EQ(held.find(" is mounted "), std::string::npos) << held;
  EXPECT_NE(held.find("BQX2034E QUERY MOUNT"), std::string::npos) << held;
  EXPECT_EQ(managers_[0].output().find("BQX8923"), std::string::npos) << managers_[0].output();
  // The next mount goes to the primary again.
  MountAndDismountAt(0);
}

// The primary manager takes the mount request and never answers: this
// client reaches it through a relay that holds the MountVolume verb back
// after the sign-on. The mount through the library waits the communication
// time-out and the device class's mount wait (the manager may wait that
// long for an operator), not longer: still waiting past the communication
// time-out alone, it ends with 29146 once the program's clock has passed the
// mount wait too, instead of holding the store that waits for it.
class SilentPrimaryManager : public TwoLibraryManagers {
 protected:
  int ReachAt(int i) override {
    if (i != 0) return ports_[i];
    relay_ = std::make_unique<zoztest::SilentRelay>(ports_[0], 0x6700);
    return relay_->port();
  }
  void TearDown() override {
    pkSetClockForTest(1.0, 0);
    TwoLibraryManagers::TearDown();
  }
  std::unique_ptr<zoztest::SilentRelay> relay_;
};

TEST_F(SilentPrimaryManager, AMountNotAnsweredEndsAfterTheCommunicationTimeOutAndTheMountWait) {
  auto* options = static_cast<ServerOptions*>(pkGetAnchor(ANCHOR_SERVER_OPTIONS));
  const int32_t saved = options->commTimeout;
  options->commTimeout = 3;
  cls_->mountWait = 1;  // minutes
  Console();
  std::string volume;
  auto mount = std::async(std::launch::async, [&] { return Mount(&volume); });
  ASSERT_TRUE(relay_->WaitSilenced(1, kBoundMs)) << Output();
  // Twice the communication time-out: the mount still waits for the answer.
  EXPECT_EQ(mount.wait_for(std::chrono::seconds(6)), std::future_status::timeout) << Output();
  // The program's clock past the mount wait: the wait ends within the rest
  // of its bound and a second to look at the clock again.
  const auto moved = std::chrono::steady_clock::now();
  pkSetClockForTest(1.0, 60000);
  const bool ended = mount.wait_for(std::chrono::seconds(90)) == std::future_status::ready;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - moved).count();
  options->commTimeout = saved;
  ASSERT_TRUE(ended) << Output();
  EXPECT_EQ(mount.get(), 4) << Output();
  EXPECT_LT(seconds, 30) << Output();
  EXPECT_EQ(mp_->drive, nullptr);
  const std::string console = Console();
  EXPECT_NE(console.find("BQX71daE"), std::string::npos) << console;  // 29146
  EXPECT_EQ(console.find("BQX71d7E"), std::string::npos) << console;  // not 29143
  EXPECT_NE(console.find("BQX3174"), std::string::npos) << console;
}

}  // namespace
