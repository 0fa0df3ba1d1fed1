// The policy load between a storage agent and its database server over
// loopback. The database server is the program started in the server role
// on a database of its own (the default policy installed by its first
// start); a second domain D2 and the nodes' memberships are stored on it
// through the agent's remote table calls. This process is the storage agent:
// its policy cache fills entries through the database-server client
// (PmLoadDomain and the definition verbs).
//
// The tests enter the agent's open at the step after its read of the node's
// membership row (the transaction, begun on the database server, and the
// domain name in hand).
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kernel/tm.h"
#include "policy/pm.h"
#include "policy/pm_int.h"
#include "server/defverbs.h"
#include "table/tb.h"
#include "tests/policy/second_domain_seed.h"
#include "tests/session/dbserver_test_support.h"
#include "tests/table/local_db_fixture.h"

namespace {

using dbservertest::Poll;
using policyseed::OnServer;

// The state letter of a process in /proc (R, S, T, ...), or 0.
char ProcessState(int pid) {
  std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(st)), std::istreambuf_iterator<char>());
  size_t at = text.rfind(')');
  return at != std::string::npos && at + 2 < text.size() ? text[at + 2] : 0;
}

// The verbs of an open entry as the serving side sends them, one line each
// in hexadecimal: what two fills are compared by.
std::string Records(uint32_t handle) {
  std::ostringstream out;
  auto put = [&](const std::function<int(unsigned char*, int)>& build) {
    unsigned char verb[2048];
    int n = build(verb, sizeof verb);
    for (int i = 0; i < n; ++i) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", verb[i]);
      out << hex;
    }
    out << "\n";
  };
  DomainDef domain;
  if (pmGetCacheDomain(&domain, handle) != 0) return "no domain";
  put([&](unsigned char* o, int n) { return smBuildDomainDef(domain, o, n); });
  PolicySetDefEx set;
  pmGetCachePolicySet(&set, handle);
  put([&](unsigned char* o, int n) { return smBuildPolicySetDefEx(set, o, n); });
  MgmtClassDefEx* classes = nullptr;
  int count = 0;
  pmGetCacheMgmtClass(&classes, handle, &count);
  for (MgmtClassDefEx* mc = classes; mc != nullptr; mc = mc->next) {
    put([&](unsigned char* o, int n) { return smBuildMgmtClassDefEx(*mc, o, n); });
    CopyGroupDefEx* groups = nullptr;
    pmGetCachedCopyGroups(mc, handle, &groups);
    for (CopyGroupDefEx* g = groups; g != nullptr; g = g->next)
      put([&](unsigned char* o, int n) { return smBuildCopyGroupDefEx(*g, o, n); });
    pmFreeCopyGroupList(groups);
  }
  pmFreeMgmtClassList(classes);
  return out.str();
}

// ---------------------------------------------------------------------------
// The storage agent
// ---------------------------------------------------------------------------

class PolicyLoadSystem : public dbservertest::RealServerFixture {
 protected:
  void SetUp() override {
    RealServerFixture::SetUp();
    if (HasFatalFailure() || !localFill_.empty()) return;
    // Once per database: a second domain D2 whose active class has no copy
    // groups, nodes 1 (STANDARD) and 2 (D2).
    ASSERT_TRUE(OnServer(policyseed::SeedSecondDomain)) << Console() << ServerConsole();
    localFill_ = LocalFill();
    ASSERT_NE(localFill_, "no domain");
  }

  // The server releases an entry at its last close, so a load the agent
  // gave back leaves nothing behind there and the next load gets a new
  // handle.
  std::string ExtraOptions() const override { return "PMCACHELIMIT 0\n"; }

  void TearDown() override {
    pmTerm();
    RealServerFixture::TearDown();
  }

  static void TearDownTestSuite() {
    RealServerFixture::TearDownTestSuite();
    localFill_.clear();
  }

  // The default domain's entry as the server role fills it from the policy
  // tables (the fill of its own cache), run here on the server's rows
  // through the remote table calls: what a load through the definition
  // verbs must reproduce. The server's own cache cannot be read from
  // outside it, so the role is the server's for this one fill (no other
  // call of this process runs meanwhile).
  static std::string LocalFill() {
    std::string records = "no domain";
    if (pm::CreateAnchor(-1) != 0) return records;
    tmTxnDesc* txn = nullptr;
    if (tmBegin(&txn) == 0 && txn != nullptr) {
      // The fill of the server role, in the agent's transaction on the
      // server; nothing is loaded through the definition verbs.
      pkSetServerRole(1);
      uint32_t h = 0;
      int rc = pm::PmOpenByName(txn, "STANDARD", 1, &h, nullptr, nullptr);
      if (rc == 0) {
        records = Records(h);
        pmCloseDomain(h);
      }
      pkSetServerRole(0);
      tmAbort(txn);
    }
    pmTerm();
    return records;
  }

  static inline std::string localFill_;

  // The agent's open of a domain by name, in a transaction on the server.
  static int Open(const char* name, int32_t node, uint32_t* handle) {
    tmTxnDesc* txn = nullptr;
    if (tmBegin(&txn) != 0 || txn == nullptr) return -1;
    int rc = pm::PmOpenByName(txn, name, node, handle, nullptr, nullptr);
    if (rc == 0) tmEnd(txn);
    else tmAbort(txn);
    return rc;
  }

  static int32_t Opens(uint32_t handle) {
    int32_t opens = -1;
    pm::PmCacheCounts(handle, &opens, nullptr, nullptr);
    return opens;
  }

  // Opens and closes `name` until the server hands out a handle other than
  // `old` (the server released its entry): that handle, or `old`.
  static uint32_t NextServerHandle(const char* name, int32_t node, uint32_t old) {
    uint32_t now = old;
    Poll(
        [&] {
          uint32_t h = 0;
          if (Open(name, node, &h) != 0) return false;
          now = pm::PmCacheServerHandle(h);
          pmCloseDomain(h);
          return now != old;
        },
        10000);
    return now;
  }

};

TEST_F(PolicyLoadSystem, TheDefaultDomainLoadedFromTheServerEqualsItsLocalFill) {
  ASSERT_EQ(pm::CreateAnchor(-1), 0);
  uint32_t h = 0;
  ASSERT_EQ(Open("STANDARD", 1, &h), 0) << Console();
  EXPECT_NE(pm::PmCacheServerHandle(h), 0u);
  EXPECT_EQ(Records(h), localFill_);
  char text[PM_NAME_SIZE];
  EXPECT_EQ(pmGetDestination(h, 1, 1, PM_COPY_BACKUP, text), 0);
  EXPECT_STREQ(text, "BACKUPPOOL");
  EXPECT_EQ(pmGetDestination(h, 15, 1, PM_COPY_ARCHIVE, text), 0);
  EXPECT_STREQ(text, "ARCHIVEPOOL");
  int16_t extra = 0, only = 0;
  EXPECT_EQ(pmGetBackupRetention(h, 2, 0, &extra, &only), 0);
  EXPECT_EQ(extra, 30);
  EXPECT_EQ(pmGetSpaceMgDest(h, 15, nullptr), PM_NOT_CACHED) << "technique NONE";
  pmCloseDomain(h);
  // A domain whose active class has no copy groups.
  ASSERT_EQ(Open("D2", 2, &h), 0) << Console();
  EXPECT_EQ(pmGetCacheMcName(h, 1, text), 0);
  EXPECT_STREQ(text, "MC2");
  EXPECT_EQ(pmGetDestination(h, 24, 1, PM_COPY_BACKUP, text), PM_NOT_CACHED);
  pmCloseDomain(h);
}

TEST_F(PolicyLoadSystem, EightOpenersShareOneLoadAndEveryReleaseGivesTheServersOpenBack) {
  ASSERT_EQ(pm::CreateAnchor(0), 0);
  std::vector<uint32_t> handles(8, 0);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      if (Open("STANDARD", 1, &handles[static_cast<size_t>(i)]) != 0) ++failures;
    });
  for (auto& t : threads) t.join();
  ASSERT_EQ(failures.load(), 0) << Console();
  for (uint32_t h : handles) EXPECT_EQ(h, handles[0]);
  EXPECT_EQ(pm::PmCacheEntryCount(), 1u) << "one entry, one load";
  EXPECT_EQ(Opens(handles[0]), 8);
  uint32_t first = pm::PmCacheServerHandle(handles[0]);
  ASSERT_NE(first, 0u);
  // The last close releases the entry (limit 0) and names the server's
  // handle: the server's entry goes with its last open, and the next load
  // gets a new one.
  for (uint32_t h : handles) pmCloseDomain(h);
  EXPECT_EQ(pm::PmCacheEntryCount(), 0u);
  uint32_t second = NextServerHandle("STANDARD", 1, first);
  EXPECT_NE(second, first) << "the server still holds the released open";
  // Eviction: with room for one entry, opening D2 evicts the idle STANDARD
  // entry, and its release reaches the server too.
  pmTerm();
  ASSERT_EQ(pm::CreateAnchor(1), 0);
  uint32_t a = 0, b = 0;
  ASSERT_EQ(Open("STANDARD", 1, &a), 0);
  uint32_t held = pm::PmCacheServerHandle(a);
  pmCloseDomain(a);
  ASSERT_EQ(Open("D2", 2, &b), 0);
  EXPECT_EQ(pm::PmCacheEntryCount(), 1u);
  pmCloseDomain(b);
  pmTerm();
  ASSERT_EQ(pm::CreateAnchor(-1), 0);
  EXPECT_NE(NextServerHandle("STANDARD", 1, held), held) << "the evicted entry's open was not given back";
}

TEST_F(PolicyLoadSystem, AServerKilledDuringALoadFailsTheOpenerAndItsWaiters) {
  ASSERT_EQ(pm::CreateAnchor(-1), 0);
  // Four transactions on the server, then the server stops answering.
  std::vector<tmTxnDesc*> txns(4, nullptr);
  for (tmTxnDesc*& t : txns) ASSERT_EQ(tmBegin(&t), 0);
  Server().process()->signal(SIGSTOP);
  // Stopped only once every thread of it is (the signal takes effect
  // asynchronously).
  ASSERT_TRUE(Poll([&] { return ProcessState(Server().process()->pid()) == 'T'; }));
  std::vector<int> results(4, -1);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      uint32_t h = 0;
      results[static_cast<size_t>(i)] = pm::PmOpenByName(txns[static_cast<size_t>(i)], "STANDARD", 1, &h, nullptr,
                                                           nullptr);
    });
  // The first opener waits on the load, the other three on the first.
  bool waiting = Poll([] { return Opens(1) == 4; });
  Server().Kill();
  for (auto& t : threads) t.join();
  ASSERT_TRUE(waiting);
  for (int rc : results) EXPECT_EQ(rc, PM_FAILED) << Console();
  EXPECT_EQ(pm::PmCacheEntryCount(), 0u);
  for (tmTxnDesc* t : txns) tmAbort(t);
  // A new server: the pool's sessions to the old one are gone; the open
  // loads afresh.
  smHaltTbSessPool();
  StartServer();
  uint32_t h = 0;
  ASSERT_EQ(Open("STANDARD", 1, &h), 0) << Console();
  EXPECT_EQ(Records(h), localFill_);
  pmCloseDomain(h);
}

}  // namespace
