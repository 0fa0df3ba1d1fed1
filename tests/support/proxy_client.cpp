// The proxy side of the web proxy exchange (tests/support/proxy_client.h).
#include "tests/support/proxy_client.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "tests/support/node_client.h"

namespace zoztest {

Bytes ProxyClientVerb(const std::string& name, int offset, int length) {
  Bytes body(5, 0);
  PutTwo(body, 1, offset < 0 ? 0 : static_cast<uint32_t>(offset));
  PutTwo(body, 3, length < 0 ? static_cast<uint32_t>(name.size()) : static_cast<uint32_t>(length));
  Bytes text = ToBytes(name);
  body.insert(body.end(), text.begin(), text.end());
  return ShortVerb(0x5E, body);
}

int ProxyClient::Begin(int port, const Bytes& proxyVerb) {
  if (!peer_.Connect(port)) return -1;
  if (!peer_.Send(IdentifyVerb())) return -1;
  auto identify = peer_.Receive();
  if (!identify) return -1;
  if (!peer_.Send(proxyVerb)) return -1;
  auto resp = peer_.Receive();
  if (!resp || resp->code() != 0x1C || resp->bytes.size() < 9) return -1;
  return resp->bytes[8];
}

int ProxyClient::Prove(const std::string& password) {
  key_ = Random8(31);
  if (!ClientProve(peer_, password, key_)) return -1;
  auto result = peer_.Receive();
  if (!result || result->bytes.size() < 12) return -1;
  return result->bytes[11];
}

namespace {

// Whether the socket's send queue empties (every byte acknowledged by the
// peer) within the bound; the segments leave at once (no Nagle delay).
bool SendQueueEmpty(int fd, int timeoutMs) {
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int queued = 0;
    if (ioctl(fd, SIOCOUTQ, &queued) != 0) return false;
    if (queued == 0) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

bool ProxyClient::Send(const std::string& command, int pieces) {
  Bytes clear = ToBytes(command);
  Bytes data = Encipher(key_, clear);
  if (pieces < 1) pieces = 1;
  // Pieces of whole cipher blocks, as the program can tell a piece from the
  // command's end only by its text.
  size_t step = (data.size() + static_cast<size_t>(pieces) - 1) / static_cast<size_t>(pieces);
  step = (step + 7) / 8 * 8;
  for (size_t at = 0; at < data.size(); at += step) {
    size_t n = data.size() - at < step ? data.size() - at : step;
    if (!peer_.SendRaw(data.data() + at, n)) return false;
    // Each piece leaves in segments of its own: the next one is sent once
    // the peer has taken this one off the socket's send queue.
    if (at + n < data.size() && !SendQueueEmpty(peer_.fd(), 5000)) return false;
  }
  return true;
}

std::optional<ProxyAnswer> ProxyClient::Read(int timeoutMs) {
  ProxyAnswer answer;
  for (;;) {
    auto byte = peer_.ReadRaw(1, timeoutMs);
    if (!byte) return std::nullopt;
    if ((*byte)[0] == 0) break;
    answer.line += static_cast<char>((*byte)[0]);
    if (answer.line.size() > 64) return std::nullopt;
  }
  if (answer.line.compare(0, 6, "RC_OK ") != 0) return answer;
  size_t n = static_cast<size_t>(std::stoul(answer.line.substr(6)));
  auto block = peer_.ReadRaw(n, timeoutMs);
  if (!block) return std::nullopt;
  answer.blockSize = n;
  Bytes clear = Decipher(key_, *block);
  size_t end = 0;
  while (end < clear.size() && clear[end] != 0) ++end;
  answer.page.assign(reinterpret_cast<const char*>(clear.data()), end);
  return answer;
}

}  // namespace zoztest
