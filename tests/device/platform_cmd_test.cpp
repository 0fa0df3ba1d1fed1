// The platform command table through the command processor, on a
// server-role database with the administration installed: the rows'
// abbreviations and schedulable flags, the name resolution of HELP, the
// platform SHOW objects and the test trap, MAP with its authority and its
// dump that only ever creates a new file, and SET RVXCHECKLABEL.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "contract/adm.h"
#include "contract/el.h"
#include "device/pvr.h"
#include "devadmin/pvr_cmd.h"
#include "kernel/pk.h"
#include "tests/command/command_output.h"
#include "tests/kernel/opt_test_support.h"
#include "tests/kernel/out_test_support.h"
#include "tests/support/command_fixture.h"

int psResolveCommand(const char* verb, const char* object, char* name);

namespace {

struct Outcome {
  int rc = -1;
  std::string text;
  std::string name;
  int schedulable = -1;
};

class PlatformCommands : public zoztest::CommandFixture {
 protected:
  void SetUp() override {
    SetUpCommands(false);
    if (HasFatalFailure()) return;
    AddUnprivilegedAdmin();
    dir_ = std::filesystem::temp_directory_path() /
           ("platformcmd-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    StopCommands();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    AdmDbFixture::TearDown();
  }

  // One command line through both tables (`checkOnly` 1: only resolved).
  Outcome Platform(const std::string& text, const char* admin = "SERVER_CONSOLE", int checkOnly = 0) {
    command_ = admCmdDesc{};
    command_.schedulable = -1;
    OutputStream* stream = outtest::Open(0, 1);
    command_.outputStream = stream;
    command_.commandText = text.c_str();
    command_.commandLength = static_cast<int32_t>(text.size());
    std::snprintf(command_.adminName, sizeof command_.adminName, "%s", admin);
    Outcome out;
    out.rc = admCommand(&command_, 2, 1, 0, checkOnly);
    admCleanupTxn(&command_);
    outFlush(stream, 0, out.rc);
    out.text = cmdtest::ReadOutput(stream);
    outCloseStream(stream);
    command_.outputStream = nullptr;
    out.name = command_.commandName;
    out.schedulable = command_.schedulable;
    return out;
  }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::filesystem::path dir_;
};

TEST_F(PlatformCommands, RowsResolveByTheirMinimumAbbreviations) {
  struct Case {
    const char* text;
    int rc;
    const char* name;  // null: not resolved
    int schedulable;
  } const cases[] = {
      {"Q MO", RC_OK, "QUERY MOUNT", 1},
      {"q mount vol*", RC_OK, "QUERY MOUNT", 1},
      {"Q M", RC_UNKNOWN, nullptr, 1},
      {"Q REQ 5", RC_OK, "QUERY REQUEST", 1},
      {"CAN REQ ALL", RC_OK, "CANCEL REQUEST", 1},
      {"REP 5", RC_OK, "REPLY", 1},
      {"RE 5", RC_UNKNOWN, nullptr, -1},
      {"Q LIBR", RC_OK, "QUERY LIBRARY", 1},
      {"Q LIB", RC_UNKNOWN, nullptr, 1},
      {"Q DR", RC_OK, "QUERY DRIVE", 1},
      {"Q MED STG=P1", RC_OK, "QUERY MEDIA", 1},
      {"DDT ST LIB1", RC_OK, "DDTRACE START", 0},
      {"ddtrace end LIB1", RC_OK, "DDTRACE END", 0},
      {"DDTRACE GET LIB1 DRV1", RC_OK, "DDTRACE GET", 0},
      {"DD START LIB1", RC_UNKNOWN, nullptr, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Outcome out = Platform(c.text, "SERVER_CONSOLE", 1);
    EXPECT_EQ(out.rc, c.rc) << out.text;
    if (c.name != nullptr) {
      EXPECT_EQ(out.name, c.name);
    }
    if (c.schedulable >= 0) {
      EXPECT_EQ(out.schedulable, c.schedulable);
    }
  }
  // Run for real, an unresolved command gives 2000 with what was typed; a
  // row's verb without its object gives 2021.
  Outcome out = Platform("Q M");
  EXPECT_EQ(out.rc, RC_UNKNOWN);
  EXPECT_EQ(opttest::MessageNumbers(out.text), std::vector<int>({2000})) << out.text;
  EXPECT_NE(out.text.find("QUERY M"), std::string::npos) << out.text;
  out = Platform("DDTRACE");
  EXPECT_EQ(out.rc, RC_SYNTAX);
  EXPECT_EQ(opttest::MessageNumbers(out.text), std::vector<int>({2021})) << out.text;
  EXPECT_NE(out.text.find("DDTRACE"), std::string::npos) << out.text;
  // A row runs its handler: QUERY MOUNT with nothing mounted.
  out = Platform("Q MO");
  EXPECT_EQ(out.rc, RC_OK);
  EXPECT_EQ(opttest::MessageNumbers(out.text), std::vector<int>({2034})) << out.text;
  // DDTRACE needs system authority.
  out = Platform("DDTRACE START LIB1", "JOE");
  EXPECT_EQ(out.rc, RC_NOAUTH);
  EXPECT_EQ(opttest::MessageNumbers(out.text), std::vector<int>({2035})) << out.text;
}

TEST_F(PlatformCommands, NamesResolveForHelpAndSchedules) {
  struct Case {
    const char* verb;
    const char* object;
    int rc;
    const char* name;
  } const cases[] = {
      {"Q", "MO", 0, "QUERY MOUNT"},    {"q", "med", 0, "QUERY MEDIA"},   {"Q", "M", -1, nullptr},
      {"Q", nullptr, 0, "QUERY"},       {"REP", nullptr, 0, "REPLY"},     {"REP", "X", -1, nullptr},
      {"RE", nullptr, -1, nullptr},     {"DDT", "ST", 0, "DDTRACE START"}, {"CANCEL", "RE", -1, nullptr},
      {"SHOW", "THREADS", -1, nullptr}, {"SH", nullptr, -1, nullptr},     {"MAP", "RANGE", -1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.verb) + " " + (c.object != nullptr ? c.object : "-"));
    char name[ADM_COMMAND_NAME_SIZE] = "unset";
    EXPECT_EQ(psResolveCommand(c.verb, c.object, name), c.rc);
    if (c.name != nullptr) {
      EXPECT_STREQ(name, c.name);
    }
  }
  char name[ADM_COMMAND_NAME_SIZE] = "";
  EXPECT_EQ(psResolveCommand(std::string(33, 'Q').c_str(), nullptr, name), -1);
  EXPECT_EQ(psResolveCommand("Q", std::string(33, 'M').c_str(), name), -1);
  // The command processor's resolver falls back on the platform table.
  EXPECT_EQ(admResolveCommand("DDTRACE", "GET", name), 0);
  EXPECT_STREQ(name, "DDTRACE GET");
}

TEST_F(PlatformCommands, ShowObjectsAndTheTestTrap) {
  // MUTEX needs five letters: SHOW MUT falls through to the device layer's
  // SHOW, which does not know it either.
  Outcome out = Platform("SHOW MUT");
  EXPECT_EQ(out.rc, RC_UNKNOWN);
  EXPECT_EQ(opttest::MessageNumbers(out.text), std::vector<int>({2000})) << out.text;
  out = Platform("SHOW MUTEX");
  EXPECT_EQ(out.rc, RC_OK) << out.text;
  out = Platform("SHOW THR");
  EXPECT_EQ(out.rc, RC_OK) << out.text;
  // No SNMP subagent is linked: the trap cannot be sent.
  out = Platform("SHOW SNMPTRAP");
  EXPECT_EQ(out.rc, RC_OK);
  EXPECT_NE(out.text.find("Call to  snmpTrap failed."), std::string::npos) << out.text;
  out = Platform("SHOW SNMPTRA");
  EXPECT_EQ(out.rc, RC_UNKNOWN) << out.text;
  // The device layer's and media management's objects, reached by the
  // command.
  if (pvrVars() == nullptr) {
    ASSERT_EQ(pvrInitPart1(0), 0);
  }
  out = Platform("SHOW PVRV");
  EXPECT_EQ(out.rc, RC_OK) << out.text;
  EXPECT_NE(out.text.find("PVR Global Variables"), std::string::npos) << out.text;
  out = Platform("SHOW DEVCL");
  EXPECT_EQ(out.rc, RC_OK) << out.text;
  out = Platform("SHOW MP");
  EXPECT_EQ(out.rc, RC_OK) << out.text;
  EXPECT_NE(out.text.find("No mount points are allocated."), std::string::npos) << out.text;

  unsigned char record[EL_EXTERNAL_EVENT_SIZE];
  std::memset(record, 0xAA, sizeof record);
  PsBuildTestTrap(record);
  int16_t sevCode = 0;
  int32_t version = 0;
  std::memcpy(&sevCode, record + 4, 2);
  std::memcpy(&version, record + 12, 4);
  EXPECT_EQ(sevCode, 4);
  EXPECT_EQ(version, 2);
  const std::string text(reinterpret_cast<const char*>(record + 398));
  EXPECT_EQ(text,
            "BQX9999E Test SNMP trap. This trap was designed to be longer that 64 characters.  As it turns out, it "
            "is 120 bytes long.");
  EXPECT_EQ(text.size(), 120u);
  for (int i = 0; i < EL_EXTERNAL_EVENT_SIZE; ++i) {
    if (i == 4 || i == 12 || (i >= 398 && i < 518)) continue;
    ASSERT_EQ(record[i], 0) << "byte " << i;
  }
}

TEST_F(PlatformCommands, MapNeedsSystemAuthorityAndLooksUpFunctions) {
  Outcome out = Platform("MAP RANGE", "JOE");
  EXPECT_EQ(out.rc, RC_NOAUTH);
  EXPECT_EQ(opttest::MessageNumbers(out.text), std::vector<int>({2035})) << out.text;
  out = Platform("MAP DUMP " + Path("denied.txt"), "JOE");
  EXPECT_EQ(out.rc, RC_NOAUTH);
  EXPECT_FALSE(std::filesystem::exists(Path("denied.txt")));

  out = Platform("MAP RANGE");
  EXPECT_EQ(out.rc, RC_OK);
  EXPECT_NE(out.text.find(" Entries. Address range: "), std::string::npos) << out.text;

  char address[32];
  std::snprintf(address, sizeof address, "%lx", reinterpret_cast<unsigned long>(&mapGetFunctionName));
  out = Platform(std::string("MAP LOOK ") + address);
  EXPECT_EQ(out.rc, RC_OK);
  EXPECT_NE(out.text.find("is in function: mapGetFunctionName"), std::string::npos) << out.text;
  EXPECT_NE(out.text.find("Table size: "), std::string::npos) << out.text;

  struct Case {
    const char* text;
    int rc;
    const char* line;
  } const cases[] = {
      {"MAP LOOK zz12", RC_SYNTAX, "Error - Invalid address: zz12"},
      {"MAP LOOKUP", RC_SYNTAX, "usage - map lookup address (hex)"},
      {"MAP DUMP", RC_SYNTAX, "usage - map dump filename"},
      {"MAP", RC_UNKNOWN, nullptr},
      {"MAP RAN", RC_UNKNOWN, nullptr},
      {"MAP SWEEP", RC_UNKNOWN, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    out = Platform(c.text);
    EXPECT_EQ(out.rc, c.rc) << out.text;
    if (c.line != nullptr) {
      EXPECT_NE(out.text.find(c.line), std::string::npos) << out.text;
    }
  }
}

TEST_F(PlatformCommands, MapDumpCreatesANewFileOnly) {
  const std::string fresh = Path("map.txt");
  Outcome out = Platform("MAP DUMP " + fresh);
  EXPECT_EQ(out.rc, RC_OK) << out.text;
  EXPECT_NE(out.text.find("table entries to " + fresh), std::string::npos) << out.text;
  const std::string dumped = Read(fresh);
  EXPECT_EQ(dumped.rfind("Entry(0): ", 0), 0u) << dumped.substr(0, 200);
  struct stat st{};
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An existing file and a link (to a file, or dangling) are refused and
  // left as they were.
  const std::string existing = Path("existing.txt");
  { std::ofstream(existing) << "keep me\n"; }
  const std::string link = Path("link.txt");
  ASSERT_EQ(symlink(existing.c_str(), link.c_str()), 0);
  const std::string dangling = Path("dangling.txt");
  const std::string target = Path("target-not-there.txt");
  ASSERT_EQ(symlink(target.c_str(), dangling.c_str()), 0);
  for (const std::string& name : {existing, link, dangling}) {
    SCOPED_TRACE(name);
    out = Platform("MAP DUMP " + name);
    EXPECT_EQ(out.rc, RC_ERROR) << out.text;
    EXPECT_NE(out.text.find("Error - Could not dump table to " + name), std::string::npos) << out.text;
  }
  EXPECT_EQ(Read(existing), "keep me\n");
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  // A second dump onto the first is refused too.
  out = Platform("MAP DUMP " + fresh);
  EXPECT_EQ(out.rc, RC_ERROR) << out.text;
  EXPECT_EQ(Read(fresh), dumped);
}

TEST_F(PlatformCommands, SetRvxCheckLabel) {
  struct Case {
    const char* text;
    const char* admin;
    int rc;
    int message;
  } const cases[] = {
      {"SET RVXCHECKLABEL YES", "JOE", RC_NOAUTH, 2035},
      {"SET RVXCHECKLABEL", "SERVER_CONSOLE", RC_SYNTAX, 2022},
      {"SET RVXCHECKLABEL YES NOW", "SERVER_CONSOLE", RC_SYNTAX, 2023},
      {"SET RVXCHECKLABEL MAYBE", "SERVER_CONSOLE", RC_SYNTAX, 2020},
      // No start-up made the disaster-recovery component record here:
      // its setting is not available.
      {"SET RVXCHECKLABEL n", "SERVER_CONSOLE", RC_ERROR, 2032},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    admCmdDesc d{};
    d.outputStream = outtest::Open(0, 1);
    std::snprintf(d.adminName, sizeof d.adminName, "%s", c.admin);
    std::snprintf(d.commandName, sizeof d.commandName, "SET RVXCHECKLABEL");
    int32_t count = 0;
    ASSERT_EQ(admParseCommand(c.text, static_cast<int32_t>(std::strlen(c.text)), d.tokenBuffer, d.tokens, d.values,
                              &count, sizeof d.tokenBuffer),
              0);
    d.tokenCount = count;
    d.positionalCount = count;
    EXPECT_EQ(CmdSetRvxCheckLabel(&d), c.rc);
    outFlush(d.outputStream, 0, 0);
    std::string text = cmdtest::ReadOutput(d.outputStream);
    outCloseStream(d.outputStream);
    EXPECT_EQ(opttest::MessageNumbers(text), std::vector<int>({c.message})) << text;
  }
}

}  // namespace
