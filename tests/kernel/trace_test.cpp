// Tests of the trace facility: naming classes and aggregates, traces to
// standard output and to files (staging, wrap at the maximum size, format
// mode with its templates), the deferred start of a trace named in the option
// file, records in pieces from several threads, failed writes, QUERY and LIST
// output, memory shortage, the focus lists, and the program's own TRACE lines.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tr.h"
#include "kernel/tr_int.h"
#include "tests/kernel/out_test_support.h"
#include "tests/support/own_identity.h"
#include "tests/support/file_limit.h"
#include "tests/support/process.h"

namespace {

// The trace messages with the texts of the program's repository.
std::vector<outtest::TestMessage> TraceMessages() {
  std::vector<outtest::TestMessage> m = outtest::BaseMessages();
  // The tests look for the number padded to four digits with its severity letter, so {927, 'E',
  // ...} is found as BQX0927E. A changed number or letter here makes those searches fail, and a
  // text that loses its %s no longer carries the name or path that some tests look for.
  const std::vector<outtest::TestMessage> own = {
      {132, 'E', "%s(%d): Insufficient memory to allocate %s (%d bytes).", true},
      {9999, 'L', "%s(%d): %s", true},
      {920, 'I', "Trace started; trace output goes to standard output.", true},
      {921, 'I', "Trace started; trace output goes to the file %s.", true},
      {922, 'I', "Trace ended.", true},
      {923, 'E', "No trace is active.", true},
      {924, 'E', "A trace is already active to the file %s.", true},
      {925, 'E', "A trace is already active to standard output.", true},
      {927, 'E', "Unknown trace class or aggregate: %s.", true},
      {928, 'E', "Unable to open the trace file %s; the trace is not started.", true},
      {929, 'E', "Insufficient memory for the trace facility.", true},
      {930, 'I', "No trace is active.", true},
      {931, 'I', "A trace is active to standard output.", true},
      {932, 'I', "A trace is active to the file %s %s", true},
      {933, 'I', "Enabled trace classes:", true},
      {934, 'I', "Trace aggregates:", true},
      {935, 'I', "Trace classes:", true},
  };
  m.insert(m.end(), own.begin(), own.end());
  return m;
}

// A file that does not exist reads as the empty text, the same as an empty file. A test that must
// tell the two apart asks FileSize or dir_.exists.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The value -1 keeps a missing file apart from an empty one, whose size is 0.
long FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// The newline ends a line and does not start another: "a\nb\n" gives two lines and the empty text
// gives none. A last line without a newline still counts, which is why the line counts in the
// tests need no correction.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);) lines.push_back(line);
  return lines;
}

// Matches do not overlap, as the search goes on behind the match it found: "aa" occurs twice in
// "aaaa". The text to look for must not be empty, or the search would stay on one spot and the
// loop would not end.
int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The codes whose bytes are set in a vector.
std::set<int> SetCodes(const unsigned char* vector) {
  // The index of a byte is the class code, so the set can be compared directly with the codes a
  // test expects.
  std::set<int> codes;
  for (int i = 0; i < TR_VECTOR_SIZE; ++i)
    if (vector[i] != 0) codes.insert(i);
  return codes;
}

// Reads the vector of chosen classes, which is filled whether or not a trace runs. The bytes that
// the TRACE lines test are in the live vector, reached through TrGetTracePtr and TR_ENABLED.
std::set<int> Enabled() { return SetCodes(tr::Control()->enabledVector); }

// Each test gets a reset trace facility, an output service with the messages above, and two
// separate captures: Console() holds messages sent without a stream, TraceConsole() holds what the
// trace writes to standard output. Mixing them up makes a search for an absent text pass for the
// wrong reason.
class TraceTest : public ::testing::Test {
 protected:
  // Every step is an ASSERT or rests on the one before it: the control record must exist before it
  // is reset. When a step fails, googletest skips the test body but still runs TearDown, which
  // therefore has to cope with a half-finished set-up.
  void SetUp() override {
    service_ = std::make_unique<outtest::OutputService>(TraceMessages());
    ASSERT_TRUE(service_->ok()) << service_->compilerOutput();
    ASSERT_EQ(TrInitMem(), 0);
    ASSERT_NE(tr::Control(), nullptr);
    // The argument says whether the thread package counts as running. Most tests want true; the
    // tests of the deferred start reset again with false.
    tr::ResetForTest(true);
    consolePath_ = dir_.file("trace-console.txt");
    console_ = std::fopen(consolePath_.c_str(), "w+");
    ASSERT_NE(console_, nullptr);
    tr::SetConsoleForTest(console_);
  }
  void TearDown() override {
    tr::ResetForTest(true);
    // A test that stops at a failed ASSERT may leave the allocation failures switched on; -1
    // switches them off so that the next test can allocate.
    tr::SetAllocFailAfterForTest(-1);
    // The facility must let go of the console file before the file is closed, or a later trace
    // line would go to a closed FILE. The pointer is null when SetUp stopped before the fopen.
    tr::SetConsoleForTest(nullptr);
    if (console_ != nullptr) std::fclose(console_);
    // The streams belong to the output service, and service_ is destroyed after TearDown, so they
    // are closed while it still exists.
    for (OutputStream* s : streams_) outCloseStream(s);
  }

  // Messages and diagnostics on the program's console.
  std::string Console() { return service_->console(); }
  // What the trace wrote to standard output (and the focus prints).
  std::string TraceConsole() {
    // The trace writes through console_ while ReadFile opens the same path anew, so whatever is
    // still in the stdio buffer has to reach the file first. The result is all output since SetUp,
    // not just the newest.
    std::fflush(console_);
    return ReadFile(consolePath_);
  }
  // The fixture keeps the stream and closes it in TearDown; a test must not close it itself.
  OutputStream* Stream() {
    OutputStream* s = outtest::Open(0, 1);
    streams_.push_back(s);
    return s;
  }
  // Reading takes the records off the stream, so each call returns what was written since the one
  // before. Tests that use one stream for several steps depend on this, for example when they
  // count exactly two messages per name in a loop.
  static std::string Text(OutputStream* stream) {
    std::string text;
    for (const outtest::Record& r : outtest::Drain(stream)) text += r.text;
    return text;
  }
  std::string File(const std::string& name) const { return dir_.file(name); }

  // Declared first and so destroyed last: the directory outlives the output service and the other
  // members.
  zoztest::TempDir dir_;
  std::unique_ptr<outtest::OutputService> service_;
  std::string consolePath_;
  FILE* console_ = nullptr;
  std::vector<OutputStream*> streams_;
};

// A trace line: time with milliseconds, thread number, source file, line.
const std::regex kLineHeader(R"(^\d\d:\d\d:\d\d\.\d\d\d \[-?\d+\]\[[^\]]*\]\[\d+\]: )");

// ---------------------------------------------------------------------------
// Class tables and naming
// ---------------------------------------------------------------------------

TEST_F(TraceTest, TablesHoldEveryNameOnceAndEveryAggregateResolves) {
  // One set is shared by all four tables, so a class and an aggregate with the same name collide
  // here as well as two classes would. TrEnable takes either kind of name through one argument and
  // could not tell them apart.
  std::set<std::string> names;
  int rows = 0;
  for (const TrClassEntry* row = ClassTable; row->name != nullptr; ++row, ++rows) {
    EXPECT_TRUE(names.insert(row->name).second) << row->name;
    EXPECT_GE(row->code, 0) << row->name;
    // The code is an index into the vectors. The general table stays below TR_FIRST_PLATFORM_CLASS
    // and the host table runs from there up to TR_VECTOR_SIZE, so the two cannot claim the same
    // byte.
    EXPECT_LT(row->code, TR_FIRST_PLATFORM_CLASS) << row->name;
  }
  for (const TrClassEntry* row = HostClassTable; row->name != nullptr; ++row, ++rows) {
    EXPECT_TRUE(names.insert(row->name).second) << row->name;
    EXPECT_GE(row->code, TR_FIRST_PLATFORM_CLASS) << row->name;
    EXPECT_LT(row->code, TR_VECTOR_SIZE) << row->name;
  }
  // Rows of the two class tables, 209 together; aggregates are not counted. A class added to or
  // taken from a table changes one of these two numbers.
  EXPECT_EQ(rows, 171 + 38);
  for (const TrAggrEntry* table : {AggrTable, HostAggrTable}) {
    for (const TrAggrEntry* row = table; row->name != nullptr; ++row) {
      EXPECT_TRUE(names.insert(row->name).second) << "aggregate " << row->name << " shadows a name";
      // Without the reset the classes of the aggregates before it would still be set, and an
      // aggregate that enables nothing would go unnoticed.
      tr::ResetForTest(true);
      EXPECT_EQ(TrEnable(nullptr, row->name), TR_RC_OK) << row->name;
      EXPECT_FALSE(Enabled().empty()) << row->name;
    }
  }
  // With a null stream TrEnable reports to the message output, so an aggregate member that does
  // not resolve would show up in this text.
  EXPECT_EQ(Console().find("BQX0927E"), std::string::npos) << Console();
}

// Other components test these bytes by number: a class keeps its code.
TEST_F(TraceTest, ClassNamesSwitchTheBytesOfTheirCodes) {
  // ELM and NLS both stand for byte 392: a code may have more than one name, but each name here
  // switches exactly one byte.
  const struct {
    const char* name;
    int code;
  } cases[] = {
      {"INSTR", 0},       {"TXN", 10},      {"SESSION", 20},  {"EXTERNAL", 123}, {"UNICODE", 131},
      {"UNICODEDETAIL", 147}, {"ADDMSG", 167}, {"SESSIOND", 183}, {"6720POS", 104}, {"SHMEM", 328},
      {"THREAD", 329},    {"TCPDATA", 333}, {"PVRECARTBASE", 348}, {"MMSSHARE", 389}, {"NLS", 392},
      {"ELM", 392},       {"BKSET", 124},   {"GROUP", 125},
  };
  for (const auto& c : cases) {
    tr::ResetForTest(true);
    EXPECT_EQ(TrEnable(nullptr, c.name), TR_RC_OK) << c.name;
    EXPECT_EQ(Enabled(), std::set<int>{c.code}) << c.name;
  }
  // The constants used by TRACE lines must agree with the table rows reached by name, or enabling
  // THREAD would set one byte while the callers test another.
  EXPECT_EQ(TR_THREAD, 329);
  EXPECT_EQ(TR_SHMEM, 328);
  EXPECT_EQ(TR_UNICODE, 131);
  EXPECT_EQ(TR_OBJSET, TR_BKSET);
}

TEST_F(TraceTest, EnableAndDisableByAggregateClassAndStar) {
  // The aggregate covers seventeen codes, 348 to 365 without 362.
  const std::set<int> pvr = {349, 350, 351, 352, 348, 360, 353, 354, 356, 363, 357, 358, 359, 355, 361, 364, 365};
  ASSERT_EQ(TrEnable(nullptr, "PVR"), 0);
  EXPECT_EQ(Enabled(), pvr);
  // A part of an aggregate can be switched off alone: byte 360 goes and the other sixteen stay.
  // The aggregate itself is not remembered as enabled; what counts is the bytes.
  ASSERT_EQ(TrDisable(nullptr, "PVRGTS"), 0);
  std::set<int> withoutGts = pvr;
  withoutGts.erase(360);
  EXPECT_EQ(Enabled(), withoutGts);

  // Names are upper-cased; two names of one code switch one byte.
  ASSERT_EQ(TrEnable(nullptr, "objset"), 0);
  // OBJSET given in lower case sets byte 124, and BKSET below clears that same byte, which brings
  // the set back to withoutGts.
  EXPECT_EQ(Enabled().count(124), 1u);
  ASSERT_EQ(TrDisable(nullptr, "BKSET"), 0);
  EXPECT_EQ(Enabled(), withoutGts);

  // ENABLE of "*" or of no name changes nothing; DISABLE of either clears all.
  EXPECT_EQ(TrEnable(nullptr, "*"), 0);
  EXPECT_EQ(TrEnable(nullptr, nullptr), 0);
  EXPECT_EQ(Enabled(), withoutGts);
  EXPECT_EQ(TrDisable(nullptr, nullptr), 0);
  EXPECT_TRUE(Enabled().empty());
  ASSERT_EQ(TrEnable(nullptr, "TM"), 0);
  // TM stands for two classes, TXN (10) and LOCK (11).
  EXPECT_EQ(Enabled(), (std::set<int>{10, 11}));
  EXPECT_EQ(TrDisable(nullptr, "*"), 0);
  EXPECT_TRUE(Enabled().empty());
}

TEST_F(TraceTest, UnknownNamesGiveMessage927AndChangeNothing) {
  // Something is enabled beforehand so that a failing call which cleared or added bytes would be
  // seen; with an empty vector a wrong clear would not show.
  ASSERT_EQ(TrEnable(nullptr, "DB"), 0);
  const std::set<int> before = Enabled();
  OutputStream* stream = Stream();
  const std::string tooLong(100, 'A');
  // "DBA" is longer than the known DB and "PV" shorter than the known PVR, so look-up has to match
  // whole names, not beginnings. "pvrx" has to come back in the message in lower case, although
  // look-up itself upper-cases.
  const char* names[] = {"NOSUCH", "pvrx", "DBA", "PV", tooLong.c_str()};
  for (const char* name : names) {
    EXPECT_EQ(TrEnable(stream, name), TR_RC_UNKNOWN_CLASS) << name;
    EXPECT_EQ(TrDisable(stream, name), TR_RC_UNKNOWN_CLASS) << name;
    std::string text = Text(stream);
    // One message from TrEnable and one from TrDisable; those of the previous name were taken off
    // the stream already.
    EXPECT_EQ(Count(text, "BQX0927E"), 2) << text;
    EXPECT_NE(text.find(name), std::string::npos) << text;  // the name as given
    EXPECT_EQ(Enabled(), before) << name;
  }
  // Without a stream the message goes to the message output.
  EXPECT_EQ(TrEnable(nullptr, "NOSUCH"), TR_RC_UNKNOWN_CLASS);
  EXPECT_NE(Console().find("BQX0927E"), std::string::npos) << Console();
}

// Follows one choice through both vectors. TrEnable and TrDisable change the enabled vector in any
// case and the live one while a trace runs; TrBegin copies the choice into the live vector and
// TrEnd clears it. TRACE lines thus need a single byte test to learn both that their class is
// wanted and that a trace is active.
TEST_F(TraceTest, TheLiveVectorHoldsTheEnabledClassesOnlyWhileATraceRuns) {
  ASSERT_EQ(TrEnable(nullptr, "THREAD"), 0);
  EXPECT_FALSE(TR_ENABLED(TR_THREAD));
  ASSERT_EQ(TrBegin(nullptr, nullptr, 0, 0), 0);
  EXPECT_TRUE(TR_ENABLED(TR_THREAD));
  ASSERT_EQ(TrEnable(nullptr, "TXN"), 0);
  EXPECT_TRUE(TR_ENABLED(TR_TXN));
  ASSERT_EQ(TrDisable(nullptr, "THREAD"), 0);
  EXPECT_FALSE(TR_ENABLED(TR_THREAD));
  ASSERT_EQ(TrEnd(nullptr), 0);
  EXPECT_TRUE(SetCodes(TrGetTracePtr()).empty());
  // The choice outlives the trace: THREAD was disabled on the way, TXN remains and would be live
  // again at the next TrBegin.
  EXPECT_EQ(Enabled(), std::set<int>{TR_TXN});
}

// ---------------------------------------------------------------------------
// Traces to standard output and to a file
// ---------------------------------------------------------------------------

TEST_F(TraceTest, TraceToStandardOutput) {
  OutputStream* stream = Stream();
  // A null file name selects standard output; maximum size and format mode are 0 for a plain,
  // unlimited trace.
  ASSERT_EQ(TrBegin(stream, nullptr, 0, 0), 0);
  EXPECT_NE(Text(stream).find("BQX0920I"), std::string::npos);
  EXPECT_EQ(TrIsActive(), 1);
  TrPrintf("some/file.cpp", 42, "value %d of %s\n", 7, "seven");
  std::vector<std::string> lines = Lines(TraceConsole());
  // TrPrintf adds the header and nothing behind the text: the newline in the format is what ends
  // the line.
  ASSERT_EQ(lines.size(), 1u) << TraceConsole();
  EXPECT_TRUE(std::regex_search(lines[0], kLineHeader)) << lines[0];
  EXPECT_NE(lines[0].find("[some/file.cpp][42]: value 7 of seven"), std::string::npos) << lines[0];

  // The refusal has to come before any file is opened, so x.trc must not appear. The message
  // differs with the running trace: 925 for standard output, 924 with the path for a file.
  EXPECT_EQ(TrBegin(stream, File("x.trc").c_str(), 0, 0), TR_RC_ALREADY_ACTIVE);
  EXPECT_NE(Text(stream).find("BQX0925E"), std::string::npos);
  EXPECT_FALSE(dir_.exists("x.trc"));
  ASSERT_EQ(TrEnd(stream), 0);
  EXPECT_NE(Text(stream).find("BQX0922I"), std::string::npos);
  // A trace to standard output ends without an end-of-trace line.
  EXPECT_EQ(TraceConsole().find("ENDOFTRACE"), std::string::npos);
  // TrPrintf is called directly, without the byte test of TRACE, so it has to notice by itself
  // that no trace is running.
  TrPrintf("some/file.cpp", 43, "after the end\n");
  EXPECT_EQ(TraceConsole().find("after the end"), std::string::npos);
}

TEST_F(TraceTest, FileTraceStagesFiveBytesAndEndsWithTheEndOfTraceLine) {
  OutputStream* stream = Stream();
  const std::string path = File("t.trc");
  ASSERT_EQ(TrBegin(stream, path.c_str(), 0, 0), 0);
  std::string text = Text(stream);
  EXPECT_NE(text.find("BQX0921I"), std::string::npos) << text;
  EXPECT_NE(text.find(path), std::string::npos) << text;

  TrPrintf("a.cpp", 1, "first %s\n", "line");
  TrPrintf("a.cpp", 2, "second line with %d\n", 2);
  // Every full piece of five bytes is in the file at once; the rest waits.
  long staged = FileSize(path);
  // The flush writes the incomplete last piece. If the two lines come to 123 bytes, 120 are in the
  // file before the flush and 123 after it; when the total is a multiple of five, both sizes are
  // equal.
  ASSERT_EQ(TrFlush(stream), 0);
  long flushed = FileSize(path);
  EXPECT_EQ(staged, flushed - flushed % 5);
  std::vector<std::string> lines = Lines(ReadFile(path));
  // Just the two lines: the flush adds nothing of its own, and the end-of-trace line comes with
  // TrEnd.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_search(lines[0], kLineHeader)) << lines[0];
  EXPECT_NE(lines[0].find("[a.cpp][1]: first line"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("[a.cpp][2]: second line with 2"), std::string::npos) << lines[1];

  // A second BEGIN changes nothing.
  EXPECT_EQ(TrBegin(stream, File("other.trc").c_str(), 0, 0), TR_RC_ALREADY_ACTIVE);
  text = Text(stream);
  EXPECT_NE(text.find("BQX0924E"), std::string::npos) << text;
  EXPECT_NE(text.find(path), std::string::npos) << text;
  EXPECT_FALSE(dir_.exists("other.trc"));

  ASSERT_EQ(TrEnd(stream), 0);
  EXPECT_NE(Text(stream).find("BQX0922I"), std::string::npos);
  lines = Lines(ReadFile(path));
  // Two traced lines and the end-of-trace line, which carries the same header as any other line.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(std::regex_search(lines[2], kLineHeader)) << lines[2];
  EXPECT_NE(lines[2].find("]: ========================= ENDOFTRACE ======================="), std::string::npos)
      << lines[2];
  TrPrintf("a.cpp", 3, "not traced\n");
  EXPECT_EQ(Lines(ReadFile(path)).size(), 3u);

  // Without a maximum size a new trace appends to the file.
  ASSERT_EQ(TrBegin(stream, path.c_str(), 0, 0), 0);
  TrPrintf("a.cpp", 4, "appended\n");
  ASSERT_EQ(TrEnd(stream), 0);
  lines = Lines(ReadFile(path));
  // Three lines of the first trace, then the appended line at index 3 and a second end-of-trace
  // line at index 4.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines[3].find("appended"), std::string::npos);
}

TEST_F(TraceTest, EndAndFlushWithoutATraceGiveMessage923) {
  OutputStream* stream = Stream();
  EXPECT_EQ(TrEnd(stream), TR_RC_NOT_ACTIVE);
  EXPECT_EQ(TrFlush(stream), TR_RC_NOT_ACTIVE);
  EXPECT_EQ(Count(Text(stream), "BQX0923E"), 2);
  EXPECT_EQ(TrEnd(nullptr), TR_RC_NOT_ACTIVE);
  EXPECT_NE(Console().find("BQX0923E"), std::string::npos);
}

TEST_F(TraceTest, AFileThatCannotBeOpenedGivesMessage928AndNothingRuns) {
  ASSERT_EQ(mkdir(File("t.trc.template").c_str(), 0755), 0);  // the template cannot be a directory
  const struct {
    std::string name;      // given to BEGIN
    int formatMode;
    std::string failed;    // named by the message
  } cases[] = {
      {File("missing/t.trc"), 0, File("missing/t.trc")},
      {File("t.trc"), 1, File("t.trc.template")},
  };
  OutputStream* stream = Stream();
  for (const auto& c : cases) {
    // In the first case the directory is missing. In the second the data file could be opened but
    // its template could not, and the whole BEGIN fails with the template's name in the message:
    // format mode needs both files or does not start.
    EXPECT_EQ(TrBegin(stream, c.name.c_str(), 0, c.formatMode), TR_RC_FILE_ERROR) << c.name;
    std::string text = Text(stream);
    EXPECT_NE(text.find("BQX0928E"), std::string::npos) << text;
    EXPECT_NE(text.find(c.failed), std::string::npos) << text;
    EXPECT_EQ(TrIsActive(), 0);
    // The query itself succeeds and reports message 930, so nothing of the failed BEGIN counts as
    // a running trace.
    EXPECT_EQ(TrQuery(stream), 0);
    EXPECT_NE(Text(stream).find("BQX0930I"), std::string::npos);
  }
  // The next BEGIN starts a clean trace.
  ASSERT_EQ(TrBegin(stream, File("good.trc").c_str(), 0, 0), 0);
  TrPrintf("b.cpp", 5, "fine\n");
  ASSERT_EQ(TrEnd(stream), 0);
  EXPECT_NE(ReadFile(File("good.trc")).find("[b.cpp][5]: fine"), std::string::npos);
}

// With MAXSIZE the file starts empty and never grows much beyond the limit:
// the piece that would pass it is written at the start after a rewind. The
// same holds for the data file of format mode.
TEST_F(TraceTest, MaximumSizeWrapsTheFileToItsStart) {
  for (int formatMode : {0, 1}) {
    SCOPED_TRACE("format mode " + std::to_string(formatMode));
    const std::string path = File("wrap" + std::to_string(formatMode) + ".trc");
    {
      std::ofstream old(path, std::ios::binary);
      // The old file holds 3145728 bytes, three times the limit. If BEGIN kept it, both the size
      // check and the search for "xxxxx" further down would fail.
      old << std::string(3 * 1048576, 'x');  // an older, bigger trace
    }
    ASSERT_EQ(TrBegin(nullptr, path.c_str(), 1, formatMode), 0);
    // With a maximum size BEGIN empties the file at once, before the first line. Without one it
    // would append.
    EXPECT_EQ(FileSize(path), 0);
    const int total = 30000;  // about 2.7 MB of lines
    // The text alone is 44 bytes a line, 1320000 in all, and in format mode still 42 bytes,
    // 1260000 in all. Either passes 1048576 even before the headers are added, so the file must
    // wrap in both modes.
    for (int i = 0; i < total; ++i) TrPrintf("w.cpp", 9, "line %06d %s\n", i, "padding padding padding padding");
    ASSERT_EQ(TrFlush(nullptr), 0);
    const long size = FileSize(path);
    EXPECT_LE(size, 1048576 + 200);
    // The rewind does not cut the file: new lines overwrite the start while the older ones stay
    // behind them, so the size remains near the limit. A file emptied at the wrap would normally
    // be much shorter here.
    EXPECT_GT(size, 1048576 - 200);
    const std::string content = ReadFile(path);
    EXPECT_EQ(content.find("xxxxx"), std::string::npos);
    // The file starts with a line written after the wrap, and holds the last.
    std::vector<std::string> lines = Lines(content);
    ASSERT_FALSE(lines.empty());
    std::smatch m;
    const std::regex sequence(R"((?:line |\[)(\d{6}))");  // plain or format mode
    ASSERT_TRUE(std::regex_search(lines[0], m, sequence)) << lines[0];
    EXPECT_GT(std::stoi(m[1].str()), 0);
    EXPECT_TRUE(std::regex_search(lines[0], kLineHeader)) << lines[0];
    char last[32];
    // The last line is number 29999, written as 029999 to match the %06d of the traced format.
    std::snprintf(last, sizeof last, "%06d", total - 1);
    EXPECT_NE(content.find(last), std::string::npos);
    ASSERT_EQ(TrEnd(nullptr), 0);
    // The end-of-trace line is subject to the limit like any other and may not push the file past
    // it.
    EXPECT_LE(FileSize(path), 1048576 + 200);
    // The templates that the data lines refer to are never overwritten.
    if (formatMode) {
      // 30000 calls from one call site leave one template. If the template file wrapped too, the
      // data lines could not be turned back into text.
      EXPECT_EQ(Count(ReadFile(path + ".template"), "<TRACETEMPLATE>[w.cpp][9]"), 1);
    }
  }
}

// ---------------------------------------------------------------------------
// Format mode
// ---------------------------------------------------------------------------

TEST(TraceFormat, ConvertedFormatKeepsEachConversionBetweenBrackets) {
  // Literal text outside the brackets is dropped. A bracket opens at a conversion and closes at a
  // blank, a comma, a quote, the newline or a full stop right before it; other characters stay
  // inside, as in [%-10s|end]. Conversions with no such separator between them share a bracket, %%
  // counts as a conversion, and the result ends in a newline even when the format has none.
  const struct {
    const char* format;
    const char* converted;
  } cases[] = {
      {"value %d, %s\n", "[%d][%s]\n"},
      {"%d", "[%d]\n"},                      // ends right after a conversion
      {"count=%d.\n", "[%d]\n"},             // a full stop before the newline ends it
      {"at %s.%s here\n", "[%s.%s]\n"},      // a full stop inside does not
      {"rate %5.2f kb/s\n", "[%5.2f]\n"},
      {"name %-10s|end (x)\n", "[%-10s|end]\n"},
      {"%ld %lu %zu\n", "[%ld][%lu][%zu]\n"},
      {"'%s' \"%s\"\n", "[%s][%s]\n"},
      {"%.*s\n", "[%.*s]\n"},
      {"%d%s\n", "[%d%s]\n"},
      {"% d\n", "[% d]\n"},                  // a blank flag belongs to the conversion
      {"100%% done\n", "[%%]\n"},
      {"no conversion\n", "\n"},
      {"", "\n"},
  };
  for (const auto& c : cases) {
    char out[TR_LINE_BUFFER_SIZE];
    // The return value is the length without the terminating zero, as strlen gives it.
    int n = tr::ConvertFormat(c.format, out, sizeof out);
    EXPECT_STREQ(out, c.converted) << c.format;
    EXPECT_EQ(n, static_cast<int>(std::strlen(c.converted))) << c.format;
  }
  // A converted format never ends inside a conversion when it is cut.
  std::string many;
  for (int i = 0; i < 3000; ++i) many += "%d ";
  char small[64];
  tr::ConvertFormat(many.c_str(), small, sizeof small);
  std::string result = small;
  EXPECT_EQ(result.back(), '\n');
  // Two of the 64 bytes are kept for the newline and the terminating zero. The other 62 hold
  // fifteen groups of four bytes, and the two bytes left over stay unused rather than take half a
  // group.
  EXPECT_EQ(Count(result, "[%d]"), (static_cast<int>(sizeof small) - 2) / 4);
}

TEST_F(TraceTest, FormatModeWritesOneTemplatePerCallSiteAndDataLines) {
  const std::string path = File("fmt.trc");
  ASSERT_EQ(TrEnable(nullptr, "TXN"), 0);
  ASSERT_EQ(TrBegin(nullptr, path.c_str(), 0, 1), 0);
  int firstLine = 0;
  for (int i = 0; i < 2; ++i) {
    // The number must be that of the TRACE call directly below, because the template is searched
    // by it. Nothing, not even a comment line, may come between the two statements; the same goes
    // for secondLine.
    firstLine = __LINE__ + 1;
    TRACE(TR_TXN, "value %d, %s\n", i, "abc");
  }
  const int secondLine = __LINE__ + 1;
  TRACE(TR_TXN, "ends with a blank ");
  ASSERT_EQ(TrEnd(nullptr), 0);

  const std::string templates = ReadFile(path + ".template");
  // The first call site runs twice in the loop yet has one template; the second site and the
  // end-of-trace line have one each.
  EXPECT_EQ(Count(templates, "<TRACETEMPLATE>"), 3) << templates;  // two call sites and the end line
  // A template keeps the caller's format as written, with literal text and without brackets,
  // behind the prefix that TRACE puts in front.
  const std::string first = std::string("<TRACETEMPLATE>[") + __FILE__ + "][" + std::to_string(firstLine) +
                            "]%s <%s> %s (%s):value %d, %s\n";
  EXPECT_EQ(Count(templates, first), 1) << templates;
  // This format has no newline, but its template ends with one, so that the next template starts
  // on a line of its own.
  const std::string second = std::string("<TRACETEMPLATE>[") + __FILE__ + "][" + std::to_string(secondLine) +
                             "]%s <%s> %s (%s):ends with a blank \n";
  EXPECT_EQ(Count(templates, second), 1) << templates;
  EXPECT_NE(templates.find("ENDOFTRACE ======================="), std::string::npos);

  std::vector<std::string> lines = Lines(ReadFile(path));
  // Two passes of the loop, the call without conversions and the end of trace.
  ASSERT_EQ(lines.size(), 4u) << ReadFile(path);
  for (const std::string& line : lines) EXPECT_TRUE(std::regex_search(line, kLineHeader)) << line;
  const std::string site = std::string("[") + __FILE__ + "][" + std::to_string(firstLine) + "]: ";
  // The data line shows the values of the caller's own conversions straight after the header; the
  // four %s of the TRACE prefix leave no values here. For i = 0 that is [0][abc].
  EXPECT_NE(lines[0].find(site + "[0][abc]"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(site + "[1][abc]"), std::string::npos) << lines[1];
  // No conversion: the data line is the header alone.
  EXPECT_EQ(lines[2].substr(lines[2].size() - 3), "]: ") << lines[2];
}

// ---------------------------------------------------------------------------
// The deferred start of a trace named before the thread package runs
// ---------------------------------------------------------------------------

TEST_F(TraceTest, ABeginWithAFileBeforeTheThreadsRunStartsInTrInitThrd) {
  // Puts the facility in the state before the thread package runs, in which a BEGIN with a file
  // name is recorded and not carried out.
  tr::ResetForTest(false);
  const std::string path = File("early.trc");
  ASSERT_EQ(TrEnable(nullptr, "THREAD"), 0);
  ASSERT_EQ(TrBegin(nullptr, path.c_str(), 1, 1), 0);
  EXPECT_EQ(Console().find("BQX092"), std::string::npos) << Console();  // no message yet
  EXPECT_FALSE(dir_.exists("early.trc"));
  // The class byte is already live although no trace is active. The TRACE line below therefore
  // passes its byte test, and its text is dropped further in; it is not kept for the later start.
  EXPECT_TRUE(TR_ENABLED(TR_THREAD));
  EXPECT_EQ(TrIsActive(), 0);
  TRACE(TR_THREAD, "before the threads %d\n", 1);
  // Carries out the recorded BEGIN with its file, maximum size and format mode, and now issues the
  // message that was held back.
  ASSERT_EQ(TrInitThrd(), 0);
  EXPECT_NE(Console().find("BQX0921I"), std::string::npos) << Console();
  EXPECT_EQ(TrIsActive(), 1);
  EXPECT_TRUE(dir_.exists("early.trc.template"));
  TRACE(TR_THREAD, "after the threads %d\n", 2);
  OutputStream* stream = Stream();
  ASSERT_EQ(TrQuery(stream), 0);
  const std::string query = Text(stream);
  EXPECT_NE(query.find("BQX0932I"), std::string::npos) << query;
  EXPECT_NE(query.find("maxSize=1"), std::string::npos) << query;
  EXPECT_NE(query.find("  THREAD"), std::string::npos) << query;
  ASSERT_EQ(TrEnd(nullptr), 0);
  // Only the line after TrInitThrd, in format mode.
  const std::string data = ReadFile(path);
  EXPECT_EQ(Lines(data).size(), 2u) << data;  // the line and the end of trace
  // In format mode "after the threads %d" is reduced to its value, so the data line reads [2]
  // behind the header.
  EXPECT_NE(data.find("]: [2]\n"), std::string::npos) << data;
  EXPECT_EQ(ReadFile(path + ".template").find("before the threads"), std::string::npos);
  // The recorded BEGIN is used up by its first start, so calling this again does not bring the
  // ended trace back.
  EXPECT_EQ(TrInitThrd(), 0);  // nothing is recorded any more
  EXPECT_EQ(TrIsActive(), 0);
}

TEST_F(TraceTest, ABeginWithoutAFileBeforeTheThreadsRunStartsAtOnce) {
  tr::ResetForTest(false);
  // Without a file name nothing is deferred: the trace and its message 920 come at once, even
  // before the threads run.
  ASSERT_EQ(TrBegin(nullptr, nullptr, 0, 0), 0);
  EXPECT_EQ(TrIsActive(), 1);
  EXPECT_NE(Console().find("BQX0920I"), std::string::npos);
  TrPrintf("c.cpp", 1, "early line\n");
  EXPECT_NE(TraceConsole().find("early line"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Records in pieces
// ---------------------------------------------------------------------------

TEST_F(TraceTest, PrintStrShowsBytesByType) {
  // 36 bytes are four more than a full line of hexadecimal groups, so the case shows the break as
  // well: eight groups of four bytes, a newline, then the last group.
  std::vector<unsigned char> sequence(36);
  for (int i = 0; i < 36; ++i) sequence[i] = static_cast<unsigned char>(i);
  // Bytes that cannot be shown as characters become full stops, as 0x7F and 0xE9 do. A secret
  // leaves just its length, and the unknown type 99 prints nothing without disturbing the record
  // around it.
  const struct {
    int type;
    std::vector<unsigned char> bytes;
    std::string shown;
  } cases[] = {
      {TR_STR_EBCDIC, {0xC1, 0xC2, 0x40, 0xF1, 0x00}, "AB 1."},
      {TR_STR_SIGNED, {'a', 'b', 0x01, 0x7F, 0xE9}, "ab..."},
      {TR_STR_UNSIGNED, {0xE9, 'z'}, ".z"},
      {TR_STR_HEX, {0x0A, 0xFF, 0x00}, "0AFF00"},
      {TR_STR_HEXGROUPS, sequence,
       "00010203 04050607 08090A0B 0C0D0E0F 10111213 14151617 18191A1B 1C1D1E1F\n 20212223"},
      {TR_STR_SECRET, {'h', 'u', 'n', 't', 'e', 'r', '2', '2'}, "<secret of 8 bytes>"},
      {99, {'a', 'b', 'c'}, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = File("str" + std::to_string(n++) + ".trc");
    ASSERT_EQ(TrBegin(nullptr, path.c_str(), 0, 0), 0);
    TrStart("p.cpp", 7);
    TrPrintStr(c.bytes.data(), static_cast<int>(c.bytes.size()), c.type);
    // The bar marks where the shown bytes end, so that surplus or missing characters at the end
    // are noticed, also in the case that shows nothing.
    TrAppend("|\n");
    TrStop();
    ASSERT_EQ(TrEnd(nullptr), 0);
    const std::string content = ReadFile(path);
    // A record in pieces has a header of its own form, <thread>file(line), unlike the bracketed
    // header of a TrPrintf line.
    EXPECT_NE(content.find(" <" + std::to_string(pkGetThreadId()) + ">p.cpp(7): " + c.shown + "|\n"),
              std::string::npos)
        << "type " << c.type << ": " << content;
  }
  // The file number is the position in the table: the secret is the sixth case, hence str5. A case
  // inserted before it moves the number.
  EXPECT_EQ(ReadFile(File("str5.trc")).find("hunter"), std::string::npos);
}

TEST_F(TraceTest, LongPrintStrAndHexDumpArriveWhole) {
  const std::string path = File("dump.trc");
  ASSERT_EQ(TrBegin(nullptr, path.c_str(), 0, 0), 0);
  // The closing "<" right behind 3000 equal characters shows that nothing was cut off or put in
  // between.
  const std::string big(3000, 'q');
  TrStart("d.cpp", 1);
  TrPrintStr(big.data(), static_cast<int>(big.size()), TR_STR_SIGNED);
  TrAppend("<\n");
  TrStop();
  unsigned char bytes[40];
  for (int i = 0; i < 40; ++i) bytes[i] = static_cast<unsigned char>(i);
  // The dump writes a complete record by itself, without TrStart and TrStop, and uses lower-case
  // digits where TrPrintStr uses upper-case ones.
  TrDumpHex("d.cpp", 2, bytes, sizeof bytes);
  ASSERT_EQ(TrEnd(nullptr), 0);
  const std::string content = ReadFile(path);
  EXPECT_NE(content.find("d.cpp(1): " + big + "<\n"), std::string::npos);
  char address[64];
  std::snprintf(address, sizeof address, "%p", static_cast<void*>(bytes));
  // The 40 bytes make one full line of 32 and a second line with the remaining two groups of four.
  // The heading carries the buffer's address, so it is formatted from the same array.
  const std::string dump = std::string("d.cpp(2): tracing 40 bytes from buffer(") + address + ")\n" +
                           " 00010203 04050607 08090a0b 0c0d0e0f 10111213 14151617 18191a1b 1c1d1e1f\n" +
                           " 20212223 24252627\n";
  EXPECT_NE(content.find(dump), std::string::npos) << content;
}

// Records of one thread and lines of another never mix, even while both
// trace at once.
TEST_F(TraceTest, RecordsFromConcurrentThreadsStayWhole) {
  const std::string path = File("mix.trc");
  ASSERT_EQ(TrBegin(nullptr, path.c_str(), 0, 0), 0);
  const int rounds = 300;
  {
    outtest::Thread pieces([&] {
      for (int i = 0; i < rounds; ++i) {
        TrStart("r.cpp", 1);
        TrAppend("rec %d ", i);
        TrPrintStr("abc", 3, TR_STR_SIGNED);
        TrAppend(" end\n");
        TrStop();
      }
    });
    outtest::Thread lines([&] {
      for (int i = 0; i < rounds; ++i) TrPrintf("l.cpp", 2, "line %d whole\n", i);
    });
  }
  // Both thread objects have gone out of scope by now; the counts below need each line of both
  // threads to be written before the trace ends.
  ASSERT_EQ(TrEnd(nullptr), 0);
  const std::regex record(R"(^\d\d:\d\d:\d\d\.\d\d\d <\d+>r\.cpp\(1\): rec \d+ abc end$)");
  const std::regex line(R"(^\d\d:\d\d:\d\d\.\d\d\d \[\d+\]\[l\.cpp\]\[2\]: line \d+ whole$)");
  int records = 0, plain = 0;
  std::vector<std::string> all = Lines(ReadFile(path));
  // 300 records, 300 lines and the end-of-trace line make 601. The loop below leaves out the last
  // one, which fits neither pattern.
  ASSERT_EQ(all.size(), static_cast<size_t>(2 * rounds + 1));
  // The patterns must match the whole line, so a piece of another thread's output at any place in
  // a record is reported as mixed.
  for (size_t i = 0; i + 1 < all.size(); ++i) {
    if (std::regex_match(all[i], record)) ++records;
    else if (std::regex_match(all[i], line)) ++plain;
    else ADD_FAILURE() << "mixed line: " << all[i];
  }
  EXPECT_EQ(records, rounds);
  EXPECT_EQ(plain, rounds);
}

// A line of the thread that holds a record open would wait for itself.
TEST_F(TraceTest, ALineInsideTheThreadsOwnRecordIsDropped) {
  const std::string path = File("own.trc");
  ASSERT_EQ(TrBegin(nullptr, path.c_str(), 0, 0), 0);
  TrStart("o.cpp", 1);
  TrAppend("record ");
  TrPrintf("o.cpp", 2, "inner line\n");
  TrStart("o.cpp", 3);  // a nested start joins the open record
  TrAppend("done\n");
  TrStop();
  TrPrintf("o.cpp", 4, "after\n");
  ASSERT_EQ(TrEnd(nullptr), 0);
  const std::string content = ReadFile(path);
  EXPECT_EQ(content.find("inner line"), std::string::npos);
  EXPECT_NE(content.find("o.cpp(1): record done\n"), std::string::npos) << content;
  EXPECT_NE(content.find("[o.cpp][4]: after"), std::string::npos);
  // Pieces without a TrStart are not written.
  ASSERT_EQ(TrBegin(nullptr, path.c_str(), 0, 0), 0);
  // With no record open, the pieces and the closing TrStop have to be ignored without waiting or
  // writing anything.
  TrAppend("stray\n");
  TrPrintStr("xyz", 3, TR_STR_SIGNED);
  TrStop();
  ASSERT_EQ(TrEnd(nullptr), 0);
  EXPECT_EQ(ReadFile(path).find("stray"), std::string::npos);
}

TEST_F(TraceTest, FormatModeMarksThePiecesOfARecord) {
  const std::string path = File("pieces.trc");
  ASSERT_EQ(TrBegin(nullptr, path.c_str(), 0, 1), 0);
  TrStart("f.cpp", 8);
  TrAppend("n=%d ", 5);
  TrPrintStr("\x01\x02", 2, TR_STR_HEX);
  TrStop();
  ASSERT_EQ(TrEnd(nullptr), 0);
  const std::string content = ReadFile(path);
  // Each call leaves its own marker in front of its piece. The pieces hold no newline here, so the
  // one at the end comes from TrStop, and the format of TrAppend is written out as n=5, not
  // reduced to bracketed values.
  const std::regex shape(R"(<trstar>\d\d:\d\d:\d\d\.\d\d\d <-?\d+>f\.cpp\(8\): <trapnd>n=5 <trpstr>0102<trstop>\n)");
  EXPECT_TRUE(std::regex_search(content, shape)) << content;
}

// ---------------------------------------------------------------------------
// Failures
// ---------------------------------------------------------------------------

TEST_F(TraceTest, AFailedWriteStopsTheTraceAndEndThenBeginStartsClean) {
  ASSERT_EQ(TrEnable(nullptr, "TXN"), 0);
  const std::string full = File("full.trc");
  {
    // Within this block writes to the trace file fail. BEGIN still succeeds, since opening the
    // file writes nothing to it; the first TRACE line meets the error.
    zoztest::FileSizeLimit limit({full});
    ASSERT_TRUE(limit.ok());
    ASSERT_EQ(TrBegin(nullptr, full.c_str(), 0, 0), 0);
    TRACE(TR_TXN, "this cannot be written\n");
  }
  // Where the console wraps depends on the length of the diagnostic's file name.
  EXPECT_TRUE(zoztest::ConsoleHas(Console(), "Error flushing trace data-tracing has been turned off.")) << Console();
  EXPECT_EQ(TrIsActive(), 0);
  EXPECT_FALSE(TR_ENABLED(TR_TXN));  // callers stop tracing at their byte test
  TRACE(TR_TXN, "nor this\n");
  OutputStream* stream = Stream();
  EXPECT_EQ(TrFlush(stream), TR_RC_NOT_ACTIVE);
  EXPECT_EQ(TrQuery(stream), 0);
  EXPECT_NE(Text(stream).find("BQX0930I"), std::string::npos);
  // A trace stopped by a failed write counts as ended already, so END finds none and says so.
  EXPECT_EQ(TrEnd(stream), TR_RC_NOT_ACTIVE);
  EXPECT_NE(Text(stream).find("BQX0923E"), std::string::npos);

  const std::string path = File("after.trc");
  ASSERT_EQ(TrBegin(stream, path.c_str(), 0, 0), 0);
  std::string text = Text(stream);
  EXPECT_NE(text.find("BQX0921I"), std::string::npos);
  EXPECT_NE(text.find(path), std::string::npos);
  // The failure cleared the live bytes but not the choice of classes: TXN is traced again without
  // a new ENABLE.
  EXPECT_TRUE(TR_ENABLED(TR_TXN));
  TRACE(TR_TXN, "written again\n");
  ASSERT_EQ(TrEnd(nullptr), 0);
  std::vector<std::string> lines = Lines(ReadFile(path));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("written again"), std::string::npos);

  // A BEGIN right after a failure, without END, starts clean too.
  {
    // Format mode writes to two files, and both are put under the limit.
    zoztest::FileSizeLimit limit({full, full + ".template"});
    ASSERT_TRUE(limit.ok());
    ASSERT_EQ(TrBegin(nullptr, full.c_str(), 0, 1), 0);
    TRACE(TR_TXN, "fails again\n");
  }
  EXPECT_EQ(TrIsActive(), 0);
  // No TrEnd stands between the failure and this BEGIN, so BEGIN must not take the stopped trace
  // for one still active.
  ASSERT_EQ(TrBegin(nullptr, path.c_str(), 0, 0), 0);
  EXPECT_EQ(TrIsActive(), 1);
  ASSERT_EQ(TrEnd(nullptr), 0);
}

TEST_F(TraceTest, ATraceFileIsARegularFileOfTheServerOnly) {
  const std::string dir = File("adir");
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  const std::string target = File("target");
  const std::string link = File("link.trc");
  // The link points to a file that does not exist. An open that followed it would create the
  // target, which the lstat below would find.
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  // A directory, a symbolic link and a device: none is a regular file, and each has to be refused
  // without a trace being started.
  for (const std::string& refused : {dir, link, std::string("/dev/null")}) {
    SCOPED_TRACE(refused);
    EXPECT_EQ(TrBegin(nullptr, refused.c_str(), 0, 0), 15);
    EXPECT_EQ(TrIsActive(), 0);
  }
  struct stat st;
  EXPECT_NE(lstat(target.c_str(), &st), 0);  // nothing created through the link
  const std::string path = File("new.trc");
  ASSERT_EQ(TrBegin(nullptr, path.c_str(), 0, 0), 0);
  ASSERT_EQ(TrEnd(nullptr), 0);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask takes off the file type bits and leaves the permissions: read and write for the
  // owner, nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TraceTest, ShortMemoryWhileStartingGivesMessage132AndNothingRuns) {
  // The table fixes the order of the allocations in BEGIN: with two allowed to succeed, the third,
  // myfmtStr, fails. The template table is asked for in format mode. Another allocation placed
  // before one of these shifts the numbers behind it.
  const struct {
    int succeed;         // allocations that succeed first
    int formatMode;
    const char* object;  // named by message 132
  } cases[] = {
      {0, 0, "dataBuf"},
      {1, 0, "mydataBuf"},
      {2, 0, "myfmtStr"},
      {3, 1, "templateTable"},
  };
  OutputStream* stream = Stream();
  for (const auto& c : cases) {
    tr::SetAllocFailAfterForTest(c.succeed);
    EXPECT_EQ(TrBegin(stream, File("m.trc").c_str(), 0, c.formatMode), TR_RC_NO_MEMORY) << c.object;
    // Switched off before the output is read and checked, so that the failure stays limited to the
    // call under test.
    tr::SetAllocFailAfterForTest(-1);
    std::string text = Text(stream);
    EXPECT_NE(text.find("BQX0132E"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("allocate ") + c.object), std::string::npos) << text;
    EXPECT_EQ(TrIsActive(), 0);
    // The memory is obtained before the file is opened, so a BEGIN that fails here leaves no empty
    // file behind.
    EXPECT_FALSE(dir_.exists("m.trc"));
  }
  // The copy of a name recorded before the threads run.
  tr::ResetForTest(false);
  tr::SetAllocFailAfterForTest(0);
  EXPECT_EQ(TrBegin(stream, File("m.trc").c_str(), 0, 0), TR_RC_NO_MEMORY);
  tr::SetAllocFailAfterForTest(-1);
  // At this point the facility reports with its own message 929, where a BEGIN with the threads
  // running names the object through message 132.
  EXPECT_NE(Text(stream).find("BQX0929E"), std::string::npos);
  EXPECT_EQ(TrInitThrd(), 0);
  EXPECT_EQ(TrIsActive(), 0);
}

// Without memory for the control record the program goes on and no class is
// ever traced.
TEST_F(TraceTest, NoControlRecordMeansNothingIsEverTraced) {
  // The control record of SetUp has to go first, so that TrInitMem has to allocate a new one and
  // can fail.
  tr::TermForTest();
  tr::SetAllocFailAfterForTest(0);
  EXPECT_EQ(TrInitMem(), TR_RC_NO_MEMORY);
  tr::SetAllocFailAfterForTest(-1);
  EXPECT_NE(Console().find("BQX0929E"), std::string::npos);
  // Trace is not null even now: it points to a vector of zero bytes, so callers can test their
  // byte without asking first whether the facility was set up.
  ASSERT_NE(Trace, nullptr);
  EXPECT_TRUE(SetCodes(Trace).empty());
  EXPECT_EQ(TrBegin(nullptr, nullptr, 0, 0), TR_RC_NO_MEMORY);
  EXPECT_EQ(TrIsActive(), 0);
  EXPECT_EQ(TrEnable(nullptr, "THREAD"), TR_RC_NO_MEMORY);
  EXPECT_TRUE(SetCodes(Trace).empty());
  // Both calls have to return quietly without a control record, since they can be reached without
  // the byte test.
  TrPrintf("n.cpp", 1, "nothing\n");
  TrDumpHex("n.cpp", 2, "ab", 2);
  EXPECT_EQ(TrEnd(nullptr), TR_RC_NOT_ACTIVE);
  // Set up again for the tests that follow.
  ASSERT_EQ(TrInitMem(), 0);
  ASSERT_NE(tr::Control(), nullptr);
  // The pointer moves from the substitute vector back to the live vector of the new record;
  // otherwise the tests after this one would not see any class switched on.
  EXPECT_EQ(Trace, tr::Control()->liveVector);
  EXPECT_EQ(pkGetAnchor(ANCHOR_TRACE), tr::Control());
}

// ---------------------------------------------------------------------------
// QUERY and LIST
// ---------------------------------------------------------------------------

TEST_F(TraceTest, QueryShowsTheEnabledClassesAndTheState) {
  // With nothing enabled and nothing running the query still shows its heading, the word None in
  // place of the list, and the state.
  OutputStream* stream = Stream();
  ASSERT_EQ(TrQuery(stream), 0);
  std::string text = Text(stream);
  EXPECT_NE(text.find("BQX0933I"), std::string::npos) << text;
  EXPECT_NE(text.find("** None **"), std::string::npos) << text;
  EXPECT_NE(text.find("BQX0930I"), std::string::npos) << text;

  // In code order; a shared code shows its first name.
  ASSERT_EQ(TrEnable(nullptr, "THREAD"), 0);
  ASSERT_EQ(TrEnable(nullptr, "BKSET"), 0);
  ASSERT_EQ(TrEnable(nullptr, "TM"), 0);
  ASSERT_EQ(TrBegin(nullptr, File("q.trc").c_str(), 3, 0), 0);
  ASSERT_EQ(TrQuery(stream), 0);
  text = Text(stream);
  // Enabled in the order THREAD, BKSET, TM but shown by code: 10, 11, 124, 329. BKSET appears as
  // OBJSET, the first name of byte 124.
  EXPECT_NE(text.find("  TXN, LOCK, OBJSET, THREAD"), std::string::npos) << text;
  EXPECT_EQ(text.find("None"), std::string::npos) << text;
  EXPECT_NE(text.find("BQX0932I"), std::string::npos) << text;
  EXPECT_NE(text.find(File("q.trc") + " maxSize=3"), std::string::npos) << text;
  ASSERT_EQ(TrEnd(nullptr), 0);

  ASSERT_EQ(TrBegin(nullptr, nullptr, 0, 0), 0);
  ASSERT_EQ(TrQuery(stream), 0);
  EXPECT_NE(Text(stream).find("BQX0931I"), std::string::npos);
  // Without a stream only the state goes to the message output.
  ASSERT_EQ(TrQuery(nullptr), 0);
  EXPECT_NE(Console().find("BQX0931I"), std::string::npos);
  // The list of classes needs a stream, so its heading must not have reached the message output.
  EXPECT_EQ(Console().find("BQX0933I"), std::string::npos);

  // Every class enabled: the list is longer than one text of the service.
  ASSERT_EQ(TrEnable(nullptr, "MMS"), 0);
  // Only the general table is enabled here. Of the host classes THREAD is still on from above and
  // the MMS group was just added, which is why the list goes from SESSIOND directly to THREAD and
  // MMSBASE.
  for (const TrClassEntry* row = ClassTable; row->name != nullptr; ++row) TrEnable(nullptr, row->name);
  ASSERT_EQ(TrQuery(stream), 0);
  text = Text(stream);
  EXPECT_NE(text.find("INSTR, BTREE"), std::string::npos);
  // Names are looked for with their neighbours, so a name lost or a separator broken where the
  // long list is split would show if it falls at this place.
  EXPECT_NE(text.find("SESSIOND, THREAD, MMSBASE"), std::string::npos) << text;
  EXPECT_NE(text.find("MMSSHARE"), std::string::npos);
}

TEST_F(TraceTest, ListNamesEveryAggregateAndClass) {
  OutputStream* stream = Stream();
  ASSERT_EQ(TrList(stream), 0);
  const std::string text = Text(stream);
  // The two headings serve as starting points for the searches below, so that a class name is not
  // taken from the aggregates in front of it.
  const size_t aggregates = text.find("BQX0934I");
  const size_t classes = text.find("BQX0935I");
  ASSERT_NE(aggregates, std::string::npos) << text;
  ASSERT_NE(classes, std::string::npos) << text;
  EXPECT_LT(aggregates, classes);
  EXPECT_NE(text.find("  TM, DB, LOG, ADM", aggregates), std::string::npos) << text;
  EXPECT_NE(text.find("CRC, PK, DISK", aggregates), std::string::npos) << text;
  EXPECT_NE(text.find("  INSTR, BTREE, DBALLOC", classes), std::string::npos) << text;
  EXPECT_NE(text.find("QNC, THREAD, THREADEP", classes), std::string::npos) << text;
  // The list shows both names of code 392, whereas a query shows just the first name of a shared
  // code.
  EXPECT_NE(text.find("ELM, NLS", classes), std::string::npos) << text;
  // Nothing without a stream.
  const std::string before = Console();
  ASSERT_EQ(TrList(nullptr), 0);
  EXPECT_EQ(Console(), before);
}

// ---------------------------------------------------------------------------
// Focus lists
// ---------------------------------------------------------------------------

TEST_F(TraceTest, FocusListsKeepSortedNamesAndReportWhatTheyLack) {
  EXPECT_EQ(TrFocus("A"), TR_RC_UNKNOWN_CLASS);  // no focus kind yet
  EXPECT_EQ(TrFocusEnd("A"), TR_RC_NOT_ACTIVE);
  // The comparison covers the whole console: the two calls together print this single line.
  EXPECT_EQ(TraceConsole(), "Error message: No trace focus is in progress\n");

  TrSetFocusKind(TR_FOCUS_NODENAME);
  // The steps build on each other and cannot be reordered. A name placed behind another prints all
  // three lists; a name that becomes the first prints nothing. Removing from the middle prints the
  // list that is left, removing the first entry does not. NODE0 sorts before NODEA and NODEZ after
  // NODEC, and the two ways of not finding a name have different texts.
  const struct {
    bool add;
    const char* name;
    int rc;
    const char* printed;  // what the console gains
  } steps[] = {
      {true, "NODEB", 0, ""},  // first in an empty list
      {true, "NODEA", 0, ""},  // in front
      {true, "NODEC", 0, "prolist\nnnlist\nNODEA\nNODEB\nNODEC\nslist\n"},
      {true, "NODEB", 10, "Error message: Trace Focus is already in progress\n"},
      {false, "NODE0", 11, "Error Message: NODENAME=NODE0 not found\n"},
      {false, "NODEZ", 11, "Error Message: NODEZ not found in trace focus\n"},
      {false, "NODEB", 0, "nnlist\nNODEA\nNODEC\n"},
      {false, "NODEA", 0, ""},  // the first entry
      {false, "NODEC", 0, ""},
      {false, "NODEC", 11, "There is no Trace FocusEnd traceForNode going on right now\n"},
  };
  std::string seen = TraceConsole();
  for (const auto& s : steps) {
    EXPECT_EQ(s.add ? TrFocus(s.name) : TrFocusEnd(s.name), s.rc) << s.name;
    std::string now = TraceConsole();
    // The console only grows, so what lies beyond the length seen before is the output of this
    // step.
    EXPECT_EQ(now.substr(seen.size()), s.printed) << (s.add ? "add " : "end ") << s.name;
    seen = now;
  }

  // Each kind has its own list, and the setting decides which one the calls work on. The list of
  // processes is empty, hence the message for a list without entries.
  TrSetFocusKind(TR_FOCUS_PROCESSNAME);
  EXPECT_EQ(TrFocusEnd("P"), TR_RC_NOT_ACTIVE);
  TrSetFocusKind(TR_FOCUS_SESSIONID);
  EXPECT_EQ(TrFocus("17"), 0);
  EXPECT_EQ(TrFocus("18"), 0);
  // "1" is the beginning of "17" but not equal to it, so it is not found: names are compared whole
  // here too.
  EXPECT_EQ(TrFocusEnd("1"), TR_RC_NOT_ACTIVE);
  std::string now = TraceConsole();
  EXPECT_NE(now.find("There is no Trace FocusEnd traceForProcess going on right now\n", seen.size()),
            std::string::npos);
  // The node list is empty because the steps above removed all their names; the session list holds
  // 17 and 18 in order.
  EXPECT_NE(now.find("prolist\nnnlist\nslist\n17\n18\n", seen.size()), std::string::npos) << now;
  EXPECT_NE(now.find("Error Message: SESSIONID=1 not found\n", seen.size()), std::string::npos) << now;

  TrFocusEndAll();
  EXPECT_EQ(TrGetFocusKind(), TR_FOCUS_NONE);
  EXPECT_EQ(tr::Control()->focusLists->sessionIds, nullptr);
}

// ---------------------------------------------------------------------------
// The program: TRACE lines of the option file
// ---------------------------------------------------------------------------

TEST(TraceProgram, OptionFileTraceStartsWhenTheThreadPackageRuns) {
  zoztest::TempDir dir;
  // The program is pointed to the test's directory below, so its message repositories are copied
  // there.
  for (const char* repository : {"kvoameng.txt", "kvoen_us.txt"}) {
    std::ifstream in(std::string(ZOZ_BINARY_DIR) + "/" + repository, std::ios::binary);
    std::ofstream out(dir.file(repository), std::ios::binary);
    out << in.rdbuf();
  }
  // The class is enabled before the trace begins. ADDMSG is the one class switched on, so the
  // message lines found in the trace below come from it.
  dir.write("kvosta.opt", "COMMMETHOD NONE\nDEVCONFIG devcnfg.out\nTRACE ENABLE ADDMSG\nTRACE BEGIN " +
                              dir.file("agent.trc") + " MAXSIZE=1\n");
  dir.write("devcnfg.out", zoztest::AgentDevconfigText("AGENT1"));
  zoztest::ProcOptions options;
  options.dir = dir.path();
  // The program is to find its files in the test's directory, and a setting inherited from the
  // caller's environment must not lead it elsewhere.
  options.setEnv["ZOZUZAR_DIR"] = dir.path();
  options.unsetEnv = {"ZOZUZAR_CONFIG"};
  options.timeoutMs = 60000;
  // The last argument 0 keeps a value that the environment already has, so a caller can choose
  // another program.
  setenv("ZOZ_PROGRAM", ZOZ_PROGRAM_PATH, 0);
  zoztest::ProcResult result = zoztest::RunProgram({"normal"}, options);
  ASSERT_FALSE(result.timedOut);
  // Both outputs are searched as one text, so it does not matter on which of them the message
  // appears.
  const std::string out = result.out + result.err;
  EXPECT_NE(out.find("BQX0921I"), std::string::npos) << out;
  ASSERT_TRUE(dir.exists("agent.trc")) << out;
  const std::string trace = dir.read("agent.trc");
  std::vector<std::string> lines = Lines(trace);
  ASSERT_FALSE(lines.empty()) << out;
  EXPECT_TRUE(std::regex_search(lines[0], kLineHeader)) << lines[0];
  // Console lines are traced from the start of the trace on: not the
  // option file's message, issued before the thread package ran.
  EXPECT_NE(trace.find("]: BQX0921I"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("BQX0900I"), std::string::npos) << trace;
}

}  // namespace
