// The fixture half that the node system tests of the server role share:
// this test program started again as the server role (StartRole, or the
// test's own SetUp filling `server_`), its console, the request files its
// child helpers answer, and the node NODE1 (password NODEPW) signed on
// through the project's client node, with the objects it backs up and
// reads back. The role is halted at the end and must stop with status 0.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/session/admin_test_support.h"
#include "tests/support/node_client.h"
#include "tests/support/process.h"
#include "tests/support/road_child.h"
#include "tests/support/server_role.h"
#include "tests/support/terminal_program.h"
#include "tests/support/signed_on_node.h"
#include "tests/support/server_role_checks.h"

namespace nodetest {

// An object a test backs up: its low-level name and its size.
struct Obj {
  std::string ll;
  size_t size;
};

class NodeRoleTest : public ::testing::Test {
 protected:
  void TearDown() override {
    zoztest::ExpectCleanHalt(server_.get(), [&] { return server_->output(); });
    server_.reset();
  }

  // The server role as the child test `child`.DISABLED_Serve of this
  // program, which serves when `env` is set; long session time-outs and
  // `options` in its option file.
  static zoztest::ServerRoleConfig RoleConfig(const std::string& child, const std::string& env,
                                              const std::string& options = "") {
    zoztest::ServerRoleConfig config;
    config.extraOptions = "COMMTIMEOUT 600\nIDLETIMEOUT 600\n" + options;
    config.program = zoztest::SelfPath();
    config.args = {"--gtest_filter=" + child + ".DISABLED_Serve", "--gtest_also_run_disabled_tests"};
    config.setEnv[env] = "1";
    return config;
  }
  // Starts the server role on the database in `dir` ("" a directory of its
  // own); false when it did not come up.
  bool StartRole(const zoztest::ServerRoleConfig& config, const std::string& dir = "") {
    server_ = dir.empty() ? std::make_unique<zoztest::ServerRole>() : std::make_unique<zoztest::ServerRole>(dir);
    return server_->Start(config);
  }

  // Types a console command and waits for `expected` in what follows it.
  bool Type(const std::string& command, const std::string& expected, int timeoutMs = 120000) {
    return zoztest::TypeAndWait(*server_, command, expected, timeoutMs);
  }
  // The console's output of `command` up to the prompt after the message
  // `last`, its lines joined ("" when `last` did not come).
  std::string Run(const std::string& command, const std::string& last) {
    size_t from = server_->process()->out().size();
    if (!server_->process()->writeInput(command + "\n") || !server_->process()->waitForOutput(last, 120000, from))
      return "";
    size_t at = server_->process()->out().find(last, from);
    server_->process()->waitForOutput("VEK:", 60000, at + 1);
    std::string text = server_->process()->out().substr(from);
    return Joined(text.substr(0, text.find("VEK:", at - from + 1)));
  }
  // The console's output of `command` as it stands once the message `last`
  // came, up to `tail` characters after it, its lines joined ("" when
  // `last` did not come). For the end of a process that runs after the
  // prompt came back, where no prompt follows the message.
  std::string RunUntil(const std::string& command, const std::string& last, size_t tail = std::string::npos) {
    size_t from = server_->process()->out().size();
    if (!server_->process()->writeInput(command + "\n") || !server_->process()->waitForOutput(last, 120000, from))
      return "";
    size_t at = server_->process()->out().find(last, from);
    size_t length = tail == std::string::npos ? std::string::npos : at - from + last.size() + tail;
    return Joined(server_->process()->out().substr(from, length));
  }
  // Runs a MOVE DATA from the console and waits for the end of its process
  // (1141, or a failure among 1143 to 1160): the console's output from the
  // command on, its lines joined ("" when no end came).
  std::string MoveDataRun(const std::string& command) {
    size_t from = server_->process()->out().size();
    if (!server_->process()->writeInput(command + "\n")) return "";
    for (int i = 0; i < 900; ++i) {
      std::string out = server_->process()->out().substr(from);
      for (int n = 1141; n <= 1160; ++n)
        if (n != 1142 && out.find("BQX" + std::to_string(n)) != std::string::npos) return Joined(out);
      server_->process()->waitForOutput(std::string(1, '\x01'), 200);
    }
    return "";
  }
  // The console's output from `from` on, its wrapped lines joined.
  std::string Console(size_t from) { return Joined(server_->process()->out().substr(from)); }
  // Whether Console(from) holds `text` within `timeoutMs`, however the
  // console wrapped it: a message's number comes out before the rest of its
  // text.
  bool ConsoleHas(size_t from, const std::string& text, int timeoutMs = 60000) {
    for (int waited = 0; waited < timeoutMs; waited += 50) {
      if (zoztest::ConsoleHas(Console(from), text)) return true;
      server_->process()->waitForOutput(std::string(1, '\x01'), 50, from);
    }
    return zoztest::ConsoleHas(Console(from), text);
  }
  static std::string Joined(std::string text) {
    for (char& ch : text)
      if (ch == '\n') ch = ' ';
    return text;
  }

  // Writes `text` into the request file of a child helper and waits for its
  // answer file's first line.
  std::string Ask(const std::string& request, const std::string& text, const std::string& answer) {
    std::string dir = server_->dir();
    std::remove((dir + "/" + answer).c_str());
    zoztest::TellFile(dir + "/" + request, text + "\n");
    return WaitFor(answer);
  }
  // The first line of the file `answer` once the child wrote it ("" after
  // about a minute); the server's output is read meanwhile.
  std::string WaitFor(const std::string& answer) {
    std::string dir = server_->dir();
    for (int i = 0; i < 1200; ++i) {
      std::ifstream in(dir + "/" + answer);
      std::string line;
      if (std::getline(in, line) && !line.empty()) return line;
      server_->process()->waitForOutput(std::string(1, '\x01'), 50);
    }
    return "";
  }

  // The FILE device class FILECLASS of 4 MiB volumes (four mounted at a
  // time) in the folder `volumes`, which is made, and its pool FILEPOOL of
  // up to 20 of them as the node's destination. A command that is not
  // answered is a fatal failure (the caller wraps the call in
  // ASSERT_NO_FATAL_FAILURE).
  void DefineFilePool(const std::string& volumes) {
    std::filesystem::create_directory(volumes);
    for (const auto& [command, answer] : std::vector<std::pair<std::string, std::string>>{
             {"define devclass fileclass devtype=file directory=" + volumes + " maxcapacity=4M mountlimit=4",
              "BQX2203I"},
             {"define stgpool filepool fileclass maxscratch=20", "BQX2200I"}})
      ASSERT_TRUE(Type(command, answer)) << command << "\n" << server_->output();
    ASSERT_TRUE(BindNode("filepool")) << server_->output();
  }
  // The FILE device class FILECLASS of 1 MiB volumes (eight mounted at a
  // time) in the folder `volumes`, which is made, after the administrator
  // SQLADMIN: true when both are defined.
  bool DefineFileClass(const std::string& volumes) {
    std::filesystem::create_directory(volumes);
    return RegisterSqlAdmin() &&
           Type("define devclass fileclass devtype=file directory=" + volumes + " maxcapacity=1M mountlimit=8",
                "BQX2203I");
  }

  // The administrator SQLADMIN (password SQLPW) with system authority, for
  // Admin and Values.
  bool RegisterSqlAdmin() {
    return Type("register admin sqladmin sqlpw", "BQX2068I") &&
           Type("grant authority sqladmin classes=system", "BQX2076I");
  }
  // A command's answer over an administrative session of SQLADMIN, and the
  // values alone, one a line.
  std::string Admin(const std::string& command) {
    return admintest::Ask(server_->port(), "SQLADMIN", "SQLPW", command);
  }
  std::string Values(const std::string& select) {
    return admintest::AskValues(server_->port(), "SQLADMIN", "SQLPW", select);
  }
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(line);
    return out;
  }
  // The values of `command` grouped by `columns` into rows, each row's
  // values joined by `separator` (every value is one line, an empty one
  // included).
  std::vector<std::string> ValueRows(const std::string& command, int columns, const std::string& separator) {
    std::vector<std::string> values, rows;
    std::istringstream in(Values(command));
    for (std::string line; std::getline(in, line);) values.push_back(line);
    for (size_t i = 0; i + columns <= values.size(); i += static_cast<size_t>(columns)) {
      std::string row;
      for (int c = 0; c < columns; ++c) row += (c != 0 ? separator : "") + values[i + static_cast<size_t>(c)];
      rows.push_back(row);
    }
    return rows;
  }
  // The volumes of a pool by name.
  std::vector<std::string> Volumes(const std::string& pool) {
    return Lines(Values("select volume_name from volumes where stgpool_name='" + pool + "' order by volume_name"));
  }

  // The standard copy group backs up into `pool`, and NODE1 is registered
  // with a file space (fsId_, mcId_, cgId_).
  bool BindNode(const std::string& pool) {
    if (!Type("update copygroup standard standard standard standard type=backup destination=" + pool,
              "BQX1532I") ||
        !Type("activate policyset standard standard", "BQX1519I") || !Type("register node NODE1 nodepw", "BQX2060I"))
      return false;
    std::istringstream in(Ask("seed-fs", "NODE1", "fs-seeded"));
    return static_cast<bool>(in >> fsId_ >> mcId_ >> cgId_) && fsId_ > 0;
  }

  std::unique_ptr<zoztest::NodeClient> Node(const std::string& name = "NODE1") {
    zoztest::NodeSignOnOptions o;
    o.name = name;
    o.password = "NODEPW";
    return zoztest::SignedOnNode(server_->port(), o, [&] { return server_->output(); });
  }
  // One verb in a transaction of its own: the transaction's answer.
  zoztest::EndTxnAnswer Change(zoztest::NodeClient& node, const zoztest::Bytes& verb) {
    EXPECT_TRUE(node.BeginTxn());
    EXPECT_TRUE(node.Send(verb));
    std::optional<zoztest::EndTxnAnswer> a = node.EndTxn(1);
    EXPECT_TRUE(a.has_value()) << server_->output();
    return a.value_or(zoztest::EndTxnAnswer{});
  }
  // The id of the node's file space `name`, -1 when it has none.
  int64_t FsId(zoztest::NodeClient& node, const std::string& name) {
    zoztest::EndTxnAnswer end;
    for (const zoztest::Verb& v : node.Query(zoztest::FSQryVerb("", name), &end))
      if (zoztest::TextAt(v, 4, v.code() == 181 ? 76 : 53) == name) return zoztest::FourAt(v.bytes, 8);
    return -1;
  }

  // Backs `objects` up under `hl` in file space fsId_ in one transaction
  // (their data patterns from `seed` on, kept in sent_): its vote, -1 when
  // the session failed. The abort reason of the last one stays in
  // lastReason_. The answer is waited for up to `timeoutMs`.
  int Backup(zoztest::NodeClient& node, const std::string& hl, const std::vector<Obj>& objects, uint8_t seed,
             int timeoutMs = 300000) {
    lastReason_ = 0;
    if (!node.BeginTxn()) return -1;
    for (const Obj& o : objects) {
      sent_[hl + o.ll] = zoztest::Pattern(o.size, seed++);
      zoztest::BackInsFields f;
      f.fsId = static_cast<uint32_t>(fsId_);
      f.mcId = static_cast<uint32_t>(mcId_);
      f.cgId = static_cast<uint32_t>(cgId_);
      f.hl = hl;
      f.ll = o.ll;
      f.owner = "owner";
      f.objInfo = zoztest::ToBytes("attrs");
      if (!node.BackIns(f, sent_[hl + o.ll], true, true)) return -1;
    }
    auto answer = node.EndTxn(1, false, timeoutMs);
    if (answer) lastReason_ = answer->reason;
    return answer ? answer->vote : -1;
  }
  int lastReason_ = 0;
  // Backs `objects` up under `hl` in one transaction of a new session of
  // node `name` (an aggregate), or with `apart` (kApart) one transaction
  // (one bitfile) each.
  static constexpr bool kApart = true;
  void Store(const std::string& hl, const std::vector<Obj>& objects, uint8_t seed, bool apart = false,
             const std::string& name = "NODE1") {
    auto node = Node(name);
    if (apart) {
      for (const Obj& o : objects)
        ASSERT_EQ(Backup(*node, hl, {o}, seed++), 1) << "reason " << lastReason_ << "\n" << server_->output();
    } else {
      ASSERT_EQ(Backup(*node, hl, objects, seed), 1) << "reason " << lastReason_ << "\n" << server_->output();
    }
    node->SignOff();
    ASSERT_TRUE(node->WaitClosed());
  }

  // The ids of the active backups under `hl` of node `name`, by low-level
  // name.
  std::map<std::string, uint64_t> Ids(zoztest::NodeClient& node, const std::string& hl,
                                      const std::string& name = "NODE1") {
    zoztest::EndTxnAnswer end;
    std::map<std::string, uint64_t> ids;
    for (const zoztest::Verb& v :
         node.Query(zoztest::BackQryVerb(name, static_cast<uint32_t>(fsId_), 1, hl, "\x18"), &end))
      ids[zoztest::TextAt(v, 13, 66)] =
          (static_cast<uint64_t>(zoztest::FourAt(v.bytes, 29)) << 32) | zoztest::FourAt(v.bytes, 33);
    return ids;
  }
  // The same in a session of NODE1 of its own.
  std::map<std::string, uint64_t> Ids(const std::string& hl) {
    auto node = Node();
    std::map<std::string, uint64_t> ids = Ids(*node, hl);
    node->SignOff();
    return ids;
  }

  // Every object under `hl` reads back byte for byte through `node`.
  void ExpectReadBack(zoztest::NodeClient& node, const std::string& hl, const std::vector<Obj>& objects,
                      const std::string& name = "NODE1") {
    zoztest::EndTxnAnswer end;
    std::map<std::string, uint64_t> ids = Ids(node, hl, name);
    ASSERT_EQ(ids.size(), objects.size()) << server_->output();
    for (const Obj& o : objects) {
      SCOPED_TRACE(hl + o.ll);
      std::vector<zoztest::RetrievedObject> got =
          node.Retrieve(zoztest::ObjRtrvVerb(11, {{ids[o.ll], 0, 0}}, false), &end, 300000);
      ASSERT_EQ(got.size(), 1u) << server_->output();
      EXPECT_EQ(got[0].status, 0) << server_->output();
      EXPECT_TRUE(got[0].data == sent_[hl + o.ll]) << got[0].data.size() << " bytes back of " << o.size;
    }
  }
  // The same in a session of node `name` of its own, ended before it
  // returns: until the server has ended it, the session holds the mount
  // point of its reads, which the node's next session would count against
  // its MAXNUMMP.
  void ExpectReadBack(const std::string& hl, const std::vector<Obj>& objects, const std::string& name = "NODE1") {
    auto node = Node(name);
    ExpectReadBack(*node, hl, objects, name);
    node->SignOff();
    EXPECT_TRUE(node->WaitClosed());
  }

  std::unique_ptr<zoztest::ServerRole> server_;
  int fsId_ = -1, mcId_ = 0, cgId_ = 0;
  std::map<std::string, zoztest::Bytes> sent_;
};

}  // namespace nodetest
