// The relay of a retrieve through the database server, against a scripted
// database server on loopback (the server role cannot serve a retrieve yet:
// its bitfile and client-retrieve components are not built). The test plays
// the client on the other end of the client session's socket pair.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "contract/sm_desc.h"
#include "contract/verb.h"
#include "table/smbf.h"
#include "tests/session/dbclient_test_support.h"
#include "tests/session/signon_test_support.h"

namespace {

using namespace outboundtest;

class RetrieveRelay : public dbclienttest::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    if (HasFatalFailure()) return;
    UseRealClient("PEER1");
    Define("PEER1", peer_.port());
    int peerFd = -1;
    ASSERT_TRUE(zoztest::SocketPair(&fd_, &peerFd));
    client_ = std::make_unique<zoztest::VerbClient>(peerFd);
    s_ = signontest::NewSocketSession(&fd_, 9);
  }
  void TearDown() override {
    signontest::FreeSocketSession(s_);
    client_.reset();
    if (fd_ >= 0) close(fd_);
    ClientFixture::TearDown();
  }

  // Runs smObjRtrv for one object while the test's client reads what the
  // agent relays, answering Confirm and EndTxn with `endTxnAnswer`: the
  // codes the client saw in order, and the result in *result; the bodies of
  // the Data verbs appended to *data.
  std::vector<uint32_t> Retrieve(int* result, const Bytes& endTxnAnswer, Bytes* data = nullptr) {
    unsigned char verb[64] = {};
    const unsigned char clientVerb[6] = {0, 6, 72, 0xA5, 0, 0};
    smAddRedirectfile(s_, 0, 1, HiLo64{}, HiLo64{}, clientVerb, verb, sizeof verb);
    std::atomic<int> rc{-100};
    std::thread agent([&] { rc = smObjRtrv(s_, verb); });
    std::vector<uint32_t> seen;
    for (;;) {
      auto v = client_->Receive(5000);
      if (!v) break;
      seen.push_back(v->code());
      if (v->code() == VERB_Data && data != nullptr) {
        Bytes b = v->body();
        data->insert(data->end(), b.begin(), b.end());
      }
      if (v->code() == VERB_Confirm) client_->Send(ShortVerb(VERB_ConfirmResp, {0}));
      if (v->code() == VERB_EndTxn) client_->Send(endTxnAnswer);
      if (v->code() == VERB_EndObjData || v->code() == VERB_EndTxn || v->code() == VERB_ConfirmResp) break;
    }
    agent.join();
    *result = rc;
    return seen;
  }

  OtherServer peer_;
  int fd_ = -1;
  std::unique_ptr<zoztest::VerbClient> client_;
  SessionDescriptor* s_ = nullptr;
};

Bytes DataVerb(uint8_t seed) { return ShortVerb(VERB_Data, zoztest::Pattern(100, seed)); }

TEST_F(RetrieveRelay, TheClientGetsEveryVerbInOrderAndTheSessionIsPooledOnlyAfterACleanEnd) {
  // BeginObjData, three Data verbs and EndObjData: result 0, the session pooled.
  peer_.peer().SetAnswer(VERB_ObjRtrv, [](const Verb& v) {
    EXPECT_EQ(v.bytes.size(), 18u);
    return std::vector<Bytes>{ShortVerb(VERB_BeginObjData, Bytes(8, 0)), DataVerb(1), DataVerb(2), DataVerb(3),
                              ShortVerb(VERB_EndObjData, Bytes(9, 0))};
  });
  int result = -1;
  std::vector<uint32_t> seen = Retrieve(&result, {});
  EXPECT_EQ(seen, (std::vector<uint32_t>{VERB_BeginObjData, VERB_Data, VERB_Data, VERB_Data, VERB_EndObjData}));
  EXPECT_EQ(result, 0) << Console();
  EXPECT_EQ(PoolCount(), 1);

  // A Confirm and the EndTxn handshake, both answered by the client and
  // forwarded to the server: 0 and pooled.
  std::atomic<int> forwarded{0};
  peer_.peer().SetAnswer(VERB_ObjRtrv, [](const Verb&) {
    return std::vector<Bytes>{ShortVerb(VERB_BeginObjData, Bytes(8, 0)), DataVerb(4),
                              ShortVerb(VERB_Confirm, {})};
  });
  peer_.peer().SetAnswer(VERB_ConfirmResp, [&](const Verb&) {
    ++forwarded;
    return std::vector<Bytes>{DataVerb(5), ShortVerb(VERB_EndTxn, {0, 0})};
  });
  peer_.peer().SetAnswer(VERB_EndTxn, [&](const Verb&) {
    ++forwarded;
    return std::vector<Bytes>{};
  });
  seen = Retrieve(&result, ShortVerb(VERB_EndTxn, {1, 0}));
  EXPECT_EQ(seen, (std::vector<uint32_t>{VERB_BeginObjData, VERB_Data, VERB_Confirm, VERB_Data, VERB_EndTxn}));
  EXPECT_EQ(result, 0) << Console();
  ASSERT_TRUE(commtest::PollUntil([&] { return forwarded.load() == 2; }));
  EXPECT_EQ(PoolCount(), 1);

  // The client answers EndTxn with something else: 1, and the session
  // whose handshake did not end is aborted.
  seen = Retrieve(&result, ShortVerb(VERB_Confirm, {}));
  EXPECT_EQ(result, 1);
  EXPECT_EQ(PoolCount(), 0);

  // ExtendedData goes to the client as object data (an object without a
  // header here): its body arrives whole, in Data verbs.
  const Bytes body = zoztest::Pattern(300, 9);
  peer_.peer().SetAnswer(VERB_ObjRtrv, [&](const Verb&) {
    return std::vector<Bytes>{ShortVerb(VERB_BeginObjData, Bytes(8, 0)), zoztest::ExtVerb(VERB_ExtendedData, body),
                              ShortVerb(VERB_EndObjData, Bytes(9, 0))};
  });
  s_->objectHeaderSize = -2;
  Bytes got;
  seen = Retrieve(&result, {}, &got);
  EXPECT_EQ(result, 0) << Console();
  EXPECT_EQ(seen.front(), static_cast<uint32_t>(VERB_BeginObjData));
  EXPECT_EQ(seen.back(), static_cast<uint32_t>(VERB_EndObjData));
  EXPECT_EQ(got, body);
  EXPECT_EQ(PoolCount(), 1);

  // A verb that has no place in the stream: 3608, relayed to the client anyway, the
  // retrieve fails and its session is aborted with the stream unread.
  peer_.peer().SetAnswer(VERB_ObjRtrv, [](const Verb&) {
    return std::vector<Bytes>{DataVerb(6), ShortVerb(VERB_ConfirmResp, {0}), DataVerb(7)};
  });
  seen = Retrieve(&result, {});
  EXPECT_EQ(seen, (std::vector<uint32_t>{VERB_Data, VERB_ConfirmResp}));
  EXPECT_EQ(result, tb::RTRV_SERVER_FAILURE);
  EXPECT_NE(Console().find("BQX3608"), std::string::npos) << Console();
  EXPECT_EQ(PoolCount(), 0);
}

}  // namespace
