// The server group commands: DEFINE, UPDATE, RENAME, COPY, DELETE and QUERY
// SERVERGROUP, and DEFINE, MOVE and DELETE GRPMEMBER, over the rows of
// "Server.Group" and "Server.Group.Assocation". Servers and groups share one
// name space. See server/README.md, "Server groups, routing and
// registration".
#include <cctype>
#include <cstdio>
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
#include "server/srvroute.h"
#include "table/tb.h"

namespace {

constexpr size_t kNameMax = SG_NAME_MAX;

void Tell(admCmdDesc* c, int number) { outTextMsgf(c->outputStream, number, c->commandName); }
void Tell(admCmdDesc* c, int number, const std::string& a) {
  outTextMsgf(c->outputStream, number, c->commandName, a.c_str());
}
void Tell(admCmdDesc* c, int number, const std::string& a, const std::string& b) {
  outTextMsgf(c->outputStream, number, c->commandName, a.c_str(), b.c_str());
}

std::string Upper(const char* text) {
  std::string s = text != nullptr ? text : "";
  for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}
bool IsName(const std::string& s) { return !s.empty() && s.size() <= kNameMax && IsAlphaNumericStr(s.c_str()); }
std::string Text(const ColumnVector& c) {
  if (c.type != TB_COL_STRING || c.pointer == nullptr) return "";
  return std::string(static_cast<const char*>(c.pointer), c.value);
}

// A group or member row as read, kept apart from the row buffer.
struct Row {
  std::string key;     // group
  std::string second;  // description (group row) or member (member row)
  bool hasSecond = false;
  std::string date;    // six bytes
  std::string admin;
};

Row RowOf(const ColumnVector* v) {
  Row r;
  r.key = Text(v[0]);
  r.hasSecond = v[1].type == TB_COL_STRING;
  r.second = Text(v[1]);
  r.date = Text(v[2]);
  r.admin = Text(v[3]);
  return r;
}

std::string NowBytes() {
  PackedDate now{};
  LocalDate(&now);
  unsigned char bytes[PACKED_DATE_LENGTH];
  DateToBytes(now, bytes);
  return std::string(reinterpret_cast<char*>(bytes), PACKED_DATE_LENGTH);
}

void Fill(ColumnVector* v, const Row& r) {
  for (int i = 0; i < 7; ++i) v[i] = ColumnVector{};
  v[0] = tbBytesColumn(r.key.data(), r.key.size());
  if (r.hasSecond) v[1] = tbBytesColumn(r.second.data(), r.second.size());
  v[2] = tbBytesColumn(r.date.data(), r.date.size());
  v[3] = tbBytesColumn(r.admin.data(), r.admin.size());
}

using admreply::AuthSystem;
using admreply::ChangeObjectFailed;

int Positionals(admCmdDesc* c, int exactly) { return admreply::Counts(c, exactly, exactly); }

// A group name checked against the name rules (`full`) or its length only.
int GroupName(admCmdDesc* c, int token, bool full, std::string* name) {
  *name = Upper(c->tokens[token]);
  if (full ? !IsName(*name) : (name->empty() || name->size() > kNameMax)) {
    Tell(c, 1657, c->tokens[token]);
    return RC_SYNTAX;
  }
  return RC_OK;
}

int NoKeywords(admCmdDesc* c) {
  if (c->firstKeyword < c->tokenCount) {
    Tell(c, 2020, Upper(c->tokens[c->firstKeyword]));
    return RC_SYNTAX;
  }
  return RC_OK;
}

// The name's kind: 0 free, 1 server, 2 group; -1 after message 1709.
int Kind(admCmdDesc* c, const std::string& name) {
  int inUse = 0, isGroup = 0;
  if (IsNameInUseIn(c->transaction, name.c_str(), &inUse, &isGroup, nullptr) != 0) {
    Tell(c, 1709, name);
    return -1;
  }
  return !inUse ? 0 : isGroup ? 2 : 1;
}

// A table change as the commands answer its failure.
int Changed(admCmdDesc* c, int rc, int diagnostic, const char* table) {
  if (rc == TB_OK) return RC_OK;
  if (rc == TB_LOG_FULL) {
    outTextf(c->outputStream, 130);
    return RC_NOLOG;
  }
  if (rc == TB_DB_FULL) {
    outTextf(c->outputStream, 131);
    return RC_NODB;
  }
  outTextf(c->outputStream, diagnostic, __FILE__, __LINE__, rc, table);
  return RC_ERROR;
}

int Open(admCmdDesc* c, const char* table, int create, TableHandle** h) {
  int rc = sgOpenTable(c->transaction, table, create, h);
  if (rc != TB_OK) {
    Tell(c, 2032);
    return RC_ERROR;
  }
  return RC_OK;
}

// Every row of `table` whose key begins with `group` (an empty group: all),
// read before the caller changes any: 0, or a command code.
int ReadRows(admCmdDesc* c, const char* table, const std::string& group, std::vector<Row>* rows) {
  TableHandle* h = nullptr;
  if (int rc = Open(c, table, 0, &h); rc != RC_OK) return rc;
  if (h == nullptr) return RC_OK;
  ColumnVector key[7] = {};
  key[0] = tbBytesColumn(group.data(), group.size());
  int rc = group.empty() ? tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0) : tbSearchBounds(h, key, 1, 0, key, 1, 0);
  if (rc != TB_OK) {
    outTextf(c->outputStream, 105, __FILE__, __LINE__, table);
    return RC_ERROR;
  }
  ColumnVector row[7] = {};
  char buffer[TB_ROW_BUFFER_SIZE];
  while ((rc = tbFetchNext(h, row, buffer, sizeof buffer)) == TB_OK) rows->push_back(RowOf(row));
  if (rc != TB_NOT_FOUND) {
    outTextf(c->outputStream, 106, __FILE__, __LINE__, rc, table);
    return RC_ERROR;
  }
  return RC_OK;
}

// The group's row: 0 found, 1 none, else a command code.
int GroupRow(admCmdDesc* c, const std::string& group, Row* out) {
  TableHandle* h = nullptr;
  if (int rc = Open(c, SG_GROUP_TABLE, 0, &h); rc != RC_OK) return rc;
  ColumnVector row[SG_GROUP_COLUMNS] = {};
  row[0] = tbBytesColumn(group.data(), group.size());
  char buffer[TB_ROW_BUFFER_SIZE];
  int rc = tbFetch(h, row, buffer, sizeof buffer);
  if (rc == TB_NOT_FOUND) return 1;
  if (rc != TB_OK) {
    outTextf(c->outputStream, 106, __FILE__, __LINE__, rc, SG_GROUP_TABLE);
    return RC_SQLERROR;
  }
  *out = RowOf(row);
  return 0;
}

int Insert(admCmdDesc* c, const char* table, const Row& r, bool* duplicate = nullptr) {
  TableHandle* h = nullptr;
  if (int rc = Open(c, table, 1, &h); rc != RC_OK) return rc;
  ColumnVector v[7];
  Fill(v, r);
  int rc = tbInsert(h, v);
  if (rc == TB_DUPLICATE && duplicate != nullptr) {
    *duplicate = true;
    return RC_OK;
  }
  return Changed(c, rc, 102, table);
}

// Deletes the row with the key (one or two columns): 0, 1 none, else a code.
int Delete(admCmdDesc* c, const char* table, const std::string& first, const std::string* second) {
  TableHandle* h = nullptr;
  if (int rc = Open(c, table, 0, &h); rc != RC_OK) return rc;
  if (h == nullptr) return 1;
  ColumnVector key[7] = {};
  key[0] = tbBytesColumn(first.data(), first.size());
  if (second != nullptr) key[1] = tbBytesColumn(second->data(), second->size());
  char buffer[TB_ROW_BUFFER_SIZE];
  int rc = tbDelete(h, key, buffer, sizeof buffer);
  if (rc == TB_NOT_FOUND) return 1;
  return Changed(c, rc, 104, table);
}

// Tells the profiles that the group changes (`action` as ccChangeObject
// takes it); a group that a configuration manager manages answers `busy`.
int ClaimGroup(admCmdDesc* c, const std::string& group, int action, int busy, int* inProfile = nullptr) {
  return admreply::ClaimObject(c, c->transaction, group, SG_OBJECT_GROUP, action, busy, inProfile);
}

// RC_OK when the name is a group's; else `message` and RC_NOTFOUND, or
// `failed` when the name could not be looked up.
int IsGroup(admCmdDesc* c, const std::string& group, int message = 1679, int failed = RC_ERROR) {
  int kind = Kind(c, group);
  if (kind < 0) return failed;
  if (kind != 2) {
    Tell(c, message, group);
    return RC_NOTFOUND;
  }
  return RC_OK;
}

// RC_OK when nothing has the name yet (and `also` is false); else 1659.
int IsFree(admCmdDesc* c, const std::string& name, bool also = false) {
  int kind = Kind(c, name);
  if (kind < 0) return RC_ERROR;
  if (kind != 0 || also) {
    Tell(c, 1659, name);
    return RC_EXISTS;
  }
  return RC_OK;
}

// The group's row, or 1679 and RC_NOTFOUND, or a command code.
int ExistingRow(admCmdDesc* c, const std::string& group, Row* r) {
  int rc = GroupRow(c, group, r);
  if (rc == 0) return RC_OK;
  if (rc == 1) Tell(c, 1679, group);
  return rc == 1 ? RC_NOTFOUND : rc;
}

// The group of DEFINE or DELETE GRPMEMBER, checked and claimed for the change.
int MemberListGroup(admCmdDesc* c, std::string* group) {
  if (int rc = Positionals(c, 4); rc != RC_OK) return rc;
  if (int rc = GroupName(c, 2, false, group); rc != RC_OK) return rc;
  if (int rc = AuthSystem(c); rc != RC_OK) return rc;
  if (int rc = ClaimGroup(c, *group, 1, 3233); rc != RC_OK) return rc;
  return IsGroup(c, *group);
}

// DESCRIPTION as the only keyword: 0 and the text (given: *has), or 3.
int Description(admCmdDesc* c, bool* has, std::string* text) {
  *has = false;
  for (int i = c->firstKeyword; i < c->tokenCount; ++i) {
    if (!Abbrev(Upper(c->tokens[i]).c_str(), "DESCRIPTION", 4) || c->values[i] == nullptr || *has) {
      Tell(c, 2020, Upper(c->tokens[i]));
      return RC_SYNTAX;
    }
    *has = true;
    *text = c->values[i];
  }
  if (*has && text->size() > static_cast<size_t>(SG_DESCRIPTION_MAX)) {
    Tell(c, 1480);
    return RC_SYNTAX;
  }
  return RC_OK;
}

// The members of a comma-separated list, blanks dropped.
std::vector<std::string> Members(const char* list) {
  std::vector<std::string> out;
  std::string item;
  for (const char* p = list != nullptr ? list : "";; ++p) {
    if (*p == ',' || *p == '\0') {
      if (!item.empty()) out.push_back(item);
      item.clear();
      if (*p == '\0') break;
    } else if (*p != ' ') {
      item.push_back(*p);
    }
  }
  return out;
}

}  // namespace

int AdmDefineServerGroup(admCmdDesc* c) {
  if (int rc = Positionals(c, 3); rc != RC_OK) return rc;
  std::string group;
  if (int rc = GroupName(c, 2, true, &group); rc != RC_OK) return rc;
  int inProfile = 0;
  int rc = ccChangeObject(c->transaction, group.c_str(), SG_OBJECT_GROUP, 2, &inProfile);
  if (rc != 0 && rc != 16) return ChangeObjectFailed(c, rc);
  bool has = false;
  std::string description;
  if ((rc = Description(c, &has, &description)) != RC_OK) return rc;
  if ((rc = AuthSystem(c)) != RC_OK) return rc;
  if ((rc = IsFree(c, group)) != RC_OK) return rc;
  Row r{group, description, has, NowBytes(), c->adminName};
  if ((rc = Insert(c, SG_GROUP_TABLE, r)) != RC_OK) return rc;
  outTextMsgf(c->outputStream, 1673, group.c_str());
  return RC_OK;
}

int AdmUpdateServerGroup(admCmdDesc* c) {
  if (int rc = Positionals(c, 3); rc != RC_OK) return rc;
  std::string group;
  if (int rc = GroupName(c, 2, true, &group); rc != RC_OK) return rc;
  int rc = ClaimGroup(c, group, 1, 3231);
  if (rc != RC_OK) return rc;
  bool has = false;
  std::string description;
  if ((rc = Description(c, &has, &description)) != RC_OK) return rc;
  if (!has) {
    Tell(c, 2022);
    return RC_SYNTAX;
  }
  if ((rc = AuthSystem(c)) != RC_OK) return rc;
  if ((rc = IsGroup(c, group, 1679, RC_EXISTS)) != RC_OK) return rc;
  Row r;
  if ((rc = ExistingRow(c, group, &r)) != RC_OK) return rc;
  if ((rc = Delete(c, SG_GROUP_TABLE, group, nullptr)) > 1) return rc;
  r.second = description;
  r.hasSecond = !description.empty();
  r.date = NowBytes();
  r.admin = c->adminName;
  if ((rc = Insert(c, SG_GROUP_TABLE, r)) != RC_OK) return rc;
  outTextMsgf(c->outputStream, 1677, group.c_str());
  return RC_OK;
}

int AdmRenameServerGroup(admCmdDesc* c) {
  if (int rc = Positionals(c, 4); rc != RC_OK) return rc;
  std::string from, to;
  if (int rc = GroupName(c, 2, true, &from); rc != RC_OK) return rc;
  if (int rc = GroupName(c, 3, true, &to); rc != RC_OK) return rc;
  int inProfile = 0;
  int rc = ClaimGroup(c, from, 3, 3232, &inProfile);
  if (rc != RC_OK) return rc;
  if (inProfile) {
    Tell(c, 3238, from);
    return RC_INUSE;
  }
  if ((rc = NoKeywords(c)) != RC_OK) return rc;
  if ((rc = AuthSystem(c)) != RC_OK) return rc;
  if ((rc = IsGroup(c, from)) != RC_OK) return rc;
  if ((rc = IsFree(c, to)) != RC_OK) return rc;
  Row r;
  if ((rc = ExistingRow(c, from, &r)) != RC_OK) return rc;
  // The members are read before any row changes, in the command's own
  // transaction: the scan meets only the rows present when it began.
  std::vector<Row> members;
  if ((rc = ReadRows(c, SG_MEMBER_TABLE, from, &members)) != RC_OK) return rc;
  if ((rc = Delete(c, SG_GROUP_TABLE, from, nullptr)) > 1) return rc;
  r.key = to;
  r.date = NowBytes();
  r.admin = c->adminName;
  if ((rc = Insert(c, SG_GROUP_TABLE, r)) != RC_OK) return rc;
  for (Row& m : members) {
    if ((rc = Delete(c, SG_MEMBER_TABLE, m.key, &m.second)) > 1) return rc;
    m.key = to;
    if ((rc = Insert(c, SG_MEMBER_TABLE, m)) != RC_OK) return rc;
  }
  outTextMsgf(c->outputStream, 1678, from.c_str(), to.c_str());
  return RC_OK;
}

int AdmCopyServerGroup(admCmdDesc* c) {
  if (int rc = Positionals(c, 4); rc != RC_OK) return rc;
  std::string from, to;
  if (int rc = GroupName(c, 2, true, &from); rc != RC_OK) return rc;
  if (int rc = GroupName(c, 3, true, &to); rc != RC_OK) return rc;
  if (int rc = AuthSystem(c); rc != RC_OK) return rc;
  int inProfile = 0;
  int rc = ccChangeObject(c->transaction, to.c_str(), SG_OBJECT_GROUP, 2, &inProfile);
  if (rc != 0 && rc != 16) return ChangeObjectFailed(c, rc);
  if ((rc = IsGroup(c, from)) != RC_OK) return rc;
  if ((rc = IsFree(c, to, to == from)) != RC_OK) return rc;
  Row r;
  if ((rc = GroupRow(c, from, &r)) != 0) {
    if (rc == 1) outTextf(c->outputStream, 106, __FILE__, __LINE__, TB_NOT_FOUND, SG_GROUP_TABLE);
    return RC_SQLERROR;
  }
  std::vector<Row> members;
  if ((rc = ReadRows(c, SG_MEMBER_TABLE, from, &members)) != RC_OK) return RC_NOTAVAILABLE;
  std::string now = NowBytes();
  r.key = to;
  r.date = now;
  r.admin = c->adminName;
  if ((rc = Insert(c, SG_GROUP_TABLE, r)) != RC_OK) return rc;
  for (Row& m : members) {
    m.key = to;
    m.date = now;
    m.admin = c->adminName;
    if ((rc = Insert(c, SG_MEMBER_TABLE, m)) != RC_OK) return rc;
  }
  outTextMsgf(c->outputStream, 1685, from.c_str(), to.c_str());
  return RC_OK;
}

int sgRemoveMemberEverywhere(tmTxnDesc* t, const char* member) {
  TableHandle* h = nullptr;
  int rc = sgOpenTable(t, SG_MEMBER_TABLE, 0, &h);
  if (rc != TB_OK || h == nullptr) return rc;
  if ((rc = tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0)) != TB_OK) {
    outMsgf(105, __FILE__, __LINE__, SG_MEMBER_TABLE);
    return rc;
  }
  std::vector<Row> rows;
  ColumnVector row[SG_MEMBER_COLUMNS] = {};
  char buffer[TB_ROW_BUFFER_SIZE];
  while ((rc = tbFetchNext(h, row, buffer, sizeof buffer)) == TB_OK) {
    Row r = RowOf(row);
    if (r.second == member) rows.push_back(r);
  }
  for (const Row& r : rows) {
    int managed = 0;
    if (ccIsManagedObject(t, r.key.c_str(), SG_OBJECT_GROUP, 0, 0, nullptr, &managed) != 0) return 2;
    if (managed) continue;
    ColumnVector key[SG_MEMBER_COLUMNS] = {};
    key[0] = tbBytesColumn(r.key.data(), r.key.size());
    key[1] = tbBytesColumn(r.second.data(), r.second.size());
    rc = tbDelete(h, key, buffer, sizeof buffer);
    if (rc != TB_OK && rc != TB_NOT_FOUND) {
      outMsgf(104, __FILE__, __LINE__, rc, SG_MEMBER_TABLE);
      return rc;
    }
  }
  return 0;
}

int AdmDeleteServerGroup(admCmdDesc* c) {
  if (int rc = Positionals(c, 3); rc != RC_OK) return rc;
  std::string group;
  if (int rc = GroupName(c, 2, false, &group); rc != RC_OK) return rc;
  if (int rc = AuthSystem(c); rc != RC_OK) return rc;
  int inProfile = 0;
  int rc = ClaimGroup(c, group, 0, 3230, &inProfile);
  if (rc != RC_OK) return rc;
  if ((rc = IsGroup(c, group)) != RC_OK) return rc;
  if (c->prompt != 0) {
    if (inProfile) outPromptf(c->outputStream, 3010);
    return 1;
  }
  std::vector<Row> own;
  if ((rc = ReadRows(c, SG_MEMBER_TABLE, group, &own)) != RC_OK) return rc;
  for (const Row& m : own)
    if ((rc = Delete(c, SG_MEMBER_TABLE, m.key, &m.second)) > 1) return rc;
  rc = sgRemoveMemberEverywhere(c->transaction, group.c_str());
  if (rc != 0) {
    Tell(c, 2032);
    return RC_ERROR;
  }
  if ((rc = Delete(c, SG_GROUP_TABLE, group, nullptr)) > 1) return rc;
  outTextMsgf(c->outputStream, 1675, group.c_str());
  return RC_OK;
}

int AdmQueryServerGroup(admCmdDesc* c) {
  std::string pattern;
  if (int rc = admreply::NamePattern(c, kNameMax, Upper, &pattern); rc != RC_OK) return rc;
  if (int rc = NoKeywords(c); rc != RC_OK) return rc;
  if (int rc = AuthSystem(c); rc != RC_OK) return rc;
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) {
    outTextf(c->outputStream, 108, __FILE__, __LINE__, 3, SG_GROUP_TABLE);
    return RC_NOMEMORY;
  }
  admCmdDesc reader = *c;
  reader.transaction = t;
  std::vector<Row> groups, members;
  int rc = ReadRows(&reader, SG_GROUP_TABLE, "", &groups);
  if (rc == RC_OK) rc = ReadRows(&reader, SG_MEMBER_TABLE, "", &members);
  if (rc != RC_OK) {
    tmAbort(t);
    return RC_NOTAVAILABLE;
  }
  OutputStream* out = c->outputStream;
  int written = 0;
  for (const Row& g : groups) {
    if (!Match(g.key.data(), static_cast<int>(g.key.size()), pattern.data(), static_cast<int>(pattern.size())))
      continue;
    if (written++ == 0) {
      outBeginTable(out, 4);
      outTabColumn(out, 13, 0, 23061);
      outTabColumn(out, 13, 0, 23062);
      outTabColumn(out, 20, 0, 23236);
      outTabColumn(out, 20, 0, 25173);
    }
    outTabString(out, 1, g.key.data(), static_cast<int>(g.key.size()));
    bool any = false;
    for (const Row& m : members) {
      if (m.key != g.key) continue;
      if (!any) outTabBeginAggr(out);
      any = true;
      outTabString(out, 2, m.second.data(), static_cast<int>(m.second.size()));
    }
    if (any) outTabEndAggr(out);
    else outTabSkip(out, 2);
    if (g.hasSecond) outTabString(out, 3, g.second.data(), static_cast<int>(g.second.size()));
    else outTabSkip(out, 3);
    char profiles[512] = {};
    if (ccGetObjectProfile(t, g.key.data(), static_cast<int>(g.key.size()), SG_OBJECT_GROUP, nullptr,
                           sizeof profiles, profiles) == 0 && profiles[0] != '\0')
      outTabString(out, 4, profiles, static_cast<int>(std::strlen(profiles)));
    else
      outTabSkip(out, 4);
  }
  tmAbort(t);
  if (written == 0) {
    Tell(c, 2034);
    return RC_NOTFOUND;
  }
  outEndTable(out);
  return RC_OK;
}

int AdmDefineServerGrpAssoc(admCmdDesc* c) {
  std::string group;
  int rc = MemberListGroup(c, &group);
  if (rc != RC_OK) return rc;
  std::string now = NowBytes();
  for (const std::string& item : Members(c->tokens[3])) {
    if (item.size() > kNameMax) {
      Tell(c, 1657, item);
      return RC_ERROR;
    }
    std::string member = Upper(item.c_str());
    int k = Kind(c, member);
    if (k < 0) return RC_ERROR;
    if (k == 0) {
      Tell(c, 1683, member);
      return RC_NOTFOUND;
    }
    if (member == group) {
      Tell(c, 1682, member);
      continue;
    }
    bool duplicate = false;
    if ((rc = Insert(c, SG_MEMBER_TABLE, Row{group, member, true, now, c->adminName}, &duplicate)) != RC_OK)
      return rc;
    if (duplicate) {
      Tell(c, 1681, member, group);
      return RC_EXISTS;
    }
    outTextMsgf(c->outputStream, 1674, member.c_str(), group.c_str());
  }
  return RC_OK;
}

int AdmMoveServerGrpAssoc(admCmdDesc* c) {
  if (int rc = Positionals(c, 5); rc != RC_OK) return rc;
  std::string member, from, to;
  if (int rc = GroupName(c, 2, false, &member); rc != RC_OK) return rc;
  if (int rc = GroupName(c, 3, false, &from); rc != RC_OK) return rc;
  if (int rc = GroupName(c, 4, false, &to); rc != RC_OK) return rc;
  if (int rc = AuthSystem(c); rc != RC_OK) return rc;
  for (const std::string* g : {&from, &to})
    if (int rc = ClaimGroup(c, *g, 1, 3233); rc != RC_OK) return rc;
  int kind = Kind(c, member);
  if (kind < 0) return RC_ERROR;
  if (kind == 0) {
    Tell(c, 1680, member, from);
    return RC_NOTFOUND;
  }
  if (int rc = IsGroup(c, from); rc != RC_OK) return rc;
  if (int rc = IsGroup(c, to, 1710); rc != RC_OK) return rc;
  if (member == to) {
    Tell(c, 1682, member);
    return RC_EXISTS;
  }
  std::vector<Row> rows;
  int rc = ReadRows(c, SG_MEMBER_TABLE, from, &rows);
  if (rc != RC_OK) return rc;
  bool found = false;
  for (const Row& r : rows) found = found || r.second == member;
  if (!found) {
    Tell(c, 1680, member, from);
    return RC_NOTFOUND;
  }
  if ((rc = Delete(c, SG_MEMBER_TABLE, from, &member)) > 1) return rc;
  bool duplicate = false;
  if ((rc = Insert(c, SG_MEMBER_TABLE, Row{to, member, true, NowBytes(), c->adminName}, &duplicate)) != RC_OK)
    return rc;
  if (duplicate) {
    // The command's transaction is aborted: the member stays where it was.
    Tell(c, 1681, member, to);
    return RC_EXISTS;
  }
  outTextMsgf(c->outputStream, 1686, member.c_str(), from.c_str(), to.c_str());
  return RC_OK;
}

int AdmDeleteServerGrpAssoc(admCmdDesc* c) {
  std::string group;
  int rc = MemberListGroup(c, &group);
  if (rc != RC_OK) return rc;
  if (c->prompt != 0) return 1;
  for (const std::string& item : Members(c->tokens[3])) {
    if (item.size() > kNameMax) {
      Tell(c, 1657, item);
      return RC_SYNTAX;
    }
    std::string member = Upper(item.c_str());
    int k = Kind(c, member);
    if (k < 0) return RC_ERROR;
    rc = k > 0 ? Delete(c, SG_MEMBER_TABLE, group, &member) : 1;
    if (rc > 1) return rc;
    if (rc == 0)
      outTextMsgf(c->outputStream, 1676, member.c_str(), group.c_str());
    else
      Tell(c, 1680, member, group);
  }
  return RC_OK;
}
