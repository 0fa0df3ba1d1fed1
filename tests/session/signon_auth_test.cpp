// The DES challenge exchanges of sign-on over a loopback socket pair: the
// program runs the server side (or, for a peer server, the proving side) on
// a thread of its own while the test plays the other party from the wire
// format. Covers the single and the dual exchange, the lengths the fields
// must have, sign-off and authentication off, AuthResultEx with and without
// the key field, and this server proving its own password to a peer (and
// leaving no copy of it on the stack of the thread that proved it).
#include <pthread.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "contract/adm.h"
#include "identity/ident.h"
#include "contract/sm_desc.h"
#include "tests/session/signon_test_support.h"
#include "tests/support/own_identity.h"

namespace {

using namespace signontest;

class AuthExchange : public SignOnTest {
 protected:
  // Runs SmAuthenticate for "NODE1" with `password` while `client` plays the peer.
  template <typename Client>
  int Authenticate(const std::string& password, Client client) {
    int rc = -1;
    std::thread server([&] { rc = SmAuthenticate(s_, "NODE1", SM_CLIENT_NODE, password.data(),
                                                 static_cast<int>(password.size())); });
    client();
    server.join();
    return rc;
  }
};

TEST_F(AuthExchange, TheRightPasswordSignsOnAndAgreesTheClientsSessionKey) {
  Bytes key = Random8(3);
  bool echoed = false;
  int rc = Authenticate("SECRET", [&] { EXPECT_TRUE(ClientProve(*peer_, "SECRET", key, &echoed)); });
  EXPECT_EQ(rc, SM_AUTH_OK);
  EXPECT_TRUE(echoed);
  EXPECT_EQ(s_->hasSessionKey, 1);
  EXPECT_EQ(Bytes(s_->sessionKey, s_->sessionKey + 8), key);
  EXPECT_EQ(Reason(), SESS_TERM_NONE);
}

TEST_F(AuthExchange, AWrongPasswordFailsButTheAgreedKeyStays) {
  bool echoed = true;
  int rc = Authenticate("SECRET", [&] { EXPECT_TRUE(ClientProve(*peer_, "GUESS", Random8(3), &echoed)); });
  EXPECT_EQ(rc, SM_AUTH_WRONG_PASSWORD);
  EXPECT_FALSE(echoed);
  EXPECT_EQ(s_->hasSessionKey, 1);
  EXPECT_EQ(Reason(), SESS_TERM_NONE);
}

// A data field of another length than the exchange uses is a protocol
// error, in the first and in the third verb.
struct LengthCase {
  const char* name;
  int firstLength;  // bytes of the first field (16 is right)
  int thirdLength;  // bytes of the third field (8 is right)
  // A third field comes after the server's answer, which tells the client
  // whether its password was right: a bad one is a failed check as well.
  int rc;
};
class SignOnAuthLengths : public AuthExchange, public testing::WithParamInterface<LengthCase> {};

TEST_P(SignOnAuthLengths, AFieldOfAnotherLengthIsAProtocolError) {
  const LengthCase& c = GetParam();
  int rc = Authenticate("SECRET", [&] {
    Bytes key = Random8(3);
    Bytes first = Encipher(PasswordKey("SECRET"), Cat(key, Random8(9)));
    first.resize(static_cast<size_t>(c.firstLength), 0x11);
    ASSERT_TRUE(peer_->Send(SignOnAuth(first)));
    if (c.firstLength != 16) return;
    auto answer = peer_->Receive();
    ASSERT_TRUE(answer);
    Bytes clear = Decipher(key, AuthData(*answer));
    Bytes third = Encipher(key, Slice(clear, 8, 8));
    third.resize(static_cast<size_t>(c.thirdLength), 0x22);
    ASSERT_TRUE(peer_->Send(SignOnAuth(third)));
  });
  EXPECT_EQ(rc, c.rc);
  EXPECT_EQ(Reason(), SESS_TERM_PROTOCOL_ERROR);
  EXPECT_TRUE(Issued(444)) << Console();
}

INSTANTIATE_TEST_SUITE_P(Cases, SignOnAuthLengths,
                         testing::Values(LengthCase{"FirstShort", 8, 8, SM_AUTH_ERROR},
                                         LengthCase{"FirstLong", 24, 8, SM_AUTH_ERROR},
                                         LengthCase{"FirstEmpty", 0, 8, SM_AUTH_ERROR},
                                         LengthCase{"ThirdShort", 16, 7, SM_AUTH_WRONG_PASSWORD},
                                         LengthCase{"ThirdLong", 16, 16, SM_AUTH_WRONG_PASSWORD}),
                         [](const testing::TestParamInfo<LengthCase>& info) { return info.param.name; });

TEST_F(AuthExchange, ASignOffOrAnotherVerbInsteadOfTheFirstField) {
  int rc = Authenticate("SECRET", [&] { ASSERT_TRUE(peer_->Send(ShortVerb(VERB_SignOff))); });
  EXPECT_EQ(rc, SM_AUTH_ERROR);
  EXPECT_EQ(Reason(), SESS_TERM_NONE);
  EXPECT_FALSE(Issued(444));

  rc = Authenticate("SECRET", [&] { ASSERT_TRUE(peer_->Send(ShortVerb(VERB_Identify))); });
  EXPECT_EQ(rc, SM_AUTH_ERROR);
  EXPECT_EQ(Reason(), SESS_TERM_PROTOCOL_ERROR);
  EXPECT_TRUE(Issued(444));
}

TEST_F(AuthExchange, WithAuthenticationOffNothingIsExchanged) {
  s_->authRequired = 0;
  EXPECT_EQ(SmAuthenticate(s_, "NODE1", SM_CLIENT_NODE, "X", 1), SM_AUTH_OK);
  EXPECT_EQ(s_->hasSessionKey, 0);
  int nodeResult = 9, adminResult = 9;
  EXPECT_EQ(SmDualAuthenticate(s_, "NODE1", "X", 1, "ADM", "Y", 1, &nodeResult, &adminResult, 0), SM_AUTH_OK);
  EXPECT_EQ(nodeResult, 0);
  EXPECT_EQ(adminResult, 0);
}

// The dual exchange: the node part is proven when no administrator is named
// or the administrator id is the node name, the administrator part whenever
// one is named; each with its own password and key.
struct DualCase {
  const char* name;
  const char* adminId;
  const char* nodePassword;   // what the client knows
  const char* adminPassword;
  int nodeResult, adminResult;
  int keyFrom;                // 1 node part's key, 2 administrator part's, 0 none
  uint32_t answerLength;
};
class DualAuth : public AuthExchange, public testing::WithParamInterface<DualCase> {};

TEST_P(DualAuth, EachPartIsMatchedOnItsOwnAndTheKeyFollowsTheAdministrator) {
  const DualCase& c = GetParam();
  Bytes nodeKey = Random8(40), adminKey = Random8(50);
  int nodeResult = -1, adminResult = -1, rc = -1;
  std::thread server([&] {
    rc = SmDualAuthenticate(s_, "NODE1", "NODEPW", 6, c.adminId, "ADMINPW", 7, &nodeResult, &adminResult, 0);
  });
  Bytes nodeChallenge = Random8(41), adminChallenge = Random8(51);
  ASSERT_TRUE(peer_->Send(SignOnAuthEx(Encipher(PasswordKey(c.nodePassword), Cat(nodeKey, nodeChallenge)),
                                       Encipher(PasswordKey(c.adminPassword), Cat(adminKey, adminChallenge)))));
  auto answer = peer_->Receive();
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->code(), VERB_SignOnAuthEx);
  EXPECT_EQ(answer->length(), c.answerLength);
  auto echo = [&](const Bytes& key, const Bytes& part) {
    if (part.size() != 16) return Random8(99);
    return Encipher(key, Slice(Decipher(key, part), 8, 8));
  };
  ASSERT_TRUE(peer_->Send(SignOnAuthEx(echo(nodeKey, ExPart(*answer, 4)), echo(adminKey, ExPart(*answer, 8)))));
  server.join();
  EXPECT_EQ(rc, SM_AUTH_OK);
  EXPECT_EQ(nodeResult, c.nodeResult);
  EXPECT_EQ(adminResult, c.adminResult);
  Bytes agreed(s_->sessionKey, s_->sessionKey + 8);
  if (c.keyFrom == 0) EXPECT_EQ(s_->hasSessionKey, 0);
  else EXPECT_EQ(agreed, c.keyFrom == 1 ? nodeKey : adminKey);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DualAuth,
    testing::Values(DualCase{"BothRight", "NODE1", "NODEPW", "ADMINPW", 0, 0, 2, 64},
                    DualCase{"OnlyAdminMatches", "NODE1", "WRONG", "ADMINPW", 1, 0, 2, 64},
                    DualCase{"OnlyNodeMatches", "NODE1", "NODEPW", "WRONG", 0, 1, 1, 64},
                    DualCase{"Neither", "NODE1", "WRONG", "WRONG2", 1, 1, 0, 64},
                    DualCase{"AnotherAdministrator", "ADMIN1", "NODEPW", "ADMINPW", 1, 0, 2, 48},
                    DualCase{"NoAdministrator", "", "NODEPW", "ADMINPW", 0, 1, 1, 48}),
    [](const testing::TestParamInfo<DualCase>& info) { return info.param.name; });

TEST_F(AuthExchange, ADualPartOfAnotherLengthIsAProtocolError) {
  int nodeResult = -1, adminResult = -1, rc = -1;
  std::thread server([&] {
    rc = SmDualAuthenticate(s_, "NODE1", "NODEPW", 6, "ADMIN1", "ADMINPW", 7, &nodeResult, &adminResult, 0);
  });
  ASSERT_TRUE(peer_->Send(SignOnAuthEx(Cat(Random8(2), Random8(3)), Random8(1))));
  server.join();
  EXPECT_EQ(rc, SM_AUTH_ERROR);
  EXPECT_EQ(Reason(), SESS_TERM_PROTOCOL_ERROR);
  EXPECT_TRUE(Issued(444));
}

TEST_F(AuthExchange, AuthResultExCarriesTheKeyFieldOnlyUnderASessionKey) {
  PackedDate date{126, 5, 6, 7, 8, 9};
  ASSERT_EQ(SendAuthResultEx(s_, date, date, 0, 11), 0);
  auto plain = peer_->Receive();
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->code(), VERB_AuthResultEx);
  EXPECT_EQ(plain->length(), 44u);
  EXPECT_EQ(plain->bytes[18], SM_AUTHEX_SUCCESS);
  EXPECT_EQ(plain->bytes[19], SM_AUTHEX_LOCKED);
  EXPECT_NE(plain->bytes[4], 0);                 // the node's date
  EXPECT_EQ(Slice(plain->bytes, 11, 7), Bytes(7, 0));  // no date for a locked administrator

  Bytes key = Random8(60), returned = Random8(61);
  std::memcpy(s_->sessionKey, key.data(), 8);
  std::memcpy(s_->returnKey, returned.data(), 8);
  s_->hasSessionKey = 1;
  ASSERT_EQ(SendAuthResultEx(s_, date, date, 5, 1), 0);
  auto keyed = peer_->Receive();
  ASSERT_TRUE(keyed);
  EXPECT_EQ(keyed->length(), 52u);
  EXPECT_EQ(keyed->bytes[18], SM_AUTHEX_EXPIRED);
  EXPECT_EQ(keyed->bytes[19], SM_AUTHEX_FAILURE);
  EXPECT_EQ(zoztest::TwoAt(keyed->bytes, 22), 8u);
  EXPECT_EQ(Decipher(key, Slice(keyed->bytes, 44, 8)), returned);
}

// What a thread's returned calls left on its stack, read by another thread
// while the first one waits: the thread marks where its stack ends and,
// after its work, the frame that the work's calls lay below; until release()
// it spins without a call, so nothing overwrites that part.
class DeadStack {
 public:
  // On the thread, before its work.
  void begin() {
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return;
    void* base = nullptr;
    size_t size = 0;
    pthread_attr_getstack(&attributes, &base, &size);
    pthread_attr_destroy(&attributes);
    low_ = static_cast<const unsigned char*>(base);
  }
  // On the thread, after its work: waits for release().
  __attribute__((noinline)) void hold() {
    high_ = static_cast<const unsigned char*>(__builtin_frame_address(0));
    held_.store(true);
    while (!released_.load()) {
    }
  }
  // On the reading thread: whether `text` stands in the dead part. The scan
  // reads bytes that no live object owns, so the address checks stay out.
  __attribute__((no_sanitize_address)) bool holds(const char* text) {
    while (!held_.load()) {
    }
    if (low_ == nullptr) return false;
    size_t n = std::strlen(text);
    for (const volatile unsigned char* p = low_; p + n <= high_; ++p) {
      size_t i = 0;
      while (i < n && p[i] == static_cast<unsigned char>(text[i])) ++i;
      if (i == n) return true;
    }
    return false;
  }
  void release() { released_.store(true); }

 private:
  const unsigned char* low_ = nullptr;
  const unsigned char* high_ = nullptr;
  std::atomic<bool> held_{false}, released_{false};
};

// Runs `work` below a gap of stack that nothing touches, so that what runs
// on the thread after it (the hold, which makes calls in a build with
// ThreadSanitizer) does not overwrite what the work's calls left.
__attribute__((noinline)) void BelowAGap(const std::function<void()>& work) {
  volatile char gap[16384];
  gap[0] = 0;
  work();
  gap[sizeof gap - 1] = 0;
}

// Leaves a copy of `text` in its frame when it returns (the scan's control).
__attribute__((noinline)) void LeaveOnTheStack(const char* text) {
  volatile char copy[32];
  for (size_t i = 0; i < sizeof copy && i <= std::strlen(text); ++i) copy[i] = text[i];
}

// Holds `text` in its frame, lets a call the compiler cannot see into read
// it, and wipes it as the last thing before the end of its life: the store
// that a plain memset there would lose to the optimiser.
__attribute__((noinline)) void UseAndWipe(const char* text) {
  char secret[32];
  size_t n = std::strlen(text) + 1 < sizeof secret ? std::strlen(text) + 1 : sizeof secret;
  std::memcpy(secret, text, n);
  __asm__ __volatile__("" : : "r"(secret) : "memory");
  pkWipe(secret, sizeof secret);
}

// Runs `work` on a thread of its own: whether `text` is then found in what
// its calls left on that thread's stack.
bool LeftOnTheStack(void (*work)(const char*), const char* text) {
  DeadStack stack;
  std::thread t([&] {
    stack.begin();
    BelowAGap([&] { work(text); });
    stack.hold();
  });
  bool found = stack.holds(text);
  stack.release();
  t.join();
  return found;
}

TEST(SecretWipe, TheWipeOfABufferAtTheEndOfItsLifeStaysInTheOptimisedBuild) {
  EXPECT_TRUE(LeftOnTheStack(LeaveOnTheStack, "CONTROLPW")) << "the scan does not see what returned calls left";
  EXPECT_FALSE(LeftOnTheStack(UseAndWipe, "SECRETPW"));
}

// This server proves its server password to a peer server; the test is the
// verifying peer.
class ServerProof : public AuthExchange {
 protected:
  void SetUp() override {
    AuthExchange::SetUp();
    // This server's password as its device configuration file gives it.
    own_ = std::make_unique<zoztest::OwnIdentity>("STA1", "ownpass");
    ASSERT_TRUE(own_->ok());
  }
  void TearDown() override {
    own_.reset();
    AuthExchange::TearDown();
  }
  // Verifies the proof with `password`; `result` is the AuthResult sent.
  int Verify(const std::string& password, int result) {
    int rc = -1;
    DeadStack stack;
    std::thread server([&] {
      stack.begin();
      BelowAGap([&] { rc = DualAuthServer(s_); });
      stack.hold();
    });
    auto first = peer_->Receive();
    EXPECT_TRUE(first);
    Bytes clear = Decipher(PasswordKey(password), AuthData(*first));
    Bytes key = Slice(clear, 0, 8), mine = Random8(90);
    peer_->Send(SignOnAuth(Encipher(key, Cat(Slice(clear, 8, 8), mine))));
    auto third = peer_->Receive();
    EXPECT_TRUE(third);
    bool proven = Decipher(key, AuthData(*third)) == mine;
    Bytes auth(8, 0);
    auth[7] = static_cast<uint8_t>(result);
    peer_->Send(ShortVerb(VERB_AuthResult, auth));
    passwordLeft_ = stack.holds("OWNPASS") || stack.holds("ownpass");
    stack.release();
    server.join();
    proven_ = proven;
    return rc;
  }
  std::unique_ptr<zoztest::OwnIdentity> own_;
  bool proven_ = false;
  bool passwordLeft_ = true;
};

TEST_F(ServerProof, TheUpperCasedServerPasswordIsProvenToThePeer) {
  EXPECT_EQ(Verify("OWNPASS", SM_AUTHRESULT_SUCCESS), SM_AUTH_OK);
  EXPECT_TRUE(proven_);
  EXPECT_FALSE(Issued(451));
}

// The copy of the server password that the proof works on is wiped in this
// optimised build too: once the proof is over, its text stands nowhere in
// what the proving thread's calls left on its stack.
TEST_F(ServerProof, NoCopyOfTheServerPasswordStaysOnTheStack) {
  EXPECT_EQ(Verify("OWNPASS", SM_AUTHRESULT_SUCCESS), SM_AUTH_OK);
  EXPECT_FALSE(passwordLeft_);
}

TEST_F(ServerProof, APeerThatRefusesGivesMessage451) {
  EXPECT_EQ(Verify("OWNPASS", SM_AUTHRESULT_FAILURE), SM_AUTH_WRONG_PASSWORD);
  EXPECT_TRUE(Issued(451)) << Console();
}

TEST_F(ServerProof, WithoutAServerPasswordNothingIsSent) {
  own_.reset();
  zoztest::OwnIdentity nameOnly("STA1");
  ASSERT_TRUE(nameOnly.ok());
  EXPECT_EQ(DualAuthServer(s_), SM_AUTH_WRONG_PASSWORD);
  EXPECT_TRUE(Issued(453));
}

}  // namespace
