// Repairs of recorded volume formats on a formatted scratch database: the
// 6720 format words, the DLT format table and the CARTRIDGE block size, each
// only reported without the change flag; one volume by name; a class of
// another device type.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>

#include "tests/sequential/as_test_support.h"
#include "sequential/as_admin.h"

namespace {

using namespace astest;

// The console text of `body` with the words the console broke across lines
// joined again: the break of a long line falls where the line's length
// puts it (the diagnostics' prefix names the source file), and inside a
// word it leaves "-" and the line end, which the joined text shows as "- ".
template <typename Body>
std::string Listing(Body body) {
  std::string text = dbtest::ConsoleDuring(body);
  std::string joined;
  for (size_t i = 0; i < text.size(); ++i) {
    bool inWord = i > 0 && i + 2 < text.size() && std::isalnum(static_cast<unsigned char>(text[i - 1])) &&
                  std::isalnum(static_cast<unsigned char>(text[i + 2]));
    if (inWord && text[i] == '-' && text[i + 1] == ' ') {
      ++i;
      continue;
    }
    joined += text[i];
  }
  return joined;
}

std::string gTapeType = "6720";

// The device layer's classes of the test: TAPE of the type the test chose,
// WORM, and SRVCLASS of type SERVER.
int ClassTypeDoubleForTest(const char* name, int32_t* classId, std::string* type) {
  if (std::strcmp(name, "TAPE") == 0) *classId = kTapeClass, *type = gTapeType;
  else if (std::strcmp(name, "WORM") == 0) *classId = kWormClass, *type = "WORM";
  else if (std::strcmp(name, "SRVCLASS") == 0) *classId = kServerClass, *type = "SERVER";
  else return 1;
  return 0;
}

class SeqRepairFormat : public SeqFixture {
 protected:
  void SetUp() override {
    SeqFixture::SetUp();
    if (HasFatalFailure()) return;
    Start();
    saved_ = as::SetClassTypeForTest(ClassTypeDoubleForTest);
  }
  void TearDown() override {
    as::SetClassTypeForTest(saved_);
    SeqFixture::TearDown();
  }
  // A volume whose attribute bytes hold `word` at `offset`, big-endian or in
  // the processor's order.
  void VolumeWith(const char* name, int32_t volId, size_t offset, uint32_t word, bool bigEndian) {
    DefineVolume(name, volId, 0);
    std::string attr(AS_VOLATTR_SIZE, '\0');
    attr[0] = 0, attr[3] = 5;
    if (bigEndian) {
      for (int i = 0; i < 4; ++i) attr[offset + i] = static_cast<char>((word >> (24 - 8 * i)) & 0xFF);
    } else {
      std::memcpy(&attr[offset], &word, sizeof word);
    }
    ChangeStatus(volId, [&](as::StatusRow& s) { s.row.SetText(ST_VOLATTR, attr); });
  }
  static uint32_t Word(int32_t volId, size_t offset, bool bigEndian) {
    as::StatusRow s;
    EXPECT_TRUE(Status(volId, &s));
    const std::string attr = s.row.Text(ST_VOLATTR);
    if (attr.size() < offset + 4) return 0xFFFFFFFFu;
    uint32_t v = 0;
    if (bigEndian) {
      for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(attr[offset + i]);
    } else {
      std::memcpy(&v, attr.data() + offset, sizeof v);
    }
    return v;
  }
  as::ClassTypeFunc saved_ = nullptr;
};

TEST_F(SeqRepairFormat, Format6720OnlyListedWithoutTheFlag) {
  gTapeType = "6720";
  VolumeWith("V69", 11, 4, 69, false);
  VolumeWith("V68", 12, 4, 68, false);
  VolumeWith("V70", 13, 4, 70, false);
  DefineVolume("NOATTR", 14, 0);
  int rc = -1;
  std::string listed = Listing([&] { rc = asShowFormatDevClass("TAPE", 0); });
  EXPECT_EQ(rc, 0);
  EXPECT_NE(listed.find("The following volumes need to be updated:"), std::string::npos) << listed;
  EXPECT_NE(listed.find("Total: 2 volumes need to be updated"), std::string::npos) << listed;
  EXPECT_EQ(Word(11, 4, false), 69u);
  std::string changed = Listing([&] { rc = asShowFormatDevClass("TAPE", 1); });
  EXPECT_EQ(rc, 0);
  EXPECT_NE(changed.find("2 volumes have been updated in ORVA database."), std::string::npos) << changed;
  EXPECT_EQ(Word(11, 4, false), 71u);
  EXPECT_EQ(Word(12, 4, false), 70u);
  EXPECT_EQ(Word(13, 4, false), 70u);
  std::string again = Listing([&] { rc = asShowFormatDevClass("TAPE", 1); });
  EXPECT_NE(again.find("All volumes in TAPE device class have correct entries in ORVA database."),
            std::string::npos)
      << again;
}

TEST_F(SeqRepairFormat, DltFormatTableAndCartridgeBlockSize) {
  gTapeType = "DLT";
  VolumeWith("D2", 21, 4, 0x200000, true);
  VolumeWith("D1", 22, 4, 0x100000, true);
  VolumeWith("D8", 23, 4, 0x80000, true);
  VolumeWith("D80", 24, 4, 0x80000000u, true);
  int rc = -1;
  std::string listed = Listing([&] { rc = asShowFormatDLT1("TAPE", 0); });
  EXPECT_NE(listed.find("D2, format=0x"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("D8, format"), std::string::npos) << listed;
  EXPECT_EQ(Word(21, 4, true), 0x200000u);
  dbtest::ConsoleDuring([&] { rc = asShowFormatDLT1("TAPE", 1); });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(Word(21, 4, true), 0x80000u);
  EXPECT_EQ(Word(22, 4, true), 0x40000u);
  EXPECT_EQ(Word(23, 4, true), 0x80000u);
  EXPECT_EQ(Word(24, 4, true), 0x80000u);

  gTapeType = "CARTRIDGE";
  VolumeWith("C1", 25, 8, 32760, true);
  VolumeWith("C2", 26, 8, 4096, true);
  std::string cart = Listing([&] { rc = AsUpdateBlockSizeCart("TAPE", 0); });
  EXPECT_NE(cart.find("C2, blockSize=4096."), std::string::npos) << cart;
  EXPECT_EQ(cart.find("C1, blockSize"), std::string::npos) << cart;
  cart = Listing([&] { rc = AsUpdateBlockSizeCart("TAPE", 1); });
  EXPECT_NE(cart.find("in VEK database."), std::string::npos) << cart;
  EXPECT_EQ(Word(26, 8, true), 32760u);
  EXPECT_EQ(Word(25, 8, true), 32760u);
}

TEST_F(SeqRepairFormat, OneVolumeAndClassesOfAnotherType) {
  gTapeType = "6720";
  VolumeWith("ONE", 31, 4, 69, false);
  int rc = -1;
  std::string text = dbtest::ConsoleDuring([&] { rc = asShowFormat("NOSUCH"); });
  EXPECT_EQ(rc, 0);
  EXPECT_NE(text.find("Volume NOSUCH is not defined in ORVA database."), std::string::npos) << text;
  text = dbtest::ConsoleDuring([&] { rc = asShowFormat("ONE"); });
  EXPECT_EQ(rc, 0);
  EXPECT_NE(text.find("Volume ONE has been successfully updated."), std::string::npos) << text;
  EXPECT_EQ(Word(31, 4, false), 71u);
  text = dbtest::ConsoleDuring([&] { rc = asShowFormat("ONE"); });
  EXPECT_NE(text.find("No change required for volume ONE."), std::string::npos) << text;

  text = dbtest::ConsoleDuring([&] { rc = asShowFormatDLT1("TAPE", 1); });
  EXPECT_EQ(rc, 0);
  EXPECT_NE(text.find("Device type of specified class is 6720."), std::string::npos) << text;
  text = dbtest::ConsoleDuring([&] { rc = asShowFormatDevClass("NOCLASS", 1); });
  EXPECT_NE(text.find("Class NOCLASS is not defined."), std::string::npos) << text;
  EXPECT_EQ(Word(31, 4, false), 71u);
}

TEST_F(SeqRepairFormat, OpticalClassesThroughTheLibraryLayer) {
  DefineVolume("W1", 41, 0, 3);
  int rc = -1;
  std::string text = dbtest::ConsoleDuring([&] { rc = asShowFixOpticalInfo(nullptr, "TAPE"); });
  EXPECT_EQ(rc, 0);
  EXPECT_NE(text.find("is not an Optical or WORM device class."), std::string::npos) << text;
  // The library finds no volume in its library: nothing is changed.
  text = dbtest::ConsoleDuring([&] { rc = asShowFixOpticalInfo(nullptr, "WORM"); });
  EXPECT_EQ(rc, 0) << text;
  EXPECT_EQ(text.find("Updating information for volume"), std::string::npos) << text;
}

}  // namespace
