// Test support: two or three server-role programs that know each other, on
// free loopback ports, each in a directory of its own.
//
//   zoztest::ServerGroup group({"SRVA", "SRVB"});
//   ASSERT_TRUE(group.Start()) << group.error();
//   ASSERT_TRUE(group.Type(0, "define eventserver SRVB", "BQX"));
//   group.Kill(1);  ...  ASSERT_TRUE(group.Restart(1));
//
// Each server's password is drawn for the group and kept in a file of mode
// 0600 in its directory (passwordFile). Each device configuration holds the
// server's own name and password and a DEFINE SERVER line for every other
// member, as the program's own SETSTORAGESERVER mode writes them. A member
// can be halted, killed and started again on its database and its port; it
// can run as a test program (ServerRoleConfig::program and args, e.g. one
// that sets its clock with tests/support/test_clock.h) and carry a storage
// agent (AgentDevconfig gives the agent's lines for a member as its database
// server). RegisterAsNodes registers every other member as a node of type
// SERVER on a member.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/server_role.h"

namespace zoztest {

class ServerGroup {
 public:
  // `names` of two or three servers; `base` is the start configuration of
  // every member (its name, port and device configuration are the group's).
  explicit ServerGroup(std::vector<std::string> names, const ServerRoleConfig& base = ServerRoleConfig());
  ~ServerGroup();

  // Draws the ports and passwords, writes every directory and starts every
  // member: true when all are ready (else error() says why).
  bool Start();
  // Member i starts with `config` in place of the group's base (before
  // Start): a test program that sets its own clock, for one.
  void UseConfig(int i, const ServerRoleConfig& config) {
    members_[i].custom = true;
    members_[i].config = config;
  }
  // Words added to member i's DEFINE SERVER line for member k (before
  // Start): "PASSWORD=..." for the node it signs on as there, for one.
  void AddToDefinition(int i, int k, const std::string& words) { members_[i].definitionWords[k] = words; }
  int size() const { return static_cast<int>(members_.size()); }
  ServerRole& server(int i) { return *members_[i].role; }
  const std::string& name(int i) const { return members_[i].name; }
  int port(int i) const { return members_[i].port; }
  // The file (mode 0600) that holds member i's server password, and the
  // password read from it.
  std::string passwordFile(int i) const;
  std::string Password(int i) const;
  const std::string& error() const { return error_; }

  // Types a console command on member i and waits, bounded, for `expected`
  // in what it writes afterwards.
  bool Type(int i, const std::string& command, const std::string& expected, int timeoutMs = 30000);
  // Member i's output from `from` on.
  std::string OutputFrom(int i, size_t from);

  ProcResult Halt(int i);
  ProcResult Kill(int i);
  // Starts member i again on its database and its port.
  bool Restart(int i);

  // Registers every other member as a node of type SERVER on member i.
  bool RegisterAsNodes(int i);
  // A storage agent that member i serves as its database server: AddAgent
  // (before Start) puts the agent's definition into every member's device
  // configuration; AgentDevconfig gives the agent's own lines for member i.
  void AddAgent(const std::string& agentName, const std::string& agentPassword) {
    agents_.push_back({agentName, agentPassword});
  }
  std::string AgentDevconfig(int i, const std::string& agentName, const std::string& agentPassword);

 private:
  struct Member {
    std::string name;
    std::string dir;
    int port = 0;
    std::unique_ptr<TempDir> own;
    std::unique_ptr<ServerRole> role;
    ServerRoleConfig config;
    bool custom = false;
    std::map<int, std::string> definitionWords;
  };
  struct Agent {
    std::string name;
    std::string password;
  };
  bool Prepare(int i);
  std::vector<Member> members_;
  std::vector<Agent> agents_;
  ServerRoleConfig base_;
  std::string error_;
};

}  // namespace zoztest
