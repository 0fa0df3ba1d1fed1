// The device-driver trace: the ring and its control block, the trace
// request in both record forms, and the formatter.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "san/dd.h"

namespace {

// Exercises the trace ring, which is shared by the whole process, so the fixture restarts it
// before and after each of its tests. Lines go in through dd_trace or dd_start_trace and are
// stored as two hex digits of entry size, the text, a newline and a NUL, with a marker after the
// newest entry. Requests then switch flags, query counters or copy the ring out. Reading needs a
// fixed order: switch recording on, record, set the stop bit 0x100, and only then read. The
// formatter tests at the end need no ring.
class DdTrace : public ::testing::Test {
 protected:
  void SetUp() override { dd_trace_restart_for_test(); }
  void TearDown() override { dd_trace_restart_for_test(); }

  static int Set(uint32_t flags) {
    DdTraceRequest r{};
    r.subcommand = DD_TRACE_SET;
    r.flags = flags;
    return dd_trace_cmd(&r);
  }
  static DdTraceRequest Query() {
    DdTraceRequest r{};
    r.subcommand = DD_TRACE_QUERY;
    // EXPECT and not ASSERT, because a gtest ASSERT can only be used in a function that returns
    // void.
    EXPECT_EQ(dd_trace_cmd(&r), 0);
    return r;
  }
  static int Read(std::vector<uint8_t>* out, DdTraceRequest* r) {
    *r = {};
    r->subcommand = DD_TRACE_READ;
    r->buffer = out->data();
    r->bufferLength = static_cast<int32_t>(out->size());
    return dd_trace_cmd(r);
  }
  // Numeric fields of the control block are text, eight hex digits each, so they are compared as
  // strings of fixed length.
  static std::string Field(const char* label) { return std::string(dd_trace_control_field(label), 8); }
};

TEST_F(DdTrace, OneShortLineAndALongOne) {
  EXPECT_EQ(dd_trace_flags, 0x44u);
  EXPECT_EQ(*dd_trace_control_field("Initialized: "), 'N');
  dd_trace("0123456789");
  // 0x26 is 38: an entry of 14 bytes (2 + 10 + newline + NUL) and the 24-byte marker.
  EXPECT_EQ(Field("Usage: "), "00000026");
  EXPECT_EQ(Field("Entry Count: "), "00000001");
  EXPECT_EQ(Field("Capacity: "), "000f4240");
  EXPECT_EQ(*dd_trace_control_field("Initialized: "), 'Y');
  const uint8_t* ring = dd_trace_ring();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ring), 14), std::string("0e0123456789\n\0", 14));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ring) + 14), "19ORVA TRACE NEXT ENTRY");

  dd_trace(std::string(300, 'a').c_str());
  // The text is cut to 250 characters, so the entry takes 2 + 250 + 2 = 254 bytes, 0xfe. It starts
  // at offset 14, where the marker stood, and its text starts at 16.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ring) + 14, 2), "fe");
  EXPECT_EQ(ring[16 + 250], '\n');
  EXPECT_EQ(Field("Usage: "), "00000124");  // 14 + 254 + 24
  EXPECT_EQ(Field("Last Entry Offset: "), "0000000e");
}

TEST_F(DdTrace, ReadIsRefusedWhileRecordingAndGivesTheRingOldestFirst) {
  ASSERT_EQ(Set(0x4C), 0);  // recording on: ring reset
  dd_start_trace(DD_TRACE_LINE_ENTRY, "dd_scsi_cmd", 0);
  dd_start_trace(DD_TRACE_LINE_DETAIL, "cmd %d rc %d", 2, DD_TA(3), DD_TA(-1));
  dd_start_trace(DD_TRACE_LINE_EXIT, "dd_scsi_cmd", 1, DD_TA(6));
  std::vector<uint8_t> buffer(4096);
  DdTraceRequest r{};
  // Refused with 12 because the stop bit is not set yet.
  EXPECT_EQ(Read(&buffer, &r), 12);
  ASSERT_EQ(Set(0x14C), 0);  // stopped
  ASSERT_EQ(Read(&buffer, &r), 0);
  std::string text(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(r.returned));
  // The explicit lengths keep the embedded NULs, which a plain literal conversion would stop at.
  // Each prefix equals its entry's length: 0x15 is 21, 0x0f is 15 and 0x25 is 37. The marker is
  // returned too but is not in entryCount.
  std::string want = std::string("15ENTRY dd_scsi_cmd\n\0", 21) + std::string("0fcmd 3 rc -1\n\0", 15) +
                     std::string("25EXIT dd_scsi_cmd TRC = 0x00000006\n\0", 37) +
                     std::string("19ORVA TRACE NEXT ENTRY\0", 24);
  EXPECT_EQ(text, want);
  EXPECT_EQ(r.entryCount, 3);
  // Stopped: nothing more is recorded.
  dd_trace("ignored");
  EXPECT_EQ(Query().entryCount, 3);
}

TEST_F(DdTrace, SetRequestsAreChecked) {
  dd_trace("x");
  ASSERT_EQ(Query().entryCount, 1);
  EXPECT_EQ(Set(0x08), 0);  // switching recording on resets the ring
  EXPECT_EQ(Query().entryCount, 0);
  EXPECT_EQ(Query().flags, 0x08u);
  EXPECT_EQ(Set(0x2000), 1);
  EXPECT_EQ(Set(0x208), 1);  // bit 9 changes only with recording switched on
  EXPECT_EQ(Set(0x1000), 0);
  EXPECT_EQ(Query().flags & 0x1FFu, 0u);
  // The same value was refused above while 0x08 was already on. It passes now because 0x1000
  // cleared the low bits, so this request itself switches recording on.
  EXPECT_EQ(Set(0x208), 0);
  EXPECT_EQ(Query().flags, 0x208u);
  DdTraceRequest r{};
  r.subcommand = 7;
  EXPECT_EQ(dd_trace_cmd(&r), 1);
  r.subcommand = DD_TRACE_RESET;
  dd_trace("y");
  EXPECT_EQ(dd_trace_cmd(&r), 0);
  // A reset ring counts 0 bytes, not even the 24 of a marker.
  EXPECT_EQ(Query().usage, 0);
}

TEST_F(DdTrace, TheRingWrapsRemovingOnlyTheOldestEntries) {
  ASSERT_EQ(Set(0x48), 0);
  const std::string line(246, 'z');  // 250 bytes an entry
  // 1,000,000 - 24 bytes hold 3999 entries; the 4000th removes the first.
  for (int i = 0; i < 3999; ++i) dd_trace(line.c_str());
  DdTraceRequest q = Query();
  EXPECT_EQ(q.entryCount, 3999);
  EXPECT_EQ(q.usage, 3999 * 250 + 24);
  EXPECT_EQ(q.lapCount, 0);
  // Usage stands at 999,774, so another 250 bytes would exceed 1,000,000. One entry goes and one
  // comes: the count stays at 3999 and the oldest now starts at 250.
  dd_trace(line.c_str());
  q = Query();
  EXPECT_EQ(q.entryCount, 3999);
  EXPECT_EQ(q.firstOffset, 250);
  EXPECT_EQ(q.totalEntries, 4000);
  // Keep going until the oldest entry that is removed crosses the end.
  for (int i = 0; i < 4000; ++i) dd_trace(line.c_str());
  q = Query();
  EXPECT_GE(q.lapCount, 1);
  EXPECT_LE(static_cast<uint32_t>(q.usage), DD_TRACE_CAPACITY);
  ASSERT_EQ(Set(0x148), 0);
  std::vector<uint8_t> buffer(DD_TRACE_CAPACITY);
  DdTraceRequest r{};
  ASSERT_EQ(Read(&buffer, &r), 0);
  ASSERT_EQ(r.returned, q.usage);
  // Entries follow one another from the oldest to the marker.
  size_t at = 0;
  int entries = 0;
  while (at + 2 <= static_cast<size_t>(r.returned)) {
    uint32_t n = (dd_trace_hctouc(static_cast<char>(buffer[at])) << 4) | dd_trace_hctouc(static_cast<char>(buffer[at + 1]));
    // Four bytes is the size of an empty line. The check also keeps the walk moving, since
    // characters that are not hex digits convert to 0 and the loop would never advance.
    ASSERT_GE(n, 4u);
    // Tested before the newline check, because the marker does not end in a newline.
    if (std::memcmp(buffer.data() + at, "19ORVA TRACE NEXT ENTRY", 23) == 0) break;
    EXPECT_EQ(buffer[at + n - 2], '\n');
    at += n;
    ++entries;
  }
  EXPECT_EQ(entries, q.entryCount);
  EXPECT_EQ(at + 24, static_cast<size_t>(r.returned));
}

TEST_F(DdTrace, RecordFormsKeepPointersWhole) {
  ASSERT_EQ(Set(0x48), 0);
  dd_trace("hello");
  ASSERT_EQ(Set(0x148), 0);
  std::vector<uint8_t> buffer(256);
  // The wide record as used here: subcommand at 0, ring address at 8, buffer address at 16, buffer
  // length at 24 and returned length at 28. Fields are copied with memcpy because a byte array
  // promises no alignment for them.
  uint8_t wide[68] = {};
  int32_t sub = DD_TRACE_READ, length = 256;
  std::memcpy(wide, &sub, 4);
  uint64_t address = reinterpret_cast<uintptr_t>(buffer.data());
  std::memcpy(wide + 16, &address, 8);
  std::memcpy(wide + 24, &length, 4);
  ASSERT_EQ(dd_trace_cmd_record(wide, 1), 0);
  int32_t returned;
  std::memcpy(&returned, wide + 28, 4);
  EXPECT_EQ(returned, 9 + 24);
  uint64_t ring;
  std::memcpy(&ring, wide + 8, 8);
  EXPECT_EQ(ring, reinterpret_cast<uintptr_t>(dd_trace_ring()));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), 7), "09hello");
  // The 60-byte form cannot carry the buffer's address: a read answers 1.
  uint8_t narrow[60] = {};
  std::memcpy(narrow, &sub, 4);
  EXPECT_EQ(dd_trace_cmd_record(narrow, 0), 1);
  sub = DD_TRACE_QUERY;
  std::memcpy(narrow, &sub, 4);
  ASSERT_EQ(dd_trace_cmd_record(narrow, 0), 0);
  int32_t capacity, count, flags;
  std::memcpy(&flags, narrow + 4, 4);
  std::memcpy(&capacity, narrow + 28, 4);
  std::memcpy(&count, narrow + 32, 4);
  EXPECT_EQ(flags, 0x148);
  EXPECT_EQ(capacity, 1000000);
  // The refused read left the ring alone: "hello" is still counted.
  EXPECT_EQ(count, 1);
}

TEST_F(DdTrace, DumpAfterAnInconsistencyLeavesTheLineOut) {
  ASSERT_EQ(Set(0x48), 0);
  dd_trace("one");
  // A size that reads as 0 where the oldest entry should be is an
  // inconsistency: it is dumped and the ring starts afresh.
  const std::string big(246, 'q');
  // Usage is now 7 + 3999 * 250 + 24 = 999,781 with nothing removed, so "one" is still the oldest
  // entry, at offset 0.
  for (int i = 0; i < 3999; ++i) dd_trace(big.c_str());
  uint8_t* ring = const_cast<uint8_t*>(dd_trace_ring());
  ring[0] = '0';
  ring[1] = '0';
  // 23 + 223 = 246 characters make an entry of 250 bytes, more than the 219 left. A line of up to
  // 215 characters would fit and never touch the damaged size.
  std::string recorded = "the line being recorded" + std::string(223, '.');
  dd_trace(recorded.c_str());
  EXPECT_EQ(Query().entryCount, 0);
  EXPECT_TRUE(Query().flags & DD_TRACE_DUMPED);
  const char* area = reinterpret_cast<const char*>(dd_trace_dump_area());
  EXPECT_EQ(std::string(area + 4, 15), "ORVA_DUMP_BEGIN");
  // Built with an explicit length so that the searches below run past any NUL in the area.
  std::string text(area, DD_TRACE_DUMP_SIZE);
  EXPECT_NE(text.find("BUG 2 first_space 0 detected"), std::string::npos);
  EXPECT_NE(text.find("the line being recorded"), std::string::npos);
  // A read with room beyond the ring gets the dump area at 1,000,000.
  ASSERT_EQ(Set(0x148), 0);
  std::vector<uint8_t> buffer(DD_TRACE_CAPACITY + DD_TRACE_DUMP_SIZE);
  DdTraceRequest r{};
  ASSERT_EQ(Read(&buffer, &r), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()) + DD_TRACE_CAPACITY + 4, 15), "ORVA_DUMP_BEGIN");
}

TEST(DdTraceSprintf, Conversions) {
  // The count says how many arguments are valid. Some results differ from C printf: %4x pads with
  // zeros (00ab) and an unknown conversion loses only its percent sign. A zero argument for %s
  // prints (null), and * takes its width from the next argument, so "%*d" with 4 and 7 gives three
  // blanks and a 7.
  struct Case {
    const char* format;
    int count;
    DdTraceArg a1, a2, a3;
    const char* want;
  } cases[] = {
      {"%d|%u|%x|%X", 2, DD_TA(-5), DD_TA(7), 0, "-5|7|0|0"},  // arguments beyond the count read as 0
      {"%5d|%-5d|%05d", 3, DD_TA(42), DD_TA(42), DD_TA(42), "   42|42   |00042"},
      {"%+d % d", 2, DD_TA(3), DD_TA(3), 0, "+3  3"},
      {"%#x %#o %#x", 3, DD_TA(255), DD_TA(8), DD_TA(0), "0xff 010 0"},
      {"%4x|%08X", 2, DD_TA(0xab), DD_TA(0xbeef), 0, "00ab|0000BEEF"},
      {"%llx", 1, DD_TA(-1), 0, 0, "ffffffffffffffff"},
      {"%x", 1, DD_TA(-1), 0, 0, "ffffffff"},
      {"%.3s|%6s|%-4s|", 3, DD_TP("abcdef"), DD_TP("ab"), DD_TA(0), "abc|    ab|(null)|"},
      {"%c%c", 2, DD_TA('o'), DD_TA('k'), 0, "ok"},
      {"100%% %q", 0, 0, 0, 0, "100% q"},
      {"%*d", 2, DD_TA(4), DD_TA(7), 0, "   7"},
  };
  for (const Case& c : cases) EXPECT_STREQ(dd_trace_sprintf(c.format, c.count, c.a1, c.a2, c.a3), c.want) << c.format;
  // Lines are cut to 255 characters whatever the widths.
  std::string cut = dd_trace_sprintf("%300d%s", 2, DD_TA(1), DD_TP("tail"));
  EXPECT_EQ(cut.size(), 255u);
  std::string p = dd_trace_sprintf("%p", 1, DD_TA(0x1234));
  EXPECT_EQ(p, "1234");
  EXPECT_EQ(dd_trace_hctouc('F'), 15);
  // An invalid digit gives 0, the same as '0', so callers cannot detect it from the result.
  EXPECT_EQ(dd_trace_hctouc('g'), 0);
  // Eight digits and a ninth zero byte, which ends the string for the comparison.
  char digits[9] = {};
  dd_trace_ultohca(0xDEADBEEF, digits);
  EXPECT_STREQ(digits, "deadbeef");
  EXPECT_EQ(dd_trace_hcatoul(digits), 0xDEADBEEFu);
}

}  // namespace
