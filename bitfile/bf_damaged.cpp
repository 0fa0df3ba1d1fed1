// Damaged bitfile copies seen from the bitfile layer: the routines that pass
// a call to the disk or the sequential store by the pool's strategy, the
// session's cache of copy-pool lists, the hidden commands ISDAMAGED,
// MAKEDAMAGED and MAKEUNDAMAGED and the layer's diagnostic displays
// (bitfile/README.md).
#include <cctype>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "bitfile/af_int.h"
#include "bitfile/af_query_int.h"
#include "bitfile/bf_int.h"
#include "bitfile/df.h"
#include "contract/adm.h"
#include "contract/adm_calls.h"
#include "kernel/date.h"
#include "kernel/out.h"
#include "kernel/tm.h"
#include "table/tb.h"


void AfFreeBitfile(void* bitfile);

using af::Get64;
using af::Hi;
using af::I64;
using af::Lo;

namespace bf {
// Both callers pass index 2 of a four-token command and return a nonzero result unchanged as the
// command's return code.
int ParseId(admCmdDesc* c, int first, uint64_t* id);
}

namespace {

// The routines here compare a pool's strategy with these two values; any other is reported as
// invalid and reaches neither store.
constexpr int kStrategyDisk = 10;
constexpr int kStrategySeq = 30;

// Reports the code and returns BF_INTERNAL, so a dispatcher can return the call directly; the void
// routines use it for the message alone.
int BadStrategy(int32_t strategy) {
  OUT_DIAG("Invalid strategy code - %d~", strategy);
  return BF_INTERNAL;
}

bfSession* Session(void* s) { return BfIsSession(s) ? static_cast<bfSession*>(s) : nullptr; }

// Works in place. The cast to unsigned char is needed because std::toupper is undefined for
// negative values other than EOF, which a signed char could produce.
void Upper(char* text) {
  for (; *text != '\0'; ++text) *text = static_cast<char>(std::toupper(static_cast<unsigned char>(*text)));
}

}  // namespace

// --- Strategy dispatchers -------------------------------------------------------

int bfIsBitfileDamaged(tmTxnDesc* t, int32_t srvId, uint64_t bitfileId, int32_t poolId, int32_t strategy,
                       int* damaged) {
  *damaged = 0;
  if (strategy == kStrategyDisk) return DfIsBitfileDamaged(t, srvId, bitfileId, poolId, damaged);
  if (strategy == kStrategySeq) return AfIsBitfileDamaged(t, srvId, bitfileId, poolId, damaged);
  return BadStrategy(strategy);
}

int bfSetBitfileDamaged(tmTxnDesc* t, int32_t srvId, uint64_t bitfileId, int32_t poolId, int32_t strategy) {
  if (strategy == kStrategyDisk) return DfSetBitfileDamaged(t, srvId, bitfileId, poolId);
  if (strategy == kStrategySeq) return AfSetBitfileDamaged(t, srvId, bitfileId, poolId);
  return BadStrategy(strategy);
}

int bfSetBitfileUnDamaged(tmTxnDesc* t, int32_t srvId, uint64_t bitfileId, int32_t poolId, int32_t strategy) {
  if (strategy == kStrategyDisk) return DfSetBitfileUnDamaged(t, srvId, bitfileId, poolId);
  if (strategy == kStrategySeq) return AfSetBitfileUnDamaged(t, srvId, bitfileId, poolId);
  return BadStrategy(strategy);
}

// Marks the aggregate first and the single files after it. The file list reaches only the
// sequential store: for a disk pool, or with count 0, the call ends with the mark on the whole
// aggregate.
int bfSetFilesDamaged(tmTxnDesc* t, int32_t srvId, uint64_t aggrId, int32_t poolId, int32_t strategy,
                      const uint64_t* files, int32_t count) {
  int rc = bfSetBitfileDamaged(t, srvId, aggrId, poolId, strategy);
  if (rc != 0 || strategy != kStrategySeq || count <= 0) return rc;
  return AfSetDamagedFiles(t, srvId, aggrId, poolId, files, count);
}

// A disk pool answers success with a null list and count 0, in keeping with bfSetFilesDamaged,
// which records no single files there. Callers must therefore accept an empty result as normal.
int bfGetDamagedFiles(tmTxnDesc* t, int32_t srvId, uint64_t aggrId, int32_t poolId, int32_t strategy,
                      uint64_t** files, int32_t* count) {
  *files = nullptr;
  *count = 0;
  if (strategy == kStrategyDisk) return 0;
  if (strategy == kStrategySeq) return AfGetDamagedFiles(t, srvId, aggrId, poolId, files, count);
  return BadStrategy(strategy);
}

// Has no return value, so an unknown strategy shows only as a diagnostic and nothing is unlocked.
void BfUnlockBfRoot(tmTxnDesc* t, int32_t strategy) {
  if (strategy == kStrategyDisk)
    DfUnlockBfRoot(t);
  else if (strategy == kStrategySeq)
    AfUnlockBfRoot(t);
  else
    BadStrategy(strategy);
}

void BfUnlockBitfile(tmTxnDesc* t, int32_t srvId, uint64_t bitfileId, int32_t strategy) {
  if (strategy == kStrategyDisk)
    DfUnlockBitfile(t, srvId, bitfileId);
  else if (strategy == kStrategySeq)
    AfUnlockBitfile(t, srvId, bitfileId);
  else
    BadStrategy(strategy);
}

// The bitfile must go back to the store that built it, so cacheStrategy has to stay in step with
// cachedBitfile. The pointer is cleared at the end, which makes a second call return at once.
void BfFreeCachedBitfile(void* session) {
  bfSession* s = Session(session);
  if (s == nullptr || s->cachedBitfile == nullptr) return;
  if (s->cacheStrategy == kStrategyDisk)
    DfFreeBitfile(s->cachedBitfile);
  else if (s->cacheStrategy == kStrategySeq)
    AfFreeBitfile(s->cachedBitfile);
  else {
    // With no store to ask, only the block itself is released, after the diagnostic.
    BadStrategy(s->cacheStrategy);
    PK_FREE(s->cachedBitfile);
  }
  s->cachedBitfile = nullptr;
}

// The outputs are preset, so an unknown strategy leaves `found` and the optional `bitfileId` at 0.
// `caller` serves the diagnostic here and is passed on to the store.
int bfExistsSegment(tmTxnDesc* t, const char* caller, int32_t strategy, int32_t volId, int32_t start, int32_t offset,
                    int* found, uint64_t* bitfileId) {
  *found = 0;
  if (bitfileId != nullptr) *bitfileId = 0;
  if (strategy == kStrategyDisk) return DfExistsSegment(t, caller, volId, start, offset, found, bitfileId);
  if (strategy == kStrategySeq) return AfExistsSegment(t, caller, volId, start, offset, found, bitfileId);
  OUT_DIAG("%s: Invalid storage type (%d) specified.~", caller != nullptr ? caller : "", strategy);
  return BF_INTERNAL;
}

// --- Copy-pool lists ----------------------------------------------------------

const int32_t* BfFindCpListFromCache(void* session, const char* poolName, int32_t* count) {
  *count = 0;
  bfSession* s = Session(session);
  if (s == nullptr || poolName == nullptr) return nullptr;
  for (bfCpListEntry* e = s->cpListCache; e != nullptr; e = e->next)
    if (std::strcmp(e->poolName, poolName) == 0) {
      *count = e->count;
      // The array belongs to the session's cache entry: the caller must not free it, and a later
      // BfUpdateCacheCpList for the same pool overwrites it in place. A non-null result with count
      // 0 means "known to have no copy pools", while null means "not cached".
      return e->ids;
    }
  return nullptr;
}

// Replaces the list of a pool already cached, or puts a new entry at the head. The count is
// checked against BF_MAX_COPY_POOLS before anything changes, since the memcpy below fills a fixed
// array.
int BfUpdateCacheCpList(void* session, const char* poolName, const int32_t* ids, int32_t count) {
  bfSession* s = Session(session);
  if (s == nullptr || poolName == nullptr || count < 0 || count > BF_MAX_COPY_POOLS) return BF_INTERNAL;
  bfCpListEntry* e = s->cpListCache;
  while (e != nullptr && std::strcmp(e->poolName, poolName) != 0) e = e->next;
  if (e == nullptr) {
    e = static_cast<bfCpListEntry*>(PK_ALLOC(sizeof(bfCpListEntry)));
    if (e == nullptr) return BF_NO_MEMORY;
    // Zeroes the whole entry, so that its link and count are defined before it joins the list.
    std::memset(e, 0, sizeof *e);
    std::snprintf(e->poolName, sizeof e->poolName, "%s", poolName);
    e->next = s->cpListCache;
    s->cpListCache = e;
  }
  // Clears the old ids first: going from three ids to one would otherwise leave two stale ones
  // behind the new count.
  std::memset(e->ids, 0, sizeof e->ids);
  if (count > 0) std::memcpy(e->ids, ids, sizeof(int32_t) * static_cast<size_t>(count));
  e->count = count;
  return 0;
}

// Counts the copy pools of a pool, loading the session's cache on a miss, and adds one if the pool
// itself is sequential. A sequential pool with two copy pools gives 3, a disk pool with two gives
// 2. Without a session the answer is 0 and success.
int bfGetNewMPCount(void* session, const char* poolName, int32_t* count) {
  *count = 0;
  if (session == nullptr) return 0;
  int32_t copies = 0;
  if (BfFindCpListFromCache(session, poolName, &copies) == nullptr) {
    int32_t ids[BF_MAX_COPY_POOLS] = {};
    // Unlike bfCreate, this keeps an unknown pool (BF_NO_POOL) apart from other failures
    // (BF_INTERNAL).
    int rc = bf::Neighbours().ssPoolGetCpStgList(poolName, ids, &copies);
    if (rc == SS_POOL_NOT_FOUND) return BF_NO_POOL;
    if (rc != 0) return BF_INTERNAL;
    int urc = BfUpdateCacheCpList(session, poolName, ids, copies);
    if (urc != 0) return urc;
  }
  *count = copies;
  if (poolName != nullptr && poolName[0] != '\0') {
    int32_t strategy = 0;
    // A failed strategy lookup is no error here; the count then stays at the number of copy pools.
    if (bf::Neighbours().ssGetPoolStrategy(poolName, &strategy) == 0 && strategy == kStrategySeq) ++*count;
  }
  return 0;
}

// Returns 0 if both pools have the same copy pools in whatever order, otherwise 1. It reads the
// cache and loads nothing, so a pool not cached yet compares as different.
int BfCompareCpList(void* session, const char* poolA, const char* poolB) {
  int32_t countA = 0, countB = 0;
  const int32_t* a = BfFindCpListFromCache(session, poolA, &countA);
  const int32_t* b = BfFindCpListFromCache(session, poolB, &countB);
  if (a == nullptr || b == nullptr || countA != countB) return 1;
  // Looking up the ids of one list in the other is enough because the counts are equal and the ids
  // within a list are taken to be distinct: 5, 7 against 7, 5 matches, 5, 7 against 5, 9 does not.
  for (int32_t i = 0; i < countA; ++i) {
    bool found = false;
    for (int32_t j = 0; j < countB && !found; ++j) found = a[i] == b[j];
    if (!found) return 1;
  }
  return 0;
}

// Asks the sequential store for the best volumes of the bitfile under its aliases, and takes pool
// 0 in the answer as "no copies". The result is preset to 1 and stays so on an error, so the
// return code has to be looked at first.
int bfBitfileHasCopies(tmTxnDesc* t, int32_t srvId, uint64_t bitfileId, int* hasCopies) {
  *hasCopies = 1;
  uint64_t* aliases = nullptr;
  int32_t count = 0;
  int rc = BfGetAliases(t, srvId, bitfileId, 0, &aliases, &count);
  if (rc != 0 && rc != BF_NOT_FOUND) {
    OUT_DIAG("Error %d getting alias information.~", rc);
    return rc;
  }
  // Without aliases the bitfile's own id is searched, as a list of one. `ids` then points at the
  // parameter, which is why only `aliases` is freed below.
  const uint64_t* ids = rc == 0 ? aliases : &bitfileId;
  int32_t n = rc == 0 ? count : 1;
  int32_t index = 0, pool = 0, numVols = 0;
  afVolPriorityDesc* vols = nullptr;
  rc = AfGetBestVolumes(t, nullptr, srvId, ids, n, 0x771, &index, &pool, &vols, &numVols);
  // Both arrays are released before rc is tested, so the error return does not leak them.
  if (vols != nullptr) PK_FREE(vols);
  if (aliases != nullptr) PK_FREE(aliases);
  if (rc != 0) return rc;
  if (pool == 0) *hasCopies = 0;
  return 0;
}

// `text` must have room for 130 bytes, the bound given to snprintf below. The two marker years are
// compared as stored; for a real date 1900 is added, so a stored year of 99 is shown as 1999.
void BfShowDate(OutputStream* stream, PackedDate date, char* text) {
  if (date.year == DATE_LATEST_YEAR) {
    std::strcpy(text, "+infinite");
    return;
  }
  if (date.year == DATE_NONE_YEAR) {
    std::strcpy(text, "-infinite");
    return;
  }
  char d[64] = "", tm[64] = "";
  outFmtDate(stream, d, date.year + 1900, date.mon, date.day);
  outFmtTime(stream, tm, date.hour, date.min, date.sec);
  std::snprintf(text, 130, "%s %s", d, tm);
}

// --- ISDAMAGED, MAKEDAMAGED, MAKEUNDAMAGED --------------------------------------------

namespace {

enum DamagedCommand { IS_DAMAGED, MAKE_DAMAGED, MAKE_UNDAMAGED };

// Prints the reason and then the command's failure message, and returns the matching
// administrative code. Only a full log and a full database are told apart; other codes go to the
// diagnostics and end as RC_ERROR.
int StoreFailure(admCmdDesc* c, int rc) {
  if (rc == BF_LOG_FULL) {
    outTextf(c->outputStream, 130);
    outTextf(c->outputStream, 2032, c->commandName);
    return RC_NOLOG;
  }
  if (rc == BF_DB_FULL) {
    outTextf(c->outputStream, 131);
    outTextf(c->outputStream, 2032, c->commandName);
    return RC_NODB;
  }
  OUT_DIAG("Invalid return code: %d~", rc);
  outTextf(c->outputStream, 2032, c->commandName);
  return RC_ERROR;
}

// Common body of the three commands: it resolves the pool, checks authority for the two that
// change something, makes sure the bitfile exists in that pool, and only then reads or sets the
// mark. It works in the command's own transaction and neither commits nor aborts it.
int DamagedCommandRun(admCmdDesc* c, DamagedCommand which) {
  if (c->tokenCount < 4) return admup::MissingArgument(c);
  if (c->tokenCount > 4) return admup::ExtraArgument(c, c->tokens[4]);
  char pool[BF_POOL_NAME_SIZE * 2] = "";
  std::snprintf(pool, sizeof pool, "%s", c->tokens[1]);
  Upper(pool);
  uint64_t bitfileId = 0;
  int prc = bf::ParseId(c, 2, &bitfileId);
  if (prc != 0) return prc;
  OutputStream* out = c->outputStream;
  tmTxnDesc* t = c->transaction;
  int32_t poolId = 0, strategy = 0;
  int rc = bf::Neighbours().ssGetPoolInfo(t, pool, &poolId, &strategy, nullptr);
  if (rc == SS_POOL_NOT_FOUND) {
    outPrintf(out, "Pool %s is not Defined.~", pool);
    return RC_NOTFOUND;
  }
  if (rc != 0) {
    outTextf(out, 2032, c->commandName);
    return RC_ERROR;
  }
  // ISDAMAGED only reads, so it skips the storage authority check.
  if (which != IS_DAMAGED) {
    rc = admup::admAuthStorage(t, c->adminName, pool);
    if (rc == ADM_AUTH_REFUSED) {
      outTextf(out, 2035, c->commandName, c->adminName);
      return RC_NOAUTH;
    }
    if (rc != 0) {
      outTextf(out, 2032, c->commandName);
      return RC_ERROR;
    }
  }
  // Has to come before the existence test, which treats every strategy other than disk as
  // sequential.
  if (strategy != kStrategyDisk && strategy != kStrategySeq) {
    BadStrategy(strategy);
    outTextf(out, 2032, c->commandName);
    return RC_ERROR;
  }
  int exists = 0;
  rc = strategy == kStrategyDisk ? DfExistsBitfileInPool(t, 0, bitfileId, poolId, &exists)
                                 : AfExistsBitfileInPool(t, 0, bitfileId, poolId, &exists);
  // The disk store may answer BF_NOT_FOUND. Taken as success, it leads to the "Bitfile not found"
  // message below through `exists`, not to a generic failure.
  if (strategy == kStrategyDisk && rc == BF_NOT_FOUND) rc = 0;
  if (rc == BF_LOCK_REFUSED) {
    outTextf(out, 2033, c->commandName);
    return RC_NOLOCK;
  }
  if (rc != 0) {
    OUT_DIAG("Invalid return code: %d~", rc);
    outTextf(out, 2032, c->commandName);
    return RC_ERROR;
  }
  int hi = static_cast<int>(Hi(bitfileId)), lo = static_cast<int>(Lo(bitfileId));
  if (!exists) {
    outPrintf(out, "~Bitfile not found: ServerId: %d, Bitfile: %d.%d, PoolId %d~", 0, hi, lo, poolId);
    return RC_NOTFOUND;
  }
  if (which == IS_DAMAGED) {
    int damaged = 0;
    rc = bfIsBitfileDamaged(t, 0, bitfileId, poolId, strategy, &damaged);
    if (rc != 0) return StoreFailure(c, rc);
    if (damaged)
      outPrintf(out, "~Bitfile is DAMAGED: ServerId: %d, Bitfile: %d.%d, PoolId %d~", 0, hi, lo, poolId);
    else
      outPrintf(out, "~Bitfile is NOT damaged: ServerId: %d, Bitfile: %d.%d, PoolId %d~", 0, hi, lo, poolId);
    return RC_OK;
  }
  if (which == MAKE_DAMAGED) {
    rc = bfSetBitfileDamaged(t, 0, bitfileId, poolId, strategy);
    if (rc != 0) return StoreFailure(c, rc);
    outPrintf(out, "~Bitfile is set as DAMAGED: ServerId: %d, Bitfile: %d.%d, PoolId %d~", 0, hi, lo, poolId);
    return RC_OK;
  }
  rc = bfSetBitfileUnDamaged(t, 0, bitfileId, poolId, strategy);
  if (rc != 0) return StoreFailure(c, rc);
  outPrintf(out, "~Bitfile is set UNdamaged: ServerId: %d, Bitfile: %d.%d, PoolId %d~", 0, hi, lo, poolId);
  return RC_OK;
}

}  // namespace

int bfIsDamaged(admCmdDesc* c) { return DamagedCommandRun(c, IS_DAMAGED); }
int bfMakeDamaged(admCmdDesc* c) { return DamagedCommandRun(c, MAKE_DAMAGED); }
int bfMakeUnDamaged(admCmdDesc* c) { return DamagedCommandRun(c, MAKE_UNDAMAGED); }

// --- SHOW TRANSFERSTATS ----------------------------------------------------------------

int bfShowTransferStats(admCmdDesc* c) {
  if (c->tokenCount < 3) return admup::MissingArgument(c);
  if (c->tokenCount > 3) return admup::ExtraArgument(c, c->tokens[3]);
  OutputStream* out = c->outputStream;
  char pool[64] = "";
  size_t length = std::strlen(c->tokens[2]);
  // Accepts 1 to 30 characters: letters, digits and _ . - + &. The loop stops at the first
  // character outside the set, and an accepted name fits `pool` uncut.
  bool valid = length >= 1 && length <= 30;
  for (size_t i = 0; valid && i < length; ++i) {
    unsigned char ch = static_cast<unsigned char>(c->tokens[2][i]);
    valid = std::isalnum(ch) || ch == '_' || ch == '.' || ch == '-' || ch == '+' || ch == '&';
  }
  if (!valid) {
    outTextf(out, 2340, c->commandName, c->tokens[2]);
    return RC_SYNTAX;
  }
  std::snprintf(pool, sizeof pool, "%s", c->tokens[2]);
  Upper(pool);
  tmTxnDesc* t = nullptr;
  // The transaction serves only the pool lookup. Id and strategy are in local variables by then,
  // so it can be aborted before rc is examined, and no return below has to end it.
  if (tmBegin(&t) != 0) {
    outTextf(out, 2032, c->commandName);
    return RC_ERROR;
  }
  int32_t poolId = 0, strategy = 0;
  int rc = bf::Neighbours().ssGetPoolInfo(t, pool, &poolId, &strategy, nullptr);
  tmAbort(t);
  if (rc == SS_LOCK_REFUSED) {
    outTextf(out, 2033, c->commandName);
    return RC_NOLOCK;
  }
  if (rc == SS_POOL_NOT_FOUND) {
    outTextf(out, 2380, c->commandName, pool);
    return RC_NOTFOUND;
  }
  if (rc != 0) {
    outTextf(out, 2032, c->commandName);
    return RC_ERROR;
  }
  if (strategy == kStrategyDisk)
    rc = DfShowTransferStats(out, poolId);
  else if (strategy == kStrategySeq)
    rc = AfShowTransferStats(out, poolId);
  else
    rc = BadStrategy(strategy);
  if (rc != 0) {
    outTextf(out, 2032, c->commandName);
    return RC_ERROR;
  }
  return RC_OK;
}

// --- SHOW outputs of the server role --------------------------------------------------------

int bfShowDamaged(admCmdDesc* c) {
  if (c->tokenCount < 3) return admup::MissingArgument(c);
  if (c->tokenCount > 3) return admup::ExtraArgument(c, c->tokens[3]);
  OutputStream* out = c->outputStream;
  char pool[64] = "";
  std::snprintf(pool, sizeof pool, "%s", c->tokens[2]);
  Upper(pool);
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) {
    outPrintf(out, "Transaction Failure for show damaged command.~");
    return RC_ERROR;
  }
  int32_t poolId = 0, strategy = 0;
  int rc = bf::Neighbours().ssGetPoolInfo(t, pool, &poolId, &strategy, nullptr);
  if (rc != 0) {
    tmAbort(t);
    if (rc == SS_POOL_NOT_FOUND) {
      outPrintf(out, "Pool %s is not Defined.~", pool);
      return RC_NOTFOUND;
    }
    outTextf(out, 2032, c->commandName);
    return RC_ERROR;
  }
  outPrintf(out, " ~");
  outPrintf(out, "**Damaged files for storage pool %s, pool id %d~", pool, poolId);
  int32_t found = 0;
  if (strategy == kStrategySeq) {
    TableHandle *damaged = nullptr, *bitfiles = nullptr, *segments = nullptr;
    rc = af::Open(t, kAfDamaged, &damaged);
    if (rc == 0) rc = af::Open(t, kAfBitfiles, &bitfiles);
    if (rc == 0) rc = af::Open(t, kAfSegments, &segments);
    ColumnVector low[1]{}, high[1]{};
    // Bounds with no key columns cover the whole table; rows of other pools are skipped inside the
    // loop.
    if (rc == 0 && tbSearchBounds(damaged, low, 0, 0, high, 0, 0) != 0) {
      outMsgf(105, __FILE__, __LINE__, kAfDamaged);
      rc = BF_INTERNAL;
    }
    while (rc == 0) {
      ColumnVector row[3]{};
      int frc = tbFetchNext(damaged, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
      if (frc != 0) break;
      if (tbIntColumn(row[2], 0) != poolId) continue;
      // Server and bitfile id are taken out of the row now, because the segment fetches below also
      // write to af::RowBuffer().
      int32_t srvId = tbIntColumn(row[0], 0);
      uint64_t bitfileId = Get64(row[1]);
      ++found;
      outPrintf(out, "  Bitfile:   %d.%d, Type: %s~", static_cast<int>(Hi(bitfileId)), static_cast<int>(Lo(bitfileId)),
                poolId > 0 ? "PRIMARY" : "COPY");
      ColumnVector b[9] = {tbInt32Column(srvId), I64(bitfileId), tbInt32Column(poolId)};
      unsigned char buffer[TB_ROW_BUFFER_SIZE];
      // If the bitfile row cannot be fetched, the segment count is 0: the bitfile is still listed
      // and counted, but without volume lines.
      int32_t numSegs = tbFetch(bitfiles, b, buffer, sizeof buffer) == 0 ? tbIntColumn(b[7], 0) : 0;
      for (int32_t seg = 0; seg < numSegs; ++seg) {
        ColumnVector s[8] = {tbInt32Column(poolId), tbInt32Column(srvId), I64(bitfileId), tbInt32Column(seg)};
        if (tbFetch(segments, s, af::RowBuffer(), TB_ROW_BUFFER_SIZE) != 0) continue;
        char volName[4097] = "";
        int32_t volId = tbIntColumn(s[4], 0);
        bf::Neighbours().ssGetVolName(t, volId, volName);
        uint64_t size = Get64(s[7]);
        outPrintf(out, "  Volume ID: %d, Volume Name: %s~", volId, volName);
        // Segments are keyed from 0 but shown from 1, so key 0 appears as segment number 1.
        outPrintf(out, "  Segment number: %d,  Segment start: %d, Segment Size: %d.%d~", seg + 1,
                  tbIntColumn(s[5], 0), static_cast<int>(Hi(size)), static_cast<int>(Lo(size)));
      }
    }
  }
  tmAbort(t);
  if (rc != 0) {
    outTextf(out, 2032, c->commandName);
    return RC_ERROR;
  }
  outPrintf(out, " ~");
  if (found > 0)
    outPrintf(out, "  Found %d damaged bitfiles. ~", found);
  else
    outPrintf(out, "  No damaged files found. ~");
  outPrintf(out, " ~");
  return RC_OK;
}

// Looks the id up in three places, as an aggregate, as a member of aggregates and as a bitfile of
// the sequential store, and prints whatever it finds. A lookup that fails just leaves out its
// section; "NOT found" appears only if none of them gave a result.
int bfShowBitfileObject(admCmdDesc* c) {
  if (c->tokenCount < 3) return admup::MissingArgument(c);
  if (c->tokenCount > 4) return admup::ExtraArgument(c, c->tokens[4]);
  uint64_t bitfileId = 0;
  if (c->tokenCount == 4) {
    int prc = bf::ParseId(c, 2, &bitfileId);
    if (prc != 0) return prc;
  } else {
    // A single number must be entirely decimal digits as strtoul reads them and fit 32 bits; it
    // becomes the low word with a high word of 0. Larger ids need the form with two tokens.
    char* end = nullptr;
    unsigned long v = std::strtoul(c->tokens[2], &end, 10);
    if (*end != '\0' || c->tokens[2][0] == '\0' || v > 0xFFFFFFFFul) return admup::InvalidArgument(c, c->tokens[2]);
    bitfileId = v;
  }
  OutputStream* out = c->outputStream;
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) {
    outPrintf(out, "Transaction Failure for bitfile txn.~");
    return RC_ERROR;
  }
  outPrintf(out, "\nBitfile Object: %d.%d\n", static_cast<int>(Hi(bitfileId)), static_cast<int>(Lo(bitfileId)));
  bool any = false;
  SubBitfileInfo* list = nullptr;
  int32_t n = 0;
  if (bfGetSuperBitfileInfo(t, 0, bitfileId, &list, &n) == 0) {
    any = true;
    outPrintf(out, "**Super-bitfile %d.%d contains following aggregated bitfiles~", static_cast<int>(Hi(bitfileId)),
              static_cast<int>(Lo(bitfileId)));
    for (int32_t i = 0; i < n; ++i) outPrintf(out, "  %u.%u~", Hi(list[i].id), Lo(list[i].id));
    // The list from the lookup is freed here, before the next lookup reuses `list` and `n`.
    PK_FREE(list);
  }
  if (bfGetSubBitfileInfo(t, 0, bitfileId, sLock, &list, &n) == 0) {
    any = true;
    outPrintf(out, "**Sub-bitfile %u.%u is stored in the following aggregate(s)~", Hi(bitfileId), Lo(bitfileId));
    for (int32_t i = 0; i < n; ++i)
      outPrintf(out, "  Super-bitfile: %u.%u, Offset: %u.%u, Length %u.%u~", Hi(list[i].id), Lo(list[i].id),
                Hi(list[i].offset), Lo(list[i].offset), Hi(list[i].length), Lo(list[i].length));
    PK_FREE(list);
  }
  TableHandle *bitfiles = nullptr, *segments = nullptr;
  if (tbOpen(t, kAfBitfiles, &bitfiles) == 0 && tbOpen(t, kAfSegments, &segments) == 0) {
    // Equal low and high bounds on the first two columns, server 0 and the bitfile id, leave the
    // pool open, so the scan gives the entries of this bitfile in whichever pools hold it.
    ColumnVector low[2] = {tbInt32Column(0), I64(bitfileId)}, high[2] = {tbInt32Column(0), I64(bitfileId)};
    if (tbSearchBounds(bitfiles, low, 2, 0, high, 2, 0) == 0) {
      for (;;) {
        ColumnVector row[9]{};
        // The row has a buffer of its own, because the segment fetches inside the loop use
        // af::RowBuffer().
        unsigned char buffer[TB_ROW_BUFFER_SIZE];
        if (tbFetchNext(bitfiles, row, buffer, sizeof buffer) != 0) break;
        any = true;
        int32_t poolId = tbIntColumn(row[2], 0), numSegs = tbIntColumn(row[7], 0);
        uint64_t size = Get64(row[6]);
        outPrintf(out, "**Archival Bitfile Entry~");
        outPrintf(out, "  Bitfile Type: %s  Storage Format: %d~", poolId > 0 ? "PRIMARY" : "COPY",
                  tbIntColumn(row[5], 0));
        outPrintf(out, "  Bitfile Size: %d.%d  Number of Segments: %d~", static_cast<int>(Hi(size)),
                  static_cast<int>(Lo(size)), numSegs);
        for (int32_t seg = 0; seg < numSegs; ++seg) {
          ColumnVector s[8] = {tbInt32Column(poolId), tbInt32Column(0), I64(bitfileId), tbInt32Column(seg)};
          if (tbFetch(segments, s, af::RowBuffer(), TB_ROW_BUFFER_SIZE) != 0) continue;
          char volName[4097] = "";
          int32_t volId = tbIntColumn(s[4], 0);
          // A failed lookup and an empty name are both shown as *unknown*, so the line still gives
          // the pool and volume ids.
          if (bf::Neighbours().ssGetVolName(t, volId, volName) != 0 || volName[0] == '\0')
            std::strcpy(volName, "*unknown*");
          outPrintf(out, "  Storage Pool ID: %d  Volume ID: %d  Volume Name: %s~", poolId, volId, volName);
        }
      }
    }
  }
  if (!any) outPrintf(out, "Bitfile Object NOT found.~");
  // Ends the display's own transaction; since nothing was changed, there is nothing to commit.
  tmAbort(t);
  return RC_OK;
}
