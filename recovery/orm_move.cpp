// MOVE RVXEDIA: the background process that moves copy-pool volumes and
// database backup volumes one step along the offsite cycle. It collects the
// eligible volumes in one read transaction, then re-verifies and moves each
// in a transaction of its own (library check-out, access and state, or the
// volume-history entry), and writes a volume's command line once its move
// has committed.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "contract/adm.h"
#include "device/pvr.h"
#include "kernel/date.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/proc.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "library/mm_offsite.h"
#include "recovery/orm_int.h"
#include "storage/ss.h"

namespace {

// Runs one move command from start to finish on a background thread. ormMoveRVXedia registers the
// process and hands the descriptor to OrmMoveRvxediaThread, which frees it at the end. The thread
// takes storage-pool volumes first and then, if asked, database backup volumes; in both cases
// candidates are collected first and each is judged again shortly before it is changed. EndThisVol
// prints a volume's result, keeps the first failure and tells the caller whether to go on.
// Cancellation is a flag polled between volumes.
constexpr int kBatch = 42;
constexpr const char* kCheckout = "CHECKOUT LIBVOLUME";

template <typename... A>
void Say(const OrmDescriptor* d, int number, A... inserts) {
  // Output goes to the command's stream when it has one and otherwise to the general message
  // output.
  if (d->parms->stream != nullptr) outTextf(d->parms->stream, number, inserts...);
  else outMsgf(number, inserts...);
}

const char* Process(const OrmDescriptor* d) { return d->parms->command; }

// Callers treat a cancel as a quiet stop and return 0; OrmMoveRvxediaThread turns it into
// ORM_CANCELLED once the loops are done.
bool IsMoveRvxCancelled(OrmDescriptor* d) {
  pkAcquireMutex(&d->mutex);
  const bool cancelled = d->cancel != 0;
  pkReleaseMutex(&d->mutex);
  return cancelled;
}

void Record(OrmDescriptor* d, int code) {
  pkAcquireMutex(&d->mutex);
  // The first failure wins. If one volume fails its check-out and a later one a library check, the
  // process ends with the check-out code.
  if (d->finalRc == 0) d->finalRc = code;
  pkReleaseMutex(&d->mutex);
}

void Count(OrmDescriptor* d) {
  pkAcquireMutex(&d->mutex);
  // Counted under the mutex because the query callbacks read the number from other threads.
  ++d->processed;
  pkReleaseMutex(&d->mutex);
}

// Reports one volume's result: the code to go on with (0) or the one that
// ends the run.
int EndThisVol(int code, OrmDescriptor* d, const char* volume, const char* where, const char* current,
               const char* target) {
  // A code can be recorded here and still become 0 below: the run goes on with the next volume,
  // but the process does not end as successful. A deleted record or history entry is a finished
  // move, and an unsupported type is recorded further down only when it matters.
  if (code != 0 && code != ORM_HIST_DELETED && code != ORM_VOL_DELETED && code != ORM_DEVTYPE_UNSUPPORTED)
    Record(d, code);
  const char* p = Process(d);
  switch (code) {
    case 0:
      Say(d, 6683, p, volume, current, target);
      Count(d);
      return 0;
    case ORM_HIST_DELETED:
      // A database backup volume belongs to no storage pool.
      Say(d, 6689, p, volume);
      Count(d);
      return 0;
    case ORM_VOL_DELETED:
      Say(d, 6684, p, volume);
      Count(d);
      return 0;
    // This volume alone is affected, so the run continues.
    case ORM_VOL_GONE: Say(d, 6685, p, volume); return 0;
    case 36: Say(d, 6686, p, volume); return 0;
    case ORM_NO_LIBRARY: Say(d, 6734, p, volume, where); return 0;
    // Here `where` carries the device class name and not a library, so the caller has to pass the
    // one that suits the code.
    case ORM_NO_CLASS: Say(d, 6695, p, where, volume); return code;
    case ORM_CHECKOUT_FAILED: Say(d, 6698, p, kCheckout, volume, where); return 0;
    case ORM_WRITE_FAILED: Say(d, 6775, p, d->cmdFile->fileName, volume); return code;
    // The command-line errors are told in detail here and then folded into ORM_WRITE_FAILED, for
    // which the end of the process adds no second message.
    case ORM_CONTROL_CHAR: Say(d, 6776, p, volume); return ORM_WRITE_FAILED;
    case ORM_PORT_FULL: Say(d, 6698, p, kCheckout, volume, where); return code;
    case ORM_DEVTYPE_UNSUPPORTED:
      // Someone who named this one volume is told why nothing happened and gets a failure. With a
      // pattern, such volumes are merely traced, or one command could report a long row of them.
      if (d->parms->fullName != 0) {
        char type[64] = "";
        pvrDeviceTypeString(d->devLib->devType, type);
        Say(d, 6778, p, volume, type);
        Record(d, code);
      } else {
        TRACE(TR_ORMUPDATE, "Volume %s not processed: device type %s not supported.\n", volume, where);
      }
      return 0;
    case ORM_LIBCHECK_FAILED: Say(d, 6698, p, "CHECKLIB", volume, where); return 0;
    case ORM_LINE_TOO_LONG: Say(d, 6760, p, static_cast<int>(d->cmdFile->maxLineLen), volume); return ORM_WRITE_FAILED;
    case ORM_CMD_TOO_LONG: Say(d, 6760, p, 1500, volume); return ORM_WRITE_FAILED;
    // Nothing is printed for these codes, as they end the run and EndMoveRvxediaThread words the
    // closing message.
    case ORM_NO_LOG:
    case ORM_NO_DB:
    case ORM_LOCKED:
    case ORM_NO_MEMORY:
    case ORM_COMMIT_ABORTED:
    case ORM_COMMIT_FAILED:
    case ORM_FILE_LOCKED:
    case ORM_FILE_OPEN_FAILED:
    case ORM_NAME_REFUSED: return code;
    default: return ORM_FAILED;
  }
}

// Turns storage return codes into the ones used in this process. ORM_VOL_DELETED is not a failure
// for the callers: they commit and count the move.
int TranslateRCfromSS(int rc) {
  switch (rc) {
    case 0: return 0;
    case 145: return ORM_VOL_GONE;
    case 164: return ORM_VOL_DELETED;
    case 262: return ORM_LOCKED;
    case 263: return ORM_NO_MEMORY;
    case 264: return ORM_NO_LOG;
    case 265: return ORM_NO_DB;
    default:
      OUT_DIAG("An unexpected error occurred.  The error code is %d.\n", rc);
      return ORM_FAILED;
  }
}

// Checks `count` volumes out of `library` (one, or a batch with its status
// list): 0, 1, 5, 7, 30, 46, 54.
int CheckOutVolFromLib(tmTxnDesc* t, OrmDescriptor* d, char** volumes, int count, const char* library,
                       const char* location, int32_t* status) {
  // A missing status array is what marks a single check-out.
  const bool single = status == nullptr;
  // Publishes what is being checked out for ormQueryMoveProcess. The mutex is released before the
  // device call, so a progress query or a cancel does not wait for the library.
  pkAcquireMutex(&d->mutex);
  d->checkoutInProgress = 1;
  d->multiCheckout = single ? 0 : 1;
  d->checkoutVolume = volumes[0];
  d->checkoutLibrary = library;
  d->checkoutCount = count;
  pkReleaseMutex(&d->mutex);
  for (int i = 0; i < count; ++i) Say(d, 6696, Process(d), kCheckout, volumes[i], library);
  // A local copy of the location, cut at 255 characters.
  char where[256];
  std::snprintf(where, sizeof where, "%s", location);
  const int32_t move[4] = {0, d->options->remove, d->options->checkoutA, d->options->checkoutB};
  const int rc = pvrCheckoutLibVol(t, kCheckout, library, volumes, status, single ? 1 : count, d->checkLabel, move,
                                   &d->extBatches, where);
  pkAcquireMutex(&d->mutex);
  d->checkoutInProgress = 0;
  d->multiCheckout = 0;
  d->checkoutVolume.clear();
  // With code 49 the library name is kept, because EndMoveRvxediaThread prints it in the message
  // for ORM_PORT_FULL.
  if (rc != 49) d->checkoutLibrary.clear();
  d->checkoutCount = 0;
  pkReleaseMutex(&d->mutex);
  switch (rc) {
    case 0:
      // A batch prints no success here: even when the call succeeds, single volumes in it may have
      // failed, and UpdateCopyStgPoolMultiVolume reports them one by one from the status array.
      if (single) Say(d, 6697, Process(d), kCheckout, volumes[0], library);
      return 0;
    case 20: return ORM_NO_MEMORY;
    case 22: return ORM_NO_LOG;
    case 23: return ORM_CHECKOUT_FAILED;
    case 45: return ORM_LOCKED;
    case 49: return single ? ORM_PORT_FULL : ORM_FAILED;
    default: return ORM_FAILED;
  }
}

// The numbers are the access codes that ormGetCurCpVolState reads back: 2 unavailable, 0
// read-write, 3 offsite. They must agree, since a volume is seen as NOTMOUNTABLE next time only if
// it was stored with access 2.
int AccessOf(int target) {
  switch (target) {
    case ORM_NOTMOUNTABLE: return 2;
    case ORM_ONSITERETRIEVE: return 0;
    default: return 3;
  }
}

// A volume made NOTMOUNTABLE is taken out whenever it is in the library, while COURIER and VAULT
// need it only when they skip that step. So MOUNTABLE to VAULT checks out, and NOTMOUNTABLE to
// COURIER does not.
bool NeedsCheckout(int current, int target, bool inLibrary) {
  if (!inLibrary) return false;
  if (target == ORM_NOTMOUNTABLE) return true;
  return (target == ORM_COURIER || target == ORM_VAULT) && current == ORM_MOUNTABLE;
}

// Opens the command file on first use when a template was given.
int OpenCommandFile(OrmDescriptor* d) {
  // An fd of 0 or more means that an earlier volume already opened the file. Callers come here
  // before they change anything, so a file that cannot be opened leaves the volume as it was.
  if (d->parms->cmdTemplate[0] == '\0' || d->cmdFile->fd >= 0) return 0;
  return ormOpenCmdFile(d->cmdFileSetting.c_str(), d->parms->cmdFileName, d->cmdFile, "exec.cmds", Process(d));
}

int WriteCommand(OrmDescriptor* d, const char* volume, const char* location, const char* suffix) {
  if (d->parms->cmdTemplate[0] == '\0') return 0;
  return ormWriteCmd(d->parms->cmdTemplate, volume, location, d->cmdFile, d->devLib, suffix, nullptr);
}

// Commits a volume's transaction: 0, 6, 42.
int Commit(tmTxnDesc* t) {
  const int rc = tmEnd(t);
  if (rc == 0) return 0;
  // An aborted transaction and a failed commit keep separate codes, but either way the caller must
  // treat the update as not made.
  return rc == TM_ABORTED ? ORM_COMMIT_ABORTED : ORM_COMMIT_FAILED;
}

void LeftOutside(const OrmDescriptor* d, bool checkedOut, const char* volume, const char* library) {
  // Rolling back the database does not put the cartridge back, so the operator is told that the
  // volume is now outside its library.
  if (checkedOut) Say(d, 6792, Process(d), volume, library);
}

// The volume as it stands now: 0 with *found and the state, or a code.
struct Current {
  // `found` without `eligible` means that the volume still exists but no longer fits the command.
  bool found = false;
  bool eligible = false;
  int state = 0;
  // Names and flags are copied here because the query is closed, and devLib cleared for the next
  // volume, while they are still needed.
  char className[32] = "";
  char libName[32] = "";
  bool inLibrary = false;
};

int ReVerifyStgVol(tmTxnDesc* t, OrmDescriptor* d, const char* volume, Current* now) {
  auto q = std::make_unique<VolumeQuery>();
  const OrmMoveParms* p = d->parms;
  // The collected name is now the pattern, and the command's pool pattern applies again, so a
  // volume that has since left those pools is not found.
  int rc = ormOpenQueryVolume(t, q.get(), volume, p->poolPattern);
  if (rc != 0) return rc;
  // Only the first row is looked at, and it must carry exactly this name. Otherwise the result is
  // 0 with `found` left false.
  if (ssGetNextVolume(q.get()) == 0 && std::strcmp(q->volName, volume) == 0) {
    now->found = true;
    // Drops what the previous volume left behind; a stale inLibChecked would make the library
    // check be skipped and the old answer be used.
    std::memset(d->devLib, 0, sizeof(PvrDevLibDesc));
    int notEligible = 1;
    PackedDate date{};
    rc = OrmChkEligibleVolume(t, q.get(), p->poolPattern, p->beginDate, p->endDate, p->whereState, &date, d,
                              &notEligible, &now->state, p->whereLocation);
    now->eligible = rc == 0 && notEligible == 0;
    std::snprintf(now->className, sizeof now->className, "%s", q->className);
    std::snprintf(now->libName, sizeof now->libName, "%s", d->devLib->libName);
    now->inLibrary = d->devLib->inLibrary != 0;
  }
  // Reached after an eligibility error as well, so the query is closed on each path that opened
  // it.
  ssCloseQueryVolume(q.get());
  return rc;
}

int UpdateCopyStgPoolSingleVolume(tmTxnDesc* t, OrmDescriptor* d, const char* volume, const Current& now, int target,
                                  const std::string& location, bool* checkedOut) {
  *checkedOut = false;
  // The check-out comes before the record update: if it fails, nothing has been written yet and
  // the caller simply aborts.
  if (NeedsCheckout(now.state, target, now.inLibrary)) {
    // The check-out call takes a list of writable names, so this one gets a local copy followed by
    // a null end marker.
    char name[4097];
    std::snprintf(name, sizeof name, "%s", volume);
    char* list[2] = {name, nullptr};
    if (int rc = CheckOutVolFromLib(t, d, list, 1, now.libName, location.c_str(), nullptr); rc != 0) return rc;
    *checkedOut = true;
  }
  PackedDate today{};
  LocalDate(&today);
  unsigned char date[PACKED_DATE_LENGTH];
  DateToBytes(today, date);
  // Coming back on site ends the cycle, so no move state is kept: 0 is stored together with
  // read-write access. A move to COURIER stores that state with offsite access.
  const int state = target == ORM_ONSITERETRIEVE ? 0 : target;
  const int rc = TranslateRCfromSS(ssUpdateVolAccess(t, d->parms->admin, volume, AccessOf(target), location.c_str(),
                                                     reinterpret_cast<const char*>(date), state));
  TRACE(TR_ORMUPDATE, "Volume record updated for copy storage pool volume %s: Access=%d.  State=%d. location=%s.\n",
        volume, AccessOf(target), state, location.c_str());
  return rc;
}

// One volume of the single list in its own transaction: the code the run
// goes on with.
int ProcessOneStgVol(OrmDescriptor* d, const char* volume) {
  // Each volume has its own transaction, so a failure undoes this volume only and those moved
  // before it stay moved.
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) {
    OUT_DIAG("Error beginning a transaction.\n");
    return ORM_NO_MEMORY;
  }
  Current now;
  int rc = ReVerifyStgVol(t, d, volume, &now);
  // Time has passed since the collection. A volume that has vanished or no longer qualifies is
  // skipped without a message, and only a real error is reported.
  if (rc != 0 || !now.found || !now.eligible) {
    tmAbort(t);
    return rc == 0 ? 0 : EndThisVol(rc, d, volume, now.libName, "", "");
  }
  std::string location;
  const int target = DetermineToStateToLoc(d, now.state, d->parms->toState, &location);
  // A target of 0 means that the requested step does not exist from the present state, such as
  // MOUNTABLE to COURIERRETRIEVE. That is an error to tell only when the user named both the
  // volume and the target state.
  if (target == 0) {
    tmAbort(t);
    if (d->parms->fullName != 0 && d->parms->toState != 0) {
      Say(d, 6762, Process(d), ormStateName(d->parms->toState), volume, ormStateName(now.state));
      Record(d, ORM_NOT_ALLOWED);
    }
    return 0;
  }
  if (rc = OpenCommandFile(d); rc != 0) {
    tmAbort(t);
    return rc;
  }
  bool checkedOut = false;
  rc = UpdateCopyStgPoolSingleVolume(t, d, volume, now, target, location, &checkedOut);
  // ORM_VOL_DELETED counts as success: the record went away with the update, and that has to be
  // committed as well.
  if (rc != 0 && rc != ORM_VOL_DELETED) {
    tmAbort(t);
    LeftOutside(d, checkedOut, volume, now.libName);
    return EndThisVol(rc, d, volume, now.libName, ormStateName(now.state), ormStateName(target));
  }
  if (const int commit = Commit(t); commit != 0) {
    LeftOutside(d, checkedOut, volume, now.libName);
    return EndThisVol(commit, d, volume, now.libName, "", "");
  }
  // Written after the commit, so a rolled-back move leaves no command line. If writing fails, the
  // move itself still stands: its own result is reported and counted first, and then the write
  // error ends the run.
  if (const int wrc = WriteCommand(d, volume, location.c_str(), ".BFS"); wrc != 0) {
    EndThisVol(rc, d, volume, now.libName, ormStateName(now.state), ormStateName(target));
    return EndThisVol(wrc, d, volume, now.libName, "", "");
  }
  return EndThisVol(rc, d, volume, now.libName, ormStateName(now.state), ormStateName(target));
}

int ProcessEligibleSingleStgVols(OrmDescriptor* d, OrmStgVolList* list) {
  for (OrmStgVol* v = list->head; v != nullptr; v = v->next) {
    // Volumes not yet reached keep their state, so the same command can pick them up again later.
    if (IsMoveRvxCancelled(d)) return 0;
    if (int rc = ProcessOneStgVol(d, v->volName); rc != 0) return rc;
  }
  return 0;
}

// The batch of one ACSLS library: one check-out for the batch, then each
// checked-out volume's access and state in a transaction of its own.
int UpdateCopyStgPoolMultiVolume(OrmDescriptor* d, std::vector<OrmStgVol*>& batch, const char* library) {
  if (batch.empty()) {
    OUT_DIAG("Volume list count is 0; no volumes to process.~");
    return ORM_FAILED;
  }
  // Status 2 means "not filled in". The array has one element more than the largest batch, 43
  // against 42, so even a full batch is followed by a 2 that ends the scan below.
  std::vector<int32_t> status(kBatch + 1, 2);
  std::vector<char*> names;
  for (OrmStgVol* v : batch) names.push_back(v->volName);
  // The name list needs a null pointer as its end, which is not counted in the batch size passed
  // on.
  names.push_back(nullptr);
  // This transaction covers the check-out alone and ends before the volumes are updated one by
  // one.
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) return ORM_NO_MEMORY;
  int rc = CheckOutVolFromLib(t, d, names.data(), static_cast<int>(batch.size()), library, batch[0]->toLocation,
                              status.data());
  // A failed commit replaces the result only when the check-out had worked, so an earlier error
  // keeps its own code.
  if (Commit(t) != 0 && rc == 0) rc = ORM_FAILED;
  if (rc != 0) return rc;
  size_t marked = 0;
  // Counts the statuses that were filled in. Three volumes with statuses 1, 0, 1 and then 2 give
  // 3, which fits the batch; a different count, or a value above 2, means the statuses cannot be
  // assigned to the volumes.
  while (marked < status.size() && status[marked] != 2) {
    if (status[marked] > 2) return ORM_FAILED;
    ++marked;
  }
  if (marked != batch.size()) {
    OUT_DIAG("Volume list count and volume status list count do not match.~");
    return ORM_FAILED;
  }
  for (size_t i = 0; i < batch.size(); ++i) {
    OrmStgVol* v = batch[i];
    // Only status 1 means checked out. Any other volume is reported and left unchanged while the
    // rest of the batch goes on.
    if (status[i] != 1) {
      if (int end = EndThisVol(ORM_CHECKOUT_FAILED, d, v->volName, library, "", ""); end != 0) return end;
      continue;
    }
    Say(d, 6697, Process(d), kCheckout, v->volName, library);
    if (tmBegin(&t) != 0) return ORM_NO_MEMORY;
    PackedDate today{};
    LocalDate(&today);
    unsigned char date[PACKED_DATE_LENGTH];
    DateToBytes(today, date);
    int vrc = TranslateRCfromSS(ssUpdateVolAccess(t, d->parms->admin, v->volName, AccessOf(v->toState), v->toLocation,
                                                  reinterpret_cast<const char*>(date), v->toState));
    // From here on the cartridge is already outside, so each failure to store the new state also
    // prints the LeftOutside message.
    if (vrc != 0 && vrc != ORM_VOL_DELETED) {
      tmAbort(t);
      LeftOutside(d, true, v->volName, library);
    } else if (const int commit = Commit(t); commit != 0) {
      LeftOutside(d, true, v->volName, library);
      vrc = commit;
    } else if (const int wrc = WriteCommand(d, v->volName, v->toLocation, ".BFS"); wrc != 0) {
      // The move is committed although its command line failed, so its success is reported first;
      // the write error then takes its place as the result that ends the run.
      EndThisVol(vrc, d, v->volName, library, v->curStateName, v->toStateName);
      vrc = wrc;
    }
    if (int end = EndThisVol(vrc, d, v->volName, library, v->curStateName, v->toStateName); end != 0) return end;
  }
  return 0;
}

int ProcessEligibleMultiStgVols(OrmDescriptor* d, OrmStgVolList* list, const std::vector<std::string>& libraries) {
  // Leaves before the command file is opened, so a run without batched volumes does not create one
  // here.
  if (list->head == nullptr) return 0;
  if (IsMoveRvxCancelled(d)) return 0;
  if (int rc = OpenCommandFile(d); rc != 0) return rc;
  // A check-out call takes one library, so the list is walked once per library and only that
  // library's volumes are gathered.
  for (const std::string& library : libraries) {
    TRACE(TR_ORMUPDATE, "Stgpool: Scanning list, currently processing library=%s.\n", library.c_str());
    std::vector<OrmStgVol*> batch;
    for (OrmStgVol* v = list->head; v != nullptr; v = v->next) {
      if (library != v->libName) continue;
      // A cancel also drops the volumes gathered so far for this batch. None of them has been
      // checked out or changed.
      if (IsMoveRvxCancelled(d)) return 0;
      // This transaction only rereads the volume and ends at once, so none is held open while the
      // batch fills up.
      tmTxnDesc* t = nullptr;
      if (tmBegin(&t) != 0) return ORM_NO_MEMORY;
      Current now;
      int rc = ReVerifyStgVol(t, d, v->volName, &now);
      tmEnd(t);
      if (rc != 0) return EndThisVol(rc, d, v->volName, library.c_str(), "", "");
      if (!now.found || !now.eligible) continue;
      std::string location;
      const int target = DetermineToStateToLoc(d, now.state, d->parms->toState, &location);
      if (target == 0) continue;
      // The decision is stored in the list entry because the update happens later, after the whole
      // batch has been checked out. The batch holds pointers into the list, which must therefore
      // live until the last batch is done.
      v->toState = static_cast<int16_t>(target);
      std::snprintf(v->toLocation, sizeof v->toLocation, "%s", location.c_str());
      std::snprintf(v->curStateName, sizeof v->curStateName, "%s", ormStateName(now.state));
      std::snprintf(v->toStateName, sizeof v->toStateName, "%s", ormStateName(target));
      std::snprintf(v->className, sizeof v->className, "%s", now.className);
      batch.push_back(v);
      // A full batch is worked off at once: 100 volumes of one library go out as 42, 42 and 16,
      // the last part after the loop.
      if (batch.size() == kBatch) {
        if (int brc = UpdateCopyStgPoolMultiVolume(d, batch, library.c_str()); brc != 0) return brc;
        batch.clear();
      }
    }
    if (!batch.empty())
      if (int brc = UpdateCopyStgPoolMultiVolume(d, batch, library.c_str()); brc != 0) return brc;
  }
  return 0;
}

int MoveCopyStgPoolVolumes(OrmDescriptor* d) {
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) {
    OUT_DIAG("Error beginning a transaction.~");
    return ORM_NO_MEMORY;
  }
  const OrmMoveParms* p = d->parms;
  auto q = std::make_unique<VolumeQuery>();
  int rc = ormOpenQueryVolume(t, q.get(), p->volPattern, p->poolPattern);
  if (rc != 0) {
    tmEnd(t);
    return rc;
  }
  OrmStgVolList single{}, multi{};
  std::vector<std::string> libraries;
  bool listFailed = false;
  while (ssGetNextVolume(q.get()) == 0) {
    // The record is shared by all volumes, so each row starts from a blank one.
    std::memset(d->devLib, 0, sizeof(PvrDevLibDesc));
    if (IsMoveRvxCancelled(d)) break;
    int notEligible = 1, state = 0;
    PackedDate date{};
    const int erc = OrmChkEligibleVolume(t, q.get(), p->poolPattern, p->beginDate, p->endDate, p->whereState, &date,
                                         d, &notEligible, &state, p->whereLocation);
    if (erc != 0) {
      // For a missing class the message needs the class name where the other codes need the
      // library. A result of 0 means the trouble concerned this volume only and the collection
      // continues.
      rc = EndThisVol(erc, d, q->volName, erc == ORM_NO_CLASS ? q->className : d->devLib->libName, "", "");
      if (rc != 0) break;
    } else if (notEligible == 0) {
      PvrDevLibDesc* a = d->devLib;
      bool acsls = false;
      if (a->libName[0] != '\0') {
        // The type is known already if the state check asked the library. States such as COURIER
        // skip that check, so the type is fetched here; if that fails, the cleared value stays.
        if (a->inLibChecked == 0) {
          int exists = 0, type = -1, manual = 0;
          if (pvrGetLibType(t, a->libName, &exists, &type, &manual) == 0 && exists != 0) a->libType = type;
        }
        acsls = pvrIsACSLSLibType(a->libType) != 0;
      }
      if (acsls) {
        bool known = false;
        for (const std::string& l : libraries) {
          TRACE(TR_ORMUPDATE, "libList library name: %s Looking for library name: %s.\n", l.c_str(), a->libName);
          known = known || l == a->libName;
        }
        // Each library is listed once, or its volumes would be walked again. A library may be
        // listed for a volume that goes to the single list; its pass then simply finds nothing to
        // batch.
        if (!known) {
          libraries.emplace_back(a->libName);
          TRACE(TR_ORMUPDATE, "Stg Pool: Library name=%s added to list.\n", a->libName);
        }
      }
      int arc = 0;
      // Only volumes that are on site and inside an ACSLS library can share a check-out. An ACSLS
      // volume already in the vault needs none and goes to the single list.
      if (acsls && state == ORM_MOUNTABLE && a->inLibrary != 0) {
        arc = ormAddVolToMultiStgVolList(&multi, q.get(), a->libName);
        TRACE(TR_ORMUPDATE, "Storage pool volume %s added to multiple volume list.\n", q->volName);
      } else {
        arc = ormAddVolToSingleStgVolList(&single, q->volName);
        TRACE(TR_ORMUPDATE, "Storage pool volume %s added to single volume list.\n", q->volName);
      }
      // Half a list is not worked on: the code set here keeps both move loops below from starting.
      if (arc != 0) {
        listFailed = true;
        rc = arc;
        break;
      }
      // This count later decides whether the run found nothing, and whether a named volume still
      // has to be looked for among the backups.
      pkAcquireMutex(&d->mutex);
      ++d->eligible;
      pkReleaseMutex(&d->mutex);
    }
    // A full volume name can match one row, so reading on would be pointless.
    if (p->fullName != 0) break;
  }
  // Query and read transaction are closed before the first move, since each volume is then handled
  // in a transaction of its own.
  ssCloseQueryVolume(q.get());
  tmEnd(t);
  TRACE(TR_ORMUPDATE, "%d storage pool volumes on the eligible volume list.\n", single.count + multi.count);
  if (rc == 0 && !listFailed && !IsMoveRvxCancelled(d)) {
    // Batches follow only if the single volumes ended with 0; an error that ends the run there
    // leaves the batch list untouched.
    rc = ProcessEligibleSingleStgVols(d, &single);
    if (rc == 0) rc = ProcessEligibleMultiStgVols(d, &multi, libraries);
  }
  ormFreeSingleStgVolList(&single);
  ormFreeMultiStgVolList(&multi);
  return rc;
}

// ---------------------------------------------------------------------------
// Database backup volumes
// ---------------------------------------------------------------------------

struct DbVol {
  // The date key and type select the history entries again, and the name then picks the right one
  // among them.
  int32_t dateKey;
  int32_t type;
  std::string name;
  OrmSeriesExpiry before;  // the series record as the collection met the entry
};

struct VolHistQuery {
  // The destructor closes the query on every way out, including early returns. `open` is set only
  // after a successful open, so a refused query is not closed.
  icvhQueryDesc q{};
  bool open = false;
  ~VolHistQuery() {
    if (open) icCloseQueryVolHist(&q);
  }
};

// The entry found is copied into `found` with its texts in `className` and
// `location`: its text pointers point into the query, which ends here, and
// are cleared.
int ReVerifyDbVol(tmTxnDesc* t, OrmDescriptor* d, const DbVol& v, icvhQueryDesc* found, std::string* className,
                  std::string* location, int* state, bool* eligible) {
  *eligible = false;
  VolHistQuery h;
  int rc = ormOpenQueryVolHistSpecificBackup(t, &h.q, 0, v.dateKey, v.type);
  if (rc != 0) return rc;
  h.open = true;
  const OrmMoveParms* p = d->parms;
  // The series record is put back as the collection met the entry, so that
  // the entry is judged in its series as the whole history showed it.
  while (icGetNextHistoryVolume(&h.q) == 0) {
    // One date key can cover several volumes, so the others are passed over.
    if (std::strcmp(h.q.volumeName, v.name.c_str()) != 0) continue;
    (v.type == ICVH_DBSNAPSHOT ? d->snapshots : d->backups) = v.before;
    // The name has been compared already, hence the null pattern in the call. With the earlier
    // record back in place, the first entry of series 11 again follows series 12 and is again seen
    // as the start of a new series.
    int notEligible = 1, matched = 0;
    PackedDate date{};
    std::memset(d->devLib, 0, sizeof(PvrDevLibDesc));
    rc = OrmChkEligibleVolHist(t, &h.q, nullptr, p->beginDate, p->endDate, p->whereState, &date, d, &notEligible,
                               &matched, state, p->whereLocation);
    // The error goes up at once and the query closes itself on return.
    if (rc != 0) return rc;
    if (notEligible == 0) {
      *found = h.q;
      *className = h.q.devClass != nullptr ? h.q.devClass : "";
      *location = h.q.location != nullptr ? h.q.location : "";
      found->volumeName = nullptr;
      found->devClass = nullptr;
      found->location = nullptr;
      *eligible = true;
      return 0;
    }
  }
  // An entry that is gone or no longer qualifies is no error: the result is 0 and *eligible stays
  // false.
  return 0;
}

int UpdateDBBackupSingleVolume(tmTxnDesc* t, OrmDescriptor* d, const icvhQueryDesc* entry, int current, int target,
                               const std::string& location, bool* checkedOut) {
  *checkedOut = false;
  TRACE(TR_ORMUPDATE, "Single before update db backup volume %s: State=%d.  Location=%s.\n", entry->volumeName,
        current, entry->location);
  // Uses the library answer that the verification left in devLib, so nothing may refill devLib
  // between the two.
  if (NeedsCheckout(current, target, d->devLib->inLibrary != 0)) {
    char name[4097];
    std::snprintf(name, sizeof name, "%s", entry->volumeName);
    char* list[2] = {name, nullptr};
    if (int rc = CheckOutVolFromLib(t, d, list, 1, d->devLib->libName, location.c_str(), nullptr); rc != 0)
      return rc;
    *checkedOut = true;
  }
  // A backup volume that is back on site has finished its cycle, so its history entry is deleted
  // and not updated. The special code tells the caller to commit and to print the message for a
  // deleted entry.
  if (target == ORM_ONSITERETRIEVE) {
    const int rc = icDeleteHistVol(t, entry, d->devLib->classId, 0, 1);
    if (rc != 0) return rc == 5 ? ORM_LOCKED : rc == 2 ? ORM_NO_LOG : ORM_FAILED;
    TRACE(TR_ORMDELETE, "Volume history record was deleted for db backup volume %s.\n", entry->volumeName);
    return ORM_HIST_DELETED;
  }
  PackedDate today{};
  LocalDate(&today);
  unsigned char date[PACKED_DATE_LENGTH];
  DateToBytes(today, date);
  // Target state, today's date and location are stored together; the next run reads the state and
  // the date back in OrmGetCurDBBvolState.
  const int rc = icUpdateHistVol(t, entry, target, date, location.c_str());
  if (rc == 1) return ORM_NO_DB;
  if (rc == 2) return ORM_NO_LOG;
  if (rc != 0) return ORM_FAILED;
  TRACE(TR_ORMUPDATE, "Volume history record updated for db backup volume %s: State=%d.  Location=%s.\n",
        entry->volumeName, target, location.c_str());
  return 0;
}

int ProcessOneDbVol(OrmDescriptor* d, const DbVol& v) {
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) {
    OUT_DIAG("Error beginning a transaction.\n");
    return ORM_NO_MEMORY;
  }
  icvhQueryDesc entry{};
  int state = 0;
  bool eligible = false;
  std::string className, oldLocation;
  int rc = ReVerifyDbVol(t, d, v, &entry, &className, &oldLocation, &state, &eligible);
  if (rc != 0 || !eligible) {
    tmAbort(t);
    return rc == 0 ? 0 : EndThisVol(rc, d, v.name.c_str(), d->devLib->libName, "", "");
  }
  // The verified entry came back with its text pointers cleared. They are set to these local
  // strings, which must live until the update has used them.
  std::string volume = v.name;
  entry.volumeName = volume.data();
  entry.devClass = className.data();
  entry.location = oldLocation.data();
  std::string location;
  const int target = DetermineToStateToLoc(d, state, d->parms->toState, &location);
  // As for pool volumes, an impossible step is reported only when both the volume and the target
  // state were named.
  if (target == 0) {
    tmAbort(t);
    if (d->parms->fullName != 0 && d->parms->toState != 0) {
      Say(d, 6762, Process(d), ormStateName(d->parms->toState), volume.c_str(), ormStateName(state));
      Record(d, ORM_NOT_ALLOWED);
    }
    return 0;
  }
  // Comes before the check-out, so a command file that cannot be opened stops the run with this
  // volume untouched.
  if (rc = OpenCommandFile(d); rc != 0) {
    tmAbort(t);
    return rc;
  }
  const std::string library = d->devLib->libName;
  bool checkedOut = false;
  rc = UpdateDBBackupSingleVolume(t, d, &entry, state, target, location, &checkedOut);
  // ORM_HIST_DELETED goes on to the commit, as the deletion is the intended outcome of the last
  // step.
  if (rc != 0 && rc != ORM_HIST_DELETED) {
    tmAbort(t);
    LeftOutside(d, checkedOut, volume.c_str(), library.c_str());
    return EndThisVol(rc, d, volume.c_str(), library.c_str(), ormStateName(state), ormStateName(target));
  }
  if (const int commit = Commit(t); commit != 0) {
    LeftOutside(d, checkedOut, volume.c_str(), library.c_str());
    return EndThisVol(commit, d, volume.c_str(), library.c_str(), "", "");
  }
  // The volume history files show the entry as it now stands (or no more).
  icRefreshHistoryFiles();
  const char* suffix = v.type == ICVH_DBSNAPSHOT ? ".DBS" : ".DBB";
  // The move is already committed, so a failed command line does not undo it. Both results are
  // reported and the second one ends the run.
  if (const int wrc = WriteCommand(d, volume.c_str(), location.c_str(), suffix); wrc != 0) {
    EndThisVol(rc, d, volume.c_str(), library.c_str(), ormStateName(state), ormStateName(target));
    return EndThisVol(wrc, d, volume.c_str(), library.c_str(), "", "");
  }
  return EndThisVol(rc, d, volume.c_str(), library.c_str(), ormStateName(state), ormStateName(target));
}

int MoveDBBackupVolumes(OrmDescriptor* d) {
  const OrmMoveParms* p = d->parms;
  int type = 0;
  // The source selects which kind of history entry is read; other values are refused before a
  // transaction is begun.
  if (p->source == 1) type = ICVH_DBBACKUP;
  else if (p->source == 2) type = ICVH_DBSNAPSHOT;
  else {
    OUT_DIAG("Invalid database source.~");
    return ORM_FAILED;
  }
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) {
    OUT_DIAG("Error beginning a transaction.~");
    return ORM_NO_MEMORY;
  }
  std::vector<DbVol> volumes;
  int rc = 0;
  {
    // The block makes the query close before the transaction that it was opened in ends.
    VolHistQuery h;
    h.q.requestCode = type;
    rc = ormOpenQueryVolHistAllBackup(t, &h.q, 0);
    h.open = rc == 0;
    while (rc == 0 && icGetNextHistoryVolume(&h.q) == 0) {
      std::memset(d->devLib, 0, sizeof(PvrDevLibDesc));
      if (IsMoveRvxCancelled(d)) break;
      int notEligible = 1, matched = 0, state = 0;
      PackedDate date{};
      // Must be taken before the eligibility check, which moves the series record on.
      // ReVerifyDbVol puts this copy back to judge the entry from the same starting point.
      const OrmSeriesExpiry before = h.q.type == ICVH_DBSNAPSHOT ? d->snapshots : d->backups;
      const int erc = OrmChkEligibleVolHist(t, &h.q, p->volPattern, p->beginDate, p->endDate, p->whereState, &date, d,
                                            &notEligible, &matched, &state, p->whereLocation);
      if (erc != 0) {
        rc = EndThisVol(erc, d, h.q.volumeName, erc == ORM_NO_CLASS ? h.q.devClass : d->devLib->libName, "", "");
        if (rc != 0) break;
      } else if (notEligible == 0) {
        // Only the keys, the name and the series record are kept; class and location are read
        // again when the volume is moved.
        volumes.push_back(DbVol{h.q.dateTime, h.q.type, h.q.volumeName, before});
        TRACE(TR_ORMUPDATE, "DB backup volume %s added to single volume list.\n", h.q.volumeName);
        pkAcquireMutex(&d->mutex);
        ++d->eligible;
        pkReleaseMutex(&d->mutex);
      }
      // The query is not narrowed by name, so the loop can stop only after the named volume has
      // been met. Entries before it still had to pass through the series rule.
      if (p->fullName != 0 && matched != 0) break;
    }
  }
  tmEnd(t);
  TRACE(TR_ORMUPDATE, "%d DB backup volumes on the eligible volume list.\n", static_cast<int>(volumes.size()));
  for (const DbVol& v : volumes) {
    // An error from the collection or from an earlier volume stops the moves here.
    if (rc != 0 || IsMoveRvxCancelled(d)) break;
    rc = ProcessOneDbVol(d, v);
  }
  return rc;
}

void EndMoveRvxediaThread(OrmDescriptor* d, int code) {
  // A failure recorded for some volume outranks the code of the run, so a run that reached its end
  // can still finish as failed.
  int result = d->finalRc != 0 ? d->finalRc : code;
  const char* p = Process(d);
  switch (result) {
    case ORM_NO_LOG: Say(d, 2027, p); break;
    case ORM_NO_DB: Say(d, 2028, p); break;
    case ORM_LOCKED: Say(d, 2033, p); break;
    case ORM_NOTHING:
      // Nothing matched: no move was made, so the process does not end as
      // a successful one (the waiting command answers "not found").
      Say(d, 6691, p);
      break;
    case ORM_NO_MEMORY: Say(d, 2026, p); break;
    case ORM_CANCELLED:
      Say(d, 6749, p, static_cast<int>(d->processNumber));
      // A cancelled run has its own message and then counts as successful, for the process as well
      // as for a waiting command.
      result = 0;
      break;
    case ORM_FILE_LOCKED:
    case ORM_NAME_REFUSED: Say(d, 6777, p, d->cmdFile != nullptr ? d->cmdFile->fileName : ""); break;
    case ORM_FILE_OPEN_FAILED: Say(d, 6773, p, d->cmdFile != nullptr ? d->cmdFile->fileName : ""); break;
    case ORM_PORT_FULL: Say(d, 6688, p, d->checkoutLibrary.c_str(), p); break;
    // These codes get no closing message of their own; EndThisVol has, for instance, already named
    // the volume whose check-out failed.
    case 0:
    case 35:
    case 36:
    case 37:
    case ORM_CHECKOUT_FAILED:
    case ORM_NOT_ALLOWED:
    case ORM_WRITE_FAILED:
    case ORM_DEVTYPE_UNSUPPORTED:
    case ORM_LIBCHECK_FAILED: break;
    default: Say(d, 2032, p); break;
  }
  Say(d, 611, p, d->parms->admin, static_cast<int>(d->processNumber));
  // The process is ended before the descriptor is freed, because the registered callbacks work on
  // that descriptor. Its number has to be read before the free as well.
  procEndProcess(d->processNumber, result == 0 ? 1 : 0);
  OrmFreeDescriptor(d);
  // This value is what a waiting ormMoveRVXedia gets from the join.
  pkExitThread(result);
}

int OrmMoveRvxediaThread(void* argument) {
  auto* d = static_cast<OrmDescriptor*>(argument);
  Say(d, 610, Process(d), d->parms->admin, static_cast<int>(d->processNumber));
  int rc = 0;
  // Both records belong to the descriptor and are released with it, so a failure of either needs
  // no clean-up here.
  d->devLib = pvrInitDevLibDescriptor();
  d->cmdFile = ormInitCmdInfoDescriptor();
  if (d->devLib == nullptr || d->cmdFile == nullptr) rc = ORM_NO_MEMORY;
  else ormInitCmdInfo(d->cmdFile, d->options->maxLineLen, d->parms->append);
  if (rc == 0) rc = MoveCopyStgPoolVolumes(d);
  // Backups follow only if the command asked for them. If one fully named volume was already found
  // in a storage pool, the history is not searched for the same name.
  if (rc == 0 && (d->parms->source == 1 || d->parms->source == 2) && !(d->parms->fullName != 0 && d->eligible > 0))
    rc = MoveDBBackupVolumes(d);
  Say(d, 6682, Process(d), static_cast<int>(d->processed));
  // Only a run without an error code is looked at again: a cancel comes first, and "nothing found"
  // requires that no volume was eligible and no failure was recorded.
  if (rc == 0) {
    if (IsMoveRvxCancelled(d)) rc = ORM_CANCELLED;
    else if (d->finalRc == 0 && d->eligible == 0) rc = ORM_NOTHING;
  }
  if (d->cmdFile != nullptr && d->cmdFile->fd >= 0) {
    // The file is announced only if something was written to it, but an open one is closed in
    // either case.
    if (d->cmdFile->writtenToFile != 0) Say(d, 6763, Process(d), d->cmdFile->fileName);
    ormCloseCmdFile(d->cmdFile);
  }
  EndMoveRvxediaThread(d, rc);
  return rc;
}

// Fits the count callback to the signature that the process table expects; the last argument is
// not used.
int MoveCounts(int32_t number, void* descriptor, int32_t* items, HiLo64*) {
  return ormQueryMoveProcessCounts(number, descriptor, items);
}

}  // namespace

// Returns the state to move to, or 0 when the step is not allowed. With toState 0 the volume goes
// one step on: MOUNTABLE, NOTMOUNTABLE, COURIER, VAULT on the way out, and VAULTRETRIEVE,
// COURIERRETRIEVE, ONSITERETRIEVE on the way back.
int DetermineToStateToLoc(const OrmDescriptor* d, int current, int toState, std::string* location) {
  int target = 0;
  switch (current) {
    case ORM_MOUNTABLE:
      // A named target may skip steps on the way out, so MOUNTABLE to VAULT is accepted. A step
      // backwards, such as COURIER to NOTMOUNTABLE, gives 0.
      if (toState == 0 || toState == ORM_NOTMOUNTABLE) target = ORM_NOTMOUNTABLE;
      else if (toState == ORM_COURIER || toState == ORM_VAULT) target = toState;
      break;
    case ORM_NOTMOUNTABLE:
      if (toState == 0 || toState == ORM_COURIER) target = ORM_COURIER;
      else if (toState == ORM_VAULT) target = ORM_VAULT;
      break;
    case ORM_COURIER:
      if (toState == 0 || toState == ORM_VAULT) target = ORM_VAULT;
      break;
    case ORM_VAULTRETRIEVE:
      if (toState == 0 || toState == ORM_COURIERRETRIEVE) target = ORM_COURIERRETRIEVE;
      else if (toState == ORM_ONSITERETRIEVE) target = ORM_ONSITERETRIEVE;
      break;
    case ORM_COURIERRETRIEVE:
      if (toState == 0 || toState == ORM_ONSITERETRIEVE) target = ORM_ONSITERETRIEVE;
      break;
    // VAULT has no step of its own: such a volume moves again only after the state functions
    // report it as VAULTRETRIEVE. REMOTE volumes do not move either.
    default: break;
  }
  if (location != nullptr) {
    const char* given = d->parms != nullptr ? d->parms->toLocation : "";
    // On the return to the site the given location is used even if it is empty, which clears the
    // old one. For other targets a given location wins, and without one the configured name for
    // the state is used.
    if (target == ORM_ONSITERETRIEVE) *location = given;
    else if (given[0] != '\0') *location = given;
    else if (target == ORM_NOTMOUNTABLE) *location = d->notMountName;
    else if (target == ORM_COURIER || target == ORM_COURIERRETRIEVE) *location = d->courierName;
    else if (target == ORM_VAULT) *location = d->vaultName;
    else location->clear();
  }
  return target;
}

// Takes over the descriptor: it is freed here if the start fails, and by the thread otherwise. The
// caller must not use it after this call.
int ormMoveRVXedia(admCmdDesc* c, OrmDescriptor* d) {
  OrmMoveParms* p = d->parms;
  d->source = p->source;
  // Registered before the thread starts, because the thread prints the process number in its first
  // message.
  if (procBeginProcess(p->command, d, ormQueryMoveProcess, ormCancelMoveProcess, MoveCounts, &d->processNumber,
                       c->commandName, p->stream) != 0) {
    outMsgf(132, __FILE__, __LINE__, "BEGIN MOVE RVXEDIA PROCESS", static_cast<int>(sizeof(OrmDescriptor)));
    OrmFreeDescriptor(d);
    return 5;
  }
  // Copied while the descriptor is still ours: once the thread runs, it may free the descriptor
  // and its parameters at any moment.
  const int32_t number = d->processNumber;
  const bool wait = p->wait != 0;
  int thread = 0;
  if (pkBeginNamedThread(OrmMoveRvxediaThread, d, nullptr, &thread, "OrmMoveRvxediaThread") != 0) {
    // No thread exists to clean up, so the process is ended as failed and the descriptor freed
    // here.
    procEndProcess(number, 0);
    OrmFreeDescriptor(d);
    outTextf(c->outputStream, 6733, c->commandName, c->commandName);
    return 19;
  }
  outTextf(c->outputStream, 609, c->commandName, static_cast<int>(number));
  if (!wait) {
    // Nobody will join this thread, so it is detached to release its resources when it ends.
    pkDetachThread(thread);
    return 0;
  }
  const uint32_t result = pkJoinThread(thread);
  // "Nothing found" keeps its own code for a waiting command. Other failures become 4, and a
  // cancelled run arrives here as 0.
  if (result == static_cast<uint32_t>(ORM_NOTHING)) return ORM_NOTHING;
  return result != 0 ? 4 : 0;
}
