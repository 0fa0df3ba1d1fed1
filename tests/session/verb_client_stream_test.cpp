// The verb client's streamed receive reads its socket ahead in large pieces:
// data bodies reach the consumer in the pieces that arrived (an extended
// body as large as the read-ahead among them), and the verbs read ahead
// behind them come out of every other receive of the client unchanged.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/verb_client.h"

namespace {

using zoztest::Bytes;
using zoztest::ExtVerb;
using zoztest::Pattern;
using zoztest::ShortVerb;
using zoztest::Verb;
using zoztest::VerbClient;

// A Data verb (short header) of `n` bytes.
Bytes DataVerb(size_t n, uint8_t seed) {
  Bytes body = Pattern(n, seed);
  Bytes v(n + 4);
  zoztest::PutTwo(v, 0, static_cast<uint32_t>(n + 4));
  v[2] = 7;
  v[3] = zoztest::kVerbMagic;
  std::copy(body.begin(), body.end(), v.begin() + 4);
  return v;
}

TEST(VerbClientStream, BodiesInPiecesAndTheVerbsReadAheadBehindThemComeOutUnchanged) {
  int programFd = -1;
  int peerFd = -1;
  ASSERT_TRUE(zoztest::SocketPair(&programFd, &peerFd));
  VerbClient peer(peerFd);

  // What the program sends: data verbs of both forms (one extended body
  // larger than the read-ahead), then verbs that are not data.
  struct Expected {
    uint32_t code;
    Bytes body;  // of a data verb
  };
  std::vector<Bytes> verbs;
  std::vector<Expected> expected;
  for (size_t n : {size_t{1}, size_t{32764}, size_t{5}}) {
    verbs.push_back(DataVerb(n, static_cast<uint8_t>(n)));
    expected.push_back({7, Pattern(n, static_cast<uint8_t>(n))});
  }
  for (size_t n : {size_t{1048564}, size_t{13}}) {
    verbs.push_back(ExtVerb(0x100, Pattern(n, 3)));
    expected.push_back({0x100, Pattern(n, 3)});
  }
  verbs.push_back(DataVerb(32764, 9));
  expected.push_back({7, Pattern(32764, 9)});
  const Bytes endObj = ShortVerb(81, Bytes{1});
  const Bytes extOther = ExtVerb(0x7600, Pattern(40, 4));
  const Bytes last = ShortVerb(19, Bytes{1, 0});
  verbs.push_back(endObj);
  verbs.push_back(extOther);
  verbs.push_back(last);
  Bytes stream;
  for (const Bytes& v : verbs) stream.insert(stream.end(), v.begin(), v.end());

  // Written in pieces of changing sizes, so that verbs and bodies arrive
  // split at every kind of place.
  std::thread writer([&] {
    int on = 1;
    setsockopt(programFd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const size_t pieces[] = {1, 3, 4, 7, 4096, 65536, 2, 300000};
    size_t at = 0;
    for (int i = 0; at < stream.size(); ++i) {
      size_t n = std::min(pieces[i % 8], stream.size() - at);
      ssize_t w = send(programFd, stream.data() + at, n, MSG_NOSIGNAL);
      if (w <= 0) break;
      at += static_cast<size_t>(w);
    }
  });

  for (const Expected& e : expected) {
    Bytes got;
    std::optional<Verb> v = peer.ReceiveStreamed(20000, [&](const uint8_t* bytes, size_t length) {
      got.insert(got.end(), bytes, bytes + length);
      return true;
    });
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->code(), e.code);
    EXPECT_EQ(v->bytes.size(), v->headerLength());
    EXPECT_TRUE(got == e.body) << got.size() << " of " << e.body.size() << " bytes";
  }
  // A verb that is not data comes whole from the streamed receive; those
  // behind it from the plain receive and the raw read, out of what was
  // read ahead.
  std::optional<Verb> v = peer.ReceiveStreamed(20000, [](const uint8_t*, size_t) { return false; });
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->bytes == endObj);
  v = peer.Receive(20000);
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->bytes == extOther);
  std::optional<Bytes> raw = peer.ReadRaw(last.size(), 20000);
  ASSERT_TRUE(raw.has_value());
  EXPECT_TRUE(*raw == last);
  writer.join();

  // The end of the connection within a body is no verb.
  Bytes cut = DataVerb(100, 2);
  ASSERT_EQ(send(programFd, cut.data(), 50, MSG_NOSIGNAL), 50);
  close(programFd);
  EXPECT_FALSE(peer.ReceiveStreamed(20000, [](const uint8_t*, size_t) { return true; }).has_value());
}

}  // namespace

// Every socket of the test clients that carries verbs sends each verb at
// once: a client connected to a listener, and both sides of a socket pair.
TEST(VerbClientStream, TheClientsSocketsSendEachVerbWithoutWaiting) {
  auto noDelay = [](int fd) {
    int on = 0;
    socklen_t length = sizeof on;
    return getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &length) == 0 && on != 0;
  };
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length), 0);
  VerbClient client;
  ASSERT_TRUE(client.Connect(ntohs(a.sin_port)));
  EXPECT_TRUE(noDelay(client.fd()));
  close(listener);

  int programFd = -1;
  int peerFd = -1;
  ASSERT_TRUE(zoztest::SocketPair(&programFd, &peerFd));
  EXPECT_TRUE(noDelay(programFd));
  EXPECT_TRUE(noDelay(peerFd));
  close(programFd);
  close(peerFd);
}
