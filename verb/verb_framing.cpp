// The verb transport of a session: framing, sending, receiving, pushing back
// and flushing verbs through the session's connection, the CRC verbs in front
// of covered verbs, the encipherment of configuration verbs under the session
// key, and the session's wait states and transfer statistics.
//
// Declared in verb/vb.h (public calls) and verb/vb_steps.h (the steps the
// session's data verbs share); the records are in contract/sm.h. The design
// and its rules are in verb/README.md ("Verb framing").
#include <cstring>

#include "kernel/crc.h"
#include "kernel/des.h"
#include "kernel/op_vector.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tr.h"
#include "contract/comm.h"
#include "contract/sm.h"
#include "contract/sm_desc.h"
#include "contract/sm_outbound.h"
#include "verb/vb.h"
#include "verb/vb_steps.h"

namespace {

// Verbs that the receive path accepts after a CRC verb announced another one;
// the pending CRC is dropped for them.
constexpr uint32_t kCrcExemptCodes[] = {
    VERB_SignOffEnhanced, VERB_SignOff, VERB_Ping, VERB_Identify, VERB_PSQryEnhanced, VERB_QueryConfig,
};

MutexHandle* SessionMutex() {
  SmAnchor* anchor = smGetAnchor();
  return anchor != nullptr ? &anchor->mutex : nullptr;
}

// The first reason set stays. The caller holds the session manager's mutex.
void SetReason(SessionDescriptor* session, int reason) {
  if (session->termReason == SESS_TERM_NONE) session->termReason = reason;
}

uint32_t ElapsedMs(int64_t since) {
  int64_t elapsed = pkMonotonicMs() - since;
  if (elapsed < 0) return 0;
  return elapsed > 0x7FFFFFFF ? 0x7FFFFFFFu : static_cast<uint32_t>(elapsed);
}

uint32_t Crc(const unsigned char* bytes, uint32_t length) {
  uint32_t value = 0;
  if (length > 0) vek_crc_32(bytes, static_cast<int>(length), &value);
  return value;
}

// Reads exactly `length` bytes without the mutex. A connection in HTTP mode
// answers each Recv with the count of one transfer; the rest is read again.
int RecvExact(const CommMethodVector& connection, unsigned char* buffer, uint32_t length) {
  if (connection.handle == nullptr || connection.Recv == nullptr) return -1;
  uint32_t got = 0;
  while (got < length) {
    int rc = connection.Recv(connection.handle, buffer + got, static_cast<int32_t>(length - got));
    if (rc == 0) return 0;
    if (rc < 0 || static_cast<uint32_t>(rc) > length - got) return -1;
    got += static_cast<uint32_t>(rc);
  }
  return 0;
}

int SendBytes(const CommMethodVector& connection, const unsigned char* bytes, uint32_t length) {
  if (connection.handle == nullptr || connection.Send == nullptr) return -1;
  return connection.Send(connection.handle, bytes, static_cast<int32_t>(length)) == 0 ? 0 : -1;
}

uint32_t HeaderLength(const unsigned char* verb) {
  return SmIsExtendedVerb(verb) ? SM_EXT_VERB_HEADER_LENGTH : SM_VERB_HEADER_LENGTH;
}

uint32_t LimitOf(const unsigned char* verb) { return SmIsExtendedVerb(verb) ? MAX_EXT_VERB_LENGTH : MAX_VERB_LENGTH; }

void AddBytes(HiLo64* counter, uint32_t bytes) { *counter = Incr64(*counter, bytes); }

// Grows one of the session's buffers: the larger of length + 8 and the old
// size + 256. The old contents are not kept.
int ExtendBuffer(unsigned char** buffer, uint32_t* size, uint32_t length, const char* objectName) {
  uint32_t wanted = length + 8;
  uint32_t stepped = *size + 256;
  uint32_t newSize = wanted > stepped ? wanted : stepped;
  auto* grown = static_cast<unsigned char*>(PK_ALLOC(newSize));
  if (grown == nullptr) {
    outMsgf(132, __FILE__, __LINE__, objectName, static_cast<int>(newSize));
    return -1;
  }
  if (*buffer != nullptr) PK_FREE(*buffer);
  *buffer = grown;
  *size = newSize;
  return 0;
}

void TraceVerb(const char* what, const SessionDescriptor* session, uint32_t length, uint32_t code) {
  TRACE(TR_SESSION, "%s: Session %d, Length=%d, Code=%.4X, Type=%s.\n", what, static_cast<int>(session->sessNum),
        static_cast<int>(length), code, SmVerbType(code));
}

bool IsDataCode(uint32_t code) { return code == VERB_Data || code == VERB_ExtendedData; }

pk::OpVector<VbSessionCalls> gSessionCalls;

// What an empty slot of the session manager's vector does: the session ends
// with its first reason, and its connection is aborted once.
int EndSessionHere(SessionDescriptor* session, int reason) {
  if (session == nullptr || session->termReason != SESS_TERM_NONE) return 0;
  session->termReason = reason;
  void* handle = session->comm.handle;
  if (handle != nullptr) {
    session->comm.handle = nullptr;
    if (session->comm.Abort != nullptr) session->comm.Abort(handle);
  }
  return 0;
}

// Ends a session through the session manager above, or here when there is
// none. The caller holds the session manager's mutex.
int AbortSession(SessionDescriptor* session, int reason) {
  VbSessionCalls calls = gSessionCalls.Get();
  return calls.SmAbortSession != nullptr ? calls.SmAbortSession(session, reason) : EndSessionHere(session, reason);
}

}  // namespace

VbSessionCalls vbSetSessionCalls(const VbSessionCalls* calls) { return gSessionCalls.Set(calls); }

// ---------------------------------------------------------------------------
// Headers and the session manager's record
// ---------------------------------------------------------------------------

int SmIsExtendedVerb(const unsigned char* verb) { return verb[2] == SM_VERB_EXTENDED_MARK ? 1 : 0; }

uint32_t SmGetVerbCode(const unsigned char* verb) { return SmIsExtendedVerb(verb) ? GetFour(verb + 4) : verb[2]; }

uint32_t SmGetVerbLength(const unsigned char* verb) {
  return SmIsExtendedVerb(verb) ? GetFour(verb + 8) : GetTwo(verb);
}

namespace sm {

void BuildCrcVerb(unsigned char* verb, uint32_t crc, uint32_t coveredCode) {
  SetTwo(verb, 0);
  verb[2] = static_cast<unsigned char>(SM_VERB_EXTENDED_MARK);
  verb[3] = SM_VERB_MAGIC;
  SetFour(verb + 4, VERB_CRCVerb);
  SetFour(verb + 8, SM_CRC_VERB_LENGTH);
  verb[12] = SM_CRC_VERB_VERSION;
  SetFour(verb + 13, crc);
  SetFour(verb + 17, coveredCode);
}

bool HeaderLengthIsValid(const unsigned char* header, const char** fieldName, int* position) {
  if (SmIsExtendedVerb(header)) {
    uint32_t length = GetFour(header + 8);
    *fieldName = "extended verb length";
    *position = 8;
    return length >= SM_EXT_VERB_HEADER_LENGTH && length <= MAX_EXT_VERB_LENGTH;
  }
  uint32_t length = GetTwo(header);
  *fieldName = "verb length";
  *position = 0;
  return length >= SM_VERB_HEADER_LENGTH && length <= MAX_VERB_LENGTH;
}

// ---------------------------------------------------------------------------
// Raw transfer steps
// ---------------------------------------------------------------------------

namespace {

// A send's wait state: entered with the mutex held, which is released.
struct SendWait {
  int savedState;
  int64_t start;
  CommMethodVector connection;
};

SendWait BeginSendWait(SessionDescriptor* session) {
  SendWait w{session->state, pkMonotonicMs(), session->comm};
  session->state = SESS_STATE_SEND_WAIT;
  session->waitStart = w.start;
  pkReleaseMutex(SessionMutex());
  return w;
}

// The end of the send, the mutex taken again: `bytes` counted when it
// succeeded. 0 or -1.
int EndSendWait(SessionDescriptor* session, const SendWait& w, int rc, uint32_t bytes) {
  pkAcquireMutex(SessionMutex());
  session->state = w.savedState;
  if (rc != 0 || session->termReason != SESS_TERM_NONE) {
    SetReason(session, SESS_TERM_COMM_FAILURE);
    return -1;
  }
  AddBytes(&session->bytesSent, bytes);
  session->commWaitMs += ElapsedMs(w.start);
  return 0;
}

// A receive's wait state: the receive wait inside a transaction, else the
// idle wait. Entered with the mutex held, which is released.
struct ReceiveWait {
  int savedState;
  bool inTxn;
  int64_t start;
  CommMethodVector connection;
};

ReceiveWait BeginReceiveWait(SessionDescriptor* session) {
  ReceiveWait w{session->state, session->inTxn != 0, 0, session->comm};
  session->state = w.inTxn ? SESS_STATE_RECV_WAIT : SESS_STATE_IDLE_WAIT;
  session->waitStart = pkMonotonicMs();
  w.start = session->waitStart;
  pkReleaseMutex(SessionMutex());
  return w;
}

// The wait's time, counted as communication wait or idle wait (the mutex
// held again).
void CountReceiveWait(SessionDescriptor* session, const ReceiveWait& w) {
  if (w.inTxn)
    session->commWaitMs += ElapsedMs(w.start);
  else
    session->idleWaitMs += ElapsedMs(w.start);
}

}  // namespace

namespace {

// The CRC verb (when wanted), the bytes and the flush (when asked) through
// the connection: 0 or -1; `crcBytes` the CRC verb's share of what went.
int SendThrough(SessionDescriptor* session, const CommMethodVector& connection, const unsigned char* bytes,
                uint32_t length, bool withCrc, uint32_t code, const unsigned char* crcVerb, bool flush,
                uint32_t* crcBytes) {
  int rc = 0;
  *crcBytes = 0;
  if (withCrc) {
    unsigned char built[SM_CRC_VERB_LENGTH];
    const unsigned char* announce = crcVerb;
    if (announce == nullptr) {
      uint32_t crc = Crc(bytes, length);
      BuildCrcVerb(built, crc, code);
      announce = built;
      TRACE(TR_CRCPROTO, "CRC %u generated for send data (verbFollows %x) on session %d(%s).\n", crc, code,
            static_cast<int>(session->sessNum), session->nodeName);
    }
    rc = SendBytes(connection, announce, SM_CRC_VERB_LENGTH);
    *crcBytes = SM_CRC_VERB_LENGTH;
  }
  if (rc == 0 && length > 0) rc = SendBytes(connection, bytes, length);
  if (rc == 0 && flush)
    rc = connection.handle != nullptr && connection.Flush != nullptr && connection.Flush(connection.handle) == 0 ? 0 : -1;
  return rc;
}

}  // namespace

int SendData(SessionDescriptor* session, const unsigned char* bytes, uint32_t length, int crcWanted, uint32_t code,
             const unsigned char* crcVerb, bool flush) {
  int mode = session->crcMode;
  bool withCrc = crcWanted && (mode == SM_CRC_DATAONLY || mode == SM_CRC_ALL);
  uint32_t crcBytes = 0;
  // Bytes that the connection only copies into its buffer (a send without
  // the flush, with room for them; with the flush, answers held by a serving
  // loop, which the flush leaves there) go with the mutex held: nothing can
  // wait, so no wait state is shown and no clock is read, as for a receive
  // served from the buffer.
  const CommMethodVector& held = session->comm;
  uint64_t whole = static_cast<uint64_t>(length) + (withCrc ? SM_CRC_VERB_LENGTH : 0);
  if (held.SendReady != nullptr && held.handle != nullptr && whole <= 0x7FFFFFFF &&
      held.SendReady(held.handle, static_cast<int32_t>(whole), flush ? 1 : 0) != 0) {
    int rc = SendThrough(session, held, bytes, length, withCrc, code, crcVerb, flush, &crcBytes);
    if (rc != 0 || session->termReason != SESS_TERM_NONE) {
      SetReason(session, SESS_TERM_COMM_FAILURE);
      return -1;
    }
    AddBytes(&session->bytesSent, length + crcBytes);
    return 0;
  }
  SendWait w = BeginSendWait(session);
  int rc = SendThrough(session, w.connection, bytes, length, withCrc, code, crcVerb, flush, &crcBytes);
  return EndSendWait(session, w, rc, length + crcBytes);
}

int SendPieces(SessionDescriptor* session, const CommPiece* pieces, int32_t count) {
  SendWait w = BeginSendWait(session);
  const CommMethodVector& connection = w.connection;

  int rc = 0;
  uint32_t total = 0;
  for (int32_t i = 0; i < count; ++i) total += static_cast<uint32_t>(pieces[i].length);
  if (connection.handle == nullptr || connection.Send == nullptr) {
    rc = -1;
  } else if (connection.SendPieces != nullptr) {
    rc = connection.SendPieces(connection.handle, pieces, count) == 0 ? 0 : -1;
  } else {
    for (int32_t i = 0; i < count && rc == 0; ++i)
      if (pieces[i].length > 0)
        rc = SendBytes(connection, static_cast<const unsigned char*>(pieces[i].bytes),
                       static_cast<uint32_t>(pieces[i].length));
  }
  return EndSendWait(session, w, rc, total);
}

int ReceiveData(SessionDescriptor* session, unsigned char* buffer, uint32_t length) {
  MutexHandle* mutex = SessionMutex();
  if (length > 0 && session->comm.InputReady != nullptr &&
      session->comm.InputReady(session->comm.handle, static_cast<int32_t>(length)) != 0) {
    // The bytes arrived with the header: taken from the connection's buffer
    // without a wait, so the mutex stays held and no wait is counted.
    int rc = RecvExact(session->comm, buffer, length);
    if (rc != 0 || session->termReason != SESS_TERM_NONE) {
      SetReason(session, SESS_TERM_COMM_FAILURE);
      return -1;
    }
    AddBytes(&session->bytesReceived, length);
    return 0;
  }
  ReceiveWait w = BeginReceiveWait(session);

  int rc = length > 0 ? RecvExact(w.connection, buffer, length) : 0;

  pkAcquireMutex(mutex);
  session->state = w.savedState;
  if (rc != 0 || session->termReason != SESS_TERM_NONE) {
    SetReason(session, SESS_TERM_COMM_FAILURE);
    return -1;
  }
  AddBytes(&session->bytesReceived, length);
  CountReceiveWait(session, w);
  return 0;
}

// The session whose buffer goes out at this thread's next wait for an
// answer on another session (SmFlushAtNextWait).
thread_local SessionDescriptor* tFlushAtWait = nullptr;

// The work this thread does at its next wait (SmWorkAtNextWait).
struct WorkAtWait {
  SessionDescriptor* notFor = nullptr;
  void (*work)(void*) = nullptr;
  void* context = nullptr;
};
thread_local WorkAtWait tWorkAtWait;

// The reads of a verb's header (and of the CRC verbs before it). Bytes the
// connection already holds (requests that came in one segment behind the
// one served) are taken with the mutex held, as a body's are
// (ReceiveData): no wait state, no clock reading. The first read that may
// wait enters the session's wait state, releasing the mutex, and every
// read after it goes the same way.
struct HeaderReads {
  SessionDescriptor* session;
  bool waiting = false;
  ReceiveWait w{};

  int Read(unsigned char* buffer, uint32_t length) {
    const CommMethodVector& held = session->comm;
    if (!waiting && held.InputReady != nullptr &&
        held.InputReady(held.handle, static_cast<int32_t>(length)) != 0)
      return RecvExact(held, buffer, length);
    Wait();
    return RecvExact(w.connection, buffer, length);
  }
  // Enters the wait state (the mutex released), once. A buffer left for
  // this wait goes out behind this session's own request.
  void Wait() {
    if (waiting) return;
    w = BeginReceiveWait(session);
    waiting = true;
    SessionDescriptor* left = tFlushAtWait;
    const WorkAtWait work = tWorkAtWait;
    const bool working = work.work != nullptr && work.notFor != session;
    if (!working && (left == nullptr || left == session)) return;
    if (w.connection.handle != nullptr && w.connection.Flush != nullptr) w.connection.Flush(w.connection.handle);
    if (working) {
      tWorkAtWait = WorkAtWait{};
      work.work(work.context);
      left = tFlushAtWait;
      if (left == nullptr || left == session) return;
    }
    tFlushAtWait = nullptr;
    SmFlushVerb(left);
  }
};

int ReceiveVerb(SessionDescriptor* session, unsigned char* headerOut) {
  MutexHandle* mutex = SessionMutex();
  int mode = session->crcMode;
  HeaderReads reads{session};

  // The CRC state belongs to the session's own thread.
  session->crcPending = 0;
  bool crcTaken = false;
  bool failed = false;
  int reason = SESS_TERM_NONE;
  bool headerReadFailed = false;
  bool extendedReadFailed = false;
  bool unexpected = false;
  uint32_t total = 0;
  unsigned char header[SM_EXT_VERB_HEADER_LENGTH] = {};
  uint32_t code = 0;

  for (;;) {
    if (reads.Read(header, SM_VERB_HEADER_LENGTH) != 0) {
      failed = headerReadFailed = true;
      break;
    }
    total += SM_VERB_HEADER_LENGTH;
    bool extended = SmIsExtendedVerb(header) != 0;
    if (extended) {
      if (reads.Read(header + SM_VERB_HEADER_LENGTH, SM_EXT_VERB_HEADER_LENGTH - SM_VERB_HEADER_LENGTH) != 0) {
        failed = extendedReadFailed = true;
        break;
      }
      total += SM_EXT_VERB_HEADER_LENGTH - SM_VERB_HEADER_LENGTH;
    }
    code = SmGetVerbCode(header);

    // Confirm and Ping have no body: their CRC covers the 4 header bytes.
    if (crcTaken && (mode == SM_CRC_DATAONLY || mode == SM_CRC_ALL) &&
        (code == VERB_Confirm || code == VERB_Ping)) {
      uint32_t crc = Crc(header, SM_VERB_HEADER_LENGTH);
      if (crc != session->expectedVerbCrc) {
        session->crcFailed = 1;
        TRACE(TR_CRCPROTO, "Error validating crc for verb %x on session %d(%s) crc=%u, sessCrc=%u.\n", code,
              static_cast<int>(session->sessNum), session->nodeName, crc, session->expectedVerbCrc);
        failed = true;
        break;
      }
      session->crcPending = 0;
    }

    if (!(extended && code == VERB_CRCVerb)) break;

    // A CRC verb: its 9 bytes after the header. One of another length would
    // leave the connection out of step.
    unsigned char body[SM_CRC_VERB_LENGTH - SM_EXT_VERB_HEADER_LENGTH];
    if (GetFour(header + 8) != SM_CRC_VERB_LENGTH) {
      TRACE(TR_CRCPROTO, "CRC verb of length %u on session %d(%s).\n", GetFour(header + 8),
            static_cast<int>(session->sessNum), session->nodeName);
      reason = SESS_TERM_DATA_ERROR;
      failed = true;
      break;
    }
    if (reads.Read(body, sizeof(body)) != 0) {
      failed = true;
      break;
    }
    total += sizeof(body);
    if (body[0] != SM_CRC_VERB_VERSION) {
      TRACE(TR_CRCPROTO, "CRC verb version %u on session %d(%s).\n", body[0], static_cast<int>(session->sessNum),
            session->nodeName);
      reason = SESS_TERM_DATA_ERROR;
      failed = true;
      break;
    }
    crcTaken = true;
    uint32_t crc = GetFour(body + 1);
    uint32_t announced = GetFour(body + 5);
    if (mode == SM_CRC_NO) {
      if (session->crcIgnoredMsgIssued == 0) {
        session->crcIgnoredMsgIssued = 1;
        reads.Wait();  // the message is issued without the mutex
        outMsgf(1859, session->nodeName, session->sessNum);
      }
      continue;
    }
    session->expectedVerbCode = announced;
    if (IsDataCode(announced)) {
      session->expectedDataCrc = crc;
      session->expectedVerbCrc = 0;
    } else if (announced == VERB_Confirm || announced == VERB_Ping) {
      session->expectedVerbCrc = crc;
    } else {
      session->expectedVerbCrc = crc;
      session->expectedDataCrc = 0;
    }
    session->crcPending = 1;
  }

  if (!failed && crcTaken && mode != SM_CRC_NO && code != session->expectedVerbCode && code != VERB_Confirm) {
    bool exempt = false;
    for (uint32_t c : kCrcExemptCodes) exempt = exempt || c == code;
    if (exempt) {
      session->crcPending = 0;
    } else {
      unexpected = true;
      reason = SESS_TERM_DATA_ERROR;
      failed = true;
    }
  }
  std::memcpy(headerOut, header, SM_EXT_VERB_HEADER_LENGTH);

  if (reads.waiting) {
    pkAcquireMutex(mutex);
    session->state = reads.w.savedState;
    CountReceiveWait(session, reads.w);
  }
  AddBytes(&session->bytesReceived, total);
  if (headerReadFailed)
    TRACE(TR_SESSION, "Failure reading verbHdr commRc %d sessTerm %d.\n", -1, session->termReason);
  if (extendedReadFailed) TRACE(TR_SESSION, "Failure reading extended verb header.\n");
  if (unexpected)
    TRACE(TR_CRCPROTO, "Verb expected %x - received %x for session %d (%s).\n", session->expectedVerbCode, code,
          static_cast<int>(session->sessNum), session->nodeName);
  if (reason != SESS_TERM_NONE) SetReason(session, reason);
  if (failed || session->termReason != SESS_TERM_NONE) {
    SetReason(session, SESS_TERM_COMM_FAILURE);
    return -1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Buffers and encipherment
// ---------------------------------------------------------------------------

int ExtendVerbBuf(SessionDescriptor* session, uint32_t length) {
  return ExtendBuffer(&session->verbBufPtr, &session->verbBufSize, length, "verb staging buffer extend");
}

int ExtendPushBuf(SessionDescriptor* session, uint32_t length) {
  return ExtendBuffer(&session->pushBufPtr, &session->pushBufSize, length, "verb push buffer extend");
}

int IsEncipheredCode(uint32_t code) {
  switch (code) {
    case 0x2100:
    case 0x2300:
    case 0x2400:
    case 0x2500:
      return 1;
    default:
      return code >= 0x2700 && code <= 0x3D00 && (code & 0xFF) == 0 ? 1 : 0;
  }
}

int EncryptDecryptVerb(SessionDescriptor* session, unsigned char* verb, uint32_t code, uint32_t length,
                       uint32_t headerLength, int direction) {
  if (IsEncipheredCode(code) == 0) return 0;
  const unsigned char* key = session->sessionKey;
  int hasKey = session->hasSessionKey;
  if (session->servSess != nullptr) {
    key = session->servSess->sessionKey;
    hasKey = session->servSess->keyValid;
  }
  if (hasKey == 0 || length <= headerLength) return 0;
  DesKeySchedule* schedule = nullptr;
  if (desOpenKeyBytes(key, &schedule) != 0) return -1;
  unsigned char chain[DES_BLOCK_SIZE];
  desGetChainingValue(chain);
  int rc = desEncodeData(schedule, direction == 0 ? DES_ENCIPHER : DES_DECIPHER, chain, verb + headerLength,
                         static_cast<int>(length - headerLength));
  desCloseKey(schedule);
  std::memset(chain, 0, sizeof(chain));
  return rc == 0 ? 0 : -1;
}

}  // namespace sm

// ---------------------------------------------------------------------------
// The calls of the session core
// ---------------------------------------------------------------------------

namespace {

int SendVerb(SessionDescriptor* session, unsigned char* verb, bool flush) {
  uint32_t code = SmGetVerbCode(verb);
  uint32_t length = SmGetVerbLength(verb);
  uint32_t headerLength = HeaderLength(verb);
  if (length > LimitOf(verb)) {
    pkLogicAbort("verbLen <= (verbIsExt ? MAX_EXT_VERB_LENGTH : MAX_VERB_LENGTH)", __FILE__, __LINE__, "SMSESS003");
    return -1;
  }
  if (length < headerLength) {
    OUT_DIAG("Verb %.4X of length %u is shorter than its header; not sent.~", code, length);
    return -1;
  }
  verb[3] = SM_VERB_MAGIC;
  if (SmIsValidOutboundVerb(session, verb) == 0) return -1;
  if (sm::EncryptDecryptVerb(session, verb, code, length, headerLength, 0) != 0) return -1;

  MutexHandle* mutex = SessionMutex();
  if (mutex == nullptr) return -1;
  pkAcquireMutex(mutex);
  if (session->termReason != SESS_TERM_NONE) {
    pkReleaseMutex(mutex);
    return -1;
  }
  TraceVerb("Send Verb", session, length, code);
  session->lastVerb = code;
  session->lastVerbDirection = SM_VERB_SENT;
  if (flush) TRACE(TR_SESSION, "Flushing: Session %d.\n", static_cast<int>(session->sessNum));
  int rc = sm::SendData(session, verb, length, session->crcMode == SM_CRC_ALL, code, nullptr, flush);
  pkReleaseMutex(mutex);
  return rc;
}

}  // namespace

int SmSendVerb(SessionDescriptor* session, unsigned char* verb) { return SendVerb(session, verb, false); }

int SmSendVerbAndFlush(SessionDescriptor* session, unsigned char* verb) { return SendVerb(session, verb, true); }

unsigned char* SmRecvVerb(SessionDescriptor* session) {
  MutexHandle* mutex = SessionMutex();
  if (mutex == nullptr) return nullptr;
  pkAcquireMutex(mutex);
  if (session->termReason != SESS_TERM_NONE) {
    pkReleaseMutex(mutex);
    return nullptr;
  }
  if (session->dataPending >= 0) {
    AbortSession(session, SESS_TERM_DATA_ERROR);
    pkReleaseMutex(mutex);
    OUT_DIAG("Data still pending for session.~");
    return nullptr;
  }

  if (session->pushedVerb != 0) {
    unsigned char* buffer = session->pushBufPtr;
    uint32_t size = session->pushBufSize;
    session->pushBufPtr = session->verbBufPtr;
    session->pushBufSize = session->verbBufSize;
    session->verbBufPtr = buffer;
    session->verbBufSize = size;
    session->pushedVerb = 0;
    uint32_t code = SmGetVerbCode(buffer);
    session->lastVerb = code;
    session->lastVerbDirection = SM_VERB_RECEIVED;
    pkReleaseMutex(mutex);
    TraceVerb("Recv Pushed Verb", session, SmGetVerbLength(buffer), code);
    return SmIsValidVerb(session, buffer) != 0 ? buffer : nullptr;
  }

  unsigned char header[SM_EXT_VERB_HEADER_LENGTH];
  uint32_t code = 0;
  uint32_t length = 0;
  for (;;) {
    int64_t instrStart = TR_ENABLED(TR_INSTR) ? pkMonotonicMs() : 0;
    if (sm::ReceiveVerb(session, header) != 0) {
      pkReleaseMutex(mutex);
      return nullptr;
    }
    if (header[3] != SM_VERB_MAGIC) {
      SetReason(session, SESS_TERM_PROTOCOL_ERROR);
      pkReleaseMutex(mutex);
      outMsgf(440, session->sessNum, session->nodeName, session->platform);
      return nullptr;
    }
    code = SmGetVerbCode(header);
    const char* fieldName = nullptr;
    int position = 0;
    if (!sm::HeaderLengthIsValid(header, &fieldName, &position)) {
      SetReason(session, SESS_TERM_PROTOCOL_ERROR);
      pkReleaseMutex(mutex);
      outMsgf(443, session->sessNum, session->nodeName, session->platform, fieldName, SmVerbType(code), position);
      return nullptr;
    }
    length = SmGetVerbLength(header);
    uint32_t headerLength = HeaderLength(header);
    session->lastVerb = code;
    session->lastVerbDirection = SM_VERB_RECEIVED;
    if (length > session->verbBufSize && sm::ExtendVerbBuf(session, length) != 0) {
      SetReason(session, SESS_TERM_RESOURCE_FAILURE);
      pkReleaseMutex(mutex);
      return nullptr;
    }
    std::memcpy(session->verbBufPtr, header, headerLength);
    if (sm::ReceiveData(session, session->verbBufPtr + headerLength, length - headerLength) != 0) {
      pkReleaseMutex(mutex);
      return nullptr;
    }
    if (TR_ENABLED(TR_INSTR)) Sample(static_cast<double>(pkMonotonicMs() - instrStart), &session->recvWait);
    TraceVerb("Recv Verb", session, length, code);
    // A server signed on as a node confirms on its own: answer and go on.
    // On this server's own session to a target the peer is the target, and
    // its Confirm is the caller's to answer (it may have to give the session
    // up instead).
    if (session->sessType == SM_SESS_SERVER_AS_NODE && session->servSess == nullptr && code == VERB_Confirm) {
      if (SmSendConfirmResp(session, 1) != 0) {
        pkReleaseMutex(mutex);
        return nullptr;
      }
      continue;
    }
    break;
  }
  pkReleaseMutex(mutex);

  unsigned char* verb = session->verbBufPtr;
  if (session->crcMode == SM_CRC_ALL && session->crcPending != 0) {
    // A CRC verb announcing a data verb left its CRC as the data CRC, which
    // covers the same bytes (header and data) as a verb's CRC.
    uint32_t expected = IsDataCode(code) ? session->expectedDataCrc : session->expectedVerbCrc;
    uint32_t crc = Crc(verb, length);
    if (crc != expected) {
      session->crcFailed = 1;
      TRACE(TR_CRCPROTO, "Error validating crc for verb %x on session %d(%s) crc=%u, sessCrc=%u.\n", code,
            static_cast<int>(session->sessNum), session->nodeName, crc, expected);
    }
    session->crcPending = 0;
  }
  if (sm::EncryptDecryptVerb(session, verb, code, length, HeaderLength(verb), 1) != 0) {
    pkAcquireMutex(mutex);
    SetReason(session, SESS_TERM_RESOURCE_FAILURE);
    pkReleaseMutex(mutex);
    return nullptr;
  }
  // Every verb is checked, whatever VERBCHECK says: the handlers copy variable
  // fields into buffers of fixed size.
  return SmIsValidVerb(session, verb) != 0 ? verb : nullptr;
}

int SmPushVerb(SessionDescriptor* session, unsigned char* verb) {
  verb[3] = SM_VERB_MAGIC;
  uint32_t code = SmGetVerbCode(verb);
  uint32_t length = SmGetVerbLength(verb);
  TraceVerb("Push Verb", session, length, code);
  if (length > LimitOf(verb)) {
    pkLogicAbort("verbLen <= (verbIsExt ? MAX_EXT_VERB_LENGTH : MAX_VERB_LENGTH)", __FILE__, __LINE__, "SMSESS010");
    return -1;
  }
  MutexHandle* mutex = SessionMutex();
  if (mutex == nullptr) return -1;
  if (IsDataCode(code)) {
    pkAcquireMutex(mutex);
    SetReason(session, SESS_TERM_DATA_ERROR);
    pkReleaseMutex(mutex);
    OUT_DIAG("Attempt to push Data verb.~");
    return -1;
  }
  if (length < HeaderLength(verb)) {
    OUT_DIAG("Verb %.4X of length %u is shorter than its header; not pushed.~", code, length);
    return -1;
  }
  pkAcquireMutex(mutex);
  if (session->pushedVerb != 0) {
    pkReleaseMutex(mutex);
    pkLogicAbort("sessP->pushedVerb == False", __FILE__, __LINE__, "SMSESS012");
    return -1;
  }
  if (session->termReason != SESS_TERM_NONE) {
    pkReleaseMutex(mutex);
    return -1;
  }
  if (length > session->pushBufSize && sm::ExtendPushBuf(session, length) != 0) {
    SetReason(session, SESS_TERM_RESOURCE_FAILURE);
    pkReleaseMutex(mutex);
    return -1;
  }
  std::memcpy(session->pushBufPtr, verb, length);
  session->pushedVerb = 1;
  pkReleaseMutex(mutex);
  return 0;
}

void SmWorkAtNextWait(SessionDescriptor* notFor, void (*work)(void* context), void* context) {
  sm::tWorkAtWait = sm::WorkAtWait{notFor, work, work != nullptr ? context : nullptr};
}

void SmFlushAtNextWait(SessionDescriptor* session) {
  SessionDescriptor* before = sm::tFlushAtWait;
  sm::tFlushAtWait = session;
  if (before != nullptr && before != session) SmFlushVerb(before);
}

int SmFlushVerb(SessionDescriptor* session) {
  if (sm::tFlushAtWait == session) sm::tFlushAtWait = nullptr;
  MutexHandle* mutex = SessionMutex();
  if (mutex == nullptr) return -1;
  pkAcquireMutex(mutex);
  TRACE(TR_SESSION, "Flushing: Session %d.\n", static_cast<int>(session->sessNum));
  if (session->termReason != SESS_TERM_NONE) {
    pkReleaseMutex(mutex);
    return -1;
  }
  int savedState = session->state;
  session->state = SESS_STATE_SEND_WAIT;
  session->waitStart = pkMonotonicMs();
  CommMethodVector connection = session->comm;
  pkReleaseMutex(mutex);

  int rc = -1;
  if (connection.handle != nullptr && connection.Flush != nullptr)
    rc = connection.Flush(connection.handle) == 0 ? 0 : -1;

  pkAcquireMutex(mutex);
  session->state = savedState;
  if (rc != 0 || session->termReason != SESS_TERM_NONE) {
    SetReason(session, SESS_TERM_COMM_FAILURE);
    pkReleaseMutex(mutex);
    return -1;
  }
  pkReleaseMutex(mutex);
  return 0;
}

int SmSendConfirmResp(SessionDescriptor* session, int result) {
  if (session->termReason != SESS_TERM_NONE) return -1;
  unsigned char verb[SM_CONFIRM_RESP_LENGTH];
  SetTwo(verb, SM_CONFIRM_RESP_LENGTH);
  verb[2] = static_cast<unsigned char>(VERB_ConfirmResp);
  verb[3] = SM_VERB_MAGIC;
  verb[4] = static_cast<unsigned char>(result);
  TraceVerb("Send Verb", session, SM_CONFIRM_RESP_LENGTH, VERB_ConfirmResp);
  session->lastVerb = VERB_ConfirmResp;
  session->lastVerbDirection = SM_VERB_SENT;
  return sm::SendData(session, verb, SM_CONFIRM_RESP_LENGTH, session->crcMode == SM_CRC_ALL, VERB_ConfirmResp,
                      nullptr);
}
