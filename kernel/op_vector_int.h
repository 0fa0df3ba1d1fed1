// The storage of the kernel's operation vectors: the tables of calls through
// which kernel code reaches a component above the kernel, filled by that
// component when it starts. See kernel/README.md ("Layering").
#pragma once

#include <mutex>

namespace pk {

// One operation vector: copied in and out under a mutex, so a call always
// sees a whole vector, also while another thread fills it. A new object has
// every slot empty.
template <typename Vector>
class OpVector {
 public:
  // The vector in force.
  Vector Get() {
    std::lock_guard<std::mutex> guard(mutex_);
    return vector_;
  }
  // Installs a copy of `vector` (null empties every slot) and returns the
  // one in force before.
  Vector Set(const Vector* vector) {
    std::lock_guard<std::mutex> guard(mutex_);
    Vector before = vector_;
    vector_ = vector != nullptr ? *vector : Vector{};
    return before;
  }

 private:
  std::mutex mutex_;
  Vector vector_{};
};

}  // namespace pk
