// The verbs of the configuration sessions (refresh, profile query, ping):
// built field by field into zeroed buffers and read with every (offset,
// length) pair checked against the verb and the receiving field; the
// profile-query and ping clients; the reports of abort codes. See
// server/README.md ("Configuration sessions").
#include <cstring>

#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/ps.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "server/cc.h"
#include "server/cc_int.h"
#include "server/defverb_codec.h"
#include "contract/sm_desc.h"
#include "contract/sm_outbound.h"
#include "verb/vb.h"

namespace {

// Each size is the sum of the fixed fields after a 12 byte header. A text takes a 4 byte (offset,
// length) pair here and its characters lie beyond the fixed part. The confirm verb is 12 + 4
// (profile) + 1 (subscribed) + 8 (version) + 2 (result) = 27. Builder and reader of a verb share
// the constant, so a new field must change both.
constexpr int kBare = 12;
constexpr int kCodeVerb = 14;
constexpr int kConfirmFixed = 27;
constexpr int kQryFixed = 17;
constexpr int kPingFixed = 13;
constexpr int kProfileFixed = 30;
constexpr int kEndProfileFixed = 16;
constexpr int kAssocFixed = 22;
constexpr int kVerbSize = 512;
constexpr uint8_t kEbcdic = 22;

// A negative length is how the builders report failure, and it ends here before anything is sent.
// The length itself is not passed on. A failed build, a null session and a failed send all give 8,
// so callers cannot tell them apart.
int Send(SessionDescriptor* s, unsigned char* verb, int length) {
  if (length < 0 || s == nullptr) return 8;
  return SmSendVerbAndFlush(s, verb) == 0 ? 0 : 8;
}

// The high word goes first, then the low word, eight bytes in all. GetVersion must mirror this
// order.
void SetVersion(unsigned char* at, HiLo64 v) {
  SetFour(at, v.hi);
  SetFour(at + 4, v.lo);
}
// The word at offset 4 is listed first because HiLo64 has to take lo before hi for this to undo
// SetVersion.
HiLo64 GetVersion(const unsigned char* at) { return HiLo64{GetFour(at + 4), GetFour(at)}; }

// The reader's result as a conversation's: 0 or protocol error.
int Verdict(const smdef::Reader& r) { return r.Result() == 0 ? 0 : cc::ABORT_PROTOCOL; }

int Length(const unsigned char* verb) { return static_cast<int>(SmGetVerbLength(verb)); }

// Converts in place up to the terminating null. Text longer than the 512 byte copy is left as it
// is.
void Convert(char* text, bool toEbcdic) {
  const size_t n = std::strlen(text);
  if (n == 0) return;
  unsigned char copy[kVerbSize];
  if (n > sizeof copy) return;
  std::memcpy(copy, text, n);
  if (toEbcdic) ConvertToEbcdic(reinterpret_cast<unsigned char*>(text), static_cast<int>(n));
  else ConvertToAscii(reinterpret_cast<unsigned char*>(text), static_cast<int>(n));
  // Bytes that were 0x18 or 0x19 before the conversion get their old value back, so these two pass
  // unchanged in both directions. This is the only use of the copy.
  for (size_t i = 0; i < n; ++i)
    if (copy[i] == 0x18 || copy[i] == 0x19) text[i] = static_cast<char>(copy[i]);
}

}  // namespace

namespace cc {

int SendBare(SessionDescriptor* s, uint32_t code) {
  unsigned char v[kBare];
  smdef::Builder b(code, kBare, v, sizeof v);
  return Send(s, v, b.Finish());
}

// The value is narrowed to 16 bits and ReadCode reads it back unsigned, so 0 to 65535 survive the
// trip while -1 would arrive as 65535.
int BuildCode(unsigned char* v, int size, uint32_t code, int value) {
  smdef::Builder b(code, kCodeVerb, v, size);
  b.Two(12, static_cast<int16_t>(value));
  return b.Finish();
}

// An absent or empty description leaves its pair zero, which ReadProfileObject accepts because it
// reads that text as optional. The profile name is mandatory on the reading side.
int BuildProfileObject(unsigned char* v, int size, const char* profile, const char* description, int locked,
                       HiLo64 version, int subscribed) {
  smdef::Builder b(VERB_ProfileObject, kProfileFixed, v, size);
  b.Text(12, profile);
  if (description != nullptr && description[0] != '\0') b.Text(16, description);
  // The lines below write into the buffer directly, up to v[29], without the builder's checks, so
  // the buffer must hold the whole fixed part first.
  if (size < kProfileFixed) return -1;
  v[20] = locked ? 1 : 0;
  // The version fills bytes 21 to 28, which is why the subscribed flag sits at 29.
  SetVersion(v + 21, version);
  v[29] = subscribed ? 1 : 0;
  return b.Finish();
}

int BuildEndProfileObject(unsigned char* v, int size, const char* profile) {
  smdef::Builder b(VERB_EndProfileObject, kEndProfileFixed, v, size);
  b.Text(12, profile);
  return b.Finish();
}

// The caller chooses the verb code, so different verbs can share this one layout of two names and
// a 16 bit kind.
int BuildAssoc(unsigned char* v, int size, uint32_t code, const char* profile, const char* object, int kind) {
  smdef::Builder b(code, kAssocFixed, v, size);
  b.Text(12, profile);
  b.Text(16, object);
  b.Two(20, static_cast<int16_t>(kind));
  return b.Finish();
}

int BuildConfirm(unsigned char* v, int size, const char* profile, int subscribed, HiLo64 version, int result) {
  smdef::Builder b(VERB_RefConfigConfirm, kConfirmFixed, v, size);
  b.Text(12, profile);
  // Guards the direct writes to bytes 16 to 24; the result at 25 goes through the builder again.
  if (size < kConfirmFixed) return -1;
  v[16] = subscribed ? 1 : 0;
  SetVersion(v + 17, version);
  b.Two(25, static_cast<int16_t>(result));
  return b.Finish();
}

int SendCode(SessionDescriptor* s, uint32_t code, int value) {
  // A code verb has no variable part, so the buffer is exactly the fixed size.
  unsigned char v[kCodeVerb];
  return Send(s, v, BuildCode(v, sizeof v, code, value));
}

int SendProfileObject(SessionDescriptor* s, const char* profile, const char* description, int locked,
                      HiLo64 version, int subscribed) {
  unsigned char v[kVerbSize];
  return Send(s, v, BuildProfileObject(v, sizeof v, profile, description, locked, version, subscribed));
}

int SendEndProfileObject(SessionDescriptor* s, const char* profile) {
  unsigned char v[kVerbSize];
  return Send(s, v, BuildEndProfileObject(v, sizeof v, profile));
}

int SendAssoc(SessionDescriptor* s, uint32_t code, const char* profile, const char* object, int kind) {
  unsigned char v[kVerbSize];
  return Send(s, v, BuildAssoc(v, sizeof v, code, profile, object, kind));
}

int SendConfirm(SessionDescriptor* s, const char* profile, int subscribed, HiLo64 version, int result) {
  unsigned char v[kVerbSize];
  return Send(s, v, BuildConfirm(v, sizeof v, profile, subscribed, version, result));
}

int SendPing(SessionDescriptor* s, int refresh) {
  unsigned char v[kPingFixed];
  smdef::Builder b(VERB_PingSubscriber, kPingFixed, v, sizeof v);
  // The flag has to be set after the builder is constructed, since the buffer is zeroed there.
  // Offset 12 is the last of the 13 bytes.
  v[12] = refresh ? 1 : 0;
  return Send(s, v, b.Finish());
}

int SendQryProfile(SessionDescriptor* s, const char* pattern, int assocs) {
  unsigned char v[kVerbSize];
  smdef::Builder b(VERB_QryProfile, kQryFixed, v, sizeof v);
  // Without a pattern the pair stays zero, and ReadQryProfile takes that as valid rather than as a
  // missing name.
  if (pattern != nullptr && pattern[0] != '\0') b.Text(12, pattern);
  v[16] = assocs ? 1 : 0;
  return Send(s, v, b.Finish());
}

// Gives 0 with a verb, ABORT_PROTOCOL for a refused verb, and 8 for a lost or null session.
// Callers compare with 8 first, so the abort code must never share that value.
int Receive(SessionDescriptor* s, unsigned char** verb) {
  *verb = s != nullptr ? SmRecvVerb(s) : nullptr;
  if (*verb != nullptr) return 0;
  // A verb the session core refused (a field past the verb or too long for
  // its field) leaves the connection up: the conversation ends as a
  // protocol error, not as a lost session.
  if (s != nullptr && s->termReason == SESS_TERM_PROTOCOL_ERROR) return ABORT_PROTOCOL;
  return 8;
}

// The value is stored before the verdict is known, so callers must look at the return code before
// using it.
int ReadCode(const unsigned char* verb, int* value) {
  smdef::Reader r("configuration", verb, Length(verb), kCodeVerb);
  *value = static_cast<uint16_t>(r.Two(12));
  // This verb must be exactly 14 bytes, where the other readers here only hand the fixed size to
  // the reader. The length is tested only if nothing failed before.
  if (r.Result() == 0 && Length(verb) != kCodeVerb) r.Fail("length");
  return Verdict(r);
}

int ReadProfileObject(const unsigned char* verb, ProfileObjectFields* f) {
  const int n = Length(verb);
  smdef::Reader r("ProfileObject", verb, n, kProfileFixed);
  r.Text(12, f->profile, sizeof f->profile, "profile name", true);
  r.Text(16, f->description, sizeof f->description, "description", false);
  // The flags and version are read straight from the verb, so the reader must first have confirmed
  // that all 30 fixed bytes are there.
  if (r.Result() != 0) return ABORT_PROTOCOL;
  // Only the value 1 counts as set; a byte of 2 reads as not locked. The subscribed flag follows
  // the same rule.
  f->locked = verb[20] == 1;
  f->version = GetVersion(verb + 21);
  f->subscribed = verb[29] == 1;
  return 0;
}

// The caller's buffer must have room for kProfileSize bytes, as no size is passed in.
int ReadEndProfileObject(const unsigned char* verb, char* profile) {
  smdef::Reader r("EndProfileObject", verb, Length(verb), kEndProfileFixed);
  r.Text(12, profile, kProfileSize, "profile name", true);
  return Verdict(r);
}

int ReadAssoc(const unsigned char* verb, AssocObjectFields* f) {
  smdef::Reader r("AssocObject", verb, Length(verb), kAssocFixed);
  r.Text(12, f->profile, sizeof f->profile, "profile name", true);
  r.Text(16, f->object, sizeof f->object, "object name", true);
  // The kind is stored even when a name was refused, so the fields are meaningful only after a
  // return of 0.
  f->kind = static_cast<uint16_t>(r.Two(20));
  return Verdict(r);
}

int ReadConfirm(const unsigned char* verb, ConfirmFields* f) {
  smdef::Reader r("RefConfigConfirm", verb, Length(verb), kConfirmFixed);
  r.Text(12, f->profile, sizeof f->profile, "profile name", true);
  if (r.Result() != 0) return ABORT_PROTOCOL;
  f->subscribed = verb[16] == 1;
  f->version = GetVersion(verb + 17);
  // The result takes bytes 25 and 26, inside the 27 bytes already checked above, so the reader is
  // not asked for its result again.
  f->result = static_cast<uint16_t>(r.Two(25));
  return 0;
}

int ReadQryProfile(const unsigned char* verb, char* pattern, int* assocs) {
  smdef::Reader r("QryProfile", verb, Length(verb), kQryFixed);
  r.Text(12, pattern, kProfileSize, "profile name pattern", false);
  // On a protocol error assocs keeps the caller's value, because the flag is read only after this
  // check.
  if (r.Result() != 0) return ABORT_PROTOCOL;
  *assocs = verb[16] == 1;
  return 0;
}

int ReadPing(const unsigned char* verb, int* refresh) {
  smdef::Reader r("PingSubscriber", verb, Length(verb), kPingFixed);
  if (r.Result() != 0) return ABORT_PROTOCOL;
  *refresh = verb[12] == 1;
  return 0;
}

// Overwrites the text, so a caller that still needs the original passes a copy, as
// smSendQryProfile does. Without a peer, or with another code page, nothing changes.
void ToPeer(const SmServSess* peer, char* text) {
  if (peer != nullptr && peer->targetCodePage == kEbcdic) Convert(text, true);
}
void FromPeer(const SmServSess* peer, char* text) {
  if (peer != nullptr && peer->targetCodePage == kEbcdic) Convert(text, false);
}

// Only 7 is told apart as a lock failure; any other nonzero code is reported to the peer as an
// internal error.
int SelectResultCode(int rc) {
  if (rc == 0) return ABORT_NONE;
  if (rc == 7) return ABORT_LOCK;
  return ABORT_INTERNAL;
}

// Reports an abort that came from a managed server. ABORT_SKIPPED has no message of its own on
// this side and falls to the diagnostic, unlike in ManagedServerErrorMsg.
void ConfigMgrErrorMsg(const char* peer, int code) {
  switch (code) {
    case ABORT_RESOURCES: outMsgf(3162, peer); return;
    case ABORT_INTERNAL: outMsgf(3163, peer); return;
    case ABORT_LOCK: outMsgf(3164, peer); return;
    case ABORT_PROTOCOL: outMsgf(3165, peer); return;
    default:
      OUT_DIAG("Managed server %s aborted refresh configuration processing with abort code %d.\n", peer, code);
  }
}

// The counterpart for an abort that came from the configuration manager, with its own set of
// message numbers.
void ManagedServerErrorMsg(const char* configMgr, int code) {
  switch (code) {
    case ABORT_RESOURCES: outMsgf(3167, configMgr); return;
    case ABORT_INTERNAL: outMsgf(3168, configMgr); return;
    case ABORT_LOCK: outMsgf(3169, configMgr); return;
    case ABORT_PROTOCOL: outMsgf(3170, configMgr); return;
    case ABORT_SKIPPED: outMsgf(3171, configMgr); return;
    default:
      OUT_DIAG("Configuration manager server %s aborted configuration refresh processing with abort code %d.\n",
               configMgr, code);
  }
}

void ProtocolErrorReport(const unsigned char* verb) {
  OUT_DIAG("Protocol Error, server-to-server, verbType=%d.\n",
           verb != nullptr ? static_cast<int>(SmGetVerbCode(verb)) : 0);
}

void EndFailedMsg(tmTxnDesc* transaction, int rc) {
  char tid[TM_TSN_TEXT_SIZE] = "";
  tmPrtTid(transaction, tid);
  if (rc == 2) outMsgf(2183, tid);
  else outMsgf(107, __FILE__, __LINE__, tid);
}

// Any failure of tmEnd becomes 2; the original code only selects the message in EndFailedMsg.
int EndOrReport(tmTxnDesc* transaction) {
  int rc = tmEnd(transaction);
  if (rc == 0) return 0;
  EndFailedMsg(transaction, rc);
  return 2;
}

}  // namespace cc

// ===========================================================================
// Opening a configuration session, the profile query and ping clients
// ===========================================================================

int smConfigServOpen(SmServSess** session, const char* server) {
  *session = nullptr;
  ServerOptions* options = optServerOptions();
  const char* language = options != nullptr && options->language[0] != '\0' ? options->language : "AMENG";
  SmServSess* opened = nullptr;
  int rc = smServOpenOutbound(&opened, server, "", "", SM_OPEN_CONFIG, nullptr, language, nullptr, nullptr);
  // The open can fail and still hand back a session, which is closed here so that the caller never
  // owns one after an error. Success without a session is turned into 2.
  if (rc != 0 || opened == nullptr) {
    if (opened != nullptr) smServClose(opened);
    return rc != 0 ? rc : 2;
  }
  // Links the descriptor back to its server session, so code that is given only the descriptor can
  // find it.
  if (opened->session != nullptr) opened->session->servSess = opened;
  *session = opened;
  return 0;
}

int smSendQryProfile(SmServSess* session, const char* pattern, int assocs) {
  // The pattern is copied because ToPeer converts in place and the caller's text must stay
  // unchanged. A null pattern is sent as an empty one.
  char text[cc::kProfileSize] = "";
  if (pattern != nullptr) {
    if (std::strlen(pattern) >= sizeof text) {
      OUT_DIAG("Error sending QryProfile verb.\n");
      return 8;
    }
    std::strcpy(text, pattern);
    cc::ToPeer(session, text);
  }
  if (session == nullptr || cc::SendQryProfile(session->session, text, assocs) != 0) {
    OUT_DIAG("Error sending QryProfile verb.\n");
    return 8;
  }
  return 0;
}

namespace {

// Starts from a cleared record, so no association from an earlier call remains. A locked profile
// keeps an empty description and a zero version. The kind set last stands until FillAssoc replaces
// it.
void FillProfile(const SmServSess* s, const cc::ProfileObjectFields& f, QryProfileResult* r) {
  std::memset(r, 0, sizeof *r);
  std::strcpy(r->profile, f.profile);
  cc::FromPeer(s, r->profile);
  r->locked = f.locked;
  if (!f.locked) {
    std::strcpy(r->description, f.description);
    cc::FromPeer(s, r->description);
    r->version = f.version;
  }
  r->kind = 7;
}

// Leaves the profile name alone. When the record holds only an association the name stays empty,
// and ccGetNextRemoteProfile relies on that.
void FillAssoc(const SmServSess* s, const cc::AssocObjectFields& f, QryProfileResult* r) {
  r->hasAssoc = 1;
  std::strcpy(r->object, f.object);
  cc::FromPeer(s, r->object);
  r->kind = f.kind;
}

}  // namespace

// Returns one record per call: 0 for a record, 4 at the end, 1 if the peer is not a configuration
// manager, 2 for a protocol error, 8 for a lost session. With assocs set, a profile with
// associations A and B gives the profile together with A, then B alone with an empty profile name.
// The caller must pass a cleared result for that emptiness to show.
int smRecvQryProfileResp(SmServSess* session, int assocs, QryProfileResult* result) {
  if (session == nullptr) return 8;
  for (;;) {
    unsigned char* verb = nullptr;
    int rc = cc::Receive(session->session, &verb);
    if (rc == 8) return 8;
    if (rc != 0) return 2;
    const uint32_t code = SmGetVerbCode(verb);
    switch (code) {
      case VERB_QryProfileResp:
      case VERB_EndProfileObject:
      case VERB_EndAssocObject:
        // These verbs only frame the records, so the loop goes on to the next one.
        continue;
      case VERB_EndQryProfileResp: {
        int value = 0;
        if (cc::ReadCode(verb, &value) != 0) return 2;
        return value == cc::ABORT_NOT_CONFIGMGR ? 1 : 4;
      }
      case VERB_AssocObject: {
        cc::AssocObjectFields f{};
        if (cc::ReadAssoc(verb, &f) != 0) return 2;
        FillAssoc(session, f, result);
        return 0;
      }
      case VERB_ProfileObject: {
        cc::ProfileObjectFields f{};
        if (cc::ReadProfileObject(verb, &f) != 0) return 2;
        FillProfile(session, f, result);
        // Returns without waiting for another verb; reading ahead here would take one that belongs
        // to the next call.
        if (!assocs || f.locked) return 0;
        // Reads one verb ahead to join the first association to its profile. The profile fields
        // were copied out before, so reusing the verb pointer is harmless.
        if ((rc = cc::Receive(session->session, &verb)) == 8) return 8;
        if (rc != 0) return 2;
        if (SmGetVerbCode(verb) == VERB_AssocObject) {
          cc::AssocObjectFields a{};
          if (cc::ReadAssoc(verb, &a) != 0) return 2;
          FillAssoc(session, a, result);
        } else if (SmGetVerbCode(verb) == VERB_EndQryProfileResp) {
          // The end must still be seen by the next call.
          SmPushVerb(session->session, verb);
        }
        return 0;
      }
      default:
        cc::ProtocolErrorReport(verb);
        return 2;
    }
  }
}

int smSendPingSubscriber(SmServSess* session, const char* managedServer, int refresh) {
  if (session == nullptr || cc::SendPing(session->session, refresh) != 0) {
    OUT_DIAG("Error sending PingSubscriber verb.\n");
    return 8;
  }
  unsigned char* verb = nullptr;
  int rc = cc::Receive(session->session, &verb);
  if (rc == 8) {
    OUT_DIAG("Error receiving PingSubscriberAck verb.\n");
    return 8;
  }
  if (rc != 0) return 2;
  if (SmGetVerbCode(verb) != VERB_PingSubscriberAck) {
    cc::ProtocolErrorReport(verb);
    return 2;
  }
  int answer = 0;
  if (cc::ReadCode(verb, &answer) != 0) return 2;
  TRACE(TR_CC, "Managed server %s answered the ping with %d.\n", managedServer, answer);
  // Any nonzero answer becomes 2; the answer itself is seen only in the trace.
  return answer == 0 ? 0 : 2;
}

// ===========================================================================
// Remote profile query
// ===========================================================================

int ccOpenRemoteProfileQuery(RemoteProfileQueryBlock* q) {
  // Set before anything can fail, so a failed open leaves a block that ccCloseRemoteProfileQuery
  // accepts.
  q->session = nullptr;
  q->finished = 0;
  if (smConfigServOpen(&q->session, q->configMgr) != 0) {
    q->session = nullptr;
    return 19;
  }
  if (smSendQryProfile(q->session, q->profile, q->assocs) != 0) {
    // The session is open by now and has to be closed here, since the caller gets no session along
    // with 19.
    smServClose(q->session);
    q->session = nullptr;
    return 19;
  }
  return 0;
}

// Translates the codes of smRecvQryProfileResp: 4 becomes 14 (no more), 1 becomes 13, 8 becomes
// 19, and the rest 2. The caller should leave q->out alone between calls, because a lone
// association is completed from it.
int ccGetNextRemoteProfile(RemoteProfileQueryBlock* q) {
  if (q->finished || q->session == nullptr) return 14;
  QryProfileResult r{};
  int rc = smRecvQryProfileResp(q->session, q->assocs, &r);
  if (rc == 0) {
    // A lone association repeats the profile of the record before it.
    if (r.profile[0] == '\0') {
      QryProfileResult keep = q->out;
      keep.hasAssoc = r.hasAssoc;
      std::memcpy(keep.object, r.object, sizeof keep.object);
      keep.kind = r.kind;
      q->out = keep;
    } else {
      q->out = r;
    }
    return 0;
  }
  // Errors finish the query as well as the normal end. Later calls then give 14, and the close
  // does not try to read on.
  q->finished = 1;
  if (rc == 4) return 14;
  if (rc == 1) return 13;
  if (rc == 8) return 19;
  return 2;
}

int ccCloseRemoteProfileQuery(RemoteProfileQueryBlock* q) {
  if (q->session != nullptr) {
    if (!q->finished) {
      QryProfileResult r{};
      // Reads the rest of the response before closing, until the end or an error gives a nonzero
      // code. The records are discarded.
      while (smRecvQryProfileResp(q->session, q->assocs, &r) == 0) {
      }
    }
    smServClose(q->session);
  }
  // With the session cleared, a second close does nothing and a further fetch gives 14.
  q->session = nullptr;
  q->finished = 1;
  return 0;
}
