// Gathered reads of the block disk driver: several positioned reads handed
// to the kernel's asynchronous interface in one system call, which also
// waits for all of them. Each thread that reads this way keeps a ring of its
// own, set up at its first gathered read and released when the thread ends.
// Where the system refuses the ring (no such call, not permitted, disabled)
// the answer is -1 and the driver reads run by run as it always did. See
// database/README.md ("Gathered reads").
#include <linux/io_uring.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "database/bd.h"
#include "database/bd_int.h"

namespace {

// Reads in flight together at most; a longer list goes in turns.
constexpr unsigned kRingEntries = 512;

// The setup's errno once it failed in any thread (0 while it has not): the
// system will not give another thread a ring either, and each batch would
// pay a failing call to learn it again.
std::atomic<int> gRefused{0};

int Setup(unsigned entries, io_uring_params* params) {
  return static_cast<int>(::syscall(__NR_io_uring_setup, entries, params));
}

int Enter(int fd, unsigned submit, unsigned complete, unsigned flags) {
  return static_cast<int>(::syscall(__NR_io_uring_enter, fd, submit, complete, flags, nullptr, 0));
}

class Ring {
 public:
  ~Ring() { Release(); }

  // 0 with the ring ready, or -1 with errno from the setup or a mapping.
  int Ready() {
    if (fd_ >= 0) return 0;
    io_uring_params params;
    std::memset(&params, 0, sizeof(params));
    // One thread submits and reaps: completions are then run when it waits
    // rather than by interrupting it. Older systems refuse these flags.
    params.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
    int fd = Setup(kRingEntries, &params);
    if (fd < 0 && errno == EINVAL) {
      std::memset(&params, 0, sizeof(params));
      fd = Setup(kRingEntries, &params);
    }
    if (fd < 0) return -1;
    fd_ = fd;
    sqBytes_ = params.sq_off.array + params.sq_entries * sizeof(unsigned);
    cqBytes_ = params.cq_off.cqes + params.cq_entries * sizeof(io_uring_cqe);
    single_ = (params.features & IORING_FEAT_SINGLE_MMAP) != 0;
    if (single_) sqBytes_ = cqBytes_ = sqBytes_ > cqBytes_ ? sqBytes_ : cqBytes_;
    sq_ = ::mmap(nullptr, sqBytes_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, IORING_OFF_SQ_RING);
    if (sq_ == MAP_FAILED) return Fail();
    cq_ = single_ ? sq_
                  : ::mmap(nullptr, cqBytes_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, IORING_OFF_CQ_RING);
    if (cq_ == MAP_FAILED) return Fail();
    sqeBytes_ = params.sq_entries * sizeof(io_uring_sqe);
    void* sqes = ::mmap(nullptr, sqeBytes_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, IORING_OFF_SQES);
    if (sqes == MAP_FAILED) return Fail();
    sqes_ = static_cast<io_uring_sqe*>(sqes);
    auto* sq = static_cast<char*>(sq_);
    auto* cq = static_cast<char*>(cq_);
    sqTail_ = reinterpret_cast<unsigned*>(sq + params.sq_off.tail);
    sqMask_ = *reinterpret_cast<unsigned*>(sq + params.sq_off.ring_mask);
    sqArray_ = reinterpret_cast<unsigned*>(sq + params.sq_off.array);
    cqHead_ = reinterpret_cast<unsigned*>(cq + params.cq_off.head);
    cqTail_ = reinterpret_cast<unsigned*>(cq + params.cq_off.tail);
    cqMask_ = *reinterpret_cast<unsigned*>(cq + params.cq_off.ring_mask);
    cqes_ = reinterpret_cast<io_uring_cqe*>(cq + params.cq_off.cqes);
    entries_ = params.sq_entries;
    return 0;
  }

  // The orders in turns of at most a ring's entries: each turn is handed
  // over and waited for in one call. 0, or -1 with errno when the wait
  // failed (the orders not answered keep a negative result).
  int Run(BdReadOrder* orders, int count) {
    for (int i = 0; i < count; ++i) orders[i].moved = -ECANCELED;
    for (int first = 0; first < count;) {
      unsigned n = static_cast<unsigned>(count - first) < entries_ ? static_cast<unsigned>(count - first) : entries_;
      unsigned tail = *sqTail_;
      for (unsigned k = 0; k < n; ++k) {
        const BdReadOrder& order = orders[first + static_cast<int>(k)];
        unsigned index = (tail + k) & sqMask_;
        io_uring_sqe* sqe = &sqes_[index];
        std::memset(sqe, 0, sizeof(*sqe));
        sqe->opcode = IORING_OP_READV;
        sqe->fd = order.fd;
        sqe->off = static_cast<uint64_t>(order.offset);
        sqe->addr = reinterpret_cast<uint64_t>(order.segments);
        sqe->len = static_cast<unsigned>(order.count);
        sqe->user_data = static_cast<uint64_t>(first) + k;
        sqArray_[index] = index;
      }
      __atomic_store_n(sqTail_, tail + n, __ATOMIC_RELEASE);
      unsigned toSubmit = n;
      unsigned waiting = n;
      while (waiting > 0) {
        int rc = Enter(fd_, toSubmit, waiting, IORING_ENTER_GETEVENTS);
        if (rc < 0) {
          if (errno == EINTR || errno == EAGAIN || errno == EBUSY) continue;
          // Refused before anything of the turn was handed over (another
          // task than the one that set the ring up, after a fork): nothing
          // is in flight. Past that, a wait on a ring this code set up
          // fails only as above. The ring, which may hold orders not
          // handed over, is not used again.
          int error = errno;
          Release();
          errno = error;
          return -1;
        }
        toSubmit -= static_cast<unsigned>(rc) < toSubmit ? static_cast<unsigned>(rc) : toSubmit;
        unsigned head = *cqHead_;
        unsigned ready = __atomic_load_n(cqTail_, __ATOMIC_ACQUIRE);
        for (; head != ready; ++head) {
          const io_uring_cqe& cqe = cqes_[head & cqMask_];
          if (cqe.user_data < static_cast<uint64_t>(count)) orders[cqe.user_data].moved = cqe.res;
          --waiting;
        }
        __atomic_store_n(cqHead_, head, __ATOMIC_RELEASE);
      }
      first += static_cast<int>(n);
    }
    return 0;
  }

 private:
  int Fail() {
    int error = errno;
    Release();
    errno = error;
    return -1;
  }
  void Release() {
    if (sqes_ != nullptr) ::munmap(sqes_, sqeBytes_);
    if (cq_ != nullptr && cq_ != MAP_FAILED && !single_) ::munmap(cq_, cqBytes_);
    if (sq_ != nullptr && sq_ != MAP_FAILED) ::munmap(sq_, sqBytes_);
    if (fd_ >= 0) ::close(fd_);
    sqes_ = nullptr;
    sq_ = cq_ = nullptr;
    fd_ = -1;
  }

  int fd_ = -1;
  bool single_ = false;
  void* sq_ = nullptr;
  void* cq_ = nullptr;
  size_t sqBytes_ = 0, cqBytes_ = 0, sqeBytes_ = 0;
  io_uring_sqe* sqes_ = nullptr;
  unsigned* sqTail_ = nullptr;
  unsigned* sqArray_ = nullptr;
  unsigned sqMask_ = 0;
  unsigned* cqHead_ = nullptr;
  unsigned* cqTail_ = nullptr;
  unsigned cqMask_ = 0;
  io_uring_cqe* cqes_ = nullptr;
  unsigned entries_ = 0;
};

thread_local Ring tRing;

}  // namespace

int bd::RingRead(BdReadOrder* orders, int count) {
  int refused = gRefused.load(std::memory_order_relaxed);
  if (refused != 0) {
    errno = refused;
    return -1;
  }
  if (tRing.Ready() != 0) {
    int error = errno;
    // A mapping that failed is this thread's trouble; a setup the system
    // refuses is every thread's.
    if (error == ENOSYS || error == EPERM || error == EACCES) gRefused.store(error, std::memory_order_relaxed);
    errno = error;
    return -1;
  }
  if (count <= 0) return 0;
  return tRing.Run(orders, count);
}
