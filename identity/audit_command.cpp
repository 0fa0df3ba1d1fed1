// AUDIT DB: the database audit as a background process of the running server.
// The command checks its keywords, claims its partition in the running-audit
// mask and starts the thread AdmDoAuditDB, which runs the component audits of
// the partition in order, reports how the audit ended and frees the record.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "contract/adm.h"
#include "identity/ident.h"
#include "invmaint/im_maint.h"
#include "recovery/rvx.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/proc.h"
#include "kernel/strutil.h"
#include "policy/pm.h"
#include "contract/admstart.h"
#include "schedule/cs.h"
#include "server/cc.h"
#include "storage/ss.h"

namespace {

// The running-audit mask: 8 partition ALL, 4 ADMINISTRATIVE, 1 INVENTORY, 2 a
// storage partition.
std::mutex gMaskMutex;
// Read and changed only while gMaskMutex is held. Bits combine when partitions run side by side: 5
// means ADMINISTRATIVE and INVENTORY are both being audited, and 0 means no audit runs.
int gRunningMask = 0;

// Indexed by partition number, 0 to 5, so the order must agree with MaskBit, with the switch in
// AdmDoAuditDB and with kPartitions shifted by one.
const char* const kDescriptions[] = {
    "AUDIT DB PARTITION=ALL",     "AUDIT DB PARTITION=ADMINISTRATIVE", "AUDIT DB PARTITION=INVENTORY",
    "AUDIT DB PARTITION=STORAGE", "AUDIT DB PARTITION=DISKSTORAGE",    "AUDIT DB PARTITION=ARCHSTORAGE",
};

// Partitions 3, 4 and 5 share bit 2, so two storage audits exclude each other even when they name
// different storage partitions.
int MaskBit(int partition) {
  switch (partition) {
    case 0: return 8;
    case 1: return 4;
    case 2: return 1;
    default: return 2;
  }
}

// Claims the partition's bit: false when a conflicting audit runs.
bool ClaimPartition(int partition) {
  std::lock_guard<std::mutex> lock(gMaskMutex);
  int bit = MaskBit(partition);
  // ALL needs an empty mask; any other partition is refused only by a running ALL or by its own
  // bit. With mask 4, INVENTORY tests 4 & (8 | 1) = 0 and is granted, making the mask 5; ALL is
  // then refused because 5 is not 0.
  if (partition == 0 ? gRunningMask != 0 : (gRunningMask & (8 | bit)) != 0) return false;
  gRunningMask |= bit;
  return true;
}

// Clears the bit without checking who set it, so only the holder of a successful ClaimPartition
// may call it, and once per claim.
void ReleasePartition(int partition) {
  std::lock_guard<std::mutex> lock(gMaskMutex);
  gRunningMask &= ~MaskBit(partition);
}

// Created by AdmAuditDB and handed to the audit thread, which deletes it. The process callbacks
// receive the same record as userData and may run while the audit does, so they touch only the
// control's stop flag and record counter.
struct AuditRecord {
  AuditControl control;
  int32_t process;
  int32_t failed;
  // Exactly fits the longest entry of kDescriptions: the ADMINISTRATIVE text has 33 characters
  // plus the terminating null. A longer description would be cut by snprintf.
  char description[34];
};

int AdmQueryAuditDB(int32_t, void* userData, char* status) {
  auto* r = static_cast<AuditRecord*>(userData);
  if (r->control.stop.load() != 0) outFmtMsgf(status, 819);
  else std::snprintf(status, PROC_STATUS_SIZE, "Audited %d records", static_cast<int>(r->control.recordsProcessed.load()));
  return 0;
}

// Only raises the flag and returns without waiting. The partition stays claimed until AdmDoAuditDB
// notices the flag and ends.
int AdmCancelAuditDB(int32_t, void* userData, const char*) {
  static_cast<AuditRecord*>(userData)->control.stop.store(1);
  return 0;
}

int AdmQueryAuditDBCounts(int32_t, void* userData, int32_t* items, HiLo64*) {
  *items = static_cast<int32_t>(static_cast<AuditRecord*>(userData)->control.recordsProcessed.load());
  return 0;
}

// One component audit of the chain. A component whose audit is not part of
// this build is named as not audited and the chain goes on.
struct ComponentAudit {
  const char* what;
  int (*run)(const char* name, AuditControl* control);  // null: not built
};

// The lambdas capture nothing, so they convert to the plain function pointer in ComponentAudit and
// hide the differing argument lists, such as the extra argument of imAudit.
const ComponentAudit kPolicy = {"policy", [](const char* n, AuditControl* c) { return pmAudit(n, 0, c); }};
const ComponentAudit kAdministration = {"administrative",
                                        [](const char* n, AuditControl* c) { return admAudit(n, 0, c); }};
const ComponentAudit kScheduler = {"central scheduler",
                                    [](const char* n, AuditControl* c) { return csAudit(n, 0, c); }};
const ComponentAudit kConfiguration = {"enterprise configuration",
                                        [](const char* n, AuditControl* c) { return ccAudit(n, 0, c); }};
const ComponentAudit kInventory = {"inventory", [](const char* n, AuditControl* c) { return imAudit(n, 0, c, 1); }};
const ComponentAudit kRecoveryPlan = {"disaster recovery plan",
                                     [](const char* n, AuditControl* c) { return rvxAudit(n, 0, c); }};
const ComponentAudit kStorage = {"storage", [](const char* n, AuditControl* c) { return ssAudit(n, 0, c); }};

// Thread entry point. It takes over the record, and with it the duty to release the partition, end
// the process and delete the record on every outcome.
int AdmDoAuditDB(void* argument) {
  auto* r = static_cast<AuditRecord*>(argument);
  const ComponentAudit* all[] = {&kPolicy, &kAdministration, &kScheduler, &kConfiguration,
                                 &kInventory, &kRecoveryPlan, &kStorage};
  const ComponentAudit* administrative[] = {&kPolicy, &kAdministration, &kScheduler, &kConfiguration,
                                            &kRecoveryPlan};
  const ComponentAudit* inventory[] = {&kInventory};
  const ComponentAudit* storage[] = {&kStorage};
  // The full chain is the default, which serves area 0. The three storage areas run the same
  // single component, which can still tell them apart by control.area.
  const ComponentAudit* const* chain = all;
  size_t count = sizeof all / sizeof all[0];
  switch (r->control.area) {
    case 1: chain = administrative; count = sizeof administrative / sizeof administrative[0]; break;
    case 2: chain = inventory; count = 1; break;
    case 3: case 4: case 5: chain = storage; count = 1; break;
    default: break;
  }
  int rc = 0;
  bool partial = false;
  // The first nonzero return code ends the chain, and a cancel is noticed here before the next
  // component starts.
  for (size_t i = 0; i < count && rc == 0 && r->control.stop.load() == 0; ++i) {
    if (chain[i]->run == nullptr) {
      outMsgf(4074, r->description, chain[i]->what);
      partial = true;
      continue;
    }
    rc = chain[i]->run(r->description, &r->control);
  }
  int examined = static_cast<int>(r->control.recordsProcessed.load());
  // Read once, so the message and the completion flag below agree even if a cancel arrives in
  // between. Cancellation is tested before rc, so a component that returns nonzero after a cancel
  // is reported as cancelled, not as an error.
  bool cancelled = r->control.stop.load() != 0;
  if (cancelled)
    outPrintf(nullptr, "%s: Process %d cancelled prior to completion, %d database records examined.~",
              r->description, r->process, examined);
  else if (rc != 0)
    outPrintf(nullptr, "%s: Process %d terminated in error prior to completion, %d database records examined.~",
              r->description, r->process, examined);
  else if (partial)
    outPrintf(nullptr,
              "%s: Process %d completed, %d database records examined; the components named above were not "
              "audited.~",
              r->description, r->process, examined);
  else
    outPrintf(nullptr, "%s: Process %d completed, %d database records examined.~", r->description, r->process,
              examined);
  // The partition is free again before the process is reported ended: an
  // audit started on that report is not refused as one still running.
  ReleasePartition(r->control.area);
  // A chain with unaudited components still counts as successful here. The record is deleted only
  // after this call, because the callbacks registered for the process use it.
  procEndProcess(r->process, !cancelled && rc == 0 ? 1 : 0);
  delete r;
  return rc;
}

// Keyword value `value` (upper-cased) as one of `choices` with their
// minimums, tried in order: its index, or -1.
int Choice(const char* value, const char* const* choices, const int* minimums, int count) {
  // A keyword given without a value therefore ends in the caller's syntax error instead of a
  // default.
  if (value == nullptr || *value == '\0') return -1;
  for (int i = 0; i < count; ++i)
    if (Abbrev(value, choices[i], minimums[i])) return i;
  return -1;
}

// Works in place and accepts null, which a keyword without a value may pass. The cast to unsigned
// char is needed because toupper is undefined for negative character values.
void Upper(char* text) {
  for (; text != nullptr && *text != '\0'; ++text) *text = static_cast<char>(std::toupper(static_cast<unsigned char>(*text)));
}

}  // namespace

// A snapshot: the mask may change as soon as the lock is dropped, so the result cannot replace
// ClaimPartition as a test.
int admAuditRunningMask() {
  std::lock_guard<std::mutex> lock(gMaskMutex);
  return gRunningMask;
}

int admIsAuditDbCommand(const admCmdDesc* command) {
  return command->tokenCount >= 2 && Abbrev(command->tokens[0], "AUDIT", 3) && command->tokens[1] != nullptr &&
                 strcasecmp(command->tokens[1], "DB") == 0
             ? 1
             : 0;
}

// Returning RC_OK means the audit has started, not that it has finished. Each failure after the
// claim must undo the steps already taken.
int AdmAuditDB(admCmdDesc* command) {
  OutputStream* out = command->outputStream;
  int auth = admAuthSystem(command);
  if (auth == 15) {
    outTextf(out, 2035, command->commandName, command->adminName);
    return RC_NOAUTH;
  }
  if (auth != 0) {
    outTextf(out, 2032, command->commandName);
    return RC_ERROR;
  }
  if (command->positionalCount < 2) {
    outTextf(out, 2022, command->commandName);
    return RC_SYNTAX;
  }
  if (command->positionalCount > 2) {
    outTextf(out, 2023, command->commandName, command->tokens[2]);
    return RC_SYNTAX;
  }
  // The index plus one is the partition number: INVENTORY is index 1, so partition 2, mask bit 1
  // and the third entry of kDescriptions.
  static const char* const kPartitions[] = {"ADMINISTRATIVE", "INVENTORY", "STORAGE", "DISKSTORAGE", "ARCHSTORAGE"};
  static const int kPartitionMinimums[] = {1, 1, 3, 5, 5};
  static const char* const kYesNo[] = {"YES", "NO"};
  static const int kYesNoMinimums[] = {1, 1};
  // Partition 0, ALL, applies when no PARTITION keyword is given. If a keyword is repeated, the
  // last one wins.
  int partition = 0, fix = 0, detail = 0;
  for (int i = 2; i < command->tokenCount; ++i) {
    char* keyword = command->tokens[i];
    char* value = command->values[i];
    Upper(keyword);
    Upper(value);
    if (Abbrev(keyword, "PARTITION", 4)) {
      int p = Choice(value, kPartitions, kPartitionMinimums, 5);
      if (p < 0) {
        outTextf(out, 2020, command->commandName, keyword);
        return RC_SYNTAX;
      }
      partition = p + 1;
    } else if (Abbrev(keyword, "FIX", 1) || Abbrev(keyword, "DETAIL", 1)) {
      // Index 0 is YES and gives flag 1; NO gives 0. Testing the first letter for F is enough to
      // choose the flag because Upper has already run on the keyword.
      int yes = Choice(value, kYesNo, kYesNoMinimums, 2);
      if (yes < 0) {
        outTextf(out, 2020, command->commandName, keyword);
        return RC_SYNTAX;
      }
      (keyword[0] == 'F' ? fix : detail) = yes == 0 ? 1 : 0;
    } else {
      outTextf(out, 2020, command->commandName, keyword);
      return RC_SYNTAX;
    }
  }
  // Claimed only after all syntax checks, so the returns above have nothing to release.
  if (!ClaimPartition(partition)) {
    outPrintf(out, "An Audit is already running.~");
    return RC_SYNTAX;
  }
  // The nothrow form yields null instead of an exception, which would leave the partition claimed.
  auto* r = new (std::nothrow) AuditRecord{};
  if (r == nullptr) {
    ReleasePartition(partition);
    outMsgf(132, __FILE__, __LINE__, "Audit Attribute Record", static_cast<int>(sizeof(AuditRecord)));
    return RC_NOMEMORY;
  }
  r->control.one = 1;
  r->control.fix = fix;
  r->control.detail = detail;
  r->control.online = 1;
  r->control.area = partition;
  std::snprintf(r->description, sizeof r->description, "%s", kDescriptions[partition]);
  // Registered before the thread starts, because the thread reports and ends the process by the
  // number stored here.
  if (procBeginProcess(r->description, r, AdmQueryAuditDB, AdmCancelAuditDB, AdmQueryAuditDBCounts, &r->process,
                       command->commandName, nullptr) != 0) {
    ReleasePartition(partition);
    outPrintf(out, "Insufficient memory to start audit db~");
    delete r;
    return RC_NOMEMORY;
  }
  // Must come before the thread starts: from then on the thread may delete the record at any
  // moment.
  outPrintf(out, "%s started as process %d.~", r->description, static_cast<int>(r->process));
  int thread = 0;
  int32_t process = r->process;
  // On failure no thread has taken the record, so it is still owned here and the claim, the
  // process and the record are all undone.
  if (pkBeginNamedThread(AdmDoAuditDB, r, nullptr, &thread, "AdmDoAuditDB") != 0) {
    ReleasePartition(partition);
    outPrintf(out, "Insufficient memory to start audit db~");
    procEndProcess(process, 0);
    delete r;
    return RC_NOTHREAD;
  }
  // Nothing joins the thread, so it is detached; the record must not be touched from here on.
  pkDetachThread(thread);
  return RC_OK;
}
