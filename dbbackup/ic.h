// ic: database backup, restore, dump and load, and the volume history. Each
// part keeps its declarations in a section of its own.
#pragma once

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
// The recovery log mode: 1 NORMAL, 2 ROLLFORWARD.
int icGetLogMode();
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
// Changed-page bits of the database engine (server role)
// ===========================================================================

// Marks a page changed since the last backup in its space map page (which
// it latches itself unless the page is that space map page), logging the
// change for the transaction: 0.
int icSetBit(tmTxnDesc* transaction, uint32_t pageAddr, void* frame);
// The same for a space map page that the caller holds latched.
int icSetBitLatched(tmTxnDesc* transaction, uint32_t smpAddr, void* frame);
// The backup's count of pages changed since the last backup.
void icSetChangedPages(int64_t count);

// ===========================================================================
// What the database checkpoint asks of backup (server role)
// ===========================================================================

// 1 while a database backup runs, else 0.
int icIsBackupRunning();
// The oldest log position that database backup still needs: the log head
// when no backup runs.
void icDumpTailLsn(Lsn* lsn);
// Wakes the backup's trigger agent to re-check the log utilisation.
void icSignalTriggerAgent();

// ===========================================================================
// Format and start-up (server role)
// ===========================================================================

// Writes the initial restart record 7 (80 bytes): 0, or -1 after
// "Unable to write image copy restart record.~".
int icFormatRestartRecord();
// Formats page 1, the image copy header page, in `pageBuffer` (4096 bytes)
// and writes it: 0, or -1 after "Error formatting database ICHP.~".
int icFormatHeaderPage(void* pageBuffer);
// Builds ICV from the header page and restart record 7: 0, or -1.
int IcInitAnchor();
// Frees ICV (tests, with the engine stopped).
void IcReleaseAnchor();

// ===========================================================================
// Log records of backup in the database's action table
// ===========================================================================

void icRedoSetBit(const unsigned char* record, int length, unsigned char* page);
int icFmtSetBit(const unsigned char* record, int length, char* text, int room);
void icRedoSetBitRange(const unsigned char* record, int length, unsigned char* page);
void icUndoSetBitRange(tmTxnDesc* tid, Lsn lsn, const unsigned char* record, int length);
void icRedoUpdHdrPage(const unsigned char* record, int length, unsigned char* page);
void icUndoUpdHdrPage(tmTxnDesc* tid, Lsn lsn, const unsigned char* record, int length);
int icFmtUpdHdrPage(const unsigned char* record, int length, char* text, int room);

// ===========================================================================
// Volume history of backup sets
// ===========================================================================

#include "kernel/date.h"

// Records one backup-set volume in the volume history (sequence numbers from
// 1): 0 or a failure code.
int icAddObjectSetVolume(tmTxnDesc* transaction, const char* volumeName, const char* deviceClass, uint32_t objIdLow,
                         uint32_t objIdHigh, int32_t sequence, const char* commandText, PackedDate setDate);
// While a test has installed a function, icAddObjectSetVolume calls it
// instead of answering that the volume history is not available; returns
// the one before.
typedef int (*IcAddObjectSetVolumeFunc)(tmTxnDesc* transaction, const char* volumeName, const char* deviceClass,
                                        uint32_t objIdLow, uint32_t objIdHigh, int32_t sequence,
                                        const char* commandText, PackedDate setDate);
IcAddObjectSetVolumeFunc icSetAddObjectSetVolumeFunc(IcAddObjectSetVolumeFunc function);

#include "kernel/strutil.h"

// The volumes of backup set `objIdHigh`.`objIdLow` of date `setDate` as a
// list of names (PK_FREE) and the device class of its first volume
// (`deviceClass` holds 31 bytes): 0; 6 after a table failure; 26 when the
// set has no volumes.
int icGetObjectSetVols(tmTxnDesc* transaction, PackedDate setDate, uint32_t objIdHigh, uint32_t objIdLow,
                       slist* volumeList, char* deviceClass);
// While a test has installed a function, icGetObjectSetVols calls it instead
// of answering that the volume history is not available; returns the one
// before.
typedef int (*IcGetObjectSetVolsFunc)(tmTxnDesc* transaction, PackedDate setDate, uint32_t objIdHigh,
                                      uint32_t objIdLow, slist* volumeList, char* deviceClass);
IcGetObjectSetVolsFunc icSetGetObjectSetVolsFunc(IcGetObjectSetVolsFunc function);
