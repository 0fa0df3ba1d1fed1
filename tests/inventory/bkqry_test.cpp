// Backup queries in the server role on a database formatted in a temporary
// directory: the order of passes, point in time, resuming in a fresh query
// record, access to other nodes' and owners' versions, the retrieve check
// and the version tests. Rows are seeded with the table calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "bitfile/bf.h"
#include "inventory/im.h"
#include "inventory/im_access.h"
#include "inventory/im_bkqry.h"
#include "inventory/im_int.h"
#include "inventory/im_spacemg.h"
#include "kernel/ps.h"
#include "kernel/tm.h"
#include "kernel/wildcard.h"
#include "policy/pm.h"
#include "policy/pm_int.h"
#include "table/tb.h"
#include "tests/inventory/backup_seed.h"
#include "tests/table/local_db_fixture.h"

namespace {

using namespace bkseed;

// Fixture with the inventory, policy and bitfile tables installed and both components started.
// GoogleTest runs SetUp for each test, so a test starts from its own setup and may change state in
// memory, such as the anchor's deletion list. Reconcile and SpaceManaged derive from it to add
// helpers; the tests written for this class do not run again under them.
class BackupQueries : public localdb::LocalDbFixture {
 protected:
  void SetUp() override {
    LocalDbFixture::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so without this check the
    // installation would go on over a failed base setup.
    if (HasFatalFailure()) return;
    PackedDate date{126, 1, 1, 10, 0, 0};
    ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
      ASSERT_EQ(imInstall(t, date), 0);
      ASSERT_EQ(pmInstall(t, date, 0), 0);
      // The retrieve order of a restore-order query reads the bitfile tables.
      ASSERT_EQ(bfInstall(t, date), 0);
    }));
    // The two components start after the transaction that installs their tables, policy before
    // inventory; TearDown ends them in the reverse order.
    ASSERT_EQ(pmInit(-1), 0);
    ASSERT_EQ(imInit(0, 0, 0, 0, 0, 0), 0);
    CreateTable("Nodes", 48, 1);
    SeedNodes();
  }
  // Inventory and policy end before the base fixture takes down the database beneath them.
  void TearDown() override {
    imTerm();
    pmTerm();
    LocalDbFixture::TearDown();
  }
};

TEST_F(BackupQueries, PassesComeInTheOrderOfTheirTable) { CheckPasses(); }

TEST_F(BackupQueries, PointInTimeGivesOneVersionPerObject) { CheckPointInTime(); }

TEST_F(BackupQueries, AQueryResumesInAFreshRecord) { CheckResume(1); }

TEST_F(BackupQueries, PointInTimeAndPlainAnswersFollowTheRules) { CheckQueryAnswers(1); }

TEST_F(BackupQueries, PointInTimeAnswersTheVersionInForceWithItsExpiration) { CheckDatedVersions(5, 80); }

TEST_F(BackupQueries, ANodeWithoutADomainFailsOnlyAtAnInactiveVersion) { CheckNodeWithoutDomain(); }

TEST_F(BackupQueries, OtherNodesAndOwnersNeedARule) { CheckAccess(1); }

// A pattern of one match-any, as a low-level name, owner or high-level
// name pattern: every plain name answers, a Unicode one does not (as the
// general matcher says of a plain pattern).
TEST_F(BackupQueries, AMatchAnyPatternTakesPlainNamesOnly) {
  // The tag is appended with an explicit length, so its bytes go into the name as they are, even
  // if one of them were zero.
  const std::string tagged = std::string("uni") + std::string(reinterpret_cast<const char*>(UnicodeTag), UNICODE_TAG_LENGTH);
  Seed({
      {41, 5, 1, 1, 2, "/d", "plain", Day(1, 1), {}, "ann"},
      {42, 5, 1, 1, 2, "/d", tagged, Day(1, 1), {}, "ann"},
      {43, 5, 1, 1, 2, "/d", "zed", Day(1, 1), {}, "ann"},
  });
  // A single character without a terminator, which is why the calls below pass the length 1.
  const char any[] = {WILDCARD_MATCH_ANY};
  // The general matcher is asked first, with the same two kinds of name. This pins the rule that
  // the queries below must agree with: 41 and 43 answer, 42 does not.
  ASSERT_EQ(Match("plain", 5, any, 1), 1);
  ASSERT_EQ(Match(tagged.data(), static_cast<int>(tagged.size()), any, 1), 0) << "the general matcher's answer";
  Request r{0, 0, "/d"};
  EXPECT_EQ(Ids(RunQuery(r)), (std::vector<uint32_t>{41, 43}));
  // The same rows again, now with the high-level name as a pattern instead of the exact "/d"; the
  // tagged name must stay out on this path too.
  r.hl = "*";
  EXPECT_EQ(Ids(RunQuery(r)), (std::vector<uint32_t>{41, 43}));
}

TEST_F(BackupQueries, AFileSpaceUnderDeletionIsEmpty) {
  Seed({{1, 5, 1, 1, 2, "/d", "f", Day(1, 1), {}}});
  // The pair names node 5 and file space 1, the ones of the seeded row. The null pointer ends the
  // list after this one entry.
  auto* pair = static_cast<imFsPair*>(PK_ALLOC(sizeof(imFsPair)));
  *pair = imFsPair{5, 1, nullptr};
  // The row stays in the table. This entry in memory is what makes both the backup query and the
  // active query below come back empty.
  im::Anchor()->fsDeletionList = pair;
  EXPECT_TRUE(RunQuery({0, 99, "*"}).empty());
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
    ActiveBackupQuery a{};
    a.nodeId = 5;
    a.fsId = 1;
    a.objType = 2;
    // Opening succeeds even so: the emptiness shows in the empty flag and in the first fetch,
    // which answers 1, the end of the data, and not an error.
    ASSERT_EQ(imOpenActiveBackupQuery(t, &a), 0);
    EXPECT_EQ(a.empty, 1);
    EXPECT_EQ(imGetNextActiveBackup(&a), 1);
  }));
}

TEST_F(BackupQueries, ActiveQueryRetrieveCheckAndVersionTests) {
  // A row gives id, node, file space, state (1 active, 2 inactive), type, names, insert date and
  // deactivation date, then optionally owner, size and the expiration mark. So f has an active and
  // an inactive version, g two inactive ones, h a single inactive one, m a marked one, and z an
  // active one of size 0.
  Seed({
      {1, 5, 1, 2, 2, "/d", "f", Day(1, 1), Day(3, 1)},
      {2, 5, 1, 1, 2, "/d", "f", Day(3, 1), {}},
      {3, 5, 1, 2, 2, "/d", "g", Day(1, 1), Day(3, 1)},
      {4, 5, 1, 2, 2, "/d", "g", Day(2, 1), Day(3, 1)},
      {5, 5, 1, 2, 2, "/d", "h", Day(1, 1), Day(3, 1)},
      {6, 5, 1, 2, 2, "/d", "m", Day(1, 1), {}, "ann", 100, true},
      {7, 5, 1, 1, 2, "/d", "z", Day(4, 1), {}, "ann", 0},
  });
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
    ActiveBackupQuery a{};
    a.nodeId = 5;
    a.fsId = 1;
    a.objType = 2;
    // The date parts the two active versions: 2 was inserted on 3/1 and is listed, 7 on 4/1 and is
    // not. The other rows are inactive, so this query passes over them.
    a.upToDate = Day(3, 15);
    ASSERT_EQ(imOpenActiveBackupQuery(t, &a), 0);
    std::vector<uint64_t> ids;
    while (imGetNextActiveBackup(&a) == 0) ids.push_back(a.objId);
    EXPECT_EQ(ids, (std::vector<uint64_t>{2})) << "version 7 came after the date";

    // Both tests look at the other versions of the same name. Version 4 is the newest of g, yet it
    // is not the last one, because version 3 would remain; version 5 has no sibling, so both
    // answers are 1.
    struct Case {
      uint64_t id;
      int rc, only, last;
    } cases[] = {
        {1, 0, 0, 0},   // an active version exists
        {3, 0, 0, 0},   // one of two inactive versions
        {4, 0, 0, 0},   // the newer of the two
        {5, 0, 1, 1},   // the only version
        {99, 8, 0, 0},  // unknown
    };
    for (const Case& c : cases) {
      // Starting at -1 makes an output that the call never set fail the comparison with 0 or 1.
      // For the unknown id the outputs are not looked at.
      int only = -1, last = -1;
      EXPECT_EQ(ImIsOnlyBackupVersion(t, c.id, &only), c.rc) << c.id;
      EXPECT_EQ(ImIsLastBackupVersion(t, c.id, &last), c.rc) << c.id;
      if (c.rc == 0) {
        EXPECT_EQ(only, c.only) << c.id;
        EXPECT_EQ(last, c.last) << c.id;
      }
    }
    EXPECT_EQ(imRetrieveBackup(t, 2, 5, "ALPHA", 5, "", 0, nullptr), 0);
    EXPECT_EQ(imRetrieveBackup(t, 6, 5, "ALPHA", 5, "", 0, nullptr), 8) << "marked for expiration";
    EXPECT_EQ(imRetrieveBackup(t, 7, 5, "ALPHA", 5, "", 0, nullptr), 10) << "neither size nor shared data";
  }));
  // Expiration dates: the class keeps an extra version 30 days and the
  // only one 60.
  Request r{2, 2, "/d"};
  std::string hl = Enc(r.hl), ll = Enc(r.ll);
  std::vector<std::pair<uint32_t, PackedDate>> expires;
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
    auto q = std::make_unique<BackupQuery>();
    Fill(q.get(), r, hl, ll);
    ASSERT_EQ(imOpenBackupQuery(t, q.get()), 0);
    // The loop stops at any code other than 0, so an early error would look like the end; the
    // count checked below catches that.
    while (imGetNextBackup(q.get()) == 0)
      expires.emplace_back(static_cast<uint32_t>(q->response.objId), q->response.expiresOn);
    imCloseBackupQuery(q.get());
  }));
  // Five seeded versions are inactive: 1, 3, 4, 5 and 6. Version 6 is marked for expiration, which
  // leaves four.
  ASSERT_EQ(expires.size(), 4u);
  for (auto& [id, date] : expires) {
    SCOPED_TRACE(id);
    // All four were deactivated on 3/1. Version 5 is the only one of its name and gets 60 days, to
    // 4/30. The others get 30 days, to 3/31, including version 4, the newest of a name that has no
    // active version.
    PackedDate expected = id == 5 ? IncrDate(Day(3, 1), 60) : Day(3, 31);
    EXPECT_EQ(CmpDate(date, expected), 0);
  }
  PackedDate never = imBackupExpiresOn(Day(3, 1), 10000);
  EXPECT_EQ(never.year, 0) << "NOLIMIT does not expire";
  EXPECT_EQ(never.mon, 0);
}

}  // namespace

namespace {

using Change = std::tuple<int, std::string, uint32_t>;  // kind, low-level name, id

// Adds a runner for the query that compares the state of a file space at two dates.
class Reconcile : public BackupQueries {
 protected:
  // Asks for the changes of node 5, file space 1, type 2 between 2/1 and 3/1 on behalf of the
  // given requester. It returns the code of the open, so a refusal such as 13 reaches the caller,
  // and appends the answers to out without clearing it.
  static int Run(int32_t sessNode, const std::string& sessName, const std::string& owner, int changed, int deleted,
                 std::vector<Change>* out) {
    // Stays -1 if the transaction ends before the open is reached, so that case cannot pass for a
    // success.
    int openRc = -1;
    InTransaction([&](tmTxnDesc* t) {
      auto q = std::make_unique<PITReconQuery>();
      std::memset(q.get(), 0, sizeof(PITReconQuery));
      q->sessNodeId = sessNode;
      // The record takes pointers into the caller's strings with separate lengths. The strings
      // outlive the query because it is closed before Run returns.
      q->sessNodeName = sessName.data();
      q->sessNodeNameLength = static_cast<int32_t>(sessName.size());
      q->sessOwner = owner.data();
      q->sessOwnerLength = static_cast<int32_t>(owner.size());
      q->nodeId = 5;
      q->fsId = 1;
      q->objType = 2;
      q->reportChanged = changed;
      q->reportDeleted = deleted;
      q->fromDate = Day(2, 1);
      q->toDate = Day(3, 1);
      openRc = imOpenPITReconQuery(t, q.get());
      if (openRc == 0) {
        // Code 1 is the regular end. The loop leaves on any other nonzero code as well, so the
        // check after it tells a failed fetch from a finished one.
        int rc;
        while ((rc = imGetNextPITRecon(q.get())) == 0)
          out->emplace_back(q->response.kind, std::string(q->response.llName, q->response.llLength),
                            static_cast<uint32_t>(q->response.objId));
        EXPECT_EQ(rc, 1);
      }
      // Runs after a refused open too, so the close has to accept a query that never opened.
      imClosePITReconQuery(q.get());
    });
    return openRc;
  }
};

TEST_F(Reconcile, ChangesBetweenTwoDates) {
  // Between 2/1 and 3/1: A replaced by a version still current at 3/1; B
  // deleted on the client; C deleted and backed up again; D created; E and
  // F unchanged.
  Seed({
      {1, 5, 1, 2, 2, "/d", "A", Day(1, 1), Day(2, 15)},
      {2, 5, 1, 2, 2, "/d", "A", Day(2, 15), Day(4, 1)},
      {3, 5, 1, 2, 2, "/d", "B", Day(1, 1), Day(2, 10)},
      {4, 5, 1, 2, 2, "/d", "C", Day(1, 1), Day(2, 10)},
      {5, 5, 1, 1, 2, "/d", "C", Day(2, 20), {}},
      {6, 5, 1, 1, 2, "/d", "D", Day(2, 5), {}},
      {7, 5, 1, 1, 2, "/d", "E", Day(1, 1), {}},
      {8, 5, 1, 2, 2, "/d", "F", Day(1, 1), Day(3, 10)},
  });
  // Kind 2 is a version to restore, with its id; kind 1 is an object gone by the later date, with
  // id 0. Take C: version 4 was in force on 2/1 and version 5 on 3/1, so it counts as changed
  // although it was deleted in between. F is deactivated on 3/10, after the range, and is not
  // reported. The vectors are compared in order, so the answers must come by name.
  struct Case {
    const char* what;
    int changed, deleted;
    std::vector<Change> expected;
  } cases[] = {
      {"both", 1, 1, {{2, "A", 2}, {1, "B", 0}, {2, "C", 5}, {2, "D", 6}}},
      {"versions to restore only", 1, 0, {{2, "A", 2}, {2, "C", 5}, {2, "D", 6}}},
      {"deleted objects only", 0, 1, {{1, "B", 0}}},
  };
  for (const Case& c : cases) {
    std::vector<Change> got;
    EXPECT_EQ(Run(5, "ALPHA", "", c.changed, c.deleted, &got), 0) << c.what;
    EXPECT_EQ(got, c.expected) << c.what;
  }
  std::vector<Change> got;
  // The requester is node 5 itself here, so it is the owner name alone that leads to the refusal.
  EXPECT_EQ(Run(5, "ALPHA", "ann", 1, 1, &got), 13) << "a requester with an owner name";
  EXPECT_EQ(Run(6, "BRAVO", "", 1, 1, &got), 13) << "another node without a rule that opens everything";
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
    const char hl[3] = {'/', 24, '/'}, ll[1] = {24};
    ImAuthRuleDef narrow{5, 1, hl, 3, ll, 1, 0};
    ASSERT_EQ(imDefineAuth(t, &narrow, "", 0, 1, "BRAV*", 5, nullptr, 0), 0);
  }));
  EXPECT_EQ(Run(6, "BRAVO", "", 1, 1, &got), 13) << "a node pattern is not the requester's name";
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
    const char hl[3] = {'/', 24, '/'}, ll[1] = {24};
    // Differs from the first rule in three ways: the second field is 0 instead of 1, the node name
    // is exact, and the last arguments give a pattern instead of null. The test changes them
    // together, so it does not show which one lifts the refusal.
    ImAuthRuleDef every{5, 0, hl, 3, ll, 1, 0};
    ASSERT_EQ(imDefineAuth(t, &every, "", 0, 1, "BRAVO", 5, ll, 1), 0);
  }));
  // Run appends, so the list is emptied before a result is compared as a whole.
  got.clear();
  EXPECT_EQ(Run(6, "BRAVO", "", 0, 1, &got), 0);
  EXPECT_EQ(got, (std::vector<Change>{{1, "B", 0}}));
}

}  // namespace

namespace {

// Adds a builder for insert records and a row counter for the tests of space-managed files.
class SpaceManaged : public BackupQueries {
 protected:
  // Builds a complete insert record for node 5; the caller varies what a case is about. The record
  // is good only until the next call, because its external id and file name point into strings
  // that all calls share.
  static ImSpaceMgInsert File(tmTxnDesc* t, uint32_t domain, int32_t fs, const std::string& ext, uint32_t id,
                              const std::string& name, uint64_t size = 4096, int32_t mcId = PM_DEFAULT_MC_ID) {
    // Static, so the pointers in the returned record stay valid after the return. A second call
    // overwrites them, which is why the tests pass a record to the inventory before they build the
    // next one.
    static std::string keptExt, keptName;
    keptExt = ext;
    keptName = name;
    ImSpaceMgInsert f{};
    f.transaction = t;
    f.nodeId = 5;
    f.fsId = fs;
    f.extId = keptExt.data();
    f.extIdLength = static_cast<int32_t>(keptExt.size());
    f.objId = id;
    f.domain = domain;
    f.size = size;
    f.objInfo = "info";
    f.objInfoLength = 4;
    f.fileName = keptName.data();
    f.fileNameLength = static_cast<int32_t>(keptName.size());
    f.mcId = mcId;
    f.insDate = Day(1, 1);
    f.hdrSize = 12;
    return f;
  }
  // Counts the rows of a table in a transaction of its own. A failed ASSERT leaves only the
  // lambda, so the result is then 0 and the test is marked as failed.
  static int Count(const char* table) {
    int n = 0;
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, table, &h), 0);
      // No bounds and no key columns: the search covers the whole table.
      ASSERT_EQ(tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0), 0);
      ColumnVector row[19];
      unsigned char buffer[TB_ROW_BUFFER_SIZE];
      while (tbFetchNext(h, row, buffer, sizeof buffer) == 0) ++n;
    });
    return n;
  }
};

TEST_F(SpaceManaged, InsertsChangesAndRecallByExternalId) {
  uint32_t domain = 0;
  ASSERT_EQ(pmOpenDomain(5, &domain), 0);
  {
    // The default policy's class migrates nothing; here it migrates on
    // request (its destination is SPACEMGPOOL).
    pmVars* v = pm::Vars();
    // The class list belongs to the shared policy state, so the lookup and the changes happen
    // under its mutex. The change touches the descriptors in memory; nothing here writes it to the
    // policy tables.
    pkAcquireMutex(&v->mutex);
    PolicyDomain* d = nullptr;
    ASSERT_EQ(pm::PmGetDomain(domain, &d), 0);
    for (pmMcDesc* mc = d->classList; mc != nullptr; mc = mc->next) mc->spaceMgTechnique = 2;
    pkReleaseMutex(&v->mutex);
  }
  // Taken as a baseline, so the later check does not depend on the table being empty at the start.
  int idsBefore = Count("Object.Ids");
  // Refused before anything is written.
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
    ImSpaceMgInsert zero = File(t, domain, 1, "EXT-0", 900, "/z", 0);
    EXPECT_EQ(imInsertSpaceMg(&zero), 19) << "a size of 0";
    ImSpaceMgInsert longId = File(t, domain, 1, std::string(65, 'e'), 901, "/l");
    EXPECT_EQ(imInsertSpaceMg(&longId), 19) << "an external id over 64 bytes";
    EXPECT_EQ(imImportSpaceMg(&longId), 19);
    ImSpaceMgInsert noPool = File(t, domain, 1, "EXT-P", 902, "/p", 10, 999);
    EXPECT_EQ(imInsertSpaceMg(&noPool), 2) << "a class without a migration destination";
  }));
  EXPECT_EQ(Count("SpaceMan.Objects"), 0);
  EXPECT_EQ(Count("Object.Ids"), idsBefore);

  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
    ImSpaceMgInsert a = File(t, domain, 1, "EXT-A", 910, "/home/a.dat");
    ASSERT_EQ(imInsertSpaceMg(&a), 0);
    ImSpaceMgInsert b = File(t, domain, 1, "EXT-B", 911, "/home/b.dat");
    ASSERT_EQ(imImportSpaceMg(&b), 0);
  }));
  // The same external id in another file space: the index refuses it (the
  // caller aborts the transaction).
  for (int import = 0; import < 2; ++import) {
    // This insert is meant to fail and its transaction must be aborted, so each attempt begins and
    // aborts one by hand.
    tmTxnDesc* t = nullptr;
    ASSERT_EQ(tmBeginNamed(__FILE__, __LINE__, &t), 0);
    ImSpaceMgInsert again = File(t, domain, 2, "EXT-A", 912, "/x");
    // The same duplicate has two codes: 9 from the insert, 22 from the import. The new object id
    // 912 and file space 2 do not help, since the external id alone collides.
    EXPECT_EQ(import ? imImportSpaceMg(&again) : imInsertSpaceMg(&again), import ? 22 : 9);
    tmAbort(t);
  }
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
    SpaceMgRecord r{};
    ASSERT_EQ(imRetrieveSpaceMg(t, "EXT-A", 5, 5, &r), 0);
    EXPECT_EQ(r.objId, 910u);
    EXPECT_EQ(std::string(r.extId, r.extIdLength), "EXT-A");
    EXPECT_EQ(std::string(r.fileName, r.fileNameLength), "/home/a.dat");
    EXPECT_EQ(std::string(r.objInfo, r.objInfoLength), "info");
    EXPECT_EQ(r.fsId, 1);
    // An external id that exists under another node answers 23, while an unknown one answers 8
    // below.
    EXPECT_EQ(imRetrieveSpaceMg(t, "EXT-A", 5, 6, &r), 23) << "another node's external id";
    EXPECT_EQ(imRetrieveSpaceMg(t, "EXT-Q", 5, 5, &r), 8);
    uint64_t id = 0;
    EXPECT_EQ(imGetSpaceMgObjId(t, "EXT-B", 5, 5, 1, &id), 0);
    EXPECT_EQ(id, 911u);
    // The right node with the wrong file space counts as not found: EXT-B lies in file space 1.
    EXPECT_EQ(imGetSpaceMgObjId(t, "EXT-B", 5, 5, 2, &id), 8);

    EXPECT_EQ(imRebindSpaceMg(t, 5, 1, "EXT-A", 5, domain, 15), 0);
    EXPECT_EQ(imRebindSpaceMg(t, 5, 1, "EXT-Q", 5, domain, 15), 8);
    EXPECT_EQ(imUpdateSpaceMgObjInfo(t, 5, 1, "EXT-A", 5, "newinfo", 7), 0);
    EXPECT_EQ(imUpdateSpaceMgAlias(t, 5, 1, "EXT-A", 5, "/home/renamed.dat", 17), 0);
    // Read again in the same transaction, so all three changes must be visible before the commit.
    ASSERT_EQ(imRetrieveSpaceMg(t, "EXT-A", 5, 5, &r), 0);
    EXPECT_EQ(r.mcId, 15);
    EXPECT_EQ(std::string(r.objInfo, r.objInfoLength), "newinfo");
    EXPECT_EQ(std::string(r.fileName, r.fileNameLength), "/home/renamed.dat");
    char obj[IM_OBJ_NAME_SIZE];
    int copyType = 0;
    ASSERT_EQ(imResolveObject(t, 910, &copyType, nullptr, nullptr, obj, nullptr, 0, nullptr), 0);
    EXPECT_STREQ(obj, "/home/renamed.dat") << "the id row has the new name too";
    EXPECT_EQ(copyType, 4);

    SpaceMgQuery q{};
    q.nodeId = 5;
    q.fsId = 1;
    ASSERT_EQ(imOpenSpaceMgQuery(t, &q), 0);
    std::vector<std::string> names;
    while (imGetNextSpaceMg(&q) == 0) names.emplace_back(q.result.extId, q.result.extIdLength);
    EXPECT_EQ(names, (std::vector<std::string>{"EXT-A", "EXT-B"}));
    // This query is given no node. It finds the owner from the external id, and its second fetch
    // answers 1 because an external id occurs once.
    SpaceMgExtQuery e{};
    e.extId = "EXT-B";
    e.extIdLength = 5;
    ASSERT_EQ(imOpenSpaceMgExt(t, &e), 0);
    ASSERT_EQ(imGetNextSpaceMgExt(&e), 0);
    EXPECT_EQ(e.nodeId, 5);
    EXPECT_EQ(imGetNextSpaceMgExt(&e), 1);
    int exists = 0;
    EXPECT_EQ(imSmObjectsExist(t, &exists), 0);
    EXPECT_EQ(exists, 1);
  }));
  // A file space under deletion lists nothing.
  auto* pair = static_cast<imFsPair*>(PK_ALLOC(sizeof(imFsPair)));
  *pair = imFsPair{5, 1, nullptr};
  // EXT-A and EXT-B are still stored; the listing of their file space hides them from here on.
  im::Anchor()->fsDeletionList = pair;
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
    SpaceMgQuery q{};
    q.nodeId = 5;
    q.fsId = 1;
    ASSERT_EQ(imOpenSpaceMgQuery(t, &q), 0);
    EXPECT_EQ(imGetNextSpaceMg(&q), 1);
  }));
  pmCloseDomain(domain);
}

}  // namespace

namespace {

TEST_F(BackupQueries, GroupMembersAndGroupLeaders) {
  Seed({
      {50, 5, 1, 1, 2, "/g", "lead", Day(1, 1), {}},   {51, 5, 1, 1, 2, "/g", "m1", Day(1, 1), {}},
      {52, 5, 1, 1, 2, "/g", "m2", Day(1, 1), {}},     {53, 5, 1, 1, 2, "/g", "m3", Day(1, 1), {}},
      {60, 5, 1, 1, 2, "/h", "lead", Day(1, 1), {}},   {61, 5, 1, 1, 2, "/h", "m1", Day(1, 1), {}},
      {70, 5, 1, 1, 2, "/i", "lead", Day(1, 1), {}},   {71, 5, 1, 1, 2, "/i", "m1", Day(1, 1), {}},
  });
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, "Backup.Groups", &h), 0);
    // Adds one membership row. The group id is split into its high and low 32 bits because the
    // entry for a waiting group needs more than 32; the member id is passed with a high half of 0
    // and must fit in the low one.
    auto add = [&](int32_t node, int32_t fs, uint64_t group, uint64_t member) {
      ColumnVector row[4] = {Int32(node), Int32(fs), tbInt64Column(static_cast<uint32_t>(group >> 32),
                                                                  static_cast<uint32_t>(group)),
                             tbInt64Column(0, static_cast<uint32_t>(member))};
      ASSERT_EQ(tbInsert(h, row), 0);
    };
    add(5, 1, 50, 50);  // the leader's own row
    add(5, 1, 50, 51);
    add(5, 1, 50, 52);
    add(0, 0, 50, 53);  // a member whose node and file space were not known
    add(5, 1, 60, 61);
    add(5, 1, 70, 71);
    // Under node 0 and file space 0 the group column holds the real place instead: node 5 in the
    // high half and file space 1 in the low half, 21474836481 in all. The member column names the
    // leader, 70.
    add(0, 0, (5ull << 32) | 1, 70);  // group 70 waits for deletion
  }));
  // Collects the ids for one leader; leader 0 asks for the group leaders instead of the members of
  // a group.
  auto run = [&](uint64_t leader) {
    std::vector<uint32_t> ids;
    InTransaction([&](tmTxnDesc* t) {
      auto q = std::make_unique<BackupQuery>();
      std::string any = Enc("*");
      Request r{0, 0, "*"};
      Fill(q.get(), r, any, any);
      q->leaderId = leader;
      ASSERT_EQ(imOpenGroupMemberQuery(t, q.get()), 0);
      while (imGetNextGroupMember(q.get()) == 0) ids.push_back(static_cast<uint32_t>(q->response.objId));
      EXPECT_EQ(imCloseGroupMemberQuery(q.get()), 0);
    });
    return ids;
  };
  // The leader's own row, 50 in group 50, is not reported as a member.
  EXPECT_EQ(run(50), (std::vector<uint32_t>{51, 52, 53})) << "the members, then those filed under no node";
  EXPECT_EQ(run(60), (std::vector<uint32_t>{61}));
  // Member 71 is still filed under group 70, but the entry under node 0 hides the whole group.
  EXPECT_EQ(run(70), (std::vector<uint32_t>{})) << "a group waiting for deletion";
  // Group 50 has three rows under node 5 and still gives one leader; group 70 is missing here as
  // well.
  EXPECT_EQ(run(0), (std::vector<uint32_t>{50, 60})) << "one leader per group";
}

}  // namespace
