// The doors of the program before a password is checked, tried as a
// stranger would from outside: the built program in the server role (and
// as the storage agent with its database server) on loopback, raw verbs
// and the project's clients from several loopback addresses. Every first
// exchange a stranger can have, left silent, ends at the sign-on bound;
// sessions still proving a password take no room of MAXSESSIONS; strangers
// whose connections keep coming back, or trickle their bytes, keep no
// honest client out; a client that hangs up in the dual exchange is
// counted; connections that send nothing close at their own short bound
// whatever COMMTIMEOUT says.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "contract/sm.h"
#include "contract/sm_desc.h"
#include "contract/verb.h"
#include "tests/session/signon_test_support.h"
#include "tests/support/legacy_client.h"
#include "tests/support/node_client.h"
#include "tests/support/process.h"
#include "tests/support/proxy_client.h"
#include "tests/support/server_role.h"
#include "tests/support/verb_client.h"
#include "tests/web/web_free_port.h"

namespace {

using zoztest::Bytes;
using zoztest::ServerRole;
using zoztest::VerbClient;
using Clock = std::chrono::steady_clock;

constexpr const char* kAdmin = "BOSS";
constexpr const char* kAdminPassword = "BOSSPW1";
constexpr const char* kNodePassword = "NODEPW1";
// Bounds for a loaded machine: what a test waits for, at the most.
constexpr int kBoundMs = 60000;

int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Runs `work` on a thread of its own while this thread reads what the
// server writes, so that a console the test does not read meanwhile never
// holds the server up (a full pipe blocks its writes).
void WhileReading(ServerRole& server, const std::function<void()>& work) {
  std::atomic<bool> done{false};
  std::thread worker([&] {
    work();
    done = true;
  });
  while (!done.load()) server.process()->waitForOutput(std::string(1, '\x01'), 50);
  worker.join();
}

// Types a console line and waits, bounded, for one more `expected`.
bool Type(ServerRole& server, const std::string& line, const std::string& expected) {
  return zoztest::TypeAndWait(server, line, expected, kBoundMs);
}

zoztest::SignOnFields AdminFields(const std::string& name) {
  zoztest::SignOnFields fields;
  fields.sessType = SM_SESS_ADMIN;
  fields.clientKind = SM_CLIENT_ADMIN;
  fields.level = 103;
  fields.name = name;
  return fields;
}

zoztest::SignOnFields NodeFields(const std::string& name) {
  zoztest::SignOnFields fields;
  fields.name = name;
  return fields;
}

// Identify and its answer.
bool Identified(VerbClient& c) {
  if (!c.Send(zoztest::IdentifyVerb())) return false;
  std::optional<zoztest::Verb> answer = c.Receive(kBoundMs);
  return answer && answer->code() == VERB_IdentifyResp;
}

// Identify, SignOn with `fields` and its SignOnResp: the result byte, -1
// when none came.
int SignOnResult(VerbClient& c, const zoztest::SignOnFields& fields) {
  if (!Identified(c) || !c.Send(zoztest::SignOnVerb(fields))) return -1;
  std::optional<zoztest::Verb> answer = c.Receive(kBoundMs);
  if (!answer || answer->code() != VERB_SignOnResp || answer->bytes.size() <= 15) return -1;
  return answer->bytes[8];
}

// An administrator's whole sign-on over `c` (connected): true when the
// password was proven.
bool AdminSignsOn(VerbClient& c, const std::string& name, const std::string& password) {
  if (SignOnResult(c, AdminFields(name)) != 0) return false;
  if (!signontest::ClientProve(c, password, zoztest::Pattern(8, 5))) return false;
  std::optional<zoztest::Verb> result = c.Receive(kBoundMs);
  return result && result->code() == VERB_AuthResult && result->bytes[11] == SM_AUTHRESULT_SUCCESS;
}

// A door: what a stranger sends first and reads back, true when the
// exchange went as the door's protocol has it; the stranger then says
// nothing more.
struct Door {
  const char* name;
  bool http;
  std::function<bool(VerbClient&)> firstExchange;
};

std::vector<Door> VerbDoors() {
  return {
      {"Identify", false, [](VerbClient& c) { return Identified(c); }},
      {"SignOn of an administrator", false,
       [](VerbClient& c) { return SignOnResult(c, AdminFields(kAdmin)) == 0; }},
      {"SignOn of a node", false, [](VerbClient& c) { return SignOnResult(c, NodeFields("NODE1")) == 0; }},
      {"ProxyClient naming the administrator of node NODE1", false,
       [](VerbClient& c) {
         if (!Identified(c) || !c.Send(zoztest::ProxyClientVerb("NODE1"))) return false;
         std::optional<zoztest::Verb> answer = c.Receive(kBoundMs);
         return answer && answer->bytes.size() == 20 && answer->bytes[8] == 0;
       }},
      {"ProxyClient naming an administrator", false,
       [](VerbClient& c) {
         if (!Identified(c) || !c.Send(zoztest::ProxyClientVerb(kAdmin))) return false;
         std::optional<zoztest::Verb> answer = c.Receive(kBoundMs);
         return answer && answer->bytes.size() == 20 && answer->bytes[8] == 0;
       }},
      {"a web console verb cut short", false,
       [](VerbClient& c) {
         Bytes verb = zoztest::ShortVerb(VERB_UNNAMED_WEB_CONSOLE, Bytes(60, 'A'));
         verb.resize(20);
         return c.Send(verb);
       }},
  };
}

// What the doors of a program came to: the faults, "" when none.
std::string TryDoors(int tcpPort, int httpPort, const std::vector<Door>& doors, int boundSeconds) {
  struct Tried {
    const Door* door;
    std::unique_ptr<VerbClient> client;
    Clock::time_point silentFrom;
  };
  std::string faults;
  std::vector<Tried> tried;
  for (const Door& door : doors) {
    auto client = std::make_unique<VerbClient>();
    if (!client->Connect(door.http ? httpPort : tcpPort) || !door.firstExchange(*client)) {
      faults += std::string(door.name) + ": the first exchange failed\n";
      continue;
    }
    tried.push_back({&door, std::move(client), Clock::now()});
  }
  for (Tried& t : tried) {
    int64_t waited = MsSince(t.silentFrom);
    int64_t left = boundSeconds * 1000 + 20000 - waited;
    if (!t.client->WaitClosed(static_cast<int>(left > 0 ? left : 1))) {
      faults += std::string(t.door->name) + ": still open " + std::to_string(MsSince(t.silentFrom)) + " ms after\n";
      continue;
    }
    // Closed by the bound, not refused at once.
    int64_t ms = MsSince(t.silentFrom);
    if (ms < (boundSeconds - 1) * 1000)
      faults += std::string(t.door->name) + ": closed after " + std::to_string(ms) + " ms, before the bound\n";
  }
  return faults;
}

// ---------------------------------------------------------------------------
// The server role with a short sign-on bound
// ---------------------------------------------------------------------------

constexpr int kSignOnBoundSeconds = 4;

class SignOnDoors : public ::testing::Test {
 protected:
  void SetUp() override {
    httpPort_ = webtest::FreeHttpPort();
    ASSERT_NE(httpPort_, 0);
    zoztest::ServerRoleConfig config;
    config.extraOptions = "COMMMETHOD HTTP\nHTTPPORT " + std::to_string(httpPort_) + "\nCOMMTIMEOUT " +
                          std::to_string(kSignOnBoundSeconds) + "\n";
    ASSERT_TRUE(server_.Start(config)) << server_.output();
    ASSERT_TRUE(server_.process()->waitForOutput("BQX8190I", kBoundMs)) << server_.output();
    ASSERT_TRUE(Type(server_, std::string("register admin ") + kAdmin + " " + kAdminPassword, "BQX2068I"))
        << server_.output();
    ASSERT_TRUE(Type(server_, std::string("register node node1 ") + kNodePassword, "BQX2060I")) << server_.output();
  }
  void TearDown() override {
    if (server_.process() != nullptr) {
      EXPECT_EQ(server_.Halt(kBoundMs).status, 0) << server_.output();
    }
  }

  ServerRole server_;
  int httpPort_ = 0;
};

// Every first exchange a stranger can have with the server, each left
// silent after it (the answer read): each connection is closed at the
// sign-on bound, the web proxy's and the legacy protocol's included, and
// the administrator still signs on after them.
TEST_F(SignOnDoors, EveryDoorLeftSilentAfterItsFirstExchangeIsClosedAtTheBound) {
  std::vector<Door> doors = VerbDoors();
  doors.push_back({"SignOn1 of a node (the legacy protocol)", false, [](VerbClient& c) {
                     if (!c.Send(zoztest::SignOn1Verb(5, 11, 1, 2, "NODE1"))) return false;
                     std::optional<zoztest::Verb> answer = c.Receive(kBoundMs);
                     return answer && answer->code() == VERB_SignOnResp1 && answer->bytes.size() > 7 &&
                            answer->bytes[7] == 0;
                   }});
  doors.push_back({"an HTTP request line cut short", true, [](VerbClient& c) {
                     const std::string part = "GET /ibmweb";
                     return c.SendRaw(reinterpret_cast<const uint8_t*>(part.data()), part.size());
                   }});
  std::string faults = TryDoors(server_.port(), httpPort_, doors, kSignOnBoundSeconds);
  EXPECT_EQ(faults, "") << server_.Console(200);
  EXPECT_TRUE(zoztest::ConsoleHas(server_.Console(200), "BQX0489W")) << server_.output();
  VerbClient honest;
  ASSERT_TRUE(honest.Connect(server_.port()));
  EXPECT_TRUE(AdminSignsOn(honest, kAdmin, kAdminPassword)) << server_.Console(200);
}

// A node's client that names an administrator proves both passwords in
// one exchange and hangs up once the server's answer shows them wrong,
// before any verdict: each such try counts against the limit (424), and at
// the limit the administrator is locked.
TEST_F(SignOnDoors, AClientThatHangsUpInTheDualExchangeIsCounted) {
  ASSERT_TRUE(Type(server_, "set invalidpwlimit 2", "BQX2175I")) << server_.output();
  ASSERT_TRUE(Type(server_, "register admin dualadm dualpw1", "BQX2068I")) << server_.output();
  ASSERT_TRUE(Type(server_, "grant authority dualadm classes=system", "BQX2076I")) << server_.output();
  for (int i = 0; i < 2; ++i) {
    int before = zoztest::Occurrences(server_.output(), "BQX0424E");
    VerbClient c;
    ASSERT_TRUE(c.Connect(server_.port()));
    ASSERT_TRUE(Identified(c));
    zoztest::SignOnFields fields = NodeFields("NODE1");
    fields.Cap(8).Cap(10);
    ASSERT_TRUE(c.Send(zoztest::SignOnVerb(fields)));
    zoztest::SignOnEFields extended;
    extended.adminId = "DUALADM";
    extended.authMask = 0xFFFF;
    ASSERT_TRUE(c.Send(zoztest::SignOnEnhancedVerb(extended)));
    std::optional<zoztest::Verb> eResp = c.Receive(kBoundMs);
    ASSERT_TRUE(eResp && eResp->code() == VERB_SignOnEResp) << server_.Console(200);
    std::optional<zoztest::Verb> resp = c.Receive(kBoundMs);
    ASSERT_TRUE(resp && resp->code() == VERB_SignOnResp && resp->bytes[8] == 0) << server_.Console(200);
    Bytes key = zoztest::Random8(40);
    ASSERT_TRUE(c.Send(zoztest::SignOnAuthEx(
        zoztest::Encipher(zoztest::PasswordKey("WRONGNODE"), zoztest::Cat(key, zoztest::Random8(41))),
        zoztest::Encipher(zoztest::PasswordKey("WRONGADM"), zoztest::Cat(key, zoztest::Random8(42))))));
    std::optional<zoztest::Verb> answer = c.Receive(kBoundMs);
    ASSERT_TRUE(answer && answer->code() == VERB_SignOnAuthEx) << server_.Console(200);
    c.Close();  // the answer shows the passwords wrong: no echo
    bool counted = false;
    for (int tenth = 0; tenth < kBoundMs / 100 && !counted; ++tenth) {
      counted = zoztest::Occurrences(server_.output(), "BQX0424E") > before;
      if (!counted) server_.process()->waitForOutput(std::string(1, '\x01'), 100);
    }
    EXPECT_TRUE(counted) << i << server_.Console(200);
  }
  EXPECT_TRUE(Type(server_, "query admin dualadm format=detailed", "Locked?: Yes")) << server_.Console(200);
  VerbClient right;
  ASSERT_TRUE(right.Connect(server_.port()));
  EXPECT_FALSE(AdminSignsOn(right, "DUALADM", "DUALPW1")) << "locked\n" << server_.Console(200);
}

// ---------------------------------------------------------------------------
// The server role with the default COMMTIMEOUT (60 seconds)
// ---------------------------------------------------------------------------

class SignOnDoorsDefaultBound : public ::testing::Test {
 protected:
  void Start(const std::string& options) {
    httpPort_ = webtest::FreeHttpPort();
    ASSERT_NE(httpPort_, 0);
    zoztest::ServerRoleConfig config;
    config.extraOptions = "COMMMETHOD HTTP\nHTTPPORT " + std::to_string(httpPort_) + "\n" + options;
    ASSERT_TRUE(server_.Start(config)) << server_.output();
    ASSERT_TRUE(server_.process()->waitForOutput("BQX8190I", kBoundMs)) << server_.output();
    ASSERT_TRUE(Type(server_, std::string("register admin ") + kAdmin + " " + kAdminPassword, "BQX2068I"))
        << server_.output();
  }
  void TearDown() override {
    if (server_.process() != nullptr) {
      EXPECT_EQ(server_.Halt(kBoundMs).status, 0) << server_.output();
    }
  }

  ServerRole server_;
  int httpPort_ = 0;
};

// Connections that send nothing at all are closed at their own short bound
// while COMMTIMEOUT is at its default of 60 seconds, on both ports.
TEST_F(SignOnDoorsDefaultBound, ConnectionsThatSendNothingCloseAtTheShortBound) {
  ASSERT_NO_FATAL_FAILURE(Start(""));
  std::vector<std::unique_ptr<VerbClient>> silent;
  for (int i = 0; i < 6; ++i) {
    silent.push_back(std::make_unique<VerbClient>());
    ASSERT_TRUE(silent.back()->Connect(i % 2 == 0 ? server_.port() : httpPort_)) << i;
  }
  auto start = Clock::now();
  // Well within COMMTIMEOUT: closed by the short bound or not at all.
  constexpr int kWithinMs = 40000;
  for (size_t i = 0; i < silent.size(); ++i) {
    int64_t left = kWithinMs - MsSince(start);
    EXPECT_TRUE(silent[i]->WaitClosed(static_cast<int>(left > 0 ? left : 1))) << i << server_.Console(200);
  }
  int64_t ms = MsSince(start);
  EXPECT_GE(ms, (SM_SILENT_SIGNON_SECONDS - 1) * 1000);
  EXPECT_LT(ms, kWithinMs);
  EXPECT_TRUE(zoztest::ConsoleHas(server_.Console(200), "sign-on was not completed within 10 seconds"))
      << server_.output();
}

// A stranger who knows a node's name guesses its password over many
// connections at once, from as many addresses, hanging up at the failed
// echo: the node's own client still signs on every time beside it,
// MAXSESSIONS 2 though it is.
TEST_F(SignOnDoorsDefaultBound, ANodeNameGuesserLeavesTheNodeItsSessions) {
  ASSERT_NO_FATAL_FAILURE(Start("MAXSESSIONS 2\n"));
  ASSERT_TRUE(Type(server_, "register node node2 rightpw2", "BQX2060I")) << server_.output();
  std::atomic<bool> stop{false};
  std::atomic<int> guesses{0};
  std::vector<std::thread> guessers;
  for (int g = 0; g < 12; ++g)
    guessers.emplace_back([&, g] {
      while (!stop.load()) {
        VerbClient c;
        const std::string from = "127.0.0." + std::to_string(20 + g);
        if (!c.ConnectFrom(server_.port(), from.c_str(), 2000)) continue;
        if (SignOnResult(c, NodeFields("NODE2")) != 0) continue;
        Bytes key = zoztest::Random8(static_cast<uint8_t>(60 + g));
        if (!c.Send(zoztest::SignOnAuth(
                zoztest::Encipher(zoztest::PasswordKey("GUESS" + std::to_string(g)),
                                  zoztest::Cat(key, zoztest::Random8(7))))))
          continue;
        std::optional<zoztest::Verb> answer = c.Receive(kBoundMs);
        if (answer) ++guesses;
        // The answer shows the guess wrong: hang up without the echo.
      }
    });
  std::string faults;
  WhileReading(server_, [&] {
    // The guessers at work first.
    auto warm = Clock::now();
    while (guesses.load() < 24 && MsSince(warm) < kBoundMs)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (int i = 0; i < 6; ++i) {
      zoztest::NodeClient node;
      zoztest::NodeSignOn outcome;
      zoztest::NodeSignOnOptions options;
      options.name = "NODE2";
      options.password = "RIGHTPW2";
      if (!node.Connect(server_.port()) || !node.SignOn(options, &outcome))
        faults += "sign-on " + std::to_string(i) + ": result " + std::to_string(outcome.result) + ", AuthResult " +
                  std::to_string(outcome.authResult) + "\n";
      node.Send(zoztest::ShortVerb(VERB_SignOff));
      node.peer().WaitClosed(kBoundMs);
    }
    stop = true;
    for (std::thread& t : guessers) t.join();
  });
  EXPECT_EQ(faults, "") << server_.Console(200);
  EXPECT_GE(guesses.load(), 24);
}

// Strangers at eight addresses keep 300 connections coming: each closes
// and opens again every 1.5 seconds, or trickles an HTTP request a byte a
// second. Honest administrators at another address sign on beside them,
// every one and within seconds.
TEST_F(SignOnDoorsDefaultBound, ChurningAndTricklingStrangersLeaveRoomForHonestSignOns) {
  ASSERT_NO_FATAL_FAILURE(Start(""));
  constexpr int kAddresses = 8;
  constexpr int kEach = 300 / kAddresses + 1;
  struct Phase {
    const char* name;
    bool trickle;
  };
  for (const Phase& phase : {Phase{"churning", false}, Phase{"trickling", true}}) {
    SCOPED_TRACE(phase.name);
    std::atomic<bool> stop{false};
    std::atomic<int> opened{0};
    std::vector<std::thread> strangers;
    for (int a = 0; a < kAddresses; ++a)
      strangers.emplace_back([&, a] {
        const std::string from = "127.0.0." + std::to_string(2 + a);
        const std::string request = "GET /ibmweb HTTP/1.0\r\n";
        struct Slot {
          std::unique_ptr<VerbClient> c;
          Clock::time_point opened;
          size_t sent = 0;
          Clock::time_point lastByte;
        };
        std::vector<Slot> slots(kEach);
        while (!stop.load()) {
          for (Slot& s : slots) {
            if (stop.load()) break;
            bool renew = s.c == nullptr || !s.c->connected();
            if (!renew && !phase.trickle && MsSince(s.opened) >= 1500) renew = true;
            if (!renew && phase.trickle && MsSince(s.lastByte) >= 1000) {
              const uint8_t byte = static_cast<uint8_t>(request[s.sent % request.size()]);
              renew = !s.c->SendRaw(&byte, 1);
              ++s.sent;
              s.lastByte = Clock::now();
            }
            if (!renew) continue;
            s.c = std::make_unique<VerbClient>();
            if (!s.c->ConnectFrom(phase.trickle ? httpPort_ : server_.port(), from.c_str(), 1000)) continue;
            s.opened = s.lastByte = Clock::now();
            ++opened;
            s.sent = 0;
            if (!phase.trickle) s.c->Send(zoztest::IdentifyVerb());
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      });
    std::string faults;
    int64_t slowest = 0;
    WhileReading(server_, [&] {
      // The strangers at work first: every one of their connections open
      // once and, churning, opened again.
      const int want = kAddresses * kEach * (phase.trickle ? 1 : 2);
      for (auto warm = Clock::now(); opened.load() < want && MsSince(warm) < kBoundMs;)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      for (int i = 0; i < 15; ++i) {
        VerbClient honest;
        auto start = Clock::now();
        bool in =
            honest.ConnectFrom(server_.port(), "127.0.0.1", 5000) && AdminSignsOn(honest, kAdmin, kAdminPassword);
        int64_t ms = MsSince(start);
        if (!in) faults += "sign-on " + std::to_string(i) + " failed after " + std::to_string(ms) + " ms\n";
        if (ms > slowest) slowest = ms;
        honest.Send(zoztest::ShortVerb(VERB_SignOff));
        honest.WaitClosed(kBoundMs);
      }
      stop = true;
      for (std::thread& t : strangers) t.join();
    });
    EXPECT_EQ(faults, "") << server_.Console(200);
    // Within seconds, also on a loaded machine.
    EXPECT_LT(slowest, 15000);
  }
}

// ---------------------------------------------------------------------------
// The storage agent
// ---------------------------------------------------------------------------

class AgentSignOnDoors : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.Start("AGENT1")) << db_.error();
    ASSERT_TRUE(Type(db_.server(), std::string("register admin ") + kAdmin + " " + kAdminPassword, "BQX2068I"))
        << db_.server().output();
    ASSERT_TRUE(Type(db_.server(), std::string("register node node1 ") + kNodePassword, "BQX2060I"))
        << db_.server().output();
    zoztest::ServerRoleConfig agent = db_.AgentConfig(agent_.dir());
    agent.extraOptions = "COMMTIMEOUT " + std::to_string(kSignOnBoundSeconds) + "\n";
    ASSERT_TRUE(agent_.Start(agent)) << agent_.output() << db_.server().output();
  }
  void TearDown() override {
    if (agent_.process() != nullptr) {
      EXPECT_EQ(agent_.Halt(kBoundMs).status, 0) << agent_.output();
    }
    if (db_.server().process() != nullptr) db_.server().Halt(kBoundMs);
  }

  zoztest::AgentsDatabaseServer db_;
  ServerRole agent_;
};

TEST_F(AgentSignOnDoors, EveryDoorLeftSilentAfterItsFirstExchangeIsClosedAtTheBound) {
  std::string faults = TryDoors(agent_.port(), 0, VerbDoors(), kSignOnBoundSeconds);
  EXPECT_EQ(faults, "") << agent_.Console(200);
  VerbClient honest;
  ASSERT_TRUE(honest.Connect(agent_.port()));
  EXPECT_TRUE(AdminSignsOn(honest, kAdmin, kAdminPassword)) << agent_.Console(200);
}

}  // namespace
