// The session-type handlers over a loopback socket pair: the handler runs on
// a thread of its own, the node records are rows of a database in a
// temporary directory and the administrator records are answered by a small
// directory of the test, while the test plays the client (SignOnResp,
// the DES exchange, AuthResult). Covers node sign-on and its refusals, the
// administrator named by a node client, administrator sessions (the run-only
// type included), servers signing on as nodes and open registration.
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "contract/adm.h"
#include "identity/ident.h"
#include "kernel/tm.h"
#include "contract/sm_desc.h"
#include "tests/command/adm_db_fixture.h"
#include "tests/identity/node_seed.h"
#include "tests/session/signon_test_support.h"
#include "tests/support/process.h"

namespace {

using namespace signontest;

// The administrator records, which are not built yet, answer from this
// directory of the test; nodes are rows of the database.
struct Directory {
  int adminOpenRc = ADM_ADMIN_OPENED;
  std::string adminPassword = "ADMINPW";
  int adminExpired = 0;
  std::string notice;
  uint16_t adminAuths = 0;  // what admGetAdminLogonAuths grants
  int adminOpens = 0, adminCloses = 0;
  std::vector<int> adminSignOns;  // the success flags recorded
  int adminSignOnRc = 0;          // what recording a sign-on answers
};
Directory* g_dir = nullptr;

AdmIdentityVector DirectoryVector() {
  AdmIdentityVector v{};
  v.openAdmin = [](const char*, char* password, int* length, int* expired, PackedDate* date, char* notice) {
    if (g_dir->adminOpenRc != ADM_ADMIN_OPENED) return g_dir->adminOpenRc;
    ++g_dir->adminOpens;
    std::strcpy(password, g_dir->adminPassword.c_str());
    *length = static_cast<int>(g_dir->adminPassword.size());
    *expired = g_dir->adminExpired;
    *date = PackedDate{125, 6, 7, 8, 9, 10};
    std::strcpy(notice, g_dir->notice.c_str());
    return 0;
  };
  v.closeAdmin = [](const char*) { ++g_dir->adminCloses; };
  v.updateAdminSignOn = [](const char*, int success) {
    g_dir->adminSignOns.push_back(success);
    return g_dir->adminSignOnRc;
  };
  // The policy domain of a node, which the client authorities need, is not
  // available yet.
  v.getAdminLogonAuths = [](tmTxnDesc*, const char*, int32_t, uint16_t* mask) {
    *mask |= g_dir->adminAuths;
    return 0;
  };
  return v;
}

// The handlers on a database with the administration installed, the node
// services and conversion states on its rows, INVALIDPWLIMIT 3.
class Handlers : public SignOnTestOn<admtest::AdmDbFixture> {
 protected:
  void SetUp() override {
    SignOnTestOn<admtest::AdmDbFixture>::SetUp();
    if (HasFatalFailure()) return;
    g_dir = &dir;
    AdmIdentityVector v = DirectoryVector();
    savedIdentity_ = admSetIdentityVector(&v);
    admGetVars()->invalidPwLimit = 3;
    LocalDate(&now_);
  }
  void TearDown() override {
    admSetIdentityVector(&savedIdentity_);
    g_dir = nullptr;
    SignOnTestOn<admtest::AdmDbFixture>::TearDown();
  }
  // NODE1 (id 42, password NODEPW) as registration writes it, changed by
  // `change`.
  void SeedNode1(const std::function<void(nodeseed::NodeSeed*)>& change = {}) {
    nodeseed::NodeSeed node = nodeseed::Client("NODE1", 42, now_);
    node.password = "NODEPW";
    if (change) change(&node);
    nodeseed::SeedNode(node, now_);
  }
  int32_t InvalidCount() { return nodeseed::NodeIntColumn("NODE1", 27); }
  int32_t Locked() { return nodeseed::NodeIntColumn("NODE1", 13); }
  // Runs `handler` on a thread while `client` plays the peer.
  template <typename Client>
  void Run(void (*handler)(SessionDescriptor*, SignOnExtInfo*), Client client) {
    std::thread server([&] { handler(s_, &ext_); });
    client();
    server.join();
  }
  template <typename Client>
  void RunAdmin(void (*handler)(SessionDescriptor*), Client client) {
    std::thread server([&] { handler(s_); });
    client();
    server.join();
  }
  // The result byte of the SignOnResp that arrives next (-1 for another verb).
  int SignOnResult() {
    auto v = peer_->Receive();
    if (!v || v->code() != VERB_SignOnResp) return -1;
    return v->bytes[8];
  }
  // The result byte of the AuthResult that arrives next (-1 for another verb).
  int AuthResult() {
    auto v = peer_->Receive();
    if (!v || v->code() != VERB_AuthResult || v->length() != 12) return -1;
    return v->bytes[11];
  }

  Directory dir;
  PackedDate now_{};
  SignOnExtInfo ext_{};
  AdmIdentityVector savedIdentity_{};
};

TEST_F(Handlers, ANodeWithItsPasswordSignsOnAndReachesItsLoop) {
  SeedNode1([](nodeseed::NodeSeed* n) { n->invalidCount = 2; });
  int signOn = -1, auth = -1;
  Run(DoNodeGeneral, [&] {
    signOn = SignOnResult();
    ASSERT_TRUE(ClientProve(*peer_, "NODEPW", Random8(5)));
    auth = AuthResult();
    peer_->Send(zoztest::ShortVerb(VERB_SignOff));  // the node's loop serves until then
  });
  EXPECT_EQ(signOn, SIGNON_ACCEPTED);
  EXPECT_EQ(auth, SM_AUTHRESULT_SUCCESS);
  EXPECT_EQ(InvalidCount(), 0);  // the good sign-on clears the count
  EXPECT_EQ(s_->state, SESS_STATE_RUNNING);
  EXPECT_EQ(s_->nodeSessStarted, 1);
  EXPECT_EQ(s_->nodeId, 42);
  EXPECT_EQ(admOpenNodeUseCount("NODE1"), 0);
}

// Wrong passwords are counted on the row; the third locks the node, and the
// next sign-on is refused as locked before any exchange.
TEST_F(Handlers, WrongNodePasswordsAreCountedUntilTheLimitLocksTheNode) {
  SeedNode1([](nodeseed::NodeSeed* n) { n->invalidCount = 1; });
  for (int count : {2, 3}) {
    SCOPED_TRACE(count);
    int auth = -1;
    Run(DoNodeGeneral, [&] {
      EXPECT_EQ(SignOnResult(), SIGNON_ACCEPTED);
      ASSERT_TRUE(ClientProve(*peer_, "GUESS", Random8(5)));
      auth = AuthResult();
    });
    EXPECT_EQ(auth, SM_AUTHRESULT_FAILURE);
    EXPECT_EQ(InvalidCount(), count);
    EXPECT_EQ(s_->state, SESS_STATE_STARTING);
    EXPECT_EQ(admOpenNodeUseCount("NODE1"), 0);
  }
  EXPECT_TRUE(Issued(424)) << Console();
  EXPECT_TRUE(Issued(2177)) << Console();
  EXPECT_TRUE(Issued(2178)) << Console();
  EXPECT_EQ(Locked(), 1);
  int signOn = -1;
  Run(DoNodeGeneral, [&] { signOn = SignOnResult(); });
  EXPECT_EQ(signOn, SIGNON_LOCKED);
  EXPECT_TRUE(Issued(430)) << Console();
}

// Refusals before the exchange: the SignOnResp says why and nothing else
// follows; no sign-on is recorded and an opened node is closed again.
struct RefusalCase {
  const char* name;
  bool seeded;
  std::function<void(nodeseed::NodeSeed*)> change;
  int result;
  int message;
};
class NodeRefusal : public Handlers, public testing::WithParamInterface<RefusalCase> {};

TEST_P(NodeRefusal, IsAnsweredInSignOnRespAndClosesWhatItOpened) {
  const RefusalCase& c = GetParam();
  if (c.seeded) SeedNode1([&](nodeseed::NodeSeed* n) {
    n->invalidCount = 1;
    if (c.change) c.change(n);
  });
  int signOn = -1;
  Run(DoNodeGeneral, [&] { signOn = SignOnResult(); });
  EXPECT_EQ(signOn, c.result);
  EXPECT_TRUE(Issued(c.message)) << Console();
  if (c.seeded) {
    EXPECT_EQ(InvalidCount(), 1);
  }
  EXPECT_EQ(admOpenNodeUseCount("NODE1"), 0);
  EXPECT_EQ(s_->state, SESS_STATE_STARTING);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NodeRefusal,
    testing::Values(
        RefusalCase{"NotRegistered", false, {}, SIGNON_UNKNOWN_ID, 422},
        RefusalCase{"Locked", true, [](nodeseed::NodeSeed* n) { n->locked = 1; }, SIGNON_LOCKED, 430},
        // A stored platform longer than its field: the open fails, the row stays.
        RefusalCase{"UnreadableRow", true, [](nodeseed::NodeSeed* n) { n->platform = std::string(20, 'P'); },
                    SIGNON_INTERNAL_ERROR, 435},
        RefusalCase{"Expired", true, [](nodeseed::NodeSeed* n) { n->passwordSet = DATE_NONE; },
                    SIGNON_PASSWORD_EXPIRED, 425},
        RefusalCase{"AServersNode", true, [](nodeseed::NodeSeed* n) { n->type = ADM_NODETYPE_SERVER; },
                    SIGNON_UNKNOWN_ID, 4387}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

TEST_F(Handlers, AnAdministratorWithoutTheRequestedAuthorityIsRefused) {
  SeedNode1([](nodeseed::NodeSeed* n) { n->invalidCount = 1; });
  SetCap(10);
  std::strcpy(s_->adminId, "ADMIN1");
  s_->adminAuthMask = 2;  // client owner asked for
  dir.adminAuths = 1;     // only client access granted
  int signOn = -1;
  Run(DoNodeGeneral, [&] { signOn = SignOnResult(); });
  EXPECT_EQ(signOn, SIGNON_ACCEPTED);  // the node itself is fine; the administrator part is not
  EXPECT_TRUE(Issued(423)) << Console();
  EXPECT_EQ(dir.adminOpens, 0);
  EXPECT_EQ(InvalidCount(), 1);  // no sign-on recorded
  EXPECT_EQ(admOpenNodeUseCount("NODE1"), 0);
}

TEST_F(Handlers, AnExpiredNodeWithAnOwningAdministratorSignsOnByTheAdministratorsPassword) {
  SeedNode1([](nodeseed::NodeSeed* n) {
    n->passwordSet = DATE_NONE;
    n->invalidCount = 1;
  });
  SetCap(10);
  std::strcpy(s_->adminId, "ADMIN1");
  s_->adminAuthMask = 2;
  dir.adminAuths = 2;
  int signOn = -1, nodeByte = -1, adminByte = -1;
  Run(DoNodeGeneral, [&] {
    signOn = SignOnResult();
    Bytes adminKey = Random8(50);
    ASSERT_TRUE(peer_->Send(SignOnAuthEx({}, Encipher(PasswordKey("ADMINPW"), Cat(adminKey, Random8(51))))));
    auto answer = peer_->Receive();
    ASSERT_TRUE(answer);
    Bytes clear = Decipher(adminKey, ExPart(*answer, 8));
    ASSERT_TRUE(peer_->Send(SignOnAuthEx({}, Encipher(adminKey, Slice(clear, 8, 8)))));
    auto result = peer_->Receive();
    ASSERT_TRUE(result);
    ASSERT_EQ(result->code(), VERB_AuthResultEx);
    nodeByte = result->bytes[18];
    adminByte = result->bytes[19];
    peer_->Send(zoztest::ShortVerb(VERB_SignOff));  // the node's loop serves until then
  });
  EXPECT_EQ(signOn, SIGNON_ACCEPTED);
  EXPECT_EQ(adminByte, SM_AUTHEX_SUCCESS);
  EXPECT_EQ(nodeByte, SM_AUTHEX_FAILURE);  // the node part was not proven
  EXPECT_EQ(InvalidCount(), 0);            // the node's sign-on recorded as a success
  EXPECT_EQ(dir.adminSignOns, std::vector<int>{1});
  EXPECT_EQ(s_->state, SESS_STATE_RUNNING);
  EXPECT_EQ(dir.adminCloses, dir.adminOpens);
  EXPECT_EQ(admOpenNodeUseCount("NODE1"), 0);
}

TEST_F(Handlers, TheRunOnlyAdministrativeSessionStillProvesItsPassword) {
  s_->sessType = SM_SESS_ADMIN_RUN_ONLY;
  s_->clientKind = SM_CLIENT_ADMIN;
  std::strcpy(s_->nodeName, "ADMIN1");
  s_->authRequired = 0;  // as the session start leaves it for this type
  int signOn = -1, auth = -1;
  RunAdmin(DoAdminGeneral, [&] {
    signOn = SignOnResult();
    ASSERT_TRUE(ClientProve(*peer_, "NOTIT", Random8(5)));
    auth = AuthResult();
  });
  EXPECT_EQ(signOn, SIGNON_ACCEPTED);
  EXPECT_EQ(auth, SM_AUTHRESULT_FAILURE);
  EXPECT_TRUE(Issued(418)) << Console();
  EXPECT_EQ(dir.adminSignOns, std::vector<int>{0});
  // Every open (the handler's, the check's look at the lock) is closed.
  EXPECT_EQ(dir.adminCloses, dir.adminOpens);
}

// The right password whose sign-on cannot be recorded: a server fault (the
// log or the database full, a lock conflict, an internal error) never
// answers "failure", which the client shows as a wrong password; the
// session goes on after 0437. An administrator locked meanwhile is refused.
TEST_F(Handlers, AnAdministratorWhoseSignOnCannotBeRecordedForAServerFaultStillSignsOn) {
  s_->sessType = SM_SESS_ADMIN;
  s_->clientKind = SM_CLIENT_ADMIN;
  std::strcpy(s_->nodeName, "ADMIN1");
  using Case = std::pair<int, int>;  // what the record answers, AuthResult
  for (auto [rc, expected] : {Case{ADM_ADMIN_NO_LOG, SM_AUTHRESULT_SUCCESS}, Case{ADM_ADMIN_NO_DB, SM_AUTHRESULT_SUCCESS},
                              Case{ADM_ADMIN_FAILURE, SM_AUTHRESULT_SUCCESS}, Case{5, SM_AUTHRESULT_FAILURE}}) {
    SCOPED_TRACE(rc);
    dir.adminSignOnRc = rc;
    s_->state = SESS_STATE_STARTING;
    int before = zoztest::Occurrences(Console(), "BQX0437W");
    int auth = -1;
    RunAdmin(DoAdminGeneral, [&] {
      EXPECT_EQ(SignOnResult(), SIGNON_ACCEPTED);
      ASSERT_TRUE(ClientProve(*peer_, "ADMINPW", Random8(5)));
      auth = AuthResult();
      if (auth == SM_AUTHRESULT_SUCCESS) {
        EXPECT_TRUE(peer_->Send(zoztest::ShortVerb(0x14)));  // SignOff
      }
    });
    EXPECT_EQ(auth, expected);
    EXPECT_EQ(zoztest::Occurrences(Console(), "BQX0437W") - before, expected == SM_AUTHRESULT_SUCCESS ? 1 : 0)
        << Console();
  }
}

TEST_F(Handlers, AnAdministratorWhosePasswordExpiredWithoutANoticeGetsResult3) {
  s_->sessType = SM_SESS_ADMIN;
  s_->clientKind = SM_CLIENT_ADMIN;
  std::strcpy(s_->nodeName, "ADMIN1");
  dir.adminExpired = 1;
  int auth = -1;
  RunAdmin(DoAdminGeneral, [&] {
    EXPECT_EQ(SignOnResult(), SIGNON_ACCEPTED);
    ASSERT_TRUE(ClientProve(*peer_, "ADMINPW", Random8(5)));
    auth = AuthResult();
  });
  EXPECT_EQ(auth, SM_AUTHRESULT_EXPIRED);
  EXPECT_TRUE(Issued(425));
  EXPECT_EQ(s_->state, SESS_STATE_STARTING);
  EXPECT_EQ(dir.adminCloses, dir.adminOpens);
}

TEST_F(Handlers, AnAdministratorThatIsNotRegisteredOrLockedIsRefused) {
  s_->sessType = SM_SESS_ADMIN;
  s_->clientKind = SM_CLIENT_ADMIN;
  using Case = std::tuple<int, int, int>;  // open result, SignOn result, message
  for (auto [rc, result, message] : {Case{ADM_ADMIN_NOT_REGISTERED, SIGNON_UNKNOWN_ID, 423},
                                     Case{ADM_ADMIN_LOCKED, SIGNON_LOCKED, 431},
                                     Case{ADM_NODE_COMMIT_CONFLICT, SIGNON_DISABLED, 0}}) {
    dir.adminOpenRc = rc;
    int signOn = -1;
    RunAdmin(DoAdminGeneral, [&] { signOn = SignOnResult(); });
    EXPECT_EQ(signOn, result) << rc;
    if (message != 0) {
      EXPECT_TRUE(Issued(message)) << rc;
    }
  }
  EXPECT_FALSE(Issued(2186));  // the general handler reports a commit conflict without a message
  EXPECT_EQ(dir.adminCloses, 0);
}

TEST_F(Handlers, AServerSigningOnAsAPlainClientNodeGetsResult18) {
  SeedNode1();
  s_->sessType = SM_SESS_SERVER_AS_NODE;
  s_->clientKind = SM_CLIENT_SERVER_AS_NODE;
  int signOn = -1;
  Run(DoNodeServer, [&] { signOn = SignOnResult(); });
  EXPECT_EQ(signOn, SIGNON_NODE_NOT_SERVER);
  EXPECT_TRUE(Issued(4384));
  EXPECT_EQ(admOpenNodeUseCount("NODE1"), 0);
  EXPECT_EQ(s_->authRequired, 1);
}

TEST_F(Handlers, AServersNodeWithAnExpiredPasswordIsVerifiedAndToldSo) {
  s_->clientKind = SM_CLIENT_SERVER_AS_NODE;
  SeedNode1([](nodeseed::NodeSeed* n) { n->type = ADM_NODETYPE_SERVER; });
  char password[] = "NODEPW";
  int rc = -1, auth = -1;
  std::thread server([&] { rc = AuthenticateNodeServer(s_, password, 6, 1, 1, DATE_NONE, &ext_); });
  ASSERT_TRUE(ClientProve(*peer_, "NODEPW", Random8(5)));
  auth = AuthResult();
  server.join();
  EXPECT_EQ(rc, SM_AUTH_ERROR);
  EXPECT_EQ(auth, SM_AUTHRESULT_EXPIRED);
  EXPECT_TRUE(Issued(425));
  EXPECT_EQ(std::string(password), std::string(6, '\xA5'));  // the password copy is overwritten
}

TEST_F(Handlers, OpenRegistrationIsNeverAllowed) {
  s_->sessType = SM_SESS_OPEN_REG;
  int signOn = -1;
  Run(DoNodeOpenReg, [&] { signOn = SignOnResult(); });
  EXPECT_EQ(signOn, SIGNON_OPENREG_NOT_ALLOWED);
  EXPECT_TRUE(Issued(426));
}

}  // namespace
