// Device classes: the class descriptors and the class list, the two-phase
// define, update and delete, the rings of compatible classes with their
// latches, and the look-ups by id and name. The parameter parser is in
// device/pvr_devclass_parse.cpp. See device/README.md ("Device classes").
#include <algorithm>
#include <cstring>
#include <vector>

#include "device/pvr_int.h"
#include "kernel/out.h"
#include "kernel/strutil.h"
#include "kernel/tr.h"
#include "device/pvr_media.h"

namespace {

// Keeps the device classes in memory as descriptors, linked in one list and in circular rings of
// classes that PvrCompatibleDevclass accepts. Define and update work in two calls: the first
// builds a descriptor or an attribute record apart from the list, and the matching end call
// applies or discards it by its committed flag. Deletion drains the class's mount points, unlinks
// the class and then frees it. These changes run under the PVRV mutex, and a listed class is
// latched exclusive before its attributes change. Look-ups by name copy fields out under a shared
// latch.
constexpr int kInitialMpSlots = 8;

// Merges a record into a descriptor. A field changes only when its bit is set in the record's
// mask, but the device type is copied without asking for a bit, so callers must fill r->devType
// even when no DEVTYPE was given. The masks are OR-ed, so d->attrMask gathers what the define and
// later updates supplied.
void ApplyAttribs(pvrClassDesc* d, const DevClassAttrRecord* r) {
  d->attrMask |= r->attrMask;
  // Set before the fields below, because the format conversion and the library rule read the new
  // d->devType.
  d->devType = r->devType;
  const uint32_t m = r->attrMask;
  if (m & PvrAttrBit(PVR_ATTR_FORMAT)) {
    uint32_t converted = 0;
    // A format the conversion refuses becomes 0, the code FormatCode gives for DRIVE. The end call
    // that applies an update returns nothing, so it could not report an error to its caller.
    if (PvrConvertFormat(d->devType, static_cast<uint32_t>(r->format), &converted) != 0) {
      TRACE(TR_PVRCLASS, "Initializing format to DRIVE.\n");
      converted = 0;
    }
    d->format = static_cast<int32_t>(converted);
  }
  if (m & PvrAttrBit(PVR_ATTR_MOUNTWAIT)) d->mountWait = r->mountWait;
  if (m & PvrAttrBit(PVR_ATTR_MOUNTLIMIT)) d->mountLimit = r->mountLimit;
  if (m & PvrAttrBit(PVR_ATTR_MOUNTRETENTION)) d->mountRetention = r->mountRetention;
  if (m & PvrAttrBit(PVR_ATTR_ESTCAPACITY)) d->estCapacity = r->estCapacity;
  if (m & PvrAttrBit(PVR_ATTR_MAXCAPACITY)) d->maxCapacity = r->maxCapacity;
  if (m & PvrAttrBit(PVR_ATTR_PREFIX)) StrCopyCut(d->prefix, sizeof d->prefix, r->prefix);
  if (m & PvrAttrBit(PVR_ATTR_DRIVELETTER)) StrCopyCut(d->driveLetter, sizeof d->driveLetter, r->driveLetter);
  // An empty name is taken only by a FILE class. With library LIB1, an empty value clears the name
  // of a FILE class but leaves LIB1 on an LTO class.
  if ((m & PvrAttrBit(PVR_ATTR_LIBRARY)) && (r->library[0] != '\0' || d->devType == DEVTYPE_FILE))
    StrCopyCut(d->library, sizeof d->library, r->library);
  if (m & PvrAttrBit(PVR_ATTR_DIRECTORY)) StrCopyCut(d->directory, sizeof d->directory, r->directory);
  if (m & PvrAttrBit(PVR_ATTR_TWOSIDED)) d->twoSided = r->twoSided;
  if (m & PvrAttrBit(PVR_ATTR_SERVERNAME)) StrCopyCut(d->serverName, sizeof d->serverName, r->serverName);
  if (m & PvrAttrBit(PVR_ATTR_RETRYPERIOD)) d->retryPeriod = r->retryPeriod;
  if (m & PvrAttrBit(PVR_ATTR_RETRYINTERVAL)) d->retryInterval = r->retryInterval;
  if (m & PvrAttrBit(PVR_ATTR_SHARED)) d->shared = r->shared;
}

// The class must be out of the list and its ring first, unless all classes go together, or its
// neighbours would point at freed memory. The name needs no free of its own, as it lies in the
// descriptor's block.
void DestroyDesc(pvrClassDesc* d) {
  if (d == nullptr) return;
  pkDestroyCondition(&d->mpFreed);
  DestroyLatch(&d->latch);
  pkFreeTracked("mount point table", __LINE__, d->mpTable);
  pkFreeTracked("pvrclass", __LINE__, d);
}

DevClassAttrRecord* NewRecord() {
  auto* r = static_cast<DevClassAttrRecord*>(PK_ALLOC(sizeof(DevClassAttrRecord)));
  if (r == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "DevClassAttrRecord", static_cast<int>(sizeof(DevClassAttrRecord)));
    return nullptr;
  }
  // An empty attrMask makes ApplyAttribs leave alone every masked field that the extraction does
  // not fill.
  std::memset(r, 0, sizeof *r);
  return r;
}

// Links a class into the ring of the first compatible class in list order
// (skipping itself), or leaves it alone. PVRV mutex held; the class itself
// is latched by the caller when it is on the list.
void LinkIntoRing(pvrClassDesc* cls) {
  // A ring of one is also the result when nothing is compatible. An old ring must have been left
  // through UnlinkFromRing before, or its members would still lead here.
  cls->compatNext = cls;
  for (pvrClassDesc* c = pvrVars()->classList; c != nullptr; c = c->next) {
    // During an update cls is on the list and already latched exclusive by the caller, so it must
    // not be latched again here.
    if (c == cls) continue;
    pvr::LatchExclusive(c);
    bool compatible = PvrCompatibleDevclass(c, cls) != 0;
    if (compatible) {
      // Inserted right behind c: with a ring A, B and c = A, the order becomes A, cls, B and back
      // to A. One match is enough, since it brings in the whole ring.
      cls->compatNext = c->compatNext;
      c->compatNext = cls;
    }
    pvr::Unlatch(c);
    if (compatible) return;
  }
}

// The links go one way, so the predecessor is found by walking round; the ring must be closed for
// the loop to end. A class alone is its own predecessor and nothing changes.
void UnlinkFromRing(pvrClassDesc* cls) {
  pvrClassDesc* p = cls;
  while (p->compatNext != cls) p = p->compatNext;
  p->compatNext = cls->compatNext;
  cls->compatNext = cls;
}

void UnlinkFromList(pvrClassDesc* cls) {
  PVRV* v = pvrVars();
  if (cls->prev != nullptr) cls->prev->next = cls->next; else if (v->classList == cls) v->classList = cls->next;
  if (cls->next != nullptr) cls->next->prev = cls->prev;
  cls->prev = cls->next = nullptr;
}

// A class by name, read under its latch: fills the fields the callers ask.
template <typename F>
int WithClassByName(const char* name, F f) {
  // Since 0 stands for no such class, f has to return a non-zero value for callers to tell success
  // apart. It runs with the mutex and the shared latch held, so it should only copy fields.
  if (pvrVars() == nullptr || name == nullptr) return 0;
  pvr::VarsLock lock;
  pvrClassDesc* c = pvr::FindDevClassByName(name);
  if (c == nullptr) return 0;
  pvr::LatchShared(c);
  int result = f(c);
  pvr::Unlatch(c);
  return result;
}

}  // namespace

namespace pvr {

void LatchShared(pvrClassDesc* cls) {
  AcquireLatchSpecific(&cls->latch, LATCH_SHARED, &pvrVars()->mutex, "unknown pvrclass");
}
void LatchExclusive(pvrClassDesc* cls) {
  AcquireLatchSpecific(&cls->latch, LATCH_EXCLUSIVE, &pvrVars()->mutex, "unknown pvrclass");
}
void Unlatch(pvrClassDesc* cls) { ReleaseLatchSpecific(&cls->latch, "unknown pvrclass"); }

// The caller holds the mutex and the exclusive latch, and has both again on return, when the mount
// point count is 0. A pass that finds mpFreeWait at 0 only sets it and tests the count again; a
// pass that finds it set waits, then sets it for the next round.
void DrainClass(pvrClassDesc* cls) {
  while (cls->mpCount > 0) {
    if (cls->mpFreeWait != 0) {
      // The wait is given the mutex but not the latch, so the latch is dropped first; otherwise it
      // would stay held for the whole wait. The loop reads the count again afterwards, as a
      // wake-up does not prove that it is 0.
      Unlatch(cls);
      pkWaitCondition(&cls->mpFreed, &pvrVars()->mutex);
      LatchExclusive(cls);
    }
    cls->mpFreeWait = 1;
  }
}

pvrClassDesc* FindDevClassByName(const char* name) {
  for (pvrClassDesc* c = pvrVars()->classList; c != nullptr; c = c->next)
    if (std::strcmp(c->name, name) == 0) return c;
  return nullptr;
}

}  // namespace pvr

// ---------------------------------------------------------------------------
// Latches of a class or of its ring
// ---------------------------------------------------------------------------

namespace {
// Sorted by class id so that threads wanting the latches of one ring ask in the same order and do
// not each hold what the other waits for. A ring of classes 7, 3 and 5 gives 3, 5, 7.
std::vector<pvrClassDesc*> LatchSet(pvrClassDesc* cls, int thisClassOnly) {
  std::vector<pvrClassDesc*> set{cls};
  if (thisClassOnly == 0)
    for (pvrClassDesc* c = cls->compatNext; c != cls; c = c->compatNext) set.push_back(c);
  std::sort(set.begin(), set.end(), [](pvrClassDesc* a, pvrClassDesc* b) { return a->classId < b->classId; });
  return set;
}
}  // namespace

// Shared latches are waited for one after another, while exclusive ones are taken all or none: one
// refusal gives back those already taken before the thread sleeps.
void PvrGetDevClassLatches(pvrClassDesc* cls, int thisClassOnly, int exclusive, const char*, int) {
  for (;;) {
    // Built again on each try, because the ring may change while the mutex is released below.
    std::vector<pvrClassDesc*> set = LatchSet(cls, thisClassOnly);
    if (exclusive == 0) {
      for (pvrClassDesc* c : set) pvr::LatchShared(c);
      return;
    }
    size_t taken = 0;
    for (; taken < set.size(); ++taken)
      if (AcquireLatchSpecific(&set[taken]->latch, LATCH_EXCLUSIVE_NOWAIT, &pvrVars()->mutex,
                               "unknown pvrclass") == 0)
        break;
    if (taken == set.size()) return;
    // set[taken] is the class whose latch was refused, so only those before it are released. With
    // 3, 5, 7 and class 5 busy, taken is 1, class 3 is released and the delay is 50. The id is
    // read before the mutex is given up, as the class may be deleted after that.
    for (size_t i = 0; i < taken; ++i) pvr::Unlatch(set[i]);
    int delay = set[taken]->classId * 10;
    pkReleaseMutex(&pvrVars()->mutex);
    pkDelayThread(delay > 0 ? delay : 1);
    pkAcquireMutex(&pvrVars()->mutex);
  }
}

// Works out the set anew, so it needs the same thisClassOnly as the acquiring call and an
// unchanged ring, or it would release other latches than those taken.
void PvrReleaseDevClassLatches(pvrClassDesc* cls, int thisClassOnly, const char*, int) {
  for (pvrClassDesc* c : LatchSet(cls, thisClassOnly)) pvr::Unlatch(c);
}

// ---------------------------------------------------------------------------
// Define, update, delete
// ---------------------------------------------------------------------------

int pvrDefineDevClass(int32_t classId, const char* name, DevClassAttrib* items, int count, void** desc) {
  // Builds the descriptor off the list. Returns 21 for a missing argument or device type and 20
  // when memory runs out, with *desc null and earlier allocations freed. A finished descriptor
  // must go to pvrEndDefineDevClass, which links or frees it.
  if (desc != nullptr) *desc = nullptr;
  if (name == nullptr || desc == nullptr) return 21;
  int32_t devType = PvrFindDevTypeAttrib(items, count);
  if (devType < 0) return 21;
  DevClassAttrRecord* r = NewRecord();
  if (r == nullptr) return 20;
  r->devType = devType;
  StrCopyCut(r->className, sizeof r->className, name);
  PvrExtractAttribs(items, count, r, 1);
  // Written again so that the type found above, with the old retired code already folded, stands
  // whatever the extraction stored.
  r->devType = devType;

  const size_t tableSize = kInitialMpSlots * sizeof(pvrMountDesc*);
  auto** table = static_cast<pvrMountDesc**>(pkAllocTracked("mount point table", __LINE__, tableSize));
  if (table == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "mount point table", static_cast<int>(tableSize));
    PK_FREE(r);
    return 20;
  }
  std::memset(table, 0, tableSize);
  const size_t nameLength = std::strlen(name);
  // One block holds the descriptor and the name with its terminator; a name of 4 letters adds 5
  // bytes.
  const size_t size = sizeof(pvrClassDesc) + nameLength + 1;
  auto* d = static_cast<pvrClassDesc*>(pkAllocTracked("pvrclass", __LINE__, size));
  if (d == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "pvrClassDesc", static_cast<int>(size));
    pkFreeTracked("mount point table", __LINE__, table);
    PK_FREE(r);
    return 20;
  }
  std::memset(d, 0, size);
  d->compatNext = d;
  d->classId = classId;
  d->name = reinterpret_cast<char*>(d + 1);
  std::memcpy(d->name, name, nameLength + 1);
  // Defaults for attributes the command leaves out. They must come before ApplyAttribs, which
  // overwrites those given.
  d->devType = -1;
  d->mountLimit = PVR_MOUNTLIMIT_DRIVES;
  d->mountWait = 60;
  d->mountRetention = 60;
  d->retryInterval = 30;
  d->retryPeriod = 10;
  d->format = -1;
  std::strcpy(d->prefix, "ORVA");
  CreateLatch(&d->latch);
  pkCreateCondition(&d->mpFreed);
  d->mpFreeWait = 1;
  d->mpTableSize = kInitialMpSlots;
  d->mpTable = table;
  ApplyAttribs(d, r);
  PK_FREE(r);
  *desc = d;
  TRACE(TR_PVRCLASS, "Device class %d (%s) built, device type %d.\n", classId, name, d->devType);
  return 0;
}

// Takes over the descriptor whatever the outcome. A committed class joins a ring and goes to the
// front of the list, where later searches meet it first.
void pvrEndDefineDevClass(int32_t, void* descriptor, int committed) {
  auto* d = static_cast<pvrClassDesc*>(descriptor);
  if (d == nullptr) return;
  if (committed == 0 || pvrVars() == nullptr) {
    DestroyDesc(d);
    return;
  }
  pvr::VarsLock lock;
  LinkIntoRing(d);
  PVRV* v = pvrVars();
  d->prev = nullptr;
  d->next = v->classList;
  if (v->classList != nullptr) v->classList->prev = d;
  v->classList = d;
}

// Leaves the class itself untouched: the result is a separate record that pvrEndUpdateDevClass
// applies or drops, and frees. Returns 21 for an unknown class and 20 when memory runs out.
int pvrUpdateDevClass(int32_t classId, DevClassAttrib* items, int count, void** attrRecord) {
  if (attrRecord != nullptr) *attrRecord = nullptr;
  if (attrRecord == nullptr || pvrVars() == nullptr) return 21;
  int32_t devType;
  {
    pvr::VarsLock lock;
    pvrClassDesc* c = PvrFindActiveDevClass(classId);
    if (c == nullptr) {
      OUT_DIAG("Device class %d not found.~", classId);
      return 21;
    }
    pvr::LatchShared(c);
    devType = c->devType;
    pvr::Unlatch(c);
  }
  DevClassAttrRecord* r = NewRecord();
  if (r == nullptr) return 20;
  // Only a class of one of these types takes a DEVTYPE from the list; any other keeps its type.
  // The record gets the current type when none is given, as ApplyAttribs copies it every time.
  if (devType == DEVTYPE_RETIRED || devType == DEVTYPE_RETIRED_OLD || devType == DEVTYPE_GENERICTAPE) {
    int32_t given = PvrFindDevTypeAttrib(items, count);
    if (given >= 0) devType = given;
  }
  r->devType = devType;
  PvrExtractAttribs(items, count, r, 0);
  r->devType = devType;
  *attrRecord = r;
  return 0;
}

// Frees the record in every case, also after a rollback or when the class is gone.
void pvrEndUpdateDevClass(int32_t classId, void* attrRecord, int committed) {
  auto* r = static_cast<DevClassAttrRecord*>(attrRecord);
  if (pvrVars() != nullptr) {
    pvr::VarsLock lock;
    pvrClassDesc* c = FindDevClass(classId);
    if (c == nullptr) {
      OUT_DIAG("Device class %d not found.~", classId);
    } else if (committed != 0 && r != nullptr) {
      pvr::LatchExclusive(c);
      ApplyAttribs(c, r);
      // A new library or device type can end the compatibility that holds the class in its ring. A
      // class alone looks for a ring each time; one with company is tested against its next member
      // and, if that fails, leaves the ring and searches the list afresh.
      bool relink = c->compatNext == c;
      if (!relink) {
        pvrClassDesc* next = c->compatNext;
        pvr::LatchShared(next);
        relink = PvrCompatibleDevclass(c, next) == 0;
        pvr::Unlatch(next);
        if (relink) UnlinkFromRing(c);
      }
      if (relink) LinkIntoRing(c);
      pvr::Unlatch(c);
    }
  }
  if (r != nullptr) PK_FREE(r);
}

namespace {
// With the PVRV mutex held: the class of the id, latched exclusive, with its
// mount retention set to 0 and its mount points drained; null (after the
// diagnostic) when no class has the id.
pvrClassDesc* DrainLatched(int32_t classId) {
  pvrClassDesc* c = FindDevClass(classId);
  if (c == nullptr) {
    OUT_DIAG("Device class %d not found.~", classId);
    return nullptr;
  }
  pvr::LatchExclusive(c);
  c->mountRetention = 0;
  pvr::DrainClass(c);
  return c;
}
}  // namespace

// DrainLatched returns with the mutex and the latch held, and the class is unlinked before either
// is released. After that no search can reach it, which is why DestroyDesc comes last.
void pvrCommitDeleteDevClass(int32_t classId) {
  if (pvrVars() == nullptr) return;
  pvrClassDesc* c;
  {
    pvr::VarsLock lock;
    c = DrainLatched(classId);
    if (c == nullptr) return;
    UnlinkFromList(c);
    UnlinkFromRing(c);
    pvr::Unlatch(c);
  }
  DestroyDesc(c);
}

// The class stays on the list, with mount retention 0 and no mount points left when the drain
// ends.
void pvrWaitForDevClassMps(int32_t classId) {
  if (pvrVars() == nullptr) return;
  pvr::VarsLock lock;
  pvrClassDesc* c = DrainLatched(classId);
  if (c != nullptr) pvr::Unlatch(c);
}

// Takes no mutex or latch and drains nothing, so no other thread may be using the classes. The
// next pointer is read before DestroyDesc frees the class that holds it.
void PvrDestroyDevClasses() {
  PVRV* v = pvrVars();
  if (v == nullptr) return;
  pvrClassDesc* c = v->classList;
  v->classList = nullptr;
  while (c != nullptr) {
    pvrClassDesc* next = c->next;
    DestroyDesc(c);
    c = next;
  }
}

// Without a library name a class matches only its own id; otherwise the names must be equal.
// Within one library equal types match, OPTICAL and WORM match, and NAS matches any type but FILE:
// NAS with LTO gives 1, NAS with FILE 0, DLT with LTO 0. The order of the arguments does not
// matter.
int PvrCompatibleDevclass(const pvrClassDesc* a, const pvrClassDesc* b) {
  if (a == nullptr || b == nullptr) return 0;
  if (a->library[0] == '\0' || b->library[0] == '\0') return a->classId == b->classId ? 1 : 0;
  if (std::strcmp(a->library, b->library) != 0) return 0;
  if (a->devType == b->devType) return 1;
  auto opticalWorm = [](int x, int y) { return x == DEVTYPE_OPTICAL && y == DEVTYPE_WORM; };
  if (opticalWorm(a->devType, b->devType) || opticalWorm(b->devType, a->devType)) return 1;
  bool nas = a->devType == DEVTYPE_NAS || b->devType == DEVTYPE_NAS;
  bool file = a->devType == DEVTYPE_FILE || b->devType == DEVTYPE_FILE;
  return nas && !file ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Look-ups and tests
// ---------------------------------------------------------------------------

pvrClassDesc* FindDevClass(int32_t classId) {
  // Compares ids without latching, so a class latched exclusive elsewhere does not hold up the
  // search. The caller must hold the mutex and have checked that pvrVars() is not null.
  for (pvrClassDesc* c = pvrVars()->classList; c != nullptr; c = c->next)
    if (c->classId == classId) return c;
  return nullptr;
}

// The latch is released before the return, so the caller must keep the mutex and latch the class
// again to read its fields.
pvrClassDesc* PvrFindActiveDevClass(int32_t classId) {
  for (pvrClassDesc* c = pvrVars()->classList; c != nullptr; c = c->next) {
    pvr::LatchShared(c);
    bool found = c->classId == classId;
    pvr::Unlatch(c);
    if (found) return c;
  }
  return nullptr;
}

int32_t pvrTestActiveDevClass(const char* name) {
  return WithClassByName(name, [](pvrClassDesc* c) { return static_cast<int>(c->classId); });
}

// Each output may be null. Text is copied without a size, so a buffer must hold the class's whole
// field. On 21 nothing is written.
int pvrGetDevClassAttribs(const char* name, int32_t* classId, int32_t* devType, char* libraryOut, char* prefixOut,
                          char* serverNameOut, int32_t* twoSided) {
  int found = WithClassByName(name, [&](pvrClassDesc* c) {
    if (classId != nullptr) *classId = c->classId;
    if (devType != nullptr) *devType = c->devType == DEVTYPE_RETIRED_OLD ? DEVTYPE_RETIRED : c->devType;
    if (libraryOut != nullptr) std::strcpy(libraryOut, c->library);
    if (prefixOut != nullptr) std::strcpy(prefixOut, c->prefix);
    if (serverNameOut != nullptr) std::strcpy(serverNameOut, c->serverName);
    if (twoSided != nullptr) *twoSided = c->twoSided;
    return 1;
  });
  return found != 0 ? 0 : 21;
}

int pvrGetDevClassVolCapacity(const char* name, HiLo64* capacity) {
  int found = WithClassByName(name, [&](pvrClassDesc* c) {
    // Either half counts: 4G is hi 1 and lo 0, and a test of lo alone would miss it.
    bool estimated = c->estCapacity.hi != 0 || c->estCapacity.lo != 0;
    *capacity = estimated ? c->estCapacity : c->maxCapacity;
    return 1;
  });
  return found != 0 ? 0 : 21;
}

// Gives the class's numeric limit, or for DRIVES the library's drive count. DRIVES itself stays in
// *limit, with return code 0, when the class has no library, the library type cannot be read or it
// is EXTERNAL, RSM or SHARED, so callers must expect that value.
int pvrGetMountLimit(int32_t classId, int32_t* limit, const PvrRemoteSource* remoteSource) {
  if (limit == nullptr || pvrVars() == nullptr) return 21;
  int32_t mountLimit;
  int32_t devType;
  char library[31];
  {
    // The fields are copied so that the library layer is called after the latch and the mutex are
    // released.
    pvr::VarsLock lock;
    pvrClassDesc* c = PvrFindActiveDevClass(classId);
    if (c == nullptr) return 21;
    pvr::LatchShared(c);
    mountLimit = c->mountLimit;
    devType = c->devType;
    std::strcpy(library, c->library);
    pvr::Unlatch(c);
  }
  *limit = mountLimit;
  if (mountLimit != PVR_MOUNTLIMIT_DRIVES || library[0] == '\0') return 0;
  int libType = -1;
  if (pvr::Library().libraryType(library, &libType) != 0) return 0;
  if (libType == MMS_LIBTYPE_EXTERNAL || libType == MMS_LIBTYPE_RSM || libType == MMS_LIBTYPE_SHARED) return 0;
  int count = 0;
  int rc = pvr::Library().availableDrives(library, devType, &count, remoteSource);
  if (rc != 0) {
    // A failed count is the library layer's code, never a limit of 0 with 0.
    *limit = 0;
    return rc;
  }
  *limit = count;
  return 0;
}

// Class id 0 answers "no server" with code 0 before any look-up, even if a name is given.
// Otherwise a non-empty name takes precedence over the id, and 30 means no such class.
int pvrGetServerName(const char* name, int32_t classId, int* isServer, char* serverNameOut) {
  if (isServer != nullptr) *isServer = 0;
  if (classId == 0) return 0;
  if (pvrVars() == nullptr) return 30;
  pvr::VarsLock lock;
  pvrClassDesc* c = name != nullptr && name[0] != '\0' ? pvr::FindDevClassByName(name) : FindDevClass(classId);
  if (c == nullptr) return 30;
  pvr::LatchShared(c);
  if (c->devType == DEVTYPE_SERVER) {
    if (isServer != nullptr) *isServer = 1;
    if (serverNameOut != nullptr) std::strcpy(serverNameOut, c->serverName);
  }
  pvr::Unlatch(c);
  return 0;
}

int pvrClassSupportsInputScratch(int32_t classId, int* yes) {
  if (yes == nullptr || pvrVars() == nullptr) return 21;
  pvr::VarsLock lock;
  pvrClassDesc* c = FindDevClass(classId);
  if (c == nullptr) return 21;
  *yes = c->devType == DEVTYPE_CARTRIDGE ? 1 : 0;
  return 0;
}

namespace {
// A failed look-up becomes -1, so the tests below treat an unknown name like a type they do not
// list.
int DevTypeOf(const char* name) {
  int32_t t = -1;
  return pvrGetDevClassAttribs(name, nullptr, &t, nullptr, nullptr, nullptr, nullptr) == 0 ? t : -1;
}
}  // namespace

int pvrTestNasDevType(const char* name) { return DevTypeOf(name) == DEVTYPE_NAS ? 1 : 0; }
int pvrTestServerDevType(const char* name) { return DevTypeOf(name) == DEVTYPE_SERVER ? 1 : 0; }
int pvrIs6720DevClass(const char* name) { return DevTypeOf(name) == DEVTYPE_6720 ? 1 : 0; }
int pvrIsOpticalWormDevClass(const char* name) {
  int t = DevTypeOf(name);
  return t == DEVTYPE_OPTICAL || t == DEVTYPE_WORM || t == DEVTYPE_WORM12 || t == DEVTYPE_WORM14 ? 1 : 0;
}
// OPTICAL is not among the types refused here, unlike in the test above, and an unknown name
// answers 1.
int pvrTestDevClassReclaim(const char* name) {
  int t = DevTypeOf(name);
  return t == DEVTYPE_WORM || t == DEVTYPE_WORM12 || t == DEVTYPE_WORM14 ? 0 : 1;
}

int pvrSERVERClassDefined(void*, int* yes) {
  if (yes == nullptr) return 21;
  *yes = 0;
  if (pvrVars() == nullptr) return 0;
  pvr::VarsLock lock;
  for (pvrClassDesc* c = pvrVars()->classList; c != nullptr; c = c->next)
    if (c->devType == DEVTYPE_SERVER) *yes = 1;
  return 0;
}

int pvrIsServerInUse(void*, int* yes, const char* serverName) {
  if (yes == nullptr || serverName == nullptr) return 21;
  *yes = 0;
  if (pvrVars() != nullptr) {
    pvr::VarsLock lock;
    for (pvrClassDesc* c = pvrVars()->classList; c != nullptr; c = c->next)
      if (c->devType == DEVTYPE_SERVER && std::strcmp(c->serverName, serverName) == 0) *yes = 1;
  }
  // Asked only when no SERVER class names the server, and after the mutex has been released.
  if (*yes == 0) *yes = pvrlib::MmsServerInUse(serverName) != 0 ? 1 : 0;
  return 0;
}

// ---------------------------------------------------------------------------
// Attribute lists
// ---------------------------------------------------------------------------

int32_t PvrFindDevTypeAttrib(const DevClassAttrib* items, int count) {
  // The first DEVTYPE item with a 4-byte value counts; malformed ones are passed over, and -1
  // means none was found.
  if (items == nullptr) return -1;
  for (int i = 0; i < count; ++i) {
    if (items[i].index != PVR_ATTR_DEVTYPE || items[i].value == nullptr || items[i].length != 4) continue;
    int32_t t;
    std::memcpy(&t, items[i].value, 4);
    return t == DEVTYPE_RETIRED_OLD ? DEVTYPE_RETIRED : t;
  }
  return -1;
}

const char* AttribString(int index) {
  // The position is the attribute index, so the order must follow the PVR_ATTR_ numbers.
  static const char* const kNames[] = {"?",          "DEVTYPE",        "FORMAT",      "MOUNTWAIT",
                                       "MOUNTLIMIT", "MOUNTRETENTION", "ESTCAPACITY", "MAXCAPACITY",
                                       "PREFIX",     "DRIVELETTER",    "LIBRARY",     "DIRECTORY",
                                       "TWOSIDED",   "SERVERNAME",     "RETRYPERIOD", "RETRYINTERVAL",
                                       "SHARED"};
  return index >= 1 && index <= 16 ? kNames[index] : "?";
}

// Reverses the bytes of numeric values in place, so a second call undoes the first. Text has no
// byte order and is left alone. A bad index or length stops with 21, and the items before it stay
// converted.
int pvrConvDevClassAttribs(DevClassAttrib* items, int count) {
  for (int i = 0; items != nullptr && i < count; ++i) {
    DevClassAttrib& a = items[i];
    if (a.index > 16 || a.index < 0) {
      OUT_DIAG("Unknown attribute index - %d~", a.index);
      return 21;
    }
    if (a.index == 0) continue;
    bool text = (a.index >= PVR_ATTR_PREFIX && a.index <= PVR_ATTR_DIRECTORY) || a.index == PVR_ATTR_SERVERNAME;
    if (text) continue;
    unsigned char* p = a.value;
    // Reversing all eight bytes does both steps: 00 00 00 01 00 00 00 02 becomes 02 00 00 00 01 00
    // 00 00.
    if (a.index == PVR_ATTR_ESTCAPACITY || a.index == PVR_ATTR_MAXCAPACITY) {
      if (a.length != 8) {
        OUT_DIAG("Device class attribute index:%d is length:%d not 8 as expected.~", a.index, a.length);
        return 21;
      }
      // Each word swapped, and the two words exchanged.
      std::reverse(p, p + 8);
      continue;
    }
    if (a.length != 4) {
      OUT_DIAG("Device class attribute index:%d is length:%d not 4 as expected.~", a.index, a.length);
      return 21;
    }
    std::reverse(p, p + 4);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The library manager's class for a library client's mount
// ---------------------------------------------------------------------------

int PvrShareFindDevClass(pvrClassDesc** out, const char* className, const char* library, int devType, int format) {
  // Tries the named class first, then all classes of the library. Returns 46 when none fits and 21
  // for a missing argument or a class that vanished between two look-ups.
  if (out == nullptr || library == nullptr || pvrVars() == nullptr) return 21;
  *out = nullptr;
  devType = PvrConvertIfOpenFormat(devType);
  int32_t id = 0;
  if (className != nullptr &&
      pvrGetDevClassAttribs(className, &id, nullptr, nullptr, nullptr, nullptr, nullptr) == 0) {
    // The mutex was released after the look-up by name, so the class is searched again by id and
    // may be gone.
    pvr::VarsLock lock;
    pvrClassDesc* c = PvrFindActiveDevClass(id);
    if (c == nullptr) {
      OUT_DIAG("Unable to find device class %d %s.\n", id, className);
      return 21;
    }
    pvr::LatchShared(c);
    // A class with format 0, which is DRIVE, accepts any requested format.
    bool fits = std::strcmp(c->library, library) == 0 && c->devType == devType &&
                (c->format == format || c->format == 0);
    pvr::Unlatch(c);
    if (fits) {
      *out = c;
      return 0;
    }
    TRACE(TR_PVRMP, "Devclass %s parameters do not match with server.\n", className);
  }
  TRACE(TR_PVRMP, "Devclass %s not found seeing if different name.\n", className != nullptr ? className : "");
  int count = 0;
  int32_t* ids = nullptr;
  if (pvrGetLibraryDevClasses(library, &count, &ids) != 0 || count == 0) {
    if (ids != nullptr) PK_FREE(ids);
    outMountMsgf(8922, library);
    return 46;
  }
  int rc = 46;
  {
    pvr::VarsLock lock;
    pvrClassDesc* sameType = nullptr;
    pvrClassDesc* generic = nullptr;
    pvrClassDesc* first = nullptr;
    for (int i = 0; i < count && rc != 21; ++i) {
      pvrClassDesc* c = PvrFindActiveDevClass(ids[i]);
      if (c == nullptr) {
        OUT_DIAG("Unable to find device class %d.\n", ids[i]);
        rc = 21;
        break;
      }
      pvr::LatchShared(c);
      int folded = PvrConvertIfOpenFormat(c->devType);
      if (first == nullptr) first = c;
      if (sameType == nullptr && folded == devType && c->format == format) sameType = c;
      if (generic == nullptr && folded == DEVTYPE_GENERICTAPE) generic = c;
      pvr::Unlatch(c);
    }
    if (rc != 21) {
      // The folded type with the exact format wins, then a GENERICTAPE class; only a request for
      // GENERICTAPE falls back on the library's first class. With classes 4 (LTO) and 6
      // (GENERICTAPE), a DLT request gets 6.
      pvrClassDesc* chosen = sameType != nullptr ? sameType : generic;
      if (chosen == nullptr && devType == DEVTYPE_GENERICTAPE) chosen = first;
      if (chosen != nullptr) {
        *out = chosen;
        rc = 0;
      }
    }
  }
  PK_FREE(ids);
  return rc;
}
