// Outbound sessions: this server opening a session to another server and
// signing on to it as its client (Identify, SignOn, SignOnEnhanced, the DES
// challenge, the other server's own proof, validation keys), the renewal of
// an expired password, registration and the reject messages. The verbs go
// through the verb transport (verb/verb_framing.cpp); the definitions of
// the other servers are session/server_defs.cpp. See session/README.md,
// "Outbound sessions".
#include <cctype>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <sys/random.h>

#include "session/sm_services_int.h"
#include "contract/adm.h"
#include "kernel/des.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/ps.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "contract/sm.h"
#include "contract/sm_desc.h"
#include "contract/sm_outbound.h"
#include "contract/sm_srvdef.h"
#include "verb/vb.h"
#include "session/outbound_int.h"

namespace {

constexpr const char* kPlatform = "Linux/i386";
// The fixed lengths of the verbs double as the start of their variable data: the offsets stored in
// a verb count from the end of the fixed part, not from the start of the verb. Changing one of
// them moves each text that follows it.
constexpr int kSignOnFixed = 42;
constexpr int kIdentifyRespFixed = 45;
constexpr int kSignOnRespFixed = 18;
constexpr int kSignOnEnhancedLength = 33;
constexpr int kAuthResultLength = 12;
constexpr int kVerUpdFixed = 12;
// Longer passwords are cut to this length before they are used as a key, sent or generated, so
// both ends have to cut alike. Text buffers that keep a terminator are one byte larger.
constexpr int kMaxPassword = 64;
constexpr int kCodePageAscii = 21;
constexpr int kCodePageEbcdic = 22;
constexpr int kCapabilityDbServer = 16;

// Characters of generated passwords: those the password validator accepts.
constexpr char kPasswordChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.-+";
// The terminating zero of the literal is not counted: 26 letters, 10 digits and 4 signs make 40.
constexpr int kPasswordCharCount = sizeof(kPasswordChars) - 1;

// The exchanges that sign-on and password renewal borrow from elsewhere. All pointers are null at
// first; a null one counts as result 2 where its answer is needed, while a null updateFsInfo or
// issueTxnMsg is merely skipped.
SmServExchangeVector gExchange{};

// One row of the open-mode table.
struct OpenModeRow {
  int mode;
  uint8_t sessType;
  // With 0 the name comes from this server's own data: from the definition of the other server, or
  // from admGetServerName for a registration.
  int callerCredentials;  // 1: the caller's administrator and password
  uint8_t levelByte;
  uint8_t clientKind;
  // 1: Authenticate proves this server with its own server password, and GetDualAuth then makes
  // the other server prove itself with d->password.
  int dualAuth;
  // Becomes the verify argument of SignOnToServer, which then loads the validation key and has it
  // checked by the other server.
  int verifyKey;
};

// smServOpenOutbound copies the row over the defaults of SetDefaults before it signs on. The
// client kind decides more than a byte in the SignOn verb: IsServerSignOn tests it to choose
// messages, return codes and whether a key mismatch refuses the session.
constexpr OpenModeRow kOpenModes[] = {
    {SM_OPEN_ADMIN, SM_SESS_ADMIN_FROM_SERVER, 1, 103, SM_CLIENT_ADMIN, 0, 0},
    {SM_OPEN_EVENT_SERVER, SM_SESS_EVENT_SERVER, 0, 104, SM_CLIENT_SERVER, 1, 0},
    {SM_OPEN_CONFIG, SM_SESS_CONFIG_SERVER, 0, 105, SM_CLIENT_SERVER, 1, 1},
    {SM_OPEN_LIBRARY, SM_SESS_LIBRARY_SERVER, 0, 110, SM_CLIENT_SERVER, 1, 1},
    {SM_OPEN_EXPORT, SM_SESS_IMPORT, 1, 103, SM_CLIENT_ADMIN, 0, 0},
    {SM_OPEN_DB_SERVER, SM_SESS_DB_SERVER, 0, 110, SM_CLIENT_SERVER, 1, 1},
    {SM_OPEN_REGISTRATION, SM_SESS_REG_SERVER, 0, 105, SM_CLIENT_SERVER, 0, 0},
};

const OpenModeRow* FindOpenMode(int mode) {
  for (const OpenModeRow& row : kOpenModes)
    if (row.mode == mode) return &row;
  return nullptr;
}

bool IsServerSignOn(const SmServSess* d) { return d->clientKind == SM_CLIENT_SERVER; }
bool IsVirtualVolumeSignOn(const SmServSess* d) { return d->sessType == SM_SESS_SERVER_AS_NODE; }

// A numbered message to the descriptor's stream, or to the console.
template <typename... Args>
void StreamMsg(const SmServSess* d, int number, Args... args) {
  // The descriptor may be null here; the message then goes to the console, as it does when the
  // caller gave no stream.
  if (d != nullptr && d->msgStream != nullptr)
    outTextMsgf(d->msgStream, number, args...);
  else
    outMsgf(number, args...);
}

const char* SessTypeWord(const SmServSess* d) {
  return d->sessType == SM_SESS_SERVER_AS_NODE ? "Virtual Volume" : "Server-to-Server";
}

// The text in the other server's code page (ASCII stays as it is).
void ToPeerCodePage(const SmServSess* d, unsigned char* bytes, int length) {
  // A new descriptor is zeroed, so texts pass unchanged until DoIdentify has stored the other
  // server's code page. Texts for the peer therefore have to be built after Identify.
  if (d->targetCodePage == kCodePageEbcdic) ConvertToEbcdic(bytes, length);
}
void FromPeerCodePage(const SmServSess* d, unsigned char* bytes, int length) {
  if (d->targetCodePage == kCodePageEbcdic) ConvertToAscii(bytes, length);
}

void SetShortHeader(unsigned char* verb, uint32_t code, uint32_t length) {
  // Bytes 0 and 1 hold the whole length, byte 2 the code, byte 3 the magic. A verb with texts gets
  // its header last, when the length is known.
  SetTwo(verb, length);
  verb[2] = static_cast<unsigned char>(code);
  verb[3] = SM_VERB_MAGIC;
}

// Sends the verb built in `verb`: 0, or 2 with the connection-failed flag.
int SendVerb(SmServSess* d, unsigned char* verb) {
  // A missing session is treated like a failed send, so the exchanges need no check of their own
  // before they send.
  if (d->session == nullptr || SmSendVerb(d->session, verb) != 0) {
    d->connFailed = 1;
    return 2;
  }
  return 0;
}

// The next verb, copied into the descriptor's verb buffer (so that it stays
// valid while further verbs are sent); null with the connection-failed flag.
const unsigned char* RecvVerb(SmServSess* d, uint32_t* codeOut, uint32_t* lengthOut) {
  // The buffer is shared with the verbs built for sending: building the next one overwrites the
  // received one. Callers copy what they still need first, as Authenticate does with the 16-byte
  // answer.
  unsigned char* verb = d->session != nullptr ? SmRecvVerb(d->session) : nullptr;
  if (verb == nullptr) {
    d->connFailed = 1;
    // Tells a wait that ran out from a broken connection; it prints nothing unless the bound of
    // the session has passed.
    sm::ReportAnswerTimeout(d);
    return nullptr;
  }
  uint32_t length = SmGetVerbLength(verb);
  // The cut length is also what the caller gets, so later checks by VarField are made against the
  // bytes really copied and not against the length the verb claims.
  if (length > static_cast<uint32_t>(SM_SERV_BUFFER_SIZE)) length = SM_SERV_BUFFER_SIZE;
  std::memcpy(d->verbBuf, verb, length);
  *codeOut = SmGetVerbCode(d->verbBuf);
  *lengthOut = length;
  return d->verbBuf;
}

// Message 444 for a verb that does not belong here.
void OutOfSequence(SmServSess* d, uint32_t code) {
  // This only reports. Whether the session is aborted or marked as failed is up to the caller:
  // DoSignOn sets connFailed, Authenticate calls AbortProtocol, DoIdentify just returns 2.
  const SessionDescriptor* s = d->session;
  outMsgf(444, s != nullptr ? static_cast<int>(s->sessNum) : 0, d->targetName, d->hlAddress, SmVerbType(code));
}

// Ends the session as a protocol error (reason 5).
void AbortProtocol(SmServSess* d) {
  SmAnchor* smv = smGetAnchor();
  if (d->session == nullptr || smv == nullptr) return;
  // SmAbortSession is called with the session manager's mutex held. It keeps the first termination
  // reason, so a session that is already ending does not change its reason here.
  pkAcquireMutex(&smv->mutex);
  SmAbortSession(d->session, SESS_TERM_PROTOCOL_ERROR);
  pkReleaseMutex(&smv->mutex);
  // Makes SignOnToServer report a lost connection (8) for a server sign-on.
  d->connFailed = 1;
}

// A variable field (offset and length pairs at `pairAt`, offsets from
// `dataAt`) that lies inside the verb: 1 with its position and length.
bool VarField(const unsigned char* verb, uint32_t verbLength, int pairAt, int dataAt, const unsigned char** out,
              uint32_t* length) {
  // The pair itself must lie inside the verb before it is read.
  if (static_cast<uint32_t>(pairAt + 4) > verbLength) return false;
  uint32_t offset = GetTwo(verb + pairAt);
  uint32_t n = GetTwo(verb + pairAt + 2);
  // Both values are two bytes wide, so the sum cannot wrap in 32 bits. With the pair at 4 and data
  // from 8, offset 0 and length 16 need a verb of at least 24 bytes; one of 23 is refused. A field
  // of length 0 passes.
  if (static_cast<uint32_t>(dataAt) + offset + n > verbLength) return false;
  *out = verb + dataAt + offset;
  *length = n;
  return true;
}

// A text field into `target` (at most size - 1 bytes), in this host's code.
void TextField(const SmServSess* d, const unsigned char* bytes, uint32_t length, char* target, size_t size) {
  // A field of 10 bytes into a target of 8 keeps 7 and the terminator. The conversion runs over
  // these n bytes only, so the terminator stays as it is.
  size_t n = length < size ? length : size - 1;
  std::memcpy(target, bytes, n);
  target[n] = '\0';
  FromPeerCodePage(d, reinterpret_cast<unsigned char*>(target), static_cast<int>(n));
}

// The password as the other server keys it: upper-cased, in its code page,
// as a DES key. 0, or -1.
int PasswordKey(const SmServSess* d, const char* password, uint32_t* keyWords) {
  unsigned char text[kMaxPassword + 1];
  size_t n = std::strlen(password);
  if (n > kMaxPassword) n = kMaxPassword;
  // Upper-casing comes before the conversion, because toupper knows the letters of this host's
  // code and not EBCDIC bytes. The text gets no terminator; its length goes along to desEncodeKey.
  for (size_t i = 0; i < n; ++i) text[i] = static_cast<unsigned char>(std::toupper(static_cast<unsigned char>(password[i])));
  ToPeerCodePage(d, text, static_cast<int>(n));
  int rc = desEncodeKey(reinterpret_cast<const char*>(text), static_cast<int>(n), keyWords);
  pkWipe(text, sizeof(text));
  return rc;
}

}  // namespace

// Returns the vector that was in force, so that a caller can put it back later. Null clears every
// exchange.
SmServExchangeVector sm::impl::smSetServExchangeVector(const SmServExchangeVector* vector) {
  SmServExchangeVector before = gExchange;
  gExchange = vector != nullptr ? *vector : SmServExchangeVector{};
  return before;
}

SmServExchangeVector sm::impl::smGetServExchangeVector() { return gExchange; }

namespace sm {

// The sign-on steps share their return codes: 0 done, 1 rejected, 2 failed, 5 password expired, 6
// name refused for a sign-on that is not a server's, 8 no connection, 10 other version or release.
// StartConversation acts on 5 and hands the rest to its caller.
int UpdatePassword(SmServSess* d);
int UpdateRemotePassword(SmServSess* d, const char* newPassword);
int UpdateLocalPassword(SmServSess* d, const char* newPassword);
int UpdateValidationKey(SmServSess* d, const char* currentKey, int length);
int UpdateLocalKey(SmServSess* d, const char* key, int length);
int GenerateKey(SmServSess* d, char* key, int* length);
int Authenticate(SmServSess* d);
int GetAuthResult(SmServSess* d);
int GetDualAuth(SmServSess* d);
int DoIdentify(SmServSess* d, int identify);
int DoSignOn(SmServSess* d);
int DoSignOnE(SmServSess* d);
int DoVerUpd(SmServSess* d, const char* oldPassword, const char* newPassword);
int RegisterServer(SmServSess* d);

// ---------------------------------------------------------------------------
// Descriptors
// ---------------------------------------------------------------------------

namespace {

// Gives a zeroed descriptor with both buffers, or null with nothing left allocated. The caller
// ends it with DestroySessionDesc.
SmServSess* AllocDesc() {
  auto* d = static_cast<SmServSess*>(PK_ALLOC(sizeof(SmServSess)));
  if (d == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "SmServSess", static_cast<int>(sizeof(SmServSess)));
    return nullptr;
  }
  // DestroySessionDesc relies on the zeros: a descriptor given up early has no session, no
  // password and defOpened 0, so no definition is closed for it.
  std::memset(d, 0, sizeof(*d));
  d->verbBuf = static_cast<unsigned char*>(PK_ALLOC(SM_SERV_BUFFER_SIZE));
  if (d->verbBuf == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "verb buffer", SM_SERV_BUFFER_SIZE);
    PK_FREE(d);
    return nullptr;
  }
  d->dataBuf = static_cast<unsigned char*>(PK_ALLOC(SM_SERV_BUFFER_SIZE));
  if (d->dataBuf == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "data buffer", SM_SERV_BUFFER_SIZE);
    PK_FREE(d->verbBuf);
    PK_FREE(d);
    return nullptr;
  }
  return d;
}

// The defaults of every descriptor.
void SetDefaults(SmServSess* d, const char* target) {
  // These are the values of a virtual volume session, where this server signs on as a node. The
  // other kinds of session overwrite them after the descriptor is made.
  StrCopyCut(d->platform, sizeof(d->platform), kPlatform);
  StrCopyCut(d->targetName, sizeof(d->targetName), target);
  d->sessType = SM_SESS_SERVER_AS_NODE;
  d->levelByte = 102;
  d->clientKind = SM_CLIENT_SERVER_AS_NODE;
  d->verifyKey = 1;
  d->dualAuth = 0;
  d->virtualVolume = 1;
  d->convState = SM_CONV_NOT_SIGNED_ON;
}

}  // namespace

int32_t impl::CommTimeoutMs() {
  const ServerOptions* options = optServerOptions();
  // A missing or non-positive option counts as 60 seconds.
  int64_t seconds = options != nullptr && options->commTimeout > 0 ? options->commTimeout : 60;
  int64_t ms = seconds * 1000;
  // The product is formed in 64 bits and then cut: 60 seconds give 60000, while 3000000 seconds
  // would give 3000000000 and become INT32_MAX, 2147483647.
  return ms > INT32_MAX ? INT32_MAX : static_cast<int32_t>(ms);
}

void impl::BoundAnswers(SmServSess* d, int32_t ms) {
  if (d == nullptr) return;
  // Zero or less lifts the bound. The value is kept in the descriptor even without a session,
  // because ReportAnswerTimeout compares it with the time-out and prints it.
  d->answerBoundMs = ms > 0 ? ms : 0;
  if (d->session != nullptr) ::smBoundAnswerWait(d->session, d->answerBoundMs);
}

void impl::ReportAnswerTimeout(SmServSess* d) {
  // The flag limits the message to one per sign-on, however many receives fail afterwards;
  // SignOnToServer clears it for each new session.
  if (d == nullptr || d->session == nullptr || d->answerTimedOut != 0 || smAnswerWaitPassed(d->session) == 0) return;
  d->answerTimedOut = 1;
  const int32_t commTimeout = CommTimeoutMs();
  // A wait that was raised above the communication time-out is reported with both figures: a bound
  // of 600000 ms and a time-out of 60000 ms print 600 and 60.
  if (d->answerBoundMs > commTimeout)
    outMsgf(29146, static_cast<int>(d->session->sessNum), d->targetName, static_cast<int>(d->answerBoundMs / 1000),
            static_cast<int>(commTimeout / 1000));
  else
    outMsgf(29143, static_cast<int>(d->session->sessNum), d->targetName, static_cast<int>(commTimeout / 1000));
}

SmServSess* impl::CreateSessionDesc(const char* target, const char* volume, const char* fileSpace, int retryPeriod,
                              int retryInterval) {
  SmServSess* d = AllocDesc();
  if (d == nullptr) return nullptr;
  admServerAttributes copy{};
  int32_t id = 0;
  int32_t passwordLength = 0;
  char password[ADM_SRV_PASSWORD_SIZE] = {};
  // From a result of 0 on, the definition is held open for this descriptor, and DestroySessionDesc
  // must give it back. On a failure defOpened is still 0, so the cleanup below closes nothing.
  int rc = ::admOpenServer(target != nullptr ? target : "", &id, password, &passwordLength, &copy);
  if (rc != 0) {
    const char* name = target != nullptr ? target : "";
    switch (rc) {
      case 1:
      case 26: outMsgf(4377, name); break;
      case 3: outMsgf(4376, name); break;
      case 11: outMsgf(130); break;
      case 12: outMsgf(131); break;
      case 13: outMsgf(4375, name); break;
      case 15: outMsgf(4370, name); break;
      default: outMsgf(4374); break;
    }
    // Password and attributes are wiped on this way out as well as on the good one, since both are
    // copies on the stack.
    pkWipe(password, sizeof(password));
    pkWipe(&copy, sizeof(copy));
    DestroySessionDesc(d);
    return nullptr;
  }
  SetDefaults(d, target);
  // Set after SetDefaults, which stores the target name that admCloseServer is later called with.
  d->defOpened = 1;
  // The password is copied by its given length, not as a string. A negative length counts as 0,
  // and an overlong one is cut so that the terminator fits.
  size_t n = passwordLength > 0 ? static_cast<size_t>(passwordLength) : 0;
  if (n >= sizeof(d->password)) n = sizeof(d->password) - 1;
  std::memcpy(d->password, password, n);
  d->password[n] = '\0';
  StrCopyCut(d->hlAddress, sizeof(d->hlAddress), copy.hlAddress);
  StrCopyCut(d->llAddress, sizeof(d->llAddress), copy.llAddress);
  StrCopyCut(d->connectAs, sizeof(d->connectAs), copy.connectAsName);
  d->commMethod = copy.commMethod;
  d->serverId = id;
  // A server password in the definition asks for a new validation key: SignOnToServer turns the
  // flag into key action 2, and UpdateValidationKey clears it once both sides hold the new key.
  d->keyRefresh = copy.hasServerPassword != 0 ? 1 : 0;
  d->crcMode = copy.crcMode;
  StrCopyCut(d->volumeName, sizeof(d->volumeName), volume);
  StrCopyCut(d->fsName, sizeof(d->fsName), fileSpace);
  d->retryPeriod = retryPeriod;
  d->retryInterval = retryInterval;
  // A grace period of zero or less becomes 5. For a virtual volume, StartConversation sends the
  // value to the other server when that one reports a different figure.
  d->fsInfo = copy.delGracePeriod > 0 ? static_cast<uint32_t>(copy.delGracePeriod) : 5;
  pkWipe(password, sizeof(password));
  pkWipe(&copy, sizeof(copy));
  return d;
}

SmServSess* CreateRegSessionDesc(const char* target, const char* hlAddress, const char* llAddress) {
  // Registration opens no server definition, so the address has to come from the caller. For the
  // same reason defOpened stays 0 and no validation key is checked.
  if (hlAddress == nullptr || llAddress == nullptr || hlAddress[0] == '\0' || llAddress[0] == '\0') {
    OUT_DIAG("server info missing \n");
    return nullptr;
  }
  SmServSess* d = AllocDesc();
  if (d == nullptr) return nullptr;
  SetDefaults(d, target);
  StrCopyCut(d->hlAddress, sizeof(d->hlAddress), hlAddress);
  StrCopyCut(d->llAddress, sizeof(d->llAddress), llAddress);
  d->commMethod = COMM_METHOD_TCPIP;
  d->verifyKey = 0;
  return d;
}

void impl::DestroySessionDesc(SmServSess* d) {
  // The session is not closed here: the owner must have closed it and cleared its servSess first,
  // or the session would point at freed memory.
  if (d == nullptr) return;
  if (d->defOpened != 0) admCloseServer(d->targetName);
  // Secrets are wiped while the memory still belongs to the descriptor.
  pkWipe(d->password, sizeof(d->password));
  pkWipe(d->sessionKey, sizeof(d->sessionKey));
  if (d->verbBuf != nullptr) PK_FREE(d->verbBuf);
  if (d->dataBuf != nullptr) PK_FREE(d->dataBuf);
  PK_FREE(d);
}

// ---------------------------------------------------------------------------
// Reject messages
// ---------------------------------------------------------------------------

void IssueRejectMsg(SmServSess* d, int code) {
  // Only the low byte selects the text, so 0x107 is treated as 7. Code 6 has a message of its own
  // without a reason text.
  int low = code & 0xFF;
  if (low == 6) {
    StreamMsg(d, 4381, d->targetName);
    return;
  }
  // The text for each code not listed below, such as the 43 that SignOnToServer uses for a general
  // failure. The codes 199, 200 and 201 are raised in this file: authentication refused,
  // validation key mismatch, no connection.
  int textNumber = 23670;
  switch (low) {
    case 7: case 8: textNumber = 23674; break;
    case 12: case 17: textNumber = 23673; break;
    case 18: textNumber = 23055; break;
    case 199: textNumber = 23671; break;
    case 200: textNumber = 23675; break;
    case 201: textNumber = 23676; break;
    case 1: case 5: case 9: case 10: case 11: case 13: case 14: case 15: textNumber = 23672; break;
    default: break;
  }
  char text[OUT_MAX_MESSAGE + 1] = {};
  outFmtMsgf(text, textNumber);
  StreamMsg(d, IsServerSignOn(d) ? 454 : 4373, d->targetName, text);
}

// ---------------------------------------------------------------------------
// One verb exchange each
// ---------------------------------------------------------------------------

int DoIdentify(SmServSess* d, int identify) {
  // Must be the first exchange of a session: the answer brings the code page that later texts are
  // converted with, and the version and capabilities that SignOnToServer checks before it sends
  // the SignOn.
  unsigned char* v = d->verbBuf;
  SetShortHeader(v, VERB_Identify, SM_VERB_HEADER_LENGTH);
  if (SendVerb(d, v) != 0) return 2;
  uint32_t code = 0, length = 0;
  const unsigned char* r = RecvVerb(d, &code, &length);
  if (r == nullptr) return 2;
  // The whole fixed part must be there, because the bytes below are read without further checks.
  if (code != VERB_IdentifyResp || length < static_cast<uint32_t>(kIdentifyRespFixed)) {
    OutOfSequence(d, code);
    return 2;
  }
  d->targetLevelByte = r[4];
  // Stored before the two texts are taken out, since TextField converts by it.
  d->targetCodePage = r[5];
  std::memcpy(d->targetDate, r + 6, 7);
  const unsigned char* field = nullptr;
  uint32_t n = 0;
  if (!VarField(r, length, 13, kIdentifyRespFixed, &field, &n)) {
    OutOfSequence(d, code);
    return 2;
  }
  TextField(d, field, n, d->targetServer, sizeof(d->targetServer));
  if (!VarField(r, length, 17, kIdentifyRespFixed, &field, &n)) {
    OutOfSequence(d, code);
    return 2;
  }
  TextField(d, field, n, d->targetPlatform, sizeof(d->targetPlatform));
  d->targetVersion = GetTwo(r + 21);
  d->targetRelease = GetTwo(r + 23);
  d->targetLevel = GetTwo(r + 25);
  d->targetSublevel = GetTwo(r + 27);
  std::memcpy(d->targetCaps, r + 29, SM_CAPABILITY_BYTES);
  // The session gets the same values, so code that sees only the session descriptor knows its
  // peer.
  if (SessionDescriptor* s = d->session) {
    s->peerCharSet = d->targetCodePage;
    s->clientVersion = d->targetVersion;
    s->clientRelease = d->targetRelease;
    s->clientLevel = d->targetLevel;
    s->clientSublevel = d->targetSublevel;
    std::memcpy(s->clientCaps, d->targetCaps, SM_CAPABILITY_BYTES);
  }
  // Only when asked for, the level byte is raised to 106: version 3 with level 2 qualifies,
  // version 3 with level 1 does not. smServOpenOutbound passes 0 and so keeps the byte of its
  // table row.
  if (identify != 0 && (d->targetVersion > 3 || (d->targetVersion == 3 && d->targetLevel > 1))) d->levelByte = 106;
  return 0;
}

int DoSignOnE(SmServSess* d) {
  // Reuses the verb buffer, which is possible because the SignOn verb has already been sent. No
  // answer is read here: DoSignOn receives one answer after both verbs.
  unsigned char* v = d->verbBuf;
  std::memset(v, 0, kSignOnEnhancedLength);
  SetShortHeader(v, VERB_SignOnEnhanced, kSignOnEnhancedLength);
  SetTwo(v + 4, KVOVERS);
  SetTwo(v + 6, KVOREL);
  SetTwo(v + 8, KVOLEV);
  SetTwo(v + 10, KVOSUBLEV);
  if (d->sessType == SM_SESS_CONFIG_SERVER) v[16] = kCodePageAscii;
  if (SendVerb(d, v) != 0) {
    TRACE(TR_SESSION, "SignOnE Verb failed.\n");
    return 2;
  }
  return 0;
}

int DoSignOn(SmServSess* d) {
  unsigned char* v = d->verbBuf;
  std::memset(v, 0, kSignOnFixed);
  // The name goes out twice, in two separate fields of the verb. The order of the texts must match
  // that of the pair positions in the next line.
  const char* texts[4] = {d->platform, d->connectAs, d->connectAs, d->language};
  const int pairs[4] = {5, 11, 15, 20};
  uint32_t at = 0;
  for (int i = 0; i < 4; ++i) {
    size_t n = std::strlen(texts[i]);
    // A text that would not fit the buffer is sent as an empty field.
    if (kSignOnFixed + at + n > static_cast<size_t>(SM_SERV_BUFFER_SIZE)) n = 0;
    std::memcpy(v + kSignOnFixed + at, texts[i], n);
    ToPeerCodePage(d, v + kSignOnFixed + at, static_cast<int>(n));
    // Offsets count from byte 42. The platform has 10 bytes and gets offset 0, length 10; a name
    // of 4 bytes then gets 10, 4 and 14, 4, and the language starts at 18.
    SetTwo(v + pairs[i], at);
    SetTwo(v + pairs[i] + 2, static_cast<uint32_t>(n));
    at += static_cast<uint32_t>(n);
  }
  // The single bytes lie between the four pairs, which take bytes 5 to 8, 11 to 14, 15 to 18 and
  // 20 to 23.
  v[4] = d->levelByte;
  v[9] = d->sessType;
  v[10] = d->clientKind;
  v[19] = 1;
  v[24] = 24;
  v[25] = 25;
  unsigned char* caps = v + 26;
  // A server announces capabilities 0 to 7; the other client kinds leave out 2, 6 and 7.
  if (d->clientKind == SM_CLIENT_SERVER) {
    for (int bit = 0; bit <= 7; ++bit) smSetCapability(caps, bit);
  } else {
    for (int bit : {0, 1, 3, 4, 5}) smSetCapability(caps, bit);
  }
  SetShortHeader(v, VERB_SignOn, kSignOnFixed + at);
  if (SendVerb(d, v) != 0) return 2;
  // For these modes the enhanced verb must follow before the answer is awaited.
  if (d->openMode == SM_OPEN_EVENT_SERVER || d->openMode == SM_OPEN_CONFIG || d->openMode == SM_OPEN_LIBRARY ||
      d->openMode == SM_OPEN_DB_SERVER) {
    if (DoSignOnE(d) != 0) return 2;
  }
  uint32_t code = 0, length = 0;
  const unsigned char* r = RecvVerb(d, &code, &length);
  if (r == nullptr) return 2;
  if (code != VERB_SignOnResp || length < static_cast<uint32_t>(kSignOnRespFixed)) {
    OutOfSequence(d, code);
    d->connFailed = 1;
    return 2;
  }
  // The answer's own code is mapped to the return codes of this file. Only the unexpected ones set
  // connFailed, which later turns the failure into 8.
  int result = r[8];
  switch (result) {
    case 0: {
      const unsigned char* field = nullptr;
      uint32_t n = 0;
      if (VarField(r, length, 4, kSignOnRespFixed, &field, &n))
        TextField(d, field, n, d->signOnInfo, sizeof(d->signOnInfo));
      else
        d->signOnInfo[0] = '\0';
      std::memcpy(d->signOnAttrs, r + 9, sizeof(d->signOnAttrs));
      d->txnGroupMax = GetTwo(r + 16);
      d->convState = SM_CONV_SIGNED_ON;
      return 0;
    }
    // The password has expired. No message is issued, because StartConversation may still renew
    // the password and sign on again.
    case 2:
      return 5;
    // A server sign-on is told at once and counts as rejected. Any other sign-on gets 6 without a
    // message, which leaves the report to the caller.
    case 3:
      if (IsServerSignOn(d)) {
        StreamMsg(d, 452, d->connectAs);
        return 1;
      }
      return 6;
    case 5:
      if (IsServerSignOn(d)) {
        IssueRejectMsg(d, 199);
        return 1;
      }
      [[fallthrough]];
    default:
      IssueRejectMsg(d, result);
      d->connFailed = 1;
      return 2;
  }
}

// The other server answers a Ping with a Ping; any other verb means the two sides are out of step.
int impl::DoPing(SmServSess* d) {
  unsigned char* v = d->verbBuf;
  SetShortHeader(v, VERB_Ping, SM_VERB_HEADER_LENGTH);
  if (SendVerb(d, v) != 0) return 2;
  uint32_t code = 0, length = 0;
  if (RecvVerb(d, &code, &length) == nullptr) return 2;
  if (code != VERB_Ping) {
    OutOfSequence(d, code);
    return 2;
  }
  return 0;
}

int impl::DoSignOff(SmServSess* d) {
  unsigned char* v = d->verbBuf;
  SetShortHeader(v, VERB_SignOff, SM_VERB_HEADER_LENGTH);
  int rc = SendVerb(d, v);
  // No answer is awaited, so no receive would follow to push the verb out.
  if (rc == 0 && d->session != nullptr) SmFlushVerb(d->session);
  return rc;
}

// ---------------------------------------------------------------------------
// Authentication
// ---------------------------------------------------------------------------

namespace {

// Enciphers or deciphers `length` bytes in place with the key (two words)
// and the fixed chaining value: 0, or -1.
int Cipher(const uint32_t* keyWords, int direction, unsigned char* bytes, int length) {
  // Each call starts a new chain from the fixed value. Data enciphered in one call must therefore
  // be deciphered in one call too, as with the 16 bytes of the challenge verb.
  DesKeySchedule* schedule = nullptr;
  if (desOpenKey(keyWords[0], keyWords[1], &schedule) != 0) return -1;
  unsigned char chain[DES_BLOCK_SIZE];
  desGetChainingValue(chain);
  int rc = desEncodeData(schedule, direction, chain, bytes, length);
  desCloseKey(schedule);
  return rc;
}

void KeyWordsOf(const unsigned char* key, uint32_t* words) { desKeyWords(key, &words[0], &words[1]); }

}  // namespace

int Authenticate(SmServSess* d) {
  char password[kMaxPassword + 1] = {};
  // With dual authentication this server proves itself with its own server password, because
  // d->password then belongs to the other server. Otherwise d->password is the one that the other
  // server knows for this name.
  if (d->dualAuth != 0) {
    if (admSrvpasswordSet() == 0) {
      StreamMsg(d, 453, d->session != nullptr ? static_cast<int>(d->session->sessNum) : 0, d->targetName, d->platform);
      return 1;
    }
    char own[256] = {};
    if (admGetSrvpassword(own) != 0) {
      pkWipe(own, sizeof(own));
      OUT_DIAG("Error obtaining server password.~");
      return 2;
    }
    StrCopyCut(password, sizeof(password), own);
    pkWipe(own, sizeof(own));
  } else {
    StrCopyCut(password, sizeof(password), d->password);
  }
  uint32_t passwordKey[2] = {};
  uint32_t k[2] = {};
  uint32_t c1[2] = {};
  int keyRc = PasswordKey(d, password, passwordKey);
  pkWipe(password, sizeof(password));
  unsigned char challenge[8];
  unsigned char sessionKey[8];
  // Two random values are drawn: k becomes the session key, c1 the challenge that the other server
  // has to return.
  if (keyRc != 0 || desRandomKey(k) != 0 || desRandomKey(c1) != 0) {
    OUT_DIAG("Authentication failed - insufficient memory.~");
    return 2;
  }
  desKeyBytes(k[0], k[1], sessionKey);
  desKeyBytes(c1[0], c1[1], challenge);

  // Session key and challenge are enciphered together under the password key, so only a holder of
  // the same password can read them.
  unsigned char* v = d->verbBuf;
  std::memcpy(v + 8, sessionKey, 8);
  std::memcpy(v + 16, challenge, 8);
  if (Cipher(passwordKey, DES_ENCIPHER, v + 8, 16) != 0) {
    pkWipe(passwordKey, sizeof(passwordKey));
    OUT_DIAG("Authentication failed - insufficient memory.~");
    return 2;
  }
  pkWipe(passwordKey, sizeof(passwordKey));
  // 8 bytes of header and pair plus 16 of data make 24; the pair says offset 0, length 16.
  SetShortHeader(v, VERB_SignOnAuth, 24);
  SetTwo(v + 4, 0);
  SetTwo(v + 6, 16);
  if (SendVerb(d, v) != 0) {
    TRACE(TR_SESSION, "Error sending SignOnAuth verb.\n");
    return 2;
  }
  uint32_t code = 0, length = 0;
  const unsigned char* r = RecvVerb(d, &code, &length);
  if (r == nullptr) {
    TRACE(TR_SESSION, "Error receiving SignOnAuth verb.\n");
    return 2;
  }
  const unsigned char* field = nullptr;
  uint32_t n = 0;
  if (code != VERB_SignOnAuth || !VarField(r, length, 4, 8, &field, &n) || n != 16) {
    // The answer must hold exactly the two 8-byte values.
    OutOfSequence(d, code);
    AbortProtocol(d);
    return 2;
  }
  // Taken out of the verb buffer, because the reply is built in that same buffer.
  unsigned char answer[16];
  std::memcpy(answer, field, 16);
  if (Cipher(k, DES_DECIPHER, answer, 16) != 0) {
    OUT_DIAG("Authentication failed - insufficient memory.~");
    return 2;
  }
  // The answer is enciphered with the session key. If its first half is the challenge, the other
  // server has recovered that key and so knows the password. A mismatch is a rejection for a
  // server sign-on and a failed connection for the others.
  if (std::memcmp(answer, challenge, 8) != 0) {
    pkWipe(answer, sizeof(answer));
    pkWipe(sessionKey, sizeof(sessionKey));
    if (IsServerSignOn(d)) return 1;
    d->connFailed = 1;
    return 2;
  }
  // The second half is the other server's own challenge; it goes back enciphered with the session
  // key as this side's proof. The verb is 16 bytes long, 8 of them data.
  std::memcpy(v + 8, answer + 8, 8);
  pkWipe(answer, sizeof(answer));
  if (Cipher(k, DES_ENCIPHER, v + 8, 8) != 0) {
    OUT_DIAG("Authentication failed - insufficient memory.~");
    return 2;
  }
  SetShortHeader(v, VERB_SignOnAuth, 16);
  SetTwo(v + 4, 0);
  SetTwo(v + 6, 8);
  if (SendVerb(d, v) != 0) {
    TRACE(TR_SESSION, "Error sending SignOnAuth verb.\n");
    return 2;
  }
  // The key is published only after the whole exchange. DoVerUpd and RegisterServer test keyValid
  // before a password may leave.
  std::memcpy(d->sessionKey, sessionKey, 8);
  d->keyValid = 1;
  pkWipe(sessionKey, sizeof(sessionKey));
  pkWipe(k, sizeof(k));
  return 0;
}

int GetAuthResult(SmServSess* d) {
  uint32_t code = 0, length = 0;
  const unsigned char* r = RecvVerb(d, &code, &length);
  if (r == nullptr) return 2;
  if (code != VERB_AuthResult || length < static_cast<uint32_t>(kAuthResultLength)) {
    OutOfSequence(d, code);
    return 2;
  }
  // Byte 11 carries the result. On success the 7 bytes before it, 4 to 10, are kept as the date;
  // an expired password gives 5, which starts the renewal.
  switch (r[11]) {
    case SM_AUTHRESULT_SUCCESS:
      std::memcpy(d->authDate, r + 4, 7);
      return 0;
    case SM_AUTHRESULT_EXPIRED:
      return 5;
    default:
      TRACE(TR_SESSION, "Authentication result NOT ok.\n");
      return 1;
  }
}

// The roles change here: the other server must prove that it knows d->password, which
// smServOpenOutbound has filled with that server's password. Runs after GetAuthResult has accepted
// this side.
int GetDualAuth(SmServSess* d) {
  SessionDescriptor* s = d->session;
  if (s == nullptr) return 2;
  char password[kMaxPassword + 1] = {};
  size_t n = std::strlen(d->password);
  if (n > kMaxPassword) n = kMaxPassword;
  for (size_t i = 0; i < n; ++i) password[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(d->password[i])));
  ToPeerCodePage(d, reinterpret_cast<unsigned char*>(password), static_cast<int>(n));
  // SmAuthenticate is made to require the proof whatever the session's own setting, which is put
  // back directly after the call.
  int savedRequired = s->authRequired;
  s->authRequired = 1;
  int rc = SmAuthenticate(s, d->targetName, SM_CLIENT_SERVER, password, static_cast<int>(n));
  s->authRequired = savedRequired;
  pkWipe(password, sizeof(password));
  smEndPasswordChecks();  // the answer below is this side's own
  // 0 and 1 are both verdicts and are told to the other server; any other result is a failure of
  // the check itself and ends without an answer.
  if (rc != 0 && rc != 1) {
    TRACE(TR_SESSION, "Authentication error %d.\n", rc);
    return 2;
  }
  unsigned char* v = d->verbBuf;
  std::memset(v, 0, kAuthResultLength);
  SetShortHeader(v, VERB_AuthResult, kAuthResultLength);
  v[11] = rc == 0 ? SM_AUTHRESULT_SUCCESS : SM_AUTHRESULT_FAILURE;
  if (SendVerb(d, v) != 0) return 2;
  // Nothing is received next: the answer must leave now.
  SmFlushVerb(s);
  return rc;
}

// ---------------------------------------------------------------------------
// Validation keys
// ---------------------------------------------------------------------------

int UpdateLocalKey(SmServSess* d, const char* key, int length) {
  // Only a server sign-on keeps its key through admUpdateServerKey. For the others 0 is returned
  // although nothing was stored, so callers go on as after a success.
  if (!IsServerSignOn(d)) return 0;
  if (admUpdateServerKey(nullptr, d->targetName, key, length, 1) != 0) {
    OUT_DIAG("Internal Server error detected while updating server key in memory.\n");
    return 2;
  }
  return 0;
}

int GenerateKey(SmServSess* d, char* key, int* length) {
  // Despite the name this mainly fetches the stored key. The caller's buffer must hold
  // ADM_SRV_PASSWORD_SIZE bytes, because the longest accepted key has one byte less and a
  // terminator follows it.
  char stored[ADM_SRV_PASSWORD_SIZE] = {};
  int32_t storedLength = 0;
  if (admGetServerKey(d->targetName, stored, &storedLength) != 0) {
    OUT_DIAG("Unable to get server key~");
    return 2;
  }
  // A length outside the buffer counts as no key at all.
  if (storedLength < 0 || storedLength >= ADM_SRV_PASSWORD_SIZE) storedLength = 0;
  std::memcpy(key, stored, static_cast<size_t>(storedLength));
  *length = storedLength;
  // Without a stored key none is made here: the result is an empty key of length 0 and still a
  // success. A stored key is replaced only by a newly generated one that is valid and differs from
  // it.
  if (storedLength > 0) {
    char fresh[ADM_SRV_PASSWORD_SIZE] = {};
    int32_t freshLength = 0;
    if (admGenerateServerKey(d->targetName, fresh, &freshLength) == 0 && freshLength > 0 &&
        freshLength < ADM_SRV_PASSWORD_SIZE &&
        (freshLength != storedLength || std::memcmp(fresh, stored, static_cast<size_t>(freshLength)) != 0)) {
      UpdateLocalKey(d, fresh, freshLength);
      std::memcpy(key, fresh, static_cast<size_t>(freshLength));
      *length = freshLength;
    }
    pkWipe(fresh, sizeof(fresh));
  }
  key[*length] = '\0';
  pkWipe(stored, sizeof(stored));
  return 0;
}

int UpdateValidationKey(SmServSess* d, const char* currentKey, int length) {
  char fresh[ADM_SRV_PASSWORD_SIZE] = {};
  int32_t freshLength = 0;
  if (admGenerateServerKey(d->targetName, fresh, &freshLength) != 0 || freshLength <= 0 ||
      freshLength >= ADM_SRV_PASSWORD_SIZE)
    return 2;
  // The other server gets the new key first and the local copy follows. In the opposite order a
  // failed exchange would leave this side with a key that the peer has not seen.
  int rc = gExchange.serverUpdKey != nullptr ? gExchange.serverUpdKey(d, fresh, freshLength) : 2;
  if (rc == 0) {
    if (UpdateLocalKey(d, fresh, freshLength) != 0) {
      // The local update failed, so the old key is sent back to keep both sides equal. The result
      // is 2 even when that succeeds.
      int back = gExchange.serverUpdKey != nullptr ? gExchange.serverUpdKey(d, currentKey, length) : 2;
      if (back != 0) TRACE(TR_SESSION, "Local key nolonger matches remote key.\n");
      rc = 2;
    } else {
      d->keyRefresh = 0;
    }
  }
  pkWipe(fresh, sizeof(fresh));
  return rc;
}

// ---------------------------------------------------------------------------
// Sign-on
// ---------------------------------------------------------------------------

namespace {

// What ServerVerify found.
enum VerifyState { VERIFY_NONE = 0, VERIFY_OK = 1, VERIFY_UNKNOWN = 2, VERIFY_NEW_KEY = 3 };

}  // namespace

int SignOnToServer(SmServSess* d, int authenticate, int verify, int identify) {
  const bool server = IsServerSignOn(d);
  // The key is loaded whenever verify is set, but it is exchanged only for server and virtual
  // volume sign-ons.
  const bool keyed = verify != 0 && (server || IsVirtualVolumeSignOn(d));
  char key[ADM_SRV_PASSWORD_SIZE] = {};
  int keyLength = 0;
  int state = VERIFY_NONE;
  int rc = 0;
  // Results of an earlier sign-on with this descriptor must not carry over, above all a session
  // key that belonged to another session.
  d->keyValid = 0;
  d->readOnly = 0;
  d->keyAction = 0;

  // The session for a password update is opened as an ordinary server-as-node session; the SignOn
  // verb still carries the special type, since DoSignOn reads d->sessType.
  uint8_t openType = d->sessType == SM_SESS_NODE_PWD_UPDATE ? SM_SESS_SERVER_AS_NODE : d->sessType;
  char port[SM_SERV_LLA_SIZE];
  StrCopyCut(port, sizeof(port), d->llAddress);
  d->session = smOpenSession(openType, d->serverId, d->connectAs, d->commMethod, d->hlAddress, port);
  if (d->session == nullptr) {
    d->connFailed = 1;
    if (server) {
      IssueRejectMsg(d, 201);
      return 8;
    }
    return 2;
  }
  // The session points back to the descriptor. Each path in this file that closes the session
  // clears this link first.
  d->session->servSess = d;
  d->answerTimedOut = 0;
  // A database server that stopped answering is given up within the bound,
  // so that the agent's command answers instead of waiting for it. Every
  // other server is waited for with the communication time-out.
  sm::BoundAnswers(d, d->openMode == SM_OPEN_DB_SERVER ? SM_DB_SERVER_ANSWER_MS : sm::CommTimeoutMs());
  // The session shows the platform it presents to the other server.
  StrCopyCut(d->session->platform, sizeof(d->session->platform), d->platform);

  // Runs once; each failing step breaks out with rc set, so that the key is wiped and the session
  // closed in one place below.
  do {
    if (verify != 0 && GenerateKey(d, key, &keyLength) != 0) {
      rc = 2;
      break;
    }
    rc = DoIdentify(d, identify);
    if (rc != 0) break;
    // Version and release must equal this server's own; level and sublevel may differ.
    if (d->targetVersion != KVOVERS || d->targetRelease != KVOREL) {
      StreamMsg(d, 4727, d->targetName);
      TRACE(TR_SESSION, "SignOnToServer: Server is not at the correct level.\n");
      rc = 10;
      break;
    }
    if (server) {
      if (d->sessType == SM_SESS_DB_SERVER && !smHasCapability(d->targetCaps, kCapabilityDbServer)) {
        StreamMsg(d, 458, d->targetName);
        rc = 1;
        break;
      }
      // The server that answers must call itself exactly, letter case included, by the name it is
      // defined under; otherwise the address leads to some other server.
      if (std::strcmp(d->targetServer, d->targetName) != 0) {
        StreamMsg(d, 456, d->targetName, d->hlAddress, d->llAddress);
        rc = 1;
        break;
      }
    }
    rc = DoSignOn(d);
    if (rc != 0) break;
    if (keyed) {
      // Key action 2 means that the key is to be replaced. It comes from keyRefresh, or from an
      // answer of 7 below, which asks for a new key.
      d->keyAction = d->keyRefresh != 0 ? 2 : 0;
      int v = gExchange.serverVerify != nullptr ? gExchange.serverVerify(d, key, keyLength, d->keyAction) : 2;
      if (v == 0) {
        state = VERIFY_OK;
      } else if (v == 4) {
        state = VERIFY_UNKNOWN;
      } else if (v == 7) {
        state = VERIFY_NEW_KEY;
        d->keyAction = 2;
      } else {
        rc = 2;
        break;
      }
    }
    if (authenticate != 0) {
      // This byte of the SignOn answer says whether a challenge exchange is expected. Without it
      // no session key is agreed and keyValid stays 0, but the authentication result is still
      // read.
      if (d->signOnAttrs[6] != 0) {
        rc = Authenticate(d);
        if (rc != 0) {
          IssueRejectMsg(d, 199);
          break;
        }
      }
      rc = GetAuthResult(d);
      // This side's proof has to be accepted before the other server's proof is asked for.
      if (rc == 0 && d->dualAuth != 0) rc = GetDualAuth(d);
      if (rc != 0) {
        // An expired password is not reported as a reject, because StartConversation can still
        // renew it.
        if (rc != 5) IssueRejectMsg(d, 199);
        break;
      }
    }
    // The finding of serverVerify is acted on only now, after authentication, so no new key is
    // exchanged with a server whose sign-on has not completed.
    if (keyed) {
      if (state == VERIFY_OK) {
        if (d->keyAction == 2) UpdateValidationKey(d, key, keyLength);
      } else if ((state == VERIFY_UNKNOWN || state == VERIFY_NEW_KEY) && d->keyAction == 2) {
        // The keys could not be brought together, so the session goes on for reading only. In the
        // case above the old key still matches, and a failed renewal changes nothing.
        if (UpdateValidationKey(d, key, keyLength) != 0) d->readOnly = 1;
      } else if (state == VERIFY_UNKNOWN) {
        TRACE(TR_SESSION, "Server Validation Key mismatch, session forced to READ/ONLY\n");
        // With an unknown key and no replacement planned, a server sign-on is refused with 1,
        // while a virtual volume session continues read-only.
        if (server) {
          IssueRejectMsg(d, 200);
          rc = 1;
          break;
        }
        d->readOnly = 1;
      } else {
        OUT_DIAG("Server Validation ERROR~");
        rc = 2;
        break;
      }
    }
  } while (false);
  pkWipe(key, sizeof(key));

  if (rc == 0) {
    d->session->crcMode = d->crcMode;
    d->convState = SM_CONV_READY;
    return 0;
  }
  if (server) {
    // A lost connection overrides the result of the failed step and becomes 8. The results 1 and 5
    // get no general message: a rejection has been reported where it arose, and 5 leads to a
    // renewal.
    if (d->connFailed != 0) {
      IssueRejectMsg(d, 201);
      rc = 8;
    } else if (rc != 1 && rc != 5) {
      IssueRejectMsg(d, 43);
    }
  }
  // On failure the descriptor is left without a session but remains the caller's, who may sign on
  // again with it, as StartConversation does after a renewal.
  d->session->servSess = nullptr;
  smCloseSession(d->session);
  d->session = nullptr;
  d->keyValid = 0;
  d->convState = SM_CONV_NOT_SIGNED_ON;
  return rc;
}

int impl::StartConversation(SmServSess* d, int identify) {
  int renewals = 0;
  for (;;) {
    int rc = SignOnToServer(d, 1, d->verifyKey, identify);
    if (rc == 5) {
      // At most one renewal: a password that expires again at once is a
      // fault of the other server, not a reason to loop.
      int update = renewals++ == 0 ? UpdatePassword(d) : 2;
      // The descriptor now holds the new password, so the sign-on is repeated from the start. A
      // second 5 finds renewals at 1, skips UpdatePassword and ends with 2.
      if (update == 0) continue;
      TRACE(TR_SESSION,
            "Error (%d) updating password for verifier expired to server %s (ConnectAs %s - sessType %s).\n",
            update, d->targetName, d->connectAs, SessTypeWord(d));
      return update;
    }
    if (rc == 6) {
      TRACE(TR_SESSION, "Failure connecting to server %s as ConnectAs %s and sessType %s.\n", d->targetName,
            d->connectAs, SessTypeWord(d));
      return rc;
    }
    if (rc != 0) {
      TRACE(TR_SESSION, "Failure %d  signing on to server %s as %s.\n", rc, d->targetName, d->connectAs);
      return rc;
    }
    // A virtual volume also needs three queries to succeed in this order. The returns of 2 in this
    // block leave the session open, unlike a failed SignOnToServer, so the caller must close it.
    if (d->virtualVolume != 0) {
      int q = gExchange.serverQry != nullptr ? gExchange.serverQry(d) : 2;
      if (q == 0) q = gExchange.psQry != nullptr ? gExchange.psQry(d) : 2;
      uint32_t fsInfo = 0;
      if (q == 0) q = gExchange.queryFileSpace != nullptr ? gExchange.queryFileSpace(d, &fsInfo) : 2;
      if (q != 0) return 2;
      // The value is written back only when the file space has an id and the other server reports
      // a different figure.
      if (d->fsId != 0 && fsInfo != d->fsInfo && gExchange.updateFsInfo != nullptr) {
        if (gExchange.updateFsInfo(d, d->fsInfo) != 0) return 2;
      }
    }
    return 0;
  }
}

// ---------------------------------------------------------------------------
// Expired passwords
// ---------------------------------------------------------------------------

int GeneratePassword(char* out, int length) {
  // The buffer must hold length + 1 bytes. A length of 0 gives an empty string and succeeds.
  if (out == nullptr || length < 0) return 2;
  // Rejection sampling: bytes at or above the largest multiple of the set's
  // size are drawn again, so that every character is equally likely.
  constexpr int kLimit = 256 - (256 % kPasswordCharCount);
  // With 40 characters the limit is 240, because 256 % 40 is 16. A byte of 245 is dropped; a byte
  // of 83 gives 83 % 40 = 3 and so the letter D.
  int done = 0;
  unsigned char pool[64];
  while (done < length) {
    ssize_t got = getrandom(pool, sizeof(pool), 0);
    // Without random bytes the partly filled password is made empty, so that no shorter one can be
    // taken for a result.
    if (got <= 0) {
      pkWipe(pool, sizeof(pool));
      out[0] = '\0';
      return 2;
    }
    for (ssize_t i = 0; i < got && done < length; ++i)
      if (pool[i] < kLimit) out[done++] = kPasswordChars[pool[i] % kPasswordCharCount];
  }
  out[length] = '\0';
  pkWipe(pool, sizeof(pool));
  return 0;
}

int DoVerUpd(SmServSess* d, const char* oldPassword, const char* newPassword) {
  // A password travels only enciphered with the session key.
  if (d->keyValid == 0) {
    OUT_DIAG("VerUpd to server %s refused: no session key.~", d->targetName);
    return 2;
  }
  // The change runs in a transaction of the other server: the new password counts only when the
  // commit below succeeds.
  int rc = gExchange.beginTxn != nullptr ? gExchange.beginTxn(d) : 2;
  if (rc != 0) return 2;
  unsigned char* v = d->verbBuf;
  std::memset(v, 0, kVerUpdFixed + 2 * (kMaxPassword + 8));
  const char* texts[2] = {oldPassword, newPassword};
  uint32_t at = 0;
  for (int i = 0; i < 2; ++i) {
    size_t n = std::strlen(texts[i]);
    if (n > kMaxPassword) n = kMaxPassword;
    unsigned char* p = v + kVerUpdFixed + at;
    // Upper-cased and converted as in PasswordKey, so that the other server stores the form from
    // which keys are made.
    for (size_t j = 0; j < n; ++j) p[j] = static_cast<unsigned char>(std::toupper(static_cast<unsigned char>(texts[i][j])));
    ToPeerCodePage(d, p, static_cast<int>(n));
    uint32_t words[2];
    KeyWordsOf(d->sessionKey, words);
    if (Cipher(words, DES_ENCIPHER, p, static_cast<int>(n)) != 0) {
      const SessionDescriptor* s = d->session;
      outMsgf(529, s != nullptr ? static_cast<int>(s->sessNum) : 0, d->targetName, d->platform);
      pkWipe(v, kVerUpdFixed + 2 * (kMaxPassword + 8));
      return 2;
    }
    // The pairs lie at bytes 4 and 8, the data starts at 12. Two passwords of 8 bytes give the
    // pairs 0, 8 and 8, 8 and a verb of 28 bytes.
    SetTwo(v + 4 + 4 * i, at);
    SetTwo(v + 6 + 4 * i, static_cast<uint32_t>(n));
    at += static_cast<uint32_t>(n);
  }
  SetShortHeader(v, VERB_VerUpd, kVerUpdFixed + at);
  rc = SendVerb(d, v);
  // Wiped whether or not the send succeeded, before the result is looked at.
  pkWipe(v, kVerUpdFixed + at);
  if (rc != 0) return 2;
  SmFlushVerb(d->session);
  int reason = 0;
  rc = gExchange.commitTxn != nullptr ? gExchange.commitTxn(d, &reason, 1) : 2;
  if (rc != 0) {
    if (gExchange.issueTxnMsg != nullptr) gExchange.issueTxnMsg(d, reason);
    StreamMsg(d, 4379, d->targetName);
    return 2;
  }
  return 0;
}

int UpdateRemotePassword(SmServSess* d, const char* newPassword) {
  char fresh[kMaxPassword + 1] = {};
  if (newPassword != nullptr && newPassword[0] != '\0') {
    StrCopyCut(fresh, sizeof(fresh), newPassword);
  } else {
    // A generated password gets the length of the old one, at most 64.
    int length = static_cast<int>(std::strlen(d->password));
    if (length > kMaxPassword) length = kMaxPassword;
    if (GeneratePassword(fresh, length) != 0) return 2;
  }
  // The sign-on borrows the descriptor with another session type and without dual authentication,
  // so that Authenticate uses d->password. Both values are put back before the result is looked
  // at; UpdateLocalPassword depends on the real type.
  uint8_t savedType = d->sessType;
  int savedDual = d->dualAuth;
  d->sessType = SM_SESS_NODE_PWD_UPDATE;
  d->dualAuth = 0;
  int rc = SignOnToServer(d, 1, 0, 0);
  d->sessType = savedType;
  d->dualAuth = savedDual;
  if (rc != 0) {
    TRACE(TR_SESSION, "Update of password on remote server failed.\n");
    pkWipe(fresh, sizeof(fresh));
    return 2;
  }
  rc = DoVerUpd(d, d->password, fresh);
  DoSignOff(d);
  CloseServerSession(d);
  // The descriptor changes only after the other server has committed. Until then d->password is
  // the one that still works there.
  if (rc == 0) StrCopyCut(d->password, sizeof(d->password), fresh);
  pkWipe(fresh, sizeof(fresh));
  return rc;
}

int UpdateLocalPassword(SmServSess* d, const char* newPassword) {
  tmTxnDesc* txn = nullptr;
  if (tmBegin(&txn) != 0) {
    outMsgf(530, 0, d->connectAs, d->platform);
    return 2;
  }
  // Taken from the session type: 1 for a session as a node, 0 for the others.
  int nodeFlag = d->sessType == SM_SESS_SERVER_AS_NODE ? 1 : 0;
  int rc = admSetSrvPw(txn, d->targetName, newPassword, static_cast<int32_t>(std::strlen(newPassword)), nodeFlag);
  if (rc != 0) {
    switch (rc) {
      case 7: outMsgf(500, 0, d->connectAs, d->platform); break;
      case 11: outMsgf(526, 0, d->connectAs, d->platform); break;
      case 12: outMsgf(527, 0, d->connectAs, d->platform); break;
      default: outMsgf(530, 0, d->connectAs, d->platform); break;
    }
    // A refused change is rolled back here. After tmEnd has been called there is no abort,
    // whatever its result.
    tmAbort(txn);
    return rc;
  }
  char tid[TM_TSN_TEXT_SIZE] = {};
  // The transaction's id is turned into text before tmEnd, because the messages after it still
  // need it.
  tmPrtTid(txn, tid);
  rc = tmEnd(txn);
  if (rc != 0) {
    if (rc == TM_ABORTED)
      outMsgf(532, __FILE__, __LINE__, tid, 0, d->connectAs, d->platform);
    else
      outMsgf(107, __FILE__, __LINE__, tid);
    return rc;
  }
  return 0;
}

// Renews an expired password on both sides, the other server first and then the local definition.
// If the second step fails, the first is undone with the saved password.
int UpdatePassword(SmServSess* d) {
  char saved[kMaxPassword + 1] = {};
  StrCopyCut(saved, sizeof(saved), d->password);
  int rc = UpdateRemotePassword(d, nullptr);
  if (rc != 0) {
    pkWipe(saved, sizeof(saved));
    return rc;
  }
  // d->password now holds the new password, known to the other server.
  char fresh[kMaxPassword + 1] = {};
  StrCopyCut(fresh, sizeof(fresh), d->password);
  rc = UpdateLocalPassword(d, fresh);
  // The old password goes back through a complete sign-on of its own, made with the new one. If
  // that fails too, message 4372 reports it, and the first error is still what is returned.
  if (rc != 0) {
    // Put the old password back on the other server.
    if (UpdateRemotePassword(d, saved) != 0) StreamMsg(d, 4372, d->targetName);
    pkWipe(saved, sizeof(saved));
    pkWipe(fresh, sizeof(fresh));
    return rc;
  }
  pkWipe(saved, sizeof(saved));
  pkWipe(fresh, sizeof(fresh));
  // SignOnToServer does not clear this flag itself; left set, it would make a later rejection look
  // like a lost connection.
  d->connFailed = 0;
  return 0;
}

// ---------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------

int RegisterServer(SmServSess* d) {
  // Uses a session of its own, opened without authentication, key check or raised level byte, and
  // closes it before returning.
  uint8_t savedType = d->sessType;
  d->sessType = SM_SESS_OPEN_REG;
  int rc = SignOnToServer(d, 0, 0, 0);
  if (rc != 0) {
    d->sessType = savedType;
    TRACE(TR_SESSION, "Unable to start open registration session.\n");
    return 2;
  }
  // OpenReg carries the password: without a session key it is not sent.
  if (d->keyValid == 0) {
    OUT_DIAG("OpenReg to server %s refused: no session key.~", d->targetName);
    rc = 2;
  } else {
    rc = gExchange.openReg != nullptr ? gExchange.openReg(d) : 2;
  }
  DoSignOff(d);
  if (d->session != nullptr) {
    d->session->servSess = nullptr;
    smCloseSession(d->session);
    d->session = nullptr;
  }
  d->convState = SM_CONV_NOT_SIGNED_ON;
  d->sessType = SM_SESS_SERVER_AS_NODE;
  return rc;
}

// Sends no SignOff; a caller that wants one calls DoSignOff first. It may be called without a
// session, and it invalidates the session key, which must not outlive its session.
void CloseServerSession(SmServSess* d) {
  if (d->session != nullptr) {
    d->session->servSess = nullptr;
    smCloseSession(d->session);
    d->session = nullptr;
  }
  d->keyValid = 0;
  d->convState = SM_CONV_NOT_SIGNED_ON;
}

}  // namespace sm

// ---------------------------------------------------------------------------
// Opening
// ---------------------------------------------------------------------------

int sm::impl::smServOpenOutbound(SmServSess** out, const char* target, const char* connectAs, const char* password,
                       int openMode, OutputStream* stream, const char* language, const char* hlAddress,
                       const char* llAddress) {
  // The output pointer is cleared next, so after every failure from there on the caller finds
  // null. On success the caller owns the descriptor together with its open session.
  if (out == nullptr) return 2;
  *out = nullptr;
  const OpenModeRow* row = FindOpenMode(openMode);
  if (row == nullptr) {
    OUT_DIAG("Invalid openmode %d.~", openMode);
    return 2;
  }
  SmServSess* d = openMode == SM_OPEN_REGISTRATION ? sm::CreateRegSessionDesc(target, hlAddress, llAddress)
                                                   : sm::CreateSessionDesc(target, nullptr, nullptr, 0, 0);
  if (d == nullptr) return 2;
  // Has to be set before StartConversation: DoSignOn decides by it whether the enhanced verb is
  // sent, and SignOnToServer chooses the answer bound by it.
  d->openMode = openMode;
  d->msgStream = stream;
  StrCopyCut(d->language, sizeof(d->language), language);
  // Replaces the default of 1, so StartConversation skips the virtual volume queries.
  d->virtualVolume = 0;
  d->sessType = row->sessType;
  d->levelByte = row->levelByte;
  d->clientKind = row->clientKind;
  d->dualAuth = row->dualAuth;
  d->verifyKey = row->verifyKey;
  if (row->callerCredentials != 0) {
    StrCopyCut(d->connectAs, sizeof(d->connectAs), connectAs);
    StrCopyCut(d->password, sizeof(d->password), password);
  } else if (openMode == SM_OPEN_REGISTRATION) {
    char name[ADM_SRV_NAME_SIZE] = {};
    admGetServerName(name);
    StrCopyCut(d->connectAs, sizeof(d->connectAs), name);
    StrCopyCut(d->password, sizeof(d->password), password);
  } else {
    // This server's name (from the definition) and the other server's
    // server password, with which that server proves itself.
    char serverPassword[ADM_SRV_PASSWORD_SIZE] = {};
    int32_t length = 0;
    admGetServerPW(d->targetName, serverPassword, &length);
    // An impossible length counts as no password; the terminator below then gives an empty string.
    if (length < 0 || length >= ADM_SRV_PASSWORD_SIZE) length = 0;
    serverPassword[length] = '\0';
    StrCopyCut(d->password, sizeof(d->password), serverPassword);
    pkWipe(serverPassword, sizeof(serverPassword));
  }
  int rc = sm::StartConversation(d, 0);
  if (rc != 0) {
    // StartConversation can fail with the session still open, and the descriptor must not be freed
    // while a session points to it.
    if (d->session != nullptr) {
      d->session->servSess = nullptr;
      ::smCloseSession(d->session);
      d->session = nullptr;
    }
    // Read before the descriptor is freed. A connection failure in any step is returned as 8 in
    // place of the step's own code.
    int failed = d->connFailed;
    sm::DestroySessionDesc(d);
    return failed != 0 ? 8 : rc;
  }
  // Its requests may wait on the server (locks): no bound after the sign-on
  // (the database server client bounds each exchange itself). Every other
  // server stays bounded by the communication time-out, a routed command, a
  // library manager and an import too: a server that signed on and fell
  // silent ends the wait with 29143 instead of holding the caller; a wait
  // that may rightly take longer (a mount) raises the bound for itself.
  if (openMode == SM_OPEN_DB_SERVER && d->session != nullptr) sm::BoundAnswers(d, 0);
  *out = d;
  return 0;
}
