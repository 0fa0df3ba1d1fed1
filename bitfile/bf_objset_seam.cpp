// The test seam of the backup-set calls: while a test installs a vector,
// the bitfile session and the backup-set calls go to it (the inventory's
// generation tests write sets of their own); an empty vector leaves every
// call to the bitfile layer.
#include <mutex>

#include "bitfile/bf_int.h"

namespace {

std::mutex vectorMutex;
BfObjSetVector installed{};

}  // namespace

namespace bf {

const BfObjSetVector& ObjSetVector() { return installed; }

}  // namespace bf

BfObjSetVector bfSetObjSetVector(const BfObjSetVector* vector) {
  std::lock_guard<std::mutex> guard(vectorMutex);
  BfObjSetVector before = installed;
  installed = vector != nullptr ? *vector : BfObjSetVector{};
  return before;
}
