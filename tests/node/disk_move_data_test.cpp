// MOVE DATA of disk volumes with real processes: this test program started
// again as the program in the server role on loopback, node data backed
// up through the project's client node into a DISK pool. A volume's data
// moves to other space of its pool (segments copied into pieces where the
// free space is split over small volumes, the bitfiles' segment rows
// renumbered) and into a FILE pool (copied, the disk copy deleted); after
// each move the catalogue is consistent and the node reads every file back
// byte for byte.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "bitfile/af_int.h"
#include "bitfile/bf_int.h"
#include "bitfile/df_int.h"
#include "kernel/tm.h"
#include "storage/ss.h"
#include "table/tb.h"
#include "tests/node/node_role_child.h"
#include "tests/node/node_role_fixture.h"
#include "tests/support/node_client.h"
#include "tests/support/process.h"
#include "tests/support/road_child.h"
#include "tests/support/server_role.h"
#include "tests/support/terminal_program.h"

namespace {

using nodetest::Obj;

// ---------------------------------------------------------------------------
// The child: the program in the server role. Its helper "check" ("<disk
// pool> <file pool> <volume>...") answers in "checked" with the disk pool's
// DF.Bitfiles rows, its DF.Segments rows, the faults found between the
// three disk tables (a bitfile whose segments are not numbered 0 to n-1
// with n its segment count, a segment without its volume-contents row of
// the same number, a volume-contents row without its segment), the file
// pool's AF.Bitfiles rows, the bitfiles with other than one primary copy
// among the two pools, the segments renumbered in place since the last
// check, and the segments on each volume named.
// ---------------------------------------------------------------------------

void CheckRows() {
  std::vector<std::string> words;
  {
    std::ifstream in("check");
    for (std::string w; in >> w;) words.push_back(w);
  }
  std::remove("check");
  tmTxnDesc* txn = nullptr;
  int32_t diskId = 0, fileId = 0;
  int rc = words.size() >= 2 ? tmBegin(&txn) : -1;
  if (rc == 0) rc = ssGetPoolId(txn, words[0].c_str(), &diskId);
  if (rc == 0) rc = ssGetPoolId(txn, words[1].c_str(), &fileId);
  std::vector<int32_t> volIds;
  for (size_t i = 2; rc == 0 && i < words.size(); ++i) {
    int32_t id = 0;
    rc = ssGetVolId(txn, words[i].c_str(), &id);
    volIds.push_back(id);
  }
  using Place = std::tuple<int32_t, int32_t, int32_t>;
  std::map<uint64_t, int32_t> numSegs;
  std::map<uint64_t, std::vector<int32_t>> numbers;
  std::map<Place, std::pair<uint64_t, int32_t>> segPlaces, contentPlaces;
  std::map<uint64_t, int> primaries;
  long fileRows = 0;
  nodetest::ScanRows(txn, &rc, kDfBitfiles, 11, [&](const std::vector<ColumnVector>& row) {
    if (tbIntColumn(row[2], 0) != diskId) return;
    numSegs[af::Get64(row[1])] = tbIntColumn(row[9], 0);
    if (tbIntColumn(row[5], 0) != DF_KIND_CACHED) ++primaries[af::Get64(row[1])];
  });
  nodetest::ScanRows(txn, &rc, kDfSegments, 8, [&](const std::vector<ColumnVector>& row) {
    if (tbIntColumn(row[0], 0) != diskId) return;
    const uint64_t id = af::Get64(row[2]);
    numbers[id].push_back(tbIntColumn(row[3], 0));
    segPlaces[Place{tbIntColumn(row[4], 0), tbIntColumn(row[5], 0), tbIntColumn(row[6], 0)}] = {
        id, tbIntColumn(row[3], 0)};
  });
  nodetest::ScanRows(txn, &rc, kDfVolContents, 7, [&](const std::vector<ColumnVector>& row) {
    if (tbIntColumn(row[3], 0) != diskId) return;
    contentPlaces[Place{tbIntColumn(row[0], 0), tbIntColumn(row[1], 0), tbIntColumn(row[2], 0)}] = {
        af::Get64(row[5]), tbIntColumn(row[6], 0)};
  });
  nodetest::ScanRows(txn, &rc, kAfBitfiles, 9, [&](const std::vector<ColumnVector>& row) {
    if (tbIntColumn(row[2], 0) != fileId) return;
    ++fileRows;
    ++primaries[af::Get64(row[1])];
  });
  if (txn != nullptr) tmAbort(txn);
  long faults = 0, segments = 0;
  for (const auto& [id, count] : numSegs) {
    const std::vector<int32_t>& n = numbers[id];
    bool ordered = static_cast<int32_t>(n.size()) == count;
    for (size_t i = 0; ordered && i < n.size(); ++i) ordered = n[i] == static_cast<int32_t>(i);
    if (!ordered) ++faults;
  }
  for (const auto& [place, owner] : segPlaces) {
    ++segments;
    auto c = contentPlaces.find(place);
    if (c == contentPlaces.end() || c->second != owner) ++faults;
  }
  for (const auto& [place, owner] : contentPlaces)
    if (segPlaces.find(place) == segPlaces.end()) ++faults;
  long notOne = 0;
  for (const auto& p : primaries)
    if (p.second != 1) ++notOne;
  // The segments that kept their place but not their number since the last
  // check (the renumbered ones).
  static std::map<Place, std::pair<uint64_t, int32_t>> last;
  long shifted = 0;
  for (const auto& [place, owner] : segPlaces) {
    auto before = last.find(place);
    if (before != last.end() && before->second.first == owner.first && before->second.second != owner.second)
      ++shifted;
  }
  last = segPlaces;
  std::string answer = std::to_string(numSegs.size()) + " " + std::to_string(segments) + " " +
                       std::to_string(faults) + " " + std::to_string(fileRows) + " " + std::to_string(notOne) + " " +
                       std::to_string(shifted);
  for (int32_t v : volIds) {
    long on = 0;
    for (const auto& [place, owner] : segPlaces)
      if (std::get<0>(place) == v) ++on;
    answer += " " + std::to_string(on);
  }
  zoztest::TellFile("checked", rc != 0 ? "error " + std::to_string(rc) + "\n" : answer + "\n");
}

TEST(DiskMoveDataChild, DISABLED_Serve) {
  if (std::getenv("ZOZTEST_DISK_MOVE_DATA") == nullptr) GTEST_SKIP();
  zoztest::RunServerRoleWithHelpers(std::chrono::minutes(20),
                                    {{"seed-fs", zoztest::SeedFileSpaceAsked, "SeedFileSpace"},
                                     {"check", CheckRows, "CheckRows"},
                                     {"hold-at", nodetest::HoldCopyAsked, "HoldCopyAsked"}});
}

// ---------------------------------------------------------------------------
// The fixture
// ---------------------------------------------------------------------------

struct Check {
  long bitfiles = -1, segments = -1, faults = -1, fileRows = -1, notOne = -1, shifted = -1;
  std::vector<long> on;  // segments on each volume asked about
};

class DiskMoveData : public nodetest::NodeRoleTest {
 protected:
  bool Start() {
    return StartRole(RoleConfig("DiskMoveDataChild", "ZOZTEST_DISK_MOVE_DATA", "MOVEBATCHSIZE 2\n"), dir_->path());
  }

  // A MOVE DATA run to the end of its process.
  std::string Move(const std::string& command) { return MoveDataRun(command); }

  Check Inspect() {
    std::string request = "DISKPOOL FILEPOOL";
    for (const std::string& v : volumes_) request += " " + v;
    std::istringstream in(Ask("check", request, "checked"));
    Check c;
    in >> c.bitfiles >> c.segments >> c.faults >> c.fileRows >> c.notOne >> c.shifted;
    for (long n; in >> n;) c.on.push_back(n);
    return c;
  }

  std::string Volume(int n) { return dir_->file("disk" + std::to_string(n) + ".dsm"); }

  bool DefineVolume(int n, int megabytes) {
    const std::string name = Volume(n);
    volumes_.push_back(name);
    const size_t from = server_->process()->out().size();
    return Type("define volume diskpool " + name + " formatsize=" + std::to_string(megabytes), "BQX2206I") &&
           ConsoleHas(from, name + " varied online", 120000);
  }

  // A DISK pool of one 4 MiB volume (no next pool), the node's destination,
  // and a FILE pool of 1 MiB volumes.
  bool DefineStorage(const std::string& diskOptions = "highmig=100") {
    std::string files = dir_->file("vols");
    std::filesystem::create_directory(files);
    return Type("define devclass fileclass devtype=file directory=" + files + " maxcapacity=1M mountlimit=8",
                "BQX2203I") &&
           Type("define stgpool filepool fileclass maxscratch=40", "BQX2200I") &&
           Type("define stgpool diskpool disk " + diskOptions, "BQX2200I") && DefineVolume(1, 4) &&
           BindNode("diskpool");
  }

  std::unique_ptr<zoztest::TempDir> dir_ = std::make_unique<zoztest::TempDir>();
  std::vector<std::string> volumes_;
};

// Two objects larger than the small volumes and four small ones, all on
// the first volume (one segment each).
const std::vector<Obj> kObjects = {{"/big1", 1400000}, {"/big2", 1400000}, {"/s1", 150000},
                                   {"/s2", 150000},    {"/s3", 150000},    {"/s4", 150000}};

// The moves one after the other, a table: the 4 MiB volume within its pool
// onto four 1 MiB volumes (each large object copied in pieces: more
// segments than before), a small volume within the pool (a piece copied in
// two, the segment after it renumbered), a small volume into the FILE pool
// (whole bitfiles copied, their disk copies deleted, so the other small
// volumes lose their pieces of them too). Each leaves the volume without
// data, the catalogue consistent and every file readable byte for byte.
TEST_F(DiskMoveData, MovesWithinAndAcrossPoolsKeepEveryFile) {
  ASSERT_TRUE(Start()) << server_->output();
  ASSERT_TRUE(DefineStorage()) << server_->output();
  Store("/v", kObjects, 3, kApart);
  for (int n = 2; n <= 5; ++n) ASSERT_TRUE(DefineVolume(n, 1)) << server_->output();
  Check first = Inspect();
  ASSERT_EQ(first.bitfiles, static_cast<long>(kObjects.size())) << server_->output();
  ASSERT_EQ(first.on.size(), 5u);
  EXPECT_EQ(first.on[0], first.segments);
  EXPECT_EQ(first.faults, 0);

  const struct {
    int volume;
    const char* target;  // "" within the pool
    bool split;          // a segment copied in more than one piece
    bool renumbered;     // segments after a relocated one shifted
  } moves[] = {{1, "", true, false}, {2, "", true, true}, {3, "filepool", false, false}};
  long segmentsBefore = first.segments;
  for (const auto& move : moves) {
    SCOPED_TRACE(Volume(move.volume) + " -> " + (move.target[0] != '\0' ? move.target : "own pool"));
    std::string command = "move data " + Volume(move.volume) +
                          (move.target[0] != '\0' ? std::string(" stgpool=") + move.target : "");
    std::string text = Move(command);
    ASSERT_FALSE(text.empty()) << server_->output();
    EXPECT_NE(text.find("BQX1141I"), std::string::npos) << text;
    Check c = Inspect();
    EXPECT_EQ(c.faults, 0);
    EXPECT_EQ(c.notOne, 0);
    EXPECT_EQ(c.on[static_cast<size_t>(move.volume - 1)], 0);
    if (move.target[0] == '\0') {
      EXPECT_EQ(c.bitfiles, static_cast<long>(kObjects.size()));
      EXPECT_EQ(c.fileRows, 0);
      if (move.split) {
        EXPECT_GT(c.segments, segmentsBefore);
      }
      if (move.renumbered) {
        EXPECT_GT(c.shifted, 0);
      }
    } else {
      EXPECT_GT(c.fileRows, 0);
      EXPECT_EQ(c.bitfiles + c.fileRows, static_cast<long>(kObjects.size()));
    }
    segmentsBefore = c.segments;
    ExpectReadBack("/v", kObjects);
  }
}

// Cached copies left on the volume by a migration with CACHE=YES are
// deleted, not moved: the disk pool keeps no row, the FILE pool's copies
// serve the restore.
TEST_F(DiskMoveData, CachedCopiesOnTheVolumeAreDeleted) {
  ASSERT_TRUE(Start()) << server_->output();
  ASSERT_TRUE(DefineStorage("nextstgpool=filepool highmig=100 lowmig=0 cache=yes")) << server_->output();
  const std::vector<Obj> objects = {{"/c1", 200000}, {"/c2", 200000}, {"/c3", 200000}};
  Store("/c", objects, 7, kApart);
  ASSERT_TRUE(Type("update stgpool diskpool highmig=1", "BQX1107I", 180000)) << server_->output();
  Check before = Inspect();
  ASSERT_EQ(before.fileRows, static_cast<long>(objects.size())) << server_->output();
  ASSERT_EQ(before.bitfiles, static_cast<long>(objects.size()));  // the cached copies
  EXPECT_EQ(before.notOne, 0);
  std::string text = Move("move data " + Volume(1));
  EXPECT_NE(text.find("BQX1141I"), std::string::npos) << server_->output();
  Check after = Inspect();
  EXPECT_EQ(after.bitfiles, 0);
  EXPECT_EQ(after.faults, 0);
  EXPECT_EQ(after.on.at(0), 0);
  EXPECT_EQ(after.fileRows, static_cast<long>(objects.size()));
  ExpectReadBack("/c", objects);
}

// The server killed during a move into the FILE pool (between a batch's
// copies and its commit) and during a move within the pool: after the
// restart the same command finishes the move, every object has one primary
// copy, the catalogue is consistent and every file reads back.
TEST_F(DiskMoveData, AKilledMoveLeavesARerunToFinish) {
  const struct {
    const char* target;  // "" within the pool
    int holdAt;          // the copy held before its commit (0: killed once the process started)
  } points[] = {{"filepool", 2}, {"", 0}};
  for (const auto& p : points) {
    SCOPED_TRACE(std::string(p.target) + " " + std::to_string(p.holdAt));
    dir_ = std::make_unique<zoztest::TempDir>();
    volumes_.clear();
    sent_.clear();
    ASSERT_TRUE(Start()) << server_->output();
    ASSERT_TRUE(DefineStorage()) << server_->output();
    Store("/k", kObjects, 11, kApart);
    ASSERT_TRUE(DefineVolume(2, 4)) << server_->output();
    const std::string command =
        "move data " + Volume(1) + (p.target[0] != '\0' ? std::string(" stgpool=") + p.target : "");
    const std::string hold = server_->dir() + "/hold";
    if (p.holdAt != 0) {
      ASSERT_EQ(Ask("hold-at", std::to_string(p.holdAt), "held"), std::to_string(p.holdAt));
      std::ofstream(hold) << "1\n";
      ASSERT_TRUE(Type(command, "BQX1140I")) << server_->output();
      ASSERT_EQ(WaitFor("holding"), "1") << server_->output();
    } else {
      ASSERT_TRUE(Type(command, "BQX1140I")) << server_->output();
    }
    server_->Kill();
    std::remove(hold.c_str());
    ASSERT_TRUE(Start()) << server_->output();
    Check mid = Inspect();
    EXPECT_EQ(mid.faults, 0);
    EXPECT_EQ(mid.notOne, 0);
    EXPECT_EQ(mid.bitfiles + mid.fileRows, static_cast<long>(kObjects.size()));
    if (mid.on.at(0) != 0) {
      std::string text = Move(command);
      EXPECT_NE(text.find("BQX1141I"), std::string::npos) << server_->output();
    }
    Check end = Inspect();
    EXPECT_EQ(end.faults, 0);
    EXPECT_EQ(end.notOne, 0);
    EXPECT_EQ(end.on.at(0), 0);
    EXPECT_EQ(end.bitfiles + end.fileRows, static_cast<long>(kObjects.size()));
    ExpectReadBack("/k", kObjects);
    zoztest::ProcResult r = server_->Halt();
    EXPECT_EQ(r.status, 0) << server_->output();
    server_.reset();
  }
}

// A volume without data answers 2209 and an offline volume 2403, and
// neither starts a process.
TEST_F(DiskMoveData, EmptyAndOfflineVolumesAreRefused) {
  ASSERT_TRUE(Start()) << server_->output();
  ASSERT_TRUE(DefineStorage()) << server_->output();
  ASSERT_TRUE(DefineVolume(2, 1)) << server_->output();
  Store("/e", {{"/one", 100000}}, 5);
  Check c = Inspect();
  const std::string empty = c.on.at(0) == 0 ? Volume(1) : Volume(2);
  const std::string full = c.on.at(0) == 0 ? Volume(2) : Volume(1);
  EXPECT_NE(RunUntil("move data " + empty, "BQX2209E").find("BQX2209E"), std::string::npos);
  ASSERT_TRUE(Type("vary offline " + full, "BQX1307I")) << server_->output();
  EXPECT_NE(RunUntil("move data " + full, "BQX2403E").find("BQX2403E"), std::string::npos);
  EXPECT_EQ(server_->output().find("BQX1140I"), std::string::npos) << server_->output();
  // The command's answer (2210) comes before the disk layer has the volume
  // back (1305): the read waits for the second.
  ASSERT_TRUE(Type("vary online " + full, "BQX1305I")) << server_->output();
  ExpectReadBack("/e", {{"/one", 100000}});
}

// A file that AUDIT VOLUME FIX=YES marked damaged on a disk volume is not
// moved: MOVE DATA names it (1161) and leaves it there, and moves the rest.
TEST_F(DiskMoveData, ADamagedFileIsNamedAndLeftWhereItIs) {
  ASSERT_TRUE(Start()) << server_->output();
  ASSERT_TRUE(DefineStorage()) << server_->output();
  const std::vector<Obj> objects = {{"/d1", 600000}, {"/d2", 600000}, {"/d3", 600000}};
  Store("/d", objects, 5, kApart);
  {
    // The volume's data past its first 1.5 MiB overwritten.
    std::fstream f(Volume(1), std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f.good());
    f.seekp(1536 * 1024);
    std::string junk(1024 * 1024, 'Z');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    ASSERT_TRUE(f.good());
  }
  size_t from = server_->process()->out().size();
  ASSERT_TRUE(Type("audit volume " + Volume(1) + " fix=yes", "orphans.", 180000)) << server_->output();
  ASSERT_NE(server_->process()->out().find("BQX2516W", from), std::string::npos) << server_->output().substr(from);
  std::string text = Move("move data " + Volume(1) + " stgpool=filepool");
  EXPECT_NE(text.find("BQX1161W Damaged file on volume " + Volume(1) + " not moved: node NODE1"), std::string::npos)
      << text;
  Check after = Inspect();
  EXPECT_GT(after.bitfiles, 0) << "the damaged files stay on the volume";
  EXPECT_GT(after.fileRows, 0) << "the sound files moved";
  EXPECT_EQ(after.faults, 0);
}

// A disk volume moved into a FILE pool collocated by node goes one node's
// cluster at a time (1142 for each, in order); a cancel while the first
// cluster's copy is held ends the process with 1143 and leaves every
// object with one primary copy; the same command then finishes the move.
TEST_F(DiskMoveData, ACollocatedTargetIsFilledClusterByClusterAndACancelKeepsEveryFile) {
  ASSERT_TRUE(Start()) << server_->output();
  ASSERT_TRUE(DefineStorage()) << server_->output();
  ASSERT_TRUE(Type("update stgpool filepool collocate=yes", "BQX2202I")) << server_->output();
  const std::vector<Obj> objects = {{"/n1", 200000}, {"/n2", 200000}, {"/n3", 200000}};
  Store("/c", objects, 3, kApart);
  const int fs1 = fsId_;
  ASSERT_TRUE(Type("register node NODE2 nodepw", "BQX2060I")) << server_->output();
  {
    std::istringstream in(Ask("seed-fs", "NODE2", "fs-seeded"));
    ASSERT_TRUE(static_cast<bool>(in >> fsId_ >> mcId_ >> cgId_) && fsId_ > 0) << server_->output();
  }
  const int fs2 = fsId_;
  Store("/e", objects, 9, kApart, "NODE2");
  const std::string command = "move data " + Volume(1) + " stgpool=filepool";

  // Held at the first cluster's second copy, and cancelled there.
  const std::string hold = server_->dir() + "/hold";
  ASSERT_EQ(Ask("hold-at", "2", "held"), "2");
  std::ofstream(hold) << "1\n";
  size_t from = server_->process()->out().size();
  ASSERT_TRUE(Type(command, "BQX1140I")) << server_->output();
  ASSERT_EQ(WaitFor("holding"), "1") << server_->output();
  const std::string started = Console(server_->process()->out().find("BQX1140I", from));
  const size_t at = started.find("process ");
  ASSERT_NE(at, std::string::npos) << started;
  const int process = std::atoi(started.c_str() + at + 8);
  ASSERT_GT(process, 0) << started;
  ASSERT_TRUE(ConsoleHas(from, "BQX1142I Moving collocation cluster 1 of 2 on volume " + Volume(1)))
      << Console(from);
  ASSERT_TRUE(Type("cancel process " + std::to_string(process), "VEK:")) << server_->output();
  std::remove(hold.c_str());
  EXPECT_TRUE(ConsoleHas(from, "BQX1143W", 120000)) << Console(from);
  EXPECT_FALSE(zoztest::ConsoleHas(Console(from), "cluster 2 of 2")) << Console(from);
  ASSERT_EQ(Ask("hold-at", "0", "held"), "0");
  Check mid = Inspect();
  EXPECT_EQ(mid.faults, 0);
  EXPECT_EQ(mid.notOne, 0);
  EXPECT_EQ(mid.bitfiles + mid.fileRows, static_cast<long>(2 * objects.size()));
  EXPECT_GT(mid.on.at(0), 0) << "the cancel left the volume's rest";

  // Run again: both clusters, the volume emptied, every file read back.
  std::string text = Move(command);
  EXPECT_NE(text.find("BQX1141I"), std::string::npos) << text;
  EXPECT_TRUE(zoztest::ConsoleHas(text, "BQX1142I Moving collocation cluster 2 of 2")) << text;
  Check end = Inspect();
  EXPECT_EQ(end.faults, 0);
  EXPECT_EQ(end.notOne, 0);
  EXPECT_EQ(end.on.at(0), 0);
  EXPECT_EQ(end.fileRows, static_cast<long>(2 * objects.size()));
  fsId_ = fs1;
  ExpectReadBack("/c", objects);
  fsId_ = fs2;
  ExpectReadBack("/e", objects, "NODE2");
}

}  // namespace
