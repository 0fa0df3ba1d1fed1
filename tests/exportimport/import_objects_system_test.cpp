// A node's file spaces, access rules and objects imported from another
// server, between two server-role programs on loopback: the source S is
// this test program started as the server role, whose export driver (a
// thread started on request) opens the import on the target T and writes an
// export stream that the test-side writer built; T imports it on the
// session's thread into a FILE pool. The node then signs on to T and
// retrieves every object byte for byte, and SELECT over T's FILESPACES,
// BACKUPS and ARCHIVES shows them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "exportimport/ex.h"
#include "kernel/pk.h"
#include "contract/sm_outbound.h"
#include "tests/support/export_stream_writer.h"
#include "tests/support/node_client.h"
#include "tests/support/process.h"
#include "tests/support/server_group.h"
#include "tests/support/terminal_program.h"
#include "tests/exportimport/ex_two_server_support.h"
#include "tests/support/server_role_child.h"
#include "tests/support/signed_on_node.h"

int kvoservMain(int argc, char** argv);
[[noreturn]] void kvoservExit(int code);

namespace {

using exstream::Ebcdic;
using exstream::ObjectFields;
using exstream::Record;
using extest::NodeRecord;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFileAtomically(const std::string& path, const std::string& bytes) {
  std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary);
    out << bytes;
  }
  std::rename(temp.c_str(), path.c_str());
}

// The source's export driver: "objexport.req" names the target, the
// administrator and the merge option; "objexport.stream" holds the stream.
// The result goes to "objexport.done".
int ObjectExportThread(void*) {
  std::istringstream req(ReadFile("objexport.req.taken"));
  std::string target, admin;
  int merge = 0;
  req >> target >> admin >> merge;
  std::string stream = ReadFile("objexport.stream");
  SmServSess* s = nullptr;
  int rc = smXiSetupServer2ServerExport(target.c_str(), admin.c_str(), 78, 0, 0, merge, 0, &s);
  int written = 0;
  if (rc == 0) {
    for (size_t at = 0; at < stream.size() && written == 0; at += 7000) {
      size_t n = std::min<size_t>(7000, stream.size() - at);
      written = smXiWriteExportData(s, reinterpret_cast<const unsigned char*>(stream.data() + at),
                                    static_cast<uint32_t>(n));
    }
    smXiCloseExportSession(s);
  }
  std::remove("objexport.req.taken");
  WriteFileAtomically("objexport.done", std::to_string(rc) + " " + std::to_string(written) + "\n");
  return 0;
}

TEST(ImportObjectsSource, DISABLED_Serve) {
  if (std::getenv("ZOZTEST_OBJECT_SOURCE") == nullptr) GTEST_SKIP();
  std::thread([] {
    for (;;) {
      // A request is taken by renaming it, so that each runs once however
      // late this thread looks again.
      if (access("objexport.done", F_OK) != 0 && std::rename("objexport.req", "objexport.req.taken") == 0) {
        int number = 0;
        if (pkBeginNamedThread(ObjectExportThread, nullptr, nullptr, &number, "ObjectExportThread") != 0)
          WriteFileAtomically("objexport.done", "-1 0\n");
      }
      usleep(10000);
    }
  }).detach();
  zoztest::RunServerRole();
}

zoztest::ServerRoleConfig SourceConfig() {
  zoztest::ServerRoleConfig config;
  config.program = zoztest::SelfPath();
  config.args = {"--gtest_filter=ImportObjectsSource.DISABLED_Serve", "--gtest_also_run_disabled_tests"};
  config.setEnv["ZOZTEST_OBJECT_SOURCE"] = "1";
  config.setEnv["ZOZ_PROGRAM"] = zoztest::SelfPath();
  return config;
}

const std::string kTag(exstream::kUnicodeTag, 8);
// A UTF-8 file-space name ("/daten-\u00fc" with its tag).
const std::string kUtf8Fs = std::string("/daten-\xC3\xBC") + kTag;

std::string Bytes(size_t n, unsigned seed) {
  std::string b(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    b[i] = static_cast<char>(x >> 16);
  }
  return b;
}

// One object of the stream with the bytes it carries.
struct Object {
  bool archive;
  ObjectFields fields;
  std::string data;
};

// NODE1's objects: a file of 0 bytes, one across frame borders, two
// versions of one file, a peer group (leader and member), a file in a
// UTF-8 file space and two archive copies.
std::vector<Object> NodeObjects() {
  std::vector<Object> objects;
  auto add = [&](bool archive, const std::string& fs, const std::string& ll, size_t size, uint64_t id, int minutes,
                 bool active = true, uint8_t groupType = 0, uint64_t leader = 0, uint32_t count = 0) {
    Object o;
    o.archive = archive;
    o.fields.fileSpace = fs;
    o.fields.ll = ll;
    o.fields.size = size;
    o.fields.exportId = id;
    o.fields.minutes = minutes;
    o.fields.active = active;
    o.fields.groupType = groupType;
    o.fields.leaderId = leader;
    o.fields.groupCount = count;
    o.fields.description = archive ? "archived " + ll : "";
    o.data = Bytes(size, static_cast<unsigned>(id));
    objects.push_back(o);
  };
  add(false, "/home", "/empty", 0, 101, 0);
  add(false, "/home", "/big", 70000, 102, 1);
  add(false, "/home", "/versions", 500, 103, 2, false);
  add(false, "/home", "/versions", 800, 104, 3);
  add(false, "/home", "/leader", 1200, 105, 4, true, 2, 105, 2);
  add(false, "/home", "/member", 300, 106, 5, true, 2, 105, 0);
  add(false, kUtf8Fs, "/datei", 4000, 107, 6);
  add(true, "/home", "/arch1", 33000, 201, 7);
  add(true, "/home", "/arch0", 0, 202, 8);
  return objects;
}

std::string NodeStream(const std::vector<Object>& objects) {
  exstream::Stream s;
  s.Add(exstream::HeaderRecord(12, 3, "SRCS"))
      .Add(NodeRecord())
      .Add(exstream::FileSpaceRecord("NODE1", "/home", "EXT4", 12, 0, 1000, 5000))
      .Add(exstream::FileSpaceRecord("NODE1", kUtf8Fs, "EXT4", 12, 0x7000, 10, 100))
      .Add(exstream::AuthRecord("NODE1", "root", 1, "/dir", "\x18", "/home", "NODE2", "\x18"));
  for (const Object& o : objects) {
    s.Add(o.archive ? exstream::ArchiveRecord(o.fields) : exstream::BackupRecord(o.fields));
    if (o.fields.size > 0) s.AddData(o.data);
  }
  s.Add(exstream::TrailerRecord());
  const auto& b = s.bytes();
  return std::string(b.begin(), b.end());
}

class ImportObjectsSystem : public testing::Test {
 protected:
  void SetUp() override {
    group_.UseConfig(0, SourceConfig());
    ASSERT_TRUE(group_.Start()) << group_.error();
    for (int i : {0, 1})
      ASSERT_TRUE(group_.Type(i, "register admin EXPADM EXPPW123", "BQX2068I")) << group_.server(i).output();
    ASSERT_TRUE(group_.Type(1, "grant authority EXPADM classes=system", "BQX2076I")) << group_.server(1).output();
    const std::string volumes = group_.server(1).dir() + "/filevols";
    mkdir(volumes.c_str(), 0700);
    const std::pair<std::string, std::string> commands[] = {
        {"define devclass fileclass devtype=file directory=" + volumes + " maxcapacity=1M mountlimit=4", "BQX2203I"},
        {"define stgpool filepool fileclass maxscratch=50", "BQX2200I"},
        {"update copygroup standard standard standard standard type=backup destination=filepool", "BQX1532I"},
        {"update copygroup standard standard standard standard type=archive destination=filepool", "BQX1537I"},
        {"activate policyset standard standard", "BQX1519I"},
    };
    for (const auto& [command, expected] : commands)
      ASSERT_TRUE(group_.Type(1, command, expected)) << command << "\n" << group_.server(1).output();
  }

  // Runs one export from S to T and waits for T's import to end: T's
  // output of the import.
  std::string Export(const std::string& stream, int merge = 0, std::string* done = nullptr) {
    const std::string dir = group_.server(0).dir();
    size_t from = group_.server(1).process()->out().size();
    std::remove((dir + "/objexport.done").c_str());
    WriteFileAtomically(dir + "/objexport.stream", stream);
    WriteFileAtomically(dir + "/objexport.req", group_.name(1) + " EXPADM " + std::to_string(merge) + "\n");
    std::string result = "timeout";
    for (int tries = 0; tries < 12000; ++tries) {
      std::string text = ReadFile(dir + "/objexport.done");
      if (!text.empty()) {
        result = text;
        break;
      }
      for (int i : {0, 1}) group_.server(i).process()->waitForOutput(std::string(1, '\x01'), 5);
    }
    if (done != nullptr) *done = result;
    group_.server(1).process()->waitForOutput("BQX0611I", 60000, from);
    // The console wraps its lines: the log is searched as one line.
    std::string log = group_.OutputFrom(1, from);
    std::string flat;
    for (char c : log) {
      if (c == '\n') c = ' ';
      if (c == ' ' && !flat.empty() && flat.back() == ' ') continue;
      flat += c;
    }
    return flat;
  }

  std::string Select(int i, const std::string& statement) {
    return extest::SelectAsExpadm(group_, i, statement);
  }

  // The values of one column of a SELECT's "heading: value" lines.
  std::vector<std::string> Column(const std::string& output, const std::string& heading) {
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

  // NODE1 signed on to T.
  std::unique_ptr<zoztest::NodeClient> Node() {
    zoztest::NodeSignOnOptions o;
    o.name = "NODE1";
    o.password = "NODEPW9";
    return zoztest::SignedOnNode(group_.port(1), o, [&] { return group_.server(1).output(); });
  }

  // The objects of T by their low-level name (the object ids T gave them)
  // and the bytes each retrieves.
  std::map<std::string, std::vector<std::string>> RetrieveAll(const std::string& table, uint8_t repository) {
    std::map<std::string, std::vector<std::string>> found;
    std::string rows = Select(1, "select ll_name, object_id from " + table + " where node_name='NODE1'");
    std::vector<std::string> names = Column(rows, "LL_NAME"), ids = Column(rows, "OBJECT_ID");
    EXPECT_EQ(names.size(), ids.size()) << rows;
    std::unique_ptr<zoztest::NodeClient> node = Node();
    for (size_t i = 0; i < names.size() && i < ids.size(); ++i) {
      zoztest::EndTxnAnswer end;
      uint64_t id = std::stoull(ids[i]);
      std::vector<zoztest::RetrievedObject> got =
          node->Retrieve(zoztest::ObjRtrvVerb(repository, {{id}}, false), &end);
      std::string data;
      for (const auto& o : got) data.append(o.data.begin(), o.data.end());
      found[names[i]].push_back(data);
    }
    return found;
  }

  // T's volume audit over every volume of its FILE pool: the files the
  // audit examined and those of them that no inventory object names.
  struct Audited {
    int volumes = 0, examined = 0, unknown = 0;
    std::string log;
  };
  Audited AuditTarget() {
    Audited a;
    for (const std::string& volume :
         Column(Select(1, "select volume_name from volumes where stgpool_name='FILEPOOL'"), "VOLUME_NAME")) {
      size_t from = group_.server(1).process()->out().size();
      if (!group_.Type(1, "audit volume " + volume, "orphans.", 60000)) {
        a.log += "no end of the audit of " + volume + "\n";
        a.unknown = -1;
        return a;
      }
      std::string flat;
      for (char c : group_.OutputFrom(1, from)) {
        if (c == '\n') c = ' ';
        if (c != ' ' || flat.empty() || flat.back() != ' ') flat += c;
      }
      a.log += flat + "\n";
      const std::string ended = "ended: ";
      size_t at = flat.find("BQX2517I");
      if (at != std::string::npos) at = flat.find(ended, at);
      int examined = -1, damaged = -1, unknown = -1;
      if (at == std::string::npos ||
          std::sscanf(flat.c_str() + at + ended.size(), "%d files examined, %d damaged or unreadable, %d not in",
                      &examined, &damaged, &unknown) != 3) {
        a.unknown = -1;
        return a;
      }
      ++a.volumes;
      a.examined += examined;
      a.unknown += unknown;
    }
    return a;
  }

  zoztest::ServerGroup group_{std::vector<std::string>{"SRCO", "TGTO"}};
};

TEST_F(ImportObjectsSystem, NodeDataArrivesAndRetrievesByteForByte) {
  std::vector<Object> objects = NodeObjects();
  std::string done;
  std::string log = Export(NodeStream(objects), 0, &done);
  EXPECT_EQ(done, "0 0\n") << group_.server(0).output();
  for (const char* m : {"BQX4711I", "BQX0617I", "File spaces 2, archive files 2, backup files 7"})
    EXPECT_NE(log.find(m), std::string::npos) << m << "\n" << log;
  EXPECT_EQ(log.find("BQX0634W"), std::string::npos) << log;
  EXPECT_NE(log.find("BQX0636I"), std::string::npos) << log;

  std::string spaces = Select(1, "select filespace_name from filespaces where node_name='NODE1'");
  EXPECT_NE(spaces.find("/home"), std::string::npos) << spaces;
  EXPECT_EQ(Column(spaces, "FILESPACE_NAME").size(), 2u) << spaces;

  std::map<std::string, std::vector<std::string>> backups = RetrieveAll("backups", 11);
  std::map<std::string, std::vector<std::string>> archives = RetrieveAll("archives", 10);
  for (const Object& o : objects) {
    SCOPED_TRACE(o.fields.ll);
    const auto& found = (o.archive ? archives : backups)[o.fields.ll];
    bool present = false;
    for (const std::string& data : found) present = present || data == o.data;
    EXPECT_TRUE(present) << found.size() << " copies, sizes "
                         << (found.empty() ? std::string("-") : std::to_string(found[0].size()));
  }
  EXPECT_EQ(backups["/versions"].size(), 2u);
  std::string states = Select(1, "select ll_name, state from backups where node_name='NODE1' and ll_name='/versions'");
  EXPECT_NE(states.find("ACTIVE_VERSION"), std::string::npos) << states;
  EXPECT_NE(states.find("INACTIVE_VERSION"), std::string::npos) << states;

  // The same stream again: the file spaces exist, so they come in under new
  // names (the UTF-8 one keeps its tag), and nothing is a duplicate.
  log = Export(NodeStream(objects), 0, &done);
  EXPECT_NE(log.find("as file space /hom1"), std::string::npos) << log;
  EXPECT_EQ(Column(Select(1, "select filespace_name from filespaces where node_name='NODE1'"), "FILESPACE_NAME").size(),
            4u);

  // With merge file spaces the objects that are there already are skipped
  // as duplicates (32), and none is stored twice.
  log = Export(NodeStream(objects), 1, &done);
  EXPECT_NE(log.find("BQX0617I"), std::string::npos) << log;
  EXPECT_NE(log.find("backup files 0"), std::string::npos) << log;
  EXPECT_NE(log.find("BQX0656I"), std::string::npos) << log;
}

// Faults of object records, each in a stream where a good object of
// another file space comes first (committed before the fault) and a good
// object after it: a pair outside the record and data records that end
// before the object's size end the import with nothing of that object (or
// after it) stored; a missing data record is inserted with size 0 and the
// import goes on.
TEST_F(ImportObjectsSystem, FaultyObjectRecordsStoreNothingOfTheirObject) {
  ObjectFields before;
  before.fileSpace = "/first";
  before.ll = "/before";
  before.size = 2000;
  before.exportId = 301;
  ObjectFields after;
  after.ll = "/after";
  after.size = 100;
  after.exportId = 303;
  after.minutes = 9;
  enum Fault { kBadPair, kShortData, kNoData };
  struct Case {
    const char* name;
    Fault fault;
    bool completes;
    const char* message;
    bool faultyThere;
  };
  ObjectFields f;
  f.ll = "/faulty";
  f.size = 5000;
  f.exportId = 302;
  f.minutes = 5;
  auto bytesOf = [](const exstream::Stream& s) { return std::string(s.bytes().begin(), s.bytes().end()); };
  const Case cases[] = {
      {"a pair outside the record", kBadPair, false, "BQX0693E", false},
      {"data shorter than the size", kShortData, false, "BQX0693E", false},
      {"no data record", kNoData, true, "BQX0617I", true},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round under a node of its own.
    std::string node = "NODEF" + std::to_string(++round);
    ObjectFields b = before, a = after, x = f;
    b.node = a.node = node;
    exstream::Stream s;
    std::string password = "NODEPW9";
    XiEncryptPassword(node.c_str(), reinterpret_cast<unsigned char*>(password.data()),
                      static_cast<int>(password.size()), 0);
    s.Add(exstream::HeaderRecord(12, 3, "SRCS"))
        .Add(Record(exstream::kNode, 56)
                 .Text(4, Ebcdic(node))
                 .Text(8, Ebcdic("STANDARD"))
                 .Text(12, password)
                 .Text(16, Ebcdic("fault node"))
                 .U16(24, 2)
                 .U16(28, 1)
                 .U16(30, 1)
                 .U16(44, 1))
        .Add(exstream::FileSpaceRecord(node, "/first"))
        .Add(exstream::FileSpaceRecord(node, "/home"))
        .Add(exstream::BackupRecord(b))
        .AddData(Bytes(b.size, 1));
    x.node = node;
    if (c.fault == kBadPair)
      s.Add(exstream::BackupRecord(x).Pair(13, 0, 30000)).AddData(Bytes(5000, 3));
    else if (c.fault == kShortData)
      s.Add(exstream::BackupRecord(x)).AddData(Bytes(3000, 3));
    else
      s.Add(exstream::BackupRecord(x));
    s.Add(exstream::BackupRecord(a)).AddData(Bytes(a.size, 4));
    s.Add(exstream::TrailerRecord());
    std::string log = Export(bytesOf(s));
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
    EXPECT_EQ(log.find("BQX0617I") != std::string::npos, c.completes) << log;
    std::string rows = Select(1, "select ll_name from backups where node_name='" + node + "'");
    std::vector<std::string> names = Column(rows, "LL_NAME");
    auto has = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) != names.end(); };
    EXPECT_TRUE(has("/before")) << rows;
    EXPECT_EQ(has("/faulty"), c.faultyThere) << rows;
    EXPECT_EQ(has("/after"), c.completes) << rows;
  }
}

// T killed with SIGKILL while the objects arrive: after its restart every
// object that has rows retrieves byte for byte, T's volume audit finds no
// file that no inventory object names, and a second import with merge
// skips those (as duplicates) and completes the rest.
TEST_F(ImportObjectsSystem, AnImportKilledMidwayLeavesWholeObjectsAndMergesTheRest) {
  // Twenty-four file spaces of six objects, so that much is left after the
  // kill point on an idle machine too: each file space's objects commit
  // together when the next file space begins.
  exstream::Stream s;
  s.Add(exstream::HeaderRecord(12, 3, "SRCS")).Add(NodeRecord());
  for (int fs = 0; fs < 24; ++fs) s.Add(exstream::FileSpaceRecord("NODE1", "/fs" + std::to_string(fs)));
  std::map<std::string, std::string> expected;
  for (int fs = 0; fs < 24; ++fs)
    for (int i = 0; i < 6; ++i) {
      ObjectFields f;
      f.fileSpace = "/fs" + std::to_string(fs);
      f.ll = "/f" + std::to_string(fs) + "_" + std::to_string(i);
      f.size = 90000 + static_cast<uint64_t>(i) * 1000;
      f.exportId = 1000 + static_cast<uint64_t>(fs * 10 + i);
      f.minutes = fs * 10 + i;
      std::string data = Bytes(f.size, static_cast<unsigned>(f.exportId));
      expected[f.ll] = data;
      s.Add(exstream::BackupRecord(f)).AddData(data);
    }
  s.Add(exstream::TrailerRecord());
  const std::string stream(s.bytes().begin(), s.bytes().end());

  const std::string dir = group_.server(0).dir();
  std::remove((dir + "/objexport.done").c_str());
  WriteFileAtomically(dir + "/objexport.stream", stream);
  WriteFileAtomically(dir + "/objexport.req", group_.name(1) + " EXPADM 0\n");
  // T is stopped once its data reach a fourth FILE volume (about 3 MB of
  // the stream stored: the objects of the first file spaces committed).
  size_t from = group_.server(1).process()->out().size();
  bool midway = false;
  for (int tries = 0; tries < 12000 && !midway; ++tries) {
    midway = group_.server(1).process()->out().find("00000004.bfs is mounted", from) != std::string::npos;
    group_.server(0).process()->waitForOutput(std::string(1, '\x01'), 5);
    group_.server(1).process()->waitForOutput(std::string(1, '\x01'), 5);
  }
  ASSERT_TRUE(midway) << group_.server(1).output();
  group_.Kill(1);
  for (int tries = 0; tries < 12000 && ReadFile(dir + "/objexport.done").empty(); ++tries)
    group_.server(0).process()->waitForOutput(std::string(1, '\x01'), 5);
  ASSERT_TRUE(group_.Restart(1)) << group_.server(1).output();

  std::map<std::string, std::vector<std::string>> stored = RetrieveAll("backups", 11);
  size_t whole = 0;
  for (const auto& [name, copies] : stored) {
    SCOPED_TRACE(name);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0], expected[name]) << copies[0].size();
    ++whole;
  }
  EXPECT_GT(whole, 0u);
  EXPECT_LT(whole, expected.size());
  // Every file stored on T's volumes is one of those objects.
  Audited audited = AuditTarget();
  EXPECT_GT(audited.volumes, 0) << audited.log;
  EXPECT_EQ(audited.unknown, 0) << audited.log;
  // (A file across a volume's end is examined on both volumes.)
  EXPECT_GE(audited.examined, static_cast<int>(whole)) << audited.log;

  // Again with merge: the committed ones are duplicates, the rest come in.
  std::string log = Export(stream, 1);
  EXPECT_NE(log.find("BQX0617I"), std::string::npos) << log;
  EXPECT_NE(log.find("backup files " + std::to_string(expected.size() - whole) + ","), std::string::npos) << log;
  EXPECT_NE(log.find("backup files " + std::to_string(whole) + ","), std::string::npos) << log;
  stored = RetrieveAll("backups", 11);
  EXPECT_EQ(stored.size(), expected.size());
  for (const auto& [name, copies] : stored) {
    SCOPED_TRACE(name);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0], expected[name]);
  }
  audited = AuditTarget();
  EXPECT_EQ(audited.unknown, 0) << audited.log;
  EXPECT_GE(audited.examined, static_cast<int>(expected.size())) << audited.log;
}

// A peer group whose member arrives before its leader: the member waits
// for the leader and is resolved when it comes. A member whose leader never
// arrives is deleted, with its data, when the import's session ends (595).
TEST_F(ImportObjectsSystem, GroupMembersBeforeTheirLeaderAreResolvedOrDeletedAtTheEnd) {
  auto object = [](const std::string& ll, uint64_t id, uint64_t leader, uint32_t count, int minutes) {
    ObjectFields f;
    f.ll = ll;
    f.size = 700 + id;
    f.exportId = id;
    f.groupType = 2;
    f.leaderId = leader;
    f.groupCount = count;
    f.minutes = minutes;
    return f;
  };
  exstream::Stream s;
  s.Add(exstream::HeaderRecord(12, 3, "SRCS")).Add(NodeRecord()).Add(exstream::FileSpaceRecord("NODE1", "/home"));
  const ObjectFields member = object("/member", 402, 401, 0, 1), leader = object("/leader", 401, 401, 2, 2),
                     orphan = object("/orphan", 403, 499, 0, 3);
  for (const ObjectFields& f : {member, leader, orphan})
    s.Add(exstream::BackupRecord(f)).AddData(Bytes(f.size, static_cast<unsigned>(f.exportId)));
  s.Add(exstream::TrailerRecord());
  size_t from = group_.server(1).process()->out().size();
  std::string log = Export(std::string(s.bytes().begin(), s.bytes().end()));
  EXPECT_NE(log.find("backup files 3"), std::string::npos) << log;
  ASSERT_TRUE(group_.server(1).process()->waitForOutput("BQX0595I", 30000, from)) << group_.server(1).output();
  std::map<std::string, std::vector<std::string>> stored = RetrieveAll("backups", 11);
  ASSERT_EQ(stored["/member"].size(), 1u);
  EXPECT_EQ(stored["/member"][0], Bytes(member.size, 402));
  ASSERT_EQ(stored["/leader"].size(), 1u);
  EXPECT_EQ(stored["/leader"][0], Bytes(leader.size, 401));
  EXPECT_EQ(stored.count("/orphan"), 0u);
  std::string rows = Select(1, "select count(*) from backups where node_name='NODE1'");
  EXPECT_NE(rows.find(": 2"), std::string::npos) << rows;
}

}  // namespace
