// The client's version query through the storage agent, in real processes
// on loopback: the program in the server role (the database server, a
// shared FILE class), the built program as its storage agent, and between
// the two a relay in this process that counts the verbs the agent sends its
// database server. A query of many rows costs the agent no request per row
// beyond the rows' own stream (the media class, aggregate and group of the
// rows are asked for many rows together), and the rows the client receives
// through the agent are those it receives at the server itself, byte for
// byte, in every response form.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "contract/verb.h"
#include "tests/road/counting_relay.h"
#include "tests/road/road_test_support.h"
#include "tests/session/admin_test_support.h"
#include "tests/support/node_client.h"
#include "tests/support/process.h"
#include "tests/support/server_role.h"

namespace {

using zoztest::Bytes;
using zoztest::NodeClient;

constexpr int kBoundMs = 120000;

using roadtest::CountingRelay;

bool Type(zoztest::ServerRole& server, const std::string& command, const std::string& expected) {
  return zoztest::TypeAndWait(server, command, expected, kBoundMs);
}

class AgentVersionQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    volumes_ = dir_.file("filevols");
    std::filesystem::create_directories(volumes_);
    ASSERT_TRUE(db_.Start("AGENT1", "", "DBSRV", "COMMTIMEOUT 600\nIDLETIMEOUT 600\nTXNGROUPMAX 512\n")) << db_.error();
    zoztest::ServerRole& server = db_.server();
    const std::vector<std::pair<std::string, std::string>> setup = {
        {"define devclass qfile devtype=file shared=yes mountlimit=2 maxcapacity=64M directory=" + volumes_,
         "BQX2203I"},
        {"define stgpool qpool qfile maxscratch=50", "BQX2200I"},
        {"update copygroup standard standard standard standard type=backup destination=qpool", "BQX1532I"},
        {"activate policyset standard standard", "BQX1519I"},
        {"register node node1 nodepw", "BQX2060I"},
        {"define path agent1 QFILE1 srctype=server desttype=drive library=qfile device=file directory=" + volumes_,
         "BQX1720I"},
        {"define path agent1 QFILE2 srctype=server desttype=drive library=qfile device=file directory=" + volumes_,
         "BQX1720I"},
    };
    for (const auto& [command, answer] : setup) ASSERT_TRUE(Type(server, command, answer)) << command;
    for (const auto& [command, answer] : more_) ASSERT_TRUE(Type(server, command, answer)) << command;
    ASSERT_TRUE(relay_.Start(server.port()));
    // The agent reaches its database server through the relay.
    std::string devconfig = db_.agentDevconfig();
    const std::string port = "LLADDRESS=" + std::to_string(server.port());
    size_t at = zoztest::Occurrences(devconfig, port) > 0 ? devconfig.find(port) : std::string::npos;
    if (at == std::string::npos) {
      const std::string lower = "lladdress=" + std::to_string(server.port());
      at = devconfig.find(lower);
      ASSERT_NE(at, std::string::npos) << devconfig;
    }
    devconfig.replace(at, port.size(), "LLADDRESS=" + std::to_string(relay_.port()));
    zoztest::ServerRoleConfig a;
    a.serverName = "DBSRV";
    a.devconfig = devconfig;
    a.extraOptions = "COMMTIMEOUT 600\nIDLETIMEOUT 600\n";
    a.args = {"-o", agent_.dir() + "/kvosta.opt"};
    ASSERT_TRUE(agent_.Start(a)) << agent_.output();
  }
  void TearDown() override {
    agent_.Terminate();
    relay_.Stop();
  }

  std::unique_ptr<NodeClient> SignOn(int port, const std::vector<int>& caps) {
    auto node = std::make_unique<NodeClient>();
    zoztest::NodeSignOnOptions o;
    o.name = "NODE1";
    o.password = "NODEPW";
    o.caps = caps;
    if (!node->Connect(port) || !node->SignOn(o)) return nullptr;
    return node;
  }

  // Backs up four objects under `hl` through the agent and copies them to
  // QCOPY (defined here where `definePool`, after the agent started), then
  // checks the version query with restore order through the agent against
  // the server's own answer, byte for byte, with the primary's volumes
  // READWRITE, UNAVAILABLE (the rows then name the copy's volumes) and
  // READWRITE again; `restore`, where given, runs in the last two states.
  void RestoreOrderAcrossAVolumeChange(const std::string& hl, bool definePool,
                                       const std::function<void(const char*)>& restore) {
    zoztest::ServerRole& server = db_.server();
    std::unique_ptr<NodeClient> node = SignOn(agent_.port(), {});
    ASSERT_TRUE(node) << agent_.output();
    fs_ = zoztest::AddHomeFileSpace(*node, kBoundMs);
    policy_ = zoztest::QueryBackupPolicy(*node, "NODE1", kBoundMs);
    ASSERT_TRUE(fs_ >= 0 && policy_.found);
    Backup(*node, hl, 4, 2);
    if (HasFatalFailure()) return;
    node->SignOff();
    node->WaitClosed(kBoundMs);
    if (definePool) {
      ASSERT_TRUE(Type(server, "define stgpool qcopy qfile pooltype=copy maxscratch=50", "BQX2200I"));
    }
    ASSERT_TRUE(Type(server, "backup stgpool qpool qcopy wait=yes", "BQX1214I"));
    std::unique_ptr<NodeClient> viaAgent = SignOn(agent_.port(), {9, 13});
    std::unique_ptr<NodeClient> atServer = SignOn(server.port(), {9, 13});
    ASSERT_TRUE(viaAgent && atServer);
    // The volumes the rows' restore orders name, each row checked against
    // the server's own answer.
    auto volumes = [&](const char* when) {
      SCOPED_TRACE(when);
      std::vector<zoztest::Verb> got = Rows(*viaAgent, hl, true);
      std::vector<zoztest::Verb> expected = Rows(*atServer, hl, true);
      std::set<uint32_t> named;
      EXPECT_EQ(got.size(), 4u) << agent_.Console(60);
      EXPECT_EQ(got.size(), expected.size());
      for (size_t i = 0; i < got.size() && i < expected.size(); ++i) {
        EXPECT_EQ(got[i].bytes, expected[i].bytes) << "row " << i;
        const Bytes& b = got[i].bytes;
        if (b.size() > 57)
          named.insert(static_cast<uint32_t>(b[37]) << 24 | static_cast<uint32_t>(b[38]) << 16 |
                       static_cast<uint32_t>(b[39]) << 8 | b[40]);
      }
      return named;
    };
    const std::set<uint32_t> primary = volumes("readwrite");
    ASSERT_FALSE(primary.empty());
    ASSERT_TRUE(Type(server, "update volume * access=unavailable wherestgpool=qpool", "BQX2207I"));
    const std::set<uint32_t> copies = volumes("unavailable");
    ASSERT_FALSE(copies.empty());
    for (uint32_t v : copies) EXPECT_EQ(primary.count(v), 0u) << "volume " << v << " is unavailable";
    if (restore) restore("unavailable");
    ASSERT_TRUE(Type(server, "update volume * access=readwrite wherestgpool=qpool", "BQX2207I"));
    EXPECT_EQ(volumes("readwrite again"), primary);
    if (restore) restore("readwrite");
    viaAgent->SignOff();
    viaAgent->WaitClosed(kBoundMs);
    atServer->SignOff();
    atServer->WaitClosed(kBoundMs);
  }

  // Backs up `count` objects of 4 KiB and more under `hl` through the agent,
  // `perTxn` to a transaction.
  void Backup(NodeClient& node, const std::string& hl, int count, int perTxn) {
    std::vector<int> names(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) names[static_cast<size_t>(i)] = i;
    BackupNamed(node, hl, names, perTxn);
  }

  // Backs up the objects of the names numbered `names` under `hl` through
  // the agent, in that order, `perTxn` to a transaction: Backup's objects.
  void BackupNamed(NodeClient& node, const std::string& hl, const std::vector<int>& names, int perTxn) {
    for (size_t first = 0; first < names.size(); first += static_cast<size_t>(perTxn)) {
      ASSERT_TRUE(node.BeginTxn());
      for (size_t j = first; j < names.size() && j < first + static_cast<size_t>(perTxn); ++j) {
        const int i = names[j];
        zoztest::BackInsFields f;
        f.fsId = static_cast<uint32_t>(fs_);
        f.mcId = policy_.mcId;
        f.cgId = policy_.cgId;
        f.hl = hl;
        char name[32];
        std::snprintf(name, sizeof name, "/f%05d", i);
        f.ll = name;
        f.owner = "owner";
        ASSERT_TRUE(node.BackIns(f, roadtest::Content(4096 + static_cast<size_t>(i) * 13, static_cast<uint32_t>(i), 3),
                                 true, true));
      }
      std::optional<zoztest::EndTxnAnswer> end = node.EndTxn(1, false, kBoundMs);
      ASSERT_TRUE(end && end->vote == 1) << (end ? end->reason : -1);
    }
  }

  // The rows of a BackQry of every version under `hl` (with each row's
  // restore-order key when `order`, as the README's client restores).
  std::vector<zoztest::Verb> Rows(NodeClient& node, const std::string& hl, bool order = false) {
    zoztest::EndTxnAnswer end;
    Bytes verb = zoztest::BackQryVerb("NODE1", static_cast<uint32_t>(fs_), 1, hl, "\x18");
    if (order) verb[35] = 1;
    std::vector<zoztest::Verb> rows = node.Query(verb, &end, kBoundMs);
    return rows;
  }
  // Sets up the file space and backs up the fixture's objects: a few rows,
  // many in aggregates of several transactions, and objects of their own
  // transaction each.
  void BackupFixture() {
    std::unique_ptr<NodeClient> node = SignOn(agent_.port(), {});
    ASSERT_TRUE(node) << agent_.output();
    fs_ = zoztest::AddHomeFileSpace(*node, kBoundMs);
    policy_ = zoztest::QueryBackupPolicy(*node, "NODE1", kBoundMs);
    ASSERT_TRUE(fs_ >= 0 && policy_.found);
    Backup(*node, "/few", 3, 3);
    Backup(*node, "/many", 400, 100);
    Backup(*node, "/single", 5, 1);
    node->SignOff();
    node->WaitClosed(kBoundMs);
  }

  // A whole file space: files in kDirectories directories, each
  // directory's files in two aggregates backed up in another order than
  // their names' (every other name in each, so that the rows, in the order
  // of their names, go back and forth between the two across the query's
  // windows), and kAlone files each in a bitfile of its own.
  static constexpr int kDirectories = 4, kAggregated = 160, kAlone = 4;
  static constexpr size_t kWholeSpaceRows = kDirectories * (kAggregated + kAlone);
  void BackupWholeSpace() {
    std::unique_ptr<NodeClient> node = SignOn(agent_.port(), {});
    ASSERT_TRUE(node) << agent_.output();
    fs_ = zoztest::AddHomeFileSpace(*node, kBoundMs);
    policy_ = zoztest::QueryBackupPolicy(*node, "NODE1", kBoundMs);
    ASSERT_TRUE(fs_ >= 0 && policy_.found);
    for (int d = 0; d < kDirectories; ++d) {
      const std::string hl = "/doc/d" + std::to_string(d);
      for (int parity = 0; parity < 2; ++parity) {
        std::vector<int> names;
        for (int i = parity; i < kAggregated; i += 2) names.push_back(i);
        BackupNamed(*node, hl, names, static_cast<int>(names.size()));
        if (HasFatalFailure()) return;
      }
      Backup(*node, hl + "/alone", kAlone, 1);
      if (HasFatalFailure()) return;
    }
    node->SignOff();
    node->WaitClosed(kBoundMs);
  }

  // Commands of a fixture of its own, given before the agent starts (it
  // knows the pools defined by then).
  std::vector<std::pair<std::string, std::string>> more_;
  zoztest::TempDir dir_;
  std::string volumes_;
  zoztest::AgentsDatabaseServer db_;
  CountingRelay relay_;
  zoztest::ServerRole agent_;
  int64_t fs_ = -1;
  zoztest::BackupPolicy policy_;
};

// The version query with restore order, as the README's client asks it
// before a restore: where each row's data lie is asked for the rows of a
// window together, so a query of many rows in a few aggregates costs the
// agent a few requests a window, not one or two a row; the keys are those
// the server itself answers, byte for byte, and place every row of one
// aggregate at its volume and position, at offsets that grow.
TEST_F(AgentVersionQuery, RestoreOrderOfManyRowsCostsAFewRequestsAWindow) {
  BackupFixture();
  if (HasFatalFailure()) return;
  struct Form {
    const char* what;
    std::vector<int> caps;
    uint32_t code;
    int key;  // the offset of the 20-byte restore-order key; -1: the compressed form
  };
  const Form forms[] = {
      {"BackQryResp", {}, VERB_BackQryResp, -1},
      {"BackQryRespEnhanced3", {9, 13}, VERB_BackQryRespEnhanced3, 37},
  };
  auto four = [](const Bytes& b, size_t at) {
    return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
           static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.what);
    std::unique_ptr<NodeClient> viaAgent = SignOn(agent_.port(), form.caps);
    std::unique_ptr<NodeClient> atServer = SignOn(db_.server().port(), form.caps);
    ASSERT_TRUE(viaAgent && atServer);
    std::map<std::string, long> trips;
    std::map<std::string, std::vector<zoztest::Verb>> rows;
    for (const char* hl : {"/few", "/many", "/single"}) {
      relay_.WaitQuiet();
      const long before = relay_.Trips();
      rows[hl] = Rows(*viaAgent, hl, true);
      relay_.WaitQuiet();
      trips[hl] = relay_.Trips() - before;
      std::printf("%s %s with restore order: %zu rows, %ld round trips\n", form.what, hl, rows[hl].size(), trips[hl]);
    }
    EXPECT_EQ(rows["/few"].size(), 3u);
    ASSERT_EQ(rows["/many"].size(), 400u);
    EXPECT_EQ(rows["/single"].size(), 5u);
    // "/few" is one aggregate, "/many" four, "/single" five. The copies of
    // the aggregates of a window are weighed together: five aggregates
    // cost about what one does (about twenty more a bitfile when each is
    // weighed alone), and the 400 rows in four windows a few a window
    // beside them (a round trip a row would be 400 more; about a hundred
    // more with each aggregate weighed alone).
    EXPECT_LT(trips["/single"], trips["/few"] + 20)
        << "3 rows: " << trips["/few"] << ", 5 rows of their own: " << trips["/single"];
    EXPECT_LT(trips["/many"], trips["/few"] + 90)
        << "3 rows: " << trips["/few"] << ", 400 rows: " << trips["/many"];
    for (const char* hl : {"/few", "/many", "/single"}) {
      SCOPED_TRACE(hl);
      std::vector<zoztest::Verb> expected = Rows(*atServer, hl, true);
      ASSERT_EQ(rows[hl].size(), expected.size());
      std::map<std::pair<uint32_t, uint64_t>, uint64_t> lastOffset;  // (volume, position): the last row's offset
      for (size_t i = 0; i < expected.size(); ++i) {
        const Bytes& b = rows[hl][i].bytes;
        ASSERT_EQ(rows[hl][i].code(), form.code);
        EXPECT_EQ(b, expected[i].bytes) << "row " << i;
        if (form.key < 0) {
          ASSERT_GT(b.size(), 45u);
          EXPECT_NE(four(b, 37) >> 16, 0u) << "row " << i << ": no volume";
          continue;
        }
        ASSERT_GT(b.size(), static_cast<size_t>(form.key + 20));
        const uint32_t volume = four(b, static_cast<size_t>(form.key));
        const uint64_t position = static_cast<uint64_t>(four(b, form.key + 4)) << 32 | four(b, form.key + 8);
        const uint64_t offset = static_cast<uint64_t>(four(b, form.key + 12)) << 32 | four(b, form.key + 16);
        EXPECT_NE(volume, 0u) << "row " << i;
        EXPECT_NE(volume, 0x7FFFFFFFu) << "row " << i;
        auto place = std::make_pair(volume, position);
        auto seen = lastOffset.find(place);
        if (seen != lastOffset.end()) {
          EXPECT_GT(offset, seen->second) << "row " << i;
        }
        lastOffset[place] = offset;
      }
      // The rows of "/many" lie in the aggregates of their four
      // transactions; each of "/single" in its own.
      if (form.key >= 0 && std::string(hl) == "/many") {
        EXPECT_GE(lastOffset.size(), 1u);
        EXPECT_LE(lastOffset.size(), 4u);
      }
      if (form.key >= 0 && std::string(hl) == "/single") {
        EXPECT_EQ(lastOffset.size(), 5u);
      }
    }
    viaAgent->SignOff();
    viaAgent->WaitClosed(kBoundMs);
    atServer->SignOff();
    atServer->WaitClosed(kBoundMs);
  }
}

// The version query of a whole file space with restore order, as the
// README's client asks it before it restores the space: files in several
// directories, each directory's files in two aggregates backed up in
// another order than their names' (every other name in each, so that the
// rows, in the order of their names, go back and forth between the two
// across the query's windows), and files each in a bitfile of its own.
// What a bitfile's place costs is asked for the bitfiles of a window
// together, also for an aggregate the rows come back to: a few round trips
// a window, not a score a row. Every row is the server's own answer, byte
// for byte, and every row of an aggregate has its place.
TEST_F(AgentVersionQuery, RestoreOrderOfAWholeSpaceOfManyBitfilesCostsFewRequestsARow) {
  BackupWholeSpace();
  if (HasFatalFailure()) return;
  const size_t rowsExpected = kWholeSpaceRows;
  struct Form {
    const char* what;
    std::vector<int> caps;
    uint32_t code;
    int key;  // the offset of the 20-byte restore-order key; -1: the compressed form
  };
  const Form forms[] = {
      {"BackQryResp", {}, VERB_BackQryResp, -1},
      {"BackQryRespEnhanced3", {9, 13}, VERB_BackQryRespEnhanced3, 37},
  };
  Bytes query = zoztest::BackQryVerb("NODE1", static_cast<uint32_t>(fs_), 1, "\x18", "\x18", 1);
  query[35] = 1;
  for (const Form& form : forms) {
    SCOPED_TRACE(form.what);
    std::unique_ptr<NodeClient> viaAgent = SignOn(agent_.port(), form.caps);
    std::unique_ptr<NodeClient> atServer = SignOn(db_.server().port(), form.caps);
    ASSERT_TRUE(viaAgent && atServer);
    relay_.WaitQuiet();
    const long before = relay_.Trips();
    zoztest::EndTxnAnswer end;
    std::vector<zoztest::Verb> got = viaAgent->Query(query, &end, kBoundMs);
    relay_.WaitQuiet();
    const long trips = relay_.Trips() - before;
    const long bare = relay_.BareUnlocks(before), opens = relay_.BareTableOps(before, 2),
               closes = relay_.BareTableOps(before, 4);
    std::printf("%s: %zu rows, %ld round trips (%.2f a row), %ld of releases alone, %ld of opens alone, %ld of "
                "closes alone\n",
                form.what, got.size(), trips,
                static_cast<double>(trips) / static_cast<double>(got.size() > 0 ? got.size() : 1), bare, opens, closes);
    std::vector<zoztest::Verb> expected = atServer->Query(query, &end, kBoundMs);
    ASSERT_EQ(got.size(), rowsExpected) << agent_.Console(60);
    ASSERT_EQ(expected.size(), got.size());
    std::set<uint32_t> volumes;
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i].code(), form.code) << "row " << i;
      EXPECT_EQ(got[i].bytes, expected[i].bytes) << "row " << i;
      if (form.key >= 0) {
        ASSERT_GT(got[i].bytes.size(), static_cast<size_t>(form.key + 20));
        const Bytes& b = got[i].bytes;
        const size_t k = static_cast<size_t>(form.key);
        const uint32_t volume = static_cast<uint32_t>(b[k]) << 24 | static_cast<uint32_t>(b[k + 1]) << 16 |
                                static_cast<uint32_t>(b[k + 2]) << 8 | b[k + 3];
        EXPECT_NE(volume, 0u) << "row " << i;
        EXPECT_NE(volume, 0x7FFFFFFFu) << "row " << i;
      }
    }
    // About a quarter a row with the window's bitfiles weighed together
    // and each aggregate looked up once a window (the version rows, the
    // copies' locks, rows and volumes); about 0.45 when the aggregate the
    // rows come back to at a window's start is weighed alone there, 1.15
    // when each row that comes back to an aggregate looks it up again, and
    // 4.5 when every such look-up weighs it alone.
    EXPECT_LT(trips, static_cast<long>(got.size()) / 3) << trips << " round trips for " << got.size() << " rows";
    // The releases of a window's existence tests go behind the tests: the
    // only releases alone are those of the window's weighing, which other
    // requests follow under its locks (twice as many when the tests'
    // releases go alone too).
    const long windows = static_cast<long>((got.size() + 127) / 128);
    EXPECT_LE(bare, windows) << bare << " round trips of releases alone in " << windows << " windows";
    // The open of the existence tests' table goes behind their locks: the
    // opens alone are at most those of the aggregates' look-up, of the
    // weighing's tables and, for the enhanced form, of the groups' table,
    // each window (EachRowsAggregateIsReadOnceForItsOrderAndItsMedia holds
    // them to the first window's).
    const long alone = (form.key >= 0 ? 4 : 3) * windows;
    EXPECT_LE(opens, alone) << opens << " round trips of opens alone in " << windows << " windows";
    // The aggregates' ids lie far apart, so their copies are read in a scan
    // of their own each: each scan's close goes with the next one's bounds.
    EXPECT_EQ(closes, 0) << closes << " round trips of a scan's close alone";
    viaAgent->SignOff();
    viaAgent->WaitClosed(kBoundMs);
    atServer->SignOff();
    atServer->WaitClosed(kBoundMs);
  }
}

// The version query with restore order of a whole file space (aggregates
// the rows go back and forth between, files of their own): the aggregate
// each row lies in is read once for the row, for its restore order and its
// media class both (read twice, the abbreviated fetches are about twice the
// rows, and each window costs the round trips of the second read and of
// its table's open), and both look-ups' tables are opened once a query, in
// its first window, not again in each (two round trips of opens alone a
// window when the two look-ups go in transactions of their own). The rows
// are the server's own answer, byte for byte, without restore order too
// (where only the media class reads them).
TEST_F(AgentVersionQuery, EachRowsAggregateIsReadOnceForItsOrderAndItsMedia) {
  BackupWholeSpace();
  if (HasFatalFailure()) return;
  struct Form {
    const char* what;
    std::vector<int> caps;
    bool order;
  };
  const Form forms[] = {
      {"BackQryResp with order", {}, true},
      {"BackQryRespEnhanced3 with order", {9, 13}, true},
      {"BackQryRespEnhanced3", {9, 13}, false},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.what);
    std::unique_ptr<NodeClient> viaAgent = SignOn(agent_.port(), form.caps);
    std::unique_ptr<NodeClient> atServer = SignOn(db_.server().port(), form.caps);
    ASSERT_TRUE(viaAgent && atServer);
    Bytes query = zoztest::BackQryVerb("NODE1", static_cast<uint32_t>(fs_), 1, "\x18", "\x18", 1);
    if (form.order) query[35] = 1;
    relay_.WaitQuiet();
    const long before = relay_.Trips();
    zoztest::EndTxnAnswer end;
    std::vector<zoztest::Verb> got = viaAgent->Query(query, &end, kBoundMs);
    relay_.WaitQuiet();
    const long trips = relay_.Trips() - before, fetches = relay_.TableOps(before, 9),
               opens = relay_.BareTableOps(before, 2);
    std::printf("%s: %zu rows, %ld round trips, %ld abbreviated fetches, %ld of opens alone\n", form.what, got.size(),
                trips, fetches, opens);
    std::vector<zoztest::Verb> expected = atServer->Query(query, &end, kBoundMs);
    ASSERT_EQ(got.size(), kWholeSpaceRows) << agent_.Console(60);
    ASSERT_EQ(expected.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].bytes, expected[i].bytes) << "row " << i;
    // A fetch a row for its aggregate, and the existence tests of a
    // window's few bitfiles beside them.
    const long rows = static_cast<long>(got.size());
    EXPECT_LT(fetches, rows + rows / 4) << fetches << " abbreviated fetches for " << rows << " rows";
    // The opens alone of the first window (the aggregates' table, the
    // weighing's tables; the groups' tables of the enhanced form), of six.
    EXPECT_LE(opens, 4) << opens << " round trips of opens alone in " << (rows + 127) / 128 << " windows";
    viaAgent->SignOff();
    viaAgent->WaitClosed(kBoundMs);
    atServer->SignOff();
    atServer->WaitClosed(kBoundMs);
  }
}

// A restore of many small directories asks the version query of each with
// restore order, one window a directory: what a window asks beyond its
// rows (the copies of its bitfiles weighed, their pools and volumes) is
// most of what the agent asks its database server. The rows are those the
// server itself answers, byte for byte.
TEST_F(AgentVersionQuery, RestoreOrderOfManyDirectoriesCostsFewRequestsADirectory) {
  std::unique_ptr<NodeClient> node = SignOn(agent_.port(), {});
  ASSERT_TRUE(node) << agent_.output();
  fs_ = zoztest::AddHomeFileSpace(*node, kBoundMs);
  policy_ = zoztest::QueryBackupPolicy(*node, "NODE1", kBoundMs);
  ASSERT_TRUE(fs_ >= 0 && policy_.found);
  // Directories of four objects: in one aggregate, or each in its own.
  constexpr int kDirectories = 16;
  std::vector<std::string> dirs;
  for (int d = 0; d < kDirectories; ++d) {
    char hl[16];
    std::snprintf(hl, sizeof hl, "/d%02d", d);
    dirs.push_back(hl);
    Backup(*node, hl, 4, d % 2 == 0 ? 4 : 1);
    if (HasFatalFailure()) return;
  }
  node->SignOff();
  node->WaitClosed(kBoundMs);
  std::unique_ptr<NodeClient> viaAgent = SignOn(agent_.port(), {9, 13});
  std::unique_ptr<NodeClient> atServer = SignOn(db_.server().port(), {9, 13});
  ASSERT_TRUE(viaAgent && atServer);
  // The round trips of the queries of the directories of one aggregate and
  // of those of four bitfiles each, with restore order and without.
  long trips[2][2] = {{0, 0}, {0, 0}};
  std::map<std::string, std::vector<zoztest::Verb>> rows;
  for (int order = 0; order < 2; ++order) {
    for (int d = 0; d < kDirectories; ++d) {
      relay_.WaitQuiet();
      const long before = relay_.Trips();
      std::vector<zoztest::Verb> got = Rows(*viaAgent, dirs[d], order == 1);
      relay_.WaitQuiet();
      trips[order][d % 2] += relay_.Trips() - before;
      if (order == 1) rows[dirs[d]] = std::move(got);
    }
  }
  auto perDirectory = [&](int order, int kind) { return static_cast<double>(trips[order][kind]) / (kDirectories / 2); };
  const double inOne = perDirectory(1, 0), inFour = perDirectory(1, 1);
  std::printf("[ requests ] a directory of 4 rows with restore order: %.2f round trips in one aggregate, %.2f in four "
              "bitfiles (%.2f and %.2f without order)\n", inOne, inFour, perDirectory(0, 0), perDirectory(0, 1));
  // A window's copies are weighed with the bitfile root's lock in the
  // bitfiles' request and each pool's access asked once, and an object that
  // lies in no aggregate is not looked up again: four bitfiles cost no more
  // than one aggregate (9 more before). The weighing's three tables are
  // opened in one request, a volume's status read asks its two locks and
  // the open of its table in one and sends their releases behind its row,
  // and the copies' scan is closed in the request of the damaged marks' and
  // the segments' fetches, which go together: the order adds at most 14
  // round trips to a directory's query (21.4 before, 24 before that).
  EXPECT_LE(inFour, inOne + 1) << "one aggregate: " << inOne << ", four bitfiles: " << inFour;
  EXPECT_LE(inOne - perDirectory(0, 0), 14.5) << "with order: " << inOne << ", without: " << perDirectory(0, 0);
  for (const std::string& hl : dirs) {
    SCOPED_TRACE(hl);
    std::vector<zoztest::Verb> expected = Rows(*atServer, hl, true);
    ASSERT_EQ(rows[hl].size(), 4u);
    ASSERT_EQ(expected.size(), 4u);
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(rows[hl][i].bytes, expected[i].bytes) << "row " << i;
  }
  viaAgent->SignOff();
  viaAgent->WaitClosed(kBoundMs);
  atServer->SignOff();
  atServer->WaitClosed(kBoundMs);
}

// What a window reads of its volumes is read again by the next: a primary
// volume made UNAVAILABLE between two queries of one session sends the
// restore order to the copy pool's volume, and READWRITE again back to the
// primary's, through the agent as at the server, byte for byte.
class AgentVersionQueryOfCopies : public AgentVersionQuery {
 protected:
  AgentVersionQueryOfCopies() { more_ = {{"define stgpool qcopy qfile pooltype=copy maxscratch=50", "BQX2200I"}}; }
};

TEST_F(AgentVersionQueryOfCopies, RestoreOrderFollowsAVolumeChangedBetweenQueries) {
  RestoreOrderAcrossAVolumeChange("/vol", false, nullptr);
}

// A copy pool defined at the server after the agent started, its copies
// made by a storage-pool backup: the agent reads the pool from its database
// server when a weighing first meets it. The version query with restore
// order through the agent answers every row as the server does, byte for
// byte, while the primary's volumes are readable and while they are
// unavailable (the copy's volumes then), and a restore through the agent
// brings every object back whole in both states.
TEST_F(AgentVersionQuery, RestoreOrderAndRestoreAfterACopyPoolDefinedLater) {
  // A restore of the objects through the agent, in a session of its own.
  auto restore = [&](const char* when) {
    SCOPED_TRACE(when);
    std::unique_ptr<NodeClient> restorer = SignOn(agent_.port(), {});
    ASSERT_TRUE(restorer);
    std::map<std::string, uint64_t> ids =
        zoztest::ActiveVersions(*restorer, "NODE1", static_cast<uint32_t>(fs_), "/late", kBoundMs);
    ASSERT_EQ(ids.size(), 4u);
    zoztest::EndTxnAnswer end;
    std::map<uint64_t, zoztest::RetrievedObject> got = zoztest::RetrieveWhole(*restorer, ids, &end, kBoundMs);
    ASSERT_EQ(got.size(), ids.size()) << agent_.Console(60);
    for (const auto& [ll, id] : ids) {
      SCOPED_TRACE(ll);
      const int i = std::atoi(ll.c_str() + 2);
      EXPECT_EQ(got[id].status, 0) << agent_.Console(60);
      EXPECT_EQ(got[id].data, roadtest::Content(4096 + static_cast<size_t>(i) * 13, static_cast<uint32_t>(i), 3));
    }
    restorer->SignOff();
    restorer->WaitClosed(kBoundMs);
  };
  RestoreOrderAcrossAVolumeChange("/late", true, restore);
}

TEST_F(AgentVersionQuery, ManyRowsCostNoRequestPerRowAndComeAsAtTheServer) {
  BackupFixture();
  if (HasFatalFailure()) return;
  struct Form {
    const char* what;
    std::vector<int> caps;
    uint32_t code;
    size_t media;  // the media class byte
  };
  const Form forms[] = {
      {"BackQryResp", {}, VERB_BackQryResp, 45},
      {"BackQryRespEnhanced2", {9}, VERB_BackQryRespEnhanced2, 57},
      {"BackQryRespEnhanced3", {9, 13}, VERB_BackQryRespEnhanced3, 57},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.what);
    std::unique_ptr<NodeClient> viaAgent = SignOn(agent_.port(), form.caps);
    std::unique_ptr<NodeClient> atServer = SignOn(db_.server().port(), form.caps);
    ASSERT_TRUE(viaAgent && atServer);
    // The agent's requests for a query of 3 rows and of 400.
    std::map<std::string, long> trips, locks;
    std::map<std::string, std::vector<zoztest::Verb>> rows;
    for (const char* hl : {"/few", "/many", "/single"}) {
      relay_.WaitQuiet();
      const long before = relay_.Trips();
      const long locksBefore = relay_.Count(VERB_TmLock) + relay_.Count(VERB_TmUnLock);
      rows[hl] = Rows(*viaAgent, hl);
      relay_.WaitQuiet();
      trips[hl] = relay_.Trips() - before;
      locks[hl] = relay_.Count(VERB_TmLock) + relay_.Count(VERB_TmUnLock) - locksBefore;
      std::printf("%s %s: %zu rows, %ld round trips, %ld lock verbs, TbOp %ld\n", form.what, hl, rows[hl].size(),
                  trips[hl], locks[hl], relay_.Count(VERB_TbOp));
    }
    EXPECT_EQ(rows["/few"].size(), 3u);
    ASSERT_EQ(rows["/many"].size(), 400u);
    EXPECT_EQ(rows["/single"].size(), 5u);
    // A round trip a row would be 400 more (each row cost eight before),
    // and so would a lock a row: a window of rows costs a few, and the
    // rows of one aggregate ask for its locks once.
    EXPECT_LT(trips["/many"], trips["/few"] + 40) << "3 rows: " << trips["/few"] << ", 400 rows: " << trips["/many"];
    EXPECT_LT(locks["/many"], locks["/few"] + 40) << "3 rows: " << locks["/few"] << ", 400 rows: " << locks["/many"];
    EXPECT_LT(trips["/single"], trips["/few"] + 5)
        << "3 rows: " << trips["/few"] << ", 5 rows of their own: " << trips["/single"];
    for (const char* hl : {"/few", "/many", "/single"}) {
      SCOPED_TRACE(hl);
      std::vector<zoztest::Verb> expected = Rows(*atServer, hl);
      ASSERT_EQ(rows[hl].size(), expected.size());
      for (size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(rows[hl][i].code(), form.code);
        ASSERT_GT(rows[hl][i].bytes.size(), form.media);
        // Every object lies on a FILE volume: sequential media.
        EXPECT_EQ(rows[hl][i].bytes[form.media], 0x20) << "row " << i;
        EXPECT_EQ(rows[hl][i].bytes, expected[i].bytes) << "row " << i;
      }
    }
    viaAgent->SignOff();
    viaAgent->WaitClosed(kBoundMs);
    atServer->SignOff();
    atServer->WaitClosed(kBoundMs);
  }
}


// A client's query after its query through the agent: the first one's
// commit took a begin behind it, so the second begins without a round trip
// of its own (no trip is a begin alone); the rows are the same. The
// client's sign-off ends the transaction the last query kept begun.
TEST_F(AgentVersionQuery, AQueryAfterAQueryBeginsWithoutATripAndTheSignOffEndsTheOneKept) {
  BackupFixture();
  if (HasFatalFailure()) return;
  std::unique_ptr<NodeClient> node = SignOn(agent_.port(), {});
  ASSERT_TRUE(node) << agent_.output();
  const std::vector<zoztest::Verb> first = Rows(*node, "/many");
  ASSERT_EQ(first.size(), 400u) << agent_.Console(60);
  relay_.WaitQuiet();
  const long before = relay_.Trips();
  const std::vector<zoztest::Verb> second = Rows(*node, "/many");
  relay_.WaitQuiet();
  ASSERT_EQ(second.size(), first.size());
  for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(second[i].bytes, first[i].bytes) << "row " << i;
  const std::vector<std::vector<uint32_t>> trips = relay_.TripVerbs(before);
  EXPECT_FALSE(trips.empty());
  for (const auto& trip : trips) EXPECT_NE(trip, std::vector<uint32_t>{VERB_BeginTxn}) << "a begin alone";
  const long atSignOff = relay_.Trips();
  node->SignOff();
  node->WaitClosed(kBoundMs);
  EXPECT_TRUE(relay_.WaitForTrips(atSignOff, kBoundMs, [](const std::vector<std::vector<uint32_t>>& t) {
    for (const auto& trip : t)
      if (std::count(trip.begin(), trip.end(), VERB_TmEnd) > 0) return true;
    return false;
  })) << "the kept transaction ended with the session";
}

// A restore of many objects through the agent: the objects of a list come
// whole (in aggregates of many objects, and each in an aggregate of its
// own), and what the agent asks its database server for each object of a
// list beyond its own retrieve (its version's rows and access check, its
// placement, its pool) is asked for many objects together.
TEST_F(AgentVersionQuery, RetrievesOfManyObjectsAskTheirRowsTogether) {
  struct Set {
    const char* hl;
    int count, perTxn;
  };
  // A few objects; many in aggregates of several transactions; objects of
  // their own transaction each.
  const Set sets[] = {{"/few", 3, 3}, {"/many", 400, 100}, {"/single", 100, 1}};
  {
    std::unique_ptr<NodeClient> node = SignOn(agent_.port(), {});
    ASSERT_TRUE(node) << agent_.output();
    fs_ = zoztest::AddHomeFileSpace(*node, kBoundMs);
    policy_ = zoztest::QueryBackupPolicy(*node, "NODE1", kBoundMs);
    ASSERT_TRUE(fs_ >= 0 && policy_.found);
    for (const Set& set : sets) Backup(*node, set.hl, set.count, set.perTxn);
    node->SignOff();
    node->WaitClosed(kBoundMs);
  }
  std::map<std::string, long> trips, waited;
  for (const Set& set : sets) {
    SCOPED_TRACE(set.hl);
    // A session of its own, as a client's restore has; its ids from its
    // own query, which is not counted.
    std::unique_ptr<NodeClient> node = SignOn(agent_.port(), {});
    ASSERT_TRUE(node);
    std::map<std::string, uint64_t> ids =
        zoztest::ActiveVersions(*node, "NODE1", static_cast<uint32_t>(fs_), set.hl, kBoundMs);
    ASSERT_EQ(ids.size(), static_cast<size_t>(set.count));
    relay_.WaitQuiet();
    const long before = relay_.Trips();
    std::map<uint32_t, long> verbsBefore;
    for (uint32_t code : {uint32_t{VERB_TbOp}, uint32_t{VERB_TmLock}, uint32_t{VERB_TmUnLock}, uint32_t{VERB_TmEnd}})
      verbsBefore[code] = relay_.Count(code);
    zoztest::EndTxnAnswer end;
    const auto began = std::chrono::steady_clock::now();
    std::map<uint64_t, zoztest::RetrievedObject> got = zoztest::RetrieveWhole(*node, ids, &end, kBoundMs);
    waited[set.hl] =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
    relay_.WaitQuiet();
    trips[set.hl] = relay_.Trips() - before;
    std::printf("%s: %d objects in %ld ms, %ld round trips, TbOp %ld, TmLock %ld, TmUnLock %ld, TmEnd %ld\n", set.hl,
                set.count, waited[set.hl], trips[set.hl], relay_.Count(VERB_TbOp) - verbsBefore[VERB_TbOp],
                relay_.Count(VERB_TmLock) - verbsBefore[VERB_TmLock],
                relay_.Count(VERB_TmUnLock) - verbsBefore[VERB_TmUnLock],
                relay_.Count(VERB_TmEnd) - verbsBefore[VERB_TmEnd]);
    ASSERT_EQ(got.size(), ids.size());
    for (const auto& [ll, id] : ids) {
      SCOPED_TRACE(ll);
      const int i = std::atoi(ll.c_str() + 2);
      ASSERT_EQ(got[id].status, 0);
      EXPECT_EQ(got[id].data, roadtest::Content(4096 + static_cast<size_t>(i) * 13, static_cast<uint32_t>(i), 3));
    }
    node->SignOff();
    node->WaitClosed(kBoundMs);
  }
  // An object of an aggregate read before costs its own retrieve's
  // transaction, locks and rows: about one round trip and a quarter, its
  // locks and the open of its rows sent behind the commit two objects
  // before it and its rows' bounds and first fetch behind the last one's,
  // each in a transaction begun before (two when the rows waited for the
  // commit's answer: about 1,000 for the 400; three when the locks did,
  // about 1,400; four when each begin waits for its own answer); its
  // version's rows and access, its placement and its pool come with those
  // of the other objects of the list, where they cost about seven more an
  // object; the objects read from the aggregate's last frame read on from
  // it (a segment look-up each, else).
  EXPECT_LT(trips["/many"], trips["/few"] + 400 * 3 / 2)
      << "3 objects: " << trips["/few"] << ", 400 objects: " << trips["/many"];
  // An object stored in a transaction of its own lies in a bitfile of its
  // own: the copies of the objects of a list are weighed together, and
  // each retrieve reads only the copy chosen for it, its rows locked and
  // opened in one chain and released in one. What is left is its own
  // retrieve: its placement, its locked rows, the copy's rows and the
  // volume's segment, and its commit, about eight round trips (about 68
  // when each object's copies were weighed alone, twice); the releases of
  // the copy's locks go behind its last row (two more when they wait for
  // their own answers), the opens of the copy's segments table and
  // aggregate attributes behind its row, and the aggregate's row with its
  // segments' (two more when each went in a round trip of its own). Its
  // locks go one object ahead only: asked two
  // ahead, with the aggregate the last read left open, they would not be
  // the ones it asks (each object is in an aggregate of its own), and went
  // again, one more round trip an object.
  EXPECT_LT(trips["/single"], trips["/few"] + 100 * 17 / 2)
      << "3 objects: " << trips["/few"] << ", 100 objects of their own: " << trips["/single"];
  // The answers of a commit and of the next begin leave the server in one
  // write: in two, the second waits for the agent's delayed acknowledgement
  // of the first, tens of milliseconds an object (a second or so for all of
  // them on a loaded machine).
  EXPECT_LT(waited["/many"], 400 * 20) << "400 objects restored in " << waited["/many"] << " ms";
  // Likewise where the next object's first rows go behind the commit and
  // end its scan: their answer is held with those of the locks and the
  // begin behind them (written at once, they left the rest in a second
  // write: about 30 ms an object here, some 3 s for the 100, 0.3 s else).
  EXPECT_LT(waited["/single"], 100 * 15) << "100 objects of their own restored in " << waited["/single"] << " ms";
}

// The objects of a retrieve list whose rows, access and copies the agent
// reads together (a window), and a list longer than one.
constexpr int kWindow = 512;
constexpr int kLongList = kWindow + 188;

// A restore list through the agent longer than the window of objects whose
// rows, access and copies are read together: the next window is read
// while the last two objects of the window before are still to come, so
// every object's commit but the list's last carries the next objects'
// requests behind it across the windows' borders as within a window (a
// commit with nothing behind it but the next begin at each border, and the
// next object's locks and rows each in a round trip of their own, before);
// every object comes back byte for byte. A window's own reads (its first
// aggregates, copies, rows and file-space lock) cost about twenty round
// trips whatever its length: with windows of 512 the list's round trips
// beyond one an object stay below what windows of 128 cost. Objects that
// cannot be read at the border (ids of no object, on both sides of it)
// fail alone, with their own status, and the others of the list come back
// whole.
TEST_F(AgentVersionQuery, ARestoreListGoesOnAheadAcrossTheBordersOfItsWindows) {
  struct Set {
    const char* hl;
    int count, perTxn;
  };
  const Set sets[] = {{"/few", 3, 3}, {"/long", kLongList, 100}};
  {
    std::unique_ptr<NodeClient> node = SignOn(agent_.port(), {});
    ASSERT_TRUE(node) << agent_.output();
    fs_ = zoztest::AddHomeFileSpace(*node, kBoundMs);
    policy_ = zoztest::QueryBackupPolicy(*node, "NODE1", kBoundMs);
    ASSERT_TRUE(fs_ >= 0 && policy_.found);
    for (const Set& set : sets) Backup(*node, set.hl, set.count, set.perTxn);
    node->SignOff();
    node->WaitClosed(kBoundMs);
  }
  auto expected = [](const std::string& ll) {
    const int i = std::atoi(ll.c_str() + 2);
    return roadtest::Content(4096 + static_cast<size_t>(i) * 13, static_cast<uint32_t>(i), 3);
  };
  std::map<std::string, long> trips, bare;
  std::map<std::string, uint64_t> longIds;
  for (const Set& set : sets) {
    SCOPED_TRACE(set.hl);
    std::unique_ptr<NodeClient> node = SignOn(agent_.port(), {});
    ASSERT_TRUE(node);
    std::map<std::string, uint64_t> ids =
        zoztest::ActiveVersions(*node, "NODE1", static_cast<uint32_t>(fs_), set.hl, kBoundMs);
    ASSERT_EQ(ids.size(), static_cast<size_t>(set.count));
    relay_.WaitQuiet();
    const long before = relay_.Trips();
    zoztest::EndTxnAnswer end;
    std::map<uint64_t, zoztest::RetrievedObject> got = zoztest::RetrieveWhole(*node, ids, &end, kBoundMs);
    relay_.WaitQuiet();
    trips[set.hl] = relay_.Trips() - before;
    bare[set.hl] = relay_.BareCommits(before);
    std::printf("%s: %d objects, %ld round trips, %ld commits with nothing behind them\n", set.hl, set.count,
                trips[set.hl], bare[set.hl]);
    ASSERT_EQ(got.size(), ids.size());
    for (const auto& [ll, id] : ids) {
      SCOPED_TRACE(ll);
      ASSERT_EQ(got[id].status, 0);
      EXPECT_EQ(got[id].data, expected(ll));
    }
    if (set.count == kLongList) longIds = ids;
    node->SignOff();
    node->WaitClosed(kBoundMs);
  }
  EXPECT_LE(bare["/long"], bare["/few"]) << "3 objects: " << bare["/few"] << ", long list: " << bare["/long"];
  // Beyond one round trip an object and what the few objects' list cost
  // (the list's start and end and its one window): 116 with windows of
  // 512, 160 with windows of 128.
  const long beyond = trips["/long"] - trips["/few"] - (kLongList - 3);
  EXPECT_LE(beyond, 138) << "long list: " << trips["/long"] << ", 3 objects: " << trips["/few"];
  // Ids of no object on both sides of the first border (entries
  // kWindow - 1 and kWindow) and at the list's end.
  std::vector<zoztest::RtrvEntry> entries;
  std::set<uint64_t> missing;
  for (const auto& [ll, id] : longIds) {
    if (entries.size() == static_cast<size_t>(kWindow - 1)) {
      for (uint64_t bogus : {id + (uint64_t{1} << 40), id + (uint64_t{2} << 40)}) {
        entries.push_back({bogus, 0, 0});
        missing.insert(bogus);
      }
    }
    entries.push_back({id, 0, 0});
  }
  entries.push_back({(uint64_t{3} << 40), 0, 0});
  missing.insert(uint64_t{3} << 40);
  std::unique_ptr<NodeClient> node = SignOn(agent_.port(), {});
  ASSERT_TRUE(node);
  zoztest::EndTxnAnswer end;
  std::map<uint64_t, zoztest::RetrievedObject> got;
  for (zoztest::RetrievedObject& o : node->Retrieve(zoztest::ObjRtrvVerb(11, entries, false), &end, kBoundMs))
    got[o.id] = std::move(o);
  ASSERT_EQ(got.size(), entries.size()) << agent_.output();
  for (uint64_t id : missing) {
    EXPECT_EQ(got[id].status, 2) << id;
    EXPECT_TRUE(got[id].data.empty()) << id;
  }
  for (const auto& [ll, id] : longIds) {
    SCOPED_TRACE(ll);
    ASSERT_EQ(got[id].status, 0);
    EXPECT_EQ(got[id].data, expected(ll));
  }
  node->SignOff();
  node->WaitClosed(kBoundMs);
}

// The name of a verb's code, for the round trips a test prints.
std::string VerbName(uint32_t code) {
#define ZOZ_VERB_NAME(identifier, c, name) \
  if (code == (c)) return name;
  SM_NAMED_VERBS(ZOZ_VERB_NAME)
#undef ZOZ_VERB_NAME
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%X", code);
  return hex;
}

// A restore through the agent of objects in several aggregates costs about
// what the same number of objects in one aggregate costs: the first object
// of each aggregate goes no more round trips beyond the one each object
// takes than the bound below: its aggregate's lock goes with the object's,
// named by what the window read, ahead behind the commit before.
TEST_F(AgentVersionQuery, TheFirstObjectOfEachAggregateGoesWithFewRoundTripsOfItsOwn) {
  struct Set {
    const char* hl;
    int perTxn;  // objects an aggregate
  };
  constexpr int kCount = 60;
  const Set sets[] = {{"/one", kCount}, {"/six", 10}};
  {
    std::unique_ptr<NodeClient> node = SignOn(agent_.port(), {});
    ASSERT_TRUE(node) << agent_.output();
    fs_ = zoztest::AddHomeFileSpace(*node, kBoundMs);
    policy_ = zoztest::QueryBackupPolicy(*node, "NODE1", kBoundMs);
    ASSERT_TRUE(fs_ >= 0 && policy_.found);
    for (const Set& set : sets) Backup(*node, set.hl, kCount, set.perTxn);
    node->SignOff();
    node->WaitClosed(kBoundMs);
  }
  std::map<std::string, long> trips;
  for (const Set& set : sets) {
    SCOPED_TRACE(set.hl);
    std::unique_ptr<NodeClient> node = SignOn(agent_.port(), {});
    ASSERT_TRUE(node);
    std::map<std::string, uint64_t> ids =
        zoztest::ActiveVersions(*node, "NODE1", static_cast<uint32_t>(fs_), set.hl, kBoundMs);
    ASSERT_EQ(ids.size(), static_cast<size_t>(kCount));
    relay_.WaitQuiet();
    const long before = relay_.Trips();
    zoztest::EndTxnAnswer end;
    std::map<uint64_t, zoztest::RetrievedObject> got = zoztest::RetrieveWhole(*node, ids, &end, kBoundMs);
    relay_.WaitQuiet();
    trips[set.hl] = relay_.Trips() - before;
    std::printf("%s: %d objects in aggregates of %d, %ld round trips\n", set.hl, kCount, set.perTxn, trips[set.hl]);
    if (std::getenv("ZOZ_PRINT_TRIPS") != nullptr) {
      for (const std::vector<uint32_t>& trip : relay_.TripVerbs(before)) {
        std::string line;
        for (uint32_t code : trip) line += " " + VerbName(code);
        std::printf(" trip:%s\n", line.c_str());
      }
    }
    ASSERT_EQ(got.size(), ids.size());
    for (const auto& [ll, id] : ids) {
      SCOPED_TRACE(ll);
      ASSERT_EQ(got[id].status, 0);
      const int i = std::atoi(ll.c_str() + 2);
      EXPECT_EQ(got[id].data, roadtest::Content(4096 + static_cast<size_t>(i) * 13, static_cast<uint32_t>(i), 3));
    }
    node->SignOff();
    node->WaitClosed(kBoundMs);
  }
  // Five aggregates more than "/one": their first objects' own round trips,
  // about six each (seven when the copy's row and the opens of its
  // segments table and aggregate attributes went one after the other,
  // eight when the copy's segments' rows and its aggregate's attributes
  // were fetched one after the other too, nine when the
  // copy's segments table and its aggregate attributes were opened one at
  // a time, thirteen when each first object's aggregate lock went alone
  // after its scan, eleven when only the next object's lock ahead named the
  // window's aggregate, not the one after it's).
  EXPECT_LE(trips["/six"] - trips["/one"], 31) << "/one: " << trips["/one"] << ", /six: " << trips["/six"];
}

// A restore list across aggregates where one aggregate's volume cannot be
// read: that aggregate's objects fail, with the answer they get without
// the look-ahead naming their aggregate, and the objects of the aggregates
// behind it come back byte for byte.
TEST_F(AgentVersionQuery, AnAggregateOnAnUnavailableVolumeFailsAloneInARestoreList) {
  zoztest::ServerRole& server = db_.server();
  auto backup = [&](const char* hl, int count, int perTxn) {
    std::unique_ptr<NodeClient> node = SignOn(agent_.port(), {});
    ASSERT_TRUE(node) << agent_.output();
    if (fs_ < 0) {
      fs_ = zoztest::AddHomeFileSpace(*node, kBoundMs);
      policy_ = zoztest::QueryBackupPolicy(*node, "NODE1", kBoundMs);
    }
    ASSERT_TRUE(fs_ >= 0 && policy_.found);
    Backup(*node, hl, count, perTxn);
    node->SignOff();
    node->WaitClosed(kBoundMs);
  };
  // "/lost" on a volume of its own: the volumes written so far are made
  // read-only before the others are backed up.
  backup("/lost", 10, 10);
  ASSERT_TRUE(Type(server, "update volume * access=readonly wherestgpool=qpool", "BQX2207I"));
  backup("/kept", 30, 10);
  ASSERT_TRUE(Type(server, "update volume * access=unavailable wherestgpool=qpool whereaccess=readonly", "BQX2207I"));
  std::unique_ptr<NodeClient> node = SignOn(agent_.port(), {});
  ASSERT_TRUE(node);
  std::map<std::string, uint64_t> ids;
  std::map<uint64_t, std::string> whose;
  for (const char* hl : {"/kept", "/lost"}) {
    for (const auto& [ll, id] : zoztest::ActiveVersions(*node, "NODE1", static_cast<uint32_t>(fs_), hl, kBoundMs)) {
      ids[std::string(hl) + ll] = id;
      whose[id] = std::string(hl) + ll;
    }
  }
  ASSERT_EQ(ids.size(), 40u);
  zoztest::EndTxnAnswer end;
  std::map<uint64_t, zoztest::RetrievedObject> got = zoztest::RetrieveWhole(*node, ids, &end, kBoundMs);
  ASSERT_EQ(got.size(), ids.size()) << agent_.output();
  for (const auto& [id, o] : got) {
    SCOPED_TRACE(whose[id]);
    const bool lost = whose[id].rfind("/lost", 0) == 0;
    if (lost) {
      // The end status an object of an unavailable volume gets from the
      // agent, the look-ahead's aggregate named or not.
      EXPECT_EQ(o.status, 14);
      EXPECT_TRUE(o.data.empty());
      continue;
    }
    ASSERT_EQ(o.status, 0);
    const int i = std::atoi(whose[id].c_str() + 7);
    EXPECT_EQ(o.data, roadtest::Content(4096 + static_cast<size_t>(i) * 13, static_cast<uint32_t>(i), 3));
  }
  node->SignOff();
  node->WaitClosed(kBoundMs);
}

// A no-query restore through the agent: the server lists the restore and
// leaves the objects of the agent's volumes to it; the agent sends them in
// the transactions it drives, each object read in a storage transaction of
// its own, begun with the last one's commit.
TEST_F(AgentVersionQuery, NoQueryRestoreThroughTheAgentBeginsEachReadWithTheLastCommit) {
  struct Set {
    const char* hl;
    int count, perTxn;
    long bound;  // round trips for all the set's objects, at most
  };
  // Each object: its transaction's locks and open, the locked scan, and the
  // commit that carries the next begin (four when each begin waits for its
  // own answer); the rows of an aggregate's members come a window at a time
  // (two more an object when each is asked alone), and a pool's attributes
  // once in each transaction the server drives (one more an object). An
  // object stored in a transaction of its own lies in a bitfile of its own:
  // the copies of a window's bitfiles are weighed together (about 24 round
  // trips an object; 43 when each object's copies are weighed alone).
  const Set sets[] = {{"/nqr", 400, 100, 400 * 9 / 2}, {"/nqs", 60, 1, 60 * 30}};
  for (const Set& set : sets) {
    SCOPED_TRACE(set.hl);
    {
      std::unique_ptr<NodeClient> node = SignOn(agent_.port(), {});
      ASSERT_TRUE(node) << agent_.output();
      if (fs_ < 0) {
        fs_ = zoztest::AddHomeFileSpace(*node, kBoundMs);
        policy_ = zoztest::QueryBackupPolicy(*node, "NODE1", kBoundMs);
      }
      ASSERT_TRUE(fs_ >= 0 && policy_.found);
      Backup(*node, set.hl, set.count, set.perTxn);
      node->SignOff();
      node->WaitClosed(kBoundMs);
    }
    const int count = set.count;
    zoztest::NqrFields n;
    n.fsId = static_cast<uint32_t>(fs_);
    n.hl = set.hl;
    n.byteLimit = 1 << 20;
    n.timestamp = Bytes{0x07, 0xEA, 3, 4, 5, 6, static_cast<unsigned char>(7 + (&set - sets))};
    n.agent = "AGENT1";
    // Capability 15: the client takes the restore's object information.
    std::unique_ptr<NodeClient> atServer = SignOn(db_.server().port(), {15});
    ASSERT_TRUE(atServer);
    zoztest::Restored listed =
        zoztest::CollectRestored(atServer->Restore(zoztest::NoQueryRestoreVerb(n), 1, 1, kBoundMs));
    ASSERT_EQ(listed.endRc, 0) << listed.codes;
    EXPECT_TRUE(listed.order.empty()) << listed.codes;
    ASSERT_EQ(listed.restoreTs.size(), 7u) << listed.codes;
    atServer->SignOff();
    n.timestamp = listed.restoreTs;

    std::unique_ptr<NodeClient> node = SignOn(agent_.port(), {15});
    ASSERT_TRUE(node);
    relay_.WaitQuiet();
    const long before = relay_.Trips();
    const long endsBefore = relay_.Count(VERB_TmEnd);
    zoztest::Restored restored =
        zoztest::CollectRestored(node->Restore(zoztest::NoQueryRestoreVerb(n), 1, 1, kBoundMs));
    relay_.WaitQuiet();
    const long trips = relay_.Trips() - before;
    std::printf("no-query restore of %d objects (%s): %ld round trips, TmEnd %ld\n", count, set.hl, trips,
                relay_.Count(VERB_TmEnd) - endsBefore);
    ASSERT_EQ(restored.endRc, 0) << restored.codes;
    ASSERT_EQ(restored.order.size(), static_cast<size_t>(count));
    EXPECT_EQ(restored.begun, restored.ended);
    std::set<std::string> seen;
    for (uint64_t id : restored.order) {
      const Bytes& data = restored.data[id];
      EXPECT_EQ(restored.status[id], 0);
      // The object's number from its size (4096 + 13 i bytes).
      ASSERT_GE(data.size(), 4096u);
      const size_t i = (data.size() - 4096) / 13;
      EXPECT_EQ(data, roadtest::Content(4096 + i * 13, static_cast<uint32_t>(i), 3));
      seen.insert(std::to_string(i));
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(count));
    EXPECT_LT(trips, set.bound) << trips << " round trips for " << count << " objects";
    node->SignOff();
    node->WaitClosed(kBoundMs);
  }
}

// The ObjRtrv of a list as a client drives it by hand: each object's
// BeginObjData, header, Confirm, data and EndObjData, every verb's bytes in
// the order they came. At the Confirm of the first object `atFirstConfirm`
// runs before the answer; that answer is `firstAnswer` (ConfirmResp 1 goes
// on; ConfirmRespNum 3 skips the object), every later one ConfirmResp 1.
struct DrivenRetrieve {
  std::vector<zoztest::Verb> verbs;
  std::map<uint64_t, Bytes> data;
  std::map<uint64_t, int> status;
  bool ended = false;
};

DrivenRetrieve DriveRetrieve(NodeClient& node, const std::map<std::string, uint64_t>& ids,
                             const std::function<void()>& atFirstConfirm, const Bytes& firstAnswer) {
  DrivenRetrieve r;
  std::vector<zoztest::RtrvEntry> entries;
  for (const auto& [ll, id] : ids) entries.push_back({id, 0, 0});
  if (!node.BeginTxn() || !node.Send(zoztest::ObjRtrvVerb(11, entries, false))) return r;
  bool first = true;
  uint64_t current = 0;
  for (int i = 0; i < 100000; ++i) {
    std::optional<zoztest::Verb> v = node.peer().Receive(kBoundMs);
    if (!v) return r;
    r.verbs.push_back(*v);
    const uint32_t code = v->code();
    const Bytes& b = v->bytes;
    if (code == 19 || code == 60) {
      r.ended = true;
      return r;
    }
    if (code == 80 && b.size() >= 12)
      current = (static_cast<uint64_t>(zoztest::FourAt(b, 4)) << 32) | zoztest::FourAt(b, 8);
    if (code == 81 && b.size() >= 13) r.status[current] = b[12];
    if (code == 7 || code == 0x100) {
      Bytes body = v->body();
      r.data[current].insert(r.data[current].end(), body.begin(), body.end());
    }
    if (code == 9) {
      if (first) atFirstConfirm();
      if (!node.Send(first ? firstAnswer : zoztest::ShortVerb(10, Bytes{1}))) return r;
      first = false;
    }
  }
  return r;
}

// The client's answer to the Confirm after an object's header is read once
// the object's transaction has ended: while the client has not answered,
// the agent's commit of the object (with the next objects' locks behind
// it) is already at its database server, where it waited for the answer
// before (two waits an object, one behind the other); and the next object
// is read and its commit sent too, where its read waited for the answer.
// The client receives the same verbs in the same order, every object byte
// for byte; a skip answered late leaves that object without data and the
// rest of the list whole.
TEST_F(AgentVersionQuery, TheCommitOfAnObjectGoesWhileTheClientAnswersItsConfirm) {
  {
    std::unique_ptr<NodeClient> node = SignOn(agent_.port(), {});
    ASSERT_TRUE(node) << agent_.output();
    fs_ = zoztest::AddHomeFileSpace(*node, kBoundMs);
    policy_ = zoztest::QueryBackupPolicy(*node, "NODE1", kBoundMs);
    ASSERT_TRUE(fs_ >= 0 && policy_.found);
    Backup(*node, "/held", 4, 2);
    node->SignOff();
    node->WaitClosed(kBoundMs);
  }
  struct Case {
    const char* what;
    Bytes firstAnswer;
    int firstStatus;  // the first object's EndObjData status
  };
  const Case cases[] = {{"go on", zoztest::ShortVerb(10, Bytes{1}), 0},
                        {"skip", zoztest::ShortVerb(0x56, Bytes{3}), 3}};
  // Capability 4: a stopped object ends with status 3, not the session.
  const std::vector<int> caps = {4};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<NodeClient> node = SignOn(agent_.port(), caps);
    ASSERT_TRUE(node);
    std::map<std::string, uint64_t> ids =
        zoztest::ActiveVersions(*node, "NODE1", static_cast<uint32_t>(fs_), "/held", kBoundMs);
    ASSERT_EQ(ids.size(), 4u);
    relay_.WaitQuiet();
    const long first = relay_.Trips();
    // The first object's commit: a commit that carries the next objects'
    // locks (their transaction was begun behind the commit before). The
    // commits of the verb's own look-ups carry at most begins.
    auto commitCarryingLocks = [](const std::vector<std::vector<uint32_t>>& trips) {
      for (const std::vector<uint32_t>& trip : trips)
        if (!trip.empty() && trip[0] == VERB_TmEnd)
          for (uint32_t code : trip)
            if (code == VERB_TmLock) return true;
      return false;
    };
    // The second object's commit: the second that carries the next
    // object's rows or locks.
    auto twoLoadedCommits = [](const std::vector<std::vector<uint32_t>>& trips) {
      int n = 0;
      for (const std::vector<uint32_t>& trip : trips) {
        bool loaded = false;
        for (uint32_t code : trip) loaded = loaded || (code != VERB_TmEnd && code != VERB_BeginTxn);
        n += !trip.empty() && trip[0] == VERB_TmEnd && loaded ? 1 : 0;
      }
      return n >= 2;
    };
    bool committedBeforeAnswer = false, nextReadBeforeAnswer = false;
    DrivenRetrieve got = DriveRetrieve(
        *node, ids,
        [&] {
          committedBeforeAnswer = relay_.WaitForTrips(first, kBoundMs / 4, commitCarryingLocks);
          nextReadBeforeAnswer = relay_.WaitForTrips(first, kBoundMs / 4, twoLoadedCommits);
        },
        c.firstAnswer);
    EXPECT_TRUE(committedBeforeAnswer) << "the object's commit waited for the client's answer to its Confirm";
    EXPECT_TRUE(nextReadBeforeAnswer) << "the next object's read waited for the client's answer to the Confirm";
    ASSERT_TRUE(got.ended) << agent_.Console(40);
    ASSERT_EQ(got.status.size(), 4u);
    for (const auto& [ll, id] : ids) {
      SCOPED_TRACE(ll);
      const int i = std::atoi(ll.c_str() + 2);
      const bool firstObject = id == ids.begin()->second;
      EXPECT_EQ(got.status[id], firstObject ? c.firstStatus : 0);
      if (firstObject && c.firstStatus != 0)
        EXPECT_TRUE(got.data[id].empty());
      else
        EXPECT_EQ(got.data[id], roadtest::Content(4096 + static_cast<size_t>(i) * 13, static_cast<uint32_t>(i), 3));
    }
    // Each object's verbs in their order: BeginObjData, its stored header,
    // Confirm, its data (none when skipped), EndObjData; then the EndTxn.
    std::string codes, expectedCodes;
    for (const zoztest::Verb& v : got.verbs) codes += std::to_string(v.code()) + " ";
    for (const auto& [ll, id] : ids) {
      const bool skipped = id == ids.begin()->second && c.firstStatus != 0;
      expectedCodes += "80 " + std::to_string(got.verbs.size() > 1 ? got.verbs[1].code() : 0) + " 9 ";
      if (!skipped) expectedCodes += "7 ";
      expectedCodes += "81 ";
    }
    expectedCodes += std::to_string(got.verbs.back().code()) + " ";
    EXPECT_EQ(codes, expectedCodes);
    node->SignOff();
    node->WaitClosed(kBoundMs);
  }
}

// A commit of a list's object that fails (its answer says aborted, the
// relay standing for a database server that could not commit) while the
// next object is read ahead: that object ends with EndObjData status 1
// right after its data, before anything of the next object, and the other
// objects come whole, in the order an object at a time sends them.
TEST_F(AgentVersionQuery, ACommitThatFailsInAListEndsItsObjectBeforeTheNextBegins) {
  {
    std::unique_ptr<NodeClient> node = SignOn(agent_.port(), {});
    ASSERT_TRUE(node) << agent_.output();
    fs_ = zoztest::AddHomeFileSpace(*node, kBoundMs);
    policy_ = zoztest::QueryBackupPolicy(*node, "NODE1", kBoundMs);
    ASSERT_TRUE(fs_ >= 0 && policy_.found);
    Backup(*node, "/failed", 4, 2);
    node->SignOff();
    node->WaitClosed(kBoundMs);
  }
  // The first object's commit, and the second's: the first and the second
  // that carry the next objects' rows or locks.
  for (long failing : {1L, 2L}) {
    SCOPED_TRACE(failing);
    std::unique_ptr<NodeClient> node = SignOn(agent_.port(), {4});
    ASSERT_TRUE(node);
    std::map<std::string, uint64_t> ids =
        zoztest::ActiveVersions(*node, "NODE1", static_cast<uint32_t>(fs_), "/failed", kBoundMs);
    ASSERT_EQ(ids.size(), 4u);
    std::vector<uint64_t> order;
    for (const auto& [ll, id] : ids) order.push_back(id);
    relay_.WaitQuiet();
    relay_.FailLoadedCommit(failing);
    DrivenRetrieve got = DriveRetrieve(*node, ids, [] {}, zoztest::ShortVerb(10, Bytes{1}));
    relay_.FailLoadedCommit(0);
    ASSERT_TRUE(got.ended) << agent_.Console(40);
    const uint64_t failed = order[static_cast<size_t>(failing - 1)];
    for (const auto& [ll, id] : ids) {
      SCOPED_TRACE(ll);
      const int i = std::atoi(ll.c_str() + 2);
      EXPECT_EQ(got.status[id], id == failed ? 1 : 0);
      if (id != failed) {
        EXPECT_EQ(got.data[id], roadtest::Content(4096 + static_cast<size_t>(i) * 13, static_cast<uint32_t>(i), 3));
      }
    }
    // Each object from its BeginObjData to its EndObjData before the next
    // one's: BeginObjData, header, Confirm, data, EndObjData.
    std::string codes, expectedCodes;
    std::vector<uint64_t> begun;
    for (const zoztest::Verb& v : got.verbs) {
      codes += std::to_string(v.code()) + " ";
      if (v.code() == 80 && v.bytes.size() >= 12)
        begun.push_back((static_cast<uint64_t>(zoztest::FourAt(v.bytes, 4)) << 32) | zoztest::FourAt(v.bytes, 8));
    }
    for (size_t k = 0; k < ids.size(); ++k)
      expectedCodes += "80 " + std::to_string(got.verbs.size() > 1 ? got.verbs[1].code() : 0) + " 9 7 81 ";
    expectedCodes += std::to_string(got.verbs.back().code()) + " ";
    EXPECT_EQ(codes, expectedCodes);
    EXPECT_EQ(begun, order);
    node->SignOff();
    node->WaitClosed(kBoundMs);
  }
}

}  // namespace
