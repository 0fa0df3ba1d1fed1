// Tests of the export stream's records (exportimport/stream_format.cpp):
// records built by the test writer from the layouts are read back field for
// field in every version, a few records are compared byte for byte, and the
// faults of a stream (magic, lengths, pairs past the record or wider than
// their field, unknown versions) make the record invalid without a read
// past it.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exportimport/ex.h"
#include "kernel/ps.h"
#include "tests/exportimport/ex_test_support.h"
#include "tests/support/export_stream_writer.h"

namespace {

using exstream::Bytes;
using exstream::Ebcdic;
using exstream::Record;

std::string Hex(const Bytes& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The text fields of each definition record type and the version that
// brought each, from the layouts.
struct Layout {
  uint8_t type;
  std::vector<std::pair<size_t, int>> pairs;  // pair offset, from version
};

const std::vector<Layout>& Layouts() {
  static const std::vector<Layout> layouts = {
      {exstream::kHeader, {{14, 2}}},
      {exstream::kNode, {{4, 2}, {8, 2}, {12, 2}, {16, 2}, {20, 2}, {36, 4}, {40, 4}}},
      {exstream::kAdmin, {{4, 2}, {8, 2}, {12, 2}}},
      {exstream::kSysAuth, {{4, 2}}},
      {exstream::kPolicyAuth, {{4, 2}, {8, 2}}},
      {exstream::kStorageAuth, {{4, 2}, {8, 2}}},
      {exstream::kOperAuth, {{4, 2}}},
      {exstream::kAnalystAuth, {{4, 2}}},
      {exstream::kDomain, {{4, 2}, {8, 2}}},
      {exstream::kPolicySet, {{4, 2}, {8, 2}, {12, 2}}},
      {exstream::kClientSched, {{4, 2}, {8, 2}, {12, 2}, {56, 2}, {60, 2}}},
      {exstream::kSchedAssoc, {{4, 2}, {8, 2}, {12, 2}}},
      {exstream::kMgmtClass, {{4, 2}, {8, 2}, {13, 2}, {17, 2}}},
      {exstream::kCopyGroup, {{4, 2}, {8, 2}, {13, 2}, {17, 2}, {39, 2}}},
      {exstream::kMgmtClassSM, {{4, 2}, {8, 2}, {13, 2}, {17, 2}, {28, 2}}},
      {exstream::kAdminSched, {{4, 2}, {10, 2}, {50, 2}}},
      {exstream::kOptSet, {{4, 2}, {8, 2}}},
      {exstream::kOptSetDef, {{4, 2}, {8, 2}, {12, 2}, {16, 2}}},
      {exstream::kClientAccessAuth, {{4, 2}, {8, 2}}},
      {exstream::kClientOwnerAuth, {{4, 2}, {8, 2}}},
  };
  return layouts;
}

class StreamFormat : public extest::ExFixture {};

// Every definition record in every version: the fixed part the readers use
// is the writer's, the record passes the checks, and each text comes back
// as written (EBCDIC converted, a tagged text unchanged).
TEST_F(StreamFormat, EveryDefinitionRecordReadsBackInEveryVersion) {
  const std::string tagged = std::string("F\xC3\xBC") + std::string(exstream::kUnicodeTag, 8);
  for (const Layout& layout : Layouts()) {
    for (int version = XI_MIN_STREAM_VERSION; version <= XI_MAX_STREAM_VERSION; version++) {
      SCOPED_TRACE("type " + std::to_string(layout.type) + " version " + std::to_string(version));
      size_t fixed = exstream::FixedPart(layout.type, version);
      ASSERT_EQ(XiFixedPartLength(layout.type, version), static_cast<int>(fixed));
      Record r(layout.type, fixed);
      std::vector<std::pair<size_t, std::string>> expected;
      int n = 0;
      for (auto [pairAt, from] : layout.pairs) {
        if (version < from) continue;
        std::string text = n == 1 ? tagged : "T" + std::to_string(layout.type) + "_" + std::to_string(n);
        r.Text(pairAt, n == 1 ? text : Ebcdic(text));
        expected.emplace_back(pairAt, text);
        n++;
      }
      Bytes bytes = r.Build();
      ASSERT_EQ(XiCheckDefinitionRecord(bytes.data(), static_cast<uint32_t>(bytes.size()), version), 0);
      for (auto& [pairAt, text] : expected) {
        char out[XI_TEXT_WORK_SIZE + 1];
        uint32_t length = 0;
        ASSERT_EQ(XiRecordText(bytes.data(), static_cast<uint32_t>(bytes.size()), static_cast<uint32_t>(fixed),
                               static_cast<uint32_t>(pairAt), XI_TEXT_WORK_SIZE, out, sizeof(out), &length),
                  0);
        EXPECT_EQ(std::string(out, length), text) << "pair at " << pairAt;
      }
    }
  }
}

// Byte-exact records: the frame, the header's fields and the node record's
// variable area moving with the version.
TEST_F(StreamFormat, GoldenBytes) {
  struct Case {
    const char* name;
    Bytes bytes;
    const char* hex;
  };
  std::vector<Case> cases = {
      {"header v12", exstream::HeaderRecord(12, 0, "SRV").Build(),
       "0015" "10" "E7" "07EA" "03" "0E" "09" "1A" "35" "000C" "00" "0000" "0003" "E2D9E5"},
      {"trailer", exstream::TrailerRecord(2).Build(), "0006" "13" "E7" "0000"},
      {"data", exstream::DataRecord("ab").Build(), "0006" "44" "E7" "6162"},
      {"node v3", Record(exstream::kNode, 36).Text(4, Ebcdic("N1")).U16(24, 2).U16(34, 1).Build(),
       "0026" "20" "E7" "00000002" "00000000" "00000000" "00000000" "00000000" "0002" "00" "00" "0000" "0000" "0000"
       "0001" "D5F1"},
      {"admin v5", Record(exstream::kAdmin, 22).Text(4, Ebcdic("A")).U32(18, 0xFFFFFFFF).Build(),
       "0017" "21" "E7" "00000001" "00000000" "00000000" "0000" "FFFFFFFF" "C1"},
  };
  for (const Case& c : cases) EXPECT_EQ(Hex(c.bytes), c.hex) << c.name;

  // The node of version 9 has its variable area at 56, with the fields of
  // versions 4 to 9 in front of it.
  Bytes v9 = Record(exstream::kNode, 56).Text(4, Ebcdic("N1")).Text(36, Ebcdic("U")).U32(48, 30).U16(54, 2).Build();
  ASSERT_EQ(v9.size(), 59u);
  EXPECT_EQ(GetTwo(v9.data() + 36), 2u);  // the URL follows the node name
  char out[80];
  uint32_t length = 0;
  ASSERT_EQ(XiRecordText(v9.data(), 59, 56, 36, 200, out, sizeof(out), &length), 0);
  EXPECT_STREQ(out, "U");
  EXPECT_EQ(GetFour(v9.data() + 48), 30u);
  // Read as version 3, the same bytes put the variable area at 36, inside
  // the fields of the later versions.
  EXPECT_EQ(XiFixedPartLength(XI_NodeRec, 3), 36);
}

// The frame check: magic, the length bounds of ordinary and data records,
// and unknown types.
TEST_F(StreamFormat, RecordHeaderChecks) {
  struct Case {
    Bytes header;
    uint32_t max;
    int result;
  };
  std::vector<Case> cases = {
      {{0x00, 0x04, 19, 0xE7}, XI_MAX_RECORD_SIZE, XI_HDR_OK},
      {{0x80, 0x00, 32, 0xE7}, XI_MAX_RECORD_SIZE, XI_HDR_OK},
      {{0x80, 0x01, 32, 0xE7}, XI_MAX_RECORD_SIZE, XI_HDR_BAD_LENGTH},
      {{0x80, 0x04, 68, 0xE7}, XI_MAX_DATAREC_SIZE, XI_HDR_OK},
      {{0x80, 0x05, 68, 0xE7}, XI_MAX_DATAREC_SIZE, XI_HDR_BAD_LENGTH},
      {{0x00, 0x03, 68, 0xE7}, XI_MAX_DATAREC_SIZE, XI_HDR_BAD_LENGTH},
      {{0x00, 0x10, 32, 0xE6}, XI_MAX_RECORD_SIZE, XI_HDR_NO_MAGIC},
      {{0x00, 0x10, 99, 0xE7}, XI_MAX_RECORD_SIZE, XI_HDR_BAD_TYPE},
      {{0x00, 0x10, 69, 0xE7}, XI_MAX_RECORD_SIZE, XI_HDR_BAD_TYPE},
  };
  for (const Case& c : cases) {
    uint32_t length = 0;
    int type = 0;
    EXPECT_EQ(XiCheckRecordHeader(c.header.data(), c.max, &length, &type), c.result) << Hex(c.header);
    EXPECT_EQ(length, GetTwo(c.header.data()));
    EXPECT_EQ(type, c.header[2]);
  }
  unsigned char buffer[4];
  EXPECT_EQ(XiBuildRecordHeader(buffer, 32769, XI_DataRec), -1);
  EXPECT_EQ(XiBuildRecordHeader(buffer, 3, XI_DataRec), -1);
  ASSERT_EQ(XiBuildRecordHeader(buffer, 32768, XI_DataRec), 0);
  EXPECT_EQ(Hex(Bytes(buffer, buffer + 4)), "800044E7");
}

// A record whose texts or length lie is invalid, with message 693, and the
// text reader refuses the same pairs.
TEST_F(StreamFormat, LyingRecordsAreInvalid) {
  struct Case {
    const char* name;
    Bytes bytes;
    int version;
  };
  Record domain(exstream::kDomain, 16);
  domain.Text(4, Ebcdic("D"));
  std::vector<Case> cases = {
      {"pair past the record", Record(domain).Pair(8, 0, 2).Build(), 5},
      {"offset past the record", Record(domain).Pair(8, 60000, 1).Build(), 5},
      {"name wider than its field", Record(exstream::kDomain, 16).Text(4, std::string(31, 'D')).Build(), 5},
      {"node name wider than 64", Record(exstream::kNode, 56).Text(4, std::string(65, 'N')).Build(), 9},
      {"shorter than its fixed part", Record(exstream::kNode, 52).Build(), 9},
      {"version 13", Record(domain).Build(), 13},
      {"version 1", Record(domain).Build(), 1},
      {"length field lies", Record(domain).LengthField(40).Build(), 5},
      {"file-space record is not a definition", Record(exstream::kFileSpace, 40).Build(), 9},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(XiCheckDefinitionRecord(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), c.version), -1)
        << c.name;
  }
  EXPECT_NE(Console().find("BQX0693E"), std::string::npos) << Console();

  // The text reader: a pair outside the fixed part, past the record, wider
  // than the cap or than the caller's buffer.
  Bytes d = Record(domain).Text(8, Ebcdic("DESC")).Build();
  uint32_t n = static_cast<uint32_t>(d.size());
  char out[8];
  uint32_t length = 99;
  EXPECT_EQ(XiRecordText(d.data(), n, 16, 14, 30, out, sizeof(out), &length), -1);  // pair beyond the fixed part
  EXPECT_EQ(XiRecordText(d.data(), n - 1, 16, 8, 30, out, sizeof(out), &length), -1);
  EXPECT_EQ(XiRecordText(d.data(), n, 16, 8, 3, out, sizeof(out), &length), -1);
  EXPECT_EQ(XiRecordText(d.data(), n, 16, 8, 30, out, 4, &length), -1);
  EXPECT_EQ(length, 0u);
  ASSERT_EQ(XiRecordText(d.data(), n, 16, 8, 30, out, 5, &length), 0);
  EXPECT_STREQ(out, "DESC");
  // An absent text.
  ASSERT_EQ(XiRecordText(d.data(), n, 16, 12, 30, out, sizeof(out), &length), 0);
  EXPECT_EQ(length, 0u);
  EXPECT_STREQ(out, "");
}

// Only a text of 8 bytes or more ending with the whole tag is UTF-8.
TEST_F(StreamFormat, UnicodeTagDecidesTheConversion) {
  const std::string tag(exstream::kUnicodeTag, 8);
  struct Case {
    std::string stored;
    std::string read;
  };
  std::vector<Case> cases = {
      {tag, tag},
      {"x" + tag, "x" + tag},
      {tag.substr(1), std::string()},  // 7 bytes: converted from EBCDIC
      {Ebcdic("ABC"), "ABC"},
  };
  std::string sevenConverted = tag.substr(1);
  ConvertToAscii(reinterpret_cast<unsigned char*>(sevenConverted.data()), 7);
  cases[2].read = sevenConverted;
  for (const Case& c : cases) {
    Bytes r = Record(exstream::kOptSet, 12).Text(8, c.stored).Build();
    char out[64];
    uint32_t length = 0;
    ASSERT_EQ(XiRecordText(r.data(), static_cast<uint32_t>(r.size()), 12, 8, 64, out, sizeof(out), &length), 0);
    EXPECT_EQ(std::string(out, length), c.read);
  }
}

// Dates with the "never" year and the signed sentinels of copy groups.
TEST_F(StreamFormat, DatesAndSentinels) {
  Bytes r = Record(exstream::kCopyGroup, 43)
                .U16(23, 0xFFFD)
                .U16(29, 0xFF9D)
                .U16(31, 5)
                .Build();
  EXPECT_EQ(XiGetSigned16(r.data() + 23), XI_FREQUENCY_CMD);
  EXPECT_EQ(XiGetSigned16(r.data() + 29), XI_NOLIMIT);
  EXPECT_EQ(XiGetSigned16(r.data() + 31), 5);

  Bytes s = Record(exstream::kAdminSched, 54).Date(16, 2004, 2, 29, 23, 59, 58).Date(27, 0xFFFF, 0, 0).Build();
  XiStreamDate start = XiGetStreamDate(s.data() + 16);
  EXPECT_EQ(start.year, 2004);
  EXPECT_EQ(start.month, 2);
  EXPECT_EQ(start.day, 29);
  EXPECT_EQ(start.hour, 23);
  EXPECT_EQ(start.minute, 59);
  EXPECT_EQ(start.second, 58);
  EXPECT_EQ(XiGetStreamDate(s.data() + 27).year, XI_DATE_NEVER_YEAR);
  unsigned char back[7];
  XiSetStreamDate(back, start);
  EXPECT_EQ(std::memcmp(back, s.data() + 16, 7), 0);
}

}  // namespace
