// A sequential pool's volumes over the life of the server role, with real
// processes: this test program started again as the program in the server
// role on loopback, node data backed up through the project's client node
// into a FILE pool of small volumes. The pool's volume counts (volumes
// defined, empty and taken from scratch, which the storage agents read
// through their database server) are those of the catalogue after a kill
// -9 and the start that follows, and a volume deleted after it lowers them
// without a word; a reclamation threshold set by UPDATE STGPOOL starts the
// pool's reclamation at once, and the files of the reclaimed volumes read
// back byte for byte.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/tm.h"
#include "storage/ss.h"
#include "tests/node/node_role_fixture.h"
#include "tests/support/road_child.h"
#include "tests/node/node_role_child.h"

namespace {

using nodetest::Obj;

// ---------------------------------------------------------------------------
// The child: the program in the server role. "counts" (a pool's name)
// answers in "counted" with the pool's volume counts as its database
// server gives them to a storage agent: defined, empty, scratch and
// reserved scratch volumes.
// ---------------------------------------------------------------------------

void PoolCounts() {
  std::string pool = nodetest::TakeAskedWord("counts");
  tmTxnDesc* txn = nullptr;
  int32_t poolId = 0;
  int rc = nodetest::BeginForPool(pool, &txn, &poolId);
  if (txn != nullptr) tmAbort(txn);
  int32_t collocation = 0, maxScratch = 0, defined = -1, empty = -1, scratch = -1, reserved = -1, classId = 0;
  uint16_t access = 0, format = 0;
  if (rc == 0)
    rc = ssNetGetStgPoolInfo(poolId, &collocation, &maxScratch, &defined, &empty, &scratch, &reserved, &classId,
                             &access, &format);
  zoztest::TellFile("counted", rc != 0 ? "error " + std::to_string(rc) + "\n"
                                       : std::to_string(defined) + " " + std::to_string(empty) + " " +
                                             std::to_string(scratch) + " " + std::to_string(reserved) + "\n");
}

TEST(PoolVolumesChild, DISABLED_Serve) {
  if (std::getenv("ZOZTEST_POOL_VOLUMES") == nullptr) GTEST_SKIP();
  zoztest::RunServerRoleWithHelpers(std::chrono::minutes(20),
                                    {{"seed-fs", zoztest::SeedFileSpaceAsked, "SeedFileSpace"},
                                     {"counts", PoolCounts, "PoolCounts"}});
}

// ---------------------------------------------------------------------------
// The fixture
// ---------------------------------------------------------------------------

class PoolVolumes : public nodetest::NodeRoleTest {
 protected:
  bool Start() { return StartRole(RoleConfig("PoolVolumesChild", "ZOZTEST_POOL_VOLUMES"), dir_.path()); }

  // A FILE primary pool of 1 MiB volumes that reclaims nothing until told,
  // as the node's destination.
  bool DefineStorage() {
    return DefineFileClass(dir_.file("vols")) &&
           Type("define stgpool filepool fileclass maxscratch=40 reclaim=100", "BQX2200I") && BindNode("filepool");
  }

  struct Counts {
    int defined = -1, empty = -1, scratch = -1, reserved = -1;
    bool operator==(const Counts&) const = default;
  };
  Counts Asked(const std::string& pool) {
    std::istringstream in(Ask("counts", pool, "counted"));
    Counts c;
    in >> c.defined >> c.empty >> c.scratch >> c.reserved;
    return c;
  }
  // The same counts from the catalogue as an administrator sees it: the
  // pool's volumes, those without data, and those taken from scratch.
  Counts Catalogue(const std::string& pool) {
    Counts c;
    c.defined = static_cast<int>(Volumes(pool).size());
    c.empty = static_cast<int>(
        Lines(Values("select volume_name from volumes where stgpool_name='" + pool + "' and (status='EMPTY' or status='PENDING')"))
            .size());
    c.scratch = static_cast<int>(
        Lines(Values("select volume_name from volumes where stgpool_name='" + pool + "' and scratch='Yes'")).size());
    c.reserved = 0;
    return c;
  }
  static std::string Text(const Counts& c) {
    return std::to_string(c.defined) + " defined, " + std::to_string(c.empty) + " empty, " +
           std::to_string(c.scratch) + " scratch, " + std::to_string(c.reserved) + " reserved";
  }

  void DeleteObject(uint64_t id) {
    ASSERT_TRUE(Type("delete object " + std::to_string(id >> 32) + " " + std::to_string(id & 0xffffffffu), "VEK:"))
        << server_->output();
  }

  zoztest::TempDir dir_;
};

// Files of 300 KB, one bitfile each: three to a 1 MiB volume.
std::vector<Obj> Files(const std::string& prefix, int count) {
  std::vector<Obj> files;
  for (int i = 0; i < count; ++i) files.push_back({prefix + std::to_string(i), 300000});
  return files;
}

// The pool's counts (as the database server gives them to a storage agent)
// are those of the catalogue: after a backup that made volumes, after a
// volume deleted with its data, after a kill -9 of the server role and its
// next start, and after a volume deleted then; no deletion finds a count
// that would go below zero.
TEST_F(PoolVolumes, CountsAfterAKillAreThoseOfTheCatalogue) {
  ASSERT_TRUE(Start()) << server_->output();
  ASSERT_TRUE(DefineStorage()) << server_->output();
  const std::vector<Obj> files = Files("/f", 8);
  Store("/k", files, 1, kApart);
  Counts expected = Catalogue("FILEPOOL");
  ASSERT_GE(expected.defined, 3) << server_->output();
  EXPECT_EQ(expected.scratch, expected.defined);
  EXPECT_EQ(Asked("FILEPOOL"), expected) << Text(Asked("FILEPOOL")) << " against " << Text(expected);

  // A volume deleted with its data (DELETE VOLUME DISCARDDATA=YES): the
  // counts follow it without a diagnostic.
  auto deleteOne = [&](const char* when) {
    SCOPED_TRACE(when);
    const size_t from = server_->process()->out().size();
    const std::string volume = Volumes("FILEPOOL").front();
    ASSERT_TRUE(Type("delete volume " + volume + " discarddata=yes", "BQX2465I")) << server_->output();
    ASSERT_TRUE(ConsoleHas(from, "BQX2208I Volume " + volume + " deleted")) << server_->output();
    EXPECT_EQ(Console(from).find("BQX9999D"), std::string::npos) << Console(from);
    expected = Catalogue("FILEPOOL");
    EXPECT_EQ(Asked("FILEPOOL"), expected) << Text(Asked("FILEPOOL")) << " against " << Text(expected);
  };
  deleteOne("a volume deleted");

  zoztest::ProcResult killed = server_->Kill();
  EXPECT_EQ(killed.signal, SIGKILL);
  ASSERT_TRUE(Start()) << server_->output();
  EXPECT_EQ(Catalogue("FILEPOOL"), expected) << Text(Catalogue("FILEPOOL"));
  EXPECT_EQ(Asked("FILEPOOL"), expected) << Text(Asked("FILEPOOL")) << " against " << Text(expected);
  EXPECT_EQ(Console(0).find("BQX9999D"), std::string::npos) << Console(0);
  deleteOne("a volume deleted after the kill");
}

// UPDATE STGPOOL RECLAIM= on a pool without a next pool starts its
// reclamation at once (not at the reclamation agent's next hourly pass):
// full volumes most of whose files were deleted are reclaimed and deleted,
// and the files left on them read back byte for byte from where they went.
TEST_F(PoolVolumes, SettingTheThresholdStartsTheReclamation) {
  ASSERT_TRUE(Start()) << server_->output();
  ASSERT_TRUE(DefineStorage()) << server_->output();
  const std::vector<Obj> files = Files("/r", 10);
  Store("/rcl", files, 7, kApart);
  const std::vector<std::string> full = Lines(Values(
      "select volume_name from volumes where stgpool_name='FILEPOOL' and status='FULL' order by volume_name"));
  ASSERT_GE(full.size(), 3u) << server_->output();
  // Two of every three files go: each full volume is about two thirds
  // reclaimable.
  std::map<std::string, uint64_t> ids = Ids("/rcl");
  ASSERT_EQ(ids.size(), files.size());
  std::vector<Obj> kept;
  for (size_t i = 0; i < files.size(); ++i) {
    if (i % 3 == 2) {
      kept.push_back(files[i]);
      continue;
    }
    DeleteObject(ids[files[i].ll]);
  }
  ASSERT_FALSE(HasFatalFailure());

  const size_t from = server_->process()->out().size();
  ASSERT_TRUE(Type("update stgpool filepool reclaim=50", "BQX2202I")) << server_->output();
  // Reclamation processes run one volume each until no volume is above
  // the threshold; the first begins without any other prompting.
  ASSERT_TRUE(server_->process()->waitForOutput("BQX1040I", 120000, from)) << server_->output();
  ASSERT_TRUE(server_->process()->waitForOutput("BQX1041I", 120000, from)) << server_->output();
  bool reclaimed = false;
  for (int i = 0; i < 1200 && !reclaimed; ++i) {
    reclaimed = true;
    const std::vector<std::string> now = Volumes("FILEPOOL");
    for (const std::string& v : full) reclaimed = reclaimed && std::find(now.begin(), now.end(), v) == now.end();
    if (!reclaimed) server_->process()->waitForOutput("BQX1041I", 100, server_->process()->out().size());
  }
  EXPECT_TRUE(reclaimed) << "volumes before: " << full.size() << ", now: " << Volumes("FILEPOOL").size() << "\n"
                         << server_->output();
  ExpectReadBack("/rcl", kept);
}

}  // namespace
