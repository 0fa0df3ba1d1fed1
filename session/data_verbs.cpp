// Object data on a session: the data callbacks of a store (SmRecvNextData,
// SmAbsorbData) and of a restore (SmSendData, SmSendObject for a backup set),
// the recognition of the object header stored in front of an object's data,
// the Confirm verbs that pace both directions, the data CRC, and the check of
// a bitfile's stored verb stream during a volume audit.
//
// Works on the verb transport's steps (verb/vb_steps.h); the node session's
// header senders are in node/sf.h. Design: session/README.md ("Data verbs").
#include <cstring>

#include "session/sm_services_int.h"
#include "inventory/im.h"
#include "inventory/im_objsession.h"
#include "kernel/crc.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "kernel/wildcard.h"
#include "node/nd.h"
#include "contract/sm_data.h"
#include "contract/sm_desc.h"
#include "verb/vb.h"
#include "verb/vb_steps.h"

namespace {

constexpr uint32_t kAbsorbPageSize = 4096;
constexpr int kTraceDumpBytes = 160;
constexpr uint32_t kObjectInsNormFixed = 149;       // fixed part of ObjectInsNorm, header included
constexpr uint32_t kFramedDataFixed = 51;           // fixed part of a set's FramedData, header included
constexpr uint32_t kFsQryRespEnhFixed = 76;         // fixed part of FSQryRespEnhanced
constexpr uint32_t kFsQryRespBufferSize = 1644;
constexpr int kObjTypeFileSpace = 8;
constexpr int kBeginTxnLength = 4;

MutexHandle* SessionMutex() {
  SmAnchor* anchor = smGetAnchor();
  return anchor != nullptr ? &anchor->mutex : nullptr;
}

// The first reason set stays. The caller holds the session manager's mutex.
void SetReason(SessionDescriptor* session, int reason) {
  if (session->termReason == SESS_TERM_NONE) session->termReason = reason;
}

bool IsDataCode(uint32_t code) { return code == VERB_Data || code == VERB_ExtendedData; }

bool CrcOn(const SessionDescriptor* session) {
  return session->crcMode == SM_CRC_DATAONLY || session->crcMode == SM_CRC_ALL;
}

void Crc(const unsigned char* bytes, uint32_t length, uint32_t* value) {
  if (length > 0) vek_crc_32(bytes, static_cast<int>(length), value);
}

uint32_t HeaderLength(const unsigned char* verb) {
  return SmIsExtendedVerb(verb) ? SM_EXT_VERB_HEADER_LENGTH : SM_VERB_HEADER_LENGTH;
}

// What ended a receive step, reported after the mutex is released.
struct RecvReport {
  int message = 0;          // 440, 441 or 443
  const char* fieldName = nullptr;
  int position = 0;
  uint32_t code = 0;
  const char* diag = nullptr;
};

void IssueReport(SessionDescriptor* session, const RecvReport& report) {
  if (report.message == 440 || report.message == 441)
    outMsgf(report.message, session->sessNum, session->nodeName, session->platform);
  else if (report.message == 443)
    outMsgf(443, session->sessNum, session->nodeName, session->platform, report.fieldName, SmVerbType(report.code),
            report.position);
  if (report.diag != nullptr) OUT_DIAG("%s", report.diag);
}

// Reads the next verb header of a data stream (mutex held): a Confirm is
// answered with `confirmResult` and the next header read. 0 with the header
// in `header`, or -1 with the reason set and `report` filled.
int NextStreamHeader(SessionDescriptor* session, unsigned char* header, int confirmResult, RecvReport* report) {
  for (;;) {
    if (sm::ReceiveVerb(session, header) != 0) return -1;
    if (header[3] != SM_VERB_MAGIC) {
      SetReason(session, SESS_TERM_PROTOCOL_ERROR);
      report->message = 440;
      return -1;
    }
    uint32_t code = SmGetVerbCode(header);
    if (!sm::HeaderLengthIsValid(header, &report->fieldName, &report->position)) {
      SetReason(session, SESS_TERM_PROTOCOL_ERROR);
      report->message = 443;
      report->code = code;
      return -1;
    }
    session->lastVerb = code;
    session->lastVerbDirection = SM_VERB_RECEIVED;
    if (code == VERB_Confirm) {
      if (SmSendConfirmResp(session, confirmResult) != 0) return -1;
      continue;
    }
    return 0;
  }
}

// Receives the body of the verb that ended a data stream into the push
// buffer and marks it pushed (mutex held). 0, or -1 with the reason set.
int PushEndingVerb(SessionDescriptor* session, const unsigned char* header, bool checkCrc) {
  uint32_t length = SmGetVerbLength(header);
  uint32_t headerLength = HeaderLength(header);
  if (length > session->pushBufSize && sm::ExtendPushBuf(session, length) != 0) {
    SetReason(session, SESS_TERM_RESOURCE_FAILURE);
    return -1;
  }
  std::memcpy(session->pushBufPtr, header, headerLength);
  if (length > headerLength &&
      sm::ReceiveData(session, session->pushBufPtr + headerLength, length - headerLength) != 0)
    return -1;
  if (checkCrc && session->crcMode == SM_CRC_ALL && session->crcPending != 0) {
    uint32_t crc = 0;
    Crc(session->pushBufPtr, length, &crc);
    if (crc != session->expectedVerbCrc) {
      session->crcFailed = 1;
      TRACE(TR_CRCPROTO, "Error validating crc for verb %x on session %d(%s) crc=%u, sessCrc=%u.\n",
            SmGetVerbCode(header), static_cast<int>(session->sessNum), session->nodeName, crc,
            session->expectedVerbCrc);
    }
    session->crcPending = 0;
  }
  session->pushedVerb = 1;
  session->dataPending = -1;
  TRACE(TR_SESSION, "Push Verb: Session %d, Length=%d, Code=%.4X, Type=%s.\n", static_cast<int>(session->sessNum),
        static_cast<int>(length), SmGetVerbCode(header), SmVerbType(SmGetVerbCode(header)));
  return 0;
}

// Starts a data verb whose header was read (mutex held): 0, or -1 for one
// without data (message 441, reason 5).
int StartDataVerb(SessionDescriptor* session, const unsigned char* header, RecvReport* report) {
  uint32_t headerLength = HeaderLength(header);
  uint32_t length = SmGetVerbLength(header);
  if (length <= headerLength) {
    SetReason(session, SESS_TERM_PROTOCOL_ERROR);
    report->message = 441;
    return -1;
  }
  session->dataCrc = 0;
  Crc(header, headerLength, &session->dataCrc);
  session->dataPending = static_cast<int32_t>(length - headerLength);
  return 0;
}

// ---------------------------------------------------------------------------
// Sending data verbs
// ---------------------------------------------------------------------------

// The data verbs gathered into one send (header, data and the CRC verb in
// front when the session checks data): the verbs and their bytes are those
// of sending them one by one.
constexpr int kMostVerbsGathered = 16;
static_assert(kMostVerbsGathered * 3 <= COMM_MOST_PIECES, "a gathered send holds every piece of its verbs");

// Sends `length` bytes of object data in data verbs of the session's form,
// several verbs a send. `paced`: a no-query restore's Confirm after every
// interval of data verbs. Mutex held; released and taken again around a
// send and a Confirm. 0 or -1.
int SendDataVerbs(SessionDescriptor* session, MutexHandle* mutex, const unsigned char* data, uint32_t length,
                  bool paced) {
  bool partial = session->sendPartialData != 0 && session->partialObjDataOk != 0;
  unsigned char headers[kMostVerbsGathered][SM_EXT_VERB_HEADER_LENGTH];
  unsigned char crcVerbs[kMostVerbsGathered][SM_CRC_VERB_LENGTH];
  CommPiece pieces[kMostVerbsGathered * 3];
  while (length > 0) {
    int verbs = 0;
    int32_t count = 0;
    uint32_t gathered = 0;  // data bytes of the verbs gathered
    bool confirmDue = false;
    while (length - gathered > 0 && verbs < kMostVerbsGathered && !confirmDue) {
      uint32_t left = length - gathered;
      uint32_t n = 0;
      uint32_t code = 0;
      uint32_t headerLength = SM_VERB_HEADER_LENGTH;
      if (partial) {
        n = left <= SM_DATA_VERB_MAX ? left : SM_PARTIAL_DATA_PIECE;
        code = VERB_PartialObjData;
      } else if (session->extendedDataOk != 0) {
        n = left <= SM_EXT_DATA_VERB_MAX ? left : SM_EXT_DATA_VERB_MAX;
        code = VERB_ExtendedData;
        headerLength = SM_EXT_VERB_HEADER_LENGTH;
      } else {
        n = left <= SM_DATA_VERB_MAX ? left : SM_DATA_VERB_MAX;
        code = VERB_Data;
      }
      unsigned char* header = headers[verbs];
      if (headerLength == SM_EXT_VERB_HEADER_LENGTH) {
        SetTwo(header, 0);
        header[2] = static_cast<unsigned char>(SM_VERB_EXTENDED_MARK);
        SetFour(header + 4, code);
        SetFour(header + 8, n + headerLength);
      } else {
        SetTwo(header, static_cast<uint16_t>(n + headerLength));
        header[2] = static_cast<unsigned char>(code);
      }
      header[3] = SM_VERB_MAGIC;
      session->lastVerb = code;
      session->lastVerbDirection = SM_VERB_SENT;
      if (TR_ENABLED(TR_SESSION))
        TrPrintf(__FILE__, __LINE__, "Send Verb: Session %d, Length=%d, Code=%.4X, Type=%s.\n",
                 static_cast<int>(session->sessNum), static_cast<int>(headerLength + n), code, SmVerbType(code));
      const unsigned char* bytes = data + gathered;
      if (CrcOn(session)) {
        uint32_t crc = 0;
        Crc(header, headerLength, &crc);
        Crc(bytes, n, &crc);
        sm::BuildCrcVerb(crcVerbs[verbs], crc, code);
        TRACE(TR_CRCPROTO, "CRC %u generated for send data (verbFollows %x) on session %d(%s).\n", crc, code,
              static_cast<int>(session->sessNum), session->nodeName);
        pieces[count++] = {crcVerbs[verbs], static_cast<int32_t>(SM_CRC_VERB_LENGTH)};
      }
      pieces[count++] = {header, static_cast<int32_t>(headerLength)};
      pieces[count++] = {bytes, static_cast<int32_t>(n)};
      gathered += n;
      ++verbs;
      if (paced && session->confirmInterval > 0 && ++session->confirmCount >= session->confirmInterval) {
        session->confirmCount = 0;
        confirmDue = true;
      }
    }
    if (sm::SendPieces(session, pieces, count) != 0) {
      if (partial) {
        pkReleaseMutex(mutex);
        OUT_DIAG("Error sending partialObjDataVerb.");
        pkAcquireMutex(mutex);
      }
      return -1;
    }
    session->objectBytes = Incr64(session->objectBytes, gathered);
    data += gathered;
    length -= gathered;
    if (confirmDue) {
      pkReleaseMutex(mutex);
      int rc = SmSendConfirmation(session);
      pkAcquireMutex(mutex);
      if (rc != 0) return -1;
    }
  }
  return 0;
}

// The object is smaller than the size threshold of confirmation mode 1.
bool BelowSizeThreshold(const SessionDescriptor* session, HiLo64 size) {
  return size.hi == 0 && size.lo < session->confirmSizeThreshold;
}

int SendConfirmVerb(SessionDescriptor* session);

// The Confirm after an object's header, by the confirmation mode: 0 or -1.
// A retrieve that lets the answer wait (`confirmAhead`, no no-query
// restore) has the Confirm written at the thread's next wait for another
// session's answer (the commit's, right after its request) and its answer
// read by the caller's SmSettleData (or the next SmSendData), the object's
// bytes held until then.
int ConfirmAfterHeader(SessionDescriptor* session, HiLo64 size) {
  if (session->confirmMode == 1 && BelowSizeThreshold(session, size)) return 0;
  if (session->confirmMode == 2) session->confirmMode = 1;
  if (session->confirmAhead == 0 || session->nqrMode != 0) return SmSendConfirmation(session);
  // Written behind the object's commit, which this thread sends next.
  if (SendConfirmVerb(session) != 0) return -1;
  SmFlushAtNextWait(session);
  session->confirmPending = 1;
  session->heldDataLength = 0;
  return 0;
}

// Hands a complete object header (in the staging buffer) to the node
// session's sender. 0 sent; 1 a stub went in place of the object; -1 failed.
int SendObjectHeader(SessionDescriptor* session, unsigned char* header) {
  int stub = 0;
  int rc = 0;
  switch (header[2]) {
    case VERB_BackInsNorm:
      rc = session->enhancedInsNormOk != 0 ? CreateBackInsNormEnhanced(session, header, &stub)
                                           : UpdateBackInsNorm(session, header, &stub);
      break;
    case VERB_BackInsNormEnhanced:
      rc = session->enhancedInsNormOk != 0 ? UpdateBackInsNormEnhanced(session, header, &stub)
                                           : CreateBackInsNorm(session, header, &stub);
      break;
    default:
      rc = UpdateMigrInsNorm(session, header, &stub);
      break;
  }
  if (rc != 0) return -1;
  return stub != 0 ? 1 : 0;
}

bool IsHeaderStart(const unsigned char* four) {
  return four[3] == SM_VERB_MAGIC && four[2] != SM_VERB_EXTENDED_MARK &&
         smIsValidObjectHeader(four, GetTwo(four)) != 0;
}

// A variable field of a stored verb: 16-bit offset from the end of the fixed
// part and 16-bit length at `pairAt`. False when it does not lie in the verb.
bool Field(const unsigned char* verb, uint32_t length, uint32_t fixed, uint32_t pairAt, const unsigned char** out,
           uint32_t* outLength) {
  if (pairAt + 4 > fixed || length < fixed) return false;
  uint32_t offset = GetTwo(verb + pairAt);
  uint32_t size = GetTwo(verb + pairAt + 2);
  *out = nullptr;
  *outLength = 0;
  if (size == 0) return true;
  if (offset + size > length - fixed) return false;
  *out = verb + fixed + offset;
  *outLength = size;
  return true;
}

// Appends a variable field to a verb under construction: the pair at
// `pairAt`, the bytes at the verb's end. False when it does not fit.
bool PutField(unsigned char* verb, uint32_t* length, uint32_t capacity, uint32_t fixed, uint32_t pairAt,
              const unsigned char* bytes, uint32_t size) {
  if (size == 0) return true;
  if (*length + size > capacity) return false;
  SetTwo(verb + pairAt, static_cast<uint16_t>(*length - fixed));
  SetTwo(verb + pairAt + 2, static_cast<uint16_t>(size));
  std::memcpy(verb + *length, bytes, size);
  *length += size;
  return true;
}

// The answer of a file-space query from a backup set: an FSQryRespEnhanced
// built from the file-space form of ObjectInsNorm. 0, -1.
int SendFsQueryAnswer(SessionDescriptor* session, const unsigned char* verb, uint32_t length) {
  const unsigned char* name = nullptr;
  const unsigned char* type = nullptr;
  const unsigned char* info = nullptr;
  uint32_t nameLength = 0, typeLength = 0, infoLength = 0;
  if (!Field(verb, length, kObjectInsNormFixed, 26, &name, &nameLength) ||
      !Field(verb, length, kObjectInsNormFixed, 30, &type, &typeLength) ||
      !Field(verb, length, kObjectInsNormFixed, 56, &info, &infoLength)) {
    OUT_DIAG("SendObject received an illegal buffer (%x) for object set %s, %s.\n", VERB_ObjectInsNorm,
             session->nodeName, "filespace");
    return -1;
  }
  if (session->backupSetFsPattern != nullptr &&
      Match(reinterpret_cast<const char*>(name), static_cast<int>(nameLength), session->backupSetFsPattern,
            session->backupSetFsPatternLength) == 0)
    return 0;
  auto* answer = static_cast<unsigned char*>(PK_ALLOC(kFsQryRespBufferSize));
  if (answer == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "FSQryRespEnhanced", static_cast<int>(kFsQryRespBufferSize));
    MutexHandle* mutex = SessionMutex();
    pkAcquireMutex(mutex);
    SetReason(session, SESS_TERM_RESOURCE_FAILURE);
    pkReleaseMutex(mutex);
    return -1;
  }
  std::memset(answer, 0, kFsQryRespEnhFixed);
  uint32_t size = kFsQryRespEnhFixed;
  bool fits = PutField(answer, &size, kFsQryRespBufferSize, kFsQryRespEnhFixed, 4, name, nameLength) &&
              PutField(answer, &size, kFsQryRespBufferSize, kFsQryRespEnhFixed, 12, type, typeLength) &&
              PutField(answer, &size, kFsQryRespBufferSize, kFsQryRespEnhFixed, 16, info, infoLength);
  int rc = -1;
  if (fits) {
    SetTwo(answer, static_cast<uint16_t>(size));
    answer[2] = static_cast<unsigned char>(VERB_FSQryRespEnhanced);
    rc = SmSendVerb(session, answer);
  }
  PK_FREE(answer);
  return rc;
}

// Forwards a stored verb of a backup set as it stands: 0 or -1.
int ForwardStoredVerb(SessionDescriptor* session, unsigned char* verb) { return SmSendVerb(session, verb); }

// The 64-bit value (the object's size) of an ObjectInsNorm, high word first.
HiLo64 StoredObjectSize(const unsigned char* verb) {
  HiLo64 size{};
  size.hi = GetFour(verb + 60);
  size.lo = GetFour(verb + 64);
  return size;
}

bool Reached(HiLo64 value, HiLo64 limit) { return value.hi > limit.hi || (value.hi == limit.hi && value.lo >= limit.lo); }

}  // namespace

// ---------------------------------------------------------------------------
// Store: the data callbacks
// ---------------------------------------------------------------------------

int sm::impl::SmBeginRecvData(SessionDescriptor* session) {
  MutexHandle* mutex = SessionMutex();
  if (session == nullptr || mutex == nullptr) return -1;
  pkAcquireMutex(mutex);
  if (session->termReason != SESS_TERM_NONE) {
    pkReleaseMutex(mutex);
    return -1;
  }
  const char* refusal = nullptr;
  if (session->pushedVerb != 0 && session->objectHeaderSize <= 0)
    refusal = "Pushed verb already exists.~";
  else if (session->dataPending >= 0)
    refusal = "Data still pending for session.~";
  if (refusal != nullptr) {
    SetReason(session, SESS_TERM_DATA_ERROR);
    pkReleaseMutex(mutex);
    OUT_DIAG("%s", refusal);
    return -1;
  }
  session->dataPending = 0;
  session->objectHdrPtr = nullptr;
  session->objectHdrLeft = 0;
  if (session->throughputStart.year == DATE_NONE_YEAR) LocalDate(&session->throughputStart);
  pkReleaseMutex(mutex);
  return 0;
}

int sm::impl::SmRecvNextData(SessionDescriptor* session, unsigned char* buffer, uint32_t wanted, uint32_t* gotOut) {
  MutexHandle* mutex = SessionMutex();
  if (session == nullptr || gotOut == nullptr || mutex == nullptr || (wanted > 0 && buffer == nullptr)) return -1;
  *gotOut = 0;
  pkAcquireMutex(mutex);
  if (session->termReason != SESS_TERM_NONE) {
    pkReleaseMutex(mutex);
    return -1;
  }
  if (session->dataPending < 0) {
    pkReleaseMutex(mutex);
    return 0;
  }

  uint32_t delivered = 0;
  // A pushed object header goes first; it is not object data.
  if (session->pushedVerb != 0 && session->objectHeaderSize > 0) {
    if (session->objectHdrPtr == nullptr) {
      uint32_t length = SmGetVerbLength(session->pushBufPtr);
      if (length != static_cast<uint32_t>(session->objectHeaderSize) || length > session->pushBufSize) {
        SetReason(session, SESS_TERM_DATA_ERROR);
        pkReleaseMutex(mutex);
        OUT_DIAG("Pushed verb already exists.~");
        return -1;
      }
      session->objectHdrPtr = session->pushBufPtr;
      session->objectHdrLeft = static_cast<uint16_t>(length);
    }
    uint32_t n = wanted < session->objectHdrLeft ? wanted : session->objectHdrLeft;
    std::memcpy(buffer, session->objectHdrPtr, n);
    session->objectHdrPtr += n;
    session->objectHdrLeft = static_cast<uint16_t>(session->objectHdrLeft - n);
    delivered = n;
    if (session->objectHdrLeft > 0) {
      pkReleaseMutex(mutex);
      *gotOut = delivered;
      return 0;
    }
    session->pushedVerb = 0;
    session->objectHeaderSize = 0;
    session->objectHdrPtr = nullptr;
  }
  uint32_t headerBytes = delivered;

  RecvReport report;
  int rc = 0;
  bool checkData = CrcOn(session);
  while (delivered < wanted) {
    if (session->dataPending == 0) {
      unsigned char header[SM_EXT_VERB_HEADER_LENGTH];
      if (NextStreamHeader(session, header, 1, &report) != 0) {
        rc = -1;
        break;
      }
      uint32_t code = SmGetVerbCode(header);
      if (!IsDataCode(code)) {
        // The data has ended: the verb goes back for the node session.
        if (PushEndingVerb(session, header, true) != 0 || code == VERB_SignOff) rc = -1;
        break;
      }
      if (StartDataVerb(session, header, &report) != 0) {
        rc = -1;
        break;
      }
    }
    uint32_t want = wanted - delivered;
    uint32_t n = static_cast<uint32_t>(session->dataPending) < want ? static_cast<uint32_t>(session->dataPending)
                                                                     : want;
    unsigned char* chunk = buffer + delivered;
    if (sm::ReceiveData(session, chunk, n) != 0) {
      rc = -1;
      break;
    }
    session->dataPending -= static_cast<int32_t>(n);
    if (checkData && session->crcPending != 0) {
      Crc(chunk, n, &session->dataCrc);
      if (session->dataPending == 0) {
        TRACE(TR_CRCDATA, "Comparing crc for data with generated crc %u and received crc %u for session %d(%s).\n",
              session->dataCrc, session->expectedDataCrc, static_cast<int>(session->sessNum), session->nodeName);
        if (session->dataCrc != session->expectedDataCrc) {
          session->crcFailed = 1;
          TRACE(TR_CRCVAL, "CRC values did not compare (generated crc %u vs received crc %u) for session %d\n",
                session->dataCrc, session->expectedDataCrc, static_cast<int>(session->sessNum));
        }
        session->crcPending = 0;
      }
    }
    delivered += n;
    if (session->firstByteCheck != 0) {
      session->firstByteCheck = 0;
      if (chunk[0] == 1) {
        session->firstByteCheckFailed = 1;
        rc = -1;
        break;
      }
    }
  }
  session->objectBytes = Incr64(session->objectBytes, delivered - headerBytes);
  pkReleaseMutex(mutex);
  IssueReport(session, report);
  *gotOut = delivered;
  return rc;
}

int sm::impl::SmAbsorbData(SessionDescriptor* session, int confirmResult) {
  MutexHandle* mutex = SessionMutex();
  if (session == nullptr || mutex == nullptr) return -1;
  auto* page = static_cast<unsigned char*>(PK_ALLOC(kAbsorbPageSize));
  if (page == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "Absorb data page buffer", static_cast<int>(kAbsorbPageSize));
    pkAcquireMutex(mutex);
    SetReason(session, SESS_TERM_RESOURCE_FAILURE);
    pkReleaseMutex(mutex);
    return -1;
  }
  pkAcquireMutex(mutex);
  int rc = 0;
  RecvReport report;
  if (session->termReason != SESS_TERM_NONE) {
    rc = -1;
  } else if (session->dataPending >= 0) {
    for (;;) {
      if (session->dataPending == 0) {
        unsigned char header[SM_EXT_VERB_HEADER_LENGTH];
        if (NextStreamHeader(session, header, confirmResult, &report) != 0) {
          rc = -1;
          break;
        }
        if (!IsDataCode(SmGetVerbCode(header))) {
          if (PushEndingVerb(session, header, false) != 0) rc = -1;
          break;
        }
        if (StartDataVerb(session, header, &report) != 0) {
          rc = -1;
          break;
        }
      }
      uint32_t n = static_cast<uint32_t>(session->dataPending) < kAbsorbPageSize
                       ? static_cast<uint32_t>(session->dataPending)
                       : kAbsorbPageSize;
      if (sm::ReceiveData(session, page, n) != 0) {
        rc = -1;
        break;
      }
      session->dataPending -= static_cast<int32_t>(n);
    }
    session->crcPending = 0;
  }
  pkReleaseMutex(mutex);
  PK_FREE(page);
  IssueReport(session, report);
  return rc;
}

// ---------------------------------------------------------------------------
// Confirm pacing
// ---------------------------------------------------------------------------

namespace {

int SendConfirmVerb(SessionDescriptor* session) {
  unsigned char confirm[SM_VERB_HEADER_LENGTH];
  SetTwo(confirm, SM_VERB_HEADER_LENGTH);
  confirm[2] = static_cast<unsigned char>(VERB_Confirm);
  confirm[3] = SM_VERB_MAGIC;
  return SmSendVerb(session, confirm);
}

// Reads the client's answer to a Confirm: 0 (go on) or -1.
int ReadConfirmAnswer(SessionDescriptor* session) {
  unsigned char* answer = SmRecvVerb(session);
  if (answer == nullptr) return -1;
  uint32_t code = SmGetVerbCode(answer);
  uint32_t length = SmGetVerbLength(answer);
  if (code == VERB_ConfirmResp) return length >= SM_CONFIRM_RESP_LENGTH && answer[4] == 1 ? 0 : -1;
  if (code != VERB_ConfirmRespNum || length < SM_CONFIRM_RESP_LENGTH) return -1;
  if (length >= SM_CONFIRM_RESP_LENGTH + 2) session->confirmInterval = GetTwo(answer + 5);
  switch (answer[4]) {
    case 2:
      session->objectState = SM_OBJ_STOP;
      return -1;
    case 3:
      session->objectState = SM_OBJ_SKIP;
      if (session->confirmMode == 1) session->confirmMode = 2;
      return -1;
    case 4:
      session->confirmMode = 1;
      return 0;
    default:
      return 0;
  }
}

}  // namespace

int sm::impl::SmSendConfirmation(SessionDescriptor* session) {
  if (session == nullptr) return -1;
  if (SendConfirmVerb(session) != 0) return -1;
  return ReadConfirmAnswer(session);
}

// ---------------------------------------------------------------------------
// Restore: the data callback
// ---------------------------------------------------------------------------

void ResetRestoreVars(SessionDescriptor* session) {
  if (session == nullptr) return;
  session->objectHeaderSize = 0;
  session->verbHdrPushLen = 0;
  std::memset(session->verbHdrPush, 0, sizeof(session->verbHdrPush));
  session->objectHdrSkipped = 0;
  session->objectHdrGathered = 0;
  session->sendPartialData = 0;
  session->partialObjDataOk = 0;
}

namespace {

// Sends `length` bytes of the object as data verbs, then the Confirm the
// byte threshold asks for once the object's bytes reach it. 0 or -1.
int SendObjectBytes(SessionDescriptor* session, MutexHandle* mutex, const unsigned char* data, uint32_t length) {
  pkAcquireMutex(mutex);
  int rc = length > 0 ? SendDataVerbs(session, mutex, data, length, session->nqrMode != 0) : 0;
  if (rc == 0 && session->nqrMode == 0 && session->confirmByteThreshold != 0 &&
      Reached(session->objectBytes, Make64(session->confirmByteThreshold))) {
    session->confirmByteThreshold = 0;
    pkReleaseMutex(mutex);
    rc = ::SmSendConfirmation(session);
    pkAcquireMutex(mutex);
  }
  pkReleaseMutex(mutex);
  return rc;
}

// Reads the answer to the pending Confirm and sends the bytes held behind
// it: 0, or -1 (the client stopped or skipped the object, or the session
// failed), the held bytes dropped.
int SettleHeld(SessionDescriptor* session, MutexHandle* mutex) {
  session->confirmPending = 0;
  const uint32_t held = session->heldDataLength;
  session->heldDataLength = 0;
  // The Confirm is written before its answer is read, where no wait did.
  if (SmFlushVerb(session) != 0 || ReadConfirmAnswer(session) != 0) return -1;
  return SendObjectBytes(session, mutex, session->heldData, held);
}

}  // namespace

int sm::impl::SmSendData(SessionDescriptor* session, const unsigned char* bytes, uint32_t length) {
  if (session == nullptr || (length > 0 && bytes == nullptr)) return -1;
  if (TR_ENABLED(TR_SESSIOND)) {
    TrPrintf(__FILE__, __LINE__, "SmSendData: session %d, length %u, header size %d, new %d.\n",
             static_cast<int>(session->sessNum), length, session->objectHeaderSize, session->newRetrieve);
    TrDumpHex(__FILE__, __LINE__, bytes, static_cast<int>(length < kTraceDumpBytes ? length : kTraceDumpBytes));
  }
  if (length == 0) return 0;
  MutexHandle* mutex = SessionMutex();
  if (mutex == nullptr) return -1;
  pkAcquireMutex(mutex);
  if (session->termReason != SESS_TERM_NONE) {
    session->confirmPending = 0;
    ResetRestoreVars(session);
    pkReleaseMutex(mutex);
    SmFlushAtNextWait(nullptr);
    return -1;
  }
  pkReleaseMutex(mutex);
  // More of the object behind a Confirm whose answer is due: the answer and
  // the bytes held go first, as they would have before these.
  if (session->confirmPending != 0 && SettleHeld(session, mutex) != 0) {
    ResetRestoreVars(session);
    return -1;
  }

  const unsigned char* data = bytes;
  uint32_t left = length;
  unsigned char* temp = nullptr;  // collected bytes that are data, in front of the rest
  bool partialForm = session->sendPartialData != 0 && session->partialObjDataOk != 0;
  bool headerless = false;        // the object's bytes carry no header

  auto fail = [&](int rc) {
    ResetRestoreVars(session);
    if (temp != nullptr) PK_FREE(temp);
    return rc;
  };

  if (session->newRetrieve != 0 && session->objectHeaderSize >= -1 && !partialForm) {
    // The first four bytes decide whether the object begins with its header.
    if (session->verbHdrPushLen < SM_VERB_HEADER_LENGTH) {
      uint32_t n = SM_VERB_HEADER_LENGTH - session->verbHdrPushLen;
      if (n > left) n = left;
      std::memcpy(session->verbHdrPush + session->verbHdrPushLen, data, n);
      session->verbHdrPushLen = static_cast<uint16_t>(session->verbHdrPushLen + n);
      data += n;
      left -= n;
      if (session->verbHdrPushLen < SM_VERB_HEADER_LENGTH) return 0;
      if (session->objectHeaderSize <= 0 && IsHeaderStart(session->verbHdrPush))
        session->objectHeaderSize = static_cast<int16_t>(GetTwo(session->verbHdrPush));
    }
    const unsigned char* four = session->verbHdrPush;
    if (session->objectHeaderSize > 0) {
      if (session->objectHdrGathered == 0) {
        if (smIsSelfDescribingVerb(four[2]) == 0 || four[3] != SM_VERB_MAGIC)
          {
          OUT_DIAG("Invalid verb in Object Header.~");
          return fail(SM_RC_BAD_OBJECT_HEADER);
        }
        uint32_t stated = GetTwo(four);
        if (stated != static_cast<uint32_t>(session->objectHeaderSize)) {
          if (smIsValidObjectHeader(four, stated) == 0) {
            OUT_DIAG("Invalid object header size %d.~", static_cast<int>(stated));
            return fail(SM_RC_BAD_OBJECT_HEADER);
          }
          OUT_DIAG("Object header size mismatch, replacing %d with %d.~", session->objectHeaderSize,
                   static_cast<int>(stated));
          session->objectHeaderSize = static_cast<int16_t>(stated);
        }
        pkAcquireMutex(mutex);
        uint32_t size = static_cast<uint32_t>(session->objectHeaderSize);
        if (size > session->verbBufSize && sm::ExtendVerbBuf(session, size) != 0) {
          SetReason(session, SESS_TERM_RESOURCE_FAILURE);
          pkReleaseMutex(mutex);
          return fail(-1);
        }
        pkReleaseMutex(mutex);
        std::memcpy(session->verbBufPtr, four, SM_VERB_HEADER_LENGTH);
        session->objectHdrGathered = SM_VERB_HEADER_LENGTH;
      }
      uint32_t size = static_cast<uint32_t>(session->objectHeaderSize);
      uint32_t n = size - session->objectHdrGathered;
      if (n > left) n = left;
      std::memcpy(session->verbBufPtr + session->objectHdrGathered, data, n);
      session->objectHdrGathered += n;
      data += n;
      left -= n;
      if (session->objectHdrGathered < size) return 0;

      // The whole header is here: the node session sends what the client takes.
      session->objectHdrSkipped = static_cast<uint16_t>(size);
      session->newRetrieve = 0;
      bool sendIt = session->objectState != SM_OBJ_HEADER_AHEAD || session->sendHeaderUnchanged != 0;
      if (sendIt) {
        int sent = SendObjectHeader(session, session->verbBufPtr);
        if (sent != 0) {
          if (sent > 0) session->objectState = SM_OBJ_HEADER_SENT;
          return fail(-1);
        }
        session->confirmCount = 0;
        session->objectState = SM_OBJ_HEADER_SENT;
        if (ConfirmAfterHeader(session, session->objectSize) != 0) return fail(-1);
      }
      // Settled: what follows is data (objectHdrSkipped keeps the header's size).
      session->verbHdrPushLen = 0;
      session->objectHdrGathered = 0;
    } else if (four[3] == SM_VERB_MAGIC) {
      OUT_DIAG("Invalid Object Header Encountered.~");
      return fail(SM_RC_BAD_OBJECT_HEADER);
    } else {
      // No header: the four bytes collected are the object's first data.
      headerless = true;
      session->newRetrieve = 0;
      uint32_t collected = session->verbHdrPushLen;
      session->verbHdrPushLen = 0;
      temp = static_cast<unsigned char*>(PK_ALLOC(collected + left));
      if (temp == nullptr) {
        outMsgf(132, __FILE__, __LINE__, "tempBuf", static_cast<int>(collected + left));
        return fail(SM_RC_NO_MEMORY);
      }
      std::memcpy(temp, session->verbHdrPush, collected);
      if (left > 0) std::memcpy(temp + collected, data, left);
      data = temp;
      left += collected;
    }
  } else if (session->newRetrieve == 0 && session->verbHdrPushLen > 0 &&
             session->verbHdrPushLen < SM_VERB_HEADER_LENGTH) {
    OUT_DIAG("Invalid verb header push length %d.~", static_cast<int>(session->verbHdrPushLen));
    return fail(SM_RC_BAD_OBJECT_HEADER);
  } else if (session->newRetrieve != 0 && session->objectHeaderSize <= -2) {
    headerless = true;
    session->newRetrieve = 0;
  }

  // An object without a header in a no-query restore gets its insert verb
  // from the node session first.
  if (headerless && session->nqrMode != 0 && session->objectState != SM_OBJ_HEADER_SENT &&
      session->objectState != SM_OBJ_HEADER_AHEAD) {
    int rc = session->enhancedInsNormOk != 0 ? NdSendBackInsNormEnhanced(nullptr, session->restoreCtx, session)
                                             : NdSendBackInsNorm(nullptr, session->restoreCtx, session);
    if (rc != 0) {
      OUT_DIAG("Unable to send BackInsNorm.~");
      return fail(-1);
    }
    session->objectState = SM_OBJ_HEADER_SENT;
  }

  // Behind a Confirm whose answer is still to come the bytes are held (a
  // copy: the caller's buffer is its own again when this returns).
  if (session->confirmPending != 0) {
    if (left > 0) {
      if (left > session->heldDataSize) {
        unsigned char* grown = static_cast<unsigned char*>(PK_ALLOC(left));
        if (grown == nullptr) {
          // No room to hold them: the answer is read now and the bytes
          // sent from the caller's buffer, as without the wait.
          session->heldDataLength = 0;
          int rc = SettleHeld(session, mutex);
          if (rc == 0) rc = SendObjectBytes(session, mutex, data, left);
          if (temp != nullptr) PK_FREE(temp);
          if (rc != 0) ResetRestoreVars(session);
          return rc;
        }
        if (session->heldData != nullptr) PK_FREE(session->heldData);
        session->heldData = grown;
        session->heldDataSize = left;
      }
      std::memcpy(session->heldData, data, left);
    }
    session->heldDataLength = left;
    if (temp != nullptr) PK_FREE(temp);
    return 0;
  }
  int rc = SendObjectBytes(session, mutex, data, left);
  if (temp != nullptr) PK_FREE(temp);
  if (rc != 0) ResetRestoreVars(session);
  return rc;
}

int sm::impl::SmSettleData(SessionDescriptor* session) {
  if (session == nullptr) return -1;
  session->confirmAhead = 0;
  if (session->confirmPending == 0) return 0;
  MutexHandle* mutex = SessionMutex();
  int rc = mutex != nullptr ? SettleHeld(session, mutex) : -1;
  if (rc != 0) ResetRestoreVars(session);
  return rc;
}

// ---------------------------------------------------------------------------
// Restore or query of a backup set: the object callback
// ---------------------------------------------------------------------------

int sm::impl::SmSendObject(SessionDescriptor* session, unsigned char* verb, uint32_t length) {
  if (session == nullptr || verb == nullptr) return -1;
  if (length < SM_VERB_HEADER_LENGTH || verb[3] != SM_VERB_MAGIC ||
      (SmIsExtendedVerb(verb) && length < SM_EXT_VERB_HEADER_LENGTH) || SmGetVerbLength(verb) > length ||
      SmGetVerbLength(verb) < HeaderLength(verb)) {
    OUT_DIAG("SendObject received an illegal buffer (%x) for object set %s, %s.\n",
             length >= SM_VERB_HEADER_LENGTH ? verb[3] : 0, session->nodeName, session->platform);
    return -1;
  }
  uint32_t code = SmGetVerbCode(verb);
  uint32_t verbLength = SmGetVerbLength(verb);
  switch (code) {
    case VERB_ObjectInsNorm: {
      session->objectState = SM_OBJ_NEW;
      session->objectBytes = Make64(0);
      if (session->backupSetMode == SM_BSET_TOC) return 0;
      if (verbLength < kObjectInsNormFixed) {
        OUT_DIAG("SendObject received an illegal buffer (%x) for object set %s, %s.\n", code, session->nodeName,
                 session->platform);
        return -1;
      }
      int objType = verb[35];
      if (session->backupSetMode == SM_BSET_FS_QUERY) {
        if (objType != kObjTypeFileSpace) return SM_RC_STREAM_DONE;
        return SendFsQueryAnswer(session, verb, verbLength);
      }
      const unsigned char *node = nullptr, *fs = nullptr, *hl = nullptr, *ll = nullptr, *owner = nullptr;
      uint32_t nodeLength = 0, fsLength = 0, hlLength = 0, llLength = 0, ownerLength = 0;
      if (!Field(verb, verbLength, kObjectInsNormFixed, 14, &node, &nodeLength) ||
          !Field(verb, verbLength, kObjectInsNormFixed, 26, &fs, &fsLength) ||
          !Field(verb, verbLength, kObjectInsNormFixed, 36, &hl, &hlLength) ||
          !Field(verb, verbLength, kObjectInsNormFixed, 40, &ll, &llLength) ||
          !Field(verb, verbLength, kObjectInsNormFixed, 52, &owner, &ownerLength)) {
        OUT_DIAG("SendObject received an illegal buffer (%x) for object set %s, %s.\n", code, session->nodeName,
                 session->platform);
        return -1;
      }
      if (objType == kObjTypeFileSpace) return 0;  // file-space records are not restored
      auto text = [](const unsigned char* bytes) { return reinterpret_cast<const char*>(bytes); };
      if (imObjectQualifies(static_cast<ObjSession*>(session->objectSession), text(node),
                            static_cast<int32_t>(nodeLength), text(owner), static_cast<int32_t>(ownerLength), text(fs),
                            static_cast<int32_t>(fsLength), static_cast<char>(verb[34]),
                            static_cast<uint8_t>(objType), text(hl), static_cast<int32_t>(hlLength), text(ll),
                            static_cast<int32_t>(llLength)) != 0) {
        session->objectState = SM_OBJ_SKIP;
        return 0;
      }
      bool counted = objType == 1 || objType == 9 || objType == 10;
      if (counted && session->backupSetTxn == nullptr) {
        unsigned char begin[kBeginTxnLength];
        SetTwo(begin, kBeginTxnLength);
        begin[2] = static_cast<unsigned char>(VERB_BeginTxn);
        tmTxnDesc* transaction = nullptr;
        if (SmSendVerb(session, begin) != 0 || tmBegin(&transaction) != 0) {
          OUT_DIAG("Error beginning transaction for session %d.\n", static_cast<int>(session->sessNum));
          return -1;
        }
        session->backupSetTxn = transaction;
        session->txnBytes = Make64(0);
        session->txnObjects = 0;
      }
      if (ForwardStoredVerb(session, verb) != 0) return -1;
      if (counted) {
        if (ConfirmAfterHeader(session, StoredObjectSize(verb)) != 0) {
          session->objectState = SM_OBJ_SKIP;
          return 0;
        }
        session->objectState = SM_OBJ_HEADER_SENT;
      }
      return 0;
    }
    case VERB_FramedData: {
      if (session->objectState == SM_OBJ_SKIP || session->objectState == SM_OBJ_STOP) return 0;
      // The object's data follows the set's fixed part of the verb, not
      // its extended header: the fixed part must not reach the client.
      if (verbLength < kFramedDataFixed) {
        OUT_DIAG("invalid verb (%x) received\n", code);
        return -1;
      }
      MutexHandle* mutex = SessionMutex();
      if (mutex == nullptr) return -1;
      uint32_t headerLength = kFramedDataFixed;
      pkAcquireMutex(mutex);
      int rc = session->termReason != SESS_TERM_NONE
                   ? -1
                   : SendDataVerbs(session, mutex, verb + headerLength, verbLength - headerLength, false);
      pkReleaseMutex(mutex);
      return rc;
    }
    case VERB_EndFramedData: {
      if (session->objectState == SM_OBJ_HEADER_SENT && session->backupSetTxn != nullptr) {
        session->txnBytes = Add64(session->txnBytes, session->objectBytes);
        session->txnObjects++;
        bool full = (session->txnGroupMax > 0 && session->txnObjects >= static_cast<uint32_t>(session->txnGroupMax)) ||
                    ((session->txnByteLimit.hi != 0 || session->txnByteLimit.lo != 0) &&
                     Reached(session->txnBytes, session->txnByteLimit));
        if (full) {
          tmTxnDesc* transaction = session->backupSetTxn;
          session->backupSetTxn = nullptr;
          session->txnBytes = Make64(0);
          session->txnObjects = 0;
          NdSendEndTxn(session, transaction, 0);
        }
      }
      session->objectBytes = Make64(0);
      return ForwardStoredVerb(session, verb);
    }
    case VERB_ObjectSetInsNorm:
      if (session->backupSetMode == SM_BSET_FS_QUERY || session->backupSetMode == SM_BSET_TOC) return 0;
      return ForwardStoredVerb(session, verb);
    case VERB_ObjectSetTOCIndex:
      return SM_RC_STREAM_DONE;
    default:
      OUT_DIAG("invalid verb (%x) received\n", code);
      return -1;
  }
}

// ---------------------------------------------------------------------------
// Audit of stored verb streams
// ---------------------------------------------------------------------------

struct SmAuditVolDesc {
  int32_t report;
  HiLo64 bitfileId;
  int32_t objectHeaderSize;
  uint16_t pushLen;
  unsigned char push[4];
  uint16_t skipped;
  int32_t headerExpected;
  int32_t started;
  HiLo64 dataBytes;
};

SmAuditVolDesc* sm::impl::smBeginAuditVol(int report) {
  auto* descriptor = static_cast<SmAuditVolDesc*>(PK_ALLOC(sizeof(SmAuditVolDesc)));
  if (descriptor == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "Session Audit Descriptor", 36);
    return nullptr;
  }
  std::memset(descriptor, 0, sizeof(*descriptor));
  descriptor->report = report;
  return descriptor;
}

void sm::impl::smEndAuditVol(SmAuditVolDesc* descriptor) {
  if (descriptor != nullptr) PK_FREE(descriptor);
}

int sm::impl::smAuditBitfile(SessionDescriptor* session, HiLo64 bitfileId, SmAuditVolDesc* descriptor,
                   const unsigned char* bytes, uint32_t length, int32_t* headerSizeOut, int* resultOut) {
  if (descriptor == nullptr || resultOut == nullptr || (length > 0 && bytes == nullptr)) return 4;
  bool residual = bitfileId.hi == 0 && bitfileId.lo == 0;
  if (descriptor->started == 0 || descriptor->bitfileId.hi != bitfileId.hi ||
      descriptor->bitfileId.lo != bitfileId.lo) {
    int32_t report = descriptor->report;
    std::memset(descriptor, 0, sizeof(*descriptor));
    descriptor->report = report;
    descriptor->bitfileId = bitfileId;
    descriptor->started = 1;
    if (!residual) {
      HiLo64 size{};
      int32_t headerSize = 0;
      if (imGetObjectSize(session, bitfileId, &size, &headerSize) != 0) return 4;
      descriptor->objectHeaderSize = headerSize;
    }
    descriptor->headerExpected = descriptor->objectHeaderSize >= -1 ? 1 : 0;
  }
  *resultOut = 1;
  if (descriptor->headerExpected == 0) {
    descriptor->dataBytes = Incr64(descriptor->dataBytes, length);
    return 0;
  }
  char idText[32];
  I64toCh(bitfileId, idText, 10);
  uint32_t at = 0;
  if (descriptor->pushLen < SM_VERB_HEADER_LENGTH) {
    uint32_t n = SM_VERB_HEADER_LENGTH - descriptor->pushLen;
    if (n > length) n = length;
    std::memcpy(descriptor->push + descriptor->pushLen, bytes, n);
    descriptor->pushLen = static_cast<uint16_t>(descriptor->pushLen + n);
    at = n;
    if (descriptor->pushLen < SM_VERB_HEADER_LENGTH) {
      *resultOut = 2;
      return 0;
    }
    const unsigned char* four = descriptor->push;
    uint32_t stated = GetTwo(four);
    bool isHeader = IsHeaderStart(four);
    if (residual) {
      if (!isHeader) {
        OUT_DIAG("Invalid residual header detected.~");
        return 14;
      }
      descriptor->objectHeaderSize = static_cast<int32_t>(stated);
    } else if (descriptor->objectHeaderSize <= 0) {
      if (isHeader) {
        if (descriptor->report != 0) outMsgf(2337, idText, static_cast<unsigned>(four[2]), static_cast<int>(stated), descriptor->objectHeaderSize);
        descriptor->objectHeaderSize = static_cast<int32_t>(stated);
        if (headerSizeOut != nullptr) *headerSizeOut = static_cast<int32_t>(stated);
      } else if (four[3] == SM_VERB_MAGIC) {
        if (descriptor->report != 0) outMsgf(2338, idText, static_cast<unsigned>(four[2]), static_cast<int>(stated), descriptor->objectHeaderSize, 0);
        return 14;
      } else {
        // A stream that carries no header: nothing to check.
        descriptor->headerExpected = 0;
        descriptor->dataBytes = Incr64(descriptor->dataBytes, length);
        return 0;
      }
    } else if (smIsSelfDescribingVerb(four[2]) == 0 || four[3] != SM_VERB_MAGIC ||
               stated != static_cast<uint32_t>(descriptor->objectHeaderSize)) {
      if (descriptor->report != 0) outMsgf(2338, idText, static_cast<unsigned>(four[2]), static_cast<int>(stated), descriptor->objectHeaderSize, 0);
      return 14;
    }
    descriptor->skipped = SM_VERB_HEADER_LENGTH;
  }
  uint32_t size = static_cast<uint32_t>(descriptor->objectHeaderSize);
  if (descriptor->skipped >= size) {
    descriptor->dataBytes = Incr64(descriptor->dataBytes, length - at);
    return 0;
  }
  uint32_t n = size - descriptor->skipped;
  if (n > length - at) n = length - at;
  descriptor->skipped = static_cast<uint16_t>(descriptor->skipped + n);
  at += n;
  descriptor->dataBytes = Incr64(descriptor->dataBytes, length - at);
  *resultOut = descriptor->skipped >= size ? 3 : 2;
  return 0;
}
