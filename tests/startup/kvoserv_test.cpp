// Tests of the entry point: the mode table, the command-line flags, the
// option file choice, the executable's path, the lock file, the front ends of
// the utility modes (called directly, with the mode routines replaced by
// recorders), and the program itself run as a process.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "startup/kvoserv_int.h"
#include "tests/support/own_identity.h"
#include "tests/support/process.h"

using namespace kvoserv;

namespace {

// A writable argument vector, as the program gets it (front ends upper-case
// words in place).
class Args {
 public:
  // The strings are stored first and the pointers taken afterwards, because growing words_ could
  // move the text the pointers refer to. The list ends with a null pointer, as argv does in a real
  // program. A copy of an Args would still point into the strings of the original, so pass it by
  // reference.
  explicit Args(std::vector<std::string> words) : words_(std::move(words)) {
    for (std::string& word : words_) pointers_.push_back(word.data());
    pointers_.push_back(nullptr);
  }
  // Counts the words without the closing null pointer, so pointers_ is one entry longer than this
  // number.
  int argc() const { return static_cast<int>(words_.size()); }
  char** argv() { return pointers_.data(); }
  const std::string& word(int i) const { return words_[i]; }

 private:
  std::vector<std::string> words_;
  std::vector<char*> pointers_;
};

// Sets or unsets an environment variable for one test and restores it.
class EnvOverride {
 public:
  // The old value is copied into old_ before the variable changes, since the text getenv returns
  // may not survive setenv or unsetenv. An absent value unsets the variable, while an empty string
  // leaves it set but empty; the tests need both states.
  EnvOverride(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  // If the variable was not set before, it is removed again instead of being set to an empty text.
  // This runs at the end of the enclosing scope, also when an ASSERT leaves the test early.
  ~EnvOverride() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Walks the list up to its null entry. A null list and a list without names both give "[]", so a
// recorded call does not tell them apart; a test that cares compares the pointer itself. An empty
// name shows as nothing between two commas: "[a,,b]" holds three names.
std::string ListText(slist list) {
  std::string text = "[";
  for (int i = 0; list != nullptr && list[i] != nullptr; ++i) {
    if (i > 0) text += ",";
    text += list[i];
  }
  return text + "]";
}

// Makes a null pointer visible as "null", so that a parameter that was not given differs from an
// empty one in a recorded call. Building a std::string from a null pointer is not allowed.
std::string Text(const char* text) { return text == nullptr ? "null" : text; }

}  // namespace

// ---------------------------------------------------------------------------
// Mode table
// ---------------------------------------------------------------------------

TEST(ModeTable, WordsSelectTheirModeByAbbreviation) {
  struct Case {
    const char* word;
    int code;
    const char* upper;  // the word after the call
  };
  // Pairs of rows mark both ends of what is accepted: "disp" has the four letters DISPLAY needs
  // and "dis" does not, while "displays" is longer than the mode word. The other modes take the
  // full word alone, so "forma" and "unload" give -1. The third column shows that the word is
  // upper-cased even when no mode matches.
  const Case cases[] = {
      {"normal", MODE_NORMAL, "NORMAL"},
      {"NORMAL", MODE_NORMAL, "NORMAL"},
      {"norm", -1, "NORM"},
      {"normals", -1, "NORMALS"},
      {"disp", MODE_DISPLAY, "DISP"},
      {"DISPLA", MODE_DISPLAY, "DISPLA"},
      {"display", MODE_DISPLAY, "DISPLAY"},
      {"dis", -1, "DIS"},
      {"displays", -1, "DISPLAYS"},
      {"format", MODE_FORMAT, "FORMAT"},
      {"forma", -1, "FORMA"},
      {"loadformat", MODE_LOADFORMAT, "LOADFORMAT"},
      {"extend", MODE_EXTEND, "EXTEND"},
      {"restore", MODE_RESTORE, "RESTORE"},
      {"dumpdb", MODE_DUMPDB, "DUMPDB"},
      {"unloaddb", MODE_UNLOADDB, "UNLOADDB"},
      {"unload", -1, "UNLOAD"},
      {"loaddb", MODE_LOADDB, "LOADDB"},
      {"auditdb", MODE_AUDITDB, "AUDITDB"},
      {"upgradedb", MODE_UPGRADEDB, "UPGRADEDB"},
      {"quiet", MODE_QUIET, "QUIET"},
      {"setstorageserver", MODE_SETSTORAGESERVER, "SETSTORAGESERVER"},
      {"setstorage", -1, "SETSTORAGE"},
      {"runfile", MODE_RUNFILE, "RUNFILE"},
      {"-x", -1, "-X"},
      {"", -1, ""},
  };
  for (const Case& c : cases) {
    // FindMode changes the word in place, so it gets a writable copy and not the literal of the
    // table.
    std::string word = c.word;
    EXPECT_EQ(FindMode(word.data()), c.code) << c.word;
    EXPECT_EQ(word, c.upper) << c.word;
  }
}

// Checks the rule on the table itself: a minimum equal to the length of the word means that no
// abbreviation is accepted. A mode added to modeTable with a shorter minimum fails here until this
// test is changed too.
TEST(ModeTable, OnlyDisplayMayBeAbbreviated) {
  for (const ModeRow& row : modeTable) {
    if (row.code == MODE_DISPLAY) {
      EXPECT_EQ(row.minimum, 4);
    } else {
      EXPECT_EQ(row.minimum, static_cast<int>(std::strlen(row.word))) << row.word;
    }
  }
}

// ---------------------------------------------------------------------------
// Command-line flags
// ---------------------------------------------------------------------------

TEST(CommandLineFlags, FlagsAreTakenUntilTheFirstOtherWord) {
  // One command line and what the scan must leave behind. For rows with the result -1 the test
  // compares just the result and the printed text, so the remaining columns of those rows have no
  // effect.
  struct Case {
    std::vector<std::string> words;  // after the program name
    int result;
    int nextIndex;
    std::string optionFile;
    std::string tableName;
    int32_t fFlag;
    int32_t ipcKey;
    std::string out;
  };
  // The longest values that are accepted. The path limit does not count the terminating zero, so
  // its buffer has OPTION_PATH_MAX + 1 bytes; TABLE_NAME_SIZE does count it, so a table name may
  // have one character less than that. The rows that add one more character must be refused.
  const std::string longest(OPTION_PATH_MAX, 'p');
  const std::string longestTable(TABLE_NAME_SIZE - 1, 't');
  // nextIndex is the position of the first word that is no flag, counted with the program name at
  // 0: in "zozuzar -o my.opt -t Backup.Objects dumpdb ..." the flags take 1 to 4 and the result is
  // 5. The word after -o is taken as the file name even if it looks like a flag, hence the row
  // with "-F" as the file. An unknown word such as "-x" ends the scan without an error.
  const std::vector<Case> cases = {
      {{}, 0, 1, "kvosta.opt", "*", 0, 0, ""},
      {{"-o", "my.opt", "-t", "Backup.Objects", "dumpdb", "devclass=tape"},
       0, 5, "my.opt", "Backup.Objects", 0, 0, ""},
      {{"-T", "Archive.Objects", "loaddb"}, 0, 3, "kvosta.opt", "Archive.Objects", 0, 0, ""},
      {{"-x"}, 0, 1, "kvosta.opt", "*", 0, 0, ""},
      {{"-F", "quiet"}, 0, 2, "kvosta.opt", "*", 1, 0, ""},
      {{"-k", "12", "normal"}, 0, 3, "kvosta.opt", "*", 0, 12, ""},
      {{"-o", "-F"}, 0, 3, "-F", "*", 0, 0, ""},
      {{"normal", "-o", "x"}, 0, 1, "kvosta.opt", "*", 0, 0, ""},
      {{"-k", "0"}, -1, 3, "kvosta.opt", "*", 0, 0, "Invalid IPC key number for -k flag.\n"},
      {{"-k", "-5"}, -1, 3, "kvosta.opt", "*", 0, 0, "Invalid IPC key number for -k flag.\n"},
      {{"-k", "abc"}, -1, 3, "kvosta.opt", "*", 0, 0, "Invalid IPC key number for -k flag.\n"},
      {{"-k", "99999999999"}, -1, 3, "kvosta.opt", "*", 0, 0, "Invalid IPC key number for -k flag.\n"},
      {{"-k"}, -1, 1, "kvosta.opt", "*", 0, 0, "Missing IPC base key number for -k flag.\n"},
      {{"-o"}, -1, 1, "kvosta.opt", "*", 0, 0, "Missing options file name for -o flag.\n"},
      {{"-t"}, -1, 1, "kvosta.opt", "*", 0, 0, "Missing table name for -t flag.\n"},
      {{"-T"}, -1, 1, "kvosta.opt", "*", 0, 0, "Missing table name for -t flag.\n"},
      {{"-o", longest}, 0, 3, longest, "*", 0, 0, ""},
      {{"-o", longest + "p"}, -1, 3, "kvosta.opt", "*", 0, 0,
       "Options file name for -o flag is longer than 4096 characters.\n"},
      {{"-t", longestTable}, 0, 3, "kvosta.opt", longestTable, 0, 0, ""},
      {{"-t", longestTable + "t"}, -1, 3, "kvosta.opt", "*", 0, 0,
       "Table name for -t flag is longer than 4095 characters.\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words = {"zozuzar"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    Args args(words);
    std::vector<char> optionFile(OPTION_PATH_MAX + 1);
    std::vector<char> tableName(TABLE_NAME_SIZE);
    // The defaults are put in by the caller. A row without -o or -t expects them back, which shows
    // that the scan leaves a buffer alone when its flag is absent.
    std::strcpy(optionFile.data(), "kvosta.opt");
    std::strcpy(tableName.data(), "*");
    // No row expects -7, so a call that reports success without storing an index is caught.
    int nextIndex = -7;
    int32_t fFlag = 0;
    int32_t ipcKey = 0;
    testing::internal::CaptureStdout();
    int result = ProcessCmdLineOptions(args.argc(), args.argv(), &nextIndex, optionFile.data(), &fFlag, &ipcKey,
                                       tableName.data());
    // Text still held in the buffer of stdout has to reach the captured descriptor before the
    // capture ends.
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    // Words are cut to 20 characters because some rows hold names of more than 4000 characters,
    // which would bury the message of a failure.
    std::string label = words.size() > 1 ? words[1].substr(0, 20) + (words.size() > 2 ? " " + words[2].substr(0, 20) : "") : "(none)";
    EXPECT_EQ(result, c.result) << label;
    EXPECT_EQ(out, c.out) << label;
    if (c.result == 0) {
      EXPECT_EQ(nextIndex, c.nextIndex) << label;
      EXPECT_EQ(std::string(optionFile.data()), c.optionFile) << label;
      EXPECT_EQ(std::string(tableName.data()), c.tableName) << label;
      EXPECT_EQ(fFlag, c.fFlag) << label;
      EXPECT_EQ(ipcKey, c.ipcKey) << label;
    }
  }
}

TEST(OptionFileChoice, ConfigVariableIsUsedUpTo4096Characters) {
  struct Case {
    std::optional<std::string> value;
    std::string chosen;
  };
  // The longest value that fits the buffer with its terminating zero. One character more is not
  // cut off: the variable is then ignored and the default name is chosen, the same as for an unset
  // or an empty variable.
  const std::string at4096(4096, 'c');
  const std::vector<Case> cases = {
      {std::nullopt, "kvosta.opt"},
      {"", "kvosta.opt"},
      {"/etc/agent.opt", "/etc/agent.opt"},
      {at4096, at4096},
      {at4096 + "c", "kvosta.opt"},
  };
  for (const Case& c : cases) {
    EnvOverride env("ZOZUZAR_CONFIG", c.value);
    // Filled with 'x' so that no zero is there by chance: ChooseOptionFile has to write both the
    // name and its end.
    std::vector<char> buffer(OPTION_PATH_MAX + 1, 'x');
    ChooseOptionFile(buffer.data());
    // The failure message shows the length of the value, not its text, which may have 4097
    // characters.
    EXPECT_EQ(std::string(buffer.data()), c.chosen) << (c.value ? c.value->size() : 0);
  }
}

// ---------------------------------------------------------------------------
// Executable path
// ---------------------------------------------------------------------------

class ExecPath : public testing::Test {
 protected:
  // Builds two directories that both hold the name "prog", as a directory in a and as a regular
  // file in b. A search that looked at the name alone would stop at a. The working directory is
  // kept because names with a relative path are expected to be joined to it.
  void SetUp() override {
    char cwd[4097];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    cwd_ = cwd;
    ASSERT_EQ(mkdir(dir_.file("a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir_.file("a/prog").c_str(), 0755), 0);  // a directory, not a program
    ASSERT_EQ(mkdir(dir_.file("b").c_str(), 0755), 0);
    dir_.write("b/prog", "#!/bin/sh\n");
  }

  // Runs FindExecPath; "-1" or "full|directory".
  static std::string Find(const char* name) {
    // Both pointers start as null, so the checks below can tell that a failed call left them
    // untouched or null. After a successful call the two strings belong to the caller and are
    // released with free; on failure free gets null, which does nothing.
    char* directory = nullptr;
    char* full = nullptr;
    int rc = FindExecPath(name, &directory, &full);
    std::string result = rc == 0 ? std::string(full) + "|" + directory : "-1";
    if (rc != 0) {
      EXPECT_EQ(full, nullptr);
      EXPECT_EQ(directory, nullptr);
    }
    std::free(full);
    std::free(directory);
    return result;
  }

  zoztest::TempDir dir_;
  std::string cwd_;
};

// The path is joined and split as text without being tidied: "./zozuzar" keeps its "/./", and the
// directory is what stands before the last slash. For "/zozuzar" that is an empty text, so a
// caller that appends "/" and a file name still gets a path at the root.
TEST_F(ExecPath, NamesWithASlashAreAbsoluteOrJoinedToTheWorkingDirectory) {
  EXPECT_EQ(Find("/opt/agent/bin/zozuzar"), "/opt/agent/bin/zozuzar|/opt/agent/bin");
  EXPECT_EQ(Find("/zozuzar"), "/zozuzar|");
  EXPECT_EQ(Find("build/zozuzar"), cwd_ + "/build/zozuzar|" + cwd_ + "/build");
  EXPECT_EQ(Find("./zozuzar"), cwd_ + "/./zozuzar|" + cwd_ + "/.");
  EXPECT_EQ(Find(""), "-1");
}

TEST_F(ExecPath, BareNamesAreSearchedInPathForARegularFile) {
  const std::string a = dir_.file("a");
  const std::string b = dir_.file("b");
  {
    // Empty entries are skipped, trailing slashes removed, and a directory
    // of the same name is passed over.
    EnvOverride path("PATH", "::" + a + "/:" + b + "//::");
    EXPECT_EQ(Find("prog"), b + "/prog|" + b);
    EXPECT_EQ(Find("missing"), "-1");
  }
  {
    // Without PATH there is nothing to search, and neither the working directory nor a built-in
    // list takes its place. An empty PATH gives the same result in the next block.
    EnvOverride path("PATH", std::nullopt);
    EXPECT_EQ(Find("prog"), "-1");
  }
  {
    EnvOverride path("PATH", "");
    EXPECT_EQ(Find("prog"), "-1");
  }
}

// ---------------------------------------------------------------------------
// Lock file
// ---------------------------------------------------------------------------

TEST(LockFile, TextReplacesAStaleLongerTextAndTheFileGoesAtRelease) {
  zoztest::TempDir dir;
  const std::string name = dir.file("zozuzar.lock");
  // The old text is longer than the new one by design of its 200 extra characters. If the file
  // were overwritten without being shortened, the tail of X would remain and the match below would
  // fail.
  const std::string stale = "zozuzar process ID 1234567890 started Mon Jan  1 00:00:00 2001\n" + std::string(200, 'X');
  dir.write("zozuzar.lock", stale);

  int fd = -1;
  ASSERT_EQ(TakeLockFile(name.c_str(), &fd), 0);
  const std::string text = dir.read("zozuzar.lock");
  // The pattern has to match the whole file, including the closing newline. The day of the month
  // may be padded with a blank, as in "Jan  1", so its first place accepts a blank or a digit.
  const std::regex form("zozuzar process ID " + std::to_string(getpid()) +
                        " started [A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}\n");
  EXPECT_TRUE(std::regex_match(text, form)) << text;

  ReleaseLockFile(name.c_str(), fd);
  EXPECT_FALSE(dir.exists("zozuzar.lock"));
}

TEST(LockFile, NewFileIsCreatedReadWriteForOwnerAndGroup) {
  zoztest::TempDir dir;
  const std::string name = dir.file("zozuzar.lock");
  // The system removes the bits of the umask from the mode a file is created with: under a mask of
  // 022 a request for 0664 would show up as 0644. The mask is cleared for the call and put back
  // before the first assertion, so a failure cannot leave the process with an open mask.
  mode_t old = umask(0);
  int fd = -1;
  int rc = TakeLockFile(name.c_str(), &fd);
  umask(old);
  ASSERT_EQ(rc, 0);
  struct stat info;
  ASSERT_EQ(stat(name.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0664u);
  ReleaseLockFile(name.c_str(), fd);
}

TEST(LockFile, TextThatCannotBeWrittenRemovesTheFile) {
  zoztest::TempDir dir;
  const std::string name = dir.file("zozuzar.lock");
  // Standard error goes to a pipe, which no file size limit touches.
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  // Text that is still buffered must go to the real standard error now, or it would end up in the
  // pipe and spoil the exact comparison below.
  std::fflush(stderr);
  int savedStderr = dup(2);
  ASSERT_EQ(dup2(pipeFds[1], 2), 2);
  // No file of this process may grow: the write of the text fails.
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // Just the soft limit goes to zero. The hard limit stays as it was, since an ordinary process
  // could not raise it again when the old values are restored.
  struct rlimit none = old;
  none.rlim_cur = 0;
  // A write beyond the file size limit raises SIGXFSZ, whose default action ends the process. With
  // the signal ignored the write returns an error with EFBIG instead, which is the failure this
  // test wants TakeLockFile to handle.
  void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &none), 0);
  int fd = -1;
  int rc = TakeLockFile(name.c_str(), &fd);
  // The limit, the signal handler and standard error are put back before anything is checked,
  // because a failure message has to be written with the normal settings.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);
  std::fflush(stderr);
  dup2(savedStderr, 2);
  close(savedStderr);
  // The restored descriptor 2 no longer refers to the pipe, so this closes the last write end.
  // With it open, the read below would wait without end if TakeLockFile had printed nothing; now
  // it would return 0.
  close(pipeFds[1]);
  char buffer[512];
  ssize_t length = read(pipeFds[0], buffer, sizeof buffer);
  close(pipeFds[0]);
  // read returns -1 on an error, and that value converted to a size would be huge, so anything but
  // a positive length gives an empty text.
  std::string err(buffer, length > 0 ? static_cast<size_t>(length) : 0);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(err, "Cannot write to lockfile " + name + " - " + std::strerror(EFBIG) + "\n");
  EXPECT_FALSE(dir.exists("zozuzar.lock"));
}

TEST(LockFile, DirectoryThatCannotHoldTheFileIsReported) {
  zoztest::TempDir dir;
  const std::string name = dir.file("no-such-dir/zozuzar.lock");
  int fd = -1;
  testing::internal::CaptureStderr();
  int rc = TakeLockFile(name.c_str(), &fd);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc, -1);
  // rfind with the position 0 tests whether the text begins with the message. The system's own
  // explanation after the dash is left open.
  EXPECT_EQ(err.rfind("Unable to create lockfile " + name + " in this directory! - ", 0), 0u) << err;
}

// ---------------------------------------------------------------------------
// Front ends of the utility modes
// ---------------------------------------------------------------------------

namespace {

// The last call of a mode routine, as text; empty when none was called.
std::string lastCall;
// Differs from the 1 that the front ends return when they refuse their words, so a result of 42
// shows that the routine was reached and that its result was passed on unchanged.
constexpr int kRoutineResult = 42;

// Like the other recorders, it turns its arguments into text during the call, so the later
// comparison does not depend on how long the front end keeps its lists. The parameter named unused
// is recorded as well, and the tests expect 0 there.
int RecordInstall(slist logs, int logCount, slist dbs, int dbCount, int unused, int loadFormat) {
  lastCall = "install(" + ListText(logs) + "," + std::to_string(logCount) + "," + ListText(dbs) + "," +
             std::to_string(dbCount) + "," + std::to_string(unused) + "," + std::to_string(loadFormat) + ")";
  return kRoutineResult;
}
int RecordExtend(int logFlag, const char* volume, int increment) {
  lastCall = "extend(" + std::to_string(logFlag) + "," + Text(volume) + "," + std::to_string(increment) + ")";
  return kRoutineResult;
}
int RecordRestore(const char* text) {
  lastCall = "restore(" + Text(text) + ")";
  return kRoutineResult;
}
int RecordDump(const char* devclass, slist volumes, int scratch, const char* table) {
  lastCall = "dump(" + Text(devclass) + "," + ListText(volumes) + "," + std::to_string(scratch) + "," + Text(table) + ")";
  return kRoutineResult;
}
// Takes the same arguments as the dump routine plus the consistent flag. The different word at the
// start of the text shows which of the two routines DumpServer chose.
int RecordUnload(const char* devclass, slist volumes, int scratch, const char* table, int consistent) {
  lastCall = "unload(" + Text(devclass) + "," + ListText(volumes) + "," + std::to_string(scratch) + "," + Text(table) +
             "," + std::to_string(consistent) + ")";
  return kRoutineResult;
}
int RecordLoad(const char* devclass, slist volumes, const char* table) {
  lastCall = "load(" + Text(devclass) + "," + ListText(volumes) + "," + Text(table) + ")";
  return kRoutineResult;
}
int RecordAudit(int fix, int detail, int area, int logMode, const char* file) {
  lastCall = "audit(" + std::to_string(fix) + "," + std::to_string(detail) + "," + std::to_string(area) + "," +
             std::to_string(logMode) + "," + Text(file) + ")";
  return kRoutineResult;
}
int RecordDisplay(const char* text) {
  lastCall = "display(" + Text(text) + ")";
  return kRoutineResult;
}
int RecordRunFile(const char* file, int upgrade) {
  lastCall = "runfile(" + Text(file) + "," + std::to_string(upgrade) + ")";
  return kRoutineResult;
}
// Records the length next to the text, so that a length that disagrees with the text would be
// noticed.
int RecordSetStorageServer(const char* text, int length) {
  lastCall = "setstorageserver(" + Text(text) + "," + std::to_string(length) + ")";
  return kRoutineResult;
}

using FrontEnd = int (*)(int argc, char** argv, int index);

// This and the next five functions fix the arguments that the mode and the flags would supply, so
// that all front ends have one signature and fit in one table. InstallServer gets 0 for FORMAT and
// 1 for LOADFORMAT; DumpServer gets 0 for DUMPDB and 1 for UNLOADDB.
int Format(int argc, char** argv, int index) { return InstallServer(argc, argv, index, 0); }
int LoadFormat(int argc, char** argv, int index) { return InstallServer(argc, argv, index, 1); }
int DumpDb(int argc, char** argv, int index) { return DumpServer(argc, argv, index, "*", 0); }
// Uses a table name other than "*", to show that the name reaches the dump routine.
int DumpDbTable(int argc, char** argv, int index) { return DumpServer(argc, argv, index, "Backup.Objects", 0); }
int UnloadDb(int argc, char** argv, int index) { return DumpServer(argc, argv, index, "*", 1); }
int LoadDb(int argc, char** argv, int index) { return LoadServer(argc, argv, index, "*"); }

// One command and its full outcome. An empty call means that no mode routine may have run, which
// matters as much as the message: refused words must not reach a routine that changes a database.
struct FrontEndCase {
  const char* mode;                // the mode word (argv[1])
  FrontEnd run;
  std::vector<std::string> words;  // after the mode word
  int result;
  std::string out;                 // standard output, exactly
  std::string call;                // the recorded call, or "" when none
};

// Runs the front ends in a scratch directory that holds volume files of
// known sizes, with the mode routines replaced by recorders.
class FrontEnds : public testing::Test {
 protected:
  // The volume and list files are named without a directory in the tables, so the working
  // directory has to be the scratch directory. It belongs to the whole process, as does
  // modeRoutines, and TearDown must restore both for the tests that follow.
  void SetUp() override {
    char cwd[4097];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    oldCwd_ = cwd;
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    // The sizes lie around the two minimums, 9 MB for a log volume and 5 MB for a database volume.
    // A file of 10 << 20 = 10485760 bytes passes as either, 6 MB passes as a database volume but
    // not as a log, and 1 MB passes as neither.
    MakeFile("log10", 10 << 20);
    MakeFile("log10b", 10 << 20);
    MakeFile("db6", 6 << 20);
    MakeFile("db6b", 6 << 20);
    MakeFile("small", 1 << 20);
    // The empty line, the leading blanks and the trailing blanks and tab must not become part of a
    // name or count as a volume: the list has exactly two names.
    dir_.write("two-logs.txt", "log10\n\n  log10b  \t\n");
    dir_.write("one-db.txt", "db6\n");
    // Two names share the first line and some lines are blank. The reader must give VOL1, vol2 and
    // vol3, each in the case it was written in.
    dir_.write("vols.txt", "  VOL1  vol2\t\n\n\nvol3   \n   \n");
    modeRoutines.installServer = RecordInstall;
    modeRoutines.emergencyExtend = RecordExtend;
    modeRoutines.restoreDatabase = RecordRestore;
    modeRoutines.dumpServer = RecordDump;
    modeRoutines.unloadServer = RecordUnload;
    modeRoutines.loadServer = RecordLoad;
    modeRoutines.auditServer = RecordAudit;
    modeRoutines.displayVol = RecordDisplay;
    modeRoutines.runFile = RecordRunFile;
    modeRoutines.setStorageServer = RecordSetStorageServer;
    lastCall.clear();
  }
  void TearDown() override {
    // Puts the real routines back, since the table outlives the fixture. The working directory is
    // left before dir_ is destroyed with the fixture.
    modeRoutines = DefaultModeRoutines();
    ASSERT_EQ(chdir(oldCwd_.c_str()), 0);
  }

  // Sets the length without writing data, so large volumes cost next to no time or disk space on
  // file systems with sparse files. It returns void because the ASSERT macros can be used only in
  // functions that do.
  void MakeFile(const char* name, off_t size) {
    int fd = open(dir_.file(name).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
  }

  // Runs one row as the program would: the program name is word 0, the mode word is word 1, and
  // the front end starts at index 2. The words are copied, so a front end that upper-cases them
  // does not change the row or its label.
  void Check(const FrontEndCase& c) {
    std::vector<std::string> words = {"zozuzar", c.mode};
    words.insert(words.end(), c.words.begin(), c.words.end());
    std::string label = c.mode;
    for (const std::string& w : c.words) label += " " + w.substr(0, 40);
    Args args(words);
    // Clears what the previous row recorded. Otherwise a row that expects no call would see the
    // old one.
    lastCall.clear();
    testing::internal::CaptureStdout();
    int result = c.run(args.argc(), args.argv(), 2);
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, c.result) << label;
    EXPECT_EQ(out, c.out) << label;
    EXPECT_EQ(lastCall, c.call) << label;
  }

  zoztest::TempDir dir_;
  std::string oldCwd_;
};

}  // namespace

// What FORMAT and LOADFORMAT print when words are missing: the complaint and
// the syntax they expect.
const std::string kMissingFormat =
    "Missing format arguments.\n"
    "Syntax: FORMAT log_volume_count log_volume... db_volume_count db_volume...\n"
    "  Either list may be given as FILE:name, a file that names one volume a line.\n"
    "  Each volume file must exist: a log volume of at least 9 MB, a database volume of at least 5 MB.\n";

TEST_F(FrontEnds, FormatCountsAndVolumeLists) {
  // Takes the tail of the FORMAT text from the point after the word FORMAT and puts LOADFORMAT
  // before it, so the two messages may differ in that word alone.
  const std::string loadFormatMissing = "Missing format arguments.\nSyntax: LOADFORMAT" + kMissingFormat.substr(
      std::string("Missing format arguments.\nSyntax: FORMAT").size());
  // The count tells how many words to take as log volumes. With "4 log10 1 db6" the words run out,
  // which gives the syntax text, whereas "1 log10 1 db6 db6b" has one word too many and gives the
  // message with the two numbers. A FILE: list takes one word whatever the count is, and the names
  // read from it are then compared with the count. Volumes that are missing or too small print
  // nothing on standard output.
  const std::vector<FrontEndCase> cases = {
      {"loadformat", LoadFormat, {}, 1, loadFormatMissing, ""},
      {"format", Format, {}, 1, kMissingFormat, ""},
      {"format", Format, {"1", "log10", "1"}, 1, kMissingFormat, ""},
      {"format", Format, {"0", "log10", "1", "db6"}, 1, "Invalid log volume count for install mode.\n", ""},
      {"format", Format, {"one", "log10", "1", "db6"}, 1, "Invalid log volume count for install mode.\n", ""},
      {"format", Format, {"-1", "log10", "1", "db6"}, 1, "Invalid log volume count for install mode.\n", ""},
      {"format", Format, {"1", "log10", "0", "db6"}, 1, "Invalid database volume count for install mode.\n", ""},
      {"format", Format, {"1", "log10", "x", "db6"}, 1, "Invalid database volume count for install mode.\n", ""},
      {"format", Format, {"4", "log10", "1", "db6"}, 1, kMissingFormat, ""},
      {"format", Format, {"1", "log10", "2", "db6"}, 1, kMissingFormat, ""},
      {"format", Format, {"2", "log10", "log10b", "1"}, 1, kMissingFormat, ""},
      {"format", Format, {"1", "log10", "1", "db6", "db6b"}, 1,
       "INSTALL: 1 db volume(s) expected; 2 volume(s) found\n", ""},
      {"format", Format, {"1", "FILE:two-logs.txt", "1", "db6"}, 1,
       "INSTALL: 1 log volume(s) expected; 2 volume(s) found\n", ""},
      {"format", Format, {"2", "FILE:two-logs.txt", "2", "FILE:one-db.txt"}, 1,
       "INSTALL: 2 db volume(s) expected; 1 volume(s) found\n", ""},
      {"format", Format, {"1", "log10", "1", "db6"}, kRoutineResult, "", "install([log10],1,[db6],1,0,0)"},
      {"loadformat", LoadFormat, {"2", "log10", "log10b", "2", "db6", "db6b"}, kRoutineResult, "",
       "install([log10,log10b],2,[db6,db6b],2,0,1)"},
      {"format", Format, {"2", "file:two-logs.txt", "1", "FILE:one-db.txt"}, kRoutineResult, "",
       "install([log10,log10b],2,[db6],1,0,0)"},
      // A database volume is big enough for a database but not for a log.
      {"format", Format, {"1", "db6", "1", "log10"}, 1, "", ""},
      {"format", Format, {"1", "log10", "1", "small"}, 1, "", ""},
      {"format", Format, {"1", "missing", "1", "db6"}, 1, "", ""},
  };
  for (const FrontEndCase& c : cases) Check(c);
}

TEST_F(FrontEnds, FormatNamesTheVolumeThatIsTooSmall) {
  // Here standard error is captured, which Check does not do. The message must name the volume and
  // the minimum size, and the install routine must not have been called.
  Args args({"zozuzar", "format", "1", "small", "1", "db6"});
  testing::internal::CaptureStderr();
  int result = InstallServer(args.argc(), args.argv(), 2, 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(result, 1);
  EXPECT_NE(err.find("small"), std::string::npos) << err;
  EXPECT_NE(err.find("9 MB"), std::string::npos) << err;
  EXPECT_EQ(lastCall, "");
}

TEST_F(FrontEnds, ExtendRestoreAndDisplayWords) {
  // The target must be the whole word LOG or DB in any case, so "logs" is refused, and an
  // increment with letters after it, "5mb", is no number. Volume names keep their case. The
  // restore text starts with a blank, has the target in upper case, and leaves out the flag -F.
  // The long row is refused because " RESTORE DB " adds 12 characters to the 1500 of the last
  // word.
  const std::vector<FrontEndCase> cases = {
      {"extend", EmergencyExtend, {}, 1, "Missing extend arguments.\n", ""},
      {"extend", EmergencyExtend, {"log", "vol1"}, 1, "Missing extend arguments.\n", ""},
      {"extend", EmergencyExtend, {"disk", "vol1", "10"}, 1, "Invalid extend target - DISK.\n", ""},
      {"extend", EmergencyExtend, {"logs", "vol1", "10"}, 1, "Invalid extend target - LOGS.\n", ""},
      {"extend", EmergencyExtend, {"log", "vol1", "0"}, 1, "Invalid extend increment.\n", ""},
      {"extend", EmergencyExtend, {"db", "vol1", "5mb"}, 1, "Invalid extend increment.\n", ""},
      {"extend", EmergencyExtend, {"Log", "vol1", "16"}, kRoutineResult, "", "extend(1,vol1,16)"},
      {"extend", EmergencyExtend, {"db", "Vol2", "4"}, kRoutineResult, "", "extend(0,Vol2,4)"},
      {"RESTORE", RestoreDb, {}, 1, "RESTORE: One or more parameters are missing.\n", ""},
      {"RESTORE", RestoreDb, {"log"}, 1, "RESTORE: Invalid argument - LOG\n", ""},
      {"RESTORE", RestoreDb, {"db", "todate=today", "-F", "source=dbb"}, kRoutineResult, "",
       "restore( RESTORE DB todate=today source=dbb)"},
      {"RESTORE", RestoreDb, {"db", std::string(1500, 'w')}, 1,
       "RESTORE: The parameters are longer than 1500 characters.\n", ""},
      {"DISPLAY", DisplayVol, {}, 1, "DISPLAY: One or more parameters are missing.\n", ""},
      {"DISPLAY", DisplayVol, {"dbvolumes"}, kRoutineResult, "", "display( DISPLAY dbvolumes)"},
  };
  for (const FrontEndCase& c : cases) Check(c);
}

TEST_F(FrontEnds, RestoreTextStartsAtTheModeWordAfterFlags) {
  // The option file name after -o is no word of the command.
  Args args({"zozuzar", "-o", "x.opt", "-t", "tab", "RESTORE", "db", "todate=today"});
  // The index 6 is that of "db", the word after the mode word. The text must start one word before
  // it, at RESTORE, and take nothing from the five words in front.
  int result = RestoreDb(args.argc(), args.argv(), 6);
  EXPECT_EQ(result, kRoutineResult);
  EXPECT_EQ(lastCall, "restore( RESTORE DB todate=today)");
}

TEST_F(FrontEnds, DumpUnloadAndLoadKeywords) {
  // Keywords may be shortened, but not at will: "dev", "vol", "s" and "c" are accepted and "de" is
  // not. The device class is upper-cased while volume names keep their case, and scratch is 1
  // unless it is turned off. With "scratch=no" alone the missing DEVCLASS is reported, not the
  // missing volumes. The messages are compared exactly, so a missing newline at the end or a blank
  // after it is part of what is expected.
  const std::vector<FrontEndCase> cases = {
      {"dumpdb", DumpDb, {}, 1, "DUMPDB: One or more parameters are missing.\n", ""},
      {"unloaddb", UnloadDb, {}, 1, "UNLOADDB: One or more parameters are missing.\n", ""},
      {"dumpdb", DumpDb, {"devclass="}, 1, "DUMPDB: Missing value for keyword parameter - DEVCLASS.\n", ""},
      {"dumpdb", DumpDb, {"devclass='tape"}, 1, "DUMPDB: Missing closing quote character.\n", ""},
      {"dumpdb", DumpDb, {"devclass", "=", "tape"}, 1,
       "DUMPDB: Keyword parameter character (=) may not be surrounded by blanks.\n", ""},
      {"dumpdb", DumpDb, {"devclass=tape", "=tape"}, 1,
       "DUMPDB: Illegal use of keyword parameter character (=) - =tape.\n", ""},
      {"dumpdb", DumpDb, {"tape"}, 1, "DUMPDB:Invalid parameter - TAPE.\n", ""},
      {"dumpdb", DumpDb, {"devclass=disk"}, 1, "DUMPDB: Device class DISK cannot be specified for this command", ""},
      {"dumpdb", DumpDb, {"devclass=ta*pe"}, 1, "DUMPDB: Invalid device class name - TA*PE.\n", ""},
      {"dumpdb", DumpDb, {"devclass=" + std::string(31, 'c')}, 1,
       "DUMPDB: Invalid device class name - " + std::string(31, 'C') + ".\n", ""},
      {"dumpdb", DumpDb, {"devclass=tape", "scratch=no"}, 1,
       "DUMPDB: The VOLUMENAMES parameter must be specified when SCRATCH=NO is specified.\n", ""},
      {"dumpdb", DumpDb, {"scratch=no"}, 1, "DUMPDB: The DEVCLASS parameter must be specified.\n ", ""},
      {"dumpdb", DumpDb, {"devclass=tape", "scratch=maybe"}, 1,
       "DUMPDB: Invalid value for SCRATCH parameter - MAYBE.\n", ""},
      {"dumpdb", DumpDb, {"devclass=tape", "consistent=no"}, 1, "DUMPDB: Invalid parameter - CONSISTENT.\n", ""},
      {"dumpdb", DumpDb, {"devclass=tape", "owner=me"}, 1, "DUMPDB: Invalid parameter - OWNER.\n", ""},
      {"dumpdb", DumpDb, {"de=tape"}, 1, "DUMPDB: Invalid parameter - DE.\n", ""},
      {"dumpdb", DumpDb, {"devclass=tape"}, kRoutineResult, "", "dump(TAPE,[],1,*)"},
      {"dumpdb", DumpDbTable, {"dev=lto", "vol=a,b", "s=n"}, kRoutineResult, "", "dump(LTO,[a,b],0,Backup.Objects)"},
      {"dumpdb", DumpDb, {"devclass=tape", "volumenames=' v1 , v2 '"}, kRoutineResult, "", "dump(TAPE,[v1,v2],1,*)"},
      {"dumpdb", DumpDb, {"devclass=tape", "volumenames=file:vols.txt", "scratch=no"}, kRoutineResult, "",
       "dump(TAPE,[VOL1,vol2,vol3],0,*)"},
      {"unloaddb", UnloadDb, {"devclass=tape", "consistent=no"}, kRoutineResult, "", "unload(TAPE,[],1,*,0)"},
      {"unloaddb", UnloadDb, {"devclass=tape", "c=y", "vol=x"}, kRoutineResult, "", "unload(TAPE,[x],1,*,1)"},
      {"unloaddb", UnloadDb, {"devclass=tape", "consistent=sometimes"}, 1,
       "UNLOADDB: Invalid value for CONSISTENT parameter - SOMETIMES.\n", ""},
      {"unloaddb", UnloadDb, {"devclass=disk"}, 1,
       "UNLOADDB: Device class DISK cannot be specified for this command", ""},
      {"loaddb", LoadDb, {}, 1, "LOADDB: One or more parameters are missing.\n", ""},
      {"loaddb", LoadDb, {"devclass="}, 1, "LOADDB: Missing value for keyword parameter - DEVCLASS.\n", ""},
      {"loaddb", LoadDb, {"devclass=\"tape"}, 1, "LOADDB: Missing closing quote character.\n", ""},
      {"loaddb", LoadDb, {"dev", "=", "tape"}, 1,
       "LOADDB: Keyword parameter character (=) may not be surrounded by blanks.\n", ""},
      {"loaddb", LoadDb, {"=x"}, 1, "LOADDB: Illegal use of keyword parameter character (=) - =x.\n", ""},
      {"loaddb", LoadDb, {"vols"}, 1, "LOADDB:Invalid parameter - VOLS.\n", ""},
      {"loaddb", LoadDb, {"devclass=tape!"}, 1, "LOADDB: Invalid device class name - TAPE!.\n", ""},
      {"loaddb", LoadDb, {"devclass=DISK"}, 1, "LOADDB: Device class DISK cannot be specified for this command", ""},
      {"loaddb", LoadDb, {"devclass=tape", "scratch=no"}, 1, "LOADDB: Invalid parameter - SCRATCH.\n", ""},
      {"loaddb", LoadDb, {"vol=a"}, 1, "LOADDB: The DEVCLASS parameter must be specified.\n ", ""},
      {"loaddb", LoadDb, {"devclass=tape", "vol=a,b"}, kRoutineResult, "", "load(TAPE,[a,b],*)"},
      {"loaddb", LoadDb, {"devclass=tape"}, kRoutineResult, "", "load(TAPE,[],*)"},
  };
  for (const FrontEndCase& c : cases) Check(c);
}

TEST_F(FrontEnds, KeywordTextsBeyondTheirLimitsAreRefused) {
  // The word repeated here is valid by itself, so the refusal of 21 of them comes from their
  // number. In the second list two words are well within that number, but the volume word alone
  // has 4 + 1500 characters, more than the 1500 allowed.
  std::vector<std::string> many;
  for (int i = 0; i < 21; ++i) many.push_back("devclass=tape");
  std::vector<std::string> longText = {"devclass=tape", "vol=" + std::string(1500, 'v')};
  const std::vector<FrontEndCase> cases = {
      {"dumpdb", DumpDb, many, 1, "DUMPDB: Too many parameters specified.\n", ""},
      {"dumpdb", DumpDb, longText, 1, "DUMPDB: The parameters are longer than 1500 characters.\n", ""},
  };
  for (const FrontEndCase& c : cases) Check(c);
}

TEST_F(FrontEnds, AuditWords) {
  // The recorded numbers are fix, detail, area and log mode. The areas are all 0, admin 1,
  // inventory 2, storage 3, diskstorage 4, archstorage 5, rvx 6 and archd 7, and the later word
  // wins: "ArchD all" gives 0. The log mode is 0 when not given, 1 for NORMAL and 2 for
  // ROLLFORWARD. Yes and no may be shortened ("ye"), area words may not ("inv"). Four words are
  // accepted and a fifth is refused. A file name keeps its case.
  const std::vector<FrontEndCase> cases = {
      {"auditdb", AuditServer, {}, kRoutineResult, "", "audit(0,0,0,0,null)"},
      {"auditdb", AuditServer, {"fix=yes"}, kRoutineResult, "", "audit(1,0,0,0,null)"},
      {"auditdb", AuditServer, {"FIX=Y", "detail=ye", "inventory", "logmode=rollforward"}, kRoutineResult, "",
       "audit(1,1,2,2,null)"},
      {"auditdb", AuditServer, {"fix=no", "detail=n", "admin", "LOGMODE=NORMAL"}, kRoutineResult, "",
       "audit(0,0,1,1,null)"},
      {"auditdb", AuditServer, {"storage"}, kRoutineResult, "", "audit(0,0,3,0,null)"},
      {"auditdb", AuditServer, {"diskstorage"}, kRoutineResult, "", "audit(0,0,4,0,null)"},
      {"auditdb", AuditServer, {"archstorage"}, kRoutineResult, "", "audit(0,0,5,0,null)"},
      {"auditdb", AuditServer, {"rvx"}, kRoutineResult, "", "audit(0,0,6,0,null)"},
      {"auditdb", AuditServer, {"ArchD", "all"}, kRoutineResult, "", "audit(0,0,0,0,null)"},
      {"auditdb", AuditServer, {"file=Audit.Out", "archd"}, kRoutineResult, "", "audit(0,0,7,0,Audit.Out)"},
      {"auditdb", AuditServer, {"FILE=/tmp/Mixed/Case.txt"}, kRoutineResult, "", "audit(0,0,0,0,/tmp/Mixed/Case.txt)"},
      {"auditdb", AuditServer, {"fix=true"}, 1, "DBAUDIT: invalid parameters specified.\n", ""},
      {"auditdb", AuditServer, {"fix=yess"}, 1, "DBAUDIT: invalid parameters specified.\n", ""},
      {"auditdb", AuditServer, {"fix"}, 1, "DBAUDIT: invalid parameters specified.\n", ""},
      {"auditdb", AuditServer, {"file="}, 1, "DBAUDIT: invalid parameters specified.\n", ""},
      {"auditdb", AuditServer, {"logmode=roll"}, 1, "DBAUDIT: invalid parameters specified.\n", ""},
      {"auditdb", AuditServer, {"inv"}, 1, "DBAUDIT: invalid parameters specified.\n", ""},
      {"auditdb", AuditServer, {"file=a", "fix=y", "detail=y", "all"}, kRoutineResult, "", "audit(1,1,0,0,a)"},
      {"auditdb", AuditServer, {"file=a", "fix=y", "detail=y", "all", "admin"}, 1,
       "DBAUDIT: too many parameters specified.\n", ""},
  };
  for (const FrontEndCase& c : cases) Check(c);
}

TEST_F(FrontEnds, RunFileNeedsExactlyThreeWords) {
  // This text goes to standard error, unlike the complaints of most other front ends, so the loop
  // below captures that stream instead of using Check.
  const std::string syntax =
      "RUNFILE SYNTAX:  zozuzar runfile <filename>\n"
      "         where:  <filename> is the name of the file that\n"
      "                    contains server commands.\n";
  struct Case {
    std::vector<std::string> words;
    int index;
    int result;
    std::string err;
    std::string call;
  };
  const std::vector<Case> cases = {
      {{"zozuzar", "runfile", "cmds.txt"}, 2, kRoutineResult, "", "runfile(cmds.txt,0)"},
      {{"zozuzar", "runfile"}, 2, 1, syntax, ""},
      {{"zozuzar", "runfile", "a", "b"}, 2, 1, syntax, ""},
      // With flags in front the line has five words: refused.
      {{"zozuzar", "-o", "x.opt", "runfile", "cmds.txt"}, 4, 1, syntax, ""},
  };
  for (const Case& c : cases) {
    Args args(c.words);
    lastCall.clear();
    testing::internal::CaptureStderr();
    int result = RunFile(args.argc(), args.argv(), c.index);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, c.result) << c.words.size();
    EXPECT_EQ(err, c.err) << c.words.size();
    EXPECT_EQ(lastCall, c.call) << c.words.size();
  }
}

TEST_F(FrontEnds, SetStorageServerTextHasEachWordFollowedByABlank) {
  Args args({"zozuzar", "setstorageserver", "myname=sta1", "mypassword=Secret", "servername=srv"});
  EXPECT_EQ(SetStorageServer(args.argc(), args.argv(), 2), kRoutineResult);
  // The length includes the blank after the last word: "myname=sta1 " has 12 characters,
  // "mypassword=Secret " 18 and "servername=srv " 15, which makes 45.
  EXPECT_EQ(lastCall, "setstorageserver(myname=sta1 mypassword=Secret servername=srv ,45)");
}

// "-" reads the words from standard input, so that the passwords need not
// be on the command line; the text is the one the command line would give.
TEST_F(FrontEnds, SetStorageServerReadsItsWordsFromStandardInputAfterADash) {
  struct Case {
    std::string input;
    std::string call;
  };
  // Line ends and leading blanks separate words just as the shell does on a command line, so the
  // first input must give the same text and the same length of 45. Empty input has no words: the
  // front end returns 1 and calls nothing.
  const std::vector<Case> cases = {
      {"myname=sta1\nmypassword=Secret\n  servername=srv\n",
       "setstorageserver(myname=sta1 mypassword=Secret servername=srv ,45)"},
      {"", ""},
  };
  for (const Case& c : cases) {
    zoztest::TempDir dir;
    std::string path = dir.file("in");
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(c.input.c_str(), f);
    std::fclose(f);
    // Keeps the real standard input on a second descriptor, so it can be put back after the call.
    // Descriptor 0 is shared by the whole test process.
    int saved = dup(0);
    int in = open(path.c_str(), O_RDONLY);
    ASSERT_GE(in, 0);
    ASSERT_EQ(dup2(in, 0), 0);
    close(in);
    // The end-of-file mark of stdin stays set after a read has reached the end, also when
    // descriptor 0 is pointed at another file. Without clearing it, a later read could report the
    // end at once.
    std::clearerr(stdin);
    lastCall.clear();
    Args args({"zozuzar", "setstorageserver", "-"});
    int result = SetStorageServer(args.argc(), args.argv(), 2);
    dup2(saved, 0);
    close(saved);
    std::clearerr(stdin);
    EXPECT_EQ(result, c.call.empty() ? 1 : kRoutineResult) << c.input;
    EXPECT_EQ(lastCall, c.call) << c.input;
  }
}

TEST_F(FrontEnds, VolumeListsFromTextAndFiles) {
  struct Case {
    const char* text;
    std::string list;  // "null" when refused
  };
  // Blanks around a name are removed, but an empty name between commas is kept, so "a, ,b" has
  // three entries. The prefix is FILE: in any case; "FILES:vols.txt" does not have it and is a
  // plain volume name. A list file that cannot be opened gives a null list, not an empty one.
  const std::vector<Case> cases = {
      {"a", "[a]"},
      {"a,b,c", "[a,b,c]"},
      {" a , b ", "[a,b]"},
      {"a, ,b", "[a,,b]"},
      {"FILE:vols.txt", "[VOL1,vol2,vol3]"},
      {"File:vols.txt", "[VOL1,vol2,vol3]"},
      {"FILES:vols.txt", "[FILES:vols.txt]"},
      {"FILE:/no/such/list", "null"},
  };
  for (const Case& c : cases) {
    slist list = GetVolumeList(nullptr, c.text, "DUMPDB");
    EXPECT_EQ(list == nullptr ? "null" : ListText(list), c.list) << c.text;
    // The caller owns the returned list and releases it with this one call, names included. A
    // refused list is null and is skipped.
    if (list != nullptr) pkFreeTracked(__FILE__, __LINE__, list);
  }
  // Names are appended to the list given.
  slist list = GetVolumeList(nullptr, "x", "DUMPDB");
  // The returned pointer replaces the one passed in and is the one to use from here on. The names
  // from the file follow the "x" that was already there, and one release at the end covers the
  // whole list.
  list = GetVolumeList(list, "FILE:vols.txt", "DUMPDB");
  EXPECT_EQ(ListText(list), "[x,VOL1,vol2,vol3]");
  if (list != nullptr) pkFreeTracked(__FILE__, __LINE__, list);
}

// ---------------------------------------------------------------------------
// The program as a process
// ---------------------------------------------------------------------------

namespace {

// The program the process tests run: the one this test was built with.
zoztest::ProcOptions ProgramOptions(const zoztest::TempDir& dir) {
  // The last argument 0 means that a value already in the environment is kept, so ZOZ_PROGRAM can
  // point the tests at another build of the program. The setting stays for the rest of this test
  // process.
  setenv("ZOZ_PROGRAM", ZOZ_PROGRAM_PATH, 0);
  zoztest::ProcOptions options;
  options.dir = dir.path();
  // A ZOZUZAR_CONFIG in the environment of the person running the tests would choose another
  // option file, so the program starts without it unless a test sets it.
  options.unsetEnv = {"ZOZUZAR_CONFIG"};
  return options;
}

struct ProgramCase {
  std::vector<std::string> args;
  int status;
  std::string stream;  // "out" or "err": where the text appears
  std::string text;    // a line that must appear there
};

// Runs the program in a fresh directory that holds an unlocked lock file
// left behind by an earlier run, which every exit must remove.
zoztest::ProcResult RunInFreshDir(const std::vector<std::string>& args, zoztest::TempDir& dir,
                                  std::map<std::string, std::string> env = {}) {
  // The old lock file is written again on each call, also when the directory is used twice. The
  // option files and the device file are written only if they are missing, so a test can supply
  // its own before calling.
  dir.write("zozuzar.lock", "zozuzar process ID 1 started Thu Jan  1 00:00:00 1970\n");
  // The server start-up would listen on the default port; these runs start
  // no communication method, so they never contend for a fixed port.
  for (const char* name : {"kvosta.opt", "my.opt"})
    if (!dir.exists(name)) dir.write(name, "COMMMETHOD NONE\nDEVCONFIG devcnfg.out\n");
  // The agent's device configuration file: without one its start-up stops.
  if (!dir.exists("devcnfg.out")) dir.write("devcnfg.out", zoztest::AgentDevconfigText("AGENT1"));
  zoztest::ProcOptions options = ProgramOptions(dir);
  options.setEnv = std::move(env);
  return zoztest::RunProgram(args, options);
}

}  // namespace

TEST(Program, ExitStatusesAndComplaintsOfTheCommandLine) {
  // The status tells where a run stopped: an unknown mode or a failed server start-up gives 255,
  // and words refused by the flags or a front end give 1. RUNFILE shows both, 255 for a file it
  // cannot open and 1 for a wrong number of words. The row for quiet has an empty text, which is
  // found in any output, so it checks just the status and the lock file.
  const std::vector<ProgramCase> cases = {
      {{"norm"}, 255, "err", "Invalid server operating mode specified - NORM.\n"},
      {{"normals"}, 255, "err", "Invalid server operating mode specified - NORMALS.\n"},
      {{"-x"}, 255, "err", "Invalid server operating mode specified - -X.\n"},
      // The role word is taken before the rest is read; elsewhere it is a word.
      {{"-serverrole", "norm"}, 255, "err", "Invalid server operating mode specified - NORM.\n"},
      {{"-o", "my.opt", "-serverrole"}, 255, "err", "Invalid server operating mode specified - -SERVERROLE.\n"},
      {{"-k", "0"}, 1, "out", "Invalid IPC key number for -k flag.\n"},
      {{"-k", "-5"}, 1, "out", "Invalid IPC key number for -k flag.\n"},
      {{"-o"}, 1, "out", "Missing options file name for -o flag.\n"},
      {{"-t"}, 1, "out", "Missing table name for -t flag.\n"},
      // No words run NORMAL, whose server start-up answers for itself.
      // Without a database server the start-up stops at the cancel of this
      // agent's old sessions there (3602); QUIET has its console output off.
      {{}, 255, "out", "BQX3602E"},
      {{"-F", "-k", "12", "normal"}, 255, "out", "BQX3602E"},
      {{"upgradedb"}, 255, "out", "BQX3602E"},
      {{"quiet"}, 255, "out", ""},
      {{"disp"}, 1, "out", "DISPLAY: One or more parameters are missing.\n"},
      {{"extend", "log", "v1", "0"}, 1, "out", "Invalid extend increment.\n"},
      // DUMPDB reaches the server start-up in the server role, which stops
      // without a database in the directory (and never formats one).
      {{"-o", "my.opt", "-t", "Backup.Objects", "dumpdb", "devclass=tape"}, 255, "out", "BQX0212E"},
      {{"dumpdb", "devclass=disk"}, 1, "out", "DUMPDB: Device class DISK cannot be specified for this command"},
      {{"auditdb", "fix=true"}, 1, "out", "DBAUDIT: invalid parameters specified.\n"},
      {{"runfile", "cmds.txt"}, 255, "out", "Cannot open File cmds.txt"},
      {{"-o", "x.opt", "runfile", "cmds.txt"}, 1, "err", "RUNFILE SYNTAX:  "},
      {{"setstorageserver"}, 1, "out", "SETSTORAGESERVER: One or more parameters are missing."},
  };
  for (const ProgramCase& c : cases) {
    // A new directory for each row, so that files left by one run cannot influence the next.
    zoztest::TempDir dir;
    std::string label;
    for (const std::string& a : c.args) label += a + " ";
    zoztest::ProcResult r = RunInFreshDir(c.args, dir);
    // Checked first, because the status and the output of a run that was cut off say nothing about
    // the command line.
    ASSERT_FALSE(r.timedOut) << label;
    EXPECT_EQ(r.status, c.status) << label << "\n" << r.out << r.err;
    const std::string& stream = c.stream == "out" ? r.out : r.err;
    // Console lines wrap at the console width, at a blank: compare with the
    // line breaks read as blanks, so a longer path in a diagnostic does not
    // move the break into the text looked for.
    std::string unwrapped = stream, wanted = c.text;
    for (std::string* t : {&unwrapped, &wanted})
      for (char& ch : *t)
        if (ch == '\n') ch = ' ';
    EXPECT_NE(unwrapped.find(wanted), std::string::npos) << label << "\nout: " << r.out << "\nerr: " << r.err;
    EXPECT_FALSE(dir.exists("zozuzar.lock")) << label;
  }
}

TEST(Program, SecondInstanceStopsWhileTheFirstKeepsItsLock) {
  zoztest::TempDir dir;
  // This test process plays the first instance: it holds the lock.
  const std::string text = "zozuzar process ID 4242 started Mon Jan  5 10:00:00 2004\n";
  int fd = open(dir.file("zozuzar.lock").c_str(), O_RDWR | O_CREAT, 0664);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  // lockf locks from the current position onward, and the write above has moved it to the end of
  // the text. Going back to the start makes the lock cover the whole file.
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  // The lock belongs to this process, so the program, run as another process, finds it taken. Such
  // a lock is dropped as soon as the process closes any descriptor of the file, so nothing here
  // may open and close the file before the program has run.
  ASSERT_EQ(lockf(fd, F_LOCK, 0), 0);

  zoztest::ProcOptions options = ProgramOptions(dir);
  zoztest::ProcResult r = zoztest::RunProgram({}, options);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err.rfind("BQX7804I Unable to lock zozuzar.lock in this directory - ", 0), 0u) << r.err;
  // The first instance's file is neither removed nor changed.
  EXPECT_TRUE(dir.exists("zozuzar.lock"));
  EXPECT_EQ(dir.read("zozuzar.lock"), text);

  // Once the first instance has gone, the next one runs.
  close(fd);
  // The file is still there with the text of the first instance, but no longer locked. The program
  // must take it over, get as far as the complaint of DISPLAY about its missing words, which ends
  // with 1, and remove the file.
  r = zoztest::RunProgram({"disp"}, options);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_FALSE(dir.exists("zozuzar.lock"));
}

TEST(Program, VolumeListFileThatCannotBeOpenedIsReported) {
  zoztest::TempDir dir;
  zoztest::ProcResult r = RunInFreshDir({"format", "1", "FILE:nolist.txt", "1", "db"}, dir);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  // The message is looked for by its number in both streams together, so the test does not depend
  // on its wording or on the stream it goes to.
  EXPECT_NE((r.out + r.err).find("2475"), std::string::npos) << r.out << r.err;
  EXPECT_FALSE(dir.exists("zozuzar.lock"));
}

TEST(Program, OptionFileComesFromTheFlagOrTheConfigVariable) {
  // Each option file names a language this machine has no locale for, so
  // the warning shows which file was read; start-up then goes on to the
  // mode (DISPLAY without words complains and ends with 1).
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> config;
    std::string language;  // the language whose warning appears, or "" for none
  };
  const std::string longName(4096, 'c');
  // An unset and an empty variable lead to the default file, and the flag wins over the variable.
  // The name of 4096 characters is accepted as the choice but names no file, so no language is
  // read and no warning appears. With 4097 characters the variable is ignored and the default file
  // is read again.
  const std::vector<Case> cases = {
      {{"disp"}, std::nullopt, "zzdef_ZZ"},
      {{"disp"}, "", "zzdef_ZZ"},
      {{"disp"}, "other.opt", "zzother_ZZ"},
      {{"disp"}, longName + "c", "zzdef_ZZ"},
      {{"disp"}, longName, ""},
      {{"-o", "my.opt", "disp"}, "other.opt", "zzmine_ZZ"},
      {{"-o", "my.opt", "-t", "Backup.Objects", "dumpdb", "devclass=disk"}, std::nullopt, "zzmine_ZZ"},
  };
  for (const Case& c : cases) {
    zoztest::TempDir dir;
    dir.write("kvosta.opt", "LANGUAGE zzdef_ZZ\n");
    dir.write("other.opt", "LANGUAGE zzother_ZZ\n");
    dir.write("my.opt", "* the file given with -o\nLANGUAGE zzmine_ZZ\n");
    zoztest::ProcOptions options = ProgramOptions(dir);
    // A row without a value leaves the variable unset, as ProgramOptions asks; a row with an empty
    // value sets it to an empty text, which is a case of its own.
    if (c.config) options.setEnv["ZOZUZAR_CONFIG"] = *c.config;
    std::string label = c.args[0] + (c.config ? " config of " + std::to_string(c.config->size()) : " no config");
    zoztest::ProcResult r = zoztest::RunProgram(c.args, options);
    ASSERT_FALSE(r.timedOut) << label;
    EXPECT_EQ(r.status, 1) << label << "\n" << r.out << r.err;
    const std::string warning = "BQX0000W Failure opening locale ";
    if (c.language.empty()) {
      // Looks for the warning without a language name, so that a warning caused by any of the
      // three option files would fail the row.
      EXPECT_EQ(r.err.find(warning), std::string::npos) << label << "\n" << r.err;
    } else {
      EXPECT_NE(r.err.find(warning + c.language + "(6).\n"), std::string::npos) << label << "\n" << r.err;
    }
    EXPECT_FALSE(dir.exists("zozuzar.lock")) << label;
  }
}

TEST(Program, QuietModeStartsWithConsoleOutputOff) {
  zoztest::TempDir dir;
  // Both runs use the same directory and therefore the same option files, so the mode word is the
  // one difference between them. The normal run is the control: if it did not show the title
  // either, its absence in the quiet run would prove nothing.
  zoztest::ProcResult normal = RunInFreshDir({"normal"}, dir);
  zoztest::ProcResult quiet = RunInFreshDir({"quiet"}, dir);
  // The title comes first among the start-up messages on the console.
  EXPECT_NE(normal.out.find("BQX0997I"), std::string::npos) << normal.out;
  EXPECT_EQ(quiet.out.find("BQX0997I"), std::string::npos) << quiet.out;
  // Both runs must end with the same status, which shows that quiet mode changes the output and
  // not how the start-up ends.
  EXPECT_EQ(normal.status, 255);
  EXPECT_EQ(quiet.status, 255);
}
