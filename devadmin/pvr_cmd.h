// The platform command table of the device layer (devadmin/pvr_platform_cmds.cpp).
#pragma once

struct OutputStream;
struct admCmdDesc;
struct tmTxnDesc;

// The command processor hands it every command its own table does not know
// (psCommand, psResolveCommand: declared with the command processor).

// SHOW of the platform's objects, then of the device layer: 2 when the
// object is unknown, else 0 with the handler's code in *rc.
int ShowCommand(admCmdDesc* command, int* rc);
// Sends the test trap to the SNMP subagent: 0.
int showSNMPTrap(OutputStream* stream);
// MAP RANGE, MAP LOOKUP address, MAP DUMP file (system authority): 2 for a
// MAP without a known subcommand, else 0 with the command's code in *rc.
int mapCommand(admCmdDesc* command, int* rc);
// SET RVXCHECKLABEL YES or NO: a CommandRCTable code.
int CmdSetRvxCheckLabel(admCmdDesc* command);
// The 3,404-byte event record of the test trap.
void PsBuildTestTrap(unsigned char* record);
