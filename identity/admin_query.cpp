// QUERY ADMIN in its four forms, with the authority summary and CLASSES=.
// In the storage agent the rows come from the database server through the
// table calls. See identity/README.md, "Node commands".
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "contract/adm.h"
#include "identity/ident.h"
#include "identity/admin_int.h"
#include "identity/node_cmd_int.h"
#include "identity/node_rec_int.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "kernel/wildcard.h"
#include "server/cc.h"
#include "sql/sql.h"
#include "table/tb.h"

using namespace adm;

namespace {

// Passes the length explicitly, so the cell takes the whole string and needs no terminator of its
// own.
void Text(OutputStream* out, int column, const std::string& text) {
  outTabString(out, column, text.c_str(), static_cast<int>(text.size()));
}

// What an administrator holds. A scope is 0 none, 1 unrestricted, 2
// restricted to the names listed.
struct Authority {
  // When this is set, ReadAuthority has stopped before the other tables, so the remaining fields
  // still hold their defaults and say nothing about leftover rows.
  bool system = false;
  // With scope 1 the list beside it is empty. With scope 2 it holds at least one name. The same
  // holds for `storage` and `pools`.
  int policy = 0;
  std::vector<std::string> domains;
  int storage = 0;
  std::vector<std::string> pools;
  bool analyst = false;
  bool operator_ = false;
  // Node ids, not names. NodeNames resolves them when a form prints them, and STANDARD tests only
  // whether the lists are empty.
  std::vector<int32_t> access;
  std::vector<int32_t> owner;
};

// These values index both kTables and the handle arrays, so the two lists must keep the same
// order. A failure is passed up as index + 1 and turned back into a table name with kTables[failed
// - 1]. T_COUNT stays last because it sizes the arrays.
enum { T_ADMINS, T_SYSTEM, T_POLICY, T_STORAGE, T_ANALYST, T_OPERATOR, T_CLIENT, T_EXT, T_COUNT };
const char* const kTables[T_COUNT] = {kAdmins,        kSystemAdmins,   kPolicyAdmins, kStorageAdmins,
                                      kAnalystAdmins, kOperatorAdmins, kClientAdmins, kExtAttrs};

// The rows of `table` whose first key column is `id`: 0, or the failing
// table's index + 1 after message 105.
int RowsOf(TableHandle* handle, int32_t id, int columns, std::vector<std::vector<ColumnVector>>* rows,
           std::vector<std::vector<char>>* buffers) {
  // The same one-column key is the lower and the upper bound, which limits the scan to the rows of
  // this id.
  ColumnVector bound[1] = {Int32(id)};
  if (tbSearchBounds(handle, bound, 1, 0, bound, 1, 0) != TB_OK) return 1;
  for (;;) {
    std::vector<ColumnVector> row(static_cast<size_t>(columns));
    // Every row gets a buffer of its own, because the fetched columns refer to text inside it. One
    // shared buffer would leave the earlier rows showing the text of the last fetch.
    std::vector<char> buffer(TB_ROW_BUFFER_SIZE);
    int rc = tbFetchNext(handle, row.data(), buffer.data(), TB_ROW_BUFFER_SIZE);
    // Running out of rows is the normal end, so an id without rows gives success and empty
    // vectors.
    if (rc == TB_NOT_FOUND) return 0;
    if (rc != TB_OK) return 1;
    rows->push_back(std::move(row));
    // Moving a vector keeps its heap block where it is, so the columns in `rows` stay valid while
    // `buffers` grows. The caller must keep both vectors for as long as it reads the rows.
    buffers->push_back(std::move(buffer));
  }
}

// Reads the authority summary: 0, or the index of the table whose
// positioning failed + 1.
int ReadAuthority(TableHandle* const* h, int32_t id, Authority* a, bool anyOwner = false) {
  char buffer[TB_ROW_BUFFER_SIZE];
  ColumnVector key[kAuthColumns] = {};
  key[0] = Int32(id);
  // System authority includes the rest, so it is looked up first and a hit ends the work after one
  // fetch.
  if (tbFetch(h[T_SYSTEM], key, buffer, sizeof buffer) == TB_OK) {
    a->system = true;
    return 0;
  }
  for (int t : {T_POLICY, T_STORAGE}) {
    std::vector<std::vector<ColumnVector>> rows;
    std::vector<std::vector<char>> buffers;
    // `t` is the table's place in kTables, and the added 1 keeps table 0 apart from the success
    // value 0.
    if (RowsOf(h[t], id, kAuthColumns, &rows, &buffers) != 0) return t + 1;
    int& scope = t == T_POLICY ? a->policy : a->storage;
    std::vector<std::string>& names = t == T_POLICY ? a->domains : a->pools;
    for (const auto& row : rows) {
      // A row with a null name grants the class without restriction. It outranks named rows, so
      // names gathered so far are dropped and the scan of rows stops. Rows D1, null, D2 therefore
      // give scope 1 and an empty list, while D1, D2 give scope 2 with both names.
      if (IsNull(row[1])) {
        scope = 1;
        names.clear();
        break;
      }
      scope = 2;
      names.push_back(ColumnText(row[1]));
    }
  }
  for (int t : {T_ANALYST, T_OPERATOR}) {
    // tbFetch uses the array for the key and for the row it returns, so each table starts from a
    // fresh one with only the id filled in.
    ColumnVector probe[kAuthColumns] = {};
    probe[0] = Int32(id);
    (t == T_ANALYST ? a->analyst : a->operator_) = tbFetch(h[t], probe, buffer, sizeof buffer) == TB_OK;
  }
  std::vector<std::vector<ColumnVector>> rows;
  std::vector<std::vector<char>> buffers;
  if (RowsOf(h[T_CLIENT], id, kAuthColumns, &rows, &buffers) != 0) return T_CLIENT + 1;
  for (const auto& row : rows) {
    int32_t node = tbIntColumn(row[1], 0);
    // Kind 0 is access and kind 1 is owner. Another kind is dropped unless `anyOwner` is set, in
    // which case it counts as owner. QUERY ADMIN leaves the flag off and the SQL table sets it, so
    // the two can differ for such a row.
    int kind = tbIntColumn(row[4], 0);
    if (kind == 0)
      a->access.push_back(node);
    else if (kind == 1 || anyOwner)
      a->owner.push_back(node);
  }
  return 0;
}

// Each class has its own bit, so that TakeClasses can OR a list together: SYSTEM,NODE gives 1 + 32
// = 33. Zero is left to mean that no CLASSES= was given.
enum ClassBit { C_SYSTEM = 1, C_POLICY = 2, C_STORAGE = 4, C_OPERATOR = 8, C_ANALYST = 16, C_NODE = 32 };

// True when the administrator holds at least one of the wanted classes. A system administrator
// matches SYSTEM alone: with CLASSES=POLICY it is not listed, although its authority covers policy
// work.
bool HoldsAny(const Authority& a, int classes) {
  if (a.system) return (classes & C_SYSTEM) != 0;
  return ((classes & C_POLICY) && a.policy != 0) || ((classes & C_STORAGE) && a.storage != 0) ||
         ((classes & C_ANALYST) && a.analyst) || ((classes & C_OPERATOR) && a.operator_) ||
         ((classes & C_NODE) && (!a.access.empty() || !a.owner.empty()));
}

// CLASSES=: RC_OK and the bits, or 2155 with the item and 3.
int TakeClasses(admCmdDesc* command, char* value, int* classes) {
  *classes = 0;
  // The items are cut from a copy, so the command's own value keeps its commas.
  std::string list = value;
  size_t start = 0;
  do {
    // With "SY,PO" the first pass takes positions 0 to 1 and moves start to 3. The second finds no
    // comma, takes the rest and moves start to 6, which is past the size of 5 and ends the loop.
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    std::string item = list.substr(start, end - start);
    int bit = 0;
    // An empty item keeps bit 0 and is refused below. That covers an empty value, a doubled comma
    // and a trailing one, since the loop still runs once when start equals the size.
    if (!item.empty()) {
      // SYSTEM and STORAGE share their first letter and so need two characters. The other classes
      // are told apart by one.
      if (Abbrev(item.c_str(), "SYSTEM", 2)) bit = C_SYSTEM;
      else if (Abbrev(item.c_str(), "POLICY", 1)) bit = C_POLICY;
      else if (Abbrev(item.c_str(), "STORAGE", 2)) bit = C_STORAGE;
      else if (Abbrev(item.c_str(), "OPERATOR", 1)) bit = C_OPERATOR;
      else if (Abbrev(item.c_str(), "ANALYST", 1)) bit = C_ANALYST;
      else if (Abbrev(item.c_str(), "NODE", 1)) bit = C_NODE;
    }
    if (bit == 0) {
      outTextf(command->outputStream, 2155, command->commandName, item.c_str());
      return RC_SYNTAX;
    }
    *classes |= bit;
    start = end + 1;
  } while (start <= list.size());
  return RC_OK;
}

// The names of node ids (those no node has any longer are left out).
std::vector<std::string> NodeNames(tmTxnDesc* txn, const std::vector<int32_t>& ids) {
  std::vector<std::string> names;
  for (int32_t id : ids) {
    char name[ADM_NODE_NAME_MAX + 1] = {};
    // A lookup that fails and one that returns an empty name are treated alike, so the result can
    // be shorter than `ids`, or even empty.
    if (admNodeNameForId(txn, id, name) == 0 && name[0] != '\0') names.push_back(name);
  }
  return names;
}

// Puts several values into one cell: everything between the begin and end calls goes to the same
// column, one entry for each name.
void Aggregate(OutputStream* out, int column, const std::vector<std::string>& names) {
  outTabBeginAggr(out);
  for (const std::string& n : names) Text(out, column, n);
  outTabEndAggr(out);
}

// A scope cell of the DETAILED form and its GUI number.
void Scope(OutputStream* out, int* c, bool system, int scope, const std::vector<std::string>& names, bool gui) {
  // System is tested first because the scope of a system administrator was never read and is still
  // 0, which would otherwise print as an empty cell.
  if (system)
    outTabText(out, (*c)++, 23446);
  else if (scope == 1)
    outTabText(out, (*c)++, 23445);
  else if (scope == 2)
    Aggregate(out, (*c)++, names);
  else
    outTabString(out, (*c)++, "", 0);
  // The GUI form gets a second cell with a number for the same state: 32 system, 30 unrestricted,
  // 31 restricted, 0 none. `*c` therefore moves by two there and by one otherwise, in step with
  // the guiOnly headings of BeginTable.
  if (gui) outTabInt(out, (*c)++, system ? 32 : scope == 1 ? 30 : scope == 2 ? 31 : 0);
}

// The counterpart of Scope for classes that have no names. It moves the column in the same way,
// with 1 as the GUI number for a class held directly.
void Held(OutputStream* out, int* c, bool system, bool held, bool gui) {
  if (system)
    outTabText(out, (*c)++, 23446);
  else if (held)
    outTabText(out, (*c)++, 23401);
  else
    outTabString(out, (*c)++, "", 0);
  if (gui) outTabInt(out, (*c)++, system ? 32 : held ? 1 : 0);
}

std::string Joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& n : names) text += (text.empty() ? "" : ",") + n;
  return text;
}

// Writes the commands that would recreate the administrator: a REGISTER and, where there is
// something to grant, a GRANT. "~" ends each command, and all the text is collected first and
// printed in one call.
void WriteMacro(OutputStream* out, const std::string& name, const ColumnVector* row, const Authority& a) {
  std::string text;
  // The console administrator gets no REGISTER command, only its grants. The four asterisks stand
  // in the password's place, so no stored password reaches the macro.
  if (name != kConsoleAdmin) {
    text = "REGISTER ADMIN " + name + " ****";
    if (!IsNull(row[AC_CONTACT])) {
      std::string contact = ColumnText(row[AC_CONTACT]);
      // A contact that contains a double quote is wrapped in single quotes, so that its own quote
      // does not end the value early.
      char quote = contact.find('"') == std::string::npos ? '"' : '\'';
      text += kMacroContinued;
      text += "     CONTACT=" + MacroQuoted(contact, quote);
    }
    text += "~";
  }
  // Client access and owner authority do not count here, so an administrator who holds nothing
  // else gets no GRANT command.
  if (a.system || a.policy != 0 || a.storage != 0 || a.analyst || a.operator_) {
    text += "GRANT AUTHORITY " + name;
    std::vector<std::string> classes;
    if (a.system) {
      classes.push_back("SYSTEM");
    } else {
      // Only an unrestricted scope is named as a class, while a restricted one appears as a list
      // of names. Policy 1 with pools P1 and P2 gives CLASSES=POLICY and STGPOOLS=P1,P2.
      if (a.policy == 1) classes.push_back("POLICY");
      if (a.storage == 1) classes.push_back("STORAGE");
      if (a.analyst) classes.push_back("ANALYST");
      if (a.operator_) classes.push_back("OPERATOR");
    }
    // The list is empty when both held scopes are restricted, or when one is and nothing else is
    // held. CLASSES= is then left out instead of being written without a value.
    if (!classes.empty()) text += std::string(kMacroContinued) + "     CLASSES=" + Joined(classes);
    if (!a.system && a.policy == 2) text += std::string(kMacroContinued) + "     DOMAINS=" + Joined(a.domains);
    if (!a.system && a.storage == 2) text += std::string(kMacroContinued) + "     STGPOOLS=" + Joined(a.pools);
    text += "~";
  }
  // The text is an argument, never the format: nothing in it is converted.
  if (!text.empty()) outPrintf(out, "%s", text.c_str());
}

// Defines the columns that WriteStandard or WriteDetailed fill by position. A column added here
// needs its cell at the same place there, or every later value lands under the wrong heading.
void BeginTable(OutputStream* out, QueryForm form) {
  if (form == QF_STANDARD) {
    outBeginTable(out, 5);
    outTabColumn(out, 14, 0, 23296);
    outTabColumn(out, 12, 1, 23294);
    outTabColumn(out, 12, 1, 23309);
    outTabColumn(out, 10, 2, 23297);
    outTabColumn(out, 23, 0, 23311);
    return;
  }
  bool gui = form == QF_GUI;
  struct Heading {
    int width, alignment, message;
    bool guiOnly;
  };
  static const Heading kHeadings[] = {
      {12, 0, 23296, false}, {10, 2, 23293, false}, {4, 1, 23294, false}, {4, 1, 23295, true},
      {10, 2, 23308, false}, {4, 1, 23309, false}, {4, 1, 23310, true},  {4, 1, 23099, false},
      {3, 2, 23297, false},  {3, 2, 23298, true},  {24, 0, 23299, false}, {10, 0, 23312, false},
      {10, 0, 23317, true},  {10, 0, 23313, false}, {10, 0, 23318, true}, {10, 0, 23314, false},
      {10, 0, 23319, true},  {10, 0, 23315, false}, {10, 0, 23320, true}, {10, 0, 23316, false},
      {10, 0, 23321, true},  {10, 0, 23558, false}, {10, 0, 23559, false}, {10, 2, 23306, false},
      {12, 0, 23307, false}, {20, 0, 25173, false}, {15, 0, 23104, false}, {15, 0, 23119, true},
  };
  // The list has 28 headings, 9 of them marked guiOnly, which leaves 19 for DETAILED. Both counts
  // must be changed together with the list.
  outBeginTable(out, gui ? 28 : 19);
  for (const Heading& h : kHeadings)
    if (gui || !h.guiOnly) outTabColumn(out, h.width, h.alignment, h.message);
}

void WriteStandard(OutputStream* out, const std::string& name, const ColumnVector* row, const Authority& a,
                   PackedDate now, bool console) {
  Text(out, 0, name);
  // The console row has its two day counts left blank, and the dates in it are not looked at.
  if (console) {
    outTabString(out, 1, "", 0);
    outTabString(out, 2, "", 0);
  } else {
    TabAccessDays(out, 1, DateOfColumn(row[AC_LASTACCESS]), now);
    TabPasswordDays(out, 2, DateOfColumn(row[AC_PWSET]), now);
  }
  outTabText(out, 3, tbIntColumn(row[AC_LOCKED], 0) == 1 ? 23401 : 23402);
  // Column 4 can hold several classes at once, up to six lines for one administrator. System
  // stands alone because the other fields were not read.
  outTabBeginAggr(out);
  if (a.system) {
    outTabText(out, 4, 23440);
  } else {
    if (a.policy != 0) outTabText(out, 4, 23441);
    if (a.storage != 0) outTabText(out, 4, 23442);
    if (a.analyst) outTabText(out, 4, 23444);
    if (a.operator_) outTabText(out, 4, 23443);
    if (!a.access.empty()) outTabText(out, 4, 23548);
    if (!a.owner.empty()) outTabText(out, 4, 23549);
  }
  outTabEndAggr(out);
}

// Fills one row of the DETAILED or GUI form from left to right. `c` is the next free column, and
// each value must advance it exactly once whichever branch is taken, since an early skip would
// shift the rest of the row.
void WriteDetailed(admCmdDesc* command, TableHandle* ext, const std::string& name, const ColumnVector* row,
                   const Authority& a, PackedDate now, bool console, bool gui) {
  OutputStream* out = command->outputStream;
  int c = 0;
  Text(out, c++, name);
  PackedDate access = DateOfColumn(row[AC_LASTACCESS]);
  int32_t accessDays = CmdDaysSince(access, now);
  if (console)
    outTabString(out, c++, "", 0);
  else
    CmdTabDateTime(out, c++, access);
  if (console)
    outTabString(out, c++, "", 0);
  else
    TabAccessDays(out, c++, access, now);
  // The GUI number tells cases apart that text would show in words: -9998 marks the console, for
  // which no day count applies.
  if (gui) outTabInt(out, c++, console ? -9998 : accessDays);
  PackedDate set = DateOfColumn(row[AC_PWSET]);
  // A zero date means that the password was reset. No days can be counted from it, so setDays is 0
  // here and the GUI number becomes -9999.
  bool reset = CmdIsZeroDate(set);
  int32_t setDays = reset ? 0 : CmdDaysSince(set, now);
  if (console)
    outTabString(out, c++, "", 0);
  else if (reset)
    outTabText(out, c++, 23400);
  else
    CmdTabDateTime(out, c++, set);
  if (console)
    outTabString(out, c++, "", 0);
  else
    TabPasswordDays(out, c++, set, now);
  if (gui) outTabInt(out, c++, console ? -9998 : reset ? -9999 : setDays);
  if (console)
    outTabString(out, c++, "", 0);
  else
    outTabInt(out, c++, tbIntColumn(row[AC_INVALID_COUNT], 0));
  bool locked = tbIntColumn(row[AC_LOCKED], 0) == 1;
  outTabText(out, c++, locked ? 23401 : 23402);
  if (gui) outTabInt(out, c++, locked ? 1 : 0);
  Text(out, c++, ColumnText(row[AC_CONTACT]));
  if (a.system)
    outTabText(out, c++, 23401);
  else
    outTabString(out, c++, "", 0);
  if (gui) outTabInt(out, c++, a.system ? 1 : 0);
  Scope(out, &c, a.system, a.policy, a.domains, gui);
  Scope(out, &c, a.system, a.storage, a.pools, gui);
  Held(out, &c, a.system, a.analyst, gui);
  Held(out, &c, a.system, a.operator_, gui);
  // Both client lists follow the same rule, access first and owner second, to match the order of
  // their two headings.
  for (const std::vector<int32_t>* ids : {&a.access, &a.owner}) {
    if (a.system)
      outTabText(out, c++, 23446);
    else if (!ids->empty())
      Aggregate(out, c++, NodeNames(command->transaction, *ids));
    else
      outTabString(out, c++, "", 0);
  }
  CmdTabDateTime(out, c++, DateOfColumn(row[AC_REGDATE]));
  Text(out, c++, console ? std::string() : ColumnText(row[AC_REGISTRAR]));
  slist profiles = nullptr;
  if (ccGetObjectProfile(command->transaction, CC_OBJECT_ADMIN, name.c_str(), &profiles) == 0 &&
      profiles != nullptr) {
    outTabBeginAggr(out);
    // `c` stays the same inside the loop because all profile names belong to one cell. It moves on
    // once, after the aggregate has ended.
    for (int i = 0; profiles[i] != nullptr; ++i) Text(out, c, profiles[i]);
    outTabEndAggr(out);
    ++c;
    PK_FREE(profiles);
  } else {
    outTabString(out, c++, "", 0);
  }
  // Passing no table for the console keeps a password period from being looked up for it. `c` goes
  // by address because the GUI form has one more column here.
  TabPassExp(out, &c, console ? nullptr : ext, ADM_EXT_ADMIN_PASSEXP, name.c_str(), gui);
}

}  // namespace

// Checks the whole command before it opens a table, then reads the matching administrators and
// prints those that pass the class filter. tokens[2] is the optional name pattern, so a fourth
// positional token is one too many.
int AdmQueryAdmin(admCmdDesc* command) {
  if (command->positionalCount >= 4) return ExtraArgument(command, command->tokens[3]);
  char pattern[ADM_ADMIN_NAME_MAX + 1];
  std::snprintf(pattern, sizeof pattern, "*");
  if (command->positionalCount == 3) {
    char* given = StrUpper(command->tokens[2]);
    // The length is checked before the copy. Otherwise snprintf would cut a long name short and
    // the query would quietly look for a different one.
    if (std::strlen(given) > static_cast<size_t>(ADM_ADMIN_NAME_MAX)) {
      outTextf(command->outputStream, 2154, command->commandName, given);
      return RC_SYNTAX;
    }
    std::snprintf(pattern, sizeof pattern, "%s", given);
  }
  // The length is taken before the pattern is encoded and is handed to Match together with it.
  int patternLength = static_cast<int>(std::strlen(pattern));
  EncodePattern(pattern, patternLength);
  int classes = 0;
  QueryForm form = QF_STANDARD;
  // The keyword tokens follow the positional ones, and values[i] belongs to tokens[i]. A keyword
  // without a value is refused. TakeClasses clears its result first, so if CLASSES= is repeated
  // the last one counts.
  for (int i = command->positionalCount; i < command->tokenCount; ++i) {
    char* keyword = StrUpper(command->tokens[i]);
    if (command->values[i] == nullptr) return InvalidArgument(command, keyword);
    char* value = StrUpper(command->values[i]);
    int rc = RC_OK;
    if (Abbrev(keyword, "CLASSES", 2))
      rc = TakeClasses(command, value, &classes);
    else if (Abbrev(keyword, "FORMAT", 1))
      rc = CmdTakeFormat(command, i, &form);
    else
      rc = InvalidArgument(command, keyword);
    if (rc != RC_OK) return rc;
  }

  tmTxnDesc* txn = command->transaction;
  TableHandle* h[T_COUNT] = {};
  // Every table is opened before any output, so a table that does not open is reported without a
  // half-written result.
  for (int t = 0; t < T_COUNT; ++t) {
    int rc = tbOpen(txn, kTables[t], &h[t]);
    if (rc != TB_OK) return CmdTableFailure(command, __FILE__, __LINE__, 101, rc, kTables[t]);
  }
  if (tbSearchBounds(h[T_ADMINS], nullptr, 0, 0, nullptr, 0, 0) != TB_OK)
    return CmdTableFailure(command, __FILE__, __LINE__, 105, 0, kAdmins);
  PackedDate now;
  LocalDate(&now);
  OutputStream* out = command->outputStream;
  int written = 0;
  // The administrators are read first: the authority scans position other
  // handles, never the one of this scan, but the rows are kept whole.
  std::vector<std::vector<ColumnVector>> rows;
  std::vector<std::vector<char>> buffers;
  for (;;) {
    std::vector<ColumnVector> row(ADM_ADMIN_COLUMNS);
    std::vector<char> buffer(TB_ROW_BUFFER_SIZE);
    int rc = tbFetchNext(h[T_ADMINS], row.data(), buffer.data(), TB_ROW_BUFFER_SIZE);
    if (rc == TB_NOT_FOUND) break;
    if (rc != TB_OK) return CmdTableFailure(command, __FILE__, __LINE__, 106, rc, kAdmins);
    std::string name = ColumnText(row[AC_NAME]);
    // Names that do not match are dropped before their authority is read, which spares several
    // table accesses for each.
    if (Match(name.data(), static_cast<int>(name.size()), pattern, patternLength) == 0) continue;
    rows.push_back(std::move(row));
    buffers.push_back(std::move(buffer));
  }
  for (const auto& row : rows) {
    std::string name = ColumnText(row[AC_NAME]);
    int32_t id = tbIntColumn(row[AC_ID], 0);
    Authority a;
    int failed = ReadAuthority(h, id, &a);
    if (failed != 0) {
      // A table that was begun must be ended before the failure is reported. MACRO never begins
      // one, and with nothing written there is none to end.
      if (written > 0 && form != QF_MACRO) outEndTable(out);
      outMsgf(105, __FILE__, __LINE__, kTables[failed - 1]);
      return CmdFailed(command);
    }
    // No CLASSES= leaves 0, which lets everyone through, including administrators without any
    // authority.
    if (classes != 0 && !HoldsAny(a, classes)) continue;
    bool console = id == 1;
    // The heading waits for the first row that is really shown. If the class filter removes all of
    // them, message 2034 appears alone without an empty table.
    if (written++ == 0 && form != QF_MACRO) BeginTable(out, form);
    if (form == QF_STANDARD)
      WriteStandard(out, name, row.data(), a, now, console);
    else if (form == QF_MACRO)
      WriteMacro(out, name, row.data(), a);
    else
      WriteDetailed(command, h[T_EXT], name, row.data(), a, now, console, form == QF_GUI);
  }
  if (written == 0) {
    outTextf(out, 2034, command->commandName);
    return RC_NOTFOUND;
  }
  if (form != QF_MACRO) outEndTable(out);
  return RC_OK;
}

// ===========================================================================
// The SQL table ADMINS
// ===========================================================================

namespace {

constexpr int kYesNoType = 2;  // the catalogue's YESNO_TYPE

// Allocated with PK_ALLOC and released with PK_FREE, so no constructor or destructor runs. Its
// members must stay plain data that Open sets by hand.
struct AdminsCursor {
  tmTxnDesc* transaction;
  TableHandle* handles[T_COUNT];
};

void SqlText(SqlValue* v, const std::string& text, size_t width) {
  // A null `v` is a column without a place for its value and is skipped. Longer text is cut to the
  // width declared for the column.
  if (v != nullptr) v->vector->FromChar(v, text.data(), static_cast<int>(text.size() < width ? text.size() : width));
}
void SqlNull(SqlValue* v) {
  if (v != nullptr) v->vector->SetNull(v);
}
void SqlDate(SqlValue* v, const ColumnVector& c, bool null) {
  if (v == nullptr) return;
  PackedDate date = DateOfColumn(c);
  // A date without a month or day is not a calendar date, so it becomes NULL and is never
  // converted to a timestamp.
  if (null || date.mon == 0 || date.day == 0) v->vector->SetNull(v);
  else sqlValue_SetTimestamp(v, dt2sql(&date));
}
std::string SqlMessage(int number) {
  char text[OUT_MAX_MESSAGE + 1];
  int n = outFmtMsgf(text, number);
  // A negative length is taken as no text, since the loop and the string below need a count of
  // zero or more.
  if (n < 0) n = 0;
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == ' ' || text[n - 1] == '~')) --n;
  return std::string(text, static_cast<size_t>(n));
}
// Names joined with ","; a name that would take the list past `limit`
// characters is left out, and the next names are still tried.
std::string Limited(const std::vector<std::string>& names, size_t limit) {
  std::string list;
  for (const std::string& n : names) {
    if (list.size() + n.size() > limit) continue;
    list += (list.empty() ? "" : ",") + n;
  }
  return list;
}
std::string ScopeText(bool system, int scope, const std::vector<std::string>& names) {
  if (system) return SqlMessage(23446);
  if (scope == 1) return SqlMessage(23445);
  // The joining comma is not counted in Limited's test, so 97 can give 98 characters, which still
  // fits the column's 100.
  if (scope == 2) return Limited(names, 97);
  return SqlMessage(23402);
}

}  // namespace

// The position in this list is the index into `v` in AdmADMINS_Fetch: CONTACT is entry 3 and is
// written through v[3]. The widths must agree with those passed to SqlText there.
const SqlColumnDesc AdmADMINS_ColumnVect[ADM_ADMINS_DEGREE] = {
    {"ADMIN_NAME", SQL_TYPE_VARCHAR, 64, 0, 0, 23296},     {"LASTACC_TIME", SQL_TYPE_TIMESTAMP, 0, 0, 1, 23293},
    {"PWSET_TIME", SQL_TYPE_TIMESTAMP, 0, 0, 1, 23308},     {"CONTACT", SQL_TYPE_VARCHAR, 128, 0, 1, 23299},
    {"LOCKED", SQL_TYPE_ENUMERATED, kYesNoType, 0, 0, 23297}, {"INVALID_PW_COUNT", SQL_TYPE_SMALLINT, 0, 0, 1, 23099},
    {"SYSTEM_PRIV", SQL_TYPE_VARCHAR, 80, 0, 0, 23312},     {"POLICY_PRIV", SQL_TYPE_VARCHAR, 100, 0, 0, 23313},
    {"STORAGE_PRIV", SQL_TYPE_VARCHAR, 100, 0, 0, 23314},   {"ANALYST_PRIV", SQL_TYPE_VARCHAR, 80, 0, 0, 23315},
    {"OPERATOR_PRIV", SQL_TYPE_VARCHAR, 80, 0, 0, 23316},   {"CLIENT_ACCESS", SQL_TYPE_VARCHAR, 500, 0, 0, 23558},
    {"CLIENT_OWNER", SQL_TYPE_VARCHAR, 500, 0, 0, 23559},   {"REG_TIME", SQL_TYPE_TIMESTAMP, 0, 0, 0, 23306},
    {"REG_ADMIN", SQL_TYPE_VARCHAR, 64, 0, 1, 23307},       {"PROFILE", SQL_TYPE_VARCHAR, 500, 0, 1, 25173},
    {"PASSEXP", SQL_TYPE_INTEGER, 0, 0, 1, 23104},
};
const SqlIndexDesc AdmADMINS_IndexVect[1] = {{0, 0}};

int AdmADMINS_Open(void*, void* context, void** cursor) {
  *cursor = nullptr;
  auto* c = static_cast<AdminsCursor*>(PK_ALLOC(sizeof(AdminsCursor)));
  if (c == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "adminQueryDesc", static_cast<int>(sizeof(AdminsCursor)));
    return SQL_TABLE_FAILURE;
  }
  c->transaction = static_cast<tmTxnDesc*>(context);
  // PK_ALLOC's memory is not relied on to be zero. Close skips null handles, so this lets it clean
  // up after an open that stops halfway.
  for (TableHandle*& h : c->handles) h = nullptr;
  for (int t = 0; t < T_COUNT; ++t) {
    int rc = tbOpenScan(c->transaction, kTables[t], &c->handles[t]);
    if (rc != TB_OK) {
      // A handle whose open failed must not be closed, so it is set back to null before Close
      // releases those that did open.
      c->handles[t] = nullptr;
      outMsgf(101, __FILE__, __LINE__, rc, kTables[t]);
      AdmADMINS_Close(c, context);
      return SQL_TABLE_FAILURE;
    }
  }
  *cursor = c;
  return 0;
}

// Sets the bounds of the administrator scan, and so must run before the first fetch. The other
// tables need nothing here, because ReadAuthority positions them anew for every row.
int AdmADMINS_Reset(void* cursor, void*, SqlValue**, int, int) {
  auto* c = static_cast<AdminsCursor*>(cursor);
  if (c == nullptr) return SQL_TABLE_FAILURE;
  if (tbSearchBounds(c->handles[T_ADMINS], nullptr, 0, 0, nullptr, 0, 0) != TB_OK) {
    outMsgf(105, __FILE__, __LINE__, kAdmins);
    return SQL_TABLE_FAILURE;
  }
  return 0;
}

int AdmADMINS_Fetch(void* cursor, void*, SqlValue** v) {
  auto* c = static_cast<AdminsCursor*>(cursor);
  if (c == nullptr) return SQL_TABLE_FAILURE;
  ColumnVector row[ADM_ADMIN_COLUMNS] = {};
  char buffer[TB_ROW_BUFFER_SIZE];
  int rc = tbFetchNext(c->handles[T_ADMINS], row, buffer, sizeof buffer);
  if (rc == TB_NOT_FOUND) return SQL_NO_MORE_ROWS;
  if (rc != TB_OK) {
    outMsgf(106, __FILE__, __LINE__, rc, kAdmins);
    return SQL_TABLE_FAILURE;
  }
  std::string name = ColumnText(row[AC_NAME]);
  int32_t id = tbIntColumn(row[AC_ID], 0);
  bool console = id == 1;
  Authority a;
  // The flag makes every client row that is not access count as owner, unlike in QUERY ADMIN.
  int failed = ReadAuthority(c->handles, id, &a, true);
  if (failed != 0) {
    outMsgf(105, __FILE__, __LINE__, kTables[failed - 1]);
    return SQL_TABLE_FAILURE;
  }
  SqlText(v[0], name, 64);
  SqlDate(v[1], row[AC_LASTACCESS], console);
  SqlDate(v[2], row[AC_PWSET], console);
  if (IsNull(row[AC_CONTACT])) SqlNull(v[3]);
  else SqlText(v[3], ColumnText(row[AC_CONTACT]), 128);
  if (v[4] != nullptr) {
    int32_t locked = tbIntColumn(row[AC_LOCKED], 0);
    if (locked != 0 && locked != 1)
      OUT_DIAG("Invalid lock state Value encountered for admin %.*s.~", static_cast<int>(name.size()), name.c_str());
    // Any value other than 0 shows as locked, after the diagnostic for values other than 1.
    v[4]->vector->SetEnum(v[4], locked != 0 ? 1 : 0);
  }
  if (v[5] != nullptr) {
    if (IsNull(row[AC_INVALID_COUNT])) v[5]->vector->SetNull(v[5]);
    else v[5]->vector->SetSmallInt(v[5], static_cast<int16_t>(tbIntColumn(row[AC_INVALID_COUNT], 0)));
  }
  SqlText(v[6], SqlMessage(a.system ? 23401 : 23402), 80);
  SqlText(v[7], ScopeText(a.system, a.policy, a.domains), 100);
  SqlText(v[8], ScopeText(a.system, a.storage, a.pools), 100);
  SqlText(v[9], SqlMessage(a.system ? 23446 : a.analyst ? 23401 : 23402), 80);
  SqlText(v[10], SqlMessage(a.system ? 23446 : a.operator_ ? 23401 : 23402), 80);
  for (int i = 0; i < 2; ++i) {
    SqlValue* value = v[11 + i];
    if (value == nullptr) continue;
    const std::vector<int32_t>& ids = i == 0 ? a.access : a.owner;
    if (a.system) SqlText(value, SqlMessage(23446), 500);
    else if (ids.empty()) SqlText(value, SqlMessage(23402), 500);
    else SqlText(value, Limited(NodeNames(c->transaction, ids), 497), 500);
  }
  SqlDate(v[13], row[AC_REGDATE], false);
  if (IsNull(row[AC_REGISTRAR]) || console) SqlNull(v[14]);
  else SqlText(v[14], ColumnText(row[AC_REGISTRAR]), 64);
  // The profiles are looked up only when the column has a place for them, which spares the call
  // for every other row set.
  if (v[15] != nullptr) {
    slist profiles = nullptr;
    if (ccGetObjectProfile(c->transaction, CC_OBJECT_ADMIN, name.c_str(), &profiles) == 0 && profiles != nullptr) {
      std::vector<std::string> names;
      for (int i = 0; profiles[i] != nullptr; ++i) names.push_back(profiles[i]);
      SqlText(v[15], Limited(names, 500), 500);
    } else {
      SqlNull(v[15]);
    }
    if (profiles != nullptr) PK_FREE(profiles);
  }
  if (v[16] != nullptr) {
    ColumnVector extra[ADM_EXT_ATTR_COLUMNS];
    char extraBuffer[TB_ROW_BUFFER_SIZE];
    if (!console && ReadExtAttr(c->handles[T_EXT], ADM_EXT_ADMIN_PASSEXP, name.c_str(), extra, extraBuffer)) {
      int32_t period = tbIntColumn(extra[2], 0);
      // A stored period of -1 is returned as 0. NULL is kept for the console and for an
      // administrator without a period row.
      v[16]->vector->SetInteger(v[16], period == -1 ? 0 : period);
    } else {
      v[16]->vector->SetNull(v[16]);
    }
  }
  return 0;
}

// Also used by Open on a cursor that is only partly filled, hence the test of each handle. The
// cursor itself is freed last, because its transaction is needed to close the scans.
void AdmADMINS_Close(void* cursor, void*) {
  auto* c = static_cast<AdminsCursor*>(cursor);
  if (c == nullptr) return;
  for (TableHandle* h : c->handles)
    if (h != nullptr) tbCloseScan(c->transaction, h);
  PK_FREE(c);
}
