// sql: the INTERVAL value type. A value keeps its fields as one signed
// number in digit form (the leading field, two digits per subordinate field,
// then the fraction of the seconds); every change of qualifier goes through
// a plain count of one field (normalise, then unitise).
// See sql/README.md ("Values").
#include <cstdio>
#include <cstring>

#include "sql/sql_int.h"

// Indexed by field number, which rises from SECOND at 0 to YEAR at 5. A greater number means a
// coarser field, and the loops and comparisons below depend on that order.
const char* const DtFieldDescr[6] = {"SECOND", "MINUTE", "HOUR", "DAY", "MONTH", "YEAR"};
// Indexed by unit number, 0 to 12. Units 0 to 2 are built from years and months and get 6, the
// rest from days down to seconds and get 7; the two groups never convert into each other.
const int32_t IntervalValueClass[13] = {6, 6, 6, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
// These three tables must agree entry by entry: the subordinate count is the high field minus the
// low field. Unit 6, DAY TO SECOND, has high 3, low 0 and three subordinate fields.
const int32_t HighDtField[13] = {5, 5, 4, 3, 3, 3, 3, 2, 2, 2, 1, 1, 0};
const int32_t LowDtField[13] = {5, 4, 4, 3, 2, 1, 0, 2, 1, 0, 1, 0, 0};
const int32_t NumSubordFields[13] = {0, 1, 0, 0, 1, 2, 3, 0, 1, 2, 0, 1, 0};

// The inverse of HighDtField and LowDtField. A low field that does not combine with the high one
// falls back to the single-field unit, so DAY with MONTH gives 3. An unknown high field gives -1,
// which sqlIntervalValue_Create refuses.
int sqlValue_FormIntervalUnit(int high, int low) {
  switch (high) {
    case SQL_DT_SECOND: return 12;
    case SQL_DT_MINUTE: return low == SQL_DT_SECOND ? 11 : 10;
    case SQL_DT_HOUR: return low == SQL_DT_SECOND ? 9 : (low == SQL_DT_MINUTE ? 8 : 7);
    case SQL_DT_DAY: return low == SQL_DT_SECOND ? 6 : (low == SQL_DT_MINUTE ? 5 : (low == SQL_DT_HOUR ? 4 : 3));
    case SQL_DT_MONTH: return 2;
    case SQL_DT_YEAR: return low == SQL_DT_MONTH ? 1 : 0;
    default: return -1;
  }
}

namespace {

using sql::Wide;

// The ceiling for results that are not yet held to a value's own precision: Math fails above it
// when adding or subtracting, and GetInterval_InUnit answers zero.
constexpr int kMaxDigits = 36;

Wide Pow10(int n) {
  Wide p = 1;
  for (int i = 0; i < n; ++i) p *= 10;
  return p;
}

// Zero counts as no digits, so it fits any precision. The sign is not counted.
int DigitCount(Wide x) {
  if (x < 0) x = -x;
  int n = 0;
  while (x != 0) {
    x /= 10;
    ++n;
  }
  return n;
}

bool IsDayTime(int field) { return field <= SQL_DT_DAY; }

// How many of the finer field make one of the field above it.
int StepFactor(int field) {
  switch (field) {
    case SQL_DT_YEAR: return 12;    // months in a year
    case SQL_DT_DAY: return 24;     // hours in a day
    case SQL_DT_HOUR: return 60;
    case SQL_DT_MINUTE: return 60;
    // MONTH and SECOND are the finest fields of their classes, so there is nothing below them to
    // multiply by.
    default: return 1;
  }
}

// How many of `fine` make one `coarse` (same class, coarse >= fine).
Wide FactorBetween(int coarse, int fine) {
  // From DAY to SECOND this multiplies 24, 60 and 60 to 86400. Equal fields skip the loop and give
  // 1.
  Wide f = 1;
  for (int field = coarse; field > fine; --field) f *= StepFactor(field);
  return f;
}

// The seconds fraction rescaled from f to g digits, rounded half away from
// zero or cut.
Wide Rescale(Wide x, int f, int g, int roundFlag) {
  if (g >= f) return x * Pow10(g - f);
  Wide divisor = Pow10(f - g);
  // Division cuts toward zero and the remainder takes the sign of x, which is why the magnitude is
  // tested below.
  Wide q = x / divisor, r = x % divisor;
  if (roundFlag) {
    Wide magnitude = r < 0 ? -r : r;
    // The direction comes from x and not from q, because q may already be zero: -7 going from one
    // digit to none has q = 0 and must become -1. An exact half also moves away from zero, so -25
    // from two digits to one becomes -3.
    if (magnitude * 2 >= divisor) q += x < 0 ? -1 : 1;
  }
  return q;
}

// The fields of a digit form: value by field (leading at the high field,
// then the subordinate fields) and the fraction of the seconds.
struct Fields {
  Wide field[6] = {};
  Wide fraction = 0;
};

// Peels fields off the right end, finest first. DAY TO SECOND with two fraction digits, 102030450,
// gives fraction 50, second 4, minute 3, hour 2 and day 1. For a negative number every part comes
// out negative or zero, so sums over the parts keep the right sign. The unit must already be in
// the range 0 to 12.
Fields Decompose(Wide n, int unit, int f) {
  Fields out;
  int high = HighDtField[unit], low = LowDtField[unit];
  if (low == SQL_DT_SECOND && f > 0) {
    out.fraction = n % Pow10(f);
    n /= Pow10(f);
  }
  for (int field = low; field < high; ++field) {
    out.field[field] = n % 100;
    n /= 100;
  }
  // The leading field takes all that is left and so may have more than two digits.
  out.field[high] = n;
  return out;
}

// A digit form of `unit` (f fraction digits) as a count of `target`, with g
// fraction digits for SECOND. False across the two classes.
bool NormalizeTo(Wide n, int unit, int f, int target, int g, int roundFlag, Wide* count) {
  // Reading 1 02:03:04.50 as SECOND with two digits: 1 day becomes 26 hours, then 1563 minutes.
  // The seconds are 450 hundredths, and 1563 * 60 * 100 + 450 gives 9378450.
  int high = HighDtField[unit], low = LowDtField[unit];
  if (IsDayTime(high) != IsDayTime(target)) return false;
  // Fraction digits mean something only beside seconds. Clearing f and g here lets callers pass a
  // precision without checking the field first.
  if (low != SQL_DT_SECOND) f = 0;
  if (target != SQL_DT_SECOND) g = 0;
  Fields d = Decompose(n, unit, f);
  // The target is coarser than the whole value, so only complete units count and the rest is cut
  // whatever roundFlag says: 49 hours are 2 days. The subordinate fields together make less than
  // one of the leading field and cannot change the result.
  if (target > high) {
    *count = d.field[high] / FactorBetween(target, high);
    return true;
  }
  int stop = target >= low ? target : low;
  Wide x = d.field[high];
  // Folds each finer field into the running count. For a SECOND target it stops at the minutes
  // even if seconds are present, because those must be rescaled together with their fraction. For
  // other targets, fields finer than the target are dropped: 1 02:30 as HOUR is 26.
  for (int field = high - 1; field >= stop && field >= (target == SQL_DT_SECOND ? 1 : 0); --field)
    x = x * StepFactor(field + 1) + d.field[field];
  if (target != SQL_DT_SECOND) {
    if (target < low) x *= FactorBetween(low, target);
    *count = x;
    return true;
  }
  // The value ends above the seconds, so the count is multiplied down to seconds and gets g zero
  // fraction digits.
  if (low != SQL_DT_SECOND) {
    *count = x * FactorBetween(low, SQL_DT_SECOND) * Pow10(g);
    return true;
  }
  // With a SECOND leading field there are no minutes to fold, and n itself is already the seconds
  // with their fraction.
  if (high == SQL_DT_SECOND) {
    *count = Rescale(n, f, g, roundFlag);
    return true;
  }
  // x holds the minutes; the seconds with their fraction are rescaled.
  Wide seconds = Rescale(d.field[SQL_DT_SECOND] * Pow10(f) + d.fraction, f, g, roundFlag);
  *count = x * 60 * Pow10(g) + seconds;
  return true;
}

// A count of the unit's low field (g fraction digits for SECOND) in the
// unit's digit form.
Wide UnitizeFrom(Wide n, int g, int unit) {
  // Reverses NormalizeTo for the unit's low field. 25 months in YEAR TO MONTH give 25 / 12 = 2
  // years and 25 % 12 = 1 month, so the digit form is 201.
  int high = HighDtField[unit], low = LowDtField[unit];
  Wide fraction = 0;
  if (low == SQL_DT_SECOND && g > 0) {
    fraction = n % Pow10(g);
    n /= Pow10(g);
  } else {
    g = 0;
  }
  // The leading field is not reduced by a step factor, so any excess gathers there. Subordinate
  // fields are, which keeps each within its range.
  Wide digits = n / FactorBetween(high, low);
  for (int field = high - 1; field >= low; --field)
    digits = digits * 100 + (n / FactorBetween(field, low)) % StepFactor(field + 1);
  return digits * Pow10(g) + fraction;
}

SqlIntervalPart& Part(SqlValue* v) { return v->part.interval; }

// DAY(2) TO SECOND(6) holds 2 + 2 * 3 + 6 = 14 digits.
int TotalDigits(const SqlIntervalPart& p) {
  return p.leadingPrecision + 2 * NumSubordFields[p.unit] + p.secondsPrecision;
}

int StoreWide(SqlValue* v, Wide digits) {
  // The length is tested before anything is written, so a refused number leaves both the old
  // digits and the null flag in place.
  if (DigitCount(digits) > TotalDigits(Part(v))) return -1;
  Part(v).digits = sql::DecIntOf(digits);
  v->nullFlag = 0;
  return 0;
}

// Converts from a unit with f fraction digits into the value (length checked).
int StoreFromUnit(SqlValue* v, Wide digits, int unit, int f) {
  // The unit can come from the caller through SetInterval_InUnit and indexes the field tables, so
  // it is checked before use.
  if (unit < 0 || unit > 12) return -1;
  const SqlIntervalPart& p = Part(v);
  int low = LowDtField[p.unit];
  Wide count;
  if (!NormalizeTo(digits, unit, f, low, p.secondsPrecision, sql::RoundFlag(v), &count)) return -1;
  return StoreWide(v, UnitizeFrom(count, p.secondsPrecision, p.unit));
}

Wide Digits(SqlValue* v) { return sql::WideOf(Part(v).digits); }

// Text parsing: digits of one subordinate field, 1 or 2, up to `top`.
bool Subord(const char* t, int n, int* at, int top, Wide* digits) {
  int start = *at, value = 0;
  while (*at < n && *at - start < 3 && t[*at] >= '0' && t[*at] <= '9') value = value * 10 + (t[(*at)++] - '0');
  // The scan above accepts up to three digits so that an overlong field is seen here. If it
  // stopped at two, 1-111 would pass as 1 year 11 months, since text after the months is not
  // looked at.
  int count = *at - start;
  if (count < 1 || count > 2 || value > top) return false;
  *digits = *digits * 100 + value;
  return true;
}

// The fraction: every remaining character a digit; the first six kept.
bool Fraction(const char* t, int n, int* at, Wide* digits, int* count) {
  int kept = 0;
  Wide fraction = 0;
  // Digits past the sixth are still checked but cut, not rounded. A point with nothing after it
  // succeeds with a count of zero.
  for (; *at < n; ++*at) {
    char c = t[*at];
    if (c < '0' || c > '9') return false;
    if (kept < 6) {
      fraction = fraction * 10 + (c - '0');
      ++kept;
    }
  }
  *digits = *digits * Pow10(kept) + fraction;
  *count = kept;
  return true;
}

// Parses the text of a unit whose high field is `high`: the digits, the
// lowest field present and the fraction digits present.
bool ParseInterval(const char* t, int n, int high, Wide* digits, int* lowest, int* fractionDigits) {
  // Builds the magnitude left to right and applies the sign last. The text -1 02:03:04.5 grows
  // through 1, 102, 10203 and 1020304 to 10203045 with one fraction digit, then turns negative.
  // Blanks before the number are not skipped.
  int at = 0;
  bool negative = false;
  if (at < n && (t[at] == '-' || t[at] == '+')) negative = t[at++] == '-';
  int start = at, significant = 0;
  Wide lead = 0;
  while (at < n && t[at] >= '0' && t[at] <= '9') {
    // Leading zeros are free; counting starts at the first nonzero digit. The limit of 15 equals
    // the largest leading precision sqlIntervalValue_Create grants.
    if (significant > 0 || t[at] != '0') ++significant;
    lead = lead * 10 + (t[at++] - '0');
    if (significant > 15) return false;
  }
  if (at == start) return false;
  Wide d = lead;
  int low = high;
  *fractionDigits = 0;
  bool ok = true;
  // The three lambdas share at, d and low. Each reads one field, records it as the lowest so far
  // and hands on to the next finer one only if text remains, so low ends as the finest field
  // found.
  auto seconds = [&]() {
    if (!Subord(t, n, &at, 59, &d)) return false;
    low = SQL_DT_SECOND;
    if (at < n) {
      if (t[at++] != '.') return false;
      return Fraction(t, n, &at, &d, fractionDigits);
    }
    return true;
  };
  auto minutes = [&]() {
    if (!Subord(t, n, &at, 59, &d)) return false;
    low = SQL_DT_MINUTE;
    if (at < n) {
      if (t[at++] != ':') return false;
      return seconds();
    }
    return true;
  };
  auto hours = [&]() {
    if (!Subord(t, n, &at, 23, &d)) return false;
    low = SQL_DT_HOUR;
    if (at < n) {
      if (t[at++] != ':') return false;
      return minutes();
    }
    return true;
  };
  if (at < n) {
    switch (high) {
      case SQL_DT_YEAR:
        ok = t[at++] == '-' && Subord(t, n, &at, 11, &d);  // what follows the months is not examined
        low = SQL_DT_MONTH;
        break;
      case SQL_DT_MONTH:
        break;  // what follows the leading field is not examined
      case SQL_DT_DAY:
        ok = t[at++] == ' ' && hours();
        break;
      case SQL_DT_HOUR:
        ok = t[at++] == ':' && minutes();
        break;
      case SQL_DT_MINUTE:
        ok = t[at++] == ':' && seconds();
        break;
      case SQL_DT_SECOND:
        ok = t[at++] == '.' && Fraction(t, n, &at, &d, fractionDigits);
        break;
      default:
        ok = false;
    }
  }
  if (!ok) return false;
  *digits = negative ? -d : d;
  *lowest = low;
  return true;
}

// ---------------------------------------------------------------------------
// The slots
// ---------------------------------------------------------------------------

char* IntervalValue_Describe(SqlValue* v, char* buffer) {
  const SqlIntervalPart& p = Part(v);
  int high = HighDtField[p.unit], low = LowDtField[p.unit];
  char text[64];
  if (high == low && high != SQL_DT_SECOND)
    std::snprintf(text, sizeof text, "INTERVAL %s(%d)", DtFieldDescr[high], p.leadingPrecision);
  else if (high == low)
    std::snprintf(text, sizeof text, "INTERVAL %s(%d,%d)", "SECOND", p.leadingPrecision, p.secondsPrecision);
  else if (low != SQL_DT_SECOND)
    std::snprintf(text, sizeof text, "INTERVAL %s(%d) to %s", DtFieldDescr[high], p.leadingPrecision,
                  DtFieldDescr[low]);
  else
    std::snprintf(text, sizeof text, "INTERVAL %s(%d) TO %s(%d)", DtFieldDescr[high], p.leadingPrecision, "SECOND",
                  p.secondsPrecision);
  return sql::PutDescription(buffer, text);
}
SqlValue* IntervalValue_CloneType(SqlValue* v) {
  return sqlIntervalValue_Create(v->query, Part(v).unit, Part(v).leadingPrecision, Part(v).secondsPrecision);
}
int IntervalValue_UnionType(SqlValue* v, SqlValue* other, SqlValue** united) {
  if (other->comparisonClass != v->comparisonClass || other->typeClass != SQL_CLASS_INTERVAL) return -1;
  const SqlIntervalPart &a = Part(v), &b = other->part.interval;
  // The union runs from the coarser high field to the finer low one: DAY with HOUR TO MINUTE gives
  // DAY TO MINUTE. The class check above keeps both ends in one class, so they always form a unit.
  int high = HighDtField[a.unit] > HighDtField[b.unit] ? HighDtField[a.unit] : HighDtField[b.unit];
  int low = LowDtField[a.unit] < LowDtField[b.unit] ? LowDtField[a.unit] : LowDtField[b.unit];
  *united = sqlIntervalValue_Create(v->query, sqlValue_FormIntervalUnit(high, low),
                                    a.leadingPrecision > b.leadingPrecision ? a.leadingPrecision : b.leadingPrecision,
                                    a.secondsPrecision > b.secondsPrecision ? a.secondsPrecision : b.secondsPrecision);
  return *united != nullptr ? 0 : -1;
}
// Also run by sqlIntervalValue_Create, so a new value is null with zero digits until a store
// succeeds.
void IntervalValue_SetNull(SqlValue* v) {
  Part(v).digits = DecInt_FromLong(0);
  v->nullFlag = 1;
}
int IntervalValue_FromChar(SqlValue* v, const char* text, int length) {
  if (text == nullptr || length < 0) return -1;
  const SqlIntervalPart& p = Part(v);
  Wide digits;
  int lowest, fractionDigits;
  if (!ParseInterval(text, length, HighDtField[p.unit], &digits, &lowest, &fractionDigits)) return -1;
  // The text must reach exactly the unit's low field: 1 02 is refused for DAY TO SECOND, because
  // parsing stopped at the hours.
  if (lowest != LowDtField[p.unit]) return -1;
  if (lowest == SQL_DT_SECOND) digits = Rescale(digits, fractionDigits, p.secondsPrecision, sql::RoundFlag(v));
  return StoreWide(v, digits);
}
int IntervalValue_ToChar(SqlValue* v, char* buffer, int size) {
  const SqlIntervalPart& p = Part(v);
  Wide d = Digits(v);
  bool negative = d < 0;
  // Works on the magnitude, because negative remainders would spoil the digit characters computed
  // below.
  if (negative) d = -d;
  Fields f = Decompose(d, p.unit, p.secondsPrecision);
  int high = HighDtField[p.unit], low = LowDtField[p.unit];
  char text[96];
  int n = 0;
  if (negative) text[n++] = '-';
  // The leading field without leading zeros, at least "0".
  char lead[48];
  int leadLength = 0;
  Wide x = f.field[high];
  do {
    lead[leadLength++] = static_cast<char>('0' + static_cast<int>(x % 10));
    x /= 10;
  } while (x != 0);
  while (leadLength > 0) text[n++] = lead[--leadLength];
  for (int field = high - 1; field >= low; --field) {
    // The separator depends on the field about to be written. Hours can follow only days here,
    // hence the blank; minutes and seconds take a colon.
    text[n++] = field == SQL_DT_MONTH ? '-' : (field == SQL_DT_HOUR ? ' ' : ':');
    int sub = static_cast<int>(f.field[field]);
    text[n++] = static_cast<char>('0' + sub / 10);
    text[n++] = static_cast<char>('0' + sub % 10);
  }
  // Needs no look at the low field, since the precision is zero for units without seconds. The
  // padding keeps leading zeros: fraction 5 at precision 2 prints as 05.
  if (p.secondsPrecision > 0) {
    text[n++] = '.';
    n += std::snprintf(text + n, sizeof text - static_cast<size_t>(n), "%0*d", p.secondsPrecision,
                       static_cast<int>(f.fraction));
  }
  return sql::PutText(text, n, buffer, size);
}
int IntervalValue_Assign(SqlValue* v, SqlValue* source) {
  switch (source->typeClass) {
    case SQL_CLASS_SMALLINT:
    case SQL_CLASS_INTEGER:
    case SQL_CLASS_DECIMAL:
    case SQL_CLASS_FLOAT: {
      DecInt d;
      int rc = source->vector->CastAsDecimal(source, &d, Part(v).secondsPrecision);
      // The source's own code is passed on instead of being turned into -1.
      if (rc != 0) return rc;
      return StoreWide(v, sql::WideOf(d));
    }
    case SQL_CLASS_CHAR:
      return v->vector->FromChar(v, source->vector->GetChar_Ptr(source), source->vector->GetChar_Len(source));
    case SQL_CLASS_INTERVAL:
      if (source->comparisonClass != v->comparisonClass) return -1;
      return StoreFromUnit(v, Digits(source), source->part.interval.unit, source->part.interval.secondsPrecision);
    default:
      return -1;
  }
}
int IntervalValue_Compare(SqlValue* v, SqlValue* other) {
  if (other->comparisonClass != v->comparisonClass || other->typeClass != SQL_CLASS_INTERVAL) return 1;
  const SqlIntervalPart &a = Part(v), &b = other->part.interval;
  Wide x = Digits(v), y = Digits(other);
  if (a.unit != b.unit) {
    // Different units are compared as counts of the finer low field, at the larger seconds
    // precision so that neither side loses digits. 1 day against 24 hours is 24 against 24, hence
    // equal.
    int low = LowDtField[a.unit] < LowDtField[b.unit] ? LowDtField[a.unit] : LowDtField[b.unit];
    int g = a.secondsPrecision > b.secondsPrecision ? a.secondsPrecision : b.secondsPrecision;
    int round = sql::RoundFlag(v);
    if (!NormalizeTo(x, a.unit, a.secondsPrecision, low, g, round, &x) ||
        !NormalizeTo(y, b.unit, b.secondsPrecision, low, g, round, &y))
      return 1;
  }
  return x < y ? -1 : (x > y ? 1 : 0);
}
// Two digits to a byte plus half a byte for the sign, rounded up: 14 digits take 8 bytes, and so
// do 15 with the sign in the last half.
int IntervalValue_GetBinaryWidth(SqlValue* v) { return (TotalDigits(Part(v)) + 2) / 2; }
int IntervalValue_ToBinary(SqlValue* v, void* buffer, int size) {
  return sql::PutPacked(Part(v).digits, IntervalValue_GetBinaryWidth(v), buffer, size);
}
// Expects the digit form of this value's own unit and precision, so nothing is converted.
// SetInterval_InUnit is the entry for digits in another unit.
int IntervalValue_SetInterval(SqlValue* v, DecInt digits) { return StoreWide(v, sql::WideOf(digits)); }
int IntervalValue_FromBinary(SqlValue* v, const void* bytes, int length) {
  DecInt d;
  if (DecInt_FromPacked(&d, static_cast<const uint8_t*>(bytes), length) != 0) return -1;
  return IntervalValue_SetInterval(v, d);
}
int IntervalValue_GetCharWidth(SqlValue* v) {
  const SqlIntervalPart& p = Part(v);
  // Each subordinate field needs two digits and a separator, the sign one place, the fraction its
  // digits and a point. DAY(2) TO SECOND(6) comes to 2 + 9 + 1 + 7 = 19.
  return p.leadingPrecision + 3 * NumSubordFields[p.unit] + 1 + (p.secondsPrecision > 0 ? p.secondsPrecision + 1 : 0);
}
int IntervalValue_GetHighDtField(SqlValue* v) { return HighDtField[Part(v).unit]; }
int IntervalValue_GetLowDtField(SqlValue* v) { return LowDtField[Part(v).unit]; }
int IntervalValue_GetIntervalUnit(SqlValue* v) { return Part(v).unit; }
int IntervalValue_GetLeadingFieldPrecision(SqlValue* v) { return Part(v).leadingPrecision; }
int IntervalValue_GetSecondsPrecision(SqlValue* v) { return Part(v).secondsPrecision; }
int IntervalValue_SetInterval_InUnit(SqlValue* v, DecInt digits, int unit, int f) {
  return StoreFromUnit(v, sql::WideOf(digits), unit, f);
}
DecInt IntervalValue_GetInterval(SqlValue* v) { return Part(v).digits; }
// The result is in the digit form of the requested unit: 1-02 asked for as MONTH is 14. A unit out
// of range, one of the other class, or too many digits gives zero.
DecInt IntervalValue_GetInterval_InUnit(SqlValue* v, int unit, int g) {
  if (unit < 0 || unit > 12) return DecInt_FromLong(0);
  Wide count;
  if (!NormalizeTo(Digits(v), Part(v).unit, Part(v).secondsPrecision, LowDtField[unit], g, sql::RoundFlag(v), &count))
    return DecInt_FromLong(0);
  Wide digits = UnitizeFrom(count, g, unit);
  return DigitCount(digits) > kMaxDigits ? DecInt_FromLong(0) : sql::DecIntOf(digits);
}
// The digit form is read as a decimal scaled by the seconds precision: for SECOND, 1250 at
// precision 2 is 12.50.
double IntervalValue_ToDouble(SqlValue* v) { return sqlValue_Decimal2Double(&Part(v).digits, Part(v).secondsPrecision); }
int IntervalValue_CastAsInteger(SqlValue* v, int32_t* n) {
  DecInt d = Part(v).digits;
  if (sqlValue_AdjustDecimal(&d, Part(v).secondsPrecision, 31, 0, sql::RoundFlag(v)) != 0 || !DecInt_FitsInLong(&d))
    return -1;
  *n = DecInt_ToLong(&d);
  return 0;
}
int IntervalValue_CastAsDecimal(SqlValue* v, DecInt* digits, int scale) {
  // The adjustment works on a copy, so the stored digits stay as they are, and the output is
  // written only on success.
  DecInt d = Part(v).digits;
  if (sqlValue_AdjustDecimal(&d, Part(v).secondsPrecision, 31, scale, sql::RoundFlag(v)) != 0) return -1;
  *digits = d;
  return 0;
}
DecInt IntervalValue_ExtractDtField(SqlValue* v, int field) {
  const SqlIntervalPart& p = Part(v);
  int high = HighDtField[p.unit], low = LowDtField[p.unit];
  if (field < low || field > high) return DecInt_FromLong(0);
  Fields f = Decompose(Digits(v), p.unit, p.secondsPrecision);
  // Seconds are returned with their fraction in one scaled number: 4.50 at precision 2 gives 450.
  // The caller needs the seconds precision to read it.
  if (field == SQL_DT_SECOND) return sql::DecIntOf(f.field[SQL_DT_SECOND] * Pow10(p.secondsPrecision) + f.fraction);
  return sql::DecIntOf(f.field[field]);
}
// Computes on counts of the result's low field, because digit forms do not carry. For 1-11 plus
// 0-02 the counts are 23 + 2 = 25 months, which unitise to 2-01, while adding the digits would
// give 113.
int IntervalValue_Math(SqlValue* v, SqlValue* left, SqlValue* right, int op) {
  const SqlIntervalPart& r = Part(v);
  int low = LowDtField[r.unit];
  int round = sql::RoundFlag(v);
  if (left->typeClass != SQL_CLASS_INTERVAL || left->comparisonClass != v->comparisonClass) return -1;
  Wide a;
  if (!NormalizeTo(Digits(left), left->part.interval.unit, left->part.interval.secondsPrecision, low,
                   r.secondsPrecision, round, &a))
    return -1;
  Wide result;
  if (op == SQL_MATH_ADD || op == SQL_MATH_SUBTRACT) {
    if (right->typeClass != SQL_CLASS_INTERVAL || right->comparisonClass != v->comparisonClass) return -1;
    Wide b;
    if (!NormalizeTo(Digits(right), right->part.interval.unit, right->part.interval.secondsPrecision, low,
                     r.secondsPrecision, round, &b))
      return -1;
    result = op == SQL_MATH_ADD ? a + b : a - b;
    if (DigitCount(result) > kMaxDigits) return -1;
  } else if (op == SQL_MATH_MULTIPLY || op == SQL_MATH_DIVIDE) {
    // The factor must be an exact number of scale 0, so the count keeps its own fraction digits
    // through the multiplication or division.
    if (right->comparisonClass != SQL_CMP_NUMERIC ||
        (right->typeClass != SQL_CLASS_SMALLINT && right->typeClass != SQL_CLASS_INTEGER &&
         right->typeClass != SQL_CLASS_DECIMAL) ||
        right->vector->GetDecimalScale(right) != 0)
      return -1;
    DecInt factor;
    int rc = right->vector->CastAsDecimal(right, &factor, 0);
    if (rc != 0) return rc;
    DecInt x = sql::DecIntOf(a);
    if (op == SQL_MATH_MULTIPLY) {
      if (DecInt_Multiply(&x, factor) != 0) return -1;
    } else {
      // Division by zero has its own code, 1, apart from the -1 of other failures here.
      if (factor.sign == 0) return 1;
      DecInt_Divide(&x, factor, nullptr);
    }
    result = sql::WideOf(x);
  } else {
    return -1;
  }
  return StoreWide(v, UnitizeFrom(result, r.secondsPrecision, r.unit));
}
int IntervalValue_Negate(SqlValue* v) {
  // One sign covers the whole number, so this turns all fields at once.
  DecInt_Negate(&Part(v).digits);
  return 0;
}
int IntervalValue_Sign(SqlValue* v) { return Part(v).digits.sign; }

const SqlValueVTable& IntervalValue_VTable() {
  // Built on the first call and shared by all interval values; slots not assigned here keep what
  // DefaultVTable supplies. It is static because its address is handed to sqlValue_Alloc and must
  // stay valid after this function returns.
  static const SqlValueVTable table = [] {
    SqlValueVTable t = sql::DefaultVTable();
    t.Describe = IntervalValue_Describe;
    t.CloneType = IntervalValue_CloneType;
    t.UnionType = IntervalValue_UnionType;
    t.SetNull = IntervalValue_SetNull;
    t.Assign = IntervalValue_Assign;
    t.Compare = IntervalValue_Compare;
    t.FromChar = IntervalValue_FromChar;
    t.ToChar = IntervalValue_ToChar;
    t.FromBinary = IntervalValue_FromBinary;
    t.ToBinary = IntervalValue_ToBinary;
    t.GetCharWidth = IntervalValue_GetCharWidth;
    t.GetBinaryWidth = IntervalValue_GetBinaryWidth;
    // The packed form has a fixed size for a given type, so length and width use the same
    // function.
    t.GetBinaryLength = IntervalValue_GetBinaryWidth;
    t.GetHighDtField = IntervalValue_GetHighDtField;
    t.GetLowDtField = IntervalValue_GetLowDtField;
    t.GetIntervalUnit = IntervalValue_GetIntervalUnit;
    t.GetLeadingFieldPrecision = IntervalValue_GetLeadingFieldPrecision;
    t.GetSecondsPrecision = IntervalValue_GetSecondsPrecision;
    t.SetInterval = IntervalValue_SetInterval;
    t.SetInterval_InUnit = IntervalValue_SetInterval_InUnit;
    t.GetInterval = IntervalValue_GetInterval;
    t.GetInterval_InUnit = IntervalValue_GetInterval_InUnit;
    t.ToDouble = IntervalValue_ToDouble;
    t.CastAsInteger = IntervalValue_CastAsInteger;
    t.CastAsDecimal = IntervalValue_CastAsDecimal;
    t.ExtractDtField = IntervalValue_ExtractDtField;
    t.Math = IntervalValue_Math;
    t.Negate = IntervalValue_Negate;
    t.Sign = IntervalValue_Sign;
    return t;
  }();
  return table;
}

}  // namespace

SqlValue* sqlIntervalValue_Create(SqlQuery* query, int unit, int leadingPrecision, int secondsPrecision) {
  if (unit < 0 || unit > 12) return nullptr;
  SqlValue* v = sqlValue_Alloc(query, &IntervalValue_VTable(), SQL_CLASS_INTERVAL, IntervalValueClass[unit], 0);
  if (v == nullptr) return nullptr;
  SqlIntervalPart& p = v->part.interval;
  p.unit = unit;
  // Precisions out of range are pulled to the nearest limit, not refused: a leading precision of 1
  // becomes 2, and 20 becomes 15.
  p.leadingPrecision = static_cast<int16_t>(leadingPrecision < 2 ? 2 : (leadingPrecision > 15 ? 15 : leadingPrecision));
  // TotalDigits, ToChar, GetCharWidth and the numeric casts use the seconds precision without
  // looking at the unit, so it must be zero when there are no seconds.
  if (LowDtField[unit] != SQL_DT_SECOND) secondsPrecision = 0;
  p.secondsPrecision = static_cast<int16_t>(secondsPrecision < 0 ? 0 : (secondsPrecision > 6 ? 6 : secondsPrecision));
  IntervalValue_SetNull(v);
  return v;
}
