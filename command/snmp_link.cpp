// The SNMP subagent link: registration with the subagent, the program's
// TCP/IP port, heartbeats with re-registration, and every event of the SNMP
// receiver as a trap. Messages are byte-exact: a 28-byte header (4-byte
// numbers big-endian, the 2-byte code low byte first) and the bodies below.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "contract/adm.h"
#include "contract/el.h"
#include "contract/snmp.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/ps.h"
#include "kernel/strutil.h"
#include "kernel/tr.h"
#include "contract/comm.h"

namespace {

// Keeps one TCP/IP session with the SNMP subagent and sends events over it. snmpInit creates the
// link and starts CommunicatorThread, which registers, starts HeartBeatThread and reports the
// port; a failed heartbeat leads to a new registration. Events arrive on their callers' threads
// through smSNMPReceiver or snmpTrap and leave through Trap. LinkMutex is taken before the link's
// send or error mutex, and the state mutex guards the stop flag and thread count. snmpHalt raises
// that flag, aborts the session and frees the link once the count is zero.
constexpr int kMessage = 1180;
constexpr int kTrapEvent = 28 + EL_EXTERNAL_EVENT_SIZE;  // 3432
constexpr int kPortData = 32;
// Failed registrations allowed in one RetrySubAgent call. With a heartbeat interval of 5 minutes
// it waits before each attempt, so it gives up after about 50 minutes.
constexpr int kRetries = 10;

enum SnmpType {
  kRegistration = 1,
  kTrapHeader = 2,
  kTrapEventType = 3,
  kHeartbeat = 4,
  kDeregistration = 5,
  kRegistrationConfirm = 6,
  kHeartbeatConfirm = 7,
  kPortHeader = 8,
  kPortDataType = 9,
  kPortConfirm = 10,
};

struct SnmpLink {
  // Zero except for bytes 16 to 19, where Register keeps the index the subagent assigned. Later
  // messages start from this copy and so carry the index.
  unsigned char messageTemplate[kMessage];
  // A null handle means not connected. OpenSubAgentSession replaces the vector under sendMutex, so
  // a trap does not meet a half-written one.
  CommMethodVector connection;
  int32_t registered;
  // Keeps the two messages of a trap or port report next to each other on the session. Answers are
  // read without it, so a slow answer does not hold up traps.
  MutexHandle sendMutex;
  MutexHandle errorMutex;
  // Failed traps since the last successful registration; smSNMPReceiver stops sending when there
  // are too many.
  int32_t trapErrors;
  // Halting: the flag, and the threads that still run.
  MutexHandle stateMutex;
  ConditionHandle stateChanged;
  int32_t stopping;
  // A thread is counted before it is started, so snmpHalt cannot find zero while one is about to
  // run.
  int32_t threads;
};

// The link state; created by snmpInit, freed by snmpHalt once its threads
// have ended.
SnmpLink* gLink = nullptr;

// Guards gLink for the callers outside the link's threads (the SNMP
// receiver, a test trap), so that snmpHalt never frees a link in use.
MutexHandle& LinkMutex() {
  // A local static is initialized once even when several threads arrive together. The mutex is not
  // part of the link and is not destroyed, so it can be taken before snmpInit and after snmpHalt.
  static MutexHandle* mutex = [] {
    auto* m = new MutexHandle{};
    pkCreateMutex(m);
    return m;
  }();
  return *mutex;
}

int HeartbeatMinutes() {
  PlatformOptions* p = psPlatformOptions();
  // Without platform options the interval is 0, the value CommunicatorThread treats as no
  // heartbeat. Callers ask again each time instead of keeping the number.
  return p != nullptr ? p->snmpHeartbeatInterval : 0;
}

bool Stopping(SnmpLink* link) {
  pkAcquireMutex(&link->stateMutex);
  bool stop = link->stopping != 0;
  pkReleaseMutex(&link->stateMutex);
  return stop;
}

// Waits `ms` program milliseconds, or less when the link is halted: false
// when it is.
bool Wait(SnmpLink* link, int64_t ms) {
  // The end time is fixed once and the remainder worked out again after each wake-up, since
  // ThreadEnds signals the same condition. Woken after 20000 of 60000 ms, the loop waits another
  // 40000.
  int64_t end = pkMonotonicMs() + ms;
  pkAcquireMutex(&link->stateMutex);
  while (!link->stopping) {
    int64_t left = end - pkMonotonicMs();
    if (left <= 0) break;
    pkTimedWaitCondition(&link->stateChanged, &link->stateMutex, left);
  }
  bool stop = link->stopping != 0;
  pkReleaseMutex(&link->stateMutex);
  return !stop;
}

// Must be a thread's last use of the link: once the mutex is released and the count is zero,
// snmpHalt may free it.
void ThreadEnds(SnmpLink* link) {
  pkAcquireMutex(&link->stateMutex);
  --link->threads;
  pkBroadcastCondition(&link->stateChanged);
  pkReleaseMutex(&link->stateMutex);
}

// Writes the 28-byte header except bytes 16 to 19, which it leaves alone, so an index copied from
// the template survives.
void Header(unsigned char* m, uint32_t first, uint32_t second, uint32_t type, uint32_t length, int code) {
  SetFour(m + 0, first);
  SetFour(m + 4, second);
  SetFour(m + 8, type);
  SetFour(m + 12, length);
  std::memcpy(m + 20, "SNMP", 4);
  m[24] = static_cast<unsigned char>(code & 0xFF);
  m[25] = static_cast<unsigned char>((code >> 8) & 0xFF);
  m[26] = m[27] = 0;
}

bool Connected(SnmpLink* link) { return link->connection.handle != nullptr; }

// Clearing the whole vector makes later sends and reads return -1 instead of using the aborted
// handle.
void CloseConnection(SnmpLink* link) {
  if (Connected(link)) link->connection.Abort(link->connection.handle);
  link->connection = CommMethodVector{};
}

int Send(SnmpLink* link, const unsigned char* bytes, int length) {
  if (!Connected(link)) return -1;
  int rc = link->connection.Send(link->connection.handle, bytes, length);
  // Without the flush a short message could wait in a buffer while the caller already waits for
  // its answer.
  if (rc == 0) rc = link->connection.Flush(link->connection.handle);
  return rc;
}

int Recv(SnmpLink* link, unsigned char* buffer) {
  if (!Connected(link)) return -1;
  // Asks for a full 1180 bytes whatever the message type, so the buffer must be at least that
  // large.
  return link->connection.Recv(link->connection.handle, buffer, kMessage);
}

int OpenSubAgentSession(SnmpLink* link) {
  PlatformOptions* p = psPlatformOptions();
  if (p == nullptr) return -1;
  char port[16];
  std::snprintf(port, sizeof port, "%d", p->snmpSubagentPort);
  TRACE(TR_SNMP, "OpenSubAgentSession: Connecting to SNMP subagent at %s lladddress %s \n", p->snmpSubagentHost,
        port);
  // The old session is closed first and the new one opened without the mutex, because connecting
  // can take long. A trap sent in between finds no connection and fails at once.
  pkAcquireMutex(&link->sendMutex);
  CloseConnection(link);
  pkReleaseMutex(&link->sendMutex);
  CommMethodVector connection{};
  int rc = smOutBoundOpenSession(COMM_METHOD_TCPIP, p->snmpSubagentHost, port, &connection);
  if (rc != 0 || connection.handle == nullptr) {
    TRACE(TR_SNMP, "OpenSubAgentSession: Connect to SNMP subagent at %s lladddr %s failed, rc=%d\n",
          p->snmpSubagentHost, port, rc);
    return -1;
  }
  pkAcquireMutex(&link->sendMutex);
  link->connection = connection;
  pkReleaseMutex(&link->sendMutex);
  outMsgf(4660, p->snmpSubagentHost, port);
  link->connection.Begin(link->connection.handle, 1);
  return 0;
}

// Opens a new session, introduces the server and keeps the index from the answer. It can be
// repeated after a failure, since each call builds the message again and replaces the session.
int Register(SnmpLink* link) {
  unsigned char m[kMessage];
  std::memset(m, 0, sizeof m);
  Header(m, 1, 192, kRegistration, kMessage, 49);
  char name[128] = "";
  admGetServerName(name);
  // A name of at most 64 bytes, placed at 32, ends before offset 96, where the level's length
  // goes.
  name[64] = '\0';
  // This length counts a terminator: 4 for a name of three letters. The level and directory
  // lengths below do not count one.
  SetFour(m + 28, static_cast<uint32_t>(std::strlen(name) + 1));
  std::memcpy(m + 32, name, std::strlen(name));
  char level[61];
  int n = std::snprintf(level, sizeof level, "%d.%d %d.%d", KVOVERS, KVOREL, KVOLEV, KVOSUBLEV);
  SetFour(m + 96, static_cast<uint32_t>(n));
  std::memcpy(m + 100, level, n);
  // Offset 164 plus 1016 is 1180, so the longest path still fits the message. If the directory
  // cannot be read, an empty one is sent.
  char directory[1016] = "";
  if (getcwd(directory, sizeof directory) == nullptr) directory[0] = '\0';
  SetFour(m + 160, static_cast<uint32_t>(std::strlen(directory)));
  std::memcpy(m + 164, directory, std::strlen(directory));
  if (OpenSubAgentSession(link) != 0) {
    outMsgf(4670);
    return -1;
  }
  if (Send(link, m, kMessage) != 0) {
    outMsgf(4662);
    return -1;
  }
  // The answer overwrites the request in the same buffer, which is no longer needed.
  if (Recv(link, m) != 0) {
    outMsgf(4663);
    return -1;
  }
  if (GetFour(m + 8) != kRegistrationConfirm) {
    outMsgf(4671);
    return -1;
  }
  // Copied as raw bytes, since the index is sent back just as it came. It is stored before
  // `registered` is set, because that flag lets the receiver send traps.
  std::memcpy(link->messageTemplate + 16, m + 16, 4);
  link->registered = 1;
  pkAcquireMutex(&link->errorMutex);
  // A new registration lets traps flow again after smSNMPReceiver has given up on too many errors.
  link->trapErrors = 0;
  pkReleaseMutex(&link->errorMutex);
  TRACE(TR_SNMP, "Register: Succesful registation index is %d\n", static_cast<int>(GetFour(m + 16)));
  return 0;
}

int DeRegister(SnmpLink* link) {
  if (!link->registered) return 0;
  unsigned char m[kMessage];
  std::memset(m, 0, sizeof m);
  Header(m, 1, 192, kDeregistration, kMessage, 49);
  pkAcquireMutex(&link->sendMutex);
  int rc = Send(link, m, kMessage);
  pkReleaseMutex(&link->sendMutex);
  // Cleared even when the send failed, so the receiver stops sending traps and a second call does
  // nothing. No answer is awaited.
  link->registered = 0;
  if (rc != 0) {
    outMsgf(4662);
    return -1;
  }
  return 0;
}

// Sends `length` bytes of `out` (the send mutex is held and released here),
// then reads the answer into `m`: 0 when its type is `confirm`; otherwise the
// message of the failed step and -1.
int SendAndConfirm(SnmpLink* link, const unsigned char* out, int length, unsigned char* m, uint32_t confirm,
                   int wrongConfirmMessage) {
  // `out` and `m` may be the same buffer, as in HeartBeatReq, because sending is finished before
  // the answer is read.
  int rc = Send(link, out, length);
  pkReleaseMutex(&link->sendMutex);
  if (rc != 0) {
    outMsgf(4662);
    return -1;
  }
  if (Recv(link, m) != 0) {
    outMsgf(4663);
    return -1;
  }
  if (GetFour(m + 8) != confirm) {
    outMsgf(wrongConfirmMessage);
    return -1;
  }
  return 0;
}

// Reports the program's TCP/IP port in two messages, a header and a 32-byte data part, and expects
// one confirmation for both.
int SNMPportreq(SnmpLink* link) {
  unsigned char m[kMessage];
  std::memcpy(m, link->messageTemplate, kMessage);
  Header(m, 1, GetFour(m + 4), kPortHeader, kMessage, 56);
  pkAcquireMutex(&link->sendMutex);
  // The mutex stays held after a successful send, so that no trap gets between header and data;
  // SendAndConfirm releases it.
  if (Send(link, m, kMessage) != 0) {
    pkReleaseMutex(&link->sendMutex);
    outMsgf(4662);
    return -1;
  }
  unsigned char data[kPortData];
  // The data part begins with the header just sent, which brings the index along, and adds four
  // bytes for the port: 28 + 4 = 32.
  std::memcpy(data, m, 28);
  Header(data, 1, GetFour(data + 4), kPortDataType, kPortData, 57);
  PlatformOptions* p = psPlatformOptions();
  SetFour(data + 28, static_cast<uint32_t>(p != nullptr ? p->tcpPort : 0));
  return SendAndConfirm(link, data, kPortData, m, kPortConfirm, 4694);
}

int HeartBeatReq(SnmpLink* link) {
  unsigned char m[kMessage];
  std::memset(m, 0, sizeof m);
  std::memcpy(m, link->messageTemplate, 28);
  Header(m, GetFour(m + 0), GetFour(m + 4), kHeartbeat, kMessage, 51);
  pkAcquireMutex(&link->sendMutex);
  return SendAndConfirm(link, m, kMessage, m, kHeartbeatConfirm, 4669);
}

// Returns 0 once registered, even if the port report then fails, and -1 on a halt or after
// kRetries failures. Callers pass a nonzero `deregisterFirst` when an earlier registration may
// still stand.
int RetrySubAgent(SnmpLink* link, int deregisterFirst) {
  for (int failures = 0;;) {
    int minutes = HeartbeatMinutes();
    // The wait comes before the first attempt too. The product is formed in 64 bits, because from
    // 35792 minutes on it would exceed a 32-bit int.
    if (minutes > 0 && !Wait(link, static_cast<int64_t>(minutes) * 60000)) return -1;
    if (Stopping(link)) return -1;
    if (deregisterFirst) DeRegister(link);
    if (Register(link) == 0) break;
    outMsgf(4665);
    if (++failures >= kRetries) return -1;
  }
  int rc = SNMPportreq(link);
  TRACE(TR_SNMP, "RetrySubAgent: SNMPportreq rc=%d\n", rc);
  return 0;
}

int HeartBeatThread(void* argument) {
  auto* link = static_cast<SnmpLink*>(argument);
  int result = 0;
  while (Wait(link, static_cast<int64_t>(HeartbeatMinutes()) * 60000)) {
    int rc = HeartBeatReq(link);
    if (rc == 0) continue;
    // snmpHalt aborts the session, which makes a pending request fail; that is no reason to
    // complain or register again.
    if (Stopping(link)) break;
    TRACE(TR_SNMP, "HeartBeatThread: rc %d from HeartBeat Request retrying registration\n", rc);
    outMsgf(4666);
    if (RetrySubAgent(link, 1) == 0) {
      outMsgf(4668);
      continue;
    }
    if (!Stopping(link)) outMsgf(4667);
    // After the retries are used up the thread ends, and no more heartbeats are sent.
    result = -1;
    break;
  }
  ThreadEnds(link);
  return result;
}

int CommunicatorThread(void* argument) {
  auto* link = static_cast<SnmpLink*>(argument);
  int rc = Register(link);
  if (rc != 0) {
    outMsgf(4664);
    TRACE(TR_SNMP, "CommunicatorThread: Retrying for unsuccesful registration rc=%d\n", rc);
    if (RetrySubAgent(link, 0) != 0) {
      ThreadEnds(link);
      return -1;
    }
  }
  if (HeartbeatMinutes() != 0) {
    pkAcquireMutex(&link->stateMutex);
    // Counted here and not in the new thread, which might start late, after snmpHalt has already
    // looked at the count.
    ++link->threads;
    pkReleaseMutex(&link->stateMutex);
    int thread = 0;
    if (pkBeginNamedThread(HeartBeatThread, link, nullptr, &thread, "HeartBeatThread") != 0) {
      // Gives back the count taken for the heartbeat thread that did not start. This thread's own
      // count keeps the link alive until the second call.
      ThreadEnds(link);
      outMsgf(4661);
      ThreadEnds(link);
      return -1;
    }
    pkDetachThread(thread);
  } else {
    TRACE(TR_SNMP, "CommunicatorThread: Heartbeat interval is 0, heartbeat thread not started\n");
  }
  rc = SNMPportreq(link);
  TRACE(TR_SNMP, "CommunicatorThread: SNMPportreq rc=%d\n", rc);
  ThreadEnds(link);
  return 0;
}

// The node event's text as the management station shows it: the
// identifier, the session and the node (or the origin server), the rest.
int FormatEvent(ExternalEvent* e) {
  int n = static_cast<int>(strnlen(e->event, sizeof e->event));
  // Limits the event text carried over to 512 bytes, identifier included.
  if (n > 512) n = 512;
  char label1[OUT_MAX_MESSAGE + 1] = "";
  char label2[OUT_MAX_MESSAGE + 1] = "";
  outFmtMsgf(label1, 15001);
  outFmtMsgf(label2, e->applType == 5 ? 25144 : 15002);
  char newline = '~';
  outGetDefaultLangNewLine(&newline);
  // The labels are whole messages, so each is cut at the newline character to fit within one line.
  for (char* label : {label1, label2})
    if (char* cut = std::strchr(label, newline)) *cut = '\0';
  const char* name = e->applType == 5 ? e->serverName : e->nodeName;
  char identifier[9] = "        ";
  const char* rest = e->event;
  int restLength = n;
  // Splits off the first eight bytes as identifier. "BQY1234I Done" has 13, giving "BQY1234I" and
  // a rest of " Done", length 5. Text without such a prefix keeps eight blanks as identifier and
  // is carried over from its start.
  if (std::strncmp(e->event, "BQY", 3) == 0 || std::strncmp(e->event, "BQX", 3) == 0) {
    std::memcpy(identifier, e->event, 8);
    rest = n > 8 ? e->event + 8 : "";
    restLength = n > 8 ? n - 8 : 0;
  }
  // Built in a separate buffer because `rest` still points into e->event, which receives the
  // result.
  char text[EL_EVENT_TEXT_SIZE + 1024];
  std::snprintf(text, sizeof text, "%.8s (%s: %d, %s: %.512s) %.*s", identifier, label1, e->sessId, label2, name,
                restLength, rest);
  std::snprintf(e->event, sizeof e->event, "%.1599s", text);
  return 0;
}

}  // namespace

int snmpInit() {
  // A second call leaves the running link alone and reports success.
  if (gLink != nullptr) return 0;
  auto* link = static_cast<SnmpLink*>(PK_ALLOC(sizeof(SnmpLink)));
  if (link == nullptr) return -1;
  std::memset(link, 0, sizeof(*link));
  pkCreateMutex(&link->sendMutex);
  pkCreateMutex(&link->errorMutex);
  pkCreateMutex(&link->stateMutex);
  pkCreateCondition(&link->stateChanged);
  // Stands for the communicator thread; if that cannot start, the link is taken apart right here
  // and nobody waits for the count.
  link->threads = 1;
  gLink = link;
  int thread = 0;
  if (pkBeginNamedThread(CommunicatorThread, link, nullptr, &thread, "CommunicatorThread") != 0) {
    outMsgf(4661);
    gLink = nullptr;
    pkDestroyCondition(&link->stateChanged);
    pkDestroyMutex(&link->stateMutex);
    pkDestroyMutex(&link->errorMutex);
    pkDestroyMutex(&link->sendMutex);
    PK_FREE(link);
    return -1;
  }
  pkDetachThread(thread);
  return 0;
}

void snmpHalt() {
  SnmpLink* link = gLink;
  if (link == nullptr) return;
  // The link's threads are stopped (a blocked exchange fails once the
  // connection is aborted) and waited for before anything is freed.
  pkAcquireMutex(&link->stateMutex);
  link->stopping = 1;
  pkBroadcastCondition(&link->stateChanged);
  pkReleaseMutex(&link->stateMutex);
  // Comes before the abort, while the session can still carry the message.
  DeRegister(link);
  pkAcquireMutex(&link->sendMutex);
  // The vector keeps its contents for now, since a thread may still be inside a call made through
  // it; it is cleared after the threads have ended.
  if (Connected(link)) link->connection.Abort(link->connection.handle);
  pkReleaseMutex(&link->sendMutex);
  pkAcquireMutex(&link->stateMutex);
  while (link->threads > 0) pkWaitCondition(&link->stateChanged, &link->stateMutex);
  pkReleaseMutex(&link->stateMutex);
  pkAcquireMutex(&LinkMutex());
  // Taking LinkMutex waits for a trap in progress; callers that come later find null and do
  // nothing with the link.
  gLink = nullptr;
  pkReleaseMutex(&LinkMutex());
  link->connection = CommMethodVector{};
  pkDestroyCondition(&link->stateChanged);
  pkDestroyMutex(&link->stateMutex);
  pkDestroyMutex(&link->errorMutex);
  pkDestroyMutex(&link->sendMutex);
  PK_FREE(link);
}

namespace {

// Sends one packed event as a header message and an event message, without waiting for an answer.
// The caller holds LinkMutex, so the link cannot be freed meanwhile.
int Trap(SnmpLink* link, int length, const unsigned char* record) {
  if (link == nullptr || record == nullptr || length != EL_EXTERNAL_EVENT_SIZE) return -1;
  unsigned char header[kMessage];
  std::memcpy(header, link->messageTemplate, kMessage);
  Header(header, 1, GetFour(header + 4), kTrapHeader, kMessage, 50);
  unsigned char event[kTrapEvent];
  std::memcpy(event, header, 28);
  Header(event, 1, GetFour(event + 4), kTrapEventType, kTrapEvent, 55);
  std::memcpy(event + 28, record, EL_EXTERNAL_EVENT_SIZE);
  // These two numbers lie in the record in the machine's byte order and are rewritten for the
  // message. Record offsets 4 and 12 become 32 and 40 behind the 28-byte header; memcpy avoids
  // unaligned reads.
  int16_t sevCode;
  int32_t version;
  std::memcpy(&sevCode, record + 4, 2);
  std::memcpy(&version, record + 12, 4);
  SetTwo(event + 32, static_cast<uint16_t>(sevCode));
  SetFour(event + 40, static_cast<uint32_t>(version));
  TRACE(TR_SNMP, "snmpTrap: Acquiring send mutex\n");
  // One hold covers both messages, so another sender cannot put its own between a header and its
  // event.
  pkAcquireMutex(&link->sendMutex);
  TRACE(TR_SNMP, "snmpTrap: Sending Trap Message Header\n");
  if (Send(link, header, kMessage) != 0) {
    pkReleaseMutex(&link->sendMutex);
    outMsgf(4662);
    TRACE(TR_SNMP, "snmpTrap: rc=%d\n", -1);
    return -1;
  }
  TRACE(TR_SNMP, "snmpTrap: Trap Message Header sent\n");
  TRACE(TR_SNMP, "snmpTrap: Sending Trap Event Structure\n");
  int rc = Send(link, event, kTrapEvent);
  TRACE(TR_SNMP, "snmpTrap: Releasing send mutex\n");
  pkReleaseMutex(&link->sendMutex);
  if (rc != 0) {
    outMsgf(4662);
    TRACE(TR_SNMP, "snmpTrap: rc=%d\n", -1);
    return -1;
  }
  TRACE(TR_SNMP, "snmpTrap: Trap Message Event Structure sent\n");
  TRACE(TR_SNMP, "snmpTrap: rc=%d\n", 0);
  return 0;
}

}  // namespace

// Unlike smSNMPReceiver it checks neither the registration nor the error count, and its failures
// are not counted; without a session the send returns -1.
int snmpTrap(int length, const unsigned char* record) {
  pkAcquireMutex(&LinkMutex());
  int rc = Trap(gLink, length, record);
  pkReleaseMutex(&LinkMutex());
  return rc;
}

void smSNMPReceiver(ExternalEvent* event) {
  pkAcquireMutex(&LinkMutex());
  SnmpLink* link = gLink;
  if (event == nullptr || link == nullptr || !link->registered) {
    pkReleaseMutex(&LinkMutex());
    return;
  }
  pkAcquireMutex(&link->errorMutex);
  // The eleventh failure raises the count to 11, and from then on events are dropped until
  // Register sets it back to 0.
  if (link->trapErrors > 10) {
    pkReleaseMutex(&link->errorMutex);
    pkReleaseMutex(&LinkMutex());
    TRACE(TR_SNMP, "SNMPReceiver: trap not sent - too many errors\n");
    return;
  }
  pkReleaseMutex(&link->errorMutex);
  // Formatting and the trap run without the error mutex: they issue
  // messages, and message output must not wait on a receiver's lock.
  if (event->nodeName[0] != '\0' && FormatEvent(event) != 0)
    TRACE(TR_SNMP, "SNMPReceiver: error formatting node and session id\n");
  unsigned char record[EL_EXTERNAL_EVENT_SIZE];
  // Packed after formatting, so the trap carries the new text. The caller's event has been changed
  // in place.
  elPackExternalEvent(event, record);
  if (Trap(link, EL_EXTERNAL_EVENT_SIZE, record) != 0) {
    pkAcquireMutex(&link->errorMutex);
    int errors = ++link->trapErrors;
    pkReleaseMutex(&link->errorMutex);
    // Appears for the tenth and eleventh failures in a row of sequential events, before the check
    // above shuts traps off.
    if (errors > 9) outMsgf(4679);
  }
  pkReleaseMutex(&LinkMutex());
}
