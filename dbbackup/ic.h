// ic: database backup, restore, dump and load, and the volume history. Each
// part keeps its declarations in a section of its own. The engine's part of
// backup (the changed-page bits, the header page, restart record 7, the log
// mode) is declared in database/icbits.h.
#pragma once

#include <cstdio>
#include <string>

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
struct HiLo64;

// After a whole-database load: marks that a full database backup is needed
// and restores the backup series ids. 0, or non-zero on failure.
int icDatabaseLoaded();
// Switches the recovery log mode: 0; 11 when another database operation is
// in progress; other values on failure.
int icSetLogMode(int mode);
// icIsRollForwardPossible: database/icbits.h.
// 1 when a database backup trigger is defined, else 0; icIsTriggerEnabled:
// 1 when it is in force (the log in roll-forward mode), else 0.
int icIsTriggerDefined();
int icIsTriggerEnabled();
// Defines or updates the database backup trigger (the two names after the
// class names are not used): 0; 3 a class name does not fit (message 132);
// 4 the trigger agent cannot be started.
int icRegisterTrigger(int32_t logFullPct, int32_t maxIncr, int32_t byVol, int32_t compress, const char* fullClass,
                      int fullClassLength, const char* incrClass, int incrClassLength, const char* unused1,
                      int unused1Length, const char* unused2, int unused2Length, int32_t minInterval,
                      int32_t minLogFreePct);
// Deletes the database backup trigger; its agent ends.
void icRemoveTrigger();
// Creates the volume history table in the installation transaction: 0, or
// -1 after message 100.
int icInstall(tmTxnDesc* transaction);
// The last database backup ids that the volume history files name, each
// raised to the header page's where that is greater: (series, operation)
// of the newest full or incremental backup and (series, 0) of the newest
// snapshot. A file that ends in a bad line is passed over for the next.
int IcRecoverLastBackupIds(HiLo64* backupId, HiLo64* snapshotId);

// ===========================================================================
// What the database checkpoint asks of backup (server role)
// ===========================================================================

// The engine asks through its DbBackupVector (database/dbvec.h), which
// backup fills when it starts; these answer as its empty slots do.
// icIsBackupRunning: database/icbits.h.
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

// ===========================================================================
// Volume history: entry types, queries, services
// ===========================================================================

struct TableHandle;

// Request codes (VolHistType) of the services: single entry types, and the
// groups that only queries, deletions and locks take.
enum VolHistType {
  ICVH_ALL = 0,
  ICVH_DBDUMP = 1,
  ICVH_EXPORT = 2,
  ICVH_STGREUSE = 3,
  ICVH_STGDELETE = 4,
  ICVH_STGNEW = 5,
  ICVH_DBBACKUP = 6,
  ICVH_BACKUPFULL = 7,
  ICVH_BACKUPINCR = 8,
  ICVH_DBBACKUPS = 9,
  ICVH_DBSNAPSHOT = 10,
  ICVH_BACKUPS_SNAPSHOTS = 11,
  ICVH_RPFILE = 12,
  ICVH_RPFSNAPSHOT = 13,
  ICVH_PLANFILES = 14,
  ICVH_BACKUPSET = 15,
  ICVH_DBRPF = 16,
  ICVH_SNAPSHOTS = 17,
  ICVH_IN_USE = 18,
};
// Codes stored in the table's TYPE column (VolHistStoredType).
enum VolHistStoredType {
  ICVH_STORED_DBDUMP = 0,
  ICVH_STORED_STGNEW = 1,
  ICVH_STORED_STGREUSE = 2,
  ICVH_STORED_STGDELETE = 3,
  ICVH_STORED_BACKUPFULL = 4,
  ICVH_STORED_BACKUPINCR = 5,
  ICVH_STORED_EXPORT = 6,
  ICVH_STORED_DBSNAPSHOT = 7,
  ICVH_STORED_RPFILE = 8,
  ICVH_STORED_RPFSNAPSHOT = 9,
  ICVH_STORED_BACKUPSET = 10,
};
// The stored code of a single request code, -1 for a group or an unknown
// code; the request code of a stored code, -1 for an unknown one; the
// library's MpUse when a volume of the request code is released, 0 for the
// storage-pool entries.
int IcvhStoredType(int requestCode);
int IcvhRequestType(int storedType);
int IcvhMpUse(int requestCode);
// The keyword of a stored code ("DBDUMP" ...), "<UNKNOWN>" for another.
const char* IcvhStoredKeyword(int storedType);

constexpr int ICVH_NAME_INLINE = 100;
constexpr int ICVH_CLASS_INLINE = 16;
constexpr int ICVH_LOCATION_INLINE = 100;
constexpr int ICVH_COMMAND_INLINE = 200;
// UPDATE VOLHISTORY's "offsite state unchanged".
constexpr int ICVH_ORM_UNCHANGED = -999;

// A query of the table: the caller fills start, end and the filter; each
// fetch fills the result fields. Texts point at the inline buffers, or at an
// allocation of their own for a text that does not fit (freed by the next
// fetch and the close).
struct icvhQueryDesc {
  PackedDate start;  // year 0: from the beginning
  PackedDate end;    // year 255: to the end
  int32_t requestCode;
  PackedDate date;
  int32_t type;  // request code of the entry
  int32_t series;
  int32_t operation;
  int32_t stream;
  int32_t volumeSeq;
  int16_t unique;
  char* volumeName;
  char* devClass;
  char* location;
  char* command;
  unsigned char ormDate[6];
  int16_t ormState;
  int32_t dateTime;  // the raw DATE_TIME seconds
  tmTxnDesc* transaction;
  TableHandle* handle;
  int32_t direction;  // 0 oldest first, 1 newest first
  int32_t keepLock;
  char volumeBuf[ICVH_NAME_INLINE];
  char devClassBuf[ICVH_CLASS_INLINE];
  char locationBuf[ICVH_LOCATION_INLINE];
  char commandBuf[ICVH_COMMAND_INLINE];
};

// The volumes of one backup operation, stream by stream.
constexpr int ICVH_MAX_STREAMS = 16;
struct opVolList {
  int32_t numStreams;
  int32_t count[ICVH_MAX_STREAMS];
  char** names[ICVH_MAX_STREAMS];  // each a null-terminated array of names
  int32_t total;
};

// Return codes of the services: 0; 1 database full (4514); 2 log full
// (4515); 3 out of memory (132); 5 lock refused (4513); 6 internal or table
// failure; 19 device class not defined; 26 nothing found; 32 the device
// class of a backup cannot be read.
int icAddDumpVolume(tmTxnDesc* transaction, const char* volume, const char* devClass, int32_t volumeSeq,
                    PackedDate date);
int icAddExportVolume(tmTxnDesc* transaction, const char* volume, const char* devClass, int32_t volumeSeq,
                      const char* command, PackedDate date);
int icAddRPFVolume(tmTxnDesc* transaction, const char* volume, const char* devClass, const char* serverName,
                   int32_t series, int32_t volumeSeq, int snapshot, PackedDate date);
int icAddReusedStgVol(tmTxnDesc* transaction, const char* volName, const char* className, PackedDate date);
int icAddDeletedStgVol(tmTxnDesc* transaction, const char* volName, const char* className, PackedDate date);
int icAddNewStgVol(tmTxnDesc* transaction, const char* volName, const char* className, PackedDate date);
int IcvhAddVolume(tmTxnDesc* transaction, const char* volume, int requestCode, const char* devClass, int unused,
                  int32_t series, int32_t operation, int32_t stream, int32_t volumeSeq, const char* text,
                  PackedDate date);
int IcUpdateVolumeHistory(tmTxnDesc* transaction, const opVolList* list, int requestCode, const char* devClass,
                          int unused, int32_t series, int32_t operation, PackedDate date);

int icOpenQueryVolHist(tmTxnDesc* transaction, int direction, icvhQueryDesc* query, int keepLock);
int icOpenQueryVolHistForRvx(tmTxnDesc* transaction, int direction, icvhQueryDesc* query, int keepLock);
// 0 with the next entry, 26 at the end, 3 or 6 on failure.
int icGetNextHistoryVolume(icvhQueryDesc* query);
void icCloseQueryVolHist(icvhQueryDesc* query);

// Whether the volume history keeps the volume in use: 0 with *used; 5 or 6
// (with *used 1) on failure.
int icIsVolumeUsed(tmTxnDesc* transaction, const char* volName, int* used);
// Whether an entry of the volume history that keeps its device class (an
// export, a database backup or snapshot, a recovery plan file or its
// snapshot) names the class: 0 with *named; 5 when the history could not be
// locked, 6 or another code on failure.
int icDevClassInVolHist(tmTxnDesc* transaction, const char* className, int* named);
// The names of the volumes that the volume history records for the device
// classes appended to *list.
int icGetVolListForDevClass(tmTxnDesc* transaction, char** classNames, int count, char*** list);

int icDeleteVolumeHistory(PackedDate toDate, int requestCode, int deleteLatest, int force, const char* devClass,
                          int32_t* count);
int icUpdateVolHist(tmTxnDesc* transaction, const char* volume, const char* location, const unsigned char* ormDate,
                    int ormState, const char* devClass, int updateDevClass);
int icDeleteHistVol(tmTxnDesc* transaction, const icvhQueryDesc* query, int32_t classId, int releaseVolume,
                    int lock);
int icUpdateHistVol(tmTxnDesc* transaction, const icvhQueryDesc* query, int ormState, const unsigned char* ormDate,
                    const char* location);
// Deletes the entries of backup set idHigh.idLow of `date`, releasing each
// volume: 0 when rows were deleted (count in *count), 26 none, 19 the
// class is not defined.
int icDelObjectSetVols(tmTxnDesc* transaction, PackedDate date, uint32_t idLow, uint32_t idHigh, char* devClassOut,
                       int32_t* count);

// Asks for a rewrite of the volume history files: in the storage agent the
// request goes to the database server; in the server role it wakes the
// refresh thread. 0, or 6 after message 4519.
int icRefreshHistoryFiles();
// Writes the volume-list log record of a backup operation (several records
// and a list record when one does not hold them): 0 with the Lsn to keep.
int IcWriteVolHistLogRec(const opVolList* list, const char* devClass, Lsn* lsn);

// ===========================================================================
// Volume history files
// ===========================================================================

// Writes the whole volume history to `fileName`: mode "w" replaces the file
// (through a new file in the same directory renamed over it, so a reader
// finds the old text or the new one), "a" appends. Every byte written is
// added to *byteCount. 0; 3; 5; 6; 20 the file cannot be opened (4511); 21 a
// write failed (the old file stays).
int icWriteVolumeHistory(tmTxnDesc* transaction, const char* fileName, const char* mode, HiLo64* byteCount);

// A reader of a volume history file: the caller sets start, end, the
// filter and, optionally, the file name.
struct icvhFileQueryDesc {
  PackedDate start;
  PackedDate end;
  int32_t requestCode;
  PackedDate date;
  int32_t type;
  int32_t series;
  int32_t operation;
  int32_t stream;
  int32_t volumeSeq;
  char* volumeName;
  char* devClass;
  const char* fileName;  // given, or the name in use from the option list
  int32_t nextFile;      // index of the next name of the option list
  char volumeBuf[ICVH_NAME_INLINE];
  char devClassBuf[ICVH_CLASS_INLINE];
  FILE* file;
  int32_t lines;
};
// Results of the file query.
enum IcvhFileResult {
  ICVH_FILE_CANNOT_OPEN = 20,  // the given file cannot be opened
  ICVH_FILE_NO_OPTION = 22,    // no VOLUMEHISTORY option
  ICVH_FILE_END = 23,          // the end of the file
  ICVH_FILE_NO_MORE = 24,      // no further file of the list can be opened
  ICVH_FILE_BAD_LINE = 25,     // a bad line (message 4518)
};
// 0, ICVH_FILE_CANNOT_OPEN, ICVH_FILE_NO_OPTION or ICVH_FILE_NO_MORE.
int IcvhOpenFileQuery(icvhFileQueryDesc* query);
// 0 with the next entry; 3; 6; ICVH_FILE_END; ICVH_FILE_BAD_LINE.
int IcvhGetNextVolume(icvhFileQueryDesc* query);
void IcvhCloseFileQuery(icvhFileQueryDesc* query);
// The same reader over one line of text: 0 with the entry, 1 a line to skip
// (empty, comment, outside the dates, another type), 3, 6 or 25.
int IcvhParseLine(icvhFileQueryDesc* query, char* line);
// One row's text as the writer writes it (comment lines and the entry line).
struct IcvhFileRow {
  int32_t dateTime;
  int32_t storedType;
  int32_t series;
  int32_t operation;
  int32_t volumeSeq;
  const char* volumeName;
  const char* devClass;
  const char* command;   // null when absent
  const char* location;  // null when absent
};
std::string IcvhFormatRow(const IcvhFileRow& row);

// The refresh thread's entry, started by icInit in the server role.
int IcRefreshHistoryThread(void* unused);

// ===========================================================================
// Start-up of the backup component (server role)
// ===========================================================================

// After the database engine is up: the volume history table (created when
// missing), the last backup date, the conversion of the older table, the
// repair of a backup interrupted while it changed its volume list, and the
// refresh thread. 0 or -1.
int icInit();
// Stops the refresh thread and waits for its end.
void icHalt();
// Converts and removes the older 9-column table "Sequential.Volume.History"
// (8 rows a transaction): 0, or the failure.
int IcConvertOldTable();

// The control descriptor of one database backup or restore.
struct icCtlDesc {
  int32_t operation;  // 0 backup, 3 roll-forward restore, other a restore to a point in time
  opVolList* volList;
  int32_t numStreams;
  int32_t total;
  int32_t scratch;
  int32_t full;
  int32_t snapshot;
  int32_t byVol;
  int32_t compress;
  int32_t doubleBuffer;
  int32_t bufferSize;
  char* devClass;
  char devClassBuf[ICVH_CLASS_INLINE];
  PackedDate startDate;
  PackedDate endDate;
  void* iocb;
  tmTxnDesc* transaction;
  int32_t processNumber;
  int32_t cancel;
  HiLo64 backupId;
  Lsn startLsn;
  Lsn endLsn;
  Lsn tailLsn;
  Lsn* smpLsnList;
  void* txnTables[2];
  int32_t pagesCopied;
  int32_t pageRangeLow;
  int32_t pageRangeHigh;
};
icCtlDesc* IcAllocCtlDesc();
void IcFreeCtlDesc(icCtlDesc* descriptor);

// ===========================================================================
// Database backup (server role)
// ===========================================================================

struct OutputStream;

// What icStartBackup answers (its callers map each to their own message).
enum IcStartBackupResult : int {
  IC_BACKUP_STARTED = 0,
  IC_BACKUP_NO_MEMORY = 3,          // no memory, or the process not registered
  IC_BACKUP_NO_THREAD = 4,          // the backup thread could not begin
  IC_BACKUP_BYVOL_REFUSED = 6,      // by volume, with more than 16 database volumes
  IC_BACKUP_FULL_REQUIRED = 10,     // an incremental refused: a full backup is needed
  IC_BACKUP_OP_IN_PROGRESS = 11,    // another database-wide operation runs
  IC_BACKUP_LOG_MOVED = 13,         // log records were moved since the last backup
  IC_BACKUP_SPACE_MAP_DAMAGED = 30  // a space map page is damaged
};

// What a database backup is started with.
struct IcBackupRequest {
  int full = 0;         // with snapshot 0: 1 a full backup, 0 an incremental one
  int fromTrigger = 0;  // started by the backup trigger
  int snapshot = 0;     // with full 1: a snapshot
  int scratch = 0;      // scratch volumes may be used
  int byVol = 0;        // one stream per database volume (a full backup only)
  int compress = 0;
  int doubleBuffer = 0;
  int32_t bufferSize = 0;
  const char* deviceClass = nullptr;
  const char* issuerName = nullptr;       // the issuing schedule, or none
  const char* const* volumes = nullptr;   // none: scratch volumes
  OutputStream* outputStream = nullptr;   // where a waiting caller reports
};
// Starts a full (snapshot 0), incremental (full 0) or snapshot (full 1 and
// snapshot 1) backup as the process "Database Backup": IC_BACKUP_STARTED
// with its number, and with its thread (to join) when `threadId` is given,
// else the thread is detached; otherwise an IcStartBackupResult (a backup by
// volume, byVol, is taken with a full backup only). The thread ends with 0
// or the failure's code. `volumes` null: scratch volumes.
int icStartBackup(const IcBackupRequest& request, int32_t* processNumber, int* threadId);
// Reads the volume header of one backup volume (the name empty: the next
// volume mounted, whose name is returned; `volumeName` holds 4097 bytes):
// `backupType` in 4 any backup or 3 snapshot, out the type found. 0, or the
// stream's code.
int icDisplayDbBackupVol(const char* deviceClass, char* volumeName, int* backupType, int32_t* series,
                         int32_t* incremental, int32_t* streamSequence, int32_t* volumesRead, PackedDate* date);

// ===========================================================================
// Database restore (the RESTORE DB mode; dbbackup/ic_restore.cpp,
// ic_restore_volumes.cpp)
// ===========================================================================

// The engine settings the mode read (pool sizes and mirror modes).
struct IcEngineSettings {
  int32_t txnDescLimit;
  int32_t bufPoolPages;
  int32_t ckptBytes;
  int32_t logPoolPages;
  int32_t twiceSessions;
  int32_t dbReadNormal;
  int32_t dbWriteSequential;
  int32_t logReadNormal;
  int32_t logWriteSequential;
};

// The backups of one series to restore, entry i the backup with operation
// number i (0 the full backup); `count` entries have volumes.
constexpr int IC_MAX_RESTORE_OPS = 33;
struct icRestVolEntry {
  opVolList volList;
  slist all;  // every volume of the backup, in order
  int32_t volCount;
  char devClass[32];
};
struct icRestVolList {
  int32_t count;
  icRestVolEntry ops[IC_MAX_RESTORE_OPS];
};

// Restores one backup from its volumes. `operation`: 0 the snapshot found
// for `date`, 1 list it only, 2 named backup volumes with COMMIT=YES, 3
// with COMMIT=NO, 4 named snapshot volumes with COMMIT=YES, 5 with
// COMMIT=NO. `logFormatRequest` 1 formats a new recovery log. 0 when the
// point in time was established (or nothing was to be done), 18 when the
// pages were restored without it; 1 the database cannot hold the backup; 3
// memory; 4 thread; 38 out of sequence; the stream's 30 to 41; 6 another
// failure after its diagnostic.
int icRestoreOneImageCopy(const char* deviceClass, const char* const* volumes, int operation, PackedDate date,
                          int32_t series, int logFormatRequest, const IcEngineSettings* settings);
// Restores the backups of `list` in order and establishes the point in time
// of the last: codes as above.
int icRestoreToDate(int preview, PackedDate date, int32_t series, const icRestVolList* list, int logFormatRequest,
                    const IcEngineSettings* settings);
// Restores the backups of `list` (the current roll-forward series; the pages
// `firstPage` to `lastPage`, those of `dbVolume` when one is named) and
// rolls the database forward through the current recovery log to its
// latest state; the log is kept. 0; 3; the stream's 30 to 41; 6 another
// failure after its diagnostic.
int icRestoreRollForward(int preview, const char* dbVolume, uint32_t firstPage, uint32_t lastPage, int32_t series,
                         const icRestVolList* list, const IcEngineSettings* settings);
// The full backup and its incrementals up to `date` from the volume history
// files: 0 with the series and the list (icFreeRestVolHandle); 3; 26 no
// usable series in any file (4602); or the file reader's 20, 22, 25.
int icGetToDateVolList(PackedDate date, int32_t* series, icRestVolList** list);
// The newest snapshot up to `date`: 0 with its series, device class
// (32 bytes) and volumes in sequence order (PK_FREE); codes
// as above.
int icGetToDateDBSnapVolList(PackedDate date, int32_t* series, char* devClass, slist* volumes, int32_t* count);
// The backups of the current roll-forward series: 0; 3; 6; 15 not in
// ROLLFORWARD mode (4611); 16 the database volume is unknown (4610); 17 no
// roll-forward volume list (4612).
int icGetRollFwdVolList(const char* dbVolume, uint32_t* firstPage, uint32_t* lastPage, int32_t* series,
                        icRestVolList** list);
void icFreeRestVolHandle(icRestVolList* list);

// ===========================================================================
// The backup state in the SHOW output (dbbackup/ic_show.cpp)
// ===========================================================================

// The running backup's control record and copy control block ("Backup not
// running." when none runs), the image copy header page, the backup anchor
// with restart record 7, and the roll-forward series record with the
// volume-list records it names (and, with `withVolumeNames`, those a list
// record names).
void icShowCtlDesc(OutputStream* stream);
void icShowHdrPage(OutputStream* stream);
void icShowVars(OutputStream* stream);
void icShowBackupVols(OutputStream* stream, int withVolumeNames);
// The trace text of a series (type 12) or volume-list (type 13) record of
// `length` bytes into *text; another record leaves *text unchanged.
void icFmtLogRecord(const unsigned char* record, int length, std::string* text);

// ===========================================================================
// Backup-set entries whose set is gone (DELETE VOLHISTORY TYPE=BACKUPSET)
// ===========================================================================

struct admCmdDesc;
// Removes the BACKUPSET entries of the set that recorded `volume` (dated up
// to `toDate`) when the set's inventory object is gone, releasing their
// volumes: minus the number of entries removed (0 or less); 26 no such
// entry; 35 the set is still in the inventory (after message 4507); 1, 2,
// 3, 5 or 6 as the volume-history services.
int icDelOrphanObjectSetVol(admCmdDesc* command, PackedDate toDate, const char* volume, int force);

// ===========================================================================
// Calls up the floors (dbbackup/ic_catalogue_calls.cpp)
// ===========================================================================

// Database backup stands beneath the inventory: the test whether an
// inventory object exists (the orphan backup-set volumes of the volume
// history) goes through this vector, which the start-up fills with the
// inventory's own call when the program is loaded. An empty slot answers
// as a component that is not there: 19, the inventory cannot be read.
struct IcCatalogueCalls {
  int (*imAuditExistsObject)(tmTxnDesc* transaction, uint64_t objId, void* none, int* exists);
};
// Copies the vector (null: every slot empty).
void icSetCatalogueCalls(const IcCatalogueCalls* calls);
