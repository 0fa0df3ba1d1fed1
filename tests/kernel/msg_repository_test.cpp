// Message repository: the compiler's file layout and its refusals, loading a
// language, retrieval with identifiers, placeholders, the insert-count check,
// both stored forms, the fast path's insert items, the cache, fallback along
// the language list, received insert items, the platform catalogue, and the
// program's own built repository.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "kernel/msg_int.h"
#include "kernel/out.h"
#include "kernel/ps.h"
#include "tests/kernel/msg_test_support.h"

using msgtest::EventLines;
using msgtest::Get;
using msgtest::ServerDir;
using msgtest::TextOf;

namespace {

// Builds the value low byte first. The casts to unsigned char matter because plain char may be
// signed: a byte 0xFF would otherwise widen to -1 and spoil the upper bits. The subscripts are
// unchecked, so the caller has to make sure that at + 1 lies inside the string.
unsigned Le16(const std::string& b, size_t at) {
  return static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8);
}
// Low half first as well: the bytes 84 41 D1 04 read as 0x04D14184.
uint32_t Le32(const std::string& b, size_t at) {
  return Le16(b, at) | (static_cast<uint32_t>(Le16(b, at + 2)) << 16);
}

// The stored text of message n as the file holds it: severity of the first
// piece, the concatenated bytes, and the number of pieces.
struct Stored {
  // -1 means that no piece has been read. ReadStored relies on it to take the severity from the
  // first header only, and an absent message keeps it.
  int severity = -1;
  std::string bytes;
  int pieces = 0;
};
// Follows the on-disk layout by hand instead of through the loader, so the compiler's output is
// checked independently of the retrieval code. The two-byte index entry of message n is at byte 62
// + 2n, which puts message 1 at byte 64.
Stored ReadStored(const std::string& file, int n) {
  Stored s;
  unsigned block = Le16(file, 62 + 2 * static_cast<size_t>(n));
  // A zero entry marks a number without text; the caller gets severity -1, no bytes and 0 pieces.
  if (block == 0) return s;
  // Entries name 64-byte blocks counted from 1, leaving 0 free for "absent": block 3 starts at
  // byte 128.
  size_t at = (block - 1) * 64;
  for (;;) {
    // A piece header packs three things: bit 15 says that another piece follows, bits 12 to 14
    // hold the severity, and the low 12 bits the length. 0xA064 is a continued piece of severity 2
    // with 100 bytes.
    unsigned h = Le16(file, at);
    if (s.severity < 0) s.severity = static_cast<int>((h >> 12) & 7);
    size_t len = h & 0x0FFF;
    s.bytes.append(file, at + 2, len);
    ++s.pieces;
    // The next header follows the data directly, without padding between the pieces; only the
    // start of a message is aligned to a block.
    at += 2 + len;
    if ((h & 0x8000) == 0) break;
  }
  return s;
}

// Joins C strings and keeps the NUL after each, which append(p) alone would drop. An empty part
// therefore still adds one byte: "at " and "" give 'a', 't', ' ', NUL, NUL.
std::string Bytes(std::initializer_list<const char*> parts) {
  std::string out;
  for (const char* p : parts) {
    out.append(p);
    out.push_back('\0');
  }
  return out;
}

// ---------------------------------------------------------------------------
// The compiler
// ---------------------------------------------------------------------------

TEST(MessageCompiler, WritesControlRecordIndexAndBothStoredForms) {
  ServerDir sd;
  // The event lines bring 25144, the highest number expected below, since the lines added here end
  // at 7800. The comment line and the blank line must be passed over without a fault.
  auto r = sd.Compile(std::string(EventLines()) +
                      "# comment line\n"
                      "\n"
                      "997 I SERVER_TITLE Title %s with 100%% ~done\n"
                      "7800 W GENERATE_DATE at %2$s on %1$d\n");
  ASSERT_EQ(0, r.status) << r.err;
  std::string f = msgtest::ReadFile(sd.path("kvoameng.txt"));
  ASSERT_GE(f.size(), 64u);
  EXPECT_EQ("CGSM", f.substr(0, 4));
  // Bytes 4 and 8 hold the lowest and highest message number; the loader exposes the same pair as
  // lowMsg and highMsg.
  EXPECT_EQ(997u, Le32(f, 4));
  EXPECT_EQ(25144u, Le32(f, 8));
  EXPECT_EQ(0x04D14184u, Le32(f, 16));
  EXPECT_EQ(1, f[20]);
  EXPECT_EQ(1, f[21]);
  EXPECT_EQ(1, f[22]);
  EXPECT_EQ(0u, Le32(f, 24));
  EXPECT_EQ('~', f[29]);
  EXPECT_STREQ("Mon Jan 19 09:54:05 2004", f.c_str() + 36);
  // The file is filled up to whole blocks, because the index can address nothing smaller than a
  // block.
  EXPECT_EQ(0u, f.size() % 64);
  EXPECT_EQ(0u, Le16(f, 62 + 2 * 998)) << "absent numbers have a zero index entry";

  Stored title = ReadStored(f, 997);
  EXPECT_EQ(2, title.severity);
  // The leading 0x01 marks a text whose inserts are already in argument order. Such a text is
  // stored as one NUL-ended string with its conversions untouched, so "%%" is still doubled here
  // and shrinks only when the message is formatted.
  EXPECT_EQ(std::string("\x01") + "Title %s with 100%% ~done" + std::string(1, '\0'), title.bytes);

  // Argument 1 fills the second insert in text order, argument 2 the first.
  Stored date = ReadStored(f, 7800);
  EXPECT_EQ(3, date.severity);
  // The reordered form starts with a zero byte and the insert count. "10" then gives the
  // zero-based text position of each argument: argument 1 goes to position 1, argument 2 to
  // position 0. The conversions follow in text order without their argument numbers, then the
  // literal parts around them; the last part is empty because the text ends with an insert.
  std::string expected = std::string(1, '\0') + "2" + "10" + Bytes({"00%s", "01%d", "at ", " on ", ""});
  EXPECT_EQ(expected, date.bytes);

  // This table comes from the build directory, not from the compilation above, so it is the one
  // made for the program's own messages.
  std::string table = msgtest::ReadFile(std::string(ZOZ_BINARY_DIR) + "/messages/msg_info_table.cpp");
  EXPECT_NE(std::string::npos, table.find("VEK_msgInfoTable"));
}

TEST(MessageCompiler, SplitsLongTextsIntoConsecutivePieces) {
  ServerDir sd;
  // The form byte, 26 letters and the NUL make 28 bytes, so a piece size of 5 yields five full
  // pieces and one of 3 bytes. The small size forces a split that an ordinary text of this length
  // would not need.
  auto r = sd.Compile(std::string(EventLines()) + "9997 E MULTI_PIECE abcdefghijklmnopqrstuvwxyz\n", "kvoameng.txt",
                      {"--piece-size", "5"});
  ASSERT_EQ(0, r.status) << r.err;
  std::string f = msgtest::ReadFile(sd.path("kvoameng.txt"));
  Stored s = ReadStored(f, 9997);
  EXPECT_EQ(6, s.pieces);  // 28 bytes in pieces of at most 5
  EXPECT_EQ(4, s.severity);
  EXPECT_EQ(std::string("\x01") + "abcdefghijklmnopqrstuvwxyz" + std::string(1, '\0'), s.bytes);

  // Loading the same file shows that retrieval joins the pieces again, with no bytes of the inner
  // headers left in the text.
  ASSERT_EQ(0, out::AddLanguage("AMENG", 0));
  EXPECT_EQ("BQX9997E abcdefghijklmnopqrstuvwxyz", TextOf(out::FindLanguage("AMENG"), 9997));
}

TEST(MessageCompiler, RefusesLinesItCannotStoreWithTheirLineNumber) {
  struct Case {
    const char* line;
    const char* reason;
  };
  // The number cases sit on both sides of the range 1..29316. Number 19 is inside it but refused,
  // because retrieval gives that number to its placeholder record. A new refusal belongs here with
  // a fragment of its message that no other refusal would produce.
  const Case cases[] = {
      {"3001 K KAY_SEVERITY text", "severity 'K'"},
      {"3001 D DEE_SEVERITY text", "severity 'D'"},
      {"19 I PLACEHOLDER text", "reserved for the placeholder"},
      {"0 I ZERO text", "outside 1..29316"},
      {"29317 I TOO_HIGH text", "outside 1..29316"},
      {"12x I NOT_A_NUMBER text", "is not a number"},
      {"3001 I 9BAD_NAME text", "not a C identifier"},
      {"3001 I ONLY_NAME", "has no text"},
      {"3001 I WRITES %n here", "'n' is not allowed"},
      {"3001 I BLANK_FLAG % d", "a blank after '%'"},
      {"3001 I STAR_WIDTH %*d", "'*' width"},
      {"3001 I MIXED %1$s and %s", "every conversion has an argument number"},
      {"3001 I TWICE %1$s and %1$s", "exactly once"},
      {"3001 I GAP %1$s and %3$s", "exactly once"},
      {"3001 I WIDE %ls", "length modifier"},
      {"3001 I LONGDOUBLE %Lf", "length modifier 'L'"},
      {"3001 I LONGDOUBLE2 %lf", "long double"},
      {"3001 I UNKNOWN %y", "unknown conversion letter"},
      {"3001 I TRAILING ends with %", "without a conversion letter"},
      {"3001 I STRAY files *.* of %s", "taking 2 arguments instead of 1"},
      {"3001 I THIRTEEN %d%d%d%d%d%d%d%d%d%d%d%d%d", "more than 12"},
  };
  for (const Case& c : cases) {
    // A new directory per case keeps a repository written for one case from hiding or faking the
    // result of the next.
    ServerDir sd;
    auto r = sd.Compile(std::string(EventLines()) + c.line + "\n");
    EXPECT_EQ(1, r.status) << c.line;
    EXPECT_NE(std::string::npos, r.err.find(":4: ")) << c.line << " -> " << r.err;
    EXPECT_NE(std::string::npos, r.err.find(c.reason)) << c.line << " -> " << r.err;
    EXPECT_FALSE(sd.dir().exists("kvoameng.txt")) << "nothing is written after a fault";
  }
}

TEST(MessageCompiler, DuplicatesAndTooLongTexts) {
  {
    ServerDir sd;
    auto r = sd.Compile(std::string(EventLines()) + "3001 I SAME text\n3001 I SAME text\n");
    EXPECT_EQ(0, r.status) << "an identical repeated line is harmless: " << r.err;
  }
  {
    ServerDir sd;
    auto r = sd.Compile(std::string(EventLines()) + "3001 I FIRST text\n3001 I SECOND other\n");
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find("already defined on line 4"));
  }
  {
    ServerDir sd;
    auto r = sd.Compile(std::string(EventLines()) + "3001 I SAME_NAME a\n3002 I SAME_NAME b\n");
    EXPECT_EQ(1, r.status);
    // Names have to be unique as well as numbers: 3001 and 3002 differ, yet the shared name is
    // refused.
    EXPECT_NE(std::string::npos, r.err.find("already used by message 3001"));
  }
  {
    ServerDir sd;
    // One byte over the limit: 1990 characters, the form byte and the NUL make 1992. The next
    // block is the largest text that still fits, so the two together pin the exact bound.
    auto r = sd.Compile(std::string(EventLines()) + "3001 I LONG " + std::string(1990, 'x') + "\n");
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find("longer than 1991 bytes"));
  }
  {
    ServerDir sd;
    auto r = sd.Compile(std::string(EventLines()) + "3001 I FITS " + std::string(1989, 'x') + "\n");
    EXPECT_EQ(0, r.status) << "1989 characters, the form byte and the NUL make 1991: " << r.err;
  }
}

// ---------------------------------------------------------------------------
// Retrieval
// ---------------------------------------------------------------------------

class MsgRetrieval : public ::testing::Test {
 protected:
  // Compiles the lines behind the event texts and loads the result as AMENG. It returns a value,
  // so it can use only EXPECT, not ASSERT, which needs a void function; a failure therefore does
  // not stop the test here, and callers check the returned pointer before they use it.
  LanguageRecord* Load(const std::string& lines) {
    auto r = sd_.Compile(std::string(EventLines()) + lines);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(0, out::AddLanguage("AMENG", 0));
    return out::FindLanguage("AMENG");
  }
  // The kinds table is state shared by the whole process. Dropping it here, which gtest does even
  // after a failed ASSERT in the test body, keeps the kinds of one test from deciding the insert
  // checks of the next.
  void TearDown() override { out::MsgUseKindsTable(nullptr, 0); }
  ServerDir sd_;
};

// A text for message n with as many inserts as the program's table gives it.
std::string LineFor(int n, char severity, const std::string& text) {
  int count = 0;
  outGetNumInserts(n, &count);
  std::string line = std::to_string(n) + " " + severity + " TEST_" + std::to_string(n) + " " + text;
  for (int k = 0; k < count; ++k) line += " %d";
  return line + "\n";
}

// Numbers below 10000 appear as BQX and four decimal digits. From 10000 on they appear as BQY and
// the number less 10000, so 14006 becomes BQY4006; 20000 and above as BQX and four hexadecimal
// digits, so 25145 becomes BQX6239. Severities T and R carry no identifier at all.
TEST_F(MsgRetrieval, IdentifiersCarryNumberAndSeverityLetter) {
  struct Case {
    int number;
    char severity;
    const char* prefix;
  };
  const Case cases[] = {
      {1284, 'I', "BQX1284I "}, {14006, 'W', "BQY4006W "}, {10000, 'S', "BQY0000S "},
      {20000, 'E', "BQX4e20E "}, {25145, 'L', "BQX6239L "}, {2993, 'Z', "BQX2993Z "},
      {2991, 'T', ""},           {2992, 'R', ""},
  };
  std::string lines;
  for (const Case& c : cases) lines += LineFor(c.number, c.severity, "body");
  LanguageRecord* lang = Load(lines);
  ASSERT_NE(nullptr, lang);
  for (const Case& c : cases) {
    int nullFlag = -1;
    std::string text = TextOf(lang, c.number, &nullFlag);
    EXPECT_EQ(0, nullFlag) << c.number;
    // Only the start is compared, because LineFor may have added inserts after "body".
    EXPECT_EQ(0u, text.find(std::string(c.prefix) + "body")) << c.number << ": " << text;
  }
}

TEST_F(MsgRetrieval, PlaceholderForNumbersItCannotGive) {
  LanguageRecord* lang = Load("3001 I LOW low\n3005 I HIGH high\n");
  ASSERT_NE(nullptr, lang);
  EXPECT_EQ(3001, lang->lowMsg);
  EXPECT_EQ(25144, lang->highMsg);
  // One number for each way to miss: 3000 is just below the loaded range, 3003 lies inside it
  // without a text, 25145 is just above it, and 29316 is the highest number the compiler accepts.
  for (int n : {3000, 3003, 25145, 29316}) {
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    int nullFlag = 0;
    MessageRecord* rec = Get(lang, n, &nullFlag);
    std::string err = testing::internal::GetCapturedStderr();
    std::string outText = testing::internal::GetCapturedStdout();
    ASSERT_NE(nullptr, rec);
    // A missing message is reported through this flag and not through a null record: the caller
    // still gets a printable record, numbered 19, which names the number asked for.
    EXPECT_EQ(1, nullFlag);
    EXPECT_EQ(19, rec->number);
    EXPECT_EQ(3, rec->severity);
    EXPECT_EQ(0, rec->insertCount);
    EXPECT_EQ("<< Message number " + std::to_string(n) + " not available for language AMENG >>\n",
              std::string(rec->text));
    EXPECT_EQ("", err) << "trace class EXTERNAL is off: nothing is written";
    EXPECT_EQ("", outText);
    // The placeholder is a record of the caller's own like any other and has to be given back with
    // PK_FREE.
    PK_FREE(rec);
  }
}

// Covers both directions: the text of 7801 wants more inserts than the program passes, that of 998
// fewer. The first matters most, since a formatter that fetches a variadic argument nobody passed
// has undefined behaviour. No kinds table is installed, so the program's own counts apply.
TEST_F(MsgRetrieval, InsertCountDifferentFromProgramGivesPlaceholder) {
  // The program passes one insert to 7801 and four to 998.
  LanguageRecord* lang = Load("7801 I SUBSYSTEM_PID pid %d and %s\n998 I SERVER_VERSION %d.%d.%d\n");
  for (int n : {7801, 998}) {
    testing::internal::CaptureStderr();
    int nullFlag = 0;
    // Four integers are passed for both numbers, so the call itself supplies enough arguments
    // whichever count is used.
    MessageRecord* rec = Get(lang, n, &nullFlag, 1, 2, 3, 4);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(nullptr, rec);
    EXPECT_EQ(1, nullFlag);
    EXPECT_EQ(19, rec->number);
    int program = 0;
    outGetNumInserts(n, &program);
    EXPECT_NE(std::string::npos, err.find("BQX0000E Message " + std::to_string(n) + " expected " +
                                          std::to_string(n == 7801 ? 2 : 3) + " arguments while server provided " +
                                          std::to_string(program) + " for language AMENG."))
        << err;
    PK_FREE(rec);
  }
}

TEST_F(MsgRetrieval, SubstitutesInsertsInBothStoredForms) {
  // The third field counts arguments, not conversions, and the string gives one kind for each.
  // Text 132 has three conversions but four arguments: %1$d takes an i, %2$.*s an i for the star
  // and an s, and %3$s an s, which makes "iiss".
  static const MsgInfo kinds[] = {{"DIAG_MEMALLOC", 132, 4, "iiss"},
                                  {"SERVER_TITLE", 997, 1, "s"},
                                  {"SERVER_VERSION", 998, 4, "iiii"},
                                  {"GENERATE_DATE", 7800, 2, "ss"}};
  // The count must match the number of rows in the array. The array is static, so the pointer
  // stays valid for as long as the message code may look at it.
  out::MsgUseKindsTable(kinds, 4);
  LanguageRecord* lang = Load(
      "998 I SERVER_VERSION Version %d, Release %d, Level %d.%d\n"
      "7800 I GENERATE_DATE %2$s before %1$s\n"
      "132 E DIAG_MEMALLOC [%2$.*s] size %1$d of %3$s\n"
      "997 W SERVER_TITLE [%-6s]\n");
  ASSERT_NE(nullptr, lang);
  int nullFlag = 0;
  MessageRecord* rec = Get(lang, 998, &nullFlag, 5, 1, 8, 3);
  ASSERT_NE(nullptr, rec);
  EXPECT_STREQ("BQX0998I Version 5, Release 1, Level 8.3", rec->text);
  EXPECT_EQ(2, rec->severity);
  EXPECT_EQ(998, rec->number);
  EXPECT_EQ(0, rec->insertCount) << "no items when the fast path is off";
  PK_FREE(rec);

  // The first argument fills the second insert position.
  rec = Get(lang, 7800, &nullFlag, "first", "second");
  ASSERT_NE(nullptr, rec);
  EXPECT_STREQ("BQX7800I second before first", rec->text);
  PK_FREE(rec);

  // Each argument brings its "*" value first: 7, then 3 and "abcdef", then "z".
  rec = Get(lang, 132, &nullFlag, 7, 3, "abcdef", "z");
  ASSERT_NE(nullptr, rec);
  EXPECT_STREQ("BQX0132E [abc] size 7 of z", rec->text);
  PK_FREE(rec);

  rec = Get(lang, 997, &nullFlag, "ab");
  ASSERT_NE(nullptr, rec);
  EXPECT_STREQ("BQX0997W [ab    ]", rec->text);
  PK_FREE(rec);
  EXPECT_EQ(0, nullFlag);
}

// The insert alone exceeds the limit, so the result has exactly MSG_MAX_TEXT characters and the
// closing " end" is lost. The start stays intact, so the identifier survives the cut.
TEST_F(MsgRetrieval, LongInsertsAreCutAtTheMessageLimit) {
  LanguageRecord* lang = Load("997 I SERVER_TITLE start %s end\n");
  std::string big(5000, 'q');
  int nullFlag = 0;
  MessageRecord* rec = Get(lang, 997, &nullFlag, big.c_str());
  ASSERT_NE(nullptr, rec);
  EXPECT_EQ(static_cast<size_t>(MSG_MAX_TEXT), std::strlen(rec->text));
  EXPECT_EQ(0u, std::string(rec->text).find("BQX0997I start qqq"));
  PK_FREE(rec);
}

// With the fast path on, the record carries its inserts as typed items beside the text. An item is
// a two-byte length that includes its own four-byte header, a two-byte type and the data, so a
// reader gets to the next item by adding the length.
TEST_F(MsgRetrieval, FastPathRecordsTypedInsertItems) {
  static const MsgInfo kinds[] = {{"DIAG_MEMALLOC", 132, 4, "iiis"},
                                  {"SERVER_TITLE", 997, 1, "s"},
                                  {"SERVER_VERSION", 998, 4, "iiss"},
                                  {"GENERATE_DATE", 7800, 2, "ss"},
                                  {"SUBSYSTEM_PID", 7801, 1, "i"}};
  out::MsgUseKindsTable(kinds, 5);
  LanguageRecord* lang = Load(
      "997 I SERVER_TITLE Title %s at 100%%\n"
      "7801 I SUBSYSTEM_PID count %u\n"
      "132 I DIAG_MEMALLOC %c|%d|%x|%s\n"
      "998 I SERVER_VERSION %d %.*s %s\n"
      "7800 I GENERATE_DATE %2$s then %1$s\n");
  ASSERT_NE(nullptr, lang);
  int nullFlag = 0;
  // The same text with the fast path off and on.
  MessageRecord* slow = Get(lang, 997, &nullFlag, "X");
  // From here on the queries report the fast path as on; the record fetched just before was built
  // without it, which allows the two texts to be compared.
  out::SetReceiverQueries(msgtest::FastPathQueries());
  MessageRecord* fast = Get(lang, 997, &nullFlag, "X");
  ASSERT_NE(nullptr, slow);
  ASSERT_NE(nullptr, fast);
  EXPECT_STREQ("BQX0997I Title X at 100%", slow->text);
  EXPECT_STREQ(slow->text, fast->text);
  ASSERT_EQ(1, fast->insertCount);
  // "X" takes five bytes: two of length, two of type and the character. No NUL is stored, so a
  // reader must take the string's size from the length field.
  EXPECT_EQ(5, fast->insertLength);
  EXPECT_EQ(5, GetTwo(fast->insertArea));
  EXPECT_EQ(INSERT_STRING, GetTwo(fast->insertArea + 2));
  EXPECT_EQ('X', fast->insertArea[4]);
  PK_FREE(slow);
  PK_FREE(fast);

  // Unsigned values of 65,536 and more are recorded whole, as 32-bit items.
  struct UCase {
    unsigned value;
    int type;
    int length;
    uint32_t recorded;
  };
  // 65535 is the largest value that fits the two data bytes of an INSERT_UNSIGNED item. Cut to two
  // bytes, 70000 would be recorded as 4464, hence the change to a four-byte INSERT_INT item and
  // the length of 8 instead of 6.
  for (const UCase& c : {UCase{5, INSERT_UNSIGNED, 6, 5}, UCase{65535, INSERT_UNSIGNED, 6, 65535},
                         UCase{70000, INSERT_INT, 8, 70000}}) {
    MessageRecord* rec = Get(lang, 7801, &nullFlag, c.value);
    ASSERT_NE(nullptr, rec);
    EXPECT_EQ("BQX7801I count " + std::to_string(c.value), std::string(rec->text));
    ASSERT_EQ(1, rec->insertCount);
    EXPECT_EQ(c.length, GetTwo(rec->insertArea));
    EXPECT_EQ(c.type, GetTwo(rec->insertArea + 2));
    // The type decides how many data bytes may be read: four for INSERT_INT, two for
    // INSERT_UNSIGNED.
    uint32_t v = c.type == INSERT_INT ? GetFour(rec->insertArea + 4) : GetTwo(rec->insertArea + 4);
    EXPECT_EQ(c.recorded, v);
    PK_FREE(rec);
  }

  MessageRecord* rec = Get(lang, 132, &nullFlag, 'Q', -12, 255, "abcdef");
  ASSERT_NE(nullptr, rec);
  EXPECT_STREQ("BQX0132I Q|-12|ff|abcdef", rec->text);
  ASSERT_EQ(4, rec->insertCount);
  // Walks the four items in order; each step relies on the length of the item before it, so one
  // wrong length would make the later checks fail too.
  const unsigned char* p = rec->insertArea;
  EXPECT_EQ(INSERT_CHAR, GetTwo(p + 2));
  EXPECT_EQ('Q', p[4]);
  p += GetTwo(p);
  EXPECT_EQ(INSERT_INT, GetTwo(p + 2));
  EXPECT_EQ(static_cast<uint32_t>(-12), GetFour(p + 4));
  p += GetTwo(p);
  // The value passed for %x is an integer, but it is recorded as the formatted string "ff", so a
  // receiver sees the digits as they stand in the text.
  EXPECT_EQ(INSERT_STRING, GetTwo(p + 2));
  EXPECT_EQ("ff", std::string(reinterpret_cast<const char*>(p + 4), GetTwo(p) - 4u));
  p += GetTwo(p);
  EXPECT_EQ(INSERT_STRING, GetTwo(p + 2));
  EXPECT_EQ("abcdef", std::string(reinterpret_cast<const char*>(p + 4), GetTwo(p) - 4u));
  PK_FREE(rec);

  // A "*" before a string is its length; the string item has that length.
  rec = Get(lang, 998, &nullFlag, 1, 2, "abcdef", "zz");
  ASSERT_NE(nullptr, rec);
  EXPECT_STREQ("BQX0998I 1 ab zz", rec->text);
  // Four arguments give three items, because the star value 2 is not recorded by itself; it only
  // shortens "abcdef" to "ab". In received items, by contrast, the star value is an item of its
  // own.
  ASSERT_EQ(3, rec->insertCount);
  p = rec->insertArea + GetTwo(rec->insertArea);
  EXPECT_EQ("ab", std::string(reinterpret_cast<const char*>(p + 4), GetTwo(p) - 4u));
  PK_FREE(rec);

  // Reordered texts record their items in the program's argument order.
  rec = Get(lang, 7800, &nullFlag, "one", "two");
  ASSERT_NE(nullptr, rec);
  EXPECT_STREQ("BQX7800I two then one", rec->text);
  ASSERT_EQ(2, rec->insertCount);
  // "one" is the first item although it is printed last: the items keep the order of the call, not
  // that of the text.
  EXPECT_EQ("one", std::string(reinterpret_cast<const char*>(rec->insertArea + 4), 3));
  PK_FREE(rec);
}

TEST_F(MsgRetrieval, InsertWithoutUnicodeTagIsUsedUnchanged) {
  LanguageRecord* lang = Load("997 I SERVER_TITLE <%s>\n");
  const char* latin = "caf\xC3\xA9";
  int nullFlag = 0;
  // The insert ends in a two-byte UTF-8 character. Both paths have to pass its bytes through,
  // since either could convert or cut it independently of the other.
  for (bool fast : {false, true}) {
    out::SetReceiverQueries(fast ? msgtest::FastPathQueries() : nullptr);
    MessageRecord* rec = Get(lang, 997, &nullFlag, latin);
    ASSERT_NE(nullptr, rec);
    EXPECT_EQ(std::string("BQX0997I <") + latin + ">", rec->text);
    PK_FREE(rec);
  }
}

TEST_F(MsgRetrieval, CacheKeepsMostRecentlyUsedAndReplacesTheLeastRecentlyUsed) {
  // The capacity is set before Load, which at once fills three of the five places with the
  // start-up texts.
  out::MsgInit(nullptr, 5);  // three event texts plus two more
  LanguageRecord* lang = Load("2991 I A a\n2992 I B b\n2993 I C c\n");
  ASSERT_NE(nullptr, lang);
  EXPECT_EQ(3, lang->cachedCount);
  EXPECT_EQ("BQX2991I a", TextOf(lang, 2991));
  EXPECT_EQ("BQX2992I b", TextOf(lang, 2992));
  EXPECT_EQ(5, lang->cachedCount);
  EXPECT_EQ("BQX2991I a", TextOf(lang, 2991));  // a hit moves 2991 to the front
  EXPECT_EQ(2991, lang->cacheFirst->number);
  // The cache is full, so this takes the place of the text at the far end, a start-up text. From
  // the front it now holds 2993, 2991, 2992 and the two remaining start-up texts.
  EXPECT_EQ("BQX2993I c", TextOf(lang, 2993));  // replaces the least recently used
  EXPECT_EQ(5, lang->cachedCount);
  EXPECT_EQ(2993, lang->cacheFirst->number);

  // Cached texts no longer touch the file; the replaced ones need it.
  ASSERT_EQ(0, std::remove(sd_.path("kvoameng.txt").c_str()));
  int nullFlag = 0;
  testing::internal::CaptureStdout();
  EXPECT_EQ("BQX2991I a", TextOf(lang, 2991, &nullFlag));
  EXPECT_EQ(0, nullFlag);
  EXPECT_EQ("BQX2992I b", TextOf(lang, 2992, &nullFlag));
  EXPECT_EQ(0, nullFlag);
  EXPECT_EQ("BQX2993I c", TextOf(lang, 2993, &nullFlag));
  EXPECT_EQ(0, nullFlag);
  TextOf(lang, 14985, &nullFlag);  // the least recently used of the start-up texts
  std::string outText = testing::internal::GetCapturedStdout();
  EXPECT_EQ(1, nullFlag);
  EXPECT_NE(std::string::npos, outText.find("Error reading message repository for language AMENG"));
}

TEST_F(MsgRetrieval, ThreeThousandAndFirstMessageReplacesLeastRecentlyUsed) {
  // More texts without inserts than the cache holds, whatever numbers the
  // program's own messages take.
  std::string lines;
  int added = 0, last = 0;
  for (int n = 1000; added <= MSG_DEFAULT_CACHE + 50; ++n) {
    int count = 0;
    // Numbers for which the program passes inserts are skipped: these texts have none and would be
    // answered with the placeholder.
    if (outGetNumInserts(n, &count) == 0 && count > 0) continue;
    lines += std::to_string(n) + " I M" + std::to_string(n) + " t" + std::to_string(n) + "\n";
    ++added;
    last = n;
  }
  LanguageRecord* lang = Load(lines);
  ASSERT_NE(nullptr, lang);
  EXPECT_EQ(MSG_DEFAULT_CACHE, lang->cacheCapacity);
  int got = 0;
  int nullFlag = 0;
  // Stops as soon as the cache is full and never asks for `last`, which must still be uncached for
  // the replacement below. Skipped numbers come back with the flag set and are not counted.
  for (int n = 1000; n < last && lang->cachedCount < MSG_DEFAULT_CACHE; ++n) {
    TextOf(lang, n, &nullFlag);
    if (!nullFlag) ++got;
  }
  EXPECT_EQ(MSG_DEFAULT_CACHE, lang->cachedCount);
  int lru = lang->cacheLast->number;
  EXPECT_EQ(MSG_EVENT_SESSION, lru) << "the start-up texts were used first";
  // The first text beyond the capacity: the count stays the same, the new text goes to the front,
  // and the old tail, the session text, is the one that leaves.
  TextOf(lang, last, &nullFlag);
  EXPECT_EQ(0, nullFlag);
  EXPECT_EQ(MSG_DEFAULT_CACHE, lang->cachedCount);
  EXPECT_EQ(last, lang->cacheFirst->number);
  EXPECT_NE(lru, lang->cacheLast->number);
  EXPECT_GT(got, 0);
}

// Each newly loaded language goes to the head of the list, and a text it lacks is looked for along
// `next`. Loading order therefore decides who helps whom: en_US can fall back to AMENG, but not
// the other way round.
TEST_F(MsgRetrieval, FallsBackToTheLanguageLoadedBefore) {
  LanguageRecord* ameng = Load("2993 I ONLY_HERE only in AMENG\n");
  ASSERT_NE(nullptr, ameng);
  auto r = sd_.Compile(std::string(EventLines()) + "2992 I ONLY_THERE only in en_US\n2994 I LAST last\n",
                       "kvoen_us.txt");
  ASSERT_EQ(0, r.status) << r.err;
  // The last argument picks the source: 0 is the repository alone, 1 the catalogue alone, and 2
  // accepts either. No catalogue exists here, so 2 ends at the repository file.
  ASSERT_EQ(0, out::AddLanguage("en_US", 2));
  LanguageRecord* en = out::FindLanguage("EN_US");
  ASSERT_NE(nullptr, en);
  EXPECT_EQ(ameng, en->next);
  EXPECT_EQ(en, out::LanguageList);
  EXPECT_EQ(ameng, out::BaseLanguage());
  int nullFlag = 0;
  // 2993 is in en_US's range but not in its file: AMENG gives it.
  EXPECT_EQ("BQX2993I only in AMENG", TextOf(en, 2993, &nullFlag));
  EXPECT_EQ(0, nullFlag);
  EXPECT_EQ("BQX2992I only in en_US", TextOf(en, 2992, &nullFlag));
  EXPECT_EQ(0, nullFlag);
  // Below en_US's lowest number the placeholder comes at once.
  TextOf(en, 2991, &nullFlag);
  EXPECT_EQ(1, nullFlag);
  TextOf(ameng, 2994, &nullFlag);
  EXPECT_EQ(1, nullFlag) << "AMENG has no language after it";
  // FindLanguage matches a part of the upper-case name.
  EXPECT_EQ(en, out::FindLanguage("en_us"));
  EXPECT_EQ(ameng, out::FindLanguage("ameng"));
  EXPECT_EQ(nullptr, out::FindLanguage("de_DE"));
}

TEST_F(MsgRetrieval, LoadsOnlyKnownLanguageNamesAndValidRepositories) {
  ASSERT_EQ(0, sd_.Compile(EventLines()).status);
  // Files that a name outside the supported list would reach.
  sd_.dir().write("kvoxx.txt", msgtest::ReadFile(sd_.path("kvoameng.txt")));
  // "xx" has a well-formed repository on disk, so its refusal must come from the list of names and
  // not from a missing file. The other names try path parts, an empty name and a trailing line
  // break, none of which may reach a file name.
  for (const char* bad : {"xx", "../kvoameng", "ameng/../ameng", "", "de_DE/../../x", "AMENG\n"}) {
    EXPECT_EQ(2, out::AddLanguage(bad, 0)) << bad;
    EXPECT_FALSE(out::IsLoadableLanguageName(bad)) << bad;
  }
  EXPECT_EQ(nullptr, out::LanguageList);
  EXPECT_EQ(2, out::AddLanguage("de_DE", 0)) << "supported but no repository";
  EXPECT_EQ(-1, out::AddLanguage("de_DE", 1)) << "catalogue only, none there";

  sd_.dir().write("kvode_de.txt", msgtest::ReadFile(sd_.path("kvoameng.txt")));
  // Case does not matter in the name: "DE_de" is found as DE_DE, while the file name is built in
  // lower case.
  EXPECT_EQ(0, out::AddLanguage("DE_de", 0));
  ASSERT_NE(nullptr, out::FindLanguage("DE_DE"));
  EXPECT_STREQ("kvode_de.txt", out::FindLanguage("DE_DE")->fileName);
  EXPECT_EQ("Session", std::string(out::FindLanguage("DE_DE")->eventSessionText));
  EXPECT_EQ("Server", std::string(out::FindLanguage("DE_DE")->eventOriginText));

  // A language of a remote party is only looked up, never loaded.
  out::DefLangP = out::FindLanguage("DE_DE");
  EXPECT_EQ(out::DefLangP, out::SessionLanguage("fr_FR"));
  EXPECT_EQ(out::DefLangP, out::SessionLanguage("../../etc"));
  EXPECT_EQ(out::FindLanguage("DE_DE"), out::SessionLanguage("de_de"));
  // Confirms that the lookup of fr_FR above did not add it to the list.
  EXPECT_EQ(nullptr, out::FindLanguage("FR_FR"));
}

TEST_F(MsgRetrieval, DamagedRepositoriesAreRefusedWithoutHarm) {
  ASSERT_EQ(0, sd_.Compile(std::string(EventLines()) + "3001 I A some text here\n").status);
  std::string good = msgtest::ReadFile(sd_.path("kvoameng.txt"));

  struct Case {
    const char* what;
    std::string bytes;
    int rc;
    const char* line;
  };
  std::string badMagic = good;
  badMagic[0] = 'X';
  std::string badLevel = good;
  // Changes the lowest byte of the level at offset 16. Unlike a wrong magic this is no reason to
  // refuse: the language loads with return code 0, and only the timestamps are reported on
  // standard error.
  badLevel[16] = 0;
  const Case cases[] = {
      {"empty file", "", 2, "has an invalid control record"},
      {"short control record", good.substr(0, 40), 2, "has an invalid control record"},
      {"wrong magic", badMagic, 2, "has an invalid control record"},
      {"other level", badLevel, 0, "Program's message timestamp:       Mon Jan 19 09:54:05 2004"},
  };
  for (const Case& c : cases) {
    // Unloads AMENG first, so that the next AddLanguage reads the damaged file and not a language
    // already in memory.
    out::MsgTerm();
    sd_.dir().write("kvoameng.txt", c.bytes);
    testing::internal::CaptureStderr();
    int rc = out::AddLanguage("AMENG", 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.rc, rc) << c.what;
    EXPECT_NE(std::string::npos, err.find(c.line)) << c.what << ": " << err;
  }

  // Damaged entries: a piece running past the end of the file, and a chain
  // of pieces longer than a message may be.
  out::MsgTerm();
  std::string truncated = good;
  // Finds the message in the same way as ReadStored, so the damage hits the first piece header of
  // 3001 and leaves the control record and index intact. Loading therefore succeeds and the fault
  // shows only at retrieval.
  unsigned block = Le16(good, 62 + 2 * 3001);
  size_t at = (block - 1) * 64;
  truncated[at] = static_cast<char>(0xFF);
  // With the byte before it this reads as 0x2FFF: no further piece, severity 2, length 4095.
  truncated[at + 1] = static_cast<char>(0x2F);  // 4095 bytes, none there
  sd_.dir().write("kvoameng.txt", truncated);
  ASSERT_EQ(0, out::AddLanguage("AMENG", 0));
  int nullFlag = 0;
  testing::internal::CaptureStderr();
  TextOf(out::FindLanguage("AMENG"), 3001, &nullFlag);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(1, nullFlag);
  EXPECT_NE(std::string::npos, err.find("longer than 2000 bytes")) << err;

  out::MsgTerm();
  std::string chained = good;
  chained.resize(at);
  // 40 pieces of 100 bytes add up to 4000, and the continuation bit is set in each, so the chain
  // has no proper end. The limit of 2000 is crossed at piece 21, and that is what must stop the
  // reader.
  for (int k = 0; k < 40; ++k) chained += std::string("\x64\xA0", 2) + std::string(100, 'y');  // 100-byte pieces, all continued
  // Rounds up to whole blocks as the compiler does: the 40 pieces take 4080 bytes with their
  // headers, so 16 NUL bytes are added to reach 4096.
  chained.resize((chained.size() + 63) / 64 * 64, '\0');
  sd_.dir().write("kvoameng.txt", chained);
  ASSERT_EQ(0, out::AddLanguage("AMENG", 0));
  testing::internal::CaptureStderr();
  TextOf(out::FindLanguage("AMENG"), 3001, &nullFlag);
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(1, nullFlag);
  EXPECT_NE(std::string::npos, err.find("longer than 2000 bytes")) << err;
}

// ---------------------------------------------------------------------------
// Received insert items
// ---------------------------------------------------------------------------

std::string Item(int type, const std::string& data) {
  std::string item(4, '\0');
  SetTwo(&item[0], static_cast<uint32_t>(data.size() + 4));
  SetTwo(&item[2], static_cast<uint32_t>(type));
  return item + data;
}
std::string IntItem(int32_t v) {
  std::string b(4, '\0');
  SetFour(&b[0], static_cast<uint32_t>(v));
  return Item(INSERT_INT, b);
}
// Holds 16 bits only, so v has to be at most 65535.
std::string U16Item(unsigned v) {
  std::string b(2, '\0');
  SetTwo(&b[0], v);
  return Item(INSERT_UNSIGNED, b);
}

class MsgEventInserts : public MsgRetrieval {
 protected:
  void SetUp() override {
    // Kinds follow the arguments, not the text: in message 132 argument 1 is a string, argument 2
    // a star value and a string, and argument 3 an integer, hence "sisi". %u and %c count as i,
    // like %d.
    static const MsgInfo kinds[] = {{"DIAG_MEMALLOC", 132, 4, "sisi"},
                                    {"SERVER_VERSION", 998, 4, "siii"},
                                    {"GENERATE_DATE", 7800, 2, "is"}};
    out::MsgUseKindsTable(kinds, 3);
    lang_ = Load(
        "998 I SERVER_VERSION Node %s has %d files, %u dirs, %c\n"
        "7800 W GENERATE_DATE %2$s after %1$d\n"
        "132 E DIAG_MEMALLOC [%2$.*s] %1$s %3$d\n");
    ASSERT_NE(nullptr, lang_);
  }
  // The raw stored text of a message and the text built from `items`.
  std::string Build(int number, int count, const std::string& items, int severity = -1) {
    int nullFlag = 0;
    MessageRecord* raw = out::OutGetMsg(number, lang_, nullptr, &nullFlag, 1);
    if (raw == nullptr || nullFlag) return "<no raw text>";
    // A severity of 0 or more replaces the stored one; the default -1 keeps it.
    MessageRecord* rec = out::OutOrderEventInsert(
        raw->text, raw->textLength, number, severity >= 0 ? severity : raw->severity, count,
        reinterpret_cast<const unsigned char*>(items.data()), static_cast<int>(items.size()));
    PK_FREE(raw);
    if (rec == nullptr) return "<null>";
    // Copied before the record is freed, since the text belongs to the record.
    std::string text = rec->text;
    EXPECT_EQ(number, rec->number);
    PK_FREE(rec);
    return text;
  }
  LanguageRecord* lang_ = nullptr;
};

TEST_F(MsgEventInserts, FillsArgumentOrderTextsFromItems) {
  std::string items = Item(INSERT_STRING, "N1") + IntItem(42) + U16Item(7) + Item(INSERT_CHAR, "Z");
  EXPECT_EQ("BQX0998I Node N1 has 42 files, 7 dirs, Z", Build(998, 4, items));
  // Severity 1 is R, which has no identifier, so the same items give the bare text.
  EXPECT_EQ("Node N1 has 42 files, 7 dirs, Z", Build(998, 4, items, 1)) << "no identifier at severity R";
  // Missing items leave their conversions as written.
  EXPECT_EQ("BQX0998I Node N1 has %d files, %u dirs, %c", Build(998, 1, Item(INSERT_STRING, "N1")));
}

TEST_F(MsgEventInserts, FillsReorderedTextsInArgumentOrder) {
  EXPECT_EQ("BQX7800W last after 9", Build(7800, 2, IntItem(9) + Item(INSERT_STRING, "last")));
  // The "*" value travels as its own integer item before the string.
  EXPECT_EQ("BQX0132E [abc] who 5", Build(132, 4, Item(INSERT_STRING, "who") + IntItem(3) +
                                                      Item(INSERT_STRING, "abcdef") + IntItem(5)));
}

TEST_F(MsgEventInserts, RefusesDamagedOrOversizedItems) {
  struct Case {
    const char* what;
    int number;
    int count;
    std::string items;
  };
  std::string lyingLength = Item(INSERT_STRING, "N1");
  SetTwo(&lyingLength[0], 400);  // longer than the area
  // The size is given explicitly because the first byte is a NUL, which would end the string at
  // once. Two bytes are fewer than the four of an item header.
  std::string shortHeader("\x00\x02", 2);
  const Case cases[] = {
      {"insert longer than a message", 998, 4, Item(INSERT_STRING, std::string(2001, 'a')) + IntItem(1)},
      {"empty insert", 998, 4, Item(INSERT_STRING, "")},
      {"length past the area", 998, 4, lyingLength},
      {"header shorter than itself", 998, 4, shortHeader},
      {"string item for an integer", 998, 2, Item(INSERT_STRING, "N1") + Item(INSERT_STRING, "x")},
      {"fewer items than inserts", 7800, 1, IntItem(9)},
      {"integer item for a string insert", 7800, 2, IntItem(9) + IntItem(10)},
      {"star value not an integer", 132, 4, Item(INSERT_STRING, "who") + Item(INSERT_STRING, "3") +
                                                Item(INSERT_STRING, "abc") + IntItem(5)},
      {"items run out", 132, 4, Item(INSERT_STRING, "who") + IntItem(3)},
  };
  // The output is captured only to keep the refusals' messages out of the test log; the returned
  // null is what counts.
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_EQ("<null>", Build(c.number, c.count, c.items)) << c.what;
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
  }
  EXPECT_EQ(nullptr, out::OutOrderEventInsert(nullptr, 0, 998, 2, 0, nullptr, 0));
  EXPECT_EQ(nullptr, out::OutOrderEventInsert("short", 3, 998, 2, 0, nullptr, 0));
}

// ---------------------------------------------------------------------------
// Platform catalogue
// ---------------------------------------------------------------------------

TEST_F(MsgRetrieval, PlatformCatalogueServesWhenTheLocaleIsSet) {
  // AMENG is loaded first so that it stands behind en_US in the list and can supply the text the
  // catalogue cannot give.
  LanguageRecord* ameng = Load("9997 I FROM_REPOSITORY from the repository\n");
  ASSERT_NE(nullptr, ameng);
  ASSERT_EQ(0, mkdir(sd_.path("en_US").c_str(), 0755));
  // Catalogue texts put the argument number in front of the conversion, as in "@2%s", and "@@"
  // stands for a single '@'. The identifier is part of the text, and its last letter gives the
  // severity.
  sd_.dir().write("en_US/cat.src",
                  "$set 1\n"
                  "1 BQX0001I ~\n"
                  "14985 BQY4985T Sitzung\n"
                  "14986 BQY4986T Knoten\n"
                  "25144 BQX25144T Herkunft\n"
                  "7800 BQX7800I Um @2%s am @1%s @@\n"
                  "998 BQX0998W @1%d.@2%d.@3%d.@4%d\n"
                  "9997 BQX9997Q bad severity letter\n");
  std::string cmd = "gencat " + sd_.path("en_US/zozuzar.cat") + " " + sd_.path("en_US/cat.src");
  ASSERT_EQ(0, std::system(cmd.c_str())) << "gencat is not available";

  PS_LOCALE_ENABLED = 0;
  EXPECT_EQ(-1, out::AddLanguage("en_US", 1)) << "no catalogue without a locale";
  PS_LOCALE_ENABLED = 1;
  // With the locale enabled and a catalogue present, source 2 prefers the catalogue over the
  // repository.
  ASSERT_EQ(0, out::AddLanguage("en_US", 2));
  LanguageRecord* en = out::FindLanguage("EN_US");
  ASSERT_NE(nullptr, en);
  EXPECT_EQ(LANG_SOURCE_CATALOGUE, en->sourceKind);
  EXPECT_EQ('~', en->newlineChar);
  // The range is fixed at 0..29999 for a catalogue and is not taken from its contents: the lowest
  // number in this one is 1. A missing text is therefore noticed only when it is asked for.
  EXPECT_EQ(0, en->lowMsg);
  EXPECT_EQ(29999, en->highMsg);
  EXPECT_STREQ("Sitzung", en->eventSessionText);

  int nullFlag = 0;
  MessageRecord* rec = Get(en, 7800, &nullFlag, "one", "two");
  ASSERT_NE(nullptr, rec);
  EXPECT_STREQ("BQX7800I Um two am one @", rec->text);
  PK_FREE(rec);
  rec = Get(en, 998, &nullFlag, 5, 1, 8, 3);
  ASSERT_NE(nullptr, rec);
  EXPECT_STREQ("BQX0998W 5.1.8.3", rec->text);
  PK_FREE(rec);
  // A text the catalogue cannot give comes from the next language.
  testing::internal::CaptureStdout();
  // 'Q' is no severity letter, so the catalogue's text for 9997 is reported and dropped, and the
  // search goes on to AMENG.
  EXPECT_EQ("BQX9997I from the repository", TextOf(en, 9997, &nullFlag));
  std::string outText = testing::internal::GetCapturedStdout();
  EXPECT_EQ(0, nullFlag);
  EXPECT_NE(std::string::npos, outText.find("Error determining severity for string"));
  EXPECT_EQ("BQX0001I ~", TextOf(en, 1, &nullFlag).substr(0, 10));
}

// ---------------------------------------------------------------------------
// The program's own repository
// ---------------------------------------------------------------------------

TEST(BuiltRepository, EveryMessageOfTheProgramRetrievesWithItsInsertCount) {
  msgtest::InitKernel();
  out::MsgTerm();
  // Starts again with a cache large enough that no text of the table has to be replaced during the
  // loop.
  out::MsgInit(nullptr, 100000);
  const char* old = std::getenv("ZOZUZAR_DIR");
  // Copied because the pointer from getenv may become invalid once setenv changes the variable.
  std::string saved = old != nullptr ? old : "";
  setenv("ZOZUZAR_DIR", ZOZ_BINARY_DIR, 1);
  ASSERT_EQ(0, out::AddLanguage("AMENG", 0));
  LanguageRecord* lang = out::FindLanguage("AMENG");
  ASSERT_NE(nullptr, lang);
  ASSERT_GT(VEK_msgInfoCount, 0);
  for (int k = 0; k < VEK_msgInfoCount; ++k) {
    const MsgInfo& row = VEK_msgInfoTable[k];
    // The order is checked pair by pair from the second row on; a strict "less than" rules out
    // equal numbers as well.
    if (k > 0) {
      EXPECT_LT(VEK_msgInfoTable[k - 1].number, row.number) << "sorted, no duplicates";
    }
    EXPECT_GE(row.inserts, 0);
    EXPECT_LE(row.inserts, MSG_MAX_INSERTS);
    int count = -1;
    EXPECT_EQ(0, outGetNumInserts(row.number, &count));
    EXPECT_EQ(row.inserts, count);
    int nullFlag = 0;
    // The last argument 1 asks for the stored text without formatting, so no inserts are needed
    // and a null list is enough.
    MessageRecord* rec = out::OutGetMsg(row.number, lang, nullptr, &nullFlag, 1);
    ASSERT_NE(nullptr, rec);
    EXPECT_EQ(0, nullFlag) << "message " << row.number << " (" << row.name << ")";
    PK_FREE(rec);
  }
  int count = 0;
  // The placeholder's number has no row in the table, and the lookup answers 4 for such a number
  // instead of 0.
  EXPECT_EQ(4, outGetNumInserts(MSG_PLACEHOLDER_NUMBER, &count));
  EXPECT_EQ(0, outGetNumInserts(132, &count));
  EXPECT_EQ(4, count);
  out::MsgTerm();
  // Goes back to the default capacity, so that later tests in this process do not run with the
  // enlarged cache.
  out::MsgInit(nullptr, MSG_DEFAULT_CACHE);
  if (old != nullptr) setenv("ZOZUZAR_DIR", saved.c_str(), 1);
  else unsetenv("ZOZUZAR_DIR");
}

}  // namespace

namespace {

// Retrieval of message 7801 (the program passes one int) from a repository
// whose stored text was replaced, in place, by `text` (11 characters).
struct KindCase {
  const char* text;
  const char* result;  // the formatted text, or nullptr for the placeholder
  const char* line;    // on standard error
};

}  // namespace

// The compiler refuses many of these texts, so an acceptable one is compiled first and overwritten
// in the file. That shows retrieval makes its own checks and does not depend on the compiler
// having seen the text.
TEST_F(MsgRetrieval, EveryConversionIsCheckedAgainstTheKindOfTheProgramsInsert) {
  ASSERT_EQ(0, sd_.Compile(std::string(EventLines()) + "7801 I SUBSYSTEM_PID XXXXXXXX %d\n").status);
  const std::string good = msgtest::ReadFile(sd_.path("kvoameng.txt"));
  // The marker is 11 bytes long, and each replacement has to be as well; piece length and index
  // then still fit, and the text is the only thing that differs.
  const size_t at = good.find("XXXXXXXX %d");
  ASSERT_NE(std::string::npos, at);
  const KindCase cases[] = {
      {"pid is %d  ", "BQX7801I pid is 42  ", ""},
      {"pid %5d    ", "BQX7801I pid    42    ", ""},
      // A string where the program passes a number would be read through it.
      {"pid is %s  ", nullptr, "expected inserts of kinds s while server provided i"},
      {"pid %ld    ", nullptr, "expected inserts of kinds l while server provided i"},
      {"pid %f     ", nullptr, "expected inserts of kinds f while server provided i"},
      // A blank flag makes a conversion for the formatter, so it counts.
      {"50% done %d", nullptr, "expected 2 arguments while server provided 1"},
      {"pid %*d    ", nullptr, "expected 2 arguments while server provided 1"},
      // Conversions no text may hold.
      {"pid %n   %d", nullptr, "Error validating message 7801"},
      {"pid %1$d   ", nullptr, "Error validating message 7801"},
      {"pid %9999d ", nullptr, "Error validating message 7801"},
      {"pid %Lf    ", nullptr, "Error validating message 7801"},
      {"pid %lc    ", nullptr, "Error validating message 7801"},
      {"pid is %   ", nullptr, "Error validating message 7801"},
  };
  for (const KindCase& c : cases) {
    out::MsgTerm();
    std::string bytes = good;
    // A shorter text would leave part of the marker behind, including its "%d", and so change the
    // number of conversions; the blanks at the end of the cases prevent that.
    bytes.replace(at, std::strlen(c.text), c.text);
    sd_.dir().write("kvoameng.txt", bytes);
    ASSERT_EQ(0, out::AddLanguage("AMENG", 0)) << c.text;
    int nullFlag = 0;
    testing::internal::CaptureStderr();
    // One int is passed in each case, as the program does. With "%5d" it gives "   42"; a "%s" let
    // through would take 42 for an address.
    MessageRecord* rec = Get(out::FindLanguage("AMENG"), 7801, &nullFlag, 42);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(nullptr, rec) << c.text;
    if (c.result != nullptr) {
      EXPECT_EQ(0, nullFlag) << c.text;
      EXPECT_STREQ(c.result, rec->text) << c.text;
    } else {
      EXPECT_EQ(1, nullFlag) << c.text;
      EXPECT_EQ(19, rec->number) << c.text;
      EXPECT_NE(std::string::npos, err.find(c.line)) << c.text << ": " << err;
    }
    PK_FREE(rec);
  }
}
