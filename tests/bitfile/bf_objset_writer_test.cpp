// The backup-set writer's choice of what to read, over objects stored
// through bfCreate into a FILE pool in the server role on a local
// catalogue: starting at the volume of the requested bitfile it writes every
// bitfile of that volume in storage order (the members of an aggregate one
// by one), passes over a damaged bitfile and what the inventory leaves out,
// follows a spanning bitfile to its next volume, leaves copy-pool volumes to
// the residual pass, reads a processed volume never again, and frames each
// object's data into the set. The inventory's callbacks are doubles; the
// set's bytes are kept in memory. Sequential storage itself writes the FILE
// volumes through the real device layer and says which volume may be read.
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bitfile/bf_objset_int.h"
#include "tests/bitfile/bf_server_fixture.h"
#include "tests/command/command_output.h"
#include "tests/inventory/backup_seed.h"
#include "storage/ss_records.h"

namespace {

using bfserver::kDiskPool;
using bfserver::kFilePool;
using bfserver::Source;
using Bytes = std::vector<unsigned char>;

constexpr int32_t kSmallPool = bfserver::kThird, kCopyPool = -3;

Bytes Pattern(size_t n, unsigned seed) { return bfstore::Pattern(n, seed, 7); }

class BfSetWriter : public bfserver::BfServerFixture {
 protected:
  void SeedPools(tmTxnDesc* t) override {
    using namespace sstest;
    ASSERT_NO_FATAL_FAILURE(SeedFileClassAndPool(t));
    ASSERT_EQ(SeedPool(t, Pool("DISKPOOL", kDiskPool, SS_STRATEGY_DISK, 0, kFilePool)), 0);
    ASSERT_EQ(SeedPool(t, Pool("SMALLPOOL", kSmallPool, SS_STRATEGY_SEQ, 1, kFilePool)), 0);
    ASSERT_EQ(SeedPool(t, Pool("COPYPOOL", kCopyPool, SS_STRATEGY_SEQ, 1)), 0);
    ASSERT_EQ(SetMarks(t, 2, 6, 400, -1), 0);
  }
  // FILEPOOL's volumes from 101, COPYPOOL's from 401.
  std::vector<int32_t> SequentialPools() const override { return {kFilePool, kCopyPool}; }
  std::vector<int32_t> PlainPools() const override { return {kFilePool, kDiskPool, kSmallPool, kCopyPool}; }
  void SetUp() override {
    bfserver::BfServerFixture::SetUp();
    if (HasFatalFailure()) return;
    // Sequential storage's own answers for a volume's access, and whether
    // it may be read.
    UseRealVolumeAnswers();
    SsNeighbourVector n = ss::Neighbours();
    ss::SetNeighboursForTest(nullptr);
    const SsNeighbourVector realSs = ss::Neighbours();
    n.asIsVolReadAllowed = realSs.asIsVolReadAllowed;
    ss::SetNeighboursForTest(&n);
  }


  // The volume of the first segment of a bitfile's copy in a pool.
  int32_t VolumeOf(uint64_t id, int32_t pool = kFilePool) {
    const Copy c = CopyOf(id, pool);
    EXPECT_EQ(c.found, 1) << id;
    return c.segs.empty() ? 0 : c.segs[0].volId;
  }
  // Objects stored in the FILE pool on a volume that no object before them
  // lies on: the volumes written so far are made read-only for the store.
  // Their volume.
  int32_t StoreOnFreshVolume(std::vector<Obj>& objs) {
    for (int32_t id : VolumeIds(kFilePool))
      if (std::count(used_.begin(), used_.end(), id) != 0) ChangeAccess(id, VOL_READONLY);
    EXPECT_EQ(StoreTxn(objs, "FILEPOOL"), 0);
    for (int32_t id : used_) ChangeAccess(id, VOL_READWRITE);
    const int32_t vol = VolumeOf(objs[0].id);
    EXPECT_EQ(std::count(used_.begin(), used_.end(), vol), 0) << vol;
    used_.push_back(vol);
    return vol;
  }
  // The copy of a stored bitfile in COPYPOOL, made by sequential storage on
  // a copy-pool volume that no copy before lies on, and the primary copy
  // marked damaged: the copy-pool copy is then the one to read. Its volume.
  int32_t CopyToFreshCopyVolume(uint64_t id) {
    for (int32_t v : copyUsed_) ChangeAccess(v, VOL_READONLY);
    tmTxnDesc* t = nullptr;
    EXPECT_EQ(tmBegin(&t), 0);
    bfTxnDesc* d = BfParticipate(t, S());
    afBitfile* src = nullptr;
    EXPECT_EQ(AfGetBitfileAttr(t, kFilePool, 0, id, &src), 0);
    if (src == nullptr) {
      tmAbort(t);
      return 0;
    }
    int32_t st = 0;
    EXPECT_EQ(ssOpenPoolById(t, kCopyPool, &st), 0);
    int32_t badVol = -1;
    std::string said;
    int rc = -1;
    said = dbtest::ConsoleDuring([&] {
      rc = AfCopy(d, kCopyPool, 0, id, src->ck1, src->ck2, src->size, src->insertDate, kFilePool, AfCatSegs(src),
                  src->numCatSegs, src->dataFormat, 8, 0, &badVol);
    });
    EXPECT_EQ(rc, 0) << said;
    AfFreeBitfile(src);
    EXPECT_EQ(tmEnd(t), 0);
    for (int32_t v : copyUsed_) ChangeAccess(v, VOL_READWRITE);
    InTransaction([&](tmTxnDesc* tt) { ASSERT_EQ(AfSetBitfileDamaged(tt, 0, id, kFilePool), 0); });
    const int32_t vol = VolumeOf(id, kCopyPool);
    EXPECT_EQ(std::count(copyUsed_.begin(), copyUsed_.end(), vol), 0) << vol;
    copyUsed_.push_back(vol);
    return vol;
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

  std::vector<int32_t> used_, copyUsed_;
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
  ASSERT_EQ(StoreTxn(onCopy, "FILEPOOL"), 0);
  ASSERT_NE(CopyToFreshCopyVolume(0x60), 0);
  std::vector<Obj> onPrimary = {{0x50, Data(1500, 7)}};
  ASSERT_EQ(StoreTxn(onPrimary, "FILEPOOL"), 0);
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
  ASSERT_EQ(StoreTxn(onLostCopy, "FILEPOOL"), 0);
  std::vector<Obj> onCopy = {{0x63, Data(2300, 16)}};
  ASSERT_EQ(StoreTxn(onCopy, "FILEPOOL"), 0);
  std::vector<Obj> onPrimary = {{0x64, Data(1300, 17)}};
  ASSERT_EQ(StoreTxn(onPrimary, "FILEPOOL"), 0);
  const int32_t lostVolume = CopyToFreshCopyVolume(0x62);
  ASSERT_NE(lostVolume, 0);
  ASSERT_NE(CopyToFreshCopyVolume(0x63), 0);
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
  ChangeAccess(lostVolume, VOL_UNAVAILABLE);
  // The change ends the fixture's bitfile session and begins another: the
  // writer goes on over the new one, as its command's session would.
  c->bfSession = session_;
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
  // Volumes of two 32 KB blocks: the first object spans two, the next
  // ones follow it on its second volume.
  ASSERT_NO_FATAL_FAILURE(sdtest::SetFileCapacity(1, 2 * 32768 + 10));
  std::vector<Obj> a = {{0x80, Data(100000, 10)}};
  std::vector<Obj> b = {{0x81, Data(15000, 11)}};
  std::vector<Obj> c3 = {{0x82, Data(3000, 12)}};
  ASSERT_EQ(StoreTxn(a, "FILEPOOL"), 0);
  ASSERT_EQ(StoreTxn(b, "FILEPOOL"), 0);
  ASSERT_EQ(StoreTxn(c3, "FILEPOOL"), 0);
  const Copy spanning = CopyOf(0x80, kFilePool);
  ASSERT_EQ(spanning.segs.size(), 2u);
  ASSERT_EQ(VolumeOf(0x81), spanning.segs[1].volId);
  ASSERT_EQ(VolumeOf(0x82), spanning.segs[1].volId);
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
  const int32_t lostVolume = StoreOnFreshVolume(lost);
  std::vector<Obj> kept = {{0x91, Data(2200, 14)}};
  StoreOnFreshVolume(kept);
  ChangeAccess(lostVolume, VOL_UNAVAILABLE);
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
