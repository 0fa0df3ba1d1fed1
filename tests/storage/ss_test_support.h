// Helpers of the storage-service tests: an in-process double of the
// neighbours that are not built yet (sequential storage, the device layer's
// class definitions, disk storage), which records what storage services
// asked of them, and the rows a test seeds in the SS tables.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/date.h"
#include "kernel/tm.h"
#include "storage/ds.h"
#include "storage/ss.h"
#include "storage/ss_int.h"
#include "table/tb.h"

namespace sstest {

// What the storage services asked of their neighbours.
struct NeighbourLog {
  std::mutex mutex;
  std::vector<std::string> classes;  // "id:name:attributes"
  std::vector<std::string> seqPools;
  std::vector<std::string> diskPools;
  std::vector<uint64_t> reserved;    // sizes handed to sequential storage
  std::vector<std::string> events;   // class ends, pool changes, in order
  int asInits = 0;
  int leaseResult = 0;        // what the sequential store answers a lease
  int reserveResult = 0;
  int repairResult = 0;
  void Clear() {
    std::lock_guard<std::mutex> g(mutex);
    classes.clear();
    seqPools.clear();
    diskPools.clear();
    reserved.clear();
    events.clear();
    asInits = 0;
    leaseResult = 0;
    reserveResult = 0;
    repairResult = 0;
  }
};

inline NeighbourLog& Log() {
  static NeighbourLog log;
  return log;
}

inline void Event(const std::string& text) {
  std::lock_guard<std::mutex> g(Log().mutex);
  Log().events.push_back(text);
}

// The double: starts, creates and defines as asked and records it.
inline SsNeighbourVector NeighboursDoubleForTest() {
  ss::SetNeighboursForTest(nullptr);
  SsNeighbourVector v = ss::Neighbours();  // the defaults, then the doubles
  v.asInit = [] {
    std::lock_guard<std::mutex> g(Log().mutex);
    ++Log().asInits;
    return 0;
  };
  v.asCreatePool = [](ssPoolDesc* p) {
    std::lock_guard<std::mutex> g(Log().mutex);
    Log().seqPools.push_back(p->name);
    return 0;
  };
  v.dsCreatePool = [](ssPoolDesc* p) {
    std::lock_guard<std::mutex> g(Log().mutex);
    Log().diskPools.push_back(p->name);
    return 0;
  };
  v.pvrDefineDevClass = [](int32_t id, const char* name, DevClassAttrib* items, int count, void** d) {
    std::string text = std::to_string(id) + ":" + name + ":";
    for (int i = 0; i < count; ++i)
      text += std::to_string(items[i].index) + "=" +
              std::string(reinterpret_cast<const char*>(items[i].value), static_cast<size_t>(items[i].length)) + ";";
    std::lock_guard<std::mutex> g(Log().mutex);
    Log().classes.push_back(text);
    *d = nullptr;
    return 0;
  };
  v.pvrEndDefineDevClass = [](int32_t id, void*, int commit) {
    Event("endDefineClass " + std::to_string(id) + (commit ? " commit" : " abort"));
  };
  v.pvrUpdateDevClass = [](int32_t id, DevClassAttrib*, int count, void** d) {
    Event("updateClass " + std::to_string(id) + " items " + std::to_string(count));
    *d = nullptr;
    return 0;
  };
  v.pvrEndUpdateDevClass = [](int32_t id, void*, int commit) {
    Event("endUpdateClass " + std::to_string(id) + (commit ? " commit" : " abort"));
  };
  v.pvrCommitDeleteDevClass = [](int32_t id) { Event("deleteClass " + std::to_string(id)); };
  v.asUpdateDevClass = [](int32_t id) { Event("asUpdateDevClass " + std::to_string(id)); };
  v.asUpdatePool = [](ssPoolDesc* p) { Event(std::string("asUpdatePool ") + p->name); };
  v.asDeletePool = [](ssPoolDesc* p) { Event(std::string("asDeletePool ") + p->name); };
  v.dsUpdatePool = [](ssPoolDesc* p) { Event(std::string("dsUpdatePool ") + p->name); };
  v.dsDeletePool = [](ssPoolDesc* p) { Event(std::string("dsDeletePool ") + p->name); };
  // Names: DISK (class 0) keeps the name; an odd class upper-cases it, an
  // even one upper-cases it and adds ".B".
  v.pvrResolveVolName = [](int32_t id, const char* name, char* full) {
    std::string n(name);
    if (id != 0)
      for (char& c : n) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (id != 0 && id % 2 == 0) n += ".B";
    std::snprintf(full, SS_VOL_NAME_SIZE, "%s", n.c_str());
    return 1;
  };
  v.asEndVolume = [](int kind, const char* name, int32_t, int32_t, int32_t access, int outcome) {
    Event("asEndVolume " + std::to_string(kind) + " " + name + " access " + std::to_string(access) +
          (outcome == 0 ? " commit" : " abort"));
  };
  v.dsEndVolume = [](int kind, const char* name, int32_t, int32_t, int32_t, int outcome) {
    Event("dsEndVolume " + std::to_string(kind) + " " + name + (outcome == 0 ? " commit" : " abort"));
  };
  v.asLeaseVol = [](ssSession*, ssLeasedVol* l) {
    Event(std::string("asLeaseVol ") + l->volName);
    return Log().leaseResult;
  };
  v.asUnleaseVol = [](ssSession*) { Event("asUnleaseVol"); };
  v.asCloseVolForDelete = [](int32_t, ssSession*) { return 0; };
  v.dsVaryOnDisk = [](int32_t id, OutputStream*) {
    Event("dsVaryOnDisk " + std::to_string(id));
    return 0;
  };
  v.dsVaryOffDisk = [](int32_t id, OutputStream*) {
    Event("dsVaryOffDisk " + std::to_string(id));
    return 0;
  };
  // Disk volumes are accepted with nothing to record, as a started disk
  // storage without devices would take them.
  v.dsDefineVol = [](tmTxnDesc*, int32_t, int32_t, const char*, int32_t, const char*) { return 0; };
  v.dsDeleteVol = [](tmTxnDesc*, int32_t, const char*) { return 0; };
  v.dsUpdateVolAccess = [](tmTxnDesc*, int32_t, int32_t) { return 0; };
  v.dsLeaseVol = [](ssLeasedVol*) { return 0; };
  v.dsUnleaseVol = [](ssLeasedVol*) {};
  v.dsGetVolStatus = [](tmTxnDesc*, int32_t, SsVolStatus* status) {
    if (status != nullptr) std::memset(status, 0, sizeof *status);
    return 0;
  };
  v.dsIsVolReadAllowed = [](tmTxnDesc*, int32_t) { return 1; };
  v.asReserveSpace = [](ssTxnDesc*, int, int, HiLo64 size, const int32_t*, int) {
    std::lock_guard<std::mutex> g(Log().mutex);
    Log().reserved.push_back((static_cast<uint64_t>(size.hi) << 32) | size.lo);
    return Log().reserveResult;
  };
  v.asDeallocSeg = [](ssTxnDesc*, int32_t, int32_t, int32_t, HiLo64, HiLo64) { return 0; };
  v.asRepairOrphanSegments = [](OutputStream*, tmTxnDesc*, const char*, int32_t) { return Log().repairResult; };
  // The sequential store keeps no volume records of its own here: it accepts
  // definitions, deletions and access changes, holds no volume in use and
  // reports a volume read/write with no capacity.
  v.asDefineVol = [](tmTxnDesc*, int32_t, int32_t, const char*, int32_t, const char*, const char*) { return 0; };
  v.asDeleteVol = [](tmTxnDesc*, int32_t, const char*) { return 0; };
  v.asUpdateVolAccess = [](tmTxnDesc*, int32_t, int32_t, const char*, const char*, int32_t) { return 0; };
  v.asGetVolStatus = [](tmTxnDesc*, int32_t, SsVolStatus* status) {
    if (status != nullptr) std::memset(status, 0, sizeof *status);
    return 0;
  };
  v.asIsVolReadAllowed = [](tmTxnDesc*, int32_t) { return 1; };
  v.asFindAcquiredVol = [](const char*, SsAcquiredVol*) { return 0; };
  v.asFindVolByNameRemote = [](const char*, int* inUse) {
    if (inUse != nullptr) *inUse = 0;
    return 0;
  };
  v.asIsMPUsed = [](ssSession*, int32_t* out, int32_t* in) {
    *out = *in = 0;
    return 0;
  };
  v.asGetMountedDrive = [](void*, char*, char*) { return 267; };
  return v;
}

inline void InstallNeighboursDouble() {
  Log().Clear();
  SsNeighbourVector v = NeighboursDoubleForTest();
  ss::SetNeighboursForTest(&v);
}

// The double with sequential storage itself real (its start, install and
// pool creation and deletion), put in place.
inline void InstallNeighboursWithRealSequential() {
  ss::SetNeighboursForTest(nullptr);
  SsNeighbourVector real = ss::Neighbours();
  SsNeighbourVector v = NeighboursDoubleForTest();
  v.asInit = real.asInit;
  v.asInstall = real.asInstall;
  v.asCreatePool = real.asCreatePool;
  v.asDeletePool = real.asDeletePool;
  ss::SetNeighboursForTest(&v);
}

// One SS.Classes row: name, id, strategy and text attributes by index.
// The value of a class's DEVTYPE attribute as the device layer stores it:
// its device-type code, 4 bytes in this machine's order.
inline std::string DevTypeValue(int32_t devType) {
  return std::string(reinterpret_cast<const char*>(&devType), sizeof devType);
}

inline int SeedClass(tmTxnDesc* t, const char* name, int32_t id, int strategy,
                     const std::vector<std::pair<int, std::string>>& attributes) {
  TableHandle* h = nullptr;
  int rc = tbOpen(t, kSsClasses, &h);
  if (rc != 0) return rc;
  ColumnVector row[44]{};
  row[0] = tbStringColumn(name);
  row[1] = tbInt32Column(id);
  row[2] = tbInt16Column(strategy);
  row[3] = tbInt32Column(0);
  for (const auto& a : attributes) row[4 + a.first] = tbBytesColumn(a.second.data(), a.second.size());
  row[36] = tbInt16Column(1);
  row[37] = tbInt16Column(1);
  return tbInsert(h, row);
}

// One SS.Pools row as a definition writes it; `shape` may blank columns.
struct PoolRow {
  std::string name;
  int32_t id = 1;
  int strategy = SS_STRATEGY_SEQ;
  int32_t classId = 1;
  int32_t next = 0;
  std::vector<int32_t> copyPools;
  bool withColumn20 = true;
  bool withVerifyData = true;
};

inline PoolRow Pool(const std::string& name, int32_t id, int strategy, int32_t classId, int32_t next = 0,
                    std::vector<int32_t> copyPools = {}) {
  PoolRow p;
  p.name = name;
  p.id = id;
  p.strategy = strategy;
  p.classId = classId;
  p.next = next;
  p.copyPools = std::move(copyPools);
  return p;
}

inline int SeedPool(tmTxnDesc* t, const PoolRow& p) {
  TableHandle* h = nullptr;
  int rc = tbOpen(t, kSsPools, &h);
  if (rc != 0) return rc;
  ColumnVector row[33]{};
  row[0] = tbStringColumn(p.name.c_str());
  row[1] = tbInt32Column(p.id);
  row[2] = tbInt16Column(p.strategy);
  row[3] = tbInt32Column(p.classId);
  row[4] = tbInt32Column(p.next);
  row[5] = tbInt16Column(90);
  row[6] = tbInt16Column(70);
  row[7] = tbInt16Column(0);
  row[9] = tbInt64Column(0, 0);
  row[10] = tbInt16Column(0);
  row[11] = tbInt16Column(0);
  row[12] = tbInt16Column(60);
  row[13] = tbInt32Column(0);
  row[16] = tbInt32Column(1);
  row[17] = tbInt32Column(0);
  row[19] = tbInt32Column(0);
  if (p.withColumn20) row[20] = tbInt32Column(0);
  row[21] = tbInt16Column(1);
  row[22] = tbInt16Column(0);
  unsigned char list[4 + 4 * 10];
  if (!p.copyPools.empty()) {
    SetFour(list, static_cast<uint32_t>(p.copyPools.size()));
    for (size_t i = 0; i < p.copyPools.size(); ++i) SetFour(list + 4 + 4 * i, static_cast<uint32_t>(p.copyPools[i]));
    row[23] = tbBytesColumn(list, 4 + 4 * p.copyPools.size());
  }
  row[24] = tbInt16Column(1);
  row[25] = tbInt16Column(0);
  if (p.withVerifyData) row[26] = tbInt16Column(1);
  return tbInsert(h, row);
}

// A volume of SS.Volume.Ids and SS.Volume.Names.
inline int SeedVolume(tmTxnDesc* t, const char* name, int32_t volId, int32_t poolId, int strategy) {
  TableHandle *ids = nullptr, *names = nullptr;
  int rc = tbOpen(t, kSsVolumeIds, &ids);
  if (rc == 0) rc = tbOpen(t, kSsVolumeNames, &names);
  if (rc != 0) return rc;
  ColumnVector idRow[2] = {tbInt32Column(volId), tbStringColumn(name)};
  rc = tbInsert(ids, idRow);
  if (rc != 0) return rc;
  ColumnVector nameRow[6]{};
  nameRow[0] = tbStringColumn(name);
  nameRow[1] = tbInt32Column(volId);
  nameRow[2] = tbInt32Column(poolId);
  nameRow[3] = tbInt16Column(strategy);
  return tbInsert(names, nameRow);
}

// The SSGAKEY row's marks (columns 1 to 4; INT32_MIN: an empty column).
inline int SetMarks(tmTxnDesc* t, int32_t classMark, int32_t poolMark, int32_t volMark, int32_t copyMark) {
  TableHandle* h = nullptr;
  int rc = tbOpen(t, kSsGlobals, &h);
  if (rc != 0) return rc;
  int32_t marks[4] = {classMark, poolMark, volMark, copyMark};
  for (int c = 1; c <= 4; ++c) {
    ColumnVector row[8]{};
    row[0] = tbStringColumn(kSsGaKey);
    if (marks[c - 1] != INT32_MIN) row[c] = tbInt32Column(marks[c - 1]);
    rc = tbUpdate(h, row, c);
    if (rc != 0) return rc;
  }
  return 0;
}

// The SSGAKEY row's column (-999 when empty, -998 when unreadable).
inline int32_t Mark(tmTxnDesc* t, int column) {
  TableHandle* h = nullptr;
  if (tbOpen(t, kSsGlobals, &h) != 0) return -998;
  ColumnVector row[8]{};
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  row[0] = tbStringColumn(kSsGaKey);
  if (tbFetch(h, row, buffer, sizeof buffer) != 0) return -998;
  return row[column].type == TB_COL_NULL ? -999 : tbIntColumn(row[column], 0);
}

inline PackedDate InstallDate() {
  PackedDate d{};
  d.year = 126;
  d.mon = 3;
  d.day = 4;
  d.hour = 5;
  return d;
}

// The FILE class FILE1, its sequential pool SEQ1 (MAXSCRATCH given) and the
// pool's volume v1, through the storage services' own definitions: the
// class and pool in one transaction, the volume in the next, each run by
// `inTransaction`.
template <typename InTransaction>
void DefineSeqPoolWithVolume(InTransaction inTransaction) {
  int32_t id = 0;
  ASSERT_EQ(ssAssignClassId(&id), 0);
  inTransaction([&](tmTxnDesc* t) {
    ASSERT_EQ(ssDefineDevClass(t, "A", "FILE1", id, nullptr, 0, nullptr), 0);
    PoolAttribs a{};
    a.givenMask = SS_PA_MAXSCRATCH;
    ASSERT_EQ(ssDefinePool(t, "A", "SEQ1", "FILE1", 0, &a), 0);
  });
  inTransaction([](tmTxnDesc* t) { ASSERT_EQ(ssDefineVolume(t, "A", "SEQ1", "v1", 0, "", nullptr, nullptr), 0); });
}

// Transaction t joined by the storage services, with `bytes` of pool
// `poolId` reserved for disk storage: the reservation's result, the
// participant in *out.
inline int ReserveInDiskPool(tmTxnDesc* t, int32_t poolId, uint32_t bytes, ssTxnDesc** out) {
  ssTxnDesc* s = SsParticipate(t);
  *out = s;
  s->reservation = SsFindPool(poolId);
  return DsReserveSpace(s, 0, HiLo64{bytes, 0}, nullptr, 0);
}

// Writes `data` for transaction t into pool `poolId` as a store does: its
// size reserved, a segment opened, pieces of at most `piece` bytes written
// (on a full volume, the next segment when `nextVolume`, else -7), the last
// segment applied and what is left of the reservation released. The
// participant in *out; the first failure's code.
inline int WriteToDiskPool(tmTxnDesc* t, int32_t poolId, const std::vector<unsigned char>& data, size_t piece,
                           bool nextVolume, ssTxnDesc** out) {
  int rc = ReserveInDiskPool(t, poolId, static_cast<uint32_t>(data.size()), out);
  ssTxnDesc* s = *out;
  if (rc == 0) rc = DsAllocSeg(s);
  size_t at = 0;
  while (rc == 0 && at < data.size()) {
    int32_t n = static_cast<int32_t>(std::min<size_t>(piece, data.size() - at)), wrote = 0;
    rc = DsWriteSeg(s, data.data() + at, n, &wrote);
    if (rc == 0 && wrote == 0) {
      if (!nextVolume) {
        rc = -7;
      } else {
        rc = DsApplySeg(s);
        if (rc == 0) rc = DsAllocSeg(s);
      }
    }
    at += static_cast<size_t>(wrote);
  }
  if (rc == 0) rc = DsApplySeg(s);
  if (rc == 0) rc = DsReleaseSpace(s);
  return rc;
}

}  // namespace sstest
