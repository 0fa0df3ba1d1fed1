// Fuzz target of the readers of the legacy client protocol and of the
// remote-operation lists: each input is taken as a received verb (its text
// fields read with their bounds, the corrnames and wildcards converted) and
// as a server-free disk list and extent list. A read past the block is a
// sanitizer report.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "node/legacy_int.h"
#include "node/remote_int.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<unsigned char> block(data, data + size);
  // As a verb: the 2-byte length must be the block's, as the verb reader
  // guarantees.
  if (block.size() >= 4 && block.size() < 65536) {
    block[0] = static_cast<unsigned char>(block.size() >> 8);
    block[1] = static_cast<unsigned char>(block.size());
    block[2] = block[2] == 8 ? 9 : block[2];
    for (uint32_t pair = 4; pair + 4 <= 60; pair += 4) {
      for (uint32_t area : {16u, 17u, 21u, 27u, 30u, 41u, 58u}) {
        const unsigned char* field = nullptr;
        uint32_t n = 0;
        if (!node::ZeltField(block.data(), pair, area, 1024, &field, &n) || field == nullptr) continue;
        std::vector<unsigned char> copy(field, field + n);
        node::CvtFromZeltMatchChars(copy.data(), static_cast<int>(copy.size()));
        node::CvtToZeltMatchChars(copy.data(), static_cast<int>(copy.size()));
        int32_t id = node::Convert2FsId(copy.data(), static_cast<int>(copy.size() > 2 ? 2 : copy.size()));
        unsigned char corrname[2];
        node::Convert2Corrname(id, corrname, 2);
      }
    }
  }
  node::SfDiskList disks;
  node::ParseDiskList(data, static_cast<uint32_t>(size), &disks);
  node::SfExtent extents[64];
  node::ParseExtents(data, static_cast<uint32_t>(size), extents, 64);
  return 0;
}
