// ex: export and import. Each part keeps its declarations in a section of
// its own.
#pragma once

#include <cstdint>

// ===========================================================================
// Import from another server (the session-type handlers call this)
// ===========================================================================

struct SessionDescriptor;

// Runs the import of the data another server sends over the session (type
// 17) until it ends.
void SmServerImportSession(SessionDescriptor* session);

// ---------------------------------------------------------------------------
// Called by the import verbs of an administrative session
// (session/import_verbs.cpp)
// ---------------------------------------------------------------------------

struct tmTxnDesc;

// The temporary map of imported backup groups: 0, 14 without memory, other
// failures.
int imOpenImport(void** map);
// Maps the group leader id of an imported backup object to its new id: 0,
// 15 log full, 16 database full, other failures.
int imGetImportGroupInfo(void* map, uint64_t groupId, uint64_t memberId, uint32_t value, int leader,
                         int* groupType, uint64_t* newGroupId);
// Server-to-server export steps; each returns the result byte of its answer
// (below 0 on failure).
int SmPrepExport(SessionDescriptor* session, tmTxnDesc* transaction, unsigned char* verb);
int SmQryExportDefn(SessionDescriptor* session, tmTxnDesc* transaction, unsigned char* verb);
int SmQryExportObjects(tmTxnDesc* transaction, SessionDescriptor* session, unsigned char* verb);
