// The command processor's own commands, as the command table and the
// platform command table name them (dispatch/command_table.cpp): the small
// commands, availability, trace and process commands, HELP and the script
// commands. The rest of what the processor's files share stays in
// command/adm_int.h.
#pragma once

struct admCmdDesc;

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

// The script commands (command/scripts.cpp, command/script_run.cpp).
// The script commands.
int DoDefineScript(admCmdDesc* command);
int DoUpdateScript(admCmdDesc* command);
int DoDeleteScript(admCmdDesc* command);
int DoCopyScript(admCmdDesc* command);
int DoRenameScript(admCmdDesc* command);
int DoQueryScript(admCmdDesc* command);
int DoRunScript(admCmdDesc* command);

}  // namespace adm
