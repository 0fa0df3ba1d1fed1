// The legacy client protocol's sign-on: SignOn1 and its checks, SignOnResp1,
// the challenge exchange under the node's password, AuthResult, and the
// password-update and open-registration sessions. The node session that
// follows a node sign-on is node/legacy_session.cpp. See node/README.md
// ("Legacy protocol").
#include <cstring>

#include "contract/adm.h"
#include "identity/ident.h"
#include "kernel/des.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/ps.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "node/legacy_int.h"
#include "node/node_int.h"
#include "contract/sm.h"
#include "contract/sm_desc.h"
#include "verb/vb.h"

namespace {

using node::AbortSession;

// Session keys, challenges and the cipher's chaining value are each one block of this length, so a
// SignOnAuth carrying two of them holds 2 * KEY bytes of data.
constexpr int KEY = DES_BLOCK_SIZE;
// Each of the Area constants is the length of a verb's fixed part. The variable data start there,
// and the offsets in the fixed part count from that point, not from the start of the verb: in
// SignOn1 an offset of 4 means byte 20.
constexpr uint32_t kSignOn1Area = 16;
constexpr int kSignOnResp1Length = 37;
constexpr uint32_t kAuthArea = 8;
constexpr uint32_t kUpdIdArea = 21;
constexpr uint32_t kRegIdArea = 17;
constexpr uint32_t kPasswordMax = 64;

// SignOnResp1 results.
enum Zresult {
  // These numbers go to the client as byte 7 of SignOnResp1, so they are part of the protocol and
  // must keep their values.
  ZR_OK = 0,
  ZR_UNKNOWN = 3,
  ZR_LOCKED = 11,
  ZR_NO_MEMORY = 13,
  ZR_NO_SPACE = 14,
  ZR_LOCK_CONFLICT = 15,
  ZR_INTERNAL = 16,
  ZR_RESOURCE = 51,
  ZR_EXPIRED = 52,
  ZR_DISABLED = 56,
  ZR_NO_OPENREG = 57,
  ZR_LEVEL = 58,
};

int Num(const SessionDescriptor* s) { return static_cast<int>(s->sessNum); }

// Fills the four bytes that open each verb built here: a two-byte total length, the code cut to
// one byte, and the magic byte. The length counts these four bytes too.
void Header(unsigned char* verb, uint32_t length, uint32_t code) {
  SetTwo(verb, length);
  verb[2] = static_cast<unsigned char>(code);
  verb[3] = SM_VERB_MAGIC;
}

// True only when the verb was both accepted and flushed. The flush matters because the client has
// to see this verb before it can send the next one the session waits for.
bool Send(SessionDescriptor* s, unsigned char* verb) { return SmSendVerb(s, verb) == 0 && SmFlushVerb(s) == 0; }

// Reports the unexpected verb and ends the session. It knows nothing of an open transaction, so
// RequestSession wraps it in a lambda that aborts one as well.
void OutOfOrder(SessionDescriptor* s, uint32_t code) {
  outMsgf(444, Num(s), s->nodeName, s->platform, SmVerbType(code));
  AbortSession(s, SESS_TERM_PROTOCOL_ERROR);
}

// The session's work begins: its sign-on is complete (the password proven,
// or an open registration that has none).
void SetActive(SessionDescriptor* s) {
  SmAnchor* smv = smGetAnchor();
  // The state is written under the anchor's mutex, as in ReportEnd, and without it when there is
  // no anchor. The mutex is released before smSignOnDone is called.
  if (smv != nullptr) pkAcquireMutex(&smv->mutex);
  s->state = SESS_STATE_RUNNING;
  if (smv != nullptr) pkReleaseMutex(&smv->mutex);
  smSignOnDone(s);
}

// Builds the whole response in a zeroed buffer, so a field that is not filled goes out as zeros.
// The same layout serves acceptance and refusal; only byte 7 differs. Returns 0 when sent, -1 when
// not.
int SendSignOnResp(SessionDescriptor* s, int result) {
  unsigned char verb[kSignOnResp1Length] = {};
  Header(verb, kSignOnResp1Length, VERB_SignOnResp1);
  // Yes and no are coded as 1 and 2 in this byte and the next, not as 1 and 0.
  verb[4] = admAuthenticating() ? 1 : 2;
  verb[5] = admOpenRegAllowed() ? 1 : 2;
  verb[6] = 21;
  verb[7] = static_cast<unsigned char>(result);
  SetTwo(verb + 8, 365);
  SetTwo(verb + 10, 31);
  SetTwo(verb + 12, 2);
  PackedDate now;
  LocalDate(&now);
  SmConvertToNetDate(now, verb + 14);
  SmAnchor* smv = smGetAnchor();
  if (smv != nullptr) {
    // The capability bytes are shared by the sessions, so they are copied under the mutex, which
    // is released before the send. With no anchor they stay zero.
    pkAcquireMutex(&smv->mutex);
    std::memcpy(verb + 21, smv->serverCaps, SM_CAPABILITY_BYTES);
    pkReleaseMutex(&smv->mutex);
  }
  return Send(s, verb) ? 0 : -1;
}

// Copies a text of the sign-on into `out` (cut to `size` - 1), converted to
// ASCII.
void CopyAscii(const unsigned char* verb, uint32_t pairAt, char* out, size_t size) {
  // The result is an empty string from the start, so each early return leaves the caller a usable
  // text.
  out[0] = '\0';
  uint32_t length = SmGetVerbLength(verb);
  if (pairAt + 4 > length) return;
  uint32_t offset = GetTwo(verb + pairAt), n = GetTwo(verb + pairAt + 2);
  if (kSignOn1Area + offset >= length) return;
  // A text that runs past the end of the verb is shortened, not refused. With a verb of 40 bytes,
  // offset 4 and length 30, room is 40 - 16 - 4 = 20, so 20 bytes are copied, or fewer if `out` is
  // smaller.
  uint32_t room = length - kSignOn1Area - offset;
  if (n > room) n = room;
  if (n > size - 1) n = static_cast<uint32_t>(size - 1);
  std::memcpy(out, verb + kSignOn1Area + offset, n);
  ConvertToAscii(reinterpret_cast<unsigned char*>(out), static_cast<int>(n));
  out[n] = '\0';
}

// The node-open failures as SignOnResp1 results, with their messages.
int OpenFailure(SessionDescriptor* s, int rc) {
  // The caller sends the returned value in SignOnResp1. A commit conflict and an unlisted code
  // both give ZR_INTERNAL and differ only in the message written at the server.
  switch (rc) {
    case ADM_NODE_NOT_REGISTERED: outMsgf(422, Num(s), s->nodeName, s->platform); return ZR_UNKNOWN;
    case ADM_NODE_LOCKED: outMsgf(430, Num(s), s->nodeName, s->platform); return ZR_LOCKED;
    case ADM_NODE_NO_MEMORY: outMsgf(432, Num(s), s->nodeName, s->platform); return ZR_NO_MEMORY;
    case ADM_NODE_NO_SPACE: outMsgf(434, Num(s), s->nodeName, s->platform); return ZR_NO_SPACE;
    case ADM_NODE_LOCK_CONFLICT: outMsgf(433, Num(s), s->nodeName, s->platform); return ZR_LOCK_CONFLICT;
    case ADM_NODE_COMMIT_CONFLICT: outMsgf(2186, Num(s), s->nodeName, s->platform); return ZR_INTERNAL;
    default: outMsgf(435, Num(s), s->nodeName, s->platform); return ZR_INTERNAL;
  }
}

// A key schedule owned by this scope.
struct Schedule {
  DesKeySchedule* k = nullptr;
  // Closes the schedule on each way out of the scope, so the callers' error returns need no
  // cleanup for it. It also runs when the key was never opened and `k` is still null. A copy of
  // this struct would close the same schedule twice, so pass it by reference.
  ~Schedule() { desCloseKey(k); }
  // Works in place on `data`. Each call fetches a new starting chaining value, so no chain carries
  // over from one message or field to the next.
  int Code(int direction, unsigned char* data, int length) const {
    unsigned char chain[KEY];
    desGetChainingValue(chain);
    int rc = desEncodeData(k, direction, chain, data, length);
    pkWipe(chain, sizeof chain);
    return rc;
  }
};

// Receives a SignOnAuth whose data hold at least `need` bytes: 0 with them
// in `out`, else 2 (444 and reason 5 for another verb).
int RecvAuth(SessionDescriptor* s, unsigned char* out, uint32_t need) {
  unsigned char* verb = SmRecvVerb(s);
  if (verb == nullptr) return 2;
  uint32_t code = SmGetVerbCode(verb);
  uint32_t length = SmGetVerbLength(verb);
  // The length test comes before the reads of bytes 4 to 7, which hold the offset and size of the
  // data. When the verb fails here both stay 0 and are not read from it.
  bool ok = code == VERB_SignOnAuth && !SmIsExtendedVerb(verb) && length >= kAuthArea;
  uint32_t offset = ok ? GetTwo(verb + 4) : 0, size = ok ? GetTwo(verb + 6) : 0;
  // The data must lie wholly inside the verb: 16 bytes at offset 0 need a length of at least 8 + 0
  // + 16 = 24. More data than `need` is accepted, and the surplus is ignored.
  if (!ok || size < need || kAuthArea + offset + size > length) {
    OutOfOrder(s, code);
    return 2;
  }
  std::memcpy(out, verb + kAuthArea + offset, need);
  return 0;
}

// The frame of the password-update and open-registration sessions:
// optional ClientFuncMap1, BeginTxn, the one request verb, EndTxn, the
// server's EndTxn, SignOff. `work` carries out the request.
template <typename Work>
void RequestSession(SessionDescriptor* s, uint32_t requestCode, Work work) {
  // The first verb may be the optional capability map. Any other verb is pushed back, so that the
  // next receive returns it again and it is checked as the expected BeginTxn.
  unsigned char* verb = SmRecvVerb(s);
  if (verb == nullptr) return;
  uint32_t code = SmGetVerbCode(verb);
  if (code == VERB_ClientFuncMap1 && !SmIsExtendedVerb(verb)) {
    if (SmGetVerbLength(verb) >= 20) std::memcpy(s->clientCaps, verb + 4, SM_CAPABILITY_BYTES);
  } else if (SmPushVerb(s, verb) != 0) {
    return;
  }
  tmTxnDesc* txn = nullptr;
  // Captures `txn` by reference, so it aborts whatever transaction is open at the moment of the
  // call. That is why `txn` is set to null as soon as the transaction has ended.
  auto outOfOrder = [&](uint32_t got) {
    OutOfOrder(s, got);
    if (txn != nullptr) tmAbort(txn);
    txn = nullptr;
  };
  verb = SmRecvVerb(s);
  if (verb == nullptr) return;
  code = SmGetVerbCode(verb);
  // A client may sign off without asking for anything. No transaction is open yet, so there is
  // nothing to undo or answer.
  if (code == VERB_SignOff) return;
  if (code != VERB_BeginTxn) return outOfOrder(code);
  // A failure to begin does not break off the exchange. The client has already moved on to its
  // request and EndTxn, so both are still received, `work` is skipped, and the answer carries
  // result 1.
  if (tmBeginNamed(__FILE__, __LINE__, &txn) != 0) {
    OUT_DIAG("Error beginning transaction for session %d.\n", Num(s));
    txn = nullptr;
  }
  verb = SmRecvVerb(s);
  if (verb == nullptr) {
    if (txn != nullptr) tmAbort(txn);
    return;
  }
  code = SmGetVerbCode(verb);
  if (code != requestCode) return outOfOrder(code);
  // `work` runs before the next receive, while `verb` still refers to the request. Its result is
  // held back until the client's EndTxn arrives and decides the transaction.
  int result = txn == nullptr ? 1 : work(txn, verb);
  verb = SmRecvVerb(s);
  if (verb == nullptr) {
    if (txn != nullptr) tmAbort(txn);
    return;
  }
  code = SmGetVerbCode(verb);
  if (code != VERB_EndTxn) return outOfOrder(code);
  // A 2 in byte 4 is the client's vote to abort. It turns a success into result 3, but an earlier
  // failure keeps its own result: 6 from `work` stays 6, whatever the vote.
  if (SmGetVerbLength(verb) > 4 && verb[4] == 2 && result == 0) result = 3;
  if (txn != nullptr) {
    if (result != 0) {
      tmAbort(txn);
    } else {
      // The transaction's text id is taken before tmEnd, because both failure messages need it
      // after the transaction has ended.
      char tsn[TM_TSN_TEXT_SIZE] = {};
      tmPrtTid(txn, tsn);
      int rc = tmEnd(txn);
      if (rc == TM_ABORTED) {
        outMsgf(532, __FILE__, __LINE__, tsn, Num(s), s->nodeName, s->platform);
        result = 1;
      } else if (rc != 0) {
        outMsgf(107, __FILE__, __LINE__, tsn);
        result = 1;
      }
    }
    txn = nullptr;
  }
  unsigned char answer[6] = {};
  Header(answer, 6, VERB_EndTxn);
  // Byte 4 gives the outcome, 1 for committed and 2 for aborted, and byte 5 the reason. A rejected
  // old password gives 2 and 6; a commit gives 1 and 0. The answer is sent after tmEnd, so a
  // success reported here has really been committed.
  answer[4] = result == 0 ? 1 : 2;
  answer[5] = static_cast<unsigned char>(result);
  if (!Send(s, answer)) return;
  verb = SmRecvVerb(s);
  if (verb == nullptr) return;
  code = SmGetVerbCode(verb);
  if (code != VERB_SignOff) outOfOrder(code);
}

// `current` must stay unwiped until this returns, since UpdatePassword compares the client's old
// password with it.
void NdZeltPwUpdateSession(SessionDescriptor* s, const char* current, int length) {
  RequestSession(s, VERB_UpdIDParms1, [&](tmTxnDesc* txn, unsigned char* verb) {
    return node::UpdatePassword(s, txn, verb, current, length);
  });
}

void NdZeltOpenRegSession(SessionDescriptor* s) {
  RequestSession(s, VERB_RegID1, [&](tmTxnDesc* txn, unsigned char* verb) { return node::RegisterNode(s, txn, verb); });
}

// The node and password-update session kinds after the sign-on checks.
void DoNodeGeneral(SessionDescriptor* s, bool update) {
  char platformOut[ADM_PLATFORM_SIZE] = {};
  char password[ADM_PASSWORD_SIZE] = {};
  int passwordLength = 0, expired = 0;
  NodeAttributes attrs{};
  PackedDate lastAccess = DATE_NONE;
  int32_t aggregation = 0, keepMp = 0, maxMp = 0, delta = 0;
  HiLo64 aggregateSize{};
  int rc = admOpenNode(s->nodeName, s->platform, &s->nodeId, platformOut, password, &passwordLength, &expired, &attrs,
                       &lastAccess, nullptr, &aggregation, &aggregateSize, &keepMp, &maxMp, &delta);
  // The node was not opened, so this path leaves without admCloseNode. Every return below this one
  // must close the node and wipe the password.
  if (rc != ADM_NODE_OPENED) {
    pkWipe(password, sizeof password, SM_PASSWORD_WIPE);
    SendSignOnResp(s, OpenFailure(s, rc));
    return;
  }
  s->aggregation = aggregation;
  s->aggregateSize = aggregateSize;
  s->keepMountPoint = keepMp;
  s->maxNumMP = maxMp;
  s->subfileStored = delta;
  // An expired password stops a node session but not an update session, which is the client's way
  // to replace it.
  if (!update && expired) {
    pkWipe(password, sizeof password, SM_PASSWORD_WIPE);
    outMsgf(425, Num(s), s->nodeName, s->platform);
    SendSignOnResp(s, ZR_EXPIRED);
    admCloseNode(s->nodeName);
    return;
  }
  // The acceptance goes out before the password is proven: it tells the client to start the
  // challenge exchange. The outcome of that exchange follows in a separate AuthResult.
  if (SendSignOnResp(s, ZR_OK) != 0) {
    pkWipe(password, sizeof password, SM_PASSWORD_WIPE);
    admCloseNode(s->nodeName);
    return;
  }
  int auth = node::NdZeltAuthenticate(s, password, passwordLength);
  // A node session can be long and does not need the password again, so it is wiped at once. An
  // update session keeps it for the comparison with the old password, and the wipe at the end
  // covers that case.
  if (!update) pkWipe(password, sizeof password, SM_PASSWORD_WIPE);
  if (auth == 0) {
    // The client must have the success verb before the session turns to running and waits for its
    // next verb. If the send fails, no work is started.
    if (SmSendAuthSuccess(s, lastAccess) == 0 && SmFlushVerb(s) == 0) {
      SetActive(s);
      if (update)
        NdZeltPwUpdateSession(s, password, passwordLength);
      else
        node::SmZeltNodeSession(s);
    }
  } else if (auth == 1) {
    outMsgf(424, Num(s), s->nodeName, s->platform);
    SmSendAuthFailure(s, SM_AUTHRESULT_FAILURE);
    SmFlushVerb(s);
  }
  pkWipe(password, sizeof password, SM_PASSWORD_WIPE);
  admCloseNode(s->nodeName);
}

void DoNodeOpenReg(SessionDescriptor* s) {
  if (!admOpenRegAllowed()) {
    outMsgf(426, Num(s), s->nodeName, s->platform);
    SendSignOnResp(s, ZR_NO_OPENREG);
    return;
  }
  // No challenge exchange takes place here, as the node has no password yet. The session therefore
  // has no session key, and RegisterNode reads its fields without deciphering them.
  if (SendSignOnResp(s, ZR_OK) != 0) return;
  SetActive(s);
  NdZeltOpenRegSession(s);
}

// The sign-on checks: ZR_OK to go on, else the refusal's result.
int SignOnChecks(SessionDescriptor* s, int level, int flag7) {
  // Together with the next test this admits level 5 alone. Lower and higher levels get different
  // messages but the same result.
  if (flag7 == 1 || level < 5) {
    outMsgf(428, Num(s), s->nodeName, s->platform);
    return ZR_LEVEL;
  }
  if (level > 5) {
    outMsgf(427, Num(s), s->nodeName, s->platform);
    return ZR_LEVEL;
  }
  if (pkTestMemory() != 0) {
    outMsgf(432, Num(s), s->nodeName, s->platform);
    return ZR_RESOURCE;
  }
  int32_t state = 0;
  int rc = admGetNodeConvState(s->nodeName, &state);
  // An unregistered node passes this check, because an open registration signs on with a name that
  // does not exist yet. For the other session kinds admOpenNode reports it later.
  if (rc != 0 && rc != ADM_NODE_NOT_REGISTERED) {
    OUT_DIAG("Internal error in obtaining the node conversion state for Session %d.~", Num(s));
    return ZR_INTERNAL;
  }
  // State 0 is changed to 1 at the node's sign-on, and state 1 goes on unchanged. Any other state
  // is refused below, with the state shown in the message.
  if (rc == 0 && state == 0) {
    rc = admSetNodeConvState(s->nodeName, 1);
    if (rc == ADM_NODE_COMMIT_CONFLICT) {
      outMsgf(2186, Num(s), s->nodeName, s->platform);
      return ZR_RESOURCE;
    }
    if (rc != 0) {
      OUT_DIAG("Internal error in setting the node conversion state for Session %d.~", Num(s));
      return ZR_RESOURCE;
    }
  } else if (rc == 0 && state != 1) {
    // The node has moved on to the current protocol.
    outMsgf(436, Num(s), s->nodeName, s->platform, static_cast<int>(state));
    return ZR_LEVEL;
  }
  // A failure here is reported as the session limit being reached; the maximum is fetched just to
  // be shown in message 429.
  if (smRecordClientKind(s, SM_CLIENT_NODE) != 0) {
    int32_t maxSessions = 0;
    smGetMaxSess(&maxSessions);
    outMsgf(429, Num(s), s->nodeName, s->platform, static_cast<int>(maxSessions));
    return ZR_RESOURCE;
  }
  if (admServerDisabled()) {
    outMsgf(420, Num(s), s->nodeName, s->platform);
    return ZR_DISABLED;
  }
  return ZR_OK;
}

void ReportEnd(SessionDescriptor* s) {
  SmAnchor* smv = smGetAnchor();
  auto reason = [&] {
    if (smv != nullptr) pkAcquireMutex(&smv->mutex);
    int r = s->termReason;
    if (smv != nullptr) pkReleaseMutex(&smv->mutex);
    return r;
  };
  if (smv != nullptr) pkAcquireMutex(&smv->mutex);
  s->state = SESS_STATE_ENDING;
  if (smv != nullptr) pkReleaseMutex(&smv->mutex);
  // The flush can itself fail and set a reason, so the reason is read again after it. Without the
  // second read a connection lost at this point would be reported as a normal end. When a reason
  // is already set, nothing more is flushed.
  int r = reason();
  if (r == SESS_TERM_NONE) {
    SmFlushVerb(s);
    r = reason();
  }
  switch (r) {
    case SESS_TERM_NONE: outMsgf(404, Num(s), s->nodeName, s->platform); break;
    case SESS_TERM_COMM_FAILURE: outMsgf(480, Num(s), s->nodeName, s->platform); break;
    case SESS_TERM_COMM_TIMEOUT: outMsgf(481, Num(s), s->nodeName, s->platform, s->commTimeout); break;
    case SESS_TERM_IDLE_TIMEOUT: outMsgf(482, Num(s), s->nodeName, s->platform, s->idleTimeout); break;
    case SESS_TERM_CANCELLED: outMsgf(483, Num(s), s->nodeName, s->platform); break;
    case SESS_TERM_PROTOCOL_ERROR: outMsgf(484, Num(s), s->nodeName, s->platform); break;
    case SESS_TERM_RESOURCE_FAILURE: outMsgf(485, Num(s), s->nodeName, s->platform); break;
    case SESS_TERM_DATA_ERROR: outMsgf(486, Num(s), s->nodeName, s->platform); break;
    default: break;
  }
}

}  // namespace

namespace node {

const char* PlatformName(int code) {
  static const char* const kNames[] = {"QV/DRN", "QEL", "QN/7", "PC/QRN", "SunOs", "TrsDos", "VMS", "MacOs", "QMV"};
  return code >= 11 && code <= 19 ? kNames[code - 11] : "??";
}

// Tests the platform text that NdExecuteZeltSession stored at sign-on, so it gives a useful answer
// only after that. The spelling must match the table above exactly.
int NdZELTRecordBackupStart(const SessionDescriptor* s) { return std::strcmp(s->platform, "QMV") == 0 ? 1 : 0; }

// Returns 0 when the client is accepted, 1 when it is refused, and 2 when the exchange could not
// be finished; DoNodeGeneral sends an AuthResult for the first two only. The client sends a
// session key and its own challenge under the password's key. The server returns that challenge
// with one of its own under the session key, and the client must send the server's challenge back.
// With a wrong password the two sides hold different keys and the comparison fails.
int NdZeltAuthenticate(SessionDescriptor* s, const char* password, int length) {
  if (!s->authRequired) return 0;
  int exitRc = psSecurity(6, s->nodeName, 1, password, length, nullptr, nullptr);
  // The security exit decides first: 0 accepts and any value but -1 refuses. With -1 the challenge
  // exchange below decides.
  if (exitRc == 0) return 0;
  if (exitRc != -1) return 1;

  char ebcdic[ADM_PASSWORD_SIZE] = {};
  int n = length < 0 ? 0 : length > static_cast<int>(kPasswordMax) ? static_cast<int>(kPasswordMax) : length;
  std::memcpy(ebcdic, password, static_cast<size_t>(n));
  // The key is made from the EBCDIC form of the password, so the client must derive its key from
  // the same form. The conversion works on a copy, since the caller may still need the ASCII text.
  ConvertToEbcdic(reinterpret_cast<unsigned char*>(ebcdic), n);
  uint32_t words[2] = {};
  Schedule passwordKey;
  unsigned char challenge[KEY] = {};
  bool ok = desEncodeKey(ebcdic, n, words) == 0 && desOpenKey(words[0], words[1], &passwordKey.k) == 0 &&
            desRandomBytes(challenge, KEY) == 0;
  pkWipe(ebcdic, sizeof ebcdic, SM_PASSWORD_WIPE);
  pkWipe(words, sizeof words, SM_PASSWORD_WIPE);
  if (!ok) {
    OUT_DIAG("Client authentication failed - insufficient memory.~");
    AbortSession(s, SESS_TERM_RESOURCE_FAILURE);
    pkWipe(challenge, KEY, SM_PASSWORD_WIPE);
    return 2;
  }
  TRACE(TR_SESSION, "Waiting for a SignOnAuth verb msg1 on session %d\n", Num(s));
  unsigned char field[2 * KEY];
  if (RecvAuth(s, field, 2 * KEY) != 0) {
    pkWipe(challenge, KEY, SM_PASSWORD_WIPE);
    return 2;
  }
  passwordKey.Code(DES_DECIPHER, field, 2 * KEY);
  // The first block is the session key and the second the client's challenge. The key is kept in
  // the session because UpdatePassword later deciphers the password fields with it; hasSessionKey
  // tells it to do so.
  std::memcpy(s->sessionKey, field, KEY);
  s->hasSessionKey = 1;
  Schedule sessionKey;
  uint32_t w1 = 0, w2 = 0;
  desKeyWords(s->sessionKey, &w1, &w2);
  if (desOpenKey(w1, w2, &sessionKey.k) != 0) {
    pkWipe(field, sizeof field, SM_PASSWORD_WIPE);
    pkWipe(challenge, KEY, SM_PASSWORD_WIPE);
    OUT_DIAG("Client authentication failed - insufficient memory.~");
    AbortSession(s, SESS_TERM_RESOURCE_FAILURE);
    return 2;
  }
  w1 = w2 = 0;
  unsigned char answer[kAuthArea + 2 * KEY] = {};
  Header(answer, kAuthArea + 2 * KEY, VERB_SignOnAuth);
  SetTwo(answer + 4, 0);
  SetTwo(answer + 6, 2 * KEY);
  // The client's challenge goes back first, which shows the client that the server could read it
  // and so holds the password. The server's own challenge follows, and both blocks are then
  // enciphered in place, leaving the header and the offset pair in clear.
  std::memcpy(answer + kAuthArea, field + KEY, KEY);
  std::memcpy(answer + kAuthArea + KEY, challenge, KEY);
  pkWipe(field, sizeof field, SM_PASSWORD_WIPE);
  sessionKey.Code(DES_ENCIPHER, answer + kAuthArea, 2 * KEY);
  if (!Send(s, answer)) {
    pkWipe(challenge, KEY, SM_PASSWORD_WIPE);
    return 2;
  }
  unsigned char echo[KEY];
  if (RecvAuth(s, echo, KEY) != 0) {
    pkWipe(challenge, KEY, SM_PASSWORD_WIPE);
    return 2;
  }
  sessionKey.Code(DES_DECIPHER, echo, KEY);
  bool matched = std::memcmp(echo, challenge, KEY) == 0;
  pkWipe(challenge, KEY, SM_PASSWORD_WIPE);
  pkWipe(echo, KEY, SM_PASSWORD_WIPE);
  return matched ? 0 : 1;
}

// Returns the reason that RequestSession puts in its EndTxn; anything but 0 makes it abort `txn`.
// The passwords are deciphered and converted inside the verb buffer itself, so the buffer holds
// them in clear until `wipe` runs, and each return has to call it first.
int UpdatePassword(SessionDescriptor* s, tmTxnDesc* txn, unsigned char* verb, const char* current, int length) {
  const unsigned char* oldData = nullptr;
  const unsigned char* newData = nullptr;
  uint32_t oldSize = 0, newSize = 0;
  // Both fields are read before either result is tested, so that `wipe` covers a valid one when
  // the other is malformed. A malformed field leaves its pointer null.
  bool okOld = ZeltField(verb, 13, kUpdIdArea, kPasswordMax, &oldData, &oldSize);
  bool okNew = ZeltField(verb, 17, kUpdIdArea, kPasswordMax, &newData, &newSize);
  auto* oldPw = const_cast<unsigned char*>(oldData);
  auto* newPw = const_cast<unsigned char*>(newData);
  auto wipe = [&] {
    if (oldPw != nullptr) pkWipe(oldPw, oldSize, SM_PASSWORD_WIPE);
    if (newPw != nullptr) pkWipe(newPw, newSize, SM_PASSWORD_WIPE);
  };
  if (!okOld || !okNew) {
    wipe();
    outMsgf(500, Num(s), s->nodeName, s->platform);
    return 6;
  }
  // No session key exists when authentication is off or the security exit accepted the client. The
  // fields are then used as they came.
  if (s->hasSessionKey) {
    Schedule key;
    uint32_t w1 = 0, w2 = 0;
    desKeyWords(s->sessionKey, &w1, &w2);
    if (desOpenKey(w1, w2, &key.k) != 0) {
      wipe();
      outMsgf(530, Num(s), s->nodeName, s->platform);
      return 1;
    }
    if (oldSize > 0) key.Code(DES_DECIPHER, oldPw, static_cast<int>(oldSize));
    if (newSize > 0) key.Code(DES_DECIPHER, newPw, static_cast<int>(newSize));
  }
  ConvertToAscii(oldPw, static_cast<int>(oldSize));
  ConvertToAscii(newPw, static_cast<int>(newSize));
  int result;
  // The lengths are compared first, so memcmp stays within both passwords. By now the old password
  // is in ASCII, the form in which `current` is held.
  if (static_cast<int>(oldSize) != length || std::memcmp(oldPw, current, oldSize) != 0) {
    outMsgf(500, Num(s), s->nodeName, s->platform);
    result = 6;
  } else {
    char text[ADM_PASSWORD_SIZE] = {};
    std::memcpy(text, newPw, newSize);
    int rc = admSetNodePw(txn, s->nodeName, text, static_cast<int>(newSize));
    pkWipe(text, sizeof text, SM_PASSWORD_WIPE);
    switch (rc) {
      case 0: result = 0; break;
      case ADM_NODE_BAD_PASSWORD: outMsgf(500, Num(s), s->nodeName, s->platform); result = 6; break;
      case ADM_NODE_LOCK_CONFLICT: outMsgf(526, Num(s), s->nodeName, s->platform); result = 16; break;
      case ADM_NODE_NO_SPACE: outMsgf(527, Num(s), s->nodeName, s->platform); result = 17; break;
      default: outMsgf(530, Num(s), s->nodeName, s->platform); result = 1; break;
    }
  }
  wipe();
  return result;
}

int RegisterNode(SessionDescriptor* s, tmTxnDesc* txn, unsigned char* verb) {
  const unsigned char* pwData = nullptr;
  const unsigned char* contact = nullptr;
  uint32_t pwSize = 0, contactSize = 0;
  // The contact is not read when the password field is malformed. When the contact is the
  // malformed one, the password has already been found and must still be wiped below.
  bool ok = ZeltField(verb, 9, kRegIdArea, kPasswordMax, &pwData, &pwSize) &&
            ZeltField(verb, 13, kRegIdArea, 255, &contact, &contactSize);
  auto* pw = const_cast<unsigned char*>(pwData);
  if (!ok) {
    if (pw != nullptr) pkWipe(pw, pwSize, SM_PASSWORD_WIPE);
    outMsgf(530, Num(s), s->nodeName, s->platform);
    return 1;
  }
  char password[ADM_PASSWORD_SIZE] = {};
  // Holds the 255 bytes that ZeltField allows for the contact, and a closing null.
  char contactText[256] = {};
  std::memcpy(password, pw, pwSize);
  pkWipe(pw, pwSize, SM_PASSWORD_WIPE);
  std::memcpy(contactText, contact, contactSize);
  ConvertToAscii(reinterpret_cast<unsigned char*>(password), static_cast<int>(pwSize));
  ConvertToAscii(reinterpret_cast<unsigned char*>(contactText), static_cast<int>(contactSize));
  int rc = admSelfRegisterNode(txn, s->nodeName, password, static_cast<int>(pwSize), contactText,
                               static_cast<int>(contactSize), 1, nullptr, 0);
  pkWipe(password, sizeof password, SM_PASSWORD_WIPE);
  struct Row {
    int rc, message, result;
  };
  // Each row turns a registration code into a message and the reason sent in EndTxn. Code 7 writes
  // message 463 and returns 6; code 0 writes nothing and returns 0. A code without a row, such as
  // 5, falls through to message 530 and result 1.
  static const Row kRows[] = {{0, 0, 0},     {2, 460, 21},   {6, 462, 23},   {7, 463, 6},     {8, 461, 22},
                              {11, 526, 16}, {12, 527, 17}, {19, 464, 30}, {20, 2186, 1}};
  for (const Row& row : kRows) {
    if (row.rc != rc) continue;
    if (row.message != 0) outMsgf(row.message, Num(s), s->nodeName, s->platform);
    return row.result;
  }
  outMsgf(530, Num(s), s->nodeName, s->platform);
  return 1;
}

// Finds a field through its offset and length pair at `pairAt`, without copying: `data` points
// into the verb and is valid only as long as the buffer is. Unlike CopyAscii, it refuses a field
// that is too long instead of cutting it.
bool ZeltField(const unsigned char* verb, uint32_t pairAt, uint32_t area, uint32_t max, const unsigned char** data,
               uint32_t* size) {
  *data = nullptr;
  *size = 0;
  uint32_t length = SmGetVerbLength(verb);
  if (pairAt + 4 > length) return false;
  uint32_t offset = GetTwo(verb + pairAt), n = GetTwo(verb + pairAt + 2);
  // An empty field is valid, but it leaves `data` null, so callers must look at the size or the
  // pointer before using it. Its offset is not checked.
  if (n == 0) return true;
  // With area 21, offset 8 and length 8 the verb must be at least 37 bytes long. The offset and
  // length are two-byte values, so the sum cannot wrap in 32 bits.
  if (n > max || area + offset + n > length) return false;
  *data = verb + area + offset;
  *size = n;
  return true;
}

}  // namespace node

// Expects the SignOn1 verb to be in the session's buffer already. A verb shorter than the fixed
// part ends the session before any field is read, and without ReportEnd.
void NdExecuteZeltSession(SessionDescriptor* s) {
  unsigned char* verb = s->verbBufPtr;
  if (verb == nullptr || SmGetVerbLength(verb) < kSignOn1Area) {
    AbortSession(s, SESS_TERM_PROTOCOL_ERROR);
    return;
  }
  int level = verb[4];
  int kind = verb[6];
  int flag7 = verb[7];
  // The platform and node name are filled in before the checks, because the messages and the node
  // lookups there use them.
  std::snprintf(s->platform, sizeof s->platform, "%s", node::PlatformName(verb[5]));
  CopyAscii(verb, 8, s->nodeName, sizeof s->nodeName);
  StrUpper(s->nodeName);
  CopyAscii(verb, 12, s->owner, sizeof s->owner);
  s->clientCharSet = 22;
  outMsgf(flag7 == 1 ? 402 : 401, Num(s), s->nodeName, s->platform, s->commMethod);
  int result = SignOnChecks(s, level, flag7);
  if (result != ZR_OK) {
    SendSignOnResp(s, result);
  } else {
    // Must be set before DoNodeGeneral, whose call to NdZeltAuthenticate skips the whole proof
    // when it is zero.
    s->authRequired = admAuthenticating();
    switch (kind) {
      case 1: DoNodeGeneral(s, false); break;
      case 2: DoNodeOpenReg(s); break;
      case 3: DoNodeGeneral(s, true); break;
      default: break;
    }
  }
  // Reached after refusals and finished sessions alike, so a session that got past the length
  // check has its end reported here once.
  ReportEnd(s);
}
