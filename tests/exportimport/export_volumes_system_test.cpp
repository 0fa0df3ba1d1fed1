// A node's data carried between two servers on FILE volumes: NODE1's
// backup versions (a 0-byte file, one across data-record borders, two
// versions of one file, a file in a UTF-8 file space) and an archive copy
// are stored on the source S through the project's client node. A test
// client on S's administrative session takes NODE1's objects through the
// inventory export in retrieve order (XIQryObject); the test-side writer
// describes each of them as its stream record followed by its data (as
// NODE1 retrieves it from S), and S's export helper writes those records
// through the export stream onto FILE volumes of a device class in the
// test's directory. A fresh target T
// imports those volumes through the media carrier with the import driver;
// NODE1 then retrieves every object through T's node session byte for
// byte, and SELECT over T's FILESPACES, BACKUPS and ARCHIVES equals S's but
// for ids.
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
#include "identity/adm.h"
#include "inventory/im_xi.h"
#include "kernel/pk.h"
#include "kernel/proc.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/wildcard.h"
#include "policy/pm.h"
#include "session/sm.h"
#include "tests/session/admin_test_support.h"
#include "tests/support/export_stream_writer.h"
#include "tests/support/node_client.h"
#include "tests/support/process.h"
#include "tests/support/road_child.h"
#include "tests/support/server_group.h"
#include "tests/support/terminal_program.h"

namespace {

using exstream::Ebcdic;
using exstream::ObjectFields;
using exstream::Record;

constexpr uint8_t kXIArchive = 112;
constexpr uint8_t kXIBackup = 113;
constexpr uint8_t kXIPrepParms = 118;
constexpr uint8_t kXIPrepParmsResp = 119;
constexpr uint8_t kXIQryObject = 122;
constexpr uint8_t kXIQryObjectResp = 123;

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

uint64_t Eight(const std::string& b, size_t at) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// S's export helper. "vol-export" names the device class; "vol-export.stream"
// holds the stream's records as entries of an 8-byte bitfile id, a 4-byte
// length and the record. Each record goes onto the volumes as it is; an
// entry with a bitfile id other than 0 is followed by that bitfile's data
// read from the pool (XiExportObject). "vol-exported" gets the result and
// the volumes used, a line each.
void ExportToVolumes() {
  std::string devClass;
  std::ifstream("vol-export") >> devClass;
  std::string entries = ReadFile("vol-export.stream");
  std::remove("vol-export");
  XiParms* r = XiCreateRecord("EXPORT NODE", "EXPORT NODE");
  std::string answer;
  if (r == nullptr) {
    zoztest::TellFile("vol-exported", "create\n");
    return;
  }
  std::snprintf(r->devClass, sizeof(r->devClass), "%s", devClass.c_str());
  // The export runs as a process of the server, as the export command's does.
  if (procBeginProcess(r->processName, r, xiQuery, xiCancel, xiQueryCounts, &r->processNumber, nullptr, nullptr) !=
      0) {
    XiFreeRecord(r);
    zoztest::TellFile("vol-exported", "process\n");
    return;
  }
  int rc = XiOpenExportStream(r);
  std::string step = "open";
  for (size_t at = 0; rc == 0 && at + 12 <= entries.size();) {
    uint64_t bitfile = Eight(entries, at);
    uint32_t length = static_cast<uint32_t>(static_cast<unsigned char>(entries[at + 8]) << 24 |
                                   static_cast<unsigned char>(entries[at + 9]) << 16 |
                                   static_cast<unsigned char>(entries[at + 10]) << 8 |
                                   static_cast<unsigned char>(entries[at + 11]));
    at += 12;
    if (at + length > entries.size()) {
      rc = -100;
      break;
    }
    step = "write";
    rc = XiWriteExportData(r, reinterpret_cast<const unsigned char*>(entries.data() + at), length);
    at += length;
    if (rc == 0 && bitfile != 0) {
      step = "object " + std::to_string(bitfile);
      r->headerLength = 0;
      rc = XiExportObject(r, static_cast<uint32_t>(bitfile), static_cast<uint32_t>(bitfile >> 32));
    }
  }
  char** volumes = nullptr;
  int closed = XiCloseExportStream(r, &volumes);
  answer = std::to_string(rc) + " " + std::to_string(closed) + " " + step + "\n";
  for (char** v = volumes; v != nullptr && *v != nullptr; ++v) answer += std::string(*v) + "\n";
  if (volumes != nullptr) PK_FREE(volumes);
  procEndProcess(r->processNumber, rc == 0 && closed == 0);
  XiFreeRecord(r);
  zoztest::TellFile("vol-exported", answer);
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
                                     {"vol-export", ExportToVolumes, "ExportToVolumes"},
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
// The requester's verbs
// ---------------------------------------------------------------------------

zoztest::Bytes VerbWithTexts(uint8_t code, size_t fixed, const std::vector<std::pair<size_t, std::string>>& texts,
                             const std::vector<std::pair<size_t, uint32_t>>& fours = {},
                             const std::vector<std::pair<size_t, uint8_t>>& bytes = {}) {
  zoztest::Bytes head(fixed), data;
  for (const auto& [at, v] : fours) zoztest::PutFour(head, at, v);
  for (const auto& [at, v] : bytes) head[at] = v;
  for (const auto& [at, text] : texts) {
    zoztest::PutTwo(head, at, static_cast<uint32_t>(data.size()));
    zoztest::PutTwo(head, at + 2, static_cast<uint32_t>(text.size()));
    data.insert(data.end(), text.begin(), text.end());
  }
  zoztest::Bytes body(head.begin() + 4, head.end());
  body.insert(body.end(), data.begin(), data.end());
  return zoztest::ShortVerb(code, body);
}

std::string FsBlock(const std::string& names, const std::string& unicode) {
  zoztest::Bytes block(12);
  std::string texts = names + unicode;
  zoztest::PutTwo(block, 0, 12);
  zoztest::PutTwo(block, 2, static_cast<uint32_t>(names.size()));
  zoztest::PutTwo(block, 4, static_cast<uint32_t>(12 + names.size()));
  zoztest::PutTwo(block, 6, static_cast<uint32_t>(unicode.size()));
  zoztest::PutTwo(block, 8, static_cast<uint32_t>(12 + texts.size()));
  zoztest::PutTwo(block, 10, 0);
  return std::string(block.begin(), block.end()) + texts;
}

std::string TextOf(const zoztest::Verb& v, size_t at, size_t area) {
  size_t offset = zoztest::TwoAt(v.bytes, at), n = zoztest::TwoAt(v.bytes, at + 2);
  if (area + offset + n > v.bytes.size()) return "<outside>";
  return std::string(v.bytes.begin() + static_cast<long>(area + offset),
                     v.bytes.begin() + static_cast<long>(area + offset + n));
}
uint64_t EightAt(const zoztest::Verb& v, size_t at) {
  return (static_cast<uint64_t>(zoztest::FourAt(v.bytes, at)) << 32) | zoztest::FourAt(v.bytes, at + 4);
}

// One object as the inventory export describes it.
struct Described {
  bool archive = false;
  std::string fs, hl, ll, owner, description;
  uint64_t objId = 0, bitfileId = 0;
  bool active = false;
};

Described Decode(const zoztest::Verb& v) {
  Described d;
  if (v.code() == kXIBackup) {
    d.fs = TextOf(v, 8, 91);
    d.hl = TextOf(v, 13, 91);
    d.ll = TextOf(v, 17, 91);
    d.owner = TextOf(v, 29, 91);
    d.bitfileId = EightAt(v, 37);
    d.objId = EightAt(v, 45);
    d.active = true;
    for (int i = 0; i < 7; ++i) d.active = d.active && v.bytes[66 + i] == 0xFF;
  } else {
    d.archive = true;
    d.fs = TextOf(v, 8, 75);
    d.hl = TextOf(v, 13, 75);
    d.ll = TextOf(v, 17, 75);
    d.owner = TextOf(v, 29, 75);
    d.description = TextOf(v, 33, 75);
    d.bitfileId = EightAt(v, 41);
    d.objId = EightAt(v, 49);
  }
  return d;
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

class ExportVolumesSystem : public testing::Test {
 protected:
  void SetUp() override {
    group_.UseConfig(0, ChildConfig());
    group_.UseConfig(1, ChildConfig());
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
      const std::pair<std::string, std::string> commands[] = {
          {"define devclass fileclass devtype=file directory=" + pool + " maxcapacity=1M mountlimit=4", "BQX2203I"},
          {"define devclass expclass devtype=file directory=" + volumes_ + " maxcapacity=1M mountlimit=2",
           "BQX2203I"},
          {"define stgpool filepool fileclass maxscratch=50", "BQX2200I"},
          {"update copygroup standard standard standard standard type=backup destination=filepool", "BQX1532I"},
          {"update copygroup standard standard standard standard type=archive destination=filepool", "BQX1537I"},
          {"activate policyset standard standard", "BQX1519I"},
      };
      for (const auto& [command, expected] : commands)
        ASSERT_TRUE(group_.Type(i, command, expected)) << command << "\n" << group_.server(i).output();
    }
    ASSERT_TRUE(group_.Type(0, "register node NODE1 NODEPW9", "BQX2060I")) << group_.server(0).output();
    std::istringstream seeded(Ask(0, "seed-fs", "NODE1", "fs-seeded"));
    ASSERT_TRUE(seeded >> fsId_ >> uniFsId_ >> cgId_ >> archiveCgId_) << group_.server(0).output();
    ASSERT_GT(fsId_, 0);
    StoreObjects();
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
      group_.server(i).process()->waitForOutput(std::string(1, '\x01'), 20);
    }
    return "";
  }

  std::unique_ptr<zoztest::NodeClient> Node(int i) {
    auto client = std::make_unique<zoztest::NodeClient>();
    EXPECT_TRUE(client->Connect(group_.port(i)));
    zoztest::NodeSignOnOptions o;
    o.name = "NODE1";
    o.password = "NODEPW9";
    zoztest::NodeSignOn outcome;
    EXPECT_TRUE(client->SignOn(o, &outcome)) << outcome.result << "\n" << group_.server(i).output();
    return client;
  }

  void StoreObjects() {
    auto node = Node(0);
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
    zoztest::ArchInsFields copy;
    copy.fsId = static_cast<uint32_t>(fsId_);
    copy.mcId = PM_DEFAULT_MC_ID;
    copy.cgId = static_cast<uint32_t>(archiveCgId_ >= 0 ? archiveCgId_ : 0);
    copy.hl = "/arch";
    copy.ll = "/kept";
    copy.owner = "owner";
    copy.description = "kept copy";
    ASSERT_TRUE(node->BeginTxn());
    ASSERT_TRUE(node->Send(zoztest::ArchInsVerb(copy)));
    auto end = node->EndTxn(1);
    ASSERT_TRUE(end.has_value() && end->vote == 1) << group_.server(0).output();
    node->SignOff();
  }

  // NODE1's objects as S's inventory export describes them, in the order
  // they are sent.
  std::vector<Described> Describe() {
    std::vector<Described> out;
    zoztest::VerbClient admin;
    EXPECT_TRUE(admintest::SignOnAsAdmin(admin, group_.port(0), "EXPADM", "EXPPW123"));
    auto prep = [&](uint32_t listType, const std::string& pattern) {
      EXPECT_TRUE(admin.Send(VerbWithTexts(kXIPrepParms, 37, {{18, "EXPORT NODE"}, {22, ""}, {26, pattern}},
                                           {{4, 77}, {10, 1}, {14, listType}})));
      std::optional<zoztest::Verb> v = admin.Receive(60000);
      return v && v->code() == kXIPrepParmsResp && v->bytes.size() > 4 ? v->bytes[4] : -1;
    };
    EXPECT_EQ(prep(3, "NODE1"), 0) << group_.server(0).output();
    EXPECT_EQ(prep(4, FsBlock("*", "*")), 0) << group_.server(0).output();
    EXPECT_TRUE(admin.Send(VerbWithTexts(kXIQryObject, 12, {}, {{4, 1}})));
    for (;;) {
      std::optional<zoztest::Verb> v = admin.Receive(60000);
      if (!v) {
        ADD_FAILURE() << "no answer to XIQryObject\n" << group_.server(0).output();
        break;
      }
      if (v->code() == kXIQryObjectResp) {
        EXPECT_EQ(v->bytes.size() > 4 ? v->bytes[4] : -1, 0);
        break;
      }
      if (v->code() == kXIBackup || v->code() == kXIArchive) out.push_back(Decode(*v));
    }
    return out;
  }

  std::string Select(int i, const std::string& statement) {
    const std::string passwordFile = group_.server(i).dir() + "/expadm.pw";
    if (std::FILE* f = std::fopen(passwordFile.c_str(), "w")) {
      std::fputs("EXPPW123\n", f);
      std::fclose(f);
      chmod(passwordFile.c_str(), 0600);
    }
    zoztest::ProcOptions po;
    po.program = std::string(ZOZ_BINARY_DIR) + "/tests/support/zozadmin";
    po.timeoutMs = 60000;
    po.input = statement + "\n";
    zoztest::ProcResult r = zoztest::RunProgram(
        {"-port=" + std::to_string(group_.port(i)), "-id=EXPADM", "-passwordfile=" + passwordFile}, po);
    return std::to_string(r.status) + "\n" + r.out;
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

  zoztest::ServerGroup group_{std::vector<std::string>{"SRCV", "TGTV"}};
  std::string volumes_;
  int32_t fsId_ = -1, uniFsId_ = -1, cgId_ = -1, archiveCgId_ = -1;
  std::vector<std::string> stored_;
};

Record NodeRecord() {
  std::string password = "NODEPW9";
  XiEncryptPassword("NODE1", reinterpret_cast<unsigned char*>(password.data()), static_cast<int>(password.size()),
                    0);
  return Record(exstream::kNode, 56)
      .Text(4, Ebcdic("NODE1"))
      .Text(8, Ebcdic("STANDARD"))
      .Text(12, password)
      .Text(16, Ebcdic("node one"))
      .U16(24, 2)
      .U16(28, 1)
      .U16(30, 1)
      .U16(44, 1);
}

void PutEntry(std::string* out, uint64_t bitfile, const exstream::Bytes& record) {
  for (int i = 7; i >= 0; --i) out->push_back(static_cast<char>(bitfile >> (8 * i)));
  uint32_t n = static_cast<uint32_t>(record.size());
  for (int i = 3; i >= 0; --i) out->push_back(static_cast<char>(n >> (8 * i)));
  out->append(record.begin(), record.end());
}

TEST_F(ExportVolumesSystem, NodeExportedOntoFileVolumesRestoresByteForByteOnAFreshServer) {
  // The objects in retrieve order, with the size each was stored with.
  std::vector<Described> described = Describe();
  ASSERT_EQ(described.size(), std::size(kStored) + 1) << group_.server(0).output();
  std::map<uint64_t, size_t> order;  // object id -> index in kStored
  {
    // Object ids grow in the order the versions were stored.
    std::vector<uint64_t> backups;
    for (const Described& d : described)
      if (!d.archive) backups.push_back(d.objId);
    std::sort(backups.begin(), backups.end());
    for (size_t i = 0; i < backups.size(); ++i) order[backups[i]] = i;
  }

  // Each object's data as NODE1 retrieves it from S.
  std::map<uint64_t, std::string> data;
  {
    auto node = Node(0);
    for (const Described& d : described) {
      if (d.archive || d.bitfileId == 0) continue;
      zoztest::EndTxnAnswer end;
      std::string bytes;
      for (const auto& o : node->Retrieve(zoztest::ObjRtrvVerb(11, {{d.objId}}, false), &end))
        bytes.append(o.data.begin(), o.data.end());
      data[d.objId] = bytes;
    }
  }

  std::string entries;
  PutEntry(&entries, 0, exstream::HeaderRecord(12, 3, "SRCV").Build());
  PutEntry(&entries, 0, NodeRecord().Build());
  PutEntry(&entries, 0, exstream::FileSpaceRecord("NODE1", "/fs").Build());
  PutEntry(&entries, 0, exstream::FileSpaceRecord("NODE1", kUtf8Fs + kTag, "EXT4", 12, kUnicodeCodePage).Build());
  int minute = 0;
  for (const Described& d : described) {
    ObjectFields f;
    // A UTF-8 name goes into the stream with its tag.
    f.fileSpace = d.fs;
    bool ascii = std::all_of(d.fs.begin(), d.fs.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii && (d.fs.size() < kTag.size() || d.fs.compare(d.fs.size() - kTag.size(), kTag.size(), kTag) != 0))
      f.fileSpace += kTag;
    f.hl = d.hl;
    f.ll = d.ll;
    f.owner = d.owner;
    f.exportId = d.objId;
    f.minutes = minute++;
    if (d.archive) {
      f.description = d.description;
      PutEntry(&entries, 0, exstream::ArchiveRecord(f).Build());
      continue;
    }
    ASSERT_EQ(order.count(d.objId), 1u);
    f.size = kStored[order[d.objId]].size;
    f.active = d.active;
    EXPECT_EQ(d.bitfileId != 0, f.size != 0) << d.ll;
    // The object's data follows from S's pool, read by XiExportObject.
    PutEntry(&entries, d.bitfileId, exstream::BackupRecord(f).Build());
    EXPECT_EQ(data[d.objId].size(), f.size) << d.ll;
  }
  PutEntry(&entries, 0, exstream::TrailerRecord().Build());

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

  // NODE1 retrieves every backup version through T's node session.
  std::vector<std::string> rows = Rows(1, "backups", {"ll_name", "object_id"});
  ASSERT_EQ(rows.size(), std::size(kStored)) << group_.server(1).output();
  std::string out = Select(1, "select ll_name, object_id from backups where node_name='NODE1'");
  std::vector<std::string> names = Column(out, "LL_NAME"), ids = Column(out, "OBJECT_ID");
  ASSERT_EQ(names.size(), ids.size());
  std::vector<std::string> retrieved, expected(stored_.begin(), stored_.end());
  auto node = Node(1);
  for (size_t i = 0; i < ids.size(); ++i) {
    zoztest::EndTxnAnswer end;
    std::vector<zoztest::RetrievedObject> got =
        node->Retrieve(zoztest::ObjRtrvVerb(11, {{std::stoull(ids[i])}}, false), &end);
    std::string data;
    for (const auto& o : got) data.append(o.data.begin(), o.data.end());
    retrieved.push_back(data);
  }
  std::sort(retrieved.begin(), retrieved.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(retrieved.size(), expected.size());
  for (size_t i = 0; i < retrieved.size() && i < expected.size(); ++i)
    EXPECT_TRUE(retrieved[i] == expected[i]) << "sizes " << retrieved[i].size() << " " << expected[i].size();

  // The catalogue of T equals S's but for ids.
  EXPECT_EQ(Rows(1, "filespaces", {"filespace_name", "filespace_type"}),
            Rows(0, "filespaces", {"filespace_name", "filespace_type"}));
  const std::vector<std::string> backupColumns = {"filespace_name", "hl_name", "ll_name", "state", "owner"};
  EXPECT_EQ(Rows(1, "backups", backupColumns), Rows(0, "backups", backupColumns));
  const std::vector<std::string> archiveColumns = {"filespace_name", "hl_name", "ll_name", "description", "owner"};
  EXPECT_EQ(Rows(1, "archives", archiveColumns), Rows(0, "archives", archiveColumns));
}

}  // namespace
