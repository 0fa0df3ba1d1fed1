// Disk storage over disk volumes in temporary files: labels and their
// checks, vary-on and vary-off, reservations, segment ranges, staged and
// direct writes synced at prepare, reads in range order and the safe forms
// (partial reads, cleared slot tails, closed empty segments, refused live
// labels, the entry points where disk storage is not started).
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "database/bd.h"
#include "database/bv.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "storage/ds.h"
#include "storage/ds_int.h"
#include "storage/ss.h"
#include "storage/ss_int.h"
#include "table/tb.h"
#include "tests/database/db_test_support.h"
#include "tests/kernel/out_test_support.h"
#include "tests/storage/ss_test_support.h"
#include "tests/table/local_db_fixture.h"
#include "tests/support/stream_records.h"

namespace {

using namespace sstest;

constexpr int32_t kPool = 5;

// The driver's test table for the whole run: disks close behind the
// caller's back (their server thread ends later), so it must outlive them.
BdTestIo& TestIo(int sectorSize = 4096, bool failSync = false) {
  // One table is made at the first call and never freed. The pointer is static, so each later call
  // returns the same object with its recorded transfers.
  static BdTestIo* io = new BdTestIo();
  BdFaultPlan plan;
  plan.sectorSize = sectorSize;
  plan.failSync = failSync;
  // The plan is replaced as a whole on each call, so a plain TestIo() puts back 4,096-byte sectors
  // and working syncs after a test has asked for something else, also for volumes already open
  // through this table.
  io->setPlan(plan);
  return *io;
}

// Polls for a condition for up to 60 seconds of real time (the program's
// clock may run fast).
bool WaitReal(const std::function<bool()>& condition) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The text of every record written to the stream (it is flushed first).
std::string StreamText(OutputStream* stream) {
  // Records still held by the stream would be missing from the text, so the flush comes first.
  // Some tests call this only for the flush and drop the text.
  outFlush(stream, 0, 0);
  std::string text = zoztest::JoinedRecords(stream);
  return text;
}


// One stored segment as a test names it later: volume and start block are its key, and size is the
// 64-bit length joined from the HiLo64 halves. DsOpenSeg compares that size with the row and
// answers 20 when it differs.
struct Seg {
  int32_t volId;
  int32_t start;
  uint64_t size;
};

// Each test starts with disk pool 5 and sequential pool 6 in the database and both services
// freshly started, but with no volume. Tests add volumes with Define and bring them up with
// VaryOn, then mostly work through Store and Read, which each run one transaction of their own.
class DiskStorage : public localdb::LocalDbFixture {
 protected:
  void SetUp() override {
    localdb::LocalDbFixture::SetUp();
    if (HasFatalFailure()) return;
    // The base fixture may leave the services running. They are ended here, disk storage first, so
    // that the ssInit and DsInit below start over the pool rows seeded in between.
    ds::Term();
    ss::Term();
    ss::SetNeighboursForTest(nullptr);
    InTransaction([](tmTxnDesc* t) {
      ASSERT_EQ(ssInstall(t, InstallDate(), 0), 0);
      ASSERT_EQ(SeedPool(t, Pool("DISKPOOL", kPool, SS_STRATEGY_DISK, 0)), 0);
      // A pool that is not on fixed disk, used to see dsGetPoolAttr refuse it.
      ASSERT_EQ(SeedPool(t, Pool("TAPEPOOL", 6, SS_STRATEGY_SEQ, 0)), 0);
    });
    ASSERT_EQ(ssInit(0), 0);
    ASSERT_EQ(DsInit(), 0);
  }
  void TearDown() override {
    ds::Term();
    ss::Term();
    ss::SetNeighboursForTest(nullptr);
    localdb::LocalDbFixture::TearDown();
  }

  // A sparse file of `bytes` bytes in the test's directory.
  std::string File(const std::string& name, int64_t bytes) {
    std::string path = dir_.file(name);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, bytes), 0);
    ::close(fd);
    return path;
  }

  // Gives DsDefineVol's own code on refusal. The negative codes belong to the helper: -1 when no
  // transaction could begin, -2 when the definition worked but its commit did not.
  static int Define(int32_t volId, const std::string& path, int access = DS_ACCESS_READWRITE) {
    tmTxnDesc* t = nullptr;
    if (tmBegin(&t) != 0) return -1;
    int rc = DsDefineVol(t, volId, kPool, path.c_str(), access, "ADMIN");
    if (rc != 0) {
      tmAbort(t);
      return rc;
    }
    return tmEnd(t) == 0 ? 0 : -2;
  }

  // Varies the volume on and waits for the thread's result.
  static int VaryOn(int32_t volId, std::string* text = nullptr) {
    OutputStream* out = outtest::Open(0, 1);
    tmTxnDesc* t = nullptr;
    if (tmBegin(&t) != 0) return -1;
    int rc = DsVaryOnDisk(t, volId, out);
    tmEnd(t);
    std::string all = StreamText(out);
    if (text != nullptr) *text = all;
    outCloseStream(out);
    return rc;
  }

  // The copy is taken under the anchor's mutex because the vary threads change the descriptor. The
  // caller can then look at it without the lock, but it is a snapshot: a later change needs
  // another call. A volume that has no descriptor gives a copy of all zeroes.
  static dsVolDesc Descriptor(int32_t volId) {
    dsVolDesc copy{};
    pkAcquireMutex(&SsAnchor()->mutex);
    if (dsVolDesc* v = ds::DsFindVol(volId)) copy = *v;
    pkReleaseMutex(&SsAnchor()->mutex);
    return copy;
  }

  // Reads the counts of a volume's free map in a transaction of its own, so they show committed
  // state. The name is the volume id padded to ten digits: volume 1 has DSKV0000000001.
  static void BitVector(int32_t volId, int32_t* cap, int32_t* alloc, int32_t* rsvd) {
    char name[16];
    std::snprintf(name, sizeof name, "DSKV%.10ld", static_cast<long>(volId));
    InTransaction([&](tmTxnDesc* t) {
      DbOpenInstance* bv = nullptr;
      ASSERT_EQ(bvOpen(t, name, &bv), 0);
      bvGetStatus(bv, cap, alloc, rsvd);
    });
  }

  // Stores `data` in pieces of `piece` bytes in one transaction: the
  // transaction's result with its segments.
  static int Store(const std::vector<unsigned char>& data, int piece, std::vector<Seg>* segs,
                   bool commit = true) {
    tmTxnDesc* t = nullptr;
    if (tmBegin(&t) != 0) return -1;
    ssTxnDesc* s = nullptr;
    int rc = WriteToDiskPool(t, kPool, data, static_cast<size_t>(piece), true, &s);
    // Segments are appended before the outcome is known, so a store that fails or is aborted can
    // add entries too. A test that reuses the vector and then indexes it from 0 has to clear it
    // first.
    if (segs != nullptr)
      for (int i = 0; i < s->numSegs; ++i)
        segs->push_back({s->segs[i].volId, s->segs[i].start,
                         (static_cast<uint64_t>(s->segs[i].size.hi) << 32) | s->segs[i].size.lo});
    // -3 marks an abort the caller asked for and keeps it apart from a failure of the write, whose
    // code is passed through.
    if (rc != 0 || !commit) {
      tmAbort(t);
      return rc != 0 ? rc : -3;
    }
    return tmEnd(t);
  }

  // Reads a segment with reads of the given lengths (the last repeated),
  // into a buffer guarded past each read: the bytes handed out.
  static int Read(const Seg& seg, const std::vector<int>& lengths, std::vector<unsigned char>* out) {
    tmTxnDesc* t = nullptr;
    if (tmBegin(&t) != 0) return -1;
    ssTxnDesc* s = SsParticipate(t);
    int rc = DsOpenSeg(s, seg.volId, seg.start, 0,
                       HiLo64{static_cast<uint32_t>(seg.size), static_cast<uint32_t>(seg.size >> 32)});
    for (size_t i = 0; rc == 0; ++i) {
      int length = lengths[i < lengths.size() ? i : lengths.size() - 1];
      // The 4,096 bytes past the requested length catch a read that copies whole blocks into a
      // buffer meant for less.
      std::vector<unsigned char> buffer(static_cast<size_t>(length) + 4096, 0xEE);
      int32_t got = 0;
      rc = DsReadSeg(s, buffer.data(), length, &got);
      // The end of the segment is a read that succeeds with no bytes, not an error code.
      if (rc != 0 || got == 0) break;
      // The check begins at the bytes handed out, not at the requested length, so a short last
      // read must leave the rest of the caller's buffer alone as well.
      for (size_t k = static_cast<size_t>(got); k < buffer.size(); ++k)
        if (buffer[k] != 0xEE) {
          rc = -9;  // written past the bytes handed out
          break;
        }
      out->insert(out->end(), buffer.begin(), buffer.begin() + got);
    }
    DsCloseSeg(s);
    tmEnd(t);
    return rc;
  }

  // The i * 131 part repeats every 256 bytes and so is the same in every block. The i / 4096 part
  // adds one per block, which makes swapped or repeated blocks visible: with seed 1, byte 0 is 7
  // and byte 4096 is 8.
  static std::vector<unsigned char> Pattern(size_t n, unsigned seed) {
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>((i * 131 + seed * 7 + i / 4096) & 0xFF);
    return v;
  }
};

// Label fields are read in the machine's own byte order. The memcpy avoids reading an integer
// through a byte pointer that may not be aligned for it.
uint32_t Four(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint16_t Two(const unsigned char* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// ---------------------------------------------------------------------------
// Labels, capacity and vary
// ---------------------------------------------------------------------------

TEST_F(DiskStorage, LabelAndGeometryForEachBlockSize) {
  struct Case {
    int blockSize;
    int32_t pages;  // 4 KB pages of the file
    // The factor is the number of device blocks in a 4 KB page and the shift its base-2 logarithm.
    // The largest transfer is 64 device blocks counted in 4 KB pages. For 512-byte blocks that is
    // factor 8, shift 3, 131072 * 8 = 1048576 device blocks and 64 / 8 = 8 pages.
    int32_t blockCount, capacity, factor, shift, maxTransfer;
  };
  const Case cases[] = {
      {512, 131072, 1048576, 131072, 8, 3, 8},
      {1024, 64, 256, 64, 4, 2, 16},
      {2048, 64, 128, 64, 2, 1, 32},
      {4096, 64, 64, 64, 1, 0, 64},
  };
  int32_t volId = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blockSize);
    // The scope has to be in place before Define, because the block size the driver reports goes
    // into the label and decides the geometry.
    BdIoScope scope(TestIo(c.blockSize).io());
    ++volId;
    std::string path = File("vol" + std::to_string(volId), static_cast<int64_t>(c.pages) * 4096);
    ASSERT_EQ(Define(volId, path), 0);
    unsigned char page[4096];
    int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_EQ(::pread(fd, page, sizeof page, 0), 4096);
    ::close(fd);
    EXPECT_EQ(page[0], 0x56);
    EXPECT_EQ(page[1], 0x4F);
    EXPECT_EQ(page[2], 0x56);
    EXPECT_EQ(page[3], 0x4B);
    EXPECT_EQ(Two(page + 4), 1);
    EXPECT_EQ(Two(page + 6), 64);
    EXPECT_EQ(Four(page + 8), static_cast<uint32_t>(volId));
    EXPECT_EQ(Four(page + 12), static_cast<uint32_t>(c.blockCount));
    EXPECT_EQ(Four(page + 16), static_cast<uint32_t>(c.blockSize));
    EXPECT_EQ(Four(page + 20), static_cast<uint32_t>(c.capacity));
    // Two pairs of offset and length describe the strings that start at byte 64: the path at
    // offset 0, and ADMIN, 5 bytes long, directly behind it with no terminator between them.
    EXPECT_EQ(Two(page + 24), 0);
    EXPECT_EQ(Two(page + 26), path.size());
    EXPECT_EQ(Two(page + 28), path.size());
    EXPECT_EQ(Two(page + 30), 5);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(page + 64), path.size() + 5), path + "ADMIN");
    // The rest of the page must be zero, so that nothing left in the label's buffer reaches the
    // disk.
    for (size_t i = 64 + path.size() + 5; i < 4096; ++i) ASSERT_EQ(page[i], 0) << i;
    for (int i = 32; i < 64; ++i) ASSERT_EQ(page[i], 0) << i;
    int32_t cap = 0, alloc = 0, rsvd = 0;
    BitVector(volId, &cap, &alloc, &rsvd);
    // The label takes the first 4 KB page, so the free map has one bit less than the capacity. Bit
    // n stands for page n + 1 of the file: with 64 pages the bits are 0 to 62, and bit 62 is page
    // 63.
    EXPECT_EQ(cap, c.capacity - 1);
    ASSERT_EQ(VaryOn(volId), 0);
    dsVolDesc v = Descriptor(volId);
    EXPECT_EQ(v.State, DS_ONLINE);
    EXPECT_EQ(v.Capacity, c.capacity);
    EXPECT_EQ(v.BlockingFactor, c.factor);
    EXPECT_EQ(v.BlockShift, c.shift);
    EXPECT_EQ(v.MaxTransfer, c.maxTransfer);
    OutputStream* out = outtest::Open(0, 1);
    ASSERT_EQ(DsVaryOffDisk(volId, out), 0);
    StreamText(out);
    outCloseStream(out);
    EXPECT_EQ(dsIsOnline(volId), 0);
  }
}

TEST_F(DiskStorage, UnsupportedBlockSizesAreRefused) {
  // Neither size fits the 4 KB page: 8192 is larger than it and 3000 does not divide it.
  for (int size : {8192, 3000}) {
    BdIoScope scope(TestIo(size).io());
    std::string path = File("bad" + std::to_string(size), 64 * 4096);
    std::string text = dbtest::ConsoleDuring([&] { EXPECT_EQ(Define(70, path), 267); });
    EXPECT_NE(text.find("unsupported block size - " + std::to_string(size)), std::string::npos) << text;
  }
}

TEST_F(DiskStorage, LabelThatDoesNotMatchItsRowKeepsTheVolumeOffline) {
  std::string path = File("vol1", 64 * 4096);
  ASSERT_EQ(Define(1, path), 0);
  // The capacity in the label no longer matches the row.
  int fd = ::open(path.c_str(), O_RDWR);
  uint32_t capacity = 63;
  // Byte 20 is the capacity field. The row says 64, so 63 is enough to make the two disagree while
  // the rest of the label stays valid.
  ASSERT_EQ(::pwrite(fd, &capacity, 4, 20), 4);
  ::close(fd);
  std::string text;
  std::string console = dbtest::ConsoleDuring([&] { EXPECT_EQ(VaryOn(1, &text), 267); });
  EXPECT_NE(console.find("1315E"), std::string::npos) << console;
  EXPECT_EQ(dsIsOnline(1), 0);
  pkAcquireMutex(&SsAnchor()->mutex);
  // The refused vary-on must also leave no descriptor behind. The lookup needs the anchor's mutex,
  // as everywhere in these tests.
  EXPECT_EQ(ds::DsFindVol(1), nullptr);
  pkReleaseMutex(&SsAnchor()->mutex);
}

TEST_F(DiskStorage, DefinitionRefusesTheLabelOfADefinedVolume) {
  std::string path = File("vol1", 64 * 4096);
  ASSERT_EQ(Define(1, path), 0);
  unsigned char before[4096];
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_EQ(::pread(fd, before, 4096, 0), 4096);
  // The file already carries the label of volume 1, so defining volume 2 over it has to stop
  // before the label is written. The comparison of the whole page below shows that it does.
  std::string console = dbtest::ConsoleDuring([&] { EXPECT_EQ(Define(2, path), 154); });
  EXPECT_NE(console.find("1317E"), std::string::npos) << console;
  unsigned char after[4096];
  ASSERT_EQ(::pread(fd, after, 4096, 0), 4096);
  ::close(fd);
  EXPECT_EQ(std::memcmp(before, after, 4096), 0);
}

TEST_F(DiskStorage, VaryOnWhilePendingOfflineAndVaryOffWaitingForAReader) {
  // The vary-off thread waits in steps of 5 seconds on the program's clock, which the test sets
  // here. WaitReal keeps to real time, so its limit is not affected.
  pkSetClockForTest(50, 0);
  std::string path = File("vol1", 64 * 4096);
  ASSERT_EQ(Define(1, path), 0);
  ASSERT_EQ(VaryOn(1), 0);
  std::vector<Seg> segs;
  ASSERT_EQ(Store(Pattern(5000, 1), 32768, &segs), 0);
  ASSERT_EQ(segs.size(), 1u);
  // A volume that is already online is not varied on again: the answer is 150, unlike the 0 given
  // further down while a vary-off is still pending.
  EXPECT_EQ(VaryOn(1), 150);

  // A reader holds the volume.
  tmTxnDesc* t = nullptr;
  ASSERT_EQ(tmBegin(&t), 0);
  ssTxnDesc* s = SsParticipate(t);
  // The open segment counts as use of the volume, and this is what keeps both vary-offs below
  // pending.
  ASSERT_EQ(DsOpenSeg(s, 1, segs[0].start, 0, HiLo64{5000, 0}), 0);
  // A vary-on while the vary-off is pending makes the volume online again
  // without a thread; the vary-off thread gives up.
  ASSERT_EQ(DsVaryOffDisk(1, nullptr), 0);
  EXPECT_EQ(Descriptor(1).State, DS_PENDING_OFFLINE);
  EXPECT_EQ(VaryOn(1), 0);
  EXPECT_EQ(Descriptor(1).State, DS_ONLINE);
  // The first vary-off thread has to be gone before the second is started, otherwise the count of
  // one running thread checked below could include it.
  ASSERT_TRUE(WaitReal([] { return ds::VaryThreadsRunning() == 0; }));
  EXPECT_EQ(dsIsOnline(1), 1);
  // The vary-off waits for the reader in 5-second steps.
  const int waits = ds::VaryOffWaits();
  ASSERT_EQ(DsVaryOffDisk(1, nullptr), 0);
  // Two more waits, not one, show that the thread goes round its loop again while the reader is
  // still there.
  ASSERT_TRUE(WaitReal([&] { return ds::VaryOffWaits() >= waits + 2; }));
  EXPECT_EQ(Descriptor(1).State, DS_PENDING_OFFLINE);
  EXPECT_EQ(ds::VaryThreadsRunning(), 1);
  std::vector<unsigned char> buffer(8192);
  int32_t got = 0;
  // A segment opened before the vary-off can still be read while the volume is pending offline.
  EXPECT_EQ(DsReadSeg(s, buffer.data(), 8192, &got), 0);
  EXPECT_EQ(got, 5000);
  ASSERT_EQ(DsCloseSeg(s), 0);
  ASSERT_EQ(tmEnd(t), 0);
  ASSERT_TRUE(WaitReal([] { return ds::VaryThreadsRunning() == 0; }));
  EXPECT_EQ(dsIsOnline(1), 0);
  // Reading an offline volume: 25, and the volume once in the offline list.
  ssSession* session = nullptr;
  ASSERT_EQ(ssBeginSession(0, nullptr, &session), 0);
  // The same session meets the offline volume twice, each time in a new transaction. The count of
  // 1 after the loop shows that the second refusal adds no duplicate.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(tmBegin(&t), 0);
    s = SsParticipate(t);
    s->session = session;
    EXPECT_EQ(DsOpenSeg(s, 1, segs[0].start, 0, HiLo64{5000, 0}), 25);
    tmAbort(t);
  }
  EXPECT_EQ(session->excludeDiskCount, 1);
  ssEndSession(session);
}

// The start varies every disk volume on, each on a thread of its own, so a
// retrieval can come while a volume's vary-on is under way (a restore right
// after the server said it was up): it waits for the vary-on and reads the
// volume once it is online; a volume whose vary-on fails is then reported
// not online (25), as any offline volume is.
TEST_F(DiskStorage, AReadWaitsForAVolumeWhoseVaryOnIsUnderWay) {
  ASSERT_EQ(Define(1, File("vol1", 64 * 4096)), 0);
  ASSERT_EQ(VaryOn(1), 0);
  const std::vector<unsigned char> data = Pattern(5000, 3);
  std::vector<Seg> segs;
  ASSERT_EQ(Store(data, 32768, &segs), 0);
  ASSERT_EQ(segs.size(), 1u);
  // The volume's descriptor as its vary-on leaves it until it is done.
  auto setState = [](int state) {
    // The vary threads and readers look at the state under this mutex, so the test changes it
    // under the same one.
    pkAcquireMutex(&SsAnchor()->mutex);
    ds::DsFindVol(1)->State = state;
    pkReleaseMutex(&SsAnchor()->mutex);
  };
  // The failing case has to come last, because it leaves the volume offline and the data out of
  // reach.
  for (bool online : {true, false}) {
    SCOPED_TRACE(online ? "the vary-on ends online" : "the vary-on fails");
    setState(DS_PENDING_ONLINE);
    // -100 is a value Read does not return, so finding it still there means that the reader has
    // not finished.
    std::atomic<int> rc{-100};
    std::vector<unsigned char> back;
    const int waits = ds::VaryOnWaits();
    std::thread reader([&] { rc = Read(segs[0], {8192}, &back); });
    // These checks are not fatal on purpose. Returning here would destroy a thread that has not
    // been joined, which ends the whole program, and the state change below that lets the reader
    // go on would never happen.
    EXPECT_TRUE(WaitReal([&] { return ds::VaryOnWaits() >= waits + 2; })) << "the read waits for the vary-on";
    EXPECT_EQ(rc.load(), -100) << "the read waits for the vary-on";
    setState(online ? DS_ONLINE : DS_OFFLINE_STATE);
    // The reader fills the result vector without a lock, so it may be looked at only after the
    // join.
    reader.join();
    if (online) {
      EXPECT_EQ(rc.load(), 0);
      EXPECT_TRUE(back == data);
    } else {
      EXPECT_EQ(rc.load(), 25);
    }
  }
  EXPECT_EQ(dsIsOnline(1), 0);
}

TEST_F(DiskStorage, RestartVariesOnAndReportsUnavailableVolumes) {
  ASSERT_EQ(Define(1, File("vol1", 64 * 4096)), 0);
  ASSERT_EQ(Define(2, File("vol2", 64 * 4096), DS_ACCESS_UNAVAILABLE), 0);
  // Ending and starting disk storage again stands for a server restart: DsInit finds both volumes
  // in their rows and varies on the one that is available.
  ds::Term();
  std::string console = dbtest::ConsoleDuring([&] {
    ASSERT_EQ(DsInit(), 0);
    ASSERT_TRUE(WaitReal([] { return ds::VaryThreadsRunning() == 0; }));
  });
  EXPECT_NE(console.find("1412W"), std::string::npos) << console;
  EXPECT_NE(console.find("1320W"), std::string::npos) << console;
  EXPECT_EQ(dsIsOnline(1), 1);
  EXPECT_EQ(dsIsOnline(2), 0);
  double mb = 0, pct = 0;
  DsGetPoolStatus(kPool, &mb, &pct);
  // Both volumes count, the unavailable one too: 2 * 64 blocks of 4,096 bytes are 0.5 MB.
  EXPECT_DOUBLE_EQ(mb, 128 * 4096 / 1048576.0);
  // No data is stored, yet the two label blocks count as used: 2 of 128 is 1.5625 percent.
  EXPECT_DOUBLE_EQ(pct, 2 * 100.0 / 128);
  char name[32] = {};
  int32_t next = 0, high = 0, low = 0, procs = 0, cache = 0, delay = 0, cont = 0;
  HiLo64 capacity{};
  ASSERT_EQ(dsGetPoolAttr(kPool, name, &next, &high, &low, &procs, &cache, &delay, &cont, &capacity), 0);
  EXPECT_STREQ(name, "DISKPOOL");
  EXPECT_EQ(capacity.lo, 128u * 4096);
  console = dbtest::ConsoleDuring([&] {
    EXPECT_EQ(dsGetPoolAttr(6, name, &next, &high, &low, &procs, &cache, &delay, &cont, &capacity), 267);
  });
  EXPECT_NE(console.find("Pool id 6 not fixed-disk strategy."), std::string::npos) << console;
}

TEST_F(DiskStorage, AccessChangesNeedTheVolumeOffline) {
  ASSERT_EQ(Define(1, File("vol1", 64 * 4096)), 0);
  ASSERT_EQ(VaryOn(1), 0);
  InTransaction([](tmTxnDesc* t) {
    // Read-only is the one change of the three that an online volume accepts, since it can stay
    // online with it. The other two answer 153.
    EXPECT_EQ(DsUpdateVolAccess(t, 1, DS_ACCESS_UNAVAILABLE), 153);
    EXPECT_EQ(DsUpdateVolAccess(t, 1, DS_ACCESS_DESTROYED), 153);
    EXPECT_EQ(DsUpdateVolAccess(t, 1, DS_ACCESS_READONLY), 0);
  });
  // The descriptor in memory is brought up to date by this second step, which is told the
  // transaction's outcome. It therefore follows the end of the transaction.
  DsEndUpdateVolAccess(1, DS_ACCESS_READONLY, TM_OUTCOME_COMMIT);
  EXPECT_EQ(Descriptor(1).Access, DS_ACCESS_READONLY);
  // A read-only volume takes no new data.
  std::vector<Seg> segs;
  // 2 is the same answer as for a pool without enough free space: the pool's only volume does not
  // take part in the reservation.
  EXPECT_EQ(Store(Pattern(100, 1), 4096, &segs), 2);
}

TEST_F(DiskStorage, DeletionNeedsAnEmptyVolumeAndDestroyedEmptyVolumesGo) {
  std::string a = File("vol1", 64 * 4096), b = File("vol2", 64 * 4096);
  ASSERT_EQ(Define(1, a), 0);
  ASSERT_EQ(Define(2, b), 0);
  ASSERT_EQ(VaryOn(1), 0);
  std::vector<Seg> segs;
  ASSERT_EQ(Store(Pattern(100, 1), 4096, &segs), 0);
  InTransaction([&](tmTxnDesc* t) { EXPECT_EQ(DsDeleteVol(t, a.c_str(), 1), 152); });
  // An empty volume goes with its bit vector and its row.
  InTransaction([&](tmTxnDesc* t) { EXPECT_EQ(DsDeleteVol(t, b.c_str(), 2), 0); });
  InTransaction([](tmTxnDesc* t) {
    DbOpenInstance* bv = nullptr;
    EXPECT_EQ(bvOpen(t, "DSKV0000000002", &bv), BV_NOT_FOUND);
  });
  // Set DESTROYED, a volume holding data is only marked.
  InTransaction([&](tmTxnDesc* t) { ASSERT_EQ(SeedVolume(t, a.c_str(), 1, kPool, SS_STRATEGY_DISK), 0); });
  OutputStream* out = outtest::Open(0, 1);
  // The volume has to go offline first, as DESTROYED is refused with 153 while it is online.
  ASSERT_EQ(DsVaryOffDisk(1, out), 0);
  StreamText(out);
  outCloseStream(out);
  InTransaction([](tmTxnDesc* t) { EXPECT_EQ(DsUpdateVolAccess(t, 1, DS_ACCESS_DESTROYED), 0); });
}

// ---------------------------------------------------------------------------
// Writing and reading
// ---------------------------------------------------------------------------

TEST_F(DiskStorage, PiecesAreStagedOrWrittenAndReadBackExactly) {
  ASSERT_EQ(Define(1, File("vol1", 256 * 4096)), 0);
  ASSERT_EQ(VaryOn(1), 0);
  struct Case {
    size_t size;
    int piece;
    std::vector<int> reads;
  };
  const Case cases[] = {
      {10000, 10000, {16384}},        // 3 blocks, two staged and the residual
      {20000, 8192, {8192}},          // reads of 2 blocks
      {20000, 32768, {5000, 3000}},   // reads not a multiple of 4,096
      {200000, 65536, {65536}},       // direct writes
      {4096 * 3 + 1, 4096, {1, 4095}},  // reads of one byte and of the rest of a block
  };
  unsigned seed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::vector<unsigned char> data = Pattern(c.size, ++seed);
    std::vector<Seg> segs;
    ASSERT_EQ(Store(data, c.piece, &segs), 0);
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].size, c.size);
    std::vector<unsigned char> back;
    ASSERT_EQ(Read(segs[0], c.reads, &back), 0);
    EXPECT_TRUE(back == data);
  }
  dsVolDesc v = Descriptor(1);
  // Use and block counts cover only work in progress, so both are back at 0 after the commits. The
  // blocks now in use by segments show in the bit vector instead.
  EXPECT_EQ(v.UsageCount, 0);
  EXPECT_EQ(v.BlocksInUse, 0);
  int32_t cap = 0, alloc = 0, rsvd = 0;
  BitVector(1, &cap, &alloc, &rsvd);
  // Each size is rounded up to whole blocks: 10000 bytes take 3, 20000 take 5 (twice), 200000 take
  // 49 and 12289 take 4, which makes 66.
  EXPECT_EQ(alloc, 3 + 5 + 5 + 49 + 4);
  EXPECT_EQ(rsvd, 0);
}

TEST_F(DiskStorage, ReadOfTwoBlocksLeavesTheRestAndSkipMovesByBlocks) {
  ASSERT_EQ(Define(1, File("vol1", 64 * 4096)), 0);
  ASSERT_EQ(VaryOn(1), 0);
  std::vector<unsigned char> data = Pattern(20000, 3);
  std::vector<Seg> segs;
  ASSERT_EQ(Store(data, 32768, &segs), 0);
  tmTxnDesc* t = nullptr;
  ASSERT_EQ(tmBegin(&t), 0);
  ssTxnDesc* s = SsParticipate(t);
  ASSERT_EQ(DsOpenSeg(s, 1, segs[0].start, 0, HiLo64{20000, 0}), 0);
  auto* d = static_cast<dsTxnDesc*>(s->dsTxn);
  std::vector<unsigned char> buffer(16384);
  int32_t got = 0;
  ASSERT_EQ(DsReadSeg(s, buffer.data(), 8192, &got), 0);
  EXPECT_EQ(got, 8192);
  // 20000 - 8192 leaves 11808, and the skip of two blocks below leaves 3616, the part of the fifth
  // block that holds data.
  EXPECT_EQ(d->remaining, 11808u);
  // A skip must be a whole number of blocks. The refused one moves nothing, as the count after the
  // next skip shows.
  EXPECT_EQ(DsSkipSeg(s, HiLo64{4000, 0}), 267);
  ASSERT_EQ(DsSkipSeg(s, HiLo64{8192, 0}), 0);
  EXPECT_EQ(d->remaining, 3616u);
  ASSERT_EQ(DsReadSeg(s, buffer.data(), 8192, &got), 0);
  EXPECT_EQ(got, 3616);
  EXPECT_EQ(std::memcmp(buffer.data(), data.data() + 16384, 3616), 0);
  ASSERT_EQ(DsReadSeg(s, buffer.data(), 8192, &got), 0);
  EXPECT_EQ(got, 0);
  ASSERT_EQ(DsCloseSeg(s), 0);
  ASSERT_EQ(tmEnd(t), 0);
  // A size that is not the row's: the segment changed under the caller.
  ASSERT_EQ(tmBegin(&t), 0);
  s = SsParticipate(t);
  EXPECT_EQ(DsOpenSeg(s, 1, segs[0].start, 0, HiLo64{19999, 0}), 20);
  tmAbort(t);
}

TEST_F(DiskStorage, ResidualSlotTailIsZeroOnTheVolume) {
  std::string path = File("vol1", 64 * 4096);
  // Old bytes everywhere on the volume.
  std::vector<unsigned char> junk(64 * 4096, 0xAB);
  int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), 0), static_cast<ssize_t>(junk.size()));
  // The definition goes through because 0xAB bytes are not the label of a defined volume.
  ASSERT_EQ(Define(1, path), 0);
  ASSERT_EQ(VaryOn(1), 0);
  std::vector<Seg> segs;
  ASSERT_EQ(Store(Pattern(9000, 1), 9000, &segs), 0);
  ASSERT_EQ(Store(Pattern(100, 2), 100, &segs), 0);
  ASSERT_EQ(segs.size(), 2u);
  unsigned char block[4096];
  // The second segment's one block holds 100 bytes and zeroes after them.
  ASSERT_EQ(::pread(fd, block, 4096, (static_cast<off_t>(segs[1].start) + 1) * 4096), 4096);
  ::close(fd);
  for (int i = 100; i < 4096; ++i) ASSERT_EQ(block[i], 0) << i;
}

TEST_F(DiskStorage, PiecesAboveMaxTransferAreRefused) {
  BdIoScope scope(TestIo(512).io());
  ASSERT_EQ(Define(1, File("vol1", 64 * 4096)), 0);
  ASSERT_EQ(VaryOn(1), 0);
  std::vector<Seg> segs;
  std::string console;
  // With 512-byte sectors the limit is 8 pages, or 32768 bytes. This piece needs 10.
  console = dbtest::ConsoleDuring([&] { EXPECT_EQ(Store(Pattern(40960, 1), 40960, &segs), 267); });
  EXPECT_NE(console.find("Disk block count exceeds disk driver max."), std::string::npos) << console;
  // Eight blocks at a time go, and small pieces staged in batches of eight.
  segs.clear();
  std::vector<unsigned char> data = Pattern(70000, 2);
  ASSERT_EQ(Store(data, 4096, &segs), 0);
  std::vector<unsigned char> back;
  // The read length is exactly the 8-page limit. The 70000 bytes take 18 blocks, so the segment is
  // longer than two such transfers and ends in a partial block.
  ASSERT_EQ(Read(segs[0], {32768}, &back), 0);
  EXPECT_TRUE(back == data);
}

TEST_F(DiskStorage, SegmentsContinueOnTheNextVolumeWhenOneRunsOut) {
  ASSERT_EQ(Define(1, File("vol1", 12 * 4096)), 0);
  ASSERT_EQ(Define(2, File("vol2", 12 * 4096)), 0);
  ASSERT_EQ(VaryOn(1), 0);
  ASSERT_EQ(VaryOn(2), 0);
  // Each volume has 11 blocks after its label, and the data needs 16, so neither can hold it
  // alone.
  std::vector<unsigned char> data = Pattern(15 * 4096 + 10, 4);
  std::vector<Seg> segs;
  ASSERT_EQ(Store(data, 4096, &segs), 0);
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_NE(segs[0].volId, segs[1].volId);
  std::vector<unsigned char> back;
  // Both reads append to one buffer, so the data matches only if the segments are listed in the
  // order they were written.
  for (const Seg& s : segs) ASSERT_EQ(Read(s, {32768}, &back), 0);
  EXPECT_TRUE(back == data);
  // More than the pool's free space: 2, and no volume counted.
  segs.clear();
  EXPECT_EQ(Store(Pattern(30 * 4096, 5), 4096, &segs), 2);
  EXPECT_EQ(Descriptor(1).BlocksInUse, 0);
  EXPECT_EQ(Descriptor(1).UsageCount, 0);
  EXPECT_EQ(Descriptor(2).UsageCount, 0);
}

TEST_F(DiskStorage, AbortAndFailedSyncLeaveTheBlocksFree) {
  ASSERT_EQ(Define(1, File("vol1", 64 * 4096)), 0);
  BdTestIo& io = TestIo();
  BdIoScope scope(io.io());
  // The scope is opened before the vary-on so that the volume's disk is opened through the
  // recording table.
  ASSERT_EQ(VaryOn(1), 0);
  std::vector<Seg> segs;
  EXPECT_EQ(Store(Pattern(50000, 1), 32768, &segs, false), -3);
  int32_t cap = 0, alloc = 0, rsvd = 0;
  BitVector(1, &cap, &alloc, &rsvd);
  EXPECT_EQ(alloc, 0);
  EXPECT_EQ(Descriptor(1).UsageCount, 0);
  // A committed store syncs the volume before the vote.
  io.clearTransfers();
  ASSERT_EQ(Store(Pattern(50000, 2), 32768, &segs), 0);
  std::vector<BdTransferRecord> h = io.history();
  ASSERT_FALSE(h.empty());
  EXPECT_EQ(h.back().operation, BD_TEST_SYNC);
  // A sync that fails votes abort.
  TestIo(4096, true);
  BitVector(1, &cap, &alloc, &rsvd);
  int32_t before = alloc;
  dbtest::ConsoleDuring([&] { EXPECT_NE(Store(Pattern(50000, 3), 32768, &segs), 0); });
  BitVector(1, &cap, &alloc, &rsvd);
  EXPECT_EQ(alloc, before);
  EXPECT_EQ(Descriptor(1).UsageCount, 0);
  // The table lives for the whole run, so the failing sync is taken out again before other tests
  // use it.
  TestIo();
}

TEST_F(DiskStorage, RangesOfASegmentAndTheirOverflowRows) {
  ASSERT_EQ(Define(1, File("vol1", 512 * 4096)), 0);
  ASSERT_EQ(VaryOn(1), 0);
  tmTxnDesc* t = nullptr;
  ASSERT_EQ(tmBegin(&t), 0);
  ssTxnDesc* s = SsParticipate(t);
  // The descriptor is built by hand so that AddBlocks can be given chosen block numbers, with no
  // reservation behind them.
  auto* d = ds::DsAllocTxnDesc();
  s->dsTxn = d;
  d->VolId = 1;
  // -1 means that the segment has no block yet. The first run of blocks added becomes its primary
  // range.
  d->Start = -1;
  std::vector<int32_t> bits;
  for (int32_t b = 100; b <= 110; ++b) bits.push_back(b);
  for (int32_t b = 200; b <= 203; ++b) bits.push_back(b);
  bits.push_back(111);
  ASSERT_EQ(ds::AddBlocks(s, d, bits.data(), static_cast<int>(bits.size())), 0);
  EXPECT_EQ(d->Start, 100);
  EXPECT_EQ(d->PrimaryCount, 11);
  ASSERT_EQ(d->pending, 2);
  EXPECT_EQ(d->pendingStarts[0], 200);
  EXPECT_EQ(d->pendingCounts[0], 4);
  // Block 111 adjoins the primary range 100 to 110 but comes after 200 to 203 in the data. It has
  // to stay a range of its own, because the order of the ranges is the order of the bytes.
  EXPECT_EQ(d->pendingStarts[1], 111);
  EXPECT_EQ(d->pendingCounts[1], 1);
  // 15 more ranges: the 17th puts the first 16 into DS.Overflow.
  bits.clear();
  // The blocks are two apart (300, 302, up to 328), so no two of them join and each makes one
  // range. With the two already there this gives 17.
  for (int32_t i = 0; i < 15; ++i) bits.push_back(300 + 2 * i);
  ASSERT_EQ(ds::AddBlocks(s, d, bits.data(), static_cast<int>(bits.size())), 0);
  EXPECT_EQ(d->NumOverflow, 17);
  EXPECT_EQ(d->overflowWritten, 16);
  EXPECT_EQ(d->pending, 1);
  EXPECT_EQ(d->pendingStarts[0], 328);
  TableHandle* h = nullptr;
  ASSERT_EQ(tbOpen(t, ds::kOverflow, &h), 0);
  ColumnVector row[5]{};
  row[0] = tbInt32Column(1);
  row[1] = tbInt32Column(100);
  // Overflow rows are numbered from 0: 200 is row 0, 111 is row 1 and 300 is row 2, so row 15
  // holds 300 + 2 * 13 = 326.
  row[2] = tbInt32Column(15);
  unsigned char buffer[128];
  ASSERT_EQ(tbFetch(h, row, buffer, sizeof buffer), 0);
  EXPECT_EQ(tbIntColumn(row[3], 0), 326);
  d->pending = 0;
  tmAbort(t);
}

TEST_F(DiskStorage, ReadFollowsThePrimaryThenTheOverflowRanges) {
  std::string path = File("vol1", 256 * 4096);
  ASSERT_EQ(Define(1, path), 0);
  ASSERT_EQ(VaryOn(1), 0);
  // Blocks 100-110, 200-203 and 111 hold 16 pages of a stream.
  std::vector<unsigned char> data = Pattern(16 * 4096 - 100, 6);
  std::vector<int32_t> order;
  for (int32_t b = 100; b <= 110; ++b) order.push_back(b);
  for (int32_t b = 200; b <= 203; ++b) order.push_back(b);
  order.push_back(111);
  int fd = ::open(path.c_str(), O_RDWR);
  for (size_t i = 0; i < order.size(); ++i) {
    // The last block gets only 3996 bytes, since the data is 100 bytes short of 16 pages.
    size_t n = std::min<size_t>(4096, data.size() - i * 4096);
    ASSERT_EQ(::pwrite(fd, data.data() + i * 4096, n, (static_cast<off_t>(order[i]) + 1) * 4096),
              static_cast<ssize_t>(n));
  }
  ::close(fd);
  InTransaction([&](tmTxnDesc* t) {
    TableHandle *sh = nullptr, *oh = nullptr;
    ASSERT_EQ(tbOpen(t, ds::kSegments, &sh), 0);
    ASSERT_EQ(tbOpen(t, ds::kOverflow, &oh), 0);
    ColumnVector seg[6] = {tbInt32Column(1), tbInt32Column(100), tbInt32Column(0), tbInt32Column(11),
                           tbInt32Column(2), tbInt64Column(0, static_cast<uint32_t>(data.size()))};
    ASSERT_EQ(tbInsert(sh, seg), 0);
    ColumnVector o1[5] = {tbInt32Column(1), tbInt32Column(100), tbInt32Column(0), tbInt32Column(200),
                          tbInt32Column(4)};
    ColumnVector o2[5] = {tbInt32Column(1), tbInt32Column(100), tbInt32Column(1), tbInt32Column(111),
                          tbInt32Column(1)};
    ASSERT_EQ(tbInsert(oh, o1), 0);
    ASSERT_EQ(tbInsert(oh, o2), 0);
  });
  std::vector<unsigned char> back;
  // Reads of three blocks do not line up with the ranges. The fourth one needs blocks 109, 110 and
  // 200 and so crosses from the primary range into the first overflow range, and the sixth gets
  // the 3996 bytes in block 111.
  ASSERT_EQ(Read(Seg{1, 100, data.size()}, {12288}, &back), 0);
  EXPECT_TRUE(back == data);
}

TEST_F(DiskStorage, DeallocationFreesTheRangesAtCommitAndWarnsOfAMissingRow) {
  ASSERT_EQ(Define(1, File("vol1", 64 * 4096)), 0);
  ASSERT_EQ(VaryOn(1), 0);
  std::vector<Seg> segs;
  ASSERT_EQ(Store(Pattern(9000, 1), 9000, &segs), 0);
  int32_t cap = 0, alloc = 0, rsvd = 0;
  BitVector(1, &cap, &alloc, &rsvd);
  EXPECT_EQ(alloc, 3);
  tmTxnDesc* t = nullptr;
  ASSERT_EQ(tmBegin(&t), 0);
  ssTxnDesc* s = SsParticipate(t);
  EXPECT_EQ(DsDeallocSeg(s, 1, segs[0].start, 0, HiLo64{9000, 0}), 0);
  // The first call has already removed the row in this same transaction, so the second finds none
  // and answers 275.
  EXPECT_EQ(DsDeallocSeg(s, 1, segs[0].start, 0, HiLo64{9000, 0}), 275);
  ASSERT_EQ(tmEnd(t), 0);
  // The three blocks are looked at only after the commit, which is when they become free.
  BitVector(1, &cap, &alloc, &rsvd);
  EXPECT_EQ(alloc, 0);
}

TEST_F(DiskStorage, EmptySegmentIsClosedSoTheNextOneOpens) {
  ASSERT_EQ(Define(1, File("vol1", 64 * 4096)), 0);
  ASSERT_EQ(VaryOn(1), 0);
  tmTxnDesc* t = nullptr;
  ASSERT_EQ(tmBegin(&t), 0);
  ssTxnDesc* s = nullptr;
  ASSERT_EQ(ReserveInDiskPool(t, kPool, 4096, &s), 0);
  ASSERT_EQ(DsAllocSeg(s), 0);
  auto* d = static_cast<dsTxnDesc*>(s->dsTxn);
  // The volume was given up before anything was written.
  pkAcquireMutex(&SsAnchor()->mutex);
  // This undoes by hand what the reservation did. The counts are lowered under the mutex and while
  // `counted` can still be read, the bit vector is released next, and the memory goes last because
  // both earlier steps use it.
  d->current->volume->UsageCount -= 1;
  d->current->volume->BlocksInUse -= d->current->counted;
  pkReleaseMutex(&SsAnchor()->mutex);
  bvRelease(d->current->bitVector);
  PK_FREE(d->current);
  d->current = nullptr;
  // Without a volume there is nothing to write, but the segment must still be closed, or the
  // DsAllocSeg below could not open another.
  EXPECT_EQ(DsApplySeg(s), 0);
  EXPECT_EQ(d->segOpen, 0);
  EXPECT_EQ(DsAllocSeg(s), 0);
  int32_t wrote = 0;
  std::vector<unsigned char> data = Pattern(100, 1);
  ASSERT_EQ(DsWriteSeg(s, data.data(), 100, &wrote), 0);
  EXPECT_EQ(wrote, 100);
  ASSERT_EQ(DsApplySeg(s), 0);
  // Unused space has to be given back before the transaction ends, as the prepare refuses a
  // transaction that still holds a reservation.
  ASSERT_EQ(DsReleaseSpace(s), 0);
  ASSERT_EQ(tmEnd(t), 0);
}

TEST_F(DiskStorage, PrepareRefusesSpaceStillReserved) {
  ASSERT_EQ(Define(1, File("vol1", 64 * 4096)), 0);
  ASSERT_EQ(VaryOn(1), 0);
  tmTxnDesc* t = nullptr;
  ASSERT_EQ(tmBegin(&t), 0);
  ssTxnDesc* s = nullptr;
  ASSERT_EQ(ReserveInDiskPool(t, kPool, 8192, &s), 0);
  std::string console = dbtest::ConsoleDuring([&] { EXPECT_NE(tmEnd(t), 0); });
  EXPECT_NE(console.find("Space still reserved at txn prepare."), std::string::npos) << console;
  // The refused prepare also has to undo the reservation, so neither count keeps a share for a
  // transaction that is gone.
  EXPECT_EQ(Descriptor(1).UsageCount, 0);
  EXPECT_EQ(Descriptor(1).BlocksInUse, 0);
}

TEST_F(DiskStorage, EntryPointsAnswer267WhereDiskStorageIsNotStarted) {
  ASSERT_EQ(Define(1, File("vol1", 64 * 4096)), 0);
  // Only disk storage is ended. The storage services keep running, so transactions and SsFindPool
  // still work below.
  ds::Term();
  std::string path = File("vol2", 64 * 4096);
  std::string console = dbtest::ConsoleDuring([&] {
    EXPECT_EQ(Define(2, path), 267);
    EXPECT_EQ(VaryOn(1), 267);
    EXPECT_EQ(DsVaryOffDisk(1, nullptr), 267);
    tmTxnDesc* t = nullptr;
    ASSERT_EQ(tmBegin(&t), 0);
    ssTxnDesc* s = SsParticipate(t);
    // The pool is set by hand, as no reservation could have chosen it, so that DsReserveSpace has
    // a pool and the refusal comes from disk storage being down.
    s->reservation = SsFindPool(kPool);
    EXPECT_EQ(DsReserveSpace(s, 0, HiLo64{10, 0}, nullptr, 0), 267);
    EXPECT_EQ(DsOpenSeg(s, 1, 0, 0, HiLo64{10, 0}), 267);
    EXPECT_EQ(DsDeallocSeg(s, 1, 0, 0, HiLo64{10, 0}), 267);
    // The refused calls must not leave a disk descriptor attached to the transaction.
    EXPECT_EQ(s->dsTxn, nullptr);
    tmAbort(t);
  });
  EXPECT_NE(console.find("Disk storage is not started"), std::string::npos) << console;
  // Nothing touched the new file.
  unsigned char page[4096];
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_EQ(::pread(fd, page, 4096, 0), 4096);
  ::close(fd);
  // The new file was all zeroes, so a single other byte would mean that Define wrote to it before
  // it refused.
  for (unsigned char c : page) ASSERT_EQ(c, 0);
  // The pool hooks and the install still work.
  ssPoolDesc pool{};
  ASSERT_EQ(DsCreatePool(&pool), 0);
  EXPECT_NE(pool.dsExt, nullptr);
  DsRemovePool(&pool);
  EXPECT_EQ(pool.dsExt, nullptr);
}

TEST_F(DiskStorage, ShowsVolumesFreeMapAndPoolExtension) {
  ASSERT_EQ(Define(7, File("vol7", 64 * 4096)), 0);
  ASSERT_EQ(VaryOn(7), 0);
  OutputStream* out = outtest::Open(0, 1);
  dsShowOnlineVols(out);
  dsShowVolFreeMap(out, 7);
  DsShowPool(out, SsFindPool(kPool));
  std::string text = StreamText(out);
  outCloseStream(out);
  EXPECT_NE(text.find("(7) --> PoolId=5, Index=0, State=Online, Access=0, UsageCount=0, IsLeased=False"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("BvObjName=DSKV0000000007, BvCap=63, BvAlloc=0, BvRsvd=0"), std::string::npos) << text;
  EXPECT_NE(text.find("Free space map for object DSKV0000000007:"), std::string::npos) << text;
  // The 64-page volume has 63 data blocks, and with nothing stored they form one free range,
  // blocks 0 to 62.
  EXPECT_NE(text.find("Free Range Start = 0, Count = 63"), std::string::npos) << text;
  EXPECT_NE(text.find("DS Extension: VolListSize=16, VolCount=1, VolLast=0"), std::string::npos) << text;
}

}  // namespace
