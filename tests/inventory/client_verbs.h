// The client verbs of a backup transaction laid out field by field, as a
// client node sends them: the agent's inventory batch pairs each with its
// entry. Used by the agent-side inventory tests and the benchmarks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kernel/pk.h"
#include "verb/vb.h"

namespace clientverbs {

// The head of a short verb of a file: its fixed part of `fixed` bytes with
// length, code, file space and network type, then the variable area.
inline std::vector<unsigned char> Head(size_t fixed, unsigned char code, int32_t fsId, const std::string& var) {
  std::vector<unsigned char> v(fixed + var.size(), 0);
  std::copy(var.begin(), var.end(), v.begin() + static_cast<long>(fixed));
  SetTwo(v.data(), static_cast<uint32_t>(v.size()));
  v[2] = code;
  v[3] = 0xA5;
  SetFour(v.data() + 4, static_cast<uint32_t>(fsId));
  v[8] = static_cast<unsigned char>(SmConvertToNetObjType(2));
  return v;
}

// A BackIns verb: file space, network type, names, copy group, class,
// owner, object information, size.
inline std::vector<unsigned char> BackIns(int32_t fsId, const std::string& hl, const std::string& ll,
                                          const std::string& owner, const std::string& info, uint64_t size,
                                          int32_t cgId, int32_t mcId) {
  std::vector<unsigned char> v = Head(43, 0x8D, fsId, hl + ll + owner + info);
  uint32_t at = 0;
  for (auto [offset, text] : {std::pair<int, const std::string*>{9, &hl}, {13, &ll}, {25, &owner}, {29, &info}}) {
    SetTwo(v.data() + offset, at);
    SetTwo(v.data() + offset + 2, static_cast<uint32_t>(text->size()));
    at += static_cast<uint32_t>(text->size());
  }
  SetFour(v.data() + 17, static_cast<uint32_t>(cgId));
  SetFour(v.data() + 21, static_cast<uint32_t>(mcId));
  SetFour(v.data() + 33, static_cast<uint32_t>(size >> 32));
  SetFour(v.data() + 37, static_cast<uint32_t>(size));
  return v;
}

// A BackDel verb: file space, network type, names, copy group.
inline std::vector<unsigned char> BackDel(int32_t fsId, const std::string& hl, const std::string& ll,
                                          int32_t cgId) {
  std::vector<unsigned char> v = Head(21, 0x8C, fsId, hl + ll);
  SetTwo(v.data() + 9, 0);
  SetTwo(v.data() + 11, static_cast<uint32_t>(hl.size()));
  SetTwo(v.data() + 13, static_cast<uint32_t>(hl.size()));
  SetTwo(v.data() + 15, static_cast<uint32_t>(ll.size()));
  SetFour(v.data() + 17, static_cast<uint32_t>(cgId));
  return v;
}

}  // namespace clientverbs
