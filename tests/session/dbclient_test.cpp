// The storage agent's database-server client against a scripted database
// server on loopback: the answers a real server does not give (a commit it
// aborted on its own account, more ids than asked for, a load stream that
// breaks off) and what the client makes of them.
#include <string>

#include "contract/verb.h"
#include "table/tb.h"
#include "table/tb_int.h"
#include "tests/session/dbclient_test_support.h"

namespace {

using namespace outboundtest;

class DbClient : public dbclienttest::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    if (HasFatalFailure()) return;
    UseRealClient("PEER1");
    Define("PEER1", peer_.port());
    peer_.peer().SetAnswer(VERB_BeginTxn, [](const Verb&) {
      tb::BeginTxnRespFields f{};
      f.index.word0 = 11;
      f.index.word1 = 0;
      return std::vector<Bytes>{Build([&](unsigned char* o, int n) { return tb::BuildBeginTxnResp(f, o, n); })};
    });
  }
  OtherServer peer_;
};

TEST_F(DbClient, ACommitTheServerDidNotMakeIsNeverSuccess) {
  struct Case {
    uint8_t outcome, reason;
    int abort;
    int expected;
  };
  for (Case c : {Case{1, 0, 0, 0}, Case{2, 0, 0, 2}, Case{2, 17, 0, 17}, Case{2, 0, 1, 0}, Case{2, 5, 1, 0}}) {
    SCOPED_TRACE(std::to_string(c.outcome) + "/" + std::to_string(c.reason) + "/" + std::to_string(c.abort));
    peer_.peer().SetAnswer(VERB_TmEnd, [c](const Verb&) {
      tb::EndTxnFields f{c.outcome, c.reason};
      return std::vector<Bytes>{Build([&](unsigned char* o, int n) { return tb::BuildEndTxn(f, o, n); })};
    });
    tmidx index{};
    ASSERT_EQ(smTmBegin(&index), 0) << Console();
    EXPECT_EQ(index.word0, 11u);
    EXPECT_EQ(smTmEnd(index.word0, index.word1, c.abort), c.expected);
  }
  // So tmEnd reports the failure of a commit the server aborted.
  peer_.peer().SetAnswer(VERB_TmEnd, [](const Verb&) {
    tb::EndTxnFields f{2, 0};
    return std::vector<Bytes>{Build([&](unsigned char* o, int n) { return tb::BuildEndTxn(f, o, n); })};
  });
  tmTxnDesc* t = nullptr;
  ASSERT_EQ(tmBegin(&t), 0);
  EXPECT_NE(tmEnd(t), 0);
}

TEST_F(DbClient, AnIdAnswerIsCutToTheNumberAskedFor) {
  peer_.peer().SetAnswer(VERB_AssignIDRequest, [](const Verb&) {
    std::vector<HiLo64> ids(40);
    for (uint32_t i = 0; i < 40; ++i) ids[i] = HiLo64{100 + i, 1};
    tb::AssignIdRespFields f{};
    f.count = 40;
    return std::vector<Bytes>{Build([&](unsigned char* o, int n) { return tb::BuildAssignIdResp(f, ids.data(), o, n); })};
  });
  HiLo64 ids[32] = {};
  uint32_t received = 0;
  int32_t code = -1;
  ASSERT_EQ(smIdVerbReq(0, 32, nullptr, ids, &received, &code), 0) << Console();
  EXPECT_EQ(received, 32u);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(ids[31].lo, 131u);
  EXPECT_EQ(ids[31].hi, 1u);
  EXPECT_EQ(PoolCount(), 1);
}

TEST_F(DbClient, ALoadStreamLeftUnreadNeverGoesBackToThePool) {
  auto resp = [](int32_t code, uint8_t end) {
    tb::PmLoadDomainRespFields f{};
    f.returnCode = code;
    f.endOfData = end;
    return Build([&](unsigned char* o, int n) { return tb::BuildPmLoadDomainResp(f, o, n); });
  };
  // A definition the handler refuses, with the rest of the stream behind it.
  peer_.peer().SetAnswer(VERB_PmLoadDomain, [&](const Verb&) {
    return std::vector<Bytes>{resp(0, 0), zoztest::ExtVerb(VERB_DomainDef, Bytes(64, 0)),
                              resp(0, tb::TB_PM_LOAD_END)};
  });
  EXPECT_NE(smLoadDomain(1, 0, nullptr, 3), 0);
  EXPECT_EQ(PoolCount(), 0) << "the session with the unread stream was aborted";

  // A closing answer without the end marker and code 0: 3603 and 5; the
  // stream was read to its end, so the session is pooled again.
  peer_.peer().SetAnswer(VERB_PmLoadDomain, [&](const Verb&) { return std::vector<Bytes>{resp(0, 0), resp(0, 0)}; });
  EXPECT_EQ(smLoadDomain(1, 0, nullptr, 3), 5);
  EXPECT_NE(Console().find("BQX3603"), std::string::npos);
  EXPECT_EQ(PoolCount(), 1);
}

}  // namespace
