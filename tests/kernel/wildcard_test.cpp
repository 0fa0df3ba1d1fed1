// Tests of wildcard matching: names against encoded patterns (against a
// reference that tries every split, and a pathological pattern bounded by
// steps), the Unicode tag rules, the encoding of the text form, prefix keys
// and path patterns.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/ps.h"
#include "kernel/wildcard.h"

namespace {

// A pattern in text form ("*" and "?") encoded.
std::string P(std::string text) {
  EncodePattern(text.data(), static_cast<int>(text.size()));
  return text;
}

std::string Tagged(const std::string& text) {
  return text + std::string(reinterpret_cast<const char*>(UnicodeTag), UNICODE_TAG_LENGTH);
}

int M(const std::string& name, const std::string& pattern) {
  return Match(name.data(), static_cast<int>(name.size()), pattern.data(), static_cast<int>(pattern.size()));
}

// The definition: every way of splitting the name under each match-any.
bool Reference(const char* n, int nl, const char* p, int pl) {
  if (pl == 0) return nl == 0;
  if (*p == WILDCARD_MATCH_ANY) {
    for (int k = 0; k <= nl; ++k)
      if (Reference(n + k, nl - k, p + 1, pl - 1)) return true;
    return false;
  }
  if (nl == 0) return false;
  if (*p != WILDCARD_MATCH_ONE && *p != *n) return false;
  return Reference(n + 1, nl - 1, p + 1, pl - 1);
}

TEST(WildcardMatch, Vectors) {
  const struct {
    std::string name;
    std::string pattern;  // text form
    int expected;
  } cases[] = {
      {"", "*", 1},
      {"", "?", 0},
      {"", "", 1},
      {"a", "", 0},
      {"ab", "a*b", 1},
      {"axxb", "a*b", 1},
      {"axxbc", "a*b", 0},
      {"axxb", "a**b", 1},
      {"axxbc", "a***b", 0},
      {"ABC", "abc", 0},
      {"abc", "abc", 1},
      {"abc", "a?c", 1},
      {"ac", "a?c", 0},
      {"aab", "*ab", 1},
      {"abab", "*ab", 1},
      {"abac", "*ab", 0},
      {"aXbYbZc", "a*b*c", 1},
      {"aXbYbZ", "a*b*c", 0},
      {"ab", "a*?b", 0},
      {"axb", "a*?b", 1},
      {"x", "?*", 1},
      {"", "?*", 0},
      {"OPTION.NAME", "OPT*NAME", 1},
      {"MAXSESSIONS", "MAX*S", 1},
      {"MAXSESSIONS", "*SESSION", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(M(c.name, P(c.pattern)), c.expected) << "'" << c.name << "' against '" << c.pattern << "'";
  }
  // Bytes are bytes: a zero byte inside a name is matched like any other.
  EXPECT_EQ(M(std::string("a\0b", 3), P("a?b")), 1);
  EXPECT_EQ(M(std::string("a\0b", 3), std::string("a\0b", 3)), 1);
  EXPECT_EQ(M(std::string("a\0c", 3), std::string("a\0b", 3)), 0);
}

// Same answers as trying every split, on every short name and pattern over
// a small alphabet.
TEST(WildcardMatch, AgreesWithTryingEverySplit) {
  const char alphabet[] = {'a', 'b', WILDCARD_MATCH_ANY, WILDCARD_MATCH_ONE};
  std::vector<std::string> patterns = {""};
  for (int length = 1; length <= 5; ++length) {
    std::vector<std::string> longer;
    for (const std::string& p : patterns)
      if (static_cast<int>(p.size()) == length - 1)
        for (char c : alphabet) longer.push_back(p + c);
    patterns.insert(patterns.end(), longer.begin(), longer.end());
  }
  std::vector<std::string> names = {""};
  for (int length = 1; length <= 6; ++length) {
    std::vector<std::string> longer;
    for (const std::string& n : names)
      if (static_cast<int>(n.size()) == length - 1)
        for (char c : {'a', 'b'}) longer.push_back(n + c);
    names.insert(names.end(), longer.begin(), longer.end());
  }
  int compared = 0;
  for (const std::string& p : patterns) {
    for (const std::string& n : names) {
      const bool expected = Reference(n.data(), static_cast<int>(n.size()), p.data(), static_cast<int>(p.size()));
      ASSERT_EQ(M(n, p), expected ? 1 : 0) << "name '" << n << "' pattern of " << p.size() << " bytes";
      ++compared;
    }
  }
  EXPECT_GT(compared, 100000);
}

// A client's pattern of many match-any bytes against a long name: the work
// grows with the product of the lengths, not exponentially.
TEST(WildcardMatch, PathologicalPatternIsBoundedBySteps) {
  std::string pattern;
  for (int i = 0; i < 40; ++i) pattern += "*a";
  pattern += "*b";
  pattern = P(pattern);
  const std::string name(5000, 'a');
  EXPECT_EQ(M(name, pattern), 0);
  const int64_t bound = static_cast<int64_t>(name.size() + 1) * static_cast<int64_t>(pattern.size() + 2);
  EXPECT_GT(wildcard::LastMatchSteps(), 0);
  EXPECT_LE(wildcard::LastMatchSteps(), bound);
  EXPECT_EQ(M(name + "b", pattern), 1);
  EXPECT_LE(wildcard::LastMatchSteps(), bound + static_cast<int64_t>(pattern.size()) + 2);
}

TEST(WildcardMatch, UnicodeTagRules) {
  const std::string matchAnyUnicode = Tagged(std::string(1, WILDCARD_MATCH_ANY));
  ASSERT_EQ(matchAnyUnicode.size(), 9u);
  EXPECT_EQ(isUnicodeMatchAnyPattern(matchAnyUnicode.data(), 9), 1);
  EXPECT_EQ(isUnicodeMatchAnyPattern(matchAnyUnicode.data(), 8), 0);
  EXPECT_EQ(isUnicodeMatchAnyPattern(Tagged(P("**")).data(), 10), 0);
  EXPECT_EQ(isUnicodeMatchAnyPattern(P("*").data(), 1), 0);

  const struct {
    std::string name;
    std::string pattern;
    int expected;
  } cases[] = {
      {Tagged("file"), matchAnyUnicode, 1},
      {"file", matchAnyUnicode, 1},           // that pattern matches every name
      {Tagged("file"), P("*"), 0},            // the same pattern without the tag
      {"file", Tagged(P("f*")), 0},           // a Unicode pattern needs a Unicode name
      {Tagged("file"), Tagged(P("f?le")), 1}, // both tags are left out
      {Tagged("file"), Tagged(P("f?l")), 0},
      {Tagged(""), Tagged(""), 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(M(c.name, c.pattern), c.expected) << c.name.size() << "/" << c.pattern.size();
  }
}

TEST(WildcardEncode, StarAndQuestionMarkBecomeTheWildcardBytes) {
  std::string text = "a*b?c*";
  EXPECT_EQ(EncodePattern(text.data(), static_cast<int>(text.size())), 0);
  EXPECT_EQ(text, std::string("a\x18" "b\x19" "c\x18"));
  // A Unicode text is refused and left as it was.
  std::string tagged = Tagged("a*b");
  const std::string before = tagged;
  EXPECT_EQ(EncodePattern(tagged.data(), static_cast<int>(tagged.size())), 1);
  EXPECT_EQ(tagged, before);
  EXPECT_EQ(EncodePattern(nullptr, 0), 0);
}

TEST(WildcardPrefix, MaxPrefixCountsTheLiteralBytes) {
  const struct {
    std::string pattern;
    int expected;
  } cases[] = {
      {"ab*", 2}, {"abc", 3}, {"*ab", -1}, {"?ab", -1}, {"", 0}, {"a?b*", 1},
  };
  for (const auto& c : cases) {
    const std::string p = P(c.pattern);
    EXPECT_EQ(MaxPrefix(p.data(), static_cast<int>(p.size())), c.expected) << c.pattern;
  }
}

TEST(WildcardPrefix, TestPrefixGivesTheSearchKey) {
  const struct {
    std::string pattern;
    int keyLength;
    int rc;
    int prefix;
    std::string key;  // the first keyLength bytes of keyOut ('.' untouched)
  } cases[] = {
      {"ab*", 8, WILDCARD_PREFIX, 2, "ab\xFF\xFF\xFF\xFF\xFF\xFF"},
      {"ab", 8, WILDCARD_EXACT_KEY, 2, "ab......"},
      {"*ab", 8, WILDCARD_NO_PREFIX, 0, "........"},
      {"abcdef?", 3, WILDCARD_PREFIX, 6, "abc"},  // cut at the key length
      {"abcdef", 3, WILDCARD_EXACT_KEY, 6, "abc"},
  };
  for (const auto& c : cases) {
    const std::string p = P(c.pattern);
    std::string key(16, '.');
    int prefix = -7;
    EXPECT_EQ(TestPrefix(p.data(), static_cast<int>(p.size()), c.keyLength, &prefix, key.data()), c.rc)
        << c.pattern;
    EXPECT_EQ(prefix, c.prefix) << c.pattern;
    EXPECT_EQ(key.substr(0, c.keyLength), c.key) << c.pattern;
    EXPECT_EQ(key.substr(c.keyLength), std::string(16 - c.keyLength, '.')) << c.pattern << ": written past the key";
  }
}

// ---------------------------------------------------------------------------
// Path patterns
// ---------------------------------------------------------------------------

struct PathCase {
  std::string directory;
  std::string fileName;
  int topDir;  // MatchTopDir
  int path;    // MatchPath with "/"
};

void CheckPaths(const std::string& pattern, const std::vector<PathCase>& cases) {
  for (const PathCase& c : cases) {
    const int d = static_cast<int>(c.directory.size());
    const int f = static_cast<int>(c.fileName.size());
    const int p = static_cast<int>(pattern.size());
    EXPECT_EQ(MatchTopDir(c.directory.data(), d, c.fileName.data(), f, pattern.data(), p), c.topDir)
        << "top dir (" << c.directory << ", " << c.fileName << ")";
    EXPECT_EQ(MatchPath(c.directory.data(), d, c.fileName.data(), f, pattern.data(), p, '/'), c.path)
        << "path (" << c.directory << ", " << c.fileName << ")";
  }
}

TEST(WildcardPath, DirectoriesOnThePathOfThePattern) {
  CheckPaths(P("/a/b/c/*"), {
                                {"/a/b/", "c", 1, 1},
                                {"/a/", "b", 0, 1},
                                {"/", "a", 0, 1},
                                {"/a/b/c/", "x", 0, 0},
                                {"/x/", "b", 0, 0},
                                {"/a/", "c", 0, 0},
                                {"", "", 0, 0},
                            });
  // Wildcards in the directories of the pattern.
  CheckPaths(P("/a/*/c/f?le"), {
                                   {"/a/xyz/", "c", 1, 1},
                                   {"/a/", "xyz", 0, 1},
                                   {"/b/", "xyz", 0, 0},
                               });
}

TEST(WildcardPath, ShortPatternsAndPatternsWithoutASeparator) {
  // A pattern of at most 2 bytes with an empty file name is matched whole.
  CheckPaths(P("/*"), {
                          {"/anything", "", 1, 1},
                          {"/", "x", 1, 1},
                          {"x", "", 0, 0},
                      });
  CheckPaths(P("abc"), {{"", "abc", 0, 0}, {"abc", "", 0, 0}});
  CheckPaths(P("*abc"), {{"", "abc", 0, 0}});  // begins with match-any, no separator
  CheckPaths(P("*/b/c"), {{"x/", "b", 1, 1}, {"", "x", 0, 0}});
  // A pattern longer than the work copy matches nothing.
  const std::string longPattern = "/" + std::string(WILDCARD_PATH_MAX, 'a') + "/x";
  CheckPaths(longPattern, {{"/", std::string(WILDCARD_PATH_MAX, 'a'), 0, 0}});
}

TEST(WildcardPath, BackslashSeparators) {
  const std::string pattern = P("\\a\\b\\*");
  const std::string dir = "\\a\\";
  EXPECT_EQ(MatchTopDir(dir.data(), 3, "b", 1, pattern.data(), static_cast<int>(pattern.size())), 1);
  EXPECT_EQ(MatchPath(dir.data(), 3, "b", 1, pattern.data(), static_cast<int>(pattern.size()), '\\'), 1);
  EXPECT_EQ(MatchPath("\\", 1, "a", 1, pattern.data(), static_cast<int>(pattern.size()), '\\'), 1);
  EXPECT_EQ(MatchPath(dir.data(), 3, "b", 1, pattern.data(), static_cast<int>(pattern.size()), '/'), 0);
}

// A Unicode pattern's directories and file names carry the tag.
TEST(WildcardPath, UnicodePatternsMatchTaggedParts) {
  CheckPaths(Tagged(P("/a/b/*")), {
                                      {Tagged("/a/"), Tagged("b"), 1, 1},
                                      {Tagged("/"), Tagged("a"), 0, 1},
                                      {"/a/", "b", 0, 0},
                                  });
}

}  // namespace
