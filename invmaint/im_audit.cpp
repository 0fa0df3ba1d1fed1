// The inventory audit's driver: the seven audit threads in their two groups,
// the seen-object table that links the groups, the check of the next object
// id kept in "IMGAKEY", and the hooks that other audits call.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>

#include "contract/adm.h"
#include "identity/ident.h"
#include "inventory/im.h"
#include "invmaint/im_maint.h"
#include "invmaint/im_audit_int.h"
#include "kernel/out.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "contract/admstart.h"
#include "table/tb.h"

using namespace imaudit;

namespace imaudit {

// Runs the inventory audit as two groups of threads that share one State: a mutex, a temporary
// table of object ids and a result slot per thread. InsertObjIds adds ids to the table and Seen
// looks them up, both under the mutex. imAudit freezes the table between the groups, starts the
// second group only if the first succeeded, and ends with imAuditGlobals, which compares the
// stored next object id with the highest id in use. imFindOrCreateNodeId and DoArchDescr stand
// apart from that sequence and can be entered on their own.
void InsertObjIds(State* state, const std::vector<uint64_t>& ids) {
  if (state == nullptr || ids.empty()) return;
  pkAcquireMutex(&state->mutex);
  for (uint64_t id : ids) {
    // The flag is shared under the mutex, so after one failed insert the batches of the other
    // threads stop as well and message 4422 is not repeated from here. A duplicate is no failure:
    // the id is already recorded.
    if (state->insertFailed) break;
    ColumnVector row[1];
    im::Int64(row[0], id);
    int rc = tbInsert(state->seen, row);
    if (rc != 0 && rc != TB_DUPLICATE) {
      outMsgf(4422);
      state->insertFailed = 1;
    }
  }
  pkReleaseMutex(&state->mutex);
}

// Without a state or a table the answer is false, the same as for an id that was not recorded. The
// mutex is needed because the threads share one table handle.
bool Seen(State* state, uint64_t objId) {
  if (state == nullptr || state->seen == nullptr) return false;
  ColumnVector row[1];
  im::Int64(row[0], objId);
  pkAcquireMutex(&state->mutex);
  bool found = tbFetch(state->seen, row, nullptr, 0) == 0;
  pkReleaseMutex(&state->mutex);
  return found;
}

}  // namespace imaudit

namespace {

// One instance serves the threads of both groups. imAudit owns it and frees it after the joins, so
// a thread may use it until it returns.
struct ThreadArg {
  const char* name;
  AuditControl* control;
  State* state;
};

// Indexes State's slots. Each thread stores its result in its own slot, so those writes need no
// mutex.
enum Slot { kBackups, kArchives, kSpaceman, kMisc, kObjects, kGroupMembers, kExpiring };

// The driver judges a thread by its slot, not by its return value, so a thread has to end through
// here for its failure to count. Success writes nothing and relies on the slot starting at 0.
int Finish(ThreadArg* a, Slot slot, int rc, const char* endLine) {
  if (rc != 0) a->state->slot[slot].result = rc;
  else TRACE(TR_AUDIT, "%s", endLine);
  return rc;
}

// A thread that runs the one walk `walk` over every node and file space.
int OneWalk(void* p, Slot slot, int (*walk)(int32_t, int32_t, const char*, AuditControl*, State*),
            const char* startLine, const char* endLine) {
  auto* a = static_cast<ThreadArg*>(p);
  TRACE(TR_AUDIT, "%s", startLine);
  return Finish(a, slot, walk(0, 0, a->name, a->control, a->state), endLine);
}

int ImAuditBackupsThread(void* p) {
  return OneWalk(p, kBackups, AuditBackups, "Started Audit Backups Thread\n", "Ending Audit Backups Thread\n");
}

int ImAuditArchivesThread(void* p) {
  auto* a = static_cast<ThreadArg*>(p);
  TRACE(TR_AUDIT, "Started Audit Archives Thread\n");
  int rc = AuditArchives(0, 0, a->name, a->control, a->state);
  if (rc == 0) rc = imAuditArchConverted(0, a->name, nullptr, a->control);
  return Finish(a, kArchives, rc, "Ending Audit Archives Thread\n");
}

int ImAuditSpacemanThread(void* p) {
  auto* a = static_cast<ThreadArg*>(p);
  TRACE(TR_AUDIT, "Started Audit Spaceman Thread\n");
  int rc = imAuditExtSpaceMan(a->name, a->control);
  if (rc == 0) rc = AuditSpaceManObjects(0, 0, a->name, a->control, a->state);
  return Finish(a, kSpaceman, rc, "Ending Audit Spaceman Thread\n");
}

int ImAuditMiscThread(void* p) {
  auto* a = static_cast<ThreadArg*>(p);
  TRACE(TR_AUDIT, "Started Audit Misc Thread\n");
  int rc = imAuditNodeAssignments(0, a->name, a->control);
  // Each step runs only if the one before returned 0, so the slot keeps the first failure and the
  // later audits are skipped.
  if (rc == 0) rc = imAuditFilespace(0, 0, a->name, a->control);
  if (rc == 0) rc = imAuditAuthRules(0, a->name, a->control);
  return Finish(a, kMisc, rc, "Ending Audit Misc Thread\n");
}

int ImAuditObjectsThread(void* p) {
  return OneWalk(p, kObjects, AuditObjectIds, "Started Audit Objects Thread\n", "Ending Audit Objects Thread\n");
}

int ImAuditGroupMembersThread(void* p) {
  auto* a = static_cast<ThreadArg*>(p);
  TRACE(TR_AUDIT, "Started Audit Group Members Thread\n");
  int rc = AuditGroupMembers(a->name, a->control);
  // Finish traces the end line only on success, so a failing end is traced here.
  if (rc != 0) TRACE(TR_AUDIT, "Ending Audit Group Members Thread RC=%d\n", rc);
  return Finish(a, kGroupMembers, rc, "Ending Audit Group Members Thread\n");
}

int ImAuditExpiringThread(void* p) {
  auto* a = static_cast<ThreadArg*>(p);
  TRACE(TR_AUDIT, "Started Audit Expiring Thread\n");
  return Finish(a, kExpiring, AuditExpiringObjects(0, 0, a->name, a->control, a->state),
                "Ending Audit Expiring Thread\n");
}

struct Entry {
  PkThreadEntry entry;
  const char* name;
  Slot slot;
};

// Starts the threads of one group and waits for them in order: true when
// every one started (those started are joined either way).
bool RunGroup(const Entry* entries, int count, ThreadArg* arg) {
  int started = 0;
  bool ok = true;
  for (int i = 0; i < count; ++i) {
    int number = 0;
    if (pkBeginNamedThread(entries[i].entry, arg, nullptr, &number, entries[i].name) != 0) {
      OUT_DIAG("Failure in starting IM audit Thread\n");
      ok = false;
      // Stops starting but still falls into the join loop: if the third of four threads fails to
      // start, `started` is 2 and entries 0 and 1 are waited for.
      break;
    }
    arg->state->slot[entries[i].slot].thread = number;
    ++started;
  }
  // The wait cannot be skipped, even after a failed start: imAudit frees the argument and the
  // state that running threads still use.
  for (int i = 0; i < started; ++i) pkJoinThread(arg->state->slot[entries[i].slot].thread);
  return ok;
}

// Reads the slots without the mutex, so it may be called only after RunGroup has joined the
// threads concerned.
bool AnyFailed(const State* s, std::initializer_list<Slot> slots) {
  for (Slot slot : slots)
    if (s->slot[slot].result != 0) return true;
  return false;
}

// Aborts the whole transaction before reporting, so the caller must return at once and not touch
// it again. `line` is passed in so that the message names the failing write instead of this
// helper.
int WriteFailure(tmTxnDesc* t, int rc, const char* name, const char* table, int line) {
  tmAbort(t);
  return Refused(name, rc, 102, table, __FILE__, line);
}

}  // namespace

// Returns -1 when the audit cannot run or a thread group fails, otherwise the result of
// imAuditGlobals.
int imAudit(const char* auditName, int /*reserved*/, AuditControl* control, int inventoryState) {
  const char* name = auditName != nullptr ? auditName : "";
  if (control == nullptr) return -1;
  outMsgf(4136, name);
  if (inventoryState == 20) {
    OUT_DIAG("%s: The inventory cannot be used; its audit does not run.~", name);
    return -1;
  }
  auto* state = new (std::nothrow) State{};
  auto* arg = new (std::nothrow) ThreadArg{name, control, state};
  if (state == nullptr || arg == nullptr) {
    OUT_DIAG("Insufficient memory for allocation of %d.~", static_cast<int>(sizeof(State) + sizeof(ThreadArg)));
    // Either allocation may have succeeded alone; deleting the null one does nothing.
    delete state;
    delete arg;
    return -1;
  }
  pkCreateMutex(&state->mutex);
  const int sortOrder[1] = {0};
  int result = 0;
  if (tbCreateTemp(1, 1, 0, sortOrder, &state->seen) != 0) {
    outMsgf(4422);
    // Null keeps the cleanup below from destroying a table that was never created.
    state->seen = nullptr;
    result = -1;
  }
  if (result == 0) {
    const Entry first[] = {{ImAuditBackupsThread, "ImAuditBackupsThread", kBackups},
                           {ImAuditArchivesThread, "ImAuditArchivesThread", kArchives},
                           {ImAuditSpacemanThread, "ImAuditSpacemanThread", kSpaceman},
                           {ImAuditMiscThread, "ImAuditMiscThread", kMisc}};
    if (!RunGroup(first, 4, arg) || AnyFailed(state, {kBackups, kArchives, kSpaceman, kMisc})) result = -1;
  }
  if (result == 0) {
    // Has to wait for the join of the first group, whose threads could otherwise still be
    // inserting, and has to come before the second group starts.
    tbFreezeTemp(state->seen);
    const Entry second[] = {{ImAuditObjectsThread, "ImAuditObjectsThread", kObjects},
                            {ImAuditGroupMembersThread, "ImAuditGroupMembersThread", kGroupMembers},
                            {ImAuditExpiringThread, "ImAuditExpiringThread", kExpiring}};
    if (!RunGroup(second, 3, arg) || AnyFailed(state, {kObjects, kGroupMembers, kExpiring})) result = -1;
  }
  // No audit thread is left at this point, whichever step failed, so the table and the mutex can
  // go before the State that holds them.
  if (state->seen != nullptr) tbDestroyTemp(state->seen);
  pkDestroyMutex(&state->mutex);
  delete arg;
  delete state;
  if (result != 0) return result;
  return imAuditGlobals(name, control);
}

int imAuditGlobals(const char* auditName, AuditControl* control) {
  const char* name = auditName != nullptr ? auditName : "";
  // A null control means report only and offline: no lock is taken and nothing is written.
  bool fix = control != nullptr && control->fix != 0;
  bool online = control != nullptr && control->online != 0;
  TRACE(TR_AUDIT, "Auditing Inventory Global Attributes\n");
  tmTxnDesc* t = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &t) != 0) {
    OUT_DIAG("Error beginning an audit transaction.\n");
    return kFailed;
  }
  if (online) {
    // Exclusive when fixing, because the row read below may be rewritten in this transaction.
    int rc = ImLockGlobalAttr(t, fix ? xLock : sLock);
    if (rc != 0) {
      OUT_DIAG("%s: Failure in locking Inventory Information (%d)~", name, rc);
      tmAbort(t);
      return kFailed;
    }
  }
  TableHandle* ids = nullptr;
  TableHandle* attrs = nullptr;
  int rc = tbOpen(t, im::kObjectIds, &ids);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, im::kObjectIds);
    tmAbort(t);
    return kFailed;
  }
  if ((rc = tbOpen(t, im::kAttributes, &attrs)) != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, im::kAttributes);
    tmAbort(t);
    return kFailed;
  }
  // No bounds on either side, so the first backward fetch gives the last row, the one with the
  // highest object id. An empty table leaves `highest` at 0.
  if (tbSearchBounds(ids, nullptr, 0, 0, nullptr, 0, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, im::kObjectIds);
    tmAbort(t);
    return kFailed;
  }
  uint64_t highest = 0;
  {
    ColumnVector row[12] = {};
    unsigned char buffer[TB_ROW_BUFFER_SIZE];
    rc = tbFetchPrev(ids, row, buffer, sizeof buffer);
    if (rc == 0) {
      highest = im::GetInt64(row[0]);
    } else if (rc != TB_NOT_FOUND) {
      outMsgf(106, __FILE__, __LINE__, rc, im::kObjectIds);
      tmAbort(t);
      return kFailed;
    }
  }
  ColumnVector ga[6] = {};
  unsigned char gaBuffer[TB_ROW_BUFFER_SIZE];
  im::Text(ga[0], im::kGaKey);
  rc = tbFetch(attrs, ga, gaBuffer, sizeof gaBuffer);
  if (rc != 0 && rc != TB_NOT_FOUND) {
    outMsgf(106, __FILE__, __LINE__, rc, im::kAttributes);
    tmAbort(t);
    return kFailed;
  }
  bool raised = false;
  uint64_t value = 0;
  if (rc == 0) {
    value = im::GetInt64(ga[1]);
    // Kept to tell whether the loop moved the value. It goes up in steps of 1024 until it is
    // strictly above the highest id: stored 5000 with highest 7000 gives 6024, then 7048. An equal
    // value is raised too, since that id is already taken.
    uint64_t start = value;
    while (value <= highest) value += 1024;
    if (value != start) {
      if (fix) {
        outMsgf(4163, name);
        ColumnVector up[6] = {};
        im::Text(up[0], im::kGaKey);
        im::Int64(up[1], value);
        int w = tbUpdate(attrs, up, 1);
        if (w != 0) return WriteFailure(t, w, name, im::kAttributes, __LINE__);
        raised = true;
      } else {
        outMsgf(4164, name);
      }
    }
  } else if (fix) {
    outMsgf(4161, name);
    while (value <= highest) value += 1024;
    // With no stored row the count began at 0, so an empty object table gives 1024 and a highest
    // id of 3000 gives 3072.
    ColumnVector row[6] = {};
    im::Text(row[0], im::kGaKey);
    im::Int64(row[1], value);
    int w = tbInsert(attrs, row);
    if (w != 0) return WriteFailure(t, w, name, im::kAttributes, __LINE__);
    raised = true;
  } else {
    // A finding that is only reported is not a failure: control runs on to the commit and returns
    // its result.
    outMsgf(4162, name);
  }
  if (control != nullptr) control->recordsProcessed.fetch_add(1);
  // The anchor in memory has its own copy of the mark, which must follow a row that was just
  // rewritten; offline runs and mere reports leave it alone.
  if (online && fix && raised) {
    InventoryAnchor* a = im::Anchor();
    if (a != nullptr) {
      pkAcquireMutex(&a->imMutex);
      // Never lowers the mark: a value of 7048 is ignored when the mark is already 8000. When it
      // is taken over, `lastObjId` becomes 7047, one below it.
      if (value >= a->hwmObjId) {
        a->hwmObjId = value;
        a->lastObjId = value - 1;
      }
      pkReleaseMutex(&a->imMutex);
    }
  }
  return CommitTxn(t, name);
}

int imAuditArchConverted(int /*reserved*/, const char* /*auditName*/, void* /*unused*/, AuditControl* /*control*/) {
  if (TR_ENABLED(TR_AUDIT) || TR_ENABLED(TR_ARCHD)) TrPrintf(__FILE__, __LINE__, "Auditing archive conversion is currently disabled\n");
  return 0;
}

// Works in the caller's transaction and neither commits nor aborts it, on failure either. 0 means
// the row was found, was created, or is missing and was only reported, so it does not prove that
// the row exists.
int imFindOrCreateNodeId(tmTxnDesc* transaction, int32_t nodeId, const char* auditName, AuditControl* control) {
  const char* name = auditName != nullptr ? auditName : "";
  bool fix = control != nullptr && control->fix != 0;
  if (control != nullptr && control->online != 0) {
    // The inventory is locked before the node, in an intent mode, as imGetNextFsIdZelt does; keep
    // that order in new code, since opposite orders can deadlock.
    if (ImLockInventory(transaction, fix ? ixLock : isLock) != 0 ||
        ImLockNodeId(transaction, nodeId, fix ? xLock : sLock) != 0)
      return kFailed;
  }
  TableHandle* h = nullptr;
  int rc = tbOpen(transaction, im::kNodeIdAssignment, &h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, im::kNodeIdAssignment);
    return kFailed;
  }
  ColumnVector row[4] = {};
  im::Int32(row[0], nodeId);
  unsigned char buffer[64];
  rc = tbFetch(h, row, buffer, sizeof buffer);
  if (rc == 0) return 0;
  if (rc != TB_NOT_FOUND) {
    outMsgf(106, __FILE__, __LINE__, rc, im::kNodeIdAssignment);
    return kFailed;
  }
  if (!fix) {
    outMsgf(4166, name, nodeId);
    return 0;
  }
  outMsgf(4165, name, nodeId);
  im::Int32(row[0], nodeId);
  // imGetNextFsIdZelt reads column 1 of this table as the next file space id, so a node created
  // here starts with id 1.
  im::Int32(row[1], 1);
  im::Int32(row[2], 1);
  im::Int32(row[3], 1);
  rc = tbInsert(h, row);
  if (rc == 0) return 0;
  return Refused(name, rc, 102, im::kNodeIdAssignment, __FILE__, __LINE__);
}

namespace {

// `word` upper-cased abbreviates `keyword` with at least `minimum` letters.
bool Abbreviates(const char* word, const char* keyword, size_t minimum) {
  // Only `word` is folded, so `keyword` must be given in capitals. With FIX and a minimum of 3,
  // "fix" matches and "fi" does not; with YES and 1, "y" matches, while an empty word is too short
  // and "yess" too long.
  size_t n = std::strlen(word);
  if (n < minimum || n > std::strlen(keyword)) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::toupper(static_cast<unsigned char>(word[i])) != keyword[i]) return false;
  return true;
}

}  // namespace

// Checks authority, then the argument count, the node and the keywords; the audit call comes only
// after they have all passed.
int DoArchDescr(admCmdDesc* command) {
  switch (admAuthSystem(command)) {
    case 0: break;
    case 15: outTextf(command->outputStream, 2035, command->commandName, command->adminName); return RC_NOAUTH;
    default: outTextf(command->outputStream, 2032, command->commandName); return RC_ERROR;
  }
  // Must come before the node name is taken from `tokens[2]`, which needs three positional tokens.
  if (command->positionalCount < 3) return adm::MissingArgument(command);
  if (command->positionalCount > 3) return adm::ExtraArgument(command, command->tokens[3]);
  char node[65];
  std::snprintf(node, sizeof node, "%s", command->tokens[2]);
  for (char* p = node; *p != '\0'; ++p) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  int32_t nodeId = 0;
  int rc = admGetNodeId(node, &nodeId);
  if (rc == ADM_NODE_NOT_REGISTERED) {
    adm::InvalidArgument(command, node);
    return RC_NOTFOUND;
  }
  // snprintf cut a name of 65 or more characters to 64, so a successful lookup would have found
  // the node of a different, shorter name; the length test turns that into an error.
  if (rc != 0 || std::strlen(command->tokens[2]) >= sizeof node) {
    OUT_DIAG("node %s was not found.~", node);
    return RC_ERROR;
  }
  AuditControl control{};
  control.one = 1;
  control.online = 1;
  control.area = 7;
  for (int i = command->firstKeyword; i < command->tokenCount; ++i) {
    const char* keyword = command->tokens[i];
    const char* value = command->values[i];
    // FIX is the one keyword accepted, and it needs a value. Without it `fix` stays 0 from the
    // initialisation above; if it is repeated, the last value counts.
    if (!Abbreviates(keyword, "FIX", 3) || value == nullptr) return adm::InvalidArgument(command, keyword);
    if (Abbreviates(value, "YES", 1)) control.fix = 1;
    else if (Abbreviates(value, "NO", 1)) control.fix = 0;
    else return adm::InvalidArgument(command, value);
  }
  outTextf(command->outputStream, 4140, "AUDITARCHD");
  rc = imAuditArchConverted(0, "AUDITARCHD", nullptr, &control);
  outTextf(command->outputStream, rc == 0 ? 4141 : 4142, "AUDITARCHD");
  return rc;
}
