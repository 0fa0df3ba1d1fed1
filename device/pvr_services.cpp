// Device-type services run on the caller's thread: the wrappers of
// PvrCallVectorGen (rows by device type, filled by the device-type
// modules), volume names by class, volume capacity and attributes, drive
// open and close, the device classes of a library and the library and
// drive lines of the device configuration file.
// See device/README.md ("Device-type services").
#include <cstdio>
#include <cstring>
#include <string>

#include "device/nas.h"
#include "device/odsk.h"
#include "device/pvr_calls.h"
#include "device/pvr_cart.h"
#include "device/pvr_int.h"
#include "device/pvr_kltape.h"
#include "device/pvr_road_calls.h"
#include "device/pvr_tape.h"
#include "kernel/out.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "kernel/wildcard.h"
#include "device/pvr_media.h"

namespace {

// The position in this list is the device type, so inserting or removing an entry shifts the types
// after it. Types 4, 10, 11 and 15 share the ODskVectorGen row. A null entry is a valid type
// without services. The array itself is not const, because PvrSetGenRowForTest replaces entries.
const PvrCallVectorGen* gGenRows[PVR_DEVTYPE_ROWS] = {
    &EmmVectorGen, nullptr, &FileVectorGen, &CartVectorGen, &ODskVectorGen, nullptr, &FmmVectorGen, nullptr,
    &Ntp6720VectorGen, &DltVectorGen, &ODskVectorGen, &ODskVectorGen, &RfileVectorGen, nullptr, nullptr,
    &ODskVectorGen, &Ntp6730VectorGen, &ServVectorGen, nullptr, &ECartVectorGen, &NtpLtoVectorGen, &LtoVectorGen,
    &OLtoVectorGen, &NasVectorGen, nullptr, &Ntp6742VectorGen};

// The row of a device type, or null after the diagnostic for a type outside
// the table.
const PvrCallVectorGen* Row(int devType, bool* outside) {
  *outside = devType < 0 || devType >= PVR_DEVTYPE_ROWS;
  // Null comes back for two reasons, and *outside tells them apart. When it is true the diagnostic
  // has already been printed here, so the wrappers below return their error code without a second
  // message.
  if (*outside) {
    OUT_DIAG("Unsupported device class %d.", devType);
    return nullptr;
  }
  return gGenRows[devType];
}

// Also the size passed on for the caller's fullName in pvrResolveVolName, so that buffer must hold
// this many bytes.
constexpr int kNameSize = 4096;

// Runs `f` on the active class `classId` under the PVRV mutex and the
// class latch (shared); `missing` when there is no such class.
template <typename F>
int WithClass(int32_t classId, int missing, F f) {
  // `missing` also covers the time before the PVRV variables exist. A caller that must tell a
  // missing class from a result of `f` has to pass a value that `f` does not produce, such as -1.
  if (pvrVars() == nullptr) return missing;
  pvr::VarsLock lock;
  pvrClassDesc* c = PvrFindActiveDevClass(classId);
  if (c == nullptr) return missing;
  // The mutex is taken before the latch, and the latch is dropped before `lock` goes out of scope.
  // `f` therefore runs with both held and should copy out what it needs rather than keep pointers
  // into the class.
  pvr::LatchShared(c);
  int rc = f(c);
  pvr::Unlatch(c);
  return rc;
}

}  // namespace

// Unlike Row, this prints no diagnostic, so null can mean either an empty row or a number outside
// the table.
const PvrCallVectorGen* PvrGenRow(int row) { return row >= 0 && row < PVR_DEVTYPE_ROWS ? gGenRows[row] : nullptr; }

// Returns the replaced entry so that a test can put it back afterwards. Null is returned both for
// a bad row number, where nothing changes, and for a row that was empty before.
const PvrCallVectorGen* PvrSetGenRowForTest(int row, const PvrCallVectorGen* vector) {
  if (row < 0 || row >= PVR_DEVTYPE_ROWS) return nullptr;
  const PvrCallVectorGen* before = gGenRows[row];
  gGenRows[row] = vector;
  return before;
}

namespace pvr {

// The class's MatchVolName and ResolveVolName services; the caller holds
// the PVRV mutex and the class latch.
int MatchVolName(pvrClassDesc* cls, const char* volName, const char* pattern) {
  bool outside = false;
  const PvrCallVectorGen* r = Row(cls->devType, &outside);
  // A device type without this service counts as "no match", not as an error.
  if (r == nullptr || r->MatchVolName == nullptr) return 0;
  return r->MatchVolName(cls, volName, pattern);
}

// A 0 result, which a missing service also gives, makes pvrResolveVolName fall back to the name as
// the caller wrote it.
int ResolveVolName(pvrClassDesc* cls, const char* name, char* out, int size) {
  bool outside = false;
  const PvrCallVectorGen* r = Row(cls->devType, &outside);
  if (r == nullptr || r->ResolveVolName == nullptr) return 0;
  return r->ResolveVolName(cls, name, out, size);
}

}  // namespace pvr

// ---------------------------------------------------------------------------
// Volume names
// ---------------------------------------------------------------------------

int pvrResolveVolName(int32_t classId, const char* volumeName, char* fullName) {
  if (volumeName == nullptr || fullName == nullptr) {
    TRACE(TR_PVRVOL, "Invalid volume or real name pointer.\n");
    return 0;
  }
  int resolved = 0;
  // Class 0 means no device class: the name is treated as a file path and expanded without taking
  // the PVRV mutex or a latch.
  if (classId == 0) {
    resolved = PvrExpandPath(volumeName, fullName, kNameSize) == 1 ? 1 : 0;
  } else {
    resolved = WithClass(classId, 0, [&](pvrClassDesc* c) {
      return pvr::ResolveVolName(c, volumeName, fullName, kNameSize) != 0 ? 1 : 0;
    });
  }
  // The caller gets a usable name even when nothing was resolved: the input is copied, cut to
  // PVR_FULL_NAME_SIZE - 1 characters and terminated. memmove permits the two buffers to overlap.
  // The 0 result still tells that the name is unresolved.
  if (resolved == 0) {
    size_t length = strnlen(volumeName, PVR_FULL_NAME_SIZE - 1);
    std::memmove(fullName, volumeName, length);
    fullName[length] = '\0';
  }
  return resolved;
}

namespace pvr {

// EncodePattern works in place, so it is given a private copy and the caller's pattern stays
// unchanged. A pattern that is longer than kNameSize or cannot be encoded gives 0, the same as no
// match.
int MatchText(const char* name, const char* pattern) {
  std::string p = pattern;
  if (p.size() > kNameSize) return 0;
  if (EncodePattern(p.data(), static_cast<int>(p.size())) != 0) return 0;
  return Match(name, static_cast<int>(std::strlen(name)), p.data(), static_cast<int>(p.size()));
}

// Accepts exactly four bytes in host byte order; a null value or another length yields 0, which
// looks the same as a stored 0. memcpy is used because the item's bytes need not be aligned for an
// int32_t.
int32_t AttribInt(const DevClassAttrib& item) {
  int32_t v = 0;
  if (item.value != nullptr && item.length == 4) std::memcpy(&v, item.value, 4);
  return v;
}

// The item carries a length and no terminator, so one is added here. `size` includes the
// terminator and must be at least 1. With size 8 and an item of 12 bytes, n becomes 7: seven bytes
// are copied and out[7] is the terminator. A null value or a length of 0 or less gives an empty
// string.
void AttribText(char* out, size_t size, const DevClassAttrib& item) {
  size_t n = item.value != nullptr && item.length > 0 ? static_cast<size_t>(item.length) : 0;
  if (n >= size) n = size - 1;
  if (n > 0) std::memcpy(out, item.value, n);
  out[n] = '\0';
}

// Releases in the reverse of the order in which WithClass acquires: latch first, then mutex. With
// a null cls just the mutex is released. The calling thread must hold what is released here.
void ReleaseCallerLocks(pvrClassDesc* cls) {
  if (pvrVars() == nullptr) return;
  if (cls != nullptr) Unlatch(cls);
  pkReleaseMutex(&pvrVars()->mutex);
}

// Builds a name from the purpose of the mount and the volume number: a database backup with volId
// 12 gives "DBBK.12". Import and export share one use code and are told apart by mountMode, where
// 1 gives "EXP" and other values give "IMP". A use without a word gives plain "SCRTCH", with no
// number.
void DefaultVolName(int use, int mountMode, int32_t volId, char* out, size_t size) {
  const char* word = nullptr;
  switch (use) {
    case MPUSE_DBBACKUP: word = "DBBK"; break;
    case MPUSE_IMPORTEXPORT: word = mountMode == 1 ? "EXP" : "IMP"; break;
    case MPUSE_DUMPLOADDB: word = "DUMP"; break;
    case MPUSE_DBSNAPSHOT: word = "DBS"; break;
    case MPUSE_OBJECTSET: word = "OST"; break;
    default: break;
  }
  if (word != nullptr) std::snprintf(out, size, "%s.%u", word, static_cast<unsigned>(volId));
  else std::snprintf(out, size, "SCRTCH");
}

// The library name is copied to the stack first, because cls may change once its latch and the
// mutex are gone. `call` then runs without those locks. They are not taken again, so the caller
// must not touch cls afterwards without locking anew.
int CallClassLibrary(pvrClassDesc* cls, const char* volName, int (*call)(const char*, const char*)) {
  char library[sizeof cls->library];
  std::memcpy(library, cls->library, sizeof library);
  ReleaseCallerLocks(cls);
  return call(library, volName);
}

}  // namespace pvr

using pvr::MatchText;

// A result other than 1 from PvrExpandPath is handed back unchanged, so a nonzero return is not
// necessarily a match. pvrMatchVolName compares with 1 for that reason.
int PvrMatchRelativePattern(const char* name, const char* pattern) {
  char expanded[kNameSize + 1];
  int rc = PvrExpandPath(pattern, expanded, kNameSize);
  if (rc != 1) return rc;
  return MatchText(name, expanded);
}

int pvrMatchVolName(int32_t classId, const char* volName, const char* pattern) {
  if (volName == nullptr || pattern == nullptr) {
    TRACE(TR_PVRVOL, "Invalid volume name or pattern pointer.\n");
    return 0;
  }
  TRACE(TR_PVRVOL, "Matching volume name \"%s\" (devClass=%d).\n", volName, classId);
  // An empty pattern matches whatever the name is. The test comes before the class lookup, so the
  // result is 1 even for a classId that does not exist.
  if (pattern[0] == '\0') return 1;
  if (classId != 0)
    return WithClass(classId, 0, [&](pvrClassDesc* c) { return pvr::MatchVolName(c, volName, pattern); });
  // File names are case-sensitive on this platform.
  if (MatchText(volName, pattern) != 0) return 1;
  // The pattern has already failed as written. Expansion is a second chance for relative patterns,
  // so that one can match a volume stored under its full path; an absolute pattern is final at
  // this point.
  if (PvrIsAbsolutePath(pattern) != 0) return 0;
  return PvrMatchRelativePattern(volName, pattern) == 1 ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Wrappers of the table
// ---------------------------------------------------------------------------

int PvrValidateAttribs(int devType, pvrClassDesc* existing, DevClassAttrib* items, int* count, int* badIndex) {
  bool outside = false;
  const PvrCallVectorGen* r = Row(devType, &outside);
  // 21 stands for both an unsupported type and a type whose row has no validation; for the first,
  // Row has also printed its diagnostic.
  if (r == nullptr || r->ValidateAttribs == nullptr) return 21;
  return r->ValidateAttribs(devType, existing, items, count, badIndex);
}

// The row is chosen by record->devType, so the caller must set that field before the call. If no
// service is found the record is left as it was, and no error is returned.
void PvrExtractAttribs(const DevClassAttrib* items, int count, DevClassAttrRecord* record, int defaults) {
  if (record == nullptr) return;
  bool outside = false;
  const PvrCallVectorGen* r = Row(record->devType, &outside);
  if (r == nullptr || r->ExtractAttribs == nullptr) return;
  r->ExtractAttribs(items, count, record, defaults);
}

// 0 means that no service supplied a name, and `out` is then not written by this wrapper.
int PvrGetDriveName(pvrClassDesc* cls, char* out) {
  if (cls == nullptr) return 0;
  bool outside = false;
  const PvrCallVectorGen* r = Row(cls->devType, &outside);
  if (r == nullptr || r->GetDriveName == nullptr) return 0;
  return r->GetDriveName(cls, out);
}

namespace {
const char* DriveName(const MmsDriveDesc* d) { return d != nullptr ? d->name : ""; }
// A null drive becomes type -1, which Row rejects as outside the table. The wrappers below rely on
// this to fail with their error code instead of dereferencing the null pointer.
int DriveType(const MmsDriveDesc* d) { return d != nullptr ? d->devType : -1; }
}  // namespace

// Here 1 means ready and 0 covers the failures, whereas the neighbouring wrappers use 0 for
// success and 30 for failure. FILE is answered before the table lookup, so its row is not
// consulted.
int PvrTestReady(MmsDriveDesc* drive, pvrMountDesc* mp) {
  if (DriveType(drive) == DEVTYPE_FILE) return 1;
  bool outside = false;
  const PvrCallVectorGen* r = Row(DriveType(drive), &outside);
  if (outside) return 0;
  if (r == nullptr || r->TestReady == nullptr) {
    OUT_DIAG("Invalid vector function invoked for drive %s.", DriveName(drive));
    return 0;
  }
  return r->TestReady(drive, mp);
}

// FILE volumes have nothing to eject and report success at once.
int PvrEjectVolume(MmsDriveDesc* drive, pvrMountDesc* mp) {
  if (DriveType(drive) == DEVTYPE_FILE) return 0;
  bool outside = false;
  const PvrCallVectorGen* r = Row(DriveType(drive), &outside);
  if (outside) return 30;
  if (r == nullptr || r->EjectVolume == nullptr) {
    OUT_DIAG("Invalid vector function invoked for drive %s.", DriveName(drive));
    return 30;
  }
  return r->EjectVolume(drive, mp);
}

// For FILE, success is returned without writing volNameOut, so the caller must not expect a label
// name there.
int PvrReadLabel(MmsDriveDesc* drive, pvrMountDesc* mp, char* volNameOut, void* second) {
  if (DriveType(drive) == DEVTYPE_FILE) return 0;
  bool outside = false;
  const PvrCallVectorGen* r = Row(DriveType(drive), &outside);
  if (outside) return 30;
  if (r == nullptr || r->ReadLabel == nullptr) {
    OUT_DIAG("Invalid vector function invoked for drive %s.", DriveName(drive));
    return 30;
  }
  return r->ReadLabel(drive, mp, volNameOut, second);
}

// There is no shortcut for FILE here, unlike in PvrReadLabel: the request goes to the row of that
// type like the others.
int PvrWriteLabel(MmsDriveDesc* drive, const void* label, int flag) {
  bool outside = false;
  const PvrCallVectorGen* r = Row(DriveType(drive), &outside);
  if (outside) return 30;
  if (r == nullptr || r->WriteLabel == nullptr) {
    OUT_DIAG("writeLabel vector not valid for drive %s.", DriveName(drive));
    return 30;
  }
  return r->WriteLabel(drive, label, flag);
}

int PvrAutoLoadScratch(MmsDriveDesc* drive) {
  bool outside = false;
  const PvrCallVectorGen* r = Row(DriveType(drive), &outside);
  if (r == nullptr || r->AutoLoadScratch == nullptr) return 30;
  return r->AutoLoadScratch(drive);
}

int PvrDisplayMessage(MmsDriveDesc* drive, const char* text, int flag) {
  bool outside = false;
  const PvrCallVectorGen* r = Row(DriveType(drive), &outside);
  if (outside) return 30;
  // A device type without a display service is treated as success, so callers can send messages
  // without checking the type first. An unsupported type still gives 30.
  if (r == nullptr || r->DisplayMessage == nullptr) return 0;
  return r->DisplayMessage(drive, text, flag);
}

int PvrGetVolInfo(MmsDriveDesc* drive, int field, void* first, void* second) {
  bool outside = false;
  const PvrCallVectorGen* r = Row(DriveType(drive), &outside);
  if (outside) return 30;
  if (r == nullptr || r->GetVolInfo == nullptr) {
    OUT_DIAG("Unable to get the volume header information for this platform + device type, field %d", field);
    return 30;
  }
  // The drive serves just to pick the row; the module receives the field number and the two output
  // pointers, not the drive.
  return r->GetVolInfo(field, first, second);
}

int PvrDecodeSense(MmsDriveDesc* drive, void* first, void* second) {
  int t = DriveType(drive);
  if (t == DEVTYPE_FILE) return 0;
  bool outside = false;
  const PvrCallVectorGen* r = Row(t, &outside);
  if (outside) return 30;
  if (r == nullptr || r->DecodeSense == nullptr) {
    OUT_DIAG("Invalid vector function invoked for device class %d.", t);
    return 30;
  }
  return r->DecodeSense(drive, first, second);
}

int PvrErrorRecovery(pvrMountDesc* mp, void* a, void* b, void* c, void* d) {
  // The type is taken from the mount's device class, not from a drive. A null mount or class
  // becomes -1 and ends in the "outside" return below.
  int t = mp != nullptr && mp->devClass != nullptr ? mp->devClass->devType : -1;
  if (t == DEVTYPE_FILE) return 0;
  bool outside = false;
  const PvrCallVectorGen* r = Row(t, &outside);
  if (outside) return 30;
  if (r == nullptr || r->ErrorHandler == nullptr) {
    OUT_DIAG("Invalid vector function invoked for device class %d.", t);
    return 30;
  }
  return r->ErrorHandler(mp, a, b, c, d);
}

// ---------------------------------------------------------------------------
// Volume attributes and capacity
// ---------------------------------------------------------------------------

int pvrConvVolAttr(const char* className, unsigned char* volAttr, int* volAttrLen, int* converted) {
  if (className == nullptr || volAttr == nullptr || volAttrLen == nullptr || converted == nullptr) {
    TRACE(TR_PVRVOL, "Invalid input or output pointer.\n");
    return 21;
  }
  *converted = 1;
  // *converted was set to 1 beforehand, so an empty attribute block succeeds with that value. The
  // failure returns below leave it at 1 too; check the return code before relying on it.
  if (*volAttrLen == 0) return 0;
  // A block of exactly PVR_VOLATTR_SIZE bytes whose first four bytes read as 5 needs no
  // conversion. It is left untouched, and 0 in *converted tells the caller so.
  if (*volAttrLen == PVR_VOLATTR_SIZE && GetFour(volAttr) == 5) {
    *converted = 0;
    return 0;
  }
  int32_t devType = -1;
  if (pvrGetDevClassAttribs(className, nullptr, &devType, nullptr, nullptr, nullptr, nullptr) != 0) {
    OUT_DIAG("Unable to obtain attributes for device class %s.", className);
    return 21;
  }
  bool outside = false;
  const PvrCallVectorGen* r = Row(devType, &outside);
  if (r == nullptr || r->ConvVolAttr == nullptr) {
    OUT_DIAG("Unsupported function for device class %d.", devType);
    return 21;
  }
  // The device-type module converts in place and gets the length by pointer, so it can change both
  // the bytes and *volAttrLen.
  return r->ConvVolAttr(devType, volAttr, volAttrLen);
}

// Reverses the byte order of the fields in place. It needs at least 20 bytes, leaves bytes 2 and 3
// alone, and a second call restores the original.
void PvrFlipVolAttr(unsigned char* a) {
  if (a == nullptr) return;
  auto swap2 = [](unsigned char* p) { std::swap(p[0], p[1]); };
  auto swap4 = [](unsigned char* p) {
    std::swap(p[0], p[3]);
    std::swap(p[1], p[2]);
  };
  swap2(a);
  swap4(a + 4);
  swap4(a + 8);
  swap4(a + 12);
  swap4(a + 16);
  // Bytes 12 to 19 are flipped as one 8-byte value: each half was reversed above, and now the
  // halves trade places. For example 00 00 00 01 | 00 00 00 02 first becomes 01 00 00 00 | 02 00
  // 00 00, and then 02 00 00 00 | 01 00 00 00.
  unsigned char t[4];
  std::memcpy(t, a + 12, 4);
  std::memcpy(a + 12, a + 16, 4);
  std::memcpy(a + 16, t, 4);
}

// Either output may be null when the caller wants one name. The drive must still belong to a
// library, even if just the drive name is asked for.
int pvrGetMountedDrive(const pvrMountDesc* mp, char* libraryOut, char* driveOut) {
  if (mp == nullptr || mp->drive == nullptr || mp->drive->library == nullptr) return 21;
  if (driveOut != nullptr) std::strcpy(driveOut, mp->drive->name);
  if (libraryOut != nullptr) std::strcpy(libraryOut, mp->drive->library->name);
  return 0;
}

int pvrGetVolCapacity(const pvrMountDesc* mp, HiLo64* capacity, int* openEnded) {
  if (mp == nullptr || mp->devClass == nullptr) {
    TRACE(TR_PVRVOL, "Invalid Mount Point Descriptor.\n");
    return 21;
  }
  if (capacity == nullptr || openEnded == nullptr) return 21;
  // A server class has a fixed maximum capacity. For other types the 0 in *capacity does not mean
  // "full": *openEnded is 1, and callers must test that flag before using the number.
  if (mp->devClass->devType == DEVTYPE_SERVER) {
    *capacity = mp->devClass->maxCapacity;
    *openEnded = 0;
  } else {
    *capacity = HiLo64{0, 0};
    *openEnded = 1;
  }
  return 0;
}

// The server flags are set together, to 1 for a server class and to 0 otherwise. volAttr and
// volAttrLen are passed on just for a server class and stay untouched for other types, which is
// why they are not checked here.
int pvrCheckAttribs(pvrMountDesc* mp, int* fullAtClose, int* serverA, int* serverB, int* serverC,
                    unsigned char* volAttr, int* volAttrLen) {
  if (mp == nullptr || mp->devClass == nullptr) {
    TRACE(TR_PVRVOL, "Invalid Mount Point Descriptor.\n");
    return 21;
  }
  if (fullAtClose == nullptr || serverA == nullptr || serverB == nullptr || serverC == nullptr) {
    TRACE(TR_PVRVOL, "Invalid output pointer.\n");
    return 21;
  }
  const int t = mp->devClass->devType;
  *fullAtClose = t == DEVTYPE_8MM || t == DEVTYPE_QIC || t == DEVTYPE_WORM || t == DEVTYPE_WORM12 ||
                         t == DEVTYPE_DTF || t == DEVTYPE_WORM14
                     ? 1
                     : 0;
  if (t == DEVTYPE_SERVER) {
    *serverA = *serverB = *serverC = 1;
    return ServCheckAttribs(mp, volAttr, volAttrLen);
  }
  *serverA = *serverB = *serverC = 0;
  return 0;
}

int pvrGetVolAttribs(int32_t classId, const unsigned char* volAttr, int volAttrLen, HiLo64* value) {
  if (volAttr == nullptr || value == nullptr) {
    TRACE(TR_PVRVOL, "Invalid output pointer.\n");
    return 21;
  }
  // The type is copied out under the locks and the rest runs after they are released. -1 marks a
  // missing class.
  int devType = WithClass(classId, -1, [](pvrClassDesc* c) { return static_cast<int>(c->devType); });
  if (devType < 0) {
    OUT_DIAG("Unable to find device class %d.", classId);
    return 30;
  }
  if (devType == DEVTYPE_SERVER) return ServGetVolAttribs(volAttr, volAttrLen, value);
  *value = HiLo64{0, 0};
  return 0;
}

int pvrGetMountMechanism(void*, void*, int32_t classId) {
  int rc = WithClass(classId, -1, [](pvrClassDesc* c) {
    // A class without the library attribute yields 1 and its library name is not used. Otherwise
    // the library code decides, called while the mutex and the class latch are held.
    if ((c->attrMask & PvrAttrBit(PVR_ATTR_LIBRARY)) == 0) return 1;
    return pvrlib::MmsTestLibraryAutomated(c->library);
  });
  if (rc < 0) {
    OUT_DIAG("Unable to find device class %d.", classId);
    return 2;
  }
  return rc;
}

int pvrTestVolumeMounted(const char* volName, void*, int32_t classId) {
  if (volName == nullptr) return 0;
  int rc = WithClass(classId, -1, [&](pvrClassDesc* c) {
    const pvrMountDesc* mp = PvrFindVolumeMp(c, volName);
    // Narrower than PvrFindVolumeMp, which also finds mounts that are dismounting or whose
    // dismount failed. Those count as not mounted here.
    return mp != nullptr && (mp->status == MP_OPEN || mp->status == MP_OPENING || mp->status == MP_IDLE) ? 1 : 0;
  });
  if (rc < 0) {
    OUT_DIAG("Unable to find device class %d.", classId);
    return 0;
  }
  return rc;
}

pvrMountDesc* PvrFindVolumeMp(pvrClassDesc* cls, const char* volName) {
  if (volName == nullptr) return nullptr;
  return PvrFindVolumeMp(cls, volName, static_cast<int>(std::strlen(volName)));
}

// Scans the mount table, whose slots may be null, and returns the first mount in one of the listed
// states with the same name. Lengths are compared before the bytes, so "VOL1" does not match
// "VOL10" and volName needs no terminator. The result points at the class's own mount, so the
// caller should hold the locks while using it, as pvrTestVolumeMounted does.
pvrMountDesc* PvrFindVolumeMp(pvrClassDesc* cls, const char* volName, int nameLen) {
  if (cls == nullptr || volName == nullptr) return nullptr;
  for (int i = 0; i < cls->mpTableSize; ++i) {
    pvrMountDesc* mp = cls->mpTable[i];
    if (mp == nullptr) continue;
    if (mp->status != MP_OPEN && mp->status != MP_OPENING && mp->status != MP_IDLE &&
        mp->status != MP_IDLE_DISMOUNT_FAILED && mp->status != MP_DISMOUNTING)
      continue;
    if (mp->volNameLen == nameLen && std::memcmp(mp->volName, volName, static_cast<size_t>(nameLen)) == 0) return mp;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Drives
// ---------------------------------------------------------------------------

int PvrOpenTapeDrive(MmsDriveDesc* drive, int accessMode, int flag, int* descriptor) {
  // Hands the descriptor to the caller and leaves drive->fd alone, so PvrCloseDrive will not close
  // it. `flag` applies to local devices; the remote open does not take it.
  if (drive == nullptr || descriptor == nullptr) return 21;
  if (drive->remoteSession != nullptr) return PvrRemoteOpenDrive(drive, accessMode, descriptor);
  return PvrOpenDevice(drive->device, accessMode, flag, descriptor);
}

// Opens the drive and records the descriptor in drive->fd for PvrCloseDrive. On a failed open fd
// is set to -1, so that a later close does nothing. FILE drives succeed without a device being
// opened and keep their fd.
int PvrOpenDrive(MmsDriveDesc* drive, int accessMode, int flag) {
  if (drive == nullptr) return 21;
  if (drive->devType == DEVTYPE_FILE) return 0;
  int result = 0;
  if (drive->remoteSession != nullptr) {
    int rc = PvrRemoteOpenDrive(drive, accessMode, &result);
    if (rc != 0) {
      outMountMsgf(8844, pvrlib::MmsGetDriveString(drive), rc);
      drive->fd = -1;
      return 30;
    }
  } else {
    int rc = PvrOpenDevice(drive->device, accessMode, flag, &result);
    if (rc != 0) {
      // For a local device the message reports `result`, which the open call filled in, and not rc
      // as in the remote case.
      outMountMsgf(8779, drive->device, result);
      drive->fd = -1;
      return 30;
    }
  }
  drive->fd = result;
  return 0;
}

// Can be called repeatedly: after the first close fd is -1, and the next call returns 0 at once.
// The remote or local close is chosen by remoteSession, so that field must not change between open
// and close.
int PvrCloseDrive(MmsDriveDesc* drive) {
  if (drive == nullptr || drive->devType == DEVTYPE_FILE || drive->fd < 0) return 0;
  if (drive->remoteSession != nullptr) PvrRemoteCloseDrive(drive);
  else PvrCloseDevice(drive->fd);
  drive->fd = -1;
  return 0;
}

int PvrCancelRetry(pvrMountDesc* mp) {
  if (mp != nullptr && mp->devClass != nullptr && mp->devClass->devType == DEVTYPE_SERVER) return ServCancelRetry(mp);
  return 0;
}

// Reports the problem and fails with 21 in both cases; the argument affects just the wording.
int pvrErrorHandler(const MmsDriveDesc* record) {
  if (record != nullptr) OUT_DIAG("Invalid the sense data. Internal error");
  else OUT_DIAG("The drive descriptor is invalid ");
  return 21;
}

// ---------------------------------------------------------------------------
// The classes of a library; the library and drive lines
// ---------------------------------------------------------------------------

int pvrGetLibraryDevClasses(const char* library, int* count, int32_t** ids) {
  // On success the caller owns *ids and frees it with PK_FREE, even when *count is 0, because the
  // array is allocated before the search. On failure after the pointer check, *ids is null and
  // *count is 0.
  if (library == nullptr || count == nullptr || ids == nullptr) return 21;
  *count = 0;
  *ids = nullptr;
  int size = 20;
  auto* array = static_cast<int32_t*>(PK_ALLOC(static_cast<size_t>(size) * sizeof(int32_t)));
  if (array == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "classes", 80);
    return 46;
  }
  int n = 0;
  if (pvrVars() != nullptr) {
    pvr::VarsLock lock;
    // The mutex is held for the whole walk so that the list stays stable, while each class is
    // latched just as long as its fields are read.
    for (pvrClassDesc* c = pvrVars()->classList; c != nullptr; c = c->next) {
      pvr::LatchShared(c);
      if (c->library[0] != '\0' && std::strcmp(c->library, library) == 0) {
        // Room is added 20 entries at a time. The 21st match finds n == size == 20, so an array of
        // 40 entries (160 bytes) is allocated, the 20 ids are copied and the old array is freed.
        if (n == size) {
          const int grown = size + 20;
          const size_t bytes = static_cast<size_t>(grown) * sizeof(int32_t);
          auto* bigger = static_cast<int32_t*>(PK_ALLOC(bytes));
          if (bigger == nullptr) {
            // This return leaves from inside the loop, so the latch has to be dropped by hand; the
            // mutex goes with `lock`.
            pvr::Unlatch(c);
            PK_FREE(array);
            outMsgf(132, __FILE__, __LINE__, "classes", static_cast<int>(bytes));
            return 46;
          }
          std::memcpy(bigger, array, static_cast<size_t>(n) * sizeof(int32_t));
          PK_FREE(array);
          array = bigger;
          size = grown;
        }
        array[n++] = c->classId;
      }
      pvr::Unlatch(c);
    }
  }
  *count = n;
  *ids = array;
  return 0;
}

int pvrGetLibraryVolumeList(const char* library, char*** list) {
  // Cleared before the argument check, so the caller sees a null list after any failure, including
  // a null library.
  if (list != nullptr) *list = nullptr;
  if (library == nullptr || list == nullptr) return 21;
  int count = 0;
  int32_t* ids = nullptr;
  int rc = pvrGetLibraryDevClasses(library, &count, &ids);
  if (rc != 0) return rc;
  slist names = nullptr;
  bool noMemory = false;
  if (pvrVars() != nullptr) {
    pvr::VarsLock lock;
    for (int i = 0; i < count && !noMemory; ++i) {
      // The mutex was released after the ids were collected, so each class is looked up again
      // instead of being assumed to still exist.
      pvrClassDesc* c = PvrFindActiveDevClass(ids[i]);
      if (c == nullptr || c->name == nullptr) continue;
      // The result goes into a separate variable because `names` must keep the old list if
      // AddString fails; release() still has to free it.
      slist grown = AddString(c->name, names);
      if (grown == nullptr) noMemory = true;
      else names = grown;
    }
  }
  auto release = [&] {
    if (ids != nullptr) PK_FREE(ids);
    if (names != nullptr) PK_FREE(names);
  };
  if (noMemory) {
    outMsgf(132, __FILE__, __LINE__, "devClassIds", count);
    release();
    return 46;
  }
  tmTxnDesc* t = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &t) != 0 || t == nullptr) {
    release();
    OUT_DIAG("Error beginning transaction.");
    return 21;
  }
  // Both queries below add to this one list, first from the storage pools and then from the volume
  // history. On success it passes to the caller.
  slist volumes = nullptr;
  rc = PvrRoadGetVolListForDevClass(t, ids, count, &volumes);
  if (rc != 0) {
    tmAbort(t);
    release();
    OUT_DIAG("An error occured while quering storage pools for volumes. rc=%d.", rc);
    return 132;
  }
  rc = PvrRoadGetHistoryVolListForDevClass(t, names, count, &volumes);
  if (rc != 0) {
    tmAbort(t);
    release();
    if (volumes != nullptr) PK_FREE(volumes);
    OUT_DIAG("An error occured while quering the volume history. rc=%d.", rc);
    return 132;
  }
  tmAbort(t);  // nothing was changed
  release();
  *list = volumes;
  return 0;
}

namespace {
// Translates the library writers' codes into the ones returned from here: 0 stays 0, 142 becomes
// 45, 186 becomes 44, and other values collapse into 21.
int WriterResult(int rc) { return rc == 0 ? 0 : rc == 142 ? 45 : rc == 186 ? 44 : 21; }
}  // namespace

int pvrWriteLibs(tmTxnDesc* t, FILE* f, uint64_t* n) { return WriterResult(pvrlib::MmsWriteLibs(t, f, n)); }
int pvrWriteDrives(tmTxnDesc* t, FILE* f, uint64_t* n) { return WriterResult(pvrlib::MmsWriteDrives(t, f, n)); }
int pvrWriteLibInventory(tmTxnDesc* t, FILE* f, uint64_t* n) { return WriterResult(pvrlib::MmsWriteLibInventory(t, f, n)); }
