// RECREATE BITVECTORS as a background process: a disk volume whose free map
// is gone gets it back from its segment and overflow rows, a volume that
// has one keeps it, and the command's refusals.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "contract/adm.h"
#include "database/bv.h"
#include "kernel/out.h"
#include "kernel/proc.h"
#include "kernel/tm.h"
#include "storage/ds.h"
#include "storage/ds_int.h"
#include "storage/ss.h"
#include "storage/ss_int.h"
#include "table/tb.h"
#include "tests/command/adm_db_fixture.h"
#include "tests/command/command_output.h"
#include "tests/kernel/out_test_support.h"

namespace {

constexpr int32_t kCapacity = 40;

class DsRecreate : public admtest::AdmDbFixture {
 protected:
  void SetUp() override {
    AdmDbFixture::SetUp();
    if (HasFatalFailure()) return;
    StartCommands("OPERATOR", 7);
    ds::Term();
    ss::Term();
    ASSERT_EQ(ssInit(0), 0);
    ASSERT_EQ(DsInit(), 0);
  }
  void TearDown() override {
    ds::Term();
    ss::Term();
    AdmDbFixture::TearDown();
  }

  static std::string BvName(int32_t volId) {
    char name[16];
    std::snprintf(name, sizeof name, "DSKV%.10ld", static_cast<long>(volId));
    return name;
  }

  static void AddVolume(int32_t volId, bool withVector) {
    std::string name = "/disk/v" + std::to_string(volId);
    Insert(ds::kVolumeStatus, {tbInt32Column(volId), tbStringColumn(name.c_str()), tbInt32Column(3),
                               tbInt16Column(DS_ACCESS_READWRITE), tbInt32Column(kCapacity),
                               tbInt32Column(kCapacity), tbInt32Column(4096)});
    if (withVector)
      InTransaction([&](tmTxnDesc* t) { ASSERT_EQ(bvCreate(t, BvName(volId).c_str(), kCapacity - 1), 0); });
  }

  static int Run(const char* admin, int tokens, std::string* text) {
    admCmdDesc command{};
    OutputStream* stream = outtest::Open(0, 1);
    command.outputStream = stream;
    std::snprintf(command.adminName, sizeof command.adminName, "%s", admin);
    std::snprintf(command.commandName, sizeof command.commandName, "RECREATE BITVECTORS");
    const char* words[] = {"RECREATE", "BITVECTORS", "EXTRA"};
    for (int i = 0; i < tokens; ++i) command.tokens[i] = const_cast<char*>(words[i]);
    command.tokenCount = tokens;
    int rc = dsRecreateBitVectors(&command);
    outFlush(stream, 0, rc);
    *text = cmdtest::ReadOutput(stream);
    outCloseStream(stream);
    return rc;
  }

  // Waits (bounded) until no RECREATE BITVECTORS process is active.
  static bool WaitForEnd() {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (procTypeIsActive("RECREATE BITVECTORS") != 0) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // The free map's bits 0..capacity-2 as a string of 0 and 1 ("" when the
  // vector does not exist).
  static std::string Map(int32_t volId) {
    std::string bits;
    InTransaction([&](tmTxnDesc* t) {
      DbOpenInstance* bv = nullptr;
      if (bvOpen(t, BvName(volId).c_str(), &bv) != 0) return;
      for (int32_t b = 0; b < kCapacity - 1; ++b) bits += bvTest(bv, b, 1) == 1 ? '1' : '0';
    });
    return bits;
  }
};

TEST_F(DsRecreate, AMissingFreeMapIsRebuiltFromTheSegmentRows) {
  AddVolume(1, false);
  AddVolume(2, true);
  // Volume 1: a segment at 2 of three blocks with overflow ranges 10-11 and
  // 20; a segment in the older format (negative count) at 30 of two.
  Insert(ds::kSegments, {tbInt32Column(1), tbInt32Column(2), tbInt32Column(0), tbInt32Column(3), tbInt32Column(2),
                         tbInt64Column(0, 5 * 4096)});
  Insert(ds::kOverflow, {tbInt32Column(1), tbInt32Column(2), tbInt32Column(0), tbInt32Column(10), tbInt32Column(2)});
  Insert(ds::kOverflow, {tbInt32Column(1), tbInt32Column(2), tbInt32Column(1), tbInt32Column(20), tbInt32Column(1)});
  Insert(ds::kSegments, {tbInt32Column(1), tbInt32Column(30), tbInt32Column(0), tbInt32Column(-2), tbInt32Column(0),
                         tbInt64Column(0, 100)});
  // Volume 2 keeps its (empty) map although a row claims block 5.
  Insert(ds::kSegments, {tbInt32Column(2), tbInt32Column(5), tbInt32Column(0), tbInt32Column(1), tbInt32Column(0),
                         tbInt64Column(0, 10)});

  std::string text;
  std::string console = dbtest::ConsoleDuring([&] {
    ASSERT_EQ(Run("SERVER_CONSOLE", 2, &text), 0) << text;
    ASSERT_TRUE(WaitForEnd());
  });
  EXPECT_NE(text.find("started as process"), std::string::npos) << text;
  EXPECT_NE(console.find("completed.  2 bit vectors checked, 1 bit vectors fixed"), std::string::npos) << console;
  std::string expected(kCapacity - 1, '0');
  for (int b : {2, 3, 4, 10, 11, 20, 30, 31}) expected[static_cast<size_t>(b)] = '1';
  EXPECT_EQ(Map(1), expected);
  EXPECT_EQ(Map(2), std::string(kCapacity - 1, '0'));
}

TEST_F(DsRecreate, TheCommandsRefusals) {
  struct Case {
    const char* admin;
    int tokens;
    int rc;
    int message;
  };
  auto check = [](const Case& c) {
    std::string text;
    dbtest::ConsoleDuring([&] { EXPECT_EQ(Run(c.admin, c.tokens, &text), c.rc) << text; });
    EXPECT_NE(text.find(std::to_string(c.message)), std::string::npos) << c.admin << ": " << text;
  };
  for (const Case& c : {Case{"OPERATOR", 2, 9, 2035}, Case{"SERVER_CONSOLE", 3, 3, 2023}}) check(c);
  // Where disk storage is not started (the storage agent).
  ds::Term();
  check(Case{"SERVER_CONSOLE", 2, 4, 2032});
  EXPECT_EQ(procTypeIsActive("RECREATE BITVECTORS"), 0);
}

}  // namespace
