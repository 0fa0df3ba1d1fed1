// The server role's path commands through the command processor, on a
// formatted scratch database with the SAN component started over it: the
// keywords of a path as a table of refusals, authority first. Paths that are
// defined and used are the storage road's system test.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "kernel/pk.h"
#include "san/na.h"
#include "san/na_int.h"
#include "tests/support/command_fixture.h"
#include "tests/support/path_rows_support.h"

namespace {

class NaPathCommands : public zoztest::CommandFixture {
 protected:
  void SetUp() override {
    SetUpCommands(false);
    if (HasFatalFailure()) return;
    AddUnprivilegedAdmin();
    savedRole_ = pkIsServerRole();
    pkSetServerRole(1);
    ASSERT_NO_FATAL_FAILURE(pathtest::Start(&savedSan_));
  }
  void TearDown() override {
    StopCommands();
    if (naVars* v = NaGetVars()) {
      pkSetAnchor(ANCHOR_SAN, nullptr);
      PK_FREE(v);
    }
    pkSetAnchor(ANCHOR_SAN, savedSan_);
    pkSetServerRole(savedRole_);
    AdmDbFixture::TearDown();
  }
  void* savedSan_ = nullptr;
  int savedRole_ = 0;
};

TEST_F(NaPathCommands, RefusalsComeBeforeAnyChange) {
  const std::string base = "define path agent1 drv1 srctype=server desttype=drive ";
  const std::string longLibrary(65, 'L');
  RunCases({
      {base + "library=lib1", RC_NOAUTH, "BQX2035E", "JOE"},
      {"define path agent1 srctype=server desttype=drive library=lib1", RC_SYNTAX, "BQX2022E"},
      {"define path agent1 drv1 extra srctype=server desttype=drive library=lib1", RC_SYNTAX, "BQX2024E"},
      {"define path agent1 drv1 srctype=server desttype=drive", RC_SYNTAX, "BQX2022E"},
      {"define path agent1 drv1 desttype=drive library=lib1", RC_SYNTAX, "BQX2022E"},
      {base + "library=lib1 online=no", RC_SYNTAX, "BQX2020E"},
      {base + "library=lib1 library=lib2", RC_SYNTAX, "BQX2020E"},
      {base + "library=lib1 colour=red", RC_SYNTAX, "BQX2020E"},
      {"define path agent1 drv1 srctype=datamover desttype=drive library=lib1", RC_SYNTAX, "BQX2020E"},
      {base + "library=" + longLibrary, RC_SYNTAX, "BQX1736E"},
      {base + "library=lib1 device=", RC_SYNTAX, "BQX2004E"},
      {base + "library=lib1 directory=" + std::string(129, 'd'), RC_SYNTAX, "BQX1736E"},
      {"delete path agent1 " + longLibrary + " srctype=server desttype=library", RC_SYNTAX, "BQX1736E"},
  });
}

}  // namespace

namespace {

// The server role's own rows: its library, drive, volume, media and path
// commands reach their handlers, which check authority first.
TEST_F(NaPathCommands, TheServerRolesOwnRowsReachTheirHandlers) {
  const char* lines[] = {"define library lib1", "update drive lib1 drv1 online=no", "delete path a b srctype=server",
                         "clean drive lib1 drv1", "audit library lib1"};
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    schedtest::Outcome out = Run(line, "JOE");
    EXPECT_EQ(out.rc, RC_NOAUTH) << out.text;
    EXPECT_NE(out.text.find("BQX2035E"), std::string::npos) << out.text;
  }
}

}  // namespace
