// The database service entry and the table column registry: dbInit answers
// every catalogue table of every component, later registrations hide earlier
// ones, names are compared exactly, and the skip-column-check flag.
#include <gtest/gtest.h>

#include <string>

#include "database/db.h"
#include "contract/admstart.h"
#include "tests/database/db_test_support.h"

namespace {

// One expected answer of the registry: a table name and the column count TbGetTableCols must give
// for it. The rows of kCatalogue are the reference that the first test compares with the registry.
struct Table {
  // Passed to the lookup exactly as spelled here, so case, spaces and odd spellings such as
  // "Schedule.Assocation" are part of the expected name.
  const char* name;
  // At least 2 in every row. Since the lookup answers 0 for an unknown name, a table that was not
  // registered cannot pass by accident.
  int columns;
};

// The catalogue of the program, by component.
const Table kCatalogue[] = {
    // administration
    {"Administrative.Attributes", 24},
    {"Nodes", 48},
    {"Administrators", 12},
    {"Policy.Administrators", 6},
    {"Storage.Administrators", 6},
    {"Analyst.Administrators", 5},
    {"System.Administrators", 5},
    {"Operator.Administrators", 5},
    {"Client.Administrators", 6},
    {"Activity.Log", 19},
    {"Activity.Summary", 22},
    {"Triggers", 15},
    {"Stored.Commands", 5},
    {"Client.Optionset", 8},
    {"Clientopt.Members", 9},
    {"Client.Eventrules", 10},
    {"Server.Eventrules", 9},
    {"Server.Eventvectors", 2},
    {"Server.Information", 8},
    {"Server.Group", 7},
    {"Server.Group.Assocation", 7},
    {"Server.Connect", 28},
    {"Server.Connect.Info", 27},
    {"ADM.SSL.Keyring", 5},
    {"Extended.Attrs", 8},
    // sequential bitfile store
    {"AF.Bitfiles", 9},
    {"AF.Clusters", 8},
    {"AF.Vol.Clusters", 6},
    {"AF.Segments", 8},
    {"AF.Vol.Segments", 7},
    {"AF.Vol.Partial.Bitfiles", 7},
    {"AF.Audit.Clusters", 8},
    {"AF.Damaged", 3},
    {"AF.Backup.Optimization", 4},
    {"AF.Damaged.Files", 4},
    // bitfile services
    {"BF.Attributes", 9},
    {"BF.Aggregated.Bitfiles", 5},
    {"BF.Super.Bitfiles", 3},
    {"BF.Aggregate.Attributes", 5},
    // disk bitfile store
    {"DF.Bitfiles", 11},
    {"DF.Clusters", 7},
    {"DF.MigrCandidates", 5},
    {"DF.MigrBitfiles", 5},
    {"DF.CachedBitfiles", 5},
    {"DF.Segments", 8},
    {"DF.Vol.Contents", 7},
    {"DF.Audit.Clusters", 7},
    {"DF.Damaged", 3},
    // enterprise configuration
    {"Central.Config.Attributes", 9},
    {"Profiles", 9},
    {"Profile.Associations", 9},
    {"Profile.Object.Names", 4},
    {"Subscriptions", 9},
    // central scheduler
    {"Scheduler.Attributes", 13},
    {"Schedules", 20},
    {"Schedule.Assocation", 9},
    {"Schedule.Pending", 10},
    {"Schedule.Event", 13},
    {"Schedule.Node.Addresses", 9},
    // database
    {"$Object_Directory$", 3},
    // database backup
    {"Seq.Volume.History", 15},
    {"Sequential.Volume.History", 9},
    // disaster-recovery planning
    {"RVX.Attributes", 7},
    {"RVX.Machine.Definition", 14},
    {"RVX.MachName.MachId", 4},
    {"RVX.Mach.Node", 4},
    {"RVX.Recov.Media", 13},
    {"RVX.Rm.Mach.Association", 4},
    {"RVX.Mach.Char", 5},
    {"RVX.Rec.Inst", 5},
    // web administration
    {"Interface.Attributes", 6},
    {"Interface.Groups", 7},
    {"Interface.GroupMembers", 8},
    {"Interface.Classes", 19},
    {"Interface.ClassContents", 7},
    {"Interface.ClassOps", 11},
    {"Interface.ClassOpParms", 14},
    {"Interface.Tasks", 10},
    {"Interface.TaskMembers", 8},
    // inventory
    {"Inventory.Attributes", 6},
    {"Backup.Objects", 19},
    {"Archive.Objects", 15},
    {"Archive.Descriptions", 11},
    {"Arch.Objs.ByDescription", 5},
    {"Group.Members", 2},
    {"Backup.Groups", 4},
    {"SpaceMan.Objects", 12},
    {"SpaceManExt.Objects", 5},
    {"Object.Ids", 12},
    {"Expiring.Objects", 8},
    {"Filespaces", 16},
    {"NodeId.Assignment", 4},
    {"Authorization.Rules", 12},
    {"Sorted.Objects", 6},
    {"Restore.Sessions", 31},
    {"Restore.Objects", 11},
    {"Unresolved.Objects", 3},
    {"Import.Groups", 5},
    {"Arch.Description.Objects", 8},
    {"ArchDir.Cleanup.Nodes", 12},
    {"PNXConversion.Status", 6},
    {"Reclamation.Analysis", 11},
    // policy
    {"Policy.Attributes", 7},
    {"Policy.Domains", 17},
    {"Policy.StgPool.Limits", 6},
    {"Policy.Domain.Members", 2},
    {"Policy.Sets", 11},
    {"Management.Classes", 15},
    {"Copy.Groups", 22},
    {"Management.Class.Ids", 3},
    {"Copy.Group.Ids", 3},
    // libraries and drives
    {"MMS.Libraries", 23},
    {"MMS.Drives", 25},
    {"MMS.Lib.Inventory", 12},
    {"MMS.Drives.Mapped", 13},
    // sequential storage
    {"AS.VolList", 4},
    {"AS.Segments", 5},
    {"AS.Volume.Status", 27},
    {"AS.Volume.Assignment", 5},
    // disk storage
    {"DS.Segments", 6},
    {"DS.Overflow", 5},
    {"DS.Shared.Blocks", 4},
    {"DS.Volume.Status", 7},
    // storage services
    {"SS.Globals", 8},
    {"SS.Classes", 44},
    {"SS.Pools", 33},
    {"SS.Pool.Ids", 2},
    {"SS.Pool.Contents", 2},
    {"SS.Volume.Names", 6},
    {"SS.Volume.Ids", 2},
    // data movers and paths
    {"NA.DataMover", 14},
    {"NA.Path", 16},
    {"NA.Disk", 9},
    // server-free data movement
    {"ServerFree.Attributes", 10},
};

TEST(ColumnRegistry, DbInitRegistersEveryCatalogueTable) {
  // Pins the number of rows, so a row lost from or added to the catalogue stops the test here.
  // Adding a table means changing this number as well.
  ASSERT_EQ(sizeof(kCatalogue) / sizeof(kCatalogue[0]), 134u);
  EXPECT_EQ(dbInit(0, 0, 0, 0, 0, 0, 0, 0, 0), 0);
  // EXPECT lets the loop run on after a mismatch, and the streamed name tells which table failed,
  // so one run reports all wrong counts.
  for (const Table& t : kCatalogue) EXPECT_EQ(TbGetTableCols(t.name), t.columns) << t.name;
  // Registering again (as the database dump does) changes no answer.
  DbInitColumnCounts();
  // The second registration brings the same counts, so whichever entry the lookup finds first, the
  // answer has to match the first pass.
  for (const Table& t : kCatalogue) EXPECT_EQ(TbGetTableCols(t.name), t.columns) << t.name;
}

TEST(ColumnRegistry, NamesAreComparedExactly) {
  // Fills the registry first, so that the zeros below come from names that do not match and not
  // from an empty registry.
  dbInit(0, 0, 0, 0, 0, 0, 0, 0, 0);
  // Near misses of real entries: other case, a trailing space, a missing last letter, and the
  // empty name. "Schedule.Association" is unknown because the catalogue's entry is spelled
  // "Schedule.Assocation".
  const char* unknown[] = {"nodes", "NODES", "Nodes ", "Node", "", "Schedule.Association", "SS.pools"};
  for (const char* name : unknown) EXPECT_EQ(TbGetTableCols(name), 0) << '"' << name << '"';
  // A null name is answered like an unknown one, with 0.
  EXPECT_EQ(TbGetTableCols(nullptr), 0);
}

TEST(ColumnRegistry, ALaterRegistrationHidesTheEarlierOne) {
  dbInit(0, 0, 0, 0, 0, 0, 0, 0, 0);
  // Static storage keeps the name valid after the test returns, while its entry can still be in
  // the registry.
  static const char kNodes[] = "Nodes";
  // 50 differs from the catalogue's 48, so the answer shows which of the two registrations was
  // found.
  TbSetTableCols(kNodes, 50);
  EXPECT_EQ(TbGetTableCols("Nodes"), 50);
  // Names with the same character sum share a bucket and stay apart.
  static const char kAb[] = "Test.AB", kBa[] = "Test.BA";
  // 'A' + 'B' is 65 + 66 = 131 in either order, so the sums are equal. The different counts 1 and
  // 2 show that the lookup still compares the whole name.
  TbSetTableCols(kAb, 1);
  TbSetTableCols(kBa, 2);
  EXPECT_EQ(TbGetTableCols("Test.AB"), 1);
  EXPECT_EQ(TbGetTableCols("Test.BA"), 2);
  // Registers the catalogue once more, which makes 48 the latest entry for "Nodes" and hides the
  // 50. It also leaves the right count for tests that run later in this process. "Test.BA" is not
  // in the catalogue and keeps its 2.
  DbInitColumnCounts();
  EXPECT_EQ(TbGetTableCols("Nodes"), 48);
  EXPECT_EQ(TbGetTableCols("Test.BA"), 2);
}

TEST(ColumnRegistry, TheComponentListsAreThoseOfTheirComponents) {
  const DbTableCols* list = nullptr;
  // The return value is the number of entries in the list. ASSERT stops the test before list[0] is
  // read if that number is not 1.
  ASSERT_EQ(dbGetColumnCounts(&list), 1);
  EXPECT_STREQ(list[0].tableName, "$Object_Directory$");
  EXPECT_EQ(list[0].numCols, 3);
  const AdmTableColumns* adm = nullptr;
  // 25 is the number of rows under "administration" in kCatalogue; the two must change together.
  EXPECT_EQ(admGetColumnCounts(&adm), 25);
}

// The seventh argument sets the flag; nothing clears it.
TEST(ColumnRegistry, TheSkipArgumentSetsTheFlagForGood) {
  // The seventh argument is 0 while most of the others are 1, which shows that those do not set
  // the flag. The check for 0 needs a process in which no earlier dbInit has set it.
  dbInit(0, 1, 1, 1, 1, 1, 0, 1, 1);
  EXPECT_EQ(skipColumnCheck, 0);
  EXPECT_EQ(dbInit(0, 0, 0, 0, 0, 0, 1, 0, 0), 0);
  EXPECT_EQ(skipColumnCheck, 1);
  // A later call with 0 in seventh place still succeeds and leaves the flag at 1.
  EXPECT_EQ(dbInit(2, 0, 0, 0, 0, 0, 0, 0, 1), 0);
  EXPECT_EQ(skipColumnCheck, 1);
}

}  // namespace
