// Steps that the sequential store and the disk store walk alike: the
// naming, start and end of their background processes and copy workers,
// the reports of damaged files and the failure of a deletion. What differs
// between the stores comes in as a parameter (bitfile/README.md, "Steps
// both stores share").
#include <cctype>
#include <cstring>

#include "bitfile/bf_copyctl_int.h"
#include "bitfile/bf_int.h"
#include "kernel/out.h"
#include "kernel/proc.h"
#include "kernel/tm.h"
#include "table/tb.h"

namespace bf {

void ProcessNames(int message, bool trim, char* name, char* upper) {
  name[0] = '\0';
  outFmtMsgf(name, message);
  if (trim)
    for (size_t n = std::strlen(name); n > 0 && (name[n - 1] == '\n' || name[n - 1] == ' '); --n) name[n - 1] = '\0';
  size_t i = 0;
  for (; name[i] != '\0'; ++i) upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[i])));
  upper[i] = '\0';
}

namespace {

// Room for the names of one object, cleared; null after message 132.
ImResolvedObject* NewResolvedObject() {
  auto* names = static_cast<ImResolvedObject*>(PK_ALLOC(sizeof(ImResolvedObject)));
  if (names == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "ImResolvedObject", static_cast<int>(sizeof(ImResolvedObject)));
    return nullptr;
  }
  std::memset(static_cast<void*>(names), 0, sizeof *names);
  return names;
}

// A backup worker's result and its end message.
struct BackupEnd {
  int result;
  int message;
  bool withPool;
  bool pushBack;
};

constexpr BackupEnd kBackupEnds[] = {
    {0, 1212, true, false},   {18, 1213, true, true},   {2, 1221, false, false},  {13, 1221, false, false},
    {21, 1221, false, false}, {5, 1218, false, false},  {7, 1219, false, true},   {8, 1220, false, true},
    {15, 1216, false, false}, {16, 1217, false, true},  {17, 1217, false, true},  {82, 1224, false, false},
    {83, 1226, false, false}, {84, 1225, false, false}, {85, 1222, false, false}, {86, 1223, false, false},
    {88, 1280, false, false}, {87, 1227, false, false},
};

}  // namespace

int BackupEndMessage(int result, const char* pool, bool* withPool, bool* pushBack) {
  for (const BackupEnd& e : kBackupEnds) {
    if (e.result != result) continue;
    *withPool = e.withPool;
    *pushBack = e.pushBack;
    return e.message;
  }
  OUT_DIAG("Backup terminated for pool %s - unexpected result code (%d).~", pool, result);
  *withPool = false;
  *pushBack = false;
  return 1227;
}

bool EndCopyProcess(bfCopyCtl* c, int32_t processNumber, int result, const int32_t* failedFiles,
                    bool failOperation) {
  pkAcquireMutex(BfCopyMutex());
  const bool success = result == 0 && *failedFiles == 0;
  pkReleaseMutex(BfCopyMutex());
  if (processNumber != 0) procEndProcess(processNumber, success ? 1 : 0);
  if (success) return true;
  // A failed worker fails the operation and its waiter, so that a waiting
  // command and the operation's outcome report it.
  if (failOperation) {
    pkAcquireMutex(BfCopyMutex());
    c->procFailed = 1;
    pkReleaseMutex(BfCopyMutex());
  }
  if (c->waiter != nullptr) {
    pkAcquireMutex(&c->waiter->mutex);
    c->waiter->failed = 1;
    pkReleaseMutex(&c->waiter->mutex);
  }
  return false;
}

void AddWorkerTotals(bfCopyCtl* c, const WorkerTotals& t) {
  PkTime now{};
  if (t.startClock != nullptr) pkGetTime(&now);
  pkAcquireMutex(BfCopyMutex());
  c->totCopyFiles += t.files;
  c->totCopyBytes += t.bytes;
  c->totErrFiles += t.failedFiles;
  c->totErrBytes += t.failedBytes;
  if (t.startClock != nullptr) {
    c->totPhysFiles += t.bitfiles;
    c->totEndTxns += t.txnsEnded;
    c->totAbortTxns += t.txnsAborted;
    c->totWaitTime += t.waitMs;
    ++c->totNumProcs;
    c->totProcTime += pkSubTime(&now, t.startClock);
  }
  pkReleaseMutex(BfCopyMutex());
}

int BeginBackupProcess(bfCopyCtl* c, void* worker, procQueryFunc query, procCancelFunc cancel,
                       procSummaryFunc summary, OutputStream* stream, int32_t* workerNumber, int32_t* processNumber) {
  char name[OUT_MAX_MESSAGE + 1] = "";
  char upper[OUT_MAX_MESSAGE + 1];
  ProcessNames(c->preview != BF_COPY_RUN ? 1201 : 1200, false, name, upper);
  int32_t number = 0;
  if (procBeginProcess(name, worker, query, cancel, summary, &number, upper, stream) != 0) {
    OUT_DIAG("Insuffient memory to begin storage pool backup process.~");
    return BF_NO_MEMORY;
  }
  *workerNumber = number;
  pkAcquireMutex(BfCopyMutex());
  c->procNum = number;
  pkReleaseMutex(BfCopyMutex());
  outRptf(stream, 2110, "BACKUP STGPOOL", number);
  *processNumber = c->stream != nullptr ? 0 : number;
  outRptf(stream, c->preview != BF_COPY_RUN ? 1211 : 1210, c->sourcePool, c->targetPool, number);
  pkAcquireMutex(BfCopyMutex());
  c->procStarted = 1;
  pkReleaseMutex(BfCopyMutex());
  return 0;
}

int StartBackupWorker(bfCopyCtl* c, PkThreadEntry entry, void* worker, const char* name,
                      void (*endWorker)(void* worker, int result)) {
  int thread = 0;
  if (pkBeginNamedThread(entry, worker, nullptr, &thread, name) != 0) {
    OUT_DIAG("Unable to create storage pool backup thread.~");
    endWorker(worker, BF_NO_MEMORY);
    BfEndBackupThread(c, 1);
    return BF_NO_THREAD;
  }
  pkDetachThread(thread);
  return 0;
}

void SignalCopyWait(bfCopyWait* wait, int result) {
  if (wait == nullptr) return;
  pkAcquireMutex(&wait->mutex);
  wait->failed = result;
  wait->done = 1;
  pkSignalCondition(&wait->condition);
  pkReleaseMutex(&wait->mutex);
}

int RunMoveThread(PkThreadEntry entry, void* argument, const char* name, int32_t number, bfCopyWait* wait,
                  bool* started) {
  *started = false;
  int thread = 0;
  if (pkBeginNamedThread(entry, argument, nullptr, &thread, name) != 0) {
    procEndProcess(number, 0);
    if (wait != nullptr) bfDestroyCopyWait(wait);
    return BF_NO_THREAD;
  }
  *started = true;
  pkDetachThread(thread);
  if (wait == nullptr) return 0;
  int rc = bfWaitCopyDone(wait);
  bfDestroyCopyWait(wait);
  return rc;
}

int ReportObjectsOnVolume(tmTxnDesc* t, OutputStream* stream, const char* volName, const uint64_t* objects,
                          int32_t count) {
  int rc = 0;
  for (int32_t i = 0; i < count && rc == 0; ++i) {
    ImResolvedObject* names = NewResolvedObject();
    if (names == nullptr) return BF_NO_MEMORY;
    int irc = bf::Catalogue().imResolveObjectAll(t, objects[i], 1, names);
    if (irc == 0) {
      outRptf(stream, 1257, volName, names->nodeName, names->copyTypeText, names->fsName, names->objName,
              names->versionText);
    } else if (irc != 8) {
      OUT_DIAG("Unexpected result code %d getting object information.~", irc);
      rc = BF_INTERNAL;
    }
    PK_FREE(names);
  }
  return rc;
}

int ForEachResolvedObject(tmTxnDesc* t, const uint64_t* objects, int32_t count, bool firstOnly,
                          const std::function<void(const ImResolvedObject& names)>& report) {
  ImResolvedObject* names = NewResolvedObject();
  if (names == nullptr) return BF_NO_MEMORY;
  int rc = 0;
  for (int32_t i = 0; i < count && rc == 0; ++i) {
    std::memset(static_cast<void*>(names), 0, sizeof *names);
    int irc = bf::Catalogue().imResolveObjectAll(t, objects[i], !firstOnly || i == 0 ? 1 : 0, names);
    if (irc == 8) continue;
    if (irc != 0) {
      OUT_DIAG("Unexpected result code %d getting object information.~", irc);
      rc = BF_INTERNAL;
      break;
    }
    report(*names);
  }
  PK_FREE(names);
  return rc;
}

void ReportDamagedObject(tmTxnDesc* t, const char* pool, uint64_t objId) {
  static thread_local char node[65], fs[1025], obj[IM_OBJ_NAME_SIZE];
  node[0] = fs[0] = obj[0] = '\0';
  int copyType = 0;
  int32_t fsId = 0;
  int rc = bf::Catalogue().imResolveObject(t, objId, &copyType, node, fs, obj, nullptr, 1, &fsId);
  if (rc == 0) {
    outMsgf(1165, pool, node, fs, obj);
    tmEnd(t);
    return;
  }
  if (rc != BF_CATALOGUE_NOT_FOUND)
    OUT_DIAG("Unexpected result code %d getting object information for damaged file.~", rc);
  tmAbort(t);
}

int DeleteFailure(const char* file, int line, int rc, const char* table) {
  if (rc == TB_LOG_FULL) {
    outMsgf(130);
    return BF_LOG_FULL;
  }
  outMsgf(104, file, line, rc, table);
  return BF_INTERNAL;
}

}  // namespace bf
