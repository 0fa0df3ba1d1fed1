// The client's archive verbs as the inventory tests lay them out: a short
// verb's fixed part, then its texts.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kernel/pk.h"

namespace archverbs {

// A short client verb: its fixed part of `fixed` bytes, then the texts one
// after another, each named at its offset of the fixed part.
inline std::vector<unsigned char> Verb(unsigned char code, size_t fixed,
                                       const std::vector<std::pair<int, std::string>>& texts) {
  std::vector<unsigned char> v(fixed, 0);
  uint32_t at = 0;
  for (const auto& [offset, text] : texts) {
    SetTwo(v.data() + offset, at);
    SetTwo(v.data() + offset + 2, static_cast<uint32_t>(text.size()));
    v.insert(v.end(), text.begin(), text.end());
    at += static_cast<uint32_t>(text.size());
  }
  SetTwo(v.data(), static_cast<uint32_t>(v.size()));
  v[2] = code;
  v[3] = 0xA5;
  return v;
}

}  // namespace archverbs
