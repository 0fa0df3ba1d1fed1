// Inside policy: the rules that every policy command shares (names,
// keywords, numbers, authority, the configuration hook, locks and failed
// table calls), over the command descriptor.
#pragma once

#include <cstdint>

#include "contract/adm.h"
#include "policy/pm_int.h"

namespace pm {

// Lock modes of the policy commands.
constexpr int MODE_IX = 2;
constexpr int MODE_S = 3;
constexpr int MODE_XIX = 4;
constexpr int MODE_SIX = 5;
constexpr int MODE_X = 6;

// Actions of the configuration hook.
constexpr int HOOK_DELETED = 0;
constexpr int HOOK_UPDATED = 1;
constexpr int HOOK_ADDED = 2;

// Upper-cases `name` in place: 1 when it is a valid policy name (1 to 30
// characters of A-Z 0-9 _ . - + &), else 0.
int ValidName(char* name);
// Upper-cases a keyword token or value in place and gives it back.
char* Upper(char* text);
// A decimal number of digits only, at most `max`: 0 with the value, -1.
int TakeNumber(const char* text, int32_t max, int32_t* value);

// Authority: `domain` null asks for system authority, else policy authority
// over the domain. 0 granted; else the command's code after 2035 or 2032.
int CheckAuthority(admCmdDesc* command, const char* domain);
// The configuration hook before a change: 0 go on (with the out flag);
// `managedMessage` 0 goes on when the domain is managed, else that message
// (command name and `inserts`) and 12; other failures their codes.
int ChangeHook(admCmdDesc* command, const char* domain, int action, int managedMessage, const char* insert1,
               const char* insert2, int* inProfile);
// A refused lock: message 2033 and 17.
int LockRefused(admCmdDesc* command);
// The command's code of a failed table change: 4 gives 2028 and 7, 5 gives
// 2027 and 6, any other the diagnostic `number` and 2032 and 4.
int TableFailure(admCmdDesc* command, const char* file, int line, int number, int code, const char* table);
// The command's code of a policy routine's result: 8 gives 2027 and 6, 9
// 2028 and 7, 13 2033 and 17, any other 2032 and 4.
int RoutineFailure(admCmdDesc* command, int code);
// A command's path to a class that is not there (`code` 1 no domain, 2 no
// policy set, 12 no class): RC_NOTFOUND after message 1590, 1595 or 1599.
int MissingPath(admCmdDesc* command, int code, const char* domain, const char* set, const char* mgmtClass);
// The confirmation pass: prompt 3010 when the domain belongs to a profile;
// 1 when the descriptor asks for confirmation, else 0.
int ConfirmationPass(admCmdDesc* command, int inProfile);

// Output formats of the queries.
enum QueryFormat { FORMAT_STANDARD = 0, FORMAT_DETAILED = 1, FORMAT_GUI = 2, FORMAT_MACRO = 3 };
// The FORMAT keyword's value: 0 with the format, or the command's code
// after 2020.
int TakeFormat(admCmdDesc* command, int index, QueryFormat* format);
// The name patterns of a query, tokens 2 on (at most `count`, "*" for those
// not given), upper-cased and encoded; a pattern longer than 30 characters
// gives the message of its place (`messages`) and 3.
int TakePatterns(admCmdDesc* command, int count, const int* messages, char (*patterns)[PM_NAME_SIZE]);
// The keywords of a query: FORMAT, and TYPE when `typeAllowed` (read by the
// caller); MACRO is refused with its text and 3, any other keyword with 2020.
int TakeQueryKeywords(admCmdDesc* command, bool typeAllowed, QueryFormat* format);
// The end of a query's scan (`rc` the last fetch's result): 0 after the end
// of the table; 11 after 2034 when no row was shown; 4 after 106 and 2032.
int EndQuery(admCmdDesc* command, int rc, int rows, const char* table);
// A row's change date (column `at`, its bytes in `date`) and administrator
// (column `at` + 1).
void Stamp(ColumnVector* row, int at, unsigned char* date, const char* admin);
// Writes a date item as date and time, or an empty item for none.
void TabDateTime(OutputStream* stream, int column, PackedDate date);
// Writes a text item, or an empty item when `text` is empty.
void TabText(OutputStream* stream, int column, const char* text);
// The profiles that manage the domain as one aggregate item.
void TabProfiles(admCmdDesc* command, int column, const char* domain);

}  // namespace pm
