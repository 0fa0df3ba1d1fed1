// Tests of the module loader, the openers of the server directory's files and
// the function address map (kernel/modules.cpp).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/pk.h"
#include "tests/kernel/out_test_support.h"
#include "tests/support/process.h"
#include "tests/kernel/scoped_env.h"

namespace {

namespace fs = std::filesystem;

// The caller names the messages; the tests borrow two numbers whose inserts
// fit (two texts, one text) and give them texts of their own.
constexpr int kLoadFailed = 7800;
constexpr int kLoaded = 997;

std::vector<outtest::TestMessage> ModuleMessages() {
  auto messages = outtest::BaseMessages();
  messages.push_back({kLoadFailed, 'E', "Module %s could not be loaded: %s", true});
  messages.push_back({kLoaded, 'I', "Module %s is loaded.", true});
  return messages;
}

using kerneltest::ScopedEnv;

void MakeDir(const std::string& path, mode_t mode = 0755) {
  fs::create_directories(path);
  chmod(path.c_str(), mode);
}

void CopyModule(const std::string& to, mode_t mode = 0755) {
  fs::create_directories(fs::path(to).parent_path());
  fs::copy_file(ZOZ_TEST_MODULE, to, fs::copy_options::overwrite_existing);
  chmod(to.c_str(), mode);
}

void WriteFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
}

const char* const kAllRoutines[] = {"r1", "r2", "r3", "r4", "r5"};

// The loader with the output service, a server directory "srv" (the value of
// ZOZUZAR_DIR) and an installation directory "inst", both 0755, in a scratch
// directory of mode 0700.
class ModuleLoadTest : public ::testing::Test {
 protected:
  ModuleLoadTest() : service_(ModuleMessages()) {}
  void SetUp() override {
    ASSERT_TRUE(service_.ok()) << service_.compilerOutput();
    root_ = dir_.path();
    serverDir_ = root_ + "/srv";
    installDir_ = root_ + "/inst";
    MakeDir(serverDir_);
    MakeDir(installDir_);
    env_.emplace("ZOZUZAR_DIR", serverDir_.c_str());
    pkSetModuleInstallDir(installDir_.c_str());
  }
  void TearDown() override { pkSetModuleInstallDir(nullptr); }

  int Load(const char* name, const char* const* routines = kAllRoutines, int count = 5,
           int failure = kLoadFailed, int success = kLoaded) {
    for (void*& a : addresses_) a = reinterpret_cast<void*>(0x1);
    return pkLoadModule(name, routines, addresses_, count, failure, success);
  }
  bool AllNull() const {
    for (void* a : addresses_)
      if (a != nullptr) return false;
    return true;
  }
  std::string Console() { return outtest::Unwrap(service_.console()); }

  outtest::OutputService service_;
  zoztest::TempDir dir_;
  std::optional<ScopedEnv> env_;
  std::string root_, serverDir_, installDir_;
  void* addresses_[5] = {};
};

TEST_F(ModuleLoadTest, LoadsFromTheServerDirectoryAndResolvesEveryRoutine) {
  CopyModule(serverDir_ + "/zoztestmodule.so");
  ASSERT_EQ(Load("zoztestmodule.so"), 0);
  for (int i = 0; i < 5; ++i) {
    ASSERT_NE(addresses_[i], nullptr) << kAllRoutines[i];
    EXPECT_EQ(reinterpret_cast<int (*)()>(addresses_[i])(), i + 1);
  }
  std::string console = Console();
  EXPECT_TRUE(zoztest::ConsoleHas(console, "Module " + serverDir_ + "/zoztestmodule.so is loaded.")) << console;
  EXPECT_EQ(console.find("could not be loaded"), std::string::npos) << console;
}

TEST_F(ModuleLoadTest, AMissingRoutineClearsEveryAddressAndIssuesNoMessage) {
  CopyModule(serverDir_ + "/zoztestmodule.so");
  const char* const names[] = {"r1", "r2", "r9", "r4", "r5"};
  EXPECT_EQ(Load("zoztestmodule.so", names), -1);
  EXPECT_TRUE(AllNull());
  std::string console = Console();
  EXPECT_EQ(console.find("could not be loaded"), std::string::npos) << console;
  EXPECT_EQ(console.find("is loaded"), std::string::npos) << console;
}

TEST_F(ModuleLoadTest, FindsTheModuleInTheInstallationDirectoryWhenTheServerDirectoryLacksIt) {
  CopyModule(installDir_ + "/zoztestmodule.so");
  ASSERT_EQ(Load("zoztestmodule.so"), 0);
  EXPECT_TRUE(zoztest::ConsoleHas(Console(), "Module " + installDir_ + "/zoztestmodule.so is loaded."));
}

TEST_F(ModuleLoadTest, NamesBelowTheServerDirectoryAndAbsoluteNamesInsideItLoad) {
  CopyModule(serverDir_ + "/lib/zoztestmodule.so");
  EXPECT_EQ(Load("lib/zoztestmodule.so"), 0);
  EXPECT_EQ(Load((serverDir_ + "/lib/zoztestmodule.so").c_str()), 0);
}

TEST_F(ModuleLoadTest, WithoutAServerDirectoryOnlyTheInstallationDirectoryIsUsedNeverTheWorkingDirectory) {
  ScopedEnv unset("ZOZUZAR_DIR", nullptr);
  std::string work = root_ + "/work";
  CopyModule(work + "/zoztestmodule.so");
  CopyModule(work + "/lib/zoztestmodule.so");
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof(saved)), nullptr);
  ASSERT_EQ(chdir(work.c_str()), 0);
  int plain = Load("zoztestmodule.so");
  int withDirectory = Load("lib/zoztestmodule.so");
  CopyModule(installDir_ + "/zoztestmodule.so");
  int installed = Load("zoztestmodule.so");
  ASSERT_EQ(chdir(saved), 0);
  EXPECT_EQ(plain, -1);
  EXPECT_EQ(withDirectory, -1);
  EXPECT_EQ(installed, 0);
  EXPECT_TRUE(zoztest::ConsoleHas(Console(), "Module " + installDir_ + "/zoztestmodule.so is loaded."));
}

// Modules that must not be loaded: each case prepares the scratch directory
// and names the module; the load fails with the failure message naming the
// path, and every address stays null.
struct Refusal {
  const char* title;
  std::function<void(const std::string& srv, const std::string& root)> prepare;
  std::function<std::string(const std::string& srv, const std::string& root)> name;
  const char* reason;  // a part of the message's reason, or null
};

TEST_F(ModuleLoadTest, UnsafeOrBrokenModulesAreRefusedWithTheFailureMessage) {
  auto inServer = [](const std::string&, const std::string&) { return std::string("zoztestmodule.so"); };
  const Refusal cases[] = {
      {"file writable by group", [](auto& srv, auto&) { CopyModule(srv + "/zoztestmodule.so", 0775); }, inServer,
       "writable by group or others"},
      {"file writable by others", [](auto& srv, auto&) { CopyModule(srv + "/zoztestmodule.so", 0757); }, inServer,
       "writable by group or others"},
      {"server directory writable by group",
       [](auto& srv, auto&) {
         CopyModule(srv + "/zoztestmodule.so");
         chmod(srv.c_str(), 0775);
       },
       inServer, "directory is writable"},
      {"subdirectory writable by others",
       [](auto& srv, auto&) {
         CopyModule(srv + "/lib/zoztestmodule.so");
         chmod((srv + "/lib").c_str(), 0777);
       },
       [](auto&, auto&) { return std::string("lib/zoztestmodule.so"); }, "directory is writable"},
      {"link to a module outside the allowed directories",
       [](auto& srv, auto& root) {
         CopyModule(root + "/elsewhere/zoztestmodule.so");
         fs::create_symlink(root + "/elsewhere/zoztestmodule.so", srv + "/zoztestmodule.so");
       },
       inServer, "not in the server directory"},
      {"absolute name outside the allowed directories",
       [](auto&, auto& root) { CopyModule(root + "/elsewhere/zoztestmodule.so"); },
       [](auto&, auto& root) { return root + "/elsewhere/zoztestmodule.so"; }, "not in the server directory"},
      {"name that climbs out with ..",
       [](auto&, auto& root) { CopyModule(root + "/zoztestmodule.so"); },
       [](auto&, auto&) { return std::string("../zoztestmodule.so"); }, "\"..\""},
      {"no such file anywhere", [](auto&, auto&) {}, inServer, "No such file"},
      {"not a shared library", [](auto& srv, auto&) { WriteFile(srv + "/zoztestmodule.so", "not a library\n"); },
       inServer, nullptr},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.title);
    zoztest::TempDir scratch;
    std::string srv = scratch.path() + "/srv";
    MakeDir(srv);
    MakeDir(scratch.path() + "/inst");
    ScopedEnv env("ZOZUZAR_DIR", srv.c_str());
    pkSetModuleInstallDir((scratch.path() + "/inst").c_str());
    c.prepare(srv, scratch.path());
    std::string before = service_.console();
    std::string name = c.name(srv, scratch.path());
    EXPECT_EQ(Load(name.c_str()), -1);
    EXPECT_TRUE(AllNull());
    std::string issued = outtest::Unwrap(service_.console().substr(before.size()));
    EXPECT_NE(issued.find("could not be loaded"), std::string::npos) << issued;
    if (c.reason != nullptr) {
      EXPECT_NE(issued.find(c.reason), std::string::npos) << issued;
    }
    EXPECT_EQ(issued.find("is loaded"), std::string::npos) << issued;
  }
}

TEST_F(ModuleLoadTest, NoMessageIsIssuedWhenTheCallerGivesNoMessageNumbers) {
  EXPECT_EQ(Load("zoztestmodule.so", kAllRoutines, 5, 0, 0), -1);
  CopyModule(serverDir_ + "/zoztestmodule.so");
  EXPECT_EQ(Load("zoztestmodule.so", kAllRoutines, 5, 0, 0), 0);
  std::string console = Console();
  EXPECT_EQ(console.find("could not be loaded"), std::string::npos) << console;
  EXPECT_EQ(console.find("is loaded"), std::string::npos) << console;
}

TEST_F(ModuleLoadTest, MissingArgumentsAreAFailureNotACrash) {
  EXPECT_EQ(pkLoadModule(nullptr, kAllRoutines, addresses_, 5, kLoadFailed, 0), -1);
  EXPECT_EQ(pkLoadModule("", kAllRoutines, addresses_, 5, kLoadFailed, 0), -1);
  EXPECT_EQ(pkLoadModule("zoztestmodule.so", nullptr, addresses_, 5, kLoadFailed, 0), -1);
  EXPECT_EQ(pkLoadModule("zoztestmodule.so", kAllRoutines, nullptr, 5, kLoadFailed, 0), -1);
}

TEST(ModuleInstallDirTest, OnlyAnAbsoluteDirectoryReplacesTheBuiltInDefault) {
  std::string builtIn = pkGetModuleInstallDir();
  ASSERT_EQ(builtIn[0], '/');
  EXPECT_STREQ(pkSetModuleInstallDir("/opt/modules"), "/opt/modules");
  EXPECT_EQ(pkSetModuleInstallDir("relative/dir"), builtIn);
  EXPECT_STREQ(pkSetModuleInstallDir("/opt/modules"), "/opt/modules");
  EXPECT_EQ(pkSetModuleInstallDir(nullptr), builtIn);
}

// ---------------------------------------------------------------------------
// Files of the server directory
// ---------------------------------------------------------------------------

std::string ReadAll(FILE* f) {
  if (f == nullptr) return "(none)";
  std::string text;
  char buffer[256];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0) text.append(buffer, n);
  std::fclose(f);
  return text;
}

// A server directory "srv" under a scratch root, named by ZOZUZAR_DIR.
class ServerFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path();
    srv_ = root_ + "/srv";
    MakeDir(srv_);
    env_.emplace("ZOZUZAR_DIR", srv_.c_str());
  }
  zoztest::TempDir dir_;
  std::optional<ScopedEnv> env_;
  std::string root_, srv_;
};

TEST_F(ServerFilesTest, WebPagesAreLookedForInTheLanguageThenEnUsThenTheCommonFolderThenTheServerDirectory) {
  WriteFile(root_ + "/webhelp/de_DE/index.html", "language");
  WriteFile(srv_ + "/webhelp/en_US/index.html", "en_US");
  WriteFile(root_ + "/webhelp/index.html", "common");
  WriteFile(srv_ + "/index.html", "plain");
  EXPECT_EQ(ReadAll(pkOpenHttpFile("de_DE", "index.html")), "language");
  fs::remove(root_ + "/webhelp/de_DE/index.html");
  EXPECT_EQ(ReadAll(pkOpenHttpFile("de_DE", "index.html")), "en_US");
  fs::remove(srv_ + "/webhelp/en_US/index.html");
  EXPECT_EQ(ReadAll(pkOpenHttpFile("de_DE", "index.html")), "common");
  fs::remove(root_ + "/webhelp/index.html");
  EXPECT_EQ(ReadAll(pkOpenHttpFile("de_DE", "index.html")), "plain");
  fs::remove(srv_ + "/index.html");
  EXPECT_EQ(pkOpenHttpFile("de_DE", "index.html"), nullptr);
}

TEST_F(ServerFilesTest, ScriptsFollowThePagesAndImagesComeFromTheServerDirectoryOrWebimages) {
  WriteFile(srv_ + "/webhelp/en_US/menu.JS", "script");
  EXPECT_EQ(ReadAll(pkOpenHttpFile("fr_FR", "menu.JS")), "script");
  WriteFile(root_ + "/webimages/logo.GIF", "image");
  EXPECT_EQ(ReadAll(pkOpenHttpFile("en_US", "logo.GIF")), "image");
  WriteFile(srv_ + "/logo.GIF", "own image");
  EXPECT_EQ(ReadAll(pkOpenHttpFile("en_US", "logo.GIF")), "own image");
  // Other kinds only under their own name.
  WriteFile(root_ + "/webhelp/notes.txt", "not here");
  EXPECT_EQ(pkOpenHttpFile("en_US", "notes.txt"), nullptr);
  WriteFile(srv_ + "/notes.txt", "notes");
  EXPECT_EQ(ReadAll(pkOpenHttpFile("en_US", "notes.txt")), "notes");
}

TEST_F(ServerFilesTest, NamesAndLanguagesThatLeaveTheirFolderAreNotOpened) {
  WriteFile(root_ + "/secret.html", "secret");
  WriteFile(root_ + "/de_DE/index.html", "outside");
  const char* names[] = {"/etc/passwd", "../secret.html", "a/../../secret.html", "..", ""};
  for (const char* name : names) EXPECT_EQ(pkOpenHttpFile("en_US", name), nullptr) << name;
  EXPECT_EQ(pkOpenHttpFile("en_US", nullptr), nullptr);
  // A language that climbs out is not used as a folder.
  EXPECT_EQ(pkOpenHttpFile("../de_DE", "index.html"), nullptr);
  WriteFile(root_ + "/kvo.._x.txt", "x");
  EXPECT_EQ(pkOpenLanguage("../x"), nullptr);
  EXPECT_EQ(pkOpenLanguage(nullptr), nullptr);
}

TEST_F(ServerFilesTest, TheRepositoryFileOfALanguageHasTheNameInLowerCase) {
  WriteFile(srv_ + "/kvoameng.txt", "repository");
  EXPECT_EQ(ReadAll(pkOpenLanguage("AMENG")), "repository");
  EXPECT_EQ(pkOpenLanguage("DEU"), nullptr);
}

TEST_F(ServerFilesTest, HelpIsTheLanguagesOwnFileThenTheGeneralOne) {
  EXPECT_EQ(pkOpenHelp("ja_JP"), nullptr);
  WriteFile(srv_ + "/zozuzar.hlp", "program help");
  EXPECT_EQ(ReadAll(pkOpenHelp("ja_JP")), "program help");
  WriteFile(srv_ + "/kvoserv.hlp", "general help");
  EXPECT_EQ(ReadAll(pkOpenHelp("ja_JP")), "general help");
  WriteFile(srv_ + "/ja_JP/kvoja_JP.hlp", "japanese help");
  EXPECT_EQ(ReadAll(pkOpenHelp("ja_JP")), "japanese help");
  // A language with a directory part only gets the general help.
  EXPECT_EQ(ReadAll(pkOpenHelp("../ja_JP")), "general help");
}

TEST_F(ServerFilesTest, TheServerRoleHasAHelpFileOfItsOwn) {
  WriteFile(srv_ + "/kvoserv.hlp", "agent help");
  WriteFile(srv_ + "/kvosrvr.hlp", "server help");
  EXPECT_EQ(ReadAll(pkOpenHelp("en_US")), "agent help");
  int role = pkIsServerRole();
  pkSetServerRole(1);
  EXPECT_EQ(ReadAll(pkOpenHelp("en_US")), "server help");
  pkSetServerRole(role);
}

// ---------------------------------------------------------------------------
// The function address map
// ---------------------------------------------------------------------------

}  // namespace

namespace maptest {

volatile int sink = 0;
uintptr_t chain[3];

__attribute__((noinline)) void Innermost() {
  chain[0] = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  sink = sink + 1;
}
__attribute__((noinline)) void Middle() {
  chain[1] = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  Innermost();
  sink = sink + 1;
}
__attribute__((noinline)) void Outer() {
  Middle();
  sink = sink + 1;
}
__attribute__((noinline)) void Caller() {
  chain[2] = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  Outer();
  sink = sink + 1;
}

}  // namespace maptest

namespace {

TEST(AddressMapTest, NamesTheFunctionsOfACallChainInThisProgram) {
  maptest::Caller();
  MapTable* table = mapLoadBinaryTable();
  ASSERT_NE(table, nullptr);
  // Each return address lies in the function that made the call.
  EXPECT_STREQ(mapGetFunctionName(table, maptest::chain[0]), "maptest::Middle()");
  EXPECT_STREQ(mapGetFunctionName(table, maptest::chain[1]), "maptest::Outer()");
  auto start = reinterpret_cast<uintptr_t>(&maptest::Outer);
  EXPECT_STREQ(mapGetFunctionName(table, start), "maptest::Outer()");
  EXPECT_STREQ(mapGetFunctionName(table, reinterpret_cast<uintptr_t>(&mapGetFunctionName)),
               "mapGetFunctionName(MapTable*, unsigned long)");
  EXPECT_GT(table->probes, 0u);
  uint32_t bound = 2;
  for (uint32_t n = table->count; n > 1; n /= 2) ++bound;
  EXPECT_LE(table->probes, bound);
  mapFreeTable(table);
}

TEST(AddressMapTest, TheTableIsSortedAndEndsWithItsSentinel) {
  int functions = extInitialize();
  ASSERT_GT(functions, 100);
  MapTable* table = mapLoadBinaryTable();
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->count, static_cast<uint32_t>(functions));
  EXPECT_EQ(table->reserved, 0u);
  EXPECT_EQ(table->one, 1u);
  EXPECT_EQ(table->lowest, table->entries[0]->address);
  EXPECT_EQ(table->highest, table->entries[table->count - 1]->address);
  for (uint32_t i = 1; i < table->count; ++i)
    ASSERT_LE(table->entries[i - 1]->address, table->entries[i]->address) << i;
  MapEntry* sentinel = table->entries[table->count];
  EXPECT_EQ(sentinel->address, table->highest + 1);
  EXPECT_EQ(sentinel->name, nullptr);
  EXPECT_EQ(mapFreeTable(table), 0);
}

TEST(AddressMapTest, AddressesOutsideTheTableAndAMissingTableGiveQuestionMarks) {
  MapTable* table = mapLoadBinaryTable();
  ASSERT_NE(table, nullptr);
  EXPECT_STREQ(mapGetFunctionName(table, table->lowest - 1), "???");
  EXPECT_STREQ(mapGetFunctionName(table, table->highest + 1), "???");
  EXPECT_STREQ(mapGetFunctionName(table, 0), "???");
  EXPECT_STREQ(mapGetFunctionName(nullptr, table->lowest), "???");
  EXPECT_STREQ(mapGetFunctionName(table, table->highest), table->entries[table->count - 1]->name);
  mapFreeTable(table);
  EXPECT_EQ(mapFreeTable(nullptr), 0);
}

TEST(AddressMapTest, ThePlatformSourceRefusesIndexesOutOfRange) {
  int functions = extInitialize();
  uintptr_t address = 1;
  char name[MAP_NAME_SIZE];
  EXPECT_EQ(extGetNameAndAddress(-1, &address, name), -1);
  EXPECT_EQ(extGetNameAndAddress(functions, &address, name), -1);
  ASSERT_EQ(extGetNameAndAddress(0, &address, name), 0);
  EXPECT_NE(address, 0u);
  EXPECT_NE(name[0], '\0');
}

TEST(AddressMapTest, CompareAddressOrdersByUnsignedAddress) {
  struct Case {
    uintptr_t a, b;
    int expected;
  } cases[] = {
      {1, 2, -1}, {2, 1, 1}, {5, 5, 0}, {UINTPTR_MAX, 1, 1}, {0x7fffffffffffffffULL, 0x8000000000000000ULL, -1},
  };
  for (const Case& c : cases) {
    MapEntry a{c.a, 0, nullptr};
    MapEntry b{c.b, 0, nullptr};
    EXPECT_EQ(mapCompareAddress(&a, &b), c.expected) << c.a << " " << c.b;
  }
}

TEST(AddressMapTest, DumpWritesOneLinePerEntryToAFileOrReportsTheFileItCannotCreate) {
  zoztest::TempDir dir;
  MapTable* table = mapLoadBinaryTable();
  ASSERT_NE(table, nullptr);
  ASSERT_EQ(mapDumpTable(table, dir.file("map.txt").c_str()), 0);
  std::istringstream lines(dir.read("map.txt"));
  std::string line;
  uint32_t n = 0;
  while (std::getline(lines, line)) {
    if (n == 0) {
      char expected[64];
      std::snprintf(expected, sizeof(expected), "Entry(0): %lx, ", static_cast<unsigned long>(table->lowest));
      EXPECT_EQ(line.rfind(expected, 0), 0u) << line;
      EXPECT_EQ(line.substr(std::strlen(expected)), table->entries[0]->name);
    }
    ++n;
  }
  EXPECT_EQ(n, table->count);
  std::string missing = dir.file("no/such/folder/map.txt");
  std::string printed = outtest::CaptureStdout([&] { EXPECT_EQ(mapDumpTable(table, missing.c_str()), -1); });
  EXPECT_TRUE(zoztest::ConsoleHas(printed, "Could not open " + missing)) << printed;
  mapFreeTable(table);
  EXPECT_EQ(mapDumpTable(nullptr, nullptr), -1);
}

}  // namespace
