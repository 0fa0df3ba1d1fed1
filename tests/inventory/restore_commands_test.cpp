// Restartable restores shown and ended in the server role: QUERY RESTORE and
// CANCEL RESTORE through the command processor, SELECT from RESTORES, and a
// client's query and cancel of its own restores, on restore rows written
// into the catalogue of a database in a temporary directory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "contract/adm.h"
#include "command/adm_sql.h"
#include "identity/ident.h"
#include "inventory/im_restore.h"
#include "inventory/im_restqry.h"
#include "inventory/im_xi.h"
#include "tests/command/command_output.h"
#include "tests/inventory/backup_fixture.h"

namespace {

using cmdtest::Outcome;

// Restore() writes one session row and its list rows under a shared timestamp. The tests then run
// command text or call the inventory functions directly, and judge the result by return code,
// output text and the rows left in both tables. SetUp gives nodes 5 and 6 the names ALPHA and
// BRAVO that the commands filter on, and fixes the time from which Restore() counts back. The
// timestamp Restore() returns is needed again when a client cancels, because a session number
// alone does not identify a restore there. The word test at the end needs no catalogue.
class RestoreCommands : public imtest::BackupCatalogue {
 protected:
  void SetUp() override {
    BackupCatalogue::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so without this check the
    // seeding would go on against a half-built catalogue.
    if (HasFatalFailure()) return;
    Catalogue(5, 5, 3);
    ASSERT_EQ(AdmInitSQL(), 0);
    ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, "Nodes", &h), 0);
      for (auto [name, id] : {std::pair<const char*, int>{"ALPHA", 5}, {"BRAVO", 6}}) {
        std::vector<ColumnVector> node(ADM_NODE_COLUMNS);
        node[0] = tbStringColumn(name);
        node[1] = tbInt32Column(id);
        ASSERT_EQ(tbInsert(h, node.data()), 0);
      }
      ASSERT_EQ(imAddNodeId(t, 6), 0);
      ASSERT_EQ(imAddFs(t, 6, "/data", 5, "EXT", 3, nullptr, 0, '/', 0, 0, 0, 0, 0), 0);
    }));
    // Read once, so that the ages of all rows in a test are measured from the same moment.
    LocalDate(&now_);
  }

  // A "Restore.Sessions" row of node `node` (file space 1) begun `minutes`
  // ago, with `listed` rows in "Restore.Objects".
  PackedDate Restore(int32_t node, int32_t fs, int32_t sessNum, int minutes, int sinkCount, int sourceActive,
                     const char* owner = "ann", int listed = 3) {
    // The counter adds one second per call, so restores of the same age still get distinct
    // timestamps: three calls with 20 minutes lie 1200, 1201 and 1202 seconds back. The few extra
    // seconds do not change the minutes shown, as 2403 seconds are still 40 minutes.
    PackedDate ts = DecrSecs(now_, minutes * 60 + static_cast<int>(restores_++));
    EXPECT_TRUE(InTransaction([&](tmTxnDesc* t) {
      TableHandle *s = nullptr, *o = nullptr;
      ASSERT_EQ(tbOpen(t, "Restore.Sessions", &s), 0);
      ASSERT_EQ(tbOpen(t, "Restore.Objects", &o), 0);
      ColumnVector row[RS_COLUMNS]{};
      unsigned char tsBytes[6];
      std::string hl = "/home/";
      std::string ll = std::string(1, '\x18') + ".txt";
      row[RS_NODE_ID] = tbInt32Column(node);
      row[RS_FS_ID] = tbInt32Column(fs);
      row[RS_OWNER] = tbStringColumn(owner);
      row[RS_HL_PATTERN] = tbBytesColumn(hl.data(), hl.size());
      row[RS_LL_PATTERN] = tbBytesColumn(ll.data(), ll.size());
      row[RS_SESS_NODE_ID] = tbInt32Column(node);
      row[RS_SESS_OWNER] = tbStringColumn(owner);
      row[RS_SESS_NUM] = tbInt32Column(sessNum);
      im::Date(row[RS_RESTORE_TS], tsBytes, ts);
      im::Int8(row[RS_SOURCE_ACTIVE], static_cast<uint8_t>(sourceActive));
      im::Int8(row[RS_SINK_COUNT], static_cast<uint8_t>(sinkCount));
      ASSERT_EQ(tbInsert(s, row), 0);
      // The list rows carry the session row's timestamp, which ties them to their restore.
      // Sequence and volume numbers both run from 1, so the default gives three rows per restore.
      for (int i = 1; i <= listed; ++i) {
        ColumnVector r[RO_COLUMNS]{};
        unsigned char b[6];
        im::Date(r[RO_RESTORE_TS], b, ts);
        r[RO_SEQ_NUM] = tbInt32Column(i);
        r[RO_VOL_ID] = tbInt32Column(i);
        ASSERT_EQ(tbInsert(o, r), 0);
      }
    }));
    return ts;
  }
  static int Rows(const char* table) { return Count(table); }
  static Outcome Command(const std::string& text) { return cmdtest::RunCommand(text); }

  PackedDate now_{};
  uint32_t restores_ = 0;
};

TEST_F(RestoreCommands, QueryRestoreShowsStatesAndFilters) {
  Outcome none = Command("query restore");
  EXPECT_EQ(none.rc, RC_NOTFOUND) << none.text;
  EXPECT_NE(none.text.find("BQX2034E"), std::string::npos) << none.text;

  Restore(5, 1, 3, 10, 1, 0);   // running
  Restore(5, 2, -1, 20, 0, 0);  // restartable
  Restore(5, 3, 0, 30, 0, 0);   // number 0: still shown as active
  Restore(6, 1, -2, 40, 0, 0);  // restartable, node BRAVO

  // Keyword and value are both abbreviated here, which the command has to accept.
  Outcome all = Command("query restore f=d");
  ASSERT_EQ(all.rc, RC_OK) << all.text;
  std::string rows = cmdtest::SelectRows(all.text);
  // Each row is looked up on its own, so the order of the rows does not matter. Session 0 has the
  // same sink count as the restartable rows and still shows as Active, so it is the negative
  // number that marks a restore as restartable.
  for (const char* want : {"3 Active 10 ALPHA /fs1 1 /home/*.txt", "-1 Restartable 20 ALPHA /fs2 2 /home/*.txt",
                           "0 Active 30 ALPHA /fs3 3 /home/*.txt"})
    EXPECT_NE(rows.find(want), std::string::npos) << want << "\n" << all.text;
  EXPECT_NE(rows.find("-2 Restartable 40 BRAVO"), std::string::npos) << all.text;

  // Node names match in either case and may hold a wildcard. With nametype=fsid the second word
  // must be a number, so both "x" and a missing word are refused. The last command has a node name
  // of 65 characters, which gets a message of its own.
  struct Case {
    const char* command;
    int rc;
    int rowsShown;     // value lines of a standard table
    const char* text;  // in the output
  } cases[] = {
      {"query restore bravo", RC_OK, 1, "-2"},
      {"query restore al*", RC_OK, 3, "ALPHA"},
      {"query restore alpha /fs2", RC_OK, 1, "-1"},
      {"query restore alpha 3 nametype=fsid", RC_OK, 1, "/fs3"},
      {"query restore * /data", RC_OK, 1, "BRAVO"},
      {"query restore alpha /data", RC_NOTFOUND, 0, "BQX2034E"},
      {"query restore alpha nametype=fsid", RC_SYNTAX, 0, "BQX2020E"},
      {"query restore alpha x nametype=fsid", RC_SYNTAX, 0, "BQX2020E"},
      {"query restore a b c", RC_SYNTAX, 0, "BQX2023E"},
      {"query restore format=wide", RC_SYNTAX, 0, "BQX2020E"},
      {"query restore colour=blue", RC_SYNTAX, 0, "BQX2020E"},
      {"query restore ABCDEFGHIJABCDEFGHIJABCDEFGHIJABCDEFGHIJABCDEFGHIJABCDEFGHIJABCDE", RC_SYNTAX, 0, "BQX2143E"},
  };
  for (const Case& c : cases) {
    Outcome o = Command(c.command);
    EXPECT_EQ(o.rc, c.rc) << c.command << "\n" << o.text;
    EXPECT_NE(o.text.find(c.text), std::string::npos) << c.command << "\n" << o.text;
    if (c.rc == RC_OK) {
      std::string shown = cmdtest::SelectRows(o.text);
      // SelectRows puts a semicolon between rows, so three rows hold two of them and count as 3.
      // Empty output would also count as 1, which is why the text is checked as well.
      EXPECT_EQ(static_cast<int>(std::count(shown.begin(), shown.end(), ';')) + 1, c.rowsShown) << o.text;
    }
  }

  Outcome sql = Command(
      "select session, restore_state, restore_minutes, node_name, filespace_name, filespec, filespace_id "
      "from restores where node_name = 'BRAVO'");
  ASSERT_EQ(sql.rc, RC_OK) << sql.text;
  // Comparing the whole string also proves that the WHERE clause let just one row through.
  EXPECT_EQ(cmdtest::SelectRows(sql.text), "-2 Restartable 40 BRAVO /data /home/*.txt 1") << sql.text;
  Outcome count = Command("select count(*) from restores where restore_state = 'Active'");
  ASSERT_EQ(count.rc, RC_OK) << count.text;
  // Sessions 3 and 0.
  EXPECT_EQ(cmdtest::SelectRows(count.text), "2") << count.text;
}

TEST_F(RestoreCommands, CancelRestoreDeletesTheRestoreAndItsList) {
  Restore(5, 1, -1, 20, 0, 0);
  Restore(5, 2, -2, 20, 0, 0);
  Restore(6, 1, -3, 20, 0, 0);
  // Three restores with three list rows each.
  ASSERT_EQ(Rows("Restore.Objects"), 9);
  // All but the last are refused as syntax. Number 0 is refused too, although a row may hold it,
  // while -9 is well formed and merely matches no restore.
  struct Case {
    const char* command;
    int rc;
    const char* text;
  } syntax[] = {
      {"cancel restore", RC_SYNTAX, "BQX2022E"},
      {"cancel restore 0", RC_SYNTAX, "BQX2020E"},
      {"cancel restore x1", RC_SYNTAX, "BQX2020E"},
      {"cancel restore 1 2", RC_SYNTAX, "BQX2023E"},
      {"cancel restore all wait=yes", RC_SYNTAX, "BQX2020E"},
      {"cancel restore -9", RC_NOTFOUND, "BQX0491E"},
  };
  for (const Case& c : syntax) {
    Outcome o = Command(c.command);
    EXPECT_EQ(o.rc, c.rc) << c.command << "\n" << o.text;
    EXPECT_NE(o.text.find(c.text), std::string::npos) << c.command << "\n" << o.text;
  }
  // A refused command must delete nothing, not even the one that says "all" before its bad option.
  EXPECT_EQ(Rows("Restore.Sessions"), 3);

  Outcome one = Command("cancel restore -2");
  ASSERT_EQ(one.rc, RC_OK) << one.text;
  EXPECT_NE(one.text.find("BQX0493I"), std::string::npos) << one.text;
  EXPECT_EQ(Rows("Restore.Sessions"), 2);
  // Only the three list rows of restore -2 went, so the delete follows that restore's timestamp
  // and not the node.
  EXPECT_EQ(Rows("Restore.Objects"), 6);

  // "al" is accepted for "all", and it reaches the restores of both nodes.
  Outcome all = Command("cancel restore al");
  ASSERT_EQ(all.rc, RC_OK) << all.text;
  EXPECT_EQ(Rows("Restore.Sessions"), 0);
  EXPECT_EQ(Rows("Restore.Objects"), 0);
}

TEST_F(RestoreCommands, AClientQueriesAndCancelsOnlyItsOwnRestores) {
  // The three rows differ in node or owner: -1 and -2 share node and file space but not the owner,
  // -1 and -3 share the owner but not the node.
  PackedDate alpha = Restore(5, 1, -1, 20, 0, 0, "ann");
  Restore(5, 1, -2, 20, 0, 0, "bob");
  PackedDate bravo = Restore(6, 1, -3, 20, 0, 0, "ann");

  std::vector<int32_t> seen;
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
    RestoreQuery q{};
    q.nodeId = 5;
    q.ownerPattern = "ann";
    q.ownerPatternLength = 3;
    ASSERT_EQ(imOpenRestoreQuery(t, &q), 0);
    // Any nonzero result ends the loop; the query is then closed inside the same transaction that
    // opened it.
    while (imGetNextRestore(&q) == 0) {
      seen.push_back(q.sessNum);
      // The owner is read by its length, without relying on a terminator.
      EXPECT_EQ(std::string(q.owner, static_cast<size_t>(q.ownerLength)), "ann");
      EXPECT_EQ(CmpDate(q.restoreTs, alpha), 0);
    }
    EXPECT_EQ(imCloseRestoreQuery(&q), 0);
  }));
  // Bob's -2 is held back by the owner pattern and Ann's -3 by the node.
  EXPECT_EQ(seen, (std::vector<int32_t>{-1}));

  struct Case {
    int32_t sessNum;
    PackedDate ts;
    int32_t node;
    const char* owner;
    int want;
  } cases[] = {
      {-3, bravo, 5, nullptr, 8},  // another node's restore
      {-1, bravo, 5, nullptr, 8},  // the right number, another restoreTs
      {-2, alpha, 5, "ann", 8},    // another owner of the node
      {-7, alpha, 5, nullptr, 8},  // no such number
  };
  for (const Case& c : cases) {
    // Starts at a value no case expects, so a cancel that never ran cannot pass.
    int rc = -1;
    ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
      // A null owner goes with length 0; otherwise the length is 3, which fits only a three-letter
      // name such as "ann".
      rc = imCancelRestoreVerb(t, c.sessNum, c.ts, c.node, c.owner, c.owner != nullptr ? 3 : 0);
    }));
    EXPECT_EQ(rc, c.want) << c.sessNum;
  }
  // All the mismatches gave the same result, and none of them may have touched a row.
  EXPECT_EQ(Rows("Restore.Sessions"), 3);
  EXPECT_EQ(Rows("Restore.Objects"), 9);
  int rc = -1;
  // Number, timestamp, node and owner now all agree with the first restore, so its session row and
  // three list rows go.
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) { rc = imCancelRestoreVerb(t, -1, alpha, 5, "ann", 3); }));
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(Rows("Restore.Sessions"), 2);
  EXPECT_EQ(Rows("Restore.Objects"), 6);
}

// One leading minus is allowed but no plus, and an empty string is not a number. A lone minus is
// accepted, so a result of 1 does not promise a digit.
TEST(RestoreCommandWords, IsIntStr) {
  struct Case {
    const char* text;
    int want;
  } cases[] = {{"12", 1}, {"-3", 1}, {"-", 1}, {"", 0}, {"1a", 0}, {"+1", 0}, {"--1", 0}};
  for (const Case& c : cases) EXPECT_EQ(IsIntStr(c.text), c.want) << c.text;
}

}  // namespace
