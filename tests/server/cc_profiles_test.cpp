// Profiles and associations on a server-role database: the configuration
// manager and profile commands as tables of command, return code and
// message; the version and lock rules; the association pairs and what an
// owner's change does to them on a configuration manager and on a managed
// server; the managing profiles of an object; a managed object deleted
// while the caller's transaction holds the universe lock; the SQL views.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iostream>
#include <tuple>
#include <string>
#include <vector>

#include "kernel/date.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "schedule/cs.h"
#include "server/cc.h"
#include "server/cc_int.h"
#include "table/tb.h"
#include "contract/admstart.h"
#include "command/adm_sql.h"
#include "tests/database/db_test_support.h"
#include "tests/support/command_fixture.h"
#include "tests/support/process.h"

namespace {

// A one-byte object name that stands for every object of a kind. In an association it makes the
// match-all row, which Assocs prints as "*".
const char kAll[] = "\x18";

// Runs profile commands and direct catalogue calls against one server-role database. Version and
// Assocs read the tables back in transactions of their own, so a test sees what a command left
// there. SeedManaged turns the server from a possible configuration manager into a managed one,
// and Sql looks at the same rows through the SQL views.
class CcProfiles : public zoztest::CommandFixture {
 protected:
  void SetUp() override {
    SetUpCommands(true);
    // A failed ASSERT inside SetUpCommands returns only from that function, so the failure has to
    // be looked up here before the database is used.
    if (HasFatalFailure()) return;
    // The schedule tables go in before ccInit, inside a committed unit of their own, since
    // OwnersChangesReachTheProfiles defines an administrative schedule.
    ASSERT_TRUE(InTransaction([](tmTxnDesc* t) { ASSERT_EQ(csInstall(t, 0), 0); }));
    ASSERT_EQ(ccInit(), 0);
  }
  void TearDown() override {
    // The order matters: the descriptor still points to the SQL session, so its transaction is
    // cleaned up first, then the session is destroyed, and only then do the commands stop.
    admCleanupTxn(&command_);
    if (sql_ != nullptr) admDestroySQLSession(sql_);
    StopCommands();
    // The profile code keeps its role in process globals. Dropping them here keeps one test's role
    // out of the next test's ccInit.
    cc::TermGlobalsForTest();
    AdmDbFixture::TearDown();
  }

  // One SELECT through an SQL session of the descriptor.
  schedtest::Outcome Sql(const std::string& text) {
    // The session is made at the first SELECT and reused by later ones in the same test; TearDown
    // destroys it. A test without SQL never starts the SQL side.
    if (sql_ == nullptr) {
      EXPECT_EQ(AdmInitSQL(), 0);
      sql_ = admCreateSQLSession(1);
    }
    // Each statement starts with a blank descriptor, so nothing of the previous statement's state
    // carries over; only the session is put back.
    command_ = admCmdDesc{};
    command_.sqlSession = sql_;
    return schedtest::RunCommand(&command_, text, "SERVER_CONSOLE", 1, 0);
  }
  void* sql_ = nullptr;

  // The version of a profile (0 when it does not exist).
  static uint32_t Version(const char* profile, const char* mgr = CC_LOCAL_SERVER) {
    // The flag decides the answer, not the version: a profile that does not exist gives 0, which
    // tests use as proof of deletion. Only the low word is returned, enough for the small versions
    // used here.
    int found = 0;
    HiLo64 v{0, 0};
    InTransaction([&](tmTxnDesc* t) { ASSERT_EQ(ccTestProfileExists(t, mgr, profile, &found, &v), 0); });
    return found ? v.lo : 0;
  }
  // The associations of a profile as "kind:name" in key order ("*" for the
  // match-all row), checked against their index rows.
  static std::vector<std::string> Assocs(const char* profile, const char* mgr = CC_LOCAL_SERVER) {
    std::vector<std::string> out;
    InTransaction([&](tmTxnDesc* t) {
      ProfAssocQueryBlock q{};
      q.configMgr = mgr;
      // The query takes the manager's name with an explicit length and has no profile given, so it
      // walks the associations of all the manager's profiles.
      q.configMgrLength = static_cast<int32_t>(std::strlen(mgr));
      ASSERT_EQ(ccOpenProfAssocQuery(t, &q), 0);
      while (ccGetNextProfAssoc(&q) == 0) {
        // The returned names come with lengths, and strings are built from both. Rows of other
        // profiles are skipped, not taken as the end.
        if (std::string(q.outProfile, q.outProfileLength) != profile) continue;
        std::string name(q.outObject, q.outObjectLength);
        int indexed = 0;
        // The check runs from association to index only: an association without its index row
        // fails here, while an index row without an association goes unnoticed. The audit test
        // looks for that case by name.
        ASSERT_EQ(ccTestProfAssocExists(t, mgr, profile, name.c_str(), q.kind, &indexed), 0);
        EXPECT_EQ(indexed, 1) << name;
        // The number is the CC_KIND value, so script S1 gives "3:S1" and the match-all row for
        // administrators "0:*".
        out.push_back(std::to_string(q.kind) + ":" + (name == kAll ? "*" : name));
      }
      ccCloseProfAssocQuery(&q);
    });
    return out;
  }
  static int InTxn(const std::function<int(tmTxnDesc*)>& body) {
    // Starting at -1 keeps a body that never ran from looking like the success code 0.
    int rc = -1;
    InTransaction([&](tmTxnDesc* t) { rc = body(t); });
    return rc;
  }
  // Makes this server a managed server of CM1 subscribing to PROF with the
  // subscription version given, with the cached associations.
  void SeedManaged(uint32_t subscriptionVersion, const std::vector<std::pair<int, std::string>>& objects) {
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* subs = nullptr;
      ASSERT_EQ(tbOpen(t, CC_SUBSCRIPTIONS_TABLE, &subs), 0);
      // Nine zeroed columns; those not set below stay empty in the inserted row.
      ColumnVector row[9]{};
      row[0] = tbStringColumn("CM1");
      row[1] = tbStringColumn(CC_LOCAL_SERVER);
      row[2] = tbStringColumn("PROF");
      // The 64-bit version is given as a high and a low word. The high word is 0 throughout these
      // tests.
      row[3] = tbInt64Column(0, subscriptionVersion);
      ASSERT_EQ(tbInsert(subs, row), 0);
      // The cached profile, at version 4, has to come before its associations, because defining an
      // association for an unknown profile is answered with 4.
      ASSERT_EQ(ccDefineProfile(t, "CM1", "PROF", nullptr, 0, 4, 0), 0);
      for (const auto& o : objects) ASSERT_EQ(ccDefineProfAssoc(t, "CM1", "PROF", o.first, o.second.c_str()), 0);
    });
    // The role was read into globals before the rows existed. Dropping them and running ccInit
    // again makes the server find the subscription and take the managed role, even when the
    // subscription is at version 0.
    cc::TermGlobalsForTest();
    ASSERT_EQ(ccInit(), 0);
    ASSERT_TRUE(ccIsManagedServer());
  }
};

// The table is one long session, not a set of independent cases: each line relies on what the
// earlier ones left behind. The first "set configmanager on" as JOE must fail so that the next one
// can succeed, and "lock profile p1 10" warns only because "lock profile p1 0" ran just before it.
// Inserting or moving a line can change the answers after it.
TEST_F(CcProfiles, CommandsCheckTheirOperandsAndMapTheResults) {
  // JOE must exist before the table runs, since the cases that name him as the fourth value expect
  // a refusal for lack of authority.
  AddUnprivilegedAdmin();
  // The two sides of the length limit for a profile name: 30 characters are accepted, 31 are
  // refused.
  const std::string name30(30, 'N'), name31(31, 'N');
  // The refresh interval is checked as text as well as by value: 10000 is accepted and 10001
  // refused, but "000010" is refused too although its value is 10.
  RunCases({
      // Neither role yet.
      {"define profile p1", RC_INVALIDUSE, "BQX3000E"},
      {"query profile", RC_SYNTAX, "BQX3007E"},
      {"set configmanager o", RC_SYNTAX, "BQX2020E"},
      {"set configmanager on extra", RC_SYNTAX, "BQX2023E"},
      {"set configmanager", RC_SYNTAX, "BQX2022E"},
      {"set configmanager on", RC_NOAUTH, "BQX2035E", "JOE"},
      {"set configmanager on", RC_OK, "BQX3012I"},
      {"set configmanager on", RC_EXISTS, "BQX3013E"},
      // The refresh interval.
      {"set configrefresh 10000", RC_OK, "BQX3016I"},
      {"set configrefresh 0", RC_OK, "BQX3016I"},
      {"set configrefresh 10001", RC_SYNTAX, "BQX3006E"},
      {"set configrefresh 70000", RC_SYNTAX, "BQX3006E"},
      {"set configrefresh -1", RC_SYNTAX, "BQX3006E"},
      {"set configrefresh 1.5", RC_SYNTAX, "BQX3006E"},
      {"set configrefresh 000010", RC_SYNTAX, "BQX3006E"},
      // Define, update and copy.
      {"define profile " + name30, RC_OK, "BQX3017I"},
      {"define profile " + name31, RC_SYNTAX, "BQX3002E"},
      {"define profile p1 desc=first", RC_OK, "BQX3017I"},
      {"define profile p1", RC_SYNTAX, "BQX3018E"},
      {"define profile p2 p3", RC_SYNTAX, "BQX2023E"},
      {"define profile p2 colour=red", RC_SYNTAX, "BQX2020E"},
      {"define profile p2 desc=" + std::string(256, 'd'), RC_SYNTAX, "BQX3003E"},
      {"define profile p2", RC_NOAUTH, "BQX2035E", "JOE"},
      {"update profile p1", RC_SYNTAX, "BQX2022E"},
      {"update profile p1 description=second", RC_OK, "BQX3019I"},
      {"update profile nosuch desc=x", RC_NOTFOUND, "BQX3020E"},
      {"copy profile p1 p1copy", RC_OK, "BQX3021I"},
      {"copy profile p1 p1copy", RC_EXISTS, "BQX3018E"},
      {"copy profile nosuch other", RC_NOTFOUND, "BQX3020E"},
      {"copy profile p1", RC_SYNTAX, "BQX2022E"},
      // Locks.
      {"lock profile p1 abc", RC_SYNTAX, "BQX3022E"},
      {"lock profile p1 10001", RC_SYNTAX, "BQX3022E"},
      {"lock profile nomatch*", RC_NOTFOUND, "BQX3020E"},
      {"lock profile p1 0", RC_OK, "BQX3023I"},
      {"lock profile p1 10", RC_OK, "BQX3024W"},
      {"delete profile p1", RC_INVALIDUSE, "BQX3028E"},
      {"delete profile p1 force=yes", RC_INVALIDUSE, "BQX3028E"},
      {"delete profile p1 force=maybe", RC_SYNTAX, "BQX2020E"},
      {"unlock profile p1 extra", RC_SYNTAX, "BQX2023E"},
      {"unlock profile p*", RC_OK, "BQX3025I"},
      {"delete profile p1", RC_OK, "BQX3026I"},
      {"delete profile p1", RC_NOTFOUND, "BQX3020E"},
      // Profiles are defined: the role stays.
      {"set configmanager off", RC_INVALIDUSE, "BQX3015E"},
      {"query profile nosuch", RC_NOTFOUND, "BQX2034E"},
      {"query profile " + name31, RC_SYNTAX, "BQX3002E"},
      {"query profile * format=wide", RC_SYNTAX, "BQX2020E"},
  });
  // The copy began at version 1; UNLOCK PROFILE P* raised it once.
  EXPECT_EQ(Version("P1COPY"), 2u);

  // A managed server subscribes to P1COPY: deleting it needs FORCE=YES,
  // and then takes its associations along.
  InTransaction([](tmTxnDesc* t) {
    TableHandle* subs = nullptr;
    ASSERT_EQ(tbOpen(t, CC_SUBSCRIPTIONS_TABLE, &subs), 0);
    ColumnVector row[9]{};
    // Here the local server is the manager and MANAGED1 the subscriber, the reverse of the rows
    // SeedManaged writes.
    row[0] = tbStringColumn(CC_LOCAL_SERVER);
    row[1] = tbStringColumn("MANAGED1");
    row[2] = tbStringColumn("P1COPY");
    row[3] = tbInt64Column(0, 2);
    ASSERT_EQ(tbInsert(subs, row), 0);
    // Gives the profile a row that has to disappear with it. Without this, the final check for no
    // associations would pass for nothing.
    ASSERT_EQ(ccDefineProfAssoc(t, CC_LOCAL_SERVER, "P1COPY", CC_KIND_SCRIPT, "S1"), 0);
  });
  // Without FORCE the answer equals that of FORCE=NO. The last case also shows that both the
  // keyword and its value may be shortened, "f=y" standing for FORCE=YES.
  RunCases({
      {"delete profile p1copy", RC_INVALIDUSE, "BQX3027E"},
      {"delete profile p1copy force=no", RC_INVALIDUSE, "BQX3027E"},
      {"delete profile p1copy f=y", RC_OK, "BQX3026I"},
  });
  EXPECT_TRUE(Assocs("P1COPY").empty());
}

// Traces the version of P1 step by step: define 1, update 2, timed lock 3, lock without a time 4,
// lock with time 0 it is 5. The refused shorter lock leaves it at 5, so a refusal writes nothing.
TEST_F(CcProfiles, VersionsRiseWithEveryChangeAndLocksOnlyLengthen) {
  ASSERT_EQ(Run("set configmanager on").rc, RC_OK);
  ASSERT_EQ(Run("define profile p1").rc, RC_OK);
  EXPECT_EQ(Version("P1"), 1u);
  ASSERT_EQ(Run("update profile p1 desc=x").rc, RC_OK);
  EXPECT_EQ(Version("P1"), 2u);
  ASSERT_EQ(Run("lock profile p1 10").rc, RC_OK);
  EXPECT_EQ(Version("P1"), 3u);
  // Without a time the lock has no end: longer, so it is taken.
  ASSERT_EQ(Run("lock profile p1").rc, RC_OK);
  EXPECT_EQ(Version("P1"), 4u);
  // Time 0 also means no end. It is not shorter than the lock already held, so it is taken and
  // still counts as a change.
  ASSERT_EQ(Run("lock profile p1 0").rc, RC_OK);
  EXPECT_EQ(Version("P1"), 5u);
  // A timed lock is shorter than one without end: refused, nothing changes.
  schedtest::Outcome refused = Run("lock profile p1 10");
  EXPECT_NE(refused.text.find("BQX3024W"), std::string::npos) << refused.text;
  EXPECT_EQ(Version("P1"), 5u);

  // A copy of a locked profile is locked too, at version 1, with its
  // associations at version 1.
  ASSERT_EQ(InTxn([](tmTxnDesc* t) { return ccDefineProfAssoc(t, CC_LOCAL_SERVER, "P1", CC_KIND_SCRIPT, "S1"); }),
            0);
  ASSERT_EQ(Run("copy profile p1 p2").rc, RC_OK);
  // P1 stands at 6 by now, five changes to the profile and one for the association, yet the copy
  // starts its own count at 1.
  EXPECT_EQ(Version("P2"), 1u);
  EXPECT_EQ(Assocs("P2"), std::vector<std::string>{"3:S1"});
  InTransaction([](tmTxnDesc* t) {
    int locked = 0;
    ASSERT_EQ(ccTestProfileLocked(t, "P2", &locked), 0);
    EXPECT_EQ(locked, 1);
  });

  // A timed lock whose time has passed no longer holds: DELETE runs.
  InTransaction([](tmTxnDesc* t) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, CC_PROFILES_TABLE, &h), 0);
    // The end of the lock is written straight into the row, so the test does not have to wait for
    // a lock to run out.
    unsigned char past[6];
    DateToBytes(PackedDate{100, 1, 1, 0, 0, 0}, past);
    ColumnVector row[9]{};
    row[0] = tbStringColumn(CC_LOCAL_SERVER);
    row[1] = tbStringColumn("P2");
    row[4] = tbBytesColumn(past, 6);
    // The first two columns find the row and the last argument names the one column to change,
    // here the lock's end.
    ASSERT_EQ(tbUpdate(h, row, 4), 0);
  });
  // P2 was locked without end as a copy of P1, and a delete of a locked profile is refused, so
  // success here shows that the time was compared and not just the presence of a lock.
  EXPECT_EQ(Run("delete profile p2").rc, RC_OK);
  EXPECT_TRUE(Assocs("P2").empty());
}

// Follows the versions of two profiles through definitions, object changes and deletions. P1 holds
// only the match-all row for administrators at first, P2 that row and an explicit OLD, so the same
// object change takes a different path in each of them.
TEST_F(CcProfiles, AssociationPairsAndMatchAllRows) {
  ASSERT_EQ(Run("set configmanager on").rc, RC_OK);
  ASSERT_EQ(Run("define profile p1").rc, RC_OK);
  ASSERT_EQ(Run("define profile p2").rc, RC_OK);
  // Each call runs in a transaction of its own, so Version, which opens another, sees the rise at
  // once.
  auto define = [&](const char* p, int kind, const char* name) {
    return InTxn([&](tmTxnDesc* t) { return ccDefineProfAssoc(t, CC_LOCAL_SERVER, p, kind, name); });
  };
  auto remove = [&](const char* p, int kind, const char* name) {
    return InTxn([&](tmTxnDesc* t) { return ccDeleteProfAssoc(t, CC_LOCAL_SERVER, p, kind, name); });
  };
  EXPECT_EQ(define("P1", CC_KIND_ADMIN, kAll), 0);
  EXPECT_EQ(define("P2", CC_KIND_ADMIN, kAll), 0);
  EXPECT_EQ(define("P2", CC_KIND_ADMIN, "OLD"), 0);
  // An unknown profile gives 4 and is not created on the way.
  EXPECT_EQ(define("NOSUCH", CC_KIND_ADMIN, "OLD"), 4);
  // Defining one that exists answers 3 and still raises the version.
  EXPECT_EQ(Version("P2"), 3u);
  EXPECT_EQ(define("P2", CC_KIND_ADMIN, "OLD"), 3);
  EXPECT_EQ(Version("P2"), 4u);

  // An added object gets an explicit association in every profile with the
  // match-all row of its kind; the one that has it takes the new version.
  int flag = 0;
  // Operation codes as used here: 0 deleted, 1 updated, 2 added, 3 renamed. NEW reaches both
  // profiles through their match-all rows, which takes P1 from 2 to 3 and P2 from 4 to 5.
  EXPECT_EQ(InTxn([&](tmTxnDesc* t) { return ccChangeObject(t, "NEW", CC_OBJECT_ADMIN, 2, &flag); }), 0);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(Version("P1"), 3u);
  EXPECT_EQ(Version("P2"), 5u);
  EXPECT_EQ(Assocs("P1"), (std::vector<std::string>{"0:*", "0:NEW"}));
  // P2 already names OLD, so no second row appears and only its version rises, to 6. P1 gains its
  // explicit row for OLD and goes to 4.
  EXPECT_EQ(InTxn([&](tmTxnDesc* t) { return ccChangeObject(t, "OLD", CC_OBJECT_ADMIN, 2, &flag); }), 0);
  EXPECT_EQ(Assocs("P2"), (std::vector<std::string>{"0:*", "0:NEW", "0:OLD"}));
  EXPECT_EQ(Version("P2"), 6u);
  // Updated: the versions of the profiles naming it; renamed: the flag.
  EXPECT_EQ(InTxn([&](tmTxnDesc* t) { return ccChangeObject(t, "OLD", CC_OBJECT_ADMIN, 1, &flag); }), 0);
  EXPECT_EQ(Version("P2"), 7u);
  // P1 rises as well, from 4 to 5, because the previous step gave it an explicit row for OLD.
  EXPECT_EQ(Version("P1"), 5u);
  // A rename reports through the flag that profiles are concerned and leaves the versions alone:
  // P2 is still at 7 when the match-all delete below takes it to 8.
  EXPECT_EQ(InTxn([&](tmTxnDesc* t) { return ccChangeObject(t, "OLD", CC_OBJECT_ADMIN, 3, &flag); }), 0);
  EXPECT_EQ(flag, 1);
  // No profile holds domains, so the flag has to be cleared from the 1 the previous call left.
  EXPECT_EQ(InTxn([&](tmTxnDesc* t) { return ccChangeObject(t, "OTHER", CC_OBJECT_DOMAIN, 3, &flag); }), 0);
  EXPECT_EQ(flag, 0);
  // An unknown operation code is answered with 2.
  EXPECT_EQ(InTxn([&](tmTxnDesc* t) { return ccChangeObject(t, "OLD", CC_OBJECT_ADMIN, 9, &flag); }), 2);

  // One name under a match-all row is covered: 15, nothing deleted.
  EXPECT_EQ(remove("P2", CC_KIND_ADMIN, "OLD"), 15);
  EXPECT_EQ(Assocs("P2").size(), 3u);
  // The match-all delete takes every row of the kind, one version up.
  EXPECT_EQ(remove("P2", CC_KIND_ADMIN, kAll), 0);
  EXPECT_TRUE(Assocs("P2").empty());
  EXPECT_EQ(Version("P2"), 8u);
  // The same 15 now means that there is no such row, so the caller cannot tell it from a name
  // covered by a match-all row.
  EXPECT_EQ(remove("P2", CC_KIND_ADMIN, "OLD"), 15);
  // Deleted: its pairs go, the match-all row of the kind stays.
  EXPECT_EQ(InTxn([&](tmTxnDesc* t) { return ccChangeObject(t, "NEW", CC_OBJECT_ADMIN, 0, &flag); }), 0);
  EXPECT_EQ(Assocs("P1"), (std::vector<std::string>{"0:*", "0:OLD"}));
  EXPECT_EQ(Version("P1"), 6u);
}

// Every owner's command on a configuration manager raises the version of
// the profile that holds all objects of its kind and writes the explicit
// association; its delete takes the association away again.
TEST_F(CcProfiles, OwnersChangesReachTheProfiles) {
  ASSERT_EQ(Run("set configmanager on").rc, RC_OK);
  ASSERT_EQ(Run("define profile all").rc, RC_OK);
  // One match-all row per kind, so a change to an object of each of these kinds has to reach the
  // profile ALL.
  for (int kind : {CC_KIND_ADMIN, CC_KIND_DOMAIN, CC_KIND_ADMIN_SCHEDULE, CC_KIND_SCRIPT, CC_KIND_OPTION_SET})
    ASSERT_EQ(InTxn([&](tmTxnDesc* t) { return ccDefineProfAssoc(t, CC_LOCAL_SERVER, "ALL", kind, kAll); }), 0);
  struct Case {
    const char* define;
    // Null when only the definition is checked, as for the schedule.
    const char* remove;
    std::string association;
  };
  const Case cases[] = {
      {"register admin ann secret1", "remove admin ann", "0:ANN"},
      {"define domain dom1", "delete domain dom1", "1:DOM1"},
      {"define script scr1 \"query status\"", "delete script scr1", "3:SCR1"},
      {"define cloptset set1", "delete cloptset set1", "4:SET1"},
      {"define schedule as1 type=administrative cmd=\"query status\"", nullptr, "2:AS1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.define);
    // Read anew in each round, so the expected versions do not depend on the earlier cases.
    uint32_t before = Version("ALL");
    schedtest::Outcome out = Run(c.define);
    ASSERT_EQ(out.rc, RC_OK) << out.text;
    // Exactly one rise: writing the explicit association and noting the object's change count as a
    // single change of the profile.
    EXPECT_EQ(Version("ALL"), before + 1);
    std::vector<std::string> a = Assocs("ALL");
    // A search and not a comparison of the whole list, since the five match-all rows are in it as
    // well.
    EXPECT_NE(std::find(a.begin(), a.end(), c.association), a.end());
    if (c.remove == nullptr) continue;
    out = Run(c.remove);
    ASSERT_EQ(out.rc, RC_OK) << out.text;
    EXPECT_EQ(Version("ALL"), before + 2);
    a = Assocs("ALL");
    EXPECT_EQ(std::find(a.begin(), a.end(), c.association), a.end());
  }
}

TEST_F(CcProfiles, ManagedObjectsAreRefusedAndNamed) {
  // The objects are made with ordinary commands while the server is still unmanaged; the seeding
  // below then puts four of them under a profile. LOCAL1 is left out of PROF on purpose.
  for (const char* define : {"define script scr1 \"query status\"", "define script local1 \"query status\"",
                             "register admin ann secret1", "define domain dom1", "define cloptset set1"})
    ASSERT_EQ(Run(define).rc, RC_OK) << define;
  SeedManaged(3, {{CC_KIND_SCRIPT, "SCR1"},
                  {CC_KIND_ADMIN, "ANN"},
                  {CC_KIND_DOMAIN, "DOM1"},
                  {CC_KIND_OPTION_SET, "SET1"}});
  InTransaction([](tmTxnDesc* t) {
    // Two more profiles name the script, one of them with a subscription
    // still at version 0, which manages nothing yet.
    TableHandle* subs = nullptr;
    ASSERT_EQ(tbOpen(t, CC_SUBSCRIPTIONS_TABLE, &subs), 0);
    // ALPHA, BETA and GAMMA name SCR1 at subscription version 2, so with PROF four profiles manage
    // it. NEW stays at version 0 and is the only one to name LOCAL1.
    for (const char* p : {"ALPHA", "BETA", "GAMMA", "NEW"}) {
      ColumnVector row[9]{};
      row[0] = tbStringColumn("CM1");
      row[1] = tbStringColumn(CC_LOCAL_SERVER);
      row[2] = tbStringColumn(p);
      row[3] = tbInt64Column(0, std::strcmp(p, "NEW") == 0 ? 0 : 2);
      ASSERT_EQ(tbInsert(subs, row), 0);
      ASSERT_EQ(ccDefineProfile(t, "CM1", p, nullptr, 0, 2, 0), 0);
      ASSERT_EQ(ccDefineProfAssoc(t, "CM1", p, CC_KIND_SCRIPT, std::strcmp(p, "NEW") == 0 ? "LOCAL1" : "SCR1"), 0);
    }
  });
  int flag = 0;
  // 16 is the answer for a managed object. LOCAL1 passes since its only profile is at version 0,
  // and ANN passes since she is managed as an administrator, not as a script: name and kind have
  // to match together.
  EXPECT_EQ(InTxn([&](tmTxnDesc* t) { return ccChangeObject(t, "SCR1", CC_OBJECT_SCRIPT, 1, &flag); }), 16);
  EXPECT_EQ(InTxn([&](tmTxnDesc* t) { return ccChangeObject(t, "LOCAL1", CC_OBJECT_SCRIPT, 1, &flag); }), 0);
  EXPECT_EQ(InTxn([&](tmTxnDesc* t) { return ccChangeObject(t, "ANN", CC_OBJECT_SCRIPT, 1, &flag); }), 0);
  // The owners' commands refuse and leave their objects as they were.
  struct Refusal {
    const char* command;
    const char* query;
  };
  // Pairs each refused command with a query that must still find its object. That proves the
  // object exists; that its content is unchanged is checked for the script further down.
  const Refusal refusals[] = {
      {"delete script scr1", "query script scr1"},
      {"update script scr1 \"query session\" line=1", "query script scr1"},
      {"update admin ann contact=other", "query admin ann"},
      {"remove admin ann", "query admin ann"},
      {"update domain dom1 description=other", "query domain dom1"},
      {"delete domain dom1", "query domain dom1"},
      {"update cloptset set1 description=other", "query cloptset set1"},
      {"delete cloptset set1", "query cloptset set1"},
  };
  for (const Refusal& r : refusals) {
    schedtest::Outcome out = Run(r.command);
    EXPECT_EQ(out.rc, RC_INUSE) << r.command << "\n" << out.text;
    EXPECT_EQ(Run(r.query).rc, RC_OK) << r.query;
  }
  EXPECT_EQ(Run("delete script local1").rc, RC_OK);
  schedtest::Outcome still = Run("query script scr1 format=lines");
  EXPECT_NE(still.text.find("query status"), std::string::npos) << still.text;

  // The managing profiles, and in 12 bytes as many as fit and the marker.
  char text[12];
  slist list = nullptr;
  EXPECT_EQ(InTxn([&](tmTxnDesc* t) {
              return ccGetObjectProfile(t, "SCR1", 4, CC_KIND_SCRIPT, &list, sizeof text, text);
            }),
            0);
  ASSERT_NE(list, nullptr);
  std::vector<std::string> names;
  // The list ends with a null pointer. It belongs to the caller, who frees it with PK_FREE after
  // copying the names.
  for (int i = 0; list[i] != nullptr; ++i) names.emplace_back(list[i]);
  PK_FREE(list);
  // Sorted by name and not by time of definition: PROF was written first and comes last.
  EXPECT_EQ(names, (std::vector<std::string>{"ALPHA", "BETA", "GAMMA", "PROF"}));
  EXPECT_STREQ(text, "ALP**more**");
  // All four names and their commas need 21 characters, so nothing is cut here. The list argument
  // may be null when only the text is wanted.
  char wide[64];
  EXPECT_EQ(InTxn([&](tmTxnDesc* t) {
              return ccGetObjectProfile(t, "SCR1", 4, CC_KIND_SCRIPT, nullptr, sizeof wide, wide);
            }),
            0);
  EXPECT_STREQ(wide, "ALPHA,BETA,GAMMA,PROF");
  EXPECT_EQ(InTxn([&](tmTxnDesc* t) {
              // 4 tells that no profile manages the object, the same view of the version 0
              // subscription that ccChangeObject takes.
              return ccGetObjectProfile(t, "LOCAL1", 6, CC_KIND_SCRIPT, nullptr, sizeof wide, wide);
            }),
            4);
}

// A managed object whose profile no longer comes is deleted through its
// owner in a transaction of its own while the caller's transaction holds
// the universe lock in X mode: the delete completes and commits apart.
TEST_F(CcProfiles, DeletingAnObjectUnderTheCallersUniverseLockCompletes) {
  ASSERT_EQ(Run("define script scr1 \"query status\"").rc, RC_OK);
  ASSERT_EQ(Run("define cloptset set1").rc, RC_OK);
  SeedManaged(0, {{CC_KIND_SCRIPT, "SCR1"}, {CC_KIND_OPTION_SET, "SET1"}});
  // Starts at -1, so the 0 expected below must have been written by the call.
  int notDeleted = -1;
  InTransaction([&](tmTxnDesc* t) {
    // The exclusive lock is held for the rest of this transaction. A delete that needed the same
    // lock in its own transaction would wait for its own caller and never end.
    ASSERT_EQ(cc::LockUniverse(t, xLock), 0);
    EXPECT_EQ(DeleteObject(t, "SCR1", CC_KIND_SCRIPT, 2, nullptr, &notDeleted), 0);
    EXPECT_EQ(notDeleted, 0);
    // SCR1 is already gone, so this call has the option set left to delete.
    EXPECT_EQ(CcDeleteAllObjects(t, "PROF", nullptr), 0);
  });
  EXPECT_EQ(Run("query script scr1").rc, RC_NOTFOUND);
  EXPECT_EQ(Run("query cloptset set1").rc, RC_NOTFOUND);
}

TEST_F(CcProfiles, TheViewsListWhatTheQueryShows) {
  // Gives the server a name that can be told from the internal local one, so the output shows
  // which of the two is printed.
  ASSERT_EQ(Run("set servername cmgr").rc, RC_OK);
  ASSERT_EQ(Run("set configmanager on").rc, RC_OK);
  ASSERT_EQ(Run("define profile p1 desc=\"Night shift\"").rc, RC_OK);
  ASSERT_EQ(Run("lock profile p1 0").rc, RC_OK);
  // S2 is written before S1, so an output with S1 first shows key order and not the order of
  // insertion. ANN is defined beside the match-all row to show that it stays hidden.
  ASSERT_EQ(InTxn([](tmTxnDesc* t) {
              int rc = ccDefineProfAssoc(t, CC_LOCAL_SERVER, "P1", CC_KIND_ADMIN, kAll);
              if (rc == 0) rc = ccDefineProfAssoc(t, CC_LOCAL_SERVER, "P1", CC_KIND_ADMIN, "ANN");
              if (rc == 0) rc = ccDefineProfAssoc(t, CC_LOCAL_SERVER, "P1", CC_KIND_SCRIPT, "S2");
              if (rc == 0) rc = ccDefineProfAssoc(t, CC_LOCAL_SERVER, "P1", CC_KIND_SCRIPT, "S1");
              return rc;
            }),
            0);
  schedtest::Outcome standard = Run("query profile");
  ASSERT_EQ(standard.rc, RC_OK) << standard.text;
  // DEFAULT_PROFILE is listed though no command here defined it: it comes with the configuration
  // manager role. The text is compared as a whole, so column widths and blanks count.
  EXPECT_EQ(standard.text,
      "Configuration       Profile name        Locked?\n"
      "manager\n"
      "---------------     ---------------     -------\n"
      "CMGR                DEFAULT_PROFILE       No\n"
      "CMGR                P1                    Yes\n");
  schedtest::Outcome detailed = Run("query profile p1 format=detailed");
  ASSERT_EQ(detailed.rc, RC_OK) << detailed.text;
  // The match-all row stands for the administrators; its names are not
  // listed.
  EXPECT_EQ(detailed.text,
      "Configuration       Profile name        Locked?     Description              Administrators      Policy domains      Administrative      Server command      Client option sets            Managed servers     Server groups\n"
      "manager                                                                                                              schedules           scripts\n"
      "---------------     ---------------     -------     --------------------     ---------------     ---------------     ---------------     ---------------     -------------------------     ---------------     ---------------\n"
      "CMGR                P1                    Yes       Night shift              ** all objects                                              S1 S2\n"
      "                                                                              **\n");

  schedtest::Outcome profiles = Sql("select config_manager, profile_name, locked, description from profiles");
  ASSERT_EQ(profiles.rc, RC_OK) << profiles.text;
  EXPECT_NE(profiles.text.find("CMGR                   P1                                    YES     Night shift"),
            std::string::npos)
      << profiles.text;
  // The rows are stored under the internal local name, and the view has to replace it with the
  // server's own name.
  EXPECT_EQ(profiles.text.find(CC_LOCAL_SERVER), std::string::npos) << profiles.text;
  EXPECT_NE(profiles.text.find("DEFAULT_PROFILE"), std::string::npos) << profiles.text;
  EXPECT_NE(profiles.text.find("Night shift"), std::string::npos) << profiles.text;
  schedtest::Outcome assocs =
      Sql("select profile_name, assoc_object, object_name from prof_associations where profile_name='P1'");
  ASSERT_EQ(assocs.rc, RC_OK) << assocs.text;
  EXPECT_NE(assocs.text.find("** ALL OBJECTS **"), std::string::npos) << assocs.text;
  // The explicit row for ANN exists in the table, but the view leaves out names covered by a
  // match-all row, as the query does.
  EXPECT_EQ(assocs.text.find("ANN"), std::string::npos) << assocs.text;
  EXPECT_NE(assocs.text.find("SCRIPT"), std::string::npos) << assocs.text;
  EXPECT_LT(assocs.text.find("S1"), assocs.text.find("S2")) << assocs.text;
}

// ---------------------------------------------------------------------------
// The audit
// ---------------------------------------------------------------------------

class CcAudit : public CcProfiles {
 protected:
  struct Result {
    int rc;
    std::string out;
  };
  // By default the audit only reports, with the server down. Repair, running server and cancel are
  // chosen separately.
  Result Audit(bool fix, bool online = false, bool cancel = false) {
    AuditControl control{};
    control.fix = fix ? 1 : 0;
    control.online = online ? 1 : 0;
    // The stop flag is set before the audit starts, so a cancelled run ends at the first point
    // where the audit looks at it.
    control.stop.store(cancel ? 1 : 0);
    Result r{-1, ""};
    r.out = dbtest::ConsoleDuring([&] { r.rc = ccAudit("AUDITDB", 0, &control); });
    return r;
  }
  // With a column number the row must exist: its key columns find it and only that column is
  // written. Without one, the whole row is inserted.
  static void Write(const char* table, std::vector<ColumnVector> row, int column = -1) {
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, table, &h), 0);
      if (column < 0) ASSERT_EQ(tbInsert(h, row.data()), 0);
      else ASSERT_EQ(tbUpdate(h, row.data(), column), 0);
    });
  }
  static void Remove(const char* table, std::vector<ColumnVector> key) {
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, table, &h), 0);
      ASSERT_EQ(tbDelete(h, key.data(), nullptr, 0), 0);
    });
  }
  // A row with the global key and a single further column, enough for an update of that column. As
  // a key for Remove, the key column is what identifies the row.
  static std::vector<ColumnVector> Global(int column, ColumnVector value) {
    std::vector<ColumnVector> row(9);
    row[0] = tbStringColumn(CC_GLOBAL_KEY);
    row[column] = value;
    return row;
  }
  // The CCGAKEY row's state, interval and last refresh bytes; state -1
  // when there is no row.
  static std::tuple<int, int, std::string> GlobalRow() {
    std::tuple<int, int, std::string> out{-1, -1, ""};
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, CC_ATTRIBUTES_TABLE, &h), 0);
      ColumnVector row[9]{};
      row[0] = tbStringColumn(CC_GLOBAL_KEY);
      char buffer[512];
      // A failed fetch leaves the preset -1 values in place, which callers read as no row.
      if (tbFetch(h, row, buffer, sizeof buffer) != 0) return;
      // The values are copied out within the transaction, while the local buffer the row was
      // fetched into still exists.
      out = {tbIntColumn(row[1], -1), tbIntColumn(row[2], -1), cc::Text(row[3])};
    });
    return out;
  }
  // The stored kind is one higher than the CC_KIND value: scripts are 4 in the table and 3 in the
  // calls, domains 2 and 1.
  static std::vector<ColumnVector> Assoc(const char* mgr, const char* profile, int stored, const char* name,
                                         uint32_t version) {
    std::vector<ColumnVector> row(9);
    row[0] = tbStringColumn(mgr);
    row[1] = tbStringColumn(profile);
    row[2] = tbInt16Column(stored);
    row[3] = tbStringColumn(name);
    row[4] = tbInt64Column(0, version);
    return row;
  }
  // The same facts as an association with the object's name ahead of the profile, so profiles can
  // be found by object. A sound catalogue has one such row for each association.
  static std::vector<ColumnVector> Index(const char* mgr, const char* name, int stored, const char* profile) {
    std::vector<ColumnVector> row(4);
    row[0] = tbStringColumn(mgr);
    row[1] = tbStringColumn(name);
    row[2] = tbInt16Column(stored);
    row[3] = tbStringColumn(profile);
    return row;
  }
  static std::vector<ColumnVector> Subscription(const char* mgr, const char* profile, uint32_t version) {
    std::vector<ColumnVector> row(9);
    row[0] = tbStringColumn(mgr);
    row[1] = tbStringColumn(CC_LOCAL_SERVER);
    row[2] = tbStringColumn(profile);
    row[3] = tbInt64Column(0, version);
    return row;
  }
  static bool Has(const std::string& out, const char* message) { return out.find(message) != std::string::npos; }
};

TEST_F(CcAudit, TheGlobalRowIsCheckedAndRepaired) {
  // Missing, check only: reported, nothing written, the audit goes on.
  Remove(CC_ATTRIBUTES_TABLE, Global(1, tbInt16Column(0)));
  Result r = Audit(false);
  EXPECT_EQ(r.rc, 0);
  EXPECT_TRUE(Has(r.out, "BQX3470I")) << r.out;
  EXPECT_TRUE(Has(r.out, "BQX3471W")) << r.out;
  // The check-only run must not have written the row it reported.
  EXPECT_EQ(std::get<0>(GlobalRow()), -1);
  // With fixing, on a server that owns profiles: state 1, 60, no date.
  InTransaction([](tmTxnDesc* t) { ASSERT_EQ(ccDefineProfile(t, CC_LOCAL_SERVER, "P1", nullptr, 0, 1, 0), 0); });
  r = Audit(true);
  EXPECT_TRUE(Has(r.out, "BQX3472W")) << r.out;
  // The state comes out as 1 because the server owns a profile; the interval is 60 minutes and the
  // six date bytes are zero, meaning no refresh yet.
  EXPECT_EQ(GlobalRow(), std::make_tuple(1, 60, std::string(6, '\0')));

  struct Case {
    const char* what;
    ColumnVector value;
    // Position in the global row: 1 is the state, 2 the interval, 3 the last refresh.
    int column;
    bool reported;
    int interval;  // after the repair
  };
  unsigned char future[6];
  PackedDate now;
  LocalDate(&now);
  // One minute ahead of the clock, just enough to count as a refresh in the future. It is taken
  // once, so the cases have to reach it within that minute.
  DateToBytes(IncrMins(now, 1), future);
  const Case cases[] = {
      {"interval 10000", tbInt32Column(10000), 2, false, 10000},
      {"interval 10001", tbInt32Column(10001), 2, true, 60},
      {"refresh a minute ahead", tbBytesColumn(future, 6), 3, true, 60},
      {"state 7", tbInt16Column(7), 1, true, 60},
  };
  // Sets the interval to the highest allowed value, so the first case starts from a valid row that
  // the audit must leave as it is.
  Write(CC_ATTRIBUTES_TABLE, Global(2, tbInt32Column(10000)), 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.column == 2) Write(CC_ATTRIBUTES_TABLE, Global(2, c.value), 2);
    else Write(CC_ATTRIBUTES_TABLE, Global(c.column, c.value), c.column);
    // Repairs as on a running server, so the server's own record in memory has to follow the row;
    // the status check after the loop relies on it.
    r = Audit(true, true);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(Has(r.out, "BQX3474W"), c.reported) << r.out;
    auto row = GlobalRow();
    // Even the invalid state 7 ends as 1, since the profile P1 still exists.
    EXPECT_EQ(std::get<0>(row), 1);
    EXPECT_EQ(std::get<1>(row), c.interval);
    EXPECT_EQ(std::get<2>(row), std::string(6, '\0'));
  }
  // The running server's record took the repaired row.
  int32_t minutes = 0;
  int configMgr = 0;
  ccGetStatusInfo(&configMgr, nullptr, &minutes, nullptr);
  EXPECT_EQ(configMgr, 1);
  EXPECT_EQ(minutes, 60);
}

TEST_F(CcAudit, ProfilesAssociationsAndSubscriptionsAreChecked) {
  ASSERT_EQ(Run("define domain dom1").rc, RC_OK);
  ASSERT_EQ(Run("define domain dom2").rc, RC_OK);
  ASSERT_EQ(Run("set configmanager on").rc, RC_OK);
  ASSERT_EQ(Run("define profile p1").rc, RC_OK);
  InTransaction([](tmTxnDesc* t) {
    ASSERT_EQ(ccDefineProfAssoc(t, CC_LOCAL_SERVER, "P1", CC_KIND_DOMAIN, kAll), 0);
    ASSERT_EQ(ccDefineProfAssoc(t, CC_LOCAL_SERVER, "P1", CC_KIND_DOMAIN, "DOM1"), 0);
  });
  // Taken before the seeding: define and two associations make it 3.
  const uint32_t version = Version("P1");
  // Seeded problems, one of each.
  Write(CC_ASSOCIATIONS_TABLE, Assoc(CC_LOCAL_SERVER, "P1", 1, "SERVER_CONSOLE", 1));
  // The index row is written too, so the only thing wrong with this association is the name it
  // holds.
  Write(CC_OBJECT_NAMES_TABLE, Index(CC_LOCAL_SERVER, "SERVER_CONSOLE", 1, "P1"));
  Write(CC_ASSOCIATIONS_TABLE, Assoc(CC_LOCAL_SERVER, "P1", 8, "ODD", 1));
  Write(CC_ASSOCIATIONS_TABLE, Assoc(CC_LOCAL_SERVER, "P1", 4, "NOSCRIPT", 1));
  // Puts the association at version 5 while its profile is at 3, newer than the profile it belongs
  // to.
  Write(CC_ASSOCIATIONS_TABLE, Assoc(CC_LOCAL_SERVER, "P1", 2, "DOM1", version + 2), 4);
  Write(CC_ASSOCIATIONS_TABLE, Assoc(CC_LOCAL_SERVER, "GONE", 4, "S", 1));
  // An index row with no association behind it, the case Assocs cannot see.
  Write(CC_OBJECT_NAMES_TABLE, Index(CC_LOCAL_SERVER, "ORPHAN", 4, "P1"));
  // The opposite case: the association of DOM1 stays and loses its index row.
  Remove(CC_OBJECT_NAMES_TABLE, Index(CC_LOCAL_SERVER, "DOM1", 2, "P1"));
  // DOM2 has no association under the match-all row.
  // Subscriptions: version 0 never reported; a missing cached profile is;
  // two managers are named.
  Write(CC_SUBSCRIPTIONS_TABLE, Subscription("CM1", "NEW", 0));
  Write(CC_SUBSCRIPTIONS_TABLE, Subscription("CM1", "LOST", 4));
  Write(CC_SUBSCRIPTIONS_TABLE, Subscription("CM2", "OTHER", 0));
  // A cached profile of a manager this server does not subscribe to.
  InTransaction([](tmTxnDesc* t) { ASSERT_EQ(ccDefineProfile(t, "CM9", "STALE", nullptr, 0, 3, 0), 0); });

  Result check = Audit(false);
  EXPECT_EQ(check.rc, 0) << check.out;
  // In this group the odd numbers report a problem that was only found, the even ones a repair.
  // BQX3485W, about the two managers, appears in both modes.
  for (const char* m : {"BQX3475W", "BQX3477W", "BQX3479W", "BQX3481W", "BQX3483W", "BQX3485W"})
    EXPECT_TRUE(Has(check.out, m)) << m << "\n" << check.out;
  for (const char* m : {"BQX3476W", "BQX3478W", "BQX3480W", "BQX3482W", "BQX3484W"})
    EXPECT_FALSE(Has(check.out, m)) << m << "\n" << check.out;
  // Two managers give one message, not one for each subscription.
  EXPECT_EQ(zoztest::Occurrences(check.out, "BQX3485W"), 1);
  EXPECT_EQ(Version("STALE", "CM9"), 3u) << "nothing repaired";

  Result fixed = Audit(true);
  EXPECT_EQ(fixed.rc, 0) << fixed.out;
  for (const char* m : {"BQX3476W", "BQX3478W", "BQX3480W", "BQX3482W", "BQX3484W", "BQX3485W"})
    EXPECT_TRUE(Has(fixed.out, m)) << m << "\n" << fixed.out;
  EXPECT_EQ(Version("STALE", "CM9"), 0u);
  // What is left is the match-all row and one explicit row for each existing domain. STANDARD is
  // there without having been defined by this test. The odd kind, the unknown script and the
  // console's row are gone.
  EXPECT_EQ(Assocs("P1"), (std::vector<std::string>{"1:*", "1:DOM1", "1:DOM2", "1:STANDARD"}));
  // The profile has caught up at least with the version the association of DOM1 carried.
  EXPECT_GE(Version("P1"), version + 2);
  EXPECT_TRUE(Assocs("GONE").empty());
  InTransaction([](tmTxnDesc* t) {
    int found = 0;
    ASSERT_EQ(ccTestProfAssocExists(t, CC_LOCAL_SERVER, "P1", "ORPHAN", CC_KIND_SCRIPT, &found), 0);
    EXPECT_EQ(found, 0);
    // Preset to 9, so the 0 checked below must come from the row.
    HiLo64 v{9, 9};
    ASSERT_EQ(cc::TestSubscription(t, "CM1", CC_LOCAL_SERVER, "LOST", sLock, &found, &v), 0);
    // The subscription to LOST is kept and only its version goes from 4 back to 0, the value of a
    // subscription that has not received its profile.
    EXPECT_EQ(found, 1);
    EXPECT_EQ(v.lo, 0u);
  });
  // A clean catalogue audits clean.
  Result again = Audit(true);
  // A second repair run has nothing left to do. BQX3485W is not in the list because both managers
  // are still subscribed to.
  for (const char* m : {"BQX3476W", "BQX3478W", "BQX3480W", "BQX3482W", "BQX3484W"})
    EXPECT_FALSE(Has(again.out, m)) << m << "\n" << again.out;
}

TEST_F(CcAudit, ACancelStopsAfterTheStepAndAServerOwningProfilesWithTheStateOffLosesThem) {
  ASSERT_EQ(Run("set configmanager on").rc, RC_OK);
  // Turns the state off behind the server's back while DEFAULT_PROFILE is still in the table.
  Write(CC_ATTRIBUTES_TABLE, Global(1, tbInt16Column(0)), 1);
  Result cancelled = Audit(true, false, true);
  // A cancelled audit still returns 0, so its output and the tables have to show how far it came.
  EXPECT_EQ(cancelled.rc, 0);
  EXPECT_FALSE(Has(cancelled.out, "BQX3476W")) << "the profile step did not run\n" << cancelled.out;
  EXPECT_NE(Version("DEFAULT_PROFILE"), 0u);
  Result fixed = Audit(true);
  EXPECT_TRUE(Has(fixed.out, "BQX3476W")) << fixed.out;
  // An explicit state of 0 wins over the profiles, which are deleted. With no global row, or with
  // state 7, the earlier test shows the profiles winning and the state becoming 1.
  EXPECT_EQ(Version("DEFAULT_PROFILE"), 0u);
  EXPECT_TRUE(Assocs("DEFAULT_PROFILE").empty());
}

}  // namespace
