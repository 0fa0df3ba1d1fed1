// The interface definitions of the web pages in the server role, on a
// database formatted in a temporary directory with the SQL catalogue built:
// the definition commands as tables of cases with their rows, the readers
// with the authority filter and the name rules, the panel SQL and its
// substitution, the start-up widening of older tables and the audit.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "command/adm_sql.h"
#include "tests/support/command_fixture.h"
#include "web/id.h"
#include "web/id_int.h"

namespace {

using localdb::Int32;
using localdb::Str;

// SetUp brings up the command environment, Load feeds it definitions that must succeed, and Rows
// reads a stored table back. A test can so compare what a command answered with what it really
// wrote.
class IdDefinitions : public zoztest::CommandFixture {
 protected:
  // The definition tables are installed in a transaction of their own before the SQL side and the
  // interface are started on them. A fatal failure inside SetUpCommands returns only from that
  // function, so HasFatalFailure has to stop the remaining steps here.
  void SetUp() override {
    SetUpCommands(true);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(InTransaction([](tmTxnDesc* t) { ASSERT_EQ(idInstall(t), 0); }));
    ASSERT_EQ(AdmInitSQL(), 0);
    ASSERT_EQ(idInit(), 0);
    AddUnprivilegedAdmin();
  }
  void TearDown() override {
    // The idsetquietmode command leaves its flag set in this record, so it is cleared here to keep
    // confirmations on for a later test in the same process. GoogleTest runs TearDown even when
    // SetUp stopped early, hence the null check.
    idVarsRecord* vars = idGetVars();
    if (vars != nullptr) vars->quiet = 0;
    StopCommands();
    AdmDbFixture::TearDown();
  }
  // The rows of a definition table as texts "c0|c1|..." (null columns empty).
  static std::vector<std::string> Rows(const char* table, int columns) {
    std::vector<std::string> out;
    InTransaction([&](tmTxnDesc* t) {
      std::vector<tb::CopiedRow> rows;
      // A failed assertion leaves only the lambda: the failure is recorded, but Rows still
      // returns, with an empty vector. A caller that expects no rows would then match, and only
      // the recorded failure gives the problem away.
      ASSERT_EQ(IdScanRows(t, table, &rows), 0);
      for (const tb::CopiedRow& r : rows) {
        std::string line;
        for (int c = 0; c < columns; ++c) {
          // The separator is written before the null check, so a null column keeps its place:
          // "MAIN|5||" is four columns with nothing in the last two. A null and an empty string
          // look the same in this form.
          if (c > 0) line += "|";
          if (r.Null(c)) continue;
          line += r.cols[static_cast<size_t>(c)].type == TB_COL_STRING ? r.Text(c) : std::to_string(r.Int(c));
        }
        out.push_back(line);
      }
    });
    return out;
  }
  void Load(const std::vector<std::string>& commands) {
    for (const std::string& c : commands) {
      schedtest::Outcome out = Run(c);
      // The command and its output are added to the message because the loop stops at the first
      // refused command. The assertion returns from Load only, so the calling test carries on.
      ASSERT_EQ(out.rc, RC_OK) << c << "\n" << out.text;
    }
  }
};

// The cases run in order on one database and build on each other. "ddefine group main" answers 4
// only because the case before it created MAIN by default, and the second REG is refused only
// because the first was stored. Inserting or moving a case can change the results of those after
// it.
TEST_F(IdDefinitions, DefineCommandsCheckEachCommandBeforeWriting) {
  RunCases({
      {"ddefine group", 3, "One or more parameters are missing"},
      {"ddefine group title=0", 3, "DDEFINE GROUP: Invalid TITLE value: 0."},
      {"ddefine group title=5", 0, "Group MAIN with title"},
      {"ddefine group main title=5", 4, "Group MAIN already Exists."},
      {"ddefine group g1 title=5 icon=a.gif help=x y=1", 3, "Extra parameter"},
      {"ddefine group g1 title=5 colour=red", 3, "Invalid parameter - COLOUR"},
      {"ddefine groupmember member=g1", 3, "Member type was not specified."},
      {"ddefine groupmember type=group", 3, "Member name was not specified."},
      {"ddefine groupmember member=g1 type=group", 0, "WARNING - Group G1 does not exist."},
      {"ddefine class nodes", 3, "One or more parameters are missing"},
      {"ddefine class nodes title=5 table=nodes", 3, "Key Column(s) not Specified."},
      {"ddefine class nodes title=5 table=nodes keycolumn=node_name", 0, "Class NODES  with title"},
      {"ddefine class c1 title=5 table=nosuchtable keycolumn=a", 3, "Table name NOSUCHTABLE is not valid."},
      {"ddefine class c1 title=5 table=\"X' OR '1'='1\" keycolumn=a", 3, "is not valid."},
      {"ddefine class c1 title=5 table=nodes; keycolumn=node_name", 3, "is not valid."},
      {"ddefine class c1 title=5 table=abcdefghijklmnopqrs keycolumn=a", 3, "is not valid."},
      {"ddefine class c1 title=5 table=nodes keycolumn=\"node_name') OR ('1'='1\"", 3,
       "One or more Key columns are not valid."},
      {"ddefine class c1 title=5 table=nodes keycolumn=1,2x", 3, "One or more Key columns are not valid."},
      {"ddefine class c1 title=5 table=nodes keycolumn=node_name parentclasses=a", 3,
       "Parent columns MUST be specified"},
      {"ddefine class c1 title=5", 3, "When the TABLE parameter is not specified, you must specify"},
      {"ddefine class c1 title=5 table=$none openaction=x keycolumn=a", 3,
       "the KEYCOLUMN parameter cannot be used."},
      {"ddefine class c1 title=5 openaction=x singleobject=yes", 3, "SINGLEOBJECT or SINGLEOPERATION cannot"},
      {"ddefine class status title=5 singleobject=yes singleoperation=yes", 0, "Class STATUS  with title"},
      {"ddefine operation nodes reg", 3, "Title Not Specified."},
      {"ddefine operation nodes reg title=5 authority=system,policy", 0, "operation REG  with title"},
      {"ddefine operation nodes reg title=5", 3, "Class NODES operation REG already exists."},
      {"ddefine operation nosuch reg title=5", 3, "Class NOSUCH does not exist."},
      {"ddefine operation nodes del title=5 authority=general type=classop", 0, nullptr},
      {"ddefine operation nodes bad title=5 authority=nobody", 3, "Invalid AUTHORITY value: NOBODY."},
      {"ddefine operation status one title=5", 3, "TYPE=CLASSOP is required"},
      {"ddefine operation status one title=5 type=classop", 0, nullptr},
      {"ddefine operation status two title=5 type=classop", 3, "is a single-operation class"},
      {"ddefine parm nodes reg name=n type=input", 3, "Parameter length is required for input types."},
      {"ddefine parm nodes reg name=n type=input length=10 value=abc", 0, "parm N created."},
      {"ddefine parm nodes reg name=p type=literal value=\"PRESERVE(Mixed Case)\"", 0, nullptr},
      {"ddefine parm nodes reg name=l type=literal title=5", 3, "Title messages are not valid"},
      {"ddefine parm nodes nosuch name=n type=input length=4", 3, "Class NODES operation NOSUCH does not exist."},
      {"ddefine task t1 title=5 class=nodes", 0, "Task T1 with title"},
      {"ddefine taskmember t1 member=reg", 0, "Member REG (type=op) added to task T1."},
      {"ddefine taskmember t1 member=nosuch", 0, "WARNING - operation NOSUCH does not exist for class NODES."},
      {"ddefine taskmember t1 member=t1 type=bogus", 3, "Invalid member type specified."},
      {"ddefine task t2 title=5 ddefine", 3, nullptr},
  });
  // G1 was refused twice above, for an extra and for an unknown parameter, and neither attempt
  // left a row. The group stored is the one whose name was left out and became MAIN.
  EXPECT_EQ(Rows(ID_GROUPS, 4), (std::vector<std::string>{"MAIN|5||"}));
  // A member that does not exist yet draws a warning, not a refusal, so G1 is stored although no
  // such group is defined. This lets definitions be loaded in any order.
  EXPECT_EQ(Rows(ID_GROUP_MEMBERS, 4), (std::vector<std::string>{"MAIN|0|G1|0"}));
  // The fourth column is 1 for REG, defined without a type, and 0 for type=classop. The last is
  // the authority: system,policy gives 3, while general and a missing authority both give 255.
  // Operations are numbered from 0 within their class, so ONE starts again at 0.
  EXPECT_EQ(Rows(ID_CLASS_OPS, 6),
            (std::vector<std::string>{"NODES|0|REG|1|5|3", "NODES|1|DEL|0|5|255", "STATUS|0|ONE|0|5|255"}));
  // An unquoted value is folded to upper case, so abc is stored as ABC. PRESERVE(...) keeps the
  // case of its text and is itself removed before the value is stored.
  EXPECT_EQ(Rows(ID_CLASS_OP_PARMS, 9),
            (std::vector<std::string>{"NODES|REG|0|N|1|ABC|10||0", "NODES|REG|1|P|0|Mixed Case|0||1"}));
  EXPECT_EQ(Rows(ID_TASK_MEMBERS, 4), (std::vector<std::string>{"T1|0|REG|0", "T1|1|NOSUCH|0"}));
}

// The cases with JOE as their fourth entry run under that administrator and must leave the tables
// untouched. The later calls name no administrator and are accepted.
TEST_F(IdDefinitions, OnlySystemAuthorityDefinesAndQuietModeDropsConfirmations) {
  RunCases({
      {"ddefine group title=5", 9, "not authorized", "JOE"},
      {"ddelete allobjects", 9, "not authorized", "JOE"},
      {"idsetquietmode", 9, "not authorized", "JOE"},
  });
  EXPECT_TRUE(Rows(ID_GROUPS, 2).empty());
  ASSERT_EQ(Run("idsetquietmode").rc, RC_OK);
  schedtest::Outcome out = Run("ddefine group title=5");
  EXPECT_EQ(out.rc, RC_OK);
  // Quiet mode takes away the confirmation text but not the return code, so a caller can still
  // tell success from failure.
  EXPECT_EQ(out.text.find("added"), std::string::npos) << out.text;
  ASSERT_EQ(Run("ddelete allobjects").rc, RC_OK);
  EXPECT_TRUE(Rows(ID_GROUPS, 2).empty());
  EXPECT_EQ(Run("ddelete allobjects").rc, RC_OK);  // empty tables
}

TEST_F(IdDefinitions, GroupMembersAndOperationsFollowNameRulesAndAuthority) {
  Load({"ddefine group title=5", "ddefine group sub title=5", "ddefine groupmember member=sub type=group",
        "ddefine groupmember member=x-$HIDE type=group", "ddefine groupmember member=sub_CM type=group",
        "ddefine groupmember member=sub_MS type=group", "ddefine group sub_MS title=5",
        "ddefine class c title=5 singleobject=yes singleoperation=yes"});
  // Operations by authority: the level each admits at, as (admin, object).
  struct Op {
    const char* name;
    int authority;
  };
  // The authority is a set of bits: 33 is 32 for one's own object plus 1 for system, so SELFSYS
  // can be reached in either way. The value 255 admits everyone in the cases below.
  const Op ops[] = {{"GEN", 255}, {"SYS", 1}, {"SELFSYS", 33}, {"SELF", 32}, {"OPER", 16}};
  InTransaction([&](tmTxnDesc* t) {
    // The rows are created directly because C is a single-operation class, for which the ddefine
    // operation command refuses a second operation. The index serves as the sequence number and so
    // fixes the order in which the query lists them.
    for (size_t i = 0; i < sizeof ops / sizeof ops[0]; ++i)
      ASSERT_EQ(IdClassCreateOp(t, nullptr, "C", ops[i].name, static_cast<int32_t>(i), 1, 5, ops[i].authority, "",
                                ""),
                0);
  });
  // JOE sees SELFSYS only when the object is JOE, and then at level 7 instead of the 1 that the
  // console gets. SYS and OPER stay hidden from him in both cases. A null administrator is treated
  // like the console.
  struct Case {
    const char* admin;
    const char* object;
    std::string expected;  // name:level ...
  } cases[] = {
      {"SERVER_CONSOLE", nullptr, "GEN:0 SYS:1 SELFSYS:1 SELF:0 OPER:5 "},
      {"JOE", nullptr, "GEN:0 SELF:0 "},
      {"JOE", "JOE", "GEN:0 SELFSYS:7 SELF:0 "},
      {nullptr, nullptr, "GEN:0 SYS:1 SELFSYS:1 SELF:0 OPER:5 "},
  };
  InTransaction([&](tmTxnDesc* t) {
    for (const Case& c : cases) {
      OpDescriptor* list = nullptr;
      ASSERT_EQ(idClassQueryOps(t, c.admin, "C", c.object, nullptr, &list), 0);
      std::string got;
      for (OpDescriptor* o = list; o != nullptr; o = o->next) got += std::string(o->name) + ":" +
                                                                     std::to_string(o->authorityLevel) + " ";
      // The query hands the list over to its caller, so the names are copied into a string before
      // the list is released.
      idClassFreeOpList(&list);
      EXPECT_EQ(got, c.expected) << (c.admin ? c.admin : "(none)") << " " << (c.object ? c.object : "");
    }
    idGroupMember* members = nullptr;
    ASSERT_EQ(idGroupQueryMembers(t, "", &members), 0);
    std::string names;
    for (idGroupMember* m = members; m != nullptr; m = m->next) names += std::string(m->name) + " ";
    FreeGroupMembers(members);
    EXPECT_EQ(names, "SUB SUB_MS ");  // not a configuration manager
    // Starting at -1 shows that the call itself wrote the 0 it reports for a group without
    // members.
    int32_t seq = -1;
    ASSERT_EQ(IdGroupHighestSeq(t, "NONE", &seq), 0);
    EXPECT_EQ(seq, 0);
  });
}

TEST_F(IdDefinitions, SubstitutionEntersValuesOnlyAsData) {
  char out[ID_SQL_SIZE];
  const char* parents[] = {"P1", nullptr};
  // A number after $OBJECTNAME picks one part of the comma-separated name: 2 gives B, and 7, past
  // the end, gives the last part C. Inside quotes an apostrophe is doubled. Outside quotes only a
  // number is entered, so -12.5 goes in while "1 OR 1=1" leaves the placeholder standing, as a
  // missing object or parent does.
  struct Case {
    const char* source;
    const char* object;
    const char* expected;
  } cases[] = {
      {"X='$OBJECTNAME2'", "A,B,C", "X='B'"},
      {"X='$OBJECTNAME7'", "A,B,C", "X='C'"},
      {"X='$OBJECTNAME'", "A,B,C", "X='A,B,C'"},
      {"X='$OBJECTNAME'", "O'BRIEN", "X='O''BRIEN'"},
      {"X=$OBJECTNAME", "1 OR 1=1", "X=$OBJECTNAME"},
      {"X=$OBJECTNAME", "-12.5", "X=-12.5"},
      {"X='$PARENT1' AND Y='$PARENT2'", nullptr, "X='P1' AND Y='$PARENT2'"},
      {"X=$OBJECTNAME", nullptr, "X=$OBJECTNAME"},
  };
  for (const Case& c : cases)
    EXPECT_STREQ(IdResolveObjects(c.source, c.object, const_cast<char**>(parents), out), c.expected) << c.source;

  InTransaction([&](tmTxnDesc* t) {
    slist rows = nullptr;
    ASSERT_EQ(IdExecSQL(t, "SELECT NODE_NAME, CAST(NULL AS INTEGER) FROM NODES", &rows), 0);
    EXPECT_EQ(rows, nullptr);  // no nodes
    // The result is one flat list of cell texts closed by a null pointer. One row of three columns
    // fills entries 0 to 2, which puts the end at entry 3. A null cell becomes the text <NULL>,
    // and the floating-point 1.5E0 gets two decimals.
    ASSERT_EQ(IdExecSQL(t, "SELECT ADMIN_NAME, CAST(NULL AS INTEGER), 1.5E0 FROM ADMINS WHERE ADMIN_NAME='JOE'",
                        &rows),
              0);
    ASSERT_NE(rows, nullptr);
    EXPECT_STREQ(rows[0], "JOE");
    EXPECT_STREQ(rows[1], "<NULL>");
    EXPECT_STREQ(rows[2], "1.50");
    EXPECT_EQ(rows[3], nullptr);
    PK_FREE(rows);
    EXPECT_EQ(IdExecSQL(t, "SELECT FROM", &rows), 2);
    char table[] = "syscat.tables";
    EXPECT_EQ(IdCheckTableName(t, table), 0);
    char nodes[] = "NODES";
    char column[] = "NODE_NAME";
    EXPECT_EQ(IdIsCharacterColumn(t, nodes, column), 1);
    // Key columns may be given by position instead of by name, so "1" and "2" are accepted for
    // NODES. A mixed form such as 2x is refused in the command cases above.
    const char* numbers[] = {"1", "2", nullptr};
    EXPECT_EQ(IdCheckTableColumns(t, nodes, const_cast<slist>(numbers)), 0);
  });
}

// SetUp has already run idInit on the full tables. This test replaces them with an older state and
// runs it again, as a start on an existing database would.
TEST_F(IdDefinitions, InitWidensAnOlderClassesTableAndCreatesTheTaskTables) {
  InTransaction([](tmTxnDesc* t) {
    for (const char* table : {ID_CLASSES, ID_TASKS, ID_TASK_MEMBERS}) ASSERT_EQ(tbDestroy(t, table), 0);
  });
  InTransaction([](tmTxnDesc* t) {
    ASSERT_EQ(tbCreate(t, ID_CLASSES, 17, 1, 0), 0);
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, ID_CLASSES, &h), 0);
    // Only the first three of the 17 columns are filled. The row must survive the widening to 19,
    // which the title of 5 read back below confirms.
    std::vector<ColumnVector> row(17);
    row[0] = Str("OLD");
    row[1] = admtest::Int8(0);
    row[2] = Int32(5);
    ASSERT_EQ(tbInsert(h, row.data()), 0);
  });
  ASSERT_EQ(idInit(), 0);
  InTransaction([](tmTxnDesc* t) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, ID_CLASSES, &h), 0);
    int columns = 0, keys = 0, parts = 0;
    ASSERT_EQ(tbGetAttr(h, &columns, &keys, &parts), 0);
    EXPECT_EQ(columns, 19);
    ClassDescriptor c;
    ASSERT_EQ(idClassQuery(t, "OLD", &c), 0);
    EXPECT_EQ(c.title, 5);
    EXPECT_EQ(tbOpen(t, ID_TASKS, &h), 0);
    EXPECT_EQ(tbOpen(t, ID_TASK_MEMBERS, &h), 0);
  });
}

TEST_F(IdDefinitions, AuditReportsPlantedFaultsAndPassesASoundSet) {
  // The class and the task are both members of MAIN, and the operation belongs to the task. With
  // these links in place the audit finds no orphan and no dangling member.
  Load({"ddefine group title=25004", "ddefine class nodes title=25004 table=nodes keycolumn=node_name",
        "ddefine groupmember member=nodes type=class", "ddefine operation nodes upd title=25004",
        "ddefine parm nodes upd name=n type=sellist value=\"SELECT NODE_NAME FROM NODES WHERE NODE_NAME='$OBJECTNAME'\"",
        "ddefine task t title=25004 class=nodes", "ddefine taskmember t member=upd",
        "ddefine groupmember member=t type=task"});
  int rc = -1;
  std::string console = dbtest::ConsoleDuring([&] { rc = Run("daudit").rc; });
  EXPECT_EQ(rc, RC_OK) << console;

  Load({"ddefine groupmember member=ghost type=class", "ddefine task lonely title=25004"});
  // This row goes straight into the table because ddefine class would refuse the unknown table
  // name. It has the 19 columns that idInit gives the table.
  InTransaction([](tmTxnDesc* t) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, ID_CLASSES, &h), 0);
    std::vector<ColumnVector> row(19);
    row[0] = Str("GONE");
    row[1] = admtest::Int8(0);
    row[2] = Int32(25004);
    row[3] = Str("NOSUCHTABLE");
    row[4] = Str("A");
    ASSERT_EQ(tbInsert(h, row.data()), 0);
  });
  console = dbtest::ConsoleDuring([&] { rc = Run("daudit").rc; });
  EXPECT_EQ(rc, RC_ERROR);
  // The three findings come from a single run, so the audit must go on after the first one.
  for (const char* finding : {"Group MAIN member GHOST (class)in the group Members Table does not exist.",
                              "Class GONE does not have a valid instance table name.",
                              "Task LONELY is an Orphan"})
    EXPECT_NE(console.find(finding), std::string::npos) << finding << "\n" << console;
}

// The definition file shipped with the program loads line by line and passes
// the audit.
TEST_F(IdDefinitions, TheShippedDefinitionFileLoadsAndPassesTheAudit) {
  std::ifstream file(std::string(ZOZ_SOURCE_DIR) + "/web/data/webdefs.mac");
  ASSERT_TRUE(file.good());
  std::vector<std::string> lines;
  // Blank lines and lines whose first character is a slash are skipped. A comment that starts
  // further in would be run as a command and fail the load.
  for (std::string line; std::getline(file, line);)
    if (!line.empty() && line[0] != '/') lines.push_back(line);
  // A file that was cut short could still load and pass, so a minimum number of lines is required
  // first. The class count below is exact and must be changed along with the file.
  ASSERT_GT(lines.size(), 50u);
  Load(lines);
  EXPECT_EQ(Rows(ID_CLASSES, 1).size(), 7u);
  int rc = -1;
  std::string console = dbtest::ConsoleDuring([&] { rc = Run("daudit").rc; });
  EXPECT_EQ(rc, RC_OK) << console;
}

}  // namespace
