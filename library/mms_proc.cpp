// The check-in, check-out, label and audit processes: each command checks
// the library and its parameters against the library type, reserves a named
// volume and starts a background process whose thread runs the library
// type's slot; the process is queried and cancelled through its callbacks,
// holds a reference on the library while it lives and rewrites the device
// configuration files when it ends. See library/README.md ("Library
// processes").
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "contract/adm.h"
#include "contract/adm_calls.h"
#include "kernel/out.h"
#include "kernel/proc.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "library/mm_int.h"
#include "library/mms_cmd.h"
#include "library/flag_int.h"
#include "library/scsi_int.h"
#include "storage/ss.h"

namespace {

constexpr int kExclusive = 6;
constexpr int kAnyDevType = 998;
constexpr int kLabelMountWait = 60;

// Building a std::string from a null pointer is undefined, so null becomes an empty string here
// for all the helpers below.
std::string Text(const char* text) { return text != nullptr ? text : ""; }

std::string Upper(const char* text) {
  std::string out = Text(text);
  // toupper is defined only for unsigned char values and EOF, so a plain negative char has to be
  // cast first.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Cuts the text to fit and always terminates it: 10 characters into 8 bytes keep the first 7. The
// size must be at least 1, since size - 1 would wrap at 0.
void Copy(char* target, size_t size, const char* text) {
  const std::string value = Text(text);
  const size_t n = value.size() < size - 1 ? value.size() : size - 1;
  std::memcpy(target, value.data(), n);
  target[n] = '\0';
}

// Tracked and zeroed; null after message 132.
template <typename T>
T* NewRequest(const char* tag) {
  auto* r = static_cast<T*>(PK_ALLOC(sizeof(T)));
  if (r == nullptr) {
    outMsgf(132, __FILE__, __LINE__, tag, static_cast<int>(sizeof(T)));
    return nullptr;
  }
  // The later steps rely on these zeros: a null range for FreeRequest, a null mutex for
  // GiveLibrary, no cancel, and empty volume and owner texts. T must be a plain structure for this
  // to hold.
  std::memset(r, 0, sizeof(T));
  return r;
}

template <typename T>
void FreeRequest(T* r) {
  // Accepts null, and a request without a range, as MmsFreeVolRange ignores null.
  if (r == nullptr) return;
  MmsFreeVolRange(r->range);
  PK_FREE(r);
}

// Audit descriptors get a release of their own, since FreeRequest reads a `range` member.
void FreeAuditRequest(MmsAuditReq* r) { PK_FREE(r); }

// Only the flag is set; the process thread reads it under the same mutex and ends by itself.
void MarkCancelled(MutexHandle* mutex, int32_t* flag) {
  pkAcquireMutex(mutex);
  *flag = 1;
  pkReleaseMutex(mutex);
}

bool Cancelled(MutexHandle* mutex, const int32_t* flag) {
  pkAcquireMutex(mutex);
  const bool cancelled = *flag != 0;
  pkReleaseMutex(mutex);
  return cancelled;
}

void LowerReference(MmsLibDesc* lib) {
  if (lib == nullptr) return;
  MmsLockMutex();
  // The test keeps the count from going below zero.
  if (lib->referenceCount > 0) lib->referenceCount -= 1;
  MmsUnlockMutex();
}

// Starting a process, steps 1 and 2: the library's descriptor in any state
// but being deleted, with a reference, and the process mutex.
int TakeLibrary(const char* library, MmsLibDesc** out, MutexHandle* mutex) {
  // The look-up, the state test and the new reference happen under one hold of the mutex, so the
  // library cannot start to be deleted between them.
  MmsLockMutex();
  MmsLibDesc* lib = MmsFindLibDesc(library, 0);
  if (lib == nullptr || lib->changeState == MMS_LIB_BEING_DELETED) {
    MmsUnlockMutex();
    return lib == nullptr ? MMS_RC_NO_LIBRARY : MMS_RC_LIB_DELETING;
  }
  *out = lib;
  pkCreateMutex(mutex);
  lib->referenceCount += 1;
  MmsUnlockMutex();
  return 0;
}

// Undoes TakeLibrary.
void GiveLibrary(MmsLibDesc* lib, MutexHandle* mutex) {
  // The mutex is null if it was not created, because the request was zeroed.
  if (*mutex != nullptr) pkDestroyMutex(mutex);
  LowerReference(lib);
}

// Steps 3 and 4: the background process and its detached thread. On a
// failure the process is ended and the library given back; the caller
// still owns the request. The number is given in `*numberOut` too: once
// the thread runs, the request may be gone.
int Launch(const char* command, void* request, procQueryFunc query, procCancelFunc cancel, PkThreadEntry entry,
           const char* threadName, MmsLibDesc* lib, MutexHandle* mutex, int32_t* processSlot, int32_t* numberOut) {
  // The upper-case command serves both as the process name and as its description in the call
  // below.
  const std::string name = Upper(command);
  int32_t number = 0;
  if (procBeginProcess(name.c_str(), request, query, cancel, nullptr, &number, name.c_str(), nullptr) != 0) {
    GiveLibrary(lib, mutex);
    return MMS_RC_NO_MEMORY;
  }
  *processSlot = number;
  *numberOut = number;
  // The process number is stored in the request before the thread starts, because the thread needs
  // it to end its process. After a successful start the request belongs to the thread, and nothing
  // here touches it again.
  if (mm::Neighbours().beginThread(entry, request, threadName) != 0) {
    // The process is ended before the library is given back, since its query and cancel callbacks
    // lock the mutex that GiveLibrary destroys.
    procEndProcess(number, 0);
    GiveLibrary(lib, mutex);
    return 177;
  }
  return 0;
}

// The end of every process thread, after its end message: the process, the
// mutex, a named volume's reservation and the library's reference.
void Finish(int32_t process, int success, MutexHandle* mutex, MmsLibDesc* lib, const char* reservedVolume) {
  // The order matters: the process ends first because its callbacks use the mutex, and the
  // reference is lowered last because the volume's release still reads the library's name. The
  // request itself is freed by the caller afterwards.
  procEndProcess(process, success);
  pkDestroyMutex(mutex);
  if (reservedVolume != nullptr && lib != nullptr) MmsReleaseLibVolume(lib->name, reservedVolume);
  LowerReference(lib);
}

// Steps 1 to 4 for the descriptor `r` of one kind: 0 with the process
// number, or a code (the library given back).
struct ProcKind {
  procQueryFunc query;
  procCancelFunc cancel;
  // Receives the request as its argument, as do the two callbacks above, and frees it at the end.
  PkThreadEntry thread;
  const char* threadName;
};
// T needs the members `mutex`, `library` and `process`. On a failure the request stays with the
// caller, who also releases any reserved volume.
template <typename T>
int StartProcess(const char* command, const char* library, T* r, const ProcKind& kind, int32_t* number) {
  MmsLibDesc* lib = nullptr;
  if (int rc = TakeLibrary(library, &lib, &r->mutex); rc != 0) return rc;
  // Set before the launch, because the callbacks and the thread read the library's name from the
  // request.
  r->library = lib;
  return Launch(command, r, kind.query, kind.cancel, kind.thread, kind.threadName, lib, &r->mutex, &r->process,
                number);
}

// Step 5 for the messages of (command name, library, process number), from
// the copy of the number (the thread may have freed its descriptor).
int Announce(int message, const char* command, const char* library, int32_t number, int32_t* process) {
  outMsgf(message, Upper(command).c_str(), library, static_cast<int>(number));
  if (process != nullptr) *process = number;
  return 0;
}

// The library's row in the command's transaction under the exclusive
// universe lock: 0 with its type, 142, 145 or the row reader's code.
int LibraryRow(tmTxnDesc* t, const char* library, int* libType) {
  // The lock comes before the row is read, so the command decides on what it finds under the lock.
  if (mm::Neighbours().lockUniverse(t, kExclusive) != 0) return MMS_RC_NO_UNIVERSE;
  int exists = 0, type = -1;
  int rc = MmsTestLib(t, library, &exists, &type);
  if (rc != 0) return rc;
  if (exists == 0) return MMS_RC_NO_LIBRARY;
  // Written only on success, so the caller's value survives a failure.
  if (libType != nullptr) *libType = type;
  return 0;
}

// 0 with *exists, or the test's code after its diagnostic.
int InInventory(tmTxnDesc* t, const char* library, const char* volume, int* exists, int* status, int* use) {
  // `status` and `use` may be null when the caller wants only the existence; the check-ins and the
  // label command pass them so.
  int rc = MmsTestLibVolume(t, library, volume, exists, status, use);
  if (rc != 0) OUT_DIAG("Could not determine if volume %s already exists in library %s.~", volume, library);
  return rc;
}

bool OwnServer(const char* name) {
  char own[65] = "";
  admup::admGetServerName(own);
  // Letter case is ignored, and a null name compares as an empty one.
  return strcasecmp(Text(name).c_str(), own) == 0;
}

// 174 means that the test worked but the library has no drive; another non-zero code is the test's
// own failure.
int AnyDrive(tmTxnDesc* t, const char* library) {
  int any = 0;
  int rc = MmsTestAnyDrive(t, library, &any);
  if (rc != 0) return rc;
  return any != 0 ? 0 : 174;
}

// What every entry does first: no library type nor process yet; the
// internal error without a transaction, a library or the block.
int EntryChecks(tmTxnDesc* t, const char* library, int* libType, int32_t* process) {
  // Both outputs are set before the checks, so a command that fails early leaves the type at -1
  // and the process at 0.
  if (libType != nullptr) *libType = -1;
  if (process != nullptr) *process = 0;
  if (t == nullptr || library == nullptr || MmsGetGlobals() == nullptr) return MMS_RC_INTERNAL;
  return 0;
}

// The library's type from its row (LibraryRow), also into *libType when
// the caller asked for it.
int LibraryType(tmTxnDesc* t, const char* library, int* type, int* libType) {
  if (int rc = LibraryRow(t, library, type); rc != 0) return rc;
  if (libType != nullptr) *libType = *type;
  return 0;
}

// A process that needs a drive of the library: started and announced by
// `message`.
template <typename T>
int StartDriveProcess(tmTxnDesc* t, const char* command, const char* library, T* r, const ProcKind& kind,
                      int message, int32_t* process) {
  // Tested before the library is referenced and the process begun, so a library without a drive
  // needs no undoing.
  if (int rc = AnyDrive(t, library); rc != 0) return rc;
  int32_t number = 0;
  if (int rc = StartProcess(command, library, r, kind, &number); rc != 0) return rc;
  return Announce(message, command, library, number, process);
}

// The library types that can run check-in, and label with check-in or a label source. Check-out
// and audit test their types on their own, and audit also admits the shared type.
bool Processes(int libType) {
  return libType == MMS_LIBTYPE_SCSI || libType == MMS_LIBTYPE_661X || libType == MMS_LIBTYPE_ACSLS;
}

// ---------------------------------------------------------------------------
// Check-in
// ---------------------------------------------------------------------------

// The rules common to both check-ins, and the start of the process.
int CheckinVolumeCmd(tmTxnDesc* t, const char* command, const char* library, MmsCheckinReq* r, int libType,
                     int32_t* process) {
  // These rules apply in order and the first that fails decides the code. The request is not freed
  // on a refusal; both callers do that.
  if (!Processes(libType)) return MMS_RC_NOT_SUPPORTED;
  if (libType != MMS_LIBTYPE_SCSI && (r->status == 2 || r->bulk != 0 || r->barcode != 0))
    return MMS_RC_NOT_SUPPORTED;
  // A SCSI library can select by range only with the barcode reader, so a range without `barcode`
  // is refused.
  if (libType == MMS_LIBTYPE_SCSI && r->range != nullptr && r->barcode == 0) return MMS_RC_NOT_SUPPORTED;
  // A bulk check-in needs one way to identify the volumes, the label check or the barcode.
  if (r->bulk != 0 && r->checkLabel == 0 && r->barcode == 0) return MMS_RC_NOT_SUPPORTED;
  // The same need for a search that is not bulk, but with a message of its own and code 3.
  if (libType == MMS_LIBTYPE_SCSI && r->search != 0 && r->checkLabel == 0 && r->barcode == 0 && r->bulk == 0) {
    outMsgf(8773, Text(command).c_str(), library);
    return 3;
  }
  // An owner can be given for a named volume only, not for a search.
  if (r->search != 0 && r->owner[0] != '\0') return MMS_RC_NOT_SUPPORTED;
  const ProcKind kind{QueryCheckinProc, CancelCheckinProc, CheckinThread, "CheckinThread"};
  return StartDriveProcess(t, command, library, r, kind, 8422, process);
}

}  // namespace

int MmsManualCheckinVolume(tmTxnDesc* t, const char* command, const char* library, const char* volume, int status,
                           int devType, int mountWait, int cleanings, int swap, int checkLabel, const char* owner,
                           int* libType, int32_t* process) {
  if (int rc = EntryChecks(t, library, libType, process); rc != 0) return rc;
  if (volume == nullptr) return MMS_RC_INTERNAL;
  bool used = false;
  if (int rc = UsedElsewhere(t, volume, library, &used); rc != 0) return rc;
  // Use elsewhere blocks only status 0; with another status the check-in goes on.
  if (status == 0 && used) return 181;

  int type = -1;
  if (int rc = LibraryType(t, library, &type, libType); rc != 0) return rc;
  char resolved[MMS_VOLNAME_SIZE] = {};
  // The resolved name is used from here on for the inventory, the reservation and the messages; if
  // none is found the name stays as given.
  const std::string name = MmsResolveFileName(t, library, volume, resolved) != nullptr ? resolved : volume;
  int exists = 0;
  if (int rc = InInventory(t, library, name.c_str(), &exists, nullptr, nullptr); rc != 0) return rc;
  if (exists != 0) return 178;
  // This server's own name stands for no owner, as UPDATE LIBVOLUME takes it.
  const bool own = owner != nullptr && owner[0] != '\0' && OwnServer(owner);
  if (!own) {
    if (int rc = validateOwner(owner); rc != 0) return rc;
  }
  // From here on each failure has to release the reservation, until the thread takes it over and
  // Finish releases it.
  if (int rc = MmsReserveLibVolume(library, name.c_str(), 0); rc != 0) return rc;

  auto* r = NewRequest<MmsCheckinReq>("CheckinReq");
  if (r == nullptr) {
    MmsReleaseLibVolume(library, name.c_str());
    return MMS_RC_NO_MEMORY;
  }
  r->mountWait = mountWait;
  r->cleanings = cleanings;
  r->status = status;
  r->devType = devType;
  // Marks a check-in of one named volume: the thread releases the reservation and names the volume
  // in its messages only when this is 0.
  r->search = 0;
  Copy(r->volume, sizeof r->volume, name.c_str());
  r->swap = swap;
  r->checkLabel = checkLabel;
  // For this server's own name the owner stays empty from the zeroed block.
  if (!own) Copy(r->owner, sizeof r->owner, owner);
  int rc = CheckinVolumeCmd(t, command, library, r, type, process);
  // A failure means that no thread runs, so reservation and request are still this function's to
  // release. After a success neither may be touched here.
  if (rc != 0) {
    MmsReleaseLibVolume(library, name.c_str());
    FreeRequest(r);
  }
  return rc;
}

int MmsAutoCheckinVolume(tmTxnDesc* t, const char* command, const char* library, int status, int devType,
                         int mountWait, int cleanings, int checkLabel, int barcode, int bulk, int* libType,
                         int32_t* process, const VolRange* range, const char* owner) {
  if (int rc = EntryChecks(t, library, libType, process); rc != 0) return rc;
  int type = -1;
  if (int rc = LibraryType(t, library, &type, libType); rc != 0) return rc;
  auto* r = NewRequest<MmsCheckinReq>("CheckinReq");
  if (r == nullptr) return MMS_RC_NO_MEMORY;
  // The wait counts for a bulk check-in only: 30 without bulk is stored as 0.
  r->mountWait = bulk != 0 ? mountWait : 0;
  r->cleanings = cleanings;
  r->status = status;
  r->devType = devType;
  // No volume is reserved for a search, and the thread knows from this field that there is none to
  // release.
  r->search = 1;
  r->checkLabel = checkLabel;
  r->barcode = barcode;
  r->bulk = bulk;
  // The owner is copied unchecked, as a search with an owner is refused by CheckinVolumeCmd
  // anyway.
  Copy(r->owner, sizeof r->owner, owner);
  // The thread outlives the command, so it gets its own copy of the range, freed with the request.
  if (range != nullptr && (r->range = MmsCopyVolRange(range)) == nullptr) {
    FreeRequest(r);
    return MMS_RC_NO_MEMORY;
  }
  int rc = CheckinVolumeCmd(t, command, library, r, type, process);
  if (rc != 0) FreeRequest(r);
  return rc;
}

int CheckinThread(void* argument) {
  auto* r = static_cast<MmsCheckinReq*>(argument);
  const int rc = MmsLtsCheckinVolume(r);
  // Done whatever the result.
  MmsRefreshDevconfigFile();
  // The flag and the count are read under one hold, so they describe the same moment.
  pkAcquireMutex(&r->mutex);
  const bool cancelled = r->cancel != 0;
  const int count = r->checkedIn;
  pkReleaseMutex(&r->mutex);
  MmsLibDesc* lib = r->library;
  bool success = true;
  // A cancel is tested first and counts as a successful end, even if the slot returned an error
  // because of it.
  if (cancelled) {
    outMsgf(8423, lib->name);
  } else if (rc != 0) {
    success = false;
    if (r->search != 0) outMsgf(8832, lib->name);
    else outMsgf(8426, r->volume, lib->name);
  } else if (r->search != 0) {
    outMsgf(8431, lib->name, count);
  }
  TRACE(TR_MMSLIB, "Check-in process %d of library %s ended with %d.\n", static_cast<int>(r->process), lib->name, rc);
  // The request must outlive this call, which still uses its mutex and volume name.
  Finish(r->process, success ? 1 : 0, &r->mutex, lib, r->search == 0 ? r->volume : nullptr);
  FreeRequest(r);
  return 0;
}

int QueryCheckinProc(int32_t, void* argument, char* status) {
  auto* r = static_cast<MmsCheckinReq*>(argument);
  // The process may be queried while its thread works, so the flag is read under the mutex.
  const bool cancelled = Cancelled(&r->mutex, &r->cancel);
  char text[OUT_MAX_MESSAGE + 1];
  if (r->search != 0) outFmtMsgf(text, cancelled ? 8748 : 8425, r->library->name);
  else outFmtMsgf(text, cancelled ? 8747 : 8424, r->volume, r->library->name);
  // The text passes through "%s" so that a percent sign in a name is not taken as a format, and is
  // cut to the size of the status buffer.
  std::snprintf(status, PROC_STATUS_SIZE, "%s", text);
  return 0;
}

int CancelCheckinProc(int32_t, void* argument, const char* administrator) {
  auto* r = static_cast<MmsCheckinReq*>(argument);
  // The flag is set before the mount requests are cancelled, so a thread woken from its wait for
  // the operator already finds it. The descriptor serves as the waiter that identifies those
  // requests.
  MarkCancelled(&r->mutex, &r->cancel);
  OpReqCancelMount(r, administrator);
  return 0;
}

// ---------------------------------------------------------------------------
// Check-out
// ---------------------------------------------------------------------------

int MmsCheckoutVolume(tmTxnDesc* t, const char* command, const char* library, const char* volume, int force,
                      int checkLabel, int remove, int bulk, int* libType, int* process, const VolRange* range,
                      const MmsCapId* cap) {
  if (int rc = EntryChecks(t, library, libType, process); rc != 0) return rc;
  int type = -1;
  if (int rc = LibraryType(t, library, &type, libType); rc != 0) return rc;
  // An empty name counts as no name, which makes this a check-out by range.
  const bool named = volume != nullptr && volume[0] != '\0';
  // SCSI and 661X take exactly one named volume and no range; ACSLS takes a name, a range or both;
  // other types are refused.
  if (type == MMS_LIBTYPE_SCSI || type == MMS_LIBTYPE_661X) {
    if (range != nullptr || !named) return MMS_RC_NOT_SUPPORTED;
  } else if (type == MMS_LIBTYPE_ACSLS) {
    if (!named && range == nullptr) return MMS_RC_NOT_SUPPORTED;
  } else {
    return MMS_RC_NOT_SUPPORTED;
  }

  std::string name;
  int status = 0, use = 0;
  if (named) {
    char resolved[MMS_VOLNAME_SIZE] = {};
    name = MmsResolveFileName(t, library, volume, resolved) != nullptr ? resolved : volume;
    int exists = 0;
    if (int rc = InInventory(t, library, name.c_str(), &exists, &status, &use); rc != 0) return rc;
    // The reverse of check-in: the volume must already be in the inventory.
    if (exists == 0) return 179;
    if (int rc = MmsReserveLibVolume(library, name.c_str(), 1); rc != 0) return rc;
  }
  // Does nothing without a named volume, so the failure paths below can call it in either case.
  auto release = [&] {
    if (named) MmsReleaseLibVolume(library, name.c_str());
  };
  auto* r = NewRequest<MmsCheckoutReq>("CheckoutReq");
  if (r == nullptr) {
    release();
    return MMS_RC_NO_MEMORY;
  }
  r->status = status;
  r->lastUse = use;
  r->force = force;
  r->checkLabel = checkLabel;
  r->remove = remove;
  r->removeBulk = bulk;
  // Empty for a check-out by range, and CheckoutThread tells the two cases apart by this.
  Copy(r->volume, sizeof r->volume, name.c_str());
  if (range != nullptr && (r->range = MmsCopyVolRange(range)) == nullptr) {
    release();
    FreeRequest(r);
    return MMS_RC_NO_MEMORY;
  }
  // The access port is kept for ACSLS only; for the other types it is silently ignored.
  if (cap != nullptr && type == MMS_LIBTYPE_ACSLS) {
    r->capGiven = 1;
    // Packs two numbers into 16 bits, the acs in the high byte: acs 1 and lsm 2 give 0x0102, that
    // is 258.
    r->capLsm = static_cast<uint16_t>(cap->acs << 8 | cap->lsm);
    r->capNumber = cap->cap;
  }
  const ProcKind kind{QueryCheckoutProc, CancelCheckoutProc, CheckoutThread, "CheckoutThread"};
  int32_t number = 0;
  // Started without the drive test that check-in and label go through.
  if (int rc = StartProcess(command, library, r, kind, &number); rc != 0) {
    release();
    FreeRequest(r);
    return rc;
  }
  // Uses the local name and number, because the thread may already have freed the request. A
  // check-out by range is not announced here.
  if (named) outMsgf(8434, Upper(command).c_str(), name.c_str(), library, static_cast<int>(number));
  if (process != nullptr) *process = number;
  return 0;
}

int CheckoutThread(void* argument) {
  auto* r = static_cast<MmsCheckoutReq*>(argument);
  const int rc = MmsLtsCheckoutVolume(r);
  MmsRefreshDevconfigFile();
  const bool cancelled = Cancelled(&r->mutex, &r->cancel);
  MmsLibDesc* lib = r->library;
  const bool named = r->volume[0] != '\0';
  if (named) {
    if (cancelled) outMsgf(8435, r->volume, lib->name);
    else if (rc != 0) outMsgf(8437, r->volume, lib->name);
    else outMsgf(8438, r->volume, lib->name);
  }
  TRACE(TR_MMSLIB, "Check-out process %d of library %s ended with %d.\n", static_cast<int>(r->process), lib->name, rc);
  // A cancelled check-out counts as a successful end, like a cancelled check-in.
  Finish(r->process, cancelled || rc == 0 ? 1 : 0, &r->mutex, lib, named ? r->volume : nullptr);
  FreeRequest(r);
  return 0;
}

int QueryCheckoutProc(int32_t, void* argument, char* status) {
  auto* r = static_cast<MmsCheckoutReq*>(argument);
  const bool cancelled = Cancelled(&r->mutex, &r->cancel);
  char text[OUT_MAX_MESSAGE + 1];
  if (cancelled) outFmtMsgf(text, 9793, "CHECKOUT LIBVOLUME", r->library->name);
  else outFmtMsgf(text, 8436, r->volume, r->library->name);
  std::snprintf(status, PROC_STATUS_SIZE, "%s", text);
  return 0;
}

int CancelCheckoutProc(int32_t, void* argument, const char*) {
  auto* r = static_cast<MmsCheckoutReq*>(argument);
  // Only the flag is set: unlike check-in and label, no operator requests are cancelled here.
  MarkCancelled(&r->mutex, &r->cancel);
  return 0;
}

// ---------------------------------------------------------------------------
// Label
// ---------------------------------------------------------------------------

namespace {

int LabelVolumeCmd(tmTxnDesc* t, const char* command, const char* library, MmsLabelReq* r, int libType,
                   int32_t* process) {
  // A check-in or a label source is accepted only for the types in Processes; labelling alone
  // passes this test for any type.
  if ((r->checkinGiven != 0 || r->labelSourceGiven != 0) && !Processes(libType)) return 158;
  if (r->labelSourceGiven != 0 && libType != MMS_LIBTYPE_SCSI) return 158;
  // In a SCSI library a search has no names to write unless their source is given, hence 210.
  if (libType == MMS_LIBTYPE_SCSI && r->search != 0 && r->labelSourceGiven == 0) return 210;
  if (r->bulk != 0 && libType != MMS_LIBTYPE_SCSI) return MMS_RC_NOT_SUPPORTED;
  const ProcKind kind{QueryLabelProc, CancelLabelProc, LabelThread, "LabelThread"};
  return StartDriveProcess(t, command, library, r, kind, 8799, process);
}

}  // namespace

int MmsLabelVolume(tmTxnDesc* t, const char* command, const char* library, const char* volume, int overwrite,
                   int labelSourceGiven, int barcode, int search, int checkinGiven, int bulk, int checkinStatus,
                   int devType, int* libType, int32_t* process, const VolRange* range) {
  if (int rc = EntryChecks(t, library, libType, process); rc != 0) return rc;
  const bool named = search == 0;
  if (named && (volume == nullptr || volume[0] == '\0')) return MMS_RC_INTERNAL;
  if (named) {
    bool used = false;
    if (int rc = UsedElsewhere(t, volume, library, &used); rc != 0) return rc;
    // Stricter than check-in: use elsewhere refuses the label whatever status is asked for.
    if (used) return 211;
  }
  int type = -1;
  if (int rc = LibraryType(t, library, &type, libType); rc != 0) return rc;
  if (named) {
    // Being in the inventory is an obstacle only if the volume is also to be checked in.
    if (checkinGiven != 0) {
      int exists = 0;
      if (int rc = InInventory(t, library, volume, &exists, nullptr, nullptr); rc != 0) return rc;
      if (exists != 0) return 178;
    }
    // Unlike check-in and check-out, label reserves the name as given, without resolving it first.
    if (int rc = MmsReserveLibVolume(library, volume, 3); rc != 0) return rc;
  }
  auto release = [&] {
    if (named) MmsReleaseLibVolume(library, volume);
  };
  auto* r = NewRequest<MmsLabelReq>("LabelReq");
  if (r == nullptr) {
    release();
    return MMS_RC_NO_MEMORY;
  }
  r->mountWait = kLabelMountWait;
  r->devType = devType;
  if (named) Copy(r->volume, sizeof r->volume, volume);
  r->barcode = barcode;
  r->overwrite = overwrite;
  r->checkinGiven = checkinGiven;
  r->labelSourceGiven = labelSourceGiven;
  r->search = search;
  r->checkinStatus = checkinStatus;
  r->bulk = bulk;
  if (range != nullptr && (r->range = MmsCopyVolRange(range)) == nullptr) {
    release();
    FreeRequest(r);
    return MMS_RC_NO_MEMORY;
  }
  int rc = LabelVolumeCmd(t, command, library, r, type, process);
  // LabelVolumeCmd cleans up neither the reservation nor the request when it fails, so both are
  // released here.
  if (rc != 0) {
    release();
    FreeRequest(r);
  }
  return rc;
}

int LabelThread(void* argument) {
  auto* r = static_cast<MmsLabelReq*>(argument);
  const int rc = MmsLtsLabelVolume(r);
  MmsRefreshDevconfigFile();
  // The flag and both counters are read together, so the numbers in the message belong to one
  // state.
  pkAcquireMutex(&r->mutex);
  const bool cancelled = r->cancel != 0;
  const int labelled = r->labelled, handled = r->handled;
  pkReleaseMutex(&r->mutex);
  MmsLibDesc* lib = r->library;
  const int number = static_cast<int>(r->process);
  bool success = true;
  // A return of 2 is reported like a cancel, with the counts reached so far, and also ends the
  // process as successful.
  if (cancelled || rc == 2) {
    outMsgf(8803, number, lib->name, labelled, handled);
  } else if (rc != 0) {
    success = false;
    outMsgf(8802, number, lib->name);
  } else if (r->search != 0 || r->bulk != 0) {
    outMsgf(8801, number, lib->name, labelled, handled);
  } else {
    outMsgf(8800, r->volume, lib->name);
  }
  TRACE(TR_MMSLIB, "Label process %d of library %s ended with %d.\n", number, lib->name, rc);
  Finish(r->process, success ? 1 : 0, &r->mutex, lib, r->search == 0 ? r->volume : nullptr);
  FreeRequest(r);
  return 0;
}

int QueryLabelProc(int32_t, void* argument, char* status) {
  auto* r = static_cast<MmsLabelReq*>(argument);
  pkAcquireMutex(&r->mutex);
  const bool cancelled = r->cancel != 0;
  const int labelled = r->labelled, handled = r->handled;
  pkReleaseMutex(&r->mutex);
  char text[OUT_MAX_MESSAGE + 1];
  // A cancelled process shows the same message as at its end, with the counters as they stand now.
  if (cancelled) outFmtMsgf(text, 8803, static_cast<int>(r->process), r->library->name, labelled, handled);
  else if (r->search != 0) outFmtMsgf(text, 8805, r->library->name, labelled);
  else outFmtMsgf(text, 8804, r->volume, r->library->name);
  std::snprintf(status, PROC_STATUS_SIZE, "%s", text);
  return 0;
}

int CancelLabelProc(int32_t, void* argument, const char* administrator) {
  auto* r = static_cast<MmsLabelReq*>(argument);
  // As for check-in, the flag comes first so that the woken thread sees it.
  MarkCancelled(&r->mutex, &r->cancel);
  OpReqCancelMount(r, administrator);
  return 0;
}

// ---------------------------------------------------------------------------
// Audit
// ---------------------------------------------------------------------------

int MmsAuditLib(tmTxnDesc* t, const char* command, const char* library, int* libType, int* process, int checkLabel) {
  if (int rc = EntryChecks(t, library, libType, process); rc != 0) return rc;
  int type = -1;
  if (int rc = LibraryType(t, library, &type, libType); rc != 0) return rc;
  // A shared library can be audited although it takes no check-in.
  if (!Processes(type) && type != MMS_LIBTYPE_SHARED) return MMS_RC_NOT_SUPPORTED;
  auto* r = NewRequest<MmsAuditReq>("AuditReq");
  if (r == nullptr) return MMS_RC_NO_MEMORY;
  // Every value other than the barcode one asks for the label check, unknown values included.
  r->checkLabel = checkLabel == MMS_AUDIT_CHECKLABEL_BARCODE ? 0 : 1;
  const ProcKind kind{QueryAuditProc, CancelAuditProc, AuditThread, "AuditThread"};
  int32_t number = 0;
  if (int rc = StartProcess(command, library, r, kind, &number); rc != 0) {
    FreeAuditRequest(r);
    return rc;
  }
  // Announce writes an int32_t while the caller's pointer is an int, so the number goes through a
  // local.
  int32_t given = 0;
  Announce(8457, command, library, number, &given);
  if (process != nullptr) *process = static_cast<int>(given);
  return 0;
}

int AuditThread(void* argument) {
  auto* r = static_cast<MmsAuditReq*>(argument);
  const int rc = MmsLtsAudit(r);
  MmsRefreshDevconfigFile();
  const bool cancelled = Cancelled(&r->mutex, &r->cancel);
  MmsLibDesc* lib = r->library;
  // The cancel chooses the message but not the outcome: the process ends as successful only if the
  // slot returned 0, unlike the other three processes.
  if (cancelled) outMsgf(8458, lib->name);
  else if (rc == 0) outMsgf(8461, lib->name);
  else if (rc == 208) outMsgf(8447, lib->name);
  else outMsgf(8460, lib->name);
  TRACE(TR_MMSLIB, "Audit process %d of library %s ended with %d.\n", static_cast<int>(r->process), lib->name, rc);
  // An audit reserves no volume, so there is none to release.
  Finish(r->process, rc == 0 ? 1 : 0, &r->mutex, lib, nullptr);
  FreeAuditRequest(r);
  return 0;
}

int QueryAuditProc(int32_t, void* argument, char* status) {
  auto* r = static_cast<MmsAuditReq*>(argument);
  const bool cancelled = Cancelled(&r->mutex, &r->cancel);
  char text[OUT_MAX_MESSAGE + 1];
  if (cancelled) outFmtMsgf(text, 9793, "AUDIT LIBRARY", r->library->name);
  else outFmtMsgf(text, 8459, r->library->name);
  std::snprintf(status, PROC_STATUS_SIZE, "%s", text);
  return 0;
}

int CancelAuditProc(int32_t, void* argument, const char*) {
  auto* r = static_cast<MmsAuditReq*>(argument);
  // Set and released before the media-management mutex is taken, so the two are not held together
  // here, and an audit that leaves the queue by itself still finds the flag.
  MarkCancelled(&r->mutex, &r->cancel);
  // An audit that waits for its turn in the library leaves the queue at
  // once with 196, so that nothing starts it after the cancel.
  MmsLockMutex();
  // The wait pointers are read under the media-management mutex; null means there is no queue
  // entry to cancel. The library type decides which queue is meant.
  if (r->wait != nullptr && r->library != nullptr && r->library->libType == MMS_LIBTYPE_SCSI)
    mm::scsi::CancelWaitingAudit(r->library, r->wait);
  if (r->flagWait != nullptr && r->library != nullptr && r->library->libType == MMS_LIBTYPE_661X)
    mm::flag::CancelWaitingAudit(r->library, r->flagWait);
  MmsUnlockMutex();
  return 0;
}

// ---------------------------------------------------------------------------
// Copies of ranges and lists
// ---------------------------------------------------------------------------

VolRange* MmsCopyVolRange(const VolRange* range) {
  if (range == nullptr) return nullptr;
  auto* copy = static_cast<VolRange*>(PK_ALLOC(sizeof(VolRange)));
  if (copy == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "VolRange", static_cast<int>(sizeof(VolRange)));
    return nullptr;
  }
  *copy = *range;
  // The structure copy above also took over the caller's list pointer. Without this reset the copy
  // would grow that list, and a failure would free it.
  copy->list = nullptr;
  // The copy is read from its beginning, however far the original has got.
  copy->position = 0;
  for (int i = 0; range->list != nullptr && range->list[i] != nullptr; ++i) {
    // The result is kept apart until it is tested: on a failure copy->list still holds the strings
    // so far, and MmsFreeVolRange can release them.
    slist grown = AddString(range->list[i], copy->list);
    if (grown == nullptr) {
      MmsFreeVolRange(copy);
      outMsgf(132, __FILE__, __LINE__, "slist", 0);
      return nullptr;
    }
    copy->list = grown;
  }
  return copy;
}

void MmsFreeVolRange(VolRange* range) {
  if (range == nullptr) return;
  // The whole list is released with one call, so it has to be a list as AddString builds it.
  if (range->list != nullptr) PK_FREE(range->list);
  PK_FREE(range);
}
