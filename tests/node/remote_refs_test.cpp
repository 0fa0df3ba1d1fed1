// The reference verbs after an object of a remote operation, on a session
// over a loopback socket pair, the test playing the client: Confirm and
// Ping answered on the way, NAS references kept whole, server-free extents
// whose disk has no block length refused, and the first other verb left for
// the session loop; a retrieve whose object id runs past its verb.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "kernel/out.h"
#include "kernel/pk.h"
#include "node/node_int.h"
#include "node/remote_int.h"
#include "contract/sm_desc.h"
#include "verb/vb.h"
#include "tests/session/signon_test_support.h"
#include "tests/support/process.h"
#include "tests/support/verb_client.h"
#include "tests/support/kernel_services.h"

namespace {

using zoztest::Bytes;
using zoztest::ExtVerb;
using zoztest::ShortVerb;
using zoztest::VerbClient;

// A remote-operation verb whose variable area starts at `area`, with the
// texts as pairs from 14 on.
Bytes AreaVerb(uint32_t code, uint32_t area, const std::vector<Bytes>& texts) {
  Bytes body(area - 12, 0);
  uint32_t at = 0;
  for (size_t i = 0; i < texts.size(); ++i) {
    const size_t pair = 2 + 4 * i;
    body[pair] = static_cast<uint8_t>(at >> 8);
    body[pair + 1] = static_cast<uint8_t>(at);
    body[pair + 2] = static_cast<uint8_t>(texts[i].size() >> 8);
    body[pair + 3] = static_cast<uint8_t>(texts[i].size());
    body.insert(body.end(), texts[i].begin(), texts[i].end());
    at += static_cast<uint32_t>(texts[i].size());
  }
  return ExtVerb(code, body);
}
Bytes Text(const char* s) { return Bytes(s, s + std::strlen(s)); }

class RemoteRefs : public testing::Test {
 protected:
  void SetUp() override {
    signontest::EnsureKernel();
    ASSERT_EQ(zoztest::StartBuildMessages(&savedDir_), 0);
    savedAnchor_ = pkGetAnchor(ANCHOR_SESSION);
    pkSetAnchor(ANCHOR_SESSION, signontest::TestAnchor());
    int peerFd = -1;
    ASSERT_TRUE(zoztest::SocketPair(&fd_, &peerFd));
    peer_ = std::make_unique<VerbClient>(peerFd);
    s_ = signontest::NewSocketSession(&fd_, 11);
    std::snprintf(s_->nodeName, sizeof(s_->nodeName), "%s", "NASNODE");
    s_->state = SESS_STATE_RUNNING;
    loop_.s = s_;
  }
  void TearDown() override {
    node::EndRemoteOp(&loop_);
    signontest::FreeSocketSession(s_);
    peer_.reset();
    if (fd_ >= 0) close(fd_);
    pkSetAnchor(ANCHOR_SESSION, savedAnchor_);
    if (savedDir_) setenv("ZOZUZAR_DIR", savedDir_->c_str(), 1);
    else unsetenv("ZOZUZAR_DIR");
  }

  std::optional<std::string> savedDir_;
  void* savedAnchor_ = nullptr;
  int fd_ = -1;
  std::unique_ptr<VerbClient> peer_;
  SessionDescriptor* s_ = nullptr;
  node::NodeLoop loop_{};
};

TEST_F(RemoteRefs, ARunEndsAtTheFirstOtherVerbWhichTheLoopGetsNext) {
  const Bytes reference = AreaVerb(VERB_RemoteRefNDMPRst, 58, {Text("/vol/restore"), Text("a"), Text("b")});
  Bytes extent(20, 0);
  extent[3] = 9;  // a disk handle without a block length
  extent[19] = 64;
  struct Case {
    const char* what;
    bool keep, withExtent;
    int rc;
    size_t kept;
  } cases[] = {
      {"kept NAS references", true, false, 0, reference.size()},
      {"references read but not kept", false, false, 0, 0},
      {"an extent of a disk without a block length", true, true, 1, reference.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(peer_->Send(ShortVerb(VERB_Confirm)));
    ASSERT_TRUE(peer_->Send(ShortVerb(VERB_Ping)));
    ASSERT_TRUE(peer_->Send(reference));
    if (c.withExtent) {
      ASSERT_TRUE(peer_->Send(AreaVerb(VERB_RemoteDataRef, 50, {extent})));
    }
    // Not a reference of this program: it ends the run.
    ASSERT_TRUE(peer_->Send(ExtVerb(VERB_RemoteRefFasTraxRst)));
    node::References refs;
    EXPECT_EQ(node::RecvRemoteRef(&loop_, c.keep, &refs), c.rc);
    EXPECT_EQ(refs.data.size(), c.kept);
    EXPECT_TRUE(refs.extents.empty());
    EXPECT_EQ(refs.keepExtents, !c.withExtent);
    std::optional<zoztest::Verb> answer = peer_->Receive(20000);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->code(), static_cast<uint32_t>(VERB_ConfirmResp));
    answer = peer_->Receive(20000);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->code(), static_cast<uint32_t>(VERB_Ping));
    unsigned char* next = SmRecvVerb(s_);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(SmGetVerbCode(next), static_cast<uint32_t>(VERB_RemoteRefFasTraxRst));
  }
}

TEST_F(RemoteRefs, InsertsAndRetrievesNeedAStartedOperationAndAWholeObjectId) {
  unsigned char insert[80] = {0, 80, VERB_BackInsEnhanced, SM_VERB_MAGIC};
  EXPECT_EQ(node::NdDoRemoteBackIns(&loop_, insert), 1);  // no operation
  auto* state = static_cast<node::RemoteOpState*>(PK_ALLOC(sizeof(node::RemoteOpState)));
  ASSERT_NE(state, nullptr);
  std::memset(state, 0, sizeof *state);
  state->type = 2;  // neither NAS nor server-free
  loop_.remoteOp = state;
  EXPECT_EQ(node::NdDoRemoteBackIns(&loop_, insert), 1);
  // The object id's field at 6 runs past the verb: 39.
  unsigned char rtrv[14] = {0, 14, VERB_ObjRtrv, SM_VERB_MAGIC, 0, 0, 0, 0, 0, 8};
  state->type = 1;
  EXPECT_EQ(node::NdDoRemoteRtrv(&loop_, rtrv), 39);
  EXPECT_EQ(state->handle, nullptr);
}

}  // namespace
