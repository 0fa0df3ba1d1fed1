// sql: the DECIMAL and NUMERIC value type, held as DecInt digits at the
// value's scale and never in binary floating point, and the decimal helpers
// that other types use: text to decimal, rescaling, decimal text and double.
// See sql/README.md ("Values").
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kernel/ps.h"
#include "sql/sql_int.h"

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

int sqlValue_Char2Decimal(const char* text, int length, DecInt* digits, int* scale) {
  // The parser splits the text into digits, a count of decimals and a power of ten. The rest of
  // the function works the power of ten into the digits and the scale, since a DecInt has no
  // exponent.
  int sign, count, sc, exponent;
  char chars[DECINT_DIGITS + 1];
  if (sqlValue_Char2MantExp(text, length, DECINT_DIGITS, &sign, chars, &count, &sc, &exponent) != 0) return -1;
  if (count == 0) {
    *digits = DecInt_FromLong(0);
    *scale = 0;
    return 0;
  }
  uint8_t bcd[DECINT_DIGITS];
  for (int i = 0; i < count; ++i) bcd[i] = static_cast<uint8_t>(chars[i] - '0');
  // Zeros are appended while there is room in 36 digits. "1.5E3" is 15 with one decimal and
  // becomes 15000 with one decimal, that is 1500.0.
  if (exponent > 0) {
    int room = DECINT_DIGITS - (sc > count ? sc : count);
    int zeros = exponent < room ? exponent : room;
    if (zeros < 0) zeros = 0;
    for (int i = 0; i < zeros; ++i) bcd[count++] = 0;
    int rest = exponent - zeros;
    // What the zeros could not cover must come out of the scale. If the scale is too small for
    // that, the number is too large to hold.
    if (sc < rest) return -1;
    sc -= rest;
  } else if (exponent < 0) {
    // A negative power raises the scale: "15E-2" stays 15 and gets scale 2. The scale stops at 36,
    // and from there trailing digits are cut without rounding, down to zero if all of them go.
    int e = -exponent;
    int added = e < DECINT_DIGITS - sc ? e : DECINT_DIGITS - sc;
    if (added < 0) added = 0;
    sc += added;
    int drop = e - added;
    count = drop >= count ? 0 : count - drop;
  }
  if (DecInt_FromBCDStr(digits, bcd, count, sign) != 0) return -1;
  *scale = sc;
  return 0;
}

int sqlValue_AdjustDecimal(DecInt* digits, int c, int p, int t, int roundFlag) {
  // Here c is the present scale, p the precision allowed and t the scale wanted. Out-of-range
  // arguments are pulled to the nearest limit rather than refused, and t can never exceed p.
  if (c < 0) c = 0;
  if (c > DECINT_DIGITS) c = DECINT_DIGITS;
  if (p < 1) p = 1;
  if (p > 31) p = 31;
  if (t < 0) t = 0;
  if (t > p) t = p;
  // The work is done on a copy, so the caller's digits are unchanged when this fails.
  DecInt d = *digits;
  if (t > c) {
    if (DecInt_MultPow10(&d, t - c) != 0) return -1;
  } else if (t < c) {
    // The highest digit about to be dropped decides the rounding and must be read before the shift
    // discards it. Going from scale 3 to 2, 12345 drops its 5 and becomes 1235, or 1234 when
    // rounding is off.
    int first = roundFlag ? DecInt_GetDigit(&d, DECINT_DIGITS - (c - t)) : 0;
    // Saved because a value shifted down to zero loses its sign: -0.5 rounded to scale 0 has to
    // give -1, not 1.
    int sign = d.sign;
    DecInt_DivPow10(&d, c - t, nullptr);
    if (first >= 5) {
      if (DecInt_Round(&d) != 0) return -1;
      d.sign = static_cast<int16_t>(sign);  // a zero rounded up takes the value's sign
    }
  }
  // Checked after rounding, since rounding can add a digit: 9.99 for precision 2 and scale 1
  // becomes 100, three digits, and fails.
  if (DecInt_GetLength(&d) > p) return -1;
  *digits = d;
  return 0;
}

int sqlValue_Decimal2Char(const DecInt* digits, int precision, int scale, char* buffer, int size, int periodFlag) {
  char point = periodFlag ? '.' : sql::LocaleDecimalPoint();
  if (precision < 1) precision = 1;
  if (precision > 31) precision = 31;
  if (scale < 0) scale = 0;
  if (scale > precision) scale = precision;
  uint8_t bcd[DECINT_DIGITS];
  // Leading zeros are left out, so zero itself yields no digits and takes the second branch below.
  int count = DecInt_ToBCDStr(digits, bcd, DECINT_DIGITS, 0);
  char text[DECINT_DIGITS + 8];
  int n = 0;
  if (digits->sign < 0) text[n++] = '-';
  // Some digits stand before the point: 12345 at scale 2 gives 123.45.
  if (count > scale) {
    for (int i = 0; i < count - scale; ++i) text[n++] = static_cast<char>('0' + bcd[i]);
    if (scale > 0) {
      text[n++] = point;
      for (int i = count - scale; i < count; ++i) text[n++] = static_cast<char>('0' + bcd[i]);
    }
  } else {
    // The zero before the point is written only when the precision leaves an integer place. With
    // precision 3 and scale 2, -5 prints as -0.05; with precision 2 it prints as -.05. This keeps
    // the text within precision + 2 characters, the width GetCharWidth reports.
    if (scale < precision) text[n++] = '0';
    if (scale > 0) {
      text[n++] = point;
      // Fills the places between the point and the first digit held.
      for (int i = count; i < scale; ++i) text[n++] = '0';
      for (int i = 0; i < count; ++i) text[n++] = static_cast<char>('0' + bcd[i]);
    }
  }
  return sql::PutText(text, n, buffer, size);
}

double sqlValue_Decimal2Double(const DecInt* digits, int scale) {
  if (scale < 0) scale = 0;
  if (scale > 31) scale = 31;
  if (digits->sign == 0) return 0.0;
  uint8_t bcd[DECINT_DIGITS];
  int count = DecInt_ToBCDStr(digits, bcd, DECINT_DIGITS, 0);
  // Only the 15 leading digits are used, and the exponent makes up for those left out. For 17
  // digits at scale 2 the exponent is 17 - 2 - 15 = 0.
  int used = count < 15 ? count : 15;
  int exponent = count <= 15 ? -scale : count - scale - 15;
  char text[48];
  int n = 0;
  if (digits->sign < 0) text[n++] = '-';
  for (int i = 0; i < used; ++i) text[n++] = static_cast<char>('0' + bcd[i]);
  std::snprintf(text + n, sizeof text - static_cast<size_t>(n), "E%d", exponent);
  // The text has digits and an exponent but no decimal point, so the locale's point character
  // cannot change how it is read.
  return std::strtod(text, nullptr);
}

// ---------------------------------------------------------------------------
// DECIMAL and NUMERIC
// ---------------------------------------------------------------------------

namespace {

// Indexed by the kind, which sqlDecimalValue_Create limits to 0 or 1.
const char* const DecimalTypeDescr[2] = {"DECIMAL", "NUMERIC"};

// An exact numeric operand as digits and a scale (integers at scale 0).
bool ExactDigits(SqlValue* v, DecInt* digits, int* scale) {
  switch (v->typeClass) {
    case SQL_CLASS_SMALLINT:
      *digits = DecInt_FromLong(v->part.smallInt);
      *scale = 0;
      return true;
    case SQL_CLASS_INTEGER:
      *digits = DecInt_FromLong(v->part.integer);
      *scale = 0;
      return true;
    case SQL_CLASS_DECIMAL:
      *digits = v->part.decimal.digits;
      *scale = v->part.decimal.scale;
      return true;
    // Everything else, floats included, has no exact digits to offer, and the callers then refuse
    // the operand.
    default:
      return false;
  }
}

// Takes digits already at the value's scale and within its precision; callers adjust or check them
// first.
void Store(SqlValue* v, const DecInt& digits) {
  v->part.decimal.digits = digits;
  v->nullFlag = 0;
}

SqlValue* NewLike(SqlValue* v, int kind, int precision, int scale) {
  return sqlDecimalValue_Create(v->query, kind, precision, scale);
}

char* DecimalValue_Describe(SqlValue* v, char* buffer) {
  std::snprintf(buffer, SQL_DESCRIBE_SIZE, "%s(%d,%d)", DecimalTypeDescr[v->part.decimal.kind],
                v->part.decimal.precision, v->part.decimal.scale);
  return buffer;
}
SqlValue* DecimalValue_CloneType(SqlValue* v) {
  return NewLike(v, v->part.decimal.kind, v->part.decimal.precision, v->part.decimal.scale);
}
int DecimalValue_UnionType(SqlValue* v, SqlValue* other, SqlValue** united) {
  if (other->comparisonClass != v->comparisonClass) return -1;
  // When the other type takes charge of the pair, it gets the call with the operands swapped.
  if (sql::Defers(v, other)) return other->vector->UnionType(other, v, united);
  const SqlDecimalPart& a = v->part.decimal;
  int precision = a.precision, scale = a.scale, kind = a.kind;
  if (other->typeClass == SQL_CLASS_DECIMAL) {
    const SqlDecimalPart& b = other->part.decimal;
    // Precision and scale are each the larger of the two, so (5,2) with (7,1) gives (7,2).
    // NUMERIC, kind 1, wins over DECIMAL.
    if (b.precision > precision) precision = b.precision;
    if (b.scale > scale) scale = b.scale;
    if (b.kind > kind) kind = b.kind;
  } else {
    // An integer has no decimals, so it can only raise the precision.
    int integerPrecision = other->vector->GetDecimalPrecision(other);
    if (integerPrecision > precision) precision = integerPrecision;
  }
  *united = NewLike(v, kind, precision, scale);
  return *united != nullptr ? 0 : -1;
}
void DecimalValue_SetNull(SqlValue* v) {
  v->part.decimal.digits = DecInt_FromLong(0);
  v->nullFlag = 1;
}
int DecimalValue_FromChar(SqlValue* v, const char* text, int length) {
  sql::TrimBlanks(&text, &length);
  DecInt d;
  int scale;
  if (sqlValue_Char2Decimal(text, length, &d, &scale) != 0) return -1;
  // Text that does not parse leaves the value alone, but a number too large for the precision
  // makes the value null before the failure is returned.
  if (sqlValue_AdjustDecimal(&d, scale, v->part.decimal.precision, v->part.decimal.scale, sql::RoundFlag(v)) != 0) {
    DecimalValue_SetNull(v);
    return -1;
  }
  Store(v, d);
  return 0;
}
int DecimalValue_SetDecimal(SqlValue* v, DecInt digits) {
  // The digits are taken as already standing at this value's scale, so only their number is
  // checked and nothing is rescaled.
  if (DecInt_GetLength(&digits) > v->part.decimal.precision) return -1;
  Store(v, digits);
  return 0;
}
int DecimalValue_FromDouble(SqlValue* v, double d) {
  char text[64];
  // Sixteen significant digits in exponent form. The text then takes the same path as character
  // input, which rounds it to the value's scale.
  int length = std::snprintf(text, sizeof text, "%.*E", 15, d);
  return DecimalValue_FromChar(v, text, length);
}
int DecimalValue_Assign(SqlValue* v, SqlValue* source) {
  const SqlDecimalPart& t = v->part.decimal;
  DecInt d;
  switch (source->typeClass) {
    case SQL_CLASS_SMALLINT:
    case SQL_CLASS_INTEGER:
    case SQL_CLASS_INTERVAL:
      // These sources bring themselves to the target scale, which leaves only the precision to
      // check.
      if (source->vector->CastAsDecimal(source, &d, t.scale) != 0 || DecInt_GetLength(&d) > t.precision) return -1;
      Store(v, d);
      return 0;
    case SQL_CLASS_DECIMAL:
      d = source->part.decimal.digits;
      if (sqlValue_AdjustDecimal(&d, source->part.decimal.scale, t.precision, t.scale, sql::RoundFlag(v)) != 0)
        return -1;
      Store(v, d);
      return 0;
    case SQL_CLASS_FLOAT:
      return DecimalValue_FromDouble(v, source->vector->ToDouble(source));
    case SQL_CLASS_CHAR:
      return v->vector->FromChar(v, source->vector->GetChar_Ptr(source), source->vector->GetChar_Len(source));
    case SQL_CLASS_DATE: {
      int32_t day;
      if (source->vector->CastAsInteger(source, &day) != 0) return -1;
      // A date is stored as its day number, a whole number that is then given the target's scale.
      d = DecInt_FromLong(day);
      if (sqlValue_AdjustDecimal(&d, 0, t.precision, t.scale, sql::RoundFlag(v)) != 0) return -1;
      Store(v, d);
      return 0;
    }
    default:
      return -1;
  }
}
int DecimalValue_Compare(SqlValue* v, SqlValue* other) {
  if (other->comparisonClass != v->comparisonClass) return 1;
  // The call has its operands swapped, so the answer is negated.
  if (sql::Defers(v, other)) return -other->vector->Compare(other, v);
  DecInt a = v->part.decimal.digits, b;
  int scaleA = v->part.decimal.scale, scaleB;
  if (!ExactDigits(other, &b, &scaleB)) return 1;
  // Once the signs are known to be equal, only magnitudes matter below.
  if (a.sign != b.sign) return a.sign < b.sign ? -1 : 1;
  if (scaleA != scaleB) {
    // The operand with the smaller scale is multiplied up: 1.5 against 1.50 turns 15 into 150, and
    // the two compare as equal.
    DecInt* brought = scaleA < scaleB ? &a : &b;
    int by = scaleA < scaleB ? scaleB - scaleA : scaleA - scaleB;
    if (DecInt_MultPow10(brought, by) != 0) {
      // Beyond 36 digits: the brought operand has the larger magnitude.
      bool broughtIsA = brought == &a;
      int larger = a.sign > 0 ? 1 : -1;
      return broughtIsA ? larger : -larger;
    }
  }
  return DecInt_Compare(&a, &b);
}
int DecimalValue_ToChar(SqlValue* v, char* buffer, int size) {
  int period = v->query != nullptr ? v->query->periodFlag : 0;
  return sqlValue_Decimal2Char(&v->part.decimal.digits, v->part.decimal.precision, v->part.decimal.scale, buffer,
                               size, period);
}
int DecimalValue_FromBinary(SqlValue* v, const void* bytes, int length) {
  DecInt d;
  // Packed bytes carry no scale, so they are read as digits at this value's scale and refused when
  // there are too many.
  if (DecInt_FromPacked(&d, static_cast<const uint8_t*>(bytes), length) != 0) return -1;
  return DecimalValue_SetDecimal(v, d);
}
// One half-byte per digit and one for the sign, rounded up to whole bytes: precision 4 and
// precision 5 both need 3.
int DecimalValue_GetBinaryWidth(SqlValue* v) { return (v->part.decimal.precision + 2) / 2; }
int DecimalValue_ToBinary(SqlValue* v, void* buffer, int size) {
  return sql::PutPacked(v->part.decimal.digits, DecimalValue_GetBinaryWidth(v), buffer, size);
}
// The two extra places are for the sign and the point.
int DecimalValue_GetCharWidth(SqlValue* v) { return v->part.decimal.precision + 2; }
int DecimalValue_GetDecimalPrecision(SqlValue* v) { return v->part.decimal.precision; }
int DecimalValue_GetDecimalScale(SqlValue* v) { return v->part.decimal.scale; }
DecInt DecimalValue_GetDecimal(SqlValue* v) { return v->part.decimal.digits; }
double DecimalValue_ToDouble(SqlValue* v) {
  return sqlValue_Decimal2Double(&v->part.decimal.digits, v->part.decimal.scale);
}
int DecimalValue_CastAsInteger(SqlValue* v, int32_t* n) {
  DecInt d = v->part.decimal.digits;
  if (v->part.decimal.scale != 0 && sqlValue_AdjustDecimal(&d, v->part.decimal.scale, 31, 0, sql::RoundFlag(v)) != 0)
    return -1;
  // Tested first because DecInt_ToLong does not report a number out of range.
  if (!DecInt_FitsInLong(&d)) return -1;
  *n = DecInt_ToLong(&d);
  return 0;
}
int DecimalValue_CastAsDecimal(SqlValue* v, DecInt* digits, int scale) {
  DecInt d = v->part.decimal.digits;
  // The widest precision is used, so the result is not limited to the value's own.
  if (sqlValue_AdjustDecimal(&d, v->part.decimal.scale, 31, scale, sql::RoundFlag(v)) != 0) return -1;
  *digits = d;
  return 0;
}

// The quotient of two magnitudes to at most 36 digits, with its scale
// change: each quotient digit taken once the dividend's digits are used up
// adds one to the scale.
void DivideDigits(const DecInt& dividend, const DecInt& divisor, DecInt* quotient, int* extraScale) {
  // Long division, one digit at a time. For 1 by 8 the remainder runs 10, 20, 40, giving digits 1,
  // 2 and 5 and an extra scale of 3, that is 0.125. The divisor must not be zero, or the
  // subtraction loop would never end.
  uint8_t a[DECINT_DIGITS], b[DECINT_DIGITS];
  int lengthA = DecInt_ToBCDStr(&dividend, a, DECINT_DIGITS, 0);
  int lengthB = DecInt_ToBCDStr(&divisor, b, DECINT_DIGITS, 0);
  uint8_t q[DECINT_DIGITS];
  int lengthQ = 0;
  uint8_t r[DECINT_DIGITS + 2];
  int start = lengthB < lengthA ? lengthB : lengthA;
  std::memcpy(r, a, static_cast<size_t>(start));
  int lengthR = start;
  int next = start;
  int scale = 0;
  bool used = next >= lengthA;
  for (;;) {
    uint8_t count = 0;
    while (DecInt_CompareBCDStr(r, lengthR, b, lengthB) >= 0) {
      lengthR = DecInt_SubtractBCDStr(r, lengthR, b, lengthB);
      ++count;
    }
    // Zeros before the first nonzero quotient digit are not stored, so they do not use up its 36
    // places.
    if (lengthQ > 0 || count > 0) q[lengthQ++] = count;
    // Stops when the quotient is full, when the scale has grown by 36, or when the division comes
    // out exactly.
    if (lengthQ >= DECINT_DIGITS || scale >= DECINT_DIGITS || (lengthR == 0 && used)) break;
    if (!used) {
      // A zero is not added to an empty remainder. The digit-string comparison treats the longer
      // string as the larger, so a leading zero would mislead it.
      if (lengthR > 0 || a[next] != 0) r[lengthR++] = a[next];
      ++next;
      used = next >= lengthA;
    } else {
      if (lengthR > 0) r[lengthR++] = 0;
      ++scale;
    }
  }
  DecInt_FromBCDStr(quotient, q, lengthQ, 1);
  *extraScale = scale;
}

int DecimalValue_Math(SqlValue* v, SqlValue* left, SqlValue* right, int op) {
  if (left->typeClass > v->typeClass || right->typeClass > v->typeClass) return -1;
  DecInt a, b;
  int scaleA, scaleB;
  // The operands are copied out here, so the value may also be one of them.
  if (!ExactDigits(left, &a, &scaleA) || !ExactDigits(right, &b, &scaleB)) return -1;
  DecInt r;
  int scale;
  switch (op) {
    case SQL_MATH_ADD:
    case SQL_MATH_SUBTRACT:
      // Both operands must stand at one scale before they are added: 1.5 + 0.25 becomes 150 + 25
      // at scale 2. Running out of digits while aligning is a failure.
      if (scaleA < scaleB && DecInt_MultPow10(&a, scaleB - scaleA) != 0) return -1;
      if (scaleB < scaleA && DecInt_MultPow10(&b, scaleA - scaleB) != 0) return -1;
      scale = scaleA > scaleB ? scaleA : scaleB;
      r = a;
      if ((op == SQL_MATH_ADD ? DecInt_Add(&r, b) : DecInt_Subtract(&r, b)) != 0) return -1;
      break;
    case SQL_MATH_MULTIPLY:
      r = a;
      if (DecInt_Multiply(&r, b) != 0) return -1;
      scale = scaleA + scaleB;
      // Two scales can add up to more than 36 decimals. The lowest are cut without rounding here;
      // the final adjustment below does the rounding.
      if (scale > DECINT_DIGITS) {
        DecInt_DivPow10(&r, scale - DECINT_DIGITS, nullptr);
        scale = DECINT_DIGITS;
      }
      break;
    case SQL_MATH_DIVIDE: {
      // Division by zero returns 1, so callers can tell it from the other failures, which return
      // -1.
      if (b.sign == 0) return 1;
      if (a.sign == 0) {
        r = a;
        scale = 0;
        break;
      }
      int extra;
      DivideDigits(a, b, &r, &extra);
      // The division used magnitudes only, so the sign is put back here.
      if (r.sign != 0) r.sign = static_cast<int16_t>(a.sign * b.sign);
      // For 1.5 / 0.25 the digits 15 and 25 give 6 with one extra decimal, and 1 - 2 + 1 leaves
      // scale 0.
      scale = scaleA - scaleB + extra;
      break;
    }
    default:
      return -1;
  }
  // A divisor with more decimals can push the scale below zero. 100 / 0.25 yields 4 at scale -2,
  // which becomes 400 at scale 0.
  if (scale < 0) {
    if (DecInt_MultPow10(&r, -scale) != 0) return -1;
    scale = 0;
  }
  // The exact result is fitted to the declared type last, and the value is written only if it
  // fits.
  if (sqlValue_AdjustDecimal(&r, scale, v->part.decimal.precision, v->part.decimal.scale, sql::RoundFlag(v)) != 0)
    return -1;
  Store(v, r);
  return 0;
}
int DecimalValue_Negate(SqlValue* v) {
  // A zero has sign 0 and stays as it is.
  DecInt_Negate(&v->part.decimal.digits);
  return 0;
}
int DecimalValue_Sign(SqlValue* v) { return v->part.decimal.digits.sign; }

const SqlValueVTable& DecimalValue_VTable() {
  static const SqlValueVTable table = [] {
    SqlValueVTable t = sql::DefaultVTable();
    t.Describe = DecimalValue_Describe;
    t.CloneType = DecimalValue_CloneType;
    t.UnionType = DecimalValue_UnionType;
    t.SetNull = DecimalValue_SetNull;
    t.Assign = DecimalValue_Assign;
    t.Compare = DecimalValue_Compare;
    t.FromChar = DecimalValue_FromChar;
    t.ToChar = DecimalValue_ToChar;
    t.FromBinary = DecimalValue_FromBinary;
    t.ToBinary = DecimalValue_ToBinary;
    t.GetCharWidth = DecimalValue_GetCharWidth;
    t.GetBinaryWidth = DecimalValue_GetBinaryWidth;
    t.GetBinaryLength = DecimalValue_GetBinaryWidth;
    t.GetDecimalPrecision = DecimalValue_GetDecimalPrecision;
    t.GetDecimalScale = DecimalValue_GetDecimalScale;
    t.SetDecimal = DecimalValue_SetDecimal;
    t.GetDecimal = DecimalValue_GetDecimal;
    t.FromDouble = DecimalValue_FromDouble;
    t.ToDouble = DecimalValue_ToDouble;
    t.CastAsInteger = DecimalValue_CastAsInteger;
    t.CastAsDecimal = DecimalValue_CastAsDecimal;
    t.Math = DecimalValue_Math;
    t.Negate = DecimalValue_Negate;
    t.Sign = DecimalValue_Sign;
    return t;
  }();
  return table;
}

}  // namespace

SqlValue* sqlDecimalValue_Create(SqlQuery* query, int kind, int precision, int scale) {
  // Out-of-range sizes are brought into 1 to 31 digits, and the scale into 0 to the precision,
  // instead of failing. The precision must be settled first because it limits the scale.
  if (precision >= 32) precision = 31;
  if (precision <= 0) precision = 1;
  if (scale < 0) scale = 0;
  if (scale > precision) scale = precision;
  SqlValue* v = sqlValue_Alloc(query, &DecimalValue_VTable(), SQL_CLASS_DECIMAL, SQL_CMP_NUMERIC, 0);
  if (v == nullptr) return nullptr;
  v->part.decimal.kind = kind == 1 ? 1 : 0;
  v->part.decimal.precision = static_cast<int16_t>(precision);
  v->part.decimal.scale = static_cast<int16_t>(scale);
  // Runs last and leaves the new value null, with zero digits.
  DecimalValue_SetNull(v);
  return v;
}
