// Mirrored page reads of the volume manager: read modes, fail-over between
// copies, the verifying read with its rewrites and the read-error thread, on
// real volume files through real disk server threads.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "database/bd.h"
#include "database/lvm.h"
#include "database/lvm_disk.h"
#include "database/lvm_io.h"
#include "database/lvm_int.h"
#include "database/lvm_io_int.h"
#include "tests/database/lvm_io_test_support.h"

namespace {

using lvmio::LvmIoFixture;

// Tests run with the fixture's lock held and drop it around calls into the volume manager. The
// helpers build pages as they lie on a volume file, read them back through the volume manager or
// straight from the file, and turn the recorded transfers into a string of copy numbers.
class LvmRead : public LvmIoFixture {
 protected:
  // A page as the volume manager stores logical page `page` (4096-byte
  // sectors, check bit `bit`).
  static std::vector<unsigned char> Stored(uint32_t page, uint64_t version, unsigned char fill, int bit = 0) {
    // The version goes into the first eight bytes, where VersionOnFile reads it back. The address
    // and check bit are stamped afterwards, over whatever fill Page left there.
    std::vector<unsigned char> p = Page(fill, version);
    lvm::Put32(p.data() + LVM_TRAILER_OFFSET, page);
    lvm::Put16(p.data() + LVM_SAVE_A_OFFSET, static_cast<uint32_t>(bit));
    lvm::Put16(p.data() + LVM_SAVE_B_OFFSET, static_cast<uint32_t>(bit));
    return p;
  }
  // Which copy (1, 2) each read transfer went to.
  std::string ReadOrder(const std::string& prefix) {
    // Gives one digit per read transfer, in the order issued; writes are skipped. A path without
    // prefix + "2" counts as copy 1, so the string is only meaningful while no other file is read.
    std::string order;
    for (const BdTransferRecord& r : io_.transfers())
      if (r.operation == BD_READ) order += r.path.find(prefix + "2") != std::string::npos ? "2" : "1";
    return order;
  }
  // Takes the version from the file itself, so a test can tell a rewritten copy from a page that
  // was only corrected in the caller's buffer.
  uint64_t VersionOnFile(const LvmDiskDesc* disk, uint32_t physPage) {
    return lvm::Get64(reinterpret_cast<const unsigned char*>(FilePage(disk, physPage).data()));
  }
  // The caller must hold the lock: it is released for lvmRead and held again on return. The buffer
  // is zeroed first, so bytes from an earlier read cannot pass for this one's. Without a bit
  // pointer the check bit goes to a local word and is dropped.
  int ReadPage(int lvId, uint32_t page, std::vector<unsigned char>* out, uint16_t* bit = nullptr) {
    out->assign(LVM_PAGE_SIZE, 0);
    uint16_t word = 0;
    Unlock();
    int rc = lvmRead(lvId, page, out->data(), bit != nullptr ? bit : &word);
    Lock();
    return rc;
  }
};

TEST_F(LvmRead, ReadModesSpreadOrKeepReadsOnTheCopies) {
  int16_t set = AddSet("mode", LVM_DB, 2);
  for (int c = 0; c < 2; ++c) {
    std::vector<unsigned char> p = Stored(5, 1, 0x21);
    // The data of a volume starts 256 pages into its file, so logical page 5 is physical page 261
    // on both copies.
    PutFilePage(Copy(set, c), 256 + 5, p.data());
  }
  Unlock();
  ASSERT_EQ(lvmSetReadMode(LVM_DB, 1), LVM_OK);
  Lock();
  io_.clearTransfers();
  std::vector<unsigned char> page;
  for (int i = 0; i < 4; ++i) ASSERT_EQ(ReadPage(LVM_DB, 5, &page), LVM_OK);
  std::string normal = ReadOrder("mode");
  // Either copy may be first, but the reads have to alternate.
  EXPECT_TRUE(normal == "1212" || normal == "2121") << normal;

  Unlock();
  ASSERT_EQ(lvmSetReadMode(LVM_DB, 2), LVM_OK);
  Lock();
  io_.clearTransfers();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(ReadPage(LVM_DB, 5, &page), LVM_OK);
  // Mode 2 stays on the copy that served the last read: after "1212" the next three reads must
  // give "222".
  std::string last(1, normal.back());
  EXPECT_EQ(ReadOrder("mode"), last + last + last);

  // Mode changes that do not apply leave the mode as it is.
  struct Case {
    // The mode in force, the argument passed, the expected return code and the mode expected
    // afterwards. Argument 2 leaves a verifying volume verifying yet returns LVM_OK, while
    // argument 4 is refused.
    int from;
    int mode;
    int rc;
    int to;
  } cases[] = {
      {LVM_READ_VERIFY, 2, LVM_OK, LVM_READ_VERIFY},  {LVM_READ_NORMAL, 3, LVM_OK, LVM_READ_NORMAL},
      {LVM_READ_NOSWAP, 3, LVM_OK, LVM_READ_NORMAL},  {LVM_READ_NOSWAP, 0, LVM_OK, LVM_READ_VERIFY},
      {LVM_READ_NORMAL, 4, LVM_BAD_ARGUMENT, LVM_READ_NORMAL},
  };
  for (const Case& c : cases) {
    // Set directly under the lock, so a case does not depend on the mode the previous one left
    // behind.
    LVMV->lv[0]->readMode = c.from;
    Unlock();
    EXPECT_EQ(lvmSetReadMode(LVM_DB, c.mode), c.rc) << c.mode;
    Lock();
    EXPECT_EQ(LVMV->lv[0]->readMode, c.to) << c.from << " " << c.mode;
  }
}

TEST_F(LvmRead, NormalReadFailsOverToTheOtherCopy) {
  int16_t set = AddSet("fo", LVM_LOG, 2);
  for (int c = 0; c < 2; ++c) {
    std::vector<unsigned char> p = Stored(40, 3, 0x40, 1);
    PutFilePage(Copy(set, c), 256 + 40, p.data());
  }
  LVMV->lv[1]->readMode = LVM_READ_NORMAL;
  Copy(set, 0)->lastUse = PkTime{0, 0};  // the first copy is read first
  BdFaultPlan plan;
  // The filter matches the first copy's file only, so the second copy can still serve the page.
  plan.pathFilter = "fo1";
  plan.failReadAt = 1;
  io_.setPlan(plan);
  io_.reset();
  std::vector<unsigned char> page;
  uint16_t bit = 0;
  int rc = -1;
  // Unlocked runs the lambda with the lock released and returns the console text. ReadPage expects
  // the lock held, hence the Lock and Unlock around it.
  std::string console = Unlocked([&] {
    Lock();
    rc = ReadPage(LVM_LOG, 40, &page, &bit);
    Unlock();
  });
  EXPECT_EQ(rc, LVM_OK);
  EXPECT_TRUE(Has(console, "BQX0249E")) << console;
  EXPECT_TRUE(Has(console, "BQX0250I")) << console;
  EXPECT_EQ(page[100], 0x40);
  EXPECT_EQ(bit, 1);
  // The error is charged to the copy that failed, not to the one that answered.
  EXPECT_EQ(Copy(set, 0)->readErrors, 1);
  EXPECT_EQ(Copy(set, 1)->readErrors, 0);
}

TEST_F(LvmRead, RepeatedReadErrorsTakeTheCopyOffline) {
  int16_t set = AddSet("re", LVM_DB, 2);
  for (int c = 0; c < 2; ++c) {
    std::vector<unsigned char> p = Stored(9, 3, 0x50);
    PutFilePage(Copy(set, c), 256 + 9, p.data());
  }
  LVMV->lv[0]->readMode = LVM_READ_NORMAL;
  BdFaultPlan plan;
  plan.pathFilter = "re1";
  plan.failReadAt = 1;
  plan.failPersistent = true;
  io_.setPlan(plan);
  std::string console = Unlocked([&] {
    Lock();
    std::vector<unsigned char> page;
    // Every read succeeds from the second copy while the first collects one more error. The eleven
    // BQX0246E messages expected below mean the copy was still being tried on the last pass.
    for (int i = 0; i < 11; ++i) {
      Copy(set, 0)->lastUse = PkTime{0, 0};  // the failing copy is tried first every time
      EXPECT_EQ(ReadPage(LVM_DB, 9, &page), LVM_OK);
    }
    Unlock();
    // The copy goes offline through a background thread, so its state can be checked only after
    // that thread ends. It is waited for with the lock released, and the bounded loop keeps a
    // stuck thread from hanging the test.
    for (int i = 0; i < 5000 && lvm::ReadErrorThreadsRunning() > 0; ++i) pkDelayThread(1);
  });
  EXPECT_EQ(Copy(set, 0)->copyState, LVM_COPY_OFFLINE);
  EXPECT_EQ(CountOf(console, "BQX0202W"), 1) << console;
  EXPECT_EQ(CountOf(console, "BQX0246E"), 11) << console;
  // The checkpoint after it records the copy as offline on the other copy.
  std::string disks = FilePage(Copy(set, 1), LVM_DISK_TABLE_PAGE);
  LvmDiskTableRow rows[2];
  int slots = 0, entries = 0;
  ASSERT_EQ(LvmParseDiskTablePages(reinterpret_cast<const unsigned char*>(disks.data()), 1, &slots, &entries, rows, 2),
            LVM_OK);
  EXPECT_EQ(rows[0].copyState, LVM_COPY_OFFLINE);
}

TEST_F(LvmRead, OneCopySetThatCannotBeReadFails) {
  AddSet("solo", LVM_DB);
  LVMV->lv[0]->readMode = LVM_READ_NORMAL;
  BdFaultPlan plan;
  plan.pathFilter = "solo";
  // Page 3 is not put on the file: the transfer itself fails, and with a single copy there is no
  // other to turn to.
  plan.failReadAt = 1;
  io_.setPlan(plan);
  std::vector<unsigned char> page;
  int rc = -1;
  std::string console = Unlocked([&] {
    Lock();
    rc = ReadPage(LVM_DB, 3, &page);
    Unlock();
  });
  EXPECT_EQ(rc, LVM_READ_FAILED);
  EXPECT_TRUE(Has(console, "BQX0246E")) << console;
  EXPECT_FALSE(Has(console, "BQX0248E")) << console;
}

TEST_F(LvmRead, VerifyingReadKeepsTheNewestVersionAndRewritesTheOlder) {
  struct Case {
    uint64_t first, second;
    uint64_t expected;
    // With versions 5 and 9 the page returned has version 9 and both files end up at 9, whichever
    // copy held it. With 7 and 7 nothing may be written.
    bool rewritten;
  } cases[] = {{5, 9, 9, true}, {9, 5, 9, true}, {7, 7, 7, false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + "/" + std::to_string(c.second));
    // Each case gets a fresh volume manager, so page 17 belongs to the set added here and not to
    // one from an earlier case.
    TearDown();
    SetUp();
    std::string prefix = "ver" + std::to_string(n++) + "_";
    int16_t set = AddSet(prefix, LVM_DB, 2);
    std::vector<unsigned char> a = Stored(17, c.first, 0x0A), b = Stored(17, c.second, 0x0B);
    PutFilePage(Copy(set, 0), 256 + 17, a.data());
    PutFilePage(Copy(set, 1), 256 + 17, b.data());
    // Clears the counts so that writes() below covers only what the read itself wrote.
    io_.reset();
    std::vector<unsigned char> page;
    ASSERT_EQ(LVMV->lv[0]->readMode, LVM_READ_VERIFY);
    ASSERT_EQ(ReadPage(LVM_DB, 17, &page), LVM_OK);
    EXPECT_EQ(lvm::Get64(page.data()), c.expected);
    EXPECT_EQ(io_.writes() > 0, c.rewritten);
    EXPECT_EQ(VersionOnFile(Copy(set, 0), 256 + 17), c.expected);
    EXPECT_EQ(VersionOnFile(Copy(set, 1), 256 + 17), c.expected);
  }
}

// A copy whose page is whole but fails the content check (here: byte 100
// is 0xEE) is passed over for a copy that holds it sound, in both read
// modes; the verifying read writes the sound page over the damaged copy.
// When every copy fails the check the page is read as the copies hold it,
// for the caller's own check to report: never a failed read.
TEST_F(LvmRead, APageThatFailsTheContentCheckIsReadFromASoundCopy) {
  struct Check {
    Check() {
      lvmSetPageCheck(LVM_DB, [](const void* page) -> const char* {
        return static_cast<const unsigned char*>(page)[100] == 0xEE ? "test damage" : nullptr;
      });
    }
    // The check is removed on every way out of the test, including the early return of a failed
    // ASSERT, so it cannot affect later tests.
    ~Check() { lvmSetPageCheck(LVM_DB, nullptr); }
  } check;
  struct Case {
    const char* what;
    int readMode;
    bool firstDamaged, secondDamaged;
    unsigned char expected;
    bool repaired;
  } cases[] = {
      {"normal, first copy damaged", LVM_READ_NORMAL, true, false, 0x0B, false},
      {"verify, first copy damaged", LVM_READ_VERIFY, true, false, 0x0B, true},
      {"verify, second copy damaged", LVM_READ_VERIFY, false, true, 0x0A, true},
      {"normal, both damaged", LVM_READ_NORMAL, true, true, 0xEE, false},
      {"verify, both damaged", LVM_READ_VERIFY, true, true, 0xEE, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    std::string prefix = "dmg" + std::to_string(n++) + "_";
    int16_t set = AddSet(prefix, LVM_DB, 2);
    // Both copies carry version 3, so the version cannot decide between them; only the content
    // check can. The fills 0x0A and 0x0B tell which copy the page came from.
    std::vector<unsigned char> a = Stored(17, 3, 0x0A), b = Stored(17, 3, 0x0B);
    if (c.firstDamaged) a[100] = 0xEE;
    if (c.secondDamaged) b[100] = 0xEE;
    PutFilePage(Copy(set, 0), 256 + 17, a.data());
    PutFilePage(Copy(set, 1), 256 + 17, b.data());
    LVMV->lv[0]->readMode = c.readMode;
    Copy(set, 0)->lastUse = PkTime{0, 0};  // the first copy is read first
    io_.reset();
    std::vector<unsigned char> page;
    int rc = -1;
    std::string console = Unlocked([&] {
      Lock();
      rc = ReadPage(LVM_DB, 17, &page);
      Unlock();
    });
    ASSERT_EQ(rc, LVM_OK) << console;
    EXPECT_EQ(page[100], c.expected) << console;
    EXPECT_TRUE(Has(console, "BQX7872W")) << console;
    EXPECT_EQ(Has(console, "BQX0260I"), c.repaired) << console;
    if (c.repaired) {
      // FilePage returns plain chars. Where char is signed the damaged byte reads as -18, and
      // comparing it with 238 would pass even on an unrepaired page, hence the cast.
      for (int k = 0; k < 2; ++k) EXPECT_NE(FilePage(Copy(set, k), 256 + 17)[100], static_cast<char>(0xEE)) << k;
    }
    // Damaged content alone does not take a copy offline, even when both copies fail the check.
    EXPECT_EQ(Copy(set, 0)->copyState, LVM_COPY_SYNCD);
    EXPECT_EQ(Copy(set, 1)->copyState, LVM_COPY_SYNCD);
  }
}

TEST_F(LvmRead, VerifyingReadTakesACopyWithWrongAddressesOfflineOnce) {
  int16_t set = AddSet("addr", LVM_DB, 2);
  for (uint32_t p = 1; p <= 3; ++p) {
    // The second copy's pages carry addresses 501 to 503 with the same version 4, so the wrong
    // address is what gives them away.
    std::vector<unsigned char> good = Stored(p, 4, 0x11), bad = Stored(p + 500, 4, 0x22);
    PutFilePage(Copy(set, 0), 256 + p, good.data());
    PutFilePage(Copy(set, 1), 256 + p, bad.data());
  }
  std::vector<std::vector<unsigned char>> buffers(3, std::vector<unsigned char>(LVM_PAGE_SIZE));
  LvmBatchEntry entries[3] = {};
  for (int i = 0; i < 3; ++i) {
    entries[i].page = static_cast<uint32_t>(i + 1);
    entries[i].buffer = buffers[i].data();
  }
  int rc = -1;
  // The batch read is called directly, without ReadPage, so the lock stays released here.
  std::string console = Unlocked([&] { rc = lvmBatchReadPages(LVM_DB, entries, 3, 0); });
  EXPECT_EQ(rc, LVM_OK);
  // Once found bad the copy is out of the run: one report, one offline.
  EXPECT_EQ(CountOf(console, "BQX0207E"), 1) << console;
  EXPECT_EQ(CountOf(console, "BQX0202W"), 1) << console;
  EXPECT_EQ(Copy(set, 1)->copyState, LVM_COPY_OFFLINE);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(buffers[i][100], 0x11) << i;
}

TEST_F(LvmRead, VerifyingReadRepairsAPartlyWrittenLogPage) {
  BdFaultPlan plan;
  plan.sectorSize = 512;  // the torn-write stamp covers eight sectors
  io_.setPlan(plan);
  int16_t set = AddSet("torn", LVM_LOG, 2);
  // The plan is set before the set is added, and this confirms the copy was set up with it: 4096 /
  // 512 = 8 sectors.
  ASSERT_EQ(Copy(set, 0)->sectorsPerPage, 8);
  std::vector<unsigned char> page = Page(0x66, 12);
  Unlock();
  ASSERT_EQ(lvmWrite(LVM_LOG, 30, page.data(), 1), LVM_OK);
  Lock();
  // One sector of the second copy's page is from an older write.
  std::string stored = FilePage(Copy(set, 1), 256 + 30);
  // Byte 1544 lies in the fourth of the eight sectors; one flipped bit makes that sector disagree
  // with the rest of the page.
  stored[3 * 512 + 8] = static_cast<char>(stored[3 * 512 + 8] ^ 1);
  PutFilePage(Copy(set, 1), 256 + 30, reinterpret_cast<const unsigned char*>(stored.data()));

  std::vector<unsigned char> back;
  uint16_t bit = 0;
  int rc = -1;
  std::string console = Unlocked([&] {
    Lock();
    rc = ReadPage(LVM_LOG, 30, &back, &bit);
    Unlock();
  });
  EXPECT_EQ(rc, LVM_OK);
  EXPECT_TRUE(Has(console, "BQX0208E")) << console;
  EXPECT_TRUE(Has(console, "BQX0261I")) << console;
  // The comparison stops at the trailer, where the volume manager keeps its own page address.
  EXPECT_EQ(std::memcmp(back.data(), page.data(), LVM_TRAILER_OFFSET), 0);
  EXPECT_EQ(bit, 1);
  // The whole stored page is compared, trailer included, so the repair must leave the two files
  // identical.
  EXPECT_EQ(FilePage(Copy(set, 0), 256 + 30), FilePage(Copy(set, 1), 256 + 30));
  // Both copies whole now: a second read finds nothing to repair.
  console = Unlocked([&] {
    Lock();
    rc = ReadPage(LVM_LOG, 30, &back, &bit);
    Unlock();
  });
  EXPECT_EQ(rc, LVM_OK);
  EXPECT_FALSE(Has(console, "BQX0208E")) << console;
}

TEST_F(LvmRead, ArgumentsAndPagesBeyondTheVolumeAreRefused) {
  AddSet("rarg", LVM_DB);
  std::vector<unsigned char> page(LVM_PAGE_SIZE);
  LvmBatchEntry entry{};
  entry.page = 1024;
  entry.buffer = page.data();
  io_.reset();
  std::string console = Unlocked([&] {
    EXPECT_EQ(lvmBatchReadPages(LVM_DB, &entry, 1, 0), LVM_BAD_ARGUMENT);
    EXPECT_EQ(lvmBatchReadPages(0, &entry, 1, 0), LVM_BAD_ARGUMENT);
    // The array holds a single entry, so the count of 65 has to be refused before the entries are
    // looked at.
    EXPECT_EQ(lvmBatchReadPages(LVM_DB, &entry, 65, 0), LVM_BAD_ARGUMENT);
  });
  EXPECT_TRUE(Has(console, "Attempt to read invalid")) << console;
  EXPECT_TRUE(Has(console, "Bad Logical Volume Id passed - 0.")) << console;
  EXPECT_TRUE(Has(console, "Invalid batch entry count (65) maximum is (64).")) << console;
  // All three calls are turned down before any transfer starts.
  EXPECT_EQ(io_.reads(), 0);
}

}  // namespace
