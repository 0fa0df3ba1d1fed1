// The file operation table of the block disk driver and the volume
// formatter: the real file calls, and the test implementation (BdTestIo) that
// wraps them with a fault plan (failed, short and torn transfers, a chosen
// sector size and free space) and records every transfer. See
// database/README.md ("File operation table").
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "database/bd.h"
#include "database/bd_int.h"

namespace {

// The calling thread's name, kept with each transfer the test table records.
std::string CallingThreadName() {
  // Linux limits a thread name to 16 bytes with its terminator, so 32 bytes hold it uncut; if the
  // query fails, the name is left empty.
  char name[32] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof(name)) != 0) return std::string();
  return name;
}

// ---------------------------------------------------------------------------
// The real file calls
// ---------------------------------------------------------------------------

int FileOpen(void*, const char* path, int flags, mode_t mode) { return ::open(path, flags | O_CLOEXEC, mode); }

int FileFstat(void*, int fd, struct stat* status) { return ::fstat(fd, status); }

int FileLock(void*, int fd) {
  struct flock lock;
  // Clearing the record also zeroes l_pid, which the open file description lock commands require;
  // otherwise the call fails with EINVAL.
  std::memset(&lock, 0, sizeof(lock));
  // A write lock needs a descriptor open for writing. F_OFD_SETLK does not wait: if another open
  // of the file holds a conflicting lock, the call returns -1 at once.
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // to the end of the file and beyond
  // A lock of the open file description: closing another descriptor of the
  // file in this process does not release it, as it would a process lock.
  return ::fcntl(fd, F_OFD_SETLK, &lock);
}

// The offset travels with the call and the descriptor's own position is neither used nor moved, so
// threads can share one descriptor. Fewer bytes than asked may come back; TransferAll continues
// from there.
ssize_t FileReadv(void*, int fd, const struct iovec* segments, int count, int64_t offset) {
  return ::preadv(fd, segments, count, static_cast<off_t>(offset));
}

ssize_t FileWritev(void*, int fd, const struct iovec* segments, int count, int64_t offset) {
  return ::pwritev(fd, segments, count, static_cast<off_t>(offset));
}

// fdatasync flushes the data and the metadata needed to read it back, such as a changed size, but
// may leave out timestamps.
int FileSync(void*, int fd) { return ::fdatasync(fd); }

int FileClose(void*, int fd) { return ::close(fd); }

// Three outcomes: 0 with *bytes set, -1 with errno from fstatvfs, or 1 when the amount does not
// fit in a signed 64-bit number. *bytes is written only for 0.
int FileFreeSpace(void*, int fd, uint64_t* bytes) {
  struct statvfs info;
  if (::fstatvfs(fd, &info) != 0) return -1;
  uint64_t product = 0;
  // f_bavail counts units of f_frsize bytes. With 4096-byte units, 2^51 of them give 2^63, one
  // more than INT64_MAX, and the answer is 1; one unit fewer still fits.
  if (__builtin_mul_overflow(static_cast<uint64_t>(info.f_bavail), static_cast<uint64_t>(info.f_frsize), &product) ||
      product > static_cast<uint64_t>(INT64_MAX))
    return 1;
  *bytes = product;
  return 0;
}

int FileSectorSize(void*, int) { return BD_BLOCK_SIZE; }
// posix_fadvise returns its error instead of setting errno, and the result is dropped here: the
// advice affects speed, not the outcome of a transfer.
void FileWillNeed(void*, int fd, int64_t offset, int64_t length) {
  ::posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_WILLNEED);
}
void FileDontNeed(void*, int fd, int64_t offset, int64_t length) {
  ::posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_DONTNEED);
}
int FileReadGather(void*, BdReadOrder* orders, int count) { return bd::RingRead(orders, count); }

// ---------------------------------------------------------------------------
// The test implementation's entries
// ---------------------------------------------------------------------------

BdTestIo* Self(void* context) { return static_cast<BdTestIo*>(context); }

int TestOpen(void* c, const char* path, int flags, mode_t mode) { return Self(c)->Open(path, flags, mode); }
// Status and lock requests go straight to the system: the fault plan has no part in them and they
// are not recorded.
int TestFstat(void*, int fd, struct stat* status) { return ::fstat(fd, status); }
int TestLock(void* c, int fd) { return FileLock(c, fd); }
ssize_t TestReadv(void* c, int fd, const struct iovec* segments, int count, int64_t offset) {
  return Self(c)->Transfer(BD_READ, fd, segments, count, offset);
}
ssize_t TestWritev(void* c, int fd, const struct iovec* segments, int count, int64_t offset) {
  return Self(c)->Transfer(BD_WRITE, fd, segments, count, offset);
}
int TestSync(void* c, int fd) { return Self(c)->Sync(fd); }
int TestClose(void* c, int fd) { return Self(c)->Close(fd); }
int TestFreeSpace(void* c, int fd, uint64_t* bytes) { return Self(c)->FreeSpace(fd, bytes); }
int TestSectorSize(void* c, int fd) { return Self(c)->SectorSize(fd); }
void TestWillNeed(void* c, int fd, int64_t offset, int64_t length) { Self(c)->WillNeed(fd, offset, length); }
void TestDontNeed(void* c, int fd, int64_t offset, int64_t length) { Self(c)->DontNeed(fd, offset, length); }
int TestReadGather(void* c, BdReadOrder* orders, int count) { return Self(c)->ReadGather(orders, count); }

// One table serves every BdTestIo; the context pointer set by io() tells the objects apart, so the
// object must outlive the disks opened with it.
const BdIoVector kTestIoVector = {
    .open = TestOpen,
    .fstat = TestFstat,
    .lock = TestLock,
    .readv = TestReadv,
    .writev = TestWritev,
    .sync = TestSync,
    .close = TestClose,
    .freeSpace = TestFreeSpace,
    .sectorSize = TestSectorSize,
    .willNeed = TestWillNeed,
    .dontNeed = TestDontNeed,
    .readGather = TestReadGather,
};

// Guards `current`, so that a vector is never seen with another table's context. A disk copies the
// pair when its descriptor is allocated, so a later bdSetIo affects only disks opened after it.
std::mutex currentMutex;
BdIo current{&bdFileIoVector, nullptr};

}  // namespace

const BdIoVector bdFileIoVector = {
    .open = FileOpen,
    .fstat = FileFstat,
    .lock = FileLock,
    .readv = FileReadv,
    .writev = FileWritev,
    .sync = FileSync,
    .close = FileClose,
    .freeSpace = FileFreeSpace,
    .sectorSize = FileSectorSize,
    .willNeed = FileWillNeed,
    .dontNeed = FileDontNeed,
    .readGather = FileReadGather,
};

// Returns the table in use before, so that a caller can put it back. A null vector selects the
// real file calls, whatever context came with it.
BdIo bdSetIo(BdIo io) {
  if (io.vector == nullptr) io = BdIo{&bdFileIoVector, nullptr};
  std::lock_guard<std::mutex> lock(currentMutex);
  BdIo previous = current;
  current = io;
  return previous;
}

BdIo bdGetIo() {
  std::lock_guard<std::mutex> lock(currentMutex);
  return current;
}

// ===========================================================================
// BdTestIo
// ===========================================================================

BdTestIo::BdTestIo() = default;

BdTestIo::~BdTestIo() { release(); }

BdIo BdTestIo::io() { return BdIo{&kTestIoVector, this}; }

// The counters run on under a new plan. With five reads already counted, failReadAt = 3 matches no
// later read unless failPersistent is set, in which case the sixth already fails; reset() first
// makes the count start at 1 again.
void BdTestIo::setPlan(const BdFaultPlan& plan) {
  std::lock_guard<std::mutex> lock(mutex_);
  plan_ = plan;
}

// Leaves the plan, the holds, the write callback and the names of open descriptors as they are;
// descriptors that stay open still need their names for the path filter.
void BdTestIo::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  reads_ = writes_ = syncs_ = faults_ = gatheredCalls_ = 0;
  crashed_ = false;
  transfers_.clear();
  history_.clear();
  announcements_.clear();
  givenUp_.clear();
}

void BdTestIo::hold() {
  std::lock_guard<std::mutex> lock(mutex_);
  holding_ = true;
}

void BdTestIo::release() {
  std::lock_guard<std::mutex> lock(mutex_);
  holding_ = false;
  // Held transfers and held syncs wait on the same condition, so all are woken and each checks its
  // own flag again.
  released_.notify_all();
}

int BdTestIo::heldTransfers() {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_;
}

void BdTestIo::holdSyncs() {
  std::lock_guard<std::mutex> lock(mutex_);
  holdingSyncs_ = true;
}

void BdTestIo::releaseSyncs() {
  std::lock_guard<std::mutex> lock(mutex_);
  holdingSyncs_ = false;
  released_.notify_all();
}

int BdTestIo::heldSyncs() {
  std::lock_guard<std::mutex> lock(mutex_);
  return heldSyncs_;
}

// Transfer calls this after a write to a file the plan selects, with the number of such writes so
// far. An empty function turns it off.
void BdTestIo::onWrite(std::function<void(int)> callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  onWrite_ = std::move(callback);
}

int BdTestIo::reads() {
  std::lock_guard<std::mutex> lock(mutex_);
  return reads_;
}

int BdTestIo::writes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return writes_;
}

int BdTestIo::syncs() {
  std::lock_guard<std::mutex> lock(mutex_);
  return syncs_;
}

int BdTestIo::faultsInjected() {
  std::lock_guard<std::mutex> lock(mutex_);
  return faults_;
}

bool BdTestIo::crashed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return crashed_;
}

std::vector<BdTransferRecord> BdTestIo::transfers() {
  std::lock_guard<std::mutex> lock(mutex_);
  return transfers_;
}

// Unlike reset(), this keeps the read, write, sync and fault counts and the crashed state, so the
// positions named in the plan keep their meaning.
void BdTestIo::clearTransfers() {
  std::lock_guard<std::mutex> lock(mutex_);
  gatheredCalls_ = 0;
  transfers_.clear();
  history_.clear();
  announcements_.clear();
  givenUp_.clear();
}

std::vector<BdAnnouncement> BdTestIo::announcements() {
  std::lock_guard<std::mutex> lock(mutex_);
  return announcements_;
}

void BdTestIo::WillNeed(int fd, int64_t offset, int64_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The last value places the advice among the transfers: 3 means that three had been recorded
  // before it. The count test comes first because paths_[fd] would insert an entry for an unknown
  // descriptor.
  announcements_.push_back({paths_.count(fd) ? paths_[fd] : std::string(), offset, length, transfers_.size()});
  FileWillNeed(nullptr, fd, offset, length);
}

std::vector<BdAnnouncement> BdTestIo::givenUp() {
  std::lock_guard<std::mutex> lock(mutex_);
  return givenUp_;
}

void BdTestIo::DontNeed(int fd, int64_t offset, int64_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  givenUp_.push_back({paths_.count(fd) ? paths_[fd] : std::string(), offset, length, transfers_.size()});
  FileDontNeed(nullptr, fd, offset, length);
}

int BdTestIo::ReadGather(BdReadOrder* orders, int count) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Holds, failures by number and the byte limit are applied in Transfer, which a gathered read
  // bypasses. Refusing here makes bdReadTogether return 1 before it reads anything.
  if (!plan_.gatherReads || holding_ || plan_.failReadAt > 0 || plan_.maxTransferBytes > 0) {
    errno = ENOSYS;
    return -1;
  }
  // The mutex is not held during the system call, so other transfers can proceed and be recorded
  // meanwhile.
  lock.unlock();
  int rc = FileReadGather(nullptr, orders, count);
  int error = errno;
  // A failed call, or the probe with a count of 0, leaves no record and takes no call number.
  if (rc != 0 || count == 0) {
    errno = error;
    return rc;
  }
  lock.lock();
  // Every order of one call gets the same number, starting at 1, while records made by Transfer
  // carry 0. Gathered reads do not advance reads_.
  int call = ++gatheredCalls_;
  for (int i = 0; i < count; ++i) {
    const BdReadOrder& order = orders[i];
    int64_t asked = 0;
    for (int k = 0; k < order.count; ++k) asked += static_cast<int64_t>(order.segments[k].iov_len);
    BdTransferRecord record{BD_READ, paths_.count(order.fd) ? paths_[order.fd] : std::string(), order.offset,
                            order.count, asked, order.moved, {}, call, CallingThreadName()};
    transfers_.push_back(record);
    if (Faulted(order.fd)) history_.push_back(record);
  }
  return 0;
}

std::vector<BdTransferRecord> BdTestIo::history() {
  std::lock_guard<std::mutex> lock(mutex_);
  return history_;
}

// Called with mutex_ held, since it reads plan_ and paths_. A descriptor without a recorded name
// is selected only when the filter is empty.
bool BdTestIo::Faulted(int fd) {
  auto it = paths_.find(fd);
  if (it == paths_.end()) return plan_.pathFilter.empty();
  if (plan_.pathFilter.empty()) return true;
  // A filter without a slash looks at the file's own name only: the random
  // name of a test's scratch folder must not match it.
  const std::string& path = it->second;
  // For the path "/tmp/log1/data", the filter "log1" is compared with "data" and does not match,
  // while "log1/data" contains a slash, is looked for in the whole path and matches.
  size_t slash = plan_.pathFilter.find('/') == std::string::npos ? path.rfind('/') : std::string::npos;
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return name.find(plan_.pathFilter) != std::string::npos;
}

int BdTestIo::Open(const char* path, int flags, mode_t mode) {
  int fd = FileOpen(nullptr, path, flags, mode);
  if (fd >= 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    paths_[fd] = path;
  }
  return fd;
}

int BdTestIo::Close(int fd) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The name goes before the descriptor is closed: once closed, its number may be given to
    // another thread's Open, and a later erase would remove that file's name.
    paths_.erase(fd);
  }
  return ::close(fd);
}

int BdTestIo::Sync(int fd) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The wait comes before the count, so a held sync appears in heldSyncs() but not yet in syncs().
  if (holdingSyncs_) {
    ++heldSyncs_;
    released_.wait(lock, [this] { return !holdingSyncs_; });
    --heldSyncs_;
  }
  ++syncs_;
  if (Faulted(fd) && plan_.failSync) {
    ++faults_;
    errno = EIO;
    return -1;
  }
  // After the simulated crash a sync reports success without reaching the file, and no sync is
  // added to the history.
  if (crashed_ && Faulted(fd)) return 0;
  int rc = ::fdatasync(fd);
  if (rc == 0 && Faulted(fd)) {
    BdTransferRecord record{BD_TEST_SYNC, paths_.count(fd) ? paths_[fd] : std::string(), 0, 0, 0, 0, {}, 0,
                            CallingThreadName()};
    history_.push_back(record);
  }
  return rc;
}

int BdTestIo::FreeSpace(int fd, uint64_t* bytes) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Zero is a real setting and means a full disk; only a negative value asks the file system.
    if (plan_.freeBytes >= 0) {
      *bytes = static_cast<uint64_t>(plan_.freeBytes);
      return 0;
    }
  }
  return FileFreeSpace(nullptr, fd, bytes);
}

int BdTestIo::SectorSize(int) {
  std::lock_guard<std::mutex> lock(mutex_);
  return plan_.sectorSize;
}

ssize_t BdTestIo::Transfer(int operation, int fd, const struct iovec* segments, int count, int64_t offset) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Held transfers get their numbers after the release, so the plan counts them in the order they
  // resume, not in the order they arrived.
  if (holding_) {
    ++held_;
    released_.wait(lock, [this] { return !holding_; });
    --held_;
  }
  int64_t asked = 0;
  for (int i = 0; i < count; ++i) asked += static_cast<int64_t>(segments[i].iov_len);
  BdTransferRecord record{operation, paths_.count(fd) ? paths_[fd] : std::string(), offset, count, asked, 0, {}, 0,
                          CallingThreadName()};
  bool faulted = Faulted(fd);
  int number = 0;
  if (faulted) number = operation == BD_READ ? ++reads_ : ++writes_;

  ssize_t moved = 0;
  int failAt = operation == BD_READ ? plan_.failReadAt : plan_.failWriteAt;
  // With failReadAt = 3 the third selected read fails and the fourth succeeds, unless
  // failPersistent is set. The failed one is kept in transfers_ but not in history_.
  if (faulted && failAt > 0 && (number == failAt || (plan_.failPersistent && number > failAt))) {
    ++faults_;
    record.moved = -1;
    transfers_.push_back(record);
    errno = EIO;
    return -1;
  }

  // Short transfers: only the first segments up to the limit.
  std::vector<struct iovec> limited(segments, segments + count);
  // With a limit of 10000 and two segments of 8192 bytes, the first stays whole and the second is
  // cut to 1808. With a limit of 4096 the first is cut and the second dropped.
  if (faulted && plan_.maxTransferBytes > 0 && asked > plan_.maxTransferBytes) {
    int64_t left = plan_.maxTransferBytes;
    size_t used = 0;
    for (; used < limited.size() && left > 0; ++used) {
      if (static_cast<int64_t>(limited[used].iov_len) > left) limited[used].iov_len = static_cast<size_t>(left);
      left -= static_cast<int64_t>(limited[used].iov_len);
    }
    limited.resize(used);
  }

  if (operation == BD_READ) {
    // Reads still go to the file after a crash, so they show what really reached it.
    moved = ::preadv(fd, limited.data(), static_cast<int>(limited.size()), static_cast<off_t>(offset));
  } else if (faulted && crashed_) {
    // Lost with the power: reported as written, never reaches the file.
    moved = 0;
    for (const auto& s : limited) moved += static_cast<ssize_t>(s.iov_len);
  } else if (faulted && plan_.crashAtWrite > 0 && number == plan_.crashAtWrite) {
    // Three sectors of 512 bytes keep the first 1536 bytes, but never more than the first segment
    // or one block.
    int64_t keep = static_cast<int64_t>(plan_.crashSectors) * plan_.sectorSize;
    int64_t first = static_cast<int64_t>(limited.empty() ? 0 : limited[0].iov_len);
    keep = std::min(keep, std::min<int64_t>(first, BD_BLOCK_SIZE));
    if (keep > 0) {
      ssize_t done = ::pwrite(fd, limited[0].iov_base, static_cast<size_t>(keep), static_cast<off_t>(offset));
      if (done < 0) return -1;
    }
    // From here on, writes to selected files are reported as complete and dropped; this one too
    // reports its full length.
    crashed_ = true;
    moved = 0;
    for (const auto& s : limited) moved += static_cast<ssize_t>(s.iov_len);
  } else {
    moved = ::pwritev(fd, limited.data(), static_cast<int>(limited.size()), static_cast<off_t>(offset));
  }
  // Saved now because the allocations, the unlock and the callback below may change errno, which
  // the driver reads after a -1.
  int error = errno;
  record.moved = moved;
  if (operation == BD_WRITE) {
    // The head of each block, the segments taken as one run of bytes.
    std::vector<unsigned char> bytes;
    // Taken from the caller's segments, not the shortened copy, so the heads cover all that was
    // asked even if less was written.
    for (int i = 0; i < count; ++i) {
      const auto* base = static_cast<const unsigned char*>(segments[i].iov_base);
      bytes.insert(bytes.end(), base, base + segments[i].iov_len);
    }
    for (size_t at = 0; at + 8 <= bytes.size(); at += BD_BLOCK_SIZE) {
      uint64_t head = 0;
      // The eight bytes are read lowest first: 01 02 followed by six zeros gives 0x0201, or 513.
      for (int b = 7; b >= 0; --b) head = (head << 8) | bytes[at + static_cast<size_t>(b)];
      record.blockHeads.push_back(head);
    }
  }
  transfers_.push_back(record);
  if (faulted) history_.push_back(record);
  // Copied under the mutex but called after the unlock: mutex_ is not recursive, so a callback
  // that used this object's methods would otherwise deadlock.
  std::function<void(int)> callback = operation == BD_WRITE && faulted ? onWrite_ : nullptr;
  int writesSoFar = writes_;
  lock.unlock();
  if (callback) callback(writesSoFar);
  errno = error;
  return moved;
}
