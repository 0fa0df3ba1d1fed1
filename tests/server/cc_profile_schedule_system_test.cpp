// A configuration manager SRVM and a managed server SRVA in real processes
// on loopback, each the database server of a storage agent named AGENT1 (a
// server definition that is the source of paths to the drives of a shared
// FILE class), as every pair of a database server and its agent is set up.
// SRVA subscribes to a profile that carries an administrative schedule,
// active on SRVM: the schedule arrives inactive and names its managing
// profile; the refresh ends without a failure although the manager's
// default profile carries SRVM's own agent and SRVA's definition, and SRVA
// keeps its own agent and holds no definition of itself. A change of the
// server password or name on a server with an agent warns which agents
// sign on with the former value.
#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <string>

#include "tests/support/process.h"
#include "tests/support/server_group.h"

namespace {

using zoztest::ServerGroup;

constexpr int kM = 0, kA = 1;
constexpr int kBoundMs = 60000;

size_t Mark(ServerGroup& group, int i) { return group.server(i).process()->out().size(); }

void TypeAll(ServerGroup& group, int i, std::initializer_list<std::pair<std::string, const char*>> commands) {
  for (const auto& c : commands)
    ASSERT_TRUE(group.Type(i, c.first, c.second)) << c.first << "\n" << group.server(i).output();
}

// The value after "heading:" on the first line of `text` that has it.
std::string Field(const std::string& text, const std::string& heading) {
  size_t at = text.find(heading + ":");
  if (at == std::string::npos) return "<no " + heading + ">";
  size_t begin = text.find_first_not_of(' ', at + heading.size() + 1);
  size_t end = text.find('\n', at);
  if (begin == std::string::npos || (end != std::string::npos && begin >= end)) return "";
  return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// A command on member i and what it wrote up to the end of the line that
// holds its `expected` answer.
std::string Answer(ServerGroup& group, int i, const std::string& command, const std::string& expected) {
  size_t from = Mark(group, i);
  EXPECT_TRUE(group.Type(i, command, expected)) << command << "\n" << group.server(i).output();
  const size_t at = group.OutputFrom(i, from).find(expected);
  if (at != std::string::npos) {
    EXPECT_TRUE(group.server(i).process()->waitForOutput("\n", kBoundMs, from + at)) << group.server(i).output();
  }
  return group.OutputFrom(i, from);
}

TEST(CcProfileScheduleSystem, AScheduleArrivesInactiveAndTheRefreshEndsBesideSameNamedAgents) {
  zoztest::TempDir dir;
  ServerGroup group({"SRVM", "SRVA"});
  ASSERT_TRUE(group.Start()) << group.error();
  // Each server's own agent AGENT1, with its paths to the drives.
  for (int i : {kM, kA}) {
    const std::string vols = dir.file("vols" + std::to_string(i));
    std::filesystem::create_directory(vols);
    const std::string mine = i == kM ? "zzmanagersagent" : "zzlocalagent";
    TypeAll(group, i,
            {
                {"define devclass fclass devtype=file shared=yes mountlimit=1 directory=" + vols, "BQX2203I"},
                {"define server agent1 serverpassword=agentpw1 hla=127.0.0.1 lla=1599 description=" + mine,
                 "BQX1660I"},
                {"define path agent1 fclass1 srctype=server desttype=drive library=fclass device=file directory=" +
                     vols,
                 "BQX1720I"},
            });
  }
  TypeAll(group, kM,
          {
              {"set configmanager on", "BQX3012I"},
              {"define schedule qstat type=administrative cmd=\"query status\" active=yes", "BQX2577I"},
              {"define profile p1", "BQX3017I"},
              {"define profassociation p1 adscheds=qstat", "BQX3049I"},
          });
  if (HasFatalFailure()) return;
  EXPECT_EQ(Field(Answer(group, kM, "query schedule qstat type=administrative format=detailed", "Active?:"),
                  "Active?"),
            "Yes");

  size_t from = Mark(group, kA);
  ASSERT_TRUE(group.Type(kA, "define subscription p1 server=srvm", "BQX3030I")) << group.server(kA).output();
  ASSERT_TRUE(group.server(kA).process()->waitForOutput("BQX3153I", kBoundMs, from)) << group.server(kA).output();
  std::string refresh = group.OutputFrom(kA, from);
  for (const char* number : {"BQX3151E", "BQX3171W", "BQX3377W"})
    EXPECT_EQ(refresh.find(number), std::string::npos) << number << "\n" << refresh;

  // The schedule arrived inactive, managed by P1.
  std::string shown = Answer(group, kA, "query schedule qstat type=administrative format=detailed", "Managing profile:");
  EXPECT_EQ(Field(shown, "Active?"), "No") << shown;
  EXPECT_EQ(Field(shown, "Managing profile"), "P1") << shown;
  // SRVA keeps its own agent and holds no definition of itself.
  EXPECT_EQ(Field(Answer(group, kA, "query server agent1 format=detailed", "Description:"), "Description"),
            "zzlocalagent");
  TypeAll(group, kA, {{"query server srva", "BQX2034E"}});

  // A second refresh, after a change on the manager, ends the same way and
  // leaves the schedule inactive.
  TypeAll(group, kM, {{"update schedule qstat type=administrative priority=3", "BQX2532I"}});
  from = Mark(group, kA);
  TypeAll(group, kM, {{"notify subscribers", "BQX3092I"}});
  ASSERT_TRUE(group.server(kA).process()->waitForOutput("BQX3153I", kBoundMs, from)) << group.server(kA).output();
  refresh = group.OutputFrom(kA, from);
  EXPECT_EQ(refresh.find("BQX3151E"), std::string::npos) << refresh;
  shown = Answer(group, kA, "query schedule qstat type=administrative format=detailed", "Managing profile:");
  EXPECT_EQ(Field(shown, "Priority"), "3") << shown;
  EXPECT_EQ(Field(shown, "Active?"), "No") << shown;

  // The server password and name of a server whose agent signs on with
  // them: the change names the agent.
  shown = Answer(group, kM, "set serverpassword newserverpw1", "BQX2130W");
  EXPECT_NE(shown.find("BQX2130W Storage agents AGENT1 "), std::string::npos) << shown;
  shown = Answer(group, kA, "set servername srvnew", "BQX2121W");
  EXPECT_NE(shown.find("BQX2121W Storage agents AGENT1 "), std::string::npos) << shown;
  // Without a path from it, a server is no agent of this one.
  TypeAll(group, kA, {{"delete path agent1 fclass1 srctype=server desttype=drive library=fclass", "BQX1722I"}});
  from = Mark(group, kA);
  TypeAll(group, kA,
          {{"set serverpassword newserverpw2", "BQX2131I"}, {"query schedule qstat type=administrative", "QSTAT"}});
  shown = group.OutputFrom(kA, from);
  EXPECT_EQ(shown.find("BQX2130W"), std::string::npos) << shown;
}

}  // namespace
