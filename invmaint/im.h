// im (inventory maintenance): expiration, the inventory audits and the
// conversion of the archive descriptions. Each part keeps its declarations in
// a section of its own.
#pragma once

// ===========================================================================
// Called by the stand-alone utility modes
// ===========================================================================

struct AuditControl;  // startup/admstart.h

// The inventory audit (`reserved` 0); `inventoryState` is the utility
// start-up's result, 20 when the inventory cannot be used. 0, or non-zero.
int imAudit(const char* auditName, int reserved, AuditControl* control, int inventoryState);
// The audit of the archive description index (`reserved` 0, `unused` null):
// 0.
int imAuditArchConverted(int reserved, const char* auditName, void* unused, AuditControl* control);

// ===========================================================================
// Whether a file space still holds objects (file-space queries call these)
// ===========================================================================

#include <cstdint>

struct tmTxnDesc;

// `*flag` 1 when "Backup.Objects" ("Archive.Objects", "SpaceMan.Objects")
// has a row of the node's file space: 0; 7 when the file space is under
// deletion; 17 when its share lock cannot be had; 19 after message 101.
int imFsHasBackupData(tmTxnDesc* transaction, int32_t nodeId, int32_t fsId, int* flag);
int imFsHasArchiveData(tmTxnDesc* transaction, int32_t nodeId, int32_t fsId, int* flag);
int imFsHasSpaceMgData(tmTxnDesc* transaction, int32_t nodeId, int32_t fsId, int* flag);
