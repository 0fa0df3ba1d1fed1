// Log page utilities: placing bytes around the page markers, the counts of a
// page, the marker test, and the printed and parsed forms of an Lsn.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "database/log_int.h"
#include "tests/database/db_test_support.h"

namespace {

class LogPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dbtest::InitServices();
    LogInitEmptyPage(page_);
    // A page at address 1.2.0 whose data ends at offset 0.
    LogHdr(page_)->pageLsn = MakeLsn(0x102000 + 16);
  }
  void SetPrintMode(int mode) {
    std::memset(&logv_, 0, sizeof(logv_));
    logv_.printMode = mode;
    LogSetAnchor(&logv_);
  }
  void TearDown() override { LogSetAnchor(nullptr); }

  alignas(8) unsigned char page_[LOG_PAGE_SIZE];
  LogVars logv_;
};

TEST_F(LogPageTest, CapacityAndRunEndsFollowTheMarkerFlag) {
  EXPECT_EQ(LogPageCapacity(page_), 4008);
  EXPECT_EQ(LogNextPageMarker(page_, page_ + 16), page_ + 504);
  EXPECT_EQ(LogNextPageMarker(page_, page_ + 512), page_ + 1016);
  EXPECT_EQ(LogNextPageMarker(page_, page_ + 4000), page_ + 4080);
  EXPECT_EQ(LogGetPageMarker(page_, 7), page_ + 4080);
  EXPECT_EQ(LogGetPageMarker(page_, 2), page_ + 1528);
  LogHdr(page_)->pageFlags = 0;
  EXPECT_EQ(LogPageCapacity(page_), 4072);
  for (int at : {16, 504, 2040, 4080}) EXPECT_EQ(LogNextPageMarker(page_, page_ + at), page_ + 4088) << at;
}

TEST_F(LogPageTest, DataBytesBeforeEveryOffsetLeaveOutTheMarkersBelowIt) {
  for (int at = 0; at <= LOG_PAGE_SIZE; ++at) {
    int markers = 0;
    for (int i = 0; i < LOG_MARKER_COUNT; ++i) markers += LogGetPageMarker(page_, i) < page_ + at ? 1 : 0;
    EXPECT_EQ(LogPageBytesAtOffset(page_, page_ + at), at - LOG_PAGE_HEADER_SIZE - 8 * markers) << at;
  }
  LogHdr(page_)->pageFlags = 0;
  for (int at : {0, 16, 504, 505, 4081, 4096}) EXPECT_EQ(LogPageBytesAtOffset(page_, page_ + at), at - 16) << at;
}

TEST_F(LogPageTest, HeaderPutAcrossAMarkerSkipsItAndCountsOnlyData) {
  unsigned char header[16];
  for (int i = 0; i < 16; ++i) header[i] = static_cast<unsigned char>(0xA0 + i);
  LogSetPageMarkers(page_, MakeLsn(0x1111));
  unsigned char* end = nullptr;
  LogPagePutBytes(page_, page_ + 496, header, 16, &end);
  EXPECT_EQ(end, page_ + 520);
  EXPECT_EQ(std::memcmp(page_ + 496, header, 8), 0);
  EXPECT_EQ(std::memcmp(page_ + 512, header + 8, 8), 0);
  Lsn marker;
  std::memcpy(&marker, page_ + 504, sizeof(marker));
  EXPECT_EQ(LsnValue(marker), 0x1111u) << "the marker cell must not be overwritten";

  LogHdr(page_)->pageLsn = MakeLsn(0x102000 + (end - page_));
  EXPECT_EQ(LogPageBytes(page_), 496);
  EXPECT_EQ(LogPageBytesAtOffset(page_, page_ + 504), 488);

  unsigned char back[16] = {};
  LogPageGetBytes(page_, page_ + 496, back, 16, &end);
  EXPECT_EQ(end, page_ + 520);
  EXPECT_EQ(std::memcmp(back, header, 16), 0);
  // Skipping without a target advances the same way.
  LogPageGetBytes(page_, page_ + 496, nullptr, 16, &end);
  EXPECT_EQ(end, page_ + 520);
}

TEST_F(LogPageTest, PutEndingOnAMarkerLeavesThePositionThereAndTheNextPutStepsOver) {
  unsigned char bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  unsigned char* end = nullptr;
  LogPagePutBytes(page_, page_ + 496, bytes, 8, &end);
  EXPECT_EQ(end, page_ + 504);
  LogPagePutBytes(page_, end, bytes, 1, &end);
  EXPECT_EQ(page_[512], 1);
  EXPECT_EQ(end, page_ + 513);
}

TEST_F(LogPageTest, MarkerTestFindsATornSectorOnlyOnPagesWithMarkers) {
  Lsn lsn = MakeLsn(0x102000 + 700);
  LogSetPageMarkers(page_, lsn);
  EXPECT_EQ(LogTestPageMarkers(page_, lsn), 0);
  Lsn old = MakeLsn(0x101000 + 40);
  std::memcpy(page_ + 4080, &old, sizeof(old));
  EXPECT_EQ(LogTestPageMarkers(page_, lsn), -1);
  LogHdr(page_)->pageFlags = 0;
  EXPECT_EQ(LogTestPageMarkers(page_, lsn), 0);
  // A page without markers gets none written.
  std::memset(page_ + 504, 0x5A, 8);
  LogSetPageMarkers(page_, lsn);
  EXPECT_EQ(page_[504], 0x5A);
}

TEST_F(LogPageTest, AddressArithmetic) {
  Lsn lsn = MakeLsn((uint64_t{0x3} << 32) | 0x00123456);
  EXPECT_EQ(LsnValue(LogPageLsn(lsn)), (uint64_t{0x3} << 32) | 0x00123000);
  EXPECT_EQ(LsnValue(LogSegmentLsn(lsn)), (uint64_t{0x3} << 32) | 0x00100000);
  EXPECT_EQ(LogLsnToOffset(MakeLsn(0x102010)), 0);
  EXPECT_EQ(LogLsnToOffset(MakeLsn(0x102008)), -8);
  EXPECT_EQ(LsnValue(LogOffsetToLsn(page_, 100)), 0x102000u + 116);
  EXPECT_EQ(LogDataPtr(page_, MakeLsn(0x102000 + 600)), page_ + 600);
  EXPECT_EQ(LogPageDiff(MakeLsn(0x102010), MakeLsn(0x102FF0)), 0);
  EXPECT_EQ(LogPageDiff(MakeLsn(0x200000), MakeLsn(0x1FF000)), 1);
  // Across a change of the high word.
  EXPECT_EQ(LogPageDiff(MakeLsn(uint64_t{1} << 32), MakeLsn((uint64_t{1} << 32) - 0x1000)), 1);
  EXPECT_EQ(LogPageDiff(MakeLsn((uint64_t{1} << 32) + 0x5000), MakeLsn(0xFFFFF000)), 6);
}

struct PrintCase {
  int mode;
  uint64_t lsn;
  const char* text;
};

TEST_F(LogPageTest, PrintsInEachMode) {
  const PrintCase cases[] = {
      {1, 0x100010, "1.0.16"},
      {0, 0x100010, "0x00100010"},
      {2, 0x100010, "1048592"},
      {0, (uint64_t{0x12} << 32) | 0xAB, "0x00000012000000AB"},
      {1, (uint64_t{1} << 32) | 0x101010, "4097.1.16"},
  };
  for (const PrintCase& c : cases) {
    SetPrintMode(c.mode);
    char buffer[32];
    EXPECT_STREQ(logPrtLsn(MakeLsn(c.lsn), buffer), c.text) << c.mode;
  }
  // Without a mounted log the default form is used.
  LogSetAnchor(nullptr);
  char buffer[32];
  EXPECT_STREQ(logPrtLsn(MakeLsn(0x101010), buffer), "1.1.16");
}

struct ParseCase {
  int mode;
  const char* text;
  int rc;
  uint64_t lsn;
  const char* diagnostic;
};

TEST_F(LogPageTest, ParsesEachModeAndRefusesMalformedText) {
  const ParseCase cases[] = {
      {1, "2.3.100", 0, 0x203064, nullptr},
      {1, "2.3", -1, 0, "Invalid offset page format - 2.3."},
      {1, "2", -1, 0, "Invalid offset segment format - 2."},
      {1, "1.2.3.4", -1, 0, "Invalid offset format - 1.2.3.4."},
      {1, "1.x.3", -1, 0, "Invalid offset format - 1.x.3."},
      {0, "12.AB", 0, (uint64_t{0x12} << 32) | 0xAB, nullptr},
      {0, "100010", -1, 0, "Invalid hex format - 100010."},
      {0, "1.2.3", -1, 0, "Invalid offset format - 1.2.3."},
      {2, "1048592", 0, 0x100010, nullptr},
      {2, "1.0", -1, 0, "Invalid integer format - 1.0."},
      {2, "12abc", -1, 0, "Invalid integer format - 12abc."},
  };
  for (const ParseCase& c : cases) {
    SetPrintMode(c.mode);
    Lsn lsn = MakeLsn(0);
    int rc = 0;
    std::string text = dbtest::ConsoleDuring([&] { rc = ConvertLsn(c.text, &lsn); });
    EXPECT_EQ(rc, c.rc) << c.text;
    if (c.rc == 0) {
      EXPECT_EQ(LsnValue(lsn), c.lsn) << c.text;
    }
    if (c.diagnostic != nullptr) {
      EXPECT_NE(text.find(c.diagnostic), std::string::npos) << text;
    }
  }
}

// ---------------------------------------------------------------------------
// A page torn between two of its writes
// ---------------------------------------------------------------------------

constexpr uint64_t kTornPage = 0x305000;

// Builds the images of one log page as the writer appends to it.
struct PageImage {
  alignas(8) unsigned char page[LOG_PAGE_SIZE];
  unsigned char* at = nullptr;

  PageImage() {
    LogInitEmptyPage(page);
    LogHdr(page)->pageLsn = MakeLsn(kTornPage + 16);
    at = page + 16;
  }
  uint64_t End() const { return kTornPage + static_cast<uint64_t>(at - page); }
  void Put(const void* bytes, int count) {
    LogPagePutBytes(page, at, bytes, count, &at);
    LogHdr(page)->pageLsn = MakeLsn(End());
  }
  // The bytes of a record begun on the page before.
  void Continuation(int count) {
    std::vector<unsigned char> body(static_cast<size_t>(count), 0xC5);
    Put(body.data(), count);
  }
  // A record header and the first `bodyBytes` of its body of `length`.
  uint16_t Record(int length, int bodyBytes = -1) {
    LogRecHdr rec{LOG_RECHDR_MAGIC, static_cast<int16_t>(length), 2, 0, MakeLsn(End())};
    auto offset = static_cast<uint16_t>(at - page - 16);
    if (LogHdr(page)->FirstRec == LOG_NO_RECORD) LogHdr(page)->FirstRec = offset;
    LogHdr(page)->LastRec = offset;
    Put(&rec, 16);
    std::vector<unsigned char> body(static_cast<size_t>(length), static_cast<unsigned char>(length));
    Put(body.data(), bodyBytes < 0 ? length : bodyBytes);
    return offset;
  }
  // The image as a write puts it on disk: markers set to its pageLsn.
  PageImage Written(uint8_t status = 0) const {
    PageImage copy = *this;
    copy.at = copy.page + (at - page);
    LogHdr(copy.page)->Status = status;
    LogSetPageMarkers(copy.page, LogHdr(copy.page)->pageLsn);
    return copy;
  }
};

// The sectors in `fromNew` (bit i: sector i) of `next`, the others of `prev`.
void Tear(const PageImage& prev, const PageImage& next, unsigned mask, unsigned char* out) {
  for (int s = 0; s < 8; ++s) std::memcpy(out + s * 512, (((mask >> s) & 1) ? next.page : prev.page) + s * 512, 512);
}

TEST(LogTornPage, KeepsTheRecordsOfTheLastCompleteWriteWhicheverSectorsAreNew) {
  PageImage image;
  uint16_t a = image.Record(300);
  uint16_t b = image.Record(500);
  PageImage old = image.Written(LOG_STATUS_RESTART);
  uint64_t oldEnd = image.End();
  image.Record(700);
  image.Record(1500);
  image.Record(3000, 800);  // goes on on the next page
  PageImage next = image.Written(LOG_STATUS_RESTART | LOG_STATUS_CONTINUED);
  struct Case {
    const char* name;
    unsigned mask;
  } const cases[] = {
      {"first sector new", 0x01}, {"first four new", 0x0F}, {"first seven new", 0x7F},
      {"header sector old", 0xFE}, {"every other sector new", 0x55},
  };
  for (const Case& c : cases) {
    alignas(8) unsigned char page[LOG_PAGE_SIZE];
    Tear(old, next, c.mask, page);
    ASSERT_EQ(LogCutTornPage(page), 1) << c.name;
    const LogPageHdr* hdr = LogHdr(page);
    EXPECT_EQ(LsnValue(hdr->pageLsn), oldEnd) << c.name;
    EXPECT_EQ(hdr->FirstRec, a) << c.name;
    EXPECT_EQ(hdr->LastRec, b) << c.name;
    EXPECT_EQ(hdr->Status, LOG_STATUS_RESTART) << c.name;
    EXPECT_EQ(LogTestPageMarkers(page, hdr->pageLsn), 0) << c.name;
    // The kept bytes are those of the old image; what follows is cleared.
    size_t kept = static_cast<size_t>(oldEnd - kTornPage);
    bool same = true;
    bool cleared = true;
    for (size_t i = 16; i < 4080; ++i) {
      if (i % 512 >= 504) continue;  // a marker cell
      if (i < kept) same = same && page[i] == old.page[i];
      if (i >= kept) cleared = cleared && page[i] == 0;
    }
    EXPECT_TRUE(same) << c.name;
    EXPECT_TRUE(cleared) << c.name;
  }
}

TEST(LogTornPage, FirstRecordFoundThoughItsStampBitsCameFromTheOlderWrite) {
  // The old image held only the end of a record of the page before; the new
  // write added the page's first record. Bit 0 of both FirstRec bytes is
  // put back from the old write's save words (both set, as in 0xFFFF).
  PageImage image;
  image.Continuation(200);
  PageImage old = image.Written();
  uint64_t oldEnd = image.End();
  image.Record(400);
  PageImage next = image.Written();
  alignas(8) unsigned char page[LOG_PAGE_SIZE];
  Tear(old, next, 0x0F, page);
  LogHdr(page)->FirstRec |= 0x0101;
  ASSERT_EQ(LogCutTornPage(page), 1);
  EXPECT_EQ(LsnValue(LogHdr(page)->pageLsn), oldEnd);
  EXPECT_EQ(LogHdr(page)->FirstRec, LOG_NO_RECORD);
  EXPECT_EQ(LogHdr(page)->LastRec, LOG_NO_RECORD);

  // The same bits flipped on a record the old image already had are undone.
  PageImage second;
  second.Continuation(40);
  uint16_t first = second.Record(90);
  PageImage before = second.Written();
  uint64_t beforeEnd = second.End();
  second.Record(500);
  PageImage after = second.Written();
  Tear(before, after, 0x03, page);
  LogHdr(page)->FirstRec ^= 0x0001;
  ASSERT_EQ(LogCutTornPage(page), 1);
  EXPECT_EQ(LogHdr(page)->FirstRec, first);
  EXPECT_EQ(LogHdr(page)->LastRec, first);
  EXPECT_EQ(LsnValue(LogHdr(page)->pageLsn), beforeEnd);
}

TEST(LogTornPage, CutsBeforeARecordTheOlderWriteHeldOnlyInPart) {
  // The older write went out while a record was half placed: the record
  // was not forced by it and is dropped.
  PageImage image;
  uint16_t a = image.Record(120);
  uint64_t aEnd = image.End();
  image.Record(900, 300);
  PageImage old = image.Written();
  image.Continuation(600);
  image.Record(50);
  PageImage next = image.Written();
  alignas(8) unsigned char page[LOG_PAGE_SIZE];
  Tear(old, next, 0x07, page);
  ASSERT_EQ(LogCutTornPage(page), 1);
  EXPECT_EQ(LsnValue(LogHdr(page)->pageLsn), aEnd);
  EXPECT_EQ(LogHdr(page)->LastRec, a);
}

TEST(LogTornPage, RefusesAPageWithNothingReliableToKeep) {
  alignas(8) unsigned char page[LOG_PAGE_SIZE];
  // The first write of a page torn over the formatted image: the old
  // sectors carry no marker of this page.
  PageImage fresh;
  PageImage formatted;
  LogHdr(formatted.page)->pageLsn = MakeLsn(0);
  fresh.Record(100);
  fresh.Record(2000);
  Tear(formatted, fresh.Written(), 0x0F, page);
  EXPECT_EQ(LogCutTornPage(page), 0);
  // Sectors of a page of an older lap of the log.
  PageImage lap;
  lap.Record(10);
  PageImage older = lap.Written();
  LogSetPageMarkers(older.page, MakeLsn(kTornPage - 0x100000 + 400));
  Tear(older, fresh.Written(), 0x01, page);
  EXPECT_EQ(LogCutTornPage(page), 0);
  // The older write held only part of the page's first record.
  PageImage partial;
  partial.Record(2000, 100);
  PageImage first = partial.Written();
  partial.Continuation(1900);
  Tear(first, partial.Written(), 0x01, page);
  EXPECT_EQ(LogCutTornPage(page), 0);
  // A page without markers cannot show its tear.
  PageImage plain = fresh.Written();
  LogHdr(plain.page)->pageFlags = 0;
  EXPECT_EQ(LogCutTornPage(plain.page), 0);
}

}  // namespace
