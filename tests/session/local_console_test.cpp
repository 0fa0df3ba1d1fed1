// Tests of the local console session (session/local_console.cpp): the
// command loop fed through console input on a pipe ("=", "!" jobs, the empty
// line), the runner's descriptor and return code, and the printing of a
// command's output on the console.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "contract/adm.h"
#include "kernel/pk.h"
#include "kernel/pk_console_int.h"
#include "session/local_console_int.h"
#include "contract/sm_console.h"
#include "tests/kernel/out_test_support.h"
#include "tests/session/terminal_support.h"

namespace {

constexpr int kBoundMs = 10000;

using consoletest::OpenTerminal;

// What admCommand was given, and what the test's command does.
struct Recorded {
  std::string text;
  int selector;
  int impliedCommit;
  int prompt;
  int txnStarted;
  int operatorAuthority;
  std::string adminName;
  std::string language;
};

struct CommandRecorder {
  static CommandRecorder*& Current() {
    static CommandRecorder* current = nullptr;
    return current;
  }
  std::mutex mutex;
  std::vector<Recorded> calls;
  std::function<int(admCmdDesc*)> body = [](admCmdDesc* d) {
    outPrintf(d->outputStream, "ran %s~", d->commandText);
    return 0;
  };

  static int Hook(admCmdDesc* d, int selector, int impliedCommit, int prompt, int) {
    CommandRecorder* self = Current();
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      self->calls.push_back({std::string(d->commandText, static_cast<size_t>(d->commandLength)), selector,
                             impliedCommit, prompt, d->txnStarted, d->operatorAuthority, d->adminName,
                             d->language});
    }
    return self->body(d);
  }
  std::vector<Recorded> Calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
};

std::vector<outtest::TestMessage> ConsoleMessages() {
  auto messages = outtest::BaseMessages();
  messages.push_back({999, 'I', "Version text %s %d.%d.%d.%d %d %d.", true});
  messages.push_back({547, 'E', "Unknown output record.", true});
  messages.push_back({3604, 'E', "Not supported.", true});
  messages.push_back({2038, 'E', "%s: No transaction.", true});
  return messages;
}

// The output service, the console written to a file, and the recorder as
// the command processor.
class LocalConsoleTest : public ::testing::Test {
 protected:
  LocalConsoleTest() : service_(ConsoleMessages()) {}
  void SetUp() override {
    ASSERT_TRUE(service_.ok()) << service_.compilerOutput();
    console_ = std::fopen(service_.dir().file("local_console.txt").c_str(), "w+");
    ASSERT_NE(console_, nullptr);
    sm::SetConsoleFileForTest(console_);
    CommandRecorder::Current() = &recorder_;
    admSetCommandHook(CommandRecorder::Hook);
  }
  void TearDown() override {
    admSetCommandHook(nullptr);
    CommandRecorder::Current() = nullptr;
    sm::SetConsoleFileForTest(nullptr);
    if (console_ != nullptr) std::fclose(console_);
  }
  std::string Console() {
    std::fflush(console_);
    return service_.dir().read("local_console.txt");
  }
  bool ConsoleHas(const std::string& text, int times = 1) {
    return outtest::PollUntil(
        [&] {
          std::string all = Console();
          int found = 0;
          for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++found;
          return found >= times;
        },
        kBoundMs);
  }
  std::vector<std::string> ConsoleLines() {
    std::vector<std::string> lines;
    std::istringstream in(Console());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  outtest::OutputService service_;
  FILE* console_ = nullptr;
  CommandRecorder recorder_;
};

// The loop runs for the life of the process; this test feeds it every line
// in turn and waits for each line's output before the next.
TEST_F(LocalConsoleTest, TheLoopRepeatsWithEqualsRunsBangCommandsAsJobsAndAnswersAnEmptyLine) {
  int input[2];
  int output[2];
  ASSERT_EQ(pipe(input), 0);
  ASSERT_EQ(pipe(output), 0);
  pk::SetConsoleFdsForTest(input[0], output[1]);
  ASSERT_EQ(pkConsoleInit(), 0);
  sm::ResetConsoleJobsForTest();
  pkSetClockForTest(100.0, 0);  // the loop's first wait of 750 ms
  int loop = -1;
  ASSERT_EQ(pkBeginNamedThread(SmLocalConsoleSession, nullptr, nullptr, &loop, "SmLocalConsoleSession"), 0);
  pkDetachThread(loop);
  ASSERT_TRUE(ConsoleHas("VEK:> \n", 1));
  int prompts = 1;
  auto send = [&](const std::string& line) {
    std::string text = line + "\n";
    ASSERT_EQ(write(input[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  };
  // Each line ends with the next prompt (a "!" job's output may come after).
  auto run = [&](const std::string& line) {
    send(line);
    ++prompts;
    ASSERT_TRUE(ConsoleHas("VEK:> \n", prompts)) << Console();
  };

  run("=");  // nothing run yet: an empty command, the version message
  EXPECT_TRUE(ConsoleHas("BQX0999I", 1)) << Console();
  run("q status");
  EXPECT_TRUE(ConsoleHas("ran q status", 1));
  run("=");
  EXPECT_TRUE(ConsoleHas("ran q status", 2));
  run("");  // the version again; the last line stays
  EXPECT_TRUE(ConsoleHas("BQX0999I", 2)) << Console();
  run("=");
  EXPECT_TRUE(ConsoleHas("ran q status", 3));
  run("!q proc");
  EXPECT_TRUE(ConsoleHas("[1] Ended.", 1));
  run("=");  // the "!" line again: a new job
  EXPECT_TRUE(ConsoleHas("[2] Ended.", 1));
  run("=q x");  // not a repeat: an ordinary command
  EXPECT_TRUE(ConsoleHas("ran =q x", 1));

  std::vector<Recorded> calls = recorder_.Calls();
  std::vector<std::string> texts;
  for (const Recorded& r : calls) texts.push_back(r.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"q status", "q status", "q status", "q proc", "q proc", "=q x"}));
  for (const Recorded& r : calls) {
    EXPECT_EQ(r.selector, 2);
    EXPECT_EQ(r.impliedCommit, 1);
    EXPECT_EQ(r.prompt, 0);
    EXPECT_EQ(r.txnStarted, 0);
    EXPECT_EQ(r.operatorAuthority, 1);
    EXPECT_EQ(r.adminName, "SERVER_CONSOLE");
    EXPECT_EQ(r.language, "AMENG");
  }
  EXPECT_NE(Console().find("Linux/i386"), std::string::npos);
  // A job's notices frame its output.
  std::string all = Console();
  size_t started = all.find("[1] Started.");
  size_t ran = all.find("ran q proc");
  size_t ended = all.find("[1] Ended.");
  ASSERT_NE(started, std::string::npos) << all;
  EXPECT_LT(started, ran);
  EXPECT_LT(ran, ended);
  EXPECT_NE(all.find("[2] Started."), std::string::npos);

  // End the input; the loop stays waiting for a line that never comes.
  close(input[1]);
  EXPECT_EQ(pk::ConsoleWaitEndForTest(kBoundMs), 1);
  pkSetClockForTest(1.0, 0);
  pk::SetConsoleFdsForTest(0, 1);
  close(output[0]);
}

TEST_F(LocalConsoleTest, StandAloneCommandsRunAsTheConsoleAndTurnARollbackIntoMinusOne) {
  struct Case {
    int impliedCommit;
    int rc;
    int rollback;
    int expected;
    int txnStarted;
  } cases[] = {
      {1, 0, 0, 0, 0},   // RUNFILE: implied commit, no transaction preset
      {0, 0, 0, 0, 1},   // DISPLAY: the transaction is the caller's
      {0, 4, 1, -1, 1},  // failed inside the transaction, to be rolled back
      {0, 11, 1, 0, 1},  // not found is no reason to roll back
      {1, 4, 0, 0, 0},   // a failure without rollback
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "implied " << c.impliedCommit << " rc " << c.rc);
    recorder_.body = [&](admCmdDesc* d) {
      d->rollback = c.rollback;
      return c.rc;
    };
    size_t before = recorder_.Calls().size();
    EXPECT_EQ(smExecuteStandAloneCommand("define something", c.impliedCommit), c.expected);
    std::vector<Recorded> calls = recorder_.Calls();
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back().text, "define something");
    EXPECT_EQ(calls.back().impliedCommit, c.impliedCommit);
    EXPECT_EQ(calls.back().txnStarted, c.txnStarted);
    EXPECT_EQ(calls.back().adminName, "SERVER_CONSOLE");
  }
  // An empty command runs nothing and shows the version.
  size_t before = recorder_.Calls().size();
  EXPECT_EQ(smExecuteStandAloneCommand("", 1), 0);
  EXPECT_EQ(recorder_.Calls().size(), before);
  EXPECT_TRUE(ConsoleHas("BQX0999I")) << Console();
  EXPECT_NE(Console().find("Linux/i386"), std::string::npos);
}

TEST_F(LocalConsoleTest, WithoutATransactionFromTheDatabaseServerACommandIsRefusedWithAMessage) {
  admSetCommandHook(nullptr);
  // A stand-alone run (DISPLAY, RUNFILE) is told that the command failed.
  EXPECT_EQ(smExecuteStandAloneCommand("define script nightly", 1), -1);
  EXPECT_TRUE(ConsoleHas("BQX2038E")) << Console();
}

TEST_F(LocalConsoleTest, TextsWithoutALineBreakContinueOnTheSameLine) {
  recorder_.body = [](admCmdDesc* d) {
    outPrintf(d->outputStream, "first part");
    outPrintf(d->outputStream, " and second part");
    outPrintf(d->outputStream, "~own line~");
    return 0;
  };
  ASSERT_EQ(smExecuteStandAloneCommand("q x", 1), 0);
  std::vector<std::string> lines = ConsoleLines();
  ASSERT_GE(lines.size(), 2u) << Console();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "first part and second part"), lines.end()) << Console();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "own line"), lines.end()) << Console();
}

// What a command writes and the console lines it must give: a message
// after an open line starts a line of its own, every "~" ends a line and
// none is left in one, and a run of separate line texts (each read into a
// buffer that may be where the last one was) is no stalled stream.
TEST_F(LocalConsoleTest, MessagesStartTheirOwnLineAndNoLineMarkerIsLeft) {
  struct Case {
    const char* name;
    std::function<void(OutputStream*)> write;
    std::vector<std::string> lines;
  };
  std::vector<std::string> many;
  for (int i = 0; i < 12; ++i) many.push_back("   Objects ( bytes ) Line " + std::to_string(i) + ": 0 ( 0.0 )");
  const std::vector<Case> cases = {
      {"message after an open text line",
       [](OutputStream* s) {
         outPrintf(s, "Domain ENGDOM (policy set STD).");
         outTextf(s, 3604);
       },
       {"Domain ENGDOM (policy set STD).", "BQX3604E Not supported."}},
      {"message after a message",
       [](OutputStream* s) {
         outTextf(s, 3604);
         outTextf(s, 3604);
       },
       {"BQX3604E Not supported.", "BQX3604E Not supported."}},
      {"markers inside and at the end of texts",
       [](OutputStream* s) {
         outPrintf(s, "~");
         outPrintf(s, "%*s|~", 9, "");
         outPrintf(s, "one~two~~");
       },
       {"", "         |", "one", "two", ""}},
      {"many lines, each its own text",
       [](OutputStream* s) {
         for (int i = 0; i < 12; ++i) outPrintf(s, "   Objects ( bytes ) Line %d: 0 ( 0.0 )~", i);
       },
       many},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(std::fseek(console_, 0, SEEK_SET), 0);
    ASSERT_EQ(ftruncate(fileno(console_), 0), 0);
    recorder_.body = [&c](admCmdDesc* d) {
      c.write(d->outputStream);
      return 0;
    };
    ASSERT_EQ(smExecuteStandAloneCommand("q x", 1), 0) << c.name;
    std::vector<std::string> lines = ConsoleLines();
    std::string all = Console();
    // The lines the command wrote, in order, without the console's own.
    auto first = std::search(lines.begin(), lines.end(), c.lines.begin(), c.lines.end());
    EXPECT_NE(first, lines.end()) << c.name << ":\n" << all;
    EXPECT_EQ(all.find('~'), std::string::npos) << c.name << ":\n" << all;
    EXPECT_EQ(all.find("BQX9999D"), std::string::npos) << c.name << ":\n" << all;
  }
}

TEST_F(LocalConsoleTest, TablesArePrintedWithTitlesHeadingsAndRows) {
  recorder_.body = [](admCmdDesc* d) {
    outBeginTable(d->outputStream, 2);
    outTabColumnStr(d->outputStream, 10, 0, "Name", 4);
    outTabColumnStr(d->outputStream, 6, 1, "Count", 5);
    outTabString(d->outputStream, 0, "alpha", 5);
    outTabUint(d->outputStream, 1, 42);
    outEndTable(d->outputStream);
    return 0;
  };
  ASSERT_EQ(smExecuteStandAloneCommand("q table", 1), 0);
  std::string all = Console();
  size_t heading = all.find("Name");
  size_t row = all.find("alpha");
  ASSERT_NE(heading, std::string::npos) << all;
  ASSERT_NE(row, std::string::npos) << all;
  EXPECT_LT(heading, row);
  EXPECT_NE(all.find("42"), std::string::npos);
}

TEST_F(LocalConsoleTest, ANarrowConsoleStillFormatsFiftyColumnsWide) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(OpenTerminal(40, &master, &slave), 0);
  pk::SetConsoleFdsForTest(0, slave);
  ASSERT_EQ(pkGetConsoleLineWidth(), 39);
  recorder_.body = [](admCmdDesc* d) {
    std::string words;
    for (int i = 0; i < 30; ++i) words += "word" + std::to_string(i % 10) + " ";
    outPrintf(d->outputStream, "%s~", words.c_str());
    return 0;
  };
  ASSERT_EQ(smExecuteStandAloneCommand("q words", 1), 0);
  pk::SetConsoleFdsForTest(0, 1);
  close(master);
  close(slave);
  size_t longest = 0;
  for (const std::string& line : ConsoleLines()) {
    if (line.find("word") == std::string::npos) continue;
    longest = std::max(longest, line.size());
    EXPECT_LE(line.size(), 50u) << line;
  }
  EXPECT_GT(longest, 39u) << Console();
}

TEST_F(LocalConsoleTest, AnUnknownRecordStopsThePrintingWithoutStallingTheCommand) {
  std::atomic<bool> wroteAll{false};
  recorder_.body = [&](admCmdDesc* d) {
    outPrintf(d->outputStream, "before~");
    outSetWidth(d->outputStream, 80);  // a record the console does not print
    // Far more than a stream buffers: the writer must not wait for a reader
    // that has stopped.
    std::string chunk(1000, 'z');
    for (int i = 0; i < 100; ++i) outPrintf(d->outputStream, "%s~", chunk.c_str());
    wroteAll = true;
    return 0;
  };
  std::atomic<int> result{99};
  outtest::Thread runner([&] { result = smExecuteStandAloneCommand("q big", 1); });
  ASSERT_TRUE(outtest::PollUntil([&] { return result.load() != 99; }, kBoundMs)) << "the command stalled";
  runner.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_TRUE(wroteAll.load());
  std::string all = Console();
  EXPECT_NE(all.find("before"), std::string::npos);
  EXPECT_NE(all.find("BQX0547E"), std::string::npos) << all;
  EXPECT_EQ(all.find("zzzz"), std::string::npos);
}

}  // namespace
