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
