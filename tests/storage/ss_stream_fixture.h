// FILE volumes of the real device layer for sequential data streams, over
// the test's local database in the server role: storage services and
// sequential storage started, one FILE device class "TAPE" of 16 KB volumes
// in a temporary folder, and a storage-service session.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "device/pvr_int.h"
#include "kernel/ps.h"
#include "kernel/tm.h"
#include "tests/device/device_test_support.h"
#include "tests/sequential/as_test_support.h"
#include "storage/ss_records.h"
#include "storage/ss_stream.h"

namespace sdtest {


using astest::kTapeClass;
using Bytes = std::vector<unsigned char>;

constexpr uint64_t kCapacity = 16 * 1024;

inline HiLo64 H(uint64_t v) { return HiLo64{static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)}; }

inline int NoLibraryDoubleForTest(const char*, int*) { return 1; }
inline int StgVolumeDoubleForTest(const char*, int* yes) {
  *yes = 1;
  return 0;
}
inline int VolumeIdDoubleForTest(const char*, int32_t* volId) {
  *volId = 0;
  return 0;
}

inline Bytes Pattern(size_t n, unsigned seed) {
  Bytes b(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : b) {
    x = x * 1103515245u + 12345u;
    c = static_cast<unsigned char>(x >> 16);
  }
  return b;
}

inline Bytes FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A store's source: `data` handed out at most `piece` bytes a call; the
// failAt-th call (from 1; 0 none) answers kFailRc instead.
template <size_t kPiece, int kFailRc>
struct PieceSource {
  const Bytes* data;
  size_t pos = 0;
  size_t piece = kPiece;
  int failAt = 0;
  int calls = 0;
  static int Call(void* context, unsigned char* buffer, int32_t room, int32_t* received) {
    auto* s = static_cast<PieceSource*>(context);
    if (++s->calls == s->failAt) return kFailRc;
    size_t n = std::min({static_cast<size_t>(room), s->piece, s->data->size() - s->pos});
    if (n > 0) std::memcpy(buffer, s->data->data() + s->pos, n);
    s->pos += n;
    *received = static_cast<int32_t>(n);
    return 0;
  }
};

// A retrieve's sink: what it was handed, in order; the failAt-th call
// (from 1; 0 none) answers failRc instead.
struct Sink {
  Bytes got;
  int failAt = 0;
  int failRc = 1;
  int calls = 0;
  static int Call(void* context, const unsigned char* data, int32_t length) {
    auto* s = static_cast<Sink*>(context);
    if (++s->calls == s->failAt) return s->failRc;
    s->got.insert(s->got.end(), data, data + length);
    return 0;
  }
};

// Byte-for-byte equality, reported by size and first difference.
inline ::testing::AssertionResult Same(const Bytes& got, const Bytes& want) {
  if (got == want) return ::testing::AssertionSuccess();
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  return ::testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                       << ", first difference at " << i;
}

// Whether the volume's file is there (the FILE device spells names in
// lower case on disk).
inline bool Exists(const std::string& path) {
  std::string lower = path;
  const size_t slash = lower.rfind('/');
  for (size_t i = slash == std::string::npos ? 0 : slash + 1; i < lower.size(); ++i)
    lower[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(lower[i])));
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 || ::stat(lower.c_str(), &st) == 0;
}

inline std::vector<std::string> Names(slist l) {
  std::vector<std::string> out;
  for (int i = 0; l != nullptr && l[i] != nullptr; ++i) out.emplace_back(l[i]);
  return out;
}

// A null-ended list of C strings over `names`.
struct NameList {
  explicit NameList(const std::vector<std::string>& names) : names_(names) {
    for (const auto& n : names_) ptrs_.push_back(n.c_str());
    ptrs_.push_back(nullptr);
  }
  const char* const* get() const { return ptrs_.data(); }
  std::vector<std::string> names_;
  std::vector<const char*> ptrs_;
};

// The device layer for FILE volumes without libraries: the library
// vector's doubles and the idle thread; the vector before is kept in
// *saved for DeviceLayerDown.
inline void NoLibrariesUp(pvr::LibraryVector* saved) {
  pvrtest::LayerUp();
  pvr::LibraryVector doubles{};
  doubles.libraryType = NoLibraryDoubleForTest;
  doubles.stgVolumeExists = StgVolumeDoubleForTest;
  doubles.volumeId = VolumeIdDoubleForTest;
  *saved = pvr::SetLibraryVectorForTest(&doubles);
  ASSERT_EQ(pvr::StartIdleThread(), 0);
}

// A FILE class of the device layer: volumes of `capacity` bytes in
// `directory`.
inline pvrClassDesc* DefineFileClass(int32_t id, const std::string& name, const std::string& directory,
                                     uint64_t capacity, int mountLimit = 2) {
  pvrtest::Items items;
  const HiLo64 cap = H(capacity);
  items.Int(PVR_ATTR_NONE, 0).Int(PVR_ATTR_DEVTYPE, DEVTYPE_FILE).Int(PVR_ATTR_MOUNTLIMIT, mountLimit);
  items.Text(PVR_ATTR_MAXCAPACITY, std::string(reinterpret_cast<const char*>(&cap), 8));
  items.Text(PVR_ATTR_DIRECTORY, directory);
  return pvrtest::Define(id, name, items);
}

// Sequential storage's own transaction calls (its reservation, vote and
// end, segment release, session end and mount-point answers) in the
// storage services' neighbour vector in force: stores and retrieves of a
// sequential pool then run on sequential storage itself.
inline void UseRealSequentialTransfers() {
  SsNeighbourVector current = ss::Neighbours();
  ss::SetNeighboursForTest(nullptr);
  SsNeighbourVector real = ss::Neighbours();
  current.asPrepareTxn = real.asPrepareTxn;
  current.asEndTxn = real.asEndTxn;
  current.asReserveSpace = real.asReserveSpace;
  current.asDeallocSeg = real.asDeallocSeg;
  current.asEndSession = real.asEndSession;
  current.asIsMPUsed = real.asIsMPUsed;
  current.asGetMountedDrive = real.asGetMountedDrive;
  ss::SetNeighboursForTest(&current);
}

// A private volume of a sequential pool (SS and AS rows), committed: the
// FILE volume `name` is made by the device when it is first written.
inline void DefineFileVolume(const std::string& name, int32_t volId, int32_t poolId) {
  tmTxnDesc* t = nullptr;
  ASSERT_EQ(tmBegin(&t), 0);
  int rc = SsInsertVolume(t, name.c_str(), volId, poolId, SS_STRATEGY_SEQ, nullptr);
  if (rc == 0) rc = AsInsertVolId(t, volId, name.c_str(), poolId, VOL_READWRITE, nullptr, 0);
  if (rc != 0) tmAbort(t);
  ASSERT_EQ(rc, 0) << name;
  ASSERT_EQ(tmEnd(t), 0);
  AsEndDefineVol(name.c_str(), volId, poolId, nullptr, 0);
}

// The byte of its FILE volume a stored segment begins at, from the
// position its AS.Segments row holds: false when there is no such row.
inline bool SegmentFileOffset(const SegmentDesc& seg, uint64_t* at) {
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) return false;
  bool found = false;
  TableHandle* h = nullptr;
  if (tbOpen(t, kAsSegments, &h) == 0) {
    ColumnVector row[SEG_COLUMNS]{};
    row[0] = tbInt32Column(seg.volId);
    row[1] = tbInt32Column(seg.start);
    row[2] = tbInt32Column(seg.offset);
    unsigned char buffer[TB_ROW_BUFFER_SIZE];
    if (tbFetch(h, row, buffer, sizeof buffer) == 0 && row[3].type != TB_COL_NULL && row[3].value == 8) {
      const auto* p = static_cast<const unsigned char*>(row[3].pointer);
      *at = 0;
      for (int i = 7; i >= 0; --i) *at = *at << 8 | p[i];
      found = true;
    }
  }
  tmAbort(t);
  return found;
}

// The file of a FILE volume: its name with the last component in lower
// case, as the device spells names on disk.
inline std::string VolumeFile(const std::string& name) {
  std::string file = name;
  const size_t slash = file.rfind('/');
  for (size_t i = slash == std::string::npos ? 0 : slash + 1; i < file.size(); ++i)
    file[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(file[i])));
  return file;
}

// The stored bytes of a list of segments, read from the FILE volumes (each
// volume's file named by `path`) at the positions of their segment rows.
template <typename PathOf>
Bytes SegmentBytes(const SegmentDesc* segs, int count, PathOf path) {
  Bytes out;
  for (int i = 0; i < count; ++i) {
    uint64_t at = 0;
    EXPECT_TRUE(SegmentFileOffset(segs[i], &at)) << "no segment row of volume " << segs[i].volId;
    Bytes v = FileBytes(path(segs[i].volId));
    const uint64_t size = (static_cast<uint64_t>(segs[i].size.hi) << 32) | segs[i].size.lo;
    EXPECT_LE(at + size, v.size()) << "volume " << segs[i].volId;
    if (at + size <= v.size())
      out.insert(out.end(), v.begin() + static_cast<long>(at), v.begin() + static_cast<long>(at + size));
  }
  return out;
}

// Writes a volume's file whole (the bytes another writer left).
inline void WriteFileBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

// The class's MAXCAPACITY changed (volumes opened afterwards take it).
inline void SetFileCapacity(int32_t classId, uint64_t capacity) {
  pvrtest::Items items;
  const HiLo64 cap = H(capacity);
  items.Int(PVR_ATTR_NONE, 0).Text(PVR_ATTR_MAXCAPACITY, std::string(reinterpret_cast<const char*>(&cap), 8));
  void* record = nullptr;
  ASSERT_EQ(pvrUpdateDevClass(classId, items.data(), items.count(), &record), 0);
  pvrEndUpdateDevClass(classId, record, 1);
}

// Faults of the FILE device that a real volume does not give on its own:
// the device type's own calls with the n-th write, read or open answering
// `failResult` instead (counted from the last Reset); everything else goes
// to the real calls, which are counted.
class FileFaults {
 public:
  FileFaults() {
    real_ = PvrIORow(DEVTYPE_FILE);
    row_ = *real_;
    row_.Open = [](pvrMountDesc* mp, const char* name, int len, int side, int mode, int use, int empty, int first,
                   int* twoSided, HiLo64* cap, char* attr, int* attrLen, const char* pool, int volId, int server) {
      if (current_->Hit(current_->opens, current_->failOpenAt)) return current_->failResult.load();
      return current_->real_->Open(mp, name, len, side, mode, use, empty, first, twoSided, cap, attr, attrLen, pool,
                                   volId, server);
    };
    row_.Write = [](pvrMountDesc* mp, const void* buffer, int n, int* written) {
      if (current_->Hit(current_->writes, current_->failWriteAt)) {
        *written = 0;
        return current_->failResult.load();
      }
      return current_->real_->Write(mp, buffer, n, written);
    };
    row_.Read = [](pvrMountDesc* mp, void* buffer, int n, int* got) {
      if (current_->Hit(current_->reads, current_->failReadAt)) {
        *got = 0;
        return current_->failResult.load();
      }
      return current_->real_->Read(mp, buffer, n, got);
    };
    row_.Pos = [](pvrMountDesc* mp, const char* position, int len, HiLo64* bytesToSkip) {
      {
        std::lock_guard<std::mutex> g(current_->mutex_);
        current_->posSkips_.push_back(bytesToSkip != nullptr ? (uint64_t{bytesToSkip->hi} << 32) | bytesToSkip->lo : 0);
      }
      return current_->real_->Pos(mp, position, len, bytesToSkip);
    };
    current_ = this;
    PvrSetIORowForTest(DEVTYPE_FILE, &row_);
  }
  ~FileFaults() {
    PvrSetIORowForTest(DEVTYPE_FILE, real_);
    current_ = nullptr;
  }
  FileFaults(const FileFaults&) = delete;
  FileFaults& operator=(const FileFaults&) = delete;

  // The counts start again and no fault is armed.
  void Reset() {
    writes = reads = opens = 0;
    failWriteAt = failReadAt = failOpenAt = 0;
    std::lock_guard<std::mutex> g(mutex_);
    posSkips_.clear();
  }
  // The bytes to skip each positioning was given, in order.
  std::vector<uint64_t> PosSkips() {
    std::lock_guard<std::mutex> g(mutex_);
    return posSkips_;
  }

  std::atomic<int> writes{0}, reads{0}, opens{0};  // device calls made
  std::atomic<int> failWriteAt{0}, failReadAt{0}, failOpenAt{0};  // from 1; 0 none
  std::atomic<int> failResult{30};

 private:
  static bool Hit(std::atomic<int>& count, const std::atomic<int>& at) { return ++count == at.load(); }
  static inline FileFaults* current_ = nullptr;
  const PvrCallVectorIO* real_ = nullptr;
  PvrCallVectorIO row_{};
  std::mutex mutex_;
  std::vector<uint64_t> posSkips_;
};

class SsStream : public astest::SeqFixture {
 protected:
  void SetUp() override {
    astest::SeqFixture::SetUp();
    if (HasFatalFailure()) return;
    SsNeighbourVector current = ss::Neighbours();
    ss::SetNeighboursForTest(nullptr);
    SsNeighbourVector real = ss::Neighbours();
    current.asEndSession = real.asEndSession;
    current.asIsMPUsed = real.asIsMPUsed;
    current.asGetMountedDrive = real.asGetMountedDrive;
    ss::SetNeighboursForTest(&current);
    as::SetDeviceForTest(nullptr);
    pvrtest::LayerUp();
    DefineClass();
    if (HasFatalFailure()) return;
    Start();
    ASSERT_EQ(ssBeginSession(1, nullptr, &s_), 0);
  }
  void TearDown() override {
    ss::SetStreamDeviceForTest(nullptr);
    if (s_ != nullptr) ssEndSession(s_);
    pvrtest::DeviceLayerDown(&savedLibrary_);
    astest::SeqFixture::TearDown();
  }

  // The library vector's doubles and the class "TAPE": FILE volumes of
  // kCapacity bytes in the test's folder.
  virtual void DefineClass() {
    NoLibrariesUp(&savedLibrary_);
    if (HasFatalFailure()) return;
    ASSERT_NE(DefineFileClass(kTapeClass, "TAPE", dir_.path(), kCapacity), nullptr);
  }

  std::string Vol(const std::string& name) const { return dir_.path() + "/" + name; }
  std::vector<std::string> Vols(std::initializer_list<const char*> names) const {
    std::vector<std::string> out;
    for (const char* n : names) out.push_back(Vol(n));
    return out;
  }

  // Writes `data` in pieces as one output stream: the open's result, then
  // the write's, then the close's; the volumes used in *used.
  std::vector<int> Write(const std::vector<std::string>& names, int scratch, int use, const Bytes& data,
                         const std::string& header = "", std::vector<std::string>* used = nullptr, int abort = 0) {
    NameList list(names);
    asSdStream* st = nullptr;
    int open = ssOpenOutputSdStream(s_, "TAPE", names.empty() ? nullptr : list.get(), scratch, use, 3,
                                    reinterpret_cast<const unsigned char*>(header.data()),
                                    static_cast<int32_t>(header.size()), &st);
    if (open != 0) return {open};
    int write = 0;
    for (size_t at = 0; at < data.size() && write == 0; at += 3000) {
      const size_t n = std::min<size_t>(3000, data.size() - at);
      write = ssWriteSdData(st, data.data() + at, static_cast<int32_t>(n));
    }
    slist volumes = nullptr;
    int close = ssCloseOutputSdStream(st, abort, &volumes);
    if (used != nullptr) *used = Names(volumes);
    if (volumes != nullptr) PK_FREE(volumes);
    return {open, write, close};
  }

  // Opens an input stream on the named volumes and reads `length` bytes:
  // the open's result, or the read's.
  int Read(const std::vector<std::string>& names, int use, size_t length, Bytes* out, int seqCheck = 1) {
    NameList list(names);
    asSdStream* st = nullptr;
    int rc = ssOpenInputSdStream(s_, "TAPE", list.get(), use, 1, 3, seqCheck, &st);
    if (rc != 0) return rc;
    out->assign(length, 0);
    rc = ssReadSdData(st, out->data(), static_cast<int32_t>(length));
    EXPECT_EQ(ssCloseInputSdStream(st), 0);
    return rc;
  }

  zoztest::TempDir dir_;
  pvr::LibraryVector savedLibrary_{};
  ssSession* s_ = nullptr;
};

}  // namespace sdtest
