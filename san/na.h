// na: SAN paths, data movers and SAN disks. Each part keeps its declarations
// in a section of its own.
#pragma once

// ===========================================================================
// Start-up of the SAN paths
// ===========================================================================

// Creates the SAN-topology anchor (slot 30); `utility` is 1 in the stand-alone
// modes. 0, or non-zero on failure.
int naInit(int utility);

// ===========================================================================
// Catalogue tables
// ===========================================================================

#include "database/db.h"

// The tables of the data mover and path catalogue with their column counts,
// for the database's column registry: the number of tables (3), with the list
// in *list.
int naGetColumnCounts(const DbTableCols** list);

// ===========================================================================
// Called by the stand-alone utility modes
// ===========================================================================

#include "kernel/date.h"

struct tmTxnDesc;
struct AuditControl;  // startup/admstart.h

// Creates the data mover, path and disk tables: 0, or non-zero.
int naInstall(tmTxnDesc* transaction, PackedDate installDate);
// Audits the SAN tables (`reserved` 0): 0, or non-zero.
int naAudit(const char* auditName, int reserved, AuditControl* control);

// ===========================================================================
// Called by REMOVE NODE and RENAME NODE
// ===========================================================================

// The name of the node's data mover (`purpose` 1: the node's own) into
// `name` (65 bytes): 10 when the node has none, another value when it has one.
int naObtainDmName(const char* nodeName, int purpose, char* name);

// ===========================================================================
// Paths (called by media management)
// ===========================================================================

#include <cstddef>
#include <cstdint>

// Source and destination types of a path.
constexpr int NA_DEST_DRIVE = 1;
constexpr int NA_SOURCE_SERVER = 2;
constexpr int NA_DEST_LIBRARY = 3;
// Codes of the path calls.
constexpr int NA_RC_PATH_EXISTS = 7;
constexpr int NA_RC_NO_PATH = 6;
constexpr int NA_RC_NO_DEVICE = 27;

// One path of a path query.
struct naPathEntry {
  char driveName[65];
  char libraryName[65];
  char deviceName[4097];
  int32_t online;
  char directory[4097];  // the directory a FILE drive has for the source; empty for none
};
struct naPathQuery;

// A query of the paths from one source to destinations of one type: 0 with
// the query; naGetNextPath 0 with the next path, non-zero at the end.
int naOpenQueryPath(tmTxnDesc* transaction, const char* sourceName, int sourceType, int destType,
                    naPathQuery** query);
int naGetNextPath(naPathQuery* query, naPathEntry* entry);
void naCloseQueryPath(naPathQuery* query);
// A path to the destination (source found when `sourceName`, 65 bytes, is
// empty): 0; 6 none; 3, 4, 10, 18, 22 other failures.
int naTestPath(tmTxnDesc* transaction, const char* destName, char* sourceName, const char* library,
               int* sourceType, int* destType, int onlineRequired, int* online);
// The device name (or list) of the path, marked in use when asked: 0; 27.
int naGetDevice(tmTxnDesc* transaction, const char* sourceName, const char* destName, const char* library,
                int sourceType, int destType, char* device, size_t deviceSize, int markInUse);
int naResetInUse(const char* sourceName, const char* destName, const char* library, int sourceType, int destType,
                 const char* device);
// A path from this server to a drive or library (device list), or to a
// library driven by an external manager: 0; 7 when it exists.
int naDefineServerPath(tmTxnDesc* transaction, const char* administrator, int destType, const char* destName,
                       const char* library, const char* deviceList);
int naDefineExtMgrPath(tmTxnDesc* transaction, const char* administrator, int destType, const char* library,
                       const char* unused, const char* externalManager);
