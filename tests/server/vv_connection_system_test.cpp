// Volumes kept on another server, with the connection between the two
// servers in the way: source SRCS stores through a SERVER device class
// naming target TGTT.
// - The connection cut in the middle of an object (SRCS reaches TGTT through
//   a small TCP relay of the test, which drops every connection it carries):
//   the node's transaction is refused with its messages, nothing of the
//   object is on either side, and a new store through the same class works.
// - A Confirm put into the target's answer while SRCS reads with pieces
//   asked for ahead (by a relay that reads the verbs it carries): the
//   session is given up, the read goes on over a new one and the object
//   comes back whole.
// - Two volumes of one class mounted at once (MOUNTLIMIT 2) by two node
//   sessions storing at the same time: within the target's mount-point
//   limit for node SRCS both stores land side by side and restore; past it
//   the second is refused with a message and the first is not disturbed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "tests/session/admin_test_support.h"
#include "tests/support/node_client.h"
#include "tests/support/process.h"
#include "tests/support/server_group.h"
#include "tests/server/srv_test_support.h"
#include "tests/support/verb_client.h"
#include "tests/support/archive_target.h"

namespace {

using srvtest::WhileReading;
using zoztest::Bytes;
using zoztest::ServerGroup;

constexpr int kS = 0, kT = 1;

// A TCP relay on a free loopback port that carries every connection made to
// it on to `targetPort`. Cut() closes every connection it carries; new ones
// are carried as before.
class Relay {
 public:
  explicit Relay(int targetPort) : target_(targetPort) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 8) != 0) return;
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~Relay() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (std::thread& t : pumps_) t.join();
    ::close(listen_);
  }
  int port() const { return port_; }
  // Closes every connection carried now.
  void Cut() { ++generation_; }
  // Bytes carried from the clients towards the target so far.
  uint64_t carried() const { return carried_; }
  // Bytes carried from the target back to the clients so far.
  uint64_t returned() const { return returned_; }
  // Closes every connection carried at the moment `total` bytes have come
  // back from the target (counted as returned() counts), once.
  void CutWhenReturned(uint64_t total) { cutAt_ = total; }

 private:
  void Accept() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int client = ::accept(listen_, nullptr, nullptr);
      if (client < 0) continue;
      int server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(target_));
      if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      int gen = generation_;
      pumps_.emplace_back([this, client, server, gen] { Pump(client, server, gen); });
    }
  }
  void Pump(int client, int server, int gen) {
    char buf[65536];
    while (!stop_ && generation_ == gen) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(p, 2, 20) <= 0) continue;
      bool closed = false;
      for (int i = 0; i < 2 && !closed; ++i) {
        if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0) {
          closed = true;
          break;
        }
        int to = i == 0 ? server : client;
        for (ssize_t off = 0; off < n;) {
          ssize_t w = ::write(to, buf + off, static_cast<size_t>(n - off));
          if (w <= 0) {
            closed = true;
            break;
          }
          off += w;
        }
        if (i == 0) carried_ += static_cast<uint64_t>(n);
        if (i == 1) {
          uint64_t back = returned_ += static_cast<uint64_t>(n);
          uint64_t at = cutAt_;
          if (at != 0 && back >= at && cutAt_.compare_exchange_strong(at, 0)) Cut();
        }
      }
      if (closed) break;
    }
    // A cut: both sides see the connection reset at once.
    linger l{1, 0};
    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::setsockopt(server, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(client);
    ::close(server);
  }

  int target_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> generation_{0};
  std::atomic<uint64_t> carried_{0};
  std::atomic<uint64_t> returned_{0};
  std::atomic<uint64_t> cutAt_{0};
  std::thread acceptor_;
  std::vector<std::thread> pumps_;  // touched by the acceptor only until the destructor joins it
};

// A TCP relay like Relay that reads the verbs it carries. Once, on the
// first connection where the source has asked for a piece behind the one
// whose data is streaming, it puts a Confirm in the target's stream right
// after a data verb of that piece, as a target pacing its answer would.
// The real target never sends one there: a piece is below its pacing
// threshold. Everything else passes as it is.
class ConfirmingRelay {
 public:
  static constexpr uint8_t kData = 0x07, kConfirm = 0x09, kConfirmResp = 0x0A, kObjRtrvPartial = 0x49,
                           kBeginObjData = 0x50, kPartialObjData = 0x52;

  explicit ConfirmingRelay(int targetPort) : target_(targetPort) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 8) != 0) return;
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~ConfirmingRelay() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (std::thread& t : pumps_) t.join();
    ::close(listen_);
  }
  int port() const { return port_; }
  // The Confirm was put in; the requests then outstanding behind the piece.
  bool confirmed() const { return confirmed_; }
  int behind() const { return behind_; }
  // ConfirmResp verbs of the source on the connection that got the Confirm.
  int answersAfterConfirm() const { return answersAfter_; }
  // The most pieces asked for and not yet begun at once on the connections
  // opened after the Confirm, and the pieces begun on them.
  int mostOutstandingAfter() const { return mostAfter_; }
  int piecesAfter() const { return piecesAfter_; }
  // Connections carried so far.
  int connections() const { return connections_; }

 private:
  // Whole verbs at the front of `pending`, taken off it.
  static std::vector<Bytes> Verbs(Bytes& pending) {
    std::vector<Bytes> out;
    for (;;) {
      if (pending.size() < 4) break;
      size_t length = zoztest::TwoAt(pending, 0);
      if (pending[2] == zoztest::kExtendedMark) {
        if (pending.size() < 12) break;
        length = zoztest::FourAt(pending, 8);
      }
      if (length < 4 || pending.size() < length) break;
      out.emplace_back(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(length));
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(length));
    }
    return out;
  }
  static bool WriteAll(int fd, const uint8_t* b, size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd, b, n);
      if (w <= 0) return false;
      b += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  void Accept() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int client = ::accept(listen_, nullptr, nullptr);
      if (client < 0) continue;
      int server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(target_));
      if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      ++connections_;
      pumps_.emplace_back([this, client, server] { Pump(client, server); });
    }
  }
  void Pump(int client, int server) {
    uint8_t buf[65536];
    Bytes fromClient, fromServer;
    int requests = 0, begins = 0;
    bool injectedHere = false;
    const bool late = confirmed_;
    bool open = true;
    while (open && !stop_) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(p, 2, 20) <= 0) continue;
      for (int i = 0; i < 2 && open; ++i) {
        if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0) {
          open = false;
          break;
        }
        Bytes& pending = i == 0 ? fromClient : fromServer;
        pending.insert(pending.end(), buf, buf + n);
        for (const Bytes& v : Verbs(pending)) {
          const uint8_t code = v[2];
          if (i == 0) {
            if (code == kObjRtrvPartial) ++requests;
            if (late && requests - begins > mostAfter_) mostAfter_ = requests - begins;
            if (injectedHere && code == kConfirmResp) ++answersAfter_;
            if (!WriteAll(server, v.data(), v.size())) open = false;
            continue;
          }
          if (code == kBeginObjData) {
            ++begins;
            if (late) ++piecesAfter_;
          }
          if (!WriteAll(client, v.data(), v.size())) open = false;
          if (open && (code == kPartialObjData || code == kData) && requests > begins && !confirmed_) {
            const uint8_t confirm[4] = {0, 4, kConfirm, zoztest::kVerbMagic};
            behind_ = requests - begins;
            confirmed_ = true;
            injectedHere = true;
            if (!WriteAll(client, confirm, sizeof confirm)) open = false;
          }
        }
      }
    }
    ::close(client);
    ::close(server);
  }

  int target_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> confirmed_{false};
  std::atomic<int> behind_{0};
  std::atomic<int> answersAfter_{0};
  std::atomic<int> mostAfter_{0};
  std::atomic<int> piecesAfter_{0};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::vector<std::thread> pumps_;  // touched by the acceptor only until the destructor joins it
};

// True when member i wrote one of `texts` after `from`, within a bound: a
// message may follow the answer that the test already has.
bool SaysAnyOf(ServerGroup& group, int i, size_t from, const std::vector<std::string>& texts) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  do {
    std::string said = group.OutputFrom(i, from);
    for (const std::string& t : texts)
      if (said.find(t) != std::string::npos) return true;
    group.server(i).process()->waitForOutput(std::string(1, '\x01'), 50, from);
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

std::string TargetObjects(ServerGroup& group) {
  return admintest::Ask(group.port(kT), "SQLADMIN", "SQLPW",
                        "select filespace_name, hl_name, ll_name from archives where node_name='SRCS'");
}

// A node signed on to SRCS with its file space "/fs".
struct Node {
  zoztest::NodeClient client;
  std::string name;
  uint32_t fsId = 0;
  zoztest::BackupPolicy policy;
};

void SignOnNode(ServerGroup& group, const std::string& name, Node* node) {
  ASSERT_TRUE(group.Type(kS, "register node " + name + " nodepw", "BQX2060I")) << group.server(kS).output();
  node->name = name;
  ASSERT_TRUE(node->client.Connect(group.port(kS)));
  zoztest::NodeSignOnOptions o;
  o.name = name;
  o.password = "NODEPW";
  ASSERT_TRUE(node->client.SignOn(o)) << group.server(kS).output();
  ASSERT_TRUE(node->client.BeginTxn());
  zoztest::FSAddFields fs;
  fs.name = "/fs";
  ASSERT_TRUE(node->client.Send(zoztest::FSAddVerb(fs)));
  auto added = node->client.EndTxn(1, false, 60000);
  ASSERT_TRUE(added && added->vote == 1) << group.server(kS).output();
  zoztest::EndTxnAnswer end;
  std::vector<zoztest::Verb> spaces = node->client.Query(zoztest::FSQryVerb(name, "/fs"), &end);
  ASSERT_EQ(spaces.size(), 1u) << group.server(kS).output();
  node->fsId = zoztest::FourAt(spaces[0].bytes, 8);
  node->policy = zoztest::QueryBackupPolicy(node->client, name);
  ASSERT_TRUE(node->policy.found);
}

// Starts SRCS and TGTT as the other two-server tests do: TGTT knows SRCS as a
// node of type SERVER whose archive copies go to a FILE pool; SRCS backs its
// nodes up to a pool on a 1 MiB SERVER class naming TGTT with `mountLimit`.
void StartPair(ServerGroup& group, zoztest::TempDir& dir, int mountLimit, const std::string& nodeWords = "") {
  ASSERT_NO_FATAL_FAILURE(srvtest::StartPairWithTargetPool(group, dir, kS, kT, " " + nodeWords));
  ASSERT_NO_FATAL_FAILURE(srvtest::DefineVirtualVolumePool(group, kS, mountLimit));
}

// SRCS reaching TGTT through a relay listening on `relayPort`, and NODE1
// signed on to SRCS.
void SignOnThrough(ServerGroup& group, int relayPort, Node* node) {
  ASSERT_NE(relayPort, 0);
  ASSERT_TRUE(group.Type(kS, "update server tgtt hladdress=127.0.0.1 lladdress=" + std::to_string(relayPort),
                         "BQX1662I"))
      << group.server(kS).output();
  ASSERT_NO_FATAL_FAILURE(SignOnNode(group, "NODE1", node));
}

zoztest::BackInsFields Fields(const Node& node, const std::string& ll) {
  zoztest::BackInsFields f;
  f.fsId = node.fsId;
  f.mcId = node.policy.mcId;
  f.cgId = node.policy.cgId;
  f.hl = "/d";
  f.ll = ll;
  f.owner = "owner";
  f.objInfo = zoztest::ToBytes("attrs");
  return f;
}

// One object stored in a transaction of its own: the EndTxn answer, or none.
std::optional<zoztest::EndTxnAnswer> StoreOne(Node& node, const std::string& ll, const Bytes& data) {
  if (!node.client.BeginTxn()) return std::nullopt;
  if (!node.client.BackIns(Fields(node, ll), data, true, false)) return std::nullopt;
  return node.client.EndTxn(1, false, 120000);
}

// The object `ll` of `node` read back through SRCS; empty when not found.
Bytes RestoreOne(ServerGroup& group, Node& node, const std::string& ll, int* vote) {
  std::map<std::string, uint64_t> ids = zoztest::ActiveVersions(node.client, node.name, node.fsId, "/d");
  auto it = ids.find(ll);
  if (it == ids.end()) return {};
  zoztest::EndTxnAnswer end;
  std::map<uint64_t, zoztest::RetrievedObject> back;
  WhileReading(group, [&] { back = zoztest::RetrieveWhole(node.client, {{it->first, it->second}}, &end, 120000); },
               130000);
  *vote = end.vote;
  return back.count(it->second) != 0 ? back[it->second].data : Bytes{};
}

// The connection between SRCS and TGTT cut while an object streams over it:
// the node's transaction is refused with SRCS's messages, nothing of the
// object is on TGTT or in SRCS's inventory, and a new store through the same
// class then lands and restores.
TEST(VirtualVolumeConnection, ACutDuringAStoreLeavesNothingHalfStoredAndANewStoreWorks) {
  zoztest::TempDir dir;
  ServerGroup group({"SRCS", "TGTT"});
  ASSERT_NO_FATAL_FAILURE(StartPair(group, dir, 1));
  Relay relay(group.port(kT));
  Node node;
  ASSERT_NO_FATAL_FAILURE(SignOnThrough(group, relay.port(), &node));

  size_t fromT = group.server(kT).process()->out().size();
  size_t fromS = group.server(kS).process()->out().size();
  ASSERT_TRUE(node.client.BeginTxn());
  ASSERT_TRUE(node.client.BackIns(Fields(node, "/cut"), zoztest::Pattern(600000, 5), true, false));
  // The target stores the object's data: its FILE volume is mounted for it
  // and the relay has carried part of the object.
  ASSERT_TRUE(group.server(kT).process()->waitForOutput("BQX8340I FILE volume", 30000, fromT))
      << group.OutputFrom(kT, fromT);
  ASSERT_GT(relay.carried(), 100000u);
  relay.Cut();
  std::optional<zoztest::EndTxnAnswer> ended;
  ASSERT_TRUE(WhileReading(group, [&] { ended = node.client.EndTxn(1, false, 120000); }, 130000));
  std::string sourceSaid = group.OutputFrom(kS, fromS);
  EXPECT_TRUE(!ended || ended->vote != 1) << "a store reported as done:\n" << sourceSaid;
  // SRCS says why: the write on the broken connection failed (or, when the
  // cut is first seen at the object's end, the volume was made read-only).
  EXPECT_TRUE(SaysAnyOf(group, kS, fromS, {"BQX8213E", "BQX1411W"})) << group.OutputFrom(kS, fromS);
  // TGTT rolled the object back when its session broke.
  ASSERT_TRUE(group.server(kT).process()->waitForOutput("BQX0479W", 30000, fromT)) << group.OutputFrom(kT, fromT);
  std::string rows = TargetObjects(group);
  EXPECT_EQ(rows.find("BFS.OBJ."), std::string::npos) << rows;
  EXPECT_TRUE(zoztest::ActiveVersions(node.client, node.name, node.fsId, "/d").empty()) << sourceSaid;

  // Through the same relay, a new store lands on a new volume and restores.
  Bytes data = zoztest::Pattern(300000, 9);
  std::optional<zoztest::EndTxnAnswer> stored;
  ASSERT_TRUE(WhileReading(group, [&] { stored = StoreOne(node, "/after", data); }, 130000));
  ASSERT_TRUE(stored) << group.OutputFrom(kS, fromS);
  ASSERT_EQ(stored->vote, 1) << "reason " << stored->reason << "\n" << group.OutputFrom(kS, fromS);
  rows = TargetObjects(group);
  EXPECT_NE(rows.find("BFS.OBJ.1"), std::string::npos) << rows;
  int vote = 0;
  Bytes back = RestoreOne(group, node, "/after", &vote);
  EXPECT_EQ(vote, 1) << group.OutputFrom(kS, fromS);
  EXPECT_TRUE(back == data) << back.size() << " bytes back of " << data.size();
  node.client.SignOff();
}

// The connection between SRCS and TGTT cut while SRCS reads a volume by
// pieces, with pieces asked for ahead of the one being read: the read goes
// on over a new session from the position it held, and the object comes
// back whole. Cut once early and once late in the object.
TEST(VirtualVolumeConnection, ACutWhileReadingResumesAtThePositionHeld) {
  zoztest::TempDir dir;
  ServerGroup group({"SRCS", "TGTT"});
  ASSERT_NO_FATAL_FAILURE(StartPair(group, dir, 1));
  Relay relay(group.port(kT));
  Node node;
  ASSERT_NO_FATAL_FAILURE(SignOnThrough(group, relay.port(), &node));
  const Bytes data = zoztest::Pattern(700000, 21);
  std::optional<zoztest::EndTxnAnswer> stored;
  ASSERT_TRUE(WhileReading(group, [&] { stored = StoreOne(node, "/read", data); }, 130000));
  ASSERT_TRUE(stored && stored->vote == 1) << group.server(kS).output();

  for (uint64_t into : {40000u, 600000u}) {
    SCOPED_TRACE(into);
    size_t fromS = group.server(kS).process()->out().size();
    relay.CutWhenReturned(relay.returned() + into);
    int vote = 0;
    Bytes back = RestoreOne(group, node, "/read", &vote);
    EXPECT_EQ(vote, 1) << group.OutputFrom(kS, fromS);
    EXPECT_TRUE(back == data) << back.size() << " bytes back of " << data.size();
    // The cut was met while reading, and the session started again.
    EXPECT_TRUE(SaysAnyOf(group, kS, fromS, {"BQX4386I"})) << group.OutputFrom(kS, fromS);
    EXPECT_EQ(group.OutputFrom(kS, fromS).find("BQX0444E"), std::string::npos) << group.OutputFrom(kS, fromS);
  }
  node.client.SignOff();
}

// A Confirm of the target while SRCS reads a volume by pieces with pieces
// asked for ahead: the target would take the next verb as its answer, but
// what comes next are requests already sent. SRCS gives the session up
// without answering, reads on over a new one from the position it held
// without asking ahead, and the object comes back whole and in order.
TEST(VirtualVolumeConnection, AConfirmWithPiecesAskedForAheadRestartsTheSessionAndLosesNothing) {
  zoztest::TempDir dir;
  ServerGroup group({"SRCS", "TGTT"});
  ASSERT_NO_FATAL_FAILURE(StartPair(group, dir, 1));
  ConfirmingRelay relay(group.port(kT));
  Node node;
  ASSERT_NO_FATAL_FAILURE(SignOnThrough(group, relay.port(), &node));
  const Bytes data = zoztest::Pattern(700000, 41);
  std::optional<zoztest::EndTxnAnswer> stored;
  ASSERT_TRUE(WhileReading(group, [&] { stored = StoreOne(node, "/confirm", data); }, 130000));
  ASSERT_TRUE(stored && stored->vote == 1) << group.server(kS).output();
  ASSERT_FALSE(relay.confirmed()) << "a Confirm put into the store";

  size_t fromS = group.server(kS).process()->out().size();
  size_t fromT = group.server(kT).process()->out().size();
  int vote = 0;
  Bytes back = RestoreOne(group, node, "/confirm", &vote);
  ASSERT_TRUE(relay.confirmed()) << group.OutputFrom(kS, fromS);
  EXPECT_GT(relay.behind(), 0);
  EXPECT_EQ(vote, 1) << group.OutputFrom(kS, fromS);
  ASSERT_EQ(back.size(), data.size()) << group.OutputFrom(kS, fromS);
  size_t first = 0;
  while (first < data.size() && back[first] == data[first]) ++first;
  EXPECT_EQ(first, data.size()) << "first byte out of place at " << first;
  // No answer to the Confirm went to the target; the read went on over a
  // new session.
  EXPECT_EQ(relay.answersAfterConfirm(), 0);
  EXPECT_GE(relay.connections(), 2);
  // The new session reads the rest piece by piece, none asked for ahead.
  EXPECT_GT(relay.piecesAfter(), 1);
  EXPECT_EQ(relay.mostOutstandingAfter(), 1);
  // (The test of the old session before the new one meets the answers
  // still streaming on it, which SRCS may report as out of sequence.)
  EXPECT_TRUE(SaysAnyOf(group, kS, fromS, {"BQX4386I"})) << group.OutputFrom(kS, fromS);
  // TGTT never read an answer it had not asked for.
  EXPECT_EQ(group.OutputFrom(kT, fromT).find("BQX0444E"), std::string::npos) << group.OutputFrom(kT, fromT);
  node.client.SignOff();
}

// Objects stored side by side on a volume and read back out of their order
// or with one left out: SRCS moves away from the pieces it asked for ahead
// (forwards past an object, back to an earlier one). Each object comes back
// whole, the verbs stay in step (no protocol error, no session started
// again), and a whole read after them still works.
TEST(VirtualVolumeConnection, APositionAwayFromPiecesAskedForAheadReadsTheRightBytes) {
  zoztest::TempDir dir;
  ServerGroup group({"SRCS", "TGTT"});
  ASSERT_NO_FATAL_FAILURE(StartPair(group, dir, 1));
  Node node;
  ASSERT_NO_FATAL_FAILURE(SignOnNode(group, "NODE1", &node));
  const std::vector<std::string> names = {"/a", "/b", "/c"};
  std::map<std::string, Bytes> data;
  for (size_t i = 0; i < names.size(); ++i) data[names[i]] = zoztest::Pattern(200000, static_cast<int>(30 + i));
  bool stored = false;
  ASSERT_TRUE(WhileReading(
      group,
      [&] {
        if (!node.client.BeginTxn()) return;
        for (const std::string& ll : names)
          if (!node.client.BackIns(Fields(node, ll), data[ll], true, false)) return;
        auto end = node.client.EndTxn(1, false, 120000);
        stored = end && end->vote == 1;
      },
      130000));
  ASSERT_TRUE(stored) << group.server(kS).output();
  std::map<std::string, uint64_t> ids = zoztest::ActiveVersions(node.client, node.name, node.fsId, "/d");
  ASSERT_EQ(ids.size(), names.size());

  const std::vector<std::vector<std::string>> cases = {
      {"/a", "/c"},        // forwards, past b
      {"/b", "/a"},        // back from b to a
      {"/c", "/a", "/b"},  // back to the start, then on
      {"/a", "/b", "/c"},  // all in their order
  };
  size_t fromS = group.server(kS).process()->out().size();
  size_t fromT = group.server(kT).process()->out().size();
  for (const std::vector<std::string>& order : cases) {
    std::string what;
    for (const std::string& ll : order) what += ll;
    SCOPED_TRACE(what);
    for (const std::string& ll : order) {
      SCOPED_TRACE(ll);
      zoztest::EndTxnAnswer end;
      std::map<uint64_t, zoztest::RetrievedObject> back;
      ASSERT_TRUE(WhileReading(
          group, [&] { back = zoztest::RetrieveWhole(node.client, {{ll, ids[ll]}}, &end, 120000); }, 130000));
      EXPECT_EQ(end.vote, 1) << group.OutputFrom(kS, fromS);
      ASSERT_EQ(back.count(ids[ll]), 1u) << group.OutputFrom(kS, fromS);
      EXPECT_TRUE(back[ids[ll]].data == data[ll]) << back[ids[ll]].data.size() << " bytes back";
    }
  }
  std::string said = group.OutputFrom(kS, fromS);
  EXPECT_EQ(said.find("BQX0444E"), std::string::npos) << said;
  EXPECT_EQ(said.find("BQX4385I"), std::string::npos) << said;
  // The target read every request as the verb it was.
  std::string heard = group.OutputFrom(kT, fromT);
  EXPECT_EQ(heard.find("BQX0444E"), std::string::npos) << heard;
  node.client.SignOff();
}

// Two node sessions storing at once through a SERVER class of MOUNTLIMIT 2:
// SRCS has two volumes mounted, each with its own session to TGTT as node
// SRCS, and the first session holds a FILE volume of TGTT's pool (kept
// mounted between its objects) when the second asks for one. TGTT counts
// both sessions' mount points against node SRCS's MAXNUMMP: with 2 both
// stores land side by side and restore; with the default of 1 the second
// store is refused at once with SRCS's message (no wait, no hang), nothing of
// it is on TGTT, and the first store is not disturbed.
TEST(VirtualVolumeConnection, TwoVolumesMountedAtOnceStoreWithinTheTargetsMountPointLimit) {
  struct Case {
    std::string nodeWords;
    bool secondStored;
  };
  const std::vector<Case> cases = {{"maxnummp=2", true}, {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("register node SRCS ... " + c.nodeWords);
    zoztest::TempDir dir;
    ServerGroup group({"SRCS", "TGTT"});
    ASSERT_NO_FATAL_FAILURE(StartPair(group, dir, 2, c.nodeWords));
    Node one, two;
    ASSERT_NO_FATAL_FAILURE(SignOnNode(group, "NODE1", &one));
    ASSERT_NO_FATAL_FAILURE(SignOnNode(group, "NODE2", &two));
    size_t fromS = group.server(kS).process()->out().size();
    size_t fromT = group.server(kT).process()->out().size();

    // The first session's volume is mounted and its object's data on TGTT
    // before the second starts.
    Bytes first = zoztest::Pattern(600000, 11), second = zoztest::Pattern(500000, 12);
    ASSERT_TRUE(one.client.BeginTxn());
    ASSERT_TRUE(one.client.BackIns(Fields(one, "/one"), first, true, false));
    ASSERT_TRUE(group.server(kT).process()->waitForOutput("BQX8340I FILE volume", 30000, fromT))
        << group.OutputFrom(kT, fromT);

    std::optional<zoztest::EndTxnAnswer> endOne, endTwo;
    ASSERT_TRUE(WhileReading(
        group,
        [&] {
          std::thread other([&] { endTwo = StoreOne(two, "/two", second); });
          endOne = one.client.EndTxn(1, false, 120000);
          other.join();
        },
        130000))
        << group.OutputFrom(kS, fromS) << group.OutputFrom(kT, fromT);
    ASSERT_TRUE(endOne && endTwo) << group.OutputFrom(kS, fromS) << group.OutputFrom(kT, fromT);
    std::string sourceSaid = group.OutputFrom(kS, fromS);
    EXPECT_EQ(endOne->vote, 1) << "reason " << endOne->reason << "\n" << sourceSaid << group.OutputFrom(kT, fromT);
    EXPECT_EQ(endTwo->vote == 1, c.secondStored)
        << "reason " << endTwo->reason << "\n" << sourceSaid << group.OutputFrom(kT, fromT);
    // A refusal names the target and why.
    if (!c.secondStored) {
      EXPECT_TRUE(SaysAnyOf(group, kS, fromS, {"BQX4383E A transaction on server TGTT"}))
          << group.OutputFrom(kS, fromS);
    }

    // Each stored store is a volume of SRCS on TGTT with its object 1.
    std::string rows = TargetObjects(group);
    size_t at = rows.find("BFS.OBJ.1");
    ASSERT_NE(at, std::string::npos) << rows;
    EXPECT_EQ(rows.find("BFS.OBJ.1", at + 1) != std::string::npos, c.secondStored) << rows;

    const std::vector<std::tuple<Node*, std::string, const Bytes*, bool>> stores = {
        {&one, "/one", &first, true}, {&two, "/two", &second, c.secondStored}};
    for (const auto& [node, ll, data, stored] : stores) {
      SCOPED_TRACE(ll);
      int vote = 0;
      Bytes back = RestoreOne(group, *node, ll, &vote);
      if (stored) {
        EXPECT_EQ(vote, 1) << sourceSaid;
        EXPECT_TRUE(back == *data) << back.size() << " bytes back of " << data->size();
      } else {
        EXPECT_TRUE(back.empty()) << back.size() << " bytes of a refused store";
      }
    }
    one.client.SignOff();
    two.client.SignOff();
  }
}

// The archive objects of node SRCS on TGTT, one line each: the volume's
// name and the object's.
std::string ObjectRows(ServerGroup& group) {
  return admintest::AskValues(group.port(kT), "SQLADMIN", "SQLPW",
                              "select hl_name, ll_name from archives where node_name='SRCS'");
}

// A cut while the second object of a volume streams, after the first was
// flushed: the first stays whole, nothing of the second is kept, and the
// next object is stored once; reading the volume's objects back gives each
// object stored exactly once, byte for byte.
TEST(VirtualVolumeConnection, ACutAfterAFlushedObjectLosesNothingAndWritesNothingTwice) {
  zoztest::TempDir dir;
  ServerGroup group({"SRCS", "TGTT"});
  ASSERT_NO_FATAL_FAILURE(StartPair(group, dir, 1));
  Relay relay(group.port(kT));
  Node node;
  ASSERT_NO_FATAL_FAILURE(SignOnThrough(group, relay.port(), &node));

  const Bytes first = zoztest::Pattern(200000, 21), cut = zoztest::Pattern(600000, 22),
              after = zoztest::Pattern(150000, 23);
  std::optional<zoztest::EndTxnAnswer> stored;
  ASSERT_TRUE(WhileReading(group, [&] { stored = StoreOne(node, "/first", first); }, 130000));
  ASSERT_TRUE(stored && stored->vote == 1) << group.server(kS).output();
  const std::string before = ObjectRows(group);

  size_t fromS = group.server(kS).process()->out().size();
  const uint64_t carried = relay.carried();
  ASSERT_TRUE(node.client.BeginTxn());
  ASSERT_TRUE(node.client.BackIns(Fields(node, "/cut"), cut, true, false));
  for (int i = 0; i < 600 && relay.carried() < carried + 100000; ++i)
    group.server(kS).process()->waitForOutput(std::string(1, '\x01'), 50);
  ASSERT_GT(relay.carried(), carried + 100000);
  relay.Cut();
  std::optional<zoztest::EndTxnAnswer> ended;
  ASSERT_TRUE(WhileReading(group, [&] { ended = node.client.EndTxn(1, false, 120000); }, 130000));
  EXPECT_TRUE(!ended || ended->vote != 1) << "a store reported as done:\n" << group.OutputFrom(kS, fromS);

  ASSERT_TRUE(WhileReading(group, [&] { stored = StoreOne(node, "/after", after); }, 130000));
  ASSERT_TRUE(stored) << group.OutputFrom(kS, fromS);
  ASSERT_EQ(stored->vote, 1) << "reason " << stored->reason << "\n" << group.OutputFrom(kS, fromS);

  // The target holds each object of the volumes once: no row twice, and
  // every row held before the cut is still there.
  const std::string rows = ObjectRows(group);
  // Each row is two lines, the volume's name and then the object's.
  auto objects = [](const std::string& text) {
    std::vector<std::string> found;
    std::istringstream lines(text);
    std::string volume;
    for (std::string line; std::getline(lines, line);) {
      if (line.find("BFS.OBJ.") == std::string::npos)
        volume = line;
      else
        found.push_back(volume + " " + line);
    }
    return found;
  };
  std::set<std::string> seen;
  for (const std::string& object : objects(rows))
    EXPECT_TRUE(seen.insert(object).second) << "stored twice: " << object << "\n" << rows;
  for (const std::string& object : objects(before)) EXPECT_EQ(seen.count(object), 1u) << object << "\n" << rows;
  EXPECT_GE(seen.size(), 2u) << rows;

  std::map<std::string, uint64_t> ids = zoztest::ActiveVersions(node.client, node.name, node.fsId, "/d");
  EXPECT_EQ(ids.count("/cut"), 0u);
  int vote = 0;
  EXPECT_TRUE(RestoreOne(group, node, "/first", &vote) == first);
  EXPECT_EQ(vote, 1);
  EXPECT_TRUE(RestoreOne(group, node, "/after", &vote) == after);
  EXPECT_EQ(vote, 1);
  node.client.SignOff();
}

}  // namespace
