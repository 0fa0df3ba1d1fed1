// Helpers of the storage agent's LAN-free tests: the objects' contents, the
// default ids the database server's helper seeds for a node, NODE1 signed
// on through a port, a range of an object read back, a FILE road defined on
// the agent's database server and the agent started on it, and the agent and
// its database server halted after a case.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/node_client.h"
#include "tests/support/process.h"
#include "tests/support/server_role.h"

namespace roadtest {

// `size` bytes of an xorshift sequence from `seed` (its state started at
// seed * 2654435761 + `start`); the first byte is never 1.
inline zoztest::Bytes Content(size_t size, uint32_t seed, uint32_t start) {
  zoztest::Bytes b(size);
  uint32_t x = seed * 2654435761u + start;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b[i] = static_cast<uint8_t>(x);
  }
  if (size > 0 && b[0] == 1) b[0] = 0;
  return b;
}

// The management-class and backup copy-group ids of `node`'s default
// class, and its archive copy group's id in *archiveCgId when asked for
// (-1 when it has none), asked of the helper of the database server
// `server` ("seed-ids", answered in "ids-seeded"): false when none came or
// the backup copy group is missing.
inline bool SeedIds(zoztest::ServerRole& server, const std::string& node, int* mcId, int* cgId,
                    int* archiveCgId = nullptr) {
  std::string dir = server.dir();
  std::remove((dir + "/ids-seeded").c_str());
  std::ofstream(dir + "/seed-ids") << node << "\n";
  for (int i = 0; i < 2400; ++i) {
    std::ifstream in(dir + "/ids-seeded");
    int archive = -1;
    if (in >> *mcId >> *cgId >> archive) {
      if (archiveCgId != nullptr) *archiveCgId = archive;
      return *cgId >= 0;
    }
    server.process()->waitForOutput(std::string(1, '\x01'), 50);
  }
  return false;
}

// NODE1 connected through `port` and signed on with the capabilities
// `caps`; a failure is reported with the sign-on's results and `output`.
inline std::unique_ptr<zoztest::NodeClient> SignOnNode1(int port, std::vector<int> caps,
                                                        const std::function<std::string()>& output) {
  auto client = std::make_unique<zoztest::NodeClient>();
  EXPECT_TRUE(client->Connect(port));
  zoztest::NodeSignOnOptions o;
  o.name = "NODE1";
  o.password = "NODEPW";
  o.caps = std::move(caps);
  zoztest::NodeSignOn outcome;
  EXPECT_TRUE(client->SignOn(o, &outcome)) << "result " << outcome.result << " auth " << outcome.authResult << "\n"
                                           << output();
  return client;
}

// Bytes `offset` to `offset` + `length` of object `id` retrieved through
// `node` within `boundMs` (the answer in *end): one object, whole, exactly
// that range of `whole`; a failure is reported with `output`.
inline void ExpectRangeBack(zoztest::NodeClient& node, uint64_t id, const zoztest::Bytes& whole, size_t offset,
                            size_t length, zoztest::EndTxnAnswer* end, const std::function<std::string()>& output,
                            int boundMs) {
  std::vector<zoztest::RetrievedObject> got =
      node.Retrieve(zoztest::ObjRtrvVerb(11, {{id, offset, length}}, true), end, boundMs);
  ASSERT_EQ(got.size(), 1u) << output();
  EXPECT_EQ(got[0].status, 0) << output();
  EXPECT_TRUE(got[0].data == zoztest::Bytes(whole.begin() + static_cast<long>(offset),
                                            whole.begin() + static_cast<long>(offset + length)))
      << got[0].data.size() << " bytes back";
}

// A FILE road for AGENT1: the shared device class `cls` of `drives` drives
// over a directory of volumes of `capacity`, the primary pool `pool` of
// `maxscratch` scratch volumes, the pools of `pools`, the standard class's
// backups sent to `destination` (the primary pool when empty), the commands
// of `commands`, then a path from AGENT1 to each drive (CLS1, CLS2, ...).
struct FileRoad {
  std::string cls;
  std::string pool;
  int drives = 2;
  std::string capacity = "64M";
  int maxscratch = 20;
  std::vector<std::pair<std::string, std::string>> pools;  // command, its reply
  std::string destination;
  std::vector<std::pair<std::string, std::string>> commands;
};

inline bool TypeRoadCommand(zoztest::ServerRole& server, const std::string& command, const std::string& reply,
                            int boundMs, std::string* error) {
  if (zoztest::TypeAndWait(server, command, reply, boundMs)) return true;
  *error = command + "\n" + server.Console(200);
  return false;
}

// The agent's database server started for AGENT1 with the road tests'
// communication time-outs, and `road` defined on it over `volumes` (made
// here); false with what failed in *error.
inline bool StartRoadServer(zoztest::AgentsDatabaseServer& db, const std::string& volumes, const FileRoad& road,
                            int boundMs, std::string* error) {
  std::filesystem::create_directories(volumes);
  if (!db.Start("AGENT1", "", "DBSRV", "COMMTIMEOUT 600\nIDLETIMEOUT 600\n")) {
    *error = db.error();
    return false;
  }
  zoztest::ServerRole& server = db.server();
  std::vector<std::pair<std::string, std::string>> typed = {
      {"define devclass " + road.cls + " devtype=file shared=yes mountlimit=" + std::to_string(road.drives) +
           " maxcapacity=" + road.capacity + " directory=" + volumes,
       "BQX2203I"},
      {"define stgpool " + road.pool + " " + road.cls + " maxscratch=" + std::to_string(road.maxscratch), "BQX2200I"},
  };
  typed.insert(typed.end(), road.pools.begin(), road.pools.end());
  typed.push_back({"update copygroup standard standard standard standard type=backup destination=" +
                       (road.destination.empty() ? road.pool : road.destination),
                   "BQX1532I"});
  typed.push_back({"activate policyset standard standard", "BQX1519I"});
  typed.insert(typed.end(), road.commands.begin(), road.commands.end());
  std::string upper = road.cls;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (int i = 1; i <= road.drives; ++i) {
    typed.push_back({"define path agent1 " + upper + std::to_string(i) + " srctype=server desttype=drive library=" +
                         road.cls + " device=file directory=" + volumes,
                     "BQX1720I"});
  }
  for (const auto& [command, reply] : typed) {
    if (!TypeRoadCommand(server, command, reply, boundMs, error)) return false;
  }
  return true;
}

// The agent's configuration on the database server `db` (its options file
// in its own directory, the tests' communication time-outs).
inline zoztest::ServerRoleConfig RoadAgentConfig(zoztest::AgentsDatabaseServer& db, zoztest::ServerRole& agent) {
  zoztest::ServerRoleConfig config;
  config.serverName = "DBSRV";
  config.devconfig = db.agentDevconfig();
  config.extraOptions = "COMMTIMEOUT 600\nIDLETIMEOUT 600\n";
  config.args = {"-o", agent.dir() + "/kvosta.opt"};
  return config;
}

// NODE1's password in node.pw of `dir`, readable by its owner alone, for
// the client's -passwordfile.
inline void WriteNodePasswordFile(const zoztest::TempDir& dir) {
  dir.write("node.pw", "NODEPW\n");
  chmod(dir.file("node.pw").c_str(), 0600);
}

// The agent halted (it must end cleanly), then its database server.
inline void HaltAgentAndServer(zoztest::ServerRole& agent, zoztest::AgentsDatabaseServer& db, int boundMs) {
  if (agent.process() != nullptr) {
    EXPECT_EQ(agent.Halt(boundMs).status, 0) << agent.output();
  }
  if (db.server().process() != nullptr) db.server().Halt(boundMs);
}

}  // namespace roadtest
