// What the node commands (identity/node_commands.cpp) and the node and
// administrator queries (identity/node_query.cpp, identity/admin_query.cpp)
// share: the refusals every handler gives and the readers of node rows.
#pragma once

#include <cstdint>
#include <string>

#include "contract/adm.h"
#include "identity/node_rec_int.h"

namespace adm {

// 2032; 4.
int CmdFailed(admCmdDesc* command);
// 2033; 17.
int CmdLockRefused(admCmdDesc* command);
// Policy authority of the issuer over `domain`: 0; 2035 and 9; 2032 and 4.
int CmdPolicyAuthority(admCmdDesc* command, const char* domain);
// A table call's failure: 4 gives 2028 and 7, 5 gives 2027 and 6, any other
// the diagnostic `number` (101 to 106) naming the table, then 2032 and 4.
int CmdTableFailure(admCmdDesc* command, const char* file, int line, int number, int code, const char* table);
// A record service's small code: 10 gives 2033 and 17, 11 gives 2027 and
// 6, 12 gives 2028 and 7, any other 2032 and 4.
int CmdServiceFailure(admCmdDesc* command, int code);

// The query formats of FORMAT=.
enum QueryForm { QF_STANDARD = 0, QF_DETAILED = 1, QF_GUI = 2, QF_MACRO = 3 };
// FORMAT's value: 0 and `*form`, or 2020 with the value and 3.
int CmdTakeFormat(admCmdDesc* command, int index, QueryForm* form);

// Writes a date and time cell (an empty one for the zero date).
void CmdTabDateTime(OutputStream* stream, int column, PackedDate date);
// A value of a MACRO line inside `quote` (' or "): that quote is doubled
// (the command parser reads a doubled quote as one) and a "~" becomes "\~",
// which the output shows as "~", never as a line end.
std::string MacroQuoted(const std::string& text, char quote);
// The line end of a MACRO line that the next line continues: a backslash
// and a line break that the backslash cannot turn into a literal "~".
constexpr const char* kMacroContinued = " \\\n";

// The Extended.Attrs row of (`kind`, `owner`) into `row` (texts in
// `buffer`): true when it exists; a failed read counts as missing.
bool ReadExtAttr(TableHandle* handle, int kind, const char* owner, ColumnVector* row, char* buffer);
// The password expiration cell of (`kind`, `owner`) at `*column`, and with
// `gui` its number after it: the period (-1 shown as 0) with the text
// 23466, or empty cells without the row (or with a null `handle`).
void TabPassExp(OutputStream* stream, int* column, TableHandle* handle, int kind, const char* owner, bool gui);
// Whole days from `earlier` to `now` (0 for the zero date or a date ahead).
int32_t CmdDaysSince(PackedDate earlier, PackedDate now);
// Whether a password-set date is the zero date of a forced reset.
bool CmdIsZeroDate(PackedDate date);
// The days-since-last-access cell: the days, or 23406 under one day.
void TabAccessDays(OutputStream* stream, int column, PackedDate access, PackedDate now);
// The days-since-password-set cell: 23400 for a forced reset, the days, or
// 23406 under one day.
void TabPasswordDays(OutputStream* stream, int column, PackedDate set, PackedDate now);
// A text column of a row read back (empty when null).
std::string ColumnText(const ColumnVector& c);

}  // namespace adm

namespace adm {

// Changes one node (a numeric argument of -999 leaves its attribute, texts
// null leave theirs): 0; 1 no such node; 8 domain not defined; 9 no active
// policy set; 10 lock refused; 11; 12; 24 option set not defined; 14.
int UpdateNode(tmTxnDesc* transaction, const char* name, const char* password, const char* newDomain,
               const char* contact, int compression, int archDelete, int backDelete, const char* administrator,
               int forceReset, const char* optionSet, int fileAggregation, const char* url, int removeOptionSet,
               int passExp, int keepMP, int maxNumMP, int autoFsRename, int validate, int convReset);

}  // namespace adm
