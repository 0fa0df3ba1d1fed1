// QUERY NODE in its four forms and SHOW BFSTATS. In the storage agent the
// rows come from the database server through the table calls. See
// identity/README.md, "Node commands".
#include <cstdio>
#include <cstring>
#include <string>

#include "contract/adm.h"
#include "identity/ident.h"
#include "identity/node_cmd_int.h"
#include "identity/node_rec_int.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/wildcard.h"
#include "policy/pm.h"
#include "table/tb.h"

namespace adm {

// Uppercases the operand's value in place, then tries the four form names in turn. On a value that
// fits none of them *form keeps what it held and the InvalidArgument code goes back, so the
// caller's default stays intact.
int CmdTakeFormat(admCmdDesc* command, int index, QueryForm* form) {
  char* value = StrUpper(command->values[index]);
  if (Abbrev(value, "STANDARD", 1))
    *form = QF_STANDARD;
  else if (Abbrev(value, "DETAILED", 1))
    *form = QF_DETAILED;
  else if (Abbrev(value, "GUI", 1))
    *form = QF_GUI;
  else if (Abbrev(value, "MACRO", 1))
    *form = QF_MACRO;
  else
    return InvalidArgument(command, value);
  return RC_OK;
}

// A date with the none year and month 0 becomes an empty cell rather than a skipped one. The
// packed year counts from 1900, so a stored 99 is printed as 1999.
void CmdTabDateTime(OutputStream* stream, int column, PackedDate date) {
  if (date.year == DATE_NONE_YEAR && date.mon == 0) {
    outTabString(stream, column, "", 0);
    return;
  }
  outTabDateTime(stream, column, date.year + 1900, date.mon, date.day, date.hour, date.min, date.sec);
}

// Wraps the text in the given quote character, doubles that character inside the text and puts a
// backslash before each tilde. With a single quote, O'Neil becomes 'O''Neil' and a~b becomes
// 'a\~b'. Empty text still yields the two enclosing quotes.
std::string MacroQuoted(const std::string& text, char quote) {
  std::string quoted(1, quote);
  for (char c : text) {
    if (c == '~') quoted += '\\';
    quoted += c;
    if (c == quote) quoted += quote;
  }
  quoted += quote;
  return quoted;
}

// Fills one column, or two in the GUI form, and advances *column by that number on both paths. A
// missing attribute row must therefore skip as many cells as a found one fills, or the values
// after it would land under the wrong headings.
void TabPassExp(OutputStream* out, int* column, TableHandle* handle, int kind, const char* owner, bool gui) {
  ColumnVector extra[ADM_EXT_ATTR_COLUMNS];
  char buffer[TB_ROW_BUFFER_SIZE];
  if (!ReadExtAttr(handle, kind, owner, extra, buffer)) {
    outTabSkip(out, (*column)++);
    if (gui) outTabSkip(out, (*column)++);
    return;
  }
  int32_t period = tbIntColumn(extra[2], 0);
  // A stored -1 is shown as 0, in the readable cell and in the GUI number alike.
  if (period == -1) period = 0;
  // The aggregate joins the number and its text into one cell, which is why the column moves on
  // only after outTabEndAggr.
  outTabBeginAggr(out);
  outTabInt(out, *column, period);
  outTabText(out, *column, 23466);
  outTabEndAggr(out);
  ++*column;
  if (gui) outTabInt(out, (*column)++, period);
}

// Returns 0 for a date with no month or day and for one that is not earlier than now, so a clock
// set back gives no negative age. Callers can't tell these cases apart from the 0 alone.
int32_t CmdDaysSince(PackedDate earlier, PackedDate now) {
  if (earlier.mon == 0 || earlier.day == 0 || CmpDate(now, earlier) <= 0) return 0;
  return SubDate(now, earlier);
}

// Looks at year, month and day only; the time of day is ignored. This is a different test from the
// DATE_NONE_YEAR one in CmdTabDateTime, so the two aren't interchangeable.
bool CmdIsZeroDate(PackedDate d) { return d.year == 0 && d.mon == 0 && d.day == 0; }

// The text 23406 stands in for a count of 0, which covers a missing or future access date as well
// as a recent one.
void TabAccessDays(OutputStream* out, int column, PackedDate access, PackedDate now) {
  int32_t days = CmdDaysSince(access, now);
  if (days > 0)
    outTabInt(out, column, days);
  else
    outTabText(out, column, 23406);
}

// Separates a zero date, shown as text 23400, from a password set less than a day ago, which
// CmdDaysSince would also report as 0.
void TabPasswordDays(OutputStream* out, int column, PackedDate set, PackedDate now) {
  if (CmdIsZeroDate(set))
    outTabText(out, column, 23400);
  else
    TabAccessDays(out, column, set, now);
}

// For a string column, value is the length and pointer the bytes, so the text needs no terminator
// and may hold zero bytes. A null pointer or another column type gives an empty string, which lets
// callers pass nullable columns without a check.
std::string ColumnText(const ColumnVector& c) {
  if (c.type != TB_COL_STRING || c.pointer == nullptr) return std::string();
  return std::string(static_cast<const char*>(c.pointer), c.value);
}

}  // namespace adm

using namespace adm;

namespace {

void Text(OutputStream* out, int column, const std::string& text) {
  outTabString(out, column, text.c_str(), static_cast<int>(text.size()));
}

// A byte count: megabytes with the text 23553 from 1,048,576 bytes on, the
// number below; skipped when null.
void Bytes(OutputStream* out, int column, const ColumnVector& c) {
  if (IsNull(c)) {
    outTabSkip(out, column);
    return;
  }
  // The high word counts only for a 64-bit column; for a narrower one it is taken as 0. High 1 and
  // low 0 make 4,294,967,296 bytes.
  HiLo64 value{c.value, c.type == TB_COL_INT64 ? c.high : 0u};
  uint64_t bytes = (static_cast<uint64_t>(value.hi) << 32) | value.lo;
  if (bytes >= 1048576) {
    outTabBeginAggr(out);
    outTabFloat(out, column, I64toMB(value), 2);
    outTabText(out, column, 23553);
    outTabEndAggr(out);
    return;
  }
  // The count goes out as text because it is a 64-bit value; 20 digits at most, so 32 characters
  // are enough.
  char text[32];
  std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(bytes));
  outTabString(out, column, text, static_cast<int>(std::strlen(text)));
}

// KIND_ANY is a filter value only. KindOf never returns it, so the scan has to test for it before
// comparing kinds.
enum NodeKindFilter { KIND_CLIENT, KIND_SERVER, KIND_NAS, KIND_ANY };

// A type that is neither server nor NAS counts as a client, including a null column read as 0 if
// that is no other type's value. AdmQueryNode drops internal servers before it calls this.
int KindOf(int type) { return type == ADM_NODETYPE_SERVER ? KIND_SERVER : type == ADM_NODETYPE_NAS ? KIND_NAS : KIND_CLIENT; }

// One REGISTER NODE command per node, written as one text so that the
// continuation marks stay with their lines; the password never shows.
void WriteMacro(OutputStream* out, const ColumnVector* row) {
  std::string text = "REGISTER NODE " + ColumnText(row[NC_NAME]) + " ****" + kMacroContinued;
  // Optional operands are left out when their column is null. Contact and option set are free text
  // and go through MacroQuoted.
  if (!IsNull(row[NC_CONTACT])) text += "     CONTACT=" + MacroQuoted(ColumnText(row[NC_CONTACT]), '\'') + kMacroContinued;
  text += "     DOMAIN=" + ColumnText(row[NC_DOMAIN]) + kMacroContinued;
  // 2 gives YES and 1 gives NO; a null column, read as 0, falls to CLIENT together with the other
  // values.
  int compression = tbIntColumn(row[NC_COMPRESSION], 0);
  text += std::string("     COMPRESSION=") + (compression == 2 ? "YES" : compression == 1 ? "NO" : "CLIENT") +
          kMacroContinued;
  text += std::string("     ARCHDELETE=") + (tbIntColumn(row[NC_ARCHDEL], 0) == 1 ? "YES" : "NO") + kMacroContinued;
  if (!IsNull(row[NC_OPTSET])) text += "     CLOPTSET=" + MacroQuoted(ColumnText(row[NC_OPTSET]), '\'') + kMacroContinued;
  int type = tbIntColumn(row[NC_TYPE], 0);
  // TYPE is written for server and NAS nodes only; a client's command goes out without it.
  if (type == ADM_NODETYPE_SERVER || type == ADM_NODETYPE_NAS)
    text += std::string("     TYPE='") + (type == ADM_NODETYPE_SERVER ? "SERVER" : "NAS") + "'" + kMacroContinued;
  // The last operand ends the command, so it carries no continuation mark. An operand added later
  // must go before this line or take over its ending.
  text += std::string("     BACKDELETE=") + (tbIntColumn(row[NC_BACKDEL], 0) == 1 ? "YES" : "NO") + "~~";
  // The text is an argument, never the format: nothing in it is converted.
  outPrintf(out, "%s", text.c_str());
}

// The six headings pair by position with columns 0 to 5 of WriteStandard; change both together.
void BeginStandard(OutputStream* out) {
  outBeginTable(out, 6);
  outTabColumn(out, 25, 0, 23290);
  outTabColumn(out, 8, 0, 23291);
  outTabColumn(out, 14, 0, 23230);
  outTabColumn(out, 10, 1, 23294);
  outTabColumn(out, 10, 1, 23309);
  outTabColumn(out, 7, 2, 23297);
}

// The table holds 49 headings, 14 of them for the GUI form only, which leaves the 35 of the
// DETAILED form. Both counts are written out by hand, so a new heading must change them, and its
// place must match the order in which WriteDetailed fills cells.
void BeginDetailed(OutputStream* out, bool gui) {
  outBeginTable(out, gui ? 49 : 35);
  struct Heading {
    int width, alignment, message;
    bool guiOnly;
  };
  static const Heading kHeadings[] = {
      {30, 0, 23290, false}, {8, 0, 23291, false}, {4, 0, 23289, true}, {4, 0, 23086, false},
      {12, 0, 23087, false}, {4, 0, 23091, true},  {4, 0, 23092, true}, {4, 0, 23093, true},
      {4, 0, 23094, true},   {9, 0, 23230, false}, {10, 2, 23293, false}, {4, 1, 23294, false},
      {4, 1, 23295, true},   {10, 2, 23308, false}, {4, 1, 23309, false}, {4, 1, 23310, true},
      {4, 1, 23099, false},  {3, 2, 23297, false}, {3, 2, 23298, true},  {24, 0, 23299, false},
      {8, 2, 23300, false},  {8, 2, 23301, true},  {3, 2, 23302, false}, {3, 2, 23304, true},
      {3, 2, 23303, false},  {3, 2, 23305, true},  {10, 2, 23306, false}, {12, 0, 23307, false},
      {8, 0, 23322, false},  {8, 1, 23323, false}, {8, 1, 23324, false}, {8, 1, 23325, false},
      {5, 1, 23326, false},  {5, 1, 23327, false}, {5, 1, 23328, false}, {25, 0, 23014, false},
      {12, 0, 23082, false}, {8, 0, 23055, false}, {15, 0, 23104, false}, {15, 0, 23119, true},
      {3, 2, 23369, false},  {4, 0, 25227, false}, {8, 2, 25245, false}, {8, 2, 25271, true},
      {8, 2, 23017, false},  {8, 2, 23018, true},  {24, 0, 23019, false}, {15, 0, 23020, false},
      {16, 0, 23021, false},
  };
  for (const Heading& h : kHeadings)
    if (gui || !h.guiOnly) outTabColumn(out, h.width, h.alignment, h.message);
}

// One node in the DETAILED or GUI form.
void WriteDetailed(OutputStream* out, const ColumnVector* row, TableHandle* attrs, PackedDate now, bool gui) {
  // The running column number. Each branch below must advance it equally, by filling a cell or by
  // skipping one, or all later values shift against the headings.
  int c = 0;
  std::string name = ColumnText(row[NC_NAME]);
  int type = tbIntColumn(row[NC_TYPE], 0);
  bool nas = type == ADM_NODETYPE_NAS;
  Text(out, c++, name);
  if (IsNull(row[NC_PLATFORM]))
    outTabText(out, c++, 23400);
  else
    Text(out, c++, ColumnText(row[NC_PLATFORM]));
  // GUI cells carry plain codes beside the readable ones; here 1 means the platform is null.
  if (gui) outTabInt(out, c++, IsNull(row[NC_PLATFORM]) ? 1 : 0);
  if (IsNull(row[NC_OSLEVEL]))
    outTabText(out, c++, 23400);
  else
    Text(out, c++, ColumnText(row[NC_OSLEVEL]));
  // The readable version needs all four parts, so a single null part replaces the whole of it. The
  // GUI cells below judge each part alone and put -9999 only where that part is null.
  bool versionNull = IsNull(row[NC_VERSION]) || IsNull(row[NC_RELEASE]) || IsNull(row[NC_LEVEL]) ||
                     IsNull(row[NC_SUBLEVEL]);
  if (versionNull) {
    if (nas)
      outTabSkip(out, c++);
    else
      outTabText(out, c++, 23400);
  } else {
    char text[OUT_MAX_MESSAGE + 1];
    int length = outSprintf(out, text, 23085, tbIntColumn(row[NC_VERSION], 0), tbIntColumn(row[NC_RELEASE], 0),
                            tbIntColumn(row[NC_LEVEL], 0), tbIntColumn(row[NC_SUBLEVEL], 0));
    outTabString(out, c++, text, length);
  }
  if (gui)
    for (int col : {NC_VERSION, NC_RELEASE, NC_LEVEL, NC_SUBLEVEL}) {
      if (nas)
        outTabSkip(out, c++);
      else
        outTabInt(out, c++, IsNull(row[col]) ? -9999 : tbIntColumn(row[col], 0));
    }
  Text(out, c++, ColumnText(row[NC_DOMAIN]));
  PackedDate access = DateOfColumn(row[NC_LASTACCESS]);
  int32_t accessDays = CmdDaysSince(access, now);
  CmdTabDateTime(out, c++, access);
  TabAccessDays(out, c++, access, now);
  if (gui) outTabInt(out, c++, accessDays);
  PackedDate set = DateOfColumn(row[NC_PWSET]);
  // A zero date means there is no day count to give. The GUI cell then gets -9999, which keeps it
  // apart from a true 0 days.
  bool reset = CmdIsZeroDate(set);
  int32_t setDays = reset ? 0 : CmdDaysSince(set, now);
  if (reset)
    outTabText(out, c++, 23400);
  else
    CmdTabDateTime(out, c++, set);
  TabPasswordDays(out, c++, set, now);
  if (gui) outTabInt(out, c++, reset ? -9999 : setDays);
  outTabInt(out, c++, tbIntColumn(row[NC_INVALID_COUNT], 0));
  bool locked = tbIntColumn(row[NC_LOCKED], 0) == 1;
  outTabText(out, c++, locked ? 23401 : 23402);
  if (gui) outTabInt(out, c++, locked ? 1 : 0);
  if (IsNull(row[NC_CONTACT]))
    outTabSkip(out, c++);
  else
    Text(out, c++, ColumnText(row[NC_CONTACT]));
  // The default of -1 keeps a null column apart from a stored 0: null shows 23400 and GUI code
  // -9999, while 0 shows 23405 and code 2. The GUI codes are not the stored values: 1 becomes 0
  // and 2 becomes 1.
  int compression = tbIntColumn(row[NC_COMPRESSION], -1);
  if (nas) {
    outTabSkip(out, c++);
    if (gui) outTabSkip(out, c++);
  } else {
    outTabText(out, c++, compression == 0 ? 23405 : compression == 1 ? 23402 : compression == 2 ? 23401 : 23400);
    if (gui) outTabInt(out, c++, compression == 0 ? 2 : compression == 1 ? 0 : compression == 2 ? 1 : -9999);
  }
  // The order of this list follows the headings 23302 and 23303, each with its GUI companion.
  for (int col : {NC_ARCHDEL, NC_BACKDEL}) {
    bool yes = tbIntColumn(row[col], 0) == 1;
    outTabText(out, c++, yes ? 23401 : 23402);
    if (gui) outTabInt(out, c++, yes ? 1 : 0);
  }
  CmdTabDateTime(out, c++, DateOfColumn(row[NC_REGDATE]));
  Text(out, c++, ColumnText(row[NC_REGISTRAR]));
  if (IsNull(row[NC_COMMMETHOD]))
    outTabSkip(out, c++);
  else
    Text(out, c++, ColumnText(row[NC_COMMMETHOD]));
  Bytes(out, c++, row[NC_BYTES_RECEIVED]);
  Bytes(out, c++, row[NC_BYTES_SENT]);
  // Without a duration the three wait shares have no base, so all four cells are skipped together.
  if (IsNull(row[NC_DURATION])) {
    for (int i = 0; i < 4; ++i) outTabSkip(out, c++);
  } else {
    // A duration of 2500 prints as 2.50. The waits are shares of it: a wait of 500 in a duration
    // of 2000 gives 25.00. A duration of 0 or less prints zeros, which avoids the division, and
    // 100.0 keeps the product out of integer arithmetic.
    int32_t duration = tbIntColumn(row[NC_DURATION], 0);
    outTabFloat(out, c++, duration > 0 ? duration / 1000.0 : 0.0, 2);
    for (int col : {NC_IDLEWAIT, NC_COMMWAIT, NC_MEDIAWAIT})
      outTabFloat(out, c++, duration > 0 ? tbIntColumn(row[col], 0) * 100.0 / duration : 0.0, 2);
  }
  if (IsNull(row[NC_OPTSET]))
    outTabSkip(out, c++);
  else
    Text(out, c++, ColumnText(row[NC_OPTSET]));
  if (IsNull(row[NC_URL]))
    outTabSkip(out, c++);
  else
    Text(out, c++, ColumnText(row[NC_URL]));
  outTabText(out, c++, type == ADM_NODETYPE_SERVER ? 23056 : nas ? 23064 : 23057);
  // Shared by the two direct ReadExtAttr calls below; the second overwrites the first, so take
  // what is needed from one before making the next.
  ColumnVector extra[ADM_EXT_ATTR_COLUMNS];
  char buffer[TB_ROW_BUFFER_SIZE];
  // Passes the address of c because the function itself decides whether one or two columns are
  // used.
  TabPassExp(out, &c, attrs, ADM_EXT_NODE_PASSEXP, name.c_str(), gui);
  // The presence of the attribute row is the answer; its columns are not looked at.
  outTabText(out, c++, ReadExtAttr(attrs, ADM_EXT_NODE_KEEPMP, name.c_str(), extra, buffer) ? 23401 : 23402);
  if (IsNull(row[NC_MAXNUMMP]))
    outTabText(out, c++, 23611);
  else
    outTabInt(out, c++, tbIntColumn(row[NC_MAXNUMMP], 0));
  // A null column reads like a stored 1: text 23402 and GUI code 0. A stored 0 gives code 3, 2
  // gives code 1, and an unexpected value gives -9999.
  if (IsNull(row[NC_AUTORENAME])) {
    outTabText(out, c++, 23402);
    if (gui) outTabInt(out, c++, 0);
  } else {
    int rename = tbIntColumn(row[NC_AUTORENAME], -1);
    outTabText(out, c++, rename == 0 ? 23405 : rename == 1 ? 23402 : rename == 2 ? 23401 : 23400);
    if (gui) outTabInt(out, c++, rename == 0 ? 3 : rename == 1 ? 0 : rename == 2 ? 1 : -9999);
  }
  int validate = tbIntColumn(row[NC_VALIDATE], 0);
  outTabText(out, c++, validate == 1 ? 23629 : validate == 2 ? 23643 : 23402);
  // Only 1 and 2 pass through; other values become 0, in step with the text 23402 above.
  if (gui) outTabInt(out, c++, validate == 1 || validate == 2 ? validate : 0);
  if (ReadExtAttr(attrs, ADM_EXT_NODE_NETWORK_ID, name.c_str(), extra, buffer)) {
    Text(out, c++, ColumnText(extra[2]));
    Text(out, c++, ColumnText(extra[3]));
    std::string guid = ColumnText(extra[4]);
    // Room for three characters per byte and the terminator, which is why the length is cut to 64
    // bytes before FormatGUID writes here.
    char text[3 * 64 + 1];
    int length = guid.size() > 64 ? 64 : static_cast<int>(guid.size());
    FormatGUID(reinterpret_cast<const unsigned char*>(guid.data()), length, text);
    Text(out, c++, text);
  } else {
    for (int i = 0; i < 3; ++i) outTabSkip(out, c++);
  }
}

void WriteStandard(OutputStream* out, const ColumnVector* row, PackedDate now) {
  Text(out, 0, ColumnText(row[NC_NAME]));
  if (IsNull(row[NC_PLATFORM]))
    outTabText(out, 1, 23400);
  else
    Text(out, 1, ColumnText(row[NC_PLATFORM]));
  Text(out, 2, ColumnText(row[NC_DOMAIN]));
  TabAccessDays(out, 3, DateOfColumn(row[NC_LASTACCESS]), now);
  TabPasswordDays(out, 4, DateOfColumn(row[NC_PWSET]), now);
  outTabText(out, 5, tbIntColumn(row[NC_LOCKED], 0) == 1 ? 23401 : 23402);
}

// Takes the operands of QUERY NODE: RC_OK and the encoded pattern, the
// matched domains (null for all), the form and the kind.
int TakeQueryOperands(admCmdDesc* command, char* pattern, slist* domains, QueryForm* form, int* kind) {
  *domains = nullptr;
  *form = QF_STANDARD;
  *kind = KIND_CLIENT;
  // The pattern buffer must hold ADM_NODE_NAME_MAX + 1 characters. Without an operand the pattern
  // matches all names.
  std::snprintf(pattern, ADM_NODE_NAME_MAX + 1, "*");
  if (command->positionalCount > 3) return ExtraArgument(command, command->tokens[3]);
  if (command->positionalCount == 3) {
    char* given = StrUpper(command->tokens[2]);
    // Checked before the copy, so a name that is too long is refused instead of being cut short
    // and matching other nodes.
    if (std::strlen(given) > static_cast<size_t>(ADM_NODE_NAME_MAX)) {
      outTextf(command->outputStream, 2143, command->commandName, given);
      return RC_SYNTAX;
    }
    std::snprintf(pattern, ADM_NODE_NAME_MAX + 1, "%s", given);
  }
  EncodePattern(pattern, static_cast<int>(std::strlen(pattern)));
  // The keyword operands follow the positional ones, and tokens and values share one index.
  for (int i = command->positionalCount; i < command->tokenCount; ++i) {
    char* keyword = StrUpper(command->tokens[i]);
    char* value = command->values[i];
    if (value == nullptr) return InvalidArgument(command, keyword);
    StrUpper(value);
    int rc = RC_OK;
    if (Abbrev(keyword, "DOMAIN", 2)) {
      size_t length = std::strlen(value);
      auto* copy = static_cast<char*>(PK_ALLOC(length + 1));
      if (copy == nullptr) {
        outMsgf(132, __FILE__, __LINE__, "domain list", static_cast<int>(length + 1));
        return RC_NOMEMORY;
      }
      std::memcpy(copy, value, length + 1);
      // When DOMAIN is given twice the last one wins, and the earlier list is freed before the
      // pointer is reused.
      if (*domains != nullptr) PK_FREE(*domains);
      *domains = nullptr;
      rc = pmMatchDomains(command->transaction, copy, domains);
      PK_FREE(copy);
      if (rc != 0) return CmdFailed(command);
      // An empty match ends the command here, so after success a null list can only mean that no
      // DOMAIN was given.
      if (*domains == nullptr || (*domains)[0] == nullptr) {
        outTextf(command->outputStream, 1504, command->commandName);
        return RC_NOTFOUND;
      }
    } else if (Abbrev(keyword, "FORMAT", 1)) {
      if ((rc = CmdTakeFormat(command, i, form)) != RC_OK) return rc;
    } else if (Abbrev(keyword, "TYPE", 1)) {
      // Six is the length of SERVER and CLIENT, the longest values accepted.
      if (std::strlen(value) > 6) return InvalidArgument(command, value);
      if (Abbrev(value, "SERVER", 1))
        *kind = KIND_SERVER;
      else if (Abbrev(value, "CLIENT", 1))
        *kind = KIND_CLIENT;
      else if (Abbrev(value, "NAS", 3))
        *kind = KIND_NAS;
      else if (Abbrev(value, "ANY", 1))
        *kind = KIND_ANY;
      else
        return InvalidArgument(command, value);
    } else {
      return InvalidArgument(command, keyword);
    }
  }
  return RC_OK;
}

}  // namespace

int AdmQueryNode(admCmdDesc* command) {
  char pattern[ADM_NODE_NAME_MAX + 1];
  slist domains = nullptr;
  QueryForm form = QF_STANDARD;
  int kind = KIND_CLIENT;
  int rc = TakeQueryOperands(command, pattern, &domains, &form, &kind);
  // Frees the domain list on each way out. It is set up before rc is tested because the operands
  // can fail after DOMAIN has already produced a list.
  struct ListOwner {
    slist* list;
    ~ListOwner() {
      if (*list != nullptr) PK_FREE(*list);
    }
  } owner{&domains};
  if (rc != RC_OK) return rc;
  int patternLength = static_cast<int>(std::strlen(pattern));

  // The scan runs in the command's own transaction, which is neither committed nor aborted here.
  tmTxnDesc* txn = command->transaction;
  TableHandle* nodes = nullptr;
  TableHandle* attrs = nullptr;
  if ((rc = tbOpen(txn, kNodes, &nodes)) != TB_OK) return CmdTableFailure(command, __FILE__, __LINE__, 101, rc, kNodes);
  if ((rc = tbOpen(txn, kExtAttrs, &attrs)) != TB_OK)
    return CmdTableFailure(command, __FILE__, __LINE__, 101, rc, kExtAttrs);
  // No bounds are given, so the whole table is read and the name, kind and domain filters are
  // applied row by row in the loop.
  if ((rc = tbSearchBounds(nodes, nullptr, 0, 0, nullptr, 0, 0)) != TB_OK)
    return CmdTableFailure(command, __FILE__, __LINE__, 105, rc, kNodes);
  // Taken once, so that the day counts of all rows refer to the same moment.
  PackedDate now;
  LocalDate(&now);
  OutputStream* out = command->outputStream;
  int written = 0;
  for (;;) {
    ColumnVector row[ADM_NODE_COLUMNS] = {};
    char buffer[TB_ROW_BUFFER_SIZE];
    rc = tbFetchNext(nodes, row, buffer, sizeof buffer);
    if (rc == TB_NOT_FOUND) break;
    if (rc != TB_OK) return CmdTableFailure(command, __FILE__, __LINE__, 106, rc, kNodes);
    std::string name = ColumnText(row[NC_NAME]);
    int type = tbIntColumn(row[NC_TYPE], 0);
    // Internal servers stay hidden even with TYPE=ANY, so this test must come before the kind
    // filter.
    if (type == ADM_NODETYPE_INTERNAL_SERVER) continue;
    if (Match(name.data(), static_cast<int>(name.size()), pattern, patternLength) == 0) continue;
    if (kind != KIND_ANY && KindOf(type) != kind) continue;
    if (domains != nullptr) {
      std::string domain = ColumnText(row[NC_DOMAIN]);
      bool listed = false;
      // The list ends with a null pointer, and names are compared exactly.
      for (int d = 0; domains[d] != nullptr && !listed; ++d) listed = domain == domains[d];
      if (!listed) continue;
    }
    // The heading waits for the first matching node, so a query without a match opens no table.
    // The MACRO form has no table at all, hence no outEndTable for it below.
    if (written++ == 0) {
      if (form == QF_STANDARD) BeginStandard(out);
      else if (form != QF_MACRO) BeginDetailed(out, form == QF_GUI);
    }
    if (form == QF_STANDARD)
      WriteStandard(out, row, now);
    else if (form == QF_MACRO)
      WriteMacro(out, row);
    else
      WriteDetailed(out, row, attrs, now, form == QF_GUI);
  }
  if (written == 0) {
    outTextf(out, 2034, command->commandName);
    return RC_NOTFOUND;
  }
  if (form != QF_MACRO) outEndTable(out);
  return RC_OK;
}

// Unlike AdmQueryNode, this begins a transaction of its own and ends it with tmAbort on each path
// after tmBegin has succeeded. It only reads, so the abort discards no work.
int AdmShowBitfileStats(admCmdDesc* command) {
  // SHOW BFSTATS pattern: the pattern is the third token.
  if (command->positionalCount < 3) return MissingArgument(command);
  if (command->positionalCount > 3) return ExtraArgument(command, command->tokens[3]);
  char pattern[ADM_NODE_NAME_MAX + 1];
  char* given = StrUpper(command->tokens[2]);
  if (std::strlen(given) > static_cast<size_t>(ADM_NODE_NAME_MAX)) {
    outTextf(command->outputStream, 2143, command->commandName, given);
    return RC_SYNTAX;
  }
  std::snprintf(pattern, sizeof pattern, "%s", given);
  int patternLength = static_cast<int>(std::strlen(pattern));
  EncodePattern(pattern, patternLength);
  OutputStream* out = command->outputStream;
  tmTxnDesc* txn = nullptr;
  if (tmBegin(&txn) != TM_OK || txn == nullptr) {
    outPrintf(out, "Error beginning transaction.~");
    return RC_ERROR;
  }
  TableHandle* nodes = nullptr;
  int rc = tbOpen(txn, kNodes, &nodes);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, kNodes);
    tmAbort(txn);
    return CmdFailed(command);
  }
  if (tbSearchBounds(nodes, nullptr, 0, 0, nullptr, 0, 0) != TB_OK) {
    outMsgf(105, __FILE__, __LINE__, kNodes);
    tmAbort(txn);
    return CmdFailed(command);
  }
  int printed = 0;
  for (;;) {
    ColumnVector row[ADM_NODE_COLUMNS] = {};
    char buffer[TB_ROW_BUFFER_SIZE];
    rc = tbFetchNext(nodes, row, buffer, sizeof buffer);
    // Leaves the loop on the normal end and on failure alike; rc is kept and told apart after the
    // transaction has ended.
    if (rc != TB_OK) break;
    std::string name = ColumnText(row[NC_NAME]);
    // Stricter than KindOf: only the exact client type passes, so a node of an unknown type is not
    // listed.
    if (tbIntColumn(row[NC_TYPE], 0) != ADM_NODETYPE_CLIENT) continue;
    if (Match(name.data(), static_cast<int>(name.size()), pattern, patternLength) == 0) continue;
    // Counts nodes without data too, so the not-found message appears only when no client node
    // matched the pattern.
    if (printed++ == 0) outPrintf(out, "Bitfile storage statistics from last backup/archive session.~");
    // A null column is read as 0 here. The test for 0 below also protects the two divisions by
    // this number.
    uint32_t physical = static_cast<uint32_t>(tbIntColumn(row[NC_PHYSICAL_FILES], 0));
    if (IsNull(row[NC_LOGICAL_FILES]) || IsNull(row[NC_PHYSICAL_FILES]) || IsNull(row[NC_BYTES_STORED]) ||
        physical == 0) {
      outPrintf(out, "Node %.*s has no data.~~", static_cast<int>(name.size()), name.c_str());
      continue;
    }
    const ColumnVector& stored = row[NC_BYTES_STORED];
    double bytes = static_cast<double>((static_cast<uint64_t>(stored.type == TB_COL_INT64 ? stored.high : 0) << 32) |
                                       stored.value);
    // The cast through uint32_t keeps a count of 2,147,483,648 or more from turning negative.
    double logical = static_cast<uint32_t>(tbIntColumn(row[NC_LOGICAL_FILES], 0));
    outPrintf(out, "Node %.*s:~", static_cast<int>(name.size()), name.c_str());
    outPrintf(out, "  Total physical files stored: %u~", physical);
    // Floating-point division: 10 logical files in 4 physical ones print 2.5, and 8192 bytes in 4
    // files print 2.0 KB on the next line.
    outPrintf(out, "  Average logical files per physical file: %1.1f~", logical / physical);
    outPrintf(out, "  Average physical file size: %1.1f KB~", bytes / physical / 1024);
  }
  tmAbort(txn);
  // TB_NOT_FOUND is the regular end of the scan. After another code the command fails, though
  // nodes already printed stay in the output.
  if (rc != TB_NOT_FOUND) {
    outMsgf(106, __FILE__, __LINE__, rc, kNodes);
    return CmdFailed(command);
  }
  if (printed == 0) {
    outTextf(out, 2034, command->commandName);
    return RC_NOTFOUND;
  }
  return RC_OK;
}
