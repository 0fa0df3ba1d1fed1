// A recovery log filled in ROLLFORWARD mode, in the real program: the
// server role on a database of its own making with the smallest log (9 MB),
// a full backup taken, then updates until the log refuses them. Ordinary
// work is refused while the log still keeps room in reserve, with message
// 363 that names the way out; BACKUP DB then runs in that room and frees the
// log. A server halted or killed with its log full starts again (the
// start-up's own writes come out of the reserve), says so with 363, and
// BACKUP DB frees the log there too. The log's fill warning (314) comes
// before the refusal.

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/server_role.h"

namespace {

// A command at the full log waits for the buffer pool to be written out and
// the log checkpointed: on a loaded machine that takes longer than a plain
// command.
constexpr int kBoundMs = 120000;
constexpr int kNodes = 48;

class LogFullRollForward : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string& d = dir_.path();
    for (const char* name : {"kvoameng.txt", "kvoen_us.txt"})
      std::filesystem::copy_file(std::string(ZOZ_BINARY_DIR) + "/" + name, d + "/" + name);
    for (auto [name, mb] : {std::pair{"log.dsm", 9}, std::pair{"db.dsm", 17}}) {
      { std::ofstream create(d + "/" + name); }
      std::filesystem::resize_file(d + "/" + name, static_cast<uintmax_t>(mb) << 20);
    }
    { std::ofstream options(d + "/kvosta.opt"); options << "COMMMETHOD NONE\n"; }
    zoztest::ProcOptions options;
    options.dir = d;
    options.setEnv["ZOZUZAR_DIR"] = d;
    options.unsetEnv.push_back("ZOZUZAR_CONFIG");
    options.timeoutMs = 60000;
    zoztest::ProcResult r = zoztest::RunProgram({"-serverrole", "format", "1", "log.dsm", "1", "db.dsm"}, options);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::filesystem::create_directories(dir_.file("dbbvols"));
    config_.extraOptions = "VOLUMEHISTORY " + dir_.file("volhist.out") +
                           "\nLOGWARNFULLPERCENT 50\nCOMMTIMEOUT 600\nIDLETIMEOUT 600\n";
  }

  bool Start() {
    server_ = std::make_unique<zoztest::ServerRole>(dir_.path());
    return server_->Start(config_);
  }
  std::string Output() const { return server_ != nullptr ? server_->output() : std::string(); }
  bool Type(const std::string& command, const std::string& expected) {
    return zoztest::TypeAndWait(*server_, command, expected, kBoundMs);
  }
  // A full backup that ends successfully (4550 and 986).
  bool Backup() {
    size_t from = server_->process()->out().size();
    return server_->process()->writeInput("backup db devclass=dbbclass type=full\n") &&
           server_->process()->waitForOutput("BQX0986I", kBoundMs, from) &&
           zoztest::OutputSince(*server_, from).find("BQX4550I") != std::string::npos;
  }
  // One UPDATE NODE of every node, one transaction: true when it went
  // through, false when it was refused (`refusal` then holds its answer).
  bool UpdateAll(int round, std::string* refusal = nullptr) {
    size_t from = server_->process()->out().size();
    std::string contact(200, static_cast<char>('a' + round % 26));
    if (!server_->process()->writeInput("update node fill* contact=" + contact + "\n")) return false;
    for (int waited = 0; waited < kBoundMs; waited += 100) {
      std::string since = zoztest::OutputSince(*server_, from);
      if (zoztest::Occurrences(since, "BQX2063I") == kNodes) return true;
      if (since.find("BQX2027E") != std::string::npos) {
        if (refusal != nullptr) *refusal = since;
        return false;
      }
      server_->process()->waitForOutput(std::string(1, '\x01'), 100, from);
    }
    ADD_FAILURE() << "UPDATE NODE got no answer: " << zoztest::OutputSince(*server_, from);
    return false;
  }

  // ROLLFORWARD mode, its required full backup, the nodes, then updates
  // until the log refuses them: the rounds that went through.
  int FillTheLog(std::string* refusal) {
    if (!Type("define devclass dbbclass devtype=file maxcapacity=64M directory=" + dir_.file("dbbvols"),
              "BQX2203I") ||
        !Type("set logmode rollforward", "BQX2294I") || !Backup()) {
      ADD_FAILURE() << Output();
      return 0;
    }
    std::string commands;
    for (int i = 0; i < kNodes; ++i) commands += "register node fill" + std::to_string(i) + " fillpw contact=start\n";
    if (!server_->process()->writeInput(commands)) return 0;
    for (int waited = 0; waited < kBoundMs && zoztest::Occurrences(Output(), "BQX2060I") < kNodes; waited += 100)
      server_->process()->waitForOutput(std::string(1, '\x01'), 100);
    if (zoztest::Occurrences(Output(), "BQX2060I") < kNodes) {
      ADD_FAILURE() << Output();
      return 0;
    }
    // A 9 MB log holds a few dozen rounds; the bound only keeps a log that
    // never fills from looping for ever.
    int rounds = 0;
    while (rounds < 400 && UpdateAll(rounds, refusal)) ++rounds;
    return rounds;
  }

  zoztest::TempDir dir_;
  zoztest::ServerRoleConfig config_;
  std::unique_ptr<zoztest::ServerRole> server_;
};

TEST_F(LogFullRollForward, BackupDbRunsInTheReserveAndFreesTheLog) {
  ASSERT_TRUE(Start()) << Output();
  std::string refusal;
  int rounds = FillTheLog(&refusal);
  ASSERT_FALSE(HasFailure());
  ASSERT_GT(rounds, 5) << Output();
  ASSERT_LT(rounds, 400) << "the log never filled";
  // The warning as the log filled, before any refusal; the refusal names
  // the log and the way out.
  size_t warned = Output().find("BQX0314W");
  ASSERT_NE(warned, std::string::npos) << Output();
  EXPECT_LT(warned, Output().find("BQX2027E"));
  EXPECT_TRUE(zoztest::ConsoleHas(Output(), "BQX0363E")) << refusal;
  EXPECT_TRUE(zoztest::ConsoleHas(Output(), "lets BACKUP DB run, which frees the log")) << Output();

  // The one thing that frees the log runs, and frees it: the updates that
  // were refused go through again.
  ASSERT_TRUE(Backup()) << Output();
  EXPECT_TRUE(UpdateAll(rounds + 1)) << Output();
  EXPECT_TRUE(UpdateAll(rounds + 2)) << Output();
}

// The log full at the stop: HALT, or a kill -9 while an update works
// against the full log.
class LogFullAtTheStop : public LogFullRollForward, public ::testing::WithParamInterface<bool> {};

TEST_P(LogFullAtTheStop, TheServerStartsAndBackupDbFreesTheLog) {
  const bool kill = GetParam();
  ASSERT_TRUE(Start()) << Output();
  std::string refusal;
  int rounds = FillTheLog(&refusal);
  ASSERT_FALSE(HasFailure());
  ASSERT_LT(rounds, 400) << "the log never filled";
  if (kill) {
    ASSERT_TRUE(server_->process()->writeInput("update node fill* contact=killed\n"));
    server_->Kill();
  } else {
    zoztest::ProcResult halted = server_->Halt(kBoundMs);
    ASSERT_EQ(halted.status, 0) << Output();
  }

  // It starts, says the log is full and how to free it, refuses ordinary
  // updates, and BACKUP DB frees the log.
  ASSERT_TRUE(Start()) << Output();
  EXPECT_TRUE(server_->process()->waitForOutput("BQX0363E", kBoundMs)) << Output();
  EXPECT_FALSE(UpdateAll(rounds + 1)) << "the log was not full at the start";
  ASSERT_TRUE(Backup()) << Output();
  EXPECT_TRUE(UpdateAll(rounds + 2)) << Output();
  // And it starts again after that, with room.
  ASSERT_EQ(server_->Halt(kBoundMs).status, 0) << Output();
  ASSERT_TRUE(Start()) << Output();
  EXPECT_TRUE(UpdateAll(rounds + 3)) << Output();
  server_->Halt(kBoundMs);
}

INSTANTIATE_TEST_SUITE_P(HaltOrKill, LogFullAtTheStop, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Kill" : "Halt"; });

}  // namespace
