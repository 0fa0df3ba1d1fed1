// The block disk driver on temporary files: which files open and with what
// capacity, the lock against another process, symbolic links, the disk
// table, sorted vector batches (positionings and segments seen through the
// test implementation of the file operation table), complete transfers,
// faults, the server thread with its order merging, its hand-overs and
// cancel at close, and sync.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "database/bd.h"
#include "database/bd_int.h"
#include "tests/database/db_test_support.h"

namespace {

constexpr int kBlock = BD_BLOCK_SIZE;

class BlockDisk : public ::testing::Test {
 protected:
  void SetUp() override { dbtest::InitServices(); }
  void TearDown() override {
    for (int32_t handle : open_) bdClose(handle);
    // Server threads free their slots after a close; wait for them.
    for (int32_t handle : open_) zoztest::PollUntil([&] { return !bd::SlotInUse(handle); });
  }

  std::string File(const std::string& name, off_t size) {
    std::string path = dir_.file(name);
    dbtest::MakeFile(path, size);
    return path;
  }

  // Opens and remembers the handle for the tear-down: the bdOpen result.
  int Open(const std::string& path, int keepOrder, int server, int32_t* handle, int32_t* capacity = nullptr,
           int32_t* sectorSize = nullptr) {
    int32_t cap = -1, blockSize = -1, sector = -1;
    *handle = -1;
    int rc = bdOpen(path.c_str(), keepOrder, server, nullptr, nullptr, &cap, &blockSize, &sector, handle);
    if (rc == 0) {
      open_.push_back(*handle);
      EXPECT_EQ(blockSize, kBlock);
    }
    if (capacity != nullptr) *capacity = cap;
    if (sectorSize != nullptr) *sectorSize = sector;
    return rc;
  }

  void Forget(int32_t handle) { open_.erase(std::remove(open_.begin(), open_.end(), handle), open_.end()); }

  // The test implementation of the file calls; it outlives every disk
  // opened through it (they are closed in the tear-down).
  BdTestIo io_;
  zoztest::TempDir dir_;
  std::vector<int32_t> open_;
};

// Buffers of whole blocks whose bytes tell block and generation apart.
std::vector<unsigned char> Pattern(int blocks, int generation) {
  std::vector<unsigned char> bytes(static_cast<size_t>(blocks) * kBlock);
  for (size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<unsigned char>((i / kBlock) * 7 + generation * 31 + (i % 251));
  return bytes;
}

std::vector<bdBatchEntry> Entries(std::vector<unsigned char>& area, int firstBlock, int count) {
  std::vector<bdBatchEntry> entries(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i)
    entries[static_cast<size_t>(i)] = {firstBlock + i, area.data() + static_cast<size_t>(i) * kBlock, 0, -1};
  return entries;
}

// ---------------------------------------------------------------------------
// Opening
// ---------------------------------------------------------------------------

struct CapacityCase {
  off_t size;
  int rc;
  int32_t capacity;
};

TEST_F(BlockDisk, CapacityIsTheSizeInWholeBlocks) {
  const CapacityCase cases[] = {
      {4095, 0, 0},
      {4096, 0, 1},
      {10 * 1024 * 1024 + 100, 0, 2560},
      {0, -1, -1},
  };
  int n = 0;
  for (const CapacityCase& c : cases) {
    std::string path = File("cap" + std::to_string(n++), c.size);
    int32_t handle = -1, capacity = -1, sector = -1;
    std::string console =
        dbtest::ConsoleDuring([&] { EXPECT_EQ(Open(path, 0, 0, &handle, &capacity, &sector), c.rc); });
    EXPECT_EQ(capacity, c.capacity) << c.size;
    if (c.rc == 0) {
      EXPECT_EQ(sector, kBlock);
      EXPECT_EQ(bdClose(handle), 0);
      Forget(handle);
    } else {
      EXPECT_NE(console.find("can not be opened because its size is zero"), std::string::npos) << console;
    }
  }
}

// A fault plan's filter without a slash looks at the file's own name: a
// folder whose name holds the text (as a scratch folder's random name may)
// does not fault the other files in it.
TEST_F(BlockDisk, AFaultFilterLooksAtTheFileNameNotItsFolder) {
  const std::string folder = dir_.file("xk2y");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  BdFaultPlan plan;
  plan.pathFilter = "k2";
  plan.failWriteAt = 1;
  plan.failPersistent = true;
  io_.setPlan(plan);
  BdIoScope scope(io_.io());
  int32_t k1 = -1, k2 = -1;
  dbtest::MakeFile(folder + "/k1", 8 * kBlock);
  dbtest::MakeFile(folder + "/k2", 8 * kBlock);
  ASSERT_EQ(Open(folder + "/k1", 0, 0, &k1), 0);
  ASSERT_EQ(Open(folder + "/k2", 0, 0, &k2), 0);
  std::vector<unsigned char> block(kBlock, 0x5A);
  EXPECT_EQ(bdWrite(k1, 1, block.data()), 0);
  EXPECT_NE(bdWrite(k2, 1, block.data()), 0);
  EXPECT_EQ(io_.faultsInjected(), 1);
}

TEST_F(BlockDisk, OnlyRegularFilesOpen) {
  int32_t handle = -1;
  std::string console = dbtest::ConsoleDuring([&] { EXPECT_EQ(Open("/dev/zero", 0, 0, &handle), -1); });
  EXPECT_NE(console.find("is an unsupported file type"), std::string::npos) << console;

  console = dbtest::ConsoleDuring([&] { EXPECT_EQ(Open(dir_.path(), 0, 0, &handle), -1); });
  EXPECT_NE(console.find("BQX7806E"), std::string::npos) << console;

  console = dbtest::ConsoleDuring([&] { EXPECT_EQ(Open(dir_.file("missing"), 0, 1, &handle), -1); });
  EXPECT_NE(console.find("BQX7806E"), std::string::npos) << console;
  // A failed open leaves the slot free for the next disk.
  std::string path = File("ok", 8 * kBlock);
  ASSERT_EQ(Open(path, 0, 0, &handle), 0);
  EXPECT_EQ(handle, 0);
}

// A chain of `links` symbolic links to a file, each relative to its own
// directory: link i in directory d<i> points to ../d<i+1>/link<i+1>.
std::string LinkChain(const zoztest::TempDir& dir, const std::string& target, int links) {
  std::string next = target;
  for (int i = links; i >= 1; --i) {
    std::string sub = dir.file("d" + std::to_string(i));
    mkdir(sub.c_str(), 0700);
    std::string link = sub + "/link" + std::to_string(i);
    std::string relative = i == links ? "../" + target.substr(target.rfind('/') + 1)
                                      : "../d" + std::to_string(i + 1) + "/link" + std::to_string(i + 1);
    EXPECT_EQ(symlink(relative.c_str(), link.c_str()), 0) << link;
    next = link;
  }
  return next;
}

TEST_F(BlockDisk, SymbolicLinksAreFollowedUpToEight) {
  int32_t handle = -1, capacity = -1;
  {
    zoztest::TempDir chains;
    std::string file8 = chains.file("vol8");
    dbtest::MakeFile(file8, 16 * kBlock);
    std::string eight = LinkChain(chains, file8, 8);
    ASSERT_EQ(Open(eight, 0, 0, &handle, &capacity), 0);
    EXPECT_EQ(capacity, 16);
    EXPECT_EQ(bdClose(handle), 0);
    Forget(handle);
  }
  zoztest::TempDir chains;
  std::string file9 = chains.file("vol9");
  dbtest::MakeFile(file9, 16 * kBlock);
  std::string nine = LinkChain(chains, file9, 9);
  std::string console = dbtest::ConsoleDuring([&] { EXPECT_EQ(Open(nine, 0, 0, &handle), -1); });
  EXPECT_NE(console.find("BQX7833E"), std::string::npos) << console;
  EXPECT_NE(console.find("BQX7807E"), std::string::npos) << console;
}

TEST_F(BlockDisk, ResolvesRelativeAndAbsoluteTargets) {
  std::string target = File("real", kBlock);
  std::string sub = dir_.file("sub");
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  ASSERT_EQ(symlink("../real", (sub + "/rel").c_str()), 0);
  ASSERT_EQ(symlink((sub + "/rel").c_str(), dir_.file("abs").c_str()), 0);
  char result[4096];
  ASSERT_EQ(psGetLinkName(dir_.file("abs").c_str(), result, sizeof(result)), 0);
  EXPECT_EQ(std::string(result), sub + "/../real");
  ASSERT_EQ(psGetLinkName(target.c_str(), result, sizeof(result)), 0);
  EXPECT_EQ(std::string(result), target);
}

// The helper process of the lock test: this test binary started again with
// only this test selected and the volume in its environment. It opens the
// volume through the driver, says so on one pipe and holds it until the
// other pipe is closed. Without the environment it skips.
TEST(BlockDiskHelper, HoldVolumeOpen) {
  const char* volume = std::getenv("ZOZ_DB_HOLD_VOLUME");
  if (volume == nullptr) GTEST_SKIP() << "runs only as the lock test's helper";
  dbtest::InitServices();
  int ready = std::atoi(std::getenv("ZOZ_DB_READY_FD"));
  int finish = std::atoi(std::getenv("ZOZ_DB_FINISH_FD"));
  int32_t capacity, blockSize, sector, handle, second = -1;
  // It also opens and closes the volume a second time, through the driver
  // and directly, as the volume manager's reads of the fixed area do: the
  // lock stays with the first open.
  bool opened = bdOpen(volume, 0, 0, nullptr, nullptr, &capacity, &blockSize, &sector, &handle) == 0 &&
                bdOpen(volume, 0, 0, nullptr, nullptr, &capacity, &blockSize, &sector, &second) == 0;
  if (opened) bdClose(second);
  int raw = open(volume, O_RDONLY | O_CLOEXEC);
  if (raw >= 0) close(raw);
  char answer = opened ? 'y' : 'n';
  ASSERT_EQ(write(ready, &answer, 1), 1);
  char end;
  while (read(finish, &end, 1) > 0) {
  }
  bdClose(handle);
}

// Another process holds the volume open through the driver (and has opened
// and closed it again meanwhile): the open here is refused with 7805 until
// that process ends.
TEST_F(BlockDisk, AVolumeOpenInAnotherProcessIsLocked) {
  std::string path = File("shared", 32 * kBlock);
  int ready[2], finish[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(finish, O_CLOEXEC), 0);
  zoztest::ProcOptions options;
  options.setEnv = {{"ZOZ_DB_HOLD_VOLUME", path}, {"ZOZ_DB_READY_FD", std::to_string(ready[1])},
                    {"ZOZ_DB_FINISH_FD", std::to_string(finish[0])}, {"TMPDIR", dir_.path()}};
  options.keepFds = {ready[1], finish[0]};
  std::unique_ptr<zoztest::Process> child = zoztest::StartTestChild("BlockDiskHelper.HoldVolumeOpen", options);
  close(ready[1]);
  close(finish[0]);
  char answer = 0;
  pollfd p{ready[0], POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 30000), 1) << "the holding child did not answer";
  ASSERT_EQ(read(ready[0], &answer, 1), 1);
  ASSERT_EQ(answer, 'y');

  int32_t handle = -1;
  std::string console = dbtest::ConsoleDuring([&] { EXPECT_EQ(Open(path, 0, 0, &handle), -1); });
  EXPECT_NE(console.find("BQX7805E"), std::string::npos) << console;
  console = dbtest::ConsoleDuring([&] { EXPECT_EQ(Open(path, 0, 1, &handle), -1); });
  EXPECT_NE(console.find("BQX7805E"), std::string::npos) << console;

  close(finish[1]);
  zoztest::ProcResult result = child->wait(30000);
  EXPECT_EQ(result.status, 0) << zoztest::Describe(result);
  close(ready[0]);
  EXPECT_EQ(Open(path, 0, 0, &handle), 0);
}

TEST_F(BlockDisk, TheTableGrowsByTenAndReusesTheLowestFreeHandle) {
  ASSERT_EQ(bd::TableSlots() >= 10, true);
  int slotsBefore = bd::TableSlots();
  std::vector<int32_t> handles;
  for (int i = 0; i < 11; ++i) {
    int32_t handle = -1;
    ASSERT_EQ(Open(File("disk" + std::to_string(i), 4 * kBlock), 0, 0, &handle), 0);
    handles.push_back(handle);
  }
  for (int i = 0; i < 11; ++i) EXPECT_EQ(handles[static_cast<size_t>(i)], i);
  EXPECT_EQ(bd::TableSlots(), std::max(slotsBefore, 20));
  ASSERT_EQ(bdClose(3), 0);
  Forget(3);
  int32_t handle = -1;
  ASSERT_EQ(Open(File("again", 4 * kBlock), 0, 0, &handle), 0);
  EXPECT_EQ(handle, 3);
}

// ---------------------------------------------------------------------------
// Batches
// ---------------------------------------------------------------------------

class BlockDiskBatch : public BlockDisk, public ::testing::WithParamInterface<int> {};

// 64 consecutive blocks whose buffers lie end to end are one positioning and
// one segment; with 64 separate buffers they are four transfers of 16
// segments each. The data reads back the same either way, with and without
// a server thread.
TEST_P(BlockDiskBatch, RunsOfConsecutiveBlocksMakeVectorTransfers) {
  const int server = GetParam();
  BdTestIo& io = io_;
  BdIoScope scope(io.io());
  int32_t handle = -1;
  ASSERT_EQ(Open(File("runs", 128 * kBlock), 0, server, &handle), 0);

  std::vector<unsigned char> area = Pattern(64, 1);
  std::vector<bdBatchEntry> entries = Entries(area, 10, 64);
  int32_t status = -1;
  io.clearTransfers();
  ASSERT_EQ(bdBatch(handle, BD_WRITE, entries.data(), 64, &status), 0);
  EXPECT_EQ(status, 0);
  std::vector<BdTransferRecord> transfers = io.transfers();
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_EQ(transfers[0].offset, 10LL * kBlock);
  EXPECT_EQ(transfers[0].segments, 1);
  EXPECT_EQ(transfers[0].bytes, 64LL * kBlock);
  for (const bdBatchEntry& e : entries) EXPECT_EQ(e.status, 0);

  std::vector<std::vector<unsigned char>> separate(64, std::vector<unsigned char>(kBlock, 0));
  std::vector<bdBatchEntry> reads(64);
  for (int i = 0; i < 64; ++i) reads[static_cast<size_t>(i)] = {10 + i, separate[static_cast<size_t>(i)].data(), 0, -1};
  io.clearTransfers();
  ASSERT_EQ(bdBatch(handle, BD_READ, reads.data(), 64, &status), 0);
  EXPECT_EQ(status, 0);
  transfers = io.transfers();
  ASSERT_EQ(transfers.size(), 4u);
  for (size_t t = 0; t < 4; ++t) {
    EXPECT_EQ(transfers[t].operation, BD_READ);
    EXPECT_EQ(transfers[t].segments, 16);
    EXPECT_EQ(transfers[t].offset, static_cast<int64_t>(10 + 16 * t) * kBlock);
  }
  for (int i = 0; i < 64; ++i)
    EXPECT_EQ(
        std::memcmp(separate[static_cast<size_t>(i)].data(), area.data() + static_cast<size_t>(i) * kBlock, kBlock), 0)
        << "block " << i;
}

// Entries given in descending order are sorted into one run; the caller's
// array keeps its order. With keep-order set they go one by one as given.
TEST_P(BlockDiskBatch, BatchesAreSortedUnlessTheOrderIsKept) {
  const int server = GetParam();
  BdTestIo& io = io_;
  BdIoScope scope(io.io());
  for (int keepOrder = 0; keepOrder <= 1; ++keepOrder) {
    int32_t handle = -1;
    ASSERT_EQ(Open(File("sort" + std::to_string(keepOrder), 16 * kBlock), keepOrder, server, &handle), 0);
    std::vector<unsigned char> area = Pattern(8, 2);
    std::vector<bdBatchEntry> entries(8);
    for (int i = 0; i < 8; ++i)
      entries[static_cast<size_t>(i)] = {7 - i, area.data() + static_cast<size_t>(7 - i) * kBlock, 0, -1};
    io.clearTransfers();
    int32_t status = -1;
    ASSERT_EQ(bdBatch(handle, BD_WRITE, entries.data(), 8, &status), 0);
    EXPECT_EQ(entries[0].blockNum, 7);
    std::vector<BdTransferRecord> transfers = io.transfers();
    if (keepOrder) {
      ASSERT_EQ(transfers.size(), 8u);
      for (int i = 0; i < 8; ++i) EXPECT_EQ(transfers[static_cast<size_t>(i)].offset, (7 - i) * kBlock);
    } else {
      ASSERT_EQ(transfers.size(), 1u);
      EXPECT_EQ(transfers[0].segments, 1);
      EXPECT_EQ(transfers[0].offset, 0);
    }
    std::string content = dbtest::ReadFile(dir_.file("sort" + std::to_string(keepOrder)));
    EXPECT_EQ(std::memcmp(content.data(), area.data(), area.size()), 0);
  }
}

// A read batch of several runs announces each run before its first
// transfer, so the system fetches them together; a read of one run and a
// write announce nothing. The blocks read back as written.
TEST_P(BlockDiskBatch, AReadOfSeveralRunsAnnouncesEveryRunFirst) {
  const int server = GetParam();
  BdTestIo& io = io_;
  BdIoScope scope(io.io());
  int32_t handle = -1;
  ASSERT_EQ(Open(File("ahead", 64 * kBlock), 0, server, &handle), 0);
  std::vector<unsigned char> area = Pattern(64, 3);
  std::vector<bdBatchEntry> all = Entries(area, 0, 64);
  int32_t status = -1;
  io.clearTransfers();
  ASSERT_EQ(bdBatch(handle, BD_WRITE, all.data(), 64, &status), 0);
  EXPECT_TRUE(io.announcements().empty());

  // Blocks 40, 41 | 7 | 20, 21, 22 | 63, given out of order.
  const int blocks[] = {63, 20, 7, 41, 21, 40, 22};
  std::vector<std::vector<unsigned char>> got(7, std::vector<unsigned char>(kBlock, 0));
  std::vector<bdBatchEntry> reads(7);
  for (size_t i = 0; i < 7; ++i) reads[i] = {blocks[i], got[i].data(), 0, -1};
  io.clearTransfers();
  ASSERT_EQ(bdBatch(handle, BD_READ, reads.data(), 7, &status), 0);
  EXPECT_EQ(status, 0);
  std::vector<BdAnnouncement> announced = io.announcements();
  ASSERT_EQ(announced.size(), 4u);
  const int64_t runs[4][2] = {{7, 1}, {20, 3}, {40, 2}, {63, 1}};
  for (size_t r = 0; r < 4; ++r) {
    EXPECT_EQ(announced[r].offset, runs[r][0] * kBlock) << r;
    EXPECT_EQ(announced[r].length, runs[r][1] * kBlock) << r;
    EXPECT_EQ(announced[r].transfersBefore, 0u) << r;
  }
  EXPECT_EQ(io.transfers().size(), 4u);
  for (size_t i = 0; i < 7; ++i)
    EXPECT_EQ(std::memcmp(got[i].data(), area.data() + static_cast<size_t>(blocks[i]) * kBlock, kBlock), 0)
        << "block " << blocks[i];

  std::vector<unsigned char> one(4 * kBlock, 0);
  std::vector<bdBatchEntry> run = Entries(one, 30, 4);
  io.clearTransfers();
  ASSERT_EQ(bdBatch(handle, BD_READ, run.data(), 4, &status), 0);
  EXPECT_TRUE(io.announcements().empty());
  EXPECT_EQ(std::memcmp(one.data(), area.data() + 30 * kBlock, one.size()), 0);
}

// Blocks read together past the system's cache come back as they were
// written through the cache, however many (more than one turn of the
// ring) and in whatever order, all in one gathered call on a descriptor of
// their own; buffers not aligned to a block, or a table that offers no
// gathered reads, give 1 with nothing read.
TEST_P(BlockDiskBatch, BlocksReadTogetherComeBackAsWritten) {
  BdTestIo& io = io_;
  BdIoScope scope(io.io());
  constexpr int kBlocks = 1100, kRead = 600;
  int32_t handle = -1;
  const std::string path = File("together", kBlocks * kBlock);
  ASSERT_EQ(Open(path, 0, GetParam(), &handle), 0);
  std::vector<unsigned char> area = Pattern(kBlocks, 4);
  int32_t status = -1;
  for (int first = 0; first < kBlocks; first += 50) {
    std::vector<bdBatchEntry> part(50);
    for (int i = 0; i < 50; ++i)
      part[static_cast<size_t>(i)] = {first + i, area.data() + static_cast<size_t>(first + i) * kBlock, 0, -1};
    ASSERT_EQ(bdBatch(handle, BD_WRITE, part.data(), 50, &status), 0);
  }
  BdFaultPlan plan;
  plan.gatherReads = true;
  io.setPlan(plan);
  std::unique_ptr<unsigned char, decltype(&std::free)> got(
      static_cast<unsigned char*>(std::aligned_alloc(kBlock, static_cast<size_t>(kRead + 1) * kBlock)), &std::free);
  ASSERT_NE(got, nullptr);
  std::memset(got.get(), 0, static_cast<size_t>(kRead + 1) * kBlock);
  // Blocks 0, 7, 14, ... taken modulo the disk: all different.
  std::vector<bdBatchEntry> reads(kRead);
  for (int i = 0; i < kRead; ++i)
    reads[static_cast<size_t>(i)] = {(i * 7) % kBlocks, got.get() + static_cast<size_t>(i) * kBlock, 0, -1};
  io.clearTransfers();
  ASSERT_EQ(bdReadTogether(handle, reads.data(), kRead), 0);
  for (int i = 0; i < kRead; ++i) {
    const int block = (i * 7) % kBlocks;
    EXPECT_EQ(std::memcmp(got.get() + static_cast<size_t>(i) * kBlock, area.data() + static_cast<size_t>(block) * kBlock,
                          kBlock),
              0)
        << "block " << block;
    EXPECT_EQ(reads[static_cast<size_t>(i)].status, 0);
  }
  const std::vector<BdTransferRecord> transfers = io.transfers();
  ASSERT_EQ(transfers.size(), static_cast<size_t>(kRead));
  for (const BdTransferRecord& r : transfers) {
    EXPECT_EQ(r.gathered, 1) << r.offset;
    EXPECT_EQ(r.path, path);
    EXPECT_EQ(r.moved, kBlock) << r.offset;
  }
  EXPECT_TRUE(io.announcements().empty());

  std::vector<bdBatchEntry> odd = {{3, got.get() + 1, 0, -1}};
  io.clearTransfers();
  EXPECT_EQ(bdReadTogether(handle, odd.data(), 1), 1);
  io.setPlan(BdFaultPlan{});
  EXPECT_EQ(bdReadTogether(handle, reads.data(), kRead), 1);
  EXPECT_TRUE(io.transfers().empty());
}

// Blocks given up from the cache (bdDontNeed) or announced as needed soon
// (bdWillNeed) go to the table's advice once per run of consecutive blocks
// (in block order, duplicates within their run), with no transfer and
// nothing to the other advice; a bad handle or a block outside the disk is
// refused with nothing advised, and the data reads back unchanged.
TEST_P(BlockDiskBatch, BlocksGivenUpFromTheCacheGoOncePerRun) {
  BdTestIo& io = io_;
  BdIoScope scope(io.io());
  int32_t handle = -1;
  ASSERT_EQ(Open(File("dontneed", 64 * kBlock), 0, GetParam(), &handle), 0);
  std::vector<unsigned char> area = Pattern(64, 5);
  std::vector<bdBatchEntry> all = Entries(area, 0, 64);
  int32_t status = -1;
  ASSERT_EQ(bdBatch(handle, BD_WRITE, all.data(), 64, &status), 0);

  struct Advice {
    const char* name;
    int (*call)(int32_t, const bdBatchEntry*, int32_t);
    std::vector<BdAnnouncement> (BdTestIo::*made)();
    std::vector<BdAnnouncement> (BdTestIo::*other)();
  };
  const Advice advices[] = {{"dontneed", bdDontNeed, &BdTestIo::givenUp, &BdTestIo::announcements},
                            {"willneed", bdWillNeed, &BdTestIo::announcements, &BdTestIo::givenUp}};
  for (const Advice& advice : advices) {
    SCOPED_TRACE(advice.name);
    // Blocks 3, 4 | 10 | 32 | 62, 63, given out of order and 4 twice.
    const int blocks[] = {63, 10, 4, 32, 3, 4, 62};
    std::vector<bdBatchEntry> drops(7);
    for (size_t i = 0; i < 7; ++i) drops[i] = {blocks[i], nullptr, 0, -1};
    io.clearTransfers();
    EXPECT_EQ(advice.call(handle, drops.data(), 7), 0);
    std::vector<BdAnnouncement> given = (io.*advice.made)();
    ASSERT_EQ(given.size(), 4u);
    const int64_t runs[4][2] = {{3, 2}, {10, 1}, {32, 1}, {62, 2}};
    for (size_t r = 0; r < 4; ++r) {
      EXPECT_EQ(given[r].offset, runs[r][0] * kBlock) << r;
      EXPECT_EQ(given[r].length, runs[r][1] * kBlock) << r;
      EXPECT_NE(given[r].path.find("dontneed"), std::string::npos) << given[r].path;
    }
    EXPECT_TRUE(io.transfers().empty());
    EXPECT_TRUE((io.*advice.other)().empty());

    bdBatchEntry outside[2] = {{5, nullptr, 0, -1}, {64, nullptr, 0, -1}};
    io.clearTransfers();
    std::string text = dbtest::ConsoleDuring([&] {
      EXPECT_EQ(advice.call(handle, outside, 2), -1);
      EXPECT_EQ(advice.call(handle + 1, drops.data(), 1), -1);
      EXPECT_EQ(advice.call(handle, drops.data(), 0), -1);
    });
    EXPECT_NE(text.find("outside disk"), std::string::npos) << text;
    EXPECT_NE(text.find("Bad handle passed to disk driver"), std::string::npos) << text;
    EXPECT_TRUE((io.*advice.made)().empty());
  }

  std::vector<unsigned char> back(64 * kBlock, 0);
  std::vector<bdBatchEntry> reads = Entries(back, 0, 64);
  ASSERT_EQ(bdBatch(handle, BD_READ, reads.data(), 64, &status), 0);
  EXPECT_EQ(back, area);
}

// Two entries for one block are two transfers in the caller's order: the
// later one's data stays.
TEST_P(BlockDiskBatch, TheSameBlockTwiceIsWrittenInTheGivenOrder) {
  BdTestIo& io = io_;
  BdIoScope scope(io.io());
  int32_t handle = -1;
  ASSERT_EQ(Open(File("twice", 8 * kBlock), 0, GetParam(), &handle), 0);
  std::vector<unsigned char> first(kBlock, 0x11), second(kBlock, 0x22);
  bdBatchEntry entries[2] = {{5, first.data(), 0, -1}, {5, second.data(), 0, -1}};
  int32_t status = -1;
  io.clearTransfers();
  ASSERT_EQ(bdBatch(handle, BD_WRITE, entries, 2, &status), 0);
  EXPECT_EQ(io.transfers().size(), 2u);
  std::vector<unsigned char> back(kBlock);
  ASSERT_EQ(bdRead(handle, 5, back.data()), 0);
  EXPECT_EQ(back, second);
}

TEST_P(BlockDiskBatch, BadBatchesAreRefusedBeforeAnythingMoves) {
  BdTestIo& io = io_;
  BdIoScope scope(io.io());
  int32_t handle = -1, capacity = -1;
  ASSERT_EQ(Open(File("bad", 64 * kBlock + 100), 0, GetParam(), &handle, &capacity), 0);
  ASSERT_EQ(capacity, 64);
  std::vector<unsigned char> area = Pattern(65, 3);
  std::vector<bdBatchEntry> entries = Entries(area, 0, 65);
  int32_t status = 0;
  struct Case {
    int32_t handle;
    int32_t operation;
    int32_t count;
    int32_t firstBlock;
    int rc;
    const char* diagnostic;
  };
  const Case cases[] = {
      {handle, BD_WRITE, 0, 0, -1, "Bad batch count passed to disk driver - 0."},
      {handle, BD_WRITE, 65, 0, -1, "Bad batch count passed to disk driver - 65."},
      {handle, BD_WRITE, 1, 64, -1, "is outside disk"},
      {handle, BD_WRITE, 2, 63, -1, "is outside disk"},
      {handle, BD_READ, 1, -1, -1, "is outside disk"},
      {handle, 3, 1, 0, -1, "Bad operation passed to disk driver - 3."},
      {-1, BD_WRITE, 1, 0, -1, "Bad handle passed to disk driver - -1."},
      {9999, BD_WRITE, 1, 0, -1, "Bad handle passed to disk driver - 9999."},
      {handle + 1, BD_WRITE, 1, 0, -1, "Bad handle passed to disk driver"},
      {handle, BD_WRITE, 1, 63, 0, nullptr},
      {handle, BD_WRITE, 64, 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    for (int i = 0; i < 65; ++i) entries[static_cast<size_t>(i)].blockNum = c.firstBlock + i;
    io.clearTransfers();
    std::string console = dbtest::ConsoleDuring(
        [&] { EXPECT_EQ(bdBatch(c.handle, c.operation, entries.data(), c.count, &status), c.rc); });
    if (c.diagnostic != nullptr) {
      EXPECT_NE(console.find(c.diagnostic), std::string::npos) << console;
      EXPECT_TRUE(io.transfers().empty()) << c.diagnostic;
    }
  }
}

// Short transfers are continued until every byte moved.
TEST_P(BlockDiskBatch, ShortTransfersAreCompleted) {
  BdTestIo& io = io_;
  BdFaultPlan plan;
  plan.maxTransferBytes = 1000;
  io.setPlan(plan);
  BdIoScope scope(io.io());
  int32_t handle = -1;
  ASSERT_EQ(Open(File("short", 16 * kBlock), 0, GetParam(), &handle), 0);
  std::vector<unsigned char> area = Pattern(3, 4);
  std::vector<bdBatchEntry> entries = Entries(area, 2, 3);
  int32_t status = -1;
  ASSERT_EQ(bdBatch(handle, BD_WRITE, entries.data(), 3, &status), 0);
  EXPECT_EQ(status, 0);
  std::vector<unsigned char> back(3 * kBlock, 0);
  std::vector<bdBatchEntry> reads = Entries(back, 2, 3);
  ASSERT_EQ(bdBatch(handle, BD_READ, reads.data(), 3, &status), 0);
  EXPECT_EQ(back, area);
  EXPECT_GE(io.reads(), 13);  // 12288 bytes, 1000 at a time
}

// A file cut shorter behind the driver's back: the read that meets its end
// fails instead of handing back a block that was never read.
TEST_P(BlockDiskBatch, AReadThatMeetsTheEndOfTheFileFails) {
  std::string path = File("cut", 8 * kBlock);
  int32_t handle = -1;
  ASSERT_EQ(Open(path, 0, GetParam(), &handle), 0);
  ASSERT_EQ(truncate(path.c_str(), 6 * kBlock + 10), 0);
  std::vector<unsigned char> back(2 * kBlock);
  std::vector<bdBatchEntry> reads = Entries(back, 6, 2);
  int32_t status = 0;
  std::string console =
      dbtest::ConsoleDuring([&] { EXPECT_EQ(bdBatch(handle, BD_READ, reads.data(), 2, &status), -1); });
  EXPECT_EQ(status, -1);
  EXPECT_NE(console.find("ended at the end of the file"), std::string::npos) << console;
  EXPECT_EQ(bdRead(handle, 5, back.data()), 0);
}

struct FaultCase {
  int operation;
  const char* message;
};

// An I/O error fails the batch with -1 in the status word and its message;
// the runs before it were done, the runs after it are not tried.
TEST_P(BlockDiskBatch, AnIoErrorFailsTheBatch) {
  const FaultCase cases[] = {{BD_WRITE, "BQX8556E"}, {BD_READ, "BQX8555E"}};
  for (const FaultCase& c : cases) {
    BdTestIo& io = io_;
    io.reset();
    BdFaultPlan plan;
    if (c.operation == BD_WRITE)
      plan.failWriteAt = 2;
    else
      plan.failReadAt = 2;
    io.setPlan(plan);
    BdIoScope scope(io.io());
    int32_t handle = -1;
    ASSERT_EQ(Open(File("eio" + std::to_string(c.operation), 16 * kBlock), 0, GetParam(), &handle), 0);
    std::vector<unsigned char> area = Pattern(3, 5);
    // Three runs: blocks 1, 3 and 5.
    bdBatchEntry entries[3] = {
        {1, area.data(), 0, 9}, {3, area.data() + kBlock, 0, 9}, {5, area.data() + 2 * kBlock, 0, 9}};
    int32_t status = 0;
    std::string console =
        dbtest::ConsoleDuring([&] { EXPECT_EQ(bdBatch(handle, c.operation, entries, 3, &status), -1); });
    EXPECT_EQ(status, -1);
    EXPECT_NE(console.find(c.message), std::string::npos) << console;
    EXPECT_EQ(io.transfers().size(), 2u);
    EXPECT_EQ(io.faultsInjected(), 1);
    // The disk stays usable.
    EXPECT_EQ(bdWrite(handle, 0, area.data()), 0);
  }
}

// The test implementation's crash: the first sectors of the page reach the
// file, nothing written after them does; the driver reports the sector size
// the implementation gives.
TEST_P(BlockDiskBatch, ACrashKeepsOnlyTheFirstSectorsOfThePage) {
  std::string path = File("crash", 8 * kBlock);
  BdTestIo& io = io_;
  BdFaultPlan plan;
  plan.sectorSize = 512;
  plan.crashAtWrite = 2;
  plan.crashSectors = 3;
  io.setPlan(plan);
  BdIoScope scope(io.io());
  int32_t handle = -1, capacity = -1, sector = -1;
  ASSERT_EQ(Open(path, 0, GetParam(), &handle, &capacity, &sector), 0);
  EXPECT_EQ(sector, 512);
  std::vector<unsigned char> old(kBlock, 0xAA), fresh(kBlock, 0x55);
  ASSERT_EQ(bdWrite(handle, 2, old.data()), 0);
  ASSERT_EQ(bdWrite(handle, 2, fresh.data()), 0);  // the crash
  EXPECT_TRUE(io.crashed());
  ASSERT_EQ(bdWrite(handle, 3, fresh.data()), 0);  // lost
  std::string content = dbtest::ReadFile(path);
  ASSERT_EQ(content.size(), static_cast<size_t>(8 * kBlock));
  for (int i = 0; i < kBlock; ++i)
    ASSERT_EQ(static_cast<unsigned char>(content[2 * kBlock + i]), i < 1536 ? 0x55 : 0xAA) << i;
  for (int i = 0; i < kBlock; ++i) ASSERT_EQ(content[3 * kBlock + i], 0) << i;
}

TEST_P(BlockDiskBatch, SyncForcesTheDisk) {
  BdTestIo& io = io_;
  BdIoScope scope(io.io());
  int32_t handle = -1;
  ASSERT_EQ(Open(File("sync", 8 * kBlock), 0, GetParam(), &handle), 0);
  std::vector<unsigned char> block(kBlock, 1);
  ASSERT_EQ(bdWrite(handle, 1, block.data()), 0);
  EXPECT_EQ(bdSync(handle), 0);
  EXPECT_EQ(io.syncs(), 1);

  BdFaultPlan plan;
  plan.failSync = true;
  io.setPlan(plan);
  std::string console = dbtest::ConsoleDuring([&] { EXPECT_EQ(bdSync(handle), -1); });
  EXPECT_NE(console.find("FSYNC failed on disk"), std::string::npos) << console;

  console = dbtest::ConsoleDuring([&] { EXPECT_EQ(bdSync(handle + 1), -1); });
  EXPECT_NE(console.find("Close failed - invalid handle"), std::string::npos) << console;
  console = dbtest::ConsoleDuring([&] { EXPECT_EQ(bdSync(-5), -1); });
  EXPECT_NE(console.find("Bad handle passed to disk driver - -5."), std::string::npos) << console;
}

// bdSyncWrites syncs a file only when a write to it through the driver, by
// any open of it, ended since its last successful sync; bdSync always.
TEST_P(BlockDiskBatch, SyncOfWritesLeavesAFileNothingWasWrittenToSinceItsLastSync) {
  BdTestIo& io = io_;
  BdIoScope scope(io.io());
  const std::string path = File("syncwrites", 8 * kBlock);
  int32_t first = -1, second = -1;
  ASSERT_EQ(Open(path, 0, GetParam(), &first), 0);
  ASSERT_EQ(Open(path, 0, GetParam(), &second), 0);
  std::vector<unsigned char> block(kBlock, 4);
  struct Step {
    const char* what;
    std::function<int()> call;
    int syncs;  // the count of syncs after the step
  } steps[] = {
      {"the first sync after the opens", [&] { return bdSyncWrites(first); }, 1},
      {"nothing written since", [&] { return bdSyncWrites(first); }, 1},
      {"the other open, covered by that sync", [&] { return bdSyncWrites(second); }, 1},
      {"a write through the other open", [&] { return bdWrite(second, 2, block.data()); }, 1},
      {"synced through the first", [&] { return bdSyncWrites(first); }, 2},
      {"and covered for the other", [&] { return bdSyncWrites(second); }, 2},
      {"the plain sync always syncs", [&] { return bdSync(first); }, 3},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(step.call(), 0) << step.what;
    EXPECT_EQ(io.syncs(), step.syncs) << step.what;
  }

  // A failed sync covers nothing.
  ASSERT_EQ(bdWrite(first, 1, block.data()), 0);
  BdFaultPlan plan;
  plan.failSync = true;
  io.setPlan(plan);
  std::string console = dbtest::ConsoleDuring([&] { EXPECT_EQ(bdSyncWrites(first), -1); });
  EXPECT_NE(console.find("FSYNC failed on disk"), std::string::npos) << console;
  io.setPlan(BdFaultPlan{});
  int before = io.syncs();
  EXPECT_EQ(bdSyncWrites(second), 0);
  EXPECT_EQ(io.syncs(), before + 1);

  // A write that ends while a sync runs is not covered by that sync.
  if (GetParam() != 0) return;  // a server thread does the two in turn
  ASSERT_EQ(bdWrite(first, 3, block.data()), 0);
  io.holdSyncs();
  int syncRc = -1;
  std::thread syncing([&] { syncRc = bdSyncWrites(first); });
  ASSERT_TRUE(zoztest::PollUntil([&] { return io.heldSyncs() == 1; }));
  EXPECT_EQ(bdWrite(second, 4, block.data()), 0);
  io.releaseSyncs();
  syncing.join();
  EXPECT_EQ(syncRc, 0);
  before = io.syncs();
  EXPECT_EQ(bdSyncWrites(first), 0);
  EXPECT_EQ(io.syncs(), before + 1) << "the write during the sync was taken as synced";
}

// A disk closed while a sync of it runs in another thread (as the volume
// manager closes its disks at a halt while the log writer syncs): the sync
// of the closed file fails with its message and touches nothing of the
// closed disk after it, and the file's other open, not covered, syncs.
TEST_F(BlockDisk, ADiskClosedDuringItsSyncLeavesTheSyncToEndAlone) {
  BdIoScope scope(io_.io());
  const std::string path = File("closesync", 8 * kBlock);
  int32_t closed = -1, kept = -1;
  ASSERT_EQ(Open(path, 0, 0, &closed), 0);
  ASSERT_EQ(Open(path, 0, 0, &kept), 0);
  std::vector<unsigned char> block(kBlock, 5);
  ASSERT_EQ(bdWrite(closed, 1, block.data()), 0);
  io_.holdSyncs();
  int syncRc = 0;
  std::string console;
  std::thread syncing([&] { console = dbtest::ConsoleDuring([&] { syncRc = bdSyncWrites(closed); }); });
  ASSERT_TRUE(zoztest::PollUntil([&] { return io_.heldSyncs() == 1; }));
  EXPECT_EQ(bdClose(closed), 0);
  Forget(closed);
  io_.releaseSyncs();
  syncing.join();
  EXPECT_EQ(syncRc, -1);
  EXPECT_NE(console.find("FSYNC failed on disk"), std::string::npos) << console;
  EXPECT_NE(console.find("closesync"), std::string::npos) << console;
  const int before = io_.syncs();
  EXPECT_EQ(bdSyncWrites(kept), 0);
  EXPECT_EQ(io_.syncs(), before + 1) << "a failed sync covered the file's other open";
}

TEST_P(BlockDiskBatch, OrderRecordsAreReused) {
  int32_t handle = -1;
  ASSERT_EQ(Open(File("reuse", 8 * kBlock), 0, GetParam(), &handle), 0);
  std::vector<unsigned char> block(kBlock, 3);
  ASSERT_EQ(bdWrite(handle, 0, block.data()), 0);
  int freeOrders = bd::FreeOrders();
  for (int i = 0; i < 50; ++i) ASSERT_EQ(bdWrite(handle, i % 8, block.data()), 0);
  EXPECT_EQ(bd::FreeOrders(), freeOrders);
}

INSTANTIATE_TEST_SUITE_P(CallerAndServerThread, BlockDiskBatch, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param ? std::string("ServerThread") : std::string("CallerThread");
                         });

// ---------------------------------------------------------------------------
// The server thread
// ---------------------------------------------------------------------------

// While one write is under way, orders of the same operation queued behind
// it are merged into one transfer.
TEST_F(BlockDisk, TheServerThreadMergesQueuedOrders) {
  BdTestIo& io = io_;
  BdIoScope scope(io.io());
  int32_t handle = -1;
  ASSERT_EQ(Open(File("merge", 16 * kBlock), 0, 1, &handle), 0);
  std::vector<unsigned char> area = Pattern(3, 6);
  io.hold();
  int rc[3] = {-2, -2, -2};
  dbtest::TestThread first([&] { rc[0] = bdWrite(handle, 0, area.data()); });
  ASSERT_TRUE(zoztest::PollUntil([&] { return io.heldTransfers() == 1; }));
  dbtest::TestThread second([&] { rc[1] = bdWrite(handle, 2, area.data() + 2 * kBlock); });
  dbtest::TestThread third([&] { rc[2] = bdWrite(handle, 1, area.data() + kBlock); });
  ASSERT_TRUE(zoztest::PollUntil([&] { return bd::QueuedOrders(handle) == 3; }));
  io.release();
  first.join();
  second.join();
  third.join();
  EXPECT_EQ(rc[0], 0);
  EXPECT_EQ(rc[1], 0);
  EXPECT_EQ(rc[2], 0);
  std::vector<BdTransferRecord> transfers = io.transfers();
  ASSERT_EQ(transfers.size(), 2u);
  EXPECT_EQ(transfers[1].offset, kBlock);
  EXPECT_EQ(transfers[1].bytes, 2LL * kBlock);
  std::string content = dbtest::ReadFile(dir_.file("merge"));
  EXPECT_EQ(std::memcmp(content.data(), area.data(), area.size()), 0);
}

// A run of orders from one caller, each asked as soon as the one before
// ended (a transfer's reads), finds the server thread still looking for it
// and is looked for in turn: most orders pass without either side sleeping.
// Both sides need a processor within the look, which a machine busy on
// every processor does not always give, so runs are tried until one shows
// it (bounded); without the looks every order puts both sides to sleep.
TEST_F(BlockDisk, BackToBackOrdersFindTheServerThreadAwake) {
  int32_t handle = -1;
  ASSERT_EQ(Open(File("awake", 64 * kBlock), 0, 1, &handle), 0);
  std::vector<unsigned char> area = Pattern(64, 3);
  std::vector<bdBatchEntry> entries = Entries(area, 0, 64);
  int32_t status = -1;
  ASSERT_EQ(bdBatch(handle, BD_WRITE, entries.data(), 64, &status), 0);
  constexpr int kOrders = 200;
  int64_t server = kOrders, caller = kOrders;
  int wrong = 0;
  std::vector<unsigned char> page(kBlock);
  const bool shown = zoztest::PollUntil([&] {
    const int64_t serverBefore = bd::ServerSleeps(handle), callerBefore = bd::CallerSleeps(handle);
    for (int i = 0; i < kOrders; ++i) {
      const int block = (i * 13) % 64;
      if (bdRead(handle, block, page.data()) != 0 ||
          std::memcmp(page.data(), area.data() + static_cast<size_t>(block) * kBlock, kBlock) != 0)
        ++wrong;
    }
    server = bd::ServerSleeps(handle) - serverBefore;
    caller = bd::CallerSleeps(handle) - callerBefore;
    return server < kOrders / 2 && caller < kOrders / 2;
  });
  EXPECT_TRUE(shown) << "the last run's sleeps: server " << server << ", callers " << caller << " of " << kOrders;
  EXPECT_EQ(wrong, 0);
}

// Callers that look for their orders' ends and callers that sleep (behind a
// sync, behind a transfer held longer than the look) share one server
// thread: each gets its own order's data and result.
TEST_F(BlockDisk, CallersThatLookAndCallersThatSleepGetTheirOwnOrders) {
  BdTestIo& io = io_;
  BdIoScope scope(io.io());
  int32_t handle = -1;
  ASSERT_EQ(Open(File("mix", 64 * kBlock), 0, 1, &handle), 0);
  constexpr int kCallers = 4, kRounds = 60, kGate = 20;
  std::atomic<int> wrong{0}, atGate{0};
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  auto caller = [&](int id) {
    for (int round = 0; round < kRounds; ++round) {
      if (round == kGate) {
        ++atGate;
        gate.wait();
      }
      const int block = id * 16 + round % 16;
      std::vector<unsigned char> mine = Pattern(1, id * 100 + round);
      std::vector<unsigned char> back(kBlock, 0);
      if (bdWrite(handle, block, mine.data()) != 0 || bdRead(handle, block, back.data()) != 0 || back != mine) ++wrong;
      if (round % 20 == id) bdSync(handle);
    }
  };
  std::vector<std::thread> callers;
  for (int id = 0; id < kCallers; ++id) callers.emplace_back(caller, id);
  // Every caller stops between two orders; the next transfer is then held
  // for longer than a caller looks, so each order posted after the gate
  // opens (the first held, the others queued behind it) ends in a sleep.
  // The callers go on looking once their orders end quickly again.
  const bool gathered = zoztest::PollUntil([&] { return atGate.load() == kCallers; });
  const int64_t asleep = bd::CallerSleeps(handle);
  io.hold();
  open.set_value();
  EXPECT_TRUE(gathered);
  EXPECT_TRUE(zoztest::PollUntil([&] { return io.heldTransfers() == 1; }));
  EXPECT_TRUE(zoztest::PollUntil([&] { return bd::QueuedOrders(handle) == kCallers; }));
  EXPECT_TRUE(zoztest::PollUntil([&] { return bd::CallerSleeps(handle) >= asleep + kCallers; }))
      << "sleeps since the gate: " << bd::CallerSleeps(handle) - asleep;
  io.release();
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// bdClose lets the transfer under way finish, fails the orders queued
// behind it, and frees the handle once the thread has ended; a second close
// before that does nothing, one after it is refused.
TEST_F(BlockDisk, CloseCancelsTheQueuedOrders) {
  BdTestIo& io = io_;
  BdIoScope scope(io.io());
  int32_t handle = -1;
  ASSERT_EQ(Open(File("cancel", 16 * kBlock), 0, 1, &handle), 0);
  std::vector<unsigned char> block(kBlock, 9);
  io.hold();
  int rc[2] = {-2, -2};
  int32_t status[2] = {5, 5};
  bdBatchEntry entries[2] = {{0, block.data(), 0, 7}, {1, block.data(), 0, 7}};
  dbtest::TestThread running([&] { rc[0] = bdBatch(handle, BD_WRITE, &entries[0], 1, &status[0]); });
  ASSERT_TRUE(zoztest::PollUntil([&] { return io.heldTransfers() == 1; }));
  dbtest::TestThread queued([&] { rc[1] = bdBatch(handle, BD_READ, &entries[1], 1, &status[1]); });
  ASSERT_TRUE(zoztest::PollUntil([&] { return bd::QueuedOrders(handle) == 2; }));

  EXPECT_EQ(bdClose(handle), 0);
  EXPECT_EQ(bdClose(handle), 0);
  EXPECT_EQ(bdSync(handle), 0);  // closing: nothing to do
  EXPECT_EQ(io.syncs(), 0);
  io.release();
  running.join();
  queued.join();
  EXPECT_EQ(rc[0], 0);
  EXPECT_EQ(status[0], 0);
  EXPECT_EQ(rc[1], -1);
  EXPECT_EQ(status[1], -1);
  ASSERT_TRUE(zoztest::PollUntil([&] { return !bd::SlotInUse(handle); }));
  Forget(handle);
  std::string console = dbtest::ConsoleDuring([&] { EXPECT_EQ(bdClose(handle), -1); });
  EXPECT_NE(console.find("Close failed - invalid handle - " + std::to_string(handle)), std::string::npos) << console;
}

}  // namespace
