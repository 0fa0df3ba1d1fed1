// The command tokeniser: tokens, keyword values, quotes and the SELECT line,
// the failure results and the bounds of the token buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "contract/adm.h"

namespace {

// Runs admParseCommand over short in-memory lines and compares its return code, tokens and values
// with what is expected. Parse makes the call, checks every pointer slot and copies the results
// into a Parsed. The table cases and the tests of length, token count and buffer length go through
// it. The guard-byte and bad-argument tests call the tokeniser directly, because they need buffers
// and pointers of their own. No state is shared between calls, so the tests can run in any order.
struct Tok {
  std::string token;
  // No value and an empty value are different results: '' gives an empty token without a value,
  // while desc="" gives desc with the value "".
  std::optional<std::string> value;
  bool operator==(const Tok& o) const { return token == o.token && value == o.value; }
};

// gtest prints mismatches through this operator; a missing value shows as [desc] and an empty one
// as [desc = ].
std::ostream& operator<<(std::ostream& os, const Tok& t) {
  os << "[" << t.token;
  if (t.value) os << " = " << *t.value;
  return os << "]";
}

// Holds copies, so it stays valid after the buffer the tokeniser wrote into is gone.
struct Parsed {
  int rc;
  std::vector<Tok> tokens;
};

// Runs the tokeniser over `line` in a descriptor-sized buffer whose slots are
// first filled with garbage, and checks that nothing past the count is left.
Parsed Parse(const std::string& line, int32_t length = -2, int32_t bufferSize = ADM_TOKEN_BUFFER_SIZE) {
  // A size of 0 or less still gets one byte, so data() has storage behind it. The fill is not
  // zero, so a terminator the tokeniser fails to write is not supplied by chance.
  std::vector<char> buffer(static_cast<size_t>(bufferSize > 0 ? bufferSize : 1), '#');
  char junk[] = "junk";
  char* tokens[ADM_MAX_TOKENS];
  char* values[ADM_MAX_TOKENS];
  // Starting from a non-null pointer makes a slot the tokeniser leaves untouched fail the null
  // checks below.
  for (int i = 0; i < ADM_MAX_TOKENS; ++i) tokens[i] = values[i] = junk;
  // An impossible count, so the check for at least 0 also shows that the count was written.
  int32_t count = -1;
  // Only -2 means the whole line; other negative lengths reach the tokeniser unchanged. size()
  // also counts characters after an embedded zero.
  if (length == -2) length = static_cast<int32_t>(line.size());
  Parsed p;
  p.rc = admParseCommand(line.data(), length, buffer.data(), tokens, values, &count, bufferSize);
  EXPECT_GE(count, 0);
  EXPECT_LE(count, ADM_MAX_TOKENS);
  for (int i = 0; i < count; ++i) {
    EXPECT_NE(tokens[i], nullptr);
    // The fatal ASSERT macros need a void function, so a null token is reported above and skipped
    // here before it is read.
    if (tokens[i] == nullptr) continue;
    // Tokens must point into the caller's buffer, not into the command text.
    EXPECT_GE(tokens[i], buffer.data());
    EXPECT_LT(tokens[i], buffer.data() + bufferSize);
    Tok t{tokens[i], std::nullopt};
    if (values[i] != nullptr) t.value = std::string(values[i]);
    p.tokens.push_back(t);
  }
  for (int i = count; i < ADM_MAX_TOKENS; ++i) {
    EXPECT_EQ(tokens[i], nullptr) << "slot " << i;
    EXPECT_EQ(values[i], nullptr) << "slot " << i;
  }
  return p;
}

// The tokens are compared on failure rows too, so those rows list what was stored before the
// error.
struct Case {
  const char* name;
  std::string line;
  int rc;
  std::vector<Tok> tokens;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name << ": " << c.line; }

const std::optional<std::string> none = std::nullopt;

class ParseCommandTable : public ::testing::TestWithParam<Case> {};

TEST_P(ParseCommandTable, Tokens) {
  const Case& c = GetParam();
  Parsed p = Parse(c.line);
  EXPECT_EQ(p.rc, c.rc) << c.line;
  EXPECT_EQ(p.tokens, c.tokens) << c.line;
}

// An equals sign splits off a value only when a plain token already has a character before it. So
// "=b" stays one token, "==x" is the keyword "=" with value "x", and "a==b" is "a" with "=b".
// After a closing quote a new token starts, which is why "key"=value gives two tokens.
const Case kCases[] = {
    // Words and blanks.
    {"Empty", "", 0, {{"", none}}},
    {"OnlyBlanks", "    ", 0, {{"", none}}},
    {"Words", "query stgpool", 0, {{"query", none}, {"stgpool", none}}},
    {"ExtraBlanks", "   define   devclass  ", 0, {{"define", none}, {"devclass", none}}},
    {"TabIsNotABlank", "a\tb", 0, {{"a\tb", none}}},
    // Keywords and values.
    {"Keyword", "upd node n1 pass=secret", 0,
     {{"upd", none}, {"node", none}, {"n1", none}, {"pass", "secret"}}},
    {"KeywordsInARow", "q act begint=-1 search=x", 0,
     {{"q", none}, {"act", none}, {"begint", "-1"}, {"search", "x"}}},
    {"EqualsInsidePlainValue", "a=b=c", 0, {{"a", "b=c"}}},
    {"ValueStartingWithEquals", "a==b", 0, {{"a", "=b"}}},
    {"LoneEqualsIsAToken", "a = b", 0, {{"a", none}, {"=", none}, {"b", none}}},
    {"EqualsStartsAToken", "a =b", 0, {{"a", none}, {"=b", none}}},
    {"EqualsAsKeyword", "==x", 0, {{"=", "x"}}},
    // Quoted tokens.
    {"DoubleQuoted", "\"hello world\"", 0, {{"hello world", none}}},
    {"SingleQuoted", "'a b' c", 0, {{"a b", none}, {"c", none}}},
    {"DoubledQuote", "'it''s'", 0, {{"it's", none}}},
    {"DoubledDoubleQuote", "\"say \"\"hi\"\"\"", 0, {{"say \"hi\"", none}}},
    {"OtherQuoteIsOrdinary", "\"it's\"", 0, {{"it's", none}}},
    {"EqualsInsideQuotes", "\"a=b c\"", 0, {{"a=b c", none}}},
    {"EmptyQuoted", "''", 0, {{"", none}}},
    {"CharacterAfterClosingQuote", "\"ab\"cd", 0, {{"ab", none}, {"cd", none}}},
    {"QuotedKeywordThenEquals", "\"key\"=value", 0, {{"key", none}, {"=value", none}}},
    {"QuoteInsidePlainToken", "x\"y", 0, {{"x\"y", none}}},
    // Quoted values.
    {"QuotedValue", "desc=\"two words\"", 0, {{"desc", "two words"}}},
    {"SingleQuotedValue", "desc='a=b c'", 0, {{"desc", "a=b c"}}},
    {"DoubledQuoteInValue", "desc='it''s'", 0, {{"desc", "it's"}}},
    {"EmptyQuotedValue", "desc=\"\" x", 0, {{"desc", ""}, {"x", none}}},
    {"CharacterAfterQuotedValue", "a=\"x\"y", 0, {{"a", "x"}, {"y", none}}},
    // SELECT lines stay whole.
    {"Select", "select * from nodes where x=1", 0, {{"SELECT", none}}},
    {"SelectAnyCase", "SeLeCt", 0, {{"SELECT", none}}},
    {"SelectPrefixOfAWord", "selectx a=b", 0, {{"SELECT", none}}},
    {"SelectUnbalancedQuote", "select 'x", 0, {{"SELECT", none}}},
    {"LeadingBlankDefeatsSelect", " select *", 0, {{"select", none}, {"*", none}}},
    {"ShortOfSelect", "selec", 0, {{"selec", none}}},
    // Failures: the tokens so far stay counted.
    {"UnclosedToken", "q \"abc", ADM_PARSE_MISSING_QUOTE, {{"q", none}, {"abc", none}}},
    {"UnclosedValue", "a=\"abc", ADM_PARSE_MISSING_QUOTE, {{"a", "abc"}}},
    {"UnclosedAfterDoubledQuote", "'ab''", ADM_PARSE_MISSING_QUOTE, {{"ab'", none}}},
    {"KeywordAtEnd", "q a=", ADM_PARSE_MISSING_VALUE, {{"q", none}, {"a", none}}},
    {"KeywordBeforeBlank", "a= b", ADM_PARSE_MISSING_VALUE, {{"a", none}}},
};

// The row name becomes part of the test name, so it must be unique and hold only letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Lines, ParseCommandTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(ParseCommand, LengthBoundsTheText) {
  // The length ends the text, a negative length counts as 0 and a zero
  // character ends the text early.
  EXPECT_EQ(Parse("query node", 5).tokens, (std::vector<Tok>{{"query", none}}));
  // Uses -7 because Parse itself takes -2 as the whole line.
  EXPECT_EQ(Parse("query node", -7).tokens, (std::vector<Tok>{{"", none}}));
  // The explicit 5 keeps the zero and "cd" in the string; the bare literal would end at "ab".
  EXPECT_EQ(Parse(std::string("ab\0cd", 5)).tokens, (std::vector<Tok>{{"ab", none}}));
  // A quote cut off by the length is unbalanced.
  EXPECT_EQ(Parse("'abc' x", 4).rc, ADM_PARSE_MISSING_QUOTE);
  // A doubled quote is not seen across the end of the length.
  EXPECT_EQ(Parse("'ab''", 4).tokens, (std::vector<Tok>{{"ab", none}}));
}

TEST(ParseCommand, TwentyTokensAndNoMore) {
  std::string line;
  // Builds "t0 t1=v t2 t3=v ...": odd tokens carry a value, and the blank after each piece makes
  // "extra" a token of its own.
  for (int i = 0; i < ADM_MAX_TOKENS; ++i) line += "t" + std::to_string(i) + (i % 2 ? "=v " : " ");
  Parsed p = Parse(line);
  ASSERT_EQ(p.rc, ADM_PARSE_OK);
  ASSERT_EQ(p.tokens.size(), static_cast<size_t>(ADM_MAX_TOKENS));
  EXPECT_EQ(p.tokens[19], (Tok{"t19", "v"}));

  Parsed more = Parse(line + "extra");
  EXPECT_EQ(more.rc, ADM_PARSE_TOO_MANY_TOKENS);
  // The token too many is refused, but the full set before it stays counted.
  EXPECT_EQ(more.tokens.size(), static_cast<size_t>(ADM_MAX_TOKENS));
  // Trailing blanks after the twentieth token are no further token.
  EXPECT_EQ(Parse(line + "    ").rc, ADM_PARSE_OK);
}

// The tightest lines use every byte: "a b c" has 5 characters and needs three one-letter strings
// with terminators, 6 bytes. The empty line needs 1 byte for its empty token.
TEST(ParseCommand, BufferOfLengthPlusOneAlwaysSuffices) {
  const char* lines[] = {"",         "a",          "a b c",        "a=b c=d",        "\"a\"b'c'",
                         "x=\"\"",   "''",         "'it''s' a=''", "\"key\"=value", "==x y==z",
                         "a =b = c", "  q  s   ",  "select x"};
  for (const char* line : lines) {
    const int32_t length = static_cast<int32_t>(std::strlen(line));
    EXPECT_EQ(Parse(line, length, length + 1).rc, ADM_PARSE_OK) << line;
  }
}

TEST(ParseCommand, LongLineFillsDescriptorBuffer) {
  // A line of 1,503 characters fits a descriptor's buffer; one character more
  // in a single token does not, and is refused without overrunning it.
  std::string fits(ADM_TOKEN_BUFFER_SIZE - 1, 'x');
  Parsed p = Parse(fits);
  EXPECT_EQ(p.rc, ADM_PARSE_OK);
  ASSERT_EQ(p.tokens.size(), 1u);
  EXPECT_EQ(p.tokens[0].token.size(), fits.size());

  Parsed over = Parse(fits + "y");
  EXPECT_EQ(over.rc, ADM_PARSE_BUFFER_FULL);
  ASSERT_EQ(over.tokens.size(), 1u);
  // The cut token is still counted, and its last byte in the buffer is the terminator.
  EXPECT_EQ(over.tokens[0].token.size(), static_cast<size_t>(ADM_TOKEN_BUFFER_SIZE - 1));
}

TEST(ParseCommand, SmallBuffersAreNeverOverrun) {
  // Every cut of the buffer either holds the tokens or says it is full, and
  // writes nothing past its end.
  const std::string line = "define stgpool \"my pool\" desc='it''s' maxsize=10G";
  // Runs from room for a terminator alone up to length plus one, where the whole line fits.
  for (int32_t size = 1; size <= static_cast<int32_t>(line.size()) + 1; ++size) {
    // The tokeniser is told only `size`; the 16 bytes behind it are guards, filled with a
    // character the line does not contain.
    std::vector<char> guarded(static_cast<size_t>(size) + 16, '@');
    char* tokens[ADM_MAX_TOKENS];
    char* values[ADM_MAX_TOKENS];
    int32_t count = 0;
    int rc = admParseCommand(line.data(), static_cast<int32_t>(line.size()), guarded.data(), tokens, values,
                             &count, size);
    EXPECT_TRUE(rc == ADM_PARSE_OK || rc == ADM_PARSE_BUFFER_FULL) << size;
    for (size_t i = static_cast<size_t>(size); i < guarded.size(); ++i) ASSERT_EQ(guarded[i], '@') << size;
    for (int i = 0; i < count; ++i) {
      ASSERT_NE(tokens[i], nullptr);
      EXPECT_LT(tokens[i], guarded.data() + size);
      // The terminator must lie before the stated end, also for a token cut short by a full
      // buffer.
      EXPECT_NE(std::memchr(tokens[i], '\0', static_cast<size_t>(guarded.data() + size - tokens[i])), nullptr);
    }
  }
}

TEST(ParseCommand, BadArguments) {
  char buffer[16];
  char* tokens[ADM_MAX_TOKENS];
  char* values[ADM_MAX_TOKENS];
  // Starts at 7 so that the 0 expected after the refused call must have been written by it.
  int32_t count = 7;
  EXPECT_EQ(admParseCommand("q", 1, nullptr, tokens, values, &count, 16), ADM_PARSE_BAD_ARGUMENT);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(admParseCommand("q", 1, buffer, nullptr, values, &count, 16), ADM_PARSE_BAD_ARGUMENT);
  EXPECT_EQ(admParseCommand("q", 1, buffer, tokens, nullptr, &count, 16), ADM_PARSE_BAD_ARGUMENT);
  EXPECT_EQ(admParseCommand("q", 1, buffer, tokens, values, nullptr, 16), ADM_PARSE_BAD_ARGUMENT);
  // Size 0 is refused as an argument, not reported as a full buffer; size 1 is the smallest the
  // tests accept.
  EXPECT_EQ(admParseCommand("q", 1, buffer, tokens, values, &count, 0), ADM_PARSE_BAD_ARGUMENT);
  // A missing text is an empty line.
  EXPECT_EQ(admParseCommand(nullptr, 5, buffer, tokens, values, &count, 16), ADM_PARSE_OK);
  // Fatal on failure, since tokens[0] is read next.
  ASSERT_EQ(count, 1);
  EXPECT_STREQ(tokens[0], "");
  EXPECT_EQ(values[0], nullptr);
}

}  // namespace
