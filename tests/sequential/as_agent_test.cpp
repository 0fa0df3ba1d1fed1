// Sequential storage in the storage agent: this process (or a child of this
// test program) is the agent, its database server is this test program
// started again in the server role on loopback. "AS.VolList" on the server
// tells the server that the agent holds a volume until it releases it; an
// agent killed with SIGKILL leaves its rows, which its next start removes.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "contract/sm_outbound.h"
#include "startup/adm_init_int.h"
#include "contract/admstart.h"
#include "tests/inventory/agent_fixture.h"
#include "tests/sequential/as_test_support.h"

namespace {

using astest::MountPointsDoubleForTest;

constexpr const char* kPortVariable = "ZOZTEST_SEQAGENT_PORT";

TEST(SeqDbServerChild, DISABLED_Serve) {
  if (std::getenv("ZOZTEST_DBSERVER") == nullptr) GTEST_SKIP();
  agentinv::ServeAsDatabaseServer();
}

// Storage services of the agent with sequential storage itself real and the
// device layer's mount points as a double.
void StartAgentStorage(bool* ownAdmVars) {
  pkSetServerRole(0);
  ss::Term();
  *ownAdmVars = false;
  if (admGetVars() == nullptr) {
    ASSERT_EQ(admInitPart1(1, PackedDate{}), 0);
    *ownAdmVars = true;
  }
  std::snprintf(admGetVars()->serverName, sizeof admGetVars()->serverName, "%s", outboundtest::kThisServer);
  sstest::InstallNeighboursWithRealSequential();
  MountPointsDoubleForTest::Get().Clear();
  AsDeviceVector dev = MountPointsDoubleForTest::Vector();
  as::SetDeviceForTest(&dev);
}

void StopAgentStorage(bool ownAdmVars) {
  ss::Term();
  ss::SetNeighboursForTest(nullptr);
  as::SetDeviceForTest(nullptr);
  if (ownAdmVars) adm::DropVarsForTest();
}

asVolDesc* AcquireVolume(int32_t volId, const char* name) {
  asVolDesc* d = AllocVolDesc();
  d->volId = volId;
  std::snprintf(d->volName, sizeof d->volName, "%s", name);
  d->classId = astest::kTapeClass;
  tmTxnDesc* t = nullptr;
  EXPECT_EQ(tmBegin(&t), 0);
  EXPECT_EQ(AddVol(t, d), 0);
  EXPECT_EQ(tmEnd(t), 0);
  return d;
}

// The holder named by the volume's AS.VolList row on the server ("" none).
std::string Holder(int32_t volId) {
  std::string holder;
  tmTxnDesc* t = nullptr;
  EXPECT_EQ(tmBegin(&t), 0);
  TableHandle* h = nullptr;
  EXPECT_EQ(tbOpen(t, kAsVolList, &h), 0);
  ColumnVector row[VL_COLUMNS]{};
  row[0] = tbInt32Column(volId);
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  if (h != nullptr && tbFetch(h, row, buffer, sizeof buffer) == 0) holder = localdb::Text(row[1]);
  tmAbort(t);
  return holder;
}

// Whether the volume is in use elsewhere as a server of the given name sees
// it in AS.VolList.
int InUseElsewhereFor(const char* serverName, int32_t volId) {
  admVars* vars = admGetVars();
  char saved[sizeof vars->serverName];
  std::memcpy(saved, vars->serverName, sizeof saved);
  std::snprintf(vars->serverName, sizeof vars->serverName, "%s", serverName);
  int elsewhere = -1;
  tmTxnDesc* t = nullptr;
  EXPECT_EQ(tmBegin(&t), 0);
  EXPECT_EQ(AsFindVolRemote(t, volId, &elsewhere), 0);
  tmAbort(t);
  std::memcpy(vars->serverName, saved, sizeof saved);
  return elsewhere;
}

class SeqAgent : public agentinv::AgentFixture {
 protected:
  const char* ChildTest() const override { return "SeqDbServerChild.DISABLED_Serve"; }
  void SetUp() override {
    agentinv::AgentFixture::SetUp();
    if (HasFatalFailure()) return;
    StartAgentStorage(&ownAdmVars_);
  }
  void TearDown() override {
    StopAgentStorage(ownAdmVars_);
    agentinv::AgentFixture::TearDown();
  }
  bool ownAdmVars_ = false;
};

TEST_F(SeqAgent, AVolumeTheAgentHoldsIsInUseElsewhereForTheServerUntilReleased) {
  ASSERT_EQ(ssInit(0), 0) << Console();
  asVolDesc* d = AcquireVolume(81, "AGVOL81");
  EXPECT_EQ(Holder(81), outboundtest::kThisServer);
  EXPECT_EQ(InUseElsewhereFor(agentinv::kDbServer, 81), 1);
  EXPECT_EQ(InUseElsewhereFor(outboundtest::kThisServer, 81), 0);
  AsReleaseVol(d, 0);
  EXPECT_EQ(Holder(81), "");
  EXPECT_EQ(InUseElsewhereFor(agentinv::kDbServer, 81), 0);
}

TEST_F(SeqAgent, AKilledAgentLeavesItsRowsWhichItsRestartRemoves) {
  // A row of another agent stays through this agent's start.
  tmTxnDesc* t = nullptr;
  ASSERT_EQ(tmBegin(&t), 0);
  TableHandle* h = nullptr;
  ASSERT_EQ(tbOpen(t, kAsVolList, &h), 0);
  ColumnVector other[VL_COLUMNS] = {tbInt32Column(83), tbStringColumn("AGENT2"), tbStringColumn("AGVOL83"),
                                    tbInt16Column(0)};
  ASSERT_EQ(tbInsert(h, other), 0);
  ASSERT_EQ(tmEnd(t), 0);

  zoztest::ProcOptions options;
  options.program = zoztest::SelfPath();
  options.setEnv[kPortVariable] = std::to_string(server_->port());
  options.setEnv["ZOZ_PROGRAM"] = zoztest::SelfPath();
  options.setEnv["TMPDIR"] = dir_.path();  // the killed child's scratch folders go with the test's
  options.timeoutMs = 120000;
  zoztest::Process child({zoztest::SelfPath(), "--gtest_filter=SeqAgentChild.DISABLED_HoldAVolume",
                          "--gtest_also_run_disabled_tests"},
                         options);
  ASSERT_TRUE(child.waitForOutput("VOLUME HELD", 90000)) << child.out() << child.err();
  child.signal(SIGKILL);
  zoztest::ProcResult r = child.wait(30000);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(Holder(82), outboundtest::kThisServer) << "the killed agent's row stays";
  // The agent starts again: its own rows go, the other agent's stays.
  ASSERT_EQ(ssInit(0), 0) << Console();
  EXPECT_EQ(Holder(82), "");
  EXPECT_EQ(Holder(83), "AGENT2");
}

// The child half: an agent of the same name that acquires a volume and
// waits to be killed.
class SeqAgentChild : public dbclienttest::ClientFixture {
 protected:
  void SetUp() override {
    if (std::getenv(kPortVariable) == nullptr) GTEST_SKIP();
    ClientFixture::SetUp();
    if (HasFatalFailure()) return;
    tbSetBackendVector(nullptr);
    UseRealClient(agentinv::kDbServer);
    smSetServExchangeVector(nullptr);
    ccInitServExchanges();
    OutboundFixture::Define(agentinv::kDbServer, std::atoi(std::getenv(kPortVariable)));
    StartAgentStorage(&ownAdmVars_);
  }
  bool ownAdmVars_ = false;
};

TEST_F(SeqAgentChild, DISABLED_HoldAVolume) {
  ASSERT_EQ(ssInit(0), 0);
  AcquireVolume(82, "AGVOL82");
  const char marker[] = "VOLUME HELD\n";
  ASSERT_EQ(write(1, marker, sizeof marker - 1), static_cast<ssize_t>(sizeof marker - 1));
  // Killed by the parent; the alarm ends it past the parent's bound.
  sigset_t alarmOnly;
  sigemptyset(&alarmOnly);
  sigaddset(&alarmOnly, SIGALRM);
  signal(SIGALRM, SIG_DFL);
  pthread_sigmask(SIG_UNBLOCK, &alarmOnly, nullptr);
  alarm(120);
  for (;;) pause();
}

}  // namespace
