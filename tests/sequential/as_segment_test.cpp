// Segments on FILE volumes (and on two-sided volumes of the test device
// type) written through the real volume acquisition and device layer:
// allocation, writing, the transaction's vote and end, and reading back,
// over the test's local database.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "device/pvr_int.h"
#include "kernel/tm.h"
#include "node/nd.h"
#include "contract/sm_desc.h"
#include "tests/device/device_test_support.h"
#include "tests/sequential/as_test_support.h"
#include "tests/support/fake_storage_plugin.h"
#include "tests/support/test_device_type.h"
#include "storage/ss_records.h"
#include "storage/ss_txn.h"

namespace {

using astest::kPool;
using astest::kTapeClass;

// The library layer's answers (an in-process double): no library is loaded.
int NoLibraryDoubleForTest(const char*, int*) { return 1; }
int StgVolumeDoubleForTest(const char*, int* yes) {
  *yes = 1;
  return 0;
}
int VolumeIdDoubleForTest(const char*, int32_t* volId) {
  *volId = 0;
  return 0;
}

class SeqSegments : public astest::SeqFixture {
 protected:
  void SetUp() override {
    astest::SeqFixture::SetUp();
    if (HasFatalFailure()) return;
    // Sequential storage's vote, end and segment calls are the real ones.
    SsNeighbourVector current = ss::Neighbours();
    ss::SetNeighboursForTest(nullptr);
    SsNeighbourVector real = ss::Neighbours();
    current.asPrepareTxn = real.asPrepareTxn;
    current.asEndTxn = real.asEndTxn;
    current.asReserveSpace = real.asReserveSpace;
    current.asDeallocSeg = real.asDeallocSeg;
    ss::SetNeighboursForTest(&current);
    as::SetDeviceForTest(nullptr);
    pvrtest::LayerUp();
    pvr::LibraryVector doubles{};
    doubles.libraryType = NoLibraryDoubleForTest;
    doubles.stgVolumeExists = StgVolumeDoubleForTest;
    doubles.volumeId = VolumeIdDoubleForTest;
    savedLibrary_ = pvr::SetLibraryVectorForTest(&doubles);
    ASSERT_EQ(pvr::StartIdleThread(), 0);
    DefineClass();
    Start();
    session_ = Session();
    ASSERT_NE(session_, nullptr);
  }
  void TearDown() override {
    if (session_ != nullptr) {
      asSession* a = As(session_);
      AsForceRelease(session_, a, 0, 1, 0);
    }
    pvrtest::DeviceLayerDown(&savedLibrary_);
    astest::SeqFixture::TearDown();
  }

  virtual void DefineClass() { DefineFileClass(64 * 1024); }
  void DefineFileClass(uint64_t capacity) {
    pvrtest::Items items;
    HiLo64 cap{static_cast<uint32_t>(capacity), static_cast<uint32_t>(capacity >> 32)};
    items.Int(PVR_ATTR_NONE, 0).Int(PVR_ATTR_DEVTYPE, DEVTYPE_FILE).Int(PVR_ATTR_MOUNTLIMIT, 4);
    items.Text(PVR_ATTR_MAXCAPACITY, std::string(reinterpret_cast<const char*>(&cap), 8));
    items.Text(PVR_ATTR_DIRECTORY, dir_.path());
    ASSERT_NE(pvrtest::Define(kTapeClass, "TAPE", items), nullptr);
  }
  virtual std::string VolName(int n) const { return dir_.path() + "/V" + std::to_string(n) + ".BFS"; }
  // A defined volume of the pool.
  void Volume(int32_t volId, int scratch = 0) { DefineVolume(VolName(volId).c_str(), volId, scratch); }

  // A store transaction of the test: the storage-service part of a new
  // transaction, with the output mount point the set-up would obtain.
  ssTxnDesc* Begin(tmTxnDesc** txn) {
    EXPECT_EQ(tmBeginNamed(__FILE__, __LINE__, txn), 0);
    ssTxnDesc* d = SsParticipate(*txn);
    EXPECT_NE(d, nullptr);
    if (d == nullptr) return nullptr;
    d->session = session_;
    d->sinkPoolId = kPool;
    d->sinkStrategy = SS_STRATEGY_SEQ;
    d->mpPriority = 5;
    d->mountWaitMode = 0;
    return d;
  }
  void HoldOutputMP() {
    if (As(session_)->outMP == nullptr) {
      ASSERT_EQ(AsTryOutputMP(As(session_), kTapeClass, 5), 0);
    }
  }
  void HoldInputMP() {
    if (As(session_)->inMP == nullptr) {
      ASSERT_EQ(AsTryInputMP(As(session_), kTapeClass, 5), 0);
    }
  }
  // Writes one object in buffers of `chunk` bytes and applies its segments
  // (a short write ends a segment and the next one is allocated).
  void StoreObject(ssTxnDesc* d, const std::string& data, int chunk) {
    ASSERT_EQ(AsReserveSpace(d, 0, 0, Make64(0), nullptr, 0), 0);
    ASSERT_EQ(AsAllocSeg(d, 0), 0);
    size_t at = 0;
    while (at < data.size()) {
      std::string slice = data.substr(at, static_cast<size_t>(chunk));
      int32_t written = 0;
      ASSERT_EQ(AsWriteSeg(d, 0, reinterpret_cast<unsigned char*>(slice.data()), static_cast<int32_t>(slice.size()),
                           &written),
                0);
      at += static_cast<size_t>(written);
      if (written < static_cast<int32_t>(slice.size())) {
        ASSERT_EQ(AsApplySeg(d, 0), 0);
        ASSERT_EQ(AsAllocSeg(d, 0), 0);
      }
    }
    ASSERT_EQ(AsApplySeg(d, 0), 0);
    AsReleaseSpace(d);
  }
  struct Seg {
    int32_t volId, start, offset;
    uint64_t size;
  };
  static std::vector<Seg> Written(ssTxnDesc* d) {
    std::vector<Seg> out;
    for (int i = 0; i < d->numSegs; ++i)
      out.push_back({d->segs[i].volId, d->segs[i].start, d->segs[i].offset,
                     static_cast<uint64_t>(d->segs[i].size.hi) << 32 | d->segs[i].size.lo});
    return out;
  }
  // As the retrieve set-up does: the output volume and mount point go, an
  // input mount point is held.
  void SwitchToInput() {
    asSession* a = As(session_);
    if (asVolDesc* out = a->outVol) {
      AsCloseVol(out);
      a->outVol = nullptr;
      AsReleaseVol(out, 0);
    }
    AsReleaseOutputMP(a);
    HoldInputMP();
  }
  // One object stored in a committed transaction of its own: its segments.
  std::vector<Seg> StoreCommitted(const std::string& data, int chunk) {
    HoldOutputMP();
    tmTxnDesc* txn = nullptr;
    ssTxnDesc* d = Begin(&txn);
    if (d == nullptr) return {};
    StoreObject(d, data, chunk);
    std::vector<Seg> segs = Written(d);
    EXPECT_EQ(tmEnd(txn), 0);
    return segs;
  }
  // Reads the segments back in a transaction of their own: the bytes.
  std::string ReadBack(const std::vector<Seg>& segs, int chunk, uint64_t lastByte = 0) {
    SwitchToInput();
    tmTxnDesc* txn = nullptr;
    ssTxnDesc* d = Begin(&txn);
    if (d == nullptr) return "";
    if (lastByte != 0) {
      d->lastByte = HiLo64{static_cast<uint32_t>(lastByte), static_cast<uint32_t>(lastByte >> 32)};
      d->lastByteVolId = segs.back().volId;
    }
    std::string out;
    for (const Seg& s : segs) {
      HiLo64 size{static_cast<uint32_t>(s.size), static_cast<uint32_t>(s.size >> 32)};
      EXPECT_EQ(AsOpenSeg(d, s.volId, s.start, s.offset, size, nullptr), 0);
      std::vector<unsigned char> buffer(static_cast<size_t>(chunk));
      for (;;) {
        int32_t got = 0;
        int rc = AsReadSeg(d, buffer.data(), chunk, &got);
        EXPECT_EQ(rc, 0);
        if (rc != 0 || got == 0) break;
        out.append(reinterpret_cast<char*>(buffer.data()), static_cast<size_t>(got));
      }
      AsCloseSeg(d);
    }
    EXPECT_EQ(tmEnd(txn), 0);
    return out;
  }
  static std::string Pattern(size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + static_cast<size_t>(seed) * 7) & 0xff);
    return s;
  }

  // Byte-for-byte equality, reported by size and first difference.
  static ::testing::AssertionResult Same(const std::string& got, const std::string& want) {
    if (got == want) return ::testing::AssertionSuccess();
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    return ::testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                         << ", first difference at " << i;
  }

  zoztest::TempDir dir_;
  pvr::LibraryVector savedLibrary_{};
  ssSession* session_ = nullptr;
};

TEST_F(SeqSegments, ATransactionOfSeveralObjectsOnOneVolumeIsReadBackByteForByte) {
  Volume(11);
  HoldOutputMP();
  const std::vector<int32_t> before = Counts();
  tmTxnDesc* txn = nullptr;
  ssTxnDesc* d = Begin(&txn);
  ASSERT_NE(d, nullptr);
  std::vector<std::string> objects = {Pattern(5000, 1), Pattern(1, 2), Pattern(12345, 3)};
  std::vector<std::vector<Seg>> segs;
  for (const std::string& o : objects) {
    const int first = d->numSegs;
    StoreObject(d, o, 4096);
    std::vector<Seg> all = Written(d);
    segs.emplace_back(all.begin() + first, all.end());
  }
  ASSERT_EQ(tmEnd(txn), 0);

  ASSERT_EQ(segs.size(), 3u);
  for (size_t i = 0; i < segs.size(); ++i) {
    ASSERT_EQ(segs[i].size(), 1u);
    EXPECT_EQ(segs[i][0].volId, 11);
    EXPECT_EQ(segs[i][0].start, static_cast<int32_t>(i + 1));
    EXPECT_EQ(segs[i][0].size, objects[i].size());
  }
  EXPECT_EQ(Segments(11), 3);
  as::StatusRow s;
  ASSERT_TRUE(Status(11, &s));
  const uint64_t total = 5000 + 1 + 12345;
  EXPECT_EQ(s.U64(ST_BYTESWRITTEN), total);
  EXPECT_EQ(s.U64(ST_PHYSOCC), total);
  EXPECT_EQ(s.Int(ST_FULLSTATE), 0);
  EXPECT_EQ(s.Int(ST_WRITEPASS), 1);
  EXPECT_EQ(s.Int(ST_NEXTSEQ), 4);
  EXPECT_FALSE(s.row.Null(ST_APPENDPOS));
  EXPECT_EQ(Counts()[1], before[1] - 1);

  for (size_t i = 0; i < segs.size(); ++i) EXPECT_TRUE(Same(ReadBack(segs[i], 1000), objects[i])) << i;
  // A partial retrieve reads the last needed segment up to lastByte.
  EXPECT_TRUE(Same(ReadBack(segs[2], 4096, 100), objects[2].substr(0, 100)));
}

TEST_F(SeqSegments, AVolumeFillingMidSegmentContinuesOnAnotherVolume) {
  Volume(21);
  Volume(22);
  HoldOutputMP();
  tmTxnDesc* txn = nullptr;
  ssTxnDesc* d = Begin(&txn);
  ASSERT_NE(d, nullptr);
  const std::string object = Pattern(100 * 1024, 4);
  StoreObject(d, object, 8192);
  std::vector<Seg> segs = Written(d);
  ASSERT_EQ(tmEnd(txn), 0);

  // The volume the store began on fills; the segment ends there and the
  // object goes on at the start of the other, empty volume.
  ASSERT_EQ(segs.size(), 2u);
  const int32_t filled = segs[0].volId, continued = segs[1].volId;
  EXPECT_TRUE((filled == 21 && continued == 22) || (filled == 22 && continued == 21)) << filled << " " << continued;
  EXPECT_EQ(segs[0].start, 1);
  EXPECT_EQ(segs[0].size, 64u * 1024);
  EXPECT_EQ(segs[1].start, 1);
  EXPECT_EQ(segs[0].size + segs[1].size, object.size());
  as::StatusRow s;
  ASSERT_TRUE(Status(filled, &s));
  EXPECT_EQ(s.Int(ST_FULLSTATE), 1);
  EXPECT_EQ(s.U64(ST_BYTESWRITTEN), 64u * 1024);
  ASSERT_TRUE(Status(continued, &s));
  EXPECT_EQ(s.Int(ST_FULLSTATE), 0);
  EXPECT_EQ(s.U64(ST_BYTESWRITTEN), object.size() - 64u * 1024);
  ASSERT_NE(As(session_)->outVol, nullptr);
  EXPECT_EQ(As(session_)->outVol->volId, continued);
  EXPECT_TRUE(Same(ReadBack(segs, 3000), object));
}

TEST_F(SeqSegments, AVolumeFillingInASegmentsFirstBufferMovesTheSegmentWhole) {
  Volume(31);
  Volume(32);
  HoldOutputMP();
  tmTxnDesc* txn = nullptr;
  ssTxnDesc* d = Begin(&txn);
  ASSERT_NE(d, nullptr);
  const std::string first = Pattern(60 * 1024, 5), second = Pattern(10 * 1024, 6);
  StoreObject(d, first, 60 * 1024);
  StoreObject(d, second, 10 * 1024);
  std::vector<Seg> segs = Written(d);
  ASSERT_EQ(tmEnd(txn), 0);
  // Nothing of the second object fitted on the first volume: its segment
  // went whole to the other one.
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_NE(segs[1].volId, segs[0].volId);
  EXPECT_EQ(segs[1].start, 1);
  EXPECT_EQ(segs[1].size, second.size());
  EXPECT_TRUE(Same(ReadBack({segs[1]}, 4096), second));
  EXPECT_TRUE(Same(ReadBack({segs[0]}, 4096), first));
  EXPECT_EQ(Segments(segs[0].volId), 1);
  EXPECT_EQ(Segments(segs[1].volId), 1);
}

TEST_F(SeqSegments, AnAbortLeavesNoSegmentAndTheNextStoreStartsAtTheCommittedAppendPoint) {
  Volume(41, 1);
  HoldOutputMP();
  tmTxnDesc* txn = nullptr;
  ssTxnDesc* d = Begin(&txn);
  ASSERT_NE(d, nullptr);
  StoreObject(d, Pattern(3000, 7), 1024);
  tmAbort(txn);
  EXPECT_EQ(Segments(41), 0);
  as::StatusRow s;
  ASSERT_TRUE(Status(41, &s));
  EXPECT_EQ(s.U64(ST_BYTESWRITTEN), 0u);
  ASSERT_NE(As(session_)->outVol, nullptr);
  EXPECT_EQ(As(session_)->outVol->posUncertain, 1);
  EXPECT_EQ(As(session_)->outVol->allocated, 0);

  d = Begin(&txn);
  ASSERT_NE(d, nullptr);
  const std::string object = Pattern(2500, 9);
  StoreObject(d, object, 1000);
  std::vector<Seg> segs = Written(d);
  ASSERT_EQ(tmEnd(txn), 0);
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].start, 1);
  ASSERT_TRUE(Status(41, &s));
  EXPECT_EQ(s.U64(ST_BYTESWRITTEN), object.size());
  EXPECT_TRUE(Same(ReadBack(segs, 700), object));
}

TEST_F(SeqSegments, AnAbortReturnsAFilledScratchVolumeAndKeepsTheSessionsOutputVolume) {
  Volume(81, 1);
  Volume(82, 1);
  HoldOutputMP();
  tmTxnDesc* txn = nullptr;
  ssTxnDesc* d = Begin(&txn);
  ASSERT_NE(d, nullptr);
  StoreObject(d, Pattern(100 * 1024, 12), 8192);
  const std::vector<Seg> segs = Written(d);
  ASSERT_EQ(segs.size(), 2u);
  const int32_t filled = segs[0].volId, current = segs[1].volId;
  zoztest::ClockSpeed(500);
  tmAbort(txn);
  EXPECT_EQ(Segments(81), 0);
  EXPECT_EQ(Segments(82), 0);
  ASSERT_NE(As(session_)->outVol, nullptr);
  EXPECT_EQ(As(session_)->outVol->volId, current);
  as::StatusRow s;
  // The filled scratch volume goes back to scratch; the other stays.
  EXPECT_TRUE(WaitFor([&] { return !Status(filled, &s); }));
  EXPECT_TRUE(Status(current, &s));
}

// A volume of the SERVER device type as the device layer reports it: the
// mounted volume's marks and attribute bytes, and the server its class
// points to (or the failure of that look-up).
struct ServerVolumeDoubleForTest {
  static int CheckAttribs(pvrMountDesc* mp, int* fullAtClose, int* serverA, int* serverB, int* serverC,
                          unsigned char* volAttr, int* volAttrLen) {
    int rc = pvrCheckAttribs(mp, fullAtClose, serverA, serverB, serverC, volAttr, volAttrLen);
    *serverA = *serverB = *serverC = 1;
    std::memcpy(volAttr, kAttr, sizeof kAttr - 1);
    *volAttrLen = static_cast<int>(sizeof kAttr - 1);
    return rc;
  }
  static int ServerName(const char* name, int32_t classId, int* isServer, char* serverNameOut) {
    className = name != nullptr ? name : "";
    asked = classId;
    if (rc != 0) return rc;
    *isServer = 1;
    std::strcpy(serverNameOut, "SRV9");
    return 0;
  }
  static constexpr char kAttr[] = "SRVATTR";
  static inline int rc = 0;
  static inline std::string className;
  static inline int32_t asked = -1;
};

// At prepare a SERVER-type volume records its attribute bytes and, as its
// location, the server of its device class, and is FULL; a failed look-up of
// that server makes the transaction abort with the row unchanged.
TEST_F(SeqSegments, AServerTypeVolumeRecordsWhereItLivesAtPrepare) {
  Volume(51);
  HoldOutputMP();
  struct Case {
    int lookupRc;
    bool commits;
  };
  for (const Case& c : {Case{30, false}, Case{0, true}}) {
    tmTxnDesc* txn = nullptr;
    ssTxnDesc* d = Begin(&txn);
    ASSERT_NE(d, nullptr);
    StoreObject(d, Pattern(3000, 5), 1024);
    AsDeviceVector dev = as::Device();
    dev.checkAttribs = ServerVolumeDoubleForTest::CheckAttribs;
    dev.getServerName = ServerVolumeDoubleForTest::ServerName;
    ServerVolumeDoubleForTest::rc = c.lookupRc;
    ServerVolumeDoubleForTest::className.clear();
    const AsDeviceVector saved = as::SetDeviceForTest(&dev);
    const int rc = tmEnd(txn);
    as::SetDeviceForTest(&saved);
    EXPECT_EQ(rc == 0, c.commits) << c.lookupRc;
    EXPECT_EQ(ServerVolumeDoubleForTest::className, "TAPE") << c.lookupRc;
    EXPECT_EQ(ServerVolumeDoubleForTest::asked, kTapeClass) << c.lookupRc;
    as::StatusRow s;
    ASSERT_TRUE(Status(51, &s));
    if (c.commits) {
      EXPECT_EQ(s.row.Text(ST_LOCATION), "SRV9");
      EXPECT_EQ(s.row.Text(ST_VOLATTR), ServerVolumeDoubleForTest::kAttr);
      EXPECT_EQ(s.Int(ST_FULLSTATE), 1);
      EXPECT_EQ(s.U64(ST_BYTESWRITTEN), 3000u);
      EXPECT_EQ(Segments(51), 1);
    } else {
      EXPECT_TRUE(s.row.Null(ST_LOCATION));
      EXPECT_EQ(s.Int(ST_FULLSTATE), 0);
      EXPECT_EQ(s.U64(ST_BYTESWRITTEN), 0u);
      EXPECT_EQ(Segments(51), 0);
    }
  }
}

// A status row whose append position or attribute string is longer than
// its field (48 and 56 bytes) is refused with 267 when the volume is
// acquired, never cut; with the row mended the segment reads back.
TEST_F(SeqSegments, AStatusRowWithATooLongPositionOrAttributeStringIsRefused) {
  Volume(61);
  const std::string object = Pattern(2000, 4);
  const std::vector<Seg> segs = StoreCommitted(object, 1000);
  ASSERT_EQ(segs.size(), 1u);
  SwitchToInput();
  as::StatusRow good;
  ASSERT_TRUE(Status(61, &good));
  for (int column : {static_cast<int>(ST_APPENDPOS), static_cast<int>(ST_VOLATTR)}) {
    const int length = column == ST_APPENDPOS ? AS_POSITION_SIZE + 1 : AS_VOLATTR_SIZE + 1;
    ChangeStatus(61, [&](as::StatusRow& s) { s.row.SetText(column, std::string(static_cast<size_t>(length), 'x')); });
    tmTxnDesc* txn = nullptr;
    ssTxnDesc* d = Begin(&txn);
    ASSERT_NE(d, nullptr);
    HiLo64 size{static_cast<uint32_t>(segs[0].size), 0};
    EXPECT_EQ(AsOpenSeg(d, 61, segs[0].start, segs[0].offset, size, nullptr), AS_INTERNAL) << column;
    tmAbort(txn);
    ChangeStatus(61, [&](as::StatusRow& s) {
      if (good.row.Null(column)) s.row.SetNull(column);
      else s.row.SetText(column, good.row.Text(column));
    });
  }
  EXPECT_TRUE(Same(ReadBack(segs, 500), object));
}

TEST_F(SeqSegments, RefusalsGiveTheirCodes) {
  Volume(51);
  HoldOutputMP();
  tmTxnDesc* txn = nullptr;
  ssTxnDesc* d = Begin(&txn);
  ASSERT_NE(d, nullptr);
  unsigned char b[4] = {1, 2, 3, 4};
  int32_t written = 7;
  // Nothing open: writes, applies and reads are refused, a skip of 0 is not.
  ASSERT_EQ(AsReserveSpace(d, 0, 0, Make64(0), nullptr, 0), 0);
  EXPECT_EQ(AsWriteSeg(d, 0, b, 4, &written), 267);
  EXPECT_EQ(written, 0);
  EXPECT_EQ(AsApplySeg(d, 0), 267);
  EXPECT_EQ(AsSkipSeg(d, Make64(0), b, 4), 0);
  int32_t got = 0;
  EXPECT_EQ(AsReadSeg(d, b, 4, &got), 267);
  EXPECT_EQ(AsAllocSeg(d, 1), 267);
  ASSERT_EQ(AsAllocSeg(d, 0), 0);
  EXPECT_EQ(AsAllocSeg(d, 0), 267);
  EXPECT_EQ(AsWriteSeg(d, 0, b, 0, &written), 267);
  // A segment of no bytes is not applied; prepare refuses an open segment.
  EXPECT_EQ(AsApplySeg(d, 0), 267);
  EXPECT_EQ(AsPrepareTxn(d), tmVoteAbort);
  ASSERT_EQ(AsWriteSeg(d, 0, b, 4, &written), 0);
  ASSERT_EQ(AsApplySeg(d, 0), 0);
  // A segment that is not there cannot be opened or freed.
  EXPECT_EQ(AsOpenSeg(d, 51, 9, 0, Make64(4), nullptr), 20);
  EXPECT_EQ(AsOpenSeg(d, 51, 1, 0, Make64(5), nullptr), 267);
  EXPECT_EQ(AsDeallocSeg(d, 51, 9, 0, Make64(4), Make64(4)), 275);
  ASSERT_EQ(tmEnd(txn), 0);
}

// Without the data mover's server-free record the data-mover variants of
// allocation and opening refuse before they allocate or open anything.
TEST_F(SeqSegments, TheDataMoverVariantsWithoutTheirRecordLeaveNoSegmentOpen) {
  Volume(61);
  HoldOutputMP();
  tmTxnDesc* txn = nullptr;
  ssTxnDesc* d = Begin(&txn);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(AsReserveSpace(d, 0, 0, Make64(0), nullptr, 0), 0);
  EXPECT_EQ(AsAllocSegRemote(d, 0), 267);
  ASSERT_EQ(AsAllocSeg(d, 0), 0) << "no segment was left open for allocation";
  unsigned char b[4] = {1, 2, 3, 4};
  int32_t written = 0;
  ASSERT_EQ(AsWriteSeg(d, 0, b, 4, &written), 0);
  ASSERT_EQ(AsApplySeg(d, 0), 0);
  AsReleaseSpace(d);
  std::vector<Seg> segs = Written(d);
  ASSERT_EQ(tmEnd(txn), 0);
  ASSERT_EQ(segs.size(), 1u);
  asSession* a = As(session_);
  SwitchToInput();
  d = Begin(&txn);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(AsOpenSegRemote(d, segs[0].volId, segs[0].start, segs[0].offset, Make64(4), nullptr), 267);
  EXPECT_EQ(a->inVol, nullptr) << "the volume was not acquired";
  ASSERT_EQ(AsOpenSeg(d, segs[0].volId, segs[0].start, segs[0].offset, Make64(4), nullptr), 0);
  AsCloseSeg(d);
  EXPECT_EQ(tmEnd(txn), 0);
}

// The client's answers to the media-mount request of a read whose volume
// the session does not hold: 1 cancels (34), 2 declines (26), 0 and others
// wait for the mount; a volume the client agreed to wait for is not asked
// again; without the permission a no-wait read answers 26.
int gMountAnswer = 0;
std::vector<std::string> gMountAsked;
int MediaMountDoubleForTest(SessionDescriptor*, const char* volName, const char*, int32_t prompt, int32_t* reply) {
  gMountAsked.push_back(std::string(volName) + ":" + std::to_string(prompt));
  *reply = gMountAnswer;
  return 0;
}

TEST_F(SeqSegments, AReadAsksTheClientToMountItsVolume) {
  Volume(41);
  const std::string data = Pattern(3000, 9);
  std::vector<Seg> segs = StoreCommitted(data, 1000);
  ASSERT_EQ(segs.size(), 1u);
  asSession* a = As(session_);
  SwitchToInput();
  tmTxnDesc* txn = nullptr;
  ssTxnDesc* d = nullptr;
  ndSetMediaMountHookForTest(MediaMountDoubleForTest);
  const HiLo64 size = Make64(static_cast<uint32_t>(data.size()));
  struct Case {
    int allowed, waitMode, answer, expected;
    size_t asked;
  } const cases[] = {{0, 1, 0, 26, 0}, {1, 0, 1, AS_CANCELLED, 1}, {1, 0, 2, 26, 2},
                     {1, 0, 7, 0, 3},  {1, 1, 0, 0, 4},            {1, 1, 0, 0, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.allowed << "/" << c.waitMode << "/" << c.answer);
    gMountAnswer = c.answer;
    d = Begin(&txn);
    ASSERT_NE(d, nullptr);
    d->mediaMountAllowed = c.allowed;
    d->mountWaitMode = c.waitMode;
    EXPECT_EQ(AsOpenSeg(d, segs[0].volId, segs[0].start, segs[0].offset, size, nullptr), c.expected);
    EXPECT_EQ(gMountAsked.size(), c.asked);
    if (c.expected == 0) {
      AsCloseSeg(d);
      asVolDesc* in = a->inVol;
      a->inVol = nullptr;
      AsCloseVol(in);
      AsReleaseVol(in, 0);
    } else {
      EXPECT_EQ(a->inVol, nullptr);
    }
    EXPECT_EQ(tmEnd(txn), 0);
  }
  ndSetMediaMountHookForTest(nullptr);
  // Before any answer the prompt follows the wait mode (0 here); after a
  // decline it is 1; after another answer 0; the volume agreed to is not
  // asked again.
  const std::string vol = VolName(41);
  EXPECT_EQ(gMountAsked, (std::vector<std::string>{vol + ":0", vol + ":0", vol + ":1", vol + ":0"}));
}

TEST_F(SeqSegments, FreeingTheLastSegmentEmptiesOrPendsTheVolume) {
  struct Case {
    int reuseDelay;
    int fullState;
  };
  for (const Case& c : {Case{0, 0}, Case{3, -1}}) {
    SCOPED_TRACE(c.reuseDelay);
    Volume(60 + c.reuseDelay);
    HoldOutputMP();
    tmTxnDesc* txn = nullptr;
    ssTxnDesc* d = Begin(&txn);
    ASSERT_NE(d, nullptr);
    StoreObject(d, Pattern(2000, 8), 2000);
    std::vector<Seg> segs = Written(d);
    ASSERT_EQ(tmEnd(txn), 0);
    ASSERT_EQ(segs.size(), 1u);
    // The volume the store chose (the first case's emptied volume may be
    // taken again).
    const int32_t id = segs[0].volId;
    // The volume goes back: the session gives up its output volume.
    AsForceRelease(session_, As(session_), 0, 1, 0);
    {
      MutexHandle* m = as::Mutex();
      pkAcquireMutex(m);
      SsFindPool(kPool)->reuseDelay = c.reuseDelay;
      pkReleaseMutex(m);
    }
    const int32_t emptyBefore = Counts()[1];
    d = Begin(&txn);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(AsDeallocSeg(d, id, segs[0].start, 0, Make64(2000), Make64(2000)), 0);
    EXPECT_EQ(AsDeallocSeg(d, id, segs[0].start, 0, Make64(2000), Make64(2000)), 275);
    ASSERT_EQ(tmEnd(txn), 0);
    as::StatusRow s;
    ASSERT_TRUE(Status(id, &s));
    EXPECT_EQ(s.Int(ST_FULLSTATE), c.fullState);
    EXPECT_EQ(s.U64(ST_PHYSOCC), 0u);
    EXPECT_EQ(s.U64(ST_BYTESWRITTEN), 0u);
    EXPECT_EQ(s.row.Null(ST_PENDINGDATE), c.fullState != -1);
    EXPECT_EQ(Counts()[1], emptyBefore + 1);
    EXPECT_EQ(Segments(id), 0);
  }
}

// A scratch volume that its writing session empties while it is still the
// session's output volume pends under its pool's reuse delay, and its
// release by that session leaves it pending: it is not sent back to scratch
// before the delay has passed.
TEST_F(SeqSegments, AScratchVolumeEmptiedUnderAReuseDelayStaysPendingAtItsRelease) {
  Volume(91, 1);
  HoldOutputMP();
  tmTxnDesc* txn = nullptr;
  ssTxnDesc* d = Begin(&txn);
  ASSERT_NE(d, nullptr);
  StoreObject(d, Pattern(2000, 9), 2000);
  const std::vector<Seg> segs = Written(d);
  ASSERT_EQ(tmEnd(txn), 0);
  ASSERT_EQ(segs.size(), 1u);
  const int32_t id = segs[0].volId;
  ASSERT_NE(As(session_)->outVol, nullptr);
  ASSERT_EQ(As(session_)->outVol->volId, id);
  {
    MutexHandle* m = as::Mutex();
    pkAcquireMutex(m);
    SsFindPool(kPool)->reuseDelay = 3;
    pkReleaseMutex(m);
  }
  d = Begin(&txn);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(AsDeallocSeg(d, id, segs[0].start, 0, Make64(2000), Make64(2000)), 0);
  ASSERT_EQ(tmEnd(txn), 0);
  as::StatusRow s;
  ASSERT_TRUE(Status(id, &s));
  ASSERT_EQ(s.Int(ST_FULLSTATE), -1);
  const int16_t access = static_cast<int16_t>(s.Int(ST_ACCESS));
  // The session gives up its output volume.
  AsForceRelease(session_, As(session_), 0, 1, 0);
  ASSERT_TRUE(Status(id, &s));
  EXPECT_EQ(s.Int(ST_FULLSTATE), -1);
  EXPECT_FALSE(s.row.Null(ST_PENDINGDATE));
  EXPECT_EQ(s.Int(ST_ACCESS), access);
  EXPECT_NE(s.Int(ST_ACCESS), VOL_READONLY);
}

// A data mover's storage plug-in writes the open segment: its byte count
// is the segment's, a full volume ends it (FULL at once), its failures
// take the volume out of the transaction.
TEST_F(SeqSegments, APlugInWritesTheOpenSegment) {
  fakespi::FakeStoragePlugin plugin(SPI_TYPE_SERVERFREE);
  SpiFuncs* f = spiGetFuncs(SPI_TYPE_SERVERFREE);
  ASSERT_NE(f, nullptr);
  void* mover = nullptr;
  SpiConnection conn{"mover", "user", "secret", 1};
  ASSERT_EQ(f->spiSessInit(plugin.Handle(), &mover, 0, &conn), 0);
  session_->spiType = SPI_TYPE_SERVERFREE;
  session_->spiHandle = mover;
  struct Reader {
    std::string data;
    size_t at = 0;
    static int Call(void* c, char* buffer, uint32_t size, uint32_t* got) {
      auto* r = static_cast<Reader*>(c);
      const size_t n = std::min<size_t>(size, r->data.size() - r->at);
      std::memcpy(buffer, r->data.data() + r->at, n);
      r->at += n;
      *got = static_cast<uint32_t>(n);
      return 0;
    }
  };
  struct Case {
    int pluginRc;
    int expected;
    bool volumeFull;  // FULL in its status row at once
  };
  int32_t id = 90;
  for (const Case& c : {Case{0, 0, false}, Case{1, 33, true}, Case{2, 31, false}, Case{3, 34, false},
                        Case{77, 267, false}}) {
    SCOPED_TRACE(c.pluginRc);
    Volume(++id);
    HoldOutputMP();
    tmTxnDesc* txn = nullptr;
    ssTxnDesc* d = Begin(&txn);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(AsReserveSpace(d, 0, 0, Make64(0), nullptr, 0), 0);
    ASSERT_EQ(AsAllocSeg(d, 0), 0);
    auto* t = static_cast<asTxnDesc*>(d->asTxn);
    const int32_t vol = t->segVolId;
    Reader reader{Pattern(3000, c.pluginRc)};
    plugin.SetStoreResult(c.pluginRc, c.pluginRc == 0 ? 0 : 1000);
    EXPECT_EQ(AsWriteSegRemote(d, Reader::Call, &reader, nullptr), c.expected);
    const uint64_t counted = static_cast<uint64_t>(t->segSize.hi) << 32 | t->segSize.lo;
    if (c.expected == 0 || c.expected == 33) {
      EXPECT_EQ(counted, c.pluginRc == 0 ? 3000u : 1000u);
      EXPECT_EQ(static_cast<uint64_t>(d->total1.hi) << 32 | d->total1.lo, counted);
    }
    // Every answer but 0 leaves the transaction without a current volume.
    EXPECT_EQ(t->curAlloc == nullptr, c.expected != 0);
    as::StatusRow row;
    ASSERT_TRUE(Status(vol, &row));
    EXPECT_EQ(row.Int(ST_FULLSTATE), c.volumeFull ? 1 : 0);
    if (c.expected == 0) {
      ASSERT_EQ(AsApplySeg(d, 0), 0);
      AsReleaseSpace(d);
      ASSERT_EQ(tmEnd(txn), 0);
      ASSERT_TRUE(Status(vol, &row));
      EXPECT_EQ(row.U64(ST_BYTESWRITTEN), 3000u);
    } else {
      tmAbort(txn);
    }
    AsForceRelease(session_, As(session_), 0, 1, 0);
  }
  // Without a plug-in of the session's type the write is refused.
  session_->spiType = SPI_TYPE_NAS;
  Volume(99);
  HoldOutputMP();
  tmTxnDesc* txn = nullptr;
  ssTxnDesc* d = Begin(&txn);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(AsReserveSpace(d, 0, 0, Make64(0), nullptr, 0), 0);
  ASSERT_EQ(AsAllocSeg(d, 0), 0);
  Reader reader{Pattern(10, 1)};
  EXPECT_EQ(AsWriteSegRemote(d, Reader::Call, &reader, nullptr), 267);
  tmAbort(txn);
  session_->spiType = 0;
  session_->spiHandle = nullptr;
  EXPECT_EQ(f->spiSessTerm(mover), 0);
}

// A data mover's storage plug-in reads the open segment: its byte count
// goes to the transfer's totals, an I/O error is recorded as a read error.
TEST_F(SeqSegments, APlugInReadsTheOpenSegment) {
  Volume(95);
  HoldOutputMP();
  tmTxnDesc* txn = nullptr;
  ssTxnDesc* d = Begin(&txn);
  ASSERT_NE(d, nullptr);
  StoreObject(d, Pattern(2000, 3), 1000);
  const std::vector<Seg> segs = Written(d);
  ASSERT_EQ(tmEnd(txn), 0);
  ASSERT_EQ(segs.size(), 1u);
  // As the retrieve set-up does: the output volume and mount point go.
  asSession* a = As(session_);
  if (asVolDesc* out = a->outVol) {
    AsCloseVol(out);
    a->outVol = nullptr;
    AsReleaseVol(out, 0);
  }
  AsReleaseOutputMP(a);
  HoldInputMP();

  fakespi::FakeStoragePlugin plugin(SPI_TYPE_NAS);
  SpiFuncs* f = spiGetFuncs(SPI_TYPE_NAS);
  ASSERT_NE(f, nullptr);
  void* mover = nullptr;
  SpiConnection conn{"nas", "user", "secret", 1};
  ASSERT_EQ(f->spiSessInit(plugin.Handle(), &mover, 0, &conn), 0);
  session_->spiType = SPI_TYPE_NAS;
  session_->spiHandle = mover;
  struct Writer {
    std::string got;
    static int Call(void* c, const char* buffer, uint32_t length) {
      static_cast<Writer*>(c)->got.append(buffer, length);
      return 0;
    }
  };
  struct Case {
    int pluginRc;
    int expected;
  };
  for (const Case& c : {Case{0, 0}, Case{2, 31}, Case{3, 34}, Case{99, 267}}) {
    SCOPED_TRACE(c.pluginRc);
    as::StatusRow before;
    ASSERT_TRUE(Status(95, &before));
    d = Begin(&txn);
    ASSERT_NE(d, nullptr);
    HiLo64 size{static_cast<uint32_t>(segs[0].size), 0};
    ASSERT_EQ(AsOpenSeg(d, 95, segs[0].start, 0, size, nullptr), 0);
    const std::string data = Pattern(5000, 4);
    plugin.SetRetrieveData(data);
    plugin.SetRetrieveResult(c.pluginRc, c.pluginRc == 0 ? 0 : 100);
    Writer w;
    EXPECT_EQ(AsReadSegRemote(d, Writer::Call, &w), c.expected);
    if (c.expected == 0) {
      EXPECT_EQ(w.got, data);
      EXPECT_EQ(static_cast<uint64_t>(d->total1.hi) << 32 | d->total1.lo, data.size());
    }
    AsCloseSeg(d);
    EXPECT_EQ(tmEnd(txn), 0);
    as::StatusRow after;
    ASSERT_TRUE(Status(95, &after));
    EXPECT_EQ(after.Int(ST_READERRORS), before.Int(ST_READERRORS) + (c.expected == 31 ? 1 : 0));
  }
  session_->spiType = 0;
  session_->spiHandle = nullptr;
  EXPECT_EQ(f->spiSessTerm(mover), 0);
}

// Two-sided volumes of the test device type.
class SeqSegmentsTwoSided : public SeqSegments {
 protected:
  void DefineClass() override {
    device_ = std::make_unique<testdev::TestDeviceType>(dir_.path());
    device_->SetTwoSided(true);
    ASSERT_NE(pvrtest::DefineTest(kTapeClass, "TAPE", "LIB1", 4), nullptr);
  }
  void TearDown() override {
    SeqSegments::TearDown();
    device_.reset();
  }
  std::string VolName(int n) const override { return "V" + std::to_string(n); }
  std::unique_ptr<testdev::TestDeviceType> device_;
};

TEST_F(SeqSegmentsTwoSided, AWriteErrorOnSideAGoesOnOnSideBAndIsRecorded) {
  Volume(71);
  HoldOutputMP();
  tmTxnDesc* txn = nullptr;
  ssTxnDesc* d = Begin(&txn);
  ASSERT_NE(d, nullptr);
  const std::string first = Pattern(3000, 10);
  StoreObject(d, first, 1000);
  std::vector<Seg> segs = Written(d);
  ASSERT_EQ(tmEnd(txn), 0);

  // The next write fails on side A: the volume turns to side B, and the
  // side change and the error are recorded at once.
  d = Begin(&txn);
  ASSERT_NE(d, nullptr);
  device_->InjectFault(AGENT_WRITE, 0, 30, false);
  ASSERT_EQ(AsAllocSeg(d, 0), 0);
  std::string data = Pattern(500, 11);
  int32_t written = 0;
  EXPECT_EQ(AsWriteSeg(d, 0, reinterpret_cast<unsigned char*>(data.data()), 500, &written), 31);
  EXPECT_EQ(written, 0);
  EXPECT_EQ(device_->Started(AGENT_ACCESSSIDE), 1);
  tmAbort(txn);
  as::StatusRow s;
  ASSERT_TRUE(Status(71, &s));
  EXPECT_EQ(s.Int(ST_WRITEERRORS), 1);
  EXPECT_EQ(s.Int(ST_SIDESEQ), 2);
  EXPECT_EQ(s.Int(ST_NEXTSEQ), 3);
  EXPECT_NE(Console().find("Side A of volume V71 could not be written; writing goes on on side B."),
            std::string::npos);

  // The next store appends on side B, and each segment is read from its side.
  d = Begin(&txn);
  ASSERT_NE(d, nullptr);
  StoreObject(d, data, 500);
  std::vector<Seg> more = Written(d);
  ASSERT_EQ(tmEnd(txn), 0);
  ASSERT_EQ(more.size(), 1u);
  EXPECT_EQ(more[0].start, 3);
  EXPECT_TRUE(Same(ReadBack(segs, 1000), first));
  EXPECT_TRUE(Same(ReadBack(more, 1000), data));
  EXPECT_TRUE(Same(ReadBack(segs, 700), first));
}

// Side A of a two-sided volume that fills ends the segment there; the
// object goes on in the next segment on side B of the same volume, the
// status row records the last segment of side A, and each segment is read
// from its side.
TEST_F(SeqSegmentsTwoSided, AFullSideAGoesOnOnSideBOfTheSameVolume) {
  device_->SetCapacity(8000);
  device_->SetEndOfVolumeResult(0);
  Volume(72);
  const std::string object = Pattern(12500, 15);
  const std::vector<Seg> segs = StoreCommitted(object, 1000);
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(segs[0].volId, 72);
  EXPECT_EQ(segs[1].volId, 72);
  EXPECT_EQ(segs[0].start, 1);
  EXPECT_EQ(segs[1].start, 2);
  EXPECT_EQ(segs[0].size, 8000u);
  EXPECT_EQ(segs[1].size, object.size() - 8000);
  EXPECT_EQ(device_->Started(AGENT_ACCESSSIDE), 1);
  as::StatusRow s;
  ASSERT_TRUE(Status(72, &s));
  EXPECT_EQ(s.Int(ST_SIDESEQ), 1);
  EXPECT_EQ(s.Int(ST_NEXTSEQ), 3);
  EXPECT_EQ(s.Int(ST_FULLSTATE), 0);
  EXPECT_EQ(s.U64(ST_BYTESWRITTEN), object.size());
  EXPECT_TRUE(Same(ReadBack(segs, 1000), object));
  EXPECT_TRUE(Same(ReadBack({segs[1]}, 700), object.substr(8000)));
}

// A segment whose bytes end early on the volume: the read gives what is
// there, then 22 with its diagnostic.
TEST_F(SeqSegmentsTwoSided, AReadThatMeetsTheEndOfTheDataEndsWith22) {
  Volume(74);
  const std::vector<Seg> segs = StoreCommitted(Pattern(3000, 16), 1000);
  ASSERT_EQ(segs.size(), 1u);
  SwitchToInput();
  ASSERT_EQ(::truncate(device_->VolumePath("V74", 1).c_str(), 2000), 0);
  tmTxnDesc* txn = nullptr;
  ssTxnDesc* d = Begin(&txn);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(AsOpenSeg(d, 74, segs[0].start, segs[0].offset, Make64(3000), nullptr), 0);
  std::vector<unsigned char> buffer(1000);
  int32_t total = 0, got = 0;
  int rc = 0;
  for (int i = 0; i < 5 && (rc = AsReadSeg(d, buffer.data(), 1000, &got)) == 0 && got > 0; ++i) total += got;
  EXPECT_EQ(rc, 22);
  EXPECT_EQ(total + got, 2000);
  EXPECT_NE(Console().find("End reached prematurely"), std::string::npos) << Console();
  AsCloseSeg(d);
  tmAbort(txn);
}

// The test device appends after the data it holds: after an aborted store
// the next one is positioned at the committed append point and goes on at
// the device's real append point, the aborted bytes between recorded as
// wasted space in the volume's byte count.
TEST_F(SeqSegmentsTwoSided, AfterAnAbortTheNextStoreGoesOnAtTheRealAppendPointAndCountsTheBytesBetweenAsWasted) {
  Volume(73);
  HoldOutputMP();
  tmTxnDesc* txn = nullptr;
  ssTxnDesc* d = Begin(&txn);
  ASSERT_NE(d, nullptr);
  const std::string first = Pattern(3000, 12);
  StoreObject(d, first, 1000);
  std::vector<Seg> segs = Written(d);
  ASSERT_EQ(tmEnd(txn), 0);

  d = Begin(&txn);
  ASSERT_NE(d, nullptr);
  StoreObject(d, Pattern(2000, 13), 1000);
  tmAbort(txn);
  as::StatusRow s;
  ASSERT_TRUE(Status(73, &s));
  EXPECT_EQ(s.U64(ST_BYTESWRITTEN), first.size());

  d = Begin(&txn);
  ASSERT_NE(d, nullptr);
  const std::string third = Pattern(2500, 14);
  StoreObject(d, third, 1000);
  std::vector<Seg> more = Written(d);
  ASSERT_EQ(tmEnd(txn), 0);
  ASSERT_EQ(more.size(), 1u);
  EXPECT_EQ(more[0].start, 2);
  ASSERT_TRUE(Status(73, &s));
  EXPECT_EQ(s.U64(ST_BYTESWRITTEN), first.size() + 2000 + third.size());
  EXPECT_TRUE(Same(ReadBack(segs, 1000), first));
  EXPECT_TRUE(Same(ReadBack(more, 700), third));
}

// An earlier volume of the transaction whose remount fails with an
// internal error leaves the transaction and is released; the transaction
// cannot commit.
TEST_F(SeqSegmentsTwoSided, ARemountedVolumeWhoseOpenFailsIsReleasedAndTheTransactionFails) {
  Volume(81);
  Volume(82);
  {
    // A closed volume is dismounted, so that its remount opens it again.
    pvr::VarsLock lock;
    for (pvrClassDesc* c = pvrVars()->classList; c != nullptr; c = c->next) c->mountRetention = 0;
  }
  HoldOutputMP();
  tmTxnDesc* txn = nullptr;
  ssTxnDesc* d = Begin(&txn);
  ASSERT_NE(d, nullptr);
  StoreObject(d, Pattern(1000, 20), 1000);
  const int32_t first = Written(d).back().volId;
  int32_t excluded[1] = {first};
  session_->excludeVols = excluded;
  session_->excludeVolCount = 1;
  StoreObject(d, Pattern(1000, 21), 1000);
  const int32_t second = Written(d).back().volId;
  ASSERT_NE(second, first);
  // The second volume excluded now: the allocation remounts the first.
  excluded[0] = second;
  device_->InjectFault(AGENT_OPEN, 0, 21, false);
  EXPECT_EQ(AsAllocSeg(d, 0), 267);
  session_->excludeVols = nullptr;
  session_->excludeVolCount = 0;
  EXPECT_EQ(device_->FaultsInjected(), 1);
  MutexHandle* m = as::Mutex();
  pkAcquireMutex(m);
  const bool held = AsFindVol(first) != nullptr;
  pkReleaseMutex(m);
  EXPECT_FALSE(held) << "the volume whose remount failed is released";
  EXPECT_EQ(d->failed, 1);
  EXPECT_EQ(tmEnd(txn), TM_ABORTED);
  EXPECT_EQ(Segments(first), 0);
  EXPECT_EQ(Segments(second), 0);
}

}  // namespace
