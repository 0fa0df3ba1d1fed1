// The offsite states of recovery media and which volumes a move or a query
// takes: the storage-pool volume query, the state of a copy-pool volume and
// of a database backup volume (with the series-expiry rule), the in-library
// test, eligibility, the descriptor and the volume lists.
#include <cstdio>
#include <cstring>
#include <new>

#include "device/pvr.h"
#include "kernel/date.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "kernel/tr.h"
#include "kernel/wildcard.h"
#include "library/mm_offsite.h"
#include "recovery/orm_int.h"
#include "storage/ss.h"

namespace {

// Decides where a volume stands in the offsite cycle and whether the running command takes it.
// OrmChkEligibleVolume judges storage-pool rows and OrmChkEligibleVolHist judges backup history
// rows; both fill the descriptor's devLib from the device class, derive the state, then apply the
// state and date filters. devLib is reused for one volume after another, so a caller clears it
// before each row. The series records in the descriptor carry over from row to row, which makes
// the order of history rows matter. The process callbacks at the end work under the descriptor's
// mutex, since the move thread changes the same fields.
constexpr int kAccessReadWrite = 0;
constexpr int kAccessReadOnly = 1;
constexpr int kAccessUnavailable = 2;
constexpr int kAccessOffsite = 3;
constexpr int kStatusEmpty = 0;
constexpr int kStatusFilling = 1;
constexpr int kStatusFull = 2;
constexpr int kStatusPending = 3;

// Looks at the year alone: a date whose year is DATE_NONE_YEAR counts as not set, whatever its
// other fields hold.
bool Dated(PackedDate d) { return d.year != DATE_NONE_YEAR; }

// A text pattern (as typed) matched against a name, both upper-cased.
bool PatternMatches(const char* pattern, const char* name) {
  // An omitted pattern accepts every name, so callers can pass an optional operand straight
  // through.
  if (pattern == nullptr || pattern[0] == '\0') return true;
  // Works on copies because the upper-casing and the encoding rewrite the text in place. A null
  // name is matched as an empty one.
  std::string p = pattern, n = name != nullptr ? name : "";
  StrUpper(p.data());
  StrUpper(n.data());
  EncodePattern(p.data(), static_cast<int>(p.size()));
  return Match(n.c_str(), static_cast<int>(n.size()), p.c_str(), static_cast<int>(p.size())) != 0;
}

// Adds a zeroed entry at the tail, so the list keeps the order in which the query returned the
// volumes. The result is null for a missing list as well as for failed storage, and the callers
// report both as ORM_NO_MEMORY.
OrmStgVol* Append(OrmStgVolList* list, const char* volName, const char* what) {
  if (list == nullptr) return nullptr;
  auto* v = static_cast<OrmStgVol*>(PK_ALLOC(sizeof(OrmStgVol)));
  if (v == nullptr) {
    outMsgf(132, __FILE__, __LINE__, what, static_cast<int>(sizeof(OrmStgVol)));
    return nullptr;
  }
  // Zeroing gives the new entry a null next, which is what ends every walk of the list, and leaves
  // the texts that are not filled in here empty.
  std::memset(v, 0, sizeof *v);
  StrCopyCut(v->volName, sizeof v->volName, volName);
  if (list->tail != nullptr) list->tail->next = v;
  else list->head = v;
  list->tail = v;
  ++list->count;
  return v;
}

void FreeList(OrmStgVolList* list) {
  if (list == nullptr) return;
  for (OrmStgVol* v = list->head; v != nullptr;) {
    // The link has to be read before the entry is freed.
    OrmStgVol* next = v->next;
    PK_FREE(v);
    v = next;
  }
  // The header is cleared too, so the list is empty again and a second call finds a null head.
  std::memset(list, 0, sizeof *list);
}

// Both bounds are inclusive, as only a strictly earlier or later date is refused. A begin that is
// not set, or an end that is not set or has DATE_LATEST_YEAR, leaves that side open.
bool InDateRange(PackedDate date, PackedDate begin, PackedDate end) {
  if (Dated(begin) && CmpDate(date, begin) < 0) return false;
  if (end.year != DATE_NONE_YEAR && end.year != DATE_LATEST_YEAR && CmpDate(date, end) > 0) return false;
  return true;
}

// State 0 is refused whatever the filter says. Filters 0 and 99 take any other state; otherwise
// the two must be equal, so a filter of ORM_VAULT takes vault volumes alone.
bool StateWanted(int state, int filter) { return state != 0 && (filter == 0 || filter == 99 || state == filter); }

}  // namespace

// An unknown code gives an empty text and not null, so the result can go straight into a message
// or a string comparison.
const char* ormStateName(int state) {
  switch (state) {
    case ORM_MOUNTABLE: return "MOUNTABLE";
    case ORM_NOTMOUNTABLE: return "NOTMOUNTABLE";
    case ORM_COURIER: return "COURIER";
    case ORM_VAULT: return "VAULT";
    case ORM_VAULTRETRIEVE: return "VAULTRETRIEVE";
    case ORM_COURIERRETRIEVE: return "COURIERRETRIEVE";
    case ORM_ONSITERETRIEVE: return "ONSITERETRIEVE";
    case ORM_REMOTE: return "REMOTE";
    default: return "";
  }
}

// Searches through ormStateName, so the spelling of a state is kept in one place. The comparison
// is exact and minds case: "vault" gives -1, as does a null name.
int ormStateCode(const char* name) {
  // A new state needs its code in this list as well as a case in ormStateName, or its name will
  // not be found.
  for (int s : {1, 2, 3, 4, 5, 6, 7, 10})
    if (name != nullptr && std::strcmp(name, ormStateName(s)) == 0) return s;
  return -1;
}

// Keeps the name alone; the move reads the volume again by that name before it changes it.
int ormAddVolToSingleStgVolList(OrmStgVolList* list, const char* volName) {
  return Append(list, volName, "singleStgVolEntry") != nullptr ? 0 : ORM_NO_MEMORY;
}

// Copies the texts out of the query record, which the next fetch reuses. The target state and
// location stay empty here and are filled in when the volume is verified again before its batch.
int ormAddVolToMultiStgVolList(OrmStgVolList* list, const VolumeQuery* volume, const char* library) {
  if (volume == nullptr) return ORM_FAILED;
  OrmStgVol* v = Append(list, volume->volName, "multiStgVolEntry");
  if (v == nullptr) return ORM_NO_MEMORY;
  StrCopyCut(v->poolName, sizeof v->poolName, volume->poolName);
  StrCopyCut(v->location, sizeof v->location, volume->location);
  StrCopyCut(v->className, sizeof v->className, volume->className);
  StrCopyCut(v->libName, sizeof v->libName, library);
  return 0;
}

void ormFreeSingleStgVolList(OrmStgVolList* list) { FreeList(list); }
void ormFreeMultiStgVolList(OrmStgVolList* list) { FreeList(list); }

int ormOpenQueryVolume(tmTxnDesc* transaction, VolumeQuery* query, const char* volPattern,
                       const char* poolPattern) {
  if (query == nullptr) return ORM_FAILED;
  std::memset(query, 0, sizeof *query);
  // An empty pattern becomes null, so the query has one form for "no restriction". The query holds
  // the caller's pointers and not copies, so both texts must outlive it.
  query->volPattern = volPattern != nullptr && volPattern[0] != '\0' ? volPattern : nullptr;
  query->poolPattern = poolPattern != nullptr && poolPattern[0] != '\0' ? poolPattern : nullptr;
  int rc = ssOpenQueryVolume(transaction, query);
  if (rc == 0) return 0;
  // A refused lock keeps its own code because the end of the process has a separate message for
  // it.
  return rc == SS_LOCK_REFUSED ? ORM_LOCKED : ORM_FAILED;
}

int OrmChkIfVolInLib(tmTxnDesc* transaction, const char* volName, PvrDevLibDesc* a, PvrExtLibEntry** batchList) {
  // Marked as checked before the outcome is known, so the check is not repeated for the same
  // volume even when it fails. The volume counts as outside the library until the device call says
  // otherwise.
  a->inLibChecked = 1;
  a->inLibrary = 0;
  // A class without a library is a normal case: success, with inLibrary left at 0.
  if (a->libName[0] == '\0') return 0;
  int exists = 0, type = -1, manual = 0;
  int rc = pvrGetLibType(transaction, a->libName, &exists, &type, &manual);
  if (rc == 45) return ORM_LOCKED;
  if (rc != 0) return ORM_FAILED;
  if (exists == 0) return ORM_NO_LIBRARY;
  // Kept in the descriptor because the move later uses the type to choose between single and
  // batched check-out.
  a->libType = type;
  // A manual library is not asked about its contents, so inLibrary stays 0 and no check-out will
  // be tried for the volume.
  if (manual != 0) return 0;
  switch (pvrChkIfVolInLib(transaction, volName, a, batchList)) {
    case 0: return 0;
    case 20: return ORM_NO_MEMORY;
    case 24: return ORM_LIBCHECK_FAILED;
    case 45: return ORM_LOCKED;
    default: return ORM_FAILED;
  }
}

// Combines three facts of the record: the fill status, the access and the move state stored by the
// last move. For example, a full volume with offsite access is COURIER when that state is stored
// and VAULT otherwise; once it is empty and stored as VAULT, the same access makes it
// VAULTRETRIEVE.
int ormGetCurCpVolState(tmTxnDesc* transaction, const VolumeQuery* q, PvrDevLibDesc* a, PvrExtLibEntry** batchList,
                        int* state, PackedDate* date) {
  if (q == nullptr || state == nullptr || a == nullptr) return ORM_FAILED;
  *state = ORM_STATE_NONE;
  const int stored = q->moveState;
  const bool library = pvrDevTypeSupportLibrary(a->devType) != 0;
  // Asks the library at most once per volume and then answers from the descriptor. This relies on
  // inLibChecked having been cleared since the previous volume.
  auto inLibrary = [&](int* rc) {
    *rc = a->inLibChecked != 0 ? 0 : OrmChkIfVolInLib(transaction, q->volName, a, batchList);
    return a->inLibrary != 0;
  };
  int rc = 0;
  // An empty volume is either on its way back or plays no part. It gets a state only when it is
  // offsite, or when it was made not mountable and is really absent from its library.
  if (q->status == kStatusEmpty) {
    if (q->access == kAccessOffsite)
      *state = stored == ORM_COURIER ? ORM_COURIER : stored == ORM_COURIERRETRIEVE ? ORM_COURIERRETRIEVE
                                                                                   : ORM_VAULTRETRIEVE;
    else if (q->access == kAccessUnavailable && stored == ORM_NOTMOUNTABLE && library && !inLibrary(&rc))
      *state = ORM_NOTMOUNTABLE;
  } else if (q->status == kStatusFilling || q->status == kStatusFull || q->status == kStatusPending) {
    // The device type is tested before the access, so a server volume that holds data is REMOTE
    // whatever its access is.
    if (a->devType == DEVTYPE_SERVER) {
      *state = ORM_REMOTE;
    } else if (q->access == kAccessReadWrite || q->access == kAccessReadOnly) {
      *state = ORM_MOUNTABLE;
      // The answer is not used for the state. The call is made for what it leaves in the
      // descriptor: inLibrary decides later whether the move has to check the volume out.
      if (library) inLibrary(&rc);
    } else if (q->access == kAccessUnavailable && stored == ORM_NOTMOUNTABLE) {
      *state = library && inLibrary(&rc) ? ORM_MOUNTABLE : ORM_NOTMOUNTABLE;
    } else if (q->access == kAccessOffsite) {
      *state = stored == ORM_COURIER ? ORM_COURIER : ORM_VAULT;
    }
  }
  // A failed library check withdraws the state worked out above and leaves the date untouched.
  if (rc != 0) {
    *state = ORM_STATE_NONE;
    return rc;
  }
  // A mountable volume is dated by its last write, since an old move date would belong to an
  // earlier trip. Other states use the move date, or the last write when no move date is set.
  if (date != nullptr) *date = *state != ORM_MOUNTABLE && Dated(q->moveDate) ? q->moveDate : q->lastWriteDate;
  return 0;
}

// ---------------------------------------------------------------------------
// Database backup volumes
// ---------------------------------------------------------------------------

void ChkDbBackupExpElig(const icvhQueryDesc* entry, OrmSeriesExpiry* s) {
  // Acts on the first entry met of each series alone, so entries of one series must arrive
  // together. That entry's date stands for the whole series.
  if (entry->series == s->lastSeries) return;
  // -9999 is the value OrmInitDescriptor stores for "no series met yet".
  const bool first = s->lastSeries == -9999;
  s->lastSeries = entry->series;
  s->date = entry->date;
  s->eligible = 0;
  s->firstSeries = first ? 1 : 0;
  TRACE(TR_ORMUPDATE,
        "The last volume in the database backup series (%d) was created on %04d/%02d/%02d "
        "%02d:%02d:%02d.\n",
        static_cast<int>(s->lastSeries), s->date.year + 1900, s->date.mon, s->date.day, s->date.hour, s->date.min,
        s->date.sec);
  // The first series met cannot expire. If series 12 is met first and 11 next, 12 is kept whatever
  // its age, while 11 becomes a candidate when its first entry is in the vault or on its way back.
  if (!first && (entry->ormState == ORM_VAULT || entry->ormState == ORM_COURIERRETRIEVE)) s->eligible = 1;
}

void ProcDbBvolInVAULT(const icvhQueryDesc*, PackedDate today, int32_t days, OrmSeriesExpiry* s, int* state) {
  *state = ORM_VAULT;
  if (s->eligible == 0 || s->firstSeries != 0) return;
  // The limit must be passed and not just reached: a series dated 1 June with 60 days is held
  // until the 31 July date from IncrDate lies behind today. When it is not yet due, the flag is
  // cleared so that the rest of the series stays in the vault too.
  if (CmpDate(today, IncrDate(s->date, days)) > 0) *state = ORM_VAULTRETRIEVE;
  else s->eligible = 0;
}

// Unlike a pool volume, a backup volume takes its state mainly from the history entry. The library
// can turn NOTMOUNTABLE back into MOUNTABLE, and the series rule can turn VAULT into
// VAULTRETRIEVE.
int OrmGetCurDBBvolState(tmTxnDesc* transaction, const icvhQueryDesc* entry, OrmDescriptor* d, int* state,
                         PackedDate* date) {
  PvrDevLibDesc* a = d->devLib;
  *state = ORM_STATE_NONE;
  const int stored = entry->ormState;
  const bool library = pvrDevTypeSupportLibrary(a->devType) != 0;
  int rc = 0;
  if (a->devType == DEVTYPE_SERVER) {
    *state = ORM_REMOTE;
  } else if (stored == 0 || stored == ORM_MOUNTABLE) {
    *state = ORM_MOUNTABLE;
    if (library) rc = OrmChkIfVolInLib(transaction, entry->volumeName, a, &d->extBatches);
  } else if (stored == ORM_NOTMOUNTABLE) {
    if (library) rc = OrmChkIfVolInLib(transaction, entry->volumeName, a, &d->extBatches);
    *state = library && a->inLibrary != 0 ? ORM_MOUNTABLE : ORM_NOTMOUNTABLE;
  } else if (stored == ORM_COURIER || stored == ORM_COURIERRETRIEVE) {
    *state = stored;
  } else if (stored == ORM_VAULT) {
    PackedDate today{};
    LocalDate(&today);
    // Snapshots and ordinary backups have separate series records, so a new series of one kind
    // does not make the other expire.
    OrmSeriesExpiry* s = entry->type == ICVH_DBSNAPSHOT ? &d->snapshots : &d->backups;
    ProcDbBvolInVAULT(entry, today, d->dbBkExpDays, s, state);
  }
  if (rc != 0) {
    *state = ORM_STATE_NONE;
    return rc;
  }
  if (date != nullptr) {
    const PackedDate changed = DateFromBytes(entry->ormDate);
    *date = *state != ORM_MOUNTABLE && Dated(changed) ? changed : entry->date;
  }
  return 0;
}

int ormOpenQueryVolHistAllBackup(tmTxnDesc* transaction, icvhQueryDesc* query, int lock) {
  query->start = DATE_NONE;
  PackedDate today{};
  LocalDate(&today);
  // The range runs to the last second of today and has no start, so it takes in the whole history.
  // The command's own date range is applied later, because the series rule needs the entries
  // outside it as well.
  today.hour = 23;
  today.min = 59;
  today.sec = 59;
  query->end = today;
  const int rc = icOpenQueryVolHist(transaction, 1, query, lock);
  if (rc == 0) return 0;
  return rc == 5 ? ORM_LOCKED : ORM_FAILED;
}

int ormOpenQueryVolHistSpecificBackup(tmTxnDesc* transaction, icvhQueryDesc* query, int lock, int32_t dateKey,
                                      int32_t type) {
  // The date key and type can select more than one volume, so the caller still compares names.
  query->dateTime = dateKey;
  query->requestCode = type;
  const int rc = icOpenQueryVolHistForRvx(transaction, 1, query, lock);
  if (rc == 0) return 0;
  return rc == 5 ? ORM_LOCKED : ORM_FAILED;
}

// ---------------------------------------------------------------------------
// Eligibility
// ---------------------------------------------------------------------------

int OrmChkCopyStgPool(const OrmDescriptor* d, const char* poolName) {
  // With no pools configured, every copy pool is accepted.
  if (d->copyPools.empty()) return 0;
  for (const std::string& pattern : d->copyPools)
    if (PatternMatches(pattern.c_str(), poolName)) return 0;
  return ORM_POOL_NOT_LISTED;
}

namespace {

// The class and type rules common to both kinds of volume: 0 with
// *notEligible clear when the class's volumes may be moved.
int ClassRules(const char* className, OrmDescriptor* d, int* notEligible) {
  // Callers set *notEligible to 1 first, because this function can only clear it. A FILE class
  // that is not to be processed returns 0 with the flag still set: a quiet skip, where an
  // unsupported type gives a code to report.
  PvrDevLibDesc* a = d->devLib;
  if (pvrGetDevClassAttrs(className, a) != 0) return ORM_NO_CLASS;
  if (a->devType == DEVTYPE_FILE && d->fileProcess == 0) return 0;
  if (pvrDevTypeSupportedByRvx(a, d->query) == 0) return ORM_DEVTYPE_UNSUPPORTED;
  *notEligible = 0;
  return 0;
}

}  // namespace

int OrmChkEligibleVolume(tmTxnDesc* transaction, const VolumeQuery* q, const char* poolPattern, PackedDate begin,
                         PackedDate end, int stateFilter, PackedDate* date, OrmDescriptor* d, int* notEligible,
                         int* state, const char* locationPattern) {
  *notEligible = 1;
  *state = 0;
  // Only pools with a negative id go on to the tests below.
  if (q->poolId >= 0) return 0;
  if (locationPattern != nullptr && locationPattern[0] != '\0' && !PatternMatches(locationPattern, q->location))
    return 0;
  // ClassRules clears the flag on success, so it is set again below: the remaining tests can still
  // refuse the volume.
  if (int rc = ClassRules(q->className, d, notEligible); rc != 0 || *notEligible != 0) return rc;
  *notEligible = 1;
  PackedDate when{};
  if (int rc = ormGetCurCpVolState(transaction, q, d->devLib, &d->extBatches, state, &when); rc != 0) return rc;
  // The configured pool list matters only when the command names no pool, and only for volumes
  // still on site. A volume already in the cycle goes on even if its pool is no longer listed.
  if ((poolPattern == nullptr || poolPattern[0] == '\0') && *state == ORM_MOUNTABLE &&
      OrmChkCopyStgPool(d, q->poolName) != 0)
    return 0;
  if (!StateWanted(*state, stateFilter)) return 0;
  if (!InDateRange(when, begin, end)) return 0;
  if (date != nullptr) *date = when;
  *notEligible = 0;
  return 0;
}

int OrmChkEligibleVolHist(tmTxnDesc* transaction, const icvhQueryDesc* entry, const char* volPattern,
                          PackedDate begin, PackedDate end, int stateFilter, PackedDate* date, OrmDescriptor* d,
                          int* notEligible, int* nameMatched, int* state, const char* locationPattern) {
  *notEligible = 1;
  *state = 0;
  if (nameMatched != nullptr) *nameMatched = 0;
  OrmSeriesExpiry* s = nullptr;
  if (entry->type == ICVH_BACKUPFULL || entry->type == ICVH_BACKUPINCR) s = &d->backups;
  else if (entry->type == ICVH_DBSNAPSHOT) s = &d->snapshots;
  // Without a series record the expiry rule cannot be applied, so any other entry type is an error
  // and not a skip.
  if (s == nullptr) {
    OUT_DIAG("Invalid volume type.~");
    return ORM_FAILED;
  }
  // Has to come before every filter: an entry refused by name or location may still be the first
  // of its series and so set the date that its other volumes are judged by.
  ChkDbBackupExpElig(entry, s);
  // Only a missing class ends the check here. An unsupported device type is held back until name
  // and location have matched, so a command for one volume does not complain about others.
  if (int rc = ClassRules(entry->devClass, d, notEligible); rc == ORM_NO_CLASS) return rc;
  *notEligible = 1;
  if (volPattern != nullptr && volPattern[0] != '\0') {
    // Needs the classId that ClassRules has just put into devLib.
    if (pvrMatchVolName(d->devLib->classId, entry->volumeName, volPattern) == 0) return 0;
    // Tells the collecting loop that the named volume was met, even if a later test refuses it.
    if (nameMatched != nullptr) *nameMatched = 1;
  }
  if (locationPattern != nullptr && locationPattern[0] != '\0' && !PatternMatches(locationPattern, entry->location))
    return 0;
  if (d->devLib->devType == DEVTYPE_FILE && d->fileProcess == 0) return 0;
  if (pvrDevTypeSupportedByRvx(d->devLib, d->query) == 0) return ORM_DEVTYPE_UNSUPPORTED;
  PackedDate when{};
  if (int rc = OrmGetCurDBBvolState(transaction, entry, d, state, &when); rc != 0) return rc;
  if (!StateWanted(*state, stateFilter)) return 0;
  if (!InDateRange(when, begin, end)) return 0;
  if (date != nullptr) *date = when;
  *notEligible = 0;
  return 0;
}

// ---------------------------------------------------------------------------
// The descriptor
// ---------------------------------------------------------------------------

int32_t ormGetDBbkupExpDays() {
  rvxVars* v = rvxGetVars();
  if (v == nullptr || v->options == nullptr) return 60;
  // The options belong to the whole server, so they are read under its mutex. The fallback of 60
  // days matches the one in OrmInitDescriptor.
  pkAcquireMutex(&v->mutex);
  const int32_t days = v->options->dbBkExpDays;
  pkReleaseMutex(&v->mutex);
  return days;
}

OrmDescriptor* OrmInitDescriptor() {
  auto* d = new (std::nothrow) OrmDescriptor{};
  if (d == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "ORM Descriptor", static_cast<int>(sizeof(OrmDescriptor)));
    return nullptr;
  }
  pkCreateMutex(&d->mutex);
  d->notMountName = "NOTMOUNTABLE";
  d->courierName = "COURIER";
  d->vaultName = "VAULT";
  d->dbBkExpDays = 60;
  d->checkLabel = 1;
  if (rvxVars* v = rvxGetVars(); v != nullptr && v->options != nullptr) {
    // The settings are copied under the mutex, so the process keeps one consistent set and later
    // option changes do not reach it halfway through.
    pkAcquireMutex(&v->mutex);
    const rvxOptionsDesc* o = v->options;
    // The pool list ends with a null pointer; each text is copied, so it does not depend on the
    // option storage.
    for (slist p = o->copyPools; p != nullptr && *p != nullptr; ++p) d->copyPools.emplace_back(*p);
    d->notMountName = o->notMountName;
    d->courierName = o->courierName;
    d->vaultName = o->vaultName;
    d->dbBkExpDays = o->dbBkExpDays;
    d->checkLabel = o->checkLabel;
    d->fileProcess = o->fileProcess;
    d->cmdFileSetting = o->cmdFileName;
    pkReleaseMutex(&v->mutex);
  }
  d->backups = d->snapshots = OrmSeriesExpiry{-9999, DATE_NONE, 1, 0};
  d->source = 1;
  return d;
}

// Owns everything hung on the descriptor, and takes one that is only partly filled. The process
// must have ended first, because its callbacks hold this pointer and lock the mutex destroyed
// here.
void OrmFreeDescriptor(OrmDescriptor* d) {
  if (d == nullptr) return;
  if (d->cmdFile != nullptr) {
    ormCloseCmdFile(d->cmdFile);
    PK_FREE(d->cmdFile);
  }
  if (d->devLib != nullptr) PK_FREE(d->devLib);
  if (d->parms != nullptr) PK_FREE(d->parms);
  if (d->options != nullptr) PK_FREE(d->options);
  pvrEndExtBatchLib(d->extBatches);
  pkDestroyMutex(&d->mutex);
  delete d;
}

// ---------------------------------------------------------------------------
// The move process's callbacks
// ---------------------------------------------------------------------------

int ormQueryMoveProcess(int32_t, void* descriptor, char* text) {
  auto* d = static_cast<OrmDescriptor*>(descriptor);
  // The move thread changes these fields together under the same mutex, so the volume and library
  // named in the text belong to one check-out. A requested cancel takes precedence over the
  // progress texts.
  pkAcquireMutex(&d->mutex);
  if (d->cancel != 0) outFmtMsgf(text, 6699);
  else if (d->checkoutInProgress != 0 && d->multiCheckout == 0)
    outFmtMsgf(text, 6748, static_cast<int>(d->processed), d->checkoutVolume.c_str(), d->checkoutLibrary.c_str());
  else if (d->checkoutInProgress != 0)
    outFmtMsgf(text, 6784, static_cast<int>(d->processed), d->checkoutLibrary.c_str(),
               static_cast<int>(d->checkoutCount));
  else outFmtMsgf(text, 6747, static_cast<int>(d->processed));
  pkReleaseMutex(&d->mutex);
  return 0;
}

int ormCancelMoveProcess(int32_t, void* descriptor, const char*) {
  auto* d = static_cast<OrmDescriptor*>(descriptor);
  pkAcquireMutex(&d->mutex);
  // Only raises a flag. The move thread looks at it between volumes, so a volume already being
  // moved is finished first.
  d->cancel = 1;
  pkReleaseMutex(&d->mutex);
  return 0;
}

int ormQueryMoveProcessCounts(int32_t, void* descriptor, int32_t* count) {
  auto* d = static_cast<OrmDescriptor*>(descriptor);
  pkAcquireMutex(&d->mutex);
  *count = d->processed;
  pkReleaseMutex(&d->mutex);
  return 0;
}
