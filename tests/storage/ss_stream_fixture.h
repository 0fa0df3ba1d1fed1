// FILE volumes of the real device layer for sequential data streams, over
// the test's local database in the server role: storage services and
// sequential storage started, one FILE device class "TAPE" of 16 KB volumes
// in a temporary folder, and a storage-service session.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "device/pvr_int.h"
#include "kernel/ps.h"
#include "kernel/tm.h"
#include "tests/device/device_test_support.h"
#include "tests/sequential/as_test_support.h"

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
    int open = asOpenOutputSdStream(s_, "TAPE", names.empty() ? nullptr : list.get(), scratch, use, 3,
                                    reinterpret_cast<const unsigned char*>(header.data()),
                                    static_cast<int32_t>(header.size()), &st);
    if (open != 0) return {open};
    int write = 0;
    for (size_t at = 0; at < data.size() && write == 0; at += 3000) {
      const size_t n = std::min<size_t>(3000, data.size() - at);
      write = asWriteSdData(st, data.data() + at, static_cast<int32_t>(n));
    }
    slist volumes = nullptr;
    int close = asCloseOutputSdStream(st, abort, &volumes);
    if (used != nullptr) *used = Names(volumes);
    if (volumes != nullptr) PK_FREE(volumes);
    return {open, write, close};
  }

  // Opens an input stream on the named volumes and reads `length` bytes:
  // the open's result, or the read's.
  int Read(const std::vector<std::string>& names, int use, size_t length, Bytes* out, int seqCheck = 1) {
    NameList list(names);
    asSdStream* st = nullptr;
    int rc = asOpenInputSdStream(s_, "TAPE", list.get(), use, 1, 3, seqCheck, &st);
    if (rc != 0) return rc;
    out->assign(length, 0);
    rc = asReadSdData(st, out->data(), static_cast<int32_t>(length));
    EXPECT_EQ(asCloseInputSdStream(st), 0);
    return rc;
  }

  zoztest::TempDir dir_;
  pvr::LibraryVector savedLibrary_{};
  ssSession* s_ = nullptr;
};

}  // namespace sdtest
