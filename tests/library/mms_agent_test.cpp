// The storage agent's start-up loads of libraries and drives: this process
// is the agent, its database server is this test program started again in
// the server role on loopback, holding the seeded "MMS.Libraries" and
// "MMS.Drives" rows. The agent's paths and the answers of the library
// managers come from in-process doubles (the path layer and library sharing
// are not built).
#include <string>
#include <vector>

#include "library/mm.h"
#include "library/mm_int.h"
#include "contract/sm_outbound.h"
#include "tests/database/db_test_support.h"
#include "tests/inventory/agent_fixture.h"
#include "tests/support/txn_support.h"

namespace {

TEST(MmsDbServerChild, DISABLED_Serve) {
  if (std::getenv("ZOZTEST_DBSERVER") == nullptr) GTEST_SKIP();
  agentinv::ServeAsDatabaseServer();
}

struct Path {
  std::string drive, library, device;
  int online;
  std::string directory;
};
struct Doubles {
  std::vector<Path> paths;
  size_t next = 0;
  std::vector<std::string> asked;  // "manager:library:agent"
};
Doubles& D() {
  static Doubles d;
  return d;
}

// The agent's paths as the path layer would give them.
void PathQueryDoubleForTest(mm::MmsNeighbourVector* v) {
  v->openQueryPath = [](tmTxnDesc*, const char*, int, int, naPathQuery** q) {
    D().next = 0;
    *q = nullptr;
    return 0;
  };
  v->getNextPath = [](naPathQuery*, naPathEntry* e) {
    if (D().next >= D().paths.size()) return 1;
    const Path& p = D().paths[D().next++];
    std::snprintf(e->driveName, sizeof e->driveName, "%s", p.drive.c_str());
    std::snprintf(e->libraryName, sizeof e->libraryName, "%s", p.library.c_str());
    std::snprintf(e->deviceName, sizeof e->deviceName, "%s", p.device.c_str());
    e->online = p.online;
    std::snprintf(e->directory, sizeof e->directory, "%s", p.directory.c_str());
    return 0;
  };
  v->closeQueryPath = [](naPathQuery*) {};
}

// The library managers: LIBMGR holds paths for this agent to SHRLIB and
// MAPLIB, none to NOPATH.
void LibraryManagerDoubleForTest(mm::MmsNeighbourVector* v) {
  v->addToServerList = [](const char*) { return 0; };
  v->libraryServOpen = [](SmServSess** s, const char*) {
    *s = nullptr;
    return 0;
  };
  v->queryLibraryPath = [](SmServSess*, const char* library, int32_t* count, const char* agent) {
    D().asked.push_back(std::string(library) + ":" + agent);
    *count = std::string(library) == "NOPATH" ? 0 : 1;
    return 0;
  };
  v->servClose = [](SmServSess*) { return 0; };
}

class MmsAgentLoad : public agentinv::AgentFixture {
 protected:
  const char* ChildTest() const override { return "MmsDbServerChild.DISABLED_Serve"; }
  void SetUp() override {
    agentinv::AgentFixture::SetUp();
    if (HasFatalFailure()) return;
    savedRole_ = pkIsServerRole() ? 1 : 0;
    pkSetServerRole(0);
    dbtest::Console::Get();
    ASSERT_EQ(MmsInitPart1(1), 0);
    D() = Doubles{};
    mm::MmsNeighbourVector v = mm::DefaultNeighbours();
    v.lockUniverse = [](tmTxnDesc*, int) { return 0; };
    PathQueryDoubleForTest(&v);
    LibraryManagerDoubleForTest(&v);
    mm::SetNeighboursForTest(&v);
  }
  void TearDown() override {
    MmsLockMutex();
    MmsDestroyLibs();
    MmsUnlockMutex();
    mm::SetNeighboursForTest(nullptr);
    // The role is process-wide: the tests after this one find it as it was.
    pkSetServerRole(savedRole_);
    agentinv::AgentFixture::TearDown();
  }
  int savedRole_ = 0;
  static void InTxn(const std::function<void(tmTxnDesc*)>& body) { zoztest::InTxn(body); }
  static void Lib(tmTxnDesc* t, const char* name, int type, const char* manager) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, "MMS.Libraries", &h), 0);
    ColumnVector row[MMS_LIB_COLUMNS] = {};
    row[0] = tbStringColumn(name);
    row[1] = tbInt32Column(type);
    row[6] = tbStringColumn("ADMIN");
    if (manager != nullptr) row[12] = tbStringColumn(manager);
    ASSERT_EQ(tbInsert(h, row), 0);
  }
  static void Drive(tmTxnDesc* t, const char* lib, const char* name, int devType, int model) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, "MMS.Drives", &h), 0);
    ColumnVector row[MMS_DRIVE_COLUMNS] = {};
    row[0] = tbStringColumn(lib);
    row[1] = tbStringColumn(name);
    row[3] = tbInt32Column(devType);
    row[4] = tbInt32Column(model);
    row[7] = tbStringColumn("ADMIN");
    row[8] = tbInt32Column(1);
    row[14] = tbInt64Column(0, 0x10);
    row[15] = tbInt64Column(0, 0x10);
    ASSERT_EQ(tbInsert(h, row), 0);
  }
};

TEST_F(MmsAgentLoad, SharedLibrariesAndPathDrivesComeFromTheDatabaseServer) {
  InTxn([](tmTxnDesc* t) {
    Lib(t, "MAPLIB", MMS_LIBTYPE_SHARED, "LIBMGR");
    Lib(t, "SHRLIB", MMS_LIBTYPE_SHARED, "LIBMGR");
    Lib(t, "NOPATH", MMS_LIBTYPE_SHARED, "LIBMGR");
    Lib(t, "DBLIB", MMS_LIBTYPE_SCSI, nullptr);
    Drive(t, "MAPLIB", "FD1", 2, 999);
    Drive(t, "DBLIB", "D1", 21, 0);
  });
  D().paths = {{"FD1", "MAPLIB", "FILE", 1, "/data/agent/fd1"},
               {"GHOST", "MAPLIB", "/dev/rmt7", 1, ""},
               {"D1", "DBLIB", "/dev/rmt0", 1, ""}};
  int maps = -1, shared = -1;
  std::string text = dbtest::ConsoleDuring([&] {
    InTxn([&](tmTxnDesc* t) {
      MmsLockMutex();
      maps = MmsLoadDriveMaps(t);
      shared = MmsLoadSharedLibrary(t);
      MmsUnlockMutex();
    });
  });
  // The result is that of the last path (its library needed no drive);
  // the drive without a row is reported.
  EXPECT_EQ(maps, 0) << text;
  EXPECT_EQ(shared, 0) << text;
  EXPECT_NE(text.find("GHOST"), std::string::npos) << text;
  MmsLockMutex();
  MmsLibDesc* map = MmsFindLibDesc("MAPLIB", 0);
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(map->libType, MMS_LIBTYPE_SHARED);
  EXPECT_EQ(map->mode, 1);
  EXPECT_STREQ(map->primaryLibManager, "LIBMGR");
  MmsDriveDesc* fd1 = MmsFindDriveDesc("MAPLIB", "FD1");
  ASSERT_NE(fd1, nullptr);
  EXPECT_EQ(fd1->mode, 1);
  EXPECT_STREQ(fd1->device, "FILE");
  EXPECT_STREQ(fd1->mappingDir, "/data/agent/fd1");
  EXPECT_EQ(fd1->devType, 2);
  EXPECT_EQ(fd1->model, 999);
  EXPECT_EQ(fd1->readFormats, 0x10u);
  EXPECT_EQ(MmsFindDriveDesc("MAPLIB", "GHOST"), nullptr);
  // The database server manages DBLIB itself: a library, no drive.
  MmsLibDesc* db = MmsFindLibDesc("DBLIB", 0);
  ASSERT_NE(db, nullptr);
  EXPECT_STREQ(db->primaryLibManager, agentinv::kDbServer);
  EXPECT_EQ(db->driveHead, nullptr);
  // SHARED rows: SHRLIB added, NOPATH not, MAPLIB not twice.
  ASSERT_NE(MmsFindLibDesc("SHRLIB", 0), nullptr);
  EXPECT_EQ(MmsFindLibDesc("NOPATH", 0), nullptr);
  int maplibs = 0;
  for (MmsLibDesc* l = MmsGetGlobals()->libHead; l != nullptr; l = l->next) maplibs += std::string(l->name) == "MAPLIB";
  EXPECT_EQ(maplibs, 1);
  MmsUnlockMutex();
  EXPECT_EQ(D().asked.size(), 3u);
}

}  // namespace
