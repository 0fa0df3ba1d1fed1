// The node records and the node sign-on services on a real database: rows
// seeded in the catalogue layout (and server nodes made by the node
// creation), opened, signed on and off, re-passworded, cancelled and
// accounted as sessions do.
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "contract/sm.h"
#include "tests/command/adm_db_fixture.h"
#include "tests/database/db_test_support.h"
#include "tests/identity/node_seed.h"

namespace {

using admtest::AdmDbFixture;
using admtest::Bytes;
using admtest::Int16;
using admtest::Int8;
using localdb::Int32;
using localdb::Str;
using localdb::Text;

using nodeseed::NodeSeed;

class NodeTest : public AdmDbFixture {
 protected:
  void SetUp() override {
    AdmDbFixture::SetUp();
    if (HasFatalFailure()) return;
    LocalDate(&now_);
  }

  void Seed(const NodeSeed& s) { nodeseed::SeedNode(s, now_); }

  NodeSeed Client(const std::string& name, int32_t id) { return nodeseed::Client(name, id, now_); }

  // One column of the node's row.
  ColumnVector Column(const char* name, int column) {
    row_.clear();
    EXPECT_TRUE(Fetch("Nodes", {Str(name)}, ADM_NODE_COLUMNS, &row_, &buffer_)) << name;
    return row_.size() > static_cast<size_t>(column) ? row_[static_cast<size_t>(column)] : ColumnVector{};
  }

  struct Opened {
    int rc = -1;
    int32_t id = 0;
    char platform[ADM_PLATFORM_SIZE] = {};
    char password[ADM_PASSWORD_SIZE] = {};
    int passwordLength = 0;
    int expired = -1;
    NodeAttributes attributes{};
    PackedDate lastAccess{};
    int32_t aggregation = -1;
    HiLo64 aggregateSize{};
    int32_t keepMountPoint = -1;
    int32_t maxNumMP = -2;
    int32_t deltaStored = -1;
  };

  Opened Open(const char* name, const char* platform = "LINUX", SignOnExtInfo* ext = nullptr) {
    Opened o;
    o.rc = admOpenNode(name, platform, &o.id, o.platform, o.password, &o.passwordLength, &o.expired, &o.attributes,
                       &o.lastAccess, ext, &o.aggregation, &o.aggregateSize, &o.keepMountPoint, &o.maxNumMP,
                       &o.deltaStored);
    return o;
  }

  PackedDate now_{};
  std::vector<ColumnVector> row_;
  std::vector<unsigned char> buffer_;
};

TEST_F(NodeTest, AFirstOpenStoresTheAggregationDefaultsAndGivesTheClearPassword) {
  NodeSeed s = Client("NODE1", 21);
  Seed(s);
  Opened o = Open("NODE1");
  ASSERT_EQ(o.rc, 0);
  EXPECT_EQ(o.id, 21);
  EXPECT_STREQ(o.password, "SECRET");
  EXPECT_EQ(o.passwordLength, 6);
  EXPECT_STREQ(o.platform, "LINUX");
  EXPECT_EQ(o.aggregation, 1);
  EXPECT_EQ(o.aggregateSize.hi, 0u);
  EXPECT_EQ(o.aggregateSize.lo, 2097152u);
  EXPECT_EQ(o.maxNumMP, 1);
  EXPECT_EQ(o.keepMountPoint, 0);
  EXPECT_EQ(o.attributes.archiveDelete, 1);
  EXPECT_EQ(o.attributes.backupDelete, 0);
  EXPECT_EQ(o.attributes.compressionByClient, 1);
  EXPECT_EQ(o.attributes.nodeKind, 1);
  EXPECT_EQ(o.attributes.autoFsRename, 2);
  EXPECT_EQ(o.expired, 0);
  EXPECT_EQ(tbIntColumn(Column("NODE1", 35), -1), 1);
  EXPECT_EQ(tbIntColumn(Column("NODE1", 36), -1), 2048);
  EXPECT_EQ(Text(Column("NODE1", 2)), "LINUX");
  EXPECT_EQ(admOpenNodeUseCount("NODE1"), 1);
  admCloseNode("NODE1");
  // The session's accounting stores nine tenths of its aggregate size in KB.
  admSetNodeAcnt("NODE1", "TCP/IP", Make64(10), Make64(20), 1000, 1, 2, 3, Make64(1000000), 4, 5, Make64(99));
  EXPECT_EQ(tbIntColumn(Column("NODE1", 36), -1), 878);
  EXPECT_EQ(Text(Column("NODE1", 18)), "TCP/IP");
  EXPECT_EQ(tbIntColumn(Column("NODE1", 41), -1), 5);
  EXPECT_EQ(admOpenNodeUseCount("NODE1"), 0);
}

TEST_F(NodeTest, TwoSessionsOfOneNodeShareItsOpenEntry) {
  Seed(Client("NODE2", 22));
  ASSERT_EQ(Open("NODE2").rc, 0);
  ASSERT_EQ(Open("NODE2").rc, 0);
  EXPECT_EQ(admOpenNodeUseCount("NODE2"), 2);
  admCloseNode("NODE2");
  EXPECT_EQ(admOpenNodeUseCount("NODE2"), 1);
  admCloseNode("NODE2");
  EXPECT_EQ(admOpenNodeUseCount("NODE2"), 0);
  admCloseNode("NODE2");  // not open: nothing happens
  EXPECT_EQ(Open("NOSUCH").rc, 1);
}

TEST_F(NodeTest, PasswordExpiry) {
  NodeSeed forced = Client("FORCED", 31);
  forced.passwordSet = DATE_NONE;
  Seed(forced);
  NodeSeed old = Client("OLD", 32);
  old.passwordSet = DecrDate(now_, 400);
  Seed(old);
  NodeSeed never = Client("NEVER", 33);
  never.passwordSet = DecrDate(now_, 400);
  Seed(never);
  Insert("Extended.Attrs", {Int32(1), Str("NEVER"), Int32(-1), {}, {}, {}, {}, {}});
  struct Case {
    const char* name;
    int authentication;
    int expired;
  } cases[] = {{"FORCED", 1, 1}, {"FORCED", 0, 0}, {"OLD", 1, 1}, {"NEVER", 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " authentication " + std::to_string(c.authentication));
    Vars()->authentication = static_cast<int16_t>(c.authentication);
    Opened o = Open(c.name);
    ASSERT_EQ(o.rc, 0);
    EXPECT_EQ(o.expired, c.expired);
    admCloseNode(c.name);
  }
  Vars()->authentication = 1;
}

TEST_F(NodeTest, InvalidSignOnsAreCountedAndTheLimitLocksTheNode) {
  Seed(Client("NODE3", 23));
  Vars()->invalidPwLimit = 3;
  EXPECT_EQ(admUpdateNodeSignOn("NODE3", "LINUX", nullptr, 0, 1), 0);
  EXPECT_EQ(tbIntColumn(Column("NODE3", 27), -1), 1);
  EXPECT_EQ(admUpdateNodeSignOn("NODE3", "LINUX", nullptr, 1, 1), 0);  // a success resets the count
  EXPECT_EQ(tbIntColumn(Column("NODE3", 27), -1), 0);
  EXPECT_EQ(admUpdateNodeSignOn("NODE3", "LINUX", nullptr, 0, 1), 0);
  EXPECT_EQ(admUpdateNodeSignOn("NODE3", "LINUX", nullptr, 0, 1), 0);
  int rc = -1;
  std::string console = dbtest::ConsoleDuring([&] { rc = admUpdateNodeSignOn("NODE3", "LINUX", nullptr, 0, 1); });
  EXPECT_EQ(rc, 3);
  EXPECT_NE(console.find("2177"), std::string::npos) << console;
  EXPECT_NE(console.find("2178"), std::string::npos) << console;
  EXPECT_EQ(tbIntColumn(Column("NODE3", 13), -1), 1);
  // A locked node is opened far enough to note the access, then refused.
  EXPECT_EQ(Open("NODE3").rc, 3);
  EXPECT_EQ(admOpenNodeUseCount("NODE3"), 0);
  // Without a limit failures change nothing.
  Seed(Client("NODE4", 24));
  Vars()->invalidPwLimit = 0;
  EXPECT_EQ(admUpdateNodeSignOn("NODE4", "LINUX", nullptr, 0, 1), 0);
  EXPECT_EQ(tbIntColumn(Column("NODE4", 27), -1), 0);
  EXPECT_EQ(admUpdateNodeSignOn("NOSUCH", "LINUX", nullptr, 1, 1), 1);
}

TEST_F(NodeTest, ANasSignOnKeepsItsPlatformAndClientLevel) {
  NodeSeed nas = Client("FILER", 25);
  nas.type = ADM_NODETYPE_NAS;
  nas.platform = "NASBOX";
  Seed(nas);
  SignOnExtInfo ext{};
  ext.version = 5;
  ext.release = 2;
  std::strcpy(ext.text1, "OS 9");
  ext.text1Length = 4;
  Opened o = Open("FILER", "LINUX", &ext);
  ASSERT_EQ(o.rc, 0);
  EXPECT_EQ(o.attributes.nodeKind, 4);
  EXPECT_EQ(admUpdateNodeSignOn("FILER", "LINUX", &ext, 1, 1), 0);
  EXPECT_EQ(Text(Column("FILER", 2)), "NASBOX");
  EXPECT_EQ(Column("FILER", 29).type, static_cast<uint32_t>(TB_COL_NULL));
  admCloseNode("FILER");
  // A client's sign-on stores its level.
  Seed(Client("CLIENT", 26));
  EXPECT_EQ(admUpdateNodeSignOn("CLIENT", "WIN", &ext, 1, 1), 0);
  EXPECT_EQ(Text(Column("CLIENT", 2)), "WIN");
  EXPECT_EQ(tbIntColumn(Column("CLIENT", 29), -1), 5);
  EXPECT_EQ(Text(Column("CLIENT", 33)), "OS 9");
}

TEST_F(NodeTest, CancelledSessionsAreListedOnceAndClearedBySignOn) {
  Seed(Client("NODE5", 27));
  InTransaction([](tmTxnDesc* t) { EXPECT_EQ(admSetNodeSessCanceled(t, "NODE5", "17"), 0); });
  InTransaction([](tmTxnDesc* t) { EXPECT_EQ(admSetNodeSessCanceled(t, "NODE5", "17"), 0); });
  InTransaction([](tmTxnDesc* t) { EXPECT_EQ(admSetNodeSessCanceled(t, "NODE5", ""), 0); });
  EXPECT_EQ(Text(Column("NODE5", 37)), "17,@");
  // A tag that would make the list pass 639 characters is not added.
  std::string big(636, 'T');
  InTransaction([&](tmTxnDesc* t) { EXPECT_EQ(admSetNodeSessCanceled(t, "NODE5", big.c_str()), 0); });
  EXPECT_EQ(Text(Column("NODE5", 37)), "17,@");
  SignOnExtInfo ext{};
  std::strcpy(ext.sessionTag, "17");
  Opened o = Open("NODE5", "LINUX", &ext);
  ASSERT_EQ(o.rc, 0);
  EXPECT_EQ(ext.flags, 1);
  EXPECT_EQ(admUpdateNodeSignOn("NODE5", "LINUX", &ext, 1, 1), 0);
  EXPECT_EQ(Text(Column("NODE5", 37)), "@");
  ext.flags = 0;
  ASSERT_EQ(Open("NODE5", "LINUX", &ext).rc, 0);
  EXPECT_EQ(ext.flags, 0);
  admCloseNode("NODE5");
  admCloseNode("NODE5");
  InTransaction([](tmTxnDesc* t) { EXPECT_EQ(admSetNodeSessCanceled(t, "NOSUCH", "1"), 1); });
}

TEST_F(NodeTest, TheNetworkIdentityIsRecordedAndAChangeIsReported) {
  Seed(Client("NODE6", 28));
  SignOnExtInfo ext{};
  std::strcpy(ext.text2, "host1");
  ext.text2Length = 5;
  std::strcpy(ext.text3, "10.0.0.1");
  ext.text3Length = 8;
  const unsigned char guid[3] = {0x01, 0xAB, 0x00};
  std::memcpy(ext.machineId, guid, 3);
  ext.machineIdLength = 3;
  std::string console = dbtest::ConsoleDuring([&] { ASSERT_EQ(Open("NODE6", "LINUX", &ext).rc, 0); });
  EXPECT_EQ(console.find("1639"), std::string::npos) << console;
  std::vector<ColumnVector> row;
  std::vector<unsigned char> buffer;
  ASSERT_TRUE(Fetch("Extended.Attrs", {Int32(3), Str("NODE6")}, 8, &row, &buffer));
  EXPECT_EQ(Text(row[2]), "host1");
  EXPECT_EQ(Text(row[3]), "10.0.0.1");
  std::strcpy(ext.text3, "10.0.0.2");
  console = dbtest::ConsoleDuring([&] { ASSERT_EQ(Open("NODE6", "LINUX", &ext).rc, 0); });
  EXPECT_NE(console.find("1639"), std::string::npos) << console;
  EXPECT_NE(console.find("10.0.0.1"), std::string::npos) << console;
  EXPECT_NE(console.find("10.0.0.2"), std::string::npos) << console;
  ASSERT_TRUE(Fetch("Extended.Attrs", {Int32(3), Str("NODE6")}, 8, &row, &buffer));
  EXPECT_EQ(Text(row[3]), "10.0.0.2");
  admCloseNode("NODE6");
  admCloseNode("NODE6");
  char text[16];
  EXPECT_STREQ(FormatGUID(guid, 3, text), "01.ab.00");
}

TEST_F(NodeTest, ANewPasswordIsStoredEncipheredAndReadBack) {
  Seed(Client("NODE7", 29));
  Update("Nodes", {Str("NODE7")}, ADM_NODE_COLUMNS, 27, Int16(2));
  InTransaction([](tmTxnDesc* t) {
    EXPECT_EQ(admSetNodePw(t, "NODE7", "NEWPASS1", 8), 0);
    EXPECT_EQ(admSetNodePw(t, "NODE7", "lower", 5), 7);
    std::string tooLong(65, 'A');
    EXPECT_EQ(admSetNodePw(t, "NODE7", tooLong.c_str(), 65), 7);
    EXPECT_EQ(admSetNodePw(t, "NOSUCH", "NEWPASS1", 8), 1);
  });
  EXPECT_NE(Text(Column("NODE7", 4)), "NEWPASS1");
  EXPECT_EQ(Column("NODE7", 4).value, 8u);
  EXPECT_EQ(tbIntColumn(Column("NODE7", 26), -1), 0);
  EXPECT_EQ(tbIntColumn(Column("NODE7", 27), -1), 0);
  char password[ADM_PASSWORD_SIZE];
  InTransaction([&](tmTxnDesc* t) { EXPECT_EQ(admGetNodePw(t, "NODE7", 5, password), 0); });
  EXPECT_STREQ(password, "NEWPASS1");
}

TEST_F(NodeTest, AStoredColumnLongerThanItsFieldFailsWithoutOverrun) {
  Seed(Client("NODE8", 30));
  std::string longPassword(65, 'P');
  Update("Nodes", {Str("NODE8")}, ADM_NODE_COLUMNS, 4, Str(longPassword.c_str()));
  int rc = -1;
  std::string console = dbtest::ConsoleDuring([&] { rc = Open("NODE8").rc; });
  EXPECT_EQ(rc, 14);
  EXPECT_NE(console.find("Column 4"), std::string::npos) << console;
  EXPECT_EQ(admOpenNodeUseCount("NODE8"), 0);
  std::string longPlatform(17, 'X');
  Seed(Client("NODE9", 40));
  Update("Nodes", {Str("NODE9")}, ADM_NODE_COLUMNS, 2, Str(longPlatform.c_str()));
  EXPECT_EQ(Open("NODE9").rc, 14);
}

TEST_F(NodeTest, ServerNodesAreMadeWithoutMembershipsAndLeftOutOfTheMatches) {
  int32_t internal = 0, server = 0;
  InTransaction([&](tmTxnDesc* t) {
    ASSERT_EQ(AdmCreateNodeEntry(t, "srv1", "PW", "STANDARD", nullptr, 0, 1, 0, 0, "SERVER_CONSOLE", 0, 0, nullptr,
                                 nullptr, 1, nullptr, 3, 3, nullptr, 0, 0, 1, &internal, 1, 0),
              0);
  });
  EXPECT_EQ(tbIntColumn(Column("SRV1", 28), -1), 3);
  EXPECT_EQ(tbIntColumn(Column("SRV1", 17), -1), 3);
  // A kind other than 3 needs the policy domain, which cannot take it here:
  // the creation fails and leaves no row.
  InTransaction([&](tmTxnDesc* t) {
    EXPECT_EQ(AdmCreateNodeEntry(t, "SRV2", "PW", "STANDARD", nullptr, 0, 1, 0, 0, "SERVER_CONSOLE", 0, 0, nullptr,
                                 nullptr, 1, nullptr, 3, 4, nullptr, 0, 0, 1, &server, 1, 0),
              14);
  });
  std::vector<ColumnVector> row;
  std::vector<unsigned char> buffer;
  EXPECT_FALSE(Fetch("Nodes", {Str("SRV2")}, ADM_NODE_COLUMNS, &row, &buffer));
  InTransaction([&](tmTxnDesc* t) {
    int32_t id = 0;
    EXPECT_EQ(AdmCreateNodeEntry(t, "SRV1", nullptr, "STANDARD", nullptr, 0, 1, 0, 0, "X", 0, 0, nullptr, nullptr, 1,
                                 nullptr, 3, 3, nullptr, 0, 0, 1, &id, 1, 0),
              2);
    EXPECT_EQ(AdmCreateNodeEntry(t, "BAD NAME", nullptr, "STANDARD", nullptr, 0, 1, 0, 0, "X", 0, 0, nullptr, nullptr,
                                 1, nullptr, 3, 3, nullptr, 0, 0, 1, &id, 1, 0),
              6);
  });
  NodeSeed plainServer = Client("SRV4", 50);
  plainServer.type = ADM_NODETYPE_SERVER;
  Seed(plainServer);
  Seed(Client("CLIENTA", 51));
  Seed(Client("CLIENTB", 52));
  InTransaction([&](tmTxnDesc* t) {
    AdmNodeIdList list{};
    ASSERT_EQ(admGetMatchNodeIds(t, "srv*,client?", &list), 0);
    std::vector<int32_t> ids(list.ids, list.ids + list.count);
    EXPECT_EQ(ids, (std::vector<int32_t>{51, 52, 50}));
    PK_FREE(list.ids);
    ASSERT_EQ(admGetAllNodeIds(t, &list), 0);
    ids.assign(list.ids, list.ids + list.count);
    EXPECT_EQ(ids, (std::vector<int32_t>{51, 52}));
    PK_FREE(list.ids);
    int isServer = -1;
    EXPECT_EQ(admNodeIsServer(t, internal, &isServer), 0);
    EXPECT_EQ(isServer, 1);
    EXPECT_EQ(admNodeIsServer(t, 51, &isServer), 0);
    EXPECT_EQ(isServer, 0);
    char name[ADM_NODE_NAME_MAX + 1];
    EXPECT_EQ(admNodeNameForId(t, 52, name), 0);
    EXPECT_STREQ(name, "CLIENTB");
    EXPECT_EQ(admNodeNameForId(t, 999, name), 0);
    EXPECT_STREQ(name, "");
    int32_t id = 0;
    EXPECT_EQ(admGetNodeIdForNodeName(t, "CLIENTA", &id), 0);
    EXPECT_EQ(id, 51);
    EXPECT_EQ(admSetDeltaStored(t, "CLIENTA"), 0);
    EXPECT_EQ(admSetDeltaStored(t, "NOSUCH"), 1);
    const unsigned char key[4] = {1, 2, 3, 4};
    EXPECT_EQ(admUpdateNodeKey(t, "SRV4", key, 4), 0);
  });
  // The node of an id that changed its name is answered by its new name.
  // Look-ups by id in one transaction share a handle: one after the
  // transaction renamed the node still finds it by its new name.
  InTransaction([&](tmTxnDesc* t) {
    char before[ADM_NODE_NAME_MAX + 1], after[ADM_NODE_NAME_MAX + 1];
    EXPECT_EQ(admNodeNameForId(t, 51, before), 0);
    EXPECT_STREQ(before, "CLIENTA");
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, "Nodes", &h), 0);
    std::vector<ColumnVector> old(ADM_NODE_COLUMNS);
    old[0] = Str("CLIENTA");
    char buffer[TB_ROW_BUFFER_SIZE];
    ASSERT_EQ(tbDelete(h, old.data(), buffer, sizeof buffer), 0);
    old[0] = Str("RENAMED");
    ASSERT_EQ(tbInsert(h, old.data()), 0);
    EXPECT_EQ(admNodeNameForId(t, 51, after), 0);
    EXPECT_STREQ(after, "RENAMED");
    EXPECT_EQ(admNodeNameForId(t, 52, after), 0);
    EXPECT_STREQ(after, "CLIENTB");
  });
  InTransaction([&](tmTxnDesc* t) {
    char name[ADM_NODE_NAME_MAX + 1];
    EXPECT_EQ(admNodeNameForId(t, 51, name), 0);
    EXPECT_STREQ(name, "RENAMED");
  });
  int32_t id = 0;
  EXPECT_EQ(admGetNodeId("CLIENTB", &id), 0);
  EXPECT_EQ(id, 52);
  EXPECT_EQ(admGetNodeId("NOSUCH", &id), 1);
  Opened o = Open("RENAMED");
  ASSERT_EQ(o.rc, 0);
  EXPECT_EQ(o.deltaStored, 1);
  admCloseNode("RENAMED");
  o = Open("SRV4");
  ASSERT_EQ(o.rc, 0);
  EXPECT_EQ(o.attributes.serverType, 4);
  EXPECT_EQ(o.attributes.serverKeyLength, 4);
  admCloseNode("SRV4");
  EXPECT_EQ(admUpdateNASNodeInfo("CLIENTB", "NASOS", "7.1", "NDMP"), 0);
  EXPECT_EQ(Text(Column("CLIENTB", 2)), "NASOS");
  EXPECT_EQ(Text(Column("CLIENTB", 33)), "7.1");
  EXPECT_EQ(admUpdateNASNodeInfo("NOSUCH", "A", "B", "C"), 1);
  EXPECT_EQ(admCheckNodePlatform("CLIENTB", "NASOS", 0), 0);
  EXPECT_EQ(admCheckNodePlatform("CLIENTB", "LINUX", 0), 17);
}

TEST_F(NodeTest, ManyThreadsSigningOneNodeOnAndOffLoseNoUpdate) {
  Seed(Client("BUSY", 60));
  Vars()->invalidPwLimit = 1000;
  constexpr int kThreads = 6, kEach = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        Opened o = Open("BUSY");
        EXPECT_EQ(o.rc, 0);
        EXPECT_EQ(admUpdateNodeSignOn("BUSY", "LINUX", nullptr, 0, 0), 0);
        if (o.rc == 0) admCloseNode("BUSY");
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(tbIntColumn(Column("BUSY", 27), -1), kThreads * kEach);
  EXPECT_EQ(admOpenNodeUseCount("BUSY"), 0);
  EXPECT_EQ(tbIntColumn(Column("BUSY", 13), -1), 0);
}

// A session's end rewrites its node's row, and a sign-on its
// administrator's: a match of names, which scans the table without the
// node's or the administrator's lock, still finds each row every time (an
// EXPORT NODE of a node whose session was ending found "no matching nodes").
TEST_F(NodeTest, NameMatchesFindRowsThatSessionsAreRewriting) {
  Seed(Client("BUSY", 61));
  Vars()->invalidPwLimit = 1000;
  std::vector<ColumnVector> admin(12);
  admin[0] = Str("WATCHER");
  admin[1] = Int32(7);
  Insert("Administrators", admin);
  std::atomic<bool> done{false};
  std::atomic<int> rewrites{0};
  std::thread writer([&] {
    for (int i = 0; i < 400; ++i) {
      admSetNodeAcnt("BUSY", "TCP/IP", Make64(static_cast<uint32_t>(i)), Make64(20), i, 1, 2, 3, Make64(1000000), 4,
                     5, Make64(99));
      EXPECT_EQ(admUpdateNodeSignOn("BUSY", "LINUX", nullptr, 1, 0), 0);
      EXPECT_EQ(admUpdateAdminSignOn("WATCHER", i % 2), 0);
      ++rewrites;
    }
    done = true;
  });
  int matches = 0, nodesMissed = 0, adminsMissed = 0;
  while (!done.load() || matches == 0) {
    tmTxnDesc* tid = nullptr;
    ASSERT_EQ(tmBegin(&tid), 0);
    slist nodes = nullptr;
    char pattern[] = "WATCHER";
    char** admins = nullptr;
    EXPECT_EQ(admMatchNodeNames(tid, "BUSY", &nodes), 0);
    EXPECT_EQ(admMatchAdmins(tid, pattern, &admins), 0);
    tmAbort(tid);
    if (nodes == nullptr || nodes[0] == nullptr) ++nodesMissed;
    if (admins == nullptr || admins[0] == nullptr) ++adminsMissed;
    if (nodes != nullptr) PK_FREE(nodes);
    if (admins != nullptr) PK_FREE(admins);
    ++matches;
  }
  writer.join();
  EXPECT_EQ(nodesMissed, 0) << "of " << matches << " matches during " << rewrites.load() << " rewrites";
  EXPECT_EQ(adminsMissed, 0) << "of " << matches << " matches during " << rewrites.load() << " rewrites";
  // What the rewrites wrote is there.
  EXPECT_EQ(tbIntColumn(Column("BUSY", 21), -1), 399);
  EXPECT_EQ(tbIntColumn(Column("BUSY", 27), -1), 0);
}

}  // namespace
