// CHAR, VARCHAR and BOOLEAN values, and the LIKE matcher checked against a
// direct implementation of its rule.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>

#include "kernel/ps.h"
#include "tests/sql/sql_test_support.h"

namespace {

using sqltest::Describe;
using sqltest::FromText;
using sqltest::Query;
using sqltest::Text;

// Takes the stored length instead of looking for a terminator, so the padding blanks of a CHAR are
// part of what is compared.
std::string Chars(SqlValue* v) { return std::string(v->part.text.chars, static_cast<size_t>(v->part.text.length)); }
// Form 0 makes a CHAR, padded with blanks to its width, and form 1 a VARCHAR that keeps its
// length. The code from FromText is dropped, so a text that is too long is cut without notice.
SqlValue* Char(Query& q, int width, int form, const std::string& text) {
  SqlValue* v = sqlCharValue_Create(q.query, width, form);
  FromText(v, text);
  return v;
}

TEST(CharValues, PaddingCutsAndBuffers) {
  Query q("select 1");
  SqlValue* c3 = sqlValue_Create(q.query, SQL_TYPE_CHAR, 3, 0);
  ASSERT_NE(c3, nullptr);
  // A new value is null, yet its characters are already blanks over the full width.
  EXPECT_EQ(c3->nullFlag, 1);
  EXPECT_EQ(Chars(c3), "   ");
  // Losing only trailing blanks counts as a full fit and returns 0. Losing any other character, as
  // with "abcd", returns 1, and the cut text is still stored.
  EXPECT_EQ(FromText(c3, "abc   "), 0);
  EXPECT_EQ(Chars(c3), "abc");
  EXPECT_EQ(FromText(c3, "abcd"), 1);
  EXPECT_EQ(Chars(c3), "abc");
  EXPECT_EQ(FromText(c3, "a"), 0);
  EXPECT_EQ(Chars(c3), "a  ");
  EXPECT_EQ(c3->nullFlag, 0);
  SqlValue* v5 = sqlValue_Create(q.query, SQL_TYPE_VARCHAR, 5, 0);
  EXPECT_EQ(FromText(v5, "ab"), 0);
  EXPECT_EQ(v5->part.text.length, 2);
  // A terminator follows the text, although the length does not count it.
  EXPECT_EQ(v5->part.text.chars[2], '\0');
  char buffer[SQL_DESCRIBE_SIZE];
  EXPECT_STREQ(v5->vector->Describe(v5, buffer), "VARCHAR(5)");
  EXPECT_STREQ(c3->vector->Describe(c3, buffer), "CHAR(3)");
  EXPECT_EQ(sqlValue_GetStringForm(v5), 1);
  EXPECT_EQ(sqlValue_GetStringForm(c3), 0);
  EXPECT_EQ(sqlValue_GetStringMaxLen(v5), 5);
  EXPECT_EQ(sqlValue_GetBinaryLength(v5), 2);
  EXPECT_EQ(sqlValue_GetBinaryWidth(v5), 5);

  SqlValue* c11 = sqlCharValue_Create(q.query, 11, 0);
  SqlValue* c12 = sqlCharValue_Create(q.query, 12, 0);
  // Up to 11 characters are kept inside the value itself. From 12 on the text has a separate
  // buffer, which Destroy must release.
  EXPECT_EQ(c11->part.text.chars, c11->part.text.inlineBuffer);
  EXPECT_NE(c12->part.text.chars, c12->part.text.inlineBuffer);
  EXPECT_EQ(FromText(c12, std::string(12, 'z')), 0);
  sqlValue_Destroy(c12);  // releases its own buffer
  // A width outside the range is moved to the nearest limit and not refused: the maximum of the
  // form, or 0 for a negative width.
  EXPECT_EQ(sqlCharValue_Create(q.query, 400, 0)->part.text.width, SQL_CHAR_MAX);
  EXPECT_EQ(sqlCharValue_Create(q.query, 4000, 1)->part.text.width, SQL_VARCHAR_MAX);
  EXPECT_EQ(sqlCharValue_Create(q.query, -4, 1)->part.text.width, 0);

  // Text of another type written straight into the buffer.
  SqlValue* i = sqlValue_Create(q.query, SQL_TYPE_INTEGER, 0, 0);
  i->vector->SetInteger(i, -12345);
  SqlValue* c4 = sqlCharValue_Create(q.query, 4, 0);
  // The number's text is cut like any other: "-12345" becomes "-123" in four characters, and the
  // result 1 reports the loss.
  EXPECT_EQ(c4->vector->Assign(c4, i), 1);
  EXPECT_EQ(Chars(c4), "-123");
  SqlValue* v8 = sqlCharValue_Create(q.query, 8, 1);
  EXPECT_EQ(v8->vector->Assign(v8, i), 0);
  EXPECT_EQ(Chars(v8), "-12345");
  EXPECT_EQ(v8->vector->Assign(v8, c3), 0);
  // The padding of the CHAR(3) counts as text once it is assigned to a VARCHAR.
  EXPECT_EQ(Chars(v8), "a  ");
}

TEST(CharValues, UnicodeMarkedText) {
  Query q("select 1");
  // The tag at the end marks the text as Unicode. It takes part in the conversion but is not
  // stored with the result.
  std::string marked = "abc" + std::string(reinterpret_cast<const char*>(UnicodeTag), UNICODE_TAG_LENGTH);
  SqlValue* v = sqlCharValue_Create(q.query, 20, 1);
  EXPECT_EQ(FromText(v, marked), 0);
  EXPECT_EQ(Chars(v), "abc");
  // A conversion that does not fit gives the failure text, cut to the width.
  std::string wide = "abcdef" + std::string(reinterpret_cast<const char*>(UnicodeTag), UNICODE_TAG_LENGTH);
  SqlValue* c2 = sqlCharValue_Create(q.query, 2, 0);
  FromText(c2, wide);
  EXPECT_EQ(Chars(c2), "..");
}

TEST(CharValues, Comparison) {
  Query q("select 1");
  // When a CHAR takes part, the shorter text is compared as if padded with blanks. So "ab" is
  // below "ab\xE9" and above "ab\x01", which also shows that bytes compare as unsigned. Between
  // two VARCHARs the length counts, and "ab" is below "ab ".
  struct {
    int widthA, formA;
    std::string a;
    int widthB, formB;
    std::string b;
    int expected;
  } cases[] = {
      {5, 0, "ab", 5, 1, "ab", 0},        {5, 1, "ab", 5, 1, "ab ", -1},
      {2, 0, "ab", 5, 1, "ab\xE9", -1},   {2, 0, "ab", 5, 1, "ab\x01", 1},
      {5, 1, "abd", 5, 1, "abc", 1},      {5, 0, "ab", 5, 0, "ab", 0},
      {3, 0, "abc", 5, 1, "abd", -1},     {5, 1, "", 5, 0, "", 0},
  };
  for (const auto& c : cases) {
    SqlValue* a = Char(q, c.widthA, c.formA, c.a);
    SqlValue* b = Char(q, c.widthB, c.formB, c.b);
    int r = a->vector->Compare(a, b);
    // Only the sign of a comparison has a meaning, so it is reduced to -1, 0 or 1 before the
    // check. Swapping the operands must reverse it.
    EXPECT_EQ((r > 0) - (r < 0), c.expected) << "'" << c.a << "' vs '" << c.b << "'";
    int s = b->vector->Compare(b, a);
    EXPECT_EQ((s > 0) - (s < 0), -c.expected) << "'" << c.b << "' vs '" << c.a << "'";
  }
  SqlValue* i = sqlValue_Create(q.query, SQL_TYPE_INTEGER, 0, 0);
  i->vector->SetInteger(i, 1);
  SqlValue* one = Char(q, 5, 1, "1");
  // A number and a text do not compare, even when the text reads "1". Each of the six operators
  // gives unknown.
  for (int op = 0; op <= 5; ++op) EXPECT_EQ(sqlValue_TestCompare(i, one, op), SQL_UNKNOWN);
}

TEST(CharValues, Setters) {
  Query q("select 1");
  SqlValue* v4 = sqlCharValue_Create(q.query, 4, 1);
  // The code is 1 only if a character other than a blank is lost. In "abcd " + "x" the blank could
  // go without notice, but the x after it is lost too.
  struct {
    std::string first, second;
    std::string result;
    int rc;
  } concats[] = {{"ab", "cd  ", "abcd", 0}, {"ab", "cde", "abcd", 1}, {"abcdef", "", "abcd", 1},
                 {"abcd", " ", "abcd", 0},  {"abcd    ", "", "abcd", 0}, {"abcd ", "x", "abcd", 1}};
  for (const auto& c : concats) {
    EXPECT_EQ(sqlValue_SetChar_FromConcat(v4, c.first.data(), static_cast<int>(c.first.size()), c.second.data(),
                                          static_cast<int>(c.second.size())),
              c.rc)
        << c.first << "+" << c.second;
    EXPECT_EQ(Chars(v4), c.result);
  }
  SqlValue* c6 = sqlCharValue_Create(q.query, 6, 0);
  EXPECT_EQ(sqlValue_SetChar_FromConcat(c6, "ab", 2, "c", 1), 0);
  EXPECT_EQ(Chars(c6), "abc   ");
  // The value's own text as an operand.
  EXPECT_EQ(sqlValue_SetChar_FromConcat(c6, "x", 1, c6->part.text.chars, 3), 0);
  EXPECT_EQ(Chars(c6), "xabc  ");
  // The last argument picks the case: 0 gives lower case and 1 upper case.
  EXPECT_EQ(sqlValue_SetChar_FromFold(c6, "MiXed", 5, 0), 0);
  EXPECT_EQ(Chars(c6), "mixed ");
  EXPECT_EQ(sqlValue_SetChar_FromFold(c6, "MiXed!x", 7, 1), 1);
  EXPECT_EQ(Chars(c6), "MIXED!");
  SqlValue* v10 = sqlCharValue_Create(q.query, 10, 1);
  // An odd number of digits is filled with a zero on the right: "414" is read as 41 40.
  EXPECT_EQ(sqlValue_SetChar_FromHex(v10, "414", 3), 0);
  EXPECT_EQ(Chars(v10), std::string("\x41\x40"));
  EXPECT_EQ(sqlValue_SetChar_FromHex(v10, "4G", 2), -1);
  // A digit that is not valid leaves the earlier value in place.
  EXPECT_EQ(Chars(v10), std::string("\x41\x40"));
  SqlValue* v1 = sqlCharValue_Create(q.query, 1, 1);
  EXPECT_EQ(sqlValue_SetChar_FromHex(v1, "6162", 4), 1);
  EXPECT_EQ(Chars(v1), "a");

  const char* text = "   ";
  EXPECT_EQ(sqlValue_Trim(&text, 3, 1, ' '), 0);
  text = "  a  ";
  // Trim copies nothing: it moves the pointer past the leading characters and returns the
  // remaining length. Mode 0 trims the front only, while mode 2 trims both ends.
  EXPECT_EQ(sqlValue_Trim(&text, 5, 0, ' '), 3);
  EXPECT_EQ(std::string(text, 3), "a  ");
  text = "xxaxx";
  EXPECT_EQ(sqlValue_Trim(&text, 5, 2, 'x'), 1);
  EXPECT_EQ(text[0], 'a');
}

TEST(BooleanValues, TextAndTruth) {
  Query q("select 1");
  SqlValue* b = sqlValue_Create(q.query, SQL_TYPE_BOOLEAN, 0, 0);
  ASSERT_NE(b, nullptr);
  char buffer[8] = "xxxxxxx";
  EXPECT_EQ(b->vector->ToChar(b, buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "");
  // Blanks around the word and the case of its letters are ignored. Other words are refused with
  // -1 and leave the truth value as it was.
  EXPECT_EQ(FromText(b, " true "), 0);
  EXPECT_EQ(b->part.boolean.truth, SQL_TRUE);
  EXPECT_EQ(FromText(b, "yes"), -1);
  EXPECT_EQ(FromText(b, "truee"), -1);
  EXPECT_EQ(b->part.boolean.truth, SQL_TRUE);
  EXPECT_EQ(FromText(b, "False"), 0);
  EXPECT_EQ(b->vector->ToChar(b, buffer, sizeof buffer), 5);
  EXPECT_STREQ(buffer, "FALSE");
  // A BOOLEAN has no third stored state, so setting unknown makes the value null and returns 1.
  EXPECT_EQ(b->vector->SetBoolean(b, SQL_UNKNOWN), 1);
  EXPECT_EQ(b->nullFlag, 1);
  SqlValue* t = sqlBooleanValue_Create(q.query);
  t->vector->SetBoolean(t, SQL_TRUE);
  SqlValue* f = sqlBooleanValue_Create(q.query);
  f->vector->SetBoolean(f, SQL_FALSE);
  EXPECT_EQ(sqlValue_TestCompare(t, f, SQL_CMP_GT), SQL_TRUE);
  EXPECT_EQ(sqlValue_TestCompare(f, f, SQL_CMP_EQ), SQL_TRUE);
  // Any byte other than 0 would be a poor test if it were 1: 7 shows that it is read as TRUE and
  // not copied as it is. A length other than one byte is refused.
  unsigned char byte = 7;
  EXPECT_EQ(f->vector->FromBinary(f, &byte, 1), 0);
  EXPECT_EQ(f->part.boolean.truth, SQL_TRUE);
  EXPECT_EQ(f->vector->FromBinary(f, &byte, 2), -1);
  SqlValue* text = Char(q, 5, 1, "false");
  EXPECT_EQ(t->vector->Assign(t, text), 0);
  EXPECT_EQ(t->part.boolean.truth, SQL_FALSE);
}

// The matcher's rule written directly, walking pattern and text.
int DirectMatch(const std::string& t, size_t ti, const std::string& p, size_t pi, char escape) {
  while (pi < p.size()) {
    char c = p[pi];
    // The escape is tested before the wildcards, so the character after it stands for itself. An
    // escape at the end of the pattern has nothing to stand for and never matches.
    if (escape != 0 && c == escape) {
      if (pi + 1 >= p.size() || ti >= t.size() || p[pi + 1] != t[ti]) return 0;
      pi += 2;
      ++ti;
    } else if (c == '%') {
      while (pi < p.size() && p[pi] == '%') ++pi;
      // A percent sign at the end takes the rest of the text, however long.
      if (pi == p.size()) return 1;
      // Tries each place where the rest of the pattern could begin. The position after the last
      // character is left out, because the rest starts with something other than a percent sign
      // and so needs at least one character.
      for (size_t at = ti; at < t.size(); ++at)
        if (DirectMatch(t, at, p, pi, escape)) return 1;
      return 0;
    } else if (c == '_') {
      if (ti >= t.size()) return 0;
      ++pi;
      ++ti;
    } else {
      if (ti >= t.size() || t[ti] != c) return 0;
      ++pi;
      ++ti;
    }
  }
  // Using up the pattern is not enough: "ab" must not match "abc".
  return ti == t.size() ? 1 : 0;
}

// An escape of 0 means that the pattern has none.
int Match(const std::string& t, const std::string& p, char escape = 0) {
  return sqlValue_WcMatch(t.data(), static_cast<int>(t.size()), p.data(), static_cast<int>(p.size()), escape);
}

TEST(WcMatch, ListedCasesAndAgreementWithTheRule) {
  EXPECT_EQ(Match("abc", "%"), 1);
  EXPECT_EQ(Match("abc", "a_c"), 1);
  EXPECT_EQ(Match("abc", "a%%c"), 1);
  EXPECT_EQ(Match("abc", "ab"), 0);
  EXPECT_EQ(Match("abc", ""), 0);
  EXPECT_EQ(Match("", "%"), 1);
  EXPECT_EQ(Match("", ""), 1);
  EXPECT_EQ(Match("a%c", "a\\%c", '\\'), 1);
  EXPECT_EQ(Match("abc", "a\\%c", '\\'), 0);
  EXPECT_EQ(Match("abc", "abc\\", '\\'), 0);
  EXPECT_EQ(Match("abc", "%\\", '\\'), 0);
  EXPECT_EQ(Match("a\\b", "a\\\\b", '\\'), 1);

  // The fixed seed gives the same rounds in every run, so a failure can be repeated.
  std::mt19937 random(46);
  const char alphabet[] = "ab%_!";
  for (int round = 0; round < 20000; ++round) {
    std::string t, p;
    int tl = static_cast<int>(random() % 7), pl = static_cast<int>(random() % 7);
    // Texts are mostly a and b, with one character in three taken from "%_!". Patterns draw evenly
    // from all five. Lengths stay at 6 or less, which keeps the recursive reference fast and makes
    // matches frequent.
    for (int i = 0; i < tl; ++i) t += alphabet[random() % 3 == 0 ? 2 + random() % 3 : random() % 2];
    for (int i = 0; i < pl; ++i) p += alphabet[random() % 5];
    char escape = random() % 2 ? '!' : 0;
    ASSERT_EQ(Match(t, p, escape), DirectMatch(t, 0, p, 0, escape))
        << "text '" << t << "' pattern '" << p << "' escape " << (escape ? "!" : "none");
  }
}

TEST(WcMatch, ManyPercentRunsStayQuick) {
  std::string text(2000, 'a');
  std::string pattern;
  // The text has no b, so the match must fail, but only after the 200 percent signs have been
  // dealt with. A matcher that goes back over every one of them would try a huge number of splits
  // and exceed the time limit.
  for (int i = 0; i < 200; ++i) pattern += "%a";
  pattern += "b";
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Match(text, pattern), 0);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(ms, 2000);
}

}  // namespace

namespace {

// Without a catalogue every enumerated value is unresolved.
TEST(EnumValues, UnresolvedValues) {
  sqltest::Query q("select 1");
  SqlValue* e = sqlValue_Create(q.query, SQL_TYPE_ENUMERATED, -5, 0);
  ASSERT_NE(e, nullptr);
  char buffer[SQL_DESCRIBE_SIZE];
  EXPECT_STREQ(e->vector->Describe(e, buffer), "ENUMERATED(Unresolved)");
  // With no type there is no valid ordinal, so even 0 is refused and the value stays null.
  EXPECT_EQ(sqlValue_SetEnum(e, 0), -1);
  EXPECT_EQ(sqlValue_GetEnumType(e), -1);
  EXPECT_EQ(e->enumType, -1);
  EXPECT_EQ(sqlValue_GetEnum(e), 0);
  EXPECT_EQ(e->vector->FromChar(e, "YES", 3), -1);
  EXPECT_EQ(e->nullFlag, 1);
  EXPECT_EQ(e->vector->ToChar(e, buffer, sizeof buffer), 0);
  // With no value names to measure, the width is 18, the longest name a catalogue accepts.
  EXPECT_EQ(sqlValue_GetCharWidth(e), 18);
  SqlValue* other = sqlValue_Create(q.query, SQL_TYPE_ENUMERATED, 0, 0);
  // Two unresolved values do not compare as equal, although neither holds anything.
  EXPECT_EQ(e->vector->Compare(e, other), 1);
  SqlValue* i = sqlValue_Create(q.query, SQL_TYPE_INTEGER, 0, 0);
  EXPECT_EQ(sqlValue_TestCompare(e, i, SQL_CMP_EQ), SQL_UNKNOWN);
}

}  // namespace
