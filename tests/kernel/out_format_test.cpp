// Administrative output formatting: tables written into a stream and read
// back as lines (column form and list form), cell values of every type,
// wrapping, hyphenation and alignment.
#include <clocale>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/out.h"
#include "kernel/out_int.h"
#include "tests/kernel/out_test_support.h"

using outtest::Open;
using outtest::OutputService;

namespace {

// Builds table records in a caught stream with the outTab writers, then reads them back through
// the calls a console uses and compares whole lines. One thread both writes and reads, so a test
// finishes its table with outEndTable before it calls Render. Render consumes the record's type
// byte, then takes title, headings and rows in that order from one FormatState. The FormatTextTest
// and AlignTextTest cases need no stream: they run FormatText and AlignText on local buffers, with
// Fill looping until the text is used up.
class FormatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes googletest skip the test body, so no test runs on a service that
    // did not start.
    ASSERT_TRUE(service_.ok()) << service_.compilerOutput();
    stream_ = Open(OUT_CATCH_MOUNT, 1);
    ASSERT_NE(stream_, nullptr);
  }
  void TearDown() override {
    // TearDown also runs when SetUp failed before a stream was opened, hence the null check. The
    // stream is closed while service_ is still alive, because the destructor of service_
    // terminates the output service.
    if (stream_ != nullptr) outCloseStream(stream_);
  }

  // Reads one table back as the console would show it at `width`; *rc gets
  // the code that ended the rows (-1 at the end of the table).
  std::vector<std::string> Render(int width, int* rc = nullptr) {
    std::vector<std::string> lines;
    unsigned char type = 0;
    // The type byte has to be taken off the stream first: BeginTabularOutput continues with the
    // bytes behind it.
    EXPECT_EQ(outGetNext(stream_, &type, 1), 0);
    EXPECT_EQ(type, OUT_REC_TABLE);
    FormatState state;
    outInitFormatState(&state, stream_);
    EXPECT_EQ(BeginTabularOutput(&state, width, 0), 0);
    char line[OUT_FMT_LINE_SIZE];
    // Strips the newline that ends each formatted line, so expected lists are written without it.
    // The blank line after a list row arrives as a lone newline and becomes an empty string.
    auto push = [&] {
      std::string l(line);
      EXPECT_FALSE(l.empty());
      EXPECT_EQ(l.back(), '\n');
      if (!l.empty() && l.back() == '\n') l.pop_back();
      lines.push_back(l);
    };
    while (FormatTableTitle(&state, line) == 0) push();
    while (FormatTableHeadings(&state, line) == 0) push();
    // The loop stops on any nonzero code, and the last one is kept so that a test can tell the
    // normal end from another ending.
    int r;
    while ((r = FormatTableLine(&state, line)) == 0) push();
    if (rc != nullptr) *rc = r;
    EndTabularOutput(&state);
    EXPECT_EQ(state.table, nullptr);
    return lines;
  }

  // Each pair is a heading and its declared width. The column count goes out with the table's
  // start, before any column, so it is taken from the list's size.
  void Columns(std::initializer_list<std::pair<const char*, int>> columns, int alignment = 0) {
    outBeginTable(stream_, static_cast<int>(columns.size()));
    for (const auto& c : columns) outTabColumnStr(stream_, c.second, alignment, c.first, static_cast<int>(std::strlen(c.first)));
  }
  void Strings(std::initializer_list<const char*> values) {
    // The column index starts again at 0 on each call, so one call writes one row and the values
    // must be in column order.
    int i = 0;
    for (const char* v : values) outTabString(stream_, i++, v, static_cast<int>(std::strlen(v)));
  }

  // googletest creates a fixture object per test, so each test compiles its own repository and
  // starts the service afresh.
  OutputService service_;
  OutputStream* stream_ = nullptr;
};

// Lines of a text filled by FormatText at `width`: as a cell of a table
// being formatted (words cut to the column), or with `freeText` as a message
// or a text outside a table. FormatText only asks whether a table is being
// formatted, so a cell's fill needs no real table behind the pointer.
std::vector<std::string> Fill(const std::string& text, int width, bool wordWrap = true, bool noHyphen = false,
                              bool freeText = false) {
  static char aTable;
  FormatState state;
  outInitFormatState(&state, nullptr);
  state.wordWrap = wordWrap ? 1 : 0;
  state.noHyphen = noHyphen ? 1 : 0;
  if (!freeText) state.table = reinterpret_cast<FmtTable*>(&aTable);
  // FormatText takes a pointer to writable characters and advances it, so it works on a copy. The
  // terminator added to the copy is not counted in the remaining length.
  std::vector<char> copy(text.begin(), text.end());
  copy.push_back('\0');
  char* position = copy.data();
  int remaining = static_cast<int>(text.size());
  std::vector<std::string> lines;
  char line[OUT_FMT_LINE_SIZE];
  // Bounds the loop in case FormatText consumes nothing; the test then fails on the comparison and
  // does not hang.
  for (int guard = 0; remaining > 0 && guard < 1000; ++guard) {
    FormatText(&state, line, width, &position, &remaining, 0);
    lines.push_back(line);
  }
  return lines;
}

using Lines = std::vector<std::string>;

std::string Sp(int n) { return std::string(n, ' '); }
std::string Dashes(int n) { return std::string(n, '-'); }

// ---------------------------------------------------------------------------
// Layout
// ---------------------------------------------------------------------------

TEST_F(FormatTest, GapIsTheWidestThatFitsElseTheTableIsAList) {
  // The columns take 10 + 20 + 10 = 40 and there are two gaps. Width 45 allows gaps of 2 (44,
  // while 3 would need 46), width 42 fits gaps of 1 exactly, and width 41 has no room for them,
  // which gives the list form. At 60 the gap stays at 5 although 6 would fit, so 5 is the upper
  // limit.
  struct Case {
    int lineWidth;
    Lines expected;
  } cases[] = {
      {45, {"A" + Sp(11) + "B" + Sp(21) + "C", Dashes(10) + Sp(2) + Dashes(20) + Sp(2) + Dashes(10),
            "a" + Sp(11) + "b" + Sp(21) + "c"}},
      {60, {"A" + Sp(14) + "B" + Sp(24) + "C", Dashes(10) + Sp(5) + Dashes(20) + Sp(5) + Dashes(10),
            "a" + Sp(14) + "b" + Sp(24) + "c"}},
      {42, {"A" + Sp(10) + "B" + Sp(20) + "C", Dashes(10) + Sp(1) + Dashes(20) + Sp(1) + Dashes(10),
            "a" + Sp(10) + "b" + Sp(20) + "c"}},
      {41, {"A: a", "B: b", "C: c", ""}},
  };
  // All cases share one stream. This works because Render reads each table to its end, leaving the
  // next case to start at a record boundary.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lineWidth);
    Columns({{"A", 10}, {"B", 20}, {"C", 10}});
    Strings({"a", "b", "c"});
    outEndTable(stream_);
    int rc = 0;
    EXPECT_EQ(Render(c.lineWidth, &rc), c.expected);
    EXPECT_EQ(rc, -1);
  }
}

TEST_F(FormatTest, ColumnIsWidenedToItsLongestHeadingWordAndTheHeadingWraps) {
  // "Storage" has seven letters against a declared 6, so the column grows to 7. Continuation lines
  // of a value begin with a blank, while those of a heading do not.
  Columns({{"Storage Pool Name", 6}, {"N", 3}});
  Strings({"BACKUPPOOL", "1"});
  outEndTable(stream_);
  // Seven columns and three with the widest gap; the value is hyphenated.
  EXPECT_EQ(Render(79), (Lines{"Storage" + Sp(5) + "N", "Pool", "Name", Dashes(7) + Sp(5) + Dashes(3),
                               "BACKUP-" + Sp(5) + "1", " POOL"}));
}

TEST_F(FormatTest, ListFormShowsHeadingColonValueAndAnEmptyLineAfterEachRow) {
  // Even with the narrowest gap the columns need 30 + 1 + 30 = 61, more than the 50 given to
  // Render, so the list form is chosen.
  Columns({{"Name", 30}, {"Pool", 30}});
  Strings({"NODE1", "POOL1"});
  Strings({"NODE2", "POOL2"});
  outEndTable(stream_);
  EXPECT_EQ(Render(50), (Lines{"Name: NODE1", "Pool: POOL1", "", "Name: NODE2", "Pool: POOL2", ""}));
}

TEST_F(FormatTest, ListFormAlignsHeadingsAndIndentsContinuations) {
  Columns({{"Id", 40}, {"Description", 40}});
  // "Description: " takes 13 of the 40 columns and leaves 27, exactly the length of "one two three
  // four five six". The rest is indented by those 13 plus the continuation blank, 14 in all. "Id"
  // gets 9 blanks to line its colon up with the longer heading.
  Strings({"7", "one two three four five six seven eight nine ten"});
  outEndTable(stream_);
  EXPECT_EQ(Render(40), (Lines{Sp(9) + "Id: 7", "Description: one two three four five six",
                               Sp(14) + "seven eight nine ten", ""}));
}

TEST_F(FormatTest, ListFormWithoutRoomForValuesReportsAndEnds) {
  // This heading alone is 24 characters, wider than the 20 columns of the screen, so nothing is
  // left for a value.
  Columns({{"A very long heading text", 40}, {"B", 40}});
  Strings({"x", "y"});
  outEndTable(stream_);
  int rc = 0;
  // The complaint is looked for on the process's standard output, so file descriptor 1 is captured
  // around the whole rendering. The rows still end with -1, as for a table that was read normally.
  std::string printed = outtest::CaptureStdout([&] { Render(20, &rc); });
  EXPECT_EQ(rc, -1);
  EXPECT_NE(printed.find("try setting a wider screen width"), std::string::npos) << printed;
}

TEST_F(FormatTest, HeadingsFollowTheirColumnsAlignment) {
  outBeginTable(stream_, 3);
  outTabColumnStr(stream_, 6, 0, "L", 1);
  // In a column definition 0 is left, 1 right and 2 centred. Centring "C" in 6 leaves 5 spare
  // blanks, 2 before and 3 after, so with the gap of 5 it stands 7 blanks behind "R". Blanks at
  // the end of a line are not kept.
  outTabColumnStr(stream_, 6, 1, "R", 1);
  outTabColumnStr(stream_, 6, 2, "C", 1);
  outTabString(stream_, 0, "ab", 2);
  outTabUint(stream_, 1, 42);
  outTabString(stream_, 2, "cd", 2);
  outEndTable(stream_);
  EXPECT_EQ(Render(79), (Lines{"L" + Sp(15) + "R" + Sp(7) + "C", Dashes(6) + Sp(5) + Dashes(6) + Sp(5) + Dashes(6),
                               "ab" + Sp(13) + "42" + Sp(7) + "cd"}));
}

TEST_F(FormatTest, HeadingFromAMessageOrHeadingUnavailable) {
  outBeginTable(stream_, 2);
  outTabColumn(stream_, 20, 0, 29004);
  outTabColumn(stream_, 20, 0, 29100);  // no such message
  outTabText(stream_, 0, 29002);
  // A number without a message leaves a cell blank, whereas a heading gets a fixed replacement
  // text.
  outTabText(stream_, 1, 29100);
  outEndTable(stream_);
  EXPECT_EQ(Render(79), (Lines{"Heading One" + Sp(14) + "HEADING UNAVAILABLE", Dashes(20) + Sp(5) + Dashes(20),
                               "Plain text without", " identifier."}));
}

// ---------------------------------------------------------------------------
// Cell values
// ---------------------------------------------------------------------------

struct CellCase {
  const char* name;
  // A plain function pointer, so the lambdas cannot capture anything. Each writes column 0 only;
  // the loop adds the value of column 1 after it.
  void (*write)(OutputStream*);
  int width;
  Lines expected;  // the cell's lines, the first without, the rest with their leading blank
};

TEST_F(FormatTest, EveryValueTypeIsFormattedIntoItsColumn) {
  // Numbers are cut at the width without a hyphen: 1,234,567 in five columns gives "1,234" and
  // then a blank with ",567". A date and time too wide for the column breaks at the blank between
  // them.
  const CellCase cases[] = {
      {"negative integer", [](OutputStream* s) { outTabInt(s, 0, -1234); }, 6, {"-1,234"}},
      {"unsigned", [](OutputStream* s) { outTabUint(s, 0, 4294967295u); }, 20, {"4,294,967,295"}},
      {"zero", [](OutputStream* s) { outTabUint(s, 0, 0); }, 5, {"0"}},
      {"number cut at the width", [](OutputStream* s) { outTabUint(s, 0, 1234567); }, 5, {"1,234", " ,567"}},
      {"float rounded", [](OutputStream* s) { outTabFloat(s, 0, 3.14159, 2); }, 10, {"3.14"}},
      {"negative float", [](OutputStream* s) { outTabFloat(s, 0, -1234.5, 1); }, 10, {"-1,234.5"}},
      {"float with thousands", [](OutputStream* s) { outTabFloat(s, 0, 1234.56, 1); }, 10, {"1,234.6"}},
      {"float past 32 bits", [](OutputStream* s) { outTabFloat(s, 0, 5e9, 0); }, 20, {"5,000,000,000"}},
      {"small fraction", [](OutputStream* s) { outTabFloat(s, 0, 0.05, 2); }, 10, {"0.05"}},
      {"date", [](OutputStream* s) { outTabDate(s, 0, 2004, 1, 27); }, 12, {"01/27/2004"}},
      {"time", [](OutputStream* s) { outTabTime(s, 0, 14, 1, 40); }, 12, {"14:01:40"}},
      {"date and time", [](OutputStream* s) { outTabDateTime(s, 0, 2004, 1, 27, 14, 1, 40); }, 20,
       {"01/27/2004 14:01:40"}},
      {"date and time wrapped", [](OutputStream* s) { outTabDateTime(s, 0, 2004, 1, 27, 14, 1, 40); }, 12,
       {"01/27/2004", " 14:01:40"}},
      {"aggregate", [](OutputStream* s) {
         // Values written between the begin and end calls share one cell, joined by single blanks,
         // so all of them name column 0.
         outTabBeginAggr(s);
         outTabString(s, 0, "A", 1);
         outTabString(s, 0, "BB", 2);
         outTabString(s, 0, "CCC", 3);
         outTabEndAggr(s);
       }, 20, {"A BB CCC"}},
      {"mixed aggregate wrapped", [](OutputStream* s) {
         // "first 12,345" is exactly 12 characters and fills the column, which pushes "last" to a
         // continuation line.
         outTabBeginAggr(s);
         outTabString(s, 0, "first", 5);
         outTabUint(s, 0, 12345);
         outTabString(s, 0, "last", 4);
         outTabEndAggr(s);
       }, 12, {"first 12,345", " last"}},
      {"skipped cell", [](OutputStream* s) { outTabSkip(s, 0); }, 8, {""}},
      {"tilde kept through escaping", [](OutputStream* s) { outTabString(s, 0, "a~b", 3); }, 8, {"a~b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    outBeginTable(stream_, 2);
    // The one-character second column serves as a marker: it shows that a cell of several lines
    // does not delay its neighbour to a later line.
    outTabColumnStr(stream_, c.width, 0, "V", 1);
    outTabColumnStr(stream_, 1, 0, "E", 1);
    c.write(stream_);
    outTabString(stream_, 1, "e", 1);
    outEndTable(stream_);
    Lines lines = Render(79);
    ASSERT_GE(lines.size(), 2u);
    Lines cells;
    for (size_t i = 2; i < lines.size(); ++i) {
      std::string cell = lines[i].substr(0, std::min(lines[i].size(), static_cast<size_t>(c.width)));
      while (!cell.empty() && cell.back() == ' ') cell.pop_back();
      cells.push_back(cell);
    }
    EXPECT_EQ(cells, c.expected);
    // The second column's value follows on the first row line.
    EXPECT_EQ(lines[2].back(), 'e');
  }
}

TEST_F(FormatTest, FloatTextWithMoreDecimalsIsRoundedHalfAwayFromZero) {
  // A peer may send a text with more decimals than the precision byte.
  Columns({{"V", 8}, {"W", 8}});
  for (const char* text : {"2.5", "-2.5"}) {
    unsigned char record[6 + 4];
    record[0] = OUT_TAB_FLOAT;
    SetTwo(record + 1, 0);
    // Asks for no decimals although the text has one. Rounding half to even would give 2 and -2;
    // the expected row has 3 and -3.
    record[3] = 0;
    int n = static_cast<int>(std::strlen(text));
    SetTwo(record + 4, static_cast<uint32_t>(n));
    std::memcpy(record + 6, text, n);
    outData(stream_, record, 6 + n);
  }
  outEndTable(stream_);
  EXPECT_EQ(Render(79), (Lines{"V" + Sp(12) + "W", Dashes(8) + Sp(5) + Dashes(8), "3" + Sp(12) + "-3"}));
}

TEST_F(FormatTest, LongStringWrapsAtBlanksOverContinuationLines) {
  Columns({{"Text", 10}, {"N", 2}});
  // A continuation line loses one column to its leading blank, which leaves 9 of 10, just enough
  // for the nine letters B.
  outTabString(stream_, 0, "AAAAAAA BBBBBBBBB CCCCCCC", 25);
  outTabUint(stream_, 1, 5);
  outEndTable(stream_);
  EXPECT_EQ(Render(79), (Lines{"Text" + Sp(11) + "N", Dashes(10) + Sp(5) + Dashes(2), "AAAAAAA" + Sp(8) + "5",
                               " BBBBBBBBB", " CCCCCCC"}));
}

TEST_F(FormatTest, StringCellIsCutAtTheCellLimitAfterEscaping) {
  // Escaped, the text is 3000 bytes, of which 1998 are kept. That is an even number, 999 complete
  // pairs, so the cut does not separate an escape from its character.
  std::string text(1500, '~');  // each becomes two bytes
  outBeginTable(stream_, 1);
  outTabColumnStr(stream_, 10, 0, "T", 1);
  outTabString(stream_, 0, text.data(), static_cast<int>(text.size()));
  outEndTable(stream_);
  // type 2 (5 bytes), column (6 bytes), value header (6 bytes) and 1998 data bytes, end (6 bytes)
  EXPECT_EQ(stream_->buffered, 5 + 6 + 6 + 1998 + 6);
}

TEST_F(FormatTest, CancelledStreamEndsTheTableWithItsCode) {
  Columns({{"A", 5}});
  Strings({"x"});
  unsigned char type = 0;
  // The steps of Render are repeated by hand, because the stream has to be cancelled between two
  // rows. The table is left without its end record.
  ASSERT_EQ(outGetNext(stream_, &type, 1), 0);
  FormatState state;
  outInitFormatState(&state, stream_);
  ASSERT_EQ(BeginTabularOutput(&state, 79, 0), 0);
  char line[OUT_FMT_LINE_SIZE];
  // The headings must be read out before the first row can be asked for.
  while (FormatTableHeadings(&state, line) == 0) {
  }
  EXPECT_EQ(FormatTableLine(&state, line), 0);
  ASSERT_EQ(outCancelStream(stream_), 0);
  EXPECT_EQ(FormatTableLine(&state, line), OUT_CANCELLED);
  EndTabularOutput(&state);
}

TEST_F(FormatTest, TitleIsShownBeforeTheHeadings) {
  // No writer queues a title; the reader shows one that a peer sends.
  unsigned char head[5 + 9];
  head[0] = OUT_REC_TABLE;
  SetTwo(head + 1, 1);
  SetTwo(head + 3, 9);
  std::memcpy(head + 5, "The title", 9);
  outData(stream_, head, sizeof(head));
  outTabColumnStr(stream_, 4, 0, "H", 1);
  Strings({"v"});
  outEndTable(stream_);
  EXPECT_EQ(Render(5), (Lines{"The", "title", "H", "----", "v"}));
}

// ---------------------------------------------------------------------------
// Line filling and alignment
// ---------------------------------------------------------------------------

TEST(FormatTextTest, FillsLinesByTheRulesOfWrapAndHyphen) {
  // These tests run without the fixture, so they set up the kernel parts themselves.
  outtest::InitKernel();
  // A word is moved to the next line only if at most ten characters follow the blank. In "ab
  // cdefghijklmnopq" at width 14 eleven would follow, so the line is filled with ten letters and a
  // hyphen. Both "~" and a newline break the line, while a backslash before "~" makes it an
  // ordinary character.
  struct Case {
    const char* name;
    std::string text;
    int width;
    bool wordWrap;
    bool noHyphen;
    // A line ended by a break in the text keeps its newline; one ended by wrapping has none. A
    // blank and a break right at the edge are both consumed, so no empty line appears.
    Lines expected;
  } cases[] = {
      {"cut at blanks", "AAAAAAA BBBBBBBBB CCCCCCC", 10, true, false, {"AAAAAAA", "BBBBBBBBB", "CCCCCCC"}},
      {"hyphen in a long word", "abcdefghijklmnopqrstuvwxyzABCD", 10, true, false,
       {"abcdefghi-", "jklmnopqr-", "stuvwxyzA-", "BCD"}},
      {"no hyphen", "abcdefghijklmnopqrstuvwxyzABCD", 10, true, true, {"abcdefghij", "klmnopqrst", "uvwxyzABCD"}},
      {"no word wrap", "AAAAAAA BBBBBBBBB", 10, false, false, {"AAAAAAA B-", "BBBBBBBB"}},
      {"blank at the edge is consumed", "ABCDE FGHIJ", 5, true, false, {"ABCDE", "FGHIJ"}},
      {"more than ten after the blank", "ab cdefghijklmnopq", 14, true, false, {"ab cdefghijkl-", "mnopq"}},
      {"line breaks", "one~two\nthree", 20, true, false, {"one\n", "two\n", "three"}},
      {"escaped newline character", "a\\~b", 10, true, false, {"a~b"}},
      {"blank and break at the edge", "ABCDE ~FG", 5, true, false, {"ABCDE", "FG"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Fill(c.text, c.width, c.wordWrap, c.noHyphen), c.expected);
  }
}

// Free text (messages, command output) is cut only at blanks: a path or a
// name is never split; one that fits a line begins the next, one wider than
// any line stands whole where it begins.
TEST(FormatTextTest, FreeTextNeverCutsAWord) {
  outtest::InitKernel();
  // The path has 55 characters. At width 60 "Volume " and the path need 62, so the path moves to
  // the next line, where it fits. At width 20 moving it would not help, so it stays behind
  // "Volume" and the line runs over the width.
  const std::string path = "/tmp/a-rather-long-temporary-folder/run/bk/98844349.dbb";
  struct Case {
    const char* name;
    std::string text;
    int width;
    bool wordWrap;
    Lines expected;
  } cases[] = {
      {"a path longer than the line", "Volume " + path + " is full.", 20, true, {"Volume " + path, "is full."}},
      {"a path at the start", path + " x", 10, true, {path, "x"}},
      {"a path alone", path, 30, true, {path}},
      {"a path that fits the next line", "Volume " + path + " x", 60, true, {"Volume", path + " x"}},
      {"more than ten after the blank", "ab cd efghijklmnopq", 14, true, {"ab cd", "efghijklmnopq"}},
      {"blanks still wrap", "AAAAAAA BBBBBBBBB CCCCCCC", 10, true, {"AAAAAAA", "BBBBBBBBB", "CCCCCCC"}},
      {"a break inside a long word", "abcdefghijklmnop~rest", 5, true, {"abcdefghijklmnop\n", "rest"}},
      {"no word wrap keeps the word too", "AAAAAAA BBBBBBBBB", 10, false, {"AAAAAAA", "BBBBBBBBB"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Hyphens are left enabled here, so their absence from the expected lines comes from the free
    // text rule and not from the flag.
    EXPECT_EQ(Fill(c.text, c.width, c.wordWrap, false, true), c.expected);
  }
}

TEST(FormatTextTest, CarriageReturnFlagWritesCrLf) {
  outtest::InitKernel();
  FormatState state;
  outInitFormatState(&state, nullptr);
  state.carriageReturn = 1;
  char text[] = "ab\ncd";
  char* position = text;
  int remaining = 5;
  char line[OUT_FMT_LINE_SIZE];
  FormatText(&state, line, 10, &position, &remaining, 0);
  EXPECT_STREQ(line, "ab\r\n");
  // The break counts as consumed together with "ab", which leaves 5 - 3 = 2. The added carriage
  // return exists only in the output line.
  EXPECT_EQ(remaining, 2);
}

TEST(FormatTextTest, WidthThatHoldsNothingDiscardsTheText) {
  outtest::InitKernel();
  FormatState state;
  outInitFormatState(&state, nullptr);
  char text[] = "some text";
  char* position = text;
  int remaining = 9;
  char line[OUT_FMT_LINE_SIZE];
  std::string printed = outtest::CaptureStdout([&] { FormatText(&state, line, 0, &position, &remaining, 0); });
  // The remaining length must drop to 0, or a caller that loops while text remains would never
  // finish.
  EXPECT_EQ(remaining, 0);
  EXPECT_STREQ(line, "");
  EXPECT_NE(printed.find("Error (0) formatting text 'some text', text will be discarded"), std::string::npos)
      << printed;
}

TEST(FormatTextTest, WideCharactersTakeTheirDisplayWidth) {
  outtest::InitKernel();
  const char* saved = std::setlocale(LC_CTYPE, nullptr);
  // A later setlocale call may overwrite the string it returned earlier, so the name is copied
  // before the locale is changed.
  std::string restore = saved != nullptr ? saved : "C";
  ASSERT_NE(nullptr, std::setlocale(LC_CTYPE, "C.UTF-8")) << "no UTF-8 locale (tools/deps.sh installs the locales)";
  // Two characters two columns wide each, a blank and a letter, in three columns.
  Lines lines = Fill("\xE6\x97\xA5\xE6\x9C\xAC x", 3, true, true);
  // Free text without word wrap ends a line beside a wide character, but a
  // word of single-byte characters after it stays whole (wider than any
  // line, where it begins).
  Lines free = Fill("\xE6\x97\xA5\xE6\x9C\xAC /a/b/c", 3, false, false, true);
  // The locale belongs to the whole process, so it is put back before the results are checked and
  // before other tests run.
  std::setlocale(LC_CTYPE, restore.c_str());
  EXPECT_EQ(lines, (Lines{"\xE6\x97\xA5", "\xE6\x9C\xAC", "x"}));
  EXPECT_EQ(free, (Lines{"\xE6\x97\xA5", "\xE6\x9C\xAC /a/b/c"}));
}

TEST(AlignTextTest, PadsToTheWidthByAlignment) {
  // AlignText counts from 1: left, right, centred, one higher than the codes in a column
  // definition. An odd spare blank goes to the right, as in "abc" at width 6 with one blank before
  // and two after. Text wider than the width is left unchanged.
  struct Case {
    const char* text;
    int width;
    int alignment;
    const char* expected;
  } cases[] = {
      {"ab", 6, 1, "ab    "}, {"ab", 6, 2, "    ab"}, {"ab", 6, 3, "  ab  "},
      {"abc", 6, 3, " abc  "}, {"toolong", 3, 1, "toolong"}, {"", 2, 1, "  "},
  };
  for (const auto& c : cases) {
    // The padding is done in place, so the buffer must have room for the full width and the
    // terminator, not just for the text.
    char buffer[64];
    std::strcpy(buffer, c.text);
    AlignText(buffer, c.width, c.alignment);
    EXPECT_STREQ(buffer, c.expected) << c.text << " " << c.width << " " << c.alignment;
  }
}

}  // namespace
