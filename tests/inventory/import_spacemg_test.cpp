// Imported backup versions and archive copies, and the space-management
// changes of a client transaction, through the local apply of an update
// queue on the server role's own catalogue.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inventory/im_archive.h"
#include "inventory/im_queue.h"
#include "inventory/im_spacemg.h"
#include "inventory/im_xi.h"
#include "policy/pm_int.h"
#include "tests/database/db_test_support.h"
#include "tests/inventory/backup_fixture.h"
#include "tests/support/test_clock.h"

namespace {

using imtest::BackupCatalogue;
using imtest::kCg;
using imtest::kMc;
using imtest::kNode;
using imtest::Version;

constexpr PackedDate kActive = DATE_LATEST;

// Each import goes through Apply, so a test sees two separate results: the queue call's own code,
// asserted inside the lambda, and the code of the apply, which is where the server's rows are
// consulted.
class Imports : public BackupCatalogue {
 protected:
  // The clock is put back after every case, also those that never moved it, and only once the base
  // fixture has finished its own teardown.
  void TearDown() override {
    BackupCatalogue::TearDown();
    pkSetClockForTest(1.0, 0);
  }
  // An imported backup version of /imp/<ll> in file space 1.
  static ImImportObject Imported(const char* ll, uint64_t id, const PackedDate& ins, const PackedDate* deact) {
    // The object holds pointers, not copies: ll, ins and deact belong to the caller and have to
    // live until the object has been used for the last time. Passing a temporary date here would
    // leave insertDate dangling as soon as the statement ends.
    ImImportObject x{};
    x.nodeId = kNode;
    x.fsId = 1;
    x.mcId = kMc;
    x.cgId = kCg;
    x.objId = id;
    x.objType = 2;
    x.hlName = "/imp/";
    x.hlLength = 5;
    x.llName = ll;
    x.llLength = static_cast<int32_t>(std::strlen(ll));
    x.texts[0] = "exporter";
    // Each length is set by hand beside its text, so a changed text needs its length changed too.
    // Tests that replace a text slot afterwards have to do the same.
    x.textLengths[0] = 8;
    x.texts[1] = "info";
    x.textLengths[1] = 4;
    x.values[1] = 4096;
    x.insertDate = &ins;
    // A null deactivation date is what makes the imported version an active one; a date makes it
    // inactive.
    x.deactivateDate = deact;
    return x;
  }
  // Applies one import in a transaction of its own: the apply's code.
  int Import(const ImImportObject& x, bool deactivateOnly) {
    // The queue's date, day 28, differs from the insert and deactivation days the cases use, so a
    // date wrongly taken from the queue instead of from the import object would show up in the
    // checks.
    return Apply(Day(28), [&](void* q) {
      ASSERT_EQ(deactivateOnly ? imQueueImportBackDeactivate(q, &x) : imQueueImportBackup(q, &x), 0);
    });
  }
  // Deletes the active version the way a client does, through a queue whose own date is the one
  // passed in, so a case can place the deletion before or after the day of the import.
  int Deactivate(const char* ll, PackedDate date) {
    return Apply(date, [&](void* q) {
      InvObjDesc o = Object("/imp/", ll);
      ASSERT_EQ(imQueueBackupDelete(q, &o, domain_), 0);
    });
  }
};

// What the server holds decides how an imported version goes in.
TEST_F(Imports, AnImportedVersionResolvesAgainstTheServersVersions) {
  // One row gives what the server holds, what is imported and what both look like afterwards. In
  // the stored rows state 1 is active and 2 inactive; the 0 in importedState is only this table's
  // way to say that no row may exist.
  struct Case {
    const char* name;
    std::vector<int> server;  // insert days of the server's backups (the last one active)
    bool serverDeleted;       // the client deleted it since: no active version
    int importDay;
    int deactDay;  // 0: an active imported version
    bool deactivateOnly;
    int importedState;        // 0: not inserted
    bool importedDeactToday;  // its deactivation date is the day of the import
    int lastServerState;      // state of the server's last backup afterwards
    std::vector<int> marked;  // indexes of server backups marked for expiration
    const char* diagnostic;
  };
  // The last row traced: backups of days 1, 2 and 3 leave day 3 active and two inactive. The
  // import of day 5 becomes active and pushes day 3 to inactive, which makes three inactive
  // versions against a limit of two, so index 0, the backup of day 1, is marked.
  const std::vector<Case> cases = {
      {"nothing on the server: active", {}, false, 5, 0, false, 1, false, 0, {}, nullptr},
      {"server's active older: replaced", {3}, false, 5, 0, false, 1, false, 2, {}, nullptr},
      {"server's active newer: imported goes in inactive", {7}, false, 5, 0, false, 2, true, 1, {}, nullptr},
      {"same insert date as the active version: one active version stays", {5}, false, 5, 0, false, 0, false, 1, {},
       "Two active versions of the same file with the same Insertion date found during import."},
      {"newer than the latest inactive: active", {3}, true, 5, 0, false, 1, false, 2, {}, nullptr},
      {"older than the latest inactive: inactive", {7}, true, 5, 0, false, 2, true, 2, {}, nullptr},
      {"inactive, server's active newer: an older version", {7}, false, 5, 6, false, 2, true, 1, {}, nullptr},
      {"inactive, server's active older: replaced", {3}, false, 5, 6, false, 2, false, 2, {}, nullptr},
      {"inactive duplicate of the active version: only deactivates it", {5}, false, 5, 6, true, 0, false, 2, {},
       nullptr},
      {"deactivate-only without an active version: nothing", {5}, true, 5, 6, true, 0, false, 2, {}, nullptr},
      {"the import limit (larger of VEREXISTS-1 and VERDELETED) marks the oldest", {1, 2, 3}, false, 5, 0, false,
       1, false, 2, {0}, nullptr},
  };
  // The import keeps max(3 - 1, 1) = 2 inactive versions.
  Catalogue(3, 1);
  // A deactivation dated by the import is checked against today: a morning
  // after the versions' November days, with no midnight in between.
  ASSERT_TRUE(zoztest::ClockAt({126, 12, 15, 10, 0, 0}));
  // The cases share one catalogue, so each gets its own file name and block of ids. Case 0 uses f0
  // and ids from 1000, case 1 uses f1 and ids from 2000. The server's backups take base + i and
  // the imported version base + 99, which keeps them apart.
  for (size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.name);
    std::string ll = "f" + std::to_string(k);
    InvObjDesc o = Object("/imp/", ll.c_str());
    uint64_t base = 1000 * (k + 1);
    // The order of the list matters: the last backup made is the active version, and back() and
    // size() - 1 further down rely on that.
    for (size_t i = 0; i < c.server.size(); ++i) ASSERT_EQ(Backup(o, base + i, Day(c.server[i])), 0);
    if (c.serverDeleted) {
      // The deletion falls on the day of the last backup. For an import of day 5 a server list of
      // {7} therefore leaves a later inactive version and {3} an earlier one, which are the two
      // outcomes the table tells apart.
      ASSERT_EQ(Deactivate(ll.c_str(), Day(c.server.back(), 13)), 0);
    }
    PackedDate ins = Day(c.importDay), deact = Day(c.deactDay);
    // With deactDay 0 the date in deact is still built, but the object gets a null pointer and the
    // import counts as active.
    ImImportObject x = Imported(ll.c_str(), base + 99, ins, c.deactDay != 0 ? &deact : nullptr);
    // A version that is not inserted is no failure of the transaction. The rows with importedState
    // 0 also apply with code 0, and the clash of two active versions shows only as a message in
    // console_.
    ASSERT_EQ(Import(x, c.deactivateOnly), 0) << console_;
    std::vector<Version> all = Versions();
    const Version* imported = Find(all, base + 99);
    if (c.importedState == 0) {
      EXPECT_EQ(imported, nullptr);
    } else {
      ASSERT_NE(imported, nullptr);
      EXPECT_EQ(imported->state, c.importedState);
      EXPECT_EQ(CmpDate(imported->insDate, ins), 0);
      // Only day and month are compared, because the time of day of the import is not fixed. For a
      // server backup of day 7 and an import of day 5 the expected date is the clock's 15
      // December, neither the queue's day 28 nor, where one was given, the import's day 6.
      if (c.importedState == 2) {
        PackedDate today{};
        LocalDate(&today);
        PackedDate want = c.importedDeactToday ? today : deact;
        EXPECT_EQ(imported->deactDate.day, want.day);
        EXPECT_EQ(imported->deactDate.mon, want.mon);
        // An inactive version also needs its row among the expiring ones, so the insert has to
        // write both.
        EXPECT_NE(FindExpiring(ExpiringRows(), base + 99), nullptr);
      }
    }
    if (!c.server.empty()) {
      const Version* last = Find(all, base + c.server.size() - 1);
      ASSERT_NE(last, nullptr);
      EXPECT_EQ(last->state, c.lastServerState);
      // A deactivate-only import hands its own deactivation date to the active version. Where the
      // client had already deleted the file, the earlier date stands and this comparison does not
      // apply.
      if (c.deactivateOnly && !c.serverDeleted) {
        EXPECT_EQ(CmpDate(last->deactDate, deact), 0);
      }
    }
    for (int m : c.marked) EXPECT_TRUE(Find(all, base + static_cast<uint64_t>(m))->marked()) << m;
    size_t active = 0, marked = 0;
    for (const Version& v : all) {
      // Versions returns the rows of the earlier cases as well, so the counts are narrowed to this
      // case's file.
      if (v.ll != ll) continue;
      active += v.state == 1;
      marked += v.marked();
    }
    EXPECT_LE(active, 1u);
    // Together with the loop above this makes the check exact: the listed backups are marked, and
    // an equal count means that no other version of the file is.
    EXPECT_EQ(marked, c.marked.size());
    if (c.diagnostic != nullptr) {
      EXPECT_NE(console_.find(c.diagnostic), std::string::npos) << console_;
    }
  }
}

TEST_F(Imports, TheDuplicateTestAndADuplicateRowFailTheImportOnlyWhereTheyShould) {
  Catalogue(5, 5);
  InvObjDesc o = Object("/imp/", "dup");
  // The second backup makes the first inactive, so id 1 (day 3) is the inactive version and id 2
  // (day 5) the active one that the table below refers to.
  ASSERT_EQ(Backup(o, 1, Day(3)), 0);
  ASSERT_EQ(Backup(o, 2, Day(5)), 0);
  struct Case {
    const char* name;
    int32_t fsId;
    uint8_t objType;
    int day;
    int rc, duplicate, active;
    uint64_t id;
  };
  // The columns after the name are file space, object type, insert day, return code, duplicate,
  // active and id. Type 9 is compared as type 2 and so finds id 2 on day 5, while type 1 with the
  // same name and date finds nothing.
  const Case cases[] = {
      {"the active version's date", 1, 2, 5, 0, 1, 1, 2},
      {"an inactive version's date", 1, 2, 3, 0, 1, 0, 1},
      {"another date", 1, 2, 4, 0, 0, 0, 0},
      {"a sub-file delta, stored as a file", 1, 9, 5, 0, 1, 1, 2},
      {"a directory of the name", 1, 1, 5, 0, 0, 0, 0},
      {"a file space not defined", 9, 2, 5, 7, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PackedDate ins = Day(c.day);
    ImImportObject x = Imported("dup", 50, ins, nullptr);
    x.fsId = c.fsId;
    x.objType = c.objType;
    // The start values match no expected result, so the zeros in the table prove that the call
    // sets all three outputs, also when it returns 7.
    int duplicate = -1, active = -1;
    uint64_t id = 99;
    ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
      EXPECT_EQ(imIsDuplicateBackup(t, &x, &duplicate, &active, &id), c.rc);
    }));
    EXPECT_EQ(duplicate, c.duplicate);
    EXPECT_EQ(active, c.active);
    EXPECT_EQ(id, c.id);
  }
  // The same version imported twice in one transaction: the second finds
  // its row and fails the apply with 22 and the diagnostic; nothing stays.
  PackedDate ins = Day(1), deact = Day(2);
  // Day 1 is not among the server's dates, 3 and 5, so the first of the two imports goes in and
  // the second can only collide with that new row.
  ImImportObject x = Imported("dup", 60, ins, &deact);
  int before = Count("Backup.Objects");
  EXPECT_EQ(Apply(Day(28),
                  [&](void* q) {
                    ASSERT_EQ(imQueueImportBackup(q, &x), 0);
                    ASSERT_EQ(imQueueImportBackup(q, &x), 0);
                  }),
            22);
  EXPECT_NE(console_.find("Duplicate object encountered during import or rename."), std::string::npos) << console_;
  // The first import had succeeded on its own, so an unchanged count shows that the failed apply
  // took it back too.
  EXPECT_EQ(Count("Backup.Objects"), before);
  // An import into a file space that is not defined keeps 7.
  x.fsId = 9;
  EXPECT_EQ(Import(x, false), 7);
}

TEST_F(Imports, AnImportedArchiveCopyKeepsItsOwnDateAndTexts) {
  Catalogue(5, 1);
  PackedDate archived = Day(9);
  ImImportObject x = Imported("copy", 77, archived, nullptr);
  x.cgId = imtest::kArchCg;
  // For an archive copy the slots differ from those Imported filled: descr takes slot 1 and info
  // moves on to slot 2.
  x.texts[1] = "descr";
  x.textLengths[1] = 5;
  x.texts[2] = "info";
  x.textLengths[2] = 4;
  ASSERT_EQ(Apply(Day(28), [&](void* q) { ASSERT_EQ(imQueueImportArchive(q, &x), 0); }), 0) << console_;
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
    im::ArchiveRow row;
    ASSERT_EQ(ImGetArchiveRow(t, 77, row.col, row.buffer, sizeof row.buffer, nullptr), 0);
    // Column 7 has to hold day 9 from the import object, not day 28, the date of the queue that
    // carried it.
    EXPECT_EQ(CmpDate(im::GetDate(row.col[7]), archived), 0);
  }));
}

// ---------------------------------------------------------------------------
// Space-managed files
// ---------------------------------------------------------------------------

class SpaceMgQueue : public BackupCatalogue {
 protected:
  void SetUp() override {
    BackupCatalogue::SetUp();
    if (HasFatalFailure()) return;
    Catalogue(5, 1);
  }
  // The strings are copies, so a File can be examined after the transaction that read it has
  // ended.
  struct File {
    bool present = false;
    int32_t mcId = 0;
    std::string info, name, idsName;
    uint64_t objId = 0;
  };
  // A failed look-up of whatever kind leaves present false and the other fields empty, so a check
  // of a field should not be taken as proof that the file exists.
  static File Read(const char* extId) {
    File f;
    InTransaction([&](tmTxnDesc* t) {
      SpaceMgRecord r{};
      if (imRetrieveSpaceMg(t, extId, static_cast<int32_t>(std::strlen(extId)), kNode, &r) != 0) return;
      f.present = true;
      f.mcId = r.mcId;
      f.info.assign(r.objInfo, r.objInfoLength);
      f.name.assign(r.fileName, r.fileNameLength);
      f.objId = r.objId;
      char obj[IM_OBJ_NAME_SIZE];
      int copyType = 0;
      // The name is read a second time through the object id. The file's own row and the id row
      // store it separately, and only this comparison shows that a rename reached both.
      if (imResolveObject(t, r.objId, &copyType, nullptr, nullptr, obj, nullptr, 0, nullptr) == 0) f.idsName = obj;
    });
    return f;
  }
};

TEST_F(SpaceMgQueue, EachChangeIsAppliedAtCommitWithItsCodes) {
  // Queued strings are the item's own: the caller's buffer is reused.
  char ext[] = "EXT-1";
  ASSERT_EQ(Apply(Day(2),
                  [&](void* q) {
                    ASSERT_EQ(imQueueSpaceMgInsert(q, kNode, 1, ext, 5, 500, domain_, 4096, "info", 4, "/home/a", 7,
                                                   kMc, 12, 0),
                              0);
                    // The overwrite falls between queueing and commit. Had the item kept the
                    // caller's pointer, the row would be filed under ZZZZZ and the read of EXT-1
                    // below would find nothing.
                    std::memset(ext, 'Z', 5);
                  }),
            0)
      << console_;
  File f = Read("EXT-1");
  ASSERT_TRUE(f.present);
  EXPECT_EQ(f.objId, 500u);
  EXPECT_EQ(f.name, "/home/a");

  // The rc is that of the apply; the queue call itself has to give 0 in each step. The check is
  // handed EXT-1 as it stands after the step, whichever file the step was about.
  struct Step {
    const char* name;
    std::function<int(void*)> queue;
    int rc;
    std::function<void(const File&)> check;
  };
  // The steps build on each other and cannot be reordered freely. The fourth expects newinfo,
  // written by the first, to have survived a failed change of another file.
  const std::vector<Step> steps = {
      {"object information",
       [&](void* q) { return imQueueSpaceMgUpdObjInfo(q, kNode, 1, "EXT-1", 5, "newinfo", 7); }, 0,
       [](const File& g) { EXPECT_EQ(g.info, "newinfo"); }},
      {"alias: the id row is renamed too",
       [&](void* q) { return imQueueSpaceMgUpdAlias(q, kNode, 1, "EXT-1", 5, "/home/b", 7); }, 0,
       [](const File& g) {
         EXPECT_EQ(g.name, "/home/b");
         EXPECT_EQ(g.idsName, "/home/b");
       }},
      {"rebind", [&](void* q) { return imQueueSpaceMgRebind(q, kNode, 1, "EXT-1", 5, domain_, kMc); }, 0,
       [](const File& g) { EXPECT_EQ(g.mcId, kMc); }},
      {"a change of a file not there: 8", [&](void* q) { return imQueueSpaceMgUpdObjInfo(q, kNode, 1, "EXT-9", 5, "x", 1); },
       8, [](const File& g) { EXPECT_EQ(g.info, "newinfo"); }},
      {"an insert of size 0: 19, nothing written",
       [&](void* q) {
         return imQueueSpaceMgInsert(q, kNode, 1, "EXT-2", 5, 501, domain_, 0, "", 0, "/z", 2, kMc, 0, 0);
       },
       19, [](const File&) { EXPECT_FALSE(Read("EXT-2").present); }},
      // The stored data cannot be destroyed yet: the deletion fails and the
      // transaction keeps every row.
      {"delete: its data stays, so the file does", [&](void* q) { return imQueueSpaceMgDelete(q, kNode, 1, "EXT-1", 5, domain_); },
       19, [](const File& g) { EXPECT_TRUE(g.present); }},
      {"delete of a file not there: 8", [&](void* q) { return imQueueSpaceMgDelete(q, kNode, 1, "EXT-9", 5, domain_); },
       8, [](const File&) {}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(Apply(Day(3), [&](void* q) { ASSERT_EQ(s.queue(q), 0); }), s.rc) << console_;
    s.check(Read("EXT-1"));
  }
  // One row in each table is EXT-1 alone: the refused insert of EXT-2 left nothing behind in
  // either, and the failed deletion removed nothing from either.
  EXPECT_EQ(Count("SpaceMan.Objects"), 1);
  EXPECT_EQ(Count("SpaceManExt.Objects"), 1);
  // An item without an external id is refused at once.
  PackedDate date = Day(4);
  // This queue is never applied, so it is created and destroyed by hand. Unlike the codes in the
  // steps above, the 19 comes from the queue call itself, and the queue stays empty.
  void* q = imCreateUpdateQueue(kNode, "o", nullptr, &date, nullptr);
  EXPECT_EQ(imQueueSpaceMgRebind(q, kNode, 1, nullptr, 0, domain_, kMc), 19);
  EXPECT_EQ(imIsUpdateQueueEmpty(q), 1);
  imDestroyUpdateQueue(&q);
}

}  // namespace
