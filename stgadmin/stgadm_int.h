// Helpers shared by the storage administration commands of this folder:
// token and name checks, the authority results and the messages of the
// storage services' common results. See stgadmin/README.md.
#pragma once

#include <cstdint>
#include <string>

#include "kernel/strutil.h"

struct FormatVolumeRequest;
struct OutputStream;
struct SqlValue;
struct admCmdDesc;
struct tmTxnDesc;

namespace stg {

// Upper-cases `text` in place (null: nothing) and returns it.
char* Upper(char* text);
std::string Upper(const std::string& text);
// 1 to 30 characters that pass IsAlphaNumericStr.
bool ValidName(const char* name);
// A keyword abbreviation test on an upper-cased word (null: false).
bool Is(const char* word, const char* keyword, int minimum);
// Decimal digits only (1 to 9 of them), into *value.
bool Digits(const char* text, int32_t* value);

// An authority result (0 granted, 15 refused, other failed) as a command
// code: 0; 2035 with the administrator and RC_NOAUTH; 2032 and RC_ERROR.
int Authority(admCmdDesc* command, int result);
// Storage authority of the command's administrator (over `pool`, or none),
// in the command's transaction or a short one of its own.
int AuthStorage(admCmdDesc* command, const char* pool);

// The message and code of a common storage-service result: 262 2033
// RC_NOLOCK, 263 2026 RC_NOMEMORY, 264 2027 RC_NOLOG, 265 2028 RC_NODB,
// 266 2025 RC_NOTHREAD, any other 2032 RC_ERROR.
int CommonResult(admCmdDesc* command, int result);

// Message `number` with the command name as its first insert.
void Say(admCmdDesc* command, int number);
void Say(admCmdDesc* command, int number, const char* insert);
void Say(admCmdDesc* command, int number, const char* first, const char* second);
// RC_OK when at least `least` and at most `most` tokens stand before the
// keywords; else 2022 (too few) or 2023 naming the first one too many, and
// RC_SYNTAX.
int Positionals(admCmdDesc* command, int least, int most);
// Keyword `i` upper-cased in place into *keyword and its value as typed
// into *value: RC_OK, or RC_SYNTAX after 2020 for a keyword without one.
int KeywordAndValue(admCmdDesc* command, int i, char** keyword, char** value);
// 2020 with `word` (null: empty); RC_SYNTAX.
int BadParameter(admCmdDesc* command, const char* word);

// A volume name as entered, resolved to the stored name (4,097 bytes):
// RC_OK, or the failure after its message (2347, 2401, 2033, 2032).
int ResolveVolume(admCmdDesc* command, const char* name, char* resolved);
// The one positional volume name of a volume command (token 2): RC_OK, or
// RC_SYNTAX after 2022, 2023 or 2345.
int VolumeToken(admCmdDesc* command);

// The one operand of a command on a storage-pool volume: the volume token
// resolved to the stored name (`volume`, 4,097 bytes), its pool's name
// (`pool`, 32 bytes) and the administrator's storage authority over that
// pool. RC_OK, or the refusal after its message (2022, 2023, 2345, 2347,
// 2401, 2033, 2035, 2032).
int PoolVolumeOperand(admCmdDesc* command, char* volume, char* pool);
// The message and code of a bitfile-layer refusal that names the volume's
// state: 42 (2401), 43 (2405), 49 to 53 (2412 to 2420, the lease holder):
// true with *code set; false for any other result.
bool VolumeRefusal(admCmdDesc* command, int result, const char* volume, int* code);

// A device class value of the database backup commands and trigger:
// upper-cased in place, 1 to 30 characters of the name alphabet, not DISK.
// RC_OK, or RC_SYNTAX after 2343 or 2360.
int CheckClassName(admCmdDesc* command, char* value);
// The class's id from the catalogue, in a transaction of its own that is
// always aborted afterwards: RC_OK; RC_NOTFOUND after 2351; RC_NOLOCK after
// 2033; RC_ERROR after a diagnostic (and 2032 when the query failed).
int LookUpClass(admCmdDesc* command, const char* name, int32_t* classId);
// Appends a volume name of at most 4,096 bytes to `list`: RC_OK; RC_SYNTAX
// after 2345 for a longer one; RC_NOMEMORY (no message) when it could not
// grow.
int AppendVolumeName(admCmdDesc* command, const char* name, slist* list);

// Whether the server options ask for system authority over commands that
// write files (no options read: yes).
bool ReqSysAuthOutFile();

// A new zeroed request of the format process for `volume` (the caller
// frees it): created, the command's stream and names, `fileType` and
// `formatSize`; null after 2026.
FormatVolumeRequest* NewFormatRequest(admCmdDesc* command, int32_t fileType, const char* formatSize,
                                      const char* volume);

// The start of BACKUP VOLHISTORY and BACKUP DEVCONFIG: storage authority,
// then at most the one keyword after the command's two words. RC_OK, or the
// refusal after its message (2035, 2032, 2023).
int BackupFileOperands(admCmdDesc* command);

// The command's transaction, or else a new one of its own into *own (the
// caller ends it); null after 2032 when none could be begun.
tmTxnDesc* CommandOrOwnTxn(admCmdDesc* command, tmTxnDesc** own);
// Begins a table of `columns` columns over volume history entries: the
// first seven headings (date, type, series, sequences, device class and
// volume) that every such table shows.
void BeginVolHistTable(OutputStream* out, int columns);

// The pool named by token 2 of a command of exactly `positionals` tokens
// before its keywords, upper-cased into *pool, with the administrator's
// storage authority over it. RC_OK, or the refusal after its message
// (2022, 2023, 2035, 2032, 2340).
int PoolOperand(admCmdDesc* command, int positionals, std::string* pool);

// Hands a sized request to `create`: in the foreground (the request freed
// after), or in the background, where the request is the format process's
// once it runs and 2491 names the volume and the process. What `create`
// answered.
int RunFormatRequest(admCmdDesc* command, FormatVolumeRequest* request, bool foreground,
                     int (*create)(FormatVolumeRequest* request, int32_t* number));

// A string list freed when the holder goes.
struct ListHolder {
  slist list = nullptr;
  ~ListHolder();
};

// The text of a message in the default language, without its line end.
std::string MessageText(int number);

// The FORMAT value of a QUERY command into *format (STANDARD 0, DETAILED 1,
// GUI 2): RC_OK; MACRO RC_SYNTAX after "Macro format not yet supported."
// on `out`; any other 2020 and RC_SYNTAX.
int QueryFormat(admCmdDesc* command, OutputStream* out, const char* value, int* format);
// The end of a QUERY command's table of `shown` rows: none, RC_NOTFOUND
// after 2034; else the table closed and RC_OK.
int EndQueryTable(admCmdDesc* command, OutputStream* out, int shown);
// A view column's text (null column: nothing), or its null.
void SqlText(SqlValue* v, const std::string& text);
void SqlNull(SqlValue* v);

}  // namespace stg

// ---------------------------------------------------------------------------
// The pool query that QUERY STGPOOL, the STGPOOLS view and the disk-pool
// test read: the bitfile layer's (stgadmin/stg_pool_source.cpp).
// ---------------------------------------------------------------------------

#include "bitfile/bf.h"
#include "kernel/strutil.h"
#include "storage/ss.h"

namespace stg {

// Results of the pool query.
constexpr int kPoolLockRefused = 82;
constexpr int kPoolNoMemory = 83;
constexpr int kPoolEnd = 80;
constexpr int kPoolFailed = 87;

// Set `pattern` (null: every pool) and `unlocked` (1: no universe lock)
// before opening. After each next: the current pool's attributes in `pool`,
// its copy pool names in `copyPools` (the receiver frees them) and the
// status figures.
struct PoolQueryRecord {
  const char* pattern;
  int32_t unlocked;
  PoolQuery pool;
  slist copyPools;
  int32_t numCopyPools;
  bfPoolStatus status;  // the figures of the pool's store
};
// 0, 82 lock refused, 83 memory short, 87 another failure.
int OpenPoolQuery(tmTxnDesc* transaction, PoolQueryRecord* query);
// 0 a pool, 80 at the end, 87 a failure.
int NextPool(PoolQueryRecord* query);
void ClosePoolQuery(PoolQueryRecord* query);

}  // namespace stg

// ---------------------------------------------------------------------------
// The volume format process with its number, and the QUERY DB figures
// (stgadmin/stg_volume_cmds.cpp, stgadmin/adm_dblog_views.cpp)
// ---------------------------------------------------------------------------

#include "kernel/date.h"
#include "contract/sm_srvdef.h"

struct FormatVolumeRequest;

namespace stg {

// AdmCreateVolume with the process number in *number as soon as it is known
// (a background request may be gone by the time this returns).
int AdmCreateVolumeNumbered(FormatVolumeRequest* request, int32_t* number);

// The figures of QUERY DB and the DB view.
struct AdmDbUsage {
  int32_t availableMb, assignedMb, maxExtendMb, maxReduceMb, pageSize, usablePages, usedPages, volumes;
  double pctUtilized, maxPctUtilized;
  int32_t incrementals;   // since the last full backup, from the volume history
  int32_t backupRunning;
  int32_t backupType;     // 1 full, 2 incremental, 3 snapshot
  uint32_t bufferPages, bufferRequests;
  double cacheHitPct, cacheWaitPct;
  double changedMb, changedPct;
  PackedDate lastBackup;  // year 0: none recorded
};
// 0, or -1 when the storage services give no figures.
int AdmQueryDbUsage(tmTxnDesc* transaction, AdmDbUsage* usage);
// The text message of a running backup's type.
int AdmBackupTypeMessage(int type);

}  // namespace stg

// ---------------------------------------------------------------------------
// The hexadecimal conversions of SETRECORD (stgadmin/adm_service_records.cpp)
// ---------------------------------------------------------------------------

namespace stg {

// Pairs of hexadecimal digits of `text` into `out`: *count bytes at most in,
// the bytes written out (0 when the text is empty, odd or not hexadecimal).
void ConvertFromHex(const char* text, unsigned char* out, int* count);
// `length` bytes as lower-case digits into `out` of *size bytes (with its
// terminating zero); *size becomes the number of digits written.
void ConvertToHex(const unsigned char* bytes, int length, char* out, int* size);
// The byte of two hexadecimal digits; the value of one (0 for another
// character: callers check the text first).
unsigned char hcpairtouc(char high, char low);
unsigned char hctouc(char c);


}  // namespace stg
