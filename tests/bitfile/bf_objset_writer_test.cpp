// The backup-set writer's choice of what to read, over objects stored
// through bfCreate into a FILE pool in the server role on a local
// catalogue: starting at the volume of the requested bitfile it writes every
// bitfile of that volume in storage order (the members of an aggregate one
// by one), passes over a damaged bitfile and what the inventory leaves out,
// follows a spanning bitfile to its next volume, leaves copy-pool volumes to
// the residual pass, reads a processed volume never again, and frames each
// object's data into the set. The inventory's
// callbacks are doubles; the set's bytes are kept in memory. Volumes are
// real files written by the in-process double of sequential storage's
// segment calls (tests/storage/segment_calls_double.h).
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bitfile/af_int.h"
#include "bitfile/bf.h"
#include "bitfile/bf_int.h"
#include "bitfile/bf_objset_int.h"
#include "kernel/opt.h"
#include "kernel/tm.h"
#include "storage/ss.h"
#include "storage/ss_int.h"
#include "table/tb.h"
#include "tests/bitfile/bf_store_fixture.h"
#include "tests/command/command_output.h"
#include "tests/database/db_test_support.h"
#include "tests/inventory/backup_seed.h"
#include "tests/storage/segment_calls_double.h"
#include "tests/storage/ss_test_support.h"
#include "tests/kernel/out_test_support.h"
#include "tests/table/local_db_fixture.h"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr int32_t kFilePool = 2, kDiskPool = 4, kSmallPool = 5, kCopyPool = -3;
constexpr int kD = 16384 - 32;  // data bytes of a 16 KB frame

Bytes Pattern(size_t n, unsigned seed) { return bfstore::Pattern(n, seed, 7); }

using Source = bfstore::ChunkSource<70000>;


using bfstore::Seq;

class BfSetWriter : public bfstore::StoreFixture {
 protected:
  void SetUp() override {
    localdb::LocalDbFixture::SetUp();
    if (HasFatalFailure()) return;
    ss::Term();
    sstest::InstallNeighboursDouble();
    ASSERT_NO_FATAL_FAILURE(StartStorage(
        [](tmTxnDesc* t) {
          using namespace sstest;
          ASSERT_EQ(SeedClass(t, "FILECLASS", 1, SS_STRATEGY_SEQ, {{PVR_ATTR_DEVTYPE, DevTypeValue(DEVTYPE_FILE)}}), 0);
          ASSERT_EQ(SeedPool(t, Pool("FILEPOOL", kFilePool, SS_STRATEGY_SEQ, 1)), 0);
          ASSERT_EQ(SeedPool(t, Pool("DISKPOOL", kDiskPool, SS_STRATEGY_DISK, 0, kFilePool)), 0);
          ASSERT_EQ(SeedPool(t, Pool("SMALLPOOL", kSmallPool, SS_STRATEGY_SEQ, 1, kFilePool)), 0);
          ASSERT_EQ(SeedPool(t, Pool("COPYPOOL", kCopyPool, SS_STRATEGY_SEQ, 1)), 0);
          ASSERT_EQ(SetMarks(t, 2, 5, 200, -1), 0);
        },
        {kFilePool, kDiskPool, kSmallPool}));
    ASSERT_NO_FATAL_FAILURE(StartBitfile());
    BfNeighbourVector v = bf::Neighbours();
    UseSequentialDouble(&v);
    bf::SetNeighboursForTest(&v);
    InstallBlankOptions();
    seq_ = std::make_unique<sstest::SegmentCallsDoubleForTest>(dir_.path());
    ASSERT_EQ(bfBeginSession(6, &session_), 0);
  }
  void TearDown() override {
    if (session_ != nullptr) bfEndSession(session_);
    seq_.reset();
    bfTerm();
    bf::SetNeighboursForTest(nullptr);
    DropSequentialDouble();
    ss::Term();
    ss::SetNeighboursForTest(nullptr);
    RestoreOptions();
    localdb::LocalDbFixture::TearDown();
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
    tmTxnDesc* t = nullptr;
    EXPECT_EQ(tmBegin(&t), 0);
    int rc = 0;
    for (Obj& o : objs) {
      Source src{&o.data};
      uint64_t est = o.estimate != 0 ? o.estimate : o.data.size();
      rc = bfCreate(session_, t, o.id, est + 1, est, 9, o.ck2, pool, 0, Source::Call, &src, o.aggregate);
      if (rc != 0) break;
    }
    uint64_t expected = 0;
    if (rc == 0) rc = bfEndObject(session_, &expected);
    if (rc == 0 && commit) {
      rc = tmEnd(t);
    } else {
      tmAbort(t);
    }
    seq_->ForgetAllocations();
    return rc;
  }


  // The volumes in the storage catalogue: 101 to 104 in the FILE pool, or
  // the ones given in the copy pool.
  void DefineVolumes(int32_t copyVol = 0, int32_t secondCopyVol = 0) {
    InTransaction([&](tmTxnDesc* t) {
      for (int32_t id = 101; id <= 104; ++id) {
        std::string name = "VOL" + std::to_string(id);
        const bool copy = id == copyVol || id == secondCopyVol;
        ASSERT_EQ(SsInsertVolume(t, name.c_str(), id, copy ? kCopyPool : kFilePool, SS_STRATEGY_SEQ, nullptr),
                  0);
      }
    });
  }
  // Objects stored from the front of volume `volId` (the segment double's
  // first volume), in the FILE pool.
  void StoreOnVolume(int32_t volId, std::vector<Obj>& objs) {
    seq_->StartOver();
    seq_->firstVolId = volId;
    ASSERT_EQ(StoreTxn(objs, "FILEPOOL"), 0);
  }
  // Sequential storage refuses to read the volume Seq()->unreadableVol.
  static void RefuseUnreadableVolume() {
    SsNeighbourVector nv = ss::Neighbours();
    nv.asIsVolReadAllowed = [](tmTxnDesc*, int32_t volId) { return volId == Seq()->unreadableVol ? 0 : 1; };
    ss::SetNeighboursForTest(&nv);
  }

  // A context of the writer over the session, its set kept in `set`.
  BfBackupSetParms* Context(void* set) {
    BfBackupSetParms* c = nullptr;
    EXPECT_EQ(bf::CreateBackupSetParm(&c), 0);
    if (c == nullptr) return nullptr;
    c->requestName = "GENERATE BACKUPSET";
    c->bfSession = session_;
    c->objVerb = static_cast<unsigned char*>(PK_ALLOC(BF_SET_IO_SIZE));
    c->writer = [](void* data, const unsigned char* buffer, int32_t length) {
      auto* b = static_cast<Bytes*>(data);
      b->insert(b->end(), buffer, buffer + length);
      return 0;
    };
    c->writerData = set;
    return c;
  }

  void* session_ = nullptr;
  std::unique_ptr<sstest::SegmentCallsDoubleForTest> seq_;
};

// The inventory's side of a generation: every object is included, its
// object verb carries its id, and the table of contents records the ids
// written with their byte counts.
struct InventoryDoubleForTest {
  std::vector<uint64_t> recorded;
  std::vector<uint64_t> bytes;
  std::vector<uint64_t> excluded;
  static int Include(void* record, uint32_t lo, uint32_t hi, unsigned char* verb, int32_t* length, int* include) {
    auto* d = static_cast<InventoryDoubleForTest*>(record);
    const uint64_t id = (static_cast<uint64_t>(hi) << 32) | lo;
    *include = 1;
    for (uint64_t x : d->excluded)
      if (x == id) *include = 0;
    std::memset(verb, 0, 149);
    verb[2] = 8;
    verb[3] = 0xA5;
    SetFour(verb + 4, VB_ObjectInsNorm);
    SetFour(verb + 8, 149);
    SetFour(verb + 60, hi);
    SetFour(verb + 64, lo);
    *length = 149;
    return 0;
  }
  static int Record(void* record, const unsigned char* verb, int32_t, uint32_t lo, uint32_t hi) {
    auto* d = static_cast<InventoryDoubleForTest*>(record);
    d->recorded.push_back((static_cast<uint64_t>(GetFour(verb + 60)) << 32) | GetFour(verb + 64));
    d->bytes.push_back((static_cast<uint64_t>(hi) << 32) | lo);
    return 0;
  }
};

// The inventory's double, in force for the life of the scope.
struct InventoryInstalled {
  InventoryDoubleForTest inventory;
  bf::BfSetInventoryVector saved{};
  InventoryInstalled() {
    bf::BfSetInventoryVector doubles{InventoryDoubleForTest::Include, InventoryDoubleForTest::Record};
    saved = bf::SetInventoryForTest(&doubles);
  }
  ~InventoryInstalled() { bf::SetInventoryForTest(&saved); }
};

// The set's bytes, cut back into verbs.
struct SetBytesDoubleForTest {
  Bytes bytes;
  static int Write(void* data, const unsigned char* buffer, int32_t length) {
    auto* s = static_cast<SetBytesDoubleForTest*>(data);
    s->bytes.insert(s->bytes.end(), buffer, buffer + length);
    return 0;
  }
  std::vector<Bytes> Verbs() const {
    std::vector<Bytes> out;
    for (size_t at = 0; at + 12 <= bytes.size();) {
      const uint32_t n = GetFour(bytes.data() + at + 8);
      if (n < 12 || at + n > bytes.size()) break;
      out.emplace_back(bytes.begin() + at, bytes.begin() + at + n);
      at += n;
    }
    return out;
  }
};

Bytes Data(size_t n, unsigned seed) {
  Bytes b = Pattern(n, seed);
  const char* lead = "DATA";
  std::copy(lead, lead + 4, b.begin());
  return b;
}

TEST_F(BfSetWriter, VolumesAreReadOnceInStorageOrderPassingOverDamage) {
  DefineVolumes();
  std::vector<Obj> aggregate = {{0x10, Data(3000, 1), 1}, {0x11, Data(2000, 2), 1}};
  ASSERT_EQ(StoreTxn(aggregate, "FILEPOOL"), 0) << dbtest::Console::Get().since(0);
  std::vector<Obj> plain = {{0x20, Data(5000, 3)}};
  ASSERT_EQ(StoreTxn(plain, "FILEPOOL"), 0);
  std::vector<Obj> damaged = {{0x30, Data(1000, 4)}};
  ASSERT_EQ(StoreTxn(damaged, "FILEPOOL"), 0);
  std::vector<Obj> last = {{0x40, Data(40000, 5)}};
  ASSERT_EQ(StoreTxn(last, "FILEPOOL"), 0);
  InTransaction([](tmTxnDesc* t) { ASSERT_EQ(AfSetBitfileDamaged(t, 0, 0x30, kFilePool), 0); });

  InventoryInstalled installed;
  InventoryDoubleForTest& inventory = installed.inventory;
  SetBytesDoubleForTest set;
  BfBackupSetParms* c = nullptr;
  ASSERT_EQ(bf::CreateBackupSetParm(&c), 0);
  c->requestName = "GENERATE BACKUPSET";
  c->bfSession = session_;
  c->objVerb = static_cast<unsigned char*>(PK_ALLOC(BF_SET_IO_SIZE));
  c->writer = SetBytesDoubleForTest::Write;
  c->writerData = &set;
  const size_t mark = dbtest::Console::Get().mark();
  uint64_t count = 0;
  // Asked for the plain bitfile in the middle of the volume, the writer
  // starts at the front of its volume.
  EXPECT_EQ(bfWriteObjectSet(c, BF_OBJSET_BITFILE, nullptr, nullptr, 0, 0x20, 0, &count, &inventory), 0)
      << dbtest::Console::Get().since(mark);
  EXPECT_EQ(inventory.recorded, (std::vector<uint64_t>{0x10, 0x11, 0x20, 0x40}));
  EXPECT_NE(dbtest::Console::Get().since(mark).find("damaged bitfile 0.48"), std::string::npos)
      << dbtest::Console::Get().since(mark);
  // The volume was processed: asking again writes nothing; nor does the
  // residual pass without copy-pool volumes.
  const size_t written = set.bytes.size();
  EXPECT_EQ(bfWriteObjectSet(c, BF_OBJSET_BITFILE, nullptr, nullptr, 0, 0x10, 0, &count, &inventory), 0);
  EXPECT_EQ(bfWriteObjectSet(c, BF_OBJSET_FLUSH, nullptr, nullptr, 0, 0, 0, &count, &inventory), 0);
  EXPECT_EQ(set.bytes.size(), written);
  EXPECT_EQ(inventory.recorded.size(), 4u);
  bf::FreeBackupSetParm(c);

  // Each object: its verb, its data in data verbs, the end verb with code 0;
  // the byte count recorded is that of its data verbs, headers included.
  const std::map<uint64_t, Bytes> stored = {{0x10, aggregate[0].data}, {0x11, aggregate[1].data},
                                            {0x20, plain[0].data}, {0x40, last[0].data}};
  std::vector<Bytes> verbs = set.Verbs();
  size_t at = 0;
  for (size_t i = 0; i < inventory.recorded.size(); ++i) {
    const uint64_t id = inventory.recorded[i];
    SCOPED_TRACE(id);
    ASSERT_LT(at, verbs.size());
    ASSERT_EQ(GetFour(verbs[at].data() + 4), VB_ObjectInsNorm);
    ++at;
    Bytes data;
    uint64_t bytes = 0;
    while (at < verbs.size() && GetFour(verbs[at].data() + 4) == VB_FramedData) {
      bytes += verbs[at].size();
      data.insert(data.end(), verbs[at].begin() + 51, verbs[at].end());
      ++at;
    }
    EXPECT_TRUE(data == stored.at(id)) << data.size();
    EXPECT_EQ(inventory.bytes[i], bytes);
    ASSERT_LT(at, verbs.size());
    EXPECT_EQ(GetFour(verbs[at].data() + 4), VB_EndFramedData);
    EXPECT_EQ(verbs[at][23], BF_SET_DATA_COMPLETE);
    ++at;
  }
  EXPECT_EQ(at, verbs.size());
}

// A bitfile whose copy lies on a copy-pool volume is left to the residual
// pass: asked for it, the writer writes nothing; a bitfile of a primary
// volume is written at once; the residual pass then reads the deferred
// volume.
TEST_F(BfSetWriter, CopyPoolVolumesWaitForTheResidualPass) {
  std::vector<Obj> onCopy = {{0x60, Data(2500, 6)}};
  StoreOnVolume(102, onCopy);
  std::vector<Obj> onPrimary = {{0x50, Data(1500, 7)}};
  StoreOnVolume(101, onPrimary);
  DefineVolumes(102);
  InventoryInstalled installed;
  InventoryDoubleForTest& inventory = installed.inventory;
  Bytes set;
  BfBackupSetParms* c = Context(&set);
  ASSERT_NE(c, nullptr);
  uint64_t count = 0;
  EXPECT_EQ(bfWriteObjectSet(c, BF_OBJSET_BITFILE, nullptr, nullptr, 0, 0x60, 0, &count, &inventory), 0);
  EXPECT_TRUE(inventory.recorded.empty());
  EXPECT_TRUE(set.empty());
  EXPECT_EQ(bfWriteObjectSet(c, BF_OBJSET_BITFILE, nullptr, nullptr, 0, 0x50, 0, &count, &inventory), 0);
  EXPECT_EQ(inventory.recorded, (std::vector<uint64_t>{0x50}));
  EXPECT_EQ(bfWriteObjectSet(c, BF_OBJSET_FLUSH, nullptr, nullptr, 0, 0, 0, &count, &inventory), 0);
  EXPECT_EQ(inventory.recorded, (std::vector<uint64_t>{0x50, 0x60}));
  bf::FreeBackupSetParm(c);
}

// A deferred copy-pool volume made unavailable before the residual pass is
// checked again when that pass takes it: it is not read, the object asked
// for on it is reported and counted, and the next deferred volume is read.
TEST_F(BfSetWriter, ADeferredVolumeMadeUnavailableBeforeTheResidualPassIsNotRead) {
  std::vector<Obj> onLostCopy = {{0x62, Data(2100, 15)}};
  StoreOnVolume(102, onLostCopy);
  std::vector<Obj> onCopy = {{0x63, Data(2300, 16)}};
  StoreOnVolume(103, onCopy);
  std::vector<Obj> onPrimary = {{0x64, Data(1300, 17)}};
  StoreOnVolume(101, onPrimary);
  DefineVolumes(102, 103);
  RefuseUnreadableVolume();
  InventoryInstalled installed;
  InventoryDoubleForTest& inventory = installed.inventory;
  Bytes set;
  BfBackupSetParms* c = Context(&set);
  ASSERT_NE(c, nullptr);
  uint64_t count = 0;
  for (uint64_t id : {0x62, 0x63, 0x64})
    EXPECT_EQ(bfWriteObjectSet(c, BF_OBJSET_BITFILE, nullptr, nullptr, 0, static_cast<uint32_t>(id), 0, &count,
                               &inventory),
              0);
  EXPECT_EQ(inventory.recorded, (std::vector<uint64_t>{0x64}));
  EXPECT_EQ(bfObjSetLeftOut(c), 0);
  // Between the passes the first deferred volume becomes unavailable.
  Seq()->unreadableVol = 102;
  const size_t mark = dbtest::Console::Get().mark();
  EXPECT_EQ(bfWriteObjectSet(c, BF_OBJSET_FLUSH, nullptr, nullptr, 0, 0, 0, &count, &inventory), 0);
  EXPECT_EQ(inventory.recorded, (std::vector<uint64_t>{0x64, 0x63}));
  EXPECT_EQ(bfObjSetLeftOut(c), 1);
  // No inventory here: the lookup of its names fails, and says which object.
  EXPECT_NE(dbtest::Console::Get().since(mark).find("unreadable bitfile 0.98"), std::string::npos)
      << dbtest::Console::Get().since(mark);
  bf::FreeBackupSetParm(c);
}

// A bitfile that spans into the next volume is followed there, and that
// volume is read from its first bitfile that begins on it (the spanned
// part is passed over); asked again, a processed volume is not read.
TEST_F(BfSetWriter, ASpanningBitfileLeadsToItsNextVolume) {
  DefineVolumes();
  seq_->capacity = 20000;
  std::vector<Obj> a = {{0x80, Data(15000, 10)}};
  std::vector<Obj> b = {{0x81, Data(15000, 11)}};
  std::vector<Obj> c3 = {{0x82, Data(3000, 12)}};
  ASSERT_EQ(StoreTxn(a, "FILEPOOL"), 0);
  ASSERT_EQ(StoreTxn(b, "FILEPOOL"), 0);
  ASSERT_EQ(StoreTxn(c3, "FILEPOOL"), 0);
  InventoryInstalled installed;
  InventoryDoubleForTest& inventory = installed.inventory;
  Bytes set;
  BfBackupSetParms* c = Context(&set);
  ASSERT_NE(c, nullptr);
  uint64_t count = 0;
  EXPECT_EQ(bfWriteObjectSet(c, BF_OBJSET_BITFILE, nullptr, nullptr, 0, 0x80, 0, &count, &inventory), 0);
  EXPECT_EQ(inventory.recorded, (std::vector<uint64_t>{0x80, 0x81, 0x82}));
  EXPECT_EQ(bfWriteObjectSet(c, BF_OBJSET_BITFILE, nullptr, nullptr, 0, 0x82, 0, &count, &inventory), 0);
  EXPECT_EQ(inventory.recorded.size(), 3u);
  bf::FreeBackupSetParm(c);
}

// An object the inventory leaves out is not written; the next one on the
// volume is.
TEST_F(BfSetWriter, ObjectsLeftOutByTheInventoryAreNotWritten) {
  DefineVolumes();
  std::vector<Obj> objs = {{0x70, Data(1000, 8)}};
  ASSERT_EQ(StoreTxn(objs, "FILEPOOL"), 0);
  std::vector<Obj> more = {{0x71, Data(1200, 9)}};
  ASSERT_EQ(StoreTxn(more, "FILEPOOL"), 0);
  InventoryInstalled installed;
  InventoryDoubleForTest& inventory = installed.inventory;
  inventory.excluded = {0x70};
  Bytes set;
  BfBackupSetParms* c = Context(&set);
  ASSERT_NE(c, nullptr);
  uint64_t count = 0;
  EXPECT_EQ(bfWriteObjectSet(c, BF_OBJSET_BITFILE, nullptr, nullptr, 0, 0x70, 0, &count, &inventory), 0);
  EXPECT_EQ(inventory.recorded, (std::vector<uint64_t>{0x71}));
  bf::FreeBackupSetParm(c);
}

// An object whose only copy lies on a volume that may not be read is left
// out of the set, reported with its own message and counted, so that the
// generation does not end as complete; the next object, on a readable
// volume, is written.
TEST_F(BfSetWriter, AnObjectWithNoReadableCopyIsReportedAndCounted) {
  std::vector<Obj> lost = {{0x90, Data(1800, 13)}};
  StoreOnVolume(101, lost);
  std::vector<Obj> kept = {{0x91, Data(2200, 14)}};
  StoreOnVolume(102, kept);
  DefineVolumes();
  Seq()->unreadableVol = 101;
  RefuseUnreadableVolume();
  InventoryInstalled installed;
  InventoryDoubleForTest& inventory = installed.inventory;
  Bytes set;
  BfBackupSetParms* c = Context(&set);
  ASSERT_NE(c, nullptr);
  const size_t mark = dbtest::Console::Get().mark();
  uint64_t count = 0;
  EXPECT_EQ(bfWriteObjectSet(c, BF_OBJSET_BITFILE, nullptr, nullptr, 0, 0x90, 0, &count, &inventory), 0);
  EXPECT_TRUE(inventory.recorded.empty());
  EXPECT_TRUE(set.empty());
  EXPECT_EQ(bfObjSetLeftOut(c), 1);
  // No inventory here: the lookup of its names fails, and says which object.
  EXPECT_NE(dbtest::Console::Get().since(mark).find("unreadable bitfile 0.144"), std::string::npos)
      << dbtest::Console::Get().since(mark);
  EXPECT_EQ(bfWriteObjectSet(c, BF_OBJSET_BITFILE, nullptr, nullptr, 0, 0x91, 0, &count, &inventory), 0);
  EXPECT_EQ(bfWriteObjectSet(c, BF_OBJSET_FLUSH, nullptr, nullptr, 0, 0, 0, &count, &inventory), 0);
  EXPECT_EQ(inventory.recorded, (std::vector<uint64_t>{0x91}));
  EXPECT_EQ(bfObjSetLeftOut(c), 1);
  EXPECT_EQ(bfObjSetLeftOut(nullptr), 0);
  bf::FreeBackupSetParm(c);
}

}  // namespace
