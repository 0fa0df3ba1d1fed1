/*
 * Builds and parses length-prefixed binary verbs, moves them over loopback TCP, and finds ports
 * for programs under test. The builders return whole byte vectors, which the client's send calls
 * write out in full, resuming after partial writes. On the way in, a fixed deadline is set once
 * per call and handed down to the wait on the socket. Bytes received early sit between aheadAt_
 * and aheadEnd_, and the verb and raw reads drain them before touching the socket, so streamed and
 * plain receives can be mixed on one connection.
 */
#include "tests/support/verb_client.h"

#include "tests/support/process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <random>
#include <thread>

namespace zoztest {

namespace {

// The most bytes a wait for data asks the socket to hold before it wakes
// the reader.
constexpr size_t kMostLowMark = 256 * 1024;
// The read-ahead of a streamed receive: what one recv may take at once.
constexpr size_t kAheadBytes = 1024 * 1024;

// Read from the steady clock, so a change of the wall clock neither shortens nor stretches a
// deadline.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Filled on the first call by the initializer of a static, which C++ runs once even when threads
// race for it.
const uint32_t* CrcTable() {
  static uint32_t table[256];
  static const bool built = [] {
    for (uint32_t i = 0; i < 256; ++i) {
      // The byte starts in the top 8 bits because the CRC runs most significant bit first. For i =
      // 1, seven shifts bring the bit to the top and the eighth shifts it out and leaves
      // 0x04C11DB7 as the entry.
      uint32_t r = i << 24;
      for (int bit = 0; bit < 8; ++bit) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
      table[i] = r;
    }
    return true;
  }();
  (void)built;
  return table;
}

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

bool SetNoDelay(int fd) {
  int on = 1;
  return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

// Overwrites bytes in place and does not grow the vector: at + 1 must already be inside it. Bits
// of the value above the low 16 are dropped.
void PutTwo(Bytes& b, size_t at, uint32_t value) {
  b[at] = static_cast<uint8_t>(value >> 8);
  b[at + 1] = static_cast<uint8_t>(value);
}

void PutFour(Bytes& b, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

uint32_t TwoAt(const Bytes& b, size_t at) { return (uint32_t{b[at]} << 8) | b[at + 1]; }

uint32_t FourAt(const Bytes& b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// The length field counts the 4 header bytes too and has only 16 bits, so a body of up to 65531
// bytes fits. An empty body with code 0x1D gives 00 04 1D A5.
Bytes ShortVerb(uint8_t code, const Bytes& body) {
  Bytes v(4);
  PutTwo(v, 0, static_cast<uint32_t>(4 + body.size()));
  v[2] = code;
  v[3] = kVerbMagic;
  v.insert(v.end(), body.begin(), body.end());
  return v;
}

// Bytes 0 and 1 stay zero; the real length goes into the four bytes at 8 and includes the 12
// header bytes.
Bytes ExtVerb(uint32_t code, const Bytes& body) {
  Bytes v(12, 0);
  v[2] = kExtendedMark;
  v[3] = kVerbMagic;
  PutFour(v, 4, code);
  PutFour(v, 8, static_cast<uint32_t>(12 + body.size()));
  v.insert(v.end(), body.begin(), body.end());
  return v;
}

// The body is the version byte, the CRC and the covered code, 9 bytes, so the whole verb is 21
// bytes long.
Bytes CrcVerb(uint32_t crc, uint32_t coveredCode, uint8_t version) {
  Bytes body(9);
  body[0] = version;
  PutFour(body, 1, crc);
  PutFour(body, 5, coveredCode);
  return ExtVerb(kCrcVerbCode, body);
}

// Passing the result back as `start` continues the CRC over the next piece, as there is no final
// inversion to undo.
uint32_t VerbCrc(const uint8_t* bytes, size_t length, uint32_t start) {
  const uint32_t* table = CrcTable();
  uint32_t value = start;
  for (size_t i = 0; i < length; ++i) value = (value << 8) ^ table[(value >> 24) ^ bytes[i]];
  return value;
}

// A linear congruential generator, so the same seed gives the same bytes on each run. Bits 16 to
// 23 are taken because the low bits of such a generator repeat after few steps. Seed 1 begins with
// 0xC6.
Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  uint32_t x = seed;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    b[i] = static_cast<uint8_t>(x >> 16);
  }
  return b;
}

Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Needs the complete header in `bytes`: 4 bytes for a short verb, 12 for an extended one.
uint32_t Verb::code() const { return extended() ? FourAt(bytes, 4) : bytes[2]; }

uint32_t Verb::length() const { return extended() ? FourAt(bytes, 8) : TwoAt(bytes, 0); }

VerbClient::~VerbClient() { Close(); }

bool VerbClient::Connect(int port, int timeoutMs) { return ConnectFrom(port, nullptr, timeoutMs); }

// Makes at least one attempt, even with a bound of 0, since the clock is checked only after a
// failed connect. A bad source address or a failed bind ends it at once, because waiting for the
// listener would not help.
bool VerbClient::ConnectFrom(int port, const char* source, int timeoutMs) {
  Close();
  int64_t end = NowMs() + timeoutMs;
  for (;;) {
    // Each attempt gets a new socket: after a failed connect the state of the old one is not
    // specified.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (source != nullptr) {
      // The port stays 0, so the kernel picks the local port and only the address is fixed.
      sockaddr_in from{};
      from.sin_family = AF_INET;
      if (inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
          bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0) {
        close(fd);
        return false;
      }
    }
    sockaddr_in a = Loopback(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
      SetNoDelay(fd);
      fd_ = fd;
      return true;
    }
    close(fd);
    if (NowMs() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void VerbClient::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  // Read-ahead bytes belong to the old connection; kept, they would be taken for the start of the
  // next one's first verb.
  aheadAt_ = aheadEnd_ = 0;
}

// Only the sending half is closed, so answers can still be received.
void VerbClient::ShutdownWrite() {
  if (fd_ >= 0) shutdown(fd_, SHUT_WR);
}

bool VerbClient::SendRaw(const uint8_t* bytes, size_t length) {
  size_t done = 0;
  while (done < length) {
    // With MSG_NOSIGNAL a connection the peer has closed shows up as a failed send instead of a
    // SIGPIPE that would end the test process.
    ssize_t n = send(fd_, bytes + done, length - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool VerbClient::SendParts(const uint8_t* head, size_t headLength, const uint8_t* body, size_t bodyLength) {
  // iovec has no const form; sendmsg only reads from these buffers.
  iovec parts[2] = {{const_cast<uint8_t*>(head), headLength}, {const_cast<uint8_t*>(body), bodyLength}};
  iovec* next = parts;
  int count = 2;
  for (;;) {
    // Empty parts are stepped over first, so a verb without a body works and two empty parts
    // succeed without a system call.
    while (count > 0 && next->iov_len == 0) {
      ++next;
      --count;
    }
    if (count == 0) return true;
    msghdr m{};
    m.msg_iov = next;
    m.msg_iovlen = static_cast<size_t>(count);
    ssize_t n = sendmsg(fd_, &m, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // Moves past what the kernel took, which may end inside either part. With a head of 12, a body
    // of 100 and 50 sent, the head is used up and the body goes on at its byte 38 with 62 left.
    for (size_t sent = static_cast<size_t>(n); sent > 0;) {
      size_t take = sent < next->iov_len ? sent : next->iov_len;
      next->iov_base = static_cast<uint8_t*>(next->iov_base) + take;
      next->iov_len -= take;
      sent -= take;
      if (next->iov_len == 0) {
        ++next;
        --count;
      }
    }
  }
}

// The CRC covers the whole verb, header included, and the covered code is read from that same
// header. The verb itself is not sent when sending the CRC verb failed.
bool VerbClient::SendWithCrc(const Bytes& verb) {
  Verb v{verb};
  return Send(CrcVerb(VerbCrc(verb), v.code())) && Send(verb);
}

size_t VerbClient::TakeAhead(uint8_t* out, size_t length) {
  size_t n = std::min(length, aheadEnd_ - aheadAt_);
  if (n > 0) std::copy_n(ahead_.data() + aheadAt_, n, out);
  aheadAt_ += n;
  return n;
}

bool VerbClient::WaitReadable(size_t wanted, int64_t end) {
  int64_t left = end - NowMs();
  if (left <= 0) return false;
  // The wait ends when the socket holds what is still wanted (up to a
  // bound), not at every piece that arrives: the sender is not
  // interrupted by a wake-up of this reader per piece. The mark goes back
  // to 1 after the wait, so nothing else reading the socket sees it.
  int mark = static_cast<int>(std::min<size_t>(wanted, kMostLowMark));
  // A mark of 1 is what the socket has anyway, so the two extra system calls are saved for single
  // bytes.
  bool marked = mark > 1 && setsockopt(fd_, SOL_SOCKET, SO_RCVLOWAT, &mark, sizeof mark) == 0;
  pollfd p{fd_, POLLIN, 0};
  int ready = poll(&p, 1, static_cast<int>(left));
  // Saved because resetting the mark may change errno before the result of poll is judged.
  int saved = errno;
  if (marked) {
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
  }
  // An interrupted wait counts as readable: the caller then tries recv again and returns here with
  // the time that is left.
  return ready == 1 || (ready < 0 && saved == EINTR);
}

// `least` must not exceed `room`. When enough is there already, as for an empty body, the socket
// is not touched; data that has already arrived is taken even if the deadline has passed.
bool VerbClient::ReceiveAtLeast(uint8_t* into, size_t room, size_t least, int64_t end, size_t* got) {
  while (*got < least) {
    // What has arrived is taken at once; the wait is only for a socket that
    // holds nothing yet.
    ssize_t n = recv(fd_, into + *got, room - *got, MSG_DONTWAIT);
    if (n > 0) {
      *got += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (!WaitReadable(least - *got, end)) return false;
  }
  return true;
}

bool VerbClient::FillAhead(size_t least, int64_t end) {
  if (ahead_.size() < kAheadBytes) ahead_.resize(kAheadBytes);
  // An empty read-ahead starts over at the front, which gives the next receive the whole buffer.
  if (aheadAt_ == aheadEnd_) aheadAt_ = aheadEnd_ = 0;
  // Unread bytes move to the front only when the tail is too short. With 4 unread bytes ending 2
  // bytes before the buffer's end and 4 more wanted, they are shifted down and the space behind
  // them becomes free.
  if (ahead_.size() - aheadEnd_ < least) {
    std::copy(ahead_.begin() + static_cast<std::ptrdiff_t>(aheadAt_),
              ahead_.begin() + static_cast<std::ptrdiff_t>(aheadEnd_), ahead_.begin());
    aheadEnd_ -= aheadAt_;
    aheadAt_ = 0;
  }
  size_t room = ahead_.size() - aheadEnd_;
  size_t got = 0;
  // `least` is cut to the room, since a body may be larger than the buffer; the caller then drains
  // it and fills again.
  bool ok = ReceiveAtLeast(ahead_.data() + aheadEnd_, room, std::min(least, room), end, &got);
  // Counted on failure as well, so bytes that came before the error stay readable.
  aheadEnd_ += got;
  return ok;
}

bool VerbClient::TakeAheadExact(uint8_t* out, size_t length, int64_t end) {
  size_t have = aheadEnd_ - aheadAt_;
  if (have < length && !FillAhead(length - have, end)) return false;
  TakeAhead(out, length);
  return true;
}

bool VerbClient::ReadInto(uint8_t* out, size_t length, int timeoutMs) {
  // What the read-ahead supplied counts as already received, so only the rest is asked of the
  // socket.
  size_t got = TakeAhead(out, length);
  return ReceiveAtLeast(out, length, length, NowMs() + timeoutMs, &got);
}

std::optional<Bytes> VerbClient::ReadRaw(size_t length, int timeoutMs) {
  Bytes out(length);
  if (!ReadInto(out.data(), length, timeoutMs)) return std::nullopt;
  return out;
}

namespace {
// Clamped to 0 once the deadline has passed; a read with 0 still takes data that is already there.
int Left(int64_t end) { return static_cast<int>(end - NowMs() > 0 ? end - NowMs() : 0); }
// 0x100 does not fit the one-byte code of a short verb, so it comes with an extended header.
bool IsDataVerb(uint32_t code) { return code == 7 || code == 0x100; }
}  // namespace

// Byte 2 tells the two header forms apart, so 4 bytes are read first and 8 more only for an
// extended header. Reading 12 at once could take bytes of the body or the next verb.
bool VerbClient::ReceiveHeader(Verb* v, int64_t end) {
  v->bytes.resize(4);
  if (!ReadInto(v->bytes.data(), 4, Left(end))) return false;
  if (v->extended()) {
    v->bytes.resize(12);
    if (!ReadInto(v->bytes.data() + 4, 8, Left(end))) return false;
  }
  return true;
}

std::optional<Verb> VerbClient::Receive(int timeoutMs, Bytes* dataSink) {
  int64_t end = NowMs() + timeoutMs;
  Verb v;
  if (!ReceiveHeader(&v, end)) return std::nullopt;
  uint32_t length = v.length();
  size_t header = v.headerLength();
  if (length < header) return v;  // nothing more can be read in step
  size_t body = length - header;
  if (dataSink != nullptr && IsDataVerb(v.code())) {
    // An offset, not a pointer: the resize may move the sink's memory.
    size_t at = dataSink->size();
    dataSink->resize(at + body);
    if (!ReadInto(dataSink->data() + at, body, Left(end))) {
      // Takes back the room added for this body, so after a failure the sink holds just the
      // earlier bodies.
      dataSink->resize(at);
      return std::nullopt;
    }
    return v;
  }
  v.bytes.resize(length);
  if (!ReadInto(v.bytes.data() + header, body, Left(end))) return std::nullopt;
  return v;
}

std::optional<Verb> VerbClient::ReceiveStreamed(int timeoutMs, const DataConsumer& consume) {
  int64_t end = NowMs() + timeoutMs;
  Verb v;
  // The header from the read-ahead: what the socket holds is taken in one
  // receive, the verbs that follow included.
  v.bytes.resize(4);
  if (!TakeAheadExact(v.bytes.data(), 4, end)) return std::nullopt;
  if (v.extended()) {
    v.bytes.resize(12);
    if (!TakeAheadExact(v.bytes.data() + 4, 8, end)) return std::nullopt;
  }
  uint32_t length = v.length();
  size_t header = v.headerLength();
  if (length < header) return v;
  size_t body = length - header;
  if (!IsDataVerb(v.code())) {
    v.bytes.resize(length);
    // ReadInto drains the read-ahead before the socket, so this body continues exactly where the
    // header ended.
    if (!ReadInto(v.bytes.data() + header, body, Left(end))) return std::nullopt;
    return v;
  }
  // The body goes to the consumer straight from the read-ahead, in the
  // pieces that arrived.
  while (body > 0) {
    // Filled only when empty, so bytes that came along with the header reach the consumer first.
    if (aheadAt_ == aheadEnd_ && !FillAhead(body, end)) return std::nullopt;
    size_t n = std::min(body, aheadEnd_ - aheadAt_);
    // After a refusal the rest of the body is still unread, so the connection no longer stands at
    // the start of a verb.
    if (!consume(ahead_.data() + aheadAt_, n)) return std::nullopt;
    aheadAt_ += n;
    body -= n;
  }
  return v;
}

bool VerbClient::WaitClosed(int timeoutMs) {
  int64_t end = NowMs() + timeoutMs;
  aheadAt_ = aheadEnd_ = 0;
  uint8_t buffer[4096];
  for (;;) {
    int64_t left = end - NowMs();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready != 1) return false;
    ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
    if (n == 0) return true;
    // A reset ends the connection too, so it counts as closed.
    if (n < 0) return errno == ECONNRESET;
  }
}

bool SocketPair(int* programSide, int* peerSide) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return false;
  // Port 0 lets the kernel choose; getsockname below writes the chosen port back into `a` for the
  // connect.
  sockaddr_in a = Loopback(0);
  socklen_t length = sizeof(a);
  bool ok = bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && listen(listener, 1) == 0 &&
            getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length) == 0;
  int client = ok ? socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
  // Works in one thread: the kernel completes the connection into the listen queue, so connect
  // returns before accept4 is called.
  ok = client >= 0 && connect(client, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  int server = ok ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  close(listener);
  if (server < 0) {
    if (client >= 0) close(client);
    return false;
  }
  SetNoDelay(server);
  SetNoDelay(client);
  *programSide = server;
  *peerSide = client;
  return true;
}

}  // namespace zoztest

namespace zoztest {

// Both ends of the range can be drawn, and `low` must not exceed `high`. The probe socket is
// closed before the return, so the port is not reserved.
int FreeTcpPortIn(int low, int high) {
  std::random_device seed;
  std::mt19937 random(seed());
  std::uniform_int_distribution<int> pick(low, high);
  for (int attempt = 0; attempt < 200; ++attempt) {
    int port = pick(random);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    close(fd);
    if (free) return port;
  }
  return 0;
}

int StartOnFreeTcpPort(int low, int high, const std::function<PortStart(int port)>& start, int attempts) {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    int port = FreeTcpPortIn(low, high);
    if (port == 0) return 0;
    PortStart outcome = start(port);
    if (outcome == PortStart::kListening) return port;
    if (outcome == PortStart::kFailed) return 0;
  }
  return 0;
}

// Each run of blanks, tabs and line ends becomes one blank, so "in\n  use" turns into "in use".
std::string Flat(const std::string& text) {
  std::string out;
  bool blank = false;
  for (char c : text) {
    bool space = c == ' ' || c == '\n' || c == '\r' || c == '\t';
    if (space && !blank) out += ' ';
    if (!space) out += c;
    blank = space;
  }
  return out;
}

// The output is flattened first so that a message wrapped at a blank still matches. BQX8202E with
// any other error number is kFailed, since another port would not cure it.
PortStart TcpListenOutcome(const std::string& output) {
  std::string flat = Flat(output);
  if (flat.find("BQX8200I") != std::string::npos) return PortStart::kListening;
  if (flat.find("BQX8202E") != std::string::npos &&
      flat.find("(error " + std::to_string(EADDRINUSE) + ")") != std::string::npos)
    return PortStart::kTaken;
  return PortStart::kFailed;
}

}  // namespace zoztest

// ---------------------------------------------------------------------------
// Sign-on verbs
// ---------------------------------------------------------------------------

namespace zoztest {

Bytes IdentifyVerb() { return ShortVerb(0x1D); }

namespace {
// Appends `text` to the variable area and writes its offset/length pair at
// `at` (offsets count from the start of the variable area).
void AddField(Bytes& verb, size_t fixed, size_t at, const Bytes& text) {
  // The offset is taken before the text is appended, so it points at the text's first byte. With
  // platform "Linux86" and name "NODE1", the pairs are 0/7 and 7/5, and an empty owner gets 12/0.
  PutTwo(verb, at, static_cast<uint32_t>(verb.size() - fixed));
  PutTwo(verb, at + 2, static_cast<uint32_t>(text.size()));
  verb.insert(verb.end(), text.begin(), text.end());
}
}  // namespace

Bytes SignOnVerb(const SignOnFields& f) {
  constexpr size_t kFixed = 42;
  Bytes v(kFixed, 0);
  v[2] = 0x1A;
  v[3] = kVerbMagic;
  v[4] = f.level;
  v[9] = f.sessType;
  v[10] = f.clientKind;
  v[19] = 1;
  v[24] = 24;
  v[25] = 25;
  // The 16 capability bytes fill 26 to 41, right up to the variable area at 42.
  for (int i = 0; i < 16; ++i) v[26 + i] = f.caps[i];
  AddField(v, kFixed, 5, ToBytes(f.platform));
  AddField(v, kFixed, 11, ToBytes(f.name));
  AddField(v, kFixed, 15, ToBytes(f.owner));
  AddField(v, kFixed, 20, f.language);
  // Written last, because the total is known only once the texts are appended.
  PutTwo(v, 0, static_cast<uint32_t>(v.size()));
  return v;
}

Bytes SignOnEnhancedVerb(const SignOnEFields& f) {
  constexpr size_t kFixed = 33;
  Bytes v(kFixed, 0);
  v[2] = 0x1B;
  v[3] = kVerbMagic;
  PutTwo(v, 4, f.version);
  PutTwo(v, 6, f.release);
  PutTwo(v, 8, f.level);
  PutTwo(v, 10, f.sublevel);
  AddField(v, kFixed, 12, ToBytes(f.text1));
  v[16] = f.charSet;
  AddField(v, kFixed, 17, ToBytes(f.adminId));
  PutTwo(v, 21, f.authMask);
  PutTwo(v, 23, f.affinityId);
  PutTwo(v, 0, static_cast<uint32_t>(v.size()));
  return v;
}

}  // namespace zoztest
