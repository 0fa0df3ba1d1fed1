// No-query restores in the server role on a database in a temporary
// directory: the list a request builds over a backup inventory (volume
// rows, rows without a volume, the end row, the checkpoint), restarts and
// joins, the row life (pending-restore test and its cache, expiry, the
// start-up reset, deletion) and the control blocks' limits and chain.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/inventory/restore_fixture.h"
#include "tests/kernel/out_test_support.h"

namespace {

using namespace resttest;

constexpr int32_t kEnd = IM_REST_END_SEQ;

class RestoreList : public RestoreCatalogue {
 protected:
  // Objects a to h of /d: two on volume 10, one in a random-access pool, two
  // on volume 11, one in an aggregate on volume 12, one stored nowhere, and
  // one more on volume 10.
  void Inventory() {
    Files({{101, "a"}, {102, "b"}, {103, "c"}, {104, "d"}, {105, "e"}, {106, "f"}, {107, "g"}, {108, "h"}});
    PlaceObjects({{101, {10, 1}},
                  {102, {10, 2}},
                  {103, {0, 0, 0, 1}},
                  {104, {11, 1}},
                  {105, {12, 3, 900}},
                  {107, {11, 7}},
                  {108, {10, 3}}});
  }
  // The objects listed for a restore whose only session then ends: the
  // list's date in *ts.
  void ListAndEndTheOnlySession(PackedDate* ts) {
    Inventory();
    RestoreCtl* first = Request();
    ASSERT_EQ(List(first), 0);
    *ts = first->restoreTs;
    blocks_.erase(blocks_.begin());
    ASSERT_EQ(imTerminateRestoreObjects(first, 0), 0);
  }
  static std::vector<ListRow> FirstList() {
    return {{1, 10, 0, 0, 0, 0, 0},   {2, 0, 0, 103, 103, 0, 0}, {3, 11, 0, 0, 0, 0, 0},
            {4, 12, 0, 0, 0, 0, 0},   {5, 0, 0, 106, 106, 0, 0}, {kEnd, 0, 0, 0, 0, 0, 0}};
  }
};

TEST_F(RestoreList, AListHasARowPerVolumeAndPerObjectOutsideTheSequentialStore) {
  Inventory();
  RestoreCtl* b = Request();
  ASSERT_EQ(List(b), 0);
  EXPECT_EQ(b->sourceRc, 0);
  EXPECT_EQ(b->sourceActive, 0);
  EXPECT_EQ(Rows(b->restoreTs), FirstList());
  EXPECT_EQ(b->nextSeqNum, 6);
  EXPECT_EQ(b->totalLanOnlyVols, 3);
  EXPECT_EQ(b->totalLanFreeVols, 0);
  std::vector<SessionRow> s = Sessions();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].sourceActive, 0);
  EXPECT_EQ(s[0].sinkCount, 1);
  EXPECT_EQ(s[0].sessNum, 7);
  EXPECT_TRUE(s[0].checkpointed);
  EXPECT_EQ(s[0].ckptLl, "h") << "the checkpoint names the last version listed";
  EXPECT_EQ(s[0].lanOnlyVols, 3);
  EXPECT_EQ(s[0].lanFreeVols, 0);
}

TEST_F(RestoreList, EndsOfAListThatListsNothing) {
  Inventory();
  struct Case {
    const char* what;
    std::string ll;
    bool cancel;
    int sourceRc;
    std::vector<ListRow> rows;
  } cases[] = {
      {"no object matches: only the end row", "zz*", false, 8, {{kEnd, 0, 0, 0, 0, 0, 0}}},
      {"cancelled before it ran: no row", "a", true, 24, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RestoreCtl* b = Request("/d", c.ll);
    b->cancelFlag = c.cancel ? 1 : 0;
    ASSERT_EQ(List(b), 0);
    EXPECT_EQ(b->sourceRc, c.sourceRc);
    EXPECT_EQ(b->sourceActive, 0);
    EXPECT_EQ(Rows(b->restoreTs), c.rows);
  }
  for (const SessionRow& s : Sessions()) EXPECT_EQ(s.sourceActive, 0);
  std::vector<SessionRow> s = Sessions();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_NE(CmpDate(s[0].restoreTs, s[1].restoreTs), 0) << "every restore has a date of its own";
}

TEST_F(RestoreList, ACancelWhileTheQueryRunsEndsTheBuilderWithItsCommittedRows) {
  Inventory();
  RestoreCtl* b = Request();
  optServerOptions()->additionalRestoreSessions = 1;
  // Another transaction holds object d (104) in the sequential store: the
  // builder waits for it at its look-up, and the restore is cancelled then.
  tmTxnDesc* holder = nullptr;
  ASSERT_EQ(tmBegin(&holder), 0);
  ASSERT_EQ(AfLockBitfile(holder, 0, 104, xLock), 0);
  int thread = 0;
  ASSERT_EQ(imBeginRestoreList(b, &thread), 0);
  ASSERT_NE(thread, 0);
  EXPECT_TRUE(outtest::PollUntil([] { return storeseed::WaitsForBitfile(104); }, 60000));
  imCancelRestore(b);
  EXPECT_EQ(tmEnd(holder), 0);
  pkJoinThread(thread);
  EXPECT_EQ(b->sourceRc, 24);
  EXPECT_EQ(b->sourceActive, 0);
  EXPECT_EQ(Sessions()[0].sourceActive, 0);
  // What the commits before the cancel listed stays (volume 10 and the
  // object in the random-access pool); the end row is not written.
  std::vector<ListRow> rows = Rows(b->restoreTs);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0], (ListRow{1, 10, 0, 0, 0, 0, 1}));
  EXPECT_NE(rows.back().seqNum, kEnd);
}

TEST_F(RestoreList, VolumeRowsHaveALanFreePathWhenAdditionalSessionsMayRead) {
  Inventory();
  optServerOptions()->additionalRestoreSessions = 1;
  RestoreCtl* b = Request("/d", "d");
  ASSERT_EQ(List(b), 0);
  EXPECT_EQ(Rows(b->restoreTs), (std::vector<ListRow>{{1, 11, 0, 0, 0, 0, 1}, {kEnd, 0, 0, 0, 0, 0, 0}}));
  EXPECT_EQ(b->totalLanFreeVols, 1);
  EXPECT_NE(b->restoreTs.year, 101) << "a date of its own, not one that every restore shares";
}

TEST_F(RestoreList, ASecondRequestJoinsOnlyARunningRestoreOfItsNodeWhenAllowed) {
  Inventory();
  RestoreCtl* first = Request();
  ASSERT_EQ(List(first), 0);
  // The first session still runs the restore: a request with its keys may
  // not join while additional sessions are not allowed ...
  RestoreCtl* refused = Request();
  EXPECT_EQ(List(refused), 9);
  EXPECT_EQ(refused->inChain, 0);
  // ... and joins when they are, as an additional session of the main block.
  optServerOptions()->additionalRestoreSessions = 1;
  RestoreCtl* joined = Request();
  int thread = -1;
  ASSERT_EQ(imBeginRestoreList(joined, &thread), 0);
  EXPECT_EQ(thread, 0) << "a joining session starts no builder";
  EXPECT_EQ(joined->mainCtl, first);
  EXPECT_EQ(first->nextAdditional, joined);
  EXPECT_EQ(CmpDate(joined->restoreTs, first->restoreTs), 0);
  EXPECT_EQ(Sessions()[0].sinkCount, 2);
  // A session of another node never joins it.
  RestoreCtl* stranger = imInitRestoreObjects(nullptr, nullptr, 0, 0, 0, 0, 0, 0, 0, 0, nullptr, 0, 6, "", nullptr, 8,
                                              4, 0, 0, 0, nullptr, nullptr);
  ASSERT_NE(stranger, nullptr);
  blocks_.push_back(stranger);
  EXPECT_EQ(im::CheckAdditionalSessionStart(nullptr, first->restoreTs, stranger), 9);
  EXPECT_EQ(stranger->inChain, 0);
  // A main block with an additional session stays chained.
  EXPECT_EQ(im::ImRemoveRestCtlP(first, nullptr, 1), 1);
  // A deregistration naming another main block changes nothing.
  RestoreCtl* other = Request("/other");
  EXPECT_EQ(imDeRegisterRestore(joined, other, 1), 8);
  EXPECT_EQ(Sessions()[0].sinkCount, 2);
  EXPECT_EQ(imDeRegisterRestore(joined, first, 1), 0);
  EXPECT_EQ(Sessions()[0].sinkCount, 1);
  EXPECT_EQ(first->nextAdditional, nullptr);
}

TEST_F(RestoreList, TheLastSessionsEndLeavesTheRestoreRestartable) {
  PackedDate ts{};
  ASSERT_NO_FATAL_FAILURE(ListAndEndTheOnlySession(&ts));
  std::vector<SessionRow> s = Sessions();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].sinkCount, 0);
  EXPECT_EQ(s[0].sessNum, -1) << "nobody runs it any more";

  // A restart of the complete list ends at once: no row, one more LAN-free
  // notification for the client.
  RestoreCtl* again = Request("/d", "*", 1);
  ASSERT_EQ(List(again), 0);
  EXPECT_EQ(again->sourceRc, 0);
  EXPECT_EQ(CmpDate(again->restoreTs, ts), 0) << "the restart keeps the list's date";
  EXPECT_EQ(again->newLanFreeVols, 1);
  EXPECT_EQ(Rows(ts), FirstList());
}

TEST_F(RestoreList, ARestartListsOnlyWhatTheEarlierListDidNotCover) {
  PackedDate ts{};
  ASSERT_NO_FATAL_FAILURE(ListAndEndTheOnlySession(&ts));
  // The list stopped before its end; volume 10 was sent up to position 2,
  // volume 11 not yet. New objects: on volume 10 past and before that
  // position, on volume 11, and on a new volume 13.
  DeleteRow(ts, kEnd, 0);
  Process(ts, 1, 10, 2);
  Files({{111, "k"}, {112, "l"}, {113, "m"}, {114, "n"}});
  PlaceObjects({{111, {10, 5}}, {112, {10, 0}}, {113, {11, 9}}, {114, {13, 1}}});

  RestoreCtl* again = Request("/d", "*", 1);
  ASSERT_EQ(List(again), 0);
  EXPECT_EQ(again->sourceRc, 0);
  std::vector<ListRow> expected = FirstList();
  expected.pop_back();
  expected[0].processed = 1;
  expected[0].volOffset = 2;
  // Volume 10 again from position 2 (once); volume 11 is still pending and
  // the objects outside the sequential store were listed before.
  expected.push_back({6, 10, 2, 0, 0, 0, 0});
  expected.push_back({7, 13, 0, 0, 0, 0, 0});
  expected.push_back({kEnd, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(Rows(ts), expected);
}

// ---------------------------------------------------------------------------
// Row life
// ---------------------------------------------------------------------------

class RestoreRows : public RestoreCatalogue {
 protected:
  void TearDown() override {
    pkSetClockForTest(1, 0);
    RestoreCatalogue::TearDown();
  }
  static int Test(int32_t fs, const char* hl = nullptr, const char* ll = nullptr) {
    int rc = -1;
    InTransaction([&](tmTxnDesc* t) {
      rc = imTestRestoreCluster(t, 5, fs, hl, hl != nullptr ? static_cast<int32_t>(std::strlen(hl)) : 0, ll,
                                ll != nullptr ? static_cast<int32_t>(std::strlen(ll)) : 0);
    });
    return rc;
  }
};

TEST_F(RestoreRows, APendingRestoreKeepsBackupsOffItsFileSpace) {
  EXPECT_EQ(Test(1), 0) << "no restore row";
  AddSession("/x", 4, Now(), 1, 1);
  EXPECT_EQ(Test(1), 0) << "answered from the cache for 29 seconds";
  pkSetClockForTest(1, 30000);  // each call moves the clock on by 30 s more
  EXPECT_EQ(Test(1), 17) << "an active restore";

  // Restartable restores of file space 2: names decide which rows count;
  // one idle for RESTOREINTERVAL (1440) minutes goes, a younger one blocks.
  AddSession("/old", -1, DecrMins(Now(), 1441), 0, 0, 2);
  EXPECT_EQ(Test(2, "/young", "f"), 0) << "the rows' names do not match";
  pkSetClockForTest(1, 30000);
  EXPECT_EQ(Test(2), 0) << "the expired restore is deleted";
  EXPECT_EQ(CountRows("Restore.Sessions"), 1);
  AddSession("/young", -2, DecrMins(Now(), 1439), 0, 0, 2);
  pkSetClockForTest(1, 30000);
  EXPECT_EQ(Test(2), 17);
}

TEST_F(RestoreRows, ExpiryDeletesIdleRestoresWithTheirLists) {
  AddSession("/idle", -1, DecrMins(Now(), 1), 0, 0);
  AddSession("/busy", 3, DecrMins(Now(), 1), 0, 1);
  int32_t zero = 0;
  EXPECT_EQ(imSetRestoreInterval(&zero), 0);
  std::vector<SessionRow> s = Sessions();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].sessNum, 3) << "a restore with a sink stays";
}

TEST_F(RestoreRows, TheStartTurnsRunningRestoresRestartable) {
  PackedDate ts = Now();
  AddSession("/a", 3, ts, 1, 0);
  AddSession("/b", 0, IncrSecs(ts, 1), 0, 1);
  AddSession("/c", -1, IncrSecs(ts, 2), 0, 0);
  Stop();
  Start();
  std::vector<SessionRow> s = Sessions();
  ASSERT_EQ(s.size(), 3u);
  std::vector<int32_t> numbers;
  for (const SessionRow& r : s) {
    EXPECT_EQ(r.sourceActive, 0);
    EXPECT_EQ(r.sinkCount, 0);
    numbers.push_back(r.sessNum);
  }
  EXPECT_EQ(numbers, (std::vector<int32_t>{-2, -3, -1})) << "each gets a negative number of its own";
}

TEST_F(RestoreRows, DeletionTakesTheListAndThenTheRow) {
  PackedDate ts = Now();
  AddSession("/d", -1, ts, 0, 0);
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, "Restore.Objects", &h), 0);
    for (int32_t seq = 1; seq <= 130; ++seq) {
      ColumnVector row[11]{};
      unsigned char bytes[6];
      im::Date(row[0], bytes, ts);
      im::Int32(row[1], seq);
      im::Int32(row[2], seq);
      ASSERT_EQ(tbInsert(h, row), 0);
    }
  }));
  EXPECT_EQ(im::DelRestoreObjects(5, 1, "", 0, "/d", 2, "\x18", 1, 5, "", 0, ts), 0);
  EXPECT_EQ(CountRows("Restore.Objects"), 0);
  EXPECT_EQ(CountRows("Restore.Sessions"), 0);
  EXPECT_EQ(ImDeleteRestoreForFs(5, 1), 0) << "nothing left to delete";
}

TEST_F(RestoreRows, SinkCountsStayWithinOneByte) {
  AddSession("/d", 3, Now(), 0, 0);
  RestoreCtl* b = Request("/d", "*");
  b->nodeId = 5;
  b->fsId = 1;
  EXPECT_EQ(im::SetSinkCount(b, 0, 1), 0);
  EXPECT_EQ(Sessions()[0].sinkCount, 0) << "not 255";
  EXPECT_EQ(im::SetSinkCount(b, 1, 1), 0);
  EXPECT_EQ(Sessions()[0].sinkCount, 1);
  RestoreCtl* missing = Request("/none", "*");
  missing->nodeId = 5;
  missing->fsId = 1;
  EXPECT_EQ(im::SetSinkCount(missing, 0, 1), 0) << "lowering a row that is gone";
  EXPECT_EQ(im::SetSinkCount(missing, 1, 1), 8) << "raising it";
  EXPECT_EQ(im::SetSessionNum(missing), 19) << "a failed update is reported";
  EXPECT_EQ(im::SetSessionNum(b), 0);
  EXPECT_EQ(Sessions()[0].sessNum, -1);
}

TEST_F(RestoreRows, ANewRestoreTakesTheNextFreeSecond) {
  PackedDate now = Now();
  AddSession("/d", -1, now, 0, 0);
  PackedDate got{};
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) { ASSERT_EQ(im::GetLocalDate(t, &got), 0); }));
  EXPECT_EQ(CmpDate(got, now), 1);
  EXPECT_LE(SecondsBetween(got, now), 2);
}

TEST_F(RestoreRows, NamesTooLongForTheBlockAreRefusedNotCut) {
  std::string agent(65, 'A');
  EXPECT_EQ(imInitRestoreObjects(nullptr, nullptr, 0, 0, 0, 0, 0, 0, 0, 0, nullptr, 0, 5, "", nullptr, 7, 4, 0, 0, 0,
                                 nullptr, agent.c_str()),
            nullptr);
  agent.pop_back();
  RestoreCtl* b = imInitRestoreObjects(nullptr, nullptr, 0, 0, 0, 0, 0, 0, 0, 0, nullptr, 0, 5, "", nullptr, 7, 4, 0,
                                       0, 0, nullptr, agent.c_str());
  ASSERT_NE(b, nullptr);
  blocks_.push_back(b);
  EXPECT_EQ(std::string(b->agentName), agent);
  std::string owner(64, 'o');
  EXPECT_EQ(imSetRestoreKeyNames(b, "ALPHA", 5, "/fs", 3, owner.data(), 64, "/d", 2, "*", 1), 19);
  EXPECT_EQ(imSetRestoreKeyNames(b, "ALPHA", 5, "/fs", 3, owner.data(), 63, "/d", 2, "*", 1), 0);
  EXPECT_EQ(std::string(b->owner), owner.substr(0, 63));
}

}  // namespace
