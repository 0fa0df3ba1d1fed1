// Outbound sessions against another server on a loopback port: the sign-on
// of every open mode as it appears on the wire, the refusals (level, missing
// capability, other name, sign-on answers), the DES exchange in both
// directions with its faults, the validation-key states, the renewal of an
// expired password on both sides, generated passwords and reject messages.
#include <set>

#include "contract/sm_outbound.h"
#include "contract/sm_srvdef.h"
#include "tests/session/outbound_test_support.h"

namespace {

using namespace outboundtest;

class OutboundTest : public OutboundFixture {
 protected:
  // Opens in `mode` to PEER1 (defined on the peer's port unless `define` is
  // false): the result, with *out the descriptor.
  int Open(OtherServer& peer, int mode, SmServSess** out, bool define = true) {
    if (define) Define("PEER1", peer.port());
    std::string port = std::to_string(peer.port());
    return smServOpenOutbound(out, "PEER1", "ADMIN1", "ADMINPW", mode, nullptr, "AMENG", "127.0.0.1",
                              port.c_str());
  }

  static std::string Text(const Bytes& signOn, int pairAt) {
    uint32_t offset = TwoAt(signOn, pairAt);
    uint32_t length = TwoAt(signOn, pairAt + 2);
    return std::string(signOn.begin() + 42 + offset, signOn.begin() + 42 + offset + length);
  }
};

// ---------------------------------------------------------------------------
// Sign-on in every open mode
// ---------------------------------------------------------------------------

TEST_F(OutboundTest, EveryOpenModeSignsOnWithItsSignOnBytes) {
  struct Case {
    int mode;
    uint8_t sessType, level, kind;
    bool enhanced, dual, verify;
    const char* connectAs;
    const char* provenPassword;  // what this server proves in its SignOnAuth
  } cases[] = {
      {3, 7, 103, 1, false, false, false, "ADMIN1", "ADMINPW"},
      {4, 12, 104, 4, true, true, false, kThisServer, kOwnServerPassword},
      {5, 13, 105, 4, true, true, true, kThisServer, kOwnServerPassword},
      {6, 16, 110, 4, true, true, true, kThisServer, kOwnServerPassword},
      {7, 17, 103, 1, false, false, false, "ADMIN1", "ADMINPW"},
      {8, 18, 110, 4, true, true, true, kThisServer, kOwnServerPassword},
      {9, 14, 105, 4, false, false, false, kThisServer, "ADMINPW"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    admServerListResetForTest();
    exchanges_.verifyActions.clear();
    OtherServer peer;
    peer.script.knownPassword = c.provenPassword;
    SmServSess* d = nullptr;
    ASSERT_EQ(Open(peer, c.mode, &d), 0) << Console();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->convState, SM_CONV_READY);
    EXPECT_EQ(d->keyValid, 1);
    EXPECT_EQ(d->txnGroupMax, 256);

    if (c.dual) {
      EXPECT_TRUE(peer.peer().WaitFor(0x11, 1));
    }
    std::lock_guard<std::mutex> g(peer.script.mutex);
    ASSERT_EQ(peer.script.signOns.size(), 1u);
    const Bytes& s = peer.script.signOns[0];
    EXPECT_EQ(s[4], c.level);
    EXPECT_EQ(s[9], c.sessType);
    EXPECT_EQ(s[10], c.kind);
    EXPECT_EQ(s[19], 1);
    EXPECT_EQ(s[24], 24);
    EXPECT_EQ(s[25], 25);
    // A server announces capabilities 0 to 7, an administrator 0, 1, 3, 4, 5.
    EXPECT_EQ(s[26], c.kind == 4 ? 0xFF : 0xDC);
    EXPECT_EQ(Text(s, 5), "Linux/i386");
    EXPECT_EQ(Text(s, 11), c.connectAs);
    EXPECT_EQ(Text(s, 15), c.connectAs);
    EXPECT_EQ(Text(s, 20), "AMENG");
    // No password travels in SignOn.
    std::string wire(s.begin(), s.end());
    EXPECT_EQ(wire.find(c.provenPassword), std::string::npos);
    EXPECT_EQ(wire.find(kPeerServerPassword), std::string::npos);

    ASSERT_EQ(peer.script.signOnEs.size(), c.enhanced ? 1u : 0u);
    if (c.enhanced) {
      const Bytes& e = peer.script.signOnEs[0];
      EXPECT_EQ(e.size(), 33u);
      EXPECT_EQ(TwoAt(e, 4), static_cast<uint32_t>(KVOVERS));
      EXPECT_EQ(TwoAt(e, 6), static_cast<uint32_t>(KVOREL));
      EXPECT_EQ(e[16], c.sessType == 13 ? 21 : 0);
    }
    EXPECT_EQ(peer.script.authenticated, 1);
    // In mutual authentication the other server proved its password too.
    EXPECT_EQ(peer.script.dualResults, c.dual ? std::vector<int>{1} : std::vector<int>{});
    EXPECT_EQ(exchanges_.verifyActions.size(), c.verify ? 1u : 0u);
    Close(d);
  }
}

TEST_F(OutboundTest, InvalidModeAndUnreachableServer) {
  SmServSess* d = nullptr;
  OtherServer peer;
  EXPECT_EQ(Open(peer, 2, &d), 2);
  EXPECT_EQ(Open(peer, 10, &d, false), 2);
  EXPECT_NE(Console().find("Invalid openmode 10"), std::string::npos);
  EXPECT_EQ(d, nullptr);

  admServerListResetForTest();
  Define("PEER1", ClosedPort());
  EXPECT_EQ(smServOpenOutbound(&d, "PEER1", "", "", SM_OPEN_DB_SERVER, nullptr, "AMENG", nullptr, nullptr), 8);
  EXPECT_EQ(d, nullptr);
  std::string console = Console();
  EXPECT_NE(console.find("454"), std::string::npos) << console;
  EXPECT_NE(console.find("cannot be reached"), std::string::npos) << console;

  // A server that is not defined here.
  EXPECT_EQ(smServOpenOutbound(&d, "NOSUCH", "", "", SM_OPEN_DB_SERVER, nullptr, "AMENG", nullptr, nullptr), 2);
  EXPECT_NE(Console().find("4377"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Refusals
// ---------------------------------------------------------------------------

TEST_F(OutboundTest, RefusalsBeforeSignOn) {
  struct Case {
    const char* what;
    uint16_t version, release;
    bool dbCapability;
    const char* name;
    int expected;
    const char* message;
  } cases[] = {
      {"other version", KVOVERS + 1, KVOREL, true, "PEER1", 10, "4727"},
      {"other release", KVOVERS, KVOREL + 1, true, "PEER1", 10, "4727"},
      {"no database-server capability", KVOVERS, KVOREL, false, "PEER1", 1, "0458"},
      {"another name", KVOVERS, KVOREL, true, "PEER2", 1, "0456"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    admServerListResetForTest();
    OtherServer peer;
    peer.script.version = c.version;
    peer.script.release = c.release;
    peer.script.dbCapability = c.dbCapability;
    peer.script.name = c.name;
    SmServSess* d = nullptr;
    EXPECT_EQ(Open(peer, SM_OPEN_DB_SERVER, &d), c.expected);
    EXPECT_EQ(d, nullptr);
    std::string console = Console();
    EXPECT_NE(console.find(std::string("BQX") + c.message), std::string::npos) << console;
    std::lock_guard<std::mutex> g(peer.script.mutex);
    EXPECT_TRUE(peer.script.signOns.empty());
  }
}

TEST_F(OutboundTest, SignOnAnswersThatRefuse) {
  struct Case {
    int mode;
    int answer;
    int expected;
    const char* seen;
  } cases[] = {
      {SM_OPEN_DB_SERVER, 3, 1, "BQX0452"},                       // name unknown there
      {SM_OPEN_ADMIN, 3, 6, ""},                              // the same outside a server sign-on
      {SM_OPEN_DB_SERVER, 5, 1, "authentication failed"},     // reject 199
      {SM_OPEN_DB_SERVER, 7, 8, "does not support this level"},
      // A rejection marks the connection failed: the open reports 8.
      {SM_OPEN_ADMIN, 18, 8, "Node Type"},   // message 4373 outside server sign-ons
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    admServerListResetForTest();
    OtherServer peer;
    peer.script.signOnResult = c.answer;
    SmServSess* d = nullptr;
    EXPECT_EQ(Open(peer, c.mode, &d), c.expected);
    EXPECT_EQ(d, nullptr);
    std::string console = Console();
    EXPECT_NE(console.find(c.seen), std::string::npos) << console;
    if (c.answer == 18) {
      EXPECT_NE(console.find("BQX4373"), std::string::npos) << console;
    }
  }
}

// ---------------------------------------------------------------------------
// The DES exchange
// ---------------------------------------------------------------------------

TEST_F(OutboundTest, AnswerWithoutTheChallengeFailsTheSignOn) {
  OtherServer peer;
  peer.script.badChallenge = true;
  peer.script.knownPassword = "ADMINPW";
  SmServSess* d = nullptr;
  EXPECT_NE(Open(peer, SM_OPEN_ADMIN, &d), 0);
  EXPECT_EQ(d, nullptr);
  std::lock_guard<std::mutex> g(peer.script.mutex);
  EXPECT_EQ(peer.script.authenticated, 0);
}

TEST_F(OutboundTest, AnswerOfTheWrongLengthIsAProtocolError) {
  OtherServer peer;
  peer.script.shortAuthAnswer = true;
  peer.script.knownPassword = "ADMINPW";
  SmServSess* d = nullptr;
  EXPECT_NE(Open(peer, SM_OPEN_ADMIN, &d), 0);
  std::string console = Console();
  EXPECT_NE(console.find("BQX0444"), std::string::npos) << console;
}

TEST_F(OutboundTest, WrongPasswordsOnEitherSideAreRefused) {
  {
    // This server proves the wrong password: the other server's answer
    // does not hold the challenge, and the session is given up.
    OtherServer peer;
    peer.script.knownPassword = "SOMETHINGELSE";
    SmServSess* d = nullptr;
    EXPECT_EQ(Open(peer, SM_OPEN_ADMIN, &d), 8);
    EXPECT_NE(Console().find("authentication failed"), std::string::npos);
  }
  {
    // The other server proves the wrong server password: refused here.
    admServerListResetForTest();
    OtherServer peer;
    peer.script.peerProvesWrong = true;
    SmServSess* d = nullptr;
    EXPECT_EQ(Open(peer, SM_OPEN_EVENT_SERVER, &d), 1);
    EXPECT_TRUE(peer.peer().WaitFor(0x11, 1));
    std::lock_guard<std::mutex> g(peer.script.mutex);
    EXPECT_EQ(peer.script.dualResults, std::vector<int>{2});
  }
}

// ---------------------------------------------------------------------------
// Validation keys
// ---------------------------------------------------------------------------

TEST_F(OutboundTest, ValidationKeyStates) {
  struct Case {
    const char* what;
    bool refresh;        // the definition asks for a new key (it has a server password, no key yet)
    int verify;          // ServerVerify's answer
    int expected;
    int keysSent;
    int readOnly;
  } cases[] = {
      {"verified", false, 0, 0, 0, 0},
      {"verified, refresh asked", true, 0, 0, 1, 0},
      {"mismatch", false, 4, 1, 0, 0},
      {"mismatch, refresh asked", true, 4, 0, 1, 0},
      {"new key wanted", false, 7, 0, 1, 0},
      {"other answer", false, 2, 2, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    admServerListResetForTest();
    exchanges_.updKeys.clear();
    exchanges_.verifyActions.clear();
    exchanges_.verifyResult = c.verify;
    OtherServer peer;
    Define("PEER1", peer.port());
    if (!c.refresh) {
      // A stored key clears the definition's request for a new one.
      char key[ADM_SRV_PASSWORD_SIZE] = {};
      int32_t length = 0;
      ASSERT_EQ(admGenerateServerKey("PEER1", key, &length), 0);
      ASSERT_EQ(admUpdateServerKey(nullptr, "PEER1", key, length, 1), 0);
    }
    SmServSess* d = nullptr;
    std::string port = std::to_string(peer.port());
    EXPECT_EQ(smServOpenOutbound(&d, "PEER1", "", "", SM_OPEN_LIBRARY, nullptr, "AMENG", nullptr, nullptr),
              c.expected)
        << Console();
    EXPECT_EQ(static_cast<int>(exchanges_.updKeys.size()), c.keysSent);
    ASSERT_EQ(exchanges_.verifyActions.size(), 1u);
    EXPECT_EQ(exchanges_.verifyActions[0], c.refresh ? 2 : 0);
    if (c.keysSent > 0) {
      // The key sent is stored here too and the request is cleared.
      char stored[ADM_SRV_PASSWORD_SIZE] = {};
      int32_t length = 0;
      ASSERT_EQ(admGetServerKey("PEER1", stored, &length), 0);
      EXPECT_EQ(std::string(stored, static_cast<size_t>(length)), exchanges_.updKeys[0]);
    }
    if (c.expected == 0) {
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(d->readOnly, c.readOnly);
      EXPECT_EQ(d->keyRefresh, 0);
      Close(d);
    } else {
      EXPECT_EQ(d, nullptr);
    }
    if (c.verify == 4 && !c.refresh) {
      EXPECT_NE(Console().find("validation keys do not match"), std::string::npos);
    }
    Console();
  }
}

// ---------------------------------------------------------------------------
// Expired passwords
// ---------------------------------------------------------------------------

class OutboundExpiredPasswordTest : public OutboundTest {
 protected:
  // A virtual-volume descriptor (node sign-on) without the queries after it.
  SmServSess* NodeDesc(OtherServer& peer) {
    Define("PEER1", peer.port());
    SmServSess* d = sm::CreateSessionDesc("PEER1", "VOL1", "FS1", 0, 0);
    EXPECT_NE(d, nullptr);
    if (d != nullptr) d->virtualVolume = 0;
    return d;
  }

  // A commit stands for the other server's answer to the transaction: it
  // returns once the peer has taken every VerUpd sent so far, as the real
  // exchange returns only after the other server answered.
  void CommitWaitsForThePeer(OtherServer& peer) {
    commits_ = 0;
    CurrentExchanges()->onCommit = [this, &peer] {
      ++commits_;
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (std::chrono::steady_clock::now() < deadline) {
        {
          std::lock_guard<std::mutex> g(peer.script.mutex);
          if (peer.script.verUpds.size() >= commits_) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    };
  }
  void TearDown() override {
    if (CurrentExchanges() != nullptr) CurrentExchanges()->onCommit = nullptr;
    OutboundTest::TearDown();
  }
  size_t commits_ = 0;

  std::string DefinedNodePassword() {
    char password[ADM_SRV_PASSWORD_SIZE] = {};
    int32_t length = 0;
    EXPECT_EQ(admOpenServer("PEER1", nullptr, password, &length, nullptr), 0);
    admCloseServer("PEER1");
    return std::string(password, static_cast<size_t>(length));
  }
};

TEST_F(OutboundExpiredPasswordTest, RenewedThereThenHereAndTheSignOnRepeated) {
  OtherServer peer;
  peer.script.expiredPassword = kNodePassword;
  CommitWaitsForThePeer(peer);
  SmServSess* d = NodeDesc(peer);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(sm::StartConversation(d, 0), 0) << Console();
  EXPECT_EQ(d->convState, SM_CONV_READY);
  EXPECT_TRUE(peer.peer().WaitFor(0xDA, 1));

  std::string renewed;
  {
    std::lock_guard<std::mutex> g(peer.script.mutex);
    ASSERT_EQ(peer.script.verUpds.size(), 1u);
    EXPECT_EQ(peer.script.verUpds[0].first, kNodePassword);
    renewed = peer.script.verUpds[0].second;
    // The node sign-on, the password update session, the repeated sign-on.
    ASSERT_EQ(peer.script.signOns.size(), 3u);
    EXPECT_EQ(peer.script.signOns[0][9], 11);
    EXPECT_EQ(peer.script.signOns[1][9], 3);
    EXPECT_EQ(peer.script.signOns[2][9], 11);
    EXPECT_EQ(peer.script.knownPassword, renewed);
  }
  EXPECT_EQ(renewed.size(), std::strlen(kNodePassword));
  EXPECT_NE(renewed, kNodePassword);
  EXPECT_EQ(renewed.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.-+"), std::string::npos);
  EXPECT_EQ(DefinedNodePassword(), renewed);
  EXPECT_EQ(std::string(d->password), renewed);
  Close(d);
}

TEST_F(OutboundExpiredPasswordTest, LocalFailureSetsTheOldPasswordBackThere) {
  OtherServer peer;
  peer.script.expiredPassword = kNodePassword;
  CommitWaitsForThePeer(peer);
  SmServSess* d = NodeDesc(peer);
  ASSERT_NE(d, nullptr);
  TmBeginRc() = 7;  // no local transaction: the definition cannot change
  EXPECT_NE(sm::StartConversation(d, 0), 0);
  EXPECT_TRUE(peer.peer().WaitFor(0xDA, 2));
  std::lock_guard<std::mutex> g(peer.script.mutex);
  ASSERT_EQ(peer.script.verUpds.size(), 2u);
  EXPECT_EQ(peer.script.verUpds[1].first, peer.script.verUpds[0].second);
  EXPECT_EQ(peer.script.verUpds[1].second, kNodePassword);
  EXPECT_EQ(peer.script.knownPassword, kNodePassword);
  EXPECT_EQ(DefinedNodePassword(), kNodePassword);
  sm::DestroySessionDesc(d);
}

TEST_F(OutboundExpiredPasswordTest, NoPasswordIsSentWithoutASessionKey) {
  OtherServer peer;
  peer.script.expiredPassword = kNodePassword;
  peer.script.askAuthOnUpdate = false;  // the update session would run without a key
  SmServSess* d = NodeDesc(peer);
  ASSERT_NE(d, nullptr);
  EXPECT_NE(sm::StartConversation(d, 0), 0);
  EXPECT_EQ(peer.peer().Count(0xDA), 0);
  EXPECT_EQ(DefinedNodePassword(), kNodePassword);
  sm::DestroySessionDesc(d);
}

// ---------------------------------------------------------------------------
// Generated passwords and reject messages
// ---------------------------------------------------------------------------

TEST(OutboundGeneratePassword, DrawsEveryCharacterTheValidatorAcceptsAndNoOther) {
  const std::string allowed = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.-+";
  std::set<char> seen;
  for (int length : {0, 1, 8, 64}) {
    for (int round = 0; round < 40; ++round) {
      char text[65];
      std::memset(text, 'x', sizeof(text));
      ASSERT_EQ(sm::GeneratePassword(text, length), 0);
      ASSERT_EQ(std::strlen(text), static_cast<size_t>(length));
      for (int i = 0; i < length; ++i) {
        ASSERT_NE(allowed.find(text[i]), std::string::npos) << text;
        seen.insert(text[i]);
      }
    }
  }
  EXPECT_EQ(seen.size(), allowed.size());
}

TEST_F(OutboundTest, RejectCodesChooseTheirTexts) {
  struct Case {
    int code;
    bool server;
    const char* message;
    const char* text;
  } cases[] = {
      {6, true, "BQX4381", "Registration with server PEER1"},
      {7, true, "BQX0454", "does not support this level"},
      {0x108, true, "BQX0454", "does not support this level"},  // the low byte counts
      {12, false, "BQX4373", "lacks the resources"},
      {18, true, "BQX0454", "Node Type"},  // text 23055, the node-type heading
      {199, true, "BQX0454", "authentication failed"},
      {200, true, "BQX0454", "validation keys do not match"},
      {201, false, "BQX4373", "cannot be reached"},
      {13, true, "BQX0454", "does not allow the sign-on"},
      {4, true, "BQX0454", "the sign-on was refused"},
  };
  OtherServer peer;
  Define("PEER1", peer.port());
  SmServSess* d = sm::CreateSessionDesc("PEER1", "", "", 0, 0);
  ASSERT_NE(d, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    d->clientKind = c.server ? SM_CLIENT_SERVER : SM_CLIENT_SERVER_AS_NODE;
    sm::IssueRejectMsg(d, c.code);
    std::string console = Console();
    EXPECT_NE(console.find(c.message), std::string::npos) << console;
    EXPECT_NE(console.find(c.text), std::string::npos) << console;
  }
  sm::DestroySessionDesc(d);
}

}  // namespace
