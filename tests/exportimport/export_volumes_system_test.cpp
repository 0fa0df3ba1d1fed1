// A node's data carried between two servers, once on FILE volumes and once
// over an import session: NODE1's backup versions (a 0-byte file, one
// across data-record and volume borders, two versions of one file, a file
// in a UTF-8 file space, a peer group of a leader and a member) and an
// archive copy are stored on the source S
// through the project's client node. A test client on S's administrative
// session takes NODE1's objects through the inventory export in retrieve
// order (XIPrepParms, XIQryObject); the test-side writer describes each of
// them as its stream record, and S's export driver
// (tests/exportimport/node_export_driver.h) writes those records, each
// object's data read from S's pool by XiExportObject behind its record,
// either onto FILE volumes of a device class in the test's directory, which
// a fresh target T imports through the media carrier with the import
// driver, or over the import session it opens on T, which T imports as it
// arrives. NODE1 then retrieves every object through T's node session and
// through a storage agent of T (on T's shared FILE pool) byte for byte, and
// SELECT over T's FILESPACES, BACKUPS and ARCHIVES equals S's but for ids.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exportimport/ex.h"
#include "identity/ident.h"
#include "inventory/im_xi.h"
#include "kernel/pk.h"
#include "kernel/proc.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/wildcard.h"
#include "policy/pm.h"
#include "contract/sm.h"
#include "tests/exportimport/node_export_driver.h"
#include "tests/session/admin_test_support.h"
#include "tests/support/export_stream_writer.h"
#include "tests/support/node_client.h"
#include "tests/support/process.h"
#include "tests/support/road_child.h"
#include "tests/support/server_group.h"
#include "tests/support/terminal_program.h"
#include "tests/exportimport/ex_two_server_support.h"
#include "tests/support/signed_on_node.h"

namespace {

using exstream::Ebcdic;
using exstream::Record;
using extest::NodeRecord;

const std::string kTag(exstream::kUnicodeTag, 8);
const std::string kUtf8Fs = "/d\xC3\xA4ten";
constexpr uint16_t kUnicodeCodePage = 0x7000;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// ---------------------------------------------------------------------------
// The children: S and T are this program in the server role
// ---------------------------------------------------------------------------

// NODE1's file spaces "/fs" and the UTF-8 one on S; "fs-seeded" gets their
// ids and the default class's backup and archive copy groups.
void SeedFileSpaces() {
  std::remove("seed-fs");
  int32_t nodeId = -1, fsId = -1, uniId = -1, cgId = -1, archiveCgId = -1;
  tmTxnDesc* txn = nullptr;
  int rc = tmBegin(&txn);
  if (rc == 0) {
    rc = admGetNodeIdForNodeName(txn, "NODE1", &nodeId);
    std::string uni = kUtf8Fs + kTag;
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

// T's import helper. "vol-import" names the administrator, the device class
// and the volumes; the import runs on this thread through the program's
// own driver and media carrier. "vol-imported" gets its result.
void ImportFromVolumes() {
  std::istringstream req(ReadFile("vol-import"));
  std::remove("vol-import");
  std::string admin, devClass;
  req >> admin >> devClass;
  XiParms* r = XiCreateRecord(nullptr, nullptr);
  if (r == nullptr) {
    zoztest::TellFile("vol-imported", "create\n");
    return;
  }
  for (std::string volume; req >> volume;) {
    char** more = AddString(volume.c_str(), r->volumes);
    if (more != nullptr) r->volumes = more;
  }
  std::snprintf(r->administrator, sizeof(r->administrator), "%s", admin.c_str());
  std::snprintf(r->devClass, sizeof(r->devClass), "%s", devClass.c_str());
  std::snprintf(r->processName, sizeof(r->processName), "IMPORT NODE");
  // Every file space of the stream, as an import from another server takes.
  for (char*** list : {&r->fsPatterns, &r->uniFsPatterns}) {
    char all[8] = "*";
    EncodePattern(all, 1);
    *list = AddString(all, nullptr);
  }
  r->exportType = 1;  // nodes
  r->fileData = 1;
  r->runInline = 1;
  r->command = static_cast<char*>(PK_ALLOC(12));
  std::memcpy(r->command, "IMPORT NODE", 12);
  r->commandLength = 11;
  if (procBeginProcess(r->processName, r, xiQuery, xiCancel, xiQueryCounts, &r->processNumber, r->command,
                       nullptr) != 0) {
    XiFreeRecord(r);
    zoztest::TellFile("vol-imported", "process\n");
    return;
  }
  int rc = XiImport(r);
  zoztest::TellFile("vol-imported", std::to_string(rc) + " " + std::to_string(XiLastImportResult()) + "\n");
}

TEST(ExportVolumesChild, DISABLED_Serve) {
  if (std::getenv("ZOZTEST_EXPORT_VOLUMES") == nullptr) GTEST_SKIP();
  zoztest::RunServerRoleWithHelpers(std::chrono::minutes(10),
                                    {{"seed-fs", SeedFileSpaces, "SeedFileSpaces"},
                                     {"vol-export", nodeexport::ExportToVolumes, "ExportToVolumes"},
                                     {"srv-export", nodeexport::ExportToServer, "ExportToServer"},
                                     {"vol-import", ImportFromVolumes, "ImportFromVolumes"}});
}

zoztest::ServerRoleConfig ChildConfig() {
  zoztest::ServerRoleConfig config;
  config.extraOptions = "COMMTIMEOUT 600\nIDLETIMEOUT 600\n";
  config.program = zoztest::SelfPath();
  config.args = {"--gtest_filter=ExportVolumesChild.DISABLED_Serve", "--gtest_also_run_disabled_tests"};
  config.setEnv["ZOZTEST_EXPORT_VOLUMES"] = "1";
  return config;
}


// ---------------------------------------------------------------------------
// The fixture
// ---------------------------------------------------------------------------

// NODE1's backup versions on S, in the order they are stored (each in a
// transaction of its own): the file space, the low-level name, the size.
struct Stored {
  bool utf8;
  const char* ll;
  size_t size;
};
const Stored kStored[] = {{false, "/zero", 0}, {false, "/big", 1200000}, {false, "/v", 500},
                          {true, "/u", 4000},  {false, "/v", 800},     {false, "/small", 5}};
// The peer group, stored after those in one transaction: the leader first.
const Stored kPeerGroup[] = {{false, "/lead", 2500}, {false, "/member", 1700}};
// The archive copy's size.
constexpr size_t kArchived = 3000;

class ExportVolumesSystem : public testing::Test {
 protected:
  void SetUp() override {
    group_.UseConfig(0, ChildConfig());
    group_.UseConfig(1, ChildConfig());
    // T's storage agent.
    group_.AddAgent("AGENT1", agentPassword_);
    ASSERT_TRUE(group_.Start()) << group_.error();
    // The export's volumes lie in the test's directory (S's), where T's
    // device class of the same name reads them.
    volumes_ = group_.server(0).dir() + "/exportvols";
    std::filesystem::create_directories(volumes_);
    volumes_ = std::filesystem::canonical(volumes_).string();
    for (int i : {0, 1}) {
      SCOPED_TRACE(i);
      ASSERT_TRUE(group_.Type(i, "register admin EXPADM EXPPW123", "BQX2068I")) << group_.server(i).output();
      ASSERT_TRUE(group_.Type(i, "grant authority EXPADM classes=system", "BQX2076I")) << group_.server(i).output();
      const std::string pool = group_.server(i).dir() + "/poolvols";
      mkdir(pool.c_str(), 0700);
      // T's pool class is shared: its FILE library's drives have paths from
      // the agent, which reads the volumes where T wrote them.
      const std::string shared = i == 1 ? " shared=yes mountlimit=2" : " mountlimit=4";
      std::vector<std::pair<std::string, std::string>> commands = {
          {"define devclass fileclass devtype=file directory=" + pool + " maxcapacity=1M" + shared, "BQX2203I"},
          {"define devclass expclass devtype=file directory=" + volumes_ + " maxcapacity=1M mountlimit=2",
           "BQX2203I"},
          {"define stgpool filepool fileclass maxscratch=50", "BQX2200I"},
          {"update copygroup standard standard standard standard type=backup destination=filepool", "BQX1532I"},
          {"update copygroup standard standard standard standard type=archive destination=filepool", "BQX1537I"},
          {"activate policyset standard standard", "BQX1519I"},
      };
      if (i == 1)
        for (const char* drive : {"FILECLASS1", "FILECLASS2"})
          commands.push_back({std::string("define path agent1 ") + drive +
                                  " srctype=server desttype=drive library=fileclass device=file directory=" + pool,
                              "BQX1720I"});
      for (const auto& [command, expected] : commands)
        ASSERT_TRUE(group_.Type(i, command, expected)) << command << "\n" << group_.server(i).output();
    }
    ASSERT_TRUE(group_.Type(0, "register node NODE1 NODEPW9", "BQX2060I")) << group_.server(0).output();
    std::istringstream seeded(Ask(0, "seed-fs", "NODE1", "fs-seeded"));
    ASSERT_TRUE(seeded >> fsId_ >> uniFsId_ >> cgId_ >> archiveCgId_) << group_.server(0).output();
    ASSERT_GT(fsId_, 0);
    StoreObjects();
  }
  void TearDown() override {
    if (agent_.process() != nullptr) {
      EXPECT_EQ(agent_.Halt(120000).status, 0) << agent_.output();
    }
  }

  std::string Ask(int i, const std::string& asked, const std::string& text, const std::string& told,
                  const std::string& more = "") {
    const std::string dir = group_.server(i).dir();
    std::remove((dir + "/" + told).c_str());
    if (!more.empty()) {
      std::ofstream(dir + "/" + asked + ".stream.tmp", std::ios::binary) << more;
      std::rename((dir + "/" + asked + ".stream.tmp").c_str(), (dir + "/" + asked + ".stream").c_str());
    }
    zoztest::TellFile(dir + "/" + asked, text + "\n");
    for (int tries = 0; tries < 6000; ++tries) {
      std::string answer = ReadFile(dir + "/" + told);
      if (!answer.empty()) return answer;
      for (int k : {0, 1}) group_.server(k).process()->waitForOutput(std::string(1, '\x01'), 10);
    }
    return "";
  }

  std::unique_ptr<zoztest::NodeClient> Node(int port) {
    zoztest::NodeSignOnOptions o;
    o.name = "NODE1";
    o.password = "NODEPW9";
    return zoztest::SignedOnNode(port, o, [&] { return Output(); });
  }

  void StoreObjects() {
    auto node = Node(group_.port(0));
    uint8_t seed = 1;
    for (const Stored& s : kStored) {
      zoztest::BackInsFields f;
      f.fsId = static_cast<uint32_t>(s.utf8 ? uniFsId_ : fsId_);
      f.objType = 1;
      f.mcId = PM_DEFAULT_MC_ID;
      f.cgId = static_cast<uint32_t>(cgId_);
      f.hl = "/dir";
      f.ll = s.ll;
      f.owner = "owner";
      zoztest::Bytes data = zoztest::Pattern(s.size, seed++);
      ASSERT_TRUE(node->BeginTxn());
      ASSERT_TRUE(node->BackIns(f, data, false, false));
      auto end = node->EndTxn(1);
      ASSERT_TRUE(end.has_value() && end->vote == 1) << s.ll << "\n" << group_.server(0).output();
      stored_.push_back(std::string(data.begin(), data.end()));
    }
    // The peer group as a client sends one: GroupHandler opens it with its
    // leader pending, the next version is the leader and the one after it
    // a member.
    ASSERT_TRUE(node->BeginTxn());
    ASSERT_TRUE(node->Send(zoztest::GroupHandlerVerb(1, 2)));
    for (const Stored& s : kPeerGroup) {
      zoztest::BackInsFields f;
      f.fsId = static_cast<uint32_t>(fsId_);
      f.objType = 1;
      f.mcId = PM_DEFAULT_MC_ID;
      f.cgId = static_cast<uint32_t>(cgId_);
      f.hl = "/peer";
      f.ll = s.ll;
      f.owner = "owner";
      zoztest::Bytes data = zoztest::Pattern(s.size, seed++);
      ASSERT_TRUE(node->BackIns(f, data, true, false));
      stored_.push_back(std::string(data.begin(), data.end()));
    }
    {
      auto end = node->EndTxn(1);
      ASSERT_TRUE(end.has_value() && end->vote == 1) << "peer group\n" << group_.server(0).output();
    }
    zoztest::ArchInsFields copy;
    copy.fsId = static_cast<uint32_t>(fsId_);
    copy.mcId = PM_DEFAULT_MC_ID;
    copy.cgId = static_cast<uint32_t>(archiveCgId_ >= 0 ? archiveCgId_ : 0);
    copy.hl = "/arch";
    copy.ll = "/kept";
    copy.owner = "owner";
    copy.description = "kept copy";
    copy.size = kArchived;
    zoztest::Bytes data = zoztest::Pattern(kArchived, seed++);
    ASSERT_TRUE(node->BeginTxn());
    ASSERT_TRUE(node->Send(zoztest::ArchInsVerb(copy)));
    ASSERT_TRUE(zoztest::SendDataVerbs(node->peer(), data.data(), data.size(), false));
    auto end = node->EndTxn(1);
    ASSERT_TRUE(end.has_value() && end->vote == 1) << group_.server(0).output();
    archived_ = std::string(data.begin(), data.end());
    node->SignOff();
  }

  // The export's entries: the header, NODE1, its file spaces, and each
  // object S's inventory export describes, in its order, with its data.
  std::string Entries() {
    std::string error;
    std::optional<std::vector<nodeexport::Described>> described =
        nodeexport::Describe(group_.port(0), "EXPADM", "EXPPW123", "NODE1", &error);
    if (!described) {
      // What S said of the refusal: its activity log.
      group_.Type(0, "query actlog", "VEK:");
      ADD_FAILURE() << error << "\n" << group_.server(0).output();
      return "";
    }
    EXPECT_EQ(described->size(), std::size(kStored) + std::size(kPeerGroup) + 1) << group_.server(0).output();
    ExpectPeerGroup(*described, "S");
    // Object ids grow in the order the versions were stored; the peer
    // group's are known by their names.
    std::map<uint64_t, size_t> sizes;
    {
      std::vector<uint64_t> backups;
      for (const nodeexport::Described& d : *described) {
        if (d.archive) continue;
        if (d.hl != "/peer") backups.push_back(d.objId);
        for (const Stored& s : kPeerGroup)
          if (d.hl == "/peer" && d.ll == s.ll) sizes[d.objId] = s.size;
      }
      std::sort(backups.begin(), backups.end());
      for (size_t i = 0; i < backups.size() && i < std::size(kStored); ++i) sizes[backups[i]] = kStored[i].size;
    }
    std::string entries;
    nodeexport::PutEntry(&entries, 0, exstream::HeaderRecord(12, 3, "SRCV").Build());
    nodeexport::PutEntry(&entries, 0, NodeRecord().Build());
    nodeexport::PutEntry(&entries, 0, exstream::FileSpaceRecord("NODE1", "/fs").Build());
    nodeexport::PutEntry(&entries, 0,
                         exstream::FileSpaceRecord("NODE1", kUtf8Fs + kTag, "EXT4", 12, kUnicodeCodePage).Build());
    nodeexport::PutObjectEntries(&entries, *described, [&](const nodeexport::Described& d) -> uint64_t {
      uint64_t size = d.archive ? kArchived : sizes.count(d.objId) ? sizes[d.objId] : 0;
      EXPECT_EQ(d.bitfileId != 0, size != 0) << d.ll;
      return size;
    });
    nodeexport::PutEntry(&entries, 0, exstream::TrailerRecord().Build());
    return entries;
  }

  // The peer group as the inventory export of a server describes it: the
  // leader, with the group's two objects, and right after it the member
  // that names the leader.
  static void ExpectPeerGroup(const std::vector<nodeexport::Described>& described, const std::string& server) {
    SCOPED_TRACE("the peer group on " + server);
    size_t leader = described.size();
    for (size_t i = 0; i < described.size(); ++i)
      if (!described[i].archive && described[i].hl == "/peer" && described[i].ll == "/lead") leader = i;
    ASSERT_LT(leader + 1, described.size());
    const nodeexport::Described& lead = described[leader];
    const nodeexport::Described& member = described[leader + 1];
    EXPECT_EQ(lead.groupType, 2);
    EXPECT_EQ(lead.groupLeader, lead.objId);
    EXPECT_EQ(lead.groupCount, 2u);
    EXPECT_EQ(member.ll, "/member");
    EXPECT_EQ(member.groupType, 2);
    EXPECT_EQ(member.groupLeader, lead.objId);
  }

  std::string Select(int i, const std::string& statement) {
    return extest::SelectAsExpadm(group_, i, statement);
  }

  static std::vector<std::string> Column(const std::string& output, const std::string& heading) {
    std::vector<std::string> values;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
      size_t colon = line.find(": ");
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      name.erase(0, name.find_first_not_of(' '));
      if (name == heading) values.push_back(line.substr(colon + 2));
    }
    return values;
  }

  // The rows of a SELECT as "value|value|..." lines, sorted: the columns
  // named, read from the "heading: value" form.
  std::vector<std::string> Rows(int i, const std::string& table, const std::vector<std::string>& columns) {
    std::string list;
    for (const std::string& c : columns) list += (list.empty() ? "" : ", ") + c;
    std::string out = Select(i, "select " + list + " from " + table + " where node_name='NODE1'");
    std::vector<std::vector<std::string>> values;
    for (const std::string& c : columns) {
      std::string heading = c;
      std::transform(heading.begin(), heading.end(), heading.begin(), ::toupper);
      values.push_back(Column(out, heading));
    }
    std::vector<std::string> rows;
    for (size_t r = 0; !values.empty() && r < values[0].size(); ++r) {
      std::string row;
      for (const auto& v : values) row += (r < v.size() ? v[r] : "?") + "|";
      rows.push_back(row);
    }
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  // Every backup version and archive copy of NODE1 on T, retrieved by its
  // object id through the node session at `port`: their bytes, sorted.
  // *relayed counts the objects with data that came with two EndObjData
  // verbs: those an agent took from its database server instead of reading
  // the volume itself.
  std::vector<std::string> RetrieveAll(int port, int* relayed = nullptr) {
    std::vector<std::string> retrieved;
    auto node = Node(port);
    for (const auto& [table, repository] : {std::pair<const char*, uint8_t>{"backups", 11}, {"archives", 10}}) {
      std::vector<zoztest::RtrvEntry> entries;
      for (const std::string& id :
           Column(Select(1, std::string("select object_id from ") + table + " where node_name='NODE1'"), "OBJECT_ID"))
        entries.push_back({std::stoull(id), 0, 0});
      if (entries.empty()) continue;
      zoztest::EndTxnAnswer end;
      for (const zoztest::RetrievedObject& o :
           node->Retrieve(zoztest::ObjRtrvVerb(repository, entries, false), &end)) {
        retrieved.push_back(std::string(o.data.begin(), o.data.end()));
        if (relayed != nullptr && !o.data.empty() && o.ends != 1) ++*relayed;
      }
      EXPECT_EQ(end.vote, 1) << table << "\n" << Output();
    }
    node->SignOff();
    std::sort(retrieved.begin(), retrieved.end());
    return retrieved;
  }

  // NODE1 on T as it was on S: every object retrieved byte for byte through
  // T's node session and then through T's storage agent, and T's
  // FILESPACES, BACKUPS and ARCHIVES equal to S's but for ids.
  void ExpectNode1OnTarget() {
    std::vector<std::string> expected(stored_.begin(), stored_.end());
    expected.push_back(archived_);
    std::sort(expected.begin(), expected.end());
    auto same = [&](const std::vector<std::string>& retrieved) {
      ASSERT_EQ(retrieved.size(), expected.size()) << Output();
      for (size_t i = 0; i < retrieved.size(); ++i)
        EXPECT_TRUE(retrieved[i] == expected[i]) << "sizes " << retrieved[i].size() << " " << expected[i].size();
    };
    {
      SCOPED_TRACE("through T's node session");
      same(RetrieveAll(group_.port(1)));
    }
    // The peer group holds on T under T's own ids.
    {
      std::string error;
      std::optional<std::vector<nodeexport::Described>> onTarget =
          nodeexport::Describe(group_.port(1), "EXPADM", "EXPPW123", "NODE1", &error);
      ASSERT_TRUE(onTarget.has_value()) << error << "\n" << Output();
      ExpectPeerGroup(*onTarget, "T");
    }
    EXPECT_EQ(Rows(1, "filespaces", {"filespace_name", "filespace_type"}),
              Rows(0, "filespaces", {"filespace_name", "filespace_type"}));
    const std::vector<std::string> backupColumns = {"filespace_name", "hl_name", "ll_name", "state", "owner"};
    EXPECT_EQ(Rows(1, "backups", backupColumns), Rows(0, "backups", backupColumns));
    const std::vector<std::string> archiveColumns = {"filespace_name", "hl_name", "ll_name", "description",
                                                     "owner"};
    EXPECT_EQ(Rows(1, "archives", archiveColumns), Rows(0, "archives", archiveColumns));

    // T's storage agent, its database server T, reads the objects from the
    // FILE volumes T wrote.
    zoztest::ServerRoleConfig agent;
    agent.serverName = group_.name(1);
    agent.devconfig = group_.AgentDevconfig(1, "AGENT1", agentPassword_);
    ASSERT_FALSE(agent.devconfig.empty()) << group_.error();
    agent.extraOptions = "COMMTIMEOUT 600\nIDLETIMEOUT 600\n";
    agent.args = {"-o", agent_.dir() + "/kvosta.opt"};
    ASSERT_TRUE(agent_.Start(agent)) << agent_.output() << Output();
    SCOPED_TRACE("through T's storage agent");
    int relayed = 0;
    same(RetrieveAll(agent_.port(), &relayed));
    EXPECT_EQ(relayed, 0) << Output();
  }

  std::string Output() {
    return "--- S ---\n" + group_.server(0).output() + "\n--- T ---\n" + group_.server(1).output() +
           (agent_.process() != nullptr ? "\n--- T's agent ---\n" + agent_.output() : "");
  }

  const std::string agentPassword_ = "AGPW" + std::to_string(getpid() % 100000);
  zoztest::ServerGroup group_{std::vector<std::string>{"SRCV", "TGTV"}};
  zoztest::ServerRole agent_;
  std::string volumes_;
  int32_t fsId_ = -1, uniFsId_ = -1, cgId_ = -1, archiveCgId_ = -1;
  std::vector<std::string> stored_;
  std::string archived_;
};

TEST_F(ExportVolumesSystem, NodeExportedOntoFileVolumesRestoresByteForByteOnAFreshServer) {
  std::string entries = Entries();
  ASSERT_FALSE(entries.empty());

  // Written on S: the result, then the volumes used.
  std::istringstream exported(Ask(0, "vol-export", "EXPCLASS", "vol-exported", entries));
  int rc = -1, closed = -1;
  std::string step;
  ASSERT_TRUE(exported >> rc >> closed >> step) << group_.server(0).output();
  ASSERT_EQ(rc, 0) << step << "\n" << group_.server(0).output();
  ASSERT_EQ(closed, 0) << group_.server(0).output();
  std::vector<std::string> volumes;
  for (std::string v; exported >> v;) volumes.push_back(v);
  // 1.2 MB of data on volumes of 1 MB.
  EXPECT_GE(volumes.size(), 2u);

  // Imported on T from those volumes.
  std::string request = "EXPADM EXPCLASS";
  for (const std::string& v : volumes) request += " " + v;
  size_t from = group_.server(1).process()->out().size();
  std::istringstream imported(Ask(1, "vol-import", request, "vol-imported"));
  int driver = -1, result = -1;
  ASSERT_TRUE(imported >> driver >> result) << group_.server(1).output();
  EXPECT_EQ(result, 0) << group_.OutputFrom(1, from);
  std::string log = group_.OutputFrom(1, from);
  EXPECT_NE(log.find("BQX0617I"), std::string::npos) << log;

  ExpectNode1OnTarget();
}

// The same export over the import session S opens on T: T imports the
// stream as it arrives, and the stream's close ends the session (S's
// SignOff), so T's session ends with the export.
TEST_F(ExportVolumesSystem, NodeExportedOverTheImportSessionRestoresThroughTheTargetsAgent) {
  std::string entries = Entries();
  ASSERT_FALSE(entries.empty());
  size_t from = group_.server(1).process()->out().size();
  std::istringstream exported(Ask(0, "srv-export", group_.name(1) + " EXPADM 0", "srv-exported", entries));
  int opened = -1, rc = -1, closed = -1;
  std::string step;
  ASSERT_TRUE(exported >> opened) << Output();
  ASSERT_EQ(opened, 0) << Output();
  ASSERT_TRUE(exported >> rc >> closed >> step) << Output();
  EXPECT_EQ(rc, 0) << step << "\n" << Output();
  EXPECT_EQ(closed, 0) << Output();
  ASSERT_TRUE(group_.server(1).process()->waitForOutput("BQX0611I", 120000, from)) << Output();
  // The console wraps its lines: the log is searched as one line.
  auto flat = [&] {
    std::string log;
    for (char c : group_.OutputFrom(1, from)) {
      if (c == '\n') c = ' ';
      if (c != ' ' || log.empty() || log.back() != ' ') log += c;
    }
    return log;
  };
  std::string log = flat();
  for (const char* m : {"BQX4711I", "BQX0617I", "File spaces 2, archive files 1, backup files 8"})
    EXPECT_NE(log.find(m), std::string::npos) << m << "\n" << log;
  EXPECT_EQ(log.find("BQX0634W"), std::string::npos) << log;
  // S's session on T ends with the export (its SignOff after the trailer).
  const std::string started = "BQX0407I Session ";
  size_t at = log.find(started);
  ASSERT_NE(at, std::string::npos) << log;
  const std::string ended =
      "BQX0405I Session " + std::to_string(std::atoi(log.c_str() + at + started.size())) + " ended for administrator EXPADM";
  for (int tries = 0; tries < 3000 && log.find(ended) == std::string::npos; ++tries) {
    group_.server(1).process()->waitForOutput(std::string(1, '\x01'), 20);
    log = flat();
  }
  EXPECT_NE(log.find(ended), std::string::npos) << log;

  ExpectNode1OnTarget();
}

}  // namespace

