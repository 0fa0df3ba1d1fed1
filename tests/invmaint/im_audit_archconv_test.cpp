// The audit of the archive description index on a real database: node 5's
// archive copies (and a backup set) converted by the conversion run into
// either form of the index, node 2 with only a backup set (indexed, not
// converted). A sound catalogue gives no finding and is not rewritten;
// then one seeded inconsistency per reason: without FIX each is reported
// and no row changes, with FIX each is repaired, and a last run without
// FIX finds nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "inventory/im_archive.h"
#include "inventory/im_convert.h"
#include "invmaint/im_audit_int.h"
#include "contract/admstart.h"
#include "tests/inventory/archive_rows.h"
#include "tests/inventory/backup_fixture.h"
#include "tests/invmaint/row_text.h"

namespace {

using imtest::kArchCg;
using imtest::kMc;
using imtest::kNode;
using imtest::TextOf;
using localdb::Int32;
using localdb::Str;

constexpr int32_t kSetNode = 2;  // a backup set only: indexed, not converted

ColumnVector I8(int v) { return tbInt8Column(v); }
// The column takes the id as two 32-bit halves, high one first, so 101 goes in as 0 and 101.
ColumnVector I64(uint64_t v) { return tbInt64Column(static_cast<uint32_t>(v >> 32), static_cast<uint32_t>(v)); }

// Whether one message of `text` (from its identifier to the next) is
// message `number` and holds `fragment`.
bool Line(const std::string& text, int number, const std::string& fragment) {
  char code[16];
  // 4221 becomes "BQX4221", seven characters, which is the length the comparison below takes from
  // the start of each message.
  std::snprintf(code, sizeof code, "BQX%04d", number);
  for (size_t at = text.find("BQX"); at != std::string::npos;) {
    // The search starts three characters on, past the "BQX" of the current message. When no
    // further identifier exists the message runs to the end of the text, and `at` becomes npos,
    // which ends the loop.
    size_t next = text.find("BQX", at + 3);
    std::string message = text.substr(at, next == std::string::npos ? std::string::npos : next - at);
    if (message.compare(0, 7, code) == 0 && message.find(fragment) != std::string::npos) return true;
    at = next;
  }
  return false;
}

// An empty fragment is found in any string, so this tests the message number alone. The range
// covers the three pairs the faults use: 4221/4222, 4223/4224 and 4225/4226, the even number for a
// report and the odd one for a repair.
bool AnyFinding(const std::string& text) {
  for (int n = 4221; n <= 4226; ++n)
    if (Line(text, n, "")) return true;
  return false;
}

// Columns 3, 4 and 5 of a row of Archive.Descriptions: the description id and the two counts that
// the audit compares with the index rows.
struct Descr {
  int32_t id = 0, objects = 0, noDirs = 0;
};

// The parameter selects the form of node 5's index: true for the object id form, false for the
// reorganised one. Each test thus runs against both tables.
class ArchConvAudit : public imtest::BackupCatalogue, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    BackupCatalogue::SetUp();
    // A failed ASSERT in a called function returns from that function only, so SetUp has to look
    // for it before it builds on the result.
    if (HasFatalFailure()) return;
    Catalogue(3, 1, 2);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(InTransaction([](tmTxnDesc* t) {
      // Node 4 gets an id assignment but is not converted, which is what the seeds for reasons 12
      // and 22 need. Node 3 is left out here because reason 11 needs a node without an assignment.
      for (int32_t node : {kSetNode, 4}) {
        ASSERT_EQ(imAddNodeId(t, node), 0);
      }
    }));
    struct C {
      uint64_t id;
      const char *hl, *ll;
      uint8_t type;
      int32_t fs;
      const char* descr;
      uint8_t flag;
    };
    // Copies 101, 102 and 103 share the description d1, while d2 has only 104 and d3 only 105. The
    // tests rely on these numbers: d1 starts with three index rows and d2 with one.
    for (const C& c : {C{101, "/d", "/a", 2, 1, "d1", 1}, C{102, "/d", "/b", 2, 1, "d1", 0},
                       C{103, "/d", "", 1, 1, "d1", 1}, C{104, "/e", "/c", 2, 2, "d2", 1},
                       C{105, "/e", "/d", 2, 2, "d3", 0}}) {
      ASSERT_EQ(Archive(Arch(c.hl, c.ll, c.type, c.fs), c.id, c.descr, c.flag), 0) << console_;
    }
    // Both sets go in before the conversion. The run below names node 5 alone, so set 150 is
    // present when its node is converted and node 2 keeps its rows as they were inserted.
    ASSERT_EQ(AddSet(kNode, 150, "sets"), 0);
    ASSERT_EQ(AddSet(kSetNode, 250, "node2 sets"), 0);
    im::ArchRec* r = im::AllocArchRec(nullptr, Day(20), "NODE5", kNode, 1, 0);
    ASSERT_NE(r, nullptr);
    // This flag decides which of the two index tables the conversion fills, and Table() has to
    // agree with it.
    r->useObjIdForm = GetParam() ? 1 : 0;
    int rc = -1;
    std::string out = dbtest::ConsoleDuring([&] { rc = im::DoConvert(r); });
    // The record is released before the assertion, since a failing ASSERT_EQ returns at once and
    // would skip the release.
    im::FreeArchRec(r);
    ASSERT_EQ(rc, 0) << out;
  }

  static InvObjDesc Arch(const char* hl, const char* ll, uint8_t type, int32_t fs) {
    InvObjDesc o = Object(hl, ll, type, fs);
    o.cgId = kArchCg;
    return o;
  }
  // One archive insert through the queue and the inventory's apply.
  int Archive(const InvObjDesc& o, uint64_t id, const std::string& descr, uint8_t flag) {
    // The description is passed as pointer and length, so its terminating null is not counted. The
    // ASSERT inside the lambda leaves only the lambda; the caller judges the outcome by the code
    // Apply returns.
    return Apply(Day(3), [&](void* q) {
      ASSERT_EQ(imQueueArchiveInsert(q, &o, id, domain_, 0, "owner", 5, "info", 4, descr.data(),
                                     static_cast<int32_t>(descr.size()), kMc, 7, 0, flag),
                0);
    });
  }

  bool ObjIdForm() const { return GetParam(); }
  // Asks the server's own test for the node's form, so the first test can compare it with the
  // parameter instead of trusting the conversion's return code.
  static bool Reorganised() {
    bool reorged = false;
    EXPECT_TRUE(InTransaction([&](tmTxnDesc* t) { reorged = NodeIsReorged(t, kNode) != 0; }));
    return reorged;
  }
  // The table that holds node 5's index rows in the form under test. Helpers that use it cannot be
  // static, because the answer depends on the test parameter.
  const char* Table() const { return ObjIdForm() ? "Arch.Objs.ByDescription" : "Arch.Description.Objects"; }
  const char* OtherTable() const { return ObjIdForm() ? "Arch.Description.Objects" : "Arch.Objs.ByDescription"; }

  // A backup set's rows as the inventory writes them: archive row, id row
  // of copy type 5, its description and index rows.
  static int AddSet(int32_t node, uint64_t id, const char* descr) {
    return Direct([&](tmTxnDesc* t) {
      // Columns that are not set below stay empty, such as 8, 13 and 14 of the archive row.
      ColumnVector arch[15] = {}, ids[12] = {};
      unsigned char date[PACKED_DATE_LENGTH];
      im::Int32(arch[0], node);
      im::Int32(arch[1], IM_BACKUPSET_FS_ID);
      im::Int8(arch[2], 6);
      im::Text(arch[3], "SET");
      im::Text(arch[4], "/1");
      im::Int32(arch[5], kArchCg);
      im::Int64(arch[6], id);
      im::Date(arch[7], date, Day(4));
      im::Text(arch[9], "owner");
      im::Text(arch[10], descr);
      im::Int32(arch[11], kMc);
      im::Int8(arch[12], 1);
      im::Int64(ids[0], id);
      im::Int16(ids[1], 5);
      // Columns 2 to 7 of the id row repeat columns 0 to 5 of the archive row: node, filespace,
      // type, the two name parts and the copy group. Copying them keeps the two rows in agreement.
      for (int c = 0; c < 6; ++c) ids[2 + c] = arch[c];
      im::Int64(ids[8], 0);
      im::Int16(ids[9], 0);
      return InsertTables(t, 1, Day(4), nullptr, arch, ids, nullptr);
    });
  }
  // Runs the call in a transaction of its own, which is committed when the call returns 0 and
  // aborted otherwise. The call's code is returned in both cases, so callers can assert on it.
  static int Direct(const std::function<int(tmTxnDesc*)>& call) {
    tmTxnDesc* t = nullptr;
    EXPECT_EQ(tmBegin(&t), 0);
    int rc = call(t);
    if (rc == 0) EXPECT_EQ(tmEnd(t), 0);
    else tmAbort(t);
    return rc;
  }

  static void Put(tmTxnDesc* t, const char* table, std::vector<ColumnVector> row) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, table, &h), 0) << table;
    // Callers give just the leading columns they care about. Padding to 20 entries supplies empty
    // columns for the rest, so the insert does not read past the end of a short vector.
    row.resize(20);
    ASSERT_EQ(tbInsert(h, row.data()), 0) << table;
  }
  // The key may be shorter than the row: Object.Ids is looked up by object id alone, and
  // Archive.Descriptions by node, description and owner.
  static bool Has(const char* table, std::vector<ColumnVector> key) {
    bool found = false;
    EXPECT_TRUE(InTransaction([&](tmTxnDesc* t) { found = imaudit::RowExists(t, table, key); }));
    return found;
  }

  // Node 5's description rows by description text.
  static std::map<std::string, Descr> Descriptions(int32_t node = kNode) {
    std::map<std::string, Descr> out;
    EXPECT_TRUE(InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, "Archive.Descriptions", &h), 0);
      ColumnVector key[1] = {Int32(node)};
      // The same one-column key serves as lower and upper bound, which limits the fetch to this
      // node. Conversion indicators are stored under the negated node id and so do not appear in
      // the result.
      ASSERT_EQ(tbSearchBounds(h, key, 1, 0, key, 1, 0), 0);
      ColumnVector row[11];
      unsigned char buffer[TB_ROW_BUFFER_SIZE];
      // The map is keyed by text alone, so two rows with equal text and different owners would
      // collapse into one. The rows these tests add all use the owner "owner".
      while (tbFetchNext(h, row, buffer, sizeof buffer) == 0)
        out[TextOf(row[1])] = {tbIntColumn(row[3], 0), tbIntColumn(row[4], 0), tbIntColumn(row[5], 0)};
    }));
    return out;
  }
  // The count of index rows of node 5 under the description id.
  int IndexRows(int32_t descrId) const {
    int n = 0;
    EXPECT_TRUE(InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, Table(), &h), 0);
      // Node and description id are the first two columns in both index tables, so the same bounds
      // work for either form.
      ColumnVector key[2] = {Int32(kNode), Int32(descrId)};
      ASSERT_EQ(tbSearchBounds(h, key, 2, 0, key, 2, 0), 0);
      ColumnVector row[8];
      unsigned char buffer[TB_ROW_BUFFER_SIZE];
      while (tbFetchNext(h, row, buffer, sizeof buffer) == 0) ++n;
    }));
    return n;
  }
  // The index row of node 5 for a copy under `descrId`, in the node's form.
  std::vector<ColumnVector> IndexRow(int32_t descrId, int32_t fs, uint64_t objId, const char* hl = "/d",
                                     const char* ll = "/a", int type = 2) const {
    // The object id form has four columns, and hl, ll and type are ignored. The other form has
    // eight, with the object id last. The defaults are the names and type of copy 101, so
    // IndexRow(d1, 1, 101) is its real index row.
    if (ObjIdForm()) return {Int32(kNode), Int32(descrId), Int32(fs), I64(objId)};
    return {Int32(kNode), Int32(descrId), Int32(fs), I8(type), Str(hl), Str(ll), Int32(kArchCg), I64(objId)};
  }
  static void SetColumn(tmTxnDesc* t, const char* descr, int column, int32_t value) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, "Archive.Descriptions", &h), 0);
    // The first three columns are the key of the row to change. The value goes into the column
    // whose number is also passed to the update: 4 for the object count, 5 for the count kept in
    // noDirs.
    ColumnVector row[11] = {Int32(kNode), Str(descr), Str("owner")};
    row[column] = Int32(value);
    ASSERT_EQ(tbUpdate(h, row, column), 0);
  }

  // Every row of the tables the walks read or change.
  static std::string Snapshot() {
    std::string all;
    EXPECT_TRUE(InTransaction([&](tmTxnDesc* t) {
      for (const char* table : {"Archive.Descriptions", "Arch.Objs.ByDescription", "Arch.Description.Objects",
                                "Archive.Objects", "Object.Ids", "NodeId.Assignment"}) {
        TableHandle* h = nullptr;
        ASSERT_EQ(tbOpen(t, table, &h), 0);
        // With no keys given the search covers the whole table, so rows of every node and the
        // indicators under negative node ids are part of the text.
        ASSERT_EQ(tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0), 0);
        int columns = 0;
        // The table's column count limits the text to columns that exist; the row array is larger
        // than the tables need.
        tbGetAttr(h, &columns, nullptr, nullptr);
        ColumnVector row[20];
        unsigned char buffer[TB_ROW_BUFFER_SIZE];
        // The table name separates the sections, so a row that moved from one table to another
        // would change the text as well.
        all += table;
        while (tbFetchNext(h, row, buffer, sizeof buffer) == 0) {
          imaudit::AppendRowText(&all, row, columns);
        }
      }
    }));
    return all;
  }

  // The codes start at -1, so a walk that did not run counts as failed in ok().
  struct Result {
    int rc[3] = {-1, -1, -1};
    std::string console;
    bool ok() const { return rc[0] == 0 && rc[1] == 0 && rc[2] == 0; }
  };
  // The three walks over every node, in their order.
  static Result Audit(int fix, int stop = 0, int32_t node = 0) {
    AuditControl control{};
    control.one = 1;
    control.fix = fix;
    // The stop flag is set before the first walk starts, so a nonzero value shows how the walks
    // behave when cancelled from the outset. Node 0 stands for all nodes.
    control.stop.store(stop);
    Result r;
    r.console = dbtest::ConsoleDuring([&] {
      r.rc[0] = imaudit::AuditArchConvObjects(node, "AUDITDB", &control);
      r.rc[1] = imaudit::AuditArchDescriptions(node, "AUDITDB", &control);
      r.rc[2] = imaudit::AuditArchConversion(node, "AUDITDB", &control);
    });
    return r;
  }
};

// A sound catalogue in either form finds nothing and FIX rewrites no row,
// also with a row of node 5 in the table of the form its index is not in
// (such rows are not read by the node's index and are passed over).
TEST_P(ArchConvAudit, ASoundCatalogueFindsNothingAndFixChangesNoRow) {
  EXPECT_EQ(Reorganised(), !ObjIdForm());
  // Guards against an empty pass: without index rows the audit would have nothing to find. If d1
  // were missing, its id would read as 0 and this would fail.
  ASSERT_GE(IndexRows(Descriptions()["d1"].id), 3);
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
    // The stray row takes the column layout of the other table, eight columns or four, and names
    // object 9, which the fixture does not archive. Were the walks to check it as node 5's index,
    // it should show up as a finding.
    if (ObjIdForm())
      Put(t, OtherTable(), {Int32(kNode), Int32(1), Int32(1), I8(2), Str("/d"), Str("/zz"), Int32(kArchCg), I64(9)});
    else
      Put(t, OtherTable(), {Int32(kNode), Int32(1), Int32(1), I64(9)});
  }));
  // Taken after the stray row went in, so the comparison at the end also proves that FIX left that
  // row alone.
  std::string before = Snapshot();
  Result report = Audit(0);
  EXPECT_TRUE(report.ok()) << report.console;
  EXPECT_FALSE(AnyFinding(report.console)) << report.console;
  Result repair = Audit(1);
  EXPECT_TRUE(repair.ok()) << repair.console;
  EXPECT_FALSE(AnyFinding(repair.console)) << repair.console;
  EXPECT_EQ(Snapshot(), before);

  // Arguments the walks cannot use are refused.
  AuditControl control{};
  // The cases are a negative node id, a missing control block, and a negative node id together
  // with a missing database name.
  std::string console = dbtest::ConsoleDuring([&] {
    EXPECT_EQ(imaudit::AuditArchConvObjects(-5, "AUDITDB", &control), imaudit::kFailed);
    EXPECT_EQ(imaudit::AuditArchDescriptions(0, "AUDITDB", nullptr), imaudit::kFailed);
    EXPECT_EQ(imaudit::AuditArchConversion(-1, nullptr, &control), imaudit::kFailed);
  });
  EXPECT_NE(console.find("is not valid"), std::string::npos) << console;
}

// One seeded inconsistency per reason: the rows broken, the message of
// the report (without FIX) and of the repair, and how the repair shows.
struct Fault {
  const char* what;
  int reported, fixed;
  std::string fragment;  // in the message's line
  // Seeds run together in one transaction before the first audit, so a seed must not disturb the
  // rows another fault depends on.
  std::function<void(tmTxnDesc*)> seed;
  // Evaluated after the run with FIX, against the database and not the messages.
  std::function<bool()> repaired;
};

TEST_P(ArchConvAudit, EachFindingIsReportedWithoutFixRepairedWithItAndGoneAfterwards) {
  auto d = Descriptions();
  const int32_t d1 = d["d1"].id, d2 = d["d2"].id;
  // The description with the highest id is the walk's last one, whose counts are checked under
  // reason 17 rather than 10. The two count faults therefore need different descriptions: reason
  // 10 takes d2, or d1 when d2 is itself the last.
  int32_t last = 0;
  std::string lastText;
  for (const auto& [text, row] : d)
    if (row.id > last) last = row.id, lastText = text;
  std::string tenText = lastText == "d2" ? "d1" : "d2";
  ASSERT_GT(d1, 0);
  ASSERT_NE(tenText, lastText);
  const int32_t tenId = d[tenText].id;

  // The ids decide which reason applies. 7777 gets no id row at all, 7778 gets an id row but no
  // archive row, and 101 is sound but is placed under description id 0 and under d2.
  const std::vector<ColumnVector> r13 = IndexRow(0, 1, 101);
  const std::vector<ColumnVector> r14 = IndexRow(d1, 1, 7777, "/d", "/x14");
  const std::vector<ColumnVector> r15 = IndexRow(d1, 1, 7778, "/d", "/x15");
  const std::vector<ColumnVector> r16 = IndexRow(d2, 1, 101);  // copy 101 is under d1
  // Nodes 3 and 4 have no converted form, so these two rows go into the object id table whatever
  // the test parameter is.
  const std::vector<ColumnVector> r11 = {Int32(3), Int32(1), Int32(1), I64(8881)};
  const std::vector<ColumnVector> r12 = {Int32(4), Int32(1), Int32(1), I64(8882)};
  const char* table = Table();
  // The repair checks below expect Has() to return false. If IndexRow built keys that match
  // nothing, they would pass without any repair, so the lookup is first proved on a row that
  // exists.
  ASSERT_TRUE(Has(table, IndexRow(d1, 1, 101))) << "the seeds name copy 101 as its index row does";

  const std::vector<Fault> faults = {
      {"counts of a description differ from its index rows", 4222, 4221, "(reason 10)",
       [&](tmTxnDesc* t) { SetColumn(t, tenText.c_str(), 4, 40); },
       [&] { return Descriptions()[tenText].objects == IndexRows(tenId); }},
      {"counts of the walk's last description differ", 4222, 4221, "(reason 17)",
       [&](tmTxnDesc* t) { SetColumn(t, lastText.c_str(), 5, 42); },
       [&] { return Descriptions()[lastText].noDirs != 42; }},
      {"index row of a node without id assignment", 4224, 4223, "(reason 11)",
       [&](tmTxnDesc* t) { Put(t, "Arch.Objs.ByDescription", r11); },
       [&] { return !Has("Arch.Objs.ByDescription", r11); }},
      {"index row of a node not converted", 4224, 4223, "(reason 12)",
       [&](tmTxnDesc* t) { Put(t, "Arch.Objs.ByDescription", r12); },
       [&] { return !Has("Arch.Objs.ByDescription", r12); }},
      {"index row with description id 0", 4224, 4223, "(reason 13)", [&](tmTxnDesc* t) { Put(t, table, r13); },
       [&] { return !Has(table, r13); }},
      {"index row of an object without id row", 4224, 4223, "(reason 14)", [&](tmTxnDesc* t) { Put(t, table, r14); },
       [&] { return !Has(table, r14); }},
      {"index row of an object without archive row", 4224, 4223, "(reason 15)",
       [&](tmTxnDesc* t) {
         Put(t, table, r15);
         // With the id row present the object is known, which leaves the missing archive row as
         // the fault. Without it this would be reason 14 again.
         Put(t, "Object.Ids", {I64(7778), tbInt16Column(2), Int32(kNode), Int32(1), I8(2), Str("/d"), Str("/x15"),
                               Int32(kArchCg), I64(0), tbInt16Column(0)});
       },
       [&] { return !Has(table, r15); }},
      {"index row under another description's id", 4224, 4223, "(reason 16)",
       [&](tmTxnDesc* t) { Put(t, table, r16); }, [&] { return !Has(table, r16); }},
      {"conversion indicator without description rows", 4222, 4221, "(reason 20)",
       [](tmTxnDesc* t) { Put(t, "Archive.Descriptions", {Int32(-8), Str(""), Str("")}); },
       [] { return !Has("Archive.Descriptions", {Int32(-8), Str(""), Str("")}); }},
      {"conversion indicator without index rows", 4222, 4221, "(reason 21)",
       [](tmTxnDesc* t) {
         // Node 9 gets its indicator and one description row, so reason 20 does not apply; what it
         // lacks is index rows. The repair has to remove both rows.
         Put(t, "Archive.Descriptions", {Int32(-9), Str(""), Str("")});
         Put(t, "Archive.Descriptions", {Int32(9), Str("x"), Str("owner"), Int32(1), Int32(1), Int32(1)});
       },
       [] {
         return !Has("Archive.Descriptions", {Int32(-9), Str(""), Str("")}) &&
                !Has("Archive.Descriptions", {Int32(9), Str("x"), Str("owner")});
       }},
      {"description row of a node not converted", 4222, 4221, "(reason 22)",
       [](tmTxnDesc* t) {
         // Node 4 has no indicator row under -4, so its description row belongs to a node that was
         // not converted.
         Put(t, "Archive.Descriptions", {Int32(4), Str("y"), Str("owner"), Int32(1), Int32(1), Int32(1)});
       },
       [] { return !Has("Archive.Descriptions", {Int32(4), Str("y"), Str("owner")}); }},
      {"description row without index rows", 4222, 4221, "(reason 23)",
       [](tmTxnDesc* t) {
         // No seeded index row uses description id 900, so the count of 1 in this row has nothing
         // behind it.
         Put(t, "Archive.Descriptions", {Int32(kNode), Str("orphan"), Str("owner"), Int32(900), Int32(1), Int32(1)});
       },
       [] { return !Has("Archive.Descriptions", {Int32(kNode), Str("orphan"), Str("owner")}); }},
      {"archive copy of a converted node without its description row", 4226, 4225,
       "no Description entry for archive object 0.7001",
       [](tmTxnDesc* t) {
         // Only the copy itself is added, under a description that node 5 does not have yet. The
         // repair must create the description row and then one index row under its new id. Object
         // 7001 is printed as 0.7001.
         archrows::CopyRow c;
         c.hl = "/n";
         c.ll = "/new";
         c.id = 7001;
         c.date = Day(5);
         c.owner = "owner";
         c.description = "new descr";
         ASSERT_EQ(archrows::InsertCopy(t, c), 0);
       },
       [&] {
         auto now = Descriptions();
         return now.count("new descr") == 1 && IndexRows(now["new descr"].id) == 1;
       }},
      {"archive copy of a converted node without its index row", 4226, 4225,
       "no Objects entry for archive object 0.7002",
       [](tmTxnDesc* t) {
         // The description d1 already exists, so here just the index row is missing. After the
         // repair d1 has four: its first three and this one, with the seeded rows for 7777 and
         // 7778 removed.
         archrows::CopyRow c;
         c.hl = "/n";
         c.ll = "/old";
         c.id = 7002;
         c.date = Day(5);
         c.owner = "owner";
         c.description = "d1";
         ASSERT_EQ(archrows::InsertCopy(t, c), 0);
       },
       [&] { return Descriptions()["d1"].objects == IndexRows(d1) && IndexRows(d1) == 4; }},
  };
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
    for (const Fault& f : faults) f.seed(t);
  }));
  // Taken after seeding. The report, the run for node 4 and the stopped run must all leave this
  // state intact, because the repair further down needs every fault still in place.
  std::string before = Snapshot();

  Result report = Audit(0);
  EXPECT_TRUE(report.ok()) << report.console;
  for (const Fault& f : faults) {
    // The report number must appear and the repair number must not, so a run without FIX cannot
    // claim a repair.
    EXPECT_TRUE(Line(report.console, f.reported, f.fragment)) << f.what << ":\n" << report.console;
    EXPECT_FALSE(Line(report.console, f.fixed, f.fragment)) << f.what << ":\n" << report.console;
  }
  EXPECT_EQ(Snapshot(), before) << "nothing changes without FIX";

  // The walks of one node find only that node's rows.
  Result one = Audit(0, 0, 4);
  EXPECT_TRUE(one.ok()) << one.console;
  // Reasons 12 and 22 are the two faults seeded under node 4. The reasons in the loop below belong
  // to nodes 3, 5 and 8.
  EXPECT_TRUE(Line(one.console, 4224, "(reason 12)")) << one.console;
  EXPECT_TRUE(Line(one.console, 4222, "(reason 22)")) << one.console;
  for (const char* other : {"(reason 11)", "(reason 14)", "(reason 20)", "(reason 23)", "0.7001"})
    EXPECT_FALSE(Line(one.console, 4224, other) || Line(one.console, 4222, other) || Line(one.console, 4226, other))
        << other << ":\n" << one.console;

  // FIX is on, but so is the stop flag. Being stopped is not an error: the walks still return 0.
  Result stopped = Audit(1, 1);
  EXPECT_TRUE(stopped.ok()) << stopped.console;
  EXPECT_EQ(Snapshot(), before) << "a stopped audit ends before its first repair";

  Result repair = Audit(1);
  EXPECT_TRUE(repair.ok()) << repair.console;
  for (const Fault& f : faults) {
    // Both sides are checked, the repair message and the rows, since either could be right without
    // the other.
    EXPECT_TRUE(Line(repair.console, f.fixed, f.fragment)) << f.what << ":\n" << repair.console;
    EXPECT_TRUE(f.repaired()) << f.what << ":\n" << repair.console;
  }

  Result after = Audit(0);
  EXPECT_TRUE(after.ok()) << after.console;
  EXPECT_FALSE(AnyFinding(after.console)) << after.console;
  // The sound copies kept their index rows, node 2's backup set too.
  for (uint64_t id : {101u, 102u, 104u, 105u})
    EXPECT_TRUE(Has("Object.Ids", {I64(id)})) << id;
  // Copy 104 remains under d2, while the seeded row that put copy 101 there is gone.
  EXPECT_EQ(IndexRows(d2), 1);
  // The one description left for node 2 is that of set 250, although the node was never converted.
  EXPECT_EQ(Descriptions(kSetNode).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Forms, ArchConvAudit, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           // The names make the failing form visible in the test's name, in place
                           // of a bare index.
                           return std::string(info.param ? "ObjectIdForm" : "ReorganisedForm");
                         });

}  // namespace
