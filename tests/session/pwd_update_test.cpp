// Password update and open registration sessions over a loopback TCP socket
// pair: the program side runs the session on a thread of the thread package,
// the other side is the project's verb client, which enciphers the password
// fields with the session key itself. Covers the EndTxn outcome and reason
// of each service result, the current-password check (bytes and length),
// the client's abort vote, transactions that cannot begin or end, verbs out
// of sequence, a session without a key, oversized fields, the node password
// change of another session and the wiping of the password bytes. The node
// records are rows of a database in a temporary directory (the password read
// back after each session); the administrator records, not built yet, are
// answered by the test. A scripted database server plays one that cannot
// begin or end transactions.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "identity/ident.h"
#include "inventory/im.h"
#include "kernel/des.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "kernel/tm_int.h"
#include "policy/pm.h"
#include "contract/sm.h"
#include "contract/sm_desc.h"
#include "contract/verb.h"
#include "tests/command/adm_db_fixture.h"
#include "tests/identity/node_seed.h"
#include "tests/session/signon_test_support.h"
#include "tests/support/process.h"
#include "tests/support/verb_client.h"
#include "tests/support/kernel_services.h"

namespace {

using zoztest::Bytes;
using zoztest::ShortVerb;
using zoztest::VerbClient;

constexpr int kBoundMs = 20000;
const unsigned char kKey[8] = {0x13, 0x57, 0x9B, 0xDF, 0x02, 0x46, 0x8A, 0xCE};

using signontest::ConnAbort;
using signontest::ConnFlush;
using signontest::ConnMethod;
using signontest::ConnRecv;
using signontest::ConnSend;
using signontest::EnsureKernel;
using signontest::TestAnchor;

// The database server's transaction answers: counted, with results the test
// chooses.
struct ScriptedServer {
  static std::atomic<int> begins, commits, aborts, beginResult, endResult;
  static int Begin(tmidx* index) {
    ++begins;
    index->word0 = 0;
    index->word1 = static_cast<uint32_t>(begins.load());
    return beginResult.load();
  }
  static int End(uint32_t, uint32_t, int abort) {
    ++(abort ? aborts : commits);
    return abort ? 0 : endResult.load();
  }
};
std::atomic<int> ScriptedServer::begins{0}, ScriptedServer::commits{0}, ScriptedServer::aborts{0},
    ScriptedServer::beginResult{0}, ScriptedServer::endResult{0};

// What the administrator services were asked, and what they answer.
struct Services {
  std::mutex mutex;
  int result = 0;       // of the administrator password call
  int useridResult = 0; // of the administrator for the registered node
  std::vector<std::string> calls;  // "admin NAME PASSWORD", "userid ..."
  static Services& Get() {
    static Services s;
    return s;
  }
  void Record(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(call);
  }
};

std::string Text(const char* bytes, int length) { return std::string(bytes, static_cast<size_t>(length)); }

int SetAdminPw(tmTxnDesc*, const char* name, const char* password, int length) {
  Services::Get().Record(std::string("admin ") + name + " " + Text(password, length));
  return Services::Get().result;
}
int AddUserid(tmTxnDesc*, const char* node, const char* admin, const char* password, const char* contact,
              const char* registrar, int) {
  Services::Get().Record(std::string("userid ") + node + " " + admin + " " + password + " " + contact + " " +
                         registrar);
  return Services::Get().useridResult;
}

// The bytes of `field` enciphered as the client sends them.
Bytes Encipher(const std::string& field) {
  Bytes b(field.begin(), field.end());
  if (b.empty()) return b;
  uint32_t w1 = 0, w2 = 0;
  desKeyWords(kKey, &w1, &w2);
  DesKeySchedule* schedule = nullptr;
  EXPECT_EQ(desOpenKey(w1, w2, &schedule), 0);
  unsigned char chain[DES_BLOCK_SIZE];
  desGetChainingValue(chain);
  EXPECT_EQ(desEncodeData(schedule, DES_ENCIPHER, chain, b.data(), static_cast<int>(b.size())), 0);
  desCloseKey(schedule);
  return b;
}

// A verb with two variable fields (pairs at bytes 4 and 8, variable area
// from byte 12).
Bytes TwoFieldVerb(uint8_t code, const Bytes& first, const Bytes& second) {
  Bytes body(8, 0);
  zoztest::PutTwo(body, 0, 0);
  zoztest::PutTwo(body, 2, static_cast<uint32_t>(first.size()));
  zoztest::PutTwo(body, 4, static_cast<uint32_t>(first.size()));
  zoztest::PutTwo(body, 6, static_cast<uint32_t>(second.size()));
  body.insert(body.end(), first.begin(), first.end());
  body.insert(body.end(), second.begin(), second.end());
  return ShortVerb(code, body);
}

Bytes VerUpd(const std::string& current, const std::string& fresh, bool enciphered = true) {
  auto field = [&](const std::string& t) { return enciphered ? Encipher(t) : Bytes(t.begin(), t.end()); };
  return TwoFieldVerb(VERB_VerUpd, field(current), field(fresh));
}
Bytes OpenReg(const std::string& password, const std::string& contact) {
  return TwoFieldVerb(VERB_OpenReg, Bytes(password.begin(), password.end()), Bytes(contact.begin(), contact.end()));
}
Bytes BeginTxn() { return ShortVerb(VERB_BeginTxn); }
Bytes EndTxn(uint8_t vote) { return ShortVerb(VERB_EndTxn, {vote}); }
Bytes SignOff() { return ShortVerb(VERB_SignOff); }

// A function run on a thread of the thread package.
class Runner {
 public:
  explicit Runner(std::function<void()> body) : body_(std::move(body)) {
    EXPECT_EQ(pkBeginNamedThread(&Runner::Entry, this, nullptr, &number_, "PwUpdateTestSession"), 0);
  }
  ~Runner() { Join(); }
  void Join() {
    if (number_ >= 0) pkJoinThread(number_);
    number_ = -1;
  }
  bool Done() const { return done_.load(); }

 private:
  static int Entry(void* argument) {
    auto* self = static_cast<Runner*>(argument);
    self->body_();
    self->done_ = true;
    return 0;
  }
  std::function<void()> body_;
  int number_ = -1;
  std::atomic<bool> done_{false};
};

// The database the node services work on: a server-role database with the
// administration, policy and inventory installed (the STANDARD domain with
// its active policy set), and NODE1 (id 42, password SECRET).
class NodeDatabase : public admtest::AdmDbFixture {
 protected:
  void SetUp() override {
    admtest::AdmDbFixture::SetUp();
    if (HasFatalFailure()) return;
    PackedDate now;
    LocalDate(&now);
    std::string text = dbtest::ConsoleDuring([&] {
      InTransaction([&](tmTxnDesc* tid) {
        ASSERT_EQ(pmInstall(tid, now, 0), 0);
        ASSERT_EQ(imInstall(tid, now), 0);
      });
    });
    ASSERT_FALSE(HasFatalFailure()) << text;
    nodeseed::SeedNode(nodeseed::Client("NODE1", 42, now), now);
  }
  // The node's stored password in clear text, or "(none)".
  static std::string NodePassword(const char* name) {
    char password[ADM_PASSWORD_SIZE] = {};
    tmTxnDesc* tid = nullptr;
    if (tmBegin(&tid) != 0 || tid == nullptr) return "(none)";
    int rc = admGetNodePw(tid, name, static_cast<int>(std::strlen(name)), password);
    tmEnd(tid);
    return rc == 0 ? std::string(password) : "(none)";
  }
};

// A database server that answers only transaction begins and ends, with the
// results the test chooses, counted.
class ScriptedDatabaseServer : public testing::Test {
 protected:
  void SetUp() override {
    EnsureKernel();
    ScriptedServer::begins = 0;
    ScriptedServer::commits = 0;
    ScriptedServer::aborts = 0;
    ScriptedServer::beginResult = 0;
    ScriptedServer::endResult = 0;
    SmTmClientVector server{};
    server.tmBegin = ScriptedServer::Begin;
    server.tmEnd = ScriptedServer::End;
    serverBefore_ = smSetTmClientVector(&server);
    ASSERT_EQ(tmInit(10, 0), 0);
  }
  void TearDown() override {
    smSetTmClientVector(&serverBefore_);
    txnmgr::TmTerm();
  }
  SmTmClientVector serverBefore_{};
};

// A password update or open registration session on a socket pair over the
// database of `Base`. OpenSession and CloseSession give a fresh session (and
// console) on the same database.
template <class Base>
class PwUpdateOn : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    if (this->HasFatalFailure()) return;
    EnsureKernel();
    ASSERT_EQ(zoztest::StartBuildMessages(&savedDir_), 0);
    savedAnchor_ = pkGetAnchor(ANCHOR_SESSION);
    pkSetAnchor(ANCHOR_SESSION, TestAnchor());
    InstallServices();
    OpenSession();
  }

  void TearDown() override {
    CloseSession();
    UninstallServices();
    pkSetAnchor(ANCHOR_SESSION, savedAnchor_);
    if (savedDir_) setenv("ZOZUZAR_DIR", savedDir_->c_str(), 1);
    else unsetenv("ZOZUZAR_DIR");
    Base::TearDown();
  }

  void OpenSession() {
    Services& services = Services::Get();
    services.result = 0;
    services.useridResult = 0;
    services.calls.clear();
    consoleFile_ = dir_.file("console" + std::to_string(++sessions_) + ".txt");
    console_ = std::fopen(consoleFile_.c_str(), "w+");
    ASSERT_NE(console_, nullptr);
    outChangeStdOut(console_, consoleFile_.c_str());

    int peerFd = -1;
    ASSERT_TRUE(zoztest::SocketPair(&fd_, &peerFd));
    peer_ = std::make_unique<VerbClient>(peerFd);

    s_ = commtest::NewRunningNode1Session(
        SM_SESS_NODE_PWD_UPDATE, 9,
        CommMethodVector{&fd_, nullptr, ConnSend, ConnRecv, ConnFlush, ConnAbort, ConnMethod, nullptr, nullptr,
                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr});
    std::memcpy(s_->sessionKey, kKey, sizeof(kKey));
    s_->hasSessionKey = 1;
  }

  void CloseSession() {
    runner_.reset();
    commtest::FreeSessionDescriptor(s_);
    s_ = nullptr;
    peer_.reset();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    outChangeStdOut(nullptr, nullptr);
    if (console_ != nullptr) std::fclose(console_);
    console_ = nullptr;
  }

  void InstallServices() {
    AdmPasswordVector v{SetAdminPw, AddUserid};
    passwordsBefore_ = admSetPasswordVector(&v);
  }
  void UninstallServices() { admSetPasswordVector(&passwordsBefore_); }

  void StartPwUpdate(const std::string& proven = "SECRET") {
    proven_ = proven;
    runner_ = std::make_unique<Runner>(
        [this] { SmPwUpdateSession(s_, proven_.data(), static_cast<int>(proven_.size())); });
  }
  void StartOpenReg() {
    s_->sessType = SM_SESS_OPEN_REG;
    runner_ = std::make_unique<Runner>([this] { SmOpenRegSession(s_, nullptr); });
  }
  // Waits for the session to return.
  bool Ended() {
    int64_t end = pkMonotonicMs() + kBoundMs;
    while (!runner_->Done()) {
      if (pkMonotonicMs() > end) return false;
      pkDelayThread(1);
    }
    runner_->Join();
    return true;
  }

  // BeginTxn, the request, EndTxn with `vote`: the EndTxn answer's outcome
  // and reason, or {-1, -1} when none came.
  std::pair<int, int> Exchange(const Bytes& request, uint8_t vote = 1) {
    EXPECT_TRUE(peer_->Send(BeginTxn()));
    EXPECT_TRUE(peer_->Send(request));
    EXPECT_TRUE(peer_->Send(EndTxn(vote)));
    std::optional<zoztest::Verb> answer = peer_->Receive(kBoundMs);
    if (!answer) return {-1, -1};
    EXPECT_EQ(answer->code(), static_cast<uint32_t>(VERB_EndTxn));
    EXPECT_EQ(answer->length(), 6u);
    if (answer->bytes.size() < 6) return {-1, -1};
    return {answer->bytes[4], answer->bytes[5]};
  }

  std::string Console() {
    std::fflush(console_);
    std::ifstream in(consoleFile_, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // Whether the console shows `text`, compared without blanks and line
  // breaks (the console wraps long lines).
  bool ConsoleHas(const std::string& text) {
    auto squeeze = [](const std::string& t) {
      std::string out;
      for (char c : t)
        if (c != ' ' && c != '\n') out += c;
      return out;
    };
    return squeeze(Console()).find(squeeze(text)) != std::string::npos;
  }
  bool HasMessage(int number) {
    char id[16];
    std::snprintf(id, sizeof(id), "%04d", number);
    return Console().find(id) != std::string::npos;
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(Services::Get().mutex);
    return Services::Get().calls;
  }

  zoztest::TempDir dir_;
  std::optional<std::string> savedDir_;
  std::string consoleFile_;
  int sessions_ = 0;
  FILE* console_ = nullptr;
  void* savedAnchor_ = nullptr;
  AdmPasswordVector passwordsBefore_{};
  int fd_ = -1;
  std::unique_ptr<VerbClient> peer_;
  SessionDescriptor* s_ = nullptr;
  std::string proven_;
  std::unique_ptr<Runner> runner_;
};

class PwUpdateTest : public PwUpdateOn<NodeDatabase> {};
class PwUpdateOnScriptedServer : public PwUpdateOn<ScriptedDatabaseServer> {};

// ---------------------------------------------------------------------------
// Password update
// ---------------------------------------------------------------------------

TEST_F(PwUpdateTest, EachPasswordServiceResultGivesItsOutcomeReasonAndMessage) {
  struct Case {
    const char* node;
    const char* fresh;
    int outcome;
    int reason;
    int message;  // 0: none
    const char* stored;  // NODE1's password afterwards
  };
  const Case cases[] = {
      {"NODE1", "BAD*PW", 2, 6, 500, "SECRET"},    // not a valid password
      {"NOSUCH", "NEWPASS", 2, 1, 530, "SECRET"},  // not registered
      {"NODE1", "NEWPASS", 1, 0, 0, "NEWPASS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.node) + " " + c.fresh);
    CloseSession();
    OpenSession();
    std::snprintf(s_->nodeName, sizeof(s_->nodeName), "%s", c.node);
    StartPwUpdate();
    EXPECT_EQ(Exchange(VerUpd("SECRET", c.fresh)), std::make_pair(c.outcome, c.reason));
    ASSERT_TRUE(peer_->Send(SignOff()));
    ASSERT_TRUE(Ended());
    EXPECT_EQ(NodePassword("NODE1"), c.stored);
    if (c.message != 0) {
      EXPECT_TRUE(HasMessage(c.message)) << Console();
    }
    EXPECT_EQ(Console().find(c.fresh), std::string::npos) << Console();
    EXPECT_EQ(s_->termReason, SESS_TERM_NONE);
    EXPECT_EQ(s_->inTxn, 0);
  }
}

TEST_F(PwUpdateTest, AnAdministratorChangesTheAdministratorsPassword) {
  s_->clientKind = SM_CLIENT_ADMIN;
  s_->sessType = SM_SESS_ADMIN_PWD_UPDATE;
  std::snprintf(s_->nodeName, sizeof(s_->nodeName), "%s", "ADMIN1");
  StartPwUpdate("OLDADMINPW");
  EXPECT_EQ(Exchange(VerUpd("OLDADMINPW", "NEWADMINPW")), std::make_pair(1, 0));
  ASSERT_TRUE(peer_->Send(SignOff()));
  ASSERT_TRUE(Ended());
  EXPECT_EQ(Calls(), std::vector<std::string>{"admin ADMIN1 NEWADMINPW"});
}

TEST_F(PwUpdateTest, TheCurrentPasswordMustMatchInBytesAndLength) {
  const char* wrong[] = {"SECRE", "SECRETX", "secret", ""};
  for (const char* current : wrong) {
    SCOPED_TRACE(current);
    CloseSession();
    OpenSession();
    StartPwUpdate("SECRET");
    EXPECT_EQ(Exchange(VerUpd(current, "NEWPASS")), std::make_pair(2, 6));
    ASSERT_TRUE(peer_->Send(SignOff()));
    ASSERT_TRUE(Ended());
    EXPECT_EQ(NodePassword("NODE1"), "SECRET");
    EXPECT_TRUE(HasMessage(500)) << Console();
    // The refused passwords never reach the console, and the verb's fields
    // were overwritten in the staging buffer.
    EXPECT_EQ(Console().find("SECRET"), std::string::npos) << Console();
    EXPECT_EQ(Console().find("NEWPASS"), std::string::npos) << Console();
  }
}

TEST_F(PwUpdateTest, TheClientsAbortVoteAfterASuccessfulChangeAbortsTheTransaction) {
  StartPwUpdate();
  EXPECT_EQ(Exchange(VerUpd("SECRET", "NEWPASS"), 2), std::make_pair(2, 3));
  ASSERT_TRUE(peer_->Send(SignOff()));
  ASSERT_TRUE(Ended());
  EXPECT_EQ(NodePassword("NODE1"), "SECRET");
}

TEST_F(PwUpdateTest, APasswordSentWithoutASessionKeyIsRefused) {
  s_->hasSessionKey = 0;
  StartPwUpdate();
  EXPECT_EQ(Exchange(VerUpd("SECRET", "NEWPASS", false)), std::make_pair(2, 1));
  ASSERT_TRUE(peer_->Send(SignOff()));
  ASSERT_TRUE(Ended());
  EXPECT_EQ(NodePassword("NODE1"), "SECRET");
  EXPECT_TRUE(HasMessage(529)) << Console();
}

// A database server that cannot begin a transaction, or that fails the end
// of one: the request is answered with reason 1.
TEST_F(PwUpdateOnScriptedServer, TransactionsThatCannotBeginOrEndGiveReasonOne) {
  // No transaction: the request is answered with reason 1 and nothing is set.
  ScriptedServer::beginResult = 7;
  StartPwUpdate();
  EXPECT_EQ(Exchange(VerUpd("SECRET", "NEWPASS")), std::make_pair(2, 1));
  ASSERT_TRUE(peer_->Send(SignOff()));
  ASSERT_TRUE(Ended());
  EXPECT_EQ(ScriptedServer::commits.load() + ScriptedServer::aborts.load(), 0);
  EXPECT_TRUE(ConsoleHas("Error beginning transaction for session 9.")) << Console();

  // The end fails on the database server: the change was made but reported
  // as not committed.
  CloseSession();
  OpenSession();
  ScriptedServer::beginResult = 0;
  ScriptedServer::endResult = 1;
  s_->clientKind = SM_CLIENT_ADMIN;
  s_->sessType = SM_SESS_ADMIN_PWD_UPDATE;
  std::snprintf(s_->nodeName, sizeof(s_->nodeName), "%s", "ADMIN1");
  StartPwUpdate("OLDADMINPW");
  EXPECT_EQ(Exchange(VerUpd("OLDADMINPW", "NEWADMINPW")), std::make_pair(2, 1));
  ASSERT_TRUE(peer_->Send(SignOff()));
  ASSERT_TRUE(Ended());
  EXPECT_EQ(Calls(), std::vector<std::string>{"admin ADMIN1 NEWADMINPW"});
  EXPECT_EQ(ScriptedServer::commits.load(), 1);
  EXPECT_TRUE(HasMessage(532) || HasMessage(107)) << Console();
}

TEST_F(PwUpdateOnScriptedServer, SignOffBeforeBeginTxnEndsQuietly) {
  StartPwUpdate();
  ASSERT_TRUE(peer_->Send(SignOff()));
  ASSERT_TRUE(Ended());
  EXPECT_EQ(ScriptedServer::begins.load(), 0);
  EXPECT_EQ(s_->termReason, SESS_TERM_NONE);
  EXPECT_EQ(Console(), "");
}

TEST_F(PwUpdateTest, VerbsOutOfSequenceAreProtocolErrors) {
  struct Case {
    const char* what;
    std::vector<Bytes> verbs;
  };
  const Case cases[] = {
      {"EndTxn instead of BeginTxn", {EndTxn(1)}},
      {"OpenReg instead of VerUpd", {BeginTxn(), OpenReg("PW", "C")}},
      {"BeginTxn instead of EndTxn", {BeginTxn(), VerUpd("SECRET", "NEWPASS"), BeginTxn()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CloseSession();
    OpenSession();
    StartPwUpdate();
    for (const Bytes& v : c.verbs) ASSERT_TRUE(peer_->Send(v));
    ASSERT_TRUE(Ended());
    EXPECT_EQ(s_->termReason, SESS_TERM_PROTOCOL_ERROR);
    EXPECT_TRUE(HasMessage(444)) << Console();
    EXPECT_EQ(NodePassword("NODE1"), "SECRET");  // a change made before is rolled back
  }
}

TEST_F(PwUpdateTest, APasswordFieldLongerThanTheWorkAreaIsRefusedUnread) {
  StartPwUpdate();
  ASSERT_TRUE(peer_->Send(BeginTxn()));
  ASSERT_TRUE(peer_->Send(VerUpd("SECRET", std::string(65, 'N'))));
  ASSERT_TRUE(Ended());
  EXPECT_EQ(s_->termReason, SESS_TERM_PROTOCOL_ERROR);
  EXPECT_EQ(NodePassword("NODE1"), "SECRET");
}

TEST_F(PwUpdateTest, ANodeSessionChangesItsPasswordInPassingAndTheFieldsAreWiped) {
  Bytes verb = VerUpd("ANYTHING", "NEWNODEPW");
  tmTxnDesc* txn = nullptr;
  ASSERT_EQ(tmBegin(&txn), 0);
  EXPECT_EQ(SmSetNodePassword(s_, txn, verb.data()), 0);
  EXPECT_EQ(tmEnd(txn), 0);
  EXPECT_EQ(NodePassword("NODE1"), "NEWNODEPW");
  for (size_t i = 12; i < verb.size(); i++) EXPECT_EQ(verb[i], 0xA5) << i;

  Bytes again = VerUpd("X", "BAD*PW");
  ASSERT_EQ(tmBegin(&txn), 0);
  EXPECT_EQ(SmSetNodePassword(s_, txn, again.data()), 6);
  tmAbort(txn);
  EXPECT_TRUE(HasMessage(500));
  EXPECT_EQ(NodePassword("NODE1"), "NEWNODEPW");

  s_->hasSessionKey = 0;
  Bytes clear = VerUpd("X", "CLEARPW", false);
  EXPECT_EQ(SmSetNodePassword(s_, nullptr, clear.data()), 1);
  EXPECT_TRUE(HasMessage(529));
}

// ---------------------------------------------------------------------------
// Open registration
// ---------------------------------------------------------------------------

TEST_F(PwUpdateTest, ARegisteredNodeGetsItsAdministratorOfTheSameName) {
  s_->hasSessionKey = 0;  // a registering client has proven no password
  std::snprintf(s_->nodeName, sizeof(s_->nodeName), "%s", "NEWNODE");
  smSetCapability(s_->clientCaps, 3);
  StartOpenReg();
  EXPECT_EQ(Exchange(OpenReg("pass1", "Room 12")), std::make_pair(1, 0));
  ASSERT_TRUE(peer_->Send(SignOff()));
  ASSERT_TRUE(Ended());
  EXPECT_EQ(Calls(), (std::vector<std::string>{"userid NEWNODE NEWNODE PASS1 Room 12 OPEN_REGISTRATION"}));
  EXPECT_TRUE(HasMessage(2099)) << Console();
  EXPECT_EQ(NodePassword("NEWNODE"), "PASS1");  // registered, upper-cased
  EXPECT_EQ(nodeseed::NodeIntColumn("NEWNODE", 17), 3);  // the conversion state the capability asks
  EXPECT_EQ(Console().find("pass1"), std::string::npos);
}

TEST_F(PwUpdateTest, EachRegistrationResultGivesItsMessageAndReason) {
  struct Case {
    const char* node;
    const char* password;
    int message;
    int reason;
  };
  const Case cases[] = {
      {"NODE1", "PW", 460, 21},        // registered already
      {"BAD*NAME", "PW", 462, 23},     // not a valid name
      {"OTHER", "BAD*PW", 463, 6},     // not a valid password
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node);
    CloseSession();
    OpenSession();
    s_->hasSessionKey = 0;
    s_->clientKind = SM_CLIENT_SERVER_AS_NODE;
    std::snprintf(s_->nodeName, sizeof(s_->nodeName), "%s", c.node);
    StartOpenReg();
    EXPECT_EQ(Exchange(OpenReg(c.password, "")), std::make_pair(2, c.reason));
    ASSERT_TRUE(peer_->Send(SignOff()));
    ASSERT_TRUE(Ended());
    EXPECT_TRUE(HasMessage(c.message)) << Console();
    EXPECT_TRUE(Calls().empty());
  }
  EXPECT_EQ(NodePassword("NODE1"), "SECRET");
  EXPECT_EQ(NodePassword("OTHER"), "(none)");
  // The node was registered but its administrator could not be made: the
  // registration is rolled back.
  CloseSession();
  OpenSession();
  s_->hasSessionKey = 0;
  std::snprintf(s_->nodeName, sizeof(s_->nodeName), "%s", "LONELY");
  Services::Get().useridResult = 17;
  StartOpenReg();
  EXPECT_EQ(Exchange(OpenReg("PW", "")), std::make_pair(2, 1));
  ASSERT_TRUE(peer_->Send(SignOff()));
  ASSERT_TRUE(Ended());
  EXPECT_TRUE(ConsoleHas("Invalid return code in additing userid for node LONELY: 17")) << Console();
  EXPECT_EQ(NodePassword("LONELY"), "(none)");
}

}  // namespace
