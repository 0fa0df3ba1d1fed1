// Scheduled clients and clients of the legacy protocol against the running
// server role, the test being the client through the project's own
// protocol clients over TCP/IP: a scheduled operation from its query to its
// result, with a backup on the same session; legacy sign-ons, password
// updates, backup, query, retrieve and deletion by corrname; and, through a
// storage agent, a scheduler sign-on that never reaches its loop.
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/legacy_client.h"
#include "tests/support/node_client.h"
#include "tests/support/process.h"
#include "tests/support/server_role.h"
#include "tests/support/server_role_checks.h"

namespace {

using zoztest::Bytes;
using zoztest::LegacyClient;
using zoztest::NodeClient;
using zoztest::Verb;

// Time limit in milliseconds handed to the console waits and halts, so a message that never comes
// fails an expectation instead of blocking the run.
constexpr int kBoundMs = 60000;

// One server serves all tests of this suite, so nodes, file spaces, rules and schedules made by
// one test are still there for the next. New tests need their own node, corrname or schedule name
// where they count rows.
class SchedLegacySystem : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Held by a raw static pointer: created once here, deleted and reset to null in
    // TearDownTestSuite.
    server_ = new zoztest::ServerRole();
    zoztest::ServerRoleConfig config;
    // TXNGROUPMAX 4 is what the corrname test relies on: its fifth update in one transaction goes
    // past the limit. Raising it means sending more updates there.
    config.extraOptions = "COMMTIMEOUT 600\nIDLETIMEOUT 600\nTXNGROUPMAX 4\n";
    ASSERT_TRUE(server_->Start(config)) << server_->Console(300);
    ASSERT_TRUE(Type("define stgpool backuppool disk", "BQX2200I")) << server_->Console(300);
    // The pool has to exist before its volume, and the volume before any test sends object data,
    // such as the 50000-byte backup.
    ASSERT_TRUE(zoztest::DefineDiskVolume(
        *server_, "define volume backuppool " + server_->dir() + "/backup1.dsm formatsize=24", kBoundMs, 120000))
        << server_->Console(300);
    // ZPWNODE is kept apart because its password is changed by a test; SNODE and ZNODE must keep
    // theirs, since many tests sign on with it.
    for (const char* node : {"SNODE", "ZNODE", "ZPWNODE"})
      ASSERT_TRUE(Type(std::string("register node ") + node + " nodepw", "BQX2060I")) << server_->Console(300);
  }
  static void TearDownTestSuite() {
    // The lambda reads the console through server_, so the halt check has to finish before the
    // delete below.
    zoztest::ExpectCleanHalt(server_, [&] { return server_->Console(300); });
    delete server_;
    server_ = nullptr;
  }
  static bool Type(const std::string& command, const std::string& expected) {
    return zoztest::TypeAndWait(*server_, command, expected, kBoundMs);
  }
  static bool Seen(const std::string& text) { return server_->process()->waitForOutput(text, kBoundMs, 0); }

  static zoztest::ServerRole* server_;
};
zoztest::ServerRole* SchedLegacySystem::server_ = nullptr;

// One send and one receive, with no transaction around them. Yields nullopt if the send fails or
// no verb arrives; the session must already be signed on.
std::optional<Verb> Pending(NodeClient& c, const std::string& node) {
  if (!c.Send(zoztest::CSQryPendingVerb(node))) return std::nullopt;
  return c.Receive();
}

}  // namespace

// The schedule's start, read from the pending answer, ties the steps together: the same bytes go
// into the start verb and into the results verb, with an ordinary file-space transaction between
// them on the same connection.
TEST_F(SchedLegacySystem, AScheduledOperationRunsFromItsQueryToItsResult) {
  // Starting now with a two-hour window keeps the schedule due for as long as the test runs, so
  // the pending query has something to return.
  ASSERT_TRUE(Type("define schedule standard nightly starttime=now duration=2 durunits=hours", "BQX2500I"))
      << server_->Console(300);
  ASSERT_TRUE(Type("define association standard nightly snode", "BQX2510I")) << server_->Console(300);

  NodeClient c;
  zoztest::NodeSignOnOptions o;
  o.name = "SNODE";
  o.password = "NODEPW";
  // Session type 5 marks the scheduler sign-on; the agent test uses the same value and expects a
  // refusal.
  o.sessType = 5;
  ASSERT_TRUE(c.Connect(server_->port()) && c.SignOn(o)) << server_->Console(300);

  // The pending schedule: the node name, the schedule's name and start.
  std::optional<Verb> answer = Pending(c, "snode");
  ASSERT_TRUE(answer) << server_->Console(300);
  ASSERT_EQ(answer->code(), 33u);
  // Checked fatally, because the fixed offsets read below, up to byte 18 for the start, must lie
  // inside the answer.
  ASSERT_GE(answer->bytes.size(), 49u);
  // The first two bytes of a verb carry its own total length, so a 70-byte answer would have 70
  // there.
  EXPECT_EQ(zoztest::TwoAt(answer->bytes, 0), answer->bytes.size());
  EXPECT_EQ(zoztest::TextAt(*answer, 4, 49), "SNODE");
  // The schedule was defined in lower case and comes back in upper case. This is fatal because the
  // start taken next is only useful if it belongs to this schedule.
  ASSERT_EQ(zoztest::TextAt(*answer, 8, 49), "NIGHTLY");
  // Seven raw bytes, offsets 12 to 18. They are never interpreted here, only sent back unchanged
  // to name this occurrence of the schedule.
  Bytes start(answer->bytes.begin() + 12, answer->bytes.begin() + 19);

  // The operation starts; its data work runs the node loop on the session.
  ASSERT_TRUE(c.Send(zoztest::CSStartOpVerb("SNODE", "nightly", start)));
  answer = c.Receive();
  // The length test comes last in the chain and guards the read of byte 4, where 1 means the
  // request was accepted.
  ASSERT_TRUE(answer && answer->code() == 10 && answer->bytes.size() >= 5) << server_->Console(300);
  EXPECT_EQ(answer->bytes[4], 1);
  zoztest::FSAddFields fs;
  fs.name = "/sched";
  ASSERT_TRUE(c.BeginTxn() && c.Send(zoztest::FSAddVerb(fs)));
  std::optional<zoztest::EndTxnAnswer> end = c.EndTxn();
  ASSERT_TRUE(end) << server_->Console(300);
  // A vote of 1 is a commit; the reason is printed only to explain a failure.
  EXPECT_EQ(end->vote, 1) << end->reason << server_->Console(300);

  // The results go back to the scheduler session and the event completes.
  ASSERT_TRUE(c.Send(zoztest::CSResultsVerb("SNODE", "NIGHTLY", start, true, 0)));
  // The results verb is answered in the same form as the start verb, code 10 with the outcome in
  // byte 4.
  answer = c.Receive();
  ASSERT_TRUE(answer && answer->code() == 10 && answer->bytes.size() >= 5) << server_->Console(300);
  EXPECT_EQ(answer->bytes[4], 1);
  EXPECT_TRUE(c.SignOff());
  EXPECT_TRUE(Type("query event standard nightly", "Completed")) << server_->Console(300);

  // A second BeginTxn while one is open ends the session (444).
  NodeClient d;
  // The options are reused, so this is a scheduler session too. A new connection is needed because
  // the first one has signed off.
  ASSERT_TRUE(d.Connect(server_->port()) && d.SignOn(o));
  // Both calls succeed on the client's side; the refusal only shows afterwards, as a closed
  // connection and a console message.
  ASSERT_TRUE(d.BeginTxn() && d.BeginTxn());
  EXPECT_TRUE(d.WaitClosed()) << server_->Console(300);
  EXPECT_TRUE(Seen("BQX0444E")) << server_->Console(300);
}

// QNODE is registered just for this test, so exactly one schedule can be expected whatever the
// other tests have associated with their nodes.
TEST_F(SchedLegacySystem, ANodeListsItsOwnPendingSchedulesOnly) {
  ASSERT_TRUE(Type("register node qnode nodepw", "BQX2060I")) << server_->Console(300);
  // The priority and the description are chosen to be recognisable: both are looked up again in
  // the listed row.
  ASSERT_TRUE(Type("define schedule standard listed starttime=now duration=2 durunits=hours priority=3 "
                   "description=\"the listed one\"",
                   "BQX2500I"))
      << server_->Console(300);
  ASSERT_TRUE(Type("define association standard listed qnode", "BQX2510I")) << server_->Console(300);
  NodeClient c;
  zoztest::NodeSignOnOptions o;
  o.name = "QNODE";
  o.password = "NODEPW";
  ASSERT_TRUE(c.Connect(server_->port()) && c.SignOn(o)) << server_->Console(300);
  zoztest::EndTxnAnswer end;
  // Query returns the rows and puts the closing vote and reason into end, so an empty list can be
  // told apart by its reason.
  std::vector<Verb> listed = c.Query(zoztest::CSQrySchedulesVerb("qnode"), &end);
  ASSERT_EQ(listed.size(), 1u) << server_->Console(300);
  EXPECT_EQ(end.reason, 0);
  const Verb& v = listed[0];
  ASSERT_EQ(v.code(), 37u);
  EXPECT_EQ(zoztest::TwoAt(v.bytes, 0), v.bytes.size());
  EXPECT_EQ(zoztest::TextAt(v, 4, 61), "QNODE");
  // Names come back in upper case although typed in lower case, while the quoted description below
  // keeps its case.
  EXPECT_EQ(zoztest::TextAt(v, 8, 61), "LISTED");
  EXPECT_EQ(zoztest::TextAt(v, 12, 61), "the listed one");
  EXPECT_EQ(zoztest::TwoAt(v.bytes, 32), 3u);  // the priority
  // Another node's schedules are not the session's to list.
  EXPECT_TRUE(c.Query(zoztest::CSQrySchedulesVerb("snode"), &end).empty());
  // Asking for another node's schedules gives reason 1 and no rows, but the session survives, as
  // the sign-off shows. A pending query for another node is treated more harshly and ends the
  // session.
  EXPECT_EQ(end.reason, 1);
  EXPECT_TRUE(c.SignOff());
}

TEST_F(SchedLegacySystem, SchedulerVerbsOfAnotherNodeOrOutOfOrderEndTheSession) {
  zoztest::NodeSignOnOptions o;
  o.name = "SNODE";
  o.password = "NODEPW";
  o.sessType = 5;
  // Each case is one verb that must close the session, with the console message that explains the
  // closing.
  struct Case {
    const char* what;
    Bytes verb;
    const char* message;
  } cases[] = {
      {"another node's pending query", zoztest::CSQryPendingVerb("ZNODE"), "BQX2712E"},
      {"an EndTxn without a transaction", zoztest::EndTxnVerb(1), "BQX0444E"},
  };
  for (const Case& k : cases) {
    // Every case needs a fresh connection, since the one before it has been closed by the server.
    NodeClient c;
    ASSERT_TRUE(c.Connect(server_->port()) && c.SignOn(o)) << k.what;
    ASSERT_TRUE(c.Send(k.verb)) << k.what;
    EXPECT_TRUE(c.WaitClosed()) << k.what << server_->Console(300);
    EXPECT_TRUE(Seen(k.message)) << k.what << server_->Console(300);
  }
  // A pending query names the node in any case, cut to 64 characters.
  NodeClient c;
  ASSERT_TRUE(c.Connect(server_->port()) && c.SignOn(o));
  std::optional<Verb> answer = Pending(c, "snode");
  ASSERT_TRUE(answer && answer->code() == 33u) << server_->Console(300);
  EXPECT_EQ(zoztest::TextAt(*answer, 4, 49), "SNODE");
  EXPECT_TRUE(c.SignOff());
}

// ---------------------------------------------------------------------------
// The legacy protocol
// ---------------------------------------------------------------------------

TEST_F(SchedLegacySystem, LegacySignOnsAreRefusedOrAcceptedByLevelKindAndPassword) {
  // The result answers the sign-on itself and authResult the password check; -1 stands for a check
  // that was never reached. A wrong password therefore gives 0 and 2, while level 4 is turned away
  // earlier with 58 and -1.
  struct Case {
    const char* what;
    uint8_t level, kind;
    std::string password;
    int result, authResult;
    const char* message;
  } cases[] = {
      {"level 4", 4, 1, "NODEPW", 58, -1, "BQX0428E"},
      {"level 6", 6, 1, "NODEPW", 58, -1, "BQX0427E"},
      {"open registration", 5, 2, "", 57, -1, "BQX0426E"},
      {"a wrong password", 5, 1, "WRONG", 0, 2, "BQX0424E"},
      {"level 5", 5, 1, "NODEPW", 0, 1, "BQX0401I"},
  };
  for (const Case& k : cases) {
    LegacyClient c;
    ASSERT_TRUE(c.Connect(server_->port())) << k.what;
    zoztest::LegacySignOn out;
    // The return value is left alone because four of the five cases are meant to fail; the verdict
    // is read from out.
    c.SignOn("znode", k.password, k.kind, k.level, 19, &out);
    EXPECT_EQ(out.result, k.result) << k.what << server_->Console(300);
    EXPECT_EQ(out.authResult, k.authResult) << k.what << server_->Console(300);
    EXPECT_TRUE(Seen(k.message)) << k.what << server_->Console(300);
    // Verb 20 closes a legacy session. Its send is not checked, as a refused session may already
    // be gone.
    c.Send(zoztest::ShortVerb(20));
  }
  // Platform code 20 shows as "??".
  LegacyClient c;
  ASSERT_TRUE(c.Connect(server_->port()));
  ASSERT_TRUE(c.SignOn("znode", "NODEPW", 1, 5, 20));
  // The backslash keeps the two question marks and the parenthesis from forming a trigraph, which
  // older language modes would replace with a bracket. The text searched for is unchanged.
  EXPECT_TRUE(Seen("ZNODE (?\?)")) << server_->Console(300);
  c.Send(zoztest::ShortVerb(20));
}

TEST_F(SchedLegacySystem, APasswordUpdateNeedsTheOldPasswordAndTheClientsCommit) {
  // The vote is the client's own, 1 to commit and 2 to abort; reason is what the server answers,
  // and passwordAfter must still sign on once the case is over.
  struct Case {
    const char* what;
    std::string oldPw, newPw;
    uint8_t vote;
    int reason;
    std::string passwordAfter;
  } cases[] = {
      {"a wrong old password", "BADOLD", "NEWPW1", 1, 6, "NODEPW"},
      {"the client votes abort", "NODEPW", "NEWPW2", 2, 3, "NODEPW"},
      {"the right old password", "NODEPW", "NEWPW3", 1, 0, "NEWPW3"},
  };
  // Order matters: every case signs on with NODEPW, so the one case that really changes the
  // password has to stay last.
  for (const Case& k : cases) {
    LegacyClient c;
    ASSERT_TRUE(c.Connect(server_->port())) << k.what;
    ASSERT_TRUE(c.SignOn("zpwnode", "NODEPW", 3)) << k.what << server_->Console(300);
    // Verb 18 opens a legacy transaction and must come before the update it is to cover.
    ASSERT_TRUE(c.Send(zoztest::ShortVerb(18)));
    // The verb is built with this session's key, so it can only be made after the sign-on and not
    // reused for another session.
    ASSERT_TRUE(c.Send(zoztest::UpdIDParms1Verb(k.oldPw, k.newPw, c.sessionKey())));
    std::optional<std::pair<int, int>> end = c.EndTxn(k.vote);
    ASSERT_TRUE(end) << k.what << server_->Console(300);
    // The server's vote follows from the reason: 0 gives 1, a commit, and anything else gives 2.
    // The aborting client thus sees 2 with reason 3.
    EXPECT_EQ(end->first, k.reason == 0 ? 1 : 2) << k.what;
    EXPECT_EQ(end->second, k.reason) << k.what << server_->Console(300);
    c.Send(zoztest::ShortVerb(20));
    // The password the node has now.
    LegacyClient after;
    ASSERT_TRUE(after.Connect(server_->port()));
    // A second sign-on proves what was stored. After the aborted case NODEPW still has to work,
    // which shows that NEWPW2 was dropped.
    EXPECT_TRUE(after.SignOn("zpwnode", k.passwordAfter)) << k.what << server_->Console(300);
    after.Send(zoztest::ShortVerb(20));
  }
  EXPECT_TRUE(Seen("BQX0500E")) << server_->Console(300);
}

TEST_F(SchedLegacySystem, TheLegacyProtocolServesANodeUntilItMovesToTheCurrentOne) {
  ASSERT_TRUE(Type("register node znew nodepw", "BQX2060I")) << server_->Console(300);
  // The first legacy sign-on moves the node from state 0 to 1, which the
  // next one accepts.
  for (int i = 0; i < 2; ++i) {
    // Two rounds with the same node: the first covers the step from state 0 to 1, the second a
    // node already in state 1. A freshly registered node is needed for this.
    LegacyClient c;
    ASSERT_TRUE(c.Connect(server_->port()));
    EXPECT_TRUE(c.SignOn("znew", "NODEPW")) << i << server_->Console(300);
    c.Send(zoztest::ShortVerb(20));
  }
  // A sign-on of the current protocol moves it on; the legacy protocol is
  // then refused (58, message 436).
  NodeClient n;
  zoztest::NodeSignOnOptions o;
  o.name = "ZNEW";
  o.password = "NODEPW";
  ASSERT_TRUE(n.Connect(server_->port()));
  // Fatal, because the refusal checked below only means something once this sign-on has gone
  // through.
  ASSERT_TRUE(n.SignOn(o)) << server_->Console(300);
  n.SignOff();
  LegacyClient c;
  ASSERT_TRUE(c.Connect(server_->port()));
  zoztest::LegacySignOn out;
  EXPECT_FALSE(c.SignOn("znew", "NODEPW", 1, 5, 19, &out));
  // 58 is also the answer to a wrong level, so the console message is needed to tell the two
  // refusals apart.
  EXPECT_EQ(out.result, 58) << server_->Console(300);
  EXPECT_TRUE(Seen("BQX0436")) << server_->Console(300);
}

// The steps build on each other: the file space gives the corrname a meaning, the backup fills it,
// the query supplies the object number for the retrieve, and the deletion empties it again. The
// last step ends the session, so nothing can follow it.
TEST_F(SchedLegacySystem, ALegacyNodeBacksUpQueriesRetrievesAndDeletesByCorrname) {
  LegacyClient c;
  ASSERT_TRUE(c.Connect(server_->port()));
  ASSERT_TRUE(c.SignOn("znode", "NODEPW")) << server_->Console(300);
  // The client picks the corrname; later verbs name the file space by these two bytes rather than
  // by "/legacy".
  const Bytes corr = {7, 0};
  std::pair<int, int> end;

  // The file space by its corrname, then the next corrname.
  ASSERT_TRUE(c.Send(zoztest::ShortVerb(18)));
  ASSERT_TRUE(c.Send(zoztest::FsInfoInsVerb("/legacy", corr, Bytes{0, 0, 0, 0, 0, 0, 0, 1, 2})));
  ASSERT_TRUE(c.Send(zoztest::SetNextCorrnameVerb(Bytes{8, 0})));
  std::optional<std::pair<int, int>> done = c.EndTxn();
  ASSERT_TRUE(done) << server_->Console(300);
  // The pair is vote and reason, so (1, 0) is a clean commit and (2, n) an abort for reason n.
  EXPECT_EQ(*done, std::make_pair(1, 0)) << server_->Console(300);

  // The byte 0xFA acts as a pattern that matches any name.
  std::vector<Verb> rows = c.Query(zoztest::FsInfoQryVerb("znode", "\xFA"), &end);
  EXPECT_EQ(end, std::make_pair(1, 0)) << server_->Console(300);
  // One row means this must run before the archive test, which adds a second file space to the
  // same node.
  ASSERT_EQ(rows.size(), 1u) << server_->Console(300);
  EXPECT_EQ(rows[0].code(), 6u);
  EXPECT_EQ(zoztest::FieldOf(rows[0], 4, 48), zoztest::ToBytes("fsinfo"));
  EXPECT_EQ(zoztest::FieldOf(rows[0], 9, 48), zoztest::ToBytes("/legacy"));
  EXPECT_EQ(zoztest::FieldOf(rows[0], 13, 48), corr);
  rows = c.Query(zoztest::NextCorrnameQryVerb("znode"), &end);
  ASSERT_EQ(rows.size(), 1u) << server_->Console(300);
  // The inner parentheses keep the macro from splitting the braced list at its comma.
  EXPECT_EQ(zoztest::FieldOf(rows[0], 44, 48), (Bytes{8, 0}));

  // A backup with data, one without.
  Bytes data = zoztest::Pattern(50000, 3);
  ASSERT_TRUE(c.Send(zoztest::ShortVerb(18)));
  // The insert announces the size, so it has to equal the number of bytes sent in the data verbs
  // that follow.
  ASSERT_TRUE(c.Send(zoztest::BackIns1Verb(corr, 1, "/dir", "/file1", "owner", static_cast<uint32_t>(data.size()),
                                           Bytes{9, 9})));
  // The data goes directly after its own insert, before the next object is named.
  for (const Bytes& v : zoztest::DataVerbs(data, false)) ASSERT_TRUE(c.Send(v));
  // With size 0 no data verbs follow, and the next verb is read as a new request.
  ASSERT_TRUE(c.Send(zoztest::BackIns1Verb(corr, 1, "/dir", "/empty", "owner", 0, {})));
  done = c.EndTxn();
  ASSERT_TRUE(done) << server_->Console(300);
  EXPECT_EQ(*done, std::make_pair(1, 0)) << server_->Console(300);

  // The query finds both; the plain form without function-map bit 1.
  rows = c.Query(zoztest::BackQry1Verb("znode", corr, 1, "/dir", "\xFA", "\xFA"), &end);
  EXPECT_EQ(end, std::make_pair(1, 0)) << server_->Console(300);
  ASSERT_EQ(rows.size(), 2u) << server_->Console(300);
  // 0 stands for "not found"; the check after the loop stops the test before such a number reaches
  // the retrieve.
  uint32_t number = 0;
  for (const Verb& r : rows) {
    EXPECT_EQ(r.code(), 6u);
    // The owner arrives in EBCDIC and needs converting, whereas the object name is compared byte
    // for byte as it was sent.
    EXPECT_EQ(zoztest::FromEbcdic(zoztest::FieldOf(r, 17, 48)), "owner");
    // The row is chosen by name, so the order in which the two objects are listed doesn't matter.
    if (zoztest::FieldOf(r, 13, 48) == zoztest::ToBytes("/file1")) number = zoztest::FourAt(r.bytes, 21);
  }
  ASSERT_NE(number, 0u);
  // With bit 1 the enhanced form.
  ASSERT_TRUE(c.Send(zoztest::ClientFuncMap1Verb({1})));
  rows = c.Query(zoztest::BackQry1Verb("znode", corr, 1, "/dir", "/file1", "\xFA"), &end);
  ASSERT_EQ(rows.size(), 1u) << server_->Console(300);
  // The same query gave code 6 before the function map was sent; 12 is the enhanced row.
  EXPECT_EQ(rows[0].code(), 12u);

  // The retrieve gives the bytes back as they were stored.
  rows = c.Query(zoztest::BackRtrv1Verb("znode", corr, 1, "/dir", "/file1", "owner", number), &end);
  EXPECT_EQ(end, std::make_pair(1, 0)) << server_->Console(300);
  Bytes back;
  // Only verbs of code 7 hold object data, after a four-byte header: a verb of 104 bytes adds 100
  // to the result. Other verbs in the answer are skipped.
  for (const Verb& r : rows)
    if (r.code() == 7u) back.insert(back.end(), r.bytes.begin() + 4, r.bytes.end());
  EXPECT_EQ(back, data) << server_->Console(300);
  // A wrong object number finds nothing (reason 2).
  rows = c.Query(zoztest::BackRtrv1Verb("znode", corr, 1, "/dir", "/file1", "owner", number + 1), &end);
  EXPECT_EQ(end, std::make_pair(2, 2)) << server_->Console(300);

  // The deletion leaves no active version.
  ASSERT_TRUE(c.Send(zoztest::ShortVerb(18)));
  // A backup deletion names the object without a number, unlike the archive deletion in the next
  // test.
  ASSERT_TRUE(c.Send(zoztest::BackDel1Verb(corr, 1, "/dir", "/file1")));
  done = c.EndTxn();
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, std::make_pair(1, 0)) << server_->Console(300);
  rows = c.Query(zoztest::BackQry1Verb("znode", corr, 1, "/dir", "/file1", "\xFA", 1), &end);
  EXPECT_TRUE(rows.empty());
  // An empty query result is reported as an abort with reason 2, not as a commit without rows.
  EXPECT_EQ(end, std::make_pair(2, 2)) << server_->Console(300);

  // Too many updates in one transaction end the session (445).
  ASSERT_TRUE(c.Send(zoztest::ShortVerb(18)));
  // Five updates against a TXNGROUPMAX of 4. "/x" was never backed up, so it is the number of
  // verbs that counts, not the objects removed.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(c.Send(zoztest::BackDel1Verb(corr, 1, "/dir", "/x")));
  EXPECT_TRUE(c.peer().WaitClosed()) << server_->Console(300);
  EXPECT_TRUE(Seen("BQX0445E")) << server_->Console(300);
}

TEST_F(SchedLegacySystem, ALegacyNodeArchivesRetrievesDeletesAndKeepsRules) {
  LegacyClient c;
  ASSERT_TRUE(c.Connect(server_->port()));
  ASSERT_TRUE(c.SignOn("znode", "NODEPW")) << server_->Console(300);
  // A different corrname from the backup test's {7, 0}, because both file spaces belong to ZNODE
  // on the shared server.
  const Bytes corr = {9, 0};
  std::pair<int, int> end;
  ASSERT_TRUE(c.Send(zoztest::ShortVerb(18)));
  ASSERT_TRUE(c.Send(zoztest::FsInfoInsVerb("/archive", corr, Bytes{0, 0, 0, 0, 0, 0, 0, 1})));
  std::optional<std::pair<int, int>> done = c.EndTxn();
  ASSERT_TRUE(done);
  ASSERT_EQ(*done, std::make_pair(1, 0)) << server_->Console(300);

  // An archive copy without data (its description kept).
  ASSERT_TRUE(c.Send(zoztest::ShortVerb(18)));
  ASSERT_TRUE(c.Send(zoztest::ArchIns1Verb(corr, 1, "/a", "/doc", "", 0, "yearly", Bytes{1})));
  done = c.EndTxn();
  ASSERT_TRUE(done);
  ASSERT_EQ(*done, std::make_pair(1, 0)) << server_->Console(300);

  std::vector<Verb> rows = c.Query(zoztest::ArchQry1Verb("znode", corr, 1, "/a", "\xFA", "\xFA", "\xFA"), &end);
  EXPECT_EQ(end, std::make_pair(1, 0)) << server_->Console(300);
  ASSERT_EQ(rows.size(), 1u) << server_->Console(300);
  EXPECT_EQ(rows[0].code(), 1u);
  EXPECT_EQ(zoztest::FieldOf(rows[0], 43, 51), zoztest::ToBytes("yearly"));
  EXPECT_EQ(zoztest::FieldOf(rows[0], 4, 51), corr);
  // Needed three times below: for the retrieve, as the base of a wrong number, and for the
  // deletion.
  uint32_t number = zoztest::FourAt(rows[0].bytes, 21);
  // Its retrieve finds no data (reason 5); a wrong number finds no copy (2).
  rows = c.Query(zoztest::ArchRtrv1Verb("znode", corr, 1, "/a", "/doc", number, ""), &end);
  // Reason 5 says that the copy exists but holds nothing, reason 2 that no such copy was found.
  EXPECT_EQ(end, std::make_pair(2, 5)) << server_->Console(300);
  rows = c.Query(zoztest::ArchRtrv1Verb("znode", corr, 1, "/a", "/doc", number + 1, ""), &end);
  EXPECT_EQ(end, std::make_pair(2, 2)) << server_->Console(300);

  // A rule for every file space (corrname 250) comes back as 250.
  ASSERT_TRUE(c.Send(zoztest::ShortVerb(18)));
  // 250 is 0xFA, the match-all byte used in the name patterns, here as a one-byte corrname. The 11
  // sent first returns in byte 8 of the queried rule.
  ASSERT_TRUE(c.Send(zoztest::AuthDef1Verb(11, "SNODE", "", Bytes{250}, "\xFA", "\xFA")));
  done = c.EndTxn();
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, std::make_pair(1, 0)) << server_->Console(300);
  rows = c.Query(zoztest::ShortVerb(4), &end);
  ASSERT_EQ(rows.size(), 1u) << server_->Console(300);
  EXPECT_EQ(rows[0].code(), 5u);
  EXPECT_EQ(rows[0].bytes[8], 11);
  EXPECT_EQ(zoztest::FieldOf(rows[0], 17, 29), (Bytes{250}));
  EXPECT_EQ(zoztest::FromEbcdic(zoztest::FieldOf(rows[0], 9, 29)), "SNODE");

  // The archive copy is deleted by its number.
  ASSERT_TRUE(c.Send(zoztest::ShortVerb(18)));
  // The number picks out this one archive copy; the name alone is not what identifies it here.
  ASSERT_TRUE(c.Send(zoztest::ArchDel1Verb(corr, 1, "/a", "/doc", number)));
  done = c.EndTxn();
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, std::make_pair(1, 0)) << server_->Console(300);
  rows = c.Query(zoztest::ArchQry1Verb("znode", corr, 1, "/a", "\xFA", "\xFA", "\xFA"), &end);
  EXPECT_TRUE(rows.empty());
  EXPECT_EQ(end, std::make_pair(2, 2)) << server_->Console(300);
}

// Guards the framing of the session: after an error the server must still consume the data
// announced by an insert, or those bytes would be taken for the next verbs.
TEST_F(SchedLegacySystem, AFailedLegacyTransactionStillReadsTheDataOfItsInserts) {
  LegacyClient c;
  ASSERT_TRUE(c.Connect(server_->port()));
  ASSERT_TRUE(c.SignOn("znode", "NODEPW")) << server_->Console(300);
  Bytes data = zoztest::Pattern(40000, 5);
  ASSERT_TRUE(c.Send(zoztest::ShortVerb(18)));
  // An unknown rule first: the transaction's reason is set.
  ASSERT_TRUE(c.Send(zoztest::ShortVerb(3, Bytes{0, 0, 0x7F, 0x7F})));
  ASSERT_TRUE(c.Send(zoztest::BackIns1Verb(Bytes{7, 0}, 1, "/dir", "/dropped", "", static_cast<uint32_t>(data.size()),
                                           {})));
  // All 40000 bytes are sent although the transaction can no longer commit; the client learns of
  // the failure only from EndTxn.
  for (const Bytes& v : zoztest::DataVerbs(data, false)) ASSERT_TRUE(c.Send(v));
  std::optional<std::pair<int, int>> done = c.EndTxn();
  ASSERT_TRUE(done) << server_->Console(300);
  // Reason 2 comes from the unknown rule and is not replaced by the insert that follows it.
  EXPECT_EQ(*done, std::make_pair(2, 2)) << server_->Console(300);
  // The session goes on in step.
  ASSERT_TRUE(c.Send(zoztest::ShortVerb(24)));
  std::optional<Verb> ping = c.Receive();
  ASSERT_TRUE(ping);
  // Verb 24 is answered with its own code. Leftover data in the stream would make this answer
  // something else or nothing.
  EXPECT_EQ(ping->code(), 24u);
}

// ---------------------------------------------------------------------------
// Through a storage agent
// ---------------------------------------------------------------------------

class SchedAgentSystem : public ::testing::Test {
 protected:
  // The database server comes first, because the agent's configuration is taken from it. The node
  // is registered there too, not on the agent.
  void SetUp() override {
    ASSERT_TRUE(db_.Start("AGENT1")) << db_.error();
    ASSERT_TRUE(Type(db_.server(), "register node anode nodepw", "BQX2060I")) << db_.server().output();
    zoztest::ServerRoleConfig config = db_.AgentConfig(agent_.dir());
    ASSERT_TRUE(agent_.Start(config)) << agent_.output() << db_.server().output();
  }
  // Runs even when SetUp has failed half-way, hence the null checks. The agent is halted first,
  // while the database server it depends on is still up.
  void TearDown() override {
    if (agent_.process() != nullptr) {
      EXPECT_EQ(agent_.Halt(kBoundMs).status, 0) << agent_.output();
    }
    if (db_.server().process() != nullptr) db_.server().Halt(kBoundMs);
  }
  static bool Type(zoztest::ServerRole& who, const std::string& command, const std::string& expected) {
    return zoztest::TypeAndWait(who, command, expected, kBoundMs);
  }
  // Declared before agent_, so it is destroyed after it.
  zoztest::AgentsDatabaseServer db_;
  zoztest::ServerRole agent_;
};

// Two sessions against the agent: a scheduler sign-on that must fail, then a legacy one whose file
// space and object are stored and queried through the same agent.
TEST_F(SchedAgentSystem, TheAgentRefusesSchedulerSignOnsAndServesLegacyNodes) {
  NodeClient c;
  zoztest::NodeSignOnOptions o;
  o.name = "ANODE";
  o.password = "NODEPW";
  o.sessType = 5;
  zoztest::NodeSignOn outcome;
  ASSERT_TRUE(c.Connect(agent_.port()));
  EXPECT_FALSE(c.SignOn(o, &outcome));
  // The refusal is reported in the sign-on answer, and the console message shows that it was made
  // for the session type.
  EXPECT_EQ(outcome.result, 1) << agent_.output();
  EXPECT_TRUE(agent_.process()->waitForOutput("BQX2571", kBoundMs, 0)) << agent_.output();

  // A legacy node's file space and an object without data reach the
  // database server's catalogue through the agent, and its query finds them.
  LegacyClient z;
  ASSERT_TRUE(z.Connect(agent_.port()));
  ASSERT_TRUE(z.SignOn("anode", "NODEPW", 1, 5, 14)) << agent_.Console(300);
  const Bytes corr = {5, 0};
  ASSERT_TRUE(z.Send(zoztest::ShortVerb(18)));
  ASSERT_TRUE(z.Send(zoztest::FsInfoInsVerb("/agentfs", corr, Bytes{0, 0, 0, 0, 0, 0, 0, 1})));
  std::optional<std::pair<int, int>> done = z.EndTxn();
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, std::make_pair(1, 0)) << agent_.Console(300);
  ASSERT_TRUE(z.Send(zoztest::ShortVerb(18)));
  // Size 0 again, so no data verbs are sent and no storage pool is needed. The object type 2 has
  // to be repeated in the query below.
  ASSERT_TRUE(z.Send(zoztest::BackIns1Verb(corr, 2, "/agentfs", "/dir", "", 0, {})));
  done = z.EndTxn();
  ASSERT_TRUE(done);
  // Both consoles are printed, since a failed commit may have its cause on either side.
  EXPECT_EQ(*done, std::make_pair(1, 0)) << agent_.Console(300) << "\n--- database server:\n" << db_.server().Console(300);
  std::pair<int, int> end;
  std::vector<Verb> rows = z.Query(zoztest::BackQry1Verb("anode", corr, 2, "/agentfs", "\xFA", "\xFA"), &end);
  EXPECT_EQ(end, std::make_pair(1, 0)) << agent_.Console(300);
  ASSERT_EQ(rows.size(), 1u) << agent_.Console(300);
  EXPECT_EQ(zoztest::FieldOf(rows[0], 13, 48), zoztest::ToBytes("/dir"));
  z.Send(zoztest::ShortVerb(20));
}

// ---------------------------------------------------------------------------
// Remote operations of a node session
// ---------------------------------------------------------------------------

TEST_F(SchedLegacySystem, RemoteOperationsAnswerWithoutADataMover) {
  NodeClient c;
  zoztest::NodeSignOnOptions o;
  o.name = "SNODE";
  o.password = "NODEPW";
  ASSERT_TRUE(c.Connect(server_->port()) && c.SignOn(o)) << server_->Console(300);

  // Server-free data movement is never available: 240, and the session
  // goes on.
  ASSERT_TRUE(c.Send(zoztest::RemoteOpInitVerb(3, 1, "BACKUPPOOL", "SNODE")));
  std::optional<Verb> answer = c.Receive();
  ASSERT_TRUE(answer && answer->code() == 0x20500u) << server_->Console(300);
  ASSERT_EQ(answer->bytes.size(), 49u);
  EXPECT_EQ(zoztest::TwoAt(answer->bytes, 14), 240u);

  // The progress of a process that never ran: status 6, error class 2.
  Bytes token(11, 0);
  // An arbitrary value that makes the token point at a process which was never started.
  token[3] = 99;
  ASSERT_TRUE(c.Send(zoztest::RemoteOpTokenVerb(0x20800, token)));
  answer = c.Receive();
  ASSERT_TRUE(answer && answer->code() == 0x20900u) << server_->Console(300);
  // The exact size is fatal because bytes 37 and 38 are read next.
  ASSERT_EQ(answer->bytes.size(), 73u);
  // The status travels as the internal value plus one, so 6 is sent as 7.
  EXPECT_EQ(answer->bytes[37], 7);  // internal status 6
  EXPECT_EQ(answer->bytes[38], 2);

  // Inside a transaction: a file-system query the session may not make
  // (27), a cancel of no process (2), a query that lists nothing.
  zoztest::EndTxnAnswer end;
  // Query brings its own transaction, unlike the two bare exchanges above, and a refusal inside it
  // leaves the session usable for the next query.
  std::vector<Verb> rows = c.Query(zoztest::QryRemoteFSVerb("SNODE"), &end);
  EXPECT_TRUE(rows.empty());
  EXPECT_EQ(end.reason, 27) << server_->Console(300);
  rows = c.Query(zoztest::RemoteOpTokenVerb(0x21200, token), &end);
  EXPECT_EQ(end.reason, 2) << server_->Console(300);
  rows = c.Query(zoztest::RemoteOpQryVerb(0), &end);
  EXPECT_TRUE(rows.empty());
  // An empty list commits here, in contrast to the legacy queries, which abort with reason 2 when
  // nothing is found.
  EXPECT_EQ(end.vote, 1) << server_->Console(300);

  // RemoteOpEndDef without a started operation ends the session.
  ASSERT_TRUE(c.Send(zoztest::RemoteOpEndDefVerb("SNODE")));
  // Has to stay the last step, as the connection is gone afterwards.
  EXPECT_TRUE(c.WaitClosed()) << server_->Console(300);
}
