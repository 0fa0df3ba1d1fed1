// The files the program opens by a name it was given or found are outside
// input: the built program, run in fresh directories, against links, FIFOs,
// devices, directories and a damaged message repository; the answers of the
// utility modes; the lock file under many instances at once; a signal during
// start-up.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "startup/kvoserv_int.h"
#include "tests/support/process.h"

namespace {

zoztest::ProcOptions Options(const zoztest::TempDir& dir) {
  setenv("ZOZ_PROGRAM", ZOZ_PROGRAM_PATH, 0);
  zoztest::ProcOptions options;
  options.dir = dir.path();
  options.unsetEnv = {"ZOZUZAR_CONFIG", "ZOZUZAR_DIR"};
  options.timeoutMs = 30000;
  return options;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string BuildDir() {
  std::string program = zoztest::ProgramPath();
  return program.substr(0, program.rfind('/'));
}

// A file outside the test's working directory, which no case may change.
struct Outside {
  zoztest::TempDir dir;
  std::string victim = dir.file("victim.txt");
  std::string absent = dir.file("absent.txt");
  std::string text = "outside text, not the program's\n";
  struct stat before {};
  Outside() {
    dir.write("victim.txt", text);
    stat(victim.c_str(), &before);
  }
  void ExpectUnchanged(const std::string& label) const {
    struct stat now {};
    ASSERT_EQ(stat(victim.c_str(), &now), 0) << label;
    EXPECT_EQ(Slurp(victim), text) << label;
    EXPECT_EQ(now.st_size, before.st_size) << label;
    EXPECT_EQ(now.st_mtim.tv_sec, before.st_mtim.tv_sec) << label;
    EXPECT_EQ(now.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << label;
    EXPECT_NE(access(absent.c_str(), F_OK), 0) << label << ": a dangling link's target was created";
  }
};

// What stands at a name.
enum Kind { LINK, DANGLING, FIFO, DEVZERO, DIRECTORY, HARDLINK, EMPTY, LOOP };

void Make(Kind kind, const std::string& path, const Outside& outside) {
  switch (kind) {
    case LINK: ASSERT_EQ(symlink(outside.victim.c_str(), path.c_str()), 0); break;
    case DANGLING: ASSERT_EQ(symlink(outside.absent.c_str(), path.c_str()), 0); break;
    case FIFO: ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); break;
    case DEVZERO: ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0); break;
    case DIRECTORY: ASSERT_EQ(mkdir(path.c_str(), 0755), 0); break;
    case HARDLINK: ASSERT_EQ(link(outside.victim.c_str(), path.c_str()), 0); break;
    case EMPTY: {
      std::ofstream f(path);
      break;
    }
    case LOOP: {
      ASSERT_EQ(symlink((path + ".b").c_str(), path.c_str()), 0);
      ASSERT_EQ(symlink(path.c_str(), (path + ".b").c_str()), 0);
      break;
    }
  }
}

struct HostileCase {
  const char* what;
  Kind kind;
  std::string name;                // the name in the working directory that gets the hostile thing
  std::vector<std::string> args;   // "@" stands for the name
  int status;
  std::vector<std::string> texts;  // each must appear in the output (wrapping ignored)
  std::vector<std::string> absent; // none of these may
  bool configVariable = false;     // the name is given as ZOZUZAR_CONFIG
};

}  // namespace

TEST(HostileFiles, AreRefusedWithAMessageAndTheFileOutsideStaysAsItWas) {
  const std::string lockRefused = "Unable to create lockfile zozuzar.lock in this directory! - ";
  const std::vector<HostileCase> cases = {
      // The lock file: never followed, truncated or written unless it is the
      // program's own regular file.
      {"lock link", LINK, "zozuzar.lock", {"disp"}, 255, {lockRefused + "it is a symbolic link"}, {"BQX0997I"}},
      {"lock dangling link", DANGLING, "zozuzar.lock", {"disp"}, 255, {lockRefused + "it is a symbolic link"}, {}},
      {"lock FIFO", FIFO, "zozuzar.lock", {"disp"}, 255, {lockRefused + "it is not a regular file"}, {}},
      {"lock device", DEVZERO, "zozuzar.lock", {"disp"}, 255, {lockRefused + "it is a symbolic link"}, {}},
      {"lock directory", DIRECTORY, "zozuzar.lock", {"disp"}, 255, {lockRefused + "it is a directory"}, {}},
      {"lock hard link", HARDLINK, "zozuzar.lock", {"disp"}, 255, {lockRefused + "the file has more than one name"}, {}},
      // The option file: refused like a missing one, the defaults stay and
      // the mode runs (DISPLAY without words complains and ends with 1).
      {"-o FIFO", FIFO, "x.opt", {"-o", "@", "disp"}, 1, {"BQX0909E", "BQX0905W", "DISPLAY: One or more"}, {}},
      {"-o device", DEVZERO, "x.opt", {"-o", "@", "disp"}, 1, {"BQX0909E", "BQX0905W"}, {}},
      {"-o /dev/zero", FIFO, "unused", {"-o", "/dev/zero", "disp"}, 1, {"BQX0909E", "BQX0905W"}, {}},
      {"-o directory", DIRECTORY, "x.opt", {"-o", "@", "disp"}, 1, {"BQX0909E", "BQX0905W"}, {}},
      {"-o dangling link", DANGLING, "x.opt", {"-o", "@", "disp"}, 1, {"BQX0905W"}, {"BQX0909E"}},
      {"kvosta.opt FIFO", FIFO, "kvosta.opt", {"disp"}, 1, {"BQX0909E", "BQX0905W"}, {}},
      {"ZOZUZAR_CONFIG FIFO", FIFO, "c.opt", {"disp"}, 1, {"BQX0909E", "BQX0905W"}, {}, true},
      // The volume list file of FORMAT.
      {"FILE: FIFO", FIFO, "list", {"format", "1", "FILE:@", "1", "db"}, 1, {"BQX7834E", "BQX2475E"}, {}},
      {"FILE: device", DEVZERO, "list", {"format", "1", "FILE:@", "1", "db"}, 1, {"BQX7834E", "BQX2475E"}, {}},
      {"FILE: directory", DIRECTORY, "list", {"format", "1", "FILE:@", "1", "db"}, 1, {"BQX7834E", "BQX2475E"}, {}},
      {"FILE: empty", EMPTY, "list", {"format", "1", "FILE:@", "1", "db"}, 1,
       {"BQX2476E INSTALL LOG: The volume list file list names no volume."}, {}},
      // A volume named to FORMAT.
      {"volume FIFO", FIFO, "log.vol", {"format", "1", "@", "1", "db"}, 1,
       {"Error opening logical volume log.vol", "BQX7834E"}, {}},
      {"volume device", DEVZERO, "log.vol", {"format", "1", "@", "1", "db"}, 1, {"BQX7834E"}, {}},
      {"volume link loop", LOOP, "log.vol", {"format", "1", "@", "1", "db"}, 1, {"Error opening file log.vol, errno = 40"},
       {}},
      // The volume list file zozuzar.dsk of the volume manager.
      {"zozuzar.dsk FIFO", FIFO, "zozuzar.dsk", {"extend", "log", "v", "5"}, 255, {"BQX7834E", "BQX0212E"}, {}},
      {"zozuzar.dsk device", DEVZERO, "zozuzar.dsk", {"extend", "log", "v", "5"}, 255, {"BQX7834E", "BQX0212E"},
       {}},
      {"zozuzar.dsk directory", DIRECTORY, "zozuzar.dsk", {"extend", "log", "v", "5"}, 255,
       {"BQX7834E", "BQX0212E"}, {}},
      // The command file of RUNFILE.
      {"runfile FIFO", FIFO, "cmds", {"runfile", "@"}, 255, {"Cannot open File cmds"}, {}},
      {"runfile device", DEVZERO, "cmds", {"runfile", "@"}, 255, {"Cannot open File cmds"}, {}},
  };
  for (const HostileCase& c : cases) {
    zoztest::TempDir dir;
    Outside outside;
    dir.write("kvosta.opt", "COMMMETHOD NONE\n");
    if (c.name == "kvosta.opt") unlink(dir.file("kvosta.opt").c_str());
    Make(c.kind, dir.file(c.name), outside);
    std::vector<std::string> args;
    for (const std::string& a : c.args) {
      std::string word = a;
      size_t at = word.find('@');
      if (at != std::string::npos) word.replace(at, 1, c.name);
      args.push_back(word);
    }
    zoztest::ProcOptions options = Options(dir);
    if (c.configVariable) {
      options.unsetEnv = {"ZOZUZAR_DIR"};
      options.setEnv["ZOZUZAR_CONFIG"] = c.name;
    }
    zoztest::ProcResult r = zoztest::RunProgram(args, options);
    ASSERT_FALSE(r.timedOut) << c.what << ": the program waited";
    EXPECT_EQ(r.signal, 0) << c.what;
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.out << r.err;
    const std::string all = r.out + r.err;
    for (const std::string& text : c.texts)
      EXPECT_TRUE(zoztest::ConsoleHas(all, text)) << c.what << ": " << text << "\n" << all;
    for (const std::string& text : c.absent)
      EXPECT_FALSE(zoztest::ConsoleHas(all, text)) << c.what << ": " << text << "\n" << all;
    outside.ExpectUnchanged(c.what);
    if (c.name != "zozuzar.lock") {
      EXPECT_FALSE(dir.exists("zozuzar.lock")) << c.what;
    } else {
      // What stood at the lock file's name stands there still.
      struct stat status;
      ASSERT_EQ(lstat(dir.file("zozuzar.lock").c_str(), &status), 0) << c.what;
      if (c.kind == LINK || c.kind == DANGLING || c.kind == DEVZERO) {
        EXPECT_TRUE(S_ISLNK(status.st_mode)) << c.what;
      } else if (c.kind == FIFO) {
        EXPECT_TRUE(S_ISFIFO(status.st_mode)) << c.what;
      } else if (c.kind == DIRECTORY) {
        EXPECT_TRUE(S_ISDIR(status.st_mode)) << c.what;
      }
    }
  }
}

// Every language repository that is loaded is checked against the kinds of
// the inserts the program passes: a text whose conversion reads another kind
// (a "%s" where the program passes a number) is never formatted; the
// placeholder stands in its place.
TEST(HostileFiles, ARepositoryTextOfAnotherConversionKindGivesThePlaceholder) {
  const std::string original = "Server process ID is %d.";
  const std::string damaged = "Server process ID is %s.";
  struct Case {
    const char* file;      // the repository that is damaged
    const char* language;  // the language the placeholder names
  } cases[] = {{"kvoen_us.txt", "EN_US"}, {"kvoameng.txt", "AMENG"}};
  for (const Case& c : cases) {
    zoztest::TempDir dir;
    dir.write("kvosta.opt", "COMMMETHOD NONE\n");
    for (const char* name : {"kvoameng.txt", "kvoen_us.txt"}) {
      std::string bytes = Slurp(BuildDir() + "/" + name);
      ASSERT_FALSE(bytes.empty()) << name;
      if (std::strcmp(name, c.file) == 0) {
        size_t at = bytes.find(original);
        ASSERT_NE(at, std::string::npos) << name;
        bytes.replace(at, original.size(), damaged);
      }
      dir.write(name, bytes);
    }
    zoztest::ProcOptions options = Options(dir);
    options.unsetEnv = {"ZOZUZAR_CONFIG"};
    options.setEnv["ZOZUZAR_DIR"] = dir.path();
    zoztest::ProcResult r = zoztest::RunProgram({"disp"}, options);
    ASSERT_FALSE(r.timedOut) << c.file;
    EXPECT_EQ(r.signal, 0) << c.file;
    EXPECT_EQ(r.status, 1) << c.file << "\n" << r.out << r.err;
    if (std::strcmp(c.file, "kvoen_us.txt") == 0) {
      // The default language's own text is damaged: the placeholder, and
      // the program goes on.
      EXPECT_TRUE(zoztest::ConsoleHas(r.out, std::string("<< Message number 7801 not available for language ") +
                                                 c.language + " >>"))
          << r.out;
      EXPECT_NE(r.err.find(std::string("BQX0000E Message 7801 expected inserts of kinds s while server provided i "
                                       "for language ") +
                           c.language + "."),
                std::string::npos)
          << r.err;
      EXPECT_TRUE(zoztest::ConsoleHas(r.out, "DISPLAY: One or more parameters are missing.")) << r.out;
    } else {
      // The messages come from EN_US, whose text is whole.
      EXPECT_TRUE(zoztest::ConsoleHas(r.out, "BQX7801I Server process ID is")) << r.out;
    }
  }
}

// Repositories that are no regular files are not read (nor waited on): the
// output service cannot start and says so.
TEST(HostileFiles, RepositoriesThatAreNoRegularFilesAreNotRead) {
  zoztest::TempDir dir;
  dir.write("kvosta.opt", "COMMMETHOD NONE\n");
  ASSERT_EQ(0, mkfifo(dir.file("kvoameng.txt").c_str(), 0644));
  ASSERT_EQ(0, mkdir(dir.file("kvoen_us.txt").c_str(), 0755));
  zoztest::ProcOptions options = Options(dir);
  options.unsetEnv = {"ZOZUZAR_CONFIG"};
  options.setEnv["ZOZUZAR_DIR"] = dir.path();
  zoztest::ProcResult r = zoztest::RunProgram({"disp"}, options);
  ASSERT_FALSE(r.timedOut) << "the program waited on the FIFO";
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("Unable to open language AMENG for message formatting."), std::string::npos)
      << r.out << r.err;
  EXPECT_FALSE(dir.exists("zozuzar.lock"));
}

TEST(UtilityModeAnswers, AreNumberedMessagesWithAStatusThatTellsFailure) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string text;
    std::string absent;
  };
  const std::vector<Case> cases = {
      {{"format", "1", "FILE:empty.txt", "1", "db"}, 1,
       "BQX2476E INSTALL LOG: The volume list file empty.txt names no volume.", ""},
      {{"format", "1", "FILE:one.txt", "1", "FILE:empty.txt"}, 1,
       "BQX2476E INSTALL DATABASE: The volume list file empty.txt names no volume.", ""},
      // Ten links to a volume: the open follows them, the name resolution of
      // the size check stops at eight.
      {{"format", "1", "chain.vol", "1", "db"}, 1, "BQX7833E Unable to resolve the name chain.vol", ""},
      {{"format", "1", "small.vol", "1", "db"}, 1, "File small.vol must be at least 9 MB.", ""},
      {{"format", "1", "none.vol", "1", "db"}, 1, "Error opening file none.vol, errno = 2", ""},
      {{"dumpdb", "devclass=ab_c"}, 1, "DUMPDB: Invalid device class name - AB_C.", ""},
      {{"dumpdb", "devclass=" + std::string(31, 'a')}, 1, "DUMPDB: Invalid device class name - ", ""},
      {{"loaddb", "devclass=a.b"}, 1, "LOADDB: Invalid device class name - A.B.", ""},
      // A mode on a local database in a directory that has none.
      {{"unloaddb", "devclass=tape"}, 255, "BQX0212E", "BQX2433E"},
      {{"display", "dbbackupvolumes"}, 255, "BQX3604E The command is not supported by this server.", ""},
  };
  for (const Case& c : cases) {
    zoztest::TempDir dir;
    dir.write("kvosta.opt", "COMMMETHOD NONE\n");
    dir.write("empty.txt", "");
    dir.write("one.txt", "big.vol\n");
    dir.write("small.vol", std::string(1024, 'x'));
    ASSERT_EQ(truncate(dir.file("small.vol").c_str(), 1024), 0);
    {
      std::ofstream big(dir.file("big.vol"));
    }
    ASSERT_EQ(truncate(dir.file("big.vol").c_str(), 10 << 20), 0);
    std::string target = dir.file("big.vol");
    for (int i = 0; i < 10; ++i) {
      std::string name = i == 9 ? dir.file("chain.vol") : dir.file("chain" + std::to_string(i));
      ASSERT_EQ(symlink(target.c_str(), name.c_str()), 0);
      target = name;
    }
    std::string label;
    for (const std::string& a : c.args) label += a + " ";
    zoztest::ProcResult r = zoztest::RunProgram(c.args, Options(dir));
    ASSERT_FALSE(r.timedOut) << label;
    EXPECT_EQ(r.status, c.status) << label << "\n" << r.out << r.err;
    EXPECT_NE(r.status, 0) << label;
    const std::string all = r.out + r.err;
    EXPECT_TRUE(zoztest::ConsoleHas(all, c.text)) << label << "\n" << all;
    if (!c.absent.empty()) {
      EXPECT_FALSE(zoztest::ConsoleHas(all, c.absent)) << label << "\n" << all;
    }
    EXPECT_FALSE(dir.exists("zozuzar.lock")) << label;
  }
}

// ---------------------------------------------------------------------------
// The lock file under many instances
// ---------------------------------------------------------------------------

namespace {

void Append(int fd, const std::string& line) {
  ssize_t n = write(fd, line.data(), line.size());
  (void)n;
}

}  // namespace

// One instance: takes the lock file of its working directory again and
// again until it has held it eight times; each time it holds it, it notes
// its entry and its leave in a shared log (appends of one short line are
// atomic). It tries for as long as it takes: each hold writes the lock text
// synchronously, so on a busy disk the others may hold the lock for seconds
// in all, and the parent's wait bounds the run.
TEST(LockFileChild, DISABLED_Instance) {
  const char* log = std::getenv("ZOZ_LOCK_LOG");
  if (log == nullptr) GTEST_SKIP() << "run by the lock file test";
  int fd = open(log, O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string me = std::to_string(getpid());
  int held = 0;
  while (held < 8) {
    int lockFd = -1;
    if (kvoserv::TakeLockFile(kvoserv::LOCK_FILE_NAME, &lockFd) != 0) {
      sched_yield();
      continue;
    }
    ++held;
    Append(fd, "+" + me + "\n");
    for (int spin = 0; spin < 200; ++spin) sched_yield();
    Append(fd, "-" + me + "\n");
    kvoserv::ReleaseLockFile(kvoserv::LOCK_FILE_NAME, lockFd);
  }
  close(fd);
}

TEST(LockFile, ManyInstancesStartedAtOnceNeverHoldItTogether) {
  zoztest::TempDir dir;
  dir.write("log", "");
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  zoztest::ProcOptions options;
  options.dir = dir.path();
  options.setEnv["ZOZ_LOCK_LOG"] = dir.file("log");
  options.timeoutMs = 120000;
  const char* before = std::getenv("ZOZ_PROGRAM");
  std::string saved = before != nullptr ? before : "";
  setenv("ZOZ_PROGRAM", self, 1);
  std::vector<std::unique_ptr<zoztest::Process>> instances;
  for (int i = 0; i < 24; ++i)
    instances.push_back(std::make_unique<zoztest::Process>(
        std::vector<std::string>{"--gtest_filter=LockFileChild.DISABLED_Instance", "--gtest_also_run_disabled_tests"},
        options));
  if (before != nullptr)
    setenv("ZOZ_PROGRAM", saved.c_str(), 1);
  else
    unsetenv("ZOZ_PROGRAM");
  for (auto& instance : instances) {
    zoztest::ProcResult r = instance->wait(120000);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }
  std::istringstream lines(dir.read("log"));
  std::string line;
  std::string holder;
  int entries = 0;
  while (std::getline(lines, line)) {
    ASSERT_GE(line.size(), 2u);
    if (line[0] == '+') {
      EXPECT_EQ(holder, "") << "instance " << line.substr(1) << " took the lock while " << holder << " held it";
      holder = line.substr(1);
      ++entries;
    } else {
      EXPECT_EQ(holder, line.substr(1)) << "a leave without its entry";
      holder.clear();
    }
  }
  EXPECT_EQ(entries, 24 * 8);  // every instance held it eight times
  EXPECT_FALSE(dir.exists("zozuzar.lock"));
}

// ---------------------------------------------------------------------------
// A signal during start-up
// ---------------------------------------------------------------------------

// Ended while it reads its option file (long before the shutdown path
// exists), the program leaves no lock file and no core.
TEST(Program, ASignalDuringStartUpLeavesNoLockFile) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    zoztest::TempDir dir;
    // Many comment lines keep the start-up in the option file for a while.
    std::string options = "COMMMETHOD NONE\n";
    for (int i = 0; i < 400000; ++i) options += "* a comment line of the option file\n";
    dir.write("kvosta.opt", options);
    zoztest::Process program({"normal"}, Options(dir));
    ASSERT_TRUE(program.waitForOutput("BQX0900I")) << program.out() << program.err();
    program.signal(sig);
    zoztest::ProcResult r = program.wait(30000);
    ASSERT_FALSE(r.timedOut) << sig;
    // Ended by the signal, or (had the start-up gone further) by its own
    // shutdown; never by a fault.
    EXPECT_TRUE(r.signal == sig || r.signal == 0) << sig << ": signal " << r.signal;
    EXPECT_FALSE(dir.exists("zozuzar.lock")) << sig;
    EXPECT_FALSE(dir.exists("core")) << sig;
  }
}
