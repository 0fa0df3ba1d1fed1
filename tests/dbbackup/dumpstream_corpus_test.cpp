// The load's stream reader and record checks over the dump-stream seed
// inputs kept in fuzz/dumpstream_corpus, in the ordinary test run: every
// seed, cut into blocks of many sizes, gives the same records and result
// as read whole; and every seed with any one byte overwritten is read to
// its end without a fault (the sanitizer build runs this too).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dbbackup/dl_int.h"

namespace {

using Bytes = std::vector<unsigned char>;

std::vector<std::pair<std::string, Bytes>> Seeds() {
  std::vector<std::pair<std::string, Bytes>> seeds;
  const std::filesystem::path dir = std::filesystem::path(ZOZ_SOURCE_DIR) / "fuzz" / "dumpstream_corpus";
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(e.path(), std::ios::binary);
    Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The first byte of a fuzz input selects its block size; the stream
    // follows it.
    if (b.size() > 1) seeds.emplace_back(e.path().filename().string(), Bytes(b.begin() + 1, b.end()));
  }
  return seeds;
}

TEST(DumpStreamCorpus, TheSeedsReadAlikeInBlocksOfAnySize) {
  const auto seeds = Seeds();
  ASSERT_GE(seeds.size(), 3u);
  bool someRecords = false;
  for (const auto& [name, stream] : seeds) {
    int whole = 0;
    const int wholeRc = DlParseStreamForTest(stream.data(), stream.size(), 262144, &whole);
    someRecords = someRecords || whole > 1;
    for (int blockSize : {1, 15, 16, 17, 68, 276, 1000, 4096}) {
      int records = 0;
      EXPECT_EQ(DlParseStreamForTest(stream.data(), stream.size(), blockSize, &records), wholeRc)
          << name << " in blocks of " << blockSize;
      EXPECT_EQ(records, whole) << name << " in blocks of " << blockSize;
    }
  }
  EXPECT_TRUE(someRecords);
}

TEST(DumpStreamCorpus, EveryOneByteChangeOfASeedIsReadWithoutAFault) {
  for (const auto& [name, stream] : Seeds()) {
    for (size_t at = 0; at < stream.size(); ++at) {
      for (unsigned char value : {0x00, 0x7F, 0xFF}) {
        Bytes changed = stream;
        changed[at] = value;
        int records = 0;
        DlParseStreamForTest(changed.data(), changed.size(), 68, &records);
        ASSERT_GE(records, 0) << name << " at " << at;
      }
    }
  }
}

}  // namespace
