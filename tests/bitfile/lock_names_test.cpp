// The names of the locks of a logical file, an aggregate and a bitfile: the
// id's high and low word in decimal with a dot between, byte for byte the
// "%u.%u" text that the database server and stored lock requests know.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "bitfile/af_int.h"

namespace {

TEST(LockNames, AreTheIdsWordsInDecimalWithADot) {
  const uint64_t ids[] = {0,
                          1,
                          9,
                          10,
                          0x100000000ull,
                          0x1000000000ull + 99,
                          4294967295ull,
                          0xFFFFFFFF00000000ull,
                          0xFFFFFFFFFFFFFFFFull,
                          (1000000000ull << 32) | 999999999ull,
                          (123ull << 32) | 4000000000ull};
  for (uint64_t id : ids) {
    SCOPED_TRACE(id);
    char expected[32];
    const int n = std::snprintf(expected, sizeof expected, "%u.%u", static_cast<unsigned>(id >> 32),
                                static_cast<unsigned>(id));
    char built[af::kIdKeySize + 2];
    std::memset(built, 'x', sizeof built);
    EXPECT_EQ(af::IdKey(id, built), n);
    EXPECT_EQ(std::string(built), std::string(expected));
    EXPECT_EQ(built[af::kIdKeySize], 'x');  // nothing past the room it asks for
  }
}

}  // namespace
