// Volume files: the minimum-size check of the FORMAT front end, the
// foreground formatter and the background format request (sizes, refusals,
// free space, write errors, cancel, messages, the background process).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "database/bd.h"
#include "kernel/pk.h"
#include "kernel/proc.h"
#include "tests/database/db_test_support.h"

namespace {

constexpr off_t kMb = 1024 * 1024;

class VolumeFiles : public ::testing::Test {
 protected:
  void SetUp() override { dbtest::InitServices(); }

  // A cleared request from tracked memory, as the commands make it.
  FormatVolumeRequest* NewRequest(const std::string& path, int fileType, const std::string& size) {
    auto* request = static_cast<FormatVolumeRequest*>(PK_ALLOC(sizeof(FormatVolumeRequest)));
    std::memset(request, 0, sizeof(*request));
    request->state = PS_FMT_CREATED;
    request->fileType = fileType;
    std::snprintf(request->formatSize, sizeof(request->formatSize), "%s", size.c_str());
    std::snprintf(request->volumeName, sizeof(request->volumeName), "%s", path.c_str());
    return request;
  }

  BdTestIo io_;
  zoztest::TempDir dir_;
};

std::string LinkChain(const zoztest::TempDir& dir, const std::string& target, int links, const std::string& tag) {
  std::string next = target;
  for (int i = 1; i <= links; ++i) {
    std::string link = dir.file(tag + "link" + std::to_string(i));
    EXPECT_EQ(symlink(next.c_str(), link.c_str()), 0);
    next = link;
  }
  return next;
}

// ---------------------------------------------------------------------------
// Minimum size
// ---------------------------------------------------------------------------

struct MinSizeCase {
  const char* name;
  off_t size;  // -1 no file, -2 a directory
  int logFlag;
  int rc;
  const char* line;  // on standard error, or null for none
};

TEST_F(VolumeFiles, MinimumSizeOfDatabaseAndLogVolumes) {
  const MinSizeCase cases[] = {
      {"db5", 5 * kMb, 0, 0, nullptr},
      {"db5less", 5 * kMb - 1, 0, 1, "must be at least 5 MB."},
      {"log5", 5 * kMb, 1, 1, "must be at least 9 MB."},
      {"log9", 9 * kMb, 1, 0, nullptr},
      {"db4g", 4096 * kMb, 0, 0, nullptr},
      {"missing", -1, 0, 1, "Error opening file"},
      {"directory", -2, 1, 1, "Error opening logical volume"},
  };
  for (const MinSizeCase& c : cases) {
    std::string path = dir_.file(c.name);
    if (c.size >= 0) dbtest::MakeFile(path, c.size);
    if (c.size == -2) mkdir(path.c_str(), 0700);
    int rc = 99;
    std::string err = dbtest::CaptureStderr([&] { rc = psLessMinSize(path.c_str(), c.logFlag); });
    EXPECT_EQ(rc, c.rc) << c.name;
    if (c.line == nullptr) {
      EXPECT_EQ(err, "") << c.name;
    } else {
      EXPECT_NE(err.find(c.line), std::string::npos) << c.name << ": " << err;
      EXPECT_TRUE(zoztest::ConsoleHas(err, path)) << c.name << ": " << err;
    }
  }
}

TEST_F(VolumeFiles, MinimumSizeFollowsFourLinksAtMost) {
  std::string target = dir_.file("vol");
  dbtest::MakeFile(target, 9 * kMb);
  EXPECT_EQ(psLessMinSize(LinkChain(dir_, target, 4, "a").c_str(), 1), 0);
  int rc = 0;
  std::string err = dbtest::CaptureStderr([&] { rc = psLessMinSize(LinkChain(dir_, target, 5, "b").c_str(), 1); });
  EXPECT_EQ(rc, -1);
  EXPECT_NE(err.find("Too many links"), std::string::npos) << err;
}

// ---------------------------------------------------------------------------
// Foreground formatter
// ---------------------------------------------------------------------------

struct ForegroundSize {
  const char* size;
  int unit;
  int kind;
  off_t bytes;
};

TEST_F(VolumeFiles, ForegroundSizesFollowTheVolumeLayout) {
  const ForegroundSize cases[] = {
      {"6", PS_UNIT_MB, PS_KIND_DB, 9 * kMb},      {"5", PS_UNIT_MB, PS_KIND_DB, 5 * kMb},
      {"1", PS_UNIT_KB, PS_KIND_DB, 1 * kMb},      {"5", PS_UNIT_MB, PS_KIND_LOG, 9 * kMb},
      {"10", PS_UNIT_MB, PS_KIND_LOG, 13 * kMb},   {"3", PS_UNIT_MB, PS_KIND_POOL, 3 * kMb},
      {"1025", PS_UNIT_KB, PS_KIND_POOL, 2 * kMb},
  };
  int n = 0;
  for (const ForegroundSize& c : cases) {
    std::string path = dir_.file("fg" + std::to_string(n++));
    EXPECT_EQ(psFormatFile(path.c_str(), c.size, c.unit, c.kind), 0) << c.size;
    EXPECT_EQ(dbtest::FileSize(path), c.bytes) << c.size << " unit " << c.unit << " kind " << c.kind;
    struct stat status;
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    unlink(path.c_str());
  }
}

struct ForegroundRefusal {
  const char* size;
  int unit;
  int rc;
  const char* line;
};

// A bad size is refused and the file made for it removed again.
TEST_F(VolumeFiles, ForegroundRefusesBadSizesAndLeavesNoFile) {
  const ForegroundRefusal cases[] = {
      {"12a", PS_UNIT_MB, PS_FMT_BAD_SIZE, "Illegal Size Specification 12a"},
      {"", PS_UNIT_MB, PS_FMT_BAD_SIZE, "Illegal Size Specification"},
      {"0", PS_UNIT_MB, PS_FMT_BAD_SIZE, "must be at least 1"},
      {"5", 3, PS_FMT_BAD_SIZE, "Unknown size type; must be k|m"},
      {"65414", PS_UNIT_MB, PS_FMT_BAD_SIZE, "must be less than 68,589,453,312 bytes"},
      {"99999999999999999999999", PS_UNIT_GB, PS_FMT_BAD_SIZE, "must be less than 68,589,453,312 bytes"},
  };
  std::string path = dir_.file("refused");
  for (const ForegroundRefusal& c : cases) {
    int rc = 0;
    std::string err = dbtest::CaptureStderr([&] { rc = psFormatFile(path.c_str(), c.size, c.unit, PS_KIND_DB); });
    EXPECT_EQ(rc, c.rc) << c.size;
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    EXPECT_FALSE(dir_.exists("refused")) << c.size;
  }
}

// An existing file, or a link in the file's place, is never touched.
TEST_F(VolumeFiles, ForegroundNeverFormatsAnExistingName) {
  dir_.write("kept", "old content");
  int rc = 0;
  std::string err = dbtest::CaptureStderr([&] { rc = psFormatFile(dir_.file("kept").c_str(), "5", 1, 0); });
  EXPECT_EQ(rc, PS_FMT_EXISTS);
  EXPECT_NE(err.find("must not already exist"), std::string::npos) << err;
  EXPECT_EQ(dir_.read("kept"), "old content");

  ASSERT_EQ(symlink(dir_.file("elsewhere").c_str(), dir_.file("link").c_str()), 0);
  err = dbtest::CaptureStderr([&] { rc = psFormatFile(dir_.file("link").c_str(), "5", 1, 0); });
  EXPECT_EQ(rc, PS_FMT_EXISTS);
  EXPECT_FALSE(dir_.exists("elsewhere"));

  err = dbtest::CaptureStderr([&] { rc = psFormatFile("/dev/null", "5", 1, 0); });
  EXPECT_EQ(rc, PS_FMT_EXISTS);
  EXPECT_NE(err.find("You do not need to format RAW partitions."), std::string::npos) << err;
}

TEST_F(VolumeFiles, ForegroundChecksTheFreeSpaceAndWrites) {
  BdFaultPlan plan;
  plan.freeBytes = 8 * kMb;
  io_.setPlan(plan);
  BdIoScope scope(io_.io());
  std::string path = dir_.file("space");
  int rc = 0;
  std::string err = dbtest::CaptureStderr([&] { rc = psFormatFile(path.c_str(), "9", PS_UNIT_MB, PS_KIND_DB); });
  EXPECT_EQ(rc, PS_FMT_NO_SPACE);
  EXPECT_NE(err.find("Insufficient Space Available for file"), std::string::npos) << err;
  EXPECT_FALSE(dir_.exists("space"));
  EXPECT_EQ(io_.writes(), 0);

  plan.freeBytes = 100 * kMb;
  plan.failWriteAt = 3;
  io_.setPlan(plan);
  err = dbtest::CaptureStderr([&] { rc = psFormatFile(path.c_str(), "5", PS_UNIT_MB, PS_KIND_DB); });
  EXPECT_EQ(rc, PS_FMT_OPEN_WRITE_FAILED);
  EXPECT_NE(err.find("Error writing file"), std::string::npos) << err;
  EXPECT_FALSE(dir_.exists("space"));
}

// ---------------------------------------------------------------------------
// Background formatter
// ---------------------------------------------------------------------------

struct BackgroundSize {
  int fileType;
  const char* size;
  off_t megabytes;
};

TEST_F(VolumeFiles, BackgroundSizesByFileType) {
  const BackgroundSize cases[] = {
      {PS_FILE_DB, "6", 9},      {PS_FILE_DB, "5", 5},    {PS_FILE_DB, "9", 9},     {PS_FILE_DB, "1", 5},
      {PS_FILE_DB, "2", 5},      {PS_FILE_DB, "0", 5},    {PS_FILE_DB, "", 5},      {PS_FILE_DBVOL, "13", 13},
      {PS_FILE_LOG, "5", 9},     {PS_FILE_LOG, "10", 13}, {PS_FILE_LOGVOL, "1", 9}, {PS_FILE_POOLVOL, "0", 1},
      {PS_FILE_POOLVOL, "6", 6},
  };
  int n = 0;
  for (const BackgroundSize& c : cases) {
    std::string path = dir_.file("bg" + std::to_string(n++));
    FormatVolumeRequest* request = NewRequest(path, c.fileType, c.size);
    HiLo64 sizeOut{1, 1};
    EXPECT_EQ(sunDoFormatFile(path.c_str(), c.size, c.fileType, &sizeOut, request), 0);
    EXPECT_EQ(I64toLL(sizeOut), c.megabytes * kMb) << c.fileType << " " << c.size;
    EXPECT_EQ(dbtest::FileSize(path), c.megabytes * kMb) << c.fileType << " " << c.size;
    EXPECT_EQ(request->state, PS_FMT_LAST_BYTES);
    PK_FREE(request);
    unlink(path.c_str());
  }
}

struct BackgroundRefusal {
  const char* name;
  int fileType;
  const char* size;
  int rc;
  int message;
  bool fileStays;  // the name existed before
};

// Each refusal gives its code and, through the request, its message; the
// file made for the request is removed again (an existing one stays as it
// was).
TEST_F(VolumeFiles, BackgroundRefusalsAndTheirMessages) {
  dir_.write("exists", "keep me");
  const BackgroundRefusal cases[] = {
      {"badsize", PS_FILE_DB, "12a", PS_FMT_BAD_SIZE, 7865, false},
      {"badtype", 5, "5", PS_FMT_BAD_TYPE, 7865, false},
      {"exists", PS_FILE_DB, "5", PS_FMT_EXISTS, 7862, true},
      {"nodir/file", PS_FILE_DB, "5", PS_FMT_CREATE_FAILED, 7863, false},
      {"toobig", PS_FILE_DB, "99999999999999999999", PS_FMT_NO_SPACE, 7860, false},
  };
  for (const BackgroundRefusal& c : cases) {
    std::string path = dir_.file(c.name);
    FormatVolumeRequest* request = NewRequest(path, c.fileType, c.size);
    int rc = 0;
    std::string console = dbtest::ConsoleDuring([&] { rc = psFormatVolumeThread(request); });
    EXPECT_EQ(rc, c.rc) << c.name;
    EXPECT_EQ(request->formatResult, c.rc) << c.name;
    char identifier[16];
    std::snprintf(identifier, sizeof(identifier), "BQX%04dE", c.message);
    EXPECT_NE(console.find(identifier), std::string::npos) << c.name << ": " << console;
    EXPECT_TRUE(zoztest::ConsoleHas(console, path)) << console;
    EXPECT_EQ(dir_.exists(c.name), c.fileStays) << c.name;
    PK_FREE(request);
  }
  EXPECT_EQ(dir_.read("exists"), "keep me");
}

TEST_F(VolumeFiles, BackgroundChecksTheFreeSpaceOfTheFileSystem) {
  BdFaultPlan plan;
  plan.freeBytes = 6 * kMb;
  io_.setPlan(plan);
  BdIoScope scope(io_.io());
  std::string path = dir_.file("nospace");
  FormatVolumeRequest* request = NewRequest(path, PS_FILE_DB, "9");
  std::string console = dbtest::ConsoleDuring([&] { EXPECT_EQ(psFormatVolumeThread(request), PS_FMT_NO_SPACE); });
  EXPECT_NE(console.find("BQX7860E"), std::string::npos) << console;
  EXPECT_FALSE(dir_.exists("nospace"));
  PK_FREE(request);

  plan.freeBytes = 100 * kMb;
  plan.failWriteAt = 2;
  io_.setPlan(plan);
  request = NewRequest(path, PS_FILE_DB, "5");
  console = dbtest::ConsoleDuring([&] { EXPECT_EQ(psFormatVolumeThread(request), PS_FMT_WRITE_FAILED); });
  EXPECT_NE(console.find("BQX7864E"), std::string::npos) << console;
  EXPECT_EQ(dbtest::FileSize(path), 4096);  // left as far as it was written
  PK_FREE(request);
}

// A cancel seen after the tenth block stops the formatting: the file keeps
// its ten blocks and the request reports the cancel.
TEST_F(VolumeFiles, ACancelStopsTheFormattingAtTheNextBlock) {
  BdIoScope scope(io_.io());
  std::string path = dir_.file("cancelled");
  FormatVolumeRequest* request = NewRequest(path, PS_FILE_DB, "5");
  io_.onWrite([request](int writes) {
    if (writes == 10) __atomic_store_n(&request->state, PS_FMT_CANCEL, __ATOMIC_RELEASE);
  });
  std::string console = dbtest::ConsoleDuring([&] { EXPECT_EQ(psFormatVolumeThread(request), PS_FMT_CANCELLED); });
  EXPECT_EQ(dbtest::FileSize(path), 40960);
  EXPECT_EQ(request->state, PS_FMT_CANCEL);
  EXPECT_EQ(request->formatResult, PS_FMT_CANCELLED);
  EXPECT_NE(console.find("BQX7866W"), std::string::npos) << console;
  io_.onWrite(nullptr);
  PK_FREE(request);
}

// A formatted volume of a defining type goes on to its definition; the
// types that are only sized stop in the defining state with 0.
TEST_F(VolumeFiles, AFormattedVolumeIsDefinedByItsType) {
  std::string path = dir_.file("sized");
  FormatVolumeRequest* request = NewRequest(path, PS_FILE_LOG, "9");
  EXPECT_EQ(psFormatVolumeThread(request), 0);
  EXPECT_EQ(request->state, PS_FMT_DEFINING);
  EXPECT_EQ(I64toLL(request->bytesFormatted), 9 * kMb);
  PK_FREE(request);

  // The database volume definition is the administration commands' (not
  // built here): its answer is the request's result.
  std::string dbPath = dir_.file("defined");
  request = NewRequest(dbPath, PS_FILE_DBVOL, "5");
  int rc = 0;
  std::string err = dbtest::CaptureStderr([&] { rc = psFormatVolumeThread(request); });
  EXPECT_NE(rc, 0);
  EXPECT_EQ(request->state, PS_FMT_DEFINING);
  EXPECT_EQ(dbtest::FileSize(dbPath), 5 * kMb);
  PK_FREE(request);
}

int QueryFormat(int32_t, void*, char* status) {
  std::snprintf(status, PROC_STATUS_SIZE, "Formatting a volume file.");
  return 0;
}

int CancelFormat(int32_t, void* data, const char*) {
  auto* request = static_cast<FormatVolumeRequest*>(data);
  __atomic_store_n(&request->cancelRequested, 1, __ATOMIC_RELEASE);
  __atomic_store_n(&request->state, PS_FMT_CANCEL, __ATOMIC_RELEASE);
  return 0;
}

// A background request on its own thread: CANCEL PROCESS stops it, and the
// formatter ends the process and frees the request.
TEST_F(VolumeFiles, ABackgroundRequestEndsItsProcess) {
  ASSERT_EQ(procInit(), 0);
  BdIoScope scope(io_.io());
  std::string path = dir_.file("background");
  FormatVolumeRequest* request = NewRequest(path, PS_FILE_DB, "5");
  request->background = 1;
  int32_t number = 0;
  ASSERT_EQ(procBeginProcess("FORMAT VOLUME", request, QueryFormat, CancelFormat, nullptr, &number, "DEFINE DBVOLUME",
                             nullptr),
            0);
  request->processNumber = number;
  io_.hold();
  int thread = -1;
  ASSERT_EQ(pkBeginNamedThread(psFormatVolumeThread, request, nullptr, &thread, "psFormatVolumeThread"), 0);
  ASSERT_TRUE(zoztest::PollUntil([&] { return io_.heldTransfers() == 1; }));
  EXPECT_EQ(procCancelProcess(number, "SYSTEM"), 0);
  io_.release();
  EXPECT_EQ(static_cast<int>(pkJoinThread(thread)), PS_FMT_CANCELLED);
  EXPECT_EQ(procIsActive(number), 0);
  EXPECT_EQ(dbtest::FileSize(path), 4096);
}

TEST_F(VolumeFiles, VolumeFilesMayBeCreated) { EXPECT_EQ(psFmtVolCreateAllowed(), 1); }

}  // namespace
