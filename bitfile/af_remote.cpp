// The sequential store's side of remote operations: the copies a data mover
// writes or reads, the background process with its own thread that drives
// the storage services' remote transfer object by object, its progress,
// cancel and query, and its end. See bitfile/README.md ("Remote
// operations").
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "bitfile/af_remote_int.h"
#include "contract/adm.h"
#include "contract/adm_calls.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/proc.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "storage/ss_mover.h"
#include "storage/ss_records.h"

namespace {

using af::Hi;
using af::Lo;

// The control's opCode takes one of these two. The store thread hands that field to ssStoreRemote,
// while the retrieve thread passes its constant directly.
constexpr int kStorePriority = 4, kRtrvPriority = 2;
constexpr int kMoveKind = 3;
constexpr int kTokenSize = 64;

// A null stream sends the message through outMsgf instead. The do/while shell makes the macro one
// statement, so it can stand under an unbraced if, as in EndRemoteProc.
#define REPORT(stream, ...)                     \
  do {                                          \
    if ((stream) != nullptr) outTextf((stream), __VA_ARGS__); \
    else outMsgf(__VA_ARGS__);                  \
  } while (0)

// H and U are inverses: 0x100000005 splits into lo 5 and hi 1, and U joins them back. The cast in
// U comes before the shift because shifting a 32-bit value by 32 is undefined.
HiLo64 H(uint64_t v) { return HiLo64{static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)}; }
uint64_t U(HiLo64 v) { return (static_cast<uint64_t>(v.hi) << 32) | v.lo; }

// One mutex on the anchor guards the counters and the cancel flag, which the worker thread and the
// process callbacks share.
MutexHandle* Mutex() { return &BfAnchor()->mutex; }

// Gives null for a null session as well as for one with no remote operation, so one test covers
// both cases.
bfRemOpDesc* OpOf(bfSession* s) { return s != nullptr ? static_cast<bfRemOpDesc*>(s->remoteOp) : nullptr; }
bfRemOpDesc* OpOf(afMoveCtl* m) { return m != nullptr ? OpOf(static_cast<bfSession*>(m->session)) : nullptr; }

// Modes 0 and 1 pass through; every other value becomes 2.
int WaitMode(int mountWaitMode) { return mountWaitMode == 0 || mountWaitMode == 1 ? mountWaitMode : 2; }

// Whole seconds since the start. A start date that was never set, or one later than now (the clock
// was set back), gives 0 rather than a negative time.
int32_t Elapsed(PackedDate start) {
  if (CmpDate(start, DATE_NONE) == 0) return 0;
  PackedDate now{};
  LocalDate(&now);
  double seconds = std::difftime(ConvertToTimeT(now), ConvertToTimeT(start));
  return seconds > 0 ? static_cast<int32_t>(seconds) : 0;
}

// The file-system name in the local code page (kinds 4 and 5).
void LocalFsName(const bfRemOpDesc* op, char* out) {
  // The output buffer must hold BF_REMOTE_FS_NAME_SIZE bytes. If the conversion fails, the name
  // goes out unconverted, so callers get a usable string either way.
  int length = 0;
  if (outUTF8toLocal(op->fsName, static_cast<int>(std::strlen(op->fsName)), out, BF_REMOTE_FS_NAME_SIZE, &length) !=
      0)
    std::snprintf(out, BF_REMOTE_FS_NAME_SIZE, "%s", op->fsName);
}

bool ServerFreeKind(int32_t kind) { return kind == BF_REMOTE_SF_STORE || kind == BF_REMOTE_SF_RTRV; }

// Keeps a described object for the length of the operation.
ssRemoteObjDesc* NewObject(bfRemOpDesc* op) {
  auto* holder = static_cast<bfRemoteObj*>(PK_ALLOC(sizeof(bfRemoteObj)));
  auto* object = static_cast<ssRemoteObjDesc*>(PK_ALLOC(sizeof(ssRemoteObjDesc)));
  // Both allocations are tried before either is tested, so whichever one succeeded has to be
  // released here.
  if (holder == nullptr || object == nullptr) {
    if (holder != nullptr) PK_FREE(holder);
    if (object != nullptr) PK_FREE(object);
    outMsgf(132, __FILE__, __LINE__, "ssRemoteObjDesc", static_cast<int>(sizeof(ssRemoteObjDesc)));
    return nullptr;
  }
  // Callers fill in only the fields their mover type uses; AfDefineStoreRemote sets none for a NAS
  // mover. The rest must therefore read as zero.
  std::memset(object, 0, sizeof *object);
  holder->object = object;
  // Objects are pushed at the front, so this list runs in reverse order of definition, unlike the
  // copies that Append queues.
  holder->next = op->objects;
  op->objects = holder;
  return object;
}

// Keeps the copies in the order they were defined, which is the order the threads work through
// them. The count is what StoreCopies later checks the queue against.
void Append(bfRemOpDesc* op, afBitfile* b) {
  b->next = nullptr;
  if (op->tail != nullptr) op->tail->next = b;
  else op->head = b;
  op->tail = b;
  ++op->count;
}

// The reader the data mover's store calls: it acknowledges the chunks the
// mover moved up to the operation's estimated size, counts them as the
// process's progress, and refuses once the process is cancelled.
int StoreProgress(void* context, char*, uint32_t size, uint32_t* got) {
  auto* m = static_cast<afMoveCtl*>(context);
  *got = 0;
  bfRemOpDesc* op = OpOf(m);
  // Without an operation there is no total to measure against, so the chunk is refused.
  if (op == nullptr) return 1;
  pkAcquireMutex(Mutex());
  uint64_t moved = U(m->physBytes), total = op->totalBytes;
  pkReleaseMutex(Mutex());
  // With a total of 1000 and 900 moved, a request for 256 is granted 100, and the next one gets 0.
  // The minimum is taken in 64 bits and never exceeds size, so the narrowing loses nothing.
  uint32_t n = moved >= total ? 0 : static_cast<uint32_t>(std::min<uint64_t>(size, total - moved));
  int cancelled = 0;
  // The new total is passed, not the increment. On a cancel the function leaves with *got still 0,
  // so the chunk is not acknowledged.
  UpdateRemoteProcess(m, moved + n, &cancelled);
  if (cancelled) return 1;
  *got = n;
  return 0;
}

// The writer the data mover's retrieve calls with what it moved.
int RtrvProgress(void* context, const char*, uint32_t length) {
  auto* m = static_cast<afMoveCtl*>(context);
  pkAcquireMutex(Mutex());
  // UpdateRemoteProcess acquires the same mutex itself, so it is released here before the call.
  uint64_t moved = U(m->physBytes) + length;
  pkReleaseMutex(Mutex());
  int cancelled = 0;
  UpdateRemoteProcess(m, moved, &cancelled);
  return cancelled ? 1 : 0;
}

// Supplies just the node name. When the session has no operation the record stays as it was, and
// the result is still 0.
int AfRemoteGetProcInfo(void* control, procExtInfo* record, int) {
  auto* m = static_cast<afMoveCtl*>(control);
  pkAcquireMutex(Mutex());
  bfRemOpDesc* op = OpOf(m);
  if (op != nullptr && record != nullptr) std::snprintf(record->nodeName, sizeof record->nodeName, "%s", op->nodeName);
  pkReleaseMutex(Mutex());
  return 0;
}

// Ends the process with its end message and summary record; frees the
// control.
void EndRemoteProc(afMoveCtl* m, int result) {
  // Reads the text, mover type and node name from the operation, so it must run before
  // CloseAndTerminate or FinishThread lets the descriptor go. The caller must not touch m
  // afterwards.
  bfRemOpDesc* op = OpOf(m);
  const int32_t process = m->processNumber;
  const int given = result;
  // AfRemoteEndMsg replaces a code it does not know with BF_INTERNAL. The original is kept in
  // given so that the diagnostic can still show it.
  int number = AfRemoteEndMsg(op != nullptr ? op->moverType : 0, &result);
  if (result != given) OUT_DIAG("Unexpected result code %d for process %d.~", given, process);
  const char* text = op != nullptr ? op->text : "";
  // Number 0 means there is no message for this result, which happens for code 7 with a mover that
  // is neither NAS nor server-free.
  if (number != 0) REPORT(m->report, number, text, static_cast<int>(process));
  ActivitySummary summary{};
  summary.startTime = m->startDate;
  LocalDate(&summary.endTime);
  summary.number = process;
  summary.activity = text;
  summary.entity = op != nullptr ? op->nodeName : nullptr;
  summary.examined = H(static_cast<uint64_t>(m->physFiles));
  summary.affected = H(static_cast<uint64_t>(m->logFiles));
  summary.bytes = m->physBytes;
  summary.successful = result == 0 ? 1 : 0;
  admup::admLogSummary(summary);
  // The process was registered with m as its callbacks' control, so it is ended before m is freed.
  procEndProcess(process, result == 0 ? 1 : 0);
  PK_FREE(m);
}

// Closes the node and terminates the thread's side of the operation.
void CloseAndTerminate(bfSession* s, const char* nodeName) {
  char node[BF_REMOTE_NAME_SIZE];
  std::snprintf(node, sizeof node, "%s", nodeName);
  bf::Catalogue().admCloseNode(node);
  BfTerminateRemoteSession(s);
}

// The end of a thread that ran through: the session ends when the client's
// side terminated already, else the descriptor goes.
void FinishThread(bfSession* s, bfRemOpDesc* op) {
  char node[BF_REMOTE_NAME_SIZE];
  // The name is copied out and the node closed first, while the descriptor that holds it is still
  // there.
  std::snprintf(node, sizeof node, "%s", op->nodeName);
  bf::Catalogue().admCloseNode(node);
  if (op->terminatedOnce) bfEndSession(s);
  else BfFreeRemOpDesc(s);
}

// Closes a copy the transfer wrote as a local store does: 0 or the result.
int CloseRemoteCopy(bfRemOpDesc* op, afTxnDesc* x, afBitfile* b) {
  // The copy passes from the operation's queue to the transaction's list. b must be the head of
  // the queue, since the head simply moves on to b's successor.
  if (x->openCopy == b) x->openCopy = nullptr;
  op->head = b->next;
  if (op->head == nullptr) op->tail = nullptr;
  // Walking the address of each link ends at the null one, so appending works the same for an
  // empty list and a filled one.
  afBitfile** tail = &x->newCopies;
  for (int guard = 0; *tail != nullptr; tail = &(*tail)->next) {
    // The guard stops the walk on a list that loops back on itself. A copy already found in the
    // list belongs to it and is not freed; otherwise b has no owner left and is released here.
    if (*tail == b || ++guard > 1000000) {
      OUT_DIAG("Invalid transaction descriptor list.~");
      if (*tail != b) AfFreeBitfile(b);
      return BF_INTERNAL;
    }
  }
  b->next = nullptr;
  *tail = b;
  // At least one segment is required, since the last one is indexed below as numWrSegs - 1, and
  // more than one requires the array.
  if (b->numWrSegs == 0 || (b->numWrSegs > 1 && b->wrSegs == nullptr)) return 12;
  const SegmentDesc* segs = AfWrSegs(b);
  // The cluster grows once by the whole size, under the last segment's volume, while the
  // distribution grows segment by segment. For 700 bytes on volume 3 and 300 on volume 5, the
  // cluster gains 1000 with volume 5, then the volumes gain 700 and 300.
  int rc = AfUpdateCluster(op->txnDesc, b->poolId, b->srvId, b->ck1, b->ck2, AF_CHANGE_INCREASE, b->size, b->size, 1,
                           segs[b->numWrSegs - 1].volId, x);
  if (rc != 0) {
    OUT_DIAG("Error %d from AfUpdateCluster.~", rc);
    return rc;
  }
  for (int32_t i = 0; i < b->numWrSegs; ++i) {
    rc = AfUpdateDistribution(op->txnDesc, b->poolId, b->srvId, b->ck1, b->ck2, segs[i].volId, AF_CHANGE_INCREASE,
                              U(segs[i].size), x);
    if (rc != 0) {
      OUT_DIAG("Error %d from AfUpdateDistribution.~", rc);
      return rc;
    }
  }
  return 0;
}

// Stores every copy of the operation: 0 or the process's result.
int StoreCopies(afMoveCtl* m, bfRemOpDesc* op, afTxnDesc* x) {
  bfSession* s = static_cast<bfSession*>(m->session);
  // Tracks the queue against the count taken at the start. Running out of count before copies, or
  // of copies before count, means the two disagree, and the operation ends with an internal error.
  int32_t left = op->count;
  // The loop advances because CloseRemoteCopy takes the head off the queue; b->next is not
  // followed here.
  while (afBitfile* b = op->head) {
    if (left == 0) {
      OUT_DIAG("Mismatch of bitfile to move.~");
      return BF_INTERNAL;
    }
    --left;
    SegmentDesc* list = nullptr;
    int32_t count = 0;
    SegmentDesc one{};
    HiLo64 size{};
    int32_t format = 0;
    unsigned char token[kTokenSize] = {};
    int rc = ssStoreRemote(s->ssSess, m->opCode, StoreProgress, m, 1, &list, &count, &one, &size, &format, token);
    if (rc != 0) {
      if (list != nullptr) PK_FREE(list);
      return TranslateSsRc(op, rc, "ssStoreRemote");
    }
    b->numWrSegs = count;
    // With several segments the copy keeps the returned array. With one, the segment is copied
    // into the descriptor, from the array if there is one or else from one, and the array is
    // released.
    if (count > 1) b->wrSegs = list;
    else {
      if (count == 1) b->wrSeg = list != nullptr ? list[0] : one;
      if (list != nullptr) PK_FREE(list);
    }
    b->size = U(size);
    b->dataFormat = format;
    // Saved before CloseRemoteCopy gives b away, so the later steps do not depend on the
    // descriptor.
    uint64_t bitfileId = b->bitfileId;
    if ((rc = CloseRemoteCopy(op, x, b)) != 0) return rc;
    pkAcquireMutex(Mutex());
    ++m->physFiles;
    ++m->logFiles;
    pkReleaseMutex(Mutex());
    // The token is attached by bitfile id to the entry waiting in the update queue, so this has to
    // happen before imUpdateInventory processes that queue.
    if ((rc = bf::Catalogue().imQueueBackupUpdRecToken(op->updateQueue, bitfileId, token, kTokenSize)) != 0) {
      TRACE(TR_BFREMOTE, "Error %d attaching the recognition token of bfId %u.%u.\n", rc, Hi(bitfileId),
            Lo(bitfileId));
      return BF_INTERNAL;
    }
  }
  if (left != 0) {
    OUT_DIAG("Mismatch of number of files left to move.~");
    return BF_INTERNAL;
  }
  return 0;
}

// Results of imUpdateInventory other than these four end the process as an internal error.
int InventoryResult(int rc) {
  switch (rc) {
    case 14: return BF_NO_MEMORY;
    case 15: return BF_LOG_FULL;
    case 16: return BF_DB_FULL;
    case 18: return BF_LOCK_REFUSED;
    default: return BF_INTERNAL;
  }
}

// Runs in a fixed order: store the copies, update the inventory, end the transaction, end the
// process. A failure before the transaction ends goes to CloseAndTerminate with the transaction
// still attached to the operation.
int AfStoreRemoteThread(void* argument) {
  auto* m = static_cast<afMoveCtl*>(argument);
  auto* s = static_cast<bfSession*>(m->session);
  bfRemOpDesc* op = OpOf(s);
  TRACE(TR_BFREMOTE,
        "Entering StoreRemoteThread for nodeName %s, fsName %s, moverName %s, moverType %d, poolName %s, strategy %d, "
        "procNum %d, numFiles %d.\n",
        op->nodeName, op->fsName, op->moverName, op->moverType, op->poolName, op->strategy, m->processNumber,
        op->count);
  char node[BF_REMOTE_NAME_SIZE];
  std::snprintf(node, sizeof node, "%s", op->nodeName);
  // AfStoreRemote creates this extension before it starts the thread, so its absence here is an
  // internal error.
  afTxnDesc* x = op->txnDesc != nullptr ? op->txnDesc->afTxn : nullptr;
  if (x == nullptr) {
    OUT_DIAG("Missing AF transaction descriptor extension for process %d.~", m->processNumber);
    EndRemoteProc(m, BF_INTERNAL);
    CloseAndTerminate(s, node);
    return BF_INTERNAL;
  }
  int rc = StoreCopies(m, op, x);
  if (rc == 0) {
    // Uses the same transaction as the cluster and distribution changes, so the tmEnd below
    // settles the copies and their inventory entries together.
    rc = bf::Catalogue().imUpdateInventory(op->updateQueue, nullptr, op->txnDesc->txn);
    if (rc != 0) {
      TRACE(TR_BFREMOTE, "Error %d updating the inventory for process %d.\n", rc, m->processNumber);
      rc = InventoryResult(rc);
    }
  }
  if (rc != 0) {
    EndRemoteProc(m, rc);
    CloseAndTerminate(s, node);
    return rc;
  }
  bf::Catalogue().imDestroyUpdateQueue(&op->updateQueue);
  tmTxnDesc* t = op->txnDesc->txn;
  // The transaction's id is turned into text now because the messages after tmEnd still need it.
  char tid[TM_TSN_TEXT_SIZE] = {};
  tmPrtTid(t, tid);
  // Detached before tmEnd, so that nothing reached through the operation later can use a
  // transaction that has ended.
  op->txnDesc = nullptr;
  int end = tmEnd(t);
  int result = 0;
  if (end == TM_ABORTED) {
    outMsgf(2183, tid);
    result = BF_TXN_ABORTED;
  } else if (end != 0) {
    outMsgf(107, __FILE__, __LINE__, tid);
    result = BF_INTERNAL;
  }
  // A failed commit also finishes through FinishThread, because the transaction is no longer
  // attached. EndRemoteProc comes first since it still reads op.
  EndRemoteProc(m, result);
  FinishThread(s, op);
  return result;
}

int AfRtrvRemoteThread(void* argument) {
  auto* m = static_cast<afMoveCtl*>(argument);
  auto* s = static_cast<bfSession*>(m->session);
  bfRemOpDesc* op = OpOf(s);
  TRACE(TR_BFREMOTE,
        "Entering AfRtrvRemoteThread for nodeName %s, fsName %s, moverName %s, moverType %d, poolName %s, strategy "
        "%d, procNum %d.\n",
        op->nodeName, op->fsName, op->moverName, op->moverType, op->poolName, op->strategy, m->processNumber);
  char node[BF_REMOTE_NAME_SIZE];
  std::snprintf(node, sizeof node, "%s", op->nodeName);
  // Each defined copy gets one ssRtrvRemote call. The copy itself is not passed: the storage
  // session learned of it through ssDefineRtrvRemote. Unlike the store, the queue is left intact
  // and no transaction is ended here.
  for (afBitfile* b = op->head; b != nullptr; b = b->next) {
    int rc = ssRtrvRemote(s->ssSess, kRtrvPriority, 0, RtrvProgress, m, 1);
    if (rc != 0) {
      rc = TranslateSsRc(op, rc, "ssRtrvRemote");
      EndRemoteProc(m, rc);
      CloseAndTerminate(s, node);
      return rc;
    }
    pkAcquireMutex(Mutex());
    ++m->physFiles;
    ++m->logFiles;
    pkReleaseMutex(Mutex());
  }
  EndRemoteProc(m, 0);
  FinishThread(s, op);
  return 0;
}

// The names of a kind: the operation's text and the process name's
// message; false for another kind.
bool KindNames(int32_t kind, const char** text, int* message) {
  // A full and a differential operation share their text and differ only in the message that names
  // the process.
  switch (kind) {
    case BF_REMOTE_NAS_STORE: *text = "NAS Backup", *message = 23684; return true;
    case BF_REMOTE_NAS_STORE_DIFF: *text = "NAS Backup", *message = 23685; return true;
    case BF_REMOTE_SF_STORE: *text = "Server Free Backup", *message = 23683; return true;
    case BF_REMOTE_NAS_RTRV: *text = "NAS Restore", *message = 23686; return true;
    case BF_REMOTE_NAS_RTRV_DIFF: *text = "NAS Restore", *message = 23687; return true;
    case BF_REMOTE_SF_RTRV: *text = "Server Free Restore", *message = 23682; return true;
    default: return false;
  }
}

// Steps 2 to 8 of starting a store or a retrieve process.
int StartProcess(bfSession* s, bool store, int wait, int32_t* process, int* thread, PackedDate* start) {
  bfRemOpDesc* op = OpOf(s);
  // Until procBeginProcess succeeds the control is simply freed on failure. After that it belongs
  // to a registered process, and failures must go through EndRemoteProc.
  afMoveCtl* m = AfAllocMoveCtl();
  if (m == nullptr) return BF_NO_MEMORY;
  m->processClass = kMoveKind;
  m->opCode = store ? kStorePriority : kRtrvPriority;
  m->session = s;
  // The caller's stream is kept for the end message only if the caller waits. Otherwise
  // EndRemoteProc finds null and the message goes through outMsgf.
  m->report = wait ? op->report : nullptr;
  m->startTime = static_cast<int32_t>(std::time(nullptr));
  LocalDate(&m->startDate);
  const char* text = nullptr;
  int message = 0;
  // Refuses an unknown kind and also a kind of the wrong direction, such as a NAS restore started
  // as a store. Kinds up to 1 are the two NAS stores.
  if (!KindNames(op->kind, &text, &message) || store != (op->kind <= 1 || op->kind == BF_REMOTE_SF_STORE)) {
    OUT_DIAG("Invalid operation type %d.~", op->kind);
    PK_FREE(m);
    return BF_INTERNAL;
  }
  std::snprintf(op->text, sizeof op->text, "%s", text);
  char name[OUT_MAX_MESSAGE + 1] = {};
  char upper[OUT_MAX_MESSAGE + 1] = {};
  bf::ProcessNames(message, false, name, upper);
  int32_t number = 0;
  if (procBeginProcess(name, m, AfRemoteQuery, AfRemoteCancel, AfRemoteQueryCounts, &number, upper, op->report) !=
      0) {
    PK_FREE(m);
    return BF_NO_MEMORY;
  }
  // Set before the thread exists, because the thread reads it for its messages and to end the
  // process.
  m->processNumber = number;
  if (process != nullptr) *process = number;
  if (start != nullptr) *start = m->startDate;
  if (procSetGetInfoFunc(number, AfRemoteGetProcInfo, m->startDate) != 0) {
    OUT_DIAG("Unable to locate process %d.~", number);
    EndRemoteProc(m, BF_INTERNAL);
    return BF_INTERNAL;
  }
  char fs[BF_REMOTE_FS_NAME_SIZE];
  if (ServerFreeKind(op->kind)) LocalFsName(op, fs);
  else std::snprintf(fs, sizeof fs, "%s", op->fsName);
  // Indexed by kind. KindNames has already rejected anything but the six known kinds, which keeps
  // the index in range.
  static const int kStartMsg[6] = {1063, 1064, 1065, 1066, 1079, 1186};
  const int startMsg = kStartMsg[op->kind];
  if (store) {
    REPORT(op->report, startMsg, op->nodeName, fs, static_cast<int>(number), op->adminName);
  } else {
    // Formatted as text so that both sorts of retrieve can fill the message's last place with a
    // string: this value for server-free, the destination name for NAS.
    char sfValue[16];
    std::snprintf(sfValue, sizeof sfValue, "%d", static_cast<int>(op->sfValue));
    REPORT(op->report, startMsg, op->nodeName, fs, static_cast<int>(number), op->adminName,
           op->kind == BF_REMOTE_SF_RTRV ? sfValue : op->destName);
  }
  bfRegisterEventFunc(s, AfMoveEvent, number, m);
  int threadNumber = 0;
  // Once the thread runs, it owns m and may free it at any moment. The number and start date were
  // therefore handed out earlier, and nothing below touches m after a successful start.
  if (pkBeginNamedThread(store ? AfStoreRemoteThread : AfRtrvRemoteThread, m, nullptr, &threadNumber,
                         store ? "AfStoreRemoteThread" : "AfRtrvRemoteThread") != 0) {
    OUT_DIAG(store ? "Unable to create remote store thread.~" : "Unable to create remote retrieve thread.~");
    EndRemoteProc(m, BF_NO_THREAD);
    return BF_NO_THREAD;
  }
  // Only a caller that waits and supplies a place for it gets the thread number. In the other
  // cases the thread is detached, as nobody would join it.
  if (wait && thread != nullptr) *thread = threadNumber;
  else pkDetachThread(threadNumber);
  return 0;
}

// The row of a bitfile's first copy in a primary pool (pool id 0 or above):
// 0 with the pool, 1 none, or a code.
int FirstPrimaryCopy(tmTxnDesc* t, int32_t srvId, uint64_t bitfileId, int32_t* poolId) {
  TableHandle* h = nullptr;
  int rc = af::Open(t, kAfBitfiles, &h);
  if (rc != 0) return rc;
  ColumnVector row[9]{};
  row[0] = tbInt32Column(srvId);
  row[1] = af::I64(bitfileId);
  // The key is server, bitfile, pool, and tbCeil finds the first row at or above it. Starting at
  // pool 0 skips negative pool ids: with rows for pools -3 and 7, it lands on 7.
  row[2] = tbInt32Column(0);
  rc = tbCeil(h, row, 3, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
  if (rc == TB_NOT_FOUND) return BF_NOT_FOUND;
  if (rc != 0) {
    outMsgf(105, __FILE__, __LINE__, kAfBitfiles);
    return BF_INTERNAL;
  }
  // The row found may belong to the next bitfile. If bitfile 50 has a row only in pool -3, the
  // search lands on bitfile 51, which counts as not found.
  if (tbIntColumn(row[0], -1) != srvId || af::Get64(row[1]) != bitfileId) return BF_NOT_FOUND;
  *poolId = tbIntColumn(row[2], 0);
  return 0;
}

// The best copy of a bitfile across pools, strictly then relaxed: 0 with
// the pool, 1 none, or a code.
int BestCopy(tmTxnDesc* t, bfSession* s, int32_t srvId, uint64_t bitfileId, int32_t* poolId) {
  // The second pass repeats the search with the access and priority limits relaxed, and is tried
  // only if the first one finds no pool. An error in either pass ends the search at once.
  const uint32_t passes[2] = {AF_SEL_COPY_POOLS | AF_SEL_PRIMARY_POOLS,
                              AF_SEL_COPY_POOLS | AF_SEL_PRIMARY_POOLS | AF_SEL_ANY_ACCESS | AF_SEL_PRIO6 |
                                  AF_SEL_PRIO7};
  for (uint32_t flags : passes) {
    int32_t index = 0, pool = 0, numVols = 0;
    afVolPriorityDesc* vols = nullptr;
    int rc = AfGetBestVolumes(t, s, srvId, &bitfileId, 1, flags, &index, &pool, &vols, &numVols);
    // Only the pool matters here, so the volume list is released at once, whatever the call
    // returned.
    if (vols != nullptr) PK_FREE(vols);
    if (rc != 0) return rc;
    if (pool != 0) {
      *poolId = pool;
      return 0;
    }
  }
  return BF_NOT_FOUND;
}

// The copy's row under the bitfile-root and bitfile locks: 0, 1 none, a code.
int CheckCopyRow(tmTxnDesc* t, int32_t srvId, uint64_t bitfileId, int nas, int32_t* poolId) {
  if (AfLockBfRoot(t, 1) != 0) return BF_LOCK_REFUSED;
  // The root lock is taken before the bitfile lock and released after it. If the second is
  // refused, the first is given back.
  if (AfLockBitfile(t, srvId, bitfileId, 3) != 0) {
    AfUnlockBfRoot(t);
    return BF_LOCK_REFUSED;
  }
  int rc = 0;
  // For NAS, poolId is an output, set to the first primary pool that holds the bitfile. Otherwise
  // it is an input, the pool BestCopy chose, and only its row is checked.
  if (nas) {
    rc = FirstPrimaryCopy(t, srvId, bitfileId, poolId);
  } else {
    int exists = 0;
    AfUnlockBitfile(t, srvId, bitfileId);
    AfUnlockBfRoot(t);
    rc = AfExistsBitfileInPool(t, srvId, bitfileId, *poolId, &exists);
    if (rc == 0 && !exists) rc = BF_NOT_FOUND;
    if (rc == BF_NOT_FOUND) TRACE(TR_BFREMOTE, "No bitfile entry found for bfId %u.%u.\n", Hi(bitfileId), Lo(bitfileId));
    return rc;
  }
  AfUnlockBitfile(t, srvId, bitfileId);
  AfUnlockBfRoot(t);
  if (rc == BF_NOT_FOUND) TRACE(TR_BFREMOTE, "No bitfile entry found for bfId %u.%u.\n", Hi(bitfileId), Lo(bitfileId));
  return rc;
}

}  // namespace

int32_t AfRemotePercent(uint64_t moved, uint64_t total) {
  // Progress stops at 99, even when more was moved than estimated. The test also catches a total
  // of 0 before the division. Example: 750 of 1000 gives 75.
  if (moved >= total) return 99;
  return static_cast<int32_t>(moved * 100 / total);
}

// Returns the end message's number, or 0 for none, and may rewrite *result, so a caller that needs
// the original code must save it first.
int AfRemoteEndMsg(int32_t moverType, int* result) {
  switch (*result) {
    case 0: return 1067;
    case 2:
    case 13:
    case 21: return 1072;
    case 4: return 1098;
    case 5: return 1071;
    case 7: return moverType == BF_MOVER_NAS ? 1104 : moverType == BF_MOVER_SERVERFREE ? 1103 : 0;
    case 8: return 1097;
    case 14:
    case 15:
    case 134: return 1096;
    case 16:
    case 17: return 1069;
    case 18: return 1068;
    case 82: return 1075;
    case 83: return 1076;
    case 84: return 1099;
    case 85: return 1073;
    case 86: return 1074;
    case 87: return 1078;
    case 88: return 1077;
    default: *result = BF_INTERNAL; return 1078;
  }
}

// Storage codes and the results returned here use overlapping numbers with different meanings:
// storage code 1 becomes 20, while storage code 20 becomes 4. A code must therefore be translated
// exactly once.
int TranslateSsRc(const bfRemOpDesc* op, int rc, const char* name) {
  switch (rc) {
    case 0: return 0;
    case 1: return 20;
    case 2: return 21;
    case 3: return 22;
    case 20: return 4;
    case 23: return 16;
    case 24: return 17;
    case 25: return 15;
    case 26: return 14;
    case 29: return 5;
    case 31: return 7;
    case 32: return 8;
    case 33: return 13;
    case 34: return 18;
    case 50: return 133;
    case 262: return 82;
    case 263: return 83;
    case 264: return 85;
    case 265: return 86;
    case 267: return 87;
    case 275:
      // Only a server-free mover has a result for this code; for any other it falls through to the
      // diagnostic and BF_INTERNAL.
      if (op != nullptr && op->moverType == BF_MOVER_SERVERFREE) return 134;
      break;
    case 336:
      if (op != nullptr) BfReportPoolUnsuitable(op);
      return 90;
    default: break;
  }
  OUT_DIAG("Unexpected result code (%d) from %s.~", rc, name);
  return BF_INTERNAL;
}

// The session must already carry an operation with an open transaction, as both are used directly.
int AfInitStoreRemote(bfSession* s, int mountWaitMode, void* sfContext) {
  bfRemOpDesc* op = OpOf(s);
  int rc = ssInitStoreRemote(s->ssSess, op->txnDesc->txn, op->poolId, op->moverName, op->moverType,
                             WaitMode(mountWaitMode), sfContext);
  return TranslateSsRc(op, rc, "ssInitStoreRemote");
}

int AfDefineStoreRemote(bfSession* s, uint64_t bitfileId, uint64_t, int32_t ck1, int32_t ck2, BfRemoteImage*) {
  bfRemOpDesc* op = OpOf(s);
  if (op->moverType != BF_MOVER_NAS && op->moverType != BF_MOVER_SERVERFREE) {
    OUT_DIAG("Unexpected mover type: %d\n", op->moverType);
    return BF_INTERNAL;
  }
  afBitfile* b = AfAllocBitfile();
  // Both structures are obtained before anything is queued, so a lack of memory leaves the copy
  // queue and its count unchanged.
  ssRemoteObjDesc* object = b != nullptr ? NewObject(op) : nullptr;
  if (object == nullptr) {
    if (b != nullptr) AfFreeBitfile(b);
    return BF_NO_MEMORY;
  }
  b->srvId = op->serverId;
  b->bitfileId = bitfileId;
  b->poolId = op->poolId;
  b->ck1 = ck1;
  b->ck2 = ck2;
  // The size is unknown until the data has moved; StoreCopies fills it in from what ssStoreRemote
  // reports.
  b->size = 0;
  LocalDate(&b->insertDate);
  // From here the operation owns the copy, whatever the storage services answer to the definition
  // below.
  Append(op, b);
  if (op->moverType == BF_MOVER_SERVERFREE) {
    object->bitfileId = H(bitfileId);
    object->serverId = op->serverId;
  }
  return TranslateSsRc(op, ssDefineStoreRemote(s->ssSess, object), "ssDefineStoreRemote");
}

int AfStoreRemote(bfSession* s, int wait, int32_t* process, int* thread, PackedDate* start) {
  bfRemOpDesc* op = OpOf(s);
  afTxnDesc* x = AfGetTxnExtension(op->txnDesc);
  if (x == nullptr) return BF_NO_MEMORY;
  // Space for the estimated size is reserved before the process exists, so a refusal goes straight
  // back to the caller with no process to end.
  int rc = AfAllocSpace(op->txnDesc, op->poolId, op->serverId, op->ck1, op->ck2, 0, op->estSize, 0);
  if (rc != 0) return rc;
  // The first copy is marked as the transaction's open one; CloseRemoteCopy clears the mark when
  // it closes that copy.
  x->openCopy = op->head;
  // Must be set before the thread starts: StoreProgress stops acknowledging data at this total,
  // and the query computes its percentage from it.
  op->totalBytes = op->estSize;
  return StartProcess(s, true, wait, process, thread, start);
}

int AfInitRtrvRemote(bfSession* s, int mountWaitMode, void* sfContext) {
  bfRemOpDesc* op = OpOf(s);
  // No pool is passed, unlike the store's call, because AfDefineRtrvRemote finds a pool for each
  // bitfile.
  int rc = ssInitRtrvRemote(s->ssSess, op->txnDesc->txn, op->moverName, op->moverType, WaitMode(mountWaitMode),
                            sfContext);
  return TranslateSsRc(op, rc, "ssInitRtrvRemote");
}

int AfDefineRtrvRemote(bfSession* s, uint64_t bitfileId, BfRemoteImage* image) {
  bfRemOpDesc* op = OpOf(s);
  tmTxnDesc* t = op->txnDesc->txn;
  const bool nas = op->moverType == BF_MOVER_NAS;
  if (!nas && op->moverType != BF_MOVER_SERVERFREE) {
    OUT_DIAG("Unexpected mover type: %d\n", op->moverType);
    return BF_INTERNAL;
  }
  int32_t poolId = 0;
  int rc = 0;
  // A server-free retrieve chooses its pool here, while for NAS poolId stays 0 until CheckCopyRow
  // sets it.
  if (!nas && (rc = BestCopy(t, s, op->serverId, bitfileId, &poolId)) != 0) return rc;
  if ((rc = CheckCopyRow(t, op->serverId, bitfileId, nas, &poolId)) != 0) return rc;
  char poolName[BF_POOL_NAME_SIZE] = {};
  // If the lookup fails, the operation keeps the pool name it had. With several bitfiles, the last
  // name found is the one the query shows.
  if (ssGetPoolName(t, poolId, poolName) == 0) std::snprintf(op->poolName, sizeof op->poolName, "%s", poolName);
  afBitfile* b = nullptr;
  if ((rc = AfGetBitfileAttr(t, poolId, op->serverId, bitfileId, &b)) != 0) return rc;
  if (b == nullptr) return BF_NOT_FOUND;
  // All bitfiles of one retrieve must share a cluster, and the first one sets it. After a first
  // bitfile with ck1 4 and ck2 9, one with 4 and 10 is refused.
  if (op->count > 0 && (b->ck1 != op->ck1 || b->ck2 != op->ck2)) {
    OUT_DIAG(
        "Inconsistent cluster information for remote retrieve operation bfId: %u.%u(%u.%u),ck1: %d(%d), ck2: "
        "%d(%d).~",
        Hi(bitfileId), Lo(bitfileId), Hi(op->head->bitfileId), Lo(op->head->bitfileId), b->ck1, op->ck1, b->ck2,
        op->ck2);
    AfFreeBitfile(b);
    return BF_INTERNAL;
  }
  if (op->count == 0) {
    op->ck1 = b->ck1;
    op->ck2 = b->ck2;
  }
  // Adds up over all defined bitfiles, so the percentage covers the whole operation and not just
  // the current object.
  op->totalBytes += b->size;
  Append(op, b);
  if (nas) {
    image->totalBytes = b->size;
    TRACE(TR_BFREMOTE, "afDefineRtrvRemote, totalBytes=%u:%u\n", Hi(b->size), Lo(b->size));
  } else {
    image->estCopySize = b->size;
    image->bitfileId = bitfileId;
    image->serverId = op->serverId;
    TRACE(TR_BFREMOTE, "afDefineRtrvRemote: estCopySize=%u:%u  bfId=%u.%u, srvId=%d\n", Hi(b->size), Lo(b->size),
          Hi(bitfileId), Lo(bitfileId), op->serverId);
  }
  ssRemoteObjDesc* object = NewObject(op);
  // The copy is already queued and owned by the operation, so it is not freed here.
  if (object == nullptr) return BF_NO_MEMORY;
  object->totalBytes = H(b->size);
  object->bitfileId = H(bitfileId);
  object->serverId = op->serverId;
  rc = ssDefineRtrvRemote(s->ssSess, poolId, H(bitfileId), AfCatSegs(b), b->numCatSegs, b->dataFormat, object);
  return TranslateSsRc(op, rc, "ssDefineRtrvRemote");
}

int AfRtrvRemote(bfSession* s, int wait, int32_t* process, int* thread, PackedDate* start) {
  return StartProcess(s, false, wait, process, thread, start);
}

// Stores the absolute byte count and reads the cancel flag under one hold of the mutex, so every
// progress report is also a check for a cancel. The return value is 0 even then; only *cancelled
// tells.
int UpdateRemoteProcess(void* control, uint64_t bytesMoved, int* cancelled) {
  auto* m = static_cast<afMoveCtl*>(control);
  pkAcquireMutex(Mutex());
  m->physBytes = H(bytesMoved);
  *cancelled = m->cancel != 0 ? 1 : 0;
  pkReleaseMutex(Mutex());
  return 0;
}

int AfRemoteCancel(int32_t, void* control, const char* administrator) {
  auto* m = static_cast<afMoveCtl*>(control);
  pkAcquireMutex(Mutex());
  // This only raises the flag, which the worker notices at its next progress call. A worker
  // waiting for media makes no such calls, so those waits are cancelled separately below.
  m->cancel = 1;
  pkReleaseMutex(Mutex());
  bfCancelMediaWaits(m->session, administrator);
  return 0;
}

int AfRemoteQueryCounts(int32_t, void* control, int32_t* files, HiLo64* bytes) {
  auto* m = static_cast<afMoveCtl*>(control);
  pkAcquireMutex(Mutex());
  // Either output may be null when the caller does not want it.
  if (files != nullptr) *files = m->physFiles;
  if (bytes != nullptr) *bytes = m->physBytes;
  pkReleaseMutex(Mutex());
  return 0;
}

int AfRemoteQuery(int32_t, void* control, char* status) {
  auto* m = static_cast<afMoveCtl*>(control);
  status[0] = '\0';
  // The changing values are copied under the mutex and the text is built from the copies, so
  // formatting does not hold up the worker's progress updates.
  pkAcquireMutex(Mutex());
  bfRemOpDesc* op = OpOf(m);
  const int cancelled = m->cancel;
  const uint64_t moved = U(m->physBytes);
  const uint64_t total = op != nullptr ? op->totalBytes : 0;
  pkReleaseMutex(Mutex());
  char text[OUT_MAX_MESSAGE + 1] = {};
  // Once a cancel is requested, its message replaces the progress line, even though the worker may
  // not have stopped yet.
  if (cancelled || op == nullptr) {
    outFmtMsgf(text, 1262);
  } else {
    char digits[64] = {};
    // The number may come back padded on the left, so leading blanks are skipped to make it sit
    // properly in the sentence.
    outFmtI64(nullptr, digits, Lo(moved), Hi(moved), 40, 0);
    const char* bytes = digits;
    while (*bytes == ' ') ++bytes;
    const int percent = AfRemotePercent(moved, total);
    const int seconds = Elapsed(m->startDate);
    switch (op->kind) {
      case BF_REMOTE_NAS_STORE: outFmtMsgf(text, 1195, op->nodeName, op->fsName, bytes, percent, seconds); break;
      // The differential store is the one kind whose status shows no percentage.
      case BF_REMOTE_NAS_STORE_DIFF: outFmtMsgf(text, 1196, op->nodeName, op->fsName, bytes, seconds); break;
      case BF_REMOTE_NAS_RTRV:
      case BF_REMOTE_NAS_RTRV_DIFF:
        outFmtMsgf(text, op->kind == BF_REMOTE_NAS_RTRV ? 1197 : 1198, op->nodeName, op->fsName, op->destName, bytes,
                   percent, seconds);
        break;
      case BF_REMOTE_SF_STORE:
      case BF_REMOTE_SF_RTRV: {
        char fs[BF_REMOTE_FS_NAME_SIZE];
        LocalFsName(op, fs);
        outFmtMsgf(text, op->kind == BF_REMOTE_SF_STORE ? 1187 : 1188, op->moverName, static_cast<int>(op->sfValue),
                   op->nodeName, fs, op->poolName, bytes, percent, seconds);
        break;
      }
      default:
        OUT_DIAG("Invalid remote operation type %d on process query.~", op->kind);
        std::snprintf(text, sizeof text, "%s", "Internal error: Invalid remote operation type.~");
        break;
    }
  }
  // The status line goes in first because AfFormatMoveWaits then works on the same buffer, which
  // must hold PROC_STATUS_SIZE bytes.
  std::snprintf(status, PROC_STATUS_SIZE, "%s\n", text);
  // The media waits in progress, a line each.
  AfFormatMoveWaits(m, status, PROC_STATUS_SIZE);
  return 0;
}
