// Server definitions between two server-role programs that know each other:
// DEFINE, UPDATE, DELETE and QUERY SERVER over the catalogue rows and the
// device configuration file they rewrite, and PING SERVER reaching the
// other program (and not reaching it once it is gone).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/admin_client.h"
#include "tests/support/process.h"
#include "tests/support/server_group.h"

namespace {

using zoztest::ServerGroup;

constexpr int kBoundMs = 60000;

// The administrative client on member i as JOE, one command; its output and
// exit status (the command's return code).
zoztest::ProcResult Admin(ServerGroup& group, int i, const std::string& command) {
  return zoztest::RunJoeAdmin(group.port(i), group.server(i).dir(), command + "\n", kBoundMs);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Devconfig(ServerGroup& group, int i) { return ReadFile(group.server(i).dir() + "/devcnfg.out"); }

TEST(ServerDefsSystem, DefinitionsAreCheckedStoredQueriedRewrittenAndPinged) {
  ServerGroup group({"SRVA", "SRVB"});
  ASSERT_TRUE(group.Start()) << group.error();
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(group.Type(i, "register admin joe joesecret", "BQX2068I")) << group.server(i).output();
    ASSERT_TRUE(group.Type(i, "grant authority joe classes=system", "BQX2076I")) << group.server(i).output();
  }

  struct Case {
    const char* command;
    const char* message;
    int rc;
  };
  const Case refused[] = {
      {"define server srvc hladdress=127.0.0.1 lladdress=1500", "BQX2022E", 3},
      {"define server srvc hla=127.0.0.1 lla=1500 nodename=nodec", "BQX2022E", 3},
      {"define server srvc hla=127.0.0.1 lla=1500 serverpassword=SECRETC1 nodename=nodec", "BQX2022E", 3},
      {"define server srvc serverpassword=SECRETC1 hla=127.0.0.1 lla=1500 delgraceperiod=10000", "BQX2020E", 3},
      {"define server srvc serverpassword=SECRETC1 hla=127.0.0.1 lla=1500 delgraceperiod=123456", "BQX2020E", 3},
      {"define server srvc serverpassword=SECRETC1 hla=127.0.0.1 lla=1500 hla=127.0.0.2", "BQX2020E", 3},
      {"define server srvc serverpassword=SECRETC1 hla=127.0.0.1 lla=1500 forcesync=yes", "BQX2020E", 3},
      {"define server srv$c serverpassword=SECRETC1 hla=127.0.0.1 lla=1500", "BQX1657E", 3},
      {"define server srvb serverpassword=SECRETB1 hla=127.0.0.1 lla=1500", "BQX1659E", 10},
      // LLADDRESS is a TCP/IP port: 1 to 65535.
      {"define server srvc serverpassword=SECRETC1 hla=127.0.0.1 lla=-1", "BQX2020E", 3},
      {"define server srvc serverpassword=SECRETC1 hla=127.0.0.1 lla=0", "BQX2020E", 3},
      {"define server srvc serverpassword=SECRETC1 hla=127.0.0.1 lla=65536", "BQX2020E", 3},
      {"define server srvc serverpassword=SECRETC1 hla=127.0.0.1 lla=99999999999999999999", "BQX2020E", 3},
      {"define server srvc serverpassword=SECRETC1 hla=127.0.0.1 lla=15x0", "BQX2020E", 3},
      {"update server srvb lla=0", "BQX2020E", 4},  // UPDATE SERVER answers its parse refusals with 4
      {"update server srvb crossdefine=yes", "BQX2031E", 3},
      {"update server nosuch hla=127.0.0.9", "BQX2034E", 11},
      {"delete server nosuch", "BQX1663E", 11},
      {"query server nosuch", "BQX2034E", 11},
      {"query server * format=wide", "BQX2020E", 3},
  };
  for (const Case& c : refused) {
    zoztest::ProcResult r = Admin(group, 0, c.command);
    EXPECT_NE(r.out.find(c.message), std::string::npos) << c.command << "\n" << r.out;
    EXPECT_EQ(r.status, c.rc) << c.command << "\n" << r.out;
  }

  // A definition with DELGRACEPERIOD=0 stores none: the query shows 5.
  zoztest::ProcResult r = Admin(group, 0,
                                "define server srvc serverpassword=SECRETC1 password=NODEPWC1 nodename=nodec "
                                "hla=127.0.0.1 lla=1500 delgraceperiod=0 description=\"third server\"");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("BQX1660I"), std::string::npos) << r.out;
  r = Admin(group, 0, "query server srvc format=detailed");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Days of Grace Before Deletion: 5"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Node Name: NODEC"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Description: third server"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Server Password Set: Yes"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("SECRETC1"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("NODEPWC1"), std::string::npos) << r.out;
  r = Admin(group, 0, "query server srv*");
  EXPECT_NE(r.out.find("SRVB"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("SRVC"), std::string::npos) << r.out;
  r = Admin(group, 0, "query server srvc format=macro");
  EXPECT_NE(r.out.find("DEFINE SERVER SRVC"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("NODENAME=NODEC"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("PASSWORD"), std::string::npos) << r.out;
  // DEFINE SERVER does not rewrite the device configuration.
  EXPECT_EQ(Devconfig(group, 0).find("SRVC"), std::string::npos);

  // UPDATE stores DELGRACEPERIOD=0 as 0 and rewrites the file, which keeps
  // the passwords enciphered; COMMMETHOD alone changes nothing.
  r = Admin(group, 0, "update server srvc delgraceperiod=0 lla=1501 forcesync=yes");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("BQX1662I"), std::string::npos) << r.out;
  r = Admin(group, 0, "query server srvc format=detailed");
  EXPECT_NE(r.out.find("Days of Grace Before Deletion: 0"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Low-level Address: 1501"), std::string::npos) << r.out;
  r = Admin(group, 0, "update server srvc commmethod=tcpip");
  EXPECT_EQ(r.status, 11) << r.out;
  EXPECT_NE(r.out.find("BQX2034E"), std::string::npos) << r.out;
  std::string file = Devconfig(group, 0);
  EXPECT_NE(file.find("DEFINE SERVER SRVC"), std::string::npos) << file;
  EXPECT_NE(file.find("LLADDRESS=1501"), std::string::npos) << file;
  EXPECT_EQ(file.find("SECRETC1"), std::string::npos) << file;
  EXPECT_EQ(file.find("NODEPWC1"), std::string::npos) << file;
  struct stat st {};
  ASSERT_EQ(stat((group.server(0).dir() + "/devcnfg.out").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);

  // DELETE removes the rows and the file's line; the event server stays.
  r = Admin(group, 0, "delete server srvc");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("BQX1661I"), std::string::npos) << r.out;
  EXPECT_EQ(Admin(group, 0, "query server srvc").status, 11);
  EXPECT_EQ(Devconfig(group, 0).find("SRVC"), std::string::npos);
  ASSERT_TRUE(group.Type(0, "define eventserver SRVB", "BQX1669I")) << group.server(0).output();
  r = Admin(group, 0, "delete server srvb");
  EXPECT_EQ(r.status, 13) << r.out;
  EXPECT_NE(r.out.find("BQX1668E"), std::string::npos) << r.out;

  // PING reaches B as JOE; once B is gone it does not.
  r = Admin(group, 0, "ping server srvb");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("BQX1706I"), std::string::npos) << r.out << group.server(0).output();
  group.Kill(1);
  r = Admin(group, 0, "ping server srvb");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("BQX1705W"), std::string::npos) << r.out;
  r = Admin(group, 0, "ping server nosuch");
  EXPECT_EQ(r.status, 4) << r.out;
}

}  // namespace
