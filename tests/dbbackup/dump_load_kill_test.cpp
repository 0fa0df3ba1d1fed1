// DUMPDB and LOADDB of the built program killed with SIGKILL part way. A
// load killed at any point leaves a database that does not start, and
// LOADDB run again (which formats it again first) completes on it; a dump
// killed at any point leaves the source database as it was, and a dump run
// again completes.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/server_role.h"

namespace {

using zoztest::Flat;
using zoztest::ServerRole;

// Enough rows that the load writes a few hundred KB of pages after it has
// read the dump's header: kills land among those writes.
constexpr int kNodes = 300;
const std::string kContact(200, 'c');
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

// Where a kill lands: once the program has written a message, or once it has
// written `bytes` more than when it wrote that message (its pages and log
// pages go out by write calls; the count is the system's).
struct KillPoint {
  const char* name;
  const char* message;
  uint64_t bytes = 0;
};

// Runs the program with `args` in `dir`, kills it with SIGKILL at `point`:
// true when the kill hit it (false when it ended first). *out is what it
// wrote up to its end.
bool KillAt(const std::vector<std::string>& args, const std::string& dir, const KillPoint& point,
            std::string* out = nullptr) {
  zoztest::Process p(args, Options(dir));
  if (p.waitForOutput(point.message, kBoundMs) && point.bytes > 0) {
    const uint64_t from = zoztest::WrittenBytes(p.pid());
    // Polled closely: the load's writes take a fraction of a second.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMs);
    while (std::chrono::steady_clock::now() < until) {
      const uint64_t now = zoztest::WrittenBytes(p.pid());
      if (now == 0 || now >= from + point.bytes) break;
      usleep(100);
    }
  }
  p.signal(SIGKILL);
  zoztest::ProcResult r = p.wait(kBoundMs);
  EXPECT_FALSE(r.timedOut) << point.name;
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
                           " contact=\"" + kContact + "\"",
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

// The load killed at several points, each on a new LOADFORMAT database: as
// it starts, once the dump's header is read, among its page writes, and
// after the counts are out (before the database is marked loaded). The
// database left does not start (980); LOADDB run again formats it again
// and completes, and the server started on it serves. A rerun killed while
// it formats again is run once more and completes.
TEST_F(DumpLoadKill, ALoadKilledAtAnyPointDoesNotStartAndARerunCompletes) {
  RemoveVolumes(volumes_->path());
  RestoreDevconfig();
  zoztest::ProcResult dump = zoztest::RunProgram({"dumpdb", "devclass=DUMPCLS"}, Options(source_->path()));
  ASSERT_EQ(dump.status, 0) << dump.out << dump.err;
  std::vector<std::string> written = Volumes(volumes_->path());
  ASSERT_EQ(written.size(), 1u);
  const std::vector<std::string> load = {"loaddb", "devclass=DUMPCLS", "volumenames=" + written[0]};

  // A refused start rewrites the device configuration; the load reads the
  // class from the source's file.
  auto expectRefused = [&](const zoztest::TempDir& dir, const std::string& what) {
    ServerRole refused(dir.path());
    zoztest::ServerRoleConfig config;
    config.startTimeoutMs = 20000;
    EXPECT_FALSE(refused.Start(config)) << what << "\n" << refused.output();
    refused.Kill();
    EXPECT_TRUE(Has(refused.output(), "BQX0980E")) << what << "\n" << refused.output();
    dir.write("devcnfg.out", devconfig_);
  };
  const KillPoint points[] = {
      {"start", "BQX4003I"},
      {"header", "BQX4038I"},
      {"32 KB of writes", "BQX4038I", 32 * 1024},
      {"160 KB of writes", "BQX4038I", 160 * 1024},
      {"400 KB of writes", "BQX4038I", 400 * 1024},
      {"counts", "BQX4036I"},
  };
  int hits = 0;
  for (const KillPoint& point : points) {
    zoztest::TempDir target;
    PrepareTarget(target);
    if (HasFatalFailure()) return;
    std::string out;
    // A kill that came after the load reported its completion may have come
    // after the database was marked loaded: nothing to run again then.
    if (!KillAt(load, target.path(), point, &out) || Has(out, "BQX4004I")) continue;
    ++hits;
    expectRefused(target, point.name);
    zoztest::ProcResult again = zoztest::RunProgram(load, Options(target.path()));
    ASSERT_EQ(again.status, 0) << point.name << "\n" << again.out << again.err;
    EXPECT_TRUE(Has(again.out, "BQX71b3W")) << point.name << "\n" << again.out;
    EXPECT_TRUE(Has(again.out, "BQX4004I")) << point.name << "\n" << again.out;
    ExpectNodes(target.path());
    if (HasFatalFailure()) return;
  }
  EXPECT_GE(hits, 4);

  // A rerun killed while it formats the database again.
  zoztest::TempDir target;
  PrepareTarget(target);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(KillAt(load, target.path(), {"header", "BQX4038I"}));
  target.write("devcnfg.out", devconfig_);
  ASSERT_TRUE(KillAt(load, target.path(), {"format", "BQX71b3W", 4 * 1024 * 1024}));
  expectRefused(target, "format");
  zoztest::ProcResult again = zoztest::RunProgram(load, Options(target.path()));
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_TRUE(Has(again.out, "BQX4004I")) << again.out;
  ExpectNodes(target.path());
}

TEST_F(DumpLoadKill, ADumpKilledAtAnyPointLeavesTheSourceAsItWas) {
  int hits = 0;
  for (const char* stage : {"BQX4000I", "BQX4006I"}) {
    RemoveVolumes(volumes_->path());
    RestoreDevconfig();
    if (KillAt({"dumpdb", "devclass=DUMPCLS"}, source_->path(), {stage, stage})) ++hits;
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
