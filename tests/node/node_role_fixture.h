// The fixture half that the node system tests of the server role share:
// this test program started again as the server role (the test's SetUp
// starts `server_`), its console, the request files its child helpers
// answer, and the node NODE1 (password NODEPW) signed on through the
// project's client node. The role is halted at the end and must stop with
// status 0.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/node_client.h"
#include "tests/support/process.h"
#include "tests/support/server_role.h"

namespace nodetest {

class NodeRoleTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (server_ != nullptr && server_->process() != nullptr) {
      zoztest::ProcResult r = server_->Halt();
      EXPECT_EQ(r.status, 0) << server_->output();
    }
  }

  // Types a console command and waits for `expected` in what follows it.
  bool Type(const std::string& command, const std::string& expected) {
    size_t from = server_->process()->out().size();
    return server_->process()->writeInput(command + "\n") && server_->process()->waitForOutput(expected, 60000, from);
  }
  // Writes `text` into the request file of a child helper and waits for its
  // answer file's first line.
  std::string Ask(const std::string& request, const std::string& text, const std::string& answer) {
    std::string dir = server_->dir();
    std::remove((dir + "/" + answer).c_str());
    std::ofstream(dir + "/" + request) << text << "\n";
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

  std::unique_ptr<zoztest::NodeClient> Node() {
    auto client = std::make_unique<zoztest::NodeClient>();
    EXPECT_TRUE(client->Connect(server_->port()));
    zoztest::NodeSignOnOptions o;
    o.name = "NODE1";
    o.password = "NODEPW";
    zoztest::NodeSignOn outcome;
    EXPECT_TRUE(client->SignOn(o, &outcome)) << "result " << outcome.result << "\n" << server_->output();
    return client;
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
  // The console's output from `from` on, its wrapped lines joined.
  std::string Console(size_t from) {
    std::string text = server_->process()->out().substr(from);
    for (char& ch : text)
      if (ch == '\n') ch = ' ';
    return text;
  }

  std::unique_ptr<zoztest::ServerRole> server_;
};

}  // namespace nodetest
