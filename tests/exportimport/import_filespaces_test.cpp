// The names under which a file space that exists already is imported.
#include <string>

#include <gtest/gtest.h>

#include "exportimport/ex_int.h"
#include "kernel/ps.h"

namespace {

// The explicit length keeps the whole tag even if it holds a zero byte, where a plain C string
// would end.
const std::string kTag(reinterpret_cast<const char*>(UnicodeTag), UNICODE_TAG_LENGTH);

std::string NewName(const std::string& name, int counter) {
  char out[1100];
  int n = XiNewFsName(name.data(), static_cast<int>(name.size()), counter, out, sizeof(out));
  // A negative result becomes a text that no case expects, so a refused name shows up as an
  // ordinary mismatch.
  return n < 0 ? "<none>" : std::string(out, static_cast<size_t>(n));
}

TEST(ImportFileSpaceNames, TheCounterTakesThePlaceOfTheLastCharacters) {
  // HOME with 10 gives up two characters for two digits (HO10), but the first character always
  // stays, so FS with 10 grows to F10.
  struct Case {
    std::string name;
    int counter;
    std::string expected;
  } cases[] = {
      {"HOME", 1, "HOM1"},     {"HOME", 9, "HOM9"},   {"HOME", 10, "HO10"},    {"HOME", 999, "H999"},
      {"HOME", 1000, "H1000"}, {"FS", 1, "F1"},       {"FS", 9, "F9"},         {"FS", 10, "F10"},
      {"A", 1, "A1"},          {"A", 12, "A12"},      {"/home", 2, "/hom2"},
      // UTF-8 names keep their length and their tag.
      {"abc" + kTag, 1, "ab1" + kTag},  {"abc" + kTag, 10, "a10" + kTag},
      {"ab" + kTag, 10, "a10" + kTag},  {"a" + kTag, 5, "a5" + kTag},
  };
  for (const Case& c : cases) {
    // Names repeat across cases, so the counter is needed to tell which one failed.
    SCOPED_TRACE(c.name + " " + std::to_string(c.counter));
    EXPECT_EQ(NewName(c.name, c.counter), c.expected);
  }
}

}  // namespace
