// The volume manager's unchecked page read, which hands a partly written
// page to a caller that judges it itself, on a single-copy volume where the
// normal read has no other copy to take.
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

class LvmUncheckedRead : public LvmIoFixture {
 protected:
  void SetUp() override {
    LvmIoFixture::SetUp();
    BdFaultPlan plan;
    plan.sectorSize = 512;  // eight sectors: the torn-write stamp is kept
    io_.setPlan(plan);
    set_ = AddSet("single", LVM_LOG, 1);
    ASSERT_EQ(Copy(set_, 0)->sectorsPerPage, 8);
  }
  int Unchecked(uint32_t page, std::vector<unsigned char>* out, int* torn) {
    out->assign(LVM_PAGE_SIZE, 0);
    int rc = -1;
    Unlocked([&] { rc = lvmReadPageUnchecked(LVM_LOG, page, out->data(), torn); });
    return rc;
  }
  int16_t set_ = -1;
};

TEST_F(LvmUncheckedRead, ReturnsATornPageThatTheNormalReadRefuses) {
  std::vector<unsigned char> page = Page(0x3C, 5);
  for (int s = 0; s < 8; ++s) page[s * 512 + 8] = static_cast<unsigned char>(0x41 + s);  // stamped bytes
  Unlocked([&] { ASSERT_EQ(lvmWrite(LVM_LOG, 40, page.data(), 1), LVM_OK); });
  std::vector<unsigned char> back;
  int torn = -1;
  ASSERT_EQ(Unchecked(40, &back, &torn), LVM_OK);
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(std::memcmp(back.data(), page.data(), LVM_TRAILER_OFFSET), 0);

  // Sector 5 left from a write with the other check bit.
  std::string stored = FilePage(Copy(set_, 0), 256 + 40);
  stored[5 * 512 + 8] = static_cast<char>(stored[5 * 512 + 8] ^ 1);
  PutFilePage(Copy(set_, 0), 256 + 40, reinterpret_cast<const unsigned char*>(stored.data()));
  back.assign(LVM_PAGE_SIZE, 0);
  int rc = -1;
  std::string console = Unlocked([&] { rc = lvmRead(LVM_LOG, 40, back.data(), nullptr); });
  EXPECT_EQ(rc, LVM_READ_FAILED) << console;
  ASSERT_EQ(Unchecked(40, &back, &torn), LVM_OK);
  EXPECT_EQ(torn, 1);
  // The saved bits are put back: the bytes are those written.
  EXPECT_EQ(std::memcmp(back.data(), page.data(), LVM_TRAILER_OFFSET), 0);
}

TEST_F(LvmUncheckedRead, RefusesAnotherPagesImageAndBadArguments) {
  std::vector<unsigned char> page = Page(0x11, 2);
  Unlocked([&] { ASSERT_EQ(lvmWrite(LVM_LOG, 41, page.data(), 0), LVM_OK); });
  // Page 42 on disk holds the image of page 41.
  std::string stored = FilePage(Copy(set_, 0), 256 + 41);
  PutFilePage(Copy(set_, 0), 256 + 42, reinterpret_cast<const unsigned char*>(stored.data()));
  std::vector<unsigned char> back;
  int torn = -1;
  EXPECT_EQ(Unchecked(42, &back, &torn), LVM_READ_FAILED);
  int rc = -1;
  Unlocked([&] { rc = lvmReadPageUnchecked(99, 41, back.data(), &torn); });
  EXPECT_EQ(rc, LVM_BAD_ARGUMENT);
  Unlocked([&] { rc = lvmReadPageUnchecked(LVM_LOG, 41, nullptr, &torn); });
  EXPECT_EQ(rc, LVM_BAD_ARGUMENT);
}

}  // namespace
