// The anchor of the SAN paths, data movers and disks, the install of their
// three tables, the server role's loaders of the lists, the component's
// part in transactions (deferred in-memory changes), its locks, the
// configuration hand-out and small shared helpers.
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "contract/adm.h"
#include "contract/adm_calls.h"
#include "kernel/out.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "san/na_int.h"
#include "table/tb.h"

namespace {

// Resource classes of the component's locks. The universe lock is taken without a name, so there
// is one for the whole component; the mover and disk classes are combined with a name, which gives
// each name a lock of its own.
constexpr uint32_t kLockUniverse = 88000;
constexpr uint32_t kLockMover = 88010;
constexpr uint32_t kLockDisk = 88030;

const char* ModeName(int mode) { return tmLockMode(mode); }

}  // namespace

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

bool na::CopyColumn(const ColumnVector& c, char* target, size_t size) {
  // The target is emptied first, so a null or non-text column succeeds with an empty text, and a
  // refused value leaves no old text behind.
  target[0] = '\0';
  if (c.type != TB_COL_STRING || c.pointer == nullptr) return true;
  // An equal length is refused too, because the terminator needs a byte: a field of 65 bytes takes
  // a value of 64 characters but not one of 65.
  if (c.value >= size) return false;
  std::memcpy(target, c.pointer, c.value);
  target[c.value] = '\0';
  return true;
}


void na::NowBytes(unsigned char bytes[6]) {
  PackedDate now{};
  LocalDate(&now);
  DateToBytes(now, bytes);
}

// own tells who has to end the transaction. It is true only after tmBegin succeeded, and then
// every later path of the caller has to reach EndOwnTxn or tmAbort. A transaction passed in stays
// the caller's to end, even when this call fails.
int na::UseTxn(tmTxnDesc* caller, tmTxnDesc** use, bool* own) {
  *own = false;
  *use = caller;
  if (caller == nullptr) {
    TRACE(TR_NAPATH, "Starting a new transaction.\n");
    if (tmBegin(use) != 0 || *use == nullptr) {
      OUT_DIAG("Error beginning transaction.~");
      return NA_RC_FAILED;
    }
    *own = true;
    return 0;
  }
  // Joining can be repeated, since NaParticipate hands back the record a transaction already has.
  // A new transaction from the branch above is not registered here, so code that defers a change
  // in it needs NaParticipate before NaSaveAction.
  if (NaParticipate(caller) == nullptr) {
    OUT_DIAG("NA not able to participate in transaction.\n");
    return NA_RC_FAILED;
  }
  return 0;
}

// A failure is reported, but the transaction is left open because it may belong to a caller
// further up; whoever owns it decides on the abort.
int na::OpenAllRows(tmTxnDesc* t, const char* table, TableHandle** h) {
  int rc = tbOpen(t, table, h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, table);
    return NA_RC_FAILED;
  }
  // Both bounds are empty, so the scan has neither a lower nor an upper limit.
  if (tbSearchBounds(*h, nullptr, 0, 0, nullptr, 0, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, table);
    return NA_RC_FAILED;
  }
  return 0;
}

int na::UseLockedTxn(tmTxnDesc* caller, tmTxnDesc** t, bool* own) {
  if (na::UseTxn(caller, t, own) != 0) return NA_RC_FAILED;
  // A refused lock ends an own transaction at once, so after a nonzero code the caller must
  // neither use nor end *t. A transaction passed in stays open.
  if (NaLockUniverse(*t, sLock) != 0) {
    if (*own) tmAbort(*t);
    return NA_RC_LOCK;
  }
  return 0;
}

int na::EndOwnTxn(tmTxnDesc* t) {
  // The id is turned into text before tmEnd, because the messages below still need it once the
  // transaction has been given up.
  char id[TM_TSN_TEXT_SIZE] = "";
  tmPrtTid(t, id);
  int rc = tmEnd(t);
  if (rc == 0) return 0;
  if (rc == TM_ABORTED)
    outMsgf(2183, id);
  else
    outMsgf(107, __FILE__, __LINE__, id);
  return NA_RC_FAILED;
}

// Null and empty text give false. Bytes from 0x80 up pass, so national characters are accepted.
bool na::UnsafeText(const char* text) {
  for (const char* p = text; p != nullptr && *p != '\0'; ++p) {
    // Without this cast, a platform with signed char would see the byte 0xE9 as a negative number,
    // below 0x20, and refuse it.
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

void na::ServerName(char* out) {
  // The caller's field must hold 65 bytes as well, 64 characters and the terminator.
  char name[65] = "";
  admup::admGetServerName(name);
  StrCopyCut(out, 65, name);
}

// Splits at the first colon: LIB1:DRV1 gives library LIB1 and name DRV1, while DISK7 gives an
// empty library and the whole text as name. library needs 65 bytes and name 131; longer parts are
// cut without notice.
void NaSplitDriveDestName(const char* dest, char* library, char* name) {
  const char* colon = std::strchr(dest, ':');
  if (colon == nullptr) {
    library[0] = '\0';
    StrCopyCut(name, 131, dest);
    return;
  }
  size_t n = static_cast<size_t>(colon - dest);
  if (n > 64) n = 64;
  std::memcpy(library, dest, n);
  library[n] = '\0';
  StrCopyCut(name, 131, colon + 1);
}

// Parts that are absent become 0, so "1,2" gives 1, 2, 0, 0. An empty part is 0 too, as atoi stops
// at the comma: "5,,7" gives 5, 0, 7, 0. Anything after the fourth part is ignored.
void NaParseLun(const char* text, int32_t values[4]) {
  for (int i = 0; i < 4; ++i) values[i] = 0;
  if (text == nullptr) return;
  const char* p = text;
  for (int i = 0; i < 4 && *p != '\0'; ++i) {
    values[i] = std::atoi(p);
    const char* comma = std::strchr(p, ',');
    if (comma == nullptr) break;
    p = comma + 1;
  }
}

// ---------------------------------------------------------------------------
// The anchor
// ---------------------------------------------------------------------------

naVars* NaGetVars() { return static_cast<naVars*>(pkGetAnchor(ANCHOR_SAN)); }

// Prepares the whole anchor before pkSetAnchor publishes it, so code that gets a non-null
// NaGetVars finds the mutexes and conditions ready. The zeroing gives empty lists and a
// configuration that nobody holds.
int naInit(int mode) {
  auto* v = static_cast<naVars*>(PK_ALLOC(sizeof(naVars)));
  if (v == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "naVars", static_cast<int>(sizeof(naVars)));
    return -1;
  }
  std::memset(v, 0, sizeof *v);
  pkCreateMutex(&v->mutex);
  // Handles start at 1, which keeps 0 free as "none": naGetDiskBS refuses it and naInitDmAddr
  // starts its walk from it.
  v->nextHandle = 1;
  v->initMode = mode;
  v->holderThread = pkGetThreadId();
  LocalDate(&v->configDate);
  pkCreateCondition(&v->configReleased);
  pkCreateCondition(&v->discoveryDone);
  pkCreateCondition(&v->discoveryWake);
  pkCreateMutex(&v->discoveryMutex);
  pkSetAnchor(ANCHOR_SAN, v);
  return 0;
}

// Stops at the first table that cannot be created. The transaction is not ended here, so the
// caller also decides about the tables created before the failure.
int naInstall(tmTxnDesc* t, PackedDate) {
  struct {
    const char* name;
    // These counts must agree with the ones the loaders pass to OpenForLoad, which creates the
    // same tables when they are missing.
    int columns, keys, partitions;
  } const tables[] = {{NA_TBL_MOVER, NA_MOVER_COLUMNS, 1, 0},
                      {NA_TBL_PATH, NA_PATH_COLUMNS, 5, 1},
                      {NA_TBL_DISK, NA_DISK_COLUMNS, 2, 0}};
  for (const auto& table : tables) {
    int rc = tbCreate(t, table.name, table.columns, table.keys, table.partitions);
    if (rc != 0) {
      outMsgf(100, __FILE__, __LINE__, rc, table.name);
      return -1;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The server role's loaders
// ---------------------------------------------------------------------------

namespace {

// Opens the table, creating it when missing and widening it when it has
// fewer columns: the handle, or null after the transaction was aborted.
TableHandle* OpenForLoad(tmTxnDesc* t, const char* name, int columns, int keys, int partitions) {
  TableHandle* h = nullptr;
  int rc = tbOpen(t, name, &h);
  // Only code 11 leads to creation; any other failure falls through to the common check below. A
  // table just created still has to be opened, and that result goes through the same check.
  if (rc == 11) {
    rc = tbCreate(t, name, columns, keys, partitions);
    if (rc != 0) {
      tmAbort(t);
      outMsgf(100, __FILE__, __LINE__, rc, name);
      return nullptr;
    }
    rc = tbOpen(t, name, &h);
  }
  if (rc != 0) {
    tmAbort(t);
    outMsgf(101, __FILE__, __LINE__, rc, name);
    return nullptr;
  }
  int have = 0;
  tbGetAttr(h, &have, nullptr, nullptr);
  // Adds just the difference: a table with 12 columns where 14 are expected is extended by 2. A
  // table with more columns than expected is left as it is.
  if (have < columns && tbExtend(h, columns - have) != 0) {
    tmAbort(t);
    return nullptr;
  }
  if (tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, name);
    tmAbort(t);
    return nullptr;
  }
  return h;
}

// Keeps nextHandle above the handles loaded so far: from 1, a row with handle 7 raises it to 8,
// and a later row with handle 3 changes nothing. The caller holds the mutex.
void RaiseHandle(naVars* v, uint32_t handle) {
  if (handle >= v->nextHandle) v->nextHandle = handle + 1;
}

// A loaded row whose texts do not fit its fields is left out of the list.
void RowTooLong(const char* table) { OUT_DIAG("A row of table %s holds a value longer than its field.~", table); }

}  // namespace

// Turns each row into a descriptor that owns its capability block and links it at the head, so the
// list runs in reverse row order. Every failure has already aborted the transaction when -1 is
// returned, so the caller must not end it again.
int initMoverDesc(tmTxnDesc* t, naVars* v) {
  TableHandle* h = OpenForLoad(t, NA_TBL_MOVER, NA_MOVER_COLUMNS, 1, 0);
  if (h == nullptr) return -1;
  char buffer[TB_ROW_BUFFER_SIZE];
  for (;;) {
    // Cleared for each row, so that no text pointer or value of the row before is carried over.
    ColumnVector row[NA_MOVER_COLUMNS] = {};
    int rc = tbFetchNext(h, row, buffer, sizeof buffer);
    if (rc == TB_NOT_FOUND) return 0;
    if (rc != 0) {
      outMsgf(105, __FILE__, __LINE__, NA_TBL_MOVER);
      tmAbort(t);
      return -1;
    }
    auto* d = static_cast<narEngineAdr*>(PK_ALLOC(sizeof(narEngineAdr)));
    auto* caps = static_cast<sxcEngineCapabilities*>(PK_ALLOC(sizeof(sxcEngineCapabilities)));
    if (d == nullptr || caps == nullptr) {
      if (d != nullptr) PK_FREE(d);
      if (caps != nullptr) PK_FREE(caps);
      outMsgf(132, __FILE__, __LINE__, d == nullptr ? "moverP" : "sxcEngineCapabilities",
              static_cast<int>(d == nullptr ? sizeof(narEngineAdr) : sizeof(sxcEngineCapabilities)));
      tmAbort(t);
      return -1;
    }
    std::memset(d, 0, sizeof *d);
    std::memset(caps, 0, sizeof *caps);
    d->capabilities = caps;
    NaMoverAttr& a = d->attr;
    bool fits = na::CopyColumn(row[0], a.name, sizeof a.name);
    a.type = tbIntColumn(row[1], 0);
    a.dataFormat = tbIntColumn(row[8], 0);
    a.online = tbIntColumn(row[9], 0);
    // Column 2 is shared: it goes to wwn for a SCSI mover and to hlAddress for any other type. The
    // type therefore has to be read before the remaining columns can be interpreted.
    if (a.type == NA_DM_SCSI) {
      fits = fits && na::CopyColumn(row[2], a.wwn, sizeof a.wwn) && na::CopyColumn(row[6], a.serial, sizeof a.serial);
      a.copyThreads = tbIntColumn(row[7], 0);
    } else {
      fits = fits && na::CopyColumn(row[2], a.hlAddress, sizeof a.hlAddress) &&
             na::CopyColumn(row[4], a.userId, sizeof a.userId) &&
             na::CopyColumn(row[5], a.password, sizeof a.password);
      a.llAddress = tbIntColumn(row[3], 0);
    }
    d->handle = static_cast<uint32_t>(tbIntColumn(row[10], 0));
    // The descriptor is not linked yet, so it can be freed without the mutex. One refused row does
    // not fail the load; the scan goes on with the next.
    if (!fits) {
      pkWipe(a.password, sizeof a.password);
      PK_FREE(caps);
      PK_FREE(d);
      RowTooLong(NA_TBL_MOVER);
      continue;
    }
    // The descriptor is finished before the mutex is taken, so other threads never see a
    // half-filled one and wait only for the linking.
    pkAcquireMutex(&v->mutex);
    d->next = v->movers;
    v->movers = d;
    RaiseHandle(v, d->handle);
    pkReleaseMutex(&v->mutex);
  }
}

// Follows the pattern of initMoverDesc, with a scope block owned by each path in place of the
// capabilities. The scope is not stored in the row but derived again at each load.
int initPathDesc(tmTxnDesc* t, naVars* v) {
  TableHandle* h = OpenForLoad(t, NA_TBL_PATH, NA_PATH_COLUMNS, 5, 1);
  if (h == nullptr) return -1;
  char buffer[TB_ROW_BUFFER_SIZE];
  for (;;) {
    ColumnVector row[NA_PATH_COLUMNS] = {};
    int rc = tbFetchNext(h, row, buffer, sizeof buffer);
    if (rc == TB_NOT_FOUND) return 0;
    if (rc != 0) {
      outMsgf(105, __FILE__, __LINE__, NA_TBL_PATH);
      tmAbort(t);
      return -1;
    }
    auto* d = static_cast<narTargetInfo*>(PK_ALLOC(sizeof(narTargetInfo)));
    auto* scope = static_cast<narScopeIdentifier*>(PK_ALLOC(sizeof(narScopeIdentifier)));
    if (d == nullptr || scope == nullptr) {
      if (d != nullptr) PK_FREE(d);
      if (scope != nullptr) PK_FREE(scope);
      outMsgf(132, __FILE__, __LINE__, d == nullptr ? "pathP" : "scopeIdP",
              static_cast<int>(d == nullptr ? sizeof(narTargetInfo) : sizeof(narScopeIdentifier)));
      tmAbort(t);
      return -1;
    }
    std::memset(d, 0, sizeof *d);
    std::memset(scope, 0, sizeof *scope);
    d->scope = scope;
    NaPathAttr& a = d->attr;
    bool fits = na::CopyColumn(row[0], a.sourceName, sizeof a.sourceName) &&
                na::CopyColumn(row[2], a.destName, sizeof a.destName) &&
                na::CopyColumn(row[5], a.libraryOrNode, sizeof a.libraryOrNode) &&
                na::CopyColumn(row[8], a.lun, sizeof a.lun) && na::CopyColumn(row[6], a.device, sizeof a.device) &&
                na::CopyColumn(row[10], a.directory, sizeof a.directory);
    a.sourceType = tbIntColumn(row[1], 0);
    a.destType = tbIntColumn(row[3], 0);
    d->handle = static_cast<uint32_t>(tbIntColumn(row[4], 0));
    a.online = tbIntColumn(row[11], 0);
    a.initiatorId = tbIntColumn(row[9], 0);
    // A starting value for disks only; naGetDiskHandle replaces it when a client states another
    // block length. Other destinations keep 0.
    if (a.destType == NA_DEST_DISK) d->blockLength = 512;
    if (!fits) {
      NaFreePath(d);
      RowTooLong(NA_TBL_PATH);
      continue;
    }
    // The scopes are built while the descriptor is still private to this thread, before the mutex
    // is taken. A path with neither device nor LUN keeps a zeroed scope.
    if (a.device[0] != '\0') NaBuildUNCScope(d);
    if (a.lun[0] != '\0') NaBuildLunInitScope(t, d);
    pkAcquireMutex(&v->mutex);
    d->next = v->paths;
    v->paths = d;
    RaiseHandle(v, d->handle);
    pkReleaseMutex(&v->mutex);
  }
}

// A disk descriptor owns no second block, so PK_FREE alone releases a refused one. Its blockLength
// stays 0; naGetDiskBS reads the length kept in the path.
int initDiskDesc(tmTxnDesc* t, naVars* v) {
  TableHandle* h = OpenForLoad(t, NA_TBL_DISK, NA_DISK_COLUMNS, 2, 0);
  if (h == nullptr) return -1;
  char buffer[TB_ROW_BUFFER_SIZE];
  for (;;) {
    ColumnVector row[NA_DISK_COLUMNS] = {};
    int rc = tbFetchNext(h, row, buffer, sizeof buffer);
    if (rc == TB_NOT_FOUND) return 0;
    if (rc != 0) {
      outMsgf(105, __FILE__, __LINE__, NA_TBL_DISK);
      tmAbort(t);
      return -1;
    }
    auto* d = static_cast<naDiskDesc*>(PK_ALLOC(sizeof(naDiskDesc)));
    if (d == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "diskP", static_cast<int>(sizeof(naDiskDesc)));
      tmAbort(t);
      return -1;
    }
    std::memset(d, 0, sizeof *d);
    NaDiskAttr& a = d->attr;
    bool fits = na::CopyColumn(row[0], a.diskName, sizeof a.diskName) &&
                na::CopyColumn(row[1], a.nodeName, sizeof a.nodeName) &&
                na::CopyColumn(row[2], a.wwn, sizeof a.wwn) && na::CopyColumn(row[3], a.serial, sizeof a.serial);
    d->handle = static_cast<uint32_t>(tbIntColumn(row[4], 0));
    a.online = tbIntColumn(row[5], 0);
    if (!fits) {
      PK_FREE(d);
      RowTooLong(NA_TBL_DISK);
      continue;
    }
    pkAcquireMutex(&v->mutex);
    d->next = v->disks;
    v->disks = d;
    RaiseHandle(v, d->handle);
    pkReleaseMutex(&v->mutex);
  }
}

// Loads only in mode 0; in another mode, or without an anchor, it succeeds and leaves the lists
// alone. The loaders do not look for entries already in memory, so a second call would list each
// row twice.
int naLoadLists() {
  naVars* v = NaGetVars();
  if (v == nullptr || v->initMode != 0) return 0;
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0 || t == nullptr) {
    OUT_DIAG("Error beginning transaction.~");
    return -1;
  }
  // A failing loader has aborted the transaction.
  if (initMoverDesc(t, v) != 0 || initPathDesc(t, v) != 0 || initDiskDesc(t, v) != 0) return -1;
  // One transaction spans all three loads. It has to be committed although they mainly read,
  // because OpenForLoad may have created or widened tables.
  return na::EndOwnTxn(t) == 0 ? 0 : -1;
}

// ---------------------------------------------------------------------------
// Transactions
// ---------------------------------------------------------------------------

naTxnDesc* NaParticipate(tmTxnDesc* t) {
  if (t == nullptr) return nullptr;
  // A transaction has one record at most, so several calls in the same transaction share it and
  // see the action saved before.
  if (void* held = tmGetAnchor(TM_PARTICIPANT_NA, t)) return static_cast<naTxnDesc*>(held);
  auto* r = static_cast<naTxnDesc*>(PK_ALLOC(sizeof(naTxnDesc)));
  if (r == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "naTxnDesc", static_cast<int>(sizeof(naTxnDesc)));
    return nullptr;
  }
  // Zeroing sets action to 0, which naPrepareTxn takes as "no deferred change".
  std::memset(r, 0, sizeof *r);
  r->txn = t;
  if (tmParticipate(TM_PARTICIPANT_NA, t, r, naPrepareTxn, naEndTxn) != 0) {
    // The record was not registered, so neither handler will come to free it.
    PK_FREE(r);
    return nullptr;
  }
  return r;
}

// Without a saved action there is nothing left to do at the end, so the record is freed along with
// the read-only vote. This relies on naEndTxn not being called afterwards, since it would use and
// free the same record.
int naPrepareTxn(tmTxnDesc*, void* record, int) {
  auto* r = static_cast<naTxnDesc*>(record);
  if (r->action == 0) {
    PK_FREE(r);
    return tmVoteReadOnly;
  }
  return tmVoteCommit;
}

// Runs the one handler that fits the saved action and tells it whether to apply the in-memory
// change or drop it; every outcome but TM_OUTCOME_COMMIT counts as aborted. The handlers deal with
// the descriptors only. The record is freed here, so no handler may free it.
int naEndTxn(tmTxnDesc*, void* record, int outcome) {
  auto* r = static_cast<naTxnDesc*>(record);
  const int aborted = outcome != TM_OUTCOME_COMMIT ? 1 : 0;
  switch (r->action) {
    case NA_ACT_DEFINE_MOVER: NaEndDefineDataMover(r, aborted); break;
    case NA_ACT_DEFINE_PATH: NaEndDefinePath(r, aborted); break;
    case NA_ACT_DEFINE_DISK: NaEndDefineDisk(r, aborted); break;
    case NA_ACT_DELETE_MOVER: NaEndDeleteDataMover(r, aborted); break;
    case NA_ACT_DELETE_PATH: NaEndDeletePath(r, aborted); break;
    case NA_ACT_DELETE_DISK: NaEndDeleteDisk(r, aborted); break;
    case NA_ACT_UPDATE_MOVER: NaEndUpdDataMover(r, aborted); break;
    case NA_ACT_UPDATE_PATH: NaEndUpdPath(r, aborted); break;
    case NA_ACT_UPDATE_DISK: NaEndUpdateDisk(r, aborted); break;
    default: break;
  }
  PK_FREE(r);
  return 0;
}

// Needs an earlier NaParticipate in the same transaction. On 0 the record has taken data over for
// the end handler; on a failure it still belongs to the caller. The name of a deleted mover is the
// exception, as it is copied.
int NaSaveAction(tmTxnDesc* t, int action, void* data) {
  naTxnDesc* r = t != nullptr ? static_cast<naTxnDesc*>(tmGetAnchor(TM_PARTICIPANT_NA, t)) : nullptr;
  if (r == nullptr) return NA_RC_FAILED;
  // One transaction carries one kind of change: after a define path (2), another define path
  // passes, but an update path (8) is refused.
  if (r->action != 0 && r->action != action) {
    TRACE(TR_NAPATH, "NA transaction is already defined.\nExisting action %d, requested action %d \n", r->action,
          action);
    return NA_RC_FAILED;
  }
  const bool again = r->action == action;
  switch (action) {
    case NA_ACT_DEFINE_MOVER:
      if (again) {
        TRACE(TR_NAMOVER, "Multiple data movers defined in a single txn.\n");
        return NA_RC_FAILED;
      }
      r->mover = static_cast<narEngineAdr*>(data);
      break;
    // The only named action that may repeat. Each path goes to the head of the record's list, so
    // defining A and then B leaves B, A.
    case NA_ACT_DEFINE_PATH: {
      auto* p = static_cast<narTargetInfo*>(data);
      p->next = r->paths;
      r->paths = p;
      break;
    }
    case NA_ACT_DEFINE_DISK:
      if (again) {
        TRACE(TR_NADISK, "Multiple disks defined in a single txn.\n");
        return NA_RC_FAILED;
      }
      r->disk = static_cast<naDiskDesc*>(data);
      break;
    case NA_ACT_DELETE_MOVER:
      if (again) {
        TRACE(TR_NAMOVER, "Multiple data movers deleted in a single txn.\n");
        return NA_RC_FAILED;
      }
      StrCopyCut(r->deletedMover, sizeof r->deletedMover, static_cast<const char*>(data));
      break;
    case NA_ACT_DELETE_PATH:
      if (again) {
        TRACE(TR_NAPATH, "Multiple paths deleted in a single txn.\n");
        return NA_RC_FAILED;
      }
      r->paths = static_cast<narTargetInfo*>(data);
      break;
    case NA_ACT_DELETE_DISK:
      if (again) {
        TRACE(TR_NADISK, "Multiple disks deleted in a single txn.\n");
        return NA_RC_FAILED;
      }
      r->disk = static_cast<naDiskDesc*>(data);
      break;
    case NA_ACT_UPDATE_MOVER:
      if (again) {
        TRACE(TR_NAMOVER, "Multiple data movers updated in a single txn.\n");
        return NA_RC_FAILED;
      }
      r->mover = static_cast<narEngineAdr*>(data);
      break;
    case NA_ACT_UPDATE_PATH:
      if (again) {
        TRACE(TR_NAPATH, "Multiple paths updated in a single txn.\n");
        return NA_RC_FAILED;
      }
      r->paths = static_cast<narTargetInfo*>(data);
      break;
    case NA_ACT_UPDATE_DISK:
      if (again) {
        TRACE(TR_NADISK, "Multiple disks updated in a single txn.\n");
        return NA_RC_FAILED;
      }
      r->disk = static_cast<naDiskDesc*>(data);
      break;
    default: break;
  }
  // Set only after the switch, so a refused call leaves the record as it was.
  r->action = action;
  return 0;
}

// ---------------------------------------------------------------------------
// Locks and the configuration hand-out
// ---------------------------------------------------------------------------

int NaLockUniverse(tmTxnDesc* t, int mode) {
  TRACE(TR_NALOCK, "Acquiring NA universe lock (%s).\n", ModeName(mode));
  // Every answer but TM_LOCK_GRANTED becomes -1, which UseLockedTxn turns into NA_RC_LOCK.
  if (tmLock(t, kLockUniverse, 0, nullptr, 0, mode, 1) != TM_LOCK_GRANTED) {
    TRACE(TR_NALOCK, "Lock acquisition (%s) failed for NA universe lock.\n", ModeName(mode));
    return -1;
  }
  return 0;
}

// The name is the lock key, byte for byte, so callers have to pass the same spelling and letter
// case to meet on one lock. It must not be null, as strlen reads it.
int NaLockDataMover(tmTxnDesc* t, const char* name, int mode) {
  TRACE(TR_NALOCK, "Acquiring lock (%s) on data mover %s.\n", ModeName(mode), name);
  if (tmLock(t, kLockMover, 0, name, static_cast<uint16_t>(std::strlen(name)), mode, 1) != TM_LOCK_GRANTED) {
    TRACE(TR_NALOCK, "Lock acquisition (%s) failed for data mover %s.\n", ModeName(mode), name);
    return -1;
  }
  return 0;
}

// The key has no separate node part, although a disk is identified by node and disk name. Callers
// that pass the bare disk name share one lock for equally named disks of different nodes.
int NaLockDisk(tmTxnDesc* t, const char* name, int mode) {
  TRACE(TR_NALOCK, "Acquiring lock (%s) on disk %s.\n", ModeName(mode), name);
  if (tmLock(t, kLockDisk, 0, name, static_cast<uint16_t>(std::strlen(name)), mode, 1) != TM_LOCK_GRANTED) {
    TRACE(TR_NALOCK, "Lock acquisition (%s) failed for disk %s.\n", ModeName(mode), name);
    return -1;
  }
  return 0;
}

// Hands out the live lists, not copies, and makes the calling thread the holder until
// naReleaseConfig. Null means the caller holds nothing: there is no anchor, another holder had to
// be waited for, or since equals the current date. A holder must release before asking again, or
// it would wait for itself.
const PackedDate* naTestConfig(narEngineAdr** movers, narTargetInfo** paths, const PackedDate* since) {
  naVars* v = NaGetVars();
  if (v == nullptr) return nullptr;
  TRACE(TR_NALOCK, "Thread %d getting config\n", pkGetThreadId());
  pkAcquireMutex(&v->mutex);
  if (v->discoveryRunning != 0) pkWaitCondition(&v->discoveryDone, &v->mutex);
  // After waiting for another holder, the caller gets null and has to ask again. The wait gives up
  // the mutex, which the holder needs to release the configuration.
  if (v->configHeld != 0) {
    pkWaitCondition(&v->configReleased, &v->mutex);
    pkReleaseMutex(&v->mutex);
    return nullptr;
  }
  const PackedDate* result = nullptr;
  // The date is compared byte for byte, not as earlier or later, so any difference counts as a
  // change. A null since gets the lists regardless of the date.
  if (since == nullptr || std::memcmp(since, &v->configDate, sizeof(PackedDate)) != 0) {
    v->configHeld = 1;
    v->holderThread = pkGetThreadId();
    if (movers != nullptr) *movers = v->movers;
    if (paths != nullptr) *paths = v->paths;
    // This points into the anchor, where later changes overwrite the date. A caller who wants to
    // pass it back as since must keep a copy, because this pointer itself would always compare
    // equal.
    result = &v->configDate;
  }
  pkReleaseMutex(&v->mutex);
  return result;
}

void naReleaseConfig() {
  naVars* v = NaGetVars();
  if (v == nullptr) return;
  TRACE(TR_NALOCK, "Thread %d attempting to release config\n", pkGetThreadId());
  pkAcquireMutex(&v->mutex);
  // Only the holding thread can release; a call by another thread, or with nothing held, has no
  // effect. The broadcast wakes all waiters, since each of them has to return to its own caller.
  if (v->configHeld != 0 && v->holderThread == pkGetThreadId()) {
    v->configHeld = 0;
    pkBroadcastCondition(&v->configReleased);
  }
  pkReleaseMutex(&v->mutex);
}
