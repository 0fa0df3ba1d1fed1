// The client option-set commands of the server role: DEFINE, UPDATE, DELETE
// and COPY CLOPTSET, DEFINE, DELETE and UPDATE CLIENTOPT, QUERY CLOPTSET and
// the two listings that the export of node definitions runs. A set is one
// row of Client.Optionset; its options are rows of Clientopt.Members keyed
// by (set id, option name, sequence number). See identity/README.md,
// "Client option sets".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "contract/adm.h"
#include "identity/ident.h"
#include "identity/option_sets.h"
#include "identity/node_cmd_int.h"
#include "identity/node_rec_int.h"
#include "identity/option_int.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/wildcard.h"
#include "server/cc.h"
#include "table/tb.h"

using namespace adm;

namespace {

constexpr int kOptSetObject = 4;  // the configuration object type of a client option set

OutputStream* Out(admCmdDesc* c) { return c->outputStream; }

// The set-name rule: upper-cased in place, 1 to 64 characters of A-Z 0-9
// and _ . - + &.
bool GoodName(char* name, size_t most) {
  StrUpper(name);
  size_t length = std::strlen(name);
  return length > 0 && length <= most && IsAlphaNumericStr(name);
}

int SetName(admCmdDesc* c, char* name) {
  if (GoodName(name, ADM_OPTSET_NAME_MAX)) return RC_OK;
  outTextf(Out(c), 2193, c->commandName, name);
  return RC_SYNTAX;
}

int OptionName(admCmdDesc* c, char* name) {
  if (GoodName(name, ADM_OPTION_NAME_MAX)) return RC_OK;
  outTextf(Out(c), 2056, c->commandName, name);
  return RC_SYNTAX;
}

int Positional(admCmdDesc* c, int wanted) {
  if (c->positionalCount < wanted + 2) return MissingArgument(c);
  if (c->positionalCount > wanted + 2) return ExtraArgument(c, c->tokens[wanted + 2]);
  return RC_OK;
}

int Authority(admCmdDesc* c) { return CmdPolicyAuthority(c, nullptr); }

// Asks the configuration side whether the set may change; `managed` is the
// refusal for a set that a configuration manager manages (0: go on).
int ConfigCheck(admCmdDesc* c, const char* name, int action, int managed, int* inProfile = nullptr) {
  int profile = 0;
  int rc = ccChangeObject(c->transaction, name, kOptSetObject, action, &profile);
  if (inProfile != nullptr) *inProfile = profile;
  switch (rc) {
    case 0:
      return RC_OK;
    case CC_CHANGE_MANAGED:
      if (managed == 0) return RC_OK;
      outTextf(Out(c), managed, c->commandName, name);
      return RC_INUSE;
    case CC_CHANGE_NO_LOG:
      outTextf(Out(c), 2027, c->commandName);
      return RC_NOLOG;
    case CC_CHANGE_NO_DB:
      outTextf(Out(c), 2028, c->commandName);
      return RC_NODB;
    case CC_CHANGE_LOCK_REFUSED:
      return CmdLockRefused(c);
    default:
      return CmdFailed(c);
  }
}

int Lock(admCmdDesc* c, const char* name, int mode) {
  return AdmLockOptSet(c->transaction, name, mode) == 0 ? RC_OK : CmdLockRefused(c);
}

// Opens `table`; a failure gives 101 and 14, or with `failed` also 2032
// and `failed`'s code.
int Open(admCmdDesc* c, const char* table, TableHandle** handle, int failed = 0, int line = __LINE__) {
  int rc = tbOpen(c->transaction, table, handle);
  if (rc == TB_OK) return RC_OK;
  outMsgf(101, __FILE__, line, rc, table);
  if (failed != 0) {
    outTextf(Out(c), 2032, c->commandName);
    return failed;
  }
  return RC_NOTAVAILABLE;
}

struct SetRow {
  ColumnVector row[ADM_OPTSET_COLUMNS] = {};
  char buffer[TB_ROW_BUFFER_SIZE];
};

// 0 with the row, 2 none, another code.
int FetchSet(TableHandle* sets, const char* name, SetRow* set) {
  KeyRow(set->row, ADM_OPTSET_COLUMNS, name);
  return tbFetch(sets, set->row, set->buffer, sizeof set->buffer);
}

int32_t SetId(const SetRow& set) { return tbIntColumn(set.row[1], -1); }

// One member row read back, with its texts kept.
struct Member {
  std::string option;
  int32_t sequence = 0;
  std::string value;
  int force = 0;
};

// The members of set `id` (of `option` only, when given), in key order.
int ReadMembers(TableHandle* members, int32_t id, const char* option, std::vector<Member>* out) {
  ColumnVector bound[2] = {Int32(id), option != nullptr ? Text(option) : ColumnVector{}};
  int count = option != nullptr ? 2 : 1;
  int rc = tbSearchBounds(members, bound, count, 0, bound, count, 0);
  if (rc != TB_OK) return rc;
  ColumnVector row[ADM_OPTION_COLUMNS];
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  while ((rc = tbFetchNext(members, row, buffer, sizeof buffer)) == TB_OK) {
    Member m;
    m.option = ColumnText(row[1]);
    m.sequence = tbIntColumn(row[2], 0);
    m.value = ColumnText(row[3]);
    m.force = tbIntColumn(row[4], 0) != 0 ? 1 : 0;
    out->push_back(m);
  }
  return rc == TB_NOT_FOUND ? TB_OK : rc;
}

void MemberRow(ColumnVector* row, int32_t id, const Member& m) {
  for (int i = 0; i < ADM_OPTION_COLUMNS; ++i) row[i] = ColumnVector{};
  row[0] = Int32(id);
  row[1] = Text(m.option.c_str());
  row[2] = Int32(m.sequence);
  row[3] = Text(m.value.c_str());
  row[4] = Int16(m.force);
}

// Deletes one member (a row already gone is passed over): 0 or the code.
int DeleteMember(TableHandle* members, int32_t id, const std::string& option, int32_t sequence) {
  ColumnVector row[ADM_OPTION_COLUMNS] = {};
  row[0] = Int32(id);
  row[1] = Text(option.c_str());
  row[2] = Int32(sequence);
  int rc = tbDelete(members, row, nullptr, 0);
  return rc == TB_NOT_FOUND ? TB_OK : rc;
}

// A decimal sequence number: true and `*number`.
bool SequenceNumber(const char* text, int32_t* number) {
  if (!IsNumericStr(text) || std::strlen(text) > 9) return false;
  *number = static_cast<int32_t>(std::strtol(text, nullptr, 10));
  return true;
}

// DESCRIPTION= of DEFINE and UPDATE CLOPTSET (the last one counts).
int DescriptionKeyword(admCmdDesc* c, const char** description) {
  for (int i = c->firstKeyword; i < c->tokenCount; ++i) {
    char* key = StrUpper(c->tokens[i]);
    const char* value = c->values[i];
    if (!Abbrev(key, "DESCRIPTION", 4) || value == nullptr || value[0] == '\0') return InvalidArgument(c, key);
    if (std::strlen(value) > static_cast<size_t>(ADM_OPTSET_DESCR_MAX)) {
      outTextf(Out(c), 2194, c->commandName, value);
      return RC_SYNTAX;
    }
    *description = value;
  }
  return RC_OK;
}

// UPDATE CLOPTSET's rewrite failing: a full database or log as every
// command reports it, any other answer the diagnostic and 14.
int RewriteFailure(admCmdDesc* c, int line, int number, int code) {
  if (code == TB_DB_FULL || code == TB_LOG_FULL) return CmdTableFailure(c, __FILE__, line, number, code, kSets);
  outMsgf(number, __FILE__, line, code, kSets);
  return RC_NOTAVAILABLE;
}

}  // namespace

// ---------------------------------------------------------------------------
// DEFINE, UPDATE, DELETE and COPY CLOPTSET
// ---------------------------------------------------------------------------

int AdmDefineOptionSet(admCmdDesc* c) {
  int rc = Positional(c, 1);
  if (rc != RC_OK) return rc;
  char* name = c->tokens[2];
  if ((rc = Authority(c)) != RC_OK || (rc = SetName(c, name)) != RC_OK || (rc = ConfigCheck(c, name, 2, 0)) != RC_OK)
    return rc;
  const char* description = nullptr;
  if ((rc = DescriptionKeyword(c, &description)) != RC_OK) return rc;
  if ((rc = Lock(c, name, xLock)) != RC_OK) return rc;
  TableHandle* sets = nullptr;
  if ((rc = Open(c, kSets, &sets)) != RC_OK) return rc;
  SetRow set;
  if (FetchSet(sets, name, &set) == TB_OK) {
    outTextf(Out(c), 2047, c->commandName, name);
    return RC_EXISTS;
  }
  int32_t id = 0;
  if ((rc = AdmAssignOptSetId(&id)) != 0) return rc;
  ColumnVector row[ADM_OPTSET_COLUMNS] = {};
  row[0] = Text(name);
  row[1] = Int32(id);
  if (description != nullptr) row[2] = Text(description);
  row[3] = Text(c->adminName);
  if ((rc = tbInsert(sets, row)) != TB_OK) return CmdTableFailure(c, __FILE__, __LINE__, 102, rc, kSets);
  outTextf(Out(c), 2046, c->commandName, name);
  return RC_OK;
}

int AdmUpdateOptionSet(admCmdDesc* c) {
  int rc = Positional(c, 1);
  if (rc != RC_OK) return rc;
  char* name = c->tokens[2];
  if ((rc = Authority(c)) != RC_OK || (rc = SetName(c, name)) != RC_OK ||
      (rc = ConfigCheck(c, name, 1, 3228)) != RC_OK)
    return rc;
  const char* description = nullptr;
  if ((rc = DescriptionKeyword(c, &description)) != RC_OK) return rc;
  if (description == nullptr) {
    outTextf(Out(c), 2031, c->commandName);
    return RC_SYNTAX;
  }
  if ((rc = Lock(c, name, xLock)) != RC_OK) return rc;
  TableHandle* sets = nullptr;
  if ((rc = Open(c, kSets, &sets)) != RC_OK) return rc;
  SetRow set;
  if (FetchSet(sets, name, &set) != TB_OK) {
    outTextf(Out(c), 2049, c->commandName, name);
    return RC_NOTFOUND;
  }
  std::string lastName = name;
  int32_t id = SetId(set);
  ColumnVector row[ADM_OPTSET_COLUMNS] = {};
  row[0] = Text(lastName.c_str());
  if ((rc = tbDelete(sets, row, nullptr, 0)) != TB_OK) return RewriteFailure(c, __LINE__, 104, rc);
  row[0] = Text(lastName.c_str());
  row[1] = Int32(id);
  row[2] = Text(description);
  row[3] = Text(c->adminName);
  if ((rc = tbInsert(sets, row)) != TB_OK) return RewriteFailure(c, __LINE__, 102, rc);
  outTextf(Out(c), 2054, c->commandName, name);
  return RC_OK;
}

int AdmDeleteOptionSet(admCmdDesc* c) {
  int rc = Positional(c, 1);
  if (rc != RC_OK) return rc;
  char* name = StrUpper(c->tokens[2]);
  if ((rc = Authority(c)) != RC_OK || (rc = SetName(c, name)) != RC_OK) return rc;
  int inProfile = 0;
  if ((rc = ConfigCheck(c, name, 0, 3227, &inProfile)) != RC_OK) return rc;
  if ((rc = Lock(c, name, xLock)) != RC_OK) return rc;
  TableHandle* sets = nullptr;
  TableHandle* members = nullptr;
  TableHandle* nodes = nullptr;
  if ((rc = Open(c, kSets, &sets)) != RC_OK || (rc = Open(c, kMembers, &members)) != RC_OK ||
      (rc = Open(c, kNodes, &nodes)) != RC_OK)
    return rc;
  SetRow set;
  if (FetchSet(sets, name, &set) != TB_OK) {
    outTextf(Out(c), 2049, c->commandName, name);
    return RC_NOTFOUND;
  }
  if (c->prompt) {
    if (inProfile) outPromptf(Out(c), 3010);
    return RC_PROMPTED;
  }
  int32_t id = SetId(set);

  NodeClearFailure failure;
  if (!ClearNodesNamingSet(c->transaction, nodes, name, &failure))
    return failure.diagnostic == 0 ? CmdLockRefused(c)
                                   : CmdTableFailure(c, __FILE__, __LINE__, failure.diagnostic, failure.code, kNodes);

  std::vector<Member> list;
  if ((rc = ReadMembers(members, id, nullptr, &list)) != TB_OK)
    return CmdTableFailure(c, __FILE__, __LINE__, 105, rc, kMembers);
  for (const Member& m : list)
    if ((rc = DeleteMember(members, id, m.option, m.sequence)) != TB_OK)
      return CmdTableFailure(c, __FILE__, __LINE__, 104, rc, kMembers);
  ColumnVector key[ADM_OPTSET_COLUMNS] = {};
  key[0] = Text(name);
  if ((rc = tbDelete(sets, key, nullptr, 0)) != TB_OK) return CmdTableFailure(c, __FILE__, __LINE__, 104, rc, kSets);
  outTextf(Out(c), 2048, c->commandName, name);
  return RC_OK;
}

int AdmCopyOptionSet(admCmdDesc* c) {
  if (c->tokenCount < 4 || c->positionalCount < 4) return MissingArgument(c);
  if (c->tokenCount > 4) return ExtraArgument(c, c->tokens[4]);
  char* from = c->tokens[2];
  char* to = c->tokens[3];
  int rc;
  if ((rc = Authority(c)) != RC_OK || (rc = SetName(c, from)) != RC_OK || (rc = SetName(c, to)) != RC_OK ||
      (rc = ConfigCheck(c, to, 2, 0)) != RC_OK)
    return rc;
  if ((rc = Lock(c, from, sLock)) != RC_OK || (rc = Lock(c, to, xLock)) != RC_OK) return rc;
  TableHandle* sets = nullptr;
  TableHandle* members = nullptr;
  if ((rc = Open(c, kSets, &sets, RC_NOTAVAILABLE)) != RC_OK ||
      (rc = Open(c, kMembers, &members, RC_NOTAVAILABLE)) != RC_OK)
    return rc;
  SetRow target;
  if (FetchSet(sets, to, &target) == TB_OK) {
    outTextf(Out(c), 2047, c->commandName, to);
    return RC_EXISTS;
  }
  SetRow source;
  if (FetchSet(sets, from, &source) != TB_OK) {
    outTextf(Out(c), 2049, c->commandName, from);
    return RC_NOTFOUND;
  }
  int32_t id = 0;
  if ((rc = AdmAssignOptSetId(&id)) != 0) return rc;
  int32_t fromId = SetId(source);
  source.row[0] = Text(to);
  source.row[1] = Int32(id);
  if ((rc = tbInsert(sets, source.row)) != TB_OK) return CmdTableFailure(c, __FILE__, __LINE__, 102, rc, kSets);
  std::vector<Member> list;
  if ((rc = ReadMembers(members, fromId, nullptr, &list)) != TB_OK)
    return CmdTableFailure(c, __FILE__, __LINE__, 105, rc, kMembers);
  for (const Member& m : list) {
    ColumnVector row[ADM_OPTION_COLUMNS];
    MemberRow(row, id, m);
    if ((rc = tbInsert(members, row)) != TB_OK) return CmdTableFailure(c, __FILE__, __LINE__, 102, rc, kMembers);
  }
  outTextf(Out(c), 2055, c->commandName, from, to);
  return RC_OK;
}

// ---------------------------------------------------------------------------
// DEFINE, DELETE and UPDATE CLIENTOPT
// ---------------------------------------------------------------------------

namespace {

// What the three CLIENTOPT commands do first: authority, the names' rules
// and the configuration check; then the set's lock, both tables and the
// set's row.
struct ClientOptTarget {
  TableHandle* sets = nullptr;
  TableHandle* members = nullptr;
  int32_t id = 0;
};

int CheckClientOpt(admCmdDesc* c, char* set, char* option) {
  int rc;
  if ((rc = Authority(c)) != RC_OK || (rc = SetName(c, set)) != RC_OK) return rc;
  StrUpper(option);
  return ConfigCheck(c, set, 1, 3229);
}

int OpenClientOpt(admCmdDesc* c, const char* set, ClientOptTarget* t) {
  int rc;
  if ((rc = Lock(c, set, xLock)) != RC_OK || (rc = Open(c, kSets, &t->sets)) != RC_OK ||
      (rc = Open(c, kMembers, &t->members)) != RC_OK)
    return rc;
  SetRow row;
  if (FetchSet(t->sets, set, &row) != TB_OK) {
    outTextf(Out(c), 2049, c->commandName, set);
    return RC_NOTFOUND;
  }
  t->id = SetId(row);
  return RC_OK;
}

}  // namespace

int AdmDefineClientOption(admCmdDesc* c) {
  int rc = Positional(c, 3);
  if (rc != RC_OK) return rc;
  char* set = c->tokens[2];
  char* typed = c->tokens[3];
  const char* value = c->tokens[4];
  if ((rc = CheckClientOpt(c, set, typed)) != RC_OK) return rc;
  const char* option = typed;
  int valid = 0;
  if (GoodName(typed, ADM_OPTION_NAME_MAX)) AdmValidateClientOption(&option, &valid);
  if (!valid) {
    outTextf(Out(c), 2056, c->commandName, typed);
    return RC_SYNTAX;
  }
  if (std::strlen(value) > static_cast<size_t>(ADM_OPTION_VALUE_MAX)) {
    outTextf(Out(c), 2057, c->commandName, value);
    return RC_SYNTAX;
  }
  int32_t sequence = -1;
  int force = 0;
  for (int i = c->firstKeyword; i < c->tokenCount; ++i) {
    char* key = StrUpper(c->tokens[i]);
    char* v = c->values[i];
    if (v == nullptr || v[0] == '\0') return InvalidArgument(c, key);
    if (Abbrev(key, "SEQNUMBER", 3)) {
      if (!SequenceNumber(v, &sequence)) {
        outTextf(Out(c), 2195, c->commandName, v);
        return RC_SYNTAX;
      }
    } else if (Abbrev(key, "FORCE", 1)) {
      StrUpper(v);
      if (Abbrev(v, "YES", 1)) force = 1;
      else if (Abbrev(v, "NO", 1)) force = 0;
      else return InvalidArgument(c, v);
    } else {
      return InvalidArgument(c, key);
    }
  }
  ClientOptTarget t;
  if ((rc = OpenClientOpt(c, set, &t)) != RC_OK) return rc;
  if (sequence < 0) {
    std::vector<Member> held;
    if ((rc = ReadMembers(t.members, t.id, option, &held)) != TB_OK)
      return CmdTableFailure(c, __FILE__, __LINE__, 105, rc, kMembers);
    sequence = held.empty() ? 0 : held.back().sequence + 1;
  }
  Member m;
  m.option = option;
  m.sequence = sequence;
  m.value = value;
  m.force = force;
  ColumnVector row[ADM_OPTION_COLUMNS];
  MemberRow(row, t.id, m);
  rc = tbInsert(t.members, row);
  if (rc == TB_DUPLICATE) {
    outTextf(Out(c), 2051, c->commandName, option, static_cast<int>(sequence), set);
    return RC_EXISTS;
  }
  if (rc != TB_OK) return CmdTableFailure(c, __FILE__, __LINE__, 102, rc, kMembers);
  outTextf(Out(c), 2050, c->commandName, option, set);
  return RC_OK;
}

int AdmDeleteClientOption(admCmdDesc* c) {
  int rc = Positional(c, 2);
  if (rc != RC_OK) return rc;
  char* set = c->tokens[2];
  char* option = c->tokens[3];
  if ((rc = CheckClientOpt(c, set, option)) != RC_OK || (rc = OptionName(c, option)) != RC_OK) return rc;
  bool all = false;
  int32_t sequence = 0;
  for (int i = c->firstKeyword; i < c->tokenCount; ++i) {
    char* key = StrUpper(c->tokens[i]);
    char* v = c->values[i];
    if (!Abbrev(key, "SEQNUMBER", 3) || v == nullptr || v[0] == '\0') return InvalidArgument(c, key);
    StrUpper(v);
    if (std::strcmp(v, "ALL") == 0) {
      all = true;
    } else if (SequenceNumber(v, &sequence)) {
      all = false;
    } else {
      outTextf(Out(c), 2195, c->commandName, v);
      return RC_SYNTAX;
    }
  }
  ClientOptTarget t;
  if ((rc = OpenClientOpt(c, set, &t)) != RC_OK) return rc;
  std::vector<Member> held;
  if ((rc = ReadMembers(t.members, t.id, option, &held)) != TB_OK)
    return CmdTableFailure(c, __FILE__, __LINE__, 105, rc, kMembers);
  int deleted = 0;
  for (const Member& m : held) {
    if (m.option != option || (!all && m.sequence != sequence)) continue;
    if ((rc = DeleteMember(t.members, t.id, m.option, m.sequence)) != TB_OK)
      return CmdTableFailure(c, __FILE__, __LINE__, 104, rc, kMembers);
    outTextf(Out(c), 2053, c->commandName, option, static_cast<int>(m.sequence), set);
    ++deleted;
  }
  if (deleted == 0) {
    outTextf(Out(c), 2052, c->commandName, option, static_cast<int>(sequence), set);
    return RC_NOTFOUND;
  }
  return RC_OK;
}

int AdmUpdateClientOption(admCmdDesc* c) {
  int rc = Positional(c, 4);
  if (rc != RC_OK) return rc;
  char* set = c->tokens[2];
  char* typed = c->tokens[3];
  if ((rc = CheckClientOpt(c, set, typed)) != RC_OK || (rc = OptionName(c, typed)) != RC_OK) return rc;
  int32_t from = 0;
  int32_t to = 0;
  for (int i = 4; i <= 5; ++i) {
    if (!SequenceNumber(c->tokens[i], i == 4 ? &from : &to)) {
      outTextf(Out(c), 2195, c->commandName, c->tokens[i]);
      return RC_SYNTAX;
    }
  }
  ClientOptTarget t;
  if ((rc = OpenClientOpt(c, set, &t)) != RC_OK) return rc;
  const char* option = typed;
  int valid = 0;
  AdmValidateClientOption(&option, &valid);
  if (!valid) {
    outTextf(Out(c), 2056, c->commandName, typed);
    return RC_SYNTAX;
  }
  ColumnVector row[ADM_OPTION_COLUMNS] = {};
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  row[0] = Int32(t.id);
  row[1] = Text(option);
  row[2] = Int32(from);
  if (tbFetch(t.members, row, buffer, sizeof buffer) != TB_OK) {
    outTextf(Out(c), 2052, c->commandName, option, static_cast<int>(from), set);
    return RC_NOTFOUND;
  }
  Member m;
  m.option = option;
  m.sequence = to;
  m.value = ColumnText(row[3]);
  m.force = tbIntColumn(row[4], 0) != 0 ? 1 : 0;
  if ((rc = DeleteMember(t.members, t.id, m.option, from)) != TB_OK)
    return CmdTableFailure(c, __FILE__, __LINE__, 104, rc, kMembers);
  MemberRow(row, t.id, m);
  rc = tbInsert(t.members, row);
  if (rc == TB_DUPLICATE) {
    outTextf(Out(c), 2051, c->commandName, option, static_cast<int>(to), set);
    return RC_EXISTS;
  }
  if (rc != TB_OK) return CmdTableFailure(c, __FILE__, __LINE__, 102, rc, kMembers);
  outTextf(Out(c), 2297, c->commandName, set, option, static_cast<int>(from), static_cast<int>(to));
  return RC_OK;
}

// ---------------------------------------------------------------------------
// QUERY CLOPTSET and the two listings
// ---------------------------------------------------------------------------

namespace {

struct Heading {
  int width;
  int alignment;
  int message;
};
constexpr Heading kSetHeadings[] = {{25, 0, 23014}, {25, 0, 23236}, {12, 0, 23187}, {20, 0, 25173}};
constexpr Heading kOptionHeadings[] = {{25, 0, 23010}, {6, 1, 23011}, {5, 1, 23012}, {60, 0, 23013}};
constexpr Heading kSetListHeadings[] = {{25, 0, 23014}, {25, 0, 23016}, {25, 0, 23236}, {12, 0, 23187}};
constexpr Heading kOptionListHeadings[] = {{25, 0, 23014}, {25, 0, 23010}, {60, 0, 23013}, {6, 1, 23011}, {5, 1, 23012}};

template <size_t N>
void Headings(OutputStream* out, const Heading (&columns)[N]) {
  outBeginTable(out, static_cast<int>(N));
  for (const Heading& h : columns) outTabColumn(out, h.width, h.alignment, h.message);
}

void Cell(OutputStream* out, int column, const std::string& text) {
  outTabString(out, column, text.c_str(), static_cast<int>(text.size()));
}

void YesNo(OutputStream* out, int column, int force) { outTabText(out, column, force != 0 ? 23401 : 23402); }

// The name pattern of the queries at token 2 (none: every set) into
// `pattern`: RC_OK or 2193 and RC_SYNTAX.
int NamePattern(admCmdDesc* c, std::string* pattern) {
  if (c->positionalCount < 3) {
    *pattern = "*";
  } else {
    char* name = StrUpper(c->tokens[2]);
    if (std::strlen(name) > static_cast<size_t>(ADM_OPTSET_NAME_MAX)) {
      outTextf(Out(c), 2193, c->commandName, name);
      return RC_SYNTAX;
    }
    *pattern = name;
  }
  EncodePattern(&(*pattern)[0], static_cast<int>(pattern->size()));
  return RC_OK;
}

struct ListedSet {
  std::string name;
  int32_t id;
  std::string description;
  bool hasDescription;
  std::string updatedBy;
};

// The sets whose names match `pattern`, in name order.
int ListSets(admCmdDesc* c, TableHandle* sets, const std::string& pattern, std::vector<ListedSet>* out) {
  int rc = tbSearchBounds(sets, nullptr, 0, 0, nullptr, 0, 0);
  if (rc != TB_OK) return CmdTableFailure(c, __FILE__, __LINE__, 105, rc, kSets);
  ColumnVector row[ADM_OPTSET_COLUMNS];
  char buffer[TB_ROW_BUFFER_SIZE];
  while ((rc = tbFetchNext(sets, row, buffer, sizeof buffer)) == TB_OK) {
    ListedSet s;
    s.name = ColumnText(row[0]);
    if (!Match(s.name.c_str(), static_cast<int>(s.name.size()), pattern.c_str(), static_cast<int>(pattern.size())))
      continue;
    s.id = tbIntColumn(row[1], 0);
    s.hasDescription = !IsNull(row[2]);
    s.description = ColumnText(row[2]);
    s.updatedBy = ColumnText(row[3]);
    out->push_back(s);
  }
  if (rc != TB_NOT_FOUND) return CmdTableFailure(c, __FILE__, __LINE__, 106, rc, kSets);
  return RC_OK;
}

void Profiles(admCmdDesc* c, int column, const std::string& name) {
  slist profiles = nullptr;
  if (ccGetObjectProfile(c->transaction, kOptSetObject, name.c_str(), &profiles) != 0 || profiles == nullptr) {
    outTabString(Out(c), column, "", 0);
    return;
  }
  outTabBeginAggr(Out(c));
  for (int i = 0; profiles[i] != nullptr; ++i) Cell(Out(c), column, profiles[i]);
  outTabEndAggr(Out(c));
  PK_FREE(profiles);
}

// Opens both tables and lists the sets that match the command's pattern.
int QuerySets(admCmdDesc* c, int maxTokens, TableHandle** members, std::vector<ListedSet>* sets) {
  if (c->tokenCount > maxTokens) return ExtraArgument(c, c->tokens[maxTokens]);
  std::string pattern;
  int rc = NamePattern(c, &pattern);
  if (rc != RC_OK) return rc;
  TableHandle* table = nullptr;
  if ((rc = Open(c, kSets, &table, RC_ERROR)) != RC_OK || (rc = Open(c, kMembers, members, RC_ERROR)) != RC_OK)
    return rc;
  return ListSets(c, table, pattern, sets);
}

// The sets of a listing query (its pattern the one operand): RC_OK with at
// least one, RC_NOTFOUND with none, or QuerySets' failure.
int QueryListedSets(admCmdDesc* c, TableHandle** members, std::vector<ListedSet>* sets) {
  int rc = QuerySets(c, 3, members, sets);
  if (rc != RC_OK) return rc;
  return sets->empty() ? RC_NOTFOUND : RC_OK;
}

}  // namespace

int AdmQueryClientOptSet(admCmdDesc* c) {
  if (c->tokenCount > 4) return ExtraArgument(c, c->tokens[4]);
  const char* description = nullptr;
  int rc = DescriptionKeyword(c, &description);
  if (rc != RC_OK) return rc;
  TableHandle* members = nullptr;
  std::vector<ListedSet> sets;
  rc = QuerySets(c, 4, &members, &sets);
  if (rc != RC_OK) return rc;
  OutputStream* out = Out(c);
  int listed = 0;
  for (const ListedSet& s : sets) {
    if (description != nullptr &&
        !Match(s.description.c_str(), static_cast<int>(s.description.size()), description,
               static_cast<int>(std::strlen(description))))
      continue;
    ++listed;
    Headings(out, kSetHeadings);
    Cell(out, 0, s.name);
    Cell(out, 1, s.description);
    Cell(out, 2, s.updatedBy);
    Profiles(c, 3, s.name);
    outEndTable(out);

    std::vector<Member> list;
    if ((rc = ReadMembers(members, s.id, nullptr, &list)) != TB_OK)
      return CmdTableFailure(c, __FILE__, __LINE__, 105, rc, kMembers);
    Headings(out, kOptionHeadings);
    for (const Member& m : list) {
      Cell(out, 0, m.option);
      outTabInt(out, 1, m.sequence);
      YesNo(out, 2, m.force);
      Cell(out, 3, m.value);
    }
    outEndTable(out);
  }
  if (listed == 0) {
    outTextf(out, 2034, c->commandName);
    return RC_NOTFOUND;
  }
  return RC_OK;
}

int AdmQryClientOptionSet(admCmdDesc* c) {
  TableHandle* members = nullptr;
  std::vector<ListedSet> sets;
  int rc = QueryListedSets(c, &members, &sets);
  if (rc != RC_OK) return rc;
  OutputStream* out = Out(c);
  Headings(out, kSetListHeadings);
  for (const ListedSet& s : sets) {
    Cell(out, 0, s.name);
    outTabInt(out, 1, s.id);
    Cell(out, 2, s.description);
    Cell(out, 3, s.updatedBy);
  }
  outEndTable(out);
  return RC_OK;
}

int AdmQryClientOptions(admCmdDesc* c) {
  TableHandle* members = nullptr;
  std::vector<ListedSet> sets;
  int rc = QueryListedSets(c, &members, &sets);
  if (rc != RC_OK) return rc;
  OutputStream* out = Out(c);
  Headings(out, kOptionListHeadings);
  for (const ListedSet& s : sets) {
    std::vector<Member> list;
    if ((rc = ReadMembers(members, s.id, nullptr, &list)) != TB_OK) {
      outEndTable(out);
      return CmdTableFailure(c, __FILE__, __LINE__, 105, rc, kMembers);
    }
    for (const Member& m : list) {
      Cell(out, 0, s.name);
      Cell(out, 1, m.option);
      Cell(out, 2, m.value);
      outTabInt(out, 3, m.sequence);
      YesNo(out, 4, m.force);
    }
  }
  outEndTable(out);
  return RC_OK;
}
