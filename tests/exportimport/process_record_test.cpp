// Tests of the export/import process record (exportimport/process_record.cpp):
// the byte limit of a transaction, the QUERY PROCESS text with its counters,
// byte units, cancel and media waits, the counts, the type maps, wildcard
// texts and the stream's password cipher.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "exportimport/ex.h"
#include "kernel/opt.h"
#include "kernel/proc.h"
#include "kernel/ps.h"
#include "tests/exportimport/ex_test_support.h"

namespace {

class ProcessRecord : public extest::ExFixture {
 protected:
  void SetUp() override {
    ExFixture::SetUp();
    saved_ = pkGetAnchor(ANCHOR_SERVER_OPTIONS);
    std::memset(static_cast<void*>(&options_), 0, sizeof(options_));
    options_.txnGroupMax = 4;
    options_.moveSizeThresh = 500;
    pkSetAnchor(ANCHOR_SERVER_OPTIONS, &options_);
  }
  void TearDown() override {
    pkSetAnchor(ANCHOR_SERVER_OPTIONS, saved_);
    ExFixture::TearDown();
  }
  static std::string Query(XiParms* r) {
    char text[PROC_STATUS_SIZE];
    EXPECT_EQ(xiQuery(1, r, text), 0);
    return text;
  }

  ServerOptions options_;
  void* saved_ = nullptr;
};

TEST_F(ProcessRecord, ByteLimitIsMoveSizeThreshCappedAt25MB) {
  struct Case {
    int32_t megabytes;
    uint64_t limit;
  };
  const Case cases[] = {{500, 26214400}, {25, 26214400}, {10, 10485760}, {1, 1048576}};
  for (const Case& c : cases) {
    options_.moveSizeThresh = c.megabytes;
    XiParms* r = XiCreateRecord("IMPORT", "IMPORT");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->byteLimit, c.limit) << c.megabytes;
    EXPECT_EQ(r->objectLimit, 4);
    EXPECT_EQ(r->exportType, 3);
    EXPECT_EQ(r->scratch, 1);
    EXPECT_STREQ(r->command, "IMPORT");
    XiFreeRecord(r);
  }
}

// The status text: only the counters above 0, the bytes in the largest unit
// under 2^32, the errors always; a cancelled process shows only 647.
TEST_F(ProcessRecord, QueryTextAndCounts) {
  XiParms* r = XiCreateRecord("IMPORT", nullptr);
  ASSERT_NE(r, nullptr);
  r->nodes = 2;
  r->backups = 7;
  r->archives = 3;
  r->spaceManaged = 1;
  r->errors = 1;
  struct Case {
    uint64_t bytes;
    const char* shown;  // nullptr: no byte line
  };
  const Case cases[] = {
      {0, nullptr},
      {4294967295ull, "4294967295 bytes"},
      {5ull << 30, "5242880 kilobytes"},  // 5 GB is shown in KB
      {5ull << 40, "5242880 megabytes"},
      {1ull << 62, "4194304 terabytes"},
  };
  for (const Case& c : cases) {
    r->bytes = c.bytes;
    std::string text = Query(r);
    SCOPED_TRACE(text);
    EXPECT_NE(text.find("Nodes: 2"), std::string::npos);
    EXPECT_NE(text.find("Backup files: 7"), std::string::npos);
    EXPECT_NE(text.find("Archive files: 3"), std::string::npos);
    EXPECT_EQ(text.find("Policy domains"), std::string::npos);
    EXPECT_NE(text.find("Errors: 1"), std::string::npos);
    EXPECT_LT(text.find("Nodes: 2"), text.find("Archive files: 3"));
    if (c.shown != nullptr) EXPECT_NE(text.find(c.shown), std::string::npos);
    else EXPECT_EQ(text.find("bytes"), std::string::npos);
  }
  int32_t objects = 0;
  HiLo64 bytes{};
  r->bytes = (1ull << 32) + 5;
  ASSERT_EQ(xiQueryCounts(1, r, &objects, &bytes), 0);
  EXPECT_EQ(objects, 13);
  EXPECT_EQ(bytes.hi, 1u);
  EXPECT_EQ(bytes.lo, 5u);

  r->preview = 1;  // no media waits to cancel
  ASSERT_EQ(xiCancel(1, r, "ADMIN1"), 0);
  EXPECT_EQ(XiProcessCancelled(r), 1);
  std::string cancelled = Query(r);
  EXPECT_NE(cancelled.find("Cancel in progress"), std::string::npos);
  EXPECT_EQ(cancelled.find("Nodes"), std::string::npos);
  XiFreeRecord(r);
}

// Media waits: a mount-point wait for input and output counts as two and
// ends as two; volume waits are listed under their headings in kind order;
// an output mount without a volume shows SCRATCH VOLUME; an end for a
// direction the wait does not have is a diagnostic and the wait stays.
// Each kind of volume wait under the heading whose text names it: mount of
// an input or output volume (events 3 and 5), an input or output volume
// (7 and 9), access to an input or output volume (20 and 22).
TEST_F(ProcessRecord, EachKindOfWaitHasTheHeadingThatNamesIt) {
  struct Case {
    int event;
    const char* volume;
    bool input;
    const char* heading;
  };
  const Case cases[] = {
      {3, "VOLA", true, "Waiting for mount of input volume:"},
      {5, "VOLB", false, "Waiting for mount of output volume:"},
      {7, "VOLC", true, "Waiting for input volume:"},
      {9, "VOLD", false, "Waiting for output volume:"},
      {20, "VOLE", true, "Waiting for access to input volume:"},
      {22, "VOLF", false, "Waiting for access to output volume:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.heading);
    XiParms* r = XiCreateRecord("EXPORT", nullptr);
    ASSERT_NE(r, nullptr);
    XiMediaEventInfo e{40 + c.event, "FILECLASS", 0, c.input ? c.volume : nullptr, c.input ? nullptr : c.volume};
    XiMediaEvent(r, c.event, &e);
    std::string text = Query(r);
    const std::string expected = std::string("\n") + c.heading + " ";
    size_t at = text.find(expected);
    ASSERT_NE(at, std::string::npos) << text;
    size_t volume = text.find(std::string(c.volume) + ",(0 seconds)", at);
    EXPECT_NE(volume, std::string::npos) << text;
    // No other heading between them.
    EXPECT_EQ(text.find("Waiting", at + 1), text.rfind("Waiting")) << text;
    XiFreeRecord(r);
  }
}

TEST_F(ProcessRecord, MediaWaits) {
  XiParms* r = XiCreateRecord("IMPORT", nullptr);
  ASSERT_NE(r, nullptr);
  XiMediaEventInfo both{7, "", 3, "VOLIN", "VOLOUT"};
  XiMediaEvent(r, 1, &both);
  EXPECT_EQ(r->waitCount, 2);
  XiMediaEventInfo mountOut{8, "FILECLASS", 0, nullptr, nullptr};
  XiMediaEvent(r, 5, &mountOut);
  XiMediaEventInfo inVol{9, "FILECLASS", 0, "VOL0001", nullptr};
  XiMediaEvent(r, 7, &inVol);
  EXPECT_EQ(r->waitCount, 4);
  std::string text = Query(r);
  SCOPED_TRACE(text);
  size_t mp = text.find("Waiting for mount point");
  size_t scratch = text.find("FILECLASS,SCRATCH VOLUME,(0 seconds)");
  size_t vol = text.find("FILECLASS,VOL0001,(0 seconds)");
  ASSERT_NE(mp, std::string::npos);
  EXPECT_NE(text.find("VOLIN,(0 seconds)"), std::string::npos);
  EXPECT_NE(text.find("VOLOUT,(0 seconds)"), std::string::npos);
  ASSERT_NE(scratch, std::string::npos);
  ASSERT_NE(vol, std::string::npos);
  EXPECT_LT(mp, scratch);
  EXPECT_LT(scratch, vol);

  // An output end of an input-only wait is refused and the wait stays; the
  // two-way end of the two-way wait removes both counts.
  XiMediaEventInfo inOnly{11, "", 1, "VOLX", nullptr};
  XiMediaEvent(r, 1, &inOnly);
  EXPECT_EQ(r->waitCount, 5);
  XiMediaEventInfo endOut{11, "", 2, nullptr, nullptr};
  XiMediaEvent(r, 2, &endOut);
  EXPECT_EQ(r->waitCount, 5);
  XiMediaEventInfo endIn{11, "", 1, nullptr, nullptr};
  XiMediaEvent(r, 2, &endIn);
  EXPECT_EQ(r->waitCount, 4);
  XiMediaEventInfo endBoth{7, "", 3, nullptr, nullptr};
  XiMediaEvent(r, 2, &endBoth);
  EXPECT_EQ(r->waitCount, 2);
  XiMediaEvent(r, 6, &mountOut);
  XiMediaEvent(r, 8, &inVol);
  EXPECT_EQ(r->waitCount, 0);
  EXPECT_EQ(r->waits, nullptr);
  XiMediaEvent(r, 99, &inVol);  // unknown: a diagnostic, nothing changes
  EXPECT_EQ(r->waitCount, 0);
  XiFreeRecord(r);
}

TEST_F(ProcessRecord, TypeMaps) {
  const int toStream[][2] = {{1, 30}, {2, 33}, {5, 31}, {9, 34}, {10, 35}, {13, 50}, {14, 51}, {15, 52}, {16, 53},
                             {3, 33}, {0, 33}};
  for (const auto& m : toStream) EXPECT_EQ(XiConvertToExpObjType(m[0]), m[1]) << m[0];
  const int fromStream[][2] = {{30, 1}, {33, 2}, {31, 5}, {34, 9}, {35, 10}, {50, 13}, {51, 14}, {52, 15}, {53, 16},
                               {36, 13}, {37, 14}, {38, 15}, {39, 16}, {40, 2}, {0, 2}};
  for (const auto& m : fromStream) EXPECT_EQ(XiConvertFromExpObjType(m[0]), m[1]) << m[0];
  const int groups[][2] = {{1, 1}, {2, 2}, {0, 0}, {3, 0}, {255, 0}};
  for (const auto& g : groups) {
    EXPECT_EQ(XiConvertToExpGroupType(g[0]), g[1]);
    EXPECT_EQ(XiConvertFromExpGroupType(g[0]), g[1]);
  }
  unsigned char pattern[] = {'A', 0x18, 'b', 0x19, '.'};
  XiConvertExpWildCardText(pattern, 5);
  const unsigned char ebcdic[] = {0xC1, 0x18, 0x82, 0x19, 0x4B};
  EXPECT_EQ(std::memcmp(pattern, ebcdic, 5), 0);
  XiConvertImpWildCardText(pattern, 5);
  const unsigned char back[] = {'A', 0x18, 'b', 0x19, '.'};
  EXPECT_EQ(std::memcmp(pattern, back, 5), 0);
}

// The password cipher: a round trip restores the text, the enciphered form
// depends on the name, and a tagged password is not converted.
TEST_F(ProcessRecord, PasswordCipherRoundTrips) {
  const std::string tag(reinterpret_cast<const char*>(UnicodeTag), UNICODE_TAG_LENGTH);
  for (const std::string& password : {std::string("SECRET12"), std::string("pw"), "p\xC3\xA4ss" + tag}) {
    std::string a = password, b = password;
    ASSERT_EQ(XiEncryptPassword("NODE1", reinterpret_cast<unsigned char*>(a.data()), static_cast<int>(a.size()), 0),
              0);
    ASSERT_EQ(XiEncryptPassword("NODE2", reinterpret_cast<unsigned char*>(b.data()), static_cast<int>(b.size()), 0),
              0);
    EXPECT_NE(a, password);
    EXPECT_NE(a, b);
    ASSERT_EQ(XiEncryptPassword("NODE1", reinterpret_cast<unsigned char*>(a.data()), static_cast<int>(a.size()), 1),
              0);
    EXPECT_EQ(a, password);
  }
  EXPECT_EQ(Console().find("SECRET12"), std::string::npos);
}

}  // namespace
