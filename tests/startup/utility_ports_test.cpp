// The utility modes of the built program open no port: FORMAT, LOADFORMAT,
// AUDITDB, DUMPDB, LOADDB and RESTORE DB run in a directory whose option
// file names a TCP/IP and an HTTP port on which another program listens.
// None of them tries to listen (no 8190I, 8200I, 8202E or 8191E), and the
// other program's listeners still take connections afterwards.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/server_role.h"

namespace {

// Limit in milliseconds for each wait on the running server and for its halt. The utility runs use
// the separate limit set in run.
constexpr int kBoundMs = 60000;

// A listening socket on every address of a port drawn by the system.
struct Listener {
  int fd = -1;
  int port = 0;
  // A constructor cannot return a failure, so port stays 0 when any step fails, and the test
  // checks for that before it uses the listener.
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof a;
    // sin_port is still zero here, which makes bind pick a free port. getsockname then overwrites
    // the address with the port actually chosen.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0)
      return;
    port = ntohs(a.sin_port);
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
  // Still listening: a connection on loopback is taken.
  bool Takes() const {
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = c >= 0 && ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (c >= 0) ::close(c);
    // Without a connection in the queue the blocking accept below would hang the test, so a failed
    // connect ends here.
    if (!connected) return false;
    // Taking the connection off the queue keeps repeated calls from filling the backlog of 8.
    int taken = ::accept(fd, nullptr, nullptr);
    if (taken >= 0) ::close(taken);
    return taken >= 0;
  }
};

bool Type(zoztest::ServerRole& server, const std::string& command, const std::string& expected) {
  return zoztest::TypeAndWait(server, command, expected, kBoundMs);
}

// A file that cannot be opened gives an empty string, not an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Directory order is unspecified, so the callers first assert that there is exactly one file and
// then use element 0.
std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().string());
  return names;
}

TEST(UtilityPorts, UtilityModesOpenNoPortBesideAnotherListener) {
  Listener tcp, http;
  ASSERT_GT(tcp.port, 0);
  ASSERT_GT(http.port, 0);

  // A database with a FILE class and a full backup on it.
  zoztest::TempDir dir, volumes, dumps;
  std::string devconfig;
  {
    zoztest::ServerRole server(dir.path());
    zoztest::ServerRoleConfig config;
    config.extraOptions = "VOLUMEHISTORY volhist.out\n";
    ASSERT_TRUE(server.Start(config)) << server.output();
    ASSERT_TRUE(Type(server, "define devclass bkcls devtype=file directory=" + volumes.path(), "BQX2203I"))
        << server.output();
    ASSERT_TRUE(Type(server, "define devclass dmpcls devtype=file directory=" + dumps.path(), "BQX2203I"))
        << server.output();
    // Taken before the command is sent, so that only output written after this point can satisfy
    // the waits. Both waits start from this offset, so the two messages may come in either order.
    size_t from = server.process()->out().size();
    ASSERT_TRUE(server.process()->writeInput("backup db devclass=bkcls type=full\n"));
    ASSERT_TRUE(server.process()->waitForOutput("BQX4550I", kBoundMs, from)) << server.output();
    ASSERT_TRUE(server.process()->waitForOutput("BQX0986I", kBoundMs, from)) << server.output();
    // The server has to be down before the utility modes work on the same directory.
    ASSERT_EQ(server.Halt(kBoundMs).status, 0) << server.output();
  }
  devconfig = ReadFile(dir.file("devcnfg.out"));
  std::vector<std::string> backup = Files(volumes.path());
  ASSERT_EQ(backup.size(), 1u);

  // From here on the option files name the ports the listeners hold.
  const std::string options = "COMMMETHOD TCPIP\nCOMMMETHOD HTTP\nTCPPORT " + std::to_string(tcp.port) +
                              "\nHTTPPORT " + std::to_string(http.port) +
                              "\nSERVERNAME SERVER1\nDEVCONFIG devcnfg.out\nVOLUMEHISTORY volhist.out\n";
  zoztest::TempDir fresh;
  for (const char* name : {"kvoameng.txt", "kvoen_us.txt"})
    std::filesystem::copy_file(dir.file(name), fresh.file(name));
  for (const char* name : {"log1.dsm", "db1.dsm"}) {
    // Created empty, then extended to 17 << 20 = 17,825,792 bytes.
    fresh.write(name, "");
    std::filesystem::resize_file(fresh.file(name), static_cast<uintmax_t>(17) << 20);
  }
  // Rewrites both files before every run, so each directory gets the listeners' ports and the
  // device configuration saved from the first server. The streams are temporaries, closed at the
  // end of their statements and so flushed before the program starts.
  auto run = [&](const zoztest::TempDir& where, const std::vector<std::string>& args) {
    std::ofstream(where.file("kvosta.opt")) << options;
    std::ofstream(where.file("devcnfg.out")) << devconfig;
    zoztest::ProcOptions o;
    o.dir = where.path();
    o.setEnv["ZOZUZAR_DIR"] = where.path();
    // Keeps a value inherited from the test's own environment from reaching the program.
    o.unsetEnv.push_back("ZOZUZAR_CONFIG");
    o.timeoutMs = 120000;
    std::vector<std::string> all = {"-serverrole"};
    all.insert(all.end(), args.begin(), args.end());
    return zoztest::RunProgram(all, o);
  };

  struct Mode {
    const zoztest::TempDir* where;
    std::vector<std::string> args;
  };
  // The order counts: dumpdb writes the volume that loaddb reads further down. format gets a
  // directory of its own because dir already holds the database.
  std::vector<Mode> modes = {
      {&dir, {"auditdb"}},
      {&dir, {"dumpdb", "devclass=dmpcls"}},
      {&dir, {"restore", "db", "devclass=bkcls", "volumenames=" + backup[0], "commit=yes"}},
      {&fresh, {"format", "1", "log1.dsm", "1", "db1.dsm"}},
  };
  for (const Mode& m : modes) {
    zoztest::ProcResult r = run(*m.where, m.args);
    const std::string said = zoztest::Flat(r.out + r.err);
    // A timeout ends the test, while the EXPECT checks below let the remaining modes run and
    // report too.
    ASSERT_FALSE(r.timedOut) << m.args[0];
    EXPECT_EQ(r.status, 0) << m.args[0] << "\n" << said;
    for (const char* id : {"BQX8190I", "BQX8200I", "BQX8202E", "BQX8191E"})
      EXPECT_EQ(said.find(id), std::string::npos) << m.args[0] << " " << id << "\n" << said;
    EXPECT_TRUE(tcp.Takes()) << m.args[0];
    EXPECT_TRUE(http.Takes()) << m.args[0];
  }

  // LOADFORMAT and LOADDB of the dump in a directory of their own.
  std::vector<std::string> dump = Files(dumps.path());
  ASSERT_EQ(dump.size(), 1u);
  zoztest::TempDir target;
  for (const char* name : {"kvoameng.txt", "kvoen_us.txt"})
    std::filesystem::copy_file(dir.file(name), target.file(name));
  for (const char* name : {"log1.dsm", "db1.dsm"}) {
    target.write(name, "");
    std::filesystem::resize_file(target.file(name), static_cast<uintmax_t>(17) << 20);
  }
  // loadformat must come first, as it prepares the log and database files that loaddb then fills.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"loadformat", "1", "log1.dsm", "1", "db1.dsm"}, {"loaddb", "devclass=dmpcls", "volumenames=" + dump[0]}}) {
    zoztest::ProcResult r = run(target, args);
    const std::string said = zoztest::Flat(r.out + r.err);
    ASSERT_FALSE(r.timedOut) << args[0];
    EXPECT_EQ(r.status, 0) << args[0] << "\n" << said;
    for (const char* id : {"BQX8190I", "BQX8200I", "BQX8202E", "BQX8191E"})
      EXPECT_EQ(said.find(id), std::string::npos) << args[0] << " " << id << "\n" << said;
    EXPECT_TRUE(tcp.Takes()) << args[0];
    EXPECT_TRUE(http.Takes()) << args[0];
  }
}

}  // namespace
