// The common ground of the bitfile tests that store client objects in the
// server role on a local catalogue: the object data, the bfCreate source
// and bfRtrv sink, and a fixture that starts the storage services on a set
// of seeded pools, starts the bitfile services, answers sequential
// storage's pool attributes from the storage services' descriptors and
// keeps blank server options in force. Each suite seeds its own pools
// and chooses which doubles it installs.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <vector>

#include "bitfile/bf.h"
#include "bitfile/bf_int.h"
#include "dbbackup/ic.h"
#include "kernel/opt.h"
#include "kernel/tm.h"
#include "storage/ss.h"
#include "storage/ss_int.h"
#include "tests/database/db_test_support.h"
#include "tests/storage/ss_test_support.h"
#include "tests/table/local_db_fixture.h"

namespace bfstore {

using Bytes = std::vector<unsigned char>;

// `n` pseudo-random bytes of `seed`; `start` keeps each suite's data apart.
inline Bytes Pattern(size_t n, unsigned seed, uint32_t start) {
  Bytes b(n);
  uint32_t x = seed * 2654435761u + start;
  for (auto& c : b) {
    x = x * 1103515245u + 12345u;
    c = static_cast<unsigned char>(x >> 16);
  }
  return b;
}

// The data source of bfCreate: at most `Chunk` bytes a call.
template <size_t Chunk>
struct ChunkSource {
  const Bytes* data;
  size_t pos = 0;
  static int Call(void* context, unsigned char* buffer, uint32_t wanted, uint32_t* got) {
    auto* s = static_cast<ChunkSource*>(context);
    size_t n = std::min<size_t>({wanted, Chunk, s->data->size() - s->pos});
    if (n > 0) std::memcpy(buffer, s->data->data() + s->pos, n);
    s->pos += n;
    *got = static_cast<uint32_t>(n);
    return 0;
  }
};

// The data sink of bfRtrv.
struct Sink {
  Bytes got;
  static int Call(void* context, const unsigned char* data, int32_t length) {
    auto* s = static_cast<Sink*>(context);
    s->got.insert(s->got.end(), data, data + length);
    return 0;
  }
};

// Sequential storage is not started in these suites: its pool attributes
// are the storage services' descriptor's.
inline int PoolAttrFromDescriptor(int32_t poolId, char* name, int32_t* next, int32_t* reclaimPool, int32_t* classId,
                                  int32_t* high, int32_t* low, int32_t* colloc, int32_t* reclaim, int32_t* inUse,
                                  int32_t* usable, int32_t* delay, int32_t* cont) {
  ssPoolDesc* p = SsFindPool(poolId);
  if (p == nullptr || p->strategy != SS_STRATEGY_SEQ) return 267;
  std::snprintf(name, BF_POOL_NAME_SIZE, "%s", p->name);
  *next = p->nextPoolId;
  *reclaimPool = *classId = *reclaim = *inUse = *usable = *delay = 0;
  *high = 90;
  *low = 70;
  *colloc = p->collocate;
  *cont = 1;
  return 0;
}

class StoreFixture : public localdb::LocalDbFixture {
 protected:
  // The storage services installed on the pools `seed` adds, started, and
  // the pools `plain` left without CRC, verification or a data format.
  static void StartStorage(const std::function<void(tmTxnDesc*)>& seed, const std::vector<int32_t>& plain) {
    InTransaction([](tmTxnDesc* t) {
      ASSERT_EQ(ssInstall(t, sstest::InstallDate(), 0), 0);
      ASSERT_EQ(icInstall(t), 0);
    });
    InTransaction(seed);
    ASSERT_EQ(ssInit(0), 0);
    for (int32_t id : plain) {
      ssPoolDesc* p = SsFindPool(id);
      ASSERT_NE(p, nullptr);
      p->crcData = 0;
      p->verifyData = 0;
      p->access = 0;
      p->dataFormat = 0;
    }
  }
  // Disk storage's own calls in the storage services' neighbour vector in
  // force: the disk pools are then served by disk storage itself.
  static void UseRealDiskStorage() {
    SsNeighbourVector mixed = ss::SetNeighboursForTest(nullptr);
    const SsNeighbourVector& real = ss::Neighbours();
    mixed.dsCreatePool = real.dsCreatePool;
    mixed.dsPrepareTxn = real.dsPrepareTxn;
    mixed.dsEndTxn = real.dsEndTxn;
    mixed.dsDeallocSeg = real.dsDeallocSeg;
    mixed.dsReserveSpace = real.dsReserveSpace;
    mixed.dsDeletePool = real.dsDeletePool;
    mixed.dsUpdatePool = real.dsUpdatePool;
    mixed.dsLeaseVol = real.dsLeaseVol;
    mixed.dsUnleaseVol = real.dsUnleaseVol;
    mixed.dsIsVolReadAllowed = real.dsIsVolReadAllowed;
    ss::SetNeighboursForTest(&mixed);
  }
  static void StartBitfile() {
    dbtest::ConsoleDuring(
        [] { InTransaction([](tmTxnDesc* t) { ASSERT_EQ(bfInstall(t, sstest::InstallDate()), 0); }); });
    ASSERT_EQ(bfInit(), 0);
  }
  // Blank server options in force until RestoreOptions.
  void InstallBlankOptions() {
    savedOptions_ = pkGetAnchor(ANCHOR_SERVER_OPTIONS);
    options_ = static_cast<ServerOptions*>(std::calloc(1, sizeof(ServerOptions)));
    pkSetAnchor(ANCHOR_SERVER_OPTIONS, options_);
  }
  void RestoreOptions() {
    pkSetAnchor(ANCHOR_SERVER_OPTIONS, savedOptions_);
    std::free(options_);
    options_ = nullptr;
  }

  ServerOptions* options_ = nullptr;
  void* savedOptions_ = nullptr;
};

}  // namespace bfstore
