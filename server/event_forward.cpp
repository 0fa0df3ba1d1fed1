// Event forwarding between servers: the EventLog verb, the event-server
// receiver (receiver 8) that forwards this server's events over a kept
// session in open mode 4, and the event-logging session that logs the
// events another server forwards through the receivers its event rules
// enable. See server/README.md ("Event forwarding").
#include <cstdio>
#include <cstring>

#include "contract/adm.h"
#include "contract/el.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/ps.h"
#include "kernel/tr.h"
#include "server/cc.h"
#include "server/event_log.h"
#include "contract/sm.h"
#include "contract/sm_desc.h"
#include "contract/sm_outbound.h"
#include "contract/sm_srvdef.h"
#include "verb/vb.h"
#include "contract/admstart.h"

namespace {

// EventServerReceiver drops these two when they arrive as forwarded events, so the end of logging
// on another server is not passed on as this server's own.
constexpr int kEventLogEnded = 1822;
constexpr int kEventLogEndedAll = 1823;
constexpr int kApplForwarded = 5;
constexpr int kApplServer = 4;
// Added to the number of an event whose text begins with BQY, and taken off again for diagnostics:
// client event 4005 travels as 14005, inside the 14000 to 14999 range that GetReceiverList
// accepts.
constexpr int kClientOffset = 10000;
constexpr int kFirstClientEvent = 14000;
constexpr int kLastClientEvent = 14999;
constexpr int kLastServerEvent = 9999;
constexpr int kReceivers = 12;
// Bytes in one receiver's bit vector. 1250 bytes give 10000 bits, exactly the server numbers 0 to
// 9999; the 1000 client numbers use the first 125 of their 313 bytes.
constexpr int kClientVector = 313;
constexpr int kServerVector = 1250;
// With kTcpCheckMs this bounds the wait for TCP/IP: 12 waits of 5 seconds, one minute in all.
constexpr int kTcpChecks = 12;
constexpr int kTcpCheckMs = 5000;
// Stands for the names cut out of a long trail. It carries its own separators, so smTrailNames
// sees "..." as one more name between its neighbours.
constexpr char kEllipsis[] = ">...>";

// The receiver's state: used only by the receiver thread.
struct ReceiverState {
  // Null while no session is open; the next attempt to send then opens one.
  SmServSess* session = nullptr;
  unsigned char* saved = nullptr;  // the last verb delivered (SM_EVENTLOG_MAX bytes)
  // Zero until a first verb has been delivered, which tells a newly opened session that there is
  // nothing to resend.
  int savedLength = 0;
  int circular = 0;                // events dropped as circular
};
ReceiverState gReceiver;

// Leaves the pointer null, so calling it again does nothing. The flush is a last try; its result
// does not hold up the close.
void CloseSession() {
  if (gReceiver.session != nullptr) {
    SessionDescriptor* s = gReceiver.session->session;
    if (s != nullptr) SmFlushVerb(s);
    smServClose(gReceiver.session);
  }
  gReceiver.session = nullptr;
}

// The length is cleared with the buffer because EventServerReceiver tests the length, not the
// pointer, before it copies the saved verb.
void FreeSaved() {
  if (gReceiver.saved != nullptr) PK_FREE(gReceiver.saved);
  gReceiver.saved = nullptr;
  gReceiver.savedLength = 0;
}

// Ends forwarding: receiver 8 inactive (its 1822 then ends the thread),
// the session closed and the saved verb freed.
void StopForwarding(bool deactivate) {
  // Callers pass true when forwarding gives up by itself, and false when the receiver is already
  // inactive or was woken to end.
  if (deactivate) admElInactivateReceiver(RECEIVER_EVENTSERVER);
  CloseSession();
  FreeSaved();
}

// This server's event server: the one DEFINE EVENTSERVER names; a storage
// agent without one forwards to its database server.
bool EventServerName(char* name) {
  name[0] = '\0';
  if (admGetEventServerName(name) == 0 && name[0] != '\0') return true;
  if (!pkIsServerRole()) {
    const char* db = admGetDbServerName();
    if (db != nullptr && db[0] != '\0') {
      std::snprintf(name, ADM_NAME_SIZE, "%s", db);
      return true;
    }
  }
  return false;
}

// 1 once TCP/IP is available, 0 when it never became so, -1 when the
// receiver was woken to end while it waited.
int CommDriversInitialized() {
  for (int i = 0; i < kTcpChecks; ++i) {
    // The options are fetched anew in each round so that a driver that comes up later is noticed.
    // The test comes before the wait, so nothing is delayed when TCP/IP is already there.
    PlatformOptions* options = psPlatformOptions();
    if (options != nullptr && options->commMethods[PS_COMM_TCPIP] != 0) return 1;
    if (elWaitReceiverWake(RECEIVER_EVENTSERVER, kTcpCheckMs) != 0) return -1;
  }
  OUT_DIAG("Cannot start event logging to event server because TCPIP is not available.~");
  return 0;
}

// An event counts as delivered when both the send and the flush succeed; no answer is read from
// the peer. A null session is a plain failure, so callers need not test for it.
bool SendAndFlush(SessionDescriptor* s, unsigned char* verb) {
  return s != nullptr && SmSendVerb(s, verb) == 0 && SmFlushVerb(s) == 0;
}

// Runs once and ends. The quiet flag travels in the pointer argument itself, so there is no memory
// to free. Missing options do not prevent the start; they are consulted when present.
int ReceiverThread(void* argument) {
  int quiet = static_cast<int>(reinterpret_cast<intptr_t>(argument));
  PlatformOptions* platform = psPlatformOptions();
  ServerOptions* options = optServerOptions();
  if (platform != nullptr && platform->receiverStart[PS_RCV_EVENTSERVER] != 1) return 0;
  if (options != nullptr && options->eventServer == 0) return 0;
  if (smEventServerInit(quiet, nullptr) == 0) {
    EVENTLOGV* v = static_cast<EVENTLOGV*>(pkGetAnchor(ANCHOR_EVENT));
    if (v != nullptr) {
      // Both flags change under one hold of the mutex, so code that takes it sees the receiver and
      // the "any receiver" flag agree. They are set after the receiver thread has begun.
      pkAcquireMutex(&v->mutex);
      v->active[RECEIVER_EVENTSERVER] = 1;
      v->active[EL_ANY_RECEIVER] = 1;
      pkReleaseMutex(&v->mutex);
    }
  }
  return 0;
}

}  // namespace

// ===========================================================================
// The verb
// ===========================================================================

int smBuildEventLog(const SmEventLogFields& f, unsigned char* out, int outSize) {
  // Every length is checked before the sum is formed, so the total cannot overflow and each value
  // fits its two-byte field. A refused event writes nothing to `out`.
  if (f.textLength < 0 || f.textLength > SM_EVENT_TEXT_MAX || f.insertLength < 0 ||
      f.insertLength > SM_EVENT_INSERTS_MAX || f.trailLength < 0 || f.trailLength > SM_EVENT_TRAIL_MAX ||
      f.insertCount < 0 || f.insertCount > SM_EVENT_MAX_INSERTS || f.number < 0 || f.number > 0xFFFF)
    return -1;
  int total = SM_EVENTLOG_FIXED + f.textLength + f.insertLength + f.trailLength;
  if (out == nullptr || total > outSize) return -1;
  // Clearing the fixed part is enough: the three copies below fill the rest up to `total` without
  // gaps.
  std::memset(out, 0, SM_EVENTLOG_FIXED);
  SetTwo(out, static_cast<uint32_t>(total));
  out[2] = static_cast<unsigned char>(VERB_EventLog);
  out[3] = SM_VERB_MAGIC;
  SetTwo(out + 4, static_cast<uint32_t>(f.number));
  out[6] = static_cast<unsigned char>(f.severity);
  SetTwo(out + 7, static_cast<uint32_t>(f.insertCount));
  out[9] = static_cast<unsigned char>(f.charset);
  // Offsets count from the end of the fixed part, and the pieces lie as text, inserts, trail
  // although their pairs stand in another order. With lengths 40, 12 and 9 the offsets are 0, 40
  // and 52, and the verb is 61 bytes longer than its fixed part.
  int at = 0;
  SetTwo(out + 14, 0);
  SetTwo(out + 16, static_cast<uint32_t>(f.textLength));
  if (f.textLength > 0) std::memcpy(out + SM_EVENTLOG_FIXED, f.text, static_cast<size_t>(f.textLength));
  at += f.textLength;
  SetTwo(out + 10, static_cast<uint32_t>(at));
  SetTwo(out + 12, static_cast<uint32_t>(f.insertLength));
  if (f.insertLength > 0) std::memcpy(out + SM_EVENTLOG_FIXED + at, f.inserts, static_cast<size_t>(f.insertLength));
  at += f.insertLength;
  SetTwo(out + 18, static_cast<uint32_t>(at));
  SetTwo(out + 20, static_cast<uint32_t>(f.trailLength));
  if (f.trailLength > 0) std::memcpy(out + SM_EVENTLOG_FIXED + at, f.trail, static_cast<size_t>(f.trailLength));
  return total;
}

// The pointers put into `f` lead into `verb` itself and the pieces are not terminated, so the verb
// must outlive `f` and readers must go by the lengths. After a refusal `f` may be partly filled.
int smReadEventLog(const unsigned char* verb, int length, SmEventLogFields* f) {
  std::memset(f, 0, sizeof *f);
  auto fail = [&](const char* what) {
    OUT_DIAG("EventLog: the %s of the verb (%d bytes) is not valid; the event is not logged.~", what, length);
    return 10;
  };
  if (verb == nullptr || length < SM_EVENTLOG_FIXED) return fail("header");
  if (verb[2] != VERB_EventLog || verb[3] != SM_VERB_MAGIC || static_cast<int>(GetTwo(verb)) != length)
    return fail("header");
  const int area = length - SM_EVENTLOG_FIXED;
  auto piece = [&](int at, int limit, const unsigned char** where, int* n) {
    int offset = static_cast<int>(GetTwo(verb + at));
    int size = static_cast<int>(GetTwo(verb + at + 2));
    // The offset is compared with the area first, so the subtraction cannot go below zero. With an
    // area of 61, offset 52 and size 9 pass, while size 10 is refused.
    if (size > limit || offset > area || size > area - offset) return false;
    *where = size > 0 ? verb + SM_EVENTLOG_FIXED + offset : nullptr;
    *n = size;
    return true;
  };
  if (!piece(14, SM_EVENT_TEXT_MAX, &f->text, &f->textLength)) return fail("message text");
  if (!piece(10, SM_EVENT_INSERTS_MAX, &f->inserts, &f->insertLength)) return fail("insert data");
  if (!piece(18, SM_EVENT_TRAIL_MAX, &f->trail, &f->trailLength)) return fail("source trail");
  f->number = static_cast<int32_t>(GetTwo(verb + 4));
  f->severity = verb[6];
  // Taken as it came, without a limit; DoServerEventLog checks it before use.
  f->insertCount = static_cast<int>(GetTwo(verb + 7));
  f->charset = verb[9];
  return 0;
}

// `out` needs SM_EVENT_TRAIL_MAX + 1 bytes. "NODE1" and own name "SRVA" give "NODE1>SRVA", length
// 10; an empty start gives just "SRVA", with no separator.
int smEventTrail(const char* start, int startLength, const char* own, char* out, int* shortened) {
  if (shortened != nullptr) *shortened = 0;
  int ownLength = static_cast<int>(strnlen(own, SM_EVENT_TRAIL_MAX));
  if (startLength < 0) startLength = 0;
  int need = startLength + (startLength > 0 ? 1 : 0) + ownLength;
  if (need <= SM_EVENT_TRAIL_MAX) {
    int n = 0;
    if (startLength > 0) {
      std::memcpy(out, start, static_cast<size_t>(startLength));
      n = startLength;
      out[n++] = '>';
    }
    std::memcpy(out + n, own, static_cast<size_t>(ownLength));
    n += ownLength;
    out[n] = '\0';
    return n;
  }
  // A trail that is too long keeps its origin and this server and loses the names between:
  // "NODE1>S1>S2" with own name "S3" becomes "NODE1>...>S3".
  int first = 0;
  while (first < startLength && start[first] != '>') ++first;
  // Negative when the own name nearly fills the trail by itself. The first name is then dropped
  // entirely, and the own name is cut below to what is left after the ellipsis.
  const int room = SM_EVENT_TRAIL_MAX - ownLength - static_cast<int>(sizeof kEllipsis - 1);
  if (first > room) first = room > 0 ? room : 0;
  int n = 0;
  std::memcpy(out, start, static_cast<size_t>(first));
  n = first;
  std::memcpy(out + n, kEllipsis, sizeof kEllipsis - 1);
  n += static_cast<int>(sizeof kEllipsis - 1);
  int keep = ownLength < SM_EVENT_TRAIL_MAX - n ? ownLength : SM_EVENT_TRAIL_MAX - n;
  std::memcpy(out + n, own, static_cast<size_t>(keep));
  n += keep;
  out[n] = '\0';
  if (shortened != nullptr) *shortened = 1;
  return n;
}

// Compares whole names, case included: "SRV1" is not found in "SRV10>SRV2".
int smTrailNames(const unsigned char* trail, int trailLength, const char* name) {
  const size_t n = std::strlen(name);
  int begin = 0;
  // The loop runs one step past the last byte so that the end of the trail closes the last name as
  // a separator would.
  for (int i = 0; i <= trailLength; ++i) {
    if (i < trailLength && trail[i] != '>') continue;
    if (static_cast<size_t>(i - begin) == n && std::memcmp(trail + begin, name, n) == 0) return 1;
    begin = i + 1;
  }
  return 0;
}

// `vectors` holds 12 client vectors followed by 12 server vectors, so the server part begins at
// byte 3756. The answer is two bytes with one bit per receiver, highest bit first; it is all zero
// when the number is refused with 1.
int GetReceiverList(const unsigned char* vectors, int32_t number, unsigned char* receivers) {
  receivers[0] = receivers[1] = 0;
  const unsigned char* base = nullptr;
  int size = 0, bit = 0;
  if (number >= kFirstClientEvent && number <= kLastClientEvent) {
    base = vectors;
    size = kClientVector;
    bit = number - kFirstClientEvent;
  } else if (number >= 0 && number <= kLastServerEvent) {
    base = vectors + kReceivers * kClientVector;
    size = kServerVector;
    bit = number;
  } else {
    OUT_DIAG("Event number %d is not a valid client or server event number.~", number);
    return 1;
  }
  for (int r = 0; r < kReceivers; ++r) {
    const unsigned char* v = base + r * size;
    // Event 14010 is bit 10, so byte 1 is tested with mask 0x20. A hit in the vector with index 8
    // sets 0x80 in the second result byte.
    if ((v[bit / 8] & (0x80 >> (bit % 8))) != 0) receivers[r / 8] |= static_cast<unsigned char>(0x80 >> (r % 8));
  }
  return 0;
}

// ===========================================================================
// The event-server receiver
// ===========================================================================

int smEventServerInit(int quiet, OutputStream* stream) {
  // Begins the thread but does not mark the receiver active; ReceiverThread does that after a 0.
  // `quiet` suppresses just the message about a missing event server, not the diagnostics.
  if (pkGetAnchor(ANCHOR_EVENT) == nullptr) {
    OUT_DIAG("EVENTLOGV is NULL, unable to start the receiver.\n");
    return -1;
  }
  char name[ADM_NAME_SIZE];
  if (!EventServerName(name)) {
    if (!quiet) {
      if (stream != nullptr) outRptf(stream, 1672);
      else outMsgf(1672);
    }
    return -1;
  }
  // Both are tested because the thread can still be running after the receiver became inactive,
  // and a second one must not be begun beside it.
  if (elReceiverActive(RECEIVER_EVENTSERVER) || elReceiverThreadRunning(RECEIVER_EVENTSERVER)) return -1;
  int rc = elBeginReceiverThread(RECEIVER_EVENTSERVER, EventServerReceiver, EventServerCancel);
  if (rc == 11) return 11;
  if (rc != 0) {
    OUT_DIAG("Error beginning event log receiver thread.~");
    return -1;
  }
  return 0;
}

// Returns without waiting for the receiver. A 0 says that the initialization thread was created,
// not that forwarding started; the argument 1 makes that attempt quiet.
int smEventServerStartup() {
  int thread = 0;
  if (pkBeginNamedThread(ReceiverThread, reinterpret_cast<void*>(intptr_t{1}), nullptr, &thread,
                         "ReceiverInitThread") != 0) {
    OUT_DIAG("Unable to start receiver initialization thread for receiver type %d.~", RECEIVER_EVENTSERVER);
    return -1;
  }
  pkDetachThread(thread);
  return 0;
}

// The wake comes first because the receiver may be pausing for TCP/IP or between two attempts;
// without it the wait here could run to its limit.
void smEventServerHalt() {
  if (!elReceiverThreadRunning(RECEIVER_EVENTSERVER)) return;
  elWakeReceiver(RECEIVER_EVENTSERVER);
  elWaitReceiverEnded(RECEIVER_EVENTSERVER, 10000);
}

void EventServerCancel() {
  CloseSession();
  FreeSaved();
}

// Handles one event per call: builds the verb once, then tries to deliver it over the kept
// session, opening one when needed. The event ends up sent, dropped with the receiver left active,
// or lost because forwarding stopped.
void EventServerReceiver(ExternalEvent* e) {
  if (!elReceiverActive(RECEIVER_EVENTSERVER)) {
    StopForwarding(false);
    return;
  }
  // Only the ends of event logging raised on this server itself go on.
  if ((e->eventNum == kEventLogEnded || e->eventNum == kEventLogEndedAll) && e->applType == kApplForwarded) return;
  // Allocated with the first event and kept until forwarding stops. If that fails, this event is
  // dropped and the next one tries again.
  if (gReceiver.saved == nullptr) {
    gReceiver.saved = static_cast<unsigned char*>(PK_ALLOC(SM_EVENTLOG_MAX));
    if (gReceiver.saved == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "saved event verb", SM_EVENTLOG_MAX);
      return;
    }
    std::memset(gReceiver.saved, 0, SM_EVENTLOG_MAX);
  }
  const int textLength = static_cast<int>(strnlen(e->event, sizeof e->event));
  int32_t number = e->eventNum;
  if (textLength >= 3 && std::strncmp(e->event, "BQY", 3) == 0) number += kClientOffset;

  // The trail: what the event arrived with, its node, or nothing.
  const char* start = e->applType == kApplForwarded ? e->serverName : e->applType == kApplServer ? "" : e->nodeName;
  char own[ADM_NAME_SIZE];
  admGetServerName(own);
  char trail[SM_EVENT_TRAIL_MAX + 1];
  int shortened = 0;
  int trailLength = smEventTrail(start, static_cast<int>(std::strlen(start)), own, trail, &shortened);
  if (shortened) outMsgf(1851, SM_EVENT_TRAIL_MAX);

  int insertLength = e->totInsertsLen;
  int insertCount = e->numInserts;
  // Inserts outside the limits are left out and the event goes on with its text; otherwise
  // smBuildEventLog would refuse the whole event.
  if (insertLength < 0 || insertLength > SM_EVENT_INSERTS_MAX || insertCount < 0 ||
      insertCount > SM_EVENT_MAX_INSERTS) {
    insertLength = 0;
    insertCount = 0;
  }
  SmEventLogFields f{};
  f.number = number;
  f.severity = e->sevCode & 0xFF;
  f.insertCount = insertCount;
  f.charset = SM_CHARSET_ASCII;
  f.text = reinterpret_cast<const unsigned char*>(e->event);
  f.textLength = textLength;
  f.inserts = e->inserts;
  f.insertLength = insertLength;
  f.trail = reinterpret_cast<const unsigned char*>(trail);
  f.trailLength = trailLength;
  unsigned char verb[SM_EVENTLOG_MAX];
  if (smBuildEventLog(f, verb, sizeof verb) < 0) return;

  const int drivers = CommDriversInitialized();
  if (drivers <= 0) {
    // 0 means TCP/IP never came, so the receiver is made inactive here; -1 means it was woken to
    // end, and cleaning up is enough.
    StopForwarding(drivers == 0);
    return;
  }
  // Each pass starts from the beginning, since the receiver's state and the event server's name
  // may have changed during the pause.
  for (int attempt = 1;; ++attempt) {
    if (!elReceiverActive(RECEIVER_EVENTSERVER)) {
      StopForwarding(false);
      return;
    }
    char server[ADM_NAME_SIZE];
    if (!EventServerName(server)) {
      outMsgf(1672);
      StopForwarding(true);
      return;
    }
    // The event has already passed through the target, so sending it would make it circle. With
    // trail "NODE1>SRVA>SRVB" and target SRVA it is dropped. The own name is in the trail too,
    // which stops a server from forwarding to itself.
    if (smTrailNames(reinterpret_cast<unsigned char*>(trail), trailLength, server)) {
      // Reports the 1st, 11th, 21st and so on, so that a steady loop does not flood the log.
      if (gReceiver.circular++ % 10 == 0) {
        char first[SM_EVENT_TRAIL_MAX + 1];
        int n = 0;
        while (n < trailLength && trail[n] != '>') {
          first[n] = trail[n];
          ++n;
        }
        first[n] = '\0';
        char head[9];
        std::snprintf(head, sizeof head, "%.*s", textLength < 8 ? textLength : 8, e->event);
        outMsgf(1850, head, first);
      }
      return;
    }
    bool failed = false;
    if (gReceiver.session == nullptr) {
      TRACE(TR_SESSION, "EventServerReceiver opening session with %s.\n", server);
      ServerOptions* options = optServerOptions();
      const char* language = options != nullptr && options->language[0] != '\0' ? options->language : "AMENG";
      SmServSess* opened = nullptr;
      int rc = smServOpenOutbound(&opened, server, "", "", SM_OPEN_EVENT_SERVER, nullptr, language, nullptr, nullptr);
      if (rc == 0 && opened != nullptr) {
        gReceiver.session = opened;
        // A successful flush does not prove that the peer logged the last verb before the old
        // session broke. It is sent again ahead of the new event, so the peer may receive it
        // twice.
        if (gReceiver.savedLength > 0) {
          TRACE(TR_SESSION, "EventServerReceiver resending last successfull event .\n");
          // SmSendVerb takes a writable buffer, so a copy goes out and the saved verb stays intact
          // for another resend.
          unsigned char copy[SM_EVENTLOG_MAX];
          std::memcpy(copy, gReceiver.saved, static_cast<size_t>(gReceiver.savedLength));
          if (!SendAndFlush(opened->session, copy)) {
            TRACE(TR_SESSION, "EventServerReceiver closing session with %s.\n", server);
            CloseSession();
            failed = true;
          }
        }
      } else if (rc == 8) {
        // Code 8 is the one open failure that leads to a pause and another attempt; the others end
        // forwarding at once.
        failed = true;
      } else {
        StopForwarding(true);
        return;
      }
    }
    if (!failed) {
      TRACE(TR_SESSION, "EventServerReceiver sending verb for event %d.\n", number);
      SessionDescriptor* s = gReceiver.session->session;
      unsigned char copy[SM_EVENTLOG_MAX];
      int length = static_cast<int>(GetTwo(verb));
      std::memcpy(copy, verb, static_cast<size_t>(length));
      if (SendAndFlush(s, copy)) {
        // Saved after the delivery succeeded, so a failed event never replaces the last delivered
        // one.
        std::memcpy(gReceiver.saved, verb, static_cast<size_t>(length));
        gReceiver.savedLength = length;
        return;
      }
      TRACE(TR_SESSION, "EventServerReceiver closing session with %s.\n", server);
      // Closing makes the next attempt open a new session, which resends the saved verb before
      // this one.
      CloseSession();
    }
    if (attempt >= SM_EVENT_RETRIES) {
      StopForwarding(true);
      return;
    }
    // A halt or an end of the receiver ends the pause: the event is not sent.
    if (elWaitReceiverWake(RECEIVER_EVENTSERVER, SM_EVENT_RETRY_MS) != 0) {
      StopForwarding(false);
      return;
    }
  }
}

// ===========================================================================
// The event-logging session
// ===========================================================================

int DoServerEventLog(SessionDescriptor* s, unsigned char* verb) {
  // Returns 0 when the event was handed on, 10 for a malformed verb, 39 for too many inserts and 1
  // when no receiver list could be found.
  SmEventLogFields f{};
  if (smReadEventLog(verb, static_cast<int>(GetTwo(verb)), &f) != 0) return 10;
  // For diagnostics alone; the receiver list and the logging below need the number with its
  // offset.
  int shown = f.number >= kClientOffset ? f.number - kClientOffset : f.number;
  if (f.insertCount > SM_EVENT_MAX_INSERTS) {
    OUT_DIAG("Internal Error - invalid number (%d) of event inserts received for event number %d from (%s)%s.~",
             f.insertCount, shown, s->platform, s->nodeName);
    return 39;
  }
  // The inserts are only used as they came from a peer of this system's own
  // level and platform in this server's character set; the kernel reads them
  // by their type and length within the insert data.
  const bool sameCharset = s->peerCharSet == 0 || s->peerCharSet == SM_CHARSET_ASCII;
  // Every part of the level and the platform must match. Inserts from another peer in the same
  // character set are still passed on, but with the final argument 0 and textAsGiven 1.
  const bool native = s->clientVersion == KVOVERS && s->clientRelease == KVOREL && s->clientLevel == KVOLEV &&
                      s->clientSublevel == KVOSUBLEV && std::strcmp(s->platform, "Linux/i386") == 0;
  int insertCount = f.insertCount, insertLength = f.insertLength;
  const unsigned char* inserts = f.inserts;
  bool useInserts = sameCharset && insertCount > 0 && insertLength > 0;
  // Count, length and pointer are cleared together so that outServEventf does not get a count
  // without data.
  if (!useInserts) {
    insertCount = 0;
    insertLength = 0;
    inserts = nullptr;
  }
  char text[SM_EVENT_TEXT_MAX + 1];
  if (f.textLength > 0) std::memcpy(text, f.text, static_cast<size_t>(f.textLength));
  text[f.textLength] = '\0';
  EventDescriptor origin{};
  // The reader has limited the trail to SM_EVENT_TRAIL_MAX bytes; serverName must hold that and
  // the terminating zero.
  if (f.trailLength > 0) std::memcpy(origin.serverName, f.trail, static_cast<size_t>(f.trailLength));
  origin.serverName[f.trailLength] = '\0';
  // Converts the copies by length, leaving the received verb unchanged. The verb's own character
  // set decides here, not the session's.
  if (f.charset == SM_CHARSET_EBCDIC) {
    ConvertToAscii(reinterpret_cast<unsigned char*>(text), f.textLength);
    ConvertToAscii(reinterpret_cast<unsigned char*>(origin.serverName), f.trailLength);
  }
  // Texts that arrive are data: a zero byte inside ends them, nothing else
  // of them is interpreted.
  origin.sourceKind = s->clientKind;
  origin.sessionNumber = s->sessNum;
  std::snprintf(origin.nodeName, sizeof origin.nodeName, "%s", s->nodeName);
  std::snprintf(origin.commMethod, sizeof origin.commMethod, "%s", s->commMethod);
  std::snprintf(origin.highAddress, sizeof origin.highAddress, "%s", s->address);
  std::snprintf(origin.lowAddress, sizeof origin.lowAddress, "%s", s->port);
  origin.textAsGiven = useInserts && native ? 0 : 1;
  unsigned char receivers[2] = {0, 0};
  // A session without event vectors is treated like an unknown number: the event is not logged and
  // the session goes on.
  if (s->eventVectors == nullptr || GetReceiverList(s->eventVectors, f.number, receivers) != 0) {
    OUT_DIAG("Event number %d is not logged due to unable to determine receiver list for (%s)%s - session id %d.~",
             shown, s->platform, s->nodeName, static_cast<int>(s->sessNum));
    return 1;
  }
  outServEventf(f.number, f.severity, receivers, &origin, text, insertCount, insertLength, inserts,
                useInserts && native ? 1 : 0);
  return 0;
}

// Reads verbs until the peer signs off or nothing more is received. Nothing is sent back for an
// event.
void SmEventLogSession(SessionDescriptor* s) {
  for (;;) {
    unsigned char* verb = SmRecvVerb(s);
    if (verb == nullptr) return;
    uint32_t code = SmGetVerbCode(verb);
    if (code == VERB_SignOff) return;
    if (code == VERB_EventLog) {
      // The result is not used: one refused event does not end the session, and the next verb is
      // read.
      DoServerEventLog(s, verb);
      continue;
    }
    // Any other verb breaks the protocol of this session, so it is reported and the session
    // aborted.
    outMsgf(444, static_cast<int>(s->sessNum), s->nodeName, s->platform, SmVerbType(code));
    SmAbortSession(s, SESS_TERM_PROTOCOL_ERROR);
    return;
  }
}
