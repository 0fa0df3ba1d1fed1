// SET CONFIGMANAGER, SET CONFIGREFRESH and the PROFILE commands: authority
// and role checks, operands and limits, one operation of the profile data
// model, and its result as a numbered message and return code. See
// server/README.md ("Profiles and associations").
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "contract/adm.h"
#include "kernel/date.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/wildcard.h"
#include "server/admreply_int.h"
#include "server/cc.h"
#include "server/cc_int.h"

namespace {

constexpr size_t kProfileMax = 30;
constexpr size_t kDescriptionMax = 255;
constexpr size_t kServerMax = 64;
constexpr int kMinutesMax = 10000;

using admreply::Tell;
using admreply::Upper;

// The mapping every command shares for the results it does not name.
constexpr auto Common = admreply::CommonFailure;
constexpr auto Authority = admreply::AuthSystem;

constexpr auto Role = admreply::NeedConfigMgr;

// Authority and configuration-manager role, then the positional counts:
// at least `least` tokens before the keywords, at most `most`.
int Begin(admCmdDesc* c, bool role, int least, int most) {
  if (int rc = Authority(c); rc != RC_OK) return rc;
  if (role)
    if (int rc = Role(c); rc != RC_OK) return rc;
  return admreply::Counts(c, least, most);
}

bool TooLong(admCmdDesc* c, const std::string& name) {
  if (name.size() <= kProfileMax) return false;
  Tell(c, 3002, "30");
  return true;
}

// A whole decimal number of at most 5 digits between 0 and 10000.
bool Minutes(const char* text, int* minutes) {
  size_t n = text != nullptr ? std::strlen(text) : 0;
  if (n == 0 || n > 5 || !IsNumericStr(text)) return false;
  int value = std::atoi(text);
  if (value > kMinutesMax) return false;
  *minutes = value;
  return true;
}

struct Keyword {
  const char* name;
  int minimum;
};

// The keyword of token i (an index into `words`), or -1 after message 2020.
int KeywordOf(admCmdDesc* c, int i, const std::vector<Keyword>& words) {
  std::string token = Upper(c->tokens[i]);
  const char* value = c->values[i];
  for (size_t k = 0; k < words.size(); ++k) {
    if (Abbrev(token.c_str(), words[k].name, words[k].minimum)) {
      if (value == nullptr || value[0] == '\0') break;
      return static_cast<int>(k);
    }
  }
  Tell(c, 2020, c->tokens[i]);
  return -1;
}

// YES/NO (or another pair) by abbreviation of at least one letter: 1 for
// the first word, 0 for the second, -1 after message 2020.
int Choice(admCmdDesc* c, const char* value, const char* first, const char* second, int minimum) {
  std::string v = Upper(value);
  if (Abbrev(v.c_str(), first, minimum)) return 1;
  if (Abbrev(v.c_str(), second, minimum)) return 0;
  Tell(c, 2020, value);
  return -1;
}

std::string Encoded(const std::string& pattern) {
  std::string p = pattern;
  StrUpper(p.data());
  EncodePattern(p.data(), static_cast<int>(p.size()));
  return p;
}

// Opens the query of the manager's profiles that match `pattern` (null:
// every one): RC_OK, or message 2033 or 2032 and the command's code.
int OpenQuery(admCmdDesc* c, ProfileQueryBlock* q, const char* configMgr, const char* pattern, size_t length) {
  q->configMgr = configMgr;
  q->configMgrLength = static_cast<int32_t>(std::strlen(configMgr));
  q->pattern = pattern;
  q->patternLength = static_cast<int32_t>(length);
  int rc = ccOpenProfileQuery(c->transaction, q);
  if (rc == 7) {
    Tell(c, 2033);
    return RC_NOLOCK;
  }
  if (rc != 0) {
    Tell(c, 2032);
    return RC_ERROR;
  }
  return RC_OK;
}

// LOCK and UNLOCK PROFILE over the local profiles matching the pattern.
int EachProfile(admCmdDesc* c, const std::string& typed, bool lock, int minutes) {
  const std::string pattern = Encoded(typed);
  ProfileQueryBlock q{};
  int rc = OpenQuery(c, &q, CC_LOCAL_SERVER, pattern.data(), pattern.size());
  if (rc != RC_OK) return rc;
  int matched = 0;
  const std::string shownMinutes = std::to_string(minutes);
  while ((rc = ccGetNextProfile(&q)) == 0) {
    ++matched;
    std::string name(q.outProfile, static_cast<size_t>(q.outProfileLength));
    rc = lock ? ccLockProfile(c->transaction, name.c_str(), minutes) : ccUnlockProfile(c->transaction, name.c_str());
    if (rc == 0) Tell(c, lock ? 3023 : 3025, name.c_str());
    else if (rc == 3 && lock) Tell(c, 3024, name.c_str(), shownMinutes.c_str());
    else if (rc != 4) break;
    rc = 0;
  }
  ccCloseProfileQuery(&q);
  if (rc != 14) return Common(c, rc);
  if (matched == 0) {
    Tell(c, 3020, typed.c_str());
    return RC_NOTFOUND;
  }
  return RC_OK;
}

// ---------------------------------------------------------------------------
// QUERY PROFILE
// ---------------------------------------------------------------------------

constexpr int kKinds = 7;

struct Profile {
  std::string name;
  bool locked = false;
  std::string description;
  bool all[kKinds] = {};
  std::vector<std::string> objects[kKinds];
};

void File(Profile* p, int kind, const char* object, int length) {
  if (kind < 0 || kind >= kKinds) return;
  if (length == 1 && static_cast<unsigned char>(object[0]) == CC_MATCH_ALL) {
    p->all[kind] = true;
    p->objects[kind].clear();
    return;
  }
  if (!p->all[kind]) p->objects[kind].emplace_back(object, static_cast<size_t>(length));
}

// The next local profile: 0, 14 at the end, or an error.
int GetLocalProfile(admCmdDesc* c, ProfileQueryBlock* q, bool detailed, const PackedDate& now, Profile* p) {
  int rc = ccGetNextProfile(q);
  if (rc != 0) return rc;
  *p = Profile{};
  p->name.assign(q->outProfile, static_cast<size_t>(q->outProfileLength));
  const PackedDate& until = q->lockedUntil;
  p->locked = until.year == DATE_LATEST_YEAR || (until.year != 0 && CmpDate(now, until) < 0);
  if (q->outDescription != nullptr)
    p->description.assign(q->outDescription, static_cast<size_t>(q->outDescriptionLength));
  if (!detailed) return 0;
  const std::string pattern = p->name;
  ProfAssocQueryBlock a{};
  a.configMgr = q->configMgr;
  a.configMgrLength = q->configMgrLength;
  a.pattern = pattern.data();
  a.patternLength = static_cast<int32_t>(pattern.size());
  if (ccOpenProfAssocQuery(c->transaction, &a) != 0) return 2;
  while ((rc = ccGetNextProfAssoc(&a)) == 0) {
    if (std::string(a.outProfile, static_cast<size_t>(a.outProfileLength)) != p->name) continue;
    File(p, a.kind, a.outObject, a.outObjectLength);
  }
  ccCloseProfAssocQuery(&a);
  return rc == 14 ? 0 : rc;
}

const int kKindHeadings[kKinds] = {25003, 25026, 25018, 25114, 25084, 25135, 25128};
const int kKindWidths[kKinds] = {15, 15, 15, 15, 25, 15, 15};

void Header(OutputStream* out, bool detailed) {
  outBeginTable(out, detailed ? 11 : 3);
  outTabColumn(out, 15, 0, 25133);
  outTabColumn(out, 15, 0, 25134);
  outTabColumn(out, 3, 2, 23297);
  if (!detailed) return;
  outTabColumn(out, 20, 0, 23236);
  for (int k = 0; k < kKinds; ++k) outTabColumn(out, kKindWidths[k], 0, kKindHeadings[k]);
}

void Row(OutputStream* out, bool detailed, const std::string& manager, const Profile& p) {
  outTabString(out, 1190, manager.data(), static_cast<int>(manager.size()));
  outTabString(out, 1191, p.name.data(), static_cast<int>(p.name.size()));
  outTabText(out, 705, p.locked ? 23401 : 23402);
  if (!detailed) return;
  outTabString(out, 506, p.description.data(), static_cast<int>(p.description.size()));
  for (int k = 0; k < kKinds; ++k) {
    const int field = 1192 + k;
    if (p.all[k]) {
      outTabText(out, field, 25174);
    } else if (!p.objects[k].empty()) {
      outTabBeginAggr(out);
      for (const std::string& o : p.objects[k]) outTabString(out, field, o.data(), static_cast<int>(o.size()));
      outTabEndAggr(out);
    } else {
      outTabSkip(out, field);
    }
  }
}

// The next profile of a remote query; in the detailed form the manager
// sends one response per association, each repeating the profile, and the
// first response of the next profile is kept for the next call. 0, 14 at
// the end, 13 not a configuration manager, 19, 2.
struct RemoteReader {
  RemoteProfileQueryBlock q{};
  bool held = false;
  int heldRc = 0;
  QryProfileResult next{};
};

int GetRemoteProfile(RemoteReader* r, bool detailed, Profile* p) {
  int rc = 0;
  if (!r->held) {
    rc = ccGetNextRemoteProfile(&r->q);
    r->next = r->q.out;
  } else {
    rc = r->heldRc;
    r->held = false;
  }
  if (rc != 0) return rc;
  *p = Profile{};
  p->name = r->next.profile;
  p->locked = r->next.locked != 0;
  p->description = r->next.description;
  if (r->next.hasAssoc) File(p, r->next.kind, r->next.object, static_cast<int>(std::strlen(r->next.object)));
  if (!detailed) return 0;
  for (;;) {
    rc = ccGetNextRemoteProfile(&r->q);
    if (rc == 0 && p->name == r->q.out.profile) {
      if (r->q.out.hasAssoc) File(p, r->q.out.kind, r->q.out.object, static_cast<int>(std::strlen(r->q.out.object)));
      continue;
    }
    r->held = true;
    r->heldRc = rc;
    r->next = r->q.out;
    return 0;
  }
}

}  // namespace

// ===========================================================================
// Handlers
// ===========================================================================

static int EndOfQuery(admCmdDesc* c, int rc, int rows, const std::string& manager) {
  if (rc == 14) {
    if (rows == 0) {
      Tell(c, 2034);
      return RC_NOTFOUND;
    }
    outEndTable(c->outputStream);
    return RC_OK;
  }
  if (rc == 13) {
    Tell(c, 3090, manager.c_str());
    return RC_INVALIDUSE;
  }
  if (rc == 19) {
    Tell(c, 3089, manager.c_str());
    return RC_NOTAVAILABLE;
  }
  Tell(c, 2032);
  return RC_ERROR;
}

// Authority, and the one value of a SET command with nothing after it.
int OneSetting(admCmdDesc* c) {
  if (int rc = Authority(c); rc != RC_OK) return rc;
  if (int rc = admreply::Bounds(c, c->tokenCount, 0, 3); rc != RC_OK) return rc;
  return admreply::Counts(c, 3, c->positionalCount);
}

int AdmSetConfigManager(admCmdDesc* c) {
  if (int rc = OneSetting(c); rc != RC_OK) return rc;
  const int on = Choice(c, c->tokens[2], "ON", "OFF", 2);
  if (on < 0) return RC_SYNTAX;
  const char* word = on ? "ON" : "OFF";
  int rc = ccSetConfigManager(c->transaction, on);
  switch (rc) {
    case 0: Tell(c, 3012, word); return RC_OK;
    case 3: Tell(c, 3013, word); return RC_EXISTS;
    case 8: Tell(c, 3014); return RC_INVALIDUSE;
    case 9: Tell(c, 3015); return RC_INVALIDUSE;
    default: return Common(c, rc);
  }
}

int AdmSetConfigRefresh(admCmdDesc* c) {
  if (int rc = OneSetting(c); rc != RC_OK) return rc;
  int minutes = 0;
  if (!Minutes(c->tokens[2], &minutes)) {
    Tell(c, 3006, "0", "10000");
    return RC_SYNTAX;
  }
  int rc = ccSetConfigRefresh(c->transaction, minutes);
  if (rc == 0) {
    Tell(c, 3016, c->tokens[2]);
    return RC_OK;
  }
  return Common(c, rc);
}

// DEFINE and UPDATE PROFILE share their operands.
static int DefineOrUpdate(admCmdDesc* c, bool update) {
  if (int rc = Begin(c, true, 3, 3); rc != RC_OK) return rc;
  if (update && c->tokenCount < 4) {
    Tell(c, 2022);
    return RC_SYNTAX;
  }
  const std::string name = Upper(c->tokens[2]);
  if (TooLong(c, name)) return RC_SYNTAX;
  std::string description;
  bool described = false;
  for (int i = c->firstKeyword; i < c->tokenCount; ++i) {
    if (KeywordOf(c, i, {{"DESCRIPTION", 4}}) < 0) return RC_SYNTAX;
    description = c->values[i];
    described = true;
    if (description.size() > kDescriptionMax) {
      Tell(c, 3003, "255");
      return RC_SYNTAX;
    }
  }
  const char* d = described ? description.c_str() : nullptr;
  // What differs between the two: the message of success, and the result
  // each answers with its own message (the profile exists; is not there).
  struct Answers {
    int done, refused, refusal, code;
  };
  const Answers a = update ? Answers{3019, 4, 3020, RC_NOTFOUND} : Answers{3017, 3, 3018, RC_SYNTAX};
  int rc = update ? ccUpdateProfile(c->transaction, CC_LOCAL_SERVER, name.c_str(), d, 0, 0, 0)
                  : ccDefineProfile(c->transaction, CC_LOCAL_SERVER, name.c_str(), d, 0, 1, 0);
  if (rc == 0) {
    Tell(c, a.done, name.c_str());
    return RC_OK;
  }
  if (rc == a.refused) {
    Tell(c, a.refusal, name.c_str());
    return a.code;
  }
  return Common(c, rc);
}

int AdmDefineProfile(admCmdDesc* c) { return DefineOrUpdate(c, false); }
int AdmUpdateProfile(admCmdDesc* c) { return DefineOrUpdate(c, true); }

int AdmCopyProfile(admCmdDesc* c) {
  if (int rc = Begin(c, true, 4, 4); rc != RC_OK) return rc;
  const std::string source = Upper(c->tokens[2]);
  const std::string target = Upper(c->tokens[3]);
  if (TooLong(c, source) || TooLong(c, target)) return RC_SYNTAX;
  int rc = ccCopyProfile(c->transaction, source.c_str(), target.c_str());
  switch (rc) {
    case 0: Tell(c, 3021, source.c_str(), target.c_str()); return RC_OK;
    case 3: Tell(c, 3018, target.c_str()); return RC_EXISTS;
    case 4: Tell(c, 3020, source.c_str()); return RC_NOTFOUND;
    default: return Common(c, rc);
  }
}

int AdmLockProfile(admCmdDesc* c) {
  if (int rc = Begin(c, true, 3, 4); rc != RC_OK) return rc;
  const std::string typed = c->tokens[2];
  if (TooLong(c, typed)) return RC_SYNTAX;
  int minutes = 60;
  if (c->positionalCount == 4 && !Minutes(c->tokens[3], &minutes)) {
    Tell(c, 3022, "0", "10000");
    return RC_SYNTAX;
  }
  return EachProfile(c, typed, true, minutes);
}

int AdmUnlockProfile(admCmdDesc* c) {
  if (int rc = Begin(c, true, 3, 3); rc != RC_OK) return rc;
  const std::string typed = c->tokens[2];
  if (TooLong(c, typed)) return RC_SYNTAX;
  return EachProfile(c, typed, false, 0);
}

int AdmDeleteProfile(admCmdDesc* c) {
  if (int rc = Begin(c, true, 3, 3); rc != RC_OK) return rc;
  const std::string name = Upper(c->tokens[2]);
  if (TooLong(c, name)) return RC_SYNTAX;
  int force = 0;
  for (int i = c->firstKeyword; i < c->tokenCount; ++i) {
    if (KeywordOf(c, i, {{"FORCE", 1}}) < 0) return RC_SYNTAX;
    if ((force = Choice(c, c->values[i], "YES", "NO", 1)) < 0) return RC_SYNTAX;
  }
  int rc = ccDeleteProfile(c->transaction, CC_LOCAL_SERVER, name.c_str(), force);
  switch (rc) {
    case 0: Tell(c, 3026, name.c_str()); return RC_OK;
    case 4: Tell(c, 3020, name.c_str()); return RC_NOTFOUND;
    case 8: Tell(c, 3027, name.c_str()); return RC_INVALIDUSE;
    case 18: Tell(c, 3028, name.c_str()); return RC_INVALIDUSE;
    default: return Common(c, rc);
  }
}

int AdmQueryProfile(admCmdDesc* c) {
  if (c->positionalCount <= 1) {
    Tell(c, 2022);
    return RC_SYNTAX;
  }
  if (c->positionalCount >= 4) {
    Tell(c, 2023, c->tokens[3]);
    return RC_SYNTAX;
  }
  std::string pattern;
  if (c->positionalCount == 3) {
    if (TooLong(c, c->tokens[2])) return RC_SYNTAX;
    pattern = Encoded(c->tokens[2]);
  }
  std::string server;
  bool useLocal = true, detailed = false;
  for (int i = c->firstKeyword; i < c->tokenCount; ++i) {
    int k = KeywordOf(c, i, {{"SERVER", 4}, {"USELOCAL", 4}, {"FORMAT", 1}});
    if (k < 0) return RC_SYNTAX;
    if (k == 0) {
      server = Upper(c->values[i]);
      if (server.size() > kServerMax) {
        Tell(c, 3004, "64");
        return RC_SYNTAX;
      }
    } else if (k == 1) {
      int v = Choice(c, c->values[i], "YES", "NO", 1);
      if (v < 0) return RC_SYNTAX;
      useLocal = v == 1;
    } else {
      int v = Choice(c, c->values[i], "DETAILED", "STANDARD", 1);
      if (v < 0) return RC_SYNTAX;
      detailed = v == 1;
    }
  }
  int configMgr = 0, managed = 0;
  ccGetStatusInfo(&configMgr, &managed, nullptr, nullptr);
  PackedDate now;
  LocalDate(&now);

  std::string manager, key;
  bool remote = false;
  if (managed) {
    char m[CC_NAME_SIZE] = "";
    ccGetConfigMgr(m);
    if (!server.empty() && server != m) {
      manager = server;
      remote = true;
    } else {
      manager = m;
      remote = true;
      if (useLocal) {
        int found = 0;
        if (ccMatchProfiles(c->transaction, m, c->positionalCount == 3 ? c->tokens[2] : nullptr, &found, nullptr) !=
            0)
          return RC_ERROR;
        if (found) {
          remote = false;
          key = m;
        }
      }
    }
  } else if (configMgr) {
    char own[ADM_CMD_NAME_SIZE + 1] = "";
    admGetServerName(own);
    manager = own;
    if (server.empty() || server == own) key = CC_LOCAL_SERVER;
    else {
      manager = server;
      remote = true;
    }
  } else {
    if (server.empty()) {
      Tell(c, 3007, "SERVER");
      return RC_SYNTAX;
    }
    manager = server;
    remote = true;
  }

  if (remote) {
    RemoteReader r;
    const std::string typed = c->positionalCount == 3 ? Upper(c->tokens[2]) : "";
    r.q.configMgr = manager.c_str();
    r.q.profile = typed.c_str();
    r.q.assocs = detailed ? 1 : 0;
    int rc = ccOpenRemoteProfileQuery(&r.q);
    if (rc == 1) {
      Tell(c, 2026);
      return RC_NOMEMORY;
    }
    if (rc == 19) {
      Tell(c, 3089, manager.c_str());
      return RC_NOTAVAILABLE;
    }
    if (rc != 0) {
      Tell(c, 2032);
      return RC_ERROR;
    }
    int rows = 0;
    Profile p;
    while ((rc = GetRemoteProfile(&r, detailed, &p)) == 0) {
      if (rows++ == 0) Header(c->outputStream, detailed);
      Row(c->outputStream, detailed, manager, p);
    }
    ccCloseRemoteProfileQuery(&r.q);
    return EndOfQuery(c, rc, rows, manager);
  }
  ProfileQueryBlock q{};
  int rc = OpenQuery(c, &q, key.c_str(), pattern.empty() ? nullptr : pattern.data(), pattern.size());
  if (rc != RC_OK) return rc;
  int rows = 0;
  Profile p;
  while ((rc = GetLocalProfile(c, &q, detailed, now, &p)) == 0) {
    if (rows++ == 0) Header(c->outputStream, detailed);
    Row(c->outputStream, detailed, manager, p);
  }
  ccCloseProfileQuery(&q);
  return EndOfQuery(c, rc, rows, manager);
}
