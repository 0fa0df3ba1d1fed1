// Server definitions and server groups that a configuration manager M puts
// into a profile, on two managed servers A and B in real processes on
// loopback: B holds them as managed objects; on A a local group of a
// received server's name gives way while a local server that may not be
// replaced stays until UPDATE SERVER allows it; a change on M replaces the
// copies and a deletion on M removes them.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/server_group.h"

namespace {

using zoztest::ServerGroup;

constexpr int kM = 0, kA = 1, kB = 2;
constexpr int kBoundMs = 60000;

size_t Mark(ServerGroup& group, int i) { return group.server(i).process()->out().size(); }
bool Seen(ServerGroup& group, int i, const std::string& text, size_t from) {
  return group.server(i).process()->waitForOutput(text, kBoundMs, from);
}

void TypeAll(ServerGroup& group, int i, std::initializer_list<std::pair<const char*, const char*>> commands) {
  for (const auto& c : commands)
    ASSERT_TRUE(group.Type(i, c.first, c.second)) << c.first << "\n" << group.server(i).output();
}

// NOTIFY SUBSCRIBERS on M and the end of the refresh on A and B.
void NotifyAndWait(ServerGroup& group) {
  size_t fromA = Mark(group, kA), fromB = Mark(group, kB);
  TypeAll(group, kM, {{"notify subscribers", "BQX3092I"}});
  ASSERT_TRUE(Seen(group, kA, "BQX3153I", fromA)) << group.server(kA).output();
  ASSERT_TRUE(Seen(group, kB, "BQX3153I", fromB)) << group.server(kB).output();
}

TEST(CcServerDefsSystem, ServersAndGroupsFromAManagerAreStoredReplacedAndRemoved) {
  ServerGroup group({"SRVM", "SRVA", "SRVB"});
  ASSERT_TRUE(group.Start()) << group.error();
  TypeAll(group, kM,
          {
              {"set configmanager on", "BQX3012I"},
              {"define server srvx serverpassword=xpass1 hla=127.0.0.1 lla=1599 description=zzsrvx1", "BQX1660I"},
              {"define server srvy serverpassword=ypass1 hla=127.0.0.1 lla=1598 description=zzsrvy1", "BQX1660I"},
              {"define servergroup grpx description=zzgrpx1", "BQX1673I"},
              {"define grpmember grpx srvx", "BQX1674I"},
              {"define profile p1", "BQX3017I"},
              {"define profassociation p1 servers=srvx,srvy servergroups=grpx", "BQX3061I"},
          });
  // A's own definitions of two of the names: a group SRVX and a server SRVY
  // that a configuration manager may not replace. The definitions of the
  // group's members (which the manager's default profile carries) may be
  // replaced.
  TypeAll(group, kA,
          {
              {"define servergroup srvx description=zzlocalgrp", "BQX1673I"},
              {"define server srvy serverpassword=localpw1 hla=127.0.0.1 lla=1597 description=zzlocalsrv",
               "BQX1660I"},
              {"update server srvb allowreplace=yes", "BQX1662I"},
          });
  TypeAll(group, kB, {{"update server srva allowreplace=yes", "BQX1662I"}});

  // A's refresh leaves a profile not applied (its SRVY); B's applies all.
  for (int i : {kA, kB}) {
    size_t from = Mark(group, i);
    ASSERT_TRUE(group.Type(i, "define subscription p1 server=srvm", "BQX3030I")) << group.server(i).output();
    ASSERT_TRUE(Seen(group, i, i == kA ? "BQX3171W" : "BQX3153I", from)) << group.server(i).output();
  }
  // B holds both servers and the group as P1's managed objects: a local
  // change is refused.
  TypeAll(group, kB,
          {
              {"query server srvx format=detailed", "zzsrvx1"},
              {"query server srvx format=detailed", "P1"},
              {"query server srvy format=detailed", "zzsrvy1"},
              {"query servergroup grpx", "SRVX"},
              {"query servergroup grpx", "P1"},
              {"update server srvx description=local", "BQX3235E"},
              {"delete servergroup grpx", "BQX3230E"},
          });
  // On A the received server took the group's name; the local server that
  // may not be replaced is kept as it was.
  const std::string a = group.server(kA).output();
  EXPECT_NE(a.find("BQX3374I"), std::string::npos) << a;
  EXPECT_NE(a.find("BQX3377W"), std::string::npos) << a;
  TypeAll(group, kA,
          {
              {"query server srvx format=detailed", "zzsrvx1"},
              {"query servergroup srvx", "BQX2034E"},
              {"query server srvy format=detailed", "zzlocalsrv"},
              {"query server srvy format=detailed", "1597"},
              {"update server srvy allowreplace=yes", "BQX1662I"},
          });

  // A change on M replaces the copies; A's server SRVY is now replaced too.
  TypeAll(group, kM, {{"update server srvx description=zzsrvx2 lla=1600", "BQX1662I"}});
  size_t fromA = Mark(group, kA);
  NotifyAndWait(group);
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  EXPECT_NE(group.OutputFrom(kA, fromA).find("BQX3372I"), std::string::npos) << group.OutputFrom(kA, fromA);
  for (int i : {kA, kB})
    TypeAll(group, i,
            {
                {"query server srvx format=detailed", "zzsrvx2"},
                {"query server srvx format=detailed", "1600"},
                {"query server srvy format=detailed", "zzsrvy1"},
                {"query server srvy format=detailed", "P1"},
            });

  // Deleted on M, they go from A and B.
  TypeAll(group, kM,
          {
              {"delete servergroup grpx", "BQX1675I"},
              {"delete server srvy", "BQX1661I"},
          });
  size_t fromB = Mark(group, kB);
  NotifyAndWait(group);
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  EXPECT_NE(group.OutputFrom(kB, fromB).find("BQX3373I"), std::string::npos) << group.OutputFrom(kB, fromB);
  EXPECT_NE(group.OutputFrom(kB, fromB).find("BQX3370I"), std::string::npos) << group.OutputFrom(kB, fromB);
  for (int i : {kA, kB})
    TypeAll(group, i,
            {
                {"query server srvy", "BQX2034E"},
                {"query servergroup grpx", "BQX2034E"},
                {"query server srvx", "SRVX"},
            });
}

// A server group whose name is a local server on the managed server is not
// stored there, and the refresh reports a profile that was not applied.
TEST(CcServerDefsSystem, AGroupNamedAsALocalServerIsNotStored) {
  ServerGroup group({"SRVM", "SRVA", "SRVB"});
  ASSERT_TRUE(group.Start()) << group.error();
  TypeAll(group, kM,
          {
              {"set configmanager on", "BQX3012I"},
              {"define servergroup grpz description=zzgrpz", "BQX1673I"},
              {"define profile p2", "BQX3017I"},
              {"define profassociation p2 servergroups=grpz", "BQX3065I"},
          });
  TypeAll(group, kA,
          {{"define server grpz serverpassword=localpw1 hla=127.0.0.1 lla=1597 description=zzlocal", "BQX1660I"}});
  size_t from = Mark(group, kA);
  ASSERT_TRUE(group.Type(kA, "define subscription p2 server=srvm", "BQX3030I")) << group.server(kA).output();
  ASSERT_TRUE(Seen(group, kA, "BQX3171W", from)) << group.server(kA).output();
  // The profile not applied is a warning; the refresh itself has ended.
  ASSERT_TRUE(Seen(group, kA, "BQX3153I", from)) << group.server(kA).output();
  EXPECT_EQ(group.OutputFrom(kA, from).find("BQX3151E"), std::string::npos) << group.OutputFrom(kA, from);
  EXPECT_NE(group.OutputFrom(kA, from).find("BQX3371W"), std::string::npos) << group.OutputFrom(kA, from);
  TypeAll(group, kA,
          {
              {"query servergroup grpz", "BQX2034E"},
              {"query server grpz format=detailed", "zzlocal"},
          });
}

}  // namespace
