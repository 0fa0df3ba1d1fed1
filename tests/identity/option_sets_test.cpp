// Client option sets in the server role on a database formatted in a
// temporary directory: the commands' refusals, messages and return codes as
// a table of cases and the rows they leave; the option lookup; the reading
// of a node's set by its sessions.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "identity/ident.h"
#include "identity/option_sets.h"
#include "identity/admin_int.h"
#include "identity/node_cmd_int.h"
#include "identity/node_rec_int.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "contract/sm_desc.h"
#include "tests/command/adm_db_fixture.h"
#include "tests/command/command_cases.h"
#include "tests/policy/policy_db_fixture.h"

namespace {

using localdb::Int32;
using localdb::Str;

// Base for the tests below: it readies a policy database, runs administrator commands through one
// shared descriptor, and reads or plants table rows directly, so that what a command stored is
// checked apart from what it printed.
class OptionSets : public pmtest::PolicyDbFixture {
 protected:
  void SetUp() override {
    PolicyDbFixture::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it has to be tested
    // for here before the policy is started on a half-made fixture.
    if (HasFatalFailure()) return;
    StartPolicy();
  }
  void TearDown() override {
    // Runs ahead of the base teardown, because the descriptor belongs to this class and the last
    // command may have left a transaction in it.
    admCleanupTxn(&command_);
    PolicyDbFixture::TearDown();
  }

  // Clears the descriptor before each command so that no state of the previous one carries over.
  // With `prompt` at 0 a command runs straight through; the delete test passes 1 to see the
  // confirmation step.
  schedtest::Outcome Run(const std::string& text, const char* admin = "SERVER_CONSOLE", int prompt = 0) {
    command_ = admCmdDesc{};
    return schedtest::RunCommand(&command_, text, admin, 1, prompt);
  }
  // The case table has no column for prompting, so cases run with Run's default of 0. Cases share
  // one database and run in order: each sees the rows left by those before it.
  void RunCases(const std::vector<cmdtest::Case>& cases) {
    cmdtest::RunCases(cases, [this](const std::string& text, const char* admin) { return Run(text, admin); });
  }

  // The defaults are what a test sees when the set is missing: id -1 and nullDescription true.
  // Check `found` before relying on either.
  struct SetRow {
    bool found = false;
    int32_t id = -1;
    std::string description;
    bool nullDescription = true;
    std::string updatedBy;
  };
  // Looks a set up by its stored name, which is in upper case: a set typed as s1 in a command is
  // read back as "S1".
  static SetRow Set(const char* name) {
    std::vector<ColumnVector> row;
    std::vector<unsigned char> buffer;
    SetRow s;
    s.found = Fetch("Client.Optionset", {Str(name)}, ADM_OPTSET_COLUMNS, &row, &buffer);
    if (!s.found) return s;
    s.id = tbIntColumn(row[1], -1);
    s.nullDescription = row[2].type == TB_COL_NULL;
    s.description = adm::ColumnText(row[2]);
    s.updatedBy = adm::ColumnText(row[3]);
    return s;
  }
  // "OPTION:SEQ=VALUE[!]" for every member of set `id`, in key order ("!"
  // marks FORCE=YES).
  static std::vector<std::string> Members(int32_t id) {
    std::vector<std::string> out;
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      // A failing ASSERT returns from the lambda, which is void, and not from Members. The caller
      // then gets an empty list, but the test is already marked as failed.
      ASSERT_EQ(tbOpen(t, "Clientopt.Members", &h), 0);
      // The one-column bound serves as both the low and the high end, so the scan covers the rows
      // whose first key column equals `id`, whatever their option name and sequence number.
      ColumnVector bound[1] = {Int32(id)};
      ASSERT_EQ(tbSearchBounds(h, bound, 1, 0, bound, 1, 0), 0);
      ColumnVector row[ADM_OPTION_COLUMNS];
      unsigned char buffer[TB_ROW_BUFFER_SIZE];
      while (tbFetchNext(h, row, buffer, sizeof buffer) == 0)
        out.push_back(adm::ColumnText(row[1]) + ":" + std::to_string(tbIntColumn(row[2], -1)) + "=" +
                      adm::ColumnText(row[3]) + (tbIntColumn(row[4], 0) != 0 ? "!" : ""));
    });
    return out;
  }
  // Writes the node row without going through a command, so `optionSet` may name a set that does
  // not exist, as GONEX, MISSING and OTHER do below. A null pointer leaves the column unset.
  static void SeedNode(const char* name, int32_t id, const char* optionSet) {
    std::vector<ColumnVector> row(ADM_NODE_COLUMNS);
    row[0] = Str(name);
    row[1] = Int32(id);
    row[3] = Str("STANDARD");
    row[28] = admtest::Int16(ADM_NODETYPE_CLIENT);
    if (optionSet != nullptr) row[adm::NC_OPTSET] = Str(optionSet);
    Insert("Nodes", row);
  }
  // Tells only whether the option set column holds a value, not which set it names.
  static bool NodeNamesSet(const char* node) {
    std::vector<ColumnVector> row;
    std::vector<unsigned char> buffer;
    EXPECT_TRUE(Fetch("Nodes", {Str(node)}, ADM_NODE_COLUMNS, &row, &buffer)) << node;
    return row[adm::NC_OPTSET].type != TB_COL_NULL;
  }
  // A member row stored as a configuration manager would store it: unchecked.
  static void SeedMember(int32_t id, const char* option, int32_t sequence, const char* value, int force) {
    Insert("Clientopt.Members",
           {Int32(id), Str(option), Int32(sequence), Str(value), admtest::Int16(force), {}, {}, {}, {}});
  }

  // A member and not a local of Run, so that TearDown can still clean up after the last command.
  admCmdDesc command_{};
};

TEST_F(OptionSets, OptionLookupTakesTheFirstRowThatTheTextAbbreviates) {
  // The three checks pin the table's size and both ends: 243 entries put the last one at index
  // 242. Adding or removing an option means changing these numbers, and the count of 49 below if
  // the option is allowed in sets.
  EXPECT_EQ(optOptTableEntries, 243);
  EXPECT_STREQ(optSharedOptionTable[0].name, "ACTIVATEKEY");
  EXPECT_STREQ(optSharedOptionTable[242].name, "ZZZLASTENTRY");
  int inSets = 0;
  for (int i = 0; i < optOptTableEntries; ++i) inSets += optSharedOptionTable[i].inOptionSet;
  EXPECT_EQ(inSets, 49);
  // `number` is what GetOptionType leaves behind: -7 is the value preset by the loop, so it was
  // not written, while INCLUDE gets 0 although it too is reported as not valid. DOM shows the
  // first-row rule: it begins both DOMAIN and DOMAIN.NAS and yields DOMAIN, 167.
  struct Lookup {
    const char* typed;
    int valid;
    const char* full;
    int number;
  } cases[] = {
      {"COMPRESSI", 1, "COMPRESSION", 149},  {"COMPRESSA", 1, "COMPRESSALWAYS", 148},
      {"COMPRESS", 0, nullptr, -7},           {"INCLUDE", 0, nullptr, 0},
      {"DOM", 1, "DOMAIN", 167},             {"DOMAIN.NAS", 1, "DOMAIN.NAS", 499},
      {"INCLUDE.FS.NAS", 1, "INCLUDE.FS.NAS", 497}, {"PRESERVELASTACC", 1, "PRESERVELASTACCESSDATE", 584},
      {"NOSUCHOPTION", 0, nullptr, -7},      {"SUBDIRX", 0, nullptr, -7},
  };
  for (const Lookup& c : cases) {
    SCOPED_TRACE(c.typed);
    // The lookup takes the pointer by address and, for a valid option, redirects it to the full
    // name, so a copy is passed and `c.typed` stays as it was.
    const char* option = c.typed;
    int valid = -1;
    // Both calls return 0 even for an unknown option; the verdict is in `valid`, not in the return
    // code.
    EXPECT_EQ(AdmValidateClientOption(&option, &valid), 0);
    EXPECT_EQ(valid, c.valid);
    if (c.full != nullptr) {
      EXPECT_STREQ(option, c.full);
    }
    int16_t number = -7;
    EXPECT_EQ(GetOptionType(c.typed, &number, &valid), 0);
    EXPECT_EQ(valid, c.valid);
    EXPECT_EQ(number, c.number);
  }
}

TEST_F(OptionSets, CommandsFollowTheirRulesAndLeaveTheirRows) {
  // One refused length for each kind of text: a set name of 65 characters, a description of 256
  // and an option value of 1025.
  std::string long65(65, 'S');
  std::string descr256(256, 'd');
  std::string value1025(1025, 'v');
  // The order of these cases matters. DOMAIN /home gets sequence 0, /usr is given 5 and /var, with
  // no number, gets 6, one above the highest. Moving 5 to 6 is therefore refused as existing, and
  // moving 5 to 7 succeeds. The set is copied after that move but before its description is
  // changed.
  RunCases({
      {"register admin a1 secret", RC_OK, "BQX2068I"},
      {"define cloptset s1 description=\"First set\"", RC_OK, "BQX2046I"},
      {"define cloptset s1", RC_EXISTS, "BQX2047E"},
      {"define cloptset bad$name", RC_SYNTAX, "BQX2193E"},
      {"define cloptset " + long65, RC_SYNTAX, "BQX2193E"},
      {"define cloptset s2 colour=red", RC_SYNTAX, "BQX2020E"},
      {"define cloptset s2 description=" + descr256, RC_SYNTAX, "BQX2194E"},
      {"define cloptset", RC_SYNTAX, "BQX2022E"},
      {"define cloptset s2 s3", RC_SYNTAX, "BQX2023E"},
      {"define cloptset s9", RC_NOAUTH, "BQX2035E", "A1"},
      {"define cloptset star description=*", RC_OK, "BQX2046I"},
      {"define cloptset empty", RC_OK, "BQX2046I"},
      {"define clientopt s1 domain /home", RC_OK, "BQX2050I"},
      {"define clientopt s1 domain /usr seqnumber=5", RC_OK, "BQX2050I"},
      {"define clientopt s1 domain /var", RC_OK, "BQX2050I"},
      {"define clientopt s1 compressi yes force=yes", RC_OK, "BQX2050I"},
      {"define clientopt s1 compress yes", RC_SYNTAX, "BQX2056E"},
      {"define clientopt s1 include /x", RC_SYNTAX, "BQX2056E"},
      {"define clientopt s1 domain /x seqnumber=-1", RC_SYNTAX, "BQX2195E"},
      {"define clientopt s1 domain /x seqnumber=1A", RC_SYNTAX, "BQX2195E"},
      {"define clientopt s1 domain /x seqnumber=0", RC_EXISTS, "BQX2051E"},
      {"define clientopt s1 domain /x force=maybe", RC_SYNTAX, "BQX2020E"},
      {"define clientopt s1 domain " + value1025, RC_SYNTAX, "BQX2057E"},
      {"define clientopt nosuch domain /x", RC_NOTFOUND, "BQX2049E"},
      {"define clientopt s1 domain", RC_SYNTAX, "BQX2022E"},
      {"define clientopt s1 domain /x", RC_NOAUTH, "BQX2035E", "A1"},
      {"update clientopt s1 domain 5 6", RC_EXISTS, "BQX2051E"},
      {"update clientopt s1 domain 9 10", RC_NOTFOUND, "BQX2052E"},
      {"update clientopt s1 domain 5 x", RC_SYNTAX, "BQX2195E"},
      {"update clientopt s1 domain 5 7", RC_OK, "BQX2297I"},
      {"update cloptset s1", RC_SYNTAX, "BQX2031E"},
      {"update cloptset nosuch desc=x", RC_NOTFOUND, "BQX2049E"},
      {"copy cloptset s1 s3", RC_OK, "BQX2055I"},
      {"copy cloptset s1 s3", RC_EXISTS, "BQX2047E"},
      {"copy cloptset nosuch s4", RC_NOTFOUND, "BQX2049E"},
      {"copy cloptset s1", RC_SYNTAX, "BQX2022E"},
      {"copy cloptset s1 s4 s5", RC_SYNTAX, "BQX2023E"},
      {"update cloptset s1 desc=\"Second set\"", RC_OK, "BQX2054I"},
  });
  SetRow s1 = Set("S1");
  SetRow s3 = Set("S3");
  ASSERT_TRUE(s1.found && s3.found);
  EXPECT_EQ(s1.description, "Second set");
  // Members are keyed by the set's id, so a copy sharing the id would share its rows with the
  // original instead of having its own.
  EXPECT_NE(s3.id, s1.id);
  // The copy was taken before the last update, so it keeps the description the original had at
  // that moment.
  EXPECT_EQ(s3.description, "First set");
  EXPECT_EQ(s3.updatedBy, "SERVER_CONSOLE");
  EXPECT_TRUE(Set("EMPTY").nullDescription);
  // COMPRESSI was stored under its full name COMPRESSION, and the order is by option name and then
  // sequence, not by time of definition. The same list is expected of the copy, including the
  // force mark.
  std::vector<std::string> held = {"COMPRESSION:0=yes!", "DOMAIN:0=/home", "DOMAIN:6=/var", "DOMAIN:7=/usr"};
  EXPECT_EQ(Members(s1.id), held);
  EXPECT_EQ(Members(s3.id), held);

  // Without a sequence number the first delete removes DOMAIN 0 alone; the second finds nothing
  // there although 6 and 7 still exist. DOMAI is not found either: unlike the define command,
  // delete does not complete an abbreviated option name.
  RunCases({
      {"delete clientopt s1 domain", RC_OK, "BQX2053I"},
      {"delete clientopt s1 domain", RC_NOTFOUND, "BQX2052E"},
      {"delete clientopt s1 domai seqnumber=all", RC_NOTFOUND, "BQX2052E"},
      {"delete clientopt s1 domain seqnumber=x", RC_SYNTAX, "BQX2195E"},
      {"delete clientopt s1 domain force=yes", RC_SYNTAX, "BQX2020E"},
  });
  // Run outside the case table because a case names one message, while this delete reports each
  // removed row: DOMAIN 6 and DOMAIN 7 must give at least two.
  schedtest::Outcome all = Run("delete clientopt s1 domain seqnumber=all");
  EXPECT_EQ(all.rc, RC_OK) << all.text;
  size_t first = all.text.find("BQX2053I");
  // Must be fatal: with npos, `first + 1` would wrap to 0 and the next search would start over at
  // the beginning of the text.
  ASSERT_NE(first, std::string::npos) << all.text;
  EXPECT_NE(all.text.find("BQX2053I", first + 1), std::string::npos) << all.text;
  EXPECT_EQ(Members(s1.id), std::vector<std::string>{"COMPRESSION:0=yes!"});
  // Deleting from the original must leave the members of the copy alone.
  EXPECT_EQ(Members(s3.id), held);
}

TEST_F(OptionSets, DeleteClearsEveryNodeThatNamesTheSet) {
  RunCases({
      {"register admin a1 secret", RC_OK, "BQX2068I"},
      {"define cloptset gone", RC_OK, "BQX2046I"},
      {"define cloptset kept", RC_OK, "BQX2046I"},
      {"define clientopt gone subdir yes", RC_OK, "BQX2050I"},
      {"define clientopt gone domain /a", RC_OK, "BQX2050I"},
  });
  // Taken before the delete, since the members can be looked up only by id and the name leads
  // nowhere once the set is gone.
  int32_t id = Set("GONE").id;
  SeedNode("N1", 11, "GONE");
  SeedNode("N2", 12, "GONE");
  SeedNode("N3", 13, "KEPT");
  // GONEX begins with GONE, so this node shows that names are compared whole and not by prefix
  // when nodes are cleared.
  SeedNode("N4", 14, "GONEX");
  // With prompting on, the command stops at the confirmation and the set must still be there
  // afterwards. The same command without prompting then deletes it.
  schedtest::Outcome prompt = Run("delete cloptset gone", "SERVER_CONSOLE", 1);
  EXPECT_EQ(prompt.rc, RC_PROMPTED) << prompt.text;
  EXPECT_TRUE(Set("GONE").found);
  RunCases({
      {"delete cloptset gone", RC_OK, "BQX2048I"},
      {"delete cloptset gone", RC_NOTFOUND, "BQX2049E"},
      {"delete cloptset kept", RC_NOAUTH, "BQX2035E", "A1"},
  });
  EXPECT_FALSE(Set("GONE").found);
  // The members go with their set; rows left under the old id would belong to no set.
  EXPECT_TRUE(Members(id).empty());
  EXPECT_FALSE(NodeNamesSet("N1"));
  EXPECT_FALSE(NodeNamesSet("N2"));
  EXPECT_TRUE(NodeNamesSet("N3"));
  EXPECT_TRUE(NodeNamesSet("N4"));
}

TEST_F(OptionSets, QueriesListTheSetsThatMatch) {
  RunCases({
      {"define cloptset alpha description=*", RC_OK, "BQX2046I"},
      {"define cloptset beta description=\"star * here\"", RC_OK, "BQX2046I"},
      {"define cloptset bare", RC_OK, "BQX2046I"},
      {"define clientopt alpha tracemax 10", RC_OK, "BQX2050I"},
  });
  // `shown` lists texts that must appear in the output and `hidden` texts that must not. In the
  // description case the star is compared as a plain character: ALPHA, described as exactly "*",
  // is listed, while BETA, whose text merely contains a star, and BARE, which has none, are not.
  struct Query {
    const char* text;
    int rc;
    std::vector<const char*> shown;
    std::vector<const char*> hidden;
  } cases[] = {
      {"query cloptset", RC_OK, {"ALPHA", "BETA", "BARE", "TRACEMAX"}, {}},
      {"query cloptset b*", RC_OK, {"BETA", "BARE"}, {"ALPHA"}},
      {"query cloptset description=*", RC_OK, {"ALPHA", "TRACEMAX"}, {"BETA", "BARE"}},
      {"query cloptset nomatch*", RC_NOTFOUND, {"BQX2034E"}, {}},
      {"query cloptset a b c", RC_SYNTAX, {"BQX2023E"}, {}},
      {"query cloptset colour=red", RC_SYNTAX, {"BQX2020E"}, {}},
      {"qry cloptset al*", RC_OK, {"ALPHA"}, {"BETA"}},
      {"qry cloptions al*", RC_OK, {"ALPHA", "TRACEMAX", "10"}, {"BETA"}},
      {"qry cloptions none*", RC_NOTFOUND, {}, {"BQX"}},
  };
  for (const Query& q : cases) {
    SCOPED_TRACE(q.text);
    schedtest::Outcome out = Run(q.text);
    EXPECT_EQ(out.rc, q.rc) << out.text;
    for (const char* s : q.shown) EXPECT_NE(out.text.find(s), std::string::npos) << s << "\n" << out.text;
    // For the last case the hidden text is the message prefix itself: qry cloptions reports no
    // match by its return code and prints no message, unlike query cloptset.
    for (const char* s : q.hidden) EXPECT_EQ(out.text.find(s), std::string::npos) << s << "\n" << out.text;
  }
}

TEST_F(OptionSets, SessionQueryDeliversTheNodesOptionsInKeyOrder) {
  RunCases({
      {"define cloptset clients", RC_OK, "BQX2046I"},
      {"define cloptset nothing", RC_OK, "BQX2046I"},
      {"define clientopt clients domain /b seqnumber=3", RC_OK, "BQX2050I"},
      {"define clientopt clients domain /a", RC_OK, "BQX2050I"},
      {"define clientopt clients include.fs.nas /n", RC_OK, "BQX2050I"},
      {"define clientopt clients verbose yes force=yes", RC_OK, "BQX2050I"},
  });
  int32_t id = Set("CLIENTS").id;
  SeedMember(id, "PASSWORDACCESS", 0, "generate", 0);  // received unchecked
  SeedNode("N1", 21, "CLIENTS");
  SeedNode("N2", 22, "NOTHING");
  SeedNode("N3", 23, nullptr);
  SeedNode("N4", 24, "MISSING");

  // One answer of admGetNextOption, copied out so that it can be checked after the query is closed
  // and its transaction is over.
  struct Fetched {
    int rc;
    int number;
    std::string value;
    int force;
  };
  // Opens the option query for a node id and collects every answer up to and including the end
  // code 28. Other non-zero codes are recorded and the loop goes on, because they concern one
  // option and not the whole query.
  auto fetchAll = [](int32_t node, int* openRc) {
    std::vector<Fetched> out;
    InTransaction([&](tmTxnDesc* t) {
      OptSetQuery q{};
      // The node id is the query's input and has to be set before the open call.
      q.nodeId = node;
      *openRc = admOpenOptSetQuery(t, &q);
      // A query that did not open is neither read nor closed; the caller looks at `openRc`.
      if (*openRc != 0) return;
      // Capped at 20 rounds so that a query which never reports its end fails the size check
      // instead of hanging the test.
      for (int i = 0; i < 20; ++i) {
        int rc = admGetNextOption(&q);
        // The value is copied by pointer and length, so the copy does not depend on a terminating
        // zero.
        out.push_back({rc, q.optionNumber, q.value != nullptr ? std::string(q.value, q.valueLength) : "", q.force});
        if (rc == 28) break;
      }
      EXPECT_EQ(admCloseOptSetQuery(&q), 0);
    });
    return out;
  };
  int open = -1;
  std::vector<Fetched> got = fetchAll(21, &open);
  ASSERT_EQ(open, 0);
  // Five member rows and the closing 28.
  ASSERT_EQ(got.size(), 6u);
  // Key order: DOMAIN 3, DOMAIN 4 (after the highest), INCLUDE.FS.NAS,
  // PASSWORDACCESS, VERBOSE.
  EXPECT_EQ(got[0].rc, 0);
  // Both DOMAIN rows carry number 167. /b comes first because it was given sequence 3 and /a,
  // defined later without a number, received 4.
  EXPECT_EQ(got[0].number, 167);
  EXPECT_EQ(got[0].value, "/b");
  EXPECT_EQ(got[1].rc, 0);
  EXPECT_EQ(got[1].number, 167);
  EXPECT_EQ(got[1].value, "/a");
  // Code 35 for INCLUDE.FS.NAS does not end the query: the next call moves on to PASSWORDACCESS.
  EXPECT_EQ(got[2].rc, 35);
  EXPECT_EQ(got[2].value, "");
  // For the row planted past the define command the value is still delivered, but with code 34 and
  // option number 0.
  EXPECT_EQ(got[3].rc, 34);
  EXPECT_EQ(got[3].number, 0);
  EXPECT_EQ(got[3].value, "generate");
  EXPECT_EQ(got[4].rc, 0);
  EXPECT_EQ(got[4].number, 391);
  EXPECT_EQ(got[4].force, 1);
  EXPECT_EQ(got[5].rc, 28);

  // A set without members opens normally and reports its end on the first call.
  got = fetchAll(22, &open);
  EXPECT_EQ(open, 0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].rc, 28);
  got = fetchAll(999, &open);  // no node has the id: nothing of any set
  EXPECT_EQ(open, 0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].rc, 28);
  // Code 2 covers two cases: node 23 names no set, and node 24 names a set that does not exist. An
  // unknown node id, just above, opens with 0 instead. The rows returned are ignored here.
  fetchAll(23, &open);
  EXPECT_EQ(open, 2);
  fetchAll(24, &open);
  EXPECT_EQ(open, 2);

  // Patterns ignore case and may match several nodes: "*" and "n?" both match N1 to N4, and the
  // answer is the set of N1.
  struct ForNode {
    const char* pattern;
    const char* set;
  } patterns[] = {{"*", "CLIENTS"}, {"n2", "NOTHING"}, {"N3", ""}, {"n?", "CLIENTS"}, {"X*", ""}};
  for (const ForNode& p : patterns) {
    SCOPED_TRACE(p.pattern);
    // Preset to other text, so that a call which left the buffer unwritten would fail the
    // comparison below.
    char result[ADM_OPTSET_NAME_MAX + 1] = "junk";
    InTransaction([&](tmTxnDesc* t) { EXPECT_EQ(admOptionSetForNode(t, p.pattern, result), 0); });
    EXPECT_STREQ(result, p.set);
  }
}

// The managed server's side: a set replaced keeps its id and its nodes, a
// withdrawn one clears them, options are stored as received; each call runs
// in a transaction that is rolled back when it fails.
TEST_F(OptionSets, ReceivedSetsReplaceAndWithdrawWhatTheServerHeld) {
  RunCases({
      {"define cloptset local description=mine", RC_OK, "BQX2046I"},
      {"define clientopt local domain /old", RC_OK, "BQX2050I"},
  });
  int32_t id = Set("LOCAL").id;
  SeedNode("N1", 31, "LOCAL");
  SeedNode("N2", 32, "OTHER");
  // Commits what succeeded, rolls back what failed.
  auto inTxn = [](const std::function<int(tmTxnDesc*)>& body) {
    tmTxnDesc* t = nullptr;
    EXPECT_EQ(tmBegin(&t), 0);
    // The lambda returns an int, so a fatal assertion cannot be used in it; the explicit return
    // keeps `body` from running without a transaction.
    if (t == nullptr) return -1;
    int rc = body(t);
    if (rc == 0) EXPECT_EQ(tmEnd(t), 0);
    else tmAbort(t);
    return rc;
  };
  // One call or group of calls that stands or falls together, with the code expected from the
  // first that fails.
  struct Step {
    const char* what;
    std::function<int(tmTxnDesc*)> body;
    int rc;
  };
  // Written by the steps through their captures, so both must outlive the loop that runs them. The
  // start value -1 tells a written id from an untouched one: `none` has to come back as 0, meaning
  // no earlier set.
  int32_t kept = -1;
  int32_t none = -1;
  std::vector<Step> steps = {
      {"replace the local set (mode 0) under its id",
       [&](tmTxnDesc* t) {
         // The delete hands back the old id and the add reuses it in the same transaction, so
         // nodes naming the set never see it missing. Mode 0 leaves their option set column alone.
         // The options are then added anew, and NOTANOPTION is accepted without a lookup.
         int rc = admDelClientOptSetObject(t, "LOCAL", 0, &kept);
         if (rc == 0) rc = admAddClientOptSet(t, "LOCAL", "", kept);
         if (rc == 0) rc = admAddClientOption(t, "LOCAL", "NOTANOPTION", 2, "kept as sent", 1);
         if (rc == 0) rc = admAddClientOption(t, "LOCAL", "DOMAIN", 0, "/new", 0);
         return rc;
       },
       0},
      {"a duplicate option fails the object",
       [&](tmTxnDesc* t) { return admAddClientOption(t, "LOCAL", "DOMAIN", 0, "/again", 0); }, 14},
      {"an option of a set that is not there",
       [&](tmTxnDesc* t) { return admAddClientOption(t, "ABSENT", "DOMAIN", 0, "/x", 0); }, 14},
      {"a mode outside 0 to 3", [&](tmTxnDesc* t) { return admDelClientOptSetObject(t, "LOCAL", 7, nullptr); }, 14},
      {"a new set takes a fresh id",
       [&](tmTxnDesc* t) {
         // FRESH does not exist yet, and deleting it still returns 0 with an id of 0. Passing that
         // 0 on makes the add choose a new id.
         int rc = admDelClientOptSetObject(t, "FRESH", 1, &none);
         return rc != 0 ? rc : admAddClientOptSet(t, "FRESH", "from the manager", none);
       },
       0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    EXPECT_EQ(inTxn(step.body), step.rc);
  }
  EXPECT_EQ(kept, id);
  EXPECT_EQ(none, 0);
  SetRow local = Set("LOCAL");
  EXPECT_EQ(local.id, id);
  EXPECT_TRUE(local.nullDescription);
  EXPECT_EQ(local.updatedBy, "$$CONFIG_MANAGER$$");
  // The earlier DOMAIN /old is gone, and the value is /new and not /again, as the step with the
  // duplicate was rolled back.
  EXPECT_EQ(Members(id), (std::vector<std::string>{"DOMAIN:0=/new", "NOTANOPTION:2=kept as sent!"}));
  EXPECT_TRUE(NodeNamesSet("N1"));
  SetRow fresh = Set("FRESH");
  // The new set's id lies above that of LOCAL, so no id in use was handed out again.
  EXPECT_GT(fresh.id, id);
  EXPECT_EQ(fresh.description, "from the manager");

  // The match returns an array of names closed by a null pointer, which the caller frees with a
  // single PK_FREE. The pattern is a comma-separated list; "nomatch" adds no entry and causes no
  // error.
  slist names = nullptr;
  InTransaction([&](tmTxnDesc* t) { EXPECT_EQ(admMatchClOptSets(t, "fr*,nomatch", &names), 0); });
  ASSERT_NE(names, nullptr);
  EXPECT_STREQ(names[0], "FRESH");
  EXPECT_EQ(names[1], nullptr);
  PK_FREE(names);

  // A set that no longer exists cannot be sent; sending never changes it.
  EXPECT_EQ(admSendClientOptSetObject("ABSENT", nullptr), 14);

  // Withdrawn (mode 2): no node names it any longer.
  int32_t gone = -1;
  // Mode 2 returns the id as mode 0 did but also clears the nodes: N1, which kept its set through
  // the replacement, now names none, while N2 with another set is untouched.
  EXPECT_EQ(inTxn([&](tmTxnDesc* t) { return admDelClientOptSetObject(t, "LOCAL", 2, &gone); }), 0);
  EXPECT_EQ(gone, id);
  EXPECT_FALSE(Set("LOCAL").found);
  EXPECT_TRUE(Members(id).empty());
  EXPECT_FALSE(NodeNamesSet("N1"));
  EXPECT_TRUE(NodeNamesSet("N2"));
}

// Administrators received from a configuration manager, each object in a
// transaction rolled back when it fails or when the last-system or in-use
// flag comes back.
TEST_F(OptionSets, ReceivedAdministratorsKeepTheirStateAndNeverReplaceSpecialNames) {
  // KEEPER will be received with its old password, CHANGER with a new one. KEEPER's lock and
  // contact show which parts of the state outlive a replacement.
  RunCases({
      {"register admin keeper same contact=desk", RC_OK, "BQX2068I"},
      {"lock admin keeper", RC_OK, "BQX2072I"},
      {"register admin changer before", RC_OK, "BQX2068I"},
      {"register admin boss secret", RC_OK, "BQX2068I"},
      {"grant authority boss classes=system", RC_OK, nullptr},
  });
  // BOSS becomes this server's last system administrator.
  InTransaction([&](tmTxnDesc* t) {
    // Removes the system authority row of administrator id 1, which leaves BOSS as the only
    // holder.
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, "System.Administrators", &h), 0);
    ColumnVector row[6] = {Int32(1)};
    ASSERT_EQ(tbDelete(h, row, nullptr, 0), 0);
  });
  auto adminRow = [](const char* name, std::vector<ColumnVector>* row, std::vector<unsigned char>* buffer) {
    return Fetch("Administrators", {Str(name)}, ADM_ADMIN_COLUMNS, row, buffer);
  };
  // Each row goes with its own buffer, so fetching into `after` and b2 does not touch `before` and
  // b1.
  std::vector<ColumnVector> before, after;
  std::vector<unsigned char> b1, b2;
  ASSERT_TRUE(adminRow("KEEPER", &before, &b1));
  PackedDate keptSet = adm::DateOfColumn(before[adm::AC_PWSET]);
  keptSet.year = 100;  // so that a date kept is told from one taken now
  unsigned char keptBytes[PACKED_DATE_LENGTH];
  DateToBytes(keptSet, keptBytes);
  // Both administrators get the marked date: KEEPER has to keep it, and CHANGER has to lose it
  // because its password changes.
  for (const char* name : {"KEEPER", "CHANGER"})
    Update("Administrators", {Str(name)}, ADM_ADMIN_COLUMNS, adm::AC_PWSET, admtest::Bytes(keptBytes, sizeof keptBytes));
  ASSERT_TRUE(adminRow("KEEPER", &before, &b1));
  int32_t keeperId = tbIntColumn(before[adm::AC_ID], -1);

  // Replaces `name` (mode) with a definition: the answer of the first call
  // that fails, or 0; the flags as they came back.
  struct Flags {
    // -1 means the call did not write the flag. That is expected of lastSystem when the definition
    // brings system authority, since no pointer is passed for it then.
    int inUse = -1;
    int lastSystem = -1;
  };
  // Deletes and re-adds an administrator in one transaction. `saved` carries state from the delete
  // to the add, which is how a lock and a password date survive, so the two calls must run in this
  // order.
  auto receive = [](const char* name, const char* password, int mode, int system, Flags* flags) {
    AdminDef def{};
    std::snprintf(def.name, sizeof def.name, "%s", name);
    std::snprintf(def.password, sizeof def.password, "%s", password);
    def.system = system;
    def.oper = 1;
    def.passExpiration = 30;
    tmTxnDesc* t = nullptr;
    EXPECT_EQ(tmBegin(&t), 0);
    AdmSavedAdmin saved{};
    int rc = admDelAdminObject(t, name, mode, &flags->inUse, system ? nullptr : &flags->lastSystem, nullptr, &saved);
    // lastSystem is compared with 1 and not required to be 0, since it stays -1 when it was not
    // asked for. inUse is always asked for and has to be 0.
    bool keep = rc == 0 && flags->inUse == 0 && flags->lastSystem != 1;
    if (keep) rc = admAddAdmin(t, &def, &saved);
    pkWipe(&saved, sizeof saved);
    // A raised flag gives rc 0 with `keep` false: the delete is rolled back although 0 is
    // returned. The first BOSS case ends this way, so callers must read the flags as well as the
    // code.
    if (rc == 0 && keep) EXPECT_EQ(tmEnd(t), 0);
    else tmAbort(t);
    return rc;
  };
  struct Case {
    const char* name;
    const char* password;
    int mode;
    int system;
    int rc;
    int lastSystem;
  } cases[] = {
      {"KEEPER", "SAME", 0, 0, 0, 0},
      {"CHANGER", "AFTER", 1, 0, 0, 0},
      {"BOSS", "OTHER", 0, 0, 0, 1},  // stays: it is the last system administrator
      {"BOSS", "OTHER", 1, 1, 0, -1},  // with system authority it is replaced
      {"NEWONE", "FIRST", 1, 0, 0, 0},
      {"SERVER_CONSOLE", "X", 0, 0, 14, 0},
      {"NONE", "X", 0, 0, 14, 0},
      {"BAD$NAME", "X", 0, 0, 14, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " mode " + std::to_string(c.mode));
    Flags flags;
    EXPECT_EQ(receive(c.name, c.password, c.mode, c.system, &flags), c.rc);
    // A refused name makes no promise about the flags, so the lastSystem column of the cases
    // expecting 14 is not checked.
    if (c.rc == 0) {
      EXPECT_EQ(flags.lastSystem, c.lastSystem);
    }
  }
  ASSERT_TRUE(adminRow("KEEPER", &after, &b2));
  // Same id, still locked and with the marked date, so the row was replaced without losing its
  // identity. The contact, by contrast, is not carried over, as the definition did not supply one.
  EXPECT_EQ(tbIntColumn(after[adm::AC_ID], -1), keeperId);
  EXPECT_EQ(tbIntColumn(after[adm::AC_LOCKED], -1), 1);
  EXPECT_EQ(adm::DateOfColumn(after[adm::AC_PWSET]).year, 100);
  EXPECT_EQ(adm::ColumnText(after[adm::AC_REGISTRAR]), "$$CONFIG_MANAGER$$");
  EXPECT_TRUE(after[adm::AC_CONTACT].type == TB_COL_NULL);
  ASSERT_TRUE(adminRow("CHANGER", &after, &b2));
  // A password that differs from the stored one gives the date a new value, so the marked year
  // must be gone.
  EXPECT_NE(adm::DateOfColumn(after[adm::AC_PWSET]).year, 100);
  char clear[ADM_PASSWORD_SIZE] = {};
  // The password is read back in the clear to prove the new one was stored; 7 is the length of the
  // name. The buffer is wiped after the comparison.
  InTransaction([&](tmTxnDesc* t) { EXPECT_EQ(admGetAdminPw(t, "CHANGER", 7, clear), 0); });
  EXPECT_STREQ(clear, "AFTER");
  pkWipe(clear, sizeof clear);
  // The registrar shows that the second BOSS case, the one with system authority, replaced the row
  // that the first had left in place.
  ASSERT_TRUE(adminRow("BOSS", &after, &b2));
  EXPECT_EQ(adm::ColumnText(after[adm::AC_REGISTRAR]), "$$CONFIG_MANAGER$$");
  EXPECT_TRUE(adminRow("SERVER_CONSOLE", &after, &b2));
  EXPECT_FALSE(adminRow("BAD$NAME", &after, &b2));
  // `after` has to keep holding NEWONE from here on: its id is taken from this row further down.
  ASSERT_TRUE(adminRow("NEWONE", &after, &b2));
  EXPECT_EQ(tbIntColumn(after[adm::AC_LOCKED], -1), 0);

  // Restricted authority arrives after the definition.
  auto oneCall = [](const std::function<int(tmTxnDesc*)>& body) {
    tmTxnDesc* t = nullptr;
    EXPECT_EQ(tmBegin(&t), 0);
    int rc = body(t);
    if (rc == 0) EXPECT_EQ(tmEnd(t), 0);
    else tmAbort(t);
    return rc;
  };
  // Committed in a transaction of its own, so the identical call that follows meets an existing
  // row and returns 14.
  EXPECT_EQ(oneCall([](tmTxnDesc* t) { return admAddPolicyAuth(t, "NEWONE", "STANDARD"); }), 0);
  EXPECT_EQ(oneCall([](tmTxnDesc* t) { return admAddPolicyAuth(t, "NEWONE", "STANDARD"); }), 14);
  EXPECT_EQ(oneCall([](tmTxnDesc* t) { return admAddStorageAuth(t, "NEWONE", "POOL1"); }), 0);
  EXPECT_EQ(oneCall([](tmTxnDesc* t) { return admAddStorageAuth(t, "NOBODY", "POOL1"); }), 14);
  int32_t newId = tbIntColumn(after[adm::AC_ID], -1);
  std::vector<ColumnVector> auth;
  std::vector<unsigned char> b3;
  // The authority row is found by administrator id and domain name together, and it records the
  // same registrar as the administrator itself.
  EXPECT_TRUE(Fetch("Policy.Administrators", {Int32(newId), Str("STANDARD")}, 6, &auth, &b3));
  EXPECT_EQ(adm::ColumnText(auth[3]), "$$CONFIG_MANAGER$$");
  // This row comes from the `oper` flag that `receive` sets in each definition; no separate call
  // granted it.
  EXPECT_TRUE(Fetch("Operator.Administrators", {Int32(newId)}, 6, &auth, &b3));

  // The definition carries the clear password: a session without a session
  // key never receives it.
  SessionDescriptor plain{};
  EXPECT_EQ(admSendAdminObject("NEWONE", &plain), 14);
  EXPECT_EQ(admSendAdminObject("NEWONE", nullptr), 14);
}

}  // namespace
