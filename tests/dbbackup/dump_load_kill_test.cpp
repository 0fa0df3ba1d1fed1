// DUMPDB and LOADDB of the built program killed with SIGKILL part way. A
// load killed at any point leaves a database that does not start, and
// LOADDB run again completes on it; a dump killed at any point leaves the
// source database as it was, and a dump run again completes.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/server_role.h"

namespace {

using zoztest::Flat;
using zoztest::ServerRole;

constexpr int kNodes = 60;
constexpr int kBoundMs = 120000;

bool Has(const std::string& output, const char* id) { return Flat(output).find(id) != std::string::npos; }

bool Type(ServerRole& server, const std::string& command, const std::string& expected) {
  return zoztest::TypeAndWait(server, command, expected, 30000);
}

zoztest::ProcOptions Options(const std::string& dir) {
  zoztest::ProcOptions options;
  options.dir = dir;
  options.setEnv["ZOZUZAR_DIR"] = dir;
  options.unsetEnv.push_back("ZOZUZAR_CONFIG");
  options.timeoutMs = kBoundMs;
  return options;
}

std::vector<std::string> Volumes(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().string());
  return names;
}

void RemoveVolumes(const std::string& dir) {
  for (const std::string& v : Volumes(dir)) std::filesystem::remove(v);
}

// Runs the program with `args` in `dir`, kills it with SIGKILL once it has
// written `stage`: true when the kill hit it (false when it ended first).
// *out is what it wrote up to its end.
bool KillAt(const std::vector<std::string>& args, const std::string& dir, const std::string& stage,
            std::string* out = nullptr) {
  zoztest::Process p(args, Options(dir));
  p.waitForOutput(stage, kBoundMs);
  p.signal(SIGKILL);
  zoztest::ProcResult r = p.wait(kBoundMs);
  EXPECT_FALSE(r.timedOut) << stage;
  if (out != nullptr) *out = r.out;
  return r.signal == SIGKILL;
}

class DumpLoadKill : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    source_ = new zoztest::TempDir();
    volumes_ = new zoztest::TempDir();
    ServerRole server(source_->path());
    ASSERT_TRUE(server.Start()) << server.output();
    for (int i = 0; i < kNodes; ++i)
      ASSERT_TRUE(Type(server,
                       "register node knode" + std::to_string(i) + " pw" + std::to_string(i) +
                           " contact=\"A contact long enough to spread the nodes over pages\"",
                       "BQX2060I"))
          << server.output();
    ASSERT_TRUE(Type(server, "define devclass DUMPCLS devtype=file maxcapacity=8M directory=" + volumes_->path(),
                     "BQX2203I"))
        << server.output();
    ASSERT_EQ(server.Halt().status, 0) << server.output();
    devconfig_ = source_->read("devcnfg.out");
  }
  static void TearDownTestSuite() {
    delete source_;
    delete volumes_;
    source_ = volumes_ = nullptr;
  }

  static void PrepareTarget(const zoztest::TempDir& dir) {
    for (const char* name : {"kvoameng.txt", "kvoen_us.txt", "kvosta.opt", "devcnfg.out"})
      std::filesystem::copy_file(source_->file(name), dir.file(name));
    dir.write("devcnfg.out", devconfig_);
    for (const char* name : {"log1.dsm", "db1.dsm"}) {
      dir.write(name, "");
      std::filesystem::resize_file(dir.file(name), static_cast<uintmax_t>(17) << 20);
    }
    zoztest::ProcResult r = zoztest::RunProgram({"loadformat", "1", "log1.dsm", "1", "db1.dsm"}, Options(dir.path()));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  // The server started in `dir` knows the first and the last node.
  static void ExpectNodes(const std::string& dir) {
    ServerRole server(dir);
    ASSERT_TRUE(server.Start()) << server.output();
    EXPECT_TRUE(Type(server, "query node knode" + std::to_string(kNodes - 1), "KNODE" + std::to_string(kNodes - 1)))
        << server.output();
    EXPECT_TRUE(Type(server, "query node knode0", "KNODE0")) << server.output();
    EXPECT_EQ(server.Halt().status, 0) << server.output();
  }

  // A start of the server role writes a device configuration of its own:
  // the source's, with the class, is put back before each dump.
  static void RestoreDevconfig() { source_->write("devcnfg.out", devconfig_); }

  static inline std::string devconfig_;
  static inline zoztest::TempDir* source_ = nullptr;
  static inline zoztest::TempDir* volumes_ = nullptr;
};

TEST_F(DumpLoadKill, ALoadKilledAtAnyPointDoesNotStartAndARerunCompletes) {
  RemoveVolumes(volumes_->path());
  RestoreDevconfig();
  zoztest::ProcResult dump = zoztest::RunProgram({"dumpdb", "devclass=DUMPCLS"}, Options(source_->path()));
  ASSERT_EQ(dump.status, 0) << dump.out << dump.err;
  std::vector<std::string> written = Volumes(volumes_->path());
  ASSERT_EQ(written.size(), 1u);
  const std::vector<std::string> load = {"loaddb", "devclass=DUMPCLS", "volumenames=" + written[0]};

  // Killed as the load starts, once the dump's header is read, and after the
  // rows are in and the counts are out (before the database is marked
  // loaded). Each time on the database the kill before left behind. A load
  // that ends before its kill lands has loaded the database, which no whole
  // load may go into again: the next stage starts on a new LOADFORMAT
  // database.
  auto target = std::make_unique<zoztest::TempDir>();
  PrepareTarget(*target);
  if (HasFatalFailure()) return;
  int hits = 0;
  for (const char* stage : {"BQX4003I", "BQX4038I", "BQX4036I"}) {
    // A start refused on the half-loaded database rewrites the device
    // configuration; the load reads the class from the source's file.
    target->write("devcnfg.out", devconfig_);
    std::string out;
    // A kill that landed once the load had reported its completion may have
    // come after the database was marked loaded.
    if (!KillAt(load, target->path(), stage, &out) || Has(out, "BQX4004I")) {
      target = std::make_unique<zoztest::TempDir>();
      PrepareTarget(*target);
      if (HasFatalFailure()) return;
      continue;
    }
    ++hits;
    ServerRole refused(target->path());
    zoztest::ServerRoleConfig config;
    config.startTimeoutMs = 20000;
    EXPECT_FALSE(refused.Start(config)) << stage << "\n" << refused.output();
    refused.Kill();
    EXPECT_FALSE(Has(refused.output(), "BQX0993I")) << stage << "\n" << refused.output();
  }
  EXPECT_GE(hits, 1);
  target->write("devcnfg.out", devconfig_);
  zoztest::ProcResult again = zoztest::RunProgram(load, Options(target->path()));
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_TRUE(Has(again.out, "BQX4004I")) << again.out;
  ExpectNodes(target->path());
}

TEST_F(DumpLoadKill, ADumpKilledAtAnyPointLeavesTheSourceAsItWas) {
  int hits = 0;
  for (const char* stage : {"BQX4000I", "BQX4006I"}) {
    RemoveVolumes(volumes_->path());
    RestoreDevconfig();
    if (KillAt({"dumpdb", "devclass=DUMPCLS"}, source_->path(), stage)) ++hits;
    ExpectNodes(source_->path());
    if (HasFatalFailure()) return;
  }
  EXPECT_GE(hits, 1);
  RemoveVolumes(volumes_->path());
  RestoreDevconfig();
  zoztest::ProcResult r = zoztest::RunProgram({"dumpdb", "devclass=DUMPCLS"}, Options(source_->path()));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "BQX4001I")) << r.out;
}

}  // namespace
