// Test support of the export/import tests: the kernel's thread package and
// the output service with the built message repository, the console caught
// in a file of a temporary directory.
#pragma once

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/pk_int.h"
#include "tests/support/process.h"
#include "tests/support/kernel_services.h"

namespace extest {

using zoztest::EnsureKernel;

// Live tracked blocks allocated by the source file whose path ends with
// `suffix` (an in-memory connection's record, a session buffer).
inline int LiveBlocksOf(const std::string& suffix) {
  static pk::AllocGroup groups[pk::PK_ALLOC_TABLE_ENTRIES];
  bool ranOut = false;
  int n = pk::CollectAllocGroups(groups, pk::PK_ALLOC_TABLE_ENTRIES, &ranOut);
  int count = 0;
  for (int i = 0; i < n; ++i) {
    std::string file = groups[i].file != nullptr ? groups[i].file : "";
    if (file.size() >= suffix.size() && file.compare(file.size() - suffix.size(), suffix.size(), suffix) == 0)
      count += groups[i].count;
  }
  return count;
}

class ExFixture : public testing::Test {
 protected:
  void SetUp() override {
    EnsureKernel();
    ASSERT_NO_FATAL_FAILURE(zoztest::StartMessagesAndConsole(&savedDir_, dir_.file("console.txt"), &console_));
  }
  void TearDown() override {
    outChangeStdOut(nullptr, nullptr);
    if (console_ != nullptr) std::fclose(console_);
    if (savedDir_) setenv("ZOZUZAR_DIR", savedDir_->c_str(), 1);
    else unsetenv("ZOZUZAR_DIR");
  }
  // Everything the console received so far.
  std::string Console() {
    std::fflush(console_);
    return dir_.read("console.txt");
  }

  zoztest::TempDir dir_;

 private:
  std::FILE* console_ = nullptr;
  std::optional<std::string> savedDir_;
};

}  // namespace extest
