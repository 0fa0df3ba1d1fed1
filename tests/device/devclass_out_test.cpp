// The output forms of a device class: the DEFINE DEVCLASS line of the device
// configuration file (golden lines, each parsed back to the same values),
// the CAPACITY text of DEVCLASSES at its borders, the recovery-plan stanza,
// and the refusals of QUERY DEVCLASS.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "devadmin/devadmin.h"
#include "recovery/rvx.h"
#include "storage/ss.h"
#include "tests/device/device_test_support.h"

namespace {

using pvrtest::Items;

// A class row as the storage services' query returns it.
struct QueryRow {
  // Value-initialised, so a field the constructor does not set, such as numPools in a row built
  // without pools, reads as zero.
  DevClassQuery q{};
  // The row copies what it needs from the item list, so the list may change or go away afterwards.
  // The row itself must not be copied: its items point into its own values array, and a copy would
  // still point into the first row. LineOf therefore takes it by reference.
  explicit QueryRow(const std::string& name, Items& items, int pools = 0) {
    std::snprintf(q.name, sizeof q.name, "%s", name.c_str());
    q.numPools = pools;
    std::snprintf(q.admin, sizeof q.admin, "ADMIN");
    PackedDate d{126, 7, 15, 10, 0, 0};
    DateToBytes(d, q.date);
    for (int i = 0; i < items.count(); ++i) {
      q.items[i] = items.data()[i];
      std::memcpy(q.values[i], items.data()[i].value, static_cast<size_t>(items.data()[i].length));
      // The struct copy above brought along a pointer into the caller's list; this turns it to the
      // row's own copy of the bytes.
      q.items[i].value = q.values[i];
    }
    q.numItems = items.count();
  }
};

// What a writer produced in memory.
template <typename Write>
std::string Written(Write write, int* rc) {
  // open_memstream allocates this buffer and sets both variables through their addresses. They are
  // only dependable after a flush or close, and the caller must free the buffer.
  char* buffer = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&buffer, &size);
  HiLo64 bytes{0, 0};
  *rc = write(f, &bytes);
  // The close must come before the string is built, since it brings buffer and size up to date.
  // The string takes an explicit size, so a zero byte in the output would not cut it short.
  std::fclose(f);
  std::string text(buffer != nullptr ? buffer : "", size);
  std::free(buffer);
  // Checked for each writer that goes through here: the byte count it reports must equal what
  // reached the stream. The count starts at zero, and only its low word is compared.
  EXPECT_EQ(bytes.lo, text.size());
  return text;
}

// Runs the DEFINE DEVCLASS writer on one row. The text is the result and the writer's return code
// goes to rc, so a test can look at either.
std::string LineOf(QueryRow& row, int* rc) {
  return Written([&](FILE* f, HiLo64* b) { return pvrWriteDevClass(nullptr, &row.q, f, b); }, rc);
}

// Splits a 64-bit count into its low and high words, low word first. 2 GB gives 0x80000000 and 0;
// 5 GB, which is 0x140000000, gives 0x40000000 and 1.
HiLo64 Bytes(uint64_t v) { return HiLo64{static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)}; }

// Fixture for the writers that need the message service and the served device types. The member
// order matters: device_ is built from the path of dir_, so dir_ must be declared before it, and
// is then also destroyed after it.
class DevClassOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(messages_.ok());
    pvrtest::LayerUp();
    device_.ServeAttributesFor(DEVTYPE_FILE, "FILE");
    device_.ServeAttributesFor(DEVTYPE_REMOVABLEFILE, "REMOVABLEFILE");
  }
  void TearDown() override { PvrDestroyDevClasses(); }

  // The list includes 2020, 2023 and 2343, the numbers QueryDevclassRefusals looks for in the
  // output.
  outtest::OutputService messages_{srcmsg::WithSourceMessages(
      {132, 2004, 2020, 2023, 2343, 8361, 8362, 8363, 8365, 8366, 8367, 9999, 23173, 23192, 23193, 28470, 28471,
       28475, 28473, 28472, 28474, 28476, 28477, 28478, 28479, 23100, 29311, 29312, 29303, 23187, 23188, 23401,
       23402, 23560, 23561, 29308})};
  zoztest::TempDir dir_;
  testdev::TestDeviceType device_{dir_.path()};
};

// A line per kind of class, and each line parsed back through DEFINE
// DEVCLASS gives the same values.
TEST_F(DevClassOutput, DefineLinesReadBackToTheSameAttributes) {
  struct Case {
    const char* name;
    std::function<void(Items&)> fill;
    const char* line;
  };
  const uint64_t kTwoGb = uint64_t{2} << 30;
  // Directories must exist to be parsed back.
  const std::string plain = dir_.path(), blank = dir_.path() + "/my files";
  // The blank in this name makes the writer put the DIRECTORY value in quotes; the plain path is
  // written without them.
  ASSERT_EQ(mkdir(blank.c_str(), 0700), 0);
  // Kept in a named string because the table below stores only its c_str(); the string has to
  // outlive the loop. MAXCAPACITY=4096K is not among the attributes filled in, so the writer
  // supplies it.
  const std::string fileLine = "DEFINE DEVCLASS FILECLASS DEVTYPE=FILE FORMAT=DRIVE MAXCAPACITY=4096K MOUNTLIMIT=4 "
                               "DIRECTORY=" + plain + " SHARED=YES\n";
  const std::string blankLine = "DEFINE DEVCLASS BLANKDIR DEVTYPE=FILE FORMAT=DRIVE MAXCAPACITY=4096K MOUNTLIMIT=1 "
                                "DIRECTORY=\"" + blank + "\"\n";
  // Attributes left out of a row still appear in its line with a default: MOUNTWAIT=60,
  // MOUNTRETENTION=60 and PREFIX=ORVA for TAPE, MOUNTLIMIT=1 for BLANKDIR. SHARED=YES appears only
  // for the class that sets it. The 2 GB estimate is written in kilobytes: 2147483648 / 1024 =
  // 2097152K.
  std::vector<Case> cases = {
      {"TAPE",
       [&](Items& i) {
         i.Int(PVR_ATTR_DEVTYPE, testdev::kRow).Int(PVR_ATTR_FORMAT, testdev::kFormat2).Text(PVR_ATTR_LIBRARY, "LIB1");
         HiLo64 b = Bytes(kTwoGb);
         i.Int(PVR_ATTR_MOUNTLIMIT, PVR_MOUNTLIMIT_DRIVES);
         // A capacity travels as the eight raw bytes of a HiLo64. The length is given because the
         // value holds zero bytes, at which a plain C string would end.
         i.Text(PVR_ATTR_ESTCAPACITY, std::string(reinterpret_cast<char*>(&b), 8));
       },
       "DEFINE DEVCLASS TAPE DEVTYPE=TESTDEV FORMAT=TD2 ESTCAPACITY=2097152K MOUNTLIMIT=DRIVES MOUNTWAIT=60 "
       "MOUNTRETENTION=60 PREFIX=ORVA LIBRARY=LIB1\n"},
      {"FILECLASS",
       [&](Items& i) {
         i.Int(PVR_ATTR_DEVTYPE, DEVTYPE_FILE).Int(PVR_ATTR_MOUNTLIMIT, 4).Int(PVR_ATTR_SHARED, 1);
         i.Text(PVR_ATTR_DIRECTORY, plain);
       },
       fileLine.c_str()},
      {"BLANKDIR",
       [&](Items& i) {
         i.Int(PVR_ATTR_DEVTYPE, DEVTYPE_FILE).Text(PVR_ATTR_DIRECTORY, blank);
       },
       blankLine.c_str()},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Items items;
    // The list starts with a PVR_ATTR_NONE item of 0, the same item the DEFINE parser leaves in
    // its result.
    items.Int(PVR_ATTR_NONE, 0);
    c.fill(items);
    QueryRow row(c.name, items);
    int rc = -1;
    std::string line = LineOf(row, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(line, c.line);

    // Read back: the parser gives a list whose values are the written ones.
    pvrtest::Command command(line.substr(0, line.size() - 1));
    Items parsed;
    int count = 0, out = 0;
    ASSERT_EQ(pvrParseDefineDevClass(command.get(), 0, parsed.data(), PVR_ATTRIB_ITEMS, &count, &out), 0)
        << command.Output();
    *parsed.countAddress() = count;
    // QueryRow reads the number of items from the list, so the parser's count has to be stored in
    // the list before this.
    QueryRow again(c.name, parsed);
    int rc2 = -1;
    // The values are compared by writing them again: equal text means that each printed attribute
    // survived the parse.
    EXPECT_EQ(LineOf(again, &rc2), line);
  }
}

// An empty line with code 0 is a good result for DISK, which has no attributes. A row that has
// attributes but no device type is an error, 21.
TEST_F(DevClassOutput, LineOfTheDiskRowIsEmptyAndMissingDeviceTypeIs21) {
  Items none;
  QueryRow disk("DISK", none);
  int rc = -1;
  EXPECT_EQ(LineOf(disk, &rc), "");
  EXPECT_EQ(rc, 0);
  Items noType;
  noType.Int(PVR_ATTR_MOUNTLIMIT, 2);
  QueryRow bad("BAD", noType);
  LineOf(bad, &rc);
  EXPECT_EQ(rc, 21);
  // Both capacities: only ESTCAPACITY is written.
  Items both;
  HiLo64 est = Bytes(uint64_t{1} << 30), max = Bytes(uint64_t{3} << 30);
  both.Int(PVR_ATTR_DEVTYPE, testdev::kRow).Text(PVR_ATTR_LIBRARY, "L");
  both.Text(PVR_ATTR_ESTCAPACITY, std::string(reinterpret_cast<char*>(&est), 8));
  both.Text(PVR_ATTR_MAXCAPACITY, std::string(reinterpret_cast<char*>(&max), 8));
  QueryRow two("TWO", both);
  std::string line = LineOf(two, &rc);
  // The blank before the keyword is part of the search, so a longer word ending in ESTCAPACITY
  // would not match. 1 GB is 1048576K.
  EXPECT_NE(line.find(" ESTCAPACITY=1048576K"), std::string::npos) << line;
  EXPECT_EQ(line.find("MAXCAPACITY"), std::string::npos) << line;
}

// Sizes are rounded up to whole kilobytes, and 1024 of a unit become 1 of the next. 1047552 bytes
// are exactly 1023K; one byte more rounds up to 1024K and so shows as 1M. The same happens between
// 1023M and 1G.
TEST(DevClassCapacity, TextAtTheBorders) {
  struct Case {
    uint64_t bytes;
    const char* text;
  } cases[] = {
      {1, "1K"},
      {1024, "1K"},
      {1025, "2K"},
      {1048576 - 1024, "1023K"},
      {1048576 - 1024 + 1, "1M"},
      {1048576, "1M"},
      {1073741824 - 1048576, "1023M"},
      {1073741824 - 1048576 + 1, "1G"},
      {uint64_t{5} << 30, "5G"},
  };
  for (const Case& c : cases) EXPECT_EQ(pvr::DevClassCapacityText(c.bytes), c.text) << c.bytes;
}

// The plan stanza: one line per heading, right-aligned to the widest, and
// an empty line; the platform shows neither drive letters nor two-sided
// media, so 17 lines and the empty one, 18 in all.
TEST_F(DevClassOutput, PlanStanza) {
  Items items;
  items.Int(PVR_ATTR_NONE, 0).Int(PVR_ATTR_DEVTYPE, DEVTYPE_FILE).Int(PVR_ATTR_MOUNTLIMIT, PVR_MOUNTLIMIT_DRIVES);
  items.Text(PVR_ATTR_LIBRARY, "FLIB");
  QueryRow row("FILES", items, 2);
  int rc = -1;
  std::string text =
      Written([&](FILE* f, HiLo64* b) { return pvrRvxPrQueryDevClass(nullptr, &row.q, f, b); }, &rc);
  ASSERT_EQ(rc, 0);
  std::vector<std::string> lines;
  // Cuts the text at each newline. The stanza ends in two of them, so the last piece is the empty
  // line, counted as the eighteenth.
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  // This has to be an ASSERT, because the checks below index the lines directly.
  ASSERT_EQ(lines.size(), 18u) << text;
  EXPECT_EQ(lines[17], "");
  const std::string widest = "Last Update by (administrator)";
  // Builds the whole expected line. The widest heading has 30 characters, so "Device Type" with 11
  // gets 19 blanks in front.
  auto expect = [&](int i, const std::string& heading, const std::string& value) {
    EXPECT_EQ(lines[static_cast<size_t>(i)], std::string(widest.size() - heading.size(), ' ') + heading + ": " + value);
  };
  expect(0, "Device Class Name", "FILES");
  expect(1, "Device Access Strategy", "Sequential");
  expect(3, "Device Type", "FILE");
  expect(4, "Format", "DRIVE");
  expect(5, "Est/Max Capacity (MB)", "4.0");
  // No capacity was filled in; 4.0 is the same default that the DEFINE line writes as 4096K.
  expect(6, "Mount Limit", "DRIVES");
  expect(7, "Mount Wait (min)", "");
  expect(10, "Library", "FLIB");
  expect(15, widest, "ADMIN");

  // The row without attributes: a stanza of empty values but its name.
  Items none;
  QueryRow disk("DISK", none);
  text = Written([&](FILE* f, HiLo64* b) { return pvrRvxPrQueryDevClass(nullptr, &disk.q, f, b); }, &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_NE(text.find(": Random\n"), std::string::npos) << text;
  // An empty value still leaves the colon and the blank after it.
  EXPECT_NE(text.find("Device Type: \n"), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - 2), "\n\n");
}

TEST_F(DevClassOutput, QueryDevclassRefusals) {
  struct Case {
    const char* line;
    const char* message;
  } cases[] = {
      {"QUERY DEVCLASS A B", "2023E"},
      {"QUERY DEVCLASS ABCDEFGHIJKLMNOPQRSTUVWXYZABCDE", "2343E"},
      {"QUERY DEVCLASS A FORMAT=X", "2020E"},
      {"QUERY DEVCLASS A F=MACRO", "2020E"},
      {"QUERY DEVCLASS A WHAT=S", "2020E"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    pvrtest::Command command(c.line);
    admCmdDesc* cmd = command.get();
    // Counts the tokens before the first one that has a value, and the result is put in the
    // descriptor before the direct call of the query. In "A FORMAT=X" the count stops at FORMAT.
    int positional = 0;
    while (positional < cmd->tokenCount && cmd->values[positional] == nullptr) ++positional;
    cmd->positionalCount = positional;
    EXPECT_EQ(pvrQueryDevClass(cmd), RC_SYNTAX);
    EXPECT_NE(command.Output().find(c.message), std::string::npos) << command.Output();
  }
}

// 2.5 and 0.25 are exact in binary, so they are true ties. The usual printf rounding to even would
// give 2 and 0.2; this formatter must give 3 and 0.3. The last argument is the number of decimals.
TEST(DevClassPlanFloat, HalfUp) {
  char buffer[64];
  rvxPrFormatFloat(2.5, buffer, 0);
  EXPECT_STREQ(buffer, "3");
  rvxPrFormatFloat(2.0, buffer, 1);
  EXPECT_STREQ(buffer, "2.0");
  rvxPrFormatFloat(0.25, buffer, 1);
  EXPECT_STREQ(buffer, "0.3");
}

}  // namespace
