// An archive query by name through the storage agent, its database server
// (this test program in the server role) reached through a relay that
// counts the round trips: the read of the index's mark and its releases go
// in front of the file space's locks, the begin and the end of the policy
// domain's own transaction and the scan's first bounds with their rows
// travel with the requests before them, each type's range is asked for as
// one read to its end, the files' bounds going behind the domain's end once
// the directories' rows are known to end, and the query answers the same
// copies with the same expiration dates whether its domain was loaded for
// it or found loaded, or waited for.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "inventory/im_arqry.h"
#include "kernel/date.h"
#include "kernel/proc.h"
#include "kernel/tm.h"
#include "kernel/wildcard.h"
#include "policy/pm.h"
#include "tests/inventory/agent_seeded.h"
#include "tests/inventory/archive_rows.h"
#include "tests/inventory/backup_seed.h"
#include "tests/road/counting_relay.h"

namespace {

using bkseed::Day;
using bkseed::InTxn;

class AgentArchiveTrips : public agentinv::Relayed<agentinv::SeededAgentFixture> {
 protected:
  struct Answered {
    uint64_t id;
    std::string ll;
    PackedDate ins, exp;
  };
  // The copies of node 5 under "/d" in file space 1, by name, in a
  // transaction of their own: each copy answered, and the round trips from
  // *first on (the relay's count before the query).
  std::vector<Answered> ByName(long* first) {
    std::vector<Answered> out;
    relay_.WaitQuiet(100);
    *first = relay_.Trips();
    EXPECT_TRUE(InTxn([&](tmTxnDesc* t) {
      auto q = std::make_unique<ArchiveQuery>();
      std::string any(1, WILDCARD_MATCH_ANY), hl = std::string("/d") + WILDCARD_MATCH_ANY;
      ASSERT_EQ(imInitArchiveQueryOpenedNext(t, q.get(), 5, "ALPHA", 5, "", 0, nullptr, 0, any.data(), 1, any.data(), 1), 0);
      q->fsId = 1;
      q->objType = 0;
      q->hlPattern = hl.data();
      q->hlLength = static_cast<int32_t>(hl.size());
      q->llPattern = any.data();
      q->llLength = 1;
      ASSERT_EQ(imOpenArchiveQuery(t, q.get()), 0) << Console();
      int rc = 0;
      while ((rc = q->nextFn(q.get())) == 0)
        out.push_back(Answered{q->curObjId, std::string(q->curLlName, static_cast<size_t>(q->curLlLength)),
                               q->curInsDate, q->curExpDate});
      EXPECT_EQ(rc, 1) << Console();
      imCloseArchiveQuery(q.get());
    }));
    relay_.WaitQuiet(100);
    return out;
  }

  // Files /d/f00 ... /d/f39 and a directory, each inserted on one of two
  // days: their ids in the order a query by name answers them (with their
  // insertion dates in *dates when given).
  std::vector<uint64_t> Seed(std::vector<PackedDate>* dates = nullptr) {
    std::vector<uint64_t> expected;
    std::vector<PackedDate> inserted;
    EXPECT_TRUE(InTxn([&](tmTxnDesc* t) {
      archrows::CopyRow dir;
      dir.type = 1;
      dir.hl = "/d";
      dir.ll = "/sub";
      dir.id = 99;
      dir.date = Day(1, 2);
      dir.description = "x";
      ASSERT_EQ(archrows::InsertCopy(t, dir), 0);
      for (int i = 0; i < 40; ++i) {
        archrows::CopyRow c;
        c.hl = "/d";
        c.ll = "/f" + std::string(i < 10 ? "0" : "") + std::to_string(i);
        c.id = 100 + static_cast<uint64_t>(i);
        c.date = Day(1, i % 2 == 0 ? 3 : 4);
        c.description = "x";
        c.size = 10;
        ASSERT_EQ(archrows::InsertCopy(t, c), 0);
      }
    }));
    expected.push_back(99);  // directories first
    inserted.push_back(Day(1, 2));
    for (uint64_t i = 0; i < 40; ++i) {
      expected.push_back(100 + i);
      inserted.push_back(Day(1, i % 2 == 0 ? 3 : 4));
    }
    if (dates != nullptr) *dates = inserted;
    return expected;
  }
};

using agentinv::HeldElsewhere;

// The table operations of a scan's bounds and of its request for rows.
constexpr unsigned char kSearchBounds = 12;
constexpr unsigned char kFetchNext = 13;

// The trip of the domain's first lock with its open, and the scan's first
// bounds with the request for their rows behind them.
bool DomainLockWithScan(const std::vector<uint32_t>& trip) {
  return trip == std::vector<uint32_t>{VERB_TmLock, VERB_TbOp, VERB_TbOp, VERB_TbOp};
}

TEST_F(AgentArchiveTrips, AQueryByNameSendsNoReleaseOrCommitOfItsOwnButItsLast) {
  ASSERT_EQ(procInit(), 0);
  std::vector<PackedDate> inserted;
  const std::vector<uint64_t> expected = Seed(&inserted);
  if (HasFatalFailure()) return;

  // The first query loads the node's domain; the second finds it loaded.
  std::vector<std::vector<Answered>> rounds;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    long first = 0;
    rounds.push_back(ByName(&first));
    const std::vector<Answered>& got = rounds.back();
    ASSERT_EQ(got.size(), expected.size()) << Console();
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].id, expected[i]) << i;
    // The conversion check's releases went behind its fetch, and the
    // domain's begin behind the file space's locks: the query's own begin
    // is the one begin alone.
    EXPECT_EQ(relay_.BareUnlocks(first), 0);
    long begins = 0;
    for (const std::vector<uint32_t>& trip : relay_.TripVerbs(first))
      begins += trip == std::vector<uint32_t>{VERB_BeginTxn} ? 1 : 0;
    EXPECT_EQ(begins, 1);
    // Once the domain is loaded, its transaction's end goes with its lock:
    // the query's own end is the one commit alone.
    if (round == 1) {
      EXPECT_EQ(relay_.BareCommits(first), 1);
    }
    // The query's begin; the check's locks with the open of the
    // descriptions; the read of the index's mark with the check's releases
    // in front of the file space's locks, their open and the domain's
    // begin; the domain's first lock with its open and the scan's first
    // bounds with their rows.
    const std::vector<std::vector<uint32_t>> trips = relay_.TripVerbs(first);
    const std::vector<std::vector<uint32_t>> opening = {
        {VERB_BeginTxn},
        {VERB_TmLock, VERB_TmLock, VERB_TbOp},
        {VERB_TbOp, VERB_TmUnLock, VERB_TmUnLock, VERB_TmLock, VERB_TmLock, VERB_TmLock, VERB_TbOp, VERB_BeginTxn},
        {VERB_TmLock, VERB_TbOp, VERB_TbOp, VERB_TbOp}};
    ASSERT_GE(trips.size(), opening.size());
    for (size_t i = 0; i < opening.size(); ++i) EXPECT_EQ(trips[i], opening[i]) << "trip " << i;
    // The domain loaded for the query takes its membership's read, its lock
    // and the load's stream; found loaded, its read and its lock with the
    // end. Then the scan of the files, and the end.
    EXPECT_LE(static_cast<long>(trips.size()), round == 0 ? 12 : 8);
    // Each type's range is read to its end: the files' bounds (the second
    // bounds, the directories' went behind the domain's lock) go with three
    // requests for their first rows.
    const std::vector<std::vector<unsigned char>> ops = relay_.TripTableOps(first);
    int bounds = 0;
    long fetchesWithFiles = -1;
    for (const std::vector<unsigned char>& trip : ops) {
      if (std::count(trip.begin(), trip.end(), kSearchBounds) == 0 || ++bounds != 2) continue;
      fetchesWithFiles = std::count(trip.begin(), trip.end(), kFetchNext);
    }
    EXPECT_EQ(bounds, 2);
    EXPECT_EQ(fetchesWithFiles, 3);
    // Found loaded, the domain ends with its lock, and the files' bounds,
    // named once the directory's rows read behind its first lock ended
    // their range, go with their first requests behind that end.
    if (round == 1) {
      const std::vector<uint32_t> lockEndAndFiles{VERB_TmLock, VERB_TmEnd, VERB_TbOp, VERB_TbOp, VERB_TbOp, VERB_TbOp};
      EXPECT_EQ(std::count(trips.begin(), trips.end(), lockEndAndFiles), 1);
    }
  }
  // The same copies with the same dates, the expiration the insertion
  // date moved by the copy group's retention (the default archive copy
  // group's 365 days), as the server role answers them.
  for (size_t i = 0; i < rounds[0].size(); ++i) {
    SCOPED_TRACE(i);
    PackedDate exp = IncrDate(inserted[i], 365);
    EXPECT_EQ(std::memcmp(&rounds[0][i].ins, &inserted[i], sizeof(PackedDate)), 0);
    EXPECT_EQ(std::memcmp(&rounds[0][i].exp, &exp, sizeof(PackedDate)), 0);
    EXPECT_EQ(std::memcmp(&rounds[0][i].exp, &rounds[1][i].exp, sizeof(PackedDate)), 0);
    EXPECT_EQ(std::memcmp(&rounds[0][i].ins, &rounds[1][i].ins, sizeof(PackedDate)), 0);
    EXPECT_NE(std::memcmp(&rounds[0][i].exp, &rounds[0][i].ins, sizeof(PackedDate)), 0);
  }
}

}  // namespace

namespace {

TEST_F(AgentArchiveTrips, AQueryWaitingForItsDomainsLockTakesTheRowsReadBehindItAndLeavesNoLock) {
  ASSERT_EQ(procInit(), 0);
  std::vector<PackedDate> inserted;
  const std::vector<uint64_t> expected = Seed(&inserted);
  if (HasFatalFailure()) return;
  // Another transaction holds the policy universe exclusively: the
  // domain's open waits for it, its first lock answered busy with the
  // scan's first bounds and rows behind it, then asked again, waiting.
  tmTxnDesc* other = nullptr;
  ASSERT_EQ(tmBegin(&other), 0) << Console();
  static const char kNone[1] = {0};
  ASSERT_EQ(tmLock(other, pm::LOCK_UNIVERSE, 0, kNone, 0, xLock, 0), TM_LOCK_GRANTED) << Console();
  relay_.WaitQuiet(100);
  const long first = relay_.Trips();
  std::atomic<bool> done{false};
  std::vector<Answered> got;
  std::thread query([&] {
    long at = 0;
    got = ByName(&at);
    done = true;
  });
  // The lock asked again alone, after the domain's first trip.
  const std::vector<uint32_t> lockAlone{VERB_TmLock};
  EXPECT_TRUE(relay_.WaitForTrips(first, roadtest::kRelayBoundMs, [&](const std::vector<std::vector<uint32_t>>& trips) {
    for (size_t i = 1; i < trips.size(); ++i)
      if (trips[i] == lockAlone && trips[i - 1].size() > 1 && trips[i - 1][0] == VERB_TmLock) return true;
    return false;
  })) << Console();
  const std::vector<std::vector<uint32_t>> trips = relay_.TripVerbs(first);
  size_t again = 1;
  while (again < trips.size() && trips[again] != lockAlone) ++again;
  ASSERT_LT(again, trips.size());
  EXPECT_TRUE(DomainLockWithScan(trips[again - 1]));
  EXPECT_FALSE(done.load());
  EXPECT_EQ(tmEnd(other), 0) << Console();
  query.join();
  ASSERT_EQ(got.size(), expected.size()) << Console();
  // The rows read while the domain was waited for take its retention.
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].id, expected[i]) << i;
    PackedDate exp = IncrDate(inserted[i], 365);
    EXPECT_EQ(std::memcmp(&got[i].exp, &exp, sizeof(PackedDate)), 0) << i;
  }
  // Nothing of the query's or its domain's transaction is held after them.
  for (auto [type, key] : {std::pair<uint32_t, const char*>{im::LOCK_UNIVERSE, nullptr}, {im::LOCK_NODE, "5"},
                           {im::LOCK_FILESPACE, "5.1"}, {pm::LOCK_UNIVERSE, kNone}})
    EXPECT_FALSE(HeldElsewhere(type, key)) << type;
}

}  // namespace
