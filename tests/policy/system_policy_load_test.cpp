// The policy load between a storage agent and its database server over
// loopback. The database server is this test program started again in the
// server role on a database formatted in a temporary directory (the local
// table backend, the default policy installed, policy started), serving
// type-18 sessions with the real serving loop. This process is the storage
// agent: its policy cache fills entries through the database-server client
// (PmLoadDomain and the definition verbs).
//
// The agent's open reads the node's membership row on the database server,
// which needs the remote table calls; until they exist the tests enter the
// open at the step after that read (the transaction, begun on the database
// server, and the domain name in hand).
#include <arpa/inet.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kernel/res.h"
#include "kernel/tm.h"
#include "policy/pm.h"
#include "policy/pm_int.h"
#include "server/cc.h"
#include "server/defverbs.h"
#include "session/verb.h"
#include "table/tb.h"
#include "tests/session/dbclient_test_support.h"
#include "tests/session/signon_test_support.h"
#include "tests/support/terminal_program.h"
#include "tests/table/local_db_fixture.h"

namespace {

using namespace outboundtest;

constexpr const char* kDbServer = "DBSRV1";

bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

template <typename F>
bool Poll(F done, int limitMs = 20000) {
  int64_t end = pkMonotonicMs() + limitMs;
  while (!done()) {
    if (pkMonotonicMs() > end) return false;
    pkDelayThread(5);
  }
  return true;
}

// The state letter of a process in /proc (R, S, T, ...), or 0.
char ProcessState(int pid) {
  std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(st)), std::istreambuf_iterator<char>());
  size_t at = text.rfind(')');
  return at != std::string::npos && at + 2 < text.size() ? text[at + 2] : 0;
}

ColumnVector Short(int16_t v) {
  ColumnVector c{};
  c.type = TB_COL_INT16;
  c.value = static_cast<uint16_t>(v);
  return c;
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
// The database server: this program started again in the server role.
// ---------------------------------------------------------------------------

class PolicyServerChild : public localdb::LocalDbFixture {};

void Define(const std::string& line) {
  admCmdDesc command{};
  command.commandText = line.c_str();
  command.commandLength = static_cast<int32_t>(line.size());
  int context = 0, rc = -1;
  ASSERT_EQ(admProcessServer(&command, nullptr, &context, &rc), 0);
}

TEST_F(PolicyServerChild, DISABLED_Serve) {
  const char* dirText = std::getenv("ZOZTEST_POLICY_DIR");
  if (dirText == nullptr) GTEST_SKIP();
  std::string dir = dirText;
  // The default policy, a second domain D2, nodes 1 (STANDARD) and 2 (D2).
  ASSERT_TRUE(InTransaction([](tmTxnDesc* t) {
    ASSERT_EQ(pmInstall(t, PackedDate{126, 12, 1, 10, 0, 0}, 0), 0);
    auto insert = [&](const char* table, std::vector<ColumnVector> row) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, table, &h), 0);
      row.resize(22);
      ASSERT_EQ(tbInsert(h, row.data()), 0) << table;
    };
    using localdb::Int32;
    using localdb::Str;
    ColumnVector none{};
    insert(pm::kDomains, {Str("D2"), none, Int32(0), Str("S2"), Str("MC2"), Int32(24), none, none, none, Short(3),
                          Short(33)});
    insert(pm::kSets, {Str("D2"), Str("ACTIVE")});
    insert(pm::kClasses, {Str("D2"), Str("ACTIVE"), Str("MC2"), Int32(24), Str("Second class"), none, none,
                          Short(2), Short(1), Short(1), Str("M2POOL")});
    ASSERT_EQ(pmAddNodeId(t, 1, "STANDARD"), 0);
    ASSERT_EQ(pmAddNodeId(t, 2, "D2"), 0);
  }));
  // Entries are released at their last close: a load the agent gave back
  // leaves nothing behind, and the next load gets a new handle.
  ASSERT_EQ(pmInit(0), 0);
  uint32_t local = 0;
  ASSERT_EQ(pmOpenDomain(1, &local), 0);
  std::ofstream(dir + "/local-fill.txt") << Records(local);
  pmCloseDomain(local);

  signontest::EnsureKernel();
  setenv("ZOZUZAR_DIR", ZOZ_BINARY_DIR, 1);
  std::string consolePath = dir + "/server-console.txt";
  std::FILE* console = std::fopen(consolePath.c_str(), "w");
  ASSERT_NE(console, nullptr);
  setvbuf(console, nullptr, _IONBF, 0);
  outChangeStdOut(console, consolePath.c_str());
  std::ofstream(dir + "/server.opt") << "SERVERNAME " << kDbServer << "\nTXNGROUPMAX 300\n";
  auto* options = static_cast<ServerOptions*>(std::calloc(1, sizeof(ServerOptions)));
  ReadOptions((dir + "/server.opt").c_str(), options);
  options->commTimeout = 0;
  options->idleTimeout = 0;
  pkSetAnchor(ANCHOR_SERVER_OPTIONS, options);
  auto* platform = static_cast<PlatformOptions*>(std::calloc(1, sizeof(PlatformOptions)));
  pkSetAnchor(ANCHOR_PLATFORM_OPTIONS, platform);
  psOptionsDefaults();
  PsActivateConsoleOutput();
  platform->tcpPort = 0;
  comm::SetListenAddress(htonl(INADDR_LOOPBACK), true);
  ASSERT_EQ(admResInit(), 0);
  ASSERT_EQ(smInit(64, 0, 0), 0);
  AdmIdentityVector identity{};
  identity.buildServerVectors = [](const char*, unsigned char*) { return 0; };
  admSetIdentityVector(&identity);
  zoztest::OwnIdentity own(kDbServer, kPeerServerPassword);
  ASSERT_TRUE(own.ok());
  admServerListResetForTest();
  Define(std::string("DEFINE SERVER ") + kThisServer + " HLADDRESS=127.0.0.1 LLADDRESS=1500 SERVERPASSWORD=" +
         kOwnServerPassword);
  ASSERT_EQ(psCommInit(), 0);
  ASSERT_TRUE(Poll([] { return comm::ListenPort(0) != 0; }));
  std::printf("DBSERVER PORT %d\n", comm::ListenPort(0));
  std::fflush(stdout);
  // Serves until the test asks it to stop (bounded: two minutes).
  int64_t end = pkMonotonicMs() + 120000;
  while (!Exists(dir + "/stop") && pkMonotonicMs() < end) pkDelayThread(100);
  std::fflush(nullptr);
  _exit(0);
}

// ---------------------------------------------------------------------------
// The storage agent
// ---------------------------------------------------------------------------

class PolicyLoadSystem : public dbclienttest::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    if (HasFatalFailure()) return;
    UseRealClient(kDbServer);
    smSetServExchangeVector(nullptr);
    ccInitServExchanges();
    StartServer();
  }

  void TearDown() override {
    pmTerm();
    smHaltTbSessPool();
    StopServer();
    ClientFixture::TearDown();
  }

  void StartServer() {
    zoztest::ProcOptions po;
    po.dir = server_.path();
    po.setEnv["ZOZTEST_POLICY_DIR"] = server_.path();
    po.timeoutMs = 120000;
    po.program = zoztest::SelfPath();
    child_ = std::make_unique<zoztest::Process>(
        std::vector<std::string>{"--gtest_filter=PolicyServerChild.DISABLED_Serve", "--gtest_also_run_disabled_tests"},
        po);
    ASSERT_TRUE(child_->waitForOutput("DBSERVER PORT ", 60000)) << child_->out() << child_->err();
    ASSERT_TRUE(child_->waitForOutput("\n", 5000));
    size_t at = child_->out().find("DBSERVER PORT ");
    int port = std::atoi(child_->out().c_str() + at + 14);
    ASSERT_GT(port, 0);
    OutboundFixture::Define(kDbServer, port);
  }

  void StopServer() {
    if (!child_) return;
    server_.write("stop", "");
    zoztest::ProcResult r = child_->wait(30000);
    EXPECT_FALSE(r.timedOut);
    child_.reset();
  }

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

  zoztest::TempDir server_;
  std::unique_ptr<zoztest::Process> child_;
};

TEST_F(PolicyLoadSystem, TheDefaultDomainLoadedFromTheServerEqualsItsLocalFill) {
  ASSERT_EQ(pm::CreateAnchor(-1), 0);
  uint32_t h = 0;
  ASSERT_EQ(Open("STANDARD", 1, &h), 0) << Console();
  EXPECT_NE(pm::PmCacheServerHandle(h), 0u);
  EXPECT_EQ(Records(h), server_.read("local-fill.txt"));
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
  child_->signal(SIGSTOP);
  // Stopped only once every thread of it is (the signal takes effect
  // asynchronously).
  ASSERT_TRUE(Poll([&] { return ProcessState(child_->pid()) == 'T'; }));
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
  child_->signal(SIGKILL);
  child_->wait(30000);
  child_.reset();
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
  EXPECT_EQ(Records(h), server_.read("local-fill.txt"));
  pmCloseDomain(h);
}

}  // namespace
