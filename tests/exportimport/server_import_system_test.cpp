// Import from another server between two server-role programs on loopback:
// the source S is this test program started as the server role, whose
// export driver (a thread started on request) opens the import on the
// target T through the source side of the exchange and writes an export
// stream that the test-side writer built from the definitions typed on S's
// console; T imports it on the session's thread. Afterwards T's SELECT
// output of the definitions equals S's. An administrator without system
// authority on T is refused (410 on S) and T's session waits for the
// source's SignOff.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "exportimport/ex.h"
#include "kernel/pk.h"
#include "kernel/proc.h"
#include "contract/sm_outbound.h"
#include "tests/support/export_stream_writer.h"
#include "tests/support/process.h"
#include "tests/support/server_group.h"
#include "tests/support/terminal_program.h"
#include "tests/exportimport/ex_two_server_support.h"
#include "tests/support/verb_client.h"
#include "tests/support/server_role_child.h"
#include "tests/support/silent_relay.h"

int kvoservMain(int argc, char** argv);
[[noreturn]] void kvoservExit(int code);

namespace {

using exstream::Ebcdic;
using exstream::Record;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFileAtomically(const std::string& path, const std::string& bytes) {
  std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary);
    out << bytes;
  }
  std::rename(temp.c_str(), path.c_str());
}

// The source's export driver: "export.req" names the target, the
// administrator and the options; "export.stream" holds the stream. The
// result goes to "export.done": the set-up's result, then the writes' and
// the close's (the first that failed). With the pause option the driver
// says "export.ready" once the session is set up and goes on when
// "export.go" is there.
int ExportDriverThread(void*) {
  std::istringstream req(ReadFile("export.req.taken"));
  std::string target, admin;
  int replace = 0, preview = 0, pause = 0;
  req >> target >> admin >> replace >> preview >> pause;
  std::string stream = ReadFile("export.stream");
  SmServSess* s = nullptr;
  int rc = smXiSetupServer2ServerExport(target.c_str(), admin.c_str(), 77, 0, replace, 0, preview, &s);
  int written = 0;
  if (rc == 0) {
    if (pause != 0) {
      WriteFileAtomically("export.ready", "1\n");
      for (int i = 0; i < 6000 && access("export.go", F_OK) != 0; ++i) usleep(10000);
    }
    // The stream in pieces that do not follow the records.
    for (size_t at = 0; at < stream.size() && written == 0; at += 1000) {
      size_t n = std::min<size_t>(1000, stream.size() - at);
      written = smXiWriteExportData(s, reinterpret_cast<const unsigned char*>(stream.data() + at),
                                    static_cast<uint32_t>(n));
    }
    int closed = smXiCloseExportSession(s);
    if (written == 0) written = closed;
  }
  std::remove("export.req.taken");
  WriteFileAtomically("export.done", std::to_string(rc) + " " + std::to_string(written) + "\n");
  return 0;
}

// The source's export as a process of its own, as an export command runs
// it: "export.proc" names the target and the administrator. The process is
// registered (its number in "export.process") with the export's query and
// cancel, the import is opened on the target, and the stream is written in
// records of the largest size until a write fails (a target that takes
// nothing holds the write; only a failed write or a cancel that ends the
// session ends the loop), then closed. The result goes to "export.done":
// the set-up's result and the first failure of the writes and the close.
int ExportProcessThread(void*) {
  std::istringstream req(ReadFile("export.proc.taken"));
  std::string target, admin;
  req >> target >> admin;
  XiParms* r = XiCreateRecord("EXPORT SERVER", "EXPORT SERVER");
  int32_t number = 0;
  if (r == nullptr || procBeginProcess(r->processName, r, xiQuery, xiCancel, xiQueryCounts, &number, r->command,
                                       nullptr) != 0) {
    WriteFileAtomically("export.done", "-1 0\n");
    return 0;
  }
  r->processNumber = number;
  WriteFileAtomically("export.process", std::to_string(number) + "\n");
  SmServSess* s = nullptr;
  int rc = smXiSetupServer2ServerExport(target.c_str(), admin.c_str(), 78, 0, 0, 0, 0, &s);
  int written = 0;
  if (rc == 0) {
    pkAcquireMutex(&r->mutex);
    r->outbound = s;
    pkReleaseMutex(&r->mutex);
    WriteFileAtomically("export.writing", "1\n");
    std::vector<unsigned char> record(XI_MAX_RECORD_SIZE, 0x40);
    for (int i = 0; i < 32768 && written == 0; ++i)  // 1 GiB at most
      written = XiWriteExportData(r, record.data(), XI_MAX_RECORD_SIZE);
    int closed = XiCloseExportStream(r, nullptr);
    if (written == 0) written = closed;
  }
  procEndProcess(number, rc == 0 && written == 0 ? 1 : 0);
  XiFreeRecord(r);
  std::remove("export.proc.taken");
  WriteFileAtomically("export.done", std::to_string(rc) + " " + std::to_string(written) + "\n");
  return 0;
}

TEST(ServerImportSource, DISABLED_Serve) {
  if (std::getenv("ZOZTEST_IMPORT_SOURCE") == nullptr) GTEST_SKIP();
  // Waits for requests of the test; each runs on a thread of the program.
  std::thread([] {
    for (;;) {
      // A request is taken by renaming it, so that each runs once however
      // late this thread looks again.
      if (access("export.done", F_OK) != 0 && std::rename("export.req", "export.req.taken") == 0) {
        int number = 0;
        if (pkBeginNamedThread(ExportDriverThread, nullptr, nullptr, &number, "ExportDriverThread") != 0)
          WriteFileAtomically("export.done", "-1 0\n");
      }
      if (access("export.done", F_OK) != 0 && std::rename("export.proc", "export.proc.taken") == 0) {
        int number = 0;
        if (pkBeginNamedThread(ExportProcessThread, nullptr, nullptr, &number, "ExportProcessThread") != 0)
          WriteFileAtomically("export.done", "-1 0\n");
      }
      usleep(10000);
    }
  }).detach();
  zoztest::RunServerRole();
}

zoztest::ServerRoleConfig SourceConfig() {
  zoztest::ServerRoleConfig config;
  config.program = zoztest::SelfPath();
  config.args = {"--gtest_filter=ServerImportSource.DISABLED_Serve", "--gtest_also_run_disabled_tests"};
  config.setEnv["ZOZTEST_IMPORT_SOURCE"] = "1";
  config.setEnv["ZOZ_PROGRAM"] = zoztest::SelfPath();
  return config;
}

// The definitions, as the source's console defines them and as its
// export stream carries them.
const char* const kSourceCommands[] = {
    "define domain DOMX description=\"Domain X\" backretention=30 archretention=365",
    "define policyset DOMX SETX description=\"set x\"",
    "define mgmtclass DOMX SETX MCX description=\"class x\"",
    "assign defmgmtclass DOMX SETX MCX",
    "define copygroup DOMX SETX MCX STANDARD type=backup frequency=0 mode=modified serialization=shrstatic "
    "verexists=2 verdeleted=1 retextra=30 retonly=60 destination=BACKUPPOOL",
    "define copygroup DOMX SETX MCX STANDARD type=archive frequency=cmd mode=absolute "
    "serialization=shrstatic retver=365 destination=ARCHIVEPOOL",
    "activate policyset DOMX SETX",
    "register node NODEX NODEPW9 domain=DOMX contact=\"node x\"",
};

std::string Stream(int version = 12) {
  auto cg = [](uint16_t type, uint16_t mode, uint16_t verExists, uint16_t verDeleted, uint16_t retExtra,
               uint16_t retOnly, uint16_t retVer) {
    return Record(exstream::kCopyGroup, 43)
        .Text(4, Ebcdic("DOMX"))
        .Text(8, Ebcdic("SETX"))
        .U8(12, 1)
        .Text(13, Ebcdic("MCX"))
        .Text(17, Ebcdic("STANDARD"))
        .U16(21, type)
        .U16(23, type == 1 ? 0xFFFD : 0)
        .U16(25, mode)
        .U16(27, 5)
        .U16(29, verExists)
        .U16(31, verDeleted)
        .U16(33, retExtra)
        .U16(35, retOnly)
        .U16(37, retVer)
        .Text(39, Ebcdic(type == 1 ? "ARCHIVEPOOL" : "BACKUPPOOL"));
  };
  std::string password = "NODEPW9";
  XiEncryptPassword("NODEX", reinterpret_cast<unsigned char*>(password.data()), static_cast<int>(password.size()),
                    0);
  exstream::Stream s;
  s.Add(exstream::HeaderRecord(version, 0, "SRCS"))
      .Add(Record(exstream::kDomain, 16)
               .Text(4, Ebcdic("DOMX"))
               .Text(8, Ebcdic("Domain X"))
               .U16(12, 30)
               .U16(14, 365))
      .Add(Record(exstream::kPolicySet, 17)
               .Text(4, Ebcdic("DOMX"))
               .Text(8, Ebcdic("SETX"))
               .Text(12, Ebcdic("set x"))
               .U8(16, 0))
      .Add(Record(exstream::kPolicySet, 17)
               .Text(4, Ebcdic("DOMX"))
               .Text(8, Ebcdic("SETX"))
               .Text(12, Ebcdic("set x"))
               .U8(16, 1))
      .Add(Record(exstream::kMgmtClass, 22)
               .Text(4, Ebcdic("DOMX"))
               .Text(8, Ebcdic("SETX"))
               .U8(12, 0)
               .Text(13, Ebcdic("MCX"))
               .Text(17, Ebcdic("class x"))
               .U8(21, 1))
      .Add(Record(exstream::kMgmtClass, 22)
               .Text(4, Ebcdic("DOMX"))
               .Text(8, Ebcdic("SETX"))
               .U8(12, 1)
               .Text(13, Ebcdic("MCX"))
               .Text(17, Ebcdic("class x"))
               .U8(21, 1))
      .Add(cg(0, 2, 2, 1, 30, 60, 0).U8(12, 0))
      .Add(cg(1, 3, 0, 0, 0, 0, 365).U8(12, 0))
      .Add(cg(0, 2, 2, 1, 30, 60, 0))
      .Add(cg(1, 3, 0, 0, 0, 0, 365))
      .Add(Record(exstream::kNode, 56)
               .Text(4, Ebcdic("NODEX"))
               .Text(8, Ebcdic("DOMX"))
               .Text(12, password)
               .Text(16, Ebcdic("node x"))
               .U16(24, 2)
               .U16(28, 1)
               .U16(30, 1)
               .U16(44, 1))
      .Add(exstream::TrailerRecord());
  const auto& b = s.bytes();
  return std::string(b.begin(), b.end());
}

class ServerImportSystem : public testing::Test {
 protected:
  void SetUp() override {
    group_.UseConfig(0, SourceConfig());
    // A storage agent whose database server is S.
    group_.AddAgent("AGENT1", agentPassword_);
    ASSERT_TRUE(group_.Start()) << group_.error();
    for (int i : {0, 1}) {
      ASSERT_TRUE(group_.Type(i, "register admin EXPADM EXPPW123", "BQX2068I")) << group_.server(i).output();
    }
  }
  // Runs one export from S to T: the driver's result and write result.
  std::string Export(const std::string& stream, int replace = 0, const std::string& target = "") {
    const std::string dir = group_.server(0).dir();
    std::remove((dir + "/export.done").c_str());
    WriteFileAtomically(dir + "/export.stream", stream);
    WriteFileAtomically(dir + "/export.req", (target.empty() ? group_.name(1) : target) + " EXPADM " + std::to_string(replace) + " 0\n");
    // Both servers' output is read meanwhile, so that neither blocks on a
    // full pipe while the test waits. The bound is three minutes: the export
    // takes seconds alone, but well over a minute among the suite's heaviest
    // tests.
    for (int tries = 0; tries < 36000; ++tries) {
      std::string done = ReadFile(dir + "/export.done");
      if (!done.empty()) return done;
      for (int i : {0, 1}) group_.server(i).process()->waitForOutput(std::string(1, '\x01'), 5);
    }
    return "timeout";
  }
  // What a SELECT answers on member i to the administrative client signed
  // on as EXPADM ("heading: value" lines, an empty line after each row).
  std::string Select(int i, const std::string& statement) {
    return extest::SelectAsExpadm(group_, i, statement);
  }

  // Starts the agent on `port` in `dir`: its process.
  std::unique_ptr<zoztest::Process> StartAgent(zoztest::TempDir* dir, int port) {
    std::string devconfig = group_.AgentDevconfig(0, "AGENT1", agentPassword_);
    EXPECT_FALSE(devconfig.empty()) << group_.error();
    for (const char* name : {"kvoameng.txt", "kvoen_us.txt"}) {
      std::ifstream in(std::string(ZOZ_BINARY_DIR) + "/" + name, std::ios::binary);
      dir->write(name, std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    }
    dir->write("kvosta.opt", "COMMMETHOD TCPIP\nTCPPORT " + std::to_string(port) +
                                 "\nDEVCONFIG devcnfg.out\nSERVERNAME " + group_.name(0) + "\n");
    dir->write("devcnfg.out", devconfig);
    zoztest::ProcOptions options;
    options.dir = dir->path();
    options.setEnv["ZOZUZAR_DIR"] = dir->path();
    options.unsetEnv.push_back("ZOZUZAR_CONFIG");
    options.keepInput = true;
    options.program = ZOZ_PROGRAM_PATH;
    options.timeoutMs = 120000;
    auto agent = std::make_unique<zoztest::Process>(std::vector<std::string>{}, options);
    EXPECT_TRUE(agent->waitForOutput("BQX0916I", 90000)) << agent->out() << agent->err();
    return agent;
  }

  const std::string agentPassword_ = "AGPW" + std::to_string(getpid() % 100000);
  zoztest::ServerGroup group_{std::vector<std::string>{"SRCS", "TGTT"}};
};

TEST_F(ServerImportSystem, DefinitionsArriveAndEqualTheSourcesAndRefusalsLeaveTheSessionWaiting) {
  // Without system authority on T: refused with 410 on S.
  std::string refused = Export(Stream());
  EXPECT_EQ(refused.substr(0, 2), "1 ") << refused << group_.server(0).output();
  EXPECT_TRUE(group_.server(0).process()->waitForOutput("BQX0410E", 10000)) << group_.server(0).output();
  EXPECT_EQ(group_.server(1).output().find("BQX4711I"), std::string::npos);

  ASSERT_TRUE(group_.Type(1, "grant authority EXPADM classes=system", "BQX2076I")) << group_.server(1).output();
  for (const char* command : kSourceCommands)
    ASSERT_TRUE(group_.Type(0, command, "BQX")) << command << group_.server(0).output();
  size_t from = group_.server(1).process()->out().size();
  std::string done = Export(Stream());
  EXPECT_EQ(done, "0 0\n") << group_.server(0).output();
  ASSERT_TRUE(group_.server(1).process()->waitForOutput("BQX0611I", 30000, from)) << group_.server(1).output();
  std::string log = group_.OutputFrom(1, from);
  for (const char* m : {"BQX4711I", "BQX0610I", "BQX0617I", "Policy domains imported: 1.",
                        "Node definitions imported: 1."})
    EXPECT_NE(log.find(m), std::string::npos) << m << "\n" << log;

  const char* const selects[] = {
      "select domain_name, description, backretention, archretention from domains where domain_name='DOMX'",
      "select domain_name, set_name, description from policysets where domain_name='DOMX'",
      "select domain_name, set_name, class_name, defaultmc, description from mgmtclasses where domain_name='DOMX'",
      "select domain_name, set_name, class_name, verexists, verdeleted, retextra, retonly from bu_copygroups "
      "where domain_name='DOMX'",
      "select domain_name, set_name, class_name, retver from ar_copygroups where domain_name='DOMX'",
      "select node_name, domain_name, contact from nodes where domain_name='DOMX'",
  };
  for (const char* statement : selects) {
    SCOPED_TRACE(statement);
    std::string source = Select(0, statement), target = Select(1, statement);
    EXPECT_NE(source.find(": DOMX"), std::string::npos) << source;
    EXPECT_EQ(target, source);
  }

  // Again with replace off: nothing is counted.
  from = group_.server(1).process()->out().size();
  EXPECT_EQ(Export(Stream()), "0 0\n");
  ASSERT_TRUE(group_.server(1).process()->waitForOutput("BQX0611I", 30000, from)) << group_.server(1).output();
  log = group_.OutputFrom(1, from);
  EXPECT_NE(log.find("Policy domains imported: 0."), std::string::npos) << log;
  EXPECT_NE(log.find("Node definitions imported: 0."), std::string::npos) << log;
}

// The same import into a storage agent: its command table answers the
// definition commands as not supported, so nothing counts as imported and
// each refused definition is an error.
// A target gone between the set-up and the end of the stream: the stream's
// bytes wait in the send buffer until the close, whose flush then fails,
// and the close says so rather than reporting a complete export.
TEST_F(ServerImportSystem, AnExportWhoseTargetWentAwayIsNotReportedComplete) {
  ASSERT_TRUE(group_.Type(1, "grant authority EXPADM classes=system", "BQX2076I")) << group_.server(1).output();
  const std::string dir = group_.server(0).dir();
  WriteFileAtomically(dir + "/export.stream", Stream());
  WriteFileAtomically(dir + "/export.req", group_.name(1) + " EXPADM 0 0 1\n");
  bool ready = false;
  for (int tries = 0; tries < 12000 && !ready; ++tries) {
    ready = access((dir + "/export.ready").c_str(), F_OK) == 0;
    if (!ready)
      for (int i : {0, 1}) group_.server(i).process()->waitForOutput(std::string(1, '\x01'), 5);
  }
  ASSERT_TRUE(ready) << group_.server(0).output() << group_.server(1).output();
  group_.Kill(1);
  WriteFileAtomically(dir + "/export.go", "1\n");
  std::string done;
  for (int tries = 0; tries < 12000 && done.empty(); ++tries) {
    done = ReadFile(dir + "/export.done");
    if (done.empty()) group_.server(0).process()->waitForOutput(std::string(1, '\x01'), 5);
  }
  ASSERT_EQ(done.substr(0, 2), "0 ") << done << group_.server(0).output();
  EXPECT_NE(done, "0 0\n") << group_.server(0).output();
}

// A target that signs on and then falls silent does not hold the export:
// S reaches T through a relay that holds the ImportServer request back (no
// answer), or passes it and T's answer and then takes nothing more of the
// stream (S's sends stop once the buffers are full). Each wait ends within
// S's communication time-out (3 s here) with the export failed and its
// messages; with a long time-out, CANCEL PROCESS of the export ends the
// wait of its write at once.
TEST_F(ServerImportSystem, AnExportToATargetThatFallsSilentEndsWithinItsBoundOrAtItsCancel) {
  ASSERT_TRUE(group_.Type(1, "grant authority EXPADM classes=system", "BQX2076I")) << group_.server(1).output();
  const std::string dir = group_.server(0).dir();
  const std::string target = group_.name(1);
  struct Case {
    const char* what;
    zoztest::SilentRelay::Mode mode;
    int commTimeout;
    bool cancel;
    const char* result;  // what the driver reports
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {"the import request not answered", zoztest::SilentRelay::kHoldBack, 3, false, "8 0\n",
       {"BQX71d7E", "BQX3174E"}},
      {"the stream not taken", zoztest::SilentRelay::kStopReading, 3, false, "0 -1\n", {"BQX71d7E", "BQX0662E"}},
      {"the stream not taken, the export cancelled", zoztest::SilentRelay::kStopReading, 600, true, "0 -1\n",
       {"BQX0662E"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zoztest::SilentRelay relay(group_.port(1), SM_IMPORT_SERVER_VERB, c.mode);
    ASSERT_GT(relay.port(), 0);
    ASSERT_TRUE(group_.Type(0, "setopt commtimeout " + std::to_string(c.commTimeout), "BQX"))
        << group_.server(0).output();
    ASSERT_TRUE(group_.Type(0, "update server " + target + " lladdress=" + std::to_string(relay.port()), "BQX1662I"))
        << group_.server(0).output();
    for (const char* f : {"/export.done", "/export.process", "/export.writing"}) std::remove((dir + f).c_str());
    const size_t from = group_.server(0).process()->out().size();
    WriteFileAtomically(dir + "/export.proc", target + " EXPADM\n");
    ASSERT_TRUE(relay.WaitSilenced(1, 120000)) << group_.server(0).output();
    auto started = std::chrono::steady_clock::now();
    if (c.cancel) {
      // Once the export writes on its session to T, the cancel ends it.
      std::string number;
      for (int tries = 0; tries < 12000 && (number.empty() || access((dir + "/export.writing").c_str(), F_OK) != 0);
           ++tries) {
        number = ReadFile(dir + "/export.process");
        group_.server(0).process()->waitForOutput(std::string(1, '\x01'), 10);
      }
      ASSERT_FALSE(number.empty()) << group_.server(0).output();
      started = std::chrono::steady_clock::now();
      ASSERT_TRUE(group_.Type(0, "cancel process " + std::to_string(std::atoi(number.c_str())), "BQX"))
          << group_.server(0).output();
    }
    std::string done;
    for (int tries = 0; tries < 12000 && done.empty(); ++tries) {
      done = ReadFile(dir + "/export.done");
      if (done.empty())
        for (int i : {0, 1}) group_.server(i).process()->waitForOutput(std::string(1, '\x01'), 5);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(done, c.result) << group_.server(0).output().substr(from);
    // Well within the bound of a loaded machine (the time-out or the
    // cancel); without one the export waits until the test's own bound.
    EXPECT_LT(seconds, 45) << group_.server(0).output().substr(from);
    for (const std::string& m : c.messages)
      EXPECT_TRUE(group_.server(0).process()->waitForOutput(m, 20000, from)) << m << "\n"
                                                                            << group_.server(0).output().substr(from);
  }
  ASSERT_TRUE(group_.Type(0, "update server " + target + " lladdress=" + std::to_string(group_.port(1)), "BQX1662I"))
      << group_.server(0).output();
}

TEST_F(ServerImportSystem, AStorageAgentCountsItsUnsupportedDefinitionsAsNotImported) {
  int agentPort = zoztest::FreeTcpPortIn(20000, 32767);
  ASSERT_TRUE(group_.Type(0, "grant authority EXPADM classes=system", "BQX2076I")) << group_.server(0).output();
  // S knows its servers from its device configuration: its definition of
  // the agent gets the agent's port there, and S starts again with it.
  ASSERT_TRUE(group_.Type(0, "update server AGENT1 lladdress=" + std::to_string(agentPort), "BQX1662I"))
      << group_.server(0).output();
  // The command's commit writes the device configuration again, after its
  // message: the agent's line with its new port.
  const std::string devconfigPath = group_.server(0).dir() + "/devcnfg.out";
  const std::string port = "LLADDRESS=" + std::to_string(agentPort) + " ";
  auto agentLine = [&] {
    std::istringstream in(ReadFile(devconfigPath));
    for (std::string line; std::getline(in, line);)
      if (line.find("AGENT1") != std::string::npos) return line;
    return std::string();
  };
  std::string line = agentLine();
  for (int tries = 0; tries < 6000 && line.find(port) == std::string::npos; ++tries) {
    group_.server(0).process()->waitForOutput(std::string(1, '\x01'), 10);
    line = agentLine();
  }
  ASSERT_NE(line.find(port), std::string::npos) << line << "\n" << group_.server(0).output();
  EXPECT_EQ(group_.Halt(0).status, 0);
  ASSERT_TRUE(group_.Restart(0)) << group_.server(0).output();
  zoztest::TempDir dir;
  std::unique_ptr<zoztest::Process> agent = StartAgent(&dir, agentPort);
  ASSERT_FALSE(HasFailure());
  size_t from = agent->out().size();
  std::string done = Export(Stream(), 0, "AGENT1");
  ASSERT_EQ(done, "0 0\n") << group_.server(0).Console(1000) << agent->out();
  ASSERT_TRUE(agent->waitForOutput("BQX0611I", 60000, from)) << agent->out();
  std::string log = agent->out().substr(from);
  // Every definition was answered as not supported, and the import went on
  // to the trailer.
  for (const char* m : {"BQX4711I", "BQX0617I", "Policy domains imported: 0.", "Policy sets imported: 0.",
                        "Management classes imported: 0.", "Copy groups imported: 0.",
                        "Node definitions imported: 0.", "BQX0634W"})
    EXPECT_NE(log.find(m), std::string::npos) << m << "\n" << log;
  EXPECT_GE(zoztest::Occurrences(log, "BQX0730E"), 9) << log;
  ASSERT_TRUE(agent->writeInput("halt\n"));
  zoztest::ProcResult r = agent->wait(60000);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

}  // namespace
