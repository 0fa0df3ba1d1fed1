// Tests of the accounting records: the byte-exact line appended to
// "kvoaccnt.log" in the server directory, the kilobyte and second roundings,
// the order of the fields, and the messages of a file that cannot be opened
// or closed.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/date.h"
#include "kernel/pk.h"
#include "kernel/ps.h"
#include "tests/kernel/out_test_support.h"
#include "tests/support/file_limit.h"

namespace {

std::vector<outtest::TestMessage> AccountingMessages() {
  std::vector<outtest::TestMessage> messages = outtest::BaseMessages();
  messages.push_back({8550, 'E', "Open failed for %s.", true});
  messages.push_back({8551, 'E', "Write failed with %d.", true});
  messages.push_back({9900, 'E', "Accounting open %s.", true});
  messages.push_back({9901, 'E', "Accounting write %s.", true});
  messages.push_back({9902, 'E', "Accounting close %s.", true});
  return messages;
}

HiLo64 Bytes(uint64_t n) { return LLtoI64(static_cast<int64_t>(n)); }

// The values of one record, defaulting to an empty session of NODE1.
struct Record {
  const char* node = "NODE1";
  const char* owner = "";
  const char* platform = "Linux";
  int32_t auth = 1;
  const char* method = "TCPIP";
  int32_t normalEnd = 1;
  int32_t archIns = 0;
  uint64_t archInsBytes = 0;
  int32_t archRetr = 0;
  uint64_t archRetrBytes = 0;
  int32_t backIns = 0;
  uint64_t backInsBytes = 0;
  int32_t backRest = 0;
  uint64_t backRestBytes = 0;
  uint64_t totalBytes = 0;
  int32_t durationMs = 0;
  int32_t idleMs = 0;
  int32_t commMs = 0;
  int32_t mediaMs = 0;
  uint8_t sessType = 4;
  int32_t hsmIns = 0;
  uint64_t hsmInsBytes = 0;
  int32_t hsmRecall = 0;
  uint64_t hsmRecallBytes = 0;
};

void Write(const Record& r) {
  psAccount(r.node, r.owner, r.platform, r.auth, r.method, r.normalEnd, r.archIns, Bytes(r.archInsBytes),
            r.archRetr, Bytes(r.archRetrBytes), r.backIns, Bytes(r.backInsBytes), r.backRest,
            Bytes(r.backRestBytes), Bytes(r.totalBytes), r.durationMs, r.idleMs, r.commMs, r.mediaMs, r.sessType,
            r.hsmIns, Bytes(r.hsmInsBytes), r.hsmRecall, Bytes(r.hsmRecallBytes));
}

std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t comma = line.find(',', start);
    fields.push_back(line.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return fields;
    start = comma + 1;
  }
}

class Accounting : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service_.ok()) << service_.compilerOutput(); }
  void TearDown() override { pkSetClockForTest(1, 0); }

  // The program's clock stands still at the given local date and time.
  void StopClockAt(PackedDate local) {
    pkSetClockForTest(1e-9, 0);
    time_t now = pkNow();
    time_t target = ConvertToTimeT(local);
    ASSERT_NE(target, -1);
    pkSetClockForTest(1e-9, static_cast<int64_t>(target - now) * 1000);
  }

  std::string Log() const {
    return service_.dir().exists("kvoaccnt.log") ? service_.dir().read("kvoaccnt.log") : std::string();
  }
  // The fields of the only record written so far.
  std::vector<std::string> OnlyRecord() {
    std::string log = Log();
    EXPECT_FALSE(log.empty());
    EXPECT_EQ(log.find('\n'), log.size() - 1) << log;
    return Split(log.substr(0, log.size() - 1));
  }
  void RemoveLog() { unlink(service_.dir().file("kvoaccnt.log").c_str()); }
  std::string Console() { return outtest::Unwrap(service_.console()); }

  outtest::OutputService service_{AccountingMessages()};
};

TEST_F(Accounting, BackupSessionGivesTheDocumentedLine) {
  StopClockAt({103, 3, 5, 7, 4, 9});
  Record r;
  r.backIns = 12;
  r.backInsBytes = 2097152;
  r.totalBytes = 2110000;
  r.durationMs = 95000;
  r.idleMs = 40000;
  r.commMs = 3000;
  Write(r);
  EXPECT_EQ(Log(), "5,3,ORVA,03/05/2003,07:04:09,NODE1,,Linux,1,TCPIP,1,0,0,0,0,12,2048,0,0,2061,95,40,3,0,4,0,0,0,0,1,8\n");
}

TEST_F(Accounting, EveryValueLandsInItsOwnField) {
  StopClockAt({126, 12, 31, 23, 59, 58});
  Record r{"N2", "OWN", "Plat", 0, "HTTP", 0, 1, 2048, 2, 3072, 3, 4096, 4, 5120, 6144, 7000, 8000, 9000, 10000, 18,
           5, 11264, 6, 12288};
  Write(r);
  std::vector<std::string> expected = {"5",    "3",  "ORVA", "12/31/2026", "23:59:58", "N2", "OWN", "Plat",
                                       "0",    "HTTP", "0",  "1",          "2",        "2",  "3",   "3",
                                       "4",    "4",  "5",    "6",          "7",        "8",  "9",   "10",
                                       "18",   "5",  "11",   "6",          "12",       "1",  "8"};
  EXPECT_EQ(OnlyRecord(), expected);
}

// Byte counts become kilobytes rounded to the nearest, halves up.
TEST_F(Accounting, KilobyteRounding) {
  struct Case {
    uint64_t bytes;
    const char* kb;
  } cases[] = {
      {0, "0"},       {511, "0"},   {512, "1"}, {1535, "1"}, {1536, "2"}, {1024, "1"},
      {uint64_t{1} << 40, "1073741824"},  // beyond 32 bits
      {(uint64_t{1} << 32) * 1024 + 512, "4294967297"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    RemoveLog();
    Record r;
    r.archInsBytes = c.bytes;
    r.totalBytes = c.bytes;
    r.hsmRecallBytes = c.bytes;
    Write(r);
    std::vector<std::string> f = OnlyRecord();
    ASSERT_EQ(f.size(), 31u);
    EXPECT_EQ(f[12], c.kb);
    EXPECT_EQ(f[19], c.kb);
    EXPECT_EQ(f[28], c.kb);
  }
}

// Milliseconds become seconds rounded to the nearest, halves up, truncating
// toward zero; a time near the 32-bit limit does not wrap.
TEST_F(Accounting, SecondRounding) {
  struct Case {
    int32_t ms;
    const char* seconds;
  } cases[] = {
      {0, "0"},         {499, "0"},       {500, "1"},          {1499, "1"},   {1500, "2"},
      {95000, "95"},    {-400, "0"},      {-1600, "-1"},       {2147483647, "2147484"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ms);
    RemoveLog();
    Record r;
    r.durationMs = c.ms;
    r.idleMs = c.ms;
    r.commMs = c.ms;
    r.mediaMs = c.ms;
    Write(r);
    std::vector<std::string> f = OnlyRecord();
    ASSERT_EQ(f.size(), 31u);
    for (int i = 20; i <= 23; ++i) EXPECT_EQ(f[i], c.seconds) << "field " << i + 1;
  }
}

// Fields 9 and 11 are 0 or 1 whatever non-zero value the caller passes.
TEST_F(Accounting, FlagsAreZeroOrOne) {
  struct Case {
    int32_t auth, normalEnd;
    const char *authField, *endField;
  } cases[] = {{1, 1, "1", "1"}, {0, 0, "0", "0"}, {7, -1, "1", "1"}, {0, 1, "0", "1"}};
  for (const Case& c : cases) {
    RemoveLog();
    Record r;
    r.auth = c.auth;
    r.normalEnd = c.normalEnd;
    Write(r);
    std::vector<std::string> f = OnlyRecord();
    ASSERT_EQ(f.size(), 31u);
    EXPECT_EQ(f[8], c.authField);
    EXPECT_EQ(f[10], c.endField);
  }
}

// A record is one line of 31 fields: a missing text is an empty field, and a
// line break or comma in a client's text does not start a new record or field.
TEST_F(Accounting, TextsCannotBreakTheRecord) {
  Record r;
  r.owner = nullptr;
  r.platform = "Lin,ux\n5,3,ORVA,forged";
  r.node = "A\rB";
  Write(r);
  std::vector<std::string> f = OnlyRecord();
  ASSERT_EQ(f.size(), 31u);
  EXPECT_EQ(f[5], "A B");
  EXPECT_EQ(f[6], "");
  EXPECT_EQ(f[7], "Lin ux 5 3 ORVA forged");
}

// Records are appended to what the file holds; a new file is created with
// mode 0644 (under a umask of 022).
TEST_F(Accounting, AppendsToTheFileAndCreatesItReadable) {
  mode_t saved = umask(022);
  Write(Record{});
  umask(saved);
  struct stat st {};
  ASSERT_EQ(stat(service_.dir().file("kvoaccnt.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  service_.dir().write("kvoaccnt.log", "earlier record\n");
  Record second;
  second.node = "SECOND";
  Write(second);
  Record third;
  third.node = "THIRD";
  Write(third);
  std::string log = Log();
  ASSERT_EQ(log.rfind("earlier record\n5,3,ORVA,", 0), 0u) << log;
  size_t firstEnd = log.find('\n', 15);
  ASSERT_NE(firstEnd, std::string::npos);
  EXPECT_EQ(Split(log.substr(15, firstEnd - 15))[5], "SECOND");
  EXPECT_EQ(Split(log.substr(firstEnd + 1, log.size() - firstEnd - 2))[5], "THIRD");
  EXPECT_EQ(log.back(), '\n');
}

// A file that cannot be opened gives 8550 and 9900 for every record, writes
// nothing and leaves the caller to go on.
TEST_F(Accounting, UnopenableFileGivesMessagesEachTime) {
  ASSERT_EQ(mkdir(service_.dir().file("kvoaccnt.log").c_str(), 0755), 0);
  Write(Record{});
  Write(Record{});
  std::string console = Console();
  size_t first = console.find("BQX8550E Open failed for kvoaccnt.log.");
  ASSERT_NE(first, std::string::npos) << console;
  EXPECT_NE(console.find("BQX8550E Open failed for kvoaccnt.log.", first + 1), std::string::npos) << console;
  size_t acct = console.find("BQX9900E Accounting open kvoaccnt.log.");
  ASSERT_NE(acct, std::string::npos) << console;
  EXPECT_NE(console.find("BQX9900E Accounting open kvoaccnt.log.", acct + 1), std::string::npos) << console;
  EXPECT_EQ(console.find("BQX8551E"), std::string::npos) << console;
  rmdir(service_.dir().file("kvoaccnt.log").c_str());
}

// A record the file cannot take is reported when the file is closed. The
// file is at the process's file-size limit, so that the record's write fails
// (the accounting file is a regular file: a link to a device is not opened).
TEST_F(Accounting, FullDeviceIsReportedAtClose) {
  {
    zoztest::FileSizeLimit full({service_.dir().file("kvoaccnt.log")});
    ASSERT_TRUE(full.ok());
    Write(Record{});
  }
  std::string console = Console();
  EXPECT_NE(console.find("BQX8551E Write failed with -1."), std::string::npos) << console;
  EXPECT_NE(console.find("BQX9902E Accounting close kvoaccnt.log."), std::string::npos) << console;
  EXPECT_EQ(console.find("BQX8550E"), std::string::npos) << console;
  RemoveLog();
}

}  // namespace
