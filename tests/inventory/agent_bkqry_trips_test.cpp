// Point-in-time backup queries through the storage agent, its database
// server (this test program in the server role) reached through a relay
// that counts the round trips: the node's policy domain is opened in its own
// transaction, begun behind the query's locks and open, before its scan,
// never among the scan's requests, and the answers (their order and expiration dates) are those
// of the rules at each date. A node without a domain still has the versions
// answered that need none.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "contract/sm_desc.h"
#include "contract/verb.h"
#include "inventory/im.h"
#include "inventory/im_bkqry.h"
#include "kernel/date.h"
#include "table/tb_int.h"
#include "tests/inventory/agent_seeded.h"
#include "tests/inventory/backup_seed.h"
#include "tests/road/counting_relay.h"

namespace {

using bkseed::Day;
using bkseed::InTxn;

constexpr unsigned char kSearchBounds = 12;  // TbOp's operation

class AgentPointInTimeTrips : public agentinv::Relayed<agentinv::SeededAgentFixture> {
 protected:
  // Seeds `n` active versions /d/<prefix><i> of node 5's file space 4, ids
  // from `first` on.
  static void SeedActive(int n, uint32_t first, char prefix) {
    std::vector<bkseed::Version> versions;
    for (int i = 0; i < n; ++i) {
      char ll[16];
      std::snprintf(ll, sizeof ll, "/%c%04d", prefix, i);
      versions.push_back({first + static_cast<uint32_t>(i), 5, 4, 1, 2, "/d", ll, Day(1, 1), {}});
    }
    bkseed::Seed(versions);
  }
  // The round trips of `query`: the relay's count before it.
  long Watch(const std::function<void()>& query) {
    relay_.WaitQuiet(100);
    long first = relay_.Trips();
    query();
    relay_.WaitQuiet(100);
    return first;
  }
  // Of the round trips from `first` on: the locks asked for in those from
  // the query's first bounds on (the trip that carried them and later
  // ones), and the begins that went alone before them.
  struct Trips {
    long locksAfterBounds = 0, beginsAloneBefore = 0;
  };
  Trips AroundTheBounds(long first) {
    Trips t;
    bool bounded = false;
    const std::vector<std::vector<uint32_t>> trips = relay_.TripVerbs(first);
    for (size_t i = 0; i < trips.size(); ++i) {
      bounded = bounded || relay_.TableOps(first + static_cast<long>(i), kSearchBounds) >
                               relay_.TableOps(first + static_cast<long>(i) + 1, kSearchBounds);
      if (!bounded) t.beginsAloneBefore += trips[i] == std::vector<uint32_t>{VERB_BeginTxn} ? 1 : 0;
      if (!bounded) continue;
      for (uint32_t code : trips[i]) t.locksAfterBounds += code == VERB_TmLock ? 1 : 0;
    }
    EXPECT_TRUE(bounded) << "the query set its bounds";
    return t;
  }
};

TEST_F(AgentPointInTimeTrips, TheDomainIsOpenedBeforeTheScanAndTheAnswersFollowTheRules) {
  bkseed::CheckDatedVersions(5, 80, [this](const std::function<void()>& query) {
    const Trips t = AroundTheBounds(Watch(query));
    // The domain's own transaction (its universe and domain locks) went
    // before the query's scan: the only locks are those before its bounds;
    // and its begin went behind the query's locks and open, so the one
    // begin alone is the caller's.
    EXPECT_EQ(t.locksAfterBounds, 0);
    EXPECT_EQ(t.beginsAloneBefore, 1);
  });
}

// A backup query read to its end by a caller that says so, as the node's
// query and the benchmark do: its commit goes to the server while the
// caller takes the last rows (counted before the caller's end, which then
// sends nothing: one wait fewer), its result is the server's (a commit the
// server refuses fails the caller's end), and the file space's lock is
// free at the server once the caller has ended it. Without the offer the
// end waits for its own round trip.
TEST_F(AgentPointInTimeTrips, AQueryReadToItsEndHasItsCommitAnsweredBeforeItsCallerEndsIt) {
  // Active versions enough for the scan to ask ahead: a query of active
  // versions ends with the rows of its one pass, a query of all with its
  // pass of inactive versions, which has none.
  constexpr int kObjects = 600;
  SeedActive(kObjects, 700000, 'f');
  auto hasEnd = [](const std::vector<std::vector<uint32_t>>& trips) {
    for (const auto& trip : trips)
      for (uint32_t code : trip)
        if (code == VERB_TmEnd) return true;
    return false;
  };
  for (int state : {1, 0}) {
    for (bool offered : {false, true}) {
      for (bool refused : {false, true}) {
        SCOPED_TRACE(std::string(state == 1 ? "active, " : "all, ") + (offered ? "offered" : "not offered") +
                     (refused ? ", commit refused" : ""));
        tmTxnDesc* t = nullptr;
        ASSERT_EQ(tmBegin(&t), 0);
        bkseed::Request r;
        r.fs = 4;
        r.objState = state;
        std::string hl = bkseed::Enc(r.hl), ll = bkseed::Enc(r.ll);
        auto q = std::make_unique<BackupQuery>();
        bkseed::Fill(q.get(), r, hl, ll);
        q->restoreOrder = 0;
        ASSERT_EQ(imOpenBackupQuery(t, q.get()), 0) << Console();
        EXPECT_TRUE(agentinv::HeldElsewhere(im::LOCK_FILESPACE, "5.4", xLock));
        relay_.WaitQuiet(100);
        const long first = relay_.Trips();
        if (refused) relay_.FailNextCommit();
        if (offered) tbEndOnceRead(q->table, 1);
        int rows = 0, rc;
        while ((rc = imGetNextBackup(q.get())) == 0) ++rows;
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(rows, kObjects);
        EXPECT_EQ(imCloseBackupQuery(q.get()), 0);
        if (offered) {
          EXPECT_TRUE(relay_.WaitForTrips(first, roadtest::kRelayBoundMs, hasEnd)) << "the commit went";
        } else {
          EXPECT_FALSE(hasEnd(relay_.TripVerbs(first)));
        }
        // What the query's close sent without waiting is counted before.
        relay_.WaitQuiet(100);
        const long beforeEnd = relay_.Trips();
        const int ended = tmEnd(t);
        relay_.WaitQuiet(100);
        EXPECT_EQ(relay_.Trips() - beforeEnd, offered ? 0 : 1);
        if (refused) {
          EXPECT_NE(ended, 0) << "the server's answer";
        } else {
          EXPECT_EQ(ended, 0) << Console();
        }
        EXPECT_FALSE(agentinv::HeldElsewhere(im::LOCK_FILESPACE, "5.4", xLock));
      }
    }
  }
}

// A backup query read to its end leaves its thread's next transaction
// begun: a BeginTxn goes behind its commit, in the commit's trip, and the
// thread's next begin sends nothing; that transaction is the server's (a
// query in it answers and commits). Not taken past its time (two seconds), nor once a
// pool session was given up for a failure since (the server may be another
// by then; one closed as over the pool's limit is none): the next begin ends
// it and asks for its own. The run's end ends it too.
TEST_F(AgentPointInTimeTrips, AQueryReadToItsEndLeavesItsThreadsNextTransactionBegun) {
  constexpr int kObjects = 300;
  SeedActive(kObjects, 710000, 'k');
  ASSERT_FALSE(HasFatalFailure());
  // One query in `t`, read to its end with the offer: its rows.
  auto query = [](tmTxnDesc* t) {
    bkseed::Request r;
    r.fs = 4;
    r.objState = 1;
    std::string hl = bkseed::Enc(r.hl), ll = bkseed::Enc(r.ll);
    auto q = std::make_unique<BackupQuery>();
    bkseed::Fill(q.get(), r, hl, ll);
    q->restoreOrder = 0;
    if (imOpenBackupQuery(t, q.get()) != 0) return -1;
    tbEndOnceRead(q->table, 1);
    int rows = 0;
    while (imGetNextBackup(q.get()) == 0) ++rows;
    imCloseBackupQuery(q.get());
    return rows;
  };
  auto count = [](const std::vector<std::vector<uint32_t>>& trips, uint32_t verb) {
    long n = 0;
    for (const auto& trip : trips) n += std::count(trip.begin(), trip.end(), verb);
    return n;
  };
  // A transaction begun and queried: the trips of its begin.
  auto begun = [&](const char* what) {
    SCOPED_TRACE(what);
    relay_.WaitQuiet(100);
    const long first = relay_.Trips();
    tmTxnDesc* t = nullptr;
    EXPECT_EQ(tmBegin(&t), 0);
    relay_.WaitQuiet(100);
    std::vector<std::vector<uint32_t>> trips = relay_.TripVerbs(first);
    if (t == nullptr) return trips;
    EXPECT_EQ(query(t), kObjects) << Console();
    EXPECT_EQ(tmEnd(t), 0) << Console();
    return trips;
  };
  // The first: its begin asked for; its commit's trip carries the next.
  {
    relay_.WaitQuiet(100);
    const long first = relay_.Trips();
    tmTxnDesc* t = nullptr;
    ASSERT_EQ(tmBegin(&t), 0);
    ASSERT_EQ(query(t), kObjects) << Console();
    relay_.WaitQuiet(100);
    const long beforeEnd = relay_.Trips();
    ASSERT_EQ(tmEnd(t), 0) << Console();
    relay_.WaitQuiet(100);
    EXPECT_EQ(relay_.Trips(), beforeEnd) << "the commit and the begin went before the caller's end";
    bool together = false;
    for (const auto& trip : relay_.TripVerbs(first))
      together = together || (std::count(trip.begin(), trip.end(), VERB_TmEnd) == 1 &&
                              std::count(trip.begin(), trip.end(), VERB_BeginTxn) == 1);
    EXPECT_TRUE(together) << "a begin behind the commit, in its trip";
  }
  // Taken: nothing sent.
  EXPECT_TRUE(begun("taken").empty());
  // Kept past its time (the time made none): ended, and a begin of its own.
  {
    const int64_t bound = tb::SetKeptBehindQueryMs(0);
    const auto trips = begun("kept too long");
    tb::SetKeptBehindQueryMs(bound);
    EXPECT_EQ(count(trips, VERB_TmEnd), 1);
    EXPECT_EQ(count(trips, VERB_BeginTxn), 1);
  }
  // A pool session given up since: the same.
  SessionDescriptor* s = SmTbAcquireSession();
  ASSERT_NE(s, nullptr);
  SmTbAbortSession(s);
  {
    const auto trips = begun("a session given up since");
    EXPECT_EQ(count(trips, VERB_TmEnd), 1);
    EXPECT_EQ(count(trips, VERB_BeginTxn), 1);
  }
  // A session closed as one over the pool's limit is no failure: the one
  // kept is still taken.
  s = SmTbAcquireSession();
  ASSERT_NE(s, nullptr);
  const int32_t most = smGetAnchor()->tbPoolMax;
  smGetAnchor()->tbPoolMax = 0;
  SmTbReleaseSession(s);
  smGetAnchor()->tbPoolMax = most;
  EXPECT_TRUE(begun("a session over the pool's limit closed since").empty());
  // The run's end ends the one kept; the next begin asks for its own.
  relay_.WaitQuiet(100);
  long first = relay_.Trips();
  smBeginAhead(0);
  relay_.WaitQuiet(100);
  EXPECT_EQ(count(relay_.TripVerbs(first), VERB_TmEnd), 1);
  first = relay_.Trips();
  tmTxnDesc* t = nullptr;
  ASSERT_EQ(tmBegin(&t), 0);
  relay_.WaitQuiet(100);
  EXPECT_EQ(count(relay_.TripVerbs(first), VERB_BeginTxn), 1);
  EXPECT_EQ(tmEnd(t), 0);
}

// A node without a domain (message 882 at its first inactive version).
TEST_F(AgentPointInTimeTrips, ANodeWithoutADomainFailsOnlyAtAnInactiveVersion) {
  bkseed::CheckNodeWithoutDomain();
  EXPECT_NE(Console().find("The policy domain of node CHARLIE could not be opened"), std::string::npos) << Console();
}

// A plain backup query of 1,000 versions through the agent: its scan says it
// reads each pass's range to its end, so its first bounds carry three
// requests for 255 rows, and its later requests go two at a time. The
// round trips that carry the scan's fetches: 7 with one request for 8 rows
// with the bounds and one each answer taken, at most 4 now (the bounds with
// three; after the first and the third answer two more each; the next
// pass's bounds with theirs), and the fetches asked 10 (12 when the first
// asked for 8, 32 and 128 rows and the rows came in seven answers, not
// four); the answers are the versions seeded.
class AgentPlainQueryTrips : public agentinv::Relayed<agentinv::SeededAgentFixture> {
 protected:
  // Seeds `n` active versions /d/<prefix><i> of node 5's file space `fs`,
  // ids from `first` on: the ids in their order of names.
  static std::vector<uint32_t> SeedActive(int n, uint32_t first, int fs, char prefix) {
    std::vector<bkseed::Version> versions;
    std::vector<uint32_t> ids;
    for (int i = 0; i < n; ++i) {
      char ll[16];
      std::snprintf(ll, sizeof ll, "/%c%05d", prefix, i);
      const uint32_t id = first + static_cast<uint32_t>(i);
      versions.push_back(bkseed::Version{id, 5, fs, 1, 2, "/d", ll, Day(1, 1), {}});
      ids.push_back(id);
    }
    bkseed::Seed(versions);
    return ids;
  }
  // The ids a query of files of any name, no restore order (one row a
  // version, as a client's plain query asks), of `r` answers through the
  // agent in a transaction of its own, and the table operations of each of
  // its round trips in *trips.
  std::vector<uint32_t> Query(bkseed::Request r, std::vector<std::vector<unsigned char>>* trips) {
    relay_.WaitQuiet(100);
    const long first = relay_.Trips();
    std::vector<uint32_t> seen;
    std::string hl = bkseed::Enc("*"), ll = bkseed::Enc("*");
    EXPECT_TRUE(bkseed::InTxn([&](tmTxnDesc* t) {
      auto q = std::make_unique<BackupQuery>();
      r.objType = 2;
      bkseed::Fill(q.get(), r, hl, ll);
      q->restoreOrder = 0;
      ASSERT_EQ(imOpenBackupQuery(t, q.get()), 0);
      int rc;
      while ((rc = imGetNextBackup(q.get())) == 0) seen.push_back(static_cast<uint32_t>(q->response.objId));
      EXPECT_EQ(rc, 1);
      EXPECT_EQ(imCloseBackupQuery(q.get()), 0);
    }));
    relay_.WaitQuiet(100);
    *trips = relay_.TripTableOps(first);
    return seen;
  }
  // The fetches (FetchNext and FetchPrev) of the trips: in all, the trips
  // that carry any, and those of the first trip with bounds.
  struct Fetches {
    long all = 0;
    int trips = 0;
    int withFirstBounds = -1;
    // The trip of the first bounds: its place, and whether it carried the
    // open of the table (its locks ahead of the open).
    int firstBoundsTrip = -1;
    bool openWithFirstBounds = false;
  };
  static Fetches Count(const std::vector<std::vector<unsigned char>>& trips) {
    constexpr unsigned char kOpen = 2, kFetchNext = 13, kFetchPrev = 14;
    Fetches f;
    for (size_t i = 0; i < trips.size(); ++i) {
      const std::vector<unsigned char>& ops = trips[i];
      const long fetches =
          std::count(ops.begin(), ops.end(), kFetchNext) + std::count(ops.begin(), ops.end(), kFetchPrev);
      f.all += fetches;
      f.trips += fetches > 0 ? 1 : 0;
      if (f.withFirstBounds < 0 && std::count(ops.begin(), ops.end(), kSearchBounds) > 0) {
        f.withFirstBounds = static_cast<int>(fetches);
        f.firstBoundsTrip = static_cast<int>(i);
        f.openWithFirstBounds = std::count(ops.begin(), ops.end(), kOpen) > 0;
      }
    }
    return f;
  }
};

TEST_F(AgentPlainQueryTrips, TheScanAsksForItsFirstRowsWithItsBoundsAndTheRestTwoAtATime) {
  const std::vector<uint32_t> ids = SeedActive(1000, 70000, 2, 'f');
  ASSERT_FALSE(HasFatalFailure());
  bkseed::Request r;
  r.fs = 2;
  std::vector<std::vector<unsigned char>> trips;
  EXPECT_EQ(Query(r, &trips), ids);
  const Fetches f = Count(trips);
  EXPECT_EQ(f.withFirstBounds, 3);
  EXPECT_EQ(f.all, 10);
  EXPECT_LE(f.trips, 4);
  // The first bounds go behind the locks with the open, in their trip, the
  // query's second: its begin, then its locks, open, bounds and requests
  // for its first rows (the table's counts known from its opens before).
  EXPECT_TRUE(f.openWithFirstBounds);
  EXPECT_EQ(f.firstBoundsTrip, 1);
  // With the query's other two (its begin, its end): 10 before, 8 with the
  // bounds in a trip of their own, 7 at most now.
  EXPECT_LE(trips.size(), 7u);
}

// A query in a transaction that opened another table first: its open of
// Backup.Objects is not the transaction's first, so its handle's number is
// not named before the open answers it, and its bounds go in a trip of
// their own, after the locks with the open; the answers are the same.
TEST_F(AgentPlainQueryTrips, AQueryWhoseOpenIsNotItsTransactionsFirstBoundsAfterIt) {
  const std::vector<uint32_t> ids = SeedActive(40, 60000, 7, 'n');
  ASSERT_FALSE(HasFatalFailure());
  std::vector<uint32_t> seen;
  long first = 0;
  std::string hl = bkseed::Enc("*"), ll = bkseed::Enc("*");
  EXPECT_TRUE(bkseed::InTxn([&](tmTxnDesc* t) {
    TableHandle* nodes = nullptr;
    ASSERT_EQ(tbOpen(t, "Nodes", &nodes), 0);
    relay_.WaitQuiet(100);
    first = relay_.Trips();
    auto q = std::make_unique<BackupQuery>();
    bkseed::Request r;
    r.fs = 7;
    r.objType = 2;
    bkseed::Fill(q.get(), r, hl, ll);
    q->restoreOrder = 0;
    ASSERT_EQ(imOpenBackupQuery(t, q.get()), 0);
    while (imGetNextBackup(q.get()) == 0) seen.push_back(static_cast<uint32_t>(q->response.objId));
    EXPECT_EQ(imCloseBackupQuery(q.get()), 0);
  }));
  relay_.WaitQuiet(100);
  EXPECT_EQ(seen, ids);
  const Fetches f = Count(relay_.TripTableOps(first));
  EXPECT_FALSE(f.openWithFirstBounds);
  EXPECT_EQ(f.firstBoundsTrip, 1);  // the locks with the open, then the bounds
}

// The first bounds of a query whose file-space lock must wait (another
// transaction holds it, adding a version): they rode behind the locks and
// were served before the lock was granted, so their rows are dropped and
// the bounds go again once it is: the answers are those after the other
// transaction's commit, the version it added among them. A query whose
// locks are granted at once uses them (the test above).
TEST_F(AgentPlainQueryTrips, RowsReadBehindALockThatWaitedAreNotAnswered) {
  std::vector<uint32_t> ids = SeedActive(300, 80000, 6, 'w');
  ASSERT_FALSE(HasFatalFailure());
  // The other transaction holds the file space's lock; it adds a version
  // while the query waits for that lock, after the query's first bounds
  // were served (the row reaches the server with the commit).
  tmTxnDesc* w = nullptr;
  ASSERT_EQ(tmBegin(&w), 0);
  ASSERT_EQ(ImLockFileSpace(w, 5, 6, xLock), 0);
  TableHandle* bk = nullptr;
  ASSERT_EQ(tbOpen(w, "Backup.Objects", &bk), 0);
  relay_.WaitQuiet(100);
  const long first = relay_.Trips();
  std::vector<uint32_t> seen;
  bkseed::Request r;
  r.fs = 6;
  std::vector<std::vector<unsigned char>> trips;
  std::thread query([&] { seen = Query(r, &trips); });
  // The query's locks went with its bounds, and its last lock is asked
  // again, waiting (on a session of its own, a new one's sign-on in front
  // of it where the pool had none).
  auto waiting = [](const std::vector<std::vector<uint32_t>>& t) {
    bool chain = false;
    for (const auto& trip : t) {
      if (chain && std::count(trip.begin(), trip.end(), VERB_TmLock) == 1) return true;
      chain = chain || std::count(trip.begin(), trip.end(), VERB_TmLock) == 3;
    }
    return false;
  };
  EXPECT_TRUE(relay_.WaitForTrips(first, roadtest::kRelayBoundMs, waiting)) << "the query's lock waited";
  ColumnVector b[19]{};
  unsigned char ins[6];
  b[0] = bkseed::Int32(5);
  b[1] = bkseed::Int32(6);
  im::Int8(b[2], 1);
  im::Int8(b[3], 2);
  b[4] = bkseed::Str("/d");
  b[5] = bkseed::Str("/w99999");
  b[6] = bkseed::Int32(1);
  b[7] = tbInt64Column(0, 89999);
  im::Date(b[8], ins, Day(1, 1));
  b[11] = bkseed::Str("ann");
  b[12] = bkseed::Int32(15);
  EXPECT_EQ(tbInsert(bk, b), 0);
  ids.push_back(89999);
  EXPECT_EQ(tmEnd(w), 0);
  query.join();
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, ids);
}

// A point-in-time backup query of 200 names of five versions each through
// the agent (1,000 rows read for 200 answers): it passes over the other
// versions of a name in its scan, so it reads each pass's range to its end
// and says so, as the plain query does: its first bounds carry three
// requests for 255 rows and its later requests go two at a time (before,
// one request with the bounds and one a trip without). The answers are the
// version of each name at the date.
TEST_F(AgentPlainQueryTrips, APointInTimeScanAsksForItsFirstRowsWithItsBoundsToo) {
  constexpr int kNames = 200, kEach = 5;
  std::vector<bkseed::Version> versions;
  std::vector<uint32_t> ids;
  for (int n = 0; n < kNames; ++n) {
    char ll[16];
    std::snprintf(ll, sizeof ll, "/g%05d", n);
    for (int v = 0; v < kEach; ++v) {
      const uint32_t id = 90000 + static_cast<uint32_t>(n * kEach + v);
      const bool active = v == kEach - 1;
      versions.push_back(bkseed::Version{id, 5, 3, active ? 1 : 2, 2, "/d", ll, Day(1 + v, 1),
                                         active ? PackedDate{} : Day(2 + v, 1)});
      if (v == 2) ids.push_back(id);
    }
  }
  bkseed::Seed(versions);
  ASSERT_FALSE(HasFatalFailure());
  bkseed::Request r;
  r.fs = 3;
  r.pit = Day(3, 15);
  std::vector<std::vector<unsigned char>> trips;
  std::vector<uint32_t> seen = Query(r, &trips);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, ids);
  const Fetches f = Count(trips);
  EXPECT_EQ(f.withFirstBounds, 3);
  EXPECT_LE(f.trips, 5);
}

}  // namespace
