// Schedules shared by a configuration manager, on a real database: the
// definitions read from the rows travel as verbs over a loopback socket pair
// and are added back on the managed server's side; a domain refresh keeps
// the time of change of what did not change and drops the associations of
// what is no longer sent; administrative schedules keep their local active
// state; received definitions that are not valid are refused without a
// write; and the senders end with their diagnostic while the configuration
// session is not there.
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "contract/adm.h"
#include "kernel/out.h"
#include "kernel/strutil.h"
#include "schedule/cs.h"
#include "schedule/cs_int.h"
#include "schedule/cs_sched_int.h"
#include "server/defverbs.h"
#include "contract/sm.h"
#include "verb/vb.h"
#include "tests/command/sending_session.h"
#include "tests/database/db_test_support.h"
#include "tests/kernel/out_test_support.h"
#include "tests/schedule/scheduler_db_fixture.h"

namespace {

using schedtest::Contains;
using schedtest::Int16;
using schedtest::Int32;
using schedtest::Str;

// What a call wrote on the console and on standard output, its wrapped
// lines joined.
std::string Said(const std::function<void()>& body) {
  size_t mark = dbtest::Console::Get().mark();
  std::string out = outtest::CaptureStdout(body);
  std::string text = dbtest::Console::Get().since(mark) + out;
  for (char& c : text)
    if (c == '\n') c = ' ';
  return text;
}

class Distribution : public schedtest::SchedulerDb {
 protected:
  static bool Stored(const char* domain, const char* name, std::vector<ColumnVector>* row,
                     std::vector<unsigned char>* buffer) {
    return Fetch(cs::kSchedulesTable, {Str(domain), Str(name)}, cs::kScheduleColumns, row, buffer);
  }
  static bool Exists(const char* domain, const char* name) {
    std::vector<ColumnVector> row;
    std::vector<unsigned char> buffer;
    return Stored(domain, name, &row, &buffer);
  }
  static ScheduleDef DefOf(const char* domain, const char* name) {
    std::vector<ColumnVector> row;
    std::vector<unsigned char> buffer;
    ScheduleDef def{};
    EXPECT_TRUE(Stored(domain, name, &row, &buffer)) << domain << "/" << name;
    if (!row.empty()) CsBuildScheduleDef(row.data(), &def);
    return def;
  }
  // The six bytes of the time of change, or "" without the row.
  static std::string Changed(const char* domain, const char* name) {
    std::vector<ColumnVector> row;
    std::vector<unsigned char> buffer;
    if (!Stored(domain, name, &row, &buffer) || !cs::IsDate(row[14])) return "";
    return std::string(static_cast<const char*>(row[14].pointer), PACKED_DATE_LENGTH);
  }
  static std::string Admin(const char* domain, const char* name) {
    std::vector<ColumnVector> row;
    std::vector<unsigned char> buffer;
    return Stored(domain, name, &row, &buffer) ? cs::TextOf(row[15]) : "";
  }
  // Moves the stored time of change back to 1 January 2001.
  static void Age(const char* domain, const char* name) {
    static unsigned char old[PACKED_DATE_LENGTH] = {101, 1, 1, 0, 0, 0};
    Update(cs::kSchedulesTable, {Str(domain), Str(name)}, cs::kScheduleColumns, 14,
           schedtest::Bytes(old, PACKED_DATE_LENGTH));
  }
  static bool Active(const char* name) {
    std::vector<ColumnVector> row;
    std::vector<unsigned char> buffer;
    return Fetch(cs::kAssociationTable, {Str(cs::kServerCmdDomain), Str(name), Int32(0)}, cs::kAssociationColumns,
                 &row, &buffer);
  }
  static std::string Associations() {
    std::string all;
    for (const std::string& r : Rows(cs::kAssociationTable, cs::kAssociationColumns, 3)) all += r + "\n";
    return all;
  }
  static std::string Pending() {
    std::string all;
    for (const std::string& r : Rows(cs::kPendingTable, cs::kPendingColumns, 4)) {
      size_t first = r.find('/'), second = r.find('/', first + 1);
      all += r.substr(0, first) + r.substr(second) + "\n";  // the node, domain and schedule
    }
    return all;
  }
  static AdminScheduleDef AdminDef(const char* name, const char* command) {
    AdminScheduleDef def{};
    std::snprintf(def.name, sizeof def.name, "%s", name);
    std::snprintf(def.command, sizeof def.command, "%s", command);
    def.priority = 5;
    LocalDate(&def.start);
    def.dayOfWeek = csDayAny;
    def.expiration = DATE_LATEST;
    def.duration = 1;
    def.durationUnits = csTimeHours;
    def.period = 1;
    def.periodUnits = csTimeDays;
    return def;
  }
};

// A definition read from its row, built into a verb, carried over a loopback
// socket pair, read back and added on the receiving side is the schedule
// that was sent, with "$$CONFIG_MANAGER$$" as its last changer.
TEST_F(Distribution, DefinitionsTravelAsVerbsAndAreAddedAsSent) {
  ASSERT_EQ(Run("define schedule standard nightly description=\"Nightly, \"\"quoted\"\"\" action=selective "
                "priority=3 startdate=06/15/2030 starttime=21:30:15 duration=2 durunits=hours period=2 "
                "perunits=days dayofweek=weekday expiration=12/31/2031 options=\"-subdir=yes\" objects=\"/home/*\"")
                .rc,
            RC_OK);
  ASSERT_EQ(Run("define schedule standard once perunits=onetime durunits=indefinite").rc, RC_OK);
  sendtest::SendingSession link;
  ASSERT_TRUE(link.ok());
  std::vector<ScheduleDef> sent = {DefOf("STANDARD", "NIGHTLY"), DefOf("STANDARD", "ONCE")};
  AdminScheduleDef admin = AdminDef("CLEANUP", "delete volhistory type=all todate=today-30");
  std::snprintf(admin.description, sizeof admin.description, "%s", "Weekly clean-up");
  admin.active = 1;
  admin.period = 1;
  admin.periodUnits = csTimeWeeks;
  admin.dayOfWeek = csDaySunday;
  for (const ScheduleDef& def : sent) {
    unsigned char verb[2048];
    int length = smBuildScheduleDef(def, verb, sizeof verb);
    ASSERT_GT(length, SM_SCHEDULEDEF_FIXED);
    ASSERT_EQ(SmSendVerb(link.session(), verb), 0);
  }
  unsigned char verb[2048];
  ASSERT_GT(smBuildAdminScheduleDef(admin, verb, sizeof verb), SM_ADMINSCHEDULEDEF_FIXED);
  ASSERT_EQ(SmSendVerb(link.session(), verb), 0);
  std::vector<zoztest::Verb> arrived = link.Received(3);
  ASSERT_EQ(arrived.size(), 3u);

  std::vector<ScheduleDef> received;
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_EQ(arrived[i].code(), static_cast<uint32_t>(VERB_ScheduleDef));
    ScheduleDef def;
    ASSERT_EQ(smReadScheduleDef(arrived[i].bytes.data(), static_cast<int>(arrived[i].bytes.size()), &def), 0);
    // What was read builds the verb that arrived, byte for byte after the
    // mark the sending adds.
    unsigned char again[2048];
    int length = smBuildScheduleDef(def, again, sizeof again);
    ASSERT_EQ(length, static_cast<int>(arrived[i].bytes.size()));
    EXPECT_EQ(std::memcmp(again + 4, arrived[i].bytes.data() + 4, static_cast<size_t>(length - 4)), 0)
        << sent[i].schedule;
    EXPECT_STREQ(def.objects, sent[i].objects);
    std::snprintf(def.domain, sizeof def.domain, "%s", "OTHER");
    received.push_back(def);
  }
  ASSERT_EQ(arrived[2].code(), static_cast<uint32_t>(VERB_AdminScheduleDef));
  AdminScheduleDef adminBack;
  ASSERT_EQ(smReadAdminScheduleDef(arrived[2].bytes.data(), static_cast<int>(arrived[2].bytes.size()), &adminBack), 0);
  unsigned char again[2048];
  int againLength = smBuildAdminScheduleDef(adminBack, again, sizeof again);
  ASSERT_EQ(againLength, static_cast<int>(arrived[2].bytes.size()));
  EXPECT_EQ(std::memcmp(again + 4, arrived[2].bytes.data() + 4, static_cast<size_t>(againLength - 4)), 0);
  EXPECT_EQ(adminBack.active, 1);
  EXPECT_EQ(CmpDate(adminBack.start, admin.start), 0);
  EXPECT_EQ(CmpDate(adminBack.expiration, DATE_LATEST), 0);

  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
    for (ScheduleDef& def : received) ASSERT_EQ(csAddSchedule(t, &def, nullptr), 0) << def.schedule;
    ASSERT_EQ(csAddAdminSchedule(t, &adminBack, 0), 0);
  }));
  for (const char* name : {"NIGHTLY", "ONCE"}) {
    std::vector<ColumnVector> a, b;
    std::vector<unsigned char> ab, bb;
    ASSERT_TRUE(Stored("STANDARD", name, &a, &ab));
    ASSERT_TRUE(Stored("OTHER", name, &b, &bb));
    for (int c = 2; c <= 13; ++c) {
      EXPECT_EQ(a[static_cast<size_t>(c)].type, b[static_cast<size_t>(c)].type) << name << " column " << c;
      if (a[static_cast<size_t>(c)].type == TB_COL_STRING)
        EXPECT_EQ(cs::TextOf(a[static_cast<size_t>(c)]), cs::TextOf(b[static_cast<size_t>(c)])) << name << " " << c;
      else
        EXPECT_EQ(tbIntColumn(a[static_cast<size_t>(c)], -1), tbIntColumn(b[static_cast<size_t>(c)], -1))
            << name << " column " << c;
    }
    EXPECT_EQ(Admin("OTHER", name), ADM_CONFIG_MANAGER);
  }
  EXPECT_EQ(DefOf("OTHER", "NIGHTLY").description, std::string("Nightly, \"quoted\""));
  ScheduleDef cleanup = DefOf(cs::kServerCmdDomain, "CLEANUP");
  EXPECT_STREQ(cleanup.objects, "delete volhistory type=all todate=today-30");
  EXPECT_EQ(cleanup.action, cs::kActionAdminCommand);
  EXPECT_EQ(cleanup.dayOfWeek, csDaySunday);
  EXPECT_EQ(Admin(cs::kServerCmdDomain, "CLEANUP"), ADM_CONFIG_MANAGER);
  EXPECT_FALSE(Active("CLEANUP"));  // the received flag is not the local active state

  // A text stored longer than its field is cut to the field and terminated.
  std::string longText(600, 'x');
  InTransaction([&](tmTxnDesc* t) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, cs::kSchedulesTable, &h), 0);
    std::vector<ColumnVector> row;
    std::vector<unsigned char> buffer;
    ASSERT_TRUE(Stored("OTHER", "ONCE", &row, &buffer));
    row[0] = Str("OTHER");
    row[1] = Str("LONG");
    row[13] = Str(longText.c_str());
    ASSERT_EQ(tbInsert(h, row.data()), 0);
  });
  EXPECT_EQ(std::string(DefOf("OTHER", "LONG").objects), longText.substr(0, CS_TEXT_FIELD - 1));
}

// The refresh of a domain: the old definitions are saved and deleted with
// the domain's pending rows, the received ones added (the time of change
// kept when nothing changed), and the associations of a schedule no longer
// sent removed at the end. Without the scheduler's anchor (the storage
// agent) the same happens without waking a schedule manager.
TEST_F(Distribution, ADomainRefreshKeepsUnchangedTimesAndDropsWhatIsNoLongerSent) {
  Node("N11", 11, "STANDARD");
  Node("N12", 12, "STANDARD");
  // One start for the three (a start time left out would be the second of
  // each definition), so the pending rows keep the order of their names.
  for (const char* s : {"same", "changed", "dropped"}) {
    ASSERT_EQ(Run(std::string("define schedule standard ") + s + " startdate=01/01/2030 starttime=08:00").rc, RC_OK);
    ASSERT_EQ(Run(std::string("define association standard ") + s + " n11,n12").rc, RC_OK);
    Age("STANDARD", cs::Upper(s).c_str());
  }
  ASSERT_EQ(Run("define schedule other keep").rc, RC_OK);
  Node("N21", 21, "OTHER");
  ASSERT_EQ(Run("define association other keep n21").rc, RC_OK);  // another domain's rows stay
  const std::string aged = Changed("STANDARD", "SAME");
  ASSERT_EQ(schedtest::Count(Pending(), "STANDARD"), 6u) << Pending();

  // One refresh: what the configuration manager sends, in the refresh's
  // transaction.
  auto refresh = [&](std::vector<ScheduleDef> sent) {
    CsSavedSchedules* saved = nullptr;
    ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
      ASSERT_EQ(csDeleteDomain(t, "STANDARD", 1, &saved), 0);
      ASSERT_NE(saved, nullptr);
      EXPECT_FALSE(Contains(Pending(), "STANDARD"));
      for (ScheduleDef& def : sent) ASSERT_EQ(csAddSchedule(t, &def, saved), 0) << def.schedule;
      ASSERT_EQ(csCleanupScheds(t, saved), 0);
    }));
    csFreeSavedSchedules(&saved);
  };
  ScheduleDef changed = DefOf("STANDARD", "CHANGED");
  changed.priority = 2;
  refresh({DefOf("STANDARD", "SAME"), changed});
  EXPECT_EQ(Changed("STANDARD", "SAME"), aged);
  EXPECT_NE(Changed("STANDARD", "CHANGED"), aged);
  EXPECT_FALSE(Changed("STANDARD", "CHANGED").empty());
  EXPECT_FALSE(Exists("STANDARD", "DROPPED"));
  EXPECT_EQ(DefOf("STANDARD", "CHANGED").priority, 2);
  EXPECT_EQ(Admin("STANDARD", "SAME"), ADM_CONFIG_MANAGER);
  const std::string associations =
      "OTHER/KEEP/21\nSTANDARD/CHANGED/11\nSTANDARD/CHANGED/12\nSTANDARD/SAME/11\nSTANDARD/SAME/12\n";
  const std::string pending =
      "11/STANDARD/CHANGED\n11/STANDARD/SAME\n12/STANDARD/CHANGED\n12/STANDARD/SAME\n21/OTHER/KEEP\n";
  EXPECT_EQ(Associations(), associations);
  EXPECT_EQ(Pending(), pending);
  EXPECT_EQ(EndRows(), PendingByEndSorted());

  // Without the scheduler's anchor: a refresh that changes nothing keeps
  // every time of change and gives the associated nodes their pending rows.
  cs::DropAnchorForTest();
  Age("STANDARD", "CHANGED");
  refresh({DefOf("STANDARD", "SAME"), DefOf("STANDARD", "CHANGED")});
  EXPECT_EQ(Changed("STANDARD", "SAME"), aged);
  EXPECT_EQ(Changed("STANDARD", "CHANGED"), aged);
  EXPECT_EQ(Associations(), associations);
  EXPECT_EQ(Pending(), pending);
  EXPECT_EQ(EndRows(), PendingByEndSorted());
}

// DELETE DOMAIN's part: the domain's client schedules go, their associations
// and pending rows stay. A replace fills a new list (which grows past its
// first ten entries) and refuses a missing or filled one.
TEST_F(Distribution, DeletingADomainsSchedules) {
  Node("N11", 11, "STANDARD");
  ASSERT_EQ(Run("define schedule standard one").rc, RC_OK);
  ASSERT_EQ(Run("define schedule standard two").rc, RC_OK);
  ASSERT_EQ(Run("define association standard one n11").rc, RC_OK);
  for (int i = 1; i <= 23; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "S%02d", i);
    ASSERT_EQ(Run(std::string("define schedule other ") + name + " priority=" + std::to_string(i % 10 + 1)).rc,
              RC_OK);
  }
  CsSavedSchedules* saved = nullptr;
  std::string names;
  tmTxnDesc* t = nullptr;
  ASSERT_EQ(tmBeginNamed(__FILE__, __LINE__, &t), 0);
  EXPECT_EQ(csDeleteDomain(t, "STANDARD", 1, nullptr), 4);
  EXPECT_EQ(csDeleteDomain(t, "OTHER", 1, &saved), 0);
  if (saved != nullptr) {
    EXPECT_EQ(saved->count, 23);
    for (int32_t i = 0; i < saved->count; ++i)
      names += std::string(saved->entries[i].definition.schedule) + ":" +
               std::to_string(saved->entries[i].definition.priority) + " ";
  }
  EXPECT_EQ(csDeleteDomain(t, "STANDARD", 1, &saved), 4);
  tmAbort(t);
  csFreeSavedSchedules(&saved);
  EXPECT_EQ(names.substr(0, 15), "S01:2 S02:3 S03");
  EXPECT_EQ(names.substr(names.size() - 12), "S22:3 S23:4 ");
  EXPECT_TRUE(Exists("STANDARD", "ONE"));
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) { ASSERT_EQ(csDeleteDomain(t, "STANDARD", 0, nullptr), 0); }));
  EXPECT_FALSE(Exists("STANDARD", "ONE"));
  EXPECT_FALSE(Exists("STANDARD", "TWO"));
  EXPECT_TRUE(Exists("OTHER", "S23"));
  EXPECT_EQ(Associations(), "STANDARD/ONE/11\n");
  EXPECT_EQ(Pending(), "11/STANDARD/ONE\n");
}

// The delete before an administrative schedule is replaced or dropped, in
// its four modes, and the add with the active state it reported.
TEST_F(Distribution, AdministrativeSchedulesKeepTheirLocalActiveState) {
  struct Case {
    const char* name;
    bool active;
    int mode;
    int rc, kept, wasActive;
    const char* message;  // "" none
    bool rowLeft;
  } cases[] = {
      {"LOCALACTIVE", true, 0, 0, 1, 0, "BQX3354W", true},
      {"LOCALIDLE", false, 0, 0, 0, 0, "BQX3356I", false},
      {"MANAGEDACTIVE", true, 1, 0, 0, 1, "", false},
      {"MANAGEDIDLE", false, 1, 0, 0, 0, "", false},
      {"DROPPEDACTIVE", true, 2, 0, 1, 0, "BQX3355W", true},
      {"DROPPEDIDLE", false, 2, 0, 0, 0, "BQX3357I", false},
      {"UNASSIGNEDACTIVE", true, 3, 0, 1, 0, "", true},
      {"UNASSIGNEDIDLE", false, 3, 0, 0, 0, "", false},
      {"BADMODE", true, 7, 4, 0, 0, "Invalid object deletion mode 7", true},
  };
  for (const Case& c : cases)
    ASSERT_EQ(Run(std::string("define schedule ") + c.name + " type=administrative cmd=\"query status\"" +
                  (c.active ? " active=yes" : ""))
                  .rc,
              RC_OK)
        << c.name;
  for (const Case& c : cases) {
    int kept = -1, wasActive = -1, rc = -9;
    std::string said = Said([&] {
      InTransaction([&](tmTxnDesc* t) { rc = csDelAdminScheduleObject(t, c.name, c.mode, &kept, &wasActive); });
    });
    EXPECT_EQ(rc, c.rc) << c.name;
    EXPECT_EQ(kept, c.kept) << c.name;
    EXPECT_EQ(wasActive, c.wasActive) << c.name;
    if (c.message[0] != '\0') {
      EXPECT_TRUE(Contains(said, c.message)) << c.name << "\n" << said;
    }
    for (const char* other : {"3354", "3355", "3356", "3357"}) {
      if (!Contains(c.message, other)) {
        EXPECT_FALSE(Contains(said, other)) << c.name << " " << other << "\n" << said;
      }
    }
    EXPECT_EQ(Exists(cs::kServerCmdDomain, c.name), c.rowLeft) << c.name;
    EXPECT_EQ(Active(c.name), c.active && c.rowLeft) << c.name;
  }
  // The pending row of the replaced active schedule went with it.
  EXPECT_FALSE(Contains(Pending(), "MANAGEDACTIVE"));
  // The refresh adds the received version with the reported active state.
  AdminScheduleDef def = AdminDef("MANAGEDACTIVE", "query process");
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) { ASSERT_EQ(csAddAdminSchedule(t, &def, 1), 0); }));
  EXPECT_TRUE(Active("MANAGEDACTIVE"));
  EXPECT_TRUE(Contains(Pending(), "0/@ServerCmd@/MANAGEDACTIVE"));
  EXPECT_EQ(DefOf(cs::kServerCmdDomain, "MANAGEDACTIVE").objects, std::string("query process"));
  // A name that is not there has nothing to delete.
  int kept = -1, wasActive = -1;
  InTransaction([&](tmTxnDesc* t) { EXPECT_EQ(csDelAdminScheduleObject(t, "NOSUCH", 1, &kept, &wasActive), 0); });
  EXPECT_EQ(kept + wasActive, 0);
  // Administrative schedule names by pattern.
  slist names = nullptr;
  InTransaction([&](tmTxnDesc* t) { ASSERT_EQ(csMatchAdScheds(t, "local*, managed?ctive,dropped*", &names), 0); });
  ASSERT_NE(names, nullptr);
  SortStringList(names);
  std::string listed;
  for (char** n = names; *n != nullptr; ++n) listed += std::string(*n) + " ";
  PK_FREE(names);
  EXPECT_EQ(listed, "DROPPEDACTIVE LOCALACTIVE MANAGEDACTIVE ");
  InTransaction([&](tmTxnDesc* t) {
    EXPECT_EQ(csMatchAdScheds(t, "nothing*", &names), 0);
    EXPECT_EQ(names, nullptr);
    EXPECT_EQ(csMatchAdScheds(t, "", &names), 4);
  });
}

// A received definition is input from another server: each text must end
// inside its field and keep to its limit, each code must be one a
// definition accepts and the start must come before the expiration; else
// the add answers 4 with a diagnostic and writes nothing.
TEST_F(Distribution, ReceivedDefinitionsThatAreNotValidWriteNothing) {
  ScheduleDef good{};
  std::snprintf(good.domain, sizeof good.domain, "%s", "STANDARD");
  std::snprintf(good.schedule, sizeof good.schedule, "%s", "RECEIVED");
  good.priority = 5;
  LocalDate(&good.start);
  good.dayOfWeek = csDayAny;
  good.expiration = DATE_LATEST;
  good.duration = 1;
  good.durationUnits = csTimeHours;
  good.period = 1;
  good.periodUnits = csTimeDays;
  AdminScheduleDef goodAdmin = AdminDef("RECEIVED", "query status");
  using Client = std::function<void(ScheduleDef&)>;
  using Administrative = std::function<void(AdminScheduleDef&)>;
  struct Case {
    const char* what;
    Client client;
    Administrative admin;
  } cases[] = {
      {"domain without terminator", [](ScheduleDef& d) { std::memset(d.domain, 'A', sizeof d.domain); }, nullptr},
      {"schedule name without terminator", [](ScheduleDef& d) { std::memset(d.schedule, 'B', sizeof d.schedule); },
       nullptr},
      {"empty schedule name", [](ScheduleDef& d) { d.schedule[0] = '\0'; }, nullptr},
      {"generated name", [](ScheduleDef& d) { std::snprintf(d.schedule, sizeof d.schedule, "%s", "@12"); }, nullptr},
      {"description without terminator",
       [](ScheduleDef& d) { std::memset(d.description, 'd', sizeof d.description); }, nullptr},
      {"options without terminator", [](ScheduleDef& d) { std::memset(d.options, 'o', sizeof d.options); },
       nullptr},
      {"objects without terminator", [](ScheduleDef& d) { std::memset(d.objects, 'o', sizeof d.objects); },
       nullptr},
      {"priority 0", [](ScheduleDef& d) { d.priority = 0; }, nullptr},
      {"priority 11", [](ScheduleDef& d) { d.priority = 11; }, nullptr},
      {"action 7 on a client", [](ScheduleDef& d) { d.action = cs::kActionAdminCommand; }, nullptr},
      {"action 10", [](ScheduleDef& d) { d.action = 10; }, nullptr},
      {"action -1", [](ScheduleDef& d) { d.action = -1; }, nullptr},
      {"duration in weeks", [](ScheduleDef& d) { d.durationUnits = csTimeWeeks; }, nullptr},
      {"duration unit onetime", [](ScheduleDef& d) { d.durationUnits = csTimeOnce; }, nullptr},
      {"duration unit 9", [](ScheduleDef& d) { d.durationUnits = 9; }, nullptr},
      {"period in minutes", [](ScheduleDef& d) { d.periodUnits = csTimeMinutes; }, nullptr},
      {"period unit indefinite", [](ScheduleDef& d) { d.periodUnits = csTimeIndefinite; }, nullptr},
      {"day 7", [](ScheduleDef& d) { d.dayOfWeek = 7; }, nullptr},
      {"day 102", [](ScheduleDef& d) { d.dayOfWeek = 102; }, nullptr},
      {"duration as long as the period",
       [](ScheduleDef& d) {
         d.durationUnits = csTimeDays;
         d.periodUnits = csTimeDays;
       },
       nullptr},
      {"duration 1000", [](ScheduleDef& d) { d.duration = 1000; }, nullptr},
      {"indefinite duration with a period", [](ScheduleDef& d) { d.durationUnits = csTimeIndefinite; }, nullptr},
      {"no start", [](ScheduleDef& d) { d.start = DATE_NONE; }, nullptr},
      {"start in 1950", [](ScheduleDef& d) { d.start = PackedDate{50, 6, 1, 0, 0, 0}; }, nullptr},
      {"start in month 13", [](ScheduleDef& d) { d.start.mon = 13; }, nullptr},
      {"expiration before the start",
       [](ScheduleDef& d) {
         d.expiration = d.start;
         d.expiration.year = static_cast<uint8_t>(d.start.year - 1);
       },
       nullptr},
      {"expiration at the start", [](ScheduleDef& d) { d.expiration = d.start; }, nullptr},
      {"administrative name without terminator", nullptr,
       [](AdminScheduleDef& d) { std::memset(d.name, 'N', sizeof d.name); }},
      {"command without terminator", nullptr,
       [](AdminScheduleDef& d) { std::memset(d.command, 'c', sizeof d.command); }},
      {"empty command", nullptr, [](AdminScheduleDef& d) { d.command[0] = '\0'; }},
      {"administrative description without terminator", nullptr,
       [](AdminScheduleDef& d) { std::memset(d.description, 'd', sizeof d.description); }},
      {"administrative priority 0", nullptr, [](AdminScheduleDef& d) { d.priority = 0; }},
      {"administrative day -1", nullptr, [](AdminScheduleDef& d) { d.dayOfWeek = -1; }},
      {"administrative period unit 12", nullptr, [](AdminScheduleDef& d) { d.periodUnits = 12; }},
      {"administrative start after the expiration", nullptr,
       [](AdminScheduleDef& d) { d.expiration = PackedDate{100, 1, 1, 0, 0, 0}; }},
  };
  const std::vector<std::string> before = Rows(cs::kSchedulesTable, cs::kScheduleColumns, 2);
  for (const Case& c : cases) {
    int rc = -9;
    std::string said = Said([&] {
      InTransaction([&](tmTxnDesc* t) {
        if (c.client) {
          ScheduleDef d = good;
          c.client(d);
          rc = csAddSchedule(t, &d, nullptr);
        } else {
          AdminScheduleDef d = goodAdmin;
          c.admin(d);
          rc = csAddAdminSchedule(t, &d, 1);
        }
      });
    });
    EXPECT_EQ(rc, 4) << c.what;
    EXPECT_TRUE(Contains(said, "it is not added")) << c.what << "\n" << said;
  }
  EXPECT_EQ(Rows(cs::kSchedulesTable, cs::kScheduleColumns, 2), before);
  EXPECT_EQ(Associations(), "");
  // The definitions the cases start from are accepted.
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
    ASSERT_EQ(csAddSchedule(t, &good, nullptr), 0);
    ASSERT_EQ(csAddAdminSchedule(t, &goodAdmin, 1), 0);
  }));
  EXPECT_TRUE(Exists("STANDARD", "RECEIVED"));
  EXPECT_TRUE(Active("RECEIVED"));
}

// The verb readers bound every offset, length and text, and refuse dates
// that are not dates.
TEST_F(Distribution, MalformedScheduleVerbsAreRefused) {
  ScheduleDef def{};
  std::snprintf(def.domain, sizeof def.domain, "%s", "STANDARD");
  std::snprintf(def.schedule, sizeof def.schedule, "%s", "S");
  LocalDate(&def.start);
  def.expiration = DATE_LATEST;
  unsigned char good[2048];
  int length = smBuildScheduleDef(def, good, sizeof good);
  ASSERT_GT(length, SM_SCHEDULEDEF_FIXED);
  struct Case {
    const char* what;
    int at;
    int value;  // a 16-bit field written over the good verb
  } cases[] = {
      {"domain text beyond the verb", 12, 400},
      {"objects length beyond the verb", 70, 300},
      {"a name longer than its field", 14, 31},
      {"an empty schedule name", 18, 0},
      {"a start month of 13", 26 + 2, 13 << 8},
  };
  for (const Case& c : cases) {
    unsigned char bad[2048];
    std::memcpy(bad, good, sizeof good);
    SetTwo(bad + c.at, static_cast<uint32_t>(c.value));
    ScheduleDef back;
    EXPECT_NE(smReadScheduleDef(bad, length, &back), 0) << c.what;
  }
  ScheduleDef back;
  EXPECT_NE(smReadScheduleDef(good, SM_SCHEDULEDEF_FIXED - 1, &back), 0);
  AdminScheduleDef admin;
  EXPECT_NE(smReadAdminScheduleDef(good, 20, &admin), 0);
  EXPECT_EQ(smReadScheduleDef(good, length, &back), 0);
}

// On the configuration manager the senders read the definitions and end with
// their diagnostic while the configuration session cannot carry them;
// generated client-action schedules are never sent.
TEST_F(Distribution, SendersEndWithTheirDiagnosticWhileNothingCanCarryTheVerbs) {
  ASSERT_EQ(Run("define schedule other nightly").rc, RC_OK);
  ASSERT_EQ(Run("define schedule cleanup type=administrative cmd=\"query status\" active=yes").rc, RC_OK);
  std::vector<ColumnVector> row;
  std::vector<unsigned char> buffer;
  ASSERT_TRUE(Stored("OTHER", "NIGHTLY", &row, &buffer));
  row[1] = Str("@15");
  Insert(cs::kSchedulesTable, row);
  row[0] = Str("STANDARD");
  Insert(cs::kSchedulesTable, row);
  int rc = -9;
  std::string said = Said([&] { rc = csSendScheduleObjects("STANDARD", nullptr); });
  EXPECT_EQ(rc, 0) << said;  // only a generated schedule: nothing to send
  said = Said([&] { rc = csSendScheduleObjects("OTHER", nullptr); });
  EXPECT_EQ(rc, 4);
  EXPECT_TRUE(Contains(said, "Error sending information for schedule NIGHTLY in domain OTHER")) << said;
  said = Said([&] { rc = csSendAdminScheduleObject("CLEANUP", nullptr); });
  EXPECT_EQ(rc, 4);
  EXPECT_TRUE(Contains(said, "Error sending information for administrative schedule CLEANUP")) << said;
  said = Said([&] { rc = csSendAdminScheduleObject("NOSUCH", nullptr); });
  EXPECT_EQ(rc, 4);
  EXPECT_TRUE(Contains(said, "Administrative schedule NOSUCH not found")) << said;
}

}  // namespace
