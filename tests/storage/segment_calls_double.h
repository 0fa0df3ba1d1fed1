// An in-process double of sequential storage's transfer set-up and segment
// calls (sequential/as.h), installed through asSetSegmentCallsForTest until
// sequential storage is built: every volume is a real file vol<id> in the
// test's directory, a segment is a byte range of it (start: the segment's
// number on the volume, offset: its first byte), writes stop at a settable
// capacity (the short write of a full volume), and faults can be injected
// on the n-th write or read. A whole retrieve reads the segments as stored;
// the last segment of a partial one is cut at lastByte as sequential storage
// does.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "sequential/as.h"
#include "storage/ss_int.h"

namespace sstest {

class SegmentCallsDoubleForTest {
 public:
  explicit SegmentCallsDoubleForTest(std::string dir) : dir_(std::move(dir)) {
    current_ = this;
    static const AsSegmentCalls calls = {
        .setupStore = [](ssTxnDesc* d) { return current_->Setup(d, &current_->setupStores); },
        .setupRtrv = [](ssTxnDesc* d) { return current_->Setup(d, &current_->setupRtrvs); },
        .setupCopy = [](ssTxnDesc* d) { return current_->Setup(d, &current_->setupCopies); },
        .allocSeg = [](ssTxnDesc* d, int index) { return current_->AllocSeg(d, index); },
        .writeSeg = [](ssTxnDesc* d, int index, unsigned char* b, int32_t n, int32_t* w) {
          return current_->WriteSeg(d, index, b, n, w);
        },
        .applySeg = [](ssTxnDesc* d, int index) { return current_->ApplySeg(d, index); },
        .deallocSeg = [](ssTxnDesc*, int32_t, int32_t, int32_t, HiLo64, HiLo64) { return 0; },
        .openSeg = [](ssTxnDesc* d, int32_t v, int32_t st, int32_t off, HiLo64 size, HiLo64* skip) {
          return current_->OpenSeg(d, v, st, off, size, skip);
        },
        .skipSeg = [](ssTxnDesc*, HiLo64 bytes, unsigned char*, int32_t) { return current_->SkipSeg(bytes); },
        .readSeg = [](ssTxnDesc*, unsigned char* b, int32_t n, int32_t* got) { return current_->ReadSeg(b, n, got); },
        .closeSeg = [](ssTxnDesc*) { current_->CloseSeg(); },
        .volAllocated = [](ssTxnDesc* d, int32_t v) { return current_->VolAllocated(d, v); },
        .writeSegRemote = [](ssTxnDesc* d, SpiReader r, void* c, void* m) { return current_->WriteSegRemote(d, r, c, m); },
        .readSegRemote = [](ssTxnDesc* d, SpiWriter w, void* c) { return current_->ReadSegRemote(d, w, c); },
    };
    asSetSegmentCallsForTest(&calls);
  }
  ~SegmentCallsDoubleForTest() {
    asSetSegmentCallsForTest(nullptr);
    CloseSeg();
    current_ = nullptr;
  }

  // Settings (set before the transfer).
  uint64_t capacity = 0;     // bytes a volume takes (0: no limit)
  int setupResult = 0;       // what the three set-ups answer
  int openResult = 0;        // what AsOpenSeg answers
  int failWriteAt = 0;       // the n-th write (from 1) fails with failResult
  int failReadAt = 0;        // the n-th read fails with failResult
  int failResult = 31;
  bool askMount = false;     // AsOpenSeg asks the client to mount the volume
  int32_t firstVolId = 101;

  // What was asked.
  int setupStores = 0, setupRtrvs = 0, setupCopies = 0, allocs = 0, applies = 0, writes = 0, reads = 0;
  std::vector<uint64_t> openSkips;  // bytes to skip given to each open
  int mountRc = -1;
  int32_t mountReply = -1;

  std::string VolumePath(int32_t volId) const { return dir_ + "/vol" + std::to_string(volId); }
  // The bytes of a volume file.
  std::vector<unsigned char> Volume(int32_t volId) const {
    std::vector<unsigned char> bytes;
    int fd = ::open(VolumePath(volId).c_str(), O_RDONLY);
    if (fd < 0) return bytes;
    unsigned char chunk[65536];
    ssize_t n;
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
    ::close(fd);
    return bytes;
  }
  // Writes a volume file of the test's own.
  void WriteVolume(int32_t volId, const std::vector<unsigned char>& bytes) const {
    int fd = ::open(VolumePath(volId).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return;
    if (!bytes.empty() && ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    }
    ::close(fd);
  }
  // The stored stream of a list of segments, as it lies on the volumes.
  std::vector<unsigned char> Stream(const SegmentDesc* segs, int count) const {
    std::vector<unsigned char> out;
    for (int i = 0; i < count; ++i) {
      std::vector<unsigned char> v = Volume(segs[i].volId);
      uint64_t size = (static_cast<uint64_t>(segs[i].size.hi) << 32) | segs[i].size.lo;
      uint64_t from = static_cast<uint64_t>(segs[i].offset);
      if (from + size <= v.size()) out.insert(out.end(), v.begin() + from, v.begin() + from + size);
    }
    return out;
  }
  // The next segment goes to a fresh (emptied) first volume.
  void StartOver() {
    std::lock_guard<std::mutex> g(mutex_);
    if (outFd_ >= 0) ::close(outFd_);
    outFd_ = -1;
    outOpen_ = false;
    outVol_ = 0;
    allocated_.clear();
  }
  // Forgets the volumes written by earlier transactions.
  void ForgetAllocations() {
    std::lock_guard<std::mutex> g(mutex_);
    allocated_.clear();
  }

 private:
  // A set-up drops the output segment a failed transfer left open (the
  // end of its transaction gives it up).
  int Setup(ssTxnDesc*, int* counter) {
    std::lock_guard<std::mutex> g(mutex_);
    ++*counter;
    if (outOpen_ && counter != &setupRtrvs) {
      ::close(outFd_);
      outFd_ = -1;
      outOpen_ = false;
    }
    return setupResult;
  }

  int AllocSeg(ssTxnDesc* d, int index) {
    std::lock_guard<std::mutex> g(mutex_);
    ++allocs;
    if (index != 0 || outOpen_) return 267;
    if (outVol_ == 0 || outFull_) {
      outVol_ = outVol_ == 0 ? firstVolId : outVol_ + 1;
      outFull_ = false;
      outSegNo_ = 0;
      ::close(::open(VolumePath(outVol_).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    }
    outFd_ = ::open(VolumePath(outVol_).c_str(), O_WRONLY);
    if (outFd_ < 0) return 31;
    outStart_ = ++outSegNo_;
    outOffset_ = ::lseek(outFd_, 0, SEEK_END);
    outBytes_ = 0;
    outOpen_ = true;
    allocated_[d].insert(outVol_);
    return 0;
  }

  int WriteSeg(ssTxnDesc* d, int index, unsigned char* buffer, int32_t length, int32_t* written) {
    std::lock_guard<std::mutex> g(mutex_);
    *written = 0;
    ++writes;
    if (index != 0 || !outOpen_ || length <= 0) return 267;
    if (failWriteAt != 0 && writes == failWriteAt) return failResult;
    uint64_t at = static_cast<uint64_t>(outOffset_) + outBytes_;
    uint64_t room = capacity == 0 ? UINT64_MAX : (capacity > at ? capacity - at : 0);
    int32_t n = room < static_cast<uint64_t>(length) ? static_cast<int32_t>(room) : length;
    if (n > 0 && ::pwrite(outFd_, buffer, static_cast<size_t>(n), static_cast<off_t>(at)) != n) return 31;
    if (n < length) outFull_ = true;
    outBytes_ += static_cast<uint64_t>(n);
    Add(&d->total1, static_cast<uint64_t>(n));
    Add(&d->total2, static_cast<uint64_t>(n));
    *written = n;
    return 0;
  }

  // A data mover's segment: the storage plug-in of the session moves the
  // data; its byte count is the segment's (1 from the plug-in: the volume
  // is full).
  int WriteSegRemote(ssTxnDesc* d, SpiReader reader, void* context, void* moverArg) {
    SpiFuncs* f = spiGetFuncs(d->session->spiType);
    if (f == nullptr || f->spiStoreSeg == nullptr) return 267;
    uint64_t bytes = 0;
    int rc = f->spiStoreSeg(d->session->spiHandle, reader, context, &bytes, moverArg);
    std::lock_guard<std::mutex> g(mutex_);
    ++writes;
    if (!outOpen_) return 267;
    if (rc != 0 && rc != 1) return 31;
    outBytes_ += bytes;
    Add(&d->total1, bytes);
    Add(&d->total2, bytes);
    if (rc == 1) {
      outFull_ = true;
      return 33;
    }
    return 0;
  }
  int ReadSegRemote(ssTxnDesc* d, SpiWriter writer, void* context) {
    SpiFuncs* f = spiGetFuncs(d->session->spiType);
    if (f == nullptr || f->spiRtrvSeg == nullptr) return 267;
    uint64_t bytes = 0;
    int rc = f->spiRtrvSeg(d->session->spiHandle, writer, context, &bytes);
    std::lock_guard<std::mutex> g(mutex_);
    ++reads;
    if (rc != 0) return rc == 3 ? AS_CANCELLED : 31;
    Add(&d->total1, bytes);
    Add(&d->total2, bytes);
    return 0;
  }

  int ApplySeg(ssTxnDesc* d, int index) {
    std::lock_guard<std::mutex> g(mutex_);
    if (index != 0 || !outOpen_) return 267;
    ++applies;
    if (outFd_ >= 0) ::fdatasync(outFd_);
    ::close(outFd_);
    outFd_ = -1;
    outOpen_ = false;
    HiLo64 size{static_cast<uint32_t>(outBytes_), static_cast<uint32_t>(outBytes_ >> 32)};
    return SsAddSegment(d, outVol_, outStart_, static_cast<int32_t>(outOffset_), size);
  }

  int OpenSeg(ssTxnDesc* d, int32_t volId, int32_t, int32_t offset, HiLo64 size, HiLo64* skip) {
    {
      std::lock_guard<std::mutex> g(mutex_);
      openSkips.push_back(skip != nullptr ? (static_cast<uint64_t>(skip->hi) << 32) | skip->lo : 0);
      if (openResult != 0) return openResult;
    }
    if (askMount) {
      int32_t reply = -1;
      int rc = SsSendMediaMount(d->session, volId, 0, 0, &reply);
      std::lock_guard<std::mutex> g(mutex_);
      mountRc = rc;
      mountReply = reply;
      if (rc != 0) return rc;
    }
    std::lock_guard<std::mutex> g(mutex_);
    if (inFd_ >= 0) ::close(inFd_);
    inFd_ = ::open(VolumePath(volId).c_str(), O_RDONLY);
    if (inFd_ < 0) return 20;
    inPos_ = static_cast<uint64_t>(offset);
    inLeft_ = (static_cast<uint64_t>(size.hi) << 32) | size.lo;
    if (volId == d->lastByteVolId) {
      if (d->twoSidedSegs != 0) d->twoSidedSegs = 0;
      else inLeft_ = (static_cast<uint64_t>(d->lastByte.hi) << 32) | d->lastByte.lo;
    }
    if (skip != nullptr) {
      uint64_t n = (static_cast<uint64_t>(skip->hi) << 32) | skip->lo;
      if (n > inLeft_) n = inLeft_;
      inPos_ += n;
      inLeft_ -= n;
      *skip = HiLo64{0, 0};
    }
    return 0;
  }

  int SkipSeg(HiLo64 bytes) {
    std::lock_guard<std::mutex> g(mutex_);
    uint64_t n = (static_cast<uint64_t>(bytes.hi) << 32) | bytes.lo;
    if (n > inLeft_) n = inLeft_;
    inPos_ += n;
    inLeft_ -= n;
    return 0;
  }

  int ReadSeg(unsigned char* buffer, int32_t length, int32_t* got) {
    std::lock_guard<std::mutex> g(mutex_);
    *got = 0;
    ++reads;
    if (inFd_ < 0) return 267;
    if (failReadAt != 0 && reads == failReadAt) return failResult;
    uint64_t n = inLeft_ < static_cast<uint64_t>(length) ? inLeft_ : static_cast<uint64_t>(length);
    if (n == 0) return 0;
    ssize_t r = ::pread(inFd_, buffer, static_cast<size_t>(n), static_cast<off_t>(inPos_));
    if (r != static_cast<ssize_t>(n)) return 22;
    inPos_ += n;
    inLeft_ -= n;
    *got = static_cast<int32_t>(n);
    return 0;
  }

  void CloseSeg() {
    std::lock_guard<std::mutex> g(mutex_);
    if (inFd_ >= 0) ::close(inFd_);
    inFd_ = -1;
  }

  int VolAllocated(ssTxnDesc* d, int32_t volId) {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = allocated_.find(d);
    return it != allocated_.end() && it->second.count(volId) != 0 ? 1 : 0;
  }

  static void Add(HiLo64* total, uint64_t n) {
    uint64_t v = ((static_cast<uint64_t>(total->hi) << 32) | total->lo) + n;
    *total = HiLo64{static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)};
  }

  static inline SegmentCallsDoubleForTest* current_ = nullptr;
  std::string dir_;
  std::mutex mutex_;
  int32_t outVol_ = 0;
  bool outFull_ = false, outOpen_ = false;
  int outFd_ = -1;
  int32_t outSegNo_ = 0, outStart_ = 0;
  off_t outOffset_ = 0;
  uint64_t outBytes_ = 0;
  int inFd_ = -1;
  uint64_t inPos_ = 0, inLeft_ = 0;
  std::map<ssTxnDesc*, std::set<int32_t>> allocated_;
};

}  // namespace sstest
