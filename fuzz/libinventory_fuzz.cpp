// Fuzz target of the library-inventory lines of the device configuration
// file: each input is one line, read by the SCSI library type through the
// media-management dispatcher (the type word taken from the line) and by
// the library type directly; the kept entries are dropped after each input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "library/mm.h"
#include "library/mm_int.h"
#include "library/scsi_int.h"

namespace {

bool InitOnce() {
  if (!FuzzInitKernel()) return false;
  return MmsInitPart1(1) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = InitOnce();
  if (!ready) return 0;
  const std::string line(reinterpret_cast<const char*>(data), size);
  const char* text = line.c_str();  // a line stops at its first zero byte, as the reader's do
  (void)ScsiReadLibInventory(text, MMS_LIBTYPE_SCSI);
  // The type word as the device configuration reader passes it: the third word.
  std::string word;
  size_t at = 0;
  for (int n = 0; n < 3 && at < line.size(); ++n) {
    while (at < line.size() && line[at] == ' ') ++at;
    size_t end = at;
    while (end < line.size() && line[end] != ' ' && line[end] != '\0') ++end;
    if (n == 2) word = line.substr(at, end - at);
    at = end;
  }
  (void)MmsReadLibInventory(text, word.c_str());
  mm::scsi::ClearDevconfigInv();
  return 0;
}
