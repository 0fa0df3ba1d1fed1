// The node commands of the server role: REGISTER, UPDATE, REMOVE, RENAME,
// LOCK and UNLOCK NODE, the change of one node row (UpdateNode), the report
// of the administrator removed with a node and the node functions of the
// file-space conversion. See identity/README.md, "Node commands".
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "contract/adm.h"
#include "identity/ident.h"
#include "identity/node_cmd_int.h"
#include "identity/node_rec_int.h"
#include "inventory/im.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "kernel/wildcard.h"
#include "policy/pm.h"
#include "recovery/rvx.h"
#include "san/na.h"
#include "san/spi.h"
#include "schedule/cs.h"
#include "table/tb.h"

namespace adm {

int CmdFailed(admCmdDesc* command) {
  outTextf(command->outputStream, 2032, command->commandName);
  return RC_ERROR;
}

int CmdLockRefused(admCmdDesc* command) {
  outTextf(command->outputStream, 2033, command->commandName);
  return RC_NOLOCK;
}

int CmdPolicyAuthority(admCmdDesc* command, const char* domain) {
  int rc = admAuthPolicy(command->transaction, command->adminName, domain);
  if (rc == ADM_AUTH_OK) return RC_OK;
  if (rc == ADM_AUTH_REFUSED) {
    outTextf(command->outputStream, 2035, command->commandName, command->adminName);
    return RC_NOAUTH;
  }
  return CmdFailed(command);
}

int CmdTableFailure(admCmdDesc* command, const char* file, int line, int number, int code, const char* table) {
  if (code == TB_DB_FULL) {
    outTextf(command->outputStream, 2028, command->commandName);
    return RC_NODB;
  }
  if (code == TB_LOG_FULL) {
    outTextf(command->outputStream, 2027, command->commandName);
    return RC_NOLOG;
  }
  if (number == 105)
    outMsgf(105, file, line, table);
  else
    outMsgf(number, file, line, code, table);
  return CmdFailed(command);
}

int CmdServiceFailure(admCmdDesc* command, int code) {
  switch (code) {
    case 10:
      return CmdLockRefused(command);
    case 11:
      outTextf(command->outputStream, 2027, command->commandName);
      return RC_NOLOG;
    case 12:
      outTextf(command->outputStream, 2028, command->commandName);
      return RC_NODB;
    default:
      return CmdFailed(command);
  }
}

bool ReadExtAttr(TableHandle* handle, int kind, const char* owner, ColumnVector* row, char* buffer) {
  for (int i = 0; i < ADM_EXT_ATTR_COLUMNS; ++i) row[i] = ColumnVector{};
  if (handle == nullptr) return false;
  row[0] = Int32(kind);
  row[1] = Text(owner);
  return tbFetch(handle, row, buffer, TB_ROW_BUFFER_SIZE) == TB_OK;
}

}  // namespace adm

using namespace adm;

namespace {

// Values a command did not give, as UpdateNode takes them.
constexpr int kUnchanged = -999;

bool ValidName(const char* text, size_t maximum) {
  size_t length = std::strlen(text);
  return length >= 1 && length <= maximum && IsAlphaNumericStr(text) != 0;
}

bool IsNodeName(const char* text) { return ValidName(text, ADM_NODE_NAME_MAX); }

// The digits of `text` as a number of at most `digits` digits and `maximum`:
// true and `*value`.
bool TakeDigits(const char* text, int digits, int32_t maximum, int32_t* value) {
  size_t length = std::strlen(text);
  if (length == 0 || length > static_cast<size_t>(digits) || IsNumericStr(text) == 0) return false;
  int32_t v = 0;
  for (const char* p = text; *p != '\0'; ++p) v = v * 10 + (*p - '0');
  if (v > maximum) return false;
  *value = v;
  return true;
}

// One of the words of a keyword's value list: its index, or -1.
int OneOf(const char* value, std::initializer_list<std::pair<const char*, int>> words) {
  int index = 0;
  for (const auto& word : words) {
    if (Abbrev(value, word.first, word.second)) return index;
    ++index;
  }
  return -1;
}

int YesNo(const char* value) {
  int i = OneOf(value, {{"YES", 1}, {"NO", 1}});
  return i < 0 ? -1 : i == 0 ? 1 : 0;
}

// The attributes REGISTER NODE and UPDATE NODE take, kUnchanged when not
// given (texts empty with their `given` flag clear).
struct NodeKeywords {
  char domain[ADM_DOMAIN_SIZE] = {};
  bool domainGiven = false;
  std::string contact;
  bool contactGiven = false;
  int archDelete = kUnchanged;
  int backDelete = kUnchanged;
  int compression = kUnchanged;
  int fileAggregation = kUnchanged;
  int forceReset = kUnchanged;
  char optionSet[ADM_NODE_NAME_MAX + 1] = {};
  bool optionSetGiven = false;
  std::string url;
  bool urlGiven = false;
  int type = kUnchanged;  // 1 CLIENT, 3 SERVER, 4 NAS
  char userid[ADM_NODE_NAME_MAX + 1] = {};
  bool useridGiven = false;
  int passExp = kUnchanged;  // 0 given as -1
  int keepMP = kUnchanged;
  int maxNumMP = kUnchanged;
  int autoFsRename = kUnchanged;  // 0 CLIENT, 1 NO, 2 YES
  int validate = kUnchanged;      // 0 NO, 1 DATAONLY, 2 ALL
  char whereDomain[ADM_DOMAIN_SIZE] = {};
  bool whereDomainGiven = false;
  char wherePlatform[ADM_PLATFORM_SIZE] = {};
  bool wherePlatformGiven = false;
  int convReset = kUnchanged;
};

enum Keyword {
  K_DOMAIN, K_CONTACT, K_ARCHDELETE, K_BACKDELETE, K_COMPRESSION, K_FILEAGGR, K_FORCEPWRESET, K_CLOPTSET,
  K_WHEREDOMAIN, K_WHEREPLATFORM, K_URL, K_TYPE, K_USERID, K_PASSEXP, K_KEEPMP, K_MAXNUMMP, K_AUTOFSRENAME,
  K_VALIDATEPROTOCOL, K_NODECONVRESET, K_NONE
};

struct KeywordRow {
  const char* name;
  int minimum;
  Keyword keyword;
  bool registerNode;
  bool updateNode;
};

// In table order; the first match decides.
const KeywordRow kKeywords[] = {
    {"DOMAIN", 2, K_DOMAIN, true, true},
    {"CONTACT", 3, K_CONTACT, true, true},
    {"ARCHDELETE", 7, K_ARCHDELETE, true, true},
    {"BACKDELETE", 7, K_BACKDELETE, true, true},
    {"COMPRESSION", 4, K_COMPRESSION, true, true},
    {"FILEAGGR", 6, K_FILEAGGR, true, true},
    {"FORCEPWRESET", 6, K_FORCEPWRESET, true, true},
    {"CLOPTSET", 3, K_CLOPTSET, true, true},
    {"WHEREDOMAIN", 7, K_WHEREDOMAIN, false, true},
    {"WHEREPLATFORM", 7, K_WHEREPLATFORM, false, true},
    {"URL", 3, K_URL, true, true},
    {"TYPE", 1, K_TYPE, true, false},
    {"USERID", 2, K_USERID, true, false},
    {"PASSEXP", 5, K_PASSEXP, true, true},
    {"KEEPMP", 6, K_KEEPMP, true, true},
    {"MAXNUMMP", 4, K_MAXNUMMP, true, true},
    {"AUTOFSRENAME", 7, K_AUTOFSRENAME, true, true},
    {"VALIDATEPROTOCOL", 4, K_VALIDATEPROTOCOL, true, true},
    {"NODECONVRESET", 9, K_NODECONVRESET, false, true},
};

// Reads the keywords of REGISTER NODE (`update` false) or UPDATE NODE: 0,
// or the refusal's code after its message.
int TakeKeywords(admCmdDesc* command, bool update, NodeKeywords* k) {
  for (int i = command->positionalCount; i < command->tokenCount; ++i) {
    char* keyword = StrUpper(command->tokens[i]);
    char* raw = command->values[i];
    Keyword which = K_NONE;
    for (const KeywordRow& row : kKeywords)
      if ((update ? row.updateNode : row.registerNode) && Abbrev(keyword, row.name, row.minimum)) {
        which = row.keyword;
        break;
      }
    if (which == K_NONE || raw == nullptr) return InvalidArgument(command, keyword);
    // Free texts keep their case; every other value is compared upper-cased.
    bool freeText = which == K_CONTACT || which == K_URL;
    char* value = freeText ? raw : StrUpper(raw);
    bool empty = value[0] == '\0';
    if (empty && which != K_CONTACT && which != K_CLOPTSET) return InvalidArgument(command, keyword);
    int choice = -1;
    switch (which) {
      case K_DOMAIN:
      case K_WHEREDOMAIN: {
        if (!ValidName(value, ADM_DOMAIN_SIZE - 1)) {
          outTextf(command->outputStream, 1560, command->commandName, value);
          return RC_SYNTAX;
        }
        std::snprintf(which == K_DOMAIN ? k->domain : k->whereDomain, ADM_DOMAIN_SIZE, "%s", value);
        (which == K_DOMAIN ? k->domainGiven : k->whereDomainGiven) = true;
        break;
      }
      case K_CONTACT:
        if (std::strlen(value) > 255) {
          outTextf(command->outputStream, 2145, command->commandName, 255);
          return RC_SYNTAX;
        }
        k->contact = value;
        k->contactGiven = true;
        break;
      case K_ARCHDELETE:
      case K_BACKDELETE:
      case K_FORCEPWRESET:
      case K_KEEPMP:
        if ((choice = YesNo(value)) < 0) return InvalidArgument(command, value);
        (which == K_ARCHDELETE ? k->archDelete
         : which == K_BACKDELETE ? k->backDelete
         : which == K_FORCEPWRESET ? k->forceReset
                                   : k->keepMP) = choice;
        break;
      case K_NODECONVRESET:
        if ((choice = YesNo(value)) < 0) return InvalidArgument(command, value);
        k->convReset = choice;
        break;
      case K_COMPRESSION:
        if ((choice = OneOf(value, {{"YES", 1}, {"NO", 1}, {"CLIENT", 1}})) < 0) return InvalidArgument(command, value);
        k->compression = choice == 0 ? 2 : choice == 1 ? 1 : 0;
        break;
      case K_FILEAGGR:
        if ((choice = OneOf(value, {{"YES", 1}, {"DISABLED", 8}})) < 0) return InvalidArgument(command, value);
        k->fileAggregation = choice == 0 ? 1 : 0;
        break;
      case K_CLOPTSET:
        if (!empty && !ValidName(value, ADM_NODE_NAME_MAX)) {
          outTextf(command->outputStream, 2193, command->commandName, value);
          return RC_SYNTAX;
        }
        if (empty && !update) return InvalidArgument(command, keyword);
        std::snprintf(k->optionSet, sizeof k->optionSet, "%s", value);
        k->optionSetGiven = true;
        break;
      case K_WHEREPLATFORM:
        if (std::strlen(value) > ADM_PLATFORM_SIZE - 1) {
          outTextf(command->outputStream, 2120, command->commandName, value);
          return RC_SYNTAX;
        }
        std::snprintf(k->wherePlatform, sizeof k->wherePlatform, "%s", value);
        k->wherePlatformGiven = true;
        break;
      case K_URL:
        if (std::strlen(value) > 200) return InvalidArgument(command, keyword);
        k->url = value;
        k->urlGiven = true;
        break;
      case K_TYPE:
        if (std::strlen(value) > 6 || (choice = OneOf(value, {{"CLIENT", 1}, {"SERVER", 1}, {"NAS", 3}})) < 0)
          return InvalidArgument(command, keyword);
        k->type = choice == 0 ? 1 : choice == 1 ? 3 : 4;
        break;
      case K_USERID:
        if (!ValidName(value, ADM_NODE_NAME_MAX)) return InvalidArgument(command, keyword);
        std::snprintf(k->userid, sizeof k->userid, "%s", value);
        k->useridGiven = true;
        break;
      case K_PASSEXP: {
        int32_t days = 0;
        if (!TakeDigits(value, 4, 9999, &days)) {
          outTextf(command->outputStream, 2141, command->commandName, value);
          return RC_SYNTAX;
        }
        k->passExp = days == 0 ? -1 : days;
        break;
      }
      case K_MAXNUMMP: {
        int32_t count = 0;
        if (!TakeDigits(value, 3, 999, &count)) return InvalidArgument(command, keyword);
        k->maxNumMP = count;
        break;
      }
      case K_AUTOFSRENAME:
        if ((choice = OneOf(value, {{"YES", 1}, {"NO", 1}, {"CLIENT", 1}})) < 0) return InvalidArgument(command, value);
        k->autoFsRename = choice == 0 ? 2 : choice == 1 ? 1 : 0;
        break;
      case K_VALIDATEPROTOCOL:
        if ((choice = OneOf(value, {{"NO", 1}, {"DATAONLY", 1}, {"ALL", 1}})) < 0) return InvalidArgument(command, value);
        k->validate = choice;
        break;
      case K_NONE:
        return InvalidArgument(command, keyword);
    }
  }
  return RC_OK;
}

// The password token: upper-cased and checked (2144 with "?***?" and 3).
int TakePassword(admCmdDesc* command, char* password) {
  StrUpper(password);
  if (std::strlen(password) > ADM_PASSWORD_SIZE - 1 || AdmIsValidPassword(password) == 0) {
    outTextf(command->outputStream, 2144, command->commandName, "?***?");
    return RC_SYNTAX;
  }
  return RC_OK;
}

// The message 2150 when the node is open now: RC_INUSE (with 2780 after it
// for a pattern), else RC_OK.
int RefuseOpenNode(admCmdDesc* command, const char* node, bool pattern) {
  if (admOpenNodeUseCount(node) == 0) return RC_OK;
  outTextf(command->outputStream, 2150, command->commandName, node);
  if (pattern) outTextf(command->outputStream, 2780, command->commandName);
  return RC_INUSE;
}

int NodeTypeOf(const ColumnVector* row) { return tbIntColumn(row[NC_TYPE], 0); }

// A node service's failure about the domain or the option set (8, 9, 24),
// or another failure code, reported with its message.
int NodeServiceFailure(admCmdDesc* command, int rc, const char* domain, const char* optionSet) {
  switch (rc) {
    case 8:
      outTextf(command->outputStream, 1590, command->commandName, domain);
      return RC_NOTFOUND;
    case 9:
      outTextf(command->outputStream, 1594, command->commandName, domain);
      return RC_NOTFOUND;
    case 24:
      outTextf(command->outputStream, 2049, command->commandName, optionSet);
      return RC_NOTFOUND;
    default:
      return CmdServiceFailure(command, rc);
  }
}

// Wipes the password token of the command when the handler returns.
struct WipeOnReturn {
  char* text;
  ~WipeOnReturn() {
    if (text != nullptr) pkWipe(text, std::strlen(text));
  }
};

// Fetches the node's row under the caller's lock: 0; 1 no such node; 14
// after message 101 or 106.
int FetchNodeRow(tmTxnDesc* transaction, const char* name, TableHandle** handle, ColumnVector* row, char* buffer) {
  int rc = tbOpen(transaction, kNodes, handle);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, kNodes);
    return 14;
  }
  KeyRow(row, ADM_NODE_COLUMNS, name);
  rc = tbFetch(*handle, row, buffer, TB_ROW_BUFFER_SIZE);
  if (rc == TB_OK) return 0;
  if (rc == TB_NOT_FOUND) return 1;
  outMsgf(106, __FILE__, __LINE__, rc, kNodes);
  return 14;
}

// The checks LOCK, UNLOCK, REMOVE and RENAME NODE make of the node's own
// name: one positional token (2022, 2023), the name rule (2143).
int TakeOneName(admCmdDesc* command, char** name) {
  if (command->positionalCount < 3) return MissingArgument(command);
  if (command->positionalCount > 3) return ExtraArgument(command, command->tokens[3]);
  *name = StrUpper(command->tokens[2]);
  if (!IsNodeName(*name)) {
    outTextf(command->outputStream, 2143, command->commandName, *name);
    return RC_SYNTAX;
  }
  return RC_OK;
}

// The Extended.Attrs rows of the node's kinds 1 to 3.
constexpr int kNodeKinds[] = {ADM_EXT_NODE_PASSEXP, ADM_EXT_NODE_KEEPMP, ADM_EXT_NODE_NETWORK_ID};

// Deletes (and with `newName` inserts again under that name) the node's
// Extended.Attrs rows of kinds 1 to 3: RC_OK, or the failure's code after
// its messages.
int MoveExtAttrs(admCmdDesc* command, const char* name, const char* newName) {
  TableHandle* attrs = nullptr;
  int rc = tbOpen(command->transaction, kExtAttrs, &attrs);
  if (rc != TB_OK) return CmdTableFailure(command, __FILE__, __LINE__, 101, rc, kExtAttrs);
  for (int kind : kNodeKinds) {
    ColumnVector row[ADM_EXT_ATTR_COLUMNS] = {};
    char buffer[TB_ROW_BUFFER_SIZE];
    row[0] = Int32(kind);
    row[1] = Text(name);
    rc = tbDelete(attrs, row, buffer, sizeof buffer);
    if (rc == TB_NOT_FOUND) continue;
    if (rc != TB_OK) return CmdTableFailure(command, __FILE__, __LINE__, 104, rc, kExtAttrs);
    if (newName == nullptr) continue;
    row[1] = Text(newName);
    rc = tbInsert(attrs, row);
    if (rc != TB_OK) return CmdTableFailure(command, __FILE__, __LINE__, 102, rc, kExtAttrs);
  }
  return RC_OK;
}

// Deletes the node's client event rules (column 2 matches the node name as
// an encoded pattern). The rows are collected first, then deleted.
int DeleteClientEventRules(admCmdDesc* command, const char* name) {
  constexpr const char* kRules = "Client.Eventrules";
  constexpr int kRuleColumns = 10;
  TableHandle* rules = nullptr;
  int rc = tbOpen(command->transaction, kRules, &rules);
  if (rc != TB_OK) return CmdTableFailure(command, __FILE__, __LINE__, 101, rc, kRules);
  if ((rc = tbSearchBounds(rules, nullptr, 0, 0, nullptr, 0, 0)) != TB_OK)
    return CmdTableFailure(command, __FILE__, __LINE__, 105, rc, kRules);
  char pattern[ADM_NODE_NAME_MAX + 1];
  std::snprintf(pattern, sizeof pattern, "%s", name);
  int patternLength = static_cast<int>(std::strlen(pattern));
  EncodePattern(pattern, patternLength);
  std::vector<std::vector<unsigned char>> keys;
  std::vector<std::vector<ColumnVector>> rows;
  for (;;) {
    std::vector<ColumnVector> row(kRuleColumns);
    std::vector<unsigned char> buffer(TB_ROW_BUFFER_SIZE);
    rc = tbFetchNext(rules, row.data(), buffer.data(), TB_ROW_BUFFER_SIZE);
    if (rc == TB_NOT_FOUND) break;
    if (rc != TB_OK) return CmdTableFailure(command, __FILE__, __LINE__, 106, rc, kRules);
    std::string target = ColumnText(row[2]);
    if (Match(target.data(), static_cast<int>(target.size()), pattern, patternLength) == 0) continue;
    rows.push_back(std::move(row));
    keys.push_back(std::move(buffer));  // the row's texts live in its buffer
  }
  for (auto& row : rows) {
    char old[TB_ROW_BUFFER_SIZE];
    rc = tbDelete(rules, row.data(), old, sizeof old);
    if (rc != TB_OK && rc != TB_NOT_FOUND) return CmdTableFailure(command, __FILE__, __LINE__, 104, rc, kRules);
  }
  return RC_OK;
}

}  // namespace

// ===========================================================================
// UpdateNode
// ===========================================================================

namespace adm {

int UpdateNode(tmTxnDesc* transaction, const char* name, const char* password, const char* newDomain,
               const char* contact, int compression, int archDelete, int backDelete, const char* administrator,
               int forceReset, const char* optionSet, int fileAggregation, const char* url, int removeOptionSet,
               int passExp, int keepMP, int maxNumMP, int autoFsRename, int validate, int convReset) {
  (void)administrator;
  NodeRowEdit nodes;
  char buffer[TB_ROW_BUFFER_SIZE];
  ColumnVector row[ADM_NODE_COLUMNS];
  int rc = TakeNodeRow(transaction, name, noLock, &nodes, row, buffer);
  if (rc != 0) return rc;
  int32_t id = tbIntColumn(row[NC_ID], 0);
  char oldDomain[ADM_DOMAIN_SIZE];
  if (CopyColumn(row[NC_DOMAIN], oldDomain, sizeof oldDomain, NC_DOMAIN, nullptr) != 0) return 14;

  if (newDomain != nullptr && std::strcmp(newDomain, oldDomain) != 0) {
    if ((rc = pmDeleteNodeId(transaction, id)) != 0) {
      OUT_DIAG("Error %d Deleting Node Id %d from Policy Domain %s.~", rc, static_cast<int>(id), oldDomain);
      return 14;
    }
    if ((rc = csDeleteNodeId(transaction, id, oldDomain, 0)) != 0) {
      OUT_DIAG("Error %d Deleting Node Id %d Schedules from domain %s.~", rc, static_cast<int>(id), oldDomain);
      return 14;
    }
    if ((rc = pmAddNodeId(transaction, id, newDomain)) != 0)
      return rc == PM_NO_DOMAIN ? 8 : rc == PM_NO_ACTIVE_SET ? 9 : rc == PM_LOG_FULL ? 11 : rc == PM_DB_FULL ? 12 : 14;
    row[NC_DOMAIN] = Text(newDomain);
    TRACE(TR_ADMNODE, "Moving node %s from policy domain %s to domain %s \n", name, oldDomain, newDomain);
  }
  if (optionSet != nullptr && optionSet[0] != '\0') {
    if (AdmLockOptSet(transaction, optionSet, xLock) != 0) return 10;
    TableHandle* sets = nullptr;
    if ((rc = tbOpen(transaction, "Client.Optionset", &sets)) != TB_OK) {
      outMsgf(101, __FILE__, __LINE__, rc, "Client.Optionset");
      return 14;
    }
    ColumnVector set[8] = {};
    set[0] = Text(optionSet);
    if (tbFetch(sets, set, nullptr, 0) != TB_OK) return 24;
    row[NC_OPTSET] = Text(optionSet);
    TRACE(TR_ADMNODE, "Changing node %s to optionset %s \n", name, optionSet);
  } else if (removeOptionSet) {
    row[NC_OPTSET] = ColumnVector{};
  }
  unsigned char now[PACKED_DATE_LENGTH];
  unsigned char zero[PACKED_DATE_LENGTH] = {};
  PackedDate today;
  LocalDate(&today);
  DateToBytes(today, now);
  unsigned char cipher[ADM_PASSWORD_SIZE] = {};
  if (password != nullptr) {
    int length = static_cast<int>(strnlen(password, ADM_PASSWORD_SIZE));
    if (length > ADM_PASSWORD_SIZE - 1 ||
        AdmEncryptPassword(static_cast<uint32_t>(id), reinterpret_cast<const unsigned char*>(password), length, 0,
                           cipher) != 0)
      return 14;
    row[NC_PASSWORD] = Bytes(cipher, static_cast<size_t>(length));
    row[NC_PWSET] = Bytes(forceReset == 1 ? zero : now, PACKED_DATE_LENGTH);
    row[NC_PW_ENCIPHERED] = Int8(1);
    row[NC_PW_ORIGIN] = Int8(1);
    row[NC_INVALID_COUNT] = Int16(0);
  } else if (forceReset == 1) {
    row[NC_PWSET] = Bytes(zero, PACKED_DATE_LENGTH);
  }
  if (contact != nullptr) row[NC_CONTACT] = contact[0] != '\0' ? Text(contact) : ColumnVector{};
  if (compression != kUnchanged) row[NC_COMPRESSION] = Int16(compression);
  if (archDelete != kUnchanged) row[NC_ARCHDEL] = Int16(archDelete);
  if (backDelete != kUnchanged) row[NC_BACKDEL] = Int16(backDelete);
  if (fileAggregation != kUnchanged) row[NC_AGGREGATION] = Int8(fileAggregation);
  if (url != nullptr) row[NC_URL] = url[0] != '\0' ? Text(url) : ColumnVector{};
  if (maxNumMP != kUnchanged) row[NC_MAXNUMMP] = Int32(maxNumMP);
  if (autoFsRename != kUnchanged) row[NC_AUTORENAME] = Int16(autoFsRename);
  if (validate != kUnchanged) row[NC_VALIDATE] = Int16(validate);
  if (convReset == 1) row[NC_CONVSTATE] = Int16(0);
  rc = PutNodeRow(&nodes, row);
  pkWipe(cipher, sizeof cipher);
  if (rc != 0) return rc;

  if ((passExp == kUnchanged || passExp == 0) && keepMP == kUnchanged) return 0;
  TableHandle* attrs = nullptr;
  if ((rc = tbOpen(transaction, kExtAttrs, &attrs)) != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, kExtAttrs);
    return 14;
  }
  ColumnVector extra[ADM_EXT_ATTR_COLUMNS];
  char old[TB_ROW_BUFFER_SIZE];
  if (passExp != kUnchanged && passExp != 0) {
    bool present = ReadExtAttr(attrs, ADM_EXT_NODE_PASSEXP, name, extra, old);
    if (present && (rc = tbDelete(attrs, extra, old, sizeof old)) != TB_OK) {
      if (rc != TB_DB_FULL && rc != TB_LOG_FULL) outMsgf(104, __FILE__, __LINE__, rc, kExtAttrs);
      return SpaceResult(rc);
    }
    for (ColumnVector& c : extra) c = ColumnVector{};
    extra[0] = Int32(ADM_EXT_NODE_PASSEXP);
    extra[1] = Text(name);
    extra[2] = Int32(passExp);
    if ((rc = tbInsert(attrs, extra)) != TB_OK) {
      if (rc != TB_DB_FULL && rc != TB_LOG_FULL) outMsgf(102, __FILE__, __LINE__, rc, kExtAttrs);
      return SpaceResult(rc);
    }
  }
  if (keepMP != kUnchanged) {
    bool present = ReadExtAttr(attrs, ADM_EXT_NODE_KEEPMP, name, extra, old);
    if (keepMP == 1 && !present) {
      for (ColumnVector& c : extra) c = ColumnVector{};
      extra[0] = Int32(ADM_EXT_NODE_KEEPMP);
      extra[1] = Text(name);
      extra[2] = Int32(1);
      rc = tbInsert(attrs, extra);
      if (rc != TB_OK) {
        if (rc != TB_DB_FULL && rc != TB_LOG_FULL) outMsgf(102, __FILE__, __LINE__, rc, kExtAttrs);
        return SpaceResult(rc);
      }
    } else if (keepMP == 0 && present) {
      rc = tbDelete(attrs, extra, old, sizeof old);
      if (rc != TB_OK) {
        if (rc != TB_DB_FULL && rc != TB_LOG_FULL) outMsgf(104, __FILE__, __LINE__, rc, kExtAttrs);
        return SpaceResult(rc);
      }
    }
  }
  return 0;
}

}  // namespace adm

// ===========================================================================
// REGISTER NODE
// ===========================================================================

int AdmRegisterNode(admCmdDesc* command) {
  if (command->positionalCount < 4) return MissingArgument(command);
  if (command->positionalCount > 4) return ExtraArgument(command, command->tokens[4]);
  char* name = StrUpper(command->tokens[2]);
  if (!IsNodeName(name) || std::strcmp(name, "NONE") == 0) {
    outTextf(command->outputStream, 2143, command->commandName, name);
    return RC_SYNTAX;
  }
  char* password = command->tokens[3];
  WipeOnReturn wipe{password};
  int rc = TakePassword(command, password);
  if (rc != RC_OK) return rc;
  NodeKeywords k;
  if ((rc = TakeKeywords(command, false, &k)) != RC_OK) return rc;
  if (k.type == 4 && !spiIsAvailable(1)) {
    char module[SPI_PLUGIN_NAME_SIZE] = {};
    spiGetPluginName(1, module);
    outTextf(command->outputStream, 1764, command->commandName, module);
    return RC_NOTFOUND;
  }
  const char* domain = k.domainGiven ? k.domain : "STANDARD";
  int type = k.type == kUnchanged ? 1 : k.type;
  int fileAggregation = k.fileAggregation == kUnchanged ? 1 : k.fileAggregation;
  int compression = k.compression == kUnchanged ? 0 : k.compression;
  if (type == 3) {
    if (k.fileAggregation == 1) {
      outTextf(command->outputStream, 1666, command->commandName);
      return RC_SYNTAX;
    }
    fileAggregation = 0;
  } else if (type == 4) {
    if (k.fileAggregation == 1) return InvalidArgument(command, "FILEAGGR");
    fileAggregation = 0;
    if (k.compression != kUnchanged) return InvalidArgument(command, "COMPRESSION");
    compression = 1;
    if (std::strcmp(name, "SERVER") == 0) return InvalidArgument(command, "SERVER (node name)");
    if (k.validate != kUnchanged && k.validate != 0) return InvalidArgument(command, "VALIDATEPROTOCOL");
  }
  if ((rc = CmdPolicyAuthority(command, domain)) != RC_OK) return rc;

  int32_t id = 0;
  int forceReset = k.forceReset == 1 ? 1 : 0;
  rc = AdmCreateNodeEntry(command->transaction, name, password, domain, k.contactGiven ? k.contact.c_str() : nullptr,
                          compression, k.archDelete == kUnchanged ? 1 : k.archDelete,
                          k.backDelete == kUnchanged ? 0 : k.backDelete, 0, command->adminName, 0, forceReset, nullptr,
                          k.optionSetGiven ? k.optionSet : nullptr, fileAggregation,
                          k.urlGiven ? k.url.c_str() : nullptr, type, 4, nullptr,
                          k.passExp == kUnchanged ? 0 : k.passExp, k.keepMP == 1 ? 1 : 0,
                          k.maxNumMP == kUnchanged ? 1 : k.maxNumMP, &id, k.autoFsRename == kUnchanged ? 1 : k.autoFsRename,
                          k.validate == kUnchanged ? 0 : k.validate);
  switch (rc) {
    case 0:
      break;
    case 2:
      outTextf(command->outputStream, 2147, command->commandName, name);
      return RC_EXISTS;
    default:
      return NodeServiceFailure(command, rc, domain, k.optionSet);
  }
  outTextf(command->outputStream, 2060, name, domain);
  const char* userid = k.useridGiven ? k.userid : name;
  if (std::strcmp(userid, "NONE") != 0) {
    rc = admAddUseridForNode(command->transaction, name, userid, password, k.contactGiven ? k.contact.c_str() : "",
                             command->adminName, forceReset);
    if (rc == 0)
      outTextf(command->outputStream, 2099, userid, name);
    else
      outTextf(command->outputStream, 2149, command->commandName, userid);
  }
  return RC_OK;
}

// ===========================================================================
// UPDATE NODE
// ===========================================================================

int AdmUpdateNode(admCmdDesc* command) {
  if (command->positionalCount < 3) return MissingArgument(command);
  if (command->positionalCount > 4) return ExtraArgument(command, command->tokens[4]);
  char* given = StrUpper(command->tokens[2]);
  if (std::strlen(given) > static_cast<size_t>(ADM_NODE_NAME_MAX) || given[0] == '\0') {
    outTextf(command->outputStream, 2143, command->commandName, given);
    return RC_SYNTAX;
  }
  char pattern[ADM_NODE_NAME_MAX + 1];
  std::snprintf(pattern, sizeof pattern, "%s", given);
  bool wildcard = std::strpbrk(pattern, "*?") != nullptr;
  int patternLength = static_cast<int>(std::strlen(pattern));
  EncodePattern(pattern, patternLength);
  char* password = command->positionalCount == 4 ? command->tokens[3] : nullptr;
  WipeOnReturn wipe{password};
  int rc = RC_OK;
  if (password != nullptr && (rc = TakePassword(command, password)) != RC_OK) return rc;
  NodeKeywords k;
  if ((rc = TakeKeywords(command, true, &k)) != RC_OK) return rc;

  bool anything = password != nullptr || k.domainGiven || k.contactGiven || k.archDelete != kUnchanged ||
                  k.backDelete != kUnchanged || k.compression != kUnchanged || k.fileAggregation != kUnchanged ||
                  k.forceReset != kUnchanged || k.optionSetGiven || k.urlGiven || k.passExp != kUnchanged ||
                  k.keepMP != kUnchanged || k.maxNumMP != kUnchanged || k.autoFsRename != kUnchanged ||
                  k.validate != kUnchanged || k.convReset != kUnchanged;
  if (!anything) {
    outTextf(command->outputStream, 2031, command->commandName);
    return RC_SYNTAX;
  }
  if (k.whereDomainGiven) {
    int exists = 0;
    if (pmTestDomain(command->transaction, k.whereDomain, &exists) != 0) return CmdFailed(command);
    if (!exists) {
      outTextf(command->outputStream, 1590, command->commandName, k.whereDomain);
      return RC_NOTFOUND;
    }
  }
  if (command->prompt && k.compression != kUnchanged) return RC_PROMPTED;

  // The names that qualify, collected before any row changes.
  TableHandle* nodes = nullptr;
  rc = tbOpen(command->transaction, kNodes, &nodes);
  if (rc != TB_OK) return CmdTableFailure(command, __FILE__, __LINE__, 101, rc, kNodes);
  std::vector<std::string> names;
  char buffer[TB_ROW_BUFFER_SIZE];
  ColumnVector row[ADM_NODE_COLUMNS];
  auto qualifies = [&](const ColumnVector* r) {
    std::string name = ColumnText(r[NC_NAME]);
    if (Match(name.data(), static_cast<int>(name.size()), pattern, patternLength) == 0) return false;
    if (k.whereDomainGiven && ColumnText(r[NC_DOMAIN]) != k.whereDomain) return false;
    if (k.wherePlatformGiven) {
      std::string platform = ColumnText(r[NC_PLATFORM]);
      for (char& c : platform) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      char encoded[ADM_PLATFORM_SIZE];
      std::snprintf(encoded, sizeof encoded, "%s", k.wherePlatform);
      int length = static_cast<int>(std::strlen(encoded));
      EncodePattern(encoded, length);
      if (Match(platform.data(), static_cast<int>(platform.size()), encoded, length) == 0) return false;
    }
    return true;
  };
  if (!wildcard) {
    KeyRow(row, ADM_NODE_COLUMNS, given);
    rc = tbFetch(nodes, row, buffer, sizeof buffer);
    if (rc == TB_NOT_FOUND) {
      outTextf(command->outputStream, 2146, command->commandName, given);
      return RC_NOTFOUND;
    }
    if (rc != TB_OK) return CmdTableFailure(command, __FILE__, __LINE__, 106, rc, kNodes);
    if (qualifies(row)) names.push_back(given);
  } else {
    if ((rc = tbSearchBounds(nodes, nullptr, 0, 0, nullptr, 0, 0)) != TB_OK)
      return CmdTableFailure(command, __FILE__, __LINE__, 105, rc, kNodes);
    for (;;) {
      for (ColumnVector& c : row) c = ColumnVector{};
      rc = tbFetchNext(nodes, row, buffer, sizeof buffer);
      if (rc == TB_NOT_FOUND) break;
      if (rc != TB_OK) return CmdTableFailure(command, __FILE__, __LINE__, 106, rc, kNodes);
      if (qualifies(row)) names.push_back(ColumnText(row[NC_NAME]));
    }
  }

  for (const std::string& name : names) {
    TableHandle* handle = nullptr;
    rc = FetchNodeRow(command->transaction, name.c_str(), &handle, row, buffer);
    if (rc == 1) continue;
    if (rc != 0) return CmdFailed(command);
    std::string domain = ColumnText(row[NC_DOMAIN]);
    if ((rc = CmdPolicyAuthority(command, domain.c_str())) != RC_OK) return rc;
    int type = NodeTypeOf(row);
    if (type == ADM_NODETYPE_INTERNAL_SERVER) {
      outTextf(command->outputStream, 1667, command->commandName, name.c_str());
      return RC_NOAUTH;
    }
    if (type == ADM_NODETYPE_SERVER && k.fileAggregation != kUnchanged) {
      outTextf(command->outputStream, 1666, command->commandName);
      return RC_SYNTAX;
    }
    if (type == ADM_NODETYPE_NAS) {
      if (k.compression != kUnchanged) return InvalidArgument(command, "COMPRESSION");
      if (k.fileAggregation != kUnchanged) return InvalidArgument(command, "FILEAGGR");
      if (k.validate != kUnchanged) return InvalidArgument(command, "VALIDATEPROTOCOL");
    }
    if (k.domainGiven && (rc = CmdPolicyAuthority(command, k.domain)) != RC_OK) return rc;
    if (AdmLockNode(command->transaction, name.c_str(), xLock) != 0) return CmdLockRefused(command);
    if ((rc = RefuseOpenNode(command, name.c_str(), wildcard)) != RC_OK) return rc;
    rc = UpdateNode(command->transaction, name.c_str(), password, k.domainGiven ? k.domain : nullptr,
                    k.contactGiven ? k.contact.c_str() : nullptr, k.compression, k.archDelete, k.backDelete,
                    command->adminName, k.forceReset, k.optionSetGiven ? k.optionSet : nullptr, k.fileAggregation,
                    k.urlGiven ? k.url.c_str() : nullptr, k.optionSetGiven && k.optionSet[0] == '\0' ? 1 : 0,
                    k.passExp, k.keepMP, k.maxNumMP, k.autoFsRename, k.validate, k.convReset);
    switch (rc) {
      case 0:
        outTextf(command->outputStream, 2063, name.c_str());
        continue;
      case 1:
        outTextf(command->outputStream, 2146, command->commandName, name.c_str());
        return RC_NOTFOUND;
      default:
        return NodeServiceFailure(command, rc, k.domain, k.optionSet);
    }
  }
  if (names.empty()) {
    outTextf(command->outputStream, 2019, command->commandName);
    return RC_NOTFOUND;
  }
  return RC_OK;
}

// ===========================================================================
// REMOVE NODE and the administrator of the node
// ===========================================================================

void RemoveUseridForNode(OutputStream* stream, tmTxnDesc* transaction, const char* nodeName, int32_t nodeId) {
  int rc = AdmRemoveUseridForNode(transaction, nodeName, nodeId);
  if (rc == 0) {
    outTextf(stream, 2129, nodeName, nodeName);
    return;
  }
  if (rc != 4) {
    outTextf(stream, 2289, nodeName, nodeName);
    return;
  }
  // The administrators that keep authority over the node are named.
  TableHandle* clients = nullptr;
  TableHandle* admins = nullptr;
  int trc = tbOpen(transaction, "Client.Administrators", &clients);
  if (trc == TB_OK) trc = tbOpen(transaction, "Administrators", &admins);
  if (trc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, trc, clients == nullptr ? "Client.Administrators" : "Administrators");
    return;
  }
  std::vector<int32_t> ids;
  if (tbSearchBounds(clients, nullptr, 0, 0, nullptr, 0, 0) != TB_OK) {
    outMsgf(105, __FILE__, __LINE__, "Client.Administrators");
    return;
  }
  for (;;) {
    ColumnVector row[6] = {};
    char buffer[TB_ROW_BUFFER_SIZE];
    if (tbFetchNext(clients, row, buffer, sizeof buffer) != TB_OK) break;
    if (tbIntColumn(row[1], -1) == nodeId) ids.push_back(tbIntColumn(row[0], -1));
  }
  if (ids.empty()) return;
  if (tbSearchBounds(admins, nullptr, 0, 0, nullptr, 0, 0) != TB_OK) {
    outMsgf(105, __FILE__, __LINE__, "Administrators");
    return;
  }
  for (;;) {
    ColumnVector row[12] = {};
    char buffer[TB_ROW_BUFFER_SIZE];
    if (tbFetchNext(admins, row, buffer, sizeof buffer) != TB_OK) break;
    int32_t id = tbIntColumn(row[1], -1);
    for (int32_t wanted : ids)
      if (wanted == id) {
        std::string admin = ColumnText(row[0]);
        outTextf(stream, 2289, admin.c_str(), nodeName);
        break;
      }
  }
}

int AdmRemoveNode(admCmdDesc* command) {
  char* name = nullptr;
  int rc = TakeOneName(command, &name);
  if (rc != RC_OK) return rc;
  tmTxnDesc* txn = command->transaction;
  if (AdmLockNode(txn, name, sixLock) != 0) return CmdLockRefused(command);
  TableHandle* nodes = nullptr;
  char buffer[TB_ROW_BUFFER_SIZE];
  ColumnVector row[ADM_NODE_COLUMNS];
  rc = FetchNodeRow(txn, name, &nodes, row, buffer);
  if (rc == 1) {
    outTextf(command->outputStream, 2146, command->commandName, name);
    return RC_NOTFOUND;
  }
  if (rc != 0) return CmdFailed(command);
  std::string domain = ColumnText(row[NC_DOMAIN]);
  int32_t id = tbIntColumn(row[NC_ID], 0);
  int type = NodeTypeOf(row);
  if ((rc = CmdPolicyAuthority(command, domain.c_str())) != RC_OK) return rc;
  if ((rc = RefuseOpenNode(command, name, false)) != RC_OK) return rc;
  if (type == ADM_NODETYPE_INTERNAL_SERVER) {
    outTextf(command->outputStream, 1667, command->commandName, name);
    return RC_NOAUTH;
  }
  char mover[ADM_NODE_NAME_MAX + 1] = {};
  if (type == ADM_NODETYPE_NAS && naObtainDmName(name, 1, mover) != NA_RC_NO_MOVER) {
    outTextf(command->outputStream, 2535, command->commandName, name);
    return RC_INUSE;
  }
  if (command->prompt) return RC_PROMPTED;

  TRACE(TR_ADMNODE, "Deleting nodeid %d from inventory.\n", static_cast<int>(id));
  switch (rc = imDeleteNodeId(txn, id)) {
    case 0:
      break;
    case IM_NODE_HAS_FS:
      outTextf(command->outputStream, 2152, command->commandName, name);
      return RC_ISREFERENCED;
    case IM_NODE_HAS_SETS:
      outTextf(command->outputStream, 2339, command->commandName, name);
      return RC_ISREFERENCED;
    case IM_LOG_FULL:
      outTextf(command->outputStream, 2027, command->commandName);
      return RC_NOLOG;
    case IM_DB_FULL:
      outTextf(command->outputStream, 2028, command->commandName);
      return RC_NODB;
    case IM_NO_SUCH_NODE:
      OUT_DIAG("Inventory reports node id %d not found.\n", static_cast<int>(id));
      return CmdFailed(command);
    default:
      return CmdFailed(command);
  }
  switch (rc = pmDeleteNodeId(txn, id)) {
    case 0:
      break;
    case PM_NO_MEMBERSHIP:
      OUT_DIAG("Policy manager reports nodeid %d not found in domain.\n", static_cast<int>(id));
      return CmdFailed(command);
    case PM_LOG_FULL:
      outTextf(command->outputStream, 2027, command->commandName);
      return RC_NOLOG;
    default:
      return CmdFailed(command);
  }
  for (int step = 0; step < 2; ++step) {
    rc = step == 0 ? csDeleteNodeId(txn, id, domain.c_str(), 1) : rvxDeleteNodeId(txn, id, name);
    if (rc == 0) continue;
    if (rc == 6) {
      outTextf(command->outputStream, 2027, command->commandName);
      return RC_NOLOG;
    }
    if (rc == 17) return CmdLockRefused(command);
    return CmdFailed(command);
  }
  if ((rc = DeleteClientEventRules(command, name)) != RC_OK) return rc;
  if ((rc = MoveExtAttrs(command, name, nullptr)) != RC_OK) return rc;
  KeyRow(row, ADM_NODE_COLUMNS, name);
  rc = tbDelete(nodes, row, buffer, sizeof buffer);
  if (rc != TB_OK) return CmdTableFailure(command, __FILE__, __LINE__, 104, rc, kNodes);
  outTextf(command->outputStream, 2061, name, domain.c_str());
  RemoveUseridForNode(command->outputStream, txn, name, id);
  return RC_OK;
}

// ===========================================================================
// RENAME NODE
// ===========================================================================

int AdmRenameNode(admCmdDesc* command) {
  if (command->positionalCount < 4) return MissingArgument(command);
  if (command->positionalCount > 4) return ExtraArgument(command, command->tokens[4]);
  char* oldName = StrUpper(command->tokens[2]);
  char* newName = StrUpper(command->tokens[3]);
  if (!IsNodeName(newName)) {
    outTextf(command->outputStream, 2143, command->commandName, newName);
    return RC_SYNTAX;
  }
  if (std::strlen(oldName) > static_cast<size_t>(ADM_NODE_NAME_MAX)) {
    outTextf(command->outputStream, 2146, command->commandName, oldName);
    return RC_NOTFOUND;
  }
  tmTxnDesc* txn = command->transaction;
  if (AdmLockNode(txn, oldName, xLock) != 0 || AdmLockNode(txn, newName, xLock) != 0) return CmdLockRefused(command);
  TableHandle* nodes = nullptr;
  char buffer[TB_ROW_BUFFER_SIZE];
  ColumnVector row[ADM_NODE_COLUMNS];
  int rc = FetchNodeRow(txn, oldName, &nodes, row, buffer);
  if (rc == 1) {
    outTextf(command->outputStream, 2146, command->commandName, oldName);
    return RC_NOTFOUND;
  }
  if (rc != 0) return CmdFailed(command);
  std::string domain = ColumnText(row[NC_DOMAIN]);
  int type = NodeTypeOf(row);
  if ((rc = CmdPolicyAuthority(command, domain.c_str())) != RC_OK) return rc;
  if ((rc = RefuseOpenNode(command, oldName, false)) != RC_OK) return rc;
  if (type == ADM_NODETYPE_INTERNAL_SERVER) {
    outTextf(command->outputStream, 1667, command->commandName, oldName);
    return RC_NOAUTH;
  }
  char mover[ADM_NODE_NAME_MAX + 1] = {};
  if (type == ADM_NODETYPE_NAS && naObtainDmName(oldName, 1, mover) != NA_RC_NO_MOVER) {
    outTextf(command->outputStream, 2535, command->commandName, oldName);
    return RC_INUSE;
  }
  ColumnVector probe[ADM_NODE_COLUMNS];
  KeyRow(probe, ADM_NODE_COLUMNS, newName);
  rc = tbFetch(nodes, probe, nullptr, 0);
  if (rc == TB_OK) {
    outTextf(command->outputStream, 2147, command->commandName, newName);
    return RC_EXISTS;
  }
  if (rc != TB_NOT_FOUND) return CmdTableFailure(command, __FILE__, __LINE__, 106, rc, kNodes);
  KeyRow(row, ADM_NODE_COLUMNS, oldName);
  rc = tbDelete(nodes, row, buffer, sizeof buffer);
  if (rc != TB_OK) return CmdTableFailure(command, __FILE__, __LINE__, 104, rc, kNodes);
  row[NC_NAME] = Text(newName);
  rc = tbInsert(nodes, row);
  if (rc != TB_OK) return CmdTableFailure(command, __FILE__, __LINE__, 102, rc, kNodes);
  outTextf(command->outputStream, 2062, oldName, newName);
  return MoveExtAttrs(command, oldName, newName);
}

// ===========================================================================
// LOCK and UNLOCK NODE, and their forms for the file-space conversion
// ===========================================================================

namespace {

// Takes the node's xLock and its row for LOCK or UNLOCK NODE, with the
// authority test when `check`: RC_OK, or the refusal's code after its
// message.
int NodeForChange(admCmdDesc* command, const char* name, bool check, TableHandle** nodes, ColumnVector* row,
                  char* buffer) {
  if (AdmLockNode(command->transaction, name, xLock) != 0) return CmdLockRefused(command);
  int rc = FetchNodeRow(command->transaction, name, nodes, row, buffer);
  if (rc == 1) {
    outTextf(command->outputStream, 2146, command->commandName, name);
    return RC_NOTFOUND;
  }
  if (rc != 0) return CmdFailed(command);
  std::string domain = ColumnText(row[NC_DOMAIN]);
  return check ? CmdPolicyAuthority(command, domain.c_str()) : RC_OK;
}

// LOCK NODE after the name checks; `check` false for the conversion's form
// (no authority test, no message for a node already locked).
int LockNode(admCmdDesc* command, const char* name, bool check) {
  TableHandle* nodes = nullptr;
  char buffer[TB_ROW_BUFFER_SIZE];
  ColumnVector row[ADM_NODE_COLUMNS];
  int rc = NodeForChange(command, name, check, &nodes, row, buffer);
  if (rc != RC_OK) return rc;
  if ((rc = RefuseOpenNode(command, name, false)) != RC_OK) return rc;
  if (NodeTypeOf(row) == ADM_NODETYPE_INTERNAL_SERVER) {
    outTextf(command->outputStream, 1667, command->commandName, name);
    return RC_NOAUTH;
  }
  if (tbIntColumn(row[NC_LOCKED], 0) == 1) {
    if (check) outTextf(command->outputStream, 2065, name);
    return RC_OK;
  }
  KeyRow(row, ADM_NODE_COLUMNS, name);
  row[NC_LOCKED] = Int16(1);
  rc = tbUpdate(nodes, row, NC_LOCKED);
  if (rc != TB_OK) return CmdTableFailure(command, __FILE__, __LINE__, 103, rc, kNodes);
  outTextf(command->outputStream, 2064, name);
  return RC_OK;
}

int UnlockNode(admCmdDesc* command, const char* name, bool check) {
  TableHandle* nodes = nullptr;
  char buffer[TB_ROW_BUFFER_SIZE];
  ColumnVector row[ADM_NODE_COLUMNS];
  int rc = NodeForChange(command, name, check, &nodes, row, buffer);
  if (rc != RC_OK) return rc;
  if (NodeTypeOf(row) == ADM_NODETYPE_INTERNAL_SERVER) {
    OUT_DIAG("UNLOCK NODE not allowed for server type node entry.~");
    return RC_NOAUTH;
  }
  if (tbIntColumn(row[NC_LOCKED], 0) != 1) {
    outTextf(command->outputStream, 2067, name);
    return RC_OK;
  }
  KeyRow(row, ADM_NODE_COLUMNS, name);
  rc = tbDelete(nodes, row, buffer, TB_ROW_BUFFER_SIZE);
  if (rc != TB_OK) return CmdTableFailure(command, __FILE__, __LINE__, 104, rc, kNodes);
  row[NC_LOCKED] = Int16(0);
  row[NC_INVALID_COUNT] = Int16(0);
  rc = tbInsert(nodes, row);
  if (rc != TB_OK) return CmdTableFailure(command, __FILE__, __LINE__, 102, rc, kNodes);
  outTextf(command->outputStream, 2066, name);
  return RC_OK;
}

}  // namespace

int AdmCmdLockNode(admCmdDesc* command) {
  char* name = nullptr;
  int rc = TakeOneName(command, &name);
  return rc != RC_OK ? rc : LockNode(command, name, true);
}

int AdmUnlockNode(admCmdDesc* command) {
  if (command->tokenCount > command->positionalCount)
    return InvalidArgument(command, StrUpper(command->tokens[command->positionalCount]));
  char* name = nullptr;
  int rc = TakeOneName(command, &name);
  return rc != RC_OK ? rc : UnlockNode(command, name, true);
}

int admPNXLockNode(admCmdDesc* command, const char* name) {
  return command == nullptr || name == nullptr ? RC_ERROR : LockNode(command, name, false);
}

int admPNXUnlockNode(admCmdDesc* command, const char* name) {
  return command == nullptr || name == nullptr ? RC_ERROR : UnlockNode(command, name, false);
}

int admMatchPNXNodes(admCmdDesc* command, const char* platformPattern, const char* nodePatterns,
                     AdmPNXNodeList* list) {
  if (command == nullptr || platformPattern == nullptr || nodePatterns == nullptr || list == nullptr)
    return RC_ERROR;
  list->count = 0;
  list->entries = nullptr;
  std::string patterns = nodePatterns;
  StrUpper(patterns.data());
  EncodePattern(patterns.data(), static_cast<int>(patterns.size()));
  std::string platform = platformPattern;
  StrUpper(platform.data());
  EncodePattern(platform.data(), static_cast<int>(platform.size()));
  TableHandle* nodes = nullptr;
  int rc = tbOpen(command->transaction, kNodes, &nodes);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, kNodes);
    return CmdFailed(command);
  }
  if (tbSearchBounds(nodes, nullptr, 0, 0, nullptr, 0, 0) != TB_OK) {
    outMsgf(105, __FILE__, __LINE__, kNodes);
    return CmdFailed(command);
  }
  int32_t capacity = 0;
  for (;;) {
    ColumnVector row[ADM_NODE_COLUMNS] = {};
    char buffer[TB_ROW_BUFFER_SIZE];
    rc = tbFetchNext(nodes, row, buffer, sizeof buffer);
    if (rc == TB_NOT_FOUND) return RC_OK;
    if (rc != TB_OK) {
      outMsgf(106, __FILE__, __LINE__, rc, kNodes);
      return CmdFailed(command);
    }
    if (NodeTypeOf(row) == ADM_NODETYPE_INTERNAL_SERVER || IsNull(row[NC_PLATFORM])) continue;
    std::string name = ColumnText(row[NC_NAME]);
    std::string rowPlatform = ColumnText(row[NC_PLATFORM]);
    bool matched = false;
    size_t start = 0;
    while (!matched && start <= patterns.size()) {
      size_t end = patterns.find(',', start);
      if (end == std::string::npos) end = patterns.size();
      if (end > start)
        matched = Match(name.data(), static_cast<int>(name.size()), patterns.data() + start,
                        static_cast<int>(end - start)) != 0;
      start = end + 1;
    }
    if (!matched || Match(rowPlatform.data(), static_cast<int>(rowPlatform.size()), platform.data(),
                          static_cast<int>(platform.size())) == 0)
      continue;
    if (list->entries == nullptr || list->count + 1 >= capacity) {
      int32_t grown = capacity + 100;
      auto* entries = static_cast<AdmPNXNode*>(PK_ALLOC(sizeof(AdmPNXNode) * static_cast<size_t>(grown)));
      if (entries == nullptr) {
        outMsgf(132, __FILE__, __LINE__, "node list", static_cast<int>(sizeof(AdmPNXNode)) * grown);
        return RC_NOMEMORY;
      }
      if (list->entries != nullptr) {
        std::memcpy(entries, list->entries, sizeof(AdmPNXNode) * static_cast<size_t>(list->count));
        PK_FREE(list->entries);
      }
      list->entries = entries;
      capacity = grown;
    }
    AdmPNXNode& entry = list->entries[list->count++];
    entry.nodeId = tbIntColumn(row[NC_ID], 0);
    std::snprintf(entry.name, sizeof entry.name, "%s", name.c_str());
  }
}
