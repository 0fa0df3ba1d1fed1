// Object data through storage-service sessions: stores written as frames
// (checked against frames built here from the layout rules), retrieves of
// whole objects and byte ranges with resumption and CRC checks, the legacy
// readers, copies and clones, and failures on each side of the two-thread
// handshake. Sequential storage and the device layer are the real ones:
// the pools' volumes are FILE volumes in the test's directory, the
// catalogue is a local database in the server role.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/opt.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "node/nd.h"
#include "contract/sm_desc.h"
#include "storage/ds.h"
#include "storage/ds_int.h"
#include "storage/ss.h"
#include "storage/ss_int.h"
#include "storage/ss_xfer_int.h"
#include "tests/database/db_test_support.h"
#include "tests/kernel/out_test_support.h"
#include "tests/storage/ss_stream_fixture.h"
#include "tests/storage/ss_test_support.h"
#include "tests/table/local_db_fixture.h"

namespace {

using namespace sstest;
using Bytes = std::vector<unsigned char>;
using Source = sdtest::PieceSource<100000, -1>;
using sdtest::Sink;

constexpr int32_t kPool = 2, kCopyPool = 3, kDiskPool = 4;
constexpr uint32_t kServer = 7;
constexpr uint64_t kId = 0x0000000300000011ull;
constexpr int kF = 16384, kD = kF - 32;

HiLo64 H(uint64_t v) { return HiLo64{static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)}; }
uint64_t U(HiLo64 v) { return (static_cast<uint64_t>(v.hi) << 32) | v.lo; }

// CRC-32, polynomial 0x04C11DB7, most significant bit first, no inversion.
uint32_t Crc(const unsigned char* p, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    v ^= static_cast<uint32_t>(p[i]) << 24;
    for (int b = 0; b < 8; ++b) v = (v & 0x80000000u) != 0 ? (v << 1) ^ 0x04C11DB7u : v << 1;
  }
  return v;
}

void PutHeader(Bytes& out, uint16_t version, uint32_t seq, uint32_t length, uint32_t server, uint64_t id,
               uint32_t crc) {
  unsigned char h[32];
  auto put = [&](int at, const void* v, size_t n) { std::memcpy(h + at, v, n); };
  uint32_t magic = SS_FRAME_MAGIC;
  uint16_t hl = 32;
  put(0, &magic, 4);
  put(4, &version, 2);
  put(6, &hl, 2);
  put(8, &seq, 4);
  put(12, &length, 4);
  put(16, &server, 4);
  put(20, &id, 8);
  put(28, &crc, 4);
  out.insert(out.end(), h, h + 32);
}

// The stored stream of `data` in frames of `frame` bytes, from the rules.
Bytes Golden(const Bytes& data, int frame, bool crc, uint32_t server = kServer, uint64_t id = kId) {
  Bytes out;
  const size_t d = static_cast<size_t>(frame - 32);
  uint32_t seq = 1;
  uint16_t version = crc ? 3 : 2;
  for (size_t pos = 0; pos < data.size(); pos += d) {
    size_t n = std::min(d, data.size() - pos);
    PutHeader(out, version, seq++, static_cast<uint32_t>(n), server, id, crc ? Crc(&data[pos], n) : 0);
    out.insert(out.end(), data.begin() + static_cast<long>(pos), data.begin() + static_cast<long>(pos + n));
  }
  // A full last frame is followed by the header already formatted in the
  // next buffer (the version of the others); otherwise a version-2 trailer.
  bool full = !data.empty() && data.size() % d == 0;
  PutHeader(out, full ? version : 2, seq, 0, server, id, 0);
  return out;
}

Bytes Pattern(size_t n, unsigned seed = 1) {
  Bytes b(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : b) {
    x = x * 1103515245u + 12345u;
    c = static_cast<unsigned char>(x >> 16);
  }
  return b;
}

struct Stored {
  int rc = -1;
  std::vector<SegmentDesc> segs;
  uint64_t bytes = 0;
  int32_t format = 0;
};

class SsTransfer : public localdb::LocalDbFixture {
 protected:
  void SetUp() override {
    localdb::LocalDbFixture::SetUp();
    if (HasFatalFailure()) return;
    savedOptions_ = pkGetAnchor(ANCHOR_SERVER_OPTIONS);
    options_ = static_cast<ServerOptions*>(std::calloc(1, sizeof(ServerOptions)));
    pkSetAnchor(ANCHOR_SERVER_OPTIONS, options_);
    ss::Term();
    ASSERT_EQ(admInitPart1(1, PackedDate{}), 0);
    std::snprintf(admGetVars()->serverName, sizeof admGetVars()->serverName, "%s", "SRV1");
    InstallNeighboursWithRealSequential();
    sdtest::UseRealSequentialTransfers();
    as::SetDeviceForTest(nullptr);
    sdtest::NoLibrariesUp(&savedLibrary_);
    if (HasFatalFailure()) return;
    layerUp_ = true;
    ASSERT_NE(sdtest::DefineFileClass(1, "FILECLASS", dir_.path(), kVolumeBytes, kMountLimit), nullptr);
    InTransaction([](tmTxnDesc* t) {
      ASSERT_EQ(ssInstall(t, InstallDate(), 0), 0);
      ASSERT_EQ(icInstall(t), 0);
    });
    InTransaction([](tmTxnDesc* t) {
      ASSERT_EQ(SeedClass(t, "FILECLASS", 1, SS_STRATEGY_SEQ, {{PVR_ATTR_DEVTYPE, DevTypeValue(DEVTYPE_FILE)}}), 0);
      ASSERT_EQ(SeedPool(t, Pool("FILEPOOL", kPool, SS_STRATEGY_SEQ, 1)), 0);
      ASSERT_EQ(SeedPool(t, Pool("COPYPOOL", kCopyPool, SS_STRATEGY_SEQ, 1)), 0);
      ASSERT_EQ(SeedPool(t, Pool("DISKPOOL", kDiskPool, SS_STRATEGY_DISK, 0)), 0);
      ASSERT_EQ(SetMarks(t, 2, 4, 400, -1), 0);
    });
    localdb::LocalDbFixture::CreateTable(kAfVolSegs, 7, 3, 1);
    localdb::LocalDbFixture::CreateTable("AF.Backup.Optimization", 4, 2, 0);
    int initRc = -1;
    std::string said = dbtest::ConsoleDuring([&] { initRc = ssInit(0); });
    ASSERT_EQ(initRc, 0) << said;
    for (int32_t id : {kPool, kCopyPool, kDiskPool}) {
      ssPoolDesc* p = SsFindPool(id);
      ASSERT_NE(p, nullptr);
      p->crcData = 0;
      p->verifyData = 0;
      p->access = 0;
      p->dataFormat = 0;
    }
    // The pools' volumes: the file pool's from 101, the copy pool's from 301.
    for (int32_t id : {101, 102, 103}) ASSERT_NO_FATAL_FAILURE(sdtest::DefineFileVolume(VolName(id), id, kPool));
    for (int32_t id : {301, 302}) ASSERT_NO_FATAL_FAILURE(sdtest::DefineFileVolume(VolName(id), id, kCopyPool));
    faults_ = std::make_unique<sdtest::FileFaults>();
    ASSERT_EQ(ssBeginSession(6, this, &s_), 0);
  }
  void TearDown() override {
    if (s_ != nullptr) ssEndSession(s_);
    ndSetMediaMountHookForTest(nullptr);
    if (layerUp_) pvrtest::DeviceLayerDown(&savedLibrary_);
    faults_.reset();
    ss::Term();
    ss::SetNeighboursForTest(nullptr);
    as::SetDeviceForTest(nullptr);
    adm::DropVarsForTest();
    if (options_ != nullptr) pkSetAnchor(ANCHOR_SERVER_OPTIONS, savedOptions_);
    std::free(options_);
    localdb::LocalDbFixture::TearDown();
  }

  static constexpr uint64_t kVolumeBytes = 4 << 20;
  // Mount points enough for a session's input and output and the volumes
  // the device keeps mounted after them.
  static constexpr int kMountLimit = 8;

  std::string VolName(int32_t id) const { return dir_.path() + "/V" + std::to_string(id) + ".BFS"; }

  // The stored bytes of a list of segments, as they lie on the volumes.
  Bytes Stream(const SegmentDesc* segs, int count) {
    return sdtest::SegmentBytes(segs, count, [this](int32_t id) { return sdtest::VolumeFile(VolName(id)); });
  }
  // Rewrites the bytes of a stored volume's file.
  void WriteVolume(int32_t volId, const Bytes& bytes) {
    sdtest::WriteFileBytes(sdtest::VolumeFile(VolName(volId)), bytes);
  }
  // A stream laid down on a volume of its own by another writer: the
  // volume defined in the file pool, its file, one segment row at its
  // start and its status as written; the segment list that reads it.
  std::vector<SegmentDesc> PlaceStream(int32_t volId, const Bytes& bytes) {
    EXPECT_NO_FATAL_FAILURE(sdtest::DefineFileVolume(VolName(volId), volId, kPool));
    EXPECT_NO_FATAL_FAILURE(WriteVolume(volId, bytes));
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, kAsSegments, &h), 0);
      const unsigned char home[8] = {};
      ColumnVector row[SEG_COLUMNS] = {tbInt32Column(volId), tbInt32Column(1), tbInt32Column(0),
                                       tbBytesColumn(home, sizeof home), as::Put64(bytes.size())};
      ASSERT_EQ(tbInsert(h, row), 0);
      TableHandle* st = nullptr;
      ASSERT_EQ(tbOpen(t, kAsVolStatus, &st), 0);
      as::StatusRow s;
      ASSERT_EQ(s.Read(st, volId, true), 0);
      s.row.Set(ST_BYTESWRITTEN, as::Put64(bytes.size()));
      s.row.SetInt(ST_NEXTSEQ, 2);
      ASSERT_EQ(s.Insert(st), 0);
    });
    return {{volId, 1, 0, H(bytes.size())}};
  }
  // A volume's access in its status row.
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
  // The number of segment rows of a volume.
  static int Segments(int32_t volId) {
    int n = 0;
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, kAsSegments, &h), 0);
      ColumnVector low[1] = {tbInt32Column(volId)};
      ColumnVector high[1] = {tbInt32Column(volId)};
      ASSERT_EQ(tbSearchBounds(h, low, 1, 0, high, 1, 0), 0);
      unsigned char buffer[TB_ROW_BUFFER_SIZE];
      ColumnVector row[SEG_COLUMNS]{};
      while (tbFetchNext(h, row, buffer, sizeof buffer) == 0) ++n;
      tbCloseScan(t, h);
    });
    return n;
  }
  // The segment rows of every volume of the pools.
  static int AllSegments() {
    int n = 0;
    for (int32_t id : {101, 102, 103, 301, 302}) n += Segments(id);
    return n;
  }
  static bool Status(int32_t volId, as::StatusRow* out) {
    bool found = false;
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, kAsVolStatus, &h), 0);
      found = out->Read(h, volId, false) == 0;
    });
    return found;
  }

  ssPoolDesc* PoolDesc(int32_t id = kPool) { return SsFindPool(id); }

  // A transaction with the pool open and space reserved in it.
  tmTxnDesc* Begin(int32_t pool = kPool, uint64_t size = 1) {
    tmTxnDesc* t = nullptr;
    EXPECT_EQ(tmBegin(&t), 0);
    int32_t st = 0;
    EXPECT_EQ(ssOpenPoolById(t, pool, &st), 0);
    EXPECT_EQ(ssAlloc(s_, t, pool, 0, H(size), nullptr, 0), 0);
    return t;
  }

  int StoreIn(tmTxnDesc* t, Source& src, int type, uint64_t est, Stored* out, uint64_t id = kId,
              int32_t pool = kPool) {
    SegmentDesc one{};
    SegmentDesc* list = nullptr;
    int32_t count = 0;
    HiLo64 bytes{}, t1{}, t2{};
    int32_t format = 0;
    int rc = ssStore(s_, t, static_cast<int32_t>(server_), H(id), pool, 8, mountWait_, H(est), Source::Call, &src, type,
                     &list, &count, &one, &bytes, &t1, &t2, &format);
    if (out != nullptr) {
      out->rc = rc;
      out->bytes += U(bytes);
      out->format = format;
      if (rc == 0 && count == 1) out->segs.push_back(one);
      for (int i = 0; i < count && list != nullptr; ++i) out->segs.push_back(list[i]);
    }
    if (list != nullptr) PK_FREE(list);
    return rc;
  }

  // A whole object stored and committed.
  Stored Store(const Bytes& data, uint64_t est = 1, size_t piece = 100000) {
    Stored out;
    tmTxnDesc* t = Begin(kPool, data.size());
    Source src{&data};
    src.piece = piece;
    StoreIn(t, src, SS_STORE_WHOLE, est, &out);
    if (out.rc == 0) EXPECT_EQ(tmEnd(t), 0);
    else tmAbort(t);
    return out;
  }

  int Rtrv(const std::vector<SegmentDesc>& segs, uint64_t offset, uint64_t length, int32_t format, Sink* sink,
           uint64_t id = kId, uint64_t est = 1, tmTxnDesc* in = nullptr, int32_t pool = kPool) {
    tmTxnDesc* t = in;
    if (t == nullptr) {
      EXPECT_EQ(tmBegin(&t), 0);
    }
    int rc = ssRtrv(s_, t, static_cast<int32_t>(kServer), H(id), H(offset), H(length), pool, segs.data(),
                    static_cast<int32_t>(segs.size()), format, 2, 0, 0, 0, H(est), Sink::Call, sink);
    if (in == nullptr) {
      if (rc == 0) EXPECT_EQ(tmEnd(t), 0);
      else tmAbort(t);
    }
    return rc;
  }

  bool AuxIdle() {
    pkAcquireMutex(&s_->mutex);
    bool idle = s_->auxStarted == 0 || (s_->auxIdle != 0 && s_->auxGo == 0);
    pkReleaseMutex(&s_->mutex);
    return idle;
  }

  static std::string Console(const std::function<void()>& body) { return dbtest::ConsoleDuring(body); }

  ssSession* s_ = nullptr;
  uint32_t server_ = kServer;  // the server id of the stores
  int32_t mountWait_ = 0;      // the stores' mount-wait mode
  std::unique_ptr<sdtest::FileFaults> faults_;
  ServerOptions* options_ = nullptr;
  void* savedOptions_ = nullptr;
  pvr::LibraryVector savedLibrary_{};
  bool layerUp_ = false;
};

// ---------------------------------------------------------------------------
// Stores
// ---------------------------------------------------------------------------

TEST_F(SsTransfer, StoresFramesByteForByteAsTheLayoutRulesGive) {
  struct Case {
    size_t size;
    uint64_t est;
    bool crc;
    size_t piece;
    int frame;
  };
  const Case cases[] = {
      {1, 1, false, 100000, kF},
      {kD - 1, 1, false, 100000, kF},       // the trailer split 1 + 31 over two buffers
      {kD - 10, 1, true, 777, kF},          // split 10 + 22, CRC over pieces
      {kD, 1, false, 100000, kF},           // the header of the empty next buffer is the trailer
      {kD, 1, true, 100000, kF},            // ... with the version of the others
      {kD + 1, 1, true, 100000, kF},
      {3 * kD + 5, 1, true, 4000, kF},
      {3 * kD + 5, 40000, false, 100000, 32768},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size) + (c.crc ? " crc" : ""));
    PoolDesc()->crcData = c.crc ? 1 : 0;
    Bytes data = Pattern(c.size, static_cast<unsigned>(c.size));
    Stored st = Store(data, c.est, c.piece);
    ASSERT_EQ(st.rc, 0);
    ASSERT_EQ(st.segs.size(), 1u);
    EXPECT_EQ(st.bytes, c.size);
    EXPECT_EQ(st.format, c.frame == kF ? 5 : 6);
    Bytes stream = Stream(st.segs.data(), 1);
    EXPECT_TRUE(stream == Golden(data, c.frame, c.crc)) << "stored " << stream.size() << " bytes";
    Sink sink;
    EXPECT_EQ(Rtrv(st.segs, 0, 0, st.format, &sink), 0);
    EXPECT_TRUE(sink.got == data);
  }
}

TEST_F(SsTransfer, AnObjectWithoutDataIsRefusedAndTheSinkIsIdle) {
  Bytes empty;
  tmTxnDesc* t = Begin();
  Source src{&empty};
  EXPECT_EQ(StoreIn(t, src, SS_STORE_WHOLE, 1, nullptr), SS_NO_DATA);
  EXPECT_EQ(SsParticipate(t)->failed, 1);
  EXPECT_TRUE(AuxIdle());
  EXPECT_EQ(SsParticipate(t)->numSegs, 0) << "the segment is not applied";
  // A later store of the failed transaction refuses; a close answers 268.
  std::string text = Console([&] { EXPECT_EQ(StoreIn(t, src, SS_STORE_WHOLE, 1, nullptr), SS_INTERNAL); });
  EXPECT_NE(text.find("Reserve prohibited - transaction failed."), std::string::npos) << text;
  text = Console([&] { EXPECT_EQ(StoreIn(t, src, SS_STORE_CLOSE, 1, nullptr), SS_TXN_ABORTED); });
  EXPECT_EQ(text.find("Reserve prohibited"), std::string::npos) << text;
  tmAbort(t);
  // The session stores again in a new transaction.
  EXPECT_EQ(Store(Pattern(10)).rc, 0);
}

TEST_F(SsTransfer, AggregatePortionsMakeOneGaplessFrameSequence) {
  PoolDesc()->crcData = 1;
  Bytes a = Pattern(100, 1), b = Pattern(40000, 2), c = Pattern(5000, 3);
  tmTxnDesc* t = Begin(kPool, 30000);
  Stored st;
  Source sa{&a}, sb{&b}, sc{&c};
  sb.piece = 1000;
  ASSERT_EQ(StoreIn(t, sa, SS_STORE_FIRST, 30000, &st), 0);
  EXPECT_EQ(st.bytes, 100u);
  ASSERT_EQ(StoreIn(t, sb, SS_STORE_NEXT, 30000, &st), 0);
  ASSERT_EQ(StoreIn(t, sc, SS_STORE_NEXT, 30000, &st), 0);
  // A whole object while the aggregate is open is refused.
  Source none{&a};
  Stored refused;
  std::string text = Console([&] { StoreIn(t, none, SS_STORE_WHOLE, 1, &refused); });
  EXPECT_EQ(refused.rc, SS_INTERNAL);
  EXPECT_NE(text.find("Unexpected next frame sequence number 3 - aggregate may already be open."), std::string::npos)
      << text;
  tmAbort(t);

  // The same portions in a transaction of their own, closed with type 3.
  t = Begin(kPool, 30000);
  Stored agg;
  Source a2{&a}, b2{&b}, c2{&c};
  b2.piece = 1000;
  ASSERT_EQ(StoreIn(t, a2, SS_STORE_FIRST, 30000, &agg), 0);
  ASSERT_EQ(StoreIn(t, b2, SS_STORE_NEXT, 30000, &agg), 0);
  ASSERT_EQ(StoreIn(t, c2, SS_STORE_NEXT, 30000, &agg), 0);
  Source close{nullptr};
  ASSERT_EQ(StoreIn(t, close, SS_STORE_CLOSE, 30000, &agg), 0);
  ASSERT_EQ(agg.segs.size(), 1u);
  EXPECT_EQ(agg.format, 6);
  // A retrieve in the store's transaction mixes transfer types.
  Sink mixed;
  text = Console([&] { EXPECT_EQ(Rtrv(agg.segs, 0, 0, 6, &mixed, kId, 1, t), SS_INTERNAL); });
  EXPECT_NE(text.find("Mixed transfer types not permitted within txn."), std::string::npos) << text;
  EXPECT_EQ(tmEnd(t), 0);
  Bytes all = a;
  all.insert(all.end(), b.begin(), b.end());
  all.insert(all.end(), c.begin(), c.end());
  EXPECT_TRUE(Stream(agg.segs.data(), 1) == Golden(all, 32768, true));
  // Each member reads back by its offset and length.
  Sink member;
  EXPECT_EQ(Rtrv(agg.segs, 100 + 40000, 5000, 6, &member), 0);
  EXPECT_TRUE(member.got == c);
}

TEST_F(SsTransfer, AShortWriteSwitchesToASecondSegment) {
  ASSERT_NO_FATAL_FAILURE(sdtest::SetFileCapacity(1, 70000));
  Bytes data = Pattern(100000, 9);
  Stored st = Store(data);
  ASSERT_EQ(st.rc, 0);
  ASSERT_EQ(st.segs.size(), 2u);
  EXPECT_NE(st.segs[0].volId, st.segs[1].volId);
  EXPECT_EQ(U(st.segs[0].size), 70000u);
  EXPECT_EQ(U(st.segs[0].size) + U(st.segs[1].size), Golden(data, kF, false).size());
  // The first volume is full at its capacity, its file as long.
  as::StatusRow full;
  ASSERT_TRUE(Status(st.segs[0].volId, &full));
  EXPECT_EQ(full.Int(ST_FULLSTATE), 1);
  EXPECT_EQ(full.U64(ST_BYTESWRITTEN), 70000u);
  EXPECT_EQ(sdtest::FileBytes(sdtest::VolumeFile(VolName(st.segs[0].volId))).size(), 70000u);
  EXPECT_TRUE(Stream(st.segs.data(), 2) == Golden(data, kF, false));
  Sink whole, across;
  EXPECT_EQ(Rtrv(st.segs, 0, 0, 5, &whole), 0);
  EXPECT_TRUE(whole.got == data);
  EXPECT_EQ(Rtrv(st.segs, 69000, 2000, 5, &across), 0);
  EXPECT_TRUE(across.got == Bytes(data.begin() + 69000, data.begin() + 71000));
}

// ---------------------------------------------------------------------------
// Retrieves
// ---------------------------------------------------------------------------

TEST_F(SsTransfer, RetrievesEveryRangeAndRefusesRangesOutside) {
  ASSERT_NO_FATAL_FAILURE(sdtest::SetFileCapacity(1, 30000));  // two segments
  const size_t size = 3 * kD + 77;
  Bytes data = Pattern(size, 4);
  Stored st = Store(data);
  ASSERT_EQ(st.rc, 0);
  ASSERT_EQ(st.segs.size(), 2u);
  struct Case {
    uint64_t offset, length;
    int rc;
    size_t from, to;  // the bytes expected
  };
  const Case cases[] = {
      {0, size, 0, 0, size},                 // the whole range, handled as partial
      {0, 1, 0, 0, 1},
      {kD - 1, 2, 0, kD - 1, kD + 1},        // across a frame boundary
      {kD, kD, 0, kD, 2 * kD},               // exactly the second frame
      {2 * kD + 3, 0, 0, 2 * kD + 3, size},  // the rest from an offset
      {size - 1, 1, 0, size - 1, size},
      {size, 1, SS_OFFSET_BEYOND, 0, 0},
      {0, size + 1, SS_RANGE_BEYOND, 0, 0},
      {10, size - 9, SS_RANGE_BEYOND, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
    ssEndSession(s_);  // no resumption between the cases
    ASSERT_EQ(ssBeginSession(6, this, &s_), 0);
    Sink sink;
    EXPECT_EQ(Rtrv(st.segs, c.offset, c.length, 5, &sink), c.rc);
    if (c.rc == 0) {
      EXPECT_TRUE(sink.got == Bytes(data.begin() + static_cast<long>(c.from), data.begin() + static_cast<long>(c.to)));
    }
    EXPECT_TRUE(AuxIdle());
  }
  // A frame size unknown for its code, and a legacy code with an offset.
  Sink sink;
  std::string text = Console([&] { EXPECT_EQ(Rtrv(st.segs, 5, 1, 1, &sink), SS_INTERNAL); });
  EXPECT_NE(text.find("Unexpected data storage format code - 1."), std::string::npos) << text;
  EXPECT_EQ(Rtrv(st.segs, 5, 1, 3, &sink), SS_INTERNAL);
}

TEST_F(SsTransfer, APartialRetrieveResumesInTheFrameWhereTheLastOneStopped) {
  Bytes data = Pattern(2 * kD + 10, 5);
  Stored st = Store(data);
  ASSERT_EQ(st.rc, 0);
  tmTxnDesc* t = nullptr;
  ASSERT_EQ(tmBegin(&t), 0);
  Sink first, second, third;
  ASSERT_EQ(Rtrv(st.segs, 0, 100, 5, &first, kId, 1, t), 0);
  EXPECT_EQ(ss_GetFrameHeader(s_->lastFrameHdr).seqNum, 1u) << "stopped inside frame 1";
  faults_->Reset();
  ASSERT_EQ(Rtrv(st.segs, 100, 200, 5, &second, kId, 1, t), 0);
  EXPECT_TRUE(second.got == Bytes(data.begin() + 100, data.begin() + 300));
  // The frame the last piece stopped in was read whole and checked: the
  // next piece is handed from it with no positioning at all.
  std::vector<uint64_t> skips = faults_->PosSkips();
  EXPECT_TRUE(skips.empty()) << "read on from the held place, the header not read again";
  // A retrieve elsewhere clears the resumption.
  faults_->Reset();
  ASSERT_EQ(Rtrv(st.segs, kD + 5, 10, 5, &third, kId, 1, t), 0);
  EXPECT_TRUE(third.got == Bytes(data.begin() + kD + 5, data.begin() + kD + 15));
  skips = faults_->PosSkips();
  ASSERT_EQ(skips.size(), 1u);
  EXPECT_EQ(skips[0], static_cast<uint64_t>(kF)) << "whole frames are skipped by positioning";
  EXPECT_EQ(tmEnd(t), 0);
}

TEST_F(SsTransfer, HeadersOfTheOtherByteOrderAreReadAfterConversion) {
  Bytes data = Pattern(kD + 20, 6);
  Bytes stream = Golden(data, kF, true);
  // The stream as a writer of the other byte order lays it down.
  for (size_t at = 0; at < stream.size();) {
    unsigned char* h = &stream[at];
    uint32_t length;
    std::memcpy(&length, h + 12, 4);
    ConvertFrameHeader(h);
    at += 32 + length;
  }
  std::vector<SegmentDesc> segs = PlaceStream(150, stream);
  Sink whole, part;
  EXPECT_EQ(Rtrv(segs, 0, 0, 5, &whole), 0);
  EXPECT_TRUE(whole.got == data);
  EXPECT_EQ(Rtrv(segs, kD - 3, 10, 5, &part), 0);
  EXPECT_TRUE(part.got == Bytes(data.begin() + kD - 3, data.begin() + kD + 7));
}

TEST_F(SsTransfer, BadFramesEndTheRetrieveWith35) {
  PoolDesc()->crcData = 1;
  Bytes data = Pattern(2 * kD, 7);
  Stored st = Store(data);
  ASSERT_EQ(st.rc, 0);
  Bytes stream = Stream(st.segs.data(), 1);
  struct Case {
    const char* what;
    size_t at;          // byte changed in the stored stream
    uint32_t dataLen;   // or: a data length written into frame 2's header
    uint64_t offset, length;
    int rc;
  };
  const Case cases[] = {
      {"a flipped data byte under CRC", 32 + kF + 5, 0, 0, 0, SS_FRAME_ERROR},
      {"a flipped data byte inside a partial range", 32 + kF + 5, 0, kD, 10, SS_FRAME_ERROR},
      {"a flipped data byte of the range's frame, after the range", 32 + kF + 500, 0, kD, 10, SS_FRAME_ERROR},
      {"a flipped data byte of another frame than the range's", 32 + kF + 5, 0, 3, 10, 0},
      {"a data length over the frame", 0, kD + 1, kD, 10, SS_FRAME_ERROR},
      {"a wrong magic", kF, 0, 0, 0, SS_FRAME_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ssEndSession(s_);  // no resumption between the cases
    ASSERT_EQ(ssBeginSession(6, this, &s_), 0);
    Bytes bad = stream;
    if (c.dataLen != 0) std::memcpy(&bad[kF + 12], &c.dataLen, 4);
    else bad[c.at] ^= 0x40;
    WriteVolume(st.segs[0].volId, bad);
    Sink sink;
    std::string text = Console([&] { EXPECT_EQ(Rtrv(st.segs, c.offset, c.length, 5, &sink), c.rc); });
    EXPECT_TRUE(AuxIdle());
    if (c.rc != 0) {
      EXPECT_EQ(ss_GetFrameHeader(s_->lastFrameHdr).seqNum, 0u);
    }
  }
  // A frame of version 2 is never CRC-checked.
  PoolDesc()->crcData = 0;
  Stored plain = Store(data);
  Bytes v2 = Stream(plain.segs.data(), 1);
  v2[40] ^= 1;
  std::vector<SegmentDesc> v2Segs = PlaceStream(170, v2);
  Sink sink;
  EXPECT_EQ(Rtrv(v2Segs, 0, 0, 5, &sink), 0);
  EXPECT_EQ(sink.got.size(), data.size());
  // The trailer missing, or data after it.
  Bytes cut(stream.begin(), stream.end() - 32);
  std::vector<SegmentDesc> cutSegs = PlaceStream(171, cut);
  std::string text = Console([&] { EXPECT_EQ(Rtrv(cutSegs, 0, 0, 5, &sink), SS_FRAME_ERROR); });
  EXPECT_NE(text.find("Premature end of segment group."), std::string::npos) << text;
  Bytes extra = stream;
  extra.insert(extra.end(), 100, 0xAA);
  std::vector<SegmentDesc> extraSegs = PlaceStream(172, extra);
  text = Console([&] { EXPECT_EQ(Rtrv(extraSegs, 0, 0, 5, &sink), SS_FRAME_ERROR); });
  EXPECT_NE(text.find("Extra data after end of segment group."), std::string::npos) << text;
}

// A disk pool's store goes to disk storage's segments on a real disk volume
// and comes back byte for byte, whole and from an offset; an abort leaves
// the volume's blocks free.
TEST_F(SsTransfer, ADiskPoolStoresAndRetrievesThroughDiskStorage) {
  // Disk storage itself, not the stores' double, serves the disk pool.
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
  ASSERT_EQ(DsInit(), 0);
  ASSERT_EQ(DsCreatePool(SsFindPool(kDiskPool)), 0);
  std::string path = dir_.file("disk500");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 8 << 20), 0);
  ::close(fd);
  InTransaction([&](tmTxnDesc* t) { ASSERT_EQ(DsDefineVol(t, 500, kDiskPool, path.c_str(), 0, "ADMIN"), 0); });
  OutputStream* out = outtest::Open(0, 1);
  std::string said = Console([&] { InTransaction([&](tmTxnDesc* t) { ASSERT_EQ(DsVaryOnDisk(t, 500, out), 0); }); });
  ASSERT_FALSE(HasFatalFailure()) << said;
  outCloseStream(out);
  ASSERT_EQ(dsIsOnline(500), 1);

  const size_t size = 3 * kD + 4321;
  Bytes data = Pattern(size, 9);
  auto store = [&](bool commit, Stored* st) {
    tmTxnDesc* t = Begin(kDiskPool, size);
    Source src{&data};
    src.piece = 7000;
    StoreIn(t, src, SS_STORE_WHOLE, size, st, kId, kDiskPool);
    if (st->rc == 0 && commit) EXPECT_EQ(tmEnd(t), 0);
    else tmAbort(t);
  };
  Stored aborted;
  store(false, &aborted);
  ASSERT_EQ(aborted.rc, 0);
  Stored st;
  store(true, &st);
  ASSERT_EQ(st.rc, 0);
  ASSERT_FALSE(st.segs.empty());
  EXPECT_EQ(st.segs[0].volId, 500);
  EXPECT_EQ(st.segs[0].start, aborted.segs[0].start) << "the aborted store's blocks were free again";
  Sink whole;
  std::string text = Console([&] { EXPECT_EQ(Rtrv(st.segs, 0, 0, st.format, &whole, kId, 1, nullptr, kDiskPool), 0); });
  EXPECT_TRUE(text.empty()) << text;
  EXPECT_TRUE(whole.got == data) << whole.got.size() << " bytes of " << size;
  ssEndSession(s_);
  ASSERT_EQ(ssBeginSession(6, this, &s_), 0);
  Sink part;
  text = Console([&] { EXPECT_EQ(Rtrv(st.segs, 40000, 0, st.format, &part, kId, 1, nullptr, kDiskPool), 0); });
  EXPECT_TRUE(text.empty()) << text;
  EXPECT_TRUE(part.got == Bytes(data.begin() + 40000, data.end())) << part.got.size();
  // Consecutive ranges inside one frame, as the members of an aggregate are
  // read: the next range resumes in the frame, from the frame's first block
  // (its header read as bytes to skip) or from a later block.
  struct Range {
    size_t offset, length;
  } ranges[] = {{0, 100}, {100, 200}, {300, 5000}, {5300, 1000}, {6300, 20}};
  for (const Range& r : ranges) {
    SCOPED_TRACE(r.offset);
    Sink piece;
    text = Console([&] { EXPECT_EQ(Rtrv(st.segs, r.offset, r.length, st.format, &piece, kId, 1, nullptr, kDiskPool), 0); });
    EXPECT_TRUE(text.empty()) << text;
    EXPECT_TRUE(piece.got == Bytes(data.begin() + static_cast<long>(r.offset),
                                   data.begin() + static_cast<long>(r.offset + r.length)))
        << piece.got.size();
  }
  ssEndSession(s_);
  s_ = nullptr;
  ds::Term();
  ASSERT_EQ(ssBeginSession(6, this, &s_), 0);
}

TEST_F(SsTransfer, AnUnavailablePoolIsNamedOncePerSession) {
  Stored st = Store(Pattern(100));
  ASSERT_EQ(st.rc, 0);
  PoolDesc()->access = 2;
  Sink sink;
  std::string text = Console([&] { EXPECT_EQ(Rtrv(st.segs, 0, 0, 5, &sink), SS_UNAVAILABLE); });
  EXPECT_NE(text.find("1430"), std::string::npos) << text;
  text = Console([&] { EXPECT_EQ(Rtrv(st.segs, 0, 0, 5, &sink), SS_UNAVAILABLE); });
  EXPECT_EQ(text.find("1430"), std::string::npos) << text;
  PoolDesc()->access = 0;
  // A disk pool: a segment on an excluded disk volume, else disk storage,
  // which is not started here.
  int32_t excluded[2] = {55, st.segs[0].volId};
  s_->excludeDiskVols = excluded;
  s_->excludeDiskCount = 2;
  EXPECT_EQ(Rtrv(st.segs, 0, 0, 5, &sink, kId, 1, nullptr, kDiskPool), SS_UNAVAILABLE);
  s_->excludeDiskVols = nullptr;
  s_->excludeDiskCount = 0;
  text = Console([&] { EXPECT_EQ(Rtrv(st.segs, 0, 0, 5, &sink, kId, 1, nullptr, kDiskPool), SS_INTERNAL); });
  EXPECT_NE(text.find("Disk storage is not started (DsOpenSeg)"), std::string::npos) << text;
  EXPECT_TRUE(AuxIdle());
  PoolDesc()->dataFormat = 1;
  tmTxnDesc* t = nullptr;
  ASSERT_EQ(tmBegin(&t), 0);
  int32_t st2 = 0;
  ASSERT_EQ(ssOpenPoolById(t, kPool, &st2), 0);
  ASSERT_EQ(ssAlloc(s_, t, kPool, 0, H(1), nullptr, 0), 0);
  Bytes one = Pattern(1);
  Source src{&one};
  text = Console([&] { EXPECT_EQ(StoreIn(t, src, SS_STORE_WHOLE, 1, nullptr), SS_BAD_FOR_FORMAT); });
  EXPECT_NE(text.find("1442"), std::string::npos) << text;
  tmAbort(t);
}

// ---------------------------------------------------------------------------
// Failures on each side
// ---------------------------------------------------------------------------

TEST_F(SsTransfer, FailuresOnEitherSideLeaveBothThreadsMetAndTheTransactionFailed) {
  Bytes data = Pattern(3 * kD, 8);
  // A device error on the second write (mid-object).
  faults_->failResult = 31;
  faults_->failWriteAt = faults_->writes + 2;
  {
    tmTxnDesc* t = Begin(kPool, data.size());
    Source src{&data};
    EXPECT_EQ(StoreIn(t, src, SS_STORE_WHOLE, 1, nullptr), 31);
    EXPECT_EQ(SsParticipate(t)->failed, 1);
    EXPECT_TRUE(AuxIdle());
    EXPECT_EQ(SsParticipate(t)->numSegs, 0);
    tmAbort(t);
  }
  faults_->failWriteAt = 0;
  EXPECT_EQ(AllSegments(), 0) << "the failed store left no segment row";
  // The data source fails.
  {
    tmTxnDesc* t = Begin(kPool, data.size());
    Source src{&data};
    src.piece = 1000;
    src.failAt = 20;
    EXPECT_EQ(StoreIn(t, src, SS_STORE_WHOLE, 1, nullptr), SS_SOURCE_FAILED);
    EXPECT_EQ(SsParticipate(t)->failed, 1);
    EXPECT_TRUE(AuxIdle());
    tmAbort(t);
  }
  // The set-up of the output refuses.
  // The set-up of the output refuses: no mount allowed, and the session
  // holds no output mount point.
  ssEndSession(s_);
  ASSERT_EQ(ssBeginSession(6, this, &s_), 0);
  mountWait_ = 2;
  {
    tmTxnDesc* t = Begin(kPool, data.size());
    Source src{&data};
    EXPECT_EQ(StoreIn(t, src, SS_STORE_WHOLE, 1, nullptr), 26);
    EXPECT_EQ(SsParticipate(t)->failed, 1);
    tmAbort(t);
  }
  mountWait_ = 0;
  Stored st = Store(data);
  ASSERT_EQ(st.rc, 0);
  // The sink fails: 28, or 35 when it reports damaged data.
  for (int sinkRc : {5, 13}) {
    Sink sink;
    sink.failAt = 2;
    sink.failRc = sinkRc;
    tmTxnDesc* t = nullptr;
    ASSERT_EQ(tmBegin(&t), 0);
    EXPECT_EQ(Rtrv(st.segs, 0, 0, 5, &sink, kId, 1, t), sinkRc == 13 ? 35 : 28);
    EXPECT_EQ(SsParticipate(t)->failed, 1);
    EXPECT_TRUE(AuxIdle());
    tmAbort(t);
  }
  // The source fails: a read error, an open refused.
  faults_->failResult = 31;
  faults_->failReadAt = faults_->reads + 2;
  Sink sink;
  EXPECT_EQ(Rtrv(st.segs, 0, 0, 5, &sink), 30);
  EXPECT_TRUE(AuxIdle());
  faults_->failReadAt = 0;
  // A segment the volume has no row of.
  std::vector<SegmentDesc> unknown = st.segs;
  unknown[0].start = 99;
  EXPECT_EQ(Rtrv(unknown, 0, 0, 5, &sink), 20);
  EXPECT_TRUE(AuxIdle());
  // The session still moves data both ways.
  Sink again;
  EXPECT_EQ(Rtrv(st.segs, 0, 0, 5, &again), 0);
  EXPECT_TRUE(again.got == data);
  EXPECT_EQ(Store(Pattern(50)).rc, 0);
}

TEST_F(SsTransfer, EndingASessionWithAnOpenAggregateStopsItsSink) {
  Bytes a = Pattern(kD + 100, 3);
  tmTxnDesc* t = Begin(kPool, 50000);
  Source src{&a};
  ASSERT_EQ(StoreIn(t, src, SS_STORE_FIRST, 1, nullptr), 0);
  tmAbort(t);
  std::string text = Console([&] { ssEndSession(s_); });
  s_ = nullptr;
  EXPECT_NE(text.find("aggregate may be open at end of session"), std::string::npos) << text;
  EXPECT_LE(faults_->writes, 1) << "at most the first full frame was written";
  EXPECT_EQ(AllSegments(), 0) << "the sink saw 267 from the source and applied nothing";
  ASSERT_EQ(ssBeginSession(6, this, &s_), 0);
}

// ---------------------------------------------------------------------------
// The media-mount relay
// ---------------------------------------------------------------------------

struct MountLog {
  static inline std::string volume;
  static inline int calls = 0;
  static inline int thread = 0;
  static int Hook(SessionDescriptor*, const char* volName, const char*, int32_t, int32_t* reply) {
    volume = volName;
    ++calls;
    thread = pkGetThreadId();
    *reply = 5;
    return 0;
  }
};

TEST_F(SsTransfer, TheCallingThreadAsksTheClientToMountForTheReadingThread) {
  Bytes data = Pattern(kD + 3, 2);
  Stored st = Store(data);
  ASSERT_EQ(st.rc, 0);
  // A retrieve whose client mounts its own media: opening the segment's
  // volume asks the client first.
  auto mounted = [&](Sink* sink) {
    tmTxnDesc* t = nullptr;
    EXPECT_EQ(tmBegin(&t), 0);
    SsParticipate(t)->mediaMountAllowed = 1;
    int rc = Rtrv(st.segs, 0, 0, 5, sink, kId, 1, t);
    if (rc == 0) EXPECT_EQ(tmEnd(t), 0);
    else tmAbort(t);
    return rc;
  };
  // Without a client session path the request fails and so does the open.
  Sink failed;
  MountLog::calls = 0;
  EXPECT_EQ(mounted(&failed), SS_INTERNAL);
  EXPECT_TRUE(failed.got.empty());
  EXPECT_TRUE(AuxIdle());
  ndSetMediaMountHookForTest(MountLog::Hook);
  Sink sink;
  EXPECT_EQ(mounted(&sink), 0);
  EXPECT_TRUE(sink.got == data);
  EXPECT_EQ(MountLog::calls, 1);
  EXPECT_EQ(MountLog::volume, VolName(st.segs[0].volId));
  EXPECT_EQ(MountLog::thread, pkGetThreadId()) << "sent by the calling thread";
}

// ---------------------------------------------------------------------------
// Legacy format
// ---------------------------------------------------------------------------

void Put32(Bytes& b, uint32_t v) {
  unsigned char c[4];
  std::memcpy(c, &v, 4);
  b.insert(b.end(), c, c + 4);
}

Bytes ZeltFileHeader(uint64_t id) {
  Bytes h;
  Put32(h, 0xD9C6C9D3);
  Put32(h, 0);
  Put32(h, static_cast<uint32_t>(id));
  Put32(h, static_cast<uint32_t>(id >> 32));
  h.resize(32, 0x5A);
  return h;
}

Bytes Prefix(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<long>(n)); }

void ZeltFrame(Bytes& out, uint32_t seq, const Bytes& data, uint32_t magic = 0xE2D8C6C4) {
  Put32(out, magic);
  Put32(out, static_cast<uint32_t>(data.size()));
  Put32(out, seq);
  out.insert(out.end(), data.begin(), data.end());
}

TEST_F(SsTransfer, LegacyDataIsReadWithItsHeadersChecked) {
  const Bytes data = Pattern(40000, 11);
  // Framed: the file header inside the first frame; frame sizes put the
  // fourth frame header across the first buffer boundary (16,384 bytes).
  auto framed = [&](bool emptyFrame, bool extraAfterEof, uint64_t id) {
    Bytes first = ZeltFileHeader(id);
    first.insert(first.end(), data.begin(), data.begin() + 8000);
    Bytes out;
    ZeltFrame(out, 1, first);
    ZeltFrame(out, 2, Bytes(data.begin() + 8000, data.begin() + 16000));
    size_t used = out.size();  // 16,076
    size_t third = 16384 - used - 12 - 5;  // the next header starts 5 bytes before the boundary
    ZeltFrame(out, 3, Bytes(data.begin() + 16000, data.begin() + 16000 + static_cast<long>(third)));
    ZeltFrame(out, 4, emptyFrame ? Bytes() : Bytes(data.begin() + 16000 + static_cast<long>(third), data.end()));
    ZeltFrame(out, 5, Bytes(), 0xE2D8C5C6);
    if (extraAfterEof) out.insert(out.end(), 20000, 0);
    return out;
  };
  Bytes unframed = ZeltFileHeader(kId);
  unframed.insert(unframed.end(), data.begin(), data.end());
  struct Case {
    const char* what;
    Bytes stream;
    int format;
    int rc;
    const char* diagnostic;
  };
  const Case cases[] = {
      {"framed, a header across buffers", framed(false, false, kId), 3, 0, nullptr},
      {"unframed", unframed, 2, 0, nullptr},
      {"an empty data frame", framed(true, false, kId), 3, SS_FRAME_ERROR, "Empty ZELT data frame."},
      {"data after the end-of-file frame", framed(false, true, kId), 3, SS_FRAME_ERROR,
       "Extra data after end of segment group."},
      {"framed, another bitfile", framed(false, false, kId + 1), 3, SS_FRAME_ERROR,
       "Wrong segment group id found in file header."},
      {"unframed, another bitfile", [&] {
         Bytes b = ZeltFileHeader(kId + 1);
         b.insert(b.end(), data.begin(), data.end());
         return b;
       }(), 2, SS_FRAME_ERROR, "Wrong segment group id found in file header."},
      {"unframed, shorter than its file header", Prefix(ZeltFileHeader(kId), 20), 2, SS_FRAME_ERROR,
       "does not fit its first buffer"},
      {"framed, a first frame shorter than the file header", [&] {
         Bytes out;
         ZeltFrame(out, 1, Prefix(ZeltFileHeader(kId), 16));
         ZeltFrame(out, 2, Bytes(), 0xE2D8C5C6);
         return out;
       }(), 3, SS_FRAME_ERROR, "does not fit its first frame"},
  };
  int32_t volId = 160;  // each stream on a volume of its own
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<SegmentDesc> segs = PlaceStream(volId++, c.stream);
    Sink sink;
    std::string text = Console([&] { EXPECT_EQ(Rtrv(segs, 0, 0, c.format, &sink), c.rc); });
    if (c.rc == 0) {
      EXPECT_TRUE(sink.got == data);
    }
    if (c.diagnostic != nullptr) {
      EXPECT_NE(text.find(c.diagnostic), std::string::npos) << text;
    }
    EXPECT_TRUE(AuxIdle());
  }
}

// ---------------------------------------------------------------------------
// Copy and clone
// ---------------------------------------------------------------------------

TEST_F(SsTransfer, ACopyMovesTheFramesByteForByteAndChecksThemUnderVerifyData) {
  // A copy checks the frames against the transaction's server id, which it
  // does not set: the server's own objects (server id 0).
  server_ = 0;
  Bytes data = Pattern(3 * kD + 99, 12);
  Stored st = Store(data);
  ASSERT_EQ(st.rc, 0);
  Bytes source = Stream(st.segs.data(), 1);
  auto copy = [&](int32_t target, std::vector<SegmentDesc>* out, tmTxnDesc* in = nullptr) {
    tmTxnDesc* t = in != nullptr ? in : Begin(target, data.size());
    SegmentDesc one{};
    SegmentDesc* list = nullptr;
    int32_t count = 0, volId = 0;
    HiLo64 total{};
    int rc = ssCopy(s_, t, kPool, st.segs.data(), static_cast<int32_t>(st.segs.size()), target, 5, H(kId), 8,
                    H(data.size()), &list, &count, &one, &total, &volId);
    if (rc == 0 && out != nullptr) {
      if (count == 1) out->push_back(one);
      for (int i = 0; i < count && list != nullptr; ++i) out->push_back(list[i]);
      EXPECT_EQ(U(total), source.size());
    }
    if (list != nullptr) PK_FREE(list);
    if (in == nullptr) {
      if (rc == 0) EXPECT_EQ(tmEnd(t), 0);
      else tmAbort(t);
    }
    return rc;
  };
  PoolDesc()->verifyData = 1;
  std::vector<SegmentDesc> copied;
  ASSERT_EQ(copy(kCopyPool, &copied), 0);
  EXPECT_TRUE(Stream(copied.data(), static_cast<int>(copied.size())) == source);
  // One bad header at a buffer start.
  Bytes bad = source;
  bad[2 * kF] ^= 0xFF;
  WriteVolume(st.segs[0].volId, bad);
  EXPECT_EQ(copy(kCopyPool, nullptr), SS_FRAME_ERROR);
  EXPECT_TRUE(AuxIdle());
  // A source volume that cannot be opened is named.
  WriteVolume(st.segs[0].volId, source);
  ssEndSession(s_);  // the session gives its input volume up
  ASSERT_EQ(ssBeginSession(6, this, &s_), 0);
  SetAccess(st.segs[0].volId, VOL_UNAVAILABLE);
  {
    tmTxnDesc* t = Begin(kCopyPool, data.size());
    int32_t count = 0, volId = 0;
    SegmentDesc one{};
    SegmentDesc* list = nullptr;
    HiLo64 total{};
    EXPECT_EQ(ssCopy(s_, t, kPool, st.segs.data(), 1, kCopyPool, 5, H(kId), 8, H(data.size()), &list, &count, &one,
                     &total, &volId),
              SS_UNAVAILABLE);
    EXPECT_EQ(volId, st.segs[0].volId);
    EXPECT_TRUE(AuxIdle());
    tmAbort(t);
  }
  SetAccess(st.segs[0].volId, VOL_READWRITE);
  WriteVolume(st.segs[0].volId, bad);
  // Without VERIFYDATA the bytes move unchecked.
  PoolDesc()->verifyData = 0;
  copied.clear();
  ASSERT_EQ(copy(kCopyPool, &copied), 0);
  EXPECT_TRUE(Stream(copied.data(), static_cast<int>(copied.size())) == bad);
  WriteVolume(st.segs[0].volId, source);
  // Within one pool, a transaction that already writes to a source volume.
  tmTxnDesc* t = Begin(kPool, 10);
  Bytes small = Pattern(10);
  Source src{&small};
  ASSERT_EQ(StoreIn(t, src, SS_STORE_WHOLE, 1, nullptr), 0);  // onto volume 101 again
  int32_t st2 = 0;
  ASSERT_EQ(ssOpenPoolById(t, kPool, &st2), 0);
  ASSERT_EQ(ssAlloc(s_, t, kPool, 0, H(data.size()), nullptr, 0), 0);
  int writesBefore = faults_->writes;
  // A store and a copy mix transfer types; a copy in a fresh transaction
  // that has written to the volume is the conflict.
  EXPECT_EQ(copy(kPool, nullptr, t), SS_INTERNAL);
  tmAbort(t);
  t = nullptr;
  ASSERT_EQ(tmBegin(&t), 0);
  ASSERT_EQ(ssOpenPoolById(t, kPool, &st2), 0);
  ASSERT_EQ(ssAlloc(s_, t, kPool, 0, H(data.size()), nullptr, 0), 0);
  std::vector<SegmentDesc> first;
  ASSERT_EQ(copy(kPool, &first, t), 0);
  ASSERT_FALSE(first.empty());
  ASSERT_EQ(ssAlloc(s_, t, kPool, 0, H(data.size()), nullptr, 0), 0);
  writesBefore = faults_->writes;
  // A copy of what the transaction wrote: its source volume is the one the
  // transaction writes to.
  {
    SegmentDesc one{};
    SegmentDesc* list = nullptr;
    int32_t count = 0, volId = 0;
    HiLo64 total{};
    EXPECT_EQ(ssCopy(s_, t, kPool, first.data(), static_cast<int32_t>(first.size()), kPool, 5, H(kId), 8,
                     H(data.size()), &list, &count, &one, &total, &volId),
              SS_VOLUME_CONFLICT);
    if (list != nullptr) PK_FREE(list);
  }
  EXPECT_EQ(faults_->writes, writesBefore) << "no data moved";
  EXPECT_EQ(SsParticipate(t)->failed, 0);
  tmAbort(t);
}

// A copy into a pool that keeps CRCs gives every frame without one its CRC,
// whatever the frame size: frames of a variable size (format 1, several to
// a buffer, or one as large as the buffer) and a fixed-frame trailer across
// two buffers; the copy is the stream a CRC store would have written, and it
// reads back checked. Frames that have their CRC keep it.
TEST_F(SsTransfer, ACopyIntoACrcPoolGivesEveryFrameItsCrcInEveryFormat) {
  struct Case {
    const char* what;
    int frame;
    int32_t format;
    size_t size;
    bool sourceCrc;
  };
  const Case cases[] = {
      {"16 KiB frames of format 1, many to a buffer", kF, 1, 20 * kD + 77, false},
      {"4 KiB frames of format 1", 4096, 1, 90 * (4096 - 32) + 5, false},
      {"256 KiB frames of format 1, each the whole buffer", 262144, 1, 2 * (262144 - 32) + 1000, false},
      {"16 KiB frames of format 5, the trailer across two buffers", kF, 5, 4 * kD - 10, false},
      {"frames that have their CRC", kF, 1, 7 * kD + 3, true},
  };
  PoolDesc(kCopyPool)->crcData = 1;
  int32_t volume = 180;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes data = Pattern(c.size, static_cast<unsigned>(volume));
    std::vector<SegmentDesc> from = PlaceStream(volume++, Golden(data, c.frame, c.sourceCrc));
    tmTxnDesc* t = Begin(kCopyPool, data.size());
    SegmentDesc one{};
    SegmentDesc* list = nullptr;
    int32_t count = 0, volId = 0;
    HiLo64 total{};
    ASSERT_EQ(ssCopy(s_, t, kPool, from.data(), static_cast<int32_t>(from.size()), kCopyPool, c.format, H(kId), 8,
                     H(data.size()), &list, &count, &one, &total, &volId),
              0);
    std::vector<SegmentDesc> copied;
    if (count == 1) copied.push_back(one);
    for (int i = 0; i < count && list != nullptr; ++i) copied.push_back(list[i]);
    if (list != nullptr) PK_FREE(list);
    ASSERT_EQ(tmEnd(t), 0);
    EXPECT_TRUE(sdtest::Same(Stream(copied.data(), static_cast<int>(copied.size())), Golden(data, c.frame, true)));
    Sink back;
    EXPECT_EQ(Rtrv(copied, 0, 0, c.format, &back, kId, 1, nullptr, kCopyPool), 0);
    EXPECT_TRUE(sdtest::Same(back.got, data));
  }
}

TEST_F(SsTransfer, ACloneReframesTheDataWithTheNewIds) {
  Bytes data = Pattern(3 * kD + 500, 13);
  Stored st = Store(data);  // 16,384-byte frames
  ASSERT_EQ(st.rc, 0);
  ASSERT_EQ(st.format, 5);
  options_->useLargeBuffers = 1;
  const uint64_t newId = 0x0000000900000001ull;
  auto clone = [&](const std::vector<SegmentDesc>& from, int32_t* format, std::vector<SegmentDesc>* out) {
    tmTxnDesc* t = Begin(kCopyPool, data.size());
    SegmentDesc one{};
    SegmentDesc* list = nullptr;
    int32_t count = 0;
    HiLo64 t1{}, t2{};
    int rc = ssClone(s_, t, static_cast<int32_t>(kServer), H(kId), kPool, from.data(),
                     static_cast<int32_t>(from.size()), 4, H(newId), kCopyPool, 8, 0, H(1 << 20), &list, &count,
                     &one, &t1, &t2, format);
    if (rc == 0) {
      if (count == 1) out->push_back(one);
      for (int i = 0; i < count && list != nullptr; ++i) out->push_back(list[i]);
    }
    if (list != nullptr) PK_FREE(list);
    if (rc == 0) EXPECT_EQ(tmEnd(t), 0);
    else tmAbort(t);
    return rc;
  };
  int32_t format = 5;
  std::vector<SegmentDesc> cloned;
  ASSERT_EQ(clone(st.segs, &format, &cloned), 0);
  EXPECT_EQ(format, 1);
  EXPECT_EQ(s_->transBufSize, 262144);
  EXPECT_TRUE(Stream(cloned.data(), static_cast<int>(cloned.size())) == Golden(data, 262144, false, 4, newId));
  // Its frames read back as those of server 4.
  tmTxnDesc* t = nullptr;
  ASSERT_EQ(tmBegin(&t), 0);
  Sink back;
  EXPECT_EQ(ssRtrv(s_, t, 4, H(newId), H(0), H(0), kPool, cloned.data(), static_cast<int32_t>(cloned.size()), 1, 2,
                   0, 0, 0, H(1), Sink::Call, &back),
            0);
  EXPECT_TRUE(back.got == data);
  EXPECT_EQ(tmEnd(t), 0);
  // A source that lacks its last frames.
  ASSERT_EQ(st.segs.size(), 1u);
  Bytes stored = Stream(st.segs.data(), 1);
  std::vector<SegmentDesc> cut = PlaceStream(180, Bytes(stored.begin(), stored.begin() + 2 * kF + 100));
  format = 5;
  std::vector<SegmentDesc> none;
  std::string text = Console([&] { EXPECT_EQ(clone(cut, &format, &none), SS_FRAME_ERROR); });
  EXPECT_NE(text.find("Premature end of segment group."), std::string::npos) << text;
  EXPECT_EQ(format, 5);
  EXPECT_TRUE(AuxIdle());
  // Legacy data is not cloned.
  format = 3;
  text = Console([&] { EXPECT_EQ(clone(st.segs, &format, &none), SS_INTERNAL); });
  EXPECT_NE(text.find("Clone of Zelt framed data is not yet supported."), std::string::npos) << text;
}

}  // namespace
