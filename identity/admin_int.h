// Shared by the administrator record services (identity/admin_records.cpp),
// the authority rows (identity/authority_rows.cpp) and the administrator and
// authority commands (identity/admin_commands.cpp,
// identity/authority_commands.cpp): table names, column positions and the
// answers of the record services as the commands report them. See
// identity/README.md, "Administrators".
#pragma once

#include <cstdint>

#include "identity/ident.h"
#include "identity/node_rec_int.h"

struct admCmdDesc;

namespace adm {

constexpr const char* kAdmins = "Administrators";
constexpr const char* kSystemAdmins = "System.Administrators";
constexpr const char* kPolicyAdmins = "Policy.Administrators";
constexpr const char* kStorageAdmins = "Storage.Administrators";
constexpr const char* kAnalystAdmins = "Analyst.Administrators";
constexpr const char* kOperatorAdmins = "Operator.Administrators";
constexpr const char* kClientAdmins = "Client.Administrators";
constexpr const char* kConsoleAdmin = "SERVER_CONSOLE";
constexpr int kAuthColumns = 6;  // the widest authority table

// Columns of "Administrators".
enum AdminColumn {
  AC_NAME = 0, AC_ID = 1, AC_PASSWORD = 2, AC_PWSET = 3, AC_CONTACT = 4, AC_LOCKED = 5, AC_LASTACCESS = 6,
  AC_REGDATE = 7, AC_REGISTRAR = 8, AC_PW_ENCIPHERED = 9, AC_INVALID_COUNT = 10, AC_RESERVED = 11,
};

// Opens `table` in `transaction`: 0, or 14 after message 101.
int OpenAdminTable(tmTxnDesc* transaction, const char* table, TableHandle** handle);
// Fetches the administrator's row by name into `row` (ADM_ADMIN_COLUMNS,
// texts in `buffer` of TB_ROW_BUFFER_SIZE bytes): 0, 4 none, 14 after
// message 106.
int FetchAdmin(TableHandle* admins, const char* name, ColumnVector* row, char* buffer);
// The stored password of an administrator row, deciphered when column 9
// says so, into `password` (ADM_PASSWORD_SIZE bytes): 0 and its length, or
// 14. Every intermediate copy is wiped.
int ReadAdminPassword(const ColumnVector* row, char* password, int* length);
// Enciphers `password` under `id` into `cipher` (ADM_PASSWORD_SIZE bytes)
// and sets columns 2 and 9 of `row` to it: 0, or 14.
int StoreAdminPassword(ColumnVector* row, int32_t id, const char* password, unsigned char* cipher);
// The administrator's kind 0 row of "Extended.Attrs" is replaced by
// `period` (no row when `period` is 0): 0, 11, 12, 14 (messages 104, 102).
int PutAdminPassExp(tmTxnDesc* transaction, const char* name, int32_t period, bool deleteOld);
// Whether the administrator is in the open-administrator list.
bool AdminIsOpen(const char* name);
// Moves the count of admAdminCredentialEpoch for `name` on: called where an
// administrator is registered, removed or renamed or its password is set,
// before the change is committed (a change rolled back still ends the
// sign-ons made before it).
void NoteCredentialChange(const char* name);

// The services behind the sign-on calls of identity/ident.h (which a test of
// the session layer may replace through the vectors).
int OpenAdmin(const char* name, char* password, int* passwordLength, int* expired, PackedDate* lastAccess,
              char* notice);
void CloseAdmin(const char* name);
int UpdateAdminSignOn(const char* name, int success);
// The invalid sign-on limit as the attribute row stores it, read in
// `transaction` (the database server's row in the storage agent, the local
// one in the server role), so that both sides count against one limit; the
// administration's record is brought up to it. The record's value when the
// row cannot be read.
int16_t StoredInvalidPwLimit(tmTxnDesc* transaction);
int SetAdminPw(tmTxnDesc* transaction, const char* name, const char* password, int length);
int AddUseridForNode(tmTxnDesc* transaction, const char* nodeName, const char* administrator,
                     const char* password, const char* contact, const char* registrar, int flags);

// A record service's answer as a command reports it (the command name is
// the first insert): 4 gives 2148 and RC 11, 10 2033 and 17, 11 2027 and
// 6, 12 2028 and 7, any other 2032 and 4.
int ServiceOutcome(admCmdDesc* command, int rc, const char* name);
// A table result met by a handler itself: 4 gives 2028 and RC 7, 5 2027
// and 6, another the diagnostic `diagnostic` (101 to 106) with 2032 and 4.
int TableOutcome(admCmdDesc* command, int rc, int diagnostic, const char* table, int line);
// The keyword at token `i` in upper case (in place) and its value: RC_OK,
// or RC_SYNTAX after message 2020 when it has none.
int KeywordAt(admCmdDesc* command, int i, char** key, char** value);
// Whether the administrator `name` owns client schedules: RC_OK with
// *owns, RC_NOLOCK after message 2033 or RC_ERROR after 2032.
int OwnedSchedules(admCmdDesc* command, const char* name, int* owns);

}  // namespace adm
