// Associations, schedule queries and the schedule SQL tables through the
// command processor on a real database, with node rows and domain
// memberships as registration writes them; the pending rows and their
// window-end order read back through the table calls.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "contract/adm.h"
#include "command/adm_sql.h"
#include "identity/ident.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/proc.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "schedule/cs.h"
#include "schedule/cs_int.h"
#include "schedule/cs_sched_int.h"
#include "contract/sm.h"
#include "session/sm_int.h"
#include "table/tb.h"
#include "tests/command/adm_db_fixture.h"
#include "tests/schedule/command_runner.h"
#include "tests/schedule/scheduler_db_fixture.h"

namespace {

using schedtest::Contains;
using schedtest::Count;

// Commands go in as text through Run, and the tests check the return code and printed output
// against rows read straight from the tables. Nodes and schedules are set up before an association
// joins them. An association brings a pending row with it, and the window-end table holds the same
// pending rows with the window end first, so comparing EndRows with PendingByEndSorted checks that
// the two tables agree. Run reuses the fixture's command_ from one command to the next, so what
// one command leaves in the database is the starting point of the next.
class ScheduleQueries : public schedtest::SchedulerDb {};

using schedtest::Case;

TEST_F(ScheduleQueries, DefineAssociationWritesRowsAndPendingEntriesOfTheDomainsNodes) {
  Node("ALPHA", 11, "STANDARD");
  Node("BETA1", 12, "STANDARD");
  Node("BETA2", 13, "STANDARD");
  Node("BETAFILER", 14, "STANDARD", ADM_NODETYPE_NAS);
  Node("GAMMA", 15, "OTHER");
  ASSERT_EQ(Run("define schedule standard daily starttime=01:00").rc, RC_OK);

  // A missing name and a node of another domain are passed over with 2653;
  // the pattern leaves the NAS node out without a word.
  Outcome out = Run("define association standard daily alpha,nope,gamma,beta*");
  // NOPE and GAMMA do not spoil the command: it still returns RC_OK, because at least one node of
  // the list could be associated.
  ASSERT_EQ(out.rc, RC_OK) << out.text;
  EXPECT_EQ(Count(out.text, "is not registered in this policy domain"), 2u) << out.text;
  for (const char* n : {"ALPHA", "BETA1", "BETA2"})
    EXPECT_TRUE(Contains(out.text, std::string("Node ") + n + " associated with schedule DAILY")) << out.text;
  // BETAFILER fits beta* but is a NAS node, and a pattern skips it silently. Naming a NAS node
  // outright is a syntax error instead, as the refusal cases of the next test show.
  EXPECT_FALSE(Contains(out.text, "BETAFILER")) << out.text;
  // Three of the nine columns are shown: domain, schedule and node number. Rows reads in key
  // order, so the numbers come back ascending whatever order the command named the nodes in.
  EXPECT_EQ(Rows("Schedule.Assocation", 9, 3),
            (std::vector<std::string>{"STANDARD/DAILY/11", "STANDARD/DAILY/12", "STANDARD/DAILY/13"}));
  EXPECT_EQ(Rows("Schedule.Pending", 10, 1), (std::vector<std::string>{"11", "12", "13"}));
  // PendingByEndSorted rebuilds the expected window-end rows from the pending table by moving the
  // end to the front and sorting. The dates are printed as zero-padded decimals, which lets a
  // plain text sort stand in for the order of the table.
  EXPECT_EQ(EndRows(), PendingByEndSorted());

  // Nothing new: 2622; one new node: only it is announced, every row keeps
  // its pending entry.
  out = Run("define association standard daily alpha,beta1");
  EXPECT_EQ(out.rc, RC_EXISTS) << out.text;
  EXPECT_TRUE(Contains(out.text, "No new node associations were defined")) << out.text;
  Node("DELTA", 16, "STANDARD");
  out = Run("define association standard daily alpha,delta");
  ASSERT_EQ(out.rc, RC_OK) << out.text;
  // ALPHA is associated already, so a count of 1 shows that a mixed list announces the new node
  // and stays silent about the old one.
  EXPECT_EQ(Count(out.text, "associated with schedule"), 1u) << out.text;
  EXPECT_TRUE(Contains(out.text, "Node DELTA associated")) << out.text;
  EXPECT_EQ(Rows("Schedule.Pending", 10, 1), (std::vector<std::string>{"11", "12", "13", "16"}));

  // DELETE: nodes that match but are not associated, then two that are.
  out = Run("delete association standard daily gamma*");
  EXPECT_EQ(out.rc, RC_NOTFOUND) << out.text;
  Node("EPSILON", 17, "STANDARD");
  out = Run("delete association standard daily epsilon");
  EXPECT_EQ(out.rc, RC_NOTFOUND) << out.text;
  EXPECT_TRUE(Contains(out.text, "No node associations were deleted")) << out.text;
  // With the prompt argument set to 1 the command comes back with 1 and must not delete yet. The
  // four associations 11, 12, 13 and 16 are therefore still there on the next line, and the same
  // command without the prompt then removes two.
  EXPECT_EQ(Run("delete association standard daily beta*", "SERVER_CONSOLE", 1).rc, 1);
  EXPECT_EQ(Rows("Schedule.Assocation", 9, 3).size(), 4u);
  out = Run("delete association standard daily beta*");
  ASSERT_EQ(out.rc, RC_OK) << out.text;
  EXPECT_EQ(Count(out.text, "is no longer associated with schedule DAILY"), 2u) << out.text;
  // Deleting an association has to take its pending row along: 12 and 13 go, 11 and 16 stay.
  EXPECT_EQ(Rows("Schedule.Pending", 10, 1), (std::vector<std::string>{"11", "16"}));
  EXPECT_EQ(EndRows(), PendingByEndSorted());
}

TEST_F(ScheduleQueries, AssociationCommandsRefuseBadWordsAndChangeNothing) {
  Node("ALPHA", 11, "STANDARD");
  Node("FILER", 14, "STANDARD", ADM_NODETYPE_NAS);
  ASSERT_EQ(Run("define schedule standard daily").rc, RC_OK);
  // An active administrative schedule gets an association row and a pending row of its own, with
  // node number 0. That one row is the baseline the checks at the end compare with.
  ASSERT_EQ(Run("define schedule jobs type=administrative cmd=\"query status\" active=yes").rc, RC_OK);
  // The cases run in order on one database, and a null administrator stands for the console. The
  // two overlong names have 32 and 34 characters. A registered NAS node in the list refuses the
  // whole command, so ALPHA, which stands before FILER, must not be associated either.
  const Case cases[] = {
      {"define association standard daily", nullptr, RC_SYNTAX, "BQX2022E"},
      {"define association standard daily alpha extra", nullptr, RC_SYNTAX, "BQX2023E"},
      {"define association standard daily alpha,filer", nullptr, RC_SYNTAX, "is a NAS node"},
      {"define association standard daily alpha", "BOB", RC_NOAUTH, "BQX2035E"},
      {"define association domain_name_longer_than_thirty_x daily alpha", nullptr, RC_SYNTAX,
       "Invalid policy domain name"},
      {"define association standard schedule_name_longer_than_thirty_x alpha", nullptr, RC_SYNTAX,
       "Invalid schedule name"},
      {"define association missing daily alpha", nullptr, RC_NOTFOUND, "BQX1590E"},
      {"define association standard daily zz*", nullptr, RC_NOTFOUND, "No matching nodes are registered in policy"},
      {"define association standard absent alpha", nullptr, RC_NOTFOUND, "Schedule ABSENT is not defined"},
      {"delete association standard absent alpha", nullptr, RC_NOTFOUND, "Schedule ABSENT is not defined"},
      {"delete association standard daily", nullptr, RC_SYNTAX, "BQX2022E"},
      {"query association standard daily more", nullptr, RC_SYNTAX, "BQX2023E"},
      {"query association standard x=y", nullptr, RC_SYNTAX, "BQX2020E"},
      {"query association nodomain", nullptr, RC_NOTFOUND, "BQX2034E"},
      {"query schedule * type=administrative nodes=alpha", nullptr, RC_SYNTAX, "NODES parameter"},
      {"query schedule * format=wide", nullptr, RC_SYNTAX, "Invalid format"},
      {"query schedule * type=other", nullptr, RC_SYNTAX, "Invalid schedule type"},
      {"query schedule a b c", nullptr, RC_SYNTAX, "BQX2023E"},
      {"query schedule * nodes=nobody", nullptr, RC_NOTFOUND, "No matching nodes are registered"},
      {"query schedule nodomain", nullptr, RC_NOTFOUND, "BQX2034E"},
  };
  ExpectOutcomes(cases);
  // A refused command that had written something before it failed would show here as an extra row
  // for node 11 or 14.
  EXPECT_TRUE(Rows("Schedule.Assocation", 9, 3) == std::vector<std::string>{"@ServerCmd@/JOBS/0"});
  EXPECT_EQ(Rows("Schedule.Pending", 10, 1), std::vector<std::string>{"0"});
}

TEST_F(ScheduleQueries, QueryAssociationListsNodesInByteOrderAndNoAdministrativeSchedules) {
  // The numbers run against the names on purpose: by number the order would be ZED, ALPHA, Mid, by
  // name it is ALPHA, Mid, ZED. A listing in number order therefore fails the test.
  Node("ZED", 21, "STANDARD");
  Node("ALPHA", 22, "STANDARD");
  Node("Mid", 23, "STANDARD");  // stored as given: in byte order between the two
  ASSERT_EQ(Run("define schedule standard daily").rc, RC_OK);
  ASSERT_EQ(Run("define schedule standard weekly perunits=weeks").rc, RC_OK);
  ASSERT_EQ(Run("define schedule jobs type=administrative cmd=\"query status\" active=yes").rc, RC_OK);
  std::vector<int32_t> ids = {21, 22, 23};
  // The association is made by node number through CsDefAssoc, so finding the mixed-case name Mid
  // from command text plays no part in this test.
  InTransaction([&](tmTxnDesc* tid) {
    auto* array = static_cast<int32_t*>(PK_ALLOC(3 * sizeof(int32_t)));
    std::copy(ids.begin(), ids.end(), array);
    AdmNodeIdList list{3, array};
    EXPECT_EQ(CsDefAssoc(tid, &list, "DAILY", "STANDARD", "SERVER_CONSOLE", nullptr), 0);
  });
  Outcome out = Run("query association");
  ASSERT_EQ(out.rc, RC_OK) << out.text;
  size_t alpha = out.text.find("ALPHA"), zed = out.text.find("ZED"), mid = out.text.find("Mid");
  // This check and the comparison below together prove that all three names were printed. A
  // missing name gives npos, the largest size_t: with zed found, mid < zed rules it out for Mid,
  // and alpha < mid then rules it out for ALPHA.
  ASSERT_NE(zed, std::string::npos) << out.text;
  EXPECT_TRUE(alpha < mid && mid < zed) << out.text;
  // WEEKLY has no nodes at all and is still listed.
  EXPECT_TRUE(Contains(out.text, "WEEKLY")) << out.text;
  // JOBS is active and so has an association row for node 0, which the query must leave out.
  EXPECT_FALSE(Contains(out.text, "JOBS")) << out.text;
  out = Run("query association stan* d*");
  EXPECT_TRUE(Contains(out.text, "DAILY") && !Contains(out.text, "WEEKLY")) << out.text;
}

TEST_F(ScheduleQueries, QueryScheduleShowsEachFormat) {
  Node("ALPHA", 11, "STANDARD");
  ASSERT_EQ(Run("define schedule standard old startdate=01/01/2020 expiration=01/02/2020").rc, RC_OK);
  ASSERT_EQ(Run("define schedule standard once perunits=onetime description=\"one time\"").rc, RC_OK);
  // No active= is given, and the GUI format at the end of this test is expected to show "No" for
  // it.
  ASSERT_EQ(Run("define schedule jobs type=administrative cmd=\"query status\"").rc, RC_OK);
  ASSERT_EQ(Run("define association standard once alpha").rc, RC_OK);

  Outcome out = Run("query schedule");
  ASSERT_EQ(out.rc, RC_OK) << out.text;
  // The expired schedule is marked; the one-time period shows only its unit.
  auto lineOf = [&](const char* name) {
    // Takes the whole output line around the first place where the name occurs. A name that is not
    // found gives an empty string, and a last line without a line end is cut at the end of the
    // text by substr.
    size_t at = out.text.find(name);
    if (at == std::string::npos) return std::string();
    size_t from = out.text.rfind('\n', at);
    from = from == std::string::npos ? 0 : from + 1;
    return out.text.substr(from, out.text.find('\n', at) - from);
  };
  EXPECT_TRUE(Contains(lineOf("OLD"), "*")) << out.text;
  // An empty line would pass this check as well; the next one, which needs text on the line of
  // ONCE, rules that out.
  EXPECT_FALSE(Contains(lineOf("ONCE"), "*")) << out.text;
  EXPECT_TRUE(Contains(lineOf("ONCE"), "Oneti")) << out.text;
  EXPECT_FALSE(Contains(lineOf("ONCE"), "1 Oneti")) << out.text;
  EXPECT_FALSE(Contains(out.text, "JOBS")) << out.text;

  out = Run("query schedule standard once format=detailed nodes=alpha");
  ASSERT_EQ(out.rc, RC_OK) << out.text;
  for (const char* part : {"one time", "Incremental", "Onetime", "Any", "ALPHA", "Associated Nodes"})
    EXPECT_TRUE(Contains(out.text, part)) << part << "\n" << out.text;
  EXPECT_FALSE(Contains(out.text, "OLD")) << out.text;
  // OLD exists, but ALPHA is associated with ONCE alone, so the node filter leaves nothing and the
  // answer is RC_NOTFOUND rather than an empty list.
  EXPECT_EQ(Run("query schedule standard old nodes=alpha").rc, RC_NOTFOUND);

  out = Run("query schedule * type=administrative format=gui");
  ASSERT_EQ(out.rc, RC_OK) << out.text;
  for (const char* part : {"JOBS", "query status", "Active Number", "No"})
    EXPECT_TRUE(Contains(out.text, part)) << part << "\n" << out.text;
}

// The lines of FORMAT=MACRO joined into commands: a line ending in a
// backslash goes on in the next one.
std::vector<std::string> MacroCommands(const std::string& text) {
  std::vector<std::string> commands;
  std::string current;
  size_t start = 0;
  // A piece of text after the last line end is not looked at, so each line has to be closed by
  // one.
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = text.substr(start, nl - start);
    // The backslash is looked for before blanks are trimmed, so it counts only as the very last
    // character of the line.
    bool more = !line.empty() && line.back() == '\\';
    if (more) line.pop_back();
    while (!line.empty() && line.back() == ' ') line.pop_back();
    // Blank lines between commands are dropped. Inside a continued command an empty line is kept,
    // because there it ends the command.
    if (line.empty() && current.empty()) continue;
    // Pieces are joined by one blank: "define schedule \" followed by "standard x" becomes "define
    // schedule standard x".
    current += (current.empty() ? "" : " ") + line;
    if (!more) {
      commands.push_back(current);
      current.clear();
    }
  }
  // A command whose last line still ends in a backslash stays in current and is not returned, so
  // the caller's count of commands comes out too low.
  return commands;
}

TEST_F(ScheduleQueries, MacroLinesDefineTheSameSchedulesAgain) {
  // The first definition mixes the quoting forms: an apostrophe inside double quotes, doubled
  // double quotes inside double quotes, and double quotes inside single quotes. The macro writer
  // has to pick quotes that bring each value back unchanged.
  const char* definitions[] = {
      "define schedule standard quotes description=\"it's a \"\"test\"\"\" options='-quiet \"x\"' "
      "objects=\"/home/o'brien\" priority=3 startdate=03/15/2026 starttime=14:30:15 duration=2 "
      "durunits=hours period=2 perunits=weeks dayofweek=friday expiration=12/31/2030",
      "define schedule standard forever action=archive durunits=indefinite perunits=onetime",
      "define schedule night type=administrative cmd=\"query status\" description=\"nightly\" active=yes "
      "startdate=01/31/2026 starttime=23:00 perunits=months",
  };
  for (const char* d : definitions) ASSERT_EQ(Run(d).rc, RC_OK) << d;
  std::vector<std::string> before = Rows("Schedules", 20, 14);
  // Whether NIGHT is active shows in its association row, so this table is compared along with the
  // schedules.
  std::vector<std::string> activeBefore = Rows("Schedule.Assocation", 9, 3);

  // The lines end in the output service's line-end character.
  auto lines = [&](const char* command) {
    Outcome out = Run(command);
    std::string text;
    // None of the definitions contains a tilde, so dropping the character cannot remove part of a
    // value.
    for (size_t i = 0; i < out.text.size(); ++i) {
      if (out.text[i] == '~') continue;  // each record ends in a line already
      text += out.text[i];
    }
    out.text = text;
    return out;
  };
  Outcome client = lines("query schedule format=macro");
  Outcome admin = lines("query schedule type=administrative format=macro");
  ASSERT_EQ(client.rc, RC_OK) << client.text;
  ASSERT_EQ(admin.rc, RC_OK) << admin.text;
  for (const std::string& line : {client.text, admin.text}) {
    size_t from = 0;
    for (size_t nl; (nl = line.find('\n', from)) != std::string::npos; from = nl + 1) {
      if (nl > from && line[nl - 1] == '\\') {
        // The length counts the backslash but not the line end: a continued line is filled to
        // exactly 76 characters, while a command's last line may be shorter.
        EXPECT_EQ(nl - from, 76u) << line.substr(from, nl - from);
      }
    }
  }
  std::vector<std::string> commands = MacroCommands(client.text);
  std::vector<std::string> more = MacroCommands(admin.text);
  commands.insert(commands.end(), more.begin(), more.end());
  // One command for each definition: two from the client query, one from the administrative query.
  ASSERT_EQ(commands.size(), 3u) << client.text << admin.text;

  ASSERT_EQ(Run("delete schedule standard *").rc, RC_OK);
  ASSERT_EQ(Run("delete schedule night type=administrative").rc, RC_OK);
  // The table must be empty here, or rows that survived the deletes could satisfy the comparison
  // below without the macro lines having done anything.
  ASSERT_TRUE(Rows("Schedules", 20, 2).empty());
  for (const std::string& c : commands) {
    Outcome out = Run(c);
    EXPECT_EQ(out.rc, RC_OK) << c << "\n" << out.text;
  }
  std::vector<std::string> after = Rows("Schedules", 20, 14);
  // Both lists are in key order, so the order in which the commands ran again does not matter. The
  // comparison covers the first 14 of the 20 columns.
  EXPECT_EQ(after, before);
  EXPECT_EQ(Rows("Schedule.Assocation", 9, 3), activeBefore);
}

TEST_F(ScheduleQueries, SelectReadsTheScheduleTables) {
  ASSERT_EQ(AdmInitSQL(), 0);
  // Run passes command_ along, which is how the SELECT statements below come to use this session.
  command_.sqlSession = admCreateSQLSession(1);
  ASSERT_NE(command_.sqlSession, nullptr);
  Node("ALPHA", 11, "STANDARD");
  ASSERT_EQ(Run("define schedule standard daily duration=30 durunits=minutes description=\"d\"").rc, RC_OK);
  // FAST has its duration in seconds, for which the select is expected to show "?" where DAILY
  // shows MINUTES.
  ASSERT_EQ(Run("define schedule standard fast durunits=seconds perunits=hours").rc, RC_OK);
  // JOBS is active and IDLE is not, which gives each value of the ACTIVE column one row. The
  // association row that JOBS has for node 0 must stay out of the associations table, whose count
  // is 1.
  ASSERT_EQ(Run("define schedule jobs type=administrative cmd=\"query status\" active=yes").rc, RC_OK);
  ASSERT_EQ(Run("define schedule idle type=administrative cmd=\"query status\"").rc, RC_OK);
  ASSERT_EQ(Run("define association standard daily alpha").rc, RC_OK);
  const Case cases[] = {
      {"select schedule_name, durunits, duration from client_schedules where schedule_name = 'DAILY'", nullptr,
       RC_OK, "MINUTES"},
      {"select schedule_name, durunits from client_schedules where schedule_name = 'FAST'", nullptr, RC_OK, "?"},
      {"select count(*) from client_schedules", nullptr, RC_OK, "2"},
      {"select schedule_name, active from admin_schedules where active = 'YES'", nullptr, RC_OK, "JOBS"},
      {"select schedule_name, active from admin_schedules where active = 'NO'", nullptr, RC_OK, "IDLE"},
      {"select node_name, schedule_name from associations", nullptr, RC_OK, "ALPHA"},
      {"select count(*) from associations", nullptr, RC_OK, "1"},
  };
  ExpectOutcomes(cases);
  admDestroySQLSession(command_.sqlSession);
  // TearDown hands command_ to admCleanupTxn, so the pointer must not go on naming a destroyed
  // session.
  command_.sqlSession = nullptr;
}

// The window-end table follows every change of the pending rows, also
// through aborted transactions, and a rebuild after a restart writes the
// same rows again.
TEST_F(ScheduleQueries, WindowEndOrderFollowsThePendingRowsAndTheRebuild) {
  for (int32_t id = 31; id <= 40; ++id) Node(("N" + std::to_string(id)).c_str(), id, "STANDARD");
  // The fixed seed gives the same numbers on each run, so a failing step can be repeated.
  std::mt19937 random(54);
  const char* timing[] = {"perunits=hours", "perunits=days starttime=03:00", "perunits=weeks dayofweek=friday",
                          "perunits=months startdate=01/31/2026", "period=2 perunits=days duration=3 durunits=hours"};
  for (int step = 0; step < 40; ++step) {
    // Six schedule names and ten nodes make clashes frequent: defining what exists, updating what
    // was deleted, or naming the same node twice in one list.
    std::string name = "S" + std::to_string(random() % 6);
    std::string nodes = "N" + std::to_string(31 + random() % 10) + ",N" + std::to_string(31 + random() % 10);
    // The return codes are ignored because many of these commands are bound to be refused. What
    // counts is that the two tables agree after each step, whether the command changed something
    // or not.
    switch (random() % 4) {
      case 0: Run("define schedule standard " + name + " " + timing[random() % 5]); break;
      case 1: Run("define association standard " + name + " " + nodes); break;
      case 2: Run("update schedule standard " + name + " " + timing[random() % 5]); break;
      default: Run(random() % 2 ? "delete association standard " + name + " " + nodes
                                : "delete schedule standard " + name);
    }
    // This runs at steps 4, 9 and so on up to 39, eight times in all, on whatever rows the random
    // commands have left by then.
    if (step % 5 == 4) {
      // A change that is rolled back leaves both tables as they were.
      std::vector<std::string> ends = EndRows();
      tmTxnDesc* tid = nullptr;
      ASSERT_EQ(tmBeginNamed(__FILE__, __LINE__, &tid), 0);
      ScheduleTimes t{};
      LocalDate(&t.start);
      t.duration = 1, t.durationUnits = csTimeHours, t.period = 1, t.periodUnits = csTimeDays;
      t.dayOfWeek = csDayAny, t.priority = 5, t.expiration = DATE_LATEST;
      // The entry is made from the times passed in, for a schedule name that the commands never
      // define. It must succeed, or there would be nothing to roll back.
      EXPECT_EQ(CsGeneratePendingEntry(tid, "STANDARD", "ROLLED", 31, &t, nullptr), 0);
      tmAbort(tid);
      EXPECT_EQ(EndRows(), ends);
    }
    ASSERT_EQ(EndRows(), PendingByEndSorted()) << "step " << step;
  }
  std::vector<std::string> pending = Rows("Schedule.Pending", 10, 6);
  // An empty table would make the comparison after the rebuild pass without proving anything.
  ASSERT_FALSE(pending.empty());
  EXPECT_EQ(CsGeneratePendingTable(nullptr), 0);
  EXPECT_EQ(Rows("Schedule.Pending", 10, 6), pending);
  EXPECT_EQ(EndRows(), PendingByEndSorted());
}

}  // namespace
