// Disaster-recovery planning in real processes: the server role's program
// takes machines, node associations and recovery media on its console; the
// macro forms of QUERY MACHINE and QUERY RECOVERYMEDIA, replayed through the
// administrative client on a fresh server role, give the same rows; REMOVE
// NODE drops the association; a halt and a start keep every row; the audit
// runs through AUDIT DB on the running program and in its AUDITDB mode.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/admin_client.h"
#include "tests/support/process.h"
#include "tests/support/server_role.h"

namespace {

using zoztest::Flat;

constexpr int kBoundMs = 60000;

bool Type(zoztest::ServerRole& server, const std::string& line, const std::string& answer) {
  return zoztest::TypeAndCount(server, line, answer, 600);  // at most 60 seconds
}

// The administrative client, as JOE with a password file of mode 0600;
// `input` holds one command a line.
zoztest::ProcResult Admin(const zoztest::TempDir& dir, int port, const std::string& input,
                          const std::string& command = "") {
  return zoztest::RunJoeAdmin(port, dir.path(), input, kBoundMs, command);
}

// The commands of a macro: continuation lines (ending in a blank and a
// backslash) joined, blank lines dropped.
std::string Commands(const std::string& macro) {
  std::string out, command;
  size_t at = 0;
  while (at < macro.size()) {
    size_t end = macro.find('\n', at);
    if (end == std::string::npos) end = macro.size();
    std::string line = macro.substr(at, end - at);
    at = end + 1;
    if (line.size() >= 2 && line.compare(line.size() - 2, 2, " \\") == 0) {
      command += line.substr(0, line.size() - 1);
      continue;
    }
    command += line;
    size_t first = command.find_first_not_of(' ');
    if (first != std::string::npos) out += command.substr(first) + "\n";
    command.clear();
  }
  return out;
}

// The text of a macro query's answer: the lines from its first DEFINE on.
std::string Macro(const std::string& out) {
  const size_t first = out.find("DEFINE ");
  return first == std::string::npos ? std::string() : out.substr(first);
}

void AddAdmin(zoztest::ServerRole& server) {
  ASSERT_TRUE(Type(server, "register admin joe joesecret", "BQX2068I")) << server.output();
  ASSERT_TRUE(Type(server, "grant authority joe classes=system", "BQX2076I")) << server.output();
}

TEST(RecoverySystem, MacrosRecreateTheRowsAndRowsSurviveRemovalHaltAndStart) {
  zoztest::TempDir dir;
  zoztest::TempDir client;
  std::string machines, media;
  {
    zoztest::ServerRole server(dir.path());
    ASSERT_TRUE(server.Start()) << server.output();
    AddAdmin(server);
    ASSERT_TRUE(Type(server, "register node node1 secret", "BQX2060I")) << server.output();
    const std::string setup =
        "define machine m1 priority=10 building=b1 floor=2 orvaserver=yes description=\"Joe's \"\"main\"\" box\"\n"
        "define machine m2 room=r5 description='spare, the ''other'' one'\n"
        "insert machine m1 1 characteristics=\"2 cpus\"\n"
        "insert machine m1 1 recinstructions=\"boot from the kit\"\n"
        "define machnodeassociation m1 node1\n"
        "define recoverymedia bootkit type=boot volumenames=\"V1 V2\" location=\"Shelf 'A'\" product=Kit\n"
        "define recoverymedia other description=\"Manuals\"\n"
        "define recmedmachassociation bootkit m1,m2\n";
    zoztest::ProcResult r = Admin(client, server.port(), setup);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    r = Admin(client, server.port(), "", "query machine format=macro");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    machines = Macro(r.out);
    EXPECT_NE(machines.find("DESCRIPTION='Joe''s \"main\" box'"), std::string::npos) << machines;
    r = Admin(client, server.port(), "", "query recoverymedia format=macro");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    media = Macro(r.out);
    EXPECT_NE(media.find("LOCATION='Shelf ''A'''"), std::string::npos) << media;
    // REMOVE NODE takes the node's association with it.
    ASSERT_TRUE(Type(server, "remove node node1", "BQX2061I")) << server.output();
    r = Admin(client, server.port(), "", "query machine m1");
    EXPECT_EQ(r.out.find("NODE1"), std::string::npos) << r.out;
    EXPECT_EQ(server.Halt(kBoundMs).status, 0) << server.output();
  }
  ASSERT_FALSE(machines.empty());
  ASSERT_FALSE(media.empty());
  // Started again, every row is there.
  {
    zoztest::ServerRole again(dir.path());
    ASSERT_TRUE(again.Start()) << again.output();
    zoztest::ProcResult r = Admin(client, again.port(), "", "query machine format=macro");
    EXPECT_EQ(Macro(r.out), machines) << r.out;
    r = Admin(client, again.port(), "", "query recoverymedia format=macro");
    EXPECT_EQ(Macro(r.out), media) << r.out;
    r = Admin(client, again.port(), "", "query machine m1 format=characteristics");
    EXPECT_NE(r.out.find("2 cpus"), std::string::npos) << r.out;
    // The same rows through SQL: machines in priority order, their
    // characteristics and nodes, the recovery media and the settings.
    r = Admin(client, again.port(), "", "select machine_name, priority, orva_server from rvxmachine");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_LT(r.out.find("M1"), r.out.find("M2")) << r.out;
    r = Admin(client, again.port(), "", "select characteristics from rvxmachinechars where machine_name='M1'");
    EXPECT_NE(r.out.find("2 cpus"), std::string::npos) << r.out;
    r = Admin(client, again.port(), "", "select recmedia_name, type, volumes from rvxrecoverymedia");
    EXPECT_NE(r.out.find("BOOTKIT"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("V1 V2"), std::string::npos) << r.out;
    r = Admin(client, again.port(), "", "select machine_name, recmedia_name from rvxmachinerecmedia");
    EXPECT_NE(r.out.find("BOOTKIT"), std::string::npos) << r.out;
    r = Admin(client, again.port(), "", "select instrprefix, dbbexpiredays from rvxstatus");
    EXPECT_EQ(r.status, 0) << r.out;
    r = Admin(client, again.port(), "", "select * from rvxstanza");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Machine.Recovery.Media"), std::string::npos) << r.out;
    // The audit of the running program finds nothing to report.
    ASSERT_TRUE(Type(again, "audit db partition=administrative detail=yes", "completed")) << again.output();
    EXPECT_NE(Flat(again.output()).find("BQX6646I"), std::string::npos) << again.output();
    EXPECT_EQ(Flat(again.output()).find("BQX66"), Flat(again.output()).find("BQX6646I")) << again.output();
    EXPECT_EQ(again.Halt(kBoundMs).status, 0) << again.output();
  }
  // The AUDITDB mode of the program on the halted server's database.
  {
    zoztest::ProcOptions po;
    po.dir = dir.path();
    po.timeoutMs = kBoundMs;
    zoztest::ProcResult r = zoztest::RunProgram({"auditdb", "rvx", "detail=yes"}, po);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(Flat(r.out + r.err).find("BQX6646I AUDITDB:"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(Flat(r.out + r.err).find("BQX66", Flat(r.out + r.err).find("BQX6646I") + 1), std::string::npos)
        << r.out << r.err;
  }
  // The macros replayed on a fresh server give the same rows.
  zoztest::ServerRole fresh;
  ASSERT_TRUE(fresh.Start()) << fresh.output();
  AddAdmin(fresh);
  zoztest::ProcResult r = Admin(client, fresh.port(), Commands(machines) + Commands(media));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  r = Admin(client, fresh.port(), "", "query machine format=macro");
  EXPECT_EQ(Macro(r.out), machines) << r.out;
  r = Admin(client, fresh.port(), "", "query recoverymedia format=macro");
  EXPECT_EQ(Macro(r.out), media) << r.out;
  EXPECT_EQ(fresh.Halt(kBoundMs).status, 0) << fresh.output();
}

}  // namespace
