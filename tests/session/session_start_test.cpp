// The start of an inbound session over a loopback TCP socket pair: the
// program's side runs smExecuteSession on a thread of its own, the other side
// is the project's verb client. Covers the first verb, Identify and its
// answer, the ordered sign-on refusals with their results and messages, the
// extended sign-on and SignOnEResp, QueryConfig without a database server,
// the language of a session, the end messages, and the node
// conversion-state rules.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "contract/adm.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "session/session_start_int.h"
#include "contract/sm.h"
#include "contract/sm_desc.h"
#include "session/sm_int.h"
#include "contract/sm_srvdef.h"
#include "contract/verb.h"
#include "tests/command/adm_db_fixture.h"
#include "tests/identity/node_seed.h"
#include "tests/session/comm_test_support.h"
#include "tests/support/process.h"
#include "tests/support/verb_client.h"
#include "tests/support/kernel_services.h"
#include "tests/support/socket_io.h"

namespace {

using zoztest::Bytes;
using zoztest::SignOnFields;
using zoztest::VerbClient;

using commtest::EnsureKernel;

// The program side's connection: one end of the socket pair.
struct Connection {
  // -1 means no open socket. Finish closes the descriptor and sets it back, and the next Start
  // fills it again.
  int fd = -1;
  // Holds the session number given to ConnBegin, or -1 while no session was created. The session
  // thread writes it and the test thread reads it, hence atomic.
  std::atomic<int> begun{-1};
};

int ConnBegin(void* handle, int32_t number) {
  static_cast<Connection*>(handle)->begun = number;
  return 0;
}
int ConnSend(void* handle, const void* bytes, int32_t length) {
  auto* c = static_cast<Connection*>(handle);
  return zoztest::SendAll(c->fd, bytes, length);
}
int ConnRecv(void* handle, void* buffer, int32_t length) {
  auto* c = static_cast<Connection*>(handle);
  return zoztest::RecvAll(c->fd, buffer, length);
}
// Nothing to do, as ConnSend writes straight to the socket and holds nothing back.
int ConnFlush(void*) { return 0; }
// Shuts the socket down without closing it. A receive blocked on another thread returns, and the
// descriptor number stays taken until Finish closes it after the join.
void ConnAbort(void* handle) { shutdown(static_cast<Connection*>(handle)->fd, SHUT_RDWR); }
const char* ConnMethod(void*) { return "Tcp/Ip"; }
// Fixed texts, so that a test can look for address and port in the start message. Only sessions
// started with Start(true) get this function.
void ConnAddress(void*, char* address, char* port) {
  std::strcpy(address, "127.0.0.1");
  std::strcpy(port, "40001");
}

// The base is a parameter so that the same server side runs with or without a database. The
// conversion-state tests use it on a database fixture.
template <class Base>
class SessionStartOn : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    if (this->HasFatalFailure()) return;
    EnsureKernel();
    // Sends the program's messages to a file in the temporary directory. This comes before smInit,
    // so messages from there on can be counted.
    ASSERT_NO_FATAL_FAILURE(zoztest::StartMessagesAndConsole(&savedDir_, dir_.file("console.txt"), &console_));
    savedOptions_ = pkGetAnchor(ANCHOR_SERVER_OPTIONS);
    // Zeroed, so an option not named below is 0 or empty. TearDown frees it, but only after the
    // anchor was set back.
    options_ = static_cast<ServerOptions*>(std::calloc(1, sizeof(ServerOptions)));
    std::strcpy(options_->language, "AMENG");
    options_->txnGroupMax = 256;
    options_->commTimeout = 60;
    options_->unicodeEnabled = 1;
    pkSetAnchor(ANCHOR_SERVER_OPTIONS, options_);
    savedSession_ = pkGetAnchor(ANCHOR_SESSION);
    pkSetAnchor(ANCHOR_SESSION, nullptr);
    // At most 2 sessions count against MAXSESSIONS, few enough for a test to fill the limit with
    // two held ones.
    ASSERT_EQ(smInit(2, 0, 0), 0);
    smv_ = smGetAnchor();
    ASSERT_NE(smv_, nullptr);
  }

  void TearDown() override {
    // The session thread is joined before anything it uses goes away. It also covers a test that
    // left early on a failed assertion: destroying a thread that was not joined would end the
    // whole program.
    Finish();
    for (SessionDescriptor* s : held_) EndSession(s);
    held_.clear();
    EXPECT_EQ(sm::ResetForTest(), 0);
    pkSetAnchor(ANCHOR_SESSION, savedSession_);
    pkSetAnchor(ANCHOR_SERVER_OPTIONS, savedOptions_);
    std::free(options_);
    // Output is turned away from the console file before the file is closed, so no later message
    // is written to a closed stream.
    outChangeStdOut(nullptr, nullptr);
    if (console_ != nullptr) std::fclose(console_);
    // Puts the variable back as it was, which for one that was not set before means removing it
    // and not setting it to an empty text.
    if (savedDir_) setenv("ZOZUZAR_DIR", savedDir_->c_str(), 1);
    else unsetenv("ZOZUZAR_DIR");
    Base::TearDown();
  }

  // Starts smExecuteSession on its own thread over a new socket pair.
  void Start(bool withAddress = false) {
    int peerFd = -1;
    // Each call makes a new pair and a new verb client, so a test can start sessions one after
    // another. Finish must come in between, since assigning to a thread that is still joinable
    // ends the program.
    ASSERT_TRUE(zoztest::SocketPair(&conn_.fd, &peerFd));
    peer_ = std::make_unique<VerbClient>(peerFd);
    // Reset before the thread starts, so that a 0 seen after Finish comes from this session.
    rc_ = -1;
    // withAddress is captured by value because Start returns while the thread is still running and
    // its parameter is then gone.
    thread_ = std::thread([this, withAddress] {
      rc_ = smExecuteSession(&conn_, ConnBegin, ConnSend, ConnRecv, ConnFlush, ConnAbort, ConnMethod,
                             withAddress ? ConnAddress : nullptr, nullptr);
      // As a method's session thread does: the connection goes with the session.
      shutdown(conn_.fd, SHUT_RDWR);
    });
  }

  // Waits for the session to end (the peer sees the connection close when
  // the program side's socket is shut down here).
  void Finish() {
    // Returns at once when no session was started or it was already joined, so TearDown can call
    // it after a test did.
    if (!thread_.joinable()) return;
    // The join comes before the close, because the thread still uses the descriptor for its own
    // shutdown.
    thread_.join();
    if (conn_.fd >= 0) close(conn_.fd);
    conn_.fd = -1;
  }

  // Identify and its answer, checked.
  void Identify() {
    ASSERT_TRUE(peer_->Send(zoztest::IdentifyVerb()));
    std::optional<zoztest::Verb> answer = peer_->Receive();
    ASSERT_TRUE(answer.has_value());
    // 0x1E is the code of the answer to Identify. A failed assertion leaves only this function,
    // not the test that called it.
    ASSERT_EQ(answer->code(), 0x1Eu);
  }

  // Signs on with `fields` and returns the SignOnResp (nothing when none came).
  std::optional<zoztest::Verb> SignOn(const SignOnFields& fields) {
    Identify();
    if (!peer_->Send(zoztest::SignOnVerb(fields))) return std::nullopt;
    return peer_->Receive();
  }

  // A node session held by the test, counted against MAXSESSIONS.
  void HoldNodeSession() {
    SessionDescriptor* s = BeginSession();
    ASSERT_NE(s, nullptr);
    // The kind is recorded through the session manager, which also counts the session: two calls
    // bring clientSessCount to 2.
    smRecordClientKind(s, SM_CLIENT_NODE);
    held_.push_back(s);
  }

  std::string Console() {
    // Message text may still be in the stream's buffer, while the file is read by name, so it is
    // flushed first.
    std::fflush(console_);
    return zoztest::Flat(dir_.read("console.txt"));
  }
  // Counts over everything written since SetUp. A test with several cases therefore takes the
  // count before each one and expects it plus one.
  int Count(const std::string& text) { return zoztest::Occurrences(Console(), text); }
  // Searches the whole console as well, so a text written by an earlier case of the same test is
  // also found.
  bool Has(const std::string& text) {
    std::fflush(console_);
    return zoztest::ConsoleHas(dir_.read("console.txt"), text);
  }

  zoztest::TempDir dir_;
  FILE* console_ = nullptr;
  std::optional<std::string> savedDir_;
  void* savedOptions_ = nullptr;
  void* savedSession_ = nullptr;
  ServerOptions* options_ = nullptr;
  SmAnchor* smv_ = nullptr;
  Connection conn_;
  std::unique_ptr<VerbClient> peer_;
  std::thread thread_;
  std::atomic<int> rc_{-1};
  std::vector<SessionDescriptor*> held_;
};
using SessionStart = SessionStartOn<testing::Test>;

// ---------------------------------------------------------------------------
// First verb and Identify
// ---------------------------------------------------------------------------

TEST_F(SessionStart, IdentifyIsAnsweredWithTheServerLevelVersionPlatformAndCapabilities) {
  Start();
  ASSERT_TRUE(peer_->Send(zoztest::IdentifyVerb()));
  std::optional<zoztest::Verb> answer = peer_->Receive();
  ASSERT_TRUE(answer.has_value());
  const Bytes& b = answer->bytes;
  ASSERT_EQ(answer->code(), 0x1Eu);
  ASSERT_GE(b.size(), 45u);
  // The answer has a fixed part of 45 bytes, then the server name, then the platform. Offset and
  // length of the name are at 13 and 15, those of the platform at 17 and 19, with offsets counted
  // from byte 45. So the platform's offset equals the name's length.
  uint32_t nameLength = zoztest::TwoAt(b, 15);
  EXPECT_EQ(answer->length(), 45 + nameLength + 10);
  EXPECT_EQ(b[4], 102);
  EXPECT_EQ(b[5], 21);
  EXPECT_NE(zoztest::TwoAt(b, 6), 0u);  // a real year
  EXPECT_EQ(zoztest::TwoAt(b, 13), 0u);
  EXPECT_EQ(zoztest::TwoAt(b, 17), nameLength);
  EXPECT_EQ(zoztest::TwoAt(b, 19), 10u);
  EXPECT_EQ(zoztest::TwoAt(b, 21), 5u);
  EXPECT_EQ(zoztest::TwoAt(b, 23), 1u);
  EXPECT_EQ(zoztest::TwoAt(b, 25), 8u);
  EXPECT_EQ(zoztest::TwoAt(b, 27), 3u);
  // The 16 capability bytes take up 29 to 44, the end of the fixed part, and must be those of the
  // session manager's anchor.
  EXPECT_EQ(0, std::memcmp(b.data() + 29, smv_->serverCaps, 16));
  EXPECT_EQ(std::string(b.begin() + 45 + nameLength, b.end()), "Linux/i386");
  peer_->Send(zoztest::ShortVerb(0x14));  // SignOff
  EXPECT_TRUE(peer_->WaitClosed());
  Finish();
  EXPECT_EQ(rc_, 0);
  EXPECT_GT(conn_.begun, 0);
  // The session has left the table by the time smExecuteSession returns, so Finish has to come
  // before this check.
  EXPECT_EQ(smv_->sessCount, 0);
}

TEST_F(SessionStart, AWrongFirstOrSecondVerbIsRefusedWithoutAnswer) {
  struct Case {
    const char* name;
    bool identifyFirst;
    Bytes verb;
  } cases[] = {
      {"Identify with a body", false, zoztest::ShortVerb(0x1D, {1, 2, 3})},
      {"SignOn first", false, zoztest::SignOnVerb(SignOnFields{})},
      {"Ping after Identify", true, zoztest::ShortVerb(0x18)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The console is not emptied between cases, so each case compares with the counts taken before
    // it.
    int before444 = Count("BQX0444E");
    int before421 = Count("BQX0421E");
    Start();
    if (c.identifyFirst) Identify();
    ASSERT_TRUE(peer_->Send(c.verb));
    EXPECT_TRUE(peer_->WaitClosed());  // and no answer before the close
    // After the join all messages of the session have been issued, so the counts below are final.
    Finish();
    EXPECT_EQ(Count("BQX0444E"), before444 + 1) << Console();
    EXPECT_EQ(Count("BQX0421E"), before421 + 1);
  }
}

TEST_F(SessionStart, QueryConfigWithoutDatabaseServerEndsTheSessionWithMessage486) {
  // No server is defined and serverName is not set, in contrast to the next test, so the query
  // ends the session without an answer.
  Start();
  Identify();
  ASSERT_TRUE(peer_->Send(zoztest::ExtVerb(0x9200)));
  EXPECT_TRUE(peer_->WaitClosed());
  Finish();
  EXPECT_EQ(Count("BQX0486W"), 1) << Console();
}

TEST_F(SessionStart, QueryConfigIsAnsweredAndTheSessionEndsAfterTheNextVerb) {
  std::string line = "DEFINE SERVER DBSRV HLA=127.0.0.1 LLA=1500 SERVERPA=abcd12";
  admCmdDesc command{};
  // The command points into line, which therefore has to live until admProcessServer has returned.
  command.commandText = line.c_str();
  command.commandLength = static_cast<int32_t>(line.size());
  int rc = -1;
  int context = 0;
  ASSERT_EQ(admProcessServer(&command, nullptr, &context, &rc), 0);
  // Names the entry just defined, which is how the session finds the database server to report.
  std::strcpy(options_->serverName, "DBSRV");
  Start();
  Identify();
  ASSERT_TRUE(peer_->Send(zoztest::ExtVerb(0x9200)));
  std::optional<zoztest::Verb> answer = peer_->Receive();
  ASSERT_TRUE(answer.has_value());
  ASSERT_EQ(answer->code(), 0x9300u);
  const Bytes& b = answer->bytes;
  ASSERT_GE(b.size(), 41u);
  EXPECT_EQ(b[12], 1);
  // Reads an offset at `at` and a length two bytes later; the text starts that far behind the
  // fixed part of 41 bytes. field(17) takes its offset from 17 and its length from 19, which is 4
  // for the port.
  auto field = [&](size_t at) {
    size_t offset = zoztest::TwoAt(b, at), length = zoztest::TwoAt(b, at + 2);
    return std::string(b.begin() + 41 + static_cast<long>(offset), b.begin() + 41 + static_cast<long>(offset + length));
  };
  EXPECT_EQ(field(13), "127.0.0.1");
  EXPECT_EQ(field(17), "1500");
  // The verb is exactly the fixed part and the three texts whose lengths are at 15, 19 and 23,
  // with nothing after them.
  EXPECT_EQ(answer->length(), 41 + zoztest::TwoAt(b, 15) + zoztest::TwoAt(b, 19) + zoztest::TwoAt(b, 23));
  // Whatever comes next, the session ends.
  ASSERT_TRUE(peer_->Send(zoztest::ShortVerb(0x18)));
  EXPECT_TRUE(peer_->WaitClosed());
  Finish();
  // The Ping is out of place at this point, yet the session ends without the message that a wrong
  // verb gives after Identify.
  EXPECT_EQ(Count("BQX0444E"), 0);
  // The server list outlives the fixture, so the definition is removed to keep other tests free of
  // it.
  admServerListResetForTest();
}

TEST_F(SessionStart, RefusedWhileSessionsAreRefused) {
  // Set before Start, while no session thread exists, so no lock is needed. The session then
  // returns by itself without a verb from the peer, and Finish can follow directly.
  smv_->sessionsRefused = 1;
  Start();
  Finish();
  EXPECT_EQ(rc_, 0);
  EXPECT_EQ(Count("BQX0478E"), 1);
  EXPECT_EQ(conn_.begun, -1);  // no session was created
  smv_->sessionsRefused = 0;
}

// ---------------------------------------------------------------------------
// Sign-on refusals
// ---------------------------------------------------------------------------

TEST_F(SessionStart, EachRefusalGivesItsResultAndMessage) {
  // The accepted level lies between the refused ones: 102 for a node, since 101 gives result 7 and
  // 103 gives 8, and 103 for an administrator, since 102 gives 7 and 104 gives 8. Result 7 goes
  // with message 428 and result 8 with 427.
  struct Case {
    const char* name;
    SignOnFields fields;
    int result;
    const char* message;  // null: a diagnostic without a number
  };
  auto admin = [](uint8_t level) {
    SignOnFields f;
    f.sessType = 9;
    f.clientKind = 1;
    f.name = "ADMIN1";
    f.level = level;
    return f;
  };
  auto node = [](uint8_t level) {
    SignOnFields f;
    f.level = level;
    return f;
  };
  // The level is one that administrators pass with, so the name alone causes the refusal. It is
  // written in lower case to show that case does not matter.
  SignOnFields console = admin(103);
  console.name = "server_console";
  SignOnFields unicode = node(102);
  // Capability 6 asks for a Unicode session. The node's level of 102 is an accepted one, so the
  // refusal with result 16 comes from this request.
  unicode.Cap(6);
  SignOnFields cap12 = node(102);
  cap12.Cap(12);
  SignOnFields serverAsNode = node(107);
  // A server that signs on this way is held to the level rule for nodes, so 107 is too high. The
  // server kind used in ServerSessionStartsWithTheKindText passes with 200.
  serverAsNode.sessType = 11;
  serverAsNode.clientKind = 3;
  std::vector<Case> cases = {
      {"SERVER_CONSOLE from the network", console, 3, "BQX0419E"},
      {"administrator at 102", admin(102), 7, "BQX0428E"},
      {"administrator at 104", admin(104), 8, "BQX0427E"},
      {"node at 101", node(101), 7, "BQX0428E"},
      {"node at 103", node(103), 8, "BQX0427E"},
      {"server as node at 107", serverAsNode, 8, "BQX0427E"},
      {"Unicode requested", unicode, 16, nullptr},
      {"capability 12", cap12, 7, "BQX0428E"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int before = c.message != nullptr ? Count(c.message) : 0;
    Start();
    std::optional<zoztest::Verb> resp = SignOn(c.fields);
    ASSERT_TRUE(resp.has_value());
    ASSERT_EQ(resp->code(), 0x1Cu);
    // The result of the sign-on is the single byte at 8, and the information text starts at 18 and
    // runs to the end of the verb.
    EXPECT_EQ(resp->bytes[8], c.result);
    // The information text of a refusal is the client's platform.
    EXPECT_EQ(std::string(resp->bytes.begin() + 18, resp->bytes.end()), c.fields.platform);
    EXPECT_EQ(resp->bytes[15], 0);  // no authentication follows a refusal
    EXPECT_TRUE(peer_->WaitClosed());
    Finish();
    if (c.message != nullptr) {
      EXPECT_EQ(Count(c.message), before + 1) << Console();
    }
  }
  EXPECT_TRUE(Has("SERVER_CONSOLE"));
  EXPECT_TRUE(Has("UNICODE"));
  // A node is already counted when it is refused, so each refusal has to take its count back.
  // Otherwise refused clients would use up MAXSESSIONS.
  EXPECT_EQ(smv_->clientSessCount, 0);  // refused node sessions are counted down
}

TEST_F(SessionStart, MaxSessionsCountsNodeSessionsOnly) {
  // The two held sessions fill the limit of 2, so the sign-on that follows is the third and gets
  // result 1.
  HoldNodeSession();
  HoldNodeSession();
  Start(true);
  std::optional<zoztest::Verb> resp = SignOn(SignOnFields{});
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->bytes[8], 1);
  EXPECT_TRUE(peer_->WaitClosed());
  Finish();
  EXPECT_TRUE(Has("BQX0429W")) << Console();
  EXPECT_TRUE(Has("(2) exceeded")) << Console();
  // The start message came first, with the address and the port.
  EXPECT_TRUE(Has("BQX0406I"));
  EXPECT_TRUE(Has("127.0.0.1(40001)"));
  // Only the two held sessions remain counted; the refused one was taken off again.
  EXPECT_EQ(smv_->clientSessCount, 2);

  // An administrator is not counted: it passes every check.
  SignOnFields admin;
  admin.sessType = 9;
  admin.clientKind = 1;
  admin.name = "ADMIN1";
  admin.level = 103;
  int before429 = Count("BQX0429W");
  Start();
  Identify();
  ASSERT_TRUE(peer_->Send(zoztest::SignOnVerb(admin)));
  // The sign-on is accepted, so the session would wait for further data. Closing the sending side
  // gives it an end of stream, and Finish does not hang.
  peer_->ShutdownWrite();
  Finish();
  EXPECT_EQ(Count("BQX0429W"), before429);
  EXPECT_EQ(Count("BQX0402I"), 1) << Console();
}

TEST_F(SessionStart, ServerSessionStartsWithTheKindText) {
  struct Case {
    uint8_t sessType;
    bool extended;  // the type sends an extended sign-on
    const char* kindText;
  } cases[] = {
      {14, false, "server-to-server"},
      {13, true, "configuration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kindText);
    SignOnFields f;
    f.sessType = c.sessType;
    f.clientKind = 4;
    f.name = "SRV1";
    f.level = 200;  // a server's level is not checked
    int before = Count("BQX0408I");
    Start();
    Identify();
    ASSERT_TRUE(peer_->Send(zoztest::SignOnVerb(f)));
    // The session of this type waits for the extended verb before it goes on, so it has to be sent
    // for the start message to appear.
    if (c.extended) {
      ASSERT_TRUE(peer_->Send(zoztest::SignOnEnhancedVerb({})));
    }
    peer_->ShutdownWrite();  // whatever the handler waits for next never comes
    Finish();
    EXPECT_EQ(Count("BQX0408I"), before + 1) << Console();
    // The full stop belongs to the search text, so the kind must be the last word of the message's
    // sentence.
    EXPECT_TRUE(Has(std::string("for ") + c.kindText + "."));
  }
  EXPECT_EQ(Count("BQX0427E"), 0);
}

TEST_F(SessionStart, ConvertedFileSpacePlatformRefusesOldClients) {
  // The refusal needs both this server capability and the platform named below. Nothing has to be
  // undone, as SetUp builds a new session anchor for every test.
  smSetCapability(smv_->serverCaps, 11);
  SignOnFields f;
  f.platform = "KTRVZ";
  Start();
  std::optional<zoztest::Verb> resp = SignOn(f);
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->bytes[8], 7);
  Finish();
  EXPECT_TRUE(Has("CONVERT PNXFILESPACE")) << Console();
}

TEST_F(SessionStart, MalformedSignOnFieldsEndTheSessionWithProtocolError) {
  // The language pair points outside the verb.
  Bytes bad = zoztest::SignOnVerb(SignOnFields{});
  // The pair now claims 10 bytes at offset 200, which the verb does not reach.
  zoztest::PutTwo(bad, 20, 200);
  zoztest::PutTwo(bad, 22, 10);
  // A name longer than verb validation allows.
  SignOnFields longName;
  longName.name = std::string(65, 'N');
  // Each verb gets a session of its own, because the protocol error closes the connection without
  // a SignOnResp.
  for (const Bytes& verb : {bad, zoztest::SignOnVerb(longName)}) {
    int before = Count("BQX0443E");
    Start();
    Identify();
    ASSERT_TRUE(peer_->Send(verb));
    EXPECT_TRUE(peer_->WaitClosed());
    Finish();
    EXPECT_EQ(Count("BQX0443E"), before + 1) << Console();
  }
  // A session that ends on a protocol error must not stay counted as a node session either.
  EXPECT_EQ(smv_->clientSessCount, 0);
}

// ---------------------------------------------------------------------------
// Extended sign-on and SignOnEResp
// ---------------------------------------------------------------------------

TEST_F(SessionStart, NodeWithExtendedSignOnGetsSignOnERespBeforeSignOnResp) {
  SignOnFields f;
  f.level = 103;  // refused after the extended sign-on was taken
  // Capability 8 announces the extended sign-on, so the server takes the second verb before it
  // answers. SignOnEResp (0x1F) then comes first, and SignOnResp (0x1C) follows with the refusal
  // for level 103.
  f.Cap(8);
  Start();
  Identify();
  ASSERT_TRUE(peer_->Send(zoztest::SignOnVerb(f)));
  ASSERT_TRUE(peer_->Send(zoztest::SignOnEnhancedVerb({})));
  std::optional<zoztest::Verb> e = peer_->Receive();
  ASSERT_TRUE(e.has_value());
  ASSERT_EQ(e->code(), 0x1Fu);
  const Bytes& b = e->bytes;
  // 29 fixed bytes and an event field of 125 bytes, which holds 1000 bits.
  ASSERT_EQ(b.size(), 29u + 125u);
  EXPECT_EQ(zoztest::TwoAt(b, 7), 125u);
  EXPECT_EQ(zoztest::FourAt(b, 9), 60u);                                     // COMMTIMEOUT
  // The affinity id is the low 16 bits of the session number. ConnBegin has stored that number by
  // now, as the answer could only be built with it.
  EXPECT_EQ(zoztest::TwoAt(b, 15), static_cast<uint32_t>(conn_.begun) & 0xFFFF);  // affinity id
  EXPECT_EQ(b[17], 1);                                                       // no subfile backup
  EXPECT_EQ(b[18], 2);                                                       // no node attributes
  // Event bits 991 to 994 are forced on in the event field.
  EXPECT_EQ(b[29 + 123] & 0x01, 0x01);
  // Bits count from 0, highest bit of a byte first. Bit 991 is 123 * 8 + 7, the lowest bit of byte
  // 123; bits 992 to 994 are the top three of byte 124, hence the mask 0xE0.
  EXPECT_EQ(b[29 + 124] & 0xE0, 0xE0);
  std::optional<zoztest::Verb> resp = peer_->Receive();
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->code(), 0x1Cu);
  EXPECT_EQ(resp->bytes[8], 8);
  Finish();
}

TEST_F(SessionStart, MalformedExtendedSignOnIsAProtocolError) {
  SignOnFields f;
  f.Cap(8).Cap(10);
  Bytes e = zoztest::SignOnEnhancedVerb({});
  zoztest::PutTwo(e, 17, 500);  // administrator id outside the verb
  zoztest::PutTwo(e, 19, 8);
  Start();
  Identify();
  ASSERT_TRUE(peer_->Send(zoztest::SignOnVerb(f)));
  ASSERT_TRUE(peer_->Send(e));
  EXPECT_TRUE(peer_->WaitClosed());
  Finish();
  EXPECT_EQ(Count("BQX0443E"), 1) << Console();
  // The diagnostic names the field whose offset and length did not fit.
  EXPECT_TRUE(Has("adminId"));
}

// ---------------------------------------------------------------------------
// Language and end messages
// ---------------------------------------------------------------------------

TEST_F(SessionStart, LanguageComesOnlyFromTheSupportedList) {
  // The two fallbacks differ. A code record that is short, out of range or without a table entry,
  // and a field that is too long, give AMENG. A name that is not in the list gives the server's
  // own language option, here es_ES.
  struct Case {
    const char* name;
    Bytes field;
    const char* expected;
  } cases[] = {
      {"code record it_IT", {24, 2, 4, 4, 0, 13}, "it_IT"},
      {"code record without table entry", {24, 2, 4, 4, 0, 14}, "AMENG"},
      {"code record pt_BR", {24, 2, 5, 5, 0, 13}, "pt_BR"},
      {"code record bad second byte", {24, 3, 4, 4, 0, 13}, "AMENG"},
      {"code record country out of range", {24, 2, 13, 4, 0, 13}, "AMENG"},
      {"short code record", {24, 2, 4}, "AMENG"},
      {"supported name", zoztest::ToBytes("de_DE"), "de_DE"},
      {"path in the name", zoztest::ToBytes("../../etc/passwd"), "es_ES"},
      {"unknown name", zoztest::ToBytes("xx_XX"), "es_ES"},
      {"too long", Bytes(300, 'a'), "AMENG"},
  };
  std::strcpy(options_->language, "es_ES");  // the fallback for a name not supported
  SessionDescriptor* s = BeginSession();
  ASSERT_NE(s, nullptr);
  held_.push_back(s);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One descriptor serves all cases, so the previous language is still in it. AMENG right after
    // it_IT shows that the fallback is really stored and the old value does not stay.
    sm::SelectSessionLanguage(s, c.field.data(), static_cast<uint32_t>(c.field.size()));
    EXPECT_STREQ(s->language, c.expected);
  }
}

TEST_F(SessionStart, EndMessageFollowsTheTerminationReason) {
  // For reasons 0 and 1 the message also depends on the kind of client, so these appear once for
  // each kind. The other reasons are checked with a node.
  struct Case {
    int reason;
    uint8_t kind;
    const char* message;
  } cases[] = {
      {0, SM_CLIENT_NODE, "BQX0403I"},      {0, SM_CLIENT_ADMIN, "BQX0405I"}, {0, SM_CLIENT_SERVER, "BQX0409I"},
      {1, SM_CLIENT_NODE, "BQX0480W"},      {1, SM_CLIENT_ADMIN, "BQX0568W"}, {1, SM_CLIENT_SERVER, "BQX0479W"},
      {2, SM_CLIENT_NODE, "BQX0481W"},      {4, SM_CLIENT_NODE, "BQX0483W"},  {5, SM_CLIENT_NODE, "BQX0484W"},
      {8, SM_CLIENT_NODE, "BQX0487W"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    SessionDescriptor* s = BeginSession();
    ASSERT_NE(s, nullptr);
    s->clientKind = c.kind;
    s->termReason = c.reason;
    std::strcpy(s->nodeName, "ENDNODE");
    // The members are filled by position, so the order must follow CommMethodVector. No Start was
    // called, so conn_ has no open socket here.
    s->comm = CommMethodVector{&conn_, nullptr, ConnSend, ConnRecv, ConnFlush, ConnAbort, ConnMethod, nullptr,
                               nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    int before = Count(c.message);
    sm::ReportSessionEnd(s);
    // ReportSessionEnd writes the message and marks the session as ending, but the descriptor
    // stays valid until EndSession below.
    EXPECT_EQ(s->state, SESS_STATE_ENDING);
    EndSession(s);
    EXPECT_EQ(Count(c.message), before + 1) << Console();
  }
  EXPECT_TRUE(Has("60 seconds"));  // COMMTIMEOUT of the session
}

// ---------------------------------------------------------------------------
// Node conversion states
// ---------------------------------------------------------------------------

// NODE1's row holds the conversion state (column 17) on a database in a
// temporary directory.
class ConversionState : public SessionStartOn<admtest::AdmDbFixture> {
 protected:
  // No session thread runs in these tests. The rules are called directly on s_, and what they send
  // through conn_ is read at peer_.
  void SetUp() override {
    SessionStartOn<admtest::AdmDbFixture>::SetUp();
    if (HasFatalFailure()) return;
    PackedDate now;
    LocalDate(&now);
    nodeseed::SeedNode(nodeseed::Client("NODE1", 42, now), now);
    int peerFd = -1;
    ASSERT_TRUE(zoztest::SocketPair(&conn_.fd, &peerFd));
    peer_ = std::make_unique<VerbClient>(peerFd);
    s_ = BeginSession();
    ASSERT_NE(s_, nullptr);
    // Handed to held_, so the base's TearDown ends the session and no test here may end it.
    held_.push_back(s_);
    s_->comm = CommMethodVector{&conn_, ConnBegin, ConnSend, ConnRecv, ConnFlush, ConnAbort, ConnMethod, nullptr,
                                nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    s_->clientKind = SM_CLIENT_NODE;
    std::strcpy(s_->nodeName, "NODE1");
    std::strcpy(s_->platform, "Linux86");
  }
  void TearDown() override {
    peer_.reset();
    // Closed here because Finish closes the socket only after joining a thread, and there is none.
    if (conn_.fd >= 0) close(conn_.fd);
    conn_.fd = -1;
    SessionStartOn<admtest::AdmDbFixture>::TearDown();
  }
  // Stores `state` in NODE1's row as it stands (no transition rule).
  void Store(int32_t state) {
    Update("Nodes", {localdb::Str("NODE1")}, ADM_NODE_COLUMNS, 17, admtest::Int16(state));
  }
  static int32_t Stored() { return nodeseed::NodeIntColumn("NODE1", 17); }
  SessionDescriptor* s_ = nullptr;
};

TEST_F(ConversionState, CheckFollowsTheStateAndTheClientsCapabilities) {
  // A state asks for a capability: 3 for capability 3, 4 for capability 6, 5 for capability 14. A
  // client without any gets result 7. Asking for Unicode (6) in state 2 or 3, or while it is
  // disabled, gives 20. State 5 with only capability 3 fails without a response.
  struct Case {
    int32_t state;
    std::vector<int> caps;
    int unicodeEnabled;
    int rc;
    int result;  // -1: no response
    int unicodeSession;
  } cases[] = {
      {0, {}, 1, 0, -1, 0},       {0, {6}, 1, 0, -1, 1},     {0, {6}, 0, -1, 20, 0},   {1, {}, 1, 0, -1, 0},
      {2, {6}, 1, -1, 20, 0},     {3, {}, 1, -1, 7, 0},      {3, {3}, 1, 0, -1, 0},    {3, {3, 6}, 1, -1, 20, 0},
      {4, {3, 6}, 1, 0, -1, 1},   {4, {3}, 1, -1, 7, 0},     {5, {}, 1, -1, 7, 0},     {5, {3, 14}, 1, 0, -1, 0},   {5, {3}, 1, -1, -1, 0},
      {6, {}, 1, 0, -1, 0},  // a stored value outside 1 to 5 reads as 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "state " << c.state << " caps " << c.caps.size());
    Store(c.state);
    options_->unicodeEnabled = c.unicodeEnabled;
    // Cleared for each case, since an earlier one may have made the session a Unicode session and
    // the expected 0 would then not be shown.
    s_->unicodeSession = 0;
    std::memset(s_->clientCaps, 0, sizeof(s_->clientCaps));
    for (int bit : c.caps) smSetCapability(s_->clientCaps, bit);
    int32_t out = -1;
    EXPECT_EQ(CheckClientConversion(s_, &out), c.rc);
    EXPECT_EQ(s_->unicodeSession, c.unicodeSession);
    // A response is read only where one is expected. Otherwise Receive would wait for data that
    // does not come.
    if (c.result >= 0) {
      std::optional<zoztest::Verb> resp = peer_->Receive();
      ASSERT_TRUE(resp.has_value());
      EXPECT_EQ(resp->bytes[8], c.result);
    }
  }
  // A node without a row goes on (its sign-on refuses it later).
  std::strcpy(s_->nodeName, "NOSUCH");
  std::memset(s_->clientCaps, 0, sizeof(s_->clientCaps));
  // The result pointer may be null when the caller does not want the value.
  EXPECT_EQ(CheckClientConversion(s_, nullptr), 0);
}

TEST_F(ConversionState, UpdateMovesTheStateOnOrLeavesIt) {
  // Capability 14 leads to state 5, 6 to state 4, 3 to state 3 and none of them to state 2. A
  // client already in its state changes nothing. Steps back are refused, such as 4 to 3, and so is
  // 2 to 4, while capability 3 in state 5 is accepted and leaves the row alone.
  struct Case {
    std::vector<int> caps;
    int32_t old;
    int rc;
    int32_t stored;  // -1: nothing stored
  } cases[] = {
      {{14}, 0, 0, 5}, {{14}, 4, 0, 5},  {{14}, 5, 0, -1}, {{6}, 0, 0, 4},   {{6}, 4, 0, -1}, {{6}, 2, -1, -1},
      {{3}, 1, 0, 3},  {{3}, 5, 0, -1},  {{3}, 4, -1, -1}, {{}, 0, 0, 2},    {{}, 2, 0, -1},  {{}, 3, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "old " << c.old << " caps " << c.caps.size());
    std::memset(s_->clientCaps, 0, sizeof(s_->clientCaps));
    for (int bit : c.caps) smSetCapability(s_->clientCaps, bit);
    // The row has to hold the same state that is passed as the old one, so that an unchanged row
    // can be told from a stored new state.
    Store(c.old);
    EXPECT_EQ(UpdateClientConversion(s_, c.old), c.rc);
    // Reads the row back from the database, since the return code alone does not show whether
    // something was stored: 5 to 5 gives 0 without a change.
    EXPECT_EQ(Stored(), c.stored < 0 ? c.old : c.stored);
  }
}

}  // namespace
