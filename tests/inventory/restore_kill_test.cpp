// A restore's list builder killed part way: a child process (a fork and exec
// of this test program) starts the server role's database on the test's
// volumes and lists a restore over 300 backup versions on 15 volumes and in
// a random-access pool; half way through its look-ups (at the 150th object,
// which a transaction of the child holds) it says so and waits, and the
// test kills it with SIGKILL. The next start leaves the restore
// restartable with the rows its commits made; the same request restarted
// lists only what those rows did not cover: every volume and every object
// outside the sequential store once, and the end row.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/inventory/kill_child.h"
#include "tests/inventory/restore_fixture.h"
#include "tests/kernel/out_test_support.h"

namespace {

using namespace resttest;

constexpr int kObjects = 300;
constexpr int kVolumes = 15;
constexpr uint64_t kFirstId = 1000;
constexpr const char* kPaused = "list builder paused mid-list";

std::string Name(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "f%04d", i);
  return name;
}

// Object i: every seventh from the fourth on in a random-access pool, the
// others on volume 100 + i / 20 at position i.
std::map<uint64_t, Place> Places() {
  std::map<uint64_t, Place> places;
  for (int i = 0; i < kObjects; ++i) {
    Place p;
    if (i % 7 == 3)
      p.onDisk = 1;
    else
      p = Place{100 + i / 20, static_cast<uint64_t>(i)};
    places[kFirstId + static_cast<uint64_t>(i)] = p;
  }
  return places;
}
// The object whose look-up the child's builder waits at (a sequential one).
constexpr uint64_t kHeld = kFirstId + kObjects / 2 - 1;

class RestoreKill : public RestoreCatalogueOn<imkill::KillFixture> {};

TEST_F(RestoreKill, AListKilledPartWayIsRestartedWhereItsCommitsLeftIt) {
  std::vector<std::pair<uint32_t, std::string>> files;
  for (int i = 0; i < kObjects; ++i) files.emplace_back(static_cast<uint32_t>(kFirstId) + i, Name(i));
  Files(files);
  PlaceObjects(Places());
  Stop();
  KillChildAt("RestoreKillChild.Run", "ZOZ_IM_RESTORE_CHILD", kPaused);
  ASSERT_FALSE(HasFailure());
  Start();  // the start resets the restore the child ran

  std::vector<SessionRow> s = Sessions();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].sourceActive, 0);
  EXPECT_EQ(s[0].sinkCount, 0);
  EXPECT_LT(s[0].sessNum, 0) << "restartable";
  EXPECT_TRUE(s[0].checkpointed) << "each commit checkpoints the query";
  PackedDate ts = s[0].restoreTs;
  std::vector<ListRow> before = Rows(ts);
  ASSERT_FALSE(before.empty()) << "the kill came before the first commit";
  EXPECT_NE(before.back().seqNum, IM_REST_END_SEQ) << "the kill came after the end";
  // A sink sent the first object outside the sequential store before the
  // kill (its row went with the commit that sent it): the restart must not
  // list it again.
  uint64_t sent = 0;
  for (size_t i = 0; i < before.size() && sent == 0; ++i) {
    if (before[i].volId != 0) continue;
    sent = before[i].origObjId;
    DeleteRow(ts, before[i].seqNum, 0);
    before.erase(before.begin() + static_cast<long>(i));
  }
  ASSERT_NE(sent, 0u);

  RestoreCtl* again = Request("/d", "*", 1);
  ASSERT_EQ(List(again), 0);
  EXPECT_EQ(again->sourceRc, 0);
  std::vector<ListRow> after = Rows(ts);
  ASSERT_GT(after.size(), before.size());
  EXPECT_EQ(std::vector<ListRow>(after.begin(), after.begin() + static_cast<long>(before.size())), before)
      << "the committed rows stay as they were";
  EXPECT_EQ(after.back().seqNum, IM_REST_END_SEQ);
  std::map<int32_t, int> volumes;
  std::multiset<uint64_t> outside;
  for (size_t i = 0; i + 1 < after.size(); ++i) {
    const ListRow& r = after[i];
    if (i > 0) {
      EXPECT_GT(r.seqNum, after[i - 1].seqNum);
    }
    if (r.volId != 0)
      ++volumes[r.volId];
    else
      outside.insert(r.origObjId);
  }
  EXPECT_EQ(volumes.size(), static_cast<size_t>(kVolumes));
  for (const auto& v : volumes) EXPECT_EQ(v.second, 1) << "volume " << v.first << " listed once";
  std::multiset<uint64_t> expected;
  for (int i = 3; i < kObjects; i += 7)
    if (kFirstId + static_cast<uint64_t>(i) != sent) expected.insert(kFirstId + static_cast<uint64_t>(i));
  EXPECT_EQ(outside, expected) << "every object outside the sequential store once, but the one sent";
  EXPECT_GT(after[before.size()].seqNum, before.back().seqNum) << "the new rows follow the committed ones";
}

// The killed list: the engine on the parent's volumes, the inventory, the
// same request; a transaction of the child holds the 150th object, and once
// the builder waits for it at its look-up the child announces the pause.
class RestoreKillChild : public RestoreCatalogueOn<imkill::KilledChild> {
 protected:
  void SetUp() override { imkill::KilledChild::SetUp(); }
};

TEST_F(RestoreKillChild, Run) {
  const char* dir = std::getenv("ZOZ_IM_RESTORE_CHILD");
  if (dir == nullptr) GTEST_SKIP() << "runs only as the restore kill test's child";
  StartEngine(dir, "NQR");
  Start();
  tmTxnDesc* holder = nullptr;
  if (tmBegin(&holder) != 0 || AfLockBitfile(holder, 0, kHeld, xLock) != 0) _exit(5);
  RestoreCtl* b = Request("/d", "*");
  int thread = 0;
  if (b == nullptr || imBeginRestoreList(b, &thread) != 0 || thread == 0) _exit(5);
  if (!outtest::PollUntil([] { return storeseed::WaitsForBitfile(kHeld); }, 120000)) _exit(6);
  std::fputs(kPaused, stdout);
  std::fputs("\n", stdout);
  std::fflush(stdout);
  for (;;) pkDelayThread(1000);
}

}  // namespace
