// The sending side of a restore on a session over a loopback socket pair,
// the test playing the client: media-mount notices and their answers, the
// end of a server-driven transaction with the client's EndTxnResp (an event
// record ahead of it included), and a read that the bitfile layer cannot
// serve.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "kernel/out.h"
#include "kernel/pk.h"
#include "node/nd.h"
#include "contract/sm_desc.h"
#include "contract/verb.h"
#include "tests/session/signon_test_support.h"
#include "tests/support/process.h"
#include "tests/support/verb_client.h"
#include "tests/support/kernel_services.h"

namespace {

using zoztest::Bytes;
using zoztest::ShortVerb;
using zoztest::VerbClient;

// The session under test holds one end of a socket pair and the test plays the client on the
// other, all on one thread. The session anchor and ZOZUZAR_DIR outlive a test, so their former
// values are kept here and put back in TearDown.
class ObjSend : public testing::Test {
 protected:
  void SetUp() override {
    signontest::EnsureKernel();
    // A fatal failure inside a helper only returns from that helper; this macro makes it end SetUp
    // as well.
    ASSERT_NO_FATAL_FAILURE(zoztest::StartMessagesAndConsole(&savedDir_, dir_.file("console.txt"), &console_));
    savedAnchor_ = pkGetAnchor(ANCHOR_SESSION);
    pkSetAnchor(ANCHOR_SESSION, signontest::TestAnchor());
    int peerFd = -1;
    ASSERT_TRUE(zoztest::SocketPair(&fd_, &peerFd));
    peer_ = std::make_unique<VerbClient>(peerFd);
    s_ = signontest::NewSocketSession(&fd_, 9);
    std::snprintf(s_->nodeName, sizeof(s_->nodeName), "%s", "NODE1");
    std::snprintf(s_->platform, sizeof(s_->platform), "%s", "Linux86");
    s_->state = SESS_STATE_RUNNING;
  }
  void TearDown() override {
    signontest::FreeSocketSession(s_);
    peer_.reset();
    // TearDown also runs after a SetUp that failed halfway, hence the tests for a descriptor and a
    // console that were never opened.
    if (fd_ >= 0) close(fd_);
    pkSetAnchor(ANCHOR_SESSION, savedAnchor_);
    // Comes before the fclose, so that the output is not left writing to a closed stream.
    outChangeStdOut(nullptr, nullptr);
    if (console_ != nullptr) std::fclose(console_);
    if (savedDir_) setenv("ZOZUZAR_DIR", savedDir_->c_str(), 1);
    else unsetenv("ZOZUZAR_DIR");
  }
  std::string Console() {
    // Messages may still sit in the stream's buffer; without the flush the file read next could
    // lack them.
    std::fflush(console_);
    return dir_.read("console.txt");
  }

  zoztest::TempDir dir_;
  std::optional<std::string> savedDir_;
  FILE* console_ = nullptr;
  void* savedAnchor_ = nullptr;
  int fd_ = -1;
  std::unique_ptr<VerbClient> peer_;
  SessionDescriptor* s_ = nullptr;
};

TEST_F(ObjSend, AMediaMountNamesPoolAndVolumeAndMapsTheClientsAnswer) {
  struct Case {
    const char* what;
    int wait;
    std::optional<Bytes> reply;  // none: the client sends nothing
    // The answer handed back is the client's byte less one, 1 to 4 becoming 0 to 3.
    int rc, answer;
  } cases[] = {
      {"answer 1: go on and mount", 1, ShortVerb(VERB_MediaMountResp, {1}), 0, 0},
      {"answer 2: fail the read", 1, ShortVerb(VERB_MediaMountResp, {2}), 0, 1},
      {"answer 3: skip the object", 1, ShortVerb(VERB_MediaMountResp, {3}), 0, 2},
      {"answer 4: do not wait again", 1, ShortVerb(VERB_MediaMountResp, {4}), 0, 3},
      {"an answer outside 1 to 4 leaves the answer", 1, ShortVerb(VERB_MediaMountResp, {9}), 0, -7},
      {"another verb instead of the answer", 1, ShortVerb(VERB_Ping), -1, -7},
      {"no waiting: answer 3 at once", 0, std::nullopt, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.reply) {
      // The reply goes out before the call because the call waits for it on this same thread; the
      // socket holds it until then. Sending it afterwards would block the test.
      ASSERT_TRUE(peer_->Send(*c.reply));
    }
    // A value no answer maps to, so that a call which leaves the answer alone can be told from one
    // that sets it.
    int32_t answer = -7;
    EXPECT_EQ(ndSendMediaMount(s_, "VOL001", "FILEPOOL", c.wait, &answer), c.rc);
    EXPECT_EQ(answer, c.answer);
    // The notice is sent in every case, even without waiting, and must be taken off the socket
    // here or the next case would read it as its own.
    std::optional<zoztest::Verb> notice = peer_->Receive(5000);
    ASSERT_TRUE(notice.has_value());
    ASSERT_EQ(notice->code(), static_cast<uint32_t>(VERB_MediaMount));
    const Bytes& b = notice->bytes;
    ASSERT_EQ(b.size(), 36u + 8 + 6);
    EXPECT_EQ(zoztest::TwoAt(b, 0), b.size());
    // The pool's offset and length stand at 4 and 6, the volume's at 8 and 10, both counted from
    // the end of the 36 fixed bytes.
    EXPECT_EQ(std::string(b.begin() + 36 + zoztest::TwoAt(b, 4), b.begin() + 36 + zoztest::TwoAt(b, 4) + zoztest::TwoAt(b, 6)),
              "FILEPOOL");
    EXPECT_EQ(std::string(b.begin() + 36 + zoztest::TwoAt(b, 8), b.begin() + 36 + zoztest::TwoAt(b, 8) + zoztest::TwoAt(b, 10)),
              "VOL001");
    EXPECT_EQ(zoztest::TwoAt(b, 14), 0u);  // no current object
    EXPECT_EQ(zoztest::FourAt(b, 28), 0u);
  }
}

TEST_F(ObjSend, EndTxnVotesByTheReasonAndTheClientsAnswerDecides) {
  struct Case {
    const char* what;
    int reason;
    std::vector<Bytes> replies;
    int rc;
    // The second byte of the client's answer arrives inverted: 0 gives mode 1 and 1 gives mode 0.
    // Without a commit the -1 set before the call remains.
    int confirmMode;  // after a commit
  } cases[] = {
      {"commit, confirmations on large objects", 0, {ShortVerb(VERB_EndTxnResp, {1, 0})}, 0, 1},
      {"commit, a confirmation on every object", 0, {ShortVerb(VERB_EndTxnResp, {1, 1})}, 0, 0},
      {"the client aborts", 0, {ShortVerb(VERB_EndTxnResp, {2, 0})}, -1, -1},
      {"a failed object: the vote is abort", 14, {ShortVerb(VERB_EndTxnResp, {2, 0})}, -1, -1},
      {"another verb instead of the answer", 0, {ShortVerb(VERB_Ping)}, -1, -1},
      {"an event record ahead of the answer", 0,
       {ShortVerb(VERB_EventLog, Bytes(26, 0)), ShortVerb(VERB_EndTxnResp, {1, 0})}, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const Bytes& r : c.replies) ASSERT_TRUE(peer_->Send(r));
    s_->confirmMode = -1;
    EXPECT_EQ(NdSendEndTxn(s_, nullptr, c.reason), c.rc);
    EXPECT_EQ(s_->confirmMode, c.confirmMode);
    // The transaction is over whatever the outcome, also after an abort or an unexpected verb.
    EXPECT_EQ(s_->inTxn, 0);
    std::optional<zoztest::Verb> end = peer_->Receive(5000);
    ASSERT_TRUE(end.has_value());
    ASSERT_EQ(end->code(), static_cast<uint32_t>(VERB_EndTxn));
    ASSERT_EQ(end->bytes.size(), 6u);
    // Byte 4 is the vote and byte 5 the reason: reason 0 sends 1 and 0, reason 14 sends 2 and 14.
    EXPECT_EQ(end->bytes[4], c.reason == 0 ? 1 : 2);
    EXPECT_EQ(end->bytes[5], c.reason);
  }
}

TEST_F(ObjSend, AReadTheBitfileLayerCannotServeFailsTheObject) {
  HiLo64 none{};
  // The failure shows twice, as the return value 1 and as a console message, and needs no reply
  // from the client.
  EXPECT_EQ(NdRetrieveBitfile(s_, nullptr, nullptr, 5, 0, none, none, 2), 1);
  EXPECT_NE(Console().find("BQX0546E"), std::string::npos) << Console();
}

}  // namespace
