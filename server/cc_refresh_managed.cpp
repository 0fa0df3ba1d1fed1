// The managed server's side of a configuration refresh: the report of its
// subscriptions, the reading and applying of every profile its
// configuration manager sends, the confirmations and the refresh time; and
// the answer to the configuration manager's ping. See server/README.md
// ("Configuration sessions").
#include <cstring>
#include <string>
#include <vector>

#include "kernel/date.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/ps.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "schedule/cs.h"
#include "server/cc.h"
#include "server/cc_int.h"
#include "server/defverbs.h"
#include "contract/sm_desc.h"
#include "contract/sm_outbound.h"
#include "verb/vb.h"

namespace {

int SendEndRefConfig(SmServSess* s, int code) {
  if (code == cc::ABORT_COMM) return 0;
  if (cc::SendCode(s->session, VERB_EndRefConfig, code) == 0) return 0;
  OUT_DIAG("Error sending EndRefConfig verb.\n");
  return 8;
}

int ConfirmProfile(SmServSess* s, const char*, const char* profile, HiLo64 version, int subscribed, int applied) {
  char name[cc::kProfileSize];
  std::strcpy(name, profile);
  cc::ToPeer(s, name);
  if (cc::SendConfirm(s->session, name, subscribed, version, applied ? 0 : 1) == 0) return 0;
  OUT_DIAG("Error sending RefConfigConfirm verb.\n");
  return 2;
}

int AddAssocObject(tmTxnDesc* t, const char* mgr, const char* profile, const std::string& object, int kind) {
  int found = 0;
  int rc = ccTestProfAssocExists(t, mgr, profile, object.c_str(), kind, &found);
  if (rc != 0) {
    OUT_DIAG("Error %d testing for association %s of type %d in profile %s.\n", rc, object.c_str(), kind, profile);
    return 2;
  }
  if (found) return 0;
  if ((rc = ccDefineProfAssoc(t, mgr, profile, kind, object.c_str())) != 0 && rc != 3) {
    OUT_DIAG("Error %d defining association %s of type %d in profile %s.\n", rc, object.c_str(), kind, profile);
    return 2;
  }
  return 0;
}

// Where a definition verb may stand in its association: anywhere, only as
// its first verb (the object itself), or only after the first.
enum Place { kAnywhere, kFirst, kAfterFirst };

using DefReader = int (*)(tmTxnDesc* t, unsigned char* verb, int* refused, SessionDescriptor* s, bool first,
                          CsSavedSchedules** schedules);

template <int (*Read)(tmTxnDesc*, unsigned char*, int*, SessionDescriptor*)>
int Plain(tmTxnDesc* t, unsigned char* verb, int* refused, SessionDescriptor* s, bool, CsSavedSchedules**) {
  return Read(t, verb, refused, s);
}
int Domain(tmTxnDesc* t, unsigned char* verb, int* refused, SessionDescriptor* s, bool, CsSavedSchedules** saved) {
  return SmDoDomainDef(t, verb, refused, s, saved);
}
int Schedule(tmTxnDesc* t, unsigned char* verb, int* refused, SessionDescriptor* s, bool, CsSavedSchedules** saved) {
  return SmDoScheduleDef(t, verb, refused, s, *saved);
}
int Script(tmTxnDesc* t, unsigned char* verb, int* refused, SessionDescriptor* s, bool first, CsSavedSchedules**) {
  return SmDoScriptDef(t, verb, refused, s, first ? 1 : 0);
}

// The definition verbs an association of each kind may carry.
struct DefRow {
  uint32_t code;
  int kind;
  Place place;
  DefReader read;
};
const DefRow kDefRows[] = {
    {VERB_AdminDef, CC_KIND_ADMIN, kFirst, Plain<SmDoAdminDef>},
    {VERB_AdminDefV2, CC_KIND_ADMIN, kFirst, Plain<SmDoAdminDef>},
    {VERB_AdminPolicyAuth, CC_KIND_ADMIN, kAnywhere, Plain<SmDoAdminPolicyAuth>},
    {VERB_AdminStorageAuth, CC_KIND_ADMIN, kAnywhere, Plain<SmDoAdminStorageAuth>},
    {VERB_DomainDef, CC_KIND_DOMAIN, kFirst, Domain},
    {VERB_PolicySetDef, CC_KIND_DOMAIN, kAnywhere, Plain<SmDoPolicySetDef>},
    {VERB_MgmtClassDef, CC_KIND_DOMAIN, kAnywhere, Plain<SmDoMgmtClassDef>},
    {VERB_CopyGroupDef, CC_KIND_DOMAIN, kAnywhere, Plain<SmDoCopyGroupDef>},
    {VERB_ScheduleDef, CC_KIND_DOMAIN, kAnywhere, Schedule},
    {VERB_AdminScheduleDef, CC_KIND_ADMIN_SCHEDULE, kFirst, Plain<SmDoAdminScheduleDef>},
    {VERB_ScriptDef, CC_KIND_SCRIPT, kAnywhere, Script},
    {VERB_ClientOptSetDef, CC_KIND_OPTION_SET, kFirst, Plain<SmDoClientOptSetDef>},
    {VERB_ClientOptionDef, CC_KIND_OPTION_SET, kAnywhere, Plain<SmDoClientOptionDef>},
    {VERB_ServerDef, CC_KIND_SERVER, kFirst, Plain<SmDoServerDef>},
    {VERB_SrvGroupDef, CC_KIND_SERVER_GROUP, kFirst, Plain<SmDoSrvGroupDef>},
    {VERB_SrvGroupMemberDef, CC_KIND_SERVER_GROUP, kAfterFirst, Plain<SmDoSrvGroupMemberDef>},
};

// One definition verb of the current association: 0 or the reader's code;
// 2 for a verb that does not fit the association.
int UpdateObject(tmTxnDesc* t, int kind, unsigned char* verb, uint32_t previous, int* refused, SmServSess* ss,
                 CsSavedSchedules** schedules) {
  const uint32_t code = SmGetVerbCode(verb);
  const bool first = previous == VERB_AssocObject;
  for (const DefRow& row : kDefRows) {
    if (row.code != code) continue;
    const bool placed = row.place == kAnywhere || (row.place == kFirst) == first;
    if (row.kind == kind && placed) return row.read(t, verb, refused, ss->session, first, schedules);
    break;
  }
  cc::ProtocolErrorReport(verb);
  return 2;
}

// Ends the profile's transaction after the update of its subscription that
// answered `rc`: 0; 2 after a diagnostic when the update failed (the
// transaction aborted) or when the end failed.
int EndSubscriptionUpdate(tmTxnDesc* t, int rc, const char* profile) {
  if (rc != 0) {
    OUT_DIAG("Error %d updating subscription for profile %s.\n", rc, profile);
    tmAbort(t);
    return 2;
  }
  return cc::EndOrReport(t);
}

bool SameLevel(const SmServSess* s) {
  return s->targetVersion == KVOVERS && s->targetRelease == KVOREL && s->targetLevel == KVOLEV &&
         s->targetSublevel == KVOSUBLEV;
}

// The state of one refresh answer, released whatever the outcome.
struct Answer {
  std::vector<std::string> received;
  std::vector<std::string> names;
  std::vector<int> kinds;
  CsSavedSchedules* schedules = nullptr;
  tmTxnDesc* profileTxn = nullptr;
  tmTxnDesc* assocTxn = nullptr;
  bool lockedMarked = false;

  void Cleanup() {
    if (profileTxn != nullptr) tmAbort(profileTxn);
    if (assocTxn != nullptr) tmAbort(assocTxn);
    profileTxn = assocTxn = nullptr;
    if (schedules != nullptr) csFreeSavedSchedules(&schedules);
    schedules = nullptr;
  }
  ~Answer() { Cleanup(); }
};

int Next(SmServSess* ss, const char* mgr, unsigned char** verb) {
  int rc = cc::Receive(ss->session, verb);
  if (rc == 8) outMsgf(3166, mgr);
  return rc;
}

int EndAssociation(Answer* a, bool refused) {
  if (a->assocTxn == nullptr) return 0;
  tmTxnDesc* t = a->assocTxn;
  a->assocTxn = nullptr;
  if (refused) {
    tmAbort(t);
    return 0;
  }
  if (a->schedules != nullptr) {
    int rc = csCleanupScheds(t, a->schedules);
    if (rc != 0) {
      OUT_DIAG("Error %d cleaning up schedule information.~", rc);
      tmAbort(t);
      return 2;
    }
  }
  int rc = tmEnd(t);
  if (rc != 0) {
    cc::EndFailedMsg(t, rc);
    return 2;
  }
  return 0;
}

// One association from its AssocObject to its EndAssocObject: 0, 2, 8.
int ReadAssociation(SmServSess* ss, const char* mgr, const std::string& profile, unsigned char* verb, Answer* a,
                    bool* apply) {
  if (a->schedules != nullptr) csFreeSavedSchedules(&a->schedules);
  a->schedules = nullptr;
  cc::AssocObjectFields f{};
  if (cc::ReadAssoc(verb, &f) != 0) {
    cc::ProtocolErrorReport(verb);
    return 2;
  }
  cc::FromPeer(ss, f.object);
  a->names.emplace_back(f.object);
  a->kinds.push_back(f.kind);
  int refused = 0;
  uint32_t previous = VERB_AssocObject;
  for (;;) {
    int rc = Next(ss, mgr, &verb);
    if (rc != 0) return rc == 8 ? 8 : 2;
    const uint32_t code = SmGetVerbCode(verb);
    if (code == VERB_EndAssocObject) return EndAssociation(a, refused != 0);
    if (code == VERB_EndRefConfigResp) {
      int value = 0;
      cc::ReadCode(verb, &value);
      cc::ManagedServerErrorMsg(mgr, value);
      return 2;
    }
    if (refused) continue;
    if (a->assocTxn == nullptr && tmBegin(&a->assocTxn) != 0) {
      a->assocTxn = nullptr;
      OUT_DIAG("Error beginning transaction for profile.\n");
      return 2;
    }
    if (f.kind > CC_KIND_SERVER_GROUP) {
      if (SameLevel(ss)) {
        cc::ProtocolErrorReport(verb);
        return 2;
      }
      outMsgf(3177, profile.c_str());
      refused = 1;
    } else {
      rc = UpdateObject(a->assocTxn, f.kind, verb, previous, &refused, ss, &a->schedules);
      if (rc != 0) return rc;
    }
    if (refused) *apply = false;
    previous = code;
  }
}

int EndProfile(SmServSess* ss, const char* mgr, const cc::ProfileObjectFields& p, bool subscribed, bool apply,
               Answer* a) {
  tmTxnDesc* t = a->profileTxn;
  int rc = 0;
  const char* profile = p.profile;
  if (apply) {
    if ((rc = ccUpdateCachedProfile(t, mgr, profile, p.version.lo, p.version.hi, p.description, p.locked)) != 0) {
      OUT_DIAG("Error %d updating cached profile %s.\n", rc, profile);
      return 2;
    }
    for (size_t i = 0; i < a->names.size(); ++i)
      if (AddAssocObject(t, mgr, profile, a->names[i], a->kinds[i]) != 0) return 2;
    std::vector<char*> list;
    for (std::string& n : a->names) list.push_back(n.data());
    list.push_back(nullptr);
    int allDeleted = 1;
    rc = ccDeleteCachedProfAssocs(t, mgr, profile, list.data(), a->kinds.data(), static_cast<int>(a->names.size()),
                                  &allDeleted);
    if (rc != 0) {
      OUT_DIAG("Error %d deleting associations for profile %s.\n", rc, profile);
      return 2;
    }
    if (!allDeleted) apply = false;
  }
  a->names.clear();
  a->kinds.clear();
  a->profileTxn = nullptr;
  if (apply) {
    rc = subscribed ? ccProcessSubscription(t, mgr, CC_LOCAL_SERVER, profile, p.version.lo, p.version.hi) : 0;
    if (EndSubscriptionUpdate(t, rc, profile) != 0) return 2;
  } else if (p.locked) {
    rc = ccLockCachedProfile(t, mgr, profile);
    if (EndSubscriptionUpdate(t, rc == 4 ? 0 : rc, profile) != 0) return 2;
    a->lockedMarked = true;
  } else {
    tmAbort(t);
  }
  return ConfirmProfile(ss, mgr, profile, p.version, subscribed, apply);
}

int RecvRefConfigResp(SmServSess* ss, const char* mgr) {
  Answer a;
  unsigned char* verb = nullptr;
  int rc = Next(ss, mgr, &verb);
  if (rc != 0) return rc == 8 ? 8 : 2;
  if (SmGetVerbCode(verb) != VERB_RefConfigResp) {
    cc::ProtocolErrorReport(verb);
    return 2;
  }
  if ((rc = Next(ss, mgr, &verb)) != 0) return rc == 8 ? 8 : 2;
  while (SmGetVerbCode(verb) == VERB_ProfileObject) {
    cc::ProfileObjectFields p{};
    if (cc::ReadProfileObject(verb, &p) != 0) {
      cc::ProtocolErrorReport(verb);
      return 2;
    }
    cc::FromPeer(ss, p.profile);
    cc::FromPeer(ss, p.description);
    a.received.emplace_back(p.profile);
    bool apply = true;
    if (p.locked) {
      outMsgf(3175, p.profile, mgr);
      apply = false;
    }
    if (tmBegin(&a.profileTxn) != 0) {
      a.profileTxn = nullptr;
      OUT_DIAG("Error beginning transaction for RefreshConfigResp.\n");
      return 2;
    }
    bool subscribed = p.subscribed != 0;
    if (subscribed) {
      HiLo64 mine{0, 0};
      int found = 0;
      if ((rc = ccTestSubscriptionExists(a.profileTxn, mgr, CC_LOCAL_SERVER, p.profile, sLock, &mine, &found)) != 0) {
        OUT_DIAG("Error %d getting subscription information.\n", rc);
        return 2;
      }
      if (!found) {
        subscribed = false;
      } else if (cc::Cmp64(mine, p.version) > 0) {
        outMsgf(3173, p.profile, mgr);
        apply = false;
      }
    }
    for (;;) {
      if ((rc = Next(ss, mgr, &verb)) != 0) return rc == 8 ? 8 : 2;
      const uint32_t code = SmGetVerbCode(verb);
      if (code == VERB_EndProfileObject) break;
      if (code == VERB_AssocObject) {
        if ((rc = ReadAssociation(ss, mgr, p.profile, verb, &a, &apply)) != 0) return rc;
        continue;
      }
      if (code == VERB_EndRefConfigResp) {
        int value = 0;
        cc::ReadCode(verb, &value);
        cc::ManagedServerErrorMsg(mgr, value);
        return 2;
      }
      cc::ProtocolErrorReport(verb);
      return 2;
    }
    if ((rc = EndProfile(ss, mgr, p, subscribed, apply, &a)) != 0) return rc;
    if ((rc = Next(ss, mgr, &verb)) != 0) return rc == 8 ? 8 : 2;
  }
  if (SmGetVerbCode(verb) != VERB_EndRefConfigResp) {
    cc::ProtocolErrorReport(verb);
    return 2;
  }
  int value = 0;
  if (cc::ReadCode(verb, &value) != 0) return 2;
  // Profiles that were not applied (each with the reason it gave) end
  // the refresh with a warning, not as a failure: every profile was read
  // and the others were applied.
  if (value != 0) cc::ManagedServerErrorMsg(mgr, value);
  if (value != 0 && value != cc::ABORT_SKIPPED) return 2;
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) {
    OUT_DIAG("Error beginning transaction.\n");
    return 2;
  }
  std::vector<char*> list;
  for (std::string& n : a.received) list.push_back(n.data());
  list.push_back(nullptr);
  if ((rc = ccDeleteCachedProfiles(t, list.data(), mgr)) != 0 && rc != 4) {
    OUT_DIAG("Error %d deleting cached profiles.\n", rc);
    tmAbort(t);
    return 2;
  }
  if (!a.lockedMarked) {
    PackedDate now;
    LocalDate(&now);
    if ((rc = ccUpdateRefreshTime(t, now)) != 0) {
      OUT_DIAG("Error %d updating last refresh time.\n", rc);
      tmAbort(t);
      return 2;
    }
  }
  return cc::EndOrReport(t);
}

}  // namespace

int smSendRefreshConfig(SmServSess* ss) {
  if (ss == nullptr || ss->session == nullptr) return 8;
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) {
    OUT_DIAG("Error beginning transaction for RefreshConfig.\n");
    return 2;
  }
  if (cc::SendBare(ss->session, VERB_RefConfig) != 0) {
    OUT_DIAG("Error sending RefConfig verb.\n");
    tmAbort(t);
    return 8;
  }
  char mgr[CC_NAME_SIZE] = "";
  if (ccGetConfigMgr(mgr) != 0) mgr[0] = '\0';
  if (mgr[0] != '\0') {
    SubscriptionQueryBlock q{};
    q.configMgr = mgr;
    q.configMgrLength = static_cast<int32_t>(std::strlen(mgr));
    q.subscriber = CC_LOCAL_SERVER;
    q.subscriberLength = static_cast<int32_t>(std::strlen(CC_LOCAL_SERVER));
    int rc = ccOpenSubscriptionQuery(t, &q);
    if (rc != 0) {
      OUT_DIAG("Error %d opening Subscription Query.\n", rc);
      tmAbort(t);
      SendEndRefConfig(ss, cc::SelectResultCode(rc));
      return 2;
    }
    while ((rc = ccGetNextSubscription(&q)) == 0) {
      char name[cc::kProfileSize] = "";
      if (q.outProfileLength < cc::kProfileSize) std::memcpy(name, q.outProfile, static_cast<size_t>(q.outProfileLength));
      cc::ToPeer(ss, name);
      if (cc::SendProfileObject(ss->session, name, nullptr, 0, q.version, 1) != 0) {
        OUT_DIAG("Error sending ProfileObject verb.\n");
        ccCloseSubscriptionQuery(&q);
        tmAbort(t);
        return 8;
      }
    }
    ccCloseSubscriptionQuery(&q);
    if (rc != 14) {
      tmAbort(t);
      SendEndRefConfig(ss, cc::SelectResultCode(rc));
      return 2;
    }
  }
  tmAbort(t);
  if (SendEndRefConfig(ss, cc::ABORT_NONE) != 0) return 8;
  return RecvRefConfigResp(ss, mgr);
}

int DoPingSubscriber(SessionDescriptor* session, unsigned char* verb) {
  int refresh = 0;
  const bool wellFormed = cc::ReadPing(verb, &refresh) == 0;
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) {
    OUT_DIAG("Error beginning transaction for RefreshConfig.\n");
    return 2;
  }
  // Only the configuration manager, known by the name it authenticated
  // with, may start a refresh here.
  int answer = 0xFFFF;
  char mgr[CC_NAME_SIZE] = "";
  if (wellFormed && ccIsManagedServer() && ccGetConfigMgr(mgr) == 0 && mgr[0] != '\0' &&
      std::strcmp(session->nodeName, mgr) == 0) {
    answer = 0;
    if (refresh) ccDoRefresh(mgr);
  } else {
    TRACE(TR_CC, "Ping from server %s refused: it is not this server's configuration manager.\n", session->nodeName);
  }
  tmAbort(t);
  if (cc::SendCode(session, VERB_PingSubscriberAck, answer) != 0) {
    OUT_DIAG("Error sending PingSubscriberAck verb.\n");
    return 2;
  }
  return 0;
}
