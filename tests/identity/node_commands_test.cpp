// The node commands and QUERY NODE through the command processor on a real
// database: the administration's, policy's, inventory's and scheduler's
// tables as their installs make them, the console as a system
// administrator, every row read back through the table calls.
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "contract/adm.h"
#include "command/adm_sql.h"
#include "identity/ident.h"
#include "inventory/im.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/proc.h"
#include "kernel/tr.h"
#include "policy/pm.h"
#include "recovery/rvx.h"
#include "schedule/cs.h"
#include "tests/command/adm_db_fixture.h"
#include "tests/command/command_output.h"
#include "tests/kernel/out_test_support.h"
#include "tests/support/process.h"

namespace {

using admtest::Int16;
using localdb::Int32;
using localdb::Str;
using localdb::Text;

// Sends node and administrator commands as text through admCommand and checks them by return code,
// message number and the rows they leave behind. The fixture installs the tables and keeps the
// command descriptor, the SQL session and the list of open nodes, which TearDown releases. Run
// returns a command's result as an Outcome, ExpectCases works through tables of refused commands,
// and NodeColumn and ExtAttr read the stored values back. For macro output, MacroCommands rebuilds
// the command lines and Parsed gives them to the real parser, so tests compare what a replay would
// see.
struct Outcome {
  int rc = -1;
  std::string text;
};

// Tests share three pieces of state through this fixture: the descriptor, which each Run
// overwrites, the SQL session, which is null unless a test creates one, and the names of the nodes
// opened by OpenNode.
class NodeCommands : public admtest::AdmDbFixture {
 protected:
  void SetUp() override {
    AdmDbFixture::SetUp();
    // A fatal assertion in a called function ends that function alone, so SetUp has to look for
    // the failure itself after each step it builds on.
    if (HasFatalFailure()) return;
    StartCommands("JOE", 7);
    if (HasFatalFailure()) return;
    PackedDate date{126, 12, 1, 10, 0, 0};
    // The four installs run in one transaction. An ASSERT inside the lambda leaves the lambda, not
    // SetUp.
    ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
      ASSERT_EQ(pmInstall(t, date, 0), 0);
      ASSERT_EQ(imInstall(t, date), 0);
      ASSERT_EQ(csInstall(t, 0), 0);
      ASSERT_EQ(rvxInstall(t, 0), 0);
    }));
    // Started after the transaction that installed the policy tables has ended.
    ASSERT_EQ(pmInit(-1), 0);
  }
  void TearDown() override {
    // Open nodes and the SQL session go first, then the last command's leftovers, then policy and
    // inventory, and the database last, since the earlier steps may still need it. A test that
    // closes a node itself must clear opened_, or the node would be closed twice.
    for (const std::string& name : opened_) admCloseNode(name.c_str());
    if (sqlSession_ != nullptr) admDestroySQLSession(sqlSession_);
    admCleanupTxn(&command_);
    pmTerm();
    imTerm();
    AdmDbFixture::TearDown();
  }

  // With a nonzero `prompt`, a command that needs confirmation returns RC_PROMPTED and changes
  // nothing. With the default 0 it runs straight through.
  Outcome Run(const std::string& text, const char* admin = "SERVER_CONSOLE", int prompt = 0) {
    OutputStream* stream = outtest::Open(0, 1);
    command_ = admCmdDesc{};
    // Passed on for every command, though it is null except in the tests that use SELECT.
    command_.sqlSession = sqlSession_;
    command_.outputStream = stream;
    command_.commandText = text.c_str();
    command_.commandLength = static_cast<int32_t>(text.size());
    std::snprintf(command_.adminName, sizeof command_.adminName, "%s", admin);
    Outcome out;
    out.rc = admCommand(&command_, 0, 1, prompt, 0);
    outFlush(stream, 0, out.rc);
    out.text = cmdtest::ReadOutput(stream);
    outCloseStream(stream);
    // The descriptor lives on until TearDown hands it to admCleanupTxn, so it must not keep a
    // pointer to the stream that was just closed.
    command_.outputStream = nullptr;
    return out;
  }

  // For commands that prepare a test. The ASSERT returns from this helper and marks the test as
  // failed, but the test body goes on with its next line.
  void MustRun(const std::string& text) {
    Outcome out = Run(text);
    ASSERT_EQ(out.rc, RC_OK) << text << "\n" << out.text;
  }

  // A session opens the node (the sign-on's node open); TearDown closes it.
  void OpenNode(const char* name) {
    int32_t id = 0, aggregation = 0, keepMP = 0, maxMP = 0, delta = 0;
    char platform[ADM_PLATFORM_SIZE], password[ADM_PASSWORD_SIZE];
    int length = 0, expired = 0;
    NodeAttributes attrs{};
    PackedDate access{};
    HiLo64 size{};
    ASSERT_EQ(admOpenNode(name, "LINUX", &id, platform, password, &length, &expired, &attrs, &access, nullptr,
                          &aggregation, &size, &keepMP, &maxMP, &delta),
              0);
    // Reached only when the open succeeded, because the ASSERT above returns otherwise. TearDown
    // therefore closes just the nodes that were really opened.
    opened_.push_back(name);
  }

  // A column of the node's row: its integer, or -1000 when the row or the
  // column is missing; texts through `text`.
  static int32_t NodeColumn(const char* name, int column, std::string* text = nullptr) {
    std::vector<ColumnVector> row;
    std::vector<unsigned char> buffer;
    if (!Fetch("Nodes", {Str(name)}, ADM_NODE_COLUMNS, &row, &buffer)) return -1000;
    const ColumnVector& c = row[static_cast<size_t>(column)];
    // Filled before the integer is worked out, so for a text column the caller gets the text
    // although the result is -1000. When the fetch fails `text` keeps its old value, which matters
    // where a test uses one string for several columns.
    if (text != nullptr) *text = Text(c);
    return c.type == TB_COL_NULL ? -1000 : tbIntColumn(c, -1000);
  }
  // Column 1 is the node's id. It is the number by which the policy membership and the
  // NodeId.Assignment row are looked up further down.
  static bool HasNode(const char* name) { return NodeColumn(name, 1) != -1000; }

  // The first value of an Extended.Attrs row, -1000 when there is none.
  static int32_t ExtAttr(int kind, const char* owner) {
    std::vector<ColumnVector> row;
    std::vector<unsigned char> buffer;
    if (!Fetch("Extended.Attrs", {Int32(kind), Str(owner)}, ADM_EXT_ATTR_COLUMNS, &row, &buffer)) return -1000;
    // A row whose first value is not an integer gives -999, so it can be told from a missing row,
    // which gives -1000.
    return tbIntColumn(row[2], -999);
  }
  static void SetExtAttr(int kind, const char* owner, int32_t value) {
    Insert("Extended.Attrs", {Int32(kind), Str(owner), Int32(value), {}, {}, {}, {}, {}});
  }

  admCmdDesc command_{};
  void* sqlSession_ = nullptr;
  std::vector<std::string> opened_;
};

struct Case {
  std::string text;
  int rc;
  // A part of the output, usually a message number; it may stand anywhere in the text.
  const char* message;
};

// The runner is a parameter because this is a free function and Run is a protected member of the
// fixture. The checks are EXPECTs, so one failing command does not hide the results of those after
// it.
void ExpectCases(const std::vector<Case>& cases, const std::function<Outcome(const std::string&)>& run) {
  for (const Case& c : cases) {
    Outcome out = run(c.text);
    EXPECT_EQ(out.rc, c.rc) << c.text << "\n" << out.text;
    EXPECT_NE(out.text.find(c.message), std::string::npos) << c.text << "\n" << out.text;
  }
}

TEST_F(NodeCommands, RegisterRefusalsStoreNothing) {
  std::string longContact(256, 'c');
  // Near misses are kept apart by their codes: TYPE=NAS is understood but something it needs is
  // not found, while TYPE=NA is no valid value at all. Likewise a well-formed domain that does not
  // exist gives RC_NOTFOUND, and one with a bad character gives RC_SYNTAX.
  std::vector<Case> cases = {
      {"REGISTER NODE NONE PW1", RC_SYNTAX, "BQX2143E"},
      {"REGISTER NODE N1", RC_SYNTAX, "BQX2022E"},
      {"REGISTER NODE N1 PW1 EXTRA", RC_SYNTAX, "BQX2023E"},
      {"REGISTER NODE N1 PW1 FILEAGGR=NO", RC_SYNTAX, "BQX2020E"},
      {"REGISTER NODE N1 PW1 FILEAGGR=DIS", RC_SYNTAX, "BQX2020E"},
      {"REGISTER NODE S1 PW1 TYPE=SERVER FILEAGGR=YES", RC_SYNTAX, "BQX1666E"},
      {"REGISTER NODE N1 PW1 TYPE=NAS", RC_NOTFOUND, "BQX1764E"},
      {"REGISTER NODE N1 PW1 TYPE=NA", RC_SYNTAX, "BQX2020E"},
      {"REGISTER NODE N1 PW1 DOMAIN=NOSUCH", RC_NOTFOUND, "BQX1590E"},
      {"REGISTER NODE N1 PW1 DOMAIN=BAD$NAME", RC_SYNTAX, "BQX1560E"},
      {"REGISTER NODE N1 PW1 PASSEXP=10000", RC_SYNTAX, "BQX2141E"},
      {"REGISTER NODE N1 PW1 PASSEXP=-1", RC_SYNTAX, "BQX2141E"},
      {"REGISTER NODE N1 PW1 MAXNUMMP=1000", RC_SYNTAX, "BQX2020E"},
      {"REGISTER NODE N1 PW1 CLOPTSET=NOSET", RC_NOTFOUND, "BQX2049E"},
      {"REGISTER NODE N1 PW1 CLOPTSET=A$B", RC_SYNTAX, "BQX2193E"},
      {"REGISTER NODE N1 PW1 WHEREDOMAIN=STANDARD", RC_SYNTAX, "BQX2020E"},
      {"REGISTER NODE N1 PW1 BOGUS=1", RC_SYNTAX, "BQX2020E"},
      {"REGISTER NODE N1 PW$1", RC_SYNTAX, "?***?"},
      {"REGISTER NODE N1 PW1 CONTACT=" + longContact, RC_SYNTAX, "BQX2145E"},
  };
  ExpectCases(cases, [&](const std::string& text) { return Run(text); });
  // Without policy authority over the domain.
  Outcome out = Run("REGISTER NODE N1 PW1", "JOE");
  // JOE sends a command that is correct in form, so the refusal comes from his missing authority.
  EXPECT_EQ(out.rc, RC_NOAUTH) << out.text;
  EXPECT_NE(out.text.find("BQX2035E"), std::string::npos);
  // N1 and S1 are the names used by the refused commands. S1 occurs only in the TYPE=SERVER case.
  EXPECT_FALSE(HasNode("N1"));
  EXPECT_FALSE(HasNode("S1"));
  // A refused password never shows.
  out = Run("REGISTER NODE N1 PW$1");
  // The table above requires the mask in this message; here the typed text itself must be absent.
  EXPECT_EQ(out.text.find("PW$1"), std::string::npos) << out.text;
}

TEST_F(NodeCommands, RegisterStoresDefaultsAndGivenValues) {
  // Name and password are typed in lower case and found again as N1 and PW1, while the quoted
  // contact keeps its case. VALI=A shows that a keyword may be shortened.
  Outcome out = Run("REGISTER NODE n1 pw1 PASSEXP=0 CONTACT=\"Jo Smith\" KEEPMP=YES MAXNUMMP=5 VALI=A");
  ASSERT_EQ(out.rc, RC_OK) << out.text;
  EXPECT_NE(out.text.find("BQX2060I"), std::string::npos) << out.text;
  // No administrator of that name existed: the node's own is registered
  // with owner authority over it.
  EXPECT_NE(out.text.find("BQX2099I"), std::string::npos) << out.text;
  EXPECT_EQ(out.text.find("BQX2149E"), std::string::npos) << out.text;
  EXPECT_EQ(out.text.find("PW1"), std::string::npos);
  std::string text;
  // Column 3 is the domain, a text, so the integer result is -1000 even though the value is there.
  EXPECT_EQ(NodeColumn("N1", 3, &text), -1000);
  EXPECT_EQ(text, "STANDARD");
  NodeColumn("N1", 6, &text);
  EXPECT_EQ(text, "Jo Smith");
  NodeColumn("N1", 16, &text);
  EXPECT_EQ(text, "SERVER_CONSOLE");
  // Some columns can be read from the other tests: 13 is the lock, 27 the count of invalid
  // sign-ons, 28 the node type with 1 for a client, and 43 the MAXNUMMP value of 5.
  struct Expect {
    int column;
    int32_t value;
  } expected[] = {{8, 0}, {10, 1}, {11, 0}, {13, 0}, {27, 0}, {28, 1}, {35, 1}, {43, 5}, {45, 1}, {46, 2}};
  for (const Expect& e : expected) EXPECT_EQ(NodeColumn("N1", e.column), e.value) << "column " << e.column;
  // The password is stored enciphered, upper-cased.
  char password[ADM_PASSWORD_SIZE] = {};
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) { ASSERT_EQ(admGetNodePw(t, "N1", 2, password), 0); }));
  EXPECT_STREQ(password, "PW1");
  // Column 4 is the password as it lies in the row, which must differ from the PW1 that
  // admGetNodePw has just returned.
  NodeColumn("N1", 4, &text);
  EXPECT_NE(text, "PW1");
  // A period given as 0 is stored as -1. That differs from a node registered without PASSEXP,
  // which has no row at all, and from a period such as 7, which is stored as it is.
  EXPECT_EQ(ExtAttr(ADM_EXT_NODE_PASSEXP, "N1"), -1);
  EXPECT_EQ(ExtAttr(ADM_EXT_NODE_KEEPMP, "N1"), 1);
  // Without PASSEXP no expiration row; a server node has aggregation off.
  MustRun("REGISTER NODE S1 PW1 TYPE=SERVER USERID=NONE");
  EXPECT_EQ(ExtAttr(ADM_EXT_NODE_PASSEXP, "S1"), -1000);
  // Type 4 is a server, against 1 for the client N1.
  EXPECT_EQ(NodeColumn("S1", 28), 4);
  EXPECT_EQ(NodeColumn("S1", 35), 0);
  // The node is a member of its domain and has inventory counters.
  int32_t id = NodeColumn("N1", 1);
  char domain[PM_NAME_SIZE] = {};
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) { ASSERT_EQ(pmDomainNameForNode(t, id, domain), 0); }));
  EXPECT_STREQ(domain, "STANDARD");
  std::vector<ColumnVector> row;
  std::vector<unsigned char> buffer;
  // The assignment row is looked up by the node's id, not by its name.
  EXPECT_TRUE(Fetch("NodeId.Assignment", {Int32(id)}, 4, &row, &buffer));
  out = Run("REGISTER NODE N1 OTHER");
  // A name that is taken is refused with RC_EXISTS, whatever password comes with it.
  EXPECT_EQ(out.rc, RC_EXISTS);
  EXPECT_NE(out.text.find("BQX2147E"), std::string::npos);
}

TEST_F(NodeCommands, UpdateNode) {
  // USERID=NONE keeps REGISTER NODE from adding an administrator named after the node, so these
  // tests see only the administrators they create.
  MustRun("REGISTER NODE N1 PW1 USERID=NONE");
  MustRun("REGISTER NODE N2 PW2 USERID=NONE");
  MustRun("COPY DOMAIN STANDARD OTHER");
  // WHEREDOMAIN alone selects nodes but gives nothing to change, so it gets the same BQX2031E as
  // no keyword at all. A pattern that matches no node gives BQX2019E, whereas a plain name that
  // does not exist gives BQX2146E.
  std::vector<Case> cases = {
      {"UPDATE NODE N1", RC_SYNTAX, "BQX2031E"},
      {"UPDATE NODE N1 WHEREDOMAIN=STANDARD", RC_SYNTAX, "BQX2031E"},
      {"UPDATE NODE X* CONTACT=x", RC_NOTFOUND, "BQX2019E"},
      {"UPDATE NODE NOSUCH CONTACT=x", RC_NOTFOUND, "BQX2146E"},
      {"UPDATE NODE N* WHEREDOMAIN=NOSUCH CONTACT=x", RC_NOTFOUND, "BQX1590E"},
      {"UPDATE NODE N* WHEREDOMAIN=OTHER CONTACT=x", RC_NOTFOUND, "BQX2019E"},
      {"UPDATE NODE N1 FILEAGGR=NO", RC_SYNTAX, "BQX2020E"},
      {"UPDATE NODE N1 TYPE=SERVER", RC_SYNTAX, "BQX2020E"},
      {"UPDATE NODE N1 DOMAIN=NOSUCH", RC_NOTFOUND, "BQX1590E"},
      {"UPDATE NODE N1 PW3 PW4", RC_SYNTAX, "BQX2023E"},
  };
  ExpectCases(cases, [&](const std::string& text) { return Run(text); });
  EXPECT_EQ(ExtAttr(ADM_EXT_NODE_PASSEXP, "N1"), -1000);

  // A pattern that reaches an open node stops there, and nothing changed.
  OpenNode("N2");
  Outcome out = Run("UPDATE NODE N* CONTACT=changed");
  EXPECT_EQ(out.rc, RC_INUSE) << out.text;
  EXPECT_NE(out.text.find("BQX2150E"), std::string::npos);
  EXPECT_NE(out.text.find("BQX2780E"), std::string::npos);
  std::string text;
  NodeColumn("N1", 6, &text);
  // N1 matched the pattern and was not open, yet its contact is still empty: one open node makes
  // the whole command fail.
  EXPECT_EQ(text, "");

  // Every attribute of one node; the node moves to the other domain.
  int32_t id = NodeColumn("N1", 1);
  // Columns 27 and 17 get nonzero values first, so that the zeros expected after the update prove
  // a reset and not merely a default.
  Update("Nodes", {Str("N1")}, ADM_NODE_COLUMNS, 27, Int16(2));
  Update("Nodes", {Str("N1")}, ADM_NODE_COLUMNS, 17, Int16(4));
  out = Run("UPDATE NODE n1 newpw DOMAIN=OTHER CONTACT=me COMPRESSION=YES ARCHDELETE=NO BACKDELETE=YES "
            "PASSEXP=7 KEEPMP=YES MAXNUMMP=3 AUTOFSRENAME=CLIENT NODECONVRESET=YES");
  ASSERT_EQ(out.rc, RC_OK) << out.text;
  EXPECT_NE(out.text.find("BQX2063I"), std::string::npos);
  NodeColumn("N1", 3, &text);
  EXPECT_EQ(text, "OTHER");
  char domain[PM_NAME_SIZE] = {};
  // The domain is kept in two places, the node's row and the policy's membership, and the move has
  // to change both.
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) { ASSERT_EQ(pmDomainNameForNode(t, id, domain), 0); }));
  EXPECT_STREQ(domain, "OTHER");
  // Column 8 is the compression setting, where YES is stored as 2; the prompt test further down
  // relies on that value.
  struct Expect {
    int column;
    int32_t value;
  } expected[] = {{8, 2}, {10, 0}, {11, 1}, {17, 0}, {27, 0}, {43, 3}, {45, 0}};
  for (const Expect& e : expected) EXPECT_EQ(NodeColumn("N1", e.column), e.value) << "column " << e.column;
  char password[ADM_PASSWORD_SIZE] = {};
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) { ASSERT_EQ(admGetNodePw(t, "N1", 2, password), 0); }));
  EXPECT_STREQ(password, "NEWPW");
  EXPECT_EQ(ExtAttr(ADM_EXT_NODE_PASSEXP, "N1"), 7);
  EXPECT_EQ(ExtAttr(ADM_EXT_NODE_KEEPMP, "N1"), 1);
  // An empty contact clears it, KEEPMP=NO drops its row, FORCEPWRESET
  // alone zeroes the password date.
  MustRun("UPDATE NODE N1 CONTACT=\"\" KEEPMP=NO FORCEPWRESET=YES");
  EXPECT_EQ(NodeColumn("N1", 6, &text), -1000);
  EXPECT_EQ(ExtAttr(ADM_EXT_NODE_KEEPMP, "N1"), -1000);
  NodeColumn("N1", 5, &text);
  // Built with a count because a string literal would end at its first zero byte. The comparison
  // also covers the length of six.
  EXPECT_EQ(text, std::string(6, '\0'));
  // With confirmation pending, COMPRESSION only prompts.
  out = Run("UPDATE NODE N1 COMPRESSION=NO", "SERVER_CONSOLE", 1);
  EXPECT_EQ(out.rc, RC_PROMPTED);
  // Still the 2 left by COMPRESSION=YES above, so the prompted command stored nothing.
  EXPECT_EQ(NodeColumn("N1", 8), 2);

  // WHEREPLATFORM matches the platform of the last sign-on (N2's, once its
  // session ended); N1 never signed on.
  admCloseNode("N2");
  // N2 was closed by hand just before, so TearDown must not find it in the list.
  opened_.clear();
  // The lower-case pattern lin* matches LINUX, the platform that OpenNode passed for N2.
  out = Run("UPDATE NODE * WHEREPLATFORM=lin* CONTACT=penguin");
  ASSERT_EQ(out.rc, RC_OK) << out.text;
  NodeColumn("N2", 6, &text);
  EXPECT_EQ(text, "penguin");
  EXPECT_EQ(NodeColumn("N1", 6, &text), -1000);

  // The node functions of the file-space conversion: the nodes of a
  // platform, locked and unlocked without authority tests.
  admCmdDesc command{};
  OutputStream* stream = outtest::Open(0, 1);
  command.outputStream = stream;
  std::snprintf(command.commandName, sizeof command.commandName, "CONVERT");
  // These functions are called without admCommand around them, so the test names the command,
  // begins the transaction and ends it by itself.
  ASSERT_EQ(tmBeginNamed(__FILE__, __LINE__, &command.transaction), 0);
  AdmPNXNodeList list{};
  EXPECT_EQ(admMatchPNXNodes(&command, "LIN*", "n1,n2", &list), RC_OK);
  // The list names both n1 and n2, but N1 has no platform, so LIN* leaves N2 alone.
  ASSERT_EQ(list.count, 1);
  EXPECT_STREQ(list.entries[0].name, "N2");
  EXPECT_EQ(list.entries[0].nodeId, NodeColumn("N2", 1));
  // The caller owns the entries and has to free them.
  PK_FREE(list.entries);
  EXPECT_EQ(admPNXLockNode(&command, "N2"), RC_OK);
  // Locking twice is accepted. Unlike LOCK NODE, the second call does not say that the node was
  // already locked, which the message counts at the end confirm.
  EXPECT_EQ(admPNXLockNode(&command, "N2"), RC_OK);
  EXPECT_EQ(tmEnd(command.transaction), 0);
  // Read after tmEnd, when the lock has been committed.
  EXPECT_EQ(NodeColumn("N2", 13), 1);
  ASSERT_EQ(tmBeginNamed(__FILE__, __LINE__, &command.transaction), 0);
  EXPECT_EQ(admPNXUnlockNode(&command, "N2"), RC_OK);
  EXPECT_EQ(tmEnd(command.transaction), 0);
  EXPECT_EQ(NodeColumn("N2", 13), 0);
  outFlush(stream, 0, 0);
  std::string said = cmdtest::ReadOutput(stream);
  outCloseStream(stream);
  EXPECT_EQ(zoztest::Occurrences(said, "BQX2064I"), 1) << said;
  EXPECT_EQ(said.find("BQX2065W"), std::string::npos) << said;
}

TEST_F(NodeCommands, RemoveNode) {
  MustRun("REGISTER NODE N1 PW1 USERID=NONE PASSEXP=3 KEEPMP=YES");
  MustRun("REGISTER NODE N2 PW2 USERID=NONE");
  // The ids are saved now because the rows that hold them are gone once the nodes are removed, and
  // other tables can still be searched by id afterwards.
  int32_t id1 = NodeColumn("N1", 1);
  int32_t id2 = NodeColumn("N2", 1);
  // JOE holds client owner authority over N1.
  Insert("Client.Administrators", {Int32(7), Int32(id1), {}, {}, Int16(1), {}});
  // A node with a file space, an open node, a missing node, an internal
  // server node, and the missing arguments.
  std::vector<ColumnVector> fs(16);
  // Ties the file space to N2 by its id, which is enough to make REMOVE NODE refuse that node with
  // RC_ISREFERENCED.
  fs[0] = Int32(id2);
  fs[1] = Int32(1);
  Insert("Filespaces", fs);
  // Written straight into the table, with type 3 in column 28, the type the commands treat as an
  // internal server node.
  std::vector<ColumnVector> internal(ADM_NODE_COLUMNS);
  internal[0] = Str("INTERNAL");
  internal[1] = Int32(900);
  internal[3] = Str("STANDARD");
  internal[28] = Int16(3);
  Insert("Nodes", internal);
  OpenNode("N1");
  // N1 is refused because it is open and N2 because of its file space. INTERNAL gets RC_NOAUTH
  // even from the console, a system administrator.
  std::vector<Case> cases = {
      {"REMOVE NODE", RC_SYNTAX, "BQX2022E"},
      {"REMOVE NODE N1 N2", RC_SYNTAX, "BQX2023E"},
      {"REMOVE NODE BAD$", RC_SYNTAX, "BQX2143E"},
      {"REMOVE NODE NOSUCH", RC_NOTFOUND, "BQX2146E"},
      {"REMOVE NODE N1", RC_INUSE, "BQX2150E"},
      {"REMOVE NODE N2", RC_ISREFERENCED, "BQX2152E"},
      {"REMOVE NODE INTERNAL", RC_NOAUTH, "BQX1667E"},
  };
  ExpectCases(cases, [&](const std::string& text) { return Run(text); });
  EXPECT_TRUE(HasNode("N1"));
  EXPECT_TRUE(HasNode("N2"));
  admCloseNode("N1");
  // N1 has just been closed by the test itself, so TearDown is kept from closing it again.
  opened_.clear();
  // Confirmation pending changes nothing.
  EXPECT_EQ(Run("REMOVE NODE N1", "SERVER_CONSOLE", 1).rc, RC_PROMPTED);
  EXPECT_TRUE(HasNode("N1"));

  Outcome out = Run("REMOVE NODE n1");
  ASSERT_EQ(out.rc, RC_OK) << out.text;
  // The position is kept because the order of the messages matters: the administrator's line must
  // come after the removal it belongs to.
  size_t removed = out.text.find("BQX2061I");
  ASSERT_NE(removed, std::string::npos) << out.text;
  // The administrator that keeps authority over the node is named after it.
  size_t admin = out.text.find("BQX2289W Administrator JOE for node N1");
  EXPECT_NE(admin, std::string::npos) << out.text;
  EXPECT_GT(admin, removed);
  EXPECT_FALSE(HasNode("N1"));
  // The extended attributes go by the node's name and the assignment by its id, so both kinds of
  // row are checked for leftovers.
  EXPECT_EQ(ExtAttr(ADM_EXT_NODE_PASSEXP, "N1"), -1000);
  EXPECT_EQ(ExtAttr(ADM_EXT_NODE_KEEPMP, "N1"), -1000);
  std::vector<ColumnVector> row;
  std::vector<unsigned char> buffer;
  EXPECT_FALSE(Fetch("NodeId.Assignment", {Int32(id1)}, 4, &row, &buffer));
  char domain[PM_NAME_SIZE] = {};
  // Asks with the saved id; a nonzero result means that the policy no longer knows the node.
  ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) { EXPECT_NE(pmDomainNameForNode(t, id1, domain), 0); }));

  // USERID= names the node's administrator.
  out = Run("REGISTER NODE N4 PW4 USERID=carl");
  ASSERT_EQ(out.rc, RC_OK) << out.text;
  // The name typed as carl is registered as CARL.
  EXPECT_NE(out.text.find("BQX2099I Administrator CARL"), std::string::npos) << out.text;
  EXPECT_TRUE(Fetch("Administrators", {Str("CARL")}, 12, &row, &buffer));

  // A node registered with its administrator takes that administrator along.
  out = Run("REGISTER NODE N3 PW3");
  ASSERT_EQ(out.rc, RC_OK) << out.text;
  EXPECT_NE(out.text.find("BQX2099I"), std::string::npos) << out.text;
  EXPECT_TRUE(Fetch("Administrators", {Str("N3")}, 12, &row, &buffer));
  out = Run("REMOVE NODE N3");
  ASSERT_EQ(out.rc, RC_OK) << out.text;
  removed = out.text.find("BQX2061I");
  // BQX2129I marks an administrator that goes with its node. JOE, who existed before the node did,
  // was only named in the warning BQX2289W.
  admin = out.text.find("BQX2129I Administrator N3 for node N3");
  ASSERT_NE(removed, std::string::npos) << out.text;
  EXPECT_NE(admin, std::string::npos) << out.text;
  EXPECT_GT(admin, removed);
  EXPECT_FALSE(Fetch("Administrators", {Str("N3")}, 12, &row, &buffer));
}

TEST_F(NodeCommands, RenameLockUnlock) {
  MustRun("REGISTER NODE N1 PW1 USERID=NONE PASSEXP=30 KEEPMP=YES");
  MustRun("REGISTER NODE N2 PW2 USERID=NONE");
  // No command here sets this attribute, so the row is inserted directly. Its value 0 must survive
  // the rename as 0, which the helper keeps apart from -1000 for no row.
  SetExtAttr(ADM_EXT_NODE_NETWORK_ID, "N1", 0);
  int32_t id = NodeColumn("N1", 1);
  std::vector<ColumnVector> internal(ADM_NODE_COLUMNS);
  internal[0] = Str("INTERNAL");
  internal[1] = Int32(900);
  internal[3] = Str("STANDARD");
  // The node starts out locked, so that the refused UNLOCK NODE has a lock it could have cleared.
  internal[13] = Int16(1);
  internal[28] = Int16(3);
  Insert("Nodes", internal);
  std::vector<Case> cases = {
      {"RENAME NODE N1", RC_SYNTAX, "BQX2022E"},
      {"RENAME NODE N1 N2", RC_EXISTS, "BQX2147E"},
      {"RENAME NODE N1 NONE$", RC_SYNTAX, "BQX2143E"},
      {"RENAME NODE NOSUCH N9", RC_NOTFOUND, "BQX2146E"},
      {"RENAME NODE INTERNAL N9", RC_NOAUTH, "BQX1667E"},
      {"LOCK NODE INTERNAL", RC_NOAUTH, "BQX1667E"},
      {"LOCK NODE NOSUCH", RC_NOTFOUND, "BQX2146E"},
      {"UNLOCK NODE INTERNAL", RC_NOAUTH, ""},
      {"UNLOCK NODE N1 FORCE=YES", RC_SYNTAX, "BQX2020E"},
  };
  ExpectCases(cases, [&](const std::string& text) { return Run(text); });

  Outcome out = Run("RENAME NODE n1 n3");
  ASSERT_EQ(out.rc, RC_OK) << out.text;
  EXPECT_NE(out.text.find("BQX2062I"), std::string::npos);
  EXPECT_FALSE(HasNode("N1"));
  // The id stays the same, so rows that refer to the node by id need no change. The attributes
  // below are stored under the name and have to move with it.
  EXPECT_EQ(NodeColumn("N3", 1), id);
  EXPECT_EQ(ExtAttr(ADM_EXT_NODE_PASSEXP, "N3"), 30);
  EXPECT_EQ(ExtAttr(ADM_EXT_NODE_KEEPMP, "N3"), 1);
  EXPECT_EQ(ExtAttr(ADM_EXT_NODE_NETWORK_ID, "N3"), 0);
  for (int kind : {ADM_EXT_NODE_PASSEXP, ADM_EXT_NODE_KEEPMP, ADM_EXT_NODE_NETWORK_ID})
    EXPECT_EQ(ExtAttr(kind, "N1"), -1000);

  // The steps build on each other: lock, lock again, unlock, unlock again. Repeating a step still
  // returns RC_OK, but with a warning in place of the usual message.
  struct Step {
    const char* text;
    const char* message;
    int32_t locked;
  } steps[] = {
      {"LOCK NODE N3", "BQX2064I", 1},
      {"LOCK NODE N3", "BQX2065W", 1},
      {"UNLOCK NODE N3", "BQX2066I", 0},
      {"UNLOCK NODE N3", "BQX2067W", 0},
  };
  // A count of 4 is put in beforehand, so that the 0 checked after the steps shows a real reset.
  Update("Nodes", {Str("N3")}, ADM_NODE_COLUMNS, 27, Int16(4));
  for (const Step& s : steps) {
    out = Run(s.text);
    EXPECT_EQ(out.rc, RC_OK) << s.text << out.text;
    EXPECT_NE(out.text.find(s.message), std::string::npos) << s.text << out.text;
    EXPECT_EQ(NodeColumn("N3", 13), s.locked) << s.text;
  }
  // UNLOCK cleared the invalid sign-on count.
  EXPECT_EQ(NodeColumn("N3", 27), 0);
  // An open node is not locked; without authority nothing is locked.
  OpenNode("N2");
  EXPECT_EQ(Run("LOCK NODE N2").rc, RC_INUSE);
  EXPECT_EQ(Run("LOCK NODE N3", "JOE").rc, RC_NOAUTH);
  // Neither refused lock changed its node: N2 was open, and N3 was named by an administrator
  // without authority.
  EXPECT_EQ(NodeColumn("N2", 13), 0);
  EXPECT_EQ(NodeColumn("N3", 13), 0);
}

// The output as a console shows it ("~" a line end, "\~" the character
// itself), its lines joined at their continuations: one command each.
std::vector<std::string> MacroCommands(const std::string& raw) {
  std::string text;
  for (size_t i = 0; i < raw.size(); ++i) {
    // The escaped form is tested first and skips two characters. In a single pass, a\~b~c becomes
    // a~b, a line end, and c; a second pass would take the restored "~" for a line end too.
    if (raw[i] == '\\' && i + 1 < raw.size() && raw[i + 1] == '~') {
      text += '~';
      ++i;
    } else {
      text += raw[i] == '~' ? '\n' : raw[i];
    }
  }
  std::vector<std::string> commands;
  std::string current;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // The last line may lack its line end. Then start moves past the end of the text and the loop
    // stops.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    // The backslash is dropped and the next line added without a separator, so that line's leading
    // blanks stay in the command. Expected texts further down contain such runs of blanks.
    bool continued = !line.empty() && line.back() == '\\';
    if (continued) line.pop_back();
    current += line;
    if (!continued) {
      // Blank lines between commands are not counted as commands.
      if (current.find_first_not_of(' ') != std::string::npos) commands.push_back(current);
      current.clear();
    }
  }
  return commands;
}

// A typed value as the command parser takes it back: within single quotes,
// a quote doubled.
std::string SingleQuoted(const std::string& text) {
  std::string quoted = "'";
  // For example, it's becomes 'it''s'.
  for (char c : text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  return quoted + "'";
}

// The tokens of one command line as the command parser gives them: each
// token with its value ("" for a positional one); empty when the parse fails.
std::vector<std::pair<std::string, std::string>> Parsed(const std::string& line) {
  char buffer[ADM_TOKEN_BUFFER_SIZE];
  char* tokens[ADM_MAX_TOKENS];
  char* values[ADM_MAX_TOKENS];
  int32_t count = 0;
  std::vector<std::pair<std::string, std::string>> parsed;
  if (admParseCommand(line.c_str(), static_cast<int32_t>(line.size()), buffer, tokens, values, &count,
                      sizeof buffer) != 0)
    return parsed;
  // The names and values are copied into strings because the buffer and the pointer arrays end
  // with this function. A positional token has a null value, which becomes "".
  for (int i = 0; i < count; ++i) parsed.emplace_back(tokens[i], values[i] != nullptr ? values[i] : "");
  return parsed;
}

TEST_F(NodeCommands, QueryNodeForms) {
  // ALPHA is a client whose password does not expire by a period of its own, BETA a server whose
  // password date is zeroed. The display checks below depend on these differences.
  MustRun("REGISTER NODE ALPHA PW1 USERID=NONE PASSEXP=0 CONTACT=Jo");
  MustRun("REGISTER NODE BETA PW1 USERID=NONE TYPE=SERVER FORCEPWRESET=YES");
  std::vector<Case> cases = {
      {"QUERY NODE A B", RC_SYNTAX, "BQX2023E"},
      {"QUERY NODE X*", RC_NOTFOUND, "BQX2034E"},
      {"QUERY NODE * DOMAIN=X*", RC_NOTFOUND, "BQX1504E"},
      {"QUERY NODE * FORMAT=WIDE", RC_SYNTAX, "BQX2020E"},
      {"QUERY NODE * TYPE=NA", RC_SYNTAX, "BQX2020E"},
      {"QUERY NODE * COLOR=RED", RC_SYNTAX, "BQX2020E"},
  };
  ExpectCases(cases, [&](const std::string& text) { return Run(text); });
  Outcome standard = Run("QUERY NODE");
  ASSERT_EQ(standard.rc, RC_OK) << standard.text;
  EXPECT_NE(standard.text.find("ALPHA"), std::string::npos);
  EXPECT_EQ(standard.text.find("BETA"), std::string::npos) << "servers only with TYPE=";
  EXPECT_NE(standard.text.find("ALPHA                         Unknown"), std::string::npos) << standard.text;
  Outcome any = Run("QUERY NODE * TYPE=ANY DOMAIN=ST*");
  ASSERT_EQ(any.rc, RC_OK);
  EXPECT_NE(any.text.find("BETA"), std::string::npos);

  Outcome gui = Run("QUERY NODE BETA TYPE=SERVER FORMAT=GUI");
  ASSERT_EQ(gui.rc, RC_OK) << gui.text;
  // BETA has no usable password date, since FORCEPWRESET zeroed it, so the GUI form shows -9,999
  // instead of a number of days.
  EXPECT_NE(gui.text.find("Days Since Password Set (GUI): -9,999"), std::string::npos) << gui.text;
  Outcome detailed = Run("QUERY NODE ALPHA F=D");
  ASSERT_EQ(detailed.rc, RC_OK);
  // The period is stored as -1 but shown as the 0 that was typed.
  EXPECT_NE(detailed.text.find("Password Expiration Period: 0 Day(s)"), std::string::npos) << detailed.text;
  EXPECT_NE(detailed.text.find("Less than 1"), std::string::npos);
  Outcome macro = Run("QUERY NODE * TYPE=ANY FORMAT=MACRO");
  ASSERT_EQ(macro.rc, RC_OK);
  std::vector<std::string> commands = MacroCommands(macro.text);
  // One command per node, ALPHA first, so index 1 is BETA.
  ASSERT_EQ(commands.size(), 2u) << macro.text;
  EXPECT_NE(commands[1].find("TYPE='SERVER'"), std::string::npos) << commands[1];
  EXPECT_LT(commands[1].find("TYPE="), commands[1].find("BACKDELETE="));
  // The password given at registration must not turn up in the macro.
  EXPECT_EQ(macro.text.find("PW1"), std::string::npos);
}

// A contact typed by one administrator comes back from FORMAT=MACRO as
// exactly that contact, and adds no keyword or command to the macro.
TEST_F(NodeCommands, MacroOutputIsSafeToRun) {
  // Each contact tries one way out of its quotes: both kinds of quote, "~" as a line end, a
  // closing quote followed by a keyword, a line end followed by a command, and a final backslash
  // that looks like a continuation.
  const std::string contacts[] = {
      "it's \"quoted\"",
      "a~b ~~ c",
      "x' DOMAIN=EVIL '",
      "\" ~QUERY NODE *",
      "two  blanks = and\\",
  };
  int n = 0;
  for (const std::string& contact : contacts) {
    std::string quoted = SingleQuoted(contact);
    std::string name = "M" + std::to_string(n++);
    MustRun("REGISTER NODE " + name + " PW1 USERID=NONE CONTACT=" + quoted);
    std::string stored;
    NodeColumn(name.c_str(), 6, &stored);
    // Makes sure the contact was stored correctly, so that a difference found later comes from the
    // macro output and not from the registration.
    ASSERT_EQ(stored, contact);
    Outcome macro = Run("QUERY NODE " + name + " FORMAT=MACRO");
    ASSERT_EQ(macro.rc, RC_OK);
    std::vector<std::string> commands = MacroCommands(macro.text);
    ASSERT_EQ(commands.size(), 1u) << macro.text;
    auto parsed = Parsed(commands[0]);
    // Nine tokens: REGISTER, NODE, the name, the password's place and five keywords. The keywords
    // therefore start at index 4, and a contact that broke out of its quotes would change the
    // count.
    ASSERT_EQ(parsed.size(), 9u) << commands[0];
    EXPECT_EQ(parsed[2].first, name);
    std::vector<std::string> keywords;
    for (size_t i = 4; i < parsed.size(); ++i) keywords.push_back(parsed[i].first);
    EXPECT_EQ(parsed[4].second, contact) << commands[0];
    std::vector<std::string> expected = {"CONTACT", "DOMAIN", "COMPRESSION", "ARCHDELETE", "BACKDELETE"};
    EXPECT_EQ(keywords, expected) << commands[0];
  }
}

TEST_F(NodeCommands, ShowBitfileStats) {
  MustRun("REGISTER NODE N1 PW1 USERID=NONE");
  MustRun("REGISTER NODE N2 PW1 USERID=NONE");
  // With 10 in column 40, 2 in column 41 and 3072 bytes in column 42, the report must show 10 / 2
  // = 5.0 per physical file and 3072 / 2 = 1536 bytes, which is 1.5 KB.
  Update("Nodes", {Str("N1")}, ADM_NODE_COLUMNS, 40, Int32(10));
  Update("Nodes", {Str("N1")}, ADM_NODE_COLUMNS, 41, Int32(2));
  Update("Nodes", {Str("N1")}, ADM_NODE_COLUMNS, 42, localdb::Int64(0, 3072));
  OutputStream* stream = outtest::Open(0, 1);
  admCmdDesc command{};
  command.outputStream = stream;
  std::snprintf(command.commandName, sizeof command.commandName, "SHOW BFSTATS");
  // The function is called directly, so the test supplies the tokens the parser would have made.
  // They are arrays because the descriptor's tokens are not const.
  char verb[] = "SHOW", object[] = "BFSTATS", pattern[] = "n*";
  command.tokens[0] = verb;
  command.tokens[1] = object;
  command.tokens[2] = pattern;
  command.tokenCount = command.positionalCount = 3;
  EXPECT_EQ(AdmShowBitfileStats(&command), RC_OK);
  outFlush(stream, 0, 0);
  std::string text = cmdtest::ReadOutput(stream);
  outCloseStream(stream);
  EXPECT_NE(text.find("Total physical files stored: 2"), std::string::npos) << text;
  EXPECT_NE(text.find("per physical file: 5.0"), std::string::npos) << text;
  EXPECT_NE(text.find("file size: 1.5 KB"), std::string::npos) << text;
  // N2 has no files to divide by and gets a line of its own in place of averages.
  EXPECT_NE(text.find("Node N2 has no data."), std::string::npos) << text;
}


TEST_F(NodeCommands, QueryAdminForms) {
  MustRun("COPY DOMAIN STANDARD OTHER");
  MustRun("REGISTER NODE N1 PW1 USERID=NONE");
  // The three administrators hold different authority: ANN policy over two domains, BOB three
  // classes including ownership of N1, and CAT storage. A query by class can therefore be checked
  // both for whom it lists and for whom it leaves out.
  MustRun("REGISTER ADMIN ANN SECRET1 CONTACT=\"Ann's desk\"");
  MustRun("GRANT AUTHORITY ANN CLASSES=POLICY DOMAINS=STANDARD,OTHER");
  MustRun("REGISTER ADMIN BOB SECRET1 FORCEPWRESET=YES");
  MustRun("GRANT AUTHORITY BOB CLASSES=ANALYST,OPERATOR,NODE NODES=N1 AUTHORITY=OWNER");
  MustRun("REGISTER ADMIN CAT SECRET1");
  MustRun("GRANT AUTHORITY CAT CLASSES=STORAGE");
  // A class may not be shortened to S, and one bad class spoils the whole list. BOB exists but
  // lacks SYSTEM, which gives the same RC_NOTFOUND as a pattern without a match.
  std::vector<Case> cases = {
      {"QUERY ADMIN X*", RC_NOTFOUND, "BQX2034E"},
      {"QUERY ADMIN A B", RC_SYNTAX, "BQX2023E"},
      {"QUERY ADMIN * CLASSES=POLICY,BOGUS", RC_SYNTAX, "BQX2155E"},
      {"QUERY ADMIN * CLASSES=S", RC_SYNTAX, "BQX2155E"},
      {"QUERY ADMIN * FORMAT=WIDE", RC_SYNTAX, "BQX2020E"},
      {"QUERY ADMIN * COLOR=RED", RC_SYNTAX, "BQX2020E"},
      {"QUERY ADMIN " + std::string(65, 'A'), RC_SYNTAX, "BQX2154E"},
      {"QUERY ADMIN BOB CLASSES=SYSTEM", RC_NOTFOUND, "BQX2034E"},
  };
  ExpectCases(cases, [&](const std::string& text) { return Run(text); });

  Outcome policy = Run("QUERY ADMIN * CLASSES=POLICY");
  ASSERT_EQ(policy.rc, RC_OK) << policy.text;
  EXPECT_NE(policy.text.find("ANN"), std::string::npos);
  EXPECT_EQ(policy.text.find("SERVER_CONSOLE"), std::string::npos) << "a system administrator holds only SYSTEM";
  EXPECT_EQ(policy.text.find("BOB"), std::string::npos);
  Outcome standard = Run("QUERY USERID");
  ASSERT_EQ(standard.rc, RC_OK);
  EXPECT_NE(standard.text.find("BOB                 Less than 1          Unknown"), std::string::npos) << standard.text;
  // The class granted as NODE is shown as Client.
  EXPECT_NE(standard.text.find("Analyst Operator Client"), std::string::npos) << standard.text;

  // The GUI row of the console administrator: no day counts (-9998), and
  // system authority includes every other (32).
  Outcome gui = Run("QUERY ADMIN SERVER_CONSOLE FORMAT=GUI");
  ASSERT_EQ(gui.rc, RC_OK);
  // The column shows the first twelve characters of the name and a hyphen, so the row is searched
  // by that form and cut out up to its line end.
  size_t row = gui.text.find("SERVER_CONSO-");
  ASSERT_NE(row, std::string::npos) << gui.text;
  std::string cells = gui.text.substr(row, gui.text.find('\n', row) - row);
  EXPECT_NE(cells.find("-9,998                             -9,998"), std::string::npos) << cells;
  EXPECT_NE(cells.find("**Included   32"), std::string::npos) << cells;
  Outcome detailed = Run("QUERY ADMIN BOB F=D");
  ASSERT_EQ(detailed.rc, RC_OK);
  EXPECT_NE(detailed.text.find("Yes            Yes                           N1"), std::string::npos) << detailed.text;
  detailed = Run("QUERY ADMIN ANN F=D");
  EXPECT_NE(detailed.text.find("Ann's desk                                  OTHER"), std::string::npos) << detailed.text;
  EXPECT_NE(detailed.text.find("STANDARD"), std::string::npos) << detailed.text;

  Outcome macro = Run("QUERY ADMIN * FORMAT=MACRO");
  ASSERT_EQ(macro.rc, RC_OK);
  std::vector<std::string> commands = MacroCommands(macro.text);
  // ANN's domains come back sorted and stand without a CLASSES= keyword. BOB's ownership of N1 is
  // not in the macro, JOE has no authority to grant, and SERVER_CONSOLE gets no REGISTER line.
  // Passwords appear as four asterisks.
  std::vector<std::string> expected = {
      "REGISTER ADMIN ANN ****      CONTACT=\"Ann's desk\"",
      "GRANT AUTHORITY ANN      DOMAINS=OTHER,STANDARD",
      "REGISTER ADMIN BOB ****",
      "GRANT AUTHORITY BOB      CLASSES=ANALYST,OPERATOR",
      "REGISTER ADMIN CAT ****",
      "GRANT AUTHORITY CAT      CLASSES=STORAGE",
      "REGISTER ADMIN JOE ****",
      "GRANT AUTHORITY SERVER_CONSOLE      CLASSES=SYSTEM",
  };
  EXPECT_EQ(commands, expected) << macro.text;
}

// An administrator's contact with both quotes and "~" comes back whole from
// FORMAT=MACRO and adds no keyword.
TEST_F(NodeCommands, AdminMacroKeepsTheContact) {
  // The contact also contains what looks like a keyword granting SYSTEM, which must stay part of
  // the value.
  const std::string contact = "say \"hi\" ~ it's CLASSES=SYSTEM";
  MustRun("REGISTER ADMIN DAN SECRET1 CONTACT=" + SingleQuoted(contact));
  Outcome macro = Run("QUERY ADMIN DAN FORMAT=MACRO");
  ASSERT_EQ(macro.rc, RC_OK);
  std::vector<std::string> commands = MacroCommands(macro.text);
  ASSERT_EQ(commands.size(), 1u) << macro.text;
  auto parsed = Parsed(commands[0]);
  // REGISTER, ADMIN, the name, the password's place and CONTACT: five tokens when nothing has
  // leaked out of the quotes.
  ASSERT_EQ(parsed.size(), 5u) << commands[0];
  EXPECT_EQ(parsed[4].first, "CONTACT");
  EXPECT_EQ(parsed[4].second, contact);
}

// SELECT over NODES and ADMINS gives the facts the queries show.
TEST_F(NodeCommands, SqlTablesNodesAndAdmins) {
  // The SQL tables are set up before a session is created. The session is kept in the fixture, so
  // TearDown destroys it even when an assertion ends the test early.
  ASSERT_EQ(AdmInitSQL(), 0);
  sqlSession_ = admCreateSQLSession(1);
  ASSERT_NE(sqlSession_, nullptr);
  MustRun("REGISTER NODE ALPHA PW1 USERID=NONE PASSEXP=0 COMPRESSION=YES KEEPMP=YES");
  MustRun("REGISTER NODE BETA PW1 USERID=NONE TYPE=SERVER FORCEPWRESET=YES MAXNUMMP=0");
  // The internal server node is there to be left out: the first query must count 2 nodes, not 3.
  std::vector<ColumnVector> internal(ADM_NODE_COLUMNS);
  internal[0] = Str("INTERNAL");
  internal[1] = Int32(900);
  internal[3] = Str("STANDARD");
  internal[28] = Int16(3);
  Insert("Nodes", internal);
  MustRun("REGISTER ADMIN ANN SECRET1");
  MustRun("GRANT AUTHORITY ANN CLASSES=POLICY DOMAINS=STANDARD");
  MustRun("REGISTER ADMIN BOB SECRET1");
  MustRun("GRANT AUTHORITY BOB CLASSES=NODE NODES=ALPHA AUTHORITY=OWNER");
  // A null prints as nothing. BETA's row selects five columns but reads "BETA 0 NO No", because
  // its password time was zeroed and takes no place in the flattened text.
  struct Query {
    const char* text;
    const char* shows;
  } queries[] = {
      {"SELECT COUNT(*) FROM NODES", "2"},
      {"SELECT NODE_NAME, COMPRESSION, PASSEXP, KEEP_MP, NODETYPE FROM NODES WHERE NODE_NAME='ALPHA'",
       "ALPHA YES 0 YES CLIENT"},
      {"SELECT NODE_NAME, PWSET_TIME, MAX_MP_ALLOWED, AGGREGATION, VALIDATEPROTOCOL FROM NODES "
       "WHERE NODETYPE='SERVER'",
       "BETA 0 NO No"},
      {"SELECT NODE_NAME FROM NODES WHERE PLATFORM_NAME IS NULL AND LASTSESS_DURATION = 0", "ALPHA"},
      {"SELECT ADMIN_NAME, SYSTEM_PRIV, POLICY_PRIV, CLIENT_OWNER FROM ADMINS WHERE ADMIN_NAME<>'SERVER_CONSOLE'",
       "ANN No STANDARD No BOB No No ALPHA"},
      {"SELECT ADMIN_NAME, PWSET_TIME, POLICY_PRIV FROM ADMINS WHERE ADMIN_NAME='SERVER_CONSOLE'",
       "SERVER_CONSOLE **Included with system privilege**"},
      {"SELECT COUNT(*) FROM NODES WHERE PWSET_TIME IS NULL", "1"},
  };
  for (const Query& q : queries) {
    Outcome out = Run(q.text);
    EXPECT_EQ(out.rc, RC_OK) << q.text << "\n" << out.text;
    // Cuts the output after the last heading rule, so that a column heading cannot be mistaken for
    // a value in the rows.
    std::string rows = out.text.substr(out.text.rfind("---") + 3);
    EXPECT_NE(zoztest::Flat(rows).find(q.shows), std::string::npos) << q.text << "\n" << out.text;
  }
}

// SELECT over CLOPTSETS and CLIENTOPTS: one row per set and one per option
// (none for a set without options), an empty description and an unmanaged
// set's profile as NULL.
TEST_F(NodeCommands, SqlTablesOfOptionSets) {
  ASSERT_EQ(AdmInitSQL(), 0);
  sqlSession_ = admCreateSQLSession(1);
  ASSERT_NE(sqlSession_, nullptr);
  // FULL and BARE differ in having a description and options, so one shows the filled columns and
  // the other the NULLs and the count of 0.
  MustRun("DEFINE CLOPTSET FULL DESCRIPTION=\"Two options\"");
  MustRun("DEFINE CLOPTSET BARE");
  // Defined without SEQNUMBER, so the option is expected at 0, while SUBDIR below asks for 4.
  MustRun("DEFINE CLIENTOPT FULL DOMAIN /home FORCE=YES");
  MustRun("DEFINE CLIENTOPT FULL SUBDIR yes SEQNUMBER=4");
  // The set is named in lower case and stored as FULL. GAMMA is the only node, since the
  // registration of DELTA that follows is refused.
  MustRun("REGISTER NODE GAMMA PW1 USERID=NONE CLOPTSET=full");
  Outcome refused = Run("REGISTER NODE DELTA PW1 USERID=NONE CLOPTSET=NOSUCH");
  EXPECT_EQ(refused.rc, RC_NOTFOUND) << refused.text;
  EXPECT_NE(refused.text.find("BQX2049E"), std::string::npos) << refused.text;
  struct Query {
    const char* text;
    const char* shows;
  } queries[] = {
      {"SELECT COUNT(*) FROM CLOPTSETS", "2"},
      {"SELECT NODE_NAME, OPTION_SET FROM NODES", "GAMMA FULL"},
      {"SELECT OPTIONSET_NAME, LAST_UPDATE_BY FROM CLOPTSETS WHERE DESCRIPTION IS NULL AND PROFILE IS NULL",
       "BARE SERVER_CONSOLE"},
      {"SELECT DESCRIPTION FROM CLOPTSETS WHERE OPTIONSET_NAME='FULL'", "Two options"},
      {"SELECT COUNT(*) FROM CLIENTOPTS WHERE OPTIONSET_NAME='BARE'", "0"},
      {"SELECT OPTION_NAME, SEQNUMBER, OPTION_VALUE, FORCE FROM CLIENTOPTS WHERE OPTIONSET_NAME='FULL'",
       "DOMAIN 0 /home Yes SUBDIR 4 yes No"},
  };
  for (const Query& q : queries) {
    Outcome out = Run(q.text);
    EXPECT_EQ(out.rc, RC_OK) << q.text << "\n" << out.text;
    // As in the test before, the comparison sees only what follows the heading rule.
    std::string rows = out.text.substr(out.text.rfind("---") + 3);
    EXPECT_NE(zoztest::Flat(rows).find(q.shows), std::string::npos) << q.text << "\n" << out.text;
  }
}

// Restricted policy authority received from a configuration manager covers
// the client authority the administrator held over the domain's nodes,
// which goes.
TEST_F(NodeCommands, ReceivedPolicyAuthorityRemovesTheClientAuthorityItCovers) {
  MustRun("REGISTER NODE ALPHA PW1 USERID=NONE");
  MustRun("REGISTER ADMIN ANN SECRET1");
  MustRun("GRANT AUTHORITY ANN CLASSES=NODE NODES=ALPHA AUTHORITY=OWNER");
  // Counts the rows of Client.Administrators by reading the whole table in a transaction of its
  // own. An ASSERT that fails inside leaves the lambda early and the count stays 0.
  auto clientRows = [] {
    int n = 0;
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, "Client.Administrators", &h), 0);
      // No lower and no upper bound is given, so the scan covers every row.
      ASSERT_EQ(tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0), 0);
      ColumnVector row[6];
      unsigned char buffer[TB_ROW_BUFFER_SIZE];
      while (tbFetchNext(h, row, buffer, sizeof buffer) == 0) ++n;
    });
    return n;
  };
  // The grant must have stored something first, or the count of 0 expected below would prove
  // nothing.
  ASSERT_GT(clientRows(), 0);
  // Called directly in place of a command. ALPHA was registered without DOMAIN= and so belongs to
  // STANDARD, the domain whose policy authority ANN receives here.
  InTransaction([](tmTxnDesc* t) { EXPECT_EQ(admAddPolicyAuth(t, "ANN", "STANDARD"), 0); });
  EXPECT_EQ(clientRows(), 0);
  Outcome out = Run("QUERY ADMIN ANN FORMAT=DETAILED");
  // The client authority is gone, but the domain must still show in ANN's details, now through her
  // policy authority.
  EXPECT_NE(zoztest::Flat(out.text).find("STANDARD"), std::string::npos) << out.text;
}

}  // namespace
