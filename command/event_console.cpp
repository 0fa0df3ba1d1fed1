// The enterprise event console receiver (VARNEK): each external event
// record becomes one event text of the console's form (a class name,
// slot=value pairs separated by ";", END), framed and sent over TCP/IP. The
// console's port comes from QNCPORT or from the console host's portmapper,
// asked with the program's own GETPORT call.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "contract/adm.h"
#include "contract/el.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/ps.h"
#include "kernel/strutil.h"
#include "kernel/tr.h"
#include "contract/comm.h"

namespace {

// These values go into the GETPORT call as they stand. With a reply limit of 400 bytes and 28
// fixed ones, a verifier can take at most 372.
constexpr int kTcpProtocol = 6;
constexpr int kPmapProgram = 100000;
constexpr int kPmapVersion = 2;
constexpr int kPmapGetPort = 3;
constexpr int kPmapReplyMax = 400;      // a GETPORT reply is 28 bytes plus a verifier
constexpr int kPmapWaitMs = 10000;      // per step of the exchange
// Six checks with a pause between them: psQncInit waits five times 10 seconds, so up to 50
// seconds, before it reports that TCP/IP is not available.
constexpr int kOutboundChecks = 6;
constexpr int kOutboundWaitMs = 10000;
// A pause comes before each attempt, so an event can hold the receiver thread for five times two
// minutes, plus the connection time, before the receiver is given up.
constexpr int kReconnects = 5;
constexpr int kReconnectWaitMs = 120000;
constexpr int kUtf8Size = 4097;
constexpr const char kPlatform[] = "Linux/i386";

// The connection and its state: only the VARNEK receiver thread uses them.
CommMethodVector* gConnection = nullptr;
// Once this is set, elQncReceiver drops what it is handed. elQncCancel clears it, both at the end
// of the receiver and before each reconnect.
int gError = 0;
// These placeholders stay in the event text when the host name or its address cannot be found.
// psQncInit puts them back at each new connection before it looks again.
char gLocalHost[65] = "UNKNOWN";
char gLocalAddress[16] = "0.0.0.0";
int gPmapPort = 111;

struct Map {
  int code;
  const char* name;
};
const Map kQncSeverities[] = {{2, "HARMLESS"}, {3, "WARNING"}, {4, "CRITICAL"},
                              {5, "FATAL"},    {6, "CRITICAL"}, {7, "CLEAR"}};
const Map kQncApplTypes[] = {{1, "ORVA_BACKUP_ARCHIVE_CLIENT"},
                             {2, "ORVA_SPACE_MANAGEMENT_CLIENT"},
                             {3, "ORVA_APPLICATION_PROGRAMMING_INTERFACE"},
                             {4, "ORVA_SERVER"},
                             {5, "ORVA_SERVER"}};
// Indexed from 0, so a month number must be checked and lowered by one before it is used here.
const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The array size is deduced from the table, so rows can be added without changing a count. The
// result is a string literal or the row's own name and is not to be freed.
template <size_t N>
const char* FindMap(int code, const Map (&table)[N]) {
  for (const Map& row : table)
    if (row.code == code) return row.name;
  return "UNKNOWN";
}

// A value that came from a client or another server, fit for a slot: ";",
// "=", quotes and control characters become "_", so no value adds a slot or
// ends a quoted one.
void Clean(char* target, size_t size, const char* value, size_t length) {
  // The source field may be full and lack a NUL, so length bounds the read. The target needs room
  // for at least the NUL, as size - 1 would wrap for a size of 0.
  size_t n = strnlen(value, length);
  if (n > size - 1) n = size - 1;
  for (size_t i = 0; i < n; ++i) {
    // As an unsigned value a byte from 0x80 up is not below 0x20, so the bytes of national
    // characters pass unchanged. The text a;b=c becomes a_b_c.
    unsigned char c = static_cast<unsigned char>(value[i]);
    target[i] = (c == ';' || c == '=' || c == '"' || c == '\'' || c < 0x20 || c == 0x7F) ? '_' : value[i];
  }
  target[n] = '\0';
}

// The value cut at its first ">".
void UpToMark(char* target, size_t size, const char* value) {
  // A name such as SRV1>SRV2 gives SRV1; a name without the mark is taken whole. The cut is made
  // on the raw value, before Clean replaces characters in it.
  const char* mark = std::strchr(value, '>');
  Clean(target, size, value, mark != nullptr ? static_cast<size_t>(mark - value) : std::strlen(value));
}

// The word must have room for 65 bytes. A longer product text is cut to 64 characters, and a
// failed or empty answer gives the fallback.
void Product(char* word, int item, const char* fallback) {
  char info[2001] = "";
  if (prodGetInfo(info, item) != 0 || info[0] == '\0')
    std::snprintf(word, 65, "%s", fallback);
  else
    std::snprintf(word, 65, "%s", info);
}

// Plain range tests, so the outcome does not depend on the locale as isupper and isdigit may.
bool UpperLetter(char c) { return c >= 'A' && c <= 'Z'; }
bool Digit(char c) { return c >= '0' && c <= '9'; }

// Builds the class name for an application's message from the message number found inside its
// text. The class buffer must hold 256 bytes. A result of 1 means a null argument; otherwise a
// name has been written and the event's own number has been replaced.
int createEnhApiEventName(ExternalEvent* event, char* eventClass, const char* product, int unique, int uniqueKpx) {
  if (event == nullptr || eventClass == nullptr || product == nullptr) return 1;
  TRACE(TR_QNC, "Entered API message check \n");
  const char* text = event->event;
  size_t length = strnlen(text, sizeof event->event);
  char a7[8] = "";
  // The search starts behind the text's own seven-character number. In "ABC4991 BQZ0512 failed"
  // the match is at offset 8 and gives BQZ0512. The second condition keeps all seven characters
  // inside the text, so a text shorter than 14 characters is not searched.
  for (size_t at = 7; at <= 38 && at + 7 <= length; ++at) {
    const char* p = text + at;
    if ((p[0] == 'A' || p[0] == 'B' || p[0] == 'E') && UpperLetter(p[1]) && UpperLetter(p[2]) && Digit(p[3]) &&
        Digit(p[4]) && Digit(p[5]) && Digit(p[6])) {
      std::memcpy(a7, p, 7);
      break;
    }
  }
  // No inner number was found, so the first seven characters of the text stand in for it, or fewer
  // when the text is shorter.
  if (a7[0] == '\0') {
    std::memcpy(a7, text, length < 7 ? length : 7);
    a7[length < 7 ? length : 7] = '\0';
  }
  char family[65];
  Product(family, 13, "KPX");
  int number = 0;
  size_t a7Length = std::strlen(a7);
  // The last four characters are read as a decimal number and a character that is no digit counts
  // as 0: BQZ0512 gives 512, BQZ05X2 gives 502.
  for (size_t i = a7Length >= 4 ? a7Length - 4 : 0; i < a7Length; ++i)
    number = Digit(a7[i]) ? number * 10 + (a7[i] - '0') : number * 10;
  // createQncEvent prints this field afterwards, so the console receives the inner number as
  // msg_index and vek_message_number.
  event->eventNum = number;
  const char* agent = nullptr;
  bool perEvent = unique != 0;
  // The prefix picks the agent word. BQZ is shared and split by number, so BQZ0512 is ORACLE and
  // BQZ0600 is QUARVEL. BQR gets a class per message only when both flags are set; the other
  // prefixes need just the first.
  if (std::strncmp(a7, "BQK", 3) == 0) agent = "EXCHANGE";
  else if (std::strncmp(a7, "BQL", 3) == 0) agent = "PELLOX";
  else if (std::strncmp(a7, "BQM", 3) == 0) agent = "SQL";
  else if (std::strncmp(a7, "BQZ", 3) == 0) agent = number >= 500 && number <= 599 ? "ORACLE" : "QUARVEL";
  else if (std::strncmp(a7, "BQR", 3) == 0) agent = "SAP_R3", perEvent = unique && uniqueKpx;
  else if (std::strncmp(a7, "BQT", 3) == 0) agent = "VQS_KD7";
  else if (std::strncmp(a7, "BQU", 3) == 0) agent = "VQS_ORACLE";
  // An unlisted prefix gets one common class, whatever the unique flags say.
  if (agent == nullptr) {
    std::snprintf(eventClass, 256, "%s_APPL_EVENT", product);
    return 0;
  }
  // With product P, family F and BQK1234 this gives P_F_EXCHANGE_BQK1234, or P_F_EXCHANGE_EVENT
  // when classes are not made per message.
  if (perEvent)
    std::snprintf(eventClass, 256, "%s_%s_%s_%s", product, family, agent, a7);
  else
    std::snprintf(eventClass, 256, "%s_%s_%s_EVENT", product, family, agent);
  return 0;
}

// The GETPORT exchange on a connected socket: the port, or 0.
bool WaitFor(int fd, short events) {
  pollfd p{fd, events, 0};
  int rc;
  // A signal does not count as a timeout; the poll is repeated with the full wait.
  do {
    rc = poll(&p, 1, static_cast<int>(pkRealWaitMs(kPmapWaitMs)));
  } while (rc < 0 && errno == EINTR);
  // A wake that reports just an error or a hang-up, without the requested event, is a failure like
  // a timeout.
  return rc > 0 && (p.revents & events) != 0;
}

// TCP may deliver the bytes in pieces, so the read goes on until length bytes are there. The wait
// limit holds for each piece, not for the whole read.
bool ReadExactly(int fd, unsigned char* buffer, size_t length) {
  size_t got = 0;
  while (got < length) {
    if (!WaitFor(fd, POLLIN)) return false;
    ssize_t n = ::recv(fd, buffer + got, length - got, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means that the peer closed the connection before the record was complete.
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

int GetPortExchange(int fd, uint32_t program, uint32_t version) {
  // Four bytes of record mark and 14 words of call. The 56 also stands in the mark itself, so a
  // change to the call has to change both.
  unsigned char call[4 + 56];
  // The peer returns this number in its reply, which ties the reply to this call.
  uint32_t xid = static_cast<uint32_t>(pkMonotonicMs()) ^ static_cast<uint32_t>(getpid());
  // The record mark comes first, its top bit saying that this is the last fragment. Then follow
  // the transaction number, CALL, RPC version 2, the portmapper's program, version and procedure,
  // four zero words for an empty credential and verifier, and the mapping asked for, its port left
  // 0.
  const uint32_t words[] = {0x80000000u | 56, xid, 0, 2, kPmapProgram, kPmapVersion, kPmapGetPort,
                            0, 0, 0, 0, program, version, kTcpProtocol, 0};
  for (size_t i = 0; i < sizeof words / sizeof words[0]; ++i) SetFour(call + 4 * i, words[i]);
  size_t sent = 0;
  while (sent < sizeof call) {
    if (!WaitFor(fd, POLLOUT)) return 0;
    // Without MSG_NOSIGNAL a peer that has closed the connection would raise SIGPIPE, which by
    // default ends the process.
    ssize_t n = ::send(fd, call + sent, sizeof call - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    sent += static_cast<size_t>(n);
  }
  unsigned char mark[4];
  if (!ReadExactly(fd, mark, 4)) return 0;
  uint32_t length = GetFour(mark) & 0x7FFFFFFFu;
  // The reply must be one single fragment. Fewer than 28 bytes could not hold the fixed fields
  // read below, and more than the limit would overrun the reply buffer.
  if ((GetFour(mark) & 0x80000000u) == 0 || length < 28 || length > kPmapReplyMax) return 0;
  unsigned char reply[kPmapReplyMax];
  if (!ReadExactly(fd, reply, length)) return 0;
  // xid, REPLY, MSG_ACCEPTED, verifier (flavour, length, body), SUCCESS, port.
  if (GetFour(reply) != xid || GetFour(reply + 4) != 1 || GetFour(reply + 8) != 0) return 0;
  uint32_t verifier = GetFour(reply + 16);
  // Tested before the rounding below, so that a huge length cannot wrap to a small one. The
  // subtraction cannot go below zero, since length is at least 28 here.
  if (verifier > length - 28) return 0;
  // The verifier body is padded to a multiple of four. A length of 5 takes 8 bytes, so the reply
  // must be 36 bytes long, with the status at offset 28 and the port at 32.
  uint32_t padded = (verifier + 3) & ~3u;
  if (20 + padded + 8 != length) return 0;
  if (GetFour(reply + 20 + padded) != 0) return 0;
  uint32_t port = GetFour(reply + 24 + padded);
  // The portmapper answers 0 for a program that is not registered; that and a number beyond 65535
  // both come back as no port.
  return port > 0 && port <= 65535 ? static_cast<int>(port) : 0;
}

int GetPort(const char* host) {
  char lower[PS_HOST_SIZE];
  std::snprintf(lower, sizeof lower, "%s", host);
  for (char* p = lower; *p != '\0'; ++p)
    if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
  return elPmapGetPort(lower, gPmapPort, EL_QNC_PROGRAM, EL_QNC_VERSION);
}

// Releases just the memory. An open session has to be flushed and aborted first, as elQncCancel
// does.
void FreeConnection() {
  if (gConnection != nullptr) PK_FREE(gConnection);
  gConnection = nullptr;
}

// Connects to the console: 0, -1 when it cannot, 1 when the receiver was
// woken to end while it waited for TCP/IP.
int psQncInit() {
  PlatformOptions* options = psPlatformOptions();
  if (options == nullptr) return -1;
  const char* host = options->qncHostName;
  if (gConnection == nullptr) {
    gConnection = static_cast<CommMethodVector*>(PK_ALLOC(sizeof(CommMethodVector)));
    if (gConnection == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "smOpenSessionRec", 36);
      return -1;
    }
    // The handle must be null until a session is open, because elQncCancel takes a handle that is
    // not null as a session to abort.
    std::memset(gConnection, 0, sizeof(*gConnection));
  }
  for (int check = 0; !smOutBoundIsSupported(COMM_METHOD_TCPIP); ++check) {
    if (check + 1 >= kOutboundChecks) {
      outMsgf(8684);
      FreeConnection();
      return -1;
    }
    // The pause ends early when the receiver is woken. The result 1 keeps this apart from a
    // failure, so that the caller does not give the receiver up a second time.
    if (elWaitReceiverWake(RECEIVER_VARNEK, kOutboundWaitMs) != 0) {
      FreeConnection();
      return 1;
    }
  }
  // A configured port wins; the portmapper is asked only when the port is 0.
  int port = options->qncPort != 0 ? options->qncPort : GetPort(host);
  if (port == 0) {
    outMsgf(8682, host);
    FreeConnection();
    return -1;
  }
  char portText[16];
  std::snprintf(portText, sizeof portText, "%d", port);
  char lower[PS_HOST_SIZE];
  std::snprintf(lower, sizeof lower, "%s", host);
  for (char* p = lower; *p != '\0'; ++p)
    if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
  if (smOutBoundOpenSession(COMM_METHOD_TCPIP, lower, portText, gConnection) != 0) {
    outMsgf(8683, host, portText);
    FreeConnection();
    return -1;
  }
  outMsgf(8681, host, portText);
  gConnection->Begin(gConnection->handle, 0);
  // Reset first, so that a lookup that fails on a reconnect does not leave the values of the
  // earlier connection.
  std::snprintf(gLocalAddress, sizeof gLocalAddress, "0.0.0.0");
  std::snprintf(gLocalHost, sizeof gLocalHost, "UNKNOWN");
  // The zero fill and the size less one keep the name terminated even when gethostname cuts it.
  char name[65] = "";
  if (gethostname(name, sizeof name - 1) != 0) {
    // Not fatal: the session is open and events go out with the placeholder names.
    OUT_DIAG("Unable to determine local server hostname, rc=%d~", errno);
  } else {
    std::snprintf(gLocalHost, sizeof gLocalHost, "%s", name);
    uint32_t address = 0;
    if (GetHostNumber(name, &address) == 0) {
      in_addr a{};
      a.s_addr = address;
      inet_ntop(AF_INET, &a, gLocalAddress, sizeof gLocalAddress);
    }
  }
  return 0;
}

// Sends a fixed header with the first part of the payload in one write and the rest in a second,
// then flushes. Needs an open gConnection. A failure at any step sets gError and returns the
// transport's code.
int QncSend(const unsigned char* payload, int length) {
  PlatformOptions* options = psPlatformOptions();
  const char* host = options != nullptr ? options->qncHostName : "";
  int first = length < EL_QNC_FIRST_WRITE ? length : EL_QNC_FIRST_WRITE;
  unsigned char frame[EL_QNC_FRAME_HEADER + EL_QNC_FIRST_WRITE];
  // The header bytes that get no value below go out as zeros, not as what the stack held.
  std::memset(frame, 0, EL_QNC_FRAME_HEADER);
  std::memcpy(frame, "<START>>", 8);
  // The header states both sizes: the whole payload and the part that travels with the header. For
  // a payload that fits the first write they are equal.
  SetFour(frame + 28, static_cast<uint32_t>(length));
  SetFour(frame + 32, static_cast<uint32_t>(first));
  std::memcpy(frame + EL_QNC_FRAME_HEADER, payload, first);
  int rc = gConnection->Send(gConnection->handle, frame, EL_QNC_FRAME_HEADER + first);
  if (rc != 0) {
    gError = 1;
    outMsgf(1852, host, rc);
    return rc;
  }
  if (length > EL_QNC_FIRST_WRITE) {
    rc = gConnection->Send(gConnection->handle, payload + first, length - first);
    if (rc != 0) {
      gError = 1;
      outMsgf(1853, host, rc);
      return rc;
    }
  }
  rc = gConnection->Flush(gConnection->handle);
  if (rc != 0) {
    gError = 1;
    outMsgf(1854, host, rc);
    return rc;
  }
  return 0;
}

// The event text, cut to its buffer.
__attribute__((format(printf, 2, 3))) void BoundedText(char* text, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The caller's buffer must hold EL_QNC_TEXT_SIZE bytes. A longer text is cut and still ends in a
  // NUL.
  std::vsnprintf(text, EL_QNC_TEXT_SIZE, format, args);
  va_end(args);
}

// The flag is set first, so events that still reach elQncReceiver are dropped while the receiver
// is being ended.
void GiveUp() {
  gError = 1;
  admElInactivateReceiver(RECEIVER_VARNEK);
}

}  // namespace

// Zero or a negative number restores the standard port.
void elSetPortmapperPortForTest(int port) { gPmapPort = port > 0 ? port : 111; }

// Asks the portmapper on the host for the TCP port of a program. Every failure, from an unknown
// host to a malformed reply, gives 0.
int elPmapGetPort(const char* host, int pmapPort, uint32_t program, uint32_t version) {
  if (host == nullptr || pmapPort <= 0 || pmapPort > 65535) return 0;
  uint32_t address = 0;
  if (GetHostNumber(host, &address) != 0) return 0;
  // Nonblocking, so that a host that does not answer is held to the wait limit and not to the
  // system's much longer connect timeout.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return 0;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<uint16_t>(pmapPort));
  peer.sin_addr.s_addr = address;
  int port = 0;
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
  if (rc == 0 || errno == EINPROGRESS) {
    int error = 0;
    socklen_t size = sizeof error;
    // A connect may finish at once. Otherwise the socket also turns writable when the connect has
    // failed, so SO_ERROR decides whether there is a connection.
    if (rc == 0 ||
        (WaitFor(fd, POLLOUT) && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0))
      port = GetPortExchange(fd, program, version);
  }
  ::close(fd);
  return port;
}

// Chooses among three layouts: this server's own message, a server message forwarded by another
// server, and a client event. The text buffer must hold EL_QNC_TEXT_SIZE bytes. The event may come
// back with another eventNum, and the options may be changed.
int createQncEvent(ExternalEvent* e, char* text) {
  if (e == nullptr || text == nullptr) return 1;
  PlatformOptions* options = psPlatformOptions();
  if (options == nullptr) return 1;
  char product[65];
  Product(product, 3, "VEK");
  // The narrower option implies the general one. The change is made in the process's options, so
  // it stays for later events.
  if (options->uniqueKpxQncEvents && !options->uniqueQncEvents) options->uniqueQncEvents = 1;
  const int unique = options->uniqueQncEvents;
  char i7[8];
  // The first seven characters of the text serve as the message number in per-message class names:
  // ABC1234I gives ABC1234.
  std::snprintf(i7, sizeof i7, "%.7s", e->event);
  // A month outside 1 to 12 is shown as January, which keeps the index inside kMonths.
  const int month = e->timeStamp[1] >= 1 && e->timeStamp[1] <= 12 ? e->timeStamp[1] - 1 : 0;
  const int year = e->timeStamp[0] + 1900;
  const char* severity = FindMap(e->sevCode, kQncSeverities);
  char thisServer[128] = "";
  admGetServerName(thisServer);
  // Every value from a client or another server is cleaned of slot marks.
  char server[66], node[66], method[18], owner[66], hl[66], sched[32], domain[32], origin[66];
  Clean(server, sizeof server, e->serverName, sizeof e->serverName);
  Clean(node, sizeof node, e->nodeName, sizeof e->nodeName);
  Clean(method, sizeof method, e->commMethod, sizeof e->commMethod);
  Clean(owner, sizeof owner, e->ownerName, sizeof e->ownerName);
  Clean(hl, sizeof hl, e->hlAddress, sizeof e->hlAddress);
  Clean(sched, sizeof sched, e->schedName, sizeof e->schedName);
  Clean(domain, sizeof domain, e->domainName, sizeof e->domainName);
  UpToMark(origin, sizeof origin, e->serverName);
  char eventClass[256];
  // An event received from another server whose text starts with BQX is laid out as a server
  // message, though it arrived as an event block.
  const bool forwardedServer = e->eventType == 5 && e->applType == 5 && std::strncmp(e->event, "BQX", 3) == 0;
  if (e->eventType == 3 || forwardedServer) {
    if (unique)
      std::snprintf(eventClass, sizeof eventClass, "%s_SERVER_%s", product, i7);
    else
      std::snprintf(eventClass, sizeof eventClass, "%s_SERVER_EVENT", product);
    // For its own message this server is both adapter and host. A forwarded one names the sending
    // server as hostname and shows the route as sender>receiver in sub_origin.
    if (e->eventType == 3) {
      BoundedText(text,
                    "%s;source=%s;sub_source=%s_SERVER;origin=%s;sub_origin=%s;adapter_host=%s;hostname=%s;"
                    "date='%s %d, %d %2.2d:%2.2d:%2.2d';severity=%s;msg=\"%s\";msg_index=%d;vek_message_number=%d;"
                    "vek_message_severity=%d;vek_server_platform=\"%s\";END",
                    eventClass, product, product, gLocalAddress, server, gLocalHost, gLocalHost, kMonths[month],
                    e->timeStamp[2], year, e->timeStamp[3], e->timeStamp[4], e->timeStamp[5], severity, e->event,
                    e->eventNum, e->eventNum, e->sevCode, kPlatform);
    } else {
      BoundedText(text,
                    "%s;source=%s;sub_source=%s_SERVER;origin=%s;sub_origin=%s>%s;adapter_host=%s;hostname=%s;"
                    "date='%s %d, %d %2.2d:%2.2d:%2.2d';severity=%s;msg=\"%s\";msg_index=%d;vek_message_number=%d;"
                    "vek_message_severity=%d;vek_server_platform=\"%s\";END",
                    eventClass, product, product, gLocalAddress, server, thisServer, gLocalHost, origin,
                    kMonths[month], e->timeStamp[2], year, e->timeStamp[3], e->timeStamp[4], e->timeStamp[5],
                    severity, e->event, e->eventNum, e->eventNum, e->sevCode, kPlatform);
    }
    return 0;
  }
  // For a forwarded client event the sending server takes the node's place in sub_origin and
  // hostname, and this server takes the second place.
  const bool forwarded = e->applType == 5 && std::strncmp(e->event, "BQY", 3) == 0;
  if (forwarded) TRACE(TR_QNC, "Creating Client event for event [%s]\n", e->event);
  bool named = false;
  // These numbers carry a message of an application in their text. An event 4993 whose text holds
  // BQZ0512 gets a class for that agent and goes out with number 512.
  if (e->eventNum >= 4991 && e->eventNum <= 4994) {
    named = createEnhApiEventName(e, eventClass, product, unique, options->uniqueKpxQncEvents) == 0;
    if (!named && unique) TRACE(TR_QNC, "Error on building API event name\n");
  }
  if (!named) {
    if (unique)
      std::snprintf(eventClass, sizeof eventClass, "%s_CLIENT_%s", product, i7);
    else
      std::snprintf(eventClass, sizeof eventClass, "%s_CLIENT_EVENT", product);
  }
  // An empty domain, schedule or owner is sent as a quoted blank, so that the slot still has a
  // value. The method slot has its quotes in the format, so a bare blank is enough there.
  BoundedText(text,
                "%s;source=%s;sub_source=%s;origin=%s;sub_origin=%s>%s;adapter_host=%s;hostname=%s;"
                "date='%s %d, %d %2.2d:%2.2d:%2.2d';severity=%s;policy_domain=%s;schedule_name=%s;session_id=%d;"
                "comm_method='%s';owner_name=%s;msg=\"%s\";msg_index=%d;vek_message_number=%d;"
                "vek_message_severity=%d;END",
                eventClass, product, FindMap(e->applType, kQncApplTypes), hl, forwarded ? server : node,
                forwarded ? thisServer : server, gLocalHost, forwarded ? origin : node, kMonths[month],
                e->timeStamp[2], year, e->timeStamp[3], e->timeStamp[4], e->timeStamp[5], severity,
                domain[0] != '\0' ? domain : "' '", sched[0] != '\0' ? sched : "' '", e->sessId,
                method[0] != '\0' ? method : " ", owner[0] != '\0' ? owner : "' '", e->event, e->eventNum,
                e->eventNum, e->sevCode);
  return 0;
}

// Runs when the receiver thread ends and before each reconnect. It drops the connection and clears
// the error flag, so the next event or the next start can connect again.
void elQncCancel() {
  if (gConnection != nullptr) {
    // The vector can exist without a session, and then there is nothing to flush or abort.
    if (gConnection->handle != nullptr) {
      gConnection->Flush(gConnection->handle);
      gConnection->Abort(gConnection->handle);
    }
    FreeConnection();
  }
  gError = 0;
}

void elQncReceiver(ExternalEvent* event) {
  if (event == nullptr || gError) return;
  ServerOptions* serverOptions = optServerOptions();
  if (serverOptions == nullptr) {
    OUT_DIAG("Unable to acquire options for QNC events\n");
    return;
  }
  // The three extra bytes take the two trailer bytes and the NUL that are put behind the text.
  auto* text = static_cast<char*>(PK_ALLOC(EL_QNC_TEXT_SIZE + 3));
  if (text == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "QNC Event string", EL_QNC_TEXT_SIZE);
    return;
  }
  // The first event makes the connection, on the receiver's own thread, so a start of the receiver
  // does not wait for the console.
  if (gConnection == nullptr) {
    int rc = psQncInit();
    if (rc == 1) {
      // Ended while it waited: the end record that woke it follows.
      gError = 1;
      PK_FREE(text);
      return;
    }
    if (rc != 0) {
      TRACE(TR_QNC, "Unable to Initialize Qnchost: [%s] at [%s].Init returned [%d] \n", gLocalHost, gLocalAddress,
            rc);
      PK_FREE(text);
      GiveUp();
      return;
    }
  }
  if (createQncEvent(event, text) != 0) {
    OUT_DIAG("Error while generating QNC Event.~");
    PK_FREE(text);
    GiveUp();
    return;
  }
  int length = static_cast<int>(strnlen(text, EL_QNC_TEXT_SIZE - 1));
  TRACE(TR_QNC, "Original message length: %d \n", length);
  unsigned char* payload = reinterpret_cast<unsigned char*>(text);
  char* utf8 = nullptr;
  if (serverOptions->qncUtf8Event) {
    utf8 = static_cast<char*>(PK_ALLOC(kUtf8Size + 2));
    if (utf8 == nullptr) {
      // The event is not lost: without the buffer, or when the conversion fails, payload still
      // points to the unconverted text.
      outMsgf(132, __FILE__, __LINE__, "QNC UTF8 Event string", kUtf8Size);
    } else {
      int converted = 0;
      // The output starts one byte in, which leaves the front free for the 0x03 that marks a
      // converted text.
      int rc = psConvertStr(text, length, PS_CP_LOCAL, utf8 + 1, kUtf8Size - 1, &converted, PS_CP_UTF8);
      if (rc == PS_OK) {
        // The marker the converter appends is not sent; a text it copied
        // unchanged (no locale) has none.
        if (psHasUnicodeTag(utf8 + 1, converted)) converted -= UNICODE_TAG_LENGTH;
        utf8[0] = 0x03;
        length = converted + 1;
        payload = reinterpret_cast<unsigned char*>(utf8);
        TRACE(TR_QNC, "Successful UTF8 conversion.\n");
      } else {
        TRACE(TR_QNC, "Failed to convert to UTF8 string. rc=[%d].\n", rc);
      }
    }
  } else {
    TRACE(TR_QNC, "UTF8 not enabled. Checking for ASCII conversion.\n");
  }
  // The two bytes behind the text are part of the message and are counted in the send; the NUL
  // after them is not.
  payload[length] = 0x0A;
  payload[length + 1] = 0x01;
  payload[length + 2] = 0;
  TRACE(TR_QNC, "Final event string, length[%d]: \n   %s\n", length, text);
  int rc = QncSend(payload, length + 2);
  if (rc != 0) {
    TRACE(TR_QNC, "QNC Send failed, returned [%d]\n", rc);
    bool reconnected = false;
    bool woken = false;
    for (int attempt = 1; attempt <= kReconnects && !reconnected; ++attempt) {
      // Drops the failed connection and clears the gError that QncSend set; without that,
      // psQncInit would keep the old vector and open the new session over it.
      elQncCancel();
      // An end of the receiver ends the pause: the event is not sent.
      int init = elWaitReceiverWake(RECEIVER_VARNEK, kReconnectWaitMs) != 0 ? 1 : psQncInit();
      if (init == 1) {
        woken = true;
        break;
      }
      reconnected = init == 0;
      if (reconnected)
        TRACE(TR_QNC, "Retry [%d]: Initialized Qnchost: [%s] at [%s].\n", attempt, gLocalHost, gLocalAddress);
      else
        TRACE(TR_QNC, "Retry [%d]: Unable to Initialize Qnchost: [%s] at [%s].Init returned [%d] \n", attempt,
              gLocalHost, gLocalAddress, init);
    }
    // The whole message is sent again from its start, once. If this send fails too, the receiver
    // is given up without another round.
    rc = reconnected ? QncSend(payload, length + 2) : -1;
    if (woken) {
      TRACE(TR_QNC, "Receiver ended while it waited to reconnect to Qnchost.\n");
      // The receiver is already being ended, so it is not inactivated again; the flag just drops
      // events that come before its end record.
      gError = 1;
    } else if (rc != 0) {
      if (reconnected) TRACE(TR_QNC, "Second QNC Send failed, returned [%d]\n", rc);
      GiveUp();
    }
  }
  // Freed after the last send, because payload may point into this buffer.
  if (utf8 != nullptr) PK_FREE(utf8);
  PK_FREE(text);
}
