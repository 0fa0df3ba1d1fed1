// Restores of many small files as a client makes them, in real processes on
// loopback: the program in the server role (the database server and library
// manager, a shared FILE class with two drives) and the built program as its
// storage agent. At the agent's port and at the server's own:
// - the README's client (zozclient) restores more files than it may hold
//   open at once (its descriptors limited to 64), every file byte for
//   byte: each file is closed as the next one begins; the client asks for
//   them in lists of the most entries one ObjRtrv carries (4,094);
// - a list of small objects asked for in one ObjRtrv leaves the session
//   about one data segment an object: an object's data verb goes out with
//   its end, the next object's header and the Confirm the session waits on,
//   not in a write of its own; every object comes back byte for byte;
// - the rows of a long list's windows are read into the same memory window
//   after window, not into megabytes asked of the system and cleared for
//   each (counted as the agent's page faults during the restore).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/road/counting_relay.h"
#include "tests/road/road_test_support.h"
#include "tests/support/node_client.h"
#include "tests/support/process.h"
#include "tests/support/server_role.h"
#include "tests/support/socket_io.h"

namespace {

using zoztest::Bytes;
using zoztest::EndTxnAnswer;

constexpr int kBoundMs = 120000;

class ClientRestore : public ::testing::Test {
 protected:
  void SetUp() override {
    roadtest::FileRoad road;
    road.cls = "crfile";
    road.pool = "crpool";
    road.commands = {{"register node node1 nodepw", "BQX2060I"}};
    std::string error;
    ASSERT_TRUE(roadtest::StartRoadServer(db_, dir_.file("filevols"), road, kBoundMs, &error)) << error;
    ASSERT_TRUE(agent_.Start(roadtest::RoadAgentConfig(db_, agent_))) << agent_.output() << Output();
    roadtest::WriteNodePasswordFile(dir_);
  }
  void TearDown() override { roadtest::HaltAgentAndServer(agent_, db_, kBoundMs); }

  std::string Output() {
    return "--- agent ---\n" + agent_.Console(200) + "\n--- server ---\n" + db_.server().Console(200);
  }

  // zozclient at `port` with `words`, its open descriptors limited to
  // `descriptors` when not 0.
  zoztest::ProcResult Client(int port, const std::vector<std::string>& words, int descriptors = 0) {
    agent_.Console(0);
    db_.server().Console(0);
    zoztest::ProcOptions po;
    po.program = std::string(ZOZ_BINARY_DIR) + "/tests/support/zozclient";
    po.timeoutMs = kBoundMs;
    std::vector<std::string> args = {"-port=" + std::to_string(port), "-node=node1",
                                     "-passwordfile=" + dir_.file("node.pw")};
    args.insert(args.end(), words.begin(), words.end());
    if (descriptors > 0) {
      args.insert(args.begin(),
                  {"-c", "ulimit -n " + std::to_string(descriptors) + " && exec \"$0\" \"$@\"", po.program});
      po.program = "/bin/sh";
    }
    return zoztest::RunProgram(args, po);
  }

  // Each of `files` (its path below the backed-up directory and its data)
  // read back from `into`, the first five that differ named.
  void ExpectRestored(const std::string& into, const std::map<std::string, std::string>& files) {
    int wrong = 0;
    for (const auto& [path, data] : files)
      if (dir_.read(into.substr(dir_.path().size() + 1) + path) != data && ++wrong <= 5) {
        ADD_FAILURE() << path;
      }
    EXPECT_EQ(wrong, 0);
  }

  zoztest::TempDir dir_;
  zoztest::AgentsDatabaseServer db_;
  zoztest::ServerRole agent_;
};

// 700 files of 1 to 6 KiB in two directories, backed up through the agent,
// come back through the agent and from the server, each by a client that
// may hold 64 descriptors open: every file byte for byte, status 0.
TEST_F(ClientRestore, MoreFilesThanTheClientMayHoldOpenComeBackWhole) {
  std::map<std::string, std::string> files;
  std::vector<std::string> words = {"backup"};
  for (int i = 0; i < 700; ++i) {
    const std::string name = std::string(i % 2 == 0 ? "src/a/f" : "src/b/f") + std::to_string(i);
    if (i < 2) std::filesystem::create_directories(dir_.file(name).substr(0, dir_.file(name).rfind('/')));
    Bytes b = roadtest::Content(1024 + static_cast<size_t>((i * 977) % 5120), static_cast<uint32_t>(i), 3);
    files[dir_.file(name)] = std::string(b.begin(), b.end());
    dir_.write(name, files[dir_.file(name)]);
    words.push_back(dir_.file(name));
  }
  zoztest::ProcResult stored = Client(agent_.port(), words);
  ASSERT_EQ(stored.status, 0) << stored.out << stored.err << Output();
  for (int port : {agent_.port(), db_.server().port()}) {
    SCOPED_TRACE(port == agent_.port() ? "through the agent" : "at the server");
    const std::string into = dir_.file(port == agent_.port() ? "back-agent" : "back-server");
    std::filesystem::create_directories(into);
    // Through the agent the client goes by a relay that counts its verbs.
    roadtest::CountingRelay relay;
    const bool counted = port == agent_.port();
    if (counted) {
      ASSERT_TRUE(relay.Start(port));
    }
    zoztest::ProcResult restored = Client(counted ? relay.port() : port, {"restore", into}, 64);
    EXPECT_EQ(restored.status, 0) << restored.err.substr(0, 2000) << Output();
    ExpectRestored(into, files);
    // All 700 in one list: a list of the most entries one ObjRtrv carries.
    if (counted) {
      EXPECT_EQ(relay.Count(VERB_ObjRtrv), 1);
    }
  }
}

// 200 objects of 1 to 7 KiB, in transactions of 20, asked for in one
// ObjRtrv through the agent and from the server: the data segments the
// session sent during it are about one an object (two before: the data verb
// in a write of its own), and every object comes back byte for byte.
TEST_F(ClientRestore, ASmallObjectsDataLeavesWithTheNextObjectsHeader) {
  constexpr int kObjects = 200;
  std::map<std::string, Bytes> sent;
  std::map<std::string, uint64_t> ids;
  {
    auto node = roadtest::SignOnNode1(agent_.port(), {}, [this] { return Output(); });
    const int64_t fs = zoztest::AddHomeFileSpace(*node, kBoundMs);
    ASSERT_GT(fs, 0) << Output();
    zoztest::BackupPolicy policy = zoztest::QueryBackupPolicy(*node, "NODE1", kBoundMs);
    ASSERT_TRUE(policy.found);
    for (int i = 0; i < kObjects; ++i) {
      if (i % 20 == 0) {
        ASSERT_TRUE(node->BeginTxn());
      }
      zoztest::BackInsFields f;
      f.fsId = static_cast<uint32_t>(fs);
      f.mcId = policy.mcId;
      f.cgId = policy.cgId;
      f.hl = "/small";
      f.ll = "/o" + std::to_string(i);
      Bytes data = roadtest::Content(1024 + static_cast<size_t>((i * 733) % 6144), static_cast<uint32_t>(i), 7);
      ASSERT_TRUE(node->BackIns(f, data, true, false)) << Output();
      sent[f.ll] = std::move(data);
      if (i % 20 == 19) {
        std::optional<EndTxnAnswer> a = node->EndTxn(1, false, kBoundMs);
        ASSERT_TRUE(a.has_value() && a->vote == 1) << Output();
      }
    }
    ids = zoztest::ActiveVersions(*node, "NODE1", static_cast<uint32_t>(fs), "/small", kBoundMs);
    node->SignOff();
  }
  ASSERT_EQ(ids.size(), sent.size()) << Output();
  std::vector<zoztest::RtrvEntry> entries;
  for (const auto& [ll, id] : ids) entries.push_back({id, 0, 0});
  for (int port : {agent_.port(), db_.server().port()}) {
    SCOPED_TRACE(port == agent_.port() ? "through the agent" : "at the server");
    auto node = roadtest::SignOnNode1(port, {}, [this] { return Output(); });
    // The figures come from ss (iproute2, which tools/deps.sh installs).
    const long before = zoztest::SegmentsOut(port);
    ASSERT_GE(before, 0) << "no connection figures from ss for port " << port;
    EndTxnAnswer end;
    std::vector<zoztest::RetrievedObject> got =
        node->Retrieve(zoztest::ObjRtrvVerb(11, entries, false), &end, kBoundMs);
    const long after = zoztest::SegmentsOut(port);
    EXPECT_EQ(end.vote, 1) << Output();
    std::map<uint64_t, const zoztest::RetrievedObject*> byId;
    for (const zoztest::RetrievedObject& o : got) byId[o.id] = &o;
    int wrong = 0;
    for (const auto& [ll, id] : ids)
      if ((byId.count(id) == 0 || byId[id]->status != 0 || !(byId[id]->data == sent[ll])) && ++wrong <= 5)
        ADD_FAILURE() << ll;
    EXPECT_EQ(wrong, 0);
    const double perObject = static_cast<double>(after - before) / kObjects;
    std::printf("[ segments ] %.2f data segments an object from port %d\n", perObject, port);
    EXPECT_LE(perObject, 1.3) << Output();
    node->SignOff();
  }
}


// 240 files of 100 bytes to 3 MiB (most small), backed up by zozclient in
// the reverse of their names' order (a directory walk that is not in name
// order does the same): zozclient's restore through the agent asks for the
// members of each aggregate (one place in the version query's answers) in
// the order they were stored in, their object ids' order, so that each read
// goes on from where the one before it ended (about 2.8 data segments a
// file at the database server, 3.3 in name order), and every file comes
// back byte for byte.
TEST_F(ClientRestore, TheClientAsksForTheMembersOfAnAggregateInTheOrderTheyWereStored) {
  constexpr int kFiles = 240;
  std::map<std::string, std::string> files;
  std::vector<std::string> words = {"backup"};
  std::filesystem::create_directories(dir_.file("src/r"));
  for (int i = kFiles - 1; i >= 0; --i) {
    char name[32];
    std::snprintf(name, sizeof name, "src/r/f%04d", i);
    // Sizes spread from 100 bytes to 3 MiB, most small.
    const size_t size = static_cast<size_t>(100.0 * std::pow(2.0, static_cast<double>((i * 7919) % 1500) / 100.0));
    Bytes b = roadtest::Content(size, static_cast<uint32_t>(i), 3);
    files[dir_.file(name)] = std::string(b.begin(), b.end());
    dir_.write(name, files[dir_.file(name)]);
    words.push_back(dir_.file(name));
  }
  zoztest::ProcResult stored = Client(agent_.port(), words);
  ASSERT_EQ(stored.status, 0) << stored.out << stored.err << Output();
  const std::string into = dir_.file("back");
  std::filesystem::create_directories(into);
  // The figures come from ss (iproute2, which tools/deps.sh installs).
  const long before = zoztest::SegmentsIn(db_.server().port());
  ASSERT_GE(before, 0) << "no connection figures from ss for the database server's port";
  zoztest::ProcResult restored = Client(agent_.port(), {"restore", into});
  const long after = zoztest::SegmentsIn(db_.server().port());
  EXPECT_EQ(restored.status, 0) << restored.err.substr(0, 2000) << Output();
  ExpectRestored(into, files);
  const double perFile = static_cast<double>(after - before) / kFiles;
  std::printf("[ requests ] %.2f data segments a file at the database server\n", perFile);
  EXPECT_LE(perFile, 3.05) << Output();
}

// The minor page faults process `pid` has taken (its memory first touched),
// or -1.
long MinorFaults(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command's name (in parentheses, which may hold
  // blanks): state, ppid, pgrp, session, tty, tpgid, flags, minflt.
  const size_t end = stat.rfind(')');
  if (end == std::string::npos) return -1;
  std::istringstream fields(stat.substr(end + 1));
  std::string field;
  for (int i = 0; i < 8; ++i)
    if (!(fields >> field)) return -1;
  return std::atol(field.c_str());
}

// 3,000 files of 100 to 900 bytes, backed up by zozclient through the agent
// and restored through it in one list (six windows of rows and the reads at
// their borders): every file comes back byte for byte, and the agent's page
// faults during the whole restore stay below what the row memory of two
// windows takes (a window's ids, rows and their texts, 512 rows of up to
// 1,950 bytes each in three copies: about 900 pages). Read into memory
// asked of the system and cleared for each window, the restore took about
// 3,900; reused, about 1,400.
TEST_F(ClientRestore, TheWindowsOfALongListAreReadIntoTheSameMemory) {
  constexpr int kFiles = 3000;
  std::map<std::string, std::string> files;
  std::vector<std::string> words = {"backup"};
  std::filesystem::create_directories(dir_.file("src/w"));
  for (int i = 0; i < kFiles; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "src/w/f%05d", i);
    Bytes b = roadtest::Content(100 + static_cast<size_t>((i * 389) % 800), static_cast<uint32_t>(i), 3);
    files[dir_.file(name)] = std::string(b.begin(), b.end());
    dir_.write(name, files[dir_.file(name)]);
    words.push_back(dir_.file(name));
  }
  zoztest::ProcResult stored = Client(agent_.port(), words);
  ASSERT_EQ(stored.status, 0) << stored.out << stored.err << Output();
  const std::string into = dir_.file("back");
  std::filesystem::create_directories(into);
  const int pid = agent_.process()->pid();
  const long before = MinorFaults(pid);
  ASSERT_GE(before, 0) << "no figures from /proc for the agent";
  zoztest::ProcResult restored = Client(agent_.port(), {"restore", into});
  const long faults = MinorFaults(pid) - before;
  EXPECT_EQ(restored.status, 0) << restored.err.substr(0, 2000) << Output();
  ExpectRestored(into, files);
  std::printf("[ faults ] %ld page faults of the agent in the restore of %d files\n", faults, kFiles);
  // The address sanitizer's allocator holds freed memory back and hands out
  // fresh memory (with its shadow) for every allocation of the program, so
  // its build's count says nothing of the windows' reuse.
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(faults, 2400) << Output();
#endif
}

}  // namespace
