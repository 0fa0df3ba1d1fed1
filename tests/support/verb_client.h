// Test support: the project's own verb client. It frames verbs by itself,
// byte by byte (short and extended headers, CRC verbs with their own CRC-32),
// so that it checks the program's framing from the outside instead of
// sharing it, and it can send what no correct peer sends (a wrong magic byte,
// a length that does not fit, a CRC verb of another version). It connects to
// a loopback port or works on a socket it is given; every wait is bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zoztest {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kVerbMagic = 0xA5;
constexpr uint8_t kExtendedMark = 8;
constexpr uint32_t kCrcVerbCode = 0x30000;

// A short verb: 2-byte total length, the code, the magic, then `body`.
Bytes ShortVerb(uint8_t code, const Bytes& body = {});
// An extended verb: 0, 0, 8, the magic, the 4-byte code, the 4-byte total
// length, then `body`.
Bytes ExtVerb(uint32_t code, const Bytes& body = {});
// A CRC verb announcing the verb of `coveredCode` whose CRC is `crc`.
Bytes CrcVerb(uint32_t crc, uint32_t coveredCode, uint8_t version = 0);
// CRC-32 as the protocol takes it: polynomial 0x04C11DB7, most significant
// bit first, from `start`, no reflection and no inversion.
uint32_t VerbCrc(const uint8_t* bytes, size_t length, uint32_t start = 0);
inline uint32_t VerbCrc(const Bytes& bytes) { return VerbCrc(bytes.data(), bytes.size()); }
// `n` bytes of a repeating pattern.
Bytes Pattern(size_t n, uint8_t seed = 1);
Bytes ToBytes(const std::string& text);

// Big-endian fields.
void PutTwo(Bytes& b, size_t at, uint32_t value);
void PutFour(Bytes& b, size_t at, uint32_t value);
uint32_t TwoAt(const Bytes& b, size_t at);
uint32_t FourAt(const Bytes& b, size_t at);

// One verb as it arrived: its bytes, header included.
struct Verb {
  Bytes bytes;
  bool extended() const { return bytes.size() > 2 && bytes[2] == kExtendedMark; }
  uint32_t code() const;
  uint32_t length() const;
  size_t headerLength() const { return extended() ? 12 : 4; }
  Bytes body() const {
    size_t header = headerLength();
    return bytes.size() > header ? Bytes(bytes.data() + header, bytes.data() + bytes.size()) : Bytes();
  }
};

class VerbClient {
 public:
  VerbClient() = default;
  // Takes over a connected socket (closed at destruction).
  explicit VerbClient(int fd) : fd_(fd) {}
  ~VerbClient();
  VerbClient(const VerbClient&) = delete;
  VerbClient& operator=(const VerbClient&) = delete;

  // Connects to 127.0.0.1:port, retrying until the bound (the listener may
  // still be starting).
  bool Connect(int port, int timeoutMs = 20000);
  // The same from the loopback address `source` (any of 127.0.0.0/8), so
  // that one test plays peers at several addresses.
  bool ConnectFrom(int port, const char* source, int timeoutMs = 20000);
  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void Close();
  // Stops sending: the peer reads the end of the connection.
  void ShutdownWrite();

  bool SendRaw(const uint8_t* bytes, size_t length);
  bool Send(const Bytes& verb) { return SendRaw(verb.data(), verb.size()); }
  // A verb given as its header and its body apart (the body straight from
  // the caller's memory, in one system call when the socket takes it).
  bool SendParts(const uint8_t* head, size_t headLength, const uint8_t* body, size_t bodyLength);
  // The verb behind a CRC verb that carries its CRC.
  bool SendWithCrc(const Bytes& verb);

  // Exactly `length` bytes, or nothing at the end of the connection, an
  // error or the bound.
  std::optional<Bytes> ReadRaw(size_t length, int timeoutMs = 20000);
  // Exactly `length` bytes into `out`: false at the end of the connection,
  // an error or the bound.
  bool ReadInto(uint8_t* out, size_t length, int timeoutMs = 20000);
  // The next verb (a CRC verb is a verb like any other here). With a
  // `dataSink`, the body of a Data or ExtendedData verb is appended to it
  // instead, straight from the socket, and the verb returned holds only its
  // header.
  std::optional<Verb> Receive(int timeoutMs = 20000, Bytes* dataSink = nullptr);
  // What takes the body of a data verb as it arrives; false stops the
  // receive (the verb is then not returned).
  using DataConsumer = std::function<bool(const uint8_t* bytes, size_t length)>;
  // As Receive with a data sink, but the body of a Data or ExtendedData verb
  // goes to `consume` from a buffer this client keeps from verb to verb, as
  // a client that writes what it restores and keeps no copy of the object.
  // As a restoring client reads, the socket is read ahead in large pieces
  // (up to 1 MiB a receive, the verbs behind included); a body may reach
  // `consume` in several pieces. Every read of this client takes the bytes
  // read ahead first.
  std::optional<Verb> ReceiveStreamed(int timeoutMs, const DataConsumer& consume);
  // True when the peer ends the connection within the bound (any bytes that
  // still arrive are skipped).
  bool WaitClosed(int timeoutMs = 20000);

 private:
  // The first bytes of the next verb, up to its body: false when none came.
  bool ReceiveHeader(Verb* v, int64_t end);
  // Bytes read ahead moved to `out`, at most `length`: how many.
  size_t TakeAhead(uint8_t* out, size_t length);
  // Receives into the read-ahead what the socket holds, until at least
  // `least` bytes more came (at most the room left): false at the end of
  // the connection, an error or the bound.
  bool FillAhead(size_t least, int64_t end);
  // Exactly `length` bytes (a few) moved to `out` from the read-ahead,
  // filled first when it holds fewer: false as FillAhead.
  bool TakeAheadExact(uint8_t* out, size_t length, int64_t end);
  // Receives into `into` (room for `room` bytes, `*got` of them there
  // already) until it holds at least `least`: false at the end of the
  // connection, an error or the bound.
  bool ReceiveAtLeast(uint8_t* into, size_t room, size_t least, int64_t end, size_t* got);
  // Waits until the socket holds `wanted` bytes (up to a bound) or the end:
  // false when the bound passed first.
  bool WaitReadable(size_t wanted, int64_t end);

  int fd_ = -1;
  Bytes ahead_;  // bytes received beyond what was taken, from aheadAt_ to aheadEnd_
  size_t aheadAt_ = 0;
  size_t aheadEnd_ = 0;
};

// Sends each verb at once (TCP_NODELAY): a small request waits for no
// acknowledgement of the one before. Every socket of the test clients that
// carries verbs sets it. False when the option could not be set.
bool SetNoDelay(int fd);
// A connected pair of loopback TCP sockets: the accepted one for the program,
// the connecting one for the peer.
bool SocketPair(int* programSide, int* peerSide);
// A TCP port from `low` to `high` that is free now on every address (an
// option such as TCPPORT accepts only a range); 0 when none was found.
int FreeTcpPortIn(int low, int high);

// What starting a program on a drawn port came to.
enum class PortStart { kListening, kTaken, kFailed };
// Starts a program that must listen on a port from `low` to `high`: since
// such an option cannot ask for port 0, a port that is free now is drawn
// and `start(port)` run; while it answers kTaken (another process bound the
// port between the draw and the program's bind), `start` has stopped that
// program and another port is drawn. The port the program listens on, or 0.
int StartOnFreeTcpPort(int low, int high, const std::function<PortStart(int port)>& start, int attempts = 10);
// From the program's output once it reports its TCP/IP listener: kListening
// (message 8200), kTaken (message 8202 for a port in use) or kFailed.
PortStart TcpListenOutcome(const std::string& output);

}  // namespace zoztest

// ---------------------------------------------------------------------------
// Sign-on verbs as a client sends them
// ---------------------------------------------------------------------------

namespace zoztest {

// Identify: a bare header.
Bytes IdentifyVerb();

// The fields of a SignOn (code 26; variable area from byte 42).
struct SignOnFields {
  uint8_t level = 102;
  std::string platform = "Linux86";
  uint8_t sessType = 4;
  uint8_t clientKind = 2;
  std::string name = "NODE1";
  std::string owner;
  Bytes language;
  uint8_t caps[16] = {};
  // Sets capability `bit` (byte bit / 8, mask 0x80 >> bit % 8).
  SignOnFields& Cap(int bit) {
    caps[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
    return *this;
  }
};
Bytes SignOnVerb(const SignOnFields& fields);

// SignOnEnhanced (code 27; variable area from byte 33): version fields, the
// first text, the character set and, for clients with capability 10, the
// administrator id, mask and affinity id.
struct SignOnEFields {
  uint16_t version = 5, release = 1, level = 8, sublevel = 3;
  std::string text1 = "OSLEVEL";
  uint8_t charSet = 21;
  std::string adminId;
  uint16_t authMask = 0;
  uint16_t affinityId = 0;
};
Bytes SignOnEnhancedVerb(const SignOnEFields& fields);

}  // namespace zoztest
