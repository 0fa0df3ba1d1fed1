// What the media moves (disaster-recovery moves, MOVE MEDIA, QUERY MEDIA)
// need of a device class and its library: a small cached record, tests of
// device and library types, the translation of media-management codes into
// the storage services' codes, and the list of EXTERNAL libraries whose
// batch of requests a command opened. See library/README.md ("Media
// moves").
#include <cstdio>
#include <cstring>

#include "device/pvr.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "kernel/wildcard.h"
#include "library/mm_int.h"

namespace {

constexpr const char* kSource = "pvrrvx";
constexpr int kNoMemory = 20;
constexpr int kFailed = 21;
constexpr int kLocked = 45;


}  // namespace

PvrDevLibDesc* pvrInitDevLibDescriptor() {
  auto* d = static_cast<PvrDevLibDesc*>(PK_ALLOC(sizeof(PvrDevLibDesc)));
  if (d == nullptr) {
    outMsgf(132, kSource, __LINE__, "Device Class and Library Descriptor", static_cast<int>(sizeof(PvrDevLibDesc)));
    return nullptr;
  }
  std::memset(d, 0, sizeof *d);
  return d;
}

int pvrGetDevClassAttrs(const char* className, PvrDevLibDesc* d) {
  if (className == nullptr || d == nullptr) return kFailed;
  int32_t classId = 0, devType = 0, twoSided = 0;
  char library[4100] = "", prefix[4100] = "", server[4100] = "";
  if (pvrGetDevClassAttribs(className, &classId, &devType, library, prefix, server, &twoSided) != 0) return kFailed;
  d->classId = classId;
  d->devType = devType == DEVTYPE_RETIRED_OLD ? DEVTYPE_RETIRED : devType;
  StrCopyCut(d->libName, sizeof d->libName, library);
  StrCopyCut(d->prefix, sizeof d->prefix, prefix);
  StrCopyCut(d->serverName, sizeof d->serverName, server);
  d->twoSided = twoSided;
  return 0;
}

int pvrDevTypeSupportLibrary(int devType) {
  return devType == 1 || devType == DEVTYPE_FILE || devType == DEVTYPE_SERVER ? 0 : 1;
}

int pvrDevTypeSupportedByRvx(const PvrDevLibDesc* d, int allowServer) {
  if (d == nullptr) return 0;
  if (d->devType == DEVTYPE_REMOVABLEFILE) return d->twoSided == 0 ? 1 : 0;
  if (d->devType == DEVTYPE_SERVER) return allowServer != 0 ? 1 : 0;
  return 1;
}

int pvrChkIfVolInLib(tmTxnDesc* t, const char* volumeName, PvrDevLibDesc* d, PvrExtLibEntry** batchList) {
  switch (MmsChkIfVolInLib(t, volumeName, d, batchList)) {
    case 0: return 0;
    case MMS_RC_NO_MEMORY: return kNoMemory;
    case MMS_RC_NO_UNIVERSE: return kLocked;
    case 189: return 24;
    default: return kFailed;
  }
}

int pvrIsACSLSLibType(int libType) { return libType == MMS_LIBTYPE_ACSLS ? 1 : 0; }

int pvrCheckoutLibVol(tmTxnDesc* t, const char* command, const char* library, char** volumeName, void* process,
                      int valueA, int valueB, const int32_t move[4], PvrExtLibEntry** batchList, char* message) {
  const int32_t none[4] = {0, 0, 0, 0};
  const int32_t* m = move != nullptr ? move : none;
  int rc = MmsCheckoutLibVol(t, command, library, volumeName, process, valueA, 0, valueB, m[1], m[2], m[3],
                             batchList, message);
  switch (rc) {
    case 0: return 0;
    case MMS_RC_NO_MEMORY: return kNoMemory;
    case MMS_RC_INTERNAL: return kFailed;
    case MMS_RC_LOG_FULL: return 22;
    case MMS_RC_NO_UNIVERSE: return kLocked;
    case 176: return 23;
    case 240: return 49;
    default:
      OUT_DIAG("An unexpected error occurred.  The error code is %d.\n", rc);
      return kFailed;
  }
}

int pvrGetLibType(tmTxnDesc* t, const char* library, int* exists, int* libType, int* manual) {
  int rc = MmsGetLibType(t, library, exists, libType, manual);
  if (rc == 0) return 0;
  return rc == MMS_RC_NO_UNIVERSE ? kLocked : kFailed;
}

int pvrDeviceTypeString(int devType, char* text) {
  if (text == nullptr) return 0;
  if (devType == DEVTYPE_REMOVABLEFILE) std::strcat(text, "TWOSIDED ");
  const char* name = PvrDevTypeString(devType);
  std::strcat(text, name != nullptr ? name : "");
  return 0;
}

int pvrAddEntryToExtLibList(const char* library, void* batch, int libType, PvrExtLibEntry** head) {
  if (head == nullptr) return kNoMemory;
  const char* name = library != nullptr ? library : "";
  const size_t size = sizeof(PvrExtLibEntry) + std::strlen(name) + 1;
  auto* e = static_cast<PvrExtLibEntry*>(PK_ALLOC(size));
  if (e == nullptr) {
    outMsgf(132, kSource, __LINE__, "extLibEntry", static_cast<int>(size));
    return kNoMemory;
  }
  std::memset(e, 0, size);
  e->batch = batch;
  e->libType = libType;
  e->libName = reinterpret_cast<char*>(e + 1);
  std::strcpy(e->libName, name);
  PvrExtLibEntry** at = head;
  while (*at != nullptr) at = &(*at)->next;
  *at = e;
  return 0;
}

int pvrIsExtBatchStartedForThisLib(PvrExtLibEntry* head, const char* library, PvrExtLibEntry** entry) {
  if (entry != nullptr) *entry = nullptr;
  if (library == nullptr) return 0;
  for (PvrExtLibEntry* e = head; e != nullptr; e = e->next) {
    if (Match(library, static_cast<int>(std::strlen(library)), e->libName, static_cast<int>(std::strlen(e->libName))) !=
        0) {
      if (entry != nullptr) *entry = e;
      return 1;
    }
  }
  return 0;
}

void pvrEndExtBatchLib(PvrExtLibEntry* head) {
  while (head != nullptr) {
    PvrExtLibEntry* next = head->next;
    if (head->libName[0] != '\0') {
      const MmsLibCallVector* row = MmsLibRow(head->libType);
      if (row != nullptr && row->BatchEnd != nullptr) row->BatchEnd(head->libName, head->batch);
    }
    PK_FREE(head);
    head = next;
  }
}
