// GENERATE VOLUMELIST: the sequential volumes that may hold objects of the
// object range SET OBJECTRANGE set, found by a background process of its
// own and reported on the console as a list or as one command per volume
// written to a command file (stgadmin/README.md, "Volume lists").
#include <cstdio>
#include <cstring>
#include <string>

#include "bitfile/af.h"
#include "contract/adm.h"
#include "inventory/im.h"
#include "kernel/date.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/proc.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "recovery/rvx.h"
#include "stgadmin/stgadm.h"
#include "stgadmin/stgadm_int.h"
#include "storage/ss.h"

using namespace stg;

namespace {

// The text limits here are the longest text accepted; the request's buffers are one byte larger
// for the terminator.
constexpr int kTemplateMax = 255;
constexpr int kFileNameMax = 4353;
constexpr int kPoolPrimary = 0;
constexpr int kPoolCopy = 1;
// No filter in CheckEligibleVolume tests for this value, so volumes pass whatever the sign of
// their pool id.
constexpr int kPoolAny = 3;
constexpr int kFormatStandard = 1;
constexpr int kFormatCmd = 7;
constexpr int kSequential = 30;
constexpr int kStatusEmpty = 0;

// Thread codes.
constexpr int kLockRefused = 10;
constexpr int kNoMemory = 13;
constexpr int kFailed = 14;
constexpr int kNoMatch = 28;
constexpr int kCancelled = 29;
constexpr int kFileLocked = 30;
constexpr int kFileFailed = 31;
constexpr int kWriteFailed = 32;

// One candidate volume. The entry is made with matching at 0, and DetermineMatchingVols settles it
// later.
struct genVolListEntry {
  genVolListEntry* next;
  char volName[SS_QUERY_VOL_NAME_SIZE];
  int32_t volId;
  int32_t matching;
};

// Everything one run needs, shared by the command, its worker thread and the process callbacks.
// The mutex guards cancel and matching, which are used across threads while the worker runs. The
// operands are filled in before the thread starts, and the list, candidates and cmdInfo belong to
// the worker alone, so these need no lock.
struct genVolListRequest {
  MutexHandle mutex;
  char admin[64];
  char command[ADM_COMMAND_NAME_SIZE];
  char volPattern[4097];
  char poolPattern[31];
  int32_t poolType;
  char cmdTemplate[kTemplateMax + 1];
  char cmdFile[kFileNameMax + 1];
  int32_t format;
  int32_t fullName;
  genVolListEntry* head;
  genVolListEntry* tail;
  CommandFileDescriptor* cmdInfo;
  uint64_t beginId, endId;
  PackedDate beginDate, endDate;
  int32_t processNumber;
  int32_t cancel;
  int32_t candidates;
  int32_t matching;
};

bool IsGenVolListCancelled(genVolListRequest* r) {
  pkAcquireMutex(&r->mutex);
  bool cancelled = r->cancel != 0;
  pkReleaseMutex(&r->mutex);
  return cancelled;
}

// The successor is read before the entry is freed. Clearing both ends leaves a valid empty list.
void RemoveVolFromVolList(genVolListRequest* r) {
  for (genVolListEntry* e = r->head; e != nullptr;) {
    genVolListEntry* next = e->next;
    PK_FREE(e);
    e = next;
  }
  r->head = r->tail = nullptr;
}

// Relies on the request having been zeroed when allocated: cmdInfo stays null unless
// ReportMatchingVols got as far as allocating it. The mutex must already be destroyed, because it
// lies inside the block freed last.
void FreeStorage(genVolListRequest* r) {
  RemoveVolFromVolList(r);
  if (r->cmdInfo != nullptr) {
    ormCloseCmdFile(r->cmdInfo);
    PK_FREE(r->cmdInfo);
  }
  PK_FREE(r);
}

// Keeps sequential volumes that are not empty and were last written on or after the begin date;
// one last written earlier cannot hold anything from the range. The sign of the pool id tells the
// pool type: with POOLTYPE=PRIMARY, pool 2 passes and pool -2 does not, with COPY it is the
// reverse, and 0 fails both.
bool CheckEligibleVolume(const genVolListRequest* r, const VolumeQuery& q) {
  if (q.strategy != kSequential || q.status == kStatusEmpty) return false;
  if (r->poolType == kPoolPrimary && q.poolId <= 0) return false;
  if (r->poolType == kPoolCopy && q.poolId >= 0) return false;
  // A year of 0 means no write date is recorded, so there is nothing to compare.
  if (q.lastWriteDate.year == 0) return false;
  return CmpDate(q.lastWriteDate, r->beginDate) >= 0;
}

int AddVolToVolList(genVolListRequest* r, const VolumeQuery& q) {
  auto* e = static_cast<genVolListEntry*>(PK_ALLOC(sizeof(genVolListEntry)));
  if (e == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "genVolListEntry", static_cast<int>(sizeof(genVolListEntry)));
    return kNoMemory;
  }
  // Zeroing also sets next to null, which is what ends the list once this entry becomes the tail.
  std::memset(e, 0, sizeof *e);
  std::snprintf(e->volName, sizeof e->volName, "%s", q.volName);
  e->volId = q.volId;
  // Appending at the tail keeps the order of the query, and the report later follows that order.
  if (r->tail != nullptr) r->tail->next = e;
  else r->head = e;
  r->tail = e;
  ++r->candidates;
  TRACE(58, "Storage pool volume %s added to candidate volume list.\n", q.volName);
  return 0;
}

// Builds the candidate list inside a transaction that only reads, which is why it is ended with
// tmAbort even on success. The query block comes from the heap and is freed on each way out.
int GenCandidateVols(genVolListRequest* r) {
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) {
    OUT_DIAG("Error beginning a transaction.~");
    return kNoMemory;
  }
  auto* q = static_cast<VolumeQuery*>(PK_ALLOC(sizeof(VolumeQuery)));
  if (q == nullptr) {
    tmAbort(t);
    return kNoMemory;
  }
  int rc = ormOpenQueryVolume(t, q, r->volPattern, r->poolPattern);
  if (rc != 0) {
    PK_FREE(q);
    tmAbort(t);
    return rc == 5 ? kLockRefused : kFailed;
  }
  int result = 0;
  while (ssGetNextVolume(q) == 0) {
    if (IsGenVolListCancelled(r)) {
      result = kCancelled;
      break;
    }
    // The result is assigned only for an eligible volume, so a skipped one leaves it at 0 and the
    // loop goes on.
    if (CheckEligibleVolume(r, *q) && (result = AddVolToVolList(r, *q)) != 0) break;
    // A full volume name can match one volume at most, so the query stops after the first,
    // eligible or not.
    if (r->fullName != 0) break;
  }
  ssCloseQueryVolume(q);
  PK_FREE(q);
  tmAbort(t);
  return result;
}

// Checks each candidate against the object id range. Cancellation is polled once per volume, so a
// check already running is finished first.
int DetermineMatchingVols(genVolListRequest* r) {
  // Each 64-bit id is traced as its high and low 32-bit halves: 4294967301, which is 2^32 + 5,
  // appears as 1.5.
  TRACE(58, "Determining matching volume using beginObjId: %d.%d and endObjId: %d.%d\n",
        static_cast<int>(r->beginId >> 32), static_cast<int>(r->beginId), static_cast<int>(r->endId >> 32),
        static_cast<int>(r->endId));
  for (genVolListEntry* e = r->head; e != nullptr; e = e->next) {
    if (IsGenVolListCancelled(r)) return kCancelled;
    int found = 0;
    int rc = AfVolCheckObjRange(e->volId, r->beginId, r->endId, &found);
    if (rc != 0) return rc == 82 ? kLockRefused : kFailed;
    e->matching = found != 0 ? 1 : 0;
    if (found != 0) {
      // The process queries read this counter from other threads while the worker raises it, hence
      // the lock.
      pkAcquireMutex(&r->mutex);
      ++r->matching;
      pkReleaseMutex(&r->mutex);
      TRACE(58, "The matching volume is %s.\n", e->volName);
    }
  }
  return 0;
}

// Turns a code of ormWriteCmd into a thread code. kWriteFailed tells EndAdmGenVolListThread that
// the message naming the volume is already out, so it adds none; kFailed still gets the general
// one.
int IssueCmdWriteErrorMsg(genVolListRequest* r, int code, const char* volume) {
  switch (code) {
    case ORM_WRITE_FAILED: outMsgf(6775, r->command, r->cmdFile, volume); return kWriteFailed;
    case ORM_LINE_TOO_LONG: outMsgf(6760, r->command, kTemplateMax, volume); return kWriteFailed;
    case ORM_CMD_TOO_LONG: outMsgf(6760, r->command, 1500, volume); return kWriteFailed;
    default: OUT_DIAG("An unexpected error occurred.  The error code is %d.\n", code); return kFailed;
  }
}

int ReportMatchingVols(genVolListRequest* r) {
  // Leaving here, before the open, means a run without matches does not touch the command file.
  if (r->matching == 0) return kNoMatch;
  r->cmdInfo = static_cast<CommandFileDescriptor*>(PK_ALLOC(sizeof(CommandFileDescriptor)));
  if (r->cmdInfo == nullptr) return kNoMemory;
  ormInitCmdInfo(r->cmdInfo, kTemplateMax, 0);
  const bool toFile = r->format == kFormatCmd && r->cmdFile[0] != '\0';
  if (toFile && ormOpenCmdFile(nullptr, r->cmdFile, r->cmdInfo, nullptr, r->command) != 0) return kFileFailed;
  int result = 0;
  if (r->format == kFormatStandard) {
    outPrintf(nullptr, "The matching volumes are:\n");
    for (genVolListEntry* e = r->head; e != nullptr; e = e->next)
      if (e->matching != 0) outPrintf(nullptr, "      %s\n", e->volName);
  } else {
    // The first command that cannot be written ends the loop; those written before it stay in the
    // file.
    for (genVolListEntry* e = r->head; e != nullptr && result == 0; e = e->next) {
      if (e->matching == 0) continue;
      int rc = ormWriteCmd(r->cmdTemplate, e->volName, "&LOC", r->cmdInfo, nullptr, "", nullptr);
      if (rc != 0) result = IssueCmdWriteErrorMsg(r, rc, e->volName);
    }
  }
  if (toFile) {
    // Tested even after a write error, since earlier volumes may already have put commands in the
    // file.
    if (r->cmdInfo->writtenToFile != 0) outMsgf(6763, r->command, r->cmdFile);
    ormCloseCmdFile(r->cmdInfo);
  }
  return result;
}

// The single end of the worker: reports the outcome, ends the process and frees the request, which
// nobody may use afterwards. No match and cancellation both count as success for the process
// manager.
void EndAdmGenVolListThread(genVolListRequest* r, int code) {
  bool success = false;
  switch (code) {
    case 0: success = true; break;
    case kWriteFailed: break;
    case kLockRefused: outMsgf(2033, r->command); break;
    case kNoMemory: outMsgf(2026, r->command); break;
    case kNoMatch:
      outPrintf(nullptr, "GENERATE VOLUMELIST: No matching volume found.\n");
      success = true;
      break;
    case kCancelled:
      outPrintf(nullptr, "GENERATE VOLUMELIST: process %d terminated before completion - process cancelled.\n",
                r->processNumber);
      success = true;
      break;
    case kFileLocked: outMsgf(6777, r->command, r->cmdFile); break;
    case kFileFailed: outMsgf(6773, r->command, r->cmdFile); break;
    default: outMsgf(2032, r->command); break;
  }
  outMsgf(611, r->command, r->admin, r->processNumber);
  // The process must end before the mutex and request go, because its query and cancel callbacks
  // work on both.
  procEndProcess(r->processNumber, success ? 1 : 0);
  pkDestroyMutex(&r->mutex);
  FreeStorage(r);
}

int AdmGenVolListThread(void* argument) {
  auto* r = static_cast<genVolListRequest*>(argument);
  outMsgf(610, r->command, r->admin, r->processNumber);
  int code = GenCandidateVols(r);
  if (code == 0 && IsGenVolListCancelled(r)) code = kNoMatch;
  // With no candidates this step is skipped, and ReportMatchingVols then returns kNoMatch because
  // matching is still 0.
  if (code == 0 && r->candidates > 0) code = DetermineMatchingVols(r);
  if (code == 0) code = ReportMatchingVols(r);
  EndAdmGenVolListThread(r, code);
  return code;
}

int AdmQueryGenVolListProcess(int32_t, void* data, char* status) {
  auto* r = static_cast<genVolListRequest*>(data);
  pkAcquireMutex(&r->mutex);
  const bool cancelled = r->cancel != 0;
  const int32_t matching = r->matching;
  pkReleaseMutex(&r->mutex);
  if (cancelled) outFmtMsgf(status, 1262);
  else std::snprintf(status, PROC_STATUS_SIZE, "Number of matching volumes found: %d.", matching);
  return 0;
}

// Only raises the flag; the worker notices it between volumes and stops by itself. Once reporting
// has begun the flag is no longer looked at.
int AdmCancelGenVolListProcess(int32_t, void* data, const char*) {
  auto* r = static_cast<genVolListRequest*>(data);
  pkAcquireMutex(&r->mutex);
  r->cancel = 1;
  pkReleaseMutex(&r->mutex);
  return 0;
}

int AdmQueryGenVolListProcessCounts(int32_t, void* data, int32_t* items, HiLo64* bytes) {
  auto* r = static_cast<genVolListRequest*>(data);
  pkAcquireMutex(&r->mutex);
  *items = r->matching;
  pkReleaseMutex(&r->mutex);
  *bytes = HiLo64{0, 0};
  return 0;
}

}  // namespace

// Checks the operands, builds the request, registers the process and starts the worker. Until the
// thread has started this function owns the request and frees it on each failure; from then on the
// worker does.
int AdmGenerateVolumeList(admCmdDesc* command) {
  int rc = Authority(command, admAuthSystem(command));
  if (rc != RC_OK) return rc;
  if (command->positionalCount > 3) {
    Say(command, 2023, command->tokens[3]);
    return RC_SYNTAX;
  }
  std::string volPattern, poolPattern, cmdTemplate, cmdFile;
  if (command->positionalCount == 3) {
    volPattern = command->tokens[2];
    if (volPattern.size() > 4096) {
      Say(command, 2345, volPattern.c_str());
      return RC_SYNTAX;
    }
  }
  // Without keywords the command lists volumes of primary pools only, on the console.
  int poolType = kPoolPrimary, format = kFormatStandard;
  for (int i = command->firstKeyword; i < command->tokenCount; ++i) {
    char *keyword = nullptr, *value = nullptr;
    if (int rc = KeywordAndValue(command, i, &keyword, &value); rc != RC_OK) return rc;
    if (Is(keyword, "STGPOOL", 3)) {
      // The pool pattern is upper-cased in a copy, whereas the volume pattern, command template
      // and file name keep their case as entered.
      poolPattern = Upper(std::string(value));
      if (poolPattern.size() > 30) {
        Say(command, 2340, poolPattern.c_str());
        return RC_SYNTAX;
      }
    } else if (Is(keyword, "POOLTYPE", 2)) {
      Upper(value);
      if (Is(value, "PRIMARY", 2)) poolType = kPoolPrimary;
      else if (Is(value, "COPY", 2)) poolType = kPoolCopy;
      else if (Is(value, "ANY", 3)) poolType = kPoolAny;
      else return BadParameter(command, value);
    } else if (Is(keyword, "CMDFILENAME", 4)) {
      cmdFile = value;
      if (cmdFile.size() > static_cast<size_t>(kFileNameMax)) {
        outPrintf(command->outputStream,
                  "GENERATE VOLUMELIST: command file name specified exceeds maximum length of %d.\n", kFileNameMax);
        return RC_SYNTAX;
      }
      if (ormIsAllBlanks(value) != 0) {
        outTextf(command->outputStream, 6643, command->commandName, keyword, value);
        return RC_SYNTAX;
      }
    } else if (Is(keyword, "CMD", 2)) {
      cmdTemplate = value;
      if (cmdTemplate.size() > static_cast<size_t>(kTemplateMax)) {
        outTextf(command->outputStream, 6687, command->commandName, kTemplateMax);
        return RC_SYNTAX;
      }
      if (ormIsAllBlanks(value) != 0) {
        outTextf(command->outputStream, 6643, command->commandName, keyword, value);
        return RC_SYNTAX;
      }
    } else if (Is(keyword, "FORMAT", 1)) {
      Upper(value);
      if (Is(value, "STANDARD", 1)) format = kFormatStandard;
      else if (Is(value, "CMD", 1)) format = kFormatCmd;
      else return BadParameter(command, value);
    } else {
      return BadParameter(command, keyword);
    }
  }
  int full = 0;
  // An omitted volume name is judged as "*", so it does not count as a full name and the query is
  // not cut short after one volume.
  ormChkFullNameSpec(volPattern.empty() ? "*" : volPattern.c_str(), &full);
  // Tested after the loop because the keywords may come in any order. With FORMAT=STANDARD a
  // template or file name is accepted but not used.
  if (format == kFormatCmd && cmdTemplate.empty()) {
    Say(command, 6766);
    return RC_SYNTAX;
  }
  if (format == kFormatCmd && cmdFile.empty()) {
    outPrintf(command->outputStream, "GENERATE VOLUMELIST: No command file name is specified for FORMAT=CMD.\n");
    return RC_SYNTAX;
  }
  auto* r = static_cast<genVolListRequest*>(PK_ALLOC(sizeof(genVolListRequest)));
  if (r == nullptr) {
    Say(command, 2026);
    return RC_NOMEMORY;
  }
  std::memset(static_cast<void*>(r), 0, sizeof *r);
  // Fetched before the mutex is created and the process registered, so a missing range needs
  // nothing undone but the allocation.
  if (imGetObjectRange(&r->beginId, &r->endId, &r->beginDate, &r->endDate) != 0) {
    outPrintf(command->outputStream, "GENERATE VOLUMELIST: No object range set by SET OBJECTRANGE.\n");
    PK_FREE(r);
    return RC_NOTFOUND;
  }
  // Must precede procBeginProcess: once registered, the callbacks can be called and they lock this
  // mutex.
  pkCreateMutex(&r->mutex);
  std::snprintf(r->admin, sizeof r->admin, "%.63s", command->adminName);
  std::snprintf(r->command, sizeof r->command, "%s", command->commandName);
  std::snprintf(r->volPattern, sizeof r->volPattern, "%s", volPattern.c_str());
  std::snprintf(r->poolPattern, sizeof r->poolPattern, "%s", poolPattern.c_str());
  std::snprintf(r->cmdTemplate, sizeof r->cmdTemplate, "%s", cmdTemplate.c_str());
  std::snprintf(r->cmdFile, sizeof r->cmdFile, "%s", cmdFile.c_str());
  r->poolType = poolType;
  r->format = format;
  r->fullName = full;
  std::string upper = Upper(std::string(command->commandName));
  int32_t number = 0;
  if (procBeginProcess(command->commandName, r, AdmQueryGenVolListProcess, AdmCancelGenVolListProcess,
                       AdmQueryGenVolListProcessCounts, &number, upper.c_str(), nullptr) != 0) {
    OUT_DIAG("Could not register GENERATE VOLUMELIST process with process manager.~");
    pkDestroyMutex(&r->mutex);
    PK_FREE(r);
    return RC_ISREFERENCED;
  }
  // Stored before the thread starts, since the worker puts the number in its first message.
  r->processNumber = number;
  // The dates are formatted and reported before the thread starts; a short run could free the
  // request at any moment after that.
  char d1[32], t1[32], d2[32], t2[32];
  FmtDate(r->beginDate, d1);
  FmtTime(r->beginDate, t1);
  FmtDate(r->endDate, d2);
  FmtTime(r->endDate, t2);
  outTextf(command->outputStream, 609, command->commandName, static_cast<int>(number));
  const char* started = "GENERATE VOLUMELIST started using begin date/time:%s %s and end date/time:%s %s.\n";
  outPrintf(command->outputStream, started, d1, t1, d2, t2);
  // The console gets its own copy of the message, unless the command came from there and has
  // already shown it.
  if (std::strcmp(command->adminName, "SERVER_CONSOLE") != 0) outPrintf(nullptr, started, d1, t1, d2, t2);
  int thread = 0;
  if (pkBeginNamedThread(AdmGenVolListThread, r, nullptr, &thread, "AdmGenVolListThread") != 0) {
    // Same order as in EndAdmGenVolListThread: process, mutex, memory. A plain free is enough, as
    // no list or command file exists yet.
    procEndProcess(number, 0);
    pkDestroyMutex(&r->mutex);
    PK_FREE(r);
    return RC_NOTHREAD;
  }
  // Nobody waits for the worker; its outcome is told by its messages and by procEndProcess, not by
  // its return code.
  pkDetachThread(thread);
  return RC_OK;
}
