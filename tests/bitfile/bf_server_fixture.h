// The server-role fixture of the bitfile tests that store client objects:
// a local catalogue with a FILE pool, two further sequential pools and a
// disk pool, the inventory started (its object ids), bitfile services
// started, and sequential storage itself on the real device layer, whose
// pools' volumes are FILE volumes in the test's directory (the FILE
// device's calls counted, and faults it does not give on its own injected,
// by sdtest::FileFaults).
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bitfile/af_int.h"
#include "bitfile/bf.h"
#include "bitfile/bf_int.h"
#include "dbbackup/ic.h"
#include "inventory/im.h"
#include "inventory/im_xi.h"
#include "kernel/opt.h"
#include "kernel/tm.h"
#include "storage/ss.h"
#include "storage/ss_int.h"
#include "table/tb.h"
#include "tests/bitfile/bf_store_fixture.h"
#include "tests/database/db_test_support.h"
#include "tests/kernel/out_test_support.h"
#include "tests/storage/ss_stream_fixture.h"
#include "tests/storage/ss_test_support.h"
#include "tests/table/local_db_fixture.h"

namespace bfserver {

using Bytes = std::vector<unsigned char>;
using af::Get64;
using af::I64;

constexpr int32_t kFilePool = 2, kTarget = 3, kDiskPool = 4, kThird = 5;

inline Bytes Pattern(size_t n, unsigned seed) { return bfstore::Pattern(n, seed, 3); }

using Source = bfstore::ChunkSource<70000>;

using bfstore::Sink;

inline HiLo64 H(uint64_t v) { return HiLo64{static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)}; }

class BfServerFixture : public bfstore::StoreFixture {
 protected:
  void SetUp() override {
    localdb::LocalDbFixture::SetUp();
    if (HasFatalFailure()) return;
    InstallBlankOptions();
    ss::Term();
    sstest::InstallNeighboursWithRealSequential();
    sdtest::UseRealSequentialTransfers();
    ASSERT_NO_FATAL_FAILURE(BeforeStorage());
    as::SetDeviceForTest(nullptr);
    sdtest::NoLibrariesUp(&savedLibrary_);
    if (HasFatalFailure()) return;
    layerUp_ = true;
    ASSERT_NE(sdtest::DefineFileClass(1, "FILECLASS", dir_.path(), kVolumeBytes, kMountLimit), nullptr);
    ASSERT_NO_FATAL_FAILURE(StartStorage([this](tmTxnDesc* t) { SeedPools(t); }, PlainPools()));
    ASSERT_NO_FATAL_FAILURE(AfterStorage());
    ASSERT_NO_FATAL_FAILURE(StartBitfile());
    // The sequential pools' volumes: FILEPOOL's from 101, TARGET's from
    // 201, THIRD's from 301, a copy pool's from 401.
    for (int32_t pool : SequentialPools())
      for (int32_t id : VolumeIds(pool)) ASSERT_NO_FATAL_FAILURE(sdtest::DefineFileVolume(VolName(id), id, pool));
    InTransaction([](tmTxnDesc* t) { ASSERT_EQ(imInstall(t, sstest::InstallDate()), 0); });
    ASSERT_EQ(imInit(0, 0, 0, 0, 1440, 0), 0);
    BfNeighbourVector v = bf::Neighbours();
    // The pool attributes are the storage services' descriptor's.
    v.asGetPoolAttr = bfstore::PoolAttrFromDescriptor;
    v.asGetVolInfo = [](tmTxnDesc*, int32_t, int32_t, int32_t* access, int32_t* mounted, int32_t* autoMount) {
      *access = 0;
      *mounted = 0;
      *autoMount = 1;
      return 0;
    };
    v.asIncrementVolLogOcc = [](tmTxnDesc*, int32_t, HiLo64, int32_t) { return 0; };
    // Every volume is accessible for an audit, and the expected use of the
    // audit's volumes is noted.
    v.asTestVolAccessible = [](tmTxnDesc*, int32_t) { return 0; };
    v.asExpectedUse = [](tmTxnDesc*, const int32_t*, int32_t) { return 0; };
    bf::SetNeighboursForTest(&v);
    faults_ = std::make_unique<sdtest::FileFaults>();
    ASSERT_EQ(bfBeginSession(6, &session_), 0);
  }
  void TearDown() override {
    if (session_ != nullptr) bfEndSession(session_);
    session_ = nullptr;
    imTerm();
    bfTerm();
    bf::SetNeighboursForTest(nullptr);
    BeforeStorageDown();
    if (layerUp_) pvrtest::DeviceLayerDown(&savedLibrary_);
    faults_.reset();
    ss::Term();
    ss::SetNeighboursForTest(nullptr);
    as::SetDeviceForTest(nullptr);
    if (options_ != nullptr) RestoreOptions();
    localdb::LocalDbFixture::TearDown();
  }

  // A suite's own steps: with the storage services' neighbours in force
  // before they start, once they have started (before the bitfile
  // services), and before they stop.
  virtual void BeforeStorage() {}
  virtual void AfterStorage() {}
  virtual void BeforeStorageDown() {}
  // The FILE class and FILEPOOL, on which every suite's catalogue stands.
  static void SeedFileClassAndPool(tmTxnDesc* t) {
    using namespace sstest;
    ASSERT_EQ(SeedClass(t, "FILECLASS", 1, SS_STRATEGY_SEQ, {{PVR_ATTR_DEVTYPE, DevTypeValue(DEVTYPE_FILE)}}), 0);
    ASSERT_EQ(SeedPool(t, Pool("FILEPOOL", kFilePool, SS_STRATEGY_SEQ, 1)), 0);
  }
  // Sequential storage's own answers for a volume's access and its logical
  // occupancy, in place of the fixture's.
  static void UseRealVolumeAnswers() {
    BfNeighbourVector v = bf::Neighbours();
    bf::SetNeighboursForTest(nullptr);
    const BfNeighbourVector real = bf::Neighbours();
    v.asGetVolInfo = real.asGetVolInfo;
    v.asIncrementVolLogOcc = real.asIncrementVolLogOcc;
    bf::SetNeighboursForTest(&v);
  }
  // The pools of the catalogue: a suite may chain them or add others.
  virtual void SeedPools(tmTxnDesc* t) {
    using namespace sstest;
    ASSERT_NO_FATAL_FAILURE(SeedFileClassAndPool(t));
    ASSERT_EQ(SeedPool(t, Pool("TARGET", kTarget, SS_STRATEGY_SEQ, 1)), 0);
    ASSERT_EQ(SeedPool(t, Pool("DISKPOOL", kDiskPool, SS_STRATEGY_DISK, 0)), 0);
    ASSERT_EQ(SeedPool(t, Pool("THIRD", kThird, SS_STRATEGY_SEQ, 1)), 0);
    ASSERT_EQ(SetMarks(t, 2, 6, 400, -1), 0);
  }
  // The sequential pools that get volumes, and the pools left without CRC,
  // verification or a data format.
  virtual std::vector<int32_t> SequentialPools() const { return {kFilePool, kTarget, kThird}; }
  virtual std::vector<int32_t> PlainPools() const { return {kFilePool, kTarget, kDiskPool, kThird}; }

  static constexpr uint64_t kVolumeBytes = 4 << 20;
  // Mount points enough for a session's input and output and the volumes
  // the device keeps mounted after them.
  static constexpr int kMountLimit = 8;

  // The ids of a sequential pool's volumes.
  static std::vector<int32_t> VolumeIds(int32_t poolId) {
    const int32_t first = poolId == kFilePool ? 101 : poolId == kTarget ? 201 : poolId == kThird ? 301 : 401;
    return {first, first + 1, first + 2};
  }
  std::string VolName(int32_t volId) const { return dir_.path() + "/V" + std::to_string(volId) + ".BFS"; }
  // The bytes of a volume's file, and the file rewritten.
  Bytes Volume(int32_t volId) const { return sdtest::FileBytes(sdtest::VolumeFile(VolName(volId))); }
  void WriteVolume(int32_t volId, const Bytes& bytes) const {
    sdtest::WriteFileBytes(sdtest::VolumeFile(VolName(volId)), bytes);
  }
  // A volume's access in sequential storage's status row.
  static void SetAccess(int32_t volId, int32_t access) {
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, kAsVolStatus, &h), 0);
      as::StatusRow s;
      ASSERT_EQ(s.Read(h, volId, true), 0);
      s.row.SetInt(ST_ACCESS, access);
      ASSERT_EQ(s.Insert(h), 0);
    });
  }
  // A volume's access changed as an administrator changes it: the
  // session, which may hold the volume, ends first and begins again.
  void ChangeAccess(int32_t volId, int32_t access) {
    if (session_ != nullptr) bfEndSession(session_);
    session_ = nullptr;
    tmTxnDesc* t = nullptr;
    ASSERT_EQ(tmBegin(&t), 0);
    const int rc = AsUpdateVolAccess(t, volId, access, nullptr, nullptr, -999);
    if (rc != 0) tmAbort(t);
    ASSERT_EQ(rc, 0) << volId;
    ASSERT_EQ(tmEnd(t), 0);
    AsEndUpdateVolAccess(volId, access, 0);
    ASSERT_EQ(bfBeginSession(6, &session_), 0);
  }
  // The byte of its volume's file a stored segment begins at.
  static uint64_t FileOffset(const SegmentDesc& seg) {
    uint64_t at = 0;
    EXPECT_TRUE(sdtest::SegmentFileOffset(seg, &at)) << "no segment row of volume " << seg.volId;
    return at;
  }

  bfSession* S() { return static_cast<bfSession*>(session_); }

  // An aggregate of new objects (ids from the inventory, as a client's
  // objects get them) with the given sizes, stored and committed in the
  // FILE pool (or `pool`); the ids in order, the data by id into data_.
  std::vector<uint64_t> StoreAggregate(const std::vector<size_t>& sizes, int32_t aggregate = 1,
                                       const char* pool = "FILEPOOL") {
    std::vector<uint64_t> ids;
    tmTxnDesc* t = nullptr;
    EXPECT_EQ(tmBegin(&t), 0);
    uint64_t total = 0;
    for (size_t s : sizes) total += s;
    for (size_t i = 0; i < sizes.size(); ++i) {
      uint64_t id = 0;
      EXPECT_EQ(imAssignObjId(&id), 0);
      ids.push_back(id);
      data_[id] = Pattern(sizes[i], static_cast<unsigned>(id));
      Source src{&data_[id]};
      EXPECT_EQ(bfCreate(session_, t, id, total + 1, sizes[i], 9, 1, pool, 0, Source::Call, &src, aggregate), 0);
    }
    uint64_t expected = 0;
    EXPECT_EQ(bfEndObject(session_, &expected), 0);
    EXPECT_EQ(tmEnd(t), 0);
    return ids;
  }

  // Objects created in one transaction; each entry (id, data, aggregate);
  // bfEndObject before the commit. The result of the first failing call.
  struct Obj {
    uint64_t id;
    Bytes data;
    int32_t aggregate = 0;
    int32_t ck2 = 1;
    uint64_t estimate = 0;  // 0: the data's size
  };
  int StoreTxn(std::vector<Obj>& objs, const char* pool = "DISKPOOL", bool commit = true) {
    return StoreTxnFrom<Source>(objs, pool, commit);
  }
  // The same, the data handed out by a source of type `From`.
  template <typename From>
  int StoreTxnFrom(std::vector<Obj>& objs, const char* pool, bool commit) {
    tmTxnDesc* t = nullptr;
    EXPECT_EQ(tmBegin(&t), 0);
    int rc = 0;
    for (Obj& o : objs) {
      From src{&o.data};
      uint64_t est = o.estimate != 0 ? o.estimate : o.data.size();
      rc = bfCreate(session_, t, o.id, est + 1, est, 9, o.ck2, pool, 0, From::Call, &src, o.aggregate);
      if (rc != 0) break;
    }
    uint64_t expected = 0;
    if (rc == 0) rc = bfEndObject(session_, &expected);
    if (rc == 0 && commit) {
      rc = tmEnd(t);
    } else {
      tmAbort(t);
    }
    return rc;
  }

  void Destroy(const std::vector<uint64_t>& ids) {
    InTransaction([&](tmTxnDesc* t) {
      for (uint64_t id : ids) ASSERT_EQ(bfDestroy(t, id, 0), 0);
    });
  }

  // The copy of a bitfile in a pool (its segments, size, format, date).
  struct Copy {
    std::vector<SegmentDesc> segs;
    uint64_t size = 0;
    int32_t format = 0;
    PackedDate date{};
    int found = 0;
  };
  Copy CopyOf(uint64_t id, int32_t poolId) {
    Copy c;
    InTransaction([&](tmTxnDesc* t) {
      afBitfile* b = nullptr;
      if (AfGetBitfileAttr(t, poolId, 0, id, &b) != 0 || b == nullptr) return;
      c.found = 1;
      const SegmentDesc* s = AfCatSegs(b);
      c.segs.assign(s, s + b->numCatSegs);
      c.size = b->size;
      c.format = b->dataFormat;
      c.date = b->insertDate;
      AfFreeBitfile(b);
    });
    return c;
  }

  // BfReconstruct of the aggregate from the FILE pool in a transaction of
  // the session's own; `between` runs in it before the commit.
  struct Outcome {
    int rc = -1;
    uint64_t newSize = 0;
    int32_t regions = 0;
  };
  Outcome Reconstruct(uint64_t aggrId, int32_t target, int32_t fileCount,
                      const std::function<void(tmTxnDesc*)>& between = nullptr) {
    Outcome out;
    Copy src = CopyOf(aggrId, kFilePool);
    EXPECT_EQ(src.found, 1);
    tmTxnDesc* t = nullptr;
    EXPECT_EQ(tmBegin(&t), 0);
    bfTxnDesc* d = BfParticipate(t, S());
    EXPECT_NE(d, nullptr);
    out.rc = BfReconstruct(d, target, 0, aggrId, 9, 1, src.size, fileCount, src.date, kFilePool, src.segs.data(),
                           static_cast<int32_t>(src.segs.size()), src.format, 5, 0, &out.newSize, &out.regions);
    if (between) between(t);
    int end = tmEnd(t);
    if (out.rc == 0) {
      EXPECT_EQ(end, 0);
    }
    return out;
  }

  static int Rows(const char* table) {
    int n = 0;
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, table, &h), 0);
      ASSERT_EQ(tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0), 0);
      ColumnVector row[16]{};
      unsigned char buffer[TB_ROW_BUFFER_SIZE];
      while (tbFetchNext(h, row, buffer, sizeof buffer) == 0) ++n;
      tbCloseScan(t, h);
    });
    return n;
  }
  // The aggregate ids that hold a logical file, and one's attributes.
  static std::vector<uint64_t> AggregatesOf(uint64_t logBfId) {
    std::vector<uint64_t> ids;
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, kBfAggregated, &h), 0);
      ColumnVector low[2] = {tbInt32Column(0), I64(logBfId)};
      ColumnVector high[2] = {tbInt32Column(0), I64(logBfId)};
      ASSERT_EQ(tbSearchBounds(h, low, 2, 0, high, 2, 0), 0);
      ColumnVector row[5]{};
      unsigned char buffer[TB_ROW_BUFFER_SIZE];
      while (tbFetchNext(h, row, buffer, sizeof buffer) == 0) ids.push_back(Get64(row[2]));
      tbCloseScan(t, h);
    });
    return ids;
  }
  static bool Attributes(uint64_t aggrId, uint64_t* size, uint64_t* logSize, int32_t* files) {
    int rc = -1;
    InTransaction([&](tmTxnDesc* t) { rc = BfGetAggrAttributes(t, 0, aggrId, 0, size, logSize, files); });
    return rc == 0;
  }
  // Every read of an object now prefers a copy other than the old
  // aggregate's: the old one is marked damaged.
  void DamageOld(uint64_t aggrId) {
    InTransaction([&](tmTxnDesc* t) { ASSERT_EQ(bfSetBitfileDamaged(t, 0, aggrId, kFilePool, 30), 0); });
  }
  // A read that waits for its volumes' mounts (one that may not wait is
  // refused a volume the session has not mounted).
  int Read(uint64_t id, Bytes* out) {
    Sink sink;
    int rc = bfRtrv(session_, id, 0, 0, 0, 0, 0, Sink::Call, &sink);
    *out = sink.got;
    return rc;
  }

  std::map<uint64_t, Bytes> data_;
  void* session_ = nullptr;
  std::unique_ptr<sdtest::FileFaults> faults_;
  pvr::LibraryVector savedLibrary_{};
  bool layerUp_ = false;
};

}  // namespace bfserver
