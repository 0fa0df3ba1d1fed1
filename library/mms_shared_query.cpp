// The library manager's side of a shared library: the library's description
// for its clients, the volume list with owners, giving a volume to a client,
// the owner check, freeing the drives a client holds, and this server's
// ownership brought in line with what it really uses after an audit. The
// owner names compared and recorded here are those the callers pass: the
// library client's authenticated server name, or this server's. See
// library/README.md, "Shared-library queries and volume ownership".
#include <strings.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "contract/adm.h"
#include "contract/adm_calls.h"
#include "device/pvr.h"
#include "kernel/date.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "library/mm_int.h"
#include "table/tb.h"

namespace {

constexpr const char* kLibraries = "MMS.Libraries";
constexpr const char* kInventory = "MMS.Lib.Inventory";
constexpr int kShared = 3;

int DismountDefault(const char* library, const char* volume, const char* drive, const char* owner) {
  return pvrDismountSharedLibVol(library, volume, drive, owner);
}
int DeleteVolumeDefault(int32_t classId, const char* volume, int length) {
  return pvrDelete(classId, volume, length, 1);
}

const mm::OwnershipNeighbourVector kDefaults = {
    .queryLibVols = pvrQuerySharedLibVols,
    .libraryVolumeList = pvrGetLibraryVolumeList,
    .libraryDevClasses = pvrGetLibraryDevClasses,
    .deleteVolume = DeleteVolumeDefault,
    .dismountSharedLibVol = DismountDefault,
};
mm::OwnershipNeighbourVector gNeighbours = kDefaults;
std::mutex gNeighboursMutex;

std::string OwnName() {
  char own[65] = "";
  admup::admGetServerName(own);
  return own;
}

std::string Text(const ColumnVector& c) {
  return c.type == TB_COL_STRING && c.pointer != nullptr ? std::string(static_cast<const char*>(c.pointer), c.value)
                                                         : std::string();
}

const char* TypeName(int libType) {
  switch (libType) {
    case MMS_LIBTYPE_SCSI: return "SCSI";
    case MMS_LIBTYPE_661X: return "661X";
    case MMS_LIBTYPE_EXTERNAL: return "EXTERNAL";
    case MMS_LIBTYPE_ACSLS: return "ACSLS";
    case MMS_LIBTYPE_FILE: return "FILE";
    case MMS_LIBTYPE_SHARED: return "SHARED";
    default: return "MANUAL";
  }
}

// The library's row in the transaction: 0 with its type and shared flag,
// 145 without a row, 132 after message 101.
int LibraryRow(tmTxnDesc* t, const char* library, int* libType, int* shared) {
  ColumnVector row[MMS_LIB_COLUMNS] = {};
  char buffer[TB_ROW_BUFFER_SIZE];
  int rc = mm::lib::FetchRow(t, library, row, buffer, sizeof buffer);
  if (rc < 0) return MMS_RC_INTERNAL;
  if (rc == TB_NOT_FOUND) return MMS_RC_NO_LIBRARY;
  if (rc != 0) return MMS_RC_INTERNAL;
  auto* attribs = static_cast<MmsLibAttribs*>(PK_ALLOC(sizeof(MmsLibAttribs)));
  if (attribs == nullptr) return MMS_RC_NO_MEMORY;
  std::memset(attribs, 0, sizeof *attribs);
  GetLibAttribs(attribs, row);
  *libType = attribs->libType;
  *shared = (attribs->present & MMS_LA_SHARED) != 0 && attribs->shared == 1 ? 1 : 0;
  PK_FREE(attribs);
  return 0;
}

// A transaction of its own under the shared universe lock: 0, 132, 142.
int Begin(tmTxnDesc** t) {
  *t = nullptr;
  if (tmBegin(t) != 0) return MMS_RC_INTERNAL;
  if (MmsLockUniverse(*t, kShared) != 0) {
    tmAbort(*t);
    *t = nullptr;
    return MMS_RC_NO_UNIVERSE;
  }
  return 0;
}

// The owner text of an inventory row: " " scratch, the owner (this server
// when none is recorded) for a private volume, "UNKNOWN" otherwise; null for
// a cleaner.
const char* OwnerText(int status, const ColumnVector& owner, std::string* holder, const std::string& own) {
  switch (status) {
    case 0: return " ";
    case 1:
      *holder = owner.type == TB_COL_STRING && owner.value > 0 ? Text(owner) : own;
      return holder->c_str();
    case 2: return nullptr;
    default: return "UNKNOWN";
  }
}

// The inventory table of a shared library in transaction `t`: 0; otherwise
// the transaction aborted and MMS_RC_NO_LIBRARY for a library that is not
// shared, the library row's failure, or MMS_RC_INTERNAL after message 101.
int OpenSharedInventory(tmTxnDesc* t, const char* library, TableHandle** h) {
  int libType = 0, shared = 0;
  int rc = LibraryRow(t, library, &libType, &shared);
  if (rc == 0 && shared == 0) {
    OUT_DIAG("Query shared lib volumes called for non-shared librar (%s).~", library);
    rc = MMS_RC_NO_LIBRARY;
  }
  if (rc == 0) {
    int open = tbOpen(t, kInventory, h);
    if (open != 0) {
      outMsgf(101, __FILE__, __LINE__, open, kInventory);
      rc = MMS_RC_INTERNAL;
    }
  }
  if (rc != 0) tmAbort(t);
  return rc;
}

// The inventory open as OpenSharedInventory opens it, and the key of the
// volume's row in `row`: 0, or the open's failure.
int OpenVolumeKey(tmTxnDesc* t, const char* library, const std::string& name, TableHandle** h, ColumnVector* row) {
  if (int rc = OpenSharedInventory(t, library, h); rc != 0) return rc;
  row[0] = tbStringColumn(library);
  row[1] = tbBytesColumn(name.data(), name.size());
  return 0;
}

}  // namespace

const mm::OwnershipNeighbourVector& mm::OwnershipNeighbours() {
  std::lock_guard<std::mutex> g(gNeighboursMutex);
  return gNeighbours;
}

mm::OwnershipNeighbourVector mm::SetOwnershipNeighboursForTest(const OwnershipNeighbourVector* vector) {
  std::lock_guard<std::mutex> g(gNeighboursMutex);
  OwnershipNeighbourVector before = gNeighbours;
  gNeighbours = vector != nullptr ? *vector : kDefaults;
  return before;
}

mm::OwnershipNeighbourVector mm::DefaultOwnershipNeighbours() { return kDefaults; }

// ---------------------------------------------------------------------------
// The library's description
// ---------------------------------------------------------------------------

int MmsQuerySharedLibrary(const char* library, void** description) {
  if (description != nullptr) *description = nullptr;
  if (library == nullptr || description == nullptr) return MMS_RC_INTERNAL;
  tmTxnDesc* t = nullptr;
  int rc = Begin(&t);
  if (rc != 0) return rc;
  int libType = 0, shared = 0;
  rc = LibraryRow(t, library, &libType, &shared);
  tmEnd(t);
  if (rc != 0) return rc;
  if (shared == 0) {
    TRACE(TR_MMSSHARE, "Library %s is not shared: no description.\n", library);
    return 0;
  }
  auto* d = static_cast<SmLibDesc*>(PK_ALLOC(sizeof(SmLibDesc)));
  if (d == nullptr) return MMS_RC_NO_MEMORY;
  std::memset(d, 0, sizeof *d);
  std::snprintf(d->name, sizeof d->name, "%.30s", library);
  std::snprintf(d->type, sizeof d->type, "%s", TypeName(libType));
  *description = d;
  return 0;
}

void MmsFreeSharedLibDescription(void* description) { smFreeLibDesc(static_cast<SmLibDesc*>(description)); }

// ---------------------------------------------------------------------------
// The volume list with owners
// ---------------------------------------------------------------------------

int MmsQuerySharedLibVols(const char* library, const char* volume, void** list) {
  if (list != nullptr) *list = nullptr;
  if (library == nullptr || list == nullptr) return MMS_RC_INTERNAL;
  tmTxnDesc* t = nullptr;
  int rc = Begin(&t);
  if (rc != 0) return rc;
  std::string name = volume != nullptr ? volume : "";
  if (!name.empty()) {
    char resolved[MMS_VOLNAME_SIZE] = {};
    if (MmsResolveFileName(t, library, name.c_str(), resolved) != nullptr) name = resolved;
  }
  int libType = 0, shared = 0;
  rc = LibraryRow(t, library, &libType, &shared);
  TableHandle* h = nullptr;
  if (rc == 0 && shared != 0) {
    int open = tbOpen(t, kInventory, &h);
    if (open != 0) {
      outMsgf(101, __FILE__, __LINE__, open, kInventory);
      rc = MMS_RC_INTERNAL;
    }
  }
  if (rc != 0) {
    tmAbort(t);
    return rc;
  }
  if (shared == 0) {
    OUT_DIAG("Query shared lib volumes called for non-shared library (%s).~", library);
    tmEnd(t);
    return 0;
  }
  const std::string own = OwnName();
  slist result = nullptr;
  bool noMemory = false;
  auto add = [&](const ColumnVector* row) {
    const std::string vol = Text(row[1]);
    const int status = tbIntColumn(row[2], -1);
    std::string holder;
    const char* owner = OwnerText(status, row[8], &holder, own);
    if (owner == nullptr) return;
    if (std::strcmp(owner, "UNKNOWN") == 0)
      OUT_DIAG("volume status for volume %s in library %s is not known.~", vol.c_str(), library);
    slist grown = AddString(vol.c_str(), result);
    if (grown != nullptr) grown = AddString(owner, grown);
    if (grown == nullptr) noMemory = true;
    else result = grown;
  };
  char buffer[TB_ROW_BUFFER_SIZE];
  if (!name.empty()) {
    ColumnVector row[MMS_INV_COLUMNS] = {};
    row[0] = tbStringColumn(library);
    row[1] = tbBytesColumn(name.data(), name.size());
    rc = tbFetch(h, row, buffer, sizeof buffer);
    if (rc == 0) add(row);
    else if (rc != TB_NOT_FOUND) {
      outMsgf(105, __FILE__, __LINE__, kInventory);
      tmAbort(t);
      return MMS_RC_INTERNAL;
    }
  } else {
    ColumnVector low[MMS_INV_COLUMNS] = {};
    low[0] = tbStringColumn(library);
    ColumnVector high[MMS_INV_COLUMNS] = {};
    high[0] = low[0];
    if (tbSearchBounds(h, low, 1, 0, high, 1, 0) != 0) {
      outMsgf(105, __FILE__, __LINE__, kInventory);
      tmAbort(t);
      return MMS_RC_INTERNAL;
    }
    for (;;) {
      ColumnVector row[MMS_INV_COLUMNS] = {};
      int next = tbFetchNext(h, row, buffer, sizeof buffer);
      if (next == TB_NOT_FOUND) break;
      if (next != 0) {
        outMsgf(105, __FILE__, __LINE__, kInventory);
        if (result != nullptr) PK_FREE(result);
        tmAbort(t);
        return MMS_RC_INTERNAL;
      }
      if (Text(row[0]) == library) add(row);
      if (noMemory) break;
    }
  }
  if (noMemory) {
    if (result != nullptr) PK_FREE(result);
    tmAbort(t);
    return MMS_RC_NO_MEMORY;
  }
  tmEnd(t);
  *list = result;
  return 0;
}

// ---------------------------------------------------------------------------
// Giving a volume to a client, and the owner check
// ---------------------------------------------------------------------------

int MmsAcquireSharedLibVol(const char* library, const char* volume, const char* newOwner) {
  if (library == nullptr || volume == nullptr || newOwner == nullptr) return MMS_RC_INTERNAL;
  MmsLockMutex();
  MmsLibDesc* lib = MmsFindLibDesc(library, 1);
  const int type = lib != nullptr ? lib->libType : -1;
  MmsUnlockMutex();
  if (lib == nullptr) {
    OUT_DIAG("Cannot find library %s.~", library);
    return MMS_RC_INTERNAL;
  }
  const bool file = type == MMS_LIBTYPE_FILE;

  tmTxnDesc* t = nullptr;
  int rc = Begin(&t);
  if (rc != 0) return rc;
  // A FILE volume is known by its file's full path.
  char resolved[MMS_VOLNAME_SIZE] = {};
  const bool named = file && MmsResolveFileName(t, library, volume, resolved) != nullptr;
  const std::string name = named ? resolved : volume;
  TableHandle* h = nullptr;
  ColumnVector row[MMS_INV_COLUMNS] = {};
  if ((rc = OpenVolumeKey(t, library, name, &h, row)) != 0) return rc;
  char buffer[TB_ROW_BUFFER_SIZE];
  const int deleted = tbDelete(h, row, buffer, sizeof buffer);
  // A FILE library has rows only of the volumes it handed to a client since
  // it was initialised: the first hand-out of a volume records its owner,
  // which the owner check of its release reads.
  // (A name that is no file of the library's class is in no row.)
  const bool first = file && named && deleted == TB_NOT_FOUND;
  if (deleted != 0 && !first) {
    tmAbort(t);
    return 179;
  }
  if (first) {
    for (int i = 0; i < MMS_INV_COLUMNS; ++i) row[i] = ColumnVector{};
    row[0] = tbStringColumn(library);
    row[1] = tbBytesColumn(name.data(), name.size());
    row[3] = tbInt32Column(0);
    row[5] = tbInt32Column(0);
    row[6] = tbInt32Column(0);
  }
  const std::string own = OwnName();
  const std::string oldOwner = row[8].type == TB_COL_STRING && row[8].value > 0 ? Text(row[8]) : own;
  const std::string owner = newOwner;
  if (!first && strcasecmp(oldOwner.c_str(), owner.c_str()) != 0)
    outMsgf(9791, volume, library, oldOwner.c_str(), owner.c_str());
  // The row again: private, owned by the new owner (no owner column for
  // this server); the other columns as they were.
  row[2] = tbInt32Column(1);
  row[8] = strcasecmp(owner.c_str(), own.c_str()) == 0 ? ColumnVector{} : tbStringColumn(owner.c_str());
  for (int i = 9; i < MMS_INV_COLUMNS; ++i) row[i] = ColumnVector{};
  rc = tbInsert(h, row);
  if (rc != 0) {
    tmAbort(t);
    if (rc == TB_DB_FULL) return MMS_RC_DB_FULL;
    if (rc == TB_LOG_FULL) return MMS_RC_LOG_FULL;
    outMsgf(102, __FILE__, __LINE__, rc, kInventory);
    return MMS_RC_INTERNAL;
  }
  if (tmEnd(t) != 0) {
    OUT_DIAG("Error ending transaction.~");
    return MMS_RC_INTERNAL;
  }
  TRACE(TR_MMSSHARE, "Volume %s in library %s now belongs to %s.\n", volume, library, owner.c_str());
  return 0;
}

int MmsCheckSharedLibVolOwner(const char* library, const char* volume, const char* requester) {
  if (library == nullptr || volume == nullptr || requester == nullptr) return MMS_RC_INTERNAL;
  tmTxnDesc* t = nullptr;
  int rc = Begin(&t);
  if (rc != 0) return rc;
  char resolved[MMS_VOLNAME_SIZE] = {};
  const std::string name = MmsResolveFileName(t, library, volume, resolved) != nullptr ? resolved : volume;
  TableHandle* h = nullptr;
  ColumnVector row[MMS_INV_COLUMNS] = {};
  if ((rc = OpenVolumeKey(t, library, name, &h, row)) != 0) return rc;
  char buffer[TB_ROW_BUFFER_SIZE];
  rc = tbFetch(h, row, buffer, sizeof buffer);
  int result = 179;
  if (rc == 0 && tbIntColumn(row[2], -1) == 1) {
    const std::string owner = row[8].type == TB_COL_STRING && row[8].value > 0 ? Text(row[8]) : OwnName();
    if (strcasecmp(owner.c_str(), requester) == 0) result = 0;
  } else if (rc != 0 && rc != TB_NOT_FOUND) {
    result = MMS_RC_INTERNAL;
  }
  tmEnd(t);
  return result;
}

// ---------------------------------------------------------------------------
// Freeing the drives a client holds
// ---------------------------------------------------------------------------

MmsLibDesc* mm::LockSharedLibrary(const char* library) {
  MmsLockMutex();
  MmsLibDesc* lib = MmsFindLibDesc(library, 1);
  if (lib != nullptr && lib->shared != 0) return lib;
  MmsUnlockMutex();
  OUT_DIAG("Library %s is NOT marked as a shared library.~", library);
  return nullptr;
}

namespace {

struct NotedDrive {
  std::string volume, drive;
};

// Notes the drives of `lib` (the MMSV mutex and the drive list held) that
// `owner` holds with a volume in them. `restarted`: the owner has announced
// a new start, so every drive it holds is its earlier life's, however
// recently it was given.
void NoteOwnerDrives(MmsLibDesc* lib, const char* owner, const PackedDate& now, bool restarted,
                     std::vector<NotedDrive>* noted) {
  for (MmsDriveDesc* d = lib->driveHead; d != nullptr; d = d->next) {
    if (strcasecmp(d->allocatedTo, owner) != 0 || d->allocatedTo[0] == '\0') continue;
    if (d->ownerVolume[0] == '\0') {
      OUT_DIAG("Drive %s in library %s is currently owned by %s but does not have a volume name in the drive "
               "descriptor. Skipping the dismount command on this drive",
               d->name, lib->name, owner);
      continue;
    }
    // A drive given in the last 2 seconds may be one that a mount of the
    // client is completing. The owner of a drive loaded from the catalogue
    // at start-up was recorded by an earlier run of this server (its load
    // time is no time of giving): a client that does not confirm the drive
    // no longer holds it, and its volume (the start-up's placeholder mount
    // point) is dismounted, so that the volume and the drive can be mounted
    // again, for this client too.
    const int64_t held = SecondsBetween(now, d->confirmDate);
    if (restarted || held > 2 || d->ownerFromCatalogue != 0) noted->push_back(NotedDrive{d->ownerVolume, d->name});
  }
}

// Dismounts each noted volume for its owner: 0 or the highest result.
int DismountNoted(const char* library, const char* owner, const std::vector<NotedDrive>& noted) {
  int result = 0;
  const mm::OwnershipNeighbourVector n = mm::OwnershipNeighbours();
  for (const NotedDrive& x : noted) {
    TRACE(TR_MMSSHARE, "Dismounting volume %s from drive %s of library %s for %s.\n", x.volume.c_str(),
          x.drive.c_str(), library, owner);
    int rc = n.dismountSharedLibVol(library, x.volume.c_str(), x.drive.c_str(), owner);
    if (rc > result) result = rc;
  }
  return result;
}

}  // namespace

int MmsFreeSharedLibDrives(const char* library, const char* owner) {
  if (library == nullptr || owner == nullptr) return MMS_RC_INTERNAL;
  PackedDate now{};
  LocalDate(&now);
  MmsLibDesc* lib = mm::LockSharedLibrary(library);
  if (lib == nullptr) return MMS_RC_INTERNAL;
  if (lib->online == 0) {
    MmsUnlockMutex();
    return 173;
  }
  if (MmsAcquireDriveList(library) != 0) {
    MmsUnlockMutex();
    return MMS_RC_NO_LIBRARY;
  }
  std::vector<NotedDrive> noted;
  NoteOwnerDrives(lib, owner, now, false, &noted);
  MmsReleaseDriveList(library);
  MmsUnlockMutex();
  return DismountNoted(library, owner, noted);
}

int MmsFreeRestartedClientDrives(const char* owner) {
  if (owner == nullptr || owner[0] == '\0') return MMS_RC_INTERNAL;
  MmsGlobals* g = MmsGetGlobals();
  if (g == nullptr) return 0;
  PackedDate now{};
  LocalDate(&now);
  // The libraries are noted under the mutex, each with its drive list
  // held only while its drives are looked at; the dismounts run without
  // either, as the release of one library's drives does.
  std::vector<std::pair<std::string, std::vector<NotedDrive>>> libraries;
  MmsLockMutex();
  std::vector<std::string> names;
  for (MmsLibDesc* d = g->libHead; d != nullptr; d = d->next)
    if (d->shared != 0 && d->changeState != MMS_LIB_BEING_DELETED) names.emplace_back(d->name);
  for (const std::string& name : names) {
    MmsLibDesc* lib = MmsFindLibDesc(name.c_str(), 1);
    if (lib == nullptr || lib->shared == 0 || lib->online == 0 || MmsAcquireDriveList(name.c_str()) != 0) continue;
    std::vector<NotedDrive> noted;
    NoteOwnerDrives(lib, owner, now, true, &noted);
    MmsReleaseDriveList(name.c_str());
    if (!noted.empty()) libraries.emplace_back(name, std::move(noted));
  }
  MmsUnlockMutex();
  int result = 0;
  for (const auto& [library, noted] : libraries) {
    TRACE(TR_MMSSHARE, "Library client %s started anew: its %d drives of library %s are given back.\n", owner,
          static_cast<int>(noted.size()), library.c_str());
    int rc = DismountNoted(library.c_str(), owner, noted);
    if (rc > result) result = rc;
  }
  return result;
}

// ---------------------------------------------------------------------------
// This server's ownership after an audit
// ---------------------------------------------------------------------------

int MmsCleanMgrVolList(slist list, slist* owned) {
  if (list == nullptr || owned == nullptr) return 0;
  const std::string own = OwnName();
  for (int i = 0; list[i] != nullptr && list[i + 1] != nullptr; i += 2) {
    if (own != list[i + 1]) continue;
    slist grown = AddString(list[i], *owned);
    if (grown == nullptr) {
      OUT_DIAG("Out of Memory!");
      return 20;
    }
    *owned = grown;
  }
  return 0;
}

int MmsSyncThisServerOwnership(const char* library) {
  if (library == nullptr) return MMS_RC_INTERNAL;
  const mm::OwnershipNeighbourVector n = mm::OwnershipNeighbours();
  void* listed = nullptr;
  int rc = n.queryLibVols(library, "", &listed);
  if (rc != 0) return rc;
  slist owned = nullptr;
  rc = MmsCleanMgrVolList(static_cast<slist>(listed), &owned);
  if (listed != nullptr) PK_FREE(listed);
  if (rc != 0) {
    if (owned != nullptr) PK_FREE(owned);
    return rc;
  }
  char** usedList = nullptr;
  rc = n.libraryVolumeList(library, &usedList);
  if (rc != 0) {
    if (owned != nullptr) PK_FREE(owned);
    if (usedList != nullptr) PK_FREE(usedList);
    return rc;
  }
  std::vector<std::string> ownedNames, usedNames;
  for (int i = 0; owned != nullptr && owned[i] != nullptr; ++i) ownedNames.push_back(owned[i]);
  for (int i = 0; usedList != nullptr && usedList[i] != nullptr; ++i) usedNames.push_back(usedList[i]);
  if (owned != nullptr) PK_FREE(owned);
  if (usedList != nullptr) PK_FREE(usedList);

  // A name in both lists is struck from both.
  std::vector<bool> ownedStruck(ownedNames.size(), false), usedStruck(usedNames.size(), false);
  for (size_t i = 0; i < ownedNames.size(); ++i) {
    for (size_t j = 0; j < usedNames.size(); ++j) {
      if (!usedStruck[j] && ownedNames[i] == usedNames[j]) {
        ownedStruck[i] = usedStruck[j] = true;
        break;
      }
    }
  }
  int result = 0;
  // Recorded as this server's but used by nothing: back to scratch.
  bool anyToGive = false;
  for (size_t i = 0; i < ownedNames.size(); ++i) anyToGive = anyToGive || !ownedStruck[i];
  if (anyToGive) {
    int count = 0;
    int32_t* ids = nullptr;
    rc = n.libraryDevClasses(library, &count, &ids);
    const int32_t classId = rc == 0 && count > 0 && ids != nullptr ? ids[0] : -1;
    if (ids != nullptr) PK_FREE(ids);
    if (classId < 0) {
      outMountMsgf(8922, library);
      return 21;
    }
    for (size_t i = 0; i < ownedNames.size(); ++i) {
      if (ownedStruck[i]) continue;
      TRACE(TR_MMSSHARE, "Volume %s of library %s is used by nothing here: returned.\n", ownedNames[i].c_str(),
            library);
      result = n.deleteVolume(classId, ownedNames[i].c_str(), static_cast<int>(ownedNames[i].size()));
    }
  }
  // Used by this server but not recorded as its own: taken.
  const std::string own = OwnName();
  for (size_t j = 0; j < usedNames.size(); ++j) {
    if (usedStruck[j]) continue;
    rc = MmsAcquireSharedLibVol(library, usedNames[j].c_str(), own.c_str());
    if (rc == 0 || rc == 179) {
      result = 0;
    } else if (rc >= MMS_RC_LOG_FULL && rc <= MMS_RC_NO_UNIVERSE) {
      result = rc;
    } else {
      OUT_DIAG("Internal Error occured while releasing a volume.~");
      result = MMS_RC_INTERNAL;
    }
  }
  return result;
}
