// A full backup with the smallest buffer BACKUP DB accepts (4096 bytes), in
// the real program, while a transaction of the program is still open over
// new pages: the backup copies that transaction's undo records, among them
// the image of a whole page (its log record is longer than the buffer). The
// backup completes, its stream holds the long entries whole, and the
// stand-alone restore of it gives back the database of the backup. The
// server role runs as this test program, whose own thread opens and ends
// the transaction when the test asks.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "kernel/tm.h"
#include "table/tb.h"
#include "tests/dbbackup/dbb_child_files.h"
#include "tests/dbbackup/dbb_stream_bytes.h"
#include "tests/support/process.h"
#include "tests/support/server_role.h"
#include "tests/support/server_role_child.h"
#include "tests/support/terminal_program.h"

namespace {

constexpr int kBoundMs = 60000;
constexpr const char* kTable = "Test.SmallBuffer.Rows";

using dbbtest::ReadFile;
using dbbtest::WriteFileAtomically;

// Opens a transaction that creates a table and inserts rows wide enough for
// its leaves to split (each new page logged with its image): 0, or the code
// of the step that failed.
int OpenWideTransaction(tmTxnDesc** open) {
  tmTxnDesc* tid = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &tid) != 0) return 1;
  int rc = tbCreate(tid, kTable, 2, 1, 0);
  TableHandle* h = nullptr;
  if (rc == 0) rc = tbOpen(tid, kTable, &h);
  const std::string wide(300, 'w');
  for (int i = 0; rc == 0 && i < 200; ++i) {
    char key[32];
    std::snprintf(key, sizeof key, "k%05d", i);
    ColumnVector row[2] = {tbStringColumn(key), tbStringColumn(wide.c_str())};
    rc = tbInsert(h, row);
  }
  if (rc != 0) {
    tmAbort(tid);
    return 100 + rc;
  }
  *open = tid;
  return 0;
}

// The program's side: "txn.req" holds "open" or "abort"; the step's code
// goes to "txn.out".
TEST(DbBackupSmallBufferServer, DISABLED_Serve) {
  if (std::getenv("ZOZTEST_SMALLBUF_SERVER") == nullptr) GTEST_SKIP();
  dbbtest::AnswerRequests("txn.req", "txn.out", [](const std::string& text) {
    static tmTxnDesc* open = nullptr;
    if (text.compare(0, 4, "open") == 0) return std::to_string(OpenWideTransaction(&open)) + "\n";
    if (open != nullptr) tmAbort(open);
    open = nullptr;
    return std::string("0\n");
  });
  zoztest::RunServerRole();
}

bool Type(zoztest::ServerRole& server, const std::string& command, const std::string& expected) {
  return zoztest::TypeAndWait(server, command, expected, kBoundMs);
}

std::string Ask(const zoztest::TempDir& dir, const std::string& request) {
  std::remove(dir.file("txn.out").c_str());
  WriteFileAtomically(dir.file("txn.req"), request + "\n");
  if (!dbbtest::WaitForFile(dir.file("txn.out"), kBoundMs)) return "no answer";
  return ReadFile(dir.file("txn.out"));
}

// The longest undo entry (in type 6 records) of a backup volume, and
// whether the walk of its records reached the trailer.
struct UndoView {
  uint32_t longest = 0;
  bool trailer = false;
};

UndoView View(const std::string& b) {
  UndoView v;
  dbbtest::ForEachRecord(b, [&](const dbbtest::StreamRecord& r) {
    if (r.type == 6)
      for (uint32_t i = 0; i < r.count && i < 128; ++i) v.longest = std::max(v.longest, dbbtest::Le16(b, r.at + 20 + 2 * i));
    if (r.type == 7) v.trailer = true;
  });
  return v;
}

TEST(DbBackupSmallBuffer, TheSmallestBufferTakesAWholePageImageOfAnOpenTransaction) {
  zoztest::TempDir dir;
  const std::string volumes = dir.file("dbbvols");
  std::filesystem::create_directories(volumes);
  zoztest::ServerRoleConfig config;
  zoztest::ServerRoleConfig plain = config;
  zoztest::RunThisProgram(&config, "DbBackupSmallBufferServer.DISABLED_Serve", "ZOZTEST_SMALLBUF_SERVER");
  std::string devconfig;
  {
    zoztest::ServerRole server(dir.path());
    ASSERT_TRUE(server.Start(config)) << server.output();
    ASSERT_TRUE(Type(server, "define devclass dbbclass devtype=file directory=" + volumes, "BQX2203I"))
        << server.output();
    ASSERT_TRUE(Type(server, "define domain sbdom1", "BQX1500I")) << server.output();
    ASSERT_EQ(Ask(dir, "open"), "0\n");
    const size_t from = server.process()->out().size();
    ASSERT_TRUE(server.process()->writeInput("backup db devclass=dbbclass type=full bufsize=4096\n"));
    ASSERT_TRUE(server.process()->waitForOutput("BQX0986I", kBoundMs, from)) << server.output();
    const std::string text = server.process()->out().substr(from);
    EXPECT_NE(text.find("BQX4550I"), std::string::npos) << text;
    EXPECT_EQ(text.find("BQX4581E"), std::string::npos) << text;
    EXPECT_EQ(Ask(dir, "abort"), "0\n");
    ASSERT_EQ(server.Halt(kBoundMs).status, 0) << server.output();
    devconfig = ReadFile(dir.file("devcnfg.out"));
  }
  if (HasFailure()) return;

  // One volume, read through to its trailer: the open transaction's page
  // images are among its undo entries, each whole in one record.
  std::string volume;
  for (const auto& e : std::filesystem::directory_iterator(volumes)) volume = e.path().string();
  ASSERT_FALSE(volume.empty());
  const UndoView v = View(ReadFile(volume));
  EXPECT_TRUE(v.trailer);
  EXPECT_GT(v.longest, 4096u);

  std::ofstream(dir.file("devcnfg.out")) << devconfig;
  zoztest::ProcResult restored = zoztest::RunServerRoleUtility(
      dir.path(), {"restore", "db", "devclass=dbbclass", "volumenames=" + volume, "commit=yes"}, 120000);
  ASSERT_EQ(restored.status, 0) << restored.out << restored.err;
  zoztest::ServerRole server(dir.path());
  plain.devconfig = devconfig;
  ASSERT_TRUE(server.Start(plain)) << server.output();
  EXPECT_TRUE(Type(server, "query domain sbdom1", "SBDOM1")) << server.output();
  EXPECT_EQ(server.Halt(kBoundMs).status, 0) << server.output();
}

}  // namespace
