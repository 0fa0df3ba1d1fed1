// DUMPDB, UNLOADDB and LOADDB of the built program in the server role on a
// FILE device class: the server defines nodes and the class, halts; the dump
// and the unload write their FILE volumes; LOADFORMAT and LOADDB make a
// fresh database of each in a directory of its own, and the server started
// there knows every node. A dump spread over several volumes loads from all
// of them; a load that is not given all of them, or not in order, or that
// failed half-way leaves a database that does not start, and LOADDB run
// again completes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/server_role.h"

namespace {

using zoztest::Flat;
using zoztest::ServerRole;

// Enough rows for a dump of more than 250 KB: three volumes of the
// smallest capacity a FILE class takes (100 KB).
constexpr int kNodes = 300;
const std::string kContact(200, 'c');

bool Has(const std::string& output, const char* id) { return Flat(output).find(id) != std::string::npos; }

bool Type(ServerRole& server, const std::string& command, const std::string& expected) {
  return zoztest::TypeAndWait(server, command, expected, 30000);
}

zoztest::ProcOptions Options(const std::string& dir) {
  zoztest::ProcOptions options;
  options.dir = dir;
  options.setEnv["ZOZUZAR_DIR"] = dir;
  options.unsetEnv.push_back("ZOZUZAR_CONFIG");
  options.timeoutMs = 120000;
  return options;
}

std::vector<std::string> Volumes(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().string());
  return names;
}

// The volumes of a dump in `dir` in the order of the sequence numbers their
// headers carry (the first 4 bytes, in the writer's order).
std::vector<std::string> InSequence(const std::string& dir) {
  std::vector<std::pair<int32_t, std::string>> numbered;
  for (const std::string& v : Volumes(dir)) {
    int32_t seq = -1;
    std::ifstream(v, std::ios::binary).read(reinterpret_cast<char*>(&seq), sizeof seq);
    numbered.emplace_back(seq, v);
  }
  std::sort(numbered.begin(), numbered.end());
  std::vector<std::string> names;
  for (const auto& [seq, name] : numbered) names.push_back(name);
  return names;
}

std::string Joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& n : names) text += (text.empty() ? "" : ",") + n;
  return text;
}

class DumpLoadSystem : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    source_ = new zoztest::TempDir();
    volumes_ = new zoztest::TempDir();
    ServerRole server(source_->path());
    zoztest::ServerRoleConfig config;
    config.extraOptions = "VOLUMEHISTORY volhist.out\n";
    ASSERT_TRUE(server.Start(config)) << server.output();
    for (int i = 0; i < kNodes; ++i)
      ASSERT_TRUE(Type(server,
                       "register node dnode" + std::to_string(i) + " pw" + std::to_string(i) +
                           " contact=\"" + kContact + "\"",
                       "BQX2060I"))
          << server.output();
    ASSERT_TRUE(Type(server, "define devclass DUMPCLS devtype=file maxcapacity=8M directory=" + volumes_->path(),
                     "BQX2203I"))
        << server.output();
    ASSERT_EQ(server.Halt().status, 0) << server.output();
    config_ = new zoztest::ServerRoleConfig(config);
  }
  static void TearDownTestSuite() {
    delete source_;
    delete volumes_;
    delete config_;
    source_ = volumes_ = nullptr;
    config_ = nullptr;
  }

  // A directory with the source's options and device configuration and a
  // freshly load-formatted database.
  static void PrepareTarget(const zoztest::TempDir& dir) {
    for (const char* name : {"kvoameng.txt", "kvoen_us.txt", "kvosta.opt", "devcnfg.out"})
      std::filesystem::copy_file(source_->file(name), dir.file(name));
    for (const char* name : {"log1.dsm", "db1.dsm"}) {
      dir.write(name, "");
      std::filesystem::resize_file(dir.file(name), static_cast<uintmax_t>(17) << 20);
    }
    zoztest::ProcResult r = zoztest::RunProgram({"loadformat", "1", "log1.dsm", "1", "db1.dsm"}, Options(dir.path()));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  static void ExpectNodes(const zoztest::TempDir& dir) {
    ServerRole server(dir.path());
    ASSERT_TRUE(server.Start()) << server.output();
    // The loaded catalogue names the volumes of the server that was dumped:
    // the start holds the work that deletes or rewrites volumes.
    EXPECT_TRUE(Has(server.output(), "BQX717dW")) << server.output();
    EXPECT_TRUE(Type(server, "expire inventory", "BQX717eW")) << server.output();
    EXPECT_TRUE(Type(server, "query node dnode" + std::to_string(kNodes - 1), "DNODE" + std::to_string(kNodes - 1)))
        << server.output();
    EXPECT_TRUE(Type(server, "query node dnode0", "DNODE0")) << server.output();
    EXPECT_EQ(server.Halt().status, 0) << server.output();
  }

  static inline zoztest::TempDir* source_ = nullptr;
  static inline zoztest::TempDir* volumes_ = nullptr;
  static inline zoztest::ServerRoleConfig* config_ = nullptr;
};

TEST_F(DumpLoadSystem, DumpAndUnloadToAFileClassLoadIntoFreshDatabases) {
  const std::vector<std::vector<std::string>> modes = {
      {"dumpdb", "devclass=DUMPCLS"}, {"unloaddb", "devclass=DUMPCLS", "consistent=no"}, {"unloaddb", "dev=DUMPCLS"}};
  for (const std::vector<std::string>& args : modes) {
    const std::string mode = args[0] + (args.size() > 2 ? " " + args[2] : "");
    const bool consistent = args.size() == 2 && args[0] == "unloaddb";
    for (const std::string& v : Volumes(volumes_->path())) std::filesystem::remove(v);
    zoztest::ProcResult r = zoztest::RunProgram(args, Options(source_->path()));
    ASSERT_EQ(r.status, 0) << mode << "\n" << r.out << r.err;
    EXPECT_TRUE(Has(r.out, consistent ? "BQX4026I" : "BQX4001I")) << r.out;
    std::vector<std::string> written = Volumes(volumes_->path());
    ASSERT_EQ(written.size(), 1u) << mode;
    // The consistent unload records its volume in the volume history.
    if (consistent) {
      EXPECT_TRUE(Has(source_->read("volhist.out"), "DBDUMP")) << source_->read("volhist.out");
    }

    zoztest::TempDir target;
    PrepareTarget(target);
    if (HasFatalFailure()) return;
    r = zoztest::RunProgram({"loaddb", "devclass=DUMPCLS", "volumenames=" + written[0]}, Options(target.path()));
    ASSERT_EQ(r.status, 0) << mode << "\n" << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "BQX4004I")) << r.out;
    EXPECT_TRUE(Has(r.out, consistent ? "BQX4404I" : "BQX4405W")) << r.out;
    ExpectNodes(target);
  }
}

// The dump on 1, 2 and 3 volumes of classes whose capacity the size of the
// dump decides; LOADDB given every volume in order loads it whole. Given
// only the first, or the volumes out of order (the README once named one
// volume), it stops with a numbered message and the database does not start
// until a load completes.
TEST_F(DumpLoadSystem, ADumpOnSeveralVolumesLoadsFromAllOfThem) {
  for (const std::string& v : Volumes(volumes_->path())) std::filesystem::remove(v);
  zoztest::ProcResult r = zoztest::RunProgram({"dumpdb", "devclass=DUMPCLS"}, Options(source_->path()));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_EQ(Volumes(volumes_->path()).size(), 1u);
  const uintmax_t size = std::filesystem::file_size(Volumes(volumes_->path())[0]);
  ASSERT_GT(size, 250u * 1024) << "the dump must fill three volumes of 100 KB";
  std::filesystem::remove(Volumes(volumes_->path())[0]);

  // Classes of n volumes: the capacity a little more than the nth part.
  struct Case {
    const char* devClass;
    size_t volumes;
  };
  const Case cases[] = {{"DUMPCLS", 1}, {"DUMPTWO", 2}, {"DUMPTHREE", 3}};
  std::vector<std::unique_ptr<zoztest::TempDir>> dirs;
  {
    ServerRole server(source_->path());
    ASSERT_TRUE(server.Start(*config_)) << server.output();
    for (const Case& c : cases) {
      if (c.volumes == 1) continue;
      const uintmax_t kb = std::max<uintmax_t>(100, size / (c.volumes - 1) / 1024 * 9 / 10);
      dirs.push_back(std::make_unique<zoztest::TempDir>());
      ASSERT_TRUE(Type(server,
                       std::string("define devclass ") + c.devClass + " devtype=file maxcapacity=" +
                           std::to_string(kb) + "K directory=" + dirs.back()->path(),
                       "BQX2203I"))
          << server.output();
    }
    ASSERT_EQ(server.Halt().status, 0) << server.output();
  }
  size_t next = 0;
  for (const Case& c : cases) {
    const std::string where = c.volumes == 1 ? volumes_->path() : dirs[next++]->path();
    for (const std::string& v : Volumes(where)) std::filesystem::remove(v);
    r = zoztest::RunProgram({"dumpdb", std::string("devclass=") + c.devClass}, Options(source_->path()));
    ASSERT_EQ(r.status, 0) << c.devClass << "\n" << r.out << r.err;
    const std::vector<std::string> written = InSequence(where);
    ASSERT_EQ(written.size(), c.volumes) << c.devClass << "\n" << r.out;
    EXPECT_EQ(zoztest::Occurrences(r.out, "BQX1360I"), static_cast<int>(c.volumes)) << r.out;

    zoztest::TempDir target;
    PrepareTarget(target);
    if (HasFatalFailure()) return;
    if (c.volumes > 1) {
      // Not every volume, then the volumes out of order: refused, the
      // database marked as not loaded.
      std::vector<std::string> reversed(written.rbegin(), written.rend());
      const std::pair<std::string, const char*> wrong[] = {{written[0], "BQX71afE"}, {Joined(reversed), "BQX1368E"}};
      for (const auto& [names, id] : wrong) {
        r = zoztest::RunProgram({"loaddb", std::string("devclass=") + c.devClass, "volumenames=" + names},
                                Options(target.path()));
        EXPECT_NE(r.status, 0) << c.devClass << " " << names << "\n" << r.out << r.err;
        EXPECT_FALSE(Has(r.out, "BQX4004I")) << r.out;
        EXPECT_TRUE(Has(r.out, id)) << c.devClass << " " << id << "\n" << r.out;
        ServerRole refused(target.path());
        zoztest::ServerRoleConfig config;
        config.startTimeoutMs = 20000;
        EXPECT_FALSE(refused.Start(config)) << names;
        refused.Kill();
        EXPECT_TRUE(Has(refused.output(), "BQX0980E")) << names << "\n" << refused.output();
        std::filesystem::copy_file(source_->file("devcnfg.out"), target.file("devcnfg.out"),
                                   std::filesystem::copy_options::overwrite_existing);
      }
    }
    r = zoztest::RunProgram({"loaddb", std::string("devclass=") + c.devClass, "volumenames=" + Joined(written)},
                            Options(target.path()));
    ASSERT_EQ(r.status, 0) << c.devClass << "\n" << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "BQX4004I")) << r.out;
    EXPECT_EQ(zoztest::Occurrences(r.out, "BQX1363I"), static_cast<int>(c.volumes)) << r.out;
    ExpectNodes(target);
  }
}

TEST_F(DumpLoadSystem, ALoadThatFailsHalfWayLeavesADatabaseThatDoesNotStartAndARerunCompletes) {
  for (const std::string& v : Volumes(volumes_->path())) std::filesystem::remove(v);
  zoztest::ProcResult r = zoztest::RunProgram({"dumpdb", "devclass=DUMPCLS"}, Options(source_->path()));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::vector<std::string> written = Volumes(volumes_->path());
  ASSERT_EQ(written.size(), 1u);
  const std::string volume = written[0];
  const std::string whole = volume + ".whole";
  std::filesystem::copy_file(volume, whole);
  // The volume cut short: its records end before the trailer.
  std::filesystem::resize_file(volume, std::filesystem::file_size(volume) * 2 / 3);

  zoztest::TempDir target;
  PrepareTarget(target);
  if (HasFatalFailure()) return;
  r = zoztest::RunProgram({"loaddb", "devclass=DUMPCLS", "volumenames=" + volume}, Options(target.path()));
  EXPECT_NE(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(Has(r.out, "BQX4004I")) << r.out;
  {
    ServerRole refused(target.path());
    zoztest::ServerRoleConfig config;
    config.startTimeoutMs = 20000;
    EXPECT_FALSE(refused.Start(config));
    refused.Kill();
    EXPECT_FALSE(Has(refused.output(), "BQX0993I")) << refused.output();
  }

  std::filesystem::remove(volume);
  std::filesystem::rename(whole, volume);
  // The refused start wrote the device configuration of the half-loaded
  // database; the rerun reads the class from the source's file again.
  std::filesystem::copy_file(source_->file("devcnfg.out"), target.file("devcnfg.out"),
                             std::filesystem::copy_options::overwrite_existing);
  r = zoztest::RunProgram({"loaddb", "devclass=DUMPCLS", "volumenames=" + volume}, Options(target.path()));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ExpectNodes(target);
}

}  // namespace
