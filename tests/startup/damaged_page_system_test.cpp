// Damaged database pages, tried as a crash tester would: the built program in
// the server role formats its database, registers nodes (so the Nodes table
// has a root above its leaves) and is stopped with SIGTERM (a checkpoint, so
// restart recovery writes nothing over the pages); then 64 bytes of one page
// of db.dsm are flipped and the server is started again. Each damaged page
// gives its answer: a table page read fails the command that read it with
// message 7870 (page and volume) while the server and a signed-on session go
// on; a page the start-up needs stops it with message 7871 in plain words,
// never an assertion or a TABLE ERROR.
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "contract/adm.h"
#include "kernel/out.h"
#include "contract/sm.h"
#include "tests/session/admin_test_support.h"
#include "tests/session/signon_test_support.h"
#include "tests/support/process.h"
#include "tests/support/server_role.h"
#include "tests/support/verb_client.h"

namespace {

using zoztest::Flat;
using zoztest::ServerRole;

constexpr const char* kAdmin = "BOSS";
constexpr const char* kPassword = "SECRETPW";
constexpr int kPage = 4096;
constexpr int kNodes = 120;

bool Has(const std::string& output, const char* id) { return Flat(output).find(id) != std::string::npos; }

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
}

// The page header of the database's pages: type at byte 9, object name from
// byte 10; a node's level at byte 60.
int PageType(const std::string& volume, size_t page) { return static_cast<unsigned char>(volume[page * kPage + 9]); }
std::string ObjName(const std::string& volume, size_t page) { return std::string(volume.c_str() + page * kPage + 10); }
int Level(const std::string& volume, size_t page) { return static_cast<unsigned char>(volume[page * kPage + 60]); }

// The physical page of the volume whose type and name are given (-1: none).
int64_t FindPage(const std::string& volume, int type, const std::string& name) {
  for (size_t p = 256; (p + 1) * kPage <= volume.size(); ++p)
    if (PageType(volume, p) == type && ObjName(volume, p) == name) return static_cast<int64_t>(p);
  return -1;
}

// The page offset and length of the bytes (key and data) of the first row
// of a node page: its directory entry holds the record header's place and
// the key's length, the header the data's length; places count bytes, or
// words of 4 in a node of the word format.
std::pair<int, int> FirstRowBytes(const std::string& volume, size_t page) {
  const unsigned char* n = reinterpret_cast<const unsigned char*>(volume.data()) + page * kPage;
  auto get16 = [n](int at) { return static_cast<int>(static_cast<int16_t>(n[at] | n[at + 1] << 8)); };
  int unit = (n[66] & 0x80) != 0 ? 4 : 1;
  int entry = 68 + 4 * get16(64);
  int hdr = get16(entry), keyLen = get16(entry + 2);
  int dataLen = get16(68 + hdr * unit);
  int units = unit == 4 ? (keyLen + 3) / 4 + (dataLen + 3) / 4 : keyLen + dataLen;
  return {68 + (hdr - units) * unit, keyLen + dataLen};
}

class DamagedPageSystem : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new zoztest::TempDir();
    ServerRole server(dir_->path());
    ASSERT_TRUE(server.Start()) << server.output();
    ASSERT_TRUE(Type(server, std::string("register admin ") + kAdmin + " " + kPassword, "BQX2068I"));
    ASSERT_TRUE(Type(server, std::string("grant authority ") + kAdmin + " classes=system", "BQX2076I"));
    for (int i = 0; i < kNodes; ++i)
      ASSERT_TRUE(Type(server, "register node node" + std::to_string(i) + " pw" + std::to_string(i) +
                                   " contact=\"The contact text of a node, long enough to fill pages\"",
                       "BQX2060I"))
          << server.output();
    zoztest::ProcResult r = server.Terminate();
    ASSERT_EQ(r.status, 0) << server.output();
    for (const char* name : {"db.dsm", "log.dsm", "zozuzar.dsk"}) saved_.push_back(ReadFile(dir_->file(name)));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
    saved_.clear();
  }

  // The saved database back in place, with 64 bytes at `offset` of physical
  // page `page` of db.dsm flipped.
  void Damage(int64_t page, int offset, int length = 64) {
    ASSERT_FALSE(saved_.empty());
    std::string db = saved_[0];
    ASSERT_GE(page, 0);
    for (int i = 0; i < length; ++i) db[static_cast<size_t>(page) * kPage + static_cast<size_t>(offset + i)] ^= 0xFF;
    WriteFile(dir_->file("db.dsm"), db);
    WriteFile(dir_->file("log.dsm"), saved_[1]);
    WriteFile(dir_->file("zozuzar.dsk"), saved_[2]);
  }

  // The server started on the damaged volumes, which must not come up
  // within 30 seconds: what it wrote, the signal that ended it in *signal.
  std::string StartThatFails(int* signal) {
    ServerRole server(dir_->path());
    zoztest::ServerRoleConfig config;
    config.startTimeoutMs = 30000;
    EXPECT_FALSE(server.Start(config)) << server.output();
    zoztest::ProcResult r = server.process() != nullptr ? server.process()->wait(30000) : zoztest::ProcResult{};
    *signal = r.signal;
    return server.output();
  }
  // The saved database, log and disk file back in place as they are.
  void RestoreSaved() {
    WriteFile(dir_->file("db.dsm"), saved_.at(0));
    WriteFile(dir_->file("log.dsm"), saved_.at(1));
    WriteFile(dir_->file("zozuzar.dsk"), saved_.at(2));
  }
  // Thirty nodes registered on `server`'s console.
  static void RegisterLateNodes(ServerRole& server) {
    for (int i = 0; i < 30; ++i)
      ASSERT_TRUE(Type(server, "register node late" + std::to_string(i) + " pw" + std::to_string(i), "BQX2060I"))
          << server.output();
  }
  // 64 bytes flipped in every leaf of the Nodes table in db.dsm (at least
  // one leaf).
  void DamageNodesLeaves() {
    std::string db = ReadFile(dir_->file("db.dsm"));
    int leaves = 0;
    for (size_t p = 256; (p + 1) * kPage <= db.size(); ++p) {
      if (PageType(db, p) != 8 || ObjName(db, p) != "Nodes") continue;
      for (int i = 0; i < 64; ++i) db[p * kPage + static_cast<size_t>(40 + i)] ^= 0xFF;
      ++leaves;
    }
    ASSERT_GT(leaves, 0);
    WriteFile(dir_->file("db.dsm"), db);
  }

  static bool Type(ServerRole& server, const std::string& command, const std::string& expected) {
    return zoztest::TypeAndWait(server, command, expected, 30000);
  }

  // Identify, SignOn as an administrative session and the password
  // exchange.
  static void SignOn(ServerRole& server, zoztest::VerbClient& client) {
    ASSERT_TRUE(client.Connect(server.port()));
    ASSERT_TRUE(client.Send(zoztest::IdentifyVerb()));
    std::optional<zoztest::Verb> identified = client.Receive();
    ASSERT_TRUE(identified.has_value() && identified->code() == 0x1Eu) << server.output();
    zoztest::SignOnFields fields;
    fields.sessType = SM_SESS_ADMIN;
    fields.clientKind = SM_CLIENT_ADMIN;
    fields.level = 103;
    fields.name = kAdmin;
    ASSERT_TRUE(client.Send(zoztest::SignOnVerb(fields)));
    std::optional<zoztest::Verb> answer = client.Receive();
    ASSERT_TRUE(answer && answer->code() == 0x1Cu && answer->bytes.size() > 15) << server.output();
    ASSERT_EQ(answer->bytes[8], 0) << "sign-on refused\n" << server.output();
    if (answer->bytes[15] != 0) {
      ASSERT_TRUE(signontest::ClientProve(client, kPassword, zoztest::Pattern(8, 5))) << server.output();
      ASSERT_TRUE(client.Receive().has_value()) << server.output();
    }
  }

  // A command over the session: its return code and text.
  static int Run(zoztest::VerbClient& client, const std::string& command, std::string* text) {
    if (!client.Send(admintest::AdmCmdVerb(command))) return -1;
    admintest::CommandOutput out = admintest::Collect(client);
    *text = out.Text();
    return out.ended ? out.rc : -1;
  }

  static zoztest::TempDir* dir_;
  static std::vector<std::string> saved_;
};

zoztest::TempDir* DamagedPageSystem::dir_ = nullptr;
std::vector<std::string> DamagedPageSystem::saved_;

// Pages of the Nodes table: the command that reads the damaged page fails
// with 7870, the server goes on, and the signed-on session runs the next
// command.
TEST_F(DamagedPageSystem, ADamagedTablePageFailsTheCommandThatReadsItAndTheServerGoesOn) {
  const std::string& volume = saved_.at(0);
  int64_t root = FindPage(volume, 10, "Nodes");
  int64_t leaf = FindPage(volume, 8, "Nodes");
  ASSERT_GE(root, 0);
  ASSERT_GE(leaf, 0) << "the Nodes table has no leaf below its root";
  ASSERT_GT(Level(volume, static_cast<size_t>(root)), 0);
  struct Case {
    const char* what;
    int64_t page;
    int offset;
  } cases[] = {
      {"root page header", root, 40},
      {"root page entries", root, 68},
      {"leaf page header", leaf, 40},
      {"leaf page key directory", leaf, 68},
      // The bytes of rows themselves, whose places and lengths are sound.
      {"leaf page row bytes", leaf, -1},
      {"root page row bytes", root, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.offset < 0) {
      std::pair<int, int> row = FirstRowBytes(volume, static_cast<size_t>(c.page));
      ASSERT_GT(row.second, 0);
      Damage(c.page, row.first, std::min(row.second, 64));
    } else {
      Damage(c.page, c.offset);
    }
    ServerRole server(dir_->path());
    ASSERT_TRUE(server.Start()) << server.output();
    zoztest::VerbClient client;
    SignOn(server, client);
    if (HasFatalFailure()) return;
    std::string text;
    int rc = Run(client, "select node_name from nodes", &text);
    EXPECT_NE(rc, 0) << text;
    std::string out = server.Console(200);
    EXPECT_TRUE(Has(out, "BQX7870E")) << out << text;
    EXPECT_TRUE(Has(out, "db.dsm")) << out;
    for (const char* never : {"TABLE ERROR", "BQX9999S", "assertion"}) EXPECT_FALSE(Has(out + text, never)) << out;
    // The session and the server go on.
    EXPECT_EQ(Run(client, "query status", &text), 0) << text << server.output();
    ASSERT_TRUE(Type(server, "query option", "BQX")) << server.output();
    client.Send(zoztest::ShortVerb(0x14));  // SignOff
    zoztest::ProcResult r = server.Halt();
    EXPECT_EQ(r.status, 0) << server.output();
    EXPECT_FALSE(r.signal == SIGABRT) << server.output();
  }
}

// Pages the start-up reads: the object directory's root and the space map.
// The start stops with 7871 naming the page and the volume, in plain words.
TEST_F(DamagedPageSystem, ADamagedPageTheStartUpNeedsStopsItWithAPlainMessage) {
  const std::string& volume = saved_.at(0);
  int64_t directory = FindPage(volume, 10, "$Object_Directory$");
  int64_t spaceMap = FindPage(volume, 1, "Db_Space_Map_Page");
  ASSERT_GE(directory, 0);
  ASSERT_GE(spaceMap, 0);
  struct Case {
    const char* what;
    int64_t page;
    int offset;
  } cases[] = {
      {"object directory root", directory, 40},
      {"space map header", spaceMap, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Damage(c.page, c.offset);
    int signal = 0;
    const std::string out = StartThatFails(&signal);
    EXPECT_TRUE(Has(out, "BQX7871E The server cannot start: database page")) << out;
    EXPECT_TRUE(Has(out, "db.dsm is damaged")) << out;
    // The plain message is the whole explanation: no technical diagnostic
    // of the start-up steps that it ended follows it.
    for (const char* never : {"TABLE ERROR", "BQX9999S", "assertion", "from lvmInit", "from dbInit"}) {
      EXPECT_FALSE(Has(out, never)) << never << "\n" << out;
    }
    EXPECT_NE(signal, SIGABRT) << out;
  }
}

// The row of a table that the start-up reads, its bytes damaged: the start
// stops and says which page of which volume is damaged, never "not found".
TEST_F(DamagedPageSystem, DamagedRowBytesOfATableTheStartUpReadsNameThePageAndTheVolume) {
  const std::string& volume = saved_.at(0);
  int64_t attributes = FindPage(volume, 10, "Administrative.Attributes");
  ASSERT_GE(attributes, 0);
  ASSERT_EQ(Level(volume, static_cast<size_t>(attributes)), 0);
  std::pair<int, int> row = FirstRowBytes(volume, static_cast<size_t>(attributes));
  ASSERT_GT(row.second, 0);
  Damage(attributes, row.first, std::min(row.second, 64));
  int signal = 0;
  const std::string out = StartThatFails(&signal);
  EXPECT_TRUE(Has(out, "BQX7871E The server cannot start: database page")) << out;
  EXPECT_TRUE(Has(out, "BQX7870E")) << out;
  EXPECT_TRUE(Has(out, "db.dsm is damaged")) << out;
  for (const char* never : {"TABLE ERROR", "BQX9999S", "assertion", "Error 2 fetch"}) {
    EXPECT_FALSE(Has(out, never)) << never << "\n" << out;
  }
  EXPECT_NE(signal, SIGABRT) << out;
}

// A page that restart recovery must redo, damaged on the volume after the
// server was killed: the start stops with 7871 naming it, never by applying
// the log to a damaged page.
TEST_F(DamagedPageSystem, APageToRedoThatIsDamagedStopsTheStartWithAPlainMessage) {
  RestoreSaved();
  {
    ServerRole server(dir_->path());
    ASSERT_TRUE(server.Start()) << server.output();
    // Rows inserted into the leaves after the last checkpoint.
    ASSERT_NO_FATAL_FAILURE(RegisterLateNodes(server));
    server.Kill();
  }
  // Every leaf of the Nodes table, the ones the inserts changed among them.
  ASSERT_NO_FATAL_FAILURE(DamageNodesLeaves());

  int signal = 0;
  const std::string out = StartThatFails(&signal);
  EXPECT_TRUE(Has(out, "BQX7871E")) << out;
  for (const char* never : {"TABLE ERROR", "BQX9999S", "assertion", "from dbInit"}) {
    EXPECT_FALSE(Has(out, never)) << never << "\n" << out;
  }
  EXPECT_NE(signal, SIGABRT) << out;
}

// DUMPDB saves what a damaged database still holds: with a page that the
// start's recovery must redo damaged (the case above), the dump starts
// anyway, skips the damaged pages with their messages and dumps the rest; a
// database loaded from that dump starts.
TEST_F(DamagedPageSystem, DumpdbSkipsAPageTheRecoveryNeedsAndItsDumpLoads) {
  RestoreSaved();
  zoztest::TempDir dumps;
  {
    ServerRole server(dir_->path());
    ASSERT_TRUE(server.Start()) << server.output();
    ASSERT_TRUE(Type(server, "define devclass salvcls devtype=file maxcapacity=16M directory=" + dumps.path(),
                     "BQX2203I"))
        << server.output();
    ASSERT_NO_FATAL_FAILURE(RegisterLateNodes(server));
    server.Kill();
  }
  ASSERT_NO_FATAL_FAILURE(DamageNodesLeaves());

  zoztest::ProcOptions options;
  options.dir = dir_->path();
  options.setEnv["ZOZUZAR_DIR"] = dir_->path();
  options.unsetEnv.push_back("ZOZUZAR_CONFIG");
  options.timeoutMs = 120000;
  zoztest::ProcResult r = zoztest::RunProgram({"dumpdb", "devclass=SALVCLS"}, options);
  std::string out = Flat(r.out + r.err);
  ASSERT_EQ(r.status, 0) << out;
  EXPECT_TRUE(Has(out, "BQX71c1W")) << out;  // recovery left the page out
  EXPECT_TRUE(Has(out, "BQX4011W DUMPDB: Database page")) << out;
  EXPECT_TRUE(Has(out, "damaged pages skipped")) << out;
  EXPECT_FALSE(Has(out, "BQX4034I DUMPDB: 0 damaged pages skipped")) << out;
  EXPECT_TRUE(Has(out, "BQX4001I")) << out;
  for (const char* never : {"BQX7871E", "TABLE ERROR", "BQX9999S", "assertion"}) EXPECT_FALSE(Has(out, never)) << out;
  std::vector<std::string> written;
  for (const auto& e : std::filesystem::directory_iterator(dumps.path())) written.push_back(e.path().string());
  ASSERT_EQ(written.size(), 1u);

  // A fresh database in a directory of its own, loaded from the dump.
  zoztest::TempDir target;
  for (const char* name : {"kvoameng.txt", "kvoen_us.txt", "kvosta.opt", "devcnfg.out"})
    if (std::filesystem::exists(dir_->file(name))) std::filesystem::copy_file(dir_->file(name), target.file(name));
  for (const char* name : {"log1.dsm", "db1.dsm"}) {
    target.write(name, "");
    std::filesystem::resize_file(target.file(name), static_cast<uintmax_t>(17) << 20);
  }
  options.dir = target.path();
  options.setEnv["ZOZUZAR_DIR"] = target.path();
  r = zoztest::RunProgram({"loadformat", "1", "log1.dsm", "1", "db1.dsm"}, options);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = zoztest::RunProgram({"loaddb", "devclass=SALVCLS", "volumenames=" + written[0]}, options);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "BQX4004I")) << r.out;
  ServerRole loaded(target.path());
  ASSERT_TRUE(loaded.Start()) << loaded.output();
  EXPECT_TRUE(Type(loaded, "query status", "BQX")) << loaded.output();
  EXPECT_EQ(loaded.Halt().status, 0) << loaded.output();
}

}  // namespace
