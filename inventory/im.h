// im: the inventory. Backup, archive and space-managed objects, object ids,
// file spaces, access rules and the per-session update queue. Each part keeps
// its declarations in a section of its own.
#pragma once

// ===========================================================================
// Start-up of the inventory
// ===========================================================================

// Sets up the inventory anchor (slot 13) and checks its tables, in `phase` 0
// or 1 of the start-up. The other arguments are MAXSESSIONS, EXPINTERVAL,
// EXPQUIET, RESTOREINTERVAL and 0. 0; 20 when the inventory cannot be used
// (the utility start-ups pass this on); another value on failure.
int imInit(int maxSessions, int phase, int expInterval, int expQuiet, int restoreInterval, int reserved);

// ===========================================================================
// Catalogue tables
// ===========================================================================

#include "database/db.h"

// The tables of the inventory with their column counts, for the database's
// column registry: the number of tables (23), with the list in *list.
int imGetColumnCounts(const DbTableCols** list);

// ===========================================================================
// Called by the stand-alone utility modes
// ===========================================================================

#include "kernel/date.h"

struct tmTxnDesc;

// Creates the inventory tables in the installation transaction: 0, or
// non-zero.
int imInstall(tmTxnDesc* transaction, PackedDate installDate);

// Cancels the no-query restore that `restoreCtl` runs: 0, or non-zero.
int imCancelRestore(void* restoreCtl);

// ===========================================================================
// Called by the data verbs of a session (restore from a backup set, audit)
// ===========================================================================

#include "kernel/pk.h"

struct SessionDescriptor;

// 0 when the stored object of a backup set (its file-space name, high- and
// low-level names, owner and object type) is selected by the query of the
// object session `objectSession`; else a reason (8 not selected, 23 another
// file space or node).
int imObjectQualifies(void* objectSession, const char* fsName, int fsNameLength, const char* hlName,
                      int hlNameLength, const char* llName, int llNameLength, const char* owner,
                      int ownerLength, int objType);
// The stored size and object-header size of object `objectId` ("Object.Ids"):
// 0, or 19 when the table cannot be opened.
int imGetObjectSize(SessionDescriptor* session, HiLo64 objectId, HiLo64* sizeOut, int32_t* headerSizeOut);

// ===========================================================================
// A session's inventory update queue (the session utilities call these)
// ===========================================================================

struct SessionDescriptor;

// Applies the queued inventory changes of `queue` within `transaction`
// (`session` may be null): 0 or an inventory return code.
int imUpdateInventory(void* queue, SessionDescriptor* session, tmTxnDesc* transaction);
// Frees the queue that *queue points to and sets the pointer to null; a null
// pointer is left alone.
void imDestroyUpdateQueue(void** queue);

// ===========================================================================
// Called by the session start (session/session_start.cpp)
// ===========================================================================

struct tmTxnDesc;
// 1 when the node has a file space in Unicode form, or when the search could
// not be made; else 0.
int imHasUnicodeFS(tmTxnDesc* transaction, int32_t nodeId);
