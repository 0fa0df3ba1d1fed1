// The storage road through the storage agent, in real processes on
// loopback: this test program started as the program in the server role
// (the database server and library manager: a shared FILE device class with
// its FILE library and drives, a sequential pool as the node's backup
// destination, paths from the agent to the drives), the built program as the
// storage agent against it, and the test as a client node signed on to the
// agent. Objects backed up through the agent are written by the agent on
// FILE volumes that the server hands out, and come back through the agent,
// and from the server itself, byte for byte; a no-query restore begun at
// the server is joined through the agent, which reads the FILE volumes.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <semaphore>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "device/pvr_files_int.h"
#include "identity/ident.h"
#include "kernel/pk.h"
#include "policy/pm.h"
#include "contract/sm.h"
#include "tests/session/admin_test_support.h"
#include "tests/support/file_limit.h"
#include "tests/support/node_client.h"
#include "tests/road/road_test_support.h"
#include "tests/support/process.h"
#include "tests/support/request_watch.h"
#include "tests/support/road_child.h"
#include "tests/support/server_role.h"
#include "tests/support/terminal_program.h"
#include "tests/support/signed_on_node.h"

int kvoservMain(int argc, char** argv);
[[noreturn]] void kvoservExit(int code);

namespace {

using zoztest::Bytes;
using zoztest::EndTxnAnswer;
using zoztest::NodeClient;
using zoztest::Verb;

constexpr int kBoundMs = 120000;
const std::string kAny = "\x18";

// ---------------------------------------------------------------------------
// The child: the program in the server role, with a helper that tells the
// test the ids of a node's default management class and backup copy group
// (a client names them by id) when it writes the node's name into
// "seed-ids".
// ---------------------------------------------------------------------------

TEST(AgentRoadChild, DISABLED_Serve) {
  if (std::getenv("ZOZTEST_AGENT_ROAD") == nullptr) GTEST_SKIP();
  zoztest::RunServerRoleWithHelpers(std::chrono::minutes(20), {{"seed-ids", zoztest::SeedDefaultIdsAsked, "SeedIds"}});
}

// The storage agent whose FILE volume syncs fail with EIO while a file
// "fail-syncs" is in its directory (the disk refusing its writes).
int SyncFailingWhileAskedForTest(int handle) {
  if (access("fail-syncs", F_OK) == 0) {
    errno = EIO;
    return -1;
  }
  return fsync(handle);
}

TEST(AgentRoadChild, DISABLED_AgentWithFailingSyncs) {
  if (std::getenv("ZOZTEST_AGENT_ROAD_SYNCS") == nullptr) GTEST_SKIP();
  pvr::SetVolumeSyncForTest(SyncFailingWhileAskedForTest);
  std::string program = zoztest::SelfPath();
  std::string options = std::filesystem::current_path().string() + "/kvosta.opt";
  char flag[] = "-o";
  char* argv[] = {program.data(), flag, options.data(), nullptr};
  kvoservExit(kvoservMain(3, argv));
}

// The storage agent whose files cannot grow past 1 MiB (the file system
// of its FILE volumes full).
TEST(AgentRoadChild, DISABLED_AgentOnAFullFileSystem) {
  if (std::getenv("ZOZTEST_AGENT_ROAD_FULL") == nullptr) GTEST_SKIP();
  static zoztest::FileSizeLimit limit({});
  if (!limit.ok()) kvoservExit(12);
  std::string program = zoztest::SelfPath();
  std::string options = std::filesystem::current_path().string() + "/kvosta.opt";
  char flag[] = "-o";
  char* argv[] = {program.data(), flag, options.data(), nullptr};
  kvoservExit(kvoservMain(3, argv));
}

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

bool Type(zoztest::ServerRole& server, const std::string& command, const std::string& expected,
          int timeoutMs = kBoundMs) {
  return zoztest::TypeAndWait(server, command, expected, timeoutMs);
}

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Bytes that differ from object to object and from place to place. Object
// data whose first byte is 1 are refused as compressed in a form the server
// cannot store safely (the first-byte check): these never begin so.
Bytes Content(size_t size, uint32_t seed) { return roadtest::Content(size, seed, 1); }

// ---------------------------------------------------------------------------
// The fixture: the database server and library manager, and the agent
// ---------------------------------------------------------------------------

class AgentRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    volumes_ = dir_.file("filevols");
    std::filesystem::create_directories(volumes_);
    zoztest::ServerRoleConfig config;
    config.serverName = "DBSRV";
    config.extraOptions = "COMMTIMEOUT 600\nIDLETIMEOUT 600\n" + serverExtra_;
    if (const char* t = std::getenv("ZOZTEST_SERVER_TRACE")) {
      const char* classes = std::getenv("ZOZTEST_SERVER_TRACE_CLASSES");
      config.extraOptions += std::string("TRACE ENABLE ") +
                             (classes != nullptr ? classes : "SESSION BF SS AS PVR PVRSHARE MMS MMSLIB MMSSHARE NA") +
                             "\nTRACE BEGIN " + t + "\n";
    }
    config.program = zoztest::SelfPath();
    config.args = {"--gtest_filter=AgentRoadChild.DISABLED_Serve", "--gtest_also_run_disabled_tests"};
    config.setEnv["ZOZTEST_AGENT_ROAD"] = "1";
    ASSERT_TRUE(db_.StartWith(config, "AGENT1")) << db_.error();
    zoztest::ServerRole& server = db_.server();
    // A shared FILE class gets a FILE library of its own name and its
    // drives; volumes of 16 MiB, so that the largest object spans volumes.
    ASSERT_TRUE(Type(server,
                     "define devclass roadfile devtype=file shared=yes mountlimit=2 maxcapacity=16M directory=" +
                         volumes_,
                     "BQX2203I"))
        << server.output();
    ASSERT_TRUE(Type(server, "define stgpool roadpool roadfile maxscratch=40", "BQX2200I")) << server.output();
    // A disk pool, the backup destination until the test turns it to the
    // FILE pool.
    ASSERT_TRUE(Type(server, "define stgpool roaddisk disk", "BQX2200I")) << server.output();
    ASSERT_TRUE(zoztest::DefineDiskVolume(server, "define volume roaddisk " + dir_.file("disk1.dsm") + " formatsize=8",
                                          kBoundMs, 120000))
        << server.output();
    ASSERT_TRUE(Destination("roaddisk")) << server.output();
    for (const char* drive : {"ROADFILE1", "ROADFILE2"})
      ASSERT_TRUE(Type(server,
                       std::string("define path agent1 ") + drive +
                           " srctype=server desttype=drive library=roadfile device=file directory=" + volumes_,
                       "BQX1720I"))
          << server.output();
    ASSERT_TRUE(Type(server, "register node node1 nodepw", "BQX2060I")) << server.output();
    ASSERT_TRUE(SeedIds("NODE1")) << server.output();

    zoztest::ServerRoleConfig& agent = agentConfig_;
    agent.serverName = "DBSRV";  // the option names the database server
    agent.devconfig = db_.agentDevconfig();
    agent.extraOptions = "COMMTIMEOUT 600\nIDLETIMEOUT 600\n" + agentExtra_;
    // A trace of the agent, when one is asked for (for a failing road).
    // (ZOZTEST_AGENT_TRACE_CLASSES names other classes.)
    if (const char* t = std::getenv("ZOZTEST_AGENT_TRACE")) {
      const char* classes = std::getenv("ZOZTEST_AGENT_TRACE_CLASSES");
      agent.extraOptions += std::string("TRACE ENABLE ") +
                            (classes != nullptr ? classes : "SESSION BF SS AS PVR PVRSHARE MMS MMSLIB MMSSHARE") +
                            "\nTRACE BEGIN " + t + "\n";
    }
    agent.args = {"-o", agent_.dir() + "/kvosta.opt"};
    if (const char* p = std::getenv("ZOZTEST_AGENT_WRAPPER")) agent.program = p;
    if (agentWithFailingSyncs_) {
      agent.program = zoztest::SelfPath();
      agent.args = {"--gtest_filter=AgentRoadChild.DISABLED_AgentWithFailingSyncs", "--gtest_also_run_disabled_tests"};
      agent.setEnv["ZOZTEST_AGENT_ROAD_SYNCS"] = "1";
    }
    ASSERT_TRUE(agent_.Start(agent)) << agent_.output() << server.output() << "\n--- the server's device configuration\n"
                                     << FileText(server.dir() + "/devcnfg.out");
  }
  void TearDown() override { roadtest::HaltAgentAndServer(agent_, db_, kBoundMs); }

  // The backup copy group's destination, activated.
  bool Destination(const std::string& pool) {
    zoztest::ServerRole& server = db_.server();
    return Type(server, "update copygroup standard standard standard standard type=backup destination=" + pool,
                "BQX1532I") &&
           Type(server, "activate policyset standard standard", "BQX1519I");
  }

  bool SeedIds(const std::string& node) {
    return roadtest::SeedIds(db_.server(), node, &mcId_, &cgId_, &archiveCgId_);
  }

  // Backups bound for roadpool, and NODE1 signed on through the agent with
  // its file space /home: the client in *node, the file space's id in *fs.
  void SignOnToRoadpool(std::unique_ptr<NodeClient>* node, int64_t* fs) {
    ASSERT_TRUE(Destination("roadpool")) << Output();
    *node = Node(agent_.port());
    *fs = Home(**node);
    ASSERT_GT(*fs, 0) << Output();
  }
  std::unique_ptr<NodeClient> Node(int port, std::vector<int> caps = {}) {
    return roadtest::SignOnNode1(port, std::move(caps), [this] { return agent_.output(); });
  }

  // The file space /home of NODE1, added through `client`: its id (-1 when
  // it could not be had).
  int64_t Home(NodeClient& client) { return zoztest::AddHomeFileSpace(client); }
  zoztest::BackInsFields Fields(int64_t fs, const std::string& hl, const std::string& ll) const {
    zoztest::BackInsFields f;
    f.fsId = static_cast<uint32_t>(fs);
    f.mcId = static_cast<uint32_t>(mcId_);
    f.cgId = static_cast<uint32_t>(cgId_);
    f.hl = hl;
    f.ll = ll;
    f.owner = "owner";
    return f;
  }
  // The active versions under `hl`: low-level name to object id.
  std::map<std::string, uint64_t> Versions(NodeClient& client, int64_t fs, const std::string& hl) {
    return zoztest::ActiveVersions(client, "NODE1", static_cast<uint32_t>(fs), hl);
  }
  // Reads `ids` back through `client` and compares each with what was sent.
  void ExpectReadBack(NodeClient& client, const std::map<std::string, uint64_t>& ids,
                      std::map<std::string, Bytes>& sent) {
    EndTxnAnswer end;
    std::map<uint64_t, zoztest::RetrievedObject> got = zoztest::RetrieveWhole(client, ids, &end, kBoundMs);
    EXPECT_EQ(end.vote, 1) << Output();
    for (const auto& [ll, id] : ids) {
      SCOPED_TRACE(ll);
      ASSERT_TRUE(got.count(id)) << Output();
      EXPECT_EQ(got[id].status, 0);
      EXPECT_TRUE(got[id].data == sent[ll]) << got[id].data.size() << " bytes back";
    }
  }
  std::vector<std::string> VolumeFiles() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(volumes_))
      if (e.is_regular_file()) names.push_back(e.path().filename().string());
    return names;
  }

  // The number of the first node session that the agent started after
  // `from` in its output (0 when none started within the bound).
  int SessionStartedAfter(size_t from) {
    const std::string started = "BQX0406I Session ";
    if (!agent_.process()->waitForOutput(started, kBoundMs, from)) return 0;
    const std::string out = agent_.output();
    const size_t at = out.find(started, from);
    return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + started.size());
  }
  // Whether the agent ended node session `number` (normally, 0403, or
  // severed, 0480) within the bound. A node's sessions count against its
  // mount-point limit until the agent has ended them, so a backup that
  // follows one of the same node waits for this first.
  bool SessionEnded(int number) {
    const std::string ended = "BQX0403I Session " + std::to_string(number) + " ";
    const std::string severed = "BQX0480W Session " + std::to_string(number) + " ";
    for (int waited = 0; waited < kBoundMs; waited += 50) {
      const std::string out = agent_.output();
      if (out.find(ended) != std::string::npos || out.find(severed) != std::string::npos) return true;
      agent_.process()->waitForOutput(std::string(1, '\x01'), 50);
    }
    return false;
  }

  // Both consoles as they stand (what the programs wrote so far read first).
  std::string Output() {
    if (agent_.process() != nullptr) agent_.process()->waitForOutput(std::string(1, '\x01'), 100);
    if (db_.server().process() != nullptr) db_.server().process()->waitForOutput(std::string(1, '\x01'), 100);
    return "--- agent ---\n" + agent_.output() + "\n--- server ---\n" + db_.server().output();
  }

  zoztest::TempDir dir_;
  std::string volumes_;
  zoztest::AgentsDatabaseServer db_;
  zoztest::ServerRole agent_;
  zoztest::ServerRoleConfig agentConfig_;
  int mcId_ = 0, cgId_ = 0, archiveCgId_ = -1;
  // Further option lines of the database server and of the agent.
  std::string serverExtra_, agentExtra_;
  // The agent is this program with volume syncs that fail on demand.
  bool agentWithFailingSyncs_ = false;
};

class AgentRoadFailingSyncs : public AgentRoad {
 protected:
  AgentRoadFailingSyncs() { agentWithFailingSyncs_ = true; }
};

// One object of the road: its low-level name, size and the verbs it is sent
// with.
struct Object {
  std::string ll;
  size_t size;
  bool enhanced, extended;
};

// A client's objects through the agent: one on the server's disk pool,
// stored through the server itself; the others backed up through the agent
// in one transaction, both insert verbs, onto FILE volumes that the server
// hands out (the largest across volumes). After the agent is halted and
// started again they are listed, read back whole and in part through the
// agent and read back from the server, byte for byte; the one on the disk
// pool comes through the agent from the database server (its EndObjData,
// then the agent's).
TEST_F(AgentRoad, ObjectsBackedUpThroughTheAgentComeBackByteForByte) {
  // The file space, and the object on the disk pool, through the server
  // itself.
  auto node = Node(db_.server().port());
  {
    EXPECT_TRUE(node->BeginTxn());
    EXPECT_TRUE(node->Send(zoztest::FSAddVerb({})));
    std::optional<EndTxnAnswer> a = node->EndTxn(1);
    ASSERT_TRUE(a.has_value() && a->vote == 1) << Output();
  }
  EndTxnAnswer end;
  int64_t fs = -1;
  for (const Verb& v : node->Query(zoztest::FSQryVerb("", "/home"), &end))
    if (zoztest::TextAt(v, 4, v.code() == 181 ? 76 : 53) == "/home") fs = zoztest::FourAt(v.bytes, 8);
  ASSERT_GT(fs, 0) << Output();
  auto fields = [&](const Object& o) {
    zoztest::BackInsFields f;
    f.fsId = static_cast<uint32_t>(fs);
    f.mcId = static_cast<uint32_t>(mcId_);
    f.cgId = static_cast<uint32_t>(cgId_);
    f.hl = "/road";
    f.ll = o.ll;
    f.owner = "owner";
    f.objInfo = zoztest::ToBytes("attrs");
    return f;
  };
  std::map<std::string, Bytes> sent;
  uint32_t seed = 1;
  {
    const Object o{"/disk", 8192 + 5, true, false};
    ASSERT_TRUE(node->BeginTxn());
    sent[o.ll] = Content(o.size, seed++);
    ASSERT_TRUE(node->BackIns(fields(o), sent[o.ll], o.enhanced, o.extended)) << Output();
    std::optional<EndTxnAnswer> a = node->EndTxn(1, false, kBoundMs);
    ASSERT_TRUE(a.has_value() && a->vote == 1) << Output();
    node->SignOff();
  }
  // The agent's sessions find the FILE pool as the destination; the agent
  // writes an accounting line for each.
  ASSERT_TRUE(Destination("roadpool")) << Output();
  ASSERT_TRUE(Type(agent_, "set accounting on", "BQX2091I")) << agent_.output();
  node = Node(agent_.port());

  // Objects around the frame sizes; the largest spans FILE volumes.
  const Object objects[] = {
      {"/empty", 0, false, false},         {"/one", 1, false, false},
      {"/four", 4096, true, false},        {"/big", (1u << 20) + 13, false, true},
      {"/huge", 64u << 20, true, true},
  };
  ASSERT_TRUE(node->BeginTxn());
  for (const Object& o : objects) {
    sent[o.ll] = Content(o.size, seed++);
    ASSERT_TRUE(node->BackIns(fields(o), sent[o.ll], o.enhanced, o.extended)) << Output();
  }
  std::optional<EndTxnAnswer> stored = node->EndTxn(1, false, kBoundMs);
  ASSERT_TRUE(stored.has_value()) << Output();
  ASSERT_EQ(stored->vote, 1) << "reason " << stored->reason << "\n" << Output();
  node->SignOff();
  EXPECT_TRUE(node->WaitClosed());

  // The FILE volumes the agent wrote are files in the class's directory
  // that hold at least the stored bytes.
  size_t files = 0;
  uintmax_t bytes = 0;
  for (const auto& e : std::filesystem::directory_iterator(volumes_)) {
    if (!e.is_regular_file()) continue;
    files += 1;
    bytes += e.file_size();
  }
  EXPECT_GE(files, 5u) << Output();
  EXPECT_GE(bytes, static_cast<uintmax_t>((64u << 20) + (1u << 20) + 4110)) << Output();

  // The agent halted and started again: the backup session has its
  // accounting line, with the five objects.
  ASSERT_EQ(agent_.Halt(kBoundMs).status, 0) << agent_.output();
  {
    std::string accounting = FileText(agent_.dir() + "/kvoaccnt.log");
    EXPECT_EQ(std::count(accounting.begin(), accounting.end(), '\n'), 1) << accounting;
    EXPECT_NE(accounting.find("NODE1"), std::string::npos) << accounting;
    EXPECT_NE(accounting.find(",5,"), std::string::npos) << accounting;
  }
  ASSERT_TRUE(agent_.Start(agentConfig_)) << agent_.output();

  // The versions, with their ids.
  node = Node(agent_.port());
  std::map<std::string, uint64_t> ids;
  for (const Verb& v : node->Query(zoztest::BackQryVerb("NODE1", static_cast<uint32_t>(fs), 1, "/road", kAny), &end))
    ids[zoztest::TextAt(v, 13, 66)] =
        (static_cast<uint64_t>(zoztest::FourAt(v.bytes, 29)) << 32) | zoztest::FourAt(v.bytes, 33);
  ASSERT_EQ(ids.size(), sent.size()) << Output();
  auto expectIdentical = [&](std::map<uint64_t, zoztest::RetrievedObject>& got) {
    for (const auto& [ll, id] : ids) {
      SCOPED_TRACE(ll);
      ASSERT_TRUE(got.count(id)) << Output();
      EXPECT_EQ(got[id].status, sent[ll].empty() ? 5 : 0);  // 5: an object without data
      EXPECT_EQ(got[id].data.size(), sent[ll].size());
      EXPECT_TRUE(got[id].data == sent[ll]);
    }
  };

  // Back from the server itself, then through the agent.
  std::vector<zoztest::RtrvEntry> entries;
  for (const auto& [ll, id] : ids) entries.push_back({id, 0, 0});
  // (From the server first: a volume that the agent keeps mounted for its
  // retention after a read is busy for the server.)
  for (int port : {db_.server().port(), agent_.port()}) {
    SCOPED_TRACE(port == agent_.port() ? "through the agent" : "from the server");
    auto reader = Node(port);
    std::map<uint64_t, zoztest::RetrievedObject> got;
    for (zoztest::RetrievedObject& o : reader->Retrieve(zoztest::ObjRtrvVerb(11, entries, false), &end, kBoundMs))
      got[o.id] = std::move(o);
    EXPECT_EQ(end.vote, 1) << Output();
    expectIdentical(got);
    for (const auto& [ll, id] : ids)
      EXPECT_EQ(got[id].ends, ll == "/disk" && port == agent_.port() ? 2 : 1) << ll;
    reader->SignOff();
  }

  // The database server's SUMMARY has the agent's BACKUP and RESTORE rows
  // of the node, with their bytes (written as the sessions end).
  {
    ASSERT_TRUE(Type(db_.server(), "register admin sqladmin sqlpw", "BQX2068I")) << Output();
    ASSERT_TRUE(Type(db_.server(), "grant authority sqladmin classes=system", "BQX2076I")) << Output();
    uint64_t total = 0;
    for (const auto& [ll, bytes] : sent) total += ll == "/disk" ? 0 : bytes.size();
    std::string rows;
    auto has = [&](const std::string& activity) { return rows.find(activity) != std::string::npos; };
    for (int i = 0; i < 600; ++i) {
      rows = admintest::Ask(db_.server().port(), "SQLADMIN", "SQLPW",
                            "select activity, bytes from summary where entity='NODE1'");
      if (has("BACKUP") && has("RESTORE")) break;
      db_.server().process()->waitForOutput(std::string(1, '\x01'), 50);
    }
    EXPECT_TRUE(has("BACKUP") && has("RESTORE")) << rows << Output();
    EXPECT_NE(rows.find(std::to_string(total)), std::string::npos) << total << "\n" << rows;
  }

  // A range of the largest object across a volume's end, through the agent.
  ASSERT_NO_FATAL_FAILURE(roadtest::ExpectRangeBack(*node, ids["/huge"], sent["/huge"], (16u << 20) - 4000, 300000,
                                                    &end, [this] { return Output(); }, kBoundMs));

  // The largest object again, its data taken verb by verb as it arrives
  // (the way the benchmark's client takes it): the same bytes and header.
  {
    std::vector<zoztest::RetrievedObject> kept =
        node->Retrieve(zoztest::ObjRtrvVerb(11, {{ids["/huge"], 0, 0}}, false), &end, kBoundMs);
    Bytes streamed;
    std::vector<zoztest::RetrievedObject> got = node->RetrieveStreamed(
        zoztest::ObjRtrvVerb(11, {{ids["/huge"], 0, 0}}, false), &end, kBoundMs,
        [&](const uint8_t* bytes, size_t length) {
          streamed.insert(streamed.end(), bytes, bytes + length);
          return true;
        });
    ASSERT_EQ(kept.size(), 1u) << Output();
    ASSERT_EQ(got.size(), 1u) << Output();
    EXPECT_EQ(got[0].status, 0) << Output();
    EXPECT_TRUE(got[0].data.empty());
    EXPECT_EQ(got[0].streamed, streamed.size());
    EXPECT_TRUE(streamed == sent["/huge"]) << streamed.size() << " bytes back";
    EXPECT_TRUE(got[0].header == kept[0].header);
  }
  node->SignOff();

}


// Each volume's mount count, from the values of a SELECT of volume names
// and mount counts (a line each).
std::map<std::string, int> TimesMounted(const std::string& values) {
  std::map<std::string, int> mounts;
  std::istringstream in(values);
  std::string volume, count;
  while (std::getline(in, volume) && std::getline(in, count)) mounts[volume] = std::atoi(count.c_str());
  return mounts;
}

// A no-query restore of the file space in transactions of at most 1 MiB,
// begun at the database server with the agent's name: the server sends
// what lies outside the FILE volumes (the object on its disk pool, the one
// without data) and leaves the volumes, which the agent reaches, listed for
// the agent; the restore stays restartable. The agent's session with the
// restore's timestamp joins it and reads the volumes one by one, each
// mounted once, the objects in the order they were written. Every object
// comes once, byte for byte, and the finished restore is gone.
TEST_F(AgentRoad, ANoQueryRestoreThroughTheAgentReadsEachVolumeOnceByteForByte) {
  auto node = Node(db_.server().port());
  int64_t fs = Home(*node);
  ASSERT_GT(fs, 0) << Output();
  std::map<std::string, Bytes> sent;
  uint32_t seed = 200;
  auto backup = [&](NodeClient& client, const std::vector<Object>& objects) {
    if (!client.BeginTxn()) return -1;
    for (const Object& o : objects) {
      sent[o.ll] = Content(o.size, seed++);
      if (!client.BackIns(Fields(fs, "/nqr", o.ll), sent[o.ll], o.enhanced, o.extended)) return -1;
    }
    std::optional<EndTxnAnswer> a = client.EndTxn(1, false, kBoundMs);
    return a.has_value() ? a->vote : -1;
  };
  ASSERT_EQ(backup(*node, {{"/disk", 8192 + 5, true, false}}), 1) << Output();
  node->SignOff();
  ASSERT_TRUE(Destination("roadpool")) << Output();
  node = Node(agent_.port());
  const std::vector<Object> road = {
      {"/empty", 0, false, false},  {"/one", 1, false, false},          {"/four", 4096, true, false},
      {"/big", (1u << 20) + 13, false, true}, {"/huge", 64u << 20, true, true},
  };
  ASSERT_EQ(backup(*node, road), 1) << Output();
  // A later transaction appends to the volume that the largest object ends
  // on: a second volume of the list.
  ASSERT_EQ(backup(*node, {{"/late", 70000, true, true}}), 1) << Output();
  std::map<std::string, uint64_t> ids = Versions(*node, fs, "/nqr");
  ASSERT_EQ(ids.size(), sent.size()) << Output();
  node->SignOff();
  EXPECT_TRUE(node->WaitClosed());
  std::map<uint64_t, std::string> names;
  for (const auto& [ll, id] : ids) names[id] = ll;
  const size_t volumes = VolumeFiles().size();
  ASSERT_GE(volumes, 5u) << Output();

  zoztest::NqrFields n;
  n.fsId = static_cast<uint32_t>(fs);
  n.hl = "/nqr";
  n.byteLimit = 1 << 20;
  n.timestamp = Bytes{0x07, 0xEA, 3, 4, 5, 6, 7};  // the client's: the server finds no restore of it
  n.agent = "AGENT1";
  // Capability 15: the client takes the restore's object information.
  auto restorer = Node(db_.server().port(), {15});
  zoztest::Restored atServer = zoztest::CollectRestored(restorer->Restore(zoztest::NoQueryRestoreVerb(n), 1, 1, kBoundMs));
  ASSERT_EQ(atServer.endRc, 0) << atServer.codes << Output();
  std::set<std::string> fromServer;
  for (uint64_t id : atServer.order) fromServer.insert(names[id]);
  EXPECT_EQ(fromServer, (std::set<std::string>{"/disk", "/empty"})) << atServer.codes << Output();
  // The restore waits for the agent: the client finds it, restartable,
  // under the timestamp the restore's object information gave.
  ASSERT_EQ(atServer.restoreTs.size(), 7u) << atServer.codes;
  EndTxnAnswer end;
  std::vector<Verb> rows = restorer->Query(zoztest::RestoreQryVerb(""), &end);
  ASSERT_EQ(rows.size(), 1u) << Output();
  EXPECT_EQ(Bytes(rows[0].bytes.begin() + 17, rows[0].bytes.begin() + 24), atServer.restoreTs);
  EXPECT_LT(static_cast<int32_t>(zoztest::FourAt(rows[0].bytes, 53)), 0);
  restorer->SignOff();
  n.timestamp = atServer.restoreTs;

  ASSERT_TRUE(Type(db_.server(), "register admin sqladmin sqlpw", "BQX2068I")) << Output();
  ASSERT_TRUE(Type(db_.server(), "grant authority sqladmin classes=system", "BQX2076I")) << Output();
  auto mounted = [&] {
    return TimesMounted(admintest::AskValues(db_.server().port(), "SQLADMIN", "SQLPW",
                                             "select volume_name, times_mounted from volumes where stgpool_name='ROADPOOL'"));
  };
  std::map<std::string, int> before = mounted();
  auto viaAgent = Node(agent_.port(), {15});
  zoztest::Restored atAgent = zoztest::CollectRestored(viaAgent->Restore(zoztest::NoQueryRestoreVerb(n), 1, 1, kBoundMs));
  ASSERT_EQ(atAgent.endRc, 0) << atAgent.codes << Output();
  std::vector<std::string> order;
  for (uint64_t id : atAgent.order) order.push_back(names[id]);
  EXPECT_EQ(order, (std::vector<std::string>{"/one", "/four", "/big", "/huge", "/late"})) << atAgent.codes;
  // Objects above the byte limit: more than one transaction, each ended.
  EXPECT_GE(atAgent.begun, 2) << atAgent.codes;
  EXPECT_EQ(atAgent.begun, atAgent.ended) << atAgent.codes;
  for (const auto& [ll, id] : ids) {
    SCOPED_TRACE(ll);
    const zoztest::Restored& r = fromServer.count(ll) != 0 ? atServer : atAgent;
    EXPECT_EQ(atServer.times[id] + atAgent.times[id], 1);
    EXPECT_EQ(r.status.at(id), sent[ll].empty() ? 5 : 0);
    EXPECT_TRUE(r.data.at(id) == sent[ll]) << r.data.at(id).size() << " bytes back of " << sent[ll].size();
  }
  // Each volume mounted once by the agent for the restore: the list's two
  // volumes, and those the largest object spans.
  std::map<std::string, int> after = mounted();
  EXPECT_EQ(after.size(), volumes) << Output();
  for (const auto& [volume, times] : after) EXPECT_EQ(times - before[volume], 1) << volume;
  // The finished restore leaves nothing to restart.
  EXPECT_TRUE(viaAgent->Query(zoztest::RestoreQryVerb(""), &end).empty()) << Output();
  EXPECT_EQ(end.reason, 2);
  viaAgent->SignOff();

  // A second restore, joined while the server's session still runs (held
  // at the end of a transaction it drives): the agent's session reads the
  // volumes, each mounted once more; the server's session, answered then,
  // ends the restore with 0 and nothing is left to restart.
  n.timestamp = Bytes{0x07, 0xEA, 3, 4, 5, 6, 8};
  auto running = Node(db_.server().port(), {15});
  ASSERT_TRUE(running->Send(zoztest::NoQueryRestoreVerb(n)));
  std::vector<Verb> atServerVerbs;
  while (atServerVerbs.empty() || atServerVerbs.back().code() != 19) {
    std::optional<Verb> v = running->Receive(kBoundMs);
    ASSERT_TRUE(v.has_value()) << Output();
    ASSERT_NE(v->code(), 85u) << Output();
    atServerVerbs.push_back(*v);
  }
  zoztest::NqrFields joined = n;
  joined.timestamp = zoztest::CollectRestored(atServerVerbs).restoreTs;
  ASSERT_EQ(joined.timestamp.size(), 7u);
  before = mounted();
  auto joining = Node(agent_.port(), {15});
  zoztest::Restored second = zoztest::CollectRestored(joining->Restore(zoztest::NoQueryRestoreVerb(joined), 1, 1, kBoundMs));
  EXPECT_EQ(second.endRc, 0) << second.codes << Output();
  EXPECT_EQ(second.order, atAgent.order) << second.codes;
  for (uint64_t id : second.order) EXPECT_TRUE(second.data[id] == sent[names[id]]) << names[id];
  after = mounted();
  for (const auto& [volume, times] : after) EXPECT_EQ(times - before[volume], 1) << volume;
  joining->SignOff();
  for (bool more = running->Send(zoztest::ShortVerb(84, Bytes{1, 0})); more;) {
    std::optional<Verb> v = running->Receive(kBoundMs);
    ASSERT_TRUE(v.has_value()) << Output();
    atServerVerbs.push_back(*v);
    more = v->code() != 85;
    if (v->code() == 19) running->Send(zoztest::ShortVerb(84, Bytes{1, 0}));
  }
  zoztest::Restored first = zoztest::CollectRestored(atServerVerbs);
  EXPECT_EQ(first.endRc, 0) << first.codes << Output();
  std::set<std::string> firstNames;
  for (uint64_t id : first.order) firstNames.insert(names[id]);
  EXPECT_EQ(firstNames, fromServer) << first.codes;
  EXPECT_TRUE(running->Query(zoztest::RestoreQryVerb(""), &end).empty()) << Output();
  EXPECT_EQ(end.reason, 2);
  running->SignOff();
}



// A no-query restore through the agent, cancelled by the client while the
// agent sends a large object and after the server's session of the restore
// has ended (the row names no running session): the agent's session that
// sends it is cancelled at once, so the object stops part way, gets no
// EndObjData with status 0 and the restore goes no further; nothing is left
// to restart.
TEST_F(AgentRoad, ARestoreCancelledAtTheAgentStopsInsideTheObjectItSends) {
  auto node = Node(db_.server().port());
  int64_t fs = Home(*node);
  ASSERT_GT(fs, 0) << Output();
  node->SignOff();
  ASSERT_TRUE(Destination("roadpool")) << Output();
  node = Node(agent_.port());
  const size_t size = 64u << 20;
  ASSERT_TRUE(node->BeginTxn());
  ASSERT_TRUE(node->BackIns(Fields(fs, "/cancel", "/huge"), Content(size, 7), true, true));
  std::optional<EndTxnAnswer> stored = node->EndTxn(1, false, kBoundMs);
  ASSERT_TRUE(stored.has_value() && stored->vote == 1) << Output();
  ASSERT_TRUE(node->BeginTxn());
  ASSERT_TRUE(node->BackIns(Fields(fs, "/cancel", "/later"), Content(70000, 8), true, true));
  stored = node->EndTxn(1, false, kBoundMs);
  ASSERT_TRUE(stored.has_value() && stored->vote == 1) << Output();
  std::map<std::string, uint64_t> ids = Versions(*node, fs, "/cancel");
  ASSERT_EQ(ids.size(), 2u) << Output();
  node->SignOff();

  // The server's part ends, leaving the volumes to the agent.
  zoztest::NqrFields n;
  n.fsId = static_cast<uint32_t>(fs);
  n.hl = "/cancel";
  n.byteLimit = 1 << 20;
  n.timestamp = Bytes{0x07, 0xEA, 3, 4, 5, 6, 9};
  n.agent = "AGENT1";
  auto restorer = Node(db_.server().port(), {15});
  zoztest::Restored atServer =
      zoztest::CollectRestored(restorer->Restore(zoztest::NoQueryRestoreVerb(n), 1, 1, kBoundMs));
  ASSERT_EQ(atServer.endRc, 0) << atServer.codes << Output();
  ASSERT_EQ(atServer.restoreTs.size(), 7u) << atServer.codes;
  EXPECT_TRUE(atServer.order.empty()) << atServer.codes;
  restorer->SignOff();
  n.timestamp = atServer.restoreTs;

  // The agent's session sends the large object; the client reads its first
  // MiB and then reads no more for a while.
  auto viaAgent = Node(agent_.port(), {15});
  ASSERT_TRUE(viaAgent->Send(zoztest::NoQueryRestoreVerb(n)));
  std::vector<Verb> verbs;
  size_t data = 0;
  while (data < (1u << 20)) {
    std::optional<Verb> v = viaAgent->Receive(kBoundMs);
    ASSERT_TRUE(v.has_value()) << Output();
    ASSERT_NE(v->code(), 81u) << "an object ended before the cancel" << Output();
    if (v->code() == 7 || v->code() == 0x100) data += v->body().size();
    if (v->code() == 87) {
      ASSERT_TRUE(viaAgent->Send(zoztest::ShortVerb(88, Bytes{1})));
    }
    verbs.push_back(*v);
  }

  // The client's other session finds the restore, under no running session,
  // and cancels it at the agent.
  auto other = Node(agent_.port(), {15});
  EndTxnAnswer end;
  std::vector<Verb> rows = other->Query(zoztest::RestoreQryVerb(""), &end);
  ASSERT_EQ(rows.size(), 1u) << Output();
  EXPECT_EQ(Bytes(rows[0].bytes.begin() + 17, rows[0].bytes.begin() + 24), n.timestamp);
  const int32_t number = static_cast<int32_t>(zoztest::FourAt(rows[0].bytes, 53));
  EXPECT_LT(number, 0);
  size_t from = agent_.process()->out().size();
  other->Query(zoztest::CancelRestoreVerb(static_cast<uint32_t>(number), n.timestamp), &end);
  EXPECT_EQ(end.vote, 1) << Output();
  EXPECT_EQ(end.reason, 0) << Output();
  EXPECT_TRUE(agent_.process()->waitForOutput("BQX0493I", kBoundMs, from)) << Output();

  // What the agent had sent before the cancel still comes; the object is
  // not ended as sent, and nothing of the list's rest follows.
  for (std::optional<Verb> v = viaAgent->Receive(kBoundMs); v.has_value(); v = viaAgent->Receive(kBoundMs)) {
    verbs.push_back(*v);
    if (v->code() == 85) break;
    if (v->code() == 19) viaAgent->Send(zoztest::ShortVerb(84, Bytes{1, 0}));
    if (v->code() == 87) viaAgent->Send(zoztest::ShortVerb(88, Bytes{1}));
  }
  zoztest::Restored got = zoztest::CollectRestored(verbs);
  EXPECT_EQ(got.status.count(ids["/later"]), 0u) << got.codes;
  if (got.status.count(ids["/huge"]) != 0) {
    EXPECT_NE(got.status[ids["/huge"]], 0) << got.codes;
  }
  size_t bytes = 0;
  for (const Verb& v : verbs)
    if (v.code() == 7 || v.code() == 0x100) bytes += v.body().size();
  EXPECT_LT(bytes, size) << got.codes;
  EXPECT_NE(got.endRc, 0) << got.codes;
  EXPECT_TRUE(other->Query(zoztest::RestoreQryVerb(""), &end).empty()) << Output();
  EXPECT_EQ(end.reason, 2);
  other->SignOff();
}

// Transactions through the agent append to the volume that is filling; an
// agent killed with SIGKILL while it writes, holding the volume and a drive
// of its library manager, is started again: it initialises its library
// with the manager, which takes back the drive, and mounts again. What was
// committed reads back byte for byte; nothing of the killed transaction is
// listed.
TEST_F(AgentRoad, AKilledAgentInitialisesAgainAndMountsAgain) {
  std::unique_ptr<NodeClient> node;
  int64_t fs = -1;
  ASSERT_NO_FATAL_FAILURE(SignOnToRoadpool(&node, &fs));
  std::map<std::string, Bytes> sent;
  uint32_t seed = 40;
  // One object in a transaction of its own: the vote.
  auto store = [&](NodeClient& client, const std::string& ll, size_t size) {
    sent[ll] = Content(size, seed++);
    if (!client.BeginTxn() || !client.BackIns(Fields(fs, "/kill", ll), sent[ll], true, true)) return -1;
    std::optional<EndTxnAnswer> a = client.EndTxn(1, false, kBoundMs);
    return a.has_value() ? a->vote : -1;
  };
  ASSERT_EQ(store(*node, "/first", 100000), 1) << Output();
  std::vector<std::string> after1 = VolumeFiles();
  ASSERT_EQ(after1.size(), 1u) << Output();
  EXPECT_NE(after1[0].find(".bfs"), std::string::npos) << after1[0];  // created in lower case
  ASSERT_EQ(store(*node, "/second", 200000), 1) << Output();
  EXPECT_EQ(VolumeFiles(), after1) << "the second transaction went to the volume that was filling";

  // Killed while it writes an object.
  {
    Bytes data = Content(4u << 20, 99);
    ASSERT_TRUE(node->BeginTxn());
    ASSERT_TRUE(node->BackIns(Fields(fs, "/kill", "/killed"), data, true, true, false, (2u << 20)));
  }
  zoztest::ProcResult killed = agent_.Kill(kBoundMs);
  EXPECT_EQ(killed.signal, SIGKILL) << agent_.output();
  node.reset();

  // The manager frees at a client's initialisation only the drives that it
  // gave more than 2 seconds before: an agent back sooner finds its volume
  // still mounted for it, and is started again until an initialisation has
  // freed it (bounded).
  int vote = -1;
  for (int attempt = 0; attempt < 10 && vote != 1; ++attempt) {
    if (attempt > 0) {
      ASSERT_EQ(agent_.Halt(kBoundMs).status, 0) << agent_.output();
    }
    ASSERT_TRUE(agent_.Start(agentConfig_)) << agent_.output() << db_.server().output();
    node = Node(agent_.port());
    vote = store(*node, "/third", 300000);
    if (vote != 1) {
      node->SignOff();
      EXPECT_TRUE(node->WaitClosed());
    }
  }
  ASSERT_EQ(vote, 1) << Output();
  std::map<std::string, uint64_t> ids = Versions(*node, fs, "/kill");
  EXPECT_EQ(ids.count("/killed"), 0u);
  ASSERT_EQ(ids.size(), 3u) << Output();
  ExpectReadBack(*node, ids, sent);
  node->SignOff();
}

// A transaction whose objects and catalogue rows have all reached the
// database server, and whose FILE volume then cannot be synced (the sync
// that runs beside the catalogue work fails), is not committed: the client
// gets the failed vote, none of its objects is listed, and nothing stored
// before is lost. The next transaction of the same session, with the disk
// healthy again, is committed and reads back byte for byte.
TEST_F(AgentRoadFailingSyncs, ACommitWhoseVolumeSyncFailsAfterItsRowsWereSentStoresNothing) {
  std::unique_ptr<NodeClient> node;
  int64_t fs = -1;
  ASSERT_NO_FATAL_FAILURE(SignOnToRoadpool(&node, &fs));
  std::map<std::string, Bytes> sent;
  uint32_t seed = 300;
  // `count` small objects named from `first` in one transaction: the vote
  // and the reason.
  auto store = [&](const std::string& prefix, int count) {
    if (!node->BeginTxn()) return std::make_pair(-1, -1);
    for (int i = 0; i < count; ++i) {
      const std::string ll = prefix + std::to_string(i);
      sent[ll] = Content(4096 + i, seed++);
      if (!node->BackIns(Fields(fs, "/sync", ll), sent[ll], true, false)) return std::make_pair(-1, -1);
    }
    std::optional<EndTxnAnswer> a = node->EndTxn(1, false, kBoundMs);
    return a.has_value() ? std::make_pair(a->vote, a->reason) : std::make_pair(-1, -1);
  };
  ASSERT_EQ(store("/kept", 3).first, 1) << Output();

  const std::string flag = agent_.dir() + "/fail-syncs";
  std::ofstream(flag) << "EIO\n";
  std::pair<int, int> failed = store("/lost", 40);
  std::remove(flag.c_str());
  EXPECT_EQ(failed.first, 2) << Output();
  EXPECT_NE(failed.second, 0) << Output();

  ASSERT_EQ(store("/after", 5).first, 1) << Output();
  std::map<std::string, uint64_t> ids = Versions(*node, fs, "/sync");
  for (const auto& [ll, id] : ids) EXPECT_EQ(ll.rfind("/lost", 0), std::string::npos) << ll;
  ASSERT_EQ(ids.size(), 8u) << Output();
  for (auto it = sent.begin(); it != sent.end();)
    it = it->first.rfind("/lost", 0) == 0 ? sent.erase(it) : std::next(it);
  ExpectReadBack(*node, ids, sent);
  node->SignOff();
  // The failure was the volume's sync at the flush, and the transaction's
  // prepare said so (the agent's console is complete once it has halted).
  // Mostly it is the sync ahead of the flush; on a busy machine that sync
  // may not have begun when the flush comes, which then syncs itself.
  ASSERT_EQ(agent_.Halt(kBoundMs).status, 0) << agent_.output();
  EXPECT_TRUE(zoztest::ConsoleHas(agent_.output(), "flushing FILE volume")) << agent_.output();
  EXPECT_NE(agent_.output().find("BQX1181E"), std::string::npos) << agent_.output();
}

// Object data whose first byte is 1 are refused through the agent as data
// compressed in a form the server cannot store safely: the transaction ends
// with reason 29 after message 533 and stores nothing, its other object
// included; the session goes on, and the same objects with another first
// byte are stored and come back whole.
TEST_F(AgentRoad, DataBeginningWithByteOneAreRefusedAsUnsafelyCompressed) {
  std::unique_ptr<NodeClient> node;
  int64_t fs = -1;
  ASSERT_NO_FATAL_FAILURE(SignOnToRoadpool(&node, &fs));
  std::map<std::string, Bytes> sent = {{"/plain", Content(3000, 900)}, {"/marked", Content(5000, 901)}};
  sent["/marked"][0] = 1;
  auto store = [&] {
    std::optional<EndTxnAnswer> a;
    if (!node->BeginTxn()) return a;
    for (const auto& [ll, data] : sent)
      if (!node->BackIns(Fields(fs, "/mark", ll), data, true, false)) return a;
    return node->EndTxn(1, false, kBoundMs);
  };
  size_t from = agent_.process()->out().size();
  std::optional<EndTxnAnswer> refused = store();
  ASSERT_TRUE(refused.has_value()) << Output();
  EXPECT_EQ(refused->vote, 2) << Output();
  EXPECT_EQ(refused->reason, 29) << Output();
  EXPECT_TRUE(agent_.process()->waitForOutput("BQX0533E", kBoundMs, from)) << Output();
  EXPECT_TRUE(Versions(*node, fs, "/mark").empty()) << Output();

  sent["/marked"][0] = 2;
  std::optional<EndTxnAnswer> stored = store();
  ASSERT_TRUE(stored.has_value() && stored->vote == 1) << (stored.has_value() ? stored->reason : -1) << Output();
  std::map<std::string, uint64_t> ids = Versions(*node, fs, "/mark");
  ASSERT_EQ(ids.size(), 2u) << Output();
  ExpectReadBack(*node, ids, sent);
  node->SignOff();
  EXPECT_TRUE(node->WaitClosed());
}

// A pool with CRCDATA=YES (set before the agent starts): the agent writes
// its frames with their CRC and checks them on every read. 64 bytes flipped in the FILE volume inside one
// object's data make that object's restore fail, with message 1447 naming
// the volume, and the object marked damaged (1165); the other objects,
// stored before and after it in the same transactions and alone, come back
// whole.
TEST_F(AgentRoad, FlippedBytesInACrcPoolFailTheRestoreOfTheirObjectWithAMessage) {
  zoztest::ServerRole& server = db_.server();
  ASSERT_TRUE(Type(server, "update stgpool roadpool crcdata=yes", "BQX2202I")) << Output();
  ASSERT_TRUE(Destination("roadpool")) << Output();
  // The agent reads the pools' attributes as it starts.
  ASSERT_EQ(agent_.Halt(kBoundMs).status, 0) << agent_.output();
  ASSERT_TRUE(agent_.Start(agentConfig_)) << agent_.output();
  auto node = Node(agent_.port());
  int64_t fs = Home(*node);
  ASSERT_GT(fs, 0) << Output();
  std::map<std::string, Bytes> sent;
  uint32_t seed = 500;
  // Objects alone in their transactions, two small ones together (read
  // back by ranges of their aggregate) and one of several frames.
  const std::vector<std::vector<Object>> transactions = {
      {{"/a", 3000, true, false}},
      {{"/b", 5000, true, false}, {"/c", 7000, true, false}},
      {{"/big", (1u << 20) + 77, true, true}},
      {{"/d", 9000, true, false}},
  };
  for (const auto& objects : transactions) {
    ASSERT_TRUE(node->BeginTxn());
    for (const Object& o : objects) {
      sent[o.ll] = Content(o.size, seed++);
      ASSERT_TRUE(node->BackIns(Fields(fs, "/crc", o.ll), sent[o.ll], o.enhanced, o.extended)) << Output();
    }
    std::optional<EndTxnAnswer> a = node->EndTxn(1, false, kBoundMs);
    ASSERT_TRUE(a.has_value() && a->vote == 1) << (a.has_value() ? a->reason : -1) << " " << objects[0].ll
                                                 << Output();
  }
  std::map<std::string, uint64_t> ids = Versions(*node, fs, "/crc");
  ASSERT_EQ(ids.size(), sent.size()) << Output();
  node->SignOff();
  EXPECT_TRUE(node->WaitClosed());

  // Every object reads back whole first.
  {
    auto reader = Node(agent_.port());
    ExpectReadBack(*reader, ids, sent);
    reader->SignOff();
    EXPECT_TRUE(reader->WaitClosed());
  }
  // 64 bytes of /b and of the middle of /big flipped where they lie in the
  // volume files.
  std::set<std::string> flippedIn;
  for (const auto& [ll, at] : std::vector<std::pair<std::string, size_t>>{{"/b", 1000}, {"/big", 600000}}) {
    const Bytes& data = sent[ll];
    const std::string needle(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at) + 64);
    bool done = false;
    for (const std::string& name : VolumeFiles()) {
      std::string path = volumes_ + "/" + name;
      std::string bytes = FileText(path);
      size_t where = bytes.find(needle);
      if (where == std::string::npos) continue;
      for (size_t i = 0; i < 64; ++i) bytes[where + i] = static_cast<char>(bytes[where + i] ^ 0x5A);
      std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
      flippedIn.insert(name);
      done = true;
      break;
    }
    ASSERT_TRUE(done) << ll << " not found in the volumes";
  }

  for (const std::string ll : {"/a", "/b", "/c", "/big", "/d"}) {
    SCOPED_TRACE(ll);
    auto reader = Node(agent_.port());
    size_t from = agent_.process()->out().size();
    EndTxnAnswer end;
    std::map<uint64_t, zoztest::RetrievedObject> got = zoztest::RetrieveWhole(*reader, {{ll, ids[ll]}}, &end, kBoundMs);
    const bool damaged = ll == "/b" || ll == "/big";
    if (damaged) {
      EXPECT_TRUE(got.count(ids[ll]) == 0 || got[ids[ll]].status != 0 || got[ids[ll]].data != sent[ll]) << Output();
      EXPECT_FALSE(got.count(ids[ll]) != 0 && got[ids[ll]].status == 0) << "damaged bytes returned as success";
      ASSERT_TRUE(agent_.process()->waitForOutput("BQX1447E", kBoundMs, from)) << Output();
      std::string said = agent_.output().substr(from);
      bool named = false;
      for (const std::string& volume : flippedIn) {
        std::string upper = volume;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        named = named || said.find(volume) != std::string::npos || said.find(upper) != std::string::npos;
      }
      EXPECT_TRUE(named) << said;
      EXPECT_TRUE(agent_.process()->waitForOutput("BQX1165", kBoundMs, from)) << Output();
    } else if (ll == "/c") {
      // Beside /b in its aggregate, perhaps in the damaged frame: whole, or
      // failed; never other bytes as success.
      if (got.count(ids[ll]) != 0 && got[ids[ll]].status == 0) {
        EXPECT_TRUE(got[ids[ll]].data == sent[ll]) << got[ids[ll]].data.size() << " bytes back, ends "
                                                   << got[ids[ll]].ends << ", vote " << end.vote << " reason "
                                                   << end.reason << "\n" << Output();
      }
    } else {
      ASSERT_TRUE(got.count(ids[ll])) << Output();
      EXPECT_EQ(got[ids[ll]].status, 0) << Output();
      EXPECT_TRUE(got[ids[ll]].data == sent[ll]) << got[ids[ll]].data.size() << " bytes back";
    }
    reader->SignOff();
    EXPECT_TRUE(reader->WaitClosed());
  }
}

// A FILE pool that the agent fills past its HIGHMIG migrates at the
// server: the agent's new volume and its first data change the pool's
// counts at the server, which looks at the pool again as after a store of
// its own. Migration starts (1100) and ends (1101) into a FILE pool of the
// server's own, and every object reads back through the agent from there.
TEST_F(AgentRoad, AFilePoolTheAgentFillsPastHighMigMigratesAtTheServer) {
  zoztest::ServerRole& server = db_.server();
  // The next pool: a FILE pool of the server's own (no paths of the agent).
  const std::string own = dir_.file("servervols");
  std::filesystem::create_directories(own);
  ASSERT_TRUE(Type(server, "define devclass ownfile devtype=file maxcapacity=16M directory=" + own, "BQX2203I"))
      << Output();
  ASSERT_TRUE(Type(server, "define stgpool ownpool ownfile maxscratch=20", "BQX2200I")) << Output();
  // One volume in use of the forty the pool may have passes HIGHMIG=1.
  ASSERT_TRUE(Type(server, "update stgpool roadpool nextstgpool=ownpool highmig=1 lowmig=0", "BQX2202I")) << Output();
  const size_t from = server.process()->out().size();
  std::unique_ptr<NodeClient> node;
  int64_t fs = -1;
  ASSERT_NO_FATAL_FAILURE(SignOnToRoadpool(&node, &fs));
  std::map<std::string, Bytes> sent;
  uint32_t seed = 900;
  for (const auto& objects : std::vector<std::vector<Object>>{{{"/m1", 40000, true, false}, {"/m2", 5000, true, false}},
                                                              {{"/m3", 300000, true, true}}}) {
    ASSERT_TRUE(node->BeginTxn());
    for (const Object& o : objects) {
      sent[o.ll] = Content(o.size, seed++);
      ASSERT_TRUE(node->BackIns(Fields(fs, "/mig", o.ll), sent[o.ll], o.enhanced, o.extended)) << Output();
    }
    std::optional<EndTxnAnswer> a = node->EndTxn(1, false, kBoundMs);
    ASSERT_TRUE(a.has_value() && a->vote == 1) << (a.has_value() ? a->reason : -1) << Output();
  }
  std::map<std::string, uint64_t> ids = Versions(*node, fs, "/mig");
  ASSERT_EQ(ids.size(), sent.size()) << Output();
  node->SignOff();
  EXPECT_TRUE(node->WaitClosed());
  ASSERT_TRUE(server.process()->waitForOutput("BQX1100I", kBoundMs, from)) << Output();
  ASSERT_TRUE(server.process()->waitForOutput("BQX1101I", kBoundMs, from)) << Output();
  auto reader = Node(agent_.port());
  ExpectReadBack(*reader, ids, sent);
  reader->SignOff();
  EXPECT_TRUE(reader->WaitClosed());
}

// Two sessions of the node write at the same time through the agent. With
// the node's default MAXNUMMP of 1 the second finds no mount point it may
// have (reason 9) and the first commits; with 2 the second gets a scratch
// volume of its own on the library's second drive (the volume the first
// fills is not its), both commit and read back.
TEST_F(AgentRoad, TwoSessionsWritingAtOnceMountAVolumeEachWithinMaxNumMP) {
  ASSERT_TRUE(Destination("roadpool")) << Output();
  int64_t fs = -1;
  {
    auto node = Node(agent_.port());
    fs = Home(*node);
    ASSERT_GT(fs, 0) << Output();
    node->SignOff();
  }
  std::map<std::string, Bytes> sent;
  uint32_t seed = 70;
  // Both sessions' objects sent before either transaction ends: the votes.
  auto together = [&](const std::string& a, const std::string& b, bool firstMountsFirst) {
    auto first = Node(agent_.port());
    auto second = Node(agent_.port());
    sent[a] = Content(3u << 20, seed++);
    sent[b] = Content(3u << 20, seed++);
    size_t before = VolumeFiles().size();
    EXPECT_TRUE(first->BeginTxn() && first->BackIns(Fields(fs, "/two", a), sent[a], true, true)) << Output();
    // Where asked, the second begins once the first holds its mount point:
    // its new volume file is there (bounded).
    for (int i = 0; firstMountsFirst && i < 600 && VolumeFiles().size() == before; ++i)
      agent_.process()->waitForOutput(std::string(1, '\x01'), 50);
    EXPECT_TRUE(!firstMountsFirst || VolumeFiles().size() > before) << Output();
    EXPECT_TRUE(second->BeginTxn() && second->BackIns(Fields(fs, "/two", b), sent[b], true, true)) << Output();
    EndTxnAnswer none;
    none.vote = -1;
    std::pair<EndTxnAnswer, EndTxnAnswer> votes{first->EndTxn(1, false, kBoundMs).value_or(none),
                                                second->EndTxn(1, false, kBoundMs).value_or(none)};
    first->SignOff();
    second->SignOff();
    EXPECT_TRUE(first->WaitClosed() && second->WaitClosed());
    return votes;
  };
  auto [one, limited] = together("/a", "/b", true);
  EXPECT_EQ(one.vote, 1) << Output();
  EXPECT_EQ(limited.vote, 2) << Output();
  EXPECT_EQ(limited.reason, 9) << Output();
  EXPECT_EQ(VolumeFiles().size(), 1u) << Output();

  ASSERT_TRUE(Type(db_.server(), "update node node1 maxnummp=2", "BQX2063I")) << Output();
  auto [c, d] = together("/c", "/d", false);
  EXPECT_EQ(c.vote, 1) << c.reason << Output();
  EXPECT_EQ(d.vote, 1) << d.reason << Output();
  EXPECT_EQ(VolumeFiles().size(), 2u) << Output();
  sent.erase("/b");
  auto reader = Node(agent_.port());
  std::map<std::string, uint64_t> ids = Versions(*reader, fs, "/two");
  ASSERT_EQ(ids.size(), 3u) << Output();
  ExpectReadBack(*reader, ids, sent);
  reader->SignOff();
}

}  // namespace

namespace {

// The agent under load: MAXSESSIONS raised at the agent and at its database
// server.
class AgentRoadLoad : public AgentRoad {
 protected:
  AgentRoadLoad() {
    serverExtra_ = "MAXSESSIONS 600\n";
    agentExtra_ = "MAXSESSIONS 250\n";
  }
};

// The rounds of the stress test and its sessions: ZOZTEST_STRESS_ROUNDS (1
// when not set) and ZOZTEST_STRESS_SESSIONS (kStressSessions when not set,
// at most 240).
constexpr int kStressSessions = 64;
int StressSetting(const char* name, int byDefault, int most) {
  const char* v = std::getenv(name);
  int n = v != nullptr ? std::atoi(v) : byDefault;
  return n > 0 ? (n < most ? n : most) : byDefault;
}

// Many nodes at once through the agent, each on a session of its own: sign
// on, add its file space, back up a few objects through the agent onto FILE
// volumes (a drive of the shared FILE library each), list them and restore
// them, sign off; in rounds (ZOZTEST_STRESS_ROUNDS, 1 by default). The
// agent lives through every round and every object comes back byte for
// byte.
TEST_F(AgentRoadLoad, ManyNodesBackingUpAndRestoringAtOnceNeverAbortTheAgent) {
  const int kNodes = StressSetting("ZOZTEST_STRESS_SESSIONS", kStressSessions, 240), kDrives = kNodes + 10;
  constexpr int kSigningOn = 32;
  zoztest::ServerRole& server = db_.server();
  // A shared FILE class with a drive for every session, its pool the
  // destination; the nodes.
  ASSERT_TRUE(Type(server,
                   "define devclass loadfile devtype=file shared=yes mountlimit=" + std::to_string(kDrives) +
                       " maxcapacity=4M directory=" + volumes_,
                   "BQX2203I", kBoundMs * 2))
      << Output();
  ASSERT_TRUE(Type(server, "define stgpool loadpool loadfile maxscratch=" + std::to_string(kDrives * 2), "BQX2200I"))
      << Output();
  ASSERT_TRUE(Destination("loadpool")) << Output();
  auto typeAll = [&](const std::string& lines, const std::string& each, int count) {
    size_t from = server.process()->out().size();
    if (!server.process()->writeInput(lines)) return false;
    for (int i = 0; i < 6000; ++i) {
      if (zoztest::Occurrences(server.process()->out().substr(from), each) >= count) return true;
      server.process()->waitForOutput(std::string(1, '\x01'), 50);
    }
    return false;
  };
  {
    std::string paths, nodes;
    for (int i = 1; i <= kDrives; ++i)
      paths += "define path agent1 LOADFILE" + std::to_string(i) +
               " srctype=server desttype=drive library=loadfile device=file directory=" + volumes_ + "\n";
    for (int i = 0; i < kNodes; ++i) nodes += "register node load" + std::to_string(i) + " loadpw\n";
    ASSERT_TRUE(typeAll(paths, "BQX1720I", kDrives)) << Output();
    ASSERT_TRUE(typeAll(nodes, "BQX2060I", kNodes)) << Output();
  }
  // The agent learns the new library and pool as it starts.
  ASSERT_EQ(agent_.Halt(kBoundMs).status, 0) << agent_.output();
  ASSERT_TRUE(agent_.Start(agentConfig_)) << agent_.output();
  const int rounds = StressSetting("ZOZTEST_STRESS_ROUNDS", 1, 1000);
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::string> faults(kNodes);
    std::counting_semaphore<kSigningOn> signingOn(kSigningOn);
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kNodes; ++i) {
      threads.emplace_back([&, i] {
        struct Done {
          std::atomic<int>& n;
          ~Done() { n.fetch_add(1); }
        } done{finished};
        std::string& fault = faults[i];
        const std::string name = "LOAD" + std::to_string(i);
        NodeClient client;
        zoztest::NodeSignOnOptions o;
        o.name = name;
        o.password = "LOADPW";
        zoztest::NodeSignOn outcome;
        // The sign-ons come at most kSigningOn at a time, from several
        // loopback addresses (within the agent's bounds on connections that
        // have not signed on); the sessions then work all at once.
        signingOn.acquire();
        const std::string from = "127.0.0." + std::to_string(1 + i % 8);
        bool signedOn = client.peer().ConnectFrom(agent_.port(), from.c_str()) && client.SignOn(o, &outcome);
        signingOn.release();
        if (!signedOn) {
          fault = "sign-on: result " + std::to_string(outcome.result) + " auth " + std::to_string(outcome.authResult);
          return;
        }
        if (!client.BeginTxn() || !client.Send(zoztest::FSAddVerb({}))) {
          fault = "FSAdd not sent";
          return;
        }
        std::optional<EndTxnAnswer> added = client.EndTxn(1, false, kBoundMs);
        if (!added.has_value() || added->vote != 1) {
          fault = "FSAdd refused";
          return;
        }
        EndTxnAnswer end;
        int64_t fs = -1;
        for (const Verb& v : client.Query(zoztest::FSQryVerb("", "/home"), &end))
          if (zoztest::TextAt(v, 4, v.code() == 181 ? 76 : 53) == "/home") fs = zoztest::FourAt(v.bytes, 8);
        if (fs <= 0) {
          fault = "no file space";
          return;
        }
        std::map<std::string, Bytes> sent;
        const std::string hl = "/r" + std::to_string(round);
        if (!client.BeginTxn()) {
          fault = "BeginTxn";
          return;
        }
        for (int k = 0; k < 3; ++k) {
          std::string ll = "/o" + std::to_string(k);
          sent[ll] = Content(1000 + static_cast<size_t>(k) * 3000 + static_cast<size_t>(i),
                             static_cast<uint32_t>(round * 100000 + i * 10 + k));
          if (!client.BackIns(Fields(fs, hl, ll), sent[ll], true, false)) {
            fault = "BackIns " + ll;
            return;
          }
        }
        std::optional<EndTxnAnswer> stored = client.EndTxn(1, false, kBoundMs);
        if (!stored.has_value() || stored->vote != 1) {
          fault = "backup vote " + std::to_string(stored.has_value() ? stored->vote : -1) + " reason " +
                  std::to_string(stored.has_value() ? stored->reason : -1);
          return;
        }
        std::map<std::string, uint64_t> ids =
            zoztest::ActiveVersions(client, name, static_cast<uint32_t>(fs), hl, kBoundMs);
        if (ids.size() != sent.size()) {
          fault = std::to_string(ids.size()) + " versions listed";
          return;
        }
        std::map<uint64_t, zoztest::RetrievedObject> got = zoztest::RetrieveWhole(client, ids, &end, kBoundMs);
        for (const auto& [ll, id] : ids)
          if (got.count(id) == 0 || got[id].status != 0 || !(got[id].data == sent[ll])) fault += "restore " + ll + "; ";
        client.SignOff();
        client.WaitClosed();
      });
    }
    // Both programs' consoles are read meanwhile: a console whose pipe
    // fills stops the program that writes to it.
    while (finished.load() < kNodes) {
      agent_.process()->waitForOutput(std::string(1, '\x01'), 20);
      db_.server().process()->waitForOutput(std::string(1, '\x01'), 20);
    }
    for (std::thread& t : threads) t.join();
    int failed = 0;
    std::string first;
    for (int i = 0; i < kNodes; ++i)
      if (!faults[i].empty()) {
        if (failed++ < 20) first += "LOAD" + std::to_string(i) + ": " + faults[i] + "\n";
      }
    // What the agent's sessions and mounts wait for, shown with the consoles.
    if (failed != 0) {
      Type(agent_, "query session", "BQX");
      Type(agent_, "query mount", "BQX");
    }
    EXPECT_EQ(failed, 0) << first << Output();
    // The agent still answers at its console, and never met a fatal error.
    ASSERT_TRUE(Type(agent_, "query session", "BQX")) << Output();
    EXPECT_EQ(agent_.output().find("Mutex acquisition failed"), std::string::npos) << Output();
    EXPECT_EQ(agent_.output().find("BQX9999"), std::string::npos) << Output();
    if (failed != 0) break;
  }
  std::printf("[ stress ] %d rounds of %d sessions\n", rounds, kNodes);
}

}  // namespace

namespace {

// The database server killed with SIGKILL under a running agent and started
// again: the same agent, not restarted, signs on to it again and takes up
// its library sharing again, so that its next restore reads what was backed
// up before (mounting the FILE volume through the server's library), and
// its next backup and restore work.
TEST_F(AgentRoad, TheAgentServesOnAfterItsDatabaseServerIsKilledAndStartedAgain) {
  ASSERT_TRUE(Destination("roadpool")) << Output();
  std::map<std::string, Bytes> sent;
  int64_t fs = -1;
  int reason = 0;
  auto store = [&](NodeClient& client, const std::string& ll, size_t size, uint32_t seed) {
    sent[ll] = Content(size, seed);
    if (!client.BeginTxn() || !client.BackIns(Fields(fs, "/restart", ll), sent[ll], true, true)) return -1;
    std::optional<EndTxnAnswer> a = client.EndTxn(1, false, kBoundMs);
    reason = a.has_value() ? a->reason : -1;
    return a.has_value() ? a->vote : -1;
  };
  {
    auto node = Node(agent_.port());
    fs = Home(*node);
    ASSERT_GT(fs, 0) << Output();
    ASSERT_EQ(store(*node, "/before", 300000, 61), 1) << Output();
    node->SignOff();
    EXPECT_TRUE(node->WaitClosed());
  }
  zoztest::ProcResult killed = db_.server().Kill(kBoundMs);
  EXPECT_EQ(killed.signal, SIGKILL) << db_.server().output();
  ASSERT_TRUE(db_.Restart()) << db_.error() << Output();

  auto node = Node(agent_.port());
  std::map<std::string, uint64_t> ids = Versions(*node, fs, "/restart");
  ASSERT_EQ(ids.size(), 1u) << Output();
  ExpectReadBack(*node, ids, sent);
  ASSERT_EQ(store(*node, "/after", 200000, 62), 1) << "reason " << reason << "\n" << Output();
  ids = Versions(*node, fs, "/restart");
  ASSERT_EQ(ids.size(), 2u) << Output();
  ExpectReadBack(*node, ids, sent);
  node->SignOff();
  EXPECT_TRUE(node->WaitClosed());
  for (const char* never : {"BQX9779E", "BQX0530E", "BQX9999"})
    EXPECT_EQ(agent_.output().find(never), std::string::npos) << never << "\n" << Output();
}

// The agent traces its sessions' transactions into a file of the test's
// (a client's BeginTxn has no answer: the trace tells when the agent has
// begun the transaction on its database server).
class AgentRoadTracedTxns : public AgentRoad {
 protected:
  AgentRoadTracedTxns() : trace_(dir_.file("agent-session.trace")) {
    agentExtra_ = "TRACE ENABLE SESSION\nTRACE BEGIN " + trace_ + "\n";
  }
  // Whether the trace, from byte `from` on, holds `text` within the bound.
  bool Traced(size_t from, const std::string& text) {
    for (int waited = 0; waited < kBoundMs; waited += 20) {
      const std::string all = FileText(trace_);
      if (all.size() > from && all.find(text, from) != std::string::npos) return true;
      agent_.process()->waitForOutput(std::string(1, '\x01'), 20);
    }
    return false;
  }
  std::string trace_;
};

// One cause of a failed backup or restore through the agent: what brings
// it about, what the client is answered (the transaction's reason of a
// backup, the object's status of a restore), and the message that names the
// cause, by number, on the console of the program that meets it, with a
// text that the message's line holds.
struct FailureCause {
  const char* cause;
  int answer;
  bool onTheServer;
  const char* message;
  std::string text;
};

// Each cause reaches the client, and the console, as itself, never as
// another's: a scratch mount that fails is no full recovery log, a full
// file system no lock conflict, a database server killed inside the
// transaction no pending restore, and a restore whose only copy lies on a
// destroyed volume no integrity failure (the server names the volume and
// why it cannot be read).
TEST_F(AgentRoadTracedTxns, EachCauseOfAFailedStoreOrRestoreIsNamedAsItself) {
  ASSERT_TRUE(Destination("roadpool")) << Output();
  int64_t fs = -1;
  {
    auto node = Node(agent_.port());
    fs = Home(*node);
    ASSERT_GT(fs, 0) << Output();
    node->SignOff();
    EXPECT_TRUE(node->WaitClosed());
  }
  zoztest::ServerRole& server = db_.server();
  ASSERT_TRUE(Type(server, "register admin sqladmin sqlpw", "BQX2068I")) << Output();
  ASSERT_TRUE(Type(server, "grant authority sqladmin classes=system", "BQX2076I")) << Output();
  uint32_t seed = 800;
  std::map<std::string, Bytes> sent;
  // One object backed up in a transaction of its own, in a session of its
  // own that has ended when this returns: the reason (0 committed, -1 no
  // answer).
  auto backup = [&](const std::string& ll, size_t size) {
    const size_t from = agent_.process()->out().size();
    auto node = Node(agent_.port());
    const int session = SessionStartedAfter(from);
    sent[ll] = Content(size, seed++);
    int reason = -1;
    if (node->BeginTxn() && node->BackIns(Fields(fs, "/causes", ll), sent[ll], true, true)) {
      std::optional<EndTxnAnswer> a = node->EndTxn(1, false, kBoundMs);
      if (a.has_value()) reason = a->vote == 1 ? 0 : a->reason;
    }
    node->SignOff();
    EXPECT_TRUE(node->WaitClosed());
    EXPECT_TRUE(SessionEnded(session)) << session << "\n" << Output();
    return reason;
  };
  auto paths = [&](const std::string& directory) {
    for (const char* drive : {"ROADFILE1", "ROADFILE2"})
      if (!Type(server, std::string("delete path agent1 ") + drive + " srctype=server desttype=drive library=roadfile",
                "BQX1722I") ||
          !Type(server,
                std::string("define path agent1 ") + drive +
                    " srctype=server desttype=drive library=roadfile device=file directory=" + directory,
                "BQX1720I"))
        return false;
    return true;
  };
  std::string destroyed;  // the volume of the restore's object

  const FailureCause causes[] = {
      {"a scratch mount that fails", 12, false, "BQX0525E", "no volume or mount point"},
      {"the file system of the FILE volume full", 15, false, "BQX0523E", "writing its volume failed"},
      {"the only copy on a destroyed volume", 14, true, "BQX1424W", ""},
      {"the database server killed inside the transaction", 1, false, "BQX0539E",
       "database server DBSRV could not be reached"},
  };
  for (const FailureCause& c : causes) {
    SCOPED_TRACE(c.cause);
    int answer = -2;
    std::string metBy;  // the console of an agent that met the cause and was halted
    size_t agentFrom = agent_.process()->out().size();
    size_t serverFrom = server.process()->out().size();
    const std::string cause = c.cause;
    if (cause == "a scratch mount that fails") {
      // The agent's paths to the drives name a directory that is not there:
      // the scratch volume the manager gives cannot be made.
      ASSERT_TRUE(paths(dir_.file("no-such-directory"))) << Output();
      answer = backup("/scratch", 300000);
      ASSERT_TRUE(paths(volumes_)) << Output();
    } else if (cause == "the file system of the FILE volume full") {
      zoztest::ServerRoleConfig full = agentConfig_;
      full.program = zoztest::SelfPath();
      full.args = {"--gtest_filter=AgentRoadChild.DISABLED_AgentOnAFullFileSystem", "--gtest_also_run_disabled_tests"};
      full.setEnv["ZOZTEST_AGENT_ROAD_FULL"] = "1";
      ASSERT_EQ(agent_.Halt(kBoundMs).status, 0) << agent_.output();
      ASSERT_TRUE(agent_.Start(full)) << agent_.output();
      agentFrom = 0;
      answer = backup("/full", 3u << 20);
      // The console of the agent that met the cause, whole once it halted.
      ASSERT_EQ(agent_.Halt(kBoundMs).status, 0) << agent_.output();
      metBy = agent_.output();
      ASSERT_TRUE(agent_.Start(agentConfig_)) << Output();
    } else if (cause == "the only copy on a destroyed volume") {
      ASSERT_EQ(backup("/kept", 200000), 0) << Output();
      std::istringstream in(admintest::AskValues(
          server.port(), "SQLADMIN", "SQLPW",
          "select volume_name from contents where node_name='NODE1' and file_name like '%/kept%'"));
      std::getline(in, destroyed);
      ASSERT_FALSE(destroyed.empty()) << Output();
      ASSERT_TRUE(Type(server, "update volume " + destroyed + " access=destroyed", "BQX2207I")) << Output();
      serverFrom = server.process()->out().size();
      agentFrom = agent_.process()->out().size();
      auto node = Node(agent_.port());
      std::map<std::string, uint64_t> ids = Versions(*node, fs, "/causes");
      ASSERT_EQ(ids.count("/kept"), 1u) << Output();
      EndTxnAnswer end;
      std::map<uint64_t, zoztest::RetrievedObject> got =
          zoztest::RetrieveWhole(*node, {{"/kept", ids["/kept"]}}, &end, kBoundMs);
      answer = got.count(ids["/kept"]) == 1 ? got[ids["/kept"]].status : -1;
      node->SignOff();
      EXPECT_TRUE(node->WaitClosed());
      ASSERT_TRUE(Type(server, "update volume " + destroyed + " access=readwrite", "BQX2207I")) << Output();
    } else {
      auto node = Node(agent_.port());
      const size_t traced = FileText(trace_).size();
      ASSERT_TRUE(node->BeginTxn()) << Output();
      ASSERT_TRUE(Traced(traced, "has started txn")) << Output();
      zoztest::ProcResult killed = server.Kill(kBoundMs);
      EXPECT_EQ(killed.signal, SIGKILL) << server.output();
      if (node->BackIns(Fields(fs, "/causes", "/lost"), Content(100000, seed++), true, true)) {
        std::optional<EndTxnAnswer> a = node->EndTxn(1, false, kBoundMs);
        if (a.has_value()) answer = a->vote == 1 ? 0 : a->reason;
      }
      node.reset();
    }
    zoztest::ServerRole& said = c.onTheServer ? server : agent_;
    const size_t from = c.onTheServer ? serverFrom : agentFrom;
    EXPECT_EQ(answer, c.answer) << Output() << metBy;
    const bool came = !metBy.empty() ? metBy.find(c.message, from) != std::string::npos
                                     : said.process()->waitForOutput(c.message, kBoundMs, from);
    const std::string flat = zoztest::Flat((!metBy.empty() ? metBy : said.output()).substr(from));
    EXPECT_TRUE(came) << flat;
    const size_t at = flat.find(c.message);
    if (came && at != std::string::npos) {
      const std::string line = flat.substr(at, flat.find('\n', at) - at);
      EXPECT_NE(line.find(c.text.empty() ? destroyed : c.text), std::string::npos) << line;
    }
    for (const char* never : {"BQX0526E", "BQX0546E", "BQX0548E", "BQX0540E"})
      EXPECT_EQ(flat.find(never), std::string::npos) << never << "\n" << flat;
  }
  ASSERT_TRUE(db_.Restart()) << db_.error() << Output();
}

}  // namespace

namespace {

// The versions of one object: active and inactive.
struct VersionCount {
  int active = 0, inactive = 0;
  bool operator==(const VersionCount&) const = default;
};
std::ostream& operator<<(std::ostream& out, const VersionCount& c) {
  return out << c.active << " active, " << c.inactive << " inactive";
}

// One change of a client's transaction: a backup of `ll`, or (`deleted`)
// its deletion.
struct VersionChange {
  std::string ll;
  bool deleted = false;
};

// A backup through the agent finds the versions its object has, and keeps
// the copy group's limits (VEREXISTS 2, VERDELETED 3), whatever else its
// transaction holds: new objects around it, the same name twice, names out
// of key order, a deletion between two inserts. Every case has a directory
// of its own in one file space; the versions are counted with a query of
// both states after the last transaction.
TEST_F(AgentRoad, ABackupFindsTheVersionsOfItsObjectWhateverElseItsTransactionHolds) {
  zoztest::ServerRole& server = db_.server();
  ASSERT_TRUE(Type(server,
                   "update copygroup standard standard standard standard type=backup destination=roadpool verexists=2 "
                   "verdeleted=3",
                   "BQX1532I"))
      << Output();
  ASSERT_TRUE(Type(server, "activate policyset standard standard", "BQX1519I")) << Output();
  auto node = Node(agent_.port());
  int64_t fs = Home(*node);
  ASSERT_GT(fs, 0) << Output();
  using Txn = std::vector<VersionChange>;
  struct Case {
    const char* name;
    std::vector<Txn> txns;
    std::map<std::string, VersionCount> want;
  };
  const std::vector<Case> cases = {
      {"new objects", {{{"/a"}, {"/b"}, {"/c"}}}, {{"/a", {1, 0}}, {"/b", {1, 0}}, {"/c", {1, 0}}}},
      {"an object with one active version among new ones",
       {{{"/x"}}, {{"/w"}, {"/x"}, {"/y"}}},
       {{"/w", {1, 0}}, {"/x", {1, 1}}, {"/y", {1, 0}}}},
      {"an object at its limit",
       {{{"/m"}}, {{"/m"}}, {{"/l"}, {"/m"}, {"/n"}}},
       {{"/l", {1, 0}}, {"/m", {1, 1}}, {"/n", {1, 0}}}},
      {"inactive versions only, more than an active one keeps",
       {{{"/t"}}, {{"/t", true}}, {{"/t"}}, {{"/t", true}}, {{"/s"}, {"/t"}, {"/u"}}},
       {{"/s", {1, 0}}, {"/t", {1, 1}}, {"/u", {1, 0}}}},
      {"two objects of one name in one transaction",
       {{{"/p"}, {"/q"}, {"/q"}, {"/r"}, {"/r"}, {"/r"}}},
       {{"/p", {1, 0}}, {"/q", {1, 1}}, {"/r", {1, 1}}}},
      {"objects out of key order",
       {{{"/e"}}, {{"/e"}}, {{"/f"}, {"/d"}, {"/e"}, {"/c"}, {"/g"}, {"/e2"}, {"/d"}}},
       {{"/c", {1, 0}}, {"/d", {1, 1}}, {"/e", {1, 1}}, {"/e2", {1, 0}}, {"/f", {1, 0}}, {"/g", {1, 0}}}},
      {"a deletion between the inserts of one transaction",
       {{{"/j"}}, {{"/j"}}, {{"/h"}, {"/j", true}, {"/j"}, {"/k"}}},
       {{"/h", {1, 0}}, {"/j", {1, 1}}, {"/k", {1, 0}}}},
  };
  const Bytes data = Content(300, 7);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string hl = "/versions" + std::to_string(i);
    for (const Txn& txn : c.txns) {
      ASSERT_TRUE(node->BeginTxn()) << Output();
      for (const VersionChange& change : txn) {
        bool sent = change.deleted
                        ? node->Send(zoztest::BackDelVerb(static_cast<uint32_t>(fs), 1, hl, change.ll,
                                                          static_cast<uint32_t>(cgId_)))
                        : node->BackIns(Fields(fs, hl, change.ll), data, false, false);
        ASSERT_TRUE(sent) << change.ll << Output();
      }
      std::optional<EndTxnAnswer> end = node->EndTxn(1, false, kBoundMs);
      ASSERT_TRUE(end.has_value()) << Output();
      ASSERT_EQ(end->vote, 1) << "reason " << end->reason << Output();
    }
    std::map<std::string, VersionCount> got;
    EndTxnAnswer end;
    for (const Verb& v :
         node->Query(zoztest::BackQryVerb("NODE1", static_cast<uint32_t>(fs), 1, hl, kAny, 0), &end, kBoundMs)) {
      ASSERT_GT(v.bytes.size(), 46u);
      VersionCount& count = got[zoztest::TextAt(v, 13, 66)];
      (v.bytes[46] == 1 ? count.active : count.inactive) += 1;
    }
    EXPECT_EQ(got, c.want) << Output();
  }
  node->SignOff();
}

// Archive copies of an empty object and of one with data, in one
// transaction through the agent and straight at the server, and of the
// empty one alone: they commit, are listed and come back (the empty one
// without data, as an empty backup does). An archive that names copy group
// 0 names no archive copy group: an empty object, which has no header and
// no destination to look up before the commit, fails the commit with
// reason 24 at either peer; one with data fails at its verb with reason 1
// (its header's copy-group name not found). Neither stores anything.
TEST_F(AgentRoad, AnEmptyObjectIsArchivedAndRetrievedThroughTheAgentAsAtTheServer) {
  zoztest::ServerRole& server = db_.server();
  ASSERT_GE(archiveCgId_, 0) << Output();
  ASSERT_TRUE(Type(server, "update copygroup standard standard standard standard type=archive destination=roadpool",
                   "BQX1537I"))
      << Output();
  ASSERT_TRUE(Type(server, "activate policyset standard standard", "BQX1519I")) << Output();
  int64_t fs = -1;
  {
    auto node = Node(agent_.port());
    fs = Home(*node);
    node->SignOff();
  }
  ASSERT_GT(fs, 0) << Output();
  struct Case {
    const char* name;
    bool throughAgent;
    bool archiveGroup;  // the archive copy group's id, else 0 (no copy group)
    std::vector<size_t> sizes;
    int vote, reason;
  } cases[] = {
      {"through the agent", true, true, {0, 5000}, 1, 0},
      {"straight at the server", false, true, {0, 5000}, 1, 0},
      {"through the agent, the empty object alone", true, true, {0}, 1, 0},
      {"straight at the server, the empty object alone", false, true, {0}, 1, 0},
      {"through the agent, copy group 0", true, false, {0}, 2, 24},
      {"straight at the server, copy group 0", false, false, {0}, 2, 24},
      {"through the agent, copy group 0, with data", true, false, {5000}, 2, 1},
      {"straight at the server, copy group 0, with data", false, false, {5000}, 2, 1},
  };
  uint32_t seed = 40;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string hl = "/archived" + std::to_string(i);
    std::map<std::string, Bytes> sent;
    for (size_t size : c.sizes) sent[size == 0 ? "/empty" : "/full"] = Content(size, seed++);
    auto node = Node(c.throughAgent ? agent_.port() : server.port());
    ASSERT_TRUE(node->BeginTxn()) << Output();
    for (const auto& [ll, data] : sent) {
      zoztest::ArchInsFields f;
      f.fsId = static_cast<uint32_t>(fs);
      f.mcId = static_cast<uint32_t>(mcId_);
      f.cgId = c.archiveGroup ? static_cast<uint32_t>(archiveCgId_) : 0;
      f.hl = hl;
      f.ll = ll;
      f.owner = "owner";
      f.description = "kept";
      ASSERT_TRUE(node->ArchIns(f, data, false)) << ll << Output();
    }
    std::optional<EndTxnAnswer> stored = node->EndTxn(1, false, kBoundMs);
    ASSERT_TRUE(stored.has_value()) << Output();
    EXPECT_EQ(stored->vote, c.vote) << "reason " << stored->reason << "\n" << Output();
    EXPECT_EQ(stored->reason, c.reason) << Output();

    EndTxnAnswer end;
    std::map<std::string, uint64_t> ids;
    const Bytes query = zoztest::ArchQryVerb("NODE1", static_cast<uint32_t>(fs), 1, hl, kAny);
    for (const Verb& v : node->Query(query, &end, kBoundMs)) {
      if (v.code() != 13) continue;
      ids[zoztest::TextAt(v, 13, 69)] =
          (static_cast<uint64_t>(zoztest::FourAt(v.bytes, 29)) << 32) | zoztest::FourAt(v.bytes, 33);
    }
    if (c.vote != 1) {
      EXPECT_TRUE(ids.empty()) << Output();
      node->SignOff();
      continue;
    }
    ASSERT_EQ(ids.size(), sent.size()) << Output();
    std::vector<zoztest::RtrvEntry> entries;
    for (const auto& [ll, id] : ids) entries.push_back({id, 0, 0});
    std::map<uint64_t, zoztest::RetrievedObject> got;
    for (zoztest::RetrievedObject& o : node->Retrieve(zoztest::ObjRtrvVerb(10, entries, false), &end, kBoundMs))
      got[o.id] = std::move(o);
    EXPECT_EQ(end.vote, 1) << Output();
    for (const auto& [ll, id] : ids) {
      SCOPED_TRACE(ll);
      ASSERT_TRUE(got.count(id)) << Output();
      EXPECT_EQ(got[id].status, sent[ll].empty() ? 5 : 0) << Output();  // 5: an object without data
      EXPECT_TRUE(got[id].data == sent[ll]) << got[id].data.size() << " bytes back";
    }
    node->SignOff();
  }
}

}  // namespace

namespace {

// The moments of an agent's backup at which its database server (and
// library manager) is killed.
// (The library manager reports the mount it made before it answers; the
// agent reports the mount it was answered.)
enum class KillAt { kBeforeTheMountAnswer, kAtTheMount, kMidWrite };

// The database server killed with SIGKILL early in a backup through the
// agent (before the answer to the agent's first mount, as the mount is
// done, or while the agent writes the volume) and started again: the same
// agent, not restarted, mounts again through the restarted server's
// library, so that a backup and a restore through it work, whatever the
// restarted server kept of the dead one's mount for the agent.
TEST_F(AgentRoad, TheAgentMountsAgainAfterItsServerIsKilledEarlyInABackup) {
  ASSERT_TRUE(Destination("roadpool")) << Output();
  int64_t fs = -1;
  {
    const size_t from = agent_.process()->out().size();
    auto node = Node(agent_.port());
    fs = Home(*node);
    ASSERT_GT(fs, 0) << Output();
    const int session = SessionStartedAfter(from);
    node->SignOff();
    EXPECT_TRUE(node->WaitClosed());
    ASSERT_TRUE(SessionEnded(session)) << session << "\n" << Output();
  }
  const KillAt moments[] = {KillAt::kBeforeTheMountAnswer, KillAt::kAtTheMount, KillAt::kMidWrite};
  uint32_t seed = 500;
  for (KillAt at : moments) {
    SCOPED_TRACE(at == KillAt::kBeforeTheMountAnswer ? "before the mount answer"
                 : at == KillAt::kAtTheMount         ? "at the mount"
                                                     : "mid-write");
    zoztest::ServerRole& server = db_.server();
    // What both programs wrote so far is read first: a mount message of the
    // rounds before must not count as this round's.
    server.process()->waitForOutput(std::string(1, '\x01'), 200);
    agent_.process()->waitForOutput(std::string(1, '\x01'), 200);
    const size_t serverFrom = server.process()->out().size();
    const size_t agentMountFrom = agent_.process()->out().size();
    const std::string hl = "/killed" + std::to_string(static_cast<int>(at));
    // The backup that the kill interrupts, in a thread of its own: its
    // session fails or its transaction is refused.
    std::atomic<bool> done{false};
    auto interrupted = std::make_unique<NodeClient>();
    ASSERT_TRUE(interrupted->Connect(agent_.port()));
    {
      zoztest::NodeSignOnOptions o;
      o.name = "NODE1";
      o.password = "NODEPW";
      zoztest::NodeSignOn outcome;
      ASSERT_TRUE(interrupted->SignOn(o, &outcome)) << Output();
    }
    const int interruptedSession = SessionStartedAfter(agentMountFrom);
    ASSERT_GT(interruptedSession, 0) << Output();
    // The agent's writes since the round began: its volumes' data.
    const uint64_t writtenBefore = zoztest::WrittenBytes(agent_.process()->pid());
    const Bytes big = Content(12u << 20, seed++);
    // The client sends the object but its last MiB, which goes only after
    // the kill, so that the backup cannot end before the moment of the kill
    // however slowly the test sees the programs' progress. (The agent writes
    // whole buffers: what it holds of the object's end stays unwritten until
    // more comes, so the part sent first leaves it more than 2 MiB to write
    // even when a volume fills and the write goes on to the next.)
    const size_t first = big.size() - (1u << 20);
    std::promise<void> serverKilled;
    std::future<void> afterTheKill = serverKilled.get_future();
    std::thread backup([&] {
      if (interrupted->BeginTxn() && interrupted->BackIns(Fields(fs, hl, "/big"), big, true, true, false, first) &&
          afterTheKill.wait_for(std::chrono::milliseconds(2 * kBoundMs)) == std::future_status::ready) {
        if (zoztest::SendDataVerbs(interrupted->peer(), big.data() + first, big.size() - first, true))
          interrupted->EndTxn(1, false, kBoundMs);
      }
      done = true;
    });
    bool reached = false;
    uint64_t written = 0;  // shown when the moment is not reached
    for (int i = 0; i < kBoundMs / 10 && !reached && !done; ++i) {
      switch (at) {
        case KillAt::kBeforeTheMountAnswer:
          reached = server.process()->waitForOutput("BQX8493I", 10, serverFrom);
          break;
        case KillAt::kAtTheMount:
          reached = agent_.process()->waitForOutput("BQX8340I", 10, agentMountFrom);
          break;
        case KillAt::kMidWrite: {
          // The agent has written 2 MiB since the round began (the write
          // may go on to a new volume on the way).
          written = zoztest::WrittenBytes(agent_.process()->pid()) - writtenBefore;
          reached = written > (2u << 20);
          if (!reached) server.process()->waitForOutput(std::string(1, '\x01'), 10);
          break;
        }
      }
    }
    const bool ended = done;
    zoztest::ProcResult killed = server.Kill(kBoundMs);
    serverKilled.set_value();
    EXPECT_EQ(killed.signal, SIGKILL) << server.output();
    while (!done) agent_.process()->waitForOutput(std::string(1, '\x01'), 20);
    backup.join();
    interrupted.reset();
    EXPECT_TRUE(reached) << "the moment of the kill was not reached (the backup " << (ended ? "ended" : "went on")
                         << ", " << written << " bytes written by the agent)\n"
                         << Output() << "\n--- the server killed ---\n"
                         << server.output();
    const size_t agentFrom = agent_.process()->out().size();
    ASSERT_TRUE(db_.Restart()) << db_.error() << Output();
    // The interrupted session keeps the node's one mount point until the
    // agent has ended it, which may come after the restart.
    ASSERT_TRUE(SessionEnded(interruptedSession)) << interruptedSession << "\n" << Output();

    // Through the same agent: a backup, and a restore of what it stored.
    std::map<std::string, Bytes> sent;
    const size_t nodeFrom = agent_.process()->out().size();
    auto node = Node(agent_.port());
    const int nodeSession = SessionStartedAfter(nodeFrom);
    sent["/after"] = Content(3u << 20, seed++);
    ASSERT_TRUE(node->BeginTxn()) << Output();
    ASSERT_TRUE(node->BackIns(Fields(fs, hl, "/after"), sent["/after"], true, true)) << Output();
    std::optional<EndTxnAnswer> stored = node->EndTxn(1, false, kBoundMs);
    ASSERT_TRUE(stored.has_value()) << Output();
    ASSERT_EQ(stored->vote, 1) << "reason " << stored->reason << "\n" << Output();
    std::map<std::string, uint64_t> ids = Versions(*node, fs, hl);
    ASSERT_EQ(ids.count("/after"), 1u) << Output();
    ids.erase("/big");
    ExpectReadBack(*node, ids, sent);
    node->SignOff();
    EXPECT_TRUE(node->WaitClosed());
    // The next round's backup is of the same node.
    EXPECT_TRUE(SessionEnded(nodeSession)) << nodeSession << "\n" << Output();
    const std::string after = agent_.output().substr(agentFrom);
    for (const char* never : {"BQX9779E", "BQX9999"})
      EXPECT_EQ(after.find(never), std::string::npos) << never << "\n" << Output();
    EXPECT_EQ(db_.server().output().find("BQX9790E"), std::string::npos) << Output();
    if (HasFailure()) break;
  }
}

}  // namespace
