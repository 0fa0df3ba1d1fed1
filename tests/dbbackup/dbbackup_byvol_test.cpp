// A full backup by database volume in the real program: the server role runs
// as this test program, whose own thread starts the backup with one stream
// per database volume when the test asks (nothing on the console asks for
// that form; the trigger's stored settings do). The database has two
// volumes: the backup writes two streams over the volumes' page ranges,
// only the last with log records and a consistency position, the volume
// history records the streams' volumes, and the stand-alone restore of all
// of them gives back the database of the backup. The backup's statistics
// trace counts what it copied.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dbbackup/ic.h"
#include "tests/dbbackup/dbb_child_files.h"
#include "tests/dbbackup/dbb_stream_bytes.h"
#include "tests/support/process.h"
#include "tests/support/server_role.h"
#include "tests/support/terminal_program.h"
#include "tests/support/server_role_child.h"

int kvoservMain(int argc, char** argv);
[[noreturn]] void kvoservExit(int code);

namespace {

constexpr int kBoundMs = 60000;

using dbbtest::Le32;
using dbbtest::ReadFile;
using dbbtest::VolumeFile;
using dbbtest::WriteFileAtomically;

// The program's side: "byvol.req" names the device class; the start's
// result goes to "byvol.done".
TEST(DbBackupByVolumeServer, DISABLED_Serve) {
  if (std::getenv("ZOZTEST_BYVOL_SERVER") == nullptr) GTEST_SKIP();
  dbbtest::AnswerRequests("byvol.req", "byvol.done", [](const std::string& text) {
    std::string devClass;
    std::istringstream(text) >> devClass;
    int32_t process = 0;
    IcBackupRequest request;
    request.full = 1;
    request.scratch = 1;
    request.byVol = 1;
    request.doubleBuffer = 1;
    request.bufferSize = 262144;
    request.deviceClass = devClass.c_str();
    request.issuerName = "BYVOLTEST";
    int rc = icStartBackup(request, &process, nullptr);
    return std::to_string(rc) + " " + std::to_string(process) + "\n";
  });
  zoztest::RunServerRole();
}

bool Type(zoztest::ServerRole& server, const std::string& command, const std::string& expected) {
  return zoztest::TypeAndWait(server, command, expected, kBoundMs);
}

// What one stream's volume holds: its stream number, its Header's page
// range, the lowest and highest page copied, whether it holds log records
// and whether its DbDataEnd carries a consistency position.
struct StreamView {
  uint32_t stream = 0, first = 0, last = 0, lowest = 0xFFFFFFFFu, highest = 0;
  bool log = false, consistent = false, trailer = false;
};

StreamView View(const std::string& b) {
  StreamView v;
  const size_t header = b.find("DICI");
  if (header == std::string::npos) return v;
  v.stream = Le32(b, header + 20);
  dbbtest::ForEachRecord(b, [&](const dbbtest::StreamRecord& r) {
    const size_t data = r.at + 276;
    if (r.type == 1) {
      v.first = Le32(b, data + 8 + 56);
      v.last = Le32(b, data + 8 + 60);
    } else if (r.type == 2) {
      for (uint32_t i = 0; i < r.count; ++i) {
        v.lowest = std::min(v.lowest, Le32(b, r.at + 20 + 4 * i));
        v.highest = std::max(v.highest, Le32(b, r.at + 20 + 4 * i));
      }
    } else if (r.type == 3) {
      v.consistent = Le32(b, data + 8 + 8) != 0 || Le32(b, data + 8 + 12) != 0;
    } else if (r.type == 4 || r.type == 6) {
      v.log = true;
    } else if (r.type == 7) {
      v.trailer = true;
    }
  });
  return v;
}

TEST(DbBackupByVolume, OneStreamPerDatabaseVolumeAndTheRestoreOfThemAll) {
  zoztest::TempDir dir;
  const std::string volumes = dir.file("dbbvols");
  std::filesystem::create_directories(volumes);
  zoztest::ServerRoleConfig config;
  config.extraOptions = "VOLUMEHISTORY volhist.out\n";
  zoztest::ServerRoleConfig plain = config;
  // The backup's statistics are a trace of its own.
  config.extraOptions += "TRACE ENABLE ICBACK\nTRACE BEGIN " + dir.file("backup.trc") + "\n";
  zoztest::RunThisProgram(&config, "DbBackupByVolumeServer.DISABLED_Serve", "ZOZTEST_BYVOL_SERVER");
  std::vector<std::string> written;
  int pages = 0;
  {
    zoztest::ServerRole server(dir.path());
    ASSERT_TRUE(server.Start(config)) << server.output();
    for (const char* name : {"db2.dsm"}) {
      const size_t at = server.process()->out().size();
      ASSERT_TRUE(Type(server, "define dbvolume " + dir.file(name) + " formatsize=8", "BQX2491I")) << server.output();
      ASSERT_TRUE(server.process()->waitForOutput("BQX2240I", kBoundMs, at)) << server.output();
      ASSERT_TRUE(Type(server, "extend db 4", "BQX224")) << server.output();
    }
    ASSERT_TRUE(Type(server, "define devclass dbbclass devtype=file directory=" + volumes, "BQX2203I"))
        << server.output();
    ASSERT_TRUE(Type(server, "define domain bvdom1", "BQX1500I")) << server.output();

    size_t from = server.process()->out().size();
    WriteFileAtomically(dir.file("byvol.req"), "DBBCLASS\n");
    ASSERT_TRUE(dbbtest::WaitForFile(dir.file("byvol.done"), kBoundMs)) << server.output();
    ASSERT_EQ(ReadFile(dir.file("byvol.done")).substr(0, 2), "0 ") << ReadFile(dir.file("byvol.done"));
    ASSERT_TRUE(server.process()->waitForOutput("BQX4550I", kBoundMs, from)) << server.output();
    ASSERT_TRUE(server.process()->waitForOutput("BQX0986I", kBoundMs, from)) << server.output();
    const std::string text = server.process()->out().substr(from);
    const size_t done = text.find("completed: ", text.find("BQX4550I"));
    ASSERT_NE(done, std::string::npos) << text;
    pages = std::atoi(text.c_str() + done + 11);
    ASSERT_TRUE(Type(server, "define domain bvdom2", "BQX1500I")) << server.output();
    ASSERT_EQ(server.Halt(kBoundMs).status, 0) << server.output();
  }
  const std::string devconfig = ReadFile(dir.file("devcnfg.out"));

  // The statistics count the pages copied over both streams, by kind, and
  // the records written.
  const std::string trace = ReadFile(dir.file("backup.trc"));
  for (const char* part : {"Database statistics:", "Space Map Pages:", "Log statistics:", "Stream statistics:",
                           "Backup page reads (", "Backup stream writes ("})
    EXPECT_NE(trace.find(part), std::string::npos) << part << "\n" << trace;
  const size_t total = trace.find("Total Pages:");
  ASSERT_NE(total, std::string::npos) << trace;
  EXPECT_EQ(std::atoi(trace.c_str() + total + 12), pages) << trace.substr(total, 80);
  const size_t header = trace.find("Header Records:");
  ASSERT_NE(header, std::string::npos) << trace;
  EXPECT_EQ(std::atoi(trace.c_str() + header + 15), 2) << trace.substr(header, 80);

  // The history: one BACKUPFULL entry per volume, in stream order.
  std::istringstream lines(ReadFile(dir.file("volhist.out")));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string date, time, type, series, op, seq, cls, volume;
    if ((words >> date >> time >> type >> series >> op >> seq >> cls >> volume) && type == "BACKUPFULL")
      written.push_back(volume);
  }
  std::string listing;
  for (const auto& e : std::filesystem::directory_iterator(volumes)) {
    StreamView v = View(ReadFile(e.path().string()));
    listing += std::to_string(std::filesystem::file_size(e.path())) + " " + e.path().string() + " stream " + std::to_string(v.stream) + " " + std::to_string(v.first) + "-" +
               std::to_string(v.last) + " pages " + std::to_string(v.lowest) + "-" + std::to_string(v.highest) +
               (v.trailer ? " trailer" : "") + (v.log ? " log" : "") + (v.consistent ? " consistent" : "") + "\n";
  }
  ASSERT_EQ(written.size(), 2u) << ReadFile(dir.file("volhist.out")) << listing;
  uint32_t next = 0;
  for (size_t i = 0; i < written.size(); ++i) {
    StreamView v = View(ReadFile(VolumeFile(written[i])));
    EXPECT_EQ(v.stream, i + 1) << written[i] << "\n" << listing;
    EXPECT_TRUE(v.trailer) << written[i];
    // The streams cover the volumes' ranges one after the other; the pages
    // of each lie in its range.
    EXPECT_EQ(v.first, next) << written[i];
    EXPECT_LE(v.first, v.lowest) << written[i];
    EXPECT_LE(v.highest, v.last) << written[i];
    next = v.last + 1;
    const bool last = i + 1 == written.size();
    EXPECT_EQ(v.consistent, last) << written[i];
    if (!last) {
      EXPECT_FALSE(v.log) << written[i];
    }
  }

  // The restore of both volumes gives back the database of the backup.
  std::ofstream(dir.file("devcnfg.out")) << devconfig;
  zoztest::ProcResult restored = zoztest::RunServerRoleUtility(
      dir.path(), {"restore", "db", "devclass=dbbclass", "volumenames=" + written[0] + "," + written[1], "commit=yes"},
      120000);
  ASSERT_EQ(restored.status, 0) << restored.out << restored.err;
  zoztest::ServerRole server(dir.path());
  plain.devconfig = devconfig;
  ASSERT_TRUE(server.Start(plain)) << server.output();
  EXPECT_TRUE(Type(server, "query domain bvdom1", "BVDOM1")) << server.output();
  EXPECT_TRUE(Type(server, "query domain bvdom2", "BQX2034E")) << server.output();
  EXPECT_EQ(server.Halt(kBoundMs).status, 0) << server.output();
}

}  // namespace
