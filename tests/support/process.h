// Test support: run the built program as a process in a scratch directory.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zoztest {

// A fresh temporary directory, removed with everything in it at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const std::string& content) const;
  std::string read(const std::string& name) const;
  bool exists(const std::string& name) const;

 private:
  std::string path_;
};

struct ProcResult {
  int status = -1;       // exit status 0..255, or -1 when it did not exit
  int signal = 0;        // the signal that ended it, or 0
  bool timedOut = false;
  std::string out;
  std::string err;
};

struct ProcOptions {
  std::string dir;                            // working directory
  std::map<std::string, std::string> setEnv;  // added to or replacing the environment
  std::vector<std::string> unsetEnv;
  std::string input;                          // standard input (then closed, unless keepInput)
  bool keepInput = false;                     // standard input stays open for Process::writeInput
  int timeoutMs = 30000;
  std::string program;                        // what runs; empty: the built program
  std::vector<int> keepFds;                   // descriptors the child keeps, at the same numbers
  // Standard output and error go to this file (created or emptied, mode
  // 0600) instead of pipes to this process: out() and err() stay empty.
  std::string outputFile;
  // The child leads a process group of its own. A stop signal sent to it
  // then holds until the test continues it: the kernel continues (and
  // hangs up) every stopped member of a process group that is left without
  // a parent outside it, as the test's own group is when the shell that
  // started the test ends.
  bool ownProcessGroup = false;
};

// Every child is prepared before the fork: its argument and environment
// arrays are built and its files opened in this process, so that between
// fork and exec the child only moves descriptors (dup2, fcntl), resets its
// signal mask and actions, changes directory and execs: calls that are safe
// in the child of a process that runs threads.

// The built program's path.
std::string ProgramPath();

// Runs the program (argv[0] is the program path) to its end.
ProcResult RunProgram(const std::vector<std::string>& args, const ProcOptions& options);

// A program started in the background; stopped and reaped at destruction.
class Process {
 public:
  Process(const std::vector<std::string>& args, const ProcOptions& options);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  int pid() const { return pid_; }
  // Waits until the output read so far contains `text` (bounded by timeoutMs);
  // on the standard output only at or after `outFrom` (the size of out()
  // before the step whose answer is awaited). Whatever the bound, all the
  // output already written is read before it answers false: with 0 it only
  // empties the pipes.
  bool waitForOutput(const std::string& text, int timeoutMs = 30000, size_t outFrom = 0);
  void signal(int sig);
  // Writes to the standard input kept open (ProcOptions::keepInput): false
  // when it is not open or the write failed.
  bool writeInput(const std::string& text);
  // Waits for the end of the process and collects the rest of its output.
  ProcResult wait(int timeoutMs = 30000);
  const std::string& out() const { return result_.out; }
  const std::string& err() const { return result_.err; }

 private:
  // Reads what comes within timeoutMs; whether anything was read.
  bool pump(int timeoutMs);
  int pid_ = -1;
  int outFd_ = -1, errFd_ = -1;
  int inFd_ = -1;
  bool done_ = false;
  ProcResult result_;
};

// The bytes process `pid` has written so far through its write calls (the
// system's count, "wchar" of /proc/<pid>/io): for a storage agent, mostly
// its volumes' data. The sizes of the volume files would not count them
// all, since a store after a kill writes over the killed transaction's
// bytes first. 0 when the count cannot be read.
uint64_t WrittenBytes(int pid);

// One test of the running test binary started as a child process: a fork
// and exec of the binary with --gtest_filter=`test`, so the child is a fresh
// process that inherits no thread and no held lock of this one. It is
// stopped with SIGKILL, and reaped, at the latest when the handle goes.
std::unique_ptr<Process> StartTestChild(const std::string& test, ProcOptions options);
// Runs it to its end; past options.timeoutMs it is killed (timedOut).
ProcResult RunTestChild(const std::string& test, const ProcOptions& options);

// How a child ended and what it wrote, for the message of a failed check.
std::string Describe(const ProcResult& result);

// A step of the running test run in a child process, for the cases that
// end or break the process on purpose. The child is a fresh exec of the
// test binary (so it inherits no thread and no held lock of this one): it
// runs the current test again up to this call and there runs `body` in a
// scratch directory that is also its ZOZUZAR_DIR, with its standard output
// and error going to `output`, and ends with what `body` returns. Every
// call of the test before it returns at once in the child (its own child
// ran it). Past `timeoutMs` the child is killed.
struct StepResult {
  int status = -1;        // what the child exited with, or -1
  int signal = 0;         // the signal that ended it, or 0
  bool timedOut = false;  // killed after the bound
  bool reached = false;   // the child got to the step
  std::string output;     // the step's standard output and error
  std::string errorFile;  // the error file kvosta.err it left in its directory
};
// `env` is added to the child's environment.
StepResult RunStepInChild(const std::function<int()>& body, int timeoutMs = 20000,
                          const std::map<std::string, std::string>& env = {});

}  // namespace zoztest

namespace zoztest {

// Whether console output holds a text, whatever the console's line wrapping
// did to it: breaks (and the hyphens the wrap puts before them) and blanks
// are ignored on both sides.
bool ConsoleHas(const std::string& console, const std::string& text);

// Console text with every run of white space as one blank, so that a text
// the console wrapped compares as one line.
std::string Flat(const std::string& text);

// How many times a text stands in another (overlapping matches count).
int Occurrences(const std::string& all, const std::string& text);

// The number N of the first "as process N" after message `message` (its
// code, such as "BQX1140I") in the standard output from `from`, once the
// number is whole (a character follows it): the number, or -1 when none
// came within `timeoutMs`.
int StartedProcess(Process& process, const std::string& message, size_t from = 0, int timeoutMs = 120000);

}  // namespace zoztest
