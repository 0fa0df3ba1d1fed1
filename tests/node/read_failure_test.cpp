// A node's read of data in a FILE pool that fails is answered 14, and the
// server says why, on its console and in its activity log, with the message
// of the reason: 543 when the volume's read met a drive error, 567 when no
// mount point could be had for the volume. Nothing stored is lost: the
// files stay catalogued, their volumes keep every byte, and once the cause
// is gone the same files read back byte for byte. This test program
// runs again as the program in the server role on loopback; the test is the
// node through the project's client node.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/pvr.h"
#include "device/pvr_int.h"
#include "tests/node/node_role_child.h"
#include "tests/node/node_role_fixture.h"
#include "tests/support/node_client.h"
#include "tests/support/road_child.h"
#include "tests/support/terminal_program.h"

namespace {

using nodetest::Obj;

// ---------------------------------------------------------------------------
// The child: the program in the server role. "fail-reads" ("on" or "off")
// puts in front of the FILE device type's volume read a double that
// answers every read with a drive error (32), as a drive whose read failed
// does, or takes it away; the answer is in "reads-failing".
// ---------------------------------------------------------------------------

const PvrCallVectorIO* gFileRow = nullptr;
PvrCallVectorIO gFailingRow;

int DriveErrorRead(pvrMountDesc*, void*, int, int* bytesRead) {
  *bytesRead = 0;
  return 32;
}

void FailReadsAsked() {
  const std::string word = nodetest::TakeAskedWord("fail-reads");
  if (gFileRow == nullptr) {
    gFileRow = PvrIORow(DEVTYPE_FILE);
    gFailingRow = *gFileRow;
    gFailingRow.Read = DriveErrorRead;
  }
  PvrSetIORowForTest(DEVTYPE_FILE, word == "on" ? &gFailingRow : gFileRow);
  zoztest::TellFile("reads-failing", word + "\n");
}

TEST(ReadFailureChild, DISABLED_Serve) {
  if (std::getenv("ZOZTEST_READ_FAILURE") == nullptr) GTEST_SKIP();
  zoztest::RunServerRoleWithHelpers(std::chrono::minutes(10),
                                    {{"seed-fs", zoztest::SeedFileSpaceAsked, "SeedFileSpace"},
                                     {"fail-reads", FailReadsAsked, "FailReadsAsked"}});
}

// ---------------------------------------------------------------------------
// The fixture
// ---------------------------------------------------------------------------

class ReadFailure : public nodetest::NodeRoleTest {
 protected:
  bool Start() { return StartRole(RoleConfig("ReadFailureChild", "ZOZTEST_READ_FAILURE"), dir_.path()); }
  // The FILE pool FILEPOOL of 1 MiB volumes as the node's destination.
  bool DefineStorage() {
    return DefineFileClass(dir_.file("vols")) &&
           Type("define stgpool filepool fileclass maxscratch=20 reclaim=100", "BQX2200I") && BindNode("filepool");
  }
  // The activity log's text of message `number` once it holds `text`
  // (the log follows the console, seconds behind on a loaded machine).
  std::string Logged(int number, const std::string& text) {
    std::string logged;
    for (int i = 0; i < 1200; ++i) {
      logged = Values("select message from actlog where msgno=" + std::to_string(number));
      if (zoztest::ConsoleHas(logged, text)) break;
      server_->process()->waitForOutput(std::string(1, '\x01'), 100);
    }
    return logged;
  }

  // Runs an UPDATE DEVCLASS to its end. Its message 2205 comes before the
  // command's transaction commits, and the device layer takes the class's
  // new attributes only at the commit: a read started on the message alone
  // can still meet the old mount limit. The prompt after the message comes
  // once the command has committed.
  bool Updated(const std::string& command) { return !Run(command, "BQX2205I").empty(); }

  // The pool's volume files and their sizes.
  std::map<std::string, uintmax_t> VolumeBytes() {
    std::map<std::string, uintmax_t> sizes;
    for (const auto& e : std::filesystem::directory_iterator(dir_.file("vols")))
      sizes[e.path().filename().string()] = e.file_size();
    return sizes;
  }

  zoztest::TempDir dir_;
};

const std::vector<Obj> kFiles = {{"/r1", 30000}, {"/r2", 200000}, {"/r3", 5}};

// Each cause of a failed read, made and then taken away: the read is
// answered 14 and reported with the message of its cause, and afterwards
// the files are catalogued as before, their volumes unchanged, and every
// file reads back as it was stored.
TEST_F(ReadFailure, AFailedReadIsReportedWithItsCauseAndLosesNothing) {
  ASSERT_TRUE(Start()) << server_->output();
  ASSERT_TRUE(DefineStorage()) << server_->output();
  ASSERT_NO_FATAL_FAILURE(Store("/data", kFiles, 1));
  const std::map<std::string, uint64_t> ids = Ids("/data");
  ASSERT_EQ(ids.size(), kFiles.size()) << server_->output();

  const std::map<std::string, uintmax_t> stored = VolumeBytes();
  ASSERT_FALSE(stored.empty());

  const struct Case {
    const char* cause;
    int number;
    const char* said;
    std::function<bool()> make, undo;
  } cases[] = {
      // The device class may mount none of its volumes: the pool can never
      // have a mount point for the read.
      {"no mount point", 567, "the data could not be read: no mount point was available.",
       [&] { return Updated("update devclass fileclass mountlimit=0"); },
       [&] { return Updated("update devclass fileclass mountlimit=8"); }},
      {"a drive error on the volume's read", 543, "the data could not be read: a media or drive error occurred.",
       [&] { return Ask("fail-reads", "on", "reads-failing") == "on"; },
       [&] { return Ask("fail-reads", "off", "reads-failing") == "off"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause);
    ASSERT_TRUE(c.make()) << server_->output();
    const size_t from = server_->process()->out().size();
    auto reader = Node();
    zoztest::EndTxnAnswer end;
    std::vector<zoztest::RetrievedObject> got =
        reader->Retrieve(zoztest::ObjRtrvVerb(11, {{ids.at("/r2"), 0, 0}}, false), &end, 300000);
    ASSERT_EQ(got.size(), 1u) << server_->output();
    EXPECT_EQ(got[0].status, 14) << server_->output();
    EXPECT_TRUE(got[0].data.empty()) << got[0].data.size() << " bytes came";
    reader->SignOff();
    EXPECT_TRUE(reader->WaitClosed());

    char id[32];
    std::snprintf(id, sizeof id, "BQX%04dE Session ", c.number);
    const std::string said = std::string("for node NODE1 (Linux86) - ") + c.said;
    EXPECT_TRUE(ConsoleHas(from, id, 120000)) << Console(from);
    EXPECT_TRUE(ConsoleHas(from, said, 120000)) << Console(from);
    const std::string logged = Logged(c.number, said);
    EXPECT_TRUE(zoztest::ConsoleHas(logged, said)) << logged;

    ASSERT_TRUE(c.undo()) << server_->output();
    EXPECT_EQ(Ids("/data"), ids) << server_->output();
    EXPECT_EQ(VolumeBytes(), stored);
    ExpectReadBack("/data", kFiles);
  }
}

// A read of a volume whose access forbids it fails, and the server names
// the volume with its true access: 1420 for an UNAVAILABLE volume,
// 1424 only for a DESTROYED one. The files are kept, and read back once the
// volume is READWRITE again.
TEST_F(ReadFailure, AVolumeThatMayNotBeReadIsNamedWithItsOwnAccess) {
  ASSERT_TRUE(Start()) << server_->output();
  ASSERT_TRUE(DefineStorage()) << server_->output();
  ASSERT_NO_FATAL_FAILURE(Store("/data", kFiles, 1));
  const std::map<std::string, uint64_t> ids = Ids("/data");
  ASSERT_EQ(ids.size(), kFiles.size()) << server_->output();
  const struct Case {
    const char* access;
    const char* said;
    const char* notSaid;
  } cases[] = {
      {"unavailable", "BQX1420W", "BQX1424W"},
      {"destroyed", "BQX1424W", "BQX1420W"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.access);
    ASSERT_TRUE(Type(std::string("update volume * access=") + c.access + " wherestgpool=filepool", "BQX2207I"))
        << server_->output();
    const size_t from = server_->process()->out().size();
    auto reader = Node();
    zoztest::EndTxnAnswer end;
    std::vector<zoztest::RetrievedObject> got =
        reader->Retrieve(zoztest::ObjRtrvVerb(11, {{ids.at("/r2"), 0, 0}}, false), &end, 300000);
    ASSERT_EQ(got.size(), 1u) << server_->output();
    EXPECT_NE(got[0].status, 0) << server_->output();
    EXPECT_TRUE(got[0].data.empty()) << got[0].data.size() << " bytes came";
    reader->SignOff();
    EXPECT_TRUE(reader->WaitClosed());
    EXPECT_TRUE(ConsoleHas(from, std::string(c.said) + " Volume ", 120000)) << Console(from);
    EXPECT_EQ(Console(from).find(c.notSaid), std::string::npos) << Console(from);
    ASSERT_TRUE(Type("update volume * access=readwrite wherestgpool=filepool", "BQX2207I")) << server_->output();
    ExpectReadBack("/data", kFiles);
  }
}

}  // namespace
