// The storage agent's open of a node's policy domain, its database server
// (the program in the server role, over loopback) reached through a relay
// that counts the round trips. The open reads the node's membership in a
// transaction of its own and takes the domain's lock; where the agent's
// cache holds the domain loaded, the transaction's end goes with that lock.
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kernel/tm.h"
#include "policy/pm.h"
#include "policy/pm_int.h"
#include "table/tb.h"
#include "tests/road/counting_relay.h"
#include "tests/policy/second_domain_seed.h"
#include "tests/session/dbserver_test_support.h"
#include "tests/table/local_db_fixture.h"

namespace {

using dbservertest::Poll;
using policyseed::OnServer;

class AgentDomainOpen : public dbservertest::RealServerFixture {
 protected:
  void SetUp() override {
    RealServerFixture::SetUp();
    if (HasFatalFailure()) return;
    if (!seeded_) {
      // A second domain D2 (its active class without copy groups) and
      // nodes 1 (STANDARD) and 2 (D2).
      ASSERT_TRUE(OnServer(policyseed::SeedSecondDomain)) << Console() << ServerConsole();
      seeded_ = true;
    }
    ASSERT_TRUE(relay_.Start(port()));
    // Every later session of the agent goes through the relay.
    smHaltTbSessPool();
    outboundtest::OutboundFixture::Define(dbservertest::kDbServer, relay_.port());
    ASSERT_EQ(pm::CreateAnchor(-1), 0);
  }
  void TearDown() override {
    pmTerm();
    RealServerFixture::TearDown();
    relay_.Stop();
  }
  // The server releases an entry at its last close, so a domain changed
  // there is read anew by the next load.
  std::string ExtraOptions() const override { return "PMCACHELIMIT 0\n"; }
  static void TearDownTestSuite() {
    RealServerFixture::TearDownTestSuite();
    seeded_ = false;
  }

  // The open of node `node`'s domain: its code, the domain's name in
  // *domain, and the round trips it took with their verbs.
  int Open(int32_t node, uint32_t* handle, std::string* domain, std::vector<std::vector<uint32_t>>* trips) {
    relay_.WaitQuiet(100);
    const long before = relay_.Trips();
    int rc = pmOpenDomain(node, handle);
    relay_.WaitQuiet(100);
    *trips = relay_.TripVerbs(before);
    char name[PM_NAME_SIZE] = "";
    if (rc == 0) pmGetDomainName(*handle, name);
    *domain = name;
    return rc;
  }

  static std::string Names(const std::vector<std::vector<uint32_t>>& trips) {
    std::string out;
    for (const auto& trip : trips) {
      out += "[";
      for (uint32_t code : trip) out += std::to_string(code) + " ";
      out += "]";
    }
    return out;
  }

  static bool EndsWithLockAndEnd(const std::vector<std::vector<uint32_t>>& trips) {
    return !trips.empty() && trips.back() == std::vector<uint32_t>{VERB_TmLock, VERB_TmEnd};
  }

  static inline bool seeded_ = false;
  roadtest::CountingRelay relay_;
};

// Each node's domain, loaded at its first open: the next opens find it in
// the cache and cost four round trips (the begin, the universe's lock with
// the open of the memberships, the membership row, the domain's lock with
// the end), none of them a commit alone; the entry and its policy are the
// loaded ones.
TEST_F(AgentDomainOpen, AnOpenOfALoadedDomainEndsWithItsLock) {
  struct Case {
    int32_t node;
    const char* domain;
  };
  for (const Case& c : {Case{1, "STANDARD"}, Case{2, "D2"}}) {
    SCOPED_TRACE(c.domain);
    uint32_t first = 0, again = 0;
    std::string name;
    std::vector<std::vector<uint32_t>> trips;
    ASSERT_EQ(Open(c.node, &first, &name, &trips), 0) << Console();
    EXPECT_EQ(name, c.domain);
    EXPECT_FALSE(EndsWithLockAndEnd(trips)) << "a load follows the lock: " << Names(trips);
    pmCloseDomain(first);
    for (int round = 0; round < 2; ++round) {
      const long start = relay_.Trips();
      ASSERT_EQ(Open(c.node, &again, &name, &trips), 0) << Console();
      EXPECT_EQ(name, c.domain);
      EXPECT_EQ(again, first) << "the cached entry";
      EXPECT_EQ(trips.size(), 4u) << Names(trips);
      EXPECT_TRUE(EndsWithLockAndEnd(trips)) << Names(trips);
      EXPECT_EQ(relay_.BareCommits(start), 0) << "a commit alone";
      char mc[PM_NAME_SIZE] = "";
      EXPECT_EQ(pmGetCacheMcName(again, 1, mc), 0);
      EXPECT_STREQ(mc, c.node == 1 ? "STANDARD" : "MC2");
      pmCloseDomain(again);
    }
  }
  uint32_t h = 0;
  ASSERT_EQ(pmOpenDomain(1, &h), 0);
  int16_t extra = 0, only = 0;
  EXPECT_EQ(pmGetBackupRetention(h, 2, 0, &extra, &only), 0);
  EXPECT_EQ(extra, 30);
  pmCloseDomain(h);
  // A node without a membership: no domain, and nothing left open.
  std::string text = dbtest::ConsoleDuring([&] { EXPECT_EQ(pmOpenDomain(99, &h), PM_FAILED); });
  EXPECT_NE(text.find("Node id 99 not found"), std::string::npos) << text;
}

// The domain's lock asked while another transaction holds it exclusively:
// the open waits for it with its end behind it on the server, and goes on
// with the cached domain once that transaction ends.
TEST_F(AgentDomainOpen, AnOpenWaitsForTheDomainsLockWithItsEndBehindIt) {
  uint32_t h = 0;
  ASSERT_EQ(pmOpenDomain(2, &h), 0) << Console();
  pmCloseDomain(h);
  tmTxnDesc* holder = nullptr;
  ASSERT_EQ(tmBegin(&holder), 0);
  ASSERT_EQ(pmLockDomain(holder, "D2", xLock), 0);
  const long before = relay_.Trips();
  std::atomic<int> opened{-1};
  uint32_t got = 0;
  std::thread opener([&] { opened = pmOpenDomain(2, &got); });
  // The lock with the end behind it has reached the server.
  bool sent = relay_.WaitForTrips(before, roadtest::kRelayBoundMs, [](const std::vector<std::vector<uint32_t>>& t) {
    for (const auto& trip : t)
      if (trip == std::vector<uint32_t>{VERB_TmLock, VERB_TmEnd}) return true;
    return false;
  });
  EXPECT_TRUE(sent) << Names(relay_.TripVerbs(before));
  EXPECT_EQ(opened.load(), -1) << "the open did not wait for the lock";
  EXPECT_EQ(tmEnd(holder), 0);
  opener.join();
  ASSERT_EQ(opened.load(), 0) << Console();
  char name[PM_NAME_SIZE] = "";
  EXPECT_EQ(pmGetDomainName(got, name), 0);
  EXPECT_STREQ(name, "D2");
  pmCloseDomain(got);
  // Nothing of the open's transaction is left holding the lock.
  ASSERT_EQ(tmBegin(&holder), 0);
  EXPECT_EQ(tmLock(holder, pm::LOCK_DOMAIN, 0, "D2", 2, xLock, 0), TM_LOCK_GRANTED);
  EXPECT_EQ(tmEnd(holder), 0);
}

// Policy changed at the server is seen by the next open as before: a node
// moved to another domain opens that domain, and a domain whose entry the
// agent gave up is loaded again with the class changed meanwhile.
TEST_F(AgentDomainOpen, PolicyChangesAreSeenByTheNextOpen) {
  uint32_t h = 0;
  std::string name;
  std::vector<std::vector<uint32_t>> trips;
  ASSERT_EQ(Open(2, &h, &name, &trips), 0) << Console();
  EXPECT_EQ(name, "D2");
  pmCloseDomain(h);
  ASSERT_EQ(Open(1, &h, &name, &trips), 0) << Console();
  pmCloseDomain(h);
  // Node 2 to STANDARD (loaded): the next open reads the new membership.
  ASSERT_TRUE(OnServer([&](tmTxnDesc* t) { ASSERT_EQ(pmTransferNodeId(t, 2, "STANDARD"), 0) << Console(); }));
  ASSERT_EQ(Open(2, &h, &name, &trips), 0) << Console();
  EXPECT_EQ(name, "STANDARD");
  EXPECT_TRUE(EndsWithLockAndEnd(trips)) << Names(trips);
  pmCloseDomain(h);
  // Back to D2, whose class's description changes at the server while the
  // agent's entry is given up: loaded again, with the new text.
  ASSERT_TRUE(OnServer([&](tmTxnDesc* t) {
    ASSERT_EQ(pmTransferNodeId(t, 2, "D2"), 0) << Console();
    TableHandle* classes = nullptr;
    ASSERT_EQ(tbOpen(t, pm::kClasses, &classes), 0);
    ColumnVector row[22]{};
    row[0] = localdb::Str("D2");
    row[1] = localdb::Str("ACTIVE");
    row[2] = localdb::Str("MC2");
    row[4] = localdb::Str("Changed class");
    ASSERT_EQ(tbUpdate(classes, row, 4), 0);
  }));
  // The server gives its entry up with the agent's last release (limit 0):
  // the agent's loads after that read the changed class.
  std::string described;
  bool loadedAgain = true;
  EXPECT_TRUE(Poll(
      [&] {
        pm::PmInvalidateCachedDomain("D2");
        if (Open(2, &h, &name, &trips) != 0) return false;
        loadedAgain = loadedAgain && name == "D2" && !EndsWithLockAndEnd(trips);
        MgmtClassDefEx* classes = nullptr;
        int count = 0;
        described = pmGetCacheMgmtClass(&classes, h, &count) == 0 && classes != nullptr ? classes->description : "";
        pmFreeMgmtClassList(classes);
        pmCloseDomain(h);
        return described == "Changed class";
      }))
      << described << Console();
  EXPECT_TRUE(loadedAgain) << "each open after the entry was given up loads it: " << Names(trips);
  // And the next open finds it loaded.
  ASSERT_EQ(Open(2, &h, &name, &trips), 0) << Console();
  EXPECT_TRUE(EndsWithLockAndEnd(trips)) << Names(trips);
  pmCloseDomain(h);
}

}  // namespace
