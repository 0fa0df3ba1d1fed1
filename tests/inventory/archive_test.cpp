// Archive copies on the server role's own catalogue: the queued archive
// actions through the local apply, the direct updates, and the description
// index of converted nodes checked row by row after every committed step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "contract/adm.h"
#include "inventory/im_access.h"
#include "inventory/im_archive.h"
#include "inventory/im_arqry.h"
#include "inventory/im_convert.h"
#include "inventory/im_queue.h"
#include "inventory/im_xi.h"
#include "kernel/proc.h"
#include "kernel/ps.h"
#include "kernel/wildcard.h"
#include "verb/vb.h"
#include "table/tb_int.h"
#include "tests/command/command_output.h"
#include "tests/database/db_test_support.h"
#include "tests/inventory/archive_verbs.h"
#include "tests/inventory/backup_fixture.h"
#include "tests/table/local_db_fixture.h"
#include "inventory/im_delete.h"

namespace {

using imtest::BackupCatalogue;
using imtest::kArchCg;
using imtest::kMc;
using imtest::kNode;
using imtest::TextOf;

struct Copy {
  int32_t node = 0, fs = 0;
  int type = 0;
  std::string hl, ll, owner, description, objInfo;
  uint64_t objId = 0;
  PackedDate insDate{};
  bool flagNull = true;
};

struct DescrRow {
  int32_t descrId = 0, objCount = 0, noDirCount = 0, setCount = -1;  // -1 null
  PackedDate firstDate{};
};

std::pair<std::string, std::string> Key(const char* description, const char* owner) { return {description, owner}; }

struct IndexRow {
  int32_t descrId = 0, fs = 0;
  uint64_t objId = 0;
  int type = -1;  // the reorganised form's
  std::string hl, ll;
  int setFlag = -1;  // the object-id form's
};

class ArchiveCopies : public BackupCatalogue {
 protected:
  void SetUp() override {
    BackupCatalogue::SetUp();
    if (HasFatalFailure()) return;
    Catalogue(3, 1, 2);
  }

  static InvObjDesc Arch(const char* hl, const char* ll, uint8_t type = 2, int32_t fs = 1) {
    InvObjDesc o = Object(hl, ll, type, fs);
    o.cgId = kArchCg;
    return o;
  }

  // One archive insert through the queue of owner "owner" (the copy's own
  // owner may differ).
  int Archive(const InvObjDesc& o, uint64_t id, const std::string& descr, const std::string& owner = "owner",
              uint8_t flag = 1, PackedDate date = Day(3), int32_t mcId = kMc) {
    return Apply(date, [&](void* q) {
      ASSERT_EQ(imQueueArchiveInsert(q, &o, id, domain_, 0, owner.data(), static_cast<int32_t>(owner.size()),
                                     "info", 4, descr.data(), static_cast<int32_t>(descr.size()), mcId, 7, 0, flag),
                0);
    });
  }

  // Runs `call` in a transaction of its own that commits on 0.
  static int Direct(const std::function<int(tmTxnDesc*)>& call) {
    tmTxnDesc* t = nullptr;
    EXPECT_EQ(tmBegin(&t), 0);
    int rc = call(t);
    if (rc == 0) EXPECT_EQ(tmEnd(t), 0);
    else tmAbort(t);
    return rc;
  }

  static void Convert(bool reorganised) {
    ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
      ASSERT_EQ(InsertTombstone(&t, kNode), 0);
      if (reorganised) {
        ASSERT_EQ(InsertReorgTombstone(&t, kNode), 0);
      }
    }));
  }

  static std::vector<Copy> Copies() {
    std::vector<Copy> out;
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, "Archive.Objects", &h), 0);
      ASSERT_EQ(tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0), 0);
      ColumnVector row[15];
      unsigned char buffer[TB_ROW_BUFFER_SIZE];
      while (tbFetchNext(h, row, buffer, sizeof buffer) == 0) {
        Copy c;
        c.node = tbIntColumn(row[0], 0);
        c.fs = tbIntColumn(row[1], 0);
        c.type = tbIntColumn(row[2], 0);
        c.hl = TextOf(row[3]);
        c.ll = TextOf(row[4]);
        c.objId = im::GetInt64(row[6]);
        c.insDate = im::GetDate(row[7]);
        c.objInfo = TextOf(row[8]);
        c.owner = TextOf(row[9]);
        c.description = TextOf(row[10]);
        c.flagNull = im::IsNull(row[12]);
        out.push_back(c);
      }
    });
    return out;
  }
  static const Copy* FindCopy(const std::vector<Copy>& all, uint64_t id) {
    for (const Copy& c : all)
      if (c.objId == id) return &c;
    return nullptr;
  }

  // The node's index as stored: description rows, index rows of each
  // form, the tombstones and the description counter.
  struct Index {
    std::map<std::pair<std::string, std::string>, DescrRow> descr;  // (description, owner)
    std::vector<IndexRow> byObjId, reorged;
    bool converted = false, reorganised = false;
    int32_t nextDescrId = -1;  // -1 null
  };
  // The node's row of "NodeId.Assignment" written again with the next
  // description id as `set` makes it.
  static void SetDescriptionCounter(const std::function<void(ColumnVector&)>& set) {
    ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, "NodeId.Assignment", &h), 0);
      ColumnVector row[4] = {};
      unsigned char buffer[256];
      im::Int32(row[0], kNode);
      ASSERT_EQ(tbDelete(h, row, buffer, sizeof buffer), 0);
      im::Int32(row[0], kNode);
      set(row[3]);
      ASSERT_EQ(tbInsert(h, row), 0);
    }));
  }
  // The rows of the scan open on h, fetched into row: each of the node's
  // handed to `each`; true when the node's marker row (node -kNode) was
  // among them.
  static bool ForNodeRows(TableHandle* h, ColumnVector* row, unsigned char* buffer, int size,
                          const std::function<void()>& each) {
    bool marked = false;
    while (tbFetchNext(h, row, buffer, size) == 0) {
      int32_t node = tbIntColumn(row[0], 0);
      if (node == -kNode) {
        marked = true;
        continue;
      }
      if (node == kNode) each();
    }
    return marked;
  }
  static Index ReadIndex() {
    Index ix;
    InTransaction([&](tmTxnDesc* t) {
      ColumnVector row[11];
      unsigned char buffer[TB_ROW_BUFFER_SIZE];
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, "Archive.Descriptions", &h), 0);
      ASSERT_EQ(tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0), 0);
      ix.converted = ForNodeRows(h, row, buffer, sizeof buffer, [&] {
        DescrRow d;
        d.descrId = tbIntColumn(row[3], 0);
        d.objCount = tbIntColumn(row[4], 0);
        d.noDirCount = tbIntColumn(row[5], 0);
        d.setCount = im::IsNull(row[7]) ? -1 : tbIntColumn(row[7], 0);
        d.firstDate = im::GetDate(row[6]);
        ix.descr[{TextOf(row[1]), TextOf(row[2])}] = d;
      });
      ASSERT_EQ(tbOpen(t, "Arch.Objs.ByDescription", &h), 0);
      ASSERT_EQ(tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0), 0);
      while (tbFetchNext(h, row, buffer, sizeof buffer) == 0) {
        if (tbIntColumn(row[0], 0) != kNode) continue;
        IndexRow r;
        r.descrId = tbIntColumn(row[1], 0);
        r.fs = tbIntColumn(row[2], 0);
        r.objId = im::GetInt64(row[3]);
        r.setFlag = im::IsNull(row[4]) ? -1 : tbIntColumn(row[4], 0);
        ix.byObjId.push_back(r);
      }
      if (tbOpen(t, "Arch.Description.Objects", &h) == 0) {
        ASSERT_EQ(tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0), 0);
        ix.reorganised = ForNodeRows(h, row, buffer, sizeof buffer, [&] {
          IndexRow r;
          r.descrId = tbIntColumn(row[1], 0);
          r.fs = tbIntColumn(row[2], 0);
          r.type = tbIntColumn(row[3], 0);
          r.hl = TextOf(row[4]);
          r.ll = TextOf(row[5]);
          r.objId = im::GetInt64(row[7]);
          ix.reorged.push_back(r);
        });
      }
      ASSERT_EQ(tbOpen(t, "NodeId.Assignment", &h), 0);
      ColumnVector key[4] = {};
      key[0].type = TB_COL_INT32;
      key[0].value = kNode;
      ASSERT_EQ(tbFetch(h, key, buffer, sizeof buffer), 0);
      ix.nextDescrId = im::IsNull(key[3]) ? -1 : tbIntColumn(key[3], 0);
    });
    return ix;
  }

  // The index invariants: one index row in the node's form per indexed
  // object (every copy of a converted node, backup sets always) under the
  // id of its (description, owner) row; counts that match the index rows;
  // no empty description; ids unique and below the counter.
  static void ExpectConsistent(const std::string& where) {
    SCOPED_TRACE(where);
    Index ix = ReadIndex();
    const std::vector<IndexRow>& mine = ix.reorganised ? ix.reorged : ix.byObjId;
    const std::vector<IndexRow>& other = ix.reorganised ? ix.byObjId : ix.reorged;
    EXPECT_TRUE(other.empty()) << "index rows in the other form";
    std::map<int32_t, std::tuple<int, int, int>> counted;  // descrId -> objs, noDirs, sets
    std::set<uint64_t> seen;
    for (const Copy& c : Copies()) {
      if (c.node != kNode) continue;
      bool indexed = ix.converted || c.type == 6;
      int found = 0;
      for (const IndexRow& r : mine) {
        if (r.objId != c.objId) continue;
        ++found;
        auto d = ix.descr.find({c.description, c.owner});
        ASSERT_NE(d, ix.descr.end()) << "no description row for " << c.objId;
        EXPECT_EQ(r.descrId, d->second.descrId) << c.objId;
        EXPECT_EQ(r.fs, c.fs);
        if (ix.reorganised) {
          EXPECT_EQ(r.type, c.type);
          EXPECT_EQ(r.hl, c.hl);
          EXPECT_EQ(r.ll, c.ll);
        } else {
          EXPECT_EQ(r.setFlag, c.type == 6 ? 6 : -1);
        }
        auto& n = counted[r.descrId];
        ++std::get<0>(n);
        if (c.flagNull) ++std::get<1>(n);
        if (c.type == 6) ++std::get<2>(n);
      }
      EXPECT_EQ(found, indexed ? 1 : 0) << "index rows of " << c.objId;
      seen.insert(c.objId);
    }
    for (const IndexRow& r : mine) EXPECT_TRUE(seen.count(r.objId)) << "index row without copy " << r.objId;
    std::set<int32_t> ids;
    for (const auto& [key, d] : ix.descr) {
      EXPECT_TRUE(ids.insert(d.descrId).second) << "description id twice: " << d.descrId;
      EXPECT_GE(d.descrId, 1);
      EXPECT_LT(d.descrId, ix.nextDescrId < 0 ? 1 : ix.nextDescrId);
      auto n = counted[d.descrId];
      EXPECT_GE(d.objCount, 1) << key.first;
      EXPECT_EQ(d.objCount, std::get<0>(n)) << key.first;
      EXPECT_EQ(d.noDirCount, std::get<1>(n)) << key.first;
      EXPECT_EQ(d.setCount, std::get<2>(n) == 0 ? -1 : std::get<2>(n)) << key.first;
    }
  }

  // A backup set's archive row added to the index as the backup-set insert
  // will add it.
  static int AddBackupSet(uint64_t id, const char* descr) {
    return Direct([&](tmTxnDesc* t) {
      ColumnVector row[15] = {};
      unsigned char date[PACKED_DATE_LENGTH];
      im::Int32(row[0], kNode);
      im::Int32(row[1], IM_BACKUPSET_FS_ID);
      im::Int8(row[2], 6);
      im::Text(row[3], "SET");
      im::Text(row[4], "/1");
      im::Int32(row[5], kArchCg);
      im::Int64(row[6], id);
      im::Date(row[7], date, Day(4));
      im::Text(row[9], "owner");
      im::Text(row[10], descr);
      im::Int32(row[11], kMc);
      int rc = InsertTables(t, 0, Day(4), nullptr, row, nullptr, nullptr);
      return rc != 0 ? rc : ImInsArchConverted(t, Day(4), row, nullptr, nullptr, nullptr);
    });
  }
};

// The rows of a copy, and what the queued changes do to them.
TEST_F(ArchiveCopies, QueuedActionsWriteAndChangeTheThreeRows) {
  InvObjDesc f = Arch("/dir", "/file");
  ASSERT_EQ(Archive(f, 100, "tax 2026", "owner", 0), 0) << console_;
  auto copies = Copies();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].description, "tax 2026");
  EXPECT_EQ(copies[0].objInfo, "info");
  EXPECT_TRUE(copies[0].flagNull);
  EXPECT_EQ(CmpDate(copies[0].insDate, Day(3)), 0);
  auto exp = ExpiringRows();
  ASSERT_EQ(exp.size(), 1u);
  EXPECT_EQ(CmpDate(exp[0].date, Day(3)), 0);

  // A new date moves the expiration row with it.
  ASSERT_EQ(Apply(Day(9), [](void* q) { ASSERT_EQ(imQueueArchiveUpdInsDate(q, 100), 0); }), 0) << console_;
  EXPECT_EQ(CmpDate(FindCopy(Copies(), 100)->insDate, Day(9)), 0);
  EXPECT_EQ(CmpDate(ExpiringRows()[0].date, Day(9)), 0);

  // A rename keeps everything but the names, in both rows that hold them.
  InvObjDesc renamed = Arch("/new", "/name");
  ASSERT_EQ(Apply(Day(10), [&](void* q) { ASSERT_EQ(imQueueArchiveRename(q, 100, &renamed), 0); }), 0) << console_;
  const std::vector<Copy> afterRename = Copies();
  const Copy* c = FindCopy(afterRename, 100);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->hl + c->ll, "/new/name");
  EXPECT_EQ(c->description, "tax 2026");
  ASSERT_TRUE(InTransaction([](tmTxnDesc* t) {
    int copyType = 0;
    char objName[IM_OBJ_NAME_SIZE];
    ASSERT_EQ(imResolveObject(t, 100, &copyType, nullptr, nullptr, objName, nullptr, 1, nullptr), 0);
    EXPECT_EQ(copyType, 2);
    EXPECT_NE(std::string(objName).find("/new"), std::string::npos) << objName;
  }));

  // Deleting twice leaves the copy deleted: zero date, expiration row at
  // the zero date.
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(Apply(Day(11), [](void* q) { ASSERT_EQ(imQueueArchiveObjectDelete(q, 100), 0); }), 0) << console_;
  EXPECT_EQ(FindCopy(Copies(), 100)->insDate.year, 0);
  exp = ExpiringRows();
  ASSERT_EQ(exp.size(), 1u);
  EXPECT_EQ(exp[0].date.year, 0);
}

// Refusals leave nothing written and the earlier rows as they were.
TEST_F(ArchiveCopies, RefusedChangesAnswerTheirCodesAndWriteNothing) {
  ASSERT_EQ(Archive(Arch("/d", "/mine"), 100, "x"), 0) << console_;
  ASSERT_EQ(Archive(Arch("/d", "/theirs"), 101, "x", "other"), 0) << console_;
  ASSERT_EQ(Archive(Arch("/d", "/sub", 1), 102, "x"), 0) << console_;
  InvObjDesc set = Arch("/set", "/s", 6);
  InvObjDesc badGroup = Arch("/d", "/g");
  badGroup.cgId = 999;
  InvObjDesc otherFs = Arch("/d", "/mine", 2, 2);
  InvObjDesc otherType = Arch("/d", "/mine", 1);
  InvObjDesc fine = Arch("/d", "/fine");
  struct Case {
    const char* name;
    std::function<void(void*)> fill;
    int rc;
  };
  const std::vector<Case> cases = {
      {"backup set through the archive insert",
       [&](void* q) { imQueueArchiveInsert(q, &set, 200, domain_, 0, "owner", 5, "", 0, "x", 1, kMc, 0, 0, 0); },
       19},
      {"copy group not in the policy",
       [&](void* q) { imQueueArchiveInsert(q, &badGroup, 201, domain_, 0, "owner", 5, "", 0, "x", 1, kMc, 0, 0, 0); },
       2},
      {"delete another owner's copy", [](void* q) { imQueueArchiveObjectDelete(q, 101); }, 23},
      {"date of another owner's copy", [](void* q) { imQueueArchiveUpdInsDate(q, 101); }, 23},
      {"rename into another file space", [&](void* q) { imQueueArchiveRename(q, 100, &otherFs); }, 25},
      {"rename into another type", [&](void* q) { imQueueArchiveRename(q, 100, &otherType); }, 25},
      {"rename another owner's copy", [&](void* q) { imQueueArchiveRename(q, 101, &fine); }, 23},
      // The file-space lock phase before the apply finds no object.
      {"delete a copy that does not exist", [](void* q) { imQueueArchiveObjectDelete(q, 999); }, 19},
      {"a good insert then a refused delete",
       [&](void* q) {
         imQueueArchiveInsert(q, &fine, 202, domain_, 0, "owner", 5, "", 0, "x", 1, kMc, 0, 0, 0);
         imQueueArchiveObjectDelete(q, 101);
       },
       23},
  };
  auto before = Copies();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Apply(Day(5), c.fill), c.rc) << console_;
    auto now = Copies();
    ASSERT_EQ(now.size(), before.size());
    for (size_t i = 0; i < now.size(); ++i) {
      EXPECT_EQ(now[i].objId, before[i].objId);
      EXPECT_EQ(now[i].hl + now[i].ll, before[i].hl + before[i].ll);
      EXPECT_EQ(CmpDate(now[i].insDate, before[i].insDate), 0);
    }
    EXPECT_EQ(Count("Expiring.Objects"), 3);
  }
  // The direct updates check the requester as the deletion does.
  EXPECT_EQ(Direct([](tmTxnDesc* t) { return imUpdateArchiveOwner(t, 100, "x", 1, kNode + 1, nullptr, 0); }), 23);
  EXPECT_EQ(Direct([](tmTxnDesc* t) { return imUpdateArchiveDescr(t, 101, "y", 1, kNode, "owner", 5); }), 23);
  EXPECT_EQ(Direct([](tmTxnDesc* t) { return imUpdateArchiveObjInfo(t, 101, "z", 1, kNode, "own", 3); }), 23);
  EXPECT_EQ(Direct([](tmTxnDesc* t) { return imUpdateArchiveObjInfo(t, 999, "z", 1, kNode, nullptr, 0); }), 8);
  EXPECT_EQ(Direct([](tmTxnDesc* t) { return imUpdateArchiveObjInfo(t, 101, "new", 3, kNode, "other", 5); }), 0);
  EXPECT_EQ(FindCopy(Copies(), 101)->objInfo, "new");
  EXPECT_EQ(FindCopy(Copies(), 100)->owner, "owner");
}

// The index follows every committed operation, in both forms, and on a
// node that is not converted it holds only backup sets.
// The database server's apply of an agent's archive changes reads each
// client verb field by field within its length: a verb that does not hold
// what the change needs is refused before anything is written; the names of
// the self-describing insert are looked up in this catalogue.
TEST_F(ArchiveCopies, TheBatchApplyReadsTheArchiveVerbsWithinTheirBounds) {
  ASSERT_TRUE(InTransaction([](tmTxnDesc* t) {
    Insert(t, "Management.Class.Ids", {localdb::Str("MC"), localdb::Int32(kMc), localdb::Int32(1)});
    Insert(t, "Copy.Group.Ids", {localdb::Str("ARCH"), localdb::Int32(kArchCg), localdb::Int32(1)});
  }));
  auto archIns = [](const std::string& description) {
    auto v = archverbs::Verb(0x89, 47, {{9, "/d"}, {13, "/f"}, {25, "owner"}, {29, description}, {33, "info"}});
    SetFour(v.data() + 4, 1);
    v[8] = static_cast<unsigned char>(SmConvertToNetObjType(2));
    SetFour(v.data() + 17, kArchCg);
    SetFour(v.data() + 21, kMc);
    return v;
  };
  auto norm = [](const std::string& fs, const std::string& mc) {
    auto v = archverbs::Verb(0x92, 70,
                             {{17, fs}, {22, "/n"}, {26, "/f"}, {30, "ARCH"}, {34, mc}, {38, "owner"}, {42, "d"}});
    v[21] = static_cast<unsigned char>(SmConvertToNetObjType(2));
    return v;
  };
  auto truncated = archIns("d");
  truncated.resize(30);
  SetTwo(truncated.data(), 30);
  auto pastEnd = archIns("d");
  SetTwo(pastEnd.data() + 31, 200);
  auto noDate = archverbs::Verb(0x8A, 26, {});
  SetFour(noDate.data() + 8, 100);
  SetTwo(noDate.data() + 12, 0x1);
  struct Case {
    const char* what;
    uint32_t operation;
    std::vector<unsigned char> verb;
    int rc;
  };
  const std::vector<Case> cases = {
      {"another verb", 10, archverbs::Verb(0x8D, 43, {}), 19},
      {"a verb shorter than its fixed part", 10, truncated, 19},
      {"a text past the verb's end", 10, pastEnd, 19},
      {"a description over 255 bytes", 10, archIns(std::string(256, 'x')), 19},
      {"an unknown class", 10, norm("/fs1", "NONE"), 2},
      {"an unknown file space", 10, norm("/none", "MC"), 7},
      {"an update without the date flag", 13, noDate, 19},
      {"a deletion without its object id", 12, archverbs::Verb(0x88, 8, {}), 19},
      {"a self-describing insert", 10, norm("/fs1", "MC"), 0},
  };
  uint32_t id = 500;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tb::InvOpEntryFields f;
    f.operation = c.operation;
    f.nodeId = kNode;
    f.flagsA = tb::TB_INVOP_A_DOMAIN | tb::TB_INVOP_A_OBJECT_ID;
    f.flagsB = tb::TB_INVOP_B_OWNER;
    f.objectLow = ++id;
    f.owner = reinterpret_cast<const unsigned char*>("owner");
    f.ownerLength = 5;
    int rc = Direct([&](tmTxnDesc* t) {
      return imServeInventoryChange(nullptr, t, f, c.verb.data(), static_cast<int>(c.verb.size()), domain_,
                                    Day(3));
    });
    EXPECT_EQ(rc, c.rc) << console_;
  }
  auto copies = Copies();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].objId, id);
  EXPECT_EQ(copies[0].fs, 1);
  EXPECT_EQ(copies[0].hl + copies[0].ll, "/n/f");
  EXPECT_EQ(copies[0].description, "d");
}

class ArchiveIndex : public ArchiveCopies, public ::testing::WithParamInterface<int> {};

TEST_P(ArchiveIndex, KeepsItsInvariantsThroughEveryOperation) {
  using Step = std::function<int()>;
  const std::vector<std::pair<const char*, Step>> steps = {
      {"insert a", [this] { return Archive(Arch("/d", "/a"), 10, "d1"); }},
      {"insert b same description",
       [this] { return Archive(Arch("/d", "/b"), 11, "d1", "owner", 0); }},
      {"insert c other owner", [this] { return Archive(Arch("/d", "/c"), 12, "d1", "other"); }},
      {"insert dir other file space", [this] { return Archive(Arch("/e", "", 1, 2), 13, "d2"); }},
      {"rename a",
       [this] {
         InvObjDesc n = Arch("/d", "/a2");
         return Apply(Day(6), [&](void* q) { imQueueArchiveRename(q, 10, &n); });
       }},
      {"owner of b", [] {
         return Direct([](tmTxnDesc* t) { return imUpdateArchiveOwner(t, 11, "other", 5, kNode, nullptr, 0); });
       }},
      {"description of c", [] {
         return Direct([](tmTxnDesc* t) { return imUpdateArchiveDescr(t, 12, "d3", 2, kNode, nullptr, 0); });
       }},
      {"delete a by its owner", [this] {
         return Apply(Day(7), [](void* q) { imQueueArchiveObjectDelete(q, 10); });
       }},
      {"a backup set", [] { return AddBackupSet(20, "d1"); }},
      {"remove a", [] {
         return Direct([](tmTxnDesc* t) { return imDeleteObject(&t, 10, 0, 0, nullptr, 0, nullptr); });
       }},
  };
  const int form = GetParam();
  {
    if (form > 0) Convert(form == 2);
    for (const auto& [name, step] : steps) {
      ASSERT_EQ(step(), 0) << name << "\n" << console_;
      ExpectConsistent(name);
    }
    Index ix = ReadIndex();
    if (form == 0) {
      // Only the backup set: its description, and the node reorganised by
      // its first backup set.
      EXPECT_TRUE(ix.reorganised);
      EXPECT_FALSE(ix.converted);
      ASSERT_EQ(ix.descr.size(), 1u);
      EXPECT_EQ(ix.descr.begin()->second.setCount, 1);
      return;
    }
    EXPECT_TRUE(ix.converted);
    // b moved to (d1, other) beside c's old entry, c to (d3, owner).
    EXPECT_EQ(ix.descr.count(Key("d3", "owner")), 0u);
    ASSERT_EQ(ix.descr.count(Key("d3", "other")), 1u);
    EXPECT_EQ(ix.descr[Key("d1", "other")].objCount, 1);
    EXPECT_EQ(ix.descr[Key("d1", "owner")].objCount, 1);  // the backup set
    EXPECT_EQ(ix.descr[Key("d1", "owner")].setCount, 1);
    EXPECT_EQ(ix.nextDescrId, 5);
  }
}

// 0: not converted; 1: converted, object-id form; 2: converted, reorganised.
INSTANTIATE_TEST_SUITE_P(Forms, ArchiveIndex, ::testing::Values(0, 1, 2));

// Description ids: 1 from a null counter; the last id is refused.
TEST_F(ArchiveCopies, DescriptionIdsStartAtOneAndStopBeforeTheLimit) {
  Convert(false);
  ASSERT_NO_FATAL_FAILURE(SetDescriptionCounter([](ColumnVector& next) { im::Null(next); }));
  ASSERT_EQ(Archive(Arch("/d", "/a"), 10, "first"), 0) << console_;
  Index ix = ReadIndex();
  EXPECT_EQ(ix.descr[Key("first", "owner")].descrId, 1);
  EXPECT_EQ(ix.nextDescrId, 2);
  EXPECT_EQ(CmpDate(ix.descr[Key("first", "owner")].firstDate, Day(3)), 0);

  ASSERT_NO_FATAL_FAILURE(SetDescriptionCounter([](ColumnVector& next) { im::Int32(next, 0x7FFFFFFF); }));
  EXPECT_EQ(Archive(Arch("/d", "/b"), 11, "second"), 19);
  EXPECT_NE(console_.find("Maximum archive description id exceeded."), std::string::npos) << console_;
  EXPECT_EQ(FindCopy(Copies(), 11), nullptr);
  // A known description needs no new id.
  EXPECT_EQ(Archive(Arch("/d", "/c"), 12, "first"), 0) << console_;
  ExpectConsistent("after the refused id");
}

// Removing the node's last indexed archive copy ends its conversion; its
// backup sets stay indexed.
TEST_F(ArchiveCopies, RemovingTheLastIndexedCopyEndsTheConversion) {
  Convert(false);
  ASSERT_EQ(AddBackupSet(20, "sets"), 0);
  ASSERT_EQ(Archive(Arch("/d", "/a"), 10, "d1"), 0) << console_;
  ASSERT_TRUE(ReadIndex().converted);
  ASSERT_EQ(Direct([](tmTxnDesc* t) { return imDeleteObject(&t, 10, 0, 0, nullptr, 0, nullptr); }), 0);
  Index ix = ReadIndex();
  EXPECT_FALSE(ix.converted);
  ASSERT_EQ(ix.descr.size(), 1u);
  EXPECT_EQ(ix.descr.begin()->first.first, "sets");
  ExpectConsistent("after the last copy");
  // Later copies are not indexed.
  ASSERT_EQ(Archive(Arch("/d", "/b"), 11, "d1"), 0) << console_;
  ExpectConsistent("after a copy on the unconverted node");
}

// ---------------------------------------------------------------------------
// Queries
// ---------------------------------------------------------------------------

struct Got {
  uint64_t objId = 0;
  int type = 0;
  int32_t fs = 0;
  std::string name, description, owner;
  PackedDate insDate{}, expDate{};
  int32_t retention = 0;
};

class ArchiveQueries : public ArchiveCopies {
 protected:
  void SetUp() override {
    ArchiveCopies::SetUp();
    if (HasFatalFailure()) return;
    AddNodeRecords({{"ALPHA", kNode}});
  }

  // Runs one query of node ALPHA by ALPHA's session (owner `sessOwner`):
  // its rows in order, and the rows it examined.
  std::vector<Got> Query(const std::function<void(ArchiveQuery&)>& set, const std::string& descr,
                         const std::string& sessOwner = "", int* examined = nullptr, int* opened = nullptr) {
    std::vector<Got> out;
    EXPECT_TRUE(InTransaction([&](tmTxnDesc* t) {
      auto q = std::make_unique<ArchiveQuery>();
      std::string any(1, WILDCARD_MATCH_ANY);
      ASSERT_EQ(imInitArchiveQuery(t, q.get(), kNode, "ALPHA", 5, sessOwner.data(),
                                   static_cast<int32_t>(sessOwner.size()), nullptr, 0, any.data(), 1, descr.data(),
                                   static_cast<int32_t>(descr.size())),
                0);
      q->fsId = 1;
      q->hlPattern = any.data();
      q->hlLength = 1;
      q->llPattern = any.data();
      q->llLength = 1;
      set(*q);
      ASSERT_EQ(imOpenArchiveQuery(t, q.get()), 0);
      if (opened != nullptr) *opened = q->nextFn == imGetNextArchConverted ? 2 : q->nextFn != nullptr ? 1 : 0;
      int rc = 0;
      while (q->nextFn != nullptr && (rc = q->nextFn(q.get())) == 0) {
        Got g;
        g.objId = q->curObjId;
        g.type = q->curObjType;
        g.fs = q->curFsId;
        g.name = std::string(q->curHlName ? q->curHlName : "", static_cast<size_t>(q->curHlLength)) +
                 std::string(q->curLlName ? q->curLlName : "", static_cast<size_t>(q->curLlLength));
        g.description = std::string(q->curDescription, static_cast<size_t>(q->curDescriptionLength));
        g.owner = std::string(q->curOwner, static_cast<size_t>(q->curOwnerLength));
        g.insDate = q->curInsDate;
        g.expDate = q->curExpDate;
        g.retention = q->curRetention;
        out.push_back(g);
      }
      EXPECT_TRUE(q->nextFn == nullptr || rc == 1) << rc;
      if (examined != nullptr) *examined = q->examinedDirs + q->examinedFiles;
      imCloseArchiveQuery(q.get());
    }));
    return out;
  }
  static std::vector<uint64_t> Ids(const std::vector<Got>& got) {
    std::vector<uint64_t> ids;
    for (const Got& g : got) ids.push_back(g.objId);
    return ids;
  }

  // Copies under two descriptions and two owners in two file spaces, a
  // deleted copy, and a backup set.
  void Seed() {
    ASSERT_EQ(Archive(Arch("/d", "/b"), 10, "d1"), 0) << console_;
    ASSERT_EQ(Archive(Arch("/d", "/a"), 11, "d1"), 0) << console_;
    ASSERT_EQ(Archive(Arch("/d", "", 1), 12, "d1"), 0) << console_;
    ASSERT_EQ(Archive(Arch("/c", "/z"), 13, "d2"), 0) << console_;
    ASSERT_EQ(Archive(Arch("/d", "/x"), 14, "d1", "other"), 0) << console_;
    ASSERT_EQ(Archive(Arch("/d", "/y", 2, 2), 15, "d1"), 0) << console_;
    ASSERT_EQ(Archive(Arch("/d", "/gone"), 16, "d1"), 0) << console_;
    ASSERT_EQ(Apply(Day(8), [](void* q) { ASSERT_EQ(imQueueArchiveObjectDelete(q, 16), 0); }), 0);
    ASSERT_EQ(AddBackupSet(30, "sets only"), 0);
  }
};

// By name: directories first, then files, each in key order; deleted copies
// and other file spaces never; the retention gives the expiration date.
TEST_F(ArchiveQueries, ANameQueryScansTheCopiesByTypeThenName) {
  Seed();
  auto got = Query([](ArchiveQuery& q) { q.objType = 0; }, std::string(1, WILDCARD_MATCH_ANY));
  EXPECT_EQ(Ids(got), (std::vector<uint64_t>{12, 13, 11, 10, 14}));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].retention, 365);
  EXPECT_EQ(CmpDate(got[0].expDate, IncrDate(Day(3), 365)), 0);
  // A session of owner "owner" sees its own copies and every directory of
  // its node, not another owner's files.
  got = Query([](ArchiveQuery& q) { q.objType = 0; }, std::string(1, WILDCARD_MATCH_ANY), "owner");
  EXPECT_EQ(Ids(got), (std::vector<uint64_t>{12, 13, 11, 10}));
  // Date bounds and a name prefix.
  got = Query([](ArchiveQuery& q) {
    q.objType = 2;
    static const char prefix[] = {'/', 'd', WILDCARD_MATCH_ANY};
    q.hlPattern = prefix;
    q.hlLength = 3;
  }, "");
  EXPECT_EQ(Ids(got), (std::vector<uint64_t>{11, 10, 14}));
}

class ArchiveQueryForms : public ArchiveQueries, public ::testing::WithParamInterface<bool> {};

// A literal description on a converted node walks the index and reads
// only that description's rows; the answer is the table scan's. The
// description queries give each description once (per file space for kind
// 2); a description of backup sets only is not an archive description.
TEST_P(ArchiveQueryForms, ALiteralDescriptionReadsOnlyItsIndexRows) {
  Convert(GetParam());
  Seed();
  ExpectConsistent("seeded");
  int examined = 0, opened = 0;
  auto got = Query([](ArchiveQuery& q) { q.objType = 0; }, "d2", "", &examined, &opened);
  EXPECT_EQ(opened, 2);
  EXPECT_EQ(Ids(got), (std::vector<uint64_t>{13}));
  EXPECT_EQ(examined, 1);
  got = Query([](ArchiveQuery& q) { q.objType = 0; }, "d1", "", &examined, &opened);
  std::vector<uint64_t> ids = Ids(got);
  EXPECT_EQ(std::set<uint64_t>(ids.begin(), ids.end()), (std::set<uint64_t>{10, 11, 12, 14}));
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_LE(examined, 5);  // d1's rows of file space 1, the deleted copy among them

  std::string any(1, WILDCARD_MATCH_ANY);
  got = Query([](ArchiveQuery& q) { q.qryKind = 1; }, any);
  std::vector<std::string> descrs;
  for (const Got& g : got) descrs.push_back(g.description + "/" + g.owner);
  EXPECT_EQ(descrs, (std::vector<std::string>{"d1/other", "d1/owner", "d2/owner"}));
  got = Query([](ArchiveQuery& q) { q.qryKind = 2; }, "d1");
  descrs.clear();
  for (const Got& g : got) descrs.push_back(g.description + "/" + g.owner + "@" + std::to_string(g.fs));
  EXPECT_EQ(descrs, (std::vector<std::string>{"d1/other@1", "d1/owner@1", "d1/owner@2"}));
  // Backup sets: only through their own query.
  got = Query([](ArchiveQuery& q) { q.objType = 6; q.fsId = IM_BACKUPSET_FS_ID; }, any);
  EXPECT_EQ(Ids(got), (std::vector<uint64_t>{30}));
}

INSTANTIATE_TEST_SUITE_P(Forms, ArchiveQueryForms, ::testing::Values(false, true));

// A literal description's walk over a run of consecutive ids (every tenth
// of another description, its names among the run's) and ids three apart,
// some deleted, in both index forms: the rows its steps read by a scan of
// their range or by key are the copies stored, each once, in the index's
// order (by id in the object-id form, by name in the reorganised one).
TEST_P(ArchiveQueryForms, ALiteralDescriptionsRunsOfIdsComeBackAsStored) {
  Convert(GetParam());
  std::map<uint64_t, std::string> stored;  // the run's copies: id, low-level name
  char ll[16];
  for (uint64_t id = 1000; id < 1600; ++id) {
    std::snprintf(ll, sizeof ll, "/f%05llu", static_cast<unsigned long long>(id));
    bool run = id % 10 != 5;
    ASSERT_EQ(Archive(Arch("/d", ll), id, run ? "run" : "other"), 0) << console_;
    if (run) stored[id] = ll;
  }
  for (uint64_t id = 3000; id < 3240; id += 3) {
    std::snprintf(ll, sizeof ll, "/g%05llu", static_cast<unsigned long long>(id));
    ASSERT_EQ(Archive(Arch("/d", ll), id, "run"), 0) << console_;
    stored[id] = ll;
  }
  ASSERT_EQ(Apply(Day(8), [](void* q) {
    for (uint64_t id : {1100, 1101, 1102, 1450, 3012}) ASSERT_EQ(imQueueArchiveObjectDelete(q, id), 0);
  }), 0);
  for (uint64_t id : {1100, 1101, 1102, 1450, 3012}) stored.erase(id);
  // The names sort as the ids do.
  std::vector<uint64_t> expected;
  for (const auto& [id, name] : stored) expected.push_back(id);
  int examined = 0, opened = 0;
  auto got = Query([](ArchiveQuery& q) { q.objType = 0; }, "run", "", &examined, &opened);
  EXPECT_EQ(opened, 2);
  EXPECT_EQ(Ids(got), expected);
  for (const Got& g : got) EXPECT_EQ(g.name, "/d" + stored[g.objId]) << g.objId;
  // The deleted copies are looked at and passed over (their dates gone).
  EXPECT_EQ(examined, static_cast<int>(expected.size()) + 5);
}

// Random copies and random queries, on a node not converted and in both
// index forms: every answer is the one the rules give, worked out here
// from the copies with the general matcher, in the order of the query's
// path (names in key order by type; a literal description by its owners,
// then by type and name, or by id in the object-id form). The copies span
// several leaves and batches of rows read at once; some names carry the
// Unicode tag, some descriptions and names hold pattern characters, some
// copies are deleted, and the dates differ.
class ArchiveQueryRandom : public ArchiveQueries, public ::testing::WithParamInterface<int> {};

TEST_P(ArchiveQueryRandom, AnswersAreTheRulesOverRandomCopiesAndPatterns) {
  const int form = GetParam();  // 0 not converted, 1 the object-id form, 2 reorganised
  if (form != 0) Convert(form == 2);
  const std::string any(1, WILDCARD_MATCH_ANY), one(1, WILDCARD_MATCH_ONE);
  const std::string tag(reinterpret_cast<const char*>(UnicodeTag), UNICODE_TAG_LENGTH);
  const std::vector<std::string> dirs = {"/a", "/a/b", "/ab", "/a*x", "/d?", "/w" + any + "z"};
  const std::vector<std::string> descrs = {"d1", "d2", "d*1", "d?", "e" + any, "dd"};
  struct Model {
    uint64_t id;
    int32_t fs;
    int type;
    std::string hl, ll, owner, description;
    PackedDate date;
    bool deleted = false;
  };
  std::vector<Model> copies;
  std::mt19937 random(66);
  auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  uint64_t id = 100;
  for (int day = 1; day <= 4; ++day) {
    std::vector<Model> batch;
    for (int i = 0; i < 70; ++i) {
      Model m;
      m.id = id++;
      m.fs = pick(4) == 0 ? 2 : 1;
      m.type = pick(5) == 0 ? 1 : 2;
      m.hl = dirs[pick(dirs.size())];
      m.ll = "/f" + std::to_string(pick(40)) + (pick(8) == 0 ? tag : "");
      m.owner = pick(3) == 0 ? "other" : "owner";
      m.description = descrs[pick(descrs.size())];
      m.date = Day(day);
      batch.push_back(m);
    }
    ASSERT_EQ(Apply(Day(day), [&](void* q) {
                for (const Model& m : batch) {
                  InvObjDesc o = Arch(m.hl.c_str(), m.ll.c_str(), static_cast<uint8_t>(m.type), m.fs);
                  o.hlLength = static_cast<int32_t>(m.hl.size());
                  o.llLength = static_cast<int32_t>(m.ll.size());
                  ASSERT_EQ(imQueueArchiveInsert(q, &o, m.id, domain_, 0, m.owner.data(),
                                                 static_cast<int32_t>(m.owner.size()), "info", 4,
                                                 m.description.data(), static_cast<int32_t>(m.description.size()),
                                                 kMc, 7, 0, 1),
                            0);
                }
              }),
              0)
        << console_;
    copies.insert(copies.end(), batch.begin(), batch.end());
  }
  ASSERT_EQ(Apply(Day(5), [&](void* q) {
              // The queue's owner deletes its own copies only.
              for (size_t i = 0; i < copies.size(); i += 23) {
                if (copies[i].owner != "owner") continue;
                ASSERT_EQ(imQueueArchiveObjectDelete(q, copies[i].id), 0);
                copies[i].deleted = true;
              }
            }),
            0)
      << console_;

  const std::vector<std::string> hls = {any, "/a" + any, "/a", "/a/b", "/a" + one, "/" + any + "b", any + tag,
                                        "/a*x", "/w" + any + "z", ""};
  const std::vector<std::string> lls = {any, "/f1" + any, "/f3", "/f3" + tag, any + tag, "/f" + one, ""};
  const std::vector<std::string> descrPatterns = {any, "d1", "d*1", "d" + any, "d" + one, "e" + any, "dd", "zz"};
  const std::vector<std::string> owners = {any, "owner", "oth" + any};
  auto matches = [](const std::string& text, const std::string& pattern) {
    return pattern.empty() || Match(text.data(), static_cast<int>(text.size()), pattern.data(),
                                    static_cast<int>(pattern.size())) != 0;
  };
  auto show = [](uint64_t objId, int type, int32_t fs, const std::string& name, const std::string& description,
                 const std::string& owner, PackedDate ins, PackedDate exp, int32_t retention) {
    char dates[64];
    std::snprintf(dates, sizeof dates, " %d/%d %d/%d/%d ", ins.mon, ins.day, exp.year, exp.mon, exp.day);
    return std::to_string(objId) + " t" + std::to_string(type) + " fs" + std::to_string(fs) + " " + name + " [" +
           description + "/" + owner + "]" + dates + std::to_string(retention);
  };
  size_t longest = 0;
  int indexed = 0;
  for (int round = 0; round < 120; ++round) {
    const std::string hl = hls[pick(hls.size())], ll = lls[pick(lls.size())];
    const std::string descr = descrPatterns[pick(descrPatterns.size())], owner = owners[pick(owners.size())];
    const std::string sessOwner = pick(3) == 0 ? "owner" : "";
    const int32_t fs = pick(3) == 0 ? 2 : 1;
    const uint8_t type = static_cast<uint8_t>(pick(3));
    const bool lower = pick(3) == 0, upper = pick(3) == 0;
    std::vector<const Model*> want;
    for (const Model& m : copies) {
      if (m.deleted || m.fs != fs || (type != 0 && m.type != type)) continue;
      if (!matches(m.hl, hl) || !matches(m.ll, ll) || !matches(m.owner, owner) || !matches(m.description, descr))
        continue;
      if ((lower && CmpDate(m.date, Day(2)) < 0) || (upper && CmpDate(m.date, Day(3)) > 0)) continue;
      if (!sessOwner.empty() && m.type != 1 && m.owner != sessOwner) continue;
      want.push_back(&m);
    }
    bool literal = !descr.empty() && descr.find(WILDCARD_MATCH_ANY) == std::string::npos &&
                   descr.find(WILDCARD_MATCH_ONE) == std::string::npos;
    auto byName = [](const Model* a, const Model* b) {
      return std::tie(a->type, a->hl, a->ll, a->id) < std::tie(b->type, b->hl, b->ll, b->id);
    };
    if (form == 0 || !literal) {
      std::sort(want.begin(), want.end(), byName);
    } else if (form == 2) {
      std::sort(want.begin(), want.end(), [&](const Model* a, const Model* b) {
        return a->owner != b->owner ? a->owner < b->owner : byName(a, b);
      });
    } else {
      std::sort(want.begin(), want.end(), [](const Model* a, const Model* b) {
        return std::tie(a->owner, a->id) < std::tie(b->owner, b->id);
      });
    }
    std::vector<std::string> expected, answered;
    int opened = 0;
    for (const Model* m : want)
      expected.push_back(show(m->id, m->type, m->fs, m->hl + m->ll, m->description, m->owner, m->date,
                              IncrDate(m->date, 365), 365));
    auto got = Query(
        [&](ArchiveQuery& q) {
          q.fsId = fs;
          q.objType = type;
          q.hlPattern = hl.data();
          q.hlLength = static_cast<int32_t>(hl.size());
          q.llPattern = ll.data();
          q.llLength = static_cast<int32_t>(ll.size());
          q.ownerPattern = owner.data();
          q.ownerLength = static_cast<int32_t>(owner.size());
          if (lower) q.insLower = Day(2);
          if (upper) q.insUpper = Day(3);
        },
        descr, sessOwner, nullptr, &opened);
    longest = std::max(longest, got.size());
    if (opened == 2) ++indexed;
    for (const Got& g : got)
      answered.push_back(
          show(g.objId, g.type, g.fs, g.name, g.description, g.owner, g.insDate, g.expDate, g.retention));
    ASSERT_EQ(answered, expected) << "round " << round << " form " << form << " hl " << hl << " ll " << ll
                                  << " descr " << descr << " owner " << owner << " session " << sessOwner
                                  << " fs " << fs << " type " << int(type) << " dates " << lower << upper;
  }
  // Answers longer than a batch of rows read at once, and, on a converted
  // node, queries through the index.
  EXPECT_GT(longest, 64u);
  if (form != 0) {
    EXPECT_GT(indexed, 10);
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, ArchiveQueryRandom, ::testing::Values(0, 1, 2));

// The retrieve check: the copy's data, its owner, its deletion.
TEST_F(ArchiveQueries, RetrieveAnswersByTheCopysStateAndOwner) {
  InvObjDesc o = Arch("/d", "/data");
  ASSERT_EQ(Apply(Day(3), [&](void* q) {
              ASSERT_EQ(imQueueArchiveInsert(q, &o, 40, domain_, 100, "owner", 5, "", 0, "x", 1, kMc, 0, 0, 1), 0);
            }),
            0);
  ASSERT_EQ(Archive(Arch("/d", "/empty"), 41, "x"), 0);
  ASSERT_EQ(Archive(Arch("/d", "/deleted"), 42, "x"), 0);
  ASSERT_EQ(Apply(Day(4), [](void* q) { ASSERT_EQ(imQueueArchiveObjectDelete(q, 42), 0); }), 0);
  struct Case {
    uint64_t id;
    const char* owner;
    int rc;
  } cases[] = {{40, "", 0}, {40, "owner", 0}, {40, "stranger", 13}, {41, "", 10}, {42, "", 8}, {999, "", 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.id) + " " + c.owner);
    int rc = -1;
    InTransaction([&](tmTxnDesc* t) {
      AccessRuleCache* cache = nullptr;
      rc = imRetrieveArchive(t, c.id, kNode, "ALPHA", c.owner, static_cast<int32_t>(std::strlen(c.owner)), &cache);
      if (cache != nullptr) ImDestroyAuthCache(&cache);
    });
    EXPECT_EQ(rc, c.rc);
  }
  // The client's size of a stored copy needs the bitfile's attributes,
  // which no store keeps yet.
  std::string console = dbtest::ConsoleDuring([] {
    ASSERT_TRUE(InTransaction([](tmTxnDesc* t) {
      uint64_t size = 1;
      uint32_t flags = 1;
      EXPECT_EQ(imComputeObjSize(t, 40, &size, &flags), 19);
    }));
  });
  EXPECT_NE(console.find("Unable to get bitfile attributes."), std::string::npos) << console;
}

// An imported copy is a duplicate only of a live copy with all of its
// names, owner, description, class and archive date: the import's texts
// serve the query as patterns, but an empty name or a wildcard byte does
// not make another copy its duplicate.
TEST_F(ArchiveQueries, AnImportedCopyDuplicatesOnlyTheSameCopy) {
  ASSERT_EQ(Archive(Arch("/d", "/f"), 10, "tax"), 0) << console_;
  ASSERT_EQ(Archive(Arch("/d", "/gone"), 11, "tax"), 0) << console_;
  ASSERT_EQ(Archive(Arch("/d", "", 1), 12, ""), 0) << console_;
  ASSERT_EQ(Apply(Day(8), [](void* q) { ASSERT_EQ(imQueueArchiveObjectDelete(q, 11), 0); }), 0);
  std::string any(1, WILDCARD_MATCH_ANY);
  struct Case {
    const char* what;
    const char* ll;
    int type;
    std::string owner, description;
    PackedDate date;
    int duplicate;
  };
  const std::vector<Case> cases = {
      {"the same copy", "/f", 2, "owner", "tax", Day(3), 1},
      {"the same directory", "", 1, "owner", "", Day(3), 1},
      {"another archive date", "/f", 2, "owner", "tax", Day(4), 0},
      {"another description", "/f", 2, "owner", "tax 2", Day(3), 0},
      {"another owner", "/f", 2, "other", "tax", Day(3), 0},
      {"a copy deleted by its owner", "/gone", 2, "owner", "tax", Day(3), 0},
      {"an empty low-level name", "", 2, "owner", "tax", Day(3), 0},
      {"a wildcard description", "/f", 2, "owner", any, Day(3), 0},
      {"a wildcard owner", "/f", 2, any, "tax", Day(3), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ImImportObject o{};
    o.nodeId = kNode;
    o.fsId = 1;
    o.mcId = kMc;
    o.cgId = kArchCg;
    o.objType = static_cast<uint8_t>(c.type);
    o.hlName = "/d";
    o.hlLength = 2;
    o.llName = c.ll;
    o.llLength = static_cast<int32_t>(std::strlen(c.ll));
    o.texts[0] = c.owner.data();
    o.textLengths[0] = static_cast<int32_t>(c.owner.size());
    o.texts[1] = c.description.data();
    o.textLengths[1] = static_cast<int32_t>(c.description.size());
    o.insertDate = &c.date;
    int duplicate = -1;
    ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) { EXPECT_EQ(imIsDuplicateArchive(t, &o, &duplicate), 0); }));
    EXPECT_EQ(duplicate, c.duplicate) << console_;
  }
}

// Whether an archived directory is still needed, and the fast deletion
// that keeps it meanwhile: on a node not converted (the archive table is
// read), converted in the reorganised form (only the description's index
// rows are read) and in the object-id form.
class ArchiveDirectories : public ArchiveQueries, public ::testing::WithParamInterface<int> {};

TEST_P(ArchiveDirectories, ADirectoryIsReferencedByALiveFileOfItsOwnerBelowIt) {
  if (GetParam() != 0) Convert(GetParam() == 1);
  std::vector<std::string> many;
  for (int i = 0; i < 101; ++i) many.push_back("f" + std::to_string(i));
  ASSERT_EQ(Apply(Day(3), [&](void* q) {
              auto add = [&](InvObjDesc o, uint64_t id, const char* descr, const char* owner = "owner") {
                ASSERT_EQ(imQueueArchiveInsert(q, &o, id, domain_, 0, owner, static_cast<int32_t>(std::strlen(owner)),
                                               "", 0, descr, static_cast<int32_t>(std::strlen(descr)), kMc, 0, 0, 0),
                          0);
              };
              for (const char* top : {"/d/", "/e/", "/f/", "/g/", "/h/", "/k/"}) {
                uint64_t base = static_cast<uint64_t>(top[1] - 'a') * 1000;
                add(Arch(top, "sub", 1), base, "tax");
              }
              add(Arch("/d/sub/", "f"), 3001, "tax");           // a live file
              add(Arch("/e/sub/", "f"), 4001, "tax");           // deleted below
              add(Arch("/f/sub/", "f"), 5001, "other");         // another description
              add(Arch("/g/sub/", "f"), 6001, "tax", "ann");    // another owner
              add(Arch("/h/subway/", "f"), 7001, "tax");        // only a longer name
              for (size_t i = 0; i < many.size(); ++i) add(Arch("/k/sub/", many[i].c_str()), 10001 + i, "tax");
            }),
            0)
      << console_;
  ASSERT_EQ(Apply(Day(4), [&](void* q) {
              ASSERT_EQ(imQueueArchiveObjectDelete(q, 4001), 0);
              for (size_t i = 0; i < many.size(); ++i) ASSERT_EQ(imQueueArchiveObjectDelete(q, 10001 + i), 0);
            }),
            0);
  ExpectConsistent("seeded");
  struct Case {
    uint64_t id;
    int ignoreDescr;
    int unreferenced;
    int isDir;
  };
  const Case cases[] = {{3000, 0, 0, 1}, {4000, 0, 1, 1}, {5000, 0, 1, 1}, {5000, 1, 0, 1},
                        {6000, 0, 1, 1}, {7000, 0, 1, 1}, {3001, 0, 1, 0}, {10000, 0, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.id) + (c.ignoreDescr ? " ignoring the description" : ""));
    int unreferenced = -1, isDir = -1;
    ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
      EXPECT_EQ(ImIsArchDirReferenced(t, c.id, nullptr, nullptr, c.ignoreDescr, &unreferenced, &isDir, nullptr,
                                      nullptr),
                0)
          << console_;
    }));
    EXPECT_EQ(unreferenced, c.unreferenced);
    EXPECT_EQ(isDir, c.isDir);
  }
  // The progress hears of every 100 rows read and of the rest; its 24
  // ends the check.
  for (int answer : {0, 24}) {
    std::vector<int> heard;
    struct Heard {
      std::vector<int>* rows;
      int answer;
    } arg{&heard, answer};
    auto progress = [](void* a, int kind, int rows, int) {
      auto* h = static_cast<Heard*>(a);
      EXPECT_EQ(kind, 2);
      h->rows->push_back(rows);
      return h->answer;
    };
    int unreferenced = -1, isDir = -1;
    ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
      EXPECT_EQ(ImIsArchDirReferenced(t, 10000, nullptr, nullptr, 0, &unreferenced, &isDir, progress, &arg), answer);
    }));
    EXPECT_EQ(heard, answer == 0 ? (std::vector<int>{100, 1}) : (std::vector<int>{100}));
  }
  // The fast deletion keeps the referenced directory and deletes the other
  // with its index entries.
  for (auto [id, rc] : {std::pair<uint64_t, int>{3000, 29}, {4000, 0}}) {
    tmTxnDesc* t = nullptr;
    ASSERT_EQ(tmBegin(&t), 0);
    EXPECT_EQ(ImDeleteObjectFast(&t, id, 0, 1, nullptr, nullptr, 0, nullptr), rc) << console_;
    ASSERT_EQ(tmEnd(t), 0);
  }
  auto copies = Copies();
  EXPECT_NE(FindCopy(copies, 3000), nullptr);
  EXPECT_EQ(FindCopy(copies, 4000), nullptr);
  ExpectConsistent("after the fast deletion");
}

INSTANTIATE_TEST_SUITE_P(Forms, ArchiveDirectories, ::testing::Values(0, 1, 2));

// ---------------------------------------------------------------------------
// Conversion
// ---------------------------------------------------------------------------

class ArchiveConversion : public ArchiveQueries {
 protected:
  // 150 copies under three descriptions in one transaction (more than a
  // commit group and a read batch), a directory, and a backup set.
  void Many() {
    std::vector<std::string> names;
    for (int i = 0; i < 150; ++i) names.push_back("/f" + std::to_string(1000 + i));
    ASSERT_EQ(Apply(Day(3), [&](void* q) {
                for (int i = 0; i < 150; ++i) {
                  InvObjDesc o = Arch("/m", names[static_cast<size_t>(i)].c_str());
                  std::string d = "many" + std::to_string(i % 3);
                  ASSERT_EQ(imQueueArchiveInsert(q, &o, 1000 + static_cast<uint64_t>(i), domain_, 0, "owner", 5, "",
                                                 0, d.data(), static_cast<int32_t>(d.size()), kMc, 0, 0, i % 2),
                            0);
                }
              }),
              0)
        << console_;
    ASSERT_EQ(Archive(Arch("/m", "", 1), 999, "many0"), 0);
    ASSERT_EQ(AddBackupSet(30, "sets only"), 0);
  }
  static int Run(bool undo, bool objIdForm = false, bool cancelled = false, std::string* out = nullptr) {
    im::ArchRec* r = im::AllocArchRec(nullptr, Day(20), "ALPHA", kNode, 1, 0);
    EXPECT_NE(r, nullptr);
    r->useObjIdForm = objIdForm ? 1 : 0;
    if (cancelled) r->cancel.store(1);
    int rc = -1;
    std::string text = dbtest::ConsoleDuring([&] { rc = undo ? im::DoDelConvert(r) : im::DoConvert(r); });
    if (out != nullptr) *out = text;
    im::FreeArchRec(r);
    return rc;
  }
  // Waits (bounded) for a background run to end.
  static bool Finished() {
    for (int i = 0; i < 2000 && procTypeIsActive("CONVERT ARCHIVE"); ++i) pkDelayThread(5);
    return procTypeIsActive("CONVERT ARCHIVE") == 0;
  }
};

// A conversion indexes every copy in the reorganised form; REORG=IMAB
// moves the index to the object-id form; the undo keeps only the backup
// sets.
TEST_F(ArchiveConversion, ConvertsBothFormsAndUndoes) {
  Many();
  ExpectConsistent("before");
  std::string out;
  ASSERT_EQ(Run(false, false, false, &out), 0) << out;
  EXPECT_NE(out.find("0911I"), std::string::npos) << out;
  Index ix = ReadIndex();
  EXPECT_TRUE(ix.converted);
  EXPECT_TRUE(ix.reorganised);
  EXPECT_EQ(ix.reorged.size(), 152u);
  EXPECT_EQ(ix.descr[Key("many0", "owner")].objCount, 51);
  ExpectConsistent("converted");

  ASSERT_EQ(Run(false, true, false, &out), 0) << out;
  ix = ReadIndex();
  EXPECT_TRUE(ix.converted);
  EXPECT_FALSE(ix.reorganised);
  EXPECT_EQ(ix.byObjId.size(), 152u);
  ExpectConsistent("object-id form");
  // The index answers the description query.
  auto got = Query([](ArchiveQuery& q) { q.objType = 0; }, "many1");
  EXPECT_EQ(got.size(), 50u);

  ASSERT_EQ(Run(true, false, false, &out), 0) << out;
  ix = ReadIndex();
  EXPECT_FALSE(ix.converted);
  ASSERT_EQ(ix.descr.size(), 1u);
  EXPECT_EQ(ix.descr.begin()->second.setCount, 1);
  ExpectConsistent("undone");
}

// A cancelled run ends with 24 and leaves the node not converted; the
// next run repairs a damaged index.
TEST_F(ArchiveConversion, ACancelledRunLeavesTheNodeForTheNextRun) {
  Many();
  ASSERT_EQ(Run(false), 0);
  std::string out;
  EXPECT_EQ(Run(false, false, true, &out), 24);
  EXPECT_NE(out.find("process canceled"), std::string::npos) << out;
  EXPECT_FALSE(ReadIndex().converted);
  // Damage: a description row gone, its counts wrong elsewhere.
  ASSERT_TRUE(InTransaction([](tmTxnDesc* t) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, "Archive.Descriptions", &h), 0);
    ColumnVector key[11] = {};
    im::Int32(key[0], kNode);
    im::Text(key[1], "many2");
    im::Text(key[2], "owner");
    ASSERT_EQ(tbDelete(h, key, nullptr, 0), 0);
  }));
  ASSERT_EQ(Run(false, false, false, &out), 0) << out;
  EXPECT_TRUE(ReadIndex().converted);
  ExpectConsistent("repaired");
}

// A description query of a node that is not converted converts it first
// and then answers through the index.
TEST_F(ArchiveConversion, ADescriptionQueryConvertsTheNodeFirst) {
  ASSERT_EQ(procInit(), 0);
  Many();
  ASSERT_FALSE(ReadIndex().converted);
  int opened = 0;
  std::string console;
  std::vector<Got> got;
  console = dbtest::ConsoleDuring([&] {
    ASSERT_EQ(imConvertArchive(nullptr, kNode, Day(21)), 0);
    got = Query([](ArchiveQuery& q) { q.objType = 0; }, "many2", "", nullptr, &opened);
  });
  EXPECT_EQ(opened, 2) << console;
  EXPECT_EQ(got.size(), 50u);
  EXPECT_TRUE(ReadIndex().converted);
  ExpectConsistent("after the query");
}

// A client-triggered conversion registers its run in the process list, which
// every start-up sets up; a program part that runs without it (as the
// benchmarks once did) gets 14 with message 132, and nothing is converted
// or lost: the same call converts once the list is there.
TEST_F(ArchiveConversion, WithoutTheProcessListNothingIsConverted) {
  void* list = pkGetAnchor(ANCHOR_PROCESS);
  pkSetAnchor(ANCHOR_PROCESS, nullptr);
  Many();
  std::string console = dbtest::ConsoleDuring([&] { EXPECT_EQ(imConvertArchive(nullptr, kNode, Day(21)), IM_NO_MEMORY); });
  EXPECT_NE(console.find("132"), std::string::npos) << console;
  EXPECT_FALSE(ReadIndex().converted);
  pkSetAnchor(ANCHOR_PROCESS, list);
  ASSERT_EQ(procInit(), 0);
  ASSERT_EQ(imConvertArchive(nullptr, kNode, Day(21)), 0);
  EXPECT_TRUE(ReadIndex().converted);
  ExpectConsistent("converted after the list was started");
}

// CONVERT ARCHIVE from the console: its refusals, a run in the
// background, and REORG=IMAB on a converted node.
TEST_F(ArchiveConversion, ConvertArchiveRunsInTheBackgroundAndRefusesWhatItCannotDo) {
  ASSERT_EQ(procInit(), 0);
  Many();
  // The tokens as the command processor hands them over: the command's two
  // words first.
  auto command = [](const std::vector<std::pair<std::string, std::string>>& given, std::string* out,
                    int (*handler)(admCmdDesc*) = imConvertArchiveCmd) -> int {
    std::vector<std::pair<std::string, std::string>> words = {{"CONVERT", ""}, {"ARCHIVE", ""}};
    words.insert(words.end(), given.begin(), given.end());
    auto cmd = std::make_unique<admCmdDesc>();
    std::strcpy(cmd->adminName, "SERVER_CONSOLE");
    std::strcpy(cmd->commandName, "CONVERT ARCHIVE");
    std::vector<std::string> keep;
    for (const auto& w : words) keep.push_back(w.first), keep.push_back(w.second);
    int positional = 0;
    for (size_t i = 0; i < words.size(); ++i) {
      cmd->tokens[i] = keep[2 * i].data();
      cmd->values[i] = words[i].second.empty() ? nullptr : keep[2 * i + 1].data();
      if (words[i].second.empty() && positional == static_cast<int>(i)) ++positional;
    }
    return RunHandler(cmd.get(), static_cast<int32_t>(words.size()), positional, handler, out);
  };
  struct Case {
    std::vector<std::pair<std::string, std::string>> words;
    int rc;
    const char* message;
  };
  const std::vector<Case> refused = {
      {{}, RC_SYNTAX, "2022"},
      {{{"alpha", ""}, {"more", ""}}, RC_SYNTAX, "2023"},
      {{{"nosuch", ""}}, RC_NOTFOUND, "2143"},
      {{{"alpha", ""}, {"WAIT", "YES"}}, RC_SYNTAX, "2043"},
      {{{"alpha", ""}, {"REORG", "MAYBE"}}, RC_SYNTAX, "2020"},
      {{{"alpha", ""}, {"REO", "YES"}}, RC_SYNTAX, "2020"},
      {{{"alpha", ""}, {"COLOR", "RED"}}, RC_SYNTAX, "2020"},
  };
  std::string out;
  for (const Case& c : refused) {
    EXPECT_EQ(command(c.words, &out), c.rc) << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
  }
  EXPECT_FALSE(ReadIndex().converted);

  ASSERT_EQ(command({{"alpha", ""}, {"w", "n"}}, &out), RC_OK) << out;
  ASSERT_TRUE(Finished());
  Index ix = ReadIndex();
  EXPECT_TRUE(ix.converted);
  EXPECT_TRUE(ix.reorganised);
  ExpectConsistent("after CONVERT ARCHIVE");
  // Converted and reorganised: nothing more to do, unless to the object-id
  // form.
  EXPECT_EQ(command({{"alpha", ""}}, &out), RC_SYNTAX);
  EXPECT_NE(out.find("0910E"), std::string::npos) << out;
  ASSERT_EQ(command({{"alpha", ""}, {"REORG", "IMAB"}}, &out), RC_OK) << out;
  ASSERT_TRUE(Finished());
  EXPECT_FALSE(ReadIndex().reorganised);
  ExpectConsistent("after REORG=IMAB");
  // The undo: only the backup sets stay indexed.
  EXPECT_EQ(command({{"alpha", ""}, {"WAIT", "YES"}}, &out, imDelArchConversion), RC_SYNTAX);
  ASSERT_EQ(command({{"alpha", ""}}, &out, imDelArchConversion), RC_OK) << out;
  ASSERT_TRUE(Finished());
  ix = ReadIndex();
  EXPECT_FALSE(ix.converted);
  ASSERT_EQ(ix.descr.size(), 1u);
  EXPECT_EQ(ix.descr.begin()->first.first, "sets only");
  ExpectConsistent("after the undo");
}

// The command text from the console through the command processor: the
// node follows the command's two words.
TEST_F(ArchiveConversion, ConvertArchiveTextRunsThroughTheCommandProcessor) {
  ASSERT_EQ(procInit(), 0);
  Many();
  struct Case {
    const char* text;
    int rc;
    const char* message;
  } cases[] = {
      {"convert archive", RC_SYNTAX, "BQX2022E"},
      {"convert archive alpha beta", RC_SYNTAX, "Extra parameter - beta"},
      {"convert archive alpha wait=yes", RC_SYNTAX, "BQX2043E"},
      {"convert archive nosuch", RC_NOTFOUND, "BQX2143E"},
      {"convert archive alpha w=n", RC_OK, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    cmdtest::Outcome o;
    std::string console = dbtest::ConsoleDuring([&] { o = cmdtest::RunCommand(c.text); });
    EXPECT_EQ(o.rc, c.rc) << o.text << console;
    if (c.message != nullptr) {
      EXPECT_NE(console.find(c.message), std::string::npos) << console;
    }
    EXPECT_EQ(console.find("Extra parameter - ARCHIVE"), std::string::npos) << console;
  }
  ASSERT_TRUE(Finished());
  EXPECT_TRUE(ReadIndex().converted);
  ExpectConsistent("after CONVERT ARCHIVE from the console");
}

// The progress text of a run: its phase, counts and the row it visited
// last, with the file space's name ("(special)" for a backup set,
// "(unknown)" for one that cannot be read).
TEST_F(ArchiveConversion, TheProgressTextNamesThePhaseItsCountsAndTheRowVisited) {
  Many();
  im::ArchRec* r = im::AllocArchRec(nullptr, Day(20), "ALPHA", kNode, 1, 0);
  ASSERT_NE(r, nullptr);
  char text[PROC_STATUS_SIZE];
  imQueryConvertArch(0, r, text);
  EXPECT_STREQ(text, "converting ALPHA is just starting.~");
  imQueryDelConvertProc(0, r, text);
  EXPECT_STREQ(text, "delete conversion ALPHA is just starting.~");
  const std::string head =
      "Processing for node ALPHA has visited 2 descriptions, 7 objects; deleted 1 descriptions, 3 objects. It is "
      "currently ";
  r->visited = 7;
  r->descrCount = 2;
  r->trashDescrs = 1;
  r->totalDeleted = 3;
  r->dfCount = 5;
  r->setCount = 1;
  r->trashObjs = 2;
  r->trashSets = 1;
  r->insertedDfs = 4;
  r->tableName = "Description.Objects";
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
    im::ArchiveRow file;
    ASSERT_EQ(ImGetArchiveRow(t, 1000, file.col, file.buffer, sizeof file.buffer, nullptr), 0);
    // A backup set's row (it has no "Object.Ids" row here).
    im::ArchiveRow set{};
    im::Int32(set.col[0], kNode);
    im::Int32(set.col[1], IM_BACKUPSET_FS_ID);
    im::Int8(set.col[2], 6);
    im::Text(set.col[3], "SET");
    im::Text(set.col[4], "/1");
    im::Int64(set.col[6], 30);
    im::Text(set.col[9], "owner");
    im::Text(set.col[10], "sets only");
    // The text after a row of `table` is recorded in `phase`.
    auto shown = [&](int phase, const char* table, const ColumnVector* row, bool undo = false) {
      r->phase = phase;
      im::FillTrace(r, table, row);
      (undo ? imQueryDelConvertProc : imQueryConvertArch)(0, r, text);
      return std::string(text);
    };
    EXPECT_EQ(shown(5, "Archive.Objects", file.col),
              head + "Converting the archive and Description.Objects tables.  Current counts: found 5 directories and "
                     "files, 1 object sets; inserted 4 directories and files, 0 object sets.  Visited: object(0.1000) "
                     "(file) filespace(/fs1) name(/m)(/f1000) description(many0) owner(owner).\n");
    std::string audit = shown(4, "Archive.Objects", set.col);
    EXPECT_NE(audit.find("Auditing the archive and Description.Objects tables.  "), std::string::npos);
    EXPECT_NE(audit.find("object(0.30) (object set) filespace((special)) name(SET)(/1) description(sets only) "
                         "owner(owner).\n"),
              std::string::npos)
        << audit;
    // An index row of a file space that cannot be read.
    ColumnVector idx[8] = {};
    im::Int32(idx[0], kNode);
    im::Int32(idx[1], 7);
    im::Int32(idx[2], 77);
    im::Int8(idx[3], 1);
    im::Int64(idx[7], 999);
    EXPECT_EQ(shown(2, "Arch.Description.Objects", idx),
              head + "Auditing the Description.Objects table.  Current counts: found 5 directories and files, 1 "
                     "object sets; deleted 2 directories and files, 1 object sets.  Visited: object(0.999) "
                     "(directory) filespace((unknown)) description(7).\n");
    ColumnVector descr[11] = {};
    im::Int32(descr[0], kNode);
    im::Text(descr[1], "many1");
    im::Text(descr[2], "owner");
    im::Int32(descr[3], 4);
    EXPECT_EQ(shown(3, "Archive.Descriptions", descr, true),
              head + "Auditing descriptions and the Description.Objects table.  Current counts: found 2 "
                     "descriptions, 5 directories and files, 1 object sets; deleted 1 descriptions.  Visited: "
                     "description(many1) owner(owner), object(0.999) (directory) filespace((unknown)) "
                     "description(4).\n");
    EXPECT_EQ(shown(1, "Arch.Description.Objects", idx),
              head + "Cleaning the Description.Objects table.  Deleted 2 directories and files, 1 object sets.  "
                     "Visited: object(0.999) (directory) filespace((unknown)) description(7).\n");
  }));
  EXPECT_EQ(imCancelConvertArch(0, r, "ADMIN"), 0);
  imQueryConvertArch(0, r, text);
  EXPECT_STREQ(text, "cancel in progress.~");
  if (r->updTxn != nullptr) tmAbort(r->updTxn);
  im::FreeArchRec(r);
}

}  // namespace
