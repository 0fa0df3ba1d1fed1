// DEFINE, DELETE and QUERY SUBSCRIPTION, DELETE and QUERY SUBSCRIBER, the
// PROFASSOCIATION commands and NOTIFY SUBSCRIBERS: authority, role,
// operands, one operation of the subscription or association data model
// and its result as numbered messages and a return code.
#include <cstring>
#include <string>
#include <vector>

#include "command/script.h"
#include "contract/adm.h"
#include "identity/ident.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/wildcard.h"
#include "policy/pm.h"
#include "schedule/cs.h"
#include "server/admreply_int.h"
#include "server/cc.h"
#include "server/cc_int.h"
#include "contract/sm_srvdef.h"

namespace {

// The limits appear again as the texts "30" and "64" in the messages of the two length checks, and
// must be changed there as well.
constexpr size_t kProfileMax = 30;
constexpr size_t kServerMax = 64;
constexpr int kKinds = 7;

using admreply::Tell;
using admreply::Upper;

// Prepares a typed pattern for matching: upper case first, then encoding in place, which leaves
// the length of the string unchanged.
std::string Encoded(const std::string& typed) {
  std::string p = Upper(typed.c_str());
  EncodePattern(p.data(), static_cast<int>(p.size()));
  return p;
}

constexpr auto Common = admreply::CommonFailure;
constexpr auto Authority = admreply::AuthSystem;

using admreply::NeedConfigMgr;

// The opposite of NeedConfigMgr: subscriptions of its own are refused on a server that is itself a
// configuration manager.
int RefuseOnConfigMgr(admCmdDesc* c) {
  if (!ccIsConfigMgr()) return RC_OK;
  Tell(c, 3001);
  return RC_INVALIDUSE;
}

// Positional counts: at least `least`, at most `most` tokens before the
// keywords.
using admreply::Counts;

bool ProfileTooLong(admCmdDesc* c, const std::string& name) {
  if (name.size() <= kProfileMax) return false;
  Tell(c, 3002, "30");
  return true;
}

bool ServerTooLong(admCmdDesc* c, const std::string& name) {
  if (name.size() <= kServerMax) return false;
  Tell(c, 3005, "64");
  return true;
}

// The keyword of token i among `words` (name, minimum), or -1 after 2020.
int KeywordOf(admCmdDesc* c, int i, std::initializer_list<std::pair<const char*, int>> words) {
  const std::string token = Upper(c->tokens[i]);
  int k = 0;
  for (const auto& w : words) {
    // The first word that fits decides, and its position in the list is the result. A keyword that
    // fits but has no value leaves the loop and gets the same message as an unknown one.
    if (Abbrev(token.c_str(), w.first, w.second)) {
      if (c->values[i] == nullptr || c->values[i][0] == '\0') break;
      return k;
    }
    ++k;
  }
  Tell(c, 2020, c->tokens[i]);
  return -1;
}

// The query block's strings come with a length, so the copy doesn't depend on a terminator. A null
// pointer gives an empty string.
std::string Str(const char* p, int32_t n) { return p != nullptr ? std::string(p, static_cast<size_t>(n)) : ""; }

void LastUpdate(OutputStream* out, const PackedDate& d) {
  // Years are stored relative to 1900, so 124 is shown as 2024. Year 0 stands for no date, and the
  // column is then skipped to keep the table aligned.
  if (d.year == 0) outTabSkip(out, 423);
  else outTabDateTime(out, 423, d.year + 1900, d.mon, d.day, d.hour, d.min, d.sec);
}

// ---------------------------------------------------------------------------
// The association commands
// ---------------------------------------------------------------------------

struct KindWords {
  const char* keyword;
  int minimum;
  // Message numbers of one kind. For a define, m1 says that nothing matched, m2 that the match-all
  // association was made, m3 that a single one was made and m4 that nothing was new. For a delete,
  // d1 says that there was nothing to remove, d2 that match-all was removed and d3 that a single
  // one was.
  int m1, m2, m3, m4, d1, d2, d3;
};

// The position in this table is the kind code itself: ParseAssoc passes its index to MatchObjects,
// which compares it with the CC_KIND_ values, and on to the association calls. Rows must therefore
// stay in the order of those codes. The minimum lengths keep similar words apart: SERV is enough
// for SERVERS, but SERVERGROUPS needs at least SERVERG.
const KindWords kKindWords[kKinds] = {
    {"ADMINS", 3, 3039, 3040, 3041, 3042, 3067, 3068, 3069},
    {"DOMAINS", 2, 3043, 3044, 3045, 3046, 3070, 3071, 3072},
    {"ADSCHEDS", 5, 3047, 3048, 3049, 3050, 3073, 3074, 3075},
    {"SCRIPTS", 3, 3051, 3052, 3053, 3054, 3076, 3077, 3078},
    {"CLOPTSETS", 3, 3055, 3056, 3057, 3058, 3079, 3080, 3081},
    {"SERVERS", 4, 3059, 3060, 3061, 3062, 3082, 3083, 3084},
    {"SERVERGROUPS", 7, 3063, 3064, 3065, 3066, 3085, 3086, 3087},
};

// One entry per kind, filled by ParseAssoc. Kinds whose keyword was not typed keep given at false
// and are skipped by the commands.
struct KindRequest {
  bool given = false;
  bool matchAll = false;
  std::vector<std::string> names;
};

// Takes over the list: its names are copied and the list is freed in one piece, so the caller must
// not use it afterwards. A null list adds nothing.
void TakeList(slist list, std::vector<std::string>* out) {
  for (int i = 0; list != nullptr && list[i] != nullptr; ++i) out->emplace_back(list[i]);
  if (list != nullptr) PK_FREE(list);
}

// The existing objects of a kind matching the comma-separated list: 0, or
// non-zero when the matching failed.
int MatchObjects(tmTxnDesc* t, int kind, std::string list, std::vector<std::string>* names) {
  slist found = nullptr;
  int rc = 0;
  switch (kind) {
    case CC_KIND_ADMIN: rc = admMatchAdmins(t, list.data(), &found); break;
    case CC_KIND_DOMAIN: rc = pmMatchDomains(t, list.data(), &found); break;
    case CC_KIND_ADMIN_SCHEDULE: rc = csMatchAdScheds(t, list.c_str(), &found); break;
    // This matcher fills the vector directly, so there is no list to take over and the function
    // returns at once.
    case CC_KIND_SCRIPT: return adm::script::admMatchScripts(t, list.c_str(), names);
    case CC_KIND_OPTION_SET: rc = admMatchClOptSets(t, list.c_str(), &found); break;
    case CC_KIND_SERVER: rc = admMatchServers(t, list.c_str(), &found); break;
    default: rc = admMatchSrvGroups(t, list.c_str(), &found); break;
  }
  // The schedule matcher answers 4 when nothing matched.
  if (kind == CC_KIND_ADMIN_SCHEDULE && rc == 4 && found == nullptr) rc = 0;
  // Runs after a failure too, so that a list returned along with an error code is still freed.
  TakeList(found, names);
  return rc;
}

// Looks for an item that is exactly an asterisk once blanks are trimmed. In "A, *" the first item
// is "A" and the second, " *", becomes "*" and gives true; "A*" is an ordinary pattern and does
// not count.
bool HasMatchAllItem(const std::string& list) {
  size_t start = 0;
  // With no comma left, the item runs to the end of the text and start becomes size + 1, which
  // ends the loop. The test allows start to equal the size, so an empty item after a trailing
  // comma is still looked at.
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    std::string item = list.substr(start, comma - start);
    while (!item.empty() && item.front() == ' ') item.erase(item.begin());
    while (!item.empty() && item.back() == ' ') item.pop_back();
    if (item == "*") return true;
    start = comma + 1;
  }
  return false;
}

// Operands of both association commands; `existing` matches the objects,
// otherwise the profile's associations.
int ParseAssoc(admCmdDesc* c, bool existing, std::string* profile, KindRequest* kinds) {
  // Authority and role are checked before any operand, so a caller without them learns nothing
  // about the command's syntax or the profile.
  if (int rc = Authority(c); rc != RC_OK) return rc;
  if (int rc = NeedConfigMgr(c); rc != RC_OK) return rc;
  if (int rc = Counts(c, 3, 3); rc != RC_OK) return rc;
  // Three tokens are the two command words and the profile. A fourth must follow, because the
  // command needs at least one kind keyword.
  if (c->tokenCount < 4) {
    Tell(c, 2022);
    return RC_SYNTAX;
  }
  *profile = Upper(c->tokens[2]);
  if (ProfileTooLong(c, *profile)) return RC_SYNTAX;
  for (int i = c->firstKeyword; i < c->tokenCount; ++i) {
    const std::string token = Upper(c->tokens[i]);
    int kind = -1;
    for (int k = 0; k < kKinds && kind < 0; ++k)
      if (Abbrev(token.c_str(), kKindWords[k].keyword, kKindWords[k].minimum)) kind = k;
    if (kind < 0) {
      Tell(c, 2020, c->tokens[i]);
      return RC_SYNTAX;
    }
    if (c->values[i] == nullptr || c->values[i][0] == '\0') {
      Tell(c, 2020, kKindWords[kind].keyword);
      return RC_SYNTAX;
    }
    KindRequest& r = kinds[kind];
    // The first use of a keyword counts and later ones are ignored, though an empty value has
    // already been refused above even for a repeated keyword.
    if (r.given) continue;
    r.given = true;
    const std::string list = Upper(c->values[i]);
    int rc = 0;
    if (existing) {
      rc = MatchObjects(c->transaction, kind, list, &r.names);
    } else {
      slist found = nullptr;
      // The association matcher is handed a writable copy, so the list is still intact for the
      // match-all test below.
      std::string copy = list;
      rc = ccMatchProfAssoc(c->transaction, copy.data(), profile->c_str(), kind, &found);
      TakeList(found, &r.names);
    }
    if (rc != 0) {
      Tell(c, 2032);
      return RC_ERROR;
    }
    // Decided from the typed list and not from the matches, so an asterisk counts even when no
    // object of the kind exists.
    r.matchAll = HasMatchAllItem(list);
  }
  return RC_OK;
}

const char kMatchAll[2] = {static_cast<char>(CC_MATCH_ALL), '\0'};

}  // namespace

int AdmDefineProfAssoc(admCmdDesc* c) {
  std::string profile;
  KindRequest kinds[kKinds];
  if (int rc = ParseAssoc(c, true, &profile, kinds); rc != RC_OK) return rc;
  for (int k = 0; k < kKinds; ++k) {
    const KindRequest& r = kinds[k];
    if (!r.given) continue;
    const KindWords& w = kKindWords[k];
    // The administrator SERVER_CONSOLE is dropped from the matches and gets no association by
    // name. A list that matches only this one therefore ends like a list that matches nothing.
    std::vector<std::string> names;
    for (const std::string& n : r.names)
      if (!(k == CC_KIND_ADMIN && n == "SERVER_CONSOLE")) names.push_back(n);
    // An asterisk is valid without any existing object, because the match-all association names
    // none.
    if (names.empty() && !r.matchAll) {
      Tell(c, w.m1);
      return RC_SYNTAX;
    }
    // Tells whether anything new was defined for this kind. Associations that are already there
    // don't count as errors, and if there was nothing else the m4 message says so.
    bool changed = false;
    // One association: 1 defined, 0 there already, -1 when the command
    // ends with *answer.
    auto define = [&](const char* object, int* answer) {
      int rc = ccDefineProfAssoc(c->transaction, CC_LOCAL_SERVER, profile.c_str(), k, object);
      if (rc == 0) return 1;
      if (rc == 3) return 0;
      if (rc == 4) {
        Tell(c, 3020, profile.c_str());
        *answer = RC_NOTFOUND;
      } else {
        *answer = Common(c, rc);
      }
      return -1;
    };
    int answer = RC_OK;
    // An asterisk defines the match-all association first and then one for each existing object as
    // well, just as the default profile is built.
    if (r.matchAll) {
      int defined = define(kMatchAll, &answer);
      if (defined < 0) return answer;
      if (defined) {
        Tell(c, w.m2, profile.c_str());
        changed = true;
      }
    }
    for (const std::string& n : names) {
      int defined = define(n.c_str(), &answer);
      if (defined < 0) return answer;
      if (defined) {
        // With match-all the single associations go in without a message each; the one for
        // match-all speaks for the whole list.
        if (!r.matchAll) Tell(c, w.m3, n.c_str(), profile.c_str());
        changed = true;
      }
    }
    if (!changed) Tell(c, w.m4, profile.c_str());
  }
  return RC_OK;
}

int AdmDeleteProfAssoc(admCmdDesc* c) {
  std::string profile;
  KindRequest kinds[kKinds];
  if (int rc = ParseAssoc(c, false, &profile, kinds); rc != RC_OK) return rc;
  // Confirmation is asked for only when the profile has subscribers, or when the check for them
  // failed, since the answer is then unknown. Nothing has been deleted at this point, and the 1
  // returned marks the command as waiting for an answer.
  if (c->prompt != 0) {
    int found = 0;
    int rc = cc::TestSubscription(c->transaction, CC_LOCAL_SERVER, nullptr, profile.c_str(), sLock, &found, nullptr);
    if (rc != 0 || found) {
      outPromptf(c->outputStream, 3088, profile.c_str());
      return 1;
    }
  }
  for (int k = 0; k < kKinds; ++k) {
    const KindRequest& r = kinds[k];
    if (!r.given) continue;
    const KindWords& w = kKindWords[k];
    // The names were matched against the profile's associations and not against existing objects,
    // so an empty result means that there is nothing to delete.
    if (r.names.empty() && !r.matchAll) {
      Tell(c, w.d1, profile.c_str());
      return RC_SYNTAX;
    }
    // Match-all is removed with a single call, and the names that matched the list are not deleted
    // one by one here.
    if (r.matchAll) {
      int rc = ccDeleteProfAssoc(c->transaction, CC_LOCAL_SERVER, profile.c_str(), k, kMatchAll);
      if (rc == 0) {
        Tell(c, w.d2, profile.c_str());
        continue;
      }
      // Code 15 means that the association wasn't there. It is reported but doesn't end the
      // command, so the remaining kinds are still handled.
      if (rc == 15) {
        Tell(c, w.d1, profile.c_str());
        continue;
      }
      if (rc == 4) {
        Tell(c, 3020, profile.c_str());
        return RC_NOTFOUND;
      }
      return Common(c, rc);
    }
    bool removed = false;
    for (const std::string& n : r.names) {
      int rc = ccDeleteProfAssoc(c->transaction, CC_LOCAL_SERVER, profile.c_str(), k, n.c_str());
      if (rc == 0) {
        Tell(c, w.d3, n.c_str(), profile.c_str());
        removed = true;
      } else if (rc == 4) {
        Tell(c, 3020, profile.c_str());
        return RC_NOTFOUND;
      } else if (rc != 15) {
        return Common(c, rc);
      }
    }
    // Reached when each matched association answered 15, so that the kind still gets one message.
    if (!removed) Tell(c, w.d1, profile.c_str());
  }
  return RC_OK;
}

// ---------------------------------------------------------------------------
// Subscriptions
// ---------------------------------------------------------------------------

int AdmDefineSubscription(admCmdDesc* c) {
  if (int rc = Authority(c); rc != RC_OK) return rc;
  if (int rc = RefuseOnConfigMgr(c); rc != RC_OK) return rc;
  if (int rc = Counts(c, 3, 3); rc != RC_OK) return rc;
  const std::string profile = Upper(c->tokens[2]);
  if (ProfileTooLong(c, profile)) return RC_SYNTAX;
  std::string server;
  for (int i = c->firstKeyword; i < c->tokenCount; ++i) {
    if (KeywordOf(c, i, {{"SERVER", 4}}) < 0) return RC_SYNTAX;
    server = Upper(c->values[i]);
    if (ServerTooLong(c, server)) return RC_SYNTAX;
  }
  // An omitted SERVER keyword is passed as null and not as an empty name. If the keyword is
  // repeated, the last value is the one used.
  int rc = ccDefineSubscription(c->transaction, server.empty() ? nullptr : server.c_str(), profile.c_str());
  switch (rc) {
    case 0: Tell(c, 3030, profile.c_str()); return RC_OK;
    case 3: Tell(c, 3031, profile.c_str()); return RC_EXISTS;
    case 4: Tell(c, 3020, profile.c_str()); return RC_NOTFOUND;
    case 11: Tell(c, 3033, server.c_str()); return RC_INVALIDUSE;
    case 12: Tell(c, 3032); return RC_NOTFOUND;
    case 13: Tell(c, 3034, server.c_str()); return RC_INVALIDUSE;
    // When no server was typed, the message takes the name from the global record. The buffer
    // starts out empty because ccGetConfigMgr may return without writing to it.
    case 19: {
      char mgr[CC_NAME_SIZE] = "";
      if (server.empty()) ccGetConfigMgr(mgr);
      Tell(c, 3089, server.empty() ? mgr : server.c_str());
      return RC_NOTAVAILABLE;
    }
    default: return Common(c, rc);
  }
}

int AdmDeleteSubscription(admCmdDesc* c) {
  if (int rc = Authority(c); rc != RC_OK) return rc;
  if (int rc = RefuseOnConfigMgr(c); rc != RC_OK) return rc;
  if (int rc = Counts(c, 3, 3); rc != RC_OK) return rc;
  const std::string profile = Upper(c->tokens[2]);
  if (ProfileTooLong(c, profile)) return RC_SYNTAX;
  // Objects are kept unless DISCARDOBJECTS is given as YES or a leading part of it. When the
  // keyword is repeated, the last value applies.
  int discard = 0;
  for (int i = c->firstKeyword; i < c->tokenCount; ++i) {
    if (KeywordOf(c, i, {{"DISCARDOBJECTS", 7}}) < 0) return RC_SYNTAX;
    const std::string v = Upper(c->values[i]);
    if (Abbrev(v.c_str(), "YES", 1)) discard = 1;
    else if (Abbrev(v.c_str(), "NO", 1)) discard = 0;
    else {
      Tell(c, 2020, c->values[i]);
      return RC_SYNTAX;
    }
  }
  int rc = ccDeleteSubscription(c->transaction, profile.c_str(), discard, c->outputStream);
  switch (rc) {
    case 0: Tell(c, 3037, profile.c_str()); return RC_OK;
    case 4: Tell(c, 3038, profile.c_str()); return RC_NOTFOUND;
    case 17: Tell(c, 3011, profile.c_str()); return RC_INUSE;
    default: return Common(c, rc);
  }
}

int AdmDeleteSubscriber(admCmdDesc* c) {
  if (int rc = Authority(c); rc != RC_OK) return rc;
  if (int rc = NeedConfigMgr(c); rc != RC_OK) return rc;
  if (int rc = Counts(c, 3, 3); rc != RC_OK) return rc;
  // The command takes no keywords, so any fourth token is refused, whether or not it has a value.
  if (c->tokenCount >= 4) {
    Tell(c, 2023, c->tokens[3]);
    return RC_SYNTAX;
  }
  const std::string server = Upper(c->tokens[2]);
  // Server names are upper-case letters, digits and _ . - + only.
  bool valid = !server.empty() && server.size() <= kServerMax;
  for (char ch : server)
    if (!((ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '.' || ch == '-' || ch == '+'))
      valid = false;
  if (!valid) {
    Tell(c, 1657, server.c_str());
    return RC_SYNTAX;
  }
  int rc = ccDeleteSubscriptions(c->transaction, nullptr, server.c_str());
  switch (rc) {
    case 0: Tell(c, 3035, server.c_str()); return RC_OK;
    case 4: Tell(c, 3036, server.c_str()); return RC_NOTFOUND;
    default: return Common(c, rc);
  }
}

namespace {

// The rows of QUERY SUBSCRIPTION (`subscriber` false) or QUERY SUBSCRIBER.
int ListSubscriptions(admCmdDesc* c, const std::string& configMgr, const std::string& subscriberPattern,
                      const std::string& profilePattern, bool subscriber) {
  SubscriptionQueryBlock q{};
  // The block holds pointers into the four argument strings, so these have to stay unchanged until
  // the query is closed.
  q.configMgr = configMgr.c_str();
  q.configMgrLength = static_cast<int32_t>(configMgr.size());
  q.subscriber = subscriberPattern.c_str();
  q.subscriberLength = static_cast<int32_t>(subscriberPattern.size());
  q.profile = profilePattern.c_str();
  q.profileLength = static_cast<int32_t>(profilePattern.size());
  if (ccOpenSubscriptionQuery(c->transaction, &q) != 0) return RC_ERROR;
  char own[ADM_CMD_NAME_SIZE + 1] = "";
  admGetServerName(own);
  int rows = 0, rc = 0;
  OutputStream* out = c->outputStream;
  while ((rc = ccGetNextSubscription(&q)) == 0) {
    // The table is begun with the first row, so an empty result prints a message and no bare
    // headings. Subscribers get a fourth column for the state of their version.
    if (rows++ == 0) {
      outBeginTable(out, subscriber ? 4 : 3);
      outTabColumn(out, 15, 0, subscriber ? 25137 : 25133);
      outTabColumn(out, 15, 0, 25134);
      if (subscriber) outTabColumn(out, 12, 2, 25136);
      outTabColumn(out, 20, 2, 25167);
    }
    std::string first = subscriber ? Str(q.outSubscriber, q.outSubscriberLength)
                                   : Str(q.outConfigMgr, q.outConfigMgrLength);
    // Rows store the local marker in place of this server's name, and the reader is shown the real
    // name.
    if (first == CC_LOCAL_SERVER) first = own;
    outTabString(out, subscriber ? 1199 : 1190, first.data(), static_cast<int>(first.size()));
    const std::string profile = Str(q.outProfile, q.outProfileLength);
    outTabString(out, 1191, profile.data(), static_cast<int>(profile.size()));
    if (subscriber) {
      // Compares the subscriber's version with that of the profile. Version 3 against profile
      // version 5 gives a negative order and text 23402, equal versions give 23401, and a higher
      // subscriber version gives 23515.
      const int order = cc::Cmp64(q.version, q.profileVersion);
      outTabText(out, 1200, order == 0 ? 23401 : order < 0 ? 23402 : 23515);
    }
    LastUpdate(out, q.lastUpdate);
  }
  // Closed before the code is examined, so the error return and the two normal ones all leave the
  // query closed. Code 14 is the regular end of the rows.
  ccCloseSubscriptionQuery(&q);
  if (rc != 14) return Common(c, rc);
  if (rows == 0) {
    Tell(c, 2034);
    return RC_NOTFOUND;
  }
  outEndTable(out);
  return RC_OK;
}

}  // namespace

int AdmQuerySubscription(admCmdDesc* c) {
  const bool configMgr = ccIsConfigMgr() != 0, managed = ccIsManagedServer() != 0;
  // A server with both roles is let through, as it has a configuration manager whose profiles can
  // be listed.
  if (configMgr && !managed) {
    Tell(c, 3001);
    return RC_INVALIDUSE;
  }
  // Without a configuration manager there can be no subscriptions, so the answer is the same as
  // for a query that finds nothing.
  if (!configMgr && !managed) {
    Tell(c, 2034);
    return RC_NOTFOUND;
  }
  if (c->positionalCount <= 1) {
    Tell(c, 2022);
    return RC_SYNTAX;
  }
  // The query knows no keywords. The test on the token count also catches one typed in place of a
  // fourth operand.
  if (c->positionalCount >= 4 || c->tokenCount >= 4) {
    Tell(c, 2023, c->tokens[3]);
    return RC_SYNTAX;
  }
  std::string pattern = Encoded("*");
  if (c->positionalCount == 3) {
    if (ProfileTooLong(c, c->tokens[2])) return RC_SYNTAX;
    pattern = Encoded(c->tokens[2]);
  }
  char mgr[CC_NAME_SIZE] = "";
  ccGetConfigMgr(mgr);
  // The manager's name is passed as plain text because it is one known name, while the subscriber
  // and the profile are encoded as patterns.
  return ListSubscriptions(c, mgr, Encoded(CC_LOCAL_SERVER), pattern, false);
}

// The mirror image of QUERY SUBSCRIPTION: the local marker stands on the manager's side, and the
// subscribing servers are matched by a pattern. Both operands default to an asterisk, so a bare
// command lists all subscribers.
int AdmQuerySubscriber(admCmdDesc* c) {
  if (int rc = NeedConfigMgr(c); rc != RC_OK) return rc;
  if (int rc = Counts(c, 2, 3); rc != RC_OK) return rc;
  std::string servers = Encoded("*");
  if (c->positionalCount == 3) {
    if (ServerTooLong(c, c->tokens[2])) return RC_SYNTAX;
    servers = Encoded(c->tokens[2]);
  }
  std::string profiles = Encoded("*");
  for (int i = c->firstKeyword; i < c->tokenCount; ++i) {
    if (KeywordOf(c, i, {{"PROFILE", 5}}) < 0) return RC_SYNTAX;
    if (ProfileTooLong(c, c->values[i])) return RC_SYNTAX;
    profiles = Encoded(c->values[i]);
  }
  return ListSubscriptions(c, CC_LOCAL_SERVER, servers, profiles, true);
}

int AdmNotifySubscribers(admCmdDesc* c) {
  if (int rc = Authority(c); rc != RC_OK) return rc;
  if (int rc = NeedConfigMgr(c); rc != RC_OK) return rc;
  if (int rc = Counts(c, 2, 2); rc != RC_OK) return rc;
  std::string list;
  // Separates an omitted PROFILE keyword, which is passed on as null, from a typed list.
  bool given = false;
  for (int i = c->firstKeyword; i < c->tokenCount; ++i) {
    if (KeywordOf(c, i, {{"PROFILE", 5}}) < 0) return RC_SYNTAX;
    list = Upper(c->values[i]);
    if (ProfileTooLong(c, list)) return RC_SYNTAX;
    given = true;
  }
  int rc = ccNotifySubscribers(c->transaction, given ? list.c_str() : nullptr);
  switch (rc) {
    case 0: Tell(c, 3092); return RC_OK;
    case 20: Tell(c, 3093); return RC_NOTFOUND;
    default: return Common(c, rc);
  }
}
