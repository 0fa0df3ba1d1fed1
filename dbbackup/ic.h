// ic: database backup, restore, dump and load, and the volume history. Each
// part keeps its declarations in a section of its own. The engine's part of
// backup (the changed-page bits, the header page, restart record 7, the log
// mode) is declared in database/icbits.h.
#pragma once

#include "database/icbits.h"

// ===========================================================================
// Catalogue tables
// ===========================================================================

#include "database/db.h"

// The tables of database backup with their column counts, for the database's
// column registry: the number of tables (2), with the list in *list.
int icGetColumnCounts(const DbTableCols** list);

// ===========================================================================
// Called by the stand-alone utility modes
// ===========================================================================

struct tmTxnDesc;

// After a whole-database load: marks that a full database backup is needed
// and restores the backup series ids. 0, or non-zero on failure.
int icDatabaseLoaded();
// Switches the recovery log mode: 0; 11 when another database operation is
// in progress; other values on failure.
int icSetLogMode(int mode);
// 1 when the database can now be rolled forward to a point in time, else 0.
int icIsRollForwardPossible();
// 1 when a database backup trigger is defined, else 0; icIsTriggerEnabled:
// 1 when it is in force (the log in roll-forward mode), else 0.
int icIsTriggerDefined();
int icIsTriggerEnabled();
// Creates the volume history table in the installation transaction: 0, or
// non-zero.
int icInstall(tmTxnDesc* transaction);

// ===========================================================================
// What the database checkpoint asks of backup (server role)
// ===========================================================================

// The engine asks through its DbBackupVector (database/dbvec.h), which
// backup fills when it starts; these answer as its empty slots do.
// 1 while a database backup runs, else 0.
int icIsBackupRunning();
// Wakes the backup's trigger agent to re-check the log utilisation.
void icSignalTriggerAgent();

// ===========================================================================
// Volume history of backup sets
// ===========================================================================

#include "kernel/date.h"

// The volume-history transaction locks of a request code (a single entry
// type, or a group: 0 all, 6 database backups, 11 backups and snapshots, 14
// plan files, 16 backups and plan files, 17 snapshots, 18 the types that
// keep a volume in use) in `mode` under the universe lock: 0, or 5 when a
// lock is refused or the mode is not 1 to 6. The unlock releases them.
int IcLockVolumeHistory(tmTxnDesc* transaction, int requestCode, int mode);
void IcUnlockVolumeHistory(tmTxnDesc* transaction, int requestCode);

// Records one backup-set volume in the volume history (sequence numbers from
// 1; the command text is kept with the first): 0; 1 database full; 2 log
// full; 5 lock refused; 6 another failure.
int icAddObjectSetVolume(tmTxnDesc* transaction, const char* volumeName, const char* deviceClass, uint32_t objIdLow,
                         uint32_t objIdHigh, int32_t sequence, const char* commandText, PackedDate setDate);
// While a test has installed a function, icAddObjectSetVolume calls it
// instead of the volume history table; returns the one before.
typedef int (*IcAddObjectSetVolumeFunc)(tmTxnDesc* transaction, const char* volumeName, const char* deviceClass,
                                        uint32_t objIdLow, uint32_t objIdHigh, int32_t sequence,
                                        const char* commandText, PackedDate setDate);
IcAddObjectSetVolumeFunc icSetAddObjectSetVolumeFunc(IcAddObjectSetVolumeFunc function);

#include "kernel/strutil.h"

// The volumes of backup set `objIdHigh`.`objIdLow` of date `setDate` as a
// list of names (PK_FREE) and the device class of its first volume
// (`deviceClass` holds 31 bytes), in volume order: 0; 3 out of memory; 5
// lock refused; 6 after a table failure; 26 when the set has no volumes.
int icGetObjectSetVols(tmTxnDesc* transaction, PackedDate setDate, uint32_t objIdHigh, uint32_t objIdLow,
                       slist* volumeList, char* deviceClass);
// While a test has installed a function, icGetObjectSetVols calls it instead
// of the volume history table; returns the one before.
typedef int (*IcGetObjectSetVolsFunc)(tmTxnDesc* transaction, PackedDate setDate, uint32_t objIdHigh,
                                      uint32_t objIdLow, slist* volumeList, char* deviceClass);
IcGetObjectSetVolsFunc icSetGetObjectSetVolsFunc(IcGetObjectSetVolsFunc function);
