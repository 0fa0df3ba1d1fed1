// An archive query by name through the storage agent, its database server
// (this test program in the server role) reached through a relay that
// counts the round trips: the releases of the conversion check, the begin
// and the end of the policy domain's own transaction travel with the
// requests before them, and the query answers the same copies with the same
// expiration dates whether its domain was loaded for it or found loaded.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "inventory/im_arqry.h"
#include "kernel/proc.h"
#include "kernel/wildcard.h"
#include "policy/pm.h"
#include "tests/inventory/agent_seeded.h"
#include "tests/inventory/archive_rows.h"
#include "tests/inventory/backup_seed.h"
#include "tests/road/counting_relay.h"

namespace {

using bkseed::Day;
using bkseed::InTxn;

class AgentArchiveTrips : public agentinv::SeededAgentFixture {
 protected:
  void SetUp() override {
    SeededAgentFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(relay_.Start(server_->port()));
    // Every later session of the agent goes through the relay.
    smHaltTbSessPool();
    OutboundFixture::Define(agentinv::kDbServer, relay_.port());
    UseRealClient(agentinv::kDbServer);
  }
  void TearDown() override {
    SeededAgentFixture::TearDown();
    relay_.Stop();
  }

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
    if (getenv("H90_DUMP")) {
      auto tv = relay_.TripVerbs(*first);
      auto to = relay_.TripOps(*first);
      for (size_t i = 0; i < tv.size(); ++i) {
        fprintf(stderr, "trip %zu:", i);
        for (size_t j = 0; j < tv[i].size(); ++j) fprintf(stderr, " %x/%d", tv[i][j], to[i][j]);
        fprintf(stderr, "\n");
      }
    }
    return out;
  }

  roadtest::CountingRelay relay_;
};

TEST_F(AgentArchiveTrips, AQueryByNameSendsNoReleaseOrCommitOfItsOwnButItsLast) {
  ASSERT_EQ(procInit(), 0);
  // Files /d/f00 ... /d/f39 and a directory, each inserted on one of two days.
  std::vector<uint64_t> expected;
  ASSERT_TRUE(InTxn([&](tmTxnDesc* t) {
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
  if (HasFatalFailure()) return;
  expected.push_back(99);  // directories first
  for (uint64_t i = 0; i < 40; ++i) expected.push_back(100 + i);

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
  }
  // The same copies with the same dates, the expiration the insertion
  // date moved by the copy group's retention.
  for (size_t i = 0; i < rounds[0].size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::memcmp(&rounds[0][i].exp, &rounds[1][i].exp, sizeof(PackedDate)), 0);
    EXPECT_EQ(std::memcmp(&rounds[0][i].ins, &rounds[1][i].ins, sizeof(PackedDate)), 0);
    EXPECT_NE(std::memcmp(&rounds[0][i].exp, &rounds[0][i].ins, sizeof(PackedDate)), 0);
  }
}

}  // namespace
