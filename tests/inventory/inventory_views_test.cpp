// The SQL views of the inventory on a real database: nodes, file spaces and
// objects stored in the catalogue layouts, read back with SELECT through the
// command processor in the server role.
#include <deque>
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "contract/adm.h"
#include "command/adm_sql.h"
#include "dbbackup/ic.h"
#include "inventory/im.h"
#include "inventory/im_int.h"
#include "kernel/out.h"
#include "kernel/proc.h"
#include "kernel/ps.h"
#include "kernel/tr.h"
#include "policy/pm.h"
#include "sql/sql.h"
#include "tests/command/adm_db_fixture.h"
#include "tests/policy/policy_db_fixture.h"
#include "tests/command/command_output.h"
#include "tests/kernel/out_test_support.h"

namespace {

using admtest::Int16;
using admtest::Int8;
using localdb::Int32;
using localdb::Str;

// Checks that SELECT turns raw catalogue rows, with their numeric codes, packed dates, 64-bit
// sizes and tagged names, into the values a statement shows and filters on. The fixture stores
// nodes and file spaces first; the tests then add object rows that refer to them by number. One
// test compares fixed statements with literal results, so its counts hold only for exactly the
// rows inserted. The other fills two tables with random texts and compares each statement with the
// same one under OPTIMIZE(1), which leaves no expected values to write by hand.
ColumnVector Int64(uint32_t high, uint32_t low) { return tbInt64Column(high, low); }

class InventoryViews : public pmtest::PolicyDbFixture {
 protected:
  void SetUp() override {
    PolicyDbFixture::SetUp();
    if (HasFatalFailure()) return;
    StartPolicy();
    ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) { ASSERT_EQ(imInstall(t, kInstallDate), 0); }));
    ASSERT_EQ(AdmInitSQL(), 0);
    // FileSpace and Backup put date_ in their rows, so it has to be filled before the first of
    // them runs.
    DateToBytes(kInstallDate, date_);
    for (auto [name, id] : {std::pair<const char*, int>{"ALPHA", 11}, {"BRAVO", 12}, {"CHARLIE", 13}}) {
      std::vector<ColumnVector> node(ADM_NODE_COLUMNS);
      node[0] = Str(name);
      node[1] = Int32(id);
      Insert("Nodes", node);
    }
    // The tag after the UTF-8 bytes C3 A9 74 C3 A9 marks the name as Unicode. A query below
    // matches these bytes as 'c3a974c3a9%', where the % takes whatever follows them.
    unicodeName_ = std::string("\xC3\xA9t\xC3\xA9") + std::string(reinterpret_cast<const char*>(UnicodeTag),
                                                                  UNICODE_TAG_LENGTH);
    // 1073741824 bytes are 1024 MB and 536870912 are half of that, so this row has to read as
    // capacity 1024.0 and pct_util 50.0.
    FileSpace(11, 1, "/home", Int64(0, 1073741824), Int64(0, 536870912));
    // Zero capacity with a non-zero occupancy: the percentage has to come out as 0, not as a
    // division by zero.
    FileSpace(11, 2, "/zero", Int64(0, 0), Int64(0, 5));
    FileSpace(11, 3, unicodeName_, Int64(0, 100), Int64(0, 10), 0x7000);
    // The capacity is 1 in the high word, or 4294967296 bytes, and the occupancy is null, so
    // pct_util has to be null too.
    FileSpace(11, 4, "/nullocc", Int64(1, 0), ColumnVector{});
    FileSpace(12, 1, "/data", Int64(0, 1), Int64(0, 1));
  }
  void FileSpace(int node, int fs, const std::string& name, ColumnVector capacity, ColumnVector occupancy,
                 int codePage = 0) {
    // The row points at the string kept in names_. A later push_back may move the strings, so such
    // a pointer is good only until the next call, which is enough because Insert runs before that.
    names_.push_back(name);
    std::vector<ColumnVector> row(16);
    row[0] = Int32(node);
    row[1] = Int32(fs);
    row[2] = admtest::Bytes(names_.back().data(), names_.back().size());
    row[3] = Str("EXT4");
    row[6] = Int16(codePage);
    row[7] = capacity;
    row[8] = occupancy;
    row[9] = admtest::Bytes(date_, PACKED_DATE_LENGTH);
    Insert(im::kFilespaces, row);
  }
  void Backup(int node, int fs, int state, int type, const char* ll, uint32_t objId, bool deactivated, bool marked) {
    static const unsigned char kZero[PACKED_DATE_LENGTH] = {};
    std::vector<ColumnVector> row(19);
    row[0] = Int32(node);
    row[1] = Int32(fs);
    row[2] = Int8(state);
    row[3] = Int8(type);
    row[4] = Str("/home/");
    row[5] = Str(ll);
    row[6] = Int32(1);
    row[7] = Int64(0, objId);
    row[8] = admtest::Bytes(date_, PACKED_DATE_LENGTH);
    // Column 9 stays null for a version that is not deactivated, holds a real date for a
    // deactivated one and an all-zero date for one marked for expiration. The view has to show the
    // zero date as null as well.
    if (deactivated) row[9] = admtest::Bytes(marked ? kZero : date_, PACKED_DATE_LENGTH);
    row[12] = Int32(15);
    Insert(im::kBackupObjects, row);
  }

  using Outcome = cmdtest::Outcome;
  Outcome Command(const std::string& text) { return cmdtest::RunCommand(text); }

  unsigned char date_[PACKED_DATE_LENGTH];
  std::string unicodeName_;
  std::vector<std::string> names_;
};

TEST_F(InventoryViews, SelectReadsFileSpacesAndObjects) {
  // Of these four rows three have to show a null deactivate_date: 1001 and 1004, which have none,
  // and 1002, whose date is all zeros. Type 9 of object 1003 has to read UNKNOWN.
  Backup(11, 1, 1, 2, "active.txt", 1001, false, false);
  Backup(11, 1, 2, 11, "base.img", 1002, true, true);  // marked for expiration
  Backup(11, 1, 2, 9, "odd", 1003, true, false);
  Backup(12, 1, 1, 1, "dir", 1004, false, false);
  std::vector<ColumnVector> archive(15);
  archive[0] = Int32(11);
  archive[1] = Int32(1);
  archive[2] = Int8(2);
  archive[3] = Str("/home/");
  archive[4] = Str("kept.txt");
  archive[5] = Int32(1);
  archive[6] = Int64(0, 2001);
  archive[7] = admtest::Bytes(date_, PACKED_DATE_LENGTH);
  archive[10] = Str("Yearly");
  archive[11] = Int32(15);
  Insert(im::kArchiveObjects, archive);
  std::vector<ColumnVector> set(15);
  set[0] = Int32(11);
  // A backup set lies in the same table as the archived files, here with this file space number
  // and type 6. It has to appear in BACKUPSETS and not in ARCHIVES, whose count stays 1.
  set[1] = Int32(0x3FFFFFFF);
  set[2] = Int8(6);
  set[3] = Str("SET1");
  set[4] = Str("/home");
  set[5] = Int32(1);
  set[6] = Int64(0, 3001);
  set[7] = admtest::Bytes(date_, PACKED_DATE_LENGTH);
  set[13] = Int32(10000);
  Insert(im::kArchiveObjects, set);
  // The set's volume in the volume history gives its device class.
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
    ASSERT_EQ(icAddObjectSetVolume(t, "SETVOL1", "SETCLASS", 3001, 0, 1, "GENERATE BACKUPSET", kInstallDate), 0);
  }));
  static const unsigned char kExt[2] = {0x0A, 0xFF};
  for (int fs : {1, 3}) {  // fs 3 is the Unicode file space
    std::vector<ColumnVector> sm(12);
    sm[0] = Int32(11);
    sm[1] = Int32(fs);
    sm[2] = Int8(1);
    sm[3] = admtest::Bytes(kExt, sizeof kExt);
    // The ids become 4001 and 4003, so a query on objid 4001 finds one row while one on the shared
    // extobjid 0AFF finds both.
    sm[4] = Int64(0, static_cast<uint32_t>(4000 + fs));
    sm[5] = admtest::Bytes(date_, PACKED_DATE_LENGTH);
    sm[8] = Str("alias");
    sm[9] = Int32(15);
    Insert(im::kSpaceManObjects, sm);
  }

  // The counts follow from the fixture's rows: four of the five file spaces have no Unicode tag,
  // hence 4 for unicode_filespace = 'NO', and of ALPHA's names only /zero and the tagged one sort
  // after /nullocc, hence 2.
  struct Case {
    const char* statement;
    int rc;
    const char* rows;  // as cmdtest::SelectRows gives them
  } cases[] = {
      {"select capacity, pct_util from filespaces where filespace_name = '/home'", RC_OK, "1024.0 50.0"},
      {"select count(*) from filespaces where filespace_name = '/home' and pct_util = 50", RC_OK, "1"},
      {"select count(*) from filespaces where filespace_name = '/zero' and pct_util = 0", RC_OK, "1"},
      {"select count(*) from filespaces where pct_util is null and filespace_name = '/nullocc'", RC_OK, "1"},
      {"select count(*) from filespaces where unicode_filespace = 'YES' and filespace_hexname like 'c3a974c3a9%' "
       "and filespace_id = 3",
       RC_OK, "1"},
      {"select count(*) from filespaces where unicode_filespace = 'NO' and filespace_hexname is null", RC_OK, "4"},
      // Not inclusive: the walk starts at the next node in byte order.
      {"select node_name, filespace_name from filespaces where node_name > 'ALPHA'", RC_OK, "BRAVO /data"},
      {"select count(*) from filespaces where node_name > 'ALPHA'", RC_OK, "1"},
      {"select count(*) from filespaces where node_name = 'ALPHA' and filespace_name > '/nullocc'", RC_OK, "2"},
      {"select count(*) from filespaces where node_name = 'CHARLIE'", RC_OK, "0"},
      {"select count(*) from backups where deactivate_date is null", RC_OK, "3"},
      {"select count(*) from backups where state = 'ACTIVE_VERSION' and type = 'FILE' and owner is null and "
       "class_name = 'STANDARD' and object_id = 1001",
       RC_OK, "1"},
      {"select count(*) from backups where type = 'IMAGE BASE' and deactivate_date is null", RC_OK, "1"},
      {"select count(*) from backups where type = 'UNKNOWN' and deactivate_date is not null", RC_OK, "1"},
      {"select node_name from backups where node_name = 'BRAVO' and type = 'DIR'", RC_OK, "BRAVO"},
      {"select count(*) from backups where node_name = 'ALPHA' and filespace_name = '/home' and hl_name = '/home/'",
       RC_OK, "3"},
      {"select count(*) from archives where owner is null and description = 'Yearly' and type = 'FILE'", RC_OK, "1"},
      {"select count(*) from archives", RC_OK, "1"},
      {"select extobjid, objid from spacemgfiles where objid = 4001", RC_OK, "0AFF 4001"},
      // The Unicode file space's files are listed too.
      {"select count(*) from spacemgfiles where extobjid = '0AFF' and file_name = 'alias'", RC_OK, "2"},
      {"select node_name, retention from backupsets", RC_OK, "ALPHA NOLIMIT"},
      {"select devclass from backupsets", RC_OK, "SETCLASS"},
  };
  for (const Case& c : cases) {
    Outcome o = Command(c.statement);
    EXPECT_EQ(o.rc, c.rc) << c.statement << "\n" << o.text;
    if (c.rc == RC_OK) {
      EXPECT_EQ(cmdtest::SelectRows(o.text), c.rows) << c.statement << "\n" << o.text;
    }
  }
}

// The views test a leading text condition of the WHERE clause on the stored
// texts before building the row: random conditions on names, owners and
// descriptions (empty, blank-ended, Unicode, past the column's width) give
// the rows that the engine alone gives (OPTIMIZE(1): no conditions taken).
TEST_F(InventoryViews, StoredTextConditionsGiveTheEnginesRows) {
  // The fixed seed repeats the same rows and statements on each run, so a failure can be
  // reproduced. An added or removed pick call shifts what comes after it.
  std::mt19937 random(20261229);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  // A deque, unlike a vector, does not move its elements on push_back. One row points at several
  // of these texts at once, and a short string's characters can move with the string.
  std::deque<std::string> texts;  // kept alive, in place, until the rows are written
  // Makes 0 to `most` characters from a, b, blank and slash, so short texts often coincide and
  // comparisons meet equal values. About one in 12 gets the Unicode tag, and one in 20 is
  // replaced, tag and all, by 70 letters a.
  auto text = [&](size_t most) {
    std::string s;
    for (int n = pick(static_cast<int>(most) + 1); n > 0; --n) s += "ab /"[pick(4)];
    if (pick(12) == 0) s += std::string(reinterpret_cast<const char*>(UnicodeTag), UNICODE_TAG_LENGTH);
    if (pick(20) == 0) s = std::string(70, 'a');  // wider than every column but the names
    texts.push_back(s);
    return admtest::Bytes(texts.back().data(), texts.back().size());
  };
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
    TableHandle* backups = nullptr;
    TableHandle* archives = nullptr;
    ASSERT_EQ(tbOpen(t, im::kBackupObjects, &backups), 0);
    ASSERT_EQ(tbOpen(t, im::kArchiveObjects, &archives), 0);
    for (uint32_t id = 1; id <= 400; ++id) {
      std::vector<ColumnVector> row(19);
      row[0] = Int32(id % 3 == 0 ? 12 : 11);
      row[1] = Int32(1);
      row[2] = Int8(1);
      row[3] = Int8(1);
      row[4] = text(3);
      row[5] = text(4);
      row[6] = Int32(1);
      row[7] = Int64(0, id);
      row[8] = admtest::Bytes(date_, PACKED_DATE_LENGTH);
      row[11] = text(3);
      row[12] = Int32(15);
      ASSERT_EQ(tbInsert(backups, row.data()), 0);
      std::vector<ColumnVector> archive(15);
      archive[0] = Int32(11);
      archive[1] = Int32(1);
      archive[2] = Int8(1);
      archive[3] = text(3);
      archive[4] = text(4);
      archive[5] = Int32(1);
      archive[6] = Int64(0, 10000 + id);
      archive[7] = admtest::Bytes(date_, PACKED_DATE_LENGTH);
      archive[9] = text(3);
      archive[10] = text(3);
      archive[11] = Int32(15);
      ASSERT_EQ(tbInsert(archives, archive.data()), 0);
    }
  }));
  SqlDatabase* db = admSQLGetDbPointer();
  ASSERT_NE(db, nullptr);
  // Runs one statement and gives its rows as text, in the order fetched. Errors become rows
  // starting with ERR, so a statement that fails does not compare equal to one that finds nothing.
  auto run = [&](const std::string& statement) {
    std::vector<std::string> rows;
    SqlStatusArea status{};
    SqlQuery* query =
        sqlQuery_Create(db, "ORVA", statement.data(), static_cast<int>(statement.size()), 0, &status, 0);
    if (query == nullptr) return std::vector<std::string>{"ERR " + std::to_string(status.code)};
    EXPECT_TRUE(InTransaction([&](tmTxnDesc* t) {
      if (sqlQuery_Open(query, t, GcDate{2025, 1, 1}, GcTime{}, 0, "ADMIN") != 0) return;
      char value[200];
      while (sqlQuery_Fetch(query) == 0) {
        std::string row;
        for (int c = 0; c < sqlQuery_GetDegree(query); ++c) {
          SqlValue* v = sqlQuery_GetColumnValue(query, c);
          v->vector->ToChar(v, value, sizeof value);
          // The random characters include blanks but no | sign, so a blank at the end of one
          // column stays distinct from a blank at the start of the next.
          row += (c ? "|" : "") + (v->nullFlag ? std::string("NULL") : std::string(value));
        }
        rows.push_back(row);
      }
      sqlQuery_Close(query);
    }));
    // The status given at creation is read after the last fetch; SQL_NO_MORE_ROWS is the normal
    // end.
    if (status.code != SQL_NO_MORE_ROWS) rows.push_back("ERR " + std::to_string(status.code));
    sqlQuery_Destroy(query);
    return rows;
  };
  struct View {
    const char* table;
    std::vector<const char*> texts;  // its columns that show stored texts
    const char* select;
  } views[] = {
      {"BACKUPS", {"HL_NAME", "LL_NAME", "OWNER"}, "NODE_NAME, OBJECT_ID, HL_NAME, LL_NAME, OWNER"},
      {"ARCHIVES", {"HL_NAME", "LL_NAME", "OWNER", "DESCRIPTION"}, "OBJECT_ID, LL_NAME, OWNER, DESCRIPTION"},
  };
  static const char* kOps[] = {"=", "<>", "<", ">", "<=", ">="};
  int nonEmpty = 0;
  for (int i = 0; i < 160; ++i) {
    const View& view = views[i % 2];
    std::string where;
    for (int n = 1 + pick(2); n > 0; --n) {
      std::string literal;
      // The literal uses the same four characters as the stored texts, so it never holds a quote
      // that would end it early.
      for (int k = pick(5); k > 0; --k) literal += "ab /"[pick(4)];
      const char* column = view.texts[static_cast<size_t>(pick(static_cast<int>(view.texts.size())))];
      if (!where.empty()) where += " AND ";
      where += pick(4) == 0 ? "'" + literal + "' " + kOps[pick(6)] + " " + column
                            : std::string(column) + " " + kOps[pick(6)] + " '" + literal + "'";
    }
    const std::string statement = pick(3) == 0
                                      ? std::string("SELECT COUNT(*) FROM ") + view.table + " WHERE " + where
                                      : std::string("SELECT ") + view.select + " FROM " + view.table + " WHERE " + where;
    const std::vector<std::string> reference = run(statement + " OPTIMIZE(1)");
    // The vectors compare element by element, so testing conditions early must keep the order of
    // the rows as well as their set.
    EXPECT_EQ(run(statement), reference) << statement;
    // A COUNT(*) result or a lone ERR row has size 1 and is not counted. Over 40 of the 160
    // statements must list two rows or more, so the test cannot pass on empty results alone.
    if (reference.size() > 1) ++nonEmpty;
  }
  EXPECT_GT(nonEmpty, 40);
}

}  // namespace
