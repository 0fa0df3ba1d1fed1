// ss_dbvol: the volumes of the database and the recovery log, their copies,
// extension and reduction, and the QUERY DB and QUERY LOG figures.
#pragma once

#include <cstdint>

struct tmTxnDesc;

// ===========================================================================
// Database volume queries
// ===========================================================================

#include "database/dbvec.h"
#include "database/lvm.h"

// The query record and its copy states (SS_LVM_QUERY_COPIES, SS_COPY_...,
// ssLvmQueryDesc) are the engine's, which asks for these queries through
// its storage vector (database/dbvec.h).

// Starts a query over the database volumes: 0, or 1 when the volume manager
// cannot be queried.
int ssOpenQueryDbVolume(tmTxnDesc* transaction, ssLvmQueryDesc* query);
// The next volume one of whose copies matches the pattern: 0, or 260 when
// there are no more.
int ssGetNextDbVolume(ssLvmQueryDesc* query);
// Nothing to release: 0.
int ssCloseQueryDbVolume(ssLvmQueryDesc* query);

// ===========================================================================
// Database and recovery log volumes (ss_dbvolume.cpp)
// ===========================================================================

// Results of the entries below (besides 0).
enum SsDbVolumeResult {
  SS_RC_OUTPUT_ERROR = 31,         // an output error ended an extension
  SS_RC_BAD_NAME = 140,            // the volume's name is not valid
  SS_RC_IS_DB_VOLUME = 143,
  SS_RC_IS_LOG_VOLUME = 144,
  SS_RC_NOT_DB_VOLUME = 146,
  SS_RC_NOT_LOG_VOLUME = 147,
  SS_RC_NOT_ACCESSIBLE = 148,      // the volume cannot be accessed
  SS_RC_BAD_COPY_NAME = 180,       // the copy's name is not valid
  SS_RC_COPY_IS_POOL_VOLUME = 181,
  SS_RC_COPY_IS_DB_VOLUME = 182,
  SS_RC_COPY_IS_LOG_VOLUME = 183,
  SS_RC_MAX_CAPACITY = 184,        // the database or log would pass its largest size
  SS_RC_COPY_LIMIT = 185,          // the volume has the most copies it can have
  SS_RC_VOLUME_LIMIT = 186,        // no more volumes can be defined
  SS_RC_COPY_TOO_SMALL = 187,
  SS_RC_COPY_LARGER = 188,         // the copy is larger than the volume: asked to confirm
  SS_RC_VOLUME_IN_USE = 189,       // the volume to delete holds data that cannot move
  SS_RC_DB_BUSY = 191,             // another database operation is in progress
  SS_RC_LOG_BUSY = 192,            // another recovery log operation is in progress
  SS_RC_NO_SPACE = 193,            // not enough space on the other volumes
  SS_RC_DB_MAX_VOLUMES = 194,      // the database has the most volumes it can have
  SS_RC_LOG_MAX_VOLUMES = 195,
  SS_RC_ROLLFORWARD = 196,
  SS_RC_NO_MEMORY = 263,
  SS_RC_NO_THREAD = 266,
  SS_RC_INTERNAL = 267,
};

struct OutputStream;

// Defines a volume of the database or the log: 0 with the full name in
// `fullName` (SS_LVM_NAME_SIZE bytes, or null), or a result above.
int ssDefineDbVolume(tmTxnDesc* transaction, const char* name, char* fullName);
int ssDefineLogVolume(tmTxnDesc* transaction, const char* name, char* fullName);
// Defines `copy` as a mirror copy of `volume`; `fullNames` takes both names
// (2 x SS_LVM_NAME_SIZE bytes, or null), `values` the synchronisation's
// process and the size difference in MB (2 entries, or null).
int ssDefineDbCopy(tmTxnDesc* transaction, const char* volume, const char* copy, int acceptLarger, char* fullNames,
                   int32_t* values);
int ssDefineLogCopy(tmTxnDesc* transaction, const char* volume, const char* copy, int acceptLarger,
                    char* fullNames, int32_t* values);
// Extends the database or the log by `megabytes`; *value the background
// process (0 when none). The log's extend runs in the background when a
// stream is given.
int ssExtendDb(tmTxnDesc* transaction, int megabytes, int32_t* value);
int ssExtendLog(tmTxnDesc* transaction, int megabytes, int32_t* value, OutputStream* stream);
// The queries over the log volumes, as those over the database volumes.
int ssOpenQueryLogVolume(tmTxnDesc* transaction, ssLvmQueryDesc* query);
int ssGetNextLogVolume(ssLvmQueryDesc* query);
int ssCloseQueryLogVolume(ssLvmQueryDesc* query);

// SsQueryDb (the QUERY DB figures) is declared in database/dbvec.h.
int ssQueryDb(tmTxnDesc* transaction, SsQueryDb* out);

// Deletes a volume of the database or the log: 0, SS_RC_BAD_NAME,
// SS_RC_NOT_DB_VOLUME or SS_RC_NOT_LOG_VOLUME (not a volume of that kind),
// SS_RC_VOLUME_IN_USE, SS_RC_DB_BUSY, SS_RC_LOG_BUSY, SS_RC_NO_SPACE, 262,
// SS_RC_NO_THREAD, SS_RC_INTERNAL; *value the volume manager's process.
int ssDeleteDbVolume(tmTxnDesc* transaction, const char* name, char* fullName, int32_t* value);
int ssDeleteLogVolume(tmTxnDesc* transaction, const char* name, char* fullName, int32_t* value);
// Reduces the database or the log by `megabytes`: 0, 196 while the recovery
// log is in roll-forward mode (the engine is not asked), or the mapped
// engine result.
int ssReduceDb(tmTxnDesc* transaction, int megabytes, int32_t* value);
int ssReduceLog(tmTxnDesc* transaction, int megabytes, int32_t* value);

// The QUERY LOG figures.
struct SsQueryLog {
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
  int32_t poolPages;
  double poolUtil;
  double poolWait;
  double consumedMb;
  uint32_t consumedReset;
};
int ssQueryLog(tmTxnDesc* transaction, SsQueryLog* out);
