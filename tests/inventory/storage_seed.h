// The stores a placed object is looked up in, started as the server's
// start-up starts them over a test's local database: storage services with
// a sequential pool of a FILE class and a disk pool (the pools' rows, the
// class defined in the device layer), sequential storage started with them,
// bitfile services and the disk store. Volumes are defined through the
// storage services' and sequential storage's own calls (their volume rows
// and the status row), and objects are placed with the stores' rows (the
// sequential store's through tests/inventory/volume_seed.h, the disk
// store's here), so that the bitfile layer's placement look-up and copy
// choice answer from them. Each call answers the first result other than 0.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "dbbackup/ic.h"
#include "bitfile/af_int.h"
#include "bitfile/bf.h"
#include "bitfile/bf_int.h"
#include "bitfile/df_int.h"
#include "device/pvr.h"
#include "device/pvr_int.h"
#include "kernel/tm.h"
#include "kernel/tm_int.h"
#include "sequential/as.h"
#include "storage/ss.h"
#include "storage/ss_int.h"
#include "table/tb.h"
#include "tests/inventory/volume_seed.h"
#include "tests/storage/ss_test_support.h"

int DfInit();

namespace storeseed {

constexpr int32_t kSeqPool = volseed::kPool;
constexpr int32_t kDiskPool = 2;
constexpr int32_t kFileClass = 1;
constexpr int32_t kDiskVolume = 1;

inline PackedDate Date() { return PackedDate{126, 1, 1, 10, 0, 0}; }

// The storage services' neighbours: their double
// (tests/storage/ss_test_support.h) for the device layer's calls and the
// disk store's volumes (a disk volume reads), sequential storage itself.
inline void Neighbours() { sstest::InstallNeighboursWithRealSequential(); }

// The storage services', sequential storage's, disk store's and bitfile
// services' tables, the FILE class and the two pools.
inline int Install(tmTxnDesc* t) {
  Neighbours();
  int rc = ssInstall(t, Date(), 0);
  if (rc == 0) rc = icInstall(t);
  if (rc == 0)
    rc = sstest::SeedClass(t, "SEQFILE", kFileClass, SS_STRATEGY_SEQ,
                           {{PVR_ATTR_DEVTYPE, sstest::DevTypeValue(DEVTYPE_FILE)}});
  if (rc == 0) rc = sstest::SeedPool(t, sstest::Pool("SEQPOOL", kSeqPool, SS_STRATEGY_SEQ, kFileClass));
  if (rc == 0) rc = sstest::SeedPool(t, sstest::Pool("DISKPOOL", kDiskPool, SS_STRATEGY_DISK, 0));
  if (rc == 0) rc = bfInstall(t, Date());
  return rc;
}

// The FILE class in the device layer (once a process: the layer stays up).
inline int DeviceClass() {
  if (pvrVars() == nullptr && pvrInitPart1(0) != 0) return -1;
  {
    pvr::VarsLock lock;
    if (PvrFindActiveDevClass(kFileClass) != nullptr) return 0;
  }
  std::vector<unsigned char> places(PVR_ATTRIB_ITEMS * PVR_ATTRIB_VALUE_SIZE);
  DevClassAttrib items[PVR_ATTRIB_ITEMS]{};
  int count = 0;
  auto put = [&](int index, const void* value, int length) {
    items[count].index = index;
    items[count].length = length;
    items[count].value = &places[static_cast<size_t>(count) * PVR_ATTRIB_VALUE_SIZE];
    std::memcpy(items[count].value, value, static_cast<size_t>(length));
    ++count;
  };
  int32_t none = 0, type = DEVTYPE_FILE, limit = 2;
  HiLo64 capacity{1u << 20, 0};
  std::string directory = std::filesystem::temp_directory_path().string();
  put(PVR_ATTR_NONE, &none, 4);
  put(PVR_ATTR_DEVTYPE, &type, 4);
  put(PVR_ATTR_MOUNTLIMIT, &limit, 4);
  put(PVR_ATTR_MAXCAPACITY, &capacity, 8);
  put(PVR_ATTR_DIRECTORY, directory.data(), static_cast<int>(directory.size()));
  void* desc = nullptr;
  if (pvrDefineDevClass(kFileClass, "SEQFILE", items, count, &desc) != 0) return -1;
  pvrEndDefineDevClass(kFileClass, desc, 1);
  return 0;
}

// Starts the stores: the storage services (sequential storage with them)
// on the device layer's class, bitfile services and the disk store.
inline int Start() {
  if (DeviceClass() != 0) return -1;
  ss::Term();
  Neighbours();
  if (ssInit(0) != 0) return -1;
  for (int32_t id : {kSeqPool, kDiskPool}) {
    ssPoolDesc* p = SsFindPool(id);
    if (p == nullptr) return -1;
    p->access = 0;
  }
  if (bfInit() != 0) return -1;
  return DfInit();
}

inline void Stop() {
  bfTerm();
  ss::Term();
  ss::SetNeighboursForTest(nullptr);
}

// Sequential volume `volId` of the pool, defined (its rows committed in `t`;
// End after the commit).
inline std::string VolumeName(int32_t volId) { return "SEQ" + std::to_string(volId); }
inline int Volume(tmTxnDesc* t, int32_t volId) {
  std::string name = VolumeName(volId);
  int rc = SsInsertVolume(t, name.c_str(), volId, kSeqPool, SS_STRATEGY_SEQ, nullptr);
  return rc != 0 ? rc : AsInsertVolId(t, volId, name.c_str(), kSeqPool, VOL_READWRITE, nullptr, 0);
}
inline void EndVolume(int32_t volId) { AsEndDefineVol(VolumeName(volId).c_str(), volId, kSeqPool, nullptr, 0); }

// A bitfile of `bytes` bytes in the disk pool, on the disk volume.
inline int Disk(tmTxnDesc* t, uint64_t bitfile, uint64_t bytes = volseed::kSegmentBytes) {
  unsigned char date[6] = {126, 1, 2, 3, 4, 5};
  ColumnVector row[11] = {tbInt32Column(volseed::kServer), volseed::Id(bitfile), tbInt32Column(kDiskPool),
                          tbInt32Column(5),                tbInt32Column(1),      tbInt16Column(DF_KIND_PRIMARY),
                          tbInt16Column(9),                volseed::Id(bytes),    volseed::Id(bytes),
                          tbInt32Column(1),                tbBytesColumn(date, 6)};
  int rc = volseed::Insert(t, kDfBitfiles, std::vector<ColumnVector>(row, row + 11));
  if (rc != 0) return rc;
  return volseed::Insert(t, kDfSegments,
                         {tbInt32Column(kDiskPool), tbInt32Column(volseed::kServer), volseed::Id(bitfile),
                          tbInt32Column(0), tbInt32Column(kDiskVolume), tbInt32Column(static_cast<int32_t>(bitfile)),
                          tbInt32Column(0), volseed::Id(bytes)});
}

// Whether a transaction waits for the sequential store's lock of `bitfile`
// (one another transaction holds with AfLockBitfile).
inline bool WaitsForBitfile(uint64_t bitfile) {
  char key[24];
  std::snprintf(key, sizeof key, "%u.%u", static_cast<unsigned>(bitfile >> 32), static_cast<unsigned>(bitfile));
  TMV* tmv = txnmgr::Tmv();
  pkAcquireMutex(&tmv->mutex);
  TmLockDesc* lock =
      txnmgr::HashFind(tmv, AF_LOCK_BITFILE, static_cast<uint32_t>(volseed::kServer), key,
                       static_cast<uint16_t>(std::strlen(key)));
  bool waits = lock != nullptr && lock->waiterCount > 0;
  pkReleaseMutex(&tmv->mutex);
  return waits;
}

}  // namespace storeseed
