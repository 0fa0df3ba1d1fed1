#pragma once

#include <cstdint>

// The administration's database audit (identity/admin_audit.cpp,
// identity/audit_command.cpp).

// The id mark that follows `highest`: the smallest 1 + 8k above it (1 when
// `highest` is below 1).
int32_t admAuditMarkAbove(int32_t highest);

struct admCmdDesc;

// AUDIT DB [PARTITION=...] [FIX=YES|NO] [DETAIL=YES|NO]: starts the audit as
// a background process (server role). A CommandRC code.
int AdmAuditDB(admCmdDesc* command);
// 1 when the command's words are AUDIT DB.
int admIsAuditDbCommand(const admCmdDesc* command);
// The running-audit mask: 8 partition ALL, 4 ADMINISTRATIVE, 1 INVENTORY, 2
// a storage partition.
int admAuditRunningMask();

struct tmTxnDesc;
struct AuditControl;

// Makes sure a node with id `nodeId` exists (the inventory audit calls it
// for a file space whose node is missing): 4063 when there is none and, with
// fix, a locked placeholder node UNKNOWN (UNKNOWN0, UNKNOWN1, ... when taken)
// with a random password of its own, then the audit of the global
// attributes. 0, or 4 on a table or policy failure.
int admFindOrCreateNode(tmTxnDesc* transaction, const char* description, int32_t nodeId, int reserved,
                        AuditControl* control);
// The name of the node with id `nodeId` into `nodeName` (ADM_NODE_NAME_MAX +
// 1 bytes), empty when there is none: 0, or 4 when "Nodes" cannot be read.
int admAuditNodeNameForId(tmTxnDesc* transaction, int32_t nodeId, char* nodeName);
