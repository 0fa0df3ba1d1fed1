// The bytes of a database backup's FILE volumes as the tests read them: a
// volume header of 32 bytes ("DICI"), then records of a 276-byte header
// ("CIBD"), their data and a 4-byte check value; integers little-endian.
#pragma once

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace dbbtest {

inline uint32_t Le16(const std::string& b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8;
}

inline uint32_t Le32(const std::string& b, size_t at) {
  return Le16(b, at) | Le16(b, at + 2) << 16;
}

// The file of a FILE volume: the device layer keeps the name's last part in
// one case on disk.
inline std::string VolumeFile(const std::string& name) {
  if (std::filesystem::exists(name)) return name;
  std::string lower = name;
  for (size_t i = lower.rfind('/') + 1; i < lower.size(); ++i) lower[i] = static_cast<char>(std::tolower(lower[i]));
  return lower;
}

// One record of a volume: its type, data length, entry count and where its
// header begins (its data 276 bytes further on).
struct StreamRecord {
  int type;
  uint32_t length, count;
  size_t at;
};

// Calls `each` for every whole record after the volume header, in order:
// the number of records walked (0 without a volume header).
inline int ForEachRecord(const std::string& b, const std::function<void(const StreamRecord&)>& each) {
  size_t at = b.find("DICI");
  if (at == std::string::npos) return 0;
  at += 32;
  int records = 0;
  while (at + 276 <= b.size() && b.compare(at, 4, "CIBD") == 0) {
    const StreamRecord r{static_cast<unsigned char>(b[at + 7]), Le32(b, at + 8), Le32(b, at + 16), at};
    if (at + 276 + r.length + 4 > b.size()) break;
    each(r);
    ++records;
    at += 276 + r.length + 4;
  }
  return records;
}

}  // namespace dbbtest
