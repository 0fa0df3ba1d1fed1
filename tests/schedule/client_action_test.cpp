// DEFINE CLIENTACTION through the command processor on a real database: the
// generated schedules and associations read back, and WAIT=YES with the
// nodes' results arriving through the scheduler session services as the
// client session sends them.
#include <unistd.h>

#include <atomic>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/pk.h"
#include "schedule/cs.h"
#include "schedule/cs_int.h"
#include "schedule/cs_sched_int.h"
#include "tests/command/authority_rows.h"
#include "tests/schedule/scheduler_db_fixture.h"

namespace {

using schedtest::WaitReal;

using localdb::Int32;
using schedtest::Contains;
using schedtest::Count;

class ClientAction : public schedtest::SchedulerDb {
 protected:
  void SetUp() override {
    schedtest::SchedulerDb::SetUp();
    if (HasFatalFailure()) return;
    authrows::Register("ADMIN2", 8, authrows::kSystem);
    Node("N11", 11, "STANDARD");
    Node("N12", 12, "STANDARD");
    Node("M21", 21, "OTHER");
  }
  void TearDown() override {
    if (waiter_.joinable()) {
      cs::StopManagerForTest();
      waiter_.join();
    }
    pkSetClockForTest(1.0, 0);
    schedtest::SchedulerDb::TearDown();
  }

  // The generated schedules as "domain/name".
  static std::vector<std::string> Generated() {
    std::vector<std::string> out;
    for (const std::string& r : Rows("Schedules", 20, 2))
      if (r.find("/@") != std::string::npos) out.push_back(r);
    return out;
  }
  // A column of a generated schedule's row, as Rows shows it.
  static std::string Column(const std::string& domainAndName, int column) {
    for (const std::string& r : Rows("Schedules", 20, column + 1)) {
      if (r.compare(0, domainAndName.size() + 1, domainAndName + "/") != 0) continue;
      return r.substr(r.rfind('/') + 1);
    }
    return "(none)";
  }
  static PackedDate PendingStart(int32_t node) {
    PackedDate start = DATE_NONE;
    InTransaction([&](tmTxnDesc* tid) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(tid, "Schedule.Pending", &h), 0);
      ColumnVector bound[10] = {};
      bound[0] = Int32(node);
      ASSERT_EQ(tbSearchBounds(h, bound, 1, 0, bound, 1, 0), 0);
      ColumnVector row[10] = {};
      char buffer[TB_ROW_BUFFER_SIZE];
      if (tbFetchNext(h, row, buffer, sizeof buffer) == 0) start = cs::DateOf(row[1]);
    });
    return start;
  }
  // Whether the nodes' windows of the command's schedule are written: the
  // command registers its waiters before it stores the schedule and its
  // associations, so a count of waiters alone does not say they are there.
  static bool WindowsWritten(std::initializer_list<int32_t> nodes) {
    for (int32_t node : nodes)
      if (CmpDate(PendingStart(node), DATE_NONE) == 0) return false;
    return true;
  }
  static size_t Waiters() {
    csVars* anchor = cs::Anchor();
    size_t n = 0;
    pkAcquireMutex(&anchor->mutex);
    for (csEventElem* e = anchor->waiterList; e != nullptr; e = e->next) ++n;
    pkReleaseMutex(&anchor->mutex);
    return n;
  }

  // Runs the command as ADMIN2 on a thread of its own.
  void StartWaiting(const std::string& text) {
    done_ = false;
    waiter_ = std::thread([this, text] {
      admCmdDesc desc{};
      outcome_ = schedtest::RunCommand(&desc, text, "ADMIN2", 1, 0);
      admCleanupTxn(&desc);
      done_ = true;
    });
  }
  schedtest::Outcome Finish() {
    EXPECT_TRUE(WaitReal([this] { return done_.load(); })) << "the command still waits";
    if (!done_.load()) cs::StopManagerForTest();
    waiter_.join();
    return outcome_;
  }

  std::thread waiter_;
  std::atomic<bool> done_{false};
  schedtest::Outcome outcome_;
};

TEST_F(ClientAction, WaitForTwoNodesReturnsTheLargestResultAndKeepsAQuoteInsideItsValue) {
  StartWaiting("define clientaction n1* domain=standard action=selective objects=\"data it's here\" wait=yes");
  ASSERT_TRUE(WaitReal([] { return Waiters() == 2 && WindowsWritten({11, 12}); }));
  std::vector<std::string> made = Generated();
  ASSERT_EQ(made.size(), 1u);
  const std::string name = made[0].substr(made[0].find('/') + 1);
  // The objects value is stored as it was given, and no keyword was added.
  EXPECT_EQ(Column(made[0], 13), "data it's here");
  EXPECT_EQ(Column(made[0], 10), std::to_string(csTimeOnce));
  EXPECT_EQ(Column(made[0], 3), "1");

  struct {
    int32_t node;
    int completed;
    int32_t result;
  } reports[] = {{11, 1, 0}, {12, 0, 12}};
  for (const auto& r : reports) {
    ScheduleReport report{};
    report.nodeId = r.node;
    std::snprintf(report.scheduleName, sizeof report.scheduleName, "%s", name.c_str());
    report.scheduledStart = PendingStart(r.node);
    report.completed = r.completed;
    report.result = r.result;
    ASSERT_EQ(csStartOperation(&report), 0);
    ASSERT_EQ(csReportResults(&report), 0);
  }
  schedtest::Outcome out = Finish();
  EXPECT_EQ(out.rc, 12) << out.text;
  EXPECT_TRUE(Contains(out.text, "Node N11 reported schedule " + name + " in domain STANDARD with result 0"))
      << out.text;
  EXPECT_TRUE(Contains(out.text, "Node N12 reported schedule " + name + " in domain STANDARD with result 12"))
      << out.text;
  EXPECT_EQ(Waiters(), 0u);
}

TEST_F(ClientAction, AWaiterReleasedWithoutAResultCountsAsFailed) {
  // The schedule is deleted while the command waits.
  StartWaiting("define clientaction n11 wait=yes");
  ASSERT_TRUE(WaitReal([] { return Waiters() == 1 && WindowsWritten({11}); }));
  std::vector<std::string> made = Generated();
  ASSERT_EQ(made.size(), 1u);
  InTransaction([&](tmTxnDesc* tid) {
    int32_t count = 0;
    OutputStream* stream = outtest::Open(0, 1);
    EXPECT_EQ(CsDoDeleteSched(stream, tid, "STANDARD", made[0].substr(made[0].find('/') + 1).c_str(), 0, &count), 0);
    outCloseStream(stream);
  });
  schedtest::Outcome out = Finish();
  EXPECT_EQ(out.rc, RC_ERROR) << out.text;
  EXPECT_TRUE(Contains(out.text, "Node N11 reported schedule")) << out.text;

  // The server halts while the command waits: it ends, naming the node.
  StartWaiting("define clientaction m21 wait=yes");
  ASSERT_TRUE(WaitReal([] { return Waiters() == 1; }));
  cs::StopManagerForTest();
  out = Finish();
  EXPECT_EQ(out.rc, RC_ERROR) << out.text;
  EXPECT_TRUE(Contains(out.text, "Node M21 reported schedule")) << out.text;
  EXPECT_EQ(Waiters(), 0u);
}

TEST_F(ClientAction, DefinitionsPerDomainAndRefusals) {
  // Without a pattern every node of every domain: one schedule per domain,
  // each with its own nodes.
  schedtest::Outcome out = Run("define clientaction");
  EXPECT_EQ(out.rc, RC_OK) << out.text;
  EXPECT_TRUE(Contains(out.text, "2 schedules were defined")) << out.text;
  std::vector<std::string> made = Generated();
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[0].substr(0, 6), "OTHER/");
  EXPECT_EQ(made[1].substr(0, 9), "STANDARD/");
  // CLIENTACTDURATION 5 (the default) gives five days.
  EXPECT_EQ(Column(made[1], 7), "5");
  EXPECT_EQ(Column(made[1], 8), std::to_string(csTimeDays));
  std::string associations;
  for (const std::string& r : Rows("Schedule.Assocation", 9, 3)) associations += r + "\n";
  EXPECT_EQ(Count(associations, made[1] + "/"), 2u) << associations;
  EXPECT_EQ(Count(associations, made[0] + "/"), 1u) << associations;

  ASSERT_EQ(Run("set clientactduration 0").rc, RC_OK);
  ASSERT_EQ(Run("define clientaction n11").rc, RC_OK);
  made = Generated();
  ASSERT_EQ(made.size(), 3u);
  EXPECT_EQ(Column(made[2], 8), std::to_string(csTimeIndefinite));

  const schedtest::Case cases[] = {
      {"define clientaction n11 wait=yes", nullptr, RC_SYNTAX, "BQX2043E"},
      {"define clientaction n11 domain=nosuch", "ADMIN2", RC_NOTFOUND, "BQX1504E"},
      {"define clientaction zz*", "ADMIN2", RC_OK, "BQX2653W"},
      {"define clientaction n11 extra", "ADMIN2", RC_SYNTAX, "BQX2023E"},
      {"define clientaction n11 wait=maybe", "ADMIN2", RC_SYNTAX, "BQX2020E"},
      {"define clientaction n11 colour=red", "ADMIN2", RC_SYNTAX, "BQX2020E"},
      // The generated names are refused from an administrator.
      {"define schedule standard @77", nullptr, RC_SYNTAX, "BQX2600E"},
  };
  ExpectOutcomes(cases);
  EXPECT_EQ(Generated().size(), 3u);
}

}  // namespace
