// Drive descriptors and the drive list of a library: creation, the attribute
// record in and out of a descriptor, the list and its mark, and the two
// start-up loads (the server role's from "MMS.Drives" with the conversion of
// rows of the older layout, the storage agent's from its paths). See
// library/README.md ("Drives").
#include <cstring>
#include <string>
#include <vector>

#include "contract/adm.h"
#include "contract/adm_calls.h"
#include "device/pvr.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "library/mm_int.h"
#include "table/tb.h"
#include "table/tb_row.h"

namespace {

constexpr const char* kDrives = "MMS.Drives";
constexpr const char* kConsole = "SERVER_CONSOLE";
// Stands for "no number" in the element and in the four acsDriveId fields of a descriptor.
// ApplyAttribs stores it for an absent attribute, and RetrieveAttribs turns it back into a missing
// present bit.
constexpr int kNoElement = 0xFFFF;


// Forms the text used in messages from at most 30 characters of the name and 64 of the device. It
// is a copy, so it has to be rebuilt whenever the device changes. A drive without a device shows
// as "name ()".
void BuildDisplayName(MmsDriveDesc* d) {
  std::snprintf(d->displayName, sizeof d->displayName, "%.30s (%.64s)", d->name, d->device);
}

// Keeps the two out-of-space conditions apart for the caller and reports all other table errors as
// internal.
int TableCode(int rc) {
  return rc == TB_DB_FULL ? static_cast<int>(MMS_RC_DB_FULL) : rc == TB_LOG_FULL ? static_cast<int>(MMS_RC_LOG_FULL) : static_cast<int>(MMS_RC_INTERNAL);
}

}  // namespace

// ---------------------------------------------------------------------------
// Attributes
// ---------------------------------------------------------------------------

void mm::drive::ApplyAttribs(MmsDriveDesc* d, const MmsDriveAttrs* a) {
  if (a->present & MMS_DA_DEVICE) {
    StrCopyCut(d->device, sizeof d->device, a->device);
    BuildDisplayName(d);
  }
  // While the drive is reserved, loaded or unloaded, pathDevType keeps its former value; devType
  // below changes in any state.
  if (d->state != MMS_DRIVE_RESERVED && d->state != MMS_DRIVE_LOADED && d->state != MMS_DRIVE_UNLOADED)
    d->pathDevType = a->devType;
  // These five are copied without looking at the present bits, so the record must hold valid
  // values for them even if its present is 0.
  d->devType = a->devType;
  d->model = a->model;
  d->readFormats = a->readFormats;
  d->writeFormats = a->writeFormats;
  d->online = a->online;
  // -1 means that no frequency was given, which differs from an explicit 0; neither leads to a
  // cleaning request below.
  d->cleanFreq = (a->present & MMS_DA_CLEANFREQ) ? a->cleanFreq : -1;
  if (a->present & MMS_DA_BYTESPROC) {
    d->bytesProc = a->bytesProc;
    // With cleanFreq 50 and bytesProc 52428800 the quotient is 50 and the drive is marked for
    // cleaning. The test for 0 is needed because any quotient would reach a limit of 0. A quotient
    // below the limit leaves an earlier mark standing.
    if (d->cleanFreq != 0 && d->cleanFreq != -1 &&
        static_cast<uint32_t>(a->bytesProc) / 1048576u >= static_cast<uint32_t>(d->cleanFreq))
      d->needsClean = 1;
  } else {
    // RetrieveAttribs leaves out a count of 0, so applying such a record also ends here and clears
    // the cleaning mark.
    d->needsClean = 0;
    d->bytesProc = 0;
  }
  d->element = (a->present & MMS_DA_ELEMENT) ? a->element : kNoElement;
  for (int i = 0; i < 4; ++i) d->acsDriveId[i] = (a->present & MMS_DA_ACSID) ? a->acsDriveId[i] : kNoElement;
  if (a->present & MMS_DA_ALLOCATED) {
    StrCopyCut(d->allocatedTo, sizeof d->allocatedTo, a->allocatedTo);
    // A newly recorded owner counts as confirmed today, with no missed confirmations.
    LocalDate(&d->confirmDate);
    d->missedConfirms = 0;
  }
  if (a->present & MMS_DA_OWNERVOL) StrCopyCut(d->ownerVolume, sizeof d->ownerVolume, a->ownerVolume);
  if (a->present & MMS_DA_MAPPINGDIR) StrCopyCut(d->mappingDir, sizeof d->mappingDir, a->mappingDir);
  if (a->present & MMS_DA_WWN) StrCopyCut(d->wwn, sizeof d->wwn, a->wwn);
  if (a->present & MMS_DA_SERIAL) StrCopyCut(d->serial, sizeof d->serial, a->serial);
  if (a->present & MMS_DA_INQUIRY) {
    StrCopyCut(d->inquiryString, sizeof d->inquiryString, a->inquiryString);
    d->inquiryDevType = a->inquiryDevType;
  }
}

// The reverse of ApplyAttribs: a present bit is set where the descriptor holds something other
// than its "none" value, which is -1, 0, 0xFFFF or an empty string depending on the field. Mapping
// directory, WWN and serial number are not carried over; applying the record to the same
// descriptor leaves them alone.
void mm::drive::RetrieveAttribs(const MmsDriveDesc* d, MmsDriveAttrs* a) {
  std::memset(a, 0, sizeof *a);
  a->present = MMS_DA_DEVICE | MMS_DA_ONLINE;
  StrCopyCut(a->device, sizeof a->device, d->device);
  a->devType = d->devType;
  a->model = d->model;
  a->readFormats = d->readFormats;
  a->writeFormats = d->writeFormats;
  a->online = d->online;
  // 127 is the "not known" value that new descriptors start with. The zero left by the memset
  // would read as a real device type.
  a->inquiryDevType = 127;
  if (d->cleanFreq != -1) {
    a->present |= MMS_DA_CLEANFREQ;
    a->cleanFreq = d->cleanFreq;
  }
  if (d->bytesProc != 0) {
    a->present |= MMS_DA_BYTESPROC;
    a->bytesProc = d->bytesProc;
  }
  if (d->element != kNoElement) {
    a->present |= MMS_DA_ELEMENT;
    a->element = d->element;
  }
  // The ACS id counts only as a whole: if one of the four numbers is missing, none is passed on.
  // Otherwise they are given both as numbers and as text, such as "0,1,2,3".
  bool acs = true;
  for (int i = 0; i < 4; ++i) acs = acs && d->acsDriveId[i] != kNoElement;
  if (acs) {
    a->present |= MMS_DA_ACSID;
    for (int i = 0; i < 4; ++i) a->acsDriveId[i] = d->acsDriveId[i];
    char text[64];
    std::snprintf(text, sizeof text, "%d,%d,%d,%d", static_cast<int>(d->acsDriveId[0]),
                  static_cast<int>(d->acsDriveId[1]), static_cast<int>(d->acsDriveId[2]),
                  static_cast<int>(d->acsDriveId[3]));
    StrCopyCut(a->acsText, sizeof a->acsText, text);
  }
  if (d->allocatedTo[0] != '\0') {
    a->present |= MMS_DA_ALLOCATED;
    StrCopyCut(a->allocatedTo, sizeof a->allocatedTo, d->allocatedTo);
  }
  if (d->ownerVolume[0] != '\0') {
    a->present |= MMS_DA_OWNERVOL;
    StrCopyCut(a->ownerVolume, sizeof a->ownerVolume, d->ownerVolume);
  }
  if (d->inquiryString[0] != '\0') {
    a->present |= MMS_DA_INQUIRY;
    StrCopyCut(a->inquiryString, sizeof a->inquiryString, d->inquiryString);
  }
  if (d->inquiryDevType != 127) a->inquiryDevType = d->inquiryDevType;
}

// Deletes the row of a drive, found by library and drive name, through a table handle that it
// opens and leaves in `*h`. Returns -1 after a message if the table can't be opened, otherwise the
// result of tbDelete, which the caller has to report.
int mm::drive::TakeRow(tmTxnDesc* t, const char* library, const char* drive, TableHandle** h, ColumnVector* row,
                       char* buffer, size_t size) {
  int rc = tbOpen(t, kDrives, h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kDrives);
    return -1;
  }
  row[0] = tbStringColumn(library);
  row[1] = tbStringColumn(drive);
  return tbDelete(*h, row, buffer, size);
}

// Prepares the record that a change begins with. An existing drive supplies its present attributes
// and the request is not looked at; a new one takes the five basic values from the request. In
// that second case present stays 0, so the optional attributes are still to be added.
void mm::drive::StartAttribs(const MmsDriveDesc* current, const MmsDriveAttrs* requested, MmsDriveAttrs* out) {
  std::memset(out, 0, sizeof *out);
  if (current != nullptr) {
    RetrieveAttribs(current, out);
    return;
  }
  out->devType = requested->devType;
  out->model = requested->model;
  out->readFormats = requested->readFormats;
  out->writeFormats = requested->writeFormats;
  out->online = requested->online;
}

// ---------------------------------------------------------------------------
// Descriptors and the list
// ---------------------------------------------------------------------------

int MmsCreateDriveDesc(const char* library, int libraryLength, const char* drive, int driveLength,
                       const MmsDriveAttrs* attribs, MmsDriveDesc** out, int mode) {
  *out = nullptr;
  auto* d = static_cast<MmsDriveDesc*>(PK_ALLOC(sizeof(MmsDriveDesc)));
  if (d == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "MmsDriveDesc", static_cast<int>(sizeof(MmsDriveDesc)));
    return MMS_RC_NO_MEMORY;
  }
  std::memset(d, 0, sizeof *d);
  // The names come with lengths and need no terminator. A negative length counts as 0.
  std::string libName(library, static_cast<size_t>(libraryLength < 0 ? 0 : libraryLength));
  d->library = MmsFindLibDesc(libName.c_str(), 1);
  if (d->library == nullptr) {
    // The poll condition does not exist yet at this point, so freeing the memory is enough.
    PK_FREE(d);
    return MMS_RC_INTERNAL;
  }
  size_t n = driveLength < 0 ? 0 : static_cast<size_t>(driveLength);
  // Longer names are cut. The last byte stays zero from the memset and ends the string.
  if (n > sizeof d->name - 1) n = sizeof d->name - 1;
  std::memcpy(d->name, drive, n);
  d->inquiryDevType = 127;
  // Done before the attributes, as ApplyAttribs builds the name just for a record with a device.
  // Without this line a drive lacking one would have an empty display name.
  BuildDisplayName(d);
  if (attribs != nullptr) mm::drive::ApplyAttribs(d, attribs);
  d->diagSwitches[1] = 1;
  pkCreateCondition(&d->pollCondition);
  d->mode = mode;
  // No open device. The zero from the memset would be a valid file descriptor.
  d->fd = -1;
  // An owner found in the record was not set by a running operation, so it is marked as coming
  // from the catalogue and the local server is entered as the path source.
  if (attribs != nullptr && (attribs->present & MMS_DA_ALLOCATED) != 0) {
    d->ownerFromCatalogue = 1;
    StrCopyCut(d->pathSrcName, sizeof d->pathSrcName, MMS_LOCAL_SERVER);
    d->pathSrcType = NA_SOURCE_SERVER;
    d->reqSrcType = 0;
  }
  *out = d;
  return 0;
}

// Does not unlink the descriptor. One that is in a list has to go through MmsRemoveFromDriveList
// first, or its neighbours would keep pointing at freed memory.
void MmsDestroyDriveDesc(MmsDriveDesc* d) {
  if (d == nullptr) return;
  if (d->pollCondition != nullptr) pkDestroyCondition(&d->pollCondition);
  PK_FREE(d);
}

// Appends at the tail, so drives stay in the order of loading. There is no check for a drive of
// the same name. The caller holds the list through MmsAcquireDriveList.
void MmsInsertIntoDriveList(MmsLibDesc* lib, MmsDriveDesc* d) {
  d->next = nullptr;
  d->prev = lib->driveTail;
  if (lib->driveTail != nullptr) lib->driveTail->next = d;
  else lib->driveHead = d;
  lib->driveTail = d;
}

// Unlinks without freeing. The drive must be in the list of this very library: with null links it
// would be taken for the sole element, and head and tail would be cleared.
void MmsRemoveFromDriveList(MmsLibDesc* lib, MmsDriveDesc* d) {
  if (d->prev != nullptr) d->prev->next = d->next;
  else lib->driveHead = d->next;
  if (d->next != nullptr) d->next->prev = d->prev;
  else lib->driveTail = d->prev;
  // A loop over the list can't step on from a removed drive, since its links are gone.
  d->prev = d->next = nullptr;
}

MmsDriveDesc* MmsFindDriveDesc(const char* library, const char* drive) {
  MmsLibDesc* lib = MmsFindLibDesc(library, 1);
  if (lib == nullptr || drive == nullptr) return nullptr;
  for (MmsDriveDesc* d = lib->driveHead; d != nullptr; d = d->next)
    if (std::strcmp(d->name, drive) == 0) return d;
  return nullptr;
}

// Takes the mark that gives one thread the drive list of a library. The caller holds the globals'
// mutex, which the wait lets go, so list contents read before the call may be out of date
// afterwards. A thread that already has the mark must not ask again, as it would wait for itself.
int MmsAcquireDriveList(const char* library) {
  MmsLibDesc* lib = MmsFindLibDesc(library, 1);
  if (lib == nullptr) return MMS_RC_NO_LIBRARY;
  // Counted before the wait, so the library shows as referenced while a thread is still queued for
  // its list. The loop tests again after each wake-up, because another thread may have taken the
  // mark first.
  lib->referenceCount += 1;
  while (lib->driveListBusy != 0) pkWaitCondition(&lib->driveListFree, &MmsGetGlobals()->mutex);
  lib->driveListBusy = 1;
  return 0;
}

// Gives back the mark and the reference of one successful MmsAcquireDriveList and wakes a waiting
// thread. It must not follow a failed acquire, as it would clear a mark held by someone else.
void MmsReleaseDriveList(const char* library) {
  MmsLibDesc* lib = MmsFindLibDesc(library, 0);
  if (lib == nullptr) return;
  lib->driveListBusy = 0;
  if (lib->referenceCount > 0) lib->referenceCount -= 1;
  pkSignalCondition(&lib->driveListFree);
}

// Empties the drive lists and leaves the library descriptors in place. It takes no mark, so no
// other thread may be working with the lists.
void MmsDestroyDrives() {
  MmsGlobals* g = MmsGetGlobals();
  if (g == nullptr) return;
  for (MmsLibDesc* lib = g->libHead; lib != nullptr; lib = lib->next) {
    // Starts from the head each time, since the removed drive can't lead to the next one.
    while (MmsDriveDesc* d = lib->driveHead) {
      MmsRemoveFromDriveList(lib, d);
      MmsDestroyDriveDesc(d);
    }
    lib->noDrives = 1;
  }
}

// The text belongs to the descriptor and is valid as long as that is.
const char* MmsGetDriveString(const MmsDriveDesc* drive) { return drive != nullptr ? drive->displayName : nullptr; }

const char* MmsGetDriveStateStr(int state) {
  switch (state) {
    case MMS_DRIVE_LOADED: return "LOADED";
    case MMS_DRIVE_UNLOADED: return "UNLOADED";
    case MMS_DRIVE_EMPTY: return "EMPTY";
    case MMS_DRIVE_RESERVED: return "RESERVED";
    case MMS_DRIVE_UNAVAILABLE: return "UNAVAILABLE";
    default: return "UNKNOWN";
  }
}

int MmsIsValidDriveName(const char* name) { return MmsIsValidLibName(name); }

// ---------------------------------------------------------------------------
// The server role's load
// ---------------------------------------------------------------------------

namespace {

// The rows of the drives that a library's list holds, for the conversion.
struct ConvertedDrive {
  std::string library;
  std::string drive;
};

// Picks the drives for ConvertDrive. Offline drives are passed over, as their device would have to
// be identified.
bool NeedsConversion(const MmsDriveDesc* d) {
  if (d->online == 0) return false;
  if (d->model == 26 || d->model == 27 || d->model == 999) return false;
  // With neither model nor device name there is normally nothing to convert. The exception is a
  // DTF drive whose read or write mask is still 0.
  if (d->model == 0 && d->device[0] == '\0')
    return d->devType == DEVTYPE_DTF && (d->readFormats == 0 || d->writeFormats == 0);
  return true;
}

// Changes the descriptor and writes the message; the drive's row in the table is not touched.
void SetOffline(MmsDriveDesc* d) {
  d->online = 0;
  LocalDate(&d->offlineDate);
  outMountMsgf(8796, d->displayName, d->library->name);
}

// Converts one drive of the older layout, the library's mark held: 0, or
// the code of a row that was deleted and could not be inserted again (the
// drive is then off the list and freed).
int ConvertDrive(tmTxnDesc* t, TableHandle* h, MmsLibDesc* lib, MmsDriveDesc* d) {
  const mm::MmsNeighbourVector& n = mm::Neighbours();
  PvrModelQuery q{};
  // A copy, because q.device must stay valid while the mutex is released, and because the name is
  // needed again for the path.
  std::string device = d->device;
  q.device = device.c_str();
  q.fd = -1;
  q.devType = d->devType;
  q.inquiryDevType = 127;
  // The mutex is held on entry and given up for the duration of getModel. Meanwhile `checking`
  // shows that the drive is being examined, and the library's mark keeps its list reserved for
  // this thread.
  d->checking = 1;
  MmsUnlockMutex();
  int rc = n.getModel(&q);
  MmsLockMutex();
  d->checking = 0;
  // A device that can't be identified does not stop the load: its row stays as it is and the drive
  // goes offline.
  if (rc != 0) {
    outMountMsgf(8968, device.c_str());
    SetOffline(d);
    return 0;
  }
  d->devType = q.devType;
  d->model = q.model;
  d->readFormats = q.readFormats;
  d->writeFormats = q.writeFormats;
  ColumnVector key[MMS_DRIVE_COLUMNS] = {};
  key[0] = tbStringColumn(lib->name);
  key[1] = tbStringColumn(d->name);
  char buffer[TB_ROW_BUFFER_SIZE];
  rc = tbDelete(h, key, buffer, sizeof buffer);
  // The old row could not be taken out, so no new one is written; the drive goes offline and the
  // load continues.
  if (rc != 0) {
    outMsgf(104, __FILE__, __LINE__, TableCode(rc), kDrives);
    SetOffline(d);
    return 0;
  }
  tb::CopiedRow row(MMS_DRIVE_COLUMNS);
  row.Take(key);
  // Column 2 held the device name. It is emptied because the device is recorded as a path below;
  // the other changed columns receive what getModel found.
  row.SetNull(2);
  row.SetInt(3, d->devType);
  row.SetInt(4, d->model);
  row.Set(14, tbInt64Column(0, d->readFormats));
  row.Set(15, tbInt64Column(0, d->writeFormats));
  rc = tbInsert(h, row.Cols());
  // The old row is already deleted, so the drive no longer has one. Its descriptor goes too, and
  // `d` must not be used after this.
  if (rc != 0) {
    int code = TableCode(rc);
    outMsgf(102, __FILE__, __LINE__, code, kDrives);
    MmsRemoveFromDriveList(lib, d);
    MmsDestroyDriveDesc(d);
    return code;
  }
  rc = n.defineServerPath(t, kConsole, NA_DEST_DRIVE, d->name, lib->name, device.c_str());
  // A path that exists already is as good as a new one. On other errors the converted row stays
  // and the drive goes offline.
  if (rc != 0 && rc != NA_RC_PATH_EXISTS) {
    outMountMsgf(8936, d->displayName, lib->name, device.c_str());
    SetOffline(d);
  }
  return 0;
}

// Loads in three steps: read all rows, create a descriptor for each, then convert the drives that
// need it. The caller holds the globals' mutex, and the libraries have to be loaded before, since
// a drive of an unknown library ends the load.
int LoadDrives(tmTxnDesc* t) {
  TableHandle* h = nullptr;
  int rc = tbOpen(t, kDrives, &h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kDrives);
    return MMS_RC_INTERNAL;
  }
  if (tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kDrives);
    return MMS_RC_INTERNAL;
  }
  std::vector<tb::CopiedRow> rows;
  char buffer[TB_ROW_BUFFER_SIZE];
  for (;;) {
    ColumnVector row[MMS_DRIVE_COLUMNS] = {};
    rc = tbFetchNext(h, row, buffer, sizeof buffer);
    if (rc == TB_NOT_FOUND) break;
    if (rc != 0) {
      outMsgf(105, __FILE__, __LINE__, kDrives);
      return MMS_RC_INTERNAL;
    }
    rows.emplace_back(MMS_DRIVE_COLUMNS);
    // The row is copied because the next fetch reuses the buffer. Reading to the end first also
    // keeps the scan apart from the deletes and inserts of the conversion, which use the same
    // handle.
    rows.back().Take(row);
  }
  for (tb::CopiedRow& row : rows) {
    MmsDriveAttrs a{};
    GetDriveAttribs(&a, row.Cols());
    std::string lib = row.Text(0), name = row.Text(1);
    MmsDriveDesc* d = nullptr;
    if (MmsCreateDriveDesc(lib.data(), static_cast<int>(lib.size()), name.data(), static_cast<int>(name.size()), &a,
                           &d, 0) != 0) {
      OUT_DIAG("Error creating MMS drive descriptor.~");
      return MMS_RC_INTERNAL;
    }
    if (MmsAcquireDriveList(lib.c_str()) != 0) {
      OUT_DIAG("Could not complete the LOAD DRIVE command.~");
      // Not in a list yet, so it can be freed directly; the load goes on with the next row.
      MmsDestroyDriveDesc(d);
      continue;
    }
    MmsInsertIntoDriveList(d->library, d);
    MmsReleaseDriveList(lib.c_str());
    d->library->noDrives = 0;
    if (d->online == 0) outMountMsgf(8796, d->name, lib.c_str());
  }
  // Rows of the older layout held the device name: identify the device,
  // rewrite the row without it and make it a path.
  for (MmsLibDesc* lib = MmsGetGlobals()->libHead; lib != nullptr; lib = lib->next) {
    if (lib->driveHead == nullptr) continue;
    std::string libName = lib->name;
    if (MmsAcquireDriveList(libName.c_str()) != 0) continue;
    // Collected beforehand because ConvertDrive may unlink and free the drive it is given, which
    // would break a walk along the list.
    std::vector<MmsDriveDesc*> drives;
    for (MmsDriveDesc* d = lib->driveHead; d != nullptr; d = d->next)
      if (NeedsConversion(d)) drives.push_back(d);
    int failed = 0;
    for (MmsDriveDesc* d : drives) {
      failed = ConvertDrive(t, h, lib, d);
      // A drive lost its row, so the load will fail; the remaining drives are not tried.
      if (failed != 0) break;
    }
    // The conversion may have removed the last drive of the library.
    if (lib->driveHead == nullptr) lib->noDrives = 1;
    // Comes before the return, so that the mark is not left set on failure.
    MmsReleaseDriveList(libName.c_str());
    if (failed != 0) return failed;
  }
  return 0;
}

}  // namespace

// Adds a general message to the specific one that LoadDrives has written, and passes its code on.
int MmsLoadDrives(tmTxnDesc* t) {
  int rc = LoadDrives(t);
  if (rc != 0) OUT_DIAG("Could not complete the LOAD DRIVE command.~");
  return rc;
}

// ---------------------------------------------------------------------------
// The storage agent's load from its paths
// ---------------------------------------------------------------------------

int MmsLoadDriveMaps(tmTxnDesc* t) {
  const mm::MmsNeighbourVector& n = mm::Neighbours();
  if (n.lockUniverse(t, 3) != 0) {
    OUT_DIAG("Unable to lock MMS universe.~");
    return MMS_RC_INTERNAL;
  }
  char own[65] = "";
  admup::admGetServerName(own);
  const ServerOptions* options = optServerOptions();
  std::string dbServer = options != nullptr ? options->serverName : "";
  naPathQuery* q = nullptr;
  int rc = n.openQueryPath(t, own, NA_SOURCE_SERVER, NA_DEST_DRIVE, &q);
  if (rc != 0) {
    OUT_DIAG("Error Opening Path table.~");
    return MmsTranslateNaRc(rc);
  }
  int result = 0;
  auto* p = static_cast<naPathEntry*>(PK_ALLOC(sizeof(naPathEntry)));
  if (p == nullptr) {
    n.closeQueryPath(q);
    return MMS_RC_NO_MEMORY;
  }
  for (;;) {
    std::memset(p, 0, sizeof *p);
    // Any code other than 0 ends the loop, not just the end of the paths.
    if (n.getNextPath(q, p) != 0) break;
    MmsLibDesc* lib = MmsFindLibDesc(p->libraryName, 0);
    if (lib == nullptr) {
      int shared = 0;
      char manager[65] = "";
      rc = MmsIsLibraryTypeShared(p->libraryName, &shared, manager);
      if (rc != 0) {
        OUT_DIAG("Error testing library type: rc=%d~", rc);
        result = MMS_RC_INTERNAL;
        break;
      }
      if (shared != 0) {
        rc = n.addToServerList(manager);
        if (rc != 0) {
          OUT_DIAG("Error adding server to list: rc=%d~", rc);
          result = MMS_RC_INTERNAL;
          break;
        }
      } else {
        // A library that is not shared gets the database server as its manager. The comparison
        // further down then holds, and its paths create no drive descriptors here.
        StrCopyCut(manager, sizeof manager, dbServer.c_str());
      }
      MmsLibAttribs a{};
      // The type is set to shared in both cases; what differs is the manager's name.
      a.libType = MMS_LIBTYPE_SHARED;
      a.present = MMS_LA_LIBTYPE | MMS_LA_PRIMARY;
      StrCopyCut(a.primaryLibManager, sizeof a.primaryLibManager, manager);
      MmsLibDesc* d = nullptr;
      if (MmsCreateLibDesc(p->libraryName, static_cast<int>(std::strlen(p->libraryName)), &a, 1, &d) != 0) {
        OUT_DIAG("Error creating MMS library descriptor.~");
        result = MMS_RC_INTERNAL;
        break;
      }
      MmsInsertIntoLibList(d);
    }
    lib = MmsFindLibDesc(p->libraryName, 0);
    if (lib == nullptr) {
      OUT_DIAG("Error creating MMS library descriptor.~");
      result = MMS_RC_INTERNAL;
      break;
    }
    // Each path starts afresh, so the failure of an earlier drive is not carried into this one.
    result = 0;
    if (dbServer == lib->primaryLibManager) continue;  // the database server mounts for itself
    lib->noDrives = 0;
    // A second path to the same drive adds no second descriptor, which MmsInsertIntoDriveList
    // would not notice.
    if (MmsFindDriveDesc(p->libraryName, p->driveName) != nullptr) {
      TRACE(TR_MMSBASE, "Drive %s of library %s is known already.\n", p->driveName, p->libraryName);
      continue;
    }
    auto* current = static_cast<MmsDriveAttrs*>(PK_ALLOC(sizeof(MmsDriveAttrs)));
    if (current == nullptr) {
      result = MMS_RC_NO_MEMORY;
    } else {
      result = MmsFetchCurrentDriveAttribs(t, p->libraryName, p->driveName, current);
    }
    MmsDriveDesc* d = nullptr;
    if (result == 0) {
      auto* a = static_cast<MmsDriveAttrs*>(PK_ALLOC(sizeof(MmsDriveAttrs)));
      if (a == nullptr) {
        result = MMS_RC_NO_MEMORY;
      } else {
        std::memset(a, 0, sizeof *a);
        a->devType = current->devType;
        a->model = current->model;
        a->readFormats = current->readFormats;
        a->writeFormats = current->writeFormats;
        // No cleaning frequency, element or ACS id is marked as present, so ApplyAttribs stores
        // their "none" values in the new descriptor.
        a->present = MMS_DA_DEVICE | MMS_DA_ONLINE;
        StrCopyCut(a->device, sizeof a->device, p->deviceName);
        a->online = p->online;
        if (p->directory[0] != '\0') {
          a->present |= MMS_DA_MAPPINGDIR;
          StrCopyCut(a->mappingDir, sizeof a->mappingDir, p->directory);
        }
        a->inquiryDevType = 127;
        result = MmsCreateDriveDesc(p->libraryName, static_cast<int>(std::strlen(p->libraryName)), p->driveName,
                                    static_cast<int>(std::strlen(p->driveName)), a, &d, 1);
        // The descriptor holds its own copies by now, so the record can go whether or not the
        // creation succeeded.
        PK_FREE(a);
      }
    }
    if (current != nullptr) PK_FREE(current);
    if (result == 0) {
      result = MmsAcquireDriveList(p->libraryName);
      if (result == 0) {
        MmsInsertIntoDriveList(lib, d);
        MmsReleaseDriveList(p->libraryName);
        continue;
      }
      // The drive was created but could not be listed, so it still belongs to this function.
      MmsDestroyDriveDesc(d);
    }
    // The load goes on with the next path; the drive is reported here.
    OUT_DIAG("Drive %s of library %s is not available to this server; rc=%d.~", p->driveName, p->libraryName,
             result);
  }
  // Every way out of the loop leads here, so the path entry is freed and the query closed after
  // errors too.
  PK_FREE(p);
  n.closeQueryPath(q);
  return result;
}
