// The TCP/IP and HTTP communication method: one acceptor thread per port
// (TCPPORT, HTTPPORT), one session thread per accepted connection that hands
// the connection's callbacks to the session start, the buffered send and
// receive callbacks, Abort, and outbound connections to other servers
// (tcpOpen; the address is resolved by GetHostNumber, verb/host_hex.cpp).
// The shared parts (session locks, open routines) are in
// session/comm_methods.cpp. See session/README.md ("Communication
// methods") for the ownership of a connection's descriptor.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tr.h"
#include "contract/comm.h"
#include "session/comm_int.h"
#include "contract/sm.h"
#include "contract/sm_desc.h"
#include "contract/verb.h"

namespace {

constexpr int32_t kAcceptedBufferSize = 16384;
constexpr int32_t kOutboundBufferSize = 4180;
// The connections the system holds for the acceptor before it takes them:
// as many as the system allows (it caps the figure at its own limit), so
// that a burst of clients waits in that queue, taken as fast as the
// acceptor runs, instead of in the back-off of their connection's
// handshake, which grows to many seconds when a short queue is full. The
// acceptor takes or closes each one at once, within its own bounds.
constexpr int kListenBacklog = SOMAXCONN;
constexpr int kDumpBytesPerLine = 40;
// HALT waits for an acceptor in steps of a second, waking it again at each.
constexpr int kHaltStepMs = 1000;
constexpr int kHaltSteps = 30;
// An accept that fails for want of descriptors or buffers is tried again
// after this pause on the program's clock.
constexpr int kAcceptRetryMs = 250;

// Accept errors that pass once descriptors or buffers free up, or that
// concern only the one connection.
bool PassingAcceptError(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ECONNABORTED;
}

// ---------------------------------------------------------------------------
// Connection record
// ---------------------------------------------------------------------------

// One connection. An accepted one belongs to its session thread, which alone
// closes the descriptor and frees the record; an outbound one belongs to the
// session layer until its Abort. `aborted` and `cancelled` are read without
// the session lock by the loops of Send and Recv.
struct TcpConnection {
  int32_t sessionNumber;
  int32_t socket;
  int32_t bufferSize;
  int32_t receiveCount;            // bytes not yet consumed in the receive buffer
  int32_t currentThread;           // the thread last blocked in this connection
  sockaddr_in peer;
  std::atomic<int32_t> httpMode;
  std::atomic<int32_t> aborted;    // shut down; every call fails
  std::atomic<int32_t> cancelled;  // an Abort or the session's end is under way
  int32_t outbound;
  int32_t lockCreated;             // Begin created the session lock
  int32_t holding;                 // Flush leaves the bytes buffered (tcpHoldAnswers)
  int32_t heldFlushes;             // Flush calls held since the socket was last read
  std::atomic<int32_t> starting;   // counted in gStarting until Begin or the end
  std::atomic<int32_t> waitBoundMs;  // a read that waits longer fails (0: no bound)
  std::atomic<int32_t> sendBoundMs;  // the bound the socket's sends carry (SO_SNDTIMEO) so far
  std::atomic<int32_t> boundPassed;  // the last failed read waited out the bound
  std::atomic<int32_t> socketWait;   // the session's thread is in a read of the socket
  std::atomic<uint64_t> bytesTaken;  // what the session's reads have taken from the socket
  int32_t spinNext;                  // the next read that must wait spins first (ReceiveSome)
  int32_t spinUs;                    // for up to this long, or not at all (NextSpin)
  int32_t spinMisses;                // spins in a row that the bytes came after
  int32_t sleptUnspun;               // reads that slept without a spin since the last one
  // TCPDATA: bytes of an administrative command still to come in the
  // current call's direction, shown only as a count (they may hold a
  // password).
  uint32_t sendMaskLeft;
  uint32_t recvMaskLeft;
  // Outbound: one reference for the session layer (dropped by Abort) and one
  // for each call in progress; the last one closes and frees.
  std::atomic<int32_t> references;
  unsigned char* sendBuffer;
  unsigned char* sendPosition;
  unsigned char* recvBuffer;
  unsigned char* recvPosition;
};

// The receive's spin (ReceiveSome, below).
constexpr int64_t kReceiveSpinUs = 50;
constexpr int32_t kSpinMissesToStop = 4;
constexpr int32_t kSpinProbeReads = 8;
constexpr int64_t kSpinKeepUs = 1000;

TcpConnection* NewConnection(int32_t socket, int32_t bufferSize, const sockaddr_in& peer, int32_t httpMode) {
  void* memory = PK_ALLOC(sizeof(TcpConnection));
  if (memory == nullptr) return nullptr;
  auto* c = new (memory) TcpConnection;
  c->sessionNumber = 0;
  c->socket = socket;
  c->bufferSize = bufferSize;
  c->receiveCount = 0;
  c->currentThread = pkGetThreadId();
  c->peer = peer;
  c->httpMode.store(httpMode);
  c->aborted.store(0);
  c->cancelled.store(0);
  c->socketWait.store(0);
  c->bytesTaken.store(0);
  c->spinNext = 1;
  c->spinUs = static_cast<int32_t>(kReceiveSpinUs);
  c->spinMisses = 0;
  c->sleptUnspun = 0;
  c->outbound = 0;
  c->lockCreated = 0;
  c->holding = 0;
  c->heldFlushes = 0;
  c->starting.store(0);
  c->waitBoundMs.store(0);
  c->sendBoundMs.store(0);
  c->boundPassed.store(0);
  c->sendMaskLeft = c->recvMaskLeft = 0;
  c->references.store(1);
  c->sendBuffer = c->sendPosition = nullptr;
  c->recvBuffer = c->recvPosition = nullptr;
  return c;
}

// Frees the buffers and the record (the descriptor is closed already).
void FreeConnection(TcpConnection* c) {
  if (c->sendBuffer != nullptr) PK_FREE(c->sendBuffer);
  if (c->recvBuffer != nullptr) PK_FREE(c->recvBuffer);
  c->~TcpConnection();
  PK_FREE(c);
}

void CloseAndFree(TcpConnection* c) {
  if (c->socket >= 0) close(c->socket);
  c->socket = -1;
  FreeConnection(c);
}

// Keeps an outbound connection alive for the length of a call: the last of
// the call and the session layer's reference (dropped by Abort) frees it.
class CallGuard {
 public:
  explicit CallGuard(TcpConnection* c) : c_(c->outbound != 0 ? c : nullptr) {
    if (c_ != nullptr) c_->references.fetch_add(1);
  }
  ~CallGuard() {
    if (c_ != nullptr && c_->references.fetch_sub(1) == 1) CloseAndFree(c_);
  }
  CallGuard(const CallGuard&) = delete;
  CallGuard& operator=(const CallGuard&) = delete;

 private:
  TcpConnection* c_;
};

int32_t Buffered(const TcpConnection* c) { return static_cast<int32_t>(c->sendPosition - c->sendBuffer); }

bool Interrupted(const TcpConnection* c) { return c->cancelled.load() != 0 || c->aborted.load() != 0; }

void DottedAddress(const sockaddr_in& address, char* text, size_t size) {
  if (inet_ntop(AF_INET, &address.sin_addr, text, static_cast<socklen_t>(size)) == nullptr && size > 0) text[0] = '\0';
}

// ---------------------------------------------------------------------------
// Trace of the bytes moved (TCPDATA)
// ---------------------------------------------------------------------------

void DumpBytes(const unsigned char* bytes, int length) {
  char threadId[16];
  pkPrtThreadId(pkGetThreadId(), threadId);
  char line[32 + kDumpBytesPerLine * 2 + 8];
  for (int offset = 0; offset < length; offset += kDumpBytesPerLine) {
    int count = length - offset < kDumpBytesPerLine ? length - offset : kDumpBytesPerLine;
    int used = std::snprintf(line, sizeof(line), "<%s> Hex   ->", threadId);
    for (int i = 0; i < count; ++i)
      used += std::snprintf(line + used, sizeof(line) - used, "%.2X", bytes[offset + i]);
    TrPrintf(__FILE__, __LINE__, "%s<-\n", line);
    used = std::snprintf(line, sizeof(line), "<%s> Ascii ->", threadId);
    for (int i = 0; i < count; ++i) {
      unsigned char ch = bytes[offset + i];
      line[used++] = std::isprint(ch) ? static_cast<char>(ch) : '.';
    }
    line[used] = '\0';
    TrPrintf(__FILE__, __LINE__, "%s<-\n", line);
  }
}

// The bytes of one Send or Recv call under TCPDATA. The verb layer moves a
// verb's header and body in calls of their own, so a call that begins a verb
// begins with its header: the body of an administrative command (AdmCmd,
// whose text may hold a password) is shown as a count only, in this call
// and, through `maskLeft`, in the calls that carry the rest of it.
void DumpCall(const unsigned char* bytes, int length, uint32_t* maskLeft) {
  char threadId[16];
  pkPrtThreadId(pkGetThreadId(), threadId);
  int at = 0;
  while (at < length) {
    if (*maskLeft > 0) {
      int n = *maskLeft < static_cast<uint32_t>(length - at) ? static_cast<int>(*maskLeft) : length - at;
      TrPrintf(__FILE__, __LINE__, "<%s> (%d bytes of an administrative command not shown)\n", threadId, n);
      *maskLeft -= static_cast<uint32_t>(n);
      at += n;
      continue;
    }
    const unsigned char* v = bytes + at;
    int left = length - at;
    uint32_t header = 0, verbLength = 0;
    if (left >= 4 && v[3] == 0xA5 && v[2] == VERB_AdmCmd) {
      header = 4;
      verbLength = GetTwo(v);
    } else if (left >= 12 && v[2] == 8 && v[3] == 0xA5 && GetFour(v + 4) == VERB_AdmCmd) {
      header = 12;
      verbLength = GetFour(v + 8);
    }
    if (header == 0) {
      DumpBytes(v, left);
      return;
    }
    DumpBytes(v, static_cast<int>(header));
    at += static_cast<int>(header);
    *maskLeft = verbLength > header ? verbLength - header : 0;
  }
}

// ---------------------------------------------------------------------------
// Socket transfers
// ---------------------------------------------------------------------------

// After a failed send: true when it is to be tried again (a signal, and the
// connection is neither being cancelled nor aborted); else the failure is
// reported (unless the connection was interrupted) and false.
bool RetrySend(TcpConnection* c) {
  int error = errno;
  if ((error == EAGAIN || error == EWOULDBLOCK) && c->sendBoundMs.load() > 0) {
    // A peer that takes nothing within the bound (SO_SNDTIMEO) is taken for
    // gone, as one that sends nothing is.
    TRACE(TR_TCPINFO, "Session %d: nothing taken within %d ms\n", static_cast<int>(c->sessionNumber),
          static_cast<int>(c->sendBoundMs.load()));
    c->boundPassed.store(1);
    return false;
  }
  if (error == EINTR) {
    if (!Interrupted(c)) return true;
    TRACE(TR_TCPINFO, "write broken for cancellation on session %d\n", static_cast<int>(c->sessionNumber));
    return false;
  }
  if (!Interrupted(c)) outMsgf(8213, static_cast<int>(c->socket), error);
  return false;
}

// Gives the socket's sends the connection's bound (tcpSetWaitBound) before
// each send: the socket option is set only when the bound changed since the
// last send, so that a bound set and taken off around a read that the
// answer already waits for costs no call.
void ApplySendBound(TcpConnection* c) {
  const int32_t ms = c->waitBoundMs.load();
  if (ms == c->sendBoundMs.load() || c->socket < 0) return;
  timeval limit{};
  if (ms > 0) {
    limit.tv_sec = ms / 1000;
    limit.tv_usec = static_cast<suseconds_t>(ms % 1000) * 1000;
  }
  if (setsockopt(c->socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit)) == 0) c->sendBoundMs.store(ms);
}

// Writes all `length` bytes: 0 or -1. A write interrupted by a signal goes on
// unless the connection is being cancelled or is aborted.
int WriteAll(TcpConnection* c, const unsigned char* bytes, int32_t length) {
  int32_t done = 0;
  while (done < length) {
    ApplySendBound(c);
    ssize_t n = send(c->socket, bytes + done, static_cast<size_t>(length - done), MSG_NOSIGNAL);
    if (n < 0) {
      if (RetrySend(c)) continue;
      return -1;
    }
    done += static_cast<int32_t>(n);
  }
  return 0;
}

// Writes the send buffer out; only called with bytes in it.
int FlushSendBuffer(TcpConnection* c) {
  int32_t length = Buffered(c);
  if (length <= 0) {
    OUT_DIAG("FlushBuffer (TCP): dataLen is %d. Session %d terminating.~", static_cast<int>(length),
             static_cast<int>(c->sessionNumber));
    return -1;
  }
  if (WriteAll(c, c->sendBuffer, length) != 0) return -1;
  // The bytes were dumped by the Send calls that buffered them.
  if (TR_ENABLED(TR_TCPDATA)) TrPrintf(__FILE__, __LINE__, "FlushBuffer: flushed %d bytes\n", static_cast<int>(length));
  c->sendPosition = c->sendBuffer;
  return 0;
}

// Writes `count` parts in gathering writes until all are out: 0 or -1.
int WriteParts(TcpConnection* c, iovec* parts, int count) {
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = static_cast<size_t>(count);
  for (;;) {
    while (message.msg_iovlen > 0 && message.msg_iov[0].iov_len == 0) {
      ++message.msg_iov;
      --message.msg_iovlen;
    }
    if (message.msg_iovlen == 0) return 0;
    ApplySendBound(c);
    ssize_t n = sendmsg(c->socket, &message, MSG_NOSIGNAL);
    if (n < 0) {
      if (RetrySend(c)) continue;
      return -1;
    }
    // Past what was written: whole parts dropped, the first one left cut.
    size_t done = static_cast<size_t>(n);
    while (message.msg_iovlen > 0 && done >= message.msg_iov[0].iov_len) {
      done -= message.msg_iov[0].iov_len;
      ++message.msg_iov;
      --message.msg_iovlen;
    }
    if (message.msg_iovlen > 0) {
      message.msg_iov[0].iov_base = static_cast<unsigned char*>(message.msg_iov[0].iov_base) + done;
      message.msg_iov[0].iov_len -= done;
    }
  }
}

// Writes the send buffer and then `length` bytes of the caller in one
// gathering write, so that a small verb header buffered before a large body
// does not cost a transfer of its own: 0 or -1. The bytes on the socket are
// those of a flush followed by WriteAll.
int FlushSendBufferWith(TcpConnection* c, const unsigned char* bytes, int32_t length) {
  int32_t buffered = Buffered(c);
  if (buffered <= 0) return WriteAll(c, bytes, length);
  iovec parts[2] = {{c->sendBuffer, static_cast<size_t>(buffered)},
                    {const_cast<unsigned char*>(bytes), static_cast<size_t>(length)}};
  if (WriteParts(c, parts, 2) != 0) return -1;
  if (TR_ENABLED(TR_TCPDATA)) TrPrintf(__FILE__, __LINE__, "FlushBuffer: flushed %d bytes\n", static_cast<int>(buffered));
  c->sendPosition = c->sendBuffer;
  return 0;
}

// The result of a receive without waiting that found nothing to read.
constexpr ssize_t kWouldWait = -2;

// A read that finds nothing spins on the socket for up to kReceiveSpinUs
// before it sleeps: between the two ends of a session that take turns (an
// agent's requests and its database server's answers, a read-ahead's answers)
// the next bytes mostly come within a few tens of microseconds, and a thread
// woken from sleep for them on another processor waits as long again before
// it runs. The spin follows only a read whose wait ended within
// kSpinKeepUs: after a longer one (a client thinking, a peer busy for a
// while) the next read sleeps at once, and a short wait turns the spin on
// again. Whether it spins follows the connection's waits too (NextSpin):
// after kSpinMissesToStop spins in a row that the bytes came after (the
// thread slept anyway), the reads sleep at once, so that on a loaded
// machine, where the peer's answers come later than a spin lasts, no
// processor is kept busy for nothing from the threads that have work (the
// peer's among them). A read whose bytes came within kReceiveSpinUs all the
// same, and every kSpinProbeReads-th read that slept without a spin, turn
// the spin on again: one that catches its bytes keeps it. The bytes read
// and every result are those of the read without it.

// The spin of connection `c` after a read that waited `waitedUs` (from the
// start of its spin, if any, to its bytes).
void NextSpin(TcpConnection* c, int64_t waitedUs) {
  const int32_t full = static_cast<int32_t>(kReceiveSpinUs);
  if (waitedUs >= kSpinKeepUs) {
    // A peer busy for a while: the next read sleeps at once, and a short
    // wait then turns the spin on again.
    c->spinNext = 0;
    c->spinUs = full;
    c->spinMisses = 0;
    c->sleptUnspun = 0;
    return;
  }
  c->spinNext = 1;
  if (waitedUs < kReceiveSpinUs || (c->spinUs > 0 && waitedUs <= c->spinUs)) {
    // Caught by the spin, or bytes that a spin would have caught.
    c->spinUs = full;
    c->spinMisses = 0;
    c->sleptUnspun = 0;
  } else if (c->spinUs > 0) {
    // Spun for nothing.
    if (++c->spinMisses >= kSpinMissesToStop) c->spinUs = 0;
    c->sleptUnspun = 0;
  } else if (++c->sleptUnspun >= kSpinProbeReads) {
    // Asleep for a while: the next read tries a spin again, and one more
    // miss stops it again.
    c->spinUs = full;
    c->spinMisses = kSpinMissesToStop - 1;
    c->sleptUnspun = 0;
  }
}

// The longest real wait between two looks at the clock in a bounded read.
constexpr int64_t kBoundSliceMs = 1000;

// Reads what the socket has, up to `size` bytes, into `target`: the count
// (at least 1), or -1 when the connection failed, was closed or was aborted.
// With MSG_DONTWAIT in `flags`, kWouldWait when the socket has nothing yet.
ssize_t ReceiveSome(TcpConnection* c, unsigned char* target, size_t size, int flags = 0) {
  if (c->aborted.load() != 0) return -1;
  // While it reads, the thread waits on the peer; before and after, the
  // program works for the session (PeerSilentMs).
  struct SocketWait {
    TcpConnection* c;
    explicit SocketWait(TcpConnection* connection) : c(connection) { c->socketWait.store(1); }
    ~SocketWait() { c->socketWait.store(0); }
  } waiting(c);
  const bool mayWait = (flags & MSG_DONTWAIT) == 0;
  std::chrono::steady_clock::time_point waitStart{};
  // The spin receives without waiting until the bytes come (they are read
  // by the same call that finds them), a cancel or an Abort is under way, or
  // the connection's spin has passed; then the read waits as it would have.
  // Its clock starts at its first miss: bytes there at the first look were
  // not waited for, and cost no clock read.
  bool spinning = false;
  bool timed = false;
  std::chrono::steady_clock::time_point spinUntil{};
  if (mayWait) {
    spinning = c->spinNext != 0 && c->spinUs > 0;
    if (!spinning) {
      waitStart = std::chrono::steady_clock::now();
      timed = true;
    }
  }
  int32_t bound = mayWait ? c->waitBoundMs.load() : 0;
  for (;;) {
    if (!spinning && bound > 0) {
      // A peer that sends nothing within the bound is taken for gone: the
      // read fails as for a broken connection. The bound is on the
      // program's clock, looked at again at least every second, so that a
      // clock that a test moves on or speeds up ends the wait as the time
      // would.
      pollfd p{c->socket, POLLIN, 0};
      int64_t until = pkMonotonicMs() + bound;
      for (;;) {
        int64_t left = until - pkMonotonicMs();
        int64_t slice = left > 0 ? pkRealWaitMs(left) : 0;
        if (slice > kBoundSliceMs) slice = kBoundSliceMs;
        int ready = left > 0 ? poll(&p, 1, static_cast<int>(slice)) : 0;
        if (ready > 0) break;
        if (ready == 0 && left > 0) continue;
        if (ready < 0 && errno == EINTR && !Interrupted(c)) continue;
        TRACE(TR_TCPINFO, "Session %d: no answer within %d ms\n", static_cast<int>(c->sessionNumber),
              static_cast<int>(bound));
        c->boundPassed.store(1);
        return -1;
      }
      bound = 0;
    }
    ssize_t n = recv(c->socket, target, size, spinning ? flags | MSG_DONTWAIT : flags);
    if (n < 0) {
      int error = errno;
      if (spinning && (error == EAGAIN || error == EWOULDBLOCK || error == EINTR)) {
        if (c->aborted.load() != 0) return -1;
        if (!timed) {
          waitStart = std::chrono::steady_clock::now();
          spinUntil = waitStart + std::chrono::microseconds(c->spinUs);
          timed = true;
        } else if (std::chrono::steady_clock::now() >= spinUntil) {
          spinning = false;
        }
        if (c->cancelled.load() != 0) spinning = false;
        continue;
      }
      if (error == EINTR && !Interrupted(c)) continue;
      if ((flags & MSG_DONTWAIT) != 0 && (error == EAGAIN || error == EWOULDBLOCK)) return kWouldWait;
      if (error != EINTR && TR_ENABLED(TR_TCPINFO)) outMsgf(8215, static_cast<int>(c->socket), error);
      return -1;
    }
    if (n == 0) {
      TRACE(TR_TCPINFO, "Session %d: zero bytes read\n", static_cast<int>(c->sessionNumber));
      return -1;
    }
    // The wait on the peer is over before the bytes count as taken: in
    // between, more bytes received than taken show that the thread has them
    // (PeerSilentMs).
    c->socketWait.store(0);
    c->bytesTaken.fetch_add(static_cast<uint64_t>(n));
    if (mayWait)
      NextSpin(c, timed ? std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                                   waitStart)
                              .count()
                        : 0);
    // The bytes are dumped as the Recv calls take them.
    if (TR_ENABLED(TR_TCPDATA)) TrPrintf(__FILE__, __LINE__, "tcpRecv: %d bytes read\n", static_cast<int>(n));
    return n;
  }
}

// As ReceiveSome, for a Recv. Bytes still buffered to send (answers held,
// tcpHoldAnswers) stay while the socket has bytes to read at once; before a
// read that would wait they are written out, so that a peer waiting for them
// is never waited for. The socket is tried without waiting only when the
// last read brought the requests of two held answers or more: a peer that
// sends one request at a time gets its answer with no extra call.
ssize_t ReceiveForRecv(TcpConnection* c, unsigned char* target, size_t size) {
  if (Buffered(c) > 0) {
    ssize_t n = c->heldFlushes >= 2 ? ReceiveSome(c, target, size, MSG_DONTWAIT) : kWouldWait;
    c->heldFlushes = 0;
    if (n != kWouldWait) return n;
    if (FlushSendBuffer(c) != 0) return -1;
  }
  c->heldFlushes = 0;
  return ReceiveSome(c, target, size);
}

// Reads what the socket has, up to the buffer size, into the empty receive
// buffer: 0, or -1 when the connection failed, was closed or was aborted.
int RefillReceiveBuffer(TcpConnection* c) {
  ssize_t n = ReceiveForRecv(c, c->recvBuffer, static_cast<size_t>(c->bufferSize));
  if (n < 0) return -1;
  c->receiveCount = static_cast<int32_t>(n);
  c->recvPosition = c->recvBuffer;
  return 0;
}

// ---------------------------------------------------------------------------
// Socket options and signals
// ---------------------------------------------------------------------------

std::atomic<int> gWindowMessageIssued{0};         // message 8224, once
std::atomic<int> gSessionWindowMessageIssued{0};  // message 8220, once

const PlatformOptions* Options() { return psPlatformOptions(); }

int WindowSize() {
  const PlatformOptions* p = Options();
  return p != nullptr ? p->tcpWindowSize : 0;
}

int NoDelay() {
  const PlatformOptions* p = Options();
  return p != nullptr ? p->tcpNoDelay : 1;
}

// Sets both buffer sizes of a socket: true when both took.
bool SetWindow(int socket, int size) {
  bool sendOk = setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)) == 0;
  bool recvOk = setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) == 0;
  return sendOk && recvOk;
}

void SetWindowOnce(int socket) {
  int size = WindowSize();
  if (size > 0 && !SetWindow(socket, size) && gWindowMessageIssued.exchange(1) == 0) outMsgf(8224, size);
}

int LingerOff(int socket) {
  linger value{};
  value.l_onoff = 0;
  value.l_linger = 0;
  return setsockopt(socket, SOL_SOCKET, SO_LINGER, &value, sizeof(value)) == 0 ? 0 : errno;
}

int SetNoDelay(int socket) {
  int on = 1;
  return setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

void EmptyHandler(int) {}

// Installs the empty handler without automatic restart, so that the signal
// interrupts a blocked call of the thread that lets it in: 0 or the error.
int InstallEmptyHandler(int signalNumber) {
  struct sigaction action {};
  action.sa_handler = EmptyHandler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  return sigaction(signalNumber, &action, nullptr) == 0 ? 0 : errno;
}

// The thread package blocks every signal but the traps; a thread that wants
// a signal to interrupt its calls lets it in itself.
int UnblockForThisThread(int signalNumber) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signalNumber);
  return pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

// ---------------------------------------------------------------------------
// Acceptors
// ---------------------------------------------------------------------------

enum AcceptorKind { KIND_TCP = 0, KIND_HTTP = 1 };

// The state of one acceptor: its master socket (masterSockT, masterSockH) and
// the thread that owns it (masterSockTOwner, masterSockHOwner), the halting
// flag, and whether the thread runs. Changed under gStateMutex; HALT waits on
// gStateCondition for the acceptor's end.
struct Acceptor {
  int masterSocket = -1;
  pthread_t owner{};
  int ownerValid = 0;
  std::atomic<int> running{0};
  std::atomic<int> halting{0};
  std::atomic<int> port{0};
  // Set when the thread could not open its port and ended; cleared by the
  // next start.
  std::atomic<int> failed{0};
  int thread = -1;  // the acceptor thread's number until someone joins it
};

Acceptor gAcceptors[2];
std::once_flag gStateOnce;
MutexHandle gStateMutex = nullptr;
ConditionHandle gStateCondition = nullptr;

void CreateState() {
  std::call_once(gStateOnce, [] {
    pkCreateMutex(&gStateMutex);
    pkCreateCondition(&gStateCondition);
  });
}

std::atomic<uint32_t> gListenAddress{htonl(INADDR_ANY)};
std::atomic<int> gAnyPortAllowed{0};
std::atomic<comm::SessionEntry> gSessionEntry{nullptr};

// The end of an acceptor thread: closes its master socket and tells HALT.
int EndAcceptor(Acceptor& a, int socket) {
  if (socket >= 0) close(socket);
  pkAcquireMutex(&gStateMutex);
  a.masterSocket = -1;
  a.ownerValid = 0;
  a.port.store(0);
  a.running.store(0);
  pkBroadcastCondition(&gStateCondition);
  pkReleaseMutex(&gStateMutex);
  return 0;
}

int SessionThread(void* argument);

// Session threads that have been started and have not ended.
std::atomic<int> gLiveSessions{0};
// Accepted connections whose session has not begun yet: with the sessions
// not yet signed on they are the connections held by strangers so far.
std::atomic<int> gStarting{0};

// The same, by peer address (network order): only addresses with such
// connections have an entry. Under gStartingMutex.
std::mutex gStartingMutex;
std::map<uint32_t, int> gStartingFrom;

void CountAsStarting(TcpConnection* c) {
  c->starting.store(1);
  std::lock_guard<std::mutex> hold(gStartingMutex);
  gStarting.fetch_add(1);
  gStartingFrom[c->peer.sin_addr.s_addr] += 1;
}

void StopCountingAsStarting(TcpConnection* c) {
  if (c->starting.exchange(0) == 0) return;
  std::lock_guard<std::mutex> hold(gStartingMutex);
  gStarting.fetch_sub(1);
  auto at = gStartingFrom.find(c->peer.sin_addr.s_addr);
  if (at != gStartingFrom.end() && --at->second <= 0) gStartingFrom.erase(at);
}

// The connections not begun yet, in all and from one address, added to
// the session manager's figures under its mutex (smCountPendingSignOns).
struct StartingCount {
  uint32_t address;
};

void AddStarting(void* argument, int* all, int* fromAddress) {
  const auto* count = static_cast<const StartingCount*>(argument);
  std::lock_guard<std::mutex> hold(gStartingMutex);
  *all += gStarting.load();
  auto at = gStartingFrom.find(count->address);
  if (at != gStartingFrom.end()) *fromAddress += at->second;
}

// A session of this method that the session manager starts counting is
// no longer counted here, in the same moment.
void SignOnCounted(void* handle, CommBeginRtn begin) {
  if (begin == tcpBegin && handle != nullptr) StopCountingAsStarting(static_cast<TcpConnection*>(handle));
}

// How long the peer of a connection of this method has kept a session
// that waits on it waiting, at `now`: 0 while the peer's bytes wait on the
// socket (a poll that does not wait) or while the session's thread is not
// in a read of the socket (it has its bytes and works, or has not run
// yet); -1 while it reads and nothing waits (the session's own wait
// counts), and for another method's connection. Called under the session
// manager's mutex, while the connection still belongs to its session.
int64_t PeerSilentMs(void* handle, CommBeginRtn begin, int64_t /*now*/) {
  if (begin != tcpBegin || handle == nullptr) return -1;
  auto* c = static_cast<TcpConnection*>(handle);
  if (c->socket < 0 || c->aborted.load() != 0) return -1;
  // What the reads have taken is read before anything else: a read that
  // takes the peer's bytes meanwhile either shows its wait ended below or
  // leaves more bytes received than this count. (Read last, a read that
  // ended between the look at its wait and this count looked like a wait
  // on a peer that had sent everything.)
  const uint64_t taken = c->bytesTaken.load();
  pollfd ready{c->socket, POLLIN, 0};
  if (poll(&ready, 1, 0) > 0 && (ready.revents & POLLIN) != 0) return 0;
  if (c->socketWait.load() == 0) return 0;
  // A read that has just taken the peer's bytes, and has not yet come back
  // to count them, leaves the socket empty while the thread still shows as
  // reading: more bytes received than the reads had taken means the thread
  // has them. (Bytes arriving after the poll above count the same way.)
  uint64_t received = 0;
  if (comm::TcpBytesReceived(c->socket, &received) && received > taken) return 0;
  return -1;
}

// Whether another connection that has not signed on may be taken. Past the
// bound of the peer's address, the connection of that address that has
// stalled longest makes room; past the bound of all such connections, the
// one of any address that has stalled longest. With none stalled the
// connection is taken all the same (clients that sign on promptly are no
// strangers) up to the burst bound, where the oldest connection that waits
// on its peer makes room, or else the new one is refused (496 once while it
// holds). An address whose connections keep ending without a sign-on
// (smSignOnSuspect) is held to its bound whether its connections stall or
// not (its oldest waiting one makes room, else the new one is refused) and
// opens at most a few connections a second (498 once). So strangers who
// hold idle connections, trickle their bytes or come back at once, from one
// address or from several, never keep a client with a password out.
// A connection closed to make room is reported (489) for the first of a
// run of such closes only, so that a stranger cannot fill the log with them.
bool RoomForSignOn(const sockaddr_in& peer, bool* reported, uint32_t* madeRoomFor) {
  char client[INET_ADDRSTRLEN];
  DottedAddress(peer, client, sizeof(client));
  auto refuse = [&]() {
    smCountUnsignedEnd(client);
    return false;
  };
  const bool suspect = smSignOnSuspect(client) != 0;
  if (suspect) {
    int first = 0;
    if (smTakeSuspectConnection(client, &first) == 0) {
      if (first != 0) outMsgf(498, client, SM_SUSPECT_UNSIGNED, SM_SUSPECT_CONNECTIONS_PER_SECOND);
      TRACE(TR_TCPINFO, "RoomForSignOn: %s opens connections faster than clients do; refused\n", client);
      return refuse();
    }
  }
  StartingCount starting{peer.sin_addr.s_addr};
  int pending = 0;
  int fromPeer = 0;
  smCountPendingSignOns(client, AddStarting, &starting, &pending, &fromPeer);
  if (fromPeer >= SM_MAX_PENDING_SIGNONS_PER_ADDRESS) {
    int report = *madeRoomFor != peer.sin_addr.s_addr ? 1 : 0;
    if (smEndStalledSignOn(client, SM_SIGNON_STALL_MS, report) != 0 ||
        (suspect && smEndOldSignOn(client, SM_SIGNON_STALL_MS, 0, report) != 0)) {
      TRACE(TR_TCPINFO, "RoomForSignOn: %d connections from %s not signed on; a stalled one made room\n",
            fromPeer, client);
      *madeRoomFor = peer.sin_addr.s_addr;
      return true;
    }
    if (suspect) {
      TRACE(TR_TCPINFO, "RoomForSignOn: %d connections from %s not signed on; refused\n", fromPeer, client);
      return refuse();
    }
  }
  if (pending >= SM_MAX_PENDING_SIGNONS) {
    int report = *madeRoomFor != INADDR_ANY ? 1 : 0;
    if (smEndStalledSignOn(nullptr, SM_SIGNON_STALL_MS, report) != 0 ||
        smEndOldSignOn(nullptr, SM_SIGNON_STALL_MS, 1, report) != 0) {
      TRACE(TR_TCPINFO, "RoomForSignOn: %d connections not signed on; a stalled one made room\n", pending);
      *madeRoomFor = INADDR_ANY;
      return true;
    }
  }
  if (pending >= SM_MAX_PENDING_SIGNONS_BURST) {
    if (smEndOldSignOn(nullptr, SM_SIGNON_STALL_MS, 0, *madeRoomFor != INADDR_ANY ? 1 : 0) != 0) {
      TRACE(TR_TCPINFO, "RoomForSignOn: %d connections not signed on; the oldest waiting one made room\n",
            pending);
      *madeRoomFor = INADDR_ANY;
      return true;
    }
    if (!*reported) outMsgf(496, client, pending);
    *reported = true;
    return refuse();
  }
  if (pending < SM_MAX_PENDING_SIGNONS) *reported = false;
  *madeRoomFor = INADDR_NONE;
  return true;
}

// Starts the session thread of a new connection, or refuses the connection.
void StartSession(int socket, const sockaddr_in& peer, int kind) {
  TcpConnection* c = NewConnection(socket, kAcceptedBufferSize, peer, kind == KIND_HTTP ? 1 : 0);
  if (c == nullptr) {
    outMsgf(8219);
    close(socket);
    return;
  }
  int number = -1;
  gLiveSessions.fetch_add(1);
  CountAsStarting(c);
  if (pkBeginNamedThread(SessionThread, c, nullptr, &number, "SessionThread") != 0) {
    gLiveSessions.fetch_sub(1);
    StopCountingAsStarting(c);
    char client[INET_ADDRSTRLEN];
    DottedAddress(peer, client, sizeof(client));
    outMsgf(8223, client);
    CloseAndFree(c);
    return;
  }
  pkDetachThread(number);
}

int AcceptorThread(void* argument) {
  const int kind = static_cast<int>(reinterpret_cast<intptr_t>(argument));
  Acceptor& a = gAcceptors[kind];

  int master = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (master < 0) {
    outMsgf(8201, errno);
    a.failed.store(1);
    return EndAcceptor(a, -1);
  }
  int on = 1;
  if (setsockopt(master, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0)
    OUT_DIAG("AcceptorThread: return code from setsockopt is %d~", errno);
  SetWindowOnce(master);

  const PlatformOptions* p = Options();
  int port = p == nullptr ? (kind == KIND_HTTP ? 1580 : 1500) : (kind == KIND_HTTP ? p->httpPort : p->tcpPort);
  int bindError = 0;
  if (port < 0 || port > 65535 || (port == 0 && gAnyPortAllowed.load() == 0)) {
    bindError = EINVAL;
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = gListenAddress.load();
    if (bind(master, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) bindError = errno;
  }
  if (bindError != 0) {
    if (kind == KIND_HTTP) outMsgf(8191, port, bindError);
    else outMsgf(8202, port, bindError);
    a.failed.store(1);
    return EndAcceptor(a, master);
  }
  if (listen(master, kListenBacklog) != 0) {
    outMsgf(8203, errno);
    a.failed.store(1);
    return EndAcceptor(a, master);
  }
  sockaddr_in bound{};
  socklen_t boundLength = sizeof(bound);
  if (getsockname(master, reinterpret_cast<sockaddr*>(&bound), &boundLength) == 0) port = ntohs(bound.sin_port);
  if (kind == KIND_HTTP) outMsgf(8190, port);
  else outMsgf(8200, port);

  smSetSignOnCountedRtn(SignOnCounted);
  smSetPeerSilentRtn(PeerSilentMs);
  if (smOutBoundRegisterOpenRtn(COMM_METHOD_TCPIP, tcpOpen) != 0)
    OUT_DIAG("Unable to Register TCP/IP session open routine with the server~");

  // From here HALT finds the socket and the thread; a HALT that came first
  // is seen now.
  pkAcquireMutex(&gStateMutex);
  a.masterSocket = master;
  a.owner = pthread_self();
  a.ownerValid = 1;
  a.port.store(port);
  bool halted = a.halting.load() != 0;
  pkBroadcastCondition(&gStateCondition);
  pkReleaseMutex(&gStateMutex);

  int rc = InstallEmptyHandler(SIGHUP);
  if (rc == 0) rc = UnblockForThisThread(SIGHUP);
  if (rc != 0)
    OUT_DIAG("Signal handling on acceptor thread is inoperative.  The server may hang after issuing the HALT "
             "command. signal catcher failed with return code %d~",
             rc);

  bool reported = false;  // 8206 issued since the last accept that succeeded
  // A descriptor kept for issuing 8206 when the process has no other left.
  int reserve = open("/dev/null", O_RDONLY | O_CLOEXEC);
  bool full = false;      // 496 issued since the last connection taken
  uint32_t madeRoomFor = INADDR_NONE;  // whom the last connection closed to make room was for
  while (!halted) {
    sockaddr_in peer{};
    socklen_t peerLength = sizeof(peer);
    int connection = accept4(master, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
    if (connection >= 0) {
      reported = false;
      if (a.halting.load() != 0) {
        close(connection);
        continue;  // the next accept fails on the shut-down socket
      }
      TRACE(TR_TCPINFO, "AcceptorThread: connection accepted on socket %d\n", connection);
      if (!RoomForSignOn(peer, &full, &madeRoomFor)) {
        close(connection);
        continue;
      }
      StartSession(connection, peer, kind);
      continue;
    }
    int error = errno;
    // HALT shuts the socket down to end this loop: that is no error.
    if (a.halting.load() != 0) break;
    if (error == EINTR || error == ENOTCONN) continue;
    if (PassingAcceptError(error)) {
      // Out of descriptors or buffers, or a connection that went away
      // before it was taken: said once until an accept succeeds again, and
      // tried again after a pause, so the port serves once they free up.
      if (!reported) {
        // The message's text is read from the repository, which needs a
        // descriptor: the one kept in reserve is lent for it.
        if (reserve >= 0) close(reserve);
        outMsgf(8206, port, error, kAcceptRetryMs);
        reserve = open("/dev/null", O_RDONLY | O_CLOEXEC);
      }
      reported = true;
      pkAcquireMutex(&gStateMutex);
      if (a.halting.load() == 0) pkTimedWaitCondition(&gStateCondition, &gStateMutex, kAcceptRetryMs);
      halted = a.halting.load() != 0;
      pkReleaseMutex(&gStateMutex);
      continue;
    }
    outMsgf(8205, error);
    break;
  }
  if (reserve >= 0) close(reserve);
  return EndAcceptor(a, master);
}

// The number of the acceptor thread that has ended (or is ending) and is
// not joined yet, taken so that only one caller joins it; -1 when none.
int TakeEndedThread(Acceptor& a) {
  int number = a.running.load() == 0 ? a.thread : -1;
  if (number >= 0) a.thread = -1;
  return number;
}

int StartAcceptor(int kind) {
  CreateState();
  Acceptor& a = gAcceptors[kind];
  pkAcquireMutex(&gStateMutex);
  bool alreadyRunning = a.running.load() != 0;
  // An acceptor that ended on its own (its port could not be had) is
  // joined by the next start.
  int ended = TakeEndedThread(a);
  if (!alreadyRunning) {
    a.running.store(1);
    a.halting.store(0);
    a.failed.store(0);
  }
  pkReleaseMutex(&gStateMutex);
  if (ended >= 0) pkJoinThread(ended);
  if (alreadyRunning) return 0;

  int number = -1;
  if (pkBeginNamedThread(AcceptorThread, reinterpret_cast<void*>(static_cast<intptr_t>(kind)), nullptr, &number,
                         "AcceptorThread") != 0) {
    EndAcceptor(a, -1);
    outMsgf(8204);
    return -1;
  }
  pkAcquireMutex(&gStateMutex);
  a.thread = number;
  pkReleaseMutex(&gStateMutex);
  return 0;
}

// Wakes the acceptor out of accept (the listening socket is shut down, which
// fails every later accept, and SIGHUP interrupts the one under way), waits
// for it to end and joins its thread; the acceptor closes its own socket, so
// the descriptor is never closed under a thread that still uses it.
void HaltAcceptor(int kind) {
  if (gStateMutex == nullptr) return;
  Acceptor& a = gAcceptors[kind];
  pkAcquireMutex(&gStateMutex);
  a.halting.store(1);
  // An acceptor pausing after a passing accept error waits on the condition.
  pkBroadcastCondition(&gStateCondition);
  for (int step = 0; a.running.load() != 0; ++step) {
    if (a.masterSocket >= 0) {
      int flags = fcntl(a.masterSocket, F_GETFL);
      if (flags >= 0) fcntl(a.masterSocket, F_SETFL, flags | O_NONBLOCK);
      shutdown(a.masterSocket, SHUT_RDWR);
    }
    if (a.ownerValid != 0) pthread_kill(a.owner, SIGHUP);
    if (step == kHaltSteps) {
      OUT_DIAG("AcceptorThread for port %d did not end at HALT~", a.port.load());
      break;
    }
    pkTimedWaitCondition(&gStateCondition, &gStateMutex, kHaltStepMs);
  }
  int ended = TakeEndedThread(a);
  pkReleaseMutex(&gStateMutex);
  if (ended >= 0) pkJoinThread(ended);
}

// ---------------------------------------------------------------------------
// Session thread
// ---------------------------------------------------------------------------

int SessionThread(void* argument) {
  auto* c = static_cast<TcpConnection*>(argument);
  char client[INET_ADDRSTRLEN];
  DottedAddress(c->peer, client, sizeof(client));

  c->sendBuffer = static_cast<unsigned char*>(PK_ALLOC(static_cast<size_t>(c->bufferSize)));
  if (c->sendBuffer == nullptr) {
    OUT_DIAG("pkAlloc failed for sendBuf, size = %d\n", static_cast<int>(c->bufferSize));
    outMsgf(8219);
    StopCountingAsStarting(c);
    CloseAndFree(c);
    gLiveSessions.fetch_sub(1);
    return 0;
  }
  c->recvBuffer = static_cast<unsigned char*>(PK_ALLOC(static_cast<size_t>(c->bufferSize)));
  if (c->recvBuffer == nullptr) {
    OUT_DIAG("pkAlloc failed for recvBuf, size = %d\n", static_cast<int>(c->bufferSize));
    outMsgf(8219);
    StopCountingAsStarting(c);
    CloseAndFree(c);
    gLiveSessions.fetch_sub(1);
    return 0;
  }
  c->sendPosition = c->sendBuffer;
  c->recvPosition = c->recvBuffer;

  if (int rc = LingerOff(c->socket)) OUT_DIAG("SessionThread: return code from setsockopt is %d~", rc);
  int window = WindowSize();
  if (window > 0 && !SetWindow(c->socket, window) && gSessionWindowMessageIssued.exchange(1) == 0)
    outMsgf(8220, window, client);
  if (NoDelay() != 0 && SetNoDelay(c->socket) != 0) outMsgf(8221, client);
  int rc = InstallEmptyHandler(SIGUSR2);
  if (rc == 0) rc = UnblockForThisThread(SIGUSR2);
  if (rc != 0)
    OUT_DIAG("Session cancellation is inoperative for client %s,signal catcher failed with return code %d~", client,
             rc);

  TRACE(TR_TCPTRAP, "SessionThread: session started for %s port %d on socket %d\n", client,
        static_cast<int>(ntohs(c->peer.sin_port)), static_cast<int>(c->socket));
  comm::SessionEntry entry = gSessionEntry.load();
  int result = entry != nullptr
                   ? entry(c, tcpBegin, tcpSend, tcpRecv, tcpFlush, tcpAbort, tcpQryMethod, tcpQueryAddress, nullptr)
                   : smExecuteSession(c, tcpBegin, tcpSend, tcpRecv, tcpFlush, tcpAbort, tcpQryMethod,
                                      tcpQueryAddress, nullptr);

  if (result == 0 && c->aborted.load() == 0 && Buffered(c) > 0) FlushSendBuffer(c);

  // Under the session lock, so that an Abort on another thread either came
  // first (and only shut the socket down) or finds the connection aborted.
  MutexHandle* lock = c->lockCreated != 0 ? psLockSession(c->sessionNumber) : nullptr;
  if (c->aborted.load() == 0) {
    c->cancelled.store(1);
    c->aborted.store(1);
    shutdown(c->socket, SHUT_RDWR);
  }
  close(c->socket);
  c->socket = -1;
  psUnlockSession(lock);
  if (c->lockCreated != 0) psDestroySessionLock(c->sessionNumber);
  TRACE(TR_TCPINFO, "SessionThread: session %d for %s ended with %d\n", static_cast<int>(c->sessionNumber), client,
        result);
  StopCountingAsStarting(c);
  FreeConnection(c);
  gLiveSessions.fetch_sub(1);
  return 0;
}

// A port text: decimal digits only, 1 to 65535.
bool ParsePort(const char* text, int* port) {
  if (text == nullptr || *text == '\0') return false;
  long value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    value = value * 10 + (*p - '0');
    if (value > 65535) return false;
  }
  if (value < 1) return false;
  *port = static_cast<int>(value);
  return true;
}

// connect(), carried to its end when a signal interrupts it: 0 or the error.
int Connect(int socket, const sockaddr_in& address) {
  if (connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) return 0;
  if (errno != EINTR) return errno;
  for (;;) {
    pollfd wait{socket, POLLOUT, 0};
    int n = poll(&wait, 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    int error = 0;
    socklen_t length = sizeof(error);
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    return error;
  }
}

}  // namespace

// ===========================================================================
// Acceptors
// ===========================================================================

int tcpInit() { return StartAcceptor(KIND_TCP); }

int tcpInitOutbound() {
  CreateState();
  if (smOutBoundRegisterOpenRtn(COMM_METHOD_TCPIP, tcpOpen) != 0) {
    OUT_DIAG("Unable to Register TCP/IP session open routine with the server~");
    return -1;
  }
  return 0;
}

int tcpAwaitListening(int64_t boundMs) {
  if (gStateMutex == nullptr) return 0;
  Acceptor& a = gAcceptors[KIND_TCP];
  const int64_t start = pkMonotonicMs();
  pkAcquireMutex(&gStateMutex);
  int result = 0;
  for (;;) {
    if (a.port.load() != 0) {
      result = a.port.load();
      break;
    }
    if (a.failed.load() != 0) {
      result = -1;
      break;
    }
    if (a.running.load() == 0) break;  // never started, or halted
    int64_t left = boundMs - (pkMonotonicMs() - start);
    if (left <= 0) break;
    pkTimedWaitCondition(&gStateCondition, &gStateMutex, left < 200 ? left : 200);
  }
  pkReleaseMutex(&gStateMutex);
  return result;
}
int httpInit() { return StartAcceptor(KIND_HTTP); }
void tcpHalt() { HaltAcceptor(KIND_TCP); }
void httpHalt() { HaltAcceptor(KIND_HTTP); }

// ===========================================================================
// Connection callbacks
// ===========================================================================

int tcpBegin(void* handle, int32_t sessionNumber) {
  auto* c = static_cast<TcpConnection*>(handle);
  if (c == nullptr || c->lockCreated != 0) return -1;
  // From here the session counts itself until its sign-on completes.
  StopCountingAsStarting(c);
  c->sessionNumber = sessionNumber;
  psCreateSessionLock(sessionNumber);
  if (MutexHandle* lock = psLockSession(sessionNumber)) {
    c->lockCreated = 1;
    psUnlockSession(lock);
  }
  TRACE(TR_TCPTRAP, "tcpBegin: session %d on socket %d\n", static_cast<int>(sessionNumber),
        static_cast<int>(c->socket));
  return 0;
}

int tcpSend(void* handle, const void* bytes, int32_t length) {
  auto* c = static_cast<TcpConnection*>(handle);
  if (c == nullptr || length < 0 || (length > 0 && bytes == nullptr)) return -1;
  CallGuard guard(c);
  const auto* data = static_cast<const unsigned char*>(bytes);
  if (TR_ENABLED(TR_TCPDATA)) {
    TrPrintf(__FILE__, __LINE__, "tcpSend: Length is %d\n", static_cast<int>(length));
    DumpCall(data, length, &c->sendMaskLeft);
  }
  if (c->aborted.load() != 0) return -1;
  if (length > c->bufferSize) {
    // Larger than the buffer: what is buffered goes first, then the caller's
    // bytes straight to the socket, in one write.
    return FlushSendBufferWith(c, data, length);
  }
  int32_t copied = 0;
  while (copied < length) {
    if (c->aborted.load() != 0) return -1;
    int32_t room = c->bufferSize - Buffered(c);
    if (room == 0) {
      if (FlushSendBuffer(c) != 0) return -1;
      room = c->bufferSize;
    }
    int32_t n = length - copied < room ? length - copied : room;
    std::memcpy(c->sendPosition, data + copied, static_cast<size_t>(n));
    c->sendPosition += n;
    copied += n;
  }
  return 0;
}

int tcpSendV(void* handle, const CommPiece* pieces, int32_t count) {
  auto* c = static_cast<TcpConnection*>(handle);
  if (c == nullptr || count < 0 || count > COMM_MOST_PIECES || (count > 0 && pieces == nullptr)) return -1;
  for (int32_t i = 0; i < count; ++i)
    if (pieces[i].length < 0 || (pieces[i].length > 0 && pieces[i].bytes == nullptr)) return -1;
  CallGuard guard(c);
  if (TR_ENABLED(TR_TCPDATA)) {
    for (int32_t i = 0; i < count; ++i) {
      TrPrintf(__FILE__, __LINE__, "tcpSend: Length is %d\n", static_cast<int>(pieces[i].length));
      DumpCall(static_cast<const unsigned char*>(pieces[i].bytes), pieces[i].length, &c->sendMaskLeft);
    }
  }
  if (c->aborted.load() != 0) return -1;
  int32_t buffered = Buffered(c);
  // Pieces that fit in the buffer's room are copied there and go out with
  // the next write, as small sends do: a small object's data verb then
  // leaves with the verbs that follow it (its end, the next object's
  // header and the Confirm the session waits on) in one write, not in one
  // of its own.
  int64_t total = 0;
  for (int32_t i = 0; i < count; ++i) total += pieces[i].length;
  if (total <= c->bufferSize - buffered) {
    for (int32_t i = 0; i < count; ++i) {
      if (pieces[i].length == 0) continue;
      std::memcpy(c->sendPosition, pieces[i].bytes, static_cast<size_t>(pieces[i].length));
      c->sendPosition += pieces[i].length;
    }
    return 0;
  }
  iovec parts[COMM_MOST_PIECES + 1];
  int n = 0;
  if (buffered > 0) parts[n++] = {c->sendBuffer, static_cast<size_t>(buffered)};
  for (int32_t i = 0; i < count; ++i)
    parts[n++] = {const_cast<void*>(pieces[i].bytes), static_cast<size_t>(pieces[i].length)};
  if (WriteParts(c, parts, n) != 0) return -1;
  if (buffered > 0 && TR_ENABLED(TR_TCPDATA))
    TrPrintf(__FILE__, __LINE__, "FlushBuffer: flushed %d bytes\n", static_cast<int>(buffered));
  c->sendPosition = c->sendBuffer;
  return 0;
}

int tcpFlush(void* handle) {
  auto* c = static_cast<TcpConnection*>(handle);
  if (c == nullptr) return -1;
  CallGuard guard(c);
  if (c->aborted.load() != 0) return -1;
  if (Buffered(c) == 0) return 0;
  if (c->holding != 0) {
    c->heldFlushes += 1;
    return 0;
  }
  return FlushSendBuffer(c);
}

int tcpRecv(void* handle, void* buffer, int32_t length) {
  auto* c = static_cast<TcpConnection*>(handle);
  if (c == nullptr || length < 0 || (length > 0 && buffer == nullptr)) return -1;
  if (length == 0) return 0;
  CallGuard guard(c);
  if (c->aborted.load() != 0) return -1;
  // Held answers go out only before a read that would wait (ReceiveForRecv).
  if (Buffered(c) > 0 && c->holding == 0 && FlushSendBuffer(c) != 0) return -1;

  int32_t rememberedThread = c->currentThread;
  c->currentThread = pkGetThreadId();
  auto* target = static_cast<unsigned char*>(buffer);
  int32_t delivered = 0;
  int result = 0;
  while (delivered < length) {
    if (c->aborted.load() != 0) {
      result = -1;
      break;
    }
    // Nothing buffered and at least a buffer-full still wanted: the socket's
    // bytes go straight to the caller, in as few reads as the socket allows.
    if (c->receiveCount == 0 && length - delivered >= c->bufferSize && c->httpMode.load() == 0) {
      ssize_t got = ReceiveForRecv(c, target + delivered, static_cast<size_t>(length - delivered));
      if (got < 0) {
        result = -1;
        break;
      }
      delivered += static_cast<int32_t>(got);
      continue;
    }
    if (c->receiveCount == 0 && RefillReceiveBuffer(c) != 0) {
      result = -1;
      break;
    }
    int32_t n = length - delivered < c->receiveCount ? length - delivered : c->receiveCount;
    std::memcpy(target + delivered, c->recvPosition, static_cast<size_t>(n));
    c->recvPosition += n;
    c->receiveCount -= n;
    delivered += n;
    if (c->receiveCount == 0) c->recvPosition = c->recvBuffer;
    if (c->httpMode.load() != 0) {
      result = delivered;  // one transfer at a time
      break;
    }
  }
  c->currentThread = rememberedThread;
  if (delivered > 0 && TR_ENABLED(TR_TCPDATA)) {
    TrPrintf(__FILE__, __LINE__, "tcpRecv: %d bytes taken\n", static_cast<int>(delivered));
    DumpCall(target, static_cast<int>(delivered), &c->recvMaskLeft);
  }
  return result;
}

int tcpInputReady(void* handle, int32_t length) {
  auto* c = static_cast<TcpConnection*>(handle);
  if (c == nullptr || length < 0) return 0;
  CallGuard guard(c);
  if (c->aborted.load() != 0 || c->httpMode.load() != 0) return 0;
  return c->receiveCount >= length && (Buffered(c) == 0 || c->holding != 0) ? 1 : 0;
}

int tcpHoldAnswers(void* handle, int on) {
  auto* c = static_cast<TcpConnection*>(handle);
  if (c == nullptr) return -1;
  if (on == 0) {
    c->holding = 0;
    return 0;
  }
  if (c->outbound != 0 || c->httpMode.load() != 0 || c->aborted.load() != 0) return -1;
  c->holding = 1;
  return 0;
}

int tcpSendReady(void* handle, int32_t length, int flush) {
  auto* c = static_cast<TcpConnection*>(handle);
  if (c == nullptr || length < 0) return 0;
  CallGuard guard(c);
  if (c->aborted.load() != 0 || c->httpMode.load() != 0 || (flush != 0 && c->holding == 0)) return 0;
  return length <= c->bufferSize - Buffered(c) ? 1 : 0;
}

int tcpPeerEnded(void* handle) {
  auto* c = static_cast<TcpConnection*>(handle);
  if (c == nullptr) return 0;
  CallGuard guard(c);
  if (c->aborted.load() != 0 || c->socket < 0) return 1;
  // The end of the peer's stream is told by the socket before its last
  // bytes are read.
  pollfd p{c->socket, static_cast<short>(POLLRDHUP), 0};
  if (poll(&p, 1, 0) <= 0) return 0;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0 ? 1 : 0;
}

int tcpHeldBytes(void* handle) {
  auto* c = static_cast<TcpConnection*>(handle);
  return c != nullptr && c->holding != 0 ? Buffered(c) : 0;
}

int tcpWriteHeld(void* handle) {
  auto* c = static_cast<TcpConnection*>(handle);
  if (c == nullptr || c->aborted.load() != 0) return -1;
  return Buffered(c) > 0 ? FlushSendBuffer(c) : 0;
}

void tcpAbort(void* handle) {
  auto* c = static_cast<TcpConnection*>(handle);
  if (c == nullptr) return;
  MutexHandle* lock = c->lockCreated != 0 ? psLockSession(c->sessionNumber) : nullptr;
  if (lock == nullptr && c->outbound == 0) return;  // nothing to exclude the session thread with
  if (c->aborted.load() != 0 && c->outbound == 0) {
    psUnlockSession(lock);
    return;
  }
  TRACE(TR_TCPTRAP, "tcpAbort: session %d on socket %d\n", static_cast<int>(c->sessionNumber),
        static_cast<int>(c->socket));
  if (c->aborted.load() == 0) {
    // Marked first, so that a call woken by the shutdown finds the
    // connection aborted. Only shut down: the descriptor stays the
    // connection's until its owner closes it.
    c->cancelled.store(1);
    c->aborted.store(1);
    shutdown(c->socket, SHUT_RDWR);
  }
  psUnlockSession(lock);
  if (c->outbound != 0) {
    // The end of an outbound connection: the session layer's reference goes;
    // the last call still in progress, if any, closes and frees.
    if (c->lockCreated != 0) psDestroySessionLock(c->sessionNumber);
    if (c->references.fetch_sub(1) == 1) CloseAndFree(c);
  }
}

const char* tcpQryMethod(void* handle) {
  auto* c = static_cast<TcpConnection*>(handle);
  return c != nullptr && c->httpMode.load() != 0 ? "HTTP" : "Tcp/Ip";
}

void tcpQueryAddress(void* handle, char* addressText, char* portText) {
  auto* c = static_cast<TcpConnection*>(handle);
  if (c == nullptr) return;
  CallGuard guard(c);
  if (addressText != nullptr) DottedAddress(c->peer, addressText, COMM_ADDRESS_SIZE);
  if (portText != nullptr) std::snprintf(portText, COMM_PORT_SIZE, "%d", static_cast<int>(ntohs(c->peer.sin_port)));
}

int tcpSetWaitBound(void* handle, int32_t ms) {
  auto* c = static_cast<TcpConnection*>(handle);
  if (c == nullptr) return -1;
  // Sends wait as long at most for the peer to take the bytes: the next
  // write gives the socket the bound (ApplySendBound).
  c->waitBoundMs.store(ms > 0 ? ms : 0);
  return 0;
}

int tcpWaitBoundPassed(void* handle) {
  auto* c = static_cast<TcpConnection*>(handle);
  return c != nullptr && c->boundPassed.load() != 0 ? 1 : 0;
}

int tcpPeerClosed(void* handle) {
  auto* c = static_cast<TcpConnection*>(handle);
  if (c == nullptr || c->aborted.load() != 0 || c->socket < 0) return 1;
  if (c->receiveCount > 0) return 0;
  unsigned char byte = 0;
  ssize_t n = recv(c->socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return 0;
  if (n == 0) return 1;
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : 1;
}

const char* psTcpSetMode(void* handle, const char* mode) {
  auto* c = static_cast<TcpConnection*>(handle);
  if (mode == nullptr || c == nullptr) return nullptr;
  c->httpMode.store(std::strcmp(mode, "HTTP") == 0 ? 1 : 0);
  return mode;
}

// ===========================================================================
// Outbound connections
// ===========================================================================

void tcpCompleteVector(CommMethodVector* vector) {
  if (vector == nullptr) return;
  const bool tcpSends = vector->Send == tcpSend;
  vector->SendPieces = tcpSends ? tcpSendV : nullptr;
  vector->InputReady = vector->Recv == tcpRecv ? tcpInputReady : nullptr;
  vector->HoldAnswers = tcpSends ? tcpHoldAnswers : nullptr;
  vector->HeldBytes = tcpSends ? tcpHeldBytes : nullptr;
  vector->WriteHeld = tcpSends ? tcpWriteHeld : nullptr;
  vector->SendReady = tcpSends ? tcpSendReady : nullptr;
  vector->PeerEnded = vector->Recv == tcpRecv ? tcpPeerEnded : nullptr;
}

int tcpOpen(const char* address, const char* portText, CommMethodVector* vectorOut) {
  if (address == nullptr || vectorOut == nullptr) {
    OUT_DIAG("tcpOpen: no address or no vector given~");
    return -1;
  }
  // The port is refused rather than wrapped into another one.
  int port = 0;
  if (!ParsePort(portText, &port)) {
    outMsgf(8222, portText != nullptr ? portText : "", address);
    return -1;
  }

  sockaddr_in none{};
  TcpConnection* c = NewConnection(-1, kOutboundBufferSize, none, 0);
  if (c == nullptr) return -1;
  c->sendBuffer = static_cast<unsigned char*>(PK_ALLOC(kOutboundBufferSize));
  c->recvBuffer = static_cast<unsigned char*>(PK_ALLOC(kOutboundBufferSize));
  if (c->sendBuffer == nullptr || c->recvBuffer == nullptr) {
    outMsgf(8217, address);
    FreeConnection(c);
    return -1;
  }
  c->sendPosition = c->sendBuffer;
  c->recvPosition = c->recvBuffer;

  c->socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c->socket < 0) {
    outMsgf(8201, errno);
    FreeConnection(c);
    return -1;
  }
  LingerOff(c->socket);
  int on = 1;
  if (setsockopt(c->socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0)
    OUT_DIAG("tcpOpen: return code from setsockopt is %d~", errno);

  uint32_t host = 0;
  if (GetHostNumber(address, &host) != 0) {
    outMsgf(8218, address);
    CloseAndFree(c);
    return -1;
  }
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<uint16_t>(port));
  peer.sin_addr.s_addr = host;
  char resolved[INET_ADDRSTRLEN];
  DottedAddress(peer, resolved, sizeof(resolved));

  if (NoDelay() != 0 && SetNoDelay(c->socket) != 0) outMsgf(8221, resolved);
  SetWindowOnce(c->socket);

  int error = Connect(c->socket, peer);
  if (error != 0) {
    CloseAndFree(c);
    switch (error) {
      case ECONNREFUSED: outMsgf(8209, address); break;
      case ETIMEDOUT: outMsgf(8210, address); break;
      case ENETUNREACH: outMsgf(8211, address); break;
      default: OUT_DIAG("Unknown TCPIP Failure. Return Code=%d~", error); break;
    }
    return -1;
  }

  c->peer = peer;
  c->outbound = 1;
  c->currentThread = pkGetThreadId();
  vectorOut->handle = c;
  vectorOut->Begin = tcpBegin;
  vectorOut->Send = tcpSend;
  vectorOut->Recv = tcpRecv;
  vectorOut->Flush = tcpFlush;
  vectorOut->Abort = tcpAbort;
  vectorOut->QryMethod = tcpQryMethod;
  vectorOut->QueryAddress = tcpQueryAddress;
  vectorOut->Authenticate = nullptr;
  vectorOut->SendPieces = tcpSendV;
  vectorOut->InputReady = tcpInputReady;
  vectorOut->HoldAnswers = tcpHoldAnswers;
  vectorOut->HeldBytes = tcpHeldBytes;
  vectorOut->WriteHeld = tcpWriteHeld;
  vectorOut->SendReady = tcpSendReady;
  vectorOut->PeerEnded = tcpPeerEnded;
  if (int rc = InstallEmptyHandler(SIGHUP))
    OUT_DIAG("Session cancellation is inoperative for client %s,signal catcher failed with return code %d~", resolved,
             rc);
  TRACE(TR_TCPINFO, "tcpOpen: connected to %s port %d on socket %d\n", resolved, port, static_cast<int>(c->socket));
  return 0;
}

// ===========================================================================
// Test hooks
// ===========================================================================

namespace comm {

SessionEntry SetSessionEntry(SessionEntry entry) { return gSessionEntry.exchange(entry); }

void SetListenAddress(uint32_t address, bool anyPort) {
  gListenAddress.store(address);
  gAnyPortAllowed.store(anyPort ? 1 : 0);
}

int ListenPort(int http) { return gAcceptors[http != 0 ? KIND_HTTP : KIND_TCP].port.load(); }

int AcceptorRunning(int http) { return gAcceptors[http != 0 ? KIND_HTTP : KIND_TCP].running.load(); }

int LiveTcpSessions() { return gLiveSessions.load(); }

int TcpSocket(void* handle) { return handle != nullptr ? static_cast<TcpConnection*>(handle)->socket : -1; }

int TcpBufferedBytes(void* handle) {
  return handle != nullptr ? Buffered(static_cast<TcpConnection*>(handle)) : 0;
}

int TcpCallsInProgress(void* handle) {
  auto* c = static_cast<TcpConnection*>(handle);
  return c != nullptr && c->outbound != 0 ? c->references.load() - 1 : 0;
}

}  // namespace comm
