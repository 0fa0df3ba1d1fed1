// The storage of the kernel's operation vectors: the tables of calls through
// which kernel code reaches a component above the kernel, filled by that
// component when it starts. See kernel/README.md ("Layering").
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <type_traits>

namespace pk {

// One operation vector (a record of function pointers). Its slots are kept
// as atomic words, so a call reads the vector without a lock: the take-down
// ends threads wherever they are, and a lock held by one of them would stop
// every later message. Filling is serialised by a mutex; a call made while
// the vector is being filled sees each slot either before or after. A new
// object has every slot empty.
template <typename Vector>
class OpVector {
  static_assert(std::is_trivially_copyable_v<Vector> && sizeof(Vector) % sizeof(uintptr_t) == 0,
                "an operation vector is a record of pointers");
  static constexpr size_t kWords = sizeof(Vector) / sizeof(uintptr_t);

 public:
  // The vector in force.
  Vector Get() const {
    uintptr_t words[kWords];
    for (size_t i = 0; i < kWords; ++i) words[i] = words_[i].load(std::memory_order_acquire);
    Vector vector;
    std::memcpy(&vector, words, sizeof(vector));
    return vector;
  }
  // The vector in force with each empty slot taken from `answers`.
  Vector GetFilled(const Vector& answers) const {
    uintptr_t words[kWords];
    uintptr_t fill[kWords];
    std::memcpy(fill, &answers, sizeof(answers));
    for (size_t i = 0; i < kWords; ++i) {
      words[i] = words_[i].load(std::memory_order_acquire);
      if (words[i] == 0) words[i] = fill[i];
    }
    Vector vector;
    std::memcpy(&vector, words, sizeof(vector));
    return vector;
  }
  // One slot of the vector in force, read alone: `offset` is the slot's
  // offset in the record (offsetof).
  template <typename Slot>
  Slot GetSlot(size_t offset) const {
    static_assert(sizeof(Slot) == sizeof(uintptr_t), "a slot is one word");
    const uintptr_t word = words_[offset / sizeof(uintptr_t)].load(std::memory_order_acquire);
    Slot slot;
    std::memcpy(&slot, &word, sizeof(slot));
    return slot;
  }
  // Installs a copy of `vector` (null empties every slot) and returns the
  // one in force before.
  Vector Set(const Vector* vector) {
    std::lock_guard<std::mutex> guard(mutex_);
    Vector before = Get();
    const Vector next = vector != nullptr ? *vector : Vector{};
    uintptr_t words[kWords];
    std::memcpy(words, &next, sizeof(next));
    for (size_t i = 0; i < kWords; ++i) words_[i].store(words[i], std::memory_order_release);
    return before;
  }

 private:
  std::mutex mutex_;
  std::atomic<uintptr_t> words_[kWords]{};
};

}  // namespace pk
