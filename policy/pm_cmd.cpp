// The rules that every policy command shares.
#include "policy/pm_cmd.h"

#include <cstring>

#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "kernel/wildcard.h"
#include "server/cc.h"

namespace pm {

int ValidName(char* name) {
  // The name is changed in the caller's own buffer even when it is then refused, so a message that
  // prints it afterwards shows the upper-case form.
  StrUpper(name);
  size_t n = std::strlen(name);
  return n >= 1 && n <= PM_NAME_MAX && IsAlphaNumericStr(name) ? 1 : 0;
}

char* Upper(char* text) { return text != nullptr ? StrUpper(text) : nullptr; }

int TakeNumber(const char* text, int32_t max, int32_t* value) {
  // On every refusal *value is left untouched, so a default the caller put there survives.
  if (text == nullptr || !IsNumericStr(text)) return -1;
  int32_t v = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    // The limit is checked after each digit, so v is at most max before the next multiplication.
    // With max 9999, "12345" passes 1, 12, 123 and 1234 and is refused at 12345. A caller's max
    // must be small enough that max * 10 + 9 still fits in int32_t.
    v = v * 10 + (*p - '0');
    if (v > max) return -1;  // refused however many digits follow
  }
  *value = v;
  return 0;
}

int CheckAuthority(admCmdDesc* command, const char* domain) {
  int rc = domain == nullptr ? admAuthSystem(command->transaction, command->adminName)
                             : admAuthPolicy(command->transaction, command->adminName, domain);
  if (rc == ADM_AUTH_OK) return RC_OK;
  // A plain refusal is told apart from a check that failed: any other result ends in 2032 and
  // RC_ERROR, so an unexpected code does not grant authority.
  if (rc == ADM_AUTH_REFUSED) {
    outTextf(command->outputStream, 2035, command->commandName, command->adminName);
    return RC_NOAUTH;
  }
  outTextf(command->outputStream, 2032, command->commandName);
  return RC_ERROR;
}

int ChangeHook(admCmdDesc* command, const char* domain, int action, int managedMessage, const char* insert1,
               const char* insert2, int* inProfile) {
  int flag = 0;
  int rc = ccChangeObject(command->transaction, domain, CC_OBJECT_DOMAIN, action, &flag);
  // Stored before the result is examined, so the caller gets the flag on failing results too, and
  // 0 when the hook did not set it.
  if (inProfile != nullptr) *inProfile = flag;
  switch (rc) {
    case 0:
      return RC_OK;
    case CC_CHANGE_NO_LOG:
      outTextf(command->outputStream, 2027, command->commandName);
      return RC_NOLOG;
    case CC_CHANGE_NO_DB:
      outTextf(command->outputStream, 2028, command->commandName);
      return RC_NODB;
    case CC_CHANGE_LOCK_REFUSED:
      return LockRefused(command);
    case CC_CHANGE_MANAGED:
      // DEFINE and COPY DOMAIN pass 0 and carry on with a managed name, while UPDATE and DELETE
      // DOMAIN pass 3202 and 3201 and stop here.
      if (managedMessage == 0) return RC_OK;
      outTextf(command->outputStream, managedMessage, command->commandName, insert1, insert2);
      return RC_INUSE;
    default:
      outTextf(command->outputStream, 2032, command->commandName);
      return RC_ERROR;
  }
}

int LockRefused(admCmdDesc* command) {
  outTextf(command->outputStream, 2033, command->commandName);
  return RC_NOLOCK;
}

int TableFailure(admCmdDesc* command, const char* file, int line, int number, int code, const char* table) {
  // The two full conditions are sorted out first, so they give their own message and code without
  // the diagnostic that names file and line.
  if (code == TB_DB_FULL) {
    outTextf(command->outputStream, 2028, command->commandName);
    return RC_NODB;
  }
  if (code == TB_LOG_FULL) {
    outTextf(command->outputStream, 2027, command->commandName);
    return RC_NOLOG;
  }
  // Message 105 has no insert for a return code. Passing it the longer argument list would put the
  // code where the table name belongs.
  if (number == 105)
    outTextf(command->outputStream, number, file, line, table);
  else
    outTextf(command->outputStream, number, file, line, code, table);
  outTextf(command->outputStream, 2032, command->commandName);
  return RC_ERROR;
}

int MissingPath(admCmdDesc* command, int code, const char* domain, const char* set, const char* mgmtClass) {
  // Any code other than 1 and 2 is reported as a missing class, so callers must pass nothing but
  // path results here.
  if (code == 1) outTextf(command->outputStream, 1590, command->commandName, domain);
  else if (code == 2) outTextf(command->outputStream, 1595, command->commandName, set, domain);
  else outTextf(command->outputStream, 1599, command->commandName, mgmtClass, domain, set);
  return RC_NOTFOUND;
}

int RoutineFailure(admCmdDesc* command, int code) {
  // These are PM_ codes, which number the same conditions differently from the TB_ codes of
  // TableFailure: a full log is 8 here and 5 there. Handing a code to the wrong one of the two
  // would report the wrong failure.
  switch (code) {
    case PM_LOG_FULL:
      outTextf(command->outputStream, 2027, command->commandName);
      return RC_NOLOG;
    case PM_DB_FULL:
      outTextf(command->outputStream, 2028, command->commandName);
      return RC_NODB;
    case PM_LOCK_CONFLICT:
      return LockRefused(command);
    default:
      outTextf(command->outputStream, 2032, command->commandName);
      return RC_ERROR;
  }
}


int ConfirmationPass(admCmdDesc* command, int inProfile) {
  if (command->prompt == 0) return 0;
  // Returns 1 even when no prompt is written here; the profile decides just whether 3010 appears.
  // The caller must return on 1 before it changes anything.
  if (inProfile) outPromptf(command->outputStream, 3010);
  return 1;
}

int TakeFormat(admCmdDesc* command, int index, QueryFormat* format) {
  char* value = Upper(command->values[index]);
  // Without a value there is nothing to quote, so the message names the keyword itself; a wrong
  // value further down is quoted as given, in upper case.
  if (value == nullptr) return adm::InvalidArgument(command, command->tokens[index]);
  // The four formats begin with different letters, so a minimum length of 1 leaves no ambiguity.
  if (Abbrev(value, "STANDARD", 1))
    *format = FORMAT_STANDARD;
  else if (Abbrev(value, "DETAILED", 1))
    *format = FORMAT_DETAILED;
  else if (Abbrev(value, "GUI", 1))
    *format = FORMAT_GUI;
  else if (Abbrev(value, "MACRO", 1))
    *format = FORMAT_MACRO;
  else
    return adm::InvalidArgument(command, value);
  return RC_OK;
}

int TakePatterns(admCmdDesc* command, int count, const int* messages, char (*patterns)[PM_NAME_SIZE]) {
  for (int i = 0; i < count; ++i) {
    std::strcpy(patterns[i], "*");
    // Tokens 0 and 1 are the command's own words and are included in positionalCount. With a count
    // of 3, pattern 0 comes from tokens[2] and pattern 1 keeps its "*".
    if (2 + i < command->positionalCount) {
      char* given = StrUpper(command->tokens[2 + i]);
      // The length must be checked before the copy, because a pattern buffer holds PM_NAME_SIZE
      // bytes.
      if (std::strlen(given) > PM_NAME_MAX) {
        outTextf(command->outputStream, messages[i], command->commandName, given);
        return RC_SYNTAX;
      }
      std::strcpy(patterns[i], given);
    }
    // The default "*" is encoded as well, so callers can hand each pattern to Match in the same
    // form.
    EncodePattern(patterns[i], static_cast<int>(std::strlen(patterns[i])));
  }
  return RC_OK;
}

int TakeQueryKeywords(admCmdDesc* command, bool typeAllowed, QueryFormat* format) {
  *format = FORMAT_STANDARD;
  for (int i = command->positionalCount; i < command->tokenCount; ++i) {
    char* keyword = Upper(command->tokens[i]);
    if (command->values[i] == nullptr) return adm::InvalidArgument(command, keyword);
    if (typeAllowed && Abbrev(keyword, "TYPE", 1)) continue;
    if (!Abbrev(keyword, "FORMAT", 1)) return adm::InvalidArgument(command, keyword);
    // A repeated FORMAT overwrites the earlier one, which is why MACRO is tested after the loop
    // and not here.
    int rc = TakeFormat(command, i, format);
    if (rc != RC_OK) return rc;
  }
  if (*format == FORMAT_MACRO) {
    outPrintf(command->outputStream, "Macro format not yet supported.~");
    return RC_SYNTAX;
  }
  return RC_OK;
}

int EndQuery(admCmdDesc* command, int rc, int rows, const char* table) {
  // The end of the table is the one normal way out of a scan, so rc must be the result that
  // stopped the fetch loop.
  if (rc != TB_NOT_FOUND) return TableFailure(command, __FILE__, __LINE__, 106, rc, table);
  // Callers begin the output table at the first row they show. With no rows there is no open
  // table, and outEndTable must not be reached.
  if (rows == 0) {
    outTextf(command->outputStream, 2034, command->commandName);
    return RC_NOTFOUND;
  }
  outEndTable(command->outputStream);
  return RC_OK;
}

void Stamp(ColumnVector* row, int at, unsigned char* date, const char* admin) {
  PackedDate now;
  LocalDate(&now);
  // The column's bytes are kept in date, so the caller's array must live until the row has been
  // inserted.
  DateCol(row[at], date, now);
  TextCol(row[at + 1], admin);
}

void TabDateTime(OutputStream* stream, int column, PackedDate date) {
  if (date.year == DATE_NONE_YEAR) {
    outTabString(stream, column, "", 0);
    return;
  }
  // The packed year counts from 1900: a stored 99 is shown as 1999 and 124 as 2024.
  outTabDateTime(stream, column, date.year + 1900, date.mon, date.day, date.hour, date.min, date.sec);
}

void TabText(OutputStream* stream, int column, const char* text) {
  outTabString(stream, column, text, static_cast<int>(std::strlen(text)));
}

void TabProfiles(admCmdDesc* command, int column, const char* domain) {
  slist profiles = nullptr;
  if (ccGetObjectProfile(command->transaction, CC_OBJECT_DOMAIN, domain, &profiles) != 0 || profiles == nullptr) {
    // The empty item keeps the column filled when the profiles can't be read or there are none.
    outTabString(command->outputStream, column, "", 0);
    return;
  }
  outTabBeginAggr(command->outputStream);
  for (int i = 0; profiles[i] != nullptr; ++i) TabText(command->outputStream, column, profiles[i]);
  outTabEndAggr(command->outputStream);
  // The list ends with a null entry and is released here once its names have been written.
  PK_FREE(profiles);
}

}  // namespace pm
