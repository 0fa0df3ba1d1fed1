// Server scripts: the rows of "Stored.Commands" and the commands that
// define, change, copy, rename, delete and list them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "command/adm_int.h"
#include "command/script_int.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/wildcard.h"
#include "server/cc.h"
#include "table/tb.h"

namespace adm::script {

namespace {

// Fills the two key columns, name and line number, which together identify one stored row for an
// insert or a delete.
void KeyColumns(ColumnVector* row, const char* name, int32_t line) {
  row[0] = tbStringColumn(name);
  row[1] = tbInt32Column(line);
}

// Copies the texts out of the row, since the columns point into a read buffer that the next fetch
// reuses. A missing or badly sized date leaves `changed` at its initial value.
StoredLine FromRow(const ColumnVector* row) {
  StoredLine line;
  line.number = tbIntColumn(row[1], 0);
  line.hasText = row[2].type == TB_COL_STRING;
  if (line.hasText && row[2].pointer != nullptr)
    line.text.assign(static_cast<const char*>(row[2].pointer), row[2].value);
  if (row[3].type == TB_COL_STRING && row[3].value == PACKED_DATE_LENGTH)
    line.changed = DateFromBytes(static_cast<const unsigned char*>(row[3].pointer));
  if (row[4].type == TB_COL_STRING && row[4].pointer != nullptr)
    line.admin.assign(static_cast<const char*>(row[4].pointer), row[4].value);
  return line;
}

// The reverse of FromRow. A line without text leaves the COMMAND column unset, which keeps it
// distinct from a line with an empty text.
int InsertLine(TableHandle* table, const char* name, const StoredLine& line) {
  ColumnVector row[kColumns] = {};
  KeyColumns(row, name, line.number);
  if (line.hasText) row[2] = tbBytesColumn(line.text.data(), line.text.size());
  unsigned char date[PACKED_DATE_LENGTH];
  DateToBytes(line.changed, date);
  row[3] = tbBytesColumn(date, PACKED_DATE_LENGTH);
  row[4] = tbStringColumn(line.admin.c_str());
  return tbInsert(table, row);
}

}  // namespace

// Returns the lines in scan order; callers take the first as the lowest number and the last as the
// highest. A script exists only through its rows, so no rows means TB_NOT_FOUND. The output vector
// is cleared first, and after a failure may hold part of the script.
int ReadScript(tmTxnDesc* transaction, const char* name, std::vector<StoredLine>* lines) {
  lines->clear();
  TableHandle* table = nullptr;
  int rc = tbOpen(transaction, kTable, &table);
  if (rc != TB_OK) return rc;
  ColumnVector low[1] = {tbStringColumn(name)};
  ColumnVector high[1] = {tbStringColumn(name)};
  // The same one-column key as lower and upper bound selects all lines of this name and no other.
  rc = tbSearchBounds(table, low, 1, 0, high, 1, 0);
  if (rc != TB_OK) return rc;
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  for (;;) {
    ColumnVector row[kColumns] = {};
    rc = tbFetchNext(table, row, buffer, sizeof buffer);
    if (rc == TB_NOT_FOUND) break;
    if (rc != TB_OK) return rc;
    lines->push_back(FromRow(row));
  }
  return lines->empty() ? TB_NOT_FOUND : TB_OK;
}

// Returns 1, 0 or, for a table failure, -1. The search uses the name column alone, so a script
// that has only a description row counts as existing.
int ScriptExists(tmTxnDesc* transaction, const char* name) {
  TableHandle* table = nullptr;
  if (tbOpen(transaction, kTable, &table) != TB_OK) return -1;
  ColumnVector row[kColumns] = {};
  row[0] = tbStringColumn(name);
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  int rc = tbAbbrev(table, row, 1, buffer, sizeof buffer);
  if (rc == TB_OK) return 1;
  return rc == TB_NOT_FOUND ? 0 : -1;
}

int AddCommand(tmTxnDesc* transaction, const char* name, int32_t line, const char* text, const char* admin) {
  TableHandle* table = nullptr;
  int rc = tbOpen(transaction, kTable, &table);
  if (rc != TB_OK) return rc;
  ColumnVector key[kColumns] = {};
  KeyColumns(key, name, line);
  rc = tbDelete(table, key, nullptr, 0);
  if (rc != TB_OK && rc != TB_NOT_FOUND) return rc;
  StoredLine stored;
  stored.number = line;
  stored.hasText = text != nullptr;
  if (text != nullptr) stored.text = text;
  LocalDate(&stored.changed);
  stored.admin = admin;
  return InsertLine(table, name, stored);
}

// A line of 0 or more deletes that row; a negative one deletes the whole script, description
// included. Returns 27 when there was nothing to delete, which DoDeleteScript tells apart from the
// table codes.
int DeleteScript(tmTxnDesc* transaction, const char* name, int32_t line) {
  TableHandle* table = nullptr;
  int rc = tbOpen(transaction, kTable, &table);
  if (rc != TB_OK) return rc;
  std::vector<int32_t> numbers;
  if (line >= 0) {
    numbers.push_back(line);
  } else {
    // The numbers are collected before the first delete, so the table isn't changed in the middle
    // of the scan.
    std::vector<StoredLine> lines;
    rc = ReadScript(transaction, name, &lines);
    if (rc == TB_NOT_FOUND) return 27;
    if (rc != TB_OK) return rc;
    for (const StoredLine& l : lines) numbers.push_back(l.number);
  }
  int deleted = 0;
  for (int32_t number : numbers) {
    ColumnVector key[kColumns] = {};
    KeyColumns(key, name, number);
    rc = tbDelete(table, key, nullptr, 0);
    // A row that isn't there is no failure by itself; only a count of zero at the end is.
    if (rc == TB_NOT_FOUND) continue;
    if (rc != TB_OK) return rc;
    ++deleted;
  }
  return deleted > 0 ? 0 : 27;
}

// Takes the number of the last line read, so it depends on ReadScript returning the lines in
// ascending order. `line` is set only on success. For a script with just a description the answer
// is 0.
int HighestLineNum(tmTxnDesc* transaction, const char* name, int32_t* line) {
  std::vector<StoredLine> lines;
  int rc = ReadScript(transaction, name, &lines);
  if (rc != TB_OK) return rc;
  *line = lines.back().number;
  return 0;
}

// The copied lines keep their numbers but get the current date and the copying administrator, who
// thereby counts as having changed the new script. The target must not exist: the rows are
// inserted without deleting any first.
int CopyScript(tmTxnDesc* transaction, const char* from, const char* to, const char* admin) {
  std::vector<StoredLine> lines;
  int rc = ReadScript(transaction, from, &lines);
  if (rc != TB_OK) return rc;
  TableHandle* table = nullptr;
  if ((rc = tbOpen(transaction, kTable, &table)) != TB_OK) return rc;
  PackedDate now;
  LocalDate(&now);
  for (StoredLine& line : lines) {
    line.changed = now;
    line.admin = admin;
    if ((rc = InsertLine(table, to, line)) != TB_OK) return rc;
  }
  return 0;
}

// Unlike CopyScript, this keeps each line's date and administrator, so the right to change the
// script stays with the same people under the new name.
int RenameScript(tmTxnDesc* transaction, const char* from, const char* to) {
  std::vector<StoredLine> lines;
  int rc = ReadScript(transaction, from, &lines);
  if (rc != TB_OK) return rc;
  TableHandle* table = nullptr;
  if ((rc = tbOpen(transaction, kTable, &table)) != TB_OK) return rc;
  for (const StoredLine& line : lines) {
    // Each line is inserted under the new name before its old row is deleted. A failure returns at
    // once with the earlier lines already moved, and undoing them is a matter for the transaction.
    if ((rc = InsertLine(table, to, line)) != TB_OK) return rc;
    ColumnVector key[kColumns] = {};
    KeyColumns(key, from, line.number);
    if ((rc = tbDelete(table, key, nullptr, 0)) != TB_OK) return rc;
  }
  return 0;
}

// Returns 1 if at least one remaining line, the description included, carries this administrator's
// name, 0 if none does or the script is gone, and -1 for a table failure. The comparison is exact,
// including case.
int IsAdminAuthUpdDelScript(tmTxnDesc* transaction, const char* name, const char* admin) {
  std::vector<StoredLine> lines;
  int rc = ReadScript(transaction, name, &lines);
  if (rc == TB_NOT_FOUND) return 0;
  if (rc != TB_OK) return -1;
  for (const StoredLine& line : lines)
    if (line.admin == admin) return 1;
  return 0;
}

// Collects the names that match at least one pattern of a comma-separated list, each name once and
// in table order. No match is a success with an empty list. The whole table is scanned, whatever
// the patterns are.
int admMatchScripts(tmTxnDesc* transaction, const char* patterns, std::vector<std::string>* names) {
  names->clear();
  std::vector<std::string> encoded;
  std::string list = patterns;
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // Script names are stored in upper case by TakeScriptName, so the patterns are raised too. The
    // list "ab*,,x" becomes "AB*" and "X"; the empty item is dropped.
    for (char& c : item) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (!item.empty()) {
      // Patterns are encoded in place once, before the scan, and Match gets the encoded form for
      // each row.
      EncodePattern(item.data(), static_cast<int>(item.size()));
      encoded.push_back(item);
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  TableHandle* table = nullptr;
  int rc = tbOpen(transaction, kTable, &table);
  if (rc != TB_OK) return rc;
  if ((rc = tbSearchBounds(table, nullptr, 0, 0, nullptr, 0, 0)) != TB_OK) return rc;
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  for (;;) {
    ColumnVector row[kColumns] = {};
    rc = tbFetchNext(table, row, buffer, sizeof buffer);
    if (rc == TB_NOT_FOUND) return 0;
    if (rc != TB_OK) return rc;
    std::string name(static_cast<const char*>(row[0].pointer), row[0].value);
    // Rows of one script are adjacent, so a comparison with the last name found is enough to skip
    // its other lines.
    if (!names->empty() && names->back() == name) continue;
    for (const std::string& p : encoded) {
      if (Match(name.data(), static_cast<int>(name.size()), p.data(), static_cast<int>(p.size())) != 0) {
        names->push_back(name);
        // Without leaving the loop here, a name that fits two patterns would be listed twice.
        break;
      }
    }
  }
}

// Accepts 1 to kNameMax letters and digits and writes them in upper case, so "ab1" becomes "AB1".
// `out` needs room for kNameMax + 1 characters and is not usable after a refusal, as part of it
// may have been written.
bool TakeScriptName(const char* text, char* out) {
  size_t n = text != nullptr ? std::strlen(text) : 0;
  if (n == 0 || n > static_cast<size_t>(kNameMax)) return false;
  for (size_t i = 0; i < n; ++i) {
    if (!std::isalnum(static_cast<unsigned char>(text[i]))) return false;
    out[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
  }
  out[n] = '\0';
  return true;
}

}  // namespace adm::script

// ===========================================================================
// The commands
// ===========================================================================

namespace adm {

namespace {

using namespace adm::script;

// A table code as the command's answer.
int TableResult(admCmdDesc* command, int rc) {
  // A full log and a full database get return codes of their own, so that the issuer can tell them
  // from other failures; the rest are logged and answered in general terms.
  if (rc == TB_LOG_FULL) {
    outTextf(command->outputStream, 2027, command->commandName);
    return RC_NOLOG;
  }
  if (rc == TB_DB_FULL) {
    outTextf(command->outputStream, 2028, command->commandName);
    return RC_NODB;
  }
  OUT_DIAG("Error %d reading or writing %s.~", rc, kTable);
  outTextf(command->outputStream, 2032, command->commandName);
  return RC_ERROR;
}

int LockRefused(admCmdDesc* command) {
  outTextf(command->outputStream, 2033, command->commandName);
  return RC_NOLOCK;
}

// The configuration manager's answer whether the script may change here.
int ChangeAllowed(admCmdDesc* command, const char* name, int action, int* inProfile) {
  // The callers pass 2 for a name that comes into being, 1 for a change to the lines of a script
  // and 0 for a name that goes away. The flag is handed on even with a refusal, and `inProfile`
  // may be null.
  int flag = 0;
  int rc = ccChangeObject(command->transaction, name, CC_OBJECT_SCRIPT, action, &flag);
  if (inProfile != nullptr) *inProfile = flag;
  switch (rc) {
    case 0: return RC_OK;
    // Reuses the answers of TableResult, so a full log or database looks the same to the issuer
    // whether it was met here or in the script table.
    case CC_CHANGE_NO_LOG: return TableResult(command, TB_LOG_FULL);
    case CC_CHANGE_NO_DB: return TableResult(command, TB_DB_FULL);
    case CC_CHANGE_LOCK_REFUSED: return LockRefused(command);
    case CC_CHANGE_MANAGED:
      outTextf(command->outputStream, 3238, command->commandName, name);
      return RC_INUSE;
    default:
      outTextf(command->outputStream, 2032, command->commandName);
      return RC_ERROR;
  }
}

// The positional script name at `index`: RC_OK with `name` filled, or the
// refusal.
int TakeName(admCmdDesc* command, int index, char* name) {
  // Indexes count from 0 and include the command words: index 2 needs at least three positional
  // tokens.
  if (command->positionalCount <= index) return MissingArgument(command);
  if (!TakeScriptName(command->tokens[index], name)) {
    outTextf(command->outputStream, 1450, command->commandName, command->tokens[index]);
    return RC_SYNTAX;
  }
  return RC_OK;
}

// What DEFINE and UPDATE SCRIPT were given. The pointers refer to the command's own tokens and
// values, so they are not freed and must not outlive the command.
struct Keywords {
  const char* text = nullptr;         // the positional command text
  // -1 means that LINE was not given; TakeKeywords lets no given value below 1 through.
  int32_t line = -1;
  const char* description = nullptr;
  const char* file = nullptr;
};

// The keywords of DEFINE and UPDATE SCRIPT (FILE= only for DEFINE).
int TakeKeywords(admCmdDesc* command, bool fileAllowed, Keywords* k) {
  // The name is token 2 and the optional text is token 3, so a fifth positional token is one too
  // many. The keyword tokens follow the positional ones.
  if (command->positionalCount > 4) return ExtraArgument(command, command->tokens[4]);
  if (command->positionalCount == 4) k->text = command->tokens[3];
  for (int i = command->positionalCount; i < command->tokenCount; ++i) {
    const char* keyword = command->tokens[i];
    const char* value = command->values[i];
    if (value == nullptr) return ExtraArgument(command, keyword);
    if (AbbrevNoCase(keyword, "LINE", 1)) {
      if (!ParseDecimal(value, &k->line) || k->line < 1) {
        outTextf(command->outputStream, 1452, command->commandName, value);
        return RC_SYNTAX;
      }
    } else if (AbbrevNoCase(keyword, "DESCRIPTION", 4)) {
      // The MACRO format of QUERY SCRIPT writes this keyword as DESC, so that short form must stay
      // accepted.
      k->description = value;
    } else if (fileAllowed && AbbrevNoCase(keyword, "FILE", 1)) {
      k->file = value;
    } else {
      return InvalidArgument(command, keyword);
    }
  }
  // Checked before anything is stored. Lines read from a file are held to the same limit in
  // ReadScriptFile.
  if (k->text != nullptr && std::strlen(k->text) > static_cast<size_t>(kLineMax)) {
    outTextf(command->outputStream, 1468, command->commandName, command->tokens[2]);
    return RC_SYNTAX;
  }
  if (k->description != nullptr && std::strlen(k->description) > static_cast<size_t>(kDescriptionMax)) {
    outTextf(command->outputStream, 1480, command->commandName);
    return RC_SYNTAX;
  }
  return RC_OK;
}

// The lines of a file of the server's, one per file line without its line
// end: RC_OK, or the refusal (1475, 1476, 1468).
int ReadScriptFile(admCmdDesc* command, const char* scriptName, const char* path, std::vector<std::string>* lines) {
  // O_NONBLOCK keeps the open from waiting on a pipe without a writer, and O_NOFOLLOW refuses a
  // link as the last part of the path. The type is then tested on the open descriptor, so it is
  // the type of the very file that is read.
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  struct stat status {};
  if (fd < 0 || fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    if (fd >= 0) close(fd);
    outTextf(command->outputStream, 1475, command->commandName, path);
    return RC_IFILEOPEN;
  }
  // From here the stream owns the descriptor and fclose closes both; only a failed fdopen leaves
  // it to be closed by hand.
  FILE* file = fdopen(fd, "r");
  if (file == nullptr) {
    close(fd);
    outTextf(command->outputStream, 1475, command->commandName, path);
    return RC_IFILEOPEN;
  }
  int rc = RC_OK;
  std::string current;
  bool any = false;
  int c = 0;
  while ((c = std::fgetc(file)) != EOF) {
    any = true;
    if (c == '\n') {
      // Drops the carriage return of a CR LF line end. The one character kept beyond the limit
      // gives it room, so a line of exactly kLineMax characters with such an end is still
      // accepted.
      if (!current.empty() && current.back() == '\r') current.pop_back();
      lines->push_back(current);
      current.clear();
      continue;
    }
    // One character past the limit marks a line that is refused below.
    if (current.size() <= static_cast<size_t>(kLineMax)) current.push_back(static_cast<char>(c));
  }
  // The last line counts even when the file doesn't end with a line end.
  if (!current.empty()) {
    if (current.back() == '\r') current.pop_back();
    lines->push_back(current);
  }
  // fgetc returns EOF for a read error as well as for the end, so without this test a half-read
  // file would pass for a complete one. It has to be asked before fclose.
  if (std::ferror(file)) rc = RC_IFILEOPEN;
  std::fclose(file);
  if (rc != RC_OK) {
    outTextf(command->outputStream, 1475, command->commandName, path);
    return rc;
  }
  // A file without a single character is refused, but one that holds just a line end gives one
  // empty line.
  if (!any || lines->empty()) {
    outTextf(command->outputStream, 1476, command->commandName, path);
    return RC_SYNTAX;
  }
  for (const std::string& line : *lines) {
    if (line.size() > static_cast<size_t>(kLineMax)) {
      outTextf(command->outputStream, 1468, command->commandName, scriptName);
      return RC_SYNTAX;
    }
  }
  return RC_OK;
}

// The checks of UPDATE and DELETE SCRIPT after the authority test: not
// running, locked, existing and, without system authority, changed by this
// administrator before.
int TakeForChange(admCmdDesc* command, const char* name, int system) {
  if (IsRunning(name)) {
    outTextf(command->outputStream, 1495, command->commandName, name);
    return RC_INUSE;
  }
  // The lock comes before the existence and ownership tests, so that their answers still hold when
  // the caller makes its change.
  if (AdmLockCommand(command->transaction, name, xLock) != 0) return LockRefused(command);
  int exists = ScriptExists(command->transaction, name);
  // ScriptExists reports only that it failed, not why. The code passed here is neither of the two
  // that TableResult singles out, so the general answer results.
  if (exists < 0) return TableResult(command, TB_NO_MEMORY);
  if (exists == 0) {
    outTextf(command->outputStream, 1455, command->commandName, name);
    return RC_NOTFOUND;
  }
  if (system) return RC_OK;
  int changed = IsAdminAuthUpdDelScript(command->transaction, name, command->adminName);
  if (changed < 0) return TableResult(command, TB_NO_MEMORY);
  if (changed == 0) {
    outTextf(command->outputStream, 1493, command->commandName, command->adminName, name);
    return RC_NOAUTH;
  }
  return RC_OK;
}

}  // namespace

// Any one of four authorities is enough, but only the system authority sets `system`, which spares
// the caller the ownership test and opens the file options.
int CheckScriptAuth(admCmdDesc* command, int* system) {
  *system = 0;
  tmTxnDesc* transaction = command->transaction;
  int rc = admAuthSystem(transaction, command->adminName);
  if (rc == ADM_AUTH_OK) {
    *system = 1;
    return RC_OK;
  }
  // The next authority is tried only after a plain refusal. Another result, such as a failure,
  // skips the remaining tests and goes to AuthorityResult as it is.
  if (rc == ADM_AUTH_REFUSED) rc = admAuthANYPolicy(transaction, command->adminName);
  if (rc == ADM_AUTH_REFUSED) rc = admAuthANYStorage(transaction, command->adminName);
  if (rc == ADM_AUTH_REFUSED) rc = admAuthOperator(transaction, command->adminName);
  return AuthorityResult(command, rc);
}

// Checks the syntax first, then the authority, the configuration manager, the lock and the
// existence, and only then stores lines. At least one of text, file and description is needed; a
// file excludes both a text and LINE.
int DoDefineScript(admCmdDesc* command) {
  char name[kNameMax + 1];
  int rc = TakeName(command, 2, name);
  if (rc != RC_OK) return rc;
  Keywords k;
  if ((rc = TakeKeywords(command, true, &k)) != RC_OK) return rc;
  if (k.file != nullptr && k.text != nullptr) {
    outTextf(command->outputStream, 1473, command->commandName);
    return RC_SYNTAX;
  }
  if (k.file != nullptr && k.line >= 0) {
    outTextf(command->outputStream, 1474, command->commandName);
    return RC_SYNTAX;
  }
  if (k.text == nullptr && k.file == nullptr && k.description == nullptr) return MissingArgument(command);
  int system = 0;
  if ((rc = CheckScriptAuth(command, &system)) != RC_OK) return rc;
  // A file of the server's is read only for a system administrator.
  if (k.file != nullptr && !system) return AuthorityResult(command, ADM_AUTH_REFUSED);
  if ((rc = ChangeAllowed(command, name, 2, nullptr)) != RC_OK) return rc;
  // Locked before the existence test, or two administrators could both find the name free and
  // define it.
  if (AdmLockCommand(command->transaction, name, xLock) != 0) return LockRefused(command);
  int exists = ScriptExists(command->transaction, name);
  if (exists < 0) return TableResult(command, TB_NO_MEMORY);
  if (exists == 1) {
    outTextf(command->outputStream, 1453, command->commandName, name);
    return RC_EXISTS;
  }
  std::vector<std::string> fileLines;
  if (k.file != nullptr && (rc = ReadScriptFile(command, name, k.file, &fileLines)) != RC_OK) return rc;
  int stored = 0;
  if (k.text != nullptr) stored = AddCommand(command->transaction, name, k.line >= 0 ? k.line : 1, k.text,
                                             command->adminName);
  // Lines from a file are numbered 1, 6, 11 and so on, which leaves four free numbers between
  // neighbours for later inserts.
  for (size_t i = 0; stored == 0 && i < fileLines.size(); ++i)
    stored = AddCommand(command->transaction, name, static_cast<int32_t>(1 + 5 * i), fileLines[i].c_str(),
                        command->adminName);
  if (stored == 0 && k.description != nullptr)
    stored = AddCommand(command->transaction, name, 0, k.description, command->adminName);
  if (stored != 0) return TableResult(command, stored);
  // The syntax is tested on the lines as loaded back from the table, so the rows are already
  // written in this transaction when a refusal is returned.
  std::vector<ScriptLine> lines;
  if ((rc = LoadScriptLines(command, name, &lines)) != RC_OK) return rc;
  if ((rc = TestScriptSyntax(command, name, lines, false)) != RC_OK) return rc;
  outTextf(command->outputStream, 1454, command->commandName, name);
  return RC_OK;
}

// Adds or replaces one command line, the description, or both in one command. The script must
// exist, and TakeForChange takes the lock before the highest line number is read.
int DoUpdateScript(admCmdDesc* command) {
  char name[kNameMax + 1];
  int rc = TakeName(command, 2, name);
  if (rc != RC_OK) return rc;
  Keywords k;
  if ((rc = TakeKeywords(command, false, &k)) != RC_OK) return rc;
  if (k.text == nullptr && k.description == nullptr) {
    outTextf(command->outputStream, 1481, command->commandName);
    return RC_SYNTAX;
  }
  int system = 0;
  if ((rc = CheckScriptAuth(command, &system)) != RC_OK) return rc;
  if ((rc = TakeForChange(command, name, system)) != RC_OK) return rc;
  if ((rc = ChangeAllowed(command, name, 1, nullptr)) != RC_OK) return rc;
  int stored = 0;
  if (k.text != nullptr) {
    int32_t line = k.line;
    if (line < 0) {
      int32_t highest = 0;
      if ((stored = HighestLineNum(command->transaction, name, &highest)) != 0) return TableResult(command, stored);
      line = highest == 1 ? 5 : highest + 5;
    }
    stored = AddCommand(command->transaction, name, line, k.text, command->adminName);
  }
  if (stored == 0 && k.description != nullptr)
    stored = AddCommand(command->transaction, name, 0, k.description, command->adminName);
  if (stored != 0) return TableResult(command, stored);
  outTextf(command->outputStream, 1456, command->commandName, name);
  return RC_OK;
}

// Deletes one line or, without LINE, the whole script. The same tests are made before a prompt as
// before a deletion without one, so the issuer is not asked to confirm something that would be
// refused.
int DoDeleteScript(admCmdDesc* command) {
  char name[kNameMax + 1];
  int rc = TakeName(command, 2, name);
  if (rc != RC_OK) return rc;
  if (command->positionalCount > 3) return ExtraArgument(command, command->tokens[3]);
  // Stays -1 without LINE, the value that DeleteScript takes for the whole script.
  int32_t line = -1;
  for (int i = command->positionalCount; i < command->tokenCount; ++i) {
    if (command->values[i] == nullptr) return ExtraArgument(command, command->tokens[i]);
    if (!AbbrevNoCase(command->tokens[i], "LINE", 1)) return InvalidArgument(command, command->tokens[i]);
    if (!ParseDecimal(command->values[i], &line)) {
      outTextf(command->outputStream, 1452, command->commandName, command->values[i]);
      return RC_SYNTAX;
    }
  }
  int system = 0;
  if ((rc = CheckScriptAuth(command, &system)) != RC_OK) return rc;
  if ((rc = TakeForChange(command, name, system)) != RC_OK) return rc;
  int inProfile = 0;
  // Removing one line is a change to the script (1); removing all of it takes the name away (0).
  if ((rc = ChangeAllowed(command, name, line < 0 ? 0 : 1, &inProfile)) != RC_OK) return rc;
  // Only the deletion of a whole script is confirmed. RC_PROMPTED is returned with nothing
  // deleted, and an extra text is issued if the configuration manager reported the script as part
  // of a profile.
  if (line < 0 && command->prompt != 0) {
    if (inProfile) outPromptf(command->outputStream, 3010);
    return RC_PROMPTED;
  }
  int deleted = DeleteScript(command->transaction, name, line);
  if (deleted == 27) {
    outTextf(command->outputStream, 1459, command->commandName, line, name);
    return RC_NOTFOUND;
  }
  if (deleted != 0) return TableResult(command, deleted);
  if (line < 0)
    outTextf(command->outputStream, 1457, command->commandName, name);
  else
    outTextf(command->outputStream, 1458, command->commandName, line, name);
  return RC_OK;
}

namespace {

// COPY and RENAME: both names, the authority, the locks and the two checks.
int TakeTwoNames(admCmdDesc* command, char* from, char* to) {
  // On RC_OK both names are filled, the source exists, the target doesn't, and both are locked:
  // the source shared, the target exclusive.
  int rc = TakeName(command, 2, from);
  if (rc == RC_OK) rc = TakeName(command, 3, to);
  if (rc != RC_OK) return rc;
  if (command->positionalCount > 4) return ExtraArgument(command, command->tokens[4]);
  // Neither command takes keywords, so the first token after the positional ones is refused.
  if (command->tokenCount > command->positionalCount)
    return InvalidArgument(command, command->tokens[command->positionalCount]);
  int system = 0;
  if ((rc = CheckScriptAuth(command, &system)) != RC_OK) return rc;
  if (AdmLockCommand(command->transaction, from, sLock) != 0) return LockRefused(command);
  // With equal names the second lock is left out. The command is refused all the same, since the
  // target is then found to exist.
  if (std::strcmp(from, to) != 0 && AdmLockCommand(command->transaction, to, xLock) != 0)
    return LockRefused(command);
  int exists = ScriptExists(command->transaction, from);
  if (exists < 0) return TableResult(command, TB_NO_MEMORY);
  if (exists == 0) {
    outTextf(command->outputStream, 1455, command->commandName, from);
    return RC_NOTFOUND;
  }
  exists = ScriptExists(command->transaction, to);
  if (exists < 0) return TableResult(command, TB_NO_MEMORY);
  if (exists == 1) {
    outTextf(command->outputStream, 1453, command->commandName, to);
    return RC_EXISTS;
  }
  // Asks about the new name only; the old one matters just to RENAME, which asks for it itself.
  return ChangeAllowed(command, to, 2, nullptr);
}

}  // namespace

// Copying leaves the source as it is, so the shared lock from TakeTwoNames is enough and a running
// script may be copied.
int DoCopyScript(admCmdDesc* command) {
  char from[kNameMax + 1];
  char to[kNameMax + 1];
  int rc = TakeTwoNames(command, from, to);
  if (rc != RC_OK) return rc;
  if ((rc = CopyScript(command->transaction, from, to, command->adminName)) != 0) return TableResult(command, rc);
  outTextf(command->outputStream, 1460, command->commandName, from, to);
  return RC_OK;
}

// Renaming removes the source, so it adds to the tests of TakeTwoNames what a deletion needs: the
// script isn't running, it is locked exclusively, and the configuration manager lets the old name
// go.
int DoRenameScript(admCmdDesc* command) {
  char from[kNameMax + 1];
  char to[kNameMax + 1];
  int rc = TakeTwoNames(command, from, to);
  if (rc != RC_OK) return rc;
  if (IsRunning(from)) {
    outTextf(command->outputStream, 1495, command->commandName, from);
    return RC_INUSE;
  }
  // The script leaves its old name: a script that a configuration manager
  // distributes keeps it.
  if (AdmLockCommand(command->transaction, from, xLock) != 0) return LockRefused(command);
  if ((rc = ChangeAllowed(command, from, 0, nullptr)) != RC_OK) return rc;
  if ((rc = RenameScript(command->transaction, from, to)) != 0) return TableResult(command, rc);
  outTextf(command->outputStream, 1472, command->commandName, from, to);
  return RC_OK;
}

// ---------------------------------------------------------------------------
// QUERY SCRIPT
// ---------------------------------------------------------------------------

namespace {

// Standard gives one row per script, while Detailed and Lines give one per line. Raw and Macro
// write plain lines through a Sink instead of a table, and only these two can go to a file.
enum class Format { Standard, Detailed, Lines, Raw, Macro };

// Where RAW and MACRO lines go: the issuer's stream or an output file.
struct Sink {
  admCmdDesc* command;
  // Negative means the issuer's stream. DoQueryScript opens the file and closes it; the Sink
  // itself has no destructor to do so.
  int fd = -1;
  // Set by the first failed write and never cleared. Later lines are then skipped, and
  // DoQueryScript reports the failure once at the end.
  bool failed = false;

  // A text for the stream: a "~" stays a character, a control character
  // becomes a blank, so that no stored text can start a line of its own.
  static std::string ForStream(const std::string& text) {
    std::string out;
    for (char c : text) {
      if (c == '~') out += "\\~";
      else if (std::iscntrl(static_cast<unsigned char>(c))) out += ' ';
      else out += c;
    }
    return out;
  }
  void Line(const std::string& text) {
    if (fd < 0) {
      outPrintf(command->outputStream, "%s~", ForStream(text).c_str());
      return;
    }
    // A line end inside a stored text becomes a blank, so that each stored line stays one line of
    // the file. Other characters, "~" included, are written unchanged.
    std::string line = text;
    for (char& c : line)
      if (c == '\n' || c == '\r') c = ' ';
    line += '\n';
    size_t done = 0;
    // write may take only part of the data, so the loop goes on from `done`. An interrupted call
    // is repeated; another error, or a result of 0, which would otherwise loop forever, counts as
    // a failure.
    while (!failed && done < line.size()) {
      ssize_t n = write(fd, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) failed = true;
      else done += static_cast<size_t>(n);
    }
  }
};

// Puts the text in double quotes and doubles the quotes inside: say "hi" becomes "say ""hi""".
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// The list must not be empty, as its first line is the starting value. On equal dates the earlier
// line is kept.
const StoredLine* Newest(const std::vector<StoredLine>& lines) {
  const StoredLine* newest = &lines.front();
  for (const StoredLine& l : lines)
    if (CmpDate(l.changed, newest->changed) > 0) newest = &l;
  return newest;
}

// The year is held as a count from 1900, so 124 is shown as 2024. A date that was never set gives
// an empty cell, which keeps the later columns in place.
void TabDate(OutputStream* out, int column, const PackedDate& d) {
  if (d.year == DATE_NONE_YEAR) outTabString(out, column, "", 0);
  else outTabDateTime(out, column, d.year + 1900, d.mon, d.day, d.hour, d.min, d.sec);
}
void TabText(OutputStream* out, int column, const std::string& text) {
  outTabString(out, column, text.data(), static_cast<int>(text.size()));
}

constexpr int kHeadingName = 23700;
constexpr int kHeadingLine = 23701;
constexpr int kHeadingCommand = 23702;
constexpr int kHeadingDescription = 23236;
constexpr int kHeadingChanged = 23188;
constexpr int kHeadingChangedBy = 23187;

// Number and order of the columns have to match the cells that ShowScript writes for the same
// format. Raw and Macro have no table and don't come here, so the last case serves Lines.
void BeginTable(OutputStream* out, Format format) {
  switch (format) {
    case Format::Standard:
      outBeginTable(out, 4);
      outTabColumn(out, 15, 0, kHeadingName);
      outTabColumn(out, 40, 0, kHeadingDescription);
      outTabColumn(out, 20, 2, kHeadingChanged);
      outTabColumn(out, 20, 0, kHeadingChangedBy);
      break;
    case Format::Detailed:
      outBeginTable(out, 5);
      outTabColumn(out, 15, 0, kHeadingName);
      outTabColumn(out, 6, 1, kHeadingLine);
      outTabColumn(out, 60, 0, kHeadingCommand);
      outTabColumn(out, 20, 2, kHeadingChanged);
      outTabColumn(out, 20, 0, kHeadingChangedBy);
      break;
    default:
      outBeginTable(out, 3);
      outTabColumn(out, 15, 0, kHeadingName);
      outTabColumn(out, 6, 1, kHeadingLine);
      outTabColumn(out, 60, 0, kHeadingCommand);
      break;
  }
}

// Writes one script in the chosen format. The lines must not be empty and must be in ascending
// order, since the description is looked for in the first line only.
void ShowScript(Sink* sink, Format format, const std::string& name, const std::vector<StoredLine>& lines) {
  OutputStream* out = sink->command->outputStream;
  if (format == Format::Standard) {
    const StoredLine* newest = Newest(lines);
    TabText(out, 0, name);
    TabText(out, 1, lines.front().number == 0 ? lines.front().text : std::string());
    TabDate(out, 2, newest->changed);
    TabText(out, 3, newest->admin);
    return;
  }
  bool first = true;
  for (const StoredLine& line : lines) {
    switch (format) {
      case Format::Raw:
        // RAW gives the commands alone, so the description is left out.
        if (line.number != 0) sink->Line(line.text);
        break;
      case Format::Macro:
        if (first)
          sink->Line("DEFINE SCRIPT  " + name + (line.number == 0 ? " DESC=" + Quoted(line.text) : " " + Quoted(line.text)));
        else
          sink->Line("UPDATE SCRIPT  " + name + " " + Quoted(line.text));
        break;
      default:
        TabText(out, 0, name);
        outTabInt(out, 1, line.number);
        TabText(out, 2, line.text);
        if (format == Format::Detailed) {
          TabDate(out, 3, line.changed);
          TabText(out, 4, line.admin);
        }
        break;
    }
    first = false;
  }
}

}  // namespace

// Collects the matching names first and then reads each script by itself. Options and authority
// are checked before the table is read, and the output file is opened last.
int DoQueryScript(admCmdDesc* command) {
  if (command->positionalCount > 3) return ExtraArgument(command, command->tokens[3]);
  const char* pattern = command->positionalCount == 3 ? command->tokens[2] : "*";
  Format format = Format::Standard;
  const char* outputFile = nullptr;
  for (int i = command->positionalCount; i < command->tokenCount; ++i) {
    const char* keyword = command->tokens[i];
    const char* value = command->values[i];
    if (value == nullptr) return ExtraArgument(command, keyword);
    if (AbbrevNoCase(keyword, "FORMAT", 1)) {
      if (AbbrevNoCase(value, "STANDARD", 1)) format = Format::Standard;
      else if (AbbrevNoCase(value, "DETAILED", 1)) format = Format::Detailed;
      else if (AbbrevNoCase(value, "LINES", 1)) format = Format::Lines;
      else if (AbbrevNoCase(value, "RAW", 1)) format = Format::Raw;
      else if (AbbrevNoCase(value, "MACRO", 1)) format = Format::Macro;
      else return InvalidArgument(command, value);
    } else if (AbbrevNoCase(keyword, "OUTPUTFILE", 1)) {
      outputFile = value;
    } else {
      return InvalidArgument(command, keyword);
    }
  }
  Sink sink{command};
  if (outputFile != nullptr) {
    // The table formats are laid out by the output stream, so they can't be sent to a file.
    if (format != Format::Raw && format != Format::Macro) {
      outTextf(command->outputStream, 1477, command->commandName);
      return RC_SYNTAX;
    }
    int system = 0;
    int rc = CheckScriptAuth(command, &system);
    if (rc != RC_OK) return rc;
    const ServerOptions* options = optServerOptions();
    // Server options that can't be had count as if they demanded system authority, so the stricter
    // rule applies.
    if ((options == nullptr || options->reqSysAuthOutFile != 0) && !system)
      return AuthorityResult(command, ADM_AUTH_REFUSED);
  }
  std::vector<std::string> names;
  int rc = admMatchScripts(command->transaction, pattern, &names);
  if (rc != 0) return TableResult(command, rc);
  if (names.empty()) {
    outTextf(command->outputStream, 2034, command->commandName);
    return RC_NOTFOUND;
  }
  // Opened only once there is something to write, so that a pattern without a match creates no
  // file.
  if (outputFile != nullptr) {
    // Appended to a regular file only, created for the server alone; a link
    // is not followed.
    sink.fd = open(outputFile, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    struct stat status {};
    if (sink.fd < 0 || fstat(sink.fd, &status) != 0 || !S_ISREG(status.st_mode)) {
      if (sink.fd >= 0) close(sink.fd);
      outTextf(command->outputStream, 1475, command->commandName, outputFile);
      return RC_OFILEOPEN;
    }
  }
  bool table = format != Format::Raw && format != Format::Macro;
  if (table) BeginTable(command->outputStream, format);
  for (const std::string& name : names) {
    std::vector<StoredLine> lines;
    rc = ReadScript(command->transaction, name.c_str(), &lines);
    // A script that has gone since the names were collected is passed over and doesn't end the
    // listing.
    if (rc == TB_NOT_FOUND) continue;
    if (rc != TB_OK) {
      if (sink.fd >= 0) close(sink.fd);
      return TableResult(command, rc);
    }
    ShowScript(&sink, format, name, lines);
  }
  if (table) outEndTable(command->outputStream);
  if (sink.fd >= 0) {
    // Some file systems report a failed write only on close, so success is announced after it and
    // not before.
    if (close(sink.fd) != 0) sink.failed = true;
    if (sink.failed) {
      outTextf(command->outputStream, 1478, command->commandName, outputFile);
      return RC_OFILEWRITE;
    }
    outTextf(command->outputStream, 1479, command->commandName, outputFile);
  }
  return RC_OK;
}

}  // namespace adm
