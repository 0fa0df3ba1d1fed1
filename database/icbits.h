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
// What database backup calls on (server role)
// ===========================================================================

struct Tsn;

// Readers of the image copy header page (each latches it shared): 1 when
// the next backup must be full; the backup id (series in hi, incremental
// number in lo); the snapshot series; the last backup date in seconds since
// 1970 (0 none).
int IcIsFullBackupReq();
void IcGetBackupId(HiLo64* id);
uint32_t IcGetSnapshotId();
int32_t icLastBackupDate();
// Logged changes of one header page field for the transaction: 0; 2 the
// log write reported 2; 6 another failure. A "Set" survives the abort of
// its transaction, an "Update" is undone with it. IcSetIcbuLsn also moves
// the anchor's icbu position.
int IcSetIcbuLsn(tmTxnDesc* transaction, Lsn lsn);
int IcSetFullBackupReq(tmTxnDesc* transaction);
int IcUpdateFullBackupReq(tmTxnDesc* transaction, int value);
int IcSetDumpTailLsn(tmTxnDesc* transaction, Lsn lsn);
int IcUpdateDumpTailLsn(tmTxnDesc* transaction, Lsn lsn);
int IcSetBackupId(tmTxnDesc* transaction, HiLo64 id);
int IcUpdateBackupId(tmTxnDesc* transaction, HiLo64 id);
int IcSetVolHistLsn(tmTxnDesc* transaction, Lsn lsn);
int IcUpdateVolHistLsn(tmTxnDesc* transaction, Lsn lsn);
int IcUpdateBackupDate(tmTxnDesc* transaction, int32_t seconds);
int IcSetSnapshotId(tmTxnDesc* transaction, uint32_t series);
int IcUpdateSnapshotId(tmTxnDesc* transaction, uint32_t series);

// The backup fields of restart record 7. The write keeps the record's other
// fields and the anchor's copy of the log mode and roll-forward tail: 0 or
// -1.
struct IcRestartState {
  int32_t logMode;      // 1 NORMAL, 2 ROLLFORWARD
  int32_t backupPhase;  // 1 while a roll-forward volume list changes
  Lsn volHistLsn;
  Lsn dumpTailLsn;
};
int IcReadRestartState(IcRestartState* state);
int IcWriteRestartState(const IcRestartState* state);

// The database-wide operation mark with, for a backup (type 1 full, 2
// incremental, 3 snapshot; 0 another operation), the anchor's running
// flag: 0, or 11 when another operation runs. The end clears both, the
// completing flag and the backup's tail.
int IcBeginDatabaseOp(int backupType);
void IcEndDatabaseOp();
// Reads the commit position (the log head, or the first Lsn of the oldest
// active transaction) into *dumpTail and fixes the running backup's tail at
// it (or at the older roll-forward tail) in one hold of the database mutex.
void IcFixBackupTail(Lsn* dumpTail);
// After the commit: the tail is released and the backup is completing.
void IcSetBackupCompleting();
// Moves the anchor's icbu position (all ones marks every first change).
void IcSetAnchorIcbuLsn(Lsn lsn);
// The count of pages changed since the last backup.
int32_t IcGetChangedPages();

// Database pages assigned (0 without a database).
int32_t IcDatabaseCapacity();
// Reads every space map page from the volumes and checks its number and
// its count of free pages: 0; 3 no page buffer; 30 after the diagnostic.
int IcCheckSpaceMaps();
// Writes the space-map record of group `group` (pages 1024 * group on) for
// the backup transaction and, unless `backupType` is 3 (snapshot), clears
// the group's changed-page bits: 0 with the record's Lsn and the number of
// pages the backup copies (changed ones, and for types 1 and 3 also the
// allocated ones); 2 log full; 6 another failure.
int IcLogSpaceMap(tmTxnDesc* transaction, int32_t group, int backupType, Lsn* lsn, int32_t* toCopy);
// The changed-page and allocation maps (128 bytes each) of a space-map
// record read back from the log: 0, or 6.
int IcReadSpaceMapRecord(Lsn lsn, unsigned char* changedMap, unsigned char* allocMap);
// The consistency point: stops new log writes until updating transactions
// are idle, reads the log head and copies the active transactions with
// their undo positions (PK_FREE both), and lets log writes go on: 0, or 3.
int IcConsistencyPoint(Lsn* lsn, int32_t* count, Tsn** tsns, Lsn** undoLsns);
// Receives one database log record for a backup: 0, or a code that stops
// the walk. A record is at most IC_LOG_RECORD_MAX bytes long.
constexpr int IC_LOG_RECORD_MAX = 6144;
typedef int (*IcLogSink)(void* context, Lsn lsn, const unsigned char* record, int length);
// The redo records (updates and compensations with a redo action) from
// `from` up to `to`, in log order: 0, 12 cancelled, the sink's code, 3 or 6.
int IcCopyRedoLog(Lsn from, Lsn to, const volatile int32_t* cancel, IcLogSink sink, void* context);
// The undo records of the transactions of the table (their undo positions
// are consumed), newest first, each chain followed to its beginning; the
// transaction `own` is left out. 0, 12, the sink's code, 3 or 6.
int IcCopyUndoLog(int32_t count, const Tsn* tsns, Lsn* undoLsns, Tsn own, const volatile int32_t* cancel,
                  IcLogSink sink, void* context);

// ===========================================================================
// Backup figures of QUERY DB (server role)
// ===========================================================================

// The pages changed since the last backup and the type of the running
// backup (1 full, 2 incremental, 3 snapshot; 0 when none runs); both 0
// without the engine.
void icQueryBackupFigures(int32_t* changedPages, int32_t* backupType);

// ===========================================================================
// Views of the backup state for the SHOW output (server role)
// ===========================================================================

// Page 1 as it stands (read under its shared latch): the page's Lsn and
// data-page fields, the header fields and the volume manager's trailer.
struct IcHeaderView {
  Lsn pageLsn;
  int32_t objType;
  int32_t pageType;
  char objName[32];
  int32_t version;
  int32_t fullBackupReq;
  Lsn icbuLsn;
  Lsn dumpTailLsn;
  Lsn volHistLsn;
  HiLo64 backupId;
  uint32_t snapshotId;
  int32_t lastBackupDate;  // seconds since 1970, 0 none
  uint32_t pageAddr;
  uint32_t saveBits1;
  uint32_t saveBits2;
};
// 0, or -1 without the engine.
int IcGetHeaderView(IcHeaderView* view);
// The backup anchor's run state: 0, or -1 without the anchor.
struct IcAnchorView {
  Lsn icbuLsn;
  Lsn backupTailLsn;
  int32_t changedPages;
  int32_t backupRunning;
  int32_t backupType;
};
int IcGetAnchorView(IcAnchorView* view);
