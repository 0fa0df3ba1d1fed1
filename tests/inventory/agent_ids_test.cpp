// Object ids in the storage agent: this process is the agent, its database
// server is this test program started again in the server role on loopback.
// The agent's ids come 32 at a time from the server's inventory, and a
// server killed with SIGKILL hands out only higher ids after its restart.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "inventory/im.h"
#include "inventory/im_int.h"
#include "kernel/tm.h"
#include "server/cc.h"
#include "table/tb.h"
#include "tests/session/dbclient_test_support.h"
#include "tests/support/own_identity.h"
#include "tests/support/server_role.h"
#include "tests/support/terminal_program.h"

int kvoservMain(int argc, char** argv);
[[noreturn]] void kvoservExit(int code);

namespace {

using namespace outboundtest;

constexpr const char* kDbServer = "DBSRV1";

TEST(InventoryDbServerChild, DISABLED_Serve) {
  if (std::getenv("ZOZTEST_DBSERVER") == nullptr) GTEST_SKIP();
  char program[4096];
  ssize_t n = readlink("/proc/self/exe", program, sizeof(program) - 1);
  program[n > 0 ? n : 0] = '\0';
  char role[] = "-serverrole";
  char* argv[] = {program, role, nullptr};
  kvoservExit(kvoservMain(2, argv));
}

class AgentIds : public dbclienttest::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    if (HasFatalFailure()) return;
    // Every table call goes to the database server (the fixture's own
    // answers for server definitions are not needed here).
    tbSetBackendVector(nullptr);
    UseRealClient(kDbServer);
    smSetServExchangeVector(nullptr);
    ccInitServExchanges();
    config_.serverName = kDbServer;
    config_.extraOptions = "COMMTIMEOUT 1000000\nIDLETIMEOUT 100000\n";
    config_.devconfig = std::string("SET SERVERNAME ") + kDbServer + "\nSET SERVERPASSWORD " +
                        zoztest::StoredPasswordHex(kDbServer, kPeerServerPassword) +
                        "\nSET SERVERHLADDRESS 127.0.0.1\nDEFINE SERVER " + kThisServer +
                        " HLADDRESS=127.0.0.1 LLADDRESS=1500 SERVERPASSWORD=" +
                        zoztest::StoredPasswordHex(kThisServer, kOwnServerPassword) + "\n";
    config_.program = zoztest::SelfPath();
    config_.args = {"--gtest_filter=InventoryDbServerChild.DISABLED_Serve", "--gtest_also_run_disabled_tests"};
    config_.setEnv["ZOZTEST_DBSERVER"] = "1";
    config_.setEnv["ZOZ_PROGRAM"] = zoztest::SelfPath();
    setenv("ZOZ_PROGRAM", zoztest::SelfPath().c_str(), 1);
    server_ = std::make_unique<zoztest::ServerRole>(dir_.path());
    ASSERT_TRUE(server_->Start(config_)) << server_->output();
    OutboundFixture::Define(kDbServer, server_->port());
  }
  void TearDown() override {
    imTerm();
    smHaltTbSessPool();
    if (server_ != nullptr && server_->process() != nullptr) server_->Halt();
    ClientFixture::TearDown();
  }

  zoztest::TempDir dir_;
  zoztest::ServerRoleConfig config_;
  std::unique_ptr<zoztest::ServerRole> server_;
};

TEST_F(AgentIds, ComeInBatchesOf32AndOnlyRiseAcrossAServerCrash) {
  // The anchor of the start-up (its table reads go to the server with the
  // agent's remote table calls; the ids do not need them).
  ASSERT_EQ(imInit(0, 1, 0, 0, 0, 0), 0) << Console();
  InventoryAnchor* a = im::Anchor();
  ASSERT_NE(a, nullptr);
  a->idCount = 0;
  std::set<uint64_t> seen;
  uint64_t last = 0;
  auto take = [&](int n) {
    for (int i = 0; i < n; ++i) {
      uint64_t id = 0;
      ASSERT_EQ(imAssignObjId(&id), 0) << Console();
      ASSERT_GT(id, last);
      ASSERT_TRUE(seen.insert(id).second);
      last = id;
    }
  };
  take(33);
  EXPECT_EQ(a->idCount, 31u) << "33 ids: two refills";

  // The server dies without a word; after its restart on the same database
  // it hands out only ids above those it gave before.
  server_->Kill();
  smHaltTbSessPool();
  server_ = std::make_unique<zoztest::ServerRole>(dir_.path());
  ASSERT_TRUE(server_->Start(config_)) << server_->output();
  OutboundFixture::Define(kDbServer, server_->port());
  UseRealClient(kDbServer);
  a->idCount = 0;
  take(40);
}

}  // namespace

namespace {

SmTmClientVector g_real;
std::atomic<int> g_lockRequests{0};

int CountingLock(uint32_t w0, uint32_t w1, uint32_t type, uint32_t nameSpace, const void* key, uint16_t keyLength,
                 int mode, int wait) {
  ++g_lockRequests;
  return g_real.tmLock(w0, w1, type, nameSpace, key, keyLength, mode, wait);
}

TEST_F(AgentIds, TheLockMemoSendsOneSetOfRequestsPerFileSpace) {
  ASSERT_EQ(imInit(0, 1, 0, 0, 0, 0), 0) << Console();
  InventoryAnchor* a = im::Anchor();
  // Both file spaces known (slots 1 and 2 of the cache), so the check of
  // their existence needs no table read.
  a->fsDefinedCache = static_cast<imFsPair*>(PK_ALLOC(sizeof(imFsPair) * IM_FS_CACHE_SLOTS));
  std::memset(a->fsDefinedCache, 0, sizeof(imFsPair) * IM_FS_CACHE_SLOTS);
  a->fsDefinedCache[1] = imFsPair{5, 2, nullptr};
  a->fsDefinedCache[2] = imFsPair{5, 3, nullptr};
  g_real = smSetTmClientVector(nullptr);
  SmTmClientVector counting = g_real;
  counting.tmLock = CountingLock;
  smSetTmClientVector(&counting);

  tmTxnDesc* t = nullptr;
  ASSERT_EQ(tmBeginNamed(__FILE__, __LINE__, &t), 0) << Console();
  imTxnDesc* d = nullptr;
  ASSERT_EQ(ImLockCopyType(t, &d, 1, 5, 2, 0, xixLock, __FILE__, __LINE__), 0) << Console();
  int first = g_lockRequests.load();
  EXPECT_GT(first, 0);
  ASSERT_EQ(ImLockCopyType(t, &d, 1, 5, 2, 0, xixLock, __FILE__, __LINE__), 0);
  EXPECT_EQ(g_lockRequests.load(), first) << "the same file space and mode: no request";
  ASSERT_EQ(ImLockCopyType(t, &d, 1, 5, 3, 0, xixLock, __FILE__, __LINE__), 0);
  EXPECT_EQ(g_lockRequests.load(), 2 * first) << "another file space: a new set";
  EXPECT_EQ(tmEnd(t), 0);
  smSetTmClientVector(&g_real);
}

}  // namespace
