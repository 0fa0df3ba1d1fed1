// Servers by name between three server-role programs: server groups and
// their members (the command edge cases as a table), the SQL views of
// servers and groups against QUERY, commands routed to a server and to
// nested groups (each server once, in order, with its output and a
// summary; a killed member counted as an error; HALT ending its target),
// and the cross definition of two servers.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/admin_client.h"
#include "tests/support/process.h"
#include "tests/support/server_group.h"

namespace {

using zoztest::ServerGroup;

constexpr int kBoundMs = 60000;

// One command of the administrative client on member i as JOE: its output
// and exit status (the command's return code).
zoztest::ProcResult Admin(ServerGroup& group, int i, const std::string& command) {
  return zoztest::RunJoeAdmin(group.port(i), group.server(i).dir(), command + "\n", kBoundMs);
}

void RegisterJoe(ServerGroup& group) {
  for (int i = 0; i < group.size(); ++i) {
    ASSERT_TRUE(group.Type(i, "register admin joe joesecret", "BQX2068I")) << group.server(i).output();
    ASSERT_TRUE(group.Type(i, "grant authority joe classes=system", "BQX2076I")) << group.server(i).output();
  }
}

// Turns cross definition on at member i and waits, bounded, until QUERY
// STATUS shows it in force.
bool CrossdefineOn(ServerGroup& group, int i) {
  if (!group.Type(i, "set crossdefine on", "BQX2135I")) return false;
  for (int tries = 0; tries < 100; ++tries)
    if (Admin(group, i, "query status").out.find("Crossdefine: On") != std::string::npos) return true;
  return false;
}

size_t Count(const std::string& text, const std::string& word) {
  size_t n = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

struct Case {
  const char* command;
  const char* message;  // expected in the output, or null
  int rc;
};

void RunCases(ServerGroup& group, int i, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    zoztest::ProcResult r = Admin(group, i, c.command);
    if (c.message != nullptr) {
      EXPECT_NE(r.out.find(c.message), std::string::npos) << c.command << "\n" << r.out;
    }
    EXPECT_EQ(r.status, c.rc) << c.command << "\n" << r.out;
  }
}

TEST(ServerRoutingSystem, GroupsViewsAndRoutedCommands) {
  ServerGroup group({"SRVA", "SRVB", "SRVC"});
  ASSERT_TRUE(group.Start()) << group.error();
  RegisterJoe(group);

  // Group and member commands, in order: each row's state is the next one's.
  RunCases(group, 0,
           {
               {"query servergroup", "BQX2034E", 11},
               {"define servergroup srvb", "BQX1659E", 10},
               {"define servergroup g$1", "BQX1657E", 3},
               {"define servergroup g1 color=red", "BQX2020E", 3},
               {"define servergroup g1 description=first extra", "BQX2020E", 3},
               {"define servergroup g1 g2", "BQX2023E", 3},
               {"define servergroup g1 description=\"first group\"", "BQX1673I", 0},
               {"define servergroup g1", "BQX1659E", 10},
               {"update servergroup g1", "BQX2022E", 3},
               {"update servergroup nosuch description=x", "BQX1679E", 11},
               {"define servergroup g2", "BQX1673I", 0},
               // An undefined second name adds nothing.
               {"define grpmember g1 srvb,nosuch", "BQX1683E", 11},
               {"define grpmember g1 g1,srvb", "BQX1682E", 0},
               {"define grpmember g1 srvb", "BQX1681E", 10},
               {"define grpmember g2 srvc", "BQX1674I", 0},
               {"define grpmember g1 g2", "BQX1674I", 0},
               // Two groups that hold each other.
               {"define grpmember g2 g1", "BQX1674I", 0},
               {"define grpmember nosuch srvb", "BQX1679E", 11},
               {"move grpmember srvb g1 g2", "BQX1686I", 0},
               {"move grpmember srvb g2 g1", "BQX1686I", 0},
               {"define grpmember g2 srvb", "BQX1674I", 0},
               // Already in the target: it stays where it is.
               {"move grpmember srvb g1 g2", "BQX1681E", 10},
               {"delete grpmember g2 srva,srvb", "BQX1680E", 0},
               {"copy servergroup g1 g1", "BQX1659E", 10},
               {"copy servergroup g1 g3", "BQX1685I", 0},
               {"rename servergroup g3 g4", "BQX1678I", 0},
               {"rename servergroup g3 g5", "BQX1679E", 11},
               {"delete servergroup g4", "BQX1675I", 0},
               {"delete servergroup g4", "BQX1679E", 11},
           });
  zoztest::ProcResult r = Admin(group, 0, "query servergroup g*");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("first group"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("SRVC"), std::string::npos) << r.out;

  // The views hold the rows that the queries show.
  r = Admin(group, 0, "select group_name, member_name from group_member order by group_name, member_name");
  ASSERT_EQ(r.status, 0) << r.out;
  for (const char* row : {"G1", "G2", "SRVB", "SRVC"}) EXPECT_NE(r.out.find(row), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("G4"), std::string::npos) << r.out;
  r = Admin(group, 0, "select count(*) from group_member");
  ASSERT_EQ(r.status, 0) << r.out;
  {
    // The one value of the one row ("heading: value"): G1 holds G2 and
    // SRVB, G2 holds G1 and SRVC.
    std::vector<std::string> values;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
      if (size_t colon = line.find(": "); colon != std::string::npos) values.push_back(line.substr(colon + 2));
    EXPECT_EQ(values, std::vector<std::string>{"4"}) << r.out;
  }
  r = Admin(group, 0, "select group_name, description from server_group");
  EXPECT_NE(r.out.find("first group"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("G4"), std::string::npos) << r.out;
  r = Admin(group, 0, "select server_name, ll_address, compression, server_pwd_set from servers");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("SRVB"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(std::to_string(group.port(1))), std::string::npos) << r.out;
  zoztest::ProcResult q = Admin(group, 0, "query server srvb format=detailed");
  EXPECT_NE(q.out.find(std::to_string(group.port(1))), std::string::npos) << q.out;

  // Routed to one server: its output comes back between 1687 and 1688.
  r = Admin(group, 0, "srvb:query status");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("BQX1687I"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("BQX1688I"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("SRVB"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("BQX1697I"), std::string::npos) << r.out;

  // Routed to the nested groups: each server once, in resolution order.
  r = Admin(group, 0, "(g1)query status");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Count(r.out, "BQX1687I"), 2u) << r.out;
  EXPECT_EQ(Count(r.out, "BQX1694I"), 2u) << r.out;
  size_t b = r.out.find("BQX1694I Server SRVB");
  size_t c = r.out.find("BQX1694I Server SRVC");
  ASSERT_NE(b, std::string::npos) << r.out;
  ASSERT_NE(c, std::string::npos) << r.out;
  EXPECT_LT(b, c) << r.out;
  EXPECT_NE(r.out.find("2 servers, 2 successful, 0 warnings, 0 errors"), std::string::npos) << r.out;

  // Names that are nothing: skipped, and no server is found.
  r = Admin(group, 0, "(nosuch1,nosuch2)query status");
  EXPECT_EQ(r.status, 11) << r.out;
  EXPECT_EQ(Count(r.out, "BQX1702W"), 2u) << r.out;
  EXPECT_NE(r.out.find("BQX1700W"), std::string::npos) << r.out;

  // A routed command with a password travels only enciphered; the echo
  // shows it masked.
  r = Admin(group, 0, "srvb:register admin joe2 secret22");
  EXPECT_EQ(r.out.find("SECRET22"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("secret22"), std::string::npos) << r.out;

  // A killed member: its error in the summary, the other server unharmed.
  group.Kill(2);
  r = Admin(group, 0, "(g1)query status");
  EXPECT_EQ(r.status, 4) << r.out;
  EXPECT_NE(r.out.find("BQX1694I Server SRVB"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("BQX1696E Server SRVC"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("2 servers, 1 successful, 0 warnings, 1 errors"), std::string::npos) << r.out;

  // A routed HALT ends its target without waiting for output.
  r = Admin(group, 0, "srvb:halt");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("BQX1713I"), std::string::npos) << r.out;
  zoztest::ProcResult ended = group.server(1).process()->wait(kBoundMs);
  EXPECT_FALSE(ended.timedOut);

  // Deleting a server takes it out of its groups.
  RunCases(group, 0, {{"delete server srvc", "BQX1661I", 0}});
  r = Admin(group, 0, "select member_name from group_member where member_name='SRVC'");
  EXPECT_EQ(r.out.find("SRVC"), std::string::npos) << r.out;
}

}  // namespace

namespace {

// DEFINE SERVER with CROSSDEFINE=YES from A defines A on B over a
// registration session, so that both hold each other's rows; when B does not
// take cross definitions, A keeps nothing either.
TEST(ServerRoutingSystem, CrossDefinitionDefinesBothWays) {
  ServerGroup group({"SRVA", "SRVB"});
  ASSERT_TRUE(group.Start()) << group.error();
  RegisterJoe(group);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(group.Type(i, "set serverhladdress 127.0.0.1", "BQX2132I")) << group.server(i).output();
    ASSERT_TRUE(group.Type(i, "set serverlladdress " + std::to_string(group.port(i)), "BQX2133I"))
        << group.server(i).output();
  }
  // The two forget each other first.
  RunCases(group, 0, {{"delete server srvb", "BQX1661I", 0}});
  RunCases(group, 1, {{"delete server srva", "BQX1661I", 0}});
  const std::string define = "define server srvb serverpassword=" + group.Password(1) +
                             " hla=127.0.0.1 lla=" + std::to_string(group.port(1)) + " crossdefine=yes";

  // B takes no cross definitions yet: nothing is kept on either side.
  zoztest::ProcResult r = Admin(group, 0, define);
  EXPECT_EQ(r.status, 16) << r.out;
  EXPECT_NE(r.out.find("BQX1708E"), std::string::npos) << r.out;
  EXPECT_EQ(Admin(group, 0, "query server srvb").status, 11);
  EXPECT_EQ(Admin(group, 1, "query server srva").status, 11);

  ASSERT_TRUE(CrossdefineOn(group, 1)) << group.server(1).output();
  r = Admin(group, 0, define);
  EXPECT_EQ(r.status, 0) << r.out << group.server(1).output();
  EXPECT_NE(r.out.find("BQX1660I"), std::string::npos) << r.out;
  r = Admin(group, 0, "query server srvb");
  EXPECT_EQ(r.status, 0) << r.out;
  r = Admin(group, 1, "query server srva format=detailed");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(std::to_string(group.port(0))), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Server Password Set: Yes"), std::string::npos) << r.out;
  // No password reached a console.
  EXPECT_EQ(group.server(1).output().find(group.Password(0)), std::string::npos);
  EXPECT_EQ(group.server(0).output().find(group.Password(1)), std::string::npos);

  // A second time B holds the definition already: A keeps nothing.
  RunCases(group, 0, {{"delete server srvb", "BQX1661I", 0}});
  r = Admin(group, 0, define);
  EXPECT_EQ(r.status, 16) << r.out;
  EXPECT_NE(r.out.find("BQX1659E"), std::string::npos) << r.out;
  EXPECT_EQ(Admin(group, 0, "query server srvb").status, 11);
}

}  // namespace

#include "kernel/des.h"
#include "tests/support/node_client.h"

namespace {

// One registration session to member `i` signed on as `peer` with member
// i's server password, sending `text` enciphered under the session key: the
// return code of the answer, or -1 (no connection), -2 (no sign-on), -3 (no
// answer).
int Registration(ServerGroup& group, int i, const std::string& peer, const std::string& text) {
  zoztest::NodeClient client;
  if (!client.Connect(group.port(i))) return -1;
  zoztest::NodeSignOnOptions options;
  options.name = peer;
  options.password = group.Password(i);
  options.sessType = 14;
  options.enhanced = false;
  zoztest::NodeSignOn outcome;
  if (!client.SignOn(options, &outcome)) {
    ADD_FAILURE() << "sign-on " << outcome.result << " " << outcome.authResult << "\n" << group.server(i).output();
    return -2;
  }
  zoztest::Bytes body(6, 0);
  zoztest::PutTwo(body, 2, static_cast<uint32_t>(text.size()));
  body[4] = 1;
  zoztest::Bytes command(text.begin(), text.end());
  if (client.sessionKey().size() >= 8) {
    uint32_t w1 = 0, w2 = 0;
    desKeyWords(client.sessionKey().data(), &w1, &w2);
    DesKeySchedule* schedule = nullptr;
    if (desOpenKey(w1, w2, &schedule) != 0) return -1;
    unsigned char chain[DES_BLOCK_SIZE];
    desGetChainingValue(chain);
    desEncodeData(schedule, DES_ENCIPHER, chain, command.data(), static_cast<int>(command.size()));
    desCloseKey(schedule);
  }
  body.insert(body.end(), command.begin(), command.end());
  if (!client.Send(zoztest::ShortVerb(0xF0, body))) return -1;
  std::optional<zoztest::Verb> answer = client.Receive();
  if (!answer || answer->code() != 0xF1 || answer->bytes.size() < 6) return -3;
  return static_cast<int16_t>((answer->bytes[4] << 8) | answer->bytes[5]);
}

// A registration session runs only the definition of the server that
// signed on; any other text changes nothing.
TEST(ServerRoutingSystem, RegistrationRunsOnlyThePeersOwnDefinition) {
  ServerGroup group({"SRVA", "SRVB"});
  ASSERT_TRUE(group.Start()) << group.error();
  RegisterJoe(group);
  ASSERT_TRUE(CrossdefineOn(group, 1)) << group.server(1).output();
  const std::string lla = std::to_string(group.port(0));
  const std::string own = " HLA=127.0.0.1 LLA=" + lla + " SERVERPA=" + group.Password(0) + " COMM=TCPIP";
  struct Refused {
    const char* what;
    std::string text;
  };
  const Refused refused[] = {
      {"another server", "DEFINE SER SRVX" + own},
      {"another server by prefix", "X:SRVX:DEFINE SER SRVX" + own},
      {"a prefix naming another server", "X:SRVB:DEFINE SER SRVA" + own},
      {"a second command", "DEFINE SER SRVX" + own + "\nDELETE SERVER SRVA"},
      {"a second positional", "DEFINE SER SRVX EXTRA" + own},
      {"a cross definition back", "DEFINE SER SRVX" + own + " CROSSDEFINE=YES"},
      {"another command", "REGISTER ADMIN EVIL EVILPASS1"},
      {"a routed command", "SRVB:DELETE SERVER SRVA"},
  };
  for (const Refused& r : refused) {
    int rc = Registration(group, 1, "SRVA", r.text);
    EXPECT_GT(rc, 0) << r.what;
  }
  EXPECT_EQ(Admin(group, 1, "query server srvx").status, 11);
  EXPECT_EQ(Admin(group, 1, "query admin evil").status, 11);
  EXPECT_EQ(Admin(group, 1, "query server srva").status, 0);

  // The peer's own definition with the prefix updates the one B holds.
  EXPECT_EQ(Registration(group, 1, "SRVA", "X:SRVA:DEFINE SER SRVA" + own + " URL=http://a.example"), 0)
      << group.server(1).output();
  zoztest::ProcResult r = Admin(group, 1, "query server srva format=detailed");
  EXPECT_NE(r.out.find("http://a.example"), std::string::npos) << r.out;
  EXPECT_EQ(group.server(1).output().find(group.Password(0)), std::string::npos);
}

}  // namespace
