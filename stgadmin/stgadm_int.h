// Helpers shared by the storage administration commands of this folder:
// token and name checks, the authority results and the messages of the
// storage services' common results. See stgadmin/README.md.
#pragma once

#include <cstdint>
#include <string>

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
#include "session/sm_srvdef.h"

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
