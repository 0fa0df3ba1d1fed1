// The library client's requests against the built program in the server
// role as library manager, in real processes on loopback: the manager has a
// shared FILE device class (its FILE library and two drives), a library that
// is not shared, an empty shared FILE library and this test's paths to the
// drives; this test process is the library client AGENT1, a storage agent of
// the manager with its own server identity, which signs on to the manager
// and sends each request with the client functions the SHARED library type
// uses.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "device/pvr.h"
#include "kernel/pk.h"
#include "library/mm.h"
#include "server/cc.h"
#include "tests/session/outbound_test_support.h"
#include "tests/support/server_role.h"

namespace {

using namespace outboundtest;

constexpr int kBoundMs = 120000;
constexpr const char* kManager = "DBSRV";

bool Type(zoztest::ServerRole& server, const std::string& command, const std::string& expected) {
  size_t from = server.process()->out().size();
  return server.process()->writeInput(command + "\n") && server.process()->waitForOutput(expected, kBoundMs, from);
}

// The strings of a list from the manager (volume, owner, ...).
std::vector<std::string> Strings(slist list) {
  std::vector<std::string> out;
  for (int i = 0; list != nullptr && list[i] != nullptr; ++i) out.emplace_back(list[i]);
  return out;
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
    volumes_ = dir_.file("filevols");
    std::filesystem::create_directories(volumes_);
    // The manager holds this server's definition (its server password the
    // one this process proves), as SETSTORAGESERVER writes it.
    zoztest::ServerRoleConfig config;
    config.serverName = kManager;
    config.extraOptions = "COMMTIMEOUT 600\nIDLETIMEOUT 600\n";
    if (const char* t = std::getenv("ZOZTEST_SERVER_TRACE"))
      config.extraOptions += std::string("TRACE ENABLE SESSION MMS MMSSHARE PVRSHARE\nTRACE BEGIN ") + t + "\n";
    std::string error;
    config.devconfig =
        zoztest::StorageServerLines(kManager, kPeerServerPassword, kThisServer, kOwnServerPassword, 1500, &error);
    ASSERT_FALSE(config.devconfig.empty()) << error;
    ASSERT_TRUE(manager_.Start(config)) << manager_.output();
    ASSERT_TRUE(Type(manager_,
                     "define devclass sharefile devtype=file shared=yes mountlimit=2 maxcapacity=4M directory=" +
                         volumes_,
                     "BQX2203I"))
        << manager_.output();
    ASSERT_TRUE(Type(manager_, "define stgpool sharepool sharefile maxscratch=20", "BQX2200I")) << manager_.output();
    for (const char* drive : {"SHAREFILE1", "SHAREFILE2"})
      ASSERT_TRUE(Type(manager_,
                       std::string("define path agent1 ") + drive +
                           " srctype=server desttype=drive library=sharefile device=file directory=" + volumes_,
                       "BQX1720I"))
          << manager_.output();
    ASSERT_TRUE(Type(manager_, "define library plainlib libtype=manual", "BQX8400I")) << manager_.output();
    ASSERT_TRUE(Type(manager_, "define library emptylib libtype=file shared=yes", "BQX8400I")) << manager_.output();
    // The manager in this server's list; this server's database server is
    // the manager, as a storage agent's is.
    std::string line = std::string("DEFINE SERVER ") + kManager + " HLADDRESS=127.0.0.1 LLADDRESS=" +
                       std::to_string(manager_.port()) + " SERVERPASSWORD=" + kPeerServerPassword;
    admCmdDesc command{};
    command.commandText = line.c_str();
    command.commandLength = static_cast<int32_t>(line.size());
    int context = 0, rc = -1;
    ASSERT_EQ(admProcessServer(&command, nullptr, &context, &rc), 0) << Console();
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

  void SetDbServer(const char* name) {
    auto* options = static_cast<ServerOptions*>(pkGetAnchor(ANCHOR_SERVER_OPTIONS));
    std::snprintf(options->serverName, sizeof(options->serverName), "%s", name);
  }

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
    char device[65] = {};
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

  std::vector<std::string> VolumeFiles() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(volumes_))
      if (e.is_regular_file()) names.push_back(e.path().filename().string());
    return names;
  }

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

}  // namespace
