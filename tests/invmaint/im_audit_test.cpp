// The inventory audit on a real database: a catalogue of sound objects with
// one instance of each inconsistency the walks look for, seeded through the
// table calls; an audit without FIX reports each finding and changes no
// row, one with FIX repairs them, and a last one without FIX finds nothing.
// Also: a failing first-group walk keeps the second group from running, a
// stopped audit ends early with success, and AUDIT DB runs the inventory
// audit as a process of the server.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bitfile/bf.h"
#include "contract/adm.h"
#include "identity/ident.h"
#include "inventory/im.h"
#include "inventory/im_int.h"
#include "inventory/im_xi.h"
#include "invmaint/im_maint.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "policy/pm.h"
#include "contract/admstart.h"
#include "table/tb.h"
#include "tests/command/adm_db_fixture.h"
#include "tests/command/command_output.h"
#include "tests/database/db_test_support.h"
#include "tests/identity/node_seed.h"
#include "tests/invmaint/row_text.h"

namespace {

using localdb::Int32;
using localdb::Str;

// SeedSound and the object seeds put their rows under kNode. kNode2 owns no objects; it serves as
// the node that loses its NodeId.Assignment row, and the access rules name it as NODE6.
constexpr int32_t kNode = 5;
constexpr int32_t kNode2 = 6;
// Backup and Archive write these two numbers into the object row and its companion rows alike. The
// repaired() checks rebuild keys from them, so a seed with another number would not be found
// again.
constexpr int32_t kCg = 1;
constexpr int32_t kMc = 20;

ColumnVector I8(int v) { return tbInt8Column(v); }
ColumnVector I16(int v) { return tbInt16Column(v); }
// The column takes the value as two 32-bit halves, high half first: 1001 becomes 0 and 1001.
ColumnVector I64(uint64_t v) { return tbInt64Column(static_cast<uint32_t>(v >> 32), static_cast<uint32_t>(v)); }

// The two values differ in one byte, so they stay distinct as key columns. The expiration row of
// an inactive backup version repeats Deact() and that of an archive copy repeats Ins(); a lookup
// with the other value would miss the row.
const unsigned char kIns[6] = {126, 3, 1, 10, 0, 0};
const unsigned char kDeact[6] = {126, 3, 2, 10, 0, 0};
ColumnVector Ins() { return tbBytesColumn(kIns, 6); }
ColumnVector Deact() { return tbBytesColumn(kDeact, 6); }

// The number is padded to four digits, so 101 is looked up as BQX0101. One hit anywhere in the
// text is enough; how often a message appears is not checked.
bool Says(const std::string& text, int number) {
  char code[16];
  std::snprintf(code, sizeof code, "BQX%04d", number);
  return text.find(code) != std::string::npos;
}

class InventoryAudit : public admtest::AdmDbFixture {
 protected:
  // The order matters: the commands are started first, the tables of the three components are
  // installed next, pmInit and imInit follow, and the nodes are added last through the running
  // components.
  void SetUp() override {
    AdmDbFixture::SetUp();
    // An ASSERT that fails inside a called function leaves just that function, so SetUp has to
    // look for the failure itself before it goes on.
    if (HasFatalFailure()) return;
    StartCommands("JOE", 7);
    if (HasFatalFailure()) return;
    PackedDate now{};
    LocalDate(&now);
    ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
      ASSERT_EQ(pmInstall(t, now, 0), 0);
      ASSERT_EQ(imInstall(t, now), 0);
      ASSERT_EQ(bfInstall(t, now), 0);
    }));
    ASSERT_EQ(pmInit(-1), 0);
    ASSERT_EQ(imInit(0, 0, 24, 0, 1440, 0), 0);
    // Each node gets one file space, /fs1. The seeds count on it having id 1: Backup uses 1 by
    // default, and objects placed in file space 7 or 9 are therefore in one that does not exist.
    for (auto [name, id] : {std::pair{"NODE5", kNode}, std::pair{"NODE6", kNode2}}) {
      nodeseed::SeedNode(nodeseed::Client(name, id, now), now);
      ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
        ASSERT_EQ(pmAddNodeId(t, id, "STANDARD"), 0);
        ASSERT_EQ(imAddNodeId(t, id), 0);
        ASSERT_EQ(imAddFs(t, id, "/fs1", 4, "EXT", 3, nullptr, 0, '/', 0, 0, 0, 0, 0), 0);
      }));
    }
  }
  // Shutdown runs in the reverse order of SetUp: inventory, then policy, then the database
  // underneath them.
  void TearDown() override {
    imTerm();
    pmTerm();
    AdmDbFixture::TearDown();
  }

  static void Put(tmTxnDesc* t, const char* table, std::vector<ColumnVector> row) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, table, &h), 0) << table;
    // Callers list just the leading columns they care about; the rest become empty columns. The
    // padding to 20 covers the widest row seeded here, the 19 columns of Backup.Objects, so the
    // table call never reads past the vector.
    row.resize(20);
    ASSERT_EQ(tbInsert(h, row.data()), 0) << table;
  }
  static void Drop(tmTxnDesc* t, const char* table, std::vector<ColumnVector> key) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, table, &h), 0) << table;
    // The key is padded for the same reason as the row in Put. A delete that finds no row fails
    // the assertion, so a seed cannot silently leave its fault out.
    key.resize(20);
    unsigned char buffer[TB_ROW_BUFFER_SIZE];
    ASSERT_EQ(tbDelete(h, key.data(), buffer, sizeof buffer), 0) << table;
  }
  // Whether the row of `key` exists.
  static bool Has(const char* table, std::vector<ColumnVector> key) {
    // found stays false if the transaction does not get as far as the lookup. The EXPECT_TRUE then
    // fails the test, which keeps a check written as !Has from passing for the wrong reason.
    bool found = false;
    EXPECT_TRUE(InTransaction([&](tmTxnDesc* t) { found = imaudit::RowExists(t, table, key); }));
    return found;
  }
  // Every row of every inventory table, as bytes: nothing may change
  // without FIX.
  static std::string Snapshot() {
    std::string all;
    EXPECT_TRUE(InTransaction([&](tmTxnDesc* t) {
      for (const char* table : {"Backup.Objects", "Archive.Objects", "SpaceMan.Objects", "SpaceManExt.Objects",
                                "Object.Ids", "Expiring.Objects", "Backup.Groups", "Filespaces", "NodeId.Assignment",
                                "Authorization.Rules", "Inventory.Attributes"}) {
        TableHandle* h = nullptr;
        ASSERT_EQ(tbOpen(t, table, &h), 0);
        // With no lower and no upper bound the fetch loop below walks the table from its first row
        // to its last.
        ASSERT_EQ(tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0), 0);
        ColumnVector row[20];
        unsigned char buffer[TB_ROW_BUFFER_SIZE];
        // The table name goes ahead of its rows, so the same row bytes under another table give a
        // different snapshot.
        all += table;
        while (tbFetchNext(h, row, buffer, sizeof buffer) == 0) {
          int columns = 0;
          // The column count differs per table while row has a fixed 20 entries. Asking for it
          // keeps entries left over from a wider table out of the text.
          tbGetAttr(h, &columns, nullptr, nullptr);
          imaudit::AppendRowText(&all, row, columns);
        }
      }
    }));
    return all;
  }

  // A backup version (state 1 active, 2 inactive) with its id row and,
  // when inactive, its expiration row; group columns when `groupType`.
  static void Backup(tmTxnDesc* t, uint64_t id, int state, int32_t fs = 1, int groupType = 0, uint64_t group = 0,
                     bool withIds = true, bool withExpiring = true, uint64_t size = 0) {
    // The name is derived from the id, 1001 giving /f1001, so versions with different ids never
    // share a name. Tests spell out such names when they look a row up by key.
    std::string ll = "/f" + std::to_string(id);
    std::vector<ColumnVector> row(19);
    row[0] = Int32(kNode);
    row[1] = Int32(fs);
    row[2] = I8(state);
    row[3] = I8(2);
    row[4] = Str("/d");
    row[5] = tbBytesColumn(ll.data(), ll.size());
    row[6] = Int32(kCg);
    row[7] = I64(id);
    row[8] = Ins();
    // An active version has an insertion value alone; an inactive one also has Deact(), the same
    // value its expiration row carries below.
    if (state == 2) row[9] = Deact();
    row[11] = Str("ann");
    row[12] = Int32(kMc);
    // A leader has a group type but no group id, as in Backup(t, 1010, 1, 1, 3). A member has
    // both, with the leader's id as its group: Backup(t, 1011, 1, 1, 3, 1010).
    if (groupType != 0) row[16] = I8(groupType);
    if (group != 0) row[17] = I64(group);
    Put(t, "Backup.Objects", row);
    // Copy type 1 marks a backup in Object.Ids. Leaving this row out seeds the fault 4186 reports.
    // A size other than 0 claims stored data that this helper does not create, which the test of
    // object 3001 relies on.
    if (withIds)
      Put(t, "Object.Ids", {I64(id), I16(1), Int32(kNode), Int32(fs), I8(2), Str("/d"),
                            tbBytesColumn(ll.data(), ll.size()), Int32(kCg), I64(size), I16(0)});
    // An active version gets no expiration row whatever withExpiring says, so that flag matters
    // for state 2 alone.
    if (state == 2 && withExpiring)
      Put(t, "Expiring.Objects", {Int32(kNode), Int32(fs), I16(1), Int32(kCg), Int32(kMc), Deact(), I64(id)});
  }
  // An archive copy has no active or inactive state, so unlike a backup version it gets an
  // expiration row by default. Its companion rows carry copy type 2, and its name is /a followed
  // by the id.
  static void Archive(tmTxnDesc* t, uint64_t id, bool withIds = true, bool withExpiring = true) {
    std::string ll = "/a" + std::to_string(id);
    Put(t, "Archive.Objects", {Int32(kNode), Int32(1), I8(2), Str("/d"), tbBytesColumn(ll.data(), ll.size()),
                               Int32(kCg), I64(id), Ins(), {}, Str("ann"), Str("descr"), Int32(kMc)});
    if (withIds)
      Put(t, "Object.Ids", {I64(id), I16(2), Int32(kNode), Int32(1), I8(2), Str("/d"),
                            tbBytesColumn(ll.data(), ll.size()), Int32(kCg), I64(0), I16(0)});
    if (withExpiring)
      Put(t, "Expiring.Objects", {Int32(kNode), Int32(1), I16(2), Int32(kCg), Int32(kMc), Ins(), I64(id)});
  }
  // The value has to lie above every object id in use or the audit has a finding of its own. Tests
  // that seed objects and want no such finding call this afterwards with a higher number, such as
  // 4096 for ids up to 1011.
  static void SetNextObjectId(uint64_t value) {
    ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, "Inventory.Attributes", &h), 0);
      ColumnVector row[6] = {Str("IMGAKEY"), I64(value)};
      ASSERT_EQ(tbUpdate(h, row, 1), 0);
    }));
  }

  // The sound objects: active and inactive backup versions, an archive
  // copy, a group of a leader and its member, an access rule.
  static void SeedSound() {
    // A failed assertion in here returns to the test and no further, which is why each caller
    // checks HasFatalFailure() right after the call.
    ASSERT_TRUE(InTransaction([](tmTxnDesc* t) {
      Backup(t, 1001, 1);
      Backup(t, 1002, 2);
      Archive(t, 1003);
      Backup(t, 1010, 1, 1, 3);          // a group leader
      Backup(t, 1011, 1, 1, 3, 1010);    // its member
      // The entry names the leader 1010 first and the member 1011 second. It has to agree with the
      // group id in the member's own row, since the audit looks for a mismatch in both directions.
      Put(t, "Backup.Groups", {Int32(kNode), Int32(1), I64(1010), I64(1011)});
      // This is rule number 1 of its node, with file space 0. No file space 0 is defined, yet the
      // audit accepts the rule, in contrast to the rule for file space 99 seeded as a fault.
      Put(t, "Authorization.Rules", {Int32(kNode), Str("ann"), Int32(1), I16(0), Int32(0), Str("*"), Str("*"),
                                     Str("NODE6"), Str("*")});
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, "NodeId.Assignment", &h), 0);
      // The third column is raised to 5 so that it lies above rule number 1. Without this the
      // clean audit would meet a next rule number that is already in use; the fault with rule
      // number 9 goes past it on purpose.
      ColumnVector up[4] = {Int32(kNode), {}, Int32(5), {}};
      ASSERT_EQ(tbUpdate(h, up, 2), 0);
    }));
    SetNextObjectId(4096);
  }

  struct Result {
    // The start value is a failure, so a result that was never filled in cannot pass for success.
    int rc = -1;
    std::string console;
    uint32_t examined = 0;
  };
  // Runs one inventory audit to its end and collects what it prints. fix 0 reports and fix 1
  // repairs.
  static Result Audit(int fix, int stop = 0) {
    AuditControl control{};
    control.one = 1;
    control.fix = fix;
    control.detail = 1;
    // The stop request is stored before the audit starts, so with stop set to 1 the walks find it
    // from the beginning and the outcome does not depend on timing.
    control.stop.store(stop);
    Result r;
    r.console = dbtest::ConsoleDuring([&] { r.rc = imAudit("AUDITDB", 0, &control, 1); });
    r.examined = control.recordsProcessed.load();
    return r;
  }
};

// One seeded inconsistency: what breaks it, the messages of its pair and
// how the repair shows.
struct Fault {
  const char* what;
  // fixed is the message of a run with FIX, reported that of a run without. The numbers follow no
  // order: the pair is 4185 and 4186 for one fault but 4480 and 4479 for another, so they must not
  // be derived from each other.
  int fixed;
  int reported;
  std::function<void(tmTxnDesc*)> seed;
  std::function<bool()> repaired;
};

// The steps build on one another: a clean run, the seeding, a run that reports, a run that repairs
// and a run that must be clean again. The same database is carried through, so a step cannot be
// moved or left out alone.
TEST_F(InventoryAudit, EachFindingIsReportedWithoutFixRepairedWithItAndGoneAfterwards) {
  SeedSound();
  if (HasFatalFailure()) return;
  // This run shows that the sound objects give no finding by themselves. Later messages can then
  // be put down to the seeded faults.
  Result clean = Audit(0);
  ASSERT_EQ(clean.rc, 0) << clean.console;
  EXPECT_TRUE(Says(clean.console, 4136)) << clean.console;
  // The range spans the message numbers of the whole fault table, from 4159 to 4480. 4307 and 4310
  // lie inside it but are not treated as findings, so they are left out.
  for (int n = 4159; n <= 4480; ++n) {
    if (n != 4307 && n != 4310) {
      EXPECT_FALSE(Says(clean.console, n)) << n << ": " << clean.console;
    }
  }

  // Faults that need an object of their own use a separate id from 2001 to 2010, so they can be
  // seeded together without one hiding or repairing another. A new entry needs an id not used yet
  // and below the value later tests of the list expect to be free.
  const std::vector<Fault> faults = {
      {"backup version without id row", 4185, 4186, [](tmTxnDesc* t) { Backup(t, 2001, 1, 1, 0, 0, false); },
       [] { return Has("Object.Ids", {I64(2001)}); }},
      {"inactive version without expiration row", 4189, 4190,
       [](tmTxnDesc* t) { Backup(t, 2002, 2, 1, 0, 0, true, false); },
       [] {
         // The key must match what Backup would have written, down to Deact() and copy type 1; a
         // repair that built the row with another value would not be found.
         return Has("Expiring.Objects", {Int32(kNode), Int32(1), I16(1), Int32(kCg), Int32(kMc), Deact(), I64(2002)});
       }},
      {"archive copy without id row", 4191, 4192, [](tmTxnDesc* t) { Archive(t, 2003, false); },
       [] { return Has("Object.Ids", {I64(2003)}); }},
      {"archive copy without expiration row", 4195, 4196, [](tmTxnDesc* t) { Archive(t, 2004, true, false); },
       [] { return Has("Expiring.Objects", {Int32(kNode), Int32(1), I16(2), Int32(kCg), Int32(kMc), Ins(), I64(2004)}); }},
      {"id row of a backup without its version", 4177, 4178,
       [](tmTxnDesc* t) {
         Put(t, "Object.Ids", {I64(2005), I16(1), Int32(kNode), Int32(1), I8(2), Str("/d"), Str("/gone"), Int32(kCg),
                               I64(0), I16(0)});
       },
       [] { return !Has("Object.Ids", {I64(2005)}); }},
      {"id row of an unknown copy type found nowhere", 4183, 4184,
       [](tmTxnDesc* t) {
         // Copy type 9 is neither of the types 1 and 2 used by the helpers, and no object row
         // exists. The expected repair keeps the id row's object by giving it an archive row, so
         // the check looks for file space, name and id under Archive.Objects.
         Put(t, "Object.Ids", {I64(2006), I16(9), Int32(kNode), Int32(1), I8(2), Str("/d"), Str("/lost"), Int32(kCg),
                               I64(0), I16(0)});
       },
       [] {
         return Has("Archive.Objects", {Int32(kNode), Int32(1), I8(2), Str("/d"), Str("/lost"), Int32(kCg), I64(2006)});
       }},
      {"expiration row without its object", 4206, 4207,
       [](tmTxnDesc* t) {
         Put(t, "Expiring.Objects", {Int32(kNode), Int32(1), I16(1), Int32(kCg), Int32(kMc), Deact(), I64(2007)});
       },
       [] {
         return !Has("Expiring.Objects", {Int32(kNode), Int32(1), I16(1), Int32(kCg), Int32(kMc), Deact(), I64(2007)});
       }},
      {"group entry of a missing member", 4480, 4479,
       [](tmTxnDesc* t) { Put(t, "Backup.Groups", {Int32(kNode), Int32(1), I64(1010), I64(2008)}); },
       [] { return !Has("Backup.Groups", {Int32(kNode), Int32(1), I64(1010), I64(2008)}); }},
      {"group member without its group entry", 4368, 4369,
       [](tmTxnDesc* t) { Backup(t, 2009, 1, 1, 3, 1010); },
       [] { return Has("Backup.Groups", {Int32(kNode), Int32(1), I64(1010), I64(2009)}); }},
      {"objects of a file space that is not defined", 4198, 4197, [](tmTxnDesc* t) { Backup(t, 2010, 1, 7); },
       [] { return Has("Filespaces", {Int32(kNode), Int32(7)}); }},
      {"node without id assignment row", 4165, 4166,
       [](tmTxnDesc* t) { Drop(t, "NodeId.Assignment", {Int32(kNode2)}); },
       [] { return Has("NodeId.Assignment", {Int32(kNode2)}); }},
      {"access rule of an undefined file space", 4159, 4160,
       [](tmTxnDesc* t) {
         // Rule number 2 is below the 5 stored in SeedSound, so this row shows the undefined file
         // space 99 and not the rule number finding as well.
         Put(t, "Authorization.Rules", {Int32(kNode), Str("ann"), Int32(2), I16(0), Int32(99), Str("*"), Str("*"),
                                        Str("NODE6"), Str("*")});
       },
       [] { return !Has("Authorization.Rules", {Int32(kNode), Str("ann"), Int32(2)}); }},
      {"next rule number not above the rules in use", 4169, 4170,
       [](tmTxnDesc* t) {
         // Rule number 9 is above the stored 5. The repair has no row check here, its repaired()
         // simply returns true; what confirms it is message 4169 and the absence of 4170 in the
         // last audit.
         Put(t, "Authorization.Rules", {Int32(kNode), Str("bob"), Int32(9), I16(0), Int32(0), Str("*"), Str("*"),
                                        Str("NODE6"), Str("*")});
       },
       [] { return true; }},
      {"inactive duplicate of an active version", 4329, 4330,
       [](tmTxnDesc* t) {
         // The row has the name and id of the active version 1001 and differs from it in the
         // state, so both can be in the table. No id row is added, because 1001 already has one
         // from SeedSound.
         std::vector<ColumnVector> row(19);
         row[0] = Int32(kNode);
         row[1] = Int32(1);
         row[2] = I8(2);
         row[3] = I8(2);
         row[4] = Str("/d");
         row[5] = Str("/f1001");
         row[6] = Int32(kCg);
         row[7] = I64(1001);
         row[8] = Ins();
         row[9] = Deact();
         row[12] = Int32(kMc);
         Put(t, "Backup.Objects", row);
         Put(t, "Expiring.Objects", {Int32(kNode), Int32(1), I16(1), Int32(kCg), Int32(kMc), Deact(), I64(1001)});
       },
       [] {
         // Both rows must go. Removing the version alone would leave an expiration row without its
         // inactive version.
         return !Has("Backup.Objects", {Int32(kNode), Int32(1), I8(2), I8(2), Str("/d"), Str("/f1001"), Int32(kCg),
                                        I64(1001)}) &&
                !Has("Expiring.Objects",
                     {Int32(kNode), Int32(1), I16(1), Int32(kCg), Int32(kMc), Deact(), I64(1001)});
       }},
      {"external space-managed entry without its object", 4308, 4309,
       [](tmTxnDesc* t) { Put(t, "SpaceManExt.Objects", {Str("ext-1"), Int32(kNode), Int32(1)}); },
       [] { return !Has("SpaceManExt.Objects", {Str("ext-1")}); }},
  };
  // The faults go in together, so the audit has to cope with them side by side, several of them in
  // the same group 1010.
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
    for (const Fault& f : faults) f.seed(t);
    // The leader of a group whose member entry names a sound object of no
    // group: the entry goes, the object stays.
    Put(t, "Backup.Groups", {Int32(kNode), Int32(1), I64(1010), I64(1001)});
  }));
  // Object ids up to 2010 exist by now, so a next id of 1 is a further inconsistency. It is not in
  // the fault table and is checked separately: 4164 without FIX, 4163 with it.
  SetNextObjectId(1);
  // The snapshot is taken after the last seeding step; anything seeded later would look like a
  // change made by the audit.
  std::string before = Snapshot();

  Result report = Audit(0);
  EXPECT_EQ(report.rc, 0) << report.console;
  for (const Fault& f : faults) {
    EXPECT_TRUE(Says(report.console, f.reported)) << f.what << ": " << report.console;
    // The repair message must be absent as well, so a run without FIX cannot claim a repair it did
    // not make.
    EXPECT_FALSE(Says(report.console, f.fixed)) << f.what << ": " << report.console;
  }
  EXPECT_TRUE(Says(report.console, 4164)) << report.console;
  EXPECT_EQ(Snapshot(), before) << "nothing changes without FIX";

  Result repair = Audit(1);
  EXPECT_EQ(repair.rc, 0) << repair.console;
  for (const Fault& f : faults) {
    EXPECT_TRUE(Says(repair.console, f.fixed)) << f.what << ": " << repair.console;
    EXPECT_TRUE(f.repaired()) << f.what;
  }
  EXPECT_TRUE(Says(repair.console, 4163)) << repair.console;
  // Object 1001 is touched by two repairs, the removal of its inactive duplicate and of the group
  // entry that names it. The active version, state 1, has to come through both.
  EXPECT_TRUE(Has("Backup.Objects", {Int32(kNode), Int32(1), I8(1), I8(2), Str("/d"), Str("/f1001"), Int32(kCg),
                                     I64(1001)}))
      << "an object named by a stale group entry is kept";

  // A repair can create a new inconsistency, for example a row without its companion. Running over
  // the repaired database again catches that, and also covers faults whose repaired() checks
  // little.
  Result after = Audit(0);
  EXPECT_EQ(after.rc, 0) << after.console;
  for (int n = 4159; n <= 4480; ++n) {
    if (n != 4307 && n != 4310) {
      EXPECT_FALSE(Says(after.console, n)) << n << ": " << after.console;
    }
  }
  // The sound objects survived every run.
  for (uint64_t id : {1001u, 1002u, 1003u, 1010u, 1011u}) EXPECT_TRUE(Has("Object.Ids", {I64(id)})) << id;
}

TEST_F(InventoryAudit, AnObjectWhoseStoredDataIsGoneIsDeletedOnlyWithFix) {
  // The id row says 4096 bytes while no stored data was created for object 3001. Everything else
  // about it is complete, so the missing data is what the audit has to find.
  ASSERT_TRUE(InTransaction([](tmTxnDesc* t) { Backup(t, 3001, 1, 1, 0, 0, true, true, 4096); }));
  SetNextObjectId(4096);
  Result report = Audit(0);
  EXPECT_EQ(report.rc, 0) << report.console;
  EXPECT_NE(report.console.find("missing storage entry"), std::string::npos) << report.console;
  EXPECT_TRUE(Has("Object.Ids", {I64(3001)}));
  Result repair = Audit(1);
  EXPECT_EQ(repair.rc, 0) << repair.console;
  EXPECT_FALSE(Has("Object.Ids", {I64(3001)})) << repair.console;
  EXPECT_FALSE(Has("Backup.Objects",
                   {Int32(kNode), Int32(1), I8(1), I8(2), Str("/d"), Str("/f3001"), Int32(kCg), I64(3001)}));
}

TEST_F(InventoryAudit, AReCreatedFileSpaceTakesTheFirstNameTheNodeDoesNotHave) {
  // The name UNKNOWN is taken in advance, so the repair for file space 9 cannot use it and has to
  // choose another.
  ASSERT_TRUE(InTransaction([](tmTxnDesc* t) {
    ASSERT_EQ(imAddFs(t, kNode, "UNKNOWN", 7, "EXT", 3, nullptr, 0, '/', 0, 0, 0, 0, 0), 0);
    Backup(t, 3101, 1, 9);
  }));
  SetNextObjectId(4096);
  Result repair = Audit(1);
  EXPECT_EQ(repair.rc, 0) << repair.console;
  EXPECT_TRUE(Says(repair.console, 4198)) << repair.console;
  std::string name;
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, "Filespaces", &h), 0);
    // The first two columns are the key, the fetch fills in the others. The name is copied into a
    // string inside the lambda because row and buffer end with it.
    ColumnVector row[16] = {Int32(kNode), Int32(9)};
    unsigned char buffer[TB_ROW_BUFFER_SIZE];
    ASSERT_EQ(tbFetch(h, row, buffer, sizeof buffer), 0);
    name.assign(static_cast<const char*>(row[2].pointer), row[2].value);
  }));
  // The new name keeps the seven characters of UNKNOWN and has its last one replaced by a digit.
  EXPECT_EQ(name, "UNKNOW0");
  Result after = Audit(0);
  EXPECT_FALSE(Says(after.console, 4197)) << after.console;
  EXPECT_FALSE(Says(after.console, 4168)) << "the next file-space id went above 9: " << after.console;
}

TEST_F(InventoryAudit, AFailingFirstGroupWalkKeepsTheSecondGroupFromRunning) {
  ASSERT_TRUE(InTransaction([](tmTxnDesc* t) {
    // This id row has no backup version and would bring up 4178 if the id walk ran. Without it the
    // missing message further down would prove nothing.
    Put(t, "Object.Ids", {I64(2005), I16(1), Int32(kNode), Int32(1), I8(2), Str("/d"), Str("/gone"), Int32(kCg),
                          I64(0), I16(0)});
  }));
  // With its table gone, the walk over SpaceManExt.Objects cannot succeed, which supplies the
  // failure in the first group.
  ASSERT_TRUE(InTransaction([](tmTxnDesc* t) { ASSERT_EQ(tbDestroy(t, "SpaceManExt.Objects"), 0); }));
  Result r = Audit(0);
  EXPECT_EQ(r.rc, -1) << r.console;
  EXPECT_TRUE(Says(r.console, 101)) << r.console;
  EXPECT_FALSE(Says(r.console, 4178)) << "the id walk did not run: " << r.console;
  EXPECT_FALSE(Says(r.console, 4162)) << "nor the global check: " << r.console;
}

TEST_F(InventoryAudit, AStoppedAuditEndsEveryWalkAtItsFirstRowWithSuccess) {
  SeedSound();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(InTransaction([](tmTxnDesc* t) {
    // The hundred versions lack their id rows, so a run with FIX that ignored the stop would
    // create a hundred of them.
    for (uint64_t id = 5000; id < 5100; ++id) Backup(t, id, 1, 1, 0, 0, false);
  }));
  // The next id has to be above 5099 here; the 4096 set by SeedSound would be too low.
  SetNextObjectId(8192);
  Result r = Audit(1, 1);
  EXPECT_EQ(r.rc, 0) << r.console;
  // One row per walk at most, and the global check.
  EXPECT_LE(r.examined, 11u);
  // One created row is allowed, since a walk may finish the row it is on before it ends.
  int created = 0;
  for (uint64_t id = 5000; id < 5100; ++id) created += Has("Object.Ids", {I64(id)}) ? 1 : 0;
  EXPECT_LE(created, 1);
}

TEST_F(InventoryAudit, TheNodeAuditsHookCreatesAMissingIdAssignmentOnlyWithFix) {
  ASSERT_TRUE(InTransaction([](tmTxnDesc* t) { Drop(t, "NodeId.Assignment", {Int32(kNode2)}); }));
  // The two controls differ in the fix flag alone, so a different outcome for the same node comes
  // from that flag.
  AuditControl report{};
  AuditControl fix{};
  fix.fix = 1;
  std::string console = dbtest::ConsoleDuring([&] {
    ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
      // kNode still has its assignment row and kNode2 has lost it. The call returns 0 for both, so
      // a finding shows in the message and not in the return code.
      EXPECT_EQ(imFindOrCreateNodeId(t, kNode, "AUDITDB", &report), 0);
      EXPECT_EQ(imFindOrCreateNodeId(t, kNode2, "AUDITDB", &report), 0);
    }));
  });
  EXPECT_TRUE(Says(console, 4166)) << console;
  EXPECT_FALSE(Has("NodeId.Assignment", {Int32(kNode2)}));
  console = dbtest::ConsoleDuring([&] {
    ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) { EXPECT_EQ(imFindOrCreateNodeId(t, kNode2, "AUDITDB", &fix), 0); }));
  });
  EXPECT_TRUE(Says(console, 4165)) << console;
  EXPECT_TRUE(Has("NodeId.Assignment", {Int32(kNode2)}));
}

TEST_F(InventoryAudit, AuditDbRunsTheInventoryAuditAsAProcess) {
  pkSetServerRole(1);
  SeedSound();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(InTransaction([](tmTxnDesc* t) { Backup(t, 2001, 1, 1, 0, 0, false); }));
  // The command returns once the process is started, so the capture also has to enclose the wait;
  // otherwise the messages of the audit would come after it had ended.
  std::string console = dbtest::ConsoleDuring([&] {
    cmdtest::Outcome started = cmdtest::RunCommand("audit db partition=inventory fix=yes");
    EXPECT_EQ(started.rc, RC_OK) << started.text;
    // The wait is limited to 20000 ms. If the audit is still running then, the check of the mask
    // below fails the test instead of letting it hang.
    int64_t start = pkMonotonicMs();
    while (admAuditRunningMask() != 0 && pkMonotonicMs() - start < 20000) pkDelayThread(10);
    EXPECT_EQ(admAuditRunningMask(), 0);
  });
  EXPECT_TRUE(Says(console, 4185)) << console;
  EXPECT_NE(console.find("completed"), std::string::npos) << console;
  EXPECT_FALSE(Says(console, 4074)) << console;
  EXPECT_TRUE(Has("Object.Ids", {I64(2001)}));
  // A direct audit without FIX confirms that the process repaired object 2001 in the database and
  // did not merely print 4185.
  Result after = Audit(0);
  EXPECT_EQ(after.rc, 0) << after.console;
  EXPECT_FALSE(Says(after.console, 4186)) << after.console;
}

}  // namespace
