// The server role's enterprise event console receiver against a console
// that goes away: the test listens on a loopback port as the console, takes
// the first event and then closes its side for good. The receiver's send
// then fails and it waits to connect again; a HALT must not wait that out.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/server_role.h"
#include "tests/support/verb_client.h"

namespace {

// A listening socket on a free loopback port of the range the option
// QNCPORT takes: its descriptor (the port in *port), or -1.
int ListenBelow32768(int* port) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    int candidate = zoztest::FreeTcpPortIn(20000, 32767);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(candidate));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 4) == 0) {
      *port = candidate;
      return fd;
    }
    ::close(fd);
  }
  return -1;
}

// The bound of a wait for what the server does on its own time (its event
// receiver connecting and sending): generous for a loaded machine; the wait
// ends when the event comes.
constexpr int kEventBoundMs = 180000;

// Waits, bounded, until `fd` can be read.
bool Readable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeoutMs) > 0 && (p.revents & POLLIN) != 0;
}

// Types a command and waits, bounded, for `expected` in what follows it.
bool Type(zoztest::ServerRole& server, const std::string& command, const std::string& expected) {
  return zoztest::TypeAndWait(server, command, expected, 30000);
}

bool SendFailed(const std::string& out) {
  for (const char* code : {"BQX1852E", "BQX1853E", "BQX1854E"})
    if (out.find(code) != std::string::npos) return true;
  return false;
}

TEST(ConsoleReceiverSystem, AHaltEndsTheWaitForAConsoleThatIsGone) {
  int port = 0;
  int listener = ListenBelow32768(&port);
  ASSERT_GE(listener, 0);
  zoztest::ServerRole server;
  zoztest::ServerRoleConfig config;
  config.extraOptions = "QNCHOSTNAME 127.0.0.1\nQNCPORT " + std::to_string(port) + "\n";
  ASSERT_TRUE(server.Start(config)) << server.output();
  ASSERT_TRUE(Type(server, "begin eventlogging varnek", "BQX1825I")) << server.output();
  ASSERT_TRUE(Type(server, "enable events varnek bqx2034", "BQX1844I")) << server.output();
  ASSERT_TRUE(Type(server, "query node ZZGONE1", "BQX2034E")) << server.output();
  // The receiver connects with its first event; the console takes the
  // frame's first bytes and goes away.
  ASSERT_TRUE(Readable(listener, kEventBoundMs)) << server.output();
  int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(connection, 0);
  ASSERT_TRUE(Readable(connection, kEventBoundMs)) << server.output();
  char frame[64];
  EXPECT_GT(::recv(connection, frame, sizeof frame, 0), 0);
  ::close(connection);
  ::close(listener);
  // A send fails (one may still be taken by the closed socket): the
  // receiver now waits before it tries to connect again.
  for (int i = 0; i < 5 && !SendFailed(server.output()); ++i) {
    ASSERT_TRUE(Type(server, "query node ZZGONE" + std::to_string(i + 2), "BQX2034E")) << server.output();
    for (int wait = 0; wait < 40 && !SendFailed(server.output()); ++wait)
      server.process()->waitForOutput(std::string(1, '\x01'), 50);
  }
  ASSERT_TRUE(SendFailed(server.output())) << server.output();

  auto started = std::chrono::steady_clock::now();
  zoztest::ProcResult r = server.Halt();
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_LT(took.count(), 8000) << r.out;
  EXPECT_EQ(r.out.find("BQX8683E"), std::string::npos) << r.out;
}

}  // namespace
