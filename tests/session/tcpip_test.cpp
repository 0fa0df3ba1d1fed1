// The TCP/IP and HTTP method over loopback: accepted connections handed to
// the session handler, buffered send and receive, held answers, Abort against a blocked
// session thread, HALT, and outbound connections.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/tr.h"
#include "kernel/tr_int.h"
#include "contract/sm.h"
#include "contract/sm_desc.h"
#include "verb/vb.h"
#include "tests/session/comm_test_support.h"
#include "tests/support/verb_client.h"
#include "tests/support/process.h"

namespace {

using commtest::CommFixture;
using commtest::LockListed;
using commtest::PollUntil;
using commtest::ReadExactly;
using commtest::ReadToEnd;
using commtest::SendAll;

// What a handler on a session thread reports to the test.
struct Shared {
  std::mutex mutex;
  CommMethodVector vector{};
  std::string received;
  std::vector<int> results;
  std::atomic<int> stage{0};    // advanced by the handler
  std::atomic<int> release{0};  // set by the test to let the handler go on
  std::atomic<int> done{0};
  std::atomic<void*> handle{nullptr};  // the connection, published by the handler

  void Record(int result) {
    std::lock_guard<std::mutex> guard(mutex);
    results.push_back(result);
  }
  std::vector<int> Results() {
    std::lock_guard<std::mutex> guard(mutex);
    return results;
  }
};

// Bounded wait of a handler for the test's go-ahead.
bool AwaitRelease(Shared& s) { return PollUntil([&] { return s.release.load() != 0; }); }

std::string Bytes(char c, size_t n) { return std::string(n, c); }

class TcpConnections : public CommFixture {
 protected:
  void SetUp() override {
    CommFixture::SetUp();
    port_ = StartMethods();
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    shared_.release.store(1);
    for (int fd : clients_) close(fd);
    // Every session thread has ended and given its memory back.
    EXPECT_TRUE(PollUntil([] { return commtest::LiveTcpBlocks() == 0; }));
    CommFixture::TearDown();
  }
  int Client(int port = 0) {
    int fd = commtest::Connect(port != 0 ? port : port_);
    EXPECT_GE(fd, 0);
    if (fd >= 0) clients_.push_back(fd);
    return fd;
  }
  int port_ = 0;
  std::vector<int> clients_;
  Shared shared_;  // outlives the session threads, which TearDown waits for
};

// ---------------------------------------------------------------------------
// Accepted connections
// ---------------------------------------------------------------------------

TEST_F(TcpConnections, SessionThreadGetsTheConnectionsVector) {
  Shared& s = shared_;
  commtest::SetHandler([&](const CommMethodVector& v) {
    v.Begin(v.handle, 0x10001);
    char address[COMM_ADDRESS_SIZE] = "";
    char port[COMM_PORT_SIZE] = "";
    v.QueryAddress(v.handle, address, port);
    {
      std::lock_guard<std::mutex> guard(s.mutex);
      s.vector = v;
      s.received = std::string(v.QryMethod(v.handle)) + " " + address + " " + port;
    }
    char bytes[5];
    int rc = v.Recv(v.handle, bytes, 5);
    s.Record(rc);
    if (rc == 0) v.Send(v.handle, bytes, 5);
    s.stage.store(1);
    return 0;  // the bytes are still buffered: the session's end sends them
  });
  int fd = Client();
  ASSERT_TRUE(SendAll(fd, "hello"));
  EXPECT_EQ(ReadToEnd(fd), std::optional<std::string>("hello"));

  std::lock_guard<std::mutex> guard(s.mutex);
  EXPECT_EQ(s.vector.Begin, tcpBegin);
  EXPECT_EQ(s.vector.Send, tcpSend);
  EXPECT_EQ(s.vector.Recv, tcpRecv);
  EXPECT_EQ(s.vector.Flush, tcpFlush);
  EXPECT_EQ(s.vector.Abort, tcpAbort);
  EXPECT_EQ(s.vector.QryMethod, tcpQryMethod);
  EXPECT_EQ(s.vector.QueryAddress, tcpQueryAddress);
  EXPECT_EQ(s.vector.Authenticate, nullptr);
  EXPECT_EQ(s.received, "Tcp/Ip 127.0.0.1 " + std::to_string(commtest::LocalPort(fd)));
  EXPECT_EQ(s.results, std::vector<int>{0});
  // The session's end removed its lock.
  EXPECT_TRUE(PollUntil([] { return !LockListed(0x10001); }));
}

TEST_F(TcpConnections, BufferedBytesAreSentAtTheEndOnlyAfterSuccess) {
  struct Case {
    int result;
    const char* expected;
  };
  for (const Case& c : {Case{0, "tail"}, Case{3, ""}, Case{-1, ""}}) {
    commtest::SetHandler([result = c.result](const CommMethodVector& v) {
      v.Begin(v.handle, 0x10002);
      v.Send(v.handle, "tail", 4);
      return result;
    });
    int fd = Client();
    EXPECT_EQ(ReadToEnd(fd), std::optional<std::string>(c.expected)) << "session result " << c.result;
    EXPECT_TRUE(PollUntil([] { return !LockListed(0x10002); }));
  }
}

TEST_F(TcpConnections, WithoutTheSessionStartTheConnectionEndsAtOnce) {
  // The session start of this build creates no session; the session thread
  // closes the connection.
  comm::SetSessionEntry(nullptr);
  int fd = Client();
  ASSERT_TRUE(SendAll(fd, "Identify"));
  EXPECT_TRUE(ReadToEnd(fd).has_value());
}

TEST_F(TcpConnections, ManyConnectionsAtOnceEachGetTheirOwnBytes) {
  commtest::SetHandler([](const CommMethodVector& v) {
    char bytes[8];
    if (v.Recv(v.handle, bytes, 8) != 0) return -1;
    for (char& ch : bytes) ch = static_cast<char>(ch + 1);
    v.Send(v.handle, bytes, 8);
    return 0;
  });
  std::vector<int> fds;
  for (int i = 0; i < 8; ++i) fds.push_back(Client());
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(SendAll(fds[i], Bytes(static_cast<char>('a' + i), 8)));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(ReadToEnd(fds[i]), std::optional<std::string>(Bytes('b' + i, 8))) << i;
}

// ---------------------------------------------------------------------------
// Send and Flush
// ---------------------------------------------------------------------------

TEST_F(TcpConnections, SendGathersSmallWritesAndBypassesTheBufferForLargeOnes) {
  Shared& s = shared_;
  const std::string a = Bytes('a', 16384), b = Bytes('b', 10), c = Bytes('c', 16385), d = Bytes('d', 5);
  commtest::SetHandler([&s, a, b, c, d](const CommMethodVector& v) {
    v.Begin(v.handle, 0x10003);
    s.Record(v.Send(v.handle, a.data(), 16384));  // exactly the buffer: kept
    s.Record(comm::TcpBufferedBytes(v.handle));
    s.Record(v.Send(v.handle, b.data(), 10));  // the full buffer goes out first
    s.Record(comm::TcpBufferedBytes(v.handle));
    s.Record(v.Send(v.handle, c.data(), 16385));  // one more than the buffer: written at once, after b
    s.Record(comm::TcpBufferedBytes(v.handle));
    s.Record(v.Send(v.handle, d.data(), 5));
    s.Record(v.Flush(v.handle));
    s.Record(comm::TcpBufferedBytes(v.handle));
    s.Record(v.Flush(v.handle));  // nothing buffered
    return 0;
  });
  int fd = Client();
  EXPECT_EQ(ReadToEnd(fd), std::optional<std::string>(a + b + c + d));
  EXPECT_EQ(s.Results(), (std::vector<int>{0, 16384, 0, 10, 0, 0, 0, 0, 0, 0}));
}

TEST_F(TcpConnections, AGatheringSendWritesWhatIsBufferedAndThePiecesInTurn) {
  Shared& s = shared_;
  // Pieces of a data verb's size and smaller, an empty one, behind bytes the
  // buffer holds: the socket gets them as Send of each piece would give them.
  const std::string head = Bytes('h', 4), body = Bytes('x', 32764), tail = Bytes('t', 7), big = Bytes('y', 300000);
  commtest::SetHandler([&s, head, body, tail, big](const CommMethodVector& v) {
    v.Begin(v.handle, 0x10003);
    s.Record(v.Send(v.handle, head.data(), 4));
    CommPiece pieces[] = {{body.data(), 32764}, {nullptr, 0}, {head.data(), 4}, {big.data(), 300000},
                          {tail.data(), 7}};
    s.Record(tcpSendV(v.handle, pieces, 5));
    s.Record(comm::TcpBufferedBytes(v.handle));
    s.Record(tcpSendV(v.handle, pieces, 0));  // nothing at all
    CommPiece bad[] = {{body.data(), -1}};
    s.Record(tcpSendV(v.handle, bad, 1));
    s.Record(tcpSendV(v.handle, pieces, COMM_MOST_PIECES + 1));
    return 0;
  });
  int fd = Client();
  EXPECT_EQ(ReadToEnd(fd), std::optional<std::string>(head + body + head + big + tail));
  EXPECT_EQ(s.Results(), (std::vector<int>{0, 0, 0, 0, -1, -1}));
  EXPECT_EQ(tcpSendV(nullptr, nullptr, 0), -1);
}

// Pieces that fit in the buffer's room stay there behind what it holds and
// leave with the next write (a small object's data verb with the verbs
// after it); pieces that do not fit go out at once behind the buffer.
TEST_F(TcpConnections, AGatheringSendThatFitsTheBufferLeavesWithTheNextWrite) {
  Shared& s = shared_;
  const std::string head = Bytes('h', 13), verb = Bytes('v', 9), data = Bytes('d', 4096), tail = Bytes('t', 13),
                    fill = Bytes('f', 12000), over = Bytes('o', 4385);
  commtest::SetHandler([&s, head, verb, data, tail, fill, over](const CommMethodVector& v) {
    v.Begin(v.handle, 0x10003);
    s.Record(v.Send(v.handle, head.data(), 13));
    CommPiece pieces[] = {{verb.data(), 9}, {nullptr, 0}, {data.data(), 4096}};
    s.Record(tcpSendV(v.handle, pieces, 3));
    s.Record(comm::TcpBufferedBytes(v.handle));
    s.Record(v.Send(v.handle, tail.data(), 13));
    s.Record(comm::TcpBufferedBytes(v.handle));
    s.Record(v.Flush(v.handle));
    s.Record(comm::TcpBufferedBytes(v.handle));
    // 12,000 buffered and 4,385 more: one byte over the buffer's 16,384.
    s.Record(v.Send(v.handle, fill.data(), 12000));
    CommPiece large[] = {{over.data(), 4385}};
    s.Record(tcpSendV(v.handle, large, 1));
    s.Record(comm::TcpBufferedBytes(v.handle));
    return 0;
  });
  int fd = Client();
  EXPECT_EQ(ReadToEnd(fd), std::optional<std::string>(head + verb + data + tail + fill + over));
  EXPECT_EQ(s.Results(), (std::vector<int>{0, 0, 13 + 9 + 4096, 0, 13 + 9 + 4096 + 13, 0, 0, 0, 0, 0}));
}

TEST_F(TcpConnections, CallbacksRefuseBadArguments) {
  Shared& s = shared_;
  commtest::SetHandler([&](const CommMethodVector& v) {
    char bytes[4] = {};
    s.Record(v.Send(v.handle, bytes, -1));
    s.Record(v.Send(v.handle, nullptr, 4));
    s.Record(v.Recv(v.handle, bytes, -1));
    s.Record(v.Recv(v.handle, nullptr, 4));
    s.Record(v.Recv(v.handle, bytes, 0));  // nothing wanted: at once
    s.Record(v.Send(v.handle, bytes, 0));
    return 0;
  });
  int fd = Client();
  EXPECT_EQ(ReadToEnd(fd), std::optional<std::string>(""));
  EXPECT_EQ(s.Results(), (std::vector<int>{-1, -1, -1, -1, 0, 0}));

  char bytes[4] = {};
  EXPECT_EQ(tcpSend(nullptr, bytes, 4), -1);
  EXPECT_EQ(tcpRecv(nullptr, bytes, 4), -1);
  EXPECT_EQ(tcpFlush(nullptr), -1);
  EXPECT_STREQ(tcpQryMethod(nullptr), "Tcp/Ip");
  EXPECT_EQ(psTcpSetMode(nullptr, "HTTP"), nullptr);
  tcpAbort(nullptr);
  tcpQueryAddress(nullptr, nullptr, nullptr);
}

// ---------------------------------------------------------------------------
// Recv
// ---------------------------------------------------------------------------

TEST_F(TcpConnections, RecvWaitsForTheWholeLengthAndFailsQuietlyAtThePeersEnd) {
  Shared& s = shared_;
  commtest::SetHandler([&](const CommMethodVector& v) {
    v.Begin(v.handle, 0x10004);
    char bytes[100];
    int rc = v.Recv(v.handle, bytes, 100);
    s.Record(rc);
    {
      std::lock_guard<std::mutex> guard(s.mutex);
      s.received.assign(bytes, rc == 0 ? 100 : 0);
    }
    s.Record(v.Recv(v.handle, bytes, 1));  // the client has closed
    return 0;
  });
  const std::string first = Bytes('x', 10), second = Bytes('y', 90);
  int fd = Client();
  ASSERT_TRUE(SendAll(fd, first));
  ASSERT_TRUE(SendAll(fd, second));
  shutdown(fd, SHUT_WR);
  EXPECT_TRUE(ReadToEnd(fd).has_value());
  EXPECT_EQ(s.Results(), (std::vector<int>{0, -1}));
  EXPECT_EQ(s.received, first + second);
  // The peer's end is no error: no message.
  EXPECT_FALSE(ConsoleHas("BQX8215"));
  EXPECT_FALSE(ConsoleHas("BQX8213"));
}

TEST_F(TcpConnections, RecvSendsWhatIsBufferedBeforeItWaits) {
  Shared& s = shared_;
  commtest::SetHandler([&](const CommMethodVector& v) {
    v.Send(v.handle, "ping", 4);
    char bytes[4];
    int rc = v.Recv(v.handle, bytes, 4);
    s.Record(rc);
    if (rc == 0) v.Send(v.handle, bytes, 4);
    return 0;
  });
  int fd = Client();
  // The client answers only what it has received.
  EXPECT_EQ(ReadExactly(fd, 4), std::optional<std::string>("ping"));
  ASSERT_TRUE(SendAll(fd, "pong"));
  EXPECT_EQ(ReadToEnd(fd), std::optional<std::string>("pong"));
  EXPECT_EQ(s.Results(), std::vector<int>{0});
}

// ---------------------------------------------------------------------------
// Held answers (tcpHoldAnswers): Flush leaves them buffered while the
// requests are there to read, a Recv that would wait writes them first, the
// buffer filling writes them, and an outbound connection does not hold.
// ---------------------------------------------------------------------------

TEST_F(TcpConnections, HeldWhileTheNextRequestIsThereAndWrittenBeforeAReadThatWaits) {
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

TEST_F(TcpConnections, AFullBufferAndALargeSendWriteWhatIsHeld) {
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

TEST_F(TcpConnections, AnOutboundConnectionDoesNotHold) {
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

// The serving loop above the sessions holds answers only through the
// connection's vector: an accepted TCP/IP connection carries the routines and
// holds through them; an outbound one carries them and refuses to hold; a
// connection of another method gets none, so it holds nothing.
TEST_F(TcpConnections, TheHoldingRoutinesComeWithTheConnectionsVector) {
  Shared& s = shared_;
  commtest::SetHandler([&s](const CommMethodVector& v) {
    v.Begin(v.handle, 0x10024);
    if (v.HoldAnswers == nullptr || v.HeldBytes == nullptr || v.WriteHeld == nullptr || v.SendReady == nullptr)
      return -1;
    // A send and its flush are only a copy (SendReady) while holding, a send
    // alone whenever the buffer has room for it.
    s.Record(v.SendReady(v.handle, 4, 1));
    s.Record(v.SendReady(v.handle, 4, 0));
    s.Record(v.HoldAnswers(v.handle, 1));
    s.Record(v.SendReady(v.handle, 4, 1));
    s.Record(v.SendReady(v.handle, 1 << 20, 1));
    s.Record(v.SendReady(v.handle, 1 << 20, 0));
    s.Record(v.Send(v.handle, "held", 4));
    s.Record(v.Flush(v.handle));
    s.Record(v.HeldBytes(v.handle));  // held, not written
    s.Record(v.WriteHeld(v.handle));
    s.Record(v.HeldBytes(v.handle));
    s.Record(v.HoldAnswers(v.handle, 0));
    s.Record(v.SendReady(v.handle, 4, 1));
    s.Record(v.SendReady(v.handle, 4, 0));
    char request[3] = {};
    return v.Recv(v.handle, request, 2);
  });
  int fd = Client();
  EXPECT_EQ(ReadExactly(fd, 4), std::optional<std::string>("held"));
  ASSERT_TRUE(SendAll(fd, "ok"));
  EXPECT_EQ(ReadToEnd(fd), std::optional<std::string>(""));
  EXPECT_EQ(s.Results(), (std::vector<int>{0, 1, 0, 1, 0, 0, 0, 0, 4, 0, 0, 0, 0, 1}));

  CommMethodVector outbound{};
  ASSERT_EQ(tcpOpen("127.0.0.1", std::to_string(port_).c_str(), &outbound), 0);
  ASSERT_NE(outbound.HoldAnswers, nullptr);
  EXPECT_EQ(outbound.HoldAnswers(outbound.handle, 1), -1);
  ASSERT_NE(outbound.SendReady, nullptr);
  EXPECT_EQ(outbound.SendReady(outbound.handle, 4, 1), 0);
  EXPECT_EQ(outbound.SendReady(outbound.handle, 4, 0), 1);
  outbound.Abort(outbound.handle);

  CommMethodVector other{};
  other.Send = [](void*, const void*, int32_t) { return 0; };
  other.Recv = [](void*, void*, int32_t) { return 0; };
  tcpCompleteVector(&other);
  EXPECT_EQ(other.HoldAnswers, nullptr);
  EXPECT_EQ(other.HeldBytes, nullptr);
  EXPECT_EQ(other.WriteHeld, nullptr);
  EXPECT_EQ(other.SendReady, nullptr);
}

// ---------------------------------------------------------------------------
// Abort
// ---------------------------------------------------------------------------

TEST_F(TcpConnections, AbortEndsABlockedRecvButLeavesTheDescriptorToItsOwner) {
  Shared& s = shared_;
  std::atomic<void*>& handle = s.handle;
  commtest::SetHandler([&](const CommMethodVector& v) {
    v.Begin(v.handle, 0x10005);
    handle.store(v.handle);
    char bytes[10];
    s.Record(v.Recv(v.handle, bytes, 10));  // blocks: the client sends nothing
    s.Record(v.Send(v.handle, "late", 4));
    s.Record(v.Flush(v.handle));
    s.stage.store(1);
    AwaitRelease(s);
    return 0;
  });
  int fd = Client();
  ASSERT_TRUE(PollUntil([&] { return handle.load() != nullptr; }));
  int socket = comm::TcpSocket(handle.load());
  struct stat before {};
  ASSERT_EQ(fstat(socket, &before), 0);

  tcpAbort(handle.load());
  ASSERT_TRUE(PollUntil([&] { return s.stage.load() == 1; }));
  EXPECT_EQ(s.Results(), (std::vector<int>{-1, -1, -1}));
  // The peer sees the end at once.
  EXPECT_EQ(ReadToEnd(fd), std::optional<std::string>(""));
  // Until the session thread ends, the descriptor is still this connection's:
  // no other connection can be handed the same number meanwhile.
  struct stat now {};
  ASSERT_EQ(fstat(socket, &now), 0);
  EXPECT_EQ(now.st_ino, before.st_ino);
  // A second Abort changes nothing.
  tcpAbort(handle.load());
  ASSERT_EQ(fstat(socket, &now), 0);
  EXPECT_EQ(now.st_ino, before.st_ino);
  EXPECT_TRUE(LockListed(0x10005));

  s.release.store(1);
  EXPECT_TRUE(PollUntil([] { return !LockListed(0x10005); }));
  EXPECT_TRUE(PollUntil([] { return commtest::LiveTcpBlocks() == 0; }));
}

TEST_F(TcpConnections, AbortWithoutASessionLockDoesNothing) {
  Shared& s = shared_;
  std::atomic<void*>& handle = s.handle;
  commtest::SetHandler([&](const CommMethodVector& v) {
    // No Begin: the connection has no session lock.
    handle.store(v.handle);
    AwaitRelease(s);
    char bytes[3];
    s.Record(v.Recv(v.handle, bytes, 3));
    return 0;
  });
  int fd = Client();
  ASSERT_TRUE(PollUntil([&] { return handle.load() != nullptr; }));
  tcpAbort(handle.load());
  ASSERT_TRUE(SendAll(fd, "abc"));
  s.release.store(1);
  EXPECT_EQ(ReadToEnd(fd), std::optional<std::string>(""));
  EXPECT_EQ(s.Results(), std::vector<int>{0});
}

// ---------------------------------------------------------------------------
// HTTP
// ---------------------------------------------------------------------------

class HttpConnections : public TcpConnections {
 protected:
  void SetUp() override {
    CommFixture::SetUp();
    platform_->commMethods[PS_COMM_HTTP] = 1;
    port_ = StartMethods(true, true);
    httpPort_ = comm::ListenPort(1);
    ASSERT_NE(httpPort_, 0);
  }
  int httpPort_ = 0;
};

TEST_F(HttpConnections, RecvReturnsWhatOneTransferBrings) {
  Shared& s = shared_;
  commtest::SetHandler([&](const CommMethodVector& v) {
    char bytes[100];
    {
      std::lock_guard<std::mutex> guard(s.mutex);
      s.received = v.QryMethod(v.handle);
    }
    s.Record(v.Recv(v.handle, bytes, 100));  // 10 bytes have come
    s.stage.store(1);
    s.Record(v.Recv(v.handle, bytes, 3));    // 3 of the 5 that follow
    s.Record(v.Recv(v.handle, bytes, 100));  // the 2 still buffered
    psTcpSetMode(v.handle, "Tcp/Ip");
    s.Record(std::strcmp(v.QryMethod(v.handle), "Tcp/Ip") == 0 ? 1 : 0);
    s.Record(v.Recv(v.handle, bytes, 6));    // whole lengths again
    return 0;
  });
  int fd = Client(httpPort_);
  ASSERT_TRUE(SendAll(fd, Bytes('h', 10)));
  ASSERT_TRUE(PollUntil([&] { return s.stage.load() == 1; }));
  ASSERT_TRUE(SendAll(fd, Bytes('i', 5)));
  ASSERT_TRUE(PollUntil([&] { return s.Results().size() >= 3; }));
  ASSERT_TRUE(SendAll(fd, "abc"));
  ASSERT_TRUE(SendAll(fd, "def"));
  EXPECT_EQ(ReadToEnd(fd), std::optional<std::string>(""));
  EXPECT_EQ(s.Results(), (std::vector<int>{10, 3, 2, 1, 0}));
  EXPECT_EQ(s.received, "HTTP");
}

TEST_F(HttpConnections, TheTcpPortStaysInNormalMode) {
  Shared& s = shared_;
  commtest::SetHandler([&](const CommMethodVector& v) {
    s.Record(std::strcmp(v.QryMethod(v.handle), "Tcp/Ip") == 0 ? 1 : 0);
    char bytes[6];
    s.Record(v.Recv(v.handle, bytes, 6));
    return 0;
  });
  int fd = Client(port_);
  ASSERT_TRUE(SendAll(fd, "abc"));
  ASSERT_TRUE(SendAll(fd, "def"));
  EXPECT_EQ(ReadToEnd(fd), std::optional<std::string>(""));
  EXPECT_EQ(s.Results(), (std::vector<int>{1, 0}));
}

// ---------------------------------------------------------------------------
// Acceptor start and HALT
// ---------------------------------------------------------------------------

TEST_F(CommFixture, HaltWakesBothAcceptorsAndReturnsOnceTheyEnded) {
  platform_->commMethods[PS_COMM_HTTP] = 1;
  int tcpPort = StartMethods(true, true);
  int httpPort = comm::ListenPort(1);
  EXPECT_TRUE(ConsoleGets("BQX8200I"));
  EXPECT_TRUE(ConsoleGets("BQX8190I"));

  EXPECT_EQ(psCommTerm(), 0);
  EXPECT_EQ(comm::AcceptorRunning(0), 0);
  EXPECT_EQ(comm::AcceptorRunning(1), 0);
  EXPECT_EQ(comm::ListenPort(0), 0);
  // An accept ended by HALT is no failure: no warning.
  EXPECT_FALSE(ConsoleHas("BQX8205W")) << Console();
  // The listening sockets are closed.
  EXPECT_FALSE(commtest::CanConnect(tcpPort));
  EXPECT_FALSE(commtest::CanConnect(httpPort));
}

TEST_F(CommFixture, AcceptorsStartAgainAfterHalt) {
  StartMethods();
  EXPECT_EQ(psCommTerm(), 0);
  int port = StartMethods();
  ASSERT_NE(port, 0);
  EXPECT_TRUE(commtest::CanConnect(port));
}

TEST_F(CommFixture, AMethodThatFailsToStartDoesNotStopTheOthers) {
  int busy = -1;
  int port = 0;
  busy = commtest::Listen(&port);
  platform_->tcpPort = port;  // taken: the TCP acceptor cannot bind
  platform_->commMethods[PS_COMM_HTTP] = 1;
  EXPECT_EQ(psCommInit(), 0);
  EXPECT_TRUE(PollUntil([] { return comm::ListenPort(1) != 0; }));
  EXPECT_TRUE(ConsoleGets("BQX8202E"));
  EXPECT_TRUE(commtest::CanConnect(comm::ListenPort(1)));
  close(busy);
}

struct BindCase {
  const char* name;
  bool http;
  bool portInUse;  // else the configured port is out of range
  int32_t port;
  const char* message;
};

class BindFailure : public CommFixture, public testing::WithParamInterface<BindCase> {};

TEST_P(BindFailure, EndsTheAcceptorWithItsMessage) {
  const BindCase& c = GetParam();
  int busy = -1;
  int port = c.port;
  if (c.portInUse) busy = commtest::Listen(&port);
  if (c.http) {
    platform_->commMethods[PS_COMM_HTTP] = 1;
    platform_->httpPort = port;
  } else {
    platform_->tcpPort = port;
  }
  ASSERT_EQ(psCommInit(), 0);
  EXPECT_TRUE(PollUntil([&] { return comm::AcceptorRunning(c.http ? 1 : 0) == 0; }));
  EXPECT_TRUE(ConsoleGets(c.message)) << Console();
  EXPECT_TRUE(ConsoleHas(std::to_string(port))) << Console();
  if (busy >= 0) close(busy);
}

INSTANTIATE_TEST_SUITE_P(
    Ports, BindFailure,
    testing::Values(BindCase{"TcpPortInUse", false, true, 0, "BQX8202E"},
                    BindCase{"HttpPortInUse", true, true, 0, "BQX8191E"},
                    BindCase{"TcpPortAboveRange", false, false, 70000, "BQX8202E"},
                    BindCase{"HttpPortNegative", true, false, -5, "BQX8191E"}),
    [](const testing::TestParamInfo<BindCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Outbound connections
// ---------------------------------------------------------------------------

class Outbound : public CommFixture {
 protected:
  void SetUp() override {
    CommFixture::SetUp();
    platform_->commMethods[PS_COMM_NONE] = 1;  // the session-lock list only
    ASSERT_EQ(psCommInit(), 0);
    listener_ = commtest::Listen(&port_);
    ASSERT_GE(listener_, 0);
  }
  void TearDown() override {
    if (peer_ >= 0) close(peer_);
    close(listener_);
    EXPECT_TRUE(PollUntil([] { return commtest::LiveTcpBlocks() == 0; }));
    CommFixture::TearDown();
  }
  // Whether the listener has a connection waiting (without waiting for one).
  bool ConnectionWaiting() {
    pollfd p{listener_, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }
  int listener_ = -1;
  int port_ = 0;
  int peer_ = -1;
};

TEST_F(Outbound, OpenExchangesBytesAndAbortEndsTheConnection) {
  CommMethodVector v{};
  ASSERT_EQ(tcpOpen("127.0.0.1", std::to_string(port_).c_str(), &v), 0);
  peer_ = commtest::AcceptWithin(listener_);
  ASSERT_GE(peer_, 0);
  EXPECT_EQ(v.Begin, tcpBegin);
  EXPECT_EQ(v.Send, tcpSend);
  EXPECT_EQ(v.Recv, tcpRecv);
  EXPECT_EQ(v.Flush, tcpFlush);
  EXPECT_EQ(v.Abort, tcpAbort);
  EXPECT_EQ(v.QryMethod, tcpQryMethod);
  EXPECT_EQ(v.QueryAddress, tcpQueryAddress);
  EXPECT_EQ(v.Authenticate, nullptr);

  v.Begin(v.handle, 0x20001);
  EXPECT_TRUE(LockListed(0x20001));
  EXPECT_STREQ(v.QryMethod(v.handle), "Tcp/Ip");
  char address[COMM_ADDRESS_SIZE] = "";
  char port[COMM_PORT_SIZE] = "";
  v.QueryAddress(v.handle, address, port);
  EXPECT_STREQ(address, "127.0.0.1");
  EXPECT_EQ(std::string(port), std::to_string(port_));

  // An outbound connection buffers 4,180 bytes.
  const std::string small = Bytes('s', 4180), large = Bytes('L', 4181);
  EXPECT_EQ(v.Send(v.handle, small.data(), 4180), 0);
  EXPECT_EQ(comm::TcpBufferedBytes(v.handle), 4180);
  EXPECT_EQ(v.Send(v.handle, large.data(), 4181), 0);
  EXPECT_EQ(comm::TcpBufferedBytes(v.handle), 0);
  EXPECT_EQ(ReadExactly(peer_, 8361), std::optional<std::string>(small + large));

  ASSERT_TRUE(SendAll(peer_, "reply"));
  char bytes[5];
  ASSERT_EQ(v.Recv(v.handle, bytes, 5), 0);
  EXPECT_EQ(std::string(bytes, 5), "reply");

  v.Abort(v.handle);
  EXPECT_EQ(ReadToEnd(peer_), std::optional<std::string>(""));
  EXPECT_FALSE(LockListed(0x20001));
  EXPECT_EQ(commtest::LiveTcpBlocks(), 0);  // the record and its buffers are freed
}

std::atomic<int> gBlockedRecv{-99};
void* gOutboundHandle = nullptr;

int BlockedRecvThread(void*) {
  char bytes[4];
  gBlockedRecv.store(tcpRecv(gOutboundHandle, bytes, 4));
  return 0;
}

TEST_F(Outbound, AbortFromAnotherThreadEndsABlockedRecvSafely) {
  CommMethodVector v{};
  ASSERT_EQ(tcpOpen("127.0.0.1", std::to_string(port_).c_str(), &v), 0);
  peer_ = commtest::AcceptWithin(listener_);
  ASSERT_GE(peer_, 0);
  v.Begin(v.handle, 0x20002);
  gOutboundHandle = v.handle;
  gBlockedRecv.store(-99);
  int thread = -1;
  ASSERT_EQ(pkBeginNamedThread(BlockedRecvThread, nullptr, nullptr, &thread, "BlockedRecvThread"), 0);
  pkDetachThread(thread);
  ASSERT_TRUE(PollUntil([&] { return comm::TcpCallsInProgress(v.handle) == 1; }));

  v.Abort(v.handle);
  EXPECT_TRUE(PollUntil([] { return gBlockedRecv.load() == -1; }));
  EXPECT_EQ(ReadToEnd(peer_), std::optional<std::string>(""));
  EXPECT_FALSE(LockListed(0x20002));
}

// A peer that answers each one-byte request one byte at a time, each
// answer a fixed time after its request (a busy wait, so that the answer's
// time is the peer's own and not a wake-up's).
std::atomic<int> gPacedPeer{-1};
std::atomic<int64_t> gPacedAfterUs{0};
std::atomic<int> gPacedDone{0};

int PacedPeerThread(void*) {
  char byte = 0;
  while (read(gPacedPeer.load(), &byte, 1) == 1) {
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(gPacedAfterUs.load());
    while (std::chrono::steady_clock::now() < until) {
    }
    if (write(gPacedPeer.load(), &byte, 1) != 1) break;
  }
  gPacedDone.store(1);
  return 0;
}

// The processor time a read of an answer costs its thread when the peer's
// answers come later than a spin lasts (but well within the millisecond
// after which a read sleeps at once): 300 us after each request, so that a
// read that spun its 50 us before every sleep would cost 50 us of processor
// time a read; one that stops spinning while its spins miss costs a few,
// with a full spin now and then to see whether the answers come sooner
// again. The bytes read are those sent.
TEST_F(Outbound, AReadStopsSpinningWhileItsSpinsMissTheAnswers) {
  CommMethodVector v{};
  ASSERT_EQ(tcpOpen("127.0.0.1", std::to_string(port_).c_str(), &v), 0);
  peer_ = commtest::AcceptWithin(listener_);
  ASSERT_GE(peer_, 0);
  v.Begin(v.handle, 0x20004);
  gPacedPeer.store(peer_);
  gPacedAfterUs.store(300);
  gPacedDone.store(0);
  int thread = -1;
  ASSERT_EQ(pkBeginNamedThread(PacedPeerThread, nullptr, nullptr, &thread, "PacedPeerThread"), 0);
  pkDetachThread(thread);
  constexpr int kReads = 200;
  std::vector<int64_t> readNs;
  for (int i = 0; i < kReads; ++i) {
    char out = static_cast<char>('a' + i % 26), in = 0;
    ASSERT_EQ(v.Send(v.handle, &out, 1), 0);
    ASSERT_EQ(v.Flush(v.handle), 0);
    timespec before{}, after{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &before);
    ASSERT_EQ(v.Recv(v.handle, &in, 1), 0);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &after);
    readNs.push_back((after.tv_sec - before.tv_sec) * 1000000000LL + (after.tv_nsec - before.tv_nsec));
    ASSERT_EQ(in, out) << i;
  }
  // Most reads do not spin at all: the median read costs what a read that
  // sleeps at once costs (a few microseconds, more on a loaded machine,
  // where the kernel's part grows), against a whole spin for a read that
  // spun. The mean counts the probing spins as well.
  double meanUs = 0;
  for (int64_t ns : readNs) meanUs += static_cast<double>(ns) / 1000.0;
  meanUs /= kReads;
  std::sort(readNs.begin(), readNs.end());
  double medianUs = static_cast<double>(readNs[kReads / 2]) / 1000.0;
  EXPECT_LT(medianUs, 20.0) << "mean " << meanUs << " us";
  EXPECT_LT(meanUs, 40.0) << "median " << medianUs << " us";
  v.Abort(v.handle);  // the peer's read ends, and its thread with it
  EXPECT_TRUE(PollUntil([] { return gPacedDone.load() == 1; }));
}

// A verb sent on an outbound connection: one that the connection only
// copies into its buffer (no flush, room for it) goes with the session
// manager's mutex held, without the send wait (no wait state, no clock
// reading: the session's wait start stays as it was); one that does not fit
// or is flushed takes the wait. The peer gets every verb's bytes in order.
TEST_F(Outbound, AVerbTheConnectionOnlyCopiesIsSentWithoutAWait) {
  SmAnchor anchor{};
  pkCreateMutex(&anchor.mutex);
  void* savedAnchor = pkGetAnchor(ANCHOR_SESSION);
  pkSetAnchor(ANCHOR_SESSION, &anchor);
  CommMethodVector v{};
  ASSERT_EQ(tcpOpen("127.0.0.1", std::to_string(port_).c_str(), &v), 0);
  peer_ = commtest::AcceptWithin(listener_);
  ASSERT_GE(peer_, 0);
  v.Begin(v.handle, 0x20003);
  SessionDescriptor* s = commtest::NewRunningNode1Session(4, 0x20003, v);
  struct Case {
    const char* name;
    size_t body;  // an extended verb of 12 header bytes and this many more
    bool flush;
    bool waits;
    int32_t bufferedAfter;  // of the buffer's 4,180 bytes
  };
  const Case cases[] = {
      {"fits the empty buffer", 88, false, false, 100},
      {"fits behind the first", 3988, false, false, 4100},
      {"does not fit behind them", 188, false, true, 120},
      {"fits but is flushed", 38, true, true, 0},
      {"larger than the buffer", 5000, false, true, 0},
  };
  constexpr int64_t kUntouched = -12345;
  std::string expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zoztest::Bytes verb = zoztest::ExtVerb(0x7A00, zoztest::Bytes(c.body, 0x5A));
    expected.append(verb.begin(), verb.end());
    s->waitStart = kUntouched;
    EXPECT_EQ(c.flush ? SmSendVerbAndFlush(s, verb.data()) : SmSendVerb(s, verb.data()), 0);
    EXPECT_EQ(s->waitStart != kUntouched, c.waits);
    EXPECT_EQ(s->state, SESS_STATE_RUNNING);
    EXPECT_EQ(comm::TcpBufferedBytes(v.handle), c.bufferedAfter);
  }
  EXPECT_EQ(s->termReason, SESS_TERM_NONE);
  EXPECT_EQ(s->bytesSent.lo, expected.size());
  EXPECT_EQ(ReadExactly(peer_, expected.size()), std::optional<std::string>(expected));
  v.Abort(v.handle);
  commtest::FreeSessionDescriptor(s);
  pkSetAnchor(ANCHOR_SESSION, savedAnchor);
  pkDestroyMutex(&anchor.mutex);
}

TEST_F(Outbound, AbortBeforeBeginStillEndsTheConnection) {
  CommMethodVector v{};
  ASSERT_EQ(tcpOpen("127.0.0.1", std::to_string(port_).c_str(), &v), 0);
  peer_ = commtest::AcceptWithin(listener_);
  ASSERT_GE(peer_, 0);
  v.Abort(v.handle);
  EXPECT_EQ(ReadToEnd(peer_), std::optional<std::string>(""));
}

TEST_F(Outbound, HostNameIsLookedUpInLowerCaseOnACopy) {
  const char* name = "LOCALHOST";  // a literal: a change in place would fault
  CommMethodVector v{};
  ASSERT_EQ(tcpOpen(name, std::to_string(port_).c_str(), &v), 0);
  EXPECT_STREQ(name, "LOCALHOST");
  peer_ = commtest::AcceptWithin(listener_);
  EXPECT_GE(peer_, 0);
  v.Abort(v.handle);
}

TEST_F(Outbound, OpenRegisteredByAnAcceptorIsReachedThroughTheTable) {
  ASSERT_EQ(smOutBoundRegisterOpenRtn(COMM_METHOD_TCPIP, tcpOpen), 0);
  CommMethodVector v{};
  ASSERT_EQ(smOutBoundOpenSession(COMM_METHOD_TCPIP, "127.0.0.1", std::to_string(port_).c_str(), &v), 0);
  peer_ = commtest::AcceptWithin(listener_);
  EXPECT_GE(peer_, 0);
  v.Abort(v.handle);
}

TEST_F(Outbound, PortsOutsideTheRangeAreRefusedNotWrapped) {
  for (const char* text : {"70000", "65536", "0", "-1", "", "15x0", " 1500", "99999999999999999999"}) {
    CommMethodVector v{};
    EXPECT_EQ(tcpOpen("127.0.0.1", text, &v), -1) << "'" << text << "'";
    EXPECT_EQ(v.handle, nullptr);
  }
  CommMethodVector v{};
  EXPECT_EQ(tcpOpen("127.0.0.1", nullptr, &v), -1);
  EXPECT_TRUE(ConsoleHas("BQX8222E"));
  EXPECT_TRUE(ConsoleHas("70000"));
  EXPECT_FALSE(ConnectionWaiting());
}

struct OpenFailure {
  const char* name;
  const char* address;
  bool closedPort;
  const char* message;
};

class OutboundFailure : public Outbound, public testing::WithParamInterface<OpenFailure> {};

TEST_P(OutboundFailure, IsReportedAndLeavesNothingBehind) {
  const OpenFailure& c = GetParam();
  int port = c.closedPort ? commtest::ClosedPort() : port_;
  CommMethodVector v{};
  EXPECT_EQ(tcpOpen(c.address, std::to_string(port).c_str(), &v), -1);
  EXPECT_EQ(v.handle, nullptr);
  EXPECT_TRUE(ConsoleHas(c.message)) << Console();
  EXPECT_TRUE(ConsoleHas(c.address)) << Console();
}

INSTANTIATE_TEST_SUITE_P(
    Failures, OutboundFailure,
    testing::Values(OpenFailure{"Refused", "127.0.0.1", true, "BQX8209E"},
                    OpenFailure{"UnknownHost", "no-such-host.invalid", false, "BQX8218E"}),
    [](const testing::TestParamInfo<OpenFailure>& info) { return std::string(info.param.name); });

TEST_F(Outbound, TcpDataTraceDumpsTheBytesFortyToALine) {
  ASSERT_EQ(TrInitMem(), 0);
  tr::ResetForTest(true);
  FILE* trace = std::fopen(dir_.file("trace.txt").c_str(), "w+");
  ASSERT_NE(trace, nullptr);
  tr::SetConsoleForTest(trace);
  ASSERT_EQ(TrEnable(nullptr, "TCPDATA"), 0);
  ASSERT_EQ(TrEnable(nullptr, "TCPINFO"), 0);
  ASSERT_EQ(TrBegin(nullptr, nullptr, 0, 0), 0);

  CommMethodVector v{};
  ASSERT_EQ(tcpOpen("127.0.0.1", std::to_string(port_).c_str(), &v), 0);
  peer_ = commtest::AcceptWithin(listener_);
  ASSERT_GE(peer_, 0);
  v.Begin(v.handle, 0x20003);
  EXPECT_EQ(v.Send(v.handle, "hello", 5), 0);
  EXPECT_EQ(v.Flush(v.handle), 0);
  EXPECT_EQ(ReadExactly(peer_, 5), std::optional<std::string>("hello"));
  std::string reply = Bytes('A', 40) + "\x01" + "tail";
  ASSERT_TRUE(SendAll(peer_, reply));
  char bytes[45];
  EXPECT_EQ(v.Recv(v.handle, bytes, 45), 0);
  // An administrative command's text may hold a password: its verb's
  // header is dumped, its body only counted, whichever way it goes and
  // however the calls split it.
  const std::string command = "update admin trcadm trcsecret8";
  std::string admCmd = std::string("\0\0\xF0\xA5", 4) + std::string(6, '\0') + command;
  admCmd[1] = static_cast<char>(admCmd.size());
  admCmd[7] = static_cast<char>(command.size());
  EXPECT_EQ(v.Send(v.handle, admCmd.data(), static_cast<int32_t>(admCmd.size())), 0);
  EXPECT_EQ(v.Flush(v.handle), 0);
  EXPECT_EQ(ReadExactly(peer_, admCmd.size()), std::optional<std::string>(admCmd));
  ASSERT_TRUE(SendAll(peer_, admCmd));
  char header[4], body[64];
  EXPECT_EQ(v.Recv(v.handle, header, 4), 0);
  EXPECT_EQ(v.Recv(v.handle, body, 10), 0);
  EXPECT_EQ(v.Recv(v.handle, body, static_cast<int32_t>(admCmd.size()) - 14), 0);
  shutdown(peer_, SHUT_WR);
  EXPECT_EQ(v.Recv(v.handle, bytes, 1), -1);
  v.Abort(v.handle);

  TrEnd(nullptr);
  tr::ResetForTest(true);
  tr::SetConsoleForTest(nullptr);
  std::fclose(trace);
  std::string text = dir_.read("trace.txt");
  char id[16];
  pkPrtThreadId(pkGetThreadId(), id);
  const std::string thread = std::string("<") + id + "> ";
  for (const std::string& line :
       {std::string("tcpSend: Length is 5"), thread + "Hex   ->68656C6C6F<-", thread + "Ascii ->hello<-",
        std::string("FlushBuffer: flushed 5 bytes"), std::string("tcpRecv: 45 bytes read"),
        thread + "Hex   ->" + std::string(80, 'x') + "<-", thread + "Ascii ->" + Bytes('A', 40) + "<-",
        thread + "Hex   ->017461696C<-", thread + "Ascii ->.tail<-", std::string("Session 131075: zero bytes read")}) {
    std::string expected = line;
    // Forty bytes of 'A' show as "41" forty times.
    if (expected.find(std::string(80, 'x')) != std::string::npos) {
      std::string hex;
      for (int i = 0; i < 40; ++i) hex += "41";
      expected.replace(expected.find(std::string(80, 'x')), 80, hex);
    }
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
  EXPECT_EQ(text.find("trcsecret8"), std::string::npos) << text;
  EXPECT_EQ(text.find("74726373656372657438"), std::string::npos) << "in hexadecimal\n" << text;
  EXPECT_EQ(zoztest::Occurrences(text, "> Hex   ->0028F0A5<-"), 2) << text;
  EXPECT_NE(text.find("(36 bytes of an administrative command not shown)"), std::string::npos) << text;
  EXPECT_NE(text.find("(10 bytes of an administrative command not shown)"), std::string::npos) << text;
  EXPECT_NE(text.find("(26 bytes of an administrative command not shown)"), std::string::npos) << text;
}

TEST_F(Outbound, SetModeSwitchesOnlyForExactlyHttp) {
  CommMethodVector v{};
  ASSERT_EQ(tcpOpen("127.0.0.1", std::to_string(port_).c_str(), &v), 0);
  peer_ = commtest::AcceptWithin(listener_);
  struct Case {
    const char* mode;
    const char* method;
  };
  for (const Case& c : {Case{"HTTP", "HTTP"}, Case{nullptr, "HTTP"}, Case{"http", "Tcp/Ip"}, Case{"HTTP", "HTTP"},
                        Case{"HTTPS", "Tcp/Ip"}, Case{"HTTP", "HTTP"}, Case{"", "Tcp/Ip"}}) {
    EXPECT_EQ(psTcpSetMode(v.handle, c.mode), c.mode);
    EXPECT_STREQ(tcpQryMethod(v.handle), c.method) << (c.mode != nullptr ? c.mode : "(null)");
  }
  v.Abort(v.handle);
}

// ---------------------------------------------------------------------------
// Host names
// ---------------------------------------------------------------------------

TEST(GetHostNumber, ResolvesDottedAddressesAndNames) {
  struct Case {
    const char* name;
    int result;
    uint32_t address;  // host byte order
  };
  const std::string tooLong(300, 'a');
  for (const Case& c : {Case{"127.0.0.1", 0, 0x7F000001}, Case{"10.1.2.3", 0, 0x0A010203},
                        Case{"localhost", 0, 0x7F000001}, Case{"LocalHost", 0, 0x7F000001}, Case{"", -1, 0},
                        Case{tooLong.c_str(), -1, 0}}) {
    uint32_t address = 0;
    EXPECT_EQ(GetHostNumber(c.name, &address), c.result) << c.name;
    if (c.result == 0) {
      EXPECT_EQ(ntohl(address), c.address) << c.name;
    }
  }
  uint32_t address = 0;
  EXPECT_EQ(GetHostNumber(nullptr, &address), -1);
  EXPECT_EQ(GetHostNumber("127.0.0.1", nullptr), -1);
}

}  // namespace
