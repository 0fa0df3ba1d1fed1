// The sign-on protocol end to end: the program's TCP/IP method listens on a
// loopback port in this process and runs every accepted connection through
// smExecuteSession, while the project's verb client signs on as a node, as an
// administrator, as both through SignOnAuthEx and as another server (types
// 12, 13, 16 and 18). A table of bad verbs then runs, each on a connection of
// its own, while an administrative session signed on before it stays open:
// every bad verb gets its message and ends its own session, and the other
// session still answers afterwards.
#include <arpa/inet.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "contract/adm.h"
#include "identity/ident.h"
#include "kernel/opt.h"
#include "kernel/tm.h"
#include "session/comm_int.h"
#include "contract/sm.h"
#include "contract/sm_desc.h"
#include "session/sm_int.h"
#include "contract/sm_srvdef.h"
#include "tests/command/adm_db_fixture.h"
#include "tests/identity/node_seed.h"
#include "tests/session/signon_test_support.h"
#include "tests/support/own_identity.h"
#include "tests/support/kernel_services.h"

namespace {

using signontest::Cat;
using signontest::Decipher;
using signontest::Encipher;
using signontest::PasswordKey;
using signontest::Random8;
using signontest::Slice;
using zoztest::Bytes;
using zoztest::ShortVerb;
using zoztest::SignOnFields;
using zoztest::VerbClient;

constexpr uint8_t kIdentifyResp = 0x1E;
constexpr uint8_t kSignOnResp = 0x1C;
constexpr uint8_t kSignOnEResp = 0x1F;
constexpr uint8_t kAuthResult = 0x11;
constexpr uint8_t kAuthResultEx = 0x3B;
constexpr uint8_t kServerVerify = 0x2D;
constexpr uint8_t kServerVerifyResp = 0x2E;
constexpr uint8_t kPing = 0x18;
constexpr uint8_t kSignOff = 0x14;

// What the administrator services (not built yet) answer; nodes are rows
// of the test's database.
std::atomic<uint16_t> g_adminAuths{2};
AdmIdentityVector Directory() {
  AdmIdentityVector v{};
  v.openAdmin = [](const char* name, char* password, int* length, int* expired, PackedDate* date, char* notice) -> int {
    // NODE1 is also an administrator, with a password of its own.
    const char* pw = std::strcmp(name, "ADMIN1") == 0 ? "ADMINPW" : std::strcmp(name, "NODE1") == 0 ? "NODEADM" : "";
    if (pw[0] == '\0') return ADM_ADMIN_NOT_REGISTERED;
    std::strcpy(password, pw);
    *length = static_cast<int>(std::strlen(pw));
    *expired = 0;
    *date = PackedDate{125, 6, 7, 8, 9, 10};
    notice[0] = '\0';
    return 0;
  };
  v.closeAdmin = [](const char*) {};
  v.updateAdminSignOn = [](const char*, int) { return 0; };
  v.getAdminLogonAuths = [](tmTxnDesc*, const char*, int32_t, uint16_t* mask) {
    *mask |= g_adminAuths.load();
    return 0;
  };
  v.buildServerVectors = [](const char*, unsigned char*) { return 0; };
  return v;
}

Bytes AuthResultVerb(uint8_t result) {
  Bytes body(8, 0);
  body[7] = result;
  return ShortVerb(kAuthResult, body);
}

// ServerVerify: flags (verify), then the verification text.
Bytes ServerVerifyVerb(const std::string& text) {
  Bytes body(6, 0);
  zoztest::PutTwo(body, 0, 1);
  zoztest::PutTwo(body, 2, 0);
  zoztest::PutTwo(body, 4, static_cast<uint32_t>(text.size()));
  return ShortVerb(kServerVerify, Cat(body, zoztest::ToBytes(text)));
}

class SignOnProtocol : public admtest::AdmDbFixture {
 protected:
  void SetUp() override {
    admtest::AdmDbFixture::SetUp();
    if (HasFatalFailure()) return;
    PackedDate now;
    LocalDate(&now);
    nodeseed::NodeSeed node = nodeseed::Client("NODE1", 42, now);
    node.password = "NODEPW";
    nodeseed::SeedNode(node, now);
    commtestEnsureKernel();
    ASSERT_NO_FATAL_FAILURE(zoztest::StartMessagesAndConsole(&savedDir_, dir_.file("console.txt"), &console_));

    savedOptions_ = pkGetAnchor(ANCHOR_SERVER_OPTIONS);
    options_ = static_cast<ServerOptions*>(std::calloc(1, sizeof(ServerOptions)));
    std::strcpy(options_->language, "AMENG");
    std::strcpy(options_->serverName, "STA1");
    options_->txnGroupMax = 256;
    options_->commTimeout = 60;
    options_->unicodeEnabled = 1;
    pkSetAnchor(ANCHOR_SERVER_OPTIONS, options_);
    savedPlatform_ = pkGetAnchor(ANCHOR_PLATFORM_OPTIONS);
    platform_ = static_cast<PlatformOptions*>(std::calloc(1, sizeof(PlatformOptions)));
    pkSetAnchor(ANCHOR_PLATFORM_OPTIONS, platform_);
    psOptionsDefaults();
    PsActivateConsoleOutput();
    platform_->tcpPort = 0;
    comm::SetListenAddress(htonl(INADDR_LOOPBACK), true);
    comm::ResetOpenRoutines();
    comm::SetSessionEntry(nullptr);

    savedSession_ = pkGetAnchor(ANCHOR_SESSION);
    pkSetAnchor(ANCHOR_SESSION, nullptr);
    ASSERT_EQ(smInit(16, 0, 0), 0);
    smv_ = smGetAnchor();

    g_adminAuths = 2;
    AdmIdentityVector identity = Directory();
    savedIdentity_ = admSetIdentityVector(&identity);
    own_ = std::make_unique<zoztest::OwnIdentity>("STA1", "STAPW");
    ASSERT_TRUE(own_->ok());

    // The other server's definition here, with its server password and its
    // validation key. The password is stored in upper case whatever case it
    // was given in, and the exchange derives its key from the stored text.
    admServerListResetForTest();
    std::string line = "DEFINE SERVER SRV1 HLADDRESS=127.0.0.1 LLADDRESS=1500 SERVERPASSWORD=srvpw";
    admCmdDesc command{};
    command.commandText = line.c_str();
    command.commandLength = static_cast<int32_t>(line.size());
    int rc = -1, context = 0;
    ASSERT_EQ(admProcessServer(&command, nullptr, &context, &rc), 0) << Console();
    ASSERT_EQ(admUpdateServerKey(nullptr, "SRV1", "VALKEY01", 8, 1), 0);

    ASSERT_EQ(psCommInit(), 0);
    ASSERT_TRUE(signontestPoll([] { return comm::ListenPort(0) != 0; }));
    port_ = comm::ListenPort(0);
  }

  void TearDown() override {
    tcpHalt();
    comm::SetSessionEntry(nullptr);
    EXPECT_TRUE(signontestPoll([this] { return Sessions() == 0 && comm::LiveTcpSessions() == 0; })) << Console();
    EXPECT_EQ(sm::ResetForTest(), 0);
    admServerListResetForTest();
    admSetIdentityVector(&savedIdentity_);
    own_.reset();
    pkSetAnchor(ANCHOR_SESSION, savedSession_);
    pkSetAnchor(ANCHOR_PLATFORM_OPTIONS, savedPlatform_);
    std::free(platform_);
    pkSetAnchor(ANCHOR_SERVER_OPTIONS, savedOptions_);
    std::free(options_);
    outChangeStdOut(nullptr, nullptr);
    if (console_ != nullptr) std::fclose(console_);
    if (savedDir_) setenv("ZOZUZAR_DIR", savedDir_->c_str(), 1);
    else unsetenv("ZOZUZAR_DIR");
    admtest::AdmDbFixture::TearDown();
  }

  static void commtestEnsureKernel() { signontest::EnsureKernel(); }
  template <typename F>
  static bool signontestPoll(F done, int limitMs = 20000) {
    int64_t end = pkMonotonicMs() + limitMs;
    while (!done()) {
      if (pkMonotonicMs() > end) return false;
      pkDelayThread(2);
    }
    return true;
  }

  int Sessions() {
    pkAcquireMutex(&smv_->mutex);
    int n = smv_->sessCount;
    pkReleaseMutex(&smv_->mutex);
    return n;
  }
  std::string Console() {
    std::fflush(console_);
    return zoztest::Flat(dir_.read("console.txt"));
  }
  int Count(int number) {
    char id[16];
    std::snprintf(id, sizeof id, "BQX%04d", number);
    return zoztest::Occurrences(Console(), id);
  }

  std::unique_ptr<VerbClient> Connect() {
    auto peer = std::make_unique<VerbClient>();
    EXPECT_TRUE(peer->Connect(port_));
    return peer;
  }
  static std::optional<zoztest::Verb> Expect(VerbClient& peer, uint32_t code) {
    std::optional<zoztest::Verb> v = peer.Receive();
    EXPECT_TRUE(v.has_value());
    if (v) {
      EXPECT_EQ(v->code(), code);
    }
    return v;
  }
  // Identify and SignOn: the SignOnResp (SignOnEResp first where it comes).
  static std::optional<zoztest::Verb> SignOn(VerbClient& peer, const SignOnFields& fields,
                                             const std::optional<zoztest::SignOnEFields>& enhanced = std::nullopt,
                                             std::optional<zoztest::Verb>* eresp = nullptr) {
    EXPECT_TRUE(peer.Send(zoztest::IdentifyVerb()));
    if (!Expect(peer, kIdentifyResp)) return std::nullopt;
    EXPECT_TRUE(peer.Send(zoztest::SignOnVerb(fields)));
    if (enhanced) {
      EXPECT_TRUE(peer.Send(zoztest::SignOnEnhancedVerb(*enhanced)));
    }
    std::optional<zoztest::Verb> v = peer.Receive();
    if (v && v->code() == kSignOnEResp) {
      if (eresp != nullptr) *eresp = v;
      v = peer.Receive();
    }
    return v;
  }
  static SignOnFields Admin() {
    SignOnFields f;
    f.level = 103;
    f.sessType = SM_SESS_ADMIN;
    f.clientKind = SM_CLIENT_ADMIN;
    f.name = "ADMIN1";
    return f;
  }
  // An administrator signed on and in its command loop.
  std::unique_ptr<VerbClient> SignedOnAdmin() {
    auto peer = Connect();
    std::optional<zoztest::Verb> resp = SignOn(*peer, Admin());
    EXPECT_TRUE(resp && resp->code() == kSignOnResp && resp->bytes[8] == SIGNON_ACCEPTED);
    EXPECT_TRUE(signontest::ClientProve(*peer, "ADMINPW", Random8(30)));
    std::optional<zoztest::Verb> result = Expect(*peer, kAuthResult);
    EXPECT_TRUE(result && result->bytes[11] == SM_AUTHRESULT_SUCCESS);
    return peer;
  }
  static bool Answers(VerbClient& peer) {
    if (!peer.Send(ShortVerb(kPing))) return false;
    std::optional<zoztest::Verb> v = peer.Receive();
    return v && v->code() == kPing;
  }

  zoztest::TempDir dir_;
  FILE* console_ = nullptr;
  std::optional<std::string> savedDir_;
  void* savedOptions_ = nullptr;
  void* savedPlatform_ = nullptr;
  std::unique_ptr<zoztest::OwnIdentity> own_;
  void* savedSession_ = nullptr;
  ServerOptions* options_ = nullptr;
  PlatformOptions* platform_ = nullptr;
  SmAnchor* smv_ = nullptr;
  AdmIdentityVector savedIdentity_{};
  int port_ = 0;
};

// ---------------------------------------------------------------------------
// Good sign-ons
// ---------------------------------------------------------------------------

TEST_F(SignOnProtocol, ANodeSignsOnWithItsPassword) {
  auto peer = Connect();
  std::optional<zoztest::Verb> resp = SignOn(*peer, SignOnFields{});
  ASSERT_TRUE(resp && resp->code() == kSignOnResp);
  EXPECT_EQ(resp->bytes[8], SIGNON_ACCEPTED);
  EXPECT_EQ(resp->bytes[15], 1);  // authentication on: the exchange follows
  bool echoed = false;
  ASSERT_TRUE(signontest::ClientProve(*peer, "NODEPW", Random8(3), &echoed));
  EXPECT_TRUE(echoed);
  std::optional<zoztest::Verb> result = Expect(*peer, kAuthResult);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->length(), 12u);
  EXPECT_EQ(result->bytes[11], SM_AUTHRESULT_SUCCESS);
  peer->Send(ShortVerb(kSignOff));  // a node session's loop serves until the client signs off
  EXPECT_TRUE(peer->WaitClosed());
}

TEST_F(SignOnProtocol, AnAdministratorSignsOnAndItsSessionAnswers) {
  auto peer = SignedOnAdmin();
  EXPECT_TRUE(Answers(*peer));
  ASSERT_TRUE(peer->Send(ShortVerb(kSignOff)));
  EXPECT_TRUE(peer->WaitClosed());
}

// A node naming an administrator (capabilities 8 and 10) signs on with
// SignOnAuthEx. Only the parts being proven are read and answered: the
// administrator's part whenever one is named, the node's part only when the
// administrator is the node itself. A part sent but not asked for is
// ignored, and AuthResultEx reports it as not proven.
TEST_F(SignOnProtocol, NodeAndAdministratorSignOnTogetherThroughSignOnAuthEx) {
  struct Case {
    const char* adminId;
    const char* adminPassword;
    bool nodeProven;
  } cases[] = {{"ADMIN1", "ADMINPW", false}, {"NODE1", "NODEADM", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.adminId);
    auto peer = Connect();
    SignOnFields node;
    node.Cap(8).Cap(10);
    zoztest::SignOnEFields enhanced;
    enhanced.adminId = c.adminId;
    enhanced.authMask = 2;
    std::optional<zoztest::Verb> eresp;
    std::optional<zoztest::Verb> resp = SignOn(*peer, node, enhanced, &eresp);
    ASSERT_TRUE(eresp.has_value());
    EXPECT_EQ(eresp->bytes[4], SIGNON_ACCEPTED);  // the administrator's result
    EXPECT_EQ(eresp->length(), 29u + 125u);       // the fixed part and the event field
    ASSERT_TRUE(resp && resp->code() == kSignOnResp);
    EXPECT_EQ(resp->bytes[8], SIGNON_ACCEPTED);

    Bytes nodeKey = Random8(10), nodeChallenge = Random8(11), adminKey = Random8(20), adminChallenge = Random8(21);
    ASSERT_TRUE(peer->Send(signontest::SignOnAuthEx(
        Encipher(PasswordKey("NODEPW"), Cat(nodeKey, nodeChallenge)),
        Encipher(PasswordKey(c.adminPassword), Cat(adminKey, adminChallenge)))));
    std::optional<zoztest::Verb> answer = Expect(*peer, 0x3A);
    ASSERT_TRUE(answer);
    Bytes nodePart = Decipher(nodeKey, signontest::ExPart(*answer, 4));
    Bytes adminPart = Decipher(adminKey, signontest::ExPart(*answer, 8));
    ASSERT_EQ(adminPart.size(), 16u);
    EXPECT_EQ(Slice(adminPart, 0, 8), adminChallenge);
    Bytes nodeEcho;
    if (c.nodeProven) {
      ASSERT_EQ(nodePart.size(), 16u);
      EXPECT_EQ(Slice(nodePart, 0, 8), nodeChallenge);
      nodeEcho = Encipher(nodeKey, Slice(nodePart, 8, 8));
    } else {
      EXPECT_EQ(nodePart.size(), 0u);
      nodeEcho = Random8(12);  // not asked for: not read
    }
    ASSERT_TRUE(peer->Send(signontest::SignOnAuthEx(nodeEcho, Encipher(adminKey, Slice(adminPart, 8, 8)))));
    std::optional<zoztest::Verb> result = Expect(*peer, kAuthResultEx);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->bytes[18], c.nodeProven ? SM_AUTHEX_SUCCESS : SM_AUTHEX_FAILURE);
    EXPECT_EQ(result->bytes[19], SM_AUTHEX_SUCCESS);
    // The key field (8 bytes) travels enciphered with the key kept after the
    // exchange: the administrator's.
    ASSERT_EQ(result->length(), 52u);
    EXPECT_EQ(zoztest::TwoAt(result->bytes, 22), 8u);
    peer->Send(ShortVerb(kSignOff));  // a node session's loop serves until the client signs off
    EXPECT_TRUE(peer->WaitClosed());
  }
}

// Another server: SignOn and SignOnEnhanced, ServerVerify (not for the event
// server), its proof of the server password defined here, then this server's
// proof of its own server password.
TEST_F(SignOnProtocol, ServersOfEachTypeSignOnAndAuthenticateBothWays) {
  for (int type : {SM_SESS_EVENT_SERVER, SM_SESS_CONFIG_SERVER, SM_SESS_LIBRARY_SERVER, SM_SESS_DB_SERVER}) {
    SCOPED_TRACE(type);
    auto peer = Connect();
    SignOnFields server;
    server.sessType = static_cast<uint8_t>(type);
    server.clientKind = SM_CLIENT_SERVER;
    server.name = "SRV1";
    std::optional<zoztest::Verb> resp = SignOn(*peer, server, zoztest::SignOnEFields{});
    ASSERT_TRUE(resp && resp->code() == kSignOnResp) << Console();
    ASSERT_EQ(resp->bytes[8], SIGNON_ACCEPTED) << Console();
    if (type != SM_SESS_EVENT_SERVER) {
      ASSERT_TRUE(peer->Send(ServerVerifyVerb("VALKEY01")));
      std::optional<zoztest::Verb> verify = Expect(*peer, kServerVerifyResp);
      ASSERT_TRUE(verify);
      EXPECT_EQ(verify->bytes[4], 1);  // the texts match
    }
    ASSERT_TRUE(signontest::ClientProve(*peer, "SRVPW", Random8(40)));
    std::optional<zoztest::Verb> result = Expect(*peer, kAuthResult);
    ASSERT_TRUE(result);
    ASSERT_EQ(result->bytes[11], SM_AUTHRESULT_SUCCESS);

    // This server proves "STAPW": its session key and challenge under that
    // password's key; we echo the challenge and add ours.
    std::optional<zoztest::Verb> proof = Expect(*peer, 0x16);
    ASSERT_TRUE(proof);
    Bytes clear = Decipher(PasswordKey("STAPW"), signontest::AuthData(*proof));
    ASSERT_EQ(clear.size(), 16u);
    Bytes sessionKey = Slice(clear, 0, 8), ours = Random8(41);
    ASSERT_TRUE(peer->Send(signontest::SignOnAuth(Encipher(sessionKey, Cat(Slice(clear, 8, 8), ours)))));
    std::optional<zoztest::Verb> echo = Expect(*peer, 0x16);
    ASSERT_TRUE(echo);
    EXPECT_EQ(Decipher(sessionKey, signontest::AuthData(*echo)), ours);
    ASSERT_TRUE(peer->Send(AuthResultVerb(SM_AUTHRESULT_SUCCESS)));
    // The database-server loop and the node loop of a server signing on as
    // a node serve until the peer signs off; the other loops of this build
    // end at once (the sign-off then finds the connection closed).
    if (type == SM_SESS_DB_SERVER) {
      ASSERT_TRUE(peer->Send(ShortVerb(kSignOff, {})));
    } else {
      peer->Send(ShortVerb(kSignOff, {}));
    }
    EXPECT_TRUE(peer->WaitClosed());
    EXPECT_EQ(Count(451), 0) << Console();
  }
}

// A server whose definition holds no server password is refused; the
// refusal releases only what the sign-on opened, so an open held elsewhere
// (another session of the same server) stays held.
TEST_F(SignOnProtocol, ARefusedEventServerKeepsOtherOpensOfItsDefinition) {
  std::string line = "DEFINE SERVER SRV2 HLADDRESS=127.0.0.1 LLADDRESS=1501 PASSWORD=nodepw";
  admCmdDesc command{};
  command.commandText = line.c_str();
  command.commandLength = static_cast<int32_t>(line.size());
  int rc = -1, context = 0;
  ASSERT_EQ(admProcessServer(&command, nullptr, &context, &rc), 0) << Console();
  int32_t id = 0;
  ASSERT_EQ(admOpenServer("SRV2", &id, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(admServerOpenCount("SRV2"), 1);

  auto peer = Connect();
  SignOnFields server;
  server.sessType = SM_SESS_EVENT_SERVER;
  server.clientKind = SM_CLIENT_SERVER;
  server.name = "SRV2";
  std::optional<zoztest::Verb> resp = SignOn(*peer, server, zoztest::SignOnEFields{});
  ASSERT_TRUE(resp && resp->code() == kSignOnResp) << Console();
  EXPECT_NE(resp->bytes[8], SIGNON_ACCEPTED);
  EXPECT_TRUE(peer->WaitClosed());
  EXPECT_TRUE(signontestPoll([this] { return Sessions() == 0; })) << Console();
  EXPECT_EQ(admServerOpenCount("SRV2"), 1);
  admCloseServer("SRV2");
  EXPECT_EQ(admServerOpenCount("SRV2"), 0);
}

// With the peer authenticated by the connection itself (only the
// in-process method of an import may do that) there is no exchange:
// SignOnResp says so in byte 15 and AuthResult follows at once. Any other
// method's accept-all callback is not honoured: the exchange follows.
TEST_F(SignOnProtocol, WithoutAnExchangeAuthResultStillFollowsSignOnResp) {
  struct Case {
    CommQryMethodRtn method;
    int exchange;  // SignOnResp byte 15
  };
  const Case cases[] = {{[](void*) -> const char* { return "Memory IPC"; }, 0}, {signontest::ConnMethod, 1}};
  for (const Case& c : cases) {
    int programFd = -1, peerFd = -1;
    ASSERT_TRUE(zoztest::SocketPair(&programFd, &peerFd));
    VerbClient peer(peerFd);
    std::thread session([programFd, &c] {
      int fd = programFd;
      smExecuteSession(&fd, nullptr, signontest::ConnSend, signontest::ConnRecv, signontest::ConnFlush,
                       signontest::ConnAbort, c.method, nullptr, [](void*, const char*) { return 1; });
      shutdown(fd, SHUT_RDWR);
    });
    std::optional<zoztest::Verb> resp = SignOn(peer, SignOnFields{});
    ASSERT_TRUE(resp && resp->code() == kSignOnResp);
    EXPECT_EQ(resp->bytes[15] != 0 ? 1 : 0, c.exchange);
    if (c.exchange == 0) {
      std::optional<zoztest::Verb> result = Expect(peer, kAuthResult);
      EXPECT_TRUE(result && result->bytes[11] == SM_AUTHRESULT_SUCCESS);
    }
    peer.Send(ShortVerb(kSignOff));  // a node session's loop serves until the client signs off
    EXPECT_TRUE(peer.WaitClosed());
    session.join();
    close(programFd);
  }
}

// A refused administrator named by an accepted node: SignOnResp carries the
// node's 0, the refusal is in SignOnEResp byte 4, and the session ends.
TEST_F(SignOnProtocol, ARefusedAdministratorIsToldInSignOnEResp) {
  g_adminAuths = 1;  // client access only; owner asked for
  auto peer = Connect();
  SignOnFields node;
  node.Cap(8).Cap(10);
  zoztest::SignOnEFields enhanced;
  enhanced.adminId = "ADMIN1";
  enhanced.authMask = 2;
  std::optional<zoztest::Verb> eresp;
  std::optional<zoztest::Verb> resp = SignOn(*peer, node, enhanced, &eresp);
  ASSERT_TRUE(eresp.has_value());
  EXPECT_NE(eresp->bytes[4], SIGNON_ACCEPTED);
  ASSERT_TRUE(resp && resp->code() == kSignOnResp);
  EXPECT_EQ(resp->bytes[8], SIGNON_ACCEPTED);
  peer->Send(ShortVerb(kSignOff));  // a node session's loop serves until the client signs off
  EXPECT_TRUE(peer->WaitClosed());
  EXPECT_EQ(Count(423), 1) << Console();
}

// Before sign-on sets the session's CRC mode (mode 3), CRC verbs are taken
// and the code they announce must follow, but their CRC values are not
// checked.
TEST_F(SignOnProtocol, BeforeSignOnCrcVerbsAreCheckedForTheirCodeOnly) {
  Bytes identify = zoztest::IdentifyVerb();
  {
    auto peer = Connect();
    ASSERT_TRUE(peer->Send(zoztest::CrcVerb(zoztest::VerbCrc(identify) ^ 0xFF, 0x1D)));
    ASSERT_TRUE(peer->Send(identify));
    EXPECT_TRUE(Expect(*peer, kIdentifyResp));
    ASSERT_TRUE(peer->Send(ShortVerb(kSignOff)));
    EXPECT_TRUE(peer->WaitClosed());
  }
  {
    auto peer = Connect();
    ASSERT_TRUE(peer->Send(identify));
    ASSERT_TRUE(Expect(*peer, kIdentifyResp));
    Bytes signOn = zoztest::SignOnVerb(SignOnFields{});
    ASSERT_TRUE(peer->Send(zoztest::CrcVerb(zoztest::VerbCrc(signOn), 0x8D)));  // announces BackIns
    ASSERT_TRUE(peer->Send(signOn));
    EXPECT_TRUE(peer->WaitClosed());  // no SignOnResp
  }
}

// ---------------------------------------------------------------------------
// Bad verbs
// ---------------------------------------------------------------------------

Bytes Header(uint32_t length, uint8_t code, uint8_t magic = 0xA5) {
  Bytes v(4, 0);
  zoztest::PutTwo(v, 0, length);
  v[2] = code;
  v[3] = magic;
  return v;
}
Bytes SignOnWithPair(int pairAt, uint32_t offset, uint32_t length) {
  Bytes v = zoztest::SignOnVerb(SignOnFields{});
  zoztest::PutTwo(v, static_cast<size_t>(pairAt), offset);
  zoztest::PutTwo(v, static_cast<size_t>(pairAt + 2), length);
  return v;
}
Bytes CrcVerbOfLength(uint32_t length) {
  Bytes v = zoztest::CrcVerb(0, 0x1D);
  zoztest::PutFour(v, 8, length);
  v.resize(length < 12 ? 12 : length, 0);
  return v;
}

enum class Stage { First, AfterIdentify, AtFirstAuth, AtEcho };
struct BadCase {
  const char* name;
  Stage stage;
  Bytes verb;      // sent at that stage (at the echo: nothing means the echo the password gives)
  int message;     // issued once for this session (0: none)
  int authResult;  // the AuthResult that answers it (0: none, the session just ends)
  const char* password = "NODEPW";  // the client's, at the echo stage
};

TEST_F(SignOnProtocol, EachBadVerbEndsOnlyItsOwnSession) {
  Bytes signOn = zoztest::SignOnVerb(SignOnFields{});
  Bytes shortSignOn(signOn.begin(), signOn.begin() + 20);
  zoztest::PutTwo(shortSignOn, 0, 20);
  Bytes extTooLong = zoztest::ExtVerb(0x9200);
  zoztest::PutFour(extTooLong, 8, 2000000);
  const std::vector<BadCase> cases = {
      {"a SignOn shorter than its fixed part", Stage::AfterIdentify, shortSignOn, 443, 0},
      {"a node name past the end of SignOn", Stage::AfterIdentify, SignOnWithPair(11, 0, 300), 443, 0},
      {"a platform offset past the end of SignOn", Stage::AfterIdentify, SignOnWithPair(5, 60000, 4), 443, 0},
      {"a header length below the header", Stage::First, Header(3, 0x1D), 443, 0},
      {"an extended length above the limit", Stage::AfterIdentify, extTooLong, 443, 0},
      {"a wrong magic byte", Stage::First, Header(4, 0x1D, 0x5A), 440, 0},
      {"SignOn before Identify", Stage::First, signOn, 444, 0},
      {"Ping instead of SignOn", Stage::AfterIdentify, ShortVerb(kPing), 444, 0},
      {"an unknown verb code", Stage::AfterIdentify, ShortVerb(0xFE), 443, 0},
      {"a CRC verb of 22 bytes", Stage::First, CrcVerbOfLength(22), 0, 0},
      {"a first SignOnAuth field of 15 bytes", Stage::AtFirstAuth, signontest::SignOnAuth(Random8(1), 15), 443, 0},
      {"a first SignOnAuth field past the end", Stage::AtFirstAuth, signontest::SignOnAuth(Random8(1), 16), 443, 0},
      {"a first SignOnAuth field of 8 bytes", Stage::AtFirstAuth, signontest::SignOnAuth(Random8(1)), 444, 0},
      {"AuthResult instead of SignOnAuth", Stage::AtFirstAuth, AuthResultVerb(1), 444, 0},
      {"a wrong password", Stage::AtEcho, {}, 424, SM_AUTHRESULT_FAILURE, "GUESS"},
      {"a wrong challenge answer", Stage::AtEcho, signontest::SignOnAuth(Random8(4)), 424, SM_AUTHRESULT_FAILURE},
      {"an echo of 16 bytes", Stage::AtEcho, signontest::SignOnAuth(Cat(Random8(4), Random8(5))), 444, 0},
  };

  std::unique_ptr<VerbClient> keeper = SignedOnAdmin();
  ASSERT_TRUE(Answers(*keeper));
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    int before = c.message != 0 ? Count(c.message) : 0;
    auto peer = Connect();
    if (c.stage != Stage::First) {
      ASSERT_TRUE(peer->Send(zoztest::IdentifyVerb()));
      ASSERT_TRUE(Expect(*peer, kIdentifyResp));
    }
    if (c.stage == Stage::AtFirstAuth || c.stage == Stage::AtEcho) {
      ASSERT_TRUE(peer->Send(signOn));
      std::optional<zoztest::Verb> resp = Expect(*peer, kSignOnResp);
      ASSERT_TRUE(resp && resp->bytes[8] == SIGNON_ACCEPTED);
    }
    Bytes verb = c.verb;
    if (c.stage == Stage::AtEcho) {
      Bytes key = Random8(6);
      ASSERT_TRUE(peer->Send(signontest::SignOnAuth(Encipher(PasswordKey(c.password), Cat(key, Random8(7))))));
      std::optional<zoztest::Verb> answer = Expect(*peer, 0x16);
      ASSERT_TRUE(answer);
      Bytes clear = Decipher(key, signontest::AuthData(*answer));
      ASSERT_EQ(clear.size(), 16u);
      if (verb.empty()) verb = signontest::SignOnAuth(Encipher(key, Slice(clear, 8, 8)));
    }
    ASSERT_TRUE(peer->Send(verb));
    if (c.authResult != 0) {
      std::optional<zoztest::Verb> result = Expect(*peer, kAuthResult);
      ASSERT_TRUE(result);
      EXPECT_EQ(result->bytes[11], c.authResult);
    }
    peer->Send(ShortVerb(kSignOff));  // a node session's loop serves until the client signs off
    EXPECT_TRUE(peer->WaitClosed());  // and nothing else before the end
    if (c.message != 0) {
      EXPECT_TRUE(signontestPoll([&] { return Count(c.message) == before + 1; })) << Console();
    }
    EXPECT_TRUE(Answers(*keeper));
  }
  EXPECT_TRUE(signontestPoll([this] { return Sessions() == 1; }));
  ASSERT_TRUE(keeper->Send(ShortVerb(kSignOff)));
  EXPECT_TRUE(keeper->WaitClosed());
}

}  // namespace
