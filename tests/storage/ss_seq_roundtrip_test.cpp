// Objects stored through storage-service sessions into a sequential pool of
// FILE volumes and read back byte for byte: the store and retrieve set-ups,
// segment allocation, writing, the transaction's vote and end and segment
// reading are sequential storage's own, on the real device layer and over
// the test's local database in the server role. The volumes hold 64 KB, so
// a larger object spans two of them.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "device/pvr_int.h"
#include "kernel/tm.h"
#include "tests/device/device_test_support.h"
#include "tests/sequential/as_test_support.h"
#include "tests/storage/ss_stream_fixture.h"
#include "storage/ss_records.h"
#include "storage/ss_xfer.h"

namespace {

using astest::kPool;
using astest::kTapeClass;
using Bytes = std::vector<unsigned char>;
using Source = sdtest::PieceSource<5000, 0>;
using sdtest::Same;
using sdtest::Sink;

constexpr uint64_t kCapacity = 64 * 1024;
constexpr int32_t kServer = 7;

HiLo64 H(uint64_t v) { return HiLo64{static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)}; }
uint64_t U(HiLo64 v) { return (static_cast<uint64_t>(v.hi) << 32) | v.lo; }

Bytes Pattern(size_t n, unsigned seed) {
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

class SsSeqRoundTrip : public astest::SeqFixture {
 protected:
  void SetUp() override {
    astest::SeqFixture::SetUp();
    if (HasFatalFailure()) return;
    // Sequential storage's reservation, vote, end and session end are the
    // real ones; the device layer is the real one.
    sdtest::UseRealSequentialTransfers();
    as::SetDeviceForTest(nullptr);
    sdtest::NoLibrariesUp(&savedLibrary_);
    if (HasFatalFailure()) return;
    ASSERT_NE(sdtest::DefineFileClass(kTapeClass, "TAPE", dir_.path(), kCapacity), nullptr);
    Start();
    {
      MutexHandle* m = as::Mutex();
      pkAcquireMutex(m);
      ssPoolDesc* p = SsFindPool(kPool);
      ASSERT_NE(p, nullptr);
      p->crcData = 1;
      p->dataFormat = 0;
      p->access = 0;
      pkReleaseMutex(m);
    }
    for (int32_t id : {11, 12}) DefineVolume(VolName(id).c_str(), id, 0);
    ASSERT_EQ(ssBeginSession(1, nullptr, &s_), 0);
  }
  void TearDown() override {
    // The session's end gives its volumes and mount points back.
    if (s_ != nullptr) ssEndSession(s_);
    pvrtest::DeviceLayerDown(&savedLibrary_);
    astest::SeqFixture::TearDown();
  }

  std::string VolName(int32_t id) const { return dir_.path() + "/V" + std::to_string(id) + ".BFS"; }

  // A whole object stored in a transaction of its own, committed (or
  // aborted when `commit` is false).
  Stored Store(const Bytes& data, uint64_t id, bool commit = true) {
    Stored out;
    tmTxnDesc* t = nullptr;
    EXPECT_EQ(tmBegin(&t), 0);
    int32_t strategy = 0;
    EXPECT_EQ(ssOpenPoolById(t, kPool, &strategy), 0);
    EXPECT_EQ(ssAlloc(s_, t, kPool, 0, H(data.size()), nullptr, 0), 0) << Console();
    Source src{&data};
    SegmentDesc one{};
    SegmentDesc* list = nullptr;
    int32_t count = 0;
    HiLo64 bytes{}, t1{}, t2{};
    out.rc = ssStore(s_, t, kServer, H(id), kPool, 5, 0, H(data.size()), Source::Call, &src, SS_STORE_WHOLE, &list,
                     &count, &one, &bytes, &t1, &t2, &out.format);
    out.bytes = U(bytes);
    if (out.rc == 0 && count == 1) out.segs.push_back(one);
    for (int i = 0; i < count && list != nullptr; ++i) out.segs.push_back(list[i]);
    if (list != nullptr) PK_FREE(list);
    if (out.rc == 0 && commit) EXPECT_EQ(tmEnd(t), 0);
    else tmAbort(t);
    return out;
  }
  // The object (or the range from `offset` of `length` bytes, 0 for the
  // rest) read back in a transaction of its own.
  int Rtrv(const Stored& st, uint64_t id, uint64_t offset, uint64_t length, Sink* sink) {
    tmTxnDesc* t = nullptr;
    EXPECT_EQ(tmBegin(&t), 0);
    int rc = ssRtrv(s_, t, kServer, H(id), H(offset), H(length), kPool, st.segs.data(),
                    static_cast<int32_t>(st.segs.size()), st.format, 5, 0, 0, 0, H(st.bytes), Sink::Call, sink);
    if (rc == 0) EXPECT_EQ(tmEnd(t), 0);
    else tmAbort(t);
    return rc;
  }

  zoztest::TempDir dir_;
  pvr::LibraryVector savedLibrary_{};
  ssSession* s_ = nullptr;
};

TEST_F(SsSeqRoundTrip, ObjectsOnOneVolumeAndOneSpanningTwoAreReadBackByteForByte) {
  const Bytes small = Pattern(20000, 1), large = Pattern(100 * 1024, 2);
  Stored a = Store(small, 0x101);
  ASSERT_EQ(a.rc, 0);
  ASSERT_EQ(a.segs.size(), 1u);
  const int32_t first = a.segs[0].volId;
  ASSERT_TRUE(first == 11 || first == 12) << first;
  const int32_t other = first == 11 ? 12 : 11;

  // The second object fills the first volume and goes on on the other one.
  Stored b = Store(large, 0x202);
  ASSERT_EQ(b.rc, 0);
  ASSERT_EQ(b.segs.size(), 2u);
  EXPECT_EQ(b.segs[0].volId, first);
  EXPECT_EQ(b.segs[0].start, 2);
  EXPECT_EQ(b.segs[1].volId, other);
  EXPECT_EQ(b.segs[1].start, 1);
  EXPECT_EQ(U(a.segs[0].size) + U(b.segs[0].size), kCapacity);
  EXPECT_EQ(b.bytes, large.size());
  EXPECT_EQ(Segments(first), 2);
  EXPECT_EQ(Segments(other), 1);
  as::StatusRow s;
  ASSERT_TRUE(Status(first, &s));
  EXPECT_EQ(s.Int(ST_FULLSTATE), 1);
  EXPECT_EQ(s.U64(ST_BYTESWRITTEN), kCapacity);
  ASSERT_TRUE(Status(other, &s));
  EXPECT_EQ(s.Int(ST_FULLSTATE), 0);
  EXPECT_EQ(s.U64(ST_BYTESWRITTEN), U(b.segs[1].size));

  Sink whole;
  ASSERT_EQ(Rtrv(b, 0x202, 0, 0, &whole), 0);
  EXPECT_TRUE(Same(whole.got, large));
  Sink one;
  ASSERT_EQ(Rtrv(a, 0x101, 0, 0, &one), 0);
  EXPECT_TRUE(Same(one.got, small));
  // Ranges: within the first volume, across the change of volume, and the
  // tail on the second volume.
  struct Range {
    uint64_t offset, length;
  };
  for (const Range& r : {Range{100, 1000}, Range{40000, 20000}, Range{90000, 0}}) {
    SCOPED_TRACE(r.offset);
    Sink part;
    ASSERT_EQ(Rtrv(b, 0x202, r.offset, r.length, &part), 0);
    const size_t end = r.length == 0 ? large.size() : static_cast<size_t>(r.offset + r.length);
    EXPECT_TRUE(Same(part.got, Bytes(large.begin() + static_cast<long>(r.offset), large.begin() + static_cast<long>(end))));
  }
}

TEST_F(SsSeqRoundTrip, AnAbortedStoreLeavesNothingAndTheNextStoreReadsBack) {
  const Bytes lost = Pattern(30000, 3), kept = Pattern(15000, 4);
  Stored a = Store(lost, 0x303, false);
  ASSERT_EQ(a.rc, 0);
  ASSERT_EQ(a.segs.size(), 1u);
  const int32_t vol = a.segs[0].volId;
  EXPECT_EQ(Segments(vol), 0);
  as::StatusRow s;
  ASSERT_TRUE(Status(vol, &s));
  EXPECT_EQ(s.U64(ST_BYTESWRITTEN), 0u);

  // The next store writes at the volume's committed append point again.
  Stored b = Store(kept, 0x404);
  ASSERT_EQ(b.rc, 0);
  ASSERT_EQ(b.segs.size(), 1u);
  EXPECT_EQ(b.segs[0].volId, vol);
  EXPECT_EQ(b.segs[0].start, 1);
  ASSERT_TRUE(Status(vol, &s));
  EXPECT_EQ(s.U64(ST_BYTESWRITTEN), U(b.segs[0].size));
  Sink sink;
  ASSERT_EQ(Rtrv(b, 0x404, 0, 0, &sink), 0);
  EXPECT_TRUE(Same(sink.got, kept));
}

// Pieces read one transaction each: a piece that starts where the last one
// of the object ended reads on from the session's held segment; any other
// retrieve (another place, another object, a whole object, a store that
// gives the input volume up) starts afresh, and every piece is exactly its
// bytes.
TEST_F(SsSeqRoundTrip, PiecesReadOnFromTheHeldPlaceAndAnyOtherRetrieveStartsAfresh) {
  DefineVolume(VolName(13).c_str(), 13, 0);
  const Bytes small = Pattern(40000, 5), large = Pattern(80 * 1024, 6);
  Stored a = Store(small, 0x505);
  Stored b = Store(large, 0x606);
  ASSERT_EQ(a.rc, 0);
  ASSERT_EQ(b.rc, 0);
  ASSERT_EQ(b.segs.size(), 2u) << "the large object spans the two volumes";
  struct Step {
    char what;  // 'a', 'b': a piece; 'W': the small object whole; 'S': a store
    uint64_t offset, length;
    bool readsOn;  // the piece reads on from the held segment
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"in order over frames and the change of volume",
       {{'b', 0, 7000, false}, {'b', 7000, 7000, true}, {'b', 14000, 30000, true}, {'b', 44000, 20000, true},
        {'b', 64000, 0, true}}},
      {"out of order", {{'b', 50000, 7000, false}, {'b', 10000, 7000, false}, {'b', 57000, 3000, false},
                        {'b', 60000, 100, true}}},
      {"another object between", {{'b', 0, 7000, false}, {'a', 0, 5000, false}, {'b', 7000, 7000, false},
                                   {'b', 14000, 1, true}}},
      {"a whole object between", {{'b', 0, 7000, false}, {'W', 0, 0, false}, {'b', 7000, 7000, false}}},
      {"a store between", {{'b', 0, 7000, false}, {'S', 0, 0, false}, {'b', 7000, 7000, false},
                           {'b', 14000, 7000, true}}},
      {"the same piece again", {{'a', 100, 900, false}, {'a', 100, 900, false}, {'a', 1000, 19000, true},
                                {'a', 20000, 20000, true}}},
  };
  uint64_t storeId = 0x700;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with nothing held.
    Sink reset;
    ASSERT_EQ(Rtrv(a, 0x505, 0, 0, &reset), 0);
    for (const Step& step : c.steps) {
      SCOPED_TRACE(std::string(1, step.what) + " " + std::to_string(step.offset));
      if (step.what == 'S') {
        ASSERT_EQ(Store(Pattern(3000, 9), ++storeId).rc, 0);
        continue;
      }
      if (step.what == 'W') {
        Sink whole;
        ASSERT_EQ(Rtrv(a, 0x505, 0, 0, &whole), 0);
        EXPECT_TRUE(Same(whole.got, small));
        continue;
      }
      const Stored& st = step.what == 'a' ? a : b;
      const Bytes& data = step.what == 'a' ? small : large;
      const uint64_t id = step.what == 'a' ? 0x505 : 0x606;
      asSession* held = AsSessionOf(s_);
      const bool heldBefore = held != nullptr && held->heldSeg != 0;
      Sink part;
      ASSERT_EQ(Rtrv(st, id, step.offset, step.length, &part), 0) << Console();
      const size_t end = step.length == 0 ? data.size() : static_cast<size_t>(step.offset + step.length);
      EXPECT_TRUE(Same(part.got, Bytes(data.begin() + static_cast<long>(step.offset),
                                       data.begin() + static_cast<long>(end))));
      if (step.readsOn) {
        EXPECT_TRUE(heldBefore) << "a segment held from the last piece";
      }
      // The segment stays held for the next piece, on the session's input
      // volume, unless the piece read the object's last frame (its stream
      // then ends).
      int32_t frameSize = 0;
      ASSERT_EQ(SsFrameSizeOfFormat(st.format, &frameSize), 0);
      const size_t perFrame = static_cast<size_t>(frameSize - 32);
      const bool readLastFrame = end > (data.size() - 1) / perFrame * perFrame;
      held = AsSessionOf(s_);
      ASSERT_NE(held, nullptr);
      EXPECT_EQ(held->heldSeg, readLastFrame ? 0 : 1);
      if (held->heldSeg != 0) {
        ASSERT_NE(held->inVol, nullptr);
        EXPECT_EQ(held->heldVolId, held->inVol->volId);
      }
    }
  }
}

// A frame read on from the held place is checked like any other: a byte
// changed on the volume after the last piece fails the next one with 35 and
// message 1447, again when it is asked again, and nothing of it is sent.
TEST_F(SsSeqRoundTrip, AFrameDamagedAfterTheLastPieceFailsTheNextOne) {
  const Bytes data = Pattern(50000, 7);
  Stored st = Store(data, 0x808);
  ASSERT_EQ(st.rc, 0);
  ASSERT_EQ(st.segs.size(), 1u);
  ASSERT_GT(st.format, 0);
  int32_t frameSize = 0;
  ASSERT_EQ(SsFrameSizeOfFormat(st.format, &frameSize), 0);
  ASSERT_LT(static_cast<size_t>(frameSize), data.size()) << "the object has a second frame";
  Sink first;
  ASSERT_EQ(Rtrv(st, 0x808, 0, 100, &first), 0);
  // A data byte of the second frame, in the volume's file: the object's
  // bytes are found there as stored.
  const size_t second = static_cast<size_t>(frameSize - 32);  // the object's first byte in the second frame
  bool changed = false;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto at = std::search(file.begin(), file.end(), data.begin() + static_cast<long>(second),
                          data.begin() + static_cast<long>(second + 64));
    if (at == file.end()) continue;
    const long where = static_cast<long>(at - file.begin()) + 10;
    std::fstream out(entry.path(), std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(where);
    out.put(static_cast<char>(file[static_cast<size_t>(where)] ^ 0xFF));
    changed = out.good();
    break;
  }
  ASSERT_TRUE(changed) << "the second frame's data not found in " << dir_.path();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Sink next;
    const std::string mark = Console();
    EXPECT_EQ(Rtrv(st, 0x808, 100, 40000, &next), SS_FRAME_ERROR);
    EXPECT_NE(Console().substr(mark.size()).find("1447"), std::string::npos) << Console();
    EXPECT_LE(next.got.size(), second - 100) << "no byte of the damaged frame is sent";
  }
}

// The pieces of an object's last frame read on from the frame the last
// piece read and checked, with the stream at its end and no segment held:
// the volume is not read again for them (a byte changed on it meanwhile is
// not seen), while a piece that starts anywhere else reads afresh and finds
// the change.
TEST_F(SsSeqRoundTrip, PiecesOfTheLastFrameReadOnFromTheFrameAlreadyRead) {
  const Bytes data = Pattern(40000, 8);
  Stored st = Store(data, 0x909);
  ASSERT_EQ(st.rc, 0);
  ASSERT_EQ(st.segs.size(), 1u);
  int32_t frameSize = 0;
  ASSERT_EQ(SsFrameSizeOfFormat(st.format, &frameSize), 0);
  const size_t perFrame = static_cast<size_t>(frameSize - 32);
  const size_t last = (data.size() - 1) / perFrame * perFrame;  // the object's first byte in its last frame
  ASSERT_GT(last, 0u) << "the object has more than one frame";
  ASSERT_GT(data.size() - last, 3000u);
  auto piece = [&](size_t offset, size_t length, Sink* sink) {
    return Rtrv(st, 0x909, offset, length, sink);
  };
  Sink first;
  ASSERT_EQ(piece(last, 1000, &first), 0) << Console();
  ASSERT_NE(AsSessionOf(s_), nullptr);
  EXPECT_EQ(AsSessionOf(s_)->heldSeg, 0) << "the stream ended with the last frame";
  // A data byte of the last frame changed in the volume's file.
  bool changed = false;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto at = std::search(file.begin(), file.end(), data.begin() + static_cast<long>(last + 2000),
                          data.begin() + static_cast<long>(last + 2064));
    if (at == file.end()) continue;
    const long where = static_cast<long>(at - file.begin()) + 10;
    std::fstream out(entry.path(), std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(where);
    out.put(static_cast<char>(file[static_cast<size_t>(where)] ^ 0xFF));
    changed = out.good();
    break;
  }
  ASSERT_TRUE(changed) << "the last frame's data not found in " << dir_.path();
  for (size_t offset : {last + 1000, last + 2500}) {
    SCOPED_TRACE(offset);
    Sink next;
    ASSERT_EQ(piece(offset, 1500, &next), 0) << Console();
    EXPECT_TRUE(Same(next.got, Bytes(data.begin() + static_cast<long>(offset),
                                     data.begin() + static_cast<long>(offset + 1500))));
  }
  Sink elsewhere, again;
  ASSERT_EQ(piece(0, 100, &elsewhere), 0) << Console();
  EXPECT_EQ(piece(last + 1000, 1500, &again), SS_FRAME_ERROR);
}

// A segment deallocated while a piece reads it (its open-segment record
// marked, as a deletion marks it) ends that piece with 20 before the next
// frame is read; nothing stays held, and the piece asked again reads afresh.
TEST_F(SsSeqRoundTrip, ASegmentCancelledDuringAPieceEndsItAndTheNextReadsAfresh) {
  const Bytes data = Pattern(100000, 8);
  Stored st = Store(data, 0x909);
  ASSERT_EQ(st.rc, 0);
  Sink first;
  ASSERT_EQ(Rtrv(st, 0x909, 0, 7000, &first), 0);
  struct Cancelling {
    Bytes got;
    static int Call(void* context, const unsigned char* bytes, int32_t length) {
      auto* c = static_cast<Cancelling*>(context);
      c->got.insert(c->got.end(), bytes, bytes + length);
      ssVars* v = SsAnchor();
      pkAcquireMutex(&v->mutex);
      for (ssOpenSeg* o = v->openSegs; o != nullptr; o = o->next) o->deallocated = 1;
      pkReleaseMutex(&v->mutex);
      return 0;
    }
  };
  Cancelling cancelling;
  tmTxnDesc* t = nullptr;
  ASSERT_EQ(tmBegin(&t), 0);
  EXPECT_EQ(ssRtrv(s_, t, kServer, H(0x909), H(7000), H(60000), kPool, st.segs.data(),
                   static_cast<int32_t>(st.segs.size()), st.format, 5, 0, 0, 0, H(st.bytes), Cancelling::Call,
                   &cancelling),
            SS_SEG_CANCELLED);
  tmAbort(t);
  EXPECT_LT(cancelling.got.size(), 60000u);
  ASSERT_NE(AsSessionOf(s_), nullptr);
  EXPECT_EQ(AsSessionOf(s_)->heldSeg, 0);
  Sink again;
  ASSERT_EQ(Rtrv(st, 0x909, 7000, 60000, &again), 0) << Console();
  EXPECT_TRUE(Same(again.got, Bytes(data.begin() + 7000, data.begin() + 67000)));
}

}  // namespace
