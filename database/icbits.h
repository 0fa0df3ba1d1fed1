// The engine's part of image copy: the changed-page bits that every page
// change sets in its space map page, the image copy header page (page 1)
// and restart record 7 with the log mode, and the log records of both in
// the engine's action table. Database backup (dbbackup/ic.h, which includes
// this header) calls down on them. See database/README.md ("Changed-page
// bits").
#pragma once

#include <cstdint>

#include "database/log.h"

struct tmTxnDesc;

// ===========================================================================
// Changed-page bits (server role)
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
// Repairs restart record 7 after a backup that stopped while it changed its
// roll-forward volume list (phase 1): the header page's dump-tail and
// volume-history positions copied in, the phase cleared, a checkpoint
// forced. 0 nothing to repair, 1 repaired, -1 after a diagnostic.
int icRepairRestartRecord();
// The header page's backup id (series in hi, operation in lo) and snapshot
// series; zero when there is no engine or the page was never formatted.
void icGetHeaderBackupIds(HiLo64* backupId, uint32_t* snapshotSeries);
// 1 while a database backup runs, else 0 (always 0 without ICV).
int icIsBackupRunning();
// 1 when the database can now be rolled forward to a point in time
// (restart record 7 in ROLLFORWARD mode with a dump-tail position), else 0.
int icIsRollForwardPossible();
// The recovery log mode: 1 NORMAL, 2 ROLLFORWARD (restart record 7 when
// there is no ICV; 1 when neither can be read).
int icGetLogMode();
// The oldest log position that database backup still needs: the log head
// when no backup runs.
void icDumpTailLsn(Lsn* lsn);

// ===========================================================================
// Log records of the bits and the header page in the action table
// ===========================================================================

void icRedoSetBit(const unsigned char* record, int length, unsigned char* page);
int icFmtSetBit(const unsigned char* record, int length, char* text, int room);
void icRedoSetBitRange(const unsigned char* record, int length, unsigned char* page);
void icUndoSetBitRange(tmTxnDesc* tid, Lsn lsn, const unsigned char* record, int length);
void icRedoUpdHdrPage(const unsigned char* record, int length, unsigned char* page);
void icUndoUpdHdrPage(tmTxnDesc* tid, Lsn lsn, const unsigned char* record, int length);
int icFmtUpdHdrPage(const unsigned char* record, int length, char* text, int room);

// ===========================================================================
// Backup figures of QUERY DB (server role)
// ===========================================================================

// The pages changed since the last backup and the type of the running
// backup (1 full, 2 incremental, 3 snapshot; 0 when none runs); both 0
// without the engine.
void icQueryBackupFigures(int32_t* changedPages, int32_t* backupType);
