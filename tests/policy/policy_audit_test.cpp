// The policy audit on a real database: the installed policy damaged one way
// per case, audited without and with FIX (and DETAIL where it matters), the
// messages it gives and the rows it leaves, and a second audit after FIX.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "kernel/out.h"
#include "kernel/proc.h"
#include "kernel/tr.h"
#include "policy/pm.h"
#include "policy/pm_int.h"
#include "contract/admstart.h"
#include "tests/command/adm_db_fixture.h"
#include "tests/policy/policy_db_fixture.h"
#include "tests/support/process.h"
#include "tests/support/server_role.h"
#include "tests/kernel/out_test_support.h"

namespace {

using localdb::Int32;
using localdb::Str;

// The inherited helpers are made public here because the damage and check functions of the case
// table are lambdas outside the class.
class PolicyAudit : public pmtest::PolicyDbFixture {
 public:
  using admtest::AdmDbFixture::Fetch;
  using admtest::AdmDbFixture::Insert;
  using localdb::LocalDbFixture::InTransaction;
  // With tablesOnly set to 1 the tables exist but hold no domain, which the test of an audit
  // without domains needs.
  static void Install(int tablesOnly = 0) { InstallPolicy(tablesOnly); }

  struct Result {
    int rc = -1;
    // A set, so a message given for several rows counts once and the order of messages is not
    // compared.
    std::set<int> messages;  // the numbers of the BQX messages it gave
    std::string console;
  };
  // Runs one audit in this process and collects its message numbers from the text it printed. The
  // transaction of a caller is not involved, so damage must be committed before the call.
  Result Run(bool fix, bool detail = false) {
    AuditControl control{};
    control.fix = fix ? 1 : 0;
    control.detail = detail ? 1 : 0;
      // The messages go to the console of the database tests, or to standard
    // output when an earlier test of this process gave the console back.
    size_t shared = dbtest::Console::Get().mark();
    Result r;
    std::string out = outtest::CaptureStdout([&] { r.rc = pmAudit("AUDITDB", 0, &control); });
    // Both sources are joined, so the number search works whichever of them received the messages.
    r.console = dbtest::Console::Get().since(shared) + out;
    // Four digits and a capital letter must follow the prefix: "BQX4075I" gives 4075.
    std::regex number("BQX([0-9]{4})[A-Z]");
    for (std::sregex_iterator it(r.console.begin(), r.console.end(), number), end; it != end; ++it)
      r.messages.insert(std::stoi((*it)[1]));
    return r;
  }

  // Rows of a table with the given first column texts.
  static int Count(const char* table, int columns, std::function<bool(const ColumnVector*)> match) {
    // Reads the table from end to end, since the search has no bounds, and counts the rows the
    // predicate accepts. A failed ASSERT leaves the lambda only, and the count found so far is
    // still returned. The buffer is reused for each row, so a predicate must not keep pointers
    // into it.
    int n = 0;
    InTransaction([&](tmTxnDesc* tid) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(tid, table, &h), 0);
      ASSERT_EQ(tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0), 0);
      unsigned char buffer[TB_ROW_BUFFER_SIZE];
      std::vector<ColumnVector> row(static_cast<size_t>(columns));
      while (tbFetchNext(h, row.data(), buffer, sizeof buffer) == 0) n += match(row.data()) ? 1 : 0;
    });
    return n;
  }
  // The value field of a string column is its length; the text is not read up to a terminator.
  // Other column types give "<null>", which matches none of the names looked for.
  static std::string Text(const ColumnVector& c) {
    return c.type == TB_COL_STRING ? std::string(static_cast<const char*>(c.pointer), c.value) : "<null>";
  }
  // Deletes the row of `key` and inserts it changed by `change`.
  static void Change(const char* table, int columns, std::vector<ColumnVector> key,
                     std::function<void(std::vector<ColumnVector>&)> change) {
    // Delete and insert share one transaction. The delete gives the complete old row back through
    // the row and buffer, so the change function sets just the damaged column and the insert
    // carries the rest. The buffer has to outlive the insert because the row's texts may lie in
    // it.
    InTransaction([&](tmTxnDesc* tid) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(tid, table, &h), 0);
      std::vector<ColumnVector> row(static_cast<size_t>(columns));
      // The key fills the leading columns; the rest start out empty until the delete has filled
      // them.
      for (size_t i = 0; i < key.size(); ++i) row[i] = key[i];
      unsigned char buffer[TB_ROW_BUFFER_SIZE];
      ASSERT_EQ(tbDelete(h, row.data(), buffer, sizeof buffer), 0) << table;
      change(row);
      ASSERT_EQ(tbInsert(h, row.data()), 0) << table;
    });
  }

};

// Message 4075 announces the audit and comes in every completed run here, so each expected set
// below contains it. The run with FIX shows that a consistent policy draws no repair messages
// either.
TEST_F(PolicyAudit, ACleanDatabaseGivesTheBeginningAlone) {
  Install();
  Result r = Run(false);
  EXPECT_EQ(r.rc, 0) << r.console;
  EXPECT_EQ(r.messages, std::set<int>{4075}) << r.console;
  r = Run(true);
  EXPECT_EQ(r.messages, std::set<int>{4075}) << r.console;
}

// One damaged database per case: the messages without FIX, with FIX, and
// those a second audit still gives after FIX.
struct AuditCase {
  const char* what;
  std::function<void()> damage;
  // The expected numbers of three audits in a row on one database: without FIX, with FIX, and
  // without FIX again. Whatever remains in the last set besides 4075 is damage FIX does not
  // remove.
  std::set<int> plain, fixed, after;
  // Called between the FIX run and the last audit, while the tables show the repair.
  std::function<void()> check;  // the repair as the tables show it
  bool detail = false;
};

// GoogleTest finds this overload by the argument's namespace and prints the case's description in
// place of its raw bytes.
void PrintTo(const AuditCase& c, std::ostream* os) { *os << c.what; }

// Builds the table when the tests are registered, before a database exists. Damage and check are
// therefore stored as functions and called from the test body after Install.
std::vector<AuditCase> AuditCases() {
  return {
      {"class name counted 3 times, carried twice",
       [] { PolicyAudit::Change(pm::kClassIds, 3, std::vector<ColumnVector>{Str("STANDARD")}, [](auto& r) { r[2] = Int32(3); }); },
       {4075, 4122}, {4075, 4123}, {4075},
       [] {
         // The count must return to 2: the class stands once in the set STANDARD and once in its
         // ACTIVE copy.
         EXPECT_EQ(PolicyAudit::Count(pm::kClassIds, 3, [](const ColumnVector* r) {
                     return PolicyAudit::Text(r[0]) == "STANDARD" && tbIntColumn(r[2], 0) == 2;
                   }), 1);
       }},
      {"class id 30 above the mark 24",
       [] {
         // The row has a use count of 0 and no class carries the name, so the count is right and
         // the id is the sole fault. With the mark at 24, id 30 lies beyond what was handed out;
         // the repair puts the mark at 32, above it.
         PolicyAudit::Insert(pm::kClassIds, {Str("UNUSED30"), Int32(30), Int32(0)});
         PolicyAudit::Change(pm::kAttributes, 7, {Str("PMGAKEY")}, [](auto& r) { r[1] = Int32(24); });
       },
       {4075, 4128}, {4075, 4129}, {4075},
       [] {
         EXPECT_EQ(PolicyAudit::Count(pm::kAttributes, 7, [](const ColumnVector* r) { return tbIntColumn(r[1], 0) == 32; }), 1);
       }},
      {"membership of a node that does not exist",
       [] { PolicyAudit::Insert(pm::kMembers, {Int32(999), Str("STANDARD")}); },
       {4075, 4086, 4076}, {4075, 4087}, {4075},
       [] { EXPECT_EQ(PolicyAudit::Count(pm::kMembers, 2, [](const ColumnVector*) { return true; }), 0); }},
      {"class whose set and domain are missing",
       [] {
         // Only the key and the id are filled, and neither NEWSET nor NEWDOM has a row of its own.
         // FIX has to create both parents, the domain with retentions of 30 and 365 days.
         std::vector<ColumnVector> row(15);
         row[0] = Str("NEWDOM");
         row[1] = Str("NEWSET");
         row[2] = Str("MCX");
         row[3] = Int32(77);
         PolicyAudit::Insert(pm::kClasses, row);
       },
       {4075, 4115, 4117}, {4075, 4116, 4118, 4094}, {4075},
       [] {
         EXPECT_EQ(PolicyAudit::Count(pm::kSets, 11, [](const ColumnVector* r) { return PolicyAudit::Text(r[1]) == "NEWSET"; }), 1);
         EXPECT_EQ(PolicyAudit::Count(pm::kDomains, 17, [](const ColumnVector* r) {
                     return PolicyAudit::Text(r[0]) == "NEWDOM" && tbIntColumn(r[9], 0) == 30 && tbIntColumn(r[10], 0) == 365;
                   }), 1);
       }},
      {"the active set lost its default class",
       [] { PolicyAudit::Change(pm::kSets, 11, {Str("STANDARD"), Str("ACTIVE")}, [](auto& r) { r[3] = Str("GONE"); }); },
       {4075, 4088, 4090, 4078}, {4075, 4089, 4090, 4079}, {4075, 4090},
       [] {
         // Columns 3 and 8 hold the activated set's name and the activation date. FIX clears both,
         // so the domain looks as it did before an activation, while 4090 is still reported by the
         // second audit.
         EXPECT_EQ(PolicyAudit::Count(pm::kDomains, 17, [](const ColumnVector* r) {
                     return PolicyAudit::Text(r[0]) == "STANDARD" && r[3].type == TB_COL_NULL && r[8].type == TB_COL_NULL;
                   }), 1);
       }},
      {"a backup copy group named OTHER beside STANDARD",
       [] {
         std::vector<ColumnVector> row;
         std::vector<unsigned char> buffer;
         // The real STANDARD row is copied, so the new row differs from it in the group name
         // alone. The buffer is kept alongside because the row's texts may point into it.
         ASSERT_TRUE(PolicyAudit::Fetch(pm::kGroups,
                           {Str("STANDARD"), Str("STANDARD"), Str("STANDARD"), admtest::Int16(1), Str("STANDARD")}, 22,
                           &row, &buffer));
         row[4] = Str("OTHER");
         PolicyAudit::Insert(pm::kGroups, row);
       },
       {4075, 4099}, {4075, 4099, 4101}, {4075},
       [] { EXPECT_EQ(PolicyAudit::Count(pm::kGroups, 22, [](const ColumnVector* r) { return PolicyAudit::Text(r[4]) == "OTHER"; }), 0); }},
      {"an archive copy group named OTHER alone",
       [] {
         // Here STANDARD is replaced, not joined by a second group, so the class has no archive
         // group of the right name left. FIX renames the row in this case, where the previous case
         // deletes the extra one.
         PolicyAudit::InTransaction([](tmTxnDesc* tid) {
           TableHandle* h = nullptr;
           ASSERT_EQ(tbOpen(tid, pm::kGroups, &h), 0);
           std::vector<ColumnVector> r(22);
           r[0] = Str("STANDARD");
           r[1] = Str("STANDARD");
           r[2] = Str("STANDARD");
           r[3] = admtest::Int16(2);
           r[4] = Str("STANDARD");
           unsigned char buffer[TB_ROW_BUFFER_SIZE];
           ASSERT_EQ(tbDelete(h, r.data(), buffer, sizeof buffer), 0);
           r[4] = Str("OTHER");
           ASSERT_EQ(tbInsert(h, r.data()), 0);
         });
       },
       // The name's use count is one short until the group is STANDARD again.
       {4075, 4124, 4099}, {4075, 4125, 4099, 4102}, {4075},
       [] {
         EXPECT_EQ(PolicyAudit::Count(pm::kGroups, 22, [](const ColumnVector* r) {
                     return PolicyAudit::Text(r[1]) == "STANDARD" && tbIntColumn(r[3], 0) == 2 && PolicyAudit::Text(r[4]) == "STANDARD";
                   }), 1);
       }},
      {"a retention out of range, seen with DETAIL only",
       [] { PolicyAudit::Change(pm::kDomains, 17, {Str("STANDARD")}, [](auto& r) { r[9] = admtest::Int16(12000); }); },
       {4075, 4080}, {4075, 4081}, {4075},
       [] {
         // A retention of 12000 lies above the 9999 that DEFINE DOMAIN accepts; FIX puts back 30
         // days.
         EXPECT_EQ(PolicyAudit::Count(pm::kDomains, 17, [](const ColumnVector* r) { return tbIntColumn(r[9], 0) == 30; }), 1);
       },
       true},
      {"a set row without a domain name",
       [] {
         // FIX leaves this row in place: the same number 4121 is expected from all three audits,
         // and there is no repair to check.
         std::vector<ColumnVector> row(11);
         row[0] = Str("");
         row[1] = Str("LOST");
         PolicyAudit::Insert(pm::kSets, row);
       },
       {4075, 4121}, {4075, 4121}, {4075, 4121}, [] {}},
  };
}

class DamagedPolicy : public PolicyAudit, public ::testing::WithParamInterface<AuditCase> {};

TEST_P(DamagedPolicy, IsReportedAndRepaired) {
  const AuditCase& c = GetParam();
  SCOPED_TRACE(c.what);
  Install();
  // An ASSERT inside a helper or lambda ends that function only, so the test has to look for it
  // before going on.
  ASSERT_FALSE(HasFatalFailure());
  c.damage();
  ASSERT_FALSE(HasFatalFailure());
  // No storage pool exists in this build: with DETAIL every copy group's
  // destination is reported missing.
  auto withoutPools = [](Result r) {
    r.messages.erase(4112);
    return r;
  };
  // This run has to come before the one with FIX, since both work on the same damaged database.
  Result plain = withoutPools(Run(false, c.detail));
  EXPECT_EQ(plain.rc, 0) << plain.console;
  EXPECT_EQ(plain.messages, c.plain) << plain.console;
  // For a case marked as needing DETAIL, a plain audit must give the opening message and nothing
  // else.
  if (c.detail) {
    EXPECT_EQ(Run(false, false).messages, std::set<int>{4075});
  }
  Result fixed = withoutPools(Run(true, c.detail));
  EXPECT_EQ(fixed.rc, 0) << fixed.console;
  EXPECT_EQ(fixed.messages, c.fixed) << fixed.console;
  c.check();
  // Run without FIX, so what it reports is what the repair really left in the tables.
  Result after = withoutPools(Run(false, c.detail));
  EXPECT_EQ(after.messages, c.after) << after.console;
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedPolicy, ::testing::ValuesIn(AuditCases()),
                         [](const ::testing::TestParamInfo<AuditCase>& info) {
                           // Test names may hold only letters, digits and underscores, so the
                           // index is used and not the description; the description appears
                           // through SCOPED_TRACE and PrintTo.
                           return "Case" + std::to_string(info.index);
                         });

TEST_F(PolicyAudit, NoDomainEndsTheAuditWithOne) {
  Install(1);
  Result r = Run(false);
  EXPECT_EQ(r.rc, 1) << r.console;
  // The console breaks long lines, so the text is joined again before the search.
  EXPECT_NE(outtest::Unwrap(r.console).find("AUDITDB: Policy domain not found."), std::string::npos) << r.console;
  EXPECT_TRUE(r.messages.count(4126)) << r.console;
}

TEST_F(PolicyAudit, StopEndsTheAuditAtOnce) {
  Install();
  AuditControl control{};
  // Set before the audit starts, together with FIX. The membership row added below is damage a
  // complete run would delete, so its survival shows how early the audit ended.
  control.stop = 1;
  control.fix = 1;
  Insert(pm::kMembers, {Int32(999), Str("STANDARD")});
  EXPECT_EQ(pmAudit("AUDITDB", 0, &control), 0);
  // Stopped after the first row of the first step: the membership stays.
  EXPECT_EQ(Count(pm::kMembers, 2, [](const ColumnVector*) { return true; }), 1);
}

}  // namespace

namespace {

// The AUDITDB mode of the built program runs the policy audit on the
// server's own database.
TEST(PolicyAuditProgram, TheAuditdbModeRunsThePolicyAudit) {
  zoztest::TempDir dir;
  {
    // A first server run in the directory leaves a database behind. The inner block ends the
    // server object before the audit program opens the same files.
    zoztest::ServerRole server(dir.path());
    ASSERT_TRUE(server.Start()) << server.output();
    ASSERT_EQ(server.Halt().status, 0) << server.output();
  }
  zoztest::ProcOptions options;
  options.dir = dir.path();
  options.setEnv["ZOZUZAR_DIR"] = dir.path();
  // Removed so that a setting inherited from the surrounding environment cannot lead the program
  // to another configuration.
  options.unsetEnv.push_back("ZOZUZAR_CONFIG");
  options.timeoutMs = 120000;
  zoztest::ProcResult r = zoztest::RunProgram({"-serverrole", "auditdb", "admin", "fix=no"}, options);
  ASSERT_FALSE(r.timedOut) << r.out << r.err;
  // Standard output and standard error are searched together, with wrapped lines joined.
  std::string all = outtest::Unwrap(r.out + r.err);
  EXPECT_NE(all.find("BQX4075I AUDITDB: Auditing the policy definitions."), std::string::npos) << all;
  // The installed policy is consistent: the policy audit finds nothing.
  for (int n = 4076; n <= 4129; ++n)
    EXPECT_EQ(all.find("BQX" + std::to_string(n)), std::string::npos) << n << "\n" << all;
  // Guards against a run that ends without findings because the audit was not there at all.
  EXPECT_EQ(all.find("The policy audit is not available"), std::string::npos) << all;
}

}  // namespace
