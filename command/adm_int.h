// Declarations shared by the files of the command processor.
#pragma once

#include "command/commands.h"
#include "contract/adm.h"

namespace adm {

// Ends the command's transaction: true when it committed; false after
// message 2183 (it was aborted instead) or 2030.
bool CommitCommandTxn(admCmdDesc* command);

// The result of an authority check (0, 15, 4, other) as a command code:
// 0; 2035 and RC_NOAUTH; 2032 and RC_ERROR.
int AuthorityResult(admCmdDesc* command, int result);
// 1 when `word` upper-cased abbreviates `keyword` with at least `minimum`
// characters.
bool AbbrevNoCase(const char* word, const char* keyword, int minimum);
// A decimal number of digits only that fits in 31 bits, into *value.
bool ParseDecimal(const char* text, int32_t* value);

// HALT ends the transaction that admCommand began for it (implied commit)
// before the server stops, so that it commits while its database server is
// still there and its session goes back to the pool, to be signed off.
void EndHaltTxn(admCmdDesc* command);

}  // namespace adm
