// Tests of the import verbs on an administrative session
// (session/import_verbs.cpp) over a loopback TCP connection: the authority
// check, the ownership of the transaction an insert names, the answers and
// EndTxn reasons of file-space definitions, queries and inserts while the
// inventory and policy services are not available.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "identity/ident.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "contract/sm.h"
#include "contract/sm_console.h"
#include "contract/sm_desc.h"
#include "tests/session/admin_test_support.h"
#include "tests/session/import_session_support.h"

namespace {

using zoztest::Bytes;

constexpr uint8_t kEndTxn = 19;
constexpr uint8_t kXIArchive = 112;
constexpr uint8_t kXIBackup = 113;
constexpr uint8_t kXIAuth = 115;
constexpr uint8_t kXIInsertResp = 117;
constexpr uint8_t kXIPrepParms = 118;
constexpr uint8_t kXIPrepParmsResp = 119;
constexpr uint8_t kXIQryDefn = 120;
constexpr uint8_t kXIQryDefnResp = 121;
constexpr uint8_t kXIQryObject = 122;
constexpr uint8_t kXIQryObjectResp = 123;
constexpr uint8_t kXIFSImportEnhanced = 124;
constexpr uint8_t kFSQry = 179;
constexpr uint8_t kPing = 0x18;

uint16_t g_authMask = 0;

int LogonAuths(tmTxnDesc*, const char*, int32_t, uint16_t* mask) {
  *mask |= g_authMask;
  return 0;
}

// A verb with a fixed part of `fixed` bytes (header included) and a data
// area after it; Text() places a text in the data area and its offset and
// length pair at `at`.
class VerbBuilder {
 public:
  VerbBuilder(uint8_t code, size_t fixed) : code_(code), fixed_(fixed), bytes_(fixed) {}
  VerbBuilder& Text(size_t at, const Bytes& text) {
    zoztest::PutTwo(bytes_, at, static_cast<uint32_t>(data_.size()));
    zoztest::PutTwo(bytes_, at + 2, static_cast<uint32_t>(text.size()));
    data_.insert(data_.end(), text.begin(), text.end());
    return *this;
  }
  VerbBuilder& Text(size_t at, const std::string& text) { return Text(at, zoztest::ToBytes(text)); }
  // A pair that points past the end of the verb.
  VerbBuilder& BadPair(size_t at) {
    zoztest::PutTwo(bytes_, at, 60000);
    zoztest::PutTwo(bytes_, at + 2, 10);
    return *this;
  }
  VerbBuilder& Byte(size_t at, uint8_t value) {
    bytes_[at] = value;
    return *this;
  }
  Bytes Build() const {
    Bytes body(bytes_.begin() + 4, bytes_.end());
    body.insert(body.end(), data_.begin(), data_.end());
    return zoztest::ShortVerb(code_, body);
  }

 private:
  uint8_t code_;
  size_t fixed_;
  Bytes bytes_;
  Bytes data_;
};

Bytes Tsn(tmTxnDesc* transaction) {
  Bytes tsn(TM_TSN_WIRE_LENGTH);
  EXPECT_EQ(tmNormalizeTxnId(transaction, tsn.data(), TM_TSN_WIRE_LENGTH), 0);
  return tsn;
}

Bytes ArchiveVerb(const Bytes& tsn) {
  return VerbBuilder(kXIArchive, 75)
      .Text(4, "NODE1")
      .Text(8, "/home")
      .Byte(12, 1)
      .Text(13, "/dir/")
      .Text(17, "file")
      .Text(25, "MC1")
      .Text(70, tsn)
      .Build();
}

Bytes FsImportVerb(const std::string& node, const std::string& fs) {
  return VerbBuilder(kXIFSImportEnhanced, 57).Text(5, node).Text(9, fs).Text(13, "EXT4").Byte(21, '/').Build();
}

int BeginOnOtherThread(void* out) {
  tmTxnDesc* transaction = nullptr;
  if (tmBegin(&transaction) != 0) return 1;
  *static_cast<tmTxnDesc**>(out) = transaction;
  return 0;
}

class ImportVerbs : public admintest::AdminImportSessionTest {
 protected:
  void SetUp() override {
    SetUpImport(LogonAuths);
    if (HasFatalFailure()) return;
    g_authMask = 8;  // system authority
  }

  // The next answer, which must be a verb of `code`.
  zoztest::Verb Expect(uint8_t code) {
    std::optional<zoztest::Verb> v = client_->Receive(admintest::kBoundMs);
    EXPECT_TRUE(v.has_value());
    if (!v) return {};
    EXPECT_EQ(v->code(), code);
    return *v;
  }
  // EndTxn answer: vote and reason.
  std::pair<int, int> EndTxn() {
    zoztest::Verb v = Expect(kEndTxn);
    if (v.bytes.size() != 6) {
      ADD_FAILURE() << "EndTxn of " << v.bytes.size() << " bytes";
      return {-1, -1};
    }
    return {v.bytes[4], v.bytes[5]};
  }
  void SendEndTxn(uint8_t vote) { ASSERT_TRUE(client_->Send(zoztest::ShortVerb(kEndTxn, Bytes{vote, 0}))); }
  // The session still serves verbs: a Ping is answered.
  void ExpectAlive() {
    ASSERT_TRUE(client_->Send(zoztest::ShortVerb(kPing)));
    Expect(kPing);
  }
  void SignOff() {
    ASSERT_TRUE(client_->Send(zoztest::ShortVerb(0x14)));
    EXPECT_TRUE(WaitEnded());
  }
  size_t Count(const std::string& text) {
    std::string console = service_.console();
    size_t n = 0;
    for (size_t at = console.find(text); at != std::string::npos; at = console.find(text, at + 1)) ++n;
    return n;
  }
};

TEST_F(ImportVerbs, WithoutSystemAuthorityEveryVerbIsRefusedAndMessage2035IsIssuedOnce) {
  g_authMask = 4 | 2 | 1;  // policy, owner and access authority are not enough
  Start(SM_SESS_ADMIN, SmAdminSession);
  struct Case {
    Bytes verb;
    uint8_t answer;
    size_t resultAt;  // 0: an EndTxn answer
    int result;
  } cases[] = {
      {FsImportVerb("NODE1", "/home"), kEndTxn, 0, 0},
      {VerbBuilder(kFSQry, 12).Text(4, "NODE1").Text(8, "*").Build(), kEndTxn, 0, 0},
      {zoztest::ShortVerb(kXIPrepParms, Bytes(8)), kXIPrepParmsResp, 4, 2},
      {zoztest::ShortVerb(kXIQryDefn, Bytes(8)), kXIQryDefnResp, 8, 2},
      {ArchiveVerb(Bytes(12)), kXIInsertResp, 32, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.verb[2]));
    ASSERT_TRUE(client_->Send(c.verb));
    if (c.resultAt == 0) {
      EXPECT_EQ(EndTxn(), std::make_pair(2, 1));
    } else {
      zoztest::Verb v = Expect(c.answer);
      ASSERT_GT(v.bytes.size(), c.resultAt);
      EXPECT_EQ(v.bytes[c.resultAt], c.result);
      if (c.answer == kXIQryDefnResp) {
        EXPECT_EQ(zoztest::FourAt(v.bytes, 4), 11u);
      }
    }
  }
  // The refused insert is reported at the end of its transaction.
  SendEndTxn(1);
  EXPECT_EQ(EndTxn(), std::make_pair(2, 1));
  ExpectAlive();
  SignOff();
  EXPECT_EQ(Reason(), SESS_TERM_NONE);
  EXPECT_EQ(Count("BQX2035E"), 1u) << service_.console();
}

TEST_F(ImportVerbs, AnInsertMayNameOnlyATransactionOfThisSession) {
  Start(SM_SESS_ADMIN, SmAdminSession);
  // The session was begun on this thread, so a transaction begun here is
  // one of its own; one begun on another thread is not.
  tmTxnDesc* own = nullptr;
  ASSERT_EQ(tmBegin(&own), 0);
  tmTxnDesc* foreign = nullptr;
  int thread = -1;
  ASSERT_EQ(pkBeginNamedThread(BeginOnOtherThread, &foreign, nullptr, &thread, "ImportForeignTxn"), 0);
  pkJoinThread(thread);
  ASSERT_NE(foreign, nullptr);
  Bytes unknown = Tsn(own);
  unknown[11] ^= 0x5A;  // no such transaction

  struct Case {
    const char* what;
    Bytes tsn;
    int result;
  } cases[] = {
      {"another thread's transaction", Tsn(foreign), 1},
      {"no such transaction", unknown, 1},
      {"a TSN of the wrong length", Bytes(8), 1},
      // Accepted; the node's row cannot be read (this test has no table
      // backend), an internal failure.
      {"the session's own transaction", Tsn(own), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(client_->Send(ArchiveVerb(c.tsn)));
    zoztest::Verb v = Expect(kXIInsertResp);
    ASSERT_GE(v.bytes.size(), 33u);
    EXPECT_EQ(v.bytes[32], c.result);
    EXPECT_EQ(zoztest::FourAt(v.bytes, 24), 0u);  // no object id assigned
    EXPECT_EQ(zoztest::FourAt(v.bytes, 28), 0u);
    SendEndTxn(1);
    EXPECT_EQ(EndTxn(), std::make_pair(2, c.result));
  }
  SignOff();
  tmAbort(foreign);
  tmAbort(own);
}

TEST_F(ImportVerbs, AfterAFailedInsertTheOthersAreSkippedUntilEndTxnReportsTheFirstFailure) {
  Start(SM_SESS_ADMIN, SmAdminSession);
  ASSERT_TRUE(client_->Send(ArchiveVerb(Bytes(12))));  // not a transaction: 1
  EXPECT_EQ(Expect(kXIInsertResp).bytes.at(32), 1);
  // A backup version and an access rule of the same transaction are skipped.
  tmTxnDesc* own = nullptr;
  ASSERT_EQ(tmBegin(&own), 0);
  ASSERT_TRUE(client_->Send(VerbBuilder(kXIBackup, 91).Text(4, "NODE1").Text(8, "/home").Text(73, Tsn(own)).Build()));
  EXPECT_EQ(Expect(kXIInsertResp).bytes.at(32), 1);
  ASSERT_TRUE(client_->Send(VerbBuilder(kXIAuth, 37).Text(4, "NODE1").Text(21, "/home").Text(33, Tsn(own)).Build()));
  SendEndTxn(1);
  EXPECT_EQ(EndTxn(), std::make_pair(2, 1));

  // The next transaction starts clean: an abort vote alone gives reason 3,
  // and an empty commit is answered with the commit vote.
  SendEndTxn(2);
  EXPECT_EQ(EndTxn(), std::make_pair(2, 3));
  SendEndTxn(1);
  EXPECT_EQ(EndTxn(), std::make_pair(1, 0));
  SignOff();
  EXPECT_EQ(Reason(), SESS_TERM_NONE);
  tmAbort(own);
}

TEST_F(ImportVerbs, FileSpaceDefinitionAndQueryAnswerWithTheirEndTxnReasons) {
  Start(SM_SESS_ADMIN, SmAdminSession);
  struct Case {
    const char* what;
    Bytes verb;
    int reason;
  } cases[] = {
      // The node records are not available: the node is not known.
      {"definition for an unknown node", FsImportVerb("NODE1", "/home"), 2},
      {"definition whose name lies outside the verb",
       VerbBuilder(kXIFSImportEnhanced, 57).Text(5, "NODE1").BadPair(9).Build(), 1},
      {"definition shorter than its fixed part", zoztest::ShortVerb(kXIFSImportEnhanced, Bytes(10)), 1},
      // A query is answered by EndTxn alone; the node's row cannot be read
      // (this test has no table backend), an internal failure.
      {"query", VerbBuilder(kFSQry, 12).Text(4, "NODE1").Text(8, "/h*").Build(), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(client_->Send(c.verb));
    EXPECT_EQ(EndTxn(), std::make_pair(2, c.reason));
  }
  ExpectAlive();
  // The receive path already refuses a query whose node name lies outside
  // the verb: a protocol error that ends the session.
  ASSERT_TRUE(client_->Send(VerbBuilder(kFSQry, 12).BadPair(4).Build()));
  EXPECT_TRUE(WaitEnded());
  EXPECT_EQ(Reason(), SESS_TERM_PROTOCOL_ERROR);
}

TEST_F(ImportVerbs, ExportStepsShorterThanTheirFieldsAnswerFailure) {
  Start(SM_SESS_ADMIN, SmAdminSession);
  // XIPrepParms without its 37-byte fixed part, XIQryDefn and XIQryObject
  // without their selection word: each answers 1 and the session goes on.
  ASSERT_TRUE(client_->Send(zoztest::ShortVerb(kXIPrepParms, Bytes(8))));
  EXPECT_EQ(Expect(kXIPrepParmsResp).bytes.at(4), 1);
  ASSERT_TRUE(client_->Send(zoztest::ShortVerb(kXIQryDefn, Bytes(4))));
  zoztest::Verb defn = Expect(kXIQryDefnResp);
  ASSERT_EQ(defn.bytes.size(), 9u);
  EXPECT_EQ(zoztest::FourAt(defn.bytes, 4), 11u);
  EXPECT_EQ(defn.bytes[8], 1);
  ASSERT_TRUE(client_->Send(zoztest::ShortVerb(kXIQryObject, Bytes(4))));
  EXPECT_EQ(Expect(kXIQryObjectResp).bytes.at(4), 1);
  // A verb the import does not serve ends the session as out of sequence.
  ASSERT_TRUE(client_->Send(zoztest::ShortVerb(0x1D, zoztest::Pattern(8))));
  EXPECT_TRUE(WaitEnded());
  EXPECT_EQ(Reason(), SESS_TERM_PROTOCOL_ERROR);
}

}  // namespace
