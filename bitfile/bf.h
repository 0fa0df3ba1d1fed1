// bf: bitfile services. Client objects and aggregates stored as bitfiles in
// storage pools, with their sessions, transactions and locks. Each part keeps
// its declarations in a section of its own.
#pragma once

// ===========================================================================
// Start-up of bitfile services
// ===========================================================================

// Creates the bitfile services anchor (slot 9) and starts the sequential
// store. 0, or non-zero on failure.
int bfInit();

// ===========================================================================
// Catalogue tables
// ===========================================================================

#include "database/db.h"

// The tables of bitfile services with their column counts, for the database's
// column registry: the number of tables (4), with the list in *list.
int bfGetColumnCounts(const DbTableCols** list);

// ===========================================================================
// Called by the stand-alone utility modes
// ===========================================================================

#include "kernel/date.h"

struct tmTxnDesc;

// Creates the bitfile tables in the installation transaction: 0, or non-zero.
int bfInstall(tmTxnDesc* transaction, PackedDate installDate);

// Cancels the media waits of a bitfile session in the name of `adminName`:
// 0, or non-zero when there was nothing to cancel.
int bfCancelMediaWaits(void* bfSession, const char* adminName);

// ===========================================================================
// Bitfile sessions and retrieve order (table/smbf*.cpp call these)
// ===========================================================================

#include <cstdint>

#include "kernel/pk.h"

constexpr int BF_SESSION_RETRIEVE = 6;  // operation type of a retrieve

// Opens a bitfile session for operation `type`: 0 and the session in
// *session, or a code.
int bfBeginSession(int type, void** session);
// Closes a bitfile session (null does nothing).
void bfEndSession(void* session);
// The expected aggregate size, the keep-mount-point flag and the media-event
// callback of a bitfile session: 0 or a code.
int bfSetAggregateSize(void* session, HiLo64 size);
int bfSetKeepMP(void* session, int keep);
int bfRegisterEventFunc(void* session, void (*callback)(void* owner, int type, void* record), void* owner);
// The first volume of the object's retrieve order: 0 and the volume id, or
// a code.
int bfGetRtrvOrder(void* session, uint32_t objIdHigh, uint32_t objIdLow, int32_t* firstVolumeId);

// ===========================================================================
// Logical attributes of a stored object (inventory/im_arqry.cpp calls this)
// ===========================================================================

struct tmTxnDesc;

// The stored size, data-format code and further attribute word of a
// bitfile; *found 0 (and the size 0) when no store knows it. 0 or the
// failing store's code.
int bfGetLogicalAttr(tmTxnDesc* transaction, uint32_t idLow, uint32_t idHigh, int reserved, uint64_t* storedSize,
                     int32_t* dataFormat, uint32_t* attribute, int* found);
