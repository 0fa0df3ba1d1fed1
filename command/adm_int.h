// Declarations shared by the files of the command processor.
#pragma once

#include "command/adm.h"

// The platform command table (the sequential device layer's commands):
// psCommand answers 0 when it handled the command (its code in *rc) and 2
// when the command is not in its table; psResolveCommand writes the full name
// of the row the words abbreviate: 0, or -1.
int psCommand(admCmdDesc* command, int* rc, int checkOnly);
int psResolveCommand(const char* verb, const char* object, char* name);

namespace adm {

// Small commands (command/small_commands.cpp).
int AcceptDate(admCmdDesc* command);
int DoCheckDate(admCmdDesc* command);
int DoCkpt(admCmdDesc* command);
int DoCommit(admCmdDesc* command);
int DoEventGen(admCmdDesc* command);
int DoFlush(admCmdDesc* command);
int DoFmtNumber(admCmdDesc* command);
int DoIssueMessage(admCmdDesc* command);
int DoQuiesceTxns(admCmdDesc* command);
int DoResolve(admCmdDesc* command);
int DoRestartTxns(admCmdDesc* command);
int DoRollback(admCmdDesc* command);
int AdmQuerySys(admCmdDesc* command);
// Rewrites the device configuration files in a transaction of its own.
void RefreshDevconfigFiles();
// Ends the command's transaction: true when it committed; false after
// message 2183 (it was aborted instead) or 2030.
bool CommitCommandTxn(admCmdDesc* command);

// Availability, status and options (command/availability.cpp).
int AdmEnable(admCmdDesc* command);
int AdmDisable(admCmdDesc* command);
int AdmHalt(admCmdDesc* command);
int AdmQueryStatus(admCmdDesc* command);
int AdmQueryOption(admCmdDesc* command);

// Trace and process commands (command/trace_commands.cpp).
int AdmTraceBegin(admCmdDesc* command);
int AdmTraceVekTrcFm(admCmdDesc* command);
int AdmTraceEnd(admCmdDesc* command);
int AdmTraceFlush(admCmdDesc* command);
int AdmTraceEnable(admCmdDesc* command);
int AdmTraceDisable(admCmdDesc* command);
int AdmTraceList(admCmdDesc* command);
int AdmQueryTrace(admCmdDesc* command);
int AdmCancelProcess(admCmdDesc* command);
int AdmQueryProcess(admCmdDesc* command);

// HELP (command/help.cpp).
int AdmHelp(admCmdDesc* command);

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
