// GRANT AUTHORITY and REVOKE AUTHORITY of the server role: the operands, the
// administrator's present authority, the refusals and the plan of rows to
// insert or remove. The rows are those of identity/authority_rows.cpp; see
// identity/README.md, "Administrators".
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "contract/adm.h"
#include "identity/ident.h"
#include "identity/admin_int.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "policy/pm.h"
#include "schedule/cs.h"
#include "server/cc.h"
#include "storage/ss.h"
#include "table/tb.h"

using namespace adm;

namespace {

using Names = std::vector<std::string>;

OutputStream* Out(admCmdDesc* c) { return c->outputStream; }

// One bit per class word, so that a CLASSES list becomes a single mask: POLICY,NODE gives 2 | 32 =
// 34. Both commands test that mask together with the Given flags and the present authority.
enum ClassBit : unsigned {
  kSystem = 1, kPolicy = 2, kStorage = 4, kOperator = 8, kAnalyst = 16, kNode = 32,
};

// The Given flags are kept apart from the lists because a list can be empty although its operand
// was typed. An operand given with an empty list is still a restricted request; judged by the list
// alone it would look omitted and could widen to the whole class.
struct Operands {
  unsigned classes = 0;
  bool classesGiven = false;
  bool domainsGiven = false, poolsGiven = false, nodesGiven = false;
  Names domains, pools, nodes;
  int owner = 0;  // AUTHORITY=OWNER
};

// What the administrator holds now.
struct Held {
  // ReadHeld sets at most one of the two flags of the policy and storage pairs. When system is
  // true the other flags were not looked up, so false there does not mean that no such row exists.
  bool system = false;
  bool policyUnrestricted = false, policyRestricted = false;
  bool storageUnrestricted = false, storageRestricted = false;
  bool analyst = false, operatorAuth = false, client = false;
};

// Takes over the null-terminated list of a match call: the names are copied into strings before
// the array is freed, so callers keep no pointer into it. A null list becomes an empty vector.
Names TakeList(slist list) {
  Names names;
  if (list == nullptr) return names;
  for (int i = 0; list[i] != nullptr; ++i) names.emplace_back(list[i]);
  PK_FREE(list);
  return names;
}

int MatchFailed(admCmdDesc* c) {
  outTextf(Out(c), 2032, c->commandName);
  return RC_ERROR;
}

// Expects a value already in upper case, as ParseOperands passes it. The mask is cleared at the
// start, so of two CLASSES operands the later one counts and the two are not merged.
int ParseClasses(admCmdDesc* c, char* value, unsigned* classes) {
  *classes = 0;
  // The minimum is the shortest abbreviation taken. SYSTEM and STORAGE need two letters because
  // they share the first one: SY and ST are told apart, while a bare S matches neither and is
  // refused.
  struct Item {
    const char* word;
    int minimum;
    unsigned bit;
  } items[] = {{"SYSTEM", 2, kSystem},   {"POLICY", 1, kPolicy},   {"STORAGE", 2, kStorage},
               {"OPERATOR", 1, kOperator}, {"ANALYST", 1, kAnalyst}, {"NODE", 1, kNode}};
  std::string list = value;
  if (list.empty()) {
    outTextf(Out(c), 2155, c->commandName, "");
    return RC_SYNTAX;
  }
  size_t start = 0;
  for (;;) {
    size_t comma = list.find(',', start);
    // For SYS,POL the first comma is at 3, so the item is SYS and start becomes 4; the next search
    // finds no comma, the item is POL, and the mask ends as 1 | 2 = 3.
    std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    unsigned bit = 0;
    for (const Item& i : items)
      if (!item.empty() && Abbrev(item.c_str(), i.word, i.minimum)) {
        bit = i.bit;
        break;
      }
    // An empty item matches no word, so a doubled or trailing comma is refused too: after POLICY,
    // the next start equals the length, substr yields an empty string and message 2155 follows.
    if (bit == 0) {
      outTextf(Out(c), 2155, c->commandName, item.c_str());
      return RC_SYNTAX;
    }
    *classes |= bit;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return RC_OK;
}

// Walks the keyword tokens and stops at the first bad one. Patterns are resolved to names here,
// inside the command's transaction, so the later steps work on names and not on patterns.
// CommonStart has already refused keywords without a value.
int ParseOperands(admCmdDesc* c, Operands* o) {
  for (int i = c->firstKeyword; i < c->tokenCount; ++i) {
    char *key = nullptr, *value = nullptr;
    if (int rc = KeywordAt(c, i, &key, &value); rc != RC_OK) return rc;
    StrUpper(value);
    if (Abbrev(key, "CLASSES", 2)) {
      int rc = ParseClasses(c, value, &o->classes);
      if (rc != RC_OK) return rc;
      o->classesGiven = true;
    } else if (Abbrev(key, "DOMAINS", 2)) {
      // DOMAINS and NODES exclude each other. Each branch looks for the other's flag, so the pair
      // is refused in either order, with 2122 or 2123 depending on which came second. NodesNamed
      // relies on this when it chooses one source of nodes.
      if (o->nodesGiven) {
        outTextf(Out(c), 2122, c->commandName);
        return RC_SYNTAX;
      }
      slist list = nullptr;
      if (pmMatchDomains(c->transaction, value, &list) != 0) return MatchFailed(c);
      o->domains = TakeList(list);
      o->domainsGiven = true;
    } else if (Abbrev(key, "STGPOOLS", 3)) {
      char** list = nullptr;
      if (ssMatchPools(c->transaction, value, &list) != 0) return MatchFailed(c);
      o->pools = TakeList(list);
      o->poolsGiven = true;
    } else if (Abbrev(key, "NODES", 1)) {
      if (o->domainsGiven) {
        outTextf(Out(c), 2123, c->commandName);
        return RC_SYNTAX;
      }
      slist list = nullptr;
      if (admMatchNodeNames(c->transaction, value, &list) != 0) return MatchFailed(c);
      o->nodes = TakeList(list);
      o->nodesGiven = true;
    } else if (Abbrev(key, "AUTHORITY", 1)) {
      // ACCESS is also what applies when AUTHORITY is omitted, since owner starts at 0. The value
      // matters for the NODE class; the other classes do not read it.
      if (Abbrev(value, "ACCESS", 1)) o->owner = 0;
      else if (Abbrev(value, "OWNER", 1)) o->owner = 1;
      else {
        outTextf(Out(c), 2124, c->commandName, value);
        return RC_SYNTAX;
      }
    } else {
      outTextf(Out(c), 2020, c->commandName, key);
      return RC_SYNTAX;
    }
  }
  return RC_OK;
}

// The authority tables of one command, opened in its transaction.
struct Tables {
  TableHandle* admins = nullptr;
  TableHandle* system = nullptr;
  TableHandle* policy = nullptr;
  TableHandle* storage = nullptr;
  TableHandle* analyst = nullptr;
  TableHandle* operatorTable = nullptr;
  TableHandle* client = nullptr;
};

// Looks up by the first key column alone, so in a table with several rows per id any one of them
// answers. firstNull reports whether that row's second column is null, which in the scoped tables
// marks unrestricted authority.
bool HasRow(TableHandle* table, int32_t id, bool* firstNull) {
  char buffer[TB_ROW_BUFFER_SIZE];
  ColumnVector row[kAuthColumns] = {};
  row[0] = Int32(id);
  if (tbAbbrev(table, row, 1, buffer, sizeof buffer) != TB_OK) return false;
  if (firstNull != nullptr) *firstNull = IsNull(row[1]);
  return true;
}

Held ReadHeld(const Tables& t, int32_t id) {
  Held h;
  // System authority ends the reading early. The grant of it removes the rows of the other
  // classes, and both commands test h.system before they look at the other flags.
  if (HasRow(t.system, id, nullptr)) {
    h.system = true;
    return h;
  }
  bool unrestricted = false;
  // One row is enough to tell the two kinds apart because they are not mixed: an unrestricted
  // grant deletes the restricted rows first, and a restricted grant is refused while an
  // unrestricted row is held. Keep both halves of that rule when changing the grant.
  if (HasRow(t.policy, id, &unrestricted)) (unrestricted ? h.policyUnrestricted : h.policyRestricted) = true;
  if (HasRow(t.storage, id, &unrestricted)) (unrestricted ? h.storageUnrestricted : h.storageRestricted) = true;
  h.analyst = HasRow(t.analyst, id, nullptr);
  h.operatorAuth = HasRow(t.operatorTable, id, nullptr);
  h.client = HasRow(t.client, id, nullptr);
  return h;
}

// Matches the full key (id, domain). An unrestricted row has a null domain and is not found this
// way, so the grant calls this when the administrator's policy authority is restricted.
bool HoldsDomain(TableHandle* policy, int32_t id, const char* domain) {
  ColumnVector row[kAuthColumns] = {};
  row[0] = Int32(id);
  row[1] = Text(domain);
  return tbFetch(policy, row, nullptr, 0) == TB_OK;
}

// The common start of both commands: RC_OK with the administrator's name,
// id, operands, tables and present authority.
struct Start {
  // Stays null until the operands' form has been accepted. AdmGrantAuth uses that to recognize a
  // command that CommonStart has already answered with RC_OK.
  char* name = nullptr;
  int32_t id = 0;
  Operands operands;
  Tables tables;
  Held held;
};

// The order matters: the issuer's own authority is checked before anything is parsed, the name and
// operands before locks are asked for, and the target's rows are read last, under the lock. A
// failure is reported here, so callers just return the code.
int CommonStart(admCmdDesc* c, bool grant, Start* s) {
  int rc = admAuthSystem(c->transaction, c->adminName);
  if (rc != ADM_AUTH_OK) {
    if (rc == ADM_AUTH_REFUSED) {
      outTextf(Out(c), 2035, c->commandName, c->adminName);
      return RC_NOAUTH;
    }
    outTextf(Out(c), 2032, c->commandName);
    return RC_ERROR;
  }
  bool keywords = c->firstKeyword < c->tokenCount;
  // A grant that names an administrator and nothing else is answered here with message 2160 and
  // RC_OK. The name in s stays null, which tells AdmGrantAuth to stop; without that test it would
  // go on with id 0 and no open tables.
  if (grant && c->positionalCount == 3 && !keywords) {
    outTextf(Out(c), 2160, c->commandName, StrUpper(c->tokens[2]));
    return RC_OK;
  }
  // A revoke may come without keywords, where it means every authority; a grant may not. Three
  // positional words are required, the third being the administrator's name.
  if (c->positionalCount < 3 || (grant && !keywords)) {
    outTextf(Out(c), 2022, c->commandName);
    return RC_SYNTAX;
  }
  if (c->positionalCount > 3) {
    outTextf(Out(c), 2023, c->commandName, c->tokens[3]);
    return RC_SYNTAX;
  }
  // A keyword typed without a value is refused before ParseOperands, which upper-cases each value
  // in place.
  for (int i = c->firstKeyword; i < c->tokenCount; ++i)
    if (c->values[i] == nullptr) {
      outTextf(Out(c), 2023, c->commandName, c->tokens[i]);
      return RC_SYNTAX;
    }
  s->name = StrUpper(c->tokens[2]);
  if (!admValidAdminName(s->name)) {
    outTextf(Out(c), 2154, c->commandName, s->name);
    return RC_SYNTAX;
  }
  rc = ParseOperands(c, &s->operands);
  if (rc != RC_OK) return rc;
  const Operands& o = s->operands;
  // A request for the NODE class alone skips the managed-object check below. Pools disqualify it,
  // because STGPOOLS acts on storage authority even without the STORAGE class. A revoke without
  // operands has mask 0, so it is checked too.
  bool onlyNode = o.classes == kNode && !o.poolsGiven;
  if (!onlyNode) {
    int inProfile = 0;
    switch (ccChangeObject(c->transaction, s->name, CC_OBJECT_ADMIN, 1, &inProfile)) {
      case 0: break;
      case CC_CHANGE_NO_LOG: outTextf(Out(c), 2027, c->commandName); return RC_NOLOG;
      case CC_CHANGE_NO_DB: outTextf(Out(c), 2028, c->commandName); return RC_NODB;
      case CC_CHANGE_LOCK_REFUSED: outTextf(Out(c), 2033, c->commandName); return RC_NOLOCK;
      case CC_CHANGE_MANAGED: outTextf(Out(c), grant ? 3220 : 3221, c->commandName, s->name); return RC_INUSE;
      default: outTextf(Out(c), 2032, c->commandName); return RC_ERROR;
    }
  }
  // The exclusive lock on the name is taken before the administrator's row and authority rows are
  // read, so that two commands for the same administrator do not both decide from the same earlier
  // state.
  if (AdmLockAdmin(c->transaction, s->name, xLock) != 0) {
    outTextf(Out(c), 2033, c->commandName);
    return RC_NOLOCK;
  }
  Tables& t = s->tables;
  struct {
    const char* table;
    TableHandle** handle;
  } opens[] = {{kAdmins, &t.admins},         {kSystemAdmins, &t.system},   {kPolicyAdmins, &t.policy},
               {kStorageAdmins, &t.storage}, {kAnalystAdmins, &t.analyst}, {kOperatorAdmins, &t.operatorTable},
               {kClientAdmins, &t.client}};
  for (auto& open : opens)
    if (OpenAdminTable(c->transaction, open.table, open.handle) != 0) {
      outTextf(Out(c), 2032, c->commandName);
      return RC_ERROR;
    }
  ColumnVector row[ADM_ADMIN_COLUMNS];
  char buffer[TB_ROW_BUFFER_SIZE];
  rc = FetchAdmin(t.admins, s->name, row, buffer);
  if (rc != 0) return ServiceOutcome(c, rc, s->name);
  // The authority tables are keyed by this number and not by the name, so the administrator's own
  // row has to be fetched before ReadHeld can run.
  s->id = tbIntColumn(row[AC_ID], 0);
  s->held = ReadHeld(t, s->id);
  return RC_OK;
}

// A revoke service's answer inside a command: 0 and 4 go on (RC_OK).
int RevokeOutcome(admCmdDesc* c, int rc, const char* name) {
  // Finding nothing to remove is no failure here: callers may ask for the removal of a class
  // without knowing whether rows exist. A caller that must tell the cases apart looks at the
  // service's own code first.
  if (rc == 0 || rc == ADM_ADMIN_NOT_FOUND) return RC_OK;
  if (rc == ADM_ADMIN_LAST_SYSTEM) {
    outTextf(Out(c), 2164, c->commandName, name);
    return RC_INUSE;
  }
  return ServiceOutcome(c, rc == ADM_ADMIN_NOT_FOUND ? ADM_ADMIN_FAILURE : rc, name);
}

// Inserts an authority row (id, [scope,] now, issuer): RC_OK, or the
// outcome; `*duplicate` tells a row that was there already.
int InsertRow(admCmdDesc* c, TableHandle* table, const char* tableName, int32_t id, const char* scope,
              bool scoped, bool* duplicate) {
  PackedDate now;
  LocalDate(&now);
  unsigned char nowBytes[PACKED_DATE_LENGTH];
  DateToBytes(now, nowBytes);
  ColumnVector row[kAuthColumns] = {};
  int column = 0;
  row[column++] = Int32(id);
  // A scoped table has the layout id, scope, date, issuer; an unscoped one has id, date, issuer.
  // With scoped true and a null scope the second column is stored as null, and this is the
  // unrestricted row that ReadHeld recognizes.
  if (scoped) row[column++] = scope != nullptr ? Text(scope) : ColumnVector{};
  row[column++] = Bytes(nowBytes, PACKED_DATE_LENGTH);
  row[column] = Text(c->adminName);
  int rc = tbInsert(table, row);
  // A caller that passes the pointer accepts a row already present and gets RC_OK with the flag
  // set. With a null pointer the same duplicate goes to TableOutcome as an error.
  if (duplicate != nullptr) *duplicate = rc == TB_DUPLICATE;
  if (rc == TB_OK || (rc == TB_DUPLICATE && duplicate != nullptr)) return RC_OK;
  return TableOutcome(c, rc, 102, tableName, __LINE__);
}

// The node's id, or 0 after the diagnostic when it cannot be found.
int32_t NodeId(admCmdDesc* c, const std::string& node) {
  int32_t id = 0;
  if (admGetNodeIdForNodeName(c->transaction, node.c_str(), &id) == 0 && id != 0) return id;
  OUT_DIAG("%s: Could not access information for node %s.~", c->commandName, node.c_str());
  return 0;
}

// The nodes of the domains (null-terminated array for the match).
int DomainNodes(admCmdDesc* c, const Names& domains, Names* nodes) {
  std::vector<const char*> list;
  // The array holds pointers into the strings of domains, so that vector must stay unchanged until
  // the match call returns.
  for (const std::string& d : domains) list.push_back(d.c_str());
  list.push_back(nullptr);
  slist names = nullptr;
  if (domains.empty()) {
    nodes->clear();
    return RC_OK;
  }
  if (admMatchDomainNodes(c->transaction, "*", list.data(), &names) != 0) return MatchFailed(c);
  *nodes = TakeList(names);
  return RC_OK;
}

// The nodes that NODES names, or those of the domains DOMAINS names: RC_OK
// with at least one, else RC_NOTFOUND after message 2034, or a failure.
int NodesNamed(admCmdDesc* c, const Operands& o, Names* nodes) {
  *nodes = o.nodes;
  // DOMAINS serves as the source when NODES was not typed. When neither was, the domain list is
  // empty, no nodes result and the command ends with message 2034.
  if (!o.nodesGiven) {
    int rc = DomainNodes(c, o.domains, nodes);
    if (rc != RC_OK) return rc;
  }
  if (nodes->empty()) {
    outTextf(Out(c), 2034, c->commandName);
    return RC_NOTFOUND;
  }
  return RC_OK;
}

// Schedules owned by the administrator, before system or policy rows go:
// RC_OK to go on, RC_PROMPTED, or a failure.
int ScheduleCheck(admCmdDesc* c, const char* name) {
  int owns = 0;
  int rc = OwnedSchedules(c, name, &owns);
  if (rc != RC_OK) return rc;
  if (!owns) return RC_OK;
  // With prompting on, the command stops here with RC_PROMPTED, before any authority row was
  // touched. Without it the owner is told by message 2237 and the revoke goes on.
  if (c->prompt) {
    outPromptf(Out(c), 2239, name);
    return RC_PROMPTED;
  }
  outTextf(Out(c), 2237, name);
  return RC_OK;
}

}  // namespace

// ===========================================================================
// GRANT AUTHORITY
// ===========================================================================

int AdmGrantAuth(admCmdDesc* c) {
  Start s;
  int rc = CommonStart(c, true, &s);
  if (rc != RC_OK || s.name == nullptr) return rc;
  Operands& o = s.operands;
  // This is the state as read by CommonStart; it is not refreshed when rows are removed further
  // down. The decisions below therefore all rest on what was held before the command.
  const Held& h = s.held;
  const char* name = s.name;
  tmTxnDesc* txn = c->transaction;

  if (h.system) {
    outTextf(Out(c), 2156, c->commandName, name);
    return RC_EXISTS;
  }
  // SYSTEM must stand alone: SYSTEM,POLICY gives 1 | 2 = 3, which differs from kSystem and is
  // refused, as is SYSTEM with any of the three scope operands.
  if ((o.classes & kSystem) && (o.classes != kSystem || o.domainsGiven || o.poolsGiven || o.nodesGiven)) {
    outTextf(Out(c), 2157, c->commandName);
    return RC_SYNTAX;
  }
  // Unrestricted policy authority leaves nothing for a domain or a node to add, so both requests
  // are refused. This also keeps restricted rows from being stored beside the unrestricted one.
  if (h.policyUnrestricted && (o.domainsGiven || (o.classes & kNode))) {
    outTextf(Out(c), 2158, c->commandName, name);
    return RC_EXISTS;
  }
  if (h.storageUnrestricted && o.poolsGiven) {
    outTextf(Out(c), 2159, c->commandName, name);
    return RC_EXISTS;
  }

  // The plan is fixed before any row changes. POLICY without DOMAINS means the whole class, with
  // DOMAINS the named ones. STGPOOLS by itself asks for storage authority, whereas DOMAINS needs
  // POLICY or NODE beside it. A class already held is dropped from the plan instead of failing the
  // command.
  bool grantSystem = (o.classes & kSystem) != 0;
  bool grantPolicyAll = (o.classes & kPolicy) && !o.domainsGiven && !h.policyUnrestricted;
  bool grantPolicySome = (o.classes & kPolicy) && o.domainsGiven;
  bool grantStorageAll = (o.classes & kStorage) && !o.poolsGiven && !h.storageUnrestricted;
  bool grantStorageSome = o.poolsGiven;
  bool grantAnalyst = (o.classes & kAnalyst) && !h.analyst;
  bool grantOperator = (o.classes & kOperator) && !h.operatorAuth;
  bool grantNode = (o.classes & kNode) != 0;

  // Rows that the new authority includes go first.
  if (grantSystem) {
    // A null scope removes every row of the class, and node id 0 every client row of both kinds.
    // Classes not held answer not found, which RevokeOutcome lets pass. The system row goes in
    // after all of them, so a failure on the way ends before it is written.
    rc = RevokeOutcome(c, RevokePolicyAuthority(txn, s.id, nullptr), name);
    if (rc == RC_OK) rc = RevokeOutcome(c, RevokeStorageAuthority(txn, s.id, nullptr), name);
    if (rc == RC_OK) rc = RevokeOutcome(c, RevokeAnalystAuthority(txn, s.id), name);
    if (rc == RC_OK) rc = RevokeOutcome(c, RevokeOperatorAuthority(txn, s.id), name);
    if (rc == RC_OK) rc = RevokeOutcome(c, RevokeClientAdminAuthority(txn, s.id, 0, 0), name);
    if (rc != RC_OK) return rc;
    rc = InsertRow(c, s.tables.system, kSystemAdmins, s.id, nullptr, false, nullptr);
    if (rc != RC_OK) return rc;
    outTextf(Out(c), 2076, name);
    return RC_OK;
  }
  if (grantPolicyAll) {
    rc = RevokeOutcome(c, RevokePolicyAuthority(txn, s.id, nullptr), name);
    // Policy authority over all domains takes the place of client authority too, so every client
    // row of the administrator goes, whatever its node.
    if (rc == RC_OK) rc = RevokeOutcome(c, RevokeClientAdminAuthority(txn, s.id, 0, 0), name);
    if (rc != RC_OK) return rc;
  } else if (grantPolicySome) {
    Names nodes;
    rc = DomainNodes(c, o.domains, &nodes);
    if (rc != RC_OK) return rc;
    for (const std::string& node : nodes) {
      int32_t nodeId = NodeId(c, node);
      if (nodeId == 0) continue;
      // Given a node id, the service deletes rows of the asked kind alone, so it is called once
      // for access (0) and once for owner (1). A node without either row passes through as not
      // found.
      rc = RevokeOutcome(c, RevokeClientAdminAuthority(txn, s.id, nodeId, 0), name);
      if (rc == RC_OK) rc = RevokeOutcome(c, RevokeClientAdminAuthority(txn, s.id, nodeId, 1), name);
      if (rc != RC_OK) return rc;
    }
  }
  if (grantStorageAll) {
    rc = RevokeOutcome(c, RevokeStorageAuthority(txn, s.id, nullptr), name);
    if (rc != RC_OK) return rc;
  }

  // Client authority over what the administrator's policy authority covers
  // already is not granted again.
  if (grantNode && h.policyRestricted) {
    Names domains;
    for (const std::string& d : o.domains) {
      if (HoldsDomain(s.tables.policy, s.id, d.c_str())) outTextf(Out(c), 2136, name, d.c_str());
      else domains.push_back(d);
    }
    // When POLICY is granted in the same command the list must stay whole, because the policy
    // insertion further down reads it as well; domains already held are passed over there as
    // duplicates.
    if (!grantPolicySome) o.domains = domains;
    Names nodes;
    for (const std::string& node : o.nodes) {
      int32_t nodeId = NodeId(c, node);
      char domain[ADM_DOMAIN_SIZE] = {};
      // The node's own domain decides: a node in a domain the administrator already holds is
      // reported and dropped. A node whose id or domain cannot be found stays in the list.
      if (nodeId != 0 && pmDomainNameForNode(txn, nodeId, domain) == 0 &&
          HoldsDomain(s.tables.policy, s.id, domain)) {
        outTextf(Out(c), 2137, name, domain, node.c_str());
        continue;
      }
      nodes.push_back(node);
    }
    o.nodes = nodes;
  }

  // Set by each step that stored a row. It separates a command that changed something from one
  // whose requests were all held already.
  bool granted = false;
  // One class's rows: the unrestricted one (a null scope) or one per name,
  // a name held already passed over.
  auto grantRows = [&](TableHandle* table, const char* tableName, bool all, bool some, const Names& scopes,
                       int allMessage, int someMessage) {
    if (all) {
      // No duplicate pointer is passed: the earlier rows of this class were deleted above, so an
      // existing row here is an error. The restricted branch below does pass one, as names already
      // held are expected there.
      int r = InsertRow(c, table, tableName, s.id, nullptr, true, nullptr);
      if (r == RC_OK) {
        outTextf(Out(c), allMessage, name);
        granted = true;
      }
      return r;
    }
    for (size_t i = 0; some && i < scopes.size(); ++i) {
      bool duplicate = false;
      int r = InsertRow(c, table, tableName, s.id, scopes[i].c_str(), true, &duplicate);
      if (r != RC_OK) return r;
      if (duplicate) continue;
      outTextf(Out(c), someMessage, name, scopes[i].c_str());
      granted = true;
    }
    return static_cast<int>(RC_OK);
  };
  // Serves the classes without a scope column. Their rows were looked up by ReadHeld, and a class
  // already held arrives here with wanted false.
  auto grantRow = [&](bool wanted, TableHandle* table, const char* tableName, int message) {
    if (!wanted) return static_cast<int>(RC_OK);
    int r = InsertRow(c, table, tableName, s.id, nullptr, false, nullptr);
    if (r == RC_OK) {
      outTextf(Out(c), message, name);
      granted = true;
    }
    return r;
  };
  rc = grantRows(s.tables.policy, kPolicyAdmins, grantPolicyAll, grantPolicySome, o.domains, 2077, 2078);
  if (rc == RC_OK)
    rc = grantRows(s.tables.storage, kStorageAdmins, grantStorageAll, grantStorageSome, o.pools, 2079, 2080);
  if (rc == RC_OK) rc = grantRow(grantAnalyst, s.tables.analyst, kAnalystAdmins, 2081);
  if (rc == RC_OK) rc = grantRow(grantOperator, s.tables.operatorTable, kOperatorAdmins, 2082);
  if (rc != RC_OK) return rc;
  if (grantNode) {
    Names nodes;
    if ((rc = NodesNamed(c, o, &nodes)) != RC_OK) return rc;
    PackedDate now;
    LocalDate(&now);
    unsigned char nowBytes[PACKED_DATE_LENGTH];
    DateToBytes(now, nowBytes);
    for (const std::string& node : nodes) {
      int32_t nodeId = NodeId(c, node);
      if (nodeId == 0) continue;
      ColumnVector row[kAuthColumns] = {};
      row[0] = Int32(s.id);
      row[1] = Int32(nodeId);
      char scratch[TB_ROW_BUFFER_SIZE];
      // An existing row for this node is deleted first, so that a new grant replaces it. A change
      // from access to owner thus leaves one row with the new kind, date and issuer, and not a
      // duplicate key. A row that was not there is fine.
      int del = tbDelete(s.tables.client, row, scratch, sizeof scratch);
      if (del != TB_OK && del != TB_NOT_FOUND) return TableOutcome(c, del, 104, kClientAdmins, __LINE__);
      // The same vector served the delete, so the columns behind the key are cleared before the
      // new row is built in it. The last column set below holds the kind: 1 for owner, 0 for
      // access.
      for (int col = 2; col < kAuthColumns; ++col) row[col] = ColumnVector{};
      row[0] = Int32(s.id);
      row[1] = Int32(nodeId);
      row[2] = Bytes(nowBytes, PACKED_DATE_LENGTH);
      row[3] = Text(c->adminName);
      row[4] = Int8(o.owner ? 1 : 0);
      int ins = tbInsert(s.tables.client, row);
      if (ins != TB_OK) return TableOutcome(c, ins, 102, kClientAdmins, __LINE__);
      outTextf(Out(c), o.owner ? 2125 : 2126, c->commandName, name, node.c_str());
      granted = true;
    }
  }
  // Reaching the end with nothing stored, for instance when ANALYST was asked for and is already
  // held, answers 2160 and RC_EXISTS.
  if (granted) return RC_OK;
  outTextf(Out(c), 2160, c->commandName, name);
  return RC_EXISTS;
}

// ===========================================================================
// REVOKE AUTHORITY
// ===========================================================================

int AdmRevokeAuth(admCmdDesc* c) {
  Start s;
  int rc = CommonStart(c, false, &s);
  if (rc != RC_OK) return rc;
  const Operands& o = s.operands;
  const Held& h = s.held;
  const char* name = s.name;
  tmTxnDesc* txn = c->transaction;

  // For a system administrator the revoke can name SYSTEM or nothing. The mask drops the system
  // bit: SYSTEM,POLICY is 3 & ~1 = 2, so it is refused, while SYSTEM alone leaves 0 and passes.
  if (h.system && ((o.classes & ~kSystem) != 0 || o.domainsGiven || o.poolsGiven || o.nodesGiven)) {
    outTextf(Out(c), 2161, c->commandName, name);
    return RC_INUSE;
  }
  // An unrestricted row has no domain to take away, so removing single domains from it is refused.
  // The storage test that follows does the same for pools.
  if (h.policyUnrestricted && o.domainsGiven) {
    outTextf(Out(c), 2158, c->commandName, name);
    return RC_INUSE;
  }
  if (h.storageUnrestricted && o.poolsGiven) {
    outTextf(Out(c), 2159, c->commandName, name);
    return RC_INUSE;
  }

  // Without classes or scopes, every class is to go. The flags are then set without looking at
  // what is held, since classes without rows answer not found and produce no message.
  bool everything = !o.classesGiven && !o.domainsGiven && !o.poolsGiven && !o.nodesGiven;
  bool system = false, policyAll = false, policySome = false, storageAll = false, storageSome = false;
  bool analyst = false, operatorAuth = false, nodeAll = false, nodeSome = false;
  if (everything) {
    policyAll = storageAll = system = analyst = operatorAuth = nodeAll = true;
  } else if ((o.classes & kSystem) && h.system) {
    system = true;
  } else {
    bool policyAsked = (o.classes & kPolicy) != 0;
    policyAll = policyAsked && !o.domainsGiven && (h.policyUnrestricted || h.policyRestricted);
    policySome = policyAsked && o.domainsGiven && h.policyRestricted;
    bool storageAsked = (o.classes & kStorage) != 0;
    storageAll = storageAsked && !o.poolsGiven && (h.storageUnrestricted || h.storageRestricted);
    // As in the grant, STGPOOLS is enough without the STORAGE class. A class that was named but is
    // not held stays false, and if nothing else applies the command ends with 2162.
    storageSome = o.poolsGiven && h.storageRestricted;
    analyst = (o.classes & kAnalyst) && h.analyst;
    operatorAuth = (o.classes & kOperator) && h.operatorAuth;
    nodeSome = (o.classes & kNode) != 0;
  }

  // The question about owned schedules comes before the first removal, so a prompted command has
  // changed nothing. It is asked when system or policy authority is both named for removal and
  // really held.
  if ((system && h.system) || ((policyAll || policySome) && (h.policyUnrestricted || h.policyRestricted))) {
    rc = ScheduleCheck(c, name);
    if (rc != RC_OK) return rc;
  }

  bool revoked = false;
  // Prints the message and counts the removal on result 0 alone. Not found comes back as RC_OK
  // without a message, so a loop over domains or pools goes on to the next name; other results
  // stop it.
  auto apply = [&](int result, int message, const char* scope) {
    if (result == 0) {
      if (scope != nullptr) outTextf(Out(c), message, name, scope);
      else outTextf(Out(c), message, name);
      revoked = true;
    }
    return RevokeOutcome(c, result, name);
  };
  // System authority goes first. RevokeSystemAuthority reports when no system row is left in the
  // table, and RevokeOutcome turns that into message 2164 and RC_INUSE, which ends the command
  // here.
  if (system && h.system) {
    rc = apply(RevokeSystemAuthority(txn, s.id), 2083, nullptr);
    if (rc != RC_OK) return rc;
  }
  if (policyAll) rc = apply(RevokePolicyAuthority(txn, s.id, nullptr), 2084, nullptr);
  for (size_t i = 0; rc == RC_OK && policySome && i < o.domains.size(); ++i)
    rc = apply(RevokePolicyAuthority(txn, s.id, o.domains[i].c_str()), 2085, o.domains[i].c_str());
  if (rc == RC_OK && storageAll) rc = apply(RevokeStorageAuthority(txn, s.id, nullptr), 2086, nullptr);
  for (size_t i = 0; rc == RC_OK && storageSome && i < o.pools.size(); ++i)
    rc = apply(RevokeStorageAuthority(txn, s.id, o.pools[i].c_str()), 2087, o.pools[i].c_str());
  if (rc == RC_OK && analyst) rc = apply(RevokeAnalystAuthority(txn, s.id), 2088, nullptr);
  if (rc == RC_OK && operatorAuth) rc = apply(RevokeOperatorAuthority(txn, s.id), 2089, nullptr);
  if (rc != RC_OK) return rc;

  if (nodeAll) {
    // Each pass fetches one remaining row by the administrator's id and removes it, until none is
    // found. It ends because every pass deletes at least the row it has just read.
    for (;;) {
      ColumnVector row[kAuthColumns] = {};
      row[0] = Int32(s.id);
      char buffer[TB_ROW_BUFFER_SIZE];
      int found = tbAbbrev(s.tables.client, row, 1, buffer, sizeof buffer);
      if (found == TB_NOT_FOUND) break;
      if (found != TB_OK) return TableOutcome(c, found, 106, kClientAdmins, __LINE__);
      int32_t nodeId = tbIntColumn(row[1], 0);
      // The kind is taken from the row itself, since the service skips rows of the other kind when
      // a node id is given. AUTHORITY is not consulted on this path.
      int owner = tbIntColumn(row[4], 0) == 1 ? 1 : 0;
      char node[ADM_NODE_NAME_MAX + 1] = {};
      // A node whose name cannot be found does not stop the removal: a diagnostic is written, the
      // row is still revoked by id, and the message carries whatever the name buffer holds.
      if (admNodeNameForId(txn, nodeId, node) != 0 || node[0] == '\0')
        OUT_DIAG("Cannot locate node name for id %d.~", static_cast<int>(nodeId));
      int result = RevokeClientAdminAuthority(txn, s.id, nodeId, owner);
      if (result == ADM_ADMIN_NOT_FOUND) return ServiceOutcome(c, ADM_ADMIN_FAILURE, name);  // would loop
      rc = RevokeOutcome(c, result, name);
      if (rc != RC_OK) return rc;
      outTextf(Out(c), owner ? 2127 : 2128, c->commandName, node, name);
      revoked = true;
    }
  } else if (nodeSome) {
    Names nodes;
    if ((rc = NodesNamed(c, o, &nodes)) != RC_OK) return rc;
    for (const std::string& node : nodes) {
      int32_t nodeId = NodeId(c, node);
      if (nodeId == 0) continue;
      // Here the kind comes from AUTHORITY, so revoking ACCESS leaves an owner row of the same
      // node in place. In that case the service answers not found, and the node is passed over
      // without a message.
      int result = RevokeClientAdminAuthority(txn, s.id, nodeId, o.owner);
      rc = RevokeOutcome(c, result, name);
      if (rc != RC_OK) return rc;
      if (result == 0) {
        outTextf(Out(c), o.owner ? 2127 : 2128, c->commandName, node.c_str(), name);
        revoked = true;
      }
    }
  }
  // Rows removed for any class make the command a success, even if other requested names had
  // nothing to remove.
  if (revoked) return RC_OK;
  outTextf(Out(c), 2162, c->commandName, name);
  return RC_NOTFOUND;
}
