// SAN discovery: the Fibre Channel adapters of this machine are asked,
// through the platform's adapter functions and the loaded adapter library's
// function table, which SCSI devices they see; each is identified by
// INQUIRY. The lists serve QUERY SAN, the SQL table SAN, the look-up of a
// SCSI data mover's address and the checks of the discovery thread.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "contract/adm.h"
#include "contract/adm_calls.h"
#include "san/ps_hba.h"
#include "kernel/date.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "san/na.h"
#include "san/na_int.h"

namespace {

constexpr int kTries = 30;
constexpr int kTryDelayMs = 500;
constexpr int kUnidentified = 31;
constexpr int kInquirySize = 256;
constexpr int kSerialMax = 64;

// The mapping record for `count` entries: 296 bytes each and 300 more.
size_t MappingSize(uint32_t count) { return static_cast<size_t>(count) * sizeof(HbaFcpMappingEntry) + 300; }
uint32_t MappingRoom(size_t size) {
  return static_cast<uint32_t>((size - offsetof(HbaFcpTargetMapping, entry)) / sizeof(HbaFcpMappingEntry));
}

// Copies `length` bytes of a device's answer into `out` (size bytes) with
// the blanks around it stripped; stops at a NUL.
void Stripped(char* out, size_t size, const uint8_t* text, size_t length) {
  size_t n = strnlen(reinterpret_cast<const char*>(text), length);
  size_t start = 0;
  while (start < n && text[start] == ' ') ++start;
  while (n > start && text[n - 1] == ' ') --n;
  size_t copy = n - start < size - 1 ? n - start : size - 1;
  std::memcpy(out, text + start, copy);
  out[copy] = '\0';
}

bool WwnFromString(const char* text, HbaWwn* wwn) {
  if (std::strlen(text) != 16) return false;
  for (int i = 0; i < 8; ++i) {
    char pair[3] = {text[2 * i], text[2 * i + 1], '\0'};
    char* end = nullptr;
    wwn->wwn[i] = static_cast<uint8_t>(std::strtoul(pair, &end, 16));
    if (end != pair + 2) return false;
  }
  return true;
}

uint32_t First32(const HbaWwn& w) {
  return (static_cast<uint32_t>(w.wwn[0]) << 24) | (w.wwn[1] << 16) | (w.wwn[2] << 8) | w.wwn[3];
}

// The number in the last three characters of a device name.
int PortNumber(const char* osDeviceName) {
  size_t n = std::strlen(osDeviceName);
  const char* tail = osDeviceName + (n > 3 ? n - 3 : 0);
  int value = 0;
  for (const char* p = tail; *p != '\0'; ++p)
    if (std::isdigit(static_cast<unsigned char>(*p))) value = value * 10 + (*p - '0');
  return value;
}

// The VPD page 80h text of the device, at most 64 characters of what the
// device answered, blanks stripped; empty when the page cannot be read.
void GetSerialNumber(HbaTable table, uint32_t handle, const HbaWwn& wwn, uint64_t fcpLun, naSanInfo* d) {
  uint8_t page[kInquirySize] = {};
  uint8_t sense[kInquirySize] = {};
  d->serial[0] = '\0';
  if (psSendScsiInquiry(table, handle, wwn, fcpLun, 0x80, page, sizeof page, sense, sizeof sense) != 0) return;
  size_t length = page[3];
  if (length > kSerialMax) length = kSerialMax;
  if (length > sizeof page - 4) length = sizeof page - 4;
  Stripped(d->serial, sizeof d->serial, page + 4, length);
}

void IsDatamover(naSanInfo* d) {
  int engine = 0;
  uint32_t capabilities[11] = {};
  if (sfQueryEngine(d->scsiPort, d->scsiBus, d->scsiTarget, d->lun, &engine, capabilities) == 0 && engine != 0) {
    d->isDataMover = 1;
    std::memcpy(d->engineCapabilities, capabilities, sizeof capabilities);
  }
}

void GetIdentifyingData(HbaTable table, uint32_t handle, naSanInfo* d) {
  HbaWwn wwn{};
  WwnFromString(d->portWwn, &wwn);
  const uint64_t fcpLun = static_cast<uint64_t>(static_cast<uint32_t>(d->lun)) << 8;
  uint8_t data[kInquirySize] = {};
  uint8_t sense[kInquirySize] = {};
  uint32_t rc = psSendScsiInquiry(table, handle, wwn, fcpLun, 0, data, sizeof data, sense, sizeof sense);
  if (rc != 0) {
    TRACE(TR_NACONFIG, "Getting inquiry data failed for device wwn %08X lun %d, rc = %d\n", First32(wwn), d->lun,
          static_cast<int>(rc));
    return;
  }
  d->deviceType = data[0] & 0x1F;
  Stripped(d->vendor, sizeof d->vendor, data + 8, 8);
  Stripped(d->product, sizeof d->product, data + 16, 16);
  char name[65] = "";
  if (psGetDeviceName(d->scsiPort, d->scsiBus, d->scsiTarget, d->lun, name) == 0) StrCopyCut(d->deviceName, sizeof d->deviceName, name);
  GetSerialNumber(table, handle, wwn, fcpLun, d);
  IsDatamover(d);
}

naSanInfo* CreateSanDesc() {
  auto* d = static_cast<naSanInfo*>(PK_ALLOC(sizeof(naSanInfo)));
  if (d == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "naSanInfo", static_cast<int>(sizeof(naSanInfo)));
    return nullptr;
  }
  std::memset(d, 0, sizeof *d);
  d->version = 1;
  d->deviceType = kUnidentified;
  return d;
}

// The target mapping of a port with room for `ports` ports, asked of the
// HBA: null after message 132, else the mapping with the room it had in
// *room and the HBA's answer in *rc.
HbaFcpTargetMapping* AskMapping(HbaTable table, uint32_t handle, uint32_t ports, uint32_t* room, uint32_t* rc) {
  const size_t size = MappingSize(ports);
  auto* mapping = static_cast<HbaFcpTargetMapping*>(PK_ALLOC(size));
  if (mapping == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "HBA_FCPTARGETMAPPING", static_cast<int>(size));
    return nullptr;
  }
  std::memset(mapping, 0, size);
  *room = MappingRoom(size);
  mapping->NumberOfEntries = *room;
  *rc = psGetFCPTargetMapping(table, handle, mapping, *room);
  return mapping;
}

// The devices of one port, appended after `*tail`.
int GetAddresses(HbaTable table, uint32_t handle, const HbaPortAttributes& port, naSanInfo** list,
                 naSanInfo** tail) {
  uint32_t room = 0, rc = 0;
  HbaFcpTargetMapping* mapping = AskMapping(table, handle, port.NumberofDiscoveredPorts, &room, &rc);
  if (mapping == nullptr) return NA_SAN_RC_NO_MEMORY;
  while (rc == HBA_STATUS_MORE_DATA && mapping->NumberOfEntries != room) {
    const uint32_t wanted = mapping->NumberOfEntries;
    TRACE(TR_NACONFIG, "Get target mapping found more devices, %d\n", static_cast<int>(wanted));
    PK_FREE(mapping);
    mapping = AskMapping(table, handle, wanted, &room, &rc);
    if (mapping == nullptr) return NA_SAN_RC_NO_MEMORY;
  }
  if (rc != HBA_STATUS_OK) {
    TRACE(TR_NACONFIG, "Get FC target mapping failed, rc = %d\n", static_cast<int>(rc));
    OUT_DIAG("Getting FC taget mapping failed, rc=%d~", static_cast<int>(rc));
    PK_FREE(mapping);
    return NA_SAN_RC_FAILED;
  }
  // Only the entries there was room for are read.
  const uint32_t count = mapping->NumberOfEntries < room ? mapping->NumberOfEntries : room;
  TRACE(TR_NACONFIG, "Number of mapping entries is %d\n", static_cast<int>(mapping->NumberOfEntries));
  int result = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const HbaFcpMappingEntry& e = mapping->entry[i];
    naSanInfo* d = CreateSanDesc();
    if (d == nullptr) {
      result = NA_SAN_RC_NO_MEMORY;
      break;
    }
    d->lun = static_cast<int32_t>(e.osLun);
    d->scsiBus = static_cast<int32_t>(e.scsiBus);
    d->scsiTarget = static_cast<int32_t>(e.scsiTarget);
    d->scsiPort = PortNumber(port.OSDeviceName);
    d->fcId = static_cast<int32_t>(e.fcId);
    ConvertWWNtoString(e.nodeWwn.wwn, d->nodeWwn);
    ConvertWWNtoString(e.portWwn.wwn, d->portWwn);
    d->fromMapping = 1;
    if (*tail != nullptr) (*tail)->next = d;
    else *list = d;
    *tail = d;
    GetIdentifyingData(table, handle, d);
  }
  PK_FREE(mapping);
  return result;
}

// Takes the discovery for this caller: false after 30 tries.
bool TakeDiscovery(naVars* v) {
  for (int i = 0; i < kTries; ++i) {
    pkAcquireMutex(&v->discoveryMutex);
    if (v->discoveryBusy == 0) {
      v->discoveryBusy = 1;
      pkReleaseMutex(&v->discoveryMutex);
      return true;
    }
    pkReleaseMutex(&v->discoveryMutex);
    pkYieldThread();
    pkDelayThread(kTryDelayMs);
  }
  return false;
}

void GiveDiscovery(naVars* v) {
  pkAcquireMutex(&v->discoveryMutex);
  v->discoveryBusy = 0;
  pkReleaseMutex(&v->discoveryMutex);
}

bool SameText(const char* a, const char* b) { return a[0] != '\0' && strcasecmp(a, b) == 0; }

}  // namespace

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

void ConvertWWNtoString(const uint8_t wwn[8], char* text) {
  for (int i = 0; i < 8; ++i) std::snprintf(text + 2 * i, 3, "%02X", wwn[i]);
}

int CompareWWN(const uint32_t wwn[2], const char* text) {
  char printed[17];
  std::snprintf(printed, sizeof printed, "%08X%08X", wwn[0], wwn[1]);
  return text != nullptr && strcasecmp(printed, text) == 0 ? 1 : 0;
}

void InitializeFuncs(void** table) {
  if (table != nullptr) std::memset(table, 0, HBA_FUNCTION_COUNT * sizeof(void*));
}

const char* NaSanTypeText(int deviceType, char* buffer, int size) {
  int number = 23774;
  switch (deviceType) {
    case 0: number = 23770; break;
    case 1: number = 23771; break;
    case 8: number = 23772; break;
    case 12: number = 23773; break;
    default: break;
  }
  char text[OUT_MAX_MESSAGE + 1] = "";
  if (number == 23774) outFmtMsgf(text, number, deviceType);
  else outFmtMsgf(text, number);
  std::snprintf(buffer, static_cast<size_t>(size), "%s", text);
  return buffer;
}

// ---------------------------------------------------------------------------
// Discovery
// ---------------------------------------------------------------------------

int naDiscoverDevices(void* const* hbaFunctions, naSanInfo** list) {
  if (list == nullptr) return NA_SAN_RC_FAILED;
  if (hbaFunctions == nullptr || hbaFunctions[HBA_FN_LOADLIBRARY] == nullptr) {
    TRACE(TR_NACONFIG, "Function pointer is NULL\n");
    return 0;
  }
  if (*list != nullptr) {
    TRACE(TR_NACONFIG, "SanInfo Pointer not NULL!\n");
    return NA_SAN_RC_FAILED;
  }
  naVars* v = NaGetVars();
  if (v == nullptr) return 0;
  if (!TakeDiscovery(v)) return NA_SAN_RC_BUSY;

  uint32_t rc = psLoadFCLib(hbaFunctions);
  if (rc != HBA_STATUS_OK) {
    TRACE(TR_NACONFIG, "Loading OEM common dll failed, rc = %d\n", static_cast<int>(rc));
    GiveDiscovery(v);
    return 0;
  }
  int result = 0;
  uint32_t adapters = 0;
  rc = psGetNumFCAdpt(hbaFunctions, &adapters);
  if (rc != HBA_STATUS_OK) {
    TRACE(TR_NACONFIG, "Getting adapter count failed with rc = %d\n", static_cast<int>(rc));
    adapters = 0;
  } else {
    TRACE(TR_NACONFIG, "Found %d adapters\n", static_cast<int>(adapters));
  }
  naSanInfo* tail = nullptr;
  for (uint32_t a = 0; a < adapters; ++a) {
    char name[256] = "";
    rc = psGetFCAdptName(hbaFunctions, a, name);
    if (rc != HBA_STATUS_OK) {
      OUT_DIAG("Get Adapter Name failed, rc=%d~", static_cast<int>(rc));
      result = NA_SAN_RC_FAILED;
      continue;
    }
    uint32_t handle = 0;
    if (psOpenFCAdpt(hbaFunctions, name, &handle) != HBA_STATUS_OK) {
      OUT_DIAG("Open Adapter failed for adapter %s~", name);
      continue;
    }
    TRACE(TR_NACONFIG, "Adapter %s opened with handle %d\n", name, static_cast<int>(handle));
    auto* attributes = static_cast<HbaAdapterAttributes*>(PK_ALLOC(sizeof(HbaAdapterAttributes)));
    auto* port = static_cast<HbaPortAttributes*>(PK_ALLOC(sizeof(HbaPortAttributes)));
    if (attributes == nullptr || port == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "HBA_ADAPTERATTRIBUTES", static_cast<int>(sizeof(HbaAdapterAttributes)));
      result = NA_SAN_RC_NO_MEMORY;
    } else {
      std::memset(attributes, 0, sizeof *attributes);
      rc = psGetFCAdptAttr(hbaFunctions, handle, attributes);
      if (rc != HBA_STATUS_OK) {
        TRACE(TR_NACONFIG, "Get adapter attributes failed, rc = %d\n", static_cast<int>(rc));
        OUT_DIAG("Getting adapter attributes failed, rc=%d~", static_cast<int>(rc));
        result = NA_SAN_RC_FAILED;
      } else {
        TRACE(TR_NACONFIG, "Found %d FC ports on adapter %d\n", static_cast<int>(attributes->NumberOfPorts),
              static_cast<int>(a));
        for (uint32_t p = 0; p < attributes->NumberOfPorts; ++p) {
          std::memset(port, 0, sizeof *port);
          rc = psGetFCPortAttr(hbaFunctions, handle, p, port);
          if (rc != HBA_STATUS_OK) {
            TRACE(TR_NACONFIG, "Get Port attributes failed, rc = %d\n", static_cast<int>(rc));
            OUT_DIAG("Getting port attributes failed, rc=%d~", static_cast<int>(rc));
            result = NA_SAN_RC_FAILED;
            continue;
          }
          TRACE(TR_NACONFIG, "Found %d FC devices on port %d\n", static_cast<int>(port->NumberofDiscoveredPorts),
                static_cast<int>(p));
          result = GetAddresses(hbaFunctions, handle, *port, list, &tail);
          if (result == NA_SAN_RC_NO_MEMORY) break;
        }
      }
    }
    if (attributes != nullptr) PK_FREE(attributes);
    if (port != nullptr) PK_FREE(port);
    psCloseFCAdpt(hbaFunctions, handle);
    if (result == NA_SAN_RC_NO_MEMORY) break;
  }
  psFreeFCLib(hbaFunctions);
  GiveDiscovery(v);
  return result;
}

void naReleaseSanDesc(naSanInfo** list) {
  if (list == nullptr) return;
  while (naSanInfo* d = *list) {
    *list = d->next;
    PK_FREE(d);
  }
}

int GetSANList(naSanInfo** list) {
  naVars* v = NaGetVars();
  int rc = naDiscoverDevices(v != nullptr ? v->hbaFunctions : nullptr, list);
  if (rc == NA_SAN_RC_BUSY) {
    outMsgf(1745);
  } else if (rc != 0) {
    OUT_DIAG("~Error %d trying to determine SAN configuration\n", rc);
  }
  if (rc != 0) naReleaseSanDesc(list);
  return rc;
}

int NaFindDMScsiAddr(const NaMoverAttr* mover, int32_t* port, int32_t* bus, int32_t* target, int32_t* lun,
                     uint32_t* capabilities) {
  if (mover == nullptr) return NA_SAN_RC_NOT_FOUND;
  naSanInfo* list = nullptr;
  int rc = GetSANList(&list);
  if (rc != 0) return rc;
  rc = NA_SAN_RC_NOT_FOUND;
  for (naSanInfo* d = list; d != nullptr; d = d->next) {
    if (d->isDataMover != 1 || !SameText(mover->serial, d->serial)) continue;
    if (port != nullptr) *port = d->scsiPort;
    if (bus != nullptr) *bus = d->scsiBus;
    if (target != nullptr) *target = d->scsiTarget;
    if (lun != nullptr) *lun = d->lun;
    if (capabilities != nullptr) std::memcpy(capabilities, d->engineCapabilities, sizeof d->engineCapabilities);
    rc = 0;
    break;
  }
  naReleaseSanDesc(&list);
  return rc;
}

// ---------------------------------------------------------------------------
// The LUN scan of a gateway
// ---------------------------------------------------------------------------

int FindDevices(void* const* table, uint32_t handle, naSanInfo* gateway) {
  if (table == nullptr || gateway == nullptr) return NA_SAN_RC_FAILED;
  auto report = reinterpret_cast<HbaSendReportLunsFn>(table[HBA_FN_SENDREPORTLUNS]);
  auto inquiry = reinterpret_cast<HbaSendScsiInquiryFn>(table[HBA_FN_SENDSCSIINQUIRY]);
  if (report == nullptr || inquiry == nullptr) return NA_SAN_RC_FAILED;
  HbaWwn wwn{};
  WwnFromString(gateway->portWwn, &wwn);
  uint8_t answer[kInquirySize] = {};
  uint8_t sense[kInquirySize] = {};
  int luns = 1;
  uint32_t rc = report(handle, wwn, answer, sizeof answer, sense, sizeof sense);
  if (rc == 0) {
    luns = ((answer[2] << 8) | answer[3]) / 8;
    TRACE(TR_NACONFIG, "WWN %s reported %d Luns.\n", gateway->portWwn, luns);
  } else {
    TRACE(TR_NACONFIG, "Report Luns failed for device wwn %s, rc = %d.\n", gateway->portWwn, static_cast<int>(rc));
  }
  const std::string product = gateway->product;
  if (product.rfind("SAN Gateway", 0) == 0 || product.rfind("Gateway", 0) == 0 ||
      product.rfind("Scalar SNC", 0) == 0 || (std::strcmp(gateway->vendor, "HMZ") == 0 && product == "6947"))
    luns = 32;
  naSanInfo* previous = gateway;
  for (int lun = 1; lun < luns; ++lun) {
    const uint64_t fcpLun = static_cast<uint64_t>(lun) << 8;
    uint8_t data[kInquirySize] = {};
    rc = inquiry(handle, wwn, fcpLun, 0, 0, data, sizeof data, sense, sizeof sense);
    if (rc != 0) {
      TRACE(TR_NACONFIG, "SCSI Inquiry for standard page failed for lun %d, rc = %d\n", lun, static_cast<int>(rc));
      continue;
    }
    if ((data[0] & 0x1F) == 0x1F) continue;
    naSanInfo* d = CreateSanDesc();
    if (d == nullptr) return NA_SAN_RC_NO_MEMORY;
    d->parent = gateway;
    d->scsiPort = gateway->scsiPort;
    d->scsiBus = gateway->scsiBus;
    d->scsiTarget = gateway->scsiTarget;
    StrCopyCut(d->nodeWwn, sizeof d->nodeWwn, gateway->nodeWwn);
    StrCopyCut(d->portWwn, sizeof d->portWwn, gateway->portWwn);
    d->lun = lun;
    d->deviceType = data[0] & 0x1F;
    Stripped(d->vendor, sizeof d->vendor, data + 8, 8);
    Stripped(d->product, sizeof d->product, data + 16, 16);
    char name[65] = "";
    if (psGetDeviceName(d->scsiPort, d->scsiBus, d->scsiTarget, d->lun, name) == 0)
      StrCopyCut(d->deviceName, sizeof d->deviceName, name);
    GetSerialNumber(table, handle, wwn, fcpLun, d);
    d->next = previous->next;
    previous->next = d;
    previous = d;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The checks of the discovery thread
// ---------------------------------------------------------------------------

int CheckDataMovers(naSanInfo* list) {
  naVars* v = NaGetVars();
  if (v == nullptr) return 0;
  int changed = 0;
  pkAcquireMutex(&v->mutex);
  for (narEngineAdr* m = v->movers; m != nullptr; m = m->next) {
    if (m->attr.type != NA_DM_SCSI) continue;
    naSanInfo* found = nullptr;
    bool bySerial = false;
    for (naSanInfo* d = list; d != nullptr && found == nullptr; d = d->next) {
      if (d->isDataMover != 1) continue;
      if (SameText(m->attr.serial, d->serial)) {
        found = d;
        bySerial = true;
      } else if (SameText(m->attr.wwn, d->nodeWwn) || SameText(m->attr.wwn, d->portWwn)) {
        found = d;
      }
    }
    if (found == nullptr) {
      if (m->attr.online != 0) {
        outMsgf(1747, m->attr.name);
        m->attr.online = 0;
        changed = 1;
      }
      continue;
    }
    found->matched = 1;
    if (bySerial && strcasecmp(m->attr.wwn, found->nodeWwn) != 0 && strcasecmp(m->attr.wwn, found->portWwn) != 0) {
      StrCopyCut(m->attr.wwn, sizeof m->attr.wwn, found->portWwn);
      changed = 1;
    }
    if (m->port != found->scsiPort || m->bus != found->scsiBus || m->target != found->scsiTarget ||
        m->lun[0] != found->lun) {
      m->port = found->scsiPort;
      m->bus = found->scsiBus;
      m->target = found->scsiTarget;
      m->lun[0] = found->lun;
      changed = 1;
    }
  }
  pkReleaseMutex(&v->mutex);
  return changed;
}

namespace {

// The paths addressed by world-wide name and LUN to destinations of `destType`,
// as copies of their names (the list is not held across the catalogue reads).
struct ScopedPath {
  uint32_t handle;
  char source[65];
  char dest[131];
  char library[65];
};
std::vector<ScopedPath> WwnPaths(naVars* v, int destType) {
  std::vector<ScopedPath> paths;
  pkAcquireMutex(&v->mutex);
  for (narTargetInfo* p = v->paths; p != nullptr; p = p->next) {
    if (p->attr.destType != destType || p->scope == nullptr || p->scope->format != 1) continue;
    ScopedPath s{};
    s.handle = p->handle;
    StrCopyCut(s.source, sizeof s.source, p->attr.sourceName);
    StrCopyCut(s.dest, sizeof s.dest, p->attr.destName);
    StrCopyCut(s.library, sizeof s.library, p->attr.libraryOrNode);
    paths.push_back(s);
  }
  pkReleaseMutex(&v->mutex);
  return paths;
}

narTargetInfo* PathByHandle(naVars* v, uint32_t handle) {
  for (narTargetInfo* p = v->paths; p != nullptr; p = p->next)
    if (p->handle == handle) return p;
  return nullptr;
}

// Takes the device's port name into the scope (and its LUN when `lun`).
int TakeScope(narScopeIdentifier* scope, const naSanInfo* d, bool lun) {
  int changed = 0;
  if (CompareWWN(scope->targetWwn, d->portWwn) == 0) {
    char high[9] = "", low[9] = "";
    std::memcpy(high, d->portWwn, 8);
    std::memcpy(low, d->portWwn + 8, 8);
    scope->targetWwn[0] = static_cast<uint32_t>(std::strtoul(high, nullptr, 16));
    scope->targetWwn[1] = static_cast<uint32_t>(std::strtoul(low, nullptr, 16));
    changed = 1;
  }
  if (lun && scope->lun[0] != d->lun) {
    scope->lun[0] = d->lun;
    changed = 1;
  }
  return changed;
}

}  // namespace

int CheckDisks(naSanInfo* list) {
  naVars* v = NaGetVars();
  if (v == nullptr) return 0;
  int changed = 0;
  for (const ScopedPath& path : WwnPaths(v, NA_DEST_DISK)) {
    // The disk's name and node from the path's destination "node:disk"
    // form, as the path layer builds it.
    NaDiskAttr disk{};
    char node[65] = "", name[131] = "";
    NaSplitDriveDestName(path.dest, node, name);
    tmTxnDesc* t = nullptr;
    if (tmBegin(&t) != 0) return 2;
    int rc = NaGetDiskAttr(t, name, node, &disk);
    tmAbort(t);
    if (rc != 0) return changed;
    pkAcquireMutex(&v->mutex);
    narTargetInfo* p = PathByHandle(v, path.handle);
    for (naSanInfo* d = list; p != nullptr && p->scope != nullptr && d != nullptr; d = d->next) {
      if (d->deviceType != 0 || !SameText(disk.serial, d->serial) || d->lun != p->scope->lun[0]) continue;
      d->matched = 1;
      changed |= TakeScope(p->scope, d, false);
      break;
    }
    pkReleaseMutex(&v->mutex);
  }
  return changed;
}

int CheckTapePaths(naSanInfo* list) {
  naVars* v = NaGetVars();
  if (v == nullptr) return 0;
  int changed = 0;
  for (const ScopedPath& path : WwnPaths(v, NA_DEST_DRIVE)) {
    char library[65] = "", drive[131] = "", serial[68] = "", wwn[20] = "";
    NaSplitDriveDestName(path.dest, library, drive);
    tmTxnDesc* t = nullptr;
    if (tmBegin(&t) != 0) return 2;
    int rc = NaPvrGetDriveSerial(t, library, drive, serial);
    if (rc == 0) rc = NaPvrGetDriveWWN(t, library, drive, wwn);
    tmAbort(t);
    if (rc != 0) return changed;
    pkAcquireMutex(&v->mutex);
    narTargetInfo* p = PathByHandle(v, path.handle);
    naSanInfo* found = nullptr;
    for (naSanInfo* d = list; d != nullptr && found == nullptr; d = d->next) {
      if (d->deviceType != 1) continue;
      if (SameText(serial, d->serial) || SameText(wwn, d->nodeWwn) || SameText(wwn, d->portWwn)) found = d;
    }
    if (p != nullptr && p->scope != nullptr) {
      if (found != nullptr && found->fromMapping != 0) {
        found->matched = 1;
        changed |= TakeScope(p->scope, found, true);
      } else if (found == nullptr && p->attr.online != 0) {
        outMsgf(1749, library, drive);
        p->attr.online = 0;
        changed = 1;
      }
    }
    pkReleaseMutex(&v->mutex);
  }
  return changed;
}

// ---------------------------------------------------------------------------
// The discovery thread
// ---------------------------------------------------------------------------

void NaDiscoverThread(void*) {
  naVars* v = NaGetVars();
  if (v == nullptr) return;
  InitializeFuncs(v->hbaFunctions);
  if (pkLoadModule("hbaapi.dll", hbaNames, v->hbaFunctions, HBA_FUNCTION_COUNT, 0, 0) != 0) {
    TRACE(TR_NACONFIG, "Common HBA API Dll Load Failed\n");
    return;
  }
  pkAcquireMutex(&v->mutex);
  while (admup::admHalting() == 0) {
    pkWaitCondition(&v->discoveryWake, &v->mutex);
    if (admup::admHalting() != 0) break;
    TRACE(TR_NACONFIG, "Starting to discover SAN devices\n");
    v->discoveryRunning = 1;
    pkReleaseMutex(&v->mutex);
    naSanInfo* list = nullptr;
    int rc = naDiscoverDevices(v->hbaFunctions, &list);
    if (rc != 0) {
      TRACE(TR_NACONFIG, "SAN discovery failed - thread terminating, rc=%d\n", rc);
      naReleaseSanDesc(&list);
      pkAcquireMutex(&v->mutex);
      break;
    }
    // The checks take the mutex for their walks and leave it while they
    // read the catalogue.
    const int movers = CheckDataMovers(list);
    const int disks = CheckDisks(list);
    const int drives = CheckTapePaths(list);
    naReleaseSanDesc(&list);
    pkAcquireMutex(&v->mutex);
    for (int changed : {movers, disks, drives})
      if (changed != 0) LocalDate(&v->configDate);
    v->discoveryRunning = 0;
    pkBroadcastCondition(&v->discoveryDone);
  }
  v->discoveryRunning = 0;
  pkBroadcastCondition(&v->discoveryDone);
  pkReleaseMutex(&v->mutex);
}
