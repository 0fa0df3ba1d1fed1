// Tests of console input (kernel/console_input.cpp): the line editor driven
// through a pseudo-terminal (key bytes in, screen bytes out, window-size
// changes), the history, line mode through a pipe, the queue and its spare
// buffers, the start-up failures and the terminal restore.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/pk.h"
#include "kernel/pk_console_int.h"
#include "tests/kernel/out_test_support.h"
#include "tests/support/process.h"
#include "tests/kernel/scoped_env.h"

namespace {

constexpr int kBoundMs = 10000;

// A screen of a terminal that understands what the editor sends: printable
// characters, backspace, carriage return and line feed (output processing is
// off on the test's terminal, so the bytes arrive as written).
class Screen {
 public:
  void Feed(const std::string& bytes) {
    for (unsigned char c : bytes) {
      raw_.push_back(static_cast<char>(c));
      if (c == '\n') {
        ++row_;
      } else if (c == '\r') {
        column_ = 0;
      } else if (c == '\b') {
        if (column_ > 0) --column_;
      } else if (c >= 32 && c < 127) {
        Row(row_).resize(std::max<size_t>(Row(row_).size(), static_cast<size_t>(column_) + 1), ' ');
        Row(row_)[static_cast<size_t>(column_)] = static_cast<char>(c);
        ++column_;
      } else {
        unexpected_ = true;
      }
    }
  }
  // A row without its trailing blanks.
  std::string Line(int row) {
    std::string text = Row(row);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
  }
  std::string Current() { return Line(row_); }
  int row() const { return row_; }
  int column() const { return column_; }
  bool unexpected() const { return unexpected_; }
  const std::string& raw() const { return raw_; }

 private:
  std::string& Row(int row) {
    if (rows_.size() <= static_cast<size_t>(row)) rows_.resize(static_cast<size_t>(row) + 1);
    return rows_[static_cast<size_t>(row)];
  }
  std::vector<std::string> rows_;
  int row_ = 0;
  int column_ = 0;
  bool unexpected_ = false;
  std::string raw_;
};

using kerneltest::ScopedEnv;

// The kernel, a scratch server directory (for the error file) and the output
// service with the console's messages; the console's descriptors go back to
// 0 and 1 and the record is dropped at the end.
class ConsoleTest : public ::testing::Test {
 protected:
  ConsoleTest()
      : service_({{1, 'T', "~"},
                  {14985, 'T', "Session"},
                  {14986, 'T', "Node"},
                  {25144, 'T', "Server"},
                  {7810, 'E', "No console thread."},
                  {7811, 'E', "No console memory."},
                  {7812, 'E', "Console line dropped:"}}),
        env_("ZOZUZAR_DIR", dir_.path().c_str()) {}
  void SetUp() override { ASSERT_TRUE(service_.ok()) << service_.compilerOutput(); }
  void TearDown() override {
    if (CONSV != nullptr) {
      EndInput();
      EXPECT_EQ(pk::ConsoleWaitEndForTest(kBoundMs), 1);
      EXPECT_EQ(pk::ConsoleDropForTest(), 0);
    }
    pk::SetConsoleCallsForTest(nullptr);
    pk::SetConsoleFdsForTest(0, 1);
    CloseAll();
  }
  // Ends the input of the console thread.
  virtual void EndInput() = 0;
  virtual void CloseAll() {}

  std::string ErrorFile() { return dir_.exists("kvosta.err") ? dir_.read("kvosta.err") : ""; }
  std::string NextLine() {
    char line[PK_CONSOLE_LINE_SIZE];
    int refused = 0;
    int rc = pk::ConsoleWaitLineForTest(line, kBoundMs, &refused);
    EXPECT_EQ(rc, 0) << "no console line arrived";
    if (rc == 0 && refused != 0) return "(refused " + std::to_string(refused) + ")" + line;
    return rc == 0 ? std::string(line) : std::string("(none)");
  }

  zoztest::TempDir dir_;
  outtest::OutputService service_;
  ScopedEnv env_;
};

// ---------------------------------------------------------------------------
// Editing mode on a pseudo-terminal
// ---------------------------------------------------------------------------

class TerminalTest : public ConsoleTest {
 protected:
  // Opens a terminal of `columns` columns and starts console input on it;
  // `typedAhead` is written to the terminal before the console starts.
  void Start(int columns = 80, const std::string& typedAhead = "") {
    struct winsize size = {};
    size.ws_row = 24;
    size.ws_col = static_cast<unsigned short>(columns);
    ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, &size), 0);
    struct termios attrs;
    ASSERT_EQ(tcgetattr(slave_, &attrs), 0);
    attrs.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    ASSERT_EQ(tcsetattr(slave_, TCSANOW, &attrs), 0);
    pk::SetConsoleFdsForTest(slave_, slave_);
    if (!typedAhead.empty()) {
      Type(typedAhead);
      struct pollfd p = {slave_, POLLIN, 0};  // the terminal holds a whole line
      ASSERT_EQ(poll(&p, 1, kBoundMs), 1);
    }
    ASSERT_EQ(pkConsoleInit(), 0);
    ASSERT_TRUE(outtest::PollUntil([] { return CONSV->editing == 1 && CONSV->inputTid.load() != 0; }));
  }
  void EndInput() override {
    if (master_ >= 0) close(master_);
    master_ = -1;
  }
  void CloseAll() override {
    if (slave_ >= 0) close(slave_);
    slave_ = -1;
  }
  void Type(const std::string& keys) { ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size())); }
  // Types `keys` (ending with Enter) and returns the line they give, with
  // the screen fed up to the line break that Enter writes.
  std::string Enter(const std::string& keys) {
    int rows = screen_.row();
    Type(keys);
    std::string line = NextLine();
    ReadScreenUntil([&] { return screen_.row() > rows; });
    return line;
  }
  // Feeds the screen with what the terminal shows until `done` holds.
  void ReadScreenUntil(const std::function<bool()>& done) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMs);
    while (!done() && std::chrono::steady_clock::now() < end) {
      struct pollfd p = {master_, POLLIN, 0};
      if (poll(&p, 1, 100) > 0) {
        char buffer[4096];
        ssize_t n = read(master_, buffer, sizeof(buffer));
        if (n > 0) screen_.Feed(std::string(buffer, static_cast<size_t>(n)));
      }
    }
    ASSERT_TRUE(done()) << "screen so far: " << screen_.raw();
  }
  void Resize(int columns) {
    struct winsize size = {};
    size.ws_row = 24;
    size.ws_col = static_cast<unsigned short>(columns);
    ASSERT_EQ(ioctl(master_, TIOCSWINSZ, &size), 0);
    ASSERT_EQ(syscall(SYS_tgkill, getpid(), CONSV->inputTid.load(), SIGWINCH), 0);
  }

  int master_ = -1;
  int slave_ = -1;
  Screen screen_;
};

TEST_F(TerminalTest, EditingKeysChangeTheLine) {
  Start();
  struct Case {
    const char* keys;
    const char* line;
  } cases[] = {
      {"hello\r", "hello"},
      {"linefeed\n", "linefeed"},
      {"abc\x02\x02X\r", "aXbc"},          // Ctrl-B twice, insert
      {"abc\x01X\r", "Xabc"},              // Ctrl-A
      {"abc\x01\x06\x06Z\r", "abZc"},      // Ctrl-F
      {"abc\x01\x05Z\r", "abcZ"},          // Ctrl-E
      {"abc\x01\x04\r", "bc"},             // Ctrl-D under the cursor
      {"abc\x04\x04\r", "abc"},            // Ctrl-D at the end does nothing
      {"\x04\x02\x06\x05\x15\r", ""},      // nothing to do on an empty line
      {"abc\x08\r", "ab"},                 // backspace
      {"abc\x7f\x7f\r", "a"},              // delete
      {"abc\x01\x08\r", "abc"},            // backspace at the start does nothing
      {"abc\x15xy\r", "xy"},               // Ctrl-U erases the line
      {"ab\x0c" "c\r", "abc"},             // Ctrl-L redraws only
      // "~", tab, escape, interrupt and bytes above 127 are ignored; the
      // bytes after an escape are ordinary text.
      {"a~b\tc\x1b[Dd\x03" "e\x80\xffz\r", "abc[Ddez"},
  };
  for (const Case& c : cases) EXPECT_EQ(Enter(c.keys), c.line) << c.keys;
  EXPECT_FALSE(screen_.unexpected()) << "only printable bytes, backspace, CR and LF: " << screen_.raw();
}

TEST_F(TerminalTest, ALineHoldsAtMost251CharactersAndShowsWhatWasTyped) {
  Start();
  EXPECT_EQ(Enter(std::string(260, 'x') + "\r"), std::string(251, 'x'));
  Enter("shown\r");
  EXPECT_EQ(screen_.Line(screen_.row() - 1), "shown");
  // Ctrl-L draws the line again on a new screen line with the cursor back
  // at its column.
  int rows = screen_.row();
  Type("abcd\x02\x02\x0c");
  ReadScreenUntil([&] { return screen_.row() == rows + 1 && screen_.Current() == "abcd" && screen_.column() == 2; });
  EXPECT_EQ(Enter("\r"), "abcd");
}

TEST_F(TerminalTest, TheWindowScrollsByHalfItsWidthAndMarksHiddenText) {
  Start(80);  // W = 76
  ASSERT_EQ(CONSV->width.load(), 76);
  std::string text;
  for (int i = 0; i < 76; ++i) text.push_back(static_cast<char>('a' + i % 26));
  Type(text);
  // The 76th character reaches the window's end: it moves right by 38.
  std::string expected = "<" + text.substr(39);
  ReadScreenUntil([&] { return screen_.Current() == expected && screen_.column() == 38; });
  // Moving back to the window's start scrolls back: the whole window
  // again, the "<" gone and ">" over the last column.
  std::string atStart = text.substr(0, 75) + ">";
  Type(std::string(38, '\x02'));
  ReadScreenUntil([&] { return screen_.Current() == atStart && screen_.column() == 38; });
  Type("\x01");
  ReadScreenUntil([&] { return screen_.column() == 0; });
  EXPECT_EQ(screen_.Current(), atStart);
  // Ctrl-E on a line as long as the window shows its last W characters.
  Type("\x05");
  ReadScreenUntil([&] { return screen_.column() == 76; });
  EXPECT_EQ(screen_.Current(), atStart);
  Type(std::string(24, '#') + "\x01\x05");
  std::string longer = text + std::string(24, '#');
  std::string atEnd = "<" + longer.substr(25, 74) + ">";
  ReadScreenUntil([&] { return screen_.Current() == atEnd && screen_.column() == 76; });
  EXPECT_EQ(Enter("\r"), longer);
}

TEST_F(TerminalTest, WindowWidthFollowsTheTerminal) {
  struct Case {
    int columns;
    int lineWidth;
    int window;
  } cases[] = {{80, 79, 76}, {132, 131, 128}, {6, 5, 2}, {5, 4, 251}, {2, 1, 251}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.columns);
    Start(c.columns);
    EXPECT_EQ(pkGetConsoleLineWidth(), c.lineWidth);
    EXPECT_EQ(CONSV->width.load(), c.window);
    EndInput();
    ASSERT_EQ(pk::ConsoleWaitEndForTest(kBoundMs), 1);
    ASSERT_EQ(pk::ConsoleDropForTest(), 0);
    CloseAll();
  }
}

TEST_F(TerminalTest, AWindowChangeCentresTheWindowOnTheCursorAndRedraws) {
  Start(80);
  Type("abc");
  ReadScreenUntil([&] { return screen_.Current() == "abc"; });
  int rows = screen_.row();
  Resize(40);  // W = 36
  ReadScreenUntil([&] { return screen_.row() == rows + 1 && screen_.Current() == "abc" && screen_.column() == 3; });
  EXPECT_EQ(CONSV->width.load(), 36);
  EXPECT_EQ(CONSV->previousWidth.load(), 76);
  // The same width again: nothing is redrawn.
  Resize(40);
  Type("d");
  ReadScreenUntil([&] { return screen_.Current() == "abcd"; });
  EXPECT_EQ(screen_.row(), rows + 1);
  // Scrolling now happens at the new width.
  Type(std::string(32, 'x'));
  ReadScreenUntil([&] { return screen_.Current().rfind("<", 0) == 0; });
  EXPECT_EQ(Enter("\r"), "abcd" + std::string(32, 'x'));
}

// History keys after accepted lines: each case starts a console of its own,
// accepts `lines`, then types `keys` and Enter; the line Enter delivers is
// what the keys showed.
TEST_F(TerminalTest, HistoryKeysWalkTheLastTenLines) {
  const std::vector<std::string> three = {"L1", "L2", "L3"};
  std::vector<std::string> eleven;
  for (int i = 1; i <= 11; ++i) eleven.push_back("L" + std::to_string(i));
  const std::string P = "\x10", N = "\x0e";
  auto times = [](const std::string& key, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += key;
    return s;
  };
  struct Case {
    const char* title;
    std::vector<std::string> lines;
    std::string keys;
    std::string shown;
  } cases[] = {
      {"newest first", three, P, "L3"},
      {"then older", three, P + P, "L2"},
      {"the oldest line", three, P + P + P, "L1"},
      {"past the oldest line: empty", three, P + P + P + P, ""},
      {"further steps leave the empty line", three, times(P, 6), ""},
      {"then Ctrl-N shows the oldest slot, still empty", three, times(P, 6) + N, ""},
      {"Ctrl-N first shows the newest", three, N, "L3"},
      {"Ctrl-N past the newest: empty", three, N + N, ""},
      {"Ctrl-P after Ctrl-N at the empty line: newest", three, N + N + P, "L3"},
      {"back and forth", three, P + P + N, "L3"},
      {"a typed line is replaced", three, "xyz" + P, "L3"},
      {"a key that does nothing keeps the typed line", three, N + N + "q" + N, "q"},
      {"no history yet", {}, P + N + P, ""},
      {"ten lines are kept", eleven, times(P, 10), "L2"},
      {"the eleventh line pushed out the first", eleven, times(P, 11), ""},
      {"and the walk ends there", eleven, times(P, 12), ""},
      {"Ctrl-N from there: the oldest kept", eleven, times(P, 11) + N, "L2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    Start();
    for (const std::string& line : c.lines) ASSERT_EQ(Enter(line + "\r"), line);
    EXPECT_EQ(Enter(c.keys + "\r"), c.shown);
    EndInput();
    ASSERT_EQ(pk::ConsoleWaitEndForTest(kBoundMs), 1);
    ASSERT_EQ(pk::ConsoleDropForTest(), 0);
    CloseAll();
    screen_ = Screen();
  }
}

TEST_F(TerminalTest, BlankLinesAreDeliveredButNotRememberedAndKeepTheBrowsePosition) {
  Start();
  Enter("L1\r");
  Enter("L2\r");
  EXPECT_EQ(Enter("   \r"), "   ");
  // The blank line is not in the history: newest L2, then L1.
  EXPECT_EQ(Enter("\x10\x10\r"), "L1");  // history now L1 L2 L1
  // Browse to the newest, erase it and deliver an empty line: the next line
  // goes on from the same place in the history.
  EXPECT_EQ(Enter("\x10\x15\r"), "");
  EXPECT_EQ(Enter("\x10\r"), "L2");
}

TEST_F(TerminalTest, AHistoryEntryAsLongAsTheWindowIsShownFromItsEnd) {
  Start(40);  // W = 36
  std::string longLine;
  for (int i = 0; i < 50; ++i) longLine.push_back(static_cast<char>('A' + i % 26));
  Enter(longLine + "\r");
  Type("\x10");
  std::string expected = "<" + longLine.substr(15, 34) + ">";
  ReadScreenUntil([&] { return screen_.Current() == expected && screen_.column() == 36; });
  EXPECT_EQ(Enter("\r"), longLine);
}

TEST_F(TerminalTest, TheTerminalIsInRawModeWhileEditingAndRestoredAfterwards) {
  Start();
  struct termios attrs;
  ASSERT_EQ(tcgetattr(slave_, &attrs), 0);
  EXPECT_EQ(attrs.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
  EXPECT_EQ(attrs.c_iflag & (ICRNL | IXON), 0u);
  EXPECT_EQ(attrs.c_cc[VMIN], 1);
  EXPECT_EQ(ttystate.load(), 1);
  EXPECT_EQ(ttysavefd.load(), slave_);
  EXPECT_NE(save_termios.c_lflag & ICANON, 0u);
  // A reset that cannot be applied keeps the state.
  EXPECT_EQ(pkTtyReset(-1), -1);
  EXPECT_EQ(ttystate.load(), 1);
  EXPECT_EQ(pkTtyReset(slave_), 0);
  EXPECT_EQ(ttystate.load(), 0);
  ASSERT_EQ(tcgetattr(slave_, &attrs), 0);
  EXPECT_NE(attrs.c_lflag & ICANON, 0u);
  EXPECT_NE(attrs.c_lflag & ECHO, 0u);
  // Nothing to restore: nothing is done.
  EXPECT_EQ(pkTtyReset(-1), 0);

  // Restores from several threads at once (the input thread's end, a stop,
  // a fault): one of them restores, none fails.
  ASSERT_EQ(pk::ttyRaw(slave_), 0);
  std::atomic<int> failed{0};
  std::vector<std::thread> restorers;
  for (int i = 0; i < 6; ++i)
    restorers.emplace_back([&] {
      if (pkTtyReset(slave_) != 0) failed++;
    });
  for (std::thread& t : restorers) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(ttystate.load(), 0);
  ASSERT_EQ(tcgetattr(slave_, &attrs), 0);
  EXPECT_NE(attrs.c_lflag & ICANON, 0u);
}

// Keys typed while the program starts, before the console takes the
// terminal, are kept: a whole line and the start of the next one.
TEST_F(TerminalTest, KeysTypedBeforeTheConsoleStartsAreKept) {
  Start(80, "typed ahead\rpart");
  EXPECT_EQ(NextLine(), "typed ahead");
  Type("ial\r");
  EXPECT_EQ(NextLine(), "partial");
}

// A paste: whole lines, and several lines, arrive in one write, while other
// threads write to the same terminal; every key is taken.
TEST_F(TerminalTest, LinesWrittenInOneWriteAreTakenWhole) {
  Start(200);
  std::atomic<bool> stop{false};
  outtest::Thread writer([&] {
    while (!stop.load()) {
      if (write(slave_, "out\n", 4) != 4) break;
      pkDelayThread(1);
    }
  });
  outtest::Thread drain([&] {  // what the terminal shows is read away
    while (!stop.load()) {
      struct pollfd p = {master_, POLLIN, 0};
      char buffer[4096];
      if (poll(&p, 1, 50) > 0 && read(master_, buffer, sizeof(buffer)) <= 0) break;
    }
  });
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    std::string line = "query session round " + std::to_string(round);
    Type(line + "\r");
    EXPECT_EQ(NextLine(), line);
    Type("first\rsecond line\nthird\r");
    EXPECT_EQ(NextLine(), "first");
    EXPECT_EQ(NextLine(), "second line");
    EXPECT_EQ(NextLine(), "third");
  }
  stop.store(true);
  writer.join();  // before the terminal is no longer read
}

TEST_F(TerminalTest, AFailedReadEndsTheThreadWithItsMessageAndKeepsQueuedLines) {
  Start();
  Type("kept\r");
  ASSERT_TRUE(outtest::PollUntil([] {
    pkAcquireMutex(&CONSV->mutex);
    bool queued = CONSV->head != nullptr;
    pkReleaseMutex(&CONSV->mutex);
    return queued;
  }));
  EndInput();
  ASSERT_EQ(pk::ConsoleWaitEndForTest(kBoundMs), 1);
  EXPECT_NE(ErrorFile().find("Error reading from standard input; console input daemon terminated."),
            std::string::npos);
  EXPECT_EQ(NextLine(), "kept");
  char line[PK_CONSOLE_LINE_SIZE];
  EXPECT_EQ(pk::ConsoleWaitLineForTest(line, 10), 2);
}

// The program started on a terminal of its own: whatever way it ends, the
// terminal has its attributes back.
TEST(ConsoleProgramTest, TheProgramLeavesItsTerminalAsItFoundIt) {
  // Several runs: a stop that comes right after the start must find raw
  // mode already set, or it leaves the terminal raw.
  for (int run = 0; run < 6; ++run) {
    SCOPED_TRACE(run);
    zoztest::TempDir dir;
    int master = -1;
    int slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    struct termios before;
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    std::string program = zoztest::ProgramPath();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      setsid();
      ioctl(slave, TIOCSCTTY, 0);
      dup2(slave, 0);
      dup2(slave, 1);
      dup2(slave, 2);
      close(master);
      if (chdir(dir.path().c_str()) != 0) _exit(126);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // Its output is read away so that it never waits on a full terminal.
    int status = 0;
    bool ended = false;
    bool stopped = false;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(3 * kBoundMs);
    while (!ended && std::chrono::steady_clock::now() < end) {
      struct pollfd p = {master, POLLIN, 0};
      if (poll(&p, 1, 50) > 0) {
        char buffer[4096];
        if (read(master, buffer, sizeof(buffer)) <= 0) usleep(1000);
      }
      ended = waitpid(pid, &status, WNOHANG) == pid;
      if (!ended && !stopped && std::chrono::steady_clock::now() > end - std::chrono::milliseconds(2 * kBoundMs)) {
        kill(pid, SIGTERM);  // still running: a stop by signal
        stopped = true;
      }
    }
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(ended) << "the program did not end";
    struct termios after;
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    close(master);
    close(slave);
  }
}

// ---------------------------------------------------------------------------
// Line mode on a pipe
// ---------------------------------------------------------------------------

class PipeTest : public ConsoleTest {
 protected:
  void Start() {
    ASSERT_EQ(pipe(fds_), 0);
    int out[2];
    ASSERT_EQ(pipe(out), 0);  // no terminal on the output side either
    outRead_ = out[0];
    outWrite_ = out[1];
    pk::SetConsoleFdsForTest(fds_[0], outWrite_);
    ASSERT_EQ(pkConsoleInit(), 0);
  }
  void Send(const std::string& text) {
    ASSERT_EQ(write(fds_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void EndInput() override {
    if (fds_[1] >= 0) close(fds_[1]);
    fds_[1] = -1;
  }
  void CloseAll() override {
    for (int* fd : {&fds_[0], &fds_[1], &outRead_, &outWrite_})
      if (*fd >= 0) close(*fd);
    fds_[0] = fds_[1] = outRead_ = outWrite_ = -1;
  }
  int fds_[2] = {-1, -1};
  int outRead_ = -1, outWrite_ = -1;
};

TEST_F(PipeTest, LinesArriveAsTheyComeAndLongOrControlOnesAreRefusedWhole) {
  Start();
  EXPECT_EQ(CONSV->editing, 0);
  EXPECT_EQ(pkGetConsoleLineWidth(), 79);
  EXPECT_EQ(CONSV->width.load(), 76);
  Send("one\ntwo\n\n   \n");
  EXPECT_EQ(NextLine(), "one");
  EXPECT_EQ(NextLine(), "two");
  EXPECT_EQ(NextLine(), "");
  EXPECT_EQ(NextLine(), "   ");
  // Nothing is edited: "~", tabs and a carriage return before the newline
  // stay or go as typed; a line with another control byte or a NUL is
  // refused whole, and so is one longer than 251 characters, so that no
  // piece of it runs as a command of its own.
  Send("a\t~b\r\n");
  EXPECT_EQ(NextLine(), "a\t~b");
  Send("a\x08~b\n");
  EXPECT_EQ(NextLine(), "(refused 2)");
  Send(std::string("define domain nul\0x\n", 20));
  EXPECT_EQ(NextLine(), "(refused 2)");
  Send("next\x1b[2J\n");
  EXPECT_EQ(NextLine(), "(refused 2)");
  Send("query node " + std::string(240, 'a') + "register admin evil evilpw\n");
  EXPECT_EQ(NextLine(), "(refused 1)");
  Send(std::string(5000, 'y') + "\nafter long\n");
  EXPECT_EQ(NextLine(), "(refused 1)");
  EXPECT_EQ(NextLine(), "after long");
  // Exactly 251 characters: one line, no empty one after it.
  Send(std::string(251, 'w') + "\nafter\n");
  EXPECT_EQ(NextLine(), std::string(251, 'w'));
  EXPECT_EQ(NextLine(), "after");
  // A last line without a newline still arrives before the end.
  Send("last");
  EndInput();
  EXPECT_EQ(NextLine(), "last");
  ASSERT_EQ(pk::ConsoleWaitEndForTest(kBoundMs), 1);
  EXPECT_NE(ErrorFile().find("Error reading from standard input; console input daemon terminated."),
            std::string::npos);
}

TEST_F(PipeTest, ATakerWaitsForTheNextLine) {
  Start();
  std::atomic<bool> taken{false};
  std::string got;
  outtest::Thread reader([&] {
    char line[PK_CONSOLE_LINE_SIZE];
    int flag = 7;
    pkGetConsoleInput(line, &flag);
    EXPECT_EQ(flag, 0);
    got = line;
    taken = true;
  });
  EXPECT_FALSE(taken.load());
  Send("wake up\n");
  reader.join();
  EXPECT_EQ(got, "wake up");
}

// Counts the line buffers that console input holds.
struct CountingCalls {
  static std::atomic<int>& LiveLines() {
    static std::atomic<int> n{0};
    return n;
  }
  static std::atomic<int>& LineAllocs() {
    static std::atomic<int> n{0};
    return n;
  }
  static std::atomic<int>& FailLines() {  // so many line buffers fail
    static std::atomic<int> n{0};
    return n;
  }
  static std::atomic<int>& FailAfter() {  // allocations before the first failure; -1 none
    static std::atomic<int> n{-1};
    return n;
  }
  static std::atomic<int>& Live() {
    static std::atomic<int> n{0};
    return n;
  }
  static void* Alloc(size_t size) {
    if (FailAfter().load() == 0) return nullptr;
    if (FailAfter().load() > 0) --FailAfter();
    if (size == sizeof(ConsoleLine)) {
      if (FailLines().load() > 0) {
        --FailLines();
        return nullptr;
      }
      ++LiveLines();
      ++LineAllocs();
    }
    ++Live();
    auto* block = static_cast<size_t*>(std::malloc(size + sizeof(size_t) * 2));
    block[0] = size;
    return block + 2;
  }
  static void Free(void* address) {
    auto* block = static_cast<size_t*>(address) - 2;
    if (block[0] == sizeof(ConsoleLine)) --LiveLines();
    --Live();
    std::free(block);
  }
  static int NoThread(PkThreadEntry, void*, int*) { return -1; }
  static void Reset() {
    LiveLines() = 0;
    LineAllocs() = 0;
    FailLines() = 0;
    FailAfter() = -1;
    Live() = 0;
  }
};

TEST_F(PipeTest, AtMostTwoSpareLineBuffersAreKept) {
  CountingCalls::Reset();
  pk::ConsoleCalls calls = {CountingCalls::Alloc, CountingCalls::Free, nullptr};
  calls.beginThread = pk::SetConsoleCallsForTest(nullptr).beginThread;
  pk::SetConsoleCallsForTest(&calls);
  Start();
  Send("1\n2\n3\n4\n5\n");
  ASSERT_TRUE(outtest::PollUntil([] { return CountingCalls::LineAllocs().load() == 5; }));
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(NextLine(), std::to_string(i));
  EXPECT_EQ(CONSV->spareCount, 2);
  EXPECT_EQ(CountingCalls::LiveLines().load(), 2);
  // The spares serve the next lines before anything is allocated.
  Send("6\n7\n");
  EXPECT_EQ(NextLine(), "6");
  EXPECT_EQ(NextLine(), "7");
  EXPECT_EQ(CountingCalls::LineAllocs().load(), 5);
}

TEST_F(PipeTest, ALineWithoutABufferIsDroppedWithItsMessageAndReadingGoesOn) {
  CountingCalls::Reset();
  pk::ConsoleCalls calls = {CountingCalls::Alloc, CountingCalls::Free, nullptr};
  calls.beginThread = pk::SetConsoleCallsForTest(nullptr).beginThread;
  pk::SetConsoleCallsForTest(&calls);
  CountingCalls::FailLines() = 1;
  Start();
  Send("dropped line\nnext line\n");
  EXPECT_EQ(NextLine(), "next line");
  std::string console = outtest::Unwrap(service_.console());
  EXPECT_NE(console.find("Console line dropped: dropped line"), std::string::npos) << console;
}

TEST_F(PipeTest, StartUpFailuresLeaveNoConsoleAndNoMemory) {
  struct Case {
    const char* title;
    int failAfter;  // allocations that succeed before one fails
    bool noThread;
    const char* message;
  } cases[] = {
      {"no console record", 0, false, "No console memory."},
      {"no fifth history slot", 5, false, "No console memory."},
      {"no last history slot", 11, false, "No console memory."},
      {"no thread", -1, true, "No console thread."},
  };
  ASSERT_EQ(pipe(fds_), 0);
  pk::SetConsoleFdsForTest(fds_[0], fds_[1]);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    CountingCalls::Reset();
    CountingCalls::FailAfter() = c.failAfter;
    pk::ConsoleCalls calls = {CountingCalls::Alloc, CountingCalls::Free, nullptr};
    calls.beginThread = c.noThread ? CountingCalls::NoThread : pk::SetConsoleCallsForTest(nullptr).beginThread;
    pk::SetConsoleCallsForTest(&calls);
    std::string before = service_.console();
    EXPECT_EQ(pkConsoleInit(), -1);
    EXPECT_EQ(CONSV, nullptr);
    EXPECT_EQ(CountingCalls::Live().load(), 0);
    EXPECT_NE(service_.console().substr(before.size()).find(c.message), std::string::npos);
    pk::SetConsoleCallsForTest(nullptr);
  }
}

// ---------------------------------------------------------------------------
// The pieces
// ---------------------------------------------------------------------------

TEST(ConsolePiecesTest, ValidCommandNeedsACharacterOtherThanBlankAndTab) {
  struct Case {
    const char* text;
    int valid;
  } cases[] = {{nullptr, 0}, {"", 0}, {" ", 0}, {" \t\t ", 0}, {"q", 1}, {" \tq ", 1}, {"~", 1}};
  for (const Case& c : cases) EXPECT_EQ(pk::ValidCommand(c.text), c.valid) << (c.text ? c.text : "(null)");
}

TEST(ConsolePiecesTest, GetScreenOutputMovesTheWindowAndMarksHiddenText) {
  const std::string line = "0123456789abcdefghij";  // 20 characters
  struct Case {
    const char* title;
    int length, cursor, width;
    pk::ConsoleWindow before, after;
    const char* visible;
  } cases[] = {
      {"inside the window", 5, 3, 10, {0, 10}, {0, 10}, "01234     "},
      {"at the window's end: right by W/2", 10, 10, 10, {0, 10}, {5, 15}, "<6789     "},
      {"line reaches the window's end", 20, 4, 10, {0, 10}, {0, 10}, "012345678>"},
      {"odd width: right by W/2 rounded down", 20, 9, 9, {0, 9}, {4, 13}, "<56789ab>"},
      {"at the window's start: left by W/2 rounded up", 20, 5, 9, {5, 14}, {0, 9}, "01234567>"},
      {"cursor 0 at the start stays", 20, 0, 10, {0, 10}, {0, 10}, "012345678>"},
      {"never before 0", 20, 3, 10, {3, 13}, {0, 10}, "012345678>"},
      {"width 1: steps of 1", 20, 1, 1, {0, 1}, {1, 2}, ">"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    pk::ConsoleWindow window = c.before;
    char visible[PK_CONSOLE_LINE_SIZE];
    pk::GetScreenOutput(line.c_str(), c.length, c.cursor, c.width, &window, visible);
    EXPECT_EQ(window.start, c.after.start);
    EXPECT_EQ(window.end, c.after.end);
    EXPECT_STREQ(visible, c.visible);
  }
}

TEST(ConsolePiecesTest, TheLineWidthOfAConsoleThatIsNoTerminalIs79) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pk::SetConsoleFdsForTest(0, fds[1]);
  EXPECT_EQ(pkGetConsoleLineWidth(), 79);
  pk::SetConsoleFdsForTest(0, -1);
  EXPECT_EQ(pkGetConsoleLineWidth(), 79);
  pk::SetConsoleFdsForTest(0, 1);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
