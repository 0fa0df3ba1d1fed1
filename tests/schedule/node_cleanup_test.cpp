// The removal of a node's scheduler rows on a real database: its
// associations in the domain and its pending rows go, the other nodes' stay,
// and the window-end order keeps one row per pending row.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "schedule/cs.h"
#include "schedule/cs_int.h"
#include "tests/schedule/scheduler_db_fixture.h"

namespace {

using schedtest::Count;

class NodeCleanup : public schedtest::SchedulerDb {};

std::string Joined(const std::vector<std::string>& rows) {
  std::string out;
  for (const std::string& r : rows) out += r + "\n";
  return out;
}

TEST_F(NodeCleanup, TheNodesAssociationsAndPendingRowsGoAndTheOthersStay) {
  Node("N11", 11, "STANDARD");
  Node("N12", 12, "STANDARD");
  for (const char* s : {"daily", "weekly"}) {
    ASSERT_EQ(Run(std::string("define schedule standard ") + s).rc, RC_OK);
    ASSERT_EQ(Run(std::string("define association standard ") + s + " n11,n12").rc, RC_OK);
  }
  ASSERT_EQ(Count(Joined(Rows("Schedule.Pending", 10, 1)), "11\n"), 2u);
  int rc = -9;
  InTransaction([&](tmTxnDesc* tid) { rc = csDeleteNodeId(tid, 11, "STANDARD", 1); });
  EXPECT_EQ(rc, 0);
  std::string associations = Joined(Rows("Schedule.Assocation", 9, 3));
  EXPECT_EQ(associations, "STANDARD/DAILY/12\nSTANDARD/WEEKLY/12\n");
  std::string pending = Joined(Rows("Schedule.Pending", 10, 1));
  EXPECT_EQ(Count(pending, "11\n"), 0u) << pending;
  EXPECT_EQ(Count(pending, "12\n"), 2u) << pending;
  EXPECT_EQ(EndRows(), PendingByEndSorted());
  // A node without rows has nothing to remove.
  InTransaction([&](tmTxnDesc* tid) { rc = csDeleteNodeId(tid, 11, "STANDARD", 0); });
  EXPECT_EQ(rc, 0);
}

TEST_F(NodeCleanup, AnAdministratorOwnsTheActiveAdministrativeSchedulesHeChangedLast) {
  ASSERT_EQ(Run("define schedule idle type=administrative cmd=\"query status\"").rc, RC_OK);
  struct {
    const char* admin;
    int owns;
  } before[] = {{"SERVER_CONSOLE", 0}, {"BOB", 0}};
  auto check = [&](const char* admin, int expected) {
    int owns = -1, rc = -9;
    InTransaction([&](tmTxnDesc* tid) { rc = csCheckForSchedules(tid, admin, &owns); });
    EXPECT_EQ(rc, 0) << admin;
    EXPECT_EQ(owns, expected) << admin;
  };
  // Only an inactive schedule: nobody owns an active one.
  for (const auto& c : before) check(c.admin, c.owns);
  ASSERT_EQ(Run("define schedule busy type=administrative cmd=\"query status\" active=yes").rc, RC_OK);
  check("SERVER_CONSOLE", 1);
  check("BOB", 0);
}

}  // namespace
