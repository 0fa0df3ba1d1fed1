// The legacy protocol's conversions (corrnames, wildcards, platform names,
// field bounds) and the remote operations' list readers and result
// translation.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "node/legacy_int.h"
#include "node/node_int.h"
#include "node/remote_int.h"
#include "node/sf.h"

namespace {

// A corrname is one or two bytes, and a zero second byte means the first byte alone is the id: {7,
// 0} is 7, not 0x0700. Otherwise the first byte is the high one, so {1, 2} is 1 * 256 + 2 = 258.
// Lengths 0 and 3 give 0.
TEST(LegacyConversions, CorrnamesAndFileSpaceIdsAgree) {
  struct Case {
    std::vector<unsigned char> corrname;
    int32_t fsId;
  } cases[] = {
      {{7}, 7}, {{7, 0}, 7}, {{1, 2}, 258}, {{0xFF, 0x01}, 0xFF01}, {{}, 0}, {{1, 2, 3}, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(node::Convert2FsId(c.corrname.data(), static_cast<int>(c.corrname.size())), c.fsId);
  // Filled with 9 so that the zero expected in the second byte has to be written by the call.
  unsigned char out[2] = {9, 9};
  node::Convert2Corrname(7, out, 2);
  EXPECT_EQ(out[0], 7);
  EXPECT_EQ(out[1], 0);
  node::Convert2Corrname(258, out, 2);
  EXPECT_EQ(node::Convert2FsId(out, 2), 258);
  out[1] = 9;
  node::Convert2Corrname(3, out, 1);
  EXPECT_EQ(out[0], 3);
  EXPECT_EQ(out[1], 9);  // width 1 writes one byte
}

TEST(LegacyConversions, WildcardsPlatformsAndFieldBounds) {
  // The mapping does not round-trip. 0xFA becomes 0x18 and 0xFE becomes 0x19, but the 0x18 already
  // in the text stays as it is, so on the way back it turns into 0xFA like the converted one.
  unsigned char text[] = {'a', 0xFA, 'b', 0xFE, 0x18};
  node::CvtFromZeltMatchChars(text, 5);
  EXPECT_EQ(std::vector<unsigned char>(text, text + 5), (std::vector<unsigned char>{'a', 0x18, 'b', 0x19, 0x18}));
  node::CvtToZeltMatchChars(text, 5);
  EXPECT_EQ(std::vector<unsigned char>(text, text + 5), (std::vector<unsigned char>{'a', 0xFA, 'b', 0xFE, 0xFA}));

  EXPECT_STREQ(node::PlatformName(11), "QV/DRN");
  EXPECT_STREQ(node::PlatformName(19), "QMV");
  // 20 and 10 lie just outside the two known numbers tested above.
  EXPECT_STREQ(node::PlatformName(20), "??");
  EXPECT_STREQ(node::PlatformName(10), "??");

  // A verb of 24 bytes with its variable area at 16: a text of 4 bytes at
  // offset 2 fits; one at offset 5 runs past the verb; one longer than its
  // maximum is refused; an empty one is no text.
  unsigned char verb[24] = {0, 24, 21, 0xA5};
  // Writes an offset and a length at `at`, two bytes each with the high byte first. The high bytes
  // are zero, so values stop at 255.
  auto pair = [&](int at, int offset, int length) {
    verb[at] = 0;
    verb[at + 1] = static_cast<unsigned char>(offset);
    verb[at + 2] = 0;
    verb[at + 3] = static_cast<unsigned char>(length);
  };
  const unsigned char* data = nullptr;
  uint32_t size = 0;
  // The text starts at 16 + 2 = 18 and ends at 22, inside the 24 bytes.
  pair(8, 2, 4);
  EXPECT_TRUE(node::ZeltField(verb, 8, 16, 64, &data, &size));
  EXPECT_EQ(data, verb + 18);
  EXPECT_EQ(size, 4u);
  // 16 + 5 + 4 = 25, one byte past the verb. The refusal must also clear the pointer left by the
  // call before.
  pair(8, 5, 4);
  EXPECT_FALSE(node::ZeltField(verb, 8, 16, 64, &data, &size));
  EXPECT_EQ(data, nullptr);
  // Eight bytes from 16 end exactly at 24, so only the maximum of 7 can refuse this one.
  pair(8, 0, 8);
  EXPECT_FALSE(node::ZeltField(verb, 8, 16, 7, &data, &size));
  pair(8, 0, 0);
  EXPECT_TRUE(node::ZeltField(verb, 8, 16, 64, &data, &size));
  EXPECT_EQ(size, 0u);
  // The pair itself past the verb.
  EXPECT_FALSE(node::ZeltField(verb, 22, 16, 64, &data, &size));
}

// Packs one entry with high bytes first: name length (2), name, word (4), text length (2), text,
// lun (4). That is 12 bytes plus both strings, so 25 for DISK1 and 17 for DISK2 below.
std::vector<unsigned char> DiskEntry(const std::string& name, uint32_t word, const std::string& text, uint32_t lun) {
  std::vector<unsigned char> e;
  auto two = [&](size_t v) {
    e.push_back(static_cast<unsigned char>(v >> 8));
    e.push_back(static_cast<unsigned char>(v));
  };
  auto four = [&](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) e.push_back(static_cast<unsigned char>(v >> s));
  };
  two(name.size());
  e.insert(e.end(), name.begin(), name.end());
  four(word);
  two(text.size());
  e.insert(e.end(), text.begin(), text.end());
  four(lun);
  return e;
}

TEST(RemoteOpLists, EveryDiskEntryAndExtentMustFitItsList) {
  std::vector<unsigned char> list = DiskEntry("DISK1", 7, "serial-1", 3);
  // The empty text makes the parser step over a zero length to reach the lun checked as luns[1].
  std::vector<unsigned char> second = DiskEntry("DISK2", 8, "", 4);
  list.insert(list.end(), second.begin(), second.end());
  node::SfDiskList disks;
  ASSERT_EQ(node::ParseDiskList(list.data(), static_cast<uint32_t>(list.size()), &disks), 0);
  ASSERT_EQ(disks.count, 2);
  EXPECT_STREQ(disks.names[0], "DISK1");
  EXPECT_STREQ(disks.texts[0], "serial-1");
  EXPECT_EQ(disks.words[0], 7u);
  EXPECT_EQ(disks.luns[1], 4);
  // Every cut inside the last entry runs past the list: 39, never a read
  // beyond it.
  for (size_t cut = list.size() - second.size() + 1; cut < list.size(); ++cut) {
    // Cuts run from 26 to 41 of 42 bytes; 25 is left out because it ends cleanly after the first
    // entry. The copy has exactly the cut's size, so the bytes beyond it are not there to be read.
    std::vector<unsigned char> shorter(list.begin(), list.begin() + static_cast<long>(cut));
    EXPECT_EQ(node::ParseDiskList(shorter.data(), static_cast<uint32_t>(shorter.size()), &disks), 39) << cut;
  }
  // An empty list is an error too, not a list of zero disks.
  EXPECT_EQ(node::ParseDiskList(list.data(), 0, &disks), 39);

  // Two extents of 20 bytes: a 4-byte handle, then an 8-byte offset and length, high byte first,
  // so each value set here is its field's last byte. The second extent stays all zero and still
  // counts.
  unsigned char extents[40] = {};
  extents[3] = 5;    // disk handle 5
  extents[11] = 64;  // offset 64
  extents[19] = 8;   // length 8
  node::SfExtent out[2];
  ASSERT_EQ(node::ParseExtents(extents, 40, out, 2), 2);
  EXPECT_EQ(out[0].diskHandle, 5u);
  EXPECT_EQ(out[0].offset, 64u);
  EXPECT_EQ(out[0].length, 8u);
  // One byte short of two whole extents refuses the list instead of returning the first.
  EXPECT_EQ(node::ParseExtents(extents, 39, out, 2), -1);
}

TEST(RemoteOpLists, BitfileCodesTranslateAndServerFreeIsNeverAvailable) {
  node::NodeLoop loop{};
  struct Case {
    int rc, serverFree, result;
  } cases[] = {{0, 0, 0},    {1, 0, 1},     {87, 0, 1},    {7, 0, 49},   {133, 0, 49}, {13, 0, 29},
               {14, 0, 9},   {15, 0, 12},   {16, 0, 12},   {20, 0, 29},  {40, 0, 48},  {82, 0, 233},
               {83, 0, 18},  {84, 0, 1},    {90, 0, 49},   {113, 0, 232}, {134, 1, 240}, {134, 0, 1},
               {999, 0, 1}};
  // 134 is the one code listed with both flags: 240 with serverFree set, 1 without. The unlisted
  // 999 also gives 1.
  for (const Case& c : cases) EXPECT_EQ(node::HandleBfRc(&loop, c.rc, 0, c.serverFree), c.result) << c.rc;

  // Starting at 9 shows that the zeros below are written by the calls.
  int32_t status = 9, second = 9, answer = 9, count = 9;
  EXPECT_EQ(sfGetStatusInfo(&status, &second), 0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(second, 0);
  EXPECT_EQ(sfQueryEngine("MOVER", &answer, 0), 0);
  EXPECT_EQ(answer, 0);
  EXPECT_EQ(sfGetDmSessCount("MOVER", &count), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(sfGetCurAttribP(), nullptr);
  EXPECT_EQ(sfSetServerFree(nullptr), 2);
  const DbTableCols* tables = nullptr;
  // This must stop the test on failure, since tables is still null then and is dereferenced next.
  ASSERT_EQ(sfGetColumnCounts(&tables), 1);
  EXPECT_EQ(tables[0].numCols, 10);
}

}  // namespace
