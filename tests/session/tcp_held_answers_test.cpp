// Answers held on an accepted TCP/IP connection (tcpHoldAnswers) over
// loopback: Flush leaves them buffered while the requests are there to read,
// a Recv that would wait writes them first, the buffer filling writes them,
// and an outbound connection does not hold.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "tests/session/comm_test_support.h"

namespace {

using commtest::CommFixture;
using commtest::PollUntil;
using commtest::ReadExactly;
using commtest::ReadToEnd;
using commtest::SendAll;

struct Shared {
  std::mutex mutex;
  std::vector<int> results;
  std::string received;
  std::atomic<int> release{0};
  void Record(int result) {
    std::lock_guard<std::mutex> guard(mutex);
    results.push_back(result);
  }
  std::vector<int> Results() {
    std::lock_guard<std::mutex> guard(mutex);
    return results;
  }
};

class TcpHeldAnswers : public CommFixture {
 protected:
  void SetUp() override {
    CommFixture::SetUp();
    port_ = StartMethods();
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    shared_.release.store(1);
    for (int fd : clients_) close(fd);
    EXPECT_TRUE(PollUntil([] { return commtest::LiveTcpBlocks() == 0; }));
    CommFixture::TearDown();
  }
  int Client() {
    int fd = commtest::Connect(port_);
    EXPECT_GE(fd, 0);
    if (fd >= 0) clients_.push_back(fd);
    return fd;
  }
  int port_ = 0;
  std::vector<int> clients_;
  Shared shared_;
};

TEST_F(TcpHeldAnswers, HeldWhileTheNextRequestIsThereAndWrittenBeforeAReadThatWaits) {
  Shared& s = shared_;
  commtest::SetHandler([&s](const CommMethodVector& v) {
    v.Begin(v.handle, 0x10021);
    // The test wrote both requests before letting the handler go on.
    if (!PollUntil([&] { return s.release.load() != 0; })) return -1;
    s.Record(tcpHoldAnswers(v.handle, 1));
    char request[5] = {};
    s.Record(v.Recv(v.handle, request, 4));
    s.received += request;
    s.Record(v.Send(v.handle, "ans1", 4));
    s.Record(v.Flush(v.handle));  // held
    s.Record(tcpHeldBytes(v.handle));
    s.Record(tcpInputReady(v.handle, 4));  // the second request is in the buffer
    s.Record(v.Recv(v.handle, request, 4));
    s.received += request;
    s.Record(tcpHeldBytes(v.handle));  // still held: nothing had to be waited for
    s.Record(v.Send(v.handle, "ans2", 4));
    s.Record(v.Flush(v.handle));
    // Nothing more to read: both answers go out before the wait, and the
    // test answers them with the third request.
    s.Record(v.Recv(v.handle, request, 4));
    s.received += request;
    s.Record(tcpHeldBytes(v.handle));
    s.Record(v.Send(v.handle, "last", 4));
    s.Record(tcpWriteHeld(v.handle));
    s.Record(tcpHoldAnswers(v.handle, 0));
    s.Record(v.Send(v.handle, "tail", 4));
    s.Record(tcpHeldBytes(v.handle));  // buffered, not held: the session's end sends it
    return 0;
  });
  int fd = Client();
  ASSERT_TRUE(SendAll(fd, "req1req2"));
  s.release.store(1);
  EXPECT_EQ(ReadExactly(fd, 8), std::optional<std::string>("ans1ans2"));
  ASSERT_TRUE(SendAll(fd, "req3"));
  EXPECT_EQ(ReadToEnd(fd), std::optional<std::string>("lasttail"));
  EXPECT_EQ(s.received, "req1req2req3");
  EXPECT_EQ(s.Results(), (std::vector<int>{0, 0, 0, 0, 4, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(TcpHeldAnswers, AFullBufferAndALargeSendWriteWhatIsHeld) {
  Shared& s = shared_;
  const std::string big(16380, 'b'), large(20000, 'L');
  commtest::SetHandler([&s, big, large](const CommMethodVector& v) {
    v.Begin(v.handle, 0x10022);
    s.Record(tcpHoldAnswers(v.handle, 1));
    s.Record(v.Send(v.handle, big.data(), static_cast<int32_t>(big.size())));
    s.Record(v.Send(v.handle, "overflow", 8));  // 16,384 go out, 4 stay
    s.Record(tcpHeldBytes(v.handle));
    s.Record(v.Send(v.handle, large.data(), static_cast<int32_t>(large.size())));  // with the 4, at once
    s.Record(tcpHeldBytes(v.handle));
    char request[3] = {};
    s.Record(v.Recv(v.handle, request, 2));
    s.received = request;
    return 0;
  });
  int fd = Client();
  EXPECT_EQ(ReadExactly(fd, big.size() + 8 + large.size()), std::optional<std::string>(big + "overflow" + large));
  ASSERT_TRUE(SendAll(fd, "ok"));
  EXPECT_EQ(ReadToEnd(fd), std::optional<std::string>(""));
  EXPECT_EQ(s.received, "ok");
  EXPECT_EQ(s.Results(), (std::vector<int>{0, 0, 0, 4, 0, 0, 0}));
}

TEST_F(TcpHeldAnswers, AnOutboundConnectionDoesNotHold) {
  commtest::SetHandler([](const CommMethodVector& v) {
    v.Begin(v.handle, 0x10023);
    char bytes[4];
    return v.Recv(v.handle, bytes, 4) == 0 ? 0 : -1;
  });
  CommMethodVector v{};
  ASSERT_EQ(tcpOpen("127.0.0.1", std::to_string(port_).c_str(), &v), 0);
  EXPECT_EQ(tcpHoldAnswers(v.handle, 1), -1);
  EXPECT_EQ(v.Send(v.handle, "ping", 4), 0);
  EXPECT_EQ(tcpHeldBytes(v.handle), 0);
  EXPECT_EQ(v.Flush(v.handle), 0);
  EXPECT_EQ(comm::TcpBufferedBytes(v.handle), 0);
  EXPECT_EQ(tcpHoldAnswers(nullptr, 1), -1);
  EXPECT_EQ(tcpHeldBytes(nullptr), 0);
  v.Abort(v.handle);
}

}  // namespace
