// The database and recovery log commands in a real server-role program on
// loopback: volumes defined by the format process in the background and
// waited for through the administrative client, copies, extension,
// reduction and deletion, the QUERY DB and LOG figures beside the four SQL
// views, and the server restarted on the same directory keeping the
// volumes and the new size.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/bd.h"
#include "tests/support/admin_client.h"
#include "tests/support/process.h"
#include "tests/support/server_role.h"

namespace {

constexpr int kBoundMs = 60000;

bool Type(zoztest::ServerRole& server, const std::string& command, const std::string& expected) {
  return zoztest::TypeAndWait(server, command, expected, kBoundMs);
}

// The administrative client as JOE (system authority), one command a line.
zoztest::ProcResult Admin(const zoztest::TempDir& dir, int port, const std::string& input) {
  return zoztest::RunJoeAdmin(port, dir.path(), input, kBoundMs);
}

// The value of the "heading: value" line of the client's answer.
std::string Field(const std::string& out, const std::string& heading) {
  size_t at = out.find(heading + ": ");
  if (at == std::string::npos) return "?";
  at += heading.size() + 2;
  return out.substr(at, out.find('\n', at) - at);
}

std::string Formatted(const std::string& path, int megabytes, int kind) {
  EXPECT_EQ(psFormatFile(path.c_str(), std::to_string(megabytes).c_str(), PS_UNIT_MB, kind), 0) << path;
  return path;
}

TEST(DbLogSystem, VolumesAreDefinedCopiedResizedAndKeptAcrossARestart) {
  zoztest::TempDir dir;
  zoztest::TempDir client;
  const std::string db2 = dir.file("db2.dsm");
  const std::string log2 = dir.file("log2.dsm");
  const std::string db2copy = Formatted(dir.file("db2copy.dsm"), 8, PS_KIND_DB);
  const std::string log2copy = Formatted(dir.file("log2copy.dsm"), 8, PS_KIND_LOG);
  std::string capacity;
  {
    zoztest::ServerRole server(dir.path());
    ASSERT_TRUE(server.Start()) << server.output();
    ASSERT_TRUE(Type(server, "register admin joe joesecret", "BQX2068I")) << server.output();
    ASSERT_TRUE(Type(server, "grant authority joe classes=system", "BQX2076I")) << server.output();

    // The console cannot wait for the format; in the background the
    // process reports the definition when the file is written.
    ASSERT_TRUE(Type(server, "define dbvolume " + db2 + " formatsize=8 wait=yes", "BQX2043E")) << server.output();
    ASSERT_TRUE(Type(server, "define dbvolume " + db2 + " formatsize=8", "BQX2491I")) << server.output();
    ASSERT_TRUE(server.process()->waitForOutput("BQX2240I", kBoundMs)) << server.output();
    ASSERT_TRUE(Type(server, "define dbvolume " + db2, "BQX2430E")) << server.output();
    ASSERT_TRUE(Type(server, "define dbvolume \"" + db2 + " \"", "BQX2345E")) << server.output();

    // An administrative session waits for the log volume.
    zoztest::ProcResult r = Admin(client, server.port(),
                                  "define logvolume " + log2 + " formatsize=8 wait=yes\n"
                                  "define logcopy " + log2 + " " + log2copy + "\n"
                                  "define dbcopy " + db2 + " " + db2copy + "\n"
                                  "extend db 4\n"
                                  "extend log 4\n"
                                  "extend db 0\n"
                                  "reduce log 4x\n"
                                  "query dbvolume " + db2 + " " + db2copy + "\n"
                                  "query dbvolume nomatch*\n"
                                  "query dbvolume format=macro\n");
    EXPECT_NE(r.out.find("BQX2260I"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("BQX2261I"), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.find("BQX2241I") != std::string::npos || r.out.find("BQX2242I") != std::string::npos) << r.out;
    EXPECT_TRUE(r.out.find("BQX2248I") != std::string::npos || r.out.find("BQX2249I") != std::string::npos) << r.out;
    EXPECT_NE(r.out.find("BQX2269I"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("BQX2020E EXTEND DB: Invalid parameter - 0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("BQX2020E REDUCE LOG: Invalid parameter - 4x"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("BQX2023E QUERY DBVOLUME: Extra parameter - " + db2copy), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("BQX2034E"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Macro format not yet supported."), std::string::npos) << r.out;

    // The query, the detailed query and the views give the same figures.
    r = Admin(client, server.port(),
              "query db format=detailed\n"
              "select capacity_mb, usable_pages, physical_volumes, backup_running from db\n"
              "query log format=detailed\n"
              "select capacity_mb, physical_volumes, consumption_date from log\n"
              "query dbvolume " + db2 + " format=detailed\n"
              "select copy1_name, copy2_name, copy2_status, copy3_name from dbvolumes where copy1_name='" + db2 +
                  "'\n"
              "select copy1_name from logvolumes where copy1_name='" + log2 + "'\n");
    const std::string& out = r.out;
    capacity = Field(out, "Assigned Capacity (MB)");
    EXPECT_EQ(Field(out, "CAPACITY_MB"), capacity) << out;
    EXPECT_EQ(Field(out, "USABLE_PAGES"), Field(out, "Total Usable Pages")) << out;
    EXPECT_EQ(Field(out, "PHYSICAL_VOLUMES"), Field(out, "Physical Volumes")) << out;
    EXPECT_EQ(Field(out, "BACKUP_RUNNING"), "No") << out;
    EXPECT_NE(Field(out, "Consumption Reset Date/Time"), "") << out;
    EXPECT_EQ(Field(out, "Volume Name (Copy 2)"), db2copy) << out;
    EXPECT_EQ(Field(out, "COPY2_NAME"), db2copy) << out;
    EXPECT_NE(Field(out, "COPY2_STATUS"), "?") << out;
    EXPECT_EQ(Field(out, "Volume Name (Copy 3)"), "") << out;
    EXPECT_NE(out.find("COPY1_NAME: " + log2), std::string::npos) << out;

    // The reduction gives back what the extension added; the resets answer.
    r = Admin(client, server.port(),
              "reduce db 4\n"
              "reset bufpool\n"
              "reset dbmaxutilization\n"
              "reset logmaxutilization\n"
              "reset logconsumption\n");
    EXPECT_TRUE(r.out.find("BQX2250I") != std::string::npos || r.out.find("BQX2251I") != std::string::npos) << r.out;
    for (const char* id : {"BQX0381I", "BQX0382I", "BQX0383I", "BQX0384I"})
      EXPECT_NE(r.out.find(id), std::string::npos) << id << r.out;
    r = Admin(client, server.port(), "extend db 4\nquery db\n");
    capacity = Field(r.out, "Assigned Capacity (MB)");
    EXPECT_NE(capacity, "?") << r.out;
    EXPECT_EQ(server.Halt(kBoundMs).status, 0) << server.output();
  }
  zoztest::ServerRole again(dir.path());
  ASSERT_TRUE(again.Start()) << again.output();
  zoztest::ProcResult r = Admin(client, again.port(), "query db\nquery dbvolume\nquery logvolume\n");
  EXPECT_EQ(Field(r.out, "Assigned Capacity (MB)"), capacity) << r.out;
  EXPECT_NE(r.out.find(db2copy), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(log2copy), std::string::npos) << r.out;
  // A trigger below the utilisation extends the database by itself, after
  // the DEFINE's commit, onto a new volume named by the prefix.
  ASSERT_TRUE(Type(again, "define spacetrigger db fullpct=1 spaceexpansion=50 expansionprefix=" + dir.path() + "/",
                   "BQX2274I"))
      << again.output();
  ASSERT_TRUE(again.process()->waitForOutput("BQX4415I", kBoundMs)) << again.output();
  r = Admin(client, again.port(), "query db\nselect fullpct, expansionpct from dbspacetrigger\n");
  EXPECT_GT(std::stoi(Field(r.out, "Assigned Capacity (MB)")), std::stoi(capacity)) << r.out;
  EXPECT_EQ(Field(r.out, "EXPANSIONPCT"), "50") << r.out;
  ASSERT_TRUE(Type(again, "delete spacetrigger db", "BQX2278I")) << again.output();
  // The log copy goes first; its volume then has no other copy to lose.
  r = Admin(client, again.port(), "delete logvolume " + log2copy + "\ndelete logvolume nosuch.dsm\n");
  EXPECT_TRUE(r.out.find("BQX2263I") != std::string::npos || r.out.find("BQX2264I") != std::string::npos) << r.out;
  EXPECT_NE(r.out.find("BQX2442E"), std::string::npos) << r.out;
  EXPECT_EQ(again.Halt(kBoundMs).status, 0) << again.output();
}

}  // namespace

namespace {

// EXTEND LOG waits for the extension only when asked: WAIT=YES answers once
// the log has grown (2268 on the administrator's own output), WAIT=NO
// answers at once with the number of the process that grows it, which then
// ends by itself. A WAIT without its value is a parameter in error.
TEST(DbLogSystem, ExtendLogWaitsOnlyWhenAskedAndNamesItsProcess) {
  zoztest::TempDir dir;
  zoztest::TempDir client;
  zoztest::ServerRole server(dir.path());
  ASSERT_TRUE(server.Start()) << server.output();
  ASSERT_TRUE(Type(server, "register admin joe joesecret", "BQX2068I")) << server.output();
  ASSERT_TRUE(Type(server, "grant authority joe classes=system", "BQX2076I")) << server.output();
  zoztest::ProcResult r =
      Admin(client, server.port(), "define logvolume " + dir.file("log2.dsm") + " formatsize=24 wait=yes\n");
  ASSERT_NE(r.out.find("BQX2260I"), std::string::npos) << r.out << r.err;
  auto capacity = [&] {
    zoztest::ProcResult q = Admin(client, server.port(), "query log\n");
    return Field(q.out, "Assigned Capacity (MB)");
  };
  const std::string before = capacity();
  ASSERT_NE(before, "?");

  r = Admin(client, server.port(), "extend log 4 wait=yes\n");
  EXPECT_NE(r.out.find("BQX2268I"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("BQX2269I"), std::string::npos) << r.out;
  const std::string waited = capacity();
  EXPECT_EQ(std::stoi(waited), std::stoi(before) + 4) << waited;

  size_t from = server.process()->out().size();
  r = Admin(client, server.port(), "extend log 4 wait=no\n");
  EXPECT_EQ(r.out.find("BQX2268I"), std::string::npos) << r.out;
  const std::string said = "BQX2269I The recovery log extension runs as process ";
  size_t at = r.out.find(said);
  ASSERT_NE(at, std::string::npos) << r.out;
  const int process = std::atoi(r.out.c_str() + at + said.size());
  EXPECT_GT(process, 0) << r.out;
  ASSERT_TRUE(server.process()->waitForOutput("BQX2268I", kBoundMs, from)) << server.output();
  ASSERT_TRUE(server.process()->waitForOutput("I Process " + std::to_string(process) + " (Extend Log) with", kBoundMs,
                                              from))
      << server.output();
  EXPECT_EQ(std::stoi(capacity()), std::stoi(waited) + 4);

  r = Admin(client, server.port(), "extend log 4 wait\nextend log 4 foreground\nextend log 4 other\n");
  EXPECT_NE(r.out.find("BQX2020E EXTEND LOG: Invalid parameter - wait"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("BQX2020E EXTEND LOG: Invalid parameter - foreground"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("BQX2023E EXTEND LOG: Extra parameter - other"), std::string::npos) << r.out;

  // A reduction done at once says so once.
  from = server.process()->out().size();
  r = Admin(client, server.port(), "reduce log 4\n");
  ASSERT_EQ(r.out.find("BQX2271I"), std::string::npos) << r.out;
  const std::string all = r.out + server.process()->out().substr(from);
  size_t first = all.find("BQX2270I");
  ASSERT_NE(first, std::string::npos) << all;
  EXPECT_EQ(all.find("BQX2270I", first + 1), std::string::npos) << all;
  EXPECT_EQ(server.Halt(kBoundMs).status, 0) << server.output();
}

}  // namespace
