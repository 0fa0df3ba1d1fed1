// sql: the SMALLINT, INTEGER and REAL/FLOAT/DOUBLE value types, and the
// numeric text parser that every numeric type shares.
// See sql/README.md ("Values").
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sql/sql_int.h"

// ---------------------------------------------------------------------------
// Numeric text
// ---------------------------------------------------------------------------

int sqlValue_Char2MantExp(const char* text, int n, int maxDigits, int* sign, char* digits, int* digitCount,
                          int* scale, int* exponent) {
  // Splits -012.50E3 into sign -1, digits 1250, scale 2 and exponent 3, which means -1250 times
  // ten to the power 3 - 2. digits needs room for maxDigits characters, gets no terminator and may
  // be partly written on failure; the other outputs are set on success alone. Blanks are refused,
  // so callers trim first.
  if (text == nullptr || n <= 0) return -1;
  // The decimal point is the locale's. Where that is a comma, 1.5 stops at the dot, which is no
  // exponent mark, and the text is refused.
  char point = sql::LocaleDecimalPoint();
  int i = 0, s = 1;
  if (text[0] == '+') {
    ++i;
  } else if (text[0] == '-') {
    s = -1;
    ++i;
  }
  bool afterPoint = false, sawDigit = false;
  int kept = 0, sc = 0;
  for (; i < n; ++i) {
    char c = text[i];
    if (c == point) {
      if (afterPoint) return -1;
      afterPoint = true;
      continue;
    }
    if (c < '0' || c > '9') break;
    sawDigit = true;
    // Digits beyond maxDigits are cut after the point, without rounding and without adding to the
    // scale, but refused before it, where dropping one would change the magnitude. With maxDigits
    // 3, 1.2345 gives 123 at scale 2, and 1234 fails.
    if (kept == maxDigits) {
      if (afterPoint) continue;
      return -1;
    }
    // The scale grows before the test for leading zeros, so zeros right after the point count:
    // 0.05 keeps the single digit 5 with scale 2.
    if (afterPoint) ++sc;
    if (c == '0' && kept == 0) continue;
    digits[kept++] = c;
  }
  // Refuses a lone sign, a lone point and an exponent with no digits in front, such as E5.
  if (!sawDigit) return -1;
  // Zero is reported as sign 0 with no digits, which sqlValue_Char2Double tests for. An exponent
  // after it must still be well formed.
  if (kept == 0) s = 0, sc = 0;
  int e = 0;
  if (i < n) {
    if ((text[i] != 'E' && text[i] != 'e') || i + 1 >= n) return -1;
    ++i;
    int exponentSign = 1;
    if (text[i] == '+') {
      ++i;
    } else if (text[i] == '-') {
      exponentSign = -1;
      ++i;
    }
    while (i < n - 1 && text[i] == '0') ++i;
    // Leading zeros were skipped up to the last character, so E0 keeps its zero and E00012 reads
    // as 12. A sign with nothing after it leaves 0 characters, and the limit of 4 keeps the
    // exponent within 9999.
    int remaining = n - i;
    if (remaining < 1 || remaining > 4) return -1;
    for (; i < n; ++i) {
      if (text[i] < '0' || text[i] > '9') return -1;
      e = e * 10 + (text[i] - '0');
    }
    e *= exponentSign;
  }
  *sign = s;
  *digitCount = kept;
  *scale = sc;
  *exponent = e;
  return 0;
}

namespace sql {

// Accepts zero and normal numbers of either sign. Subnormal numbers fall below DBL_MIN and
// infinities lie above DBL_MAX.
bool DoubleInRange(double number) {
  if (number == 0.0) return true;
  double m = std::fabs(number);
  return m >= DBL_MIN && m <= DBL_MAX;  // NaN fails both
}

}  // namespace sql

int sqlValue_Char2Double(const char* text, int length, double* number) {
  int sign, count, scale, exponent;
  char digits[31];
  if (sqlValue_Char2MantExp(text, length, 30, &sign, digits, &count, &scale, &exponent) != 0) return -1;
  if (sign == 0) {
    *number = 0.0;
    return 0;
  }
  // The kept digits as a whole number, scaled by the power of ten, read by
  // the standard library in one conversion.
  char whole[48];
  // 12.50 becomes 1250E-2, which strtod reads as 12.5. The text has no decimal point, so the
  // locale cannot disturb the conversion. The precision in the format is needed because digits has
  // no terminator. An overflow comes back as infinity, which the range test refuses.
  std::snprintf(whole, sizeof whole, "%.*sE%d", count, digits, exponent - scale);
  double d = std::strtod(whole, nullptr);
  if (!sql::DoubleInRange(d)) return -1;
  *number = sign < 0 ? -d : d;
  return 0;
}

// Multiplies in 64 bits, where two 32-bit factors cannot overflow. 50000 times 50000 is
// 2500000000, above INT32_MAX, so the result is -1 and product stays untouched.
int sqlValue_SafeIntMultiply(int32_t a, int32_t b, int32_t* product) {
  int64_t p = int64_t{a} * b;
  if (p < INT32_MIN || p > INT32_MAX) return -1;
  *product = static_cast<int32_t>(p);
  return 0;
}

namespace {

// maxLength is what prevents overflow, as the value itself is not range checked. Signs, points and
// blanks are refused, leading zeros count toward the length, and a length of 0 gives 0.
int DecimalDigitsOnly(const char* text, int length, int maxLength, int32_t* number) {
  if (length > maxLength) return -1;
  int32_t v = 0;
  for (int i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    v = v * 10 + (text[i] - '0');
  }
  *number = v;
  return 0;
}

}  // namespace

// Nine digits reach at most 999999999, which fits in 32 bits; ten might not.
int sqlValue_Char2LongDecInt(const char* text, int length, int32_t* number) {
  return DecimalDigitsOnly(text, length, 9, number);
}

// Four digits reach at most 9999; five could exceed the 32767 that an int16_t holds.
int sqlValue_Char2ShortDecInt(const char* text, int length, int16_t* number) {
  int32_t v = 0;
  if (DecimalDigitsOnly(text, length, 4, &v) != 0) return -1;
  *number = static_cast<int16_t>(v);
  return 0;
}

// ---------------------------------------------------------------------------
// Shared pieces of the three types
// ---------------------------------------------------------------------------

namespace {

// Indexed by kind. The order matters as well, because FloatValue_UnionType takes the larger kind.
const char* const FloatTypeDescr[3] = {"REAL", "FLOAT", "DOUBLE"};

// Reads the integer field for every class but SMALLINT, so the caller must already know that v is
// one of the two.
int32_t IntegerOf(const SqlValue* v) { return v->typeClass == SQL_CLASS_SMALLINT ? v->part.smallInt : v->part.integer; }

bool IsIntegerClass(const SqlValue* v) {
  return v->typeClass == SQL_CLASS_SMALLINT || v->typeClass == SQL_CLASS_INTEGER;
}

// The integer a source gives an integer target, or false when refused.
bool SourceInteger(SqlValue* source, int32_t* n) {
  switch (source->typeClass) {
    case SQL_CLASS_SMALLINT:
    case SQL_CLASS_INTEGER:
      *n = IntegerOf(source);
      return true;
    case SQL_CLASS_DECIMAL:
    case SQL_CLASS_FLOAT:
    case SQL_CLASS_INTERVAL:
    case SQL_CLASS_ENUMERATED:
    case SQL_CLASS_DATE:  // its day number
      // A failed cast refuses the source. CHAR falls to the default below, because the Assign
      // methods send text to FromChar before they come here.
      return source->vector->CastAsInteger(source, n) == 0;
    default:
      return false;
  }
}

bool CharSource(SqlValue* source) { return source->typeClass == SQL_CLASS_CHAR; }

// Goes through the target's own FromChar, so the target type decides which text it accepts.
int FromCharOf(SqlValue* value, SqlValue* source) {
  return value->vector->FromChar(value, source->vector->GetChar_Ptr(source), source->vector->GetChar_Len(source));
}

// Integers can be passed too, since a double holds every 32-bit value exactly.
int Sign3(double a, double b) { return a < b ? -1 : (a > b ? 1 : 0); }

// The integer a numeric text gives within [low, high], truncated toward 0.
bool TextInteger(const char* text, int length, double low, double high, int32_t* n) {
  // The range is tested before truncation: 32767.5 is refused for a SMALLINT although it would
  // truncate to 32767, while -1.9 gives -1. The test also keeps the cast to int32_t defined.
  sql::TrimBlanks(&text, &length);
  double d = 0;
  if (sqlValue_Char2Double(text, length, &d) != 0 || d < low || d > high) return false;
  *n = static_cast<int32_t>(std::trunc(d));
  return true;
}

bool DoubleInteger(double d, double low, double high, int32_t* n) {
  // Written as a negated test so that NaN, which fails both comparisons, is refused.
  if (!(d >= low && d <= high)) return false;
  *n = static_cast<int32_t>(std::trunc(d));
  return true;
}

// The digits are a whole number whose scale the caller keeps track of: 12 at scale 2 becomes 1200.
// A negative scale is treated as 0, and a result of more than 31 digits is refused with the output
// unchanged.
int IntegerToDecimal(int32_t n, DecInt* digits, int scale) {
  DecInt d = DecInt_FromLong(n);
  if (scale < 0) scale = 0;
  if (DecInt_MultPow10(&d, scale) != 0 || DecInt_GetLength(&d) > 31) return -1;
  *digits = d;
  return 0;
}

// Returns the full width even when fewer bytes were copied, so a caller can pass size 0 to learn
// the width, or notice that its buffer was short. The bytes are in the machine's own order.
int CopyBinary(const void* from, int width, void* buffer, int size) {
  if (size > 0 && buffer != nullptr) std::memcpy(buffer, from, static_cast<size_t>(size < width ? size : width));
  return width;
}

int IntegerToChar(int32_t n, char* buffer, int size) {
  char text[16];
  int length = std::snprintf(text, sizeof text, "%d", n);
  return sql::PutText(text, length, buffer, size);
}

}  // namespace

// ---------------------------------------------------------------------------
// SMALLINT
// ---------------------------------------------------------------------------

namespace {

char* SmallIntValue_Describe(SqlValue*, char* buffer) { return sql::PutDescription(buffer, "SMALLINT"); }
SqlValue* SmallIntValue_CloneType(SqlValue* v) { return sqlSmallIntValue_Create(v->query); }
// Types of different comparison classes have no union. When Defers holds, the other type's method
// decides, with the operands swapped; otherwise the common type is SMALLINT.
int SmallIntValue_UnionType(SqlValue* v, SqlValue* other, SqlValue** united) {
  if (other->comparisonClass != v->comparisonClass) return -1;
  if (sql::Defers(v, other)) return other->vector->UnionType(other, v, united);
  *united = sqlSmallIntValue_Create(v->query);
  return *united != nullptr ? 0 : -1;
}
// The payload is zeroed so that a NULL holds a defined number. Getters, Compare and Math read the
// payload without testing nullFlag, so callers have to test it first.
void SmallIntValue_SetNull(SqlValue* v) {
  v->part.smallInt = 0;
  v->nullFlag = 1;
}
int SmallIntValue_SetSmallInt(SqlValue* v, int16_t n) {
  v->part.smallInt = n;
  v->nullFlag = 0;
  return 0;
}
// The test comes before the narrowing, so 40000 is refused and v keeps its old content instead of
// wrapping.
bool StoreSmall(SqlValue* v, int32_t n) {
  if (n < INT16_MIN || n > INT16_MAX) return false;
  SmallIntValue_SetSmallInt(v, static_cast<int16_t>(n));
  return true;
}
// The source's nullFlag is not consulted and a success leaves v non-null, so the caller must deal
// with NULL beforehand, as Store in the group iterator does.
int SmallIntValue_Assign(SqlValue* v, SqlValue* source) {
  if (CharSource(source)) return FromCharOf(v, source);
  int32_t n;
  return SourceInteger(source, &n) && StoreSmall(v, n) ? 0 : -1;
}
int SmallIntValue_Compare(SqlValue* v, SqlValue* other) {
  // The 1 for a foreign comparison class says no more than that the two are not equal; there is no
  // separate error result.
  if (other->comparisonClass != v->comparisonClass) return 1;
  // Swapped operands turn the sign around: for 3 against 5 the other type compares 5 with 3 and
  // gives 1, which is returned as -1.
  if (sql::Defers(v, other)) return -other->vector->Compare(other, v);
  // Reads the smallInt field of other directly, which is valid provided that Defers has sent the
  // wider numeric classes away above.
  return Sign3(v->part.smallInt, other->part.smallInt);
}
int SmallIntValue_FromChar(SqlValue* v, const char* text, int length) {
  int32_t n;
  return TextInteger(text, length, -32768.0, 32767.0, &n) && StoreSmall(v, n) ? 0 : -1;
}
int SmallIntValue_ToChar(SqlValue* v, char* buffer, int size) { return IntegerToChar(v->part.smallInt, buffer, size); }
// Exactly two bytes are required. They are copied with memcpy because the buffer need not be
// aligned for an int16_t.
int SmallIntValue_FromBinary(SqlValue* v, const void* bytes, int length) {
  if (length != 2) return -1;
  int16_t n;
  std::memcpy(&n, bytes, 2);
  return SmallIntValue_SetSmallInt(v, n);
}
int SmallIntValue_ToBinary(SqlValue* v, void* buffer, int size) { return CopyBinary(&v->part.smallInt, 2, buffer, size); }
// One character more than the precision, for the minus sign.
int SmallIntValue_GetCharWidth(SqlValue* v) { return v->query->smallIntPrecision + 1; }
int SmallIntValue_GetBinaryWidth(SqlValue*) { return 2; }
int SmallIntValue_GetDecimalPrecision(SqlValue* v) { return v->query->smallIntPrecision; }
int SmallIntValue_GetDecimalScale(SqlValue*) { return 0; }
int16_t SmallIntValue_GetSmallInt(SqlValue* v) { return v->part.smallInt; }
int SmallIntValue_FromDouble(SqlValue* v, double d) {
  int32_t n;
  return DoubleInteger(d, -32768.0, 32767.0, &n) && StoreSmall(v, n) ? 0 : -1;
}
double SmallIntValue_ToDouble(SqlValue* v) { return v->part.smallInt; }
int SmallIntValue_CastAsInteger(SqlValue* v, int32_t* n) {
  *n = v->part.smallInt;
  return 0;
}
int SmallIntValue_CastAsDecimal(SqlValue* v, DecInt* d, int scale) { return IntegerToDecimal(v->part.smallInt, d, scale); }

// Integer arithmetic on widened operands; 1 for a zero divisor.
int IntegerMath(int64_t a, int64_t b, int op, int64_t low, int64_t high, int64_t* result) {
  // The operands come from values of at most 32 bits, so even a product fits in 64 bits and the
  // range test on r can be relied on. Division truncates toward zero and the remainder takes the
  // sign of a: -7 by 2 gives -3 and -1.
  int64_t r;
  switch (op) {
    case SQL_MATH_ADD: r = a + b; break;
    case SQL_MATH_SUBTRACT: r = a - b; break;
    case SQL_MATH_MULTIPLY: r = a * b; break;
    case SQL_MATH_DIVIDE:
      if (b == 0) return 1;
      r = a / b;
      break;
    case SQL_MATH_REMAINDER:
      if (b == 0) return 1;
      r = a % b;
      break;
    default: return -1;
  }
  if (r < low || r > high) return -1;
  *result = r;
  return 0;
}

// On failure v keeps its old value. 200 times 200 is 40000, above INT16_MAX, so the result is -1;
// a zero divisor passes on the 1 from IntegerMath.
int SmallIntValue_Math(SqlValue* v, SqlValue* left, SqlValue* right, int op) {
  if (left->typeClass != SQL_CLASS_SMALLINT || right->typeClass != SQL_CLASS_SMALLINT) return -1;
  int64_t r;
  int rc = IntegerMath(left->part.smallInt, right->part.smallInt, op, INT16_MIN, INT16_MAX, &r);
  if (rc == 0) SmallIntValue_SetSmallInt(v, static_cast<int16_t>(r));
  return rc;
}
int SmallIntValue_Negate(SqlValue* v) {
  // -32768 has no positive counterpart in 16 bits.
  if (v->part.smallInt == INT16_MIN) return -1;
  v->part.smallInt = static_cast<int16_t>(-v->part.smallInt);
  return 0;
}
int SmallIntValue_Sign(SqlValue* v) { return Sign3(v->part.smallInt, 0); }

const SqlValueVTable& SmallIntValue_VTable() {
  // Built once on first use and kept until the program ends, since each value is created with a
  // pointer to it. It starts from the defaults, so a slot not set here, such as SetInteger, keeps
  // its default.
  static const SqlValueVTable table = [] {
    SqlValueVTable t = sql::DefaultVTable();
    t.Describe = SmallIntValue_Describe;
    t.CloneType = SmallIntValue_CloneType;
    t.UnionType = SmallIntValue_UnionType;
    t.SetNull = SmallIntValue_SetNull;
    t.Assign = SmallIntValue_Assign;
    t.Compare = SmallIntValue_Compare;
    t.FromChar = SmallIntValue_FromChar;
    t.ToChar = SmallIntValue_ToChar;
    t.FromBinary = SmallIntValue_FromBinary;
    t.ToBinary = SmallIntValue_ToBinary;
    t.GetCharWidth = SmallIntValue_GetCharWidth;
    t.GetBinaryWidth = SmallIntValue_GetBinaryWidth;
    // The width is fixed, so one function answers both for the type and for a single value.
    t.GetBinaryLength = SmallIntValue_GetBinaryWidth;
    t.GetDecimalPrecision = SmallIntValue_GetDecimalPrecision;
    t.GetDecimalScale = SmallIntValue_GetDecimalScale;
    t.SetSmallInt = SmallIntValue_SetSmallInt;
    t.GetSmallInt = SmallIntValue_GetSmallInt;
    t.FromDouble = SmallIntValue_FromDouble;
    t.ToDouble = SmallIntValue_ToDouble;
    t.CastAsInteger = SmallIntValue_CastAsInteger;
    t.CastAsDecimal = SmallIntValue_CastAsDecimal;
    t.Math = SmallIntValue_Math;
    t.Negate = SmallIntValue_Negate;
    t.Sign = SmallIntValue_Sign;
    return t;
  }();
  return table;
}

}  // namespace

// A new value starts as NULL. The result is a null pointer if the allocation fails, which
// UnionType turns into -1.
SqlValue* sqlSmallIntValue_Create(SqlQuery* query) {
  SqlValue* v = sqlValue_Alloc(query, &SmallIntValue_VTable(), SQL_CLASS_SMALLINT, SQL_CMP_NUMERIC, 0);
  if (v != nullptr) SmallIntValue_SetNull(v);
  return v;
}

// ---------------------------------------------------------------------------
// INTEGER
// ---------------------------------------------------------------------------

namespace {

char* IntegerValue_Describe(SqlValue*, char* buffer) { return sql::PutDescription(buffer, "INTEGER"); }
SqlValue* IntegerValue_CloneType(SqlValue* v) { return sqlIntegerValue_Create(v->query); }
int IntegerValue_UnionType(SqlValue* v, SqlValue* other, SqlValue** united) {
  if (other->comparisonClass != v->comparisonClass) return -1;
  if (sql::Defers(v, other)) return other->vector->UnionType(other, v, united);
  *united = sqlIntegerValue_Create(v->query);
  return *united != nullptr ? 0 : -1;
}
void IntegerValue_SetNull(SqlValue* v) {
  v->part.integer = 0;
  v->nullFlag = 1;
}
int IntegerValue_SetInteger(SqlValue* v, int32_t n) {
  v->part.integer = n;
  v->nullFlag = 0;
  return 0;
}
int IntegerValue_Assign(SqlValue* v, SqlValue* source) {
  if (CharSource(source)) return FromCharOf(v, source);
  int32_t n;
  // Unlike SMALLINT, no further range test is needed, because SourceInteger already delivers 32
  // bits.
  return SourceInteger(source, &n) ? IntegerValue_SetInteger(v, n) : -1;
}
int IntegerValue_Compare(SqlValue* v, SqlValue* other) {
  if (other->comparisonClass != v->comparisonClass) return 1;
  if (sql::Defers(v, other)) return -other->vector->Compare(other, v);
  // IntegerOf lets a SMALLINT stand on the right, where the number sits in a different field.
  return Sign3(v->part.integer, IntegerOf(other));
}
int IntegerValue_FromChar(SqlValue* v, const char* text, int length) {
  int32_t n;
  // A double represents both limits exactly, so 2147483647 passes and 2147483648 is refused.
  return TextInteger(text, length, -2147483648.0, 2147483647.0, &n) ? IntegerValue_SetInteger(v, n) : -1;
}
int IntegerValue_ToChar(SqlValue* v, char* buffer, int size) { return IntegerToChar(v->part.integer, buffer, size); }
int IntegerValue_FromBinary(SqlValue* v, const void* bytes, int length) {
  if (length != 4) return -1;
  int32_t n;
  std::memcpy(&n, bytes, 4);
  return IntegerValue_SetInteger(v, n);
}
int IntegerValue_ToBinary(SqlValue* v, void* buffer, int size) { return CopyBinary(&v->part.integer, 4, buffer, size); }
int IntegerValue_GetCharWidth(SqlValue* v) { return v->query->integerPrecision + 1; }
int IntegerValue_GetBinaryWidth(SqlValue*) { return 4; }
int IntegerValue_GetDecimalPrecision(SqlValue* v) { return v->query->integerPrecision; }
int IntegerValue_GetDecimalScale(SqlValue*) { return 0; }
int32_t IntegerValue_GetInteger(SqlValue* v) { return v->part.integer; }
int IntegerValue_FromDouble(SqlValue* v, double d) {
  int32_t n;
  return DoubleInteger(d, -2147483648.0, 2147483647.0, &n) ? IntegerValue_SetInteger(v, n) : -1;
}
double IntegerValue_ToDouble(SqlValue* v) { return v->part.integer; }
int IntegerValue_CastAsInteger(SqlValue* v, int32_t* n) {
  *n = v->part.integer;
  return 0;
}
int IntegerValue_CastAsDecimal(SqlValue* v, DecInt* d, int scale) { return IntegerToDecimal(v->part.integer, d, scale); }
int IntegerValue_Math(SqlValue* v, SqlValue* left, SqlValue* right, int op) {
  // SMALLINT operands are accepted beside INTEGER ones, so two SMALLINTs can also be combined into
  // an INTEGER result.
  if (!IsIntegerClass(left) || !IsIntegerClass(right)) return -1;
  int64_t r;
  // The most negative integer by -1 overflows in division and remainder.
  if ((op == SQL_MATH_DIVIDE || op == SQL_MATH_REMAINDER) && IntegerOf(left) == INT32_MIN && IntegerOf(right) == -1)
    return -1;
  // r is set when rc is 0, and then lies within 32 bits, so the cast below loses nothing.
  int rc = IntegerMath(IntegerOf(left), IntegerOf(right), op, INT32_MIN, INT32_MAX, &r);
  if (rc == 0) IntegerValue_SetInteger(v, static_cast<int32_t>(r));
  return rc;
}
int IntegerValue_Negate(SqlValue* v) {
  // Negating INT32_MIN would overflow a signed integer, which is undefined behaviour in C++.
  if (v->part.integer == INT32_MIN) return -1;
  v->part.integer = -v->part.integer;
  return 0;
}
int IntegerValue_Sign(SqlValue* v) { return Sign3(v->part.integer, 0); }

// Follows the scheme of the SMALLINT table, but here SetInteger and GetInteger are filled in,
// while the SmallInt pair stays at its defaults.
const SqlValueVTable& IntegerValue_VTable() {
  static const SqlValueVTable table = [] {
    SqlValueVTable t = sql::DefaultVTable();
    t.Describe = IntegerValue_Describe;
    t.CloneType = IntegerValue_CloneType;
    t.UnionType = IntegerValue_UnionType;
    t.SetNull = IntegerValue_SetNull;
    t.Assign = IntegerValue_Assign;
    t.Compare = IntegerValue_Compare;
    t.FromChar = IntegerValue_FromChar;
    t.ToChar = IntegerValue_ToChar;
    t.FromBinary = IntegerValue_FromBinary;
    t.ToBinary = IntegerValue_ToBinary;
    t.GetCharWidth = IntegerValue_GetCharWidth;
    t.GetBinaryWidth = IntegerValue_GetBinaryWidth;
    t.GetBinaryLength = IntegerValue_GetBinaryWidth;
    t.GetDecimalPrecision = IntegerValue_GetDecimalPrecision;
    t.GetDecimalScale = IntegerValue_GetDecimalScale;
    t.SetInteger = IntegerValue_SetInteger;
    t.GetInteger = IntegerValue_GetInteger;
    t.FromDouble = IntegerValue_FromDouble;
    t.ToDouble = IntegerValue_ToDouble;
    t.CastAsInteger = IntegerValue_CastAsInteger;
    t.CastAsDecimal = IntegerValue_CastAsDecimal;
    t.Math = IntegerValue_Math;
    t.Negate = IntegerValue_Negate;
    t.Sign = IntegerValue_Sign;
    return t;
  }();
  return table;
}

}  // namespace

SqlValue* sqlIntegerValue_Create(SqlQuery* query) {
  SqlValue* v = sqlValue_Alloc(query, &IntegerValue_VTable(), SQL_CLASS_INTEGER, SQL_CMP_NUMERIC, 0);
  if (v != nullptr) IntegerValue_SetNull(v);
  return v;
}

// ---------------------------------------------------------------------------
// REAL, FLOAT, DOUBLE
// ---------------------------------------------------------------------------

namespace {

char* FloatValue_Describe(SqlValue* v, char* buffer) { return sql::PutDescription(buffer, FloatTypeDescr[v->part.floating.kind]); }
SqlValue* FloatValue_CloneType(SqlValue* v) { return sqlFloatValue_Create(v->query, v->part.floating.kind); }
// Never hands over to the other type: a numeric partner of whatever class gives a floating result.
// REAL with DOUBLE gives kind 2, and REAL with INTEGER stays REAL.
int FloatValue_UnionType(SqlValue* v, SqlValue* other, SqlValue** united) {
  if (other->comparisonClass != v->comparisonClass) return -1;
  int kind = v->part.floating.kind;
  if (other->typeClass == SQL_CLASS_FLOAT && other->part.floating.kind > kind) kind = other->part.floating.kind;
  *united = sqlFloatValue_Create(v->query, kind);
  return *united != nullptr ? 0 : -1;
}
void FloatValue_SetNull(SqlValue* v) {
  v->part.floating.number = 0.0;
  v->nullFlag = 1;
}
// Stores without a range test. FloatValue_SetFloat is the checked entry, used for raw bytes and
// computed results.
void StoreDouble(SqlValue* v, double d) {
  v->part.floating.number = d;
  v->nullFlag = 0;
}
int FloatValue_SetFloat(SqlValue* v, double d) {
  if (!sql::DoubleInRange(d)) return -1;
  StoreDouble(v, d);
  return 0;
}
int FloatValue_Assign(SqlValue* v, SqlValue* source) {
  switch (source->typeClass) {
    case SQL_CLASS_FLOAT:
      StoreDouble(v, source->part.floating.number);
      return 0;
    case SQL_CLASS_SMALLINT:
    case SQL_CLASS_INTEGER:
    case SQL_CLASS_DECIMAL:
    case SQL_CLASS_INTERVAL:
    case SQL_CLASS_ENUMERATED:
      StoreDouble(v, source->vector->ToDouble(source));
      return 0;
    case SQL_CLASS_CHAR:
      return FromCharOf(v, source);
    // A date enters as its day number, through a cast that can fail.
    case SQL_CLASS_DATE: {
      int32_t day;
      if (source->vector->CastAsInteger(source, &day) != 0) return -1;
      StoreDouble(v, day);
      return 0;
    }
    default:
      return -1;
  }
}
int FloatValue_Compare(SqlValue* v, SqlValue* other) {
  if (other->comparisonClass != v->comparisonClass) return 1;
  // There is no Defers step here; both sides are compared as doubles. A DECIMAL with more digits
  // than a double can hold is therefore compared by its rounded value.
  return Sign3(v->part.floating.number, other->vector->ToDouble(other));
}
// kind plays no part, so a REAL keeps the same double as a DOUBLE would.
int FloatValue_FromChar(SqlValue* v, const char* text, int length) {
  sql::TrimBlanks(&text, &length);
  double d;
  if (sqlValue_Char2Double(text, length, &d) != 0) return -1;
  StoreDouble(v, d);
  return 0;
}

// "+d.ddddddddddddddE+eee": 22 characters whose mantissa is at least 1 and
// below 10, even where the logarithm lands one off near a power of ten or
// the printed mantissa rounds up to 10.
int FloatValue_ToChar(SqlValue* v, char* buffer, int size) {
  double d = v->part.floating.number;
  char text[64];
  int length;
  // Zero is handled apart because log10 of 0 is minus infinity and gives no usable exponent.
  if (d == 0.0) {
    length = std::snprintf(text, sizeof text, "+0.00000000000000E+000");
  } else {
    double m = std::fabs(d);
    // For 1234.5 the logarithm is about 3.09, so e is 3, the scaled number is 1.2345 and the text
    // becomes +1.23450000000000E+003.
    int e = static_cast<int>(std::floor(std::log10(m)));
    char mantissa[40];
    // If the mantissa prints as 10.000000000000000 with e at 2, e becomes 3 and the next pass
    // prints 1.000000000000000. A leading 0 moves e down instead.
    for (int attempt = 0; attempt < 3; ++attempt) {
      double scaled = e >= 0 ? m / std::pow(10.0, e) : m * std::pow(10.0, -e);
      std::snprintf(mantissa, sizeof mantissa, "%.*f", 15, scaled);
      if (mantissa[0] == '0') --e;
      else if (mantissa[1] != '.') ++e;  // "10.000..."
      else break;
    }
    // Sixteen characters are one digit, the point and 14 decimals, so the fifteenth printed
    // decimal is cut off. The exponent's sign is written separately so that its digits can be
    // padded to three.
    length = std::snprintf(text, sizeof text, "%c%.*sE%c%3.3d", d < 0 ? '-' : '+', 16, mantissa, e < 0 ? '-' : '+',
                           e < 0 ? -e : e);
  }
  return sql::PutText(text, length, buffer, size);
}
int FloatValue_FromBinary(SqlValue* v, const void* bytes, int length) {
  if (length != 8) return -1;
  double d;
  std::memcpy(&d, bytes, 8);
  // Goes through the checked setter, because eight arbitrary bytes can form NaN or infinity.
  return FloatValue_SetFloat(v, d);
}
int FloatValue_ToBinary(SqlValue* v, void* buffer, int size) { return CopyBinary(&v->part.floating.number, 8, buffer, size); }
// Must match the layout of FloatValue_ToChar: sign, 16 characters of mantissa, E, sign and three
// digits make 22.
int FloatValue_GetCharWidth(SqlValue*) { return 22; }
int FloatValue_GetBinaryWidth(SqlValue*) { return 8; }
double FloatValue_GetFloat(SqlValue* v) { return v->part.floating.number; }
int FloatValue_CastAsInteger(SqlValue* v, int32_t* n) {
  // Truncates toward zero, so 3.9 gives 3; numbers outside the 32-bit range are refused.
  return DoubleInteger(v->part.floating.number, -2147483648.0, 2147483647.0, n) ? 0 : -1;
}
int FloatValue_CastAsDecimal(SqlValue* v, DecInt* digits, int scale) {
  char text[64];
  // Printing 16 significant digits drops the binary tail: 0.1 becomes 1.000000000000000E-01 and is
  // parsed as exactly one tenth. The decimal is then brought to the requested scale within 31
  // digits.
  int length = std::snprintf(text, sizeof text, "%.*E", 15, v->part.floating.number);
  DecInt d;
  int textScale;
  if (sqlValue_Char2Decimal(text, length, &d, &textScale) != 0) return -1;
  if (sqlValue_AdjustDecimal(&d, textScale, 31, scale, sql::RoundFlag(v)) != 0) return -1;
  *digits = d;
  return 0;
}
int FloatValue_Math(SqlValue* v, SqlValue* left, SqlValue* right, int op) {
  if (left->comparisonClass != SQL_CMP_NUMERIC || right->comparisonClass != SQL_CMP_NUMERIC) return -1;
  // Operands of any numeric class are converted to double first, so mixed pairs such as DECIMAL
  // and FLOAT work.
  double a = left->vector->ToDouble(left), b = right->vector->ToDouble(right), r;
  switch (op) {
    case SQL_MATH_ADD: r = a + b; break;
    case SQL_MATH_SUBTRACT: r = a - b; break;
    case SQL_MATH_MULTIPLY: r = a * b; break;
    case SQL_MATH_DIVIDE:
      if (b == 0.0) return 1;
      r = a / b;
      break;
    case SQL_MATH_REMAINDER:
      if (b == 0.0) return 1;
      // The remainder takes the sign of a: -7 by 2 gives -1, in line with the integer types.
      r = std::fmod(a, b);
      break;
    default: return -1;
  }
  // An overflow to infinity is refused here with -1, and v keeps its old value.
  return FloatValue_SetFloat(v, r);
}
int FloatValue_Negate(SqlValue* v) {
  // No range test is needed, because the accepted range is symmetric around zero.
  v->part.floating.number = -v->part.floating.number;
  return 0;
}
int FloatValue_Sign(SqlValue* v) { return Sign3(v->part.floating.number, 0.0); }

const SqlValueVTable& FloatValue_VTable() {
  static const SqlValueVTable table = [] {
    SqlValueVTable t = sql::DefaultVTable();
    t.Describe = FloatValue_Describe;
    t.CloneType = FloatValue_CloneType;
    t.UnionType = FloatValue_UnionType;
    t.SetNull = FloatValue_SetNull;
    t.Assign = FloatValue_Assign;
    t.Compare = FloatValue_Compare;
    t.FromChar = FloatValue_FromChar;
    t.ToChar = FloatValue_ToChar;
    t.FromBinary = FloatValue_FromBinary;
    t.ToBinary = FloatValue_ToBinary;
    t.GetCharWidth = FloatValue_GetCharWidth;
    t.GetBinaryWidth = FloatValue_GetBinaryWidth;
    t.GetBinaryLength = FloatValue_GetBinaryWidth;
    t.SetFloat = FloatValue_SetFloat;
    t.GetFloat = FloatValue_GetFloat;
    // The payload is already a double, so the plain setter and getter serve as the conversions
    // too, and FromDouble gets the setter's range test.
    t.FromDouble = FloatValue_SetFloat;
    t.ToDouble = FloatValue_GetFloat;
    t.CastAsInteger = FloatValue_CastAsInteger;
    t.CastAsDecimal = FloatValue_CastAsDecimal;
    t.Math = FloatValue_Math;
    t.Negate = FloatValue_Negate;
    t.Sign = FloatValue_Sign;
    return t;
  }();
  return table;
}

}  // namespace

SqlValue* sqlFloatValue_Create(SqlQuery* query, int kind) {
  // kind indexes FloatTypeDescr, so a number outside 0 to 2 falls back to DOUBLE rather than
  // reading past the array.
  if (kind < 0 || kind > 2) kind = 2;
  SqlValue* v = sqlValue_Alloc(query, &FloatValue_VTable(), SQL_CLASS_FLOAT, SQL_CMP_NUMERIC, 0);
  if (v == nullptr) return nullptr;
  v->part.floating.kind = kind;
  FloatValue_SetNull(v);
  return v;
}
