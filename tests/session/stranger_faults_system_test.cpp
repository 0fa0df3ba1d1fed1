// What strangers on the network or at the console can do to a running
// server, tried from outside: the built program in the server role in a
// scratch directory, its console a pipe, an administrator with system
// authority signed on over loopback with the project's verb client. Each
// fault has what the server answers and, after it, that the signed-on
// session still runs a command at once.
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "contract/adm.h"
#include "kernel/out.h"
#include "contract/sm.h"
#include "contract/sm_desc.h"
#include "contract/verb.h"
#include "tests/session/admin_test_support.h"
#include "tests/session/signon_test_support.h"
#include "tests/support/admin_client.h"
#include "tests/support/process.h"
#include "tests/support/server_role.h"
#include "tests/support/stopped.h"
#include "tests/support/verb_client.h"

namespace {

using zoztest::Bytes;
using zoztest::ServerRole;

constexpr const char* kAdmin = "BOSS";
constexpr const char* kPassword = "SECRETPW";
// Short bounds for the faults that wait for the server: the sign-on bound is
// COMMTIMEOUT. Long enough that, on a loaded machine, more connections than
// the cap are still waiting to sign on when the cap is reached.
constexpr int kSignOnBoundSeconds = 8;
constexpr int kBoundMs = 30000;

struct Reply {
  bool ended = false;
  int rc = -1;
  std::vector<int> messages;
  std::string text;
  bool Has(int message) const {
    for (int m : messages)
      if (m == message) return true;
    return false;
  }
};

// The sign-on result byte of SignOnResp, or -1 when none came.
struct SignOnOutcome {
  int result = -1;
  bool proven = false;  // the password exchange ran and AuthResult said success
};

class StrangerFaults : public ::testing::Test {
 protected:
  void SetUp() override { StartServer(zoztest::ServerRoleConfig()); }

  void StartServer(zoztest::ServerRoleConfig config) {
    config.extraOptions += "COMMTIMEOUT " + std::to_string(kSignOnBoundSeconds) + "\n";
    ASSERT_TRUE(server_.Start(config)) << server_.output();
    ASSERT_TRUE(Type(std::string("register admin ") + kAdmin + " " + kPassword, "BQX2068I")) << server_.output();
    ASSERT_TRUE(Type(std::string("grant authority ") + kAdmin + " classes=system", "BQX2076I")) << server_.output();
    SignOnOutcome out = SignOn(client_, kAdmin, kPassword);
    ASSERT_EQ(out.result, 0) << server_.output();
    ASSERT_TRUE(out.proven) << server_.output();
  }

  void TearDown() override {
    if (client_.connected()) {
      client_.Send(zoztest::ShortVerb(0x14));  // SignOff
      client_.WaitClosed(5000);
    }
    if (server_.process() != nullptr) {
      zoztest::ProcResult r = server_.Halt();
      EXPECT_EQ(r.status, 0) << server_.output();
    }
  }

  // Types a line on the server's console and waits, bounded, for one more
  // `expected` in its output.
  bool Type(const std::string& line, const std::string& expected) {
    int before = zoztest::Occurrences(server_.output(), expected);
    if (!server_.process()->writeInput(line + "\n")) return false;
    return WaitForOutput([&] { return zoztest::Occurrences(server_.output(), expected) > before; });
  }

  template <typename Condition>
  bool WaitForOutput(Condition condition, int timeoutMs = kBoundMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > end) return false;
      server_.process()->waitForOutput(std::string(1, '\x01'), 50);
    }
    return true;
  }

  // Identify, SignOn as an administrative session named `name` (raw bytes)
  // and, when the server asks for it, the password exchange.
  SignOnOutcome SignOn(zoztest::VerbClient& client, const std::string& name, const std::string& password) {
    SignOnOutcome out;
    if (!client.connected() && !client.Connect(server_.port())) return out;
    if (!client.Send(zoztest::IdentifyVerb())) return out;
    std::optional<zoztest::Verb> identified = client.Receive();
    if (!identified || identified->code() != VERB_IdentifyResp) return out;
    zoztest::SignOnFields fields;
    fields.sessType = SM_SESS_ADMIN;
    fields.clientKind = SM_CLIENT_ADMIN;
    fields.level = 103;
    fields.name = name;
    if (!client.Send(zoztest::SignOnVerb(fields))) return out;
    std::optional<zoztest::Verb> answer = client.Receive();
    if (!answer || answer->code() != VERB_SignOnResp || answer->bytes.size() <= 15) return out;
    out.result = answer->bytes[8];
    if (out.result == 0 && answer->bytes[15] != 0 &&
        signontest::ClientProve(client, password, zoztest::Pattern(8, 5))) {
      std::optional<zoztest::Verb> result = client.Receive();
      out.proven = result && result->code() == VERB_AuthResult && result->bytes[11] == SM_AUTHRESULT_SUCCESS;
    }
    return out;
  }

  Reply Run(const std::string& command) { return Run(client_, command); }
  Reply Run(zoztest::VerbClient& client, const std::string& command) {
    Reply reply;
    if (!client.Send(admintest::AdmCmdVerb(command))) return reply;
    admintest::CommandOutput out = admintest::Collect(client);
    reply.ended = out.ended;
    reply.rc = out.rc;
    static const std::regex kNumbered("BQX([0-9]{4})[IEWSD]");
    for (const admintest::Record& r : out.records) {
      if (r.type == OUT_REC_MESSAGE && r.bytes.size() >= 10)
        reply.messages.push_back(static_cast<int>(zoztest::TwoAt(r.bytes, 8)));
      else if (r.type == OUT_REC_TEXT)
        for (std::sregex_iterator m(r.text.begin(), r.text.end(), kNumbered), end; m != end; ++m)
          reply.messages.push_back(std::stoi((*m)[1].str()));
      if (!r.text.empty()) reply.text += r.text + "\n";
      // A table's cells, as they travel, for a look at what it holds.
      if (r.type == OUT_REC_TABLE) reply.text += std::string(r.bytes.begin(), r.bytes.end()) + "\n";
    }
    return reply;
  }

  // The signed-on session still answers a command, and at once.
  void SessionStillWorks(const std::string& fault) {
    auto start = std::chrono::steady_clock::now();
    Reply reply = Run("select admin_name from admins where admin_name='BOSS'");
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_TRUE(reply.ended) << fault << ": " << reply.text << server_.output();
    EXPECT_EQ(reply.rc, RC_OK) << fault << ": " << reply.text;
    EXPECT_LT(ms.count(), 5000) << fault;
  }

  // Whether `query` run on the session finds its object.
  bool Exists(const std::string& query) { return Run(query).rc == RC_OK; }

  ServerRole server_;
  zoztest::VerbClient client_;
};

// A line too long for the console, or with a control character or a NUL in
// it, is refused whole: nothing of it runs (no EVIL, no domain NUL).
TEST_F(StrangerFaults, ConsoleLinesTooLongOrWithControlCharactersAreRefusedWhole) {
  std::string head = "query node a";
  std::string padded = head + std::string(251 - head.size(), 'a');
  struct Case {
    const char* fault;
    std::string line;
    const char* answer;
  };
  const Case cases[] = {
      {"a 251-character line and a command after it", padded + "register admin evil evilpw", "BQX7814E"},
      {"a line of 10,000 characters", std::string(10000, 'x'), "BQX7814E"},
      {"a NUL inside the line", std::string("define domain nul\0x", 19), "BQX7815E"},
      {"an escape sequence", "register admin evil\x1b[2J evilpw", "BQX7815E"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(Type(c.line, c.answer)) << c.fault << "\n" << server_.output();
    SessionStillWorks(c.fault);
  }
  EXPECT_FALSE(Exists("query admin evil")) << server_.output();
  EXPECT_FALSE(Exists("query domain nul")) << server_.output();
  // The console still runs the next line.
  EXPECT_TRUE(Type("query admin boss", "BOSS")) << server_.output();
}

// Names and command texts from the network with control characters or a
// NUL: a sign-on is refused as for a name that is not registered (423,
// result 3), a command is refused with 2012; the console shows no control
// character of them.
TEST_F(StrangerFaults, NamesAndCommandsWithControlCharactersAreRefused) {
  ASSERT_TRUE(Type("register admin joe joepass1", "BQX2068I")) << server_.output();
  struct Name {
    const char* fault;
    std::string name;
  };
  const Name names[] = {
      {"JOE, a NUL and more", std::string("JOE\0XX", 6)},
      {"an escape sequence", "JOE\x1b[2J"},
      {"a newline and a forged message", "JOE\nBQX0400I Session 9 started"},
  };
  for (const Name& n : names) {
    zoztest::VerbClient stranger;
    SignOnOutcome out = SignOn(stranger, n.name, "JOEPASS1");
    EXPECT_EQ(out.result, SIGNON_UNKNOWN_ID) << n.fault << "\n" << server_.output();
    EXPECT_FALSE(out.proven) << n.fault;
    SessionStillWorks(n.fault);
  }
  EXPECT_TRUE(WaitForOutput([&] { return zoztest::Occurrences(server_.output(), "BQX0423E") >= 3; }))
      << server_.output();
  std::string output = server_.output();
  EXPECT_EQ(output.find('\x1b'), std::string::npos) << output;
  EXPECT_EQ(output.find("\nBQX0400I Session 9"), std::string::npos) << output;

  struct Command {
    const char* fault;
    std::string text;
  };
  const Command commands[] = {
      {"a NUL inside the command", std::string("define domain nul\0x", 19)},
      {"a newline inside the command", "define domain two\nregister admin evil evilpw"},
      {"an escape sequence", "define domain esc\x1b[2J"},
  };
  for (const Command& c : commands) {
    Reply reply = Run(c.text);
    EXPECT_EQ(reply.rc, RC_SYNTAX) << c.fault << ": " << reply.text;
    EXPECT_TRUE(reply.Has(2012)) << c.fault << ": " << reply.text;
    SessionStillWorks(c.fault);
  }
  for (const char* query : {"query domain nul", "query domain two", "query admin evil"})
    EXPECT_FALSE(Exists(query)) << query;
  // A text that ends in zero bytes is the text before them.
  EXPECT_EQ(Run(std::string("query admin boss\0\0", 18)).rc, RC_OK);
}

// Strangers that connect and never sign on, from several addresses: the
// connections held at once stay within the burst bound (past it they are
// closed at once, and once the first ones stall each new one takes the
// place of the longest stalled); all of them end, those that sent nothing
// after the short bound (489); a sign-on still runs at its speed
// meanwhile, and once they are gone.
TEST_F(StrangerFaults, ConnectionsThatNeverSignOnAreBoundedAndClosedSoon) {
  // More than the burst bound, from eight addresses.
  constexpr int kStrangers = SM_MAX_PENDING_SIGNONS_BURST + 144;
  std::vector<std::unique_ptr<zoztest::VerbClient>> idle;
  for (int i = 0; i < kStrangers; ++i) {
    idle.push_back(std::make_unique<zoztest::VerbClient>());
    std::string from = "127.0.0." + std::to_string(2 + i % 8);
    ASSERT_TRUE(idle.back()->ConnectFrom(server_.port(), from.c_str())) << i;
  }
  SessionStillWorks("400 idle connections");
  // The kernel holds connections for the acceptor until it takes them, in
  // the order they came: once a connection made after the strangers is
  // answered or closed, the acceptor has taken every one of them.
  {
    zoztest::VerbClient probe;
    if (probe.Connect(server_.port()) && probe.Send(zoztest::IdentifyVerb())) probe.Receive(kBoundMs);
  }
  // Those the server still holds: within the burst bound.
  int open = 0;
  for (auto& c : idle)
    if (!c->WaitClosed(1)) ++open;
  EXPECT_LE(open, SM_MAX_PENDING_SIGNONS_BURST + 16) << server_.output();
  // All of them end, at the latest at the bound of connections that send nothing.
  int closed = 0;
  for (auto& c : idle)
    if (c->WaitClosed(SM_SILENT_SIGNON_SECONDS * 1000 + 10000)) ++closed;
  EXPECT_EQ(closed, kStrangers);
  // The message may follow the close it reports.
  EXPECT_TRUE(WaitForOutput([&] { return zoztest::Occurrences(server_.output(), "BQX0489W") >= 1; }))
      << server_.output();
  // Said when the bound is reached, not for every connection refused.
  EXPECT_LT(zoztest::Occurrences(server_.output(), "BQX0496W"), 50) << server_.output();
  idle.clear();
  zoztest::VerbClient late;
  auto start = std::chrono::steady_clock::now();
  SignOnOutcome out = SignOn(late, kAdmin, kPassword);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_TRUE(out.proven) << server_.output();
  EXPECT_LT(ms.count(), 5000);
}

// Strangers who hold idle connections open, more than the bound of
// connections not signed on, from several addresses and more than one
// address's share from each: a client with the password signs on at its
// speed meanwhile, from another address and from one of theirs; the idle
// connections, which send nothing, are closed after the short bound (489).
TEST_F(StrangerFaults, IdleConnectionsFromSeveralAddressesLeaveRoomForAClient) {
  std::vector<std::unique_ptr<zoztest::VerbClient>> idle;
  constexpr int kAddresses = 5;
  constexpr int kEach = SM_MAX_PENDING_SIGNONS_PER_ADDRESS + 4;
  static_assert(kAddresses * kEach > SM_MAX_PENDING_SIGNONS);
  for (int i = 0; i < kAddresses * kEach; ++i) {
    idle.push_back(std::make_unique<zoztest::VerbClient>());
    std::string from = "127.0.0." + std::to_string(2 + i % kAddresses);
    ASSERT_TRUE(idle.back()->ConnectFrom(server_.port(), from.c_str())) << i;
  }
  for (const char* from : {"127.0.0.1", "127.0.0.2", "127.0.0.9"}) {
    zoztest::VerbClient other;
    ASSERT_TRUE(other.ConnectFrom(server_.port(), from));
    auto start = std::chrono::steady_clock::now();
    SignOnOutcome out = SignOn(other, kAdmin, kPassword);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(out.result, 0) << from << server_.output();
    EXPECT_TRUE(out.proven) << from << server_.output();
    EXPECT_LT(ms.count(), 5000) << from;
    EXPECT_EQ(Run(other, "query admin boss").rc, RC_OK) << from;
    other.Send(zoztest::ShortVerb(0x14));  // SignOff
    other.WaitClosed(5000);
  }
  int closed = 0;
  for (auto& c : idle)
    if (c->WaitClosed(SM_SILENT_SIGNON_SECONDS * 1000 + 10000)) ++closed;
  EXPECT_EQ(closed, kAddresses * kEach);
  EXPECT_TRUE(WaitForOutput([&] { return zoztest::Occurrences(server_.output(), "BQX0489W") >= 1; }))
      << server_.output();
  EXPECT_EQ(zoztest::Occurrences(server_.output(), "BQX0496W"), 0) << server_.output();
}

// A sign-on that stops half way (Identify and SignOn, then nothing) is
// closed after the bound with message 489.
TEST_F(StrangerFaults, ASignOnThatStopsHalfWayIsClosedAfterTheBound) {
  zoztest::VerbClient stranger;
  ASSERT_TRUE(stranger.Connect(server_.port()));
  ASSERT_TRUE(stranger.Send(zoztest::IdentifyVerb()));
  ASSERT_TRUE(stranger.Receive().has_value());
  zoztest::SignOnFields fields;
  fields.sessType = SM_SESS_ADMIN;
  fields.clientKind = SM_CLIENT_ADMIN;
  fields.level = 103;
  fields.name = kAdmin;
  ASSERT_TRUE(stranger.Send(zoztest::SignOnVerb(fields)));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(stranger.WaitClosed(kSignOnBoundSeconds * 1000 + 10000));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_GE(ms.count(), kSignOnBoundSeconds * 1000 - 1000);
  EXPECT_TRUE(WaitForOutput([&] { return server_.output().find("BQX0489W") != std::string::npos; }))
      << server_.output();
  SessionStillWorks("a sign-on that stopped half way");
}

// Wrong passwords count against the server's limit, and each failed check
// is answered only after a pause.
TEST_F(StrangerFaults, WrongPasswordsLockAtTheLimitAndAreAnsweredSlowly) {
  ASSERT_TRUE(Type("set invalidpwlimit 3", "BQX2175I")) << server_.output();
  ASSERT_TRUE(Type("register admin guess rightpw1", "BQX2068I")) << server_.output();
  for (int i = 0; i < 3; ++i) {
    zoztest::VerbClient stranger;
    auto start = std::chrono::steady_clock::now();
    SignOnOutcome out = SignOn(stranger, "GUESS", "WRONGPW" + std::to_string(i));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(out.result, 0) << i;
    EXPECT_FALSE(out.proven) << i;
    EXPECT_GE(ms.count(), 400) << "try " << i << " was answered at once";
    SessionStillWorks("a wrong password");
  }
  EXPECT_TRUE(WaitForOutput([&] { return server_.output().find("BQX2178W") != std::string::npos; }))
      << server_.output();
  zoztest::VerbClient right;
  SignOnOutcome out = SignOn(right, "GUESS", "RIGHTPW1");
  EXPECT_FALSE(out.proven) << "locked\n" << server_.output();
}

// The project's administrative client hangs up once its side of the
// exchange shows the password wrong, before the server can tell: each such
// try counts against the limit and is logged (418), so that hanging up
// guesses nothing for free; the right password is refused at the limit.
TEST_F(StrangerFaults, AClientThatHangsUpAfterAFailedExchangeIsCountedAndLogged) {
  ASSERT_TRUE(Type("set invalidpwlimit 2", "BQX2175I")) << server_.output();
  ASSERT_TRUE(Type("register admin joe rightpw9", "BQX2068I")) << server_.output();
  for (int i = 0; i < 2; ++i) {
    zoztest::ProcResult r = zoztest::RunJoeAdmin(server_.port(), server_.dir(), "", kBoundMs, "query status");
    EXPECT_NE(r.status, 0) << i;
    EXPECT_NE((r.out + r.err).find("the password exchange failed"), std::string::npos) << r.out << r.err;
    EXPECT_TRUE(WaitForOutput([&] { return zoztest::Occurrences(server_.output(), "BQX0418E") > i; }))
        << i << server_.output();
  }
  EXPECT_TRUE(WaitForOutput([&] { return server_.output().find("BQX2178W") != std::string::npos; }))
      << server_.output();
  zoztest::VerbClient right;
  SignOnOutcome out = SignOn(right, "JOE", "RIGHTPW9");
  EXPECT_FALSE(out.proven) << "locked\n" << server_.output();
  SessionStillWorks("a client that hung up after a failed exchange");
}

// The TCPDATA trace of a password-changing command holds no password; the
// activity log records the remote administrator's command, with the
// password masked, under the administrator's name.
TEST_F(StrangerFaults, TracesMaskPasswordsAndTheActivityLogNamesTheAdministrator) {
  std::string trace = server_.dir() + "/tcpdata.trc";
  ASSERT_TRUE(server_.process()->writeInput("trace enable tcpdata\n"));
  ASSERT_TRUE(Type("trace begin " + trace, "BQX0921I")) << server_.output();
  ASSERT_TRUE(Type("register admin trcadm firstpw1", "BQX2068I")) << server_.output();
  Reply reply = Run("update admin trcadm trcsecret8");
  EXPECT_EQ(reply.rc, RC_OK) << reply.text;
  ASSERT_TRUE(Type("trace end", "BQX0922I")) << server_.output();
  std::string traced;
  {
    FILE* f = std::fopen(trace.c_str(), "r");
    ASSERT_NE(f, nullptr) << server_.output();
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) traced.append(buffer, n);
    std::fclose(f);
  }
  EXPECT_NE(traced.find("of an administrative command not shown"), std::string::npos) << traced;
  for (const char* secret : {"trcsecret8", "TRCSECRET8", "74726373656372657438", "54524353454352455438"})
    EXPECT_EQ(traced.find(secret), std::string::npos) << secret << "\n" << traced;
  EXPECT_EQ(server_.output().find("trcsecret8"), std::string::npos) << server_.output();
  EXPECT_EQ(server_.output().find("TRCSECRET8"), std::string::npos) << server_.output();

  // 2017 with the administrator and the masked command, on the console and
  // in the activity log.
  EXPECT_TRUE(WaitForOutput([&] {
    return zoztest::ConsoleHas(server_.output(), "BQX2017I Administrator BOSS issued command: UPDATE ADMIN trcadm ?***?");
  })) << server_.output();
  bool logged = false;
  for (int i = 0; i < 100 && !logged; ++i) {
    Reply log = Run("select message from actlog where msgno=2017");
    logged = log.text.find("BOSS") != std::string::npos && log.text.find("UPDATE ADMIN") != std::string::npos;
    if (!logged) server_.process()->waitForOutput(std::string(1, '\x01'), 200);
  }
  EXPECT_TRUE(logged) << server_.output();
  SessionStillWorks("a traced password change");
}

// The server with too few descriptors: connections beyond what it can take
// wait; the acceptor says so once (8206) and keeps trying; once they are
// closed the port serves again.
class StrangerFaultsFewDescriptors : public StrangerFaults {
 protected:
  void SetUp() override {
    zoztest::ServerRoleConfig config;
    config.program = "/usr/bin/prlimit";
    config.args = {"--nofile=" + std::to_string(kDescriptors), zoztest::ProgramPath(), "-serverrole"};
    StartServer(config);
  }
  static constexpr int kDescriptors = 60;
};

TEST_F(StrangerFaultsFewDescriptors, DescriptorsExhaustedAndFreedTheAcceptorServesAgain) {
  std::vector<std::unique_ptr<zoztest::VerbClient>> many;
  // From several addresses, each within its share of the connections that
  // have not signed on.
  for (int i = 0; i < kDescriptors + 20; ++i) {
    many.push_back(std::make_unique<zoztest::VerbClient>());
    std::string from = "127.0.0." + std::to_string(2 + i % 8);
    ASSERT_TRUE(many.back()->ConnectFrom(server_.port(), from.c_str())) << i;
  }
  EXPECT_TRUE(WaitForOutput([&] { return server_.output().find("BQX8206W") != std::string::npos; }))
      << server_.output();
  // Said once while descriptors stay short, not at every try.
  EXPECT_LE(zoztest::Occurrences(server_.output(), "BQX8206W"), 3) << server_.output();
  EXPECT_EQ(server_.output().find("BQX8205W"), std::string::npos) << server_.output();
  SessionStillWorks("descriptors exhausted");
  many.clear();
  // The port serves again once the descriptors are free: the connections
  // taken are closed at the sign-on bound, the others by their client.
  bool signedOn = false;
  for (int attempt = 0; attempt < 20 && !signedOn; ++attempt) {
    zoztest::VerbClient again;
    signedOn = SignOn(again, kAdmin, kPassword).proven;
  }
  EXPECT_TRUE(signedOn) << server_.output();
  SessionStillWorks("descriptors freed");
}

// The server held still (SIGSTOP) while clients of one address sign on
// promptly, as a loaded machine holds a busy program: sixteen clients have
// had their IdentifyResp, send their SignOn while the server is held, and
// more connect meanwhile, up to the cap of all connections not signed on. When the server runs again, the sessions
// whose SignOn waits unread have waited on the server, not on their
// clients: none is closed to make room for the new connections, and every
// one signs on.
class StrangerFaultsHeldServer : public StrangerFaults {
 protected:
  void SetUp() override {
    zoztest::ServerRoleConfig config;
    config.ownProcessGroup = true;  // a stop holds until the test continues it
    StartServer(config);
  }
  // Whether the server shows as stopped within a bound (a stop signal
  // takes effect on its own time).
  bool Stopped() { return zoztest::WaitStopped(server_.process()->pid(), kBoundMs); }
};

TEST_F(StrangerFaultsHeldServer, PromptClientsOfAHeldServerAreNotTakenForStalledOnes) {
  constexpr int kClients = SM_MAX_PENDING_SIGNONS_PER_ADDRESS;
  std::vector<std::unique_ptr<zoztest::VerbClient>> honest, later;
  for (int i = 0; i < kClients; ++i) {
    honest.push_back(std::make_unique<zoztest::VerbClient>());
    ASSERT_TRUE(honest.back()->Connect(server_.port())) << i;
    ASSERT_TRUE(honest.back()->Send(zoztest::IdentifyVerb())) << i;
    std::optional<zoztest::Verb> identified = honest.back()->Receive(kBoundMs);
    ASSERT_TRUE(identified && identified->code() == VERB_IdentifyResp) << i << server_.output();
  }
  const int pid = server_.process()->pid();
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  ASSERT_TRUE(Stopped());
  zoztest::SignOnFields fields;
  fields.sessType = SM_SESS_ADMIN;
  fields.clientKind = SM_CLIENT_ADMIN;
  fields.level = 103;
  fields.name = kAdmin;
  for (auto& client : honest) EXPECT_TRUE(client->Send(zoztest::SignOnVerb(fields)));
  for (int i = 0; i < SM_MAX_PENDING_SIGNONS - kClients; ++i) {
    later.push_back(std::make_unique<zoztest::VerbClient>());
    EXPECT_TRUE(later.back()->Connect(server_.port())) << i;
    EXPECT_TRUE(later.back()->Send(zoztest::IdentifyVerb())) << i;
  }
  // Each client waits for its answer already, in a thread of its own, and
  // goes on with its sign-on at once, as a prompt client does: one that
  // waited for the others would keep its session waiting on it.
  std::vector<std::string> fault(honest.size());
  std::vector<std::thread> signOns;
  for (size_t i = 0; i < honest.size(); ++i)
    signOns.emplace_back([&, i] {
      zoztest::VerbClient& client = *honest[i];
      std::optional<zoztest::Verb> answer = client.Receive(kBoundMs);
      if (!answer || answer->code() != VERB_SignOnResp || answer->bytes.size() <= 15 || answer->bytes[8] != 0) {
        fault[i] = std::to_string(i) + ": SignOnResp " + (answer ? std::to_string(answer->code()) : "none") + "\n";
        return;
      }
      std::optional<zoztest::Verb> result;
      if (signontest::ClientProve(client, kPassword, zoztest::Pattern(8, 5))) result = client.Receive(kBoundMs);
      if (!result || result->code() != VERB_AuthResult || result->bytes[11] != SM_AUTHRESULT_SUCCESS)
        fault[i] = std::to_string(i) + ": no AuthResult of success\n";
    });
  // Held longer than a connection must wait on its peer to count as stalled.
  std::this_thread::sleep_for(std::chrono::milliseconds(SM_SIGNON_STALL_MS + 500));
  EXPECT_EQ(kill(pid, SIGCONT), 0);
  for (std::thread& t : signOns) t.join();
  int signedOn = 0;
  std::string faults;
  for (const std::string& f : fault) {
    if (f.empty()) ++signedOn;
    faults += f;
  }
  EXPECT_EQ(signedOn, kClients) << faults << server_.Console(500);
  for (auto& client : later) {
    std::optional<zoztest::Verb> identified = client->Receive(kBoundMs);
    EXPECT_TRUE(identified && identified->code() == VERB_IdentifyResp) << server_.output();
  }
  EXPECT_EQ(server_.output().find("BQX0489W"), std::string::npos) << server_.output();
  SessionStillWorks("a held server");
}

}  // namespace
