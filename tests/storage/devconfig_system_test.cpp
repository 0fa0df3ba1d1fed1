// System tests of the program as the storage agent reading its device
// configuration file at start-up: with its file it takes its identity and
// goes on to its database-server step (no database server is reachable
// here, so the start-up ends there); without a usable file it stops with the
// message and the code of the reader.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/own_identity.h"
#include "tests/support/process.h"

namespace {

struct StartCase {
  const char* name;
  const char* options;   // added to the option file
  std::string devconfig; // written as devcnfg.out unless empty
  int status;            // exit status: the start-up's code modulo 256
  const char* issued;
  const char* notIssued;
};

class AgentStartUp : public ::testing::TestWithParam<StartCase> {};

TEST_P(AgentStartUp, ReadsItsFileOrStops) {
  const StartCase& c = GetParam();
  zoztest::TempDir dir;
  for (const char* repository : {"kvoameng.txt", "kvoen_us.txt"}) {
    std::string source = std::string(ZOZ_BINARY_DIR) + "/" + repository;
    std::string command = "cp '" + source + "' '" + dir.file(repository) + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  dir.write("kvosta.opt", std::string("COMMMETHOD NONE\nSERVERNAME DBSRV\n") + c.options);
  if (!c.devconfig.empty()) dir.write("devcnfg.out", c.devconfig);
  zoztest::ProcOptions options;
  options.dir = dir.path();
  options.setEnv["ZOZUZAR_DIR"] = dir.path();
  options.unsetEnv = {"ZOZUZAR_CONFIG", "ZOZ_PROGRAM"};
  options.timeoutMs = 60000;
  zoztest::ProcResult r = zoztest::RunProgram({}, options);
  ASSERT_FALSE(r.timedOut);
  std::string out = zoztest::Flat(r.out + r.err);
  EXPECT_EQ(r.signal, 0) << out;
  EXPECT_EQ(r.status, c.status) << out;
  EXPECT_NE(out.find(c.issued), std::string::npos) << out;
  EXPECT_EQ(out.find(c.notIssued), std::string::npos) << out;
  EXPECT_EQ(out.find("BQX0993I"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AgentStartUp,
    ::testing::Values(
        // The file read, the start-up reaches the database server and ends
        // there (-1: status 255).
        StartCase{"WithItsFileItReachesItsDatabaseServerStep", "DEVCONFIG devcnfg.out\n",
                  zoztest::AgentDevconfigText("AGENT1") +
                      "DEFINE LIBRARY LIB1 LIBTYPE=FILE\nDEFINE DRIVE LIB1 DR1 ONLINE=YES\n"
                      "DEFINE PATH AGENT1 DR1 SRCTYPE=SERVER DESTTYPE=DRIVE LIBRARY=LIB1 DEVICE=FILE\n",
                  255, "BQX3602E", "BQX1437E"},
        // Its SHARED library is defined from the file: without a library
        // manager the file cannot be used.
        StartCase{"WithASharedLibraryWithoutAManagerItStops", "DEVCONFIG devcnfg.out\n",
                  zoztest::AgentDevconfigText("AGENT1") + "DEFINE LIBRARY LIB1 LIBTYPE=SHARED\n", 272 % 256,
                  "BQX9783E", "BQX3602E"},
        StartCase{"WithoutTheOptionItStops", "", "", 269 % 256, "BQX1437E", "BQX3602E"},
        StartCase{"WithAMissingFileItStops", "DEVCONFIG devcnfg.out\n", "", 270 % 256, "BQX1437E", "BQX3602E"},
        StartCase{"WithAFileInErrorItStops", "DEVCONFIG devcnfg.out\n",
                  zoztest::AgentDevconfigText("AGENT1") + "DEFINE STGPOOL P1 DISK\n", 273 % 256, "BQX2000E",
                  "BQX3602E"}),
    [](const ::testing::TestParamInfo<StartCase>& info) { return info.param.name; });

}  // namespace
