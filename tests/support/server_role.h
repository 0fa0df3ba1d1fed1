// Test support: the program in the server role as a separate process, the
// database server that agent-side tests talk to over loopback.
//
// A ServerRole prepares its directory (a TempDir of its own, or one the test
// gives): the message repositories, the option file kvosta.opt (TCP/IP on
// loopback, a TCP port drawn free, SERVERNAME, DEVCONFIG devcnfg.out and the
// caller's extra option lines) and the device configuration file. Start()
// runs the built program as `zozuzar -serverrole` there (fork and exec; its
// standard input stays open as its console) and waits, bounded, for message
// 993; a port that another process took before the bind is drawn again. The
// first start in a directory formats its database (log.dsm, db.dsm), later
// starts open it and recover it. Halt() types HALT on the console,
// Terminate() sends SIGTERM, Kill() SIGKILL; each waits, bounded, for the
// end (killed past the bound). The destructor kills a process still running.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace zoztest {

struct ServerRoleConfig {
  std::string serverName = "DBSRV1";
  // Added to the option file.
  std::string extraOptions;
  // The device configuration file's text; empty: SET SERVERNAME with the
  // server's name and SET SERVERHLADDRESS 127.0.0.1.
  std::string devconfig;
  // The program to run (empty: the built program) and its environment; a
  // test program started as the program gives its own arguments instead of
  // the role word (and passes the role word to kvoservMain itself).
  std::string program;
  std::vector<std::string> args;
  std::map<std::string, std::string> setEnv;
  int startTimeoutMs = 60000;
  // The TCP port to listen on; 0: one drawn free (drawn again when taken).
  // A given port is tried once.
  int port = 0;
  // The process leads a process group of its own (ProcOptions): for a test
  // that stops it with SIGSTOP.
  bool ownProcessGroup = false;
};

// `config` set to run this test program again as the program, through its
// test `childTest` (a disabled test that ends in RunServerRole, from
// server_role_child.h, when `envName` is set), with `envName` set to 1.
void RunThisProgram(ServerRoleConfig* config, const std::string& childTest, const std::string& envName);

// Runs the built program once in the server role in `dir` with `args` (a
// stand-alone utility, RESTORE DB for one), on that directory's option and
// device configuration files, and returns how it ended (killed after
// `timeoutMs`).
ProcResult RunServerRoleUtility(const std::string& dir, const std::vector<std::string>& args, int timeoutMs);

class ServerRole {
 public:
  // In a directory of its own.
  ServerRole();
  // In `dir`, which the caller keeps (so that a second ServerRole can start
  // again on the same database).
  explicit ServerRole(const std::string& dir);
  ~ServerRole();
  ServerRole(const ServerRole&) = delete;
  ServerRole& operator=(const ServerRole&) = delete;

  const std::string& dir() const { return dir_; }
  // Starts the program and waits for 993: true when it is ready; false when
  // it ended or the bound passed (it is then killed).
  bool Start(const ServerRoleConfig& config = ServerRoleConfig());
  // The TCP port it listens on (0 before a start).
  int port() const { return port_; }
  // What it wrote so far (standard output and error).
  std::string output() const;
  // Its output after reading what it wrote for up to `waitMs` more.
  std::string Console(int waitMs = 100);
  Process* process() { return process_.get(); }

  // HALT typed on its console; SIGTERM; SIGKILL. Each waits for the end
  // within `timeoutMs` (killed past it) and returns how it ended.
  ProcResult Halt(int timeoutMs = 30000);
  ProcResult Terminate(int timeoutMs = 30000);
  ProcResult Kill(int timeoutMs = 10000);

 private:
  void Prepare(const ServerRoleConfig& config, int port);
  std::unique_ptr<TempDir> own_;
  std::string dir_;
  std::unique_ptr<Process> process_;
  int port_ = 0;
};

// Types `command` on the server's console and waits, up to `timeoutMs`, for
// `expected` in the standard output written from then on: false when the
// console could not be written or the text did not come. `from`, when
// given, receives where that output begins.
bool TypeAndWait(ServerRole& server, const std::string& command, const std::string& expected, int timeoutMs,
                 size_t* from = nullptr);

// Types `command`, a DEFINE VOLUME of a disk pool, and waits up to `typeMs`
// for its definition (2206), then up to `onlineMs` for the volume varied
// online (1305), which a thread of its own does once the definition
// commits: until then the pool has no volume to store in. False when
// either did not come.
bool DefineDiskVolume(ServerRole& server, const std::string& command, int typeMs, int onlineMs);

// Types `line` on the server's console and waits, `tenths` tenths of a
// second at the most, for one more `answer` in all it wrote (standard
// output and error, the console's wrapped lines joined as Flat joins
// them): false when the console could not be written or none came.
bool TypeAndCount(ServerRole& server, const std::string& line, const std::string& answer, int tenths);

// The server's standard output from `from` on ("" when there is none).
std::string OutputSince(ServerRole& server, size_t from);

// The device configuration lines that the program's own SETSTORAGESERVER
// mode writes for a server named `myName` with server password `myPassword`
// that defines `serverName` (server password `serverPassword`) on loopback at
// port `serverPort`: the text, or "" when the mode failed (`error` then
// holds its output, when given).
std::string StorageServerLines(const std::string& myName, const std::string& myPassword,
                               const std::string& serverName, const std::string& serverPassword, int serverPort,
                               std::string* error = nullptr);

// The database server of an agent: the server role started in a directory of
// its own with its definition of the agent (the program's SETSTORAGESERVER
// lines, passwords drawn for this start), and the agent's device
// configuration text, which names the server at its port.
class AgentsDatabaseServer {
 public:
  // Starts it for the agent `agentName` whose server password is
  // `agentPassword` (empty: one drawn): true when it is ready (else error()
  // says why).
  bool Start(const std::string& agentName, const std::string& agentPassword = "",
             const std::string& serverName = "DBSRV", const std::string& extraOptions = "");
  // The same with `base`'s server name, options, program, arguments and
  // environment (a test program started as the server role).
  bool StartWith(const ServerRoleConfig& base, const std::string& agentName, const std::string& agentPassword = "");
  const std::string& agentDevconfig() const { return agentDevconfig_; }
  // What starts the storage agent whose directory is `agentDir` against
  // this server: the built program in its own mode with the option file
  // kvosta.opt of that directory, whose SERVERNAME names `dbServerName`,
  // and the agent's device configuration.
  ServerRoleConfig AgentConfig(const std::string& agentDir, const std::string& dbServerName = "DBSRV") const;
  const std::string& error() const { return error_; }
  ServerRole& server() { return server_; }
  // Starts it again on its database and on the port the agent's device
  // configuration names (after a Kill or Halt): true when it is ready.
  bool Restart();

 private:
  ServerRole server_;
  ServerRoleConfig config_;
  std::string agentDevconfig_;
  std::string error_;
};

}  // namespace zoztest
