// The operation vectors of the database engine: the tables of calls through
// which the engine reaches a component above it (the table interface, the
// session manager, storage services, the volume administration of the
// format step, the install record of the start-up, database backup). Each
// is a record of function pointers; a setter copies it in (null empties
// every slot) and returns the one in force before, so a test can put its
// own in and back. An empty slot answers as the component does when it is
// not there. See database/README.md ("Layering").
#pragma once

#include <cstdint>

#include "database/lvm.h"
#include "database/tbcol.h"

struct tmTxnDesc;
struct OutputStream;
struct Tsn;
struct FormatVolumeRequest;
struct TableHandle;

// ===========================================================================
// Storage services: the queries over the database and recovery log volumes,
// their extension and copies (storage/ss.h)
// ===========================================================================

constexpr int SS_LVM_QUERY_COPIES = 3;
constexpr int SS_LVM_NAME_SIZE = 4097;
constexpr int SS_QUERY_END = 260;

// Status of a copy in a volume query.
enum SsCopyStatus {
  SS_COPY_NONE = 0,     // the volume has no such copy (its name is empty)
  SS_COPY_OFFLINE = 1,
  SS_COPY_STALE = 2,
  SS_COPY_SYNCD = 3,
};

// A query over the volumes of the database (or the recovery log).
struct ssLvmQueryDesc {
  const char* pattern;  // the name pattern (kernel/wildcard.h text form); null for all
  char names[SS_LVM_QUERY_COPIES][SS_LVM_NAME_SIZE];
  int32_t status[SS_LVM_QUERY_COPIES];
  int32_t availableMb;
  int32_t allocatedMb;
  int32_t freeMb;
  LvmVolQuery lvmQuery;  // the volume manager's query: kind and position
};

// The QUERY DB figures as far as this build keeps them: megabytes are pages
// / 256.
struct SsQueryDb {
  int32_t availableMb;
  int32_t assignedMb;
  int32_t maxExtendMb;
  int32_t maxReduceMb;
  int32_t pageSize;
  int32_t usablePages;
  int32_t usedPages;
  int32_t volumes;
  double pctUtilized;
  double maxPctUtilized;
};

// Empty slots: the opens 1 (cannot be queried), the next volume 260, the
// closes 0, the extensions, copies and the database query -1.
struct DbStorageVector {
  int (*openQueryDbVolume)(tmTxnDesc* transaction, ssLvmQueryDesc* query);
  int (*getNextDbVolume)(ssLvmQueryDesc* query);
  int (*closeQueryDbVolume)(ssLvmQueryDesc* query);
  int (*openQueryLogVolume)(tmTxnDesc* transaction, ssLvmQueryDesc* query);
  int (*getNextLogVolume)(ssLvmQueryDesc* query);
  int (*closeQueryLogVolume)(ssLvmQueryDesc* query);
  int (*extendDb)(tmTxnDesc* transaction, int megabytes, int32_t* value);
  int (*extendLog)(tmTxnDesc* transaction, int megabytes, int32_t* value, OutputStream* stream);
  int (*defineDbCopy)(tmTxnDesc* transaction, const char* volume, const char* copy, int acceptLarger,
                      char* fullNames, int32_t* values);
  int (*defineLogCopy)(tmTxnDesc* transaction, const char* volume, const char* copy, int acceptLarger,
                       char* fullNames, int32_t* values);
  int (*queryDb)(tmTxnDesc* transaction, SsQueryDb* out);
};
DbStorageVector dbSetStorageVector(const DbStorageVector* vector);

// ===========================================================================
// The table interface (table/tb.h): the object directory's listing, the
// local backend the engine installs at its start, and the agent transaction
// cache of the log-pinned diagnosis
// ===========================================================================

// Results of staSetTxnAbort (besides 0).
enum DbStaAbortResult {
  DB_STA_ALREADY_MARKED = 20,
  DB_STA_NO_ENTRY = 21,
};

// Empty slots: the open and the bounds 16 (not available), the next row 2,
// no backend installed, no agent transaction found (0), the abort 21.
struct DbTableVector {
  int (*open)(tmTxnDesc* transaction, const char* name, TableHandle** handle);
  int (*searchBounds)(TableHandle* handle, ColumnVector* low, int lowCount, int lowFlag, ColumnVector* high,
                      int highCount, int highFlag);
  int (*fetchNext)(TableHandle* handle, ColumnVector* row, void* buffer, int size);
  void (*installLocalBackend)();
  int (*staCacheFind)(tmTxnDesc* transaction, char* agentName, Tsn* index);
  int (*staSetTxnAbort)(const char* agentName, uint32_t low, uint32_t high);
};
DbTableVector dbSetTableVector(const DbTableVector* vector);

// ===========================================================================
// The session manager (contract/sm.h): the sessions of a thread and their
// cancel, for the log-pinned diagnosis
// ===========================================================================

// The report record of a thread's context report: the thread's number in,
// the count of its sessions and the number of the last one found out.
struct SmContextReport {
  int32_t threadNum;
  int32_t sessionsFound;
  uint32_t lastSessNum;
};

// Empty slots: the report -1 (no session manager), the cancel 21.
struct DbSessionVector {
  int (*reportContext)(SmContextReport* context, OutputStream* stream, int quiet, int wait);
  int (*killSessionNumber)(int32_t number, OutputStream* stream, int quiet);
};
DbSessionVector dbSetSessionVector(const DbSessionVector* vector);

// ===========================================================================
// The volume administration (stgadmin/stgadm.h): the definition step of a
// formatted volume
// ===========================================================================

// Empty slots: 14, the definition not available.
struct DbVolumeAdminVector {
  int (*defineDbVolume)(FormatVolumeRequest* request);
  int (*defineLogVolume)(FormatVolumeRequest* request);
  int (*defineVolume)(FormatVolumeRequest* request);
};
DbVolumeAdminVector dbSetVolumeAdminVector(const DbVolumeAdminVector* vector);

// ===========================================================================
// The install record of the start-up (contract/admstart.h)
// ===========================================================================

// Empty slot: -1, the record not written.
struct DbInstallVector {
  int (*setFormatLoadNeeded)();
};
DbInstallVector dbSetInstallVector(const DbInstallVector* vector);

// ===========================================================================
// Database backup (dbbackup/ic.h)
// ===========================================================================

// Empty slots: no backup runs (0), no trigger agent to wake.
struct DbBackupVector {
  int (*isBackupRunning)();
  void (*signalTriggerAgent)();
};
DbBackupVector dbSetBackupVector(const DbBackupVector* vector);
