// The storage services' entries for the database and recovery log volumes
// as far as the engine's space triggers and the volume format thread call
// them: defining a volume and a mirror copy, extending the capacity, the
// queries over the log volumes and the QUERY DB and QUERY LOG figures, the
// deletion and the reduction. Each takes the name as a name of the DISK
// class, checks it against the storage-pool volumes under the SS universe
// lock, forwards to the volume manager, the database or the recovery log and
// maps the engine's result to the storage services' codes. See
// storage/README.md ("Database and log volumes").
#include <cstring>

#include "database/db.h"
#include "database/icbits.h"
#include "database/log.h"
#include "kernel/out.h"
#include "kernel/tm.h"
#include "storage/ss.h"
#include "storage/ss_dbvol.h"
#include "storage/ss_int.h"

namespace {

int32_t PagesToMb(int32_t pages) { return pages / 256; }

// One answer of the database or the recovery log to a resize, and the
// storage services' code for it.
struct EngineAnswer {
  int engine;
  int code;
};

// The code for an engine's answer: 0 for 0, the row's code, or, for an answer
// no row names, a diagnostic naming the call and SS_RC_INTERNAL.
template <size_t N>
int MapEngineAnswer(int rc, const EngineAnswer (&rows)[N], const char* call) {
  if (rc == 0) return 0;
  for (const EngineAnswer& row : rows)
    if (row.engine == rc) return row.code;
  OUT_DIAG("Received error %d from %s.~", rc, call);
  return SS_RC_INTERNAL;
}

constexpr EngineAnswer kDbReduceAnswers[] = {
    {3, SS_RC_NO_MEMORY}, {4, SS_RC_NO_THREAD}, {5, SS_RC_INTERNAL}, {30, SS_RC_DB_BUSY}, {32, SS_RC_NO_SPACE}};
constexpr EngineAnswer kLogReduceAnswers[] = {
    {11, SS_RC_NO_SPACE}, {12, SS_RC_LOG_BUSY}, {20, SS_RC_NO_MEMORY}, {21, SS_RC_NO_THREAD}, {23, SS_RC_INTERNAL}};
constexpr EngineAnswer kDbExtendAnswers[] = {
    {3, SS_RC_NO_MEMORY}, {4, SS_RC_NO_THREAD}, {5, SS_RC_INTERNAL}, {30, SS_RC_DB_BUSY}, {31, SS_RC_NO_SPACE}, {33, SS_RC_OUTPUT_ERROR}};
constexpr EngineAnswer kLogExtendAnswers[] = {
    {10, SS_RC_NO_SPACE}, {12, SS_RC_LOG_BUSY}, {20, SS_RC_NO_MEMORY}, {21, SS_RC_NO_THREAD}, {22, SS_RC_OUTPUT_ERROR}, {23, SS_RC_INTERNAL}};

// The volume kind of a name that the volume manager holds: 143 database,
// 144 log, 0 neither.
int Classify(const char* name) {
  int32_t lvId = 0;
  if (lvmIsVolDefined(name, &lvId) != 0) return 0;
  return lvId == LVM_DB ? SS_RC_IS_DB_VOLUME : SS_RC_IS_LOG_VOLUME;
}

// The mapping of the volume manager's results of a definition.
int MapLvm(int rc, int lvId, bool copy, const char* name, const char* call) {
  bool db = lvId == LVM_DB;
  switch (rc) {
    case 0: return 0;
    case LVM_NOT_MIRRORED:
      if (copy) return db ? SS_RC_NOT_DB_VOLUME : SS_RC_NOT_LOG_VOLUME;
      break;
    case LVM_NAME_DEFINED: {
      int kind = Classify(name);
      if (kind != 0) return kind;
      OUT_DIAG("Unable to determine if volume is in use.~");
      return SS_RC_INTERNAL;
    }
    case 23: if (copy) return SS_RC_COPY_LIMIT; break;
    case 24: if (copy) return SS_RC_COPY_TOO_SMALL; break;
    case 25: if (copy) return SS_RC_COPY_LARGER; break;
    case 31: return SS_RC_NOT_ACCESSIBLE;
    case 33: return SS_RC_VOLUME_LIMIT;
    case 34: return SS_RC_MAX_CAPACITY;
    case 35: if (!copy) return db ? SS_RC_DB_MAX_VOLUMES : SS_RC_LOG_MAX_VOLUMES; break;
    case 41: case 42: case 43: case 44: case 45: case 46: return db ? SS_RC_DB_BUSY : SS_RC_LOG_BUSY;
    case 60: return SS_RC_NO_THREAD;
    case 61: return SS_RC_NO_MEMORY;
    default: break;
  }
  OUT_DIAG("Received error %d from %s.~", rc, call);
  return SS_RC_INTERNAL;
}

// The full name of a DISK-class name into `full` (SS_LVM_NAME_SIZE bytes):
// 0, or `bad` for a name the class does not accept.
int Resolve(const char* name, char* full, int bad) {
  if (name == nullptr || name[0] == '\0' || std::strlen(name) >= SS_LVM_NAME_SIZE) return bad;
  if (ss::Neighbours().pvrResolveVolName(0, name, full) == 0) return bad;
  full[SS_LVM_NAME_SIZE - 1] = '\0';
  return 0;
}

// The SS universe in share-with-intent-exclusive mode (where a transaction
// is given): 0 or 262.
int LockUniverse(tmTxnDesc* transaction) {
  if (transaction == nullptr) return 0;
  return SsLockUniverse(transaction, sixLock) == 0 ? 0 : SS_LOCK_REFUSED;
}

// Whether the name is a disk storage-pool volume (where a transaction is
// given to read the catalogue with).
bool IsPoolVolume(tmTxnDesc* transaction, const char* name) {
  if (transaction == nullptr) return false;
  int32_t volId = 0, strategy = 0;
  return SsTestVol(transaction, name, &volId, nullptr, &strategy) == 0 && volId != 0 &&
         strategy == SS_STRATEGY_DISK;
}

int DefineVolume(tmTxnDesc* transaction, int lvId, const char* name, char* fullName) {
  char full[SS_LVM_NAME_SIZE] = {};
  int rc = Resolve(name, full, SS_RC_BAD_NAME);
  if (rc == 0) rc = LockUniverse(transaction);
  if (rc != 0) return rc;
  if (IsPoolVolume(transaction, full)) return SS_VOL_EXISTS;
  int kind = Classify(full);
  if (kind != 0) return kind;
  if (fullName != nullptr) std::memcpy(fullName, full, sizeof full);
  return MapLvm(lvmAddVol(lvId, full), lvId, false, full, "lvmAddVol");
}

int DefineCopy(tmTxnDesc* transaction, int lvId, const char* volumeName, const char* copyName, int acceptLarger,
               char* fullNames, int32_t* values) {
  char volume[SS_LVM_NAME_SIZE] = {}, copy[SS_LVM_NAME_SIZE] = {};
  int rc = Resolve(volumeName, volume, SS_RC_BAD_NAME);
  if (rc == 0) rc = Resolve(copyName, copy, SS_RC_BAD_COPY_NAME);
  if (rc == 0) rc = LockUniverse(transaction);
  if (rc != 0) return rc;
  if (Classify(volume) != (lvId == LVM_DB ? SS_RC_IS_DB_VOLUME : SS_RC_IS_LOG_VOLUME))
    return lvId == LVM_DB ? SS_RC_NOT_DB_VOLUME : SS_RC_NOT_LOG_VOLUME;
  if (IsPoolVolume(transaction, copy)) return SS_RC_COPY_IS_POOL_VOLUME;
  int kind = Classify(copy);
  if (kind == SS_RC_IS_DB_VOLUME) return SS_RC_COPY_IS_DB_VOLUME;
  if (kind == SS_RC_IS_LOG_VOLUME) return SS_RC_COPY_IS_LOG_VOLUME;
  if (fullNames != nullptr) {
    std::memcpy(fullNames, volume, sizeof volume);
    std::memcpy(fullNames + SS_LVM_NAME_SIZE, copy, sizeof copy);
  }
  int32_t process = 0, sizeDiff = 0;
  rc = lvmAddCopy(lvId, copy, volume, acceptLarger, &process, &sizeDiff);
  if (values != nullptr) {
    values[0] = process;
    values[1] = sizeDiff;
  }
  return MapLvm(rc, lvId, true, copy, "lvmAddCopy");
}

}  // namespace

int ssDefineDbVolume(tmTxnDesc* transaction, const char* name, char* fullName) {
  return DefineVolume(transaction, LVM_DB, name, fullName);
}
int ssDefineLogVolume(tmTxnDesc* transaction, const char* name, char* fullName) {
  return DefineVolume(transaction, LVM_LOG, name, fullName);
}
int ssDefineDbCopy(tmTxnDesc* transaction, const char* volume, const char* copy, int acceptLarger, char* fullNames,
                   int32_t* values) {
  return DefineCopy(transaction, LVM_DB, volume, copy, acceptLarger, fullNames, values);
}
int ssDefineLogCopy(tmTxnDesc* transaction, const char* volume, const char* copy, int acceptLarger,
                    char* fullNames, int32_t* values) {
  return DefineCopy(transaction, LVM_LOG, volume, copy, acceptLarger, fullNames, values);
}

namespace {

int DeleteVolume(tmTxnDesc* transaction, int lvId, const char* name, char* fullName, int32_t* value) {
  char full[SS_LVM_NAME_SIZE] = {};
  int rc = Resolve(name, full, SS_RC_BAD_NAME);
  if (rc == 0) rc = LockUniverse(transaction);
  if (rc != 0) return rc;
  if (fullName != nullptr) std::memcpy(fullName, full, sizeof full);
  bool db = lvId == LVM_DB;
  if (Classify(full) != (db ? SS_RC_IS_DB_VOLUME : SS_RC_IS_LOG_VOLUME))
    return db ? SS_RC_NOT_DB_VOLUME : SS_RC_NOT_LOG_VOLUME;
  int32_t process = 0;
  rc = lvmDelVol(full, &process);
  if (value != nullptr) *value = process;
  switch (rc) {
    case 0: return 0;
    case 26: return SS_RC_NO_SPACE;
    case 27: return SS_RC_VOLUME_IN_USE;
    case 41: case 42: case 43: case 44: case 45: case 46: return db ? SS_RC_DB_BUSY : SS_RC_LOG_BUSY;
    case 60: return SS_RC_NO_THREAD;
    default: OUT_DIAG("Received error %d from lvmDelVol.~", rc); return SS_RC_INTERNAL;
  }
}

// A reduction is refused while the recovery log is in roll-forward mode.
int ReduceAllowed(tmTxnDesc* transaction) {
  int rc = LockUniverse(transaction);
  if (rc != 0) return rc;
  return icGetLogMode() == 2 ? SS_RC_ROLLFORWARD : 0;
}

}  // namespace

int ssDeleteDbVolume(tmTxnDesc* transaction, const char* name, char* fullName, int32_t* value) {
  return DeleteVolume(transaction, LVM_DB, name, fullName, value);
}
int ssDeleteLogVolume(tmTxnDesc* transaction, const char* name, char* fullName, int32_t* value) {
  return DeleteVolume(transaction, LVM_LOG, name, fullName, value);
}

int ssReduceDb(tmTxnDesc* transaction, int megabytes, int32_t* value) {
  int rc = ReduceAllowed(transaction);
  if (rc != 0) return rc;
  int32_t process = 0;
  rc = dbReduce(megabytes, &process);
  if (value != nullptr) *value = process;
  return MapEngineAnswer(rc, kDbReduceAnswers, "dbReduce");
}

int ssReduceLog(tmTxnDesc* transaction, int megabytes, int32_t* value) {
  int rc = ReduceAllowed(transaction);
  if (rc != 0) return rc;
  int32_t process = 0;
  rc = logReduce(megabytes, &process);
  if (value != nullptr) *value = process;
  return MapEngineAnswer(rc, kLogReduceAnswers, "logReduce");
}

int ssQueryLog(tmTxnDesc*, SsQueryLog* out) {
  std::memset(out, 0, sizeof(*out));
  int32_t available = lvmQueryAvailable(LVM_LOG);
  int32_t assigned = lvmQueryAssigned(LVM_LOG);
  int32_t usable = 0, used = 0, maxUsed = 0, reducible = 0;
  logQueryUsage(&usable, &used, &maxUsed, &reducible, &out->poolPages, &out->poolUtil, &out->poolWait,
                &out->consumedMb, &out->consumedReset);
  out->availableMb = PagesToMb(available);
  out->assignedMb = PagesToMb(assigned);
  out->maxExtendMb = PagesToMb(available - assigned);
  out->maxReduceMb = PagesToMb(reducible);
  out->pageSize = 4096;
  out->usablePages = usable;
  out->usedPages = used;
  out->volumes = lvmQueryVolCount(LVM_LOG);
  out->pctUtilized = usable > 0 ? used * 100.0 / usable : 0;
  out->maxPctUtilized = usable > 0 ? maxUsed * 100.0 / usable : 0;
  return 0;
}

int ssExtendDb(tmTxnDesc*, int megabytes, int32_t* value) {
  int32_t process = 0;
  int rc = dbExtend(megabytes, &process);
  if (value != nullptr) *value = process;
  return MapEngineAnswer(rc, kDbExtendAnswers, "dbExtend");
}

int ssExtendLog(tmTxnDesc*, int megabytes, int32_t* value, OutputStream* stream) {
  // Without a stream to report to nobody waits: the extension runs in the
  // background as a process of its own.
  int32_t process = 0;
  int rc = logExtend(stream == nullptr ? 1 : 0, megabytes, &process, stream);
  if (value != nullptr) *value = process;
  return MapEngineAnswer(rc, kLogExtendAnswers, "logExtend");
}

int ssOpenQueryLogVolume(tmTxnDesc*, ssLvmQueryDesc* query) {
  std::memset(&query->lvmQuery, 0, sizeof(query->lvmQuery));
  query->lvmQuery.lvId = LVM_LOG;
  return lvmQueryVolOpen(&query->lvmQuery) == 0 ? 0 : 1;
}
int ssGetNextLogVolume(ssLvmQueryDesc* query) { return ssGetNextDbVolume(query); }
int ssCloseQueryLogVolume(ssLvmQueryDesc*) { return 0; }

int ssQueryDb(tmTxnDesc*, SsQueryDb* out) {
  std::memset(out, 0, sizeof(*out));
  int32_t available = lvmQueryAvailable(LVM_DB);
  int32_t assigned = lvmQueryAssigned(LVM_DB);
  out->availableMb = PagesToMb(available);
  out->assignedMb = PagesToMb(assigned);
  out->maxExtendMb = PagesToMb(available - assigned);
  int32_t used = 0, maxUsed = 0, reducible = 0;
  uint32_t frames = 0, requests = 0;
  double hit = 0, wait = 0;
  dbQueryUsage(&used, &maxUsed, &reducible, &frames, &requests, &hit, &wait);
  out->maxReduceMb = PagesToMb(reducible);
  out->pageSize = 4096;
  out->usablePages = assigned;
  out->usedPages = used;
  out->volumes = lvmQueryVolCount(LVM_DB);
  out->pctUtilized = assigned > 0 ? used * 100.0 / assigned : 0;
  out->maxPctUtilized = assigned > 0 ? maxUsed * 100.0 / assigned : 0;
  return 0;
}
