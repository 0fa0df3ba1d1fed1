// The start-up tests that run the program's steps in this process: the
// thread package, the output service on the program's repository with its
// console in a file of the test's directory, and a server options record
// of the test's own (25 sessions; a suite sets the rest) in force. All is
// put back after each case.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "tests/kernel/thread_test_util.h"
#include "tests/support/process.h"

namespace starttest {

class ConsoleOptionsFixture : public testing::Test {
 protected:
  void SetUp() override {
    zoztest::EnsureThreadPackage();
    if (const char* old = std::getenv("ZOZUZAR_DIR")) savedDir_ = old;
    setenv("ZOZUZAR_DIR", ZOZ_BINARY_DIR, 1);
    ASSERT_EQ(outInit("AMENG", 3000), 0);
    console_ = std::fopen(dir_.file("console.txt").c_str(), "w+");
    ASSERT_NE(console_, nullptr);
    outChangeStdOut(console_, dir_.file("console.txt").c_str());

    savedOptions_ = pkGetAnchor(ANCHOR_SERVER_OPTIONS);
    options_ = static_cast<ServerOptions*>(std::calloc(1, sizeof(ServerOptions)));
    pkCreateMutex(&options_->mutex);
    options_->maxSessions = 25;
  }
  // The options record, filled by the suite, put in force.
  void InstallOptions() { pkSetAnchor(ANCHOR_SERVER_OPTIONS, options_); }

  void TearDown() override {
    pkSetAnchor(ANCHOR_SERVER_OPTIONS, savedOptions_);
    pkDestroyMutex(&options_->mutex);
    std::free(options_);
    outChangeStdOut(nullptr, nullptr);
    if (console_ != nullptr) std::fclose(console_);
    if (savedDir_) setenv("ZOZUZAR_DIR", savedDir_->c_str(), 1);
    else unsetenv("ZOZUZAR_DIR");
  }

  std::string Console() {
    std::fflush(console_);
    return zoztest::Flat(dir_.read("console.txt"));
  }

  zoztest::TempDir dir_;
  FILE* console_ = nullptr;
  std::optional<std::string> savedDir_;
  void* savedOptions_ = nullptr;
  ServerOptions* options_ = nullptr;
};

}  // namespace starttest
