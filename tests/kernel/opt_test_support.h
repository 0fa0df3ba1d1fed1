// Helpers of the option tests: the output service started on the program's
// own message repository with the console written to a file, fresh server
// and platform option records in their anchor slots, option files written
// in a scratch directory, and the message identifiers found on the console.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "tests/support/process.h"

namespace opttest {

class OptionFixture : public testing::Test {
 protected:
  void SetUp() override {
    PkShmInit();
    if (pkGetAnchor(ANCHOR_MONITOR_POOLS) == nullptr) PkMonInit();
    if (const char* old = std::getenv("ZOZUZAR_DIR")) savedDir_ = old;
    setenv("ZOZUZAR_DIR", ZOZ_BINARY_DIR, 1);
    ASSERT_EQ(outInit("AMENG", 3000), 0) << "the message repository is in " << ZOZ_BINARY_DIR;
    console_ = std::fopen(dir_.file("console.txt").c_str(), "w+");
    ASSERT_NE(console_, nullptr);
    outChangeStdOut(console_, dir_.file("console.txt").c_str());

    server_ = static_cast<ServerOptions*>(std::calloc(1, sizeof(ServerOptions)));
    platform_ = static_cast<PlatformOptions*>(std::calloc(1, sizeof(PlatformOptions)));
    savedServer_ = pkGetAnchor(ANCHOR_SERVER_OPTIONS);
    savedPlatform_ = pkGetAnchor(ANCHOR_PLATFORM_OPTIONS);
    pkSetAnchor(ANCHOR_SERVER_OPTIONS, server_);
    pkSetAnchor(ANCHOR_PLATFORM_OPTIONS, platform_);
    PsActivateConsoleOutput();
  }

  void TearDown() override {
    outChangeStdOut(nullptr, nullptr);
    if (console_ != nullptr) std::fclose(console_);
    pkSetAnchor(ANCHOR_SERVER_OPTIONS, savedServer_);
    pkSetAnchor(ANCHOR_PLATFORM_OPTIONS, savedPlatform_);
    if (server_ != nullptr) {
      if (server_->volHistory != nullptr) PK_FREE(server_->volHistory);
      if (server_->devConfig != nullptr) PK_FREE(server_->devConfig);
      if (server_->mutex != nullptr) pkDestroyMutex(&server_->mutex);
    }
    std::free(server_);
    std::free(platform_);
    if (savedDir_) setenv("ZOZUZAR_DIR", savedDir_->c_str(), 1);
    else unsetenv("ZOZUZAR_DIR");
  }

  // Writes an option file and reads it into the records; returns what the
  // console received meanwhile.
  std::string ReadFile(const std::string& content) {
    dir_.write("kvosta.opt", content);
    return ReadPath(dir_.file("kvosta.opt"));
  }

  std::string ReadPath(const std::string& path) {
    const size_t before = Console().size();
    ReadOptions(path.c_str(), server_);
    return Console().substr(before);
  }

  // Everything written to the console so far.
  std::string Console() {
    std::fflush(console_);
    return dir_.read("console.txt");
  }

  std::string OptionPath() const { return dir_.file("kvosta.opt"); }

  ServerOptions* server_ = nullptr;
  PlatformOptions* platform_ = nullptr;
  zoztest::TempDir dir_;

 private:
  FILE* console_ = nullptr;
  void* savedServer_ = nullptr;
  void* savedPlatform_ = nullptr;
  std::optional<std::string> savedDir_;
};

// The message numbers whose identifiers appear in a console text, in order.
inline std::vector<int> MessageNumbers(const std::string& console) {
  std::vector<int> numbers;
  static const std::regex id("BQX([0-9]{4})[A-Z] ");
  for (auto it = std::sregex_iterator(console.begin(), console.end(), id); it != std::sregex_iterator(); ++it) {
    numbers.push_back(std::stoi((*it)[1].str()));
  }
  return numbers;
}

inline bool Issued(const std::string& console, int number) {
  for (int n : MessageNumbers(console)) {
    if (n == number) return true;
  }
  return false;
}

// The console lines of a text.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace opttest
