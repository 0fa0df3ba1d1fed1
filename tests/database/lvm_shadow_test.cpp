// The database page shadow file on real volumes: the file a shadowed batch
// leaves, the start-up repair of older and unreadable pages from it, batches
// that are torn, cut short or of another run refused, and message 291 once
// after the file failed.
#include <cstring>
#include <string>
#include <vector>

#include "kernel/opt.h"
#include "kernel/pk.h"
#include "tests/database/lvm_init_test_support.h"
#include "database/lvm_io.h"
#include "database/lvm_disk.h"

namespace {

using lvminit::LvmStartFixture;

constexpr uint32_t kKey1 = 0x1234, kKey2 = 0x5678;
constexpr size_t kFileBytes = 0x42000;
constexpr size_t kTrailer = 0x41000;

uint32_t Get32(const std::string& s, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}
void Put32(std::string* s, size_t at, uint32_t v) { std::memcpy(&(*s)[at], &v, 4); }

class LvmShadowTest : public LvmStartFixture {
 protected:
  void SetUp() override {
    LvmStartFixture::SetUp();
    savedOptions_ = pkGetAnchor(ANCHOR_SERVER_OPTIONS);
    std::memset(&options_, 0, sizeof(options_));
    if (savedOptions_ != nullptr) std::memcpy(&options_, savedOptions_, sizeof(options_));
    options_.dbPageShadow = 1;
    options_.dbMirrorWrite = 0;
    std::snprintf(options_.dbPageShadowFile, sizeof(options_.dbPageShadowFile), "%s", "shadow.bdt");
    pkSetAnchor(ANCHOR_SERVER_OPTIONS, &options_);
  }
  void TearDown() override {
    LvmStartFixture::TearDown();
    pkSetAnchor(ANCHOR_SERVER_OPTIONS, savedOptions_);
  }

  // One log and two database volumes, installed and started.
  void Start() {
    if (log_.empty()) {
      log_ = Volume("log1.dsm", 9, true);
      db1_ = Volume("db1.dsm", 5, false);
      db2_ = Volume("db2.dsm", 5, false);
      ASSERT_EQ(Install({log_}, {db1_, db2_}), LVM_OK);
      ASSERT_EQ(lvmHalt(), LVM_OK);
    }
    ASSERT_EQ(lvmInit(0, 0, 0, 0), LVM_OK);
  }
  std::string Validate(uint32_t key1 = kKey1, uint32_t key2 = kKey2) {
    return dbtest::ConsoleDuring([&] { EXPECT_EQ(lvmValidateDBPageShadowFile(key1, key2), LVM_OK); });
  }
  // A database page whose version (its first 8 bytes) is `lsn`, the rest `fill`.
  static std::vector<unsigned char> DbPage(uint64_t lsn, unsigned char fill) {
    std::vector<unsigned char> page(LVM_PAGE_SIZE, fill);
    std::memcpy(page.data(), &lsn, sizeof(lsn));
    return page;
  }
  int WriteBatch(const std::vector<uint32_t>& pages, std::vector<std::vector<unsigned char>>* data,
                 uint16_t checkBit = 0) {
    std::vector<LvmBatchEntry> entries(pages.size());
    for (size_t i = 0; i < pages.size(); ++i)
      entries[i] = LvmBatchEntry{pages[i], (*data)[i].data(), 0, static_cast<uint16_t>((i + checkBit) & 1), 0};
    return lvmBatchWrite(LVM_DB, entries.data(), static_cast<int>(entries.size()));
  }
  // The volume file and physical page that hold database page p.
  static std::pair<std::string, long> Where(uint32_t p) {
    LvmLVDesc* lv = LvmGetLVPtr(LVM_DB);
    const LvmLPEntry& lp = lv->lpTable[p >> LVM_PARTITION_SHIFT];
    LvmDiskDesc* disk = LVMV->diskTable->disks[LVMV->copyTable->copies[lp.copyIndex]->disks[0]];
    return {disk->name, static_cast<long>(LvmPhysicalPage(lp.physPartition, p))};
  }
  static uint64_t Lsn(uint32_t p, unsigned char* fill = nullptr) {
    std::vector<unsigned char> page(LVM_PAGE_SIZE, 0);
    uint16_t checkBit = 0;
    if (lvmRead(LVM_DB, p, page.data(), &checkBit) != LVM_OK) return ~0ULL;
    if (fill != nullptr) *fill = page[100];
    uint64_t lsn = 0;
    std::memcpy(&lsn, page.data(), sizeof(lsn));
    return lsn;
  }
  static int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  // The shadow file a run leaves: one batch of pages 10, 1500, 7 (version
  // 50, fill 0xB0 + i) shadowed after those pages held versions 40, 60, 50.
  // The database is then put back as a crash before the batch reached it
  // would leave it: 10 older, 1500 newer, 7 torn. Returns the file.
  std::string CrashAfterShadowedBatch() {
    Start();
    options_.dbPageShadow = 0;
    EXPECT_EQ(lvmValidateDBPageShadowFile(kKey1, kKey2), LVM_OK);
    std::vector<std::vector<unsigned char>> before = {DbPage(40, 0xA0), DbPage(60, 0xA1), DbPage(50, 0xA2)};
    EXPECT_EQ(WriteBatch(pages_, &before), LVM_OK);
    EXPECT_FALSE(dir_.exists("shadow.bdt"));  // no shadowing without the option
    auto w10 = Where(10), w1500 = Where(1500), w7 = Where(7);
    std::vector<unsigned char> old10 = FilePage(w10.first, w10.second);
    std::vector<unsigned char> old1500 = FilePage(w1500.first, w1500.second);
    EXPECT_EQ(lvmHalt(), LVM_OK);
    options_.dbPageShadow = 1;
    EXPECT_EQ(lvmInit(0, 0, 0, 0), LVM_OK);
    std::string text = Validate();
    EXPECT_TRUE(Has(text, "BQX0292W")) << text;
    std::vector<std::vector<unsigned char>> batch = {DbPage(50, 0xB0), DbPage(50, 0xB1), DbPage(50, 0xB2)};
    EXPECT_EQ(WriteBatch(pages_, &batch), LVM_OK);
    EXPECT_EQ(lvmHalt(), LVM_OK);
    PutFilePage(w10.first, w10.second, old10);
    PutFilePage(w1500.first, w1500.second, old1500);
    PutFilePage(w7.first, w7.second, std::vector<unsigned char>(LVM_PAGE_SIZE, 0x33));
    return dir_.read("shadow.bdt");
  }

  ServerOptions options_{};
  void* savedOptions_ = nullptr;
  std::string log_, db1_, db2_;
  std::vector<uint32_t> pages_ = {10, 1500, 7};
};

TEST_F(LvmShadowTest, ThreePageBatchFile) {
  Start();
  std::string text = Validate();
  EXPECT_TRUE(Has(text, "BQX0292W")) << text;
  std::vector<std::vector<unsigned char>> batch = {DbPage(5, 0xC0), DbPage(6, 0xC1), DbPage(7, 0xC2)};
  ASSERT_EQ(WriteBatch(pages_, &batch), LVM_OK);
  std::string file = dir_.read("shadow.bdt");
  ASSERT_EQ(file.size(), kFileBytes);
  EXPECT_EQ(Get32(file, 0), 2u);
  uint32_t sequence = Get32(file, 4);
  EXPECT_EQ(Get32(file, 8), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Get32(file, 12 + 4 * i), pages_[i]);
  EXPECT_EQ(Get32(file, 268), kKey1);
  EXPECT_EQ(Get32(file, 272), kKey2);
  EXPECT_EQ(std::string(file.c_str() + 276), std::string(LVMV->shadow.tokenWritten));
  EXPECT_FALSE(std::string(LVMV->shadow.tokenWritten).empty());
  for (int i = 0; i < 3; ++i) {
    std::vector<unsigned char> image(file.begin() + LVM_PAGE_SIZE * (i + 1), file.begin() + LVM_PAGE_SIZE * (i + 2));
    EXPECT_EQ(LvmGetPageAddr(image.data()), pages_[i]);
    ASSERT_EQ(LvmRestoreUserBits(image.data(), 512, 8), 0) << i;
    EXPECT_EQ(std::vector<unsigned char>(image.begin(), image.begin() + 4000),
              std::vector<unsigned char>(batch[i].begin(), batch[i].begin() + 4000));
    EXPECT_EQ(image[4092] | image[4093] << 8, i & 1);
  }
  EXPECT_EQ(file.find_first_not_of('\xFF', LVM_PAGE_SIZE * 4), kTrailer);
  EXPECT_EQ(Get32(file, kTrailer), 2u);
  EXPECT_EQ(Get32(file, kTrailer + 4), sequence);
  // The database got the batch too; the next batch takes the next sequence.
  EXPECT_EQ(Lsn(1500), 6u);
  ASSERT_EQ(lvmWrite(LVM_DB, 3, batch[0].data(), 0), LVM_OK);
  file = dir_.read("shadow.bdt");
  EXPECT_EQ(Get32(file, 4), sequence + 1);
  EXPECT_EQ(Get32(file, 8), 1u);
  // Log batches are never shadowed.
  ASSERT_EQ(lvmWrite(LVM_LOG, 3, batch[1].data(), 0), LVM_OK);
  EXPECT_EQ(Get32(dir_.read("shadow.bdt"), 4), sequence + 1);
}

TEST_F(LvmShadowTest, StartUpRepairsOlderAndUnreadablePages) {
  std::string file = CrashAfterShadowedBatch();
  ASSERT_EQ(file.size(), kFileBytes);
  ASSERT_EQ(lvmInit(0, 0, 0, 0), LVM_OK);
  EXPECT_EQ(Lsn(7), ~0ULL);  // torn: no copy delivers it
  std::string text = Validate();
  EXPECT_TRUE(Has(text, "BQX0285I") && Has(text, "BQX0288W") && Has(text, "BQX0289I")) << text;
  EXPECT_FALSE(Has(text, "BQX0287W")) << text;
  unsigned char fill = 0;
  EXPECT_EQ(Lsn(10, &fill), 50u);
  EXPECT_EQ(fill, 0xB0);
  EXPECT_EQ(Lsn(1500, &fill), 60u);  // newer than its image: kept
  EXPECT_EQ(fill, 0xA1);
  EXPECT_EQ(Lsn(7, &fill), 50u);
  EXPECT_EQ(fill, 0xB2);
  // The repair writes were not shadowed: the file still holds the batch.
  EXPECT_EQ(dir_.read("shadow.bdt"), file);
}

// A crash while the batch goes to the database: the first page's write keeps
// 3 of its 8 sectors and the later writes to that volume are lost. The batch
// was in the shadow file before the first database write, and the next start
// rewrites the torn page and the page left older.
TEST_F(LvmShadowTest, CrashDuringDatabaseWriteRepairedFromShadow) {
  BdTestIo io;
  BdFaultPlan plan;
  plan.pathFilter = "db1.dsm";
  plan.sectorSize = 512;
  io.setPlan(plan);
  BdIoScope scope(io.io());
  Start();
  Validate();
  std::vector<std::vector<unsigned char>> before = {DbPage(40, 0xA0), DbPage(40, 0xA1), DbPage(40, 0xA2)};
  ASSERT_EQ(WriteBatch(pages_, &before), LVM_OK);
  // What the shadow file holds when the first database page is written.
  uint32_t shadowCount = 0, shadowFirst = 0, shadowVersion = 0;
  io.onWrite([&](int writes) {
    if (writes != 1) return;
    std::string f = dir_.read("shadow.bdt");
    if (f.size() < 2 * LVM_PAGE_SIZE) return;
    shadowCount = Get32(f, 8);
    shadowFirst = Get32(f, 12);
    shadowVersion = Get32(f, LVM_PAGE_SIZE);
  });
  plan.crashAtWrite = 1;
  plan.crashSectors = 3;
  io.setPlan(plan);
  io.reset();
  std::vector<std::vector<unsigned char>> batch = {DbPage(50, 0xB0), DbPage(50, 0xB1), DbPage(50, 0xB2)};
  ASSERT_EQ(WriteBatch(pages_, &batch, 1), LVM_OK);
  EXPECT_TRUE(io.crashed());
  EXPECT_EQ(shadowCount, 3u);
  EXPECT_EQ(shadowFirst, 10u);
  EXPECT_EQ(shadowVersion, 50u);
  ASSERT_EQ(lvmHalt(), LVM_OK);
  io.onWrite(nullptr);

  plan.crashAtWrite = 0;
  io.setPlan(plan);
  io.reset();
  ASSERT_EQ(lvmInit(0, 0, 0, 0), LVM_OK);
  EXPECT_EQ(Lsn(10), ~0ULL);  // torn
  EXPECT_EQ(Lsn(7), 40u);     // its write was lost
  std::string text = Validate();
  EXPECT_TRUE(Has(text, "BQX0288W") && Has(text, "BQX0289I")) << text;
  unsigned char fill = 0;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Lsn(pages_[i], &fill), 50u) << pages_[i];
    EXPECT_EQ(fill, 0xB0 + i) << pages_[i];
  }
  ASSERT_EQ(lvmHalt(), LVM_OK);
}

// Files that are not a whole batch of this run are refused and repair
// nothing; a batch of no pages is valid and repairs nothing.
TEST_F(LvmShadowTest, RefusesTornForeignAndShortFiles) {
  std::string file = CrashAfterShadowedBatch();
  ASSERT_EQ(lvmInit(0, 0, 0, 0), LVM_OK);
  struct Case {
    const char* what;
    void (*change)(std::string*);
    bool valid;
  } cases[] = {
      {"trailer sequence", [](std::string* f) { Put32(f, kTrailer + 4, Get32(*f, 4) + 1); }, false},
      {"trailer version", [](std::string* f) { Put32(f, kTrailer, 3); }, false},
      {"page count above 64", [](std::string* f) { Put32(f, 8, 65); }, false},
      {"token", [](std::string* f) { (*f)[276] ^= 1; }, false},
      {"key 1", [](std::string* f) { Put32(f, 268, kKey1 + 1); }, false},
      {"page number", [](std::string* f) { Put32(f, 12, 11); }, false},
      // The third sector still holds an image stamped with the other check bit.
      {"image torn in its third sector", [](std::string* f) { (*f)[LVM_PAGE_SIZE + 3 * 512 + 8] ^= 1; }, false},
      {"cut inside the second image", [](std::string* f) { f->resize(2 * LVM_PAGE_SIZE + 700); }, false},
      {"cut after the images, trailer lost", [](std::string* f) { f->resize(4 * LVM_PAGE_SIZE); }, false},
      {"64 images listed, 2 pages present",
       [](std::string* f) {
         Put32(f, 8, 64);
         f->resize(2 * LVM_PAGE_SIZE);
       },
       false},
      {"empty file", [](std::string* f) { f->clear(); }, false},
      {"no pages", [](std::string* f) { Put32(f, 8, 0); }, true},
  };
  for (const Case& c : cases) {
    std::string changed = file;
    c.change(&changed);
    dir_.write("shadow.bdt", changed);
    std::string text = Validate();
    EXPECT_EQ(Has(text, "BQX0287W"), !c.valid) << c.what << ": " << text;
    EXPECT_TRUE(Has(text, "BQX0285I")) << c.what << ": " << text;
    EXPECT_FALSE(Has(text, "BQX0288W")) << c.what << ": " << text;
    EXPECT_EQ(Lsn(10), 40u) << c.what;
    EXPECT_EQ(Lsn(7), ~0ULL) << c.what;
  }
  // Keys given by the start-up that differ from the file's.
  dir_.write("shadow.bdt", file);
  std::string text = Validate(kKey1, kKey2 + 1);
  EXPECT_TRUE(Has(text, "BQX0287W")) << text;
  EXPECT_EQ(Lsn(10), 40u);
}

TEST_F(LvmShadowTest, FileFailureReportedOnceAndWritesGoOn) {
  std::snprintf(options_.dbPageShadowFile, sizeof(options_.dbPageShadowFile), "%s", "nodir/shadow.bdt");
  Start();
  std::string text = Validate();
  EXPECT_TRUE(Has(text, "BQX0292W")) << text;
  text = dbtest::ConsoleDuring([&] {
    for (unsigned char i = 0; i < 4; ++i) {
      std::vector<std::vector<unsigned char>> batch = {DbPage(70 + i, i), DbPage(70 + i, i), DbPage(70 + i, i)};
      EXPECT_EQ(WriteBatch(pages_, &batch), LVM_OK);
    }
  });
  EXPECT_EQ(Count(text, "BQX0291W"), 1) << text;
  EXPECT_EQ(Lsn(1500), 73u);
}

// Without the option, or on a database mirrored throughout and written one
// copy after the other, nothing is validated or shadowed.
TEST_F(LvmShadowTest, NotNeededOrNotAsked) {
  Start();
  options_.dbPageShadow = 0;
  std::string text = Validate();
  EXPECT_FALSE(Has(text, "BQX0285I")) << text;
  std::vector<std::vector<unsigned char>> batch = {DbPage(1, 1), DbPage(1, 1), DbPage(1, 1)};
  ASSERT_EQ(WriteBatch(pages_, &batch), LVM_OK);
  EXPECT_FALSE(dir_.exists("shadow.bdt"));
}

}  // namespace
