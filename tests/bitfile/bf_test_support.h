// Helpers of the bitfile-services tests: an in-process double of the
// neighbours that are not built yet (sequential storage's pool attributes,
// pool access and volume states, the storage catalogue's pool and volume
// look-ups, the backup-optimisation reset), which records what bitfile
// services asked of them, and the rows a test seeds in the BF and AF tables.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "bitfile/af_int.h"
#include "bitfile/bf.h"
#include "bitfile/bf_aux.h"
#include "bitfile/bf_int.h"
#include "kernel/tm.h"
#include "table/tb.h"

namespace bftest {

struct PoolInfo {
  std::string name;
  int32_t strategy = 30;
  int32_t highMig = 90;
  int32_t lowMig = 70;
  int32_t usable = 0;
  int32_t access = 0;
  std::vector<int32_t> copyPools;
};

inline PoolInfo Pool(const std::string& name, int32_t strategy = 30, int32_t high = 90, int32_t low = 70,
                     int32_t usable = 0) {
  PoolInfo p;
  p.name = name;
  p.strategy = strategy;
  p.highMig = high;
  p.lowMig = low;
  p.usable = usable;
  return p;
}

struct VolInfo {
  int32_t access = 0;
  int32_t mounted = 0;
  int32_t autoMount = 1;
};

struct NeighbourState {
  std::mutex mutex;
  std::map<int32_t, PoolInfo> pools;
  std::map<int32_t, VolInfo> vols;
  std::vector<std::pair<int32_t, uint64_t>> logOccDecrements;  // (volume, bytes)
  std::vector<std::tuple<int32_t, int32_t, uint64_t>> optimResets;  // (copy pool, server, bitfile)
  int cpListReads = 0;
  int cancels = 0;
  void Clear() {
    pools.clear();
    vols.clear();
    logOccDecrements.clear();
    optimResets.clear();
    cpListReads = 0;
    cancels = 0;
  }
};

inline NeighbourState& State() {
  static NeighbourState state;
  return state;
}

inline const PoolInfo* FindPool(int32_t id) {
  auto it = State().pools.find(id);
  return it == State().pools.end() ? nullptr : &it->second;
}

inline const PoolInfo* FindPoolByName(const char* name, int32_t* id) {
  for (auto& [k, v] : State().pools)
    if (v.name == name) {
      *id = k;
      return &v;
    }
  return nullptr;
}

// The double of sequential storage and the storage catalogue.
inline BfNeighbourVector NeighboursDoubleForTest() {
  bf::SetNeighboursForTest(nullptr);
  BfNeighbourVector v = bf::Neighbours();
  v.asGetPoolAttr = [](int32_t poolId, char* name, int32_t* next, int32_t* reclaimPool, int32_t* classId,
                       int32_t* high, int32_t* low, int32_t* colloc, int32_t* reclaim, int32_t* inUse,
                       int32_t* usable, int32_t* delay, int32_t* cont) {
    std::lock_guard<std::mutex> g(State().mutex);
    const PoolInfo* p = FindPool(poolId);
    if (p == nullptr || p->strategy != 30) return 267;
    std::snprintf(name, BF_POOL_NAME_SIZE, "%s", p->name.c_str());
    *next = *reclaimPool = *classId = *colloc = *reclaim = *inUse = *delay = 0;
    *cont = 1;
    *high = p->highMig;
    *low = p->lowMig;
    *usable = p->usable;
    return 0;
  };
  v.asDecrementVolLogOcc = [](tmTxnDesc*, int32_t volId, HiLo64 amount) {
    std::lock_guard<std::mutex> g(State().mutex);
    State().logOccDecrements.push_back({volId, (static_cast<uint64_t>(amount.hi) << 32) | amount.lo});
    return 0;
  };
  v.asGetPoolAccess = [](int32_t poolId, int32_t* access) {
    std::lock_guard<std::mutex> g(State().mutex);
    const PoolInfo* p = FindPool(poolId);
    *access = p != nullptr ? p->access : 0;
    return p != nullptr ? 0 : 267;
  };
  v.asGetVolInfo = [](tmTxnDesc*, int32_t, int32_t volId, int32_t* access, int32_t* mounted, int32_t* autoMount) {
    std::lock_guard<std::mutex> g(State().mutex);
    auto it = State().vols.find(volId);
    if (it == State().vols.end()) return 145;
    *access = it->second.access;
    *mounted = it->second.mounted;
    *autoMount = it->second.autoMount;
    return 0;
  };
  v.asCancelMPReq = [](ssSession*) { ++State().cancels; };
  v.ssGetPoolInfo = [](tmTxnDesc*, const char* name, int32_t* id, int32_t* strategy, int32_t* format) {
    std::lock_guard<std::mutex> g(State().mutex);
    int32_t found = 0;
    const PoolInfo* p = FindPoolByName(name, &found);
    if (p == nullptr) return 321;
    if (id != nullptr) *id = found;
    if (strategy != nullptr) *strategy = p->strategy;
    if (format != nullptr) *format = 0;
    return 0;
  };
  v.ssGetPoolStrategy = [](const char* name, int32_t* strategy) {
    std::lock_guard<std::mutex> g(State().mutex);
    int32_t id = 0;
    const PoolInfo* p = FindPoolByName(name, &id);
    *strategy = p != nullptr ? p->strategy : 0;
    return p != nullptr ? 0 : 267;
  };
  v.ssPoolGetCpStgList = [](const char* name, int32_t* ids, int32_t* count) {
    std::lock_guard<std::mutex> g(State().mutex);
    ++State().cpListReads;
    int32_t id = 0;
    const PoolInfo* p = FindPoolByName(name, &id);
    *count = 0;
    if (p == nullptr) return 321;
    for (int32_t c : p->copyPools) ids[(*count)++] = c;
    return 0;
  };
  v.ssGetPoolName = [](tmTxnDesc*, int32_t id, char* buffer) {
    std::lock_guard<std::mutex> g(State().mutex);
    const PoolInfo* p = FindPool(id);
    if (p != nullptr)
      std::snprintf(buffer, BF_POOL_NAME_SIZE, "%s", p->name.c_str());
    else
      std::snprintf(buffer, BF_POOL_NAME_SIZE, "(%d)", id);
    return 0;
  };
  v.ssGetVolName = [](tmTxnDesc*, int32_t id, char* buffer) {
    std::snprintf(buffer, 32, "VOL%d", id);
    return 0;
  };
  v.afResetBackupOptimBitfileCopy = [](tmTxnDesc*, int32_t pool, int32_t srv, uint64_t id) {
    std::lock_guard<std::mutex> g(State().mutex);
    State().optimResets.push_back({pool, srv, id});
    return 0;
  };
  return v;
}

inline void InstallNeighboursDouble() {
  State().Clear();
  BfNeighbourVector v = NeighboursDoubleForTest();
  bf::SetNeighboursForTest(&v);
}

inline ColumnVector I64(uint64_t v) { return af::I64(v); }

inline int Insert(tmTxnDesc* t, const char* table, std::vector<ColumnVector> row) {
  TableHandle* h = nullptr;
  int rc = tbOpen(t, table, &h);
  if (rc != 0) return rc;
  return tbInsert(h, row.data());
}

// One logical file in an aggregate: its rows in both aggregate tables.
inline int SeedMember(tmTxnDesc* t, uint64_t logBfId, uint64_t aggrId, uint64_t offset, uint64_t length) {
  int rc = Insert(t, kBfAggregated, {tbInt32Column(0), I64(logBfId), I64(aggrId), I64(offset), I64(length)});
  if (rc == 0) rc = Insert(t, kBfSuper, {tbInt32Column(0), I64(aggrId), I64(logBfId)});
  return rc;
}

inline int SeedAggrAttrs(tmTxnDesc* t, uint64_t aggrId, uint64_t size, uint64_t logSize, int32_t files) {
  return Insert(t, kBfAggrAttributes, {tbInt32Column(0), I64(aggrId), I64(size), I64(logSize), tbInt32Column(files)});
}

// A copy of a bitfile in a sequential pool with its segments on `vols`
// (one segment per entry, `segSize` bytes each).
inline int SeedCopy(tmTxnDesc* t, uint64_t bitfileId, int32_t poolId, int32_t ck1, int32_t ck2, uint64_t size,
                    const std::vector<int32_t>& vols, uint64_t segSize = 100) {
  unsigned char date[6] = {126, 1, 2, 3, 4, 5};
  int rc = Insert(t, kAfBitfiles,
                  {tbInt32Column(0), I64(bitfileId), tbInt32Column(poolId), tbInt32Column(ck1), tbInt32Column(ck2),
                   tbInt16Column(9), I64(size), tbInt32Column(static_cast<int32_t>(vols.size())),
                   tbBytesColumn(date, 6)});
  for (size_t s = 0; rc == 0 && s < vols.size(); ++s) {
    int32_t start = static_cast<int32_t>(bitfileId * 10 + s);
    rc = Insert(t, kAfSegments,
                {tbInt32Column(poolId), tbInt32Column(0), I64(bitfileId), tbInt32Column(static_cast<int32_t>(s)),
                 tbInt32Column(vols[s]), tbInt32Column(start), tbInt32Column(0), I64(segSize)});
    if (rc == 0)
      rc = Insert(t, kAfVolSegments,
                  {tbInt32Column(vols[s]), tbInt32Column(start), tbInt32Column(0), tbInt32Column(poolId),
                   tbInt32Column(0), I64(bitfileId), tbInt32Column(static_cast<int32_t>(s))});
    if (rc == 0 && vols.size() > 1)
      rc = Insert(t, kAfVolPartial,
                  {tbInt32Column(vols[s]), tbInt32Column(start), tbInt32Column(0), tbInt32Column(poolId),
                   tbInt32Column(0), I64(bitfileId), tbInt32Column(static_cast<int32_t>(s))});
  }
  return rc;
}

inline PackedDate InstallDate() { return PackedDate{126, 3, 4, 5, 0, 0}; }


// Objects whose media class (bfIsAuxFile) differs across the windows a
// query asks it for: 2000-2099 in aggregate 500 (sequential), 2100-2199 in
// 600 (not), but 2010-2014 each a bitfile of its own (the even ones
// sequential); 2050 also in 650 and 2150 in 550 (their first aggregates
// answer); 3000-3127 each in nine aggregates, the first 800 (sequential)
// or 801; 2201 a sequential bitfile of its own past every aggregate row.
inline void SeedMediaClasses(tmTxnDesc* t) {
  for (uint64_t id = 2000; id < 2200; ++id)
    if (id < 2010 || id > 2014) {
      ASSERT_EQ(SeedMember(t, id, id < 2100 ? 500 : 600, id, 1), 0);
    }
  ASSERT_EQ(SeedMember(t, 2050, 650, 0, 1), 0);
  ASSERT_EQ(SeedMember(t, 2150, 550, 0, 1), 0);
  for (uint64_t id = 3000; id < 3128; ++id) {
    ASSERT_EQ(SeedMember(t, id, 800 + id % 2, 0, 1), 0);
    for (uint64_t a = 810; a < 818; ++a) ASSERT_EQ(SeedMember(t, id, a, 0, 1), 0);
  }
  for (uint64_t b : {500, 550, 800, 2010, 2012, 2014, 2201}) ASSERT_EQ(SeedCopy(t, b, 1, 1, 1, 10, {7}), 0);
}

// The windows of objects of SeedMediaClasses a query could ask about
// together: crossing from one aggregate to the other and over the objects
// of their own, in another order than their ids', past the last aggregate
// row, and objects with more rows than one answer of a range holds.
inline std::vector<std::vector<uint64_t>> MediaClassWindows() {
  auto ids = [](uint64_t from, uint64_t to) {
    std::vector<uint64_t> v;
    for (uint64_t id = from; id <= to; ++id) v.push_back(id);
    return v;
  };
  std::vector<uint64_t> reversed = ids(2000, 2127);
  std::reverse(reversed.begin(), reversed.end());
  return {
      ids(2000, 2127),
      reversed,
      ids(2090, 2109),
      ids(2013, 2016),
      ids(2140, 2160),
      ids(2190, 2203),
      ids(3000, 3127),
      {2050, 2050, 2150, 2151},
      {2095, 2101, 2099, 2100, 2096, 2103, 2098, 2102, 2097, 2104},
      {2008, 2100, 2012, 3001, 2201},
  };
}

// The media class of each window's objects asked together (bfIsAuxFiles)
// is each object's asked alone (bfIsAuxFile), and each window holds
// objects of both classes.
inline void ExpectMediaClassesOfEachAlone(tmTxnDesc* t) {
  for (const std::vector<uint64_t>& window : MediaClassWindows()) {
    SCOPED_TRACE(::testing::PrintToString(window));
    std::vector<int> alone;
    for (uint64_t id : window) {
      uint64_t last = 0;
      int flag = -1;
      ASSERT_EQ(bfIsAuxFile(t, id, &last, &flag), 0);
      alone.push_back(flag);
    }
    ASSERT_NE(std::count(alone.begin(), alone.end(), 1), 0);
    ASSERT_NE(std::count(alone.begin(), alone.end(), 0), 0);
    BfAuxMemo memo;
    std::vector<int> flags(window.size(), -1);
    ASSERT_EQ(bfIsAuxFiles(t, window.data(), static_cast<int>(window.size()), &memo, flags.data()), 0);
    EXPECT_EQ(flags, alone);
  }
}

}  // namespace bftest
