// Drive definition, update and deletion, each in two halves as the library
// operations are (library/mms_lib_define.cpp): checks, the library type's
// validation and Begin call, the "MMS.Drives" row in the caller's
// transaction and an action whose End half changes the descriptor when the
// transaction ends; drives of mode 1 change at once. Also the parser of the
// drive parameters and the row tests of drives and element addresses. See
// library/README.md ("Drive definitions").
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "contract/adm.h"
#include "device/pvr.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "library/mm_int.h"
#include "san/na.h"
#include "sequential/as.h"
#include "table/tb.h"

namespace {

constexpr const char* kDrives = "MMS.Drives";
constexpr int kUniverseExclusive = 6;
constexpr int kParseError = 3;
constexpr int kDriveExists = 144;
constexpr int kDriveInUse = 149;
constexpr int kNoIdentity = 154;
constexpr int kNotBuilt = 173;
constexpr int kNotEnabled = 182;
constexpr int kIncompatible = 184;
constexpr int kPolled = 208;
constexpr int kDrivePaths = 235;
constexpr int kDriveDeleting = 238;
constexpr int kDriveUpdating = 239;
constexpr int kNoElement = 0xFFFF;
constexpr int kUnknownType = 0xFFFF;

// The library kind bit of the Device Support Table for the library types
// that hold only the device types listed for them (0: no such list).
uint32_t LibraryKindBit(int libType) {
  if (libType == MMS_LIBTYPE_SCSI) return 1;
  if (libType == MMS_LIBTYPE_661X) return 2;
  return 0;
}

using mm::Upper;
using mm::JoinTransaction;
using mm::Decimal;

int RowCode(int rc) {
  if (rc == TB_DB_FULL) return MMS_RC_DB_FULL;
  if (rc == TB_LOG_FULL) return MMS_RC_LOG_FULL;
  outMsgf(104, __FILE__, __LINE__, rc, kDrives);
  return MMS_RC_INTERNAL;
}

int OpenDrives(tmTxnDesc* t, TableHandle** h) {
  int rc = tbOpen(t, kDrives, h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kDrives);
    return MMS_RC_INTERNAL;
  }
  return 0;
}

int DeleteDriveRow(tmTxnDesc* t, const char* library, const char* drive) {
  TableHandle* h = nullptr;
  int rc = OpenDrives(t, &h);
  if (rc != 0) return rc;
  ColumnVector key[MMS_DRIVE_COLUMNS] = {};
  key[0] = tbStringColumn(library);
  key[1] = tbStringColumn(drive);
  rc = tbDelete(h, key, nullptr, 0);
  return rc == 0 ? 0 : RowCode(rc);
}

bool FileLibrariesEnabled() {
  const ServerOptions* o = optServerOptions();
  return o == nullptr || o->enableFileLibraries != 0;
}

void* const kCallEnd = reinterpret_cast<void*>(1);

// Under the mutex: the drive's change is over once no update is left.
void ChangeEnded(MmsDriveDesc* d) {
  if (d->updateCount == 0) {
    d->descState = 0;
    pkBroadcastCondition(&d->library->driveAvailable);
  }
}

// Under the mutex: asks the drive's poll to stop and waits until it has.
void StopPoll(MmsDriveDesc* d) {
  if (d->polled == 0) return;
  d->stopPoll = 1;
  while (d->polled != 0) pkWaitCondition(&d->pollCondition, &MmsGetGlobals()->mutex);
  d->stopPoll = 0;
}

// Under the mutex: the validated attributes in the descriptor, under the
// drive-list mark. True when the drive came on line.
bool ApplyUpdate(MmsDriveDesc* d, const MmsDriveAttrs* a) {
  const bool wasOnline = d->online != 0;
  const char* library = d->library->name;
  bool marked = MmsAcquireDriveList(library) == 0;
  mm::drive::ApplyAttribs(d, a);
  const bool cameOnline = !wasOnline && d->online != 0;
  if (cameOnline && d->inUse == 0) d->state = MMS_DRIVE_UNKNOWN;
  if (marked) MmsReleaseDriveList(library);
  return cameOnline;
}

MmsDriveUpdate* AllocUpdateDesc(MmsDriveDesc* d, const MmsDriveAttrs* validated) {
  auto* u = static_cast<MmsDriveUpdate*>(PK_ALLOC(sizeof(MmsDriveUpdate)));
  if (u == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "MmsDriveUpdate", static_cast<int>(sizeof(MmsDriveUpdate)));
    return nullptr;
  }
  std::memset(u, 0, sizeof *u);
  u->drive = d;
  u->attribs = *validated;
  return u;
}

void FreeUpdateDesc(MmsDriveUpdate* u) {
  if (u != nullptr) PK_FREE(u);
}

// ---------------------------------------------------------------------------
// Parsing
// ---------------------------------------------------------------------------

// A value that the device configuration line writes unquoted.
bool BreaksLine(const std::string& v) { return v.find_first_of(" \t=\"") != std::string::npos; }

// "%u,%u,%u,%u" and nothing else.
bool AcsDriveId(const std::string& v, int32_t out[4]) {
  size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    size_t end = at;
    while (end < v.size() && std::isdigit(static_cast<unsigned char>(v[end]))) ++end;
    if (end == at || end - at > 9) return false;
    out[i] = static_cast<int32_t>(std::stol(v.substr(at, end - at)));
    if (i < 3) {
      if (end >= v.size() || v[end] != ',') return false;
      at = end + 1;
    } else if (end != v.size()) {
      return false;
    }
  }
  return true;
}

class DriveParser {
 public:
  DriveParser(admCmdDesc* cmd, MmsDriveAttrs* out) : cmd_(cmd), out_(out) {}
  int Run();

 private:
  int Say(int number, const char* insert) {
    outTextf(cmd_->outputStream, number, cmd_->commandName, insert);
    return kParseError;
  }
  int Given(uint32_t bit, const char* keyword) {
    if ((out_->present & bit) != 0) return Say(8367, keyword);
    return 0;
  }
  admCmdDesc* cmd_;
  MmsDriveAttrs* out_;
};

int DriveParser::Run() {
  std::memset(out_, 0, sizeof *out_);
  out_->devType = kUnknownType;
  out_->inquiryDevType = 127;
  return mm::ForEachKeywordValue(cmd_, [this](const char* token, const char* value) {
    const std::string k = Upper(token);
    const std::string v = Upper(value);
    long n = 0;
    if (Abbrev(k.c_str(), "ELEMENT", 4) != 0) {
      if ((out_->present & (MMS_DA_ELEMENT | MMS_DA_ACSID)) != 0) return Say(8367, "ACSDRVID");
      if (!Decimal(v, 0, 65535, &n)) return Say(8366, "ELEMENT");
      out_->element = static_cast<uint16_t>(n);
      out_->present |= MMS_DA_ELEMENT;
    } else if (Abbrev(k.c_str(), "ACSDRVID", 5) != 0) {
      if ((out_->present & (MMS_DA_ELEMENT | MMS_DA_ACSID)) != 0) return Say(8367, "ACSDRVID");
      if (!AcsDriveId(v, out_->acsDriveId) || v.size() >= sizeof out_->acsText) return Say(8366, "ACSDRVID");
      StrCopyCut(out_->acsText, sizeof out_->acsText, v.c_str());
      out_->present |= MMS_DA_ACSID;
    } else if (Abbrev(k.c_str(), "ONLINE", 3) != 0) {
      if (Given(MMS_DA_ONLINE, "ONLINE") != 0) return kParseError;
      if (Abbrev(v.c_str(), "YES", 1) != 0) out_->online = 1;
      else if (Abbrev(v.c_str(), "NO", 1) != 0) out_->online = 0;
      else return Say(8366, "ONLINE");
      out_->present |= MMS_DA_ONLINE;
    } else if (Abbrev(k.c_str(), "CLEANFREQUENCY", 9) != 0) {
      if (Given(MMS_DA_CLEANFREQ, "CLEANFREQUENCY") != 0) return kParseError;
      if (v == "ASNEEDED") out_->cleanFreq = 0;
      else if (v == "NONE") out_->cleanFreq = -1;
      else if (Decimal(v, 1, 9999, &n)) out_->cleanFreq = static_cast<int32_t>(n);
      else return Say(8366, "CLEANFREQUENCY");
      out_->present |= MMS_DA_CLEANFREQ;
    } else if (Abbrev(k.c_str(), "WWN", 3) != 0) {
      if (Given(MMS_DA_WWN, "WWN") != 0) return kParseError;
      if (v.size() != 16 || BreaksLine(v)) return Say(8366, "WWN");
      for (char c : v)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return Say(2020, v.c_str());
      StrCopyCut(out_->wwn, sizeof out_->wwn, v.c_str());
      out_->present |= MMS_DA_WWN;
    } else if (Abbrev(k.c_str(), "SERIAL", 3) != 0) {
      if (Given(MMS_DA_SERIAL, "SERIAL") != 0) return kParseError;
      if (v.empty()) return Say(2020, v.c_str());
      if (v.size() > 64 || BreaksLine(v)) return Say(8366, "SERIAL");
      StrCopyCut(out_->serial, sizeof out_->serial, v.c_str());
      out_->present |= MMS_DA_SERIAL;
    } else {
      return Say(2020, token);
    }
    return 0;
  });
}

bool SameFamily(int a, int b) {
  auto lto = [](int t) { return t == 20 || t == 21 || t == 22; };
  return a == b || (lto(a) && lto(b));
}

}  // namespace

// ---------------------------------------------------------------------------
// Parsing and row tests
// ---------------------------------------------------------------------------

int MmsParseDrive(admCmdDesc* command, MmsDriveAttrs* attribs) {
  if (command == nullptr || attribs == nullptr) return kParseError;
  return DriveParser(command, attribs).Run();
}

int MmsTestDrive(tmTxnDesc* t, const char* library, const char* drive, int* exists) {
  if (exists == nullptr) return MMS_RC_INTERNAL;
  *exists = 0;
  TableHandle* h = nullptr;
  if (OpenDrives(t, &h) != 0) return MMS_RC_INTERNAL;
  ColumnVector row[MMS_DRIVE_COLUMNS] = {};
  row[0] = tbStringColumn(library);
  row[1] = tbStringColumn(drive);
  char buffer[TB_ROW_BUFFER_SIZE];
  int rc = tbFetch(h, row, buffer, sizeof buffer);
  if (rc == 0) *exists = 1;
  return rc == 0 || rc == TB_NOT_FOUND ? 0 : MMS_RC_INTERNAL;
}

namespace {
// Each drive row of the library until `each` answers false: 0 or 132.
template <typename Each>
int ScanLibraryDrives(tmTxnDesc* t, const char* library, Each each) {
  TableHandle* h = nullptr;
  if (OpenDrives(t, &h) != 0) return MMS_RC_INTERNAL;
  ColumnVector low[1] = {tbStringColumn(library)};
  ColumnVector high[1] = {tbStringColumn(library)};
  if (tbSearchBounds(h, low, 1, 0, high, 1, 0) != 0) return MMS_RC_INTERNAL;
  char buffer[TB_ROW_BUFFER_SIZE];
  for (;;) {
    ColumnVector row[MMS_DRIVE_COLUMNS] = {};
    int rc = tbFetchNext(h, row, buffer, sizeof buffer);
    if (rc == TB_NOT_FOUND) return 0;
    if (rc != 0) return MMS_RC_INTERNAL;
    if (!each(row)) return 0;
  }
}
}  // namespace

int MmsTestAnyDrive(tmTxnDesc* t, const char* library, int* any) {
  if (any == nullptr || library == nullptr) return MMS_RC_INTERNAL;
  *any = 0;
  return ScanLibraryDrives(t, library, [&](const ColumnVector*) {
    *any = 1;
    return false;
  });
}

int MmsTestDriveElement(tmTxnDesc* t, const char* library, const char* drive, int element, int* taken) {
  if (taken == nullptr || library == nullptr || drive == nullptr) return MMS_RC_INTERNAL;
  *taken = 0;
  return ScanLibraryDrives(t, library, [&](const ColumnVector* row) {
    if (row[5].type == TB_COL_NULL || tbIntColumn(row[5], -1) != element) return true;
    std::string name(static_cast<const char*>(row[1].pointer), row[1].value);
    if (name != drive) {
      *taken = 1;
      return false;
    }
    return true;
  });
}

int MmsTestDriveElementNoDb(const char* library, const char* drive, int element, int* taken) {
  if (taken == nullptr || library == nullptr || drive == nullptr) return MMS_RC_INTERNAL;
  *taken = 0;
  MmsLockMutex();
  MmsLibDesc* lib = MmsFindLibDesc(library, 0);
  if (lib != nullptr)
    for (MmsDriveDesc* d = lib->driveHead; d != nullptr; d = d->next)
      if (d->element == element && std::strcmp(d->name, drive) != 0) *taken = 1;
  MmsUnlockMutex();
  return lib != nullptr ? 0 : MMS_RC_NO_LIBRARY;
}

// ---------------------------------------------------------------------------
// DEFINE DRIVE
// ---------------------------------------------------------------------------

// The library type's validation of the requested attributes into
// *validated: 0, or its refusal with the offending attribute in
// *badAttribute (when given).
static int Validate(MmsLibDesc* lib, MmsDriveDesc* d, MmsDriveAttrs* requested, MmsDriveAttrs* validated,
                    int* badAttribute) {
  int bad = 0;
  int rc = MmsLtsValidateDriveAttribs(lib, d, requested, validated, &bad);
  if (rc != 0 && badAttribute != nullptr) *badAttribute = bad;
  return rc;
}

int MmsDefineDrive(tmTxnDesc* txn, const char* administrator, const char* library, const char* drive,
                   const MmsDriveAttrs* attribs, int mode, int* badAttribute, int* libType) {
  if (library == nullptr || drive == nullptr || attribs == nullptr || MmsGetGlobals() == nullptr)
    return MMS_RC_INTERNAL;
  if (badAttribute != nullptr) *badAttribute = 0;
  MmsDriveAttrs requested = *attribs;
  if (PvrIgnoreFileCase() != 0 && (requested.present & MMS_DA_DEVICE) != 0)
    for (char* c = requested.device; *c != '\0'; ++c) *c = static_cast<char>(std::toupper(*c));
  if ((requested.present & MMS_DA_ONLINE) == 0) {
    requested.present |= MMS_DA_ONLINE;
    requested.online = 1;
  }
  if ((requested.present & MMS_DA_CLEANFREQ) == 0) requested.cleanFreq = -1;
  requested.spare = 0;

  if (mode == 0) {
    if (mm::Neighbours().lockUniverse(txn, kUniverseExclusive) != 0) return MMS_RC_NO_UNIVERSE;
    int exists = 0;
    if (MmsTestDrive(txn, library, drive, &exists) != 0) return MMS_RC_INTERNAL;
    if (exists != 0) return kDriveExists;
    int type = 0;
    int rc = MmsTestLib(txn, library, &exists, &type);
    if (rc != 0) return rc;
    if (exists == 0) return MMS_RC_NO_LIBRARY;
    if (libType != nullptr) *libType = type;
    if (type == MMS_LIBTYPE_SHARED) return MMS_RC_NOT_SUPPORTED;
  }
  MmsLockMutex();
  MmsLibDesc* lib = MmsFindLibDesc(library, 0);
  int rc = 0;
  if (lib == nullptr) {
    OUT_DIAG("Unable to locate descriptor for library %s.~", library);
    rc = MMS_RC_NO_LIBRARY;
  } else if (lib->changeState == MMS_LIB_BEING_DELETED) {
    rc = MMS_RC_LIB_DELETING;
  } else if (lib->libInfoBuild == 0) {
    rc = kNotBuilt;
  } else if (MmsFindDriveDesc(library, drive) != nullptr) {
    rc = kDriveExists;
  } else {
    lib->referenceCount += 1;
  }
  const int type = lib != nullptr ? lib->libType : -1;
  MmsUnlockMutex();
  if (rc != 0) return rc;
  auto release = [&](int code) {
    MmsLockMutex();
    if (lib->referenceCount > 0) lib->referenceCount -= 1;
    MmsUnlockMutex();
    return code;
  };
  if ((type == MMS_LIBTYPE_FILE || requested.devType == DEVTYPE_FILE) && !FileLibrariesEnabled()) {
    outMsgf(8924, library);
    return release(kNotEnabled);
  }
  MmsDriveAttrs validated{};
  if ((rc = Validate(lib, nullptr, &requested, &validated, badAttribute)) != 0) return release(rc);
  if ((validated.present & MMS_DA_CLEANFREQ) == 0) validated.cleanFreq = -1;
  mmsAction* action = nullptr;
  if (mode == 0) {
    action = JoinTransaction(txn, MMS_ACTION_DEFINE_DRIVE, &rc);
    if (action == nullptr) return release(rc);
  }
  MmsDriveDesc* d = nullptr;
  MmsLockMutex();
  rc = MmsCreateDriveDesc(library, static_cast<int>(std::strlen(library)), drive, static_cast<int>(std::strlen(drive)),
                          &validated, &d, mode);
  MmsUnlockMutex();
  if (rc != 0) return release(rc);
  rc = MmsLtsBeginDefineDrive(mode == 0 ? txn : nullptr, d);
  if (rc != 0) {
    MmsDestroyDriveDesc(d);
    return release(rc);
  }
  if (mode != 0) {
    MmsLockMutex();
    if (MmsAcquireDriveList(library) != 0) {
      MmsUnlockMutex();
      OUT_DIAG("Could not complete the DEFINE DRIVE command.~");
      MmsDestroyDriveDesc(d);
      return release(MMS_RC_INTERNAL);
    }
    MmsInsertIntoDriveList(lib, d);
    lib->noDrives = 0;
    MmsReleaseDriveList(library);
    if (d->online == 0) outMsgf(8796, d->displayName, library);
    pkBroadcastCondition(&lib->driveAvailable);
    const bool online = d->online != 0;
    MmsUnlockMutex();
    release(0);
    if (online) asNotifyMPAgent();
    return 0;
  }
  action->data[0] = d;
  action->data[1] = kCallEnd;
  TableHandle* h = nullptr;
  rc = OpenDrives(txn, &h);
  if (rc == 0) rc = InsertDriveRow(h, library, drive, &validated, administrator);
  return rc;
}

// The drive of a define's or delete's end action and its library (read
// first), after the library type's `end` when the action asks for it: null
// when the action has no drive.
static MmsDriveDesc* EndedDrive(mmsAction* item, int abort, void (*end)(MmsDriveDesc* drive, int commit),
                                MmsLibDesc** lib) {
  auto* d = static_cast<MmsDriveDesc*>(item != nullptr ? item->data[0] : nullptr);
  if (d == nullptr) return nullptr;
  *lib = d->library;
  if (item->data[1] == kCallEnd) end(d, abort == 0 ? 1 : 0);
  return d;
}

void MmsEndDefineDrive(mmsAction* item, int abort) {
  MmsLibDesc* lib = nullptr;
  MmsDriveDesc* d = EndedDrive(item, abort, MmsLtsEndDefineDrive, &lib);
  if (d == nullptr) return;
  MmsLockMutex();
  if (lib->referenceCount > 0) lib->referenceCount -= 1;
  if (abort != 0) {
    MmsUnlockMutex();
    MmsDestroyDriveDesc(d);
    return;
  }
  if (MmsAcquireDriveList(lib->name) != 0) {
    MmsUnlockMutex();
    OUT_DIAG("Could not complete the DEFINE DRIVE command.~");
    MmsDestroyDriveDesc(d);
    return;
  }
  MmsInsertIntoDriveList(lib, d);
  lib->noDrives = 0;
  MmsReleaseDriveList(lib->name);
  pkBroadcastCondition(&lib->driveAvailable);
  const bool online = d->online != 0;
  MmsUnlockMutex();
  if (online) asNotifyMPAgent();
}

// ---------------------------------------------------------------------------
// UPDATE DRIVE
// ---------------------------------------------------------------------------

namespace {

// One UPDATE DRIVE: the drive marked as changing, its attributes as they
// are and as requested, and what its identification found.
struct DriveUpdateRun {
  tmTxnDesc* transaction;
  const char* library;
  const char* drive;
  MmsDriveAttrs requested;
  MmsLibDesc* lib = nullptr;
  MmsDriveDesc* d = nullptr;
  int mode = 0;
  int libraryType = -1;
  MmsDriveAttrs current{};
  bool requeried = false;
  bool identified = false;

  // A failure before the library type is asked: the drive no longer
  // changing.
  int Early(int code) {
    MmsLockMutex();
    ChangeEnded(d);
    MmsUnlockMutex();
    return code;
  }
};

// The library and the drive found and the drive marked as changing: 0, or
// why it cannot be updated now.
int MarkDriveChanging(DriveUpdateRun& u, int* libType) {
  MmsLockMutex();
  u.lib = MmsFindLibDesc(u.library, 0);
  int rc = 0;
  if (u.lib == nullptr) rc = MMS_RC_NO_LIBRARY;
  else if (u.lib->changeState == MMS_LIB_BEING_DELETED) rc = MMS_RC_LIB_DELETING;
  else if (u.lib->libInfoBuild == 0) rc = kNotBuilt;
  if (rc == 0) {
    if (libType != nullptr) *libType = u.lib->libType;
    if (MmsAcquireDriveList(u.library) != 0) {
      rc = MMS_RC_NO_LIBRARY;
    } else {
      u.d = MmsFindDriveDesc(u.library, u.drive);
      if (u.d == nullptr) rc = MMS_RC_NO_DRIVE;
      else if (u.d->descState == 2) rc = kDriveDeleting;
      else if (u.d->inUse != 0 && (u.requested.present & ~(MMS_DA_ONLINE | MMS_DA_CLEANFREQ)) != 0) rc = kDriveInUse;
      else u.d->descState = 1;
      MmsReleaseDriveList(u.library);
    }
  }
  u.mode = u.d != nullptr ? u.d->mode : 0;
  u.libraryType = u.lib != nullptr ? u.lib->libType : -1;
  MmsUnlockMutex();
  return rc;
}

// The drive's attributes as they are: from its row (mode 0, under the
// universe lock) or from its descriptor.
int ReadCurrentAttribs(DriveUpdateRun& u) {
  if (u.mode != 0) {
    MmsLockMutex();
    mm::drive::RetrieveAttribs(u.d, &u.current);
    MmsUnlockMutex();
    return 0;
  }
  if (mm::Neighbours().lockUniverse(u.transaction, kUniverseExclusive) != 0) return u.Early(MMS_RC_NO_UNIVERSE);
  int exists = 0;
  if (MmsTestDrive(u.transaction, u.library, u.drive, &exists) != 0) return u.Early(MMS_RC_INTERNAL);
  if (exists == 0) return u.Early(MMS_RC_NO_DRIVE);
  if (MmsFetchCurrentDriveAttribs(u.transaction, u.library, u.drive, &u.current) != 0) return u.Early(MMS_RC_INTERNAL);
  MmsLockMutex();
  u.current.online = u.d->online;
  MmsUnlockMutex();
  return 0;
}

// The device asked again for its model when the update names a device, or
// the drive's model is a particular one: the identification must agree
// with the drive's type and formats.
int IdentifyDrive(DriveUpdateRun& u) {
  MmsLockMutex();
  const int model = u.d->model;
  const int devType = u.d->devType;
  char currentDevice[sizeof u.d->device];
  StrCopyCut(currentDevice, sizeof currentDevice, u.d->device);
  MmsUnlockMutex();
  MmsDriveAttrs& requested = u.requested;
  const bool plainModel = model == 0 || model == 26 || model == 27 || model == 999;
  // A row of the older layout still holds the device (the rows of this
  // level leave it to the paths); a drive of mode 1 has no row.
  const bool rowDevice = u.mode == 0 && (u.current.present & MMS_DA_DEVICE) != 0 && u.current.device[0] != '\0';
  if (((requested.present & MMS_DA_DEVICE) == 0 && rowDevice) || !plainModel) {
    u.requeried = true;
    if ((requested.present & MMS_DA_DEVICE) == 0) {
      StrCopyCut(requested.device, sizeof requested.device, rowDevice ? u.current.device : currentDevice);
      requested.present |= MMS_DA_DEVICE;
    }
  }
  if ((requested.present & MMS_DA_DEVICE) == 0) return 0;
  PvrModelQuery q{};
  q.fd = -1;
  q.inquiryDevType = 127;
  if (plainModel) {
    q.device = requested.device;
    q.devType = kUnknownType;
  } else {
    q.device = currentDevice[0] != '\0' ? currentDevice : requested.device;
    q.devType = devType;
  }
  if (mm::Neighbours().getModel(&q) != 0) return u.Early(kNoIdentity);
  u.identified = true;
  if (devType != kUnknownType && !(devType == DEVTYPE_GENERICTAPE && q.devType != DEVTYPE_GENERICTAPE)) {
    if (!SameFamily(devType, q.devType) || (q.readFormats & u.current.readFormats) != u.current.readFormats ||
        (q.writeFormats & u.current.writeFormats) != u.current.writeFormats)
      return u.Early(kIncompatible);
  } else if (PvrDevTypeSupported(q.devType) == 0) {
    outMsgf(8746, PvrDevTypeString(q.devType));
    return u.Early(kNotEnabled);
  }
  requested.devType = q.devType;
  requested.model = q.model;
  requested.readFormats = q.readFormats;
  requested.writeFormats = q.writeFormats;
  if (q.inquiry[0] != '\0') {
    requested.present |= MMS_DA_INQUIRY;
    StrCopyCut(requested.inquiryString, sizeof requested.inquiryString, q.inquiry);
    requested.inquiryDevType = q.inquiryDevType;
  }
  return 0;
}

// A change of the online state: refused while the drive is polled; a drive
// taken offline with a volume on it has its mount point dismounted.
int ChangeOnline(DriveUpdateRun& u, MmsDriveUpdate* update) {
  if ((u.requested.present & MMS_DA_ONLINE) == 0) return 0;
  MmsDriveDesc* d = u.d;
  MmsLockMutex();
  if (d->online == 0 && u.requested.online != 0 && d->polled != 0) {
    ChangeEnded(d);
    MmsUnlockMutex();
    FreeUpdateDesc(update);
    return kPolled;
  }
  StopPoll(d);
  const bool held = d->state == MMS_DRIVE_LOADED || d->state == MMS_DRIVE_UNLOADED || d->state == MMS_DRIVE_RESERVED;
  const bool goingOffline = d->online != 0 && u.requested.online == 0 && held;
  MmsUnlockMutex();
  if (goingOffline) {
    outMsgf(8798, u.drive, u.library);
    PvrSetDismountMp(u.library, u.drive);
  }
  return 0;
}

// A drive without a row (mode 1): the update applied to its descriptor at
// once.
int ApplyWithoutRow(DriveUpdateRun& u, MmsDriveUpdate* update, const MmsDriveAttrs& validated) {
  MmsLockMutex();
  const bool cameOnline = ApplyUpdate(u.d, &validated);
  u.d->updateCount -= 1;
  ChangeEnded(u.d);
  MmsUnlockMutex();
  if (update->libTypeData != nullptr) PK_FREE(update->libTypeData);
  FreeUpdateDesc(update);
  if (cameOnline) asNotifyMPAgent();
  return 0;
}

// The drive's row rewritten, then its path and world-wide name in a
// transaction of their own when the device was asked again or a name given.
int RewriteDriveRow(DriveUpdateRun& u, const char* administrator, const MmsDriveAttrs& validated) {
  int rc = DeleteDriveRow(u.transaction, u.library, u.drive);
  if (rc != 0) return rc;
  TableHandle* h = nullptr;
  rc = OpenDrives(u.transaction, &h);
  if (rc == 0) rc = InsertDriveRow(h, u.library, u.drive, &validated, administrator);
  if (rc != 0) return rc;
  if (!u.requeried && (validated.present & MMS_DA_WWN) == 0) return 0;
  tmTxnDesc* own = nullptr;
  if (tmBegin(&own) != 0 || own == nullptr) return MMS_RC_INTERNAL;
  if (u.requeried) {
    int path = mm::Neighbours().defineServerPath(own, administrator != nullptr ? administrator : "", NA_DEST_DRIVE,
                                                 u.drive, u.library, validated.device);
    if (path != 0 && path != NA_RC_PATH_EXISTS) {
      tmAbort(own);
      return MmsTranslateNaRc(path);
    }
  }
  if ((validated.present & MMS_DA_WWN) != 0) naUpdatePathWwn(u.drive, u.library, validated.wwn, NA_DEST_DRIVE);
  char tid[TM_TSN_TEXT_SIZE] = {};
  tmPrtTid(own, tid);
  rc = tmEnd(own);
  if (rc != TM_OK) {
    OUT_DIAG("Transaction %s of the drive's path ended with %d.~", tid, rc);
    if (rc == TM_ABORTED) outMsgf(2183, tid);
    else outMsgf(107, __FILE__, __LINE__, tid);
    return MMS_RC_INTERNAL;
  }
  return 0;
}

}  // namespace

int MmsUpdateDrive(admCmdDesc* command, tmTxnDesc* transaction, const char* administrator, const char* library,
                   const char* drive, const MmsDriveAttrs* attribs, int* badAttribute, int* libType) {
  if (library == nullptr || drive == nullptr || attribs == nullptr || MmsGetGlobals() == nullptr)
    return MMS_RC_INTERNAL;
  if (badAttribute != nullptr) *badAttribute = 0;
  DriveUpdateRun u{transaction, library, drive, *attribs};
  MmsDriveAttrs& requested = u.requested;
  if ((requested.present & MMS_DA_DEVICE) != 0) {
    if (PvrIgnoreFileCase() != 0)
      for (char* c = requested.device; *c != '\0'; ++c) *c = static_cast<char>(std::toupper(*c));
    if (strnlen(requested.device, sizeof requested.device) > 64) {
      if (command != nullptr) outTextf(command->outputStream, 8366, command->commandName, "DEVICE");
      return kParseError;
    }
  }
  int rc = MarkDriveChanging(u, libType);
  if (rc != 0) return rc;
  if ((rc = ReadCurrentAttribs(u)) != 0) return rc;
  if ((rc = IdentifyDrive(u)) != 0) return rc;
  MmsDriveAttrs validated{};
  if ((rc = Validate(u.lib, u.d, &requested, &validated, badAttribute)) != 0) return u.Early(rc);
  // The library types validate from the drive as it is; the identification
  // just made is the drive's from now on (a drive defined without a device
  // learns its type from its first path).
  if (u.identified) {
    validated.devType = requested.devType;
    validated.model = requested.model;
    validated.readFormats = requested.readFormats;
    validated.writeFormats = requested.writeFormats;
    const uint32_t kind = LibraryKindBit(u.libraryType);
    if (kind != 0 && PvrLibrarySupportsDevType(validated.devType, kind) == 0) return u.Early(kNotEnabled);
  }
  mmsAction* action = nullptr;
  if (u.mode == 0) {
    action = JoinTransaction(transaction, MMS_ACTION_UPDATE_DRIVE, &rc);
    if (action == nullptr) return u.Early(rc);
  }
  MmsDriveUpdate* update = AllocUpdateDesc(u.d, &validated);
  if (update == nullptr) return u.Early(MMS_RC_NO_MEMORY);
  const bool onlineOnly = requested.present == MMS_DA_ONLINE;
  if ((rc = ChangeOnline(u, update)) != 0) return rc;
  MmsLockMutex();
  u.d->updateCount += 1;
  MmsUnlockMutex();
  if (!(onlineOnly && u.libraryType != MMS_LIBTYPE_ACSLS)) {
    rc = MmsLtsBeginUpdateDrive(u.mode == 0 ? transaction : nullptr, update);
    if (rc != 0) {
      MmsLockMutex();
      u.d->updateCount -= 1;
      ChangeEnded(u.d);
      MmsUnlockMutex();
      FreeUpdateDesc(update);
      return rc;
    }
  }
  if (u.mode != 0) return ApplyWithoutRow(u, update, validated);
  action->data[0] = update;
  action->data[1] = kCallEnd;
  return RewriteDriveRow(u, administrator, validated);
}

void MmsEndUpdateDrive(mmsAction* item, int abort) {
  auto* update = static_cast<MmsDriveUpdate*>(item != nullptr ? item->data[0] : nullptr);
  if (update == nullptr) return;
  MmsDriveDesc* d = update->drive;
  bool cameOnline = false;
  if (abort == 0) {
    MmsLockMutex();
    cameOnline = ApplyUpdate(d, &update->attribs);
    MmsUnlockMutex();
  }
  if (item->data[1] == kCallEnd) MmsLtsEndUpdateDrive(update, abort == 0 ? 1 : 0);
  MmsLockMutex();
  if (d->updateCount > 0) d->updateCount -= 1;
  ChangeEnded(d);
  MmsUnlockMutex();
  FreeUpdateDesc(update);
  if (cameOnline) asNotifyMPAgent();
}

// The form the path layer uses: the drive's device through a new path.
int MmsUpdateDrive(admCmdDesc* command, tmTxnDesc* transaction, void*, const char* library, const char* drive,
                   const char* device, int devType) {
  MmsDriveAttrs attribs{};
  attribs.devType = devType;
  attribs.inquiryDevType = 127;
  if (device != nullptr) {
    if (std::strlen(device) > 64) {
      if (command != nullptr) outTextf(command->outputStream, 8366, command->commandName, "DEVICE");
      return kParseError;
    }
    attribs.present |= MMS_DA_DEVICE;
    StrCopyCut(attribs.device, sizeof attribs.device, device);
  }
  int bad = 0, type = 0;
  return MmsUpdateDrive(command, transaction, command != nullptr ? command->adminName : "", library, drive, &attribs,
                        &bad, &type);
}

// ---------------------------------------------------------------------------
// DELETE DRIVE
// ---------------------------------------------------------------------------

int MmsDeleteDrive(tmTxnDesc* txn, const char* library, const char* drive) {
  if (library == nullptr || drive == nullptr || MmsGetGlobals() == nullptr) return MMS_RC_INTERNAL;
  MmsLockMutex();
  MmsLibDesc* lib = MmsFindLibDesc(library, 0);
  MmsDriveDesc* d = nullptr;
  int rc = 0;
  if (lib == nullptr) rc = MMS_RC_NO_LIBRARY;
  else if (lib->changeState == MMS_LIB_BEING_DELETED) rc = MMS_RC_LIB_DELETING;
  else if ((d = MmsFindDriveDesc(library, drive)) == nullptr) rc = MMS_RC_NO_DRIVE;
  else if (d->descState == 1) rc = kDriveUpdating;
  else if (d->descState == 2) rc = kDriveDeleting;
  else if (d->inUse != 0) rc = kDriveInUse;
  if (rc == 0) {
    d->descState = 2;
    StopPoll(d);
  }
  const int mode = d != nullptr ? d->mode : 0;
  MmsUnlockMutex();
  if (rc != 0) return rc;
  auto failed = [&](int code) {
    MmsLockMutex();
    d->descState = 0;
    pkBroadcastCondition(&lib->driveAvailable);
    MmsUnlockMutex();
    return code;
  };
  mmsAction* action = nullptr;
  if (mode == 0) {
    if (mm::Neighbours().lockUniverse(txn, kUniverseExclusive) != 0) return failed(MMS_RC_NO_UNIVERSE);
    int exists = 0;
    if (MmsTestDrive(txn, library, drive, &exists) != 0) return failed(MMS_RC_INTERNAL);
    if (exists == 0) return failed(MMS_RC_NO_DRIVE);
    char source[65] = "";
    int sourceType = 0, destType = NA_DEST_DRIVE;
    rc = mm::Neighbours().testPath(txn, drive, source, library, &sourceType, &destType, 0, nullptr);
    if (rc == 0) return failed(kDrivePaths);
    if (rc != NA_RC_NO_PATH) return failed(rc);
    action = JoinTransaction(txn, MMS_ACTION_DELETE_DRIVE, &rc);
    if (action == nullptr) return failed(rc);
  }
  rc = MmsLtsBeginDeleteDrive(mode == 0 ? txn : nullptr, d);
  if (rc != 0) return failed(rc);
  if (mode != 0) {
    MmsLockMutex();
    if (MmsAcquireDriveList(library) != 0) {
      MmsUnlockMutex();
      OUT_DIAG("Could not complete the DELETE DRIVE command.~");
      return failed(MMS_RC_INTERNAL);
    }
    MmsRemoveFromDriveList(lib, d);
    if (lib->driveHead == nullptr) lib->noDrives = 1;
    MmsReleaseDriveList(library);
    pkBroadcastCondition(&lib->driveAvailable);
    MmsUnlockMutex();
    MmsDestroyDriveDesc(d);
    return 0;
  }
  action->data[0] = d;
  action->data[1] = kCallEnd;
  return DeleteDriveRow(txn, library, drive);
}

void MmsEndDeleteDrive(mmsAction* item, int abort) {
  MmsLibDesc* lib = nullptr;
  MmsDriveDesc* d = EndedDrive(item, abort, MmsLtsEndDeleteDrive, &lib);
  if (d == nullptr) return;
  MmsLockMutex();
  bool removed = false;
  if (abort != 0) {
    d->descState = 0;
  } else if (MmsAcquireDriveList(lib->name) != 0) {
    OUT_DIAG("Could not complete the DELETE DRIVE command.~");
    d->descState = 0;
  } else {
    MmsRemoveFromDriveList(lib, d);
    if (lib->driveHead == nullptr) lib->noDrives = 1;
    MmsReleaseDriveList(lib->name);
    removed = true;
  }
  pkBroadcastCondition(&lib->driveAvailable);
  MmsUnlockMutex();
  if (removed) MmsDestroyDriveDesc(d);
}
