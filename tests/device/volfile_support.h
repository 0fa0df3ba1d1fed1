// Helpers of the tests of the device types that keep volumes as files: the
// kernel, console, options and media management of the media-management
// tests, the device layer's block, and a class and mount point made by
// hand whose row is called directly.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "device/pvr.h"
#include "device/pvr_files_int.h"
#include "device/pvr_int.h"
#include "tests/library/mms_test_support.h"

namespace volfile {

inline bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}
inline off_t SizeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}
inline std::string Contents(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char b[4096];
    size_t n;
    while ((n = std::fread(b, 1, sizeof b, f)) > 0) out.append(b, n);
    std::fclose(f);
  }
  return out;
}
inline void Put(const std::string& path, const std::string& content) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
}

inline HiLo64 Cap(uint64_t v) { return HiLo64{static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)}; }
inline uint64_t U64(HiLo64 v) { return static_cast<uint64_t>(v.hi) << 32 | v.lo; }

// The media-management fixture with the device layer's block, a class of
// `devType` and one mount point of it.
class Fixture : public mmstest::MmsFixture {
 protected:
  explicit Fixture(int devType) : devType_(devType) {}
  void SetUp() override {
    mmstest::MmsFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(pvrInitPart1(1), 0);
    std::strcpy(className_, "FILECLASS");
    cls_.name = className_;
    cls_.devType = devType_;
    cls_.classId = 5;
    CreateLatch(&cls_.latch);
    mp_.devClass = &cls_;
    io_ = PvrIORow(devType_);
    gen_ = PvrGenRow(devType_);
    ASSERT_NE(io_, nullptr);
    ASSERT_NE(gen_, nullptr);
  }
  void TearDown() override {
    pvr::SetByteOrderForTest(nullptr);
    pvr::SetDriveMappingForTest(nullptr);
    DestroyLatch(&cls_.latch);
    mmstest::MmsFixture::TearDown();
  }

  // OPEN through the row with the agent's argument list.
  int Open(const std::string& name, int mode, int use, int empty, const char* pool = nullptr, int volId = 0,
           char* attr = nullptr, int* attrLen = nullptr) {
    int two = -1, len = 0;
    HiLo64 cap{};
    char localAttr[PVR_VOLATTR_SIZE] = {};
    return io_->Open(&mp_, name.c_str(), static_cast<int>(name.size()), 0, mode, use, empty, 0, &two, &cap,
                     attr != nullptr ? attr : localAttr, attrLen != nullptr ? attrLen : &len, pool, volId, 0);
  }
  int Write(const std::string& data, int* written) {
    return io_->Write(&mp_, data.data(), static_cast<int>(data.size()), written);
  }
  std::vector<int> Messages() { return opttest::MessageNumbers(Console()); }
  bool Issued(int number) { return opttest::Issued(Console(), number); }
  // The slots that pvrDelete and pvrReject call hold the PVRV mutex and the
  // class latch, which the slot releases.
  int WithCallerLocks(int (*slot)(pvrClassDesc*, const char*), const char* name) {
    pkAcquireMutex(&pvrVars()->mutex);
    pvr::LatchExclusive(&cls_);
    return slot(&cls_, name);
  }

  int devType_;
  char className_[31] = {};
  pvrClassDesc cls_{};
  pvrMountDesc mp_{};
  const PvrCallVectorIO* io_ = nullptr;
  const PvrCallVectorGen* gen_ = nullptr;
};

}  // namespace volfile
