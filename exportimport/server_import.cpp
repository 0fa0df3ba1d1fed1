// Import from another server over one administrative session. The source
// signs on to the target as an administrator in the export open mode
// (session type 17) and sends ImportServer; the target checks the
// administrator's system authority, answers ImportServerResp and runs the
// import on the session's thread, reading the export stream from the
// connection as raw bytes until its trailer; the source then signs off.
//
// The verb is checked before any of its fields is used: its length covers
// the fixed part, and the source server's name lies inside the verb and is
// at most 64 bytes; any other verb is refused with the error flag and ends
// the session.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "contract/adm.h"
#include "exportimport/ex.h"
#include "exportimport/ex_int.h"
#include "identity/ident.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "contract/sm_desc.h"
#include "contract/sm_outbound.h"
#include "verb/vb.h"

namespace {

constexpr uint32_t kSignOff = 20;
constexpr uint32_t kVerbBufferSize = 104;
constexpr uint32_t kServerNameMax = 64;
constexpr int kAuthGranted = 0, kAuthRefused = 15;

void BuildExtendedHeader(unsigned char* verb, uint32_t code, uint32_t length) {
  SetTwo(verb, 0);
  verb[2] = 8;
  verb[3] = 0xA5;
  SetFour(verb + 4, code);
  SetFour(verb + 8, length);
}

int64_t Now() { return pkMonotonicMs(); }

// The session manager's mutex guards the counters and the termination
// reason (a process without a session manager has nothing to guard).
struct ManagerLock {
  SmAnchor* smv = smGetAnchor();
  ManagerLock() {
    if (smv != nullptr) pkAcquireMutex(&smv->mutex);
  }
  ~ManagerLock() {
    if (smv != nullptr) pkReleaseMutex(&smv->mutex);
  }
};

// Adds a transfer's bytes and wait to the session's counters, or notes the
// failure (termination reason 1 unless one is set): 0 or -1.
int Account(SessionDescriptor* s, bool ok, uint32_t length, int64_t waited, bool sent) {
  ManagerLock lock;
  int result = 0;
  if (!ok || s->termReason != SESS_TERM_NONE) {
    if (s->termReason == SESS_TERM_NONE) s->termReason = SESS_TERM_COMM_FAILURE;
    result = -1;
  } else {
    HiLo64& counter = sent ? s->bytesSent : s->bytesReceived;
    counter = Incr64(counter, length);
    s->commWaitMs += static_cast<uint32_t>(waited > 0 ? waited : 0);
  }
  return result;
}

bool Terminated(SessionDescriptor* s) {
  ManagerLock lock;
  return s->termReason != SESS_TERM_NONE || s->comm.handle == nullptr;
}

// Moves exactly `length` bytes with the connection's callback; a method may
// hand over fewer bytes than asked for (a result above 0 is their count).
bool Transfer(SessionDescriptor* s, unsigned char* buffer, uint32_t length, bool send) {
  uint32_t done = 0;
  while (done < length) {
    int rc = send ? s->comm.Send(s->comm.handle, buffer + done, static_cast<int32_t>(length - done))
                  : s->comm.Recv(s->comm.handle, buffer + done, static_cast<int32_t>(length - done));
    if (rc < 0) return false;
    done = rc == 0 ? length : done + static_cast<uint32_t>(rc);
  }
  return true;
}

int Raw(SessionDescriptor* s, unsigned char* buffer, uint32_t length, bool send) {
  if (s == nullptr || Terminated(s)) return -1;
  if ((send ? s->comm.Send == nullptr : s->comm.Recv == nullptr)) return Account(s, false, 0, 0, send);
  int64_t start = Now();
  bool ok = Transfer(s, buffer, length, send);
  return Account(s, ok, length, Now() - start, send);
}

// Answers ImportServer with the two flags: 0 or -1.
int SendResponse(SessionDescriptor* s, int authorised, int error) {
  unsigned char verb[SM_IMPORT_SERVER_RESP_LENGTH];
  std::memset(verb, 0, sizeof verb);
  BuildExtendedHeader(verb, SM_IMPORT_SERVER_RESP_VERB, SM_IMPORT_SERVER_RESP_LENGTH);
  verb[12] = static_cast<unsigned char>(authorised);
  verb[13] = static_cast<unsigned char>(error);
  if (SmSendVerb(s, verb) != 0 || SmFlushVerb(s) != 0) return -1;
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Target
// ---------------------------------------------------------------------------

void SmServerImportSession(SessionDescriptor* session) {
  for (;;) {
    unsigned char* verb = SmRecvVerb(session);
    if (verb == nullptr) {
      outMsgf(3174, session->nodeName);
      return;
    }
    uint32_t code = SmGetVerbCode(verb);
    if (code == kSignOff) return;
    if (code != SM_IMPORT_SERVER_VERB) {
      OUT_DIAG("Server Export/Import protocol error. unknown verbType=%d.\n", static_cast<int>(code));
      continue;
    }
    if (DoImportServer(session, verb) != 0) return;
  }
}

int DoImportServer(SessionDescriptor* session, unsigned char* verb) {
  // The verb's own fields, before anything else.
  uint32_t length = SmIsExtendedVerb(verb) ? SmGetVerbLength(verb) : 0;
  uint32_t nameOffset = length >= SM_IMPORT_SERVER_FIXED ? GetTwo(verb + 16) : 0;
  uint32_t nameLength = length >= SM_IMPORT_SERVER_FIXED ? GetTwo(verb + 18) : 0;
  bool valid = length >= SM_IMPORT_SERVER_FIXED && nameLength <= kServerNameMax &&
               SM_IMPORT_SERVER_FIXED + nameOffset + nameLength <= length;
  if (!valid) {
    OUT_DIAG("Server Export/Import protocol error: ImportServer verb of %u bytes names a server at %u of %u bytes.~",
             length, nameOffset, nameLength);
    SendResponse(session, 0, 1);
    return 2;
  }
  int datesRelative = verb[12] != 0, replace = verb[13] != 0, merge = verb[14] != 0, preview = verb[15] != 0;
  int32_t exportId = static_cast<int32_t>(GetFour(verb + 20));
  char source[kServerNameMax + 1];
  std::memcpy(source, verb + SM_IMPORT_SERVER_FIXED + nameOffset, nameLength);
  source[nameLength] = '\0';

  int authorised = 1, error = 0;
  tmTxnDesc* t = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &t) != 0) {
    OUT_DIAG("Error beginning a transaction for server-to-server import.~");
    error = 1;
  } else {
    int rc = admAuthSystem(t, session->nodeName);
    if (rc == kAuthRefused) authorised = 0;
    else if (rc != kAuthGranted) error = 1;
    tmEnd(t);
  }
  if (SendResponse(session, authorised, error) != 0) {
    OUT_DIAG("Error sending ImportServerResp verb.\n");
    return 2;
  }
  if (error) return 2;
  if (!authorised) return 0;
  int rc = xiServerImport(session->nodeName, source, exportId, datesRelative, replace, merge, preview, session);
  if (rc != 0) return rc;
  // An import that did not end well ends the session too.
  int result = XiLastImportResult();
  return result == 0 || result == XI_IMPORT_NO_FILEDATA ? 0 : 2;
}

int smXiReadImportData(SessionDescriptor* session, unsigned char* buffer, uint32_t length) {
  return Raw(session, buffer, length, false);
}

// ---------------------------------------------------------------------------
// Source
// ---------------------------------------------------------------------------

int smXiSetupServer2ServerExport(const char* targetServer, const char* administrator, int32_t exportId,
                                 int datesRelative, int replaceDefinitions, int mergeFileSpaces, int preview,
                                 SmServSess** outbound) {
  *outbound = nullptr;
  auto* verb = static_cast<unsigned char*>(PK_ALLOC(kVerbBufferSize));
  if (verb == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "ImportServerVerb or ImportServerRespVerb", static_cast<int>(kVerbBufferSize));
    return 3;
  }
  char own[kServerNameMax + 1] = "";
  admGetServerName(own);
  own[kServerNameMax] = '\0';

  // The password stays in this buffer for the sign-on and is wiped after it.
  char password[ADM_PASSWORD_SIZE + 1] = {};
  int passwordLength = 0, expired = 0;
  PackedDate last{};
  char notice[ADM_NOTICE_SIZE + 1] = {};
  if (admOpenAdmin(administrator, password, &passwordLength, &expired, &last, notice) != ADM_ADMIN_OPENED) {
    pkWipe(password, sizeof password);
    OUT_DIAG("Could not open administrator %s.~", administrator);
    PK_FREE(verb);
    return 2;
  }
  SmServSess* s = nullptr;
  int rc = smServOpenOutbound(&s, targetServer, administrator, password, SM_OPEN_EXPORT, nullptr,
                              outGetLanguage(nullptr), nullptr, nullptr);
  pkWipe(password, sizeof password);
  admCloseAdmin(administrator);
  if (rc != 0 || s == nullptr) {
    OUT_DIAG("Could not open session with %s.~", targetServer);
    if (s != nullptr) smServClose(s);
    PK_FREE(verb);
    return 8;
  }

  uint32_t nameLength = static_cast<uint32_t>(std::strlen(own));
  std::memset(verb, 0, kVerbBufferSize);
  BuildExtendedHeader(verb, SM_IMPORT_SERVER_VERB, SM_IMPORT_SERVER_FIXED + nameLength);
  verb[12] = datesRelative ? 1 : 0;
  verb[13] = replaceDefinitions ? 1 : 0;
  verb[14] = mergeFileSpaces ? 1 : 0;
  verb[15] = preview ? 1 : 0;
  SetTwo(verb + 16, 0);
  SetTwo(verb + 18, nameLength);
  SetFour(verb + 20, static_cast<uint32_t>(exportId));
  std::memcpy(verb + SM_IMPORT_SERVER_FIXED, own, nameLength);
  if (SmSendVerb(s->session, verb) != 0 || SmFlushVerb(s->session) != 0) {
    OUT_DIAG("Error sending ImportServer verb.\n");
    smServClose(s);
    PK_FREE(verb);
    return 8;
  }
  unsigned char* answer = SmRecvVerb(s->session);
  int result = 0;
  if (answer == nullptr) {
    sm::ReportAnswerTimeout(s);
    outMsgf(3174, targetServer);
    result = 8;
  } else if (SmGetVerbCode(answer) != SM_IMPORT_SERVER_RESP_VERB ||
             SmGetVerbLength(answer) < SM_IMPORT_SERVER_RESP_LENGTH) {
    OUT_DIAG("Protocol Error: Invalid verb received : %x.~", SmGetVerbCode(answer));
    result = 8;
  } else if (answer[12] != 1) {
    outMsgf(410, targetServer, administrator);
    result = 1;
  } else if (answer[13] != 0) {
    OUT_DIAG("Error occurred on target server for Import.~");
    result = 2;
  }
  PK_FREE(verb);
  if (result != 0) {
    smServClose(s);
    return result;
  }
  *outbound = s;
  return 0;
}

int smXiSessionWrite(SessionDescriptor* session, const unsigned char* data, uint32_t length) {
  return Raw(session, const_cast<unsigned char*>(data), length, true);
}

int smXiWriteExportData(SmServSess* outbound, const unsigned char* data, uint32_t length) {
  if (outbound == nullptr) return -1;
  return Raw(outbound->session, const_cast<unsigned char*>(data), length, true);
}

// The stream's last bytes leave with the first flush and the SignOff with
// the second: a failure of either means the target may lack the stream's
// end, so the close answers -1 for it (0 would report an export whose end
// never arrived as complete).
int smXiCloseExportSession(SmServSess* outbound) {
  if (outbound == nullptr) return 0;
  SessionDescriptor* s = outbound->session;
  int failed = 0;
  if (s != nullptr) {
    if (s->comm.Flush != nullptr && s->comm.handle != nullptr && s->comm.Flush(s->comm.handle) != 0) failed = 1;
    unsigned char verb[4];
    SetTwo(verb, 4);
    verb[2] = kSignOff;
    verb[3] = 0xA5;
    if (SmSendVerb(s, verb) != 0) {
      TRACE(TR_SESSION, "SignOff Verb failed.\n");
      failed = 1;
    }
    if (s->comm.Flush != nullptr && s->comm.handle != nullptr && s->comm.Flush(s->comm.handle) != 0) failed = 1;
  }
  smServClose(outbound);
  return failed != 0 ? -1 : 0;
}
