// SETOPT: changes a server option at run time and appends it to the option
// file. Only the rows of the option table marked settable can change; a
// value must be decimal digits within the row's bounds, so nothing but the
// option's name and a number ever reaches the file. See command/README.md,
// "SET commands".
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "contract/adm.h"
#include "command/adm_int.h"
#include "inventory/im.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "contract/sm.h"

using namespace adm;

namespace {

// Checks a SETOPT request against OptionTable and carries it out in a fixed order: authority,
// syntax, table lookup, bounds, confirmation, callback, the field in memory, then the option file.
// The small functions at the top are the table's callbacks, which hand a new value to the output,
// session or inventory code. A refusal leaves before the field is stored, so a rejected command
// changes neither the options record nor the file. That shared record is written under its own
// mutex, and messages and file output follow once it is released.
int DateFormat(int32_t v) {
  outSetDateFmt(v);
  return 0;
}
int TimeFormat(int32_t v) {
  outSetTimeFmt(v);
  return 0;
}
int NumberFormat(int32_t v) {
  outSetNumFmt(v);
  return 0;
}
// The setter takes an address and gets that of this function's own parameter, so admSetOpt still
// stores the number it parsed.
int MaxSessions(int32_t v) { return smSetMaxSessions(&v); }
int RestoreInterval(int32_t v) { return imSetRestoreInterval(&v); }

// One row of the option table.
struct OptionRow {
  const char* name;
  int code;
  // Shortest abbreviation handed to Abbrev. With 5, MOVEB stands for MOVEBATCHSIZE and MOVES for
  // MOVESIZETHRESH, while MOVE would fit both.
  int minimum;
  bool settable;
  // Zero marks a flag. admSetOpt distinguishes just zero from nonzero, so a row with 3 is also
  // held to one value token before it is turned away as not settable.
  int values;
  // Inclusive bounds, read for settable rows that take a value; the zeros in other rows are not
  // looked at.
  int32_t low;
  int32_t high;
  int32_t ServerOptions::*field;  // null: a flag option or not settable
  // Null when storing the field is enough. A nonzero result becomes the command's return code and
  // leaves the field and the file untouched.
  int (*callback)(int32_t value);
};

// Searched from the top, and the first match wins, so the minimum lengths must keep similar names
// apart. The codes have gaps (the last two of 25 rows are 30 and 31), so a code is not an index;
// admSetOpt compares some of them directly.
const OptionRow OptionTable[] = {
    {"COMMTIMEOUT", 1, 5, true, 1, 1, 2147483647, &ServerOptions::commTimeout, nullptr},
    {"DATEFORMAT", 2, 4, true, 1, 1, 5, &ServerOptions::dateFormat, DateFormat},
    {"DEVCONFIG", 3, 7, false, 3, 0, 0, nullptr, nullptr},
    {"IDLETIMEOUT", 6, 5, true, 1, 1, 35791394, &ServerOptions::idleTimeout, nullptr},
    {"LANGUAGE", 7, 4, false, 1, 0, 0, nullptr, nullptr},
    {"MAXSESSIONS", 9, 4, true, 1, 2, 2147483647, &ServerOptions::maxSessions, MaxSessions},
    {"MESSAGEFORMAT", 10, 3, false, 1, 0, 0, nullptr, nullptr},
    {"MOVEBATCHSIZE", 13, 5, true, 1, 1, 1000, &ServerOptions::moveBatchSize, nullptr},
    {"MOVESIZETHRESH", 14, 5, true, 1, 1, 2048, &ServerOptions::moveSizeThresh, nullptr},
    {"NLSOFF", 15, 6, false, 0, 0, 0, nullptr, nullptr},
    {"NOAUDITSTORAGE", 16, 8, true, 0, 0, 0, nullptr, nullptr},
    {"NOMIGRRECL", 17, 10, false, 0, 0, 0, nullptr, nullptr},
    {"NOSELFDESCRIBE", 18, 7, false, 0, 0, 0, nullptr, nullptr},
    {"NUMBERFORMAT", 19, 3, true, 1, 1, 6, &ServerOptions::numberFormat, NumberFormat},
    {"PMCACHELIMIT", 20, 4, false, 1, 0, 0, nullptr, nullptr},
    {"_RBS_", 21, 5, false, 0, 0, 0, nullptr, nullptr},
    {"RESTOREINTERVAL", 22, 10, true, 1, 0, 10080, &ServerOptions::restoreInterval, RestoreInterval},
    {"STATUSMSGCNT", 23, 3, false, 1, 0, 0, nullptr, nullptr},
    {"TIMEFORMAT", 24, 4, true, 1, 1, 4, &ServerOptions::timeFormat, TimeFormat},
    {"TXNGROUPMAX", 25, 4, true, 1, 4, 512, &ServerOptions::txnGroupMax, nullptr},
    {"VERBCHECK", 26, 9, false, 0, 0, 0, nullptr, nullptr},
    {"VOLHISTORY", 27, 4, false, 3, 0, 0, nullptr, nullptr},
    {"VOLUMEHISTORY", 28, 7, false, 3, 0, 0, nullptr, nullptr},
    {"THROUGHPUTDATATHRESHOLD", 30, 11, true, 1, 0, 99999999, &ServerOptions::throughputDataThreshold, nullptr},
    {"THROUGHPUTTIMETHRESHOLD", 31, 11, true, 1, 0, 99999999, &ServerOptions::throughputTimeThreshold, nullptr},
};
static_assert(sizeof OptionTable / sizeof OptionTable[0] == 25);

// The flag that NOAUDITSTORAGE sets (no field of its own in the options).
int32_t g_noAuditStorage = 0;

bool OptionNameText(const char* name) {
  size_t n = std::strlen(name);
  if (n == 0) return false;
  // An underscore at either end admits the name without a look at the rest, which lets _RBS_
  // through; it must still match a table row.
  if (name[0] == '_' || name[n - 1] == '_') return true;
  for (size_t i = 0; i < n; ++i)
    if (!((name[i] >= 'A' && name[i] <= 'Z') || (name[i] >= 'a' && name[i] <= 'z'))) return false;
  return true;
}

// Appends the option's line to the option file: 2119, or the file's message.
void AppendLine(admCmdDesc* c, const ServerOptions* options, const OptionRow& row, const char* value) {
  const char* path = options->optionFilePath;
  // Mode a+ creates a missing file, allows the last byte to be read and puts writes at the end. An
  // empty path is handled like a failed open.
  FILE* file = path[0] != '\0' ? std::fopen(path, "a+") : nullptr;
  if (file == nullptr) {
    outTextf(c->outputStream, 2058, c->commandName, path);
    return;
  }
  // A whole line of its own: after a last line that has no newline, one
  // ends it first.
  std::string line;
  // An empty file has no byte to step back to, so the seek fails and no newline is put in front.
  if (std::fseek(file, -1, SEEK_END) == 0) {
    int last = std::fgetc(file);
    if (last != EOF && last != '\n') line.push_back('\n');
  }
  line += row.name;
  if (value != nullptr) {
    line += ' ';
    line += value;
  }
  line += '\n';
  bool written = std::fputs(line.c_str(), file) >= 0;
  // Output is buffered, so a full disk may first show at the close; both results count.
  int closed = std::fclose(file);
  if (!written || closed != 0) {
    outTextf(c->outputStream, 2059, c->commandName, path);
    outTextf(c->outputStream, 2045, c->commandName, errno);
    return;
  }
  outTextf(c->outputStream, 2119, row.name);
}

}  // namespace

int admSetOpt(admCmdDesc* c) {
  int rc = AuthorityResult(c, admAuthSystem(c->transaction, c->adminName));
  if (rc != RC_OK) return rc;
  if (c->tokenCount < 2 || c->positionalCount < 2) return MissingArgument(c);
  for (int i = c->firstKeyword; i < c->tokenCount; ++i)
    if (c->values[i] != nullptr) return InvalidArgument(c, c->tokens[i]);
  char* name = c->tokens[1];
  if (!OptionNameText(name)) return InvalidArgument(c, name);
  // Changes the token in place, so later messages show the name in capitals.
  StrUpper(name);
  const OptionRow* row = nullptr;
  for (const OptionRow& r : OptionTable)
    if (Abbrev(name, r.name, r.minimum)) {
      row = &r;
      break;
    }
  if (row == nullptr) return InvalidArgument(c, name);
  ServerOptions* options = optServerOptions();
  if (options == nullptr) {
    outTextf(c->outputStream, 132, __FILE__, __LINE__, "admSetOpt", static_cast<int>(sizeof(ServerOptions)));
    outTextf(c->outputStream, 2032, c->commandName);
    return RC_NOMEMORY;
  }
  int positional = c->positionalCount;
  // tokens[0] is the command and tokens[1] the option: a flag has two positionals, an option with
  // a value exactly three. MAXSESSIONS 25 gives three; one more token is reported as extra.
  if (row->values == 0 && positional > 2) return ExtraArgument(c, c->tokens[2]);
  if (row->values >= 1 && positional > 3) return ExtraArgument(c, c->tokens[3]);
  if (row->values >= 1 && positional < 3) return MissingArgument(c);
  if (!row->settable) {
    outPrintf(c->outputStream, "%s: *** Parser not yet implemented. ***\n", c->commandName);
    return RC_NOTAVAILABLE;
  }
  const char* value = row->values >= 1 ? c->tokens[2] : nullptr;
  int32_t number = 0;
  if (value != nullptr) {
    if (!ParseDecimal(value, &number) || number < row->low || number > row->high) {
      outTextf(c->outputStream, 2044, c->commandName, value);
      return RC_SYNTAX;
    }
    bool format = row->code == 2 || row->code == 19 || row->code == 24;
    // The three format options are refused while their present value is 0.
    if (format && options->*(row->field) == 0)
      return InvalidArgument(c, row->name);
  }
  // With confirmation pending nothing changes, the callback included.
  if (c->prompt) return RC_PROMPTED;
  if (row->callback != nullptr) {
    rc = row->callback(number);
    if (rc != 0) return rc;
  }
  pkAcquireMutex(&options->mutex);
  if (row->field != nullptr) options->*(row->field) = number;
  if (row->code == 30) {
    // The row's limit of 99999999 fits in 32 bits, so the high half is zero. Both forms change
    // under one hold of the mutex and agree for a reader that takes it.
    options->throughputDataThreshold64.hi = 0;
    options->throughputDataThreshold64.lo = static_cast<uint32_t>(number);
  }
  if (row->code == 16) g_noAuditStorage = 1;
  pkReleaseMutex(&options->mutex);
  if (row->code == 13) outTextf(c->outputStream, 4700, static_cast<int>(number));
  if (row->code == 14) outTextf(c->outputStream, 4701, static_cast<int>(number));
  if (row->code == 25) outTextf(c->outputStream, 4702, static_cast<int>(number));
  // The line holds the option's name and the validated digits only.
  char digits[16] = {};
  // The largest value, 2147483647, has ten digits and fits with its terminator.
  if (value != nullptr) std::snprintf(digits, sizeof digits, "%d", static_cast<int>(number));
  // The result stays RC_OK whatever happens to the file: the value is already in force and is not
  // taken back.
  AppendLine(c, options, *row, value != nullptr ? digits : nullptr);
  return RC_OK;
}
