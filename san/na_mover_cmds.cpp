// Defining, updating and deleting data movers and SAN disks (their rows in
// the caller's transaction under the universe lock in SIX mode, the lists at
// commit through the deferred actions), the scans of the two tables for
// queries, and the stored form of a NAS data mover's password.
#include <cstdio>
#include <cstring>
#include <string>

#include "contract/adm.h"
#include "contract/adm_calls.h"
#include "kernel/out.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "kernel/wildcard.h"
#include "san/na_int.h"
#include "san/na_mover_int.h"
#include "contract/sm_srvdef.h"
#include "table/tb.h"

namespace {

constexpr int kMaxCopiesWord = 6;  // the capability word of concurrent copies
constexpr unsigned char kPasswordMarker = 0x18;

// The table's full-database and full-log codes, passed on swapped.
int Swapped(int rc) { return rc == TB_DB_FULL ? NA_RC_LOG_FULL : NA_RC_DB_FULL; }
bool FullCode(int rc) { return rc == TB_DB_FULL || rc == TB_LOG_FULL; }

// The platform's look-up of a data mover's SCSI address: none here (33).
int PlatformAddress(narEngineAdr*) { return 33; }

// The SAN discovery's look-up: the mover's address and engine parameters
// from the discovered device with its serial number.
int DiscoveredAddress(narEngineAdr* m) {
  int32_t port = 0, bus = 0, target = 0, lun = 0;
  uint32_t words[11] = {};
  int rc = NaFindDMScsiAddr(&m->attr, &port, &bus, &target, &lun, words);
  if (rc != 0) return rc;
  m->port = port;
  m->bus = bus;
  m->target = target;
  m->lun[0] = lun;
  if (m->capabilities != nullptr) std::memcpy(m->capabilities->words, words, sizeof words);
  return 0;
}

int ResolveAddress(narEngineAdr* m) {
  int rc = PlatformAddress(m);
  if (rc == 33) rc = DiscoveredAddress(m);
  return rc;
}

na::MoverAddressFunc gResolve = ResolveAddress;

void FreeBlocks(narEngineAdr* m) {
  if (m == nullptr) return;
  pkWipe(m->attr.password, sizeof m->attr.password);
  if (m->capabilities != nullptr) PK_FREE(m->capabilities);
  PK_FREE(m);
}

// A descriptor and its capability record: null after message 132.
narEngineAdr* NewMover(const NaMoverAttr& attr, const char* name, uint32_t handle) {
  auto* m = static_cast<narEngineAdr*>(PK_ALLOC(sizeof(narEngineAdr)));
  if (m == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "narEngineAdr", static_cast<int>(sizeof(narEngineAdr)));
    return nullptr;
  }
  std::memset(m, 0, sizeof *m);
  m->capabilities = static_cast<sxcEngineCapabilities*>(PK_ALLOC(sizeof(sxcEngineCapabilities)));
  if (m->capabilities == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "sxcEngineCapabilities", static_cast<int>(sizeof(sxcEngineCapabilities)));
    PK_FREE(m);
    return nullptr;
  }
  std::memset(m->capabilities, 0, sizeof *m->capabilities);
  m->attr = attr;
  StrCopyCut(m->attr.name, sizeof m->attr.name, name);
  m->handle = handle;
  return m;
}

// A listed mover other than `name` with this serial number (the caller holds
// the mutex).
bool SerialTaken(naVars* v, const char* serial, const char* name) {
  for (narEngineAdr* m = v->movers; m != nullptr; m = m->next)
    if (m->attr.type == NA_DM_SCSI && std::strcmp(m->attr.serial, serial) == 0 &&
        (name == nullptr || std::strcmp(m->attr.name, name) != 0)) {
      TRACE(TR_NAMOVER, "Datamover, %s, exists with serial Number %s\n", m->attr.name, serial);
      return true;
    }
  return false;
}

}  // namespace

int naSealMoverPassword(const char* name, char* password, size_t size) {
  const int length = static_cast<int>(strnlen(password, size));
  if (length > NA_DM_PASSWORD_MAX) {
    pkWipe(password, size);
    return NA_RC_PASSWORD_LENGTH;
  }
  if (length == 0) return 0;
  uint32_t key = 0;
  AdmServerGetEncryptionKey(name, &key);
  unsigned char bytes[NA_DM_PASSWORD_MAX + 1];
  bytes[0] = kPasswordMarker;
  int rc = admup::AdmEncryptPassword(key, reinterpret_cast<const unsigned char*>(password), length, 0, bytes + 1);
  pkWipe(password, size);
  if (rc != 0) {
    pkWipe(bytes, sizeof bytes);
    return NA_RC_FAILED;
  }
  char hex[2 * (NA_DM_PASSWORD_MAX + 1) + 1];
  ConvertToHex(bytes, length + 1, hex);
  StrCopyCut(password, size, hex);
  pkWipe(bytes, sizeof bytes);
  return 0;
}

namespace {

// Opens a table of the component: 0, or 2 after message 101.
int OpenTable(tmTxnDesc* t, const char* table, TableHandle** h) {
  int rc = tbOpen(t, table, h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, table);
    return NA_RC_FAILED;
  }
  return 0;
}

// Whether a row of the mover exists: 0 yes, 10 no, 2.
int MoverRowExists(tmTxnDesc* t, const char* name) {
  NaMoverAttr a{};
  int rc = NaGetDataMover(t, name, &a);
  pkWipe(a.password, sizeof a.password);
  return rc;
}

// Whether any path leads from the mover: 0 none, 7 one does, another code.
int MoverHasPath(tmTxnDesc* t, const char* name) {
  NaPathQuery q{};
  StrCopyCut(q.sourceName, sizeof q.sourceName, name);
  q.sourceType = NA_SOURCE_DATAMOVER;
  int rc = naOpenQueryPath(t, &q);
  if (rc != 0) return rc;
  rc = naGetNextPath(&q);
  naCloseQueryPath(&q);
  if (rc == 0) return NA_RC_HAS_PATHS;
  return rc == NA_RC_QUERY_END ? 0 : rc;
}

// The first path to NODE:DISK (any source): 0 with its source, 6 none, 2.
int DiskPath(tmTxnDesc* t, const char* diskName, const char* nodeName, char* source, int* sourceType) {
  char dest[131];
  NaFixDestName(diskName, nodeName, NA_DEST_DISK, dest);
  int online = 0;
  source[0] = '\0';
  return NaFindPathFromDest(t, dest, NA_DEST_DISK, source, sourceType, &online);
}

bool Matches(const char* name, const char* pattern) {
  if (pattern == nullptr || pattern[0] == '\0') return true;
  return Match(name, static_cast<int>(std::strlen(name)), pattern, static_cast<int>(std::strlen(pattern))) != 0;
}

}  // namespace

na::MoverAddressFunc na::SetMoverAddressForTest(MoverAddressFunc function) {
  MoverAddressFunc before = gResolve;
  gResolve = function != nullptr ? function : ResolveAddress;
  return before;
}

int naRevealMoverPassword(const char* moverName, const char* stored, char* clear, size_t clearSize) {
  if (moverName == nullptr || stored == nullptr || clear == nullptr || clearSize == 0) return NA_RC_FAILED;
  clear[0] = '\0';
  if (stored[0] == '\0') return 0;
  unsigned char bytes[NA_DM_PASSWORD_MAX + 2];
  const int n = ConvertFromHex(stored, bytes, sizeof bytes);
  if (n < 1 || bytes[0] != kPasswordMarker || static_cast<size_t>(n - 1) >= clearSize) {
    pkWipe(bytes, sizeof bytes);
    return NA_RC_FAILED;
  }
  uint32_t key = 0;
  AdmServerGetEncryptionKey(moverName, &key);
  int rc = admup::AdmEncryptPassword(key, bytes + 1, n - 1, 1, reinterpret_cast<unsigned char*>(clear));
  pkWipe(bytes, sizeof bytes);
  if (rc != 0) {
    pkWipe(clear, clearSize);
    return NA_RC_FAILED;
  }
  clear[n - 1] = '\0';
  return 0;
}

int GetDMMaxthreads(const char* moverName, int32_t* maximum) {
  naVars* v = NaGetVars();
  if (v == nullptr || moverName == nullptr) return NA_RC_NO_MOVER;
  pkAcquireMutex(&v->mutex);
  narEngineAdr* m = nullptr;
  int rc = FindDataMoverNoDb(moverName, &m);
  if (rc == 0 && maximum != nullptr)
    *maximum = m->capabilities != nullptr ? static_cast<int32_t>(m->capabilities->words[kMaxCopiesWord]) : 0;
  pkReleaseMutex(&v->mutex);
  return rc;
}

int FindAnyDatamoverPathInUse(tmTxnDesc* t, const char* moverName) {
  NaPathQuery q{};
  StrCopyCut(q.sourceName, sizeof q.sourceName, moverName);
  q.sourceType = NA_SOURCE_DATAMOVER;
  int rc = naOpenQueryPath(t, &q);
  if (rc != 0) return rc;
  int result = 0;
  while (naGetNextPath(&q) == 0) {
    int destType = 0;
    const char* part = "";
    if (std::strcmp(q.outDestType, "DRIVE") == 0) destType = NA_DEST_DRIVE, part = q.outLibrary;
    else if (std::strcmp(q.outDestType, "DISK") == 0) destType = NA_DEST_DISK, part = q.outNode;
    else if (std::strcmp(q.outDestType, "LIBRARY") == 0) destType = NA_DEST_LIBRARY;
    else continue;
    if (naIsPathInUse(moverName, q.outDest, part, NA_SOURCE_DATAMOVER, destType, nullptr) != 0) {
      TRACE(TR_NAMOVER, "A path from datamover %s to %s is in use.\n", moverName, q.outDest);
      result = NA_RC_MOVER_IN_USE;
      break;
    }
  }
  naCloseQueryPath(&q);
  return result;
}

// ---------------------------------------------------------------------------
// Data movers
// ---------------------------------------------------------------------------

int naDefineDataMover(tmTxnDesc* t, const char* adminName, const char* name, NaMoverAttr* attr) {
  naVars* v = NaGetVars();
  if (v == nullptr || t == nullptr || name == nullptr || attr == nullptr) return NA_RC_FAILED;
  const bool nas = attr->type == NA_DM_NAS;
  pkAcquireMutex(&v->mutex);
  const uint32_t handle = v->nextHandle++;
  if (!nas && (attr->mask & NA_DM_MASK_SERIAL) != 0 && SerialTaken(v, attr->serial, nullptr)) {
    pkReleaseMutex(&v->mutex);
    return NA_RC_MOVER_EXISTS;
  }
  pkReleaseMutex(&v->mutex);
  TRACE(TR_NAMOVER, "Defining datamover(%s), type=%d, handle=0x%08X\n", name, attr->type, handle);
  if (NaLockUniverse(t, sixLock) != 0) return NA_RC_LOCK;
  if (NaParticipate(t) == nullptr) return NA_RC_FAILED;
  int rc = MoverRowExists(t, name);
  if (rc == 0) return NA_RC_MOVER_EXISTS;
  if (rc != NA_RC_NO_MOVER) return rc;
  if (nas) {
    int32_t nodeKind = 0;
    rc = NaNodeKind(t, name, &nodeKind);
    if (rc == NA_NODE_NOT_REGISTERED) return NA_RC_NO_NODE;
    if (rc != 0) return NA_RC_FAILED;
    if (nodeKind != 4) return NA_RC_NOT_NAS;
    if (int p = naSealMoverPassword(name, attr->password, sizeof attr->password); p != 0) return p;
  }
  TableHandle* h = nullptr;
  if (OpenTable(t, NA_TBL_MOVER, &h) != 0) return NA_RC_FAILED;

  narEngineAdr* m = NewMover(*attr, name, handle);
  if (m == nullptr) return NA_RC_NO_MEMORY;
  if (!nas) {
    m->attr.type = NA_DM_SCSI;
    rc = gResolve(m);
    if (rc != 0) {
      FreeBlocks(m);
      return rc;
    }
    const int32_t maximum = static_cast<int32_t>(m->capabilities->words[kMaxCopiesWord]);
    if (attr->copyThreads == -1) attr->copyThreads = maximum;
    if (attr->copyThreads > maximum) {
      FreeBlocks(m);
      return NA_RC_COPYTHREADS;
    }
    m->attr.copyThreads = attr->copyThreads;
  }

  unsigned char now[6];
  na::NowBytes(now);
  ColumnVector row[NA_MOVER_COLUMNS] = {};
  row[0] = tbStringColumn(name);
  row[1] = tbInt32Column(nas ? NA_DM_NAS : NA_DM_SCSI);
  if (nas) {
    row[2] = tbStringColumn(attr->hlAddress);
    row[3] = tbInt32Column(attr->llAddress);
    row[4] = tbStringColumn(attr->userId);
    row[5] = tbStringColumn(attr->password);
  } else {
    row[2] = tbStringColumn(attr->wwn);
    row[6] = tbStringColumn(attr->serial);
    row[7] = tbInt32Column(attr->copyThreads);
  }
  row[8] = tbInt32Column(attr->dataFormat);
  row[9] = tbInt16Column(attr->online);
  row[10] = tbInt32Column(static_cast<int32_t>(handle));
  row[11] = tbStringColumn(adminName != nullptr ? adminName : "");
  row[12] = tbBytesColumn(now, sizeof now);
  rc = tbInsert(h, row);
  if (rc != 0) {
    FreeBlocks(m);
    if (FullCode(rc)) return Swapped(rc);
    outMsgf(102, __FILE__, __LINE__, rc, NA_TBL_MOVER);
    return NA_RC_FAILED;
  }
  rc = NaSaveAction(t, NA_ACT_DEFINE_MOVER, m);
  if (rc != 0) FreeBlocks(m);
  return rc;
}

int naUpdateDataMover(tmTxnDesc* t, const char* adminName, const char* name, NaMoverAttr* attr) {
  naVars* v = NaGetVars();
  if (v == nullptr || t == nullptr || name == nullptr || attr == nullptr) return NA_RC_FAILED;
  const uint32_t mask = attr->mask;
  TRACE(TR_NAMOVER, "Updating datamover(%s) with fields 0x%08X\n", name, mask);
  pkAcquireMutex(&v->mutex);
  const uint32_t handle = v->nextHandle++;
  if ((mask & NA_DM_MASK_SERIAL) != 0 && SerialTaken(v, attr->serial, name)) {
    pkReleaseMutex(&v->mutex);
    return NA_RC_MOVER_EXISTS;
  }
  pkReleaseMutex(&v->mutex);
  if (NaLockUniverse(t, sixLock) != 0 || NaLockDataMover(t, name, xLock) != 0) return NA_RC_LOCK;
  if (NaParticipate(t) == nullptr) return NA_RC_FAILED;
  NaMoverAttr stored{};
  int rc = NaGetDataMover(t, name, &stored);
  pkWipe(stored.password, sizeof stored.password);
  if (rc != 0) return rc == NA_RC_NO_MOVER ? NA_RC_NO_MOVER : rc;
  if ((rc = FindAnyDatamoverPathInUse(t, name)) != 0) return rc;
  struct Refused {
    uint32_t bit;
    const char* keyword;
  };
  static const Refused kNas[] = {
      {NA_DM_MASK_COPYTHREADS, "COPYTHREAD"}, {NA_DM_MASK_WWN, "WWN"}, {NA_DM_MASK_SERIAL, "SERIAL"}};
  static const Refused kScsi[] = {{NA_DM_MASK_HLADDRESS, "HLADDR"},
                                  {NA_DM_MASK_LLADDRESS, "LLADDR"},
                                  {NA_DM_MASK_USERID, "USERID"},
                                  {NA_DM_MASK_PASSWORD, "PASSWORD"}};
  const bool nas = stored.type == NA_DM_NAS;
  const Refused* list = nas ? kNas : kScsi;
  const int count = nas ? 3 : 4;
  for (int i = 0; i < count; ++i)
    if ((mask & list[i].bit) != 0) {
      StrCopyCut(attr->badKeyword, sizeof attr->badKeyword, list[i].keyword);
      pkWipe(attr->password, sizeof attr->password);
      return NA_RC_BAD_KEYWORD;
    }
  if ((mask & NA_DM_MASK_PASSWORD) != 0)
    if (int p = naSealMoverPassword(name, attr->password, sizeof attr->password); p != 0) return p;

  TableHandle* h = nullptr;
  if (OpenTable(t, NA_TBL_MOVER, &h) != 0) return NA_RC_FAILED;
  ColumnVector row[NA_MOVER_COLUMNS] = {};
  row[0] = tbStringColumn(name);
  char buffer[TB_ROW_BUFFER_SIZE];
  rc = tbDelete(h, row, buffer, sizeof buffer);
  if (rc != 0) {
    outMsgf(104, __FILE__, __LINE__, rc, NA_TBL_MOVER);
    return NA_RC_FAILED;
  }
  row[0] = tbStringColumn(name);
  if ((mask & NA_DM_MASK_WWN) != 0) row[2] = tbStringColumn(attr->wwn);
  if ((mask & NA_DM_MASK_SERIAL) != 0) row[6] = tbStringColumn(attr->serial);
  if ((mask & NA_DM_MASK_HLADDRESS) != 0) row[2] = tbStringColumn(attr->hlAddress);
  if ((mask & NA_DM_MASK_LLADDRESS) != 0) row[3] = tbInt32Column(attr->llAddress);
  if ((mask & NA_DM_MASK_USERID) != 0) row[4] = tbStringColumn(attr->userId);
  if ((mask & NA_DM_MASK_PASSWORD) != 0) row[5] = tbStringColumn(attr->password);
  if ((mask & NA_DM_MASK_ONLINE) != 0) row[9] = tbInt16Column(attr->online);
  if ((mask & NA_DM_MASK_COPYTHREADS) != 0) {
    int32_t maximum = 0;
    if (GetDMMaxthreads(name, &maximum) != 0) return NA_RC_FAILED;
    if (attr->copyThreads == -1) attr->copyThreads = maximum;
    else if (attr->copyThreads >= maximum) return NA_RC_COPYTHREADS;
    row[7] = tbInt32Column(attr->copyThreads);
  }
  unsigned char now[6];
  na::NowBytes(now);
  row[11] = tbStringColumn(adminName != nullptr ? adminName : "");
  row[12] = tbBytesColumn(now, sizeof now);
  rc = tbInsert(h, row);
  if (rc != 0) {
    if (FullCode(rc)) return Swapped(rc);
    outMsgf(102, __FILE__, __LINE__, rc, NA_TBL_MOVER);
    return NA_RC_FAILED;
  }
  NaMoverAttr changes = *attr;
  changes.type = stored.type;
  narEngineAdr* m = NewMover(changes, name, handle);
  if (m == nullptr) return NA_RC_NO_MEMORY;
  if ((mask & NA_DM_MASK_SERIAL) != 0) {
    rc = gResolve(m);
    if (rc != 0) {
      FreeBlocks(m);
      return rc;
    }
  }
  rc = NaSaveAction(t, NA_ACT_UPDATE_MOVER, m);
  if (rc != 0) FreeBlocks(m);
  return rc;
}

int naDeleteDataMover(tmTxnDesc* t, const char* name) {
  if (NaGetVars() == nullptr || t == nullptr || name == nullptr) return NA_RC_FAILED;
  TRACE(TR_NAMOVER, "Deleting datamover(%s)\n", name);
  if (NaLockUniverse(t, sixLock) != 0 || NaLockDataMover(t, name, xLock) != 0) return NA_RC_LOCK;
  if (NaParticipate(t) == nullptr) return NA_RC_FAILED;
  int rc = MoverRowExists(t, name);
  if (rc != 0) return rc;
  rc = MoverHasPath(t, name);
  if (rc != 0) return rc;
  TableHandle* h = nullptr;
  if (OpenTable(t, NA_TBL_MOVER, &h) != 0) return NA_RC_FAILED;
  ColumnVector row[NA_MOVER_COLUMNS] = {};
  row[0] = tbStringColumn(name);
  rc = tbDelete(h, row, nullptr, 0);
  if (rc == 0) return NaSaveAction(t, NA_ACT_DELETE_MOVER, const_cast<char*>(name));
  if (rc == TB_NOT_FOUND) return NA_RC_NO_MOVER;
  if (rc == TB_LOG_FULL) return NA_RC_DB_FULL;
  outMsgf(104, __FILE__, __LINE__, rc, NA_TBL_MOVER);
  return NA_RC_FAILED;
}

// ---------------------------------------------------------------------------
// Disks
// ---------------------------------------------------------------------------

namespace {

naDiskDesc* NewDisk(const NaDiskAttr& attr, const char* diskName, const char* nodeName, uint32_t handle) {
  auto* d = static_cast<naDiskDesc*>(PK_ALLOC(sizeof(naDiskDesc)));
  if (d == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "naDiskDesc", static_cast<int>(sizeof(naDiskDesc)));
    return nullptr;
  }
  std::memset(d, 0, sizeof *d);
  d->attr = attr;
  StrCopyCut(d->attr.diskName, sizeof d->attr.diskName, diskName);
  StrCopyCut(d->attr.nodeName, sizeof d->attr.nodeName, nodeName);
  d->handle = handle;
  return d;
}

// Inserts a disk's row and records `action` with the disk's descriptor
// for the end of the transaction: 0, or the insert's or the record's code.
int InsertDisk(tmTxnDesc* t, TableHandle* h, ColumnVector* row, const NaDiskAttr& attr, const char* diskName,
               const char* nodeName, uint32_t handle, int action) {
  int rc = tbInsert(h, row);
  if (rc != 0) {
    if (FullCode(rc)) return Swapped(rc);
    outMsgf(102, __FILE__, __LINE__, rc, NA_TBL_DISK);
    return NA_RC_FAILED;
  }
  naDiskDesc* d = NewDisk(attr, diskName, nodeName, handle);
  if (d == nullptr) return NA_RC_NO_MEMORY;
  rc = NaSaveAction(t, action, d);
  if (rc != 0) PK_FREE(d);
  return rc;
}

}  // namespace

int naDefineDisk(tmTxnDesc* t, const char* adminName, const char* diskName, const char* nodeName, NaDiskAttr* attr) {
  naVars* v = NaGetVars();
  if (v == nullptr || t == nullptr || diskName == nullptr || nodeName == nullptr || attr == nullptr)
    return NA_RC_FAILED;
  pkAcquireMutex(&v->mutex);
  const uint32_t handle = v->nextHandle++;
  pkReleaseMutex(&v->mutex);
  TRACE(TR_NADISK, "Defining disk(%s, %s), handle=0x%08X serial=%s\n", nodeName, diskName, handle, attr->serial);
  if (NaLockUniverse(t, sixLock) != 0) return NA_RC_LOCK;
  if (NaParticipate(t) == nullptr) return NA_RC_FAILED;
  NaDiskAttr existing{};
  int rc = NaGetDiskAttr(t, diskName, nodeName, &existing);
  if (rc == 0) return NA_RC_DISK_EXISTS;
  if (rc != NA_RC_BAD_DISK) return rc;
  TableHandle* h = nullptr;
  if (OpenTable(t, NA_TBL_DISK, &h) != 0) return NA_RC_FAILED;
  unsigned char now[6];
  na::NowBytes(now);
  ColumnVector row[NA_DISK_COLUMNS] = {};
  row[0] = tbStringColumn(diskName);
  row[1] = tbStringColumn(nodeName);
  row[2] = tbStringColumn(attr->wwn);
  row[3] = tbStringColumn(attr->serial);
  row[4] = tbInt32Column(static_cast<int32_t>(handle));
  row[5] = tbInt16Column(attr->online);
  row[6] = tbStringColumn(adminName != nullptr ? adminName : "");
  row[7] = tbBytesColumn(now, sizeof now);
  return InsertDisk(t, h, row, *attr, diskName, nodeName, handle, NA_ACT_DEFINE_DISK);
}

int naUpdateDisk(tmTxnDesc* t, const char* adminName, const char* diskName, const char* nodeName, NaDiskAttr* attr) {
  naVars* v = NaGetVars();
  if (v == nullptr || t == nullptr || diskName == nullptr || nodeName == nullptr || attr == nullptr)
    return NA_RC_FAILED;
  TRACE(TR_NADISK, "Updating disk(%s, %s) with fields 0x%08X\n", nodeName, diskName, attr->mask);
  if (NaLockUniverse(t, sixLock) != 0 || NaLockDisk(t, diskName, xLock) != 0) return NA_RC_LOCK;
  if (NaParticipate(t) == nullptr) return NA_RC_FAILED;
  NaDiskAttr stored{};
  int rc = NaGetDiskAttr(t, diskName, nodeName, &stored);
  if (rc != 0) return rc;
  char source[65] = "";
  int sourceType = 0;
  rc = DiskPath(t, diskName, nodeName, source, &sourceType);
  if (rc == 0) {
    if (naIsPathInUse(source, diskName, nodeName, sourceType, NA_DEST_DISK, nullptr) != 0) return NA_RC_DISK_IN_USE;
  } else if (rc != NA_RC_NO_PATH) {
    return NA_RC_FAILED;
  }
  TableHandle* h = nullptr;
  if (OpenTable(t, NA_TBL_DISK, &h) != 0) return NA_RC_FAILED;
  ColumnVector row[NA_DISK_COLUMNS] = {};
  row[0] = tbStringColumn(diskName);
  row[1] = tbStringColumn(nodeName);
  char buffer[TB_ROW_BUFFER_SIZE];
  rc = tbDelete(h, row, buffer, sizeof buffer);
  if (rc != 0) {
    outMsgf(104, __FILE__, __LINE__, rc, NA_TBL_DISK);
    return NA_RC_FAILED;
  }
  NaDiskAttr merged = stored;
  if ((attr->mask & NA_DISK_MASK_WWN) != 0) StrCopyCut(merged.wwn, sizeof merged.wwn, attr->wwn);
  if ((attr->mask & NA_DISK_MASK_SERIAL) != 0) StrCopyCut(merged.serial, sizeof merged.serial, attr->serial);
  if ((attr->mask & NA_DISK_MASK_ONLINE) != 0) merged.online = attr->online;
  merged.mask = attr->mask;
  row[0] = tbStringColumn(diskName);
  row[1] = tbStringColumn(nodeName);
  row[2] = tbStringColumn(merged.wwn);
  row[3] = tbStringColumn(merged.serial);
  row[5] = tbInt16Column(merged.online);
  unsigned char now[6];
  na::NowBytes(now);
  row[6] = tbStringColumn(adminName != nullptr ? adminName : "");
  row[7] = tbBytesColumn(now, sizeof now);
  return InsertDisk(t, h, row, merged, diskName, nodeName, 0, NA_ACT_UPDATE_DISK);
}

int naDeleteDisk(tmTxnDesc* t, const char* diskName, const char* nodeName) {
  naVars* v = NaGetVars();
  if (v == nullptr || t == nullptr || diskName == nullptr || nodeName == nullptr) return NA_RC_FAILED;
  TRACE(TR_NADISK, "Deleting disk(%s, %s)\n", nodeName, diskName);
  if (NaLockUniverse(t, sixLock) != 0 || NaLockDisk(t, diskName, xLock) != 0) return NA_RC_LOCK;
  if (NaParticipate(t) == nullptr) return NA_RC_FAILED;
  char source[65] = "";
  int sourceType = 0;
  int rc = DiskPath(t, diskName, nodeName, source, &sourceType);
  if (rc == 0) {
    TRACE(TR_NADISK, "During delete path a path was found from %s to %s)\n", source, diskName);
    return NA_RC_HAS_PATHS;
  }
  if (rc != NA_RC_NO_PATH) return NA_RC_FAILED;
  TableHandle* h = nullptr;
  if (OpenTable(t, NA_TBL_DISK, &h) != 0) return NA_RC_FAILED;
  ColumnVector row[NA_DISK_COLUMNS] = {};
  row[0] = tbStringColumn(diskName);
  row[1] = tbStringColumn(nodeName);
  rc = tbDelete(h, row, nullptr, 0);
  if (rc == TB_NOT_FOUND) return NA_RC_BAD_DISK;
  if (rc == TB_LOG_FULL) return NA_RC_DB_FULL;
  if (rc != 0) {
    outMsgf(104, __FILE__, __LINE__, rc, NA_TBL_DISK);
    return NA_RC_FAILED;
  }
  pkAcquireMutex(&v->mutex);
  naDiskDesc* d = nullptr;
  rc = FindDiskNoDb(nodeName, diskName, &d) == 0 ? NaSaveAction(t, NA_ACT_DELETE_DISK, d) : 0;
  pkReleaseMutex(&v->mutex);
  return rc;
}

// ---------------------------------------------------------------------------
// Queries
// ---------------------------------------------------------------------------

namespace {

int OpenScan(tmTxnDesc* t, const char* table, TableHandle** h) {
  if (OpenTable(t, table, h) != 0) return NA_RC_FAILED;
  if (tbSearchBounds(*h, nullptr, 0, 0, nullptr, 0, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, table);
    return NA_RC_FAILED;
  }
  return 0;
}

PackedDate RowDate(const ColumnVector& c) {
  if (c.type == TB_COL_STRING && c.value == 6 && c.pointer != nullptr)
    return DateFromBytes(static_cast<const unsigned char*>(c.pointer));
  return DATE_NONE;
}

// The open of a query: the shared universe lock, the transaction joined
// when asked, the whole table's scan.
template <typename Query>
int OpenQuery(tmTxnDesc* t, Query* q, const char* table, bool join) {
  if (t == nullptr || q == nullptr) return NA_RC_FAILED;
  if (NaLockUniverse(t, sLock) != 0) return NA_RC_LOCK;
  if (join && NaParticipate(t) == nullptr) return NA_RC_FAILED;
  q->transaction = t;
  q->handle = nullptr;
  return OpenScan(t, table, &q->handle);
}

}  // namespace

int naOpenQueryMover(tmTxnDesc* t, NaMoverQuery* q) { return OpenQuery(t, q, NA_TBL_MOVER, false); }

int naGetNextMover(NaMoverQuery* q) {
  if (q == nullptr || q->handle == nullptr) return NA_RC_FAILED;
  char buffer[TB_ROW_BUFFER_SIZE];
  for (;;) {
    ColumnVector row[NA_MOVER_COLUMNS] = {};
    int rc = tbFetchNext(q->handle, row, buffer, sizeof buffer);
    if (rc == TB_NOT_FOUND) return NA_RC_QUERY_END;
    if (rc != 0) return NA_RC_FAILED;
    char name[65];
    if (!na::CopyColumn(row[0], name, sizeof name)) continue;
    if (!Matches(name, q->namePattern)) continue;
    const int stored = tbIntColumn(row[1], 0);
    const int type = stored == NA_DM_NAS || stored == NA_DM_SCSI ? stored : 0;
    if (q->typeFilter != 0 && q->typeFilter != type) continue;
    StrCopyCut(q->name, sizeof q->name, name);
    q->type = type;
    q->wwn[0] = q->serial[0] = q->hlAddress[0] = q->llAddress[0] = q->userId[0] = '\0';
    q->copyThreads = 0;
    if (type == NA_DM_SCSI) {
      na::CopyColumn(row[2], q->wwn, sizeof q->wwn);
      na::CopyColumn(row[6], q->serial, sizeof q->serial);
      q->copyThreads = tbIntColumn(row[7], 0);
    } else if (type == NA_DM_NAS) {
      na::CopyColumn(row[2], q->hlAddress, sizeof q->hlAddress);
      std::snprintf(q->llAddress, sizeof q->llAddress, "%u", static_cast<unsigned>(tbIntColumn(row[3], 0)));
      na::CopyColumn(row[4], q->userId, sizeof q->userId);
    } else {
      StrCopyCut(q->hlAddress, sizeof q->hlAddress, "None");
      StrCopyCut(q->llAddress, sizeof q->llAddress, "None");
      StrCopyCut(q->userId, sizeof q->userId, "None");
    }
    q->dataFormat = tbIntColumn(row[8], 0);
    q->online = tbIntColumn(row[9], 0);
    na::CopyColumn(row[11], q->updatedBy, sizeof q->updatedBy);
    q->updated = RowDate(row[12]);
    return 0;
  }
}

int naCloseQueryMover(NaMoverQuery* q) {
  if (q != nullptr) q->handle = nullptr;
  return 0;
}

int naOpenQueryDisk(tmTxnDesc* t, NaDiskQuery* q) { return OpenQuery(t, q, NA_TBL_DISK, true); }

int naGetNextDisk(NaDiskQuery* q) {
  if (q == nullptr || q->handle == nullptr) return NA_RC_FAILED;
  char buffer[TB_ROW_BUFFER_SIZE];
  for (;;) {
    ColumnVector row[NA_DISK_COLUMNS] = {};
    int rc = tbFetchNext(q->handle, row, buffer, sizeof buffer);
    if (rc == TB_NOT_FOUND) return NA_RC_QUERY_END;
    if (rc != 0) return NA_RC_FAILED;
    char disk[65], node[65];
    if (!na::CopyColumn(row[0], disk, sizeof disk) || !na::CopyColumn(row[1], node, sizeof node)) continue;
    if (!Matches(disk, q->diskPattern) || !Matches(node, q->nodePattern)) continue;
    StrCopyCut(q->diskName, sizeof q->diskName, disk);
    StrCopyCut(q->nodeName, sizeof q->nodeName, node);
    q->wwn[0] = q->serial[0] = '\0';
    na::CopyColumn(row[2], q->wwn, sizeof q->wwn);
    na::CopyColumn(row[3], q->serial, sizeof q->serial);
    q->online = tbIntColumn(row[5], 0);
    q->updatedBy[0] = '\0';
    na::CopyColumn(row[6], q->updatedBy, sizeof q->updatedBy);
    q->updated = RowDate(row[7]);
    return 0;
  }
}

int naCloseQueryDisk(NaDiskQuery* q) {
  if (q != nullptr) q->handle = nullptr;
  return 0;
}
