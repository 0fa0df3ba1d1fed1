// The background process table: numbering, the start and completion
// messages with the summary's counts, cancel (also racing an end), QUERY
// PROCESS as the console shows it, the SQL table PROCESSES, the remote
// operations' information and the context report.
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/pk_thread_int.h"
#include "kernel/proc.h"
#include "kernel/proc_int.h"
#include "sql/sql_int.h"
#include "tests/kernel/out_test_support.h"
#include "tests/kernel/source_messages.h"
#include "tests/support/sql_row_value.h"

namespace {

using outtest::PollUntil;
using outtest::Unwrap;

// What a test process reports through its callbacks.
struct Work {
  // Query cuts this text to PROC_STATUS_SIZE, terminator included, when it copies it into the
  // caller's buffer.
  std::string status = "Running";
  // Set this before Begin, which reads it once to decide whether the Summary callback is
  // registered. Left false, the items and bytes below never reach the process table.
  bool withSummary = false;
  int32_t items = 0;
  // The low word comes first: {512, 0} is 512 bytes and {0, 1} would be 4,294,967,296.
  HiLo64 bytes = {0, 0};
  // The counters are atomic because a callback runs on whichever thread calls into the table,
  // which can be a TestThread instead of the test's own.
  std::atomic<int> queries{0};
  std::atomic<int> cancels{0};
  std::atomic<int> summaries{0};
  std::string cancelledBy;
  std::function<void()> onCancel;  // runs inside the cancel callback
  std::function<void()> onSummary;
  std::string node = "NODE1";

  // The data pointer is the Work address that was handed to procBeginProcess, so a Work has to
  // stay alive for as long as the table may still call back for its process.
  static int Query(int32_t, void* data, char* status) {
    auto* w = static_cast<Work*>(data);
    ++w->queries;
    std::snprintf(status, PROC_STATUS_SIZE, "%s", w->status.c_str());
    return 0;
  }
  static int Cancel(int32_t, void* data, const char* administrator) {
    auto* w = static_cast<Work*>(data);
    // A null administrator is recorded as empty text, since a std::string must not be assigned
    // from a null pointer.
    w->cancelledBy = administrator != nullptr ? administrator : "";
    if (w->onCancel) w->onCancel();
    // Counted after the hook, so a count of 1 also says that onCancel has returned.
    ++w->cancels;
    return 0;
  }
  static int Summary(int32_t, void* data, int32_t* items, HiLo64* bytes) {
    auto* w = static_cast<Work*>(data);
    ++w->summaries;
    if (w->onSummary) w->onSummary();
    *items = w->items;
    *bytes = w->bytes;
    return 0;
  }
  // Unlike the other three callbacks this one is not registered by Begin. A test adds it with
  // procSetGetInfoFunc, and it still receives the Work pointer given when the process began.
  static int Info(void* data, procExtInfo* record, int) {
    auto* w = static_cast<Work*>(data);
    std::snprintf(record->nodeName, sizeof(record->nodeName), "%s", w->node.c_str());
    return 0;
  }
};

// A thread of the thread package whose number the test knows.
class TestThread {
 public:
  // The thread may run before this constructor returns. That is harmless because all members,
  // body_ included, are initialised before the constructor's body starts the thread.
  explicit TestThread(std::function<void()> body) : body_(std::move(body)) {
    EXPECT_EQ(pkBeginNamedThread(&TestThread::Entry, this, nullptr, &number_, "ProcTestThread"), 0);
  }
  // Joining here keeps the thread from outliving what its body captured by reference. Whatever the
  // body uses must therefore be declared before the TestThread.
  ~TestThread() { join(); }
  // Can be called repeatedly: a test may join early and the destructor then does nothing. If no
  // thread number was stored, number_ is still -1 and there is nothing to join.
  void join() {
    if (!joined_ && number_ >= 0) pkJoinThread(number_);
    joined_ = true;
  }
  int number() const { return number_; }
  bool done() const { return done_.load(); }
  // True while the thread waits on a condition.
  bool awaiting() const {
    // The answer comes from a snapshot of the thread table and may be out of date at once, so
    // tests poll it. A thread that is not in the snapshot counts as not waiting.
    pk::ThreadTableInfo info;
    pk::SnapshotThreads(&info);
    for (const auto& t : info.threads)
      if (t.number == number_) return t.awaiting;
    return false;
  }

 private:
  static int Entry(void* argument) {
    auto* self = static_cast<TestThread*>(argument);
    self->body_();
    // Stored last, so done() turns true only after the body has returned.
    self->done_.store(true);
    return 0;
  }
  std::function<void()> body_;
  int number_ = -1;
  bool joined_ = false;
  std::atomic<bool> done_{false};
};

// Gives each test an empty process table whose numbers start at 1, which is why the tests can
// expect literal process numbers. Processes begun through Begin are tracked in running_, so that a
// test may leave them open.
class ProcessTableTest : public ::testing::Test {
 protected:
  // Messages 984 to 988 are the start and completion texts the tests search for, 942 and 944 the
  // answers of QUERY PROCESS when nothing matches, and 23360 to 23362 also appear as column
  // remarks of the table PROCESSES.
  ProcessTableTest()
      : service_(srcmsg::WithSourceMessages({132, 942, 944, 984, 985, 986, 987, 988, 23360, 23361, 23362, 24920,
                                             24921, 24922, 24923})) {}
  // A failed ASSERT here makes googletest skip the test body, so no test runs without its messages
  // or with an uninitialised table.
  void SetUp() override {
    ASSERT_TRUE(service_.ok()) << service_.compilerOutput();
    ASSERT_EQ(proc::ResetTableForTest(), 0);
    ASSERT_EQ(procInit(), 0);
  }
  // The test body's local Work objects are already destroyed when this runs. Ending a process
  // calls its Summary callback, so a process begun with withSummary has to be ended inside the
  // test body.
  void TearDown() override {
    // Calls procEndProcess directly because End would erase from running_ while this loop walks
    // it.
    for (int32_t n : running_) procEndProcess(n, 1);
    EXPECT_EQ(proc::ResetTableForTest(), 0);
  }

  // Registers the Work with the callbacks the test wants and returns the new number. A null stream
  // sends the process's messages to the server console; cancellable = false registers no Cancel
  // callback. The checks are EXPECT and not ASSERT because a fatal assertion cannot be used in a
  // function that returns a value.
  int32_t Begin(Work& work, const char* description, const char* name = "TEST", OutputStream* stream = nullptr,
                bool cancellable = true) {
    int32_t number = -1;
    EXPECT_EQ(procBeginProcess(description, &work, Work::Query, cancellable ? Work::Cancel : nullptr,
                               work.withSummary ? Work::Summary : nullptr, &number, name, stream),
              0);
    running_.push_back(number);
    return number;
  }
  // Drops the number from running_ so that TearDown does not end it a second time. Since this
  // changes running_, a loop that ends everything in it must walk a copy.
  void End(int32_t number, int success = 1) {
    procEndProcess(number, success);
    std::erase(running_, number);
  }
  // Returns the console text gathered so far, and reading does not use it up: a test can note its
  // size and later look only at what was added.
  std::string Console() { return Unwrap(service_.console()); }

  // Reads a table from the stream as the console shows it.
  std::vector<std::string> Render(OutputStream* stream, int width = 79) {
    // Takes one record from the stream, which must be a table, and formats it in the fixed order
    // title, headings, rows. Each formatter is called until it returns nonzero, meaning that its
    // part has no more lines.
    std::vector<std::string> lines;
    unsigned char type = 0;
    EXPECT_EQ(outGetNext(stream, &type, 1), 0);
    EXPECT_EQ(type, OUT_REC_TABLE);
    FormatState state;
    outInitFormatState(&state, stream);
    EXPECT_EQ(BeginTabularOutput(&state, width, 0), 0);
    char line[OUT_FMT_LINE_SIZE];
    // All three loops share the one line buffer, so each line is copied before the next call
    // overwrites it. The newline and trailing blanks are dropped to let tests compare whole lines.
    auto push = [&] {
      std::string l(line);
      if (!l.empty() && l.back() == '\n') l.pop_back();
      while (!l.empty() && l.back() == ' ') l.pop_back();
      lines.push_back(l);
    };
    while (FormatTableTitle(&state, line) == 0) push();
    while (FormatTableHeadings(&state, line) == 0) push();
    while (FormatTableLine(&state, line) == 0) push();
    EndTabularOutput(&state);
    return lines;
  }

  outtest::OutputService service_;
  // Numbers begun and not yet ended by the test. Only the test's own thread changes this, so it
  // needs no lock.
  std::vector<int32_t> running_;
};

TEST_F(ProcessTableTest, NumbersStartAtOneAndAreNeverGivenOutAgain) {
  Work a, b, c;
  EXPECT_EQ(Begin(a, "MIGRATION"), 1);
  EXPECT_EQ(Begin(b, "RECLAMATION"), 2);
  End(1);
  End(2);
  // The table is empty again at this point, yet the count goes on: 1 and 2 are used up, so the
  // next number is 3.
  EXPECT_EQ(Begin(c, "MIGRATION"), 3);
  EXPECT_EQ(procIsActive(1), 0);
  EXPECT_EQ(procIsActive(3), 1);
}

TEST_F(ProcessTableTest, StartMessageGoesToTheStreamOrTheConsole) {
  Work a, b;
  Begin(a, "MIGRATION", "MIGRATION POOL1");
  std::string console = Console();
  EXPECT_NE(console.find("BQX0984I Process 1 (MIGRATION POOL1) started with its output going to the server console at"),
            std::string::npos)
      << console;

  // With a stream of its own, the process announces itself there as a single text record, not on
  // the console.
  OutputStream* stream = outtest::Open(0, 1);
  Begin(b, "MOVE DATA", "MOVE DATA VOL1", stream);
  std::vector<outtest::Record> records = outtest::Drain(stream);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].type, OUT_REC_TEXT);
  EXPECT_NE(records[0].text.find("Process 2 (MOVE DATA VOL1) started with its output going to the session that "
                                 "started it at"),
            std::string::npos)
      << records[0].text;
  // The process was begun with this stream, so it is ended before the stream is closed.
  End(2);
  outCloseStream(stream);
}

// Of the 70 characters only the first 64 are stored. The lookup does not cut its argument, so the
// 64-character text matches and the full 70-character one does not.
TEST_F(ProcessTableTest, DescriptionsAreCutTo64Characters) {
  Work a;
  std::string description(70, 'D');
  Begin(a, description.c_str());
  EXPECT_EQ(procTypeIsActive(description.substr(0, 64).c_str()), 1);
  EXPECT_EQ(procTypeIsActive(description.c_str()), 0);
  EXPECT_EQ(procTypeIsActive("D"), 0) << "the description must match exactly";
}

TEST_F(ProcessTableTest, CompletionMessageFollowsTheSummary) {
  struct Case {
    const char* what;
    bool withSummary;
    int32_t items;
    HiLo64 bytes;
    int success;
    std::string expected;
  };
  // The message depends on which counts are nonzero: both give 0986, items alone 0987, bytes alone
  // 0988, neither 0985. The last case sets both counts to 3 but registers no callback, so the
  // table cannot learn them and uses 0985.
  const Case cases[] = {
      {"items and bytes", true, 5, {512, 0}, 1, "BQX0986I Process 1 (JOB) with its output going to the server console "
                                                "ended after 5 items and 512 bytes, successfully, at"},
      {"items only", true, 7, {0, 0}, 0, "BQX0987I Process 1 (JOB) with its output going to the server console "
                                         "ended after 7 items, unsuccessfully, at"},
      {"bytes only", true, 0, {999, 0}, 1, "BQX0988I Process 1 (JOB) with its output going to the server console "
                                           "ended after 999 bytes, successfully, at"},
      {"nothing counted", true, 0, {0, 0}, 1, "BQX0985I Process 1 (JOB) with its output going to the server console "
                                              "ended successfully at"},
      {"no summary", false, 3, {3, 0}, 0, "BQX0985I Process 1 (JOB) with its output going to the server console "
                                          "ended unsuccessfully at"},
  };
  for (const Case& c : cases) {
    // SetUp resets the table once per test, not once per case. Without this reset the second case
    // would get number 2, while every expected text says Process 1.
    ASSERT_EQ(proc::ResetTableForTest(), 0);
    ASSERT_EQ(procInit(), 0);
    Work w;
    w.withSummary = c.withSummary;
    w.items = c.items;
    w.bytes = c.bytes;
    // The console keeps the messages of earlier cases, so only the text added after this position
    // is searched.
    size_t before = Console().size();
    int32_t number = Begin(w, "JOB", "JOB");
    End(number, c.success);
    std::string said = Console().substr(before);
    EXPECT_NE(said.find(c.expected), std::string::npos) << c.what << ":\n" << said;
    EXPECT_EQ(w.summaries.load(), c.withSummary ? 1 : 0) << c.what;
  }
}

TEST_F(ProcessTableTest, ByteCountsBeyond32BitsAreShownWhole) {
  Work w;
  w.withSummary = true;
  // A nonzero item count selects the message with both counts, in which the byte count follows the
  // word "and" that the search below relies on.
  w.items = 1;
  // The low word 0x2A05F200 is 705,032,704 and the high word adds 1 x 4,294,967,296. If the high
  // word were dropped, the message would show 705032704.
  w.bytes = {0x2A05F200, 1};  // 5,000,000,000
  int32_t number = Begin(w, "BACKUP DB", "BACKUP DB");
  End(number);
  std::string said = Console();
  std::string digits;
  size_t at = said.find("and ");
  ASSERT_NE(at, std::string::npos) << said;
  // Collects digits up to the next blank and skips other characters, so the check does not depend
  // on how thousands are separated.
  for (size_t i = at + 4; i < said.size() && said[i] != ' '; ++i)
    if (std::isdigit(static_cast<unsigned char>(said[i]))) digits += said[i];
  EXPECT_EQ(digits, "5000000000") << said;
}

TEST_F(ProcessTableTest, EndingAnUnknownNumberOnlyWarns) {
  // The call hands back no status to check, so the console warning is what shows that the number
  // was not found.
  procEndProcess(99, 1);
  EXPECT_NE(Console().find("Warning - process id 99 not found."), std::string::npos) << Console();
}

TEST_F(ProcessTableTest, CancelMarksOnceAndOnlyWithACancelCallback) {
  Work a, b;
  int32_t cancellable = Begin(a, "MIGRATION");
  int32_t fixed = Begin(b, "AUDIT VOLUME", "AUDIT", nullptr, false);

  EXPECT_EQ(procCancelProcess(cancellable, "ADMIN1"), PROC_OK);
  EXPECT_EQ(a.cancels.load(), 1);
  EXPECT_EQ(a.cancelledBy, "ADMIN1");
  // The second cancel is answered from the mark alone: the callback count below stays at 1.
  EXPECT_EQ(procCancelProcess(cancellable, "ADMIN1"), PROC_ALREADY_CANCELLED);
  EXPECT_EQ(a.cancels.load(), 1);
  // A cancelled process no longer counts as active by number or by description, although its entry
  // remains until it is ended.
  EXPECT_EQ(procIsActive(cancellable), 0);
  EXPECT_EQ(procTypeIsActive("MIGRATION"), 0);

  EXPECT_EQ(procCancelProcess(fixed, "ADMIN1"), PROC_NOT_CANCELLABLE);
  EXPECT_EQ(procIsActive(fixed), 1) << "a refused cancel does not mark the process";
  EXPECT_EQ(procCancelProcess(42, "ADMIN1"), PROC_NOT_FOUND);

  // A cancelled process stays in QUERY PROCESS until its owner ends it.
  OutputStream* stream = outtest::Open(0, 1);
  EXPECT_EQ(procQueryProcess(stream, "QUERY PROCESS", cancellable), 0);
  std::vector<std::string> lines = Render(stream);
  ASSERT_FALSE(lines.empty());
  // The number is right-aligned in a column of 8, hence seven blanks before the 1.
  EXPECT_NE(lines.back().find("       1 MIGRATION"), std::string::npos) << lines.back();
  outCloseStream(stream);
}

TEST_F(ProcessTableTest, AnEndWaitsForARunningCancelCallback) {
  Work w;
  w.withSummary = true;
  // inCancel tells the test that the callback has been entered, and release holds it there. The
  // shared order counter gives each event its rank: with a correct wait the cancel returns as 1
  // and the summary runs as 2.
  std::atomic<bool> inCancel{false}, release{false};
  std::atomic<int> order{0}, cancelReturned{0}, summarised{0};
  w.onCancel = [&] {
    inCancel.store(true);
    while (!release.load()) pkYieldThread();
    cancelReturned.store(++order);
  };
  w.onSummary = [&] { summarised.store(++order); };
  int32_t number = Begin(w, "MOVE DATA");

  TestThread canceller([&] { procCancelProcess(number, "ADMIN1"); });
  ASSERT_TRUE(PollUntil([&] { return inCancel.load(); }));
  // Uses procEndProcess and not End, which would change running_ from a second thread. The test's
  // own thread removes the number instead.
  TestThread ender([&] { procEndProcess(number, 1); });
  std::erase(running_, number);
  // The end finds the cancel in progress and waits on the process's condition.
  ASSERT_TRUE(PollUntil([&] { return ender.awaiting(); }));
  EXPECT_FALSE(ender.done());
  // The summary is requested by the end, so zero here shows that the end has not got past its
  // wait.
  EXPECT_EQ(summarised.load(), 0);
  release.store(true);
  // Both threads are joined before the ranks are compared, so both values are final.
  canceller.join();
  ender.join();
  // Had the end not waited, the summary would rank 1 and the cancel 2. A summary that never ran
  // would leave 0 and fail as well.
  EXPECT_GT(summarised.load(), cancelReturned.load()) << "the process was reported before its cancel returned";
  EXPECT_NE(Console().find("BQX0985I Process 1"), std::string::npos) << Console();
  EXPECT_EQ(procIsActive(number), 0);
}

TEST_F(ProcessTableTest, QueryProcessShowsEveryProcessOrTheOneAsked) {
  Work a, b;
  b.status = "";
  // Longer than the 49 characters of the Status column, so this row takes more than one line.
  a.status = "Volume VOL001 (storage pool TAPEPOOL), moved files: 12, moved bytes: 3,456.";
  int32_t first = Begin(a, "MOVE DATA");
  int32_t second = Begin(b, "AUDIT VOLUME");
  OutputStream* stream = outtest::Open(0, 1);

  // Process number 0 asks for all processes; any other value asks for that one.
  EXPECT_EQ(procQueryProcess(stream, "QUERY PROCESS", 0), 0);
  std::vector<std::string> lines = Render(stream);
  // Headings: "Process Number" wraps in its column of 8.
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], " Process Process Description  Status");
  EXPECT_EQ(lines[1], "  Number");
  // The columns fill the width of 79 exactly: 8 + 1 + 20 + 1 + 49.
  EXPECT_EQ(lines[2], "-------- -------------------- " + std::string(49, '-'));
  // Rows can spread over several lines, so the output is joined into one text. That also lets the
  // order of rows be compared by position.
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  size_t firstRow = all.find("       1 MOVE DATA");
  size_t secondRow = all.find("       2 AUDIT VOLUME");
  EXPECT_NE(firstRow, std::string::npos) << all;
  EXPECT_NE(secondRow, std::string::npos) << all;
  EXPECT_LT(firstRow, secondRow) << "rows come in start order";
  EXPECT_NE(all.find("VOL001"), std::string::npos) << all;
  EXPECT_EQ(a.queries.load(), 1);
  EXPECT_EQ(b.queries.load(), 1);

  EXPECT_EQ(procQueryProcess(stream, "QUERY PROCESS", second), 0);
  lines = Render(stream);
  all.clear();
  for (const std::string& l : lines) all += l + "\n";
  EXPECT_EQ(all.find("MOVE DATA"), std::string::npos) << all;
  EXPECT_NE(all.find("       2 AUDIT VOLUME"), std::string::npos) << all;
  EXPECT_EQ(a.queries.load(), 1) << "only the process asked for is queried";
  (void)first;
  outCloseStream(stream);
}

TEST_F(ProcessTableTest, QueryProcessWithoutRowsAnswers11WithItsMessage) {
  OutputStream* stream = outtest::Open(0, 1);
  // The two empty answers share a return code but not a message: asking for all processes gives
  // 0944, asking for a number gives 0942 with that number in it.
  EXPECT_EQ(procQueryProcess(stream, "QUERY PROCESS", 0), PROC_NONE_MATCHED);
  std::vector<outtest::Record> records = outtest::Drain(stream);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].text.find("BQX0944E QUERY PROCESS: No active processes were found."), std::string::npos)
      << records[0].text;

  Work a;
  Begin(a, "MIGRATION");
  // One process is active here, but it has number 1, so asking for 7 still matches nothing.
  EXPECT_EQ(procQueryProcess(stream, "QUERY PROCESS", 7), PROC_NONE_MATCHED);
  records = outtest::Drain(stream);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].text.find("BQX0942E QUERY PROCESS: No active process with number 7 was found."),
            std::string::npos)
      << records[0].text;
  outCloseStream(stream);
}

// ---------------------------------------------------------------------------
// The SQL table PROCESSES
// ---------------------------------------------------------------------------

// A row value of a test's own type that records what a Fetch stores.
using TestValue = zoztest::SqlRowValue;

struct TestRow {
  TestValue values[PROCESSES_DEGREE];
  // These point into this object's own values, so a copied TestRow would still store into the
  // original. Pass it by reference.
  SqlValue* pointers[PROCESSES_DEGREE];
  TestRow() { use({0, 1, 2, 3, 4, 5}); }
  // Prepares the row for one Fetch. A column not listed keeps a null pointer, which tells Fetch
  // not to produce it. The values are cleared too, so that set and isNull cannot carry over from
  // an earlier row.
  void use(std::initializer_list<int> columns) {
    for (int i = 0; i < PROCESSES_DEGREE; ++i) {
      pointers[i] = nullptr;
      values[i] = TestValue();
    }
    for (int c : columns) pointers[c] = &values[c].value;
  }
};

TEST_F(ProcessTableTest, ProcessesTableHasItsSixColumns) {
  const char* names[] = {"PROCESS_NUM", "PROCESS", "START_TIME", "FILES_PROCESSED", "BYTES_PROCESSED", "STATUS"};
  const int types[] = {SQL_TYPE_INTEGER, SQL_TYPE_VARCHAR, SQL_TYPE_TIMESTAMP, SQL_TYPE_INTEGER, SQL_TYPE_DECIMAL,
                       SQL_TYPE_VARCHAR};
  const int remarks[] = {23360, 23361, 23336, 25038, 25039, 23362};
  for (int i = 0; i < PROCESSES_DEGREE; ++i) {
    EXPECT_STREQ(procPROCESS_ColumnVect[i].name, names[i]);
    EXPECT_EQ(procPROCESS_ColumnVect[i].typeCode, types[i]) << names[i];
    EXPECT_EQ(procPROCESS_ColumnVect[i].remarks, remarks[i]) << names[i];
    // Only the two counts can be null. They come from the Summary callback, which a process need
    // not have.
    EXPECT_EQ(procPROCESS_ColumnVect[i].nullable, i == 3 || i == 4 ? 1 : 0) << names[i];
  }
  EXPECT_EQ(procPROCESS_ColumnVect[1].length, 64);
  EXPECT_EQ(procPROCESS_ColumnVect[5].length, 2000);
}

TEST_F(ProcessTableTest, ProcessesFetchSkipsProcessesThatEndedAfterTheSnapshot) {
  Work a, b, c;
  a.withSummary = true;
  a.items = 4;
  a.status = "first";
  c.status = "third";
  int32_t one = Begin(a, "MIGRATION");
  int32_t two = Begin(b, "RECLAMATION");
  int32_t three = Begin(c, "AUDIT VOLUME");

  void* cursor = nullptr;
  // Open fixes which processes the scan covers. Process 2 is ended and LATE is begun after it to
  // show both sides: an ended process drops out, a new one does not come in.
  ASSERT_EQ(procPROCESS_Open(nullptr, nullptr, &cursor), 0);
  End(two);
  Work late;
  Begin(late, "LATE");  // started after the snapshot: not in this scan

  TestRow row;
  ASSERT_EQ(procPROCESS_Fetch(cursor, nullptr, row.pointers), 0);
  EXPECT_EQ(row.values[0].integer, one);
  EXPECT_EQ(row.values[1].text, "MIGRATION");
  EXPECT_EQ(row.values[3].integer, 4);
  EXPECT_FALSE(row.values[3].isNull);
  EXPECT_EQ(row.values[5].text, "first");

  // Clears the first row's results; otherwise the count of 4 stored for process 1 could be taken
  // for a value of process 3.
  row.use({0, 1, 2, 3, 4, 5});
  ASSERT_EQ(procPROCESS_Fetch(cursor, nullptr, row.pointers), 0);
  EXPECT_EQ(row.values[0].integer, three) << "process 2 ended after the snapshot";
  EXPECT_TRUE(row.values[3].isNull) << "no summary callback: FILES_PROCESSED is null";
  EXPECT_TRUE(row.values[4].isNull) << "no summary callback: BYTES_PROCESSED is null";

  EXPECT_EQ(procPROCESS_Fetch(cursor, nullptr, row.pointers), SQL_NO_MORE_ROWS);

  // Reset starts again; columns the query does not use are not produced.
  ASSERT_EQ(procPROCESS_Reset(cursor, nullptr, nullptr, 0, 0), 0);
  // The counters already include the first scan, so they are compared with their values before the
  // Reset and not with zero.
  int queriesBefore = a.queries.load();
  int summariesBefore = a.summaries.load();
  row.use({1});
  ASSERT_EQ(procPROCESS_Fetch(cursor, nullptr, row.pointers), 0);
  EXPECT_EQ(row.values[1].text, "MIGRATION");
  EXPECT_FALSE(row.values[0].set);
  EXPECT_EQ(a.queries.load(), queriesBefore) << "STATUS was not asked for";
  EXPECT_EQ(a.summaries.load(), summariesBefore) << "the counts were not asked for";
  procPROCESS_Close(cursor, nullptr);
  // The processes end while their work records still exist (ending one
  // asks its record for the summary).
  for (int32_t n : std::vector<int32_t>(running_)) End(n);
}

TEST_F(ProcessTableTest, ProcessesOfAnEmptyTableEndAtOnce) {
  void* cursor = nullptr;
  ASSERT_EQ(procPROCESS_Open(nullptr, nullptr, &cursor), 0);
  TestRow row;
  // Opening a cursor on an empty table succeeds; the end is reported by the first Fetch.
  EXPECT_EQ(procPROCESS_Fetch(cursor, nullptr, row.pointers), SQL_NO_MORE_ROWS);
  procPROCESS_Close(cursor, nullptr);
}

// ---------------------------------------------------------------------------
// Remote operations and context reports
// ---------------------------------------------------------------------------

TEST_F(ProcessTableTest, ExtendedStatusNeedsTheCallbackAndTheIdentifyingDate) {
  Work w;
  int32_t number = Begin(w, "REMOTE OPERATION");
  // The date is stored with the callback and works as a second key: procGetExtStatus finds the
  // process only if both number and date agree.
  PackedDate when = {104, 6, 1, 12, 0, 0};
  procExtInfo record{};
  EXPECT_EQ(procGetExtStatus(number, when, &record, 0), PROC_NOT_FOUND) << "no information callback yet";
  // A missing callback is refused with its own code and a console message, while the unknown
  // number below gives PROC_NOT_FOUND.
  EXPECT_EQ(procSetGetInfoFunc(number, nullptr, when), PROC_NO_CALLBACK);
  EXPECT_NE(Console().find("Get info function not provided."), std::string::npos);
  EXPECT_EQ(procSetGetInfoFunc(number + 1, Work::Info, when), PROC_NOT_FOUND);
  ASSERT_EQ(procSetGetInfoFunc(number, Work::Info, when), PROC_OK);

  PackedDate other = when;
  // One second of difference is enough for the lookup to fail.
  other.sec = 1;
  EXPECT_EQ(procGetExtStatus(number, other, &record, 0), PROC_NOT_FOUND) << "another start date";
  EXPECT_EQ(procGetExtStatus(number, when, &record, 0), PROC_OK);
  EXPECT_STREQ(record.nodeName, "NODE1");
}

TEST_F(ProcessTableTest, ExtendedIterationOnlyHandsOutAuthorisedProcesses) {
  procExtInfoQuery query;
  procOpenExtInfoQry(nullptr, "ADMIN1", &query);
  EXPECT_EQ(query.countAtOpen, 0);
  EXPECT_EQ(procGetNextExtInfo(&query), PROC_END_OF_LIST);
  procCloseExtInfoQry(&query);

  // Nothing can show yet that the administrator owns the node, so the walk
  // looks at the process and hands out nothing.
  Work w;
  int32_t number = Begin(w, "REMOTE OPERATION");
  ASSERT_EQ(procSetGetInfoFunc(number, Work::Info, PackedDate{104, 1, 1, 0, 0, 0}), 0);
  procOpenExtInfoQry(nullptr, "ADMIN1", &query);
  EXPECT_EQ(query.countAtOpen, 1);
  EXPECT_EQ(procGetNextExtInfo(&query), PROC_END_OF_LIST);
  // The walk records the process it passed over in lastNumber, while returned stays 0 because
  // nothing was handed to the caller.
  EXPECT_EQ(query.lastNumber, number);
  EXPECT_EQ(query.returned, 0);
  procCloseExtInfoQry(&query);
}

TEST_F(ProcessTableTest, ContextReportCountsTheThreadsProcesses) {
  Work mine, theirs;
  mine.status = "copying";
  int32_t own = Begin(mine, "BACKUP DB", "BACKUP DB");
  int32_t foreign = -1;
  {
    // The process is begun on another thread so that it belongs to that thread. The end of the
    // inner block joins it, so foreign is set and the process is in the table before the report
    // runs.
    TestThread other([&] {
      procBeginProcess("EXPIRATION", &theirs, Work::Query, nullptr, nullptr, &foreign, "EXPIRATION", nullptr);
    });
  }
  running_.push_back(foreign);

  procContextRecord context{};
  // The report picks processes by this thread number, so only the one begun on the test's own
  // thread is counted.
  context.threadId = pkGetThreadId();
  OutputStream* stream = outtest::Open(0, 1);
  EXPECT_EQ(procReportContext(&context, stream, 0), 0);
  EXPECT_EQ(context.count, 1);
  EXPECT_EQ(context.numbers[0], own);
  std::string text;
  // The report's text can be spread over several records, so they are joined before searching.
  for (const outtest::Record& r : outtest::Drain(stream)) text += r.text;
  EXPECT_NE(text.find("procNum=" + std::to_string(own) + ", status=copying, cancelInProgress=False"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("descr=BACKUP DB, name=BACKUP DB, cancelled=False"), std::string::npos) << text;
  EXPECT_EQ(text.find("EXPIRATION"), std::string::npos) << text;

  procContextRecord quiet{};
  quiet.threadId = pkGetThreadId();
  // With 1 as the last argument the record is still filled in, but nothing is written to the
  // stream.
  EXPECT_EQ(procReportContext(&quiet, stream, 1), 0);
  EXPECT_EQ(quiet.count, 1);
  EXPECT_TRUE(outtest::Drain(stream).empty());
  outCloseStream(stream);
}

}  // namespace

// The Fetch callback run into the SQL engine's own values, made from the
// table's column descriptors: the texts a query reads back.
TEST_F(ProcessTableTest, ProcessesFetchFillsTheEnginesValues) {
  // Same Fetch as in the tests above, but storing into real engine values instead of TestValue, so
  // the conversion to text is covered as well.
  Work a;
  a.withSummary = true;
  a.items = 4;
  a.status = "first";
  int32_t one = Begin(a, "MIGRATION");
  SqlStatusArea status{};
  SqlQuery* query = sql::NewQuery(nullptr, "ORVA", 0, &status, 0);
  ASSERT_NE(query, nullptr);
  SqlValue* row[PROCESSES_DEGREE];
  for (int i = 0; i < PROCESSES_DEGREE; ++i) {
    const SqlColumnDesc& c = procPROCESS_ColumnVect[i];
    // Type, length and scale come from the column descriptor, so a descriptor that does not fit
    // what Fetch stores would show up here.
    row[i] = sqlValue_Create(query, c.typeCode, c.length, c.scale);
    ASSERT_NE(row[i], nullptr) << c.name;
  }
  void* cursor = nullptr;
  ASSERT_EQ(procPROCESS_Open(nullptr, nullptr, &cursor), 0);
  ASSERT_EQ(procPROCESS_Fetch(cursor, nullptr, row), 0);
  char text[64];
  row[0]->vector->ToChar(row[0], text, sizeof text);
  EXPECT_EQ(std::string(text), std::to_string(one));
  row[1]->vector->ToChar(row[1], text, sizeof text);
  EXPECT_STREQ(text, "MIGRATION");
  row[3]->vector->ToChar(row[3], text, sizeof text);
  EXPECT_STREQ(text, "4");
  EXPECT_EQ(row[3]->nullFlag, 0);
  row[5]->vector->ToChar(row[5], text, sizeof text);
  EXPECT_STREQ(text, "first");
  for (SqlValue* value : {row[0], row[1], row[5]}) EXPECT_EQ(value->nullFlag, 0);
  procPROCESS_Close(cursor, nullptr);
  // The row values were created on this query and are not freed one by one; they must not be used
  // after this call.
  sql::FreeQuery(query);
  End(one);  // before `a` goes
}
