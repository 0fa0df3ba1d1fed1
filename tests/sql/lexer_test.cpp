// The scanner and the key words: token types, texts, positions, number
// precision and scale, and the result codes of bad tokens.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/sql.h"
#include "sql/sql_lex_int.h"

namespace {

// Owns one scanner and destroys it at the end of the block. The text passed in is often a
// temporary that is gone once the constructor returns, so the tests rely on the scanner not
// needing it afterwards.
struct Lex {
  explicit Lex(const std::string& text) : lex(sqlLex_Create(text.data(), static_cast<int>(text.size()))) {}
  ~Lex() { sqlLex_Destroy(lex); }
  std::vector<int> types() const {
    std::vector<int> t;
    for (int i = 0; i < sqlLex_Count(lex); ++i) t.push_back(sqlLex_TokenType(lex, i));
    return t;
  }
  // The index must belong to a token, since sqlLex_CharPtr gives a null pointer outside the range
  // and a string cannot be built from that.
  std::string text(int i) const { return sqlLex_CharPtr(lex, i); }
  // The count includes the end token, so this is the index of that token.
  int last() const { return sqlLex_Count(lex) - 1; }
  SqlLex* lex;
};

TEST(Lexer, TokensOfAStatement) {
  Lex empty("");
  ASSERT_NE(empty.lex, nullptr);
  // Even an empty text has one token, the end token, so last() is valid for it too.
  EXPECT_EQ(sqlLex_Count(empty.lex), 1);
  EXPECT_EQ(sqlLex_TokenType(empty.lex, 0), SQL_TOK_END);
  EXPECT_EQ(sqlLex_TokenRC(empty.lex), 0);
  EXPECT_EQ(empty.text(0), "");

  Lex s("select name from nodes");
  // Key words get the same type as other names, here 1. Telling them apart is left to
  // sqlParser_IsKeyWord.
  EXPECT_EQ(s.types(), (std::vector<int>{1, 1, 1, 1, 0}));
  // Token texts are folded to upper case, while sqlLex_Source keeps the text as written.
  EXPECT_EQ(s.text(0), "SELECT");
  EXPECT_EQ(s.text(3), "NODES");
  EXPECT_EQ(sqlLex_Offset(s.lex, 2), 12);
  EXPECT_EQ(sqlLex_Length(s.lex, 2), 4);
  EXPECT_EQ(sqlLex_TokenClass(s.lex, 0), SQL_TCLASS_IDENTIFIER);
  EXPECT_EQ(sqlLex_TokenRC(s.lex), 0);
  EXPECT_STREQ(sqlLex_Source(s.lex), "select name from nodes");
  // Out of range.
  EXPECT_EQ(sqlLex_TokenType(s.lex, 5), 0);
  EXPECT_EQ(sqlLex_CharPtr(s.lex, -1), nullptr);
  EXPECT_EQ(sqlLex_Offset(s.lex, 99), 0);

  // Each blank-separated group up to t==u yields three tokens, so its operator stands at 3n + 1,
  // and the tail starts at 36. Not greater, written ^> or !>, has the same type as <=, and not
  // less the same as >=.
  Lex ops("a<>b a^=b a!=b x<=y x^>y x!>y x>=y x^<y x!<y p**q r||s t==u (1,2)+-*/%<>=");
  std::vector<int> types = ops.types();
  EXPECT_EQ(types[1], SQL_TOK_NE);
  EXPECT_EQ(types[4], SQL_TOK_NE);
  EXPECT_EQ(types[7], SQL_TOK_NE);
  for (int i : {10, 13, 16}) EXPECT_EQ(types[i], SQL_TOK_LE) << i;
  for (int i : {19, 22, 25}) EXPECT_EQ(types[i], SQL_TOK_GE) << i;
  EXPECT_EQ(types[28], SQL_TOK_POWER);
  EXPECT_EQ(types[31], SQL_TOK_CONCAT);
  EXPECT_EQ(types[34], SQL_TOK_EQ);
  // The final <>= is read as the longest operator first: <> and then =.
  EXPECT_EQ(std::vector<int>(types.begin() + 36, types.end()),
            (std::vector<int>{28, 10, 27, 10, 29, 14, 15, 16, 17, 18, 22, 21, 0}));
  // The type is shared by all spellings, but the text stays as written.
  EXPECT_EQ(ops.text(4), "^=");
  EXPECT_EQ(sqlLex_TokenClass(ops.lex, 36), SQL_TCLASS_PUNCTUATION);
  EXPECT_EQ(sqlLex_TokenClass(ops.lex, 1), SQL_TCLASS_OPERATOR);
}

TEST(Lexer, LiteralsAndNames) {
  Lex str("'It''s' \"Mixed \"\"Name\"\"\" X'0aF' n'abc'");
  EXPECT_EQ(str.types(), (std::vector<int>{7, 2, 9, 8, 0}));
  EXPECT_EQ(str.text(0), "It's");
  // The length counts the source characters, with both quotes and the doubled one, while the text
  // It's has four. For X'0aF' it covers the prefix as well.
  EXPECT_EQ(sqlLex_Length(str.lex, 0), 7);
  EXPECT_EQ(str.text(1), "Mixed \"Name\"");
  EXPECT_EQ(str.text(2), "0aF");
  EXPECT_EQ(sqlLex_Length(str.lex, 2), 6);
  EXPECT_EQ(str.text(3), "abc");

  // Whether a number is an integer depends on its value: 2147483647 still fits 32 bits and the
  // next number becomes a decimal. The precision counts the digits as written, leading zeros
  // included, so 0002147483647 is an integer of precision 13. A point makes a decimal even without
  // digits after it, and an exponent makes a float whose precision and scale come from the
  // mantissa alone.
  struct {
    const char* text;
    int type, precision, scale;
  } numbers[] = {
      {"2147483647", SQL_TOK_INTEGER, 10, 0},  {"2147483648", SQL_TOK_DECIMAL, 10, 0},
      {"002147483648", SQL_TOK_DECIMAL, 12, 0}, {"0002147483647", SQL_TOK_INTEGER, 13, 0},
      {"99999999999", SQL_TOK_DECIMAL, 11, 0}, {"1.50", SQL_TOK_DECIMAL, 3, 2},
      {".5", SQL_TOK_DECIMAL, 1, 1},           {"1E5", SQL_TOK_FLOAT, 1, 0},
      {"1.5e-3", SQL_TOK_FLOAT, 2, 1},         {"7.", SQL_TOK_DECIMAL, 1, 0},
  };
  for (const auto& n : numbers) {
    Lex l(n.text);
    EXPECT_EQ(sqlLex_TokenType(l.lex, 0), n.type) << n.text;
    EXPECT_EQ(sqlLex_Precision(l.lex, 0), n.precision) << n.text;
    EXPECT_EQ(sqlLex_Scale(l.lex, 0), n.scale) << n.text;
    EXPECT_EQ(l.text(0), n.text);
    EXPECT_EQ(sqlLex_TokenRC(l.lex), 0) << n.text;
  }

  Lex names("a.b a.b.c a.* s.t.* t::v $x#1@_y");
  EXPECT_EQ(names.types(), (std::vector<int>{3, 4, 5, 6, 13, 1, 0}));
  EXPECT_EQ(names.text(3), "S.T.*");
  EXPECT_EQ(names.text(4), "T::V");
  EXPECT_EQ(names.text(5), "$X#1@_Y");
  // One byte more than the longest name, for the terminating zero.
  char first[SQL_NAME_MAX + 1], second[SQL_NAME_MAX + 1], last[SQL_NAME_MAX + 1];
  // Parts are filled from the right: the last one is always set, and missing qualifiers become
  // empty strings.
  struct {
    int token;
    const char *first, *second, *last;
  } splits[] = {{0, "", "A", "B"}, {1, "A", "B", "C"}, {2, "", "A", "*"}, {3, "S", "T", "*"}, {5, "", "", "$X#1@_Y"}};
  for (const auto& s : splits) {
    ASSERT_EQ(sqlLex_SplitQualifiedId(names.lex, s.token, first, second, last), 0);
    EXPECT_STREQ(first, s.first);
    EXPECT_STREQ(second, s.second);
    EXPECT_STREQ(last, s.last);
  }
  EXPECT_EQ(sqlLex_SplitQualifiedId(names.lex, 4, first, second, last), -1);  // no name
  // There are only seven tokens, so 9 is out of range and is refused like a token of the wrong
  // type.
  EXPECT_EQ(sqlLex_SplitQualifiedId(names.lex, 9, first, second, last), -1);
  char typeName[SQL_NAME_MAX + 1], valueName[SQL_NAME_MAX + 1];
  // Enumerated literals have a splitter of their own, and each of the two refuses the tokens of
  // the other.
  ASSERT_EQ(sqlLex_SplitQualifiedEnumLiteral(names.lex, 4, typeName, valueName), 0);
  EXPECT_STREQ(typeName, "T");
  EXPECT_STREQ(valueName, "V");
  EXPECT_EQ(sqlLex_SplitQualifiedEnumLiteral(names.lex, 0, typeName, valueName), -1);

  // A delimited name has no length limit, but no part longer than 18
  // characters is copied out: the caller records -313.
  std::string longName = "\"" + std::string(40, 'q') + "\"";
  Lex delimited(longName);
  EXPECT_EQ(sqlLex_TokenType(delimited.lex, 0), SQL_TOK_DELIMITED_NAME);
  EXPECT_EQ(sqlLex_SplitQualifiedId(delimited.lex, 0, first, second, last), -1);
  // Eighteen characters are the longest part that is still copied out.
  Lex eighteen("\"" + std::string(18, 'q') + "\"");
  EXPECT_EQ(sqlLex_SplitQualifiedId(eighteen.lex, 0, first, second, last), 0);
  EXPECT_EQ(std::string(last), std::string(18, 'q'));
  Lex dotted("\"a.b\"");
  ASSERT_EQ(sqlLex_SplitQualifiedId(dotted.lex, 0, first, second, last), 0);
  EXPECT_STREQ(last, "a.b");  // a delimited name is one part
}

// Scanning stops at the first bad token. The end token then carries the bad text and its offset,
// and nothing after it is read: in x a.b.c.d y the final y yields no token. Names appear folded to
// upper case and literals without their opening quote, although the offset points at the quote or
// prefix. Adjacent invalid characters are gathered into one text.
TEST(Lexer, ScanErrorsEndAtTheBadToken) {
  struct {
    std::string text;
    int rc;
    std::string badText;
    int offset;
  } cases[] = {
      {"X'0G'", SQL_LEX_BAD_STRING_CHAR, "0G", 0},
      {"'abc", SQL_LEX_MISSING_DELIMITER, "abc", 0},
      {"select \"abc", SQL_LEX_MISSING_DELIMITER, "abc", 7},
      {"1E", SQL_LEX_INVALID_NUMBER, "1E", 0},
      {"12AB", SQL_LEX_INVALID_NUMBER, "12AB", 0},
      {"1.2.3", SQL_LEX_INVALID_NUMBER, "1.2.3", 0},
      {"x a.b.c.d y", SQL_LEX_INVALID_QUALIFIED, "A.B.C.D", 2},
      {"abc.", SQL_LEX_INVALID_QUALIFIED, "ABC.", 0},
      {"t:v", SQL_LEX_INVALID_QUALIFIED, "T:V", 0},
      {"t:::v", SQL_LEX_INVALID_QUALIFIED, "T:::V", 0},
      {"t:: v", SQL_LEX_INVALID_QUALIFIED, "T::", 0},
      {std::string(19, 'n'), SQL_LEX_NAME_TOO_LONG, std::string(19, 'N'), 0},
      {"s." + std::string(19, 'n'), SQL_LEX_NAME_TOO_LONG, "S." + std::string(19, 'N'), 0},
      {"t::" + std::string(19, 'v'), SQL_LEX_NAME_TOO_LONG, "T::" + std::string(19, 'V'), 0},
      {"a ; b", SQL_LEX_INVALID_TOKEN, ";", 2},
      {"a \x01\x02 b", SQL_LEX_INVALID_TOKEN, "\x01\x02", 2},
  };
  for (const auto& c : cases) {
    Lex l(c.text);
    ASSERT_NE(l.lex, nullptr);
    EXPECT_EQ(sqlLex_TokenRC(l.lex), c.rc) << c.text;
    EXPECT_EQ(sqlLex_TokenType(l.lex, l.last()), 0) << c.text;
    EXPECT_EQ(l.text(l.last()), c.badText) << c.text;
    EXPECT_EQ(sqlLex_Offset(l.lex, l.last()), c.offset) << c.text;
  }
  // An 18-character part is a name.
  Lex fine(std::string(18, 'n') + "." + std::string(18, 'm'));
  EXPECT_EQ(sqlLex_TokenRC(fine.lex), 0);
  EXPECT_EQ(sqlLex_TokenType(fine.lex, 0), SQL_TOK_QUALIFIED_NAME_2);
}

TEST(Lexer, TheVectorGrowsForLongStatements) {
  std::string text;
  // Each round adds a name at an even index and a comma at an odd one. With the literal and the
  // end token that makes 1002 tokens, and as the first 1000 are one character long, token 1000
  // also starts at offset 1000.
  for (int i = 0; i < 500; ++i) text += "a,";
  text += "'x''y'";
  Lex l(text);
  ASSERT_EQ(sqlLex_Count(l.lex), 1002);
  EXPECT_EQ(sqlLex_TokenType(l.lex, 998), SQL_TOK_NAME);
  EXPECT_EQ(sqlLex_TokenType(l.lex, 999), SQL_TOK_COMMA);
  EXPECT_EQ(l.text(1000), "x'y");
  EXPECT_EQ(sqlLex_Offset(l.lex, 1000), 1000);
  // One-character tokens fill the whole string pool.
  std::string tight(3000, ',');
  Lex t(tight);
  ASSERT_EQ(sqlLex_Count(t.lex), 3001);
  EXPECT_EQ(t.text(2999), ",");
}

TEST(KeyWords, ExactUpperCaseWordsOfTwoTo32Characters) {
  // The function expects words already in upper case, which is how the scanner delivers names.
  for (const char* word : {"SELECT", "DOUBLE_PRECISION", "CURRENT_TIMEZONE", "AS", "NOOPTIMIZE", "CHARACTER",
                           "CURRENT_TIMESTAMP", "YEARS", "VAR", "BOTH", "MEAN"})
    EXPECT_EQ(sqlParser_IsKeyWord(word), 1) << word;
  // Near misses: lower case, too short, one letter too many, or a missing underscore.
  for (const char* word : {"select", "X", "", "SELECTS", "NAME", "CURRENT_TIMESTAMPS", "DOUBLEPRECISION"})
    EXPECT_EQ(sqlParser_IsKeyWord(word), 0) << word;
  // A word beyond 32 characters and a null pointer both simply give 0.
  EXPECT_EQ(sqlParser_IsKeyWord(std::string(33, 'A').c_str()), 0);
  EXPECT_EQ(sqlParser_IsKeyWord(nullptr), 0);
  // The 95 words, each found in its own table.
  const char* all =
      "ALL AND ANY AS ASC AVG BETWEEN BOOLEAN BOTH BY CASE CAST CHAR CHARACTER CONCAT COUNT COUNTER CURRENT "
      "CURRENT_DATE CURRENT_TIME CURRENT_TIMESTAMP CURRENT_TIMEZONE CURRENT_USER DATE DAY DAYS DEC DECIMAL DESC "
      "DISTINCT DOUBLE DOUBLE_PRECISION ELSE END ESCAPE EXISTS EXTRACT FALSE FLOAT FOR FROM GROUP HAVING HOUR "
      "HOURS IN INT INTEGER INTERVAL IS LEADING LIKE MAX MEAN MIN MINUTE MINUTES MONTH MONTHS NOOPT NOOPTIMIZE "
      "NOT NULL NUMERIC OPT OPTIMIZE OR ORDER POSITION PRECISION REAL SECOND SECONDS SELECT SMALLINT SOME STDDEV "
      "SUBSTRING SUM THEN TIME TIMESTAMP TIMEZONE TO TRAILING TRIM TRUE USER VAR VARCHAR VARIANCE WHEN WHERE "
      "YEAR YEARS";
  // The scanner splits the list, which also shows that each key word passes as one token. The 96th
  // token is the end token, so the loop stops before it.
  Lex words(all);
  ASSERT_EQ(sqlLex_Count(words.lex), 96);
  for (int i = 0; i < 95; ++i) EXPECT_EQ(sqlParser_IsKeyWord(words.text(i).c_str()), 1) << words.text(i);
}

}  // namespace
