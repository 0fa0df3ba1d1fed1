// The policy administration commands through the command processor, in the
// server role on a database formatted in a temporary directory: syntax,
// authority, not found and exists, messages and return codes, the
// confirmation pass of each DELETE, and what each command leaves in the
// policy tables.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "contract/adm.h"
#include "dispatch/dispatch.h"
#include "kernel/out.h"
#include "kernel/proc.h"
#include "kernel/tr.h"
#include "policy/pm.h"
#include "policy/pm_int.h"
#include "tests/support/command_fixture.h"
#include "tests/support/test_clock.h"

namespace {

using localdb::Int32;
using localdb::Str;
using localdb::Text;

using Outcome = schedtest::Outcome;

// Each test gets its own formatted database with the command processor on top. Helpers read the
// tables directly, so a test compares what a command answered with what it stored.
class PolicyCommands : public zoztest::CommandFixture {
 protected:
  void SetUp() override {
    SetUpCommands(true);
    if (HasFatalFailure()) return;
    // The administrator JOE, used by the rows that expect RC_NOAUTH, comes from here.
    AddUnprivilegedAdmin();
  }
  void TearDown() override {
    // The command side is stopped first, since it works on the database that the next call takes
    // down.
    StopCommands();
    AdmDbFixture::TearDown();
    // Puts the clock back to normal speed and no offset, because one test sets the time and later
    // tests share the process.
    pkSetClockForTest(1.0, 0);
  }

  // The key gives the leading columns of the row wanted. Row and buffer belong together: texts in
  // the row may point into the buffer, so the caller keeps both for as long as it reads the
  // columns.
  static bool Row(const char* table, std::vector<ColumnVector> key, int columns, std::vector<ColumnVector>* row,
                  std::vector<unsigned char>* buffer) {
    return Fetch(table, key, columns, row, buffer);
  }
  // Names are stored in capitals: a domain defined as "d2" has to be asked for as "D2".
  static bool HasDomain(const char* name) {
    std::vector<ColumnVector> row;
    std::vector<unsigned char> buffer;
    return Row(pm::kDomains, {Str(name)}, 17, &row, &buffer);
  }
  // Counts the rows below a domain, or below one set of it when a set is given, by searching on
  // just the leading key columns.
  static int CountRows(const char* table, const char* domain, const char* set = nullptr) {
    int n = 0;
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, table, &h), 0);
      ColumnVector bound[2] = {Str(domain), set != nullptr ? Str(set) : ColumnVector{}};
      int keys = set != nullptr ? 2 : 1;
      // The same partial key serves as lower and upper bound, so the search returns the rows that
      // begin with it, whatever their remaining key columns are.
      ASSERT_EQ(tbSearchBounds(h, bound, keys, 0, bound, keys, 0), 0);
      unsigned char buffer[TB_ROW_BUFFER_SIZE];
      // Twenty-two columns fit the widest table used here, the copy groups; sets and classes use
      // 11 and 15 of them.
      ColumnVector row[22];
      while (tbFetchNext(h, row, buffer, sizeof buffer) == 0) ++n;
    });
    return n;
  }

  // The id and reference count of a class (copy-group) name.
  static std::pair<int32_t, int32_t> IdRow(const char* table, const char* name) {
    std::vector<ColumnVector> row;
    std::vector<unsigned char> buffer;
    if (!Row(table, {Str(name)}, 3, &row, &buffer)) return {-1, -1};
    return {tbIntColumn(row[1], -1), tbIntColumn(row[2], -1)};
  }
  // Gives -1 for a missing class, so it also serves to check that a class is gone.
  static int32_t ClassId(const char* domain, const char* set, const char* name) {
    std::vector<ColumnVector> row;
    std::vector<unsigned char> buffer;
    if (!Row(pm::kClasses, {Str(domain), Str(set), Str(name)}, 15, &row, &buffer)) return -1;
    return tbIntColumn(row[3], -1);
  }
  // Reads the high-water mark of class ids in a transaction of its own, so it sees committed
  // values and not those of a transaction still open in the test.
  static int32_t HwmMcId() {
    std::vector<ColumnVector> row;
    std::vector<unsigned char> buffer;
    if (!Row(pm::kAttributes, {Str(pm::kGaKey)}, 7, &row, &buffer)) return -1;
    return tbIntColumn(row[1], -1);
  }
  // A class of `name` in (domain, set) with its id assigned, and a backup
  // group when `backup`.
  static void AddClass(const char* domain, const char* set, const char* name, bool backup) {
    // Writes the rows straight into the tables, without the DEFINE commands. The id is assigned in
    // the same transaction as the insert, so the use count of the name and the class row are
    // committed together.
    ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
      int32_t mcId = 0, cgId = 0;
      ASSERT_EQ(pm::AssignMcId(t, name, &mcId), 0);
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, pm::kClasses, &h), 0);
      std::vector<ColumnVector> row(15);
      row[0] = Str(domain);
      row[1] = Str(set);
      row[2] = Str(name);
      row[3] = Int32(mcId);
      ASSERT_EQ(tbInsert(h, row.data()), 0);
      // Leaves the lambda only; the transaction still ends normally with the class row in it.
      if (!backup) return;
      ASSERT_EQ(pm::AssignCgId(t, "STANDARD", &cgId), 0);
      ASSERT_EQ(tbOpen(t, pm::kGroups, &h), 0);
      // Clears the class row's columns as well as growing the vector from 15 to 22, so nothing of
      // the class is left in the group row.
      row.assign(22, ColumnVector{});
      row[0] = Str(domain);
      row[1] = Str(set);
      row[2] = Str(name);
      row[3] = admtest::Int16(1);
      row[4] = Str("STANDARD");
      row[5] = Int32(mcId);
      row[6] = Int32(cgId);
      row[15] = Str("BACKUPPOOL");
      ASSERT_EQ(tbInsert(h, row.data()), 0);
    }));
  }
  // Opens the domain in the cache as a session would and gives back the
  // number of classes of its active set with the set's name.
  static int CachedClasses(const char* domain, std::string* activeSet) {
    // Stays -1 when an ASSERT ends the lambda early, so a failed open cannot pass for a domain
    // without classes.
    int count = -1;
    InTransaction([&](tmTxnDesc* t) {
      uint32_t handle = 0;
      // No verb feeder is passed, unlike in a cache filled from verbs; the open transaction is
      // what the load has to work with.
      ASSERT_EQ(pm::PmOpenByName(t, domain, 5, &handle, nullptr, nullptr), 0);
      MgmtClassDefEx* list = nullptr;
      ASSERT_EQ(pmGetCacheMgmtClass(&list, handle, &count), 0);
      // The list was fetched for its count alone, but it belongs to the caller and has to be
      // freed.
      pmFreeMgmtClassList(list);
      PolicySetDefEx set;
      ASSERT_EQ(pmGetCachePolicySet(&set, handle), 0);
      *activeSet = set.setName;
      // The handle is closed on each visit, so the next call opens the domain again and can see a
      // newer activation.
      pmCloseDomain(handle);
    });
    return count;
  }
};

// ---------------------------------------------------------------------------
// DOMAIN
// ---------------------------------------------------------------------------

TEST_F(PolicyCommands, DomainCommandsCheckTheirSyntaxAuthorityAndRows) {
  // Thirty characters is the longest name accepted; the same name with an X added is refused.
  const std::string name30(30, 'N');
  // The rows run in order on one database, and later ones build on earlier ones: the second DEFINE
  // of D1 fails because the first succeeded. A fourth value names another administrator. The
  // temporary strings behind c_str() live until the whole call has ended.
  RunCases({
      {"define domain d1 description=\"First one\" backretention=9999", RC_OK, "BQX1500I"},
      {"define domain d1", RC_EXISTS, "BQX1591E"},
      {("define domain " + name30).c_str(), RC_OK, "BQX1500I"},
      {("define domain " + name30 + "X").c_str(), RC_SYNTAX, "BQX1560E"},
      {"define domain d2 backretention=10000", RC_SYNTAX, "BQX1563E"},
      {"define domain d2 backretention=70000", RC_SYNTAX, "BQX1563E"},
      {"define domain d2 backretention=-1", RC_SYNTAX, "BQX1563E"},
      {"define domain d2 archretention=1x", RC_SYNTAX, "BQX1564E"},
      {"define domain d2 backr=5", RC_SYNTAX, "BQX2020E"},
      {"define domain d2 color=red", RC_SYNTAX, "BQX2020E"},
      {"define domain", RC_SYNTAX, "BQX2022E"},
      {"define domain d2 d3", RC_SYNTAX, "BQX2023E"},
      {"define domain bad!name", RC_SYNTAX, "BQX1560E"},
      {("define domain d2 desc=" + std::string(256, 'x')).c_str(), RC_SYNTAX, "BQX1562E"},
      {"define domain d2", RC_NOAUTH, "BQX2035E", "JOE"},
      {"update domain d1", RC_SYNTAX, "BQX2031E"},
      {"update domain nosuch desc=x", RC_NOTFOUND, "BQX1590E"},
      {"update domain d1 archretention=12", RC_OK, "BQX1502I"},
      {"update domain d1 desc=x", RC_NOAUTH, "BQX2035E", "JOE"},
      {"delete domain nosuch", RC_NOTFOUND, "BQX1590E"},
      {"delete domain d1 extra", RC_SYNTAX, "BQX2023E"},
      {"delete domain d1", RC_NOAUTH, "BQX2035E", "JOE"},
      {"query domain nosuch*", RC_NOTFOUND, "BQX2034E"},
      {"query domain a b", RC_SYNTAX, "BQX2023E"},
      {"query domain * format=macro", RC_SYNTAX, "Macro format not yet supported."},
      {"query domain * format=wide", RC_SYNTAX, "BQX2020E"},
      {"query domain * size=2", RC_SYNTAX, "BQX2020E"},
  });
  // D2 appears in many refused commands, for syntax and for authority; none of them may have left
  // a row.
  EXPECT_FALSE(HasDomain("D2"));
  std::vector<ColumnVector> row;
  std::vector<unsigned char> buffer;
  ASSERT_TRUE(Row(pm::kDomains, {Str("D1")}, 17, &row, &buffer));
  // UPDATE changed the archive retention to 12 and nothing else: the description and the 9999 are
  // still those of DEFINE.
  EXPECT_EQ(Text(row[1]), "First one");
  EXPECT_EQ(tbIntColumn(row[2], -1), 0);
  EXPECT_EQ(tbIntColumn(row[9], -1), 9999);
  EXPECT_EQ(tbIntColumn(row[10], -1), 12);
  EXPECT_EQ(row[3].type, 0);  // no activation group before an activation
  EXPECT_EQ(Text(row[12]), "SERVER_CONSOLE");

  // An empty description is stored as empty; the activation group stays.
  Update(pm::kDomains, {Str("D1")}, 17, 3, Str("SET1"));
  // Column 3 was set by hand to SET1, a set that does not exist, so the update can be seen to
  // carry it over unchanged.
  ASSERT_EQ(Run("update domain d1 description=\"\"").rc, RC_OK);
  ASSERT_TRUE(Row(pm::kDomains, {Str("D1")}, 17, &row, &buffer));
  EXPECT_EQ(row[1].type, TB_COL_STRING);
  // An empty text is a string column of length 0, which differs from a null column.
  EXPECT_EQ(row[1].value, 0u);
  EXPECT_EQ(Text(row[3]), "SET1");

  Outcome out = Run("query domain d*");
  EXPECT_EQ(out.rc, RC_OK) << out.text;
  EXPECT_NE(out.text.find("D1"), std::string::npos) << out.text;
  // The pattern d* must leave out the second domain, whose name consists of N's.
  EXPECT_EQ(out.text.find(name30), std::string::npos) << out.text;
  // Without a name the query covers all domains, here including STANDARD of the install. Numbers
  // in the detailed form have a thousands separator, so 9999 appears as 9,999.
  out = Run("query domain f=d");
  EXPECT_EQ(out.rc, RC_OK) << out.text;
  EXPECT_NE(out.text.find("STANDARD"), std::string::npos) << out.text;
  EXPECT_NE(out.text.find("9,999"), std::string::npos) << out.text;
}

TEST_F(PolicyCommands, DeleteDomainWaitsForItsNodesAndTakesEverythingBelowIt) {
  // STANDARD of the install: a member node keeps it.
  Update(pm::kDomains, {Str("STANDARD")}, 17, 2, Int32(1));
  // The node count in column 2 was raised by hand, without registering a node; the command goes by
  // this count.
  Outcome out = Run("delete domain standard");
  EXPECT_EQ(out.rc, RC_ISREFERENCED) << out.text;
  EXPECT_NE(out.text.find("BQX1593E"), std::string::npos) << out.text;
  Update(pm::kDomains, {Str("STANDARD")}, 17, 2, Int32(0));
  // Makes sure there is something below the domain, so the zero counts after the deletion mean
  // something.
  ASSERT_GT(CountRows(pm::kSets, "STANDARD"), 1);  // STANDARD and ACTIVE

  // The confirmation pass checks and changes nothing.
  out = Run("delete domain standard", "SERVER_CONSOLE", 1);
  EXPECT_EQ(out.rc, RC_PROMPTED) << out.text;
  EXPECT_TRUE(HasDomain("STANDARD"));

  out = Run("delete domain standard");
  EXPECT_EQ(out.rc, RC_OK) << out.text;
  EXPECT_NE(out.text.find("BQX1501I"), std::string::npos) << out.text;
  EXPECT_FALSE(HasDomain("STANDARD"));
  // The rows below the domain are looked for table by table, since a leftover in one of them would
  // have no parent any more.
  for (const char* table : {pm::kSets, pm::kClasses, pm::kGroups}) {
    EXPECT_EQ(CountRows(table, "STANDARD"), 0) << table;
  }
}

// ---------------------------------------------------------------------------
// POLICYSET and ASSIGN DEFMGMTCLASS
// ---------------------------------------------------------------------------

TEST_F(PolicyCommands, PolicySetCommandsKeepToTheirRules) {
  // The order matters. S1 is defined without classes, so assigning it a default class fails with
  // not found, and S3 can be refused as existing only after the first COPY. ACTIVE is refused as a
  // target but accepted as the source of a copy.
  RunCases({
      {"define policyset standard s1 description=One", RC_OK, "BQX1510I"},
      {"define policyset standard s1", RC_EXISTS, "BQX1596E"},
      {"define policyset standard active", RC_SYNTAX, "BQX1585E"},
      {"define policyset standard $$active$$", RC_SYNTAX, "BQX1565E"},
      {"define policyset nosuch s1", RC_NOTFOUND, "BQX1590E"},
      {"define policyset standard s2 color=red", RC_SYNTAX, "BQX2020E"},
      {"define policyset standard", RC_SYNTAX, "BQX2022E"},
      {"define policyset standard s2 s3", RC_SYNTAX, "BQX2023E"},
      {"define policyset standard s2", RC_NOAUTH, "BQX2035E", "JOE"},
      {"update policyset standard s1", RC_SYNTAX, "BQX2031E"},
      {"update policyset standard nosuch desc=x", RC_NOTFOUND, "BQX1595E"},
      {"update policyset standard s1 desc=Changed", RC_OK, "BQX1512I"},
      {"assign defmgmtclass standard s1 standard", RC_NOTFOUND, "BQX1599E"},
      {"assign defmgmtclass standard active standard", RC_SYNTAX, "BQX1585E"},
      {"assign defmgmtclass standard standard bad!class", RC_SYNTAX, "BQX1567E"},
      {"assign defmgmtclass standard standard standard", RC_OK, "BQX1538I"},
      {"copy policyset standard active s3", RC_OK, "BQX1513I"},
      {"copy policyset standard active s3", RC_EXISTS, "BQX1596E"},
      {"copy policyset standard nosuch s4", RC_NOTFOUND, "BQX1595E"},
      {"copy policyset standard s1 active", RC_SYNTAX, "BQX1585E"},
      {"copy policyset standard s1 s4 s5", RC_SYNTAX, "BQX2023E"},
      {"delete policyset standard s1", RC_NOAUTH, "BQX2035E", "JOE"},
      {"delete policyset standard active", RC_SYNTAX, "BQX1585E"},
      {"delete policyset standard nosuch", RC_NOTFOUND, "BQX1595E"},
      {"query policyset nosuch", RC_NOTFOUND, "BQX2034E"},
      {"query policyset standard s* s", RC_SYNTAX, "BQX2023E"},
      {"query policyset * * format=macro", RC_SYNTAX, "Macro format not yet supported."},
  });
  // The copy of the active set has its classes and groups, under the ids of
  // their names.
  EXPECT_EQ(CountRows(pm::kClasses, "STANDARD", "S3"), CountRows(pm::kClasses, "STANDARD", "ACTIVE"));
  EXPECT_EQ(CountRows(pm::kGroups, "STANDARD", "S3"), CountRows(pm::kGroups, "STANDARD", "ACTIVE"));
  // An id belongs to a class name, so copying the set does not give its classes new ids.
  EXPECT_EQ(ClassId("STANDARD", "S3", "STANDARD"), ClassId("STANDARD", "ACTIVE", "STANDARD"));

  Outcome out = Run("delete policyset standard s3", "SERVER_CONSOLE", 1);
  EXPECT_EQ(out.rc, RC_PROMPTED) << out.text;
  // Still above zero after the confirmation pass; the deletion that follows must bring classes and
  // groups to zero.
  EXPECT_GT(CountRows(pm::kClasses, "STANDARD", "S3"), 0);
  out = Run("delete policyset standard s3");
  EXPECT_EQ(out.rc, RC_OK) << out.text;
  EXPECT_EQ(CountRows(pm::kClasses, "STANDARD", "S3"), 0);
  EXPECT_EQ(CountRows(pm::kGroups, "STANDARD", "S3"), 0);

  // The temporary set of an import: only from an administrative session.
  EXPECT_EQ(Run("define policyset standard $$active$$", "SERVER_CONSOLE", 0, ADM_ORIGIN_ADMIN_SESSION).rc, RC_OK);
  // The same command differs just in where it comes from: without the session origin the reserved
  // name is a syntax error, and the set must survive for the next line to delete it.
  EXPECT_EQ(Run("delete policyset standard $$active$$").rc, RC_SYNTAX);
  EXPECT_EQ(Run("delete policyset standard $$active$$", "SERVER_CONSOLE", 0, ADM_ORIGIN_ADMIN_SESSION).rc, RC_OK);

  out = Run("query policyset standard f=d");
  EXPECT_EQ(out.rc, RC_OK) << out.text;
  // "Changed" is the description that the UPDATE row in the table above stored for S1.
  EXPECT_NE(out.text.find("Changed"), std::string::npos) << out.text;
}

// ---------------------------------------------------------------------------
// Activation, validation, COPY DOMAIN and the ids
// ---------------------------------------------------------------------------

TEST_F(PolicyCommands, ActivationReplacesTheActiveCopyAndTheCacheSeesIt) {
  // SMALL is copied before EXTRA is added to STANDARD, so the two sets differ by exactly that
  // class. Swapping these lines would make both sets alike and the later checks on EXTRA fail.
  ASSERT_EQ(Run("copy policyset standard standard small").rc, RC_OK);
  AddClass("STANDARD", "STANDARD", "EXTRA", true);
  // The set EMPTY has no default class yet, so ACTIVATE and VALIDATE refuse it with the same
  // message. The successful VALIDATE at the end must leave the active copy as it was, which the
  // cache check below relies on.
  RunCases({
      {"define policyset standard empty", RC_OK, nullptr},
      {"activate policyset standard empty", RC_SYNTAX, "BQX1514E"},
      {"validate policyset standard empty", RC_SYNTAX, "BQX1514E"},
      {"activate policyset standard active", RC_SYNTAX, "BQX1585E"},
      {"activate policyset standard nosuch", RC_NOTFOUND, "BQX1595E"},
      {"activate policyset nosuch standard", RC_NOTFOUND, "BQX1590E"},
      {"activate policyset standard standard", RC_NOAUTH, "BQX2035E", "JOE"},
      {"validate policyset standard standard", RC_OK, "BQX1518I"},
  });
  // A default class that is not in the set.
  Update(pm::kSets, {Str("STANDARD"), Str("EMPTY")}, 11, 3, Str("STANDARD"));
  EXPECT_EQ(Run("activate policyset standard empty").rc, RC_SYNTAX);

  std::string active;
  // Opened before the activation, so the cache has already loaded the old active set with its one
  // class. The later calls show whether activation makes it load the new one.
  EXPECT_EQ(CachedClasses("STANDARD", &active), 1);
  int32_t standardId = ClassId("STANDARD", "ACTIVE", "STANDARD");
  Outcome out = Run("activate policyset standard standard");
  ASSERT_EQ(out.rc, RC_OK) << out.text;
  EXPECT_EQ(ClassId("STANDARD", "ACTIVE", "STANDARD"), standardId);
  EXPECT_EQ(ClassId("STANDARD", "ACTIVE", "EXTRA"), IdRow(pm::kClassIds, "EXTRA").first);
  // EXTRA is now used twice, by the set STANDARD and by the ACTIVE copy.
  EXPECT_EQ(IdRow(pm::kClassIds, "EXTRA").second, 2);
  EXPECT_EQ(CachedClasses("STANDARD", &active), 2);
  // The cache reports the name of the set that was activated, not ACTIVE.
  EXPECT_EQ(active, "STANDARD");

  // The set without EXTRA: the active copy loses it, its count goes down,
  // the ids of the classes in both stay.
  out = Run("activate policyset standard small");
  ASSERT_EQ(out.rc, RC_OK) << out.text;
  EXPECT_EQ(ClassId("STANDARD", "ACTIVE", "EXTRA"), -1);
  // The ACTIVE copy gave up its use; the one in the set STANDARD remains, so the name keeps its
  // id.
  EXPECT_EQ(IdRow(pm::kClassIds, "EXTRA").second, 1);
  EXPECT_EQ(ClassId("STANDARD", "ACTIVE", "STANDARD"), standardId);
  EXPECT_EQ(CachedClasses("STANDARD", &active), 1);
  EXPECT_EQ(active, "SMALL");
  std::vector<ColumnVector> row;
  std::vector<unsigned char> buffer;
  ASSERT_TRUE(Row(pm::kDomains, {Str("STANDARD")}, 17, &row, &buffer));
  // Activation also records in the domain row the set it came from, and the default class by name
  // and by id.
  EXPECT_EQ(Text(row[3]), "SMALL");
  EXPECT_EQ(Text(row[4]), "STANDARD");
  EXPECT_EQ(tbIntColumn(row[5], -1), standardId);
}

TEST_F(PolicyCommands, CopyDomainOfAnActivatedDomainAndItsDeletion) {
  // The copy's date is checked against today: no midnight between the two.
  ASSERT_TRUE(zoztest::ClockAt(zoztest::kOrdinaryMorning));
  // The domain to be copied needs an activation, since the copy's set name, default class and date
  // are checked below.
  ASSERT_EQ(Run("activate policyset standard standard").rc, RC_OK);
  RunCases({
      {"copy domain standard standard", RC_EXISTS, "BQX1591E"},
      {"copy domain nosuch other", RC_NOTFOUND, "BQX1590E"},
      {"copy domain standard", RC_SYNTAX, "BQX2022E"},
      {"copy domain standard a b", RC_SYNTAX, "BQX2023E"},
      {"copy domain standard other", RC_NOAUTH, "BQX2035E", "JOE"},
      {"copy domain standard other", RC_OK, "BQX1503I"},
  });
  std::vector<ColumnVector> row;
  std::vector<unsigned char> buffer;
  ASSERT_TRUE(Row(pm::kDomains, {Str("OTHER")}, 17, &row, &buffer));
  // The new domain is activated from the start, with the same set and default class names as its
  // source.
  EXPECT_EQ(Text(row[3]), "STANDARD");
  EXPECT_EQ(Text(row[4]), "STANDARD");
  PackedDate now;
  LocalDate(&now);
  // The day is compared with today's, which the fixed clock keeps from changing between the copy
  // and this check.
  EXPECT_EQ(pm::TakeDate(row[8]).day, now.day);
  // Classes of one name share the id in both domains.
  EXPECT_EQ(ClassId("OTHER", "ACTIVE", "STANDARD"), ClassId("STANDARD", "ACTIVE", "STANDARD"));
  // Two domains with two sets each, STANDARD and ACTIVE, use the name: 2 times 2 is 4.
  EXPECT_EQ(IdRow(pm::kClassIds, "STANDARD").second, 4);
  Outcome out = Run("query domain other f=d");
  EXPECT_EQ(out.rc, RC_OK) << out.text;
  // The activation is only moments old, and the detailed query words so short a time as "Less
  // than" and not as a number of days.
  EXPECT_NE(out.text.find("Less than"), std::string::npos) << out.text;

  out = Run("delete domain other");
  EXPECT_EQ(out.rc, RC_OK) << out.text;
  // Deleting the copy gives back its two uses and leaves those of the source domain.
  EXPECT_EQ(IdRow(pm::kClassIds, "STANDARD").second, 2);
  EXPECT_EQ(CountRows(pm::kClasses, "OTHER"), 0);
}

TEST_F(PolicyCommands, ClassIdBlocksAreReservedInTheirOwnTransactions) {
  // New names until a new block is reserved, in a transaction rolled back.
  int32_t mark = HwmMcId();
  // Begun by hand so that it can be aborted; the helper used elsewhere commits.
  tmTxnDesc* txn = nullptr;
  ASSERT_EQ(tmBegin(&txn), TM_OK);
  std::vector<int32_t> ids;
  // The loop ends with the name that needed a new block. How many ids are left in the current
  // block is not known beforehand, but blocks have 8 ids, so 12 tries are enough.
  for (int i = 0; i < 12 && HwmMcId() == mark; ++i) {
    int32_t id = 0;
    ASSERT_EQ(pm::AssignMcId(txn, ("NEW" + std::to_string(i)).c_str(), &id), 0);
    ids.push_back(id);
  }
  tmAbort(txn);
  // The mark stays raised although the transaction was rolled back. Otherwise ids already handed
  // out of the block could be reserved a second time.
  EXPECT_EQ(HwmMcId(), mark + 8);  // committed on its own
  // The names themselves belonged to the aborted transaction and are gone with it.
  EXPECT_EQ(IdRow(pm::kClassIds, "NEW0").first, -1);
  // The mark is the first id not yet reserved: with a mark of 24 the new block runs from 24 to 31,
  // and its first id goes to the name that caused it.
  EXPECT_EQ(ids.back(), mark);

  // A mark raised behind the cache's back (as the audit's repair does): the
  // next block starts above it.
  Update(pm::kAttributes, {Str(pm::kGaKey)}, 7, 1, Int32(500));
  int32_t id = 0;
  // The ids left in the block already reserved are used up first, and then the next block has to
  // begin at 500.
  for (int i = 0; i < 12 && id < 500; ++i) {
    ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) { ASSERT_EQ(pm::AssignMcId(t, ("LATER" + std::to_string(i)).c_str(), &id), 0); }));
    // An id between the old block and 500 would mean that the new block was computed from the
    // remembered mark and not from the stored one.
    EXPECT_TRUE(id < mark + 8 || id >= 500) << id;
  }
  EXPECT_GE(id, 500);
  // One block of 8 on top of 500.
  EXPECT_EQ(HwmMcId(), 508);
}

// ---------------------------------------------------------------------------
// MGMTCLASS
// ---------------------------------------------------------------------------

TEST_F(PolicyCommands, ManagementClassCommandsKeepToTheirRules) {
  // The commands share one set. MC1 stays for the checks below, MC2 is defined and deleted again,
  // and MC3 appears in refused commands only. DEFAULT and GRACE_PERIOD are reserved, as names to
  // define and, for DEFAULT, as the target of a copy.
  RunCases({
      {"define mgmtclass standard standard mc1 spacemgtechnique=auto automignonuse=7 migrequiresbkup=n", RC_OK,
       "BQX1520I"},
      {"define mgmtclass standard standard mc1", RC_EXISTS, "BQX1600E"},
      {"define mgmtclass standard standard default", RC_SYNTAX, "BQX1611E"},
      {"define mgmtclass standard standard grace_period", RC_SYNTAX, "BQX1611E"},
      {"define mgmtclass standard active mc2", RC_SYNTAX, "BQX1585E"},
      {"define mgmtclass standard nosuch mc2", RC_NOTFOUND, "BQX1595E"},
      {"define mgmtclass nosuch standard mc2", RC_NOTFOUND, "BQX1590E"},
      {"define mgmtclass standard standard mc2 automignonuse=10000", RC_SYNTAX, "BQX2020E"},
      {"define mgmtclass standard standard mc2 spacemgtechnique=sel", RC_OK, "BQX1520I"},
      {"define mgmtclass standard standard mc3 spacemgtechnique=se", RC_SYNTAX, "BQX2020E"},
      {"define mgmtclass standard standard mc3 migdestination=bad!pool", RC_SYNTAX, "BQX2020E"},
      {"define mgmtclass standard standard mc3 color=red", RC_SYNTAX, "BQX2020E"},
      {"define mgmtclass standard standard", RC_SYNTAX, "BQX2022E"},
      {"define mgmtclass standard standard mc3 x", RC_SYNTAX, "BQX2023E"},
      {"define mgmtclass standard standard mc3", RC_NOAUTH, "BQX2035E", "JOE"},
      {"update mgmtclass standard standard mc1", RC_SYNTAX, "BQX2031E"},
      {"update mgmtclass standard standard nosuch desc=x", RC_NOTFOUND, "BQX1599E"},
      {"update mgmtclass standard standard mc1 migdestination=migpool desc=Moved", RC_OK, "BQX1522I"},
      {"copy mgmtclass standard standard standard mc4", RC_OK, "BQX1523I"},
      {"copy mgmtclass standard standard standard mc4", RC_EXISTS, "BQX1600E"},
      {"copy mgmtclass standard standard nosuch mc5", RC_NOTFOUND, "BQX1599E"},
      {"copy mgmtclass standard standard standard default", RC_SYNTAX, "BQX1611E"},
      {"delete mgmtclass standard standard nosuch", RC_NOTFOUND, "BQX1599E"},
      {"delete mgmtclass standard standard mc2 x", RC_SYNTAX, "BQX2023E"},
      {"delete mgmtclass standard standard mc2", RC_OK, "BQX1521I"},
      {"query mgmtclass standard standard nosuch", RC_NOTFOUND, "BQX2034E"},
      {"query mgmtclass * * * * ", RC_SYNTAX, "BQX2023E"},
  });
  std::vector<ColumnVector> row;
  std::vector<unsigned char> buffer;
  ASSERT_TRUE(Row(pm::kClasses, {Str("STANDARD"), Str("STANDARD"), Str("MC1")}, 15, &row, &buffer));
  // The update changed the description and the migration destination. The next three columns must
  // still hold what DEFINE stored: automatic as 1, the 7 days, and "no" as 2.
  EXPECT_EQ(Text(row[4]), "Moved");
  EXPECT_EQ(tbIntColumn(row[7], -1), 1);
  EXPECT_EQ(tbIntColumn(row[8], -1), 7);
  EXPECT_EQ(tbIntColumn(row[9], -1), 2);
  EXPECT_EQ(Text(row[10]), "MIGPOOL");
  // The copy has the groups of its source and an id of its own name.
  EXPECT_EQ(ClassId("STANDARD", "STANDARD", "MC4"), IdRow(pm::kClassIds, "MC4").first);
  // Although MC4 is a copy of STANDARD, its different name gives it a different id.
  EXPECT_NE(ClassId("STANDARD", "STANDARD", "MC4"), ClassId("STANDARD", "STANDARD", "STANDARD"));
  // The class of one name in another domain takes the same id.
  ASSERT_EQ(Run("define domain d2").rc, RC_OK);
  // A domain and a set have to exist before a class can be defined, so these steps cannot change
  // places.
  ASSERT_EQ(Run("define policyset d2 s").rc, RC_OK);
  ASSERT_EQ(Run("define mgmtclass d2 s mc1").rc, RC_OK);
  EXPECT_EQ(ClassId("D2", "S", "MC1"), ClassId("STANDARD", "STANDARD", "MC1"));
  // Two classes in two domains share one name row, which counts both.
  EXPECT_EQ(IdRow(pm::kClassIds, "MC1").second, 2);

  Outcome out = Run("delete mgmtclass standard standard mc4", "SERVER_CONSOLE", 1);
  EXPECT_EQ(out.rc, RC_PROMPTED) << out.text;
  // The class must still be there, as this was the confirmation pass.
  EXPECT_NE(ClassId("STANDARD", "STANDARD", "MC4"), -1);
  out = Run("query mgmtclass standard standard f=d");
  EXPECT_EQ(out.rc, RC_OK) << out.text;
  EXPECT_NE(out.text.find("Automatic"), std::string::npos) << out.text;
  EXPECT_NE(out.text.find("MIGPOOL"), std::string::npos) << out.text;
}

// ---------------------------------------------------------------------------
// COPYGROUP
// ---------------------------------------------------------------------------

TEST_F(PolicyCommands, CopyGroupCommandsKeepToTheirRules) {
  // Starts as a class without copy groups, so the first DEFINE of each type succeeds and the
  // second finds its group there.
  ASSERT_EQ(Run("define mgmtclass standard standard mc1").rc, RC_OK);
  // Without TYPE a command means the backup group. The two types take different options: VEREXISTS
  // is refused for archive and RETVER for backup. Defining an archive group to an unknown pool is
  // a success with the warning 1556.
  RunCases({
      {"define copygroup standard standard mc1 destination=backuppool", RC_OK, "BQX1530I"},
      {"define copygroup standard standard mc1 destination=backuppool", RC_EXISTS, "BQX1603E"},
      {"define copygroup standard standard mc1 type=archive destination=p verexists=3", RC_SYNTAX, "BQX1581E"},
      {"define copygroup standard standard mc1 type=archive destination=p mode=modified", RC_SYNTAX, "BQX1584E"},
      {"define copygroup standard standard mc1 type=archive destination=p", RC_OK, "BQX1556W"},
      {"define copygroup standard standard mc1 type=archive destination=p", RC_EXISTS, "BQX1605E"},
      {"define copygroup standard standard mc1 notstd destination=p", RC_SYNTAX, "BQX1569E"},
      {"define copygroup standard standard mc1 type=other destination=p", RC_SYNTAX, "BQX1573E"},
      {"define copygroup standard standard mc2 destination=p", RC_NOTFOUND, "BQX1599E"},
      {"define copygroup standard standard mc1", RC_SYNTAX, "BQX1572E"},
      {"define copygroup standard standard mc1 destination=p retver=3", RC_SYNTAX, "BQX1582E"},
      {"define copygroup standard standard mc1 destination=p verexists=0", RC_SYNTAX, "BQX1574E"},
      {"define copygroup standard standard mc1 destination=p frequency=10000", RC_SYNTAX, "BQX1570E"},
      {"define copygroup standard standard mc1 destination=p color=red", RC_SYNTAX, "BQX2020E"},
      {"define copygroup standard active mc1 destination=p", RC_SYNTAX, "BQX1585E"},
      {"define copygroup standard standard mc1 destination=p", RC_NOAUTH, "BQX2035E", "JOE"},
      {"update copygroup standard standard mc1 type=archive mode=absolute", RC_SYNTAX, "BQX2031E"},
      {"update copygroup standard standard mc1 verexists=nol verdeleted=0 ser=dyn", RC_OK, "BQX1532I"},
      {"update copygroup standard standard mc1 type=archive retver=nolimit", RC_OK, "BQX1537I"},
      {"delete copygroup standard standard mc1 standard color=red", RC_SYNTAX, "BQX2020E"},
      {"delete copygroup standard standard nosuch", RC_NOTFOUND, "BQX1599E"},
      {"query copygroup standard standard mc1 nonstd", RC_SYNTAX, "BQX1569E"},
      {"query copygroup nosuch", RC_NOTFOUND, "BQX2034E"},
  });
  std::vector<ColumnVector> row;
  std::vector<unsigned char> buffer;
  ASSERT_TRUE(Row(pm::kGroups, {Str("STANDARD"), Str("STANDARD"), Str("MC1"), admtest::Int16(1), Str("STANDARD")}, 22,
                  &row, &buffer));
  // The UPDATE stored "nol" as 10000 versions, 0 deleted versions and dynamic serialization as 4.
  // The others, such as 30 and 60 days, are the defaults DEFINE put there.
  int expected[] = {0, 1, 4, 10000, 0, 30, 60, 365};  // frequency .. retVer
  for (int c = 7; c <= 14; ++c) EXPECT_EQ(tbIntColumn(row[static_cast<size_t>(c)], -1), expected[c - 7]) << c;
  EXPECT_EQ(Text(row[15]), "BACKUPPOOL");
  ASSERT_TRUE(Row(pm::kGroups, {Str("STANDARD"), Str("STANDARD"), Str("MC1"), admtest::Int16(2), Str("STANDARD")}, 22,
                  &row, &buffer));
  // An archive group stores frequency 10000 and mode 2 without being asked, leaves the version
  // columns null, and keeps the unlimited retention as 10000.
  EXPECT_EQ(tbIntColumn(row[7], -1), 10000);
  EXPECT_EQ(tbIntColumn(row[8], -1), 2);
  EXPECT_EQ(row[10].type, 0);
  EXPECT_EQ(tbIntColumn(row[14], -1), 10000);

  Outcome out = Run("query copygroup standard standard mc1 f=d");
  EXPECT_EQ(out.rc, RC_OK) << out.text;
  // The stored 10000 is shown as words and not as a number.
  EXPECT_NE(out.text.find("No Limit"), std::string::npos) << out.text;
  EXPECT_NE(out.text.find("Dynamic"), std::string::npos) << out.text;
  // The wide format is queried for archive groups and for backup groups, and once with no
  // arguments; only the return code is checked.
  for (const char* q : {"query copygroup * * * type=archive f=g", "query copygroup * * * f=g", "query copygroup"}) {
    out = Run(q);
    EXPECT_EQ(out.rc, RC_OK) << q << out.text;
  }

  out = Run("delete copygroup standard standard mc1 type=archive", "SERVER_CONSOLE", 1);
  EXPECT_EQ(out.rc, RC_PROMPTED) << out.text;
  out = Run("delete copygroup standard standard mc1 type=archive");
  EXPECT_EQ(out.rc, RC_OK) << out.text;
  EXPECT_NE(out.text.find("BQX1536I"), std::string::npos) << out.text;
  // Repeated to show that the group is really gone; the class still exists, so the answer is 1604
  // about the group and not 1599 about the class.
  out = Run("delete copygroup standard standard mc1 type=archive");
  EXPECT_EQ(out.rc, RC_NOTFOUND) << out.text;
  EXPECT_NE(out.text.find("BQX1604E"), std::string::npos) << out.text;
}

// In the storage agent every policy command answers 3604.
TEST_F(PolicyCommands, TheStorageAgentDoesNotServeThePolicyCommands) {
  const char* objects[] = {"DOMAIN", "POLICYSET", "DEFMGMTCLASS", "MGMTCLASS", "COPYGROUP"};
  // The role belongs to the whole process. It is switched back below before the fixture is taken
  // down, and the loop uses EXPECT and not ASSERT so that a mismatch cannot skip that step.
  pkSetServerRole(0);
  int rows = 0;
  for (const AdmCommandRow& row : CommandTable) {
    // Some rows of the table have no object, and building a string from a null pointer is
    // undefined.
    if (row.object == nullptr) continue;
    for (const char* object : objects) {
      if (std::string(row.object) != object) continue;
      ++rows;
      // The handler is looked up while the role is 0; the row itself does not change, just what is
      // returned for it.
      EXPECT_EQ(admRowHandler(row), AdmDBCUnsup) << row.verb << " " << row.object;
    }
  }
  pkSetServerRole(1);
  // Without this count the loop would also pass if no row matched. The 22 rows are 5 for DOMAIN, 7
  // for POLICYSET, 1 for DEFMGMTCLASS, 5 for MGMTCLASS and 4 for COPYGROUP.
  EXPECT_EQ(rows, 22);
}

}  // namespace
