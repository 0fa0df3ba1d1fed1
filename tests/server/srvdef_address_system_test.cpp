// UPDATE SERVER's new addresses reach the next session opened to that
// server without a restart: two server-role programs on loopback, PING
// SERVER from A to B while B's definition on A names a port nobody listens
// on, and again once it names B's own port.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/support/admin_client.h"
#include "tests/support/process.h"
#include "tests/support/server_group.h"

namespace {

using zoztest::ServerGroup;

constexpr int kBoundMs = 60000;

zoztest::ProcResult Admin(ServerGroup& group, int i, const std::string& command) {
  return zoztest::RunJoeAdmin(group.port(i), group.server(i).dir(), command + "\n", kBoundMs);
}

// A loopback port that was free a moment ago and that nobody listens on.
int UnusedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  int port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) close(fd);
  return port;
}

TEST(SrvdefAddressSystem, UpdatedAddressesReachTheNextSessionWithoutARestart) {
  ServerGroup group({"SRVA", "SRVB"});
  ASSERT_TRUE(group.Start()) << group.error();
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(group.Type(i, "register admin joe joesecret", "BQX2068I")) << group.server(i).output();
    ASSERT_TRUE(group.Type(i, "grant authority joe classes=system", "BQX2076I")) << group.server(i).output();
  }
  const int unused = UnusedPort();
  ASSERT_GT(unused, 0);
  struct Step {
    std::string update;  // empty: none
    const char* ping;
  };
  const Step steps[] = {
      {"", "BQX1706I"},
      {"update server srvb lladdress=" + std::to_string(unused), "BQX1705W"},
      {"update server srvb lladdress=" + std::to_string(group.port(1)), "BQX1706I"},
      {"update server srvb hladdress=127.0.0.2 lladdress=" + std::to_string(unused), "BQX1705W"},
      {"update server srvb hladdress=127.0.0.1 lladdress=" + std::to_string(group.port(1)), "BQX1706I"},
  };
  for (const Step& s : steps) {
    if (!s.update.empty()) {
      zoztest::ProcResult u = Admin(group, 0, s.update);
      ASSERT_EQ(u.status, 0) << s.update << "\n" << u.out;
    }
    zoztest::ProcResult r = Admin(group, 0, "ping server srvb");
    EXPECT_NE(r.out.find(s.ping), std::string::npos) << s.update << "\n" << r.out;
  }
}

}  // namespace
