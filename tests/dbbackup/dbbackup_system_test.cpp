// Database backup in the real program: the server role, on its console,
// backs its database up to a FILE device class in a scratch directory
// (full, incremental and snapshot), writes the backup streams to FILE
// volumes, records each volume in its volume history file, refuses the
// commands it cannot run, and carries the backup series over a restart.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dbbackup/ic_copy.h"
#include "tests/support/process.h"
#include "tests/support/server_role.h"
#include "tests/dbbackup/dbb_history_fixture.h"
#include "tests/dbbackup/dbb_stream_bytes.h"

namespace {

constexpr int kBoundMs = 60000;

bool Type(zoztest::ServerRole& server, const std::string& command, const std::string& expected) {
  return zoztest::TypeAndWait(server, command, expected, kBoundMs);
}

std::string Since(zoztest::ServerRole& server, size_t from) {
  return zoztest::OutputSince(server, from);
}

// Runs a backup and returns the page count of its completion message (-1
// when it did not complete).
int Backup(zoztest::ServerRole& server, const std::string& type, bool incremental) {
  size_t from = server.process()->out().size();
  const std::string done = incremental ? "BQX4551I" : "BQX4550I";
  if (!server.process()->writeInput("backup db devclass=dbbclass type=" + type + "\n") ||
      !server.process()->waitForOutput(done, kBoundMs, from))
    return -1;
  // The process's end message follows; then the database is free again.
  if (!server.process()->waitForOutput("BQX0986I", kBoundMs, from)) return -1;
  std::string text = Since(server, from);
  size_t at = text.find("completed: ", text.find(done));
  if (at == std::string::npos) return -1;
  return std::atoi(text.c_str() + at + 11);
}

// The volume history file's entries of database backups: type, series,
// operation, volume sequence, class and volume.
struct Entry {
  std::string type;
  int series = 0;
  int operation = 0;
  int sequence = 0;
  std::string devClass;
  std::string volume;
};

std::vector<Entry> BackupEntries(const std::string& path) {
  std::vector<Entry> entries;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '*') continue;
    std::istringstream words(line);
    std::string date, time;
    Entry e;
    if (!(words >> date >> time >> e.type >> e.series >> e.operation >> e.sequence >> e.devClass >> e.volume)) continue;
    if (e.type == "BACKUPFULL" || e.type == "BACKUPINCR" || e.type == "DBSNAPSHOT") entries.push_back(e);
  }
  return entries;
}

// Polls (bounded) until the history file holds `count` backup entries.
std::vector<Entry> WaitForEntries(const std::string& path, size_t count) {
  std::vector<Entry> entries;
  for (int i = 0; i < 600; ++i) {
    entries = BackupEntries(path);
    if (entries.size() >= count) break;
    usleep(50000);
  }
  return entries;
}

std::string Listing(const std::string& dir) {
  std::string text;
  for (const auto& e : std::filesystem::directory_iterator(dir)) text += e.path().string() + "\n";
  return text;
}

using dbbtest::Le32;
using dbbtest::VolumeFile;

// Walks the backup stream of one FILE volume (its volume header, then the
// records) and checks it: the volume header's and the Header entry's ids and
// type, the check values of the header and of every record,
// type, records in sequence and in the order of the format, ascending page
// numbers, as many pages as the backup reported, the header page among them
// with the backup's series, a consistency position in the last DbDataEnd.
void CheckStream(const std::string& b, uint32_t type, uint32_t series, uint32_t incremental, int pages) {
  size_t at = b.find("DICI");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(Le32(b, at + 4), 4u);
  EXPECT_EQ(Le32(b, at + 12), series);
  EXPECT_EQ(Le32(b, at + 16), incremental);
  EXPECT_EQ(Le32(b, at + 20), 1u);
  EXPECT_EQ(Le32(b, at + 24), type);
  ASSERT_LE(at + 32, b.size());
  EXPECT_EQ(Le32(b, at + 28), ic::StreamCheck(b.data() + at, 28));
  at += 32;
  std::vector<int> order;
  uint32_t seq = 0;
  int copied = 0;
  int64_t lastPage = -1;
  bool headerPage = false;
  bool consistent = false;
  while (at + 276 <= b.size() && b.compare(at, 4, "CIBD") == 0) {
    const int recType = static_cast<unsigned char>(b[at + 7]);
    const uint32_t length = Le32(b, at + 8);
    const uint32_t count = Le32(b, at + 16);
    EXPECT_EQ(Le32(b, at + 12), ++seq);
    EXPECT_EQ(static_cast<unsigned char>(b[at + 4]), 2u);
    ASSERT_LE(at + 276 + length + 4, b.size());
    // The record's check value follows its data.
    EXPECT_EQ(Le32(b, at + 276 + length), ic::StreamCheck(b.data() + at, static_cast<int>(276 + length)));
    const size_t data = at + 276;
    if (order.empty() || order.back() != recType) order.push_back(recType);
    if (recType == 1) {
      EXPECT_EQ(Le32(b, data + 8 + 8), series);
      EXPECT_EQ(Le32(b, data + 8 + 12), incremental);
      EXPECT_EQ(Le32(b, data + 8 + 16), type);
      EXPECT_EQ(static_cast<int>(Le32(b, data + 8 + 52)), pages);
    } else if (recType == 2) {
      EXPECT_EQ(length, count * 4096u);
      for (uint32_t i = 0; i < count; ++i) {
        const uint32_t page = Le32(b, at + 20 + 4 * i);
        EXPECT_GT(static_cast<int64_t>(page), lastPage);
        lastPage = page;
        if (page == 1) {
          const size_t image = data + 4096u * i;
          EXPECT_EQ(b.compare(image + 10, 24, "$Image_Copy_Header_Page$"), 0);
          EXPECT_EQ(Le32(b, image + (type == 3 ? 80 : 68)), series);
          headerPage = true;
        }
      }
      copied += static_cast<int>(count);
    } else if (recType == 3) {
      consistent = Le32(b, data + 8 + 8) != 0 || Le32(b, data + 8 + 12) != 0;
    }
    at = data + length + 4;
  }
  EXPECT_EQ(copied, pages);
  EXPECT_TRUE(consistent);
  // A full backup and a snapshot copy the header page; so does an
  // incremental one, whose backup id changed it.
  EXPECT_TRUE(headerPage);
  // Header, DbData, DbDataEnd, [LogRedo], LogRedoEnd, [LogUndo], Trailer.
  std::vector<int> expected = {1, 2, 3};
  for (int t : order)
    if (t == 4) expected.push_back(4);
  expected.push_back(5);
  for (int t : order)
    if (t == 6) expected.push_back(6);
  expected.push_back(7);
  EXPECT_EQ(order, expected);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class DbBackupSystem : public dbbtest::HistoryDirFixture {
 protected:
  // The server role started in the test's directory, with the FILE device
  // class DBBCLASS of the backup volumes defined.
  void StartWithBackupClass(zoztest::ServerRole& server) {
    ASSERT_TRUE(server.Start(config)) << server.output();
    ASSERT_TRUE(Type(server, "define devclass dbbclass devtype=file directory=" + volumes, "BQX2203I"))
        << server.output();
  }
  // The server role started again in the same directory and an
  // incremental backup run: the history's six entries in *entries.
  void RestartWithIncremental(zoztest::ServerRole& again, std::vector<Entry>* entries) {
    ASSERT_TRUE(again.Start(config)) << again.output();
    ASSERT_GT(Backup(again, "incremental", true), 0) << again.output();
    *entries = WaitForEntries(history, 6);
    ASSERT_EQ(entries->size(), 6u) << ReadFile(history);
  }
};

TEST_F(DbBackupSystem, FullIncrementalAndSnapshotBackupsGoToFileVolumesAndTheHistory) {
  {
    zoztest::ServerRole server(dir.path());
    ASSERT_NO_FATAL_FAILURE(StartWithBackupClass(server));

    // The command's checks.
    EXPECT_TRUE(Type(server, "backup db", "BQX2355E")) << server.output();
    EXPECT_TRUE(Type(server, "backup db devclass=disk", "BQX2360E")) << server.output();
    EXPECT_TRUE(Type(server, "backup db devclass=nosuch", "BQX2351E")) << server.output();
    EXPECT_TRUE(Type(server, "backup db devclass=dbbclass scratch=no", "BQX2474E")) << server.output();
    EXPECT_TRUE(Type(server, "backup db devclass=dbbclass bufsize=4095", "BQX2020E")) << server.output();
    EXPECT_TRUE(Type(server, "backup db devclass=dbbclass bufsize=262145", "BQX2020E")) << server.output();
    EXPECT_TRUE(Type(server, "backup db devclass=dbbclass type=full wait=yes", "BQX2043E")) << server.output();
    // A new database has never had a full backup.
    EXPECT_TRUE(Type(server, "backup db devclass=dbbclass type=incremental", "BQX2361E")) << server.output();

    const int full = Backup(server, "full", false);
    ASSERT_GT(full, 0) << server.output();
    // A change, then an incremental backup: fewer pages than the full one.
    ASSERT_TRUE(Type(server, "define domain bkdom1", "BQX1500I")) << server.output();
    const int incr = Backup(server, "incremental", true);
    ASSERT_GT(incr, 0) << server.output();
    EXPECT_LT(incr, full);

    // A snapshot copies every allocated page and leaves the changed-page
    // bits: the incremental after it still carries the change made before
    // it, which the incremental after that one no longer does.
    // Enough new rows to fill pages of their own.
    for (int i = 2; i < 62; ++i)
      ASSERT_TRUE(Type(server, "define domain bkdom" + std::to_string(i) + " description=" + std::string(200, 'x'),
                       "BQX1500I"))
          << server.output();
    const int snapshot = Backup(server, "dbsnapshot", false);
    ASSERT_GT(snapshot, incr) << server.output();
    const int afterSnapshot = Backup(server, "incremental", true);
    const int quiet = Backup(server, "incremental", true);
    ASSERT_GT(quiet, 0) << server.output();
    EXPECT_GT(afterSnapshot, quiet) << server.output();

    // The file lists the entries in the table's key order (date, then
    // type), so within one second not in the order they were made.
    std::vector<Entry> entries = WaitForEntries(history, 5);
    ASSERT_EQ(entries.size(), 5u) << ReadFile(history);
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      return a.type != b.type ? a.type < b.type : a.operation < b.operation;
    });
    const struct {
      const char* type;
      int series;
      int operation;
    } expected[] = {{"BACKUPFULL", 1, 0}, {"BACKUPINCR", 1, 1}, {"BACKUPINCR", 1, 2}, {"BACKUPINCR", 1, 3},
                    {"DBSNAPSHOT", 1, 0}};
    for (size_t i = 0; i < entries.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(entries[i].type, expected[i].type);
      EXPECT_EQ(entries[i].series, expected[i].series);
      EXPECT_EQ(entries[i].operation, expected[i].operation);
      EXPECT_EQ(entries[i].sequence, 1);
      EXPECT_EQ(entries[i].devClass, "DBBCLASS");
      // Each volume is a file of the class's directory that begins its
      // backup stream with the volume header's magic.
      const std::string file = VolumeFile(entries[i].volume);
      ASSERT_TRUE(std::filesystem::exists(file)) << entries[i].volume << "\n" << Listing(volumes);
      EXPECT_EQ(entries[i].volume.rfind(volumes, 0), 0u) << entries[i].volume;
      const std::string bytes = ReadFile(file);
      EXPECT_NE(bytes.find("DICI"), std::string::npos);
      EXPECT_NE(bytes.find("CIBD"), std::string::npos);
    }
    // Each stream read back: full, the three incrementals, the snapshot.
    const int pagesOf[] = {full, incr, afterSnapshot, quiet, snapshot};
    for (size_t i = 0; i < entries.size(); ++i) {
      SCOPED_TRACE(entries[i].volume);
      const uint32_t type = entries[i].type == "BACKUPFULL" ? 1 : entries[i].type == "BACKUPINCR" ? 2 : 3;
      CheckStream(ReadFile(VolumeFile(entries[i].volume)), type, 1, static_cast<uint32_t>(entries[i].operation),
                  pagesOf[i]);
    }
    // DISPLAY DBBACKUPVOLUMES reads each named volume's header back.
    size_t from = server.process()->out().size();
    ASSERT_TRUE(Type(server,
                     "display dbbackupvolumes devclass=dbbclass volumenames=" + entries[0].volume + "," +
                         entries[4].volume,
                     "DBSNAPSHOT"))
        << server.output();
    const std::string shown = Since(server, from);
    EXPECT_NE(shown.find("BACKUPFULL"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Backup Series"), std::string::npos) << shown;
    EXPECT_TRUE(Type(server, "display dbbackupvolumes", "BQX2355E")) << server.output();
    EXPECT_TRUE(Type(server, "display dbbackupvolumes devclass=disk", "BQX2360E")) << server.output();
    EXPECT_EQ(server.Halt(kBoundMs).status, 0) << server.output();
  }
  // The series goes on after a restart: the header page kept its id.
  zoztest::ServerRole again(dir.path());
  std::vector<Entry> entries;
  ASSERT_NO_FATAL_FAILURE(RestartWithIncremental(again, &entries));
  int newest = 0;
  for (const Entry& e : entries)
    if (e.type == "BACKUPINCR" && e.operation > newest) newest = e.operation;
  EXPECT_EQ(newest, 4);
  EXPECT_EQ(again.Halt(kBoundMs).status, 0) << again.output();
}

// In roll-forward mode the switch asks for a full backup first; the full
// and incremental backups then keep their series in the log, and the mode
// and the series survive a restart (the restart record and the header page).
TEST_F(DbBackupSystem, RollForwardModeRequiresAFullBackupAndKeepsTheSeries) {
  {
    zoztest::ServerRole server(dir.path());
    ASSERT_NO_FATAL_FAILURE(StartWithBackupClass(server));
    ASSERT_GT(Backup(server, "full", false), 0) << server.output();
    ASSERT_GT(Backup(server, "incremental", true), 0) << server.output();
    ASSERT_TRUE(Type(server, "set logmode rollforward", "BQX2294I")) << server.output();
    // Setting the mode it has already changes nothing.
    ASSERT_TRUE(Type(server, "set logmode rollforward", "BQX2294I")) << server.output();
    EXPECT_TRUE(Type(server, "backup db devclass=dbbclass type=incremental", "BQX2361E")) << server.output();
    ASSERT_GT(Backup(server, "full", false), 0) << server.output();
    ASSERT_TRUE(Type(server, "define domain rfdom1", "BQX1500I")) << server.output();
    ASSERT_GT(Backup(server, "incremental", true), 0) << server.output();
    ASSERT_GT(Backup(server, "incremental", true), 0) << server.output();
    EXPECT_EQ(server.Halt(kBoundMs).status, 0) << server.output();
  }
  zoztest::ServerRole again(dir.path());
  std::vector<Entry> entries;
  ASSERT_NO_FATAL_FAILURE(RestartWithIncremental(again, &entries));
  int series2 = 0;
  for (const Entry& e : entries)
    if (e.series == 2) ++series2;
  // The second series: its full backup and three incrementals.
  EXPECT_EQ(series2, 4) << ReadFile(history);
  // Back to NORMAL: the roll-forward positions go; backups go on.
  ASSERT_TRUE(Type(again, "set logmode normal", "BQX2294I")) << again.output();
  ASSERT_GT(Backup(again, "incremental", true), 0) << again.output();
  EXPECT_EQ(again.Halt(kBoundMs).status, 0) << again.output();
}

// The program killed while a full backup runs: when the process has
// started, while its volume is open, and once the volume is closed before
// the commit. After each restart every history entry names a complete
// backup of a consistent series, and the next incremental backup carries
// the changes made since the last complete backup.
TEST_F(DbBackupSystem, AKilledBackupLeavesNoEntryAndTheNextIncrementalCarriesTheChanges) {
  {
    zoztest::ServerRole server(dir.path());
    ASSERT_NO_FATAL_FAILURE(StartWithBackupClass(server));
    ASSERT_GT(Backup(server, "full", false), 0) << server.output();
    EXPECT_EQ(server.Halt(kBoundMs).status, 0) << server.output();
  }
  const char* const killAt[] = {"BQX2280I", "BQX1360I", "BQX1361I"};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(killAt[round]);
    {
      zoztest::ServerRole server(dir.path());
      ASSERT_TRUE(server.Start(config)) << server.output();
      for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(Type(server,
                         "define domain k" + std::to_string(round) + "d" + std::to_string(i) +
                             " description=" + std::string(200, 'k'),
                         "BQX1500I"))
            << server.output();
      ASSERT_TRUE(Type(server, "backup db devclass=dbbclass type=full bufsize=4096 bufmode=single", killAt[round]))
          << server.output();
      server.Kill(kBoundMs);
    }
    zoztest::ServerRole server(dir.path());
    ASSERT_TRUE(server.Start(config)) << server.output();
    const int incr = Backup(server, "incremental", true);
    ASSERT_GT(incr, 0) << server.output();
    const int quiet = Backup(server, "incremental", true);
    ASSERT_GT(quiet, 0) << server.output();
    std::vector<Entry> entries;
    int fulls = 0;
    // Both incrementals of this round are in the file once it is rewritten.
    for (int i = 0; i < 600; ++i) {
      entries = BackupEntries(history);
      int incrementals = 0;
      fulls = 0;
      for (const Entry& e : entries) {
        if (e.type == "BACKUPFULL") ++fulls;
        if (e.type == "BACKUPINCR") ++incrementals;
      }
      if (incrementals == 2 * (round + 1)) break;
      usleep(50000);
    }
    int newestSeries = 0, newestOperation = 0;
    for (const Entry& e : entries) {
      EXPECT_TRUE(std::filesystem::exists(VolumeFile(e.volume))) << e.volume;
      if (e.series > newestSeries || (e.series == newestSeries && e.operation > newestOperation)) {
        newestSeries = e.series;
        newestOperation = e.operation;
      }
    }
    // The series is the number of full backups that committed; the last
    // incremental of this round is its second since that full backup, or
    // follows the incrementals of earlier rounds in the same series.
    EXPECT_EQ(newestSeries, fulls) << ReadFile(history);
    EXPECT_GE(newestOperation, 2) << ReadFile(history);
    // Whether or not the killed backup committed, the first incremental
    // after the restart carries the domains defined before the kill when
    // no complete backup holds them.
    bool killedCommitted = fulls == round + 2;
    if (!killedCommitted) {
      EXPECT_GT(incr, quiet) << ReadFile(history);
    }
    EXPECT_EQ(server.Halt(kBoundMs).status, 0) << server.output();
  }
}

}  // namespace
