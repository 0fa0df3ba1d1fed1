// The command handlers of the disaster-recovery settings (SET RVX... and
// QUERY RVXSTATUS) and the steps every handler of this component shares:
// authority, positional words, keywords, value checks and the messages of
// the operations' common codes. See recovery/README.md ("Commands").
#include <cstdio>
#include <cstring>
#include <string>

#include "contract/adm.h"
#include "kernel/out.h"
#include "kernel/strutil.h"
#include "recovery/rvx.h"
#include "recovery/rvx_int.h"
#include "storage/ss.h"

namespace rvx {

int NeedSystem(admCmdDesc* c) {
  const int auth = admAuthSystem(c);
  if (auth == 0) return RC_OK;
  if (auth == 15) {
    outTextf(c->outputStream, 2035, c->commandName, c->adminName);
    return RC_NOAUTH;
  }
  outTextf(c->outputStream, 2032, c->commandName);
  return RC_ERROR;
}

int ParseKeywords(admCmdDesc* c, int positional, Keyword* keywords, int count) {
  int leading = 0;
  while (leading < c->tokenCount && c->values[leading] == nullptr) ++leading;
  if (leading < positional) {
    outTextf(c->outputStream, 2022, c->commandName);
    return RC_SYNTAX;
  }
  if (leading > positional) {
    outTextf(c->outputStream, 2023, c->commandName, c->tokens[positional]);
    return RC_SYNTAX;
  }
  for (int i = positional; i < c->tokenCount; ++i) {
    std::string word = c->tokens[i] != nullptr ? c->tokens[i] : "";
    StrUpper(word.data());
    Keyword* found = nullptr;
    for (int k = 0; k < count && found == nullptr; ++k)
      if (Abbrev(word.c_str(), keywords[k].word, keywords[k].minimum)) found = &keywords[k];
    if (found == nullptr || c->values[i] == nullptr) {
      outTextf(c->outputStream, 2020, c->commandName, c->tokens[i]);
      return RC_SYNTAX;
    }
    found->value = c->values[i];
  }
  return RC_OK;
}

int YesNo(const char* value) {
  if (value == nullptr || value[0] == '\0') return -1;
  std::string word = value;
  StrUpper(word.data());
  if (Abbrev(word.c_str(), "YES", 1)) return 1;
  if (Abbrev(word.c_str(), "NO", 1)) return 0;
  return -1;
}

bool HasControl(const char* value) {
  for (const char* p = value; p != nullptr && *p != '\0'; ++p)
    if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f) return true;
  return false;
}

bool PlainValue(admCmdDesc* c, const char* keyword, const char* value) {
  if (!HasControl(value)) return true;
  outTextf(c->outputStream, 6779, c->commandName, keyword);
  return false;
}

bool ShortEnough(admCmdDesc* c, const char* keyword, const char* value, size_t limit) {
  if (value == nullptr || std::strlen(value) <= limit) return true;
  outTextf(c->outputStream, 6603, c->commandName, keyword, static_cast<int>(limit));
  return false;
}

int CommonFailure(admCmdDesc* c, int code) {
  switch (code) {
    case kNoLog: outTextf(c->outputStream, 2027, c->commandName); return RC_NOLOG;
    case kNoDb: outTextf(c->outputStream, 2028, c->commandName); return RC_NODB;
    case kLocked: outTextf(c->outputStream, 2033, c->commandName); return RC_NOLOCK;
    case kNoMemory: outTextf(c->outputStream, 2026, c->commandName); return RC_NOMEMORY;
    case kNotAvailable: outTextf(c->outputStream, 2037, c->commandName); return RC_NOTAVAILABLE;
    default: outTextf(c->outputStream, 2032, c->commandName); return RC_ERROR;
  }
}

void AppendQuoted(std::string* line, const char* value) {
  *line += '\'';
  for (const char* p = value; p != nullptr && *p != '\0'; ++p) {
    if (*p == '\'') *line += '\'';
    *line += *p;
  }
  *line += '\'';
}

void TextValue(OutputStream* s, int id, const char* text) {
  if (text == nullptr || text[0] == '\0') outTabSkip(s, id);
  else outTabString(s, id, text, static_cast<int>(std::strlen(text)));
}

void ListValue(OutputStream* s, int id, slist list) {
  if (list == nullptr || list[0] == nullptr) {
    outTabSkip(s, id);
    return;
  }
  outTabBeginAggr(s);
  for (int i = 0; list[i] != nullptr; ++i) outTabString(s, id, list[i], static_cast<int>(std::strlen(list[i])));
  outTabEndAggr(s);
}

}  // namespace rvx

using namespace rvx;

namespace {

// The one value of a SET: RC_OK with it in *value; an empty quoted value
// is an empty text.
int OneValue(admCmdDesc* c, const char** value) {
  if (int rc = NeedSystem(c); rc != RC_OK) return rc;
  if (c->tokenCount <= 2) {
    outTextf(c->outputStream, 2022, c->commandName);
    return RC_SYNTAX;
  }
  if (c->tokenCount > 3) {
    outTextf(c->outputStream, 2023, c->commandName, c->tokens[3]);
    return RC_SYNTAX;
  }
  if (c->values[2] != nullptr) {
    outTextf(c->outputStream, 2020, c->commandName, c->tokens[2]);
    return RC_SYNTAX;
  }
  *value = c->tokens[2] != nullptr ? c->tokens[2] : "";
  return PlainValue(c, c->commandName, *value) ? RC_OK : RC_SYNTAX;
}

int Report(admCmdDesc* c, int code, const char* shown) {
  if (code != 0) return CommonFailure(c, code);
  if (shown == nullptr || shown[0] == '\0') outTextf(c->outputStream, 6602, c->commandName);
  else outTextf(c->outputStream, 6601, c->commandName, shown);
  return RC_OK;
}

// A text setting: `limit` characters at most, `empty` whether it may be
// cleared, `upper` whether the value is upper-cased.
int SetTextCommand(admCmdDesc* c, size_t limit, bool empty, bool upper,
                   int (*operation)(tmTxnDesc*, const char*)) {
  const char* value = nullptr;
  if (int rc = OneValue(c, &value); rc != RC_OK) return rc;
  std::string text = value;
  if (upper) StrUpper(text.data());
  if ((text.empty() && !empty) || text.find(' ') != std::string::npos) {
    outTextf(c->outputStream, 2020, c->commandName, value);
    return RC_SYNTAX;
  }
  if (!ShortEnough(c, c->commandName, text.c_str(), limit)) return RC_SYNTAX;
  return Report(c, operation(c->transaction, text.c_str()), text.c_str());
}

int SetDaysCommand(admCmdDesc* c, int (*operation)(tmTxnDesc*, int32_t)) {
  const char* value = nullptr;
  if (int rc = OneValue(c, &value); rc != RC_OK) return rc;
  if (IsNumericStr(value) != 1 || std::strlen(value) > 4) {
    outTextf(c->outputStream, 2020, c->commandName, value);
    return RC_SYNTAX;
  }
  return Report(c, operation(c->transaction, static_cast<int32_t>(std::atoi(value))), value);
}

// The pools of a list must be defined and of the list's kind (a copy
// storage pool has a negative id).
int SetPoolsCommand(admCmdDesc* c, bool primary, int (*operation)(tmTxnDesc*, const char*)) {
  const char* value = nullptr;
  if (int rc = OneValue(c, &value); rc != RC_OK) return rc;
  std::string list = value;
  StrUpper(list.data());
  std::string copy = list;
  char* cursor = copy.data();
  std::string item(copy.size() + 1, '\0');
  while (GetListItem(&cursor, item.data()) != nullptr) {
    const char* pool = item.c_str();
    if (pool[0] == '\0') continue;
    int32_t id = 0;
    const int rc = std::strlen(pool) > 30 ? SS_POOL_NOT_FOUND : ssGetPoolId(c->transaction, pool, &id);
    if (rc == SS_LOCK_REFUSED) return CommonFailure(c, kLocked);
    if (rc != 0 || (primary ? id < 0 : id > 0)) {
      outTextf(c->outputStream, primary ? 6604 : 6605, c->commandName, pool);
      return RC_NOTFOUND;
    }
  }
  return Report(c, operation(c->transaction, list.c_str()), list.c_str());
}

}  // namespace

int rvxCmdSetPlanPrefix(admCmdDesc* c) { return SetTextCommand(c, 250, true, false, rvxSetRVXplanPrefix); }
int rvxCmdSetInstrPrefix(admCmdDesc* c) { return SetTextCommand(c, 250, true, false, rvxSetRVXinstrPrefix); }
int rvxCmdSetPlanVPostfix(admCmdDesc* c) { return SetTextCommand(c, 1, false, true, rvxSetRVXplanVolPostfix); }
int rvxCmdSetNotMountableName(admCmdDesc* c) { return SetTextCommand(c, 255, false, true, rvxSetRVXnotMountName); }
int rvxCmdSetCourierName(admCmdDesc* c) { return SetTextCommand(c, 255, false, true, rvxSetRVXcourierName); }
int rvxCmdSetVaultName(admCmdDesc* c) { return SetTextCommand(c, 255, false, true, rvxSetRVXvaultName); }
int rvxCmdSetCmdFileName(admCmdDesc* c) {
  // A name where a command file may not lie is not stored.
  const char* value = nullptr;
  if (c->tokenCount == 3 && c->values[2] == nullptr) value = c->tokens[2];
  if (value != nullptr && value[0] != '\0') {
    if (int rc = rvx::NeedSystem(c); rc != RC_OK) return rc;
    char resolved[ORM_CMDFILE_NAME_SIZE];
    if (ormChkCmdFileName(value, resolved, c->commandName, c->outputStream) != 0) return RC_SYNTAX;
  }
  return SetTextCommand(c, 4355, true, false, rvxSetRVXcmdFileName);
}
int rvxCmdSetDbBackupExpireDays(admCmdDesc* c) { return SetDaysCommand(c, rvxSetRVXdbBkExpDays); }
int rvxCmdSetRpfExpireDays(admCmdDesc* c) { return SetDaysCommand(c, rvxSetRVXrpfExpDays); }
int rvxCmdSetPrimStgPool(admCmdDesc* c) { return SetPoolsCommand(c, true, rvxSetRVXprimStgPool); }
int rvxCmdSetCopyStgPool(admCmdDesc* c) { return SetPoolsCommand(c, false, rvxSetRVXcopyStgPool); }

int rvxCmdSetFileProcess(admCmdDesc* c) {
  const char* value = nullptr;
  if (int rc = OneValue(c, &value); rc != RC_OK) return rc;
  const int setting = YesNo(value);
  if (setting < 0) {
    outTextf(c->outputStream, 2020, c->commandName, value);
    return RC_SYNTAX;
  }
  return Report(c, rvxSetRVXfileProcess(c->transaction, setting), setting == 1 ? "YES" : "NO");
}

// QUERY RVXSTATUS [FORMAT=STANDARD|DETAILED]: open to every administrator.
int rvxCmdQueryStatus(admCmdDesc* c) {
  Keyword keywords[] = {{"FORMAT", 1, nullptr}};
  if (int rc = ParseKeywords(c, 2, keywords, 1); rc != RC_OK) return rc;
  int detailed = 0;
  if (keywords[0].value != nullptr) {
    std::string f = keywords[0].value;
    StrUpper(f.data());
    if (Abbrev(f.c_str(), "DETAILED", 1)) detailed = 1;
    else if (!Abbrev(f.c_str(), "STANDARD", 1)) {
      outTextf(c->outputStream, 2020, c->commandName, keywords[0].value);
      return RC_SYNTAX;
    }
  }
  const int rc = rvxQueryRVXstatus(nullptr, c->outputStream, detailed);
  return rc == 0 ? RC_OK : CommonFailure(c, rc);
}
