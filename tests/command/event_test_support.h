// Fixture of the event receiver tests: the kernel's threads, the output
// service on the program's own message repository (copied into a scratch
// directory that ZOZUZAR_DIR names), platform options of the test's own and
// the event-logging state.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "contract/el.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/out_int.h"
#include "kernel/pk.h"
#include "tests/support/process.h"

namespace eltest {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

class EventLogging : public ::testing::Test {
 protected:
  void SetUp() override {
    PkShmInit();
    if (pkGetAnchor(ANCHOR_MONITOR_POOLS) == nullptr) PkMonInit();
    PkThreadInit(nullptr);
    std::string repository = ReadFile(std::string(ZOZ_BINARY_DIR) + "/kvoameng.txt");
    ASSERT_FALSE(repository.empty());
    dir_.write("kvoameng.txt", repository);
    if (const char* old = std::getenv("ZOZUZAR_DIR")) savedDir_ = old;
    setenv("ZOZUZAR_DIR", dir_.path().c_str(), 1);
    ASSERT_EQ(outInit("AMENG", 3000), 0);
    console_ = std::fopen(dir_.file("console.txt").c_str(), "w+");
    ASSERT_NE(console_, nullptr);
    outChangeStdOut(console_, dir_.file("console.txt").c_str());
    // pkSetAnchor answers the record it stores, not the one it replaces.
    savedOptions_ = pkGetAnchor(ANCHOR_PLATFORM_OPTIONS);
    pkSetAnchor(ANCHOR_PLATFORM_OPTIONS, &options_);
    psOptionsDefaults();
    options_.consoleOutput = 1;
    ASSERT_EQ(InitEventlogVars(), 0);
  }
  void TearDown() override {
    for (int r = 0; r < RECEIVER_COUNT; ++r) {
      if (r != RECEIVER_ADMIN && elReceiverActive(r) && r < EL_ANY_RECEIVER) elEndReceiver(r, nullptr, 1);
      EXPECT_EQ(elWaitReceiverEnded(r, 10000), 0) << "receiver " << r;
    }
    elTermEventlogVars();
    outChangeStdOut(nullptr, nullptr);
    out::OutTerm();
    if (console_ != nullptr) std::fclose(console_);
    pkSetAnchor(ANCHOR_PLATFORM_OPTIONS, savedOptions_);
    if (savedDir_) setenv("ZOZUZAR_DIR", savedDir_->c_str(), 1); else unsetenv("ZOZUZAR_DIR");
  }

  std::string console() {
    std::fflush(console_);
    return dir_.read("console.txt");
  }
  // Ends the receiver and waits for its thread.
  void End(int receiver) {
    EXPECT_EQ(elEndReceiver(receiver, nullptr, 1), 0);
    EXPECT_EQ(elWaitReceiverEnded(receiver, 10000), 0);
  }

  zoztest::TempDir dir_;
  PlatformOptions options_{};

 private:
  void* savedOptions_ = nullptr;
  std::optional<std::string> savedDir_;
  FILE* console_ = nullptr;
};

// A stand-in program of platform/ started with its arguments (posix_spawn:
// a fork and exec); its port is the number it prints first. Killed and
// reaped at the end.
struct StandIn {
  pid_t pid = -1;
  int port = 0;
  StandIn(const std::string& program, const std::vector<std::string>& arguments) {
    std::string path = std::string(ZOZ_BINARY_DIR) + "/platform/" + program;
    std::vector<std::string> args{path};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    if (posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(out[1]);
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    while (pid > 0 && line.find('\n') == std::string::npos && poll(&p, 1, 10000) > 0) {
      char buffer[64];
      ssize_t n = read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      line.append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    std::sscanf(line.c_str(), "PORT %d", &port);
  }
  ~StandIn() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;
};

// The records of a FILE receiver's file.
inline std::vector<ExternalEvent> Records(const std::string& bytes) {
  std::vector<ExternalEvent> records;
  for (size_t at = 0; at + EL_EXTERNAL_EVENT_SIZE <= bytes.size(); at += EL_EXTERNAL_EVENT_SIZE) {
    ExternalEvent e;
    elUnpackExternalEvent(reinterpret_cast<const unsigned char*>(bytes.data() + at), &e);
    records.push_back(e);
  }
  return records;
}

}  // namespace eltest
