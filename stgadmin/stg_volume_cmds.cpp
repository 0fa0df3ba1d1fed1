// DEFINE, UPDATE and QUERY VOLUME for storage pool volumes, the creation of
// a volume file by a background format process with its status, cancel and
// count callbacks, the definition step that runs once the file is ready, the
// disk-pool test and the SQL view VOLUMES. See stgadmin/README.md.
#include <cstring>
#include <string>
#include <vector>

#include "contract/adm.h"
#include "database/bd.h"
#include "kernel/date.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/proc.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "sql/sql.h"
#include "stgadmin/stgadm.h"
#include "stgadmin/stgadm_int.h"
#include "storage/ss.h"

using namespace stg;

namespace {

// These two numbers are the values of the `strategy` field tested throughout this file. Code that
// tests for only one of them must still cope with a value that is neither.
constexpr int kDisk = 10;
constexpr int kSequential = 30;
// Handed to ssUpdateVolAccess when no ORMSTATE was entered. It has to differ from 0, because 0 is
// a real state here: the one an empty ORMSTATE value selects.
constexpr int16_t kNoOffsiteState = -999;


// Messages and the process name both need a command name, so a request whose commandName is empty
// is reported as DEFINE VOLUME.
const char* CommandOf(const FormatVolumeRequest* request) {
  return request->commandName[0] != '\0' ? request->commandName : "DEFINE VOLUME";
}

void SayTo(const FormatVolumeRequest* request, int number) {
  outTextf(request->stream, number, CommandOf(request));
}
void SayTo(const FormatVolumeRequest* request, int number, const char* insert) {
  outTextf(request->stream, number, CommandOf(request), insert);
}

}  // namespace

// ---------------------------------------------------------------------------
// The definition of a formatted (or existing) volume file
// ---------------------------------------------------------------------------

int AdmDoDefineVolume(FormatVolumeRequest* request) {
  // Runs the definition in a transaction of its own, which every path past the begin either ends
  // or aborts. The request is never freed here; it stays with the caller.
  if (request == nullptr) return RC_ERROR;
  tmTxnDesc* txn = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &txn) != TM_OK || txn == nullptr) {
    outTextf(request->stream, 2001);
    return RC_NOMEMORY;
  }
  // Zero-filled so that an empty first byte after the call means no full name was returned. The
  // name as entered is then used in its place.
  std::vector<char> full(SS_QUERY_VOL_NAME_SIZE, '\0');
  char className[32] = {};
  int rc = ssDefineVolume(txn, request->adminName, request->poolName, request->volumeName, request->access,
                          request->location[0] != '\0' ? request->location : nullptr, full.data(), className);
  if (rc == 0) {
    // The request of a running format process keeps the name as entered:
    // its status callback may read it from another thread.
    const char* defined = full[0] != '\0' ? full.data() : request->volumeName;
    // A request without a process has no status callback reading it, so the full name can replace
    // the entered one. Otherwise `defined` points into the local buffer, which lives long enough
    // for the message below.
    if (request->processNumber == 0) {
      if (full[0] != '\0') StrCopyCut(request->volumeName, sizeof request->volumeName, full.data());
      defined = request->volumeName;
    }
    StrCopyCut(request->devClassName, sizeof request->devClassName, className);
    char tid[TM_TSN_TEXT_SIZE] = "";
    // The transaction's id is turned into text before tmEnd, because the failure messages below
    // need it when the transaction is already over.
    tmPrtTid(txn, tid);
    // The volume is reported defined only once its definition is committed.
    int end = tmEnd(txn);
    if (end == TM_ABORTED) {
      outTextf(request->stream, 2183, tid);
      return RC_ERROR;
    }
    // Neither failing outcome of tmEnd is followed by tmAbort: the transaction was handed to tmEnd
    // and is not touched again.
    if (end != TM_OK) {
      outTextf(request->stream, 107, __FILE__, __LINE__, tid);
      return RC_ERROR;
    }
    outTextf(request->stream, 2206, defined, request->poolName, request->devClassName);
    return RC_OK;
  }
  // The definition failed, so the transaction is dropped before any message goes out. volumeName
  // is still as entered, since only the success path replaces it.
  tmAbort(txn);
  const char* name = request->volumeName;
  // Turns the storage result into a message and a command return code. For example 142, 143 and
  // 144 have different messages but all return RC_EXISTS, and a result not listed gives message
  // 2032 and RC_ERROR.
  switch (rc) {
    case 140: outTextf(request->stream, 2346, CommandOf(request), name, className); return RC_SYNTAX;
    case 142: SayTo(request, 2400, name); return RC_EXISTS;
    case 143: SayTo(request, 2430, name); return RC_EXISTS;
    case 144: SayTo(request, 2441, name); return RC_EXISTS;
    case 148: SayTo(request, 2404, name); return RC_NOTAVAILABLE;
    case 160: SayTo(request, 2348, "OFFSITE"); return RC_SYNTAX;
    case SS_LOCK_REFUSED: SayTo(request, 2033); return RC_NOLOCK;
    case SS_MEMORY: SayTo(request, 2026); return RC_NOMEMORY;
    case SS_LOG_FULL: SayTo(request, 2027); return RC_NOLOG;
    case SS_DB_FULL: SayTo(request, 2028); return RC_NODB;
    case 321: SayTo(request, 2380, request->poolName); return RC_NOTFOUND;
    default: SayTo(request, 2032); return RC_ERROR;
  }
}

// ---------------------------------------------------------------------------
// The format process and its callbacks
// ---------------------------------------------------------------------------

int AdmQueryFormatVolume(int32_t, void* data, char* status) {
  // Builds the process's status line from two messages, one for the state and one naming the
  // volume. The caller's buffer must hold OUT_MAX_MESSAGE + 1 bytes.
  auto* request = static_cast<FormatVolumeRequest*>(data);
  if (request == nullptr || status == nullptr) return 0;
  // A cancel request is written into the state again on each query. If the format thread stored a
  // later state over the cancel, the status still shows the cancel.
  if (__atomic_load_n(&request->cancelRequested, __ATOMIC_ACQUIRE) != 0)
    __atomic_store_n(&request->state, static_cast<int32_t>(PS_FMT_CANCEL), __ATOMIC_RELEASE);
  int32_t state = __atomic_load_n(&request->state, __ATOMIC_ACQUIRE);
  // States 1 to 7 map to messages 2492 to 2498, so state 3 gives 2494. A value outside that range
  // gives 2499.
  int first = state >= 1 && state <= 7 ? 2491 + state : 2499;
  char text[OUT_MAX_MESSAGE + 1];
  char name[OUT_MAX_MESSAGE + 1];
  int n = outFmtMsgf(text, first);
  int m = outFmtMsgf(name, 24930, request->volumeName);
  // The returned lengths limit how much of each text is copied, and snprintf cuts the joined text
  // to the buffer size. Two long messages therefore cannot run past the end of `status`.
  std::snprintf(status, OUT_MAX_MESSAGE + 1, "%.*s%.*s", n, text, m, name);
  return 0;
}

// Only leaves a mark and returns at once; it does not wait for the format to stop. The flag is
// stored before the state, and AdmQueryFormatVolume restores the state from the flag if it gets
// overwritten.
int AdmCancelFormatVolume(int32_t, void* data, const char*) {
  auto* request = static_cast<FormatVolumeRequest*>(data);
  if (request == nullptr) return 0;
  // The format thread reads both words between writes.
  __atomic_store_n(&request->cancelRequested, 1, __ATOMIC_RELEASE);
  __atomic_store_n(&request->state, static_cast<int32_t>(PS_FMT_CANCEL), __ATOMIC_RELEASE);
  return 0;
}

int AdmQueryFormatVolumeCount(int32_t, void* data, int32_t* items, HiLo64* bytes) {
  auto* request = static_cast<FormatVolumeRequest*>(data);
  if (request == nullptr) return 0;
  // The count is all or nothing: one volume and its bytes while formatResult is 0, otherwise zero
  // for both. Either output pointer may be null.
  bool ok = request->formatResult == 0;
  if (items != nullptr) *items = ok ? 1 : 0;
  if (bytes != nullptr) *bytes = ok ? request->bytesFormatted : HiLo64{0, 0};
  return 0;
}

namespace {

// AdmCreateVolume, with the process number in *started as soon as it is
// known (a background request may be gone by the time this returns).
int CreateVolume(FormatVolumeRequest* request, int32_t* started) {
  *started = 0;
  // Ownership depends on `background`. A background request is freed here on failure and passes to
  // the format process on success, while a foreground request stays with the caller on every path.
  if (request == nullptr) return RC_ERROR;
  // Copied to a local because the test after the thread has started must not read the request,
  // which may no longer exist by then.
  const bool background = request->background != 0;
  int32_t number = 0;
  // The process is registered before the thread starts, so that its number and its status, cancel
  // and count callbacks exist when formatting begins. The request is the data pointer the
  // callbacks receive.
  int rc = procBeginProcess(CommandOf(request), request, AdmQueryFormatVolume, AdmCancelFormatVolume,
                            AdmQueryFormatVolumeCount, &number, CommandOf(request), request->stream);
  if (rc != 0) {
    SayTo(request, 2026);
    if (background) PK_FREE(request);
    return RC_NOMEMORY;
  }
  // Must be set before the thread starts. AdmDoDefineVolume reads a nonzero number as a sign that
  // callbacks may be looking at the volume name.
  request->processNumber = number;
  *started = number;
  int thread = 0;
  rc = pkBeginNamedThread(psFormatVolumeThread, request, nullptr, &thread, "psFormatVolumeThread");
  if (rc != 0) {
    outRptf(request->stream, 2025, CommandOf(request));
    // The process is ended before the request is freed, since its callbacks were registered with a
    // pointer to that request.
    procEndProcess(number, 0);
    if (background) PK_FREE(request);
    return RC_ERROR;
  }
  if (background) {
    // From here on the request is the format process's.
    pkDetachThread(thread);
    return 0;
  }
  // In the foreground the caller waits for the thread and ends the process itself. The two
  // conventions are opposite: thread result 0 is success, but procEndProcess is given 1 for it.
  uint32_t result = pkJoinThread(thread);
  procEndProcess(number, result == 0 ? 1 : 0);
  return result == 0 ? 0 : RC_NOTAVAILABLE;
}

}  // namespace

// For callers that don't need the process number. The ownership rules of CreateVolume apply
// unchanged, so a background request must not be used after this call.
int AdmCreateVolume(FormatVolumeRequest* request) {
  int32_t number = 0;
  return CreateVolume(request, &number);
}

// As AdmCreateVolume, but `number` receives the process number. It is 0 when no process could be
// begun.
int stg::AdmCreateVolumeNumbered(FormatVolumeRequest* request, int32_t* number) {
  return CreateVolume(request, number);
}

// Sets *flag to 1 if the first pool matching the name has the disk strategy. A name that matches
// nothing leaves 0 and still returns RC_OK, so the caller can't tell a missing pool from a
// sequential one.
int IsDiskStgPool(admCmdDesc* command, const char* pool, int* flag) {
  *flag = 0;
  tmTxnDesc* txn = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &txn) != TM_OK || txn == nullptr) {
    outTextf(command->outputStream, 2001);
    return RC_NOMEMORY;
  }
  auto* q = static_cast<PoolQueryRecord*>(PK_ALLOC(sizeof(PoolQueryRecord)));
  if (q == nullptr) {
    tmAbort(txn);
    return CommonResult(command, SS_MEMORY);
  }
  // The whole record is zeroed before the open, so every field not set here starts as zero or
  // null. The test of copyPools further down relies on this.
  std::memset(static_cast<void*>(q), 0, sizeof *q);
  q->pattern = pool;
  int rc = OpenPoolQuery(txn, q);
  if (rc != 0) {
    PK_FREE(q);
    tmAbort(txn);
    // The pool query has result codes of its own. They are translated into the storage codes
    // CommonResult is given elsewhere in this file, and anything else becomes -1.
    return CommonResult(command, rc == kPoolLockRefused ? SS_LOCK_REFUSED : rc == kPoolNoMemory ? SS_MEMORY : -1);
  }
  if (NextPool(q) == 0 && q->pool.strategy == kDisk) *flag = 1;
  ClosePoolQuery(q);
  // copyPools is a separate allocation reached only through the record, so it has to be freed
  // after the close and before the record itself.
  if (q->copyPools != nullptr) PK_FREE(q->copyPools);
  PK_FREE(q);
  tmEnd(txn);
  return RC_OK;
}

// ---------------------------------------------------------------------------
// DEFINE VOLUME
// ---------------------------------------------------------------------------

int AdmDefineVolume(admCmdDesc* command) {
  // Checks all operands first and only then allocates the request. Without FORMATSIZE the volume
  // is defined at once in this thread; with it, the file is formatted through CreateVolume.
  std::string pool;
  int rc = PoolOperand(command, 4, &pool);
  if (rc != RC_OK) return rc;
  const char* volume = command->tokens[3];
  size_t length = std::strlen(volume);
  // The zero test has to come first, because the tests for a trailing blank or tab index the last
  // character. Accepted names are 1 to 4096 characters long.
  if (length == 0 || length > 4096 || volume[length - 1] == ' ' || volume[length - 1] == '\t') {
    Say(command, 2345, volume);
    return RC_SYNTAX;
  }
  int32_t access = 0;
  std::string location, formatSize;
  bool sized = false;
  int wait = 0;
  for (int i = command->firstKeyword; i < command->tokenCount; ++i) {
    char *keyword = nullptr, *value = nullptr;
    if (int rc = KeywordAndValue(command, i, &keyword, &value); rc != RC_OK) return rc;
    // Upper changes the token in place, so the text as typed is saved first. LOCATION keeps its
    // upper and lower case only because it is taken from this copy.
    const std::string raw = value;
    Upper(value);
    if (Is(keyword, "ACCESS", 3)) {
      if (Is(value, "READWRITE", 5)) access = 0;
      else if (Is(value, "READONLY", 5)) access = 1;
      else if (Is(value, "UNAVAILABLE", 4)) access = 2;
      else if (Is(value, "OFFSITE", 2)) access = 3;
      else return BadParameter(command, value);
    } else if (Is(keyword, "LOCATION", 2)) {
      if (raw.size() > 255) {
        outTextf(command->outputStream, 2173, command->commandName, 255);
        return RC_SYNTAX;
      }
      location = raw;
    } else if (Is(keyword, "FORMATSIZE", 1) && psFmtVolCreateAllowed()) {
      size_t n = raw.size();
      // The size is checked as text and passed on as text, so no number can overflow here. One
      // wrong character, as in "12a", turns the flag false for good, and an empty value fails on
      // length.
      bool digits = n >= 1 && n <= 1024;
      for (char c : raw) digits = digits && c >= '0' && c <= '9';
      if (!digits) return BadParameter(command, value);
      formatSize = raw;
      sized = true;
    } else if (Is(keyword, "FOREGROUND", 2) || Is(keyword, "WAIT", 1)) {
      if (Is(value, "YES", 1)) wait = 1;
      else if (Is(value, "NO", 1)) wait = 0;
      else return BadParameter(command, value);
    } else {
      return BadParameter(command, keyword);
    }
  }
  // Waiting is refused for the server console and where volume creation is not allowed. The test
  // looks only at `wait`, so it also applies when no FORMATSIZE was given.
  if (wait != 0 && (std::strcmp(command->adminName, "SERVER_CONSOLE") == 0 || !psFmtVolCreateAllowed())) {
    Say(command, 2043);
    return RC_SYNTAX;
  }
  // From here until the hand-over at the end this function owns the request, and each early return
  // has to free it.
  FormatVolumeRequest* request = NewFormatRequest(command, PS_FILE_POOLVOL, formatSize.c_str(), volume);
  if (request == nullptr) return RC_NOMEMORY;
  request->access = access;
  StrCopyCut(request->poolName, sizeof request->poolName, pool.c_str());
  StrCopyCut(request->location, sizeof request->location, location.c_str());
  // No size means there is nothing to format. The file is taken as it is, and the definition runs
  // synchronously with its result returned to the command.
  if (!sized) {
    rc = AdmDoDefineVolume(request);
    PK_FREE(request);
    return rc;
  }
  int disk = 0;
  if (IsDiskStgPool(command, pool.c_str(), &disk) != RC_OK) {
    PK_FREE(request);
    return RC_ERROR;
  }
  // Only volumes of disk pools are formatted here. A pool with strategy 30, or one that was not
  // found, leaves `disk` at 0 and ends with message 2359.
  if (disk == 0) {
    PK_FREE(request);
    Say(command, 2359, volume);
    return RC_SYNTAX;
  }
  // The request is given away with this call and must not be touched afterwards, because with
  // WAIT=NO it may belong to a running format process.
  return RunFormatRequest(command, request, wait != 0, CreateVolume);
}

// ---------------------------------------------------------------------------
// Filters of UPDATE and QUERY VOLUME
// ---------------------------------------------------------------------------

namespace {

// Status words of the filters: bit 0 ONLINE, 1 OFFLINE (disk status 0, 1);
// bits 2 EMPTY, 3 FILLING, 4 FULL, 5 PENDING (sequential status 0 to 3).
// The bits of a comma list of words, `bitOf` giving each word's bit (-1: a
// word not known): false for a word not known or an empty list.
template <typename BitOf>
bool ListMask(const char* value, uint32_t* mask, BitOf bitOf) {
  // Works on a copy because the list reader moves a cursor through writable text. `item` is as
  // large as the whole text, so a list of one long word still fits.
  std::string text = value;
  std::string item(text.size() + 1, '\0');
  char* cursor = text.data();
  *mask = 0;
  while (GetListItem(&cursor, item.data()) != nullptr) {
    // A word given twice sets the same bit again and does no harm. As a status list, "ONLINE,FULL"
    // gives bits 0 and 4, a mask of 17.
    const int bit = bitOf(Upper(item.data()));
    if (bit < 0) return false;
    *mask |= 1u << bit;
  }
  return *mask != 0;
}

// The bit numbers returned here must agree with the ones Passes computes from a volume's strategy
// and status. Change both together.
bool StatusList(const char* value, uint32_t* mask) {
  return ListMask(value, mask, [](const char* w) {
    if (Is(w, "ONLINE", 2)) return 0;
    if (Is(w, "OFFLINE", 2)) return 1;
    if (Is(w, "EMPTY", 3)) return 2;
    if (Is(w, "FILLING", 3)) return 3;
    if (Is(w, "FULL", 3)) return 4;
    if (Is(w, "PENDING", 3)) return 5;
    return -1;
  });
}

// Leaves *access untouched when the word is not known. DESTROYED is accepted here, for UPDATE and
// the filters, while DEFINE VOLUME has its own list that stops at OFFSITE.
bool AccessValue(const char* w, int32_t* access) {
  if (Is(w, "READWRITE", 5)) *access = 0;
  else if (Is(w, "READONLY", 5)) *access = 1;
  else if (Is(w, "UNAVAILABLE", 4)) *access = 2;
  else if (Is(w, "OFFSITE", 2)) *access = 3;
  else if (Is(w, "DESTROYED", 3)) *access = 4;
  else return false;
  return true;
}

// The access number is itself the bit number, so "READONLY,OFFSITE" gives bits 1 and 3, a mask of
// 10.
bool AccessList(const char* value, uint32_t* mask) {
  return ListMask(value, mask, [](const char* w) {
    int32_t access = 0;
    return AccessValue(w, &access) ? static_cast<int>(access) : -1;
  });
}

// A filter keyword's list of access or status words: RC_OK with its bits,
// or message 2020 naming the keyword (no value) or the value.
int FilterList(admCmdDesc* command, const char* keyword, const char* value, bool (*list)(const char*, uint32_t*),
               uint32_t* mask) {
  if (value[0] == '\0') return BadParameter(command, keyword);
  if (!list(value, mask)) return BadParameter(command, value);
  return RC_OK;
}

// A copy of one query result that owns its strings. It stays valid after the query record has been
// refilled, closed or freed, which lets UPDATE VOLUME work through the rows later.
struct VolumeRow {
  std::string name, pool, className, location, admin;
  int32_t poolId = 0, access = 0, strategy = 0, status = 0;
  double capacity = 0, pctUsed = 0, pctReclaim = 0;
  unsigned char date[6] = {};
  // Sequential volumes.
  int32_t scratch = 0, errorState = 0, numSides = 0, timesMounted = 0, writePass = 0, writeErrors = 0,
          readErrors = 0;
  PackedDate lastWriteDate{}, lastReadDate{}, pendingDate{};
};

// A mask of 0 means the filter was not given and lets everything through. The range tests come
// before the shifts, so an unexpected access or status value fails the filter and is never used as
// a shift count.
bool Passes(const VolumeRow& v, uint32_t accessMask, uint32_t statusMask) {
  if (accessMask != 0 && (v.access < 0 || v.access > 4 || (accessMask & (1u << v.access)) == 0)) return false;
  if (statusMask != 0) {
    // Disk status 0 and 1 become bits 0 and 1, and sequential status 0 to 3 becomes bits 2 to 5. A
    // sequential volume with status 2 gets bit 4 and passes a mask of 17; any other strategy keeps
    // -1 and fails.
    int bit = -1;
    if (v.strategy == kDisk && v.status >= 0 && v.status <= 1) bit = v.status;
    else if (v.strategy == kSequential && v.status >= 0 && v.status <= 3) bit = 2 + v.status;
    if (bit < 0 || (statusMask & (1u << bit)) == 0) return false;
  }
  return true;
}

VolumeRow RowOf(const VolumeQuery& q) {
  VolumeRow v;
  v.name = q.volName;
  v.pool = q.poolName;
  v.className = q.className;
  v.location = q.location;
  v.admin = q.admin;
  v.poolId = q.poolId;
  v.access = q.access;
  v.strategy = q.strategy;
  v.status = q.status;
  v.capacity = q.capacity;
  v.pctUsed = q.pctUsed;
  v.pctReclaim = q.pctReclaim;
  v.scratch = q.scratch;
  v.errorState = q.errorState;
  v.numSides = q.numSides;
  v.timesMounted = q.timesMounted;
  v.writePass = q.writePass;
  v.writeErrors = q.writeErrors;
  v.readErrors = q.readErrors;
  v.lastWriteDate = q.lastWriteDate;
  v.lastReadDate = q.lastReadDate;
  v.pendingDate = q.pendingDate;
  // The change date stays in its packed byte form and is decoded with DateFromBytes only when it
  // is shown.
  std::memcpy(v.date, q.date, sizeof v.date);
  return v;
}

// The volumes the patterns select, read in a transaction of their own that
// has ended (and released its locks) when this returns: 0, or a storage
// result.
int CollectVolumes(const char* volPattern, const char* poolPattern, const char* classPattern,
                   std::vector<VolumeRow>* rows) {
  // Rows are appended to the caller's vector. After a nonzero result the vector may hold part of
  // the volumes and should not be used.
  tmTxnDesc* txn = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &txn) != TM_OK || txn == nullptr) return SS_MEMORY;
  auto* q = static_cast<VolumeQuery*>(PK_ALLOC(sizeof(VolumeQuery)));
  if (q == nullptr) {
    tmAbort(txn);
    return SS_MEMORY;
  }
  std::memset(static_cast<void*>(q), 0, sizeof *q);
  q->volPattern = volPattern;
  q->poolPattern = poolPattern;
  q->classPattern = classPattern;
  int rc = ssOpenQueryVolume(txn, q);
  if (rc == 0) {
    while ((rc = ssGetNextVolume(q)) == 0) rows->push_back(RowOf(*q));
    // End of query is the normal way out of the loop and becomes 0. Another code is kept and
    // returned after the query has been closed.
    if (rc == SS_END_OF_QUERY) rc = 0;
    ssCloseQueryVolume(q);
  }
  PK_FREE(q);
  tmEnd(txn);
  return rc;
}

bool HasWildcard(const char* name) { return std::strchr(name, '*') != nullptr || std::strchr(name, '?') != nullptr; }

// Always returns the value, even when it is over 30 characters, and reports the error only through
// *rc. That is not written on success, so the caller must set it to RC_OK first and test it
// afterwards.
std::string PatternValue(admCmdDesc* command, char* value, int tooLong, int* rc) {
  Upper(value);
  if (std::strlen(value) > 30) {
    Say(command, tooLong, value);
    *rc = RC_SYNTAX;
  }
  return value;
}

}  // namespace

// ---------------------------------------------------------------------------
// UPDATE VOLUME
// ---------------------------------------------------------------------------

int AdmUpdateVolume(admCmdDesc* command) {
  if (int rc = Positionals(command, 3, 3); rc != RC_OK) return rc;
  int rc = Authority(command, admAuthOperator(command));
  if (rc != RC_OK) return rc;
  const char* entered = command->tokens[2];
  if (std::strlen(entered) > 4096) {
    Say(command, 2345, entered);
    return RC_SYNTAX;
  }
  std::string volume = entered;
  // A plain name is resolved to one full name, so ambiguous and unknown names get their own
  // messages. A name with * or ? goes to the query as a pattern, and if it matches nothing the
  // command ends with message 2212.
  if (!HasWildcard(entered)) {
    std::vector<char> full(SS_QUERY_VOL_NAME_SIZE, '\0');
    tmTxnDesc* txn = nullptr;
    if (tmBeginNamed(__FILE__, __LINE__, &txn) != TM_OK || txn == nullptr) return CommonResult(command, SS_MEMORY);
    rc = ssResolveVolName(txn, entered, full.data());
    // Ended before the result is looked at, so none of the returns below leaves the transaction
    // open.
    tmEnd(txn);
    if (rc == SS_AMBIGUOUS_VOL) return Say(command, 2347, entered), RC_NOTFOUND;
    if (rc == SS_VOL_NOT_FOUND) return Say(command, 2401, entered), RC_NOTFOUND;
    if (rc != 0) return CommonResult(command, rc == SS_LOCK_REFUSED ? rc : -1);
    volume = full.data();
  }
  // -1 stands for ACCESS not given. The checks after the loop and the update call all test for it.
  int32_t access = -1;
  std::string location, poolPattern, classPattern, ormStateText, accessText;
  bool locationGiven = false, stateGiven = false, dateGiven = false, timeGiven = false;
  uint32_t accessMask = 0, statusMask = 0;
  int preview = 0;
  int16_t state = kNoOffsiteState;
  PackedDate offsite{};
  // Starts from the current local time, so whatever ORMDATE and ORMTIME leave out is filled from
  // now. With ORMDATE alone the time of day stays the current one.
  LocalDate(&offsite);
  std::string ormDate, ormTime;
  for (int i = command->firstKeyword; i < command->tokenCount; ++i) {
    char *keyword = nullptr, *value = nullptr;
    if (int rc = KeywordAndValue(command, i, &keyword, &value); rc != RC_OK) return rc;
    const std::string raw = value;
    Upper(value);
    // Collects errors from the helpers that have already written their message. It is tested once
    // at the bottom of the loop.
    int bad = RC_OK;
    if (Is(keyword, "ACCESS", 3)) {
      if (!AccessValue(value, &access)) return BadParameter(command, value);
      accessText = value;
    } else if (Is(keyword, "LOCATION", 2)) {
      if (raw.size() > 255) {
        outTextf(command->outputStream, 2173, command->commandName, 255);
        return RC_SYNTAX;
      }
      location = raw;
      locationGiven = true;
    } else if (Is(keyword, "WHERESTGPOOL", 8)) {
      poolPattern = PatternValue(command, value, 2340, &bad);
    } else if (Is(keyword, "WHEREDEVCLASS", 8)) {
      classPattern = PatternValue(command, value, 2343, &bad);
    } else if (Is(keyword, "WHEREACCESS", 8)) {
      bad = FilterList(command, keyword, value, AccessList, &accessMask);
    } else if (Is(keyword, "WHERESTATUS", 7)) {
      bad = FilterList(command, keyword, value, StatusList, &statusMask);
    } else if (Is(keyword, "PREVIEW", 1)) {
      if (Is(value, "YES", 1)) preview = 1;
      else if (Is(value, "NO", 1)) preview = 0;
      else return BadParameter(command, value);
    } else if (Is(keyword, "ORMSTATE", 5)) {
      // An empty value is valid and means state 0. `stateGiven` is needed as well, because it
      // makes an empty ORMSTATE count as something to change.
      if (value[0] == '\0') state = 0;
      else if (Is(value, "COURIER", 3)) state = 3;
      else if (Is(value, "COURIERRETRIEVE", 8)) state = 6;
      else return Say(command, 6643, keyword, value), RC_SYNTAX;
      ormStateText = value;
      stateGiven = true;
    } else if (Is(keyword, "ORMDATE", 4)) {
      ormDate = value;
      dateGiven = true;
    } else if (Is(keyword, "ORMTIME", 4)) {
      ormTime = value;
      timeGiven = true;
    } else {
      return BadParameter(command, keyword);
    }
    if (bad != RC_OK) return bad;
  }
  // At least one option that changes something is required. PREVIEW and the WHERE filters don't
  // count.
  if (access < 0 && !locationGiven && !stateGiven && !dateGiven && !timeGiven) {
    Say(command, 2031);
    return RC_SYNTAX;
  }
  // The two courier states go only with access OFFSITE (3) or with no ACCESS at all.
  // ORMSTATE=COURIER with ACCESS=READONLY has state 3 and access 1, so it is refused with message
  // 6694.
  if ((state == 3 || state == 6) && access >= 0 && access != 3) {
    Say(command, 6694, ormStateText.c_str(), accessText.c_str());
    return RC_SYNTAX;
  }
  // Date and time are parsed after the loop so that the order of the keywords doesn't matter. Only
  // year, month and day are taken over; the time already in `offsite` stays.
  if (dateGiven) {
    PackedDate d = offsite;
    if (ParseDate(ormDate.c_str(), &d) != 0) return Say(command, 2628, ormDate.c_str()), RC_SYNTAX;
    offsite.year = d.year, offsite.mon = d.mon, offsite.day = d.day;
  }
  if (timeGiven) {
    PackedDate d = offsite;
    if (ParseTime(ormTime.c_str(), &d) != 0) return Say(command, 2629, ormTime.c_str()), RC_SYNTAX;
    // The whole value is taken here, not just the time fields, so a change ParseTime makes to the
    // date is kept too.
    offsite = d;
  }
  // Any one of the three options sends the date bytes to the update. With only ORMDATE or ORMTIME
  // the state passed along is still kNoOffsiteState.
  const bool offsiteGiven = stateGiven || dateGiven || timeGiven;
  unsigned char offsiteBytes[PACKED_DATE_LENGTH + 1] = {};
  DateToBytes(offsite, offsiteBytes);
  // The volumes are read first, in a transaction that has ended before the
  // first update: an update never waits on the query's own locks.
  std::vector<VolumeRow> rows;
  rc = CollectVolumes(volume.c_str(), poolPattern.empty() ? nullptr : poolPattern.c_str(),
                      classPattern.empty() ? nullptr : classPattern.c_str(), &rows);
  if (rc != 0) return CommonResult(command, rc == SS_LOCK_REFUSED ? rc : -1);
  int changed = 0;
  for (const VolumeRow& v : rows) {
    if (!Passes(v, accessMask, statusMask)) continue;
    // Without ACCESS only the location or offsite data would change, and disk volumes are passed
    // over for that without a message.
    if (access < 0 && v.strategy == kDisk) continue;
    tmTxnDesc* txn = nullptr;
    // Each volume is updated in its own transaction. When the command stops early, the volumes
    // already committed stay changed.
    if (tmBeginNamed(__FILE__, __LINE__, &txn) != TM_OK || txn == nullptr) {
      outMsgf(2029, command->commandName);
      Say(command, 2026);
      return RC_NOMEMORY;
    }
    // When ACCESS was not entered, the access value read by CollectVolumes is passed back in.
    // Location and offsite data are null when not given.
    rc = ssUpdateVolAccess(txn, command->adminName, v.name.c_str(), access >= 0 ? access : v.access,
                           locationGiven ? location.c_str() : nullptr,
                           offsiteGiven ? reinterpret_cast<const char*>(offsiteBytes) : nullptr,
                           offsiteGiven ? state : kNoOffsiteState);
    // Results 0 and 164 both count as an update and are both committed. They differ only in the
    // message, which for 164 also names the pool.
    if (rc == 0 || rc == 164) {
      if (rc == 0) outTextf(command->outputStream, 2207, v.name.c_str());
      else outTextf(command->outputStream, 2208, v.name.c_str(), v.pool.c_str());
      ++changed;
      // A preview carries out the real update and then drops it, so it reports the same results as
      // a real run. It has counted the volume already, which keeps message 2212 away.
      if (preview != 0) {
        tmAbort(txn);
        continue;
      }
      int end = tmEnd(txn);
      if (end != TM_OK) {
        Say(command, end == TM_ABORTED ? 2185 : 2032);
        return RC_NOTXN;
      }
      continue;
    }
    tmAbort(txn);
    switch (rc) {
      // `continue` inside the switch goes on with the next volume of the outer loop. These four
      // results skip the volume silently and the ones below skip it with a message, while anything
      // unlisted ends the command.
      case 145: case 152: case 162: case 166: continue;
      case 153: Say(command, 2423, v.name.c_str()); continue;
      case 154: Say(command, 2405, v.name.c_str()); continue;
      case 160: Say(command, 2117, v.name.c_str()); continue;
      case 161: Say(command, 2116, v.name.c_str()); continue;
      case 165: Say(command, 2459, v.name.c_str()); continue;
      default: return CommonResult(command, rc == SS_LOCK_REFUSED || rc == SS_MEMORY || rc == SS_LOG_FULL ||
                                                    rc == SS_DB_FULL ? rc : -1);
    }
  }
  // No volume updated is only reported. The command still returns RC_OK.
  if (changed == 0) Say(command, 2212);
  return RC_OK;
}

// ---------------------------------------------------------------------------
// QUERY VOLUME
// ---------------------------------------------------------------------------

namespace {

// One output column. `id` selects the value in VolumeValue, and a column is shown when `form` is
// not above the chosen format, so format 0 shows 6 columns, format 1 shows 21 and format 2 all 25.
struct VolColumn {
  int width, alignment, heading, id;
  int form;  // 0 every format, 1 detailed and GUI, 2 GUI only
};

const VolColumn kVolColumns[] = {
    {24, 0, 23181, 417, 0}, {11, 0, 23170, 400, 0}, {10, 0, 23173, 406, 0}, {8, 1, 23183, 427, 0},
    {5, 1, 23000, 1, 0},    {8, 2, 23184, 419, 0},  {8, 2, 23215, 451, 2},  {11, 2, 23172, 404, 1},
    {11, 2, 23210, 446, 2}, {5, 1, 23208, 436, 1},  {3, 2, 23185, 420, 1},  {3, 2, 23216, 452, 2},
    {3, 2, 23186, 437, 1},  {3, 2, 23217, 453, 2},  {2, 1, 23202, 438, 1},  {5, 1, 23198, 439, 1},
    {4, 1, 23199, 440, 1},  {10, 2, 23196, 441, 1}, {10, 2, 23197, 442, 1}, {10, 2, 23223, 463, 1},
    {4, 1, 23200, 443, 1},  {4, 1, 23201, 444, 1},  {8, 0, 23177, 464, 1},  {12, 0, 23187, 422, 1},
    {10, 2, 23188, 423, 1},
};

// A disk volume has two texts, with every nonzero status shown as the second. For other volumes
// status 0 and unexpected values share the default text.
int StatusMessage(const VolumeRow& v) {
  if (v.strategy == kDisk) return v.status == 0 ? 23411 : 23413;
  switch (v.status) {
    case 2: return 23416;
    case 1: return 23415;
    case 3: return 23514;
    default: return 23414;
  }
}

// The codes of the GUI-only status column, which are not the filter bits: empty is 4 here but bit
// 2 in a filter, and full is 2 here but bit 4 there. Don't use one for the other.
int StatusCode(const VolumeRow& v) {
  if (v.strategy == kDisk) return v.status == 0 ? 0 : 1;
  switch (v.status) {
    case 2: return 2;
    case 1: return 3;
    case 3: return 5;
    default: return 4;
  }
}

// Writes exactly one cell on every path, including the default one. A path that wrote none would
// shift the rest of the row against the headings.
void VolumeValue(OutputStream* out, const VolumeRow& v, int id) {
  auto text = [&](const std::string& t) { outTabString(out, id, t.c_str(), static_cast<int>(t.size())); };
  const bool disk = v.strategy == kDisk;
  // A disk volume has no sequential attributes.
  bool sequentialOnly = id == 436 || id == 420 || id == 452 || id == 437 || id == 453 || id == 438 || id == 439 ||
                        id == 440 || id == 441 || id == 442 || id == 463 || id == 443 || id == 444 || id == 464;
  // Location is among the ids left blank here, so this command shows no location for a disk volume
  // even if one is stored.
  if (disk && sequentialOnly) {
    outTabString(out, id, "", 0);
    return;
  }
  switch (id) {
    case 417: text(v.name); break;
    case 400: text(v.pool); break;
    case 406: text(v.className); break;
    case 427: outTabFloat(out, id, v.capacity, 1); break;
    case 1: outTabFloat(out, id, v.pctUsed, 1); break;
    case 419: outTabText(out, id, StatusMessage(v)); break;
    case 451: outTabInt(out, id, StatusCode(v)); break;
    case 404: {
      // Indexed by the access number, in the same order as AccessValue. Both the text and the GUI
      // number replace values outside 0 to 4 instead of using them as an index.
      static const int kAccess[] = {23408, 23409, 23410, 23458, 23459};
      outTabText(out, id, v.access >= 0 && v.access <= 4 ? kAccess[v.access] : 23400);
      break;
    }
    case 446: outTabInt(out, id, v.access >= 0 && v.access <= 4 ? v.access : -9999); break;
    case 436: outTabFloat(out, id, v.pctReclaim, 1); break;
    case 420: outTabText(out, id, v.scratch != 0 ? 23401 : 23402); break;
    case 437: outTabText(out, id, v.errorState != 0 ? 23401 : 23402); break;
    case 452: outTabInt(out, id, v.scratch != 0 ? 1 : 0); break;
    case 453: outTabInt(out, id, v.errorState != 0 ? 1 : 0); break;
    case 438: outTabInt(out, id, v.numSides); break;
    case 439: outTabInt(out, id, v.timesMounted); break;
    case 440: outTabInt(out, id, v.writePass); break;
    case 443: outTabInt(out, id, v.writeErrors); break;
    case 444: outTabInt(out, id, v.readErrors); break;
    case 441: case 442: case 463: {
      const PackedDate& d = id == 441 ? v.lastWriteDate : id == 442 ? v.lastReadDate : v.pendingDate;
      // Year 0 marks a date that was never set and is shown blank. Years are stored as an offset
      // from 1900, so 99 is written as 1999.
      if (d.year == 0) outTabString(out, id, "", 0);
      else outTabDateTime(out, id, d.year + 1900, d.mon, d.day, d.hour, d.min, d.sec);
      break;
    }
    case 464: text(v.location); break;
    case 422: text(v.admin); break;
    case 423: {
      PackedDate d = DateFromBytes(v.date);
      if (d.year == 0) outTabString(out, id, "", 0);
      else outTabDateTime(out, id, d.year + 1900, d.mon, d.day, d.hour, d.min, d.sec);
      break;
    }
    default: outTabString(out, id, "", 0); break;
  }
}

}  // namespace

int AdmQueryVolume(admCmdDesc* command) {
  OutputStream* out = command->outputStream;
  if (command->positionalCount > 3) {
    Say(command, 2023, command->tokens[3]);
    return RC_SYNTAX;
  }
  // An omitted volume name stays empty and becomes a null pattern further down.
  std::string volume;
  if (command->positionalCount == 3) {
    volume = command->tokens[2];
    if (volume.size() > 4096) {
      Say(command, 2345, volume.c_str());
      return RC_SYNTAX;
    }
  }
  std::string poolPattern, classPattern;
  uint32_t accessMask = 0, statusMask = 0;
  int format = 0;
  for (int i = command->firstKeyword; i < command->tokenCount; ++i) {
    char *keyword = nullptr, *value = nullptr;
    if (int rc = KeywordAndValue(command, i, &keyword, &value); rc != RC_OK) return rc;
    Upper(value);
    int bad = RC_OK;
    if (Is(keyword, "STGPOOL", 3)) {
      poolPattern = PatternValue(command, value, 2340, &bad);
    } else if (Is(keyword, "DEVCLASS", 3)) {
      classPattern = PatternValue(command, value, 2343, &bad);
    } else if (Is(keyword, "ACCESS", 3)) {
      bad = FilterList(command, keyword, value, AccessList, &accessMask);
    } else if (Is(keyword, "STATUS", 2)) {
      bad = FilterList(command, keyword, value, StatusList, &statusMask);
    } else if (Is(keyword, "FORMAT", 1)) {
      if (int rc = QueryFormat(command, out, value, &format); rc != RC_OK) return rc;
    } else {
      return BadParameter(command, keyword);
    }
    if (bad != RC_OK) return bad;
  }
  auto* q = static_cast<VolumeQuery*>(PK_ALLOC(sizeof(VolumeQuery)));
  if (q == nullptr) return CommonResult(command, SS_MEMORY);
  std::memset(static_cast<void*>(q), 0, sizeof *q);
  // The record holds pointers into these local strings. They must stay alive and unchanged until
  // the query is closed.
  q->volPattern = volume.empty() ? nullptr : volume.c_str();
  q->poolPattern = poolPattern.empty() ? nullptr : poolPattern.c_str();
  q->classPattern = classPattern.empty() ? nullptr : classPattern.c_str();
  // Runs in the command's own transaction and doesn't end it, unlike UPDATE VOLUME, which reads in
  // a separate one.
  int rc = ssOpenQueryVolume(command->transaction, q);
  if (rc != 0) {
    PK_FREE(q);
    return CommonResult(command, rc == SS_LOCK_REFUSED ? rc : -1);
  }
  int shown = 0;
  int result = RC_OK;
  for (;;) {
    rc = ssGetNextVolume(q);
    if (rc != 0) {
      // The error is only remembered, so that the query is still closed and the record freed. Rows
      // already written stay in the output, and the table end is skipped.
      if (rc != SS_END_OF_QUERY) result = CommonResult(command, -1);
      break;
    }
    VolumeRow v = RowOf(*q);
    if (!Passes(v, accessMask, statusMask)) continue;
    // The table starts with the first volume that passes the filters, so no headings appear when
    // nothing matches. The column count must use the same test as the two loops that follow.
    if (shown++ == 0) {
      int n = 0;
      for (const VolColumn& c : kVolColumns) n += c.form <= format ? 1 : 0;
      outBeginTable(out, n);
      for (const VolColumn& c : kVolColumns)
        if (c.form <= format) outTabColumn(out, c.width, c.alignment, c.heading);
    }
    for (const VolColumn& c : kVolColumns)
      if (c.form <= format) VolumeValue(out, v, c.id);
  }
  ssCloseQueryVolume(q);
  PK_FREE(q);
  if (result != RC_OK) return result;
  return EndQueryTable(command, out, shown);
}

// ---------------------------------------------------------------------------
// The VOLUMES view
// ---------------------------------------------------------------------------

namespace {


int OpenVolumes(tmTxnDesc* txn, VolumeQuery* q) {
  // Zeroing leaves all three patterns null, so the view reads without name filters. It also clears
  // what an earlier scan left in the record.
  std::memset(static_cast<void*>(q), 0, sizeof *q);
  return ssOpenQueryVolume(txn, q);
}

}  // namespace

// The order is fixed by AdmVOLUMES_Fetch, which fills the columns by number from 0 (VOLUME_NAME)
// to 20 (CHG_ADMIN). Inserting a column means renumbering the ones after it there.
const SqlColumnDesc AdmVOLUMES_ColumnVect[ADM_VOLUMES_DEGREE] = {
    {"VOLUME_NAME", SQL_TYPE_VARCHAR, 4097, 0, 0, 23181},      {"STGPOOL_NAME", SQL_TYPE_VARCHAR, 31, 0, 0, 23170},
    {"DEVCLASS_NAME", SQL_TYPE_VARCHAR, 31, 0, 0, 23173},      {"EST_CAPACITY_MB", SQL_TYPE_DECIMAL, 18, 1, 0, 23183},
    {"PCT_UTILIZED", SQL_TYPE_DECIMAL, 4, 1, 0, 23000},        {"STATUS", SQL_TYPE_VARCHAR, 20, 0, 1, 23184},
    {"ACCESS", SQL_TYPE_VARCHAR, 20, 0, 1, 23172},             {"PCT_RECLAIM", SQL_TYPE_DECIMAL, 4, 1, 1, 23208},
    {"SCRATCH", SQL_TYPE_VARCHAR, 20, 0, 1, 23185},            {"ERROR_STATE", SQL_TYPE_VARCHAR, 20, 0, 1, 23186},
    {"NUM_SIDES", SQL_TYPE_SMALLINT, 0, 0, 1, 23202},          {"TIMES_MOUNTED", SQL_TYPE_INTEGER, 0, 0, 1, 23198},
    {"WRITE_PASS", SQL_TYPE_INTEGER, 0, 0, 1, 23199},          {"LAST_WRITE_DATE", SQL_TYPE_TIMESTAMP, 0, 0, 1, 23196},
    {"LAST_READ_DATE", SQL_TYPE_TIMESTAMP, 0, 0, 1, 23197},    {"PENDING_DATE", SQL_TYPE_TIMESTAMP, 0, 0, 1, 23223},
    {"WRITE_ERRORS", SQL_TYPE_INTEGER, 0, 0, 1, 23200},        {"READ_ERRORS", SQL_TYPE_INTEGER, 0, 0, 1, 23201},
    {"LOCATION", SQL_TYPE_VARCHAR, 256, 0, 1, 23177},          {"CHG_TIME", SQL_TYPE_TIMESTAMP, 0, 0, 0, 23188},
    {"CHG_ADMIN", SQL_TYPE_VARCHAR, 30, 0, 0, 23187},
};
const SqlIndexDesc AdmVOLUMES_IndexVect[1] = {{0, 0}};

// `context` is the transaction the query runs in. *cursor is set only after a successful open, so
// it is null on every failure.
int AdmVOLUMES_Open(void*, void* context, void** cursor) {
  *cursor = nullptr;
  auto* q = static_cast<VolumeQuery*>(PK_ALLOC(sizeof(VolumeQuery)));
  if (q == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "ssVolQueryDesc", static_cast<int>(sizeof(VolumeQuery)));
    return SQL_TABLE_FAILURE;
  }
  if (OpenVolumes(static_cast<tmTxnDesc*>(context), q) != 0) {
    OUT_DIAG("Error opening ss query for VOLUMES table.~");
    PK_FREE(q);
    return SQL_TABLE_FAILURE;
  }
  *cursor = q;
  return 0;
}

// Restarts the scan by reusing the same record. The close must come first, because OpenVolumes
// wipes the record and would lose the state of the open query.
int AdmVOLUMES_Reset(void* cursor, void* context, SqlValue**, int, int) {
  auto* q = static_cast<VolumeQuery*>(cursor);
  if (q == nullptr) {
    OUT_DIAG("Invalid table handle for AdmVOLUMES_Reset.~");
    return SQL_TABLE_FAILURE;
  }
  ssCloseQueryVolume(q);
  if (OpenVolumes(static_cast<tmTxnDesc*>(context), q) != 0) {
    OUT_DIAG("Error opening ss query for VOLUMES table.~");
    return SQL_TABLE_FAILURE;
  }
  return 0;
}

// Returns 0 with one row, SQL_NO_MORE_ROWS at the end, or SQL_TABLE_FAILURE. Entries of `v` can be
// null, which is why they are tested before being dereferenced or passed to the sqlValue_
// functions.
int AdmVOLUMES_Fetch(void* cursor, void*, SqlValue** v) {
  auto* q = static_cast<VolumeQuery*>(cursor);
  if (q == nullptr) {
    OUT_DIAG("Invalid table handle for AdmVOLUMES_Fetch.~");
    return SQL_TABLE_FAILURE;
  }
  int rc = ssGetNextVolume(q);
  if (rc == SS_END_OF_QUERY) return SQL_NO_MORE_ROWS;
  if (rc != 0) return SQL_TABLE_FAILURE;
  const bool disk = q->strategy == kDisk;
  const bool sequential = q->strategy == kSequential;
  SqlText(v[0], q->volName);
  SqlText(v[1], q->poolName);
  SqlText(v[2], q->className);
  if (v[3] != nullptr) sqlValue_FromDouble(v[3], q->capacity);
  if (v[4] != nullptr) sqlValue_FromDouble(v[4], q->pctUsed);
  static const char* const kSeqStatus[] = {"EMPTY", "FILLING", "FULL", "PENDING"};
  // Disk status gives ONLINE for 0 and OFFLINE for the rest. A sequential status outside 0 to 3,
  // or another strategy, gives SQL null instead of a guessed word.
  if (disk) SqlText(v[5], q->status == 0 ? "ONLINE" : "OFFLINE");
  else if (sequential && q->status >= 0 && q->status <= 3) SqlText(v[5], kSeqStatus[q->status]);
  else SqlNull(v[5]);
  static const char* const kAccess[] = {"READWRITE", "READONLY", "UNAVAILABLE", "OFFSITE", "DESTROYED"};
  if (q->access >= 0 && q->access <= 4) SqlText(v[6], kAccess[q->access]); else SqlNull(v[6]);
  if (sequential) {
    if (v[7] != nullptr) sqlValue_FromDouble(v[7], q->pctReclaim);
    SqlText(v[8], MessageText(q->scratch != 0 ? 23401 : 23402));
    SqlText(v[9], MessageText(q->errorState != 0 ? 23401 : 23402));
    if (v[10] != nullptr) v[10]->vector->SetSmallInt(v[10], static_cast<int16_t>(q->numSides));
    // The two arrays run in parallel and must keep the same order. Entry 2 puts writeErrors into
    // column 16; the gap after column 12 holds the three dates.
    const int32_t counts[] = {q->timesMounted, q->writePass, q->writeErrors, q->readErrors};
    const int countColumns[] = {11, 12, 16, 17};
    for (int k = 0; k < 4; ++k)
      if (v[countColumns[k]] != nullptr) v[countColumns[k]]->vector->SetInteger(v[countColumns[k]], counts[k]);
    const PackedDate dates[] = {q->lastWriteDate, q->lastReadDate, q->pendingDate};
    // The dates go to columns 13 to 15, so k = 2 puts pendingDate into column 15. A date with year
    // 0 becomes null.
    for (int k = 0; k < 3; ++k) {
      if (v[13 + k] == nullptr) continue;
      PackedDate d = dates[k];
      if (d.year == 0) SqlNull(v[13 + k]);
      else sqlValue_SetTimestamp(v[13 + k], dt2sql(&d));
    }
  } else {
    // Anything not sequential has no values for columns 7 to 17. They are set to null explicitly,
    // so that nothing from an earlier row remains.
    for (int i : {7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}) SqlNull(v[i]);
  }
  // Done for every strategy, so the view shows a disk volume's location where QUERY VOLUME leaves
  // it blank. An empty location becomes null.
  if (q->location[0] != '\0') SqlText(v[18], q->location); else SqlNull(v[18]);
  PackedDate changed = DateFromBytes(q->date);
  if (v[19] != nullptr) {
    if (changed.year == 0) SqlNull(v[19]);
    else sqlValue_SetTimestamp(v[19], dt2sql(&changed));
  }
  SqlText(v[20], q->admin);
  return 0;
}

void AdmVOLUMES_Close(void* cursor, void*) {
  auto* q = static_cast<VolumeQuery*>(cursor);
  // A null cursor, as AdmVOLUMES_Open leaves after a failure, is accepted and ignored. Otherwise
  // the query is closed before its record is freed.
  if (q == nullptr) return;
  ssCloseQueryVolume(q);
  PK_FREE(q);
}
