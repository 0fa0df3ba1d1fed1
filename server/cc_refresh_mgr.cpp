// The inbound configuration session (type 13): on a configuration manager
// the answer to a managed server's refresh and to a profile query; on a
// managed server the configuration manager's ping. See server/README.md
// ("Configuration sessions").
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "contract/adm.h"
#include "identity/ident.h"
#include "identity/option_sets.h"
#include "san/na.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "kernel/wildcard.h"
#include "policy/pm.h"
#include "schedule/cs.h"
#include "server/cc.h"
#include "server/cc_int.h"
#include "server/srvdef_cmds.h"
#include "contract/sm_desc.h"
#include "verb/vb.h"

int DoPingSubscriber(SessionDescriptor* session, unsigned char* verb);

namespace {

const char* Peer(const SessionDescriptor* s) { return s->nodeName; }

void CommError(SessionDescriptor* s) { outMsgf(3178, Peer(s)); }

// EndRefConfigResp or EndQryProfileResp, never with code 4: 0, or 8.
int SendEnd(SessionDescriptor* s, uint32_t code, int value) {
  if (value == cc::ABORT_COMM) return 0;
  if (cc::SendCode(s, code, value) == 0) return 0;
  CommError(s);
  return 8;
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string Str(const char* p, int32_t n) { return p != nullptr ? std::string(p, static_cast<size_t>(n)) : ""; }

struct Sent {
  std::string name;
  std::string description;
  HiLo64 version;
};

// The sender of a kind's definitions and the codes by which it says that it
// could not begin its transaction or met a lock conflict.
int SendDefinition(int kind, const char* name, SessionDescriptor* s, int* abort) {
  int rc = 0, noTxn = 13, conflict = 10;
  switch (kind) {
    case CC_KIND_ADMIN: rc = admSendAdminObject(name, s); break;
    case CC_KIND_DOMAIN:
      rc = pmSendDomainObject(name, s);
      noTxn = 7;
      conflict = 13;
      break;
    case CC_KIND_ADMIN_SCHEDULE:
      rc = csSendAdminScheduleObject(name, s);
      noTxn = 3;
      conflict = 9;
      break;
    case CC_KIND_SCRIPT: rc = admSendScriptObject(name, s); break;
    case CC_KIND_OPTION_SET: rc = admSendClientOptSetObject(name, s); break;
    case CC_KIND_SERVER: rc = admSendServerObject(name, s); break;
    case CC_KIND_SERVER_GROUP: rc = admSendSrvGroupObject(name, s); break;
    default: rc = 0; break;
  }
  if (rc == 0) return 0;
  *abort = rc == noTxn ? cc::ABORT_RESOURCES : rc == conflict ? cc::ABORT_LOCK : cc::ABORT_INTERNAL;
  return 2;
}

// A storage agent of this server: a server that is the source of a path.
bool OwnStorageAgent(tmTxnDesc* t, const std::string& server) {
  naPathQuery* q = nullptr;
  if (naOpenQueryPath(t, server.c_str(), NA_SOURCE_SERVER, NA_DEST_DRIVE, &q) != 0) return false;
  naPathEntry entry{};
  const bool found = naGetNextPath(q, &entry) == 0;
  naCloseQueryPath(q);
  return found;
}

// A server definition that a refresh keeps from the managed server, the
// whole association with it: the managed server's own definition (it keeps
// none of itself), and in the default profile, which carries every server,
// this server's storage agents, which sign on only here (a managed server's
// own agent often has the same name and must not be replaced).
bool KeptFromPeer(tmTxnDesc* t, SessionDescriptor* s, const std::string& profile, const std::string& object,
                  int kind) {
  if (kind != CC_KIND_SERVER || (object.size() == 1 && static_cast<unsigned char>(object[0]) == CC_MATCH_ALL))
    return false;
  if (Upper(object) == Upper(Peer(s))) return true;
  return profile == CC_DEFAULT_PROFILE && OwnStorageAgent(t, object);
}

int SendProfAssoc(tmTxnDesc* t, SessionDescriptor* s, const std::string& profile, const std::string& object, int kind,
                  HiLo64 assocVersion, HiLo64 subscription, int subscribed, int refresh, int* abort) {
  const bool matchAll = object.size() == 1 && static_cast<unsigned char>(object[0]) == CC_MATCH_ALL;
  if (refresh && KeptFromPeer(t, s, profile, object, kind)) {
    TRACE(TR_CC, "Server %s of profile %s is not sent to managed server %s.\n", object.c_str(), profile.c_str(),
          Peer(s));
    return 0;
  }
  const bool due = refresh && subscribed && cc::Cmp64(assocVersion, subscription) > 0 && !matchAll &&
                   kind >= CC_KIND_ADMIN && kind <= CC_KIND_SERVER_GROUP;
  if (cc::SendAssoc(s, VERB_AssocObject, profile.c_str(), object.c_str(), kind) != 0) {
    CommError(s);
    *abort = cc::ABORT_COMM;
    return 8;
  }
  if (due) {
    TRACE(TR_CC, "Sending definition of object %s (kind %d) of profile %s.\n", object.c_str(), kind,
          profile.c_str());
    if (SendDefinition(kind, object.c_str(), s, abort) != 0) return 2;
  }
  if (cc::SendAssoc(s, VERB_EndAssocObject, profile.c_str(), object.c_str(), kind) != 0) {
    CommError(s);
    *abort = cc::ABORT_COMM;
    return 2;
  }
  return 0;
}

int SendProfile(tmTxnDesc* t, SessionDescriptor* s, const Sent& p, int sendDefinitions, int refresh, int* abort) {
  const char* peer = Peer(s);
  int found = 0;
  HiLo64 subscription{0, 0};
  int rc = cc::TestSubscription(t, CC_LOCAL_SERVER, peer, p.name.c_str(), sLock, &found, &subscription);
  if (rc != 0) {
    OUT_DIAG("Error %d testing for subscription.\n", rc);
    *abort = cc::SelectResultCode(rc);
    return 2;
  }
  const bool behind = found && cc::Cmp64(subscription, p.version) > 0;
  if (behind && refresh) outMsgf(3159, peer, p.name.c_str());
  int locked = 0;
  if ((rc = ccTestProfileLocked(t, p.name.c_str(), &locked)) != 0) {
    OUT_DIAG("Error %d testing for profile lock.\n", rc);
    *abort = cc::SelectResultCode(rc);
    return 2;
  }
  if (locked && refresh) outMsgf(3176, p.name.c_str(), peer);
  const char* description = !behind && !locked ? p.description.c_str() : nullptr;
  if (cc::SendProfileObject(s, p.name.c_str(), description, locked, p.version, found) != 0) {
    CommError(s);
    *abort = cc::ABORT_COMM;
    return 8;
  }
  const bool contents = refresh ? !behind && !locked : !locked && sendDefinitions;
  if (contents) {
    ProfAssocQueryBlock a{};
    a.configMgr = CC_LOCAL_SERVER;
    a.configMgrLength = static_cast<int32_t>(std::strlen(CC_LOCAL_SERVER));
    a.pattern = p.name.data();
    a.patternLength = static_cast<int32_t>(p.name.size());
    if ((rc = ccOpenProfAssocQuery(t, &a)) != 0) {
      OUT_DIAG("Error %d opening profile query.\n", rc);
      *abort = cc::SelectResultCode(rc);
      return 2;
    }
    struct Assoc {
      std::string object;
      int kind;
      HiLo64 version;
    };
    std::vector<Assoc> list;
    while ((rc = ccGetNextProfAssoc(&a)) == 0)
      if (Str(a.outProfile, a.outProfileLength) == p.name)
        list.push_back({Str(a.outObject, a.outObjectLength), a.kind, a.version});
    ccCloseProfAssocQuery(&a);
    if (rc != 14) {
      OUT_DIAG("Error %d opening profile query.\n", rc);
      *abort = cc::SelectResultCode(rc);
      return 2;
    }
    for (const Assoc& x : list) {
      rc = SendProfAssoc(t, s, p.name, x.object, x.kind, x.version, subscription, found, refresh, abort);
      if (rc != 0) return rc;
    }
  }
  if (cc::SendEndProfileObject(s, p.name.c_str()) != 0) {
    CommError(s);
    *abort = cc::ABORT_COMM;
    return 8;
  }
  return 0;
}

// The local profiles, read in one go so that nothing else runs while the
// query is open.
int ListProfiles(tmTxnDesc* t, const char* pattern, std::vector<Sent>* out) {
  std::string encoded = pattern != nullptr ? pattern : "";
  ProfileQueryBlock q{};
  q.configMgr = CC_LOCAL_SERVER;
  q.configMgrLength = static_cast<int32_t>(std::strlen(CC_LOCAL_SERVER));
  if (!encoded.empty()) {
    StrUpper(encoded.data());
    EncodePattern(encoded.data(), static_cast<int>(encoded.size()));
    q.pattern = encoded.data();
    q.patternLength = static_cast<int32_t>(encoded.size());
  }
  int rc = ccOpenProfileQuery(t, &q);
  if (rc != 0) {
    OUT_DIAG("Error %d opening Profile Query.\n", rc);
    return rc;
  }
  while ((rc = ccGetNextProfile(&q)) == 0)
    out->push_back({Str(q.outProfile, q.outProfileLength), Str(q.outDescription, q.outDescriptionLength), q.version});
  ccCloseProfileQuery(&q);
  return rc == 14 ? 0 : rc;
}

// RecvConfirm: 0 applied or nothing to record, 1 not applied, 2, 8.
int RecvConfirm(tmTxnDesc* t, SessionDescriptor* s, int* abort) {
  unsigned char* verb = nullptr;
  int rc = cc::Receive(s, &verb);
  if (rc == 8) {
    outMsgf(3160, Peer(s));
    *abort = cc::ABORT_COMM;
    return 8;
  }
  if (rc != 0) {
    *abort = cc::ABORT_PROTOCOL;
    return 2;
  }
  const uint32_t code = SmGetVerbCode(verb);
  if (code == VERB_SignOff) {
    outMsgf(3161, Peer(s));
    *abort = cc::ABORT_COMM;
    return 2;
  }
  cc::ConfirmFields f{};
  if (code != VERB_RefConfigConfirm || cc::ReadConfirm(verb, &f) != 0) {
    cc::ProtocolErrorReport(verb);
    *abort = cc::ABORT_PROTOCOL;
    return 2;
  }
  if (f.result == 1) {
    *abort = cc::ABORT_SKIPPED;
    return 1;
  }
  if (f.result == 0 && f.subscribed) {
    rc = ccProcessSubscription(t, CC_LOCAL_SERVER, Peer(s), f.profile, f.version.lo, f.version.hi);
    if (rc != 0) {
      OUT_DIAG("Error %d processing subscription.\n", rc);
      *abort = cc::SelectResultCode(rc);
      return 2;
    }
  }
  return 0;
}

int SendRefConfigResp(SessionDescriptor* s, bool reported) {
  if (cc::SendBare(s, VERB_RefConfigResp) != 0) {
    CommError(s);
    return 8;
  }
  int end = cc::ABORT_NONE;
  if (reported) {
    tmTxnDesc* t = nullptr;
    if (tmBegin(&t) != 0) {
      OUT_DIAG("Error beginning transaction for RefreshConfigResp.\n");
      SendEnd(s, VERB_EndRefConfigResp, cc::ABORT_RESOURCES);
      return 2;
    }
    std::vector<Sent> profiles;
    int rc = ListProfiles(t, nullptr, &profiles);
    if (rc != 0) {
      tmAbort(t);
      SendEnd(s, VERB_EndRefConfigResp, cc::SelectResultCode(rc));
      return 2;
    }
    bool refused = false;
    for (const Sent& p : profiles) {
      int abort = cc::ABORT_NONE;
      rc = SendProfile(t, s, p, 1, 1, &abort);
      if (rc == 0) rc = RecvConfirm(t, s, &abort);
      if (rc == 1) {
        refused = true;
        continue;
      }
      if (rc != 0) {
        tmAbort(t);
        SendEnd(s, VERB_EndRefConfigResp, abort);
        return rc;
      }
    }
    if ((rc = tmEnd(t)) != 0) {
      cc::EndFailedMsg(t, rc);
      SendEnd(s, VERB_EndRefConfigResp, cc::ABORT_INTERNAL);
      return 2;
    }
    if (refused) end = cc::ABORT_SKIPPED;
  }
  if (SendEnd(s, VERB_EndRefConfigResp, end) != 0) return 8;
  return end == cc::ABORT_NONE ? 0 : 2;
}

int DoRefreshConfig(SessionDescriptor* s) {
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) {
    OUT_DIAG("Error beginning transaction for RefreshConfig.\n");
    return 2;
  }
  std::vector<std::string> names;
  unsigned char* verb = nullptr;
  int rc = cc::Receive(s, &verb);
  bool reported = false;
  for (;;) {
    if (rc == 8) {
      CommError(s);
      tmAbort(t);
      return 8;
    }
    if (rc != 0) {
      tmAbort(t);
      return 2;
    }
    const uint32_t code = SmGetVerbCode(verb);
    if (code == VERB_EndRefConfig) {
      int value = 0;
      if (cc::ReadCode(verb, &value) != 0 || value != 0) {
        cc::ConfigMgrErrorMsg(Peer(s), value);
        tmAbort(t);
        return 2;
      }
      break;
    }
    cc::ProfileObjectFields f{};
    if (code != VERB_ProfileObject || cc::ReadProfileObject(verb, &f) != 0) {
      cc::ProtocolErrorReport(verb);
      tmAbort(t);
      return 2;
    }
    names.emplace_back(f.profile);
    reported = true;
    if ((rc = ccProcessSubscription(t, CC_LOCAL_SERVER, Peer(s), f.profile, f.version.lo, f.version.hi)) != 0) {
      OUT_DIAG("Error %d processing subscription.\n", rc);
      tmAbort(t);
      return 2;
    }
    rc = cc::Receive(s, &verb);
  }
  // The subscriptions that were not reported are no longer the peer's.
  std::vector<char*> keep;
  for (std::string& n : names) keep.push_back(n.data());
  keep.push_back(nullptr);
  rc = ccDeleteSubscriptions(t, keep.data(), Peer(s));
  if (rc != 0 && rc != 4) {
    OUT_DIAG("Error %d deleting subscriptions.\n", rc);
    tmAbort(t);
    return 2;
  }
  if (cc::EndOrReport(t) != 0) return 2;
  return SendRefConfigResp(s, reported);
}

int DoQryProfile(SessionDescriptor* s, unsigned char* verb) {
  char pattern[cc::kProfileSize] = "";
  int assocs = 0;
  if (cc::ReadQryProfile(verb, pattern, &assocs) != 0) {
    cc::ProtocolErrorReport(verb);
    return 2;
  }
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) {
    OUT_DIAG("Error beginning transaction for QryProfileResp.\n");
    return 2;
  }
  if (cc::SendBare(s, VERB_QryProfileResp) != 0) {
    CommError(s);
    tmAbort(t);
    return 2;
  }
  int result = cc::ABORT_NOT_CONFIGMGR;
  if (ccIsConfigMgr()) {
    std::vector<Sent> profiles;
    int rc = ListProfiles(t, pattern, &profiles);
    if (rc != 0) {
      tmAbort(t);
      SendEnd(s, VERB_EndQryProfileResp, cc::SelectResultCode(rc));
      return 2;
    }
    for (const Sent& p : profiles) {
      int abort = cc::ABORT_NONE;
      if ((rc = SendProfile(t, s, p, assocs, 0, &abort)) != 0) {
        SendEnd(s, VERB_EndQryProfileResp, abort);
        tmAbort(t);
        return rc;
      }
    }
    result = cc::ABORT_NONE;
  }
  tmAbort(t);
  return SendEnd(s, VERB_EndQryProfileResp, result) == 0 ? 0 : 2;
}

}  // namespace

void SmConfigSession(SessionDescriptor* session) {
  unsigned char* verb = nullptr;
  int rc = cc::Receive(session, &verb);
  if (rc == 8) {
    CommError(session);
    return;
  }
  if (rc != 0) return;
  const uint32_t code = SmGetVerbCode(verb);
  switch (code) {
    case VERB_RefConfig:
      outMsgf(3157, Peer(session));
      if (!ccIsConfigMgr()) {
        // A server that is not a configuration manager reads the report
        // to its end and answers that it is none.
        while (cc::Receive(session, &verb) == 0 && SmGetVerbCode(verb) == VERB_ProfileObject) {
        }
        if (verb != nullptr && SmGetVerbCode(verb) == VERB_EndRefConfig &&
            cc::SendBare(session, VERB_RefConfigResp) == 0)
          SendEnd(session, VERB_EndRefConfigResp, cc::ABORT_NOT_CONFIGMGR);
        outMsgf(3156, Peer(session));
        return;
      }
      outMsgf(DoRefreshConfig(session) == 0 ? 3158 : 3156, Peer(session));
      return;
    case VERB_QryProfile: DoQryProfile(session, verb); return;
    case VERB_PingSubscriber: DoPingSubscriber(session, verb); return;
    case VERB_SignOff: return;
    default: OUT_DIAG("Server-to-Server protocol error. unknown verbType=%d.\n", static_cast<int>(code)); return;
  }
}
