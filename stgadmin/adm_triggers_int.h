// The rows of the "Triggers" table that the trigger commands share: the
// database backup trigger's "DBBACKUP" and the space triggers' "DBSPACE"
// and "LOGSPACE". Each row holds 15 columns: the name, the settings in 1 to
// 12, the change date in 13 and the administrator in 14.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "database/tbcol.h"

struct OutputStream;
struct SqlValue;
struct TableHandle;
struct admCmdDesc;

namespace stg {

inline constexpr const char* kTriggersTable = "Triggers";
inline constexpr int kTriggerColumns = 15;

// A setting's value: digits only, from `least` to `most`.
bool TriggerNumber(const char* value, int32_t least, int32_t most, int32_t* out);

// Joins the administration participant (for xLock) and takes the trigger
// lock: an open table in *handle, or a code after its message.
int TriggerOpen(admCmdDesc* command, int mode, TableHandle** handle);

// Writes the row `rowName` whose settings the caller put in row[1..12], with
// today's date and the command's administrator: RC_OK, or a code after its
// message (`duplicateMessage` when the row exists).
int TriggerInsert(admCmdDesc* command, const char* rowName, ColumnVector* row, int duplicateMessage);

// Deletes the row `rowName`; on RC_OK its columns stay readable in `row`,
// pointing into `buffer`. A missing row gives `notFoundMessage`.
int TriggerDelete(admCmdDesc* command, const char* rowName, ColumnVector* row, unsigned char* buffer, size_t size,
                  int notFoundMessage);

// The end callback of a change of a trigger service: the change's Apply()
// when the transaction committed; the change is deleted either way.
template <class Change>
void ApplyAtCommit(void* data, int committed) {
  auto* change = static_cast<Change*>(data);
  if (committed != 0) change->Apply();
  delete change;
}

// Has `apply` called with `change` when the command's transaction ends
// (`committed` 1 after a commit): RC_OK; RC_NOMEMORY after 2026 when
// `change` is null or could not be handed on (the caller then frees it).
int TriggerAtEnd(admCmdDesc* command, void (*apply)(void* change, int committed), void* change);

// The FORMAT keyword of a trigger query into *detailed (0 STANDARD, 1
// DETAILED or GUI): RC_OK, or RC_SYNTAX after message 2020.
int TriggerQueryFormat(admCmdDesc* command, int* detailed);

// The row `rowName` for a trigger query, into `row` (pointing into
// `buffer`): RC_OK; RC_NOTFOUND after `notFoundMessage`; RC_ERROR after the
// diagnostic `readMessage` and 2032.
int TriggerQueryRow(admCmdDesc* command, const char* rowName, ColumnVector* row, unsigned char* buffer, size_t size,
                    int notFoundMessage, int readMessage);

// The detailed query's last two headings (administrator, date of change),
// and its last two cells from row[14] and row[13] with the table's end.
void TriggerChangeHeadings(OutputStream* out, int detailed);
int TriggerQueryEnd(OutputStream* out, const ColumnVector* row, int detailed);

// Runs `each` over the open table in a transaction of the start-up's own,
// ended afterwards: what `each` answered (the triggers registered), or -1
// when the transaction or the table could not be had.
int TriggerRegisterStored(const std::function<int(TableHandle* handle)>& each);

// The cursor of a trigger view over its one row. `viewName` names the view
// in the diagnostics.
int TriggerViewOpen(const char* rowName, const char* viewName, void* context, void** cursor);
int TriggerViewReset(const char* rowName, const char* viewName, void* cursor);
// The row in `row` (into `buffer`), its change date into `date` and its
// administrator into `admin`: 0, SQL_NO_MORE_ROWS or SQL_TABLE_FAILURE.
int TriggerViewFetch(const char* viewName, void* cursor, ColumnVector* row, unsigned char* buffer, size_t size,
                     SqlValue* date, SqlValue* admin);
void TriggerViewClose(void* cursor);

}  // namespace stg
