// String, token and list utilities: abbreviation and comparisons, the
// cursor tokenisers, character classes, string lists and pair lists in their
// blocks, the generator, the running statistic, megabytes and the product
// information file.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "tests/support/process.h"

namespace {

// ---------------------------------------------------------------------------
// Abbreviation and comparison
// ---------------------------------------------------------------------------

TEST(Abbrev, Table) {
  struct Case {
    const char* word;
    const char* keyword;
    int minimum;
    int expected;
  } cases[] = {
      {"Q", "QUERY", 1, 1},      {"QU", "QUERY", 1, 1},      {"QUERY", "QUERY", 1, 1},
      {"QUERYX", "QUERY", 1, 0}, {"QU", "QUERY", 3, 0},      {"QUE", "QUERY", 3, 1},
      {"", "QUERY", 0, 0},       {"", "QUERY", 1, 0},        {"QUERY", "QUERY", 5, 1},
      {"QUERY", "QUERY", 0, 1},  {"qu", "QUERY", 1, 0},      {"QX", "QUERY", 1, 0},
      {"R", "QUERY", 1, 0},      {"QUERZ", "QUERY", 1, 0},   {nullptr, "QUERY", 1, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Abbrev(c.word, c.keyword, c.minimum), c.expected)
        << (c.word ? c.word : "(null)") << " " << c.keyword << " " << c.minimum;
  }
}

TEST(Compare, StrCmpNoCase) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  } cases[] = {
      {"abc", "ABC", 0}, {"abc", "abd", -1}, {"b", "A", 1},   {"ab", "abc", -1}, {"abc", "ab", 1},
      {"", "", 0},       {"", "a", -1},      {"[", "a", 1},   // "a" counts as "A", which is below "["
      {"\x80", "a", -1},                                      // characters compare as signed bytes
  };
  for (const Case& c : cases) EXPECT_EQ(StrCmpNoCase(c.a, c.b), c.expected) << c.a << " / " << c.b;
}

TEST(Compare, CompareNstr) {
  struct Case {
    const char* a;
    int lengthA;
    const char* b;
    int lengthB;
    int expected;
  } cases[] = {
      {"abc", 3, "abd", 3, -1}, {"abc", 3, "abc", 3, 0}, {"ab", 2, "abc", 3, -1}, {"abc", 3, "ab", 2, 1},
      {"abz", 3, "abcd", 4, 1}, {"abX", 2, "abY", 2, 0}, {"", 0, "a", 1, -1},     {"\xff", 1, "a", 1, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareNstr(c.a, c.lengthA, c.b, c.lengthB), c.expected) << c.a << " / " << c.b;
  }
}

TEST(Compare, HexCmp) {
  struct Case {
    const char* a;
    const char* b;
    int length;
    int expected;
  } cases[] = {
      {"1a", "1A", 2, 0}, {"0f", "10", 2, -1}, {"g0", "f0", 2, 1}, {"ab", "ac", 1, 0}, {"9", "a", 1, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(HexCmp(c.a, c.b, c.length), c.expected) << c.a << " / " << c.b;
}

// ---------------------------------------------------------------------------
// Tokens and list items
// ---------------------------------------------------------------------------

TEST(Tokens, GetTokenWalksBlankDelimitedWords) {
  char text[] = "  alpha  beta\tgamma  ";
  char* cursor = text;
  char out[32];
  EXPECT_STREQ(GetToken(&cursor, out), "alpha");
  EXPECT_EQ(*cursor, ' ');  // left on the blank after the token
  EXPECT_STREQ(GetToken(&cursor, out), "beta");
  EXPECT_STREQ(GetQuotedToken(&cursor, out), "gamma");
  EXPECT_STREQ(GetToken(&cursor, out), "");
  EXPECT_STREQ(GetToken(&cursor, out), "");
}

TEST(Tokens, GetLTokenCopiesAtMostItsMaximum) {
  char text[] = "abcdef gh";
  char* cursor = text;
  char out[8];
  EXPECT_STREQ(GetLToken(&cursor, out, 3), "abc");
  EXPECT_STREQ(cursor, "def gh");  // just after the last character copied
  EXPECT_STREQ(GetLToken(&cursor, out, 3), "def");
  EXPECT_STREQ(GetLToken(&cursor, out, 3), "gh");
  EXPECT_STREQ(GetLToken(&cursor, out, 3), "");
}

std::vector<std::string> AllStringTokens(std::string text, const char* delimiters) {
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back('\0');
  StringTokenState state{buffer.data()};
  std::vector<std::string> tokens;
  for (int guard = 0; guard < 20; ++guard) {
    char* token = StringToken(&state, delimiters);
    if (token == nullptr) break;
    tokens.emplace_back(token);
  }
  return tokens;
}

TEST(Tokens, StringToken) {
  using V = std::vector<std::string>;
  EXPECT_EQ(AllStringTokens("a,b,,c", ","), (V{"a", "b", "", "c"}));
  EXPECT_EQ(AllStringTokens(",x", ","), (V{"", "x"}));
  EXPECT_EQ(AllStringTokens("a b;c", " ;"), (V{"a", "b", "c"}));
  EXPECT_EQ(AllStringTokens("a,", ","), (V{"a"}));
  EXPECT_EQ(AllStringTokens("", ","), V{});
  // Without delimiters the text is ended where it stands.
  EXPECT_EQ(AllStringTokens("abc", nullptr), (V{""}));
  EXPECT_EQ(StringToken(nullptr, ","), nullptr);
  StringTokenState empty{nullptr};
  EXPECT_EQ(StringToken(&empty, ","), nullptr);
}

std::vector<std::string> AllListItems(std::string text, bool quoted = false) {
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back('\0');
  char* cursor = buffer.data();
  char out[64];
  std::vector<std::string> items;
  for (int guard = 0; guard < 20; ++guard) {
    char* item = quoted ? GetQuotedListItem(&cursor, out) : GetListItem(&cursor, out);
    if (item == nullptr) break;
    items.emplace_back(item);
  }
  return items;
}

TEST(Tokens, GetListItem) {
  using V = std::vector<std::string>;
  EXPECT_EQ(AllListItems("a, ,c"), (V{"a", "", "c"}));
  EXPECT_EQ(AllListItems("  x  ,y"), (V{"x", "y"}));
  EXPECT_EQ(AllListItems(",a"), (V{"", "a"}));
  EXPECT_EQ(AllListItems("a,,b"), (V{"a", "", "b"}));
  EXPECT_EQ(AllListItems("a,"), (V{"a"}));
  EXPECT_EQ(AllListItems(""), V{});
  EXPECT_EQ(AllListItems(" p q , r ", true), (V{"p q", "r"}));
}

TEST(Tokens, StripWhiteSpace) {
  struct Case {
    const char* in;
    const char* expected;
  } cases[] = {{"  x  ", "x"}, {"x   ", "x"}, {"\t x", "x"}, {"", ""}, {"   ", ""}, {" a b ", "a b"}};
  for (const Case& c : cases) {
    char out[32];
    EXPECT_STREQ(StripWhiteSpace(out, c.in), c.expected) << "[" << c.in << "]";
    char inPlace[32];
    std::strcpy(inPlace, c.in);
    EXPECT_STREQ(StripWhiteSpace(inPlace, inPlace), c.expected) << "[" << c.in << "] in place";
  }
}

TEST(Tokens, QuotingCopiesUnchanged) {
  char out[16];
  EXPECT_STREQ(EnquoteString(out, "a \"b\""), "a \"b\"");
  EXPECT_STREQ(DequoteString(out, "'x'"), "'x'");
}

// ---------------------------------------------------------------------------
// Character classes and case
// ---------------------------------------------------------------------------

TEST(CharacterClasses, Table) {
  struct Case {
    int (*test)(const char*);
    const char* name;
    const char* text;
    int expected;
  } cases[] = {
      {IsNumericStr, "numeric", "0123", 1},        {IsNumericStr, "numeric", "", 0},
      {IsNumericStr, "numeric", "12a", 0},         {IsNumericStr, "numeric", "-1", 0},
      {IsAlphaNumericStr, "alnum", "A&B", 1},      {IsAlphaNumericStr, "alnum", "aB", 0},
      {IsAlphaNumericStr, "alnum", "AZ09_.-+&", 1}, {IsAlphaNumericStr, "alnum", "A B", 0},
      {IsAlphaNumericStr, "alnum", "", 0},         {IsHexStr, "hex", "09afAF", 1},
      {IsHexStr, "hex", "0g", 0},                  {IsHexStr, "hex", "", 0},
      {IsValidPrefix, "prefix", "ABC.D12", 1},     {IsValidPrefix, "prefix", "1AB", 0},
      {IsValidPrefix, "prefix", "AB..C", 0},       {IsValidPrefix, "prefix", "ABCDEFGHI", 0},
      {IsValidPrefix, "prefix", "ABCDEFGH", 1},    {IsValidPrefix, "prefix", "", 0},
      {IsValidPrefix, "prefix", "#@$-", 1},        {IsValidPrefix, "prefix", "AB.", 0},
      {IsValidPrefix, "prefix", ".AB", 0},         {IsValidPrefix, "prefix", "ab", 0},
      {IsValidPrefix, "prefix", "A-B.C#", 1},      {IsValidPrefix, "prefix", "-AB", 0},
      {IsValidPrefix, "prefix", "A.B.C.D", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(c.test(c.text), c.expected) << c.name << " [" << c.text << "]";
  EXPECT_EQ(IsNumericStr(nullptr), 0);
  EXPECT_EQ(IsValidPrefix(nullptr), 0);
}

TEST(CharacterClasses, Hex2Int) {
  struct Case {
    const char* text;
    uint32_t expected;
  } cases[] = {
      {"1f", 31u},          {"1F", 31u},         {"g", 4294967295u},         {"", 4294967295u},
      {"12g4", 4294967295u}, {"FFFFFFFF", 4294967295u}, {"DEADbeef", 0xDEADBEEFu}, {"00000000ff", 255u},
      {"100000000", 4294967295u},  // beyond 32 bits
  };
  for (const Case& c : cases) EXPECT_EQ(Hex2Int(c.text), c.expected) << c.text;
  EXPECT_EQ(Hex2Int(nullptr), 4294967295u);
}

TEST(Case, StrUpperAndLower) {
  char text[] = "abc Def 9_z";
  EXPECT_STREQ(StrUpper(text), "ABC DEF 9_Z");
  EXPECT_STREQ(StrLower(text), "abc def 9_z");
  EXPECT_EQ(StrUpper(nullptr), nullptr);
}

TEST(Case, MemUpperPassesOverZeros) {
  char bytes[] = {'a', 'b', '\0', 'c', 'd', 'e'};
  MemUpper(bytes, 5);
  EXPECT_EQ(std::string(bytes, 6), std::string("AB\0CDe", 6));
  MemLower(bytes, 6);
  EXPECT_EQ(std::string(bytes, 6), std::string("ab\0cde", 6));
}

// ---------------------------------------------------------------------------
// String lists
// ---------------------------------------------------------------------------

std::vector<std::string> Entries(slist list) {
  std::vector<std::string> texts;
  for (size_t i = 0; list != nullptr && list[i] != nullptr; ++i) texts.emplace_back(list[i]);
  return texts;
}

// A list freed at the end of a test.
struct ListHolder {
  slist list = nullptr;
  ~ListHolder() {
    if (list != nullptr) PK_FREE(list);
  }
};

TEST(StringList, AddToNullCreatesOne) {
  ListHolder h;
  h.list = AddString("first", nullptr);
  ASSERT_NE(h.list, nullptr);
  EXPECT_EQ(Entries(h.list), std::vector<std::string>{"first"});
  EXPECT_EQ(AddString(nullptr, h.list), h.list);  // a null text changes nothing
  EXPECT_EQ(AddString(nullptr, nullptr), nullptr);
}

TEST(StringList, GrowsAndKeepsOrder) {
  ListHolder h;
  std::vector<std::string> expected;
  bool moved = false;
  for (int i = 0; i < 30; ++i) {
    char text[16];
    std::snprintf(text, sizeof text, "text%06d", i);  // 10 characters
    slist before = h.list;
    h.list = AddString(text, h.list);
    ASSERT_NE(h.list, nullptr);
    if (before != nullptr && before != h.list) moved = true;
    expected.emplace_back(text);
  }
  EXPECT_TRUE(moved);
  EXPECT_EQ(Entries(h.list), expected);
  // Texts much longer than the ones before still fit after growing.
  std::string longText(500, 'L');
  h.list = AddString(longText.c_str(), h.list);
  ASSERT_NE(h.list, nullptr);
  expected.push_back(longText);
  EXPECT_EQ(Entries(h.list), expected);
}

TEST(StringList, IntValuesSurviveGrowth) {
  ListHolder h;
  for (int i = 0; i < 60; ++i) {
    h.list = AddStringInt(("fs" + std::to_string(i)).c_str(), i * 7 - 100, h.list);
    ASSERT_NE(h.list, nullptr);
  }
  for (int i = 0; i < 60; ++i) {
    EXPECT_EQ(std::string(h.list[i]), "fs" + std::to_string(i));
    EXPECT_EQ(GetStringIntItem(h.list[i]), i * 7 - 100);
  }
}

TEST(StringList, AddAfterSortKeepsEveryText) {
  // After sorting, the last entry is no longer the lowest text in the block;
  // a new text must still go below the lowest one.
  ListHolder h;
  for (const char* t : {"cccc", "bbbb", "aaaa"}) h.list = AddString(t, h.list);
  SortStringList(h.list);
  EXPECT_EQ(Entries(h.list), (std::vector<std::string>{"aaaa", "bbbb", "cccc"}));
  std::vector<std::string> expected = {"aaaa", "bbbb", "cccc"};
  for (int i = 0; i < 40; ++i) {
    std::string t = "d" + std::to_string(i);
    h.list = AddString(t.c_str(), h.list);
    ASSERT_NE(h.list, nullptr);
    expected.push_back(t);
    ASSERT_EQ(Entries(h.list), expected) << "after adding " << t;
  }
}

TEST(StringList, HundredThousandEntriesInOrder) {
  // Built one append at a time, with and without values; two lists grown in
  // turn share nothing; a list shortened in place (its dropped slots
  // cleared) and sorted takes further texts after its last one.
  constexpr int kCount = 100000;
  ListHolder plain, valued;
  for (int i = 0; i < kCount; ++i) {
    std::string text = "node" + std::to_string(i);
    plain.list = AddString(text.c_str(), plain.list);
    ASSERT_NE(plain.list, nullptr);
    valued.list = AddStringInt(text.c_str(), i * 3, valued.list);
    ASSERT_NE(valued.list, nullptr);
  }
  for (int i = 0; i < kCount; ++i) {
    std::string text = "node" + std::to_string(i);
    ASSERT_EQ(std::string(plain.list[i]), text) << i;
    ASSERT_EQ(std::string(valued.list[i]), text) << i;
    ASSERT_EQ(GetStringIntItem(valued.list[i]), i * 3) << i;
  }
  EXPECT_EQ(plain.list[kCount], nullptr);
  EXPECT_EQ(valued.list[kCount], nullptr);

  for (int i = 10; plain.list[i] != nullptr; ++i) plain.list[i] = nullptr;
  SortStringList(plain.list);  // node0, node1, node10, ... node9 by bytes
  std::vector<std::string> expected = Entries(plain.list);
  ASSERT_EQ(expected.size(), 10u);
  for (int i = 0; i < 50; ++i) {
    std::string text = "tail" + std::to_string(i);
    plain.list = AddString(text.c_str(), plain.list);
    ASSERT_NE(plain.list, nullptr);
    expected.push_back(text);
  }
  EXPECT_EQ(Entries(plain.list), expected);
}

TEST(StringList, SortAndFind) {
  ListHolder h;
  for (const char* t : {"pear", "Apple", "fig", "apple", "fig"}) h.list = AddString(t, h.list);
  EXPECT_EQ(IsStringInList("fig", h.list), 2);  // the first equal text
  EXPECT_EQ(IsStringInList("FIG", h.list), -1);
  EXPECT_EQ(IsStringInList(nullptr, h.list), -1);
  EXPECT_EQ(IsStringInList("fig", nullptr), -1);
  SortStringList(h.list);
  EXPECT_EQ(Entries(h.list), (std::vector<std::string>{"Apple", "apple", "fig", "fig", "pear"}));
  SortStringList(nullptr);
}

TEST(StringList, DelString) {
  ListHolder h;
  for (const char* t : {"a", "b", "a", "c"}) h.list = AddString(t, h.list);
  h.list = DelString("a", h.list);
  EXPECT_EQ(Entries(h.list), (std::vector<std::string>{"b", "a", "c"}));
  slist same = h.list;
  EXPECT_EQ(DelString("zz", h.list), same);  // absent: unchanged
  EXPECT_EQ(DelString(nullptr, h.list), same);
  EXPECT_EQ(DelString("a", nullptr), nullptr);
  for (const char* t : {"b", "a"}) h.list = DelString(t, h.list);
  EXPECT_EQ(Entries(h.list), std::vector<std::string>{"c"});
  h.list = DelString("c", h.list);  // the last text: no list remains
  EXPECT_EQ(h.list, nullptr);
}

TEST(StringList, ExtendList) {
  auto* old4 = static_cast<int32_t*>(PK_ALLOC(3 * sizeof(int32_t)));
  old4[0] = 1;
  old4[1] = -2;
  old4[2] = 3;
  int newCount = 0;
  void* array = nullptr;
  void* result = ExtendList(EXTEND_LIST_4_BYTES, 2, 3, old4, &newCount, &array);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result, array);
  EXPECT_EQ(newCount, 5);
  auto* grown4 = static_cast<int32_t*>(array);
  EXPECT_EQ(std::vector<int32_t>(grown4, grown4 + 5), (std::vector<int32_t>{1, -2, 3, 0, 0}));

  result = ExtendList(EXTEND_LIST_8_BYTES, 1, 0, nullptr, &newCount, &array);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(newCount, 1);
  EXPECT_EQ(*static_cast<int64_t*>(result), 0);
  PK_FREE(result);

  // A bad type leaves the caller's array alone.
  void* untouched = nullptr;
  EXPECT_EQ(ExtendList(3, 1, 5, grown4, &newCount, &untouched), nullptr);
  EXPECT_EQ(untouched, nullptr);
  EXPECT_EQ(grown4[1], -2);
  EXPECT_EQ(ExtendList(EXTEND_LIST_4_BYTES, -1, 5, grown4, &newCount, &untouched), nullptr);
  PK_FREE(grown4);
}

// ---------------------------------------------------------------------------
// Integer-pair lists
// ---------------------------------------------------------------------------

std::vector<std::pair<int32_t, int32_t>> Pairs(int32_t* list) {
  std::vector<std::pair<int32_t, int32_t>> pairs;
  int32_t first = 0;
  int32_t second = 0;
  for (int32_t* cursor = GetIntPair(list, &first, &second, nullptr); cursor != nullptr;
       cursor = GetIntPair(list, &first, &second, cursor)) {
    pairs.emplace_back(first, second);
  }
  return pairs;
}

TEST(IntPairList, KeepsOrderWithoutDuplicates) {
  using P = std::vector<std::pair<int32_t, int32_t>>;
  int32_t* list = nullptr;
  for (auto [f, s] : P{{5, 2}, {5, 1}, {3, 9}}) {
    list = AddIntPair(f, s, list);
    ASSERT_NE(list, nullptr);
  }
  EXPECT_EQ(Pairs(list), (P{{3, 9}, {5, 1}, {5, 2}}));
  int32_t* again = AddIntPair(5, 1, list);
  EXPECT_EQ(again, list);
  EXPECT_EQ(Pairs(list), (P{{3, 9}, {5, 1}, {5, 2}}));
  list = AddIntPair(-1, 0, list);
  list = AddIntPair(5, 3, list);
  list = AddIntPair(4, -7, list);
  EXPECT_EQ(Pairs(list), (P{{-1, 0}, {3, 9}, {4, -7}, {5, 1}, {5, 2}, {5, 3}}));
  PK_FREE(list);
  EXPECT_EQ(GetIntPair(nullptr, nullptr, nullptr, nullptr), nullptr);
}

TEST(IntPairList, GrowsPastAHundredPairs) {
  int32_t* list = nullptr;
  for (int32_t i = 250; i > 0; --i) {
    list = AddIntPair(i % 50, i, list);
    ASSERT_NE(list, nullptr);
  }
  auto pairs = Pairs(list);
  ASSERT_EQ(pairs.size(), 250u);
  for (size_t i = 1; i < pairs.size(); ++i) EXPECT_LT(pairs[i - 1], pairs[i]);
  PK_FREE(list);
}

TEST(IntPairList, DamagedListIsRefused) {
  int32_t* list = AddIntPair(1, 1, nullptr);
  ASSERT_NE(list, nullptr);
  const int32_t next = list[1];
  list[1] = list[0] + 8;  // next free slot beyond the end
  EXPECT_EQ(AddIntPair(2, 2, list), nullptr);
  EXPECT_EQ(GetIntPair(list, nullptr, nullptr, nullptr), nullptr);
  list[1] = next;
  PK_FREE(list);
}

// ---------------------------------------------------------------------------
// Others
// ---------------------------------------------------------------------------

TEST(RandInt, Sequence) {
  int32_t seed = 1;
  EXPECT_EQ(RandInt(&seed), 16807);
  EXPECT_EQ(RandInt(&seed), 282475249);
  EXPECT_EQ(seed, 282475249);
  int32_t zero = 0;
  EXPECT_EQ(RandInt(&zero), 0);
  EXPECT_EQ(zero, 0);
  // The product wraps and the remainder keeps its sign.
  int32_t wraps = 127774;  // 127774 x 16807 exceeds 2^31
  EXPECT_EQ(RandInt(&wraps), static_cast<int32_t>(127774u * 16807u) % 2147483647);
  EXPECT_LT(wraps, 0);
}

TEST(Sample, RunningStatistic) {
  Statistic s{};
  Sample(2, &s);
  Sample(4, &s);
  EXPECT_EQ(s.count, 2);
  EXPECT_DOUBLE_EQ(s.mean, 3);
  EXPECT_DOUBLE_EQ(s.minimum, 2);
  EXPECT_DOUBLE_EQ(s.maximum, 4);
  EXPECT_DOUBLE_EQ(s.variance, 1);  // the population variance of 2 and 4

  // Against a two-pass computation over a longer series.
  const double values[] = {7.5, -3, 12, 0.25, 9, 9, 100, -40, 3.5, 18};
  Statistic t{};
  double sum = 0;
  for (double v : values) {
    Sample(v, &t);
    sum += v;
  }
  const double mean = sum / 10;
  double squares = 0;
  for (double v : values) squares += (v - mean) * (v - mean);
  EXPECT_EQ(t.count, 10);
  EXPECT_NEAR(t.mean, mean, 1e-9);
  EXPECT_NEAR(t.variance, squares / 10, 1e-9);
  EXPECT_DOUBLE_EQ(t.minimum, -40);
  EXPECT_DOUBLE_EQ(t.maximum, 100);

  // A count of 0 or below starts afresh.
  t.count = -3;
  Sample(5, &t);
  EXPECT_EQ(t.count, 1);
  EXPECT_DOUBLE_EQ(t.mean, 5);
  EXPECT_DOUBLE_EQ(t.variance, 0);
  EXPECT_DOUBLE_EQ(t.minimum, 5);
}

TEST(I64toMB, Table) {
  struct Case {
    uint32_t hi;
    uint32_t lo;
    double expected;
  } cases[] = {
      {0, 0, 0.0},
      {0, 1048576, 1.0},
      {0, 1572864, 1.5},
      {1, 0, 4096.0},
      {0x7FFFF, 0xFFFFFFFF, 2147483647.0 + 1048575.0 / 1048576.0},  // just below 2^31 megabytes
      {0x80000, 0, 0.0},                                             // 2^31 megabytes: too large
      {0xFFFFFFFF, 0xFFFFFFFF, 0.0},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(I64toMB(HiLo64{c.lo, c.hi}), c.expected) << c.hi << ":" << c.lo;
  }
}

// ---------------------------------------------------------------------------
// Product information
// ---------------------------------------------------------------------------

// A product information file in the repository layout: a 64-byte control
// record, the index (item n's block number at 62 + 2n) and the texts in
// 64-byte blocks, each a chain of pieces with 16-bit headers.
class ProductFile {
 public:
  // Adds an item whose stored text is the form byte, the text and a zero,
  // split into pieces of at most `pieceSize` bytes.
  void add(int item, const std::string& text, size_t pieceSize = 4095) {
    texts_.push_back({item, std::string("\x01", 1) + text + std::string("\0", 1), pieceSize});
  }
  std::string bytes() const {
    std::string out(64 + 2 * PROD_INFO_ITEMS, '\0');
    std::memcpy(&out[0], "CGSM", 4);
    for (const Text& t : texts_) {
      out.resize((out.size() + 63) / 64 * 64, '\0');
      const size_t block = out.size() / 64 + 1;
      out[62 + 2 * t.item] = static_cast<char>(block & 0xFF);
      out[63 + 2 * t.item] = static_cast<char>(block >> 8);
      for (size_t at = 0; at < t.stored.size(); at += t.pieceSize) {
        const size_t length = std::min(t.pieceSize, t.stored.size() - at);
        const bool more = at + length < t.stored.size();
        const uint16_t header = static_cast<uint16_t>(length | (more ? 0x8000 : 0) | 0x2000);
        out += static_cast<char>(header & 0xFF);
        out += static_cast<char>(header >> 8);
        out += t.stored.substr(at, length);
      }
    }
    return out;
  }

 private:
  struct Text {
    int item;
    std::string stored;
    size_t pieceSize;
  };
  std::vector<Text> texts_;
};

// The server directory points at a scratch directory for the test.
class ProdInfo : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("ZOZUZAR_DIR")) saved_ = old;
    setenv("ZOZUZAR_DIR", dir_.path().c_str(), 1);
  }
  void TearDown() override {
    if (saved_) {
      setenv("ZOZUZAR_DIR", saved_->c_str(), 1);
    } else {
      unsetenv("ZOZUZAR_DIR");
    }
  }
  std::string item(int number) {
    char out[PROD_INFO_SIZE];
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(prodGetInfo(out, number), 0) << number;
    EXPECT_NE(std::memchr(out, '\0', sizeof out), nullptr);
    return out;
  }
  zoztest::TempDir dir_;
  std::optional<std::string> saved_;
};

TEST_F(ProdInfo, ItemNumbersOutsideTheRange) {
  char out[PROD_INFO_SIZE] = "unchanged";
  EXPECT_EQ(prodGetInfo(out, 0), 1);
  EXPECT_EQ(prodGetInfo(out, 14), 1);
  EXPECT_EQ(prodGetInfo(out, -5), 1);
  EXPECT_STREQ(out, "unchanged");
  EXPECT_EQ(prodGetInfo(nullptr, 3), 1);
}

TEST_F(ProdInfo, BuiltInDefaultsWithoutAFile) {
  struct Case {
    int item;
    const char* expected;
  } cases[] = {{1, "Varnek"}, {2, "Varnek"}, {3, "VEK"},  {9, "Varnek"},
               {10, "Varnek"}, {12, "VEK"}, {13, "KPX"}};
  for (const Case& c : cases) EXPECT_EQ(item(c.item), c.expected) << c.item;
  for (int n : {4, 5, 6, 7, 8, 11}) EXPECT_FALSE(item(n).empty()) << n;
}

TEST_F(ProdInfo, ItemsFromTheFile) {
  ProductFile file;
  file.add(4, "FULL PRODUCT NAME");
  file.add(13, "agent family in three pieces", 7);
  file.add(6, std::string(3000, 'h'));  // longer than the caller's buffer
  dir_.write(PROD_INFO_FILE, file.bytes());

  EXPECT_EQ(item(4), "FULL PRODUCT NAME");
  EXPECT_EQ(item(13), "agent family in three pieces");
  EXPECT_EQ(item(6), std::string(PROD_INFO_SIZE - 1, 'h'));
  EXPECT_EQ(item(3), "VEK");  // no index entry: the built-in default
}

TEST_F(ProdInfo, DamagedFileFallsBackToDefaults) {
  ProductFile file;
  file.add(3, "A text that the file cuts short");
  std::string bytes = file.bytes();
  dir_.write(PROD_INFO_FILE, bytes.substr(0, bytes.size() - 10));  // a piece cut short
  EXPECT_EQ(item(3), "VEK");

  dir_.write(PROD_INFO_FILE, bytes.substr(0, 40));  // not even the index
  EXPECT_EQ(item(13), "KPX");

  // An empty stored text gives no text.
  ProductFile empty;
  empty.add(12, "");
  dir_.write(PROD_INFO_FILE, empty.bytes());
  EXPECT_EQ(item(12), "VEK");
}

}  // namespace
