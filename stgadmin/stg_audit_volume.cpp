// AUDIT VOLUME volume [FIX=NO|YES]: a background process reads every
// bitfile stored on the volume through the bitfile layer's volume audit and
// reports each logical file found damaged, unreadable or unknown to the
// inventory; with FIX=YES it marks the damaged copies and deletes the plain
// bitfiles that no inventory object names (stgadmin/README.md, "Auditing a
// volume").
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bitfile/bf.h"
#include "contract/adm.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/proc.h"
#include "kernel/tm.h"
#include "stgadmin/stgadm.h"
#include "stgadmin/stgadm_int.h"
#include "storage/ss.h"
#include "storage/ss_records.h"

using namespace stg;

namespace {

struct Stored {
  int32_t serverId;
  uint64_t bitfileId;
};

struct AuditVolumeRun {
  MutexHandle mutex;
  int cancel;
  int fix;
  int32_t process;
  bfAuditVolCtl* control;
  std::vector<Stored>* bitfiles;
  char volName[4097];
  char pool[32];
  int32_t examined;
  int32_t damaged;
  int32_t unknown;
  int32_t marked;   // copies marked damaged (FIX=YES)
  int32_t deleted;  // bitfiles no inventory object names, deleted (FIX=YES)
  int32_t failed;  // bitfiles that could not be read at all (a mount or a read that failed)
};

std::string Id(uint64_t id) {
  return std::to_string(static_cast<uint32_t>(id >> 32)) + "." + std::to_string(static_cast<uint32_t>(id));
}

const char* StateText(int32_t state) {
  switch (state) {
    case BF_AUDIT_INTEG_ERR: return "damaged";
    case BF_AUDIT_IO_ERR: return "unreadable";
    case BF_AUDIT_HDR_SIZE: return "stored with another object header size than the inventory records";
    case BF_AUDIT_NO_INV: return "not in the inventory";
    default: return "in an unknown state";
  }
}

// The bitfiles of the volume in position order, each once: 0 or the
// contents query's failure.
int ListBitfiles(bfAuditVolCtl* c, std::vector<Stored>* out) {
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) return 87;
  bfContentsQuery q{};
  q.volId = c->volId;
  q.strategy = c->strategy == BF_STRATEGY_DISK ? BF_STRATEGY_DISK : BF_STRATEGY_SEQUENTIAL;
  int rc = bfOpenQueryContents(t, &q);
  while (rc == 0) {
    rc = bfGetNextContents(&q);
    if (rc != 0) break;
    if (out->empty() || out->back().bitfileId != q.bitfileId || out->back().serverId != q.serverId)
      out->push_back(Stored{q.serverId, q.bitfileId});
  }
  tmAbort(t);
  return rc == BF_CONTENTS_END ? 0 : rc;
}

bool Cancelled(AuditVolumeRun* r) { return __atomic_load_n(&r->cancel, __ATOMIC_ACQUIRE) != 0; }

// What FIX=YES does for one finding, in a transaction of its own: a damaged
// or unreadable copy is marked damaged in its pool, with the logical files
// of an aggregate that failed their check (`damagedFiles`) recorded as its
// damaged ones; a plain bitfile that no inventory object names is
// destroyed. True when the repair committed.
bool Repair(AuditVolumeRun* r, const Stored& s, const bfAuditResult& found, int32_t files,
            const std::vector<uint64_t>& damagedFiles) {
  bool mark = found.state == BF_AUDIT_INTEG_ERR || found.state == BF_AUDIT_IO_ERR;
  bool orphan = found.state == BF_AUDIT_NO_INV && files == 1 && found.id == s.bitfileId;
  if (!mark && !orphan) return false;
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) return false;
  int rc = mark ? bfSetFilesDamaged(t, s.serverId, s.bitfileId, r->control->poolId, r->control->strategy,
                                    damagedFiles.data(), static_cast<int32_t>(damagedFiles.size()))
                : bfDestroy(t, s.bitfileId, 1);
  if (rc != 0) {
    tmAbort(t);
    OUT_DIAG("Error %d repairing bitfile %s of volume %s.~", rc, Id(s.bitfileId).c_str(), r->volName);
    return false;
  }
  if (tmEnd(t) != 0) return false;
  outTextf(nullptr, mark ? 2516 : 2519, r->volName, Id(s.bitfileId).c_str());
  return true;
}

void AuditOne(AuditVolumeRun* r, const Stored& s) {
  bfAuditResult* results = nullptr;
  int32_t count = 0;
  int fixNeeded = 0;
  int rc = bfAuditBitfile(r->control, s.serverId, s.bitfileId, &results, &count, &fixNeeded);
  bool failed = false;
  if (rc != 0 && rc != 5 && rc != 11 && rc != 111) {
    // Nothing was checked: the audit cannot call this bitfile sound.
    OUT_DIAG("Error %d auditing bitfile %s of volume %s.~", rc, Id(s.bitfileId).c_str(), r->volName);
    count = 0;
    failed = true;
  }
  // The logical files of an aggregate whose bytes failed their check: the
  // copy's mark names them, so that its other files are not taken for
  // damaged. A bitfile of one file needs no such record.
  std::vector<uint64_t> damagedFiles;
  for (int32_t i = 0; count > 1 && i < count; ++i)
    if (results[i].state == BF_AUDIT_INTEG_ERR || results[i].state == BF_AUDIT_IO_ERR)
      damagedFiles.push_back(results[i].id);
  bool markedCopy = false;
  int32_t damaged = 0, unknown = 0, marked = 0, deleted = 0;
  for (int32_t i = 0; i < count; ++i) {
    const bfAuditResult& found = results[i];
    if (found.state == BF_AUDIT_GOOD) continue;
    if (found.state == BF_AUDIT_NO_INV) ++unknown;
    else if (found.state != BF_AUDIT_HDR_SIZE) ++damaged;
    outTextf(nullptr, 2515, r->volName, Id(found.id).c_str(), Id(s.bitfileId).c_str(), StateText(found.state));
    // One damaged mark serves the whole copy.
    if (r->fix && !(markedCopy && found.state != BF_AUDIT_NO_INV) && Repair(r, s, found, count, damagedFiles)) {
      if (found.state != BF_AUDIT_NO_INV) {
        markedCopy = true;
        ++marked;
      } else {
        ++deleted;
      }
    }
  }
  pkAcquireMutex(&r->mutex);
  r->examined += count > 0 ? count : 1;
  r->damaged += damaged;
  r->unknown += unknown;
  r->marked += marked;
  r->deleted += deleted;
  if (failed) ++r->failed;
  pkReleaseMutex(&r->mutex);
}

void FreeRun(AuditVolumeRun* r) {
  delete r->bitfiles;
  pkDestroyMutex(&r->mutex);
  PK_FREE(r);
}

int AuditVolumeThread(void* arg) {
  auto* r = static_cast<AuditVolumeRun*>(arg);
  int rc = ListBitfiles(r->control, r->bitfiles);
  if (rc != 0) OUT_DIAG("Error %d reading the contents of volume %s for its audit.~", rc, r->volName);
  for (size_t i = 0; rc == 0 && i < r->bitfiles->size() && !Cancelled(r); ++i) AuditOne(r, (*r->bitfiles)[i]);
  pkAcquireMutex(&r->mutex);
  bfAuditVolCtl* control = r->control;
  r->control = nullptr;
  pkReleaseMutex(&r->mutex);
  bfEndAuditVol(control);
  // An audit that could not read what it was to check ends as a failure,
  // whatever it found in the rest.
  const bool complete = rc == 0 && r->failed == 0;
  if (complete)
    outTextf(nullptr, 2517, r->volName, static_cast<int>(r->examined), static_cast<int>(r->damaged),
             static_cast<int>(r->unknown), static_cast<int>(r->marked), static_cast<int>(r->deleted));
  else
    outTextf(nullptr, 29120, r->volName, static_cast<int>(r->examined), static_cast<int>(r->damaged),
             static_cast<int>(r->unknown), static_cast<int>(r->marked), static_cast<int>(r->deleted),
             static_cast<int>(r->failed));
  procEndProcess(r->process, complete && !Cancelled(r) ? 1 : 0);
  FreeRun(r);
  return 0;
}

int QueryRun(int32_t, void* data, char* status) {
  auto* r = static_cast<AuditVolumeRun*>(data);
  pkAcquireMutex(&r->mutex);
  char text[OUT_MAX_MESSAGE + 1] = "";
  outFmtMsgf(text, 2518, r->volName, r->pool, static_cast<int>(r->examined), static_cast<int>(r->damaged),
             static_cast<int>(r->unknown));
  pkReleaseMutex(&r->mutex);
  std::snprintf(status, PROC_STATUS_SIZE, "%s", text);
  return 0;
}

int CountRun(int32_t, void* data, int32_t* items, HiLo64* bytes) {
  auto* r = static_cast<AuditVolumeRun*>(data);
  pkAcquireMutex(&r->mutex);
  *items = r->examined;
  pkReleaseMutex(&r->mutex);
  *bytes = HiLo64{};
  return 0;
}

int CancelRun(int32_t, void* data, const char* administrator) {
  auto* r = static_cast<AuditVolumeRun*>(data);
  __atomic_store_n(&r->cancel, 1, __ATOMIC_RELEASE);
  pkAcquireMutex(&r->mutex);
  if (r->control != nullptr) bfCancelAuditVol(r->control, administrator);
  pkReleaseMutex(&r->mutex);
  return 0;
}

}  // namespace

int AdmAuditVolume(admCmdDesc* command) {
  OutputStream* out = command->outputStream;
  char volume[SS_QUERY_VOL_NAME_SIZE] = "";
  char pool[32] = "";
  int rc = PoolVolumeOperand(command, volume, pool);
  if (rc != RC_OK) return rc;
  bool fix = false;
  for (int i = command->firstKeyword; i < command->tokenCount; ++i) {
    char* keyword = Upper(command->tokens[i]);
    char* value = command->values[i];
    if (value == nullptr || !Is(keyword, "FIX", 1)) return BadParameter(command, keyword);
    Upper(value);
    if (Is(value, "YES", 1)) fix = true;
    else if (Is(value, "NO", 1)) fix = false;
    else return BadParameter(command, value);
  }
  // The audit's own transaction: bfBeginAuditVol ends it itself when it
  // cannot begin the verb check.
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) {
    Say(command, 2032);
    return RC_ERROR;
  }
  bfAuditVolCtl* control = nullptr;
  char name[SS_QUERY_VOL_NAME_SIZE] = "";
  rc = bfBeginAuditVol(t, volume, 1, 1, 0, 1, nullptr, &control, name, 0);
  // 83 is the one result after which the transaction is gone already.
  if (rc != BF_NO_MEMORY) tmAbort(t);
  if (rc != 0) {
    int code = RC_OK;
    if (VolumeRefusal(command, rc, name[0] != '\0' ? name : volume, &code)) return code;
    switch (rc) {
      case 44: Say(command, 2410, volume); return RC_NOTAVAILABLE;
      case BF_LOCK_REFUSED: Say(command, 2033); return RC_NOLOCK;
      case BF_NO_MEMORY: Say(command, 2026); return RC_NOMEMORY;
      default: Say(command, 2032); return RC_ERROR;
    }
  }
  auto* r = static_cast<AuditVolumeRun*>(PK_ALLOC(sizeof(AuditVolumeRun)));
  if (r == nullptr) {
    bfEndAuditVol(control);
    Say(command, 2026);
    return RC_NOMEMORY;
  }
  std::memset(static_cast<void*>(r), 0, sizeof *r);
  pkCreateMutex(&r->mutex);
  r->bitfiles = new std::vector<Stored>();
  r->control = control;
  r->fix = fix ? 1 : 0;
  std::snprintf(r->volName, sizeof r->volName, "%s", volume);
  std::snprintf(r->pool, sizeof r->pool, "%s", pool);
  if (procBeginProcess("AUDIT VOLUME", r, QueryRun, CancelRun, CountRun, &r->process, "AUDIT VOLUME", nullptr) != 0) {
    bfEndAuditVol(control);
    FreeRun(r);
    Say(command, 2025);
    return RC_NOTHREAD;
  }
  const int32_t number = r->process;
  int thread = 0;
  if (pkBeginNamedThread(AuditVolumeThread, r, nullptr, &thread, "AuditVolumeThread") != 0) {
    procEndProcess(number, 0);
    bfEndAuditVol(control);
    FreeRun(r);
    Say(command, 2025);
    return RC_NOTHREAD;
  }
  pkDetachThread(thread);
  outTextf(out, 2514, volume, fix ? "YES" : "NO", static_cast<int>(number));
  return RC_OK;
}

// REPAIR VOLSEG volume: the orphan segment rows of an emptied sequential
// volume are removed by the storage services' repair (messages 195 to 199),
// with system authority.
int AdmRepairVolSeg(admCmdDesc* command) {
  int rc = VolumeToken(command);
  if (rc != RC_OK) return rc;
  if (command->firstKeyword < command->tokenCount) return BadParameter(command, command->tokens[command->firstKeyword]);
  if ((rc = Authority(command, admAuthSystem(command))) != RC_OK) return rc;
  char volume[SS_QUERY_VOL_NAME_SIZE] = "";
  if ((rc = ResolveVolume(command, command->tokens[2], volume)) != RC_OK) return rc;
  rc = ssRepairVolSegInfo(command->outputStream, volume);
  if (rc == 0) return RC_OK;
  if (rc == SS_VOL_NOT_FOUND) {
    Say(command, 2401, volume);
    return RC_NOTFOUND;
  }
  return RC_ERROR;
}
