// rvx: disaster-recovery planning. The recovery plan file, machines, recovery
// media and their movement off site. Each part keeps its declarations in a
// section of its own.
#pragma once

// ===========================================================================
// Catalogue tables
// ===========================================================================

#include "database/db.h"

// The tables of disaster-recovery planning with their column counts, for the
// database's column registry: the number of tables (8), with the list in
// *list.
int rvxGetColumnCounts(const DbTableCols** list);

// ===========================================================================
// Called by the stand-alone utility modes
// ===========================================================================

struct tmTxnDesc;
struct AuditControl;  // startup/admstart.h

// Creates the disaster-recovery tables (only the tables for LOADFORMAT): 0,
// or non-zero.
int rvxInstall(tmTxnDesc* transaction, int loadFormat);
// Audits them (`reserved` 0): 0, or non-zero.
int rvxAudit(const char* auditName, int reserved, AuditControl* control);

// ===========================================================================
// Called by REMOVE NODE
// ===========================================================================

#include <cstdint>

// Deletes every machine association of the node in the caller's
// transaction: 0; 6 out of log space; 17 lock conflict; another value on
// failure.
int rvxDeleteNodeId(tmTxnDesc* transaction, int32_t nodeId, const char* nodeName);

// ===========================================================================
// SQL tables (called by the device layer's SQL start-up)
// ===========================================================================

// Declares the disaster-recovery tables: 0, or the SQL engine's code.
int RvxInitSQL();

// ===========================================================================
// Plan file formatting
// ===========================================================================

// `value` with `decimals` decimals (0 to 9), rounded half up, into
// `buffer` (at least 64 bytes).
void rvxPrFormatFloat(double value, char* buffer, int decimals);

// ===========================================================================
// Volume name tests (called by the media commands)
// ===========================================================================

// *full 1 when `pattern` holds no wildcard ("*", "?", or either encoded),
// else 0: 0.
int ormChkFullNameSpec(const char* pattern, int* full);
// Non-zero when `text` holds only blanks (an empty text included).
int ormIsAllBlanks(const char* text);

// ===========================================================================
// Offsite volume queries (called by the media commands)
// ===========================================================================

struct VolumeQuery;  // storage/ss.h

// Opens the query of the storage-pool volumes that match the two patterns
// (each may be null or empty: any): 0, 5 when the lock is refused, 132.
int ormOpenQueryVolume(tmTxnDesc* transaction, VolumeQuery* query, const char* volPattern,
                       const char* poolPattern);
// The offsite-movement state of a copy-pool volume at the query's current
// volume: 0 with *state 1 mountable or 2 not mountable (from the volume's
// own access) and *date its move date (6 bytes, may be null).
int ormGetCurCpVolState(tmTxnDesc* transaction, VolumeQuery* query, void* devLibAttribs, void* batchList,
                        int* state, unsigned char* date);

// The volume lists of a media move: the volumes checked out one by one
// (their names) and those of the libraries that check out many at once
// (with pool, location, device class and library). Tracked memory.
struct OrmStgVol {
  OrmStgVol* next;
  char volName[4097];
  char poolName[32];
  char location[256];
  char className[32];
  char libName[32];
};
struct OrmStgVolList {
  OrmStgVol* head;
  OrmStgVol* tail;
  int32_t count;
};
// Appends a volume: 0, or 30 after message 132.
int ormAddVolToSingleStgVolList(OrmStgVolList* list, const char* volName);
int ormAddVolToMultiStgVolList(OrmStgVolList* list, const VolumeQuery* volume, const char* library);
void ormFreeSingleStgVolList(OrmStgVolList* list);
void ormFreeMultiStgVolList(OrmStgVolList* list);

// The command lines of the media commands: a template expanded for a
// volume ("&VOL" the volume, "&LOC" its location, "&VOLDSN" the volume with
// the suffix), written to the command file or, without one, to `output`.
struct OutputStream;
struct OrmCmdInfo {
  int fd;              // -1 when no file is open
  int lines;           // lines written
  int macroWritten;
  int lineLimit;       // longest line
  int append;
  char fileName[4356];
};
void ormInitCmdInfo(OrmCmdInfo* info, int lineLimit, int append);
// Opens `fileName` (a regular file, never through a final link): 0, '0'
// when the open is refused, 132.
int ormOpenCmdFile(const char* fileName, OrmCmdInfo* info);
void ormCloseCmdFile(OrmCmdInfo* info);
// 0; '4' write error, 'P' line too long, 'Q' command too long, 'C' a
// control character in the expanded command.
int ormWriteCmd(const char* templateText, const char* volume, const char* location, OrmCmdInfo* info,
                const char* suffix, OutputStream* output);
