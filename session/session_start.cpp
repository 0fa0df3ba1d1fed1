// Session start: the entry of every inbound connection. Creates the session,
// recognises the first verb, answers Identify and QueryConfig, reads SignOn
// and the extended sign-on, applies the sign-on checks in their fixed order,
// hands the session to the handler of its type (dispatch/session_handlers.cpp)
// and reports how it ended. Also the SignOn responses and the node
// conversion-state rules. See session/README.md ("Session start").
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "session/sm_services_int.h"
#include "contract/adm.h"
#include "identity/ident.h"
#include "inventory/im.h"
#include "kernel/date.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/ps.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "san/spi.h"
#include "schedule/cs.h"
#include "session/session_start_int.h"
#include "contract/sm.h"
#include "contract/sm_desc.h"
#include "session/sm_int.h"
#include "contract/sm_srvdef.h"
#include "verb/vb.h"

namespace {

// Level sent in byte 4 of IdentifyResp and compared in check 6 of SignOnChecks. A client node must
// send exactly 102 and an administrative client exactly 103, while a server acting as a node may
// send 102 to 106.
constexpr int kServerLevel = 102;
constexpr int kAdminLevel = 103;
constexpr int kServerAsNodeMaxLevel = 106;
// Sent without its terminating zero, so kPlatformTextLength must stay equal to the number of
// characters: "Linux/i386" has 10.
const char kPlatformText[] = "Linux/i386";
constexpr int kPlatformTextLength = 10;
// The k...Fixed values are the lengths of the fixed parts of the verbs. The variable data starts
// right behind, and the offsets inside a verb count from there: in SignOn, offset 0 means byte 42.
constexpr int kIdentifyRespFixed = 45;
constexpr int kSignOnFixed = 42;
constexpr int kSignOnEFixed = 33;
constexpr int kSignOnE2Fixed = 41;
constexpr int kSignOnRespFixed = 18;
constexpr int kSignOnERespBuffer = 342;
constexpr int kSignOnERespFixed = 29;
constexpr int kEventFieldLength = 125;
constexpr int kQueryConfigRespFixed = 41;
constexpr int kMaxLanguageField = 256;
const char kAmeng[] = "AMENG";
const char kServerConsole[] = "SERVER_CONSOLE";

// Client capability bits read here.
constexpr int CAP_COMPRESSION = 2;
// These are bit numbers for smHasCapability, not masks. The two conversion-state functions at the
// end judge a client by bits 3, 6 and 14 alone.
constexpr int CAP_CONV_3 = 3;
constexpr int CAP_UNICODE_REQUESTED = 6;
constexpr int CAP_EXT_SIGNON = 8;
constexpr int CAP_ENHANCED_AUTH = 10;
constexpr int CAP_PNXFILESPACE = 11;
constexpr int CAP_REFUSED_12 = 12;
constexpr int CAP_UNICODE_CAPABLE = 14;
// Server capability: the platform supports Unicode.
constexpr int SCAP_UNICODE = 4;

uint32_t Num(const SessionDescriptor* s) { return s->sessNum; }
int NumI(const SessionDescriptor* s) { return static_cast<int>(s->sessNum); }

bool HasCap(const SessionDescriptor* s, int bit) { return smHasCapability(s->clientCaps, bit) != 0; }

// Copies at most `limit` bytes of a field (stopping at a zero byte) and ends
// the text.
void CopyField(char* out, size_t outSize, const unsigned char* from, size_t length, size_t limit) {
  // Three bounds apply: the field's length, the caller's limit and the room left before the
  // terminator. outSize must be at least 1, because outSize - 1 would wrap for 0.
  size_t n = length < limit ? length : limit;
  if (n > outSize - 1) n = outSize - 1;
  size_t i = 0;
  for (; i < n && from[i] != 0; ++i) out[i] = static_cast<char>(from[i]);
  out[i] = '\0';
}

// True when the first `length` bytes of a field (at most `limit`) hold a
// control character, or a NUL with something other than NULs after it.
bool HoldsControl(const unsigned char* from, size_t length, size_t limit) {
  // Zeros at the end are padding and pass: "AB" followed by two zeros is accepted, but "AB", a
  // zero and "C" is refused at the "C". Bytes from 0x80 up count as ordinary characters.
  size_t n = length < limit ? length : limit;
  bool zero = false;
  for (size_t i = 0; i < n; ++i) {
    unsigned char byte = from[i];
    if (byte == 0) {
      zero = true;
      continue;
    }
    if (zero || byte < 0x20 || byte == 0x7F) return true;
  }
  return false;
}

// An outside name as messages show it: every control character as "?".
void ShowOnly(char* text) {
  // The casts matter where char is signed: without them every byte from 0x80 up would compare as
  // negative, so below 0x20, and become "?".
  for (char* p = text; *p != '\0'; ++p)
    if (static_cast<unsigned char>(*p) < 0x20 || static_cast<unsigned char>(*p) == 0x7F) *p = '?';
}

// Copies a field as CopyField does, with NULs inside it and control
// characters shown as "?".
void CopyShown(char* out, size_t outSize, const unsigned char* from, size_t length, size_t limit) {
  // Padding zeros are dropped first, so only zeros inside the text turn into "?": "AB", zero, "C",
  // zero comes out as "AB?C". Unlike CopyField, nothing behind an inner zero is lost.
  size_t n = length < limit ? length : limit;
  while (n > 0 && from[n - 1] == 0) --n;
  if (n > outSize - 1) n = outSize - 1;
  for (size_t i = 0; i < n; ++i) out[i] = from[i] == 0 ? '?' : static_cast<char>(from[i]);
  out[n] = '\0';
  ShowOnly(out);
}

// True when the variable field (offset, length) lies inside the verb whose
// data area begins `base` bytes after the verb's start.
bool FieldInside(uint32_t verbLength, uint32_t base, uint32_t offset, uint32_t length) {
  // An empty field passes whatever its offset says, so callers must not read through the offset
  // when the length is 0. Testing base before the subtraction keeps the unsigned difference from
  // wrapping. With a verb of 50 bytes and base 42, offset 4 with length 4 just fits and length 5
  // does not.
  if (length == 0) return true;
  if (base > verbLength) return false;
  return offset + length <= verbLength - base;
}

// The state is written under the manager's mutex because the monitor's scan and the pre-emption
// read it there from other threads.
void SetState(SessionDescriptor* s, int state) {
  SmAnchor* smv = smGetAnchor();
  if (smv == nullptr) return;
  pkAcquireMutex(&smv->mutex);
  s->state = state;
  pkReleaseMutex(&smv->mutex);
}

// Other threads set the reason under the manager's mutex, so the session's own thread takes a copy
// under it. The answer can be out of date at once; ReportSessionEnd therefore asks again after its
// flush.
int Reason(SessionDescriptor* s) {
  SmAnchor* smv = smGetAnchor();
  if (smv == nullptr) return s->termReason;
  pkAcquireMutex(&smv->mutex);
  int reason = s->termReason;
  pkReleaseMutex(&smv->mutex);
  return reason;
}

// Only writes the two messages. The caller must still end the session or return its error.
void ReportOutOfSequence(SessionDescriptor* s, const unsigned char* verb) {
  outMsgf(444, NumI(s), s->nodeName, s->platform, SmVerbType(SmGetVerbCode(verb)));
  outMsgf(421, NumI(s), s->nodeName, s->platform);
}

// ---------------------------------------------------------------------------
// Language of the session
// ---------------------------------------------------------------------------

struct LangEntry {
  // The first three members are matched against bytes 2, 3 and 5 of a code record. All three are
  // needed: country 10 with language 10 stands in the table twice and only the code page, 15 or 2,
  // tells "Ja_JP" from "ja_JP".
  uint8_t country;
  uint8_t language;
  uint8_t codePage;
  const char* locale;
};
// Keep the three codes of each row unique. The search in SelectSessionLanguage does not stop at a
// match, so of two equal rows the later one would win.
const LangEntry psLangTable[] = {
    {4, 4, 13, "it_IT"}, {5, 5, 13, "pt_BR"}, {6, 6, 13, "es_ES"},       {10, 10, 15, "Ja_JP"},
    {10, 10, 2, "ja_JP"}, {8, 8, 12, "zh_TW.euctw"}, {8, 8, 7, "zh_TW"}, {7, 7, 9, "zh_CN"},
};

// A language the session may use: AMENG or a supported locale name. A name
// from the client never reaches a file path and never loads a language.
bool AcceptableLanguage(const char* name) {
  // AMENG is accepted even when it is not among the supported locales, which makes it the fallback
  // that cannot fail. The comparison is exact, upper and lower case included.
  if (std::strcmp(name, kAmeng) == 0) return true;
  for (int i = 0; i < psSupportedLocaleCount; ++i)
    if (std::strcmp(name, psSupportedLocales[i]) == 0) return true;
  return false;
}

void UseLanguage(SessionDescriptor* s, const char* name) {
  // Three steps: the name asked for, then the server's configured language, then AMENG. The
  // configured language must pass the same test, so s->language always ends up as AMENG or a
  // supported locale.
  if (!AcceptableLanguage(name)) {
    const ServerOptions* options = optServerOptions();
    const char* fallback = options != nullptr ? optGetLanguage(options) : kAmeng;
    name = fallback != nullptr && AcceptableLanguage(fallback) ? fallback : kAmeng;
  }
  std::snprintf(s->language, sizeof(s->language), "%s", name);
}

}  // namespace

// Takes either a code record, known by its first byte 24, or a locale name as text. The field must
// already lie inside the verb, as ParseSignOn makes sure with FieldInside. No input is refused:
// what cannot be used ends in a fallback language.
void sm::SelectSessionLanguage(SessionDescriptor* s, const unsigned char* field, uint32_t length) {
  CopyField(s->langInfo, sizeof(s->langInfo), field, length, kMaxLanguageField);
  // The field has no terminating zero, so the trace limits it by precision, and to 256 bytes at
  // most.
  TRACE(TR_LANG, "Input language info-> %.*s <-\n", static_cast<int>(length > 256 ? 256 : length),
        reinterpret_cast<const char*>(field));
  // The length is tested before field[5] is read, so a short record is never read past its end.
  // The bytes 24, 2, 6, 6, any, 13 give country 6, language 6 and code page 13, which is "es_ES".
  if (length > 0 && field[0] == 24) {
    // Code record: marker, 2, country, language, (unused), code page.
    if (length < 6 || field[1] != 2 || field[2] > 12 || field[3] > 11 || field[5] > 19) {
      TRACE(TR_LANG, "Invalid value in langInfo.\n");
      // A malformed record or an over-long field selects AMENG directly, whereas an unsupported
      // name falls back to the server's language first.
      UseLanguage(s, kAmeng);
    } else {
      const char* chosen = nullptr;
      for (const LangEntry& e : psLangTable)
        if (e.country == field[2] && e.language == field[3] && e.codePage == field[5]) chosen = e.locale;
      if (chosen == nullptr) {
        TRACE(TR_LANG, "Using default, country/language/codepage not available.\n");
        chosen = kAmeng;
      }
      // The locale found in the table passes through UseLanguage as well, because a row does not
      // mean that this server supports the locale. If it does not, the server's language is used.
      UseLanguage(s, chosen);
    }
  } else if (length > kMaxLanguageField) {
    TRACE(TR_LANG, "Invalid length %d, defaulting language.\n", static_cast<int>(length));
    UseLanguage(s, kAmeng);
  } else {
    // A name longer than this buffer is cut by CopyField. The cut name then has to match a
    // supported locale in full, or the fallback applies.
    char name[SM_LANGUAGE_SIZE];
    CopyField(name, sizeof(name), field, length, kMaxLanguageField);
    UseLanguage(s, name);
  }
  TRACE(TR_LANG, "SessP language %s.\n", s->language);
}

namespace {

// ---------------------------------------------------------------------------
// Identify and QueryConfig
// ---------------------------------------------------------------------------

int SendRefusal(SessionDescriptor* s, int result) { return SmSendSignOnResp(s, result, s->platform, nullptr); }

// Ends the session that never reached its handler.
// Message 489 for a session that the monitor closed before its sign-on
// completed: true when it was one.
bool ReportSignOnTimeout(SessionDescriptor* s) {
  // The monitor sets signOnTimedOut together with the bound it applied, under the mutex, before it
  // aborts the connection. The session's thread finds it here after its receive has returned.
  SmAnchor* smv = smGetAnchor();
  int timedOut = 0;
  if (smv != nullptr) {
    pkAcquireMutex(&smv->mutex);
    timedOut = s->signOnTimedOut;
    pkReleaseMutex(&smv->mutex);
  }
  if (timedOut == 0) return false;
  const ServerOptions* options = optServerOptions();
  // The bound kept by the monitor comes first because a connection that sent nothing may have been
  // closed sooner than COMMTIMEOUT. The option and the constant serve only when no bound was
  // stored.
  int bound = s->signOnBoundSeconds > 0 ? s->signOnBoundSeconds
                                        : options != nullptr ? options->commTimeout : SM_SIGNON_BOUND_SECONDS;
  outMsgf(489, NumI(s), s->address[0] != '\0' ? s->address : "?", bound);
  return true;
}

// The time-out is reported first, since it reads the descriptor that EndSession then gives up. The
// result is always 0, so callers of smExecuteSession cannot tell an early end from a complete
// session.
int EndEarly(SessionDescriptor* s) {
  ReportSignOnTimeout(s);
  EndSession(s);
  return 0;
}

// The start message of a signed-on client (check 5).
void StartMessage(SessionDescriptor* s) {
  // Servers get message 408 with a text for their session type. That text is a message of its own,
  // formatted into kindText first and passed on as the last argument; 25147 stands for types
  // without a text of their own.
  if (s->clientKind == SM_CLIENT_SERVER) {
    int textNumber = 25147;
    switch (s->sessType) {
      case SM_SESS_EVENT_SERVER: textNumber = 25146; break;
      case SM_SESS_CONFIG_SERVER: textNumber = 25145; break;
      case SM_SESS_LIBRARY_SERVER: textNumber = 25180; break;
      case SM_SESS_DB_SERVER: textNumber = 25233; break;
      default: break;
    }
    char kindText[OUT_MAX_MESSAGE + 1];
    kindText[0] = '\0';
    outFmtMsgf(kindText, textNumber);
    outMsgf(408, NumI(s), s->nodeName, s->platform, s->commMethod, kindText);
    return;
  }
  bool admin = s->clientKind == SM_CLIENT_ADMIN;
  // The address decides the message: without one it is 402 for administrators and 400 for others,
  // with one it is 407 or 406.
  if (s->address[0] == '\0') {
    outMsgf(admin ? 402 : 400, NumI(s), s->nodeName, s->platform, s->commMethod);
    return;
  }
  // The 4 extra bytes cover the two parentheses and the terminating zero.
  char where[COMM_ADDRESS_SIZE + COMM_PORT_SIZE + 4];
  if (s->port[0] != '\0') std::snprintf(where, sizeof(where), "%s(%s)", s->address, s->port);
  else std::snprintf(where, sizeof(where), "%s", s->address);
  outMsgf(admin ? 407 : 406, NumI(s), s->nodeName, s->platform, s->commMethod, where);
}

// Runs the checks of a parsed SignOn: 0 when the session may go on to its
// handler, -1 when it was refused (the response was sent).
int SignOnChecks(SessionDescriptor* s, SignOnExtInfo* ext, int overMax, int protocolLevel, int hasAuthenticate) {
  // The first failing check decides what the client is told, so moving a check changes the
  // answers. Checks 2 and 3 also read from the connection and must come where the peer sends its
  // extended sign-on. When that read fails, no SendRefusal follows from here.
  SmAnchor* smv = smGetAnchor();
  // 1. The console's administrator cannot sign on from the network.
  if (s->clientKind == SM_CLIENT_ADMIN && admAuthenticating() && !hasAuthenticate &&
      std::strcmp(s->nodeName, kServerConsole) == 0) {
    // ParseSignOn has put the name in upper case, so one comparison covers every spelling. An
    // in-process import with its own authentication callback is let through, and so is everyone
    // while authentication is off.
    outMsgf(419, kServerConsole);
    SendRefusal(s, SIGNON_UNKNOWN_ID);
    return -1;
  }
  // 2. Servers of these types send an extended sign-on that is not kept.
  if (s->sessType == SM_SESS_EVENT_SERVER || s->sessType == SM_SESS_CONFIG_SERVER ||
      s->sessType == SM_SESS_LIBRARY_SERVER || s->sessType == SM_SESS_DB_SERVER) {
    // The verb has to be taken off the connection even though its details are dropped; otherwise
    // the session's handler would receive it as its first verb. With a null ext, SetNodeInfo still
    // stores the client's version in the session.
    if (RecvSignOnE(s, nullptr) != 0) return -1;
  }
  // 3. Client nodes: the extended sign-on and the client-event vectors.
  if (s->clientKind == SM_CLIENT_NODE) {
    if (HasCap(s, CAP_EXT_SIGNON)) {
      if (RecvSignOnE(s, ext) != 0) return -1;
    } else {
      // A client without this capability sends no extended sign-on, so a receive here would wait
      // for a verb that does not come.
      ext->version = SM_EXT_NONE;
    }
    auto* vectors = static_cast<unsigned char*>(PK_ALLOC(ADM_CLIENT_EVENT_VECTORS_SIZE));
    if (vectors == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "event vector", ADM_CLIENT_EVENT_VECTORS_SIZE);
      SendRefusal(s, SIGNON_NO_MEMORY);
      return -1;
    }
    std::memset(vectors, 0, ADM_CLIENT_EVENT_VECTORS_SIZE);
    // Stored before the vectors are built, so the failure path below needs no release of its own.
    // SendSignOnRespEx looks at the same pointer: from here on, even a refusal carries the event
    // field to clients with the extended sign-on.
    s->eventVectors = vectors;  // EndSession frees them
    s->eventVectorsSize = ADM_CLIENT_EVENT_VECTORS_SIZE;
    if (admElBuildClientVectors(s->nodeName, vectors) != 0) {
      outDiagf(__FILE__, __LINE__,
               "Session %d with client %s (%s) rejected - error creating the central logging vector.~", NumI(s),
               s->nodeName, s->platform);
      SendRefusal(s, SIGNON_INTERNAL_ERROR);
      return -1;
    }
  }
  // 4. Unicode enablement of clients other than servers.
  if (s->clientKind != SM_CLIENT_SERVER && HasCap(s, CAP_UNICODE_REQUESTED)) {
    // The client is refused in both branches; the server's capability only selects the diagnostic
    // text.
    if (smv == nullptr || !smHasCapability(smv->serverCaps, SCAP_UNICODE))
      outDiagf(__FILE__, __LINE__,
               "Session %d with client %s (%s) rejected - server does not support the UNICODE mode that the "
               "client was requesting.~",
               NumI(s), s->nodeName, s->platform);
    else
      outDiagf(__FILE__, __LINE__,
               "Session %d with client %s (%s) rejected - server does not YET support UNICODE mode for "
               "Backup/Archive clients.~",
               NumI(s), s->nodeName, s->platform);
    SendRefusal(s, SIGNON_INTERNAL_ERROR);
    return -1;
  }
  // 5. The start message.
  StartMessage(s);
  // 6. Protocol level.
  if (s->clientKind != SM_CLIENT_SERVER) {
    // Servers are exempt from the level check. A client node sending 101 gets message 428 and one
    // sending 103 gets 427, while a server acting as a node passes with 103. The start message is
    // already out, so the log shows a start before such a refusal.
    int low = kServerLevel;
    int high = kServerLevel;
    if (s->clientKind == SM_CLIENT_ADMIN) low = high = kAdminLevel;
    else if (s->clientKind == SM_CLIENT_SERVER_AS_NODE) high = kServerAsNodeMaxLevel;
    if (protocolLevel < low) {
      outMsgf(428, NumI(s), s->nodeName, s->platform);
      SendRefusal(s, SIGNON_LEVEL_TOO_LOW);
      return -1;
    }
    if (protocolLevel > high) {
      outMsgf(427, NumI(s), s->nodeName, s->platform);
      SendRefusal(s, SIGNON_LEVEL_TOO_HIGH);
      return -1;
    }
  }
  // 7. Clients of the converted file-space platform at a level that can no
  //    longer be served.
  if (s->clientKind == SM_CLIENT_NODE && std::strcmp(s->platform, "KTRVZ") == 0 && smv != nullptr &&
      smHasCapability(smv->serverCaps, CAP_PNXFILESPACE) && !HasCap(s, CAP_PNXFILESPACE)) {
    // Only the combination is refused: the server has the capability and this client lacks it. If
    // neither side has it, or the client has it too, the session goes on.
    outDiagf(__FILE__, __LINE__,
             "Session %d with client %s (%s) rejected - CONVERT PNXFILESPACE has been started or complete on this "
             "server - the server no longer supports this level   of client.~",
             NumI(s), s->nodeName, s->platform);
    SendRefusal(s, SIGNON_LEVEL_TOO_LOW);
    return -1;
  }
  // 8. A capability this server cannot serve.
  if (s->clientKind == SM_CLIENT_NODE && HasCap(s, CAP_REFUSED_12)) {
    // Bit 12 is the reverse of the other capabilities: having it leads to refusal. The client gets
    // the same message and result as for a level that is too low.
    outMsgf(428, NumI(s), s->nodeName, s->platform);
    SendRefusal(s, SIGNON_LEVEL_TOO_LOW);
    return -1;
  }
  // 9. Memory.
  if (pkTestMemory() != 0) {
    outMsgf(432, NumI(s), s->nodeName, s->platform);
    SendRefusal(s, SIGNON_NO_MEMORY);
    return -1;
  }
  // 10. MAXSESSIONS (this session counted).
  if (overMax) {
    int maxSessions = 0;
    if (smv != nullptr) {
      // The limit is fetched only for the message text. Whether the session is over it was settled
      // when ParseSignOn recorded the client kind.
      pkAcquireMutex(&smv->mutex);
      maxSessions = smv->maxSessions;
      pkReleaseMutex(&smv->mutex);
    }
    outMsgf(429, NumI(s), s->nodeName, s->platform, maxSessions);
    SendRefusal(s, SIGNON_TOO_MANY_SESSIONS);
    return -1;
  }
  // 11. Sessions disabled.
  if (s->clientKind != SM_CLIENT_ADMIN && admServerDisabled()) {
    // Administrative clients are left out of this check, so a disabled server can still be reached
    // by an administrator.
    outMsgf(420, NumI(s), s->nodeName, s->platform);
    SendRefusal(s, SIGNON_DISABLED);
    return -1;
  }
  return 0;
}

// Parses SignOn into the session: 0, or -1 after a protocol error. `overMax`
// tells whether the session's client kind pushes the count of client
// sessions above MAXSESSIONS.
int ParseSignOn(SessionDescriptor* s, const unsigned char* v, int* overMax) {
  // Platform, name, owner and language each come as a two-byte offset followed by a two-byte
  // length, at bytes 5, 11, 15 and 20. Byte 9 is the session type, byte 10 the client kind, and
  // the capabilities start at byte 26.
  uint32_t length = SmGetVerbLength(v);
  // Verb validation has checked the fixed part and the platform, name and
  // owner fields; the language field is checked here.
  uint16_t langOffset = GetTwo(v + 20);
  // The check must precede any use of the language offset, because SelectSessionLanguage reads the
  // field without knowing where the verb ends.
  uint16_t langLength = GetTwo(v + 22);
  if (!FieldInside(length, kSignOnFixed, langOffset, langLength)) {
    ProtocolError(s, v, v + 20, "language");
    return -1;
  }
  const unsigned char* data = v + kSignOnFixed;
  s->sessType = v[9];
  // A name, owner or platform holding control characters or a NUL inside
  // it is refused (SmExecuteSession); messages show it with "?" for them.
  bool invalid = HoldsControl(data + GetTwo(v + 5), GetTwo(v + 7), 16) ||
                 HoldsControl(data + GetTwo(v + 11), GetTwo(v + 13), 64) ||
                 HoldsControl(data + GetTwo(v + 15), GetTwo(v + 17), 64);
  // One bad field switches the copying for all three. CopyField would cut "NODE", zero, "X" to
  // "NODE", which could be the name of another, registered node; CopyShown makes it "NODE?X", so
  // messages do not show it as that node.
  auto copy = invalid ? CopyShown : CopyField;
  char platform[SM_PLATFORM_SIZE];
  copy(platform, sizeof(platform), data + GetTwo(v + 5), GetTwo(v + 7), 16);
  char name[SM_NODE_NAME_SIZE];
  copy(name, sizeof(name), data + GetTwo(v + 11), GetTwo(v + 13), 64);
  StrUpper(name);
  char owner[SM_NODE_NAME_SIZE];
  copy(owner, sizeof(owner), data + GetTwo(v + 15), GetTwo(v + 17), 64);
  if (invalid) s->nameInvalid = 1;
  SmAnchor* smv = smGetAnchor();
  // Other threads read the node name and platform under the mutex, for instance for message 490 or
  // in GetSchedName. The texts are prepared in local buffers first, so the mutex is held only for
  // the copies.
  if (smv != nullptr) pkAcquireMutex(&smv->mutex);
  std::memcpy(s->platform, platform, sizeof(platform));
  std::memcpy(s->nodeName, name, sizeof(name));
  std::memcpy(s->clientCaps, v + 26, SM_CAPABILITY_BYTES);
  if (smv != nullptr) pkReleaseMutex(&smv->mutex);
  std::memcpy(s->owner, owner, sizeof(owner));
  *overMax = smRecordClientKind(s, v[10]);
  // Without a session manager the kind is stored here, since the checks, messages and responses
  // that follow all branch on it.
  if (smv == nullptr) s->clientKind = v[10];
  sm::SelectSessionLanguage(s, data + langOffset, langLength);
  if (HasCap(s, CAP_UNICODE_CAPABLE))
    TRACE(TR_UNICODE, "Session %d for node %s has Unicode capability\n", NumI(s), s->nodeName);
  return 0;
}

}  // namespace

// Called on the session's own thread after its handler returned and before EndSession. It writes
// one end message, either the normal one or that of the termination reason.
void sm::ReportSessionEnd(SessionDescriptor* s) {
  // From this state on, smPreemptSession leaves the session alone, and the monitor no longer sees
  // it in one of its wait states.
  SetState(s, SESS_STATE_ENDING);
  int reason = Reason(s);
  if (reason == SESS_TERM_NONE) {
    // The flush sends what is still buffered and can itself end in a failure that sets a reason;
    // hence the second look before a normal end is reported. With a reason already set there is no
    // flush, as the connection may have been aborted.
    SmFlushVerb(s);
    reason = Reason(s);
    if (reason == SESS_TERM_NONE) {
      int number = s->clientKind == SM_CLIENT_ADMIN ? 405 : s->clientKind == SM_CLIENT_SERVER ? 409 : 403;
      outMsgf(number, NumI(s), s->nodeName, s->platform);
      return;
    }
  }
  // A node session that was running a scheduled operation also reports the abnormal end to the
  // scheduler. This happens only when there is a termination reason, as the normal end has
  // returned above. The second argument is 1 for a communication failure and 0 for all other
  // reasons.
  if (s->sessType == SM_SESS_NODE && s->schedOpName[0] != '\0') {
    CsAbnormalRecord record{};
    record.nodeId = s->nodeId;
    record.operationName = s->schedOpName;
    record.operationDate = s->schedOpDate;
    record.zero = 0;
    record.result = -99;
    int rc = csReportAbnormal(&record, reason == SESS_TERM_COMM_FAILURE ? 1 : 0);
    if (rc != 0) outDiagf(__FILE__, __LINE__, "Error %d occurred reporting an abnormal termination code.~", rc);
  }
  const ServerOptions* options = optServerOptions();
  switch (reason) {
    case SESS_TERM_COMM_FAILURE:
      outMsgf(s->clientKind == SM_CLIENT_NODE ? 480 : s->clientKind == SM_CLIENT_ADMIN ? 568 : 479, NumI(s),
              s->nodeName, s->platform);
      break;
    case SESS_TERM_COMM_TIMEOUT:
      // The monitor uses this reason both for a late sign-on and for a wait that took too long.
      // Message 489 replaces 481 in the first case, so only one of them is written.
      if (!ReportSignOnTimeout(s)) outMsgf(481, NumI(s), s->nodeName, s->platform, s->commTimeout);
      break;
    case SESS_TERM_IDLE_TIMEOUT: outMsgf(482, NumI(s), s->nodeName, s->platform, s->idleTimeout); break;
    case SESS_TERM_CANCELLED: outMsgf(483, NumI(s), s->nodeName, s->platform); break;
    case SESS_TERM_PROTOCOL_ERROR: outMsgf(484, NumI(s), s->nodeName, s->platform); break;
    case SESS_TERM_RESOURCE_FAILURE: outMsgf(485, NumI(s), s->nodeName, s->platform); break;
    case SESS_TERM_DATA_ERROR: outMsgf(486, NumI(s), s->nodeName, s->platform); break;
    case SESS_TERM_PREEMPTED: outMsgf(487, NumI(s), s->nodeName, s->platform); break;
    case SESS_TERM_THROUGHPUT:
      outMsgf(488, NumI(s), s->nodeName, s->platform, options != nullptr ? options->throughputDataThreshold : 0,
              options != nullptr ? options->throughputTimeThreshold : 0);
      break;
    default: break;
  }
}

namespace {

// Reads the extended sign-on verb at `v` (SignOnEnhanced or SignOnEnhanced2).
int ParseSignOnE(SessionDescriptor* s, SignOnExtInfo* ext, const unsigned char* v) {
  // Reads both forms of the extended sign-on. All offsets and lengths are checked before a field
  // is used, so a faulty verb leaves the session's version and administrator fields as they were.
  uint32_t code = SmGetVerbCode(v);
  uint32_t length = SmGetVerbLength(v);
  bool second = code == VERB_SignOnEnhanced2;
  // SignOnEnhanced has its data at a fixed place, whereas SignOnEnhanced2 names the start itself
  // in bytes 6 and 7. The start may lie beyond byte 41 but not before it, where it would overlap
  // the fixed part.
  uint32_t base = second ? GetTwo(v + 6) : kSignOnEFixed;
  // Example: the offset of the first text is at byte 12 in the first form and at 16 in the second.
  // The last shifted field is then at 27 and 28, and the fields only the second form has follow
  // from 29.
  int at = second ? 4 : 0;  // SignOnEnhanced2 has each field 4 bytes further on
  if (second && (base < kSignOnE2Fixed || base > length)) {
    ProtocolError(s, v, v + 6, "variable area offset");
    return -1;
  }
  struct Pair {
    int position;
    const char* name;
  };
  // Each entry is the position of an offset, with its length two bytes further on, and the name
  // for the protocol error. The last three have absolute positions because they exist in the
  // second form only.
  Pair pairs[] = {{12 + at, "clntOSLevel"}, {17 + at, "adminId"}, {29, "tcpipName"}, {33, "tcpipAddr"}, {37, "guid"}};
  int pairCount = second ? 5 : 2;
  for (int i = 0; i < pairCount; ++i) {
    // Skipping this check is matched below, where SetEnhancedAuth is called only with the same
    // capability. The two conditions must stay alike, or an unchecked offset would be used.
    if (i == 1 && !HasCap(s, CAP_ENHANCED_AUTH)) continue;  // the administrator id is sent only with it
    if (!FieldInside(length, base, GetTwo(v + pairs[i].position), GetTwo(v + pairs[i].position + 2))) {
      ProtocolError(s, v, v + pairs[i].position, pairs[i].name);
      return -1;
    }
  }
  const unsigned char* data = v + base;
  // These stay 0 for SignOnEnhanced, so SetNodeInfo leaves the second and third texts empty and
  // the machine id all zeros.
  uint16_t len2 = 0, off2 = 0, len3 = 0, off3 = 0, lenId = 0, offId = 0;
  if (second) {
    off2 = GetTwo(v + 29);
    len2 = GetTwo(v + 31);
    off3 = GetTwo(v + 33);
    len3 = GetTwo(v + 35);
    offId = GetTwo(v + 37);
    lenId = GetTwo(v + 39);
  }
  // Mind the order: SetNodeInfo takes each length before its offset, while the verb holds the
  // offset first.
  SetNodeInfo(s, ext, data, static_cast<int16_t>(GetTwo(v + 4 + at)), static_cast<int16_t>(GetTwo(v + 6 + at)),
              static_cast<int16_t>(GetTwo(v + 8 + at)), static_cast<int16_t>(GetTwo(v + 10 + at)),
              GetTwo(v + 14 + at), GetTwo(v + 12 + at), len2, off2, len3, off3, lenId, offId);
  uint8_t charSet = v[16 + at];
  if (s->sessType == SM_SESS_CONFIG_SERVER) s->peerCharSet = charSet;
  else s->clientCharSet = charSet;
  if (HasCap(s, CAP_ENHANCED_AUTH))
    SetEnhancedAuth(s, data, GetTwo(v + 19 + at), GetTwo(v + 17 + at), GetTwo(v + 21 + at), GetTwo(v + 23 + at));
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// The entry of a connection
// ---------------------------------------------------------------------------

int sm::impl::smExecuteSession(void* handle, CommBeginRtn begin, CommSendRtn send, CommRecvRtn recv, CommFlushRtn flush,
                     CommAbortRtn abort, CommQryMethodRtn qryMethod, CommQueryAddressRtn queryAddress,
                     CommAuthenticateRtn authenticate) {
  // Runs the whole life of a connection on the calling thread and returns when the session has
  // ended. The result is 3 only when no descriptor could be had. After BeginSession, every way out
  // has to go through EndSession, mostly by way of EndEarly.
  SmAnchor* smv = smGetAnchor();
  if (smv != nullptr) {
    pkAcquireMutex(&smv->mutex);
    int refused = smv->sessionsRefused;
    pkReleaseMutex(&smv->mutex);
    // Tested before a descriptor exists, so there is nothing to end here.
    if (refused) {
      outMsgf(478);
      return 0;
    }
  }
  SessionDescriptor* s = BeginSession();
  if (s == nullptr) return 3;

  const ServerOptions* options = optServerOptions();
  // Gives the session a language at once, because it may end before a SignOn names one.
  // SelectSessionLanguage replaces it later.
  UseLanguage(s, options != nullptr && optGetLanguage(options) != nullptr ? optGetLanguage(options) : kAmeng);
  const char* method = qryMethod != nullptr ? qryMethod(handle) : nullptr;
  // Only the in-process connection of an import may answer for a sign-on
  // itself; any other method's callback is not trusted with that.
  if (authenticate != nullptr && (method == nullptr || std::strcmp(method, "Memory IPC") != 0)) authenticate = nullptr;
  // AbortCommSess takes the handle and abort routine out of this vector under the same mutex, from
  // other threads, so they must never see it half filled.
  pkAcquireMutex(&smv->mutex);
  s->comm = CommMethodVector{handle, begin, send, recv, flush, abort, qryMethod, queryAddress, authenticate, nullptr,
                             nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  tcpCompleteVector(&s->comm);
  pkReleaseMutex(&smv->mutex);
  std::snprintf(s->commMethod, sizeof(s->commMethod), "%s", method != nullptr ? method : "");
  ::smQuerySessionAddress(&s->comm, s->address, s->port);
  // The session counts against the connections not signed on from here: the
  // method stops counting it as starting in the same moment, under the
  // session manager's mutex (smSetSignOnCountedRtn), so that the bounds of
  // new connections never count it neither way nor twice.
  // An HTTP session counts so until its request is whole (smSignOnDone),
  // under the same bounds and time-out as a sign-on.
  sm::BeginSignOn(s);
  if (begin != nullptr) begin(handle, static_cast<int32_t>(Num(s)));
  pkAcquireMutex(&smv->mutex);
  // The flag is set only while the monitor waits without a time limit on an empty table. In its
  // timed wait it wakes by itself, so no signal is needed then.
  if (smv->monitorWaiting == 1) pkSignalCondition(&smv->newSessCond);
  pkReleaseMutex(&smv->mutex);

  // Comparing four characters also catches longer method names that start with "HTTP". The monitor
  // recognises these sessions by the same test.
  if (std::strncmp(s->commMethod, "HTTP", 4) == 0) {
    SmHttpSession(s);
    return EndEarly(s);
  }

  // From here until its check passed (an AuthResult of success, a web
  // console's token) the session counts against the connections not signed
  // on, and the session monitor closes it past the bound, whatever protocol
  // its first verbs choose.
  sm::BeginSignOn(s);

  // The first verb.
  unsigned char* v = SmRecvVerb(s);
  // A null verb means that nothing more can be received. If the monitor caused that by closing a
  // late sign-on, EndEarly writes the message for it.
  if (v == nullptr) return EndEarly(s);
  uint32_t code = SmGetVerbCode(v);
  if (code == VERB_UNNAMED_WEB_CONSOLE) {
    SmWebConsoleSession(s);
    return EndEarly(s);
  }
  if (code == VERB_SignOn1) {
    NdExecuteZeltSession(s);
    return EndEarly(s);
  }
  // Identify must be a plain verb of nothing but its header; one with data is treated like a verb
  // out of sequence.
  if (code != VERB_Identify || SmIsExtendedVerb(v) || SmGetVerbLength(v) > SM_VERB_HEADER_LENGTH) {
    ReportOutOfSequence(s, v);
    return EndEarly(s);
  }

  // Identify, then SignOn (or QueryConfig, a proxy client, SignOff).
  if (SendIdentifyResp(s) != 0) return EndEarly(s);
  v = SmRecvVerb(s);
  if (v == nullptr) return EndEarly(s);
  code = SmGetVerbCode(v);
  if (code == VERB_SignOff || code == VERB_SignOffEnhanced) return EndEarly(s);
  if (code == VERB_ProxyClient) {
    SmProxyClientSession(s);
    return EndEarly(s);
  }
  if (code == VERB_QueryConfig) {
    int rc = SendQueryConfigResp(s);
    if (rc != 0) {
      TRACE(TR_SESSION, "smExecuteSession: Session %d failed because query config failed; rc=%d\n", NumI(s), rc);
      return EndEarly(s);
    }
    // The flush makes the response leave before the thread waits. The next verb is received only
    // to keep the connection open until the peer sends something or goes away; its content is
    // ignored.
    SmFlushVerb(s);
    SmRecvVerb(s);
    return EndEarly(s);
  }
  if (code != VERB_SignOn) {
    ReportOutOfSequence(s, v);
    return EndEarly(s);
  }

  int overMax = 0;
  // Taken out of the verb now, because SignOnChecks may receive a further verb before it compares
  // the level.
  int protocolLevel = v[4];
  if (ParseSignOn(s, v, &overMax) != 0) return EndEarly(s);

  SignOnExtInfo ext{};
  // Handlers of types that read no extended sign-on, or do not keep it, find this value and so
  // know that the rest of ext is empty.
  ext.version = SM_EXT_NONE;
  if (SignOnChecks(s, &ext, overMax, protocolLevel, authenticate != nullptr) != 0) return EndEarly(s);
  // This waits until after SignOnChecks because a bad administrator id comes to light only there,
  // in the extended sign-on. Value 1 means a bad name, owner or platform, and 2 a bad
  // administrator id, which selects the name shown in the message.
  if (s->nameInvalid != 0) {
    // A name with control characters or a NUL is no registered name.
    if (s->nameInvalid == 2) outMsgf(423, NumI(s), s->adminId, s->platform);
    else outMsgf(s->clientKind == SM_CLIENT_ADMIN ? 423 : s->clientKind == SM_CLIENT_SERVER ? 450 : 422, NumI(s),
                 s->nodeName, s->platform);
    SendRefusal(s, SIGNON_UNKNOWN_ID);
    return EndEarly(s);
  }

  // Every type signs on with the password exchange while authentication is
  // on (the RUN-only administrative type included).
  s->authRequired = admAuthenticating() ? 1 : 0;
  if (authenticate != nullptr) {
    // The callback's result runs the other way from most calls here: 0 means that authentication
    // failed. Success clears authRequired, and the sign-on response then tells the client that no
    // password exchange follows.
    if (authenticate(handle, s->nodeName) == 0) {
      outDiagf(__FILE__, __LINE__,
               "Session %d authentication failed by communications authentication routine for id %s, owner %s).~",
               NumI(s), s->nodeName, s->owner);
      ::SmSendAuthFailure(s, SM_AUTHRESULT_FAILURE);
      return EndEarly(s);
    }
    s->authRequired = 0;
  }

  // The order is fixed: the handler runs, then the end is reported from the descriptor's fields,
  // then EndSession gives the descriptor up.
  smDispatchSession(s, &ext);

  sm::ReportSessionEnd(s);
  EndSession(s);
  return 0;
}

// ---------------------------------------------------------------------------
// Verbs of the sign-on
// ---------------------------------------------------------------------------

int SendIdentifyResp(SessionDescriptor* s) {
  // The data area holds the server name and then the platform, with no zeros between. For a name
  // of 7 characters the verb is 45 + 7 + 10 = 62 bytes, the name has offset 0 and the platform
  // offset 7.
  char name[OPT_SERVER_NAME_SIZE + 1];
  name[0] = '\0';
  admGetServerName(name);
  size_t nameLength = std::strlen(name);
  if (nameLength > 64) nameLength = 64;
  unsigned char verb[kIdentifyRespFixed + 64 + kPlatformTextLength];
  std::memset(verb, 0, sizeof(verb));
  uint32_t length = kIdentifyRespFixed + static_cast<uint32_t>(nameLength) + kPlatformTextLength;
  SetTwo(verb, length);
  verb[2] = VERB_IdentifyResp;
  verb[4] = kServerLevel;
  verb[5] = 21;
  PackedDate now;
  LocalDate(&now);
  SmConvertToNetDate(now, verb + 6);
  SetTwo(verb + 13, 0);
  SetTwo(verb + 15, static_cast<uint32_t>(nameLength));
  SetTwo(verb + 17, static_cast<uint32_t>(nameLength));
  SetTwo(verb + 19, kPlatformTextLength);
  SetTwo(verb + 21, KVOVERS);
  SetTwo(verb + 23, KVOREL);
  SetTwo(verb + 25, KVOLEV);
  SetTwo(verb + 27, KVOSUBLEV);
  SmAnchor* smv = smGetAnchor();
  // Without a session manager the field stays zero, which tells the client of no capabilities.
  if (smv != nullptr) std::memcpy(verb + 29, smv->serverCaps, SM_CAPABILITY_BYTES);
  std::memcpy(verb + kIdentifyRespFixed, name, nameLength);
  std::memcpy(verb + kIdentifyRespFixed + nameLength, kPlatformText, kPlatformTextLength);
  return SmSendVerb(s, verb);
}

int RecvSignOnE(SessionDescriptor* s, SignOnExtInfo* ext) {
  // Returns 0 only after a complete extended sign-on. A sign-off ends the attempt without a
  // message, while a lost connection or any other verb is reported. ext may be null and is passed
  // on as such.
  unsigned char* v = SmRecvVerb(s);
  if (v == nullptr) {
    outMsgf(421, NumI(s), s->nodeName, s->platform);
    return -1;
  }
  uint32_t code = SmGetVerbCode(v);
  if (code == VERB_SignOff || code == VERB_SignOffEnhanced) return -1;
  if (code == VERB_SignOnEnhanced || code == VERB_SignOnEnhanced2) return ParseSignOnE(s, ext, v);
  ReportOutOfSequence(s, v);
  return -1;
}

void SetNodeInfo(SessionDescriptor* s, SignOnExtInfo* ext, const unsigned char* base, int16_t version,
                 int16_t release, int16_t level, int16_t sublevel, uint16_t length1, uint16_t offset1,
                 uint16_t length2, uint16_t offset2, uint16_t length3, uint16_t offset3, uint16_t machineIdLength,
                 uint16_t machineIdOffset) {
  // The session's copy is filled for every caller, also when ext is null and the rest is dropped.
  s->clientVersion = static_cast<uint16_t>(version);
  s->clientRelease = static_cast<uint16_t>(release);
  s->clientLevel = static_cast<uint16_t>(level);
  s->clientSublevel = static_cast<uint16_t>(sublevel);
  if (ext == nullptr) return;
  ext->version = version;
  ext->release = release;
  ext->level = level;
  ext->sublevel = sublevel;
  CopyField(ext->text1, sizeof(ext->text1), base + offset1, length1, SM_EXT_TEXT1_SIZE - 1);
  CopyField(ext->text2, sizeof(ext->text2), base + offset2, length2, SM_EXT_TEXT_SIZE - 1);
  CopyField(ext->text3, sizeof(ext->text3), base + offset3, length3, SM_EXT_TEXT_SIZE - 1);
  // The lengths are measured again after the copy because CopyField may have stopped at a zero
  // byte or at the limit; the lengths in the verb could be larger than the stored text.
  ext->text1Length = static_cast<uint16_t>(std::strlen(ext->text1));
  ext->text2Length = static_cast<uint16_t>(std::strlen(ext->text2));
  ext->text3Length = static_cast<uint16_t>(std::strlen(ext->text3));
  // The machine id is binary: it may contain zeros, so its length counts instead of a terminator.
  // A longer id is cut to the size of the array, and a shorter one is filled up with zeros.
  uint16_t idLength = machineIdLength < SM_EXT_MACHINE_ID_SIZE ? machineIdLength : SM_EXT_MACHINE_ID_SIZE;
  std::memset(ext->machineId, 0, sizeof(ext->machineId));
  if (idLength > 0) std::memcpy(ext->machineId, base + machineIdOffset, idLength);
  ext->machineIdLength = idLength;
}

void SetEnhancedAuth(SessionDescriptor* s, const unsigned char* base, uint16_t length, uint16_t offset,
                     uint16_t authMask, uint16_t affinityId) {
  if (HoldsControl(base + offset, length, SM_NODE_NAME_SIZE - 1)) {
    CopyShown(s->adminId, sizeof(s->adminId), base + offset, length, SM_NODE_NAME_SIZE - 1);
    // Replaces a 1 that ParseSignOn may have set, so with both names bad the refusal message shows
    // the administrator id.
    s->nameInvalid = 2;
  } else {
    CopyField(s->adminId, sizeof(s->adminId), base + offset, length, SM_NODE_NAME_SIZE - 1);
  }
  s->adminAuthMask = authMask;
  // Must be set before GetSchedName runs, which looks for the session with this number.
  s->affinityId = affinityId;
  if (s->schedName[0] == '\0') GetSchedName(s);
  if (TR_ENABLED(TR_SESSION) || TR_ENABLED(TR_ACCNT))
    TrPrintf(__FILE__, __LINE__, "Affinity id %d received from client for session id %d.\n",
             static_cast<int>(affinityId), NumI(s));
}

// Finds the schedule name through another session of the same node. A client gets the low 16 bits
// of its session number in the SignOnEResp and can send them back as affinity id: session 65541
// (0x10005) is found by 5. Different sessions can share these bits, so the node name must match
// too.
void GetSchedName(SessionDescriptor* s) {
  SmAnchor* smv = smGetAnchor();
  if (smv == nullptr) return;
  TRACE(TR_SESSION, "Session requesting information: session id %d; node %s.\n", NumI(s), s->nodeName);
  pkAcquireMutex(&smv->mutex);
  for (int i = 0; i < smv->sessCount; ++i) {
    SessionDescriptor* other = smv->sessTable[i];
    if (other == nullptr || other == s || other->clientKind != SM_CLIENT_NODE || other->schedName[0] == '\0')
      continue;
    if (std::strcmp(other->nodeName, s->nodeName) != 0) continue;
    if ((other->sessNum & 0xFFFF) != s->affinityId) continue;
    TRACE(TR_SESSION, "Matching session id: %d; node: %s; affinity id: %d.\n", static_cast<int>(other->sessNum),
          other->nodeName, static_cast<int>(s->affinityId));
    // Copied while the mutex is held, as the other session belongs to another thread and may end
    // once it is released. The first match is taken.
    std::memcpy(s->schedName, other->schedName, sizeof(s->schedName));
    TRACE(TR_SESSION, "Summary table schedule name: %s.\n", s->schedName);
    break;
  }
  pkReleaseMutex(&smv->mutex);
}

int sm::impl::SmSendSignOnResp(SessionDescriptor* s, int result, const char* infoText, const NodeAttributes* attributes) {
  return SendSignOnRespEx(s, result, 0, 0, infoText, attributes, 0);
}

int SendSignOnRespEx(SessionDescriptor* s, int nodeResult, int adminResult, uint16_t authMask, const char* infoText,
                     const NodeAttributes* attributes, int32_t maxNumMP) {
  // Sends up to two verbs. A client node with the extended sign-on gets SignOnEResp first, also
  // when it is refused, and then SignOnResp like everyone else. If the first send fails, the
  // second is not tried and its error is returned.
  if (s->clientKind == SM_CLIENT_NODE && HasCap(s, CAP_EXT_SIGNON)) {
    unsigned char e[kSignOnERespBuffer];
    std::memset(e, 0, sizeof(e));
    // Without vectors the verb is just its 29 fixed bytes; with them it is 29 + 125 = 154, which
    // fits well in the buffer.
    bool withEvents = s->eventVectors != nullptr && s->eventVectorsSize >= ADM_CLIENT_EVENT_VECTORS_SIZE;
    uint32_t length = kSignOnERespFixed + (withEvents ? kEventFieldLength : 0);
    SetTwo(e, length);
    e[2] = VERB_SignOnEResp;
    // The administrator's result and mask are filled in only when the client has the capability
    // and also sent an id; otherwise both stay 0.
    bool admin = HasCap(s, CAP_ENHANCED_AUTH) && s->adminId[0] != '\0';
    e[4] = admin ? static_cast<unsigned char>(adminResult) : 0;
    SetTwo(e + 5, 0);
    SetTwo(e + 7, withEvents ? kEventFieldLength : 0);
    SetFour(e + 9, static_cast<uint32_t>(s->commTimeout));
    SetTwo(e + 13, admin ? authMask : 0);
    SetTwo(e + 15, Num(s) & 0xFFFF);
    e[17] = admSubfileAllowed() ? 2 : 1;
    if (attributes != nullptr) {
      e[18] = static_cast<unsigned char>(attributes->autoFsRename);
      // Only 1 and 2 are passed on to the client; any other stored value is sent as 0.
      e[19] = attributes->validateProtocol == 1 || attributes->validateProtocol == 2
                  ? static_cast<unsigned char>(attributes->validateProtocol)
                  : 0;
      // -1 is turned into 999, as the field has only two bytes and no sign.
      SetTwo(e + 20, maxNumMP == -1 ? 999 : static_cast<uint32_t>(maxNumMP));
    } else {
      e[18] = 2;
    }
    if (withEvents) {
      unsigned char* field = e + kSignOnERespFixed;
      // Copies the vector with index 11 of the session's table; 125 bytes hold 1000 bits, the
      // first being the highest bit of byte 0. The loop then sets bits 991 to 994, which adds 0x01
      // to byte 123 and 0xE0 to byte 124. Only the response is changed, not the session's own
      // vectors.
      std::memcpy(field, s->eventVectors + 11 * ADM_CLIENT_EVENT_VECTOR_SIZE, kEventFieldLength);
      for (int bit = 991; bit <= 994; ++bit) field[bit / 8] |= static_cast<unsigned char>(0x80 >> (bit % 8));
    }
    if (TR_ENABLED(TR_SESSION) || TR_ENABLED(TR_ACCNT))
      TrPrintf(__FILE__, __LINE__, "Affinity id %d returned to client for session id %d.\n",
               static_cast<int>(Num(s) & 0xFFFF), NumI(s));
    int rc = SmSendVerb(s, e);
    if (rc != 0) return rc;
  }

  const char* text = infoText != nullptr ? infoText : "";
  size_t textLength = std::strlen(text);
  // The text is cut to the 16 bytes that the buffer has room for behind the fixed part.
  if (textLength > 16) textLength = 16;
  unsigned char r[kSignOnRespFixed + 16];
  std::memset(r, 0, sizeof(r));
  SetTwo(r, kSignOnRespFixed + static_cast<uint32_t>(textLength));
  r[2] = VERB_SignOnResp;
  SetTwo(r + 4, 0);
  SetTwo(r + 6, static_cast<uint32_t>(textLength));
  // The values set from here to the test of attributes are the defaults. They are what a client
  // sees when no attributes are given, as in every refusal sent through SendRefusal.
  r[8] = static_cast<unsigned char>(nodeResult);
  r[9] = 2;
  r[10] = 3;
  r[12] = 1;
  r[13] = 2;
  if (attributes != nullptr) {
    // 1 means compression is forced, 3 that the client decides, 2 that there is none. A client
    // that cannot compress has 1 or 3 turned into 2 and message 446 is written, unless the
    // compressionRisk option is 99.
    r[10] = attributes->compressionForced ? 1 : attributes->compressionByClient ? 3 : 2;
    const ServerOptions* options = optServerOptions();
    bool riskTaken = options != nullptr && options->compressionRisk == 99;
    if (!riskTaken && !HasCap(s, CAP_COMPRESSION) && (r[10] == 1 || r[10] == 3)) {
      r[10] = 2;
      outMsgf(446, NumI(s), s->nodeName);
    }
    r[12] = attributes->archiveDelete ? 1 : 2;
    r[13] = attributes->backupDelete ? 1 : 2;
  }
  r[11] = 3;
  r[14] = 2;
  r[15] = s->authRequired ? 1 : 0;
  SetTwo(r + 16, static_cast<uint32_t>(s->txnGroupMax));
  std::memcpy(r + kSignOnRespFixed, text, textLength);
  return SmSendVerb(s, r);
}

int SendQueryConfigResp(SessionDescriptor* s) {
  // Describes the database server to the peer, not this server, apart from the name at the end.
  // The result is -2 when that server is not known or cannot be opened and -1 when the send fails;
  // messages are written here in both cases.
  char dbServer[OPT_SERVER_NAME_SIZE];
  const char* known = admGetDbServerName();
  std::snprintf(dbServer, sizeof(dbServer), "%s", known != nullptr ? known : "");
  admServerAttributes server{};
  if (dbServer[0] == '\0' || admOpenServer(dbServer, nullptr, nullptr, nullptr, &server) != 0) {
    outMsgf(486, NumI(s), s->nodeName, s->platform);
    TRACE(TR_SESSION, "SendQueryConfigResp: unable to retrieve information for server %s\n", dbServer);
    return -2;
  }
  admCloseServer(dbServer);
  char name[OPT_SERVER_NAME_SIZE + 1];
  name[0] = '\0';
  admGetServerName(name);
  // The bounded lengths keep the sum within the buffer even if a text has no terminating zero.
  size_t hla = strnlen(server.hlAddress, ADM_SRV_HLA_SIZE - 1);
  size_t lla = strnlen(server.llAddress, ADM_SRV_LLA_SIZE - 1);
  size_t own = strnlen(name, 64);
  unsigned char verb[kQueryConfigRespFixed + ADM_SRV_HLA_SIZE + ADM_SRV_LLA_SIZE + 65];
  std::memset(verb, 0, sizeof(verb));
  uint32_t length = kQueryConfigRespFixed + static_cast<uint32_t>(hla + lla + own);
  // An extended verb is marked in byte 2, where a plain verb has its code, and carries code and
  // length as four-byte values at 4 and 8.
  verb[2] = SM_VERB_EXTENDED_MARK;
  SetFour(verb + 4, VERB_QueryConfigResp);
  SetFour(verb + 8, length);
  verb[12] = 1;
  // Three texts follow each other without separators. With lengths 8, 4 and 7 the second address
  // starts at offset 8, the name at 12, and the verb is 41 + 19 = 60 bytes long.
  SetTwo(verb + 13, 0);
  SetTwo(verb + 15, static_cast<uint32_t>(hla));
  SetTwo(verb + 17, static_cast<uint32_t>(hla));
  SetTwo(verb + 19, static_cast<uint32_t>(lla));
  SetTwo(verb + 21, static_cast<uint32_t>(hla + lla));
  SetTwo(verb + 23, static_cast<uint32_t>(own));
  unsigned char* data = verb + kQueryConfigRespFixed;
  std::memcpy(data, server.hlAddress, hla);
  std::memcpy(data + hla, server.llAddress, lla);
  std::memcpy(data + hla + lla, name, own);
  if (SmSendVerb(s, verb) != 0) {
    outMsgf(480, NumI(s), s->nodeName, s->platform);
    TRACE(TR_SESSION, "SendQueryConfigResp: communication error occurred while sending a QueryConfigResp verb\n");
    return -1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Node conversion states
// ---------------------------------------------------------------------------

int CheckClientConversion(SessionDescriptor* s, int32_t* stateOut) {
  // Decides from the node's stored state and the client's capabilities whether the session may go
  // on: 0 if so, -1 if not. It never changes the stored state; UpdateClientConversion does that.
  int32_t state = 0;
  int rc = admGetNodeConvState(s->nodeName, &state);
  // Result 1 lets the session go on as state 0 without looking at the capabilities.
  if (rc == 1) {
    if (stateOut != nullptr) *stateOut = 0;
    return 0;
  }
  if (rc != 0) {
    outDiagf(__FILE__, __LINE__, "Internal error in obtaining the node conversion state for Session %d.~", NumI(s));
    SendRefusal(s, SIGNON_INTERNAL_ERROR);
    return -1;
  }
  if (state < 0 || state > 5) {
    outDiagf(__FILE__, __LINE__, "Invalid Node Conversion state");
    SendRefusal(s, SIGNON_INTERNAL_ERROR);
    return -1;
  }
  // Handed out before the decision, so the caller has the state even when the session is refused.
  if (stateOut != nullptr) *stateOut = state;
  bool bit3 = HasCap(s, CAP_CONV_3);
  bool bit6 = HasCap(s, CAP_UNICODE_REQUESTED);
  bool bit14 = HasCap(s, CAP_UNICODE_CAPABLE);
  // Both helpers send the refusal and return -1, so each case below can return their result
  // directly.
  auto refuseUnicode = [&](const char* why) {
    TRACE(TR_SESSION, "Client Session %d with %s(%s) is rejected because UNICODE enablement was specified, %s\n",
          NumI(s), s->nodeName, s->platform, why);
    SendRefusal(s, SIGNON_UNICODE_NOT_POSSIBLE);
    return -1;
  };
  auto downLevel = [&]() {
    outMsgf(428, NumI(s), s->nodeName, s->platform);
    SendRefusal(s, SIGNON_LEVEL_TOO_LOW);
    return -1;
  };
  switch (state) {
    case 0: {
      // For a node in state 0 a Unicode request is granted only if the server option allows it; a
      // client that does not ask always passes.
      if (!bit6) return 0;
      const ServerOptions* options = optServerOptions();
      if (options != nullptr && options->unicodeEnabled) {
        s->unicodeSession = 1;
        return 0;
      }
      return refuseUnicode("but has been disabled on the server");
    }
    case 1:
    case 2:
      if (!bit6) return 0;
      return refuseUnicode("but client was not previously UNICODE");
    case 3:
      // State 3 differs from 1 and 2 in that the client must have bit 3 at all.
      if (!bit3) return downLevel();
      if (!bit6) return 0;
      return refuseUnicode("but client was not previously UNICODE");
    case 4:
      // State 4 demands both bits: a client with only one of them is refused as down-level, even
      // if it asks for Unicode.
      if (bit3 && bit6) {
        s->unicodeSession = 1;
        return 0;
      }
      return downLevel();
    default: {  // 5
      // Bit 14 alone is not enough here, as bit 3 or 6 is tested first. A client with one of these
      // but without bit 14 is judged by the node's data: it passes only while the node has no
      // Unicode file spaces.
      if (!bit3 && !bit6) return downLevel();
      if (bit14) return 0;
      TRACE(TR_UNICODE,
            "Client Session %d with %s(%s) is downlevel, client has previously signed on with a v4.1 or higher "
            "UNICODE client, and current session is not UNICODE enabled\n",
            NumI(s), s->nodeName, s->platform);
      int32_t nodeId = 0;
      if (admGetNodeId(s->nodeName, &nodeId) != 0) {
        TRACE(TR_SESSION, "Error resolving nodeid for session %d. nodeid %s \n", NumI(s), s->nodeName);
        return -1;
      }
      tmTxnDesc* txn = nullptr;
      if (tmBegin(&txn) != 0) {
        TRACE(TR_SESSION, "Error beginning transaction for session %d.\n", NumI(s));
        return -1;
      }
      int hasUnicode = imHasUnicodeFS(txn, nodeId);
      tmEnd(txn);
      if (hasUnicode) return downLevel();
      return 0;
    }
  }
}

int UpdateClientConversion(SessionDescriptor* s, int32_t state) {
  bool bit3 = HasCap(s, CAP_CONV_3);
  bool bit6 = HasCap(s, CAP_UNICODE_REQUESTED);
  bool bit14 = HasCap(s, CAP_UNICODE_CAPABLE);
  // -1 means that no permitted step was found. The highest capability decides, in the order 14, 6,
  // 3, none, and a state is never lowered. With bit 14, state 2 becomes 5; with bit 6 but not 14,
  // state 3 is an error.
  int32_t next = -1;
  if (bit14) {
    if (state >= 0 && state <= 4) next = 5;
    else if (state == 5) return 0;
  } else if (bit6) {
    if (state == 0) next = 4;
    else if (state == 4) return 0;
  } else if (bit3) {
    // A client with only bit 3 may use a node in state 5 and leaves it there, in line with
    // CheckClientConversion, which can let such a client pass.
    if (state >= 0 && state <= 2) next = 3;
    else if (state == 3 || state == 5) return 0;
  } else {
    if (state == 0 || state == 1) next = 2;
    else if (state == 2) return 0;
  }
  if (next < 0) {
    if (bit14 || bit6)
      outDiagf(__FILE__, __LINE__, "Invalid node conversion state encountered for an NLS client : %d.~",
               static_cast<int>(state));
    else
      outDiagf(__FILE__, __LINE__, "Unknown Node Conversion State: %d.~", static_cast<int>(state));
    return -1;
  }
  int rc = admSetNodeConvState(s->nodeName, next);
  // A state that is already right returned earlier without a write, so this point is reached only
  // after a real change. Result 20 has a message of its own; other failures are treated as
  // internal errors.
  if (rc == 0) return 0;
  if (rc == 20) outMsgf(2186, NumI(s), s->nodeName, s->platform);
  else
    outDiagf(__FILE__, __LINE__, "Internal error in setting the node conversion state for Session %d.~", NumI(s));
  return -1;
}

// ---------------------------------------------------------------------------
// NAS nodes
// ---------------------------------------------------------------------------

int GetNASNodeInfo(const char* /*nodeName*/, char* nasInfoOut, char* outB, char* outC) {
  // The outputs get their default texts before anything can fail, so a caller finds terminated
  // strings in spite of the error result. Each pointer may be null; otherwise the buffers need at
  // least 3, 1 and 5 bytes.
  if (nasInfoOut != nullptr) std::strcpy(nasInfoOut, "??");
  if (outB != nullptr) outB[0] = '\0';
  if (outC != nullptr) std::strcpy(outC, "NDMP");
  // The NAS functions come from the storage plug-in; without its handle (as
  // in the storage agent) the information cannot be had.
  if ((spiGetHandle(1) & 0xFFFF) == 0) {
    outDiagf(__FILE__, __LINE__, "spiGetHandle returned NULL.~");
    return 2;
  }
  outDiagf(__FILE__, __LINE__, "spiGetFuncs returned NULL.~");
  return 2;
}
