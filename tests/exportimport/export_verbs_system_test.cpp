// The export direction of the export/import verbs on a running server: this
// test program started again as the program in the server role on loopback,
// NODE1's backup versions (0-byte files, several versions) and archive
// copies stored on FILE volumes through the project's client node, a UTF-8
// file space beside its ordinary one. A test client on an administrative
// session sends XIPrepParms, XIQryDefn and XIQryObject and reads the
// definitions and the object verbs in the order they come: objects whose
// data lies on the volumes in retrieve order, a preview in inventory order.
// Without system authority every step is refused; bad selections get the
// preparation's failure result; the export sort rows are deleted per thread
// and, for an earlier run, at server start.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "identity/ident.h"
#include "inventory/im_backup.h"
#include "inventory/im_xi.h"
#include "kernel/pk.h"
#include "kernel/ps.h"
#include "kernel/tm.h"
#include "policy/pm.h"
#include "contract/sm.h"
#include "table/tb.h"
#include "tests/session/admin_test_support.h"
#include "tests/support/node_client.h"
#include "tests/support/process.h"
#include "tests/support/road_child.h"
#include "tests/support/server_role.h"
#include "tests/support/terminal_program.h"
#include "tests/support/signed_on_node.h"
#include "tests/support/server_role_checks.h"

namespace {

using zoztest::Bytes;

constexpr uint8_t kXIArchive = 112;
constexpr uint8_t kXIBackup = 113;
constexpr uint8_t kXIAuth = 115;
constexpr uint8_t kXIPrepParms = 118;
constexpr uint8_t kXIPrepParmsResp = 119;
constexpr uint8_t kXIQryDefn = 120;
constexpr uint8_t kXIQryDefnResp = 121;
constexpr uint8_t kXIQryObject = 122;
constexpr uint8_t kXIQryObjectResp = 123;
constexpr uint8_t kFSQryRespEnhanced = 181;
constexpr uint8_t kAdmCmdResp = 0x2D;

const std::string kUtf8Fs = "/d\xC3\xA4ten";
constexpr uint16_t kUnicodeCodePage = 0x7000;

// ---------------------------------------------------------------------------
// The child: the server role with its helpers
// ---------------------------------------------------------------------------

// NODE1's file spaces "/fs" and the UTF-8 one; "fs-seeded" gets their ids
// and the default class's backup and archive copy groups.
void SeedFileSpaces() {
  std::remove("seed-fs");
  int32_t nodeId = -1, fsId = -1, uniId = -1, cgId = -1, archiveCgId = -1;
  tmTxnDesc* txn = nullptr;
  int rc = tmBegin(&txn);
  if (rc == 0) {
    rc = admGetNodeIdForNodeName(txn, "NODE1", &nodeId);
    std::string uni = kUtf8Fs + std::string(reinterpret_cast<const char*>(UnicodeTag), UNICODE_TAG_LENGTH);
    if (rc == 0) rc = imAddFs(txn, nodeId, "/fs", 3, "EXT4", 4, nullptr, 0, '/', 0, 0, 0, 0, 0);
    if (rc == 0)
      rc = imAddFs(txn, nodeId, uni.data(), static_cast<int32_t>(uni.size()), "EXT4", 4, nullptr, 0, '/',
                   kUnicodeCodePage, 0, 0, 0, 0);
    if (rc == 0) rc = imGetFsId(txn, nodeId, "/fs", 3, &fsId);
    if (rc == 0) rc = imGetFsId(txn, nodeId, uni.data(), static_cast<int32_t>(uni.size()), &uniId);
    rc = rc == 0 ? tmEnd(txn) : (tmAbort(txn), rc);
  }
  uint32_t domain = 0;
  if (rc == 0 && pmOpenDomain(nodeId, &domain) == 0) {
    pmGetCgIdByDomainId(domain, PM_DEFAULT_MC_ID, 1, &cgId);
    pmGetCgIdByDomainId(domain, PM_DEFAULT_MC_ID, 2, &archiveCgId);
    pmCloseDomain(domain);
  }
  zoztest::TellFile("fs-seeded", std::to_string(rc == 0 ? fsId : -1) + " " + std::to_string(uniId) + " " +
                                     std::to_string(cgId) + " " + std::to_string(archiveCgId) + "\n");
}

int CountSorted(const char* thread) {
  tmTxnDesc* txn = nullptr;
  if (tmBegin(&txn) != 0) return -1;
  TableHandle* h = nullptr;
  int n = -1;
  if (tbOpen(txn, "Sorted.Objects", &h) == 0) {
    ColumnVector key[1] = {tbStringColumn(thread)};
    if (tbSearchBounds(h, thread != nullptr ? key : nullptr, thread != nullptr ? 1 : 0, 0,
                       thread != nullptr ? key : nullptr, thread != nullptr ? 1 : 0, 0) == 0) {
      n = 0;
      ColumnVector row[6] = {};
      unsigned char buffer[256];
      while (tbFetchNext(h, row, buffer, sizeof buffer) == 0) ++n;
    }
  }
  tmAbort(txn);
  return n;
}

int InsertSorted(const char* thread, int rows) {
  tmTxnDesc* txn = nullptr;
  if (tmBegin(&txn) != 0) return -1;
  TableHandle* h = nullptr;
  int rc = tbOpen(txn, "Sorted.Objects", &h);
  for (int i = 0; rc == 0 && i < rows; ++i) {
    ColumnVector row[6] = {tbStringColumn(thread), tbInt32Column(1),        tbInt32Column(i),
                           tbInt64Column(0, 1000u + static_cast<uint32_t>(i)), tbInt16Column(1),
                           tbInt64Column(0, 0)};
    rc = tbInsert(h, row);
  }
  if (rc != 0) {
    tmAbort(txn);
    return rc;
  }
  return tmEnd(txn);
}

// "sorted-ask" holds a word: "count" answers the rows of every thread;
// "stale" adds two rows of a thread that does not run (as an interrupted
// export leaves them); "own" adds three rows of the helper's own thread,
// deletes this thread's rows and answers what was deleted and what is left.
void SortedAsk() {
  std::string word;
  std::ifstream("sorted-ask") >> word;
  std::remove("sorted-ask");
  std::string answer;
  if (word == "count") {
    answer = std::to_string(CountSorted(nullptr));
  } else if (word == "stale") {
    answer = std::to_string(InsertSorted("stale-thread", 2));
  } else if (word == "own") {
    char text[32];
    pkPrtThreadId(pkGetThreadId(), text);
    int rc = InsertSorted(text, 3);
    int32_t deleted = -1;
    if (rc == 0) rc = imDelSortedObjects(0, &deleted);
    answer = std::to_string(rc) + " " + std::to_string(deleted) + " " + std::to_string(CountSorted(text)) + " " +
             std::to_string(CountSorted(nullptr));
  }
  zoztest::TellFile("sorted-told", answer + "\n");
}

// "make-peer" names a leader and two members: the leader's row gets group
// type 2, each member's group type 2 and the leader's id, and
// "Backup.Groups" a row per member. "peer-made" gets the result.
void MakePeer() {
  uint64_t leader = 0, members[2] = {0, 0};
  std::ifstream("make-peer") >> leader >> members[0] >> members[1];
  std::remove("make-peer");
  tmTxnDesc* txn = nullptr;
  int rc = tmBegin(&txn);
  TableHandle* objects = nullptr;
  TableHandle* groups = nullptr;
  if (rc == 0) rc = tbOpen(txn, "Backup.Objects", &objects);
  if (rc == 0) rc = tbOpen(txn, "Backup.Groups", &groups);
  for (int i = 0; rc == 0 && i < 3; ++i) {
    uint64_t id = i == 0 ? leader : members[i - 1];
    auto* row = new im::BackupRow();
    rc = im::LoadBackupRow(txn, id, row);
    if (rc == 0) {
      row->col[16] = tbInt8Column(2);
      rc = tbUpdate(objects, row->col, 16);
    }
    if (rc == 0 && i > 0) {
      row->col[17] = tbInt64Column(static_cast<uint32_t>(leader >> 32), static_cast<uint32_t>(leader));
      rc = tbUpdate(objects, row->col, 17);
      ColumnVector group[4] = {row->col[0], row->col[1], row->col[17],
                               tbInt64Column(static_cast<uint32_t>(id >> 32), static_cast<uint32_t>(id))};
      if (rc == 0) rc = tbInsert(groups, group);
    }
    delete row;
  }
  if (txn != nullptr) rc = rc == 0 ? tmEnd(txn) : (tmAbort(txn), rc);
  zoztest::TellFile("peer-made", std::to_string(rc) + "\n");
}

TEST(ExportVerbsChild, DISABLED_Serve) {
  if (std::getenv("ZOZTEST_EXPORT_VERBS") == nullptr) GTEST_SKIP();
  zoztest::RunServerRoleWithHelpers(std::chrono::minutes(10), {{"seed-fs", SeedFileSpaces, "SeedFileSpaces"},
                                                               {"sorted-ask", SortedAsk, "SortedAsk"},
                                                               {"make-peer", MakePeer, "MakePeer"}});
}

// ---------------------------------------------------------------------------
// The verbs of the requester
// ---------------------------------------------------------------------------

// A verb with a fixed part of `fixed` bytes (its header included) and its
// texts behind it.
class VerbBuilder {
 public:
  VerbBuilder(uint8_t code, size_t fixed) : code_(code), bytes_(fixed) {}
  VerbBuilder& Text(size_t at, const Bytes& text) {
    zoztest::PutTwo(bytes_, at, static_cast<uint32_t>(data_.size()));
    zoztest::PutTwo(bytes_, at + 2, static_cast<uint32_t>(text.size()));
    data_.insert(data_.end(), text.begin(), text.end());
    return *this;
  }
  VerbBuilder& Text(size_t at, const std::string& text) { return Text(at, zoztest::ToBytes(text)); }
  VerbBuilder& Byte(size_t at, uint8_t value) {
    bytes_[at] = value;
    return *this;
  }
  VerbBuilder& Four(size_t at, uint32_t value) {
    zoztest::PutFour(bytes_, at, value);
    return *this;
  }
  Bytes Build() const {
    Bytes body(bytes_.begin() + 4, bytes_.end());
    body.insert(body.end(), data_.begin(), data_.end());
    return zoztest::ShortVerb(code_, body);
  }

 private:
  uint8_t code_;
  Bytes bytes_;
  Bytes data_;
};

struct Prep {
  uint32_t exportType = 1;  // nodes
  uint32_t listType = 3;
  std::string pattern;
  uint8_t preview = 0;
  std::string command = "EXPORT NODE";
  std::string admin;
};

Prep MakePrep(uint32_t exportType, uint32_t listType, const std::string& pattern) {
  Prep p;
  p.exportType = exportType;
  p.listType = listType;
  p.pattern = pattern;
  return p;
}

Prep ImportPrep() {
  Prep p = MakePrep(1, 9, "X");
  p.command = "IMPORT FROM SRC";
  return p;
}

Bytes PrepParms(const Prep& p) {
  VerbBuilder b(kXIPrepParms, 37);
  b.Four(4, 77).Byte(8, p.preview).Byte(9, 0).Four(10, p.exportType).Four(14, p.listType);
  b.Text(18, p.command).Text(22, p.admin).Text(26, p.pattern);
  return b.Build();
}

// The block of a file-space selection: name patterns, Unicode name patterns
// and numbers.
std::string FsBlock(const std::string& names, const std::string& unicode, const std::string& numbers) {
  Bytes block(12);
  Bytes texts;
  uint32_t at = 12;
  for (int i = 0; i < 3; ++i) {
    const std::string& t = i == 0 ? names : i == 1 ? unicode : numbers;
    zoztest::PutTwo(block, static_cast<size_t>(4 * i), at);
    zoztest::PutTwo(block, static_cast<size_t>(4 * i + 2), static_cast<uint32_t>(t.size()));
    texts.insert(texts.end(), t.begin(), t.end());
    at += static_cast<uint32_t>(t.size());
  }
  block.insert(block.end(), texts.begin(), texts.end());
  return std::string(block.begin(), block.end());
}

Bytes QryDefn(uint32_t fileData) { return VerbBuilder(kXIQryDefn, 12).Four(8, fileData).Build(); }
Bytes QryObject(uint32_t selection) { return VerbBuilder(kXIQryObject, 12).Four(4, selection).Build(); }

// A text field of a received verb: the pair at `at` into the area at `area`.
std::string TextOf(const zoztest::Verb& v, size_t at, size_t area) {
  size_t offset = zoztest::TwoAt(v.bytes, at), n = zoztest::TwoAt(v.bytes, at + 2);
  if (area + offset + n > v.bytes.size()) return "<outside>";
  return std::string(v.bytes.begin() + static_cast<long>(area + offset),
                     v.bytes.begin() + static_cast<long>(area + offset + n));
}
uint64_t EightAt(const zoztest::Verb& v, size_t at) {
  return (static_cast<uint64_t>(zoztest::FourAt(v.bytes, at)) << 32) | zoztest::FourAt(v.bytes, at + 4);
}

// One object verb as the requester decodes it.
struct Sent {
  uint8_t code = 0;
  std::string node, fs, hl, ll, mc, owner, description;
  uint8_t objType = 0;
  uint64_t objId = 0, bitfileId = 0;
  bool active = false;
  uint8_t groupType = 0;
  uint64_t groupLeader = 0;
  uint32_t groupCount = 0;
};

Sent Decode(const zoztest::Verb& v) {
  Sent s;
  s.code = static_cast<uint8_t>(v.code());
  if (s.code == kXIBackup) {
    s.node = TextOf(v, 4, 91);
    s.fs = TextOf(v, 8, 91);
    s.objType = v.bytes[12];
    s.hl = TextOf(v, 13, 91);
    s.ll = TextOf(v, 17, 91);
    s.mc = TextOf(v, 25, 91);
    s.owner = TextOf(v, 29, 91);
    s.bitfileId = EightAt(v, 37);
    s.objId = EightAt(v, 45);
    s.active = true;
    for (int i = 0; i < 7; ++i) s.active = s.active && v.bytes[66 + i] == 0xFF;
    s.groupType = v.bytes[77];
    s.groupLeader = EightAt(v, 78);
    s.groupCount = zoztest::FourAt(v.bytes, 86);
  } else if (s.code == kXIArchive) {
    s.node = TextOf(v, 4, 75);
    s.fs = TextOf(v, 8, 75);
    s.objType = v.bytes[12];
    s.hl = TextOf(v, 13, 75);
    s.ll = TextOf(v, 17, 75);
    s.mc = TextOf(v, 25, 75);
    s.owner = TextOf(v, 29, 75);
    s.description = TextOf(v, 33, 75);
    s.bitfileId = EightAt(v, 41);
    s.objId = EightAt(v, 49);
  }
  return s;
}

// ---------------------------------------------------------------------------
// The fixture: one server for the suite
// ---------------------------------------------------------------------------

class ExportVerbsSystem : public ::testing::Test {
 protected:
  static zoztest::ServerRoleConfig Config() {
    zoztest::ServerRoleConfig config;
    config.extraOptions = "COMMTIMEOUT 600\nIDLETIMEOUT 600\n";
    config.program = zoztest::SelfPath();
    config.args = {"--gtest_filter=ExportVerbsChild.DISABLED_Serve", "--gtest_also_run_disabled_tests"};
    config.setEnv["ZOZTEST_EXPORT_VERBS"] = "1";
    return config;
  }
  static void SetUpTestSuite() {
    server_ = new zoztest::ServerRole();
    ASSERT_TRUE(server_->Start(Config())) << server_->output();
    ASSERT_TRUE(Type("register admin sqladmin sqlpw", "BQX2068I")) << server_->output();
    ASSERT_TRUE(Type("grant authority sqladmin classes=system", "BQX2076I")) << server_->output();
    ASSERT_TRUE(Type("register admin plainadm plainpw", "BQX2068I")) << server_->output();
    ASSERT_TRUE(Type("grant authority plainadm classes=policy", "BQX2077I")) << server_->output();
    std::string volumes = server_->dir() + "/vols";
    std::filesystem::create_directory(volumes);
    ASSERT_TRUE(Type("define devclass fileclass devtype=file directory=" + volumes + " maxcapacity=1M mountlimit=4",
                     "BQX2203I"))
        << server_->output();
    ASSERT_TRUE(Type("define stgpool filepool fileclass maxscratch=20", "BQX2200I")) << server_->output();
    ASSERT_TRUE(Type("update copygroup standard standard standard standard type=backup destination=filepool",
                     "BQX1532I"))
        << server_->output();
    ASSERT_TRUE(Type("update copygroup standard standard standard standard type=archive destination=filepool",
                     "BQX1537I"))
        << server_->output();
    ASSERT_TRUE(Type("activate policyset standard standard", "BQX1519I")) << server_->output();
    for (const char* node : {"NODE1", "NODE2"})
      ASSERT_TRUE(Type(std::string("register node ") + node + " nodepw", "BQX2060I")) << server_->output();
    ASSERT_TRUE(SeedFs()) << server_->output();
    StoreObjects();
  }
  static void TearDownTestSuite() {
    zoztest::ExpectCleanHalt(server_, [&] { return server_->output(); });
    delete server_;
    server_ = nullptr;
  }

  static bool Type(const std::string& command, const std::string& expected) {
    return zoztest::TypeAndWait(*server_, command, expected, 60000);
  }
  // Writes `asked` with `text` and waits, bounded, for the helper's answer
  // in `told`.
  static std::string AskHelper(const std::string& asked, const std::string& text, const std::string& told) {
    std::string dir = server_->dir();
    std::remove((dir + "/" + told).c_str());
    zoztest::TellFile(dir + "/" + asked, text + "\n");
    for (int i = 0; i < 1200; ++i) {
      std::ifstream in(dir + "/" + told);
      std::string line;
      if (std::getline(in, line)) return line;
      server_->process()->waitForOutput(std::string(1, '\x01'), 50);
    }
    return "";
  }
  static bool SeedFs() {
    std::istringstream in(AskHelper("seed-fs", "NODE1", "fs-seeded"));
    return static_cast<bool>(in >> fsId_ >> uniFsId_ >> cgId_ >> archiveCgId_) && fsId_ > 0 && uniFsId_ > 0;
  }

  static std::unique_ptr<zoztest::NodeClient> Node() {
    zoztest::NodeSignOnOptions o;
    o.name = "NODE1";
    o.password = "NODEPW";
    return zoztest::SignedOnNode(server_->port(), o, [&] { return server_->output(); });
  }

  // NODE1's objects, each in a transaction of its own so that each lies
  // further along the volume than the one before: "/e" to "/a" and a
  // second version of "/c" with data, "/zero" and the UTF-8 file space's
  // "/u" without, and two archive copies without data.
  static void StoreObjects() {
    auto node = Node();
    struct Obj {
      int32_t fs;
      const char* ll;
      size_t size;
    } objects[] = {{fsId_, "/e", 3000}, {fsId_, "/d", 20000}, {fsId_, "/c", 1},    {fsId_, "/b", 70000},
                   {fsId_, "/a", 5},    {fsId_, "/c", 4096},  {fsId_, "/zero", 0}, {uniFsId_, "/u", 0}};
    uint8_t seed = 1;
    for (const Obj& o : objects) {
      zoztest::BackInsFields f;
      f.fsId = static_cast<uint32_t>(o.fs);
      f.objType = 1;  // a file
      f.mcId = PM_DEFAULT_MC_ID;
      f.cgId = static_cast<uint32_t>(cgId_);
      f.hl = "/dir";
      f.ll = o.ll;
      f.owner = "owner";
      f.objInfo = zoztest::ToBytes("attrs");
      ASSERT_TRUE(node->BeginTxn());
      ASSERT_TRUE(node->BackIns(f, zoztest::Pattern(o.size, seed++), false, false));
      auto end = node->EndTxn(1);
      ASSERT_TRUE(end.has_value() && end->vote == 1) << o.ll << "\n" << server_->output();
    }
    zoztest::ArchInsFields copy;
    copy.fsId = static_cast<uint32_t>(fsId_);
    copy.mcId = PM_DEFAULT_MC_ID;
    copy.cgId = static_cast<uint32_t>(archiveCgId_ >= 0 ? archiveCgId_ : 0);
    copy.hl = "/arch";
    copy.owner = "owner";
    copy.description = "kept";
    ASSERT_TRUE(node->BeginTxn());
    for (const char* ll : {"/x1", "/x2"}) {
      copy.ll = ll;
      ASSERT_TRUE(node->Send(zoztest::ArchInsVerb(copy)));
    }
    auto end = node->EndTxn(1);
    ASSERT_TRUE(end.has_value() && end->vote == 1) << server_->output();

    // A peer group of three 0-byte versions under "/pg".
    zoztest::BackInsFields f;
    f.fsId = static_cast<uint32_t>(fsId_);
    f.objType = 1;
    f.mcId = PM_DEFAULT_MC_ID;
    f.cgId = static_cast<uint32_t>(cgId_);
    f.hl = "/pg";
    f.owner = "owner";
    ASSERT_TRUE(node->BeginTxn());
    for (const char* ll : {"/lead", "/m1", "/m2"}) {
      f.ll = ll;
      ASSERT_TRUE(node->BackIns(f, {}, false, false));
    }
    end = node->EndTxn(1);
    ASSERT_TRUE(end.has_value() && end->vote == 1) << server_->output();
    zoztest::EndTxnAnswer queried;
    for (const zoztest::Verb& v :
         node->Query(zoztest::BackQryVerb("NODE1", static_cast<uint32_t>(fsId_), 1, "/pg", "\x18"), &queried))
      peerIds_[zoztest::TextAt(v, 13, 66)] = (static_cast<uint64_t>(zoztest::FourAt(v.bytes, 29)) << 32) |
                                             zoztest::FourAt(v.bytes, 33);
    ASSERT_EQ(peerIds_.size(), 3u) << server_->output();
    // The rows of a peer group as the inventory keeps them, written in the
    // server's own process.
    std::string ids = std::to_string(peerIds_["/lead"]) + " " + std::to_string(peerIds_["/m1"]) + " " +
                      std::to_string(peerIds_["/m2"]);
    ASSERT_EQ(AskHelper("make-peer", ids, "peer-made"), "0") << server_->output();
    node->SignOff();
  }

  // An administrative session of `admin`.
  static std::unique_ptr<zoztest::VerbClient> Admin(const std::string& admin = "SQLADMIN",
                                                    const std::string& password = "SQLPW") {
    auto client = std::make_unique<zoztest::VerbClient>();
    EXPECT_TRUE(admintest::SignOnAsAdmin(*client, server_->port(), admin, password)) << server_->output();
    return client;
  }

  // The result byte of an answer of `code` (at `at`).
  static int Result(zoztest::VerbClient& client, uint8_t code, size_t at) {
    std::optional<zoztest::Verb> v = client.Receive(60000);
    if (!v) return -1;
    EXPECT_EQ(v->code(), code);
    if (v->code() != code || v->bytes.size() <= at) return -2;
    return v->bytes[at];
  }
  static int PrepResult(zoztest::VerbClient& client, const Prep& p) {
    if (!client.Send(PrepParms(p))) return -1;
    return Result(client, kXIPrepParmsResp, 4);
  }

  // The object verbs of an XIQryObject up to its answer; *result gets the
  // answer's result.
  static std::vector<Sent> Objects(zoztest::VerbClient& client, uint32_t selection, int* result) {
    std::vector<Sent> sent;
    *result = -1;
    if (!client.Send(QryObject(selection))) return sent;
    for (;;) {
      std::optional<zoztest::Verb> v = client.Receive(60000);
      if (!v) break;
      if (v->code() == kXIQryObjectResp) {
        *result = v->bytes.size() > 4 ? v->bytes[4] : -2;
        break;
      }
      sent.push_back(Decode(*v));
    }
    return sent;
  }

  // A node export of NODE1 with every file space selected.
  static void PrepareNodeExport(zoztest::VerbClient& client, uint8_t preview) {
    Prep nodes;
    nodes.pattern = "NODE1";
    nodes.preview = preview;
    ASSERT_EQ(PrepResult(client, nodes), 0) << server_->output();
    Prep spaces;
    spaces.listType = 4;
    spaces.preview = preview;
    spaces.pattern = FsBlock("*", "*", "");
    ASSERT_EQ(PrepResult(client, spaces), 0) << server_->output();
  }

  static zoztest::ServerRole* server_;
  static int32_t fsId_, uniFsId_, cgId_, archiveCgId_;
  static std::map<std::string, uint64_t> peerIds_;
};
std::map<std::string, uint64_t> ExportVerbsSystem::peerIds_;
zoztest::ServerRole* ExportVerbsSystem::server_ = nullptr;
int32_t ExportVerbsSystem::fsId_ = -1;
int32_t ExportVerbsSystem::uniFsId_ = -1;
int32_t ExportVerbsSystem::cgId_ = -1;
int32_t ExportVerbsSystem::archiveCgId_ = -1;

TEST_F(ExportVerbsSystem, DefinitionsOfANodeComeAnnouncedWithItsFileSpaces) {
  auto admin = Admin();
  PrepareNodeExport(*admin, 0);
  ASSERT_TRUE(admin->Send(QryDefn(1)));
  std::vector<int> kinds;
  std::vector<std::string> fileSpaces;
  std::string nodeOutput;
  int final = -1;
  for (;;) {
    std::optional<zoztest::Verb> v = admin->Receive(60000);
    ASSERT_TRUE(v.has_value()) << server_->output();
    if (v->code() == kXIQryDefnResp) {
      ASSERT_EQ(v->bytes.size(), 9u);
      int kind = static_cast<int>(zoztest::FourAt(v->bytes, 4));
      if (kind == 11) {
        final = v->bytes[8];
        break;
      }
      EXPECT_EQ(v->bytes[8], 0);
      kinds.push_back(kind);
      // The command's output follows its announcement.
      admintest::CommandOutput out = admintest::Collect(*admin);
      ASSERT_TRUE(out.ended) << server_->output();
      EXPECT_EQ(out.rc, 0) << out.Text();
      for (const admintest::Record& r : out.records) nodeOutput += std::string(r.bytes.begin(), r.bytes.end());
    } else if (v->code() == kFSQryRespEnhanced) {
      fileSpaces.push_back(TextOf(*v, 4, 76));
      EXPECT_EQ(zoztest::FourAt(v->bytes, 8), static_cast<uint32_t>(fileSpaces.size() == 1 ? fsId_ : uniFsId_));
    } else {
      ADD_FAILURE() << "verb " << v->code();
      break;
    }
  }
  EXPECT_EQ(final, 0) << server_->output();
  // No option set: only the node itself (kind 8), then its two file spaces
  // (the UTF-8 one with its tag); it has no access rules.
  EXPECT_EQ(kinds, std::vector<int>{8});
  EXPECT_NE(nodeOutput.find("NODE1"), std::string::npos);
  std::string uni = kUtf8Fs + std::string(reinterpret_cast<const char*>(UnicodeTag), UNICODE_TAG_LENGTH);
  EXPECT_EQ(fileSpaces, (std::vector<std::string>{"/fs", uni}));
}

TEST_F(ExportVerbsSystem, ObjectsOnVolumesComeInRetrieveOrderAPreviewInInventoryOrder) {
  struct Case {
    uint8_t preview;
    uint32_t selection;
    // The backup versions of "/fs" with data, by low-level name, in the
    // order they are sent ("/c" twice: "c1" its first version, "c2" the
    // active one).
    std::vector<std::string> withData;
  } cases[] = {
      {0, 1, {"/e", "/d", "c1", "/b", "/a", "c2"}},
      {1, 1, {"/a", "/b", "c2", "/d", "/e", "c1"}},
      {0, 5, {"/e", "/d", "/b", "/a", "c2"}},  // active versions only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.preview) + " " + std::to_string(c.selection));
    auto admin = Admin();
    PrepareNodeExport(*admin, c.preview);
    int result = -1;
    std::vector<Sent> sent = Objects(*admin, c.selection, &result);
    ASSERT_EQ(result, 0) << server_->output();
    std::vector<std::string> withData;
    int zeroBytes = 0, archives = 0;
    uint64_t firstC = 0;
    for (const Sent& s : sent) {
      EXPECT_EQ(s.node, "NODE1");
      EXPECT_EQ(s.mc, "DEFAULT");
      EXPECT_EQ(s.owner, "owner");
      if (s.code == kXIArchive) {
        ++archives;
        EXPECT_EQ(s.description, "kept");
        EXPECT_EQ(s.bitfileId, 0u);
        continue;
      }
      ASSERT_EQ(s.code, kXIBackup);
      if (s.bitfileId == 0) {
        if (s.hl == "/dir") ++zeroBytes;
        continue;
      }
      EXPECT_EQ(s.fs, "/fs");
      std::string name = s.ll;
      if (name == "/c") {
        if (firstC == 0) firstC = s.objId;
        name = s.active ? "c2" : "c1";
      } else {
        EXPECT_TRUE(s.active) << name;
      }
      withData.push_back(name);
    }
    EXPECT_EQ(withData, c.withData) << server_->output();
    EXPECT_EQ(zeroBytes, 2);  // "/zero" and the UTF-8 file space's "/u"
    EXPECT_EQ(archives, c.selection == 5 ? 0 : 2);
    // Nothing of the export stays in the sort table.
    EXPECT_EQ(AskHelper("sorted-ask", "count", "sorted-told"), "0");
  }
}

TEST_F(ExportVerbsSystem, APeerGroupComesLeaderFirstWithItsMembers) {
  auto admin = Admin();
  PrepareNodeExport(*admin, 0);
  int result = -1;
  std::vector<Sent> sent = Objects(*admin, 1, &result);
  ASSERT_EQ(result, 0) << server_->output();
  std::vector<Sent> group;
  size_t first = sent.size(), last = 0;
  for (size_t i = 0; i < sent.size(); ++i) {
    if (sent[i].hl != "/pg") continue;
    group.push_back(sent[i]);
    first = std::min(first, i);
    last = i;
  }
  ASSERT_EQ(group.size(), 3u) << server_->output();
  EXPECT_EQ(last - first, 2u);  // one after the other
  uint64_t leader = peerIds_["/lead"];
  struct Want {
    const char* ll;
    uint32_t count;
  } want[] = {{"/lead", 3}, {"/m1", 0}, {"/m2", 0}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(want[i].ll);
    EXPECT_EQ(group[i].ll, want[i].ll);
    EXPECT_EQ(group[i].groupType, 2);
    EXPECT_EQ(group[i].groupLeader, leader);
    EXPECT_EQ(group[i].groupCount, want[i].count);
    EXPECT_EQ(group[i].objId, peerIds_[want[i].ll]);
  }
}

TEST_F(ExportVerbsSystem, APolicyExportWithoutDomainsSendsOnlyItsEnd) {
  auto admin = Admin();
  Prep policy = MakePrep(2, 0, "NOSUCHDOM");
  policy.command = "EXPORT POLICY";
  EXPECT_EQ(PrepResult(*admin, policy), 2);
  ASSERT_TRUE(admin->Send(QryDefn(0)));
  std::optional<zoztest::Verb> v = admin->Receive(60000);
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->code(), kXIQryDefnResp);
  EXPECT_EQ(zoztest::FourAt(v->bytes, 4), 11u);
  EXPECT_EQ(v->bytes[8], 0);
}

TEST_F(ExportVerbsSystem, WithoutSystemAuthorityEveryStepIsRefused) {
  auto admin = Admin("PLAINADM", "PLAINPW");
  Prep nodes;
  nodes.pattern = "NODE1";
  EXPECT_EQ(PrepResult(*admin, nodes), 2);
  ASSERT_TRUE(admin->Send(QryDefn(1)));
  std::optional<zoztest::Verb> defn = admin->Receive(60000);
  ASSERT_TRUE(defn.has_value());
  ASSERT_EQ(defn->code(), kXIQryDefnResp);
  EXPECT_EQ(zoztest::FourAt(defn->bytes, 4), 11u);
  EXPECT_EQ(defn->bytes[8], 2);
  int result = -1;
  EXPECT_TRUE(Objects(*admin, 1, &result).empty());
  EXPECT_EQ(result, 2);
}

TEST_F(ExportVerbsSystem, BadSelectionsGetThePreparationsFailureResult) {
  struct Case {
    const char* what;
    Prep prep;
    int result;
    const char* message;  // on the console, or null
  } cases[] = {
      {"a file-space pattern of 1,023 bytes", MakePrep(1, 4, FsBlock(std::string(1023, '*'), "", "")), 0, nullptr},
      {"a file-space pattern of 1,024 bytes", MakePrep(1, 4, FsBlock(std::string(1024, '*'), "", "")), 1, nullptr},
      {"a number list without a number", MakePrep(1, 4, FsBlock("", "", "x,-3")), 2, "BQX0880"},
      {"a file-space block cut short", MakePrep(1, 4, std::string(5, '\0')), 1, nullptr},
      {"a class pattern of known classes", MakePrep(0, 1, "SY,POLICY,ST,O,A"), 0, nullptr},
      {"a class that is not one", MakePrep(0, 1, "SYSTEM,S"), 4, "BQX2155"},
      {"a class pattern that would not fit the QUERY ADMIN text", MakePrep(0, 1, std::string(1404, 'A')), 1, nullptr},
      {"no domain matches", MakePrep(2, 0, "NOSUCHDOM"), 2, "BQX1504"},
      {"no administrator matches", MakePrep(0, 2, "NOSUCHADM"), 2, "BQX2172"},
      {"no node matches", MakePrep(1, 3, "NOSUCH*"), 2, "BQX2624"},
      {"an unknown list type", MakePrep(1, 9, "X"), 1, nullptr},
      {"an import's preparation builds no list", ImportPrep(), 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto admin = Admin();
    size_t from = server_->process()->out().size();
    EXPECT_EQ(PrepResult(*admin, c.prep), c.result) << server_->output().substr(from);
    if (c.message != nullptr) {
      EXPECT_TRUE(server_->process()->waitForOutput(c.message, 10000, from));
    }
  }
  // A node export whose domain list matches no node's domain: 709.
  auto admin = Admin();
  ASSERT_TRUE(Type("define domain emptydom", "BQX1500I")) << server_->output();
  EXPECT_EQ(PrepResult(*admin, MakePrep(1, 0, "EMPTYDOM")), 0);
  size_t from = server_->process()->out().size();
  EXPECT_EQ(PrepResult(*admin, MakePrep(1, 3, "NODE*")), 2);
  EXPECT_TRUE(server_->process()->waitForOutput("BQX0709", 10000, from)) << server_->output().substr(from);
  // A verb shorter than its fixed part.
  ASSERT_TRUE(admin->Send(zoztest::ShortVerb(kXIPrepParms, Bytes(10))));
  EXPECT_EQ(Result(*admin, kXIPrepParmsResp, 4), 1);
}

TEST_F(ExportVerbsSystem, SortRowsGoPerThreadAndThoseOfAnEarlierRunAtStart) {
  // A thread's deletion takes its own rows and leaves another's.
  ASSERT_EQ(AskHelper("sorted-ask", "stale", "sorted-told"), "0");
  EXPECT_EQ(AskHelper("sorted-ask", "own", "sorted-told"), "0 3 0 2");
  // The rows of a thread of an earlier run go when the server starts again.
  zoztest::ProcResult halted = server_->Halt();
  ASSERT_EQ(halted.status, 0) << server_->output();
  ASSERT_TRUE(server_->Start(Config())) << server_->output();
  EXPECT_TRUE(server_->process()->waitForOutput("BQX0820I", 30000)) << server_->output();
  EXPECT_EQ(AskHelper("sorted-ask", "count", "sorted-told"), "0");
}

}  // namespace
