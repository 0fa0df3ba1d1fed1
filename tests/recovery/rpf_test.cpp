// The pieces of the recovery plans on target servers in this process: the
// plan's date from its object name, the reader of a stored plan object fed
// in pieces of any size, the plan header, and the choice of stanzas (names,
// the ZPR group, at most 31).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "recovery/rvx_plan_int.h"
#include "recovery/rvx_rpf_int.h"

namespace {

// The stamp is read from the end of the name, so the dots of a server name do no harm:
// "SITE.B.VAULT.20261230.235959" gives 2026-12-30 23:59:59. A name passes only if a "." stands
// before the 15 characters and another between date and time, and if month and minute are in
// range; otherwise the result is 12.
TEST(PlanObjects, TheDateComesFromTheLast15CharactersWithEveryDigitChecked) {
  struct Case {
    const char* name;
    int rc;
    int year, mon, day, hour, min, sec;
  } cases[] = {
      {"VAULT2.20030314.090507", 0, 2003, 3, 14, 9, 5, 7},
      // A server name holding "." itself.
      {"SITE.B.VAULT.20261230.235959", 0, 2026, 12, 30, 23, 59, 59},
      {"A.19991231.000000", 0, 1999, 12, 31, 0, 0, 0},
      {"VAULT2.2003O314.090507", 12, 0, 0, 0, 0, 0, 0},   // a letter O among the digits
      {"VAULT2.20030314-090507", 12, 0, 0, 0, 0, 0, 0},   // no "." between date and time
      {"VAULT220030314.090507", 12, 0, 0, 0, 0, 0, 0},    // no "." before the stamp
      {"VAULT2.20031314.090507", 12, 0, 0, 0, 0, 0, 0},   // month 13
      {"VAULT2.20030314.096007", 12, 0, 0, 0, 0, 0, 0},   // minute 60
      {"20030314.090507", 12, 0, 0, 0, 0, 0, 0},          // no server name
      {"", 12, 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PackedDate d{};
    ASSERT_EQ(RvxGetDateTime(c.name, &d), c.rc);
    // For a refused name only the return code is checked; the zeros in those rows are not expected
    // values.
    if (c.rc != 0) continue;
    // The year is held as an offset from 1900, so 2003 is stored as 103, while the month counts
    // from 1 and March is 3.
    EXPECT_EQ(d.year + 1900, c.year);
    EXPECT_EQ(d.mon, c.mon);
    EXPECT_EQ(d.day, c.day);
    EXPECT_EQ(d.hour, c.hour);
    EXPECT_EQ(d.min, c.min);
    EXPECT_EQ(d.sec, c.sec);
  }
}

// Builds a stored object in stream order: an optional object header, eight bytes, the plan header,
// then the text. A `sizeField` replaces the size that the plan header would hold, so that a test
// can make the header disagree with the text.
std::vector<unsigned char> PlanObject(const std::string& text, int objectHeaderSize, const char* platform,
                                      const char* sizeField = nullptr) {
  std::vector<unsigned char> o(static_cast<size_t>(objectHeaderSize), 0);
  if (objectHeaderSize >= 4) {
    // The header's own size goes first, high byte first: 12 becomes the bytes 0 and 12.
    o[0] = static_cast<unsigned char>(objectHeaderSize >> 8);
    o[1] = static_cast<unsigned char>(objectHeaderSize);
    o[2] = 146;
    o[3] = 0xA5;
  }
  // The reader has to step over these eight bytes; the plan header therefore begins at
  // `objectHeaderSize + 8`.
  for (int i = 0; i < 8; ++i) o.push_back(static_cast<unsigned char>(i));
  unsigned char h[RVXPR_HEADER_SIZE];
  RvxPrBuildHeader(h, Make64(static_cast<uint32_t>(text.size())), platform);
  if (sizeField != nullptr) {
    // The whole 32-byte field is cleared first, or digits of the real size could remain behind a
    // shorter replacement. An empty `sizeField` leaves the field all zero.
    std::memset(h + 10, 0, 32);
    std::memcpy(h + 10, sizeField, std::strlen(sizeField));
  }
  o.insert(o.end(), h, h + RVXPR_HEADER_SIZE);
  o.insert(o.end(), text.begin(), text.end());
  return o;
}

struct Collected {
  std::string text;
  std::string platform;
};
int Collect(void* c, const unsigned char* data, int length) {
  static_cast<Collected*>(c)->text.append(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
  return 0;
}
// The reader calls this with the same context pointer that `Collect` gets, so one `Collected`
// receives both the platform and the text.
int Platform(void* c, const char* platform) {
  static_cast<Collected*>(c)->platform = platform;
  return 0;
}

// Feeds the object in pieces of `piece` bytes: the reader's results.
int Feed(const std::vector<unsigned char>& o, int headerSize, size_t piece, Collected* out, uint64_t objectSize = 0) {
  RvxPlanReader* r = new RvxPlanReader;
  // An `objectSize` of 0 gives the reader no total to hold the plan's size against.
  RvxPlanReaderInit(r, headerSize, objectSize);
  r->onHeader = Platform;
  int rc = 0;
  // Stops at the first piece refused. `piece` must not be 0, or `at` would never advance; the last
  // piece may be shorter.
  for (size_t at = 0; at < o.size() && rc == 0; at += piece) {
    const size_t n = std::min(piece, o.size() - at);
    rc = RvxPlanReaderFeed(r, o.data() + at, static_cast<int>(n), Collect, out);
  }
  // Only the end call can tell that data is lacking when no object size was given, since until
  // then more pieces could follow.
  if (rc == 0) rc = RvxPlanReaderEnd(r);
  delete r;
  return rc;
}

TEST(PlanObjects, TheReaderGathersItsHeadersFromPiecesOfAnySize) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "line " + std::to_string(i) + " of the plan\n";
  for (int headerSize : {0, 12}) {
    const std::vector<unsigned char> o = PlanObject(text, headerSize, "NT");
    // Pieces of one byte split every field across calls, while `o.size()` hands over headers and
    // text in a single call.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{300}, o.size()}) {
      SCOPED_TRACE("header " + std::to_string(headerSize) + ", pieces of " + std::to_string(piece));
      Collected got;
      ASSERT_EQ(Feed(o, headerSize, piece, &got, o.size()), 0);
      EXPECT_EQ(got.text, text);
      EXPECT_EQ(got.platform, "NT");
    }
  }
}

// Each object differs from a good one in one respect, and each must end in -1.
TEST(PlanObjects, ObjectsThatAreNotWholePlansAreRefused) {
  const std::string text = "begin X\nend X\n";
  struct Case {
    const char* what;
    std::vector<unsigned char> object;
    int headerSize;
    uint64_t objectSize;
  };
  std::vector<Case> cases;
  {
    auto o = PlanObject(text, 12, "UNIX-SOL");
    // Offset 20 is the first byte of the plan header: 12 bytes of object header and the eight
    // after it.
    o[12 + 8] = 'X';  // the eye-catcher
    cases.push_back({"another eye-catcher", o, 12, 0});
  }
  {
    auto o = PlanObject(text, 12, "UNIX-SOL");
    o[2] = 7;  // not a self-describing verb
    cases.push_back({"another verb", o, 12, 0});
  }
  {
    auto o = PlanObject(text, 12, "UNIX-SOL");
    o[1] = 13;  // the header's own size disagrees
    cases.push_back({"header size", o, 12, 0});
  }
  cases.push_back({"size field overflows", PlanObject(text, 0, "NT", "99999999999999999999999"), 0, 0});
  cases.push_back({"size field not decimal", PlanObject(text, 0, "NT", "12a"), 0, 0});
  cases.push_back({"size field empty", PlanObject(text, 0, "NT", ""), 0, 0});
  // With the object's size known to be 300, a plan of 5000 bytes is refused at the header, before
  // any text is passed on.
  cases.push_back({"size beyond the object", PlanObject(text, 0, "NT", "5000"), 0, 300});
  cases.push_back({"size beyond the data", PlanObject(text, 0, "NT", "5000"), 0, 0});
  {
    auto o = PlanObject(text, 0, "NT");
    o.resize(100);  // the headers never complete
    cases.push_back({"cut inside the header", o, 0, 0});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Collected got;
    EXPECT_EQ(Feed(c.object, c.headerSize, 7, &got, c.objectSize), -1);
    // Without an object size, the 14 bytes of text are already delivered when the end shows that
    // 5000 were promised. A caller must therefore not take delivered text as a whole plan before
    // the end call succeeds.
    EXPECT_TRUE(got.text.empty() || std::string(c.what) == "size beyond the data");
  }
  // Bytes after the plan in the object are not the plan's.
  auto o = PlanObject(text, 0, "NT");
  o.insert(o.end(), 40, 0);
  Collected got;
  EXPECT_EQ(Feed(o, 0, 7, &got), 0);
  EXPECT_EQ(got.text, text);
}

TEST(PlanObjects, TheHeaderIsWrittenAndReadAsTheStreamCarriesIt) {
  unsigned char h[RVXPR_HEADER_SIZE];
  RvxPrBuildHeader(h, Make64(1048576), "UNIX-SOL");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(h), 6), "RPFID1");
  // The size is decimal text at offset 10 and the platform starts at 42, both ended by a zero
  // byte, which these string constructors rely on.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(h + 10)), "1048576");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(h + 42)), "UNIX-SOL");
  uint64_t size = 0;
  char platform[16];
  EXPECT_EQ(RvxPrParseHeader(h, RVXPR_HEADER_SIZE, &size, platform), 0);
  EXPECT_EQ(size, 1048576u);
  EXPECT_EQ(RvxPrParseHeader(h, 254, &size, platform), RVXPR_INTERNAL);
  // The inverse of `RvxGetDateTime`: year 103 is written as 2003, and single digits are padded, so
  // 9, 5, 7 becomes 090507.
  EXPECT_EQ(RvxPrPlanObjectName("VAULT2", PackedDate{103, 3, 14, 9, 5, 7}), "VAULT2.20030314.090507");
}

// Takes the names in link order, so comparing them checks the order of the list as well as its
// content.
std::vector<std::string> Names(const PlanFileStanzaList& l) {
  std::vector<std::string> n;
  for (const PlanFileStanza* e = l.first; e != nullptr; e = e->next) n.push_back(e->name);
  return n;
}

TEST(PlanObjects, StanzasAreChosenByDisplayNameInThePlansPlatform) {
  int numbers[RVX_MAX_STANZAS];
  int count = 0;
  char bad[256];
  // Case does not matter in the names; the numbers come back in the order asked for.
  ASSERT_EQ(RvxParseStanzaNames("SERVER.REQUIREMENTS,log.volumes", numbers, &count, bad, sizeof bad), 0);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(numbers[0], 2);
  EXPECT_EQ(numbers[1], 13);
  EXPECT_EQ(RvxParseStanzaNames("Server.Requirements,No.Such.Stanza", numbers, &count, bad, sizeof bad), -1);
  // The name that was not found is returned as it was typed.
  EXPECT_STREQ(bad, "No.Such.Stanza");
  ASSERT_EQ(RvxParseStanzaNames("*", numbers, &count, bad, sizeof bad), 0);
  // "*" succeeds with a count of 0, so a zero count is not an error.
  EXPECT_EQ(count, 0);
  // More than 31: the first 31 count.
  std::string many;
  // The modulo keeps the index inside the table however many rows it has.
  for (int i = 0; i < 40; ++i) many += std::string(i ? "," : "") + RvxStanzaDisplayName(i % RVX_STANZA_ROWS);
  ASSERT_EQ(RvxParseStanzaNames(many.c_str(), numbers, &count, bad, sizeof bad), 0);
  EXPECT_EQ(count, 31);

  // The same stanza in each platform; ZPR plans have no log volumes.
  const int chosen[] = {2, 13};
  struct Case {
    const char* platform;
    std::vector<std::string> names;
  } cases[] = {{"UNIX-QEL", {"SERVER.REQUIREMENTS", "LOG.VOLUMES"}},
               {"NT", {"SERVER.REQUIREMENTS", "LOG.VOLUMES"}},
               {"ZPR", {"SERVER.REQUIRE", ""}},
               {"KR900", {"SERVER.REQUIREMENTS", "LOG.VOLUMES"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.platform);
    PlanFileStanzaList l{};
    ASSERT_EQ(RvxBuildStanzaList(chosen, 2, c.platform, &l), 0);
    EXPECT_EQ(Names(l), c.names);
    if (std::string(c.platform) == "ZPR") {
      EXPECT_EQ(l.first->next->done, 1);  // cannot appear
    }
    RvxFreeStanzaList(&l, nullptr, "QUERY RPFCONTENT", 0);
  }
  // Starting from an empty list lets the free call below follow a build that was refused.
  PlanFileStanzaList l{};
  EXPECT_EQ(RvxBuildStanzaList(chosen, 2, "OS/9", &l), RVXPR_INTERNAL);
  RvxFreeStanzaList(&l, nullptr, "QUERY RPFCONTENT", 0);
}

// On ZPR, row 10 alone expands to four stanzas. Rows 11, 12 and 15 add theirs at fixed places
// inside that group: {10, 11, 12} puts RECOVERY.NMODE second and LOGDBVOL.CREATE fourth. Row 2 is
// no part of it and follows the group.
TEST(PlanObjects, TheZprDisasterStanzaBringsItsGroup) {
  struct Case {
    std::vector<int> rows;
    std::vector<std::string> names;
  } cases[] = {
      {{10}, {"RECOVERY.RVXODE", "CFGFILES.CREATE", "RESTORE.DB", "START.SERVER"}},
      {{10, 2}, {"RECOVERY.RVXODE", "CFGFILES.CREATE", "RESTORE.DB", "START.SERVER", "SERVER.REQUIRE"}},
      {{10, 11}, {"RECOVERY.RVXODE", "RECOVERY.NMODE", "CFGFILES.CREATE", "RESTORE.DB", "START.SERVER"}},
      {{10, 11, 12},
       {"RECOVERY.RVXODE", "RECOVERY.NMODE", "CFGFILES.CREATE", "LOGDBVOL.CREATE", "RESTORE.DB", "START.SERVER"}},
      {{10, 12, 15},
       {"RECOVERY.RVXODE", "CFGFILES.CREATE", "LOGDBVOL.CREATE", "LOGDBVOL.INSTALL", "RESTORE.DB",
        "START.SERVER"}},
      {{10, 15}, {"RECOVERY.RVXODE", "CFGFILES.CREATE", "LOGDBVOL.INSTALL", "RESTORE.DB", "START.SERVER"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names.size());
    PlanFileStanzaList l{};
    ASSERT_EQ(RvxBuildStanzaList(c.rows.data(), static_cast<int>(c.rows.size()), "ZPR", &l), 0);
    EXPECT_EQ(Names(l), c.names);
    // The count is of the entries after expansion, not of the rows chosen: {10} gives 4.
    EXPECT_EQ(l.count, static_cast<int>(c.names.size()));
    RvxFreeStanzaList(&l, nullptr, "QUERY RPFCONTENT", 0);
  }
  // Only ZPR plans group them.
  PlanFileStanzaList l{};
  const int disaster = 10;
  ASSERT_EQ(RvxBuildStanzaList(&disaster, 1, "NT", &l), 0);
  EXPECT_EQ(Names(l), std::vector<std::string>{"RECOVERY.SCRIPT.DISASTER.RECOVERY.MODE"});
  RvxFreeStanzaList(&l, nullptr, "QUERY RPFCONTENT", 0);
}

}  // namespace
