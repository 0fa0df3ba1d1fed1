// Password guessing against the running programs, as a stranger would: the
// built program in the server role, and the storage agent with its database
// server, each on loopback. A guess is judged when the client learns
// whether its password was right: the web sign-on form's answer page, or,
// in the administrative and node exchanges, the server's half of the
// challenge exchange (the client hangs up there, before the server's own
// verdict). Each door is measured from one connection and from 16 (each
// from an address of its own, so no per-address cap slows them); then 50
// wrong administrator passwords sent at once against a limit of 3.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "contract/sm.h"
#include "contract/sm_desc.h"
#include "contract/verb.h"
#include "tests/support/node_client.h"
#include "tests/support/process.h"
#include "tests/support/server_role.h"
#include "tests/support/verb_client.h"
#include "tests/web/web_free_port.h"

namespace {

using zoztest::Bytes;
using Clock = std::chrono::steady_clock;

constexpr int kBoundMs = 120000;
// The window each door is measured over, and what it may judge in it: a
// failed check holds its name for 500 ms, so two a second, the first at
// once, and one more for a check under way at either end.
constexpr int kWindowSeconds = 3;
constexpr int kMostJudged = 2 * kWindowSeconds + 3;

enum class Door { WebForm, AdminExchange, NodeExchange };

const char* DoorName(Door door) {
  switch (door) {
    case Door::WebForm: return "web sign-on form";
    case Door::AdminExchange: return "administrative exchange, hung up early";
    case Door::NodeExchange: return "node exchange, hung up early";
  }
  return "?";
}

std::string Source(int i) { return "127.0.0." + std::to_string(10 + i); }

int64_t MsLeft(Clock::time_point end) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
}

// A TCP connection to 127.0.0.1:port from the address `source`: the
// descriptor, or -1.
int ConnectFrom(int port, const std::string& source) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// POST /SignOnPost from `source`: the answer page, as far as it came
// before `end`.
std::string PostSignOn(int httpPort, const std::string& source, const std::string& name,
                       const std::string& password, Clock::time_point end) {
  int fd = ConnectFrom(httpPort, source);
  if (fd < 0) return std::string();
  std::string body = "%24PP1=LOGIN&USERID=" + name + "&PASSWORD=" + password;
  std::string request =
      "POST /SignOnPost HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  std::string reply;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[8192];
    for (;;) {
      int64_t left = MsLeft(end);
      if (left <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      reply.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return reply;
}

bool WebJudged(const std::string& page) {
  return page.find("Sign-on Refused") != std::string::npos || page.find("/ADMIN/") != std::string::npos;
}

// What became of an exchange's first half.
enum class Half { NotReached, Judged, Refused };

// A client of the exchange doors, signed on up to the point where it sends
// its half of the challenge exchange.
struct ExchangeGuesser {
  zoztest::VerbClient client;
  Bytes sessionKey = zoztest::Random8(9);
  Bytes challenge = zoztest::Random8(21);
  Bytes clear;  // the server's half, deciphered

  // Identify and SignOn as the administrator or node `name` from `source`:
  // true when the server asks for the password exchange.
  bool Open(int port, const std::string& source, Door door, const std::string& name) {
    if (!client.ConnectFrom(port, source.c_str(), 10000)) return false;
    if (!client.Send(zoztest::IdentifyVerb())) return false;
    auto identified = client.Receive(30000);
    if (!identified || identified->code() != VERB_IdentifyResp) return false;
    zoztest::SignOnFields fields;
    bool admin = door == Door::AdminExchange;
    fields.sessType = admin ? SM_SESS_ADMIN : SM_SESS_NODE;
    fields.clientKind = admin ? SM_CLIENT_ADMIN : SM_CLIENT_NODE;
    if (admin) fields.level = 103;
    fields.name = name;
    if (!client.Send(zoztest::SignOnVerb(fields))) return false;
    auto answer = client.Receive(30000);
    return answer && answer->code() == VERB_SignOnResp && answer->bytes.size() > 15 && answer->bytes[8] == 0 &&
           answer->bytes[15] != 0;
  }
  bool SendHalf(const std::string& password) {
    return client.Send(zoztest::SignOnAuth(zoztest::Encipher(zoztest::PasswordKey(password),
                                                             zoztest::Cat(sessionKey, challenge))));
  }
  // The server's answer to the half: its SignOnAuth judges the guess (and
  // `*right` says whether it carried our challenge back); an AuthResult
  // refuses it unjudged.
  Half Answer(int timeoutMs, bool* right = nullptr) {
    if (timeoutMs <= 0) return Half::NotReached;
    auto answer = client.Receive(timeoutMs);
    if (!answer) return Half::NotReached;
    if (answer->code() == VERB_AuthResult) return Half::Refused;
    if (answer->code() != VERB_SignOnAuth) return Half::NotReached;
    clear = zoztest::Decipher(sessionKey, zoztest::AuthData(*answer));
    if (right != nullptr) *right = clear.size() == 16 && zoztest::Slice(clear, 0, 8) == challenge;
    return Half::Judged;
  }
  // The rest of the exchange after a judged half (Answer): true when the
  // server's AuthResult says success.
  bool Finish() {
    if (clear.size() != 16 || zoztest::Slice(clear, 0, 8) != challenge) return false;
    if (!client.Send(zoztest::SignOnAuth(zoztest::Encipher(sessionKey, zoztest::Slice(clear, 8, 8))))) return false;
    auto result = client.Receive(30000);
    return result && result->code() == VERB_AuthResult && result->bytes.size() >= 12 &&
           result->bytes[11] == SM_AUTHRESULT_SUCCESS;
  }
};

// One wrong guess of `name`'s password at `door`: true when it was judged
// before `end`. The client hangs up as soon as it knows.
bool GuessOnce(Door door, int port, int httpPort, const std::string& source, const std::string& name,
               int attempt, Clock::time_point end) {
  std::string guess = "WRONG" + std::to_string(attempt);
  if (door == Door::WebForm) return WebJudged(PostSignOn(httpPort, source, name, guess, end));
  ExchangeGuesser g;
  if (!g.Open(port, source, door, name) || !g.SendHalf(guess)) return false;
  return g.Answer(static_cast<int>(MsLeft(end))) == Half::Judged;
}

// Joins `threads`, reading the program's output meanwhile: a console pipe
// left full would stop the program at its next message.
void JoinReading(std::vector<std::thread>& threads, std::atomic<int>& finished, zoztest::ServerRole& program) {
  while (finished.load() < static_cast<int>(threads.size()))
    program.process()->waitForOutput(std::string(1, '\x01'), 50);
  for (std::thread& t : threads) t.join();
}

// Guesses from `connections` clients at once for the window: how many were
// judged in it.
int JudgedInWindow(Door door, zoztest::ServerRole& program, int httpPort, const std::string& name,
                   int connections, std::atomic<int>* attempts = nullptr) {
  std::atomic<int> judged{0}, finished{0};
  Clock::time_point end = Clock::now() + std::chrono::seconds(kWindowSeconds);
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c)
    threads.emplace_back([&, c] {
      for (int attempt = 0; MsLeft(end) > 0; ++attempt) {
        if (attempts != nullptr) ++*attempts;
        if (GuessOnce(door, program.port(), httpPort, Source(c), name, attempt, end)) ++judged;
      }
      ++finished;
    });
  JoinReading(threads, finished, program);
  return judged.load();
}

// Both programs' fixtures: the ports, the console and what the rows need.
class PasswordGuessing : public ::testing::Test {
 protected:
  // The program whose doors are tried and the one whose console registers.
  virtual zoztest::ServerRole& Doors() = 0;
  virtual zoztest::ServerRole& Registry() = 0;

  bool Type(const std::string& command, const std::string& expected) {
    return zoztest::TypeAndWait(Registry(), command, expected, kBoundMs);
  }
  // Waits, bounded, for `text` in the door program's output.
  bool DoorsSay(const std::string& text) {
    for (int i = 0; i < 600; ++i) {
      if (Doors().output().find(text) != std::string::npos) return true;
      Doors().process()->waitForOutput(std::string(1, '\x01'), 100);
    }
    return false;
  }

  // The table of doors, each from one connection and from 16, each row on
  // names of its own so that one row's queue does not slow the next; and,
  // beside 16 guessers on the web form, a web sign-on of another
  // administrator with the right password, not queued behind them.
  void EveryDoorJudgesTwoGuessesASecond(const char* program) {
    ASSERT_TRUE(Type("register admin rightadm rightpw1", "BQX2068I"));
    struct Row {
      Door door;
      int connections;
      std::string name;
    };
    const Row rows[] = {
        {Door::WebForm, 1, "WEBONE"},       {Door::WebForm, 16, "WEBMANY"},
        {Door::AdminExchange, 1, "ADMONE"}, {Door::AdminExchange, 16, "ADMMANY"},
        {Door::NodeExchange, 1, "NODEONE"}, {Door::NodeExchange, 16, "NODEMANY"},
    };
    for (const Row& row : rows) {
      if (row.door == Door::NodeExchange)
        ASSERT_TRUE(Type("register node " + row.name + " nodepw1", "BQX2060I"));
      else
        ASSERT_TRUE(Type("register admin " + row.name + " rightpw1", "BQX2068I"));
    }
    for (const Row& row : rows) {
      std::thread right;
      std::vector<int64_t> rightMs;
      std::atomic<int> attempts{0};
      if (row.door == Door::WebForm && row.connections > 1)
        right = std::thread([&] {
          // Once every guesser has sent a guess, their queue is long.
          for (auto until = Clock::now() + std::chrono::seconds(kWindowSeconds);
               attempts.load() < row.connections && Clock::now() < until;)
            std::this_thread::yield();
          auto start = Clock::now();
          std::string page =
              PostSignOn(httpPort_, "127.0.0.2", "rightadm", "rightpw1", Clock::now() + std::chrono::seconds(30));
          rightMs.push_back(page.find("/ADMIN/RIGHTADM/") != std::string::npos ? -MsLeft(start) : -1);
        });
      int judged = JudgedInWindow(row.door, Doors(), httpPort_, row.name, row.connections, &attempts);
      if (right.joinable()) right.join();
      std::printf("[ measured ] %s, %s, %d connection(s): %d judged in %d s (%.1f a second)\n", program,
                  DoorName(row.door), row.connections, judged, kWindowSeconds,
                  static_cast<double>(judged) / kWindowSeconds);
      // On a loaded machine the first answer of 16 connections can come
      // after the window: then one more guess, with a generous bound, shows
      // that the door is reached at all.
      bool reached = judged >= 1 || GuessOnce(row.door, Doors().port(), httpPort_, Source(0), row.name, 1000,
                                              Clock::now() + std::chrono::seconds(60));
      EXPECT_TRUE(reached) << DoorName(row.door) << " judged nothing: the door was not reached\n" << Doors().output();
      EXPECT_LE(judged, kMostJudged) << DoorName(row.door) << " from " << row.connections << " connection(s)";
      for (int64_t ms : rightMs) {
        EXPECT_GE(ms, 0) << "the right administrator's web sign-on failed";
        // Behind a queue of 16 guessers of one turn for all it would wait
        // some 7 s.
        EXPECT_LT(ms, 4000) << "the right administrator's web sign-on waited behind the guessers";
      }
    }
  }

  // 50 wrong passwords of one administrator at once against a limit of 3:
  // no more than 3 judged before the lock lands, and the right password,
  // sent after them, refused as locked.
  void FiftyAtOnceJudgeNoMoreThanTheLimit() {
    ASSERT_TRUE(Type("set invalidpwlimit 3", "BQX2175I"));
    ASSERT_TRUE(Type("register admin target rightpw1", "BQX2068I"));
    constexpr int kGuessers = 50;
    std::vector<std::unique_ptr<ExchangeGuesser>> guessers;
    for (int i = 0; i < kGuessers; ++i) {
      guessers.push_back(std::make_unique<ExchangeGuesser>());
      ASSERT_TRUE(guessers.back()->Open(Doors().port(), Source(i), Door::AdminExchange, "TARGET"))
          << i << "\n" << Doors().output();
    }
    ExchangeGuesser rightOne;
    ASSERT_TRUE(rightOne.Open(Doors().port(), "127.0.0.3", Door::AdminExchange, "TARGET")) << Doors().output();

    // All halves go out at once; each client hangs up once it is judged.
    std::vector<Half> halves(kGuessers, Half::NotReached);
    std::mutex mutex;
    std::condition_variable go;
    bool started = false;
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kGuessers; ++i)
      threads.emplace_back([&, i] {
        {
          std::unique_lock<std::mutex> lock(mutex);
          go.wait(lock, [&] { return started; });
        }
        if (guessers[i]->SendHalf("WRONG" + std::to_string(i))) halves[i] = guessers[i]->Answer(kBoundMs);
        ::shutdown(guessers[i]->client.fd(), SHUT_RDWR);
        ++finished;
      });
    {
      std::lock_guard<std::mutex> lock(mutex);
      started = true;
    }
    go.notify_all();
    JoinReading(threads, finished, Doors());
    int judged = 0, refused = 0;
    for (Half h : halves) {
      if (h == Half::Judged) ++judged;
      if (h == Half::Refused) ++refused;
    }
    EXPECT_LE(judged, 3) << "judged before the lock";
    EXPECT_GE(judged, 1);
    EXPECT_EQ(judged + refused, kGuessers) << "every guess is answered";

    ASSERT_TRUE(rightOne.SendHalf("RIGHTPW1"));
    bool proven = false;
    Half half = rightOne.Answer(kBoundMs);
    if (half == Half::Judged) proven = rightOne.Finish();
    EXPECT_EQ(half, Half::Refused) << "the right password after the lock was judged";
    EXPECT_FALSE(proven) << "the right password signed on past the lock\n" << Doors().output();
    EXPECT_TRUE(DoorsSay("BQX2178W")) << Doors().output();
    EXPECT_TRUE(Type("query admin target format=detailed", "Locked?: Yes"));
  }

  int httpPort_ = 0;
};

// The server role's own doors.
class ServerPasswordGuessing : public PasswordGuessing {
 protected:
  void SetUp() override {
    httpPort_ = webtest::FreeHttpPort();
    ASSERT_NE(httpPort_, 0);
    zoztest::ServerRoleConfig config;
    config.extraOptions = "COMMMETHOD TCPIP\nCOMMMETHOD HTTP\nHTTPPORT " + std::to_string(httpPort_) + "\n";
    ASSERT_TRUE(server_.Start(config)) << server_.output();
    ASSERT_TRUE(server_.process()->waitForOutput("BQX8190I", kBoundMs)) << server_.output();
  }
  void TearDown() override {
    if (server_.process() != nullptr) {
      EXPECT_EQ(server_.Halt(kBoundMs).status, 0) << server_.output();
    }
  }
  zoztest::ServerRole& Doors() override { return server_; }
  zoztest::ServerRole& Registry() override { return server_; }

  zoztest::ServerRole server_;
};

// The storage agent's doors, whose records, counts and locks are its
// database server's.
class AgentPasswordGuessing : public PasswordGuessing {
 protected:
  void SetUp() override {
    httpPort_ = webtest::FreeHttpPort();
    ASSERT_NE(httpPort_, 0);
    ASSERT_TRUE(db_.Start("AGENT1")) << db_.error();
    zoztest::ServerRoleConfig agent = db_.AgentConfig(agent_.dir());
    agent.extraOptions = "COMMMETHOD TCPIP\nCOMMMETHOD HTTP\nHTTPPORT " + std::to_string(httpPort_) + "\n";
    ASSERT_TRUE(agent_.Start(agent)) << agent_.output() << db_.server().output();
    ASSERT_TRUE(agent_.process()->waitForOutput("BQX8190I", kBoundMs)) << agent_.output();
  }
  void TearDown() override {
    if (agent_.process() != nullptr) {
      EXPECT_EQ(agent_.Halt(kBoundMs).status, 0) << agent_.output();
    }
    if (db_.server().process() != nullptr) db_.server().Halt(kBoundMs);
  }
  zoztest::ServerRole& Doors() override { return agent_; }
  zoztest::ServerRole& Registry() override { return db_.server(); }

  zoztest::AgentsDatabaseServer db_;
  zoztest::ServerRole agent_;
};

TEST_F(ServerPasswordGuessing, EveryDoorJudgesTwoGuessesASecondPerNameFromOneOrManyConnections) {
  EveryDoorJudgesTwoGuessesASecond("server");
}

TEST_F(ServerPasswordGuessing, FiftyWrongPasswordsAtOnceJudgeNoMoreThanTheLimit) { FiftyAtOnceJudgeNoMoreThanTheLimit(); }

TEST_F(AgentPasswordGuessing, EveryDoorJudgesTwoGuessesASecondPerNameFromOneOrManyConnections) {
  EveryDoorJudgesTwoGuessesASecond("agent");
}

TEST_F(AgentPasswordGuessing, FiftyWrongPasswordsAtOnceJudgeNoMoreThanTheLimit) { FiftyAtOnceJudgeNoMoreThanTheLimit(); }

// An agent that keeps no idle session to its database server opens one for
// each read, so each read of an administrator's sign-on reaches its database
// server on a connection opened then, while the records of the sign-on are
// read: the administrator signs on with the right password, and a wrong one
// is refused.
TEST(AgentWithoutPooledSessions, AnAdministratorSignsOnAndAWrongPasswordIsRefused) {
  zoztest::AgentsDatabaseServer db;
  zoztest::ServerRole agent;
  ASSERT_TRUE(db.Start("AGENT1")) << db.error();
  zoztest::ServerRoleConfig config = db.AgentConfig(agent.dir());
  config.extraOptions = "STAMAXPOOLEDSESSIONS 0\n";
  ASSERT_TRUE(agent.Start(config)) << agent.output() << db.server().output();
  ASSERT_TRUE(zoztest::TypeAndWait(db.server(), "register admin poolless rightpw1", "BQX2068I", kBoundMs));

  ExchangeGuesser right;
  ASSERT_TRUE(right.Open(agent.port(), "127.0.0.2", Door::AdminExchange, "POOLLESS")) << agent.output();
  ASSERT_TRUE(right.SendHalf("RIGHTPW1"));
  bool carried = false;
  EXPECT_EQ(right.Answer(kBoundMs, &carried), Half::Judged) << agent.output();
  EXPECT_TRUE(carried && right.Finish()) << "the right password did not sign on\n" << agent.output();

  ExchangeGuesser wrong;
  ASSERT_TRUE(wrong.Open(agent.port(), "127.0.0.3", Door::AdminExchange, "POOLLESS")) << agent.output();
  ASSERT_TRUE(wrong.SendHalf("WRONGPW1"));
  carried = true;
  EXPECT_EQ(wrong.Answer(kBoundMs, &carried), Half::Judged) << agent.output();
  EXPECT_FALSE(carried) << "a wrong password was judged right";

  EXPECT_EQ(agent.Halt(kBoundMs).status, 0) << agent.output();
  db.server().Halt(kBoundMs);
}

}  // namespace
