// Backup versions on the server role's own catalogue: inserts through the
// local apply of an update queue, the version limits, deactivation, the
// object changes, groups and deletion by object id.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "contract/adm.h"
#include "inventory/im_queue.h"
#include "contract/sm_desc.h"
#include "tests/database/db_test_support.h"
#include "tests/inventory/backup_fixture.h"
#include "inventory/im_delete.h"

namespace {

using imtest::BackupCatalogue;
using imtest::Expiring;
using imtest::kCg;
using imtest::kMc;
using imtest::kNode;
using imtest::Version;

class BackupVersions : public BackupCatalogue {
 protected:
  // Runs DELETE OBJECT from its text (blank-separated, keyword=value) in a
  // transaction of its own that commits on RC_OK: the code, and the output.
  static int RunCommand(const std::string& text, std::string* out) {
    auto cmd = std::make_unique<admCmdDesc>();
    std::strcpy(cmd->adminName, "SERVER_CONSOLE");
    std::strcpy(cmd->commandName, "DELETE OBJECT");
    std::vector<std::string> words, values;
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find(' ', at);
      if (end == std::string::npos) end = text.size();
      std::string w = text.substr(at, end - at);
      size_t eq = w.find('=');
      words.push_back(eq == std::string::npos ? w : w.substr(0, eq));
      values.push_back(eq == std::string::npos ? "" : w.substr(eq + 1));
      at = end + 1;
    }
    int positional = 0;
    while (positional < static_cast<int>(words.size()) && values[static_cast<size_t>(positional)].empty())
      ++positional;
    for (size_t i = 0; i < words.size(); ++i) {
      cmd->tokens[i] = words[i].data();
      cmd->values[i] = static_cast<int>(i) < positional ? nullptr : values[i].data();
    }
    return RunHandler(cmd.get(), static_cast<int32_t>(words.size()), positional, imDeleteObjectCmd, out);
  }
};

// The insert decides between active and inactive by the insert dates, and
// the copy group's limit marks the oldest inactive versions.
TEST_F(BackupVersions, InsertsKeepOneActiveVersionAndMarkTheOldestBeyondTheLimit) {
  struct Case {
    const char* name;
    int16_t verExists;
    std::vector<int> days;  // insert day of versions 1, 2, ...
    uint64_t active;
    std::vector<uint64_t> inactive;  // unmarked, in any order
    std::vector<uint64_t> marked;
  };
  const std::vector<Case> cases = {
      {"newer replaces", 3, {1, 2}, 2, {1}, {}},
      {"same date replaces", 3, {1, 1}, 2, {1}, {}},
      {"older goes in inactive", 3, {5, 2}, 1, {2}, {}},
      {"third backup with VEREXISTS 2 marks the oldest", 2, {1, 2, 3}, 3, {2}, {1}},
      {"no limit with 10000", 10000, {1, 2, 3, 4}, 4, {1, 2, 3}, {}},
      {"equal insert dates: the higher id is marked first", 2, {3, 1, 1}, 1, {2}, {3}},
  };
  // One class per case, with the case's VEREXISTS, and a name of its own.
  std::vector<int16_t> limits;
  for (const Case& c : cases) limits.push_back(c.verExists);
  Catalogue(5, 1, 1, limits);
  std::vector<Version> all;
  std::vector<Expiring> exp;
  for (size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.name);
    std::string hl = "/case" + std::to_string(k) + "/";
    InvObjDesc o = Object(hl.c_str(), "file");
    o.cgId = kCg + static_cast<int32_t>(k) + 1;
    uint64_t base = 100 * (k + 1);
    for (size_t i = 0; i < c.days.size(); ++i)
      ASSERT_EQ(Backup(o, base + i + 1, Day(c.days[i]), 0, kMc + static_cast<int32_t>(k) + 1), 0);
    all = Versions();
    exp = ExpiringRows();
    const Version* active = Find(all, base + c.active);
    ASSERT_NE(active, nullptr);
    EXPECT_EQ(active->state, 1);
    EXPECT_TRUE(active->deactNull);
    for (uint64_t id : c.inactive) {
      ASSERT_NE(Find(all, base + id), nullptr) << id;
      EXPECT_EQ(Find(all, base + id)->state, 2) << id;
      EXPECT_FALSE(Find(all, base + id)->marked()) << id;
    }
    for (uint64_t id : c.marked) EXPECT_TRUE(Find(all, base + id)->marked()) << id;
    // Every inactive version has its expiration row under its own date; a
    // marked one under the zero date.
    size_t rows = 0;
    for (const Version& v : all) {
      if (v.hl != hl) continue;
      ++rows;
      if (v.state != 2) {
        EXPECT_EQ(FindExpiring(exp, v.objId), nullptr) << v.objId;
        continue;
      }
      const Expiring* e = FindExpiring(exp, v.objId);
      ASSERT_NE(e, nullptr) << v.objId;
      EXPECT_EQ(CmpDate(e->date, v.marked() ? DATE_NONE : v.deactDate), 0) << v.objId;
    }
    EXPECT_EQ(rows, c.days.size());
  }
}

TEST_F(BackupVersions, AnInsertOlderThanTheActiveVersionDatesItsRowsWithOneReadingOfTheClock) {
  Catalogue(5, 1);
  InvObjDesc o = Object("/d/", "f");
  ASSERT_EQ(Backup(o, 1, Day(20)), 0);
  ASSERT_EQ(Backup(o, 2, Day(10)), 0);
  std::vector<Version> all = Versions();
  const Version* old = Find(all, 2);
  ASSERT_NE(old, nullptr);
  ASSERT_EQ(old->state, 2);
  EXPECT_FALSE(old->deactNull);
  PackedDate now{};
  LocalDate(&now);
  EXPECT_EQ(old->deactDate.year, now.year);
  std::vector<Expiring> exp = ExpiringRows();
  const Expiring* e = FindExpiring(exp, 2);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(CmpDate(e->date, old->deactDate), 0)
      << int(e->date.year) << "/" << int(e->date.mon) << "/" << int(e->date.day) << " " << int(e->date.hour) << ":"
      << int(e->date.min) << ":" << int(e->date.sec) << " vs " << int(old->deactDate.year) << "/"
      << int(old->deactDate.mon) << "/" << int(old->deactDate.day) << " " << int(old->deactDate.hour) << ":"
      << int(old->deactDate.min) << ":" << int(old->deactDate.sec);
  EXPECT_EQ(e->superseded, -1);
  // The version replaced by the newer insert says so.
  ASSERT_EQ(Backup(o, 3, Day(21)), 0);
  exp = ExpiringRows();
  e = FindExpiring(exp, 1);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->superseded, 1);
}

TEST_F(BackupVersions, AnImageBaseAndAnImageDeltaShareTheActiveSlotAndTheLimit) {
  Catalogue(2, 1);
  InvObjDesc base = Object("/img/", "vol", 11);
  InvObjDesc delta = Object("/img/", "vol", 12);
  ASSERT_EQ(Backup(base, 1, Day(1)), 0);
  ASSERT_EQ(Backup(delta, 2, Day(2)), 0);
  ASSERT_EQ(Backup(base, 3, Day(3)), 0);
  std::vector<Version> all = Versions();
  EXPECT_EQ(Find(all, 3)->state, 1);
  EXPECT_EQ(Find(all, 2)->state, 2);
  EXPECT_FALSE(Find(all, 2)->marked());
  EXPECT_TRUE(Find(all, 1)->marked()) << "both types count toward VEREXISTS";
}

TEST_F(BackupVersions, DeactivationByNameAndTypeZeroNameBothFileAndDirectory) {
  Catalogue(5, 1);
  InvObjDesc file = Object("/a/", "x", 2);
  InvObjDesc dir = Object("/a/", "x", 1);
  ASSERT_EQ(Backup(file, 1, Day(1)), 0);
  ASSERT_EQ(Backup(file, 2, Day(2)), 0);
  ASSERT_EQ(Backup(dir, 3, Day(2)), 0);
  InvObjDesc both = Object("/a/", "x", 0);
  ASSERT_EQ(Apply(Day(4), [&](void* q) { ASSERT_EQ(imQueueBackupDelete(q, &both, domain_), 0); }), 0);
  std::vector<Version> all = Versions();
  EXPECT_EQ(Find(all, 2)->state, 2);
  EXPECT_EQ(Find(all, 3)->state, 2);
  EXPECT_EQ(CmpDate(Find(all, 2)->deactDate, Day(4)), 0);
  // VERDELETED 1: of the two inactive file versions the older is marked.
  EXPECT_TRUE(Find(all, 1)->marked());
  EXPECT_EQ(FindExpiring(ExpiringRows(), 2)->superseded, -1);
  // Neither exists any more: the item still succeeds; by its own type the
  // deactivation finds no active version.
  EXPECT_EQ(Apply(Day(5), [&](void* q) { ASSERT_EQ(imQueueBackupDelete(q, &both, domain_), 0); }), 0);
  EXPECT_EQ(Apply(Day(5), [&](void* q) { ASSERT_EQ(imQueueBackupDelete(q, &file, domain_), 0); }), 11);
}

TEST_F(BackupVersions, ObjectChangesAnswerTheirCodes) {
  Catalogue(5, 2);
  InvObjDesc a = Object("/c/", "a");
  InvObjDesc b = Object("/c/", "b");
  InvObjDesc img = Object("/c/", "i", 12);
  ASSERT_EQ(Backup(a, 1, Day(1)), 0);
  ASSERT_EQ(Backup(a, 2, Day(2)), 0);
  ASSERT_EQ(Backup(b, 3, Day(1)), 0);
  ASSERT_EQ(Backup(img, 4, Day(1)), 0);
  struct Case {
    const char* name;
    std::function<int(void*)> queue;
    int expected;
  };
  InvObjDesc other = a;
  other.nodeId = kNode + 1;
  const std::vector<Case> cases = {
      {"rename onto a name with versions", [&](void* q) { return imQueueBackupRename(q, &a, domain_, "/c/", 3, "b", 1); },
       22},
      {"rename of an image delta", [&](void* q) { return imQueueBackupRename(q, &img, domain_, "/c/", 3, "j", 1); },
       25},
      {"rename of a name without versions",
       [&](void* q) {
         InvObjDesc none = Object("/c/", "none");
         return imQueueBackupRename(q, &none, domain_, "/c/", 3, "k", 1);
       },
       11},
      {"conditional merge of a source with inactive versions",
       [&](void* q) { return imQueueBackupMerge(q, &a, &b, domain_, 0); }, 28},
      // The file space of an unknown id cannot be found to lock it.
      {"delete of an unknown id", [&](void* q) { return imQueueBackupObjectDelete(q, 999, domain_); }, 19},
      {"owner of a name without an active version",
       [&](void* q) {
         InvObjDesc none = Object("/c/", "none");
         return imQueueBackupUpdOwner(q, &none, "x", 1);
       },
       11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Version> before = Versions();
    EXPECT_EQ(Apply(Day(9), [&](void* q) { ASSERT_EQ(c.queue(q), 0); }), c.expected) << console_;
    EXPECT_EQ(Versions().size(), before.size());
  }
  // Deleting another node's version, or another owner's, changes nothing.
  tmTxnDesc* t = nullptr;
  ASSERT_EQ(tmBegin(&t), 0);
  EXPECT_EQ(imDeleteBackup(t, 2, domain_, Day(9), kNode + 1, "", 0), 23);
  EXPECT_EQ(imDeleteBackup(t, 2, domain_, Day(9), kNode, "someone", 7), 23);
  // A merge needs both names to be the requesting node's.
  InvObjDesc target = b;
  EXPECT_EQ(imMergeBackup(t, &other, &target, domain_, kNode, "", 0, 1), 23);
  EXPECT_EQ(imMergeBackup(t, &a, &target, domain_, kNode + 1, "", 0, 1), 23);
  tmAbort(t);
}

TEST_F(BackupVersions, DeletingTheActiveVersionActivatesTheLastInactiveOneAndMarksTheDeleted) {
  Catalogue(5, 2);
  InvObjDesc a = Object("/d/", "a");
  ASSERT_EQ(Backup(a, 1, Day(1)), 0);
  ASSERT_EQ(Backup(a, 2, Day(2)), 0);
  ASSERT_EQ(Apply(Day(9), [&](void* q) { ASSERT_EQ(imQueueBackupObjectDelete(q, 2, domain_), 0); }), 0) << console_;
  std::vector<Version> all = Versions();
  EXPECT_EQ(Find(all, 1)->state, 1);
  EXPECT_TRUE(Find(all, 1)->deactNull);
  EXPECT_TRUE(Find(all, 2)->marked());
  std::vector<Expiring> exp = ExpiringRows();
  ASSERT_EQ(exp.size(), 1u);
  EXPECT_EQ(exp[0].objId, 2u);
  EXPECT_EQ(exp[0].date.year, 0);
}

TEST_F(BackupVersions, RebindMergeAndAttributeChangesRewriteTheRows) {
  Catalogue(5, 2);
  InvObjDesc a = Object("/m/", "a");
  InvObjDesc b = Object("/m/", "b");
  ASSERT_EQ(Backup(a, 1, Day(1)), 0);
  ASSERT_EQ(Backup(b, 2, Day(5)), 0);
  ASSERT_EQ(Backup(b, 3, Day(6)), 0);
  // The unconditional merge moves every version of b under a; a's active
  // version gives way, at most VEREXISTS - 1 stay inactive.
  ASSERT_EQ(Apply(Day(9), [&](void* q) { ASSERT_EQ(imQueueBackupMerge(q, &b, &a, domain_, 1), 0); }), 0);
  std::vector<Version> all = Versions();
  for (const Version& v : all) EXPECT_EQ(v.ll, "a") << v.objId;
  EXPECT_EQ(Find(all, 3)->state, 1);
  EXPECT_EQ(Find(all, 1)->state, 2);
  EXPECT_EQ(Find(all, 2)->state, 2);

  // Rebinding to the grace-period class deactivates the active version into
  // class 2 and rebinds the inactive ones, without a limit.
  ASSERT_EQ(Apply(Day(10), [&](void* q) { ASSERT_EQ(imQueueBackupRebind(q, &a, domain_, 2), 0); }), 0);
  all = Versions();
  for (const Version& v : all) {
    EXPECT_EQ(v.state, 2) << v.objId;
    EXPECT_EQ(v.mcId, 2) << v.objId;
    EXPECT_FALSE(v.marked()) << v.objId;
  }
  for (const Expiring& e : ExpiringRows()) EXPECT_EQ(e.mcId, 2) << e.objId;

  // Only attribute string 2 given: the columns before it are filled.
  InvObjDesc c = Object("/m/", "c");
  ASSERT_EQ(Backup(c, 7, Day(11)), 0);
  ASSERT_EQ(Apply(Day(12), [&](void* q) {
              ASSERT_EQ(imQueueBackupUpdAttr(q, &c, nullptr, nullptr, 0, nullptr, 0, nullptr, 0, "two", 3), 0);
            }),
            0);
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
    im::BackupRow row;
    ASSERT_EQ(ImGetBackupRow(t, 7, row.col, row.buffer, sizeof row.buffer, nullptr, nullptr), 0);
    EXPECT_EQ(row.col[13].type, TB_COL_INT32);
    EXPECT_EQ(tbIntColumn(row.col[13], -1), 0);
    EXPECT_EQ(row.col[14].type, TB_COL_STRING);
    EXPECT_EQ(row.col[14].value, 0u);
    EXPECT_EQ(imtest::TextOf(row.col[15]), "two");
  }));
}

TEST_F(BackupVersions, GroupsAssignRemoveAndDeleteWithTheirMembers) {
  Catalogue(10000, 10000);
  InvObjDesc leader = Object("/g/", "leader");
  leader.groupType = 2;
  ASSERT_EQ(Backup(leader, 10, Day(1)), 0);
  std::vector<uint64_t> members;
  for (uint64_t id = 11; id <= 13; ++id) {
    std::string ll = "m" + std::to_string(id);
    InvObjDesc m = Object("/g/", ll.c_str());
    ASSERT_EQ(Backup(m, id, Day(1)), 0);
    members.push_back(id);
  }
  ASSERT_EQ(Apply(Day(2), [&](void* q) {
              ASSERT_EQ(imQueueBackupGroupAssign(q, kNode, "", 0, 2, 10, 3, members.data()), 0);
            }),
            0)
      << console_;
  EXPECT_EQ(Count("Backup.Groups"), 3);
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) { EXPECT_EQ(imGroupExists(t, kNode, 1, 10), 1); }));
  // A member already in a group, the leader as a member to remove, an
  // unknown leader.
  EXPECT_EQ(Apply(Day(3), [&](void* q) {
              ASSERT_EQ(imQueueBackupGroupAssign(q, kNode, "", 0, 2, 10, 1, &members[0]), 0);
            }),
            9);
  uint64_t self = 10;
  EXPECT_EQ(Apply(Day(3), [&](void* q) { ASSERT_EQ(imQueueBackupGroupRemove(q, kNode, "", 0, 2, 10, 1, &self), 0); }),
            22);
  void* q = imCreateUpdateQueue(kNode, "", nullptr, nullptr, nullptr);
  EXPECT_EQ(imQueueBackupGroupAssign(q, kNode, "", 0, 2, 4711, 1, &self), 8);
  EXPECT_EQ(imIsUpdateQueueEmpty(q), 1);
  imDestroyUpdateQueue(&q);
  // Removing one member clears its group columns and its row.
  ASSERT_EQ(Apply(Day(4), [&](void* q) {
              ASSERT_EQ(imQueueBackupGroupRemove(q, kNode, "", 0, 2, 10, 1, &members[2]), 0);
            }),
            0);
  EXPECT_EQ(Count("Backup.Groups"), 2);
  EXPECT_EQ(Find(Versions(), 13)->groupType, -1);

  // Deleting the leader with its dependents: the two members and the
  // leader (size 0, no stored data) go; the count says 3.
  tmTxnDesc* t = nullptr;
  ASSERT_EQ(tmBegin(&t), 0);
  int count = 0;
  ASSERT_EQ(imDeleteObject(&t, 10, 0, 1, &count, 0, nullptr), 0);
  EXPECT_EQ(count, 3);
  ASSERT_EQ(tmEnd(t), 0);
  std::vector<Version> all = Versions();
  EXPECT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].objId, 13u);
  EXPECT_EQ(Count("Backup.Groups"), 0);
  EXPECT_EQ(Count("Object.Ids"), 1);
}

TEST_F(BackupVersions, ExpireModeDeletesALargeGroupInTransactionsOf65) {
  Catalogue(10000, 10000);
  InvObjDesc leader = Object("/big/", "leader");
  leader.groupType = 2;
  ASSERT_EQ(Backup(leader, 1, Day(1)), 0);
  // 200 members filed straight into the group (rows as the inserts leave
  // them), in a few transactions.
  for (int start = 0; start < 200; start += 50) {
    ASSERT_EQ(Apply(Day(1), [&](void* q) {
                for (int i = start; i < start + 50; ++i) {
                  std::string ll = "m" + std::to_string(i);
                  InvObjDesc m = Object("/big/", ll.c_str());
                  m.groupType = 2;
                  m.groupId = 1;
                  ASSERT_EQ(imQueueBackupInsert(q, &m, 100 + i, domain_, 0, "o", 1, "", 0, kMc, 0, 0, nullptr,
                                                nullptr, 0, nullptr, 0),
                            0);
                }
              }),
              0);
  }
  EXPECT_EQ(Count("Backup.Groups"), 200);
  tmTxnDesc* t = nullptr;
  ASSERT_EQ(tmBegin(&t), 0);
  int count = 0, committed = 0;
  ASSERT_EQ(imDeleteObject(&t, 1, 0, 1, &count, 1, &committed), 0);
  EXPECT_EQ(committed, 1);
  EXPECT_EQ(count, 201);
  ASSERT_EQ(tmEnd(t), 0);
  EXPECT_EQ(Count("Backup.Groups"), 0);
  EXPECT_EQ(Count("Backup.Objects"), 0);
  EXPECT_EQ(Count("Expiring.Objects"), 0);
}

TEST_F(BackupVersions, TheFastDeletionKeepsDirectoriesAndTakesGroupsAlong) {
  Catalogue(10000, 10000);
  InvObjDesc dir = Object("/f/", "dir", 1);
  InvObjDesc file = Object("/f/", "file");
  ASSERT_EQ(Backup(dir, 1, Day(1)), 0);
  ASSERT_EQ(Backup(file, 2, Day(1)), 0);
  ASSERT_EQ(Backup(file, 3, Day(2)), 0);
  InvObjDesc leader = Object("/f/", "leader");
  leader.groupType = 2;
  ASSERT_EQ(Backup(leader, 4, Day(1)), 0);
  InvObjDesc member = Object("/f/", "member");
  member.groupType = 2;
  member.groupId = 4;
  ASSERT_EQ(Backup(member, 5, Day(1)), 0);
  struct Case {
    uint64_t id;
    int skipDirs;
    int rc;
    std::vector<uint64_t> gone;
  };
  const std::vector<Case> cases = {
      {1, 1, 29, {}},        // a directory is kept
      {2, 0, 0, {2}},        // an inactive version with its expiration row
      {4, 0, 0, {4, 5}},     // a leader with its member
      {77, 0, 8, {}},        // no such object
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    size_t before = Versions().size();
    tmTxnDesc* t = nullptr;
    ASSERT_EQ(tmBegin(&t), 0);
    EXPECT_EQ(ImDeleteObjectFast(&t, c.id, c.skipDirs, 0, nullptr, nullptr, 0, nullptr), c.rc);
    ASSERT_EQ(tmEnd(t), 0);
    std::vector<Version> all = Versions();
    EXPECT_EQ(all.size(), before - c.gone.size());
    for (uint64_t id : c.gone) EXPECT_EQ(Find(all, id), nullptr) << id;
  }
  EXPECT_EQ(Count("Expiring.Objects"), 0);
  EXPECT_EQ(Count("Backup.Groups"), 0);
  EXPECT_EQ(Count("Object.Ids"), 2);
}

// The deletion of a version that expiration found: a plain inactive version
// of the file space named goes by its keys; any other object is put back as
// it was read and goes the general way, with that way's result.
TEST_F(BackupVersions, TheInactiveVersionDeletionLeavesAnyOtherObjectToTheGeneralWay) {
  Catalogue(10000, 10000);
  InvObjDesc dir = Object("/f/", "dir", 1);
  ASSERT_EQ(Backup(dir, 1, Day(1)), 0);
  ASSERT_EQ(Backup(dir, 2, Day(2)), 0);
  InvObjDesc file = Object("/f/", "file");
  for (uint64_t id = 3; id <= 6; ++id) ASSERT_EQ(Backup(file, id, Day(static_cast<int>(id))), 0);
  InvObjDesc leader = Object("/f/", "leader");
  leader.groupType = 2;
  ASSERT_EQ(Backup(leader, 7, Day(1)), 0);
  InvObjDesc member = Object("/f/", "member");
  member.groupType = 2;
  member.groupId = 7;
  ASSERT_EQ(Backup(member, 8, Day(1)), 0);
  // Inactive version 5 becomes a member of a group of another type.
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
    im::BackupRow row;
    ASSERT_EQ(im::LoadBackupRow(t, 5, &row), 0);
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, "Backup.Objects", &h), 0);
    im::Int8(row.col[16], 1);
    ASSERT_EQ(tbUpdate(h, row.col, 16), 0);
    im::Int64(row.col[17], 6);
    ASSERT_EQ(tbUpdate(h, row.col, 17), 0);
    TableHandle* groups = nullptr;
    ASSERT_EQ(tbOpen(t, "Backup.Groups", &groups), 0);
    ColumnVector g[4]{};
    im::Int32(g[0], kNode);
    im::Int32(g[1], 1);
    im::Int64(g[2], 6);
    im::Int64(g[3], 5);
    ASSERT_EQ(tbInsert(groups, g), 0);
  }));
  ASSERT_EQ(Count("Backup.Groups"), 2);
  struct Case {
    uint64_t id;
    int32_t fs;
    int skipDirs;
    int rc;
    std::vector<uint64_t> gone;
  };
  const std::vector<Case> cases = {
      {1, 1, 1, 29, {}},     // an inactive directory is kept
      {3, 1, 0, 0, {3}},     // a plain inactive version
      {4, 2, 0, 0, {4}},     // named with another file space
      {5, 1, 0, 0, {5}},     // a group member: its two rows go back first
      {7, 1, 0, 0, {7, 8}},  // an active leader, with its member
      {77, 1, 0, 8, {}},     // no such object
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    size_t before = Versions().size();
    tmTxnDesc* t = nullptr;
    ASSERT_EQ(tmBegin(&t), 0);
    int committed = 0;
    EXPECT_EQ(ImDeleteInactiveVersion(&t, c.id, kNode, c.fs, c.skipDirs, nullptr, nullptr, 0, &committed), c.rc);
    EXPECT_EQ(committed, 0);
    ASSERT_EQ(tmEnd(t), 0);
    std::vector<Version> all = Versions();
    EXPECT_EQ(all.size(), before - c.gone.size());
    std::vector<Expiring> exp = ExpiringRows();
    for (uint64_t id : c.gone) {
      EXPECT_EQ(Find(all, id), nullptr) << id;
      EXPECT_EQ(FindExpiring(exp, id), nullptr) << id;
    }
  }
  // What stays is whole: the kept directory with its expiration row, and
  // the two active versions.
  std::vector<Expiring> exp = ExpiringRows();
  ASSERT_EQ(exp.size(), 1u);
  EXPECT_EQ(exp[0].objId, 1u);
  EXPECT_EQ(Count("Object.Ids"), 3);
  EXPECT_EQ(Versions().size(), 3u);
  EXPECT_EQ(Count("Backup.Groups"), 0);
}

TEST_F(BackupVersions, DeleteObjectAnswersEveryResult) {
  Catalogue(5, 1);
  ASSERT_EQ(Backup(Object("/x/", "empty"), 1, Day(1)), 0);
  ASSERT_EQ(Backup(Object("/x/", "data"), 2, Day(1), 4096), 0);
  // An archive copy of size 0 with its three rows.
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
    using localdb::Int32;
    using localdb::Str;
    unsigned char date[PACKED_DATE_LENGTH];
    ColumnVector ids[12]{}, arch[15]{}, exp[8]{};
    ids[0] = localdb::Int64(0, 3);
    im::Int16(ids[1], 2);
    ids[2] = Int32(kNode);
    ids[3] = Int32(1);
    im::Int8(ids[4], 2);
    ids[5] = Str("/ar/");
    ids[6] = Str("copy");
    ids[7] = Int32(kCg);
    ids[8] = localdb::Int64(0, 0);
    arch[0] = Int32(kNode);
    arch[1] = Int32(1);
    im::Int8(arch[2], 2);
    arch[3] = Str("/ar/");
    arch[4] = Str("copy");
    arch[5] = Int32(kCg);
    arch[6] = localdb::Int64(0, 3);
    im::Date(arch[7], date, Day(1));
    arch[11] = Int32(kMc);
    exp[0] = Int32(kNode);
    exp[1] = Int32(1);
    im::Int16(exp[2], 2);
    exp[3] = Int32(kCg);
    exp[4] = Int32(kMc);
    im::Date(exp[5], date, Day(1));
    exp[6] = localdb::Int64(0, 3);
    Insert(t, "Object.Ids", std::vector<ColumnVector>(ids, ids + 12));
    Insert(t, "Archive.Objects", std::vector<ColumnVector>(arch, arch + 15));
    Insert(t, "Expiring.Objects", std::vector<ColumnVector>(exp, exp + 8));
  }));
  struct Case {
    const char* args;
    int rc;
    const char* text;  // in the output, or null
  };
  const std::vector<Case> cases = {
      {"DELETE OBJECT 0 1", RC_OK, "Object 0.1 and 0 dependent object(s) deleted."},
      {"DELETE OBJECT 0 1", RC_NOTFOUND, "Object 0.1 is not defined."},
      {"DELETE OBJECT 0 3 FORCE=Y", RC_OK, "Any information for object 0.3 and 0 dependent object(s) has been deleted."},
      // Stored data cannot be destroyed yet: a failure, never success.
      {"DELETE OBJECT 0 2", RC_ERROR, nullptr},
      {"DELETE OBJECT 0", RC_SYNTAX, nullptr},
      {"DELETE OBJECT 0 1 2", RC_SYNTAX, nullptr},
      {"DELETE OBJECT 0 x", RC_SYNTAX, nullptr},
      {"DELETE OBJECT 0 4294967296", RC_SYNTAX, nullptr},
      {"DELETE OBJECT 0 1 FORC=YES", RC_SYNTAX, nullptr},
      {"DELETE OBJECT 0 1 FORCE=MAYBE", RC_SYNTAX, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    std::string out;
    int rc = RunCommand(c.args, &out);
    EXPECT_EQ(rc, c.rc) << out;
    if (c.text != nullptr) {
      EXPECT_NE(out.find(c.text), std::string::npos) << out;
    }
  }
  EXPECT_NE(Find(Versions(), 2), nullptr) << "the object with stored data stays";
  EXPECT_EQ(Count("Archive.Objects"), 0);
  EXPECT_EQ(Count("Expiring.Objects"), 0);
  EXPECT_EQ(Count("Object.Ids"), 1);
}

TEST_F(BackupVersions, TwoQueuesOverTheSameFileSpacesInOppositeOrdersBothCommit) {
  Catalogue(10000, 10000, 7);
  // Each queue touches file spaces 3 and 7, in opposite orders; the local
  // apply locks them in ascending order, so neither waits for the other in
  // a cycle.
  auto run = [&](int32_t first, int32_t second, uint64_t base, int* rc) {
    tmTxnDesc* t = nullptr;
    *rc = tmBegin(&t);
    if (*rc != 0) return;
    PackedDate date = Day(3);
    void* q = imCreateUpdateQueue(kNode, "o", t, &date, nullptr);
    for (int i = 0; i < 20; ++i) {
      std::string ll = "f" + std::to_string(base + i);
      InvObjDesc o = Object("/p/", ll.c_str(), 2, i % 2 == 0 ? first : second);
      imQueueBackupInsert(q, &o, base + i, domain_, 0, "o", 1, "", 0, kMc, 0, 0, nullptr, nullptr, 0, nullptr, 0);
    }
    *rc = imUpdateInventory(q, nullptr, t);
    imDestroyUpdateQueue(&q);
    if (*rc == 0) *rc = tmEnd(t);
    else tmAbort(t);
  };
  for (int round = 0; round < 5; ++round) {
    int rc1 = -1, rc2 = -1;
    uint64_t base = 1000 + round * 100;
    std::thread a(run, 3, 7, base, &rc1);
    std::thread b(run, 7, 3, base + 50, &rc2);
    a.join();
    b.join();
    EXPECT_EQ(rc1, 0);
    EXPECT_EQ(rc2, 0);
  }
  EXPECT_EQ(Count("Backup.Objects"), 200);
}

TEST_F(BackupVersions, QueueItemsOwnTheirStringsAndTheFinalTokenMustFitItsRoom) {
  Catalogue(5, 1);
  char hl[] = "/own/";
  char ll[] = "name";
  unsigned char token[8] = {'t', 'o', 'k', 'e', 'n', '-', '0', '1'};
  InvObjDesc o = Object(hl, ll, 11);
  o.recToken = token;
  o.recTokenLength = 8;
  PackedDate date = Day(2);
  tmTxnDesc* t = nullptr;
  ASSERT_EQ(tmBegin(&t), 0);
  void* q = imCreateUpdateQueue(kNode, "o", t, &date, nullptr);
  ASSERT_EQ(imQueueBackupInsert(q, &o, 5, domain_, 0, "o", 1, "", 0, kMc, 0, 0, nullptr, nullptr, 0, nullptr, 0), 0);
  // The caller's buffers are reused at once.
  std::memset(hl, 'X', sizeof hl - 1);
  std::memset(ll, 'Y', sizeof ll - 1);
  unsigned char longer[9] = {};
  EXPECT_EQ(imQueueBackupUpdRecToken(q, 5, longer, 9), 19);
  EXPECT_EQ(imQueueBackupUpdRecToken(q, 6, token, 8), 8);
  const unsigned char final[4] = {'b', 'a', 's', 'e'};
  EXPECT_EQ(imQueueBackupUpdRecToken(q, 5, final, 4), 0);
  ASSERT_EQ(imUpdateInventory(q, nullptr, t), 0);
  imDestroyUpdateQueue(&q);
  EXPECT_EQ(q, nullptr);
  ASSERT_EQ(tmEnd(t), 0);
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t2) {
    im::BackupRow row;
    ASSERT_EQ(ImGetBackupRow(t2, 5, row.col, row.buffer, sizeof row.buffer, nullptr, nullptr), 0);
    EXPECT_EQ(imtest::TextOf(row.col[4]), "/own/");
    EXPECT_EQ(imtest::TextOf(row.col[5]), "name");
    EXPECT_EQ(imtest::TextOf(row.col[18]), "base");
  }));
  // In the server role a queue that a session created is applied here too.
  SessionDescriptor session{};
  session.nodeId = kNode;
  std::strcpy(session.owner, "o");
  session.groupType = 2;
  session.groupLeaderId = 0x100000007ull;
  ASSERT_EQ(tmBegin(&t), 0);
  q = imCreateUpdateQueue(kNode, "o", t, &date, &session);
  InvObjDesc other = Object("/own/", "second");
  ASSERT_EQ(imQueueBackupInsert(q, &other, 6, domain_, 0, "o", 1, "", 0, kMc, 0, 0, nullptr, nullptr, 0, nullptr, 0),
            0);
  EXPECT_EQ(imUpdateInventory(q, &session, t), 0);
  // The session's open group went into the queue at the commit.
  EXPECT_EQ(static_cast<im::InvUpdateQueue*>(q)->groupType, 2);
  EXPECT_EQ(static_cast<im::InvUpdateQueue*>(q)->groupId, 0x100000007ull);
  imDestroyUpdateQueue(&q);
  ASSERT_EQ(tmEnd(t), 0);
  EXPECT_NE(Find(Versions(), 6), nullptr);
  // An empty queue without a session applies nothing.
  void* empty = imCreateUpdateQueue(kNode, "o", nullptr, &date, nullptr);
  EXPECT_EQ(imIsUpdateQueueEmpty(empty), 1);
  EXPECT_EQ(imUpdateInventory(empty, nullptr, nullptr), 0);
  imDestroyUpdateQueue(&empty);
}

}  // namespace
