// pkWipe: the program's one routine for overwriting secrets. It lives in a
// file of its own and ends with a compiler barrier over the buffer, so that
// neither a call into it nor its stores can be dropped as dead.
#include <cstring>

#include "kernel/pk.h"

void pkWipe(void* address, size_t length, unsigned char fill) {
  if (address == nullptr || length == 0) return;
  std::memset(address, fill, length);
  // The barrier tells the compiler that the bytes may be read here.
  __asm__ __volatile__("" : : "r"(address) : "memory");
}
