// SELECT over an administrative session, as a new administrator tries it:
// the built program in the server role in a scratch directory, an
// administrator with system authority registered on its console, nodes
// registered there too, and the administrator signed on over loopback with
// the project's verb client. Each command goes in an AdmCmd verb; the test
// reads the tables, messages and return code of its AdmCmdResp records.
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "contract/adm.h"
#include "kernel/out.h"
#include "contract/sm.h"
#include "tests/session/admin_test_support.h"
#include "tests/session/signon_test_support.h"
#include "tests/support/process.h"
#include "tests/support/server_role.h"
#include "tests/support/verb_client.h"

namespace {

using zoztest::Bytes;
using zoztest::ServerRole;

constexpr const char* kAdmin = "BOSS";
constexpr const char* kPassword = "SECRETPW";

// One table of a command's output: column headings and widths, rows of
// cell texts.
struct Table {
  std::vector<std::string> headings;
  std::vector<int> widths;
  std::vector<std::vector<std::string>> rows;
  // The cells of the column headed `heading` (empty when there is none).
  std::vector<std::string> Column(const std::string& heading) const {
    std::vector<std::string> cells;
    for (size_t c = 0; c < headings.size(); ++c) {
      if (headings[c] != heading) continue;
      for (const auto& row : rows) cells.push_back(c < row.size() ? row[c] : std::string());
    }
    return cells;
  }
};

// A command's output as the session received it.
struct Reply {
  bool ended = false;
  int rc = -1;
  std::vector<int> messages;  // message numbers, in order
  std::string text;           // the texts of messages, lines and prompts
  std::vector<Table> tables;
  bool Has(int message) const {
    for (int m : messages)
      if (m == message) return true;
    return false;
  }
  std::string Describe() const {
    std::string d = "rc " + std::to_string(rc) + (ended ? "" : " (no end record)") + "; messages";
    for (int m : messages) d += " " + std::to_string(m);
    d += "; text: " + text;
    for (const Table& t : tables) {
      d += "\ntable:";
      for (const auto& h : t.headings) d += " [" + h + "]";
      for (const auto& row : t.rows) {
        d += "\n  ";
        for (const auto& cell : row) d += "|" + cell;
      }
    }
    return d;
  }
};

// A table record: the begin record with its column heads, then value
// records (type, column, precision, length, data) up to the end mark. A
// column number that does not rise begins a new row.
Table DecodeTable(const Bytes& b) {
  Table t;
  auto two = [&](size_t at) { return at + 2 <= b.size() ? static_cast<size_t>(zoztest::TwoAt(b, at)) : 0; };
  size_t columns = two(1);
  size_t at = 5 + two(3);
  for (size_t c = 0; c < columns && at + 5 <= b.size(); ++c) {
    size_t length = two(at + 3);
    t.widths.push_back(static_cast<int>(two(at)));
    t.headings.emplace_back(b.begin() + static_cast<long>(at + 5),
                            b.begin() + static_cast<long>(std::min(b.size(), at + 5 + length)));
    at += 5 + length;
  }
  int last = -1;
  while (at + 6 <= b.size() && b[at] != OUT_TAB_END) {
    int type = b[at];
    int column = static_cast<int>(two(at + 1));
    size_t length = two(at + 4);
    std::string data(b.begin() + static_cast<long>(at + 6),
                     b.begin() + static_cast<long>(std::min(b.size(), at + 6 + length)));
    at += 6 + length;
    if (type == OUT_TAB_AGGR || type == OUT_TAB_END_AGGR) continue;
    if (column <= last || t.rows.empty()) t.rows.emplace_back();
    last = column;
    std::vector<std::string>& row = t.rows.back();
    if (row.size() <= static_cast<size_t>(column)) row.resize(static_cast<size_t>(column) + 1);
    if (type == OUT_TAB_STRING || type == OUT_TAB_FLOAT) {
      // CHAR columns come blank-padded to their length.
      data.erase(data.find_last_not_of(' ') + 1);
      row[static_cast<size_t>(column)] = data;
    } else if ((type == OUT_TAB_UINT || type == OUT_TAB_INT) && data.size() == 4) {
      Bytes four(data.begin(), data.end());
      uint32_t value = zoztest::FourAt(four, 0);
      row[static_cast<size_t>(column)] = type == OUT_TAB_INT ? std::to_string(static_cast<int32_t>(value))
                                                             : std::to_string(value);
    }
  }
  return t;
}

class AdminSqlSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start()) << server_.output();
    // The administrator and two nodes, on the server's own console.
    ASSERT_TRUE(Type(std::string("register admin ") + kAdmin + " " + kPassword, "BQX2068I")) << server_.output();
    ASSERT_TRUE(Type(std::string("grant authority ") + kAdmin + " classes=system", "BQX2076I")) << server_.output();
    ASSERT_TRUE(Type("register node alpha alphapw contact=\"Rack one\"", "BQX2060I")) << server_.output();
    ASSERT_TRUE(Type("register node beta betapw", "BQX2060I")) << server_.output();
    SignOn(client_, kAdmin, kPassword);
  }

  void TearDown() override {
    if (client_.connected()) {
      client_.Send(zoztest::ShortVerb(0x14));  // SignOff
      EXPECT_TRUE(client_.WaitClosed());
    }
    if (server_.process() != nullptr) {
      zoztest::ProcResult r = server_.Halt();
      EXPECT_EQ(r.status, 0) << server_.output();
    }
  }

  // Types a command on the console and waits, bounded, for one more
  // `expected` in the output.
  bool Type(const std::string& command, const std::string& expected) {
    int before = zoztest::Occurrences(server_.output(), expected);
    if (!server_.process()->writeInput(command + "\n")) return false;
    for (int i = 0; i < 300; ++i) {  // at most 30 seconds
      if (zoztest::Occurrences(server_.output(), expected) > before) return true;
      server_.process()->waitForOutput(std::string(1, '\x01'), 100);
    }
    return zoztest::Occurrences(server_.output(), expected) > before;
  }

  // Identify, SignOn as an administrative session and, when the server asks
  // for it, the password exchange.
  void SignOn(zoztest::VerbClient& client, const char* name, const char* password) {
    ASSERT_TRUE(client.Connect(server_.port()));
    ASSERT_TRUE(client.Send(zoztest::IdentifyVerb()));
    std::optional<zoztest::Verb> identified = client.Receive();
    ASSERT_TRUE(identified.has_value() && identified->code() == 0x1Eu) << server_.output();
    zoztest::SignOnFields fields;
    fields.sessType = SM_SESS_ADMIN;
    fields.clientKind = SM_CLIENT_ADMIN;
    fields.level = 103;
    fields.name = name;
    ASSERT_TRUE(client.Send(zoztest::SignOnVerb(fields)));
    std::optional<zoztest::Verb> answer = client.Receive();
    ASSERT_TRUE(answer && answer->code() == 0x1Cu && answer->bytes.size() > 15) << server_.output();
    ASSERT_EQ(answer->bytes[8], 0) << "sign-on refused\n" << server_.output();
    if (answer->bytes[15] != 0) {
      ASSERT_TRUE(signontest::ClientProve(client, password, zoztest::Pattern(8, 5))) << server_.output();
      ASSERT_TRUE(client.Receive().has_value()) << server_.output();
    }
  }

  // Runs `command` over the session of `client` (the system
  // administrator's when none is named) and collects its output.
  Reply Run(const std::string& command) { return Run(client_, command); }
  Reply Run(zoztest::VerbClient& client, const std::string& command, uint8_t impliedCommit = 1) {
    Reply reply;
    if (!client.Send(admintest::AdmCmdVerb(command, impliedCommit))) return reply;
    admintest::CommandOutput out = admintest::Collect(client, replyBoundMs_);
    reply.ended = out.ended;
    reply.rc = out.rc;
    for (const admintest::Record& r : out.records) {
      if (r.type == OUT_REC_MESSAGE && r.bytes.size() >= 10) {
        reply.messages.push_back(static_cast<int>(zoztest::TwoAt(r.bytes, 8)));
      } else if (r.type == OUT_REC_TEXT) {
        // Messages written as text lines carry their number in the prefix.
        static const std::regex kNumbered("BQX([0-9]{4})[IEWSD]");
        for (std::sregex_iterator m(r.text.begin(), r.text.end(), kNumbered), end; m != end; ++m)
          reply.messages.push_back(std::stoi((*m)[1].str()));
      }
      if (r.type == OUT_REC_TABLE) reply.tables.push_back(DecodeTable(r.bytes));
      if (!r.text.empty()) reply.text += r.text + "\n";
    }
    return reply;
  }

  // The one table of a command that must succeed.
  Table Select(const std::string& command) { return Select(client_, command); }
  Table Select(zoztest::VerbClient& client, const std::string& command) {
    Reply reply = Run(client, command);
    EXPECT_TRUE(reply.ended) << command << ": " << reply.Describe();
    EXPECT_EQ(reply.rc, RC_OK) << command << ": " << reply.Describe();
    EXPECT_EQ(reply.tables.size(), 1u) << command << ": " << reply.Describe();
    return reply.tables.empty() ? Table() : reply.tables[0];
  }

  ServerRole server_;
  zoztest::VerbClient client_;
  // How long one answer of a command may take.
  int replyBoundMs_ = admintest::kBoundMs;
};

TEST_F(AdminSqlSystem, TheAdministrationTablesAnswerSelect) {
  // Every node with every column.
  Table nodes = Select("select * from nodes");
  EXPECT_EQ(nodes.Column("NODE_NAME"), (std::vector<std::string>{"ALPHA", "BETA"}));
  EXPECT_EQ(nodes.Column("CONTACT"), (std::vector<std::string>{"Rack one", ""}));
  EXPECT_EQ(nodes.Column("REG_ADMIN"), (std::vector<std::string>{"SERVER_CONSOLE", "SERVER_CONSOLE"}));
  EXPECT_GT(nodes.headings.size(), 10u);

  // WHERE, ORDER BY, GROUP BY and a join over the administration's tables
  // and STATUS: each query's rows, whole.
  using Rows = std::vector<std::vector<std::string>>;
  struct Case {
    const char* query;
    Rows rows;
  };
  const Case cases[] = {
      {"select admin_name, system_priv, locked from admins where admin_name='BOSS'", {{"BOSS", "Yes", "NO"}}},
      {"select admin_name from admins where system_priv='Yes' order by admin_name desc",
       {{"SERVER_CONSOLE"}, {"BOSS"}}},
      {"select node_name from nodes order by node_name desc", {{"BETA"}, {"ALPHA"}}},
      {"select node_name, contact from nodes where contact is not null", {{"ALPHA", "Rack one"}}},
      {"select domain_name, count(*) from nodes group by domain_name", {{"STANDARD", "2"}}},
      // Registering a node registers its owner as an administrator.
      {"select n.node_name, a.client_owner from nodes n, admins a where n.node_name=a.admin_name order by 1",
       {{"ALPHA", "ALPHA"}, {"BETA", "BETA"}}},
      {"select server_name, authentication from status", {{"DBSRV1", "ON"}}},
      {"select count(*) from nodes where reg_time>current_timestamp - 1 day", {{"2"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(Select(c.query).rows, c.rows) << c.query;

  // The activity log holds the console's registrations once its writer has
  // committed them.
  Table logged;
  for (int i = 0; i < 100 && logged.rows.size() < 2; ++i) {
    Reply reply = Run("select msgno, message from actlog where msgno=2060 order by message desc");
    if (reply.tables.size() == 1) logged = reply.tables[0];
    if (logged.rows.size() < 2) server_.process()->waitForOutput(std::string(1, '\x01'), 200);
  }
  ASSERT_EQ(logged.rows.size(), 2u);
  EXPECT_EQ(logged.Column("MSGNO"), (std::vector<std::string>{"2060", "2060"}));
  std::vector<std::string> texts = logged.Column("MESSAGE");
  EXPECT_NE(texts[0].find("BETA"), std::string::npos) << texts[0];
  EXPECT_NE(texts[1].find("ALPHA"), std::string::npos) << texts[1];

  // A view over tables without rows answers that nothing matched.
  Reply missing = Run("select * from servers");
  EXPECT_TRUE(missing.Has(2034)) << missing.Describe();
  EXPECT_EQ(missing.rc, RC_NOTFOUND) << missing.Describe();
  EXPECT_TRUE(missing.tables.empty()) << missing.Describe();

  // Bad SQL is a numbered message and the session goes on.
  Reply bad = Run("select from where");
  EXPECT_NE(bad.rc, RC_OK) << bad.Describe();
  EXPECT_TRUE(bad.Has(2904)) << bad.Describe();
  EXPECT_EQ(Select("select count(*) from nodes").rows, Rows{{"2"}});
}

TEST_F(AdminSqlSystem, ScriptsCursorsAndSessionSettings) {
  // A script with a parameter; the parameter is a value, never more SQL.
  Reply defined = Run("define script shownode \"select node_name, contact from nodes where node_name='$1'\"");
  ASSERT_EQ(defined.rc, RC_OK) << defined.Describe();
  Reply ran = Run("run shownode ALPHA");
  EXPECT_EQ(ran.rc, RC_OK) << ran.Describe();
  EXPECT_TRUE(ran.Has(1461) && ran.Has(1462)) << ran.Describe();
  ASSERT_EQ(ran.tables.size(), 1u) << ran.Describe();
  EXPECT_EQ(ran.tables[0].rows, (std::vector<std::vector<std::string>>{{"ALPHA", "Rack one"}}));
  Reply widened = Run("run shownode \"X' or '1'='1\"");
  EXPECT_TRUE(widened.tables.empty()) << widened.Describe();
  EXPECT_TRUE(widened.Has(2034) && widened.Has(1463)) << widened.Describe();

  // Narrow display caps the wide columns, Wide shows them whole.
  Reply narrowSet = Run("set sqldisplaymode narrow");
  EXPECT_EQ(narrowSet.rc, RC_OK) << narrowSet.Describe();
  Table session = Select("query sqlsession");
  ASSERT_FALSE(session.rows.empty());
  EXPECT_EQ(session.rows[0][0], "Narrow");
  Table narrow = Select("select contact from nodes");
  Reply wideSet = Run("set sqldisplaymode wide");
  EXPECT_EQ(wideSet.rc, RC_OK) << wideSet.Describe();
  session = Select("query sqlsession");
  ASSERT_FALSE(session.rows.empty());
  EXPECT_EQ(session.rows[0][0], "Wide");
  Table wide = Select("select contact from nodes");
  ASSERT_EQ(narrow.widths.size(), 1u);
  ASSERT_EQ(wide.widths.size(), 1u);
  EXPECT_LT(narrow.widths[0], wide.widths[0]);
  EXPECT_GE(wide.widths[0], 255);
  Reply badMode = Run("set sqldisplaymode sideways");
  EXPECT_NE(badMode.rc, RC_OK) << badMode.Describe();
  EXPECT_TRUE(badMode.Has(2485)) << badMode.Describe();

  // A cursor: defined, opened, fetched row by row to its end, closed,
  // opened again and deleted (which closes it).
  Reply cursor = Run("define cursor c1 sql=\"select node_name from nodes order by node_name\"");
  ASSERT_EQ(cursor.rc, RC_OK) << cursor.Describe();
  Reply opened = Run("open cursor c1");
  ASSERT_EQ(opened.rc, RC_OK) << opened.Describe();
  std::vector<std::string> fetched;
  for (int i = 0; i < 2; ++i) {
    Table row = Select("fetch next");
    for (const auto& cell : row.Column("NODE_NAME")) fetched.push_back(cell);
  }
  EXPECT_EQ(fetched, (std::vector<std::string>{"ALPHA", "BETA"}));
  // The fetch that meets the end writes nothing; one after it answers 11
  // without a message.
  Reply end = Run("fetch next");
  EXPECT_EQ(end.rc, RC_OK) << end.Describe();
  EXPECT_TRUE(end.tables.empty() && end.messages.empty()) << end.Describe();
  Reply past = Run("fetch next");
  EXPECT_EQ(past.rc, RC_NOTFOUND) << past.Describe();
  EXPECT_TRUE(past.tables.empty() && past.messages.empty()) << past.Describe();
  Table listed = Select("query cursor");
  EXPECT_EQ(listed.rows, (std::vector<std::vector<std::string>>{
                             {"C1", "Yes", "2", "Yes", "select node_name from nodes order by node_name"}}));
  // Closed and opened again, it starts over.
  EXPECT_EQ(Run("close cursor").rc, RC_OK);
  EXPECT_EQ(Run("open cursor c1").rc, RC_OK);
  EXPECT_EQ(Select("fetch next 5").Column("NODE_NAME"), (std::vector<std::string>{"ALPHA", "BETA"}));
  EXPECT_EQ(Run("delete cursor c1").rc, RC_OK);
  Reply gone = Run("open cursor c1");
  EXPECT_NE(gone.rc, RC_OK) << gone.Describe();
  EXPECT_TRUE(gone.Has(2481)) << gone.Describe();
}

// A script's lines run with the runner's name and authority, never its
// author's: an operator, signed on in a second session, may run scripts and
// reads the tables but cannot register a node through the system
// administrator's script; the system administrator can. A node's owner may
// not run scripts at all.
TEST_F(AdminSqlSystem, ScriptLinesRunWithTheRunnersAuthority) {
  ASSERT_EQ(Run("define script addnode \"register node $1 $2\"").rc, RC_OK);
  ASSERT_TRUE(Type("register admin oper operpw", "BQX2068I")) << server_.output();
  ASSERT_TRUE(Type("grant authority oper classes=operator", "BQX2082I")) << server_.output();
  zoztest::VerbClient operator_;
  SignOn(operator_, "OPER", "OPERPW");
  zoztest::VerbClient owner;
  SignOn(owner, "ALPHA", "ALPHAPW");
  if (HasFatalFailure()) return;
  Table sessions = Select(operator_, "select client_name, session_type from sessions order by client_name");
  EXPECT_EQ(sessions.rows,
            (std::vector<std::vector<std::string>>{{"ALPHA", "Admin"}, {"BOSS", "Admin"}, {"OPER", "Admin"}}));

  Reply refused = Run(operator_, "run addnode gamma gammapw");
  EXPECT_EQ(refused.rc, 4) << refused.Describe();  // the script failed
  EXPECT_TRUE(refused.Has(1461) && refused.Has(2035) && refused.Has(1463)) << refused.Describe();
  Reply notRun = Run(owner, "run addnode gamma gammapw");
  EXPECT_EQ(notRun.rc, RC_NOAUTH) << notRun.Describe();
  EXPECT_EQ(notRun.messages, std::vector<int>{2035}) << notRun.Describe();
  EXPECT_EQ(Select(operator_, "select node_name from nodes").Column("NODE_NAME"),
            (std::vector<std::string>{"ALPHA", "BETA"}));

  Reply registered = Run("run addnode gamma gammapw");
  EXPECT_EQ(registered.rc, RC_OK) << registered.Describe();
  EXPECT_TRUE(registered.Has(2060) && registered.Has(1462)) << registered.Describe();
  EXPECT_EQ(Select(owner, "select node_name, reg_admin from nodes where node_name='GAMMA'").rows,
            (std::vector<std::vector<std::string>>{{"GAMMA", "BOSS"}}));
  for (zoztest::VerbClient* c : {&operator_, &owner}) {
    EXPECT_TRUE(c->Send(zoztest::ShortVerb(0x14)));  // SignOff
    EXPECT_TRUE(c->WaitClosed());
  }
}

}  // namespace

namespace {

// A query that runs far longer than any test: a join of the nodes table
// with itself four times over (about 10^8 rows for a hundred nodes).
constexpr const char* kRunaway = "select count(*) from nodes n1, nodes n2, nodes n3, nodes n4";

class RunawayQuerySystem : public AdminSqlSystem {
 protected:
  void SetUp() override {
    AdminSqlSystem::SetUp();
    if (HasFatalFailure()) return;
    std::string commands;
    for (int i = 0; i < 100; ++i) commands += "register node bulk" + std::to_string(i) + " bulkpw\n";
    ASSERT_TRUE(server_.process()->writeInput(commands));
    for (int i = 0; i < 300 && zoztest::Occurrences(server_.output(), "BQX2060I") < 102; ++i)
      server_.process()->waitForOutput(std::string(1, '\x01'), 100);
    ASSERT_GE(zoztest::Occurrences(server_.output(), "BQX2060I"), 102) << server_.output();
    // An administrator without any authority may run SELECT.
    ASSERT_TRUE(Type("register admin clerk clerkpw", "BQX2068I")) << server_.output();
  }

  // The session numbers of the signed-on sessions of `name`.
  std::vector<std::string> SessionsOf(const std::string& name) {
    Reply reply = Run("select session_id from sessions where client_name='" + name + "'");
    EXPECT_TRUE(reply.rc == RC_OK || reply.rc == RC_NOTFOUND) << reply.Describe();
    return reply.tables.empty() ? std::vector<std::string>() : reply.tables[0].Column("SESSION_ID");
  }

  // Polls, bounded, until `name` has no session left.
  bool WaitSessionsGone(const std::string& name) {
    for (int i = 0; i < 200; ++i) {
      if (SessionsOf(name).empty()) return true;
      server_.process()->waitForOutput(std::string(1, '\x01'), 100);
    }
    return false;
  }
};

// CANCEL SESSION ends an administrative session while it runs a SELECT
// (an idle one stays refused with 0495), and a client that goes away in the
// middle of its SELECT ends the statement; the system administrator's
// session goes on serving through both.
TEST_F(RunawayQuerySystem, ACancelOrADisconnectEndsARunningSelect) {
  zoztest::VerbClient clerk;
  SignOn(clerk, "CLERK", "CLERKPW");
  if (HasFatalFailure()) return;
  std::vector<std::string> sessions = SessionsOf("CLERK");
  ASSERT_EQ(sessions.size(), 1u);
  const std::string number = sessions[0];
  Reply idle = Run("cancel session " + number);
  EXPECT_TRUE(idle.Has(495)) << idle.Describe();

  ASSERT_TRUE(clerk.Send(admintest::AdmCmdVerb(kRunaway)));
  // The statement may not have begun when the first cancel arrives.
  Reply cancel;
  for (int i = 0; i < 100; ++i) {
    cancel = Run("cancel session " + number);
    if (!cancel.Has(495)) break;
    server_.process()->waitForOutput(std::string(1, '\x01'), 50);
  }
  EXPECT_FALSE(cancel.Has(495)) << cancel.Describe();
  EXPECT_TRUE(cancel.Has(490)) << cancel.Describe();
  EXPECT_TRUE(clerk.WaitClosed()) << server_.output();
  EXPECT_TRUE(WaitSessionsGone("CLERK")) << server_.output();
  EXPECT_EQ(Select("select count(*) from nodes").rows, (std::vector<std::vector<std::string>>{{"102"}}));

  // The client goes away while its statement runs.
  zoztest::VerbClient gone;
  SignOn(gone, "CLERK", "CLERKPW");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(gone.Send(admintest::AdmCmdVerb(kRunaway)));
  for (int i = 0; i < 100 && SessionsOf("CLERK").empty(); ++i)
    server_.process()->waitForOutput(std::string(1, '\x01'), 50);
  gone.Close();
  EXPECT_TRUE(WaitSessionsGone("CLERK")) << server_.output();
  EXPECT_EQ(Select("select count(*) from nodes").rows, (std::vector<std::vector<std::string>>{{"102"}}));
}

}  // namespace

namespace {

// The server role on a database of its own making with the smallest
// recovery log (9 MB), so that one transaction fills it quickly, and 48
// nodes more whose contact one transaction changes again and again.
class SmallLogSystem : public AdminSqlSystem {
 protected:
  void SetUp() override {
    // A command that meets the full log, and the first ones after its
    // rollback, wait for the buffer pool to be written out and the log
    // checkpointed: on a loaded machine that takes longer than a plain
    // command's bound.
    replyBoundMs_ = 90000;
    const std::string dir = server_.dir();
    for (const char* name : {"kvoameng.txt", "kvoen_us.txt"})
      std::filesystem::copy_file(std::string(ZOZ_BINARY_DIR) + "/" + name, dir + "/" + name,
                                 std::filesystem::copy_options::skip_existing);
    for (auto [name, mb] : {std::pair{"log.dsm", 9}, std::pair{"db.dsm", 17}}) {
      { std::ofstream create(dir + "/" + name); }
      std::filesystem::resize_file(dir + "/" + name, static_cast<uintmax_t>(mb) << 20);
    }
    { std::ofstream options(dir + "/kvosta.opt"); options << "COMMMETHOD NONE\n"; }
    zoztest::ProcOptions options;
    options.dir = dir;
    options.setEnv["ZOZUZAR_DIR"] = dir;
    options.unsetEnv.push_back("ZOZUZAR_CONFIG");
    options.timeoutMs = 60000;
    zoztest::ProcResult r = zoztest::RunProgram({"format", "1", "log.dsm", "1", "db.dsm"}, options);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    AdminSqlSystem::SetUp();
    if (HasFatalFailure()) return;
    std::string commands;
    for (int i = 0; i < 48; ++i) commands += "register node fill" + std::to_string(i) + " fillpw contact=start\n";
    ASSERT_TRUE(server_.process()->writeInput(commands));
    for (int i = 0; i < 300 && zoztest::Occurrences(server_.output(), "BQX2060I") < 50; ++i)
      server_.process()->waitForOutput(std::string(1, '\x01'), 100);
    ASSERT_GE(zoztest::Occurrences(server_.output(), "BQX2060I"), 50) << server_.output();
  }

  // Changes the contact of the 48 nodes in one transaction of `client` (no
  // implied commit) until a command fails or `limit` commands went through:
  // the number of commands that went through, the failing reply in
  // `failed`.
  int FillLog(zoztest::VerbClient& client, int limit, Reply* failed) {
    for (int i = 0; i < limit; ++i) {
      Reply reply = Run(client, "update node fill* contact=" + std::string(255, static_cast<char>('a' + i % 26)), 0);
      if (reply.rc != RC_OK) {
        if (failed != nullptr) *failed = reply;
        return i;
      }
    }
    return limit;
  }

  // The committed contact of the filled nodes is still there.
  void ExpectContacts(zoztest::VerbClient& client, const std::string& contact) {
    EXPECT_EQ(Select(client, "select contact, count(*) from nodes where node_name like 'FILL%' group by contact").rows,
              (std::vector<std::vector<std::string>>{{contact, "48"}}));
  }

  // A new session with the right password signs on and reads the nodes
  // (SELECT reads what open transactions changed as well: the count only).
  void SignOnAndRead() {
    zoztest::VerbClient fresh;
    SignOn(fresh, kAdmin, kPassword);
    if (HasFatalFailure()) return;
    EXPECT_EQ(Select(fresh, "select count(*) from nodes where node_name like 'FILL%'").rows,
              (std::vector<std::vector<std::string>>{{"48"}}));
    EXPECT_TRUE(fresh.Send(zoztest::ShortVerb(0x14)));
    EXPECT_TRUE(fresh.WaitClosed());
  }
};

// One transaction that fills the recovery log is rolled back with the
// log-full message and the server goes on: the session that ran it, the
// others and new sign-ons all work. Killed in the middle of such a
// transaction, again and again, the server comes up every time with what
// was committed and nothing of the lost transaction.
TEST_F(SmallLogSystem, AFullLogRollsTheTransactionBackAndEveryRestartAfterAKillComesUp) {
  zoztest::VerbClient bulk;
  SignOn(bulk, kAdmin, kPassword);
  if (HasFatalFailure()) return;
  Reply full;
  int filled = FillLog(bulk, 5000, &full);
  ASSERT_LT(filled, 5000) << "the log never filled";
  // A command with no answer within the bound is a stuck server: the test
  // ends there, not after a bound for every command that follows.
  ASSERT_TRUE(full.ended) << full.Describe() << "\n" << server_.output();
  EXPECT_TRUE(full.Has(2027)) << full.Describe();
  EXPECT_NE(full.rc, RC_OK) << full.Describe();
  // Rolled back whole; every session goes on (the one that ran it after
  // its ROLLBACK).
  EXPECT_EQ(Run(bulk, "rollback").rc, RC_OK);
  ExpectContacts(bulk, "start");
  ExpectContacts(client_, "start");
  SignOnAndRead();
  ASSERT_EQ(Run(bulk, "update node fill* contact=committed").rc, RC_OK);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("kill " + std::to_string(round));
    // Most of the way to a full log, then SIGKILL.
    zoztest::VerbClient victim;
    SignOn(victim, kAdmin, kPassword);
    if (HasFatalFailure()) return;
    Reply early;
    const int done = FillLog(victim, filled * 2 / 3, &early);
    EXPECT_EQ(done, filled * 2 / 3) << early.Describe();
    if (done < filled * 2 / 3) {
      ASSERT_TRUE(early.ended) << early.Describe() << "\n" << server_.output();
    }
    // With the log most of the way full, a new sign-on still works.
    if (round == 0) SignOnAndRead();
    // The first byte of the head's page begins no record: SHOW LSN says so
    // and the console has no record diagnostic (the log's write delay shows
    // its truncation point, often such a boundary, on every reservation).
    if (round == 0) {
      Reply vars = Run(client_, "show logvars");
      std::smatch head;
      ASSERT_TRUE(std::regex_search(vars.text, head, std::regex("HeadLsn: +([0-9]+)\\.([0-9]+)\\.[0-9]+")))
          << vars.Describe();
      const std::string pageStart = head[1].str() + "." + head[2].str() + ".0";
      Reply shown = Run(client_, "show lsn " + pageStart);
      EXPECT_NE(shown.text.find("No log record begins at lsn " + pageStart), std::string::npos) << shown.Describe();
      EXPECT_EQ(Run(client_, "show logvars").rc, RC_OK);
      for (int i = 0; i < 300 && zoztest::Occurrences(server_.output(), "issued command: show logvars") < 2; ++i)
        server_.process()->waitForOutput(std::string(1, '\x01'), 100);
      EXPECT_EQ(zoztest::Occurrences(server_.output(), "issued command: show logvars"), 2) << server_.output();
    }
    EXPECT_EQ(zoztest::Flat(server_.output()).find("invalid magic number"), std::string::npos) << server_.output();
    zoztest::ProcResult killed = server_.Kill();
    EXPECT_EQ(killed.signal, SIGKILL) << "status " << killed.status << "\n" << server_.output();
    victim.Close();
    bulk.Close();
    client_.Close();
    ASSERT_TRUE(server_.Start()) << server_.output();
    EXPECT_EQ(zoztest::Flat(server_.output()).find("Error Acquireing"), std::string::npos) << server_.output();
    SignOn(client_, kAdmin, kPassword);
    if (HasFatalFailure()) return;
    ExpectContacts(client_, "committed");
    SignOn(bulk, kAdmin, kPassword);
    if (HasFatalFailure()) return;
  }
  // After the last restart the log has its space again: a transaction
  // fills it about as late as the first did, and fails the same way.
  Reply again;
  EXPECT_GE(FillLog(bulk, 5000, &again), filled * 3 / 4);
  ASSERT_TRUE(again.ended) << again.Describe() << "\n" << server_.output();
  EXPECT_TRUE(again.Has(2027)) << again.Describe();
  EXPECT_EQ(Run(bulk, "rollback").rc, RC_OK);
  SignOnAndRead();
  EXPECT_EQ(zoztest::Flat(server_.output()).find("invalid magic number"), std::string::npos) << server_.output();
}

}  // namespace
