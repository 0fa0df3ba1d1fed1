// Output streams and the put side of the output service: record framing,
// the 32000-byte writer limit, cancel, out-of-memory inside a record,
// broadcast admission, the routing of messages, texts, reports, diagnostics
// and events, and the console lines.
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/out.h"
#include "kernel/out_int.h"
#include "tests/kernel/out_test_support.h"

using outtest::Buffered;
using outtest::Drain;
using outtest::EventField;
using outtest::Open;
using outtest::OutputService;
using outtest::PollUntil;
using outtest::ReadRecord;
using outtest::Record;
using outtest::TestReceivers;
using outtest::Thread;

namespace {

// GoogleTest builds a new fixture object for each test, so each test gets its own OutputService
// and begins with the options and console that service starts with. Tests may therefore change
// options without affecting the next one through this member.
class OutputTest : public ::testing::Test {
 protected:
  // The check sits here because a fatal assertion cannot be used in a constructor. When it fails,
  // GoogleTest skips the test body, so no test calls the output functions on a service that did
  // not come up.
  void SetUp() override { ASSERT_TRUE(service_.ok()) << service_.compilerOutput(); }
  // The console with its wrapped lines joined again (a wrap consumes a blank).
  std::string Flat() { return outtest::Unwrap(service_.console()); }
  OutputService service_;
};

// Takes ints so that letters, small numbers and values above 127 such as 255 can be mixed in one
// list; each is then narrowed to a byte by the cast.
std::vector<unsigned char> Bytes(std::initializer_list<int> values) {
  std::vector<unsigned char> bytes;
  for (int v : values) bytes.push_back(static_cast<unsigned char>(v));
  return bytes;
}

// The length is clipped to the record, so a record shorter than n gives a shorter vector and the
// comparison fails, instead of the iterator running past the end.
std::vector<unsigned char> Prefix(const Record& r, size_t n) {
  return std::vector<unsigned char>(r.bytes.begin(), r.bytes.begin() + std::min(n, r.bytes.size()));
}

// ---------------------------------------------------------------------------
// Record framing
// ---------------------------------------------------------------------------

struct FramingCase {
  const char* name;
  // A plain function pointer is enough because the lambdas in the table capture nothing; the
  // stream is handed in as the argument.
  void (*write)(OutputStream*);
  std::vector<unsigned char> prefix;  // the first bytes of the record, big-endian numbers
  size_t length;                      // the record's whole length
};

// Each case writes one record to a fresh stream and checks its bytes. A text or prompt starts with
// its type and a two-byte length that counts the text only: "hello" is 1, 0, 5 and five letters, 8
// bytes in all. Message and event records also carry a date and have tests of their own.
TEST_F(OutputTest, EveryRecordTypeIsFramedBigEndianAndReadBack) {
  const FramingCase cases[] = {
      {"text", [](OutputStream* s) { outWrite(s, "hello", 5); }, Bytes({1, 0, 5, 'h', 'e', 'l', 'l', 'o'}), 8},
      {"begin table", [](OutputStream* s) { outBeginTable(s, 3); }, Bytes({2, 0, 3, 0, 0}), 5},
      {"prompt", [](OutputStream* s) { outPromptf(s, 29001); },
       Bytes({4, 0, 26, 'B', 'Q', 'X', '7', '1', '4', '9', 'I', ' '}), 29},
      {"width", [](OutputStream* s) { outSetWidth(s, 0x1234); }, Bytes({6, 0x12, 0x34}), 3},
      {"end of output", [](OutputStream* s) { outFlush(s, 0x0102, 0x0A0B0C0D); },
       Bytes({255, 0x01, 0x02, 0x0A, 0x0B, 0x0C, 0x0D}), 7},
      {"end of output without a return code", [](OutputStream* s) { outFlush(s, 7); },
       Bytes({255, 0, 7, 0, 0, 0, 0}), 7},
  };
  // The prompt case compares only 12 of its 29 bytes, so the whole length is checked separately: 3
  // bytes of header and the 26 characters of "BQX7149I Information text.", where 29001 is 0x7149.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutputStream* s = Open(OUT_CATCH_MOUNT, 1);
    c.write(s);
    // Counted before anything is read, so this shows that the header bytes are part of the
    // buffered count. The zero after the read shows that the reader took exactly the bytes that
    // were written.
    ASSERT_EQ(Buffered(s), static_cast<int>(c.length));
    Record r = ReadRecord(s);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(Prefix(r, c.prefix.size()), c.prefix);
    EXPECT_EQ(r.bytes.size(), c.length);
    EXPECT_EQ(Buffered(s), 0);
    outCloseStream(s);
  }
}

// The message has no stream argument. It arrives here because a Default stream owned by ADMIN
// takes broadcast messages. The date is the current one, so only its plausible range can be
// checked.
TEST_F(OutputTest, MessageRecordCarriesDateNumberSeverityAndText) {
  OutputStream* s = Open(OUT_CATCH_DEFAULT, RECEIVER_ADMIN);
  outMsgf(29003);
  std::vector<Record> records = Drain(s);
  ASSERT_EQ(records.size(), 1u);
  const Record& r = records[0];
  ASSERT_EQ(r.type, OUT_REC_MESSAGE);
  // The year takes two bytes with the high one first, and the month follows in byte 3. The number
  // is in bytes 8 and 9 and the severity in byte 10, ahead of the text.
  int year = (r.bytes[1] << 8) | r.bytes[2];
  EXPECT_GE(year, 2000);
  EXPECT_GE(r.bytes[3], 1);
  EXPECT_LE(r.bytes[3], 12);
  EXPECT_EQ((r.bytes[8] << 8) | r.bytes[9], 29003);
  EXPECT_EQ(r.bytes[10], SEV_E);
  EXPECT_EQ(r.text, "BQX714bE Error text.");  // 29003 is 0x714b: identifiers from 20000 are hexadecimal
  outCloseStream(s);
}

// With the three header bytes, a text of 1997 makes a record of 2000 bytes. 4000 characters
// therefore give 1997, 1997 and a remainder of 6.
TEST_F(OutputTest, LongWriteIsCutIntoRecordsOf1997Bytes) {
  OutputStream* s = Open(OUT_CATCH_MOUNT, 1);
  std::string text(4000, 'x');
  // The repeating alphabet makes a lost, doubled or swapped piece visible when the three texts are
  // joined. With a single letter throughout, only a change in length would show.
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  ASSERT_EQ(outWrite(s, text.data(), static_cast<int>(text.size())), 0);
  std::vector<Record> records = Drain(s);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].text.size(), 1997u);
  EXPECT_EQ(records[1].text.size(), 1997u);
  EXPECT_EQ(records[2].text.size(), 6u);
  EXPECT_EQ(records[0].text + records[1].text + records[2].text, text);
  outCloseStream(s);
}

TEST_F(OutputTest, UpperCasingWritesACopyAndLeavesTheCallersTextAlone) {
  // Must be set before the stream is opened, because the stream takes its attribute from the
  // default language at that moment, as the check on s->attribute shows.
  out::DefLangP->upperCase = 1;
  OutputStream* s = Open(OUT_CATCH_MOUNT, 1);
  ASSERT_EQ(s->attribute, 1);
  // An upper-casing done in place would write to this constant array, which is undefined behaviour
  // and usually ends in a crash, so the test would not pass unnoticed.
  static const char kReadOnly[] = "mixed Case text";  // in read-only storage
  ASSERT_EQ(outWrite(s, kReadOnly, static_cast<int>(std::strlen(kReadOnly))), 0);
  EXPECT_STREQ(kReadOnly, "mixed Case text");
  EXPECT_EQ(ReadRecord(s).text, "MIXED CASE TEXT");

  // The attribute belongs to the stream and can be changed while it is open. The default language
  // still has upper-casing on here, yet the next text keeps its case.
  ASSERT_EQ(outUpdateStreamAttr(s, 0), 0);
  outWrite(s, kReadOnly, static_cast<int>(std::strlen(kReadOnly)));
  EXPECT_EQ(ReadRecord(s).text, "mixed Case text");
  outCloseStream(s);
  out::DefLangP->upperCase = 0;
}

TEST_F(OutputTest, RecordOf2000BytesFillsFourBlocksAndReadsBackExactly) {
  OutputStream* s = Open(OUT_CATCH_MOUNT, 1);
  std::vector<unsigned char> data(2000);
  // The multiplication wraps at 256, so neighbouring bytes differ and the pattern repeats only
  // every 256 bytes. A block copied twice or in the wrong order shows up in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7);
  ASSERT_EQ(outData(s, data.data(), 2000), 0);
  int blocks = 0;
  // Walks the chain itself, since the buffered count does not tell how many blocks hold the bytes.
  // It must run before the read, which empties the stream and leaves firstBlock null.
  for (DataBlock* b = s->firstBlock; b != nullptr; b = b->next) ++blocks;
  EXPECT_EQ(blocks, 4);
  std::vector<unsigned char> back(2000);
  ASSERT_EQ(outGetNext(s, back.data(), 2000), 0);
  EXPECT_EQ(back, data);
  EXPECT_EQ(s->firstBlock, nullptr);  // an emptied stream holds no block
  outCloseStream(s);
}

// Uses TEST and not the fixture, because the fixture would already have started a service with a
// usable language. Here the language directory is empty, so outInit has to fail and leave no
// anchor behind.
TEST(OutputInitTest, LanguageThatCannotBeOpenedLeavesNoService) {
  outtest::InitKernel();
  zoztest::TempDir empty;
  std::optional<std::string> saved;
  // Copied into a string because the pointer returned by getenv may become invalid once setenv
  // changes the same variable.
  if (const char* old = std::getenv("ZOZUZAR_DIR")) saved = old;
  setenv("ZOZUZAR_DIR", empty.path().c_str(), 1);
  int rc = outInit("AMENG", 3000);
  // The environment is put back before the first check, so that a failed expectation cannot leave
  // later tests looking in the empty directory.
  if (saved) setenv("ZOZUZAR_DIR", saved->c_str(), 1); else unsetenv("ZOZUZAR_DIR");
  EXPECT_EQ(rc, OUT_NO_LANGUAGE);
  EXPECT_EQ(pkGetAnchor(ANCHOR_OUTPUT), nullptr);
  OutputStream* s = nullptr;
  // Opening a stream without a service gives the same code as the failed start, and the caller's
  // pointer stays null.
  EXPECT_EQ(outOpenStream("AMENG", OUT_CATCH_DEFAULT, &s, 1), OUT_NO_LANGUAGE);
  EXPECT_EQ(s, nullptr);
}

// A format of 0 means no change: with 2, 3 and 0 the date and time formats are replaced and the
// number format stays at 1. A refused language name leaves the earlier default in force.
TEST_F(OutputTest, DefaultLanguageTakesTheFormatsGivenAboveZero) {
  ASSERT_EQ(outSetDefaultLanguage("AMENG", 2, 3, 0), 0);
  EXPECT_EQ(out::DefLangP->dateFormat, 2);
  EXPECT_EQ(out::DefLangP->timeFormat, 3);
  EXPECT_EQ(out::DefLangP->numberFormat, 1);  // kept
  EXPECT_STREQ(outGetLanguage(nullptr), "AMENG");
  EXPECT_NE(outSetDefaultLanguage("../kvoameng", 1, 1, 1), 0);
  EXPECT_STREQ(outGetLanguage(nullptr), "AMENG");
}

// ---------------------------------------------------------------------------
// Reader and writer waits, the limit and cancel
// ---------------------------------------------------------------------------

TEST_F(OutputTest, ReaderWaitsUntilEveryWantedByteIsThere) {
  // Covers a read that asks for more than is there: six bytes are wanted and only four come at
  // first. Bytes already taken are kept in the caller's buffer, and the call returns once the last
  // two have arrived.
  OutputStream* s = Open(OUT_CATCH_MOUNT, 1);
  unsigned char got[6] = {};
  int rc = -1;
  Thread reader([&] { rc = outGetNext(s, got, 6); });
  outData(s, "abcd", 4);
  // The reader takes the four bytes and waits for the other two.
  ASSERT_TRUE(PollUntil([&] { return Buffered(s) == 0 && outtest::ReaderWaiting(s) == 1; }));
  // Checked only after the poll has seen an empty stream and a waiting reader. Without that, a
  // reader that had not yet started would pass as one that waits.
  EXPECT_FALSE(reader.done());
  outData(s, "ef", 2);
  // The thread writes rc and got through references, so both may be looked at only after the join.
  reader.join();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(got), 6), "abcdef");
  outCloseStream(s);
}

// Fills a stream past the limit with records of 641 bytes.
void FillPastLimit(OutputStream* s) {
  // Fifty records of 641 bytes make 32050. After 49 the count is 31409, still within the limit, so
  // the fiftieth is accepted whole. No write here has to wait, because the loop ends as soon as
  // the count is above the limit. The helper returns void because ASSERT_EQ needs that; a failure
  // leaves only the helper.
  std::vector<unsigned char> chunk(641, 'z');
  while (Buffered(s) <= OUT_STREAM_LIMIT) ASSERT_EQ(outData(s, chunk.data(), 641), 0);
}

// A writer waits while the count is above the limit, not at it. From 32050 a read of 49 leaves
// 32001 and changes nothing; one more byte gives 32000 and lets the writer go on.
TEST_F(OutputTest, WriterBlockedAtTheLimitIsReleasedByTheReader) {
  OutputStream* s = Open(OUT_CATCH_MOUNT, RECEIVER_ADMIN);
  FillPastLimit(s);
  int before = Buffered(s);
  ASSERT_EQ(before, 32050);
  // Runs in its own thread because the call does not return until somebody reads; made from the
  // test thread, it would hang the test.
  Thread writer([&] { outData(s, "LAST", 4); });
  ASSERT_TRUE(PollUntil([&] { return outtest::WaitingWriters(s) == 1; }));
  EXPECT_EQ(Buffered(s), before);

  // Reading 49 bytes leaves 32001: still above the limit, the writer waits.
  std::vector<unsigned char> sink(before);
  ASSERT_EQ(outGetNext(s, sink.data(), 49), 0);
  EXPECT_EQ(outtest::WaitingWriters(s), 1);
  // One more byte brings the count to 32000 and releases it.
  ASSERT_EQ(outGetNext(s, sink.data(), 1), 0);
  writer.join();
  // The limit is compared with the count before the record is added, so a released record may take
  // the stream above it again, here by its four bytes.
  EXPECT_EQ(Buffered(s), OUT_STREAM_LIMIT + 4);
  // Reads off the old bytes first, so that the final read shows the released record stands behind
  // them, complete and in order.
  ASSERT_EQ(outGetNext(s, sink.data(), OUT_STREAM_LIMIT), 0);
  unsigned char last[4];
  ASSERT_EQ(outGetNext(s, last, 4), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(last), 4), "LAST");
  outCloseStream(s);
}

// A Default stream never makes its writer wait at the limit: the record is dropped and outData
// still returns 0. The return code therefore does not tell a caller whether the record was queued;
// only the unchanged count shows it here.
TEST_F(OutputTest, DefaultStreamDropsNewRecordsAboveTheLimitInsteadOfWaiting) {
  OutputStream* s = Open(OUT_CATCH_DEFAULT, RECEIVER_ADMIN);
  FillPastLimit(s);
  int before = Buffered(s);
  EXPECT_EQ(outData(s, "more", 4), 0);
  outMsgf(29001);
  EXPECT_EQ(Buffered(s), before);
  EXPECT_EQ(outtest::WaitingWriters(s), 0);
  outCloseStream(s);
}

// Both options let a write through above the limit. The counts run 32050, 32054 after "free" and
// 32058 after "more", and no call waits although nothing reads in between.
TEST_F(OutputTest, NoLimitAndReLimitLiftTheLimit) {
  OutputStream* s = Open(OUT_CATCH_MOUNT, RECEIVER_ADMIN);
  ASSERT_EQ(outSetStreamAttr(s, OUT_NO_LIMIT_Q), 0);
  FillPastLimit(s);
  EXPECT_EQ(outData(s, "free", 4), 0);  // does not wait
  EXPECT_EQ(Buffered(s), 32054);
  EXPECT_EQ(s->catchOptions & OUT_NO_LIMIT_Q, OUT_NO_LIMIT_Q);

  // ReLimitQ replaces NoLimitQ and drops itself once the stream is below 32000.
  ASSERT_EQ(outSetStreamAttr(s, OUT_RE_LIMIT_Q), 0);
  EXPECT_EQ(s->catchOptions & (OUT_NO_LIMIT_Q | OUT_RE_LIMIT_Q), OUT_RE_LIMIT_Q);
  EXPECT_EQ(outData(s, "more", 4), 0);
  EXPECT_EQ(s->catchOptions & OUT_RE_LIMIT_Q, OUT_RE_LIMIT_Q);
  std::vector<unsigned char> sink(32058);
  // Leaves 100 bytes. The option is dropped by the next write that finds the count below the
  // limit, which is why one more byte is written before the flag is looked at.
  ASSERT_EQ(outGetNext(s, sink.data(), 32058 - 100), 0);
  EXPECT_EQ(outData(s, "x", 1), 0);
  EXPECT_EQ(s->catchOptions & OUT_RE_LIMIT_Q, 0);
  outCloseStream(s);
}

// Order matters here: the writer must be seen waiting before the cancel, or its record would be
// refused at the start and the wake-up would not be tested.
TEST_F(OutputTest, CancelReleasesAWaitingWriterWithoutQueuingItsRecord) {
  OutputStream* s = Open(OUT_CATCH_MOUNT, RECEIVER_ADMIN);
  FillPastLimit(s);
  int before = Buffered(s);
  Thread writer([&] { outData(s, "LOST", 4); });
  ASSERT_TRUE(PollUntil([&] { return outtest::WaitingWriters(s) == 1; }));
  ASSERT_EQ(outCancelStream(s), 0);
  writer.join();
  // The cancel leaves the queued bytes counted until somebody reads. The read below returns
  // OUT_CANCELLED, puts 255, the type byte of an end-of-output record, into the buffer and brings
  // the count to 0.
  EXPECT_EQ(Buffered(s), before);
  EXPECT_EQ(outStreamIsCancelled(s), 1);
  unsigned char byte = 0;
  EXPECT_EQ(outGetNext(s, &byte, 1), OUT_CANCELLED);
  EXPECT_EQ(byte, 255);
  EXPECT_EQ(Buffered(s), 0);
  outCloseStream(s);
}

TEST_F(OutputTest, CancelWakesAWaitingReader) {
  OutputStream* s = Open(OUT_CATCH_MOUNT, RECEIVER_ADMIN);
  // Filled with other values, so that the 255 checked later can only have been stored by the
  // cancelled read.
  unsigned char got[4] = {1, 2, 3, 4};
  int rc = -1;
  Thread reader([&] { rc = outGetNext(s, got, 4); });
  ASSERT_TRUE(PollUntil([&] { return outtest::ReaderWaiting(s) == 1; }));
  ASSERT_EQ(outCancelStream(s), 0);
  reader.join();
  EXPECT_EQ(rc, OUT_CANCELLED);
  // Only the first byte is defined by this check. A reader that looks at the type byte sees end of
  // output even if it ignores the return code.
  EXPECT_EQ(got[0], 255);
  // A cancelled stream takes no more records.
  outWrite(s, "late", 4);
  EXPECT_EQ(Buffered(s), 0);
  outCloseStream(s);
}

// The stream is closed while a reader is still inside outGetNext. The close has to wake the reader
// and let it leave before the stream goes away, and the reader gets the same code as for a cancel.
TEST_F(OutputTest, CloseWaitsForAWaitingReaderToLeave) {
  OutputStream* s = Open(OUT_CATCH_MOUNT, RECEIVER_ADMIN);
  unsigned char got[4] = {};
  int rc = -1;
  Thread reader([&] { rc = outGetNext(s, got, 4); });
  ASSERT_TRUE(PollUntil([&] { return outtest::ReaderWaiting(s) == 1; }));
  // Comes before the join, because nobody writes to this stream and the reader would otherwise
  // wait for ever. After this line s must not be used.
  outCloseStream(s);
  reader.join();
  EXPECT_EQ(rc, OUT_CANCELLED);
}

// The writer counterpart of the test above: the stream stands at 32050 bytes with a writer
// waiting, and nothing is read before the close. Its record has nowhere to go, so only the end of
// the thread is checked.
TEST_F(OutputTest, CloseWaitsForAReleasedWriterToLeave) {
  OutputStream* s = Open(OUT_CATCH_MOUNT, RECEIVER_ADMIN);
  FillPastLimit(s);
  Thread writer([&] { outData(s, "LOST", 4); });
  ASSERT_TRUE(PollUntil([&] { return outtest::WaitingWriters(s) == 1; }));
  outCloseStream(s);  // cancels, waits for the writer, frees
  writer.join();
  EXPECT_TRUE(writer.done());
}

// ---------------------------------------------------------------------------
// Out of memory inside a record
// ---------------------------------------------------------------------------

TEST_F(OutputTest, RecordThatCannotBeBufferedWholeIsDroppedWhole) {
  // The 600 bytes queued first serve as the witness: whatever the failing record had already put
  // behind them must be taken back, and they must come out unchanged.
  OutputStream* s = Open(OUT_CATCH_MOUNT, RECEIVER_ADMIN);
  std::vector<unsigned char> first(600, 'a');
  ASSERT_EQ(outData(s, first.data(), 600), 0);
  // The next record needs three new blocks; the second cannot be had.
  out::SetBlockAllocFailAfter(1);
  std::vector<unsigned char> big(2000, 'b');
  outData(s, big.data(), 2000);
  // Switched off before the checks, so that the later write of "next" can get its storage.
  out::SetBlockAllocFailAfter(-1);
  // Exactly the count from before the failed record. A part left in the stream would be read as
  // the start of the next record and upset the framing from there on.
  EXPECT_EQ(Buffered(s), 600);
  EXPECT_NE(service_.console().find("Warning: insufficient memory to buffer output data; data discarded."),
            std::string::npos);

  outWrite(s, "next", 4);
  std::vector<unsigned char> back(600);
  ASSERT_EQ(outGetNext(s, back.data(), 600), 0);
  EXPECT_EQ(back, first);
  Record r = ReadRecord(s);
  EXPECT_EQ(r.type, OUT_REC_TEXT);
  EXPECT_EQ(r.text, "next");
  outCloseStream(s);
}

// ---------------------------------------------------------------------------
// Opening streams and handle misuse
// ---------------------------------------------------------------------------

TEST_F(OutputTest, InvalidCatchOptionsAreReplacedWithADiagnostic) {
  // The pairs show what is kept. The low bits of 0x03 are taken out, so 0x13 becomes 0x10, and
  // 0x20 gives way when 0x80 is given too, so 0xA3 becomes 0x80. The last pair is valid and stays
  // as it is. The open succeeds each time.
  struct Case {
    int given;
    int kept;
  } cases[] = {{0x81, 0x80}, {0xA3, 0x80}, {0x22, 0x20}, {0x13, 0x10}, {0x01, 0x00}, {0x90, 0x90}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    OutputStream* s = nullptr;
    ASSERT_EQ(outOpenStream("AMENG", c.given, &s, 0), 0);
    EXPECT_EQ(s->catchOptions, c.kept);
    outCloseStream(s);
  }
  EXPECT_NE(Flat().find("Output Stream Opened with Invalid Catch Options."), std::string::npos) << Flat();
}

// Checks the order of the fallback: the name asked for, then the LANGUAGE option, then AMENG. An
// unusable name does not fail the open, so a caller learns the language in use only from
// outGetLanguage.
TEST_F(OutputTest, UnknownOrUnsafeLanguageNameFallsBackToTheOptionThenAmeng) {
  ServerOptions* options = service_.options();
  std::strcpy(options->language, "AMENG");
  for (const char* name : {"NOSUCHLANG", "../../etc/passwd", "de_DE"}) {
    SCOPED_TRACE(name);
    OutputStream* s = nullptr;
    ASSERT_EQ(outOpenStream(name, OUT_CATCH_DEFAULT, &s, 1), 0);
    EXPECT_STREQ(outGetLanguage(s), "AMENG");
    outCloseStream(s);
  }
  // With the option empty, only the last step of the fallback is left.
  options->language[0] = '\0';
  OutputStream* s = nullptr;
  ASSERT_EQ(outOpenStream("NOSUCHLANG", OUT_CATCH_DEFAULT, &s, 1), 0);
  EXPECT_STREQ(outGetLanguage(s), "AMENG");
  outCloseStream(s);

  // The LANGUAGE option's language comes before AMENG.
  service_.dir().write("kvoen_us.txt", service_.dir().read("kvoameng.txt"));
  // The option is given in mixed case, the file name is in lower case and outGetLanguage reports
  // upper case, so the three spellings count as one language.
  std::strcpy(options->language, "en_US");
  ASSERT_EQ(outOpenStream("NOSUCHLANG", OUT_CATCH_DEFAULT, &s, 1), 0);
  EXPECT_STREQ(outGetLanguage(s), "EN_US");
  outCloseStream(s);
}

// A handle is valid only if the service has it among its open streams. This object has the right
// type but was never opened, and it is refused by a code and a diagnostic.
TEST_F(OutputTest, MisusedStreamHandlesGiveTheirCodes) {
  OutputStream notRegistered{};
  OutputStream* bogus = &notRegistered;
  unsigned char byte = 0;
  EXPECT_EQ(outCancelStream(bogus), OUT_BAD_STREAM);
  EXPECT_EQ(outCancelStream(nullptr), OUT_BAD_STREAM);
  // A handle that is not open counts as cancelled, so the answer is 1 and not an error code.
  EXPECT_EQ(outStreamIsCancelled(bogus), 1);
  EXPECT_EQ(outUpdateStreamAttr(bogus, 1), OUT_BAD_STREAM);
  EXPECT_EQ(outSetStreamAttr(bogus, OUT_NO_LIMIT_Q), OUT_BAD_STREAM);
  EXPECT_EQ(outWrite(bogus, "x", 1), OUT_BAD_STREAM);
  EXPECT_EQ(outFlush(bogus, 0), OUT_BAD_STREAM);
  EXPECT_EQ(outGetNext(nullptr, &byte, 1), OUT_NO_STREAM);
  EXPECT_EQ(outGetNext(bogus, &byte, 1), OUT_NO_STREAM);
  // As after a cancel, the failed read stores 255, the end-of-output type. A read of no bytes
  // returns 0 before the handle matters, as the next check shows.
  EXPECT_EQ(byte, 255);
  EXPECT_EQ(outGetNext(bogus, &byte, 0), 0);

  OutputStream* s = Open(OUT_CATCH_MOUNT, 1);
  // The stream is valid here and the option is what is refused, but the code is the same as for a
  // bad handle. Only the text of the diagnostic tells the two cases apart.
  EXPECT_EQ(outSetStreamAttr(s, OUT_CATCH_DEFAULT), OUT_BAD_STREAM);
  EXPECT_EQ(outStreamIsCancelled(s), 0);
  outCloseStream(s);
  // Joined lines are needed because a long diagnostic may be wrapped in the middle of the text
  // that is searched for.
  std::string console = Flat();
  for (const char* text : {"Invalid stream descriptor in outCancelStream().", "Invalid stream descriptor in outStreamIsCancelled().",
                           "Invalid stream descriptor in outUpdateStreamAttr().",
                           "Invalid stream descriptor in outSetStreamAttr().",
                           "Invalid catch options passed to outSetStreamAttr."})
    EXPECT_NE(console.find(text), std::string::npos) << text;
}

// The text "abc" is listed as 6 bytes, three of header and three of text, so the listing counts
// record bytes and not characters.
TEST_F(OutputTest, PrintQueuesListsEveryStreamWithItsOptions) {
  OutputStream* a = Open(OUT_CATCH_DEFAULT | OUT_NO_LIMIT_Q, 1);
  OutputStream* b = Open(OUT_CATCH_MOUNT | OUT_CATCH_NUMBERED_ONLY, 2);
  outWrite(b, "abc", 3);
  std::string printed = outtest::CaptureStdout([] { outPrintQueues(); });
  EXPECT_NE(printed.find("Buffered: 0 Catch Options: Default NoLimitQ \n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("Buffered: 6 Catch Options: NumberedOnly Mount \n"), std::string::npos) << printed;
  outCloseStream(a);
  outCloseStream(b);
}

// ---------------------------------------------------------------------------
// Broadcast admission
// ---------------------------------------------------------------------------

struct Owned {
  // The last member has a default, so the table in the test gives only owner and options; the
  // stream is filled in once it has been opened.
  int owner;
  int catchOptions;
  OutputStream* stream = nullptr;
};

TEST_F(OutputTest, BroadcastAdmitsStreamsByOwnerReceiversAndCatchClass) {
  TestReceivers receivers;
  receivers.install();
  std::vector<Owned> streams = {{0, OUT_CATCH_DEFAULT},     {RECEIVER_ADMIN, OUT_CATCH_DEFAULT},
                                {RECEIVER_ACTLOG, OUT_CATCH_DEFAULT}, {RECEIVER_FILE, OUT_CATCH_DEFAULT},
                                {RECEIVER_ADMIN, OUT_CATCH_MOUNT},    {RECEIVER_ADMIN, OUT_CATCH_EVENT}};
  // Iterates by reference, since a copy would lose the opened stream.
  for (auto& o : streams) o.stream = Open(o.catchOptions, o.owner);
  // Draining also empties the streams, so each call counts only what has arrived since the one
  // before. The counts stand in the order of the table: CONSOLE, ADMIN, ACTLOG and FILE as Default
  // streams, then ADMIN with Mount and ADMIN with Event.
  auto received = [&] {
    std::vector<int> counts;
    for (auto& o : streams) counts.push_back(static_cast<int>(Drain(o.stream).size()));
    return counts;
  };

  // A free text (number 0) reaches ADMIN and ACTLOG only.
  outPrintf(nullptr, "plain text");
  EXPECT_EQ(received(), (std::vector<int>{0, 1, 1, 0, 0, 0}));
  // A console message reaches CONSOLE-, ADMIN- and ACTLOG-owned Default streams.
  outMsgf(1001);
  EXPECT_EQ(received(), (std::vector<int>{1, 1, 1, 0, 0, 0}));
  // A mount message reaches Mount streams as well.
  outMountMsgf(1001);
  EXPECT_EQ(received(), (std::vector<int>{1, 1, 1, 0, 1, 0}));
  // FILE active and enabled: its stream takes the message too.
  outtest::SetBit(receivers.active, RECEIVER_FILE);
  outtest::SetBit(receivers.enabled, RECEIVER_FILE);
  outMsgf(1001);
  EXPECT_EQ(received(), (std::vector<int>{1, 1, 1, 1, 0, 0}));
  // Disabled for ACTLOG: its stream is left out; ADMIN always takes it.
  receivers.disabledNumber = 1001;
  // The number is now enabled for CONSOLE alone, which takes it away from ACTLOG and also from
  // FILE, although FILE is still active. The object was installed earlier; changes made to it
  // afterwards still take effect.
  outtest::SetBit(receivers.only, RECEIVER_CONSOLE);
  outMsgf(1001);
  EXPECT_EQ(received(), (std::vector<int>{1, 1, 0, 0, 0, 0}));
  for (auto& o : streams) outCloseStream(o.stream);
}

// ---------------------------------------------------------------------------
// Messages, texts and reports
// ---------------------------------------------------------------------------

TEST_F(OutputTest, SeverityTMessageReachesOnlyTheStreamItIsGivenTo) {
  // The listener would take an ordinary message, as a Default stream owned by ADMIN. That it stays
  // empty shows that severity T is kept out of the broadcast and off the console.
  OutputStream* listener = Open(OUT_CATCH_DEFAULT, RECEIVER_ADMIN);
  outMsgf(1009);
  EXPECT_EQ(Buffered(listener), 0);
  EXPECT_EQ(service_.console(), "");

  OutputStream* target = Open(OUT_CATCH_DEFAULT, 0);
  // Given a stream, the same text is delivered as a text record, and it carries no identifier
  // although it has a number.
  outTextf(target, 1009);
  std::vector<Record> records = Drain(target);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].type, OUT_REC_TEXT);
  EXPECT_EQ(records[0].text, "Numbered text of severity T.");
  EXPECT_EQ(Buffered(listener), 0);
  EXPECT_EQ(service_.console(), "");
  outCloseStream(listener);
  outCloseStream(target);
}

TEST_F(OutputTest, TextToAnOwnerlessStreamHonoursTheConsoleEnablement) {
  TestReceivers receivers;
  // With no bit set in the receivers' only mask, the number is off for every receiver. A stream
  // without an owner follows the CONSOLE setting and gets nothing, while a stream owned by a
  // session gets its text regardless.
  receivers.disabledNumber = 1001;  // enabled for no receiver
  receivers.install();
  OutputStream* ownerless = Open(OUT_CATCH_DEFAULT, 0);
  OutputStream* session = Open(OUT_CATCH_DEFAULT, RECEIVER_ADMIN);
  outTextf(ownerless, 1001);
  EXPECT_EQ(Buffered(ownerless), 0);
  // Empties the session's stream first, so that the first record checked below comes from the call
  // made on that stream.
  Drain(session);
  outTextf(session, 1001);
  std::vector<Record> records = Drain(session);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].type, OUT_REC_TEXT);
  EXPECT_EQ(records[0].text, "BQX1001I Numbered information.");
  outCloseStream(ownerless);
  outCloseStream(session);
}

// A text addressed to a stream stays there, even when ADMIN owns the stream. Only a null stream
// turns the same call into a console message.
TEST_F(OutputTest, TextGoesToItsStreamAndNotToTheConsole) {
  OutputStream* s = Open(OUT_CATCH_MOUNT, RECEIVER_ADMIN);
  outTextf(s, 29001);
  std::vector<Record> records = Drain(s);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].text, "BQX7149I Information text.");
  EXPECT_EQ(service_.console(), "");
  // Without a stream the text is a console message.
  outTextf(nullptr, 29001);
  EXPECT_EQ(service_.console(), "BQX7149I Information text.\n");
  outCloseStream(s);
}

// The owner decides whether a report is doubled on the console: the stream owned by ADMIN causes a
// console line, the one without an owner does not. Both streams get the text themselves.
TEST_F(OutputTest, ReportToASessionStreamAlsoReachesTheConsole) {
  OutputStream* session = Open(OUT_CATCH_MOUNT, RECEIVER_ADMIN);
  outRptf(session, 29001);
  EXPECT_EQ(ReadRecord(session).text, "BQX7149I Information text.");
  EXPECT_EQ(service_.console(), "BQX7149I Information text.\n");

  OutputStream* ownerless = Open(OUT_CATCH_MOUNT, 0);
  outRptf(ownerless, 29003);
  EXPECT_EQ(ReadRecord(ownerless).text, "BQX714bE Error text.");
  // The console still holds just the line of the first report, so the second added nothing.
  EXPECT_EQ(service_.console(), "BQX7149I Information text.\n");
  outCloseStream(session);
  outCloseStream(ownerless);
}

TEST_F(OutputTest, PromptGoesOnlyToItsStream) {
  // This stream would accept broadcast messages with a number. It is there to show that a prompt,
  // though numbered, is not broadcast.
  OutputStream* listener = Open(OUT_CATCH_DEFAULT | OUT_CATCH_NUMBERED_ONLY, RECEIVER_ADMIN);
  OutputStream* s = Open(OUT_CATCH_MOUNT, RECEIVER_ADMIN);
  outPromptf(s, 29001);
  Record r = ReadRecord(s);
  EXPECT_EQ(r.type, OUT_REC_PROMPT);
  EXPECT_EQ(r.text, "BQX7149I Information text.");
  EXPECT_EQ(Buffered(listener), 0);
  EXPECT_EQ(service_.console(), "");
  outCloseStream(s);
  outCloseStream(listener);
}

// A number without a text is not dropped. The record keeps the number asked for, but its severity
// becomes W and its text is the placeholder naming number and language, on the stream as on the
// console.
TEST_F(OutputTest, MissingMessageShowsThePlaceholderAsAWarning) {
  OutputStream* s = Open(OUT_CATCH_DEFAULT, RECEIVER_ADMIN);
  outMsgf(29100);
  Record r = ReadRecord(s);
  ASSERT_EQ(r.type, OUT_REC_MESSAGE);
  EXPECT_EQ((r.bytes[8] << 8) | r.bytes[9], 29100);
  EXPECT_EQ(r.bytes[10], SEV_W);
  EXPECT_NE(r.text.find("Message number 29100 not available for language AMENG"), std::string::npos) << r.text;
  EXPECT_NE(service_.console().find("Message number 29100 not available"), std::string::npos);
  outCloseStream(s);
}

TEST_F(OutputTest, TextMsgGoesToItsStreamOrStraightToTheConsole) {
  TestReceivers receivers;
  // The number is off for every receiver, which stops outTextf on an ownerless stream. Here the
  // text arrives both on such a stream and, with a null stream, on the console.
  receivers.disabledNumber = 1001;  // no enablement applies here
  receivers.install();
  OutputStream* s = Open(OUT_CATCH_MOUNT, 0);
  outTextMsgf(s, 1001);
  EXPECT_EQ(ReadRecord(s).text, "BQX1001I Numbered information.");
  outTextMsgf(nullptr, 1001);
  EXPECT_EQ(service_.console(), "BQX1001I Numbered information.\n");
  outCloseStream(s);
}

TEST_F(OutputTest, FormattedMessageIntoABuffer) {
  // Holds the longest message and its terminating null.
  char buffer[OUT_MAX_MESSAGE + 1];
  EXPECT_EQ(outFmtMsgf(buffer, 29001), static_cast<int>(std::strlen("BQX7149I Information text.")));
  EXPECT_STREQ(buffer, "BQX7149I Information text.");
  // A return of 0 does not mean an empty buffer: the placeholder has been written, and 0 tells the
  // caller that the message itself was not found.
  EXPECT_EQ(outFmtMsgf(buffer, 29100), 0);  // the placeholder
  EXPECT_NE(std::strstr(buffer, "29100"), nullptr);
  OutputStream* s = Open(OUT_CATCH_MOUNT, 1);
  EXPECT_EQ(outSprintf(s, buffer, 29002), static_cast<int>(std::strlen("Plain text without identifier.")));
  outCloseStream(s);
  char newline = 0;
  outGetDefaultLangNewLine(&newline);
  // The tilde is the line-break mark inside message texts; on output it becomes a real line end,
  // as the test of free texts shows.
  EXPECT_EQ(newline, '~');
}

// ---------------------------------------------------------------------------
// Free texts and diagnostics
// ---------------------------------------------------------------------------

TEST_F(OutputTest, DiagnosticIsOneConsoleLineWithFileLineAndThread) {
  // ACTLOG receives diagnostics as message records with number 9999 and severity 6. The text is
  // the same as on the console, only without the line end.
  OutputStream* actlog = Open(OUT_CATCH_DEFAULT, RECEIVER_ACTLOG);
  outDiagf("some/file.cpp", 42, "Something odd: %d.", 7);
  char thread[32];
  // The thread number differs from run to run, so the expected line is built from the calling
  // thread's own id, formatted by the same kernel function.
  pkPrtThreadId(pkGetThreadId(), thread);
  std::string expected = std::string("BQX9999D some/file.cpp(42): ThreadId<") + thread + "> Something odd: 7.";
  EXPECT_EQ(service_.console(), expected + "\n");
  Record r = ReadRecord(actlog);
  ASSERT_EQ(r.type, OUT_REC_MESSAGE);
  EXPECT_EQ((r.bytes[8] << 8) | r.bytes[9], 9999);
  EXPECT_EQ(r.bytes[10], 6);
  EXPECT_EQ(r.text, expected);
  outCloseStream(actlog);
}

TEST_F(OutputTest, DiagnosticReachesActlogOnlyWhenEnabledForIt) {
  TestReceivers receivers;
  receivers.disabledNumber = 9999;
  // Diagnostics obey the enablement of number 9999. With only CONSOLE set, the console gets the
  // text and ACTLOG does not, although its stream is open.
  outtest::SetBit(receivers.only, RECEIVER_CONSOLE);
  receivers.install();
  OutputStream* actlog = Open(OUT_CATCH_DEFAULT, RECEIVER_ACTLOG);
  OUT_DIAG("Not for the activity log.");
  EXPECT_EQ(Buffered(actlog), 0);
  EXPECT_NE(Flat().find("Not for the activity log."), std::string::npos);

  // Neither CONSOLE: nothing on the console.
  receivers.only[0] = 0;
  OUT_DIAG("Nowhere.");
  EXPECT_EQ(service_.console().find("Nowhere."), std::string::npos);
  outCloseStream(actlog);
}

TEST_F(OutputTest, DiagnosticBecomesAnEventWhenTheEventServerHasItEnabled) {
  TestReceivers receivers;
  // Both bits are needed to stand for a running event server that wants the message: active says
  // the receiver is there, enabled that the number is switched on for it.
  outtest::SetBit(receivers.active, RECEIVER_EVENTSERVER);
  outtest::SetBit(receivers.enabled, RECEIVER_EVENTSERVER);
  receivers.install();
  OutputStream* events = Open(OUT_CATCH_DEFAULT, RECEIVER_EVENTSERVER);
  OUT_DIAG("For the event server.");
  std::vector<Record> records = Drain(events);
  ASSERT_EQ(records.size(), 2u);
  // For a diagnostic the message record comes before the event record. For an ordinary message
  // sent to the event server the order is the other way round, so a reader must go by the record
  // type and not by the position.
  EXPECT_EQ(records[0].type, OUT_REC_MESSAGE);
  const Record& e = records[1];
  ASSERT_EQ(e.type, OUT_REC_EVENT);
  EXPECT_EQ((e.bytes[1] << 8) | e.bytes[2], 9999);
  EXPECT_EQ(e.bytes[3], 6);
  EXPECT_EQ(e.bytes[4], 4);  // this server
  EXPECT_NE(EventField(e, 9).find("For the event server."), std::string::npos);
  EXPECT_EQ(EventField(e, 10), "");
  outCloseStream(events);
}

// A free text goes out without an added line end: the console shows the break made from the tilde,
// and nothing after "line two".
TEST_F(OutputTest, FreeTextToAStreamOrToTheConsole) {
  OutputStream* s = Open(OUT_CATCH_MOUNT, 0);
  outPrintf(s, "value %d and %s", 5, "word");
  EXPECT_EQ(ReadRecord(s).text, "value 5 and word");
  EXPECT_EQ(service_.console(), "");
  outPrintf(nullptr, "line one~line two");
  EXPECT_EQ(service_.console(), "line one\nline two");
  outCloseStream(s);
}

TEST_F(OutputTest, OutsideInsertsAreCutAtTheMessageLimit) {
  OutputStream* s = Open(OUT_CATCH_MOUNT, 0);
  // The text comes in through an insert and not through the format, so its length is unknown until
  // it is formatted. It is cut, not refused, and the first OUT_MAX_MESSAGE characters are kept.
  std::string huge(5000, 'q');
  outPrintf(s, "%s", huge.c_str());
  Record r = ReadRecord(s);
  EXPECT_EQ(r.text.size(), static_cast<size_t>(OUT_MAX_MESSAGE));
  EXPECT_EQ(r.text, huge.substr(0, OUT_MAX_MESSAGE));

  std::string format(3000, 'f');
  outPrintf(s, "%s", format.c_str());
  EXPECT_EQ(ReadRecord(s).text.size(), static_cast<size_t>(OUT_MAX_MESSAGE));

  OutputStream* actlog = Open(OUT_CATCH_DEFAULT, RECEIVER_ACTLOG);
  outDiagf("f.cpp", 1, "%s", huge.c_str());
  Record d = ReadRecord(actlog);
  // The prefix with file, line and thread counts towards the limit, so a diagnostic has less room
  // for its own text than a free text has.
  EXPECT_EQ(d.text.size(), static_cast<size_t>(OUT_MAX_MESSAGE));
  outCloseStream(s);
  outCloseStream(actlog);
}

TEST_F(OutputTest, NewlineFilterKeepsEscapedTildes) {
  // A backslash protects just the one tilde after it and is itself kept. In the last pair the
  // first tilde therefore stays and the second is replaced.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"a~b", "a|b"}, {"a\\~b", "a\\~b"}, {"~~", "||"}, {"none", "none"}, {"\\~~", "\\~|"}};
  for (const auto& c : cases) {
    char text[32];
    // The filter works in place, so the constant is first copied to a writable buffer. New cases
    // must fit into its 32 bytes with the null.
    std::strcpy(text, c.in);
    out::FilterNewline(text, '|');
    EXPECT_STREQ(text, c.out) << c.in;
  }
}

TEST_F(OutputTest, ErrorAndTeeWriteWhereTheServiceCannotReach) {
  // outError prints straight to standard output, where the tilde at the end gives the line break.
  // It is captured there and not through the service's console.
  std::string printed = outtest::CaptureStdout([] { outError("Broken: %s.~", "here"); });
  EXPECT_EQ(printed, "BQX9999D Broken: here.\n");
  outTee("Teed %d", 3);
  // The console text gets no line end of its own, whereas the copy in the error file does. The
  // prefix has a colon here, unlike the one from outError.
  EXPECT_EQ(service_.console(), "BQX9999D: Teed 3");
  EXPECT_NE(service_.dir().read("kvosta.err").find("BQX9999D: Teed 3\n"), std::string::npos);
}

TEST_F(OutputTest, FailedConsoleRedirectFallsBackToStandardOutput) {
  // Opened for reading only, so that the redirect itself is accepted and the failure comes with
  // the first write to the file.
  FILE* readOnly = std::fopen(service_.dir().file("console.txt").c_str(), "r");
  ASSERT_NE(readOnly, nullptr);
  outChangeStdOut(readOnly, "readonly.txt");
  // The first message meets the failure. The warning and then the message itself appear on
  // standard output, so the message that found the fault is not lost.
  std::string printed = outtest::Unwrap(outtest::CaptureStdout([] { outMsgf(29001); }));
  EXPECT_NE(printed.find("Message re-direction to file readonly.txt failed - Messages will  be issued to console."),
            std::string::npos)
      << printed;
  EXPECT_NE(printed.find("BQX7149I Information text."), std::string::npos) << printed;
  std::fclose(readOnly);
}

// The stamp is 12 characters and a blank, 13 in all. Positions 2 and 8 are its first colon and the
// point before the milliseconds, and the line itself follows unchanged.
TEST_F(OutputTest, ConsoleLinesCarryATimeStampWhenTheOptionIsOn) {
  service_.options()->consoleTSOption = 1;
  outMsgf(29001);
  std::string console = service_.console();
  // "hh:mm:ss.mmm " in front of the line.
  ASSERT_EQ(console.size(), 13 + std::strlen("BQX7149I Information text.\n")) << console;
  EXPECT_EQ(console[2], ':');
  EXPECT_EQ(console[8], '.');
  EXPECT_EQ(console.substr(13), "BQX7149I Information text.\n");
}

TEST_F(OutputTest, MessageForTheEventServerCarriesItsInsertItems) {
  TestReceivers receivers;
  outtest::SetBit(receivers.active, RECEIVER_EVENTSERVER);
  outtest::SetBit(receivers.enabled, RECEIVER_EVENTSERVER);
  receivers.install();
  OutputStream* events = Open(OUT_CATCH_DEFAULT, RECEIVER_EVENTSERVER);
  // 70000 does not fit into 16 bits, so an insert cut to two bytes would show up as 4464, both in
  // the text and in the item.
  outMsgf(7801, 70000u);
  std::vector<Record> records = Drain(events);
  ASSERT_EQ(records.size(), 2u);
  const Record& e = records[0];
  ASSERT_EQ(e.type, OUT_REC_EVENT);
  EXPECT_EQ((e.bytes[1] << 8) | e.bytes[2], 7801);
  EXPECT_EQ(e.bytes[4], 4);
  EXPECT_EQ(EventField(e, 9), "BQX7801I Server process ID is 70000.");
  // The value reaches the receivers whole, as a 32-bit item.
  EXPECT_EQ((e.bytes[9] << 8) | e.bytes[10], 1);
  std::string area = EventField(e, 10);
  // One integer item: two bytes of length, two of type and four of value. The type is therefore
  // read at offset 2 and the value at offset 4.
  ASSERT_EQ(area.size(), 8u);
  EXPECT_EQ(GetTwo(area.data() + 2), INSERT_INT);
  EXPECT_EQ(GetFour(area.data() + 4), 70000u);
  EXPECT_EQ(records[1].type, OUT_REC_MESSAGE);
  outCloseStream(events);
}

// ---------------------------------------------------------------------------
// Console lines
// ---------------------------------------------------------------------------

TEST_F(OutputTest, WrappedMessageRepeatsItsIdentifierUnderMessageFormat2) {
  // Under the default format only the first of the three lines starts with the identifier. Under
  // format 2 all three do, and the prefix counts towards the limit of 79 characters.
  outMsgf(29005);
  std::string plain = service_.console();
  std::vector<std::string> lines;
  std::stringstream in(plain);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 3u) << plain;
  EXPECT_EQ(lines[0].rfind("BQX714dW ", 0), 0u);
  EXPECT_NE(lines[1].rfind("BQX714dW ", 0), 0u);
  for (const auto& l : lines) EXPECT_LE(l.size(), 79u);

  service_.options()->messageFormat = 2;
  outMsgf(29005);
  // The console text grows from message to message, so the part already checked is cut off by its
  // length.
  std::string both = service_.console().substr(plain.size());
  lines.clear();
  std::stringstream in2(both);
  for (std::string l; std::getline(in2, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 3u) << both;
  for (const auto& l : lines) {
    EXPECT_EQ(l.rfind("BQX714dW ", 0), 0u) << l;
    EXPECT_LE(l.size(), 79u);
  }
}

// ---------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------

EventDescriptor Origin() {
  // Zeroing the whole structure first leaves every member not set below at 0, among them
  // textAsGiven, which one test turns on. The values differ from each other, so a swapped field is
  // noticed.
  EventDescriptor origin{};
  origin.sourceKind = 9;
  origin.sessionNumber = 77;
  std::strcpy(origin.serverName, "SRV1");
  std::strcpy(origin.nodeName, "NODE1");
  std::strcpy(origin.commMethod, "TCPIP");
  std::strcpy(origin.ownerName, "OWNER");
  std::strcpy(origin.highAddress, "127.0.0.1");
  std::strcpy(origin.lowAddress, "1500");
  std::strcpy(origin.scheduleName, "NIGHTLY");
  std::strcpy(origin.domainName, "STANDARD");
  return origin;
}

// The number is carried without its leading ten thousand: 14952 becomes 4952 in the block and
// BQY4952I in the text. The source byte and the session number come from the origin.
TEST_F(OutputTest, ClientEventBlockCarriesItsOriginAndText) {
  OutputStream* events = Open(OUT_CATCH_EVENT, RECEIVER_ADMIN);
  EventDescriptor origin = Origin();
  unsigned char receivers[2] = {0x40, 0};  // ADMIN
  outEventf(14952, 2, receivers, &origin, nullptr);
  Record e = ReadRecord(events);
  ASSERT_EQ(e.type, OUT_REC_EVENT);
  EXPECT_EQ((e.bytes[1] << 8) | e.bytes[2], 4952);
  EXPECT_EQ(e.bytes[3], SEV_I);
  EXPECT_EQ(e.bytes[4], 9);
  EXPECT_EQ((e.bytes[5] << 24) | (e.bytes[6] << 16) | (e.bytes[7] << 8) | e.bytes[8], 77);
  // This is the order of the fields in the block, not of the structure: the owner comes before the
  // communication method.
  const char* names[] = {"SRV1", "NODE1", "OWNER", "TCPIP", "127.0.0.1", "1500", "NIGHTLY", "STANDARD"};
  for (int pair = 1; pair <= 8; ++pair) EXPECT_EQ(EventField(e, pair), names[pair - 1]) << pair;
  EXPECT_EQ(EventField(e, 9), "BQY4952I Client says hello.");
  // The names come first, then the inserts, then the text.
  int textOffset = (e.bytes[18 + 8 * 4] << 8) | e.bytes[18 + 8 * 4 + 1];
  // Offsets count from the end of the header. The eight names take 47 bytes and there are no
  // inserts, so the text starts at 47. Its pair is the ninth; pairs begin at byte 18 and take four
  // bytes each, which puts it at byte 50.
  EXPECT_EQ(textOffset, 4 + 5 + 5 + 5 + 9 + 4 + 7 + 8);
  EXPECT_EQ(service_.console(), "");  // CONSOLE is not among the event's receivers
  outCloseStream(events);
}

TEST_F(OutputTest, ClientEventOnTheConsoleNamesSessionAndNode) {
  EventDescriptor origin = Origin();
  // The console prints an event only if its receiver mask has the CONSOLE bit. Session and node
  // are put in between the identifier and the text, where the event block has neither.
  unsigned char receivers[2] = {0x80 | 0x40, 0};  // CONSOLE and ADMIN
  outEventf(14952, 2, receivers, &origin, nullptr);
  EXPECT_EQ(service_.console(), "BQY4952I (Session: 77, Node: NODE1) Client says hello\n");
}

TEST_F(OutputTest, ClientEventWithItsOwnTextAndSeverity7) {
  OutputStream* events = Open(OUT_CATCH_EVENT, RECEIVER_ADMIN);
  EventDescriptor origin = Origin();
  // Makes the client's text go out exactly as given, without an identifier in front, and the
  // severity 3 is taken over too.
  origin.textAsGiven = 1;
  unsigned char receivers[2] = {0x40, 0};
  outEventf(14952, 3, receivers, &origin, "Text of the client.");
  Record e = ReadRecord(events);
  EXPECT_EQ(e.bytes[3], 3);
  EXPECT_EQ(EventField(e, 9), "Text of the client.");
  EXPECT_EQ(EventField(e, 10), "");

  std::string huge(5000, 'c');
  // With 7 the severity becomes I, and the identifier is put in front even though textAsGiven is
  // still set. The identifier counts towards the limit, so fewer than OUT_MAX_MESSAGE letters of
  // the text remain.
  outEventf(14952, 7, receivers, &origin, huge.c_str());
  e = ReadRecord(events);
  EXPECT_EQ(e.bytes[3], SEV_I);
  std::string text = EventField(e, 9);
  EXPECT_EQ(text.rfind("BQY4952I ccc", 0), 0u);
  EXPECT_EQ(text.size(), static_cast<size_t>(OUT_MAX_MESSAGE));
  outCloseStream(events);
}

TEST_F(OutputTest, ForwardedEventKeepsItsInsertItemsWhole) {
  OutputStream* events = Open(OUT_CATCH_EVENT, RECEIVER_ADMIN);
  EventDescriptor origin = Origin();
  // A 32-bit integer item holding 70000 and a string item.
  unsigned char items[4 + 4 + 4 + 3];
  // The length of an item includes its own four-byte head: 8 for the integer, and 7 for "abc",
  // which has no terminating null. Together they fill the array of 15 bytes.
  SetTwo(items, 8);
  SetTwo(items + 2, INSERT_INT);
  SetFour(items + 4, 70000);
  SetTwo(items + 8, 7);
  SetTwo(items + 10, INSERT_STRING);
  std::memcpy(items + 12, "abc", 3);
  unsigned char receivers[2] = {0x80 | 0x40, 0};
  outServEventf(14500, 0, receivers, &origin, "BQY4500 Forwarded text.", 2, sizeof(items), items, 0);
  Record e = ReadRecord(events);
  ASSERT_EQ(e.type, OUT_REC_EVENT);
  EXPECT_EQ((e.bytes[1] << 8) | e.bytes[2], 4500);
  EXPECT_EQ(e.bytes[3], SEV_I);  // no severity given: I
  // The source is 5 although the origin says 9: for a forwarded event the way it arrived decides,
  // not sourceKind.
  EXPECT_EQ(e.bytes[4], 5);      // received from another server
  EXPECT_EQ((e.bytes[9] << 8) | e.bytes[10], 2);
  std::string area = EventField(e, 10);
  ASSERT_EQ(area.size(), sizeof(items));
  EXPECT_EQ(GetFour(area.data() + 4), 70000u);
  // The identifier is added even though the forwarded text already begins with a similar one. On
  // the console the parentheses name the server, where a client event names the node.
  EXPECT_EQ(EventField(e, 9), "BQY4500I BQY4500 Forwarded text.");
  EXPECT_EQ(service_.console(), "BQY4500I (Session: 77, Server: SRV1) BQY4500 Forwarded text.\n");
  outCloseStream(events);
}

TEST_F(OutputTest, ForwardedEventWithMalformedItemsKeepsOnlyTheWholeOnes) {
  OutputStream* events = Open(OUT_CATCH_EVENT, RECEIVER_ADMIN);
  EventDescriptor origin = Origin();
  unsigned char items[8 + 4];
  SetTwo(items, 8);
  SetTwo(items + 2, INSERT_INT);
  SetFour(items + 4, 1);
  // Only four bytes are left at this point. The item is dropped, and the count in the block is
  // corrected from the 2 the caller gave to 1, so that it matches the 8 bytes of items carried
  // along.
  SetTwo(items + 8, 200);  // claims more bytes than there are
  SetTwo(items + 10, INSERT_STRING);
  unsigned char receivers[2] = {0x40, 0};
  outServEventf(25000, 3, receivers, &origin, "Text.", 2, sizeof(items), items, 0);
  Record e = ReadRecord(events);
  EXPECT_EQ((e.bytes[9] << 8) | e.bytes[10], 1);
  EXPECT_EQ(EventField(e, 10).size(), 8u);
  EXPECT_EQ(e.bytes[3], 3);
  outCloseStream(events);
}

// Calls the block builder directly with a fixed date, so that every header byte can be compared.
// 1234 appears as 0x04, 0xD2 and 2024 as 0x07, 0xE8. The session is 0 because none is set.
TEST_F(OutputTest, MessageEventBlockPutsTheTextBeforeTheInserts) {
  out::EventParts parts{};
  parts.number = 1234;
  parts.severity = SEV_W;
  parts.source = 4;
  parts.date[0] = 2024;
  parts.date[1] = 2;
  parts.date[2] = 29;
  parts.date[3] = 23;
  parts.date[4] = 59;
  parts.date[5] = 58;
  unsigned char items[8];
  SetTwo(items, 8);
  SetTwo(items + 2, INSERT_INT);
  SetFour(items + 4, 0x12345678);
  parts.insertArea = items;
  parts.insertLength = 8;
  parts.insertCount = 1;
  parts.text = "BQX1234W x";
  parts.textLength = 10;
  // Sized for the largest block, since the builder is given no length for its output.
  unsigned char block[out::OUT_EVENT_BLOCK_MAX];
  int n = out::BuildEventBlock(parts, block);
  ASSERT_EQ(n, OUT_EVENT_HEADER + 10 + 8);
  EXPECT_EQ(std::vector<unsigned char>(block, block + 18),
            Bytes({5, 0x04, 0xD2, 3, 4, 0, 0, 0, 0, 0, 1, 0x07, 0xE8, 2, 29, 23, 59, 58}));
  // Without an origin the eight name pairs are 0 in offset and length, so the text is the first
  // thing behind the header.
  for (int pair = 1; pair <= 8; ++pair) EXPECT_EQ(GetFour(block + 18 + (pair - 1) * 4), 0u) << pair;
  EXPECT_EQ(GetTwo(block + 18 + 8 * 4), 0);       // text at 0
  EXPECT_EQ(GetTwo(block + 18 + 8 * 4 + 2), 10);
  // The text has 10 bytes, so the inserts start at 10. A client event keeps its text last, so a
  // reader must use the offsets and not assume an order.
  EXPECT_EQ(GetTwo(block + 18 + 9 * 4), 10);      // inserts after it
  EXPECT_EQ(GetTwo(block + 18 + 9 * 4 + 2), 8);
  for (int pair = 11; pair <= 14; ++pair) EXPECT_EQ(GetFour(block + 18 + (pair - 1) * 4), 0u) << pair;
  // Behind the header come the 10 bytes of text and the item's four-byte head, then the value.
  EXPECT_EQ(GetFour(block + OUT_EVENT_HEADER + 10 + 4), 0x12345678u);
}

}  // namespace
