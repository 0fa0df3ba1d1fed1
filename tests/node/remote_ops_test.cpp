// The remote operations of a NAS client's session in the server role, on a
// scratch database with a NAS node, a NAS data mover defined on the console
// and the tests' storage plug-in installed: the file-system query (file
// systems without a name or without capacity and occupancy not listed, the
// plug-in's session refusals), the start's refusals, and the progress and
// cancellation of a running process. The test plays the client on a
// loopback socket pair and calls the verbs' handlers as the session loop
// does.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/pk.h"
#include "kernel/proc.h"
#include "node/node_handlers.h"
#include "node/node_int.h"
#include "node/remote_int.h"
#include "node/sf.h"
#include "san/na.h"
#include "san/na_int.h"
#include "san/spi.h"
#include "contract/sm_desc.h"
#include "verb/vb.h"
#include "startup/adm_init_int.h"
#include "storage/ss_mover.h"
#include "tests/bitfile/bf_server_fixture.h"
#include "tests/command/authority_rows.h"
#include "tests/database/db_test_support.h"
#include "tests/identity/node_seed.h"
#include "tests/san/na_test_support.h"
#include "tests/session/signon_test_support.h"
#include "tests/support/command_fixture.h"
#include "tests/support/fake_storage_plugin.h"
#include "tests/support/legacy_client.h"
#include "tests/support/process.h"
#include "tests/support/test_clock.h"
#include "tests/support/verb_client.h"
#include "storage/ss_records.h"

namespace {

using zoztest::Bytes;
using zoztest::RemoteOpTokenVerb;
using zoztest::VerbClient;

uint32_t Two(const Bytes& b, size_t at) { return static_cast<uint32_t>(b[at] << 8 | b[at + 1]); }
uint64_t Eight(const Bytes& b, size_t at) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = v << 8 | b[at + i];
  return v;
}
// The text of the pair at `pair` of an answer whose variable area is `area`.
std::string PairText(const Bytes& b, size_t pair, size_t area) {
  Bytes field = zoztest::ExtFieldOf(zoztest::Verb{b}, pair, area);
  return std::string(field.begin(), field.end());
}

// A running process of the tests standing for a remote operation's: its
// information names its node; it can be cancelled when `cancellable`.
struct FakeOperation {
  std::string node;
  bool cancellable = true;
  int cancels = 0;
  int32_t number = 0;
  PackedDate start{126, 12, 1, 10, 0, 0};

  static int Query(int32_t, void*, char* status) {
    std::snprintf(status, PROC_STATUS_SIZE, "%s", "Moving data.");
    return 0;
  }
  static int Cancel(int32_t, void* user, const char*) {
    ++static_cast<FakeOperation*>(user)->cancels;
    return 0;
  }
  static int Info(void* user, procExtInfo* record, int) {
    std::snprintf(record->nodeName, sizeof record->nodeName, "%s", static_cast<FakeOperation*>(user)->node.c_str());
    return 0;
  }
  bool Begin() {
    if (procBeginProcess("NAS Backup", this, Query, cancellable ? Cancel : nullptr, nullptr, &number, "ADMIN",
                         nullptr) != 0)
      return false;
    return procSetGetInfoFunc(number, Info, start) == 0;
  }
  void End() {
    if (number != 0) procEndProcess(number, 1);
    number = 0;
  }
  // The process token of the progress and cancel verbs.
  Bytes Token() const {
    Bytes t(11, 0);
    for (int i = 0; i < 4; ++i) t[static_cast<size_t>(i)] = static_cast<uint8_t>(static_cast<uint32_t>(number) >> (24 - 8 * i));
    SmConvertToNetDate(start, t.data() + 4);
    return t;
  }
};

// The client's end of a node session of NAS1 on a loopback socket pair,
// and the session loop's record the handlers are called with.
struct ClientEnd {
  void Open() {
    savedAnchor = pkGetAnchor(ANCHOR_SESSION);
    pkSetAnchor(ANCHOR_SESSION, signontest::TestAnchor());
    opened = true;
    int peerFd = -1;
    ASSERT_TRUE(zoztest::SocketPair(&fd, &peerFd));
    peer = std::make_unique<VerbClient>(peerFd);
    s = signontest::NewSocketSession(&fd, 11);
    std::snprintf(s->nodeName, sizeof(s->nodeName), "%s", "NAS1");
    std::snprintf(s->adminId, sizeof(s->adminId), "%s", "SERVER_CONSOLE");
    s->state = SESS_STATE_RUNNING;
    loop.s = s;
  }
  void Close() {
    node::EndRemoteOp(&loop);
    if (s != nullptr) signontest::FreeSocketSession(s);
    s = nullptr;
    peer.reset();
    if (fd >= 0) close(fd);
    fd = -1;
    if (opened) pkSetAnchor(ANCHOR_SESSION, savedAnchor);
    opened = false;
  }
  void Admin(const char* name) { std::snprintf(s->adminId, sizeof(s->adminId), "%s", name); }
  // Runs a handler in a transaction of its own, as the session loop runs a
  // query verb.
  int InTxn(int (*handler)(node::NodeLoop*, unsigned char*), Bytes verb) {
    tmTxnDesc* t = nullptr;
    EXPECT_EQ(tmBegin(&t), 0);
    loop.txn = t;
    int rc = handler(&loop, verb.data());
    loop.txn = nullptr;
    tmEnd(t);
    return rc;
  }
  // The answers the session sent, up to none arriving within the bound.
  std::vector<Bytes> Answers(size_t expected) {
    std::vector<Bytes> got;
    for (size_t i = 0; i < expected; ++i) {
      std::optional<zoztest::Verb> v = peer->Receive(20000);
      if (!v.has_value()) break;
      got.push_back(v->bytes);
    }
    return got;
  }
  // RemoteOpInit: the handler's result, which the one answer of 49 bytes
  // must carry.
  int Start(int type, int direction, const char* destination, const char* node) {
    Bytes verb = zoztest::RemoteOpInitVerb(static_cast<uint8_t>(type), static_cast<uint8_t>(direction), destination,
                                           node);
    int rc = node::NdDoRemoteOpInit(&loop, verb.data());
    std::vector<Bytes> answers = Answers(1);
    EXPECT_EQ(answers.size(), 1u);
    if (answers.empty()) return -100;
    EXPECT_EQ(answers[0].size(), 49u);
    EXPECT_EQ(Two(answers[0], 14), static_cast<uint32_t>(rc));
    return rc;
  }
  node::RemoteOpState* State() { return static_cast<node::RemoteOpState*>(loop.remoteOp); }

  void* savedAnchor = nullptr;
  bool opened = false;
  int fd = -1;
  std::unique_ptr<VerbClient> peer;
  SessionDescriptor* s = nullptr;
  node::NodeLoop loop{};
};

class RemoteOps : public zoztest::CommandFixture {
 protected:
  void SetUp() override {
    SetUpCommands(false);
    if (HasFatalFailure()) return;
    savedRole_ = pkIsServerRole();
    pkSetServerRole(1);
    savedSan_ = pkGetAnchor(ANCHOR_SAN);
    pkSetAnchor(ANCHOR_SAN, nullptr);
    ASSERT_EQ(naInit(0), 0);
    InTransaction([](tmTxnDesc* t) { ASSERT_EQ(naInstall(t, DATE_NONE), 0); });
    // The program's clock at an instant of the test's own.
    ASSERT_TRUE(zoztest::ClockAt(zoztest::kOrdinaryMorning));
    const PackedDate now = zoztest::kOrdinaryMorning;
    for (const char* name : {"NAS1", "NAS2"}) {
      nodeseed::NodeSeed filer = nodeseed::Client(name, name[3] == '1' ? 11 : 13, now);
      filer.type = ADM_NODETYPE_NAS;
      nodeseed::SeedNode(filer, now);
    }
    nodeseed::SeedNode(nodeseed::Client("CLIENT1", 12, now), now);
    AddUnprivilegedAdmin();
    // NAS2 has no data mover.
    schedtest::Outcome out = Run(
        "define datamover nas1 type=nas hladdress=filer.test lladdress=10000 userid=root password=Filer-Pw-7");
    ASSERT_EQ(out.rc, RC_OK) << out.text;
    plugin_ = std::make_unique<fakespi::FakeStoragePlugin>(SPI_TYPE_NAS);

    client_.Open();
    mark_ = dbtest::Console::Get().mark();
  }
  void TearDown() override {
    client_.Close();
    plugin_.reset();
    StopCommands();
    natest::SanAnchorsForTest::DropSanVars();
    pkSetAnchor(ANCHOR_SAN, savedSan_);
    pkSetServerRole(savedRole_);
    pkSetClockForTest(1, 0);
    AdmDbFixture::TearDown();
  }

  std::string Console() { return dbtest::Console::Get().since(mark_); }

  static Bytes FsQuery(const char* node) { return zoztest::QryRemoteFSVerb(node); }

  std::unique_ptr<fakespi::FakeStoragePlugin> plugin_;
  void* savedSan_ = nullptr;
  int savedRole_ = 0;
  ClientEnd client_;
  size_t mark_ = 0;
};

TEST_F(RemoteOps, FileSystemQueryListsOnlyNamedFileSystemsWithSpace) {
  plugin_->AddFilesystem("/vol/vol0", "root volume", 0x123456789ull, 0x1000ull);
  plugin_->AddFilesystem("/vol/offline", "no capacity nor occupancy", 0, 0);
  plugin_->AddFilesystem("", "no name", 4096, 10);
  plugin_->AddFilesystem("/vol/full", "", 0, 77);
  ASSERT_EQ(client_.InTxn(node::NdDoRemoteFSQry, FsQuery("NAS1")), 0) << Console();
  std::vector<Bytes> answers = client_.Answers(2);
  ASSERT_EQ(answers.size(), 2u);
  for (const Bytes& a : answers) EXPECT_EQ(Two(a, 4) << 16 | Two(a, 6), static_cast<uint32_t>(VERB_QryRemoteFSResp));
  EXPECT_EQ(PairText(answers[0], 14, 70), "/vol/vol0");
  EXPECT_EQ(PairText(answers[0], 18, 70), "root volume");
  EXPECT_EQ(Eight(answers[0], 22), 0x123456789ull);
  EXPECT_EQ(Eight(answers[0], 30), 0x1000ull);
  EXPECT_EQ(PairText(answers[1], 14, 70), "/vol/full");
  EXPECT_EQ(Eight(answers[1], 22), 0u);
  EXPECT_EQ(Eight(answers[1], 30), 77u);
  // The plug-in was given the mover's address, user and deciphered
  // password, and its session ended.
  EXPECT_STREQ(plugin_->LastConnection().hlAddress, "filer.test");
  EXPECT_STREQ(plugin_->LastConnection().userId, "root");
  EXPECT_EQ(plugin_->LastPassword(), "Filer-Pw-7");
  EXPECT_EQ(plugin_->OpenSessions(), 0);
}

TEST_F(RemoteOps, FileSystemQueryRefusals) {
  plugin_->AddFilesystem("/vol/vol0", "root volume", 100, 1);
  struct Case {
    const char* what;
    const char* node;
    const char* admin;
    int failSlot, failRc;
    int rc;
    const char* said;
  } cases[] = {
      {"a NAS node without a data mover", "NAS2", "SERVER_CONSOLE", 0, 0, 50, ""},
      {"an administrator who may not act for the node", "NAS1", "JOE", 0, 0, 27, "administrator JOE is not authorized for node NAS1"},
      {"the filer refuses the connection", "NAS1", "SERVER_CONSOLE", 1, 22, 234, "filer.test refused the session"},
      {"the filer refuses the user", "NAS1", "SERVER_CONSOLE", 1, 24, 235, "filer.test cannot be reached"},
      {"the plug-in fails to list", "NAS1", "SERVER_CONSOLE", 19, 2, 234, "unable to retrieve file space"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    client_.Admin(c.admin);
    if (c.failSlot != 0) plugin_->FailNext(c.failSlot, c.failRc);
    mark_ = dbtest::Console::Get().mark();
    EXPECT_EQ(client_.InTxn(node::NdDoRemoteFSQry, FsQuery(c.node)), c.rc);
    EXPECT_NE(Console().find(c.said), std::string::npos) << Console();
    EXPECT_EQ(plugin_->OpenSessions(), 0);
  }
  // Without the plug-in (as in the storage agent) the query ends at its
  // check.
  plugin_.reset();
  client_.Admin("SERVER_CONSOLE");
  mark_ = dbtest::Console::Get().mark();
  EXPECT_EQ(client_.InTxn(node::NdDoRemoteFSQry, FsQuery("NAS1")), 1);
  EXPECT_NE(Console().find("spiGetHandle failed"), std::string::npos) << Console();
  // Nothing was answered but by the end of the query, which is the loop's.
  EXPECT_FALSE(client_.peer->Receive(0).has_value());
}

TEST_F(RemoteOps, NodeQueryListsTheNodesOfTheKindAsked) {
  struct Case {
    const char* what;
    uint8_t selector;
    const char* admin;
    int rc;
    std::vector<std::string> nodes;
  } cases[] = {
      {"every node", 0, "SERVER_CONSOLE", 0, {"CLIENT1", "NAS1", "NAS2"}},
      {"NAS nodes", 1, "SERVER_CONSOLE", 0, {"NAS1", "NAS2"}},
      {"an administrator of no authority", 0, "JOE", 2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    client_.Admin(c.admin);
    EXPECT_EQ(client_.InTxn(node::NdDoQryAuthNodes, zoztest::QryAuthNodesVerb(c.selector)), c.rc);
    std::vector<std::string> names;
    for (const Bytes& a : client_.Answers(c.nodes.size())) names.push_back(PairText(a, 14, 67));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.nodes);
    EXPECT_FALSE(client_.peer->Receive(0).has_value());
  }
}

TEST_F(RemoteOps, TheServerFreeAttributesLockIsHeldUntilItsTransactionEnds) {
  tmTxnDesc* holder = nullptr;
  tmTxnDesc* other = nullptr;
  ASSERT_EQ(tmBegin(&holder), 0);
  ASSERT_EQ(tmBegin(&other), 0);
  EXPECT_EQ(SfLockGlobalAttr(holder, xLock), 0);
  EXPECT_EQ(tmLock(other, 85000, 0, nullptr, 0, sLock, 0), TM_LOCK_BUSY);
  EXPECT_EQ(tmEnd(holder), 0);
  EXPECT_EQ(tmLock(other, 85000, 0, nullptr, 0, sLock, 0), TM_LOCK_GRANTED);
  EXPECT_EQ(SfLockGlobalAttr(other, sLock), 0);  // shared with itself
  EXPECT_EQ(tmEnd(other), 0);
}

TEST_F(RemoteOps, EndOfDefinitionsForAnotherNodeAnswersStatus6) {
  Bytes verb = zoztest::RemoteOpEndDefVerb("NAS2");
  EXPECT_EQ(node::NdDoRemoteOpEndDef(&client_.loop, verb.data()), 23);
  std::vector<Bytes> answers = client_.Answers(1);
  ASSERT_EQ(answers.size(), 1u);
  const Bytes& a = answers[0];
  ASSERT_EQ(a.size(), 5386u);
  EXPECT_EQ(Two(a, 8) << 16 | Two(a, 10), 5386u);
  EXPECT_EQ(a[71], 6);
  EXPECT_EQ(a[72], 23);
}

TEST_F(RemoteOps, StartRefusalsAnswerTheirResultInTheStartAnswer) {
  struct Case {
    const char* what;
    int type;
    const char* node;
    const char* admin;
    int result;
    const char* said;
  } cases[] = {
      {"an unknown node, for an administrator of no authority", 1, "NOBODY", "JOE", 23, "an internal error occurred"},
      {"an unknown node, for a system administrator", 1, "NOBODY", "SERVER_CONSOLE", 47, "Remote Operation is not valid"},
      {"a node that is no NAS node", 1, "CLIENT1", "SERVER_CONSOLE", 47, "Remote Operation is not valid"},
      {"a NAS node without a data mover", 1, "NAS2", "SERVER_CONSOLE", 50, ""},
      {"server-free", SPI_TYPE_SERVERFREE, "NAS1", "SERVER_CONSOLE", 240, ""},
      {"an operation type of no kind", 9, "NAS1", "SERVER_CONSOLE", 231, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    client_.Admin(c.admin);
    mark_ = dbtest::Console::Get().mark();
    EXPECT_EQ(client_.Start(c.type, 1, "NASPOOL", c.node), c.result);
    EXPECT_NE(Console().find(c.said), std::string::npos) << Console();
    ASSERT_NE(client_.State(), nullptr);
    EXPECT_EQ(client_.State()->handle, nullptr);
  }
  EXPECT_EQ(plugin_->OpenSessions(), 0);
}

TEST_F(RemoteOps, ProgressAndCancelOfARunningOperation) {
  FakeOperation running{"NAS1"}, fixed{"NAS1", false}, other{"CLIENT1"};
  ASSERT_TRUE(running.Begin());
  ASSERT_TRUE(fixed.Begin());
  ASSERT_TRUE(other.Begin());
  FakeOperation gone{"NAS1"};
  gone.number = running.number + 1000;  // never begun

  auto progress = [&](const FakeOperation& op) {
    Bytes verb = RemoteOpTokenVerb(VERB_RemoteOpProgress, op.Token());
    EXPECT_EQ(node::NdDoRemoteOpProgress(&client_.loop, verb.data()), 0);
    std::vector<Bytes> answers = client_.Answers(1);
    EXPECT_EQ(answers.size(), 1u);
    if (answers.empty()) return std::pair<int, int>(-1, -1);
    EXPECT_EQ(answers[0].size(), 73u);
    return std::pair<int, int>(answers[0][37], answers[0][38]);
  };
  EXPECT_EQ(progress(running), std::make_pair(1, 0));  // running
  EXPECT_EQ(progress(gone).first, 7);                   // not found

  // The query lists every running operation the administrator may see
  // (the authority check is the command processor's, in force from the
  // administration's first step).
  struct Query {
    const char* admin;
    std::vector<std::string> nodes;
  } queries[] = {{"SERVER_CONSOLE", {"CLIENT1", "NAS1", "NAS1"}}, {"JOE", {}}};
  for (const Query& q : queries) {
    SCOPED_TRACE(q.admin);
    client_.Admin(q.admin);
    EXPECT_EQ(client_.InTxn(node::NdDoRemoteOpQry, zoztest::RemoteOpQryVerb(0)), 0);
    std::vector<std::string> nodes;
    for (const Bytes& a : client_.Answers(q.nodes.size())) nodes.push_back(PairText(a, 75, 117));
    std::sort(nodes.begin(), nodes.end());
    EXPECT_EQ(nodes, q.nodes);
    EXPECT_FALSE(client_.peer->Receive(0).has_value());
  }

  struct Case {
    const char* what;
    FakeOperation* op;
    const char* admin;
    int rc;
    const char* said;
  } cases[] = {
      {"a running operation", &running, "SERVER_CONSOLE", 0, "Cancel request accepted"},
      {"one cancelled already", &running, "SERVER_CONSOLE", 0, "already pending"},
      {"one that cannot be cancelled", &fixed, "SERVER_CONSOLE", 47, "cannot be cancelled"},
      {"another node's, for an administrator of no authority", &other, "JOE", 27, "is not authorized for node CLIENT1"},
      {"no such process", &gone, "SERVER_CONSOLE", 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    client_.Admin(c.admin);
    mark_ = dbtest::Console::Get().mark();
    EXPECT_EQ(client_.InTxn(node::NdDoRemoteOpCancel, RemoteOpTokenVerb(VERB_RemoteOpCancel, c.op->Token())), c.rc);
    EXPECT_NE(Console().find(c.said), std::string::npos) << Console();
  }
  EXPECT_EQ(running.cancels, 1);
  EXPECT_EQ(other.cancels, 0);
  // A token of another start time names no process.
  FakeOperation later = running;
  later.start.min += 1;
  EXPECT_EQ(client_.InTxn(node::NdDoRemoteOpCancel, RemoteOpTokenVerb(VERB_RemoteOpCancel, later.Token())), 2);
  // A token that is not 11 bytes long is no token.
  Bytes shortToken = running.Token();
  shortToken.pop_back();
  EXPECT_EQ(client_.InTxn(node::NdDoRemoteOpCancel, RemoteOpTokenVerb(VERB_RemoteOpCancel, shortToken)), 2);
  running.End();
  fixed.End();
  other.End();
}

// The start of an operation that the bitfile layer takes up: the server
// role's storage services and bitfile layer on a local catalogue, whose
// sequential pool TARGET has the NAS mover's data format.
class RemoteStart : public bfserver::BfServerFixture {
 protected:
  void SetUp() override {
    BfServerFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(procInit(), 0);
    // The program's clock at an instant of the test's own.
    ASSERT_TRUE(zoztest::ClockAt(zoztest::kOrdinaryMorning));
    const PackedDate now = zoztest::kOrdinaryMorning;
    ASSERT_EQ(admInitPart1(0, now), 0);
    adminStarted_ = true;
    InTransaction([&](tmTxnDesc* t) { ASSERT_EQ(admInstall(t, now, 1), 0); });
    authrows::Register("SERVER_CONSOLE", 1, authrows::kSystem);
    nodeseed::NodeSeed filer = nodeseed::Client("NAS1", 11, now);
    filer.type = ADM_NODETYPE_NAS;
    nodeseed::SeedNode(filer, now);
    savedSan_ = pkGetAnchor(ANCHOR_SAN);
    pkSetAnchor(ANCHOR_SAN, nullptr);
    sanStarted_ = true;
    ASSERT_EQ(naInit(0), 0);
    InTransaction([](tmTxnDesc* t) { ASSERT_EQ(naInstall(t, DATE_NONE), 0); });
    natest::SanAnchorsForTest::AddNasMover("NAS1", 1, 1);
    ASSERT_EQ(naLoadLists(), 0);
    SsFindPool(bfserver::kTarget)->dataFormat = SS_MOVER_FORMAT_NAS1;
    plugin_ = std::make_unique<fakespi::FakeStoragePlugin>(SPI_TYPE_NAS);
    client_.Open();
    mark_ = dbtest::Console::Get().mark();
  }
  void TearDown() override {
    client_.Close();
    plugin_.reset();
    if (sanStarted_) {
      natest::SanAnchorsForTest::DropSanVars();
      pkSetAnchor(ANCHOR_SAN, savedSan_);
    }
    if (adminStarted_) adm::DropVarsForTest();
    pkSetClockForTest(1, 0);
    BfServerFixture::TearDown();
  }
  std::string Console() { return dbtest::Console::Get().since(mark_); }

  std::unique_ptr<fakespi::FakeStoragePlugin> plugin_;
  void* savedSan_ = nullptr;
  bool sanStarted_ = false, adminStarted_ = false;
  ClientEnd client_;
  size_t mark_ = 0;
};

TEST_F(RemoteStart, ANasStartHoldsTheBitfileLayersOperationUntilItEnds) {
  struct Case {
    const char* what;
    int direction;
    const char* destination;
    int result;
    const char* said;
  } cases[] = {
      {"a backup into the NAS pool", 1, "TARGET", 0, ""},
      {"a restore", 3, "", 0, ""},
      {"a backup into a pool that does not exist", 1, "NOSUCH", 48, "NOSUCH"},
      {"a backup into a pool of another data format", 1, "FILEPOOL", 49, "FILEPOOL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mark_ = dbtest::Console::Get().mark();
    EXPECT_EQ(client_.Start(SPI_TYPE_NAS, c.direction, c.destination, "NAS1"), c.result) << Console();
    EXPECT_NE(Console().find(c.said), std::string::npos) << Console();
    ASSERT_NE(client_.State(), nullptr);
    EXPECT_EQ(client_.State()->handle != nullptr, c.result == 0);
    if (c.result == 0) {
      EXPECT_STREQ(client_.State()->mover, "NAS1");
    }
    // The session's end (or the next start) ends the bitfile operation.
    node::EndRemoteOp(&client_.loop);
    EXPECT_EQ(client_.loop.remoteOp, nullptr);
  }
}

}  // namespace
