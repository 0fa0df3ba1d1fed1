// Verb codes and names, the direction names, the self-describing insert
// verbs, and the network forms of dates, object types, group types and
// object-set protection: every named row, the whole code space, the markers
// and wrapping of the network year, and the checked date conversion that
// verb handlers use.
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/date.h"
#include "verb/vb.h"

namespace {

// Codes that differ slightly from a named one must still read as unknown: 0x30001 sits one past
// CRCVerb's 0x30000, and 0x3000000 is the same code shifted by a byte. 0x5C, 0xC7, 0x9500, 0x9600
// and 0x9700 have no name either, although the verb validation accepts them as known codes.
TEST(VerbNames, NamedCodesAndUnknownOnes) {
  struct Case {
    uint32_t code;
    const char* name;
  } cases[] = {
      {0, "(Unknown)"},       {8, "(Unknown)"},          {0x5C, "(Unknown)"},
      {0xC7, "(Unknown)"},    {0x400, "(Unknown)"},      {0x9500, "(Unknown)"},
      {0x9600, "(Unknown)"},  {0x9700, "(Unknown)"},     {0x30001, "(Unknown)"},
      {0x40000, "(Unknown)"}, {0xFFFFFFFF, "(Unknown)"}, {0x3000000, "(Unknown)"},
      {0x9100, "PSQry Enhanced"}, {0x01, "ArchQryResp1"}, {0x07, "Data"},
      {0x09, "Confirm"},      {0xF1, "AdmCmdResp"},      {0x100, "ExtendedData"},
      {0x7700, "TmEnd"},      {0x13, "EndTxn"},          {0x19100, "InvOpEntry"},
      {0x21200, "RemoteOpCancel"}, {0x30000, "CRCVerb"},
  };
  for (const Case& c : cases) EXPECT_STREQ(SmVerbType(c.code), c.name) << std::hex << c.code;
}

// Strictly ascending codes also rule out a code listed twice, and the last check looks each row up
// again through SmVerbType.
TEST(VerbNames, TableRowsAreOrderedUniqueAndInTheCodeSpace) {
  std::set<std::string> names;
  for (int i = 0; i < SM_NAMED_VERB_COUNT; ++i) {
    const SmVerbName& row = smVerbNames[i];
    if (i > 0) {
      EXPECT_LT(smVerbNames[i - 1].code, row.code) << "row " << i;
    }
    // insert() reports false in .second when the name is already in the set, so a name shared by
    // two rows fails here.
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    // A short code has to fit the single code byte of the header. The mark is excluded because in
    // that byte it announces an extended header instead of naming a verb.
    bool shortCode = row.code >= 1 && row.code <= 0xFF && row.code != SM_VERB_EXTENDED_MARK;
    // Extended codes keep their low byte zero: 0x9100 qualifies, 0x9101 would not.
    bool extendedCode = row.code >= 0x100 && row.code < 0x40000 && (row.code & 0xFF) == 0;
    EXPECT_TRUE(shortCode || extendedCode) << std::hex << row.code;
    EXPECT_STREQ(SmVerbType(row.code), row.name);
  }
  // A deliberate tripwire: adding or removing a named verb means changing this number, and the
  // total of 267 known codes in the validation tests, which adds five nameless ones.
  EXPECT_EQ(names.size(), 262u);
  EXPECT_EQ(VERB_PSQryEnhanced, 0x9100u);
  EXPECT_EQ(VERB_CRCVerb, 0x30000u);
  EXPECT_EQ(VERB_SignOnAuthEx, 0x3Au);
}

// Over the whole code space (and past it) only the rows of the table have a
// name: a code that is not a multiple of 0x100 never borrows the name of a
// nearby extended code.
TEST(VerbNames, OnlyTheTableRowsHaveNames) {
  std::set<uint32_t> named;
  for (const SmVerbName& row : smVerbNames) named.insert(row.code);
  int withName = 0;
  for (uint32_t code = 0; code < 0x50000; ++code) {
    bool hasName = std::strcmp(SmVerbType(code), "(Unknown)") != 0;
    // ASSERT stops at the first mismatch; a broken lookup could otherwise print a failure for each
    // of the 327,680 codes.
    ASSERT_EQ(hasName, named.count(code) == 1) << std::hex << code;
    withName += hasName;
  }
  // Equality also shows that no row lies outside the scanned range, since such a row would leave
  // the count short.
  EXPECT_EQ(withName, SM_NAMED_VERB_COUNT);
}

// Only 1 means received; the other values tried, negative ones included, fall to "Sent".
TEST(VerbNames, DirectionNames) {
  EXPECT_STREQ(SmVerbState(1), "Recv");
  for (int direction : {0, 2, -1, 255}) EXPECT_STREQ(SmVerbState(direction), "Sent") << direction;
}

TEST(VerbNames, SelfDescribingVerbsAreTheFourInserts) {
  std::vector<int> found;
  // Starting below zero catches a comparison made on a truncated or sign-extended byte: -113 has
  // the low byte 0x8F, as does 0x18F, and neither may match. The codes are visited in ascending
  // order, so the list needs no sorting before it is compared.
  for (int code = -300; code < 0x50000; ++code) {
    if (smIsSelfDescribingVerb(code)) found.push_back(code);
  }
  EXPECT_EQ(found, (std::vector<int>{0x8F, 0x92, 0x93, 0xC5}));
}

// ---------------------------------------------------------------------------
// Network dates
// ---------------------------------------------------------------------------

PackedDate P(int year, int mon, int day, int hour, int min, int sec) {
  // The year byte counts from 1900, so 104 stands for 2004. The casts keep the low eight bits and
  // check nothing, which lets the tests build impossible dates such as month 99.
  return PackedDate{static_cast<uint8_t>(year), static_cast<uint8_t>(mon), static_cast<uint8_t>(day),
                    static_cast<uint8_t>(hour), static_cast<uint8_t>(min), static_cast<uint8_t>(sec)};
}

// Widening to int lets whole dates be compared in one step and printed as numbers when they
// differ.
std::vector<int> Bytes(const unsigned char* bytes, int length) { return std::vector<int>(bytes, bytes + length); }

std::vector<int> Bytes(PackedDate d) { return {d.year, d.mon, d.day, d.hour, d.min, d.sec}; }

// The network year is 1900 plus the year byte, high byte first: 104 gives 2004, sent as 0x07 0xD4.
// Year bytes 0 and 255 are markers, and for them the month to second fields are dropped and sent
// as zeros.
TEST(NetDate, ToNetwork) {
  struct Case {
    PackedDate date;
    std::vector<int> net;
  } cases[] = {
      {P(104, 5, 6, 7, 8, 9), {0x07, 0xD4, 5, 6, 7, 8, 9}},  // 2004
      {P(1, 1, 1, 0, 0, 0), {0x07, 0x6D, 1, 1, 0, 0, 0}},    // 1901
      {P(254, 12, 31, 23, 59, 59), {0x08, 0x6A, 12, 31, 23, 59, 59}},
      {P(0, 3, 4, 5, 6, 7), {0, 0, 0, 0, 0, 0, 0}},              // no date
      {P(255, 1, 2, 3, 4, 5), {0xFF, 0xFF, 0, 0, 0, 0, 0}},      // the latest date
      {P(104, 99, 77, 66, 88, 99), {0x07, 0xD4, 99, 77, 66, 88, 99}},  // fields are not checked
  };
  for (const Case& c : cases) {
    unsigned char out[NET_DATE_LENGTH];
    // The filler makes a byte that the conversion leaves unwritten show up, even where zero is
    // expected.
    std::memset(out, 0xAA, sizeof out);
    ASSERT_EQ(SmConvertToNetDate(c.date, out), 0);
    EXPECT_EQ(Bytes(out, NET_DATE_LENGTH), c.net) << "year byte " << int(c.date.year);
  }
  EXPECT_EQ(SmConvertToNetDate(P(104, 1, 1, 0, 0, 0), nullptr), -1);
}

// The unchecked conversion takes 1900 off the year and keeps the low byte. A high byte of 0xFF
// alone selects the latest date, whatever the low byte is, and fills all six fields with 255. Year
// 2155 only happens to give year byte 255 and keeps its other fields.
TEST(NetDate, FromNetwork) {
  struct Case {
    std::vector<int> net;
    PackedDate date;
  } cases[] = {
      {{0x07, 0xD4, 5, 6, 7, 8, 9}, P(104, 5, 6, 7, 8, 9)},
      {{0, 0, 1, 2, 3, 4, 5}, P(0, 0, 0, 0, 0, 0)},
      {{0xFF, 0xFF, 0, 0, 0, 0, 0}, P(255, 255, 255, 255, 255, 255)},
      {{0xFF, 0x00, 1, 2, 3, 4, 5}, P(255, 255, 255, 255, 255, 255)},
      {{0x00, 0xFF, 1, 2, 3, 4, 5}, P(147, 1, 2, 3, 4, 5)},   // (255 - 1900) mod 256
      {{0x07, 0x6C, 1, 2, 3, 4, 5}, P(0, 1, 2, 3, 4, 5)},     // 1900 wraps to the no-date year
      {{0x08, 0x6B, 1, 2, 3, 4, 5}, P(255, 1, 2, 3, 4, 5)},   // 2155 to the latest year
      {{0x07, 0xD4, 13, 40, 25, 61, 61}, P(104, 13, 40, 25, 61, 61)},
  };
  for (const Case& c : cases) {
    unsigned char net[NET_DATE_LENGTH];
    for (int i = 0; i < NET_DATE_LENGTH; ++i) net[i] = static_cast<unsigned char>(c.net[i]);
    // Nines match no expected row, so an output left untouched is noticed.
    PackedDate out = P(9, 9, 9, 9, 9, 9);
    ASSERT_EQ(SmConvertFromNetDate(net, &out), 0);
    EXPECT_EQ(Bytes(out), Bytes(c.date)) << "year " << (c.net[0] << 8 | c.net[1]);
  }
  PackedDate out;
  unsigned char net[NET_DATE_LENGTH] = {};
  EXPECT_EQ(SmConvertFromNetDate(nullptr, &out), -1);
  EXPECT_EQ(SmConvertFromNetDate(net, nullptr), -1);
}

TEST(NetDate, EveryRealYearRoundTrips) {
  // Years 0 and 255 are left out because they are markers and lose their other fields. The day
  // stays within 1 to 28, valid in every month, so the checked conversion must accept each date
  // with both markers disallowed. Year 104, for example, gives 2004-09-21 08:44:08.
  for (int year = 1; year <= 254; ++year) {
    PackedDate date = P(year, 1 + year % 12, 1 + year % 28, year % 24, year % 60, (year * 7) % 60);
    unsigned char net[NET_DATE_LENGTH];
    SmConvertToNetDate(date, net);
    PackedDate back;
    SmConvertFromNetDate(net, &back);
    EXPECT_EQ(Bytes(back), Bytes(date)) << year;
    PackedDate checked;
    EXPECT_EQ(SmConvertFromNetDateChecked(net, &checked, 0, 0), 0) << year;
    EXPECT_EQ(Bytes(checked), Bytes(date));
  }
}

// What the verb handlers take: only real dates and the markers they allow.
TEST(NetDate, CheckedConversionRefusesWhatIsNoDate) {
  struct Case {
    const char* why;
    std::vector<int> net;
    int allowNull;
    int allowMax;
    int expected;
  } cases[] = {
      {"a real date", {0x07, 0xD8, 2, 29, 23, 59, 59}, 0, 0, 0},
      {"year 1900 would read as no date", {0x07, 0x6C, 1, 2, 3, 4, 5}, 1, 1, 1},
      {"year 2155 would read as the latest date", {0x08, 0x6B, 1, 2, 3, 4, 5}, 1, 1, 1},
      {"year 255 would wrap", {0x00, 0xFF, 1, 2, 3, 4, 5}, 1, 1, 1},
      {"year 3000 would wrap", {0x0B, 0xB8, 1, 2, 3, 4, 5}, 1, 1, 1},
      {"month 13", {0x07, 0xD8, 13, 1, 0, 0, 0}, 0, 0, 1},
      {"month 0", {0x07, 0xD8, 0, 1, 0, 0, 0}, 0, 0, 1},
      {"February 30", {0x07, 0xD8, 2, 30, 0, 0, 0}, 0, 0, 1},
      {"February 29 of a common year", {0x07, 0xD9, 2, 29, 0, 0, 0}, 0, 0, 1},
      {"hour 24", {0x07, 0xD8, 1, 1, 24, 0, 0}, 0, 0, 1},
      {"minute 60", {0x07, 0xD8, 1, 1, 0, 60, 0}, 0, 0, 1},
      {"second 60", {0x07, 0xD8, 1, 1, 0, 0, 60}, 0, 0, 1},
      {"no date allowed", {0, 0, 0, 0, 0, 0, 0}, 1, 0, 0},
      {"no date refused", {0, 0, 0, 0, 0, 0, 0}, 0, 1, 1},
      {"latest date allowed", {0xFF, 0xFF, 0, 0, 0, 0, 0}, 0, 1, 0},
      {"second latest marker allowed", {0xFF, 0x00, 0, 0, 0, 0, 0}, 0, 1, 0},
      {"latest date refused", {0xFF, 0xFF, 0, 0, 0, 0, 0}, 1, 0, 1},
  };
  for (const Case& c : cases) {
    unsigned char net[NET_DATE_LENGTH];
    for (int i = 0; i < NET_DATE_LENGTH; ++i) net[i] = static_cast<unsigned char>(c.net[i]);
    PackedDate out = P(9, 9, 9, 9, 9, 9);
    EXPECT_EQ(SmConvertFromNetDateChecked(net, &out, c.allowNull, c.allowMax), c.expected) << c.why;
    if (c.expected == 1) {
      // A refusal overwrites the output with DATE_NONE, so a caller finds neither its old value
      // nor a half-converted date there.
      EXPECT_EQ(Bytes(out), Bytes(DATE_NONE)) << c.why;
    } else {
      // An accepted date or marker must come out just as the unchecked conversion gives it.
      PackedDate plain;
      SmConvertFromNetDate(net, &plain);
      EXPECT_EQ(Bytes(out), Bytes(plain)) << c.why;
    }
  }
  PackedDate out;
  EXPECT_EQ(SmConvertFromNetDateChecked(nullptr, &out, 1, 1), -1);
}

// ---------------------------------------------------------------------------
// Object types, group types, object-set protection
// ---------------------------------------------------------------------------

TEST(NetTypes, ObjectTypes) {
  // Server type -> code sent, from the table; every code received that gives
  // each server type.
  const std::map<int, int> sent = {{0, 255}, {1, 2},   {2, 1},   {5, 6},   {6, 7},   {9, 9},   {10, 10}, {11, 13},
                                   {12, 14}, {13, 15}, {14, 16}, {15, 17}, {16, 18}, {98, 253}, {99, 254}};
  for (const auto& [type, code] : sent) {
    EXPECT_EQ(SmConvertToNetObjType(type), code) << type;
    EXPECT_EQ(SmConvertFromNetObjType(code), type) << code;
    // Type 5 becomes 0x305 here and must still be sent as 6.
    EXPECT_EQ(SmConvertToNetObjType(type + 0x300), code) << "only the low byte counts";
  }
  struct Case {
    int code;
    int type;
  } received[] = {{5, 0}, {255, 0}, {1, 2}, {3, 2}, {200, 2}, {0, 2}, {0x102, 1}, {0x1FF, 0}, {0x103, 2}};
  // Received codes without a type of their own, such as 3 and 200, become type 2. Both 5 and 255
  // give type 0, but type 0 is sent as 255 only.
  for (const Case& c : received) EXPECT_EQ(SmConvertFromNetObjType(c.code), c.type) << c.code;
  // Types missing from the table are sent as 1, the code of type 2, so they do not survive a round
  // trip: 100 goes out as 1 and comes back as 2.
  for (int type : {2, 3, 0x102, 100, 255}) EXPECT_EQ(SmConvertToNetObjType(type), 1) << type;
  // Negative input is included because a sign-extended byte would leave the range 0 to 255.
  for (int value = -1000; value < 1000; ++value) {
    EXPECT_GE(SmConvertToNetObjType(value), 0);
    EXPECT_LE(SmConvertToNetObjType(value), 255);
  }
}

TEST(NetTypes, GroupTypesAndProtection) {
  struct Case {
    int value;
    int group;       // both directions
    int protection;  // both directions
  } cases[] = {
      {0, 0, 0},     {1, 1, 1},     {2, 2, 2},       {3, 0, 255},     {255, 0, 255},
      {0x101, 1, 1}, {0x102, 2, 2}, {0x103, 0, 255}, {-1, 0, 255},
  };
  // Again only the low byte counts: 0x103 is treated as 3, and -1 as 255. Values other than 0, 1
  // and 2 fall back differently, to 0 for a group type but to 255 for a protection.
  for (const Case& c : cases) {
    EXPECT_EQ(SmConvertToNetGroupType(c.value), c.group) << c.value;
    EXPECT_EQ(SmConvertFromNetGroupType(c.value), c.group) << c.value;
    EXPECT_EQ(SmConvertToNetObjSetProt(c.value), c.protection) << c.value;
    EXPECT_EQ(SmConvertFromNetObjSetProt(c.value), c.protection) << c.value;
  }
}

}  // namespace
